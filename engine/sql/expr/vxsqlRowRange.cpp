// Row ranges: index ranges and nested scanning of one OR-term.
#include "vxsqlRowRange.h"

#include <algorithm>
#include <cmath>
#include <unordered_map>

#include "vxllBytes.h"
#include "vxllObjectAs.h"
#include "vxsdDataDictionary.h"
#include "vxsdFieldType.h"
#include "vxsqlBaseScript.h"
#include "vxsqlCompareFast.h"
#include "vxsqlCondition.h"
#include "vxsqlPredicates.h"
#include "vxsqlProxiesTable.h"
#include "vxsrTimeoutHandling.h"

[[gnu::hot]] bool vxSqlReadIntegerColumn(TvxSqlTableFieldProxy* field, int64_t& value) {
  if (field->IsNull()) return false;
  const uint8_t* at = field->sfpData();
  switch (field->sfpGetFieldType()) {
    case vxtByte: value = *at; break;
    case vxtInt8: value = static_cast<int8_t>(*at); break;
    case vxtWord16: value = vxll::Load<uint16_t>(at); break;
    case vxtInt16: value = vxll::Load<int16_t>(at); break;
    case vxtWord32: value = vxll::Load<uint32_t>(at); break;
    case vxtInt32: value = vxll::Load<int32_t>(at); break;
    default: value = vxll::Load<int64_t>(at); break;
  }
  return true;
}

TvxSqlIntegerKey vxSqlIntegerKeyBound(uint8_t fieldType, TvxVariant& value, uint8_t& relation) {
  // R220. The field's keys as numbers: [low, high]; `above` is the least
  // number past high that a double holds (high + 1, 2^63 for Int64).
  double low = 0, above = 0;
  switch (fieldType) {
    case vxtByte: above = 256.0; break;
    case vxtWord16: above = 65536.0; break;
    case vxtWord32: above = 4294967296.0; break;
    case vxtInt8: low = -128.0, above = 128.0; break;
    case vxtInt16: low = -32768.0, above = 32768.0; break;
    case vxtInt32: low = -2147483648.0, above = 2147483648.0; break;
    case vxtInt64: low = -9223372036854775808.0, above = 9223372036854775808.0; break;
    default: return TvxSqlIntegerKey::Key;
  }
  const TvxVarType type = value.VarType();
  if (type != vxvtSingle && type != vxvtDouble && type != vxvtCurrency && type != vxvtFmtBcd)
    return TvxSqlIntegerKey::Key;
  const bool upper = relation == vxsrLess || relation == vxsrLessEqual;
  const bool lower = relation == vxsrGreater || relation == vxsrGreaterEqual;
  if (!upper && !lower && relation != vxsrEqual) return TvxSqlIntegerKey::Key;
  // The number rounded toward the keys the comparison admits (floor for
  // an upper bound, ceiling for a lower one) and whether it had a fraction.
  double whole = 0;
  bool fraction = false;
  if (type == vxvtCurrency) {
    // Ten-thousandths: exact, and well inside a double's integers.
    const int64_t c = value.AsCurrency();
    int64_t q = c / 10000;  // toward zero
    fraction = c % 10000 != 0;
    if (fraction && upper && c < 0) --q;
    if (fraction && lower && c > 0) ++q;
    whole = static_cast<double>(q);
  } else {
    const double number = value.AsDouble();
    if (std::isnan(number)) return relation == vxsrEqual ? TvxSqlIntegerKey::None : TvxSqlIntegerKey::Unbounded;
    whole = upper ? std::floor(number) : lower ? std::ceil(number) : std::trunc(number);
    fraction = whole != number || std::isinf(number);
  }
  if (fraction) {
    if (relation == vxsrEqual) return TvxSqlIntegerKey::None;
    relation = upper ? vxsrLessEqual : vxsrGreaterEqual;  // the rounded bound is a key it admits
  }
  if (whole < low) return lower ? TvxSqlIntegerKey::Unbounded : TvxSqlIntegerKey::None;
  if (whole >= above) return upper ? TvxSqlIntegerKey::Unbounded : TvxSqlIntegerKey::None;
  value = TvxVariant(static_cast<int64_t>(whole));
  return TvxSqlIntegerKey::Key;
}

