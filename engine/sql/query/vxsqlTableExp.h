// Query evaluation nodes: SELECT with its select list and GROUP BY items,
// table references (FROM items) and the per-SELECT table list, joined table
// expressions, set operations (UNION, EXCEPT, INTERSECT) and VALUES lists.
//
// Invariants:
// Q1. A SELECT's InternalTables and TableNames describe the same entries:
//     every name in TableNames maps to the index of an entry of that name;
//     both are emptied together (ssForgetInternalTables).
// Q2. A table proxy is freed only by its owner mark: a SELECT, an internal
//     entry, a table reference, a join or a table expression frees a proxy
//     only when the proxy's owner is itself; other holders only forget it.
// Q3. A table proxy held by a table reference or an internal entry is
//     registered for the proxy's destruction notice, so a proxy freed
//     elsewhere is forgotten and never used again.
// Q4. Binding and evaluation hold the statement tree's use count (BeginUse /
//     EndUse) from start to end, also on failure; a FROM table's change
//     notification resets the statement only while that count is 0.
// Q516. An aggregate belongs to one SELECT, the innermost that supplies a
//     column of its argument (vxSqlAggregateHome): only that SELECT starts,
//     feeds and resets it. An aggregate of a sub-query in a SELECT's select
//     list or HAVING whose columns are all that SELECT's is that SELECT's,
//     and the sub-query reads its value without touching it.
// Q584. An index made on a temporary result for a key walk
//     ("tempdistinctindex", only on an unnamed result: a derived table's or
//     a view's rows, never a named temporary table) lives no longer than
//     the walk: one whose keys would not group as the values do is dropped
//     at once, before the rows are made distinct the other way, and the
//     one walked is dropped when the walk is done, so the result is left
//     with the indices it had.
// Q585. A DISTINCT walk read against its ascending, NULLs-first order
//     stands for the sort only when the ORDER BY names every walked key
//     field in key order, each descending with NULLs last: its rows are
//     distinct over those fields, so no two tie and the sort would leave
//     them in exactly that order.
#pragma once
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "vxsqlBase.h"
#include "vxsqlBaseFieldRef.h"
#include "vxsqlCondExp.h"
#include "vxsqlCondition.h"
#include "vxsqlOrderItems.h"

// Bytes that the in-memory grouping (rows of the grouping intermediate per
// group) and the DISTINCT pre-filter (records already written) may hold;
// past it they give way to the table paths, with the same results. Written
// at start-up or by tests only.
extern size_t vxSqlQueryMemoryLimit;

class TvxSqlTableProxy;
class TvxSqlFieldProxy;
class TvxSqlSimpleExpression;
class TvxSqlCondExp;
class TvxSqlContext;
class TvxSqlSELECT;
class TvxSqlTableExp;
class TvxSqlJoinTableExp;
class TvxSqlNonJoinTableExp;
class TvxSqlFieldDefList;
class TvxSqlRowBuilder;
class TvxSqlAggregate;
class TvxLocaleDescriptor;
class TvxIndexDescriptor;
class TvxDataDictionary;
class TvxBaseKeyEngine;
class TvxCompKeyEngine;

// Run with the context before a derived table is read again; empty when none.
using TvxSqlRefreshCallback = std::function<void(TvxSqlContext*)>;

// ---- select list ------------------------------------------------------------------------
// One select-list item: an expression with an optional AS name.
class TvxSqlSelection : public TvxSqlColumnDefiner {
  VX_SQL_NODE(TvxSqlSelection, TvxSqlColumnDefiner)
 public:
  explicit TvxSqlSelection(TvxSqlNode* parent);
  ~TvxSqlSelection() override;

  std::unique_ptr<TvxSqlColumn> Alias;               // may be nil
  std::unique_ptr<TvxSqlSimpleExpression> Expression;
  uint8_t FromUsing = 0;  // made by wildcard expansion for a USING column

  // Takes the expression / alias (made under this item).
  void SetExpression(std::unique_ptr<TvxSqlSimpleExpression> expression);
  void SetAlias(const std::string& name);
  std::string ssGetAliasName() const;

  void DefineColumn(TvxSqlColumnListOwner* owner) override;
  uint8_t GetResultType(TvxSqlContext* context) override;
  void Assign(const TvxSqlNode& source) override;
  bool IsEqual(const TvxSqlNode* other) const override;
  void LoadFromStream(TvxSqlPSMReader& reader) override;
  void SaveToStream(TvxSqlPSMWriter& writer) const override;
  void GetSQL(std::u16string& text) const override;
  void EnumNodes(const TvxSqlEnumNodesCallback& callback, void* userData, void* data, bool deep) override;
};

// The select list. Items are freed by the list's destructor once each.
class TvxSqlSelectionList : public TvxSqlNodeList {
  VX_SQL_NODE(TvxSqlSelectionList, TvxSqlNodeList)
 public:
  explicit TvxSqlSelectionList(TvxSqlNode* parent);
  ~TvxSqlSelectionList() override;

  TvxSqlSelection* GetItem(int32_t index) const { return static_cast<TvxSqlSelection*>(snlGetItem(index)); }
  // Takes the item. The list frees its items itself (each once), so an item
  // it cannot take is freed here unless it already stands in the list.
  TvxSqlNode* Add(TvxSqlNode* node);
  void Insert(int32_t index, TvxSqlNode* node);
  // Removes the item without freeing it.
  void Detach(int32_t index);
  bool ReferencesTable(const std::string& name);
  bool ReferencesColumn(const std::string& table, const std::string& column);
  bool DependsOnContext(TvxSqlContext* context);
  // Some item depends on the table (a column of an enclosing query's table).
  bool DependsOn(TvxSqlContext* context, TvxSqlTableProxy* table);
  bool Simplify();
  bool CollectTableColumns(const std::string& table, std::vector<std::string>& names);
  // Every item's trimmed, upper-cased text starts with NAME + ".".
  bool AllQualifiedWith(const std::string& name) const;
  // Unqualified column references of the items that are not qualified with
  // the name get it as qualifier.
  void QualifyWith(const std::string& name);
  void LoadFromStream(TvxSqlPSMReader& reader) override;
  void GetSQL(std::u16string& text) const override;
};

// ---- GROUP BY -------------------------------------------------------------------------------
class TvxSqlGroupColumn : public TvxSqlBaseColumn {
  VX_SQL_NODE(TvxSqlGroupColumn, TvxSqlBaseColumn)
 public:
  explicit TvxSqlGroupColumn(TvxSqlNode* parent) : TvxSqlBaseColumn(parent) {}
  std::unique_ptr<TvxSqlNode> CompareFlags;  // TvxSqlCompareFlags, may be nil
  int32_t LocaleNumber = 0;
  TvxSqlName Collation;

  // "table.column", or "column" without table.
  std::string GetQualifiedName() const;
  void Assign(const TvxSqlNode& source) override;
  bool IsEqual(const TvxSqlNode* other) const override;
  void LoadFromStream(TvxSqlPSMReader& reader) override;
  void SaveToStream(TvxSqlPSMWriter& writer) const override;
  void GetSQL(std::u16string& text) const override;
  void EnumNodes(const TvxSqlEnumNodesCallback& callback, void* userData, void* data, bool deep) override;
};

class TvxSqlGroupColumnList : public TvxSqlNodeList {
  VX_SQL_NODE(TvxSqlGroupColumnList, TvxSqlNodeList)
 public:
  explicit TvxSqlGroupColumnList(TvxSqlNode* parent) : TvxSqlNodeList(parent) {}
  TvxSqlGroupColumn* GetItem(int32_t index) const { return static_cast<TvxSqlGroupColumn*>(snlGetItem(index)); }
  void LoadFromStream(TvxSqlPSMReader& reader) override;
};

