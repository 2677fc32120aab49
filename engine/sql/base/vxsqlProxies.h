// The database proxy: the SQL engine's view of one server database: tables
// opened, created and dropped, the local temporary tables of the statement
// work in progress, the explicit-transaction flag and the transactions of
// the database's transaction context, the session's table passwords, the
// dictionary cache of the system tables, the user name, the option lookup
// the statements use, the work area a query keeps for the next, and the
// name tests of the unit.
//
// Invariants (the kept work area):
// 200. A kept work area is owned by the proxy alone between its uses: the
//      query that takes it owns it until it hands it back, so no two
//      queries (a sub-query's join inside another's) ever share it, and
//      what it holds is the taker's own.
// 201. An area is kept only while it holds at most KeptAreaBytes
//      (TvxSqlKeptArea::Bytes, its buffers' capacities); a larger one is
//      freed when handed back. A kept area is freed with the proxy's
//      resources, and when KeptAreaIdle statements of the database ended
//      since it was handed back.
//
// Invariant (the kept result tables):
// 332. A kept result table may hold the table proxy of the result it last
//      served, shelved (P5 of vxsqlProxiesTable.h): without a cursor,
//      owned by the kept entry alone, and freed with it. It serves again
//      only over the new cursor of that same table once the table is
//      emptied for the next result of its definition, and only while the
//      table's definition is the one noted when it was shelved (same
//      dictionary object, serial and change count); else it is freed and
//      a new proxy is made. A proxy of a live result, or one with anything
//      built over it, is never shelved.
#pragma once
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "vxllFormatSettings.h"
#include "vxllObjects.h"
#include "vxllVariant.h"

class TvxServerDatabase;
class TvxServerTransContext;
class TvxServerBaseCursor;
class TvxServerRootTable;
class TvxSqlFieldDefList;
class TvxSqlForeignKeyConstraint;
class TvxDataDictionary;
class TvxFieldsDescriptor;
class TvxMainIndicesDescriptor;
class TvxSqlTableProxy;
class TvxSqlNode;
class TvxSqlPSMDictionary;

// Buffers a query keeps for the next query of its database, so that the
// next one finds their pages in place (the merge join's rows and forms).
// Its user decides what it holds; the proxy only keeps it (200, 201).
class TvxSqlKeptArea {
 public:
  virtual ~TvxSqlKeptArea() = default;
  // The bytes its buffers hold (capacities, not sizes).
  virtual size_t Bytes() const = 0;
};

// True for the names of the virtual system tables ("#META" ... ), any case.
bool IsSystemTableName(const std::string& name);
// Types a key may be built on: not a large object, not beyond the last
// stored type.
bool vxSqlIsOrderableType(uint8_t type);
// Names with an alias part before a ":": true when the part of `a` before
// its ":" equals `b`, or, when `a` has no ":", when `a` equals the part of
// `b` before its ":" (ignoring case); false when neither has a ":".
bool vxSqlSameDatabasePrefix(const std::string& a, const std::string& b);

class TvxSqlDatabaseProxy : public TvxObject {
  VX_CLASS_INFO(TvxSqlDatabaseProxy, TvxObject)
 public:
  // The server database is not owned.
  TvxSqlDatabaseProxy(TvxServerDatabase* database, int32_t catalogueMode, uint32_t localeId);
  ~TvxSqlDatabaseProxy() override;
  TvxSqlDatabaseProxy(const TvxSqlDatabaseProxy&) = delete;
  TvxSqlDatabaseProxy& operator=(const TvxSqlDatabaseProxy&) = delete;

  TvxServerDatabase* GetServerDatabase() const { return database_; }
  // The routine catalogue of the database (owned); nil once the resources
  // are released. Made at construction, disabled inside a snapshot
  // transaction.
  TvxSqlPSMDictionary* GetCatalogue() const { return catalogue_.get(); }

  // Releases the proxy's resources once: the dictionary cache, the
  // secondary databases, the local temporary tables, and the server
  // database when the proxy owns it. Table proxies of this database leave
  // their cursors alone from then on.
  void sdpFreeResources();
  bool GetResourcesFreed() const { return resourcesFreed_; }
  // The proxy of the database opened under `alias`: itself for an empty
  // alias or its own (ignoring case); a database opened before under
  // exactly that alias in this statement; else the session opens it by
  // "Name", then by "Path" (same modes, time-out and transaction context),
  // and a new proxy owning it is kept. The second failure raises
  // EvxSqlDatabaseProxyException with its code.
  TvxSqlDatabaseProxy* GetDatabaseProxy(const std::string& alias);
  void FreeSecondaryDatabases();
  // Makes the proxy own (and free) its server database.
  void sdpSetOwnsDatabase(bool value) { ownsDatabase_ = value; }

