// Aggregates: counters, the aggregate node, its list and factor, the distinct value set, the variant hash and the scalar sub-query factor.
#include "vxsqlAggregates.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "vxosNls.h"
#include "vxsdConst.h"
#include "vxsdDataDictionary.h"
#include "vxsqlBaseStream.h"
#include "vxsqlCompareFast.h"
#include "vxsqlCondExpTypes.h"
#include "vxsqlLiterals.h"
#include "vxsqlNativeComparers.h"
#include "vxsqlProxiesTable.h"
#include "vxsqlProxiesField.h"
#include "vxsqlSimpleFunc.h"

namespace {

// The variant kinds the sums and statistics use.
bool IsNumericKind(const TvxVariant& v) {
  const TvxVarType t = v.VarType();
  return (t >= vxvtSmallint && t <= vxvtCurrency) || (t >= vxvtShortInt && t <= vxvtInt64);
}

bool IsIntegerKind(const TvxVariant& v) {
  const TvxVarType t = v.VarType();
  return t == vxvtSmallint || t == vxvtInteger || (t >= vxvtShortInt && t <= vxvtInt64);
}

bool IsNullValue(const TvxVariant& v) { return v.IsNull() || v.IsEmpty(); }

// Field types DISTINCT cannot handle.
bool DistinctUnsupported(uint8_t type) {
  switch (type) {
    case vxtInterval: case vxtBlob: case vxtBlobMemo: case vxtBlobGraphic: case vxtByteArray: case vxtRecRev:
    case vxtBlobWideMemo:
      return true;
    default:
      return type > vxtFmtBCD;
  }
}

const char* TypeSqlName(uint8_t type) { return type < vxFieldTypeCount ? vxFieldTypeSqlNames[type] : ""; }

std::u16string TrimmedText(const std::u16string& s) {
  size_t a = 0, b = s.size();
  auto strip = [](char16_t c) { return c < u'!' && c != u'\r' && c != u'\n'; };
  while (a < b && strip(s[a])) ++a;
  while (b > a && strip(s[b - 1])) --b;
  return s.substr(a, b - a);
}

std::u16string UpperKey(const std::u16string& s) { return vxSqlWideUpperCase(s, nullptr); }

}  // namespace

const char* vxSqlAggregateName(uint8_t kind) {
  static const char* const names[] = {"COUNT", "MIN", "MAX", "SUM", "AVG", "MED", "STD", "LIST"};
  return kind <= vxakList ? names[kind] : "";
}

// ---- counters ----------------------------------------------------------------------------------

TvxVariant TAggCounter::GetMax() { throw EvxBaseException::CreateMsg("Not implemented"); }
TvxVariant TAggCounter::GetMin() { throw EvxBaseException::CreateMsg("Not implemented"); }
TvxVariant TAggCounter::GetSum() { throw EvxBaseException::CreateMsg("Not implemented"); }
TvxVariant TAggCounter::GetAvg() { throw EvxBaseException::CreateMsg("Not implemented"); }
TvxVariant TAggCounter::GetMed() { throw EvxBaseException::CreateMsg("Not implemented"); }
TvxVariant TAggCounter::GetStd() { throw EvxBaseException::CreateMsg("Not implemented"); }
std::u16string TAggCounter::GetList() { throw EvxBaseException::CreateMsg("Not implemented"); }
void TAggCounter::AddRow() { throw EvxBaseException::CreateMsg("Should not get here"); }
void TAggCounter::Reset() { throw EvxBaseException::CreateMsg("Not implemented"); }

TvxVariant TAggCounterMin::GetMin() { return Count == 0 ? TvxVariant::Null() : Value; }
void TAggCounterMin::AddValue(const TvxVariant& value) {
  ++Count;  // A1
  if (Count == 1 || CompareVariantsFast(value, Value, 0, 0) == vxcfLess) Value = value;
}
void TAggCounterMin::Reset() {
  Count = 0;
  Value = TvxVariant();
}