// True when `column` is "*" or the column name of some GROUP BY item (ignoring case).
bool vxSqlGroupListHasColumn(const TvxSqlGroupColumnList* list, const std::string& column);
// The SELECT that starts, feeds and reads `aggregate` (Q516): where it
// stands, or the enclosing SELECT whose columns alone its argument reads
// when it sits in a sub-query of that SELECT's select list or HAVING.
TvxSqlSELECT* vxSqlAggregateHome(TvxSqlAggregate* aggregate);
// True unless every aggregate of a grouped SELECT is COUNT(*) or COUNT of
// its first GROUP BY column (the column's name compared exactly): then the
// groups are counted from index keys alone and no row need be read.
bool vxSqlAggregatesNeedRows(const std::vector<TvxSqlAggregate*>& aggregates, TvxSqlSELECT* select,
                             TvxSqlContext* context);

// ---- table references -------------------------------------------------------------------
// One argument of a table-valued function call or a procedure call.
class TvxSqlExecParm : public TvxObject {
  VX_CLASS_INFO(TvxSqlExecParm, TvxObject)
 public:
  explicit TvxSqlExecParm(std::unique_ptr<TvxSqlSimpleExpression> expression);
  ~TvxSqlExecParm() override;
  TvxSqlSimpleExpression* GetExpression() const { return expression_.get(); }
  bool ReferencesTable(const std::string& name);
  bool ReferencesColumn(const std::string& table, const std::string& column);
  std::u16string GetSqlText() const;
  void Unbind();

 private:
  std::unique_ptr<TvxSqlSimpleExpression> expression_;
};

// One FROM item: a stored table or view, a derived table (table
// expression) or a table-valued function call.
class TvxSqlTableRef : public TvxSqlNode {
  VX_SQL_NODE(TvxSqlTableRef, TvxSqlNode)
 public:
  explicit TvxSqlTableRef(TvxSqlNode* parent);
  ~TvxSqlTableRef() override;

  std::string GetTableName() const { return tableName_.Get(); }
  void SetTableName(const std::string& name) { tableName_.Set(name); }
  void SetTableNameToken(PToken token) { tableName_.Token = token; }
  std::string GetAlias() const { return alias_.Get(); }
  void SetAlias(const std::string& name) { alias_.Set(name); }
  void SetAliasToken(PToken token) { alias_.Token = token; }
  std::string GetDatabaseName() const { return databaseName_.Get(); }
  void SetDatabaseName(const std::string& name) { databaseName_.Set(name); }
  void SetDatabaseNameToken(PToken token) { databaseName_.Token = token; }
  std::string GetFunctionName() const { return functionName_.Get(); }
  void SetFunctionName(const std::string& name) { functionName_.Set(name); }
  // The correlation name, else the table name, else "UNNAMED".
  std::string GetDisplayName() const;

  // The derived table (owned); setting it re-parents nothing: make it under this reference.
  TvxSqlTableExp* GetTableExp() const { return tableExp_.get(); }
  void SetTableExp(std::unique_ptr<TvxSqlTableExp> exp);
  // New column names (TvxSqlInsertItem nodes), may be nil.
  TvxSqlNodeList* GetColumnNames() const { return columnNames_.get(); }
  void SetColumnNames(std::unique_ptr<TvxSqlNodeList> names);

  void AddArgument(std::unique_ptr<TvxSqlSimpleExpression> expression);
  TvxSqlExecParm* GetArgument(int32_t index) const { return arguments_[static_cast<size_t>(index)].get(); }
  int32_t GetArgumentCount() const { return static_cast<int32_t>(arguments_.size()); }
  TvxSqlRootNode* GetFunction();
  // True for a call of a table-valued function.
  bool IsFunctionCall() const { return !tableExp_ && GetTableName().empty() && !GetFunctionName().empty(); }

  // Opens what the reference names; nil when nothing could be opened.
  TvxSqlTableProxy* OpenTable(TvxSqlContext* context, TvxSqlNode* requester, int32_t openMode);
  TvxSqlTableProxy* GetTable(TvxSqlContext* context) { return OpenTable(context, this, 0); }
  TvxSqlTableProxy* GetHeldProxy() const { return proxy_; }
  bool IsView() const { return isView_; }
  void RegisterInSelect(TvxSqlContext* context, TvxSqlSELECT* select);
  TvxSqlFieldProxy* ResolveQualifiedColumn(TvxSqlContext* context, const std::string& qualifier,
                                           const std::string& column);
  TvxSqlTableProxy* FindTableProxy(TvxSqlContext* context, TvxSqlNode* requester, const std::string& name);
  TvxSqlFieldProxy* MapInnerField(TvxSqlContext* context, TvxSqlFieldProxy* field);
  bool TableHasColumn(const std::string& name);
  bool HasAmbiguousJoinColumn(const std::string& name);
  bool ReferencesTable(const std::string& name);
  bool ReferencesColumn(const std::string& table, const std::string& column);
  bool UsesTemporaryTable();
  bool OwnsProxy(TvxSqlTableProxy* proxy);
  bool Simplify();
  void Unbind();
  bool GetFullOuterJoin(TvxSqlJoinTableExp*& join);
  bool GetSideOuterJoin(TvxSqlJoinTableExp*& join);
  void ReopenView(TvxSqlContext* context);
  // The join of the table expression when it is a lone join, else nil.
  TvxSqlJoinTableExp* GetJoin() const;

  void Assign(const TvxSqlNode& source) override;
  bool IsEqual(const TvxSqlNode* other) const override;
  void LoadFromStream(TvxSqlPSMReader& reader) override;
  void SaveToStream(TvxSqlPSMWriter& writer) const override;
  void GetSQL(std::u16string& text) const override;
  void EnumNodes(const TvxSqlEnumNodesCallback& callback, void* userData, void* data, bool deep) override;

  // Holds (and registers for the destruction notice of) a proxy (Q3).
  void strHoldProxy(TvxSqlTableProxy* proxy);
  // Forgets the held proxy, freeing it when this reference owns it (Q2).
  void strReleaseProxy();

 private:
  static void strProxyGone(void* data, TvxSqlTableProxy* table);
  void strClear();
  // The table function's result, run once per binding (owned).
  TvxSqlTableProxy* strRunFunction(TvxSqlContext* context, bool inView);
  void strReleaseFunction();
  // The names of the column-name list, in order.
  std::vector<std::string> strColumnNameList() const;
  // A derived table's result copied with the column-name list's names, held
  // and owned by this reference.
  TvxSqlTableProxy* strRenamedResult(TvxSqlTableProxy* result);
  // Replaces the rows of the held renamed copy by those of `fresh`.
  void strRefillRenamed(TvxSqlTableProxy* fresh);
  bool strInView() const;
  static void strResultGone(void* data, TvxSqlTableProxy* table);

  TvxSqlName functionName_;
  std::vector<std::unique_ptr<TvxSqlExecParm>> arguments_;
  TvxSqlRootNode* function_ = nullptr;
  TvxSqlTableProxy* functionResult_ = nullptr;
  TvxSqlName alias_;
  TvxSqlName tableName_;
  std::unique_ptr<TvxSqlTableExp> tableExp_;
  std::unique_ptr<TvxSqlNodeList> columnNames_;
  TvxSqlName databaseName_;
  TvxSqlTableProxy* proxy_ = nullptr;
  bool isView_ = false;
  bool renamed_ = false;  // the held proxy is the copy with the new column names
};

