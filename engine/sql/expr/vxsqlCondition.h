// Search conditions: an OR list of terms (TvxSqlCondExp), each an AND list
// of factors (TvxSqlCondTerm), each an optional NOT before one predicate
// (TvxSqlCondFactor holding a TvxSqlCP), evaluated in three-valued logic
// (tri-state 0 unknown, 1 false, 2 true), with the questions the row
// builder and SELECT ask of them; the predicate contract TvxSqlCP; the
// comparison predicate TvxSqlCPSimple with its ALL/ANY clause; and the
// parenthesised-condition factor TvxSqlFacCond. Simplification lives in
// vxsqlSimplify.cpp, the other predicates in vxsqlPredicates.
//
// Invariants:
// C1. AND and OR results do not depend on the order of terms or factors:
//     false dominates AND, true dominates OR, otherwise unknown dominates.
// C2. A condition used as a value keeps NULL only for a single un-negated
//     predicate; any AND, OR or NOT turns unknown into False.
// C3. Constancy is decided once (E1 of the expression nodes).
// C4. Whether two values may be compared depends on the pair of their
//     result types alone, never on the side either stands on: both sides
//     of a comparison, an IN operand and each value of its list (or its
//     sub-query's column), a BETWEEN operand and each bound, a quantified
//     comparison's operand and its sub-query's column are held to
//     CheckComparableTypes, which accepts a pair its rule accepts read from
//     either side. No operand is asked to accept the other's type as an
//     assigned value would be (that rule reads one way: an integer target
//     refuses a double). A NULL literal among IN values or as a BETWEEN
//     bound compares with anything.
// C546. A factor the simplification derives from others (an implied
//     relation, Derived set) never decides a row the factors it rests on
//     decide otherwise: once the operands' types are known (the SELECT's
//     binding, DropUnsoundDerived) a derived comparison involving text
//     stays only where every operand of the relations it rests on and its
//     own compare alike (vxSqlTextsCompareAlike: one text type, trimmed
//     alike, one locale and one set of compare flags); otherwise it goes.
//     A derived factor never stands in for an original one: of equal
//     factors of a term the one kept is original where either was; of
//     equal terms the one kept has a factor derived where either had; a
//     term absorbs another only through its original factors.
#pragma once
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "vxsqlCondExp.h"
#include "vxsqlNameClasses.h"
#include "vxsqlNativeComparers.h"
#include "vxsqlRowRange.h"

enum : uint8_t { vxtsUnknown = 0, vxtsFalse = 1, vxtsTrue = 2 };
// TvxSqlCondFactor::Derived: derived with the columns it passes through
// known, or read from a stream without them.
enum : uint8_t { vxsqlDerivedKnownVia = 1, vxsqlDerivedUnknownVia = 2 };

// The relation's text ("=", "<=", ...), empty for 0 or an unknown code.
const char16_t* vxSqlRelationText(uint8_t relation);
// The relation holding exactly when `relation` does not.
uint8_t vxSqlInvertRelation(uint8_t relation);
// The relation seen from the other operand (0: cannot be swapped).
uint8_t vxSqlSwapRelation(uint8_t relation);
// Whether values of types A and B may be compared (C4: the same answer for
// B and A); `node` reaches the session options through its statement.
bool vxSqlTypesComparable(TvxSqlNode* node, uint8_t typeA, uint8_t typeB);
// Raises "Type mismatch (%s <> %s) when comparing %s " when A and B cannot
// be compared (vxSqlTypesComparable).
void CheckComparableTypes(TvxSqlNode* node, uint8_t typeA, uint8_t typeB, const std::string& text);
// The same with the text made only when it is raised.
void CheckComparableTypes(TvxSqlNode* node, uint8_t typeA, uint8_t typeB, const std::function<std::string()>& text);

class TvxSqlRowRangeList;
class TvxSqlCPContains;
class TvxSqlNativeComparer;
struct TvxSqlRecordTest;

