// Virtual system tables: the registry, the computed-table base, #META and #DUMMY.
#include "vxsqlDicTables.h"

#include <cctype>

#include "vxllWideStrings.h"
#include "vxsdFieldType.h"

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

int32_t vxSqlSystemTableIndex(const std::string& name) {
  std::string upper = name;
  for (char& c : upper)  // ASCII only, whatever the C library's locale
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  for (int32_t i = 0; i < vxSqlSystemTableCount; ++i)
    if (upper == vxSqlSystemTableNames[i]) return i;
  return -1;
}

std::unique_ptr<TvxSqlTableProxy> vxSqlCreateSystemTable(const std::string& name, TvxSqlNode* owner,
                                                          TvxSqlDatabaseProxy* database) {
  switch (vxSqlSystemTableIndex(name)) {
    case 0: return std::make_unique<TvxSqlDicTableMeta>(owner, database);
    case 7: return std::make_unique<TvxSqlDicTableNull>(owner, database);
    default: return nullptr;
  }
}

// ---- TvxSqlDicField ---------------------------------------------------------------------

TvxSqlDicField::TvxSqlDicField(TvxSqlDicTable* owner, const std::string& name, int32_t size, uint8_t type,
                               int32_t column)
    : TvxSqlFieldProxy(owner, column, type, size, 0, nullptr), Column(column), name_(name) {}

TvxSqlDicTable* TvxSqlDicField::dfTable() const { return static_cast<TvxSqlDicTable*>(GetOwner()); }

void TvxSqlDicField::GetValue(TvxSqlContext*, TvxVariant& value) {
  if (dfTable()->NullRow) {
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
}

bool TvxSqlDicTable::First() {
  RowCounter = 0;
  NullRow = false;
  ClearEof();
  const bool found = dtFirst();
  if (!found) SetEof();
  return found;
}

bool TvxSqlDicTable::Next() {
  if (NullRow) return false;
  const bool found = dtNext();
  if (found)
    ++RowCounter;
  else
    SetEof();
  return found;
}

uint32_t TvxSqlDicTable::GetRecordCount() {
  uint32_t count = 0;
  for (bool ok = First(); ok; ok = Next()) ++count;
  return count;
}

void TvxSqlDicTable::SetNullRecord() {
  NullRow = true;
  SetEof();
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
  dtAddField(std::make_unique<TvxSqlDicField>(this, "#DUMMY", 0, vxtInt32, 0));
}