  // A table proxy over a new cursor of the table, or nil. Open modes: 0
  // read-only shared, 1 read-write shared, 2 (or any other) read-write
  // exclusive. A missing table gives nil; a failed open of an existing one
  // gives nil or, with raiseOnError, EvxSqlDatabaseProxyException with the
  // server's code ("Unable to open cursor on table ..."). A "#" name gives
  // a new virtual system table for a system table's name ("#META" ...), else
  // the registered local temporary table of that name or nil; an alias
  // opens the table in that database
  // (GetDatabaseProxy).
  TvxSqlTableProxy* OpenTable(TvxSqlNode* owner, const std::string& alias, const std::string& tableName,
                              const std::string& correlationName, int32_t openMode, bool raiseOnError,
                              const std::string& password);
  // A cursor of a table of this database opened again (shared, no
  // password; for reading, or for writing as a data change opens it) for a
  // proxy whose binding outlived its cursor (TvxSqlTableProxy::stpReattach):
  // no existence question first; nil on any failure (the binding that
  // follows answers it).
  TvxServerBaseCursor* ReopenCursor(const std::string& tableName, bool forWriting = false);
  bool TableExists(const std::string& tableName, const std::string& password);
  // Deletes a table: a server table through the server database (its
  // code); a registered local temporary table is released (0); another "#"
  // name answers 10024. DropTable raises the code.
  int32_t sdpDropTable(const std::string& tableName);
  void DropTable(const std::string& tableName);

