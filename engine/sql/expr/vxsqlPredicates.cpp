// Predicates BETWEEN, IS, IN, EXISTS, UNIQUE, MATCH, CONTAINS and LIKE.
#include "vxsqlPredicates.h"

#include <cstring>

#include "vxllFormat.h"
#include "vxllObjectAs.h"
#include "vxllUtils.h"
#include "vxllWideStrings.h"
#include "vxsdConst.h"
#include "vxsdFieldType.h"
#include "vxsqlBaseScript.h"
#include "vxsqlCondExpTypes.h"
#include "vxsqlLiterals.h"
#include "vxsqlProxiesTable.h"
#include "vxosNls.h"

namespace {

const TvxSqlClassRefs::TSubquery& prHooks() { return vxSqlClassRefs.Subquery; }

[[noreturn]] void prNoSubqueries() { throw EvxBaseException::CreateMsg("Sub-queries are not available"); }

template <class T>
std::unique_ptr<T> prClone(const std::unique_ptr<T>& node, TvxSqlNode* parent) {
  if (!node) return nullptr;
  return std::unique_ptr<T>(static_cast<T*>(node->Clone(parent).release()));
}

std::u16string prText(const TvxSqlNode* node) { return node != nullptr ? node->SQLText() : std::u16string(); }

bool prSameClass(const TvxSqlNode* self, const TvxSqlNode* other) {
  return other != nullptr && &other->GetClassInfo() == &self->GetClassInfo();
}

// The Boolean of a non-NULL value by the strict variant conversion.
bool prBool(const TvxVariant& v) { return v.AsBoolean(); }

// A constant Boolean predicate keeps NULL as NULL (a NULL operand of a
// constant BETWEEN, IN or LIKE is unknown, not an error).
TvxVariant prBoolOrNull(const TvxVariant& v) { return v.IsNull() ? TvxVariant::Null() : TvxVariant(prBool(v)); }

bool prAny(std::initializer_list<TvxSqlSimpleExpression*> operands,
           const std::function<bool(TvxSqlSimpleExpression&)>& f) {
  for (TvxSqlSimpleExpression* e : operands)
    if (e != nullptr && f(*e)) return true;
  return false;
}

bool prAll(std::initializer_list<TvxSqlSimpleExpression*> operands,
           const std::function<bool(TvxSqlSimpleExpression&)>& f) {
  for (TvxSqlSimpleExpression* e : operands)
    if (e != nullptr && !f(*e)) return false;
  return true;
}

// A value expression holding one literal factor (the key values the IS and
// LIKE predicates offer).
std::unique_ptr<TvxSqlSimpleExpression> prLiteralExpression(TvxSqlNode* parent, std::unique_ptr<TvxSqlLiteral> lit) {
  auto fac = std::make_unique<TvxSqlFacLit>(nullptr);
  fac->SetOperand(std::move(lit));
  auto term = std::make_unique<TvxSqlTerm>(nullptr);
  term->AddFactor(std::move(fac));
  TvxSqlSimpleExpression e(nullptr);
  e.AddTerm(std::move(term));
  return std::unique_ptr<TvxSqlSimpleExpression>(static_cast<TvxSqlSimpleExpression*>(e.Clone(parent).release()));
}

// A text value trimmed of blanks at both ends.
TvxVariant prTrimmed(const TvxVariant& v) {
  std::u16string t = v.AsOleStr();
  size_t b = 0, e = t.size();
  while (b < e && t[b] == u' ') ++b;
  while (e > b && t[e - 1] == u' ') --e;
  return TvxVariant(t.substr(b, e - b));
}

}  // namespace

// ==== BETWEEN ==================================================================================

void TvxSqlCPBetween::Prepare(TvxSqlContext* context) {
  if (!Operand || !Lower || !Upper) StatementError("Operand missing in expression");
  // C4: each bound is compared with the operand as a comparison's side is.
  const uint8_t type = Operand->GetResultType(context);
  for (TvxSqlSimpleExpression* bound : {Lower.get(), Upper.get()})
    if (!bound->IsNullLiteral())
      CheckComparableTypes(this, type, bound->GetResultType(context), [&] {
        return "(" + vxWideStringToString(Operand->SQLText()) + ", " + vxWideStringToString(bound->SQLText()) + ")";
      });
  Prepared = 1;
  if (ConstantDetermined == 0) DetermineConstant(context);
}

void TvxSqlCPBetween::DetermineConstant(TvxSqlContext* context) {
  if (Prepared == 0) return Prepare(context);
  const bool constant =
      Operand->IsConstant(context) && Lower->IsConstant(context) && Upper->IsConstant(context);
  if (constant) {
    ConstValue = TvxVariant();
    TvxVariant v;
    cbEvaluate(context, v);
    ConstValue = prBoolOrNull(v);
  }
  Constant = constant ? 1 : 0;
  ConstantDetermined = 1;
}

void TvxSqlCPBetween::cbEvaluate(TvxSqlContext* context, TvxVariant& value) {
  TvxVariant v, lo, hi;
  Operand->GetValue(context, v);
  Lower->GetValue(context, lo);
  Upper->GetValue(context, hi);
  if (v.IsNull() || lo.IsNull() || hi.IsNull()) {
    value = TvxVariant::Null();
    return;
  }
  // As the two comparisons it stands for: a FLOAT operand compares at its
  // own precision, text by the operand's locale.
  if (Operand->GetResultType(context) == vxtSingle) {
    v = vxSqlAtSinglePrecision(v);
    lo = vxSqlAtSinglePrecision(lo);
    hi = vxSqlAtSinglePrecision(hi);
  }
  TvxLocaleDescriptor* locale = Operand->GetLocaleDescriptor(context);
  const bool inside =
      vxSqlCompareValues(vxsrGreaterEqual, v, lo, locale, Lower->GetLocaleDescriptor(context), false, false, true) &&
      vxSqlCompareValues(vxsrLessEqual, v, hi, locale, Upper->GetLocaleDescriptor(context), false, false, true);
  value = TvxVariant(inside != (Not != 0));
}

void TvxSqlCPBetween::GetValue(TvxSqlContext* context, TvxVariant& value) {
  cpEnsurePrepared(context);
  if (IsConstant(context)) {
    value = ConstValue;
    return;
  }
  cbEvaluate(context, value);
}

bool TvxSqlCPBetween::CollectTableColumns(const std::string& t, std::vector<std::string>& names) {
  return prAll({Operand.get(), Lower.get(), Upper.get()}, [&](auto& e) { return e.CollectTableColumns(t, names); });
}
void TvxSqlCPBetween::ClearOperands() {
  Operand.reset();
  Lower.reset();
  Upper.reset();
}
bool TvxSqlCPBetween::DependsOn(TvxSqlContext* c, TvxSqlTableProxy* t) {
  return prAny({Operand.get(), Lower.get(), Upper.get()}, [&](auto& e) { return e.DependsOn(c, t); });
}
bool TvxSqlCPBetween::IsCorrelated(TvxSqlContext* c) {
  return prAny({Operand.get(), Lower.get(), Upper.get()}, [&](auto& e) { return e.IsCorrelated(c); });
}
bool TvxSqlCPBetween::IsRowIndependent(TvxSqlContext* c, bool a) {
  return prAll({Operand.get(), Lower.get(), Upper.get()}, [&](auto& e) { return e.IsRowIndependent(c, a); });
}
bool TvxSqlCPBetween::ReferencesTable(const std::string& n) {
  return prAny({Operand.get(), Lower.get(), Upper.get()}, [&](auto& e) { return e.ReferencesTable(n); });
}
bool TvxSqlCPBetween::ReferencesColumn(const std::string& t, const std::string& c) {
  return prAny({Operand.get(), Lower.get(), Upper.get()}, [&](auto& e) { return e.ReferencesColumn(t, c); });
}
bool TvxSqlCPBetween::DependsOnContext(TvxSqlContext* c) {
  return prAny({Operand.get(), Lower.get(), Upper.get()}, [&](auto& e) { return e.DependsOnContext(c); });
}
bool TvxSqlCPBetween::Simplify() {
  bool changed = false;
  for (TvxSqlSimpleExpression* e : {Operand.get(), Lower.get(), Upper.get()})
    if (e != nullptr && e->Simplify()) changed = true;
  return changed;
}
void TvxSqlCPBetween::Unbind() {
  for (TvxSqlSimpleExpression* e : {Operand.get(), Lower.get(), Upper.get()})
    if (e != nullptr) e->Unbind();
}
void TvxSqlCPBetween::PrepareFilter(TvxSqlContext* context) {
  for (TvxSqlSimpleExpression* e : {Operand.get(), Lower.get(), Upper.get()})
    if (e != nullptr) e->ResolveType(context);
}

void TvxSqlCPBetween::Assign(const TvxSqlNode& source) {
  snCheckAssign(source);
  const auto& s = static_cast<const TvxSqlCPBetween&>(source);
  ClearOperands();
  Not = s.Not;
  Operand = prClone(s.Operand, this);
  Lower = prClone(s.Lower, this);
  Upper = prClone(s.Upper, this);
  Prepared = 0;
}

bool TvxSqlCPBetween::IsEqual(const TvxSqlNode* other) const {
  if (!prSameClass(this, other)) return false;
  const auto* o = static_cast<const TvxSqlCPBetween*>(other);
  return o->Not == Not && vxSqlNodesEqual(Operand.get(), o->Operand.get()) &&
         vxSqlNodesEqual(Lower.get(), o->Lower.get()) && vxSqlNodesEqual(Upper.get(), o->Upper.get());
}

