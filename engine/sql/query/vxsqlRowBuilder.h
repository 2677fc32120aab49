// The row builder: the join planner and executor that produces the rows of
// a query block (a SELECT, a join table expression, the target rows of
// UPDATE and DELETE) from one or more tables and a search condition.
//
// A build tries a hash join of two tables, then a merge join, and otherwise
// runs the standard join: nested loops over the tables with the condition
// tested level by level, the NULL-extended rows of outer joins added
// afterwards. Every finished row goes to a row handler: the caller's, or
// the builder's own writer into the result table. The builder explains its
// decisions in the execution log of the statement block that owns it.
//
// Invariants:
// B1. The builder owns its tables list (one entry per table, FROM order),
//     the record copier and the requested order descriptor; table proxies,
//     the condition, the result table and the log owner are the caller's.
// B2. Rows emitted (C) counts the rows the row handler took; with a row
//     limit L >= 0 no row reaches the handler once C = L + S, and the
//     default writer writes nothing for the first S of them.
// B3. Match hashes, the OR-term duplicate hash, the hash-join pools and the
//     merge-join tables live for one execution and are released on every
//     path out of it, exceptions included.
// B4. Every record buffer swapped in for a hash-join or merge-join row is
//     swapped back before the emitting call returns or raises.
// B5. The order state is 2 only when the rows reach the handler in the
//     requested order: read from one table through an index whose leading
//     key fields are the requested fields (same columns, directions and
//     null placement; a text key field only where it compares as the
//     sort's key over the result field does: the same text type and
//     length, neither key cut short, the same case rule, locale id,
//     compare flags and code pages), without an IN list in its key
//     relation. Only then may the TOP limit cut the build.
// B6. Virtual indices the builder added for a join live for one execution:
//     they are dropped on every way out of it (their key tables are not
//     kept current), and the next execution plans again.
// B7. A join index the builder added stays only when the plan made over it
//     reaches its table through it: the others are dropped at once.
// B8. The unplanned scan of one table passes over the records its record
//     test refuses (vxSqlBuildRecordTest, built after the condition's first
//     evaluation of the scan): only records the condition would not accept,
//     for which nothing else would have been evaluated. They count as rows
//     visited; with a limit already reached before any row (TOP 0) there is
//     no test, since the first row visited ends that build.
// B9. A planned run reads a table reached through a key relation from the
//     keys of the relation's index alone (R5) only when every field the
//     build reads of that table is one the keys give back exactly: the
//     fields the row handler declares (HandlerColumns; a handler that
//     declares none forbids it), the default writer's plain copies (an
//     output expression over the table forbids it), and the columns the
//     OR-term's factors, the other tables' key values and the WHERE filters
//     compare (a factor that reads the table other than through one plain
//     column forbids it). The same entries reach the handler either way, so
//     rows, NULLs and the rows read are those of the record path.
// B40. The hash join's probe reads its key in place (the integer in the
//     record, hashed by TvxSqlJoinKeys::HashInteger and compared with the
//     stored integer) only where the join has one column, an integer
//     column of a stored table's record on each side (no BLOB, no group
//     key answering for the record): Read would give that integer, Hash
//     its HashInteger, and vxEqualKey equal exactly for an equal stored
//     integer (J1, J2 of the join keys); a stored value that is no integer
//     is compared as the values' path compares it, a NULL matches nothing.
// B120. A build that weighs its counted rows (Weigh) counts each row as
//     Weigh answers over the records that row is made of (a NULL-extended
//     table's NULL record), whichever join delivers it: a table whose
//     column Weigh reads (WeighColumns) is read a record at a time, never
//     from keys alone, and a merge join that counts groups as wholes sums
//     the weights of such a table's rows one by one.
// B268. A join of the FROM list (no join expression) goes to the merge join
//     only where no row of it reaches a writer or handler but as a number:
//     the default writer counting (srbCountsOnly) or a handler that only
//     counts (srbHandlerCountsOnly), of two tables, an inner join whose one
//     OR-term holds join equalities alone (no filter of either side, which
//     may leave so few rows that the nested loop's probes are the cheaper
//     way). The merge join pairs the rows the nested loop pairs (J1, J2 of
//     the join keys), so the count is the same; neither the records nor
//     the order of the rows is seen by anyone.
// B504. A derived filter (a row-independent filter of one column carried
//     over an equality of two tables' columns to the other column) holds
//     for every row pair the condition accepts: the columns are of one
//     type, and text columns trim alike and their equality, the filter and
//     the derived filter compare under one locale and one set of compare
//     flags. The condition still decides every row.
// B464. The default writer starts each row's result record from the empty
//     image, a copy of the record as its layout's InitRecord leaves it
//     (every field NULL, every byte of data zero). The image is rebuilt
//     whenever the result record's layout changes: its record length,
//     field count or the place of its null bitmap, all the image depends
//     on, are compared with the image's before each copy.
#pragma once
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "vxllObjects.h"
#include "vxllVariant.h"
#include "vxsqlNodeMemory.h"
#include "vxsqlProxiesTable.h"

