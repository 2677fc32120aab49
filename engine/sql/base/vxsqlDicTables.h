// Virtual system tables: the registry of the 22 "#" tables, the base of a
// table proxy whose rows are computed (TvxSqlDicTable) and of its computed
// columns (TvxSqlDicField), and the tables themselves. Rows come from the
// data dictionaries of the database's tables (through the database proxy's
// dictionary cache), the routine catalogue, the installed locales and code
// pages, the session's aliases and the registry itself.
//
// Invariants:
//  V1. Names containing "$SQL$" never reach the full table-name list, so no
//      system table shows the catalogue tables.
//  V2. Once materialised, every value, count, reference and scan comes from
//      the temporary table; the computed rows are not produced again.
//  V3. TABLE_INDEX is the position in the full list, also when the
//      table-name filter shortened the working list.
//  V4. The routine catalogue is read under its lock, one fetch at a time.
//  V5. The temporary table is filled inside one transaction of the database
//      proxy; a failure rolls it back and passes the exception on.
//  V6. Indices and ranges exist on the temporary table only; its rows are
//      the materialised ones and never change, so an index added to it
//      stays valid until the system table goes.
#pragma once
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "vxllVariant.h"
#include "vxsqlProxiesTable.h"

class TvxSqlDicTable;
class TvxDataDictionary;

constexpr int32_t vxSqlSystemTableCount = 22;
// Registry, indexed alike: names ("#META" ...) and descriptions.
extern const char* const vxSqlSystemTableNames[vxSqlSystemTableCount];
extern const char* const vxSqlSystemTableDescriptions[vxSqlSystemTableCount];
// The registry entry of a name (compared upper-cased), -1 when none.
int32_t vxSqlSystemTableIndex(const std::string& name);
// A new system table of that name for the database proxy (the caller owns
// it); nil for a name that is none.
std::unique_ptr<TvxSqlTableProxy> vxSqlCreateSystemTable(const std::string& name, TvxSqlNode* owner,
                                                          TvxSqlDatabaseProxy* database);

// ---- services of the layers above ----------------------------------------------------------------
// One row of the argument tables: a parameter, or a function's result.
struct TvxSqlRoutineArgument {
  bool Result = false;
  std::string Name;
  std::string Type;  // SQL type name, or "<TABLE>", "<as first argument>", ...
  std::string Kind;  // "IN", "OUT", "INOUT", "RESULT"
  int32_t Units = 0;
  int32_t Decimals = 0;
};
// What a stored trigger's CREATE node says.
struct TvxSqlTriggerFacts {
  uint8_t Timing = 0;  // 0 BEFORE, 1 AFTER
  uint8_t Events = 0;  // 1 INSERT, 2 UPDATE, 4 DELETE
  bool HasCondition = false;
  std::u16string Condition;
  bool HasUpdateColumns = false;
  std::u16string UpdateColumns;
  std::string NewRef;
  std::string OldRef;
};
// Filled by the statement layer (the CREATE nodes) and the query layer (the
// WHERE clause of a SELECT) at their start-up; each answers false while unset.
struct TvxSqlSystemTableServices {
  // The arguments of a CREATE FUNCTION or CREATE PROCEDURE node (a
  // function's result row first).
  bool (*DescribeRoutine)(TvxSqlNode* node, std::vector<TvxSqlRoutineArgument>& rows) = nullptr;
  bool (*DescribeTrigger)(TvxSqlNode* node, TvxSqlTriggerFacts& facts) = nullptr;
  // The (column name, constant value) pairs of the "=" factors of the
  // SELECT of a table reference whose WHERE clause has exactly one OR-term;
  // column names upper-cased, UPPER(c) and LOWER(c) taken as c, columns
  // qualified with another table's name left out.
  bool (*EqualityFilters)(TvxSqlNode* select, std::vector<std::pair<std::string, TvxVariant>>& pairs) = nullptr;
};
extern TvxSqlSystemTableServices vxSqlSystemTableServices;

