// Search conditions: OR lists of terms, AND lists of factors, and the predicates built so far.
#include "vxsqlCondition.h"


#include <algorithm>

#include "vxllObjectAs.h"
#include "vxllWideStrings.h"
#include "vxsdDataDictionary.h"
#include "vxsdFieldType.h"
#include "vxsqlBaseScript.h"
#include "vxsqlCondExpTypes.h"
#include "vxsqlNativeComparers.h"
#include "vxsqlNodeAs.h"
#include "vxsqlPredicates.h"
#include "vxsqlProxies.h"
#include "vxsqlProxiesTable.h"
#include "vxsqlRowRange.h"
#include "vxsqlSimpleFunc.h"

namespace {

constexpr uint8_t kInvert[] = {0, 6, 4, 5, 2, 3, 1, 8, 7, 10, 9};
constexpr uint8_t kSwap[] = {0, 1, 5, 4, 3, 2, 6, 0, 0, 0, 0};
const char16_t* const kRelationText[] = {u"", u"=", u"<=", u"<", u">", u">=", u"<>", u"%", u"%%", u"IN", u"NOTIN"};

// Boolean to tri-state with the NOT flag; NULL is unknown either way.
uint8_t cnState(const TvxVariant& v, uint8_t notFlag) {
  if (v.IsNull()) return vxtsUnknown;
  bool b = v.AsBoolean();
  if (notFlag != 0) b = !b;
  return b ? vxtsTrue : vxtsFalse;
}

TvxVariant cnBool(uint8_t state) { return TvxVariant(state == vxtsTrue); }

bool cnIsTextType(uint8_t t) { return vxSqlIsStringType(t); }

bool cnOptionIs(TvxSqlNode* node, const char* name) {
  TvxSqlRootNode* root = node != nullptr ? node->GetRootNode() : nullptr;
  std::string v;
  return root != nullptr && root->GetDatabaseProxy() != nullptr && root->GetDatabaseProxy()->sdpGetOption(name, v) &&
         v == "1";
}

std::string cnTypeName(uint8_t t) {
  static const char* const names[] = {
      "vxtBoolean", "vxtChar",     "vxtWideChar",   "vxtByte",        "vxtWord16",      "vxtWord32",
      "vxtInt8",    "vxtInt16",    "vxtInt32",      "vxtInt64",       "vxtAutoInc",     "vxtSingle",
      "vxtDouble",  "vxtExtended", "vxtCurrency",   "vxtDate",        "vxtTime",        "vxtDateTime",
      "vxtInterval", "vxtBlob",    "vxtBlobMemo",   "vxtBlobGraphic", "vxtByteArray",   "vxtShortString",
      "vxtNullString", "vxtWideString", "vxtRecRev", "vxtGuid",       "vxtBCD",         "vxtBlobWideMemo",
      "vxtFmtBCD"};
  return t <= vxtFmtBCD ? names[t] : std::to_string(t);
}

}  // namespace

const char16_t* vxSqlRelationText(uint8_t r) { return r <= 10 ? kRelationText[r] : u""; }
uint8_t vxSqlInvertRelation(uint8_t r) { return r <= 10 ? kInvert[r] : 0; }
uint8_t vxSqlSwapRelation(uint8_t r) { return r <= 10 ? kSwap[r] : 0; }

void CheckComparableTypes(TvxSqlNode* node, uint8_t a, uint8_t b, const std::string& text) {
  CheckComparableTypes(node, a, b, [&] { return text; });
}

namespace {

// The rule of comparable types read one way, with B the type compared
// against; vxSqlTypesComparable reads it both ways (C4).
bool cnComparableOneWay(TvxSqlNode* node, uint8_t a, uint8_t b) {
  if (b == vxtBoolean) return a >= vxtByte && a <= vxtInt64;
  if (b == vxtInterval || b == vxtGuid) return false;
  if (vxSqlIsNumericType(b))
    return vxSqlIsNumericType(a) || (a == vxtBoolean && cnOptionIs(node, "NONSTRICTASSIGNMENT"));
  if (vxSqlIsDateTimeType(b)) return vxSqlIsDateTimeType(a) && cnOptionIs(node, "EXTENDED_DATETIME_COMPATIBLE");
  if (b == vxtBlob || b == vxtBlobGraphic || b == vxtByteArray)
    return a == vxtBlob || a == vxtBlobGraphic || a == vxtByteArray;
  return cnIsTextType(a);
}

}  // namespace

bool vxSqlTypesComparable(TvxSqlNode* node, uint8_t a, uint8_t b) {
  return a == b || cnComparableOneWay(node, a, b) || cnComparableOneWay(node, b, a);
}

void CheckComparableTypes(TvxSqlNode* node, uint8_t a, uint8_t b, const std::function<std::string()>& text) {
  if (!vxSqlTypesComparable(node, a, b))
    throw EvxBaseException::CreateMsgFmt("Type mismatch (%s <> %s) when comparing %s ", cnTypeName(a).c_str(),
                                         cnTypeName(b).c_str(), text().c_str());
}

void TvxSqlCP::CheckType(TvxSqlContext*, uint8_t fieldType) {
  if (fieldType != vxtBoolean) TypeMismatchError("");
}

bool vxSqlOperandIsPlainColumnOf(TvxSqlSimpleExpression* e, TvxSqlContext* context, TvxSqlTableProxy* table,
                                 uint8_t& exact, TvxSqlFieldProxy*& field) {
  if (e == nullptr || table == nullptr) return false;
  TvxSqlFac* f = e->SingleFactor();
  if (f == nullptr || f->Negated != 0) return false;
  uint8_t direct = 0;
  TvxSqlFieldProxy* found = nullptr;
  if (!f->IsFieldOf(context, table, direct, found) || found == nullptr) return false;
  exact = direct;
  field = found;
  return true;
}

bool vxSqlOperandIsColumnOfTable(TvxSqlSimpleExpression* e, const std::string& table) {
  if (e == nullptr) return false;
  TvxSqlFac* f = e->SingleFactor();
  if (f == nullptr || f->Negated != 0 || !f->IsColumn()) return false;
  std::string qualifier, column;
  return f->GetColumnRef(qualifier, column) && !qualifier.empty() && vxSqlSameText(qualifier, table);
}

namespace {

// The operand is a single column reference (any qualifier).
bool cnIsColumn(TvxSqlSimpleExpression* e) {
  if (e == nullptr) return false;
  TvxSqlFac* f = e->SingleFactor();
  return f != nullptr && f->Negated == 0 && f->IsColumn();
}

const TvxSqlClassRefs::TSubquery& cnSubquery() { return vxSqlClassRefs.Subquery; }

[[noreturn]] void cnNoSubqueries() { throw EvxBaseException::CreateMsg("Sub-queries are not available"); }

// The condition of a predicate that is a bare parenthesised condition (no
// unary minus), else nil.
TvxSqlCondExp* cnParenthesised(TvxSqlCP* predicate) {
  auto* p = vxSqlNodeAs<TvxSqlCPSimple>(predicate);
  if (p == nullptr || p->Relation != 0 || p->AllOrAny || p->Right || !p->Left) return nullptr;
  auto* f = vxSqlNodeAs<TvxSqlFacCond>(p->Left->SingleFactor());
  return f != nullptr && f->Negated == 0 ? f->Cond() : nullptr;
}

}  // namespace

// ---- TvxSqlAllOrAnyClause -----------------------------------------------------------------

void TvxSqlAllOrAnyClause::SetQuery(std::unique_ptr<TvxSqlNode> query) {
  Query = std::move(query);
}

void TvxSqlAllOrAnyClause::Assign(const TvxSqlNode& source) {
  snCheckAssign(source);
  const auto& s = static_cast<const TvxSqlAllOrAnyClause&>(source);
  All = s.All;
  Query = s.Query ? s.Query->Clone(this) : nullptr;
}

bool TvxSqlAllOrAnyClause::IsEqual(const TvxSqlNode* other) const {
  if (other == nullptr || &other->GetClassInfo() != &GetClassInfo()) return false;
  const auto* o = static_cast<const TvxSqlAllOrAnyClause*>(other);
  return o->All == All && vxSqlNodesEqual(Query.get(), o->Query.get());
}

void TvxSqlAllOrAnyClause::LoadFromStream(TvxSqlPSMReader& reader) {
  All = reader.ReadBoolean() ? 1 : 0;
  Query = reader.ReadNode(this);
  if (!Query) throw EvxSqlPSMException::CreateCode(15498);
}