class TvxSqlContext;
class TvxSqlBlock;
class TvxSqlNode;
class TvxSqlTableProxy;
class TvxSqlFieldProxy;
class TvxSqlDatabaseProxy;
class TvxSqlRecordCopier;
class TvxSqlCondExp;
class TvxSqlCondTerm;
class TvxSqlCondFactor;
class TvxSqlJoinKeys;
struct TvxSqlMergeRow;
struct TvxSqlMergeArea;
class TvxSqlSimpleExpression;
class TvxSqlOrderByScope;
class TvxIndexDescriptor;
class TvxNRecordHash;
class TvxLocaleDescriptor;
class TvxSqlRowRange;
class TvxSqlRowRangeList;
class TvxSqlKeyRelation;
class TvxSqlCPContains;

// Outer-join kinds of a build: tables numbered in FROM order.
enum : uint8_t {
  vxojNone = 0,   // inner or cross join
  vxojLeft = 1,   // table 0 preserved
  vxojRight = 2,  // table 1 preserved
  vxojFull = 3,
};

// handler(user data) -> true when the row was taken.
using TvxSqlRowHandler = std::function<bool(void* userData)>;

// How a condition factor relates a table's column (the planner's view of a
// comparison): the column, the relation code, the value it is compared
// with, and whether the relation is exact (case-sensitive) or compares with
// NULL.
struct TvxSqlFactorRelation {
  TvxSqlFieldProxy* Column = nullptr;
  uint8_t Relation = 0;                       // relation code, 0 none
  TvxSqlSimpleExpression* Value = nullptr;    // not owned
  bool Exact = true;
  bool NullKey = false;
};

// The planner's questions of a condition factor, answered over comparison
// predicates whose one side is a plain column.
// The relation of `factor` on a column of `table`: false when the factor
// is not a comparison of such a column with a value independent of it.
bool vxSqlFactorKeyRelation(TvxSqlContext* context, TvxSqlCondFactor* factor, TvxSqlTableProxy* table,
                            TvxSqlFactorRelation& relation);
// An equality between a column of table a and a column of table b.
bool vxSqlFactorJoinRelation(TvxSqlContext* context, TvxSqlCondFactor* factor, TvxSqlTableProxy* a,
                             TvxSqlTableProxy* b, TvxSqlFieldProxy*& columnA, TvxSqlFieldProxy*& columnB);
// A relation of a column of `table` with a row-independent value (no
// exception escapes: one counts as no).
bool vxSqlFactorRangeRelationOn(TvxSqlContext* context, TvxSqlCondFactor* factor, TvxSqlTableProxy* table,
                                TvxSqlFactorRelation& relation);
// Whether an index key field can carry a relation (code, exact flag) on
// the column with a value of that locale (nil: none of its own): the
// planner's rule, shared with the live results' ranges.
bool vxSqlKeyFieldServes(const struct TvxSqlIndexSegmentInfo& segment, TvxSqlFieldProxy* column, uint8_t relation,
                         uint8_t exact, const TvxLocaleDescriptor* valueLocale = nullptr);

// The memory the hash join may always take (64 MB), and, when not
// negative, the memory it takes as available in place of the buffer
// manager's headroom (process-wide; tests of the low-memory refusal set
// them).
extern uint64_t vxSqlHashJoinFloor;
extern int64_t vxSqlHashJoinHeadroom;
// When not negative, the number of entries the hash join's pools are made
// for in place of the build table's record count (process-wide; tests of
// a build that outgrows its pools set it).
extern int64_t vxSqlHashJoinPoolEntries;
// The table's name followed by " (" alias ")" when it has one; an empty
// result becomes "#INTERNAL_" and the proxy's address in hexadecimal.
std::string vxSqlTableDisplayName(TvxSqlTableProxy* table);
// The optimiser log's texts: a count with thousands separated by ",", a
// key field's null behaviour ("nulls at top" ...) and an index's
// duplicates kind ("Unique", "Unique (ignore nulls)", "Allow Dups").
std::string vxSqlFormatCount(int64_t value);
const char* vxSqlNullBehaviourText(uint8_t behaviour);
const char* vxSqlDuplicatesText(uint8_t duplicates);
// Splits at the first `separator` and upper-cases both parts.
void vxSqlSplitUpper(char separator, const std::string& text, std::string& first, std::string& second);
// Locale choice of a key field against a value's locale (see the header of
// the unit body).
bool vxSqlChooseKeyLocale(TvxLocaleDescriptor* a, TvxLocaleDescriptor* b, TvxLocaleDescriptor*& chosen);
bool vxSqlKeyLocalesMatch(TvxLocaleDescriptor* a, TvxLocaleDescriptor* b);

