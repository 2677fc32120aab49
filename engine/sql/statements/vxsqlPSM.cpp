// Routine parameters, the built-in function base, CREATE FUNCTION and CREATE PROCEDURE (definition, stream, runs).
#include "vxsqlPSM.h"

#include "vxllFormat.h"
#include "vxsdDataDictionary.h"
#include "vxsdFieldType.h"
#include "vxsqlCondExp.h"
#include "vxsqlCondition.h"
#include "vxsqlDataManip.h"
#include "vxsqlLiterals.h"
#include "vxsqlPSMDictionary.h"
#include "vxsqlProxies.h"
#include "vxsqlProxiesTable.h"
#include "vxsqlTableExp.h"
#include "vxsrServerBaseCursor.h"

namespace {

uint8_t ReadType(TvxSqlPSMReader& reader) {
  const int32_t t = reader.ReadInteger();
  if (t < 0 || t >= vxFieldTypeCount) throw EvxSqlPSMException::CreateCode(vxec::IncompatibleStream);
  return static_cast<uint8_t>(t);
}

uint8_t ReadByteValue(TvxSqlPSMReader& reader, int32_t limit) {
  const int32_t v = reader.ReadInteger();
  if (v < 0 || v > limit) throw EvxSqlPSMException::CreateCode(vxec::IncompatibleStream);
  return static_cast<uint8_t>(v);
}

bool IsDML(const TvxSqlNode* node) {
  const TvxClassInfo& c = node->GetClassInfo();
  return c.InheritsFrom(TvxSqlINSERT::ClassInfo()) || c.InheritsFrom(TvxSqlDELETE::ClassInfo());
}

// The data-access checks shared by CREATE FUNCTION and CREATE PROCEDURE.
void CheckDataAccess(TvxSqlNode* routine, const TvxSqlRoutineCharacteristics& c) {
  if (c.DataAccess == 0 && c.Language == 0)
    vxSqlRaise("Only CLR routines may specify NO SQL as SQL-data access indication");
  bool dml = false, select = false;
  routine->EnumNodes(
      [&](void*, TvxSqlNode* node, void*) {
        if (IsDML(node)) dml = true;
        if (vxSqlClassRefs.Select && node->GetClassInfo().InheritsFrom(*vxSqlClassRefs.Select)) select = true;
      },
      nullptr, nullptr, true);
  if (dml && c.DataAccess != 3)
    vxSqlRaise("Only routines with MODIFIES SQL DATA in their SQL-data access indicator may invoke INSERT, UPDATE or DELETE");
  if (select && c.DataAccess != 2 && c.DataAccess != 3)
    vxSqlRaise("Only routines with READS or MODIFIES SQL DATA in their SQL-data access indicator may invoke SELECT");
}

void CheckNameFree(TvxSqlPSMDictionary* catalogue, const std::string& name) {
  if (catalogue->FunctionExists(name)) vxSqlRaisePSM(vxFormat("A function with the name %s already exists", name.c_str()));
  if (catalogue->ProcedureExists(name))
    vxSqlRaisePSM(vxFormat("A procedure with the name %s already exists", name.c_str()));
}

void WriteParams(TvxSqlPSMWriter& writer, const TvxSqlParmDefList& params, bool withMode) {
  writer.WriteInteger(static_cast<int32_t>(params.size()));
  for (const auto& p : params) {
    writer.WriteString(p->Name);
    writer.WriteInteger(p->DataType);
    writer.WriteInteger(p->Size);
    writer.WriteInteger(p->Decimals);
    if (withMode) writer.WriteInteger(p->Mode);
    writer.WriteString(p->CharacterSet);
    writer.WriteString(p->Collation);
    writer.WriteInteger(p->Locale);
    writer.WriteInteger(p->CodePage);
  }
}

void CollectVariables(std::vector<TvxSqlContext::TVariable>& list, const TvxSqlParmDefList& params,
                      TvxSqlNode* body) {
  auto add = [&](TvxSqlParmDef* d) {
    for (const auto& v : list)
      if (vxSqlSameText(v.first, d->Name)) return;  // the first definition of a name wins
    list.emplace_back(d->Name, d);
  };
  for (const auto& p : params) add(p.get());
  if (body)
    body->EnumNodes(
        [&](void*, TvxSqlNode* node, void*) {
          if (node->GetClassInfo().InheritsFrom(TvxSqlDECLAREStatement::ClassInfo()))
            for (const auto& v : static_cast<TvxSqlDECLAREStatement*>(node)->Variables) add(v.get());
        },
        nullptr, nullptr, true);
}

// Pushes a routine-body scope for a scope and pops it (R1).
class TBodyScope {
 public:
  explicit TBodyScope(TvxSqlContext* context) : context_(context) { context_->PushScope(new TvxSqlExecScope(0)); }
  ~TBodyScope() { context_->PopScope(); }
  TBodyScope(const TBodyScope&) = delete;
  TBodyScope& operator=(const TBodyScope&) = delete;