void TvxSqlAllOrAnyClause::SaveToStream(TvxSqlPSMWriter& writer) const {
  writer.WriteBoolean(All != 0);
  if (Query) writer.WriteNode(*Query);
}

void TvxSqlAllOrAnyClause::GetSQL(std::u16string& text) const {
  text = All != 0 ? u" ALL " : u" ANY ";
  text += u"(";
  if (Query) text += Query->SQLText();
  text += u")";
}

void TvxSqlAllOrAnyClause::EnumNodes(const TvxSqlEnumNodesCallback& cb, void* u, void* d, bool deep) {
  cb(u, this, d);
  if (Query) Query->EnumNodes(cb, u, d, deep);
}

// ---- TvxSqlCPSimple ----------------------------------------------------------------------

TvxSqlCPSimple::~TvxSqlCPSimple() = default;

int32_t TvxSqlCPSimple::GetResultDecimals(TvxSqlContext* context) { return Left ? Left->GetResultDecimals(context) : 0; }

int32_t TvxSqlCPSimple::GetResultSize(TvxSqlContext* context) {
  return Relation != 0 || !Left ? 1 : Left->GetResultSize(context);
}

uint8_t TvxSqlCPSimple::GetResultType(TvxSqlContext* context) {
  if (!Left) StatementError("Operand missing in expression");
  if (AllOrAny) return vxtBoolean;
  if (Right) {
    csCheckOperandTypes(context);
    return vxtBoolean;
  }
  return Relation != 0 ? uint8_t{vxtBoolean} : Left->GetResultType(context);
}

void TvxSqlCPSimple::csCheckOperandTypes(TvxSqlContext* context) {
  CheckComparableTypes(this, Left->GetResultType(context), Right->GetResultType(context), [&] {
    return vxSqlTokenPositionText(Token) + "(" + vxWideStringToString(Left->SQLText()) + ", " +
           vxWideStringToString(Right->SQLText()) + ")";
  });
}

void TvxSqlCPSimple::Prepare(TvxSqlContext* context) {
  if (!Left || (Relation != 0 && !Right && !AllOrAny)) StatementError("Operand missing in expression");
  uint8_t a = Left->GetResultType(context);
  if (Relation != 0 && AllOrAny) {
    if (!cnSubquery().CheckColumnType) cnNoSubqueries();
    cnSubquery().CheckColumnType(AllOrAny->Query.get(), context, a);
    // The sub-query's column is compared with the left value as a right
    // operand would be.
    if (cnSubquery().ColumnType)
      CheckComparableTypes(this, a, cnSubquery().ColumnType(AllOrAny->Query.get(), context), [&] {
        return vxSqlTokenPositionText(Token) + "(" + vxWideStringToString(Left->SQLText()) + "," +
               vxWideStringToString(AllOrAny->SQLText()) + ")";
      });
  }
  if (Right) csCheckOperandTypes(context);
  TvxLocaleDescriptor* l = Left->GetLocaleDescriptor(context);
  TvxLocaleDescriptor* r = Right ? Right->GetLocaleDescriptor(context) : nullptr;
  const TvxLocaleDescriptor* merged = nullptr;
  if (!vxSqlMergeLocales(l, r, merged)) throw EvxBaseException::CreateMsg("Incompatible locale information in comparison");
  LeftLocale = l;
  RightLocale = r;
  TrimLeft = Left->GetResultDecimals(context) != 0 ? 1 : 0;
  TrimRight = Right && Right->GetResultDecimals(context) != 0 ? 1 : 0;
  if (Right) {
    if (Left->IsLiteral())
      TrimLeft = TrimRight;
    else if (Right->IsLiteral())
      TrimRight = TrimLeft;
  }
  Prepared = 1;
  if (ConstantDetermined == 0) DetermineConstant(context);
  // A comparison of two plain columns of the same type reads both records
  // in place (never for the virtual system tables), texts only where they
  // compare by their code units: no locale decides, no blanks are trimmed.
  Comparer.reset();
  uint32_t compareLocale = 0, compareFlags = 0;
  vxSqlComparisonLocale(LeftLocale, RightLocale, compareLocale, compareFlags);
  const bool ordinalText = compareLocale == 0 && TrimLeft == 0 && TrimRight == 0;
  if (Constant == 0 && (Relation == vxsrEqual || Relation == vxsrNotEqual) && !AllOrAny && Right) {
    TvxSqlFac* lf = Left->SingleFactor();
    TvxSqlFac* rf = Right->SingleFactor();
    if (lf != nullptr && rf != nullptr && lf->Negated == 0 && rf->Negated == 0 && lf->IsColumn() && rf->IsColumn()) {
      TvxSqlFieldProxy* l = Left->GetFieldProxy(context);
      TvxSqlFieldProxy* r = Right->GetFieldProxy(context);
      if (l != nullptr && r != nullptr && l->GetOwner() != nullptr && r->GetOwner() != nullptr &&
          l->sfpGetRealType() == r->sfpGetRealType() && !l->GetOwner()->SystemTable && !r->GetOwner()->SystemTable &&
          (ordinalText || !vxSqlIsStringType(l->sfpGetRealType())))
        Comparer = CreateNativeComparer(l, r);
      // Texts a locale compares (or trimmed): equal stored texts answer
      // without their values, any other pair is compared as values.
      else if (l != nullptr && r != nullptr && l->GetOwner() != nullptr && r->GetOwner() != nullptr &&
               l->sfpGetRealType() == r->sfpGetRealType() && !l->GetOwner()->SystemTable &&
               !r->GetOwner()->SystemTable && vxSqlIsStringType(l->sfpGetRealType()))
        Comparer = CreateSameBytesComparer(l, r);
    }
  }
  // A plain integer column compared with an integer literal reads the
  // column in place and compares native integers.
  ConstComparer.reset();
  if (Constant == 0 && !Comparer && Relation >= vxsrEqual && Relation <= vxsrNotEqual && !AllOrAny && Right) {
    for (const bool fieldOnLeft : {true, false}) {
      TvxSqlSimpleExpression* column = fieldOnLeft ? Left.get() : Right.get();
      TvxSqlSimpleExpression* literal = fieldOnLeft ? Right.get() : Left.get();
      TvxSqlFac* cf = column->SingleFactor();
      TvxSqlFac* lf = literal->SingleFactor();
      if (cf == nullptr || lf == nullptr || cf->Negated != 0 || !cf->IsColumn() || !lf->IsLiteral() ||
          literal->IsNullLiteral())
        continue;
      if (!static_cast<TvxSqlFacColumn*>(cf)->IsPlainColumn()) continue;
      auto* field = vxObjectAs<TvxSqlTableFieldProxy>(column->GetFieldProxy(context));
      const TvxSqlFieldRef* ref = static_cast<TvxSqlFacColumn*>(cf)->Ref();
      if (field == nullptr || ref->ExternalIndex != -1 || ref->IsVariable != 0 || field->GetOwner() == nullptr || field->GetOwner()->SystemTable || field->sfpIsBlob() ||
          !vxSqlConstantComparerServes(field->sfpGetFieldType()))
        continue;
      TvxVariant v;
      literal->GetValue(context, v);
      const TvxVarType t = v.VarType();
      if (t != vxvtSmallint && t != vxvtInteger && t != vxvtShortInt && t != vxvtByte && t != vxvtWord &&
          t != vxvtLongWord && t != vxvtInt64)
        continue;
      ConstComparer = std::make_unique<TvxSqlConstantComparer>(field, v.AsInt64(), fieldOnLeft);
      ConstComparer->Ref = ref;
      break;
    }
  }
}

void TvxSqlCPSimple::DetermineConstant(TvxSqlContext* context) {
  if (Prepared == 0) return Prepare(context);  // Prepare decides constancy
  bool constant = Left->IsConstant(context) && !AllOrAny && (!Right || Right->IsConstant(context));
  if (constant) {
    ConstValue = TvxVariant();
    TvxVariant v;
    cpEvaluate(context, v);
    ConstValue = v;
  }
  Constant = constant ? 1 : 0;
  ConstantDetermined = 1;
}