// A factor's relation on a column of one table, as the planner reads it
// (`TvxSqlCondFactor.IsKeyRelation`): a key-usable relation code and the
// value it compares with (an expression; for IN a list or a sub-query).
struct TvxSqlFactorKey {
  TvxSqlCondFactor* Factor = nullptr;
  uint8_t NullKey = 0;
  uint8_t Exact = 0;
  uint8_t Relation = 0;
  TvxSqlNode* Value = nullptr;          // not owned
  TvxSqlFieldProxy* Column = nullptr;
};

// One participating table of a build.
struct TvxSqlRowBuilderTable {
  TvxSqlTableProxy* Table = nullptr;   // not owned
  bool OuterJoin = false;               // preserved side of an outer join
  int32_t OuterPartner = -1;            // the table joined to it
  uint32_t EstimatedRows = 0;
  std::vector<TvxSqlCondFactor*> Filters;  // factors of the condition, not owned
  // The key relation that reaches the table at an inner level of some
  // OR-term's plan (srbMarkKeyedTables), nil when none; not owned.
  TvxSqlKeyRelation* ServedBy = nullptr;
};

class TvxSqlRowBuilder : public TvxObject {
  VX_CLASS_INFO(TvxSqlRowBuilder, TvxObject)
 public:
  VX_SQL_NODE_MEMORY
  // `select` is the owning SELECT node (nil for UPDATE and DELETE),
  // `joinExpression` the join table expression or nil; the condition and
  // log owner may be nil.
  TvxSqlRowBuilder(TvxSqlContext* context, TvxSqlNode* select, TvxSqlNode* joinExpression,
                   TvxSqlDatabaseProxy* database, TvxSqlBlock* logOwner, TvxSqlCondExp* joinCondition,
                   uint8_t blobCopyOption, bool subQuery);
  ~TvxSqlRowBuilder() override;
  TvxSqlRowBuilder(const TvxSqlRowBuilder&) = delete;
  TvxSqlRowBuilder& operator=(const TvxSqlRowBuilder&) = delete;

  // ---- set-up by the caller --------------------------------------------------------------
  // Appends a participating table (FROM order).
  void AddTable(TvxSqlTableProxy* table);
  int32_t GetTableCount() const { return static_cast<int32_t>(tables_.size()); }
  TvxSqlTableProxy* GetTable(int32_t index) const { return tables_[static_cast<size_t>(index)].Table; }
  // The table the default writer writes into (nil for UPDATE and DELETE).
  void SetResultTable(TvxSqlTableProxy* table) { resultTable_ = table; }
  TvxSqlTableProxy* GetResultTable() const { return resultTable_; }
  // Replaces (and frees) the requested output order; nil for none.
  void SetOrderDescriptor(TvxIndexDescriptor* order);
  TvxIndexDescriptor* GetOrderDescriptor() const { return order_; }
  void SetOrderByScope(TvxSqlOrderByScope* scope) { orderByScope_ = scope; }
  // The WHERE of the owning SELECT (filters for estimates and the joins).
  void SetWhere(TvxSqlCondExp* where) { where_ = where; }
  void SetJoinCondition(TvxSqlCondExp* condition) { joinCondition_ = condition; }
  // Empties the outputs and recreates the record copier.
  void srbResetOutput();
  void AddCopyField(TvxSqlFieldProxy* source, TvxSqlFieldProxy* resultField);
  // A nil expression stores the integer 1.
  void AddOutputExpression(TvxSqlSimpleExpression* expression, TvxSqlFieldProxy* resultField);

  // Runs one build. A row handler that is empty installs the default
  // writer. `rowsVisited` grows by the rows read, saturating at 2^31 - 1.
  // Exceptions propagate.
  void Execute(TvxSqlContext* context, bool optimise, const TvxSqlRowHandler& rowHandler, uint8_t outerJoinKind,
               void* userData, int32_t& rowsVisited);

