// The predicates besides the comparison: BETWEEN, IS with its column form,
// IN over a value list or a sub-query, EXISTS, UNIQUE, MATCH, CONTAINS with
// its search terms, and LIKE. Sub-query work is done by the query layer's
// node, reached through vxSqlClassRefs.Subquery.
//
// Invariants:
// Q1. A predicate answers NULL (unknown) only where its SQL form can: IS,
//     EXISTS, UNIQUE and MATCH never do.
// Q2. Planner and stand-alone questions answer no instead of failing.
// Q3. A sub-query is reset after every question that had to bind it.
// Q4. LIKE reads a plain 8-bit text column of a stored table in place, its
//     bytes matched through the code page's table (the pattern's L4), only
//     while the column's reference still names that field, outside a
//     group's key, untrimmed, and with a pattern it keeps; any other value
//     is read and widened as before, so the answers are the same.
#pragma once
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "vxsqlCondition.h"
#include "vxsqlLikePattern.h"

// ---- BETWEEN ---------------------------------------------------------------------------

class TvxSqlCPBetween : public TvxSqlCP {
  VX_SQL_NODE(TvxSqlCPBetween, TvxSqlCP)
 public:
  explicit TvxSqlCPBetween(TvxSqlNode* parent) : TvxSqlCP(parent) {}

  void Prepare(TvxSqlContext* context) override;
  void DetermineConstant(TvxSqlContext* context) override;
  void GetValue(TvxSqlContext* context, TvxVariant& value) override;
  bool CollectTableColumns(const std::string& table, std::vector<std::string>& names) override;
  void ClearOperands() override;
  bool DependsOn(TvxSqlContext* context, TvxSqlTableProxy* table) override;
  std::string GetName() const override { return "BETWEEN"; }
  bool IsCorrelated(TvxSqlContext* context) override;
  bool IsRowIndependent(TvxSqlContext* context, bool allowColumns) override;
  bool IsStandalone() override { return true; }
  bool ReferencesTable(const std::string& name) override;
  bool ReferencesColumn(const std::string& table, const std::string& column) override;
  bool DependsOnContext(TvxSqlContext* context) override;
  bool Simplify() override;
  void Unbind() override;
  void PrepareFilter(TvxSqlContext* context) override;

  void Assign(const TvxSqlNode& source) override;
  bool IsEqual(const TvxSqlNode* other) const override;
  void LoadFromStream(TvxSqlPSMReader& reader) override;
  void SaveToStream(TvxSqlPSMWriter& writer) const override;
  void GetSQL(std::u16string& text) const override;
  void EnumNodes(const TvxSqlEnumNodesCallback& callback, void* userData, void* data, bool deep) override;

  uint8_t Not = 0;  // NOT BETWEEN
  std::unique_ptr<TvxSqlSimpleExpression> Operand;
  std::unique_ptr<TvxSqlSimpleExpression> Upper;
  std::unique_ptr<TvxSqlSimpleExpression> Lower;
  TvxVariant ConstValue;

 private:
  void cbEvaluate(TvxSqlContext* context, TvxVariant& value);
};

// ---- IS [NOT] NULL / TRUE / FALSE / UNKNOWN --------------------------------------------

enum : uint8_t { vxisNull = 0, vxisTrue = 1, vxisFalse = 2, vxisUnknown = 3 };

class TvxSqlCPIs : public TvxSqlCP {
  VX_SQL_NODE(TvxSqlCPIs, TvxSqlCP)
 public:
  explicit TvxSqlCPIs(TvxSqlNode* parent) : TvxSqlCP(parent) {}