void TvxSqlCPSimple::cpEvaluate(TvxSqlContext* context, TvxVariant& value) {
  if (ConstComparer) {
    const uint8_t answer = ConstComparer->Compare(Relation);
    if (answer != TvxSqlConstantComparer::ccNotHandled) {
      if (answer == TvxSqlConstantComparer::ccNull)
        value = TvxVariant::Null();
      else
        value = TvxVariant(answer == TvxSqlConstantComparer::ccTrue);
      return;
    }
  }
  // The two columns' comparer reads the fields the operands had when it was
  // made; a grouped query points its columns at each run's intermediate
  // table (a correlated sub-query runs again), so a comparer whose fields
  // are no longer the operands' is dropped and the values are compared.
  if (Comparer &&
      (Left->GetFieldProxy(context) != Comparer->Left || Right->GetFieldProxy(context) != Comparer->Right))
    Comparer.reset();
  // (A group's key answers the columns in place of their records: the
  // comparer of equal bytes then leaves the values to decide.)
  if (Comparer && !(Comparer->SameBytesOnly && context != nullptr && context->GroupKey.Engine != nullptr)) {
    const uint8_t answer = Comparer->Compare();
    if (answer != vxncUndecided) {
      if (answer == vxncNull)
        value = TvxVariant::Null();
      else
        value = TvxVariant(answer == vxncEqual ? Relation == vxsrEqual : Relation == vxsrNotEqual);
      return;
    }
  }
  TvxVariant left;
  Left->GetValue(context, left);
  if (Relation == 0 || (!Right && !AllOrAny)) {
    value = left;
    return;
  }
  if (left.IsNull()) {
    value = Right && Right->IsNullLiteral() ? TvxVariant(true) : TvxVariant::Null();
    return;
  }
  if (AllOrAny) {
    if (!cnSubquery().CompareAllAny) cnNoSubqueries();
    cnSubquery().CompareAllAny(AllOrAny->Query.get(), context, left, Relation, AllOrAny->All != 0, value);
    return;
  }
  TvxVariant right;
  Right->GetValue(context, right);
  if (right.IsNull()) {
    value = TvxVariant::Null();
    return;
  }
  // A FLOAT side (its values arrive as floating-point variants) compares at
  // its own precision, as its index does.
  auto real = [](const TvxVariant& v) { return v.VarType() == vxvtDouble || v.VarType() == vxvtSingle; };
  if ((real(left) || real(right)) && left.IsNumeric() && right.IsNumeric() &&
      (Left->GetResultType(context) == vxtSingle || Right->GetResultType(context) == vxtSingle)) {
    left = vxSqlAtSinglePrecision(left);
    right = vxSqlAtSinglePrecision(right);
  }
  value = TvxVariant(vxSqlCompareValues(Relation, left, right, LeftLocale, RightLocale, TrimLeft != 0,
                                        TrimRight != 0, true));
}

bool TvxSqlCPSimple::TryEvaluateState(TvxSqlContext*, uint8_t& state) {
  if (!ConstComparer || Prepared == 0 || ConstantDetermined == 0 || Constant != 0) return false;
  const uint8_t answer = ConstComparer->Compare(Relation);
  if (answer == TvxSqlConstantComparer::ccNotHandled) return false;
  state = answer == TvxSqlConstantComparer::ccNull   ? vxtsUnknown
          : answer == TvxSqlConstantComparer::ccTrue ? vxtsTrue
                                                      : vxtsFalse;
  return true;
}

void TvxSqlCPSimple::GetValue(TvxSqlContext* context, TvxVariant& value) {
  if (Prepared == 0) Prepare(context);
  if (IsConstant(context)) {
    value = ConstValue;
    return;
  }
  cpEvaluate(context, value);
}

TvxLocaleDescriptor* TvxSqlCPSimple::GetLocaleDescriptor(TvxSqlContext* context) {
  return Relation == 0 && Left ? Left->GetLocaleDescriptor(context) : nullptr;
}

bool TvxSqlCPSimple::IsBoolean(TvxSqlContext* context) {
  return Relation != 0 || (Left && Left->IsBooleanValue(context));
}

std::string TvxSqlCPSimple::GetName() const { return Relation != 0 || !Left ? "COND" : Left->GetName(); }

void TvxSqlCPSimple::CheckType(TvxSqlContext* context, uint8_t fieldType) {
  if (Relation != 0 && (Right || AllOrAny)) {
    // A comparison (with ALL/ANY too: its sub-query's column is checked
    // when the predicate is prepared) is a Boolean.
    if (Right) csCheckOperandTypes(context);
    if (fieldType != vxtBoolean) TypeMismatchError("");
  } else if (Left) {
    Left->CheckType(context, fieldType);
  }
}

bool TvxSqlCPSimple::DependsOn(TvxSqlContext* c, TvxSqlTableProxy* t) {
  if ((Left && Left->DependsOn(c, t)) || (Right && Right->DependsOn(c, t))) return true;
  return AllOrAny && AllOrAny->Query && cnSubquery().DependsOn && cnSubquery().DependsOn(AllOrAny->Query.get(), c, t);
}

namespace {
// An integer key holds no fraction: a value of another number class (a
// FLOAT 0.5 against an INTEGER column) would be cut to an integer key and
// find the wrong rows, so such a comparison is left to the row filter.
bool KeyTakesValue(TvxSqlContext* context, TvxSqlFieldProxy* field, TvxSqlSimpleExpression* value) {
  if (!field || !value || !vxSqlIsIntegerClass(field->sfpGetRealType())) return true;
  if (value->IsNullLiteral()) return true;
  const uint8_t t = value->GetResultType(context);
  return !vxSqlIsNumericClass(t) || vxSqlIsIntegerClass(t);
}
}  // namespace

bool TvxSqlCPSimple::IsKeyRelation(TvxSqlContext* context, TvxSqlTableProxy* table, uint8_t, uint8_t& nullKey,
                                   uint8_t& exact, TvxSqlNode*& value, uint8_t& relation, TvxSqlFieldProxy*& field) {
  if (Relation == 0 || !Right || AllOrAny) return false;
  nullKey = 0;
  if (vxSqlOperandIsPlainColumnOf(Left.get(), context, table, exact, field)) {
    if (!KeyTakesValue(context, field, Right.get())) return false;
    value = Right.get();
    relation = Relation;
    return true;
  }
  if (vxSqlOperandIsPlainColumnOf(Right.get(), context, table, exact, field)) {
    const uint8_t swapped = vxSqlSwapRelation(Relation);
    if (swapped == 0 || !KeyTakesValue(context, field, Left.get())) return false;
    value = Left.get();
    relation = swapped;
    return true;
  }
  return false;
}

bool TvxSqlCPSimple::IsColumnVersusValue(const std::string& table) {
  if (vxSqlOperandIsColumnOfTable(Left.get(), table)) return !cnIsColumn(Right.get());
  if (vxSqlOperandIsColumnOfTable(Right.get(), table)) return !cnIsColumn(Left.get());
  return false;
}

bool TvxSqlCPSimple::IsJoinRelation(TvxSqlContext* context, TvxSqlTableProxy* a, TvxSqlTableProxy* b, uint8_t,
                                    TvxSqlFieldProxy*& fieldA, TvxSqlFieldProxy*& fieldB) {
  if (Relation != vxsrEqual || !Right || AllOrAny) return false;
  uint8_t e1 = 0, e2 = 0;
  TvxSqlFieldProxy *f1 = nullptr, *f2 = nullptr;
  if (vxSqlOperandIsPlainColumnOf(Left.get(), context, a, e1, f1) &&
      vxSqlOperandIsPlainColumnOf(Right.get(), context, b, e2, f2)) {
    fieldA = f1;
    fieldB = f2;
    return true;
  }
  if (vxSqlOperandIsPlainColumnOf(Left.get(), context, b, e2, f2) &&
      vxSqlOperandIsPlainColumnOf(Right.get(), context, a, e1, f1)) {
    fieldA = f1;
    fieldB = f2;
    return true;
  }
  return false;
}

bool TvxSqlCPSimple::CollectTableColumns(const std::string& table, std::vector<std::string>& names) {
  return (!Left || Left->CollectTableColumns(table, names)) && (!Right || Right->CollectTableColumns(table, names));
}

bool TvxSqlCPSimple::SetColumnRef(const std::string& table, const std::string& column) {
  if (!IsKeyComparison()) return false;
  if (cnIsColumn(Left.get())) return Left->SetColumnRef(table, column);
  if (cnIsColumn(Right.get())) return Right->SetColumnRef(table, column);
  return false;
}

void TvxSqlCPSimple::ClearOperands() {
  Comparer.reset();
  ConstComparer.reset();
  Left.reset();
  Right.reset();
  AllOrAny.reset();
}

