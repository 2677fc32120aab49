// Phase 2 of the SQL parser: the builders that turn the replayed syntax
// tree of a script into SQL nodes (scripts and statements, queries and data
// manipulation, expressions and literals, data definition and routines).
// Constructs whose node classes this build does not hold are recognised by
// the grammar and refused here with "Not supported in this build: %s".
#pragma once
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "vxSQLParse.h"

class TvxSqlNode;
class TvxSqlBlock;
class TvxSqlRootNode;
class TvxSqlStatementBlock;
class TvxSqlCondExp;
class TvxSqlSimpleExpression;
class TvxSqlFac;
class TvxSqlFieldRef;
class TvxSqlLiteral;
class TvxSqlCP;
class TvxSqlCompareFlags;
class TvxSqlSELECT;
class TvxSqlTableExp;
class TvxSqlTableRef;
class TvxSqlJoinTableExp;
class TvxSqlNonJoinTableTerm;
class TvxSqlNonJoinTablePrimary;
class TvxSqlNodeList;
class TvxSqlOrderList;
class TvxSqlTableElement;
class TvxSqlTableConstraint;
class TvxSqlAggregate;
struct TvxSqlRoutineCharacteristics;

// Indices of the alternatives of statement-body (the grammar's order).
enum : int32_t {
  sbInsert, sbUpdate, sbDelete, sbLog, sbCreate, sbDrop, sbAlter, sbAssert, sbTableExpression, sbReturn,
  sbDeclare, sbSet, sbLeave, sbIterate, sbIf, sbWhile, sbRepeat, sbCall, sbRoutineInvocation, sbStartTransaction,
  sbCommit, sbRollback, sbTry, sbSignal, sbSetPasswords, sbCompound
};

// What data-type yields (copied by the callers into their nodes).
struct TvxSqlTypeDesc {
  uint8_t FieldType = 0;
  int32_t Size = 0;
  int32_t Scale = 0;
  int32_t AutoIncFirst = 1;
  int32_t AutoIncSecond = 1;
  int32_t CodePage = 0;
  PToken CharacterSet = nullptr;
  int32_t Locale = 0;
  PToken Collation = nullptr;
  bool HasCollation = false;  // a collation clause was written
  bool IgnoreKanaType = false, IgnoreNonSpace = false, IgnoreSymbols = false, IgnoreWidth = false;
  bool UseStringSort = false;
};

// Default kinds of default-value: 0 NULL, 1 literal, 2 EMPTY, 3 current
// date, 4 current time, 5 current timestamp, 6 new GUID, 7 current user.
struct TvxSqlDefaultDesc {
  int32_t Kind = 0;
  std::unique_ptr<TvxSqlLiteral> Literal;
};

class TvxSqlTreeBuilder {
 public:
  // `simplifiedAfter`: the block is simplified before anything else reads
  // it, so the outermost SELECT of a query statement may have its select
  // items made in their simplified form (BuildSelect).
  explicit TvxSqlTreeBuilder(TvxSQLParser* parser, bool simplifiedAfter = false)
      : p_(parser), simplifiedAfter_(simplifiedAfter) {}
  std::unique_ptr<TvxSqlBlock> BuildBlock(int32_t root);

  // Pieces the statement builders share (also used by tests).
  void BuildDataType(int32_t n, TvxSqlTypeDesc& type);
  void BuildDefaultValue(int32_t n, TvxSqlNode* parent, TvxSqlDefaultDesc& value);

 private:
  // ---- syntax tree navigation ----
  int32_t Kid(int32_t n, int32_t k) const { return p_->CstChild(n, k); }
  int32_t Count(int32_t n) const { return p_->Cst(n).Count; }
  int32_t AltIndex(int32_t n) const;
  int32_t Sub(int32_t n) const { return Kid(n, 0); }  // the child of an alternative or present option
  bool Has(int32_t n) const;                         // an option that is present
  PToken Tok(int32_t n) const;                       // the first token at or below n
  int32_t TokIndex(int32_t n) const;
  int32_t IntOf(int32_t n) const;
  int64_t Int64Of(int32_t n) const;
  int32_t ListItems(int32_t n) const { return (Count(n) + 1) / 2; }
  int32_t ListItem(int32_t n, int32_t i) const { return Kid(n, 2 * i); }
  int32_t ListSep(int32_t n, int32_t i) const { return Kid(n, 2 * i - 1); }  // before item i (i >= 1)
  [[noreturn]] static void NotSupported(const char* what);