// The SQL name of a field type; the varying form for SHORTSTRING,
// NULLSTRING and NVARCHAR with 0 decimals.
std::string vxSqlFieldTypeSqlName(uint8_t type, int32_t decimals);

// ---- the base ------------------------------------------------------------------------------------
// A computed column of a system table.
class TvxSqlDicField : public TvxSqlFieldProxy {
  VX_CLASS_INFO(TvxSqlDicField, TvxSqlFieldProxy)
 public:
  TvxSqlDicField(TvxSqlDicTable* owner, const std::string& name, int32_t size, uint8_t type, int32_t column);
  std::string sfpGetName() override { return name_; }
  bool IsNull() override;
  // The temporary table's value once materialised (V2), else NULL on the
  // owner's null row or without a current row, else ComputeValue.
  void GetValue(TvxSqlContext* context, TvxVariant& value) override;
  void SetNull() override {}
  // The column's value for the current row (NULL in the base).
  virtual void ComputeValue(TvxVariant& value) { value = TvxVariant::Null(); }

 protected:
  TvxSqlDicTable* dfTable() const;
  int32_t Column;

 private:
  std::string name_;
};

// A table proxy without a server table: rows are produced by the subclass.
class TvxSqlDicTable : public TvxSqlTableProxy {
  VX_CLASS_INFO(TvxSqlDicTable, TvxSqlTableProxy)
 public:
  // Starts a use of the database proxy's dictionary cache and fills the
  // table-name lists (none without a database proxy).
  TvxSqlDicTable(TvxSqlNode* owner, TvxSqlDatabaseProxy* database, const std::string& name);
  ~TvxSqlDicTable() override;

  // Resets the row counter and moves to the first row; false when there is none.
  bool First() override;
  // Moves to the next row; false at the end.
  bool Next() override;
  // The temporary table's count once materialised, else counted by First and Next.
  uint32_t GetRecordCount() override;
  // Every column reads NULL until First.
  void SetNullRecord() override;
  // Without a table-name filter: materialises, then scans the temporary
  // table; with one: walks the rows of the filtered working list.
  void ScanRecords(bool backward, const std::function<bool()>& callback, TvxSqlRecordTest* test = nullptr,
                   bool readOnly = false) override;
  // The row counter; the temporary table's reference once materialised.
  uint64_t GetRefNr() const override;
  // Once materialised, the temporary table's record; before, computed rows
  // cannot be read by reference: "GetRecordByID is not supported on virtual
  // meta-tables".
  bool GotoRefNr(uint64_t refNr) override;
  // The temporary table's cursor once it exists, else none.
  TvxServerBaseCursor* stpGetCursor() const override;

  // Index and range operations go to the temporary table (V6): without one
  // the table has no index, no range and no active index. Adding an index
  // (AddIndex, and AddVirtualIndex, which the temporary table serves as an
  // index of its own) materialises the rows first; false when they cannot
  // be materialised.
  int32_t GetIndexCount() const override;
  std::string GetIndexName(int32_t number) const override;
  int32_t IndexOfIndex(const std::string& name) const override;
  TvxIndexDescriptor* FindIndexByName(const std::string& name) const override;
  bool stpIndexExists(const std::string& name) const override;
  // (Rows held by the computed table: its SetIndex decides.)
  bool stpActiveIndexSettled() const override { return false; }
  void GetIndexInfo(const std::string& name, uint8_t& duplicates, std::string& constraintName,
                    TvxSqlIndexSegmentInfoArray& segments, int32_t& segmentCount, bool& filtered) const override;
  int32_t GetIndexSegmentCount() const override;
  int32_t GetIndexNamesForField(TvxSqlFieldProxy* field, bool textKey, bool nulls, bool locale,
                                std::vector<std::string>& names) const override;
  std::string FindIndexForFields(const std::vector<int32_t>& fieldNumbers, bool textKey, bool nulls, bool locale,
                                 bool caseSensitive) const override;
  void SetIndex(const std::string& name) override;
  const std::string& GetActiveIndexName() const override;
  void SetRange(const std::vector<TvxVariant>& low, const std::vector<TvxVariant>& high, int32_t lowCount,
                int32_t highCount, bool lowInclusive, bool highInclusive, int32_t partialLength) override;
  int32_t ResetRange() override;
  void stpDropIndex(const std::string& name) override;
  bool AddIndex(const std::string& name, const std::vector<std::string>& columns, uint8_t duplicates, bool primary,
                bool ignoreCase) override;
  bool AddVirtualIndex(const std::string& name, const std::vector<std::string>& columns) override;
  bool stpDropVirtualIndex(const std::string& name) override;
  // Picks the table-name filter out of the SELECT's WHERE clause.
  void PrepareForSelect(TvxSqlNode* select);
  // Copies the rows into an unnamed temporary table (once; V5).
  void Materialise();