  // ---- set by the SELECT for TOP and ORDER BY ----------------------------------------------
  int64_t RowLimit = -1;    // L, negative: none
  int64_t RowsToSkip = 0;   // S
  bool OrderRequested = false;
  // Asked by the default writer once the result record is built, before it
  // is inserted: false keeps the record out of the result table (the
  // caller took what it needed from the record buffer). Empty: insert all.
  std::function<bool()> WriteFilter;
  // The WriteFilter keeps every row while the rows come in the requested
  // order (order state 2): the writer need not ask it then.
  bool WriteFilterKeepsOrdered = false;
  // Maps an index column of the first table to its result column name
  // (the SELECT's binding); empty: the column's own name.
  std::function<std::string(TvxSqlFieldProxy* column)> ResultColumnName;
  // True when the SELECT must be evaluated afresh for each use, or runs in
  // value-set mode: the current index order is then not relied on.
  std::function<bool(TvxSqlContext* context)> MustReevaluate;
  // The CONTAINS predicate that forms the whole WHERE of a one-table
  // build, nil when none: the rows come from the table's token index.
  TvxSqlCPContains* Contains = nullptr;
  // The columns an installed row handler reads (of any table), also after
  // the build; unset: it may read any. A table reached through a key
  // relation whose fields all come from its index keys is then read from
  // the keys alone (B9). The default writer's outputs need no declaration.
  // A handler that declares its columns reads them from the record buffers
  // and changes no table of the build, so the hash join's probe side is
  // read a leaf of its index at a time (ScanRecords' readOnly).
  std::optional<std::vector<TvxSqlFieldProxy*>> HandlerColumns;
  // Rows only counted (srbCountsOnly): the number of rows each delivered
  // row stands for, from the current records of the tables whose columns
  // WeighColumns names (the only ones it reads); nil: one (B120).
  std::function<uint64_t()> Weigh;
  std::vector<TvxSqlFieldProxy*> WeighColumns;
  // Whether Weigh reads a column of `table`.
  bool srbWeighs(const TvxSqlTableProxy* table) const;
  // What the installed row handler does with n rows, where it only counts
  // them (unset: each row is handed to it). With it, as with the default
  // writer that only counts, a planned inner join may hand over a run of
  // rows from equal index keys at once (R110 of the row ranges).
  std::function<void(int64_t rows)> HandlerCountsRows;
  // Adds an automatic join index in place of the table proxy (tests);
  // empty: a real index on a temporary table, else a virtual one.
  std::function<bool(TvxSqlTableProxy* table, const std::string& name, const std::vector<std::string>& columns)>
      AutoIndexAdder;

  // ---- results of a build ---------------------------------------------------------------------
  int64_t GetRowsEmitted() const { return rowsEmitted_; }
  int64_t GetRowsVisited() const { return rowsVisited_; }
  // The rows the default writer wrote into the result table, or counted
  // where it has none (the unmatched rows of an unplanned outer join too,
  // which rows emitted leaves out).
  int64_t GetRowsWritten() const { return rowsWritten_; }
  // 2 when the rows came out in the requested order, else 0.
  uint8_t GetOrderState() const { return orderState_; }
  int32_t GetActiveIndexNumber() const { return activeIndex_; }
  // The join method the last build used: 0 standard, 1 hash, 2 merge.
  int32_t GetLastJoinMethod() const { return lastJoinMethod_; }
  bool GetReverse() const { return reverse_ != 0; }

  // ---- the planner's and executors' steps (also used by other joins) ---------------------
  // True when table 1 is the one to reach through its key relation (table
  // 2 drives): the greater estimate over each table's filter range, unless
  // the estimates are within a factor of about ten and only one of the
  // tables' keys is unique (key: -1 none, 0 not unique, 1 unique), which
  // then is the one reached. The tables keep their ranges and indices.
  bool srbCompareTables(int32_t table1, int32_t table2, std::vector<TvxSqlCondFactor*>& filters1,
                        std::vector<TvxSqlCondFactor*>& filters2, int32_t key1, int32_t key2);

  // True when an index fits the join fields.
  // `order` (with the side the fields belong to): the index must order a
  // text or GUID column as that compare engine does (J3 of vxsqlJoinKeys).
  // `partners` (may be nil): the other side's join fields, whose
  // locales the equalities compare under as well.
  bool srbFindJoinIndex(TvxSqlTableProxy* table, const std::vector<TvxSqlFieldProxy*>& joinFields,
                        bool requireAscending, bool activate, bool& unique, const TvxSqlJoinKeys* order = nullptr,
                        int side = 0, const std::vector<TvxSqlFieldProxy*>* partners = nullptr);
  bool srbFindJoinRangeIndex(TvxSqlTableProxy* table, const std::vector<TvxSqlFieldProxy*>& joinFields,
                             std::string& indexName, int32_t& joinFieldPosition);
  // Plans every OR-term once (the planned flag); sets the optimized flag
  // when some table is reached through a key relation.
  void srbPlanAccessPaths(bool optimise);
  bool GetOptimized() const { return optimized_; }
  // The access plan of an OR-term: row ranges inner (index 0) to outer.
  const TvxSqlRowRangeList& GetPlan(int32_t term) const { return *plans_[static_cast<size_t>(term)]; }
  // The server cursor's estimate of the table's records over the filters'
  // range (the whole table without one); the table keeps its range and
  // its active index.
  uint32_t srbEstimateRows(TvxSqlTableProxy* table, std::vector<TvxSqlCondFactor*>& filters);
  // True when a key range was set on the table from the filter factors.
  bool srbApplyFilterRange(TvxSqlTableProxy* table, std::vector<TvxSqlCondFactor*>& filters);
  // Order found on the index of a single table: 0 none, 1 reverse, 2 forward.
  int32_t srbFindOrderIndex();
  int32_t srbRequestedKeyCount() const;
  // Planned build of one table with ORDER BY: 0 when its access path does
  // not deliver the requested order, 1 reversed, 2 forward (B5).
  int32_t srbCheckAccessPathOrder();
  // After a planned build of one OR-term: order state 2 when the index the
  // table was read through delivers the requested order (B5).
  void srbCheckCurrentIndexOrder();
  // The served-by relation of every table reached at an inner level.
  void srbMarkKeyedTables();
  // False when some planned table of some OR-term has no key relation.
  bool srbIsFullyOptimized();
  // Indices over the join columns of the tables no plan reaches through a
  // key relation; true when one was added.
  bool srbFindAutoJoinIndexes();
  // B7: drops the join indexes just added that no plan reaches a table through.
  void srbDropUnusedAutoIndexes();
  bool srbSuggestAutoJoinIndexes(TvxSqlTableProxy* table, const std::vector<std::string>& columns);
  bool srbAddAutoJoinIndex(TvxSqlTableProxy* table, std::vector<std::string> columns);

