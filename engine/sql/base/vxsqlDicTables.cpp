// Virtual system tables: the registry, the computed-table base (table-name
// filter, materialisation, scans), #META and #DUMMY.
#include "vxsqlDicTables.h"

#include <cctype>

#include "vxllExceptions.h"
#include "vxllWideStrings.h"
#include "vxsdConst.h"
#include "vxsdFieldType.h"
#include "vxsqlProxies.h"
#include "vxsqlProxiesFieldDefs.h"
#include "vxsqlProxiesRecordCopier.h"
#include "vxsrServerSession.h"

TvxSqlSystemTableServices vxSqlSystemTableServices;

const char* const vxSqlSystemTableNames[vxSqlSystemTableCount] = {
    "#META",
    "#TABLES",
    "#FIELDS",
    "#INDICES",
    "#INDEXES",
    "#INDEXFIELDS",
    "#FILES",
    "#DUMMY",
    "#FUNCTIONS",
    "#PROCEDURES",
    "#PROCEDURE_ARGUMENTS",
    "#TRIGGERS",
    "#VIEWS",
    "#COLLATIONS",
    "#CODEPAGES",
    "#CHECK_CONSTRAINTS",
    "#REFERENCES",
    "#FUNCTION_ARGUMENTS",
    "#SCHEMAS",
    "#FOREIGNKEY_CONSTRAINTS",
    "#FOREIGNKEY_CONSTRAINTS_REFERENCING_COLUMNS",
    "#FOREIGNKEY_CONSTRAINTS_REFERENCED_COLUMNS",
};

const char* const vxSqlSystemTableDescriptions[vxSqlSystemTableCount] = {
    "This table",
    "Base tables",
    "Fields",
    "Indices",
    "Indexes",
    "Index segments",
    "Physical files",
    "Virtual test table with NULL as only row/column",
    "User-defined functions",
    "Stored procedures",
    "Stored procedure arguments",
    "Triggers",
    "Views",
    "Supported collations",
    "Supported code pages",
    "Check constraints",
    "Referential constraints",
    "Stored function arguments",
    "Known database aliases",
    "Foreign Key Constraints",
    "Foreign Key Constraints Referencing Columns",
    "Foreign Key Constraints Referenced Columns",
};

namespace {

std::string UpperAscii(std::string text) {
  for (char& c : text)  // ASCII only, whatever the C library's locale
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return text;
}

}  // namespace

int32_t vxSqlSystemTableIndex(const std::string& name) {
  const std::string upper = UpperAscii(name);
  for (int32_t i = 0; i < vxSqlSystemTableCount; ++i)
    if (upper == vxSqlSystemTableNames[i]) return i;
  return -1;
}

std::unique_ptr<TvxSqlTableProxy> vxSqlCreateSystemTable(const std::string& name, TvxSqlNode* owner,
                                                          TvxSqlDatabaseProxy* database) {
  switch (vxSqlSystemTableIndex(name)) {
    case 0: return std::make_unique<TvxSqlDicTableMeta>(owner, database);
    case 1: return std::make_unique<TvxSqlDicTableTables>(owner, database);
    case 2: return std::make_unique<TvxSqlDicTableFields>(owner, database);
    case 3: return std::make_unique<TvxSqlDicTableIndices>(owner, database, "#INDICES");
    case 4: return std::make_unique<TvxSqlDicTableIndices>(owner, database, "#INDEXES");
    case 5: return std::make_unique<TvxSqlDicTableIndexFields>(owner, database);
    case 6: return std::make_unique<TvxSqlDicTableFiles>(owner, database);
    case 7: return std::make_unique<TvxSqlDicTableNull>(owner, database);
    case 8: return std::make_unique<TvxSqlDicTableFunctions>(owner, database);
    case 9: return std::make_unique<TvxSqlDicTableProcedures>(owner, database);
    case 10: return std::make_unique<TvxSqlDicTableProcedureArgs>(owner, database);
    case 11: return std::make_unique<TvxSqlDicTableTriggers>(owner, database);
    case 12: return std::make_unique<TvxSqlDicTableViews>(owner, database);
    case 13: return std::make_unique<TvxSqlDicTableCollations>(owner, database);
    case 14: return std::make_unique<TvxSqlDicTableCodePages>(owner, database);
    case 15: return std::make_unique<TvxSqlDicTableChecks>(owner, database);
    case 16: return std::make_unique<TvxSqlDicTableReferences>(owner, database);
    case 17: return std::make_unique<TvxSqlDicTableFunctionArgs>(owner, database);
    case 18: return std::make_unique<TvxSqlDicTableSchemas>(owner, database);
    case 19: return std::make_unique<TvxSqlDicTableForeignKeys>(owner, database, "#FOREIGNKEY_CONSTRAINTS");
    case 20: return std::make_unique<TvxSqlDicTableForeignKeysReferencingColumns>(owner, database);
    case 21: return std::make_unique<TvxSqlDicTableForeignKeysReferencedColumns>(owner, database);
    default: return nullptr;
  }
}