namespace {

bool rrIsUpper(uint8_t r) { return r == vxsrLessEqual || r == vxsrLess; }
bool rrIsLower(uint8_t r) { return r == vxsrGreater || r == vxsrGreaterEqual; }

// R3: whether a non-NULL value can be a key of an integer field of that
// type (other types and non-numeric values always can).
bool rrFits(uint8_t fieldType, const TvxVariant& value) {
  double low = 0, high = 0;
  switch (fieldType) {
    case vxtByte: low = 0, high = 255; break;
    case vxtWord16: low = 0, high = 65535; break;
    case vxtWord32: low = 0, high = 4294967295.0; break;
    case vxtInt8: low = -128, high = 127; break;
    case vxtInt16: low = -32768, high = 32767; break;
    case vxtInt32: low = -2147483648.0, high = 2147483647.0; break;
    default: return true;
  }
  if (value.IsNull() || !value.IsNumeric()) return true;
  const double v = value.AsDouble();
  return !std::isnan(v) && v >= low && v <= high;
}

uint8_t rrFieldType(const TvxSqlKeySegment& s) { return s.Column != nullptr ? s.Column->sfpGetRealType() : 0; }

// A text key value loses its trailing blanks (an empty text stays empty).
void rrTrimTrailing(TvxVariant& value) {
  if (value.VarType() != vxvtOleStr) return;
  value = TvxVariant(vxSqlTrimTrailingSpaces(value.RawOleStr()));
}

// R7: a key field type whose keys hold integers exactly.
bool rrExactInteger(uint8_t fieldType) {
  return fieldType == vxtByte || fieldType == vxtWord16 || fieldType == vxtWord32 || fieldType == vxtInt8 ||
         fieldType == vxtInt16 || fieldType == vxtInt32 || fieldType == vxtInt64;
}

// R7: a non-NULL integer value.
bool rrIntegerValue(const TvxVariant& v) {
  const TvxVarType t = v.VarType();
  return t == vxvtInteger || t == vxvtInt64 || t == vxvtSmallint || t == vxvtShortInt || t == vxvtByte ||
         t == vxvtWord || t == vxvtLongWord;
}

// R7: a factor that is the plain comparison of the key column with
// `value` (no NOT, no ALL/ANY, no mark already), the value one of its
// operands.
bool rrPlainComparison(const TvxSqlCondFactor* f, const TvxSqlNode* value) {
  if (f == nullptr || f->Not != 0 || f->Fixed != 0 || !f->Predicate || value == nullptr ||
      &f->Predicate->GetClassInfo() != &TvxSqlCPSimple::ClassInfo())
    return false;
  const auto* p = static_cast<const TvxSqlCPSimple*>(f->Predicate.get());
  return p->Relation != 0 && !p->AllOrAny && p->Right && (p->Left.get() == value || p->Right.get() == value);
}

// The factor mark of an exact-equality scan, cleared at the end of the
// scan however it ends (R1).
struct TFactorMark {
  TvxSqlCondFactor* Factor = nullptr;
  ~TFactorMark() {
    if (Factor != nullptr) Factor->ClearMark();
  }
};

// A probe's mark of its key factor (RP1, R110), gone when the probe ends
// (R1). The mark is the factor's own (MarkTrue), its term planned with the
// probe: the term's fixed value is worked out again as the factor's mark
// would have it.
struct TProbeMark {
  TvxSqlCondFactor* Factor = nullptr;
  TvxSqlCondTerm* Term = nullptr;
  void Set(TvxSqlCondFactor* factor, TvxSqlCondTerm* term) {
    Factor = factor;
    Term = term;
    if (term == nullptr) {
      factor->MarkTrue();
    } else {
      factor->Fixed = vxtsTrue;
      term->ctUpdateFixed();
    }
  }
  ~TProbeMark() {
    if (Factor == nullptr) return;
    if (Term == nullptr) {
      Factor->ClearMark();
      return;
    }
    Factor->Fixed = 0;
    Term->ctUpdateFixed();
  }
};

// A column a level plan may link (R6): a plain, un-negated column whose
// type compares exactly (integers, dates and times); nil for any other
// operand.
TvxSqlFieldProxy* rrLinkableColumn(TvxSqlContext* context, TvxSqlSimpleExpression* e) {
  TvxSqlFac* f = e != nullptr ? e->SingleFactor() : nullptr;
  if (f == nullptr || f->Negated != 0 || &f->GetClassInfo() != &TvxSqlFacColumn::ClassInfo() ||
      !static_cast<TvxSqlFacColumn*>(f)->IsPlainColumn())
    return nullptr;
  TvxSqlFieldProxy* field = f->GetFieldProxy(context);
  if (field == nullptr) return nullptr;
  const uint8_t type = field->sfpGetRealType();
  return vxSqlIsIntegerType(type) || vxSqlIsDateTimeType(type) ? field : nullptr;
}

// A plain, un-negated column of a stored table's record that is no BLOB;
// nil for any other value (or one whose field cannot be told).
TvxSqlTableFieldProxy* rrPlainTableColumn(TvxSqlContext* context, TvxSqlNode* value) {
  auto* e = value != nullptr && &value->GetClassInfo() == &TvxSqlSimpleExpression::ClassInfo()
                ? static_cast<TvxSqlSimpleExpression*>(value)
                : nullptr;
  TvxSqlFac* f = e != nullptr ? e->SingleFactor() : nullptr;
  if (f == nullptr || f->Negated != 0 || &f->GetClassInfo() != &TvxSqlFacColumn::ClassInfo() ||
      !static_cast<TvxSqlFacColumn*>(f)->IsPlainColumn())
    return nullptr;
  try {
    auto* field = dynamic_cast<TvxSqlTableFieldProxy*>(f->GetFieldProxy(context));
    return field == nullptr || field->sfpIsBlob() ? nullptr : field;
  } catch (const std::exception&) {
    return nullptr;
  }
}

// RP1: an integer column of a table's record a probe reads in place: a
// plain column whose field holds a little-endian integer of one of the key
// types; nil for any other value.
TvxSqlTableFieldProxy* rrProbeColumn(TvxSqlContext* context, TvxSqlNode* value) {
  TvxSqlTableFieldProxy* field = rrPlainTableColumn(context, value);
  if (field == nullptr) return nullptr;
  switch (field->sfpGetFieldType()) {
    case vxtByte: case vxtWord16: case vxtWord32: case vxtInt8: case vxtInt16: case vxtInt32: case vxtInt64:
      return field;
    default: return nullptr;
  }
}

// R9: a text column of another table's record whose bytes may make a key:
// a plain column of a wide or 8-bit text field; nil for any other value.
TvxSqlTableFieldProxy* rrTextColumn(TvxSqlContext* context, TvxSqlNode* value) {
  TvxSqlTableFieldProxy* field = rrPlainTableColumn(context, value);
  if (field == nullptr) return nullptr;
  const uint8_t type = field->sfpGetFieldType();
  return type == vxtWideString || type == vxtNullString || type == vxtShortString ? field : nullptr;
}


// A factor as R6 reads it: a comparison of a linkable column with another
// of its type ("=" only, Value nil) or with a constant (Right nil).
struct TLinkComparison {
  TvxSqlFieldProxy* Left = nullptr;
  TvxSqlFieldProxy* Right = nullptr;
  TvxSqlNode* Value = nullptr;
  uint8_t Relation = 0;
};

bool rrLinkComparison(TvxSqlContext* context, TvxSqlCondFactor* factor, TLinkComparison& out) {
  auto* p = factor->Predicate && &factor->Predicate->GetClassInfo() == &TvxSqlCPSimple::ClassInfo()
                ? static_cast<TvxSqlCPSimple*>(factor->Predicate.get())
                : nullptr;
  if (factor->Not != 0 || p == nullptr || p->AllOrAny || !p->Left || !p->Right || p->Relation < vxsrEqual ||
      p->Relation > vxsrGreaterEqual)
    return false;
  try {
    TvxSqlFieldProxy* l = rrLinkableColumn(context, p->Left.get());
    TvxSqlFieldProxy* r = rrLinkableColumn(context, p->Right.get());
    if (l != nullptr && r != nullptr) {
      // X = X is no link: it fails where X is NULL.
      if (p->Relation != vxsrEqual || l == r || l->sfpGetRealType() != r->sfpGetRealType()) return false;
      out = TLinkComparison{l, r, nullptr, vxsrEqual};
      return true;
    }
    if (l != nullptr && p->Right->IsConstant(context)) {
      out = TLinkComparison{l, nullptr, p->Right.get(), p->Relation};
      return true;
    }
    if (r != nullptr && p->Left->IsConstant(context)) {
      out = TLinkComparison{r, nullptr, p->Left.get(), vxSqlSwapRelation(p->Relation)};
      return true;
    }
  } catch (const std::exception&) {
  }
  return false;
}

// Classes of columns the kept equalities link, with the kept comparisons
// of columns with constants (R6).
class TColumnLinks {
 public:
  // Whether the kept factors imply the comparison.
  bool Implies(const TLinkComparison& c) {
    if (c.Right != nullptr) return Find(c.Left) == Find(c.Right);
    const size_t root = Find(c.Left);
    for (const TLinkComparison& k : values_)
      if (k.Relation == c.Relation && k.Left->sfpGetRealType() == c.Left->sfpGetRealType() &&
          Find(k.Left) == root && vxSqlNodesEqual(k.Value, c.Value))
        return true;
    return false;
  }
  void Keep(const TLinkComparison& c) {
    if (c.Right == nullptr) {
      values_.push_back(c);
      return;
    }
    const size_t a = Find(c.Left), b = Find(c.Right);
    if (a != b) parent_[a] = b;
  }

 private:
  size_t Find(TvxSqlFieldProxy* field) {
    auto [at, added] = index_.emplace(field, parent_.size());
    if (added) parent_.push_back(parent_.size());
    size_t i = at->second;
    while (parent_[i] != i) i = parent_[i] = parent_[parent_[i]];
    return i;
  }
  std::unordered_map<TvxSqlFieldProxy*, size_t> index_;
  std::vector<size_t> parent_;
  std::vector<TLinkComparison> values_;
};

}  // namespace

// ==== TvxSqlRowRange ===========================================================================

TvxSqlRowRange::TvxSqlRowRange(TvxSqlTableProxy* table) : Table(table) {}
TvxSqlRowRange::~TvxSqlRowRange() = default;

void TvxSqlRowRange::SetFilterFactors(std::unique_ptr<TvxSqlFactorList> factors) { FilterFactors = std::move(factors); }

void TvxSqlRowRange::rrKeyValue(TvxSqlContext* context, TvxSqlNode* expression, TvxVariant& value) {
  // Planned key values are plain simple expressions: their class answers
  // without walking the hierarchy, which runs once per probe of a join.
  auto* e = expression != nullptr && &expression->GetClassInfo() == &TvxSqlSimpleExpression::ClassInfo()
                ? static_cast<TvxSqlSimpleExpression*>(expression)
                : dynamic_cast<TvxSqlSimpleExpression*>(expression);
  if (e == nullptr) throw EvxBaseException::CreateMsg("Internal error");
  vxSqlKeyValue(context, e, value);
}

void vxSqlKeyValue(TvxSqlContext* context, TvxSqlSimpleExpression* expression, TvxVariant& value) {
  if (context != nullptr) {
    const uint8_t saved = context->TypeProbe;
    context->TypeProbe = 1;
    try {
      (void)expression->GetResultType(context);
    } catch (...) {
      context->TypeProbe = saved;
      throw;
    }
    context->TypeProbe = saved;
  } else {
    (void)expression->GetResultType(context);
  }
  expression->GetValue(context, value);
}