 private:
  TvxSqlContext* context_;
};

TvxSqlTableProxy* TableOverCursor(TvxSqlNode* owner, TvxAbstractCursor* cursor, TvxSqlDatabaseProxy* proxy) {
  auto* c = dynamic_cast<TvxServerBaseCursor*>(cursor);
  if (!c) vxSqlRaise("Invalid function call");
  return new TvxSqlTableProxy(owner, "", "", c, proxy);
}

}  // namespace

// ---- TvxSqlParmDef ------------------------------------------------------------------------------

TvxSqlParmDef::TvxSqlParmDef(const std::string& name, uint8_t dataType, uint8_t mode, int32_t size, int32_t decimals,
                             const std::string& characterSet, int32_t codePage, const std::string& collation,
                             int32_t locale, int32_t defaultKind, std::unique_ptr<TvxSqlLiteral> defaultLiteral)
    : Name(name),
      DataType(dataType),
      Mode(mode),
      Size(size),
      Decimals(decimals),
      CharacterSet(characterSet),
      CodePage(codePage),
      Collation(collation),
      Locale(locale),
      DefaultKind(defaultKind),
      DefaultLiteral(std::move(defaultLiteral)) {}

TvxSqlParmDef::~TvxSqlParmDef() = default;

std::unique_ptr<TvxSqlParmDef> TvxSqlParmDef::Copy() const {
  return std::make_unique<TvxSqlParmDef>(Name, DataType, Mode, Size, Decimals, CharacterSet, CodePage, Collation,
                                         Locale, DefaultKind, vxSqlCloneAs(DefaultLiteral.get(), nullptr));
}

bool TvxSqlParmDef::IsSameDefinition(const TvxSqlParmDef& other) const {
  return vxSqlSameText(Name, other.Name) && DataType == other.DataType && Decimals == other.Decimals &&
         Size == other.Size && DefaultKind == other.DefaultKind && Mode == other.Mode &&
         vxSqlNodesEqual(DefaultLiteral.get(), other.DefaultLiteral.get());
}

void TvxSqlParmDef::vdGetDefaultValue(TvxVariant& value) const {
  value = TvxVariant::Null();
  if (DefaultLiteral) DefaultLiteral->GetValue(nullptr, value);
}

// ---- TvxSqlCREATEFUNC ---------------------------------------------------------------------

TvxSqlCREATEFUNC::TvxSqlCREATEFUNC(TvxSqlNode* parent, IvxSqlLockContainer* container)
    : TvxSqlAbstractFunc(parent, container) {}

TvxSqlCREATEFUNC::~TvxSqlCREATEFUNC() {
  if (ResultTable) ResultTable->RemoveNotifyObject(&TvxSqlCREATEFUNC::scfResultTableFreed);
}

uint8_t TvxSqlCREATEFUNC::safGetParamType(int32_t index) {
  if (index < 0 || index >= safGetParamCount()) throw EvxBaseException::CreateCode(vxec::InvalidParameter);
  return Params[static_cast<size_t>(index)]->DataType;
}

void TvxSqlCREATEFUNC::safRelease() { delete this; }