  void Prepare(TvxSqlContext* context) override;
  void DetermineConstant(TvxSqlContext* context) override;
  void GetValue(TvxSqlContext* context, TvxVariant& value) override;
  bool IsKeyRelation(TvxSqlContext* context, TvxSqlTableProxy* table, uint8_t lookup, uint8_t& nullKey,
                     uint8_t& exact, TvxSqlNode*& value, uint8_t& relation, TvxSqlFieldProxy*& field) override;
  bool CollectTableColumns(const std::string& table, std::vector<std::string>& names) override;
  void ClearOperands() override;
  bool DependsOn(TvxSqlContext* context, TvxSqlTableProxy* table) override;
  std::string GetName() const override { return "IS"; }
  bool IsRangeRelation(TvxSqlContext* context, TvxSqlTableProxy* table) override;
  bool IsCorrelated(TvxSqlContext* context) override;
  bool IsRowIndependent(TvxSqlContext* context, bool allowColumns) override;
  // Prepares in a new, empty context without an exception.
  bool IsStandalone() override;
  bool ReferencesTable(const std::string& name) override;
  bool ReferencesColumn(const std::string& table, const std::string& column) override;
  bool DependsOnContext(TvxSqlContext* context) override;
  bool Simplify() override;
  void Unbind() override;
  void PrepareFilter(TvxSqlContext* context) override;

  void Assign(const TvxSqlNode& source) override;
  bool IsEqual(const TvxSqlNode* other) const override;
  void LoadFromStream(TvxSqlPSMReader& reader) override;
  void SaveToStream(TvxSqlPSMWriter& writer) const override;
  void GetSQL(std::u16string& text) const override;
  void EnumNodes(const TvxSqlEnumNodesCallback& callback, void* userData, void* data, bool deep) override;

  // Switches a non-constant IS NULL on a plain column to the column form
  // (the NULL flag read from the record buffer); false when it does not
  // qualify. The node stays the same object, so references into it hold.
  bool SwitchToColumnForm(TvxSqlContext* context);

  uint8_t Target = vxisNull;
  std::unique_ptr<TvxSqlSimpleExpression> Operand;
  uint8_t Not = 0;  // IS NOT
  TvxVariant ConstValue;
  std::unique_ptr<TvxSqlSimpleExpression> KeyValue;  // built on first use by IsKeyRelation
  uint8_t ColumnForm = 0;             // behaves as TvxSqlCPIsNullFilterOnField
  TvxSqlFieldProxy* Field = nullptr;  // the bound column of the column form; not owned

 protected:
  bool ciEvaluate(TvxSqlContext* context);
};

// The column form of IS [NOT] NULL: reads the NULL flag from the record
// buffer (a TvxSqlCPIs in column form from the start).
class TvxSqlCPIsNullFilterOnField : public TvxSqlCPIs {
  VX_SQL_NODE(TvxSqlCPIsNullFilterOnField, TvxSqlCPIs)
 public:
  explicit TvxSqlCPIsNullFilterOnField(TvxSqlNode* parent) : TvxSqlCPIs(parent) { ColumnForm = 1; }
};

// ---- IN --------------------------------------------------------------------------------

// The right side of IN: a value list or a sub-query.
class TvxSqlIn : public TvxSqlExprNode {
  VX_CLASS_INFO(TvxSqlIn, TvxSqlExprNode)
 public:
  explicit TvxSqlIn(TvxSqlNode* parent) : TvxSqlExprNode(parent) {}
  // The key values: relation "IN" with the list or the sub-query.
  virtual bool GetKeyValues(TvxSqlContext* context, TvxSqlNode*& value, uint8_t& relation) = 0;
  // C4: every value looked for (each item of the list, the sub-query's one
  // column) is comparable with the tested operand of type `operandType`;
  // `predicate` is the IN predicate, `operandText` the tested operand's text.
  virtual void CheckItemTypes(TvxSqlContext* context, TvxSqlNode* predicate, uint8_t operandType,
                              const std::u16string& operandText) = 0;
  virtual bool CollectTableColumns(const std::string& table, std::vector<std::string>& names) = 0;
  virtual uint8_t GetItemType(TvxSqlContext* context) = 0;
  // Membership of the value, exclusive-or NOT.
  virtual bool Contains(TvxSqlContext* context, const TvxVariant& value, bool trim) = 0;
  bool DependsOn(TvxSqlContext* context, TvxSqlTableProxy* table) override = 0;
  virtual bool IsCorrelated(TvxSqlContext* context) = 0;
  virtual bool IsStandalone() = 0;
  bool ReferencesTable(const std::string& name) override = 0;
  bool ReferencesColumn(const std::string& table, const std::string& column) override = 0;
  virtual bool DependsOnContext(TvxSqlContext* context) = 0;
  virtual bool MayBeCorrelated() = 0;
  virtual bool Simplify() = 0;
  void Unbind() override = 0;
  void GetValue(TvxSqlContext*, TvxVariant& value) override { value = TvxVariant(); }