  // ---- optimiser log ------------------------------------------------------------------------
  bool srbLoggingOn() const;
  bool srbVerboseOn() const;
  void srbLogLine(const std::string* text);
  void srbLogLine(const std::string& text) { srbLogLine(&text); }
  void srbLog(const std::string* text);
  void srbLog(const std::string& text) { srbLog(&text); }
  // A line written as a literal becomes a string only when the log takes it.
  template <size_t N>
  void srbLogLine(const char (&text)[N]) {
    if (srbLoggingOn()) srbLogLine(std::string(text, N - 1));
  }
  template <size_t N>
  void srbLog(const char (&text)[N]) {
    if (srbVerboseOn()) srbLog(std::string(text, N - 1));
  }
  void srbLogFlag(const std::string& text, bool value);
  void srbLogNumber(const std::string& text, int64_t value);
  void srbLogIndent();
  void srbLogOutdent();

 private:

  // access paths
  // Places every candidate, from the outermost table inwards (see the unit
  // body); true when a table was placed through a key relation.
  bool srbFindKeyRelations(TvxSqlCondTerm* term, TvxSqlRowRangeList& candidates, TvxSqlRowRangeList& ordered);
  bool srbFactorRelation(TvxSqlCondFactor* factor, TvxSqlTableProxy* table, TvxSqlFactorKey& out);
  // A copy of `filter` (a relation of `fromColumn` with a row-independent
  // value) on `toColumn` of another table, for rows where both columns are
  // equal; nil where the columns do not compare alike.
  // B504: a filter of a text column with `value` carries over an equality
  // to the other column only where one rule decides all three comparisons.
  bool srbTextFilterCarries(TvxSqlSimpleExpression* value, bool columnLeft, TvxSqlFieldProxy* fromColumn,
                            TvxSqlFieldProxy* toColumn);
  std::unique_ptr<TvxSqlCondFactor> srbDeriveFilter(TvxSqlCondFactor* filter, TvxSqlTableProxy* from,
                                                    TvxSqlFieldProxy* fromColumn, TvxSqlTableProxy* to,
                                                    TvxSqlFieldProxy* toColumn);
  // The column, relation and value text of a row-independent filter of the
  // table (false when it is none): alike filters have alike keys.
  bool srbFilterKey(TvxSqlCondFactor* filter, TvxSqlTableProxy* table, std::string& key);
  // Verbose "Derived filter for <table>: <filter>".
  void srbLogDerived(TvxSqlTableProxy* table, TvxSqlCondFactor* filter);
  // The filters the term's equalities of two tables' columns carry from
  // one table to the other (see the unit body).
  void srbDeriveTermFilters(TvxSqlCondTerm* term, std::vector<std::unique_ptr<TvxSqlCondFactor>>& derived,
                            std::vector<size_t>& tables);
  // The positions in the tables list of the tables the factor depends on,
  // asked once per factor while its plan lives (srbForgetFactorTables).
  const std::vector<int32_t>& srbFactorTables(TvxSqlCondFactor* factor);
  void srbForgetFactorTables() { factorTables_.clear(); }
  // Position of the outermost placed table the value depends on, -1 none.
  int32_t srbExpressionDependsOn(TvxSqlNode* value, const TvxSqlRowRangeList& ordered);
  bool srbValueKnownInside(TvxSqlNode* value, TvxSqlTableProxy* table, const TvxSqlRowRangeList& ordered,
                           int32_t conflict, int32_t& dependency);
  bool srbFindSegmentRelation(TvxSqlCondTerm* term, TvxSqlFieldProxy* column, TvxSqlTableProxy* table,
                              const std::vector<TvxSqlCondFactor*>& excluded, const TvxSqlRowRangeList& ordered,
                              TvxSqlFactorKey& out);
  // The key relation of one index led by the factor's column; nil when the
  // index cannot serve it.
  std::unique_ptr<TvxSqlKeyRelation> srbBuildKeyRelation(TvxSqlCondTerm* term, TvxSqlTableProxy* table,
                                                         const TvxSqlFactorKey& first, const std::string& indexName,
                                                         int32_t dependency, int32_t conflict,
                                                         const TvxSqlRowRangeList& ordered);
  bool srbIsBetterKeyRelation(const TvxSqlKeyRelation& candidate, const TvxSqlKeyRelation& best);
  // The relation's index and segment lines: execution-log lines for the
  // access path, or (dump) a verbose dump with its factor and sizes.
  void srbLogKeyRelation(const TvxSqlKeyRelation& relation, bool dump = false);
  // After a new best relation: the one line saying what made it better.
  void srbLogBetterSummary(const TvxSqlKeyRelation& better, const TvxSqlKeyRelation& old);
  // Verbose: every participating table's indices and their key fields.
  void srbLogIndexListing();
  // Verbose: a join index candidate's key fields (with direction for the
  // join range index).
  std::string srbJoinKeyText(TvxSqlTableProxy* table, const std::vector<struct TvxSqlIndexSegmentInfo>& segments,
                             int32_t count, bool range);
  static std::string srbSegmentColumn(TvxSqlTableProxy* table, const struct TvxSqlIndexSegmentInfo& segment);
  void srbLogOrderedList(const std::string& heading, const TvxSqlRowRangeList& ordered);
  // An outer join can run along the plan (see the unit body).
  bool srbPlannedOuterJoinUsable() const;
  bool srbNoRows(TvxSqlTableProxy* table, const std::string& index);
  void srbRunPlanned(void* userData);
  // B9: the field numbers the build reads of the table of `range` (a range
  // of `plan` with a key relation) when each is a plain column the keys
  // could give; unset when something else reads the table.
  std::optional<std::vector<int32_t>> srbProbeKeyFields(TvxSqlCondTerm* term, const TvxSqlRowRangeList& plan,
                                                        const TvxSqlRowRange& range);
  // standard join
  // Sets keyScanFields_ for the unplanned scan of one table.
  void srbChooseKeyScan();
  bool srbScanLevel(void* userData);
  // The key scan of one table writing its keys straight into the result
  // with no step per row (the default writer's rows, B2 kept); false when
  // the rows need the writer's steps. `byLeaves`: the index was read a
  // leaf at a time.
  bool srbCopyKeys(TvxSqlTableProxy* table, bool& byLeaves);
  // The default writer would ask the WriteFilter for the next row.
  bool srbAsksWriteFilter() const {
    return WriteFilter && !(WriteFilterKeepsOrdered && orderState_ == 2);
  }
  // The rows would only be counted: the default writer without a result
  // table, no row limit or skipped rows. A join may then count rows in
  // numbers (srbCountRows) instead of delivering each.
  bool srbCountsOnly() const { return !rowHandler_ && !resultTable_ && RowLimit < 0 && RowsToSkip == 0; }
  // The installed row handler would only count the rows (HandlerCountsRows),
  // none of them weighed, no row limit or skipped rows: a join may count
  // rows in numbers for it as well (srbCountRows hands them over).
  bool srbHandlerCountsOnly() const {
    return rowHandler_ && HandlerCountsRows && !Weigh && RowLimit < 0 && RowsToSkip == 0;
  }
  // What delivering n rows to such a writer, or to such a handler, does
  // (B2: no limit to reach).
  void srbCountRows(size_t n) {
    if (rowHandler_)
      HandlerCountsRows(static_cast<int64_t>(n));
    else
      rowsWritten_ += static_cast<int64_t>(n);
    rowsEmitted_ += static_cast<int64_t>(n);
  }
  // Counts `rows` delivered rows standing for `weight` rows in all (B120).
  void srbCountWeighed(size_t rows, uint64_t weight) {
    rowsEmitted_ += static_cast<int64_t>(rows);
    rowsWritten_ += static_cast<int64_t>(weight);
  }
  bool srbNestedLoopRow(void* userData);
  bool srbEmitRow(void* userData);
  bool srbWriteRow(void* userData);
  // The result's record as InitRecord leaves it, copied from the empty image (B464).
  void srbStartResultRecord();
  // The empty image made for `layout` (B464); out of line, seldom run.
  [[gnu::noinline]] void srbMakeEmptyImage(TvxFieldsDescriptor* layout);
  bool srbWriteUnmatchedRow(int32_t table, void* userData);
  // The handler, then the TOP count and stop (B2); every join delivers through it.
  bool srbDeliver(void* userData);
  void srbRunUnplanned(void* userData);
  // A join expression's builder: the owning SELECT's WHERE filters of each
  // side (srbAddOuterFilters, carried across the join's equalities), which
  // narrow the standard join's scans of that side (whereFilters_).
  void srbCollectWhereFilters();
  // The current record of table 0 or 1 passes its WHERE filters.
  bool srbPassesWhereFilters(int32_t table);
  // The rows of the CONTAINS search through the table's token index.
  void srbContainsSearch(void* userData);
  // How the index delivers the requested order (0 not, 1 reversed, 2 forward; B5);
  // `matched`, when given, receives the number of leading requested fields
  // the index's key matches.
  int32_t srbIndexOrder(TvxSqlTableProxy* table, const std::string& indexName, int32_t* matched = nullptr);
  // The result field the source column is copied into matches the requested field.
  bool srbFeedsResultField(TvxSqlFieldProxy* column, int32_t resultField) const;
  // B6: drops the virtual indices this execution added.
  void srbFreeAutoIndexes();
  // hash and merge joins
  bool srbClassifyJoinFactors(TvxSqlCondTerm* term, uint8_t outerJoinKind, std::vector<TvxSqlCondFactor*>& joinFactors,
                              std::vector<TvxSqlCondFactor*>& filters0, std::vector<TvxSqlCondFactor*>& filters1,
                              TvxSqlCondFactor*& offending);
  bool srbHashJoin(uint8_t outerJoinKind, const std::vector<TvxSqlCondFactor*>& joinFactors, void* userData,
                   int32_t& rowsVisited, std::vector<TvxSqlCondFactor*>& filters1,
                   std::vector<TvxSqlCondFactor*>& filters0);
  bool srbTryHashJoin(bool optimise, uint8_t outerJoinKind, void* userData, int32_t& rowsVisited);
  // The join expression is a NATURAL join, respectively has a USING list
  // (false without a join expression); neither is hash- or merge-joined.
  bool srbJoinIsNatural() const;
  bool srbJoinHasUsing() const;
  // The verbose line "Outer filter expression: " with the SQL text of the
  // owning SELECT's WHERE.
  void srbLogOuterFilter();
  // A join expression's builder: the owning SELECT's WHERE (of one
  // OR-term) filters the rows of the join, so each of its factors that
  // compares a column of one side with a literal - false for that side's
  // NULL row as well - is added, bound to the side's field, to that side's
  // filters before the join (the WHERE still decides every result row).
  void srbAddOuterFilters(std::vector<TvxSqlCondFactor*>& filters0, std::vector<TvxSqlCondFactor*>& filters1);
  // Adds to each side's filters those its join equalities carry over from
  // the other side's (srbDeriveFilter; see the unit body for which).
  void srbDeriveJoinFilters(uint8_t outerJoinKind, const std::vector<TvxSqlFieldProxy*>& fields0,
                            const std::vector<TvxSqlFieldProxy*>& fields1, std::vector<TvxSqlCondFactor*>& filters0,
                            std::vector<TvxSqlCondFactor*>& filters1);
  bool srbTryMergeJoin(bool optimise, uint8_t outerJoinKind, void* userData, int32_t& rowsVisited);
  bool srbMergeJoin(uint8_t outerJoinKind, const std::vector<TvxSqlCondFactor*>& joinFactors, int32_t& rowsVisited,
                    std::vector<TvxSqlCondFactor*>& filters1, std::vector<TvxSqlCondFactor*>& filters0);
  // The table to scan in join-key order: the table itself (through its
  // join index) or a new indirection table (the caller's).
  // `textOrder` (a key with text or GUID columns): only an index that
  // orders as it does serves, and without one the answer is nil (the side
  // is sorted in memory by srbSortMergeSide).
  TvxSqlTableProxy* srbPrepareMergeSide(TvxSqlTableProxy* table, const std::vector<TvxSqlFieldProxy*>& joinFields,
                                        std::vector<TvxSqlCondFactor*>& filters, bool& ownIndex, int64_t& rowsRead,
                                        const TvxSqlJoinKeys* textOrder, int side);
  // A side whose key holds text: the rows passing its filters, their keys
  // read by the join's compare engine and sorted by it (J2, NULL keys
  // first), their records' images kept in `images` (written from there,
  // B4, as the hash join writes its build side; nil: a side only counted,
  // which keeps none); where the engine has byte
  // forms (J4) each key's form is made once, into `forms`, and the rows
  // sorted by those (the sort's own buffers `area`'s); false when they
  // would take more than the query memory limit.
  bool srbSortMergeSide(TvxSqlTableProxy* table, int side, const std::vector<TvxSqlFieldProxy*>& joinFields,
                        std::vector<TvxSqlCondFactor*>& filters, const TvxSqlJoinKeys& keys,
                        std::vector<TvxSqlMergeRow>& rows, std::string& forms, std::vector<uint8_t>* images,
                        TvxSqlMergeArea& area, int64_t& rowsRead);
  bool srbCallHandler(void* userData);
  std::string srbSql(const TvxSqlNode* node) const;