void TvxSqlRowRange::rrScan(TvxSqlContext* context, TvxSqlRowRangeList* list, bool reverse, bool keyPath,
                            TvxSqlRecordTest* test, bool marked) {
  const auto step = [list, context] { return list->rrlRecord(context); };
  // R5: the keys alone where they give every field the rows read; where
  // they do not, the next probes of the run do not ask again (R110: only
  // a scan that marks the key factor, where the fields rely on the mark).
  if (keyPath && KeyScanFields && (marked || !KeyScanNeedsMark)) {
    if (Table->ScanKeys(reverse, *KeyScanFields, step)) {
      ++KeyScans;
      return;
    }
    KeyScanFields.reset();
  }
  Table->ScanRecords(reverse, step, test, !keyPath && list->ReadOnly);  // R40
}

[[gnu::hot]] void TvxSqlRowRange::Execute(TvxSqlContext* context, TvxSqlRowRangeList* list, bool reverse) {
  // R586: a later probe of the run, its index still active and settled.
  if (probe_.State > 0 && Table->stpIndexActive(KeyRelation->IndexName) && Table->stpActiveIndexSettled()) [[likely]] {
    if (!rrProbe(context, list, reverse)) rrScanKeyRange(context, list, reverse, true);
    return;
  }
  bool active = false;
  if (KeyRelation && KeyRelation->GetSegmentCount() > 0 && KeyRelation->Factor != nullptr &&
      ((active = Table->stpIndexActive(KeyRelation->IndexName)) || Table->stpIndexExists(KeyRelation->IndexName))) {
    FullScan = 0;
    const size_t n = static_cast<size_t>(KeyRelation->GetSegmentCount());
    // Sized once per execution; the storage is reused from run to run.
    LowValues.resize(n);
    HighValues.resize(n);
    // (The probes of a join find the index the first one set still active.)
    if (!active || !Table->stpActiveIndexSettled()) Table->SetIndex(KeyRelation->IndexName);
    if (KeyRelation->GetSegment(0).Relation == vxsrIn)
      rrScanIn(context, list, reverse);
    else
      rrScanKeyRange(context, list, reverse);
    return;
  }
  rrScanFull(context, list, reverse);
}

bool TvxSqlRowRange::rrMarksKeyFactor() const {
  const TvxSqlKeyRelation* k = KeyRelation.get();
  if (k == nullptr || k->GetSegmentCount() < 1 || k->Factor == nullptr || !k->Factor->Predicate ||
      vxSqlNodeIs(k->Factor->Predicate.get(), &TvxSqlCPIs::ClassInfo()) ||
      vxSqlIsStringType(rrFieldType(k->GetSegment(0))))
    return false;
  for (int32_t i = 0; i < k->GetSegmentCount(); ++i)
    if (k->GetSegment(i).Relation != vxsrEqual) return false;
  return true;
}

template <class TProbe>
bool TvxSqlRowRange::rrGuardedProbe(const TProbe& probe) {
  try {
    return probe();
  } catch (...) {
    // R2: the natural order and no range on the way out.
    try {
      Table->SetIndex("");
    } catch (...) {
    }
    Table->ResetRange();
    throw;
  }
}

void TvxSqlRowRange::rrPlanProbe(TvxSqlContext* context, bool reverse) {
  // Planned once per run: equalities alone, none over a text column
  // (whose values the range path trims), a forward scan.
  TvxSqlKeyRelation& k = *KeyRelation;
  const int32_t n = k.GetSegmentCount();
  probe_.State = -1;
  if (reverse || n < 1 || n > 8) return;
  probe_.Columns.assign(static_cast<size_t>(n), nullptr);
  for (int32_t i = 0; i < n; ++i) {
    const TvxSqlKeySegment& s = k.GetSegment(i);
    if (s.Relation != vxsrEqual || s.SecondRelation != 0 || s.SecondValue != nullptr || s.Value == nullptr ||
        vxSqlIsStringType(rrFieldType(s)))
      return;
    probe_.Columns[static_cast<size_t>(i)] = rrProbeColumn(context, s.Value);
  }
  // As the range path marks the factor of an exact equality.
  probe_.Mark = k.Factor != nullptr && k.Factor->Predicate &&
                !vxSqlNodeIs(k.Factor->Predicate.get(), &TvxSqlCPIs::ClassInfo());
  probe_.Term = probe_.Mark ? vxObjectAs<TvxSqlCondTerm>(k.Factor->GetParent()) : nullptr;
  probe_.State = 1;
}

[[gnu::hot]] bool TvxSqlRowRange::TProbeSteps::Record(void* steps) {
  auto* s = static_cast<TProbeSteps*>(steps);
  return s->List->rrlRecord(s->Context);
}

void TvxSqlRowRange::TProbeSteps::Bind(TvxSqlRowRangeList* list, TvxSqlContext* context) {
  if (List == list && Context == context && Counter) [[likely]]
    return;
  List = list;
  Context = context;
  Counter = [list, context](size_t rows) { return list->rrlCountRows(context, rows); };
}

[[gnu::hot]] bool TvxSqlRowRange::rrProbe(TvxSqlContext* context, TvxSqlRowRangeList* list, bool reverse) {
  TvxSqlKeyRelation& k = *KeyRelation;
  const int32_t n = k.GetSegmentCount();
  if (probe_.State == 0) [[unlikely]]
    rrPlanProbe(context, reverse);
  if (probe_.State < 0) return false;
  // 1. The values as integers (R3: a NULL without a null-key segment
  // matches nothing; with one, or of another type, the range path decides).
  probeValues_.resize(static_cast<size_t>(n));
  for (int32_t i = 0; i < n; ++i) {
    int64_t& value = probeValues_[static_cast<size_t>(i)];
    bool isNull = false;
    TvxSqlTableFieldProxy* column = probe_.Columns[static_cast<size_t>(i)];
    // (A group's key answers a column in place of its record.)
    if (column != nullptr && (context == nullptr || context->GroupKey.Engine == nullptr)) {
      isNull = !vxSqlReadIntegerColumn(column, value);
    } else {
      TvxVariant& v = LowValues[static_cast<size_t>(i)];
      rrKeyValue(context, k.GetSegment(i).Value, v);
      const TvxVarType vt = v.VarType();
      isNull = v.IsNull();
      if (!isNull) {
        if (vt != vxvtInteger && vt != vxvtInt64 && vt != vxvtSmallint && vt != vxvtShortInt && vt != vxvtByte &&
            vt != vxvtWord && vt != vxvtLongWord)
          return false;
        value = v.AsInt64();
      }
    }
    if (isNull) return k.GetSegment(i).NullKey == 0;
  }
  // 2. The factor mark and the probe (R1, R2). The mark is the factor's own
  // (MarkTrue), its term planned with the probe: the term's fixed value is
  // worked out again as the factor's mark would have it.
  TProbeMark mark;
  if (probe_.Mark) mark.Set(k.Factor, probe_.Term);
  const std::vector<int32_t>* keys = KeyScanFields ? &*KeyScanFields : nullptr;
  // R110: the runs counted at once where the rows are only counted.
  const bool counting = probe_.Mark && keys != nullptr && keys->empty() && list->rrlCountsRuns(context, k.Factor);
  probe_.Steps.Bind(list, context);
  bool byKeys = false;
  const auto probe = [&] {
    return Table->stpProbeNumbers(probeValues_.data(), n, keys, byKeys, TvxSqlProbeStep{&TProbeSteps::Record, &probe_.Steps},
                                  counting ? &probe_.Steps.Counter : nullptr);
  };
  // (One reference to the probe, which the std::function keeps in place.)
  const bool probed = rrGuardedProbe([&probe] { return probe(); });
  if (!probed) {
    // The probe does not serve this index or these values: the range path
    // from now on in this run.
    probe_.State = -1;
    return false;
  }
  // R5: where the keys did not give the fields, the next probes read the
  // records without asking again.
  rrNoteKeyProbe(byKeys, counting, keys != nullptr);
  return true;
}

