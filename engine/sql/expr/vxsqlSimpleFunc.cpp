// The special scalar functions (CASE, COALESCE, POSITION, SUBSTRING, TRIM, EXTRACT, NULLIF, SYSTEM_ROW#) and the SQL type-combination table.
#include "vxsqlSimpleFunc.h"

#include <array>
#include <climits>
#include <cmath>

#include "vxllFormatSettings.h"
#include "vxsqlBaseStream.h"
#include "vxsqlCompareFast.h"
#include "vxsqlCondExpTypes.h"
#include "vxsqlCondition.h"

namespace {

// ---- type-combination table ---------------------------------------------------------------
constexpr int kTypes = 31;

struct TCombineTable {
  std::array<std::array<uint8_t, kTypes>, kTypes> Combined{};
  std::array<std::array<bool, kTypes>, kTypes> Compatible{};

  void Set(uint8_t a, uint8_t b, uint8_t c) {
    Compatible[a][b] = true;
    Combined[a][b] = c;
  }
  void Range(uint8_t a, uint8_t from, uint8_t to, uint8_t c) {
    for (int b = from; b <= to; ++b) Set(a, static_cast<uint8_t>(b), c);
  }

  TCombineTable() {
    // Rows of the integer types: second type -> combined type, in the
    // order TINYINT WORD DWORD SHORTINT SMALLINT INT LARGEINT AUTOINC.
    auto ints = [this](uint8_t a, std::array<uint8_t, 8> row) {
      for (int i = 0; i < 8; ++i) Set(a, static_cast<uint8_t>(vxtByte + i), row[static_cast<size_t>(i)]);
    };
    auto tail = [this](uint8_t a, uint8_t fl, uint8_t real, uint8_t ext, uint8_t money, uint8_t dec, uint8_t bcd) {
      Set(a, vxtSingle, fl);
      Set(a, vxtDouble, real);
      Set(a, vxtExtended, ext);
      Set(a, vxtCurrency, money);
      Set(a, vxtRecRev, vxtRecRev);
      Set(a, vxtBCD, dec);
      Set(a, vxtFmtBCD, bcd);
    };
    Set(vxtBoolean, vxtBoolean, vxtBoolean);
    for (uint8_t b : {vxtChar, vxtWideChar, vxtBlobMemo, vxtShortString, vxtNullString, vxtWideString, vxtBlobWideMemo})
      Set(vxtChar, b, b);
    Set(vxtWideChar, vxtWideChar, vxtWideChar);
    const uint8_t W = vxtWord16, D = vxtWord32, I = vxtInt32, L = vxtInt64, S = vxtInt16;
    ints(vxtByte, {W, W, D, S, S, I, L, D});
    tail(vxtByte, vxtSingle, vxtDouble, vxtExtended, vxtCurrency, vxtBCD, vxtFmtBCD);
    ints(vxtWord16, {W, W, D, I, I, I, L, D});
    tail(vxtWord16, vxtSingle, vxtDouble, vxtExtended, vxtCurrency, vxtBCD, vxtFmtBCD);
    ints(vxtWord32, {D, D, D, L, L, L, L, D});
    tail(vxtWord32, vxtSingle, vxtDouble, vxtExtended, vxtCurrency, vxtBCD, vxtFmtBCD);
    ints(vxtInt8, {I, I, L, vxtInt8, S, I, L, L});
    tail(vxtInt8, vxtSingle, vxtDouble, vxtExtended, vxtCurrency, vxtBCD, vxtFmtBCD);
    ints(vxtInt16, {I, I, L, S, S, I, L, L});
    tail(vxtInt16, vxtSingle, vxtDouble, vxtExtended, vxtCurrency, vxtBCD, vxtFmtBCD);
    ints(vxtInt32, {I, I, L, I, I, I, L, L});
    tail(vxtInt32, vxtSingle, vxtDouble, vxtExtended, vxtCurrency, vxtBCD, vxtFmtBCD);
    ints(vxtInt64, {L, L, L, L, L, L, L, L});
    tail(vxtInt64, vxtDouble, vxtDouble, vxtExtended, vxtCurrency, vxtBCD, vxtFmtBCD);
    ints(vxtAutoInc, {D, D, D, L, L, L, L, D});
    tail(vxtAutoInc, vxtDouble, vxtDouble, vxtExtended, vxtCurrency, vxtBCD, vxtFmtBCD);
    Range(vxtSingle, vxtByte, vxtSingle, vxtSingle);
    tail(vxtSingle, vxtSingle, vxtDouble, vxtExtended, vxtCurrency, vxtDouble, vxtDouble);
    Range(vxtDouble, vxtByte, vxtDouble, vxtDouble);
    tail(vxtDouble, vxtDouble, vxtDouble, vxtExtended, vxtCurrency, vxtDouble, vxtDouble);
    Range(vxtExtended, vxtByte, vxtExtended, vxtExtended);
    tail(vxtExtended, vxtExtended, vxtExtended, vxtExtended, vxtCurrency, vxtExtended, vxtExtended);
    Range(vxtCurrency, vxtByte, vxtCurrency, vxtCurrency);
    Set(vxtCurrency, vxtRecRev, vxtRecRev);
    Set(vxtCurrency, vxtBCD, vxtBCD);
    Set(vxtCurrency, vxtFmtBCD, vxtFmtBCD);
    Set(vxtDate, vxtDate, vxtDate);
    Set(vxtTime, vxtTime, vxtTime);
    Set(vxtDateTime, vxtDateTime, vxtDateTime);
    Set(vxtInterval, vxtDateTime, vxtInterval);
    Set(vxtInterval, vxtInterval, vxtInterval);
    Set(vxtBlob, vxtBlob, vxtBlob);
    Set(vxtBlob, vxtBlobGraphic, vxtBlobGraphic);
    for (uint8_t b : {vxtChar, vxtWideChar, vxtBlobMemo, vxtShortString, vxtNullString, vxtWideString})
      Set(vxtBlobMemo, b, vxtBlobMemo);
    Set(vxtBlobMemo, vxtBlobWideMemo, vxtBlobWideMemo);
    Set(vxtBlobGraphic, vxtBlob, vxtBlobGraphic);
    Set(vxtBlobGraphic, vxtBlobGraphic, vxtBlobGraphic);
    Set(vxtByteArray, vxtByteArray, vxtByteArray);
    const uint8_t SS = vxtShortString, NS = vxtNullString, NV = vxtWideString, TX = vxtBlobMemo, NT = vxtBlobWideMemo;
    auto strings = [this](uint8_t a, std::array<uint8_t, 7> row) {
      const uint8_t seconds[7] = {vxtChar, vxtWideChar, vxtBlobMemo, vxtShortString, vxtNullString, vxtWideString,
                                  vxtBlobWideMemo};
      for (int i = 0; i < 7; ++i) Set(a, seconds[i], row[static_cast<size_t>(i)]);
    };
    strings(vxtShortString, {SS, SS, TX, SS, NS, NV, NT});
    strings(vxtNullString, {NS, NS, TX, NS, NS, NV, NT});
    strings(vxtWideString, {NV, NV, NT, NV, NV, NV, NT});
    ints(vxtRecRev, {D, D, D, L, L, L, L, L});
    tail(vxtRecRev, vxtSingle, vxtDouble, vxtExtended, vxtCurrency, vxtBCD, vxtFmtBCD);
    Set(vxtGuid, vxtGuid, vxtGuid);
    Range(vxtBCD, vxtByte, vxtAutoInc, vxtBCD);
    tail(vxtBCD, vxtDouble, vxtDouble, vxtExtended, vxtBCD, vxtBCD, vxtFmtBCD);
    strings(vxtBlobWideMemo, {NT, NT, NT, NT, NT, NT, NT});
    Range(vxtFmtBCD, vxtByte, vxtCurrency, vxtFmtBCD);
    Set(vxtFmtBCD, vxtRecRev, vxtRecRev);
    Set(vxtFmtBCD, vxtBCD, vxtFmtBCD);
    Set(vxtFmtBCD, vxtFmtBCD, vxtFmtBCD);
  }
};

const TCombineTable& CombineTable() {
  static const TCombineTable table;
  return table;
}

TvxSqlExprPtr CloneExpr(const TvxSqlExprPtr& e, TvxSqlNode* parent) {
  if (!e) return nullptr;
  return TvxSqlExprPtr(static_cast<TvxSqlSimpleExpression*>(e->Clone(parent).release()));
}

// Variant equality as CASE and NULLIF use it: two NULLs are equal, NULL
// equals nothing else.
bool ValuesEqual(const TvxVariant& a, const TvxVariant& b) {
  const bool an = a.IsNull() || a.IsEmpty(), bn = b.IsNull() || b.IsEmpty();
  if (an || bn) return an && bn;
  return CompareVariantsFast(a, b, 0, 0) == vxcfEqual;
}

// A value as a wide string; byte arrays go through the 8-bit string of their bytes.
std::u16string AsWide(const TvxVariant& v) {
  if (v.IsByteArray()) {
    const std::vector<uint8_t>& b = v.RawBytes();
    return TvxVariant::AnsiString(std::string(b.begin(), b.end())).AsOleStr();
  }
  return v.AsOleStr();
}

TvxLocaleDescriptor* MergeLocales(const std::vector<TvxSqlSimpleExpression*>& parts, TvxSqlContext* context,
                                  const TvxSqlNode& owner) {
  const TvxLocaleDescriptor* merged = nullptr;
  for (TvxSqlSimpleExpression* p : parts) {
    if (!p) continue;
    const TvxLocaleDescriptor* m = nullptr;
    if (!vxSqlMergeLocales(merged, p->GetLocaleDescriptor(context), m))
      throw EvxBaseException::CreateMsgFmt("Incompatible locales in expression:%s",
                                           TvxVariant(owner.SQLText()).AsString().c_str());
    merged = m;
  }
  return const_cast<TvxLocaleDescriptor*>(merged);
}

}  // namespace