TvxVariant TAggCounterMax::GetMax() { return Count == 0 ? TvxVariant::Null() : Value; }
void TAggCounterMax::AddValue(const TvxVariant& value) {
  ++Count;  // A1
  if (Count == 1 || CompareVariantsFast(value, Value, 0, 0) == vxcfGreater) Value = value;
}
void TAggCounterMax::Reset() {
  Count = 0;
  Value = TvxVariant();
}

TvxVariant TAggCounterSum::GetSum() {
  if (Count == 0) return TvxVariant::Null();
  // A4: an exact integer sum that fits answers as an integer.
  if (AllIntegers && IntSum >= INT64_MIN && IntSum <= INT64_MAX) return TvxVariant(static_cast<int64_t>(IntSum));
  return TvxVariant(Sum);
}
void TAggCounterSum::AddValue(const TvxVariant& value) {
  ++Count;  // A1
  if (!IsNumericKind(value)) return;
  if (IsIntegerKind(value))
    IntSum += value.AsInt64();
  else
    AllIntegers = false;
  Sum += value.AsDouble();
}
void TAggCounterSum::Reset() {
  Count = 0;
  Sum = 0;
  IntSum = 0;
  AllIntegers = true;
}

TvxVariant TAggCounterAvg::GetAvg() { return Count == 0 ? TvxVariant::Null() : TvxVariant(Sum / static_cast<double>(Count)); }
void TAggCounterAvg::AddValue(const TvxVariant& value) {
  ++Count;  // A1
  if (IsNumericKind(value)) Sum += value.AsDouble();
}
void TAggCounterAvg::Reset() {
  Count = 0;
  Sum = 0;
}

TvxVariant TAggCounterMed::GetMed() {
  if (Values.empty()) return TvxVariant::Null();
  if (Values.size() == 1) return TvxVariant(Values[0]);
  std::vector<double> v = Values;
  vxSqlSortDoubles(v, 0, static_cast<int64_t>(v.size()) - 1);
  const size_t n = v.size();
  if (n % 2 == 1) return TvxVariant(v[n / 2]);
  return TvxVariant((v[n / 2 - 1] + v[n / 2]) / 2.0);
}
void TAggCounterMed::AddValue(const TvxVariant& value) {
  ++Count;  // A1
  if (!IsNumericKind(value)) return;
  Values.resize(static_cast<size_t>(Count), 0.0);
  Values.back() = value.AsDouble();
}
void TAggCounterMed::Reset() {
  Count = 0;
  Values.clear();
}

TvxVariant TAggCounterStd::GetStd() {
  if (Values.empty()) return TvxVariant::Null();
  if (Values.size() == 1) return TvxVariant(int32_t{0});
  const double mean = Sum / static_cast<double>(Count);
  double squares = 0;
  for (double v : Values) squares += (v - mean) * (v - mean);
  return TvxVariant(std::sqrt(squares / static_cast<double>(Values.size() - 1)));
}
void TAggCounterStd::AddValue(const TvxVariant& value) {
  ++Count;  // A1
  if (!IsNumericKind(value)) return;
  const double d = value.AsDouble();
  Sum += d;
  Values.resize(static_cast<size_t>(Count), 0.0);
  Values.back() = d;
}
void TAggCounterStd::Reset() {
  Count = 0;
  Sum = 0;
  Values.clear();
}

std::u16string TAggCounterList::GetList() {
  if (!Items) return std::u16string();
  std::u16string text;
  for (const std::u16string& s : *Items) text += s + u"\r\n";
  for (char16_t& c : text) {
    if (c == u'\n')
      c = u' ';
    else if (c == u'\r')
      c = u',';
  }
  while (!text.empty() && (text.back() == u' ' || text.back() == u',')) text.pop_back();
  std::u16string out;
  for (char16_t c : text) {
    if (c == 14)
      out += u"\r\n";
    else
      out += c;
  }
  return out;
}

void TAggCounterList::AddValue(const TvxVariant& value) {
  ++Count;  // A1
  if (!value.IsString()) return;
  std::u16string s = TrimmedText(value.AsOleStr());
  std::u16string t;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == u'\r' && i + 1 < s.size() && s[i + 1] == u'\n') {
      t += char16_t(14);
      ++i;
    } else {
      t += s[i];
    }
  }
  if (!Items) Items = std::make_unique<std::vector<std::u16string>>();
  const std::u16string key = UpperKey(t);
  auto less = [](const std::u16string& a, const std::u16string& k) { return UpperKey(a) < k; };
  auto it = std::lower_bound(Items->begin(), Items->end(), key, less);
  if (it != Items->end() && UpperKey(*it) == key) return;  // the first of equal-but-case stays
  Items->insert(it, t);
}

