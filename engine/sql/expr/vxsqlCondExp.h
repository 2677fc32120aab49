// Value expressions: the common base of expression nodes (constant folding
// and the aggregate test), the factor kinds (literal, column, parameter and
// the wrapping kinds), product terms, sums and the list of value
// expressions.
//
// Invariants:
// E1. A node decides its constancy once (the context of the first question
//     decides) and keeps the answer and the cached value for its life; a
//     value is cached only after its computation succeeded.
// E2. An expression owns its terms, a term its factors, a factor its
//     operand (a parameter factor owns nothing: its value lives in the
//     script's parameter list).
// E3. Types are resolved on first request and forgotten by Unbind.
#pragma once
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "vxsdFieldType.h"
#include "vxsqlBase.h"
#include "vxsqlBaseFieldRef.h"
#include "vxsqlBaseStream.h"
#include "vxsqlLiterals.h"

class TvxSqlTableProxy;
class TvxSqlTerm;
class TvxSqlSimpleExpression;

// Base of every expression node.
class TvxSqlExprNode : public TvxSqlValueNode {
  VX_CLASS_INFO(TvxSqlExprNode, TvxSqlValueNode)
 public:
  explicit TvxSqlExprNode(TvxSqlNode* parent) : TvxSqlValueNode(parent) {}

  // Decides constancy on the first call (E1) and answers it.
  bool IsConstant(TvxSqlContext* context);
  virtual void DetermineConstant(TvxSqlContext* context) = 0;
  // True when the node is made of aggregates only (literals count unless
  // excluded).
  virtual bool IsAggregate(bool excludeLiterals) { return false; }
  bool IsAggregateOnly(int32_t flag) override { return IsAggregate(flag != 0); }
  // "Operator/operand mismatch" (with the token's position) as a statement error.
  [[noreturn]] static void RaiseOperandMismatch(PToken token);

  uint8_t ConstantDetermined = 0;
  uint8_t Constant = 0;
};

// One operand of a product term, optionally negated.
class TvxSqlFac : public TvxSqlExprNode {
  VX_CLASS_INFO(TvxSqlFac, TvxSqlExprNode)
 public:
  explicit TvxSqlFac(TvxSqlNode* parent) : TvxSqlExprNode(parent) {}

  uint8_t GetResultType(TvxSqlContext* context) override;
  void DetermineConstant(TvxSqlContext*) override { ConstantDetermined = 1; }

  // Date arithmetic of INTERVAL literals; other factors answer 0.0.
  virtual TvxDateTime AddToDateTime(TvxDateTime value) { return 0.0; }
  virtual TvxDateTime SubtractFromDateTime(TvxDateTime value) { return 0.0; }
  virtual void ResolveType(TvxSqlContext* context);
  virtual void ClearOperand() {}
  bool ReferencesColumns() override { return false; }
  virtual void CheckType(TvxSqlContext* context, uint8_t fieldType) {}
  virtual bool Simplify() { return false; }
  virtual bool CollectTableColumns(const std::string& table, std::vector<std::string>& names) { return true; }
  virtual bool SetColumnRef(const std::string& table, const std::string& column) { return false; }
  virtual bool IsOuterReference(TvxSqlContext* context) { return false; }
  bool DependsOn(TvxSqlContext* context, TvxSqlTableProxy* table) override { return false; }
  TvxLocaleDescriptor* GetLocaleDescriptor(TvxSqlContext* context) override { return nullptr; }
  virtual std::string GetName() const = 0;
  void GetValue(TvxSqlContext* context, TvxVariant& value) override = 0;
  virtual bool IsColumn() { return false; }
  virtual bool GetColumnRef(std::string& table, std::string& column) { return false; }
  virtual bool GetFullColumnRef(std::string& prefix, std::string& table, std::string& column) { return false; }
  virtual bool IsCorrelated(TvxSqlContext* context) { return false; }
  bool IsRowIndependent(TvxSqlContext* context, bool allowColumns) override { return true; }
  virtual TvxSqlFieldProxy* GetFieldProxy(TvxSqlContext* context) { return nullptr; }
  virtual bool IsSimpleFunc(TvxSqlNode*& function) { return false; }
  virtual bool IsFieldOf(TvxSqlContext* context, TvxSqlTableProxy* table, uint8_t& direct, TvxSqlFieldProxy*& field) {
    return false;
  }
  virtual bool IsStandalone() { return false; }
  virtual bool IsVariable(TvxSqlContext* context, std::string& name) { return false; }
  virtual bool IsLiteral() { return false; }
  // The current value is NULL.
  virtual bool IsNull(TvxSqlContext* context);
  virtual bool IsNullLiteral() { return false; }
  virtual bool GetUpperArgument(TvxSqlValueNode*& argument) { return false; }
  bool ReferencesTable(const std::string& name) override { return false; }
  bool ReferencesColumn(const std::string& table, const std::string& column) override { return false; }
  virtual bool DependsOnContext(TvxSqlContext* context) { return false; }
  void Unbind() override { TypeResolved = 0; }