std::string vxSqlFieldTypeSqlName(uint8_t type, int32_t decimals) {
  if (!vxIsValidFieldType(type)) return "<Unknown>";
  const bool varying = (type == vxtShortString || type == vxtNullString || type == vxtWideString) && decimals == 0;
  return varying ? vxFieldTypeSqlNames2[type] : vxFieldTypeSqlNames[type];
}

// ---- TvxSqlDicField ---------------------------------------------------------------------

TvxSqlDicField::TvxSqlDicField(TvxSqlDicTable* owner, const std::string& name, int32_t size, uint8_t type,
                               int32_t column)
    : TvxSqlFieldProxy(owner, column, type, size, 0, nullptr), Column(column), name_(name) {}

TvxSqlDicTable* TvxSqlDicField::dfTable() const { return static_cast<TvxSqlDicTable*>(GetOwner()); }

bool TvxSqlDicField::IsNull() {
  TvxVariant v;
  GetValue(nullptr, v);
  return v.IsNull();
}

void TvxSqlDicField::GetValue(TvxSqlContext* context, TvxVariant& value) {
  TvxSqlDicTable* table = dfTable();
  if (table->IsMaterialised()) {  // V2
    table->GetTempTable()->stpGetField(Column)->GetValue(context, value);
    return;
  }
  // The null row, and no current row (before First, after the end).
  if (table->NullRow || table->GetEof()) {
    value = TvxVariant::Null();
    return;
  }
  ComputeValue(value);
}

// ---- TvxSqlDicTable ---------------------------------------------------------------------

TvxSqlDicTable::TvxSqlDicTable(TvxSqlNode* owner, TvxSqlDatabaseProxy* database, const std::string& name)
    : TvxSqlTableProxy(owner, "", name, nullptr, database) {
  SystemTable = true;
  ReadOnly = true;
  if (!database) return;
  database->BeginDictionaryCache();
  cacheStarted_ = true;
  if (TvxServerDatabase* server = database->GetServerDatabase()) {
    vxos::TStringList names;
    if (server->sdbGetTableNames(names) == 0)
      for (int i = 0; i < names.Count(); ++i)
        if (names.Get(i).find("$SQL$") == std::string::npos) FullNames.push_back(names.Get(i));  // V1
  }
  dtBuildWorkingList();
}

TvxSqlDicTable::~TvxSqlDicTable() {
  temp_.reset();
  if (cacheStarted_) GetDatabaseProxy()->EndDictionaryCache();
}

std::string TvxSqlDicTable::dtAlias() const {
  TvxSqlDatabaseProxy* d = GetDatabaseProxy();
  return d && d->GetServerDatabase() ? d->GetServerDatabase()->GetAliasName() : std::string();
}

TvxDataDictionary* TvxSqlDicTable::dtDictionary(size_t entry) {
  TvxSqlDatabaseProxy* d = GetDatabaseProxy();
  if (!d || entry >= Working.size()) return nullptr;
  return d->GetCachedDictionary(Working[entry].Name);
}