// Base of every predicate: the contract the conditions, the row builder,
// the index-range code and SELECT use. Planner questions answer no rather
// than fail where the callers say so.
class TvxSqlCP : public TvxSqlExprNode {
  VX_CLASS_INFO(TvxSqlCP, TvxSqlExprNode)
 public:
  explicit TvxSqlCP(TvxSqlNode* parent) : TvxSqlExprNode(parent) {}
  int32_t GetResultDecimals(TvxSqlContext*) override { return 0; }
  int32_t GetResultSize(TvxSqlContext*) override { return 1; }
  uint8_t GetResultType(TvxSqlContext*) override { return vxtBoolean; }
  void DetermineConstant(TvxSqlContext*) override {
    ConstantDetermined = 1;
    Constant = 0;
  }

  // Resolves types and sets the prepared flag; every GetValue prepares first.
  virtual void Prepare(TvxSqlContext* context) { Prepared = 1; }
  // The truth state (vxtsUnknown, vxtsFalse, vxtsTrue) of a prepared
  // predicate that answers it without a value; false when it does not.
  virtual bool TryEvaluateState(TvxSqlContext* context, uint8_t& state) { return false; }
  // The predicate restricts a plain column of `table` to a value that does
  // not depend on it: the field, the exact flag, the value (a
  // TvxSqlSimpleExpression, for "IN" a TvxSqlSimpleExpressionList or a
  // sub-query), the relation seen from the column and the null-key flag.
  virtual bool IsKeyRelation(TvxSqlContext* context, TvxSqlTableProxy* table, uint8_t lookup, uint8_t& nullKey,
                             uint8_t& exact, TvxSqlNode*& value, uint8_t& relation, TvxSqlFieldProxy*& field) {
    return false;
  }
  // One side is a plain column of the named table, the other no column.
  virtual bool IsColumnVersusValue(const std::string& table) { return false; }
  // An equality between a column of table A and one of table B.
  virtual bool IsJoinRelation(TvxSqlContext* context, TvxSqlTableProxy* a, TvxSqlTableProxy* b, uint8_t lookup,
                              TvxSqlFieldProxy*& fieldA, TvxSqlFieldProxy*& fieldB) {
    return false;
  }
  virtual bool IsBareExpression() { return false; }
  // The expected type must be Boolean, else "Type mismatch".
  virtual void CheckType(TvxSqlContext* context, uint8_t fieldType);
  // True only when every column the predicate reads belongs to `table`
  // (their names appended).
  virtual bool CollectTableColumns(const std::string& table, std::vector<std::string>& names) = 0;
  // Re-points the column side of a comparison.
  virtual bool SetColumnRef(const std::string& table, const std::string& column) { return false; }
  virtual void ClearOperands() = 0;
  bool DependsOn(TvxSqlContext* context, TvxSqlTableProxy* table) override = 0;
  virtual std::string GetName() const = 0;
  // The predicate yields a Boolean (or NULL).
  virtual bool IsBoolean(TvxSqlContext* context) { return true; }
  // One side a plain column of the named table, the other a literal or a parameter.
  virtual bool IsColumnVersusConstant(const std::string& table) { return false; }
  // Compares a plain column of the table with a row-independent value.
  virtual bool IsRangeRelation(TvxSqlContext* context, TvxSqlTableProxy* table) { return false; }
  virtual bool IsRangeRelationOn(TvxSqlContext* context, TvxSqlTableProxy* table, std::string& fieldName) {
    return false;
  }
  virtual bool IsCorrelated(TvxSqlContext* context) = 0;
  bool IsRowIndependent(TvxSqlContext* context, bool allowColumns) override = 0;
  // A bare expression that is a plain column of the table.
  virtual bool IsBooleanColumn(TvxSqlContext* context, TvxSqlTableProxy* table, uint8_t& exact,
                               TvxSqlFieldProxy*& field) {
    return false;
  }
  // A bare expression that is a local variable.
  virtual bool IsVariable(TvxSqlContext* context, std::string& name) { return false; }
  // Either side a plain column of the named table.
  virtual bool IsRelationOnTable(const std::string& table) { return false; }
  // The predicate can be prepared without a row context.
  virtual bool IsStandalone() = 0;
  bool ReferencesTable(const std::string& name) override = 0;
  bool ReferencesColumn(const std::string& table, const std::string& column) override = 0;
  virtual bool DependsOnContext(TvxSqlContext* context) = 0;
  // OR-distribution must not copy the predicate.
  virtual bool MayBeCorrelated() { return false; }
  virtual bool Simplify() = 0;
  void Unbind() override {}
  // Prepares again for a new context (a filter reused on other records).
  virtual void PrepareFilter(TvxSqlContext* context) = 0;

