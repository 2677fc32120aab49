// Virtual system tables over the routine catalogue and the lists of the
// system: #FUNCTIONS, #PROCEDURES, #VIEWS, #TRIGGERS, the two argument
// tables, #COLLATIONS, #CODEPAGES and #SCHEMAS.
#include "vxllUtils.h"
#include "vxllWideStrings.h"
#include "vxsdFieldType.h"
#include "vxsqlBase.h"
#include "vxsqlBaseStream.h"
#include "vxsqlDicTables.h"
#include "vxsqlPSMDictionary.h"
#include "vxsqlProxies.h"
#include "vxsrServerSession.h"

namespace {

TvxVariant Text(const std::string& text, size_t cut = 128) {
  return TvxVariant(vxStringToWideString(text.size() > cut ? text.substr(0, cut) : text));
}
TvxVariant WideText(const std::u16string& text, size_t cut = 128) {
  return TvxVariant(text.size() > cut ? text.substr(0, cut) : text);
}

constexpr uint8_t kDWord = vxtWord32;
constexpr uint8_t kText = vxtWideString;
constexpr uint8_t kNText = vxtBlobWideMemo;
// Texts without a size of their own (trigger conditions, column lists).
constexpr int32_t kLongText = 4096;

TvxSqlPSMDictionary* Catalogue(TvxSqlDicTable* table) {
  TvxSqlDatabaseProxy* d = table->GetDatabaseProxy();
  TvxSqlPSMDictionary* c = d ? d->GetCatalogue() : nullptr;
  return c && c->GetMode() != dmDisabled ? c : nullptr;
}

// The stored CREATE node of a routine (read under the catalogue lock, V4);
// nil when it cannot be read.
std::unique_ptr<TvxSqlNode> LoadNode(TvxSqlDicTable* table, int32_t kind, const std::string& name) {
  TvxSqlPSMDictionary* c = Catalogue(table);
  if (!c) return nullptr;
  const auto k = static_cast<TvxSqlPSMDictionary::TKind>(kind);
  TvxSqlCatalogueLock lock(c);
  try {
    std::unique_ptr<TvxMemoryStream> stream = c->Load(k, name);
    TvxSqlPSMReader reader(stream.get());
    std::unique_ptr<TvxSqlNode> node;
    if (const TvxClassInfo* cls = vxSqlClassRefs.CreateRoutine[kind]) node = reader.ReadNodeOf(nullptr, *cls);
    else node = reader.ReadNode(nullptr);
    c->Release(std::move(stream));
    return node;
  } catch (const EvxBaseException&) {
    return nullptr;  // a routine that fails to load shows no details
  }
}

class TvxSqlDicFieldRoutine : public TvxSqlDicField {
  VX_CLASS_INFO(TvxSqlDicFieldRoutine, TvxSqlDicField)
 public:
  using TvxSqlDicField::TvxSqlDicField;