TvxSqlParmDef* TvxSqlCREATEFUNC::AddParam(const std::string& name, uint8_t type, std::unique_ptr<TvxSqlLiteral> literal,
                                          int32_t defaultKind, int32_t locale, const std::string& collation,
                                          int32_t codePage, const std::string& characterSet, int32_t size,
                                          int32_t decimals) {
  for (const auto& p : Params)
    if (vxSqlSameText(p->Name, name))
      vxSqlRaiseFmt("Duplicate name in parameter list:\"%s\" %s", name.c_str(), NamePositionText().c_str());
  Params.push_back(std::make_unique<TvxSqlParmDef>(name, type, 0, size, decimals, characterSet, codePage, collation,
                                                   locale, defaultKind, std::move(literal)));
  variables_.reset();
  return Params.back().get();
}

void TvxSqlCREATEFUNC::SetReturnType(uint8_t type, int32_t decimals, int32_t locale, const std::string& collation,
                                     int32_t codePage, const std::string& characterSet, int32_t size) {
  ResultType = type;
  ResultDecimals = decimals;
  ResultLocaleNumber = locale;
  ResultCollation = collation;
  ResultCodePage = codePage;
  ResultCharacterSet = characterSet;
  ResultSize = size;
}

void TvxSqlCREATEFUNC::Assign(const TvxSqlNode& source) {
  snCheckAssign(source);
  const auto& s = static_cast<const TvxSqlCREATEFUNC&>(source);
  Name = s.Name;
  DatabaseName = s.DatabaseName;
  Description = s.Description;
  Body.reset();
  ReturnCondition.reset();
  ReturnQuery.reset();
  if (s.Body)
    Body = vxSqlCloneAs(s.Body.get(), this);
  else if (s.ReturnCondition)
    ReturnCondition = vxSqlCloneAs(s.ReturnCondition.get(), this);
  else if (s.ReturnQuery)
    ReturnQuery = vxSqlCloneNode(s.ReturnQuery.get(), this);
  ReturnsTable = s.ReturnsTable;
  ResultType = s.ResultType;
  ResultSize = s.ResultSize;
  ResultDecimals = s.ResultDecimals;
  Params.clear();
  for (const auto& p : s.Params) Params.push_back(p->Copy());
  Source = s.Source;
  Characteristics = s.Characteristics;
  variables_.reset();
}

bool TvxSqlCREATEFUNC::IsEqual(const TvxSqlNode* other) const {
  if (!other || &other->GetClassInfo() != &GetClassInfo()) return false;
  const auto* o = static_cast<const TvxSqlCREATEFUNC*>(other);
  if (!vxSqlSameText(Name.Get(), o->Name.Get()) || !vxSqlSameText(DatabaseName.Get(), o->DatabaseName.Get()) ||
      ReturnsTable != o->ReturnsTable || !vxSqlNodesEqual(ReturnCondition.get(), o->ReturnCondition.get()) ||
      !vxSqlNodesEqual(ReturnQuery.get(), o->ReturnQuery.get()) || !vxSqlNodesEqual(Body.get(), o->Body.get()) ||
      Params.size() != o->Params.size())
    return false;
  for (size_t i = 0; i < Params.size(); ++i)
    if (!Params[i]->IsSameDefinition(*o->Params[i])) return false;
  return true;
}

void TvxSqlCREATEFUNC::LoadFromStream(TvxSqlPSMReader& reader) {
  StoredVersion = reader.ReadInteger();
  Name.Set(reader.ReadString());
  Description.Set(reader.ReadWideString());
  Params.clear();
  variables_.reset();
  for (int32_t i = 0, n = reader.ReadCount(); i < n; ++i) {
    const std::string name = reader.ReadString();
    const uint8_t type = ReadType(reader);
    const int32_t size = reader.ReadInteger();
    const int32_t decimals = reader.ReadInteger();
    const std::string characterSet = reader.ReadString();
    const std::string collation = reader.ReadString();
    const int32_t locale = reader.ReadInteger();
    const int32_t codePage = reader.ReadInteger();
    AddParam(name, type, nullptr, 0, locale, collation, codePage, characterSet, size, decimals);
  }
  ResultType = ReadType(reader);
  ResultSize = reader.ReadInteger();
  ResultDecimals = reader.ReadInteger();
  Body = reader.ReadOptionalNodeAs<TvxSqlStatementBlock>(this);
  ReturnCondition = reader.ReadOptionalNodeAs<TvxSqlCondExp>(this);
  ReturnQuery = reader.ReadOptionalNode(this);
  Source = reader.ReadWideString();
  Characteristics.NullCall = ReadByteValue(reader, 255);
  Characteristics.DataAccess = ReadByteValue(reader, 255);
  Characteristics.Deterministic = reader.ReadBoolean() ? 1 : 0;
  Characteristics.Language = 0;
  ReturnsTable = false;
}