void TvxSqlCPBetween::LoadFromStream(TvxSqlPSMReader& reader) {
  Not = reader.ReadBoolean() ? 1 : 0;
  Operand = reader.ReadNodeAs<TvxSqlSimpleExpression>(this);
  Lower = reader.ReadNodeAs<TvxSqlSimpleExpression>(this);
  Upper = reader.ReadNodeAs<TvxSqlSimpleExpression>(this);
}

void TvxSqlCPBetween::SaveToStream(TvxSqlPSMWriter& writer) const {
  if (!Operand || !Lower || !Upper) StatementError("Operand missing in expression");
  writer.WriteBoolean(Not != 0);
  writer.WriteNode(*Operand);
  writer.WriteNode(*Lower);
  writer.WriteNode(*Upper);
}

void TvxSqlCPBetween::GetSQL(std::u16string& text) const {
  text = prText(Operand.get()) + (Not != 0 ? u" NOT" : u"") + u" BETWEEN " + prText(Lower.get()) + u" AND " +
         prText(Upper.get());
}

void TvxSqlCPBetween::EnumNodes(const TvxSqlEnumNodesCallback& cb, void* u, void* d, bool deep) {
  cb(u, this, d);
  for (TvxSqlSimpleExpression* e : {Operand.get(), Lower.get(), Upper.get()})
    if (e != nullptr) e->EnumNodes(cb, u, d, deep);
}

// ==== IS =======================================================================================

void TvxSqlCPIs::Prepare(TvxSqlContext* context) {
  if (!Operand) StatementError("Operand missing in expression");
  if (Target == vxisUnknown && Operand->GetResultType(context) != vxtBoolean)
    throw EvxBaseException::CreateMsg(
        "Type mismatch. IS UNKNOWN may only be used in connection with Boolean expression");
  Prepared = 1;
  if (ConstantDetermined == 0) DetermineConstant(context);
}

void TvxSqlCPIs::DetermineConstant(TvxSqlContext* context) {
  if (Prepared == 0) return Prepare(context);
  const bool constant = ColumnForm == 0 && Operand->IsConstant(context);
  if (constant) ConstValue = TvxVariant(ciEvaluate(context));
  Constant = constant ? 1 : 0;
  ConstantDetermined = 1;
}

bool TvxSqlCPIs::ciEvaluate(TvxSqlContext* context) {
  const bool negate = Not != 0;
  if (Target == vxisNull) return Operand->IsNull(context) != negate;
  TvxVariant v;
  Operand->GetValue(context, v);
  switch (Target) {
    case vxisUnknown: return v.IsNull() != negate;
    case vxisTrue: return negate ? (v.IsNull() || !prBool(v)) : (!v.IsNull() && prBool(v));
    default: return negate ? (v.IsNull() || prBool(v)) : (!v.IsNull() && !prBool(v));
  }
}

void TvxSqlCPIs::GetValue(TvxSqlContext* context, TvxVariant& value) {
  if (ColumnForm != 0) {
    // The operand's field as it stands now: a grouped query points the
    // columns of its HAVING at each run's intermediate table, so a field
    // kept from an earlier run (of a correlated sub-query) may be gone.
    if (TvxSqlFieldProxy* now = Operand ? Operand->GetFieldProxy(context) : nullptr) Field = now;
    if (Field == nullptr) throw EvxBaseException::CreateMsg("Internal error");
    value = TvxVariant(Field->IsNull() != (Not != 0));
    return;
  }
  cpEnsurePrepared(context);
  if (IsConstant(context)) {
    value = ConstValue;
    return;
  }
  value = TvxVariant(ciEvaluate(context));
}

bool TvxSqlCPIs::IsKeyRelation(TvxSqlContext* context, TvxSqlTableProxy* table, uint8_t, uint8_t& nullKey,
                               uint8_t& exact, TvxSqlNode*& value, uint8_t& relation, TvxSqlFieldProxy*& field) {
  if (Target == vxisUnknown) return false;
  // IS NOT TRUE and IS NOT FALSE hold for the NULL rows as well, which no
  // equality on the column reaches.
  if (Target != vxisNull && Not != 0) return false;
  if (!vxSqlOperandIsPlainColumnOf(Operand.get(), context, table, exact, field)) return false;
  if (!KeyValue) {
    if (Target == vxisNull) {
      KeyValue = prLiteralExpression(this, std::make_unique<TvxSqlNullLiteral>(nullptr));
    } else {
      auto b = std::make_unique<TvxSqlBooleanLiteral>(nullptr);
      b->Value = Target == vxisTrue;
      KeyValue = prLiteralExpression(this, std::move(b));
    }
  }
  value = KeyValue.get();
  if (Target == vxisNull) {
    relation = Not != 0 ? vxsrNotEqual : vxsrEqual;
    nullKey = 1;
  } else {
    relation = vxsrEqual;
    nullKey = 0;
  }
  return true;
}

bool TvxSqlCPIs::CollectTableColumns(const std::string& t, std::vector<std::string>& names) {
  return !Operand || Operand->CollectTableColumns(t, names);
}
void TvxSqlCPIs::ClearOperands() {
  Operand.reset();
  KeyValue.reset();
}
bool TvxSqlCPIs::DependsOn(TvxSqlContext* c, TvxSqlTableProxy* t) { return Operand && Operand->DependsOn(c, t); }
bool TvxSqlCPIs::IsRangeRelation(TvxSqlContext* context, TvxSqlTableProxy* table) {
  uint8_t exact = 0;
  TvxSqlFieldProxy* field = nullptr;
  return vxSqlOperandIsPlainColumnOf(Operand.get(), context, table, exact, field);
}
bool TvxSqlCPIs::IsCorrelated(TvxSqlContext* c) { return Operand && Operand->IsCorrelated(c); }
bool TvxSqlCPIs::IsRowIndependent(TvxSqlContext* c, bool a) { return !Operand || Operand->IsRowIndependent(c, a); }
bool TvxSqlCPIs::IsStandalone() {
  // Q2: prepared in a new, empty context on a copy, so nothing of this
  // node's state changes.
  try {
    std::unique_ptr<TvxSqlNode> copy = Clone(GetParent());
    TvxSqlContext empty(nullptr, 0);
    static_cast<TvxSqlCPIs*>(copy.get())->Prepare(&empty);
    return true;
  } catch (const std::exception&) {
    return false;
  }
}
bool TvxSqlCPIs::ReferencesTable(const std::string& n) { return Operand && Operand->ReferencesTable(n); }
bool TvxSqlCPIs::ReferencesColumn(const std::string& t, const std::string& c) {
  return Operand && Operand->ReferencesColumn(t, c);
}
bool TvxSqlCPIs::DependsOnContext(TvxSqlContext* c) { return Operand && Operand->DependsOnContext(c); }
bool TvxSqlCPIs::Simplify() { return Operand && Operand->Simplify(); }
void TvxSqlCPIs::Unbind() {
  Field = nullptr;
  if (Operand) Operand->Unbind();
}
void TvxSqlCPIs::PrepareFilter(TvxSqlContext* context) {
  Field = nullptr;  // the column form binds again in the new context
  if (Operand) Operand->ResolveType(context);
}

void TvxSqlCPIs::Assign(const TvxSqlNode& source) {
  // The column form takes over a plain IS (and the reverse): same data.
  if (dynamic_cast<const TvxSqlCPIs*>(&source) == nullptr) RaiseIncompatible(source);
  const auto& s = static_cast<const TvxSqlCPIs&>(source);
  ClearOperands();
  Target = s.Target;
  Not = s.Not;
  Operand = prClone(s.Operand, this);
  Prepared = 0;
}

bool TvxSqlCPIs::IsEqual(const TvxSqlNode* other) const {
  const auto* o = dynamic_cast<const TvxSqlCPIs*>(other);
  return o != nullptr && o->Target == Target && o->Not == Not && vxSqlNodesEqual(Operand.get(), o->Operand.get());
}

void TvxSqlCPIs::LoadFromStream(TvxSqlPSMReader& reader) {
  const int32_t target = reader.ReadInteger();
  if (target < 0 || target > vxisUnknown) throw EvxSqlPSMException::CreateCode(15498);
  Target = static_cast<uint8_t>(target);
  Operand = reader.ReadNodeAs<TvxSqlSimpleExpression>(this);
  Not = reader.ReadBoolean() ? 1 : 0;
}

void TvxSqlCPIs::SaveToStream(TvxSqlPSMWriter& writer) const {
  if (!Operand) StatementError("Operand missing in expression");
  writer.WriteInteger(Target);
  writer.WriteNode(*Operand);
  writer.WriteBoolean(Not != 0);
}

void TvxSqlCPIs::GetSQL(std::u16string& text) const {
  static const char16_t* const targets[] = {u"NULL", u"TRUE", u"FALSE", u"UNKNOWN"};
  text = prText(Operand.get()) + u" IS" + (Not != 0 ? u" NOT" : u"") + u" " + targets[Target <= 3 ? Target : 0];
}

void TvxSqlCPIs::EnumNodes(const TvxSqlEnumNodesCallback& cb, void* u, void* d, bool deep) {
  cb(u, this, d);
  if (Operand) Operand->EnumNodes(cb, u, d, deep);
}