  // ---- scripts and statements ----
  TvxSqlRootNode* BuildStatement(int32_t n, TvxSqlNode* parent);
  TvxSqlRootNode* BuildStatementBody(int32_t n, TvxSqlNode* parent);
  TvxSqlStatementBlock* BuildCompound(int32_t n, TvxSqlNode* parent);
  void BuildStatementList(int32_t n, TvxSqlStatementBlock* block);
  TvxSqlRootNode* BuildSetPasswords(int32_t n, TvxSqlNode* parent);

  // ---- expressions ----
  std::unique_ptr<TvxSqlCondExp> BuildSearchCondition(int32_t n, TvxSqlNode* parent);
  std::unique_ptr<TvxSqlCP> BuildPredicate(int32_t n, TvxSqlNode* parent);
  std::unique_ptr<TvxSqlSimpleExpression> BuildValueExpression(int32_t n, TvxSqlNode* parent);
  std::unique_ptr<TvxSqlFac> BuildFactor(int32_t n, TvxSqlNode* parent);
  std::unique_ptr<TvxSqlFieldRef> BuildNameReference(int32_t n, TvxSqlNode* parent);
  std::unique_ptr<TvxSqlLiteral> BuildLiteral(int32_t alt, int32_t n, TvxSqlNode* parent);
  std::unique_ptr<TvxSqlLiteral> BuildStringLiteral(int32_t n, TvxSqlNode* parent);
  std::unique_ptr<TvxSqlLiteral> BuildIntervalLiteral(int32_t n, TvxSqlNode* parent);
  std::unique_ptr<TvxSqlLiteral> BuildBinaryLiteral(int32_t n, TvxSqlNode* parent);
  void BuildCompareFlags(int32_t n, TvxSqlTypeDesc& type);
  void BuildCollation(int32_t n, TvxSqlTypeDesc& type);
  std::unique_ptr<TvxSqlNode> BuildSpecialFunction(int32_t n, TvxSqlNode* parent);
  std::unique_ptr<TvxSqlNode> BuildAggregate(int32_t n, TvxSqlNode* parent);
  std::unique_ptr<TvxSqlCP> BuildTailPredicate(int32_t seq, TvxSqlNode* parent);
  std::unique_ptr<TvxSqlCompareFlags> BuildCompareFlagsNode(const TvxSqlTypeDesc& type, TvxSqlNode* parent);

  // ---- statements (vxSQLParseBuildStmt) ----
  int32_t LastTokIndex(int32_t n) const;  // -1 when the subtree has no token
  std::u16string SourceText(int32_t first, int32_t last) const;
  void QualifiedName(int32_t n, PToken& database, PToken& object) const;
  std::unique_ptr<TvxSqlStatementBlock> BuildListBlock(int32_t n, TvxSqlNode* parent);
  TvxSqlRootNode* BuildProceduralBody(int32_t alt, int32_t body, TvxSqlNode* parent);
  TvxSqlRootNode* BuildInsert(int32_t n, TvxSqlNode* parent);
  TvxSqlRootNode* BuildUpdate(int32_t n, TvxSqlNode* parent);
  TvxSqlRootNode* BuildDelete(int32_t n, TvxSqlNode* parent);
  TvxSqlRootNode* BuildDeclare(int32_t n, TvxSqlNode* parent);
  TvxSqlRootNode* BuildSet(int32_t n, TvxSqlNode* parent);
  TvxSqlRootNode* BuildIf(int32_t n, TvxSqlNode* parent);
  TvxSqlRootNode* BuildReturn(int32_t n, TvxSqlNode* parent);
  TvxSqlRootNode* BuildCall(int32_t n, TvxSqlNode* parent, bool invocation);
  TvxSqlRootNode* BuildLog(int32_t n, TvxSqlNode* parent);
  TvxSqlRootNode* BuildTry(int32_t n, TvxSqlNode* parent);
  TvxSqlRootNode* BuildCreate(int32_t n, TvxSqlNode* parent);
  TvxSqlRootNode* BuildCreateTable(int32_t n, TvxSqlNode* parent);
  TvxSqlRootNode* BuildCreateIndex(int32_t n, TvxSqlNode* parent);
  TvxSqlRootNode* BuildCreateFunction(int32_t n, TvxSqlNode* parent, int32_t createToken);
  TvxSqlRootNode* BuildCreateProcedure(int32_t n, TvxSqlNode* parent, int32_t createToken);
  TvxSqlRootNode* BuildCreateTrigger(int32_t n, TvxSqlNode* parent, int32_t createToken);
  TvxSqlRootNode* BuildDrop(int32_t n, TvxSqlNode* parent);
  TvxSqlRootNode* BuildAlter(int32_t n, TvxSqlNode* parent);
  std::unique_ptr<TvxSqlTableElement> BuildColumnDefinition(int32_t n, TvxSqlNode* parent);
  std::unique_ptr<TvxSqlTableConstraint> BuildTableConstraint(int32_t n, TvxSqlNode* parent);
  void ApplyType(const TvxSqlTypeDesc& type, TvxSqlTableElement& element);
  void ReferentialActions(int32_t rep, int32_t& updateRule, int32_t& deleteRule);
  void Characteristics(int32_t rep, TvxSqlRoutineCharacteristics& characteristics);