void TvxSqlCREATEFUNC::SaveToStream(TvxSqlPSMWriter& writer) const {
  writer.WriteInteger(vxSqlRoutineStreamVersion);
  writer.WriteString(Name.Get());
  writer.WriteWideString(Description.Get());
  WriteParams(writer, Params, false);
  writer.WriteInteger(ResultType);
  writer.WriteInteger(ResultSize);
  writer.WriteInteger(ResultDecimals);
  writer.WriteOptionalNode(Body.get());
  writer.WriteOptionalNode(ReturnCondition.get());
  writer.WriteOptionalNode(ReturnQuery.get());
  writer.WriteWideString(Source);
  writer.WriteInteger(Characteristics.NullCall);
  writer.WriteInteger(Characteristics.DataAccess);
  writer.WriteBoolean(Characteristics.Deterministic != 0);
}

void TvxSqlCREATEFUNC::GetSQL(std::u16string& text) const { text = u"TvxSqlCREATEFUNC.ToString - not impl"; }

void TvxSqlCREATEFUNC::EnumNodes(const TvxSqlEnumNodesCallback& callback, void* userData, void* data, bool deep) {
  callback(userData, this, data);
  if (Body)
    Body->EnumNodes(callback, userData, data, deep);
  else if (ReturnCondition)
    ReturnCondition->EnumNodes(callback, userData, data, deep);
  else if (ReturnQuery)
    ReturnQuery->EnumNodes(callback, userData, data, deep);
}

void TvxSqlCREATEFUNC::Bind(int32_t, TvxSqlContext*) {}

bool TvxSqlCREATEFUNC::ReferencesTable(const std::string& tableName) {
  if (Body) return Body->ReferencesTable(tableName);
  if (ReturnCondition) return ReturnCondition->ReferencesTable(tableName);
  if (auto* q = dynamic_cast<TvxSqlRootNode*>(ReturnQuery.get())) return q->ReferencesTable(tableName);
  return false;
}

bool TvxSqlCREATEFUNC::ReferencesColumn(const std::string&, const std::string&) { return false; }

bool TvxSqlCREATEFUNC::Simplify() {
  if (Body) return Body->Simplify();
  if (auto* q = dynamic_cast<TvxSqlRootNode*>(ReturnQuery.get())) return q->Simplify();
  return false;
}

void TvxSqlCREATEFUNC::Reset() {
  if (Body) Body->Reset();
  if (ReturnCondition) ReturnCondition->Unbind();
  if (auto* q = dynamic_cast<TvxSqlRootNode*>(ReturnQuery.get())) q->Reset();
}

bool TvxSqlCREATEFUNC::IsTableFunction() {
  if (!Body) return ReturnQuery != nullptr;
  bool any = false, allQueries = true;
  Body->EnumNodes(
      [&](void*, TvxSqlNode* node, void*) {
        if (node->GetClassInfo().InheritsFrom(TvxSqlRETURN::ClassInfo())) {
          any = true;
          if (!static_cast<TvxSqlRETURN*>(node)->Query) allQueries = false;
        }
      },
      nullptr, nullptr, false);
  return any && allQueries;
}