bool TvxSqlCPIs::SwitchToColumnForm(TvxSqlContext* context) {
  if (ColumnForm != 0) return true;
  if (Target != vxisNull || Constant != 0 || !Operand) return false;
  TvxSqlFac* f = Operand->SingleFactor();
  if (f == nullptr || f->Negated != 0 || !f->IsColumn()) return false;
  TvxSqlFieldProxy* field = nullptr;
  try {
    field = Operand->GetFieldProxy(context);
  } catch (const std::exception&) {
    return false;
  }
  if (field == nullptr || field->GetOwner() == nullptr) return false;
  Field = field;
  ColumnForm = 1;
  return true;
}

// ==== IN =======================================================================================

void TvxSqlInSimple::DetermineConstant(TvxSqlContext* context) {
  ConstantDetermined = 1;
  Constant = List && List->IsConstant(context) ? 1 : 0;
}
bool TvxSqlInSimple::GetKeyValues(TvxSqlContext*, TvxSqlNode*& value, uint8_t& relation) {
  if (Not != 0 || !List) return false;
  value = List.get();
  relation = vxsrIn;
  return true;
}
void TvxSqlInSimple::CheckItemTypes(TvxSqlContext* context, TvxSqlNode* predicate, uint8_t operandType,
                                    const std::u16string& operandText) {
  if (!List || List->snlGetCount() == 0) StatementError("Operand missing in expression");
  for (int32_t i = 0; i < List->snlGetCount(); ++i) {
    TvxSqlSimpleExpression* item = List->GetItem(i);
    if (item->IsNullLiteral()) continue;
    CheckComparableTypes(predicate, operandType, item->GetResultType(context), [&] {
      return "(" + vxWideStringToString(operandText) + ", " + vxWideStringToString(item->SQLText()) + ")";
    });
  }
}
bool TvxSqlInSimple::CollectTableColumns(const std::string& t, std::vector<std::string>& names) {
  return !List || List->CollectTableColumns(t, names);
}
uint8_t TvxSqlInSimple::GetItemType(TvxSqlContext* context) {
  if (!List || List->snlGetCount() == 0) StatementError("Operand missing in expression");
  return List->GetItem(0)->GetResultType(context);
}
bool TvxSqlInSimple::Contains(TvxSqlContext* context, const TvxVariant& value, bool trim) {
  return (List && List->Contains(context, value, trim)) != (Not != 0);
}
bool TvxSqlInSimple::DependsOn(TvxSqlContext* c, TvxSqlTableProxy* t) { return List && List->DependsOn(c, t); }
bool TvxSqlInSimple::ReferencesTable(const std::string& n) { return List && List->ReferencesTable(n); }
bool TvxSqlInSimple::ReferencesColumn(const std::string& t, const std::string& c) {
  return List && List->ReferencesColumn(t, c);
}
bool TvxSqlInSimple::DependsOnContext(TvxSqlContext* c) { return List && List->DependsOnContext(c); }
bool TvxSqlInSimple::Simplify() { return List && List->Simplify(); }
void TvxSqlInSimple::Unbind() {
  if (List) List->Unbind();
}
void TvxSqlInSimple::Assign(const TvxSqlNode& source) {
  snCheckAssign(source);
  const auto& s = static_cast<const TvxSqlInSimple&>(source);
  Not = s.Not;
  List = prClone(s.List, this);
}
bool TvxSqlInSimple::IsEqual(const TvxSqlNode* other) const {
  if (!prSameClass(this, other)) return false;
  const auto* o = static_cast<const TvxSqlInSimple*>(other);
  return o->Not == Not && vxSqlNodesEqual(List.get(), o->List.get());
}
void TvxSqlInSimple::LoadFromStream(TvxSqlPSMReader& reader) {
  Not = reader.ReadBoolean() ? 1 : 0;
  List = reader.ReadNodeAs<TvxSqlSimpleExpressionList>(this);
}
void TvxSqlInSimple::SaveToStream(TvxSqlPSMWriter& writer) const {
  if (!List) StatementError("Operand missing in expression");
  writer.WriteBoolean(Not != 0);
  writer.WriteNode(*List);
}
void TvxSqlInSimple::GetSQL(std::u16string& text) const {
  text = std::u16string(Not != 0 ? u" NOT" : u"") + u" IN (" + prText(List.get()) + u")";
}
void TvxSqlInSimple::EnumNodes(const TvxSqlEnumNodesCallback& cb, void* u, void* d, bool deep) {
  cb(u, this, d);
  if (List) List->EnumNodes(cb, u, d, deep);
}

TvxSqlInSub::TvxSqlInSub(TvxSqlNode* parent) : TvxSqlIn(parent) {}
TvxSqlInSub::~TvxSqlInSub() = default;

bool TvxSqlInSub::GetKeyValues(TvxSqlContext* context, TvxSqlNode*& value, uint8_t& relation) {
  if (!Query) return false;
  const auto& h = prHooks();
  if (!h.Bind || !h.Reset || !h.ColumnCount) prNoSubqueries();
  bool usable = false;
  try {
    h.Bind(Query.get(), context);
    if (h.ColumnCount(Query.get(), context) != 1)
      throw EvxBaseException::CreateMsg("Error in IN clause: Single-column query expected");
    usable = Not == 0 && !(h.IsCorrelated && h.IsCorrelated(Query.get(), context));
  } catch (...) {
    h.Reset(Query.get());  // Q3
    throw;
  }
  h.Reset(Query.get());
  if (!usable) return false;
  value = Query.get();
  relation = vxsrIn;
  return true;
}
void TvxSqlInSub::CheckItemTypes(TvxSqlContext* context, TvxSqlNode* predicate, uint8_t operandType,
                                 const std::u16string& operandText) {
  if (!prHooks().ColumnType) prNoSubqueries();
  CheckComparableTypes(predicate, operandType, prHooks().ColumnType(Query.get(), context), [&] {
    return "(" + vxWideStringToString(operandText) + ", " + vxWideStringToString(Query->SQLText()) + ")";
  });
}
bool TvxSqlInSub::CollectTableColumns(const std::string& t, std::vector<std::string>& names) {
  return prHooks().CollectTableColumns != nullptr && prHooks().CollectTableColumns(Query.get(), t, names);
}
void TvxSqlInSub::CheckSingleColumn(TvxSqlContext* context) {
  if (!prHooks().CheckColumnType) prNoSubqueries();
  prHooks().CheckColumnType(Query.get(), context, 0);
}
uint8_t TvxSqlInSub::GetItemType(TvxSqlContext* context) {
  if (!prHooks().ColumnType) prNoSubqueries();
  return prHooks().ColumnType(Query.get(), context);
}
bool TvxSqlInSub::Contains(TvxSqlContext* context, const TvxVariant& value, bool trim) {
  if (Satisfied != 0) return true;
  if (!prHooks().Contains) prNoSubqueries();
  return prHooks().Contains(Query.get(), context, value, trim) != (Not != 0);
}
bool TvxSqlInSub::DependsOn(TvxSqlContext* c, TvxSqlTableProxy* t) {
  return prHooks().DependsOn != nullptr && prHooks().DependsOn(Query.get(), c, t);
}
bool TvxSqlInSub::IsCorrelated(TvxSqlContext* c) {
  return prHooks().IsCorrelated != nullptr && prHooks().IsCorrelated(Query.get(), c);
}
bool TvxSqlInSub::IsStandalone() {
  const auto& h = prHooks();
  if (!Query || !h.Bind || !h.Reset || !h.Where) return false;
  bool answer = false;
  try {
    TvxSqlNode* where = h.Where(Query.get());
    if (where != nullptr) {
      if (!PrivateContext) PrivateContext = std::make_unique<TvxSqlContext>(nullptr, 0);
      h.Bind(Query.get(), PrivateContext.get());
      (void)where->GetResultType(PrivateContext.get());
    }
    auto* cond = dynamic_cast<TvxSqlCondExp*>(where);
    answer = !(h.IsCorrelated && h.IsCorrelated(Query.get(), PrivateContext.get())) &&
             (where == nullptr || (cond != nullptr && cond->IsFilterCondition()));
  } catch (const std::exception&) {
    answer = false;  // Q2
  }
  h.Reset(Query.get());  // Q3
  return answer;
}
bool TvxSqlInSub::ReferencesTable(const std::string& n) {
  return prHooks().ReferencesTable != nullptr && prHooks().ReferencesTable(Query.get(), n);
}
bool TvxSqlInSub::ReferencesColumn(const std::string& t, const std::string& c) {
  return prHooks().ReferencesColumn != nullptr && prHooks().ReferencesColumn(Query.get(), t, c);
}
bool TvxSqlInSub::DependsOnContext(TvxSqlContext* c) {
  return prHooks().DependsOnContext != nullptr && prHooks().DependsOnContext(Query.get(), c);
}
bool TvxSqlInSub::Simplify() { return prHooks().Simplify != nullptr && Query && prHooks().Simplify(Query.get()); }
void TvxSqlInSub::Unbind() {
  if (Query && prHooks().Reset) prHooks().Reset(Query.get());
}
void TvxSqlInSub::Assign(const TvxSqlNode& source) {
  snCheckAssign(source);
  const auto& s = static_cast<const TvxSqlInSub&>(source);
  Not = s.Not;
  Query = s.Query ? s.Query->Clone(this) : nullptr;
}
bool TvxSqlInSub::IsEqual(const TvxSqlNode* other) const {
  if (!prSameClass(this, other)) return false;
  const auto* o = static_cast<const TvxSqlInSub*>(other);
  return o->Not == Not && vxSqlNodesEqual(Query.get(), o->Query.get());
}
void TvxSqlInSub::LoadFromStream(TvxSqlPSMReader& reader) {
  Not = reader.ReadBoolean() ? 1 : 0;
  Query = reader.ReadNode(this);
}
void TvxSqlInSub::SaveToStream(TvxSqlPSMWriter& writer) const {
  if (!Query) StatementError("Operand missing in expression");
  writer.WriteBoolean(Not != 0);
  writer.WriteNode(*Query);
}
void TvxSqlInSub::GetSQL(std::u16string& text) const {
  text = std::u16string(Not != 0 ? u" NOT" : u"") + u" IN (" + prText(Query.get()) + u")";
}
void TvxSqlInSub::EnumNodes(const TvxSqlEnumNodesCallback& cb, void* u, void* d, bool deep) {
  cb(u, this, d);
  if (Query && deep) Query->EnumNodes(cb, u, d, deep);
}

