// The special scalar functions the grammar builds from their own keywords
// (CASE, COALESCE, POSITION, SUBSTRING, TRIM, EXTRACT, NULLIF, SYSTEM_ROW#)
// on the common base TvxSqlSimpleFunc, the WHEN clauses of CASE, and the
// SQL type-combination table.
//
// Invariants:
// F1. A function decides its constancy once; a constant function is
//     evaluated once (with its constancy flag still clear) and answers
//     every later evaluation from the cached value, which is stored only
//     after the evaluation succeeded.
// F2. A function owns its parts; a part is created with the function (or
//     its clause list) as parent and freed with it.
// F3. Result types are resolved on first request and forgotten by Unbind
//     (which also unbinds every part); constancy survives Unbind.
#pragma once
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "vxsqlCondExp.h"

class TvxSqlCondExp;

// ---- SQL type-combination table ---------------------------------------------------------
// True when (first, second) is a compatible pair of field types; `combined`
// receives the combined type. Not symmetric. Types above vxtFmtBCD are
// incompatible with everything.
bool vxSqlCombineTypes(uint8_t first, uint8_t second, uint8_t& combined);
// True for the character class (CHAR, NCHAR, BLOB, TEXT, IMAGE,
// SHORTSTRING, NULLSTRING, NVARCHAR, NTEXT).
bool vxSqlIsCharacterClass(uint8_t type);
// True for the integer class (TINYINT .. AUTOINC, RECREV).
bool vxSqlIsIntegerClass(uint8_t type);
// True for the numeric class (TINYINT .. MONEY, RECREV, DECIMAL, FMTBCD).
bool vxSqlIsNumericClass(uint8_t type);
// The general acceptance rule of the functions' CheckType: raises the
// type-mismatch error when `result` cannot serve where `expected` is
// required. `numericStep` uses the numeric class in place of the integer
// class (CAST); `skipIntegerStep` leaves that step out (NULLIF).
void vxSqlCheckAcceptance(uint8_t expected, uint8_t result, bool numericStep, bool skipIntegerStep);
// The type of a function part; `fallback` for an absent part or the bare
// NULL literal, which has no type of its own (CASE, COALESCE, NULLIF,
// SUBSTRING, TRIM and CAST accept NULL written as a literal).
uint8_t vxSqlPartType(TvxSqlSimpleExpression* part, TvxSqlContext* context, uint8_t fallback);

// ---- the base -------------------------------------------------------------------------------
class TvxSqlSimpleFunc : public TvxSqlExprNode {
  VX_CLASS_INFO(TvxSqlSimpleFunc, TvxSqlExprNode)
 public:
  explicit TvxSqlSimpleFunc(TvxSqlNode* parent) : TvxSqlExprNode(parent) {}

  // F1: decides from sfPartsConstant and caches the value.
  void DetermineConstant(TvxSqlContext* context) override;
  // The cached value when constant, else sfEvaluate.
  void GetValue(TvxSqlContext* context, TvxVariant& value) override;

  // The result column name (the keyword).
  virtual std::string GetName() const = 0;
  virtual bool IsFieldOf(TvxSqlContext*, TvxSqlTableProxy*, uint8_t& direct, TvxSqlFieldProxy*&) {
    direct = 0;
    return false;
  }
  // True when a part reads local variables or external values.
  virtual bool DependsOnContext(TvxSqlContext* context) = 0;
  // One rewrite of a part; true when something changed.
  virtual bool Simplify() { return false; }
  // Raises the type-mismatch error when the result cannot serve as `fieldType`.
  virtual void CheckType(TvxSqlContext* context, uint8_t fieldType) = 0;
  virtual bool IsStandalone() { return true; }

  TvxVariant ConstValue;
  uint8_t TypeResolved = 0;
  uint8_t ResultType = 0;

 protected:
  // True when every part is constant (the parts decide their own constancy).
  virtual bool sfPartsConstant(TvxSqlContext* context) = 0;
  // Computes the value for the current row.
  virtual void sfEvaluate(TvxSqlContext* context, TvxVariant& value) = 0;
  // Helpers over optional expression parts.
  static bool sfConst(TvxSqlExprNode* part, TvxSqlContext* context) { return !part || part->IsConstant(context); }
  static std::u16string sfText(const TvxSqlNode* part) { return sfTextOf(part); }