int32_t TvxSqlCREATEFUNC::Execute(TvxSqlContext*, uint8_t&, TvxAbstractCursor*&, int32_t&, int32_t&) {
  vxSqlCheckNotInAtomicBlock(this);
  CheckDataAccess(this, Characteristics);
  const std::string name = Name.Get();
  TvxSqlDatabaseProxy* target = GetDatabaseProxy()->GetDatabaseProxy(DatabaseName.Get());
  TvxSqlCatalogueLock lock(vxSqlCatalogueOf(target, true));  // R3
  CheckNameFree(lock.operator->(), name);
  if (Body) {
    bool any = false, allQueries = true, standalone = false;
    Body->EnumNodes(
        [&](void*, TvxSqlNode* node, void*) {
          if (node->GetClassInfo().InheritsFrom(TvxSqlRETURN::ClassInfo())) {
            any = true;
            if (!static_cast<TvxSqlRETURN*>(node)->Query) allQueries = false;
          }
        },
        nullptr, nullptr, false);
    // A query standing as a statement of its own would hand a result to
    // nobody; only SELECT ... INTO, which fills a table, may stand there.
    for (TvxSqlRootNode* s : Body->Statements) {
      if (auto* exp = dynamic_cast<TvxSqlTableExp*>(s))
        standalone = standalone || !exp->IsSelectInto();
      else if (auto* select = dynamic_cast<TvxSqlSELECT*>(s))
        standalone = standalone || select->IntoName.Get().empty();
    }
    if (!any) vxSqlRaisePSM(vxFormat("Semantic error: Function \"%s\" must return a value", name.c_str()));
    if (ReturnsTable != (any && allQueries))
      vxSqlRaisePSM(
          vxFormat("Semantic error on function \"%s\" : Type mismatch between RETURNS and RETURN statement", name.c_str()));
    if (standalone)
      vxSqlRaisePSM(vxFormat(
          "Semantic error on function \"%s\" : Stand-alone table expressions cannot appear in functions", name.c_str()));
  } else if (ReturnsTable != (ReturnQuery != nullptr)) {
    vxSqlRaisePSM(
        vxFormat("Semantic error on function \"%s\" : Type mismatch between RETURNS and RETURN statement", name.c_str()));
  }
  std::unique_ptr<TvxMemoryStream> stream = lock->FunctionAddBegin(name);
  TvxSqlPSMWriter writer(stream.get());
  writer.WriteNode(*this);
  lock->AddEnd(TvxSqlPSMDictionary::rkFunction, name, "", Description.Get(), Source, std::move(stream));
  return 0;
}

const std::vector<TvxSqlContext::TVariable>& TvxSqlCREATEFUNC::GetVariables() {
  if (!variables_) {
    variables_ = std::make_unique<std::vector<TvxSqlContext::TVariable>>();
    CollectVariables(*variables_, Params, Body.get());
    ResultDefinition = std::make_unique<TvxSqlParmDef>(vxSqlResultVariable, ResultType, 2, ResultSize, ResultDecimals,
                                                       ResultCharacterSet, ResultCodePage, ResultCollation,
                                                       ResultLocaleNumber, 0, nullptr);
    bool present = false;
    for (const auto& v : *variables_) present = present || vxSqlSameText(v.first, vxSqlResultVariable);
    if (!present) variables_->emplace_back(vxSqlResultVariable, ResultDefinition.get());
  }
  return *variables_;
}

std::unique_ptr<TvxSqlContext> TvxSqlCREATEFUNC::scfNewContext(TvxSqlContext* caller, TvxVariantList* arguments,
                                                               bool& anyNull, bool withLocales) {
  auto context = std::make_unique<TvxSqlContext>(caller ? caller->Locale : nullptr, caller ? caller->Timestamp : 0);
  context->DeclareVariables(GetVariables());
  anyNull = false;
  for (int32_t i = 0; i < safGetParamCount() && arguments; ++i) {
    TvxLocaleDescriptor* locale = nullptr;
    TvxVariant value;
    arguments->GetValueAndLocale(i, locale, value);
    if (value.IsNull() || value.IsEmpty()) anyNull = true;
    context->SetValue(Params[static_cast<size_t>(i)]->Name, value, withLocales ? locale : nullptr);
  }
  return context;
}

int32_t TvxSqlCREATEFUNC::scfRunBody(TvxSqlContext* context, uint8_t& live, TvxAbstractCursor*& cursor,
                                     int32_t& rowsRead, int32_t& rowsAffected) {
  TBodyScope scope(context);
  Body->SetDatabaseProxy(GetDatabaseProxy());
  return Body->Execute(context, live, cursor, rowsRead, rowsAffected);
}