  TvxVariant ConstValue;
  uint8_t Operator = 0;  // 0 "*", 1 "/" (ignored for a term's first factor)
  uint8_t Negated = 0;
  uint8_t TypeResolved = 0;
  uint8_t ResultType = 0;
  PToken Token = nullptr;

 protected:
  // Negates a non-NULL value when the factor carries a minus.
  void fcApplyMinus(TvxVariant& value) const;
  std::u16string fcPrefix() const { return Negated != 0 ? u" - " : u""; }
};

// A factor that wraps an operand node of a fixed class.
class TvxSqlFacOperand : public TvxSqlFac {
  VX_CLASS_INFO(TvxSqlFacOperand, TvxSqlFac)
 public:
  explicit TvxSqlFacOperand(TvxSqlNode* parent) : TvxSqlFac(parent) {}

  // Takes the operand (its parent becomes this factor's when it has none).
  void SetOperand(std::unique_ptr<TvxSqlNode> operand);
  TvxSqlNode* GetOperand() const { return Operand.get(); }
  void ClearOperand() override { Operand.reset(); }

  int32_t GetResultSize(TvxSqlContext* context) override;
  int32_t GetResultDecimals(TvxSqlContext* context) override;
  void ResolveType(TvxSqlContext* context) override;
  void Assign(const TvxSqlNode& source) override;
  bool IsEqual(const TvxSqlNode* other) const override;
  void LoadFromStream(TvxSqlPSMReader& reader) override;
  void SaveToStream(TvxSqlPSMWriter& writer) const override;
  void GetSQL(std::u16string& text) const override;
  void EnumNodes(const TvxSqlEnumNodesCallback& callback, void* userData, void* data, bool deep) override;

  std::unique_ptr<TvxSqlNode> Operand;

 protected:
  // The class an operand must have.
  virtual const TvxClassInfo& foOperandClass() const = 0;
  // Condition and sub-query operands are printed in parentheses.
  virtual bool foParenthesised() const { return false; }
  void foCheckOperand() const;
};

class TvxSqlFacLit : public TvxSqlFacOperand {
  VX_SQL_NODE(TvxSqlFacLit, TvxSqlFacOperand)
 public:
  explicit TvxSqlFacLit(TvxSqlNode* parent) : TvxSqlFacOperand(parent) {}
  TvxSqlLiteral* Literal() const { return static_cast<TvxSqlLiteral*>(Operand.get()); }

  void DetermineConstant(TvxSqlContext* context) override;
  bool IsAggregate(bool excludeLiterals) override { return !excludeLiterals; }
  TvxDateTime AddToDateTime(TvxDateTime value) override { return Literal()->AddToDateTime(value); }
  TvxDateTime SubtractFromDateTime(TvxDateTime value) override { return Literal()->SubtractFromDateTime(value); }
  void CheckType(TvxSqlContext*, uint8_t fieldType) override { Literal()->CheckAssignable(fieldType); }
  TvxLocaleDescriptor* GetLocaleDescriptor(TvxSqlContext* context) override {
    return Literal()->GetLocaleDescriptor(context);
  }
  std::string GetName() const override { return "LIT"; }
  void GetValue(TvxSqlContext* context, TvxVariant& value) override;
  bool IsStandalone() override { return true; }
  bool IsLiteral() override { return true; }
  bool IsNull(TvxSqlContext*) override { return IsNullLiteral(); }
  bool IsNullLiteral() override;

 protected:
  const TvxClassInfo& foOperandClass() const override { return TvxSqlLiteral::ClassInfo(); }
};