 protected:
  TvxSqlDicTableRoutines* T() const { return static_cast<TvxSqlDicTableRoutines*>(dfTable()); }
  // Columns 0..3: index, name, description, source.
  bool Common(TvxVariant& value) {
    TvxSqlDicTableRoutines* t = T();
    switch (Column) {
      case 0: value = TvxVariant::LongWord(static_cast<uint32_t>(t->Row)); return true;
      case 1: value = Text(t->Names[static_cast<size_t>(t->Row)]); return true;
      case 2:
        t->dtLoadInfo();
        value = t->Found ? WideText(t->Description) : TvxVariant(u"");
        return true;
      case 3:
        t->dtLoadInfo();
        value = t->Found ? TvxVariant(t->Source) : TvxVariant::Null();
        return true;
      default: return false;
    }
  }
};

// #FUNCTIONS and #PROCEDURES.
class TvxSqlDicFieldFunction : public TvxSqlDicFieldRoutine {
  VX_CLASS_INFO(TvxSqlDicFieldFunction, TvxSqlDicFieldRoutine)
 public:
  using TvxSqlDicFieldRoutine::TvxSqlDicFieldRoutine;
  void ComputeValue(TvxVariant& value) override { Common(value); }
};
using TvxSqlDicFieldProcedure = TvxSqlDicFieldFunction;

class TvxSqlDicFieldView : public TvxSqlDicFieldRoutine {
  VX_CLASS_INFO(TvxSqlDicFieldView, TvxSqlDicFieldRoutine)
 public:
  using TvxSqlDicFieldRoutine::TvxSqlDicFieldRoutine;
  void ComputeValue(TvxVariant& value) override {
    if (!Common(value)) value = Text(T()->dtAlias());
  }
};

class TvxSqlDicFieldTrigger : public TvxSqlDicFieldRoutine {
  VX_CLASS_INFO(TvxSqlDicFieldTrigger, TvxSqlDicFieldRoutine)
 public:
  using TvxSqlDicFieldRoutine::TvxSqlDicFieldRoutine;
  void ComputeValue(TvxVariant& value) override {
    auto* t = static_cast<TvxSqlDicTableTriggers*>(dfTable());
    value = TvxVariant::Null();
    switch (Column) {
      case 0: value = TvxVariant::LongWord(static_cast<uint32_t>(t->Row)); return;
      case 1: value = Text(t->Names[static_cast<size_t>(t->Row)]); return;
      case 2: t->dtLoadInfo(); value = t->Found ? Text(t->Target) : TvxVariant(u""); return;
      case 3: t->dtLoadInfo(); value = t->Found ? WideText(t->Description) : TvxVariant(u""); return;
      case 4: value = Text(t->dtAlias()); return;
      case 5:
        t->dtLoadInfo();
        if (t->Found) value = TvxVariant(t->Source);
        return;
      case 12: value = Text("ROW"); return;
      default: break;
    }
    TvxSqlTriggerFacts* f = nullptr;
    if (!t->Facts(f)) return;
    switch (Column) {
      case 6:
        if (f->HasCondition) value = TvxVariant(f->Condition);
        break;
      case 7:
        if (f->HasUpdateColumns) value = TvxVariant(f->UpdateColumns);
        break;
      case 8:
        if (f->Timing <= 1) value = Text(f->Timing == 0 ? "BEFORE" : "AFTER");
        break;
      case 9: {
        std::string events;
        if (f->Events & 1) events += "INSERT ";
        if (f->Events & 2) events += "UPDATE ";
        if (f->Events & 4) events += "DELETE ";
        value = Text(events);
        break;
      }
      case 10: value = Text(f->NewRef); break;
      case 11: value = Text(f->OldRef); break;
      default: break;
    }
  }
};

// #PROCEDURE_ARGUMENTS and #FUNCTION_ARGUMENTS.
class TvxSqlDicFieldArgument : public TvxSqlDicField {
  VX_CLASS_INFO(TvxSqlDicFieldArgument, TvxSqlDicField)
 public:
  using TvxSqlDicField::TvxSqlDicField;
  void ComputeValue(TvxVariant& value) override {
    auto* t = static_cast<TvxSqlDicTableArguments*>(dfTable());
    const TvxSqlDicTableArguments::TArgRow& row = t->Rows[static_cast<size_t>(t->Row)];
    value = TvxVariant::Null();
    switch (Column) {
      case 0: value = TvxVariant::LongWord(static_cast<uint32_t>(row.Routine)); break;
      case 1: value = Text(row.RoutineName); break;
      case 2:
        if (!row.Facts.Result) value = TvxVariant::LongWord(static_cast<uint32_t>(row.Argument));
        break;
      case 3:
        if (!row.Facts.Result) value = Text(row.Facts.Name);
        break;
      case 4: value = Text(row.Facts.Type); break;
      case 5: value = Text(row.Facts.Kind); break;
      case 6: value = TvxVariant::LongWord(static_cast<uint32_t>(row.Facts.Units)); break;
      default: value = TvxVariant::LongWord(static_cast<uint32_t>(row.Facts.Decimals)); break;
    }
  }
};
using TvxSqlDicFieldProcedureArg = TvxSqlDicFieldArgument;
using TvxSqlDicFieldFunctionArg = TvxSqlDicFieldArgument;

// #COLLATIONS, #CODEPAGES, #SCHEMAS: (number, name) or (name, path).
class TvxSqlDicFieldNamed : public TvxSqlDicField {
  VX_CLASS_INFO(TvxSqlDicFieldNamed, TvxSqlDicField)
 public:
  TvxSqlDicFieldNamed(TvxSqlDicTable* owner, const std::string& name, int32_t size, uint8_t type, int32_t column,
                      int32_t kind)
      : TvxSqlDicField(owner, name, size, type, column), kind_(kind) {}
  void ComputeValue(TvxVariant& value) override {
    auto* t = static_cast<TvxSqlDicTableNamedList*>(dfTable());
    const TvxSqlDicTableNamedList::TEntry& e = t->Entries[static_cast<size_t>(t->Row)];
    if (kind_ == 2) value = Column == 0 ? Text(e.Name) : Text(e.Path, 260);
    else if (Column == 0) value = TvxVariant::LongWord(e.Number);
    else value = Text(e.Name);
  }