int32_t TvxSqlCREATEFUNC::ExecuteCall(TvxSqlContext* caller, TvxVariantList* arguments, uint8_t& live,
                                      TvxAbstractCursor*& cursor, int32_t& rowsRead, int32_t& rowsAffected) {
  bool anyNull = false;
  std::unique_ptr<TvxSqlContext> context = scfNewContext(caller, arguments, anyNull, false);  // R1
  if (anyNull && Characteristics.NullCall == 1) {
    cursor = nullptr;
    live = 0;
    return 0;
  }
  if (Body) return scfRunBody(context.get(), live, cursor, rowsRead, rowsAffected);
  if (ReturnCondition) {
    TvxVariant v;
    ReturnCondition->GetValue(context.get(), v);
    return v.IsNull() || v.IsEmpty() ? 0 : static_cast<int32_t>(v.AsInt64());
  }
  if (auto* q = dynamic_cast<TvxSqlRootNode*>(ReturnQuery.get())) {
    live = 0;
    q->srnSetDatabaseProxy(GetDatabaseProxy());
    return q->Execute(context.get(), live, cursor, rowsRead, rowsAffected);
  }
  return 0;
}

void TvxSqlCREATEFUNC::safEvaluate(TvxVariantList* arguments, TvxSqlFieldRef*, TvxVariant& result,
                                   TvxSqlContext* caller) {
  bool anyNull = false;
  std::unique_ptr<TvxSqlContext> context = scfNewContext(caller, arguments, anyNull, true);  // R1
  result = TvxVariant::Null();
  if (anyNull && Characteristics.NullCall == 1) return;
  uint8_t live = 0;
  TvxAbstractCursor* cursor = nullptr;
  int32_t read = 0, affected = 0;
  if (Body) {
    const int32_t code = scfRunBody(context.get(), live, cursor, read, affected);
    if (code != 0) throw EvxSqlDatabaseProxyException::CreateCode(code);
    context->GetValue(vxSqlResultVariable, result);
  } else if (ReturnCondition) {
    ReturnCondition->GetValue(context.get(), result);
  } else if (auto* q = dynamic_cast<TvxSqlRootNode*>(ReturnQuery.get())) {
    q->srnSetDatabaseProxy(GetDatabaseProxy());
    const int32_t code = q->Execute(context.get(), live, cursor, read, affected);
    if (code != 0) throw EvxSqlDatabaseProxyException::CreateCode(code);
    result = TvxVariant(vxSqlWide(
        vxFormat("$$ENCAPSULATED$$CURSOR%08X", static_cast<unsigned>(reinterpret_cast<uintptr_t>(cursor)))));
  }
}

void TvxSqlCREATEFUNC::scfResultTableFreed(void* data, TvxSqlTableProxy* table) {
  auto* self = static_cast<TvxSqlCREATEFUNC*>(data);
  if (self->ResultTable == table) self->ResultTable = nullptr;
}

TvxSqlTableProxy* TvxSqlCREATEFUNC::OpenResultTable(TvxSqlContext* caller, TvxVariantList* arguments) {
  if (ResultTable) ResultTable->RemoveNotifyObject(&TvxSqlCREATEFUNC::scfResultTableFreed);
  ResultTable = nullptr;
  bool anyNull = false;
  std::unique_ptr<TvxSqlContext> context = scfNewContext(caller, arguments, anyNull, false);  // R1
  uint8_t live = 0;
  TvxAbstractCursor* cursor = nullptr;
  int32_t read = 0, affected = 0, code = 0;
  if (Body) {
    code = scfRunBody(context.get(), live, cursor, read, affected);
  } else if (ReturnCondition) {
    vxSqlRaise("Invalid function call");
  } else if (auto* q = dynamic_cast<TvxSqlRootNode*>(ReturnQuery.get())) {
    q->srnSetDatabaseProxy(GetDatabaseProxy());
    code = q->Execute(context.get(), live, cursor, read, affected);
  }
  if (code != 0) throw EvxSqlDatabaseProxyException::CreateCode(code);
  ResultTable = TableOverCursor(this, cursor, GetDatabaseProxy());
  ResultTable->AddNotifyObject(&TvxSqlCREATEFUNC::scfResultTableFreed, this);
  return ResultTable;
}