  // CREATE TABLE. `indexDefs` is a flat list of entries: kind code (0
  // unique, 1 duplicates allowed, 2 unique ignoring nulls), primary flag,
  // position of the constraint name in `constraintNames` (or -1), then
  // pairs (field number, descending flag), closed by -1. `checks` are
  // "name@expression" texts. A "#" name or scope 3 makes a local temporary
  // table of this proxy. Starts no transaction; raises on every failure.
  void CreateTable(const std::string& tableName, TvxSqlFieldDefList* fieldDefs, const std::vector<int32_t>& indexDefs,
                   uint8_t blockSizeCode, int32_t initialSize, int32_t growSize, const std::string& description,
                   const std::string& recordEngine, const std::string& encryptionEngine,
                   const std::vector<TvxSqlForeignKeyConstraint*>& foreignKeys, uint32_t localeId, uint32_t codePage,
                   const std::string& password, const std::vector<std::string>& checks,
                   const std::vector<std::string>& constraintNames, int32_t tableScope, bool ignoreSymbols,
                   bool ignoreNonSpace, bool ignoreWidth, bool ignoreKanaType, bool useStringSort);
  // The index of `referencedTable` a foreign key of `definingTable` points
  // at. With explicit referenced columns: the first unique unfiltered index
  // whose key fields are exactly those columns, each `compatible`
  // (referenced type, local type) with the local column at its position;
  // implicit: the primary key with as many key fields as local columns
  // (`referencedColumns` is refilled with its key field names). `defining`
  // serves a reference of a table to itself. Raises the messages of a
  // missing table, column or key and of a type mismatch.
  std::string ResolveForeignKeyTarget(const std::string& referencedTable, const std::string& definingTable,
                                      const std::vector<std::string>& localNames,
                                      const std::vector<uint8_t>& localTypes, TvxSqlTableProxy* defining,
                                      const std::string& constraintName, bool implicit,
                                      std::vector<std::string>& referencedColumns,
                                      const std::function<bool(uint8_t, uint8_t)>& compatible);
  // Records a foreign key's master side (its referential actions) on the
  // master table: `masterProxy` when it is that table, else the table is
  // opened here ("Table \"%s\" could not be opened") and released again.
  void AddForeignKey(const std::string& masterTable, const std::string& detailTable, const std::string& detailIndex,
                     const std::vector<std::string>& columns, bool explicitColumns, int32_t updateRule,
                     int32_t deleteRule, TvxSqlTableProxy* masterProxy);
  // The first other table (names holding "$SQL$" skipped) with a foreign
  // key to `table` or a CHECK constraint naming it; for a column, one whose
  // CHECK constraints name that column.
  bool FindReferencingTable(const std::string& table, std::string& name);
  bool FindReferencingColumnTable(const std::string& table, const std::string& column, std::string& name);
  // A table proxy (no name, flagged temporary) over a new unnamed private
  // table of the columns, without indices: a kept result table of the same
  // definition when one is idle (sdpKeepResult), emptied, under the proxy
  // shelved beside it when there is one (332), else a new one (resettable,
  // R13 of vxsrServerTable.h).
  TvxSqlTableProxy* CreateTempTable(TvxSqlNode* owner, TvxSqlFieldDefList* fieldDefs);
  // Keeps the table of a statement's result, which CreateTempTable made,
  // for a later CreateTempTable of the same definition: only outside a
  // transaction and without BLOB or auto-increment field. A kept table is
  // taken again only when its result cursor is gone and no transaction is
  // open; it is then emptied in one step, back to the state it was made
  // in (rows, a renamed field, an added index and the order in which new
  // rows take their places, whatever the result's reader did); the last
  // KeptResults tables are kept, the others released (freed once their
  // cursors are gone). True when the proxy itself, its cursor handed over
  // to the statement's caller, was shelved beside the kept table (332):
  // the database proxy owns it then; false leaves it the caller's.
  bool sdpKeepResult(TvxSqlTableProxy* result);
  static constexpr size_t KeptResults = 4;
  // The kept result tables, and those of them with a shelved proxy (for tests).
  size_t sdpKeptResultCount() const { return keptResults_.size(); }
  size_t sdpShelvedProxyCount() const {
    size_t n = 0;
    for (const TvxSqlKeptResult& k : keptResults_) n += k.Proxy ? 1 : 0;
    return n;
  }
  // The kept work area (200), nil when none is kept (the caller then makes
  // its own); the proxy keeps none until it is handed back.
  std::unique_ptr<TvxSqlKeptArea> sdpTakeKeptArea();
  // Hands a work area back: kept when it holds at most KeptAreaBytes and
  // the resources are not released, else freed (201).
  void sdpKeepArea(std::unique_ptr<TvxSqlKeptArea> area);
  static constexpr size_t KeptAreaBytes = size_t{32} << 20;
  static constexpr int32_t KeptAreaIdle = 8;
  // Whether a work area is kept now (for tests).
  bool sdpHasKeptArea() const { return keptArea_ != nullptr; }
  // The same with one compound index `indexName` (duplicates allowed) over
  // the given field numbers, ascending, in that order.
  TvxSqlTableProxy* CreateSortTable(TvxSqlNode* owner, TvxSqlFieldDefList* fieldDefs, int32_t keyFieldCount,
                                    const int32_t* keyFieldNumbers, const std::string& indexName);
  // A table as CreateTempTable makes it with one index `indexName`
  // (duplicates allowed) over its first `keyFieldCount` fields, none of
  // them text or a large object, keyed as TvxSqlTableProxy::AddIndex keys
  // them: the index is filled as records go in, and the table's definition
  // is not rebuilt for it afterwards.
  TvxSqlTableProxy* CreateTempTableWithIndex(TvxSqlNode* owner, TvxSqlFieldDefList* fieldDefs,
                                             int32_t keyFieldCount, const std::string& indexName);
  // The dictionary CreateTempTableWithIndex makes its table from, and a
  // table made from such a dictionary (which may change its file settings).
  std::unique_ptr<TvxDataDictionary> TempTableWithIndexDefinition(TvxSqlFieldDefList* fieldDefs,
                                                                  int32_t keyFieldCount,
                                                                  const std::string& indexName);
  TvxSqlTableProxy* CreateTempTableFrom(TvxSqlNode* owner, TvxDataDictionary& definition);
  // A new table proxy (flagged temporary) over a clone of a registered local
  // temporary table; nil when none has the name (ignoring case).
  TvxSqlTableProxy* OpenTempTable(TvxSqlNode* owner, const std::string& tableName);
  // Registers (and takes) a cursor as local temporary table `tableName`,
  // dropping a table registered under the name first.
  void RegisterTempTable(const std::string& tableName, TvxServerBaseCursor* cursor);
  int32_t GetCatalogueMode() const { return catalogueMode_; }
  uint32_t GetLocaleId() const { return localeId_; }