 public:
  // The SQL text of an optional part (empty when absent).
  static std::u16string sfTextOf(const TvxSqlNode* part) { return part ? part->SQLText() : std::u16string(); }
};

// Owned value expression part.
using TvxSqlExprPtr = std::unique_ptr<TvxSqlSimpleExpression>;

// ---- CASE -----------------------------------------------------------------------------------
// WHEN condition THEN value (an absent THEN value means THEN NULL).
class TvxSqlWhenClause : public TvxSqlNode {
  VX_SQL_NODE(TvxSqlWhenClause, TvxSqlNode)
 public:
  explicit TvxSqlWhenClause(TvxSqlNode* parent);
  ~TvxSqlWhenClause() override;
  void SetCondition(std::unique_ptr<TvxSqlCondExp> condition);
  void SetValue(TvxSqlExprPtr value) { Value = std::move(value); }

  bool IsConstant(TvxSqlContext* context);
  void Assign(const TvxSqlNode& source) override;
  bool IsEqual(const TvxSqlNode* other) const override;
  void LoadFromStream(TvxSqlPSMReader& reader) override;
  void SaveToStream(TvxSqlPSMWriter& writer) const override;
  void GetSQL(std::u16string& text) const override;
  void EnumNodes(const TvxSqlEnumNodesCallback& callback, void* userData, void* data, bool deep) override;

  std::unique_ptr<TvxSqlCondExp> Condition;
  TvxSqlExprPtr Value;
  uint8_t ConstantDetermined = 0;
  uint8_t Constant = 0;
};

// WHEN value THEN value (simple CASE).
class TvxSqlSimpleWhenClause : public TvxSqlNode {
  VX_SQL_NODE(TvxSqlSimpleWhenClause, TvxSqlNode)
 public:
  explicit TvxSqlSimpleWhenClause(TvxSqlNode* parent) : TvxSqlNode(parent) {}
  void SetWhen(TvxSqlExprPtr when) { When = std::move(when); }
  void SetValue(TvxSqlExprPtr value) { Value = std::move(value); }

  bool IsConstant(TvxSqlContext* context);
  void Assign(const TvxSqlNode& source) override;
  bool IsEqual(const TvxSqlNode* other) const override;
  void LoadFromStream(TvxSqlPSMReader& reader) override;
  void SaveToStream(TvxSqlPSMWriter& writer) const override;
  void GetSQL(std::u16string& text) const override;
  void EnumNodes(const TvxSqlEnumNodesCallback& callback, void* userData, void* data, bool deep) override;

  TvxSqlExprPtr When;
  TvxSqlExprPtr Value;
  uint8_t ConstantDetermined = 0;
  uint8_t Constant = 0;
};

class TvxSqlWhenClauseList : public TvxSqlNodeList {
  VX_SQL_NODE(TvxSqlWhenClauseList, TvxSqlNodeList)
 public:
  explicit TvxSqlWhenClauseList(TvxSqlNode* parent) : TvxSqlNodeList(parent) {}
  TvxSqlWhenClause* GetItem(int32_t i) const { return static_cast<TvxSqlWhenClause*>(snlGetItem(i)); }
  bool AllConstant(TvxSqlContext* context);
  void GetSQL(std::u16string& text) const override;
  uint8_t ConstantDetermined = 0;
  uint8_t Constant = 0;
};

class TvxSqlSimpleWhenClauseList : public TvxSqlNodeList {
  VX_SQL_NODE(TvxSqlSimpleWhenClauseList, TvxSqlNodeList)
 public:
  explicit TvxSqlSimpleWhenClauseList(TvxSqlNode* parent) : TvxSqlNodeList(parent) {}
  TvxSqlSimpleWhenClause* GetItem(int32_t i) const { return static_cast<TvxSqlSimpleWhenClause*>(snlGetItem(i)); }
  bool AllConstant(TvxSqlContext* context);
  void GetSQL(std::u16string& text) const override;
  uint8_t ConstantDetermined = 0;
  uint8_t Constant = 0;
};

class TvxSqlsfCase : public TvxSqlSimpleFunc {
  VX_SQL_NODE(TvxSqlsfCase, TvxSqlSimpleFunc)
 public:
  explicit TvxSqlsfCase(TvxSqlNode* parent) : TvxSqlSimpleFunc(parent) {}
  // The parser's builders: the lists are created on first use.
  TvxSqlWhenClause* AddWhen(std::unique_ptr<TvxSqlCondExp> condition, TvxSqlExprPtr value);
  TvxSqlSimpleWhenClause* AddSimpleWhen(TvxSqlExprPtr when, TvxSqlExprPtr value);
  void SetOperand(TvxSqlExprPtr operand) { Operand = std::move(operand); }
  void SetElse(TvxSqlExprPtr value) { Else = std::move(value); }