  bool IsMaterialised() const { return materialised_; }
  TvxSqlTableProxy* GetTempTable() const { return temp_.get(); }
  int32_t GetFilterCount() const { return filterCount_; }
  // The name of the database the rows describe (the alias columns).
  std::string dtAlias() const;

  uint64_t RowCounter = 0;  // 0 at the first row
  bool NullRow = false;
  bool AllowMaterialise = true;

 protected:
  struct TWorkItem {
    std::string Name;
    int32_t Position;  // in the full list (V3)
  };
  virtual bool dtFirst() = 0;
  virtual bool dtNext() = 0;
  void dtAddField(std::unique_ptr<TvxSqlDicField> field) { stpAddField(std::move(field)); }
  // Rebuilds the working list from the filter (before an unmaterialised scan).
  void dtBuildWorkingList();
  // The dictionary of the working list's entry, nil when it cannot be read.
  TvxDataDictionary* dtDictionary(size_t entry);

  std::vector<std::string> FullNames;
  std::vector<TWorkItem> Working;

 private:
  std::unique_ptr<TvxSqlTableProxy> temp_;
  bool materialised_ = false;
  bool cacheStarted_ = false;
  int32_t filterCount_ = 0;
  std::string filterValue_;
};

// ---- the tables -----------------------------------------------------------------------------------
// #META: the registry itself.
class TvxSqlDicTableMeta : public TvxSqlDicTable {
  VX_CLASS_INFO(TvxSqlDicTableMeta, TvxSqlDicTable)
 public:
  TvxSqlDicTableMeta(TvxSqlNode* owner, TvxSqlDatabaseProxy* database);
  int32_t Entry = 0;

 protected:
  bool dtFirst() override;
  bool dtNext() override;
};

// #DUMMY: one row of one NULL column.
class TvxSqlDicTableNull : public TvxSqlDicTable {
  VX_CLASS_INFO(TvxSqlDicTableNull, TvxSqlDicTable)
 public:
  TvxSqlDicTableNull(TvxSqlNode* owner, TvxSqlDatabaseProxy* database);

 protected:
  bool dtFirst() override { return true; }
  bool dtNext() override { return false; }
};

// The tables that walk the working table-name list and, within a table, a
// list of items (fields, indices, ...). Subclasses say how many items a
// table has and keep any inner position themselves.
class TvxSqlDicTableOfTables : public TvxSqlDicTable {
  VX_CLASS_INFO(TvxSqlDicTableOfTables, TvxSqlDicTable)
 public:
  using TvxSqlDicTable::TvxSqlDicTable;
  size_t Table = 0;    // position in the working list
  int32_t Item = 0;    // item within the table
  TvxDataDictionary* Dictionary = nullptr;
  const std::string& TableName() const { return Working[Table].Name; }
  int32_t TablePosition() const { return Working[Table].Position; }

 protected:
  bool dtFirst() override;
  bool dtNext() override;
  // The number of rows of the dictionary (nil when it cannot be read).
  virtual int32_t dtItemCount(TvxDataDictionary* dictionary) = 0;
  // Inner steps of an item (segments of an index, columns of a key); the
  // default: one row per item.
  virtual bool dtFirstInItem() { return true; }
  virtual bool dtNextInItem() { return false; }