bool TvxSqlCPSimple::IsColumnVersusConstant(const std::string& table) {
  if (!IsKeyComparison()) return false;
  auto constant = [](TvxSqlSimpleExpression* e) { return e->IsLiteral() || e->IsParameter(); };
  return (vxSqlOperandIsColumnOfTable(Left.get(), table) && constant(Right.get())) ||
         (vxSqlOperandIsColumnOfTable(Right.get(), table) && constant(Left.get()));
}

bool TvxSqlCPSimple::IsRangeRelation(TvxSqlContext* context, TvxSqlTableProxy* table) {
  if (!IsKeyComparison()) return false;
  uint8_t exact = 0;
  TvxSqlFieldProxy* field = nullptr;
  return (vxSqlOperandIsPlainColumnOf(Left.get(), context, table, exact, field) &&
          Right->IsRowIndependent(context, false)) ||
         (vxSqlOperandIsPlainColumnOf(Right.get(), context, table, exact, field) &&
          Left->IsRowIndependent(context, false));
}

namespace {

// The operand names a field of the proxy: its qualifier is empty or the
// proxy's table or correlation name (the latter only with `correlationOnly`).
bool cnNamesFieldOf(TvxSqlSimpleExpression* e, TvxSqlTableProxy* table, bool correlationOnly, std::string& name) {
  if (!cnIsColumn(e) || table == nullptr) return false;
  std::string qualifier, column;
  if (!e->GetColumnRef(qualifier, column)) return false;
  if (!qualifier.empty() && !vxSqlSameText(qualifier, table->GetCorrelationName()) &&
      (correlationOnly || !vxSqlSameText(qualifier, table->GetTableName())))
    return false;
  if (table->FieldByName(column) == nullptr) return false;
  name = column;
  return true;
}

}  // namespace

bool vxSqlOperandNamesFieldOf(TvxSqlSimpleExpression* e, TvxSqlTableProxy* table, bool correlationOnly,
                              std::string& name) {
  return cnNamesFieldOf(e, table, correlationOnly, name);
}

bool TvxSqlCPSimple::IsRangeRelationOn(TvxSqlContext* context, TvxSqlTableProxy* table, std::string& fieldName) {
  if (!IsKeyComparison()) return false;
  if (cnNamesFieldOf(Left.get(), table, false, fieldName) && Right->IsRowIndependent(context, false)) return true;
  return cnNamesFieldOf(Right.get(), table, false, fieldName) && Left->IsRowIndependent(context, false);
}

bool TvxSqlCPSimple::IsCorrelated(TvxSqlContext* c) {
  return (Left && Left->IsCorrelated(c)) || (Right && Right->IsCorrelated(c));
}

bool TvxSqlCPSimple::IsBooleanColumn(TvxSqlContext* context, TvxSqlTableProxy* table, uint8_t& exact,
                                     TvxSqlFieldProxy*& field) {
  return Relation == 0 && vxSqlOperandIsPlainColumnOf(Left.get(), context, table, exact, field);
}

bool TvxSqlCPSimple::IsVariable(TvxSqlContext* context, std::string& name) {
  return Relation == 0 && Left && Left->IsVariable(context, name);
}

bool TvxSqlCPSimple::IsRelationOnTable(const std::string& table) {
  return IsKeyComparison() &&
         (vxSqlOperandIsColumnOfTable(Left.get(), table) || vxSqlOperandIsColumnOfTable(Right.get(), table));
}

bool TvxSqlCPSimple::DependsOnContext(TvxSqlContext* c) {
  return (Left && Left->DependsOnContext(c)) || (Right && Right->DependsOnContext(c));
}

void TvxSqlCPSimple::PrepareFilter(TvxSqlContext* context) {
  if (Left) Left->ResolveType(context);
  if (Right) Right->ResolveType(context);
  if (Relation != 0 && Right) {
    const TvxLocaleDescriptor* merged = nullptr;
    if (!vxSqlMergeLocales(Left->GetLocaleDescriptor(context), Right->GetLocaleDescriptor(context), merged))
      throw EvxBaseException::CreateMsg("Incompatible locale information in comparison");
  }
  Prepare(context);
}
bool TvxSqlCPSimple::ReferencesColumns() {
  return (Left && Left->ReferencesColumns()) || (Right && Right->ReferencesColumns());
}
bool TvxSqlCPSimple::ReferencesTable(const std::string& n) {
  return (Left && Left->ReferencesTable(n)) || (Right && Right->ReferencesTable(n));
}
bool TvxSqlCPSimple::ReferencesColumn(const std::string& t, const std::string& c) {
  return (Left && Left->ReferencesColumn(t, c)) || (Right && Right->ReferencesColumn(t, c));
}
bool TvxSqlCPSimple::IsRowIndependent(TvxSqlContext* c, bool a) {
  return (!Left || Left->IsRowIndependent(c, a)) && (!Right || Right->IsRowIndependent(c, a));
}
void TvxSqlCPSimple::Unbind() {
  if (Left) Left->Unbind();
  if (Right) Right->Unbind();
  if (AllOrAny && AllOrAny->Query && cnSubquery().Reset) cnSubquery().Reset(AllOrAny->Query.get());
  // What Prepare chose rests on the fields, types and locales of the
  // binding let go here: the next use prepares again over the new one.
  Comparer.reset();
  ConstComparer.reset();
  LeftLocale = nullptr;
  RightLocale = nullptr;
  Prepared = 0;
}
bool TvxSqlCPSimple::Simplify() {
  bool changed = Left && Left->Simplify();
  if (Right && Right->Simplify()) changed = true;
  if (AllOrAny && AllOrAny->Query && cnSubquery().Simplify && cnSubquery().Simplify(AllOrAny->Query.get()))
    changed = true;
  return changed;
}

void TvxSqlCPSimple::Assign(const TvxSqlNode& source) {
  snCheckAssign(source);
  const auto& s = static_cast<const TvxSqlCPSimple&>(source);
  auto clone = [this](const std::unique_ptr<TvxSqlSimpleExpression>& e) -> std::unique_ptr<TvxSqlSimpleExpression> {
    if (!e) return nullptr;
    return std::unique_ptr<TvxSqlSimpleExpression>(static_cast<TvxSqlSimpleExpression*>(e->Clone(this).release()));
  };
  Comparer.reset();
  ConstComparer.reset();
  Left = clone(s.Left);
  Right = clone(s.Right);
  AllOrAny.reset(s.AllOrAny ? static_cast<TvxSqlAllOrAnyClause*>(s.AllOrAny->Clone(this).release()) : nullptr);
  Relation = s.Relation;
  Token = s.Token;
  Prepared = 0;
}

bool TvxSqlCPSimple::IsEqual(const TvxSqlNode* other) const {
  if (other == nullptr || &other->GetClassInfo() != &GetClassInfo()) return false;
  const auto* o = static_cast<const TvxSqlCPSimple*>(other);
  auto eq = [](const TvxSqlSimpleExpression* a, const TvxSqlSimpleExpression* b) {
    return a == nullptr ? b == nullptr : b != nullptr && a->IsEqual(b);
  };
  return o->Relation == Relation && eq(Left.get(), o->Left.get()) && eq(Right.get(), o->Right.get()) &&
         vxSqlNodesEqual(AllOrAny.get(), o->AllOrAny.get());
}

void TvxSqlCPSimple::LoadFromStream(TvxSqlPSMReader& reader) {
  Left = reader.ReadNodeAs<TvxSqlSimpleExpression>(this);
  int32_t relation = reader.ReadInteger();
  if (relation < 0 || relation > 10) throw EvxSqlPSMException::CreateCode(15498);
  Relation = static_cast<uint8_t>(relation);
  if (reader.ReadInteger() == 1) Right = reader.ReadNodeAs<TvxSqlSimpleExpression>(this);
  if (reader.ReadInteger() == 1) AllOrAny = reader.ReadNodeAs<TvxSqlAllOrAnyClause>(this);
  // A relation has exactly one right side: an operand or an ALL/ANY clause.
  if (Relation == 0 ? (Right != nullptr || AllOrAny != nullptr) : ((Right == nullptr) == (AllOrAny == nullptr)))
    throw EvxSqlPSMException::CreateCode(15498);
}

void TvxSqlCPSimple::SaveToStream(TvxSqlPSMWriter& writer) const {
  if (!Left) StatementError("Operand missing in expression");
  writer.WriteNode(*Left);
  writer.WriteInteger(Relation);
  writer.WriteInteger(Right ? 1 : 0);
  if (Right) writer.WriteNode(*Right);
  writer.WriteInteger(AllOrAny ? 1 : 0);
  if (AllOrAny) writer.WriteNode(*AllOrAny);
}

