// Data manipulation and transaction statements: INSERT INTO (DEFAULT
// VALUES, VALUES rows, a table expression), UPDATE ... SET ... [WHERE],
// DELETE FROM ... [WHERE], START TRANSACTION, COMMIT and ROLLBACK, and the
// assignment-compatibility rule of values to columns.
//
// Invariants:
// D1. Outside an explicit transaction every data change runs in a
//     transaction of its own limited to its table: it commits only when
//     every row succeeded and rolls back on any failure code or exception,
//     so a failed statement leaves no row of its own behind.
// D2. A data change that rolls the database's transaction back (a failed
//     DEFAULT VALUES or table-expression INSERT, any failed UPDATE or
//     DELETE, any exception) clears the proxy's explicit-transaction flag.
// D3. UPDATE and DELETE first collect the record references of the rows
//     to change and only then change them, so the scan never meets its own
//     changes; UPDATE computes every value of a row before it stores any.
// D4. START TRANSACTION sets the explicit-transaction flag only when the
//     start succeeded; COMMIT and ROLLBACK clear it only after the engine
//     answered success.
// D5. Inside an explicit transaction UPDATE and DELETE take their table
//     for writing (the transaction's exclusive hold of the table, waiting
//     for it) before they read a row, as their own transaction does outside
//     one (D1). Reading first under a shared hold and taking the exclusive
//     one at the first changed row would let two sessions changing the same
//     table each wait for the other's shared hold, one of them ending as a
//     deadlock victim. A refusal rolls back as a failed change does (D2).
// D6. A data change over a table of its own database (INSERT of VALUES or
//     DEFAULT VALUES, UPDATE, DELETE, holding no query) lets its table's
//     cursor go between runs and keeps its binding and plan: a later run
//     takes a new cursor only over the definition it was bound to (P5 of
//     the table proxy) while no function has taken a column's name and
//     the functions it holds are still the lookup's (see
//     vxSqlNamesTakenByFunctions); otherwise it is reset and binds anew. A reset lets go of the
//     table reference's table as well, so the next binding opens the table
//     as it is then.
// D7. UPDATE and DELETE change their rows without a transaction level per
//     row where their table's cursor is a table cursor of the database's
//     own context (TC120 of the table cursor, which keeps a row's level
//     on a table with referential-integrity or full-text engines): every failed row is followed
//     by D2's rollback of the level that holds the whole statement (its own
//     transaction, or the explicit one), which undoes the failed row with
//     the rows before it. When that rollback fails, the transaction is
//     marked corrupt (it can only be rolled back).
// D210. UPDATE and DELETE whose WHERE is one equality of an integer column
//     with a parameter or a literal, where that column is the only field of
//     a unique unfiltered index of the table (its keys holding a NULL may
//     repeat: the value compared is never NULL), collect their references by
//     one probe of that index (the probe the row ranges make for such an
//     equality, R3 of the row ranges: a NULL value matches no row) in place
//     of a run of the row builder, from their second run on (the first binds
//     the condition through the builder). The probe reads the same index
//     entries under the same transaction and counts each found entry as a
//     row read, as the builder's probe does; a value of another type leaves
//     that run to the row builder, a probe the table's cursor refuses the
//     statement until it binds again. The statement's optimiser log keeps
//     the builder. The probe leaves the table's active index, its range and
//     position alone (TC292 of the table cursor): no switch to the index and
//     back for each run.
// D340. UPDATE refuses a SET value whose type its column cannot take
//     (under the database's NONSTRICTASSIGNMENT option in force) before it
//     reads a row. A binding whose SET expressions are made of literals,
//     columns and their arithmetic alone (no parameter, variable, function
//     or sub-query: nothing whose type a run may change) and pass under
//     either rule is checked at its first run only; every other binding on
//     every run. The binding and its column types stay until a reset or a
//     new binding, each of which clears the mark (a reattached table has
//     its definition, D6).
// D440. An UPDATE whose one SET item gives a SMALLINT, INTEGER or BIGINT
//     column that column plus or minus a constant integer (SET V = V + 1)
//     works the new value out on the row's bytes: the shape is read once
//     per binding (its nodes, their resolution and the column's type stay
//     until a reset or a new binding, which clear it, as D340's mark), the
//     constant asked on every run. Only a row whose column is not NULL and
//     whose sum lies within the column's type is changed so; every other
//     row takes the general evaluation and assignment, which answer NULL or
//     raise as ever. The row then goes to the same ModifyRecord.
// D8. An INSERT of VALUES rows finds the field of each target column once
//     per binding (the column list and the table's fields stay until the
//     binding goes: siBind, a reset and the table's release clear what was
//     found). A value that is one query parameter or a constant (a literal,
//     or an expression of literals) is read where it lies, without a copy,
//     and checked and stored as the general path checks and stores it: the
//     parameter's current type and value (its type as the parameter list
//     holds it now, a BLOB's envelope left to the general path), the
//     constant's type and value as its expression works them out.
// D441. Inside an explicit transaction a run of UPDATE or DELETE takes its
//     table for writing (D5) again only where its last take was not made
//     by the same cursor in the same transaction under the same link stamp
//     of that transaction, or where the transaction's state now refuses
//     access: the take left the transaction's link of the table granted
//     exclusive, and a granted link stays so until the transaction lets it
//     go, which gives the transaction a new link stamp (TC321 of the table
//     cursor; no other transaction ever has that stamp). A failed take
//     forgets the last one.
#pragma once
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "vxsqlBaseFieldRef.h"
#include "vxsqlStmtCommon.h"