void TvxSqlCPIn::Prepare(TvxSqlContext* context) {
  if (!Operand || !InOperand) StatementError("Operand missing in expression");
  InOperand->CheckItemTypes(context, this, Operand->GetResultType(context), Operand->SQLText());
  Prepared = 1;
  if (ConstantDetermined == 0) DetermineConstant(context);
}

void TvxSqlCPIn::DetermineConstant(TvxSqlContext* context) {
  if (Prepared == 0) return Prepare(context);
  const bool constant = Operand->IsConstant(context) && InOperand->IsConstant(context);
  if (constant) {
    ConstValue = TvxVariant();
    TvxVariant v;
    ciEvaluate(context, v);
    ConstValue = prBoolOrNull(v);
  }
  Constant = constant ? 1 : 0;
  ConstantDetermined = 1;
}

void TvxSqlCPIn::ciEvaluate(TvxSqlContext* context, TvxVariant& value) {
  TvxVariant v;
  Operand->GetValue(context, v);
  if (v.IsNull()) {
    value = TvxVariant::Null();
    return;
  }
  const bool trim = Operand->GetResultDecimals(context) != 0;
  if (trim) v = prTrimmed(v);
  // A FLOAT operand compares with the listed values at its own precision
  // (as the IN scan of its index does).
  auto* list = dynamic_cast<TvxSqlInSimple*>(InOperand.get());
  if (list != nullptr && list->List && v.IsNumeric() && Operand->GetResultType(context) == vxtSingle) {
    v = vxSqlAtSinglePrecision(v);
    bool found = false;
    for (int32_t i = 0; i < list->List->snlGetCount() && !found; ++i) {
      TvxVariant item;
      list->List->GetItem(i)->GetValue(context, item);
      found = !item.IsNull() && vxSqlCompareValues(vxsrEqual, v, vxSqlAtSinglePrecision(item), nullptr, nullptr,
                                                   false, false, true);
    }
    value = TvxVariant(found != (list->Not != 0));
    return;
  }
  value = TvxVariant(InOperand->Contains(context, v, trim));
}

void TvxSqlCPIn::GetValue(TvxSqlContext* context, TvxVariant& value) {
  cpEnsurePrepared(context);
  if (IsConstant(context)) {
    value = ConstValue;
    return;
  }
  ciEvaluate(context, value);
}

bool TvxSqlCPIn::IsKeyRelation(TvxSqlContext* context, TvxSqlTableProxy* table, uint8_t, uint8_t& nullKey,
                               uint8_t& exact, TvxSqlNode*& value, uint8_t& relation, TvxSqlFieldProxy*& field) {
  if (!InOperand || !vxSqlOperandIsPlainColumnOf(Operand.get(), context, table, exact, field)) return false;
  const bool answer = InOperand->GetKeyValues(context, value, relation);
  nullKey = 0;
  if (dynamic_cast<TvxSqlInSub*>(InOperand.get()) != nullptr) {
    // The sub-query was reset: prepare again.
    ConstantDetermined = 0;
    Prepare(context);
  }
  return answer;
}
bool TvxSqlCPIn::IsColumnVersusValue(const std::string& table) {
  return dynamic_cast<TvxSqlInSimple*>(InOperand.get()) != nullptr && InOperand->Not == 0 &&
         vxSqlOperandIsColumnOfTable(Operand.get(), table);
}
void TvxSqlCPIn::CheckType(TvxSqlContext* context, uint8_t fieldType) {
  if (fieldType != vxtBoolean) TypeMismatchError("");
  if (!Operand || !InOperand) return;
  if (auto* sub = dynamic_cast<TvxSqlInSub*>(InOperand.get())) sub->CheckSingleColumn(context);
  InOperand->CheckItemTypes(context, this, Operand->GetResultType(context), Operand->SQLText());
}
bool TvxSqlCPIn::CollectTableColumns(const std::string& t, std::vector<std::string>& names) {
  return (!Operand || Operand->CollectTableColumns(t, names)) && (!InOperand || InOperand->CollectTableColumns(t, names));
}
void TvxSqlCPIn::ClearOperands() {
  Operand.reset();
  InOperand.reset();
}
bool TvxSqlCPIn::DependsOn(TvxSqlContext* c, TvxSqlTableProxy* t) {
  return (Operand && Operand->DependsOn(c, t)) || (InOperand && InOperand->DependsOn(c, t));
}
bool TvxSqlCPIn::IsRangeRelation(TvxSqlContext* context, TvxSqlTableProxy* table) {
  auto* list = dynamic_cast<TvxSqlInSimple*>(InOperand.get());
  uint8_t exact = 0;
  TvxSqlFieldProxy* field = nullptr;
  return list != nullptr && list->List && vxSqlOperandIsPlainColumnOf(Operand.get(), context, table, exact, field) &&
         list->List->IsRowIndependent(context);
}
bool TvxSqlCPIn::IsRangeRelationOn(TvxSqlContext* context, TvxSqlTableProxy* table, std::string& fieldName) {
  auto* list = dynamic_cast<TvxSqlInSimple*>(InOperand.get());
  return list != nullptr && list->List && vxSqlOperandNamesFieldOf(Operand.get(), table, false, fieldName) &&
         list->List->IsRowIndependent(context);
}
bool TvxSqlCPIn::IsCorrelated(TvxSqlContext* c) { return InOperand && InOperand->IsCorrelated(c); }
bool TvxSqlCPIn::IsRowIndependent(TvxSqlContext* c, bool a) { return !Operand || Operand->IsRowIndependent(c, a); }
bool TvxSqlCPIn::IsStandalone() { return InOperand && InOperand->IsStandalone(); }
bool TvxSqlCPIn::ReferencesTable(const std::string& n) {
  return (Operand && Operand->ReferencesTable(n)) || (InOperand && InOperand->ReferencesTable(n));
}
bool TvxSqlCPIn::ReferencesColumn(const std::string& t, const std::string& c) {
  return (Operand && Operand->ReferencesColumn(t, c)) || (InOperand && InOperand->ReferencesColumn(t, c));
}
bool TvxSqlCPIn::DependsOnContext(TvxSqlContext* c) {
  return (Operand && Operand->DependsOnContext(c)) || (InOperand && InOperand->DependsOnContext(c));
}
bool TvxSqlCPIn::MayBeCorrelated() { return InOperand && InOperand->MayBeCorrelated(); }
bool TvxSqlCPIn::Simplify() {
  bool changed = Operand && Operand->Simplify();
  if (InOperand && InOperand->Simplify()) changed = true;
  return changed;
}
void TvxSqlCPIn::Unbind() {
  if (Operand) Operand->Unbind();
  if (InOperand) InOperand->Unbind();
}
void TvxSqlCPIn::PrepareFilter(TvxSqlContext* context) {
  if (Operand) Operand->ResolveType(context);
}
void TvxSqlCPIn::Assign(const TvxSqlNode& source) {
  snCheckAssign(source);
  const auto& s = static_cast<const TvxSqlCPIn&>(source);
  ClearOperands();
  Operand = prClone(s.Operand, this);
  InOperand = prClone(s.InOperand, this);
  Prepared = 0;
}
bool TvxSqlCPIn::IsEqual(const TvxSqlNode* other) const {
  if (!prSameClass(this, other)) return false;
  const auto* o = static_cast<const TvxSqlCPIn*>(other);
  return vxSqlNodesEqual(Operand.get(), o->Operand.get()) && vxSqlNodesEqual(InOperand.get(), o->InOperand.get());
}
void TvxSqlCPIn::LoadFromStream(TvxSqlPSMReader& reader) {
  InOperand = reader.ReadNodeAs<TvxSqlIn>(this);
  Operand = reader.ReadNodeAs<TvxSqlSimpleExpression>(this);
}
void TvxSqlCPIn::SaveToStream(TvxSqlPSMWriter& writer) const {
  if (!Operand || !InOperand) StatementError("Operand missing in expression");
  writer.WriteNode(*InOperand);
  writer.WriteNode(*Operand);
}
void TvxSqlCPIn::GetSQL(std::u16string& text) const { text = prText(Operand.get()) + prText(InOperand.get()); }
void TvxSqlCPIn::EnumNodes(const TvxSqlEnumNodesCallback& cb, void* u, void* d, bool deep) {
  cb(u, this, d);
  if (Operand) Operand->EnumNodes(cb, u, d, deep);
  if (InOperand) InOperand->EnumNodes(cb, u, d, deep);
}