void TvxSqlCPSimple::GetSQL(std::u16string& text) const {
  text.clear();
  if (Left) Left->GetSQL(text);
  if (Relation != 0) {
    std::u16string r;
    if (Right)
      Right->GetSQL(r);
    else if (AllOrAny)
      AllOrAny->GetSQL(r);
    text += u" " + std::u16string(vxSqlRelationText(Relation)) + r;
  }
}

void TvxSqlCPSimple::EnumNodes(const TvxSqlEnumNodesCallback& cb, void* u, void* d, bool deep) {
  cb(u, this, d);
  if (Left) Left->EnumNodes(cb, u, d, deep);
  if (Right) Right->EnumNodes(cb, u, d, deep);
  if (AllOrAny) AllOrAny->EnumNodes(cb, u, d, deep);
}

// ---- TvxSqlCondFactor -------------------------------------------------------------------

int32_t TvxSqlCondFactor::GetResultDecimals(TvxSqlContext* c) { return Predicate->GetResultDecimals(c); }
int32_t TvxSqlCondFactor::GetResultSize(TvxSqlContext* c) { return Not != 0 ? 1 : Predicate->GetResultSize(c); }
uint8_t TvxSqlCondFactor::GetResultType(TvxSqlContext* c) { return Not != 0 ? uint8_t{vxtBoolean} : Predicate->GetResultType(c); }

void TvxSqlCondFactor::DetermineConstant(TvxSqlContext* context) {
  ConstantDetermined = 1;
  if (!Predicate->IsConstant(context)) {
    Constant = 0;
    // IS NULL on a plain column reads the NULL flag from the record.
    if (auto* is = vxSqlNodeAs<TvxSqlCPIs>(Predicate.get())) is->SwitchToColumnForm(context);
    return;
  }
  if (IsBoolean(context)) {
    CachedState = fcEvaluate(context);
  } else {
    ConstValue = TvxVariant();
    TvxVariant v;
    Predicate->GetValue(context, v);
    ConstValue = v;
  }
  Constant = 1;
}

uint8_t TvxSqlCondFactor::fcEvaluate(TvxSqlContext* context) {
  uint8_t state;
  if (Predicate->TryEvaluateState(context, state)) {
    if (Not != 0 && state != vxtsUnknown) state = state == vxtsTrue ? vxtsFalse : vxtsTrue;
    return state;
  }
  // A parenthesised condition answers in three values: its value as an
  // expression turns unknown into False, which NOT would turn into True.
  if (TvxSqlCondExp* inner = cnParenthesised(Predicate.get()); inner != nullptr && inner->IsBoolean(context)) {
    if (Predicate->Prepared == 0) Predicate->Prepare(context);
    state = inner->Evaluate(context);
    if (Not != 0 && state != vxtsUnknown) state = state == vxtsTrue ? vxtsFalse : vxtsTrue;
    return state;
  }
  TvxVariant v;
  Predicate->GetValue(context, v);
  return cnState(v, Not);
}

uint8_t TvxSqlCondFactor::Evaluate(TvxSqlContext* context) {
  if (Fixed != 0) return Fixed == vxtsTrue ? vxtsTrue : vxtsFalse;
  if (IsConstant(context)) return CachedState;
  return fcEvaluate(context);
}

void TvxSqlCondFactor::GetValue(TvxSqlContext* context, TvxVariant& value) {
  if (IsConstant(context)) {
    // An un-negated predicate keeps its NULL, constant or not.
    if (IsBoolean(context))
      value = Not == 0 && CachedState == vxtsUnknown ? TvxVariant::Null() : cnBool(CachedState);
    else
      value = ConstValue;
    return;
  }
  if (Not != 0) {
    value = cnBool(fcEvaluate(context));
    return;
  }
  Predicate->GetValue(context, value);
}

void TvxSqlCondFactor::CheckType(TvxSqlContext* context, uint8_t fieldType) {
  if (Not != 0) {
    if (fieldType != vxtBoolean) TypeMismatchError("");
    return;
  }
  Predicate->CheckType(context, fieldType);
}

bool TvxSqlCondFactor::IsKeyRelation(TvxSqlContext* context, TvxSqlTableProxy* table, uint8_t lookup,
                                     uint8_t& nullKey, uint8_t& exact, TvxSqlNode*& value, uint8_t& relation,
                                     TvxSqlFieldProxy*& field) {
  uint8_t n = 0, e = 0, r = 0;
  TvxSqlNode* v = nullptr;
  TvxSqlFieldProxy* f = nullptr;
  if (!Predicate || !Predicate->IsKeyRelation(context, table, lookup, n, e, v, r, f)) return false;
  // The value must not depend on the table it restricts.
  if (auto* expr = vxSqlNodeAs<TvxSqlSimpleExpression>(v)) {
    if (expr->DependsOn(context, table)) return false;
  } else if (auto* list = vxSqlNodeAs<TvxSqlSimpleExpressionList>(v)) {
    if (list->DependsOn(context, table)) return false;
  } else if (v != nullptr && vxSqlClassRefs.Subquery.DependsOn != nullptr) {
    if (vxSqlClassRefs.Subquery.DependsOn(v, context, table)) return false;
  }
  // An IS predicate is never unknown, so NOT IS TRUE / NOT IS FALSE hold
  // for the NULL rows too, which the inverted relation does not reach.
  if (Not != 0 && n == 0 && vxSqlNodeAs<TvxSqlCPIs>(Predicate.get()) != nullptr) return false;
  if (Not != 0) r = vxSqlInvertRelation(r);
  nullKey = n;
  exact = e;
  value = v;
  relation = r;
  field = f;
  return true;
}

bool TvxSqlCondFactor::IsJoinRelation(TvxSqlContext* context, TvxSqlTableProxy* a, TvxSqlTableProxy* b,
                                      uint8_t lookup, TvxSqlFieldProxy*& fieldA, TvxSqlFieldProxy*& fieldB) {
  return Not == 0 && Predicate && Predicate->IsJoinRelation(context, a, b, lookup, fieldA, fieldB);
}

bool TvxSqlCondFactor::IsRangeRelation(TvxSqlContext* context, TvxSqlTableProxy* table) {
  return Predicate && Predicate->IsRangeRelation(context, table);
}

bool TvxSqlCondFactor::IsRangeRelationOn(TvxSqlContext* context, TvxSqlTableProxy* table, std::string& fieldName) {
  try {
    return Predicate && Predicate->IsRangeRelationOn(context, table, fieldName);
  } catch (const std::exception&) {
    return false;  // a planner question answers no rather than fail
  }
}

bool TvxSqlCondFactor::IsCrossTableEquality(const std::string& table) {
  std::string column, other;
  auto* p = vxSqlNodeAs<TvxSqlCPSimple>(Predicate.get());
  if (p == nullptr || p->Relation != vxsrEqual || p->AllOrAny || !p->Right) return false;
  const bool l = vxSqlOperandIsColumnOfTable(p->Left.get(), table);
  const bool r = vxSqlOperandIsColumnOfTable(p->Right.get(), table);
  return cnIsColumn(p->Left.get()) && cnIsColumn(p->Right.get()) && l != r;
}

void TvxSqlCondFactor::fcSetFixed(uint8_t value) {
  Fixed = value;
  // A planned key range marks its factor once per probe: a term parent is
  // known by its class at once, any other node is asked the long way.
  TvxSqlNode* parent = GetParent();
  if (parent == nullptr) return;
  auto* term = &parent->GetClassInfo() == &TvxSqlCondTerm::ClassInfo() ? static_cast<TvxSqlCondTerm*>(parent)
                                                                         : vxSqlNodeAs<TvxSqlCondTerm>(parent);
  if (term) term->ctUpdateFixed();
}

void TvxSqlCondFactor::Assign(const TvxSqlNode& source) {
  snCheckAssign(source);
  const auto& s = static_cast<const TvxSqlCondFactor&>(source);
  Not = s.Not;
  Predicate.reset(s.Predicate ? static_cast<TvxSqlCP*>(s.Predicate->Clone(this).release()) : nullptr);
  Derived = s.Derived;
  Via.clear();
  for (auto& v : s.Via) Via.push_back(vxSqlCloneAs(v.get(), this));
}

bool TvxSqlCondFactor::IsEqual(const TvxSqlNode* other) const {
  if (other == nullptr || &other->GetClassInfo() != &GetClassInfo()) return false;
  const auto* o = static_cast<const TvxSqlCondFactor*>(other);
  return o->Not == Not && Predicate && o->Predicate && Predicate->IsEqual(o->Predicate.get());
}