  uint8_t GetResultType(TvxSqlContext* context) override;
  int32_t GetResultSize(TvxSqlContext* context) override;
  int32_t GetResultDecimals(TvxSqlContext* context) override;
  TvxLocaleDescriptor* GetLocaleDescriptor(TvxSqlContext* context) override;
  std::string GetName() const override { return "CASE"; }
  bool IsAggregate(bool excludeLiterals) override;
  bool IsRowIndependent(TvxSqlContext* context, bool allowColumns) override;
  bool DependsOn(TvxSqlContext* context, TvxSqlTableProxy* table) override;
  bool DependsOnContext(TvxSqlContext* context) override;
  bool ReferencesTable(const std::string& name) override;
  bool ReferencesColumn(const std::string& table, const std::string& column) override;
  bool Simplify() override;
  void CheckType(TvxSqlContext* context, uint8_t fieldType) override;
  void Unbind() override;

  void Assign(const TvxSqlNode& source) override;
  bool IsEqual(const TvxSqlNode* other) const override;
  void LoadFromStream(TvxSqlPSMReader& reader) override;
  void SaveToStream(TvxSqlPSMWriter& writer) const override;
  void GetSQL(std::u16string& text) const override;
  void EnumNodes(const TvxSqlEnumNodesCallback& callback, void* userData, void* data, bool deep) override;

  TvxSqlExprPtr Operand;                               // simple CASE only
  std::unique_ptr<TvxSqlSimpleWhenClauseList> SimpleWhens;
  std::unique_ptr<TvxSqlWhenClauseList> Whens;
  TvxSqlExprPtr Else;

 protected:
  bool sfPartsConstant(TvxSqlContext* context) override;
  void sfEvaluate(TvxSqlContext* context, TvxVariant& value) override;

 private:
  // Every THEN value present and the ELSE value, in clause order.
  std::vector<TvxSqlSimpleExpression*> scResults() const;
};

// ---- COALESCE -------------------------------------------------------------------------------
class TvxSqlsfCoalesce : public TvxSqlSimpleFunc {
  VX_SQL_NODE(TvxSqlsfCoalesce, TvxSqlSimpleFunc)
 public:
  explicit TvxSqlsfCoalesce(TvxSqlNode* parent);
  void AddArgument(TvxSqlExprPtr argument);
  int32_t ArgCount() const { return Arguments->snlGetCount(); }
  TvxSqlSimpleExpression* GetArgument(int32_t i) const {
    return static_cast<TvxSqlSimpleExpression*>(Arguments->snlGetItem(i));
  }

  // COALESCE is never constant.
  void DetermineConstant(TvxSqlContext*) override {
    ConstantDetermined = 1;
    Constant = 0;
  }
  uint8_t GetResultType(TvxSqlContext* context) override;
  int32_t GetResultSize(TvxSqlContext* context) override;
  int32_t GetResultDecimals(TvxSqlContext* context) override;
  TvxLocaleDescriptor* GetLocaleDescriptor(TvxSqlContext* context) override;
  std::string GetName() const override { return "COALESCE"; }
  bool IsAggregate(bool excludeLiterals) override;
  bool IsRowIndependent(TvxSqlContext* context, bool allowColumns) override;
  bool DependsOn(TvxSqlContext* context, TvxSqlTableProxy* table) override;
  bool DependsOnContext(TvxSqlContext* context) override;
  bool ReferencesTable(const std::string& name) override;
  bool ReferencesColumn(const std::string& table, const std::string& column) override;
  bool Simplify() override;
  void CheckType(TvxSqlContext* context, uint8_t fieldType) override;
  void Unbind() override;

  void Assign(const TvxSqlNode& source) override;
  bool IsEqual(const TvxSqlNode* other) const override;
  void LoadFromStream(TvxSqlPSMReader& reader) override;
  void SaveToStream(TvxSqlPSMWriter& writer) const override;
  void GetSQL(std::u16string& text) const override;
  void EnumNodes(const TvxSqlEnumNodesCallback& callback, void* userData, void* data, bool deep) override;