// ---- type classes and rules -------------------------------------------------------------

bool vxSqlCombineTypes(uint8_t first, uint8_t second, uint8_t& combined) {
  if (first >= kTypes || second >= kTypes) return false;
  const TCombineTable& t = CombineTable();
  if (!t.Compatible[first][second]) return false;
  combined = t.Combined[first][second];
  return true;
}

bool vxSqlIsCharacterClass(uint8_t type) {
  switch (type) {
    case vxtChar: case vxtWideChar: case vxtBlob: case vxtBlobMemo: case vxtBlobGraphic: case vxtShortString:
    case vxtNullString: case vxtWideString: case vxtBlobWideMemo:
      return true;
    default:
      return false;
  }
}

bool vxSqlIsIntegerClass(uint8_t type) { return (type >= vxtByte && type <= vxtAutoInc) || type == vxtRecRev; }

bool vxSqlIsNumericClass(uint8_t type) {
  return (type >= vxtByte && type <= vxtCurrency) || type == vxtRecRev || type == vxtBCD || type == vxtFmtBCD;
}

static bool IsDateClass(uint8_t t) { return t == vxtDate || t == vxtTime || t == vxtDateTime; }

void vxSqlCheckAcceptance(uint8_t expected, uint8_t result, bool numericStep, bool skipIntegerStep) {
  bool ok;
  if (vxSqlIsCharacterClass(expected)) {
    ok = vxSqlIsCharacterClass(result);
  } else if (IsDateClass(expected)) {
    ok = IsDateClass(result);
  } else if (!skipIntegerStep && (numericStep ? vxSqlIsNumericClass(expected) : vxSqlIsIntegerClass(expected))) {
    ok = numericStep ? vxSqlIsNumericClass(result) : vxSqlIsIntegerClass(result);
  } else {
    ok = result == expected;
  }
  if (!ok) TvxSqlNode::TypeMismatchError("");
}

uint8_t vxSqlPartType(TvxSqlSimpleExpression* part, TvxSqlContext* context, uint8_t fallback) {
  if (!part || part->IsNullLiteral()) return fallback;
  return part->GetResultType(context);
}

static bool IsNullPart(TvxSqlSimpleExpression* part) { return !part || part->IsNullLiteral(); }

const char* vxSqlExtractPartName(int32_t part) {
  static const char* const names[] = {"YEAR", "MONTH", "DAY", "HOUR", "MINUTE", "SECOND"};
  return part >= 1 && part <= 6 ? names[part - 1] : "";
}

const char* vxSqlTrimKindName(int32_t kind) {
  static const char* const names[] = {"BOTH", "LEADING", "TRAILING"};
  return kind >= 0 && kind <= 2 ? names[kind] : "";
}

// ---- TvxSqlSimpleFunc ----------------------------------------------------------------------

void TvxSqlSimpleFunc::DetermineConstant(TvxSqlContext* context) {
  // F1: decided once; the value is evaluated before the flag is set, so
  // the evaluation does not read the empty cache.
  if (ConstantDetermined) return;
  const bool constant = sfPartsConstant(context);
  Constant = 0;
  if (constant) {
    TvxVariant v;
    sfEvaluate(context, v);
    ConstValue = v;
  }
  ConstantDetermined = 1;
  Constant = constant ? 1 : 0;
}

void TvxSqlSimpleFunc::GetValue(TvxSqlContext* context, TvxVariant& value) {
  if (IsConstant(context)) {
    value = ConstValue;
    return;
  }
  sfEvaluate(context, value);
}

// ---- WHEN clauses ------------------------------------------------------------------------------

TvxSqlWhenClause::TvxSqlWhenClause(TvxSqlNode* parent) : TvxSqlNode(parent) {}
TvxSqlWhenClause::~TvxSqlWhenClause() = default;

void TvxSqlWhenClause::SetCondition(std::unique_ptr<TvxSqlCondExp> condition) { Condition = std::move(condition); }

bool TvxSqlWhenClause::IsConstant(TvxSqlContext* context) {
  if (!ConstantDetermined) {
    Constant = (Condition && Condition->IsConstant(context) && (!Value || Value->IsConstant(context))) ? 1 : 0;
    ConstantDetermined = 1;
  }
  return Constant != 0;
}

void TvxSqlWhenClause::Assign(const TvxSqlNode& source) {
  snCheckAssign(source);
  const auto& s = static_cast<const TvxSqlWhenClause&>(source);
  Condition.reset(s.Condition ? static_cast<TvxSqlCondExp*>(s.Condition->Clone(this).release()) : nullptr);
  Value = CloneExpr(s.Value, this);
}

bool TvxSqlWhenClause::IsEqual(const TvxSqlNode* other) const {
  if (!other || &other->GetClassInfo() != &GetClassInfo()) return false;
  const auto* o = static_cast<const TvxSqlWhenClause*>(other);
  return vxSqlNodesEqual(Condition.get(), o->Condition.get()) && vxSqlNodesEqual(Value.get(), o->Value.get());
}

void TvxSqlWhenClause::LoadFromStream(TvxSqlPSMReader& reader) {
  Condition = reader.ReadNodeAs<TvxSqlCondExp>(this);
  Value = reader.ReadOptionalNodeAs<TvxSqlSimpleExpression>(this);
}

void TvxSqlWhenClause::SaveToStream(TvxSqlPSMWriter& writer) const {
  if (!Condition) StatementError("WHEN clause without a condition");
  writer.WriteNode(*Condition);
  writer.WriteOptionalNode(Value.get());
}