class TvxSqlTableRefList : public TvxSqlNodeList {
  VX_SQL_NODE(TvxSqlTableRefList, TvxSqlNodeList)
 public:
  explicit TvxSqlTableRefList(TvxSqlNode* parent) : TvxSqlNodeList(parent) {}
  TvxSqlTableRef* GetItem(int32_t index) const { return static_cast<TvxSqlTableRef*>(snlGetItem(index)); }
  // Removes the item without freeing it.
  std::unique_ptr<TvxSqlTableRef> Detach(int32_t index);
  TvxSqlFieldProxy* ResolveQualifiedColumn(TvxSqlContext* context, const std::string& qualifier,
                                           const std::string& column);
  TvxSqlTableProxy* FindTableProxy(TvxSqlContext* context, TvxSqlNode* requester, const std::string& name);
  bool HasAlias(const std::string& name) const;
  TvxSqlTableProxy* CollectColumnsOf(TvxSqlContext* context, const std::string& name,
                                     std::vector<TvxSqlFieldProxy*>& list);
  bool Simplify();
  void UnbindAll();
  bool ReferencesTable(const std::string& name);
  bool ReferencesColumn(const std::string& table, const std::string& column);
  bool UsesTemporaryTable();
  bool OwnsProxy(TvxSqlTableProxy* proxy);
  void LoadFromStream(TvxSqlPSMReader& reader) override;
  void GetSQL(std::u16string& text) const override;
};

// One table of a SELECT's scope.
class TvxInternalTableRef : public TvxObject {
  VX_CLASS_INFO(TvxInternalTableRef, TvxObject)
 public:
  VX_SQL_NODE_MEMORY
  TvxInternalTableRef(const std::string& name, TvxSqlTableExp* tableExp, TvxSqlRefreshCallback refresh,
                      bool ownsProxy, bool derived, TvxSqlTableProxy* proxy, TvxSqlTableRef* tableRef);
  ~TvxInternalTableRef() override;
  TvxInternalTableRef(const TvxInternalTableRef&) = delete;
  TvxInternalTableRef& operator=(const TvxInternalTableRef&) = delete;

  // Holds the proxy (nil forgets); the earlier one is released (freed when owned).
  void SetProxy(TvxSqlTableProxy* proxy);
  // Forgets the proxy without freeing it.
  void ForgetProxy();
  // The entry becomes the proxy's owner and frees it when it lets it go.
  void TakeOwnership();
  void Refresh(TvxSqlContext* context);
  TvxSqlTableProxy* GetProxy() const { return proxy_; }

  TvxSqlRefreshCallback RefreshCallback;
  std::string Name;
  TvxSqlTableRef* TableRef;
  TvxSqlTableExp* TableExp;
  bool Derived;
  bool IsJoin = false;

 private:
  static void itrProxyGone(void* data, TvxSqlTableProxy* table);
  TvxSqlTableProxy* proxy_ = nullptr;
  bool ownedMark_ = false;  // the entry owns proxy_
};

class TvxInternalTableRefList : public TvxObject {
  VX_CLASS_INFO(TvxInternalTableRefList, TvxObject)
 public:
  VX_SQL_NODE_MEMORY
  TvxInternalTableRefList() = default;
  ~TvxInternalTableRefList() override { Clear(); }
  int32_t Add(std::unique_ptr<TvxInternalTableRef> entry);
  int32_t Count() const { return static_cast<int32_t>(items_.size()); }
  // "Index out of range" outside the list.
  TvxInternalTableRef* GetItem(int32_t index) const;
  int32_t IndexOfName(const std::string& name) const;
  void Clear();
  // The entry supplying the name: true when one does (the wildcard expansion
  // only asks whether there is one).
  bool FindTableRef(const std::string& name, TvxSqlContext* context);

 private:
  TvxSqlNodeVector<std::unique_ptr<TvxInternalTableRef>> items_;
  // IndexOfName's answers by the name as asked, kept while the entries'
  // names are those of `askedOf_` (each qualified column asks for its
  // table; a join of many tables asks for the same few names many times).
  mutable std::vector<std::string> askedOf_;
  mutable std::vector<std::pair<std::string, int32_t>> answers_;
};

// What TvxSqlSELECT::FindIterationIndex chose: the table, its index, a key
// engine of the index's key (the layout of the keys the walk hands over),
// the number of leading key fields that make a group, and the direction.
struct TvxSqlKeyIteration {
  TvxSqlKeyIteration();
  ~TvxSqlKeyIteration();
  TvxSqlKeyIteration(const TvxSqlKeyIteration&) = delete;
  TvxSqlKeyIteration& operator=(const TvxSqlKeyIteration&) = delete;
  TvxSqlTableProxy* Table = nullptr;
  std::string Index;
  std::unique_ptr<TvxBaseKeyEngine> Engine;
  TvxCompKeyEngine* Keys = nullptr;  // Engine as a compound key engine
  int32_t KeyFields = 0;
  bool Backward = false;
  // Set by the walk: the keys it read (groups that need no count skip the
  // rest of a long run of equal keys).
  int64_t KeysRead = 0;
  // The index was made for the walk over a temporary result: dropped with
  // the iteration (Q584).
  bool MadeIndex = false;
};

// ---- SELECT ---------------------------------------------------------------------------------
class TvxSqlSELECT : public TvxSqlColumnListOwner {
  VX_SQL_LOCK_NODE(TvxSqlSELECT, TvxSqlColumnListOwner)
 public:
  TvxSqlSELECT(TvxSqlNode* parent, IvxSqlLockContainer* container);
  ~TvxSqlSELECT() override;

  bool SelectsWholeTable = false;
  bool Distinct = false;
  bool RewriteDistinct = false;
  std::unique_ptr<TvxSqlSelectionList> SelectionList;
  std::unique_ptr<TvxSqlTableRefList> TableRefList;
  std::unique_ptr<TvxSqlGroupColumnList> GroupColumnList;
  std::unique_ptr<TvxSqlCondExp> Where;
  std::unique_ptr<TvxSqlCondExp> Having;
  std::unique_ptr<TvxSqlOrderList> OrderList;
  int32_t TopCount = -1;
  int32_t TopStart = -1;
  bool TopPercent = false;
  uint8_t ParsingWhere = 0;
  TvxSqlTableProxy* ResultTable = nullptr;
  std::unique_ptr<TvxInternalTableRefList> InternalTables;
  bool HasAggregates = false;
  bool Correlated = false;
  bool Bound = false;
  bool ResultFilled = false;
  uint8_t LiveRequested = 0;
  struct {
    bool Known = false;
    uint8_t Type = 0;
    int32_t Decimals = 0;
    int32_t Size = 0;
  } ResultTypeCache;
  TvxSqlName IntoName;
  TvxSqlName IntoDatabase;
  bool Resolving = false;
  bool ValueSetMode = false;
  uint8_t CheckingAggregates = 0;
  TvxSqlContext* AggregateContext = nullptr;
  bool SimplifyPending = true;
  TvxSqlRowBuilder* RowBuilder = nullptr;  // owned, made on first evaluation
  // Nodes a rewrite replaced while the simplification that reached them was
  // still running (the EXISTS factor of the EXISTS-to-IN rewrite): kept
  // until this SELECT's next Simplify, never touched again.
  std::vector<std::unique_ptr<TvxSqlNode>> RetiredNodes;

  // Clauses made under this SELECT by the parser or by code.
  TvxSqlSelectionList* ssEnsureSelectionList();
  TvxSqlGroupColumnList* ssEnsureGroupList();
  TvxSqlOrderList* ssEnsureOrderList();
  TvxSqlCondExp* ssEnsureWhere();
  TvxSqlCondExp* ssEnsureHaving();