  // Starts a transaction (or a nested level) of the database's transaction
  // context: fail-safe on, flag1 passed through, flag2 closes the new level
  // to nesting, `snapshot` asks for a snapshot transaction. Answers the code.
  int32_t StartTransaction(bool flag1, bool flag2, bool snapshot = false);
  // With table proxies (first one not nil): a transaction over the cursors
  // of tables[0..lastIndex] (locking their tables), fail-safe on, the
  // second flag off; without: StartTransaction(true, flag). A failure
  // raises EvxSqlDatabaseProxyException unless returnCodeOnly.
  int32_t StartTransactionWith(TvxSqlTableProxy* const* tables, int32_t lastIndex, bool returnCodeOnly, bool flag);
  // Raise EvxSqlDatabaseProxyException with the server's code on failure;
  // Rollback without a current transaction does nothing.
  void Commit();
  void Rollback();
  // Commit for the engine's own work transactions: a commit that fails
  // (out of memory, say) rolls the transaction back before the failure is
  // passed on, so that no transaction stays open after the statement.
  void sdpCommitOrRollback();
  // True when the table exists, after giving a table left under its swap
  // backup name by a stopped restructure its own name again.
  bool sdpTableExists(const std::string& tableName, const std::string& password);
  // The flag of a transaction opened by BEGIN TRANSACTION or an ATOMIC block.
  bool sdpGetInTransaction() const { return inTransaction_; }
  void sdpSetInTransaction(bool value) { inTransaction_ = value; }
  // The database's transaction level: 0 and the level, or 10257 without a transaction.
  int32_t GetTransactionLevel(int32_t& level);

  // Releases the local temporary tables of the statement work in progress.
  void CloseTempTables();
  // Frees the statement's secondary databases and temporary tables; clears
  // the explicit-transaction flag only when the database's transaction
  // context has no transaction any more (an explicit transaction outlives
  // the statement that started it until COMMIT or ROLLBACK ends it).
  void ResetStatementState();

  // The session's table passwords (SET PASSWORDS).
  void AddPasswords(const std::vector<std::string>& passwords);
  void RemovePasswords(const std::vector<std::string>& passwords);
  // Answers the session's code.
  int32_t ClearPasswords();

  // The dictionary cache: nested Begin/End pairs; the outermost pair makes
  // and frees it. GetCachedDictionary answers the table's dictionary (read
  // once, with an empty password), nil when it cannot be read or no cache
  // is open. The cache owns what it answers.
  void BeginDictionaryCache();
  void EndDictionaryCache();
  TvxDataDictionary* GetCachedDictionary(const std::string& tableName);
  // The user name of the server session that owns the database.
  std::string GetUserName() const;
  // The auto-increment value the last insert through a table proxy of this
  // database assigned (0 = none; answered as Null).
  void sdpSetLastAutoInc(uint32_t value) { lastAutoInc_ = value; }
  void GetLastAutoInc(TvxVariant& value) const;
  // The number and date formats of every SQL value conversion of this
  // database: the locale's, with "-", "yyyy-mm-dd", "." and "," forced.
  const TvxFormatSettings& GetFormatSettings() const { return formatSettings_; }

  // The option of the database (own or inherited); false when not set.
  bool sdpGetOption(const std::string& name, std::string& value);

 private:
  bool sdpFindReferencing(const std::string& table, const std::string* column, std::string& name);
  TvxServerTransContext* sdpTransContext() const;
  // `required`: the fields' Required flags count; `addIndex` (may be
  // empty) adds the table's index to the new dictionary; `resettable`: the
  // table may be emptied for another result (sdpKeepResult).
  TvxSqlTableProxy* sdpCreatePrivateTable(
      TvxSqlNode* owner, TvxSqlFieldDefList* fieldDefs, bool required,
      const std::function<void(TvxMainIndicesDescriptor*, TvxFieldsDescriptor*)>& addIndex,
      bool resettable = false);
  TvxSqlTableProxy* sdpCreatePrivateTableFrom(TvxSqlNode* owner, TvxDataDictionary& dictionary, bool resettable);
  std::unique_ptr<TvxDataDictionary> sdpPrivateDictionary(
      TvxSqlFieldDefList* fieldDefs, bool required,
      const std::function<void(TvxMainIndicesDescriptor*, TvxFieldsDescriptor*)>& addIndex);

  // A temporary table's proxy over `cursor`; the cursor is freed when the
  // proxy cannot be made.
  std::unique_ptr<TvxSqlTableProxy> sdpNewTemporaryProxy(TvxSqlNode* owner, TvxServerBaseCursor* cursor);
  // An idle kept result table of the definition, emptied, under a new
  // cursor; nil when there is none (a table that cannot be emptied is let
  // go).
  TvxSqlTableProxy* sdpTakeKeptResult(TvxSqlNode* owner, const std::string& definition);
  void sdpReleaseKeptResults();
  bool sdpInTransaction() const;