  std::unique_ptr<TvxSqlNodeList> Arguments;  // of TvxSqlSimpleExpression

 protected:
  bool sfPartsConstant(TvxSqlContext*) override { return false; }
  void sfEvaluate(TvxSqlContext* context, TvxVariant& value) override;
};

// ---- functions over one to three expressions --------------------------------------------------
// Shared mechanics of the functions whose parts are a fixed row of
// optional value expressions (POSITION, SUBSTRING, TRIM, EXTRACT, NULLIF).
class TvxSqlPartsFunc : public TvxSqlSimpleFunc {
  VX_CLASS_INFO(TvxSqlPartsFunc, TvxSqlSimpleFunc)
 public:
  explicit TvxSqlPartsFunc(TvxSqlNode* parent) : TvxSqlSimpleFunc(parent) {}

  bool IsRowIndependent(TvxSqlContext* context, bool allowColumns) override;
  bool DependsOn(TvxSqlContext* context, TvxSqlTableProxy* table) override;
  bool DependsOnContext(TvxSqlContext* context) override;
  bool ReferencesTable(const std::string& name) override;
  bool ReferencesColumn(const std::string& table, const std::string& column) override;
  bool Simplify() override;
  void Unbind() override;
  void Assign(const TvxSqlNode& source) override;
  bool IsEqual(const TvxSqlNode* other) const override;
  void EnumNodes(const TvxSqlEnumNodesCallback& callback, void* userData, void* data, bool deep) override;

 protected:
  // The parts in stream order (entries may be nil).
  virtual std::vector<TvxSqlExprPtr*> pfParts() = 0;
  std::vector<TvxSqlSimpleExpression*> pfPartsConst() const {
    std::vector<TvxSqlSimpleExpression*> r;
    for (TvxSqlExprPtr* p : const_cast<TvxSqlPartsFunc*>(this)->pfParts()) r.push_back(p->get());
    return r;
  }
  // The scalar option (units flag, trim kind, EXTRACT part); 0 when none.
  virtual int32_t pfOption() const { return 0; }
  virtual void pfSetOption(int32_t) {}
  bool sfPartsConstant(TvxSqlContext* context) override;
};

// POSITION(value IN value [USING CHARACTERS | OCTETS]).
class TvxSqlsfPosition : public TvxSqlPartsFunc {
  VX_SQL_NODE(TvxSqlsfPosition, TvxSqlPartsFunc)
 public:
  explicit TvxSqlsfPosition(TvxSqlNode* parent) : TvxSqlPartsFunc(parent) {}
  uint8_t GetResultType(TvxSqlContext* context) override;
  std::string GetName() const override { return "POSITION"; }
  bool IsAggregate(bool excludeLiterals) override;
  void CheckType(TvxSqlContext* context, uint8_t fieldType) override;
  void LoadFromStream(TvxSqlPSMReader& reader) override;
  void SaveToStream(TvxSqlPSMWriter& writer) const override;
  void GetSQL(std::u16string& text) const override;

  TvxSqlExprPtr Search;  // searched-for value
  TvxSqlExprPtr Source;  // searched-in value
  int32_t Units = 0;     // 0 characters, 1 octets

 protected:
  std::vector<TvxSqlExprPtr*> pfParts() override { return {&Search, &Source}; }
  int32_t pfOption() const override { return Units; }
  void pfSetOption(int32_t v) override { Units = v; }
  void sfEvaluate(TvxSqlContext* context, TvxVariant& value) override;
};

// SUBSTRING(value FROM start [FOR length] [USING CHARACTERS | OCTETS]).
class TvxSqlsfSubString : public TvxSqlPartsFunc {
  VX_SQL_NODE(TvxSqlsfSubString, TvxSqlPartsFunc)
 public:
  explicit TvxSqlsfSubString(TvxSqlNode* parent) : TvxSqlPartsFunc(parent) {}
  uint8_t GetResultType(TvxSqlContext* context) override;
  int32_t GetResultSize(TvxSqlContext* context) override;
  TvxLocaleDescriptor* GetLocaleDescriptor(TvxSqlContext* context) override;
  std::string GetName() const override { return "SUBSTRING"; }
  bool IsAggregate(bool) override { return false; }
  void CheckType(TvxSqlContext* context, uint8_t fieldType) override;
  void LoadFromStream(TvxSqlPSMReader& reader) override;
  void SaveToStream(TvxSqlPSMWriter& writer) const override;
  void GetSQL(std::u16string& text) const override;