void TvxSqlRowRange::rrNoteKeyProbe(bool byKeys, bool counted, bool keysAsked) {
  if (byKeys) {
    ++KeyScans;
    if (counted) ++RunCounts;
  } else if (keysAsked) {
    KeyScanFields.reset();
  }
}

[[gnu::hot]] bool TvxSqlRowRange::rrTextKey(TvxSqlContext* context, TvxSqlRowRangeList* list, bool reverse) {
  TvxSqlKeyRelation& k = *KeyRelation;
  if (text_.State == 0) {
    // Planned once per run: one equality with a text column of another
    // table of the key column's type, length and code page.
    text_.State = -1;
    if (k.GetSegmentCount() != 1) return false;
    const TvxSqlKeySegment& s = k.GetSegment(0);
    if (s.Relation != vxsrEqual || s.SecondRelation != 0 || s.SecondValue != nullptr || s.Value == nullptr ||
        !vxSqlIsStringType(rrFieldType(s)))
      return false;
    auto* target = dynamic_cast<TvxSqlTableFieldProxy*>(s.Column);
    TvxSqlTableFieldProxy* source = rrTextColumn(context, s.Value);
    if (target == nullptr || source == nullptr || target->GetOwner() != Table || source->GetOwner() == Table ||
        target->sfpIsBlob() || source->sfpGetFieldType() != target->sfpGetFieldType() ||
        source->sfpFieldLength() != target->sfpFieldLength() || source->sfpGetCodePage() != target->sfpGetCodePage())
      return false;
    if (target->sfpGetFieldType() != vxtWideString && !TvxSqlTableProxy::stpKeepsSevenBit(target->sfpGetCodePage()))
      return false;
    text_.Target = target;
    text_.Source = source;
    // R8: the mark, as the range path would set it, planned with the key.
    text_.Marks = KeyDecidesText && k.Factor != nullptr && k.Factor->Predicate &&
                  !vxSqlNodeIs(k.Factor->Predicate.get(), &TvxSqlCPIs::ClassInfo());
    text_.Term = text_.Marks ? vxObjectAs<TvxSqlCondTerm>(k.Factor->GetParent()) : nullptr;
    text_.State = 1;
  }
  // (A group's key answers a column in place of its record.)
  if (text_.State < 0 || (context != nullptr && context->GroupKey.Engine != nullptr)) return false;
  // R3: a NULL without a null-key segment matches nothing; with one the
  // range path decides.
  if (text_.Source->IsNull()) return k.GetSegment(0).NullKey == 0;
  const bool marks = text_.Marks;
  if (text_.Probe && !reverse && rrTextProbe(context, list)) return true;  // R110
  bool empty = false;
  if (!Table->stpSetTextKeyRange(text_.Target, text_.Source, empty)) return false;
  // R8 as the range path marks it: a text that is not empty.
  TFactorMark mark;
  if (marks && !empty) {
    mark.Factor = k.Factor;
    k.Factor->MarkTrue();
  }
  try {
    rrScan(context, list, reverse, true, nullptr, mark.Factor != nullptr);
  } catch (...) {
    try {
      Table->SetIndex("");
    } catch (...) {
    }
    if (mark.Factor != nullptr) mark.Factor->ClearMark();
    mark.Factor = nullptr;
    Table->ResetRange();
    throw;
  }
  if (mark.Factor != nullptr) mark.Factor->ClearMark();
  mark.Factor = nullptr;
  Table->ResetRange();
  return true;
}

[[gnu::hot]] bool TvxSqlRowRange::rrTextProbe(TvxSqlContext* context, TvxSqlRowRangeList* list) {
  TvxSqlCondFactor* factor = KeyRelation->Factor;
  const bool marks = text_.Marks;
  // R8's mark for the probe's entries (the probe refuses an empty text
  // before it hands on any), gone when it ends (R1).
  TProbeMark mark;
  if (marks) mark.Set(factor, text_.Term);
  const std::vector<int32_t>* keys = KeyScanFields && (marks || !KeyScanNeedsMark) ? &*KeyScanFields : nullptr;
  const bool counting = marks && keys != nullptr && keys->empty() && list->rrlCountsRuns(context, factor);
  text_.Steps.Bind(list, context);
  bool byKeys = false, empty = false;
  const bool probed = rrGuardedProbe([&] {
    return Table->stpProbeText(text_.Target, text_.Source, keys, byKeys, empty, TvxSqlProbeStep{&TProbeSteps::Record, &text_.Steps},
                               counting ? &text_.Steps.Counter : nullptr);
  });
  if (!probed) {
    // An empty text takes the range path this time; anything else from
    // now on in this run.
    if (!empty) text_.Probe = false;
    return false;
  }
  // R5: where the keys did not give the fields, the next probes read the
  // records without asking again.
  rrNoteKeyProbe(byKeys, counting, keys != nullptr);
  return true;
}