// ==== EXISTS, UNIQUE, MATCH ===================================================================

TvxSqlCPSubquery::~TvxSqlCPSubquery() = default;

bool TvxSqlCPSubquery::CollectTableColumns(const std::string& t, std::vector<std::string>& names) {
  return Query && prHooks().CollectTableColumns != nullptr && prHooks().CollectTableColumns(Query.get(), t, names);
}
bool TvxSqlCPSubquery::DependsOn(TvxSqlContext* c, TvxSqlTableProxy* t) {
  return Query && prHooks().DependsOn != nullptr && prHooks().DependsOn(Query.get(), c, t);
}
bool TvxSqlCPSubquery::IsCorrelated(TvxSqlContext* c) {
  return Query && prHooks().IsCorrelated != nullptr && prHooks().IsCorrelated(Query.get(), c);
}
bool TvxSqlCPSubquery::ReferencesTable(const std::string& n) {
  return Query && prHooks().ReferencesTable != nullptr && prHooks().ReferencesTable(Query.get(), n);
}
bool TvxSqlCPSubquery::ReferencesColumn(const std::string& t, const std::string& c) {
  return Query && prHooks().ReferencesColumn != nullptr && prHooks().ReferencesColumn(Query.get(), t, c);
}
bool TvxSqlCPSubquery::DependsOnContext(TvxSqlContext* c) {
  return Query && prHooks().DependsOnContext != nullptr && prHooks().DependsOnContext(Query.get(), c);
}
bool TvxSqlCPSubquery::Simplify() { return Query && prHooks().Simplify != nullptr && prHooks().Simplify(Query.get()); }
void TvxSqlCPSubquery::Unbind() {
  if (Query && prHooks().Reset) prHooks().Reset(Query.get());
}
bool TvxSqlCPSubquery::IsEqual(const TvxSqlNode* other) const {
  return prSameClass(this, other) &&
         vxSqlNodesEqual(Query.get(), static_cast<const TvxSqlCPSubquery*>(other)->Query.get());
}
void TvxSqlCPSubquery::EnumNodes(const TvxSqlEnumNodesCallback& cb, void* u, void* d, bool deep) {
  cb(u, this, d);
  if (Query && deep) Query->EnumNodes(cb, u, d, deep);
}

void TvxSqlCPExists::GetValue(TvxSqlContext* context, TvxVariant& value) {
  cpEnsurePrepared(context);
  if (!Query || !prHooks().HasRows) prNoSubqueries();
  value = TvxVariant(prHooks().HasRows(Query.get(), context));  // Q1: never NULL
}
bool TvxSqlCPExists::IsStandalone() {
  const auto& h = prHooks();
  if (!Query || !h.Bind || !h.Reset) return false;
  bool answer = false;
  try {
    h.Bind(Query.get(), nullptr);
    answer = !(h.IsCorrelated && h.IsCorrelated(Query.get(), nullptr));
  } catch (const std::exception&) {
    answer = false;  // Q2
  }
  h.Reset(Query.get());  // Q3
  return answer;
}
bool TvxSqlCPExists::MayBeCorrelated() { return IsCorrelated(nullptr); }
void TvxSqlCPExists::Assign(const TvxSqlNode& source) {
  snCheckAssign(source);
  Query = static_cast<const TvxSqlCPExists&>(source).Query ? static_cast<const TvxSqlCPExists&>(source).Query->Clone(this)
                                                           : nullptr;
  Prepared = 0;
}
void TvxSqlCPExists::LoadFromStream(TvxSqlPSMReader& reader) { Query = reader.ReadNode(this); }
void TvxSqlCPExists::SaveToStream(TvxSqlPSMWriter& writer) const {
  if (!Query) StatementError("Operand missing in expression");
  writer.WriteNode(*Query);
}
void TvxSqlCPExists::GetSQL(std::u16string& text) const { text = u" EXISTS (" + prText(Query.get()) + u")"; }

void TvxSqlCPUnique::GetValue(TvxSqlContext* context, TvxVariant& value) {
  cpEnsurePrepared(context);
  if (!Query || !prHooks().IsUnique) prNoSubqueries();
  value = TvxVariant(prHooks().IsUnique(Query.get(), context));
}
bool TvxSqlCPUnique::CollectTableColumns(const std::string& t, std::vector<std::string>& names) {
  // Only a SELECT has columns of its own to collect.
  return vxSqlNodeIs(Query.get(), vxSqlClassRefs.Select) && TvxSqlCPSubquery::CollectTableColumns(t, names);
}
void TvxSqlCPUnique::Assign(const TvxSqlNode& source) {
  snCheckAssign(source);
  const auto& s = static_cast<const TvxSqlCPUnique&>(source);
  Query = s.Query ? s.Query->Clone(this) : nullptr;
  Prepared = 0;
}
void TvxSqlCPUnique::LoadFromStream(TvxSqlPSMReader& reader) { Query = reader.ReadNode(this); }
void TvxSqlCPUnique::SaveToStream(TvxSqlPSMWriter& writer) const {
  if (!Query) StatementError("Operand missing in expression");
  writer.WriteNode(*Query);
}
void TvxSqlCPUnique::GetSQL(std::u16string& text) const { text = u" UNIQUE (" + prText(Query.get()) + u")"; }

void TvxSqlCPMatch::Prepare(TvxSqlContext* context) {
  if (Operand && Query) {
    if (!prHooks().CheckColumnType) prNoSubqueries();
    prHooks().CheckColumnType(Query.get(), context, Operand->GetResultType(context));
  }
  Prepared = 1;
}
void TvxSqlCPMatch::GetValue(TvxSqlContext* context, TvxVariant& value) {
  cpEnsurePrepared(context);
  if (!Query || !prHooks().Match) prNoSubqueries();
  TvxVariant v;
  if (Operand) Operand->GetValue(context, v);
  value = TvxVariant(prHooks().Match(Query.get(), context, v, MatchType, Unique != 0));
}
bool TvxSqlCPMatch::CollectTableColumns(const std::string& t, std::vector<std::string>& names) {
  return (!Operand || Operand->CollectTableColumns(t, names)) && TvxSqlCPSubquery::CollectTableColumns(t, names);
}
void TvxSqlCPMatch::ClearOperands() {
  Operand.reset();
  Query.reset();
}
bool TvxSqlCPMatch::DependsOn(TvxSqlContext* c, TvxSqlTableProxy* t) {
  return (Operand && Operand->DependsOn(c, t)) || TvxSqlCPSubquery::DependsOn(c, t);
}
bool TvxSqlCPMatch::IsCorrelated(TvxSqlContext* c) { return Operand && Operand->IsCorrelated(c); }
bool TvxSqlCPMatch::IsRowIndependent(TvxSqlContext* c, bool a) { return !Operand || Operand->IsRowIndependent(c, a); }
bool TvxSqlCPMatch::ReferencesTable(const std::string& n) { return Operand && Operand->ReferencesTable(n); }
bool TvxSqlCPMatch::ReferencesColumn(const std::string& t, const std::string& c) {
  return Operand && Operand->ReferencesColumn(t, c);
}
bool TvxSqlCPMatch::DependsOnContext(TvxSqlContext* c) { return Operand && Operand->DependsOnContext(c); }
bool TvxSqlCPMatch::Simplify() {
  bool changed = Operand && Operand->Simplify();
  if (TvxSqlCPSubquery::Simplify()) changed = true;
  return changed;
}
void TvxSqlCPMatch::Unbind() {
  if (Operand) Operand->Unbind();
  TvxSqlCPSubquery::Unbind();
}
void TvxSqlCPMatch::PrepareFilter(TvxSqlContext* context) {
  if (Operand) Operand->ResolveType(context);
}
void TvxSqlCPMatch::Assign(const TvxSqlNode& source) {
  snCheckAssign(source);
  const auto& s = static_cast<const TvxSqlCPMatch&>(source);
  Operand = prClone(s.Operand, this);
  Query = s.Query ? s.Query->Clone(this) : nullptr;
  MatchType = s.MatchType;
  Unique = s.Unique;
  Prepared = 0;
}
bool TvxSqlCPMatch::IsEqual(const TvxSqlNode* other) const {
  if (!prSameClass(this, other)) return false;
  const auto* o = static_cast<const TvxSqlCPMatch*>(other);
  return o->MatchType == MatchType && o->Unique == Unique && vxSqlNodesEqual(Operand.get(), o->Operand.get()) &&
         vxSqlNodesEqual(Query.get(), o->Query.get());
}
void TvxSqlCPMatch::LoadFromStream(TvxSqlPSMReader& reader) {
  MatchType = reader.ReadInteger();
  if (MatchType < 0 || MatchType > 2) throw EvxSqlPSMException::CreateCode(15498);
  Unique = reader.ReadBoolean() ? 1 : 0;
  std::unique_ptr<TvxSqlNode> operand = reader.ReadOptionalNode(this);
  if (operand) {
    if (!vxSqlNodeIs(operand.get(), &TvxSqlSimpleExpression::ClassInfo())) throw EvxSqlPSMException::CreateCode(15498);
    Operand.reset(static_cast<TvxSqlSimpleExpression*>(operand.release()));
  }
  Query = reader.ReadOptionalNode(this);
}
void TvxSqlCPMatch::SaveToStream(TvxSqlPSMWriter& writer) const {
  writer.WriteInteger(MatchType);
  writer.WriteBoolean(Unique != 0);
  writer.WriteOptionalNode(Operand.get());
  writer.WriteOptionalNode(Query.get());
}
void TvxSqlCPMatch::GetSQL(std::u16string& text) const {
  text = prText(Operand.get()) + u" MATCH" + (Unique != 0 ? u" UNIQUE" : u"") +
         (MatchType == 1 ? u" PARTIAL" : MatchType == 2 ? u" FULL" : u"") + u"(" + prText(Query.get()) + u")";
}
void TvxSqlCPMatch::EnumNodes(const TvxSqlEnumNodesCallback& cb, void* u, void* d, bool deep) {
  cb(u, this, d);
  if (Operand) Operand->EnumNodes(cb, u, d, deep);
  if (Query && deep) Query->EnumNodes(cb, u, d, deep);
}