void TAggCounterList::Reset() {
  Count = 0;
  Items.reset();
}

// ---- variant hash and distinct set ----------------------------------------------------------

uint32_t vxSqlVariantHash(const TvxVariant& value, const TvxLocaleDescriptor* locale, std::vector<uint8_t>& buffer) {
  switch (value.VarType()) {
    case vxvtSmallint: case vxvtBoolean:
      return static_cast<uint32_t>(static_cast<int32_t>(static_cast<int16_t>(value.RawInt())));
    case vxvtInteger: case vxvtLongWord:
      return static_cast<uint32_t>(value.RawInt());
    case vxvtSingle: {
      const float f = static_cast<float>(value.RawFloat());
      uint32_t bits = 0;
      std::memcpy(&bits, &f, sizeof bits);
      return bits;
    }
    case vxvtDouble: case vxvtDate: {
      const double d = value.RawFloat();
      uint64_t bits = 0;
      std::memcpy(&bits, &d, sizeof bits);
      return static_cast<uint32_t>(bits) ^ static_cast<uint32_t>(bits >> 32);
    }
    case vxvtCurrency: case vxvtInt64: {
      const uint64_t bits = static_cast<uint64_t>(value.RawInt());
      return static_cast<uint32_t>(bits) ^ static_cast<uint32_t>(bits >> 32);
    }
    case vxvtShortInt:
      return static_cast<uint32_t>(static_cast<int32_t>(static_cast<int8_t>(value.RawInt())));
    case vxvtByte:
      return static_cast<uint32_t>(static_cast<uint8_t>(value.RawInt()));
    case vxvtWord:
      return static_cast<uint32_t>(static_cast<uint16_t>(value.RawInt()));
    case vxvtOleStr:
      return vxSqlSortKeyHash(value.RawOleStr(), locale ? locale->GetLocale() : 0,
                              locale ? locale->GetCompareFlags() : 0, buffer);
    default:
      return 0;
  }
}

uint32_t vxSqlSortKeyHash(std::u16string text, uint32_t locale, uint32_t flags, std::vector<uint8_t>& buffer) {
  if (text.empty()) text = u" ";
  flags |= vxos::LCMAP_SORTKEY;
  const int n = vxos::LCMapStringW(locale, flags, text.data(), static_cast<int>(text.size()), nullptr, 0);
  if (n <= 0) return 0;
  buffer.assign(static_cast<size_t>(n), 0);
  const int written = vxos::LCMapStringW(locale, flags, text.data(), static_cast<int>(text.size()),
                                         reinterpret_cast<char16_t*>(buffer.data()), n);
  uint32_t h = 0;
  for (int i = 0; i < written && i < n && buffer[static_cast<size_t>(i)] != 0; ++i)
    h = buffer[static_cast<size_t>(i)] ^ ((h << 1) | (h >> 31));
  return h;
}

uint32_t vxSqlVariantHash(const TvxVariant& value, const TvxLocaleDescriptor* locale) {
  std::vector<uint8_t> buffer;
  return vxSqlVariantHash(value, locale, buffer);
}

TvxSqlUniqueVariantList::TvxSqlUniqueVariantList(const TvxLocaleDescriptor* locale)
    : buckets_(kBuckets, nullptr), locale_(locale) {}

// The value a number is hashed by in the set: equal numbers of different
// kinds (an INTEGER -1 and a 64-bit -1, 2 and 2.0, 0.0 and -0.0) compare
// equal, so they must meet in one chain.
static TvxVariant HashForm(const TvxVariant& value) {
  switch (value.VarType()) {
    case vxvtSmallint: case vxvtInteger: case vxvtLongWord: case vxvtShortInt: case vxvtByte: case vxvtWord:
      return TvxVariant(int64_t{value.AsInt64()});
    case vxvtSingle: case vxvtDouble: {
      const double d = value.AsDouble();
      if (std::floor(d) == d && std::fabs(d) < 9.0e18) return TvxVariant(static_cast<int64_t>(d));
      return TvxVariant(d);
    }
    default:
      return value;
  }
}