  int32_t GetStreamVersion() const override { return 2; }
  void Assign(const TvxSqlNode& source) override;
  TvxSqlFieldProxy* ResolveField(TvxSqlContext* context, bool inAggregate, const std::string& tableName,
                                 const std::string& columnName, TvxSqlPosition position,
                                 TvxSqlNode* requestingNode, uint8_t outer, bool& resolvedOuter,
                                 bool raiseIfUnknown) override;
  std::unique_ptr<TvxSqlNode> Clone(TvxSqlNode* newParent) const override;
  bool IsEqual(const TvxSqlNode* other) const override;
  int32_t GetResultDecimals(TvxSqlContext* context) override;
  int32_t GetResultSize(TvxSqlContext* context) override;
  uint8_t GetResultType(TvxSqlContext* context) override;
  void LoadFromStream(TvxSqlPSMReader& reader) override;
  void SaveToStream(TvxSqlPSMWriter& writer) const override;
  void GetSQL(std::u16string& text) const override;
  void EnumNodes(const TvxSqlEnumNodesCallback& callback, void* userData, void* data, bool deep) override;

  void ReleaseResult() override;
  void Bind(int32_t flag, TvxSqlContext* context) override;
  bool IsFilterStatement() override;
  void PrepareFilter(TvxSqlContext* context) override;
  uint8_t EvaluateFilter(TvxSqlContext* context) override;
  void GetFilterValue(TvxSqlContext* context, TvxVariant& value) override;
  int32_t Execute(TvxSqlContext* context, uint8_t& live, TvxAbstractCursor*& cursor, int32_t& rowsRead,
                  int32_t& rowsAffected) override;
  bool ReferencesTable(const std::string& tableName) override;
  bool ReferencesColumn(const std::string& tableName, const std::string& columnName) override;
  bool srnDependsOnContext(TvxSqlContext* context) override;
  bool Simplify() override;
  void Reset() override;

  // ---- binding and scope --------------------------------------------------
  bool DependsOn(TvxSqlContext* context, TvxSqlTableProxy* table);
  // An ancestor is a SELECT, UPDATE, DELETE, INSERT or CREATE TRIGGER.
  bool ssIsNested() const;
  // An ancestor is CREATE PROCEDURE, CREATE FUNCTION, CREATE TRIGGER, WHILE or REPEAT.
  bool ssInRoutineOrLoop() const;
  // ssIsNested() || ssInRoutineOrLoop(), in one walk.
  bool ssNestedOrInRoutine() const;
  bool ssInViewDefinition() const;
  // The select list is COUNT(*) alone (not negated) and nothing else reads
  // rows: no WHERE, HAVING, GROUP BY or ORDER BY. Over one table such a
  // SELECT needs the table's number of rows only.
  bool ssCountsRowsOnly() const;
  // False only for the query of a statement-level query expression that a
  // later query expression of the same script follows.
  bool ssNoLaterQueryInScript() const;
  // A bound SELECT over tables of its database alone (no sub-query, view,
  // derived table, function, temporary or system table, live result) lets
  // its tables' cursors go and keeps its binding and plan (P5 of the table
  // proxy): true when it did, false (nothing changed) otherwise.
  bool ssDetachTables();
  // Takes new cursors on the detached tables; false when a table is gone or
  // its definition changed since (the caller resets the SELECT, which binds
  // anew on its next evaluation).
  bool ssReattachTables();
  bool ssTablesDetached() const;
  // The column names the detached binding resolved where a stored function
  // of the name would have been taken instead.
  TvxSqlKeptNames detachedNames_;
  // Whether the bound tree may let its tables go (-1 not asked since the
  // binding): what does not change between runs is looked at once.
  int8_t detachable_ = -1;
  // Execute fills the result for its caller alone: a small one may stay in
  // memory, in its cursor (HoldResultRows of the table proxy).
  bool resultForCaller_ = false;
  void ExpandWildcards(TvxSqlContext* context);
  void ExpandTableColumns(TvxSqlTableProxy* proxy, TvxSqlFieldRef* fieldRef, int32_t position);
  // Table name -> index of its entry in InternalTables (Q1); -1 when absent.
  int32_t ssTableNameIndex(const std::string& name) const;
  // Adds a name to TableNames (duplicates raise through StatementError with
  // "Ambiguous table reference:" and the position text).
  void ssAddTableName(const std::string& name, int32_t index, TvxSqlPosition position);
  bool ssHasTable(const std::string& name);

  // ---- evaluation and sub-query services -------------------------------
  TvxSqlTableProxy* OpenResult(TvxSqlContext* context, bool fill, bool twoRowsEnough, TvxSqlTableProxy* reuse,
                               int32_t& rowsRead);
  void EnsureResult(TvxSqlContext* context, bool fill, bool twoRowsEnough);
  bool MustReevaluate(TvxSqlContext* context);
  TvxSqlRefreshCallback GetRefreshCallback();
  TvxSqlTableProxy* GetResultTable(TvxSqlContext* context, bool fill);
  uint32_t GetFirstColumnLocaleID(TvxSqlContext* context);
  TvxLocaleDescriptor* GetFirstColumnLocale(TvxSqlContext* context);
  void GetScalarValue(TvxSqlContext* context, TvxVariant& value);
  bool OpenFirst(TvxSqlContext* context);
  void CompareAll(TvxSqlContext* context, uint8_t relation, TvxVariant& result, const TvxVariant& value);
  void CompareAny(TvxSqlContext* context, uint8_t relation, TvxVariant& result, const TvxVariant& value);
  bool ContainsValue(TvxSqlContext* context, const TvxVariant& value, bool trim);
  bool MatchLookup(TvxSqlContext* context, const TvxVariant& value, bool unique);
  void CheckSingleColumn(TvxSqlContext* context, bool allowMany);
  TvxSqlFieldProxy* GetResultField(TvxSqlContext* context, TvxSqlNode* expression);
  bool IsCorrelated(TvxSqlContext* context);
  bool UsesTemporaryTable();
  bool OwnsProxy(TvxSqlTableProxy* proxy);
  void GetSelectAlias(std::string& name, TvxSqlTableProxy* table, const std::string& column);
  bool CollectTableColumns(TvxSqlContext* context, std::vector<std::string>& list);
  void ssTableChanged();

 private:
  void ssForgetInternalTables();
  // What one binding's walks found: the terms of its conditions that hold
  // derived factors, and the aggregates of its select list.
  struct TDerivedTerms {
    std::vector<TvxSqlCondTerm*> Terms;
    bool ConditionsWalked = false;  // WHERE and HAVING were walked
    std::vector<TvxSqlAggregate*> Aggregates;
    bool AggregatesKnown = false;   // Aggregates are the select list's
  };
  // Adds the node to `terms` when it is a term of this SELECT's own
  // conditions that holds derived factors.
  void ssNoteDerivedTerm(TvxSqlNode* node, std::vector<TvxSqlCondTerm*>& terms);
  // Removes the derived factors of its conditions that do not hold under
  // the operands' types (C546), once the tables are open.
  void ssDropUnsoundDerived(TvxSqlContext* context, TDerivedTerms& derived);
  void ssReleaseRowBuilder();
  // Gives every aggregate of the select list (not inside sub-queries) this SELECT.
  void ssMarkAggregates();
  // The structural rewrites of Simplify (one per call).
  bool ssSimplifyRewrites();
  // The EXISTS-to-IN rewrite and the derived table of a correlated
  // single-table sub-query; true when the tree changed.
  bool ssRewriteExistsToIn();
  bool ssRewriteCorrelatedTable();