  uint8_t Not = 0;  // NOT IN
};

class TvxSqlInSimple : public TvxSqlIn {
  VX_SQL_NODE(TvxSqlInSimple, TvxSqlIn)
 public:
  explicit TvxSqlInSimple(TvxSqlNode* parent) : TvxSqlIn(parent) {}

  void DetermineConstant(TvxSqlContext* context) override;
  bool GetKeyValues(TvxSqlContext* context, TvxSqlNode*& value, uint8_t& relation) override;
  void CheckItemTypes(TvxSqlContext* context, TvxSqlNode* predicate, uint8_t operandType,
                      const std::u16string& operandText) override;
  bool CollectTableColumns(const std::string& table, std::vector<std::string>& names) override;
  uint8_t GetItemType(TvxSqlContext* context) override;
  bool Contains(TvxSqlContext* context, const TvxVariant& value, bool trim) override;
  bool DependsOn(TvxSqlContext* context, TvxSqlTableProxy* table) override;
  bool IsCorrelated(TvxSqlContext*) override { return false; }
  bool IsStandalone() override { return true; }
  bool ReferencesTable(const std::string& name) override;
  bool ReferencesColumn(const std::string& table, const std::string& column) override;
  bool DependsOnContext(TvxSqlContext* context) override;
  bool MayBeCorrelated() override { return false; }
  bool Simplify() override;
  void Unbind() override;

  void Assign(const TvxSqlNode& source) override;
  bool IsEqual(const TvxSqlNode* other) const override;
  void LoadFromStream(TvxSqlPSMReader& reader) override;
  void SaveToStream(TvxSqlPSMWriter& writer) const override;
  void GetSQL(std::u16string& text) const override;
  void EnumNodes(const TvxSqlEnumNodesCallback& callback, void* userData, void* data, bool deep) override;

  std::unique_ptr<TvxSqlSimpleExpressionList> List;
};

class TvxSqlInSub : public TvxSqlIn {
  VX_SQL_NODE(TvxSqlInSub, TvxSqlIn)
 public:
  explicit TvxSqlInSub(TvxSqlNode* parent);
  ~TvxSqlInSub() override;

  void DetermineConstant(TvxSqlContext*) override {
    ConstantDetermined = 1;
    Constant = 0;
  }
  // Binds the sub-query: not exactly one column raises "Error in IN
  // clause: Single-column query expected" (Q3).
  bool GetKeyValues(TvxSqlContext* context, TvxSqlNode*& value, uint8_t& relation) override;
  void CheckItemTypes(TvxSqlContext* context, TvxSqlNode* predicate, uint8_t operandType,
                      const std::u16string& operandText) override;
  // The sub-query delivers exactly one column ("Single-column sub-query
  // expected" otherwise).
  void CheckSingleColumn(TvxSqlContext* context);
  bool CollectTableColumns(const std::string& table, std::vector<std::string>& names) override;
  uint8_t GetItemType(TvxSqlContext* context) override;
  bool Contains(TvxSqlContext* context, const TvxVariant& value, bool trim) override;
  bool DependsOn(TvxSqlContext* context, TvxSqlTableProxy* table) override;
  bool IsCorrelated(TvxSqlContext* context) override;
  bool IsStandalone() override;
  bool ReferencesTable(const std::string& name) override;
  bool ReferencesColumn(const std::string& table, const std::string& column) override;
  bool DependsOnContext(TvxSqlContext* context) override;
  bool MayBeCorrelated() override { return true; }
  bool Simplify() override;
  void Unbind() override;

  void Assign(const TvxSqlNode& source) override;
  bool IsEqual(const TvxSqlNode* other) const override;
  void LoadFromStream(TvxSqlPSMReader& reader) override;
  void SaveToStream(TvxSqlPSMWriter& writer) const override;
  void GetSQL(std::u16string& text) const override;
  void EnumNodes(const TvxSqlEnumNodesCallback& callback, void* userData, void* data, bool deep) override;