bool TvxSqlUniqueVariantList::Add(const TvxVariant& value) {
  const uint32_t b = vxSqlVariantHash(HashForm(value), locale_) % kBuckets;
  for (TSqlHashEntry* e = buckets_[b]; e; e = e->Next) {
    // Values of kinds that cannot be compared (a text and a number met in
    // one chain) are different values.
    try {
      if (CompareVariantsFastNullEqual(e->Value, value, 0, 0) == vxcfEqual) return false;
    } catch (const EvxVariantError&) {
    }
  }
  auto* e = new TSqlHashEntry;
  e->Value = value;
  e->Next = buckets_[b];
  buckets_[b] = e;
  ++count_;
  return true;
}

void TvxSqlUniqueVariantList::Clear() {
  for (TSqlHashEntry*& head : buckets_) {
    while (head) {
      TSqlHashEntry* n = head->Next;
      delete head;
      head = n;
    }
  }
  count_ = 0;
}

// ---- TvxSqlAggregate ------------------------------------------------------------------------------

TvxSqlAggregate::~TvxSqlAggregate() { ReleaseCounter(); }

uint8_t TvxSqlAggregate::GetResultType(TvxSqlContext* context) {
  if (Kind == vxakCount) return vxtInt64;
  if (!Argument) return vxtDouble;
  const uint8_t t = Argument->GetResultType(context);
  if (Kind == vxakList) {
    switch (t) {
      case vxtChar: case vxtWideChar: case vxtBlobMemo: case vxtShortString: case vxtNullString: case vxtWideString:
      case vxtBlobWideMemo:
        return vxtNullString;
      default:
        throw EvxSqlException::CreateMsg("The LIST aggregate function expects an argument of character type");
    }
  }
  if (t >= vxtByte && t <= vxtAutoInc) return Kind == vxakSum ? static_cast<uint8_t>(vxtInt64) : t;
  if (t == vxtSingle || t == vxtDouble) return Kind == vxakSum ? static_cast<uint8_t>(vxtDouble) : t;
  if (t == vxtExtended || t == vxtCurrency || t == vxtBCD || t == vxtFmtBCD) return t;
  if (Kind == vxakAvg || Kind == vxakMed || Kind == vxakStd) return vxtDouble;
  return t;
}

int32_t TvxSqlAggregate::GetResultDecimals(TvxSqlContext* context) {
  if (Kind == vxakCount) return 0;
  if (!Argument) return 2;
  return Argument->GetResultDecimals(context);
}

int32_t TvxSqlAggregate::GetResultSize(TvxSqlContext* context) {
  if (Kind == vxakList) return 4096;
  if (!Argument) return 0;
  if (Kind == vxakSum) {
    const uint8_t t = GetResultType(context);
    if (t == vxtBCD || t == vxtFmtBCD) return 20 - GetResultDecimals(context);
  }
  return Argument->GetResultSize(context);
}

void TvxSqlAggregate::Assign(const TvxSqlNode& source) {
  snCheckAssign(source);
  const auto& s = static_cast<const TvxSqlAggregate&>(source);
  Kind = s.Kind;
  Distinct = s.Distinct;
  Argument.reset(s.Argument ? static_cast<TvxSqlSimpleExpression*>(s.Argument->Clone(this).release()) : nullptr);
}

bool TvxSqlAggregate::IsEqual(const TvxSqlNode* other) const {
  if (!other || &other->GetClassInfo() != &GetClassInfo()) return false;
  const auto* o = static_cast<const TvxSqlAggregate*>(other);
  return Kind == o->Kind && Distinct == o->Distinct && vxSqlNodesEqual(Argument.get(), o->Argument.get());
}