void TvxSqlWhenClause::GetSQL(std::u16string& text) const {
  text = u" WHEN " + TvxSqlSimpleFunc::sfTextOf(Condition.get()) + u" THEN " + (Value ? Value->SQLText() : u" NULL");
}

void TvxSqlWhenClause::EnumNodes(const TvxSqlEnumNodesCallback& callback, void* userData, void* data, bool deep) {
  callback(userData, this, data);
  if (Condition) Condition->EnumNodes(callback, userData, data, deep);
  if (Value) Value->EnumNodes(callback, userData, data, deep);
}

bool TvxSqlSimpleWhenClause::IsConstant(TvxSqlContext* context) {
  if (!ConstantDetermined) {
    Constant = (When && When->IsConstant(context) && (!Value || Value->IsConstant(context))) ? 1 : 0;
    ConstantDetermined = 1;
  }
  return Constant != 0;
}

void TvxSqlSimpleWhenClause::Assign(const TvxSqlNode& source) {
  snCheckAssign(source);
  const auto& s = static_cast<const TvxSqlSimpleWhenClause&>(source);
  When = CloneExpr(s.When, this);
  Value = CloneExpr(s.Value, this);
}

bool TvxSqlSimpleWhenClause::IsEqual(const TvxSqlNode* other) const {
  if (!other || &other->GetClassInfo() != &GetClassInfo()) return false;
  const auto* o = static_cast<const TvxSqlSimpleWhenClause*>(other);
  return vxSqlNodesEqual(When.get(), o->When.get()) && vxSqlNodesEqual(Value.get(), o->Value.get());
}

void TvxSqlSimpleWhenClause::LoadFromStream(TvxSqlPSMReader& reader) {
  When = reader.ReadNodeAs<TvxSqlSimpleExpression>(this);
  Value = reader.ReadOptionalNodeAs<TvxSqlSimpleExpression>(this);
}

void TvxSqlSimpleWhenClause::SaveToStream(TvxSqlPSMWriter& writer) const {
  if (!When) StatementError("WHEN clause without a value");
  writer.WriteNode(*When);
  writer.WriteOptionalNode(Value.get());
}

void TvxSqlSimpleWhenClause::GetSQL(std::u16string& text) const {
  text = u" WHEN " + TvxSqlSimpleFunc::sfTextOf(When.get()) + u" THEN " + (Value ? Value->SQLText() : u" NULL");
}

void TvxSqlSimpleWhenClause::EnumNodes(const TvxSqlEnumNodesCallback& callback, void* userData, void* data,
                                       bool deep) {
  callback(userData, this, data);
  if (When) When->EnumNodes(callback, userData, data, deep);
  if (Value) Value->EnumNodes(callback, userData, data, deep);
}

bool TvxSqlWhenClauseList::AllConstant(TvxSqlContext* context) {
  if (!ConstantDetermined) {
    Constant = 1;
    for (int32_t i = 0; i < snlGetCount(); ++i)
      if (!GetItem(i)->IsConstant(context)) Constant = 0;
    ConstantDetermined = 1;
  }
  return Constant != 0;
}

void TvxSqlWhenClauseList::GetSQL(std::u16string& text) const {
  text.clear();
  for (int32_t i = 0; i < snlGetCount(); ++i) text += u" " + GetItem(i)->SQLText();
}

bool TvxSqlSimpleWhenClauseList::AllConstant(TvxSqlContext* context) {
  if (!ConstantDetermined) {
    Constant = 1;
    for (int32_t i = 0; i < snlGetCount(); ++i)
      if (!GetItem(i)->IsConstant(context)) Constant = 0;
    ConstantDetermined = 1;
  }
  return Constant != 0;
}

void TvxSqlSimpleWhenClauseList::GetSQL(std::u16string& text) const {
  text.clear();
  for (int32_t i = 0; i < snlGetCount(); ++i) text += u" " + GetItem(i)->SQLText();
}

// ---- CASE ----------------------------------------------------------------------------------------

TvxSqlWhenClause* TvxSqlsfCase::AddWhen(std::unique_ptr<TvxSqlCondExp> condition, TvxSqlExprPtr value) {
  if (!Whens) Whens = std::make_unique<TvxSqlWhenClauseList>(this);
  auto* c = new TvxSqlWhenClause(Whens->GetItemParent());
  Whens->Add(c);
  c->SetCondition(std::move(condition));
  c->SetValue(std::move(value));
  return c;
}

TvxSqlSimpleWhenClause* TvxSqlsfCase::AddSimpleWhen(TvxSqlExprPtr when, TvxSqlExprPtr value) {
  if (!SimpleWhens) SimpleWhens = std::make_unique<TvxSqlSimpleWhenClauseList>(this);
  auto* c = new TvxSqlSimpleWhenClause(SimpleWhens->GetItemParent());
  SimpleWhens->Add(c);
  c->SetWhen(std::move(when));
  c->SetValue(std::move(value));
  return c;
}

std::vector<TvxSqlSimpleExpression*> TvxSqlsfCase::scResults() const {
  std::vector<TvxSqlSimpleExpression*> r;
  if (Whens)
    for (int32_t i = 0; i < Whens->snlGetCount(); ++i)
      if (Whens->GetItem(i)->Value) r.push_back(Whens->GetItem(i)->Value.get());
  if (SimpleWhens)
    for (int32_t i = 0; i < SimpleWhens->snlGetCount(); ++i)
      if (SimpleWhens->GetItem(i)->Value) r.push_back(SimpleWhens->GetItem(i)->Value.get());
  if (Else) r.push_back(Else.get());
  return r;
}

uint8_t TvxSqlsfCase::GetResultType(TvxSqlContext* context) {
  if (TypeResolved) return ResultType;
  // A THEN or ELSE written as the NULL literal counts as an absent value.
  TvxSqlSimpleExpression* first = nullptr;
  const bool searchedFirst = Whens && Whens->snlGetCount() > 0 && !IsNullPart(Whens->GetItem(0)->Value.get());
  if (searchedFirst)
    first = Whens->GetItem(0)->Value.get();
  else if (SimpleWhens && SimpleWhens->snlGetCount() > 0 && !IsNullPart(SimpleWhens->GetItem(0)->Value.get()))
    first = SimpleWhens->GetItem(0)->Value.get();
  uint8_t type = first ? first->GetResultType(context) : static_cast<uint8_t>(vxtBoolean);
  auto fold = [&](TvxSqlSimpleExpression* e) {
    if (IsNullPart(e) || e == first) return;
    uint8_t combined = 0;
    if (!vxSqlCombineTypes(type, e->GetResultType(context), combined))
      throw EvxBaseException::CreateMsg("Error: Type mismatch between cases in CASE statement");
    type = combined;
  };
  if (Whens)
    for (int32_t i = 1; i < Whens->snlGetCount(); ++i) fold(Whens->GetItem(i)->Value.get());
  if (SimpleWhens)
    for (int32_t i = 1; i < SimpleWhens->snlGetCount(); ++i) fold(SimpleWhens->GetItem(i)->Value.get());
  fold(Else.get());
  // Bind the conditions and WHEN values once.
  if (Whens)
    for (int32_t i = 0; i < Whens->snlGetCount(); ++i)
      if (Whens->GetItem(i)->Condition) Whens->GetItem(i)->Condition->GetResultType(context);
  if (SimpleWhens)
    for (int32_t i = 0; i < SimpleWhens->snlGetCount(); ++i)
      vxSqlPartType(SimpleWhens->GetItem(i)->When.get(), context, 0);
  ResultType = type;
  TypeResolved = 1;
  return ResultType;
}

int32_t TvxSqlsfCase::GetResultSize(TvxSqlContext* context) {
  int32_t size = 0;
  for (TvxSqlSimpleExpression* e : scResults())
    if (!IsNullPart(e)) size = std::max(size, e->GetResultSize(context));
  return size;
}