 private:
  int32_t kind_;  // 0 collations, 1 code pages, 2 schemas
};
using TvxsqlDicFieldCollation = TvxSqlDicFieldNamed;
using TvxsqlDicFieldCodePage = TvxSqlDicFieldNamed;
using TvxSqlDicFieldSchema = TvxSqlDicFieldNamed;

}  // namespace

// ---- lists fetched at First ------------------------------------------------------------------

bool TvxSqlDicTableOfList::dtFirst() {
  Row = 0;
  return dtFetch() > 0;
}

bool TvxSqlDicTableOfList::dtNext() {
  // The list stays as First fetched it.
  ++Row;
  return Row < dtCountRows();
}

// ---- the catalogue tables --------------------------------------------------------------------

TvxSqlDicTableRoutines::TvxSqlDicTableRoutines(TvxSqlNode* owner, TvxSqlDatabaseProxy* database,
                                               const std::string& name, int32_t kind)
    : TvxSqlDicTableOfList(owner, database, name), Kind(kind) {}

int32_t TvxSqlDicTableRoutines::dtFetch() {
  Names.clear();
  infoRow_ = -1;
  if (TvxSqlPSMDictionary* c = Catalogue(this)) {
    TvxSqlCatalogueLock lock(c);  // V4
    Names = c->List(static_cast<TvxSqlPSMDictionary::TKind>(Kind));
  }
  return static_cast<int32_t>(Names.size());
}

int32_t TvxSqlDicTableRoutines::dtCountRows() const { return static_cast<int32_t>(Names.size()); }

void TvxSqlDicTableRoutines::dtLoadInfo() {
  if (infoRow_ == Row) return;
  infoRow_ = Row;
  Found = false;
  Target.clear();
  Description.clear();
  Source.clear();
  if (TvxSqlPSMDictionary* c = Catalogue(this)) {
    TvxSqlCatalogueLock lock(c);  // V4
    Found = c->GetInfo(static_cast<TvxSqlPSMDictionary::TKind>(Kind), Names[static_cast<size_t>(Row)], Target,
                       Description, Source);
  }
}

TvxSqlDicTableFunctions::TvxSqlDicTableFunctions(TvxSqlNode* owner, TvxSqlDatabaseProxy* database)
    : TvxSqlDicTableRoutines(owner, database, "#FUNCTIONS", TvxSqlPSMDictionary::rkFunction) {
  dtAddField(std::make_unique<TvxSqlDicFieldFunction>(this, "FUNCTION_INDEX", 4, kDWord, 0));
  dtAddField(std::make_unique<TvxSqlDicFieldFunction>(this, "FUNCTION_NAME", 128, kText, 1));
  dtAddField(std::make_unique<TvxSqlDicFieldFunction>(this, "FUNCTION_DESCRIPTION", 128, kText, 2));
  dtAddField(std::make_unique<TvxSqlDicFieldFunction>(this, "FUNCTION_SOURCE", 0, kNText, 3));
}

TvxSqlDicTableProcedures::TvxSqlDicTableProcedures(TvxSqlNode* owner, TvxSqlDatabaseProxy* database)
    : TvxSqlDicTableRoutines(owner, database, "#PROCEDURES", TvxSqlPSMDictionary::rkProcedure) {
  dtAddField(std::make_unique<TvxSqlDicFieldProcedure>(this, "PROCEDURE_INDEX", 4, kDWord, 0));
  dtAddField(std::make_unique<TvxSqlDicFieldProcedure>(this, "PROCEDURE_NAME", 128, kText, 1));
  dtAddField(std::make_unique<TvxSqlDicFieldProcedure>(this, "PROCEDURE_DESCRIPTION", 128, kText, 2));
  dtAddField(std::make_unique<TvxSqlDicFieldProcedure>(this, "PROCEDURE_SOURCE", 0, kNText, 3));
}