  std::unique_ptr<TvxSqlNode> Query;  // a TvxSqlSELECT
  // Set by the IN scan of a row range while it reads exactly the rows whose
  // value comes from the sub-query: membership then holds without a look-up.
  uint8_t Satisfied = 0;
  std::unique_ptr<TvxSqlContext> PrivateContext;
};

class TvxSqlCPIn : public TvxSqlCP {
  VX_SQL_NODE(TvxSqlCPIn, TvxSqlCP)
 public:
  explicit TvxSqlCPIn(TvxSqlNode* parent) : TvxSqlCP(parent) {}

  void Prepare(TvxSqlContext* context) override;
  void DetermineConstant(TvxSqlContext* context) override;
  void GetValue(TvxSqlContext* context, TvxVariant& value) override;
  bool IsKeyRelation(TvxSqlContext* context, TvxSqlTableProxy* table, uint8_t lookup, uint8_t& nullKey,
                     uint8_t& exact, TvxSqlNode*& value, uint8_t& relation, TvxSqlFieldProxy*& field) override;
  bool IsColumnVersusValue(const std::string& table) override;
  void CheckType(TvxSqlContext* context, uint8_t fieldType) override;
  bool CollectTableColumns(const std::string& table, std::vector<std::string>& names) override;
  void ClearOperands() override;
  bool DependsOn(TvxSqlContext* context, TvxSqlTableProxy* table) override;
  std::string GetName() const override { return "COND"; }
  bool IsRangeRelation(TvxSqlContext* context, TvxSqlTableProxy* table) override;
  bool IsRangeRelationOn(TvxSqlContext* context, TvxSqlTableProxy* table, std::string& fieldName) override;
  bool IsCorrelated(TvxSqlContext* context) override;
  bool IsRowIndependent(TvxSqlContext* context, bool allowColumns) override;
  bool IsStandalone() override;
  bool ReferencesTable(const std::string& name) override;
  bool ReferencesColumn(const std::string& table, const std::string& column) override;
  bool DependsOnContext(TvxSqlContext* context) override;
  bool MayBeCorrelated() override;
  bool Simplify() override;
  void Unbind() override;
  void PrepareFilter(TvxSqlContext* context) override;

  void Assign(const TvxSqlNode& source) override;
  bool IsEqual(const TvxSqlNode* other) const override;
  void LoadFromStream(TvxSqlPSMReader& reader) override;
  void SaveToStream(TvxSqlPSMWriter& writer) const override;
  void GetSQL(std::u16string& text) const override;
  void EnumNodes(const TvxSqlEnumNodesCallback& callback, void* userData, void* data, bool deep) override;

  std::unique_ptr<TvxSqlSimpleExpression> Operand;
  std::unique_ptr<TvxSqlIn> InOperand;
  TvxVariant ConstValue;

 private:
  void ciEvaluate(TvxSqlContext* context, TvxVariant& value);
};

// ---- EXISTS, UNIQUE, MATCH -------------------------------------------------------------

// The shared shape of the predicates over one sub-query node.
class TvxSqlCPSubquery : public TvxSqlCP {
  VX_CLASS_INFO(TvxSqlCPSubquery, TvxSqlCP)
 public:
  explicit TvxSqlCPSubquery(TvxSqlNode* parent) : TvxSqlCP(parent) {}
  ~TvxSqlCPSubquery() override;
  void SetQuery(std::unique_ptr<TvxSqlNode> query) { Query = std::move(query); }

  bool CollectTableColumns(const std::string& table, std::vector<std::string>& names) override;
  void ClearOperands() override { Query.reset(); }
  bool DependsOn(TvxSqlContext* context, TvxSqlTableProxy* table) override;
  bool IsCorrelated(TvxSqlContext* context) override;
  bool IsRowIndependent(TvxSqlContext*, bool) override { return false; }
  bool ReferencesTable(const std::string& name) override;
  bool ReferencesColumn(const std::string& table, const std::string& column) override;
  bool DependsOnContext(TvxSqlContext* context) override;
  bool Simplify() override;
  void Unbind() override;
  void PrepareFilter(TvxSqlContext*) override {}
  bool IsEqual(const TvxSqlNode* other) const override;
  void EnumNodes(const TvxSqlEnumNodesCallback& callback, void* userData, void* data, bool deep) override;