void TvxSqlDicTable::dtBuildWorkingList() {
  Working.clear();
  if (filterCount_ == 1 && filterValue_.find('%') == std::string::npos) {
    const std::string wanted = UpperAscii(filterValue_);
    for (size_t i = 0; i < FullNames.size(); ++i)
      if (UpperAscii(FullNames[i]) == wanted) {
        Working.push_back({FullNames[i], static_cast<int32_t>(i)});  // V3
        break;
      }
    return;
  }
  for (size_t i = 0; i < FullNames.size(); ++i) Working.push_back({FullNames[i], static_cast<int32_t>(i)});
}

void TvxSqlDicTable::PrepareForSelect(TvxSqlNode* select) {
  std::vector<std::pair<std::string, TvxVariant>> pairs;
  if (!select || !vxSqlSystemTableServices.EqualityFilters ||
      !vxSqlSystemTableServices.EqualityFilters(select, pairs))
    return;
  for (const auto& [column, value] : pairs) {
    if (column != "TABLE_NAME" || value.IsNull()) continue;
    const std::string text = vxWideStringToString(value.AsOleStr());
    if (filterCount_ > 0 && UpperAscii(text) == UpperAscii(filterValue_)) continue;
    filterValue_ = text;
    ++filterCount_;
  }
}

bool TvxSqlDicTable::First() {
  if (materialised_) {
    NullRow = false;
    const bool found = temp_->First();
    if (!found) SetEof();
    else ClearEof();
    return found;
  }
  RowCounter = 0;
  NullRow = false;
  ClearEof();
  const bool found = dtFirst();
  if (!found) SetEof();
  return found;
}

bool TvxSqlDicTable::Next() {
  if (NullRow) return false;
  if (materialised_) {
    const bool found = temp_->Next();
    if (!found) SetEof();
    return found;
  }
  const bool found = dtNext();
  if (found)
    ++RowCounter;
  else
    SetEof();
  return found;
}

uint32_t TvxSqlDicTable::GetRecordCount() {
  if (materialised_) return temp_->GetRecordCount();
  uint32_t count = 0;
  for (bool ok = First(); ok; ok = Next()) ++count;
  return count;
}

void TvxSqlDicTable::SetNullRecord() {
  NullRow = true;
  if (materialised_) temp_->SetNullRecord();
  SetEof();
}

void TvxSqlDicTable::Materialise() {
  if (materialised_ || !AllowMaterialise) return;
  TvxSqlDatabaseProxy* database = GetDatabaseProxy();
  if (!database) return;
  if (!temp_) {
    TvxSqlFieldDefList defs;
    for (int32_t i = 0; i < stpGetFieldCount(); ++i) {
      TvxSqlFieldProxy* f = stpGetField(i);
      defs.Add(f->sfpGetName(), "", f->sfpGetRealType(), f->sfpGetUnits(), 0, 1, 1, false, 0, TvxVariant(), false,
               nullptr, nullptr);
    }
    temp_.reset(database->CreateTempTable(GetOwner(), &defs));
  }
  TvxSqlRecordCopier copier(true, false);
  for (int32_t i = 0; i < stpGetFieldCount(); ++i) copier.AddField(stpGetField(i), temp_->stpGetField(i));
  database->StartTransactionWith(nullptr, -1, false, true);  // V5
  try {
    for (bool ok = First(); ok; ok = Next()) {
      temp_->InitRecord();
      copier.Execute();
      temp_->InsertRecord(false);
    }
  } catch (...) {
    database->Rollback();
    throw;
  }
  database->sdpCommitOrRollback();
  materialised_ = true;
}