void TvxSqlAggregate::LoadFromStream(TvxSqlPSMReader& reader) {
  const int32_t kind = reader.ReadInteger();
  if (kind < 0 || kind > vxakList) throw EvxSqlPSMException::CreateCode(vxec::IncompatibleStream);
  Kind = static_cast<uint8_t>(kind);
  Distinct = reader.ReadBoolean() ? 1 : 0;
  if (reader.ReadBoolean())
    Argument = reader.ReadNodeAs<TvxSqlSimpleExpression>(this);
  else
    Argument.reset();
}

void TvxSqlAggregate::SaveToStream(TvxSqlPSMWriter& writer) const {
  writer.WriteInteger(Kind);
  writer.WriteBoolean(Distinct != 0);
  writer.WriteBoolean(Argument != nullptr);
  if (Argument) writer.WriteNode(*Argument);
}

void TvxSqlAggregate::GetSQL(std::u16string& text) const {
  text = u" " + vxSqlWide(vxSqlAggregateName(Kind)) + u"(";
  if (Argument)
    text += (Distinct ? u" DISTINCT" : u" ALL") + Argument->SQLText();
  else
    text += u"*";
  text += u")";
}

void TvxSqlAggregate::EnumNodes(const TvxSqlEnumNodesCallback& callback, void* userData, void* data, bool deep) {
  callback(userData, this, data);
  if (Argument) Argument->EnumNodes(callback, userData, data, deep);
}

void TvxSqlAggregate::AddToList(TvxSqlAggregateList* list) {
  if (list) list->Add(this);
}

void TvxSqlAggregate::MarkOwnerSelect(TvxSqlNode* select) {
  if (select && vxSqlClassRefs.MarkAggregateSelect) vxSqlClassRefs.MarkAggregateSelect(select);
}

void TvxSqlAggregate::saCreateCounter() {
  ReleaseCounter();
  switch (Kind) {
    case vxakCount: Counter = std::make_unique<TAggCounterCount>(); break;
    case vxakMin: Counter = std::make_unique<TAggCounterMin>(); break;
    case vxakMax: Counter = std::make_unique<TAggCounterMax>(); break;
    case vxakSum: Counter = std::make_unique<TAggCounterSum>(); break;
    case vxakAvg: Counter = std::make_unique<TAggCounterAvg>(); break;
    case vxakMed: Counter = std::make_unique<TAggCounterMed>(); break;
    case vxakStd: Counter = std::make_unique<TAggCounterStd>(); break;
    case vxakList: Counter = std::make_unique<TAggCounterList>(); break;
    default: StatementError("Invalid aggregate kind");
  }
}

void TvxSqlAggregate::StartForField(TvxSqlFieldProxy* field) {
  if (!field) StatementError("Aggregate started without a source");
  if (Distinct && DistinctUnsupported(field->sfpGetRealType()))
    StatementError(vxFormat("The column %s has a data type (%s), which is not supported in DISTINCT operations",
                            field->sfpGetName().c_str(), TypeSqlName(field->sfpGetRealType())));
  saCreateCounter();
  SourceField = field;
  SourceExpression = nullptr;
  if (auto* table = dynamic_cast<TvxSqlTableFieldProxy*>(field); table && !Distinct && !table->sfpIsBlob())
    switch (table->sfpGetFieldType() & 0x7F) {
      // Integer Variants: SUM adds the number, COUNT counts it.
      case vxtByte: case vxtWord16: case vxtInt8: case vxtInt16: case vxtInt32:
        if (Kind == vxakSum || Kind == vxakCount) saNativeSource_ = table;
        break;
      // Types whose every stored value is a Variant that is not NULL: COUNT
      // needs only the NULL flag.
      case vxtWord32: case vxtAutoInc: case vxtInt64: case vxtSingle: case vxtDouble: case vxtCurrency: case vxtBCD:
      case vxtDate: case vxtTime: case vxtDateTime:
        if (Kind == vxakCount) saNativeSource_ = table;
        break;
      default: break;
    }
  if (Distinct) DistinctSet = std::make_unique<TvxSqlUniqueVariantList>(field->sfpGetLocale());
}