 private:
  bool dtSeek(size_t table, int32_t item);
};

class TvxSqlDicTableTables : public TvxSqlDicTableOfTables {
  VX_CLASS_INFO(TvxSqlDicTableTables, TvxSqlDicTableOfTables)
 public:
  TvxSqlDicTableTables(TvxSqlNode* owner, TvxSqlDatabaseProxy* database);

 protected:
  int32_t dtItemCount(TvxDataDictionary*) override { return 1; }
};

class TvxSqlDicTableFields : public TvxSqlDicTableOfTables {
  VX_CLASS_INFO(TvxSqlDicTableFields, TvxSqlDicTableOfTables)
 public:
  TvxSqlDicTableFields(TvxSqlNode* owner, TvxSqlDatabaseProxy* database);

 protected:
  int32_t dtItemCount(TvxDataDictionary* dictionary) override;
};

// #INDICES and #INDEXES.
class TvxSqlDicTableIndices : public TvxSqlDicTableOfTables {
  VX_CLASS_INFO(TvxSqlDicTableIndices, TvxSqlDicTableOfTables)
 public:
  TvxSqlDicTableIndices(TvxSqlNode* owner, TvxSqlDatabaseProxy* database, const std::string& name);

 protected:
  int32_t dtItemCount(TvxDataDictionary* dictionary) override;
};

class TvxSqlDicTableIndexFields : public TvxSqlDicTableOfTables {
  VX_CLASS_INFO(TvxSqlDicTableIndexFields, TvxSqlDicTableOfTables)
 public:
  TvxSqlDicTableIndexFields(TvxSqlNode* owner, TvxSqlDatabaseProxy* database);
  int32_t Segment = 0;

 protected:
  int32_t dtItemCount(TvxDataDictionary* dictionary) override;
  bool dtFirstInItem() override;
  bool dtNextInItem() override;
};

class TvxSqlDicTableFiles : public TvxSqlDicTableOfTables {
  VX_CLASS_INFO(TvxSqlDicTableFiles, TvxSqlDicTableOfTables)
 public:
  TvxSqlDicTableFiles(TvxSqlNode* owner, TvxSqlDatabaseProxy* database);

 protected:
  int32_t dtItemCount(TvxDataDictionary* dictionary) override;
};

class TvxSqlDicTableChecks : public TvxSqlDicTableOfTables {
  VX_CLASS_INFO(TvxSqlDicTableChecks, TvxSqlDicTableOfTables)
 public:
  TvxSqlDicTableChecks(TvxSqlNode* owner, TvxSqlDatabaseProxy* database);

 protected:
  int32_t dtItemCount(TvxDataDictionary* dictionary) override;
};

class TvxSqlDicTableReferences : public TvxSqlDicTableOfTables {
  VX_CLASS_INFO(TvxSqlDicTableReferences, TvxSqlDicTableOfTables)
 public:
  TvxSqlDicTableReferences(TvxSqlNode* owner, TvxSqlDatabaseProxy* database);

 protected:
  int32_t dtItemCount(TvxDataDictionary* dictionary) override;
};

// #FOREIGNKEY_CONSTRAINTS: the references with a delete or modify action of
// each table's referential-integrity descriptor (the table is the master).
class TvxSqlDicTableForeignKeys : public TvxSqlDicTableOfTables {
  VX_CLASS_INFO(TvxSqlDicTableForeignKeys, TvxSqlDicTableOfTables)
 public:
  TvxSqlDicTableForeignKeys(TvxSqlNode* owner, TvxSqlDatabaseProxy* database, const std::string& name);

 protected:
  // Items are the references that count as foreign keys, in order.
  int32_t dtItemCount(TvxDataDictionary* dictionary) override;
};