  // Evaluation paths (each answers a result proxy owned by this SELECT).
  TvxSqlRowBuilder* ssEnsureRowBuilder(TvxSqlContext* context);
  bool ssWhereAdmitsRows(TvxSqlContext* context);
  void ssCollectAggregates(TvxSqlContext* context, std::vector<TvxSqlAggregate*>& list);
  void ssCheckAggregateColumns(TvxSqlContext* context);
  TvxSqlTableProxy* ssBuildAggregated(TvxSqlContext* context, bool fill, TvxSqlTableProxy* reuse, int32_t& rowsRead);
  // The aggregate-only result through an intermediate of the aggregates'
  // arguments, for a select list not made of aggregates alone.
  TvxSqlTableProxy* ssAggregateThroughIntermediate(TvxSqlContext* context, bool fill, int32_t& rowsRead,
                                                   const std::vector<TvxSqlAggregate*>& aggregates);
  // "The column reference ... must either appear in the grouping list or
  // in an aggregate expression" for a column of this SELECT that HAVING
  // reads outside an aggregate (an aggregate-only query has no groups).
  void ssCheckHavingColumns(TvxSqlContext* context);
  // Writes the result columns' values as a new row; with `overwrite`, over
  // the result's first row instead (a kept one-row result filled again).
  void ssWriteResultRow(TvxSqlContext* context, TvxSqlTableProxy* result, bool overwrite = false);
  TvxSqlTableProxy* ssBuildGrouped(TvxSqlContext* context, bool fill, int32_t& rowsRead, TvxSqlTableProxy* reuse);
  // The field of `table` a GROUP BY name stands for, through the result
  // column it names (by name, by its column's text, or by the part after
  // a qualifier); -1 when no result column or no field of that name.
  int32_t ssFindGroupField(TvxSqlTableProxy* table, const std::string& name);
  // The grouping order as the index "GroupByIndex" over the fields of
  // `table` (added to `dictionary`; without one a new descriptor the caller
  // owns): item k on the field ssFindGroupField finds, else on field k,
  // ascending with NULLs first; a text by its characters (no locale,
  // case kept: texts equal in the key are the texts the groups take as
  // equal), duplicates allowed. The fields taken are the first
  // `groupFields` ones, each once.
  TvxIndexDescriptor* MakeGroupByIndex(TvxSqlTableProxy* table, TvxDataDictionary* dictionary, int32_t groupFields);
  // The grouping intermediate of one table, made from `defs` with the
  // index "TempGroupByIndex" over its first `groupFields` fields, keyed as
  // MakeGroupByIndex keys them: its records stand in group order as they
  // go in.
  TvxSqlTableProxy* ssCreateGroupTable(TvxSqlFieldDefList& defs, int32_t groupFields);
  // Orders a filled grouping table by its grouping columns (ApplyOrder
  // with MakeGroupByIndex). 12289 raises "Not all columns specified in
  // GROUP BY clause are sortable", another failure the engine's SQL
  // exception with its code.
  void ssOrderGroups(TvxSqlContext* context, TvxSqlTableProxy* inter, int32_t groupFields);
  // One pass over the grouping intermediate's rows in group order, writing
  // a result row per group (vxsqlTableExpPaths.cpp).
  class TGroupScan;
  // `feed`, when given, presents the intermediate's rows group by group in
  // the intermediate's record buffer (calling the row step for each)
  // instead of the scan of the intermediate.
  void ssScanGroups(TvxSqlContext* context, TvxSqlTableProxy* inter, TvxSqlTableProxy* result,
                    const std::vector<TvxSqlFieldProxy*>& sources, const std::vector<TvxSqlAggregate*>& aggregates,
                    int32_t g, const std::function<void(const std::function<void(bool)>& row)>& feed = nullptr);
  TvxSqlTableProxy* ssBuildPlain(TvxSqlContext* context, bool fill, bool twoRowsEnough, TvxSqlTableProxy* reuse,
                                 int32_t& rowsRead);
  // DISTINCT and GROUP BY over index keys (vxsqlTableExpKeys.cpp). With
  // one table, no WHERE and no HAVING: the first index whose leading key
  // fields are the grouping columns (else the selected columns), each
  // keyed by its value alone (numbers, dates and times, text without
  // locale or compare flags), unfiltered and with its NULLs, walked
  // forwards when ascending with NULLs first or backwards when descending
  // with NULLs last (the order of the sorted paths); every result column
  // a grouping column or a COUNT. False when there is none.
  bool FindIterationIndex(TvxSqlContext* context, TvxSqlKeyIteration& iteration);
  // Writes one result row per distinct leading key (at most `limit`, -1
  // for all) into `result`, its columns read from the key and each COUNT
  // from the number of keys; answers the rows written. The table's active
  // index is restored afterwards.
  int64_t ssWalkKeys(TvxSqlContext* context, TvxSqlKeyIteration& iteration, TvxSqlTableProxy* result,
                     const std::vector<TvxSqlAggregate*>& aggregates, int64_t limit);
  // TOP over a built result: the result itself or a new cut copy.
  TvxSqlTableProxy* ssApplyTop(TvxSqlTableProxy* result);
  // A live result (a clone of the base table's cursor) when the request can
  // be satisfied, else nil (with the refusal's log line).
  TvxSqlTableProxy* ssTryLiveResult(TvxSqlContext* context);
  // An IN predicate with a sub-query in some OR-term of the WHERE.
  bool ssWhereHasInSubQuery();
  // A select-list item whose expression starts with a sub-query factor.
  bool ssSelectsSubQuery();
  // The index range of a live result from the factors of one OR-term, on
  // the key fields `segments` from field `depth` on: -1 when there is
  // none, else the number of the last key field given a bound (with a
  // prefix match, `partialLength` > 0 and the field holding the prefix;
  // the fields before it hold equalities). Bounds are written into
  // `lower` and `upper` (grown as needed, Empty where unbounded), the
  // factors used appended to `used`; `log` (may be nil) receives the
  // verbose lines.
  int32_t ssBuildLiveRange(TvxSqlContext* context, TvxSqlTableProxy* table, int32_t depth, int32_t& partialLength,
                           TvxSqlBlock* log, std::vector<TvxVariant>& upper, std::vector<TvxVariant>& lower,
                           std::vector<TvxSqlCondFactor*>& used, TvxSqlCondTerm* term,
                           const std::vector<struct TvxSqlIndexSegmentInfo>& segments, int32_t segmentCount);
  // The other bound of a range opened on key field `depth`: a factor of
  // `term` with `relation` on that field gives bounds[depth]; false when
  // there is none.
  bool ssFindRangeClosure(TvxSqlContext* context, TvxSqlTableProxy* table, int32_t depth, TvxSqlBlock* log,
                          std::vector<TvxVariant>& bounds, std::vector<TvxSqlCondFactor*>& used, uint8_t relation,
                          TvxSqlCondTerm* term, const std::vector<struct TvxSqlIndexSegmentInfo>& segments);
  // Writes 1, 2, 3, ... into field 0 when the first result column is SYSTEM_ROW#.
  void ssNumberSystemRows(TvxSqlTableProxy* result);
  // ORDER BY: the names of ordered columns that no result column supplies
  // (sorted), the result field an item orders by, and the ordered copy.
  std::vector<std::string> ssOrderColumnsNotSelected();
  int32_t ssFindOrderField(TvxSqlTableProxy* result, TvxSqlOrderItem* item);
  // Raises "Ambiguous unqualified column reference" when an unqualified
  // ORDER BY name may mean columns of different tables of the select list.
  void ssCheckOrderNameUnique(const std::string& name);
  TvxSqlTableProxy* ssSortResult(TvxSqlContext* context, TvxSqlTableProxy* result);
  // The ORDER BY order as the index "OrderByIndex" over the result's
  // fields: added to `dictionary` when one is given, else a free-standing
  // descriptor the caller owns (the row builder's requested order).
  TvxIndexDescriptor* MakeOrderByIndex(TvxSqlContext* context, TvxSqlTableProxy* result,
                                       TvxDataDictionary* dictionary);
  // The order of one column as the free-standing index descriptor
  // "singlecolumnindex" (owned by the caller): one key field numbered
  // `resultField`, descending when asked, its Nulls first or last.
  static TvxIndexDescriptor* MakeSingleColumnIndex(int32_t resultField, bool descending, bool nullsLast);
  // Orders the result in place through ApplyOrder with MakeOrderByIndex
  // (an index on the temporary result, else its records rewritten);
  // failures raise the engine's SQL exception with the code.
  void ssOrderResult(TvxSqlContext* context, TvxSqlTableProxy* result);
  // The ORDER BY items with the result field each one sorts on.
  std::vector<std::pair<TvxSqlOrderItem*, int32_t>> ssOrderKeys(TvxSqlTableProxy* result);
  void ssTakeResult(TvxSqlTableProxy* proxy);
  void ssFreeResult();
  TvxSqlFieldProxy* ssResolveQualified(TvxSqlContext* context, bool inAggregate, const std::string& tableName,
                                       const std::string& columnName, TvxSqlPosition position,
                                       TvxSqlNode* requestingNode, uint8_t outer, bool& resolvedOuter,
                                       bool raiseIfUnknown);
  TvxSqlFieldProxy* ssResolveUnqualified(TvxSqlContext* context, bool inAggregate, const std::string& columnName,
                                         TvxSqlPosition position, TvxSqlNode* requestingNode,
                                         bool& resolvedOuter, bool raiseIfUnknown);
  TvxSqlFieldProxy* ssAskParent(TvxSqlContext* context, bool inAggregate, const std::string& tableName,
                                const std::string& columnName, TvxSqlPosition position,
                                TvxSqlNode* requestingNode, bool& resolvedOuter, bool raiseIfUnknown);