int32_t TvxSqlsfCase::GetResultDecimals(TvxSqlContext* context) {
  int32_t decimals = 0;
  for (TvxSqlSimpleExpression* e : scResults()) {
    const uint8_t t = vxSqlPartType(e, context, vxtBoolean);
    if (t == vxtBCD || t == vxtFmtBCD) decimals = std::max(decimals, e->GetResultDecimals(context));
  }
  return decimals;
}

TvxLocaleDescriptor* TvxSqlsfCase::GetLocaleDescriptor(TvxSqlContext* context) {
  return MergeLocales(scResults(), context, *this);
}

bool TvxSqlsfCase::IsAggregate(bool excludeLiterals) {
  for (TvxSqlSimpleExpression* e : scResults())
    if (!e->IsAggregate(excludeLiterals)) return false;
  return true;
}

bool TvxSqlsfCase::IsRowIndependent(TvxSqlContext* context, bool allowColumns) {
  // The operand, the WHEN conditions and the WHEN values choose the result:
  // a CASE whose results are literals still depends on the row through them.
  if (Operand && !Operand->IsRowIndependent(context, allowColumns)) return false;
  if (Whens)
    for (int32_t i = 0; i < Whens->snlGetCount(); ++i)
      if (Whens->GetItem(i)->Condition && !Whens->GetItem(i)->Condition->IsRowIndependent(context, allowColumns))
        return false;
  if (SimpleWhens)
    for (int32_t i = 0; i < SimpleWhens->snlGetCount(); ++i)
      if (SimpleWhens->GetItem(i)->When && !SimpleWhens->GetItem(i)->When->IsRowIndependent(context, allowColumns))
        return false;
  for (TvxSqlSimpleExpression* e : scResults())
    if (!e->IsRowIndependent(context, allowColumns)) return false;
  return true;
}

bool TvxSqlsfCase::DependsOn(TvxSqlContext* context, TvxSqlTableProxy* table) {
  if (Operand && Operand->DependsOn(context, table)) return true;
  if (Whens)
    for (int32_t i = 0; i < Whens->snlGetCount(); ++i) {
      TvxSqlWhenClause* c = Whens->GetItem(i);
      if ((c->Condition && c->Condition->DependsOn(context, table)) || (c->Value && c->Value->DependsOn(context, table)))
        return true;
    }
  if (SimpleWhens)
    for (int32_t i = 0; i < SimpleWhens->snlGetCount(); ++i) {
      TvxSqlSimpleWhenClause* c = SimpleWhens->GetItem(i);
      if ((c->When && c->When->DependsOn(context, table)) || (c->Value && c->Value->DependsOn(context, table)))
        return true;
    }
  return Else && Else->DependsOn(context, table);
}

bool TvxSqlsfCase::DependsOnContext(TvxSqlContext* context) {
  if (Operand && Operand->DependsOnContext(context)) return true;
  if (Whens)
    for (int32_t i = 0; i < Whens->snlGetCount(); ++i)
      if (Whens->GetItem(i)->Condition && Whens->GetItem(i)->Condition->DependsOnContext(context)) return true;
  if (SimpleWhens)
    for (int32_t i = 0; i < SimpleWhens->snlGetCount(); ++i)
      if (SimpleWhens->GetItem(i)->When && SimpleWhens->GetItem(i)->When->DependsOnContext(context)) return true;
  for (TvxSqlSimpleExpression* e : scResults())
    if (e->DependsOnContext(context)) return true;
  return false;
}

bool TvxSqlsfCase::ReferencesTable(const std::string& name) {
  if (Operand && Operand->ReferencesTable(name)) return true;
  if (Whens)
    for (int32_t i = 0; i < Whens->snlGetCount(); ++i)
      if (Whens->GetItem(i)->Condition && Whens->GetItem(i)->Condition->ReferencesTable(name)) return true;
  if (SimpleWhens)
    for (int32_t i = 0; i < SimpleWhens->snlGetCount(); ++i)
      if (SimpleWhens->GetItem(i)->When && SimpleWhens->GetItem(i)->When->ReferencesTable(name)) return true;
  for (TvxSqlSimpleExpression* e : scResults())
    if (e->ReferencesTable(name)) return true;
  return false;
}

bool TvxSqlsfCase::ReferencesColumn(const std::string& table, const std::string& column) {
  if (Operand && Operand->ReferencesColumn(table, column)) return true;
  if (Whens)
    for (int32_t i = 0; i < Whens->snlGetCount(); ++i)
      if (Whens->GetItem(i)->Condition && Whens->GetItem(i)->Condition->ReferencesColumn(table, column)) return true;
  if (SimpleWhens)
    for (int32_t i = 0; i < SimpleWhens->snlGetCount(); ++i)
      if (SimpleWhens->GetItem(i)->When && SimpleWhens->GetItem(i)->When->ReferencesColumn(table, column))
        return true;
  for (TvxSqlSimpleExpression* e : scResults())
    if (e->ReferencesColumn(table, column)) return true;
  return false;
}

bool TvxSqlsfCase::Simplify() {
  if (SimpleWhens)
    for (int32_t i = 0; i < SimpleWhens->snlGetCount(); ++i)
      if (SimpleWhens->GetItem(i)->When && SimpleWhens->GetItem(i)->When->Simplify()) return true;
  for (TvxSqlSimpleExpression* e : scResults())
    if (e->Simplify()) return true;
  return false;
}

void TvxSqlsfCase::CheckType(TvxSqlContext* context, uint8_t fieldType) {
  vxSqlCheckAcceptance(fieldType, GetResultType(context), false, false);
}

void TvxSqlsfCase::Unbind() {
  if (Operand) Operand->Unbind();
  if (Whens)
    for (int32_t i = 0; i < Whens->snlGetCount(); ++i)
      if (Whens->GetItem(i)->Condition) Whens->GetItem(i)->Condition->Unbind();
  if (SimpleWhens)
    for (int32_t i = 0; i < SimpleWhens->snlGetCount(); ++i)
      if (SimpleWhens->GetItem(i)->When) SimpleWhens->GetItem(i)->When->Unbind();
  for (TvxSqlSimpleExpression* e : scResults()) e->Unbind();
  TypeResolved = 0;
}

bool TvxSqlsfCase::sfPartsConstant(TvxSqlContext* context) {
  if (!sfConst(Operand.get(), context)) return false;
  if (Whens && !Whens->AllConstant(context)) return false;
  if (SimpleWhens && !SimpleWhens->AllConstant(context)) return false;
  return sfConst(Else.get(), context);
}

void TvxSqlsfCase::sfEvaluate(TvxSqlContext* context, TvxVariant& value) {
  if (Whens) {
    for (int32_t i = 0; i < Whens->snlGetCount(); ++i) {
      TvxSqlWhenClause* c = Whens->GetItem(i);
      if (c->Condition && c->Condition->Evaluate(context) == 2) {
        if (c->Value)
          c->Value->GetValue(context, value);
        else
          value = TvxVariant::Null();
        return;
      }
    }
  }
  if (SimpleWhens && SimpleWhens->snlGetCount() > 0) {
    TvxVariant operand = TvxVariant::Null();
    if (Operand) Operand->GetValue(context, operand);
    for (int32_t i = 0; i < SimpleWhens->snlGetCount(); ++i) {
      TvxSqlSimpleWhenClause* c = SimpleWhens->GetItem(i);
      TvxVariant w = TvxVariant::Null();
      if (c->When) c->When->GetValue(context, w);
      if (ValuesEqual(operand, w)) {
        if (c->Value)
          c->Value->GetValue(context, value);
        else
          value = TvxVariant::Null();
        return;
      }
    }
  }
  if (Else)
    Else->GetValue(context, value);
  else
    value = TvxVariant::Null();
}