// ---- TvxSqlCREATEPROC ---------------------------------------------------------------------

TvxSqlCREATEPROC::TvxSqlCREATEPROC(TvxSqlNode* parent, IvxSqlLockContainer* container)
    : TvxSqlCREATE(parent, container) {}
TvxSqlCREATEPROC::~TvxSqlCREATEPROC() = default;

TvxSqlParmDef* TvxSqlCREATEPROC::AddParam(const std::string& name, uint8_t type, uint8_t mode,
                                          std::unique_ptr<TvxSqlLiteral> literal, int32_t defaultKind, int32_t locale,
                                          const std::string& collation, int32_t codePage,
                                          const std::string& characterSet, int32_t size, int32_t decimals) {
  for (const auto& p : Params)
    if (vxSqlSameText(p->Name, name))
      vxSqlRaiseFmt("Duplicate name in parameter list:\"%s\" %s", name.c_str(),
                    vxSqlTokenPositionText(Name.Token).c_str());
  Params.push_back(std::make_unique<TvxSqlParmDef>(name, type, mode, size, decimals, characterSet, codePage, collation,
                                                   locale, defaultKind, std::move(literal)));
  variables_.reset();
  return Params.back().get();
}

void TvxSqlCREATEPROC::BindDatabase(TvxSqlDatabaseProxy* proxy) {
  srnSetDatabaseProxy(proxy);
  if (Body) Body->SetDatabaseProxy(proxy);
}

void TvxSqlCREATEPROC::Assign(const TvxSqlNode&) { RaiseNotImplemented(""); }
bool TvxSqlCREATEPROC::IsEqual(const TvxSqlNode*) const { RaiseNotImplemented(""); }

void TvxSqlCREATEPROC::LoadFromStream(TvxSqlPSMReader& reader) {
  StoredVersion = reader.ReadInteger();
  if (reader.Version > 1) {
    const int32_t locale = reader.ReadInteger();
    if (locale != 0) {
      ownLocale_ = std::make_unique<TvxLocaleDescriptor>(nullptr);
      ownLocale_->SetLocale(static_cast<uint32_t>(locale));
      LocaleDescriptor = ownLocale_.get();
      LocaleNumber = static_cast<uint32_t>(locale);
    }
  }
  Name.Set(reader.ReadString());
  Description.Set(reader.ReadWideString());
  Params.clear();
  variables_.reset();
  for (int32_t i = 0, n = reader.ReadCount(); i < n; ++i) {
    const std::string name = reader.ReadString();
    const uint8_t type = ReadType(reader);
    const int32_t size = reader.ReadInteger();
    const int32_t decimals = reader.ReadInteger();
    const uint8_t mode = ReadByteValue(reader, 2);
    const std::string characterSet = reader.ReadString();
    const std::string collation = reader.ReadString();
    const int32_t locale = reader.ReadInteger();
    const int32_t codePage = reader.ReadInteger();
    AddParam(name, type, mode, nullptr, 0, locale, collation, codePage, characterSet, size, decimals);
  }
  Body = reader.ReadNodeAs<TvxSqlStatementBlock>(this);
  Source = reader.ReadWideString();
  Characteristics.NullCall = ReadByteValue(reader, 255);
  Characteristics.DataAccess = ReadByteValue(reader, 255);
}

void TvxSqlCREATEPROC::SaveToStream(TvxSqlPSMWriter& writer) const {
  writer.WriteInteger(vxSqlRoutineStreamVersion);
  writer.WriteInteger(LocaleDescriptor ? static_cast<int32_t>(LocaleDescriptor->GetLocale())
                                       : static_cast<int32_t>(LocaleNumber));
  writer.WriteString(Name.Get());
  writer.WriteWideString(Description.Get());
  WriteParams(writer, Params, true);
  if (!Body) throw EvxSqlPSMException::CreateCode(vxec::IncompatibleStream);
  writer.WriteNode(*Body);
  writer.WriteWideString(Source);
  writer.WriteInteger(Characteristics.NullCall);
  writer.WriteInteger(Characteristics.DataAccess);
}