void TvxSqlDicTable::ScanRecords(bool backward, const std::function<bool()>& callback, TvxSqlRecordTest*, bool) {
  if (filterCount_ == 0 || materialised_) {
    Materialise();
    if (materialised_) {
      NullRow = false;
      temp_->ScanRecords(backward, callback);
      return;
    }
  }
  dtBuildWorkingList();
  if (backward) {
    // Computed rows run forwards only: collect the references first.
    std::vector<uint64_t> rows;
    for (bool ok = First(); ok; ok = Next()) rows.push_back(RowCounter);
    for (auto it = rows.rbegin(); it != rows.rend(); ++it) {
      bool ok = First();
      while (ok && RowCounter < *it) ok = Next();
      if (!ok || !callback()) return;
    }
    return;
  }
  for (bool ok = First(); ok; ok = Next())
    if (!callback()) return;
}

uint64_t TvxSqlDicTable::GetRefNr() const { return materialised_ ? temp_->GetRefNr() : RowCounter; }

bool TvxSqlDicTable::GotoRefNr(uint64_t refNr) {
  if (!materialised_) throw EvxSqlTableProxyException::CreateMsg("GetRecordByID is not supported on virtual meta-tables");
  NullRow = false;
  const bool found = temp_->GotoRefNr(refNr);
  if (found) ClearEof();
  return found;
}

// ---- indices and ranges: the temporary table's (V6) ---------------------------------------------

TvxServerBaseCursor* TvxSqlDicTable::stpGetCursor() const {
  return temp_ ? temp_->stpGetCursor() : TvxSqlTableProxy::stpGetCursor();
}

int32_t TvxSqlDicTable::GetIndexCount() const { return temp_ ? temp_->GetIndexCount() : 0; }

std::string TvxSqlDicTable::GetIndexName(int32_t number) const {
  return temp_ ? temp_->GetIndexName(number) : TvxSqlTableProxy::GetIndexName(number);
}

int32_t TvxSqlDicTable::IndexOfIndex(const std::string& name) const { return temp_ ? temp_->IndexOfIndex(name) : -1; }

TvxIndexDescriptor* TvxSqlDicTable::FindIndexByName(const std::string& name) const {
  return temp_ ? temp_->FindIndexByName(name) : nullptr;
}

bool TvxSqlDicTable::stpIndexExists(const std::string& name) const { return temp_ && temp_->stpIndexExists(name); }

void TvxSqlDicTable::GetIndexInfo(const std::string& name, uint8_t& duplicates, std::string& constraintName,
                                  TvxSqlIndexSegmentInfoArray& segments, int32_t& segmentCount, bool& filtered) const {
  // The temporary table's fields stand at the positions of the columns.
  if (!temp_) throw EvxSqlTableProxyException::CreateMsgFmt("Index \"%s\" not found", name.c_str());
  temp_->GetIndexInfo(name, duplicates, constraintName, segments, segmentCount, filtered);
}

int32_t TvxSqlDicTable::GetIndexSegmentCount() const { return temp_ ? temp_->GetIndexSegmentCount() : 0; }

int32_t TvxSqlDicTable::GetIndexNamesForField(TvxSqlFieldProxy* field, bool textKey, bool nulls, bool locale,
                                              std::vector<std::string>& names) const {
  names.clear();
  if (!temp_ || !field || field->GetFieldNumber() >= temp_->stpGetFieldCount()) return 0;
  return temp_->GetIndexNamesForField(temp_->stpGetField(field->GetFieldNumber()), textKey, nulls, locale, names);
}

std::string TvxSqlDicTable::FindIndexForFields(const std::vector<int32_t>& fieldNumbers, bool textKey, bool nulls,
                                               bool locale, bool caseSensitive) const {
  return temp_ ? temp_->FindIndexForFields(fieldNumbers, textKey, nulls, locale, caseSensitive) : std::string();
}

void TvxSqlDicTable::SetIndex(const std::string& name) {
  // Computed rows come in their own order only: the base refuses any index
  // for want of a cursor.
  if (temp_)
    temp_->SetIndex(name);
  else
    TvxSqlTableProxy::SetIndex(name);
}

const std::string& TvxSqlDicTable::GetActiveIndexName() const {
  return temp_ ? temp_->GetActiveIndexName() : TvxSqlTableProxy::GetActiveIndexName();
}