void TvxSqlRowRange::rrScanKeyRange(TvxSqlContext* context, TvxSqlRowRangeList* list, bool reverse, bool probed) {
  if (!probed && probe_.State >= 0 && rrProbe(context, list, reverse)) return;  // RP1
  if (text_.State >= 0 && rrTextKey(context, list, reverse)) return;  // R9
  TvxSqlKeyRelation& k = *KeyRelation;
  const int32_t n = k.GetSegmentCount();
  // 1. Key values (R3: a NULL without a null-key segment matches nothing;
  // R220: a number of an integer key field as the keys it admits, the last
  // segment's relations as its rounded bounds ask).
  const TvxSqlKeySegment& last = k.GetSegment(n - 1);
  uint8_t r1 = last.Relation, r2 = last.SecondRelation;
  bool firstUnbounded = false, secondUnbounded = false;
  for (int32_t i = 0; i < n; ++i) {
    const TvxSqlKeySegment& s = k.GetSegment(i);
    TvxVariant& value = LowValues[static_cast<size_t>(i)];
    rrKeyValue(context, s.Value, value);
    uint8_t relation = i == n - 1 ? r1 : uint8_t{vxsrEqual};
    const TvxSqlIntegerKey fit = vxSqlIntegerKeyBound(rrFieldType(s), value, relation);
    if (fit == TvxSqlIntegerKey::None) return;
    if (i == n - 1) r1 = relation, firstUnbounded = fit == TvxSqlIntegerKey::Unbounded;
    HighValues[static_cast<size_t>(i)] = value;
    if (value.IsNull() && s.NullKey == 0) return;
  }
  bool secondValues = false;  // some segment has a second value: the high values differ
  for (int32_t i = 0; i < n; ++i) {
    const TvxSqlKeySegment& s = k.GetSegment(i);
    if (s.SecondRelation == 0 || s.SecondValue == nullptr) continue;
    secondValues = true;
    TvxVariant& value = HighValues[static_cast<size_t>(i)];
    rrKeyValue(context, s.SecondValue, value);
    if (i == n - 1 && r1 != vxsrEqual) {
      const TvxSqlIntegerKey fit = vxSqlIntegerKeyBound(rrFieldType(s), value, r2);
      if (fit == TvxSqlIntegerKey::None) return;
      secondUnbounded = fit == TvxSqlIntegerKey::Unbounded;
    }
    if (value.IsNull() && s.NullKey == 0) return;
  }
  // The first and second values stay in LowValues and HighValues until the
  // bounds are laid out; the bounds go into the scratch arrays, which then
  // change places with them (no allocation once the arrays have grown).
  const std::vector<TvxVariant>& first = LowValues;
  const std::vector<TvxVariant>& second = HighValues;

  // 2. Exact equality: the first factor's outcome is guaranteed by the range
  // (a text equality only under R8, for a text that is not empty).
  bool allEqual = true;
  for (int32_t i = 0; i < n; ++i)
    if (k.GetSegment(i).Relation != vxsrEqual) allEqual = false;
  TFactorMark mark;
  const TvxSqlKeySegment& s0 = k.GetSegment(0);
  const bool decided = !vxSqlIsStringType(rrFieldType(s0)) ||
                       (KeyDecidesText && s0.SecondValue == nullptr && first[0].VarType() == vxvtOleStr &&
                        !first[0].RawOleStr().empty());
  if (allEqual && decided && k.Factor != nullptr && k.Factor->Predicate &&
      !vxSqlNodeIs(k.Factor->Predicate.get(), &TvxSqlCPIs::ClassInfo())) {
    mark.Factor = k.Factor;
    if (first[0].IsNull() || second[0].IsNull())
      k.Factor->MarkFalse();
    else
      k.Factor->MarkTrue();
  }

  // 3. Bounds from the last segment.
  const bool asc = last.Ascending != 0;
  // An equality's bounds are the first and second values as they are.
  const bool equalBounds = r1 == vxsrEqual;
  std::vector<TvxVariant>& low = equalBounds ? LowValues : lowScratch_;
  std::vector<TvxVariant>& high = equalBounds ? HighValues : highScratch_;
  if (!equalBounds) {
    low = first;
    high = first;
  }
  int32_t lowCount = n, highCount = n, partial = 0;
  bool lowIncl = true, highIncl = true;
  if (equalBounds) {
  } else if (rrIsUpper(r1) && rrIsLower(r2)) {
    if (asc) {
      low = second;
      lowIncl = r2 == vxsrGreaterEqual;
      highIncl = r1 == vxsrLessEqual;
    } else {
      high = second;
      highIncl = r2 == vxsrGreaterEqual;
      lowIncl = r1 == vxsrLessEqual;
    }
  } else if (rrIsUpper(r1)) {
    if (asc) {
      lowCount = n - 1;
      highIncl = r1 == vxsrLessEqual;
    } else {
      highCount = n - 1;
      lowIncl = r1 == vxsrLessEqual;
    }
  } else if (rrIsLower(r1) && rrIsUpper(r2)) {
    if (asc) {
      high = second;
      lowIncl = r1 == vxsrGreaterEqual;
      highIncl = r2 == vxsrLessEqual;
    } else {
      low = second;
      highIncl = r1 == vxsrGreaterEqual;
      lowIncl = r2 == vxsrLessEqual;
    }
  } else if (rrIsLower(r1)) {
    if (asc) {
      highCount = n - 1;
      lowIncl = r1 == vxsrGreaterEqual;
    } else {
      lowCount = n - 1;
      highIncl = r1 == vxsrGreaterEqual;
    }
  } else if (r1 == vxsrBeginsWith) {
    lowCount = highCount = n - 1;
    partial = static_cast<int32_t>(first[static_cast<size_t>(n - 1)].AsString().size());
  }

  // 4. Key value check (R3): an equality value outside an integer field's
  // type matches nothing; a range bound outside it is left out, so the
  // range only widens and the condition still decides every record.
  for (int32_t i = 0; i < n; ++i) {
    const TvxSqlKeySegment& s = k.GetSegment(i);
    const uint8_t type = rrFieldType(s);
    const bool boundSegment = i == n - 1 && r1 != vxsrEqual;
    if (!boundSegment) {
      if (!rrFits(type, first[static_cast<size_t>(i)])) return;
      continue;
    }
    if (lowCount == n && !rrFits(type, low[static_cast<size_t>(i)])) lowCount = n - 1;
    if (highCount == n && !rrFits(type, high[static_cast<size_t>(i)])) highCount = n - 1;
  }
  // R220: a bound every key satisfies is left out (the first value is the
  // high bound of an ascending upper or a descending lower one).
  const bool firstIsHigh = rrIsUpper(r1) == asc;
  if (firstUnbounded) (firstIsHigh ? highCount : lowCount) = n - 1;
  if (secondUnbounded) (firstIsHigh ? lowCount : highCount) = n - 1;

  // 4a. R7: a range closed on both sides over an integer key field, with
  // integer bounds that fit it, holds exactly the records its two factors
  // admit: the factors are marked and not evaluated for each record.
  TFactorMark lowMark, highMark;
  if (n == 1 && lowCount == 1 && highCount == 1 && partial == 0 && !allEqual &&
      ((rrIsUpper(r1) && rrIsLower(r2)) || (rrIsLower(r1) && rrIsUpper(r2))) && rrExactInteger(rrFieldType(s0)) &&
      rrIntegerValue(first[0]) && rrIntegerValue(second[0]) && rrPlainComparison(k.Factor, s0.Value) &&
      rrPlainComparison(s0.SecondFactor, s0.SecondValue) && k.Factor != s0.SecondFactor) {
    lowMark.Factor = k.Factor;
    highMark.Factor = s0.SecondFactor;
    k.Factor->MarkTrue();
    s0.SecondFactor->MarkTrue();
  }

  // 5. Set the range and scan (R2). The bounds now live in LowValues and
  // HighValues (the scratch arrays hold the first and second values); the
  // bounds of an equality without second values are one array, so that
  // the table fills one key for both.
  if (!equalBounds) {
    LowValues.swap(low);
    HighValues.swap(high);
  }
  try {
    Table->SetRange(LowValues, equalBounds && !secondValues ? LowValues : HighValues, lowCount, highCount, lowIncl,
                    highIncl, partial);
    rrScan(context, list, reverse, true, nullptr, mark.Factor != nullptr);
  } catch (...) {
    try {
      Table->SetIndex("");
    } catch (...) {
    }
    for (TFactorMark* m : {&mark, &lowMark, &highMark}) {
      if (m->Factor != nullptr) m->Factor->ClearMark();
      m->Factor = nullptr;
    }
    Table->ResetRange();
    throw;
  }
  for (TFactorMark* m : {&mark, &lowMark, &highMark}) {
    if (m->Factor != nullptr) m->Factor->ClearMark();
    m->Factor = nullptr;
  }
  Table->ResetRange();
}

void TvxSqlRowRange::rrScanIn(TvxSqlContext* context, TvxSqlRowRangeList* list, bool reverse) {
  const TvxSqlKeySegment& s0 = KeyRelation->GetSegment(0);
  const uint8_t type = rrFieldType(s0);
  auto scanValue = [&](const TvxVariant& value) {
    // R220: a number no key of an integer field equals finds nothing.
    TvxVariant v = value;
    uint8_t relation = vxsrEqual;
    if (vxSqlIntegerKeyBound(type, v, relation) == TvxSqlIntegerKey::None || !rrFits(type, v)) return;
    LowValues[0] = v;
    HighValues[0] = v;
    Table->SetRange(LowValues, HighValues, 1, 1, true, true, 0);
    rrScan(context, list, reverse, true);
  };
  try {
    if (auto* values = dynamic_cast<TvxSqlSimpleExpressionList*>(s0.Value)) {
      // Each distinct non-NULL value once, in list order.
      std::vector<TvxVariant> used;
      uint32_t locale = 0, flags = 0;
      if (values->snlGetCount() > 0) {
        vxSqlComparisonLocale(values->GetItem(0)->GetLocaleDescriptor(context), nullptr, locale, flags);
      }
      for (int32_t i = 0; i < values->snlGetCount(); ++i) {
        TvxVariant v;
        values->GetItem(i)->GetValue(context, v);
        rrTrimTrailing(v);
        if (v.IsNull()) continue;
        bool seen = false;
        for (const TvxVariant& u : used)
          if (CompareVariantsFast(u, v, locale, flags) == vxcfEqual) seen = true;
        if (seen) continue;
        used.push_back(v);
        scanValue(v);
      }
    } else if (s0.Value != nullptr) {
      const auto& hooks = vxSqlClassRefs.Subquery;
      if (!hooks.OpenResult) throw EvxBaseException::CreateMsg("Sub-queries are not available");
      TvxSqlTableProxy* result =
          hooks.OpenValueSet ? hooks.OpenValueSet(s0.Value, context) : hooks.OpenResult(s0.Value, context);
      const uint32_t locale = hooks.CompareLocale ? hooks.CompareLocale(s0.Value, context) : 0;
      // The IN predicate owning the sub-query holds for every record read here.
      auto* in = dynamic_cast<TvxSqlInSub*>(s0.Value->GetParent());
      struct TSatisfied {
        TvxSqlInSub* In;
        ~TSatisfied() {
          if (In != nullptr) In->Satisfied = 0;
        }
      } satisfied{in};
      if (in != nullptr) in->Satisfied = 1;
      TvxVariant previous;
      bool hasPrevious = false;
      if (result != nullptr && result->stpGetFieldCount() > 0) {
        for (bool ok = result->First(); ok; ok = result->Next()) {
          TvxVariant v;
          result->stpGetField(0)->GetValue(context, v);
          if (v.IsNull()) continue;
          if (hasPrevious && CompareVariantsFast(previous, v, locale, 0) == vxcfEqual) continue;
          previous = v;
          hasPrevious = true;
          scanValue(v);
        }
      }
    }
  } catch (...) {
    Table->ResetRange();
    throw;
  }
  Table->ResetRange();
}