void TvxSqlCREATEPROC::GetSQL(std::u16string& text) const {
  text = u"CREATE PROCEDURE " + vxSqlWide(Name.Get()) + u"(";
  for (size_t i = 0; i < Params.size(); ++i) {
    if (i > 0) text += u", ";
    text += vxSqlWide(Params[i]->Name);
  }
  text += u") AS ";
  vxSqlAppendSQL(text, Body.get());
}

void TvxSqlCREATEPROC::EnumNodes(const TvxSqlEnumNodesCallback& callback, void* userData, void* data, bool deep) {
  callback(userData, this, data);
  if (Body) Body->EnumNodes(callback, userData, data, deep);
}

void TvxSqlCREATEPROC::Bind(int32_t, TvxSqlContext*) {}
bool TvxSqlCREATEPROC::ReferencesTable(const std::string& tableName) { return Body && Body->ReferencesTable(tableName); }
bool TvxSqlCREATEPROC::ReferencesColumn(const std::string& tableName, const std::string& columnName) {
  return Body && Body->ReferencesColumn(tableName, columnName);
}
bool TvxSqlCREATEPROC::Simplify() { return Body && Body->Simplify(); }
void TvxSqlCREATEPROC::Reset() {
  if (Body) Body->Reset();
}

int32_t TvxSqlCREATEPROC::Execute(TvxSqlContext* context, uint8_t&, TvxAbstractCursor*&, int32_t&, int32_t&) {
  CheckNotInAtomicBlock();
  CheckDataAccess(this, Characteristics);
  if (Characteristics.NullCall != 0) vxSqlRaise("Procedures may not specify a Null-call clause");
  const std::string name = Name.Get();
  TvxSqlDatabaseProxy* target = GetDatabaseProxy()->GetDatabaseProxy(DatabaseName.Get());
  TvxSqlCatalogueLock lock(vxSqlCatalogueOf(target, true));  // R3
  CheckNameFree(lock.operator->(), name);
  LocaleDescriptor = context ? context->Locale : nullptr;
  LocaleNumber = LocaleDescriptor ? LocaleDescriptor->GetLocale() : 0;
  std::unique_ptr<TvxMemoryStream> stream = lock->ProcedureAddBegin(name);
  TvxSqlPSMWriter writer(stream.get());
  writer.WriteNode(*this);
  lock->AddEnd(TvxSqlPSMDictionary::rkProcedure, name, "", Description.Get(), Source, std::move(stream));
  return 0;
}

const std::vector<TvxSqlContext::TVariable>& TvxSqlCREATEPROC::GetVariables() {
  if (!variables_) {
    variables_ = std::make_unique<std::vector<TvxSqlContext::TVariable>>();
    CollectVariables(*variables_, Params, Body.get());
  }
  return *variables_;
}

int32_t TvxSqlCREATEPROC::ExecuteCall(TvxSqlContext* caller, TvxVariantList* arguments, uint8_t& live,
                                      TvxAbstractCursor*& cursor, int32_t& rowsRead, int32_t& rowsAffected) {
  // R1: the procedure's own context.
  TvxSqlContext context(LocaleDescriptor ? LocaleDescriptor : (caller ? caller->Locale : nullptr),
                        caller ? caller->Timestamp : 0);
  context.DeclareVariables(GetVariables());
  if (arguments)
    for (int32_t i = 0; i < ParamCount() && i < arguments->Count(); ++i) {
      TvxVariant value;
      TvxLocaleDescriptor* locale = nullptr;
      arguments->GetValueAndLocale(i, locale, value);
      context.SetValue(Params[static_cast<size_t>(i)]->Name, value, nullptr);
    }
  int32_t code = 0;
  {
    TBodyScope scope(&context);
    if (Body) code = Body->Execute(&context, live, cursor, rowsRead, rowsAffected);
    if (arguments)  // R2: only after the body finished
      for (int32_t i = 0; i < ParamCount() && i < arguments->Count(); ++i) {
        TvxSqlParmDef* p = Params[static_cast<size_t>(i)].get();
        if (p->Mode != 1 && p->Mode != 2) continue;
        TvxVariant value;
        context.GetValue(p->Name, value);
        arguments->SetValue(i, value, context.GetVariableLocale(p->Name));
      }
  }
  return code;
}