  uint8_t Prepared = 0;

 protected:
  // Prepares when the flag is clear.
  void cpEnsurePrepared(TvxSqlContext* context) {
    if (Prepared == 0) Prepare(context);
  }
};

// The nil-safe questions over an operand that predicates forward.
bool vxSqlOperandIsPlainColumnOf(TvxSqlSimpleExpression* e, TvxSqlContext* context, TvxSqlTableProxy* table,
                                 uint8_t& exact, TvxSqlFieldProxy*& field);
// The operand is a single column reference whose qualifier names the table
// (an empty qualifier never does).
bool vxSqlOperandIsColumnOfTable(TvxSqlSimpleExpression* e, const std::string& table);
// The operand is a single column reference naming a field of the proxy:
// its qualifier is empty, the proxy's correlation name or (unless
// `correlationOnly`) its table name; `name` gets the column name.
bool vxSqlOperandNamesFieldOf(TvxSqlSimpleExpression* e, TvxSqlTableProxy* table, bool correlationOnly,
                              std::string& name);

class TvxSqlCPSimple : public TvxSqlCP {
  VX_SQL_NODE(TvxSqlCPSimple, TvxSqlCP)
 public:
  explicit TvxSqlCPSimple(TvxSqlNode* parent) : TvxSqlCP(parent) {}

  int32_t GetResultDecimals(TvxSqlContext* context) override;
  int32_t GetResultSize(TvxSqlContext* context) override;
  uint8_t GetResultType(TvxSqlContext* context) override;
  void Prepare(TvxSqlContext* context) override;
  void DetermineConstant(TvxSqlContext* context) override;
  void GetValue(TvxSqlContext* context, TvxVariant& value) override;
  TvxLocaleDescriptor* GetLocaleDescriptor(TvxSqlContext* context) override;
  bool IsBoolean(TvxSqlContext* context) override;
  std::string GetName() const override;
  void CheckType(TvxSqlContext* context, uint8_t fieldType) override;
  bool DependsOn(TvxSqlContext* context, TvxSqlTableProxy* table) override;
  bool IsAggregate(bool excludeLiterals) override { return Relation == 0 && Left && Left->IsAggregate(excludeLiterals); }
  bool ReferencesColumns() override;
  bool ReferencesTable(const std::string& name) override;
  bool ReferencesColumn(const std::string& table, const std::string& column) override;
  bool IsRowIndependent(TvxSqlContext* context, bool allowColumns) override;
  void Unbind() override;
  bool Simplify() override;
  bool IsKeyRelation(TvxSqlContext* context, TvxSqlTableProxy* table, uint8_t lookup, uint8_t& nullKey,
                     uint8_t& exact, TvxSqlNode*& value, uint8_t& relation, TvxSqlFieldProxy*& field) override;
  bool IsColumnVersusValue(const std::string& table) override;
  bool IsJoinRelation(TvxSqlContext* context, TvxSqlTableProxy* a, TvxSqlTableProxy* b, uint8_t lookup,
                      TvxSqlFieldProxy*& fieldA, TvxSqlFieldProxy*& fieldB) override;
  bool IsBareExpression() override { return Relation == 0; }
  bool CollectTableColumns(const std::string& table, std::vector<std::string>& names) override;
  bool SetColumnRef(const std::string& table, const std::string& column) override;
  void ClearOperands() override;
  bool IsColumnVersusConstant(const std::string& table) override;
  bool IsRangeRelation(TvxSqlContext* context, TvxSqlTableProxy* table) override;
  bool IsRangeRelationOn(TvxSqlContext* context, TvxSqlTableProxy* table, std::string& fieldName) override;
  bool IsCorrelated(TvxSqlContext* context) override;
  bool IsBooleanColumn(TvxSqlContext* context, TvxSqlTableProxy* table, uint8_t& exact,
                       TvxSqlFieldProxy*& field) override;
  bool IsVariable(TvxSqlContext* context, std::string& name) override;
  bool IsRelationOnTable(const std::string& table) override;
  bool IsStandalone() override { return true; }
  bool DependsOnContext(TvxSqlContext* context) override;
  void PrepareFilter(TvxSqlContext* context) override;
  bool TryEvaluateState(TvxSqlContext* context, uint8_t& state) override;
  // A comparison that can bound a key: relation 1-10, a right operand, no ALL/ANY.
  bool IsKeyComparison() const { return Relation >= 1 && Relation <= 10 && Right && !AllOrAny; }