  std::unique_ptr<TvxSqlNode> Query;  // EXISTS, MATCH: a TvxSqlSELECT; UNIQUE: a table expression
};

class TvxSqlCPExists : public TvxSqlCPSubquery {
  VX_SQL_NODE(TvxSqlCPExists, TvxSqlCPSubquery)
 public:
  explicit TvxSqlCPExists(TvxSqlNode* parent) : TvxSqlCPSubquery(parent) {}
  void GetValue(TvxSqlContext* context, TvxVariant& value) override;
  std::string GetName() const override { return "EXISTS"; }
  bool IsRowIndependent(TvxSqlContext*, bool) override { return false; }
  // Binds without a context and is not correlated (Q2, Q3).
  bool IsStandalone() override;
  bool MayBeCorrelated() override;
  void Assign(const TvxSqlNode& source) override;
  void LoadFromStream(TvxSqlPSMReader& reader) override;
  void SaveToStream(TvxSqlPSMWriter& writer) const override;
  void GetSQL(std::u16string& text) const override;
};

class TvxSqlCPUnique : public TvxSqlCPSubquery {
  VX_SQL_NODE(TvxSqlCPUnique, TvxSqlCPSubquery)
 public:
  explicit TvxSqlCPUnique(TvxSqlNode* parent) : TvxSqlCPSubquery(parent) {}
  void GetValue(TvxSqlContext* context, TvxVariant& value) override;
  std::string GetName() const override { return "UNIQUE"; }
  bool CollectTableColumns(const std::string& table, std::vector<std::string>& names) override;
  void ClearOperands() override {}
  bool IsCorrelated(TvxSqlContext*) override { return true; }
  bool IsStandalone() override { return true; }
  bool MayBeCorrelated() override { return true; }
  void Assign(const TvxSqlNode& source) override;
  void LoadFromStream(TvxSqlPSMReader& reader) override;
  void SaveToStream(TvxSqlPSMWriter& writer) const override;
  void GetSQL(std::u16string& text) const override;
};

class TvxSqlCPMatch : public TvxSqlCPSubquery {
  VX_SQL_NODE(TvxSqlCPMatch, TvxSqlCPSubquery)
 public:
  explicit TvxSqlCPMatch(TvxSqlNode* parent) : TvxSqlCPSubquery(parent) {}
  void Prepare(TvxSqlContext* context) override;
  void GetValue(TvxSqlContext* context, TvxVariant& value) override;
  std::string GetName() const override { return "MATCH"; }
  bool CollectTableColumns(const std::string& table, std::vector<std::string>& names) override;
  void ClearOperands() override;
  bool DependsOn(TvxSqlContext* context, TvxSqlTableProxy* table) override;
  bool IsCorrelated(TvxSqlContext* context) override;
  bool IsRowIndependent(TvxSqlContext* context, bool allowColumns) override;
  bool IsStandalone() override { return true; }
  bool ReferencesTable(const std::string& name) override;
  bool ReferencesColumn(const std::string& table, const std::string& column) override;
  bool DependsOnContext(TvxSqlContext* context) override;
  bool MayBeCorrelated() override { return true; }
  bool Simplify() override;
  void Unbind() override;
  void PrepareFilter(TvxSqlContext* context) override;
  void Assign(const TvxSqlNode& source) override;
  bool IsEqual(const TvxSqlNode* other) const override;
  void LoadFromStream(TvxSqlPSMReader& reader) override;
  void SaveToStream(TvxSqlPSMWriter& writer) const override;
  void GetSQL(std::u16string& text) const override;
  void EnumNodes(const TvxSqlEnumNodesCallback& callback, void* userData, void* data, bool deep) override;

  std::unique_ptr<TvxSqlSimpleExpression> Operand;  // optional
  int32_t MatchType = 0;                            // 0 none, 1 PARTIAL, 2 FULL
  uint8_t Unique = 0;
};