void TvxSqlCondFactor::LoadFromStream(TvxSqlPSMReader& reader) {
  // 2 on top of the NOT flag marks an implied relation (C546), whose
  // columns passed through are not kept: read back, it stays only where
  // it compares no text. A reader that knows no mark takes it as no NOT.
  const int32_t flags = reader.ReadInteger();
  Not = flags == 1 || flags == 3 ? 1 : 0;
  Derived = flags == 2 || flags == 3 ? vxsqlDerivedUnknownVia : 0;
  Via.clear();
  Predicate = reader.ReadNodeAs<TvxSqlCP>(this);
}

void TvxSqlCondFactor::SaveToStream(TvxSqlPSMWriter& writer) const {
  writer.WriteInteger(Not + (Derived != 0 ? 2 : 0));
  writer.WriteNode(*Predicate);
}

void TvxSqlCondFactor::GetSQL(std::u16string& text) const {
  std::u16string p;
  if (Predicate) Predicate->GetSQL(p);
  text = Not != 0 ? u" NOT" + p : p;
}

void TvxSqlCondFactor::EnumNodes(const TvxSqlEnumNodesCallback& cb, void* u, void* d, bool deep) {
  cb(u, this, d);
  if (Predicate) Predicate->EnumNodes(cb, u, d, deep);
}

// ---- TvxSqlCondTerm ---------------------------------------------------------------------

TvxSqlCondFactor* TvxSqlCondTerm::AddFactor(std::unique_ptr<TvxSqlCondFactor> factor) {
  Factors.push_back(std::move(factor));
  return Factors.back().get();
}

TvxSqlCondFactor* TvxSqlCondTerm::GetFactor(int32_t index) const {
  if (index < 0 || index >= GetFactorCount()) throw EvxBaseException::CreateMsg("List index out of bounds");
  return Factors[static_cast<size_t>(index)].get();
}

std::unique_ptr<TvxSqlCondFactor> TvxSqlCondTerm::RemoveFactor(TvxSqlCondFactor* factor) {
  for (auto it = Factors.begin(); it != Factors.end(); ++it)
    if (it->get() == factor) {
      std::unique_ptr<TvxSqlCondFactor> out = std::move(*it);
      Factors.erase(it);
      return out;
    }
  throw EvxBaseException::CreateMsg("Factor not found");
}

int32_t TvxSqlCondTerm::GetResultDecimals(TvxSqlContext* c) { return Factors.size() == 1 ? Factors[0]->GetResultDecimals(c) : 0; }
int32_t TvxSqlCondTerm::GetResultSize(TvxSqlContext* c) { return Factors.size() == 1 ? Factors[0]->GetResultSize(c) : 1; }
uint8_t TvxSqlCondTerm::GetResultType(TvxSqlContext* c) {
  if (Factors.size() == 1) return Factors[0]->GetResultType(c);
  for (auto& f : Factors) (void)f->GetResultType(c);
  return vxtBoolean;
}

void TvxSqlCondTerm::DetermineConstant(TvxSqlContext* context) {
  ConstantDetermined = 1;
  for (auto& f : Factors)
    if (!f->IsConstant(context)) {
      Constant = 0;
      return;
    }
  if (IsBoolean(context)) {
    CachedState = ctEvaluate(context);
  } else {
    ConstValue = TvxVariant();
    TvxVariant v;
    Factors[0]->GetValue(context, v);
    ConstValue = v;
  }
  Constant = 1;
}

uint8_t TvxSqlCondTerm::ctEvaluate(TvxSqlContext* context) {
  bool unknown = false;
  for (auto& f : Factors) {
    uint8_t s = f->Evaluate(context);
    if (s == vxtsFalse) return vxtsFalse;
    if (s == vxtsUnknown) unknown = true;
  }
  return unknown ? vxtsUnknown : vxtsTrue;
}

uint8_t TvxSqlCondTerm::Evaluate(TvxSqlContext* context) {
  if (Fixed != 0) return Fixed == vxtsTrue ? vxtsTrue : vxtsFalse;
  if (IsConstant(context)) return CachedState;
  return ctEvaluate(context);
}

void TvxSqlCondTerm::GetValue(TvxSqlContext* context, TvxVariant& value) {
  if (IsConstant(context) && Factors.size() != 1) {
    value = IsBoolean(context) ? cnBool(CachedState) : ConstValue;
    return;
  }
  if (Factors.size() == 1) {
    Factors[0]->GetValue(context, value);
    return;
  }
  value = cnBool(ctEvaluate(context));
}

void TvxSqlCondTerm::CheckType(TvxSqlContext* context, uint8_t fieldType) {
  if (Factors.size() == 1) return Factors[0]->CheckType(context, fieldType);
  if (fieldType != vxtBoolean) TypeMismatchError("");
  if (Factors.empty()) return;
  uint8_t first = Factors[0]->GetResultType(context);
  for (size_t i = 1; i < Factors.size(); ++i) Factors[i]->CheckType(context, first);
}

bool TvxSqlCondTerm::DependsOn(TvxSqlContext* c, TvxSqlTableProxy* t) {
  return std::any_of(Factors.begin(), Factors.end(), [&](auto& f) { return f->DependsOn(c, t); });
}
bool TvxSqlCondTerm::ReferencesColumns() {
  return std::any_of(Factors.begin(), Factors.end(), [](auto& f) { return f->ReferencesColumns(); });
}
bool TvxSqlCondTerm::ReferencesTable(const std::string& n) {
  return std::any_of(Factors.begin(), Factors.end(), [&](auto& f) { return f->ReferencesTable(n); });
}
bool TvxSqlCondTerm::ReferencesColumn(const std::string& t, const std::string& c) {
  return std::any_of(Factors.begin(), Factors.end(), [&](auto& f) { return f->ReferencesColumn(t, c); });
}
bool TvxSqlCondTerm::IsRowIndependent(TvxSqlContext* c, bool a) {
  return std::all_of(Factors.begin(), Factors.end(), [&](auto& f) { return f->IsRowIndependent(c, a); });
}
void TvxSqlCondTerm::Unbind() {
  for (auto& f : Factors) f->Unbind();
}

TvxSqlCondTerm::~TvxSqlCondTerm() = default;

void TvxSqlCondTerm::SetAccessPlan(std::unique_ptr<TvxSqlRowRangeList> plan) { AccessPlan = std::move(plan); }

TvxSqlCondFactor* TvxSqlCondTerm::InsertFactor(int32_t index, std::unique_ptr<TvxSqlCondFactor> factor) {
  if (index < 0 || index > GetFactorCount()) throw EvxBaseException::CreateMsg("List index out of bounds");
  auto it = Factors.insert(Factors.begin() + index, std::move(factor));
  return it->get();
}

uint8_t TvxSqlCondTerm::EvaluateAtLevel(int32_t level, TvxSqlContext* context) {
  if (Fixed != 0) return Fixed == vxtsTrue ? vxtsTrue : vxtsFalse;
  if (IsConstant(context)) return CachedState;
  uint8_t s = vxtsTrue;
  for (auto& f : Factors) {
    if (f->JoinLevel < level) continue;
    const uint8_t fs = f->Evaluate(context);
    if (fs == vxtsFalse) return vxtsFalse;
    if (fs == vxtsUnknown) s = vxtsUnknown;
  }
  return s;
}

uint8_t TvxSqlCondTerm::ctEvaluateLevelOnly(int32_t level, bool outermost, TvxSqlContext* context) {
  if (Fixed != 0) return Fixed == vxtsTrue ? vxtsTrue : vxtsFalse;
  if (IsConstant(context)) return CachedState;
  uint8_t s = vxtsTrue;
  for (auto& f : Factors) {
    if (f->JoinLevel < level || (f->JoinLevel > level && !outermost)) continue;
    const uint8_t fs = f->Evaluate(context);
    if (fs == vxtsFalse) return vxtsFalse;
    if (fs == vxtsUnknown) s = vxtsUnknown;
  }
  return s;
}

void TvxSqlCondTerm::AssignLevels(TvxSqlContext* context, TvxSqlRowRangeList* ranges) {
  const int32_t count = ranges != nullptr ? ranges->GetCount() : 0;
  // A factor's level is the innermost range whose table it reads: the
  // first met from the inside.
  for (auto& f : Factors) {
    f->JoinLevel = count;
    for (int32_t i = 0; i < count && f->Predicate; ++i)
      if (f->Predicate->DependsOn(context, ranges->GetItem(i)->Table)) {
        f->JoinLevel = i;
        break;
      }
  }
}