  void Assign(const TvxSqlNode& source) override;
  bool IsEqual(const TvxSqlNode* other) const override;
  void LoadFromStream(TvxSqlPSMReader& reader) override;
  void SaveToStream(TvxSqlPSMWriter& writer) const override;
  void GetSQL(std::u16string& text) const override;
  void EnumNodes(const TvxSqlEnumNodesCallback& callback, void* userData, void* data, bool deep) override;
  ~TvxSqlCPSimple() override;

  std::unique_ptr<TvxSqlSimpleExpression> Left;
  std::unique_ptr<TvxSqlSimpleExpression> Right;  // nil for a bare expression or with ALL/ANY
  std::unique_ptr<TvxSqlNativeComparer> Comparer;  // chosen by Prepare, may be nil
  std::unique_ptr<TvxSqlConstantComparer> ConstComparer;  // chosen by Prepare, may be nil
  uint8_t Relation = 0;
  std::unique_ptr<class TvxSqlAllOrAnyClause> AllOrAny;
  TvxVariant ConstValue;
  PToken Token = nullptr;
  TvxLocaleDescriptor* LeftLocale = nullptr;
  TvxLocaleDescriptor* RightLocale = nullptr;
  uint8_t TrimLeft = 0;
  uint8_t TrimRight = 0;

 private:
  void cpEvaluate(TvxSqlContext* context, TvxVariant& value);
  // C4: the two operands' types are comparable (with a right operand).
  void csCheckOperandTypes(TvxSqlContext* context);
};

// ALL or ANY (SOME) over a sub-query on the right of a comparison.
class TvxSqlAllOrAnyClause : public TvxSqlNode {
  VX_SQL_NODE(TvxSqlAllOrAnyClause, TvxSqlNode)
 public:
  explicit TvxSqlAllOrAnyClause(TvxSqlNode* parent) : TvxSqlNode(parent) {}
  // Takes the sub-query (a TvxSqlSELECT).
  void SetQuery(std::unique_ptr<TvxSqlNode> query);

  void Assign(const TvxSqlNode& source) override;
  bool IsEqual(const TvxSqlNode* other) const override;
  void LoadFromStream(TvxSqlPSMReader& reader) override;
  void SaveToStream(TvxSqlPSMWriter& writer) const override;
  void GetSQL(std::u16string& text) const override;
  void EnumNodes(const TvxSqlEnumNodesCallback& callback, void* userData, void* data, bool deep) override;

  std::unique_ptr<TvxSqlNode> Query;
  uint8_t All = 0;  // 1 ALL, 0 ANY/SOME
};

class TvxSqlCondFactor : public TvxSqlExprNode {
  VX_SQL_NODE(TvxSqlCondFactor, TvxSqlExprNode)
 public:
  explicit TvxSqlCondFactor(TvxSqlNode* parent) : TvxSqlExprNode(parent) {}
  void SetPredicate(std::unique_ptr<TvxSqlCP> predicate) { Predicate = std::move(predicate); }