// The two column tables: one row per column of each foreign key.
class TvxSqlDicTableForeignKeysColumns : public TvxSqlDicTableForeignKeys {
  VX_CLASS_INFO(TvxSqlDicTableForeignKeysColumns, TvxSqlDicTableForeignKeys)
 public:
  TvxSqlDicTableForeignKeysColumns(TvxSqlNode* owner, TvxSqlDatabaseProxy* database, const std::string& name);
  std::vector<std::string> Columns;  // of the current foreign key
  int32_t ColumnIndex = 0;

 protected:
  // Fills Columns for the current foreign key.
  virtual void dtFillColumns() = 0;
  // The prefix of the two own column names.
  virtual std::string dtPrefix() const = 0;
  void dtAddColumns();
  bool dtFirstInItem() override;
  bool dtNextInItem() override;
};

class TvxSqlDicTableForeignKeysReferencingColumns : public TvxSqlDicTableForeignKeysColumns {
  VX_CLASS_INFO(TvxSqlDicTableForeignKeysReferencingColumns, TvxSqlDicTableForeignKeysColumns)
 public:
  TvxSqlDicTableForeignKeysReferencingColumns(TvxSqlNode* owner, TvxSqlDatabaseProxy* database);

 protected:
  void dtFillColumns() override;
  std::string dtPrefix() const override { return "FK_CONSTRAINT_REFERENCING_COLUMNS"; }
};

class TvxSqlDicTableForeignKeysReferencedColumns : public TvxSqlDicTableForeignKeysColumns {
  VX_CLASS_INFO(TvxSqlDicTableForeignKeysReferencedColumns, TvxSqlDicTableForeignKeysColumns)
 public:
  TvxSqlDicTableForeignKeysReferencedColumns(TvxSqlNode* owner, TvxSqlDatabaseProxy* database);

 protected:
  void dtFillColumns() override;
  std::string dtPrefix() const override { return "FK_CONSTRAINT_REFERENCED_COLUMNS"; }
};

// A list of rows fetched once at First (names of the catalogue, locales,
// code pages, aliases); Row is the position in it.
class TvxSqlDicTableOfList : public TvxSqlDicTable {
  VX_CLASS_INFO(TvxSqlDicTableOfList, TvxSqlDicTable)
 public:
  using TvxSqlDicTable::TvxSqlDicTable;
  int32_t Row = 0;

 protected:
  bool dtFirst() override;
  bool dtNext() override;
  // Fetches the list; answers its length.
  virtual int32_t dtFetch() = 0;
  // The length of the list fetched last.
  virtual int32_t dtCountRows() const = 0;
};

// #FUNCTIONS, #PROCEDURES, #VIEWS, #TRIGGERS: the catalogue's names of one
// kind and, per row, what the catalogue holds for it.
class TvxSqlDicTableRoutines : public TvxSqlDicTableOfList {
  VX_CLASS_INFO(TvxSqlDicTableRoutines, TvxSqlDicTableOfList)
 public:
  TvxSqlDicTableRoutines(TvxSqlNode* owner, TvxSqlDatabaseProxy* database, const std::string& name, int32_t kind);
  std::vector<std::string> Names;
  // The catalogue entry of the current row (read once per row).
  bool Found = false;
  std::string Target;
  std::u16string Description;
  std::u16string Source;
  void dtLoadInfo();

 protected:
  int32_t dtFetch() override;
  int32_t dtCountRows() const override;
  int32_t Kind;

 private:
  int32_t infoRow_ = -1;
};

class TvxSqlDicTableFunctions : public TvxSqlDicTableRoutines {
  VX_CLASS_INFO(TvxSqlDicTableFunctions, TvxSqlDicTableRoutines)
 public:
  TvxSqlDicTableFunctions(TvxSqlNode* owner, TvxSqlDatabaseProxy* database);
};
class TvxSqlDicTableProcedures : public TvxSqlDicTableRoutines {
  VX_CLASS_INFO(TvxSqlDicTableProcedures, TvxSqlDicTableRoutines)
 public:
  TvxSqlDicTableProcedures(TvxSqlNode* owner, TvxSqlDatabaseProxy* database);
};
class TvxSqlDicTableViews : public TvxSqlDicTableRoutines {
  VX_CLASS_INFO(TvxSqlDicTableViews, TvxSqlDicTableRoutines)
 public:
  TvxSqlDicTableViews(TvxSqlNode* owner, TvxSqlDatabaseProxy* database);
};
class TvxSqlDicTableTriggers : public TvxSqlDicTableRoutines {
  VX_CLASS_INFO(TvxSqlDicTableTriggers, TvxSqlDicTableRoutines)
 public:
  TvxSqlDicTableTriggers(TvxSqlNode* owner, TvxSqlDatabaseProxy* database);
  // What the current row's stored node says; false when it cannot be read.
  bool Facts(TvxSqlTriggerFacts*& facts);