void TvxSqlDicTable::SetRange(const std::vector<TvxVariant>& low, const std::vector<TvxVariant>& high,
                              int32_t lowCount, int32_t highCount, bool lowInclusive, bool highInclusive,
                              int32_t partialLength) {
  if (!temp_) throw EvxSqlTableProxyException::CreateCode(vxec::CapabilityNotSupported);
  temp_->SetRange(low, high, lowCount, highCount, lowInclusive, highInclusive, partialLength);
}

int32_t TvxSqlDicTable::ResetRange() { return temp_ ? temp_->ResetRange() : 0; }

void TvxSqlDicTable::stpDropIndex(const std::string& name) {
  if (temp_)
    temp_->stpDropIndex(name);
  else
    TvxSqlTableProxy::stpDropIndex(name);
}

bool TvxSqlDicTable::AddIndex(const std::string& name, const std::vector<std::string>& columns, uint8_t duplicates,
                              bool primary, bool ignoreCase) {
  Materialise();
  if (!materialised_) return false;
  return temp_->AddIndex(name, columns, duplicates, primary, ignoreCase);
}

bool TvxSqlDicTable::AddVirtualIndex(const std::string& name, const std::vector<std::string>& columns) {
  // A table-name filter spares the copy an index would cost.
  if (filterCount_ > 0 && !materialised_) return false;
  if (stpIndexExists(name))
    throw EvxBaseException::CreateMsgFmt("An index named %s already exists on this table", name.c_str());
  return AddIndex(name, columns, vxDupAllowed, false, false) && IndexOfIndex(name) >= 0;
}

bool TvxSqlDicTable::stpDropVirtualIndex(const std::string& name) {
  if (IndexOfIndex(name) < 0) return false;
  if (vxSqlSameText(GetActiveIndexName(), name)) SetIndex("");
  stpDropIndex(name);
  return true;
}

// ---- #META --------------------------------------------------------------------------------

namespace {

class TvxSqlDicFieldMeta : public TvxSqlDicField {
  VX_CLASS_INFO(TvxSqlDicFieldMeta, TvxSqlDicField)
 public:
  using TvxSqlDicField::TvxSqlDicField;
  void ComputeValue(TvxVariant& value) override {
    const int32_t entry = static_cast<TvxSqlDicTableMeta*>(dfTable())->Entry;
    switch (Column) {
      case 0: value = TvxVariant::LongWord(static_cast<uint32_t>(entry)); break;
      case 1: value = TvxVariant(vxStringToWideString(vxSqlSystemTableNames[entry])); break;
      default: value = TvxVariant(vxStringToWideString(vxSqlSystemTableDescriptions[entry])); break;
    }
  }
};

}  // namespace

TvxSqlDicTableMeta::TvxSqlDicTableMeta(TvxSqlNode* owner, TvxSqlDatabaseProxy* database)
    : TvxSqlDicTable(owner, database, "#META") {
  dtAddField(std::make_unique<TvxSqlDicFieldMeta>(this, "METATABLE_INDEX", 4, vxtWord32, 0));
  dtAddField(std::make_unique<TvxSqlDicFieldMeta>(this, "METATABLE_NAME", 128, vxtWideString, 1));
  dtAddField(std::make_unique<TvxSqlDicFieldMeta>(this, "METATABLE_DESCRIPTION", 256, vxtWideString, 2));
}

bool TvxSqlDicTableMeta::dtFirst() {
  Entry = 0;
  return true;
}

bool TvxSqlDicTableMeta::dtNext() {
  if (Entry + 1 >= vxSqlSystemTableCount) return false;
  ++Entry;
  return true;
}

// ---- #DUMMY -------------------------------------------------------------------------------

TvxSqlDicTableNull::TvxSqlDicTableNull(TvxSqlNode* owner, TvxSqlDatabaseProxy* database)
    : TvxSqlDicTable(owner, database, "#DUMMY") {
  // The one column is NULL on the one row (ComputeValue of the base).
  dtAddField(std::make_unique<TvxSqlDicField>(this, "#DUMMY", 1, vxtBoolean, 0));
}