class TvxSqlTableProxy;
class TvxSqlFieldProxy;
class TvxSqlTableFieldProxy;
class TvxSqlSimpleExpression;
class TvxSqlCondExp;
class TvxSqlTableRef;

// Assignment compatibility of a value of type `source` to a column of type
// `target` (field type ordinals). `parameter`: the value is a single query
// parameter; `parameterIsNull`: its current value is Null; `nonStrict`: the
// "NONSTRICTASSIGNMENT" rule replaces the strict one.
bool vxSqlAssignmentCompatible(uint8_t source, uint8_t target, bool parameter, bool parameterIsNull,
                               bool nonStrict);

// INSERT INTO table [(columns)] DEFAULT VALUES | VALUES ... | query.
class TvxSqlINSERT : public TvxSqlColumnListOwner {
  VX_SQL_LOCK_NODE(TvxSqlINSERT, TvxSqlColumnListOwner)
 public:
  TvxSqlINSERT(TvxSqlNode* parent, IvxSqlLockContainer* container);
  ~TvxSqlINSERT() override;
  int32_t GetStreamVersion() const override { return 2; }
  VX_SQL_STATEMENT_OPERATIONS

  TvxSqlName TableName;
  TvxSqlName Qualifier;                         // database before ".", may be empty
  std::unique_ptr<TvxSqlNodeList> ColumnNames;  // of TvxSqlInsertItem; nil: all columns
  bool DefaultValues = false;
  bool Bound = false;
  std::unique_ptr<TvxSqlNode> Source;  // TvxSqlTableExp, or nil
  std::unique_ptr<TvxSqlNode> Rows;    // TvxSqlValueListList, or nil
  TvxSqlTableProxy* Table = nullptr;   // from binding to reset
  bool OwnsTable = false;

  // D6: lets the table's cursor go and keeps the binding; false (nothing
  // changed) for a statement that cannot (the caller resets it).
  bool siDetachTable();
  // D6: takes a new cursor over the detached table; false when the binding
  // must be made anew (the caller resets it).
  bool siReattachTable();
  bool siTableDetached() const;

 private:
  int8_t detachable_ = -1;  // D6: -1 not asked since the binding
  TvxSqlKeptNames detachedNames_;
  // D8: the field of each target column, found at the binding's first row.
  std::vector<TvxSqlTableFieldProxy*> targets_;
  std::vector<TvxSqlTableFieldProxy*>& siTargets();
  void siBind(TvxSqlContext* context);
  void siReleaseTable();
  int32_t siInsertDefaultValues();
  int32_t siInsertRows(TvxSqlContext* context, int32_t& rowsAffected);
  int32_t siInsertSource(TvxSqlContext* context, int32_t& rowsAffected);
  static void siTableChanged(void* data, TvxSqlTableProxy* table);
};