  struct TNameEntry {
    std::string Name;
    int32_t Index;
  };
  std::vector<TNameEntry> tableNames_;  // sorted by upper-cased name
  int8_t contextDependence_ = -1;       // -1 not known
};

// ---- joins ----------------------------------------------------------------------------------
class TvxSqlUsingItem : public TvxSqlNode {
  VX_SQL_NODE(TvxSqlUsingItem, TvxSqlNode)
 public:
  explicit TvxSqlUsingItem(TvxSqlNode* parent) : TvxSqlNode(parent) {}
  TvxSqlName Name;
  void Assign(const TvxSqlNode& source) override;
  bool IsEqual(const TvxSqlNode* other) const override;
  void LoadFromStream(TvxSqlPSMReader& reader) override;
  void SaveToStream(TvxSqlPSMWriter& writer) const override;
  void GetSQL(std::u16string& text) const override;
  void EnumNodes(const TvxSqlEnumNodesCallback& callback, void* userData, void* data, bool deep) override;
};

class TvxSqlUsingList : public TvxSqlNodeList {
  VX_SQL_NODE(TvxSqlUsingList, TvxSqlNodeList)
 public:
  explicit TvxSqlUsingList(TvxSqlNode* parent) : TvxSqlNodeList(parent) {}
  TvxSqlUsingItem* GetItem(int32_t index) const { return static_cast<TvxSqlUsingItem*>(snlGetItem(index)); }
  bool Contains(const std::string& name) const;
  void AddName(const std::string& name);
  void GetSQL(std::u16string& text) const override;
};

class TvxSqlJoinTableExp : public TvxSqlLockNode {
  VX_SQL_LOCK_NODE(TvxSqlJoinTableExp, TvxSqlLockNode)
 public:
  // Holds a use of a join for a scope (BeginUse, EndUse when it ends, also
  // by an exception).
  class TUse {
   public:
    explicit TUse(TvxSqlJoinTableExp* join) : join_(join) { join_->BeginUse(); }
    ~TUse() { join_->EndUse(); }
    TUse(const TUse&) = delete;
    TUse& operator=(const TUse&) = delete;

   private:
    TvxSqlJoinTableExp* join_;
  };

  TvxSqlJoinTableExp(TvxSqlNode* parent, IvxSqlLockContainer* container);
  ~TvxSqlJoinTableExp() override;

  std::unique_ptr<TvxSqlTableRef> Left;
  std::unique_ptr<TvxSqlTableRef> Right;
  std::unique_ptr<TvxSqlCondExp> OnCondition;
  uint8_t Kind = 1;  // 0 CROSS, 1 INNER, 2 LEFT OUTER, 3 RIGHT OUTER, 4 FULL OUTER
  bool Natural = false;
  std::unique_ptr<TvxSqlUsingList> UsingList;

  TvxSqlTableRef* sjEnsureLeft();
  TvxSqlTableRef* sjEnsureRight();

  void Assign(const TvxSqlNode& source) override;
  TvxSqlFieldProxy* ResolveField(TvxSqlContext* context, bool inAggregate, const std::string& tableName,
                                 const std::string& columnName, TvxSqlPosition position,
                                 TvxSqlNode* requestingNode, uint8_t outer, bool& resolvedOuter,
                                 bool raiseIfUnknown) override;
  bool IsEqual(const TvxSqlNode* other) const override;
  void LoadFromStream(TvxSqlPSMReader& reader) override;
  void SaveToStream(TvxSqlPSMWriter& writer) const override;
  void GetSQL(std::u16string& text) const override;
  void EnumNodes(const TvxSqlEnumNodesCallback& callback, void* userData, void* data, bool deep) override;

  void Bind(TvxSqlContext* context);
  TvxSqlFieldProxy* ResolveQualifiedColumn(TvxSqlContext* context, const std::string& qualifier,
                                           const std::string& column);
  TvxSqlTableProxy* FindTableProxy(TvxSqlContext* context, TvxSqlNode* requester, const std::string& name);
  void Evaluate(bool fill, TvxSqlContext* context);
  TvxSqlTableProxy* GetResultTable(TvxSqlContext* context);
  TvxAbstractCursor* ExecuteToCursor(TvxSqlContext* context);
  TvxSqlTableProxy* CollectColumnsOf(const std::string& name, std::vector<TvxSqlFieldProxy*>& list,
                                     TvxSqlContext* context);
  TvxSqlFieldProxy* MapInnerField(TvxSqlFieldProxy* field, TvxSqlContext* context);
  bool DependsOn(TvxSqlContext* context, TvxSqlTableProxy* table);
  bool Simplify();
  void Reset();
  bool ReferencesTable(const std::string& name);
  bool ReferencesColumn(const std::string& table, const std::string& column);
  bool DependsOnContext(TvxSqlContext* context);
  bool UsesTemporaryTable();
  bool OwnsProxy(TvxSqlTableProxy* proxy);
  TvxSqlRefreshCallback GetRefreshCallback();
  bool UsesSystemTable();
  bool HasAmbiguousColumn(const std::string& name);
  // The join's column list (after binding).
  int32_t sjGetColumnCount() const { return static_cast<int32_t>(columns_.size()); }
  const std::string& sjGetColumnName(int32_t index) const { return columns_[static_cast<size_t>(index)].Name; }
  TvxSqlTableProxy* sjGetResult() const { return result_; }
  // The result holds the join's rows (false: defined only).
  bool sjIsFilled() const { return result_ && filled_; }
  // The number of rows the join gives, counted as its build delivers them
  // and written nowhere (the result, if defined, is left as it is): what
  // the record count of the filled result would be. A COUNT(*) alone over
  // the join asks this instead of filling the result.
  // `weigh` (set by an outer join over this one): each row counts as the
  // number it answers with the rows' records, of the fields `weighColumns`
  // names (B120 of the row builder).
  int64_t sjCountRows(TvxSqlContext* context, const std::function<uint64_t()>& weigh = {},
                      const std::vector<TvxSqlFieldProxy*>& weighColumns = {});
  // Set before the join is bound for sjCountRows: a side that is itself a
  // join expression is bound with its result defined, and filled only
  // when this join's build runs, then with the columns the build reads
  // (a count: those its condition reads), the others left NULL.
  void sjDeferJoinSides() { deferSides_ = true; }
  TvxSqlTableProxy* sjGetLeftTable() const { return leftTable_; }
  TvxSqlTableProxy* sjGetRightTable() const { return rightTable_; }