void TvxSqlsfCase::Assign(const TvxSqlNode& source) {
  snCheckAssign(source);
  const auto& s = static_cast<const TvxSqlsfCase&>(source);
  Operand = CloneExpr(s.Operand, this);
  Whens.reset(s.Whens ? static_cast<TvxSqlWhenClauseList*>(s.Whens->Clone(this).release()) : nullptr);
  SimpleWhens.reset(s.SimpleWhens ? static_cast<TvxSqlSimpleWhenClauseList*>(s.SimpleWhens->Clone(this).release())
                                  : nullptr);
  Else = CloneExpr(s.Else, this);
  TypeResolved = 0;
}

bool TvxSqlsfCase::IsEqual(const TvxSqlNode* other) const {
  if (!other || &other->GetClassInfo() != &GetClassInfo()) return false;
  const auto* o = static_cast<const TvxSqlsfCase*>(other);
  return vxSqlNodesEqual(Operand.get(), o->Operand.get()) && vxSqlNodesEqual(Whens.get(), o->Whens.get()) &&
         vxSqlNodesEqual(SimpleWhens.get(), o->SimpleWhens.get()) && vxSqlNodesEqual(Else.get(), o->Else.get());
}

void TvxSqlsfCase::LoadFromStream(TvxSqlPSMReader& reader) {
  Operand = reader.ReadOptionalNodeAs<TvxSqlSimpleExpression>(this);
  Whens = reader.ReadOptionalNodeAs<TvxSqlWhenClauseList>(this);
  SimpleWhens = reader.ReadOptionalNodeAs<TvxSqlSimpleWhenClauseList>(this);
  Else = reader.ReadOptionalNodeAs<TvxSqlSimpleExpression>(this);
  // The lists take their items from the stream unchecked: every item must be a clause.
  if (Whens)
    for (int32_t i = 0; i < Whens->snlGetCount(); ++i)
      if (!Whens->snlGetItem(i)->InheritsFrom(TvxSqlWhenClause::ClassInfo()))
        throw EvxSqlPSMException::CreateCode(vxec::IncompatibleStream);
  if (SimpleWhens)
    for (int32_t i = 0; i < SimpleWhens->snlGetCount(); ++i)
      if (!SimpleWhens->snlGetItem(i)->InheritsFrom(TvxSqlSimpleWhenClause::ClassInfo()))
        throw EvxSqlPSMException::CreateCode(vxec::IncompatibleStream);
}

void TvxSqlsfCase::SaveToStream(TvxSqlPSMWriter& writer) const {
  writer.WriteOptionalNode(Operand.get());
  writer.WriteOptionalNode(Whens.get());
  writer.WriteOptionalNode(SimpleWhens.get());
  writer.WriteOptionalNode(Else.get());
}

void TvxSqlsfCase::GetSQL(std::u16string& text) const {
  text = u" CASE ";
  if (Operand)
    text += Operand->SQLText() + sfText(SimpleWhens.get());
  else if (Whens)
    text += Whens->SQLText();
  else
    text += sfText(SimpleWhens.get());
  text += u" ELSE " + (Else ? Else->SQLText() : u"NULL") + u" END";
}

void TvxSqlsfCase::EnumNodes(const TvxSqlEnumNodesCallback& callback, void* userData, void* data, bool deep) {
  callback(userData, this, data);
  if (Operand) Operand->EnumNodes(callback, userData, data, deep);
  if (Whens) Whens->EnumNodes(callback, userData, data, deep);
  if (SimpleWhens) SimpleWhens->EnumNodes(callback, userData, data, deep);
  if (Else) Else->EnumNodes(callback, userData, data, deep);
}

// ---- COALESCE ----------------------------------------------------------------------------------

TvxSqlsfCoalesce::TvxSqlsfCoalesce(TvxSqlNode* parent)
    : TvxSqlSimpleFunc(parent), Arguments(std::make_unique<TvxSqlNodeList>(this)) {}

void TvxSqlsfCoalesce::AddArgument(TvxSqlExprPtr argument) {
  if (argument) Arguments->Add(argument.release());
}

uint8_t TvxSqlsfCoalesce::GetResultType(TvxSqlContext* context) {
  if (TypeResolved) return ResultType;
  if (ArgCount() == 0) StatementError("COALESCE without arguments");
  // NULL literals carry no type: the first typed argument starts the fold.
  int32_t start = 0;
  while (start < ArgCount() && IsNullPart(GetArgument(start))) ++start;
  if (start == ArgCount()) {
    ResultType = vxtBoolean;
    TypeResolved = 1;
    return ResultType;
  }
  uint8_t type = GetArgument(start)->GetResultType(context);
  for (int32_t i = start + 1; i < ArgCount(); ++i) {
    if (IsNullPart(GetArgument(i))) continue;
    const uint8_t t = GetArgument(i)->GetResultType(context);
    if (vxSqlResultType(type, t) != type) type = t;
    if (vxSqlIsNumericClass(type) && vxSqlIsCharacterClass(t)) type = t;
  }
  ResultType = type;
  TypeResolved = 1;
  return ResultType;
}

int32_t TvxSqlsfCoalesce::GetResultSize(TvxSqlContext* context) {
  int32_t size = 0;
  for (int32_t i = 0; i < ArgCount(); ++i)
    if (!IsNullPart(GetArgument(i))) size = std::max(size, GetArgument(i)->GetResultSize(context));
  return size;
}

int32_t TvxSqlsfCoalesce::GetResultDecimals(TvxSqlContext* context) {
  // A character result pads with blanks (decimals) only when every argument
  // does: a varying text keeps its length whichever argument gives it.
  const bool text = vxSqlIsStringType(GetResultType(context));
  int32_t d = 0;
  for (int32_t i = 0; i < ArgCount(); ++i) {
    if (IsNullPart(GetArgument(i))) continue;
    const int32_t a = GetArgument(i)->GetResultDecimals(context);
    if (text && a == 0) return 0;
    d = std::max(d, a);
  }
  return d;
}

TvxLocaleDescriptor* TvxSqlsfCoalesce::GetLocaleDescriptor(TvxSqlContext* context) {
  std::vector<TvxSqlSimpleExpression*> parts;
  for (int32_t i = 0; i < ArgCount(); ++i) parts.push_back(GetArgument(i));
  return MergeLocales(parts, context, *this);
}

bool TvxSqlsfCoalesce::IsAggregate(bool excludeLiterals) {
  for (int32_t i = 0; i < ArgCount(); ++i)
    if (!GetArgument(i)->IsAggregate(excludeLiterals)) return false;
  return true;
}

bool TvxSqlsfCoalesce::IsRowIndependent(TvxSqlContext* context, bool allowColumns) {
  for (int32_t i = 0; i < ArgCount(); ++i)
    if (!GetArgument(i)->IsRowIndependent(context, allowColumns)) return false;
  return true;
}

bool TvxSqlsfCoalesce::DependsOn(TvxSqlContext* context, TvxSqlTableProxy* table) {
  for (int32_t i = 0; i < ArgCount(); ++i)
    if (GetArgument(i)->DependsOn(context, table)) return true;
  return false;
}

bool TvxSqlsfCoalesce::DependsOnContext(TvxSqlContext* context) {
  for (int32_t i = 0; i < ArgCount(); ++i)
    if (GetArgument(i)->DependsOnContext(context)) return true;
  return false;
}

bool TvxSqlsfCoalesce::ReferencesTable(const std::string& name) {
  for (int32_t i = 0; i < ArgCount(); ++i)
    if (GetArgument(i)->ReferencesTable(name)) return true;
  return false;
}

bool TvxSqlsfCoalesce::ReferencesColumn(const std::string& table, const std::string& column) {
  for (int32_t i = 0; i < ArgCount(); ++i)
    if (GetArgument(i)->ReferencesColumn(table, column)) return true;
  return false;
}