class TvxSqlFacColumn : public TvxSqlFacOperand {
  VX_SQL_NODE(TvxSqlFacColumn, TvxSqlFacOperand)
 public:
  explicit TvxSqlFacColumn(TvxSqlNode* parent) : TvxSqlFacOperand(parent) {}
  TvxSqlFieldRef* Ref() const { return static_cast<TvxSqlFieldRef*>(Operand.get()); }
  void SetFieldRef(std::unique_ptr<TvxSqlFieldRef> ref) { SetOperand(std::move(ref)); }
  // A column reference without an argument list (no function call).
  bool IsPlainColumn() const { return Ref() != nullptr && Ref()->ArgCount() == 0 && Ref()->Function == nullptr; }

  bool IsAggregate(bool excludeLiterals) override { return Ref()->IsAggregate(excludeLiterals ? 1 : 0); }
  bool ReferencesColumns() override { return Ref()->ReferencesColumns(); }
  void CheckType(TvxSqlContext* context, uint8_t fieldType) override { Ref()->CheckAssignable(context, fieldType); }
  bool CollectTableColumns(const std::string& table, std::vector<std::string>& names) override {
    return Ref()->CollectTableColumns(table, names);
  }
  bool SetColumnRef(const std::string& table, const std::string& column) override;
  bool IsOuterReference(TvxSqlContext* context) override { return Ref()->IsOuterReference(context); }
  bool DependsOn(TvxSqlContext* context, TvxSqlTableProxy* table) override { return Ref()->DependsOn(context, table); }
  TvxLocaleDescriptor* GetLocaleDescriptor(TvxSqlContext* context) override { return Ref()->GetLocaleDescriptor(context); }
  std::string GetName() const override { return Ref()->sfrGetFieldName(); }
  void GetValue(TvxSqlContext* context, TvxVariant& value) override;
  bool IsColumn() override { return Ref() != nullptr; }
  bool GetColumnRef(std::string& table, std::string& column) override;
  bool GetFullColumnRef(std::string& prefix, std::string& table, std::string& column) override;
  bool IsRowIndependent(TvxSqlContext* context, bool allowColumns) override {
    return Ref()->IsRowIndependent(context, allowColumns);
  }
  TvxSqlFieldProxy* GetFieldProxy(TvxSqlContext* context) override;
  bool IsFieldOf(TvxSqlContext* context, TvxSqlTableProxy* table, uint8_t& direct, TvxSqlFieldProxy*& field) override;
  bool IsVariable(TvxSqlContext* context, std::string& name) override { return Ref()->sfrIsVariable(context, name); }
  bool IsNull(TvxSqlContext* context) override { return Ref()->IsNull(context); }
  bool GetUpperArgument(TvxSqlValueNode*& argument) override { return Ref()->GetUpperArgument(argument); }
  bool ReferencesTable(const std::string& name) override { return Ref()->ReferencesTable(name); }
  bool ReferencesColumn(const std::string& table, const std::string& column) override {
    return Ref()->ReferencesColumn(table, column);
  }
  bool DependsOnContext(TvxSqlContext*) override { return Ref()->DependsOnContext(); }
  void Unbind() override;

 protected:
  const TvxClassInfo& foOperandClass() const override { return TvxSqlFieldRef::ClassInfo(); }
};

// A query parameter ("?"), numbered in the order of creation across the
// script; its value is read from the script's parameter list at every use.
class TvxSqlFacParm : public TvxSqlFac {
  VX_SQL_NODE(TvxSqlFacParm, TvxSqlFac)
 public:
  // Takes the next parameter number of the owning script.
  explicit TvxSqlFacParm(TvxSqlNode* parent);

  uint8_t GetResultType(TvxSqlContext* context) override;
  int32_t GetResultSize(TvxSqlContext* context) override;
  void ResolveType(TvxSqlContext* context) override;
  TvxLocaleDescriptor* GetLocaleDescriptor(TvxSqlContext* context) override;
  std::string GetName() const override { return "PARAM"; }
  void GetValue(TvxSqlContext* context, TvxVariant& value) override;
  bool IsStandalone() override { return true; }
  void Unbind() override;
  void Assign(const TvxSqlNode& source) override;
  bool IsEqual(const TvxSqlNode* other) const override;
  // Parameters cannot be stored in routines or views.
  void LoadFromStream(TvxSqlPSMReader& reader) override;
  void SaveToStream(TvxSqlPSMWriter& writer) const override;
  void GetSQL(std::u16string& text) const override;
  void EnumNodes(const TvxSqlEnumNodesCallback& callback, void* userData, void* data, bool) override {
    callback(userData, this, data);
  }

