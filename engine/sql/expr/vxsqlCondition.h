// Search conditions: an OR list of terms (TvxSqlCondExp), each an AND list
// of factors (TvxSqlCondTerm), each an optional NOT before one predicate
// (TvxSqlCondFactor holding a TvxSqlCP), evaluated in three-valued logic
// (tri-state 0 unknown, 1 false, 2 true); the comparison predicate
// TvxSqlCPSimple; and the parenthesised-condition factor TvxSqlFacCond.
//
// Invariants:
// C1. AND and OR results do not depend on the order of terms or factors:
//     false dominates AND, true dominates OR, otherwise unknown dominates.
// C2. A condition used as a value keeps NULL only for a single un-negated
//     predicate; any AND, OR or NOT turns unknown into False.
// C3. Constancy is decided once (E1 of the expression nodes).
#pragma once
#include <cstdint>
#include <memory>
#include <vector>

#include "vxsqlCondExp.h"

enum : uint8_t { vxtsUnknown = 0, vxtsFalse = 1, vxtsTrue = 2 };

// The relation's text ("=", "<=", ...), empty for 0 or an unknown code.
const char16_t* vxSqlRelationText(uint8_t relation);
// The relation holding exactly when `relation` does not.
uint8_t vxSqlInvertRelation(uint8_t relation);
// The relation seen from the other operand (0: cannot be swapped).
uint8_t vxSqlSwapRelation(uint8_t relation);
// Raises "Type mismatch (%s <> %s) when comparing %s " when A and B cannot
// be compared; `node` reaches the session options through its statement.
void CheckComparableTypes(TvxSqlNode* node, uint8_t typeA, uint8_t typeB, const std::string& text);

// Base of every predicate.
class TvxSqlCP : public TvxSqlExprNode {
  VX_CLASS_INFO(TvxSqlCP, TvxSqlExprNode)
 public:
  explicit TvxSqlCP(TvxSqlNode* parent) : TvxSqlExprNode(parent) {}
  int32_t GetResultSize(TvxSqlContext*) override { return 1; }
  uint8_t GetResultType(TvxSqlContext*) override { return vxtBoolean; }
  void DetermineConstant(TvxSqlContext*) override {
    ConstantDetermined = 1;
    Constant = 0;
  }
  virtual void Prepare(TvxSqlContext* context) { Prepared = 1; }
  // The predicate yields a Boolean (or NULL).
  virtual bool IsBoolean(TvxSqlContext* context) { return true; }
  virtual std::string GetName() const { return "COND"; }
  virtual void CheckType(TvxSqlContext* context, uint8_t fieldType) {}
  virtual bool Simplify() { return false; }
  uint8_t Prepared = 0;
};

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

  void Assign(const TvxSqlNode& source) override;
  bool IsEqual(const TvxSqlNode* other) const override;
  void LoadFromStream(TvxSqlPSMReader& reader) override;
  void SaveToStream(TvxSqlPSMWriter& writer) const override;
  void GetSQL(std::u16string& text) const override;
  void EnumNodes(const TvxSqlEnumNodesCallback& callback, void* userData, void* data, bool deep) override;

  std::unique_ptr<TvxSqlSimpleExpression> Left;
  std::unique_ptr<TvxSqlSimpleExpression> Right;  // nil for a bare expression
  uint8_t Relation = 0;
  TvxVariant ConstValue;
  PToken Token = nullptr;
  TvxLocaleDescriptor* LeftLocale = nullptr;
  TvxLocaleDescriptor* RightLocale = nullptr;
  uint8_t TrimLeft = 0;
  uint8_t TrimRight = 0;

 private:
  void cpEvaluate(TvxSqlContext* context, TvxVariant& value);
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
  void Unbind() override { Predicate->Unbind(); }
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

  void Assign(const TvxSqlNode& source) override;
  bool IsEqual(const TvxSqlNode* other) const override;
  void LoadFromStream(TvxSqlPSMReader& reader) override;
  void SaveToStream(TvxSqlPSMWriter& writer) const override;
  void GetSQL(std::u16string& text) const override;
  void EnumNodes(const TvxSqlEnumNodesCallback& callback, void* userData, void* data, bool deep) override;

  std::vector<std::unique_ptr<TvxSqlCondFactor>> Factors;
  uint8_t CachedState = 0;
  TvxVariant ConstValue;
  uint8_t Fixed = 0;

 private:
  uint8_t ctEvaluate(TvxSqlContext* context);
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

  void Assign(const TvxSqlNode& source) override;
  bool IsEqual(const TvxSqlNode* other) const override;
  void LoadFromStream(TvxSqlPSMReader& reader) override;
  void SaveToStream(TvxSqlPSMWriter& writer) const override;
  void GetSQL(std::u16string& text) const override;
  void EnumNodes(const TvxSqlEnumNodesCallback& callback, void* userData, void* data, bool deep) override;

  std::vector<std::unique_ptr<TvxSqlCondTerm>> Terms;
  uint8_t CachedState = 0;
  TvxVariant ConstValue;

 private:
  uint8_t ceEvaluate(TvxSqlContext* context);
};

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