bool TvxSqlsfCoalesce::Simplify() {
  for (int32_t i = 0; i < ArgCount(); ++i)
    if (GetArgument(i)->Simplify()) return true;
  return false;
}

void TvxSqlsfCoalesce::CheckType(TvxSqlContext* context, uint8_t fieldType) {
  const uint8_t own = GetResultType(context);
  if (vxSqlIsNumericClass(own)) {
    if (!vxSqlIsNumericClass(fieldType)) TypeMismatchError("");
    return;
  }
  vxSqlCheckAcceptance(fieldType, own, false, false);
}

void TvxSqlsfCoalesce::Unbind() {
  for (int32_t i = 0; i < ArgCount(); ++i) GetArgument(i)->Unbind();
  TypeResolved = 0;
}

void TvxSqlsfCoalesce::sfEvaluate(TvxSqlContext* context, TvxVariant& value) {
  value = TvxVariant::Null();
  for (int32_t i = 0; i < ArgCount(); ++i) {
    GetArgument(i)->GetValue(context, value);
    if (!value.IsNull() && !value.IsEmpty()) return;
  }
}

void TvxSqlsfCoalesce::Assign(const TvxSqlNode& source) {
  snCheckAssign(source);
  const auto& s = static_cast<const TvxSqlsfCoalesce&>(source);
  Arguments->Clear();
  for (int32_t i = 0; i < s.ArgCount(); ++i) Arguments->Add(s.GetArgument(i)->Clone(this).release());
  TypeResolved = 0;
}

bool TvxSqlsfCoalesce::IsEqual(const TvxSqlNode* other) const {
  if (!other || &other->GetClassInfo() != &GetClassInfo()) return false;
  const auto* o = static_cast<const TvxSqlsfCoalesce*>(other);
  if (o->ArgCount() != ArgCount()) return false;
  for (int32_t i = 0; i < ArgCount(); ++i)
    if (!GetArgument(i)->IsEqual(o->GetArgument(i))) return false;
  return true;
}

void TvxSqlsfCoalesce::LoadFromStream(TvxSqlPSMReader& reader) {
  Arguments->Clear();
  const int32_t n = reader.ReadCount();
  for (int32_t i = 0; i < n; ++i) Arguments->Add(reader.ReadNodeAs<TvxSqlSimpleExpression>(this).release());
}

void TvxSqlsfCoalesce::SaveToStream(TvxSqlPSMWriter& writer) const {
  writer.WriteInteger(ArgCount());
  for (int32_t i = 0; i < ArgCount(); ++i) writer.WriteNode(*GetArgument(i));
}

void TvxSqlsfCoalesce::GetSQL(std::u16string& text) const {
  text = u" COALESCE(";
  for (int32_t i = 0; i < ArgCount(); ++i) {
    if (i > 0) text += u", ";
    text += GetArgument(i)->SQLText();
  }
  text += u")";
}

void TvxSqlsfCoalesce::EnumNodes(const TvxSqlEnumNodesCallback& callback, void* userData, void* data, bool deep) {
  callback(userData, this, data);
  for (int32_t i = 0; i < ArgCount(); ++i) GetArgument(i)->EnumNodes(callback, userData, data, deep);
}

// ---- TvxSqlPartsFunc --------------------------------------------------------------------------

bool TvxSqlPartsFunc::IsRowIndependent(TvxSqlContext* context, bool allowColumns) {
  for (TvxSqlSimpleExpression* p : pfPartsConst())
    if (p && !p->IsRowIndependent(context, allowColumns)) return false;
  return true;
}

bool TvxSqlPartsFunc::DependsOn(TvxSqlContext* context, TvxSqlTableProxy* table) {
  for (TvxSqlSimpleExpression* p : pfPartsConst())
    if (p && p->DependsOn(context, table)) return true;
  return false;
}

bool TvxSqlPartsFunc::DependsOnContext(TvxSqlContext* context) {
  for (TvxSqlSimpleExpression* p : pfPartsConst())
    if (p && p->DependsOnContext(context)) return true;
  return false;
}

bool TvxSqlPartsFunc::ReferencesTable(const std::string& name) {
  for (TvxSqlSimpleExpression* p : pfPartsConst())
    if (p && p->ReferencesTable(name)) return true;
  return false;
}

bool TvxSqlPartsFunc::ReferencesColumn(const std::string& table, const std::string& column) {
  for (TvxSqlSimpleExpression* p : pfPartsConst())
    if (p && p->ReferencesColumn(table, column)) return true;
  return false;
}

bool TvxSqlPartsFunc::Simplify() {
  for (TvxSqlSimpleExpression* p : pfPartsConst())
    if (p && p->Simplify()) return true;
  return false;
}

void TvxSqlPartsFunc::Unbind() {
  for (TvxSqlSimpleExpression* p : pfPartsConst())
    if (p) p->Unbind();
  TypeResolved = 0;
}

void TvxSqlPartsFunc::Assign(const TvxSqlNode& source) {
  snCheckAssign(source);
  auto& s = const_cast<TvxSqlPartsFunc&>(static_cast<const TvxSqlPartsFunc&>(source));
  std::vector<TvxSqlExprPtr*> mine = pfParts();
  std::vector<TvxSqlExprPtr*> theirs = s.pfParts();
  for (size_t i = 0; i < mine.size(); ++i) *mine[i] = CloneExpr(*theirs[i], this);
  pfSetOption(s.pfOption());
  TypeResolved = 0;
}

bool TvxSqlPartsFunc::IsEqual(const TvxSqlNode* other) const {
  if (!other || &other->GetClassInfo() != &GetClassInfo()) return false;
  const auto* o = static_cast<const TvxSqlPartsFunc*>(other);
  std::vector<TvxSqlSimpleExpression*> mine = pfPartsConst();
  std::vector<TvxSqlSimpleExpression*> theirs = o->pfPartsConst();
  for (size_t i = 0; i < mine.size(); ++i)
    if (!vxSqlNodesEqual(mine[i], theirs[i])) return false;
  return pfOption() == o->pfOption();
}

void TvxSqlPartsFunc::EnumNodes(const TvxSqlEnumNodesCallback& callback, void* userData, void* data, bool deep) {
  callback(userData, this, data);
  for (TvxSqlSimpleExpression* p : pfPartsConst())
    if (p) p->EnumNodes(callback, userData, data, deep);
}

bool TvxSqlPartsFunc::sfPartsConstant(TvxSqlContext* context) {
  for (TvxSqlSimpleExpression* p : pfPartsConst())
    if (!sfConst(p, context)) return false;
  return true;
}

// ---- POSITION -----------------------------------------------------------------------------------

uint8_t TvxSqlsfPosition::GetResultType(TvxSqlContext* context) {
  if (!TypeResolved) {
    if (Search) Search->CheckType(context, vxtShortString);
    if (Source) Source->CheckType(context, vxtShortString);
    ResultType = vxtInt32;
    TypeResolved = 1;
  }
  return ResultType;
}

bool TvxSqlsfPosition::IsAggregate(bool excludeLiterals) {
  return Search && Search->IsAggregate(excludeLiterals) && (!Source || Source->IsAggregate(excludeLiterals));
}

void TvxSqlsfPosition::CheckType(TvxSqlContext*, uint8_t fieldType) {
  if (fieldType != vxtInt32) TypeMismatchError("");
}