  int32_t GetResultDecimals(TvxSqlContext* context) override;
  int32_t GetResultSize(TvxSqlContext* context) override;
  uint8_t GetResultType(TvxSqlContext* context) override;
  void DetermineConstant(TvxSqlContext* context) override;
  bool IsAggregate(bool excludeLiterals) override { return Not == 0 && Predicate->IsAggregate(excludeLiterals); }
  uint8_t Evaluate(TvxSqlContext* context);
  void GetValue(TvxSqlContext* context, TvxVariant& value) override;
  bool IsBoolean(TvxSqlContext* context) { return Not != 0 || Predicate->IsBoolean(context); }
  void CheckType(TvxSqlContext* context, uint8_t fieldType);
  bool DependsOn(TvxSqlContext* context, TvxSqlTableProxy* table) override { return Predicate->DependsOn(context, table); }
  bool ReferencesColumns() override { return Predicate->ReferencesColumns(); }
  bool ReferencesTable(const std::string& name) override { return Predicate->ReferencesTable(name); }
  bool ReferencesColumn(const std::string& t, const std::string& c) override { return Predicate->ReferencesColumn(t, c); }
  bool IsRowIndependent(TvxSqlContext* context, bool allow) override { return Predicate->IsRowIndependent(context, allow); }
  void Unbind() override {
    Predicate->Unbind();
    for (auto& v : Via) v->Unbind();
  }
  // Planner questions (the predicate's, with NOT applied on top).
  bool IsKeyRelation(TvxSqlContext* context, TvxSqlTableProxy* table, uint8_t lookup, uint8_t& nullKey,
                     uint8_t& exact, TvxSqlNode*& value, uint8_t& relation, TvxSqlFieldProxy*& field);
  bool IsJoinRelation(TvxSqlContext* context, TvxSqlTableProxy* a, TvxSqlTableProxy* b, uint8_t lookup,
                      TvxSqlFieldProxy*& fieldA, TvxSqlFieldProxy*& fieldB);
  bool IsRangeRelation(TvxSqlContext* context, TvxSqlTableProxy* table);
  // Exceptions raised while answering count as no.
  bool IsRangeRelationOn(TvxSqlContext* context, TvxSqlTableProxy* table, std::string& fieldName);
  bool DependsOnContext(TvxSqlContext* context) { return Predicate->DependsOnContext(context); }
  bool SetColumnRef(const std::string& table, const std::string& column) {
    return Predicate->SetColumnRef(table, column);
  }
  bool IsRelationOnTable(const std::string& table) { return Predicate->IsRelationOnTable(table); }
  // "=" without ALL/ANY between two single column references of which
  // exactly one is qualified by the table.
  bool IsCrossTableEquality(const std::string& table);
  // One rewrite; true when the factor changed.
  bool Simplify();
  void PrepareFilter(TvxSqlContext* context) { Predicate->PrepareFilter(context); }

  void MarkTrue() { fcSetFixed(vxtsTrue); }
  void MarkFalse() { fcSetFixed(vxtsFalse); }
  void ClearMark() { fcSetFixed(0); }

  void Assign(const TvxSqlNode& source) override;
  bool IsEqual(const TvxSqlNode* other) const override;
  void LoadFromStream(TvxSqlPSMReader& reader) override;
  void SaveToStream(TvxSqlPSMWriter& writer) const override;
  void GetSQL(std::u16string& text) const override;
  void EnumNodes(const TvxSqlEnumNodesCallback& callback, void* userData, void* data, bool deep) override;

  uint8_t Not = 0;
  std::unique_ptr<TvxSqlCP> Predicate;
  uint8_t CachedState = 0;
  TvxVariant ConstValue;
  int32_t JoinLevel = 0;
  uint8_t Fixed = 0;
  // An implied relation the simplification added (C546): the columns the
  // relations it rests on pass through, besides its own operands (x = y
  // and y < 5 give x < 5 through y). Not part of the factor's equality or
  // its text; the stream keeps the mark alone (read back as
  // vxsqlDerivedUnknownVia).
  uint8_t Derived = 0;
  std::vector<std::unique_ptr<TvxSqlSimpleExpression>> Via;
  // Makes the factor an original one (C546).
  void ClearDerived() {
    Derived = 0;
    Via.clear();
  }