  TvxServerDatabase* database_;
  // Options asked again and again (the assignment rules of every run of a
  // prepared change), each kept with the option generation it was read
  // under (invariant 100 of the server objects); a few names at most.
  struct TKeptOptions;
  std::unique_ptr<TKeptOptions> keptOptions_;
  int32_t catalogueMode_;
  uint32_t localeId_;
  bool inTransaction_ = false;
  uint32_t lastAutoInc_ = 0;
  TvxFormatSettings formatSettings_;
  struct TNameLess {
    bool operator()(const std::string& a, const std::string& b) const;
  };
  std::unique_ptr<std::map<std::string, std::unique_ptr<TvxDataDictionary>, TNameLess>> dictionaryCache_;
  int32_t dictionaryCacheUse_ = 0;
  // The local temporary tables of the statement work in progress: name
  // (ignoring case) to the owned cursor of its private table.
  std::map<std::string, TvxServerBaseCursor*, TNameLess> tempTables_;
  // The kept result tables, oldest first: the held table, the definition
  // it was made from and the proxy of its last result, shelved (332; nil
  // while taken, or when none was shelved).
  struct TvxSqlKeptResult {
    TvxServerRootTable* Table;
    std::string Definition;
    std::unique_ptr<TvxSqlTableProxy> Proxy;
  };
  std::vector<TvxSqlKeptResult> keptResults_;
  // The kept work area (200, 201) and the statements ended since it was
  // handed back.
  std::unique_ptr<TvxSqlKeptArea> keptArea_;
  int32_t keptAreaIdle_ = 0;
  // Other databases opened by alias during the statement, each with the
  // alias it was opened under; their proxies own their databases.
  struct TvxSqlSecondaryDatabase {
    std::string Alias;
    std::unique_ptr<TvxSqlDatabaseProxy> Proxy;
  };
  std::vector<TvxSqlSecondaryDatabase> secondaries_;
  bool ownsDatabase_ = false;
  std::unique_ptr<TvxSqlPSMDictionary> catalogue_;
  bool resourcesFreed_ = false;
};

// The one database proxy of a server database, made on first use with the
// locale and catalogue mode given then (later calls get it unchanged). It is
// owned by an extender attached to the database: the proxy releases its
// resources when the database announces its destruction, and goes with the
// database.
TvxSqlDatabaseProxy* GetSqlDatabaseProxy(TvxServerDatabase* database, uint32_t localeId, int32_t catalogueMode);

// The field names of a stored table sorted without regard to case, each with
// its field number: one list per server table, attached to it as an engine
// extender, built on first use and then only read; shared by every table
// proxy over that table. Released when the table announces its destruction.
class TvxSqlFieldProxyListExtender;
using TvxSqlFieldNameIndex = std::vector<std::pair<std::string, int32_t>>;
struct TvxSqlFieldProxyList {
  // The index of the table under `table`'s cursor; nil when the cursor is no
  // table cursor or the table has released its index.
  static const TvxSqlFieldNameIndex* GetFieldIndex(const class TvxSqlTableProxy* table);
  // Whether `table`'s cursor is a table cursor over a server table, the
  // tables GetFieldIndex answers for; asks nothing of the index itself.
  static bool IsIndexedTable(const class TvxSqlTableProxy* table);
  // The field number of `name` in the index, -1 when absent.
  static int32_t Find(const TvxSqlFieldNameIndex& index, const std::string& name);
};

class TvxSqlNode;
// Turns a stored condition (a CHECK expression) into the statement
// "SELECT * FROM x WHERE <text>;" through the parser of the front end
// (installed with vxSqlSetConditionParser). The caller owns both results.
// Without a parser: 12289.
std::unique_ptr<TvxSqlNode> ParseConditionText(const std::string& text, std::unique_ptr<TvxObject>& tokens);
using TvxSqlConditionParser = std::unique_ptr<TvxSqlNode> (*)(const std::string& statementText,
                                                              std::unique_ptr<TvxObject>& tokens);
void vxSqlSetConditionParser(TvxSqlConditionParser parser);
// The parser installed now (nil without one).
TvxSqlConditionParser vxSqlGetConditionParser();