 private:
  int32_t factsRow_ = -1;
  bool factsFound_ = false;
  TvxSqlTriggerFacts facts_;
};

// #PROCEDURE_ARGUMENTS and #FUNCTION_ARGUMENTS: one row per argument (and
// per function result) of the catalogue's routines of one kind.
class TvxSqlDicTableArguments : public TvxSqlDicTableOfList {
  VX_CLASS_INFO(TvxSqlDicTableArguments, TvxSqlDicTableOfList)
 public:
  TvxSqlDicTableArguments(TvxSqlNode* owner, TvxSqlDatabaseProxy* database, const std::string& name, int32_t kind,
                          const std::string& prefix);
  struct TArgRow {
    int32_t Routine;
    std::string RoutineName;
    int32_t Argument;  // -1 for a result row
    TvxSqlRoutineArgument Facts;
  };
  std::vector<TArgRow> Rows;

 protected:
  int32_t dtFetch() override;
  int32_t dtCountRows() const override;
  int32_t Kind;
};

class TvxSqlDicTableProcedureArgs : public TvxSqlDicTableArguments {
  VX_CLASS_INFO(TvxSqlDicTableProcedureArgs, TvxSqlDicTableArguments)
 public:
  TvxSqlDicTableProcedureArgs(TvxSqlNode* owner, TvxSqlDatabaseProxy* database);
};
class TvxSqlDicTableFunctionArgs : public TvxSqlDicTableArguments {
  VX_CLASS_INFO(TvxSqlDicTableFunctionArgs, TvxSqlDicTableArguments)
 public:
  TvxSqlDicTableFunctionArgs(TvxSqlNode* owner, TvxSqlDatabaseProxy* database);
};

// #COLLATIONS, #CODEPAGES, #SCHEMAS: a list of (number or path, name).
class TvxSqlDicTableNamedList : public TvxSqlDicTableOfList {
  VX_CLASS_INFO(TvxSqlDicTableNamedList, TvxSqlDicTableOfList)
 public:
  using TvxSqlDicTableOfList::TvxSqlDicTableOfList;
  struct TEntry {
    uint32_t Number;
    std::string Name;
    std::string Path;
  };
  std::vector<TEntry> Entries;

 protected:
  int32_t dtCountRows() const override;
};

class TvxSqlDicTableCollations : public TvxSqlDicTableNamedList {
  VX_CLASS_INFO(TvxSqlDicTableCollations, TvxSqlDicTableNamedList)
 public:
  TvxSqlDicTableCollations(TvxSqlNode* owner, TvxSqlDatabaseProxy* database);

 protected:
  int32_t dtFetch() override;
};
class TvxSqlDicTableCodePages : public TvxSqlDicTableNamedList {
  VX_CLASS_INFO(TvxSqlDicTableCodePages, TvxSqlDicTableNamedList)
 public:
  TvxSqlDicTableCodePages(TvxSqlNode* owner, TvxSqlDatabaseProxy* database);

 protected:
  int32_t dtFetch() override;
};
class TvxSqlDicTableSchemas : public TvxSqlDicTableNamedList {
  VX_CLASS_INFO(TvxSqlDicTableSchemas, TvxSqlDicTableNamedList)
 public:
  TvxSqlDicTableSchemas(TvxSqlNode* owner, TvxSqlDatabaseProxy* database);

 protected:
  int32_t dtFetch() override;
};