// One item of an UPDATE's SET list: name = DEFAULT | NULL | expression.
class TvxSqlUpdateItem : public TvxSqlColumnDefiner {
  VX_SQL_NODE(TvxSqlUpdateItem, TvxSqlColumnDefiner)
 public:
  explicit TvxSqlUpdateItem(TvxSqlNode* parent);
  ~TvxSqlUpdateItem() override;
  VX_SQL_NODE_OPERATIONS
  void DefineColumn(TvxSqlColumnListOwner* owner) override;

  TvxSqlName ColumnName;
  bool Default = false;
  std::unique_ptr<TvxSqlSimpleExpression> Expression;  // nil: NULL (or DEFAULT)
  TvxSqlFieldProxy* Field = nullptr;                   // set by binding
  TvxVariant Value;                                    // computed for the current row
};

// The SET items of an UPDATE in written order.
class TvxSqlUpdateList : public TvxSqlNodeList {
  VX_SQL_NODE(TvxSqlUpdateList, TvxSqlNodeList)
 public:
  explicit TvxSqlUpdateList(TvxSqlNode* parent) : TvxSqlNodeList(parent) {}
  TvxSqlUpdateItem* GetItem(int32_t index) const { return static_cast<TvxSqlUpdateItem*>(snlGetItem(index)); }
};

// D441: what a data change's last take of its table for writing was made
// under (nil: none).
struct TvxSqlWriteTake {
  const void* Cursor = nullptr;
  const void* Transaction = nullptr;
  uint64_t LinkStamp = 0;
};

// DELETE FROM table [WHERE condition].
class TvxSqlDELETE : public TvxSqlColumnListOwner {
  VX_SQL_LOCK_NODE(TvxSqlDELETE, TvxSqlColumnListOwner)
 public:
  TvxSqlDELETE(TvxSqlNode* parent, IvxSqlLockContainer* container);
  ~TvxSqlDELETE() override;
  VX_SQL_STATEMENT_OPERATIONS
  TvxSqlFieldProxy* ResolveField(TvxSqlContext* context, bool inAggregate, const std::string& tableName,
                                 const std::string& columnName, TvxSqlPosition position,
                                 TvxSqlNode* requestingNode, uint8_t outer, bool& resolvedOuter,
                                 bool raiseIfUnknown) override;

  std::unique_ptr<TvxSqlNode> TableRef;      // TvxSqlTableRef
  std::unique_ptr<TvxSqlCondExp> Where;      // may be nil
  bool Bound = false;
  std::unique_ptr<TvxObject> RowBuilder;     // TvxSqlRowBuilder, made at the first execution
  TvxObject* RowBuilderObject = nullptr;     // the same, as made
  std::vector<int64_t> References;           // collected by one execution
  TvxSqlTableProxy* Table = nullptr;         // the table reference's table
  bool OwnsTable = false;

  // D6: as TvxSqlINSERT's siDetachTable, siReattachTable, siTableDetached.
  bool sdDetachTable();
  bool sdReattachTable();
  bool sdTableDetached() const;