TvxSqlDicTableViews::TvxSqlDicTableViews(TvxSqlNode* owner, TvxSqlDatabaseProxy* database)
    : TvxSqlDicTableRoutines(owner, database, "#VIEWS", TvxSqlPSMDictionary::rkView) {
  dtAddField(std::make_unique<TvxSqlDicFieldView>(this, "VIEW_INDEX", 4, kDWord, 0));
  dtAddField(std::make_unique<TvxSqlDicFieldView>(this, "VIEW_NAME", 128, kText, 1));
  dtAddField(std::make_unique<TvxSqlDicFieldView>(this, "VIEW_DESCRIPTION", 128, kText, 2));
  dtAddField(std::make_unique<TvxSqlDicFieldView>(this, "VIEW_SOURCE", 0, kNText, 3));
  dtAddField(std::make_unique<TvxSqlDicFieldView>(this, "TABLE_SCHEMA", 128, kText, 4));
}

TvxSqlDicTableTriggers::TvxSqlDicTableTriggers(TvxSqlNode* owner, TvxSqlDatabaseProxy* database)
    : TvxSqlDicTableRoutines(owner, database, "#TRIGGERS", TvxSqlPSMDictionary::rkTrigger) {
  const struct {
    const char* Name;
    int32_t Size;
    uint8_t Type;
  } columns[] = {{"TRIGGER_INDEX", 4, kDWord},
                 {"TRIGGER_NAME", 128, kText},
                 {"TRIGGER_TARGET", 128, kText},
                 {"TRIGGER_DESCRIPTION", 128, kText},
                 {"TRIGGER_DATABASEALIAS", 128, kText},
                 {"TRIGGER_SOURCE", 0, kNText},
                 {"TRIGGER_CONDITION", kLongText, kText},
                 {"TRIGGER_FOR_UPDATE_OF_COLUMN_LIST", kLongText, kText},
                 {"TRIGGER_TIMING", 128, kText},
                 {"TRIGGER_EVENTS", 128, kText},
                 {"TRIGGER_NEW_REF", 128, kText},
                 {"TRIGGER_OLD_REF", 128, kText},
                 {"TRIGGER_FOR_EACH", 128, kText}};
  int32_t n = 0;
  for (const auto& c : columns) dtAddField(std::make_unique<TvxSqlDicFieldTrigger>(this, c.Name, c.Size, c.Type, n++));
}

bool TvxSqlDicTableTriggers::Facts(TvxSqlTriggerFacts*& facts) {
  if (factsRow_ != Row) {
    factsRow_ = Row;
    facts_ = TvxSqlTriggerFacts();
    std::unique_ptr<TvxSqlNode> node = LoadNode(this, Kind, Names[static_cast<size_t>(Row)]);
    factsFound_ = node && vxSqlSystemTableServices.DescribeTrigger &&
                  vxSqlSystemTableServices.DescribeTrigger(node.get(), facts_);
  }
  facts = &facts_;
  return factsFound_;
}

// ---- the argument tables ---------------------------------------------------------------------

TvxSqlDicTableArguments::TvxSqlDicTableArguments(TvxSqlNode* owner, TvxSqlDatabaseProxy* database,
                                                 const std::string& name, int32_t kind, const std::string& prefix)
    : TvxSqlDicTableOfList(owner, database, name), Kind(kind) {
  const struct {
    const char* Suffix;
    int32_t Size;
    uint8_t Type;
  } columns[] = {{"_INDEX", 4, kDWord},
                 {"_NAME", 128, kText},
                 {"_ARGUMENT_INDEX", 4, kDWord},
                 {"_ARGUMENT_NAME", 128, kText},
                 {"_ARGUMENT_TYPE", 128, kText},
                 {"_ARGUMENT_KIND", 128, kText},
                 {"_ARGUMENT_UNITS", 4, kDWord},
                 {"_ARGUMENT_DECIMALS", 4, kDWord}};
  int32_t n = 0;
  for (const auto& c : columns)
    dtAddField(std::make_unique<TvxSqlDicFieldArgument>(this, prefix + c.Suffix, c.Size, c.Type, n++));
}