 private:
  uint8_t fcEvaluate(TvxSqlContext* context);
  void fcSetFixed(uint8_t value);
};

class TvxSqlCondTerm : public TvxSqlExprNode {
  VX_SQL_NODE(TvxSqlCondTerm, TvxSqlExprNode)
 public:
  explicit TvxSqlCondTerm(TvxSqlNode* parent) : TvxSqlExprNode(parent) {}
  TvxSqlCondFactor* AddFactor(std::unique_ptr<TvxSqlCondFactor> factor);
  int32_t GetFactorCount() const { return static_cast<int32_t>(Factors.size()); }
  TvxSqlCondFactor* GetFactor(int32_t index) const;
  // Removes without freeing (the caller takes the factor); "Factor not found" else.
  std::unique_ptr<TvxSqlCondFactor> RemoveFactor(TvxSqlCondFactor* factor);
  void Clear() { Factors.clear(); }

  int32_t GetResultDecimals(TvxSqlContext* context) override;
  int32_t GetResultSize(TvxSqlContext* context) override;
  uint8_t GetResultType(TvxSqlContext* context) override;
  void DetermineConstant(TvxSqlContext* context) override;
  bool IsAggregate(bool excludeLiterals) override {
    return Factors.size() == 1 && Factors[0]->IsAggregate(excludeLiterals);
  }
  uint8_t Evaluate(TvxSqlContext* context);
  void GetValue(TvxSqlContext* context, TvxVariant& value) override;
  bool IsBoolean(TvxSqlContext* context) { return Factors.size() != 1 || Factors[0]->IsBoolean(context); }
  void CheckType(TvxSqlContext* context, uint8_t fieldType);
  bool DependsOn(TvxSqlContext* context, TvxSqlTableProxy* table) override;
  bool ReferencesColumns() override;
  bool ReferencesTable(const std::string& name) override;
  bool ReferencesColumn(const std::string& t, const std::string& c) override;
  bool IsRowIndependent(TvxSqlContext* context, bool allow) override;
  void Unbind() override;
  // Recomputes the fixed value from the factors' marks.
  void ctUpdateFixed();
  TvxSqlCondFactor* InsertFactor(int32_t index, std::unique_ptr<TvxSqlCondFactor> factor);
  // Tri-state over the factors whose join level is at least `level` (a
  // term all of whose factors lie below counts as true).
  uint8_t EvaluateAtLevel(int32_t level, TvxSqlContext* context);
  // The factors of that level alone (with `outermost` also those reading
  // no table): a nested loop whose outer levels held theirs for the
  // current rows (a one-term inner join) needs no more of the term.
  uint8_t ctEvaluateLevelOnly(int32_t level, bool outermost, TvxSqlContext* context);
  // Sets every factor's join level against the list's tables.
  void AssignLevels(TvxSqlContext* context, TvxSqlRowRangeList* ranges);
  TvxSqlCPContains* GetContainsPredicate();
  // One rewrite; true when the term changed.
  bool Simplify();
  // The first positive BETWEEN split into operand >= lower and operand <=
  // upper (the same truth in every case, NULLs included); true when split.
  bool ctSplitBetween();
  // The same of factor i alone.
  bool ctSplitBetweenAt(size_t i);
  // One pass of the transitive closure of comparisons; true when a factor was added.
  bool DeriveImpliedRelations();
  // C546: removes the derived factors whose comparisons do not chain under
  // the operands' types (known once bound); true when any went.
  bool DropUnsoundDerived(TvxSqlContext* context);
  // Whether any factor is derived.
  bool HasDerived() const;
  // The access plan the row builder fills for this OR-term (owned).
  void SetAccessPlan(std::unique_ptr<TvxSqlRowRangeList> plan);
  TvxSqlRowRangeList* GetAccessPlan() const { return AccessPlan.get(); }
  ~TvxSqlCondTerm() override;