 private:
  struct TColumn {
    std::string Name;
    TvxSqlFieldProxy* Field = nullptr;                   // a side's field, or
    std::unique_ptr<TvxSqlSimpleExpression> Expression;  // an owned expression
    TvxSqlFieldProxy* CoalesceLeft = nullptr;            // a COALESCE's fields
    TvxSqlFieldProxy* CoalesceRight = nullptr;
  };
  int32_t sjIndexOfColumn(const std::string& name) const;
  // `only` (nil: every column): the result columns the rows get, the
  // others are left as a new record has them (NULL).
  void sjBuild(bool fill, TvxSqlContext* context, TvxSqlTableProxy* reuse, const std::vector<bool>* only = nullptr);
  // The side's table: its join's result defined but not filled where this
  // join defers its join sides, else as the side opens it.
  TvxSqlTableProxy* sjOpenSide(TvxSqlTableRef* side, TvxSqlContext* context);
  // Fills the results of the deferred join sides before this join's build
  // reads them: in full, or (`conditionOnly`) the columns its condition reads.
  void sjFillDeferredSides(TvxSqlContext* context, bool conditionOnly);
  void sjBuildFieldDefs(TvxSqlContext* context, TvxSqlFieldDefList& defs);
  // The count of this outer join over the kept join expression `join`
  // (bound for the count, not filled) and the table `other` with rows,
  // where the condition is equalities of columns of the two: the kept
  // join's count with each row weighed by the rows of `other` it matches
  // (at least one), and for a full join the rows of `other` none matched.
  // Nothing where the condition is of another shape or a key has no byte
  // form: the caller then counts as before.
  std::optional<int64_t> sjCountWeighed(TvxSqlContext* context, TvxSqlJoinTableExp* join, TvxSqlTableProxy* other);
  void sjReleaseRowBuilder();
  void sjClearColumns() { columns_.clear(); }
  static void sjTableChanged(void* data, TvxSqlTableProxy* table);

  bool bound_ = false;
  bool binding_ = false;  // Bind is running (its ON check resolves columns through the join)
  TvxSqlTableProxy* leftTable_ = nullptr;
  TvxSqlTableProxy* rightTable_ = nullptr;
  TvxSqlRefreshCallback leftRefresh_;
  TvxSqlRefreshCallback rightRefresh_;
  std::vector<TColumn> columns_;
  std::unique_ptr<TvxSqlCondExp> generated_;
  TvxSqlTableProxy* result_ = nullptr;
  bool filled_ = false;
  bool outerReference_ = false;
  bool deferSides_ = false;  // sjDeferJoinSides
  bool deferred_ = false;    // a side of a join that defers its join sides
  int8_t usesSystemTable_ = -1;
  TvxSqlRowBuilder* rowBuilder_ = nullptr;  // owned
};

// ---- table expressions and set operations ----------------------------------------------
class TvxSqlNonJoinTablePrimary : public TvxSqlNode {
  VX_SQL_NODE(TvxSqlNonJoinTablePrimary, TvxSqlNode)
 public:
  explicit TvxSqlNonJoinTablePrimary(TvxSqlNode* parent);
  ~TvxSqlNonJoinTablePrimary() override;
  std::unique_ptr<TvxSqlRootNode> ProcedureCall;  // TvxSqlExecStatement
  std::unique_ptr<TvxSqlSELECT> Select;
  std::unique_ptr<TvxSqlNonJoinTableExp> Parenthesised;
  bool All = false;

  TvxSqlTableProxy* GetResultTable(TvxSqlContext* context, bool keep);
  void Assign(const TvxSqlNode& source) override;
  bool IsEqual(const TvxSqlNode* other) const override;
  void LoadFromStream(TvxSqlPSMReader& reader) override;
  void SaveToStream(TvxSqlPSMWriter& writer) const override;
  void GetSQL(std::u16string& text) const override;
  void EnumNodes(const TvxSqlEnumNodesCallback& callback, void* userData, void* data, bool deep) override;
};

class TvxSqlNonJoinTableTerm : public TvxSqlNode {
  VX_SQL_NODE(TvxSqlNonJoinTableTerm, TvxSqlNode)
 public:
  explicit TvxSqlNonJoinTableTerm(TvxSqlNode* parent);
  ~TvxSqlNonJoinTableTerm() override;
  std::unique_ptr<TvxSqlNonJoinTablePrimary> First;
  bool All = false;
  uint8_t Operator = 0;  // 0 UNION, 1 EXCEPT
  std::vector<std::unique_ptr<TvxSqlNonJoinTablePrimary>> Further;  // INTERSECT operands

  TvxSqlNonJoinTablePrimary* sntEnsureFirst();
  void AddPrimary(std::unique_ptr<TvxSqlNonJoinTablePrimary> operand, bool all);
  TvxSqlTableProxy* GetResultTable(TvxSqlContext* context, bool keep);
  void Reset();
  void Assign(const TvxSqlNode& source) override;
  bool IsEqual(const TvxSqlNode* other) const override;
  void LoadFromStream(TvxSqlPSMReader& reader) override;
  void SaveToStream(TvxSqlPSMWriter& writer) const override;
  void GetSQL(std::u16string& text) const override;
  void EnumNodes(const TvxSqlEnumNodesCallback& callback, void* userData, void* data, bool deep) override;

  TvxSqlTableProxy* IntersectResult = nullptr;
};

class TvxSqlNonJoinTableExp : public TvxSqlNode {
  VX_SQL_NODE(TvxSqlNonJoinTableExp, TvxSqlNode)
 public:
  explicit TvxSqlNonJoinTableExp(TvxSqlNode* parent);
  ~TvxSqlNonJoinTableExp() override;
  std::unique_ptr<TvxSqlNonJoinTableTerm> Term;
  TvxSqlNonJoinTableTerm* snjEnsureTerm();
  void Assign(const TvxSqlNode& source) override;
  bool IsEqual(const TvxSqlNode* other) const override;
  void LoadFromStream(TvxSqlPSMReader& reader) override;
  void SaveToStream(TvxSqlPSMWriter& writer) const override;
  void GetSQL(std::u16string& text) const override;
  void EnumNodes(const TvxSqlEnumNodesCallback& callback, void* userData, void* data, bool deep) override;
};

class TvxSqlTableExp : public TvxSqlRootNode {
  VX_SQL_LOCK_NODE(TvxSqlTableExp, TvxSqlRootNode)
 public:
  TvxSqlTableExp(TvxSqlNode* parent, IvxSqlLockContainer* container);
  ~TvxSqlTableExp() override;

  std::unique_ptr<TvxSqlJoinTableExp> Join;
  std::unique_ptr<TvxSqlNonJoinTableExp> NonJoin;
  std::unique_ptr<TvxSqlTableExp> Nested;
  std::vector<std::unique_ptr<TvxSqlNonJoinTableTerm>> Terms;
  TvxSqlTableProxy* Result = nullptr;