  // ---- queries (vxSQLParseBuildQuery) ----
 public:
  std::unique_ptr<TvxSqlSELECT> BuildSelect(int32_t n, TvxSqlNode* parent);
  std::unique_ptr<TvxSqlTableExp> BuildTableExpression(int32_t n, TvxSqlNode* parent);

 private:
  std::unique_ptr<TvxSqlJoinTableExp> BuildJoin(int32_t primary, int32_t clauses, int32_t count, TvxSqlNode* parent);
  void FillJoinClause(int32_t n, TvxSqlJoinTableExp* join);
  std::unique_ptr<TvxSqlTableRef> BuildTablePrimary(int32_t n, TvxSqlNode* parent);
  std::unique_ptr<TvxSqlTableRef> BuildTableReference(int32_t n, TvxSqlNode* parent);
  std::unique_ptr<TvxSqlTableRef> BuildFromItem(int32_t n, TvxSqlNode* parent);
  std::unique_ptr<TvxSqlNonJoinTableTerm> BuildNonJoinTerm(int32_t n, TvxSqlNode* parent);
  std::unique_ptr<TvxSqlNonJoinTablePrimary> BuildNonJoinPrimary(int32_t n, TvxSqlNode* parent);
  std::unique_ptr<TvxSqlNodeList> BuildColumnNameList(int32_t n, TvxSqlNode* parent);
  std::unique_ptr<TvxSqlOrderList> BuildOrderList(int32_t n, TvxSqlNode* parent);
  // Gives a trailing correlation name to the table reference that holds the
  // expression ("Invalid class typecast" for any other holder).
  void GiveCorrelationName(int32_t optCorrelation, TvxSqlNode* parent);
  int32_t NestedSelect(int32_t n) const;  // the select inside nested-select

  // A plain column select item in the form the simplification gives it.
  std::unique_ptr<TvxSqlFac> BuildUnwrappedSelectColumn(int32_t searchCondition, TvxSqlNode* parent);

  // The aggregates built since `first` (those of the statement just built,
  // whole) stand where a query feeds them: in the select list or HAVING of
  // the SELECT they belong to (vxSqlAggregateHome), outside the argument of
  // another aggregate. Anywhere else (WHERE, ON, a CHECK constraint, SET,
  // VALUES, a procedural statement) they are refused, as nested ones are.
  void CheckAggregatePlaces(std::size_t first) const;

  TvxSQLParser* p_;
  TvxSqlBlock* script_ = nullptr;
  // Every aggregate built, with its first token, for CheckAggregatePlaces.
  std::vector<std::pair<TvxSqlAggregate*, PToken>> aggregates_;
  const bool simplifiedAfter_;
  // Set for the statement's outermost SELECT only, taken by BuildSelect.
  bool unwrapNextSelect_ = false;
};