  void Assign(const TvxSqlNode& source) override;
  bool IsEqual(const TvxSqlNode* other) const override;
  void LoadFromStream(TvxSqlPSMReader& reader) override;
  void SaveToStream(TvxSqlPSMWriter& writer) const override;
  void GetSQL(std::u16string& text) const override;
  void EnumNodes(const TvxSqlEnumNodesCallback& callback, void* userData, void* data, bool deep) override;

  TvxSqlNodeVector<std::unique_ptr<TvxSqlCondFactor>> Factors;
  uint8_t CachedState = 0;
  TvxVariant ConstValue;
  uint8_t Fixed = 0;
  std::unique_ptr<TvxSqlRowRangeList> AccessPlan;

 private:
  uint8_t ctEvaluate(TvxSqlContext* context);
  bool ctRemoveDuplicates();
  // The numbers of the names the simplification compares (made when first asked).
  TvxSqlNameClasses& ctNameClasses();
  std::unique_ptr<TvxSqlNameClasses> nameClasses_;
};

class TvxSqlCondExp : public TvxSqlExprNode {
  VX_SQL_NODE(TvxSqlCondExp, TvxSqlExprNode)
 public:
  explicit TvxSqlCondExp(TvxSqlNode* parent) : TvxSqlExprNode(parent) {}
  TvxSqlCondTerm* AddTerm(std::unique_ptr<TvxSqlCondTerm> term);
  int32_t GetTermCount() const { return static_cast<int32_t>(Terms.size()); }
  TvxSqlCondTerm* GetTerm(int32_t index) const;
  void Clear() { Terms.clear(); }
  // The predicate of a one-term, one-factor condition, else nil.
  TvxSqlCP* SinglePredicate() const;
  TvxSqlCondFactor* SingleFactor() const;

  int32_t GetResultDecimals(TvxSqlContext* context) override;
  int32_t GetResultSize(TvxSqlContext* context) override;
  uint8_t GetResultType(TvxSqlContext* context) override;
  void DetermineConstant(TvxSqlContext* context) override;
  bool IsAggregate(bool excludeLiterals) override {
    return Terms.size() == 1 && Terms[0]->IsAggregate(excludeLiterals);
  }
  // Tri-state of the condition.
  uint8_t Evaluate(TvxSqlContext* context);
  // Tri-state over the factors whose join level is at least `level`.
  uint8_t EvaluateAtLevel(int32_t level, TvxSqlContext* context);
  void GetValue(TvxSqlContext* context, TvxVariant& value) override;
  std::string GetName() const;
  TvxLocaleDescriptor* GetLocaleDescriptor(TvxSqlContext* context) override;
  void CheckType(TvxSqlContext* context, uint8_t fieldType);
  bool IsBoolean(TvxSqlContext* context) { return Terms.size() != 1 || Terms[0]->IsBoolean(context); }
  bool DependsOn(TvxSqlContext* context, TvxSqlTableProxy* table) override;
  bool ReferencesColumns() override;
  bool ReferencesTable(const std::string& name) override;
  bool ReferencesColumn(const std::string& t, const std::string& c) override;
  bool IsRowIndependent(TvxSqlContext* context, bool allow) override;
  void Unbind() override;
  void PrepareFilter(TvxSqlContext* context);
  // Questions over all predicates: true when any says so.
  bool DependsOnContext(TvxSqlContext* context);
  bool MayBeCorrelated();
  // True only when every predicate says so.
  bool IsFilterCondition();
  bool CollectTableColumns(const std::string& table, std::vector<std::string>& names);
  // The single predicate's answer (one term with one factor), else false.
  bool IsCorrelated(TvxSqlContext* context);
  // Join levels of every factor against the list (the lowest index of a
  // range whose table the factor reads, the range count for none).
  void AssignLevels(TvxSqlContext* context, TvxSqlRowRangeList* ranges);
  // The CONTAINS predicate the condition consists of, or nil; CONTAINS
  // combined with other factors or terms raises.
  TvxSqlCPContains* GetContainsPredicate();
  // One rewrite; true when the condition changed.
  bool Simplify();
  // Only the BETWEEN split of each term (TvxSqlCondTerm::ctSplitBetween),
  // for a condition no other rewrite may touch; true when one split.
  bool ceSplitBetween();
  // SELECT rewrites (one-term conditions only): the first un-negated IN
  // over a one-table sub-query testing a column of the outer table.
  bool FindInSubqueryFactor(const std::string& database, const std::string& correlation, std::string& innerColumn,
                            std::string& innerTable, std::string& innerDatabase, std::string& outerColumn,
                            TvxSqlCondFactor*& factor);
  // A one-factor "=" between two columns, one qualified by `table` (and
  // named `column` when given): column := its name, other := the other side.
  bool FindColumnEquality(const std::string& table, std::string& column, std::string& other);