  // A new chain TableExp -> NonJoin -> Term -> Primary -> SELECT under
  // `parent`; answers the SELECT.
  static std::unique_ptr<TvxSqlTableExp> MakeForSelect(TvxSqlNode* parent, TvxSqlSELECT*& select);
  // The SELECT of a lone non-join expression without terms, else nil.
  TvxSqlSELECT* GetSingleSelect() const;

  void AddTerm(std::unique_ptr<TvxSqlNonJoinTableTerm> term, uint8_t op, bool all);
  TvxSqlTableProxy* GetResultTable(TvxSqlContext* context, bool keep);
  void Prepare(TvxSqlContext* context, bool keep, TvxSqlSELECT* select);
  bool IsUnique(TvxSqlContext* context);
  TvxSqlFieldProxy* ResolveQualifiedColumn(TvxSqlContext* context, const std::string& qualifier,
                                           const std::string& column);
  TvxSqlTableProxy* FindTableProxy(TvxSqlContext* context, TvxSqlNode* requester, const std::string& name);
  TvxSqlFieldProxy* MapInnerField(TvxSqlContext* context, TvxSqlFieldProxy* field);
  bool DependsOn(TvxSqlContext* context, TvxSqlTableProxy* table);
  bool UsesTemporaryTable();
  // True when an operand (here or in a nested expression) is a procedure
  // call: its result is made anew on each execution of the statement.
  bool steCallsProcedure();
  // A statement-level query of one SELECT: that SELECT's ssDetachTables,
  // ssReattachTables and ssTablesDetached (false for any other query).
  bool steDetachTables();
  bool steReattachTables();
  bool steTablesDetached() const;
  bool OwnsProxy(TvxSqlTableProxy* proxy);
  TvxSqlRefreshCallback GetRefreshCallback();
  bool GetFullOuterJoin(TvxSqlJoinTableExp*& join);
  bool GetSideOuterJoin(TvxSqlJoinTableExp*& join);
  bool IsSelectInto();

  void Assign(const TvxSqlNode& source) override;
  bool IsEqual(const TvxSqlNode* other) const override;
  void LoadFromStream(TvxSqlPSMReader& reader) override;
  void SaveToStream(TvxSqlPSMWriter& writer) const override;
  void GetSQL(std::u16string& text) const override;
  void EnumNodes(const TvxSqlEnumNodesCallback& callback, void* userData, void* data, bool deep) override;
  void Bind(int32_t flag, TvxSqlContext* context) override {}
  bool IsFilterStatement() override;
  void PrepareFilter(TvxSqlContext* context) override;
  uint8_t EvaluateFilter(TvxSqlContext* context) override;
  void GetFilterValue(TvxSqlContext* context, TvxVariant& value) override;
  int32_t Execute(TvxSqlContext* context, uint8_t& live, TvxAbstractCursor*& cursor, int32_t& rowsRead,
                  int32_t& rowsAffected) override;
  bool ReferencesTable(const std::string& tableName) override;
  bool ReferencesColumn(const std::string& tableName, const std::string& columnName) override;
  bool srnDependsOnContext(TvxSqlContext* context) override;
  bool Simplify() override;
  void Reset() override;

 private:
  TvxSqlTableProxy* steFirstResult(TvxSqlContext* context);
  TvxSqlTableProxy* steSetOperation(TvxSqlContext* context);
};

// ---- VALUES lists -------------------------------------------------------------------------
class TvxSqlValueItem : public TvxSqlNode {
  VX_SQL_NODE(TvxSqlValueItem, TvxSqlNode)
 public:
  explicit TvxSqlValueItem(TvxSqlNode* parent);
  ~TvxSqlValueItem() override;
  bool Default = false;
  std::unique_ptr<TvxSqlSimpleExpression> Expression;  // nil: NULL

  bool IsConstant(TvxSqlContext* context);
  bool IsNull() const { return !Default && !Expression; }
  int32_t GetResultDecimals(TvxSqlContext* context) override;
  int32_t GetResultSize(TvxSqlContext* context) override;
  uint8_t GetResultType(TvxSqlContext* context) override;
  void Assign(const TvxSqlNode& source) override;
  bool IsEqual(const TvxSqlNode* other) const override;
  void LoadFromStream(TvxSqlPSMReader& reader) override;
  void SaveToStream(TvxSqlPSMWriter& writer) const override;
  void GetSQL(std::u16string& text) const override;
  void EnumNodes(const TvxSqlEnumNodesCallback& callback, void* userData, void* data, bool deep) override;
};

class TvxSqlValueList : public TvxSqlNodeList {
  VX_SQL_NODE(TvxSqlValueList, TvxSqlNodeList)
 public:
  explicit TvxSqlValueList(TvxSqlNode* parent) : TvxSqlNodeList(parent) {}
  bool AllConstant = true;
  // Appends an item and keeps the all-constant flag.
  TvxSqlValueItem* AddItem(TvxSqlValueItem* item, TvxSqlContext* context = nullptr);
  TvxSqlValueItem* GetItem(int32_t index) const { return static_cast<TvxSqlValueItem*>(snlGetItem(index)); }
  bool IsConstant() const { return AllConstant; }
  void LoadFromStream(TvxSqlPSMReader& reader) override;
  void GetSQL(std::u16string& text) const override;
};

class TvxSqlValueListList : public TvxSqlNodeList {
  VX_SQL_NODE(TvxSqlValueListList, TvxSqlNodeList)
 public:
  explicit TvxSqlValueListList(TvxSqlNode* parent) : TvxSqlNodeList(parent) {}
  bool AllConstant = true;
  TvxSqlValueList* AddRow(TvxSqlValueList* row);
  TvxSqlValueList* GetRow(int32_t index) const { return static_cast<TvxSqlValueList*>(snlGetItem(index)); }
  bool IsConstant() const { return AllConstant; }
  // Appends all rows of `other` and empties it without freeing the rows.
  void MoveRowsFrom(TvxSqlValueListList& other);
  void UnbindAll();
  bool ReferencesTable(const std::string& name);
  bool ReferencesColumn(const std::string& table, const std::string& column);
  void LoadFromStream(TvxSqlPSMReader& reader) override;
  void GetSQL(std::u16string& text) const override;
};

// True when no two rows of the table are equal (two Nulls count as equal).
bool vxSqlTableHasNoDuplicateRows(TvxSqlTableProxy* table);

// A binding kept while its tables' cursors are let go between runs (P5 of
// the table proxy): false when something below `root` is bound anew on
// every run (a variable, a stored function, an outer or unresolved
// reference, a query other than `root`); else true, and `names` holds the
// column names (unqualified, unquoted) that a function of the same name,
// made later, would take on a new binding, whether the binding holds
// functions the lookup gave, and - when the lookup answers now as the
// binding found it - the lookup's generation (false when it does not).
bool vxSqlBindingKeepable(TvxSqlNode* root, TvxSqlDatabaseProxy* database, TvxSqlKeptNames& names);
// The kept binding no longer answers what a new one would: a function now
// bears one of the names, or a function the binding holds may no longer be
// the one a lookup gives. While the lookup's generation is the one noted
// and only the database's catalogue can answer otherwise, the catalogue
// alone is asked (TvxSqlPSMDictionary::AnyRoutineNamed); otherwise a
// binding that holds functions is given up, and the lookup is asked for
// every name.
bool vxSqlNamesTakenByFunctions(TvxSqlDatabaseProxy* database, TvxSqlKeptNames& names);