// ---- CONTAINS --------------------------------------------------------------------------

class TvxSqlFullTextSearchFactor : public TvxSqlNode {
  VX_SQL_NODE(TvxSqlFullTextSearchFactor, TvxSqlNode)
 public:
  explicit TvxSqlFullTextSearchFactor(TvxSqlNode* parent) : TvxSqlNode(parent) {}
  void Assign(const TvxSqlNode& source) override;
  bool IsEqual(const TvxSqlNode* other) const override;
  void LoadFromStream(TvxSqlPSMReader& reader) override;
  void SaveToStream(TvxSqlPSMWriter& writer) const override;
  void GetSQL(std::u16string& text) const override;
  void EnumNodes(const TvxSqlEnumNodesCallback& callback, void* userData, void* data, bool deep) override;

  std::unique_ptr<TvxSqlSimpleExpression> Expression;
  uint8_t Not = 0;
};

class TvxSqlFullTextSearchTerm : public TvxSqlNode {
  VX_SQL_NODE(TvxSqlFullTextSearchTerm, TvxSqlNode)
 public:
  explicit TvxSqlFullTextSearchTerm(TvxSqlNode* parent) : TvxSqlNode(parent) {}
  TvxSqlFullTextSearchFactor* AddFactor(std::unique_ptr<TvxSqlFullTextSearchFactor> factor);
  void Assign(const TvxSqlNode& source) override;
  bool IsEqual(const TvxSqlNode* other) const override;
  void LoadFromStream(TvxSqlPSMReader& reader) override;
  void SaveToStream(TvxSqlPSMWriter& writer) const override;
  void GetSQL(std::u16string& text) const override;
  void EnumNodes(const TvxSqlEnumNodesCallback& callback, void* userData, void* data, bool deep) override;

  std::vector<std::unique_ptr<TvxSqlFullTextSearchFactor>> Factors;  // joined by AND
};

class TvxSqlCPContains : public TvxSqlCP {
  VX_SQL_NODE(TvxSqlCPContains, TvxSqlCP)
 public:
  explicit TvxSqlCPContains(TvxSqlNode* parent) : TvxSqlCP(parent) {}

  // The token's text without quotes, else the explicit name.
  std::string GetIndexName() const;
  // A name that differs from the current one drops the token.
  void SetIndexName(const std::string& name);
  TvxSqlFullTextSearchTerm* AddTerm(std::unique_ptr<TvxSqlFullTextSearchTerm> term);

  // Raises "CONTAINS cannot be called in this context".
  void GetValue(TvxSqlContext* context, TvxVariant& value) override;
  bool CollectTableColumns(const std::string&, std::vector<std::string>&) override { return true; }
  void ClearOperands() override { Terms.clear(); }
  bool DependsOn(TvxSqlContext*, TvxSqlTableProxy*) override { return false; }
  std::string GetName() const override { return "CONTAINS"; }
  bool IsCorrelated(TvxSqlContext*) override { return false; }
  bool IsRowIndependent(TvxSqlContext*, bool) override { return true; }
  bool IsStandalone() override { return false; }
  bool ReferencesTable(const std::string&) override { return false; }
  bool ReferencesColumn(const std::string&, const std::string&) override { return false; }
  bool DependsOnContext(TvxSqlContext*) override { return false; }
  bool Simplify() override;
  void Unbind() override;
  void PrepareFilter(TvxSqlContext*) override {}

  void Assign(const TvxSqlNode& source) override;
  bool IsEqual(const TvxSqlNode* other) const override;
  void LoadFromStream(TvxSqlPSMReader& reader) override;
  void SaveToStream(TvxSqlPSMWriter& writer) const override;
  void GetSQL(std::u16string& text) const override;
  void EnumNodes(const TvxSqlEnumNodesCallback& callback, void* userData, void* data, bool deep) override;

  PToken IndexToken = nullptr;
  std::string IndexName;
  std::vector<std::unique_ptr<TvxSqlFullTextSearchTerm>> Terms;  // joined by OR
};

// ---- LIKE ------------------------------------------------------------------------------