  void Assign(const TvxSqlNode& source) override;
  bool IsEqual(const TvxSqlNode* other) const override;
  void LoadFromStream(TvxSqlPSMReader& reader) override;
  void SaveToStream(TvxSqlPSMWriter& writer) const override;
  void GetSQL(std::u16string& text) const override;
  void EnumNodes(const TvxSqlEnumNodesCallback& callback, void* userData, void* data, bool deep) override;

  TvxSqlNodeVector<std::unique_ptr<TvxSqlCondTerm>> Terms;
  uint8_t CachedState = 0;
  TvxVariant ConstValue;

 private:
  uint8_t ceEvaluate(TvxSqlContext* context);
  bool ceRemoveDuplicates();
};

// The record test (TvxSqlRecordTest) a scan of `table` may apply before
// `condition` is evaluated: per term the leading factors that are integer
// columns of `table` compared with constants through the constant comparer,
// each as Evaluate answers it on the current record. A term refuses a
// record only where Evaluate would answer False having evaluated just those
// factors, so a refused record is one the condition does not accept and
// nothing else of the condition would have been evaluated for it. Ask after
// the condition has been evaluated once (the comparers are chosen then);
// answers false, `test` emptied, when some term has no such leading factor.
bool vxSqlBuildRecordTest(TvxSqlCondExp* condition, TvxSqlTableProxy* table, TvxSqlRecordTest& test);

// The factor test of the SELECT rewrites: a one-factor "=" between two
// columns (FindColumnEquality applied to a single factor).
bool vxSqlFactorColumnEquality(TvxSqlCondFactor* factor, const std::string& table, std::string& column,
                               std::string& other);

// A parenthesised condition or value as a factor of a value expression.
class TvxSqlFacCond : public TvxSqlFacOperand {
  VX_SQL_NODE(TvxSqlFacCond, TvxSqlFacOperand)
 public:
  explicit TvxSqlFacCond(TvxSqlNode* parent) : TvxSqlFacOperand(parent) {}
  TvxSqlCondExp* Cond() const { return static_cast<TvxSqlCondExp*>(Operand.get()); }

  void DetermineConstant(TvxSqlContext* context) override;
  bool IsAggregate(bool excludeLiterals) override { return Cond()->IsAggregate(excludeLiterals); }
  void CheckType(TvxSqlContext* context, uint8_t fieldType) override { Cond()->CheckType(context, fieldType); }
  bool DependsOn(TvxSqlContext* context, TvxSqlTableProxy* table) override { return Cond()->DependsOn(context, table); }
  TvxLocaleDescriptor* GetLocaleDescriptor(TvxSqlContext* context) override { return Cond()->GetLocaleDescriptor(context); }
  std::string GetName() const override { return Cond()->GetName(); }
  void GetValue(TvxSqlContext* context, TvxVariant& value) override;
  bool IsRowIndependent(TvxSqlContext* context, bool allow) override { return Cond()->IsRowIndependent(context, allow); }
  bool ReferencesTable(const std::string& name) override { return Cond()->ReferencesTable(name); }
  bool ReferencesColumn(const std::string& t, const std::string& c) override { return Cond()->ReferencesColumn(t, c); }
  void Unbind() override;

 protected:
  const TvxClassInfo& foOperandClass() const override { return TvxSqlCondExp::ClassInfo(); }
  bool foParenthesised() const override { return true; }
};