void TvxSqlRowRange::rrScanFull(TvxSqlContext* context, TvxSqlRowRangeList* list, bool reverse) {
  FullScan = 1;
  const bool haveFilters = FilterFactors && !FilterFactors->empty();
  if (haveFilters && ChooseIndexForRange(context)) FullScan = 0;
  if (FullScan == 0) {
    try {
      rrScan(context, list, reverse);
    } catch (...) {
      Table->ResetRange();
      throw;
    }
    Table->ResetRange();
    return;
  }
  Table->SetIndex("");
  // The filter factors decide records before the term is evaluated, except
  // on the result of a join whose columns are merged (USING or NATURAL).
  std::vector<TvxSqlNode*> prefilter;
  const bool merged = vxSqlClassRefs.JoinHasUsingOrNatural != nullptr && Table->GetOwner() != nullptr &&
                      vxSqlClassRefs.JoinHasUsingOrNatural(Table->GetOwner());
  if (haveFilters && !merged && context != nullptr)
    for (auto& f : *FilterFactors) prefilter.push_back(f.get());
  std::vector<TvxSqlNode*>* saved = context != nullptr ? context->ExtraConditions : nullptr;
  if (!prefilter.empty()) context->ExtraConditions = &prefilter;  // R1
  // R11: without a pre-filter every record reaches the level's factors.
  TvxSqlRecordTest* test = prefilter.empty() ? rrLevelTest(context, list) : nullptr;
  try {
    rrScan(context, list, reverse, false, test);
  } catch (...) {
    if (context != nullptr) context->ExtraConditions = saved;
    if (test != nullptr) list->RecordsVisited += static_cast<uint64_t>(test->Refused);
    throw;
  }
  if (context != nullptr) context->ExtraConditions = saved;
  if (test != nullptr) list->RecordsVisited += static_cast<uint64_t>(test->Refused);  // R11
}

TvxSqlRecordTest* TvxSqlRowRange::rrLevelTest(TvxSqlContext* context, TvxSqlRowRangeList* list) {
  // (A group's key answers a column in place of its record.)
  if (context != nullptr && context->GroupKey.Engine != nullptr) return nullptr;
  if (levelPlan_.State == 0) {
    levelPlan_.State = -1;
    levelPlan_.Compares.clear();
    const auto level = static_cast<size_t>(list->CurrentLevel);
    TvxSqlCondTerm* term = list->Term;
    if (list->Outer != 0 || term == nullptr || term->Fixed != 0 || level >= list->LevelFactors.size()) return nullptr;
    try {
      if (term->IsConstant(context)) return nullptr;
    } catch (const std::exception&) {
      return nullptr;
    }
    TvxFieldsDescriptor* fields = Table->GetFieldsDescriptor();
    if (fields == nullptr) return nullptr;
    // The leading factors the test can make, in the order they are evaluated.
    for (TvxSqlCondFactor* f : list->LevelFactors[level]) {
      auto* p = f->Predicate && &f->Predicate->GetClassInfo() == &TvxSqlCPSimple::ClassInfo()
                    ? static_cast<TvxSqlCPSimple*>(f->Predicate.get())
                    : nullptr;
      if (f->Not != 0 || p == nullptr || p->AllOrAny || !p->Left || !p->Right || p->Relation < vxsrEqual ||
          p->Relation > vxsrGreaterEqual)
        break;
      TvxSqlTableFieldProxy* l = rrProbeColumn(context, p->Left.get());
      TvxSqlTableFieldProxy* r = rrProbeColumn(context, p->Right.get());
      if (l == nullptr || r == nullptr || l->sfpGetFieldType() != r->sfpGetFieldType()) break;
      const bool mineLeft = l->GetOwner() == Table;
      TvxSqlTableFieldProxy* mine = mineLeft ? l : r;
      TvxSqlTableFieldProxy* other = mineLeft ? r : l;
      if (mine->GetOwner() != Table || other->GetOwner() == Table) break;
      const int32_t n = mine->GetFieldNumber();
      if (n < 0 || n >= fields->Count()) break;
      const uint8_t relation = mineLeft ? p->Relation : vxSqlSwapRelation(p->Relation);
      uint8_t op = 0;
      switch (relation) {
        case vxsrEqual: op = static_cast<uint8_t>(TvxSqlRecordTest::TOp::Equal); break;
        case vxsrNotEqual: op = static_cast<uint8_t>(TvxSqlRecordTest::TOp::NotEqual); break;
        case vxsrLess: op = static_cast<uint8_t>(TvxSqlRecordTest::TOp::Less); break;
        case vxsrLessEqual: op = static_cast<uint8_t>(TvxSqlRecordTest::TOp::LessEqual); break;
        case vxsrGreater: op = static_cast<uint8_t>(TvxSqlRecordTest::TOp::Greater); break;
        case vxsrGreaterEqual: op = static_cast<uint8_t>(TvxSqlRecordTest::TOp::GreaterEqual); break;
        default: break;
      }
      if (relation < vxsrEqual || relation > vxsrGreaterEqual) break;
      levelPlan_.Compares.push_back(TLevelCompare{f, other, fields->GetField(n)->GetOffset(),
                                                  fields->GetNullBitmapOffset() + n / 8,
                                                  static_cast<uint8_t>(1u << (n % 8)), mine->sfpGetFieldType(), op});
    }
    if (levelPlan_.Compares.empty()) return nullptr;
    if (!levelTest_) levelTest_ = std::make_unique<TvxSqlRecordTest>();
    levelPlan_.State = 1;
  }
  if (levelPlan_.State < 0) return nullptr;
  TvxSqlRecordTest& test = *levelTest_;
  test.Clear();
  for (const TLevelCompare& c : levelPlan_.Compares) {
    // A factor marked for a scan answers its mark: the test stops before it.
    if (c.Factor->Fixed != 0) break;
    int64_t value = 0;
    if (!vxSqlReadIntegerColumn(c.Other, value)) continue;  // unknown for every record: no comparison
    if (!test.Add(!test.Active(), c.Offset, c.NullByte, c.NullMask, c.FieldType,
                  static_cast<TvxSqlRecordTest::TOp>(c.Op), false, value))
      break;
  }
  return test.Active() ? &test : nullptr;
}