void TvxSqlsfPosition::sfEvaluate(TvxSqlContext* context, TvxVariant& value) {
  GetResultType(context);
  TvxVariant sub = TvxVariant::Null(), text = TvxVariant::Null();
  if (Search) Search->GetValue(context, sub);
  if (Source) Source->GetValue(context, text);
  if (sub.IsNull() || text.IsNull() || sub.IsEmpty() || text.IsEmpty()) {
    value = TvxVariant(int32_t{0});
    return;
  }
  int64_t pos = vxSqlWidePos(AsWide(sub), AsWide(text));
  if (Units == 1 && vxSqlPartType(Source.get(), context, 0) == vxtWideString) pos *= 2;
  value = TvxVariant(static_cast<int32_t>(std::min<int64_t>(pos, INT32_MAX)));
}

void TvxSqlsfPosition::LoadFromStream(TvxSqlPSMReader& reader) {
  Search = reader.ReadNodeAs<TvxSqlSimpleExpression>(this);
  Source = reader.ReadOptionalNodeAs<TvxSqlSimpleExpression>(this);
  Units = reader.ReadInteger();
}

void TvxSqlsfPosition::SaveToStream(TvxSqlPSMWriter& writer) const {
  if (!Search) StatementError("POSITION without a value");
  writer.WriteNode(*Search);
  writer.WriteOptionalNode(Source.get());
  writer.WriteInteger(Units);
}

void TvxSqlsfPosition::GetSQL(std::u16string& text) const {
  text = u" POSITION(" + sfText(Search.get()) + u" IN " + sfText(Source.get()) + u")";
}

// ---- SUBSTRING ----------------------------------------------------------------------------------

uint8_t TvxSqlsfSubString::GetResultType(TvxSqlContext* context) {
  if (!TypeResolved) {
    if (!Source || !Start) StatementError("SUBSTRING without a value or start");
    Source->CheckType(context, vxtShortString);
    Start->CheckType(context, vxtInt32);
    if (Length) Length->CheckType(context, vxtInt32);
    ResultType = vxSqlPartType(Source.get(), context, vxtNullString);
    TypeResolved = 1;
  }
  return ResultType;
}

int32_t TvxSqlsfSubString::GetResultSize(TvxSqlContext* context) {
  return IsNullPart(Source.get()) ? 0 : Source->GetResultSize(context);
}

TvxLocaleDescriptor* TvxSqlsfSubString::GetLocaleDescriptor(TvxSqlContext* context) {
  return Source ? Source->GetLocaleDescriptor(context) : nullptr;
}

void TvxSqlsfSubString::CheckType(TvxSqlContext*, uint8_t fieldType) {
  if (!vxSqlIsCharacterClass(fieldType)) TypeMismatchError("");
}

void TvxSqlsfSubString::sfEvaluate(TvxSqlContext* context, TvxVariant& value) {
  const uint8_t sourceType = GetResultType(context);
  TvxVariant src = TvxVariant::Null();
  Source->GetValue(context, src);
  if (src.IsNull()) {
    value = TvxVariant::Null();
    return;
  }
  const std::u16string text = AsWide(src);
  TvxVariant startValue = TvxVariant::Null();
  Start->GetValue(context, startValue);
  if (startValue.IsNull()) {
    value = TvxVariant::Null();
    return;
  }
  int64_t start = startValue.AsInt64();
  int64_t count = INT64_MAX;
  if (Length) {
    TvxVariant lengthValue = TvxVariant::Null();
    Length->GetValue(context, lengthValue);
    if (lengthValue.IsNull()) {
      value = TvxVariant::Null();
      return;
    }
    count = lengthValue.AsInt64();
  }
  if (Units == 1 && sourceType == vxtWideString) {
    start /= 2;
    if (count != INT64_MAX) count /= 2;
  }
  // The copy rule: a start below 1 counts as 1 without shortening the
  // count; a start past the end or a negative count gives ''; the count is
  // cut at the end of the text. Every bound is checked before use.
  const int64_t n = static_cast<int64_t>(text.size());
  if (start < 1) start = 1;
  if (count <= 0 || start > n) {
    value = TvxVariant(std::u16string());
    return;
  }
  const int64_t available = n - start + 1;
  if (count > available) count = available;
  value = TvxVariant(text.substr(static_cast<size_t>(start - 1), static_cast<size_t>(count)));
}

void TvxSqlsfSubString::LoadFromStream(TvxSqlPSMReader& reader) {
  Source = reader.ReadNodeAs<TvxSqlSimpleExpression>(this);
  Start = reader.ReadNodeAs<TvxSqlSimpleExpression>(this);
  Length = reader.ReadOptionalNodeAs<TvxSqlSimpleExpression>(this);
  Units = reader.ReadInteger();
}

void TvxSqlsfSubString::SaveToStream(TvxSqlPSMWriter& writer) const {
  if (!Source || !Start) StatementError("SUBSTRING without a value or start");
  writer.WriteNode(*Source);
  writer.WriteNode(*Start);
  writer.WriteOptionalNode(Length.get());
  writer.WriteInteger(Units);
}

void TvxSqlsfSubString::GetSQL(std::u16string& text) const {
  text = u" SUBSTRING(" + sfText(Source.get()) + u" FROM " + sfText(Start.get());
  if (Length) text += u" FOR " + Length->SQLText();
  text += u")";
}

// ---- TRIM ------------------------------------------------------------------------------------------

uint8_t TvxSqlsfTrim::GetResultType(TvxSqlContext* context) {
  if (!TypeResolved) {
    if (!stSource()) StatementError("TRIM without a value");
    if (Character) Character->CheckType(context, vxtShortString);
    if (Source) Source->CheckType(context, vxtShortString);
    if (Character && Source) {
      const uint8_t t = vxSqlPartType(Character.get(), context, vxtChar);
      bool ok = t == vxtChar || t == vxtWideChar;
      if (t == vxtNullString || t == vxtWideString) {
        TvxVariant v = TvxVariant::Null();
        Character->GetValue(context, v);
        ok = !v.IsNull() && AsWide(v).size() == 1 && v.AsString().size() == 1;
      }
      if (!ok)
        TypeMismatchError(" in Trim. First parameter character must be of type CHAR or a string of length 1!");
    }
    ResultType = vxSqlPartType(stSource(), context, vxtNullString);
    TypeResolved = 1;
  }
  return ResultType;
}

int32_t TvxSqlsfTrim::GetResultSize(TvxSqlContext* context) {
  return IsNullPart(stSource()) ? 0 : stSource()->GetResultSize(context);
}

TvxLocaleDescriptor* TvxSqlsfTrim::GetLocaleDescriptor(TvxSqlContext* context) {
  if (Character && Source) return Character->GetLocaleDescriptor(context);
  return stSource() ? stSource()->GetLocaleDescriptor(context) : nullptr;
}

bool TvxSqlsfTrim::IsAggregate(bool excludeLiterals) {
  if (!Source) return Character && Character->IsAggregate(excludeLiterals);
  if (Character) return Character->IsAggregate(excludeLiterals) || Source->IsAggregate(excludeLiterals);
  return Source->IsAggregate(excludeLiterals);
}

void TvxSqlsfTrim::CheckType(TvxSqlContext*, uint8_t fieldType) {
  if (!vxSqlIsCharacterClass(fieldType)) TypeMismatchError("");
}

void TvxSqlsfTrim::sfEvaluate(TvxSqlContext* context, TvxVariant& value) {
  GetResultType(context);
  std::u16string text;
  char16_t ch = u' ';
  if (Character && Source) {
    TvxVariant c = TvxVariant::Null();
    Character->GetValue(context, c);
    if (c.IsNull()) {
      value = TvxVariant::Null();
      return;
    }
    const std::u16string cs = AsWide(c);
    // An empty trim character trims nothing.
    if (cs.empty()) {
      TvxVariant s = TvxVariant::Null();
      Source->GetValue(context, s);
      value = TvxVariant(s.IsNull() ? std::u16string() : AsWide(s));
      return;
    }
    ch = cs[0];
    TvxVariant s = TvxVariant::Null();
    Source->GetValue(context, s);
    if (!s.IsNull()) text = AsWide(s);
  } else {
    TvxVariant s = TvxVariant::Null();
    stSource()->GetValue(context, s);
    if (s.IsNull()) {
      value = TvxVariant::Null();
      return;
    }
    text = AsWide(s);
  }
  size_t first = 0, last = text.size();
  if (Kind == 0 || Kind == 1)
    while (first < last && text[first] == ch) ++first;
  if (Kind == 0 || Kind == 2)
    while (last > first && text[last - 1] == ch) --last;
  value = TvxVariant(text.substr(first, last - first));
}