void TvxSqlAggregate::StartForExpression(TvxSqlContext* context) {
  if (Distinct && Argument) {
    const uint8_t t = Argument->GetResultType(context);
    if (DistinctUnsupported(t)) {
      std::string text = TvxVariant(Argument->SQLText()).AsString();
      const size_t a = text.find_first_not_of(' ');
      const size_t b = text.find_last_not_of(' ');
      text = a == std::string::npos ? std::string() : text.substr(a, b - a + 1);
      StatementError(vxFormat("The expression \"%s\" has a data type (%s), which is not supported in DISTINCT operations",
                              text.c_str(), TypeSqlName(t)));
    }
  }
  saCreateCounter();
  SourceField = nullptr;
  SourceExpression = Argument.get();
  saNativeSource_ = nullptr;
  if (Distinct && Kind != vxakMin && Kind != vxakMax)
    DistinctSet = std::make_unique<TvxSqlUniqueVariantList>(Argument ? Argument->GetLocaleDescriptor(context) : nullptr);
}

void TvxSqlAggregate::ResetCounter() {
  if (Counter) Counter->Reset();
  if (DistinctSet) DistinctSet->Clear();  // A2
}

void TvxSqlAggregate::saReadSource(TvxSqlContext* context, TvxVariant& value) {
  if (SourceField)
    SourceField->GetValue(context, value);
  else if (SourceExpression)
    SourceExpression->GetValue(context, value);
  else
    value = TvxVariant::Null();
}

void TvxSqlAggregate::Accumulate(TvxSqlContext* context) {
  if (!Counter) StatementError("Aggregate used before it was started");
  if (saNativeSource_) {
    if (saNativeSource_->IsNull()) return;
    if (Kind == vxakCount) {
      Counter->AddRow();
    } else {
      int64_t n = 0;
      bool null = false;
      vxSqlReadIntegerField(saNativeSource_, n, null);
      static_cast<TAggCounterSum*>(Counter.get())->AddInteger(n);
    }
    return;
  }
  const bool hasSource = SourceField || SourceExpression;
  if (Kind == vxakCount) {
    if (!hasSource) {
      Counter->AddRow();
      return;
    }
    TvxVariant v;
    saReadSource(context, v);
    if (!IsNullValue(v) && (!Distinct || !DistinctSet || DistinctSet->Add(v))) Counter->AddRow();
    return;
  }
  TvxVariant v;
  saReadSource(context, v);
  if (IsNullValue(v)) return;
  if (Distinct && Kind != vxakMin && Kind != vxakMax && DistinctSet && !DistinctSet->Add(v)) return;  // A2
  Counter->AddValue(v);
}

bool TvxSqlAggregate::CountsRowsAlone() const {
  return Kind == vxakCount && !Argument && !Distinct && Counter && !saNativeSource_ && !SourceField &&
         !SourceExpression;
}

void TvxSqlAggregate::AccumulateRows(int64_t rows) {
  if (!CountsRowsAlone()) StatementError("Aggregate used before it was started");
  Counter->Count += rows;  // as AddRow once per row
}

void TvxSqlAggregate::GetValue(TvxSqlContext* context, TvxVariant& value) {
  if (!Counter) {
    value = TvxVariant(int32_t{0});
    return;
  }
  switch (Kind) {
    case vxakCount: value = TvxVariant(Counter->Count); break;
    case vxakMin: value = Counter->GetMin(); break;
    case vxakMax: value = Counter->GetMax(); break;
    case vxakSum: value = Counter->GetSum(); break;
    case vxakMed: value = Counter->GetMed(); break;
    case vxakStd: value = Counter->GetStd(); break;
    case vxakList: value = TvxVariant(Counter->GetList()); break;
    case vxakAvg: {
      TvxVariant avg = Counter->GetAvg();
      if (vxSqlIsIntegerClass(GetResultType(context))) {
        if (IsNullValue(avg))
          value = TvxVariant(int32_t{0});
        else
          value = TvxVariant(static_cast<int64_t>(std::trunc(avg.AsDouble())));
      } else {
        value = avg;
      }
      break;
    }
    default: value = TvxVariant::Null();
  }
}

void TvxSqlAggregate::ReleaseCounter() {
  Counter.reset();
  DistinctSet.reset();
  SourceField = nullptr;
  SourceExpression = nullptr;
  saNativeSource_ = nullptr;
}