bool TvxSqlRowRange::ChooseIndexForRange(TvxSqlContext* context) {
  TvxSqlFactorList& factors = *FilterFactors;
  struct TRelation {
    TvxSqlCondFactor* Factor;
    uint8_t Relation;
    int32_t FieldNumber;
    TvxSqlNode* Value;
  };
  // The key relation of a factor on this table; with `removeOnError` a
  // factor whose question raises is dropped from the filter list.
  auto relationOf = [&](size_t index, uint8_t lookup, bool removeOnError, TRelation& out) -> int {
    TvxSqlCondFactor* f = factors[index].get();
    uint8_t nullKey = 0, exact = 0, relation = 0;
    TvxSqlNode* value = nullptr;
    TvxSqlFieldProxy* field = nullptr;
    try {
      if (!f->IsKeyRelation(context, Table, lookup, nullKey, exact, value, relation, field) || field == nullptr)
        return 0;
    } catch (const std::exception&) {
      if (removeOnError) {
        factors.erase(factors.begin() + static_cast<std::ptrdiff_t>(index));
        return -1;
      }
      return 0;
    }
    out = TRelation{f, relation, field->GetFieldNumber(), value};
    return 1;
  };
  auto findEquality = [&](int32_t fieldNumber, TRelation& out) {
    for (size_t i = factors.size(); i-- > 0;) {
      TRelation r{};
      const int answer = relationOf(i, 1, true, r);
      if (answer == 1 && r.Relation == vxsrEqual && r.FieldNumber == fieldNumber &&
          dynamic_cast<TvxSqlSimpleExpression*>(r.Value) != nullptr) {
        out = r;
        return true;
      }
    }
    return false;
  };

  int32_t bestCount = 0;
  std::string bestName;
  TvxSqlIndexSegmentInfoArray bestSegments;
  bool bestHasRange = false;
  const int32_t indexCount = Table->GetIndexCount();
  for (int32_t ix = 0; ix < indexCount; ++ix) {
    const std::string name = Table->GetIndexName(ix);
    uint8_t duplicates = 0;
    std::string constraint;
    TvxSqlIndexSegmentInfoArray segments;
    int32_t segmentCount = 0;
    bool filtered = false;
    try {
      Table->GetIndexInfo(name, duplicates, constraint, segments, segmentCount, filtered);
    } catch (const std::exception&) {
      continue;
    }
    if (filtered || segmentCount <= 0) continue;
    int32_t count = 0;
    for (; count < segmentCount; ++count) {
      TRelation r{};
      if (!findEquality(segments[static_cast<size_t>(count)].FieldNumber, r)) break;
    }
    bool hasRange = false;
    if (count < segmentCount && segments[static_cast<size_t>(count)].Ascending) {
      for (size_t i = 0; i < factors.size() && !hasRange; ++i) {
        TRelation r{};
        if (relationOf(i, 0, false, r) == 1 && r.FieldNumber == segments[static_cast<size_t>(count)].FieldNumber &&
            (rrIsUpper(r.Relation) || rrIsLower(r.Relation)))
          hasRange = true;
      }
      if (hasRange) ++count;
    }
    if (count > bestCount) {
      bestCount = count;
      bestName = name;
      bestSegments = segments;
      bestHasRange = hasRange;
    }
  }
  if (bestCount == 0) return false;

  const size_t n = static_cast<size_t>(bestCount);
  std::vector<TvxVariant> low(n), high(n);
  const int32_t equalities = bestHasRange ? bestCount - 1 : bestCount;
  for (int32_t i = 0; i < equalities; ++i) {
    TRelation r{};
    if (!findEquality(bestSegments[static_cast<size_t>(i)].FieldNumber, r)) return false;
    rrKeyValue(context, r.Value, low[static_cast<size_t>(i)]);
    // R3, R220: an equality value no key can hold is left to the full scan.
    TvxSqlFieldProxy* field = Table->stpGetField(bestSegments[static_cast<size_t>(i)].FieldNumber);
    uint8_t relation = vxsrEqual;
    if (vxSqlIntegerKeyBound(field->sfpGetRealType(), low[static_cast<size_t>(i)], relation) ==
            TvxSqlIntegerKey::None ||
        !rrFits(field->sfpGetRealType(), low[static_cast<size_t>(i)]))
      return false;
    high[static_cast<size_t>(i)] = low[static_cast<size_t>(i)];
  }
  int32_t lowCount = bestCount, highCount = bestCount;
  bool lowIncl = true, highIncl = true;
  if (bestHasRange) {
    const int32_t fieldNumber = bestSegments[n - 1].FieldNumber;
    const uint8_t type = Table->stpGetField(fieldNumber)->sfpGetRealType();
    TRelation upper{}, lower{};
    bool hasUpper = false, hasLower = false;
    for (size_t i = 0; i < factors.size(); ++i) {
      TRelation r{};
      if (relationOf(i, 0, false, r) != 1 || r.FieldNumber != fieldNumber ||
          dynamic_cast<TvxSqlSimpleExpression*>(r.Value) == nullptr)
        continue;
      if (rrIsUpper(r.Relation)) {
        upper = r;  // a later factor of the same kind overrides an earlier one
        hasUpper = true;
      } else if (rrIsLower(r.Relation)) {
        lower = r;
        hasLower = true;
      }
    }
    // R220: a bound no key satisfies leaves the records to the full scan,
    // one every key satisfies is left out.
    if (hasUpper) {
      rrKeyValue(context, upper.Value, high[n - 1]);
      const TvxSqlIntegerKey fit = vxSqlIntegerKeyBound(type, high[n - 1], upper.Relation);
      if (fit == TvxSqlIntegerKey::None) return false;
      highIncl = upper.Relation == vxsrLessEqual;
      if (fit == TvxSqlIntegerKey::Unbounded || high[n - 1].IsNull() || !rrFits(type, high[n - 1])) hasUpper = false;
    }
    if (hasLower) {
      rrKeyValue(context, lower.Value, low[n - 1]);
      const TvxSqlIntegerKey fit = vxSqlIntegerKeyBound(type, low[n - 1], lower.Relation);
      if (fit == TvxSqlIntegerKey::None) return false;
      lowIncl = lower.Relation == vxsrGreaterEqual;
      if (fit == TvxSqlIntegerKey::Unbounded || low[n - 1].IsNull() || !rrFits(type, low[n - 1])) hasLower = false;
    }
    if (!hasUpper) highCount = bestCount - 1;
    if (!hasLower) lowCount = bestCount - 1;
  }
  Table->SetIndex(bestName);
  LowValues = low;
  HighValues = high;
  Table->SetRange(low, high, lowCount, highCount, lowIncl, highIncl, 0);
  return true;
}

// ==== TvxSqlRowRangeList =======================================================================

TvxSqlRowRangeList::~TvxSqlRowRangeList() = default;

TvxSqlRowRange* TvxSqlRowRangeList::Add(std::unique_ptr<TvxSqlRowRange> range) {
  Ranges.push_back(std::move(range));
  return Ranges.back().get();
}

TvxSqlRowRange* TvxSqlRowRangeList::InsertFirst(std::unique_ptr<TvxSqlRowRange> range) {
  Ranges.insert(Ranges.begin(), std::move(range));
  return Ranges.front().get();
}

std::unique_ptr<TvxSqlRowRange> TvxSqlRowRangeList::Delete(int32_t index) {
  (void)GetItem(index);
  std::unique_ptr<TvxSqlRowRange> out = std::move(Ranges[static_cast<size_t>(index)]);
  Ranges.erase(Ranges.begin() + index);
  return out;
}

void TvxSqlRowRangeList::Clear() { Ranges.clear(); }

TvxSqlRowRange* TvxSqlRowRangeList::GetItem(int32_t index) const {
  if (index < 0 || index >= GetCount()) throw EvxBaseException::CreateMsg("List index out of bounds");
  return Ranges[static_cast<size_t>(index)].get();
}

void TvxSqlRowRangeList::Assign(TvxSqlRowRangeList& source) {
  if (&source == this) return;
  Clear();
  for (auto& s : source.Ranges) {
    auto r = std::make_unique<TvxSqlRowRange>(s->Table);
    r->KeyRelation = std::move(s->KeyRelation);
    r->OuterJoinPartner = s->OuterJoinPartner;
    r->OuterJoin = s->OuterJoin;
    Ranges.push_back(std::move(r));
  }
  Outer = source.Outer;
}

bool TvxSqlRowRangeList::UsesFactor(const TvxSqlCondFactor* factor) const {
  for (auto& r : Ranges)
    if (r->KeyRelation && r->KeyRelation->Factor == factor) return true;
  return false;
}