void TvxSqlsfTrim::LoadFromStream(TvxSqlPSMReader& reader) {
  Character = reader.ReadNodeAs<TvxSqlSimpleExpression>(this);
  Source = reader.ReadOptionalNodeAs<TvxSqlSimpleExpression>(this);
  Kind = reader.ReadInteger();
  if (Kind < 0 || Kind > 2) throw EvxSqlPSMException::CreateCode(vxec::IncompatibleStream);
}

void TvxSqlsfTrim::SaveToStream(TvxSqlPSMWriter& writer) const {
  if (!Character) StatementError("TRIM without a trim character or value cannot be stored");
  writer.WriteNode(*Character);
  writer.WriteOptionalNode(Source.get());
  writer.WriteInteger(Kind);
}

void TvxSqlsfTrim::GetSQL(std::u16string& text) const {
  text = u" TRIM(" + vxSqlWide(vxSqlTrimKindName(Kind)) + u" " + sfText(Character.get());
  if (Source) text += u" FROM " + Source->SQLText();
  text += u")";
}

// ---- EXTRACT -------------------------------------------------------------------------------------

uint8_t TvxSqlsfExtract::GetResultType(TvxSqlContext* context) {
  if (!TypeResolved) {
    if (!Source) StatementError("EXTRACT without a value");
    Source->CheckType(context, vxtDateTime);
    ResultType = Part == 6 ? vxtDouble : vxtInt32;
    TypeResolved = 1;
  }
  return ResultType;
}

bool TvxSqlsfExtract::IsAggregate(bool excludeLiterals) { return Source && Source->IsAggregate(excludeLiterals); }

void TvxSqlsfExtract::CheckType(TvxSqlContext*, uint8_t fieldType) {
  if (!vxSqlIsNumericClass(fieldType)) TypeMismatchError("");
}

void TvxSqlsfExtract::sfEvaluate(TvxSqlContext* context, TvxVariant& value) {
  GetResultType(context);
  TvxVariant v = TvxVariant::Null();
  Source->GetValue(context, v);
  if (v.IsNull()) {
    value = TvxVariant::Null();
    return;
  }
  const TvxDateTime dt = v.AsDateTime();
  int y = 0, mo = 0, d = 0, h = 0, mi = 0, s = 0, ms = 0;
  vxDecodeDate(dt, y, mo, d);
  vxDecodeTime(dt, h, mi, s, ms);
  switch (Part) {
    case 1: value = TvxVariant::Word(static_cast<uint16_t>(y)); break;
    case 2: value = TvxVariant::Word(static_cast<uint16_t>(mo)); break;
    case 3: value = TvxVariant::Word(static_cast<uint16_t>(d)); break;
    case 4: value = TvxVariant::Word(static_cast<uint16_t>(h)); break;
    case 5: value = TvxVariant::Word(static_cast<uint16_t>(mi)); break;
    case 6: value = TvxVariant(static_cast<double>(s) + ms / 1000.0); break;
    default: StatementError("Invalid EXTRACT part");
  }
}

void TvxSqlsfExtract::LoadFromStream(TvxSqlPSMReader& reader) {
  Source = reader.ReadNodeAs<TvxSqlSimpleExpression>(this);
  Part = reader.ReadInteger();
  if (Part < 1 || Part > 6) throw EvxSqlPSMException::CreateCode(vxec::IncompatibleStream);
}

void TvxSqlsfExtract::SaveToStream(TvxSqlPSMWriter& writer) const {
  if (!Source) StatementError("EXTRACT without a value");
  writer.WriteNode(*Source);
  writer.WriteInteger(Part);
}

void TvxSqlsfExtract::GetSQL(std::u16string& text) const {
  text = u" EXTRACT(" + vxSqlWide(vxSqlExtractPartName(Part)) + u" FROM " + sfText(Source.get()) + u")";
}

// ---- NULLIF -----------------------------------------------------------------------------------------

uint8_t TvxSqlsfNullIf::GetResultType(TvxSqlContext* context) {
  if (!TypeResolved) {
    if (!First || !Second) StatementError("NULLIF needs two values");
    ResultType = IsNullPart(First.get()) ? vxSqlPartType(Second.get(), context, vxtBoolean) : First->GetResultType(context);
    TypeResolved = 1;
  }
  return ResultType;
}

int32_t TvxSqlsfNullIf::GetResultSize(TvxSqlContext* context) {
  return IsNullPart(First.get()) ? 0 : First->GetResultSize(context);
}

TvxLocaleDescriptor* TvxSqlsfNullIf::GetLocaleDescriptor(TvxSqlContext* context) {
  return First ? First->GetLocaleDescriptor(context) : nullptr;
}

void TvxSqlsfNullIf::CheckType(TvxSqlContext* context, uint8_t fieldType) {
  // A number serves wherever a number is expected (as for COALESCE).
  const uint8_t own = GetResultType(context);
  if (vxSqlIsNumericClass(own)) {
    if (!vxSqlIsNumericClass(fieldType)) TypeMismatchError("");
    return;
  }
  vxSqlCheckAcceptance(fieldType, own, false, true);
}

void TvxSqlsfNullIf::sfEvaluate(TvxSqlContext* context, TvxVariant& value) {
  GetResultType(context);
  TvxVariant a = TvxVariant::Null(), b = TvxVariant::Null();
  First->GetValue(context, a);
  Second->GetValue(context, b);
  value = ValuesEqual(a, b) ? TvxVariant::Null() : a;
}

void TvxSqlsfNullIf::LoadFromStream(TvxSqlPSMReader& reader) {
  First = reader.ReadNodeAs<TvxSqlSimpleExpression>(this);
  Second = reader.ReadNodeAs<TvxSqlSimpleExpression>(this);
}

void TvxSqlsfNullIf::SaveToStream(TvxSqlPSMWriter& writer) const {
  if (!First || !Second) StatementError("NULLIF needs two values");
  writer.WriteNode(*First);
  writer.WriteNode(*Second);
}

void TvxSqlsfNullIf::GetSQL(std::u16string& text) const {
  text = u" NULLIF(" + sfText(First.get()) + u" , " + sfText(Second.get()) + u")";
}

// ---- SYSTEM_ROW# -----------------------------------------------------------------------------------

void TvxSqlsfSystemRow::CheckType(TvxSqlContext*, uint8_t fieldType) {
  if (fieldType != vxtWord32) TypeMismatchError("");
}

// ---- the function factor ------------------------------------------------------------------------

void TvxSqlFacFunc::DetermineConstant(TvxSqlContext* context) {
  foCheckOperand();
  if (!Func()->IsConstant(context)) {
    Constant = 0;
    ConstantDetermined = 1;
    return;
  }
  TvxVariant v;
  Func()->GetValue(context, v);
  fcApplyMinus(v);
  ConstValue = v;
  Constant = 1;
  ConstantDetermined = 1;
}

void TvxSqlFacFunc::GetValue(TvxSqlContext* context, TvxVariant& value) {
  if (IsConstant(context)) {
    value = ConstValue;
    return;
  }
  Func()->GetValue(context, value);
  fcApplyMinus(value);
}

void TvxSqlFacFunc::Unbind() {
  if (Operand) Func()->Unbind();
  TvxSqlFac::Unbind();
}