std::string TvxSqlAggregate::GetName() const {
  std::string n = std::string(vxSqlAggregateName(Kind)) + "(";
  if (Distinct) n += "DISTINCT ";
  if (Argument) {
    TvxSqlFac* f = Argument->SingleFactor();
    n += f ? f->GetName() : "EXPR";
  }
  return n + ")";
}

bool TvxSqlAggregate::AcceptsArgumentType(TvxSqlContext* context) {
  if (Kind != vxakSum && Kind != vxakAvg && Kind != vxakMed && Kind != vxakStd) return true;
  if (!Argument) return true;
  return vxSqlIsNumericClass(Argument->GetResultType(context));
}

void TvxSqlAggregate::CheckType(TvxSqlContext* context, uint8_t fieldType) {
  if (vxSqlIsNumericClass(fieldType)) return;
  const uint8_t r = GetResultType(context);
  auto isDate = [](uint8_t t) { return t == vxtDate || t == vxtTime || t == vxtDateTime; };
  if (r == fieldType || (isDate(r) && isDate(fieldType))) return;
  // Text of any kind serves where text is expected (CHAR_LENGTH(MAX(c)),
  // SUBSTRING(MIN(c) FROM 2)), as for every other text operand.
  if (vxSqlIsCharacterClass(fieldType) && vxSqlIsCharacterClass(r)) return;
  TypeMismatchError("");
}

TvxLocaleDescriptor* TvxSqlAggregate::GetLocaleDescriptor(TvxSqlContext* context) {
  return Argument ? Argument->GetLocaleDescriptor(context) : nullptr;
}

// ---- factors ----------------------------------------------------------------------------------------

void TvxSqlFacAgg::GetValue(TvxSqlContext* context, TvxVariant& value) {
  foCheckOperand();
  Agg()->GetValue(context, value);
  fcApplyMinus(value);
}

void TvxSqlFacAgg::Unbind() {
  if (Operand) Agg()->Unbind();
  TvxSqlFac::Unbind();
}

const TvxClassInfo& TvxSqlFacSub::foOperandClass() const {
  return vxSqlClassRefs.Select ? *vxSqlClassRefs.Select : TvxSqlRootNode::ClassInfo();
}

uint8_t TvxSqlFacSub::GetResultType(TvxSqlContext* context) { return TvxSqlFac::GetResultType(context); }

void TvxSqlFacSub::CheckType(TvxSqlContext* context, uint8_t fieldType) {
  foCheckOperand();
  vxSqlCheckAcceptance(fieldType, GetResultType(context), true, false);
}

bool TvxSqlFacSub::CollectTableColumns(const std::string& table, std::vector<std::string>& names) {
  foCheckOperand();
  if (!vxSqlClassRefs.Subquery.CollectTableColumns) return false;
  return vxSqlClassRefs.Subquery.CollectTableColumns(Query(), table, names);
}

bool TvxSqlFacSub::DependsOn(TvxSqlContext* context, TvxSqlTableProxy* table) {
  foCheckOperand();
  return vxSqlClassRefs.Subquery.DependsOn && vxSqlClassRefs.Subquery.DependsOn(Query(), context, table);
}

TvxLocaleDescriptor* TvxSqlFacSub::GetLocaleDescriptor(TvxSqlContext* context) {
  foCheckOperand();
  return vxSqlClassRefs.Subquery.Locale ? vxSqlClassRefs.Subquery.Locale(Query(), context) : nullptr;
}

void TvxSqlFacSub::GetValue(TvxSqlContext* context, TvxVariant& value) {
  foCheckOperand();
  if (!vxSqlClassRefs.Subquery.ScalarValue) RaiseNotImplemented("scalar sub-query");
  vxSqlClassRefs.Subquery.ScalarValue(Query(), context, value);
  fcApplyMinus(value);
}

bool TvxSqlFacSub::IsCorrelated(TvxSqlContext* context) {
  foCheckOperand();
  return vxSqlClassRefs.Subquery.IsCorrelated && vxSqlClassRefs.Subquery.IsCorrelated(Query(), context);
}

void TvxSqlFacSub::Unbind() {
  if (Operand) Query()->Reset();
  TvxSqlFac::Unbind();
}