  TvxSqlExprPtr Source;
  TvxSqlExprPtr Start;
  TvxSqlExprPtr Length;  // optional
  int32_t Units = 0;

 protected:
  std::vector<TvxSqlExprPtr*> pfParts() override { return {&Source, &Start, &Length}; }
  int32_t pfOption() const override { return Units; }
  void pfSetOption(int32_t v) override { Units = v; }
  void sfEvaluate(TvxSqlContext* context, TvxVariant& value) override;
};

// TRIM([LEADING | TRAILING | BOTH] [character] [FROM source]).
class TvxSqlsfTrim : public TvxSqlPartsFunc {
  VX_SQL_NODE(TvxSqlsfTrim, TvxSqlPartsFunc)
 public:
  explicit TvxSqlsfTrim(TvxSqlNode* parent) : TvxSqlPartsFunc(parent) {}
  uint8_t GetResultType(TvxSqlContext* context) override;
  int32_t GetResultSize(TvxSqlContext* context) override;
  TvxLocaleDescriptor* GetLocaleDescriptor(TvxSqlContext* context) override;
  std::string GetName() const override { return "TRIM"; }
  bool IsAggregate(bool excludeLiterals) override;
  void CheckType(TvxSqlContext* context, uint8_t fieldType) override;
  void LoadFromStream(TvxSqlPSMReader& reader) override;
  void SaveToStream(TvxSqlPSMWriter& writer) const override;
  void GetSQL(std::u16string& text) const override;

  // Without FROM the single value stands in Character and Source is nil.
  TvxSqlExprPtr Character;
  TvxSqlExprPtr Source;
  int32_t Kind = 0;  // 0 BOTH, 1 LEADING, 2 TRAILING

 protected:
  std::vector<TvxSqlExprPtr*> pfParts() override { return {&Character, &Source}; }
  int32_t pfOption() const override { return Kind; }
  void pfSetOption(int32_t v) override { Kind = v; }
  void sfEvaluate(TvxSqlContext* context, TvxVariant& value) override;

 private:
  // The expression trimmed (the FROM value, else the single value).
  TvxSqlSimpleExpression* stSource() const { return Source ? Source.get() : Character.get(); }
};

// EXTRACT(YEAR | MONTH | DAY | HOUR | MINUTE | SECOND FROM value).
class TvxSqlsfExtract : public TvxSqlPartsFunc {
  VX_SQL_NODE(TvxSqlsfExtract, TvxSqlPartsFunc)
 public:
  explicit TvxSqlsfExtract(TvxSqlNode* parent) : TvxSqlPartsFunc(parent) {}
  uint8_t GetResultType(TvxSqlContext* context) override;
  std::string GetName() const override { return "EXTRACT"; }
  bool IsAggregate(bool excludeLiterals) override;
  void CheckType(TvxSqlContext* context, uint8_t fieldType) override;
  void LoadFromStream(TvxSqlPSMReader& reader) override;
  void SaveToStream(TvxSqlPSMWriter& writer) const override;
  void GetSQL(std::u16string& text) const override;

  TvxSqlExprPtr Source;
  int32_t Part = 1;  // 1 YEAR .. 6 SECOND

 protected:
  std::vector<TvxSqlExprPtr*> pfParts() override { return {&Source}; }
  int32_t pfOption() const override { return Part; }
  void pfSetOption(int32_t v) override { Part = v; }
  void sfEvaluate(TvxSqlContext* context, TvxVariant& value) override;
};

// NULLIF(value, value).
class TvxSqlsfNullIf : public TvxSqlPartsFunc {
  VX_SQL_NODE(TvxSqlsfNullIf, TvxSqlPartsFunc)
 public:
  explicit TvxSqlsfNullIf(TvxSqlNode* parent) : TvxSqlPartsFunc(parent) {}
  uint8_t GetResultType(TvxSqlContext* context) override;
  int32_t GetResultSize(TvxSqlContext* context) override;
  TvxLocaleDescriptor* GetLocaleDescriptor(TvxSqlContext* context) override;
  std::string GetName() const override { return "NULLIF"; }
  bool IsAggregate(bool) override { return false; }
  void CheckType(TvxSqlContext* context, uint8_t fieldType) override;
  void LoadFromStream(TvxSqlPSMReader& reader) override;
  void SaveToStream(TvxSqlPSMWriter& writer) const override;
  void GetSQL(std::u16string& text) const override;