  // The filters made by srbAddOuterFilters and srbDeriveJoinFilters.
  std::vector<std::unique_ptr<TvxSqlNode>> outerFilters_;
  // The standard join's filters of tables 0 and 1 from the WHERE (owned
  // by outerFilters_), for one execution.
  std::vector<TvxSqlCondFactor*> whereFilters_[2];
  TvxIndexDescriptor* order_ = nullptr;  // owned
  std::vector<TvxSqlRowBuilderTable> tables_;
  TvxSqlTableProxy* resultTable_ = nullptr;
  int32_t currentLevel_ = 0;
  TvxSqlBlock* logOwner_;
  TvxSqlDatabaseProxy* database_;
  int64_t rowsVisited_ = 0;
  std::unique_ptr<TvxSqlRecordCopier> copier_;
  std::vector<TvxSqlFieldProxy*> outputFields_;
  // The plain copies (source column, result field number) of the outputs.
  std::vector<std::pair<TvxSqlFieldProxy*, int32_t>> copyFields_;
  // The field numbers an unplanned build of one table reads (the copied
  // columns) when the keys of the index it walks may give its rows
  // (srbChooseKeyScan); empty: the records are read.
  std::optional<std::vector<int32_t>> keyScanFields_;
  // Those columns paired with their result fields (numbers of the table and
  // of the result), and whether the key scan now running writes them into
  // the result's record itself (srbWriteRow then neither initialises nor
  // copies it).
  std::vector<std::pair<int32_t, int32_t>> keyScanPairs_;
  bool keysInResult_ = false;
  // B464: the result's empty record image and the layout it was made for
  // (record length, field count, null bitmap offset; -1 before the first).
  std::vector<uint8_t> emptyImage_;
  int32_t imageLength_ = -1, imageFields_ = -1, imageBitmap_ = -1;
  // B8: the record test of the unplanned scan of one table, and its state
  // (0 none, 1 to be built after the condition's next evaluation, 2 built).
  TvxSqlRecordTest scanTest_;
  uint8_t scanTestState_ = 0;
  std::vector<TvxSqlTableProxy*> autoVirtual_;  // B6: tables given virtual indices
  // B7: the join indexes added for the current plan (table, name, virtual).
  struct TAutoIndex {
    TvxSqlTableProxy* Table;
    std::string Name;
    bool Virtual;
  };
  std::vector<TAutoIndex> autoAdded_;
  std::string orderIndex_;                      // the index the ordered table was read through
  std::vector<TvxSqlSimpleExpression*> outputExpressions_;
  TvxVariant outputValue_;  // reused by the default writer for every output value
  TvxSqlCondExp* joinCondition_;
  TvxSqlCondExp* where_ = nullptr;
  std::unique_ptr<TvxNRecordHash> matchHash_[2];
  TvxSqlRowHandler rowHandler_;
  uint8_t blobCopyOption_;
  TvxSqlContext* context_;
  int64_t rowsEmitted_ = 0;
  int64_t rowsWritten_ = 0;
  uint8_t stop_ = 0;
  uint8_t reverse_ = 0;
  uint8_t subQuery_;
  uint8_t loggingDone_ = 0;
  TvxSqlNode* select_;
  TvxSqlNode* joinExpression_;
  uint8_t outerJoinKind_ = 0;
  int32_t activeIndex_ = -1;
  TvxSqlOrderByScope* orderByScope_ = nullptr;
  uint8_t orderState_ = 0;
  int32_t lastJoinMethod_ = 0;
  std::vector<std::unique_ptr<TvxSqlRowRangeList>> plans_;  // one per OR-term
  // Per OR-term, the filters derived across its equi-joins; they live as
  // long as the plans, whose key relations may use them.
  std::vector<std::vector<std::unique_ptr<TvxSqlCondFactor>>> derived_;
  // The table of each derived filter (parallel to derived_): a plan made
  // again within one execution keeps the filters and logs them again.
  std::vector<std::vector<size_t>> derivedTables_;
  // Set while Execute plans again over added join indexes: the terms, the
  // tables and so the derived filters are those of the first plan.
  bool replanning_ = false;
  // While a term is planned: its factors, then those derived from them.
  std::vector<TvxSqlCondFactor*> planFactors_;
  // srbFactorTables: the tables each factor of the plans reads, for one
  // execution (a derived filter's entry goes with the filter).
  std::unordered_map<const TvxSqlCondFactor*, std::vector<int32_t>> factorTables_;
  bool planned_ = false;
  bool optimized_ = false;
  TvxNRecordHash* duplicates_ = nullptr;  // the OR-term duplicate hash of a planned run
  bool firstTerm_ = true;
  bool lastTerm_ = true;
};