int32_t TvxSqlRowRangeList::FindRangeDependingOn(TvxSqlContext* context, TvxSqlTableProxy* table) const {
  auto depends = [&](TvxSqlNode* value) {
    if (value == nullptr) return false;
    if (auto* e = dynamic_cast<TvxSqlSimpleExpression*>(value)) return e->DependsOn(context, table);
    if (auto* l = dynamic_cast<TvxSqlSimpleExpressionList*>(value)) return l->DependsOn(context, table);
    return false;
  };
  for (int32_t i = 0; i < GetCount(); ++i) {
    const TvxSqlKeyRelation* k = Ranges[static_cast<size_t>(i)]->KeyRelation.get();
    if (k == nullptr) continue;
    for (int32_t j = 0; j < k->GetSegmentCount(); ++j) {
      const TvxSqlKeySegment& s = k->GetSegment(j);
      if (depends(s.Value) || depends(s.SecondValue)) return i;
    }
  }
  return -1;
}

void TvxSqlRowRangeList::Run(TvxSqlContext* context, TvxSqlCondTerm* term, bool reverse, void* argument,
                             TvxSqlRowCallback callback, void* userData) {
  Reverse = reverse ? 1 : 0;
  Term = term;
  Callback = std::move(callback);
  UserData = userData;
  Argument = argument;
  if (Term != nullptr) Term->AssignLevels(context, this);
  if (Ranges.empty()) return;
  for (auto& r : Ranges) r->ResetProbe();  // RP1: planned again for this run
  rrlAssignLevelFactors(context);
  CurrentLevel = GetCount() - 1;
  rrlExecuteLevel(context);
}

void TvxSqlRowRangeList::rrlAssignLevelFactors(TvxSqlContext* context) {
  const int32_t count = GetCount();
  LevelFactors.resize(static_cast<size_t>(count));
  for (auto& level : LevelFactors) level.clear();
  if (Term == nullptr || Outer != 0) return;
  const auto levelOf = [count](const TvxSqlCondFactor* f) { return std::min(f->JoinLevel, count - 1); };
  // A single factor is implied by nothing kept before it (R6): its level
  // evaluates it, without the link classes made for it.
  if (Term->Factors.size() == 1) {
    TvxSqlCondFactor* f = Term->Factors[0].get();
    if (const int32_t level = levelOf(f); level >= 0) LevelFactors[static_cast<size_t>(level)].push_back(f);
    return;
  }
  std::vector<uint8_t> keep(Term->Factors.size(), 1);
  TColumnLinks links;
  std::vector<size_t> order;
  for (int32_t level = count - 1; level >= 0; --level) {
    // The key factor of the level's range is decided first: the range
    // holds it (often by its mark, without evaluating it), so the others
    // it implies are the ones left out.
    const TvxSqlKeyRelation* key = Ranges[static_cast<size_t>(level)]->KeyRelation.get();
    const TvxSqlCondFactor* keyFactor = key != nullptr ? key->Factor : nullptr;
    order.clear();
    for (size_t i = 0; i < Term->Factors.size(); ++i)
      if (levelOf(Term->Factors[i].get()) == level) order.push_back(i);
    std::stable_partition(order.begin(), order.end(),
                          [&](size_t i) { return Term->Factors[i].get() == keyFactor; });
    for (size_t i : order) {
      TLinkComparison c;
      if (!rrLinkComparison(context, Term->Factors[i].get(), c)) continue;
      if (links.Implies(c))
        keep[i] = 0;
      else
        links.Keep(c);
    }
    // Evaluated in the term's order.
    std::sort(order.begin(), order.end());
    for (size_t i : order)
      if (keep[i] != 0) LevelFactors[static_cast<size_t>(level)].push_back(Term->Factors[i].get());
  }
}

[[gnu::hot]] uint8_t TvxSqlRowRangeList::rrlEvaluateLevel(TvxSqlContext* context) {
  if (Term->Fixed != 0) return Term->Fixed == vxtsTrue ? vxtsTrue : vxtsFalse;
  if (Term->IsConstant(context)) return Term->CachedState;
  uint8_t s = vxtsTrue;
  for (TvxSqlCondFactor* f : LevelFactors[static_cast<size_t>(CurrentLevel)]) {
    const uint8_t fs = f->Evaluate(context);
    if (fs == vxtsFalse) return vxtsFalse;
    if (fs == vxtsUnknown) s = vxtsUnknown;
  }
  return s;
}

[[gnu::hot]] void TvxSqlRowRangeList::rrlExecuteLevel(TvxSqlContext* context) {
  RowProduced = 0;
  TvxSqlRowRange* range = Ranges[static_cast<size_t>(CurrentLevel)].get();
  range->Execute(context, this, Reverse != 0);
  if (Outer != 0 && RowProduced == 0 && CurrentLevel == 0) {
    // The NULL-extended row of an outer join whose inner table had no match.
    range->Table->SetNullRecord();
    if (Callback) Callback(UserData, context, Argument);
  }
}

bool TvxSqlRowRangeList::rrlCountsRuns(TvxSqlContext* context, const TvxSqlCondFactor* keyFactor) const {
  if (!CountRows || CurrentLevel != 0 || Outer != 0 || Stop != 0 ||
      (context != nullptr && context->ExtraConditions != nullptr))
    return false;
  if (Term == nullptr || LevelFactors.empty()) return Term == nullptr;
  for (const TvxSqlCondFactor* f : LevelFactors[0])
    if (f != keyFactor) return false;
  return true;
}

[[gnu::hot]] bool TvxSqlRowRangeList::rrlCountRows(TvxSqlContext* context, size_t n) {
  // R4 as the record step keeps it: where the count passes a multiple of 1024.
  const uint64_t before = RecordsVisited;
  RecordsVisited += n;
  if ((before >> 10) != (RecordsVisited >> 10)) vxCheckTimeout();
  // R110: nothing the level evaluates depends on the run's rows.
  if (n == 0 || (Term != nullptr && rrlEvaluateLevel(context) != vxtsTrue)) return true;
  bool goOn = true;
  if (Stop == 0) goOn = CountRows(n);
  RowProduced = 1;
  return Stop == 0 && goOn;
}

[[gnu::hot]] bool TvxSqlRowRangeList::rrlRecord(TvxSqlContext* context) {
  // 1. The pre-filter of a full scan (R1).
  if (context != nullptr && context->ExtraConditions != nullptr)
    for (TvxSqlNode* n : *context->ExtraConditions) {
      auto* f = dynamic_cast<TvxSqlCondFactor*>(n);
      if (f != nullptr && f->Evaluate(context) != vxtsTrue) return true;
    }
  // 2. R4: the time-out check once every 1024 records.
  const uint64_t before = RecordsVisited++;
  if ((before & 1023u) == 1023u) vxCheckTimeout();
  // 3. Above the innermost level: descend when the partial row may qualify.
  if (CurrentLevel > 0) {
    if (Outer != 0 || Term == nullptr || rrlEvaluateLevel(context) == vxtsTrue) {
      // This level's pre-filter decided its record already: the deeper
      // scans do not test it again for each of theirs (R1 holds per scan).
      std::vector<TvxSqlNode*>* prefilter = context != nullptr ? context->ExtraConditions : nullptr;
      if (context != nullptr) context->ExtraConditions = nullptr;
      --CurrentLevel;
      try {
        rrlExecuteLevel(context);
      } catch (...) {
        ++CurrentLevel;
        if (context != nullptr) context->ExtraConditions = prefilter;
        throw;
      }
      ++CurrentLevel;
      if (context != nullptr) context->ExtraConditions = prefilter;
    }
    return Stop == 0;
  }
  // 4. The innermost level: a finished row (R6: the levels outside held
  // theirs; the inner side of an outer join tests the whole term here).
  if (Term != nullptr && (Outer != 0 ? Term->Evaluate(context) : rrlEvaluateLevel(context)) != vxtsTrue) return true;
  bool goOn = true;
  if (Stop == 0 && Callback) goOn = Callback(UserData, context, Argument);
  RowProduced = 1;
  return Stop == 0 && goOn;
}