  TvxSqlExprPtr First;
  TvxSqlExprPtr Second;

 protected:
  std::vector<TvxSqlExprPtr*> pfParts() override { return {&First, &Second}; }
  void sfEvaluate(TvxSqlContext* context, TvxVariant& value) override;
};

// SYSTEM_ROW#: always NULL here; the SELECT numbers its result rows.
class TvxSqlsfSystemRow : public TvxSqlSimpleFunc {
  VX_SQL_NODE(TvxSqlsfSystemRow, TvxSqlSimpleFunc)
 public:
  explicit TvxSqlsfSystemRow(TvxSqlNode* parent) : TvxSqlSimpleFunc(parent) {}
  uint8_t GetResultType(TvxSqlContext*) override { return vxtWord32; }
  std::string GetName() const override { return "SYSTEM_ROW#"; }
  bool IsRowIndependent(TvxSqlContext*, bool) override { return false; }
  bool DependsOnContext(TvxSqlContext*) override { return false; }
  void CheckType(TvxSqlContext* context, uint8_t fieldType) override;

  void Assign(const TvxSqlNode& source) override { snCheckAssign(source); }
  bool IsEqual(const TvxSqlNode* other) const override {
    return other && &other->GetClassInfo() == &GetClassInfo();
  }
  void GetSQL(std::u16string& text) const override { text = u" SYSTEM_ROW#"; }
  void EnumNodes(const TvxSqlEnumNodesCallback& callback, void* userData, void* data, bool) override {
    callback(userData, this, data);
  }

 protected:
  bool sfPartsConstant(TvxSqlContext*) override { return true; }
  void sfEvaluate(TvxSqlContext*, TvxVariant& value) override { value = TvxVariant::Null(); }
};

// The function factor: a special scalar function as an operand.
class TvxSqlFacFunc : public TvxSqlFacOperand {
  VX_SQL_NODE(TvxSqlFacFunc, TvxSqlFacOperand)
 public:
  explicit TvxSqlFacFunc(TvxSqlNode* parent) : TvxSqlFacOperand(parent) {}
  TvxSqlSimpleFunc* Func() const { return static_cast<TvxSqlSimpleFunc*>(Operand.get()); }

  void DetermineConstant(TvxSqlContext* context) override;
  bool IsAggregate(bool excludeLiterals) override { return Func()->IsAggregate(excludeLiterals); }
  void CheckType(TvxSqlContext* context, uint8_t fieldType) override { Func()->CheckType(context, fieldType); }
  bool Simplify() override { return Func()->Simplify(); }
  bool CollectTableColumns(const std::string&, std::vector<std::string>&) override { return false; }
  bool DependsOn(TvxSqlContext* context, TvxSqlTableProxy* table) override { return Func()->DependsOn(context, table); }
  TvxLocaleDescriptor* GetLocaleDescriptor(TvxSqlContext* context) override { return Func()->GetLocaleDescriptor(context); }
  std::string GetName() const override { return Func()->GetName(); }
  void GetValue(TvxSqlContext* context, TvxVariant& value) override;
  bool IsRowIndependent(TvxSqlContext* context, bool allow) override { return Func()->IsRowIndependent(context, allow); }
  bool IsSimpleFunc(TvxSqlNode*& function) override {
    function = Func();
    return true;
  }
  bool IsFieldOf(TvxSqlContext* context, TvxSqlTableProxy* table, uint8_t& direct, TvxSqlFieldProxy*& field) override {
    return Func()->IsFieldOf(context, table, direct, field);
  }
  bool IsStandalone() override { return Func()->IsStandalone(); }
  bool ReferencesTable(const std::string& name) override { return Func()->ReferencesTable(name); }
  bool ReferencesColumn(const std::string& t, const std::string& c) override { return Func()->ReferencesColumn(t, c); }
  bool DependsOnContext(TvxSqlContext* context) override { return Func()->DependsOnContext(context); }
  void Unbind() override;

 protected:
  const TvxClassInfo& foOperandClass() const override { return TvxSqlSimpleFunc::ClassInfo(); }
};

// Keyword texts of EXTRACT parts (1..6) and TRIM kinds (0..2); empty outside.
const char* vxSqlExtractPartName(int32_t part);
const char* vxSqlTrimKindName(int32_t kind);