class TvxSqlCPLike : public TvxSqlCP {
  VX_SQL_NODE(TvxSqlCPLike, TvxSqlCP)
 public:
  explicit TvxSqlCPLike(TvxSqlNode* parent) : TvxSqlCP(parent) {}
  ~TvxSqlCPLike() override;

  void Prepare(TvxSqlContext* context) override;
  void DetermineConstant(TvxSqlContext* context) override;
  void GetValue(TvxSqlContext* context, TvxVariant& value) override;
  // A kept pattern over a column read in place (Q4) answers without a value.
  bool TryEvaluateState(TvxSqlContext* context, uint8_t& state) override;
  bool IsKeyRelation(TvxSqlContext* context, TvxSqlTableProxy* table, uint8_t lookup, uint8_t& nullKey,
                     uint8_t& exact, TvxSqlNode*& value, uint8_t& relation, TvxSqlFieldProxy*& field) override;
  bool IsColumnVersusValue(const std::string& table) override;
  bool CollectTableColumns(const std::string& table, std::vector<std::string>& names) override;
  void ClearOperands() override;
  bool DependsOn(TvxSqlContext* context, TvxSqlTableProxy* table) override;
  std::string GetName() const override { return "LIKE"; }
  bool IsRangeRelation(TvxSqlContext* context, TvxSqlTableProxy* table) override;
  bool IsRangeRelationOn(TvxSqlContext* context, TvxSqlTableProxy* table, std::string& fieldName) override;
  bool IsCorrelated(TvxSqlContext*) override { return false; }
  bool IsRowIndependent(TvxSqlContext* context, bool allowColumns) override;
  bool IsStandalone() override { return true; }
  bool ReferencesTable(const std::string& name) override;
  bool ReferencesColumn(const std::string& table, const std::string& column) override;
  bool DependsOnContext(TvxSqlContext* context) override;
  // No for a plain prefix pattern ('ab%'), yes otherwise.
  bool MayBeCorrelated() override;
  bool Simplify() override;
  void Unbind() override;
  void PrepareFilter(TvxSqlContext* context) override;

  void Assign(const TvxSqlNode& source) override;
  bool IsEqual(const TvxSqlNode* other) const override;
  void LoadFromStream(TvxSqlPSMReader& reader) override;
  void SaveToStream(TvxSqlPSMWriter& writer) const override;
  void GetSQL(std::u16string& text) const override;
  void EnumNodes(const TvxSqlEnumNodesCallback& callback, void* userData, void* data, bool deep) override;

  TvxVariant ConstValue;
  std::unique_ptr<TvxSqlSimpleExpression> KeyValue;  // built on first use by IsKeyRelation
  std::unique_ptr<TvxSqlSimpleExpression> Escape;    // optional
  uint8_t IgnoreCase = 0;
  uint8_t Not = 0;
  std::unique_ptr<TvxSqlSimpleExpression> Operand;
  std::unique_ptr<TvxSqlSimpleExpression> Pattern;
  std::unique_ptr<TvxSqlLikePattern> Compiled;
  TvxLocaleDescriptor* OperandLocale = nullptr;
  uint8_t Trim = 0;

 private:
  void clEvaluate(TvxSqlContext* context, TvxVariant& value);
  // The operand's field when its stored bytes may be matched in place (Q4);
  // nil otherwise.
  TvxSqlTableFieldProxy* clStoredField(TvxSqlContext* context);
  // The truth state (NOT applied) of the kept pattern over the column's
  // stored bytes (Q4); false when they are not matched in place.
  bool clStoredState(TvxSqlContext* context, uint8_t& state);
  // The operand is an 8-bit text, untrimmed (set by Prepare).
  uint8_t storedText_ = 0;
  // The last field clStoredField answered (compared, never read, until
  // the operand's reference names it again).
  TvxSqlFieldProxy* storedField_ = nullptr;
  // The single-byte table of the last code page read (nil: not one).
  uint32_t storedCodePage_ = 0;
  const char16_t* storedTable_ = nullptr;
  // The pattern's text when it is constant and usable for a key; false else.
  bool clPatternText(TvxSqlContext* context, std::u16string& text);
  bool clIsPrefixPattern(TvxSqlContext* context);
};