int32_t TvxSqlDicTableArguments::dtFetch() {
  Rows.clear();
  std::vector<std::string> names;
  if (TvxSqlPSMDictionary* c = Catalogue(this)) {
    TvxSqlCatalogueLock lock(c);  // V4
    names = c->List(static_cast<TvxSqlPSMDictionary::TKind>(Kind));
  }
  for (size_t i = 0; i < names.size(); ++i) {
    std::unique_ptr<TvxSqlNode> node = LoadNode(this, Kind, names[i]);
    std::vector<TvxSqlRoutineArgument> arguments;
    // A routine whose definition cannot be read shows no rows.
    if (!node || !vxSqlSystemTableServices.DescribeRoutine ||
        !vxSqlSystemTableServices.DescribeRoutine(node.get(), arguments))
      continue;
    int32_t argument = 0;
    for (TvxSqlRoutineArgument& a : arguments) {
      const bool result = a.Result;
      Rows.push_back({static_cast<int32_t>(i), names[i], result ? -1 : argument, std::move(a)});
      if (!result) ++argument;
    }
  }
  return static_cast<int32_t>(Rows.size());
}

int32_t TvxSqlDicTableArguments::dtCountRows() const { return static_cast<int32_t>(Rows.size()); }

TvxSqlDicTableProcedureArgs::TvxSqlDicTableProcedureArgs(TvxSqlNode* owner, TvxSqlDatabaseProxy* database)
    : TvxSqlDicTableArguments(owner, database, "#PROCEDURE_ARGUMENTS", TvxSqlPSMDictionary::rkProcedure,
                              "PROCEDURE") {}

TvxSqlDicTableFunctionArgs::TvxSqlDicTableFunctionArgs(TvxSqlNode* owner, TvxSqlDatabaseProxy* database)
    : TvxSqlDicTableArguments(owner, database, "#FUNCTION_ARGUMENTS", TvxSqlPSMDictionary::rkFunction,
                              "FUNCTION") {}

// ---- locales, code pages, aliases ------------------------------------------------------------

int32_t TvxSqlDicTableNamedList::dtCountRows() const { return static_cast<int32_t>(Entries.size()); }

TvxSqlDicTableCollations::TvxSqlDicTableCollations(TvxSqlNode* owner, TvxSqlDatabaseProxy* database)
    : TvxSqlDicTableNamedList(owner, database, "#COLLATIONS") {
  dtAddField(std::make_unique<TvxsqlDicFieldCollation>(this, "COLLATION_ID", 4, kDWord, 0, 0));
  dtAddField(std::make_unique<TvxsqlDicFieldCollation>(this, "COLLATION_NAME", 128, kText, 1, 0));
}

int32_t TvxSqlDicTableCollations::dtFetch() {
  Entries.clear();
  for (const TvxNamedNumber& n : vxLocaleList()) Entries.push_back({n.Number, n.Name, ""});
  return static_cast<int32_t>(Entries.size());
}

TvxSqlDicTableCodePages::TvxSqlDicTableCodePages(TvxSqlNode* owner, TvxSqlDatabaseProxy* database)
    : TvxSqlDicTableNamedList(owner, database, "#CODEPAGES") {
  dtAddField(std::make_unique<TvxsqlDicFieldCodePage>(this, "CODEPAGE_ID", 4, kDWord, 0, 1));
  dtAddField(std::make_unique<TvxsqlDicFieldCodePage>(this, "CODEPAGE_NAME", 128, kText, 1, 1));
}

int32_t TvxSqlDicTableCodePages::dtFetch() {
  Entries.clear();
  for (const TvxNamedNumber& n : vxCodePageList()) Entries.push_back({n.Number, n.Name, ""});
  return static_cast<int32_t>(Entries.size());
}

TvxSqlDicTableSchemas::TvxSqlDicTableSchemas(TvxSqlNode* owner, TvxSqlDatabaseProxy* database)
    : TvxSqlDicTableNamedList(owner, database, "#SCHEMAS") {
  dtAddField(std::make_unique<TvxSqlDicFieldSchema>(this, "SCHEMA_NAME", 128, kText, 0, 2));
  dtAddField(std::make_unique<TvxSqlDicFieldSchema>(this, "SCHEMA_PATH", 260, kText, 1, 2));
}

int32_t TvxSqlDicTableSchemas::dtFetch() {
  Entries.clear();
  TvxSqlDatabaseProxy* d = GetDatabaseProxy();
  TvxServerSession* s = d && d->GetServerDatabase() ? d->GetServerDatabase()->GetServerSession() : nullptr;
  TvxAliasList aliases;
  if (s && s->GetAliasNames(aliases) == 0)
    for (const auto& a : aliases) Entries.push_back({0, a->Alias, a->Path});
  return static_cast<int32_t>(Entries.size());
}