// ==== CONTAINS =================================================================================

void TvxSqlFullTextSearchFactor::Assign(const TvxSqlNode& source) {
  snCheckAssign(source);
  const auto& s = static_cast<const TvxSqlFullTextSearchFactor&>(source);
  Expression = prClone(s.Expression, this);
  Not = s.Not;
}
bool TvxSqlFullTextSearchFactor::IsEqual(const TvxSqlNode* other) const {
  if (!prSameClass(this, other)) return false;
  const auto* o = static_cast<const TvxSqlFullTextSearchFactor*>(other);
  return o->Not == Not && vxSqlNodesEqual(Expression.get(), o->Expression.get());
}
void TvxSqlFullTextSearchFactor::LoadFromStream(TvxSqlPSMReader& reader) {
  Expression = reader.ReadNodeAs<TvxSqlSimpleExpression>(this);
  Not = reader.ReadBoolean() ? 1 : 0;
}
void TvxSqlFullTextSearchFactor::SaveToStream(TvxSqlPSMWriter& writer) const {
  if (!Expression) StatementError("Operand missing in expression");
  writer.WriteNode(*Expression);
  writer.WriteBoolean(Not != 0);
}
void TvxSqlFullTextSearchFactor::GetSQL(std::u16string& text) const {
  text = (Not != 0 ? u" NOT " : u" ") + prText(Expression.get());
}
void TvxSqlFullTextSearchFactor::EnumNodes(const TvxSqlEnumNodesCallback& cb, void* u, void* d, bool deep) {
  cb(u, this, d);
  if (Expression) Expression->EnumNodes(cb, u, d, deep);
}

TvxSqlFullTextSearchFactor* TvxSqlFullTextSearchTerm::AddFactor(std::unique_ptr<TvxSqlFullTextSearchFactor> f) {
  Factors.push_back(std::move(f));
  return Factors.back().get();
}
void TvxSqlFullTextSearchTerm::Assign(const TvxSqlNode& source) {
  snCheckAssign(source);
  Factors.clear();
  for (auto& f : static_cast<const TvxSqlFullTextSearchTerm&>(source).Factors)
    Factors.push_back(vxSqlCloneAs(f.get(), this));
}
bool TvxSqlFullTextSearchTerm::IsEqual(const TvxSqlNode* other) const {
  if (!prSameClass(this, other)) return false;
  const auto* o = static_cast<const TvxSqlFullTextSearchTerm*>(other);
  if (o->Factors.size() != Factors.size()) return false;
  for (size_t i = 0; i < Factors.size(); ++i)
    if (!Factors[i]->IsEqual(o->Factors[i].get())) return false;
  return true;
}
void TvxSqlFullTextSearchTerm::LoadFromStream(TvxSqlPSMReader& reader) {
  const int32_t count = reader.ReadCount();
  for (int32_t i = 0; i < count; ++i) Factors.push_back(reader.ReadNodeAs<TvxSqlFullTextSearchFactor>(this));
}
void TvxSqlFullTextSearchTerm::SaveToStream(TvxSqlPSMWriter& writer) const {
  writer.WriteInteger(static_cast<int32_t>(Factors.size()));
  for (auto& f : Factors) writer.WriteNode(*f);
}
void TvxSqlFullTextSearchTerm::GetSQL(std::u16string& text) const {
  text.clear();
  for (size_t i = 0; i < Factors.size(); ++i) {
    if (i > 0) text += u"AND ";
    text += prText(Factors[i].get());
  }
}
void TvxSqlFullTextSearchTerm::EnumNodes(const TvxSqlEnumNodesCallback& cb, void* u, void* d, bool deep) {
  cb(u, this, d);
  for (auto& f : Factors) f->EnumNodes(cb, u, d, deep);
}

std::string TvxSqlCPContains::GetIndexName() const {
  return IndexToken != nullptr ? vxSqlTokenText(IndexToken) : IndexName;
}
void TvxSqlCPContains::SetIndexName(const std::string& name) {
  if (name == GetIndexName()) return;
  IndexToken = nullptr;
  IndexName = name;
}
TvxSqlFullTextSearchTerm* TvxSqlCPContains::AddTerm(std::unique_ptr<TvxSqlFullTextSearchTerm> term) {
  Terms.push_back(std::move(term));
  return Terms.back().get();
}
void TvxSqlCPContains::GetValue(TvxSqlContext*, TvxVariant&) {
  throw EvxBaseException::CreateMsg("CONTAINS cannot be called in this context");
}
bool TvxSqlCPContains::Simplify() {
  bool changed = false;
  for (auto& t : Terms)
    for (auto& f : t->Factors)
      if (f->Expression && f->Expression->Simplify()) changed = true;
  return changed;
}
void TvxSqlCPContains::Unbind() {
  for (auto& t : Terms)
    for (auto& f : t->Factors)
      if (f->Expression) f->Expression->Unbind();
}
void TvxSqlCPContains::Assign(const TvxSqlNode& source) {
  snCheckAssign(source);
  const auto& s = static_cast<const TvxSqlCPContains&>(source);
  IndexToken = s.IndexToken;
  IndexName = s.IndexName;
  Terms.clear();
  for (auto& t : s.Terms) Terms.push_back(vxSqlCloneAs(t.get(), this));
}
bool TvxSqlCPContains::IsEqual(const TvxSqlNode* other) const {
  if (!prSameClass(this, other)) return false;
  const auto* o = static_cast<const TvxSqlCPContains*>(other);
  if (!vxSqlSameText(GetIndexName(), o->GetIndexName()) || o->Terms.size() != Terms.size()) return false;
  for (size_t i = 0; i < Terms.size(); ++i)
    if (!Terms[i]->IsEqual(o->Terms[i].get())) return false;
  return true;
}
void TvxSqlCPContains::LoadFromStream(TvxSqlPSMReader& reader) {
  IndexToken = nullptr;
  IndexName = reader.ReadString();
  const int32_t count = reader.ReadCount();
  for (int32_t i = 0; i < count; ++i) Terms.push_back(reader.ReadNodeAs<TvxSqlFullTextSearchTerm>(this));
}
void TvxSqlCPContains::SaveToStream(TvxSqlPSMWriter& writer) const {
  writer.WriteString(GetIndexName());
  writer.WriteInteger(static_cast<int32_t>(Terms.size()));
  for (auto& t : Terms) writer.WriteNode(*t);
}
void TvxSqlCPContains::GetSQL(std::u16string& text) const {
  text = u"CONTAINS(" + vxStringToWideString(GetIndexName()) + u",";
  for (size_t i = 0; i < Terms.size(); ++i) {
    if (i > 0) text += u"OR ";
    text += prText(Terms[i].get());
  }
  text += u")";
}
void TvxSqlCPContains::EnumNodes(const TvxSqlEnumNodesCallback& cb, void* u, void* d, bool deep) {
  cb(u, this, d);
  for (auto& t : Terms) t->EnumNodes(cb, u, d, deep);
}

// ==== LIKE =====================================================================================

TvxSqlCPLike::~TvxSqlCPLike() = default;

void TvxSqlCPLike::Prepare(TvxSqlContext* context) {
  if (!Operand || !Pattern) StatementError("Operand missing in expression");
  const uint8_t type = Operand->GetResultType(context);
  switch (type) {
    case vxtChar:
    case vxtWideChar:
    case vxtShortString:
    case vxtNullString:
    case vxtWideString: Pattern->CheckType(context, type); break;
    case vxtBlob:
    case vxtBlobMemo:
    case vxtBlobGraphic:
    case vxtBlobWideMemo: Pattern->CheckType(context, vxtNullString); break;
    default:
      StatementError(vxFormat("The LIKE operator cannot be applied to columns of type %s",
                              type < vxFieldTypeCount ? vxFieldTypeDisplayNames[type] : "?"));
  }
  OperandLocale = Operand->GetLocaleDescriptor(context);
  Trim = Operand->GetResultDecimals(context) != 0 ? 1 : 0;
  storedText_ = Trim == 0 && (type == vxtNullString || type == vxtShortString) ? 1 : 0;
  storedField_ = nullptr;
  Prepared = 1;
  if (ConstantDetermined == 0) DetermineConstant(context);
}