[[gnu::hot]] void TvxSqlCondTerm::ctUpdateFixed() {
  uint8_t v = Factors.empty() ? 0 : Factors[0]->Fixed;
  // The first factor without the mark decides (a scan marks one factor of
  // a term that may hold hundreds).
  for (auto& f : Factors)
    if (f->Fixed == 0 || f->Fixed != v) {
      v = 0;
      break;
    }
  Fixed = v;
}

void TvxSqlCondTerm::Assign(const TvxSqlNode& source) {
  snCheckAssign(source);
  const auto& s = static_cast<const TvxSqlCondTerm&>(source);
  Factors.clear();
  for (auto& f : s.Factors) Factors.push_back(vxSqlCloneAs(f.get(), this));
}

bool TvxSqlCondTerm::IsEqual(const TvxSqlNode* other) const {
  if (other == nullptr || &other->GetClassInfo() != &GetClassInfo()) return false;
  const auto* o = static_cast<const TvxSqlCondTerm*>(other);
  if (o->Factors.size() != Factors.size()) return false;
  for (size_t i = 0; i < Factors.size(); ++i)
    if (!Factors[i]->IsEqual(o->Factors[i].get())) return false;
  return true;
}

void TvxSqlCondTerm::LoadFromStream(TvxSqlPSMReader& reader) {
  const int32_t count = reader.ReadCount();
  for (int32_t i = 0; i < count; ++i) Factors.push_back(reader.ReadNodeAs<TvxSqlCondFactor>(this));
}

void TvxSqlCondTerm::SaveToStream(TvxSqlPSMWriter& writer) const {
  writer.WriteInteger(GetFactorCount());
  for (auto& f : Factors) writer.WriteNode(*f);
}

void TvxSqlCondTerm::GetSQL(std::u16string& text) const {
  text.clear();
  for (size_t i = 0; i < Factors.size(); ++i) {
    std::u16string f;
    Factors[i]->GetSQL(f);
    if (i > 0) text += u" AND";
    text += f;
  }
}

void TvxSqlCondTerm::EnumNodes(const TvxSqlEnumNodesCallback& cb, void* u, void* d, bool deep) {
  cb(u, this, d);
  for (auto& f : Factors) f->EnumNodes(cb, u, d, deep);
}

// ---- TvxSqlCondExp ------------------------------------------------------------------------

TvxSqlCondTerm* TvxSqlCondExp::AddTerm(std::unique_ptr<TvxSqlCondTerm> term) {
  Terms.push_back(std::move(term));
  return Terms.back().get();
}

TvxSqlCondTerm* TvxSqlCondExp::GetTerm(int32_t index) const {
  if (index < 0 || index >= GetTermCount()) throw EvxBaseException::CreateMsg("List index out of bounds");
  return Terms[static_cast<size_t>(index)].get();
}

TvxSqlCondFactor* TvxSqlCondExp::SingleFactor() const {
  if (Terms.size() != 1 || Terms[0]->Factors.size() != 1) return nullptr;
  return Terms[0]->Factors[0].get();
}

TvxSqlCP* TvxSqlCondExp::SinglePredicate() const {
  TvxSqlCondFactor* f = SingleFactor();
  return f != nullptr ? f->Predicate.get() : nullptr;
}

int32_t TvxSqlCondExp::GetResultDecimals(TvxSqlContext* c) { return Terms.size() == 1 ? Terms[0]->GetResultDecimals(c) : 0; }
int32_t TvxSqlCondExp::GetResultSize(TvxSqlContext* c) { return Terms.size() == 1 ? Terms[0]->GetResultSize(c) : 1; }
uint8_t TvxSqlCondExp::GetResultType(TvxSqlContext* c) {
  if (Terms.size() == 1) return Terms[0]->GetResultType(c);
  for (auto& t : Terms)
    if (t->GetResultType(c) != vxtBoolean) TypeMismatchError("");
  return vxtBoolean;
}

void TvxSqlCondExp::DetermineConstant(TvxSqlContext* context) {
  ConstantDetermined = 1;
  for (auto& t : Terms)
    if (!t->IsConstant(context)) {
      Constant = 0;
      return;
    }
  if (IsBoolean(context)) {
    CachedState = ceEvaluate(context);
  } else {
    ConstValue = TvxVariant();
    TvxVariant v;
    Terms[0]->GetValue(context, v);
    ConstValue = v;
  }
  Constant = 1;
}

uint8_t TvxSqlCondExp::ceEvaluate(TvxSqlContext* context) {
  if (Terms.empty()) return vxtsUnknown;
  bool unknown = false;
  for (auto& t : Terms) {
    uint8_t s = t->Evaluate(context);
    if (s == vxtsTrue) return vxtsTrue;
    if (s == vxtsUnknown) unknown = true;
  }
  return unknown ? vxtsUnknown : vxtsFalse;
}

uint8_t TvxSqlCondExp::Evaluate(TvxSqlContext* context) {
  if (IsConstant(context)) return CachedState;
  return ceEvaluate(context);
}

uint8_t TvxSqlCondExp::EvaluateAtLevel(int32_t level, TvxSqlContext* context) {
  if (IsConstant(context)) return CachedState;
  if (Terms.empty()) return vxtsUnknown;
  bool unknown = false;
  for (auto& t : Terms) {
    const uint8_t s = t->EvaluateAtLevel(level, context);
    if (s == vxtsTrue) return vxtsTrue;
    if (s == vxtsUnknown) unknown = true;
  }
  return unknown ? vxtsUnknown : vxtsFalse;
}

void TvxSqlCondExp::GetValue(TvxSqlContext* context, TvxVariant& value) {
  if (IsConstant(context) && Terms.size() != 1) {
    value = IsBoolean(context) ? cnBool(CachedState) : ConstValue;
    return;
  }
  if (Terms.size() == 1) {
    Terms[0]->GetValue(context, value);
    return;
  }
  value = cnBool(ceEvaluate(context));
}

std::string TvxSqlCondExp::GetName() const {
  if (Terms.size() != 1) return "COND";
  const TvxSqlCondTerm* t = Terms[0].get();
  if (t->Factors.size() != 1 || !t->Factors[0]->Predicate) return "COND";
  return t->Factors[0]->Predicate->GetName();
}

TvxLocaleDescriptor* TvxSqlCondExp::GetLocaleDescriptor(TvxSqlContext* context) {
  TvxSqlCP* p = SinglePredicate();
  return p != nullptr ? p->GetLocaleDescriptor(context) : nullptr;
}

void TvxSqlCondExp::CheckType(TvxSqlContext* context, uint8_t fieldType) {
  if (Terms.size() == 1) return Terms[0]->CheckType(context, fieldType);
  if (fieldType != GetResultType(context)) TypeMismatchError("");
}

bool TvxSqlCondExp::DependsOn(TvxSqlContext* c, TvxSqlTableProxy* t) {
  return std::any_of(Terms.begin(), Terms.end(), [&](auto& x) { return x->DependsOn(c, t); });
}
bool TvxSqlCondExp::ReferencesColumns() {
  return std::any_of(Terms.begin(), Terms.end(), [](auto& x) { return x->ReferencesColumns(); });
}
bool TvxSqlCondExp::ReferencesTable(const std::string& n) {
  return std::any_of(Terms.begin(), Terms.end(), [&](auto& x) { return x->ReferencesTable(n); });
}
bool TvxSqlCondExp::ReferencesColumn(const std::string& t, const std::string& c) {
  return std::any_of(Terms.begin(), Terms.end(), [&](auto& x) { return x->ReferencesColumn(t, c); });
}
bool TvxSqlCondExp::IsRowIndependent(TvxSqlContext* c, bool a) {
  return std::all_of(Terms.begin(), Terms.end(), [&](auto& x) { return x->IsRowIndependent(c, a); });
}
void TvxSqlCondExp::Unbind() {
  for (auto& t : Terms) t->Unbind();
}

namespace {

// Every predicate of the condition, in order.
template <class F>
bool ceAnyPredicate(const TvxSqlNodeVector<std::unique_ptr<TvxSqlCondTerm>>& terms, F f) {
  for (auto& t : terms)
    for (auto& x : t->Factors)
      if (x->Predicate && f(*x->Predicate)) return true;
  return false;
}

template <class F>
bool ceAllPredicates(const TvxSqlNodeVector<std::unique_ptr<TvxSqlCondTerm>>& terms, F f) {
  return !ceAnyPredicate(terms, [&](TvxSqlCP& p) { return !f(p); });
}

}  // namespace