  int32_t Number = 0;

 private:
  // Finds the value in the script's list; false when none is stored yet.
  bool fpFetch();
  const TvxVariant* value_ = nullptr;  // not owned: the script's, or envelope_
  TvxVariant envelope_;                 // the value unpacked from a typed envelope
  uint8_t ownTypeResolved_ = 0;
  uint8_t ownType_ = 0;
};

// A product of factors joined by "*" or "/".
class TvxSqlTerm : public TvxSqlExprNode {
  VX_SQL_NODE(TvxSqlTerm, TvxSqlExprNode)
 public:
  explicit TvxSqlTerm(TvxSqlNode* parent) : TvxSqlExprNode(parent) {}

  // Appends the factor (the term takes it).
  TvxSqlFac* AddFactor(std::unique_ptr<TvxSqlFac> factor);
  int32_t GetFactorCount() const { return static_cast<int32_t>(Factors.size()); }
  TvxSqlFac* GetFactor(int32_t index) const { return Factors[static_cast<size_t>(index)].get(); }

  uint8_t GetResultType(TvxSqlContext* context) override;
  int32_t GetResultSize(TvxSqlContext* context) override;
  int32_t GetResultDecimals(TvxSqlContext* context) override;
  void ResolveType(TvxSqlContext* context);
  void DetermineConstant(TvxSqlContext* context) override;
  bool IsAggregate(bool excludeLiterals) override;
  void GetValue(TvxSqlContext* context, TvxVariant& value) override;
  TvxLocaleDescriptor* GetLocaleDescriptor(TvxSqlContext* context) override;
  bool DependsOn(TvxSqlContext* context, TvxSqlTableProxy* table) override;
  bool IsRowIndependent(TvxSqlContext* context, bool allowColumns) override;
  bool ReferencesColumns() override;
  bool ReferencesTable(const std::string& name) override;
  bool ReferencesColumn(const std::string& table, const std::string& column) override;
  void Unbind() override;
  bool Simplify();

  void Assign(const TvxSqlNode& source) override;
  bool IsEqual(const TvxSqlNode* other) const override;
  void LoadFromStream(TvxSqlPSMReader& reader) override;
  void SaveToStream(TvxSqlPSMWriter& writer) const override;
  void GetSQL(std::u16string& text) const override;
  void EnumNodes(const TvxSqlEnumNodesCallback& callback, void* userData, void* data, bool deep) override;

  TvxSqlNodeVector<std::unique_ptr<TvxSqlFac>> Factors;
  uint8_t Operator = 0;  // 0 "+", 1 "-", 2 "||" (ignored for an expression's first term)
  PToken OperatorToken = nullptr;
  uint8_t TypeResolved = 0;
  uint8_t ResultType = 0;
  TvxVariant ConstValue;

 private:
  void tmEvaluate(TvxSqlContext* context, TvxVariant& value);
};

// A sum of terms joined by "+", "-" or "||".
class TvxSqlSimpleExpression : public TvxSqlExprNode {
  VX_SQL_NODE(TvxSqlSimpleExpression, TvxSqlExprNode)
 public:
  explicit TvxSqlSimpleExpression(TvxSqlNode* parent) : TvxSqlExprNode(parent) {}

  TvxSqlTerm* AddTerm(std::unique_ptr<TvxSqlTerm> term);
  int32_t GetTermCount() const { return static_cast<int32_t>(Terms.size()); }
  TvxSqlTerm* GetTerm(int32_t index) const { return Terms[static_cast<size_t>(index)].get(); }
  // The only factor of a one-term, one-factor expression, else nil.
  TvxSqlFac* SingleFactor() const;

  uint8_t GetResultType(TvxSqlContext* context) override;
  int32_t GetResultSize(TvxSqlContext* context) override;
  int32_t GetResultDecimals(TvxSqlContext* context) override;
  void ResolveType(TvxSqlContext* context);
  void DetermineConstant(TvxSqlContext* context) override;
  bool IsAggregate(bool excludeLiterals) override;
  bool ContainsAggregate(bool excludeLiterals) { return IsAggregate(excludeLiterals); }
  void GetValue(TvxSqlContext* context, TvxVariant& value) override;
  // "Incompatible locale information in expression:%s" when the terms' locales clash.
  TvxLocaleDescriptor* GetLocaleDescriptor(TvxSqlContext* context) override;
  bool DependsOn(TvxSqlContext* context, TvxSqlTableProxy* table) override;
  bool IsRowIndependent(TvxSqlContext* context, bool allowColumns) override;
  bool ReferencesColumns() override;
  bool ReferencesTable(const std::string& name) override;
  bool ReferencesColumn(const std::string& table, const std::string& column) override;
  TvxSqlFieldProxy* GetDirectField(TvxSqlContext* context) override { return GetFieldProxy(context); }
  void Unbind() override;
  bool Simplify();