TvxSqlTableFieldProxy* TvxSqlCPLike::clStoredField(TvxSqlContext* context) {
  if (storedText_ == 0 || !Operand || (context != nullptr && context->GroupKey.Engine != nullptr)) return nullptr;
  TvxSqlFac* f = Operand->SingleFactor();
  if (f == nullptr || f->Negated != 0 || !f->IsColumn()) return nullptr;
  auto* column = static_cast<TvxSqlFacColumn*>(f);
  if (!column->IsPlainColumn()) return nullptr;
  const TvxSqlFieldRef* ref = column->Ref();
  if (ref->Resolved == 0 || ref->IsVariable != 0 || ref->ExternalIndex != -1 || ref->Function != nullptr ||
      ref->Field == nullptr)
    return nullptr;
  // The field the reference names now: the one checked last time, or one
  // checked here (a grouped query points the reference elsewhere).
  if (ref->Field != storedField_) {
    storedField_ = nullptr;
    auto* field = vxObjectAs<TvxSqlTableFieldProxy>(ref->Field);
    const uint8_t type = field != nullptr ? static_cast<uint8_t>(field->sfpGetFieldType() & 0x7F) : 0;
    if (field == nullptr || field->GetOwner() == nullptr || field->GetOwner()->SystemTable || field->sfpIsBlob() ||
        (type != vxtNullString && type != vxtShortString))
      return nullptr;
    storedField_ = field;
  }
  return static_cast<TvxSqlTableFieldProxy*>(storedField_);
}

bool TvxSqlCPLike::clStoredState(TvxSqlContext* context, uint8_t& state) {
  if (!Compiled) return false;
  TvxSqlTableFieldProxy* field = clStoredField(context);
  if (field == nullptr) return false;
  // NULL stays NULL before the pattern is looked at.
  if (field->IsNull()) {
    state = vxtsUnknown;
    return true;
  }
  const uint8_t* b = field->sfpData();
  const auto size = static_cast<size_t>(std::max(field->sfpFieldLength(), 0));
  const uint8_t* text = b;
  size_t length = 0;
  if ((field->sfpGetFieldType() & 0x7F) == vxtShortString) {
    // A length byte, then the text, never past the field.
    text = b + 1;
    length = b[0];
    if (size > 0 && length > size - 1) length = size - 1;
  } else {
    const void* end = std::memchr(b, 0, size);
    length = end != nullptr ? static_cast<size_t>(static_cast<const uint8_t*>(end) - b) : size;
  }
  // A code page of its own has one table for good; the stand-ins (0 to 3)
  // follow the settings and are resolved each time.
  const uint32_t codePage = field->sfpGetCodePage() != 0 ? field->sfpGetCodePage() : vxDefaultCodePage;
  if (codePage != storedCodePage_ || codePage <= vxos::CP_THREAD_ACP) {
    storedTable_ = vxos::SingleByteCodePageTable(codePage);
    storedCodePage_ = codePage;
  }
  bool matches = false;
  if (!Compiled->MatchesStored(text, static_cast<int64_t>(length), storedTable_, OperandLocale, matches))
    return false;
  state = matches != (Not != 0) ? vxtsTrue : vxtsFalse;
  return true;
}

bool TvxSqlCPLike::TryEvaluateState(TvxSqlContext* context, uint8_t& state) {
  if (Prepared == 0 || ConstantDetermined == 0 || Constant != 0) return false;
  return clStoredState(context, state);
}

void TvxSqlCPLike::DetermineConstant(TvxSqlContext* context) {
  if (Prepared == 0) return Prepare(context);
  const bool constant =
      Operand->IsConstant(context) && Pattern->IsConstant(context) && (!Escape || Escape->IsConstant(context));
  if (constant) {
    ConstValue = TvxVariant();
    TvxVariant v;
    clEvaluate(context, v);
    ConstValue = prBoolOrNull(v);
  }
  Constant = constant ? 1 : 0;
  ConstantDetermined = 1;
}

void TvxSqlCPLike::clEvaluate(TvxSqlContext* context, TvxVariant& value) {
  // Q4: a kept pattern over a plain 8-bit text column reads its bytes where
  // they are stored.
  if (uint8_t state; clStoredState(context, state)) {
    value = state == vxtsUnknown ? TvxVariant::Null() : TvxVariant(state == vxtsTrue);
    return;
  }
  TvxVariant v;
  Operand->GetValue(context, v);
  if (v.IsNull()) {
    value = TvxVariant::Null();
    return;
  }
  if (Trim != 0) {
    TvxVariant t = prTrimmed(v);
    if (!t.RawOleStr().empty()) v = t;
  }
  const bool patternConstant = Pattern->IsConstant(context) && (!Escape || Escape->IsConstant(context));
  if (!Compiled) {
    TvxVariant p, e;
    Pattern->GetValue(context, p);
    if (Escape) Escape->GetValue(context, e);
    // A NULL pattern or ESCAPE makes the outcome unknown.
    if (p.IsNull() || (Escape && e.IsNull())) {
      value = TvxVariant::Null();
      return;
    }
    Compiled = std::make_unique<TvxSqlLikePattern>(p.AsOleStr(), IgnoreCase != 0,
                                                   Escape ? e.AsOleStr() : std::u16string(),
                                                   Pattern->GetLocaleDescriptor(context));
  }
  bool result = false;
  try {
    result = Compiled->Matches(v, OperandLocale) != (Not != 0);
  } catch (...) {
    if (!patternConstant) Compiled.reset();
    throw;
  }
  if (!patternConstant) Compiled.reset();
  value = TvxVariant(result);
}

void TvxSqlCPLike::GetValue(TvxSqlContext* context, TvxVariant& value) {
  cpEnsurePrepared(context);
  if (IsConstant(context)) {
    value = ConstValue;
    return;
  }
  clEvaluate(context, value);
}

bool TvxSqlCPLike::clPatternText(TvxSqlContext* context, std::u16string& text) {
  if (Escape || !Pattern) return false;
  try {
    TvxVariant p;
    Pattern->GetValue(context, p);
    if (p.IsNull()) return false;
    text = p.AsOleStr();
  } catch (const std::exception&) {
    return false;  // Q2
  }
  return text.find(u'_') == std::u16string::npos;
}

bool TvxSqlCPLike::clIsPrefixPattern(TvxSqlContext* context) {
  std::u16string text;
  if (!Pattern || !Pattern->IsRowIndependent(context, false) || !clPatternText(context, text)) return false;
  const size_t k = text.find(u'%');
  return text.size() >= 2 && k != std::u16string::npos && k >= 1;
}

bool TvxSqlCPLike::IsKeyRelation(TvxSqlContext* context, TvxSqlTableProxy* table, uint8_t, uint8_t& nullKey,
                                 uint8_t& exact, TvxSqlNode*& value, uint8_t& relation, TvxSqlFieldProxy*& field) {
  if (Escape || !Pattern || !vxSqlOperandIsPlainColumnOf(Operand.get(), context, table, exact, field)) return false;
  if (!Pattern->IsConstant(context)) return false;
  std::u16string text;
  if (!clPatternText(context, text)) return false;
  const size_t k = text.find(u'%');
  std::u16string key;
  if (k == std::u16string::npos) {
    relation = Not != 0 ? vxsrNotEqual : vxsrEqual;
    key = text;
  } else if (text.size() >= 2 && k >= 1) {
    relation = Not != 0 ? vxsrNotBeginsWith : vxsrBeginsWith;
    key = text.substr(0, k);
  } else {
    return false;
  }
  if (!KeyValue) {
    auto lit = std::make_unique<TvxSqlStringLiteral>(nullptr);
    lit->SetText(key);
    KeyValue = prLiteralExpression(this, std::move(lit));
  }
  value = KeyValue.get();
  nullKey = 0;
  if (IgnoreCase != 0) exact = 0;
  return true;
}

bool TvxSqlCPLike::IsColumnVersusValue(const std::string& table) {
  auto isColumn = [](TvxSqlSimpleExpression* e) {
    TvxSqlFac* f = e != nullptr ? e->SingleFactor() : nullptr;
    return f != nullptr && f->IsColumn();
  };
  return vxSqlOperandIsColumnOfTable(Operand.get(), table) && !isColumn(Pattern.get()) && !isColumn(Escape.get());
}
bool TvxSqlCPLike::CollectTableColumns(const std::string& t, std::vector<std::string>& names) {
  return !Operand || Operand->CollectTableColumns(t, names);
}
void TvxSqlCPLike::ClearOperands() {
  Compiled.reset();
  KeyValue.reset();
  Escape.reset();
  Operand.reset();
  Pattern.reset();
}
bool TvxSqlCPLike::DependsOn(TvxSqlContext* c, TvxSqlTableProxy* t) {
  return prAny({Operand.get(), Pattern.get()}, [&](auto& e) { return e.DependsOn(c, t); });
}
bool TvxSqlCPLike::IsRangeRelation(TvxSqlContext* context, TvxSqlTableProxy* table) {
  uint8_t exact = 0;
  TvxSqlFieldProxy* field = nullptr;
  return clIsPrefixPattern(context) && vxSqlOperandIsPlainColumnOf(Operand.get(), context, table, exact, field);
}
bool TvxSqlCPLike::IsRangeRelationOn(TvxSqlContext* context, TvxSqlTableProxy* table, std::string& fieldName) {
  return clIsPrefixPattern(context) && vxSqlOperandNamesFieldOf(Operand.get(), table, true, fieldName);
}
bool TvxSqlCPLike::IsRowIndependent(TvxSqlContext* c, bool a) {
  return prAll({Operand.get(), Pattern.get(), Escape.get()}, [&](auto& e) { return e.IsRowIndependent(c, a); });
}
bool TvxSqlCPLike::ReferencesTable(const std::string& n) {
  return prAny({Operand.get(), Pattern.get(), Escape.get()}, [&](auto& e) { return e.ReferencesTable(n); });
}
bool TvxSqlCPLike::ReferencesColumn(const std::string& t, const std::string& c) {
  return prAny({Operand.get(), Pattern.get(), Escape.get()}, [&](auto& e) { return e.ReferencesColumn(t, c); });
}
bool TvxSqlCPLike::DependsOnContext(TvxSqlContext* c) {
  return prAny({Operand.get(), Pattern.get(), Escape.get()}, [&](auto& e) { return e.DependsOnContext(c); });
}
bool TvxSqlCPLike::MayBeCorrelated() { return !clIsPrefixPattern(nullptr); }