void TvxSqlCondExp::PrepareFilter(TvxSqlContext* context) {
  for (auto& t : Terms)
    for (auto& f : t->Factors) f->PrepareFilter(context);
}

bool TvxSqlCondExp::DependsOnContext(TvxSqlContext* c) {
  return ceAnyPredicate(Terms, [&](TvxSqlCP& p) { return p.DependsOnContext(c); });
}

bool TvxSqlCondExp::MayBeCorrelated() {
  return ceAnyPredicate(Terms, [](TvxSqlCP& p) { return p.MayBeCorrelated(); });
}

bool TvxSqlCondExp::IsFilterCondition() {
  return ceAllPredicates(Terms, [](TvxSqlCP& p) { return p.IsStandalone(); });
}

bool TvxSqlCondExp::CollectTableColumns(const std::string& table, std::vector<std::string>& names) {
  return ceAllPredicates(Terms, [&](TvxSqlCP& p) { return p.CollectTableColumns(table, names); });
}

bool TvxSqlCondExp::IsCorrelated(TvxSqlContext* context) {
  TvxSqlCP* p = SinglePredicate();
  return p != nullptr && p->IsCorrelated(context);
}

void TvxSqlCondExp::AssignLevels(TvxSqlContext* context, TvxSqlRowRangeList* ranges) {
  for (auto& t : Terms) t->AssignLevels(context, ranges);
}

namespace {
// Adds the comparison `factor` makes to `test` (to a new term when asked),
// when Evaluate answers the factor through the constant comparer of an
// integer column of `table`.
bool AddRecordTestCompare(TvxSqlCondFactor* factor, TvxSqlTableProxy* table, bool newTerm, TvxSqlRecordTest& test) {
  using TOp = TvxSqlRecordTest::TOp;
  if (factor->Fixed != 0 || factor->ConstantDetermined == 0 || factor->Constant != 0) return false;
  auto* p = vxSqlNodeAs<TvxSqlCPSimple>(factor->Predicate.get());
  // What TryEvaluateState asks, here once for the scan: it stays so while
  // the statement runs (the comparer's reference bound to its field).
  if (!p || !p->ConstComparer || p->Prepared == 0 || p->ConstantDetermined == 0 || p->Constant != 0) return false;
  const TvxSqlConstantComparer& c = *p->ConstComparer;
  if (c.Ref != nullptr && c.Ref->Field != c.Field) return false;
  TvxSqlTableFieldProxy* field = c.Field;
  if (!field || field->GetOwner() != table || !vxSqlConstantComparerServes(field->sfpGetFieldType())) return false;
  uint8_t relation = p->Relation;
  if (!c.FieldOnLeft) relation = vxSqlSwapRelation(relation);
  TOp op;
  switch (relation) {
    case vxsrEqual: op = TOp::Equal; break;
    case vxsrNotEqual: op = TOp::NotEqual; break;
    case vxsrLess: op = TOp::Less; break;
    case vxsrLessEqual: op = TOp::LessEqual; break;
    case vxsrGreater: op = TOp::Greater; break;
    case vxsrGreaterEqual: op = TOp::GreaterEqual; break;
    default: return false;
  }
  TvxFieldsDescriptor* fields = table->GetFieldsDescriptor();
  const int32_t n = field->GetFieldNumber();
  if (!fields || n < 0 || n >= fields->Count()) return false;
  return test.Add(newTerm, fields->GetField(n)->GetOffset(), fields->GetNullBitmapOffset() + n / 8,
                  static_cast<uint8_t>(1u << (n % 8)), field->sfpGetFieldType(), op, factor->Not != 0, c.Value);
}
}  // namespace

bool vxSqlBuildRecordTest(TvxSqlCondExp* condition, TvxSqlTableProxy* table, TvxSqlRecordTest& test) {
  test.Clear();
  if (!condition || !table || condition->ConstantDetermined == 0 || condition->Constant != 0) return false;
  for (auto& term : condition->Terms) {
    if (term->Fixed != 0 || term->ConstantDetermined == 0 || term->Constant != 0) {
      test.Clear();
      return false;
    }
    // ctEvaluate stops at the first False: the leading factors decide
    // alone, and only while each of them is read here.
    size_t taken = 0;
    while (taken < term->Factors.size() && AddRecordTestCompare(term->Factors[taken].get(), table, taken == 0, test))
      ++taken;
    if (taken == 0) {
      test.Clear();
      return false;
    }
  }
  return test.Active();
}

bool vxSqlFactorColumnEquality(TvxSqlCondFactor* factor, const std::string& table, std::string& column,
                               std::string& other) {
  auto* p = factor != nullptr ? vxSqlNodeAs<TvxSqlCPSimple>(factor->Predicate.get()) : nullptr;
  if (p == nullptr || p->Relation != vxsrEqual || p->AllOrAny || !p->Right) return false;
  if (!cnIsColumn(p->Left.get()) || !cnIsColumn(p->Right.get())) return false;
  std::string lt, lc, rt, rc;
  if (!p->Left->GetColumnRef(lt, lc) || !p->Right->GetColumnRef(rt, rc)) return false;
  auto matches = [&](const std::string& t, const std::string& c) {
    return vxSqlSameText(t, table) && (column.empty() || vxSqlSameText(c, column));
  };
  if (matches(lt, lc)) {
    column = lc;
    other = rc;
    return true;
  }
  if (matches(rt, rc)) {
    column = rc;
    other = lc;
    return true;
  }
  return false;
}

bool TvxSqlCondExp::FindColumnEquality(const std::string& table, std::string& column, std::string& other) {
  if (Terms.size() != 1 || Terms[0]->Factors.size() != 1) return false;
  return vxSqlFactorColumnEquality(Terms[0]->Factors[0].get(), table, column, other);
}

void TvxSqlCondExp::Assign(const TvxSqlNode& source) {
  snCheckAssign(source);
  const auto& s = static_cast<const TvxSqlCondExp&>(source);
  Terms.clear();
  for (auto& t : s.Terms) Terms.push_back(vxSqlCloneAs(t.get(), this));
}

bool TvxSqlCondExp::IsEqual(const TvxSqlNode* other) const {
  if (other == nullptr || &other->GetClassInfo() != &GetClassInfo()) return false;
  const auto* o = static_cast<const TvxSqlCondExp*>(other);
  if (o->Terms.size() != Terms.size()) return false;
  for (size_t i = 0; i < Terms.size(); ++i)
    if (!Terms[i]->IsEqual(o->Terms[i].get())) return false;
  return true;
}

void TvxSqlCondExp::LoadFromStream(TvxSqlPSMReader& reader) {
  const int32_t count = reader.ReadCount();
  for (int32_t i = 0; i < count; ++i) Terms.push_back(reader.ReadNodeAs<TvxSqlCondTerm>(this));
}

void TvxSqlCondExp::SaveToStream(TvxSqlPSMWriter& writer) const {
  writer.WriteInteger(GetTermCount());
  for (auto& t : Terms) writer.WriteNode(*t);
}

void TvxSqlCondExp::GetSQL(std::u16string& text) const {
  text.clear();
  for (size_t i = 0; i < Terms.size(); ++i) {
    std::u16string t;
    Terms[i]->GetSQL(t);
    if (i > 0) text += u" OR";
    text += t;
  }
}

void TvxSqlCondExp::EnumNodes(const TvxSqlEnumNodesCallback& cb, void* u, void* d, bool deep) {
  cb(u, this, d);
  for (auto& t : Terms) t->EnumNodes(cb, u, d, deep);
}

// ---- TvxSqlFacCond -------------------------------------------------------------------------

void TvxSqlFacCond::DetermineConstant(TvxSqlContext* context) {
  foCheckOperand();
  if (!Cond()->IsConstant(context)) {
    ConstantDetermined = 1;
    Constant = 0;
    return;
  }
  TvxVariant v;
  Cond()->GetValue(context, v);
  fcApplyMinus(v);
  ConstValue = v;
  Constant = 1;
  ConstantDetermined = 1;
}

void TvxSqlFacCond::GetValue(TvxSqlContext* context, TvxVariant& value) {
  if (IsConstant(context)) {
    value = ConstValue;
    return;
  }
  Cond()->GetValue(context, value);
  fcApplyMinus(value);
}

void TvxSqlFacCond::Unbind() {
  if (Cond() != nullptr) Cond()->Unbind();
  TvxSqlFac::Unbind();
}