 protected:
  int8_t detachable_ = -1;  // D6: -1 not asked since the binding
  TvxSqlKeptNames detachedNames_;
  TvxSqlWriteTake taken_;  // D441
  void sdBindTable(TvxSqlContext* context);
  // Called by sdBindTable once the table is bound, before the statement
  // counts as bound: what a subclass binds over it (nothing here).
  virtual void sdTableBound(TvxSqlTableRef* ref);
  void sdReleaseTable();
  // D210: the keyed WHERE, worked out once per binding.
  struct TKeyedWhere {
    int8_t State = -1;  // -1 not asked since the binding, 0 not keyed, 1 keyed
    std::string Index;
    int32_t Number = -1;                       // where Index was found last (-1: not yet)
    TvxSqlSimpleExpression* Value = nullptr;  // a node of Where
  } keyed_;
  bool sdKeyedWhere(TvxSqlContext* context);
  // D210: References by one probe of the keyed WHERE's index; false, with
  // nothing collected, where the probe does not serve this run.
  bool sdKeyedCollect(TvxSqlContext* context, int32_t& rowsRead);
  // Runs the row builder over the WHERE condition collecting References.
  void sdCollect(TvxSqlContext* context, int32_t& rowsRead);
  // Collects the rows, then deletes them (or, for UPDATE, changes them).
  int32_t sdRun(TvxSqlContext* context, int32_t& rowsRead, int32_t& rowsAffected, bool update);
  static void sdTableChanged(void* data, TvxSqlTableProxy* table);
};

// UPDATE table SET items [WHERE condition].
class TvxSqlUPDATE : public TvxSqlDELETE {
  VX_SQL_LOCK_NODE(TvxSqlUPDATE, TvxSqlDELETE)
 public:
  TvxSqlUPDATE(TvxSqlNode* parent, IvxSqlLockContainer* container);
  ~TvxSqlUPDATE() override;
  VX_SQL_STATEMENT_OPERATIONS

  std::unique_ptr<TvxSqlUpdateList> SetList;
  int32_t LastCount = 0;

  // The SET values against their columns (the type-mismatch refusal).
  // D340: once per binding where no run can answer otherwise.
  void suCheckTypes(TvxSqlContext* context);
  // Computes every value of the current row, stores them, writes the row back.
  int32_t suChangeRow(TvxSqlContext* context);

 protected:
  // The SET columns over the bound table; clears the D340 marks.
  void sdTableBound(TvxSqlTableRef* ref) override;

 private:
  bool typesSettled_ = false;  // D340: set by suCheckTypes, cleared with the binding
  int8_t typesFixed_ = -1;     // D340: every SET type fixed by the binding (-1: not asked since it)
  // D440: the SET V = V +/- constant shape (-1 not asked since the binding,
  // 0 not that shape, 1 that shape: its column and constant term).
  int8_t stepShape_ = -1;
  TvxSqlFieldProxy* stepField_ = nullptr;
  TvxSqlNode* stepTerm_ = nullptr;  // a TvxSqlTerm of the SET expression
  bool suStepShape(TvxSqlContext* context);
  // D440: the row changed in place; false where the general path must run.
  bool suStepRow(TvxSqlContext* context, int32_t& code);
};

// START TRANSACTION [SERIALIZABLE | SNAPSHOT].
class TvxSqlBeginTransaction : public TvxSqlRootNode {
  VX_SQL_LOCK_NODE(TvxSqlBeginTransaction, TvxSqlRootNode)
 public:
  TvxSqlBeginTransaction(TvxSqlNode* parent, IvxSqlLockContainer* container) : TvxSqlRootNode(parent, container) {}
  int32_t GetStreamVersion() const override { return 2; }
  std::unique_ptr<TvxSqlNode> Clone(TvxSqlNode* newParent) const override;
  VX_SQL_STATEMENT_OPERATIONS

  bool Snapshot = false;
};

// COMMIT [WORK].
class TvxSqlCommitTransaction : public TvxSqlRootNode {
  VX_SQL_LOCK_NODE(TvxSqlCommitTransaction, TvxSqlRootNode)
 public:
  TvxSqlCommitTransaction(TvxSqlNode* parent, IvxSqlLockContainer* container) : TvxSqlRootNode(parent, container) {}
  VX_SQL_STATEMENT_OPERATIONS
};

// ROLLBACK [WORK].
class TvxSqlRollbackTransaction : public TvxSqlRootNode {
  VX_SQL_LOCK_NODE(TvxSqlRollbackTransaction, TvxSqlRootNode)
 public:
  TvxSqlRollbackTransaction(TvxSqlNode* parent, IvxSqlLockContainer* container)
      : TvxSqlRootNode(parent, container) {}
  VX_SQL_STATEMENT_OPERATIONS
};