bool TvxSqlCPLike::Simplify() {
  bool changed = false;
  for (TvxSqlSimpleExpression* e : {Operand.get(), Pattern.get(), Escape.get()})
    if (e != nullptr && e->Simplify()) changed = true;
  if (changed || !Operand) return changed;
  // UPPER(x) LIKE p becomes x LIKE p IGNORE CASE.
  TvxSqlValueNode* argument = nullptr;
  if (Operand->GetUpperArgument(argument) && argument != nullptr) {
    auto* inner = dynamic_cast<TvxSqlSimpleExpression*>(argument);
    if (inner == nullptr) return false;
    std::unique_ptr<TvxSqlNode> copy = inner->Clone(this);
    Operand.reset(static_cast<TvxSqlSimpleExpression*>(copy.release()));
    IgnoreCase = 1;
    Compiled.reset();
    KeyValue.reset();
    return true;
  }
  return false;
}

void TvxSqlCPLike::Unbind() {
  for (TvxSqlSimpleExpression* e : {Operand.get(), Pattern.get(), Escape.get()})
    if (e != nullptr) e->Unbind();
  // The operand's type, locale and trimming are the binding's let go here:
  // the next use prepares again over the new one.
  Compiled.reset();
  OperandLocale = nullptr;
  Prepared = 0;
}

void TvxSqlCPLike::PrepareFilter(TvxSqlContext* context) {
  for (TvxSqlSimpleExpression* e : {Operand.get(), Pattern.get(), Escape.get()})
    if (e != nullptr) e->ResolveType(context);
  Prepare(context);
}

void TvxSqlCPLike::Assign(const TvxSqlNode& source) {
  snCheckAssign(source);
  const auto& s = static_cast<const TvxSqlCPLike&>(source);
  ClearOperands();
  Escape = prClone(s.Escape, this);
  IgnoreCase = s.IgnoreCase;
  Not = s.Not;
  Operand = prClone(s.Operand, this);
  Pattern = prClone(s.Pattern, this);
  Prepared = 0;
}

bool TvxSqlCPLike::IsEqual(const TvxSqlNode* other) const {
  if (!prSameClass(this, other)) return false;
  const auto* o = static_cast<const TvxSqlCPLike*>(other);
  return o->IgnoreCase == IgnoreCase && o->Not == Not && vxSqlNodesEqual(Operand.get(), o->Operand.get()) &&
         vxSqlNodesEqual(Pattern.get(), o->Pattern.get()) && vxSqlNodesEqual(Escape.get(), o->Escape.get());
}

void TvxSqlCPLike::LoadFromStream(TvxSqlPSMReader& reader) {
  std::unique_ptr<TvxSqlNode> escape = reader.ReadOptionalNode(this);
  if (escape) {
    if (!vxSqlNodeIs(escape.get(), &TvxSqlSimpleExpression::ClassInfo())) throw EvxSqlPSMException::CreateCode(15498);
    Escape.reset(static_cast<TvxSqlSimpleExpression*>(escape.release()));
  }
  IgnoreCase = reader.ReadBoolean() ? 1 : 0;
  Not = reader.ReadBoolean() ? 1 : 0;
  Pattern = reader.ReadNodeAs<TvxSqlSimpleExpression>(this);
  Operand = reader.ReadNodeAs<TvxSqlSimpleExpression>(this);
}

void TvxSqlCPLike::SaveToStream(TvxSqlPSMWriter& writer) const {
  if (!Operand || !Pattern) StatementError("Operand missing in expression");
  writer.WriteOptionalNode(Escape.get());
  writer.WriteBoolean(IgnoreCase != 0);
  writer.WriteBoolean(Not != 0);
  writer.WriteNode(*Pattern);
  writer.WriteNode(*Operand);
}

void TvxSqlCPLike::GetSQL(std::u16string& text) const {
  text = prText(Operand.get()) + (Not != 0 ? u" NOT" : u"") + u" LIKE " + prText(Pattern.get());
  if (Escape) text += u" ESCAPE" + prText(Escape.get());
  if (IgnoreCase != 0) text += u" IGNORE CASE";
}

void TvxSqlCPLike::EnumNodes(const TvxSqlEnumNodesCallback& cb, void* u, void* d, bool deep) {
  cb(u, this, d);
  for (TvxSqlSimpleExpression* e : {Operand.get(), Pattern.get(), Escape.get()})
    if (e != nullptr) e->EnumNodes(cb, u, d, deep);
}

// ==== condition queries that need the predicate classes ===========================================

namespace {

// The predicate as a CONTAINS search, nil when it is another one (the class
// record's parent chain: asked on every run of a SELECT).
TvxSqlCPContains* AsContains(TvxSqlCP* predicate) {
  return vxSqlNodeIs(predicate, &TvxSqlCPContains::ClassInfo()) ? static_cast<TvxSqlCPContains*>(predicate) : nullptr;
}

}  // namespace

TvxSqlCPContains* TvxSqlCondTerm::GetContainsPredicate() {
  if (Factors.size() == 1) return AsContains(Factors[0]->Predicate.get());
  for (auto& f : Factors)
    if (AsContains(f->Predicate.get()) != nullptr)
      throw EvxBaseException::CreateMsg(
          "Combining separate CONTAINS clauses with AND in a single table expression is not currently supported");
  return nullptr;
}

TvxSqlCPContains* TvxSqlCondExp::GetContainsPredicate() {
  if (Terms.size() == 1) return Terms[0]->GetContainsPredicate();
  for (auto& t : Terms)
    if (t->GetContainsPredicate() != nullptr)
      throw EvxBaseException::CreateMsg(
          "Combining separate CONTAINS phrases with OR in a single table expression is not currently supported");
  return nullptr;
}

namespace {
// An expression of one factor written with a minus.
bool PrNegatedFactor(TvxSqlSimpleExpression* e) {
  TvxSqlFac* f = e->SingleFactor();
  return f != nullptr && f->Negated != 0;
}
}  // namespace

bool TvxSqlCondExp::FindInSubqueryFactor(const std::string& database, const std::string& correlation,
                                         std::string& innerColumn, std::string& innerTable,
                                         std::string& innerDatabase, std::string& outerColumn,
                                         TvxSqlCondFactor*& factor) {
  if (Terms.size() != 1) return false;
  const auto& h = prHooks();
  if (!h.SingleTable || !h.Where || !h.SelectCount || !h.SelectItem) return false;
  for (auto& f : Terms[0]->Factors) {
    if (f->Not != 0) continue;
    auto* in = dynamic_cast<TvxSqlCPIn*>(f->Predicate.get());
    if (in == nullptr || !in->Operand) continue;
    auto* sub = dynamic_cast<TvxSqlInSub*>(in->InOperand.get());
    if (sub == nullptr || !sub->Query) continue;
    // (1) the tested operand is a column of the outer table (a negated
    // column is a value, not the column: its rows are not the join's).
    std::string prefix, table, column;
    if (PrNegatedFactor(in->Operand.get()) || !in->Operand->GetFullColumnRef(prefix, table, column)) continue;
    if (!vxSqlSameText(prefix, database) || !(table.empty() || vxSqlSameText(table, correlation))) continue;
    // (2) a sub-query over exactly one named table.
    std::string subTable, subDatabase;
    if (!h.SingleTable(sub->Query.get(), subTable, subDatabase) || subTable.empty()) continue;
    // (3) the inner column.
    std::string inner;
    if (TvxSqlNode* where = h.Where(sub->Query.get())) {
      auto* cond = dynamic_cast<TvxSqlCondExp*>(where);
      std::string c = column, other;
      if (cond == nullptr || !cond->FindColumnEquality(correlation, c, other)) continue;
      inner = other;
    } else {
      if (h.SelectCount(sub->Query.get()) != 1) continue;
      auto* item = dynamic_cast<TvxSqlSimpleExpression*>(h.SelectItem(sub->Query.get(), 0));
      std::string t, c;
      if (item == nullptr || PrNegatedFactor(item) || !item->GetColumnRef(t, c)) continue;
      inner = c;
    }
    innerColumn = inner;
    innerTable = subTable;
    innerDatabase = subDatabase;
    outerColumn = column;
    factor = f.get();
    return true;
  }
  return false;
}