  bool IsNull(TvxSqlContext* context);
  bool DependsOnContext(TvxSqlContext* context);
  bool IsCorrelated(TvxSqlContext* context);
  bool IsOuterReference(TvxSqlContext* context);
  bool CollectTableColumns(const std::string& table, std::vector<std::string>& names);
  void CheckType(TvxSqlContext* context, uint8_t fieldType);
  bool GetColumnRef(std::string& table, std::string& column);
  bool GetFullColumnRef(std::string& prefix, std::string& table, std::string& column);
  TvxSqlFieldProxy* GetFieldProxy(TvxSqlContext* context);
  bool IsSimpleFunc(TvxSqlNode*& function);
  bool IsFieldOf(TvxSqlContext* context, TvxSqlTableProxy* table, uint8_t& direct, TvxSqlFieldProxy*& field);
  bool IsLiteral();
  bool IsNullLiteral();
  bool IsVariable(TvxSqlContext* context, std::string& name);
  bool SetColumnRef(const std::string& table, const std::string& column);
  bool GetUpperArgument(TvxSqlValueNode*& argument);
  std::string GetName() const;
  bool IsParameter() const;
  bool IsBooleanValue(TvxSqlContext* context);
  bool HasBlobTerm(TvxSqlContext* context);

  void Assign(const TvxSqlNode& source) override;
  bool IsEqual(const TvxSqlNode* other) const override;
  void LoadFromStream(TvxSqlPSMReader& reader) override;
  void SaveToStream(TvxSqlPSMWriter& writer) const override;
  void GetSQL(std::u16string& text) const override;
  void EnumNodes(const TvxSqlEnumNodesCallback& callback, void* userData, void* data, bool deep) override;

  TvxSqlNodeVector<std::unique_ptr<TvxSqlTerm>> Terms;
  uint8_t TypeResolved = 0;
  uint8_t ResultType = 0;
  TvxVariant ConstValue;

 private:
  void seEvaluate(TvxSqlContext* context, TvxVariant& value);
};

// A list of value expressions (IN lists, VALUES rows, argument lists).
class TvxSqlSimpleExpressionList : public TvxSqlNodeList {
  VX_SQL_NODE(TvxSqlSimpleExpressionList, TvxSqlNodeList)
 public:
  explicit TvxSqlSimpleExpressionList(TvxSqlNode* parent) : TvxSqlNodeList(parent) {}

  TvxSqlSimpleExpression* GetItem(int32_t index) const {
    return static_cast<TvxSqlSimpleExpression*>(snlGetItem(index));
  }
  // All items constant; worked out once.
  bool IsConstant(TvxSqlContext* context);
  // Some item's current value (NULL items skipped) equals `value`; with
  // `trim` the item's text loses leading and trailing blanks and control
  // characters first.
  bool Contains(TvxSqlContext* context, const TvxVariant& value, bool trim);
  bool DependsOn(TvxSqlContext* context, TvxSqlTableProxy* table);
  bool ReferencesTable(const std::string& name);
  bool ReferencesColumn(const std::string& table, const std::string& column);
  bool DependsOnContext(TvxSqlContext* context);
  bool IsRowIndependent(TvxSqlContext* context);
  bool CollectTableColumns(const std::string& table, std::vector<std::string>& names);
  void CheckType(TvxSqlContext* context, uint8_t fieldType);
  void Unbind();
  bool Simplify();
  void LoadFromStream(TvxSqlPSMReader& reader) override;

  uint8_t ConstantDetermined = 0;
  uint8_t AllConstant = 0;
};

// True when the node is a value expression constant in the context, a
// single parameter, or a list of such expressions.
bool vxSqlIsKeyValueNode(TvxSqlNode* node, TvxSqlContext* context);
// Term and factor counts of the condition nodes (the node base's names).
