// Fields of the dataset framework.
#include "vxdfFields.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <strings.h>

#include "vxdfDataSet.h"
#include "vxllStreams.h"
#include "vxllWideStrings.h"

namespace {
const TvxFormatSettings& FS() { return vxGlobalFormatSettings(); }

template <class T>
T Load(const std::vector<uint8_t>& b) {
  T v;
  std::memcpy(&v, b.data(), sizeof v);
  return v;
}
template <class T>
void StoreTo(TField* f, const T& v) {
  f->SetData(&v);
}

bool SameFieldText(std::string_view a, std::string_view b) {
  return a.size() == b.size() && strncasecmp(a.data(), b.data(), a.size()) == 0;
}

std::string Trimmed(std::string_view s) {
  size_t b = 0, e = s.size();
  while (b < e && static_cast<unsigned char>(s[b]) <= ' ') ++b;
  while (e > b && static_cast<unsigned char>(s[e - 1]) <= ' ') --e;
  return std::string(s.substr(b, e - b));
}
}  // namespace

// ---- Date and time buffer values -------------------------------------------------
int32_t vxdfDateTimeToDays(TvxDateTime value) { return vxDateTimeToTimeStamp(value).Date; }
int32_t vxdfDateTimeToMSecs(TvxDateTime value) { return vxDateTimeToTimeStamp(value).Time; }
double vxdfDateTimeToStamp(TvxDateTime value) { return vxTimeStampToMSecs(vxDateTimeToTimeStamp(value)); }
TvxDateTime vxdfDaysToDateTime(int32_t days) {
  TvxDateTimeTimeStamp s;
  s.Date = days;
  s.Time = 0;
  return vxTimeStampToDateTime(s);
}
TvxDateTime vxdfMSecsToDateTime(int32_t msecs) { return static_cast<double>(msecs) / vxMSecsPerDay; }
TvxDateTime vxdfStampToDateTime(double stamp) { return vxTimeStampToDateTime(vxMSecsToTimeStamp(stamp)); }

// ---- TField ----------------------------------------------------------------------
TField::TField(TvxComponentRoot* owner) : TvxComponentRoot(owner) {}

TField::~TField() { SetDataSet(nullptr); }

void TField::SetDataSet(TDataSet* dataSet) {
  if (dataSet == dataSet_) return;
  if (dataSet_) dataSet_->RemoveField(this);
  if (dataSet) dataSet->AddField(this);
}

void TField::SetFieldName(std::string_view name) {
  if (dataSet_ && dataSet_->GetActive()) vxdfDatabaseError(vxdfmsg::DataSetOpen, dataSet_);
  fieldName_ = name;
}

void TField::SetSize(int32_t size) {
  if (dataSet_ && dataSet_->GetActive()) vxdfDatabaseError(vxdfmsg::DataSetOpen, dataSet_);
  size_ = size;
}

void TField::SetFieldKind(TFieldKind kind) {
  if (dataSet_ && dataSet_->GetActive()) vxdfDatabaseError(vxdfmsg::DataSetOpen, dataSet_);
  fieldKind_ = kind;
}

bool TField::GetCanModify() const {
  if (readOnly_ || !dataSet_) return false;
  if (fieldKind_ != fkData && fieldKind_ != fkInternalCalc) return false;
  return dataSet_->GetCanModify();
}

[[gnu::always_inline]] inline bool TField::DirectRecord(const uint8_t*& record) const {
  const TDataSet& d = *dataSet_;
  if (d.state_ == dsBrowse)
    record = d.recordCount_ > 0 ? d.buffers_[static_cast<size_t>(d.activeRecord_)] : nullptr;
  else if (d.state_ == dsBlockRead)
    record = *d.directBlockRecord_;
  else
    return false;
  return true;
}

[[gnu::always_inline]] inline int TField::ReadDirect(void* buffer) const {
  // directSize_ is set only while the field is bound to its dataset.
  if (!directSize_ || !dataSet_->directReads_) return -1;
  const uint8_t* record;
  if (!DirectRecord(record)) return -1;
  if (!record || (record[directNullAt_] & directNullMask_)) return 0;
  if (buffer) {
    const uint8_t* value = record + directOffset_;
    if (directSize_ == 4)
      std::memcpy(buffer, value, 4);
    else if (directSize_ == 8)
      std::memcpy(buffer, value, 8);
    else
      std::memcpy(buffer, value, 2);
  }
  return 1;
}

[[gnu::always_inline]] inline int TField::ReadDirect4(int32_t& value) const {
  if (directSize_ != 4 || !dataSet_->directReads_) return -1;
  const uint8_t* record;
  if (!DirectRecord(record)) return -1;
  if (!record || (record[directNullAt_] & directNullMask_)) return 0;
  std::memcpy(&value, record + directOffset_, 4);
  return 1;
}

bool TField::GetData(void* buffer) const {
  if (!dataSet_) vxdfDatabaseErrorFmt(this, "Field '%s' has no dataset", fieldName_.c_str());
  const int direct = ReadDirect(buffer);
  if (direct >= 0) return direct > 0;
  return dataSet_->GetFieldData(const_cast<TField*>(this), buffer);
}

void TField::SetData(const void* buffer) {
  if (!dataSet_) vxdfDatabaseErrorFmt(this, "Field '%s' has no dataset", fieldName_.c_str());
  dataSet_->SetFieldData(this, buffer);
}

bool TField::IsNull() const { return !GetData(nullptr); }

void TField::Validate(const void* buffer) {
  (void)buffer;
  if (OnValidate) OnValidate(this);
}

void TField::Change() {
  if (OnChange) OnChange(this);
}

bool TField::ReadNative(std::vector<uint8_t>& buffer) const {
  buffer.assign(static_cast<size_t>(std::max(GetDataSize(), 1)), 0);
  return GetData(buffer.data());
}

void TField::AccessError(const char* typeName) const {
  vxdfDatabaseErrorFmt(nullptr, vxdfmsg::FieldAccessError, GetDisplayName().c_str(), typeName);
}
void TField::InvalidValue(const std::string& text) const {
  vxdfDatabaseErrorFmt(nullptr, vxdfmsg::InvalidFieldValue, text.c_str(), GetDisplayName().c_str());
}
void TField::RangeError(const std::string& value, const std::string& low, const std::string& high) const {
  vxdfDatabaseErrorFmt(nullptr, vxdfmsg::FieldRangeError, value.c_str(), GetDisplayName().c_str(), low.c_str(),
                       high.c_str());
}

std::string TField::GetAsString() const { AccessError("String"); }
void TField::SetAsString(const std::string&) { AccessError("String"); }
std::u16string TField::GetAsWideString() const { return vxStringToWideString(GetAsString()); }
void TField::SetAsWideString(const std::u16string& value) { SetAsString(vxWideStringToString(value)); }
int32_t TField::GetAsInteger() const { AccessError("Integer"); }
void TField::SetAsInteger(int32_t) { AccessError("Integer"); }
int64_t TField::GetAsLargeInt() const { AccessError("LargeInt"); }
void TField::SetAsLargeInt(int64_t) { AccessError("LargeInt"); }
double TField::GetAsFloat() const { AccessError("Float"); }
void TField::SetAsFloat(double) { AccessError("Float"); }
bool TField::GetAsBoolean() const { AccessError("Boolean"); }
void TField::SetAsBoolean(bool) { AccessError("Boolean"); }
TvxDateTime TField::GetAsDateTime() const { AccessError("DateTime"); }
void TField::SetAsDateTime(TvxDateTime) { AccessError("DateTime"); }
int64_t TField::GetAsCurrency() const { AccessError("Currency"); }
void TField::SetAsCurrency(int64_t) { AccessError("Currency"); }
TvxBcd TField::GetAsBCD() const { AccessError("BCD"); }
void TField::SetAsBCD(const TvxBcd&) { AccessError("BCD"); }
TvxVariant TField::GetAsVariant() const { AccessError("Variant"); }

void TField::SetAsVariant(const TvxVariant& value) {
  if (value.IsEmpty() || value.IsNull())
    Clear();
  else
    SetVarValue(value);
}

void TField::SetVarValue(const TvxVariant& value) {
  switch (value.VarType()) {
    case vxvtSmallint:
    case vxvtInteger:
    case vxvtShortInt:
    case vxvtByte:
    case vxvtWord: SetAsInteger(value.AsInteger()); break;
    case vxvtLongWord:
    case vxvtInt64: SetAsLargeInt(value.AsInt64()); break;
    case vxvtSingle:
    case vxvtDouble: SetAsFloat(value.AsDouble()); break;
    case vxvtCurrency: SetAsCurrency(value.AsCurrency()); break;
    case vxvtDate: SetAsDateTime(value.AsDateTime()); break;
    case vxvtBoolean: SetAsBoolean(value.AsBoolean()); break;
    case vxvtOleStr: SetAsWideString(value.RawOleStr()); break;
    case vxvtString: SetAsString(value.RawString()); break;
    case vxvtFmtBcd: SetAsBCD(value.RawBcd()); break;
    default: AccessError(TvxVariant::TypeName(value.VarType()));
  }
}

void TField::AssignValue(const TField* source) {
  if (!source || source->IsNull())
    Clear();
  else
    SetAsVariant(source->GetAsVariant());
}

// ---- TStringField ------------------------------------------------------------------
TStringField::TStringField(TvxComponentRoot* owner) : TField(owner) {
  SetDataType(ftString);
  SetSize(20);
  SetTransliterate(true);
}

std::string TStringField::GetAsString() const {
  std::vector<uint8_t> b;
  if (!ReadNative(b)) return {};
  size_t n = strnlen(reinterpret_cast<const char*>(b.data()), b.size());
  std::string s(reinterpret_cast<const char*>(b.data()), n);
  if (GetFixedChar())
    while (!s.empty() && s.back() == ' ') s.pop_back();
  return s;
}

void TStringField::SetAsString(const std::string& value) {
  std::vector<char> b(static_cast<size_t>(GetDataSize()), '\0');
  size_t n = std::min(value.size(), static_cast<size_t>(std::max(GetSize(), 0)));
  std::memcpy(b.data(), value.data(), n);
  SetData(b.data());
}

int32_t TStringField::GetAsInteger() const {
  int64_t v = GetAsLargeInt();
  if (v < INT32_MIN || v > INT32_MAX) InvalidValue(GetAsString());
  return static_cast<int32_t>(v);
}
int64_t TStringField::GetAsLargeInt() const {
  std::string s = Trimmed(GetAsString());
  int64_t v = 0;
  if (!vxTryStrToInt64(s, v)) InvalidValue(s);
  return v;
}
double TStringField::GetAsFloat() const {
  std::string s = Trimmed(GetAsString());
  double v = 0;
  if (!vxTryStrToFloat(s, v, FS())) InvalidValue(s);
  return v;
}
void TStringField::SetAsFloat(double value) { SetAsString(vxFloatToStr(value, FS())); }
bool TStringField::GetAsBoolean() const {
  std::string s = Trimmed(GetAsString());
  if (SameFieldText(s, "True") || SameFieldText(s, "T") || SameFieldText(s, "Y") || SameFieldText(s, "Yes")) return true;
  if (s.empty() || SameFieldText(s, "False") || SameFieldText(s, "F") || SameFieldText(s, "N") || SameFieldText(s, "No")) return false;
  InvalidValue(s);
}
TvxDateTime TStringField::GetAsDateTime() const {
  std::string s = Trimmed(GetAsString());
  TvxDateTime v = 0;
  if (!vxTryStrToDateTime(s, v, FS())) InvalidValue(s);
  return v;
}
void TStringField::SetAsDateTime(TvxDateTime value) { SetAsString(vxDateTimeToStr(value, FS())); }
TvxVariant TStringField::GetAsVariant() const {
  if (IsNull()) return TvxVariant::Null();
  return TvxVariant::AnsiString(GetAsString());
}

// ---- TWideStringField --------------------------------------------------------------
TWideStringField::TWideStringField(TvxComponentRoot* owner) : TField(owner) {
  SetDataType(ftWideString);
  SetSize(20);
}
std::u16string TWideStringField::GetAsWideString() const {
  std::vector<uint8_t> b;
  if (!ReadNative(b)) return {};
  std::u16string s;
  for (size_t i = 0; i + 1 < b.size(); i += 2) {
    char16_t c = static_cast<char16_t>(b[i] | (b[i + 1] << 8));
    if (c == 0) break;
    s.push_back(c);
  }
  return s;
}
void TWideStringField::SetAsWideString(const std::u16string& value) {
  std::vector<uint8_t> b(static_cast<size_t>(GetDataSize()), 0);
  size_t n = std::min(value.size(), static_cast<size_t>(std::max(GetSize(), 0)));
  for (size_t i = 0; i < n; ++i) {
    b[2 * i] = static_cast<uint8_t>(value[i] & 0xFF);
    b[2 * i + 1] = static_cast<uint8_t>(value[i] >> 8);
  }
  SetData(b.data());
}
std::string TWideStringField::GetAsString() const { return vxWideStringToString(GetAsWideString()); }
void TWideStringField::SetAsString(const std::string& value) { SetAsWideString(vxStringToWideString(value)); }
TvxVariant TWideStringField::GetAsVariant() const {
  if (IsNull()) return TvxVariant::Null();
  return TvxVariant(GetAsWideString());
}
void TWideStringField::SetVarValue(const TvxVariant& value) { SetAsWideString(value.AsOleStr()); }

// ---- TGuidField --------------------------------------------------------------------
TGuidField::TGuidField(TvxComponentRoot* owner) : TStringField(owner) {
  SetDataType(ftGuid);
  SetSize(38);
}
void TGuidField::SetAsString(const std::string& value) {
  TvxGuid g;
  if (!value.empty() && !TvxGuid::TryParse(value, g)) InvalidValue(value);
  TStringField::SetAsString(value.empty() ? value : g.ToString());
}

// ---- Integer fields ------------------------------------------------------------------
TIntegerField::TIntegerField(TvxComponentRoot* owner) : TIntegerField(owner, ftInteger, INT32_MIN, INT32_MAX) {}
TIntegerField::TIntegerField(TvxComponentRoot* owner, TFieldType type, int64_t min, int64_t max)
    : TField(owner), min_(min), max_(max) {
  SetDataType(type);
}
TSmallintField::TSmallintField(TvxComponentRoot* owner) : TIntegerField(owner, ftSmallint, INT16_MIN, INT16_MAX) {}
TWordField::TWordField(TvxComponentRoot* owner) : TIntegerField(owner, ftWord, 0, UINT16_MAX) {}
TAutoIncField::TAutoIncField(TvxComponentRoot* owner) : TIntegerField(owner, ftAutoInc, INT32_MIN, INT32_MAX) {}
TLargeintField::TLargeintField(TvxComponentRoot* owner) : TIntegerField(owner, ftLargeint, INT64_MIN, INT64_MAX) {}

int64_t TIntegerField::GetAsLargeInt() const {
  // Integer buffers hold at most 8 bytes: read on the stack.
  alignas(8) uint8_t b[8] = {};
  if (!GetData(b)) return 0;
  auto load = [&b](auto v) {
    std::memcpy(&v, b, sizeof v);
    return static_cast<int64_t>(v);
  };
  switch (GetDataType()) {
    case ftSmallint: return load(int16_t{});
    case ftWord: return load(uint16_t{});
    case ftLargeint: return load(int64_t{});
    default: return load(int32_t{});
  }
}
int32_t TIntegerField::GetAsInteger() const {
  // A field read directly as 4 bytes is a 32-bit one (F3 in vxdfDataSet.h).
  int32_t v;
  const int direct = ReadDirect4(v);
  if (direct >= 0) return direct > 0 ? v : 0;
  return ReadAsInteger();
}
int32_t TIntegerField::ReadAsInteger() const {
  // A 32-bit field's buffer is the answer itself.
  if ((GetDataType() == ftInteger || GetDataType() == ftAutoInc) && GetDataSet()) {
    int32_t v = 0;
    return GetDataSet()->GetFieldData(const_cast<TIntegerField*>(this), &v) ? v : 0;
  }
  int64_t v = GetAsLargeInt();
  if (v < INT32_MIN || v > INT32_MAX)
    vxdfDatabaseErrorFmt(nullptr, vxdfmsg::FieldAccessError, GetDisplayName().c_str(), "Integer");
  return static_cast<int32_t>(v);
}
void TIntegerField::SetAsInteger(int32_t value) { SetAsLargeInt(value); }
void TIntegerField::SetAsLargeInt(int64_t value) {
  if (value < min_ || value > max_) RangeError(std::to_string(value), std::to_string(min_), std::to_string(max_));
  switch (GetDataType()) {
    case ftSmallint: StoreTo(this, static_cast<int16_t>(value)); break;
    case ftWord: StoreTo(this, static_cast<uint16_t>(value)); break;
    case ftLargeint: StoreTo(this, value); break;
    default: StoreTo(this, static_cast<int32_t>(value)); break;
  }
}
void TIntegerField::SetAsFloat(double value) {
  if (!std::isfinite(value) || value < static_cast<double>(min_) || value > static_cast<double>(max_))
    RangeError(vxFloatToStr(value, FS()), std::to_string(min_), std::to_string(max_));
  SetAsLargeInt(std::llround(value));
}
std::string TIntegerField::GetAsString() const { return IsNull() ? std::string() : std::to_string(GetAsLargeInt()); }
void TIntegerField::SetAsString(const std::string& value) {
  std::string s = Trimmed(value);
  if (s.empty()) {
    Clear();
    return;
  }
  int64_t v = 0;
  if (!vxTryStrToInt64(s, v)) InvalidValue(value);
  SetAsLargeInt(v);
}
TvxVariant TIntegerField::GetAsVariant() const {
  if (IsNull()) return TvxVariant::Null();
  int64_t v = GetAsLargeInt();
  switch (GetDataType()) {
    case ftSmallint: return TvxVariant::Smallint(static_cast<int16_t>(v));
    case ftWord: return TvxVariant::Word(static_cast<uint16_t>(v));
    case ftLargeint: return TvxVariant(v);
    default: return TvxVariant(static_cast<int32_t>(v));
  }
}

// ---- TBooleanField -------------------------------------------------------------------
TBooleanField::TBooleanField(TvxComponentRoot* owner) : TField(owner) { SetDataType(ftBoolean); }
bool TBooleanField::GetAsBoolean() const {
  std::vector<uint8_t> b;
  return ReadNative(b) && Load<int16_t>(b) != 0;
}
void TBooleanField::SetAsBoolean(bool value) { StoreTo(this, static_cast<int16_t>(value ? -1 : 0)); }
std::string TBooleanField::GetAsString() const {
  if (IsNull()) return {};
  return GetAsBoolean() ? "True" : "False";
}
void TBooleanField::SetAsString(const std::string& value) {
  std::string s = Trimmed(value);
  if (s.empty())
    Clear();
  else if (SameFieldText(s, "True") || SameFieldText(s, "T") || SameFieldText(s, "Y") || SameFieldText(s, "Yes"))
    SetAsBoolean(true);
  else if (SameFieldText(s, "False") || SameFieldText(s, "F") || SameFieldText(s, "N") || SameFieldText(s, "No"))
    SetAsBoolean(false);
  else
    InvalidValue(value);
}
TvxVariant TBooleanField::GetAsVariant() const {
  if (IsNull()) return TvxVariant::Null();
  return TvxVariant(GetAsBoolean());
}

// ---- Float fields ---------------------------------------------------------------------
TFloatField::TFloatField(TvxComponentRoot* owner) : TFloatField(owner, ftFloat) {}
TFloatField::TFloatField(TvxComponentRoot* owner, TFieldType type) : TField(owner) { SetDataType(type); }
TCurrencyField::TCurrencyField(TvxComponentRoot* owner) : TFloatField(owner, ftCurrency) {}

double TFloatField::GetAsFloat() const {
  std::vector<uint8_t> b;
  return ReadNative(b) ? Load<double>(b) : 0.0;
}
void TFloatField::SetAsFloat(double value) { StoreTo(this, value); }
std::string TFloatField::GetAsString() const { return IsNull() ? std::string() : vxFloatToStr(GetAsFloat(), FS()); }
void TFloatField::SetAsString(const std::string& value) {
  std::string s = Trimmed(value);
  if (s.empty()) {
    Clear();
    return;
  }
  double v = 0;
  if (!vxTryStrToFloat(s, v, FS())) InvalidValue(value);
  SetAsFloat(v);
}
int32_t TFloatField::GetAsInteger() const {
  double v = std::nearbyint(GetAsFloat());
  if (!(v >= INT32_MIN && v <= INT32_MAX)) AccessError("Integer");
  return static_cast<int32_t>(v);
}
int64_t TFloatField::GetAsLargeInt() const {
  int64_t r = 0;
  if (!vxTryRound(GetAsFloat(), r)) AccessError("LargeInt");
  return r;
}
int64_t TFloatField::GetAsCurrency() const {
  int64_t r = 0;
  if (!vxTryRound(GetAsFloat() * 10000.0, r)) AccessError("Currency");
  return r;
}
TvxVariant TFloatField::GetAsVariant() const {
  if (IsNull()) return TvxVariant::Null();
  return TvxVariant(GetAsFloat());
}
TvxVariant TCurrencyField::GetAsVariant() const {
  if (IsNull()) return TvxVariant::Null();
  return TvxVariant::Currency(GetAsCurrency());
}

// ---- BCD fields -----------------------------------------------------------------------
TBCDField::TBCDField(TvxComponentRoot* owner) : TBCDField(owner, ftBCD) {}
TBCDField::TBCDField(TvxComponentRoot* owner, TFieldType type) : TField(owner) {
  SetDataType(type);
  SetSize(4);
}
TFMTBCDField::TFMTBCDField(TvxComponentRoot* owner) : TBCDField(owner, ftFMTBcd) {}

TvxBcd TBCDField::GetAsBCD() const {
  std::vector<uint8_t> b;
  if (!ReadNative(b)) return vxBcdZero();
  return Load<TvxBcd>(b);
}
void TBCDField::SetAsBCD(const TvxBcd& value) {
  if (precision_ > 0) {
    // Fitted to the field's digits: surplus decimals are dropped, lost
    // integer digits raise the BCD overflow.
    uint8_t fitted[34];
    vxBcdToBcdFieldCheck(value, fitted, precision_, GetSize(), vxBcdLossBelow);
    SetData(fitted);
  } else {
    SetData(&value);
  }
}
int64_t TBCDField::GetAsCurrency() const {
  int64_t c = 0;
  if (!vxBcdToCurr(GetAsBCD(), c)) AccessError("Currency");
  return c;
}
int32_t TBCDField::GetAsInteger() const {
  int64_t v = GetAsLargeInt();
  if (v < INT32_MIN || v > INT32_MAX) AccessError("Integer");
  return static_cast<int32_t>(v);
}
int64_t TBCDField::GetAsLargeInt() const {
  int64_t r = 0;
  if (!vxTryRound(GetAsFloat(), r)) AccessError("LargeInt");
  return r;
}
std::string TBCDField::GetAsString() const { return IsNull() ? std::string() : vxBcdText(GetAsBCD()); }
void TBCDField::SetAsString(const std::string& value) {
  std::string s = Trimmed(value);
  if (s.empty()) {
    Clear();
    return;
  }
  TvxBcd bcd;
  if (!vxTryStrToBcd(s, bcd)) InvalidValue(value);
  SetAsBCD(bcd);
}
TvxVariant TBCDField::GetAsVariant() const {
  if (IsNull()) return TvxVariant::Null();
  if (GetDataType() == ftFMTBcd) return TvxVariant::FmtBcd(GetAsBCD());
  return TvxVariant::Currency(GetAsCurrency());
}

// ---- Date and time fields ----------------------------------------------------------------
TDateTimeField::TDateTimeField(TvxComponentRoot* owner) : TDateTimeField(owner, ftDateTime) {}
TDateTimeField::TDateTimeField(TvxComponentRoot* owner, TFieldType type) : TField(owner) { SetDataType(type); }
TDateField::TDateField(TvxComponentRoot* owner) : TDateTimeField(owner, ftDate) {}
TTimeField::TTimeField(TvxComponentRoot* owner) : TDateTimeField(owner, ftTime) {}

TvxDateTime TDateTimeField::GetAsDateTime() const {
  std::vector<uint8_t> b;
  if (!ReadNative(b)) return 0;
  switch (GetDataType()) {
    case ftDate: return vxdfDaysToDateTime(Load<int32_t>(b));
    case ftTime: return vxdfMSecsToDateTime(Load<int32_t>(b));
    default: return vxdfStampToDateTime(Load<double>(b));
  }
}
void TDateTimeField::SetAsDateTime(TvxDateTime value) {
  switch (GetDataType()) {
    case ftDate: StoreTo(this, vxdfDateTimeToDays(value)); break;
    case ftTime: StoreTo(this, vxdfDateTimeToMSecs(value)); break;
    default: StoreTo(this, vxdfDateTimeToStamp(value)); break;
  }
}
std::string TDateTimeField::GetAsString() const {
  if (IsNull()) return {};
  switch (GetDataType()) {
    case ftDate: return vxDateToStr(GetAsDateTime(), FS());
    case ftTime: return vxTimeToStr(GetAsDateTime(), FS());
    default: return vxDateTimeToStr(GetAsDateTime(), FS());
  }
}
void TDateTimeField::SetAsString(const std::string& value) {
  std::string s = Trimmed(value);
  if (s.empty()) {
    Clear();
    return;
  }
  TvxDateTime v = 0;
  bool ok = GetDataType() == ftDate   ? vxTryStrToDate(s, v, FS())
            : GetDataType() == ftTime ? vxTryStrToTime(s, v, FS())
                                      : vxTryStrToDateTime(s, v, FS());
  if (!ok) InvalidValue(value);
  SetAsDateTime(v);
}
TvxVariant TDateTimeField::GetAsVariant() const {
  if (IsNull()) return TvxVariant::Null();
  return TvxVariant::Date(GetAsDateTime());
}

// ---- Byte fields --------------------------------------------------------------------------
TBytesField::TBytesField(TvxComponentRoot* owner) : TBytesField(owner, ftBytes) {}
TBytesField::TBytesField(TvxComponentRoot* owner, TFieldType type) : TField(owner) {
  SetDataType(type);
  SetSize(16);
}
TVarBytesField::TVarBytesField(TvxComponentRoot* owner) : TBytesField(owner, ftVarBytes) {}

TvxVariant TBytesField::GetAsVariant() const {
  std::vector<uint8_t> b;
  if (!ReadNative(b)) return TvxVariant::Null();
  if (GetDataType() == ftVarBytes) {
    size_t n = std::min<size_t>(Load<uint16_t>(b), static_cast<size_t>(GetSize()));
    return TvxVariant::ByteArray(std::vector<uint8_t>(b.begin() + 2, b.begin() + 2 + static_cast<ptrdiff_t>(n)), 0);
  }
  b.resize(static_cast<size_t>(GetSize()));
  return TvxVariant::ByteArray(b, 0);
}
void TBytesField::SetVarValue(const TvxVariant& value) {
  if (!value.IsByteArray()) {
    SetAsString(value.AsString());
    return;
  }
  const std::vector<uint8_t>& src = value.RawBytes();
  std::vector<uint8_t> b(static_cast<size_t>(GetDataSize()), 0);
  size_t n = std::min(src.size(), static_cast<size_t>(GetSize()));
  if (GetDataType() == ftVarBytes) {
    uint16_t len = static_cast<uint16_t>(n);
    std::memcpy(b.data(), &len, 2);
    std::memcpy(b.data() + 2, src.data(), n);
  } else {
    std::memcpy(b.data(), src.data(), n);
  }
  SetData(b.data());
}
std::string TBytesField::GetAsString() const {
  TvxVariant v = GetAsVariant();
  if (v.IsNull()) return {};
  return std::string(v.RawBytes().begin(), v.RawBytes().end());
}
void TBytesField::SetAsString(const std::string& value) {
  SetVarValue(TvxVariant::ByteArray(std::vector<uint8_t>(value.begin(), value.end()), 0));
}

// ---- BLOB fields ---------------------------------------------------------------------------
TBlobField::TBlobField(TvxComponentRoot* owner) : TBlobField(owner, ftBlob) {}
TBlobField::TBlobField(TvxComponentRoot* owner, TFieldType type) : TField(owner) { SetDataType(type); }
TMemoField::TMemoField(TvxComponentRoot* owner) : TBlobField(owner, ftMemo) { SetTransliterate(true); }
TGraphicField::TGraphicField(TvxComponentRoot* owner) : TBlobField(owner, ftGraphic) {}

std::string TBlobField::GetAsString() const {
  if (!GetDataSet()) return {};
  std::unique_ptr<TvxStream> s(GetDataSet()->CreateBlobStream(const_cast<TBlobField*>(this), bmRead));
  if (!s) return {};
  std::string out;
  char chunk[65536];
  for (;;) {
    int32_t n = s->Read(chunk, sizeof chunk);
    if (n <= 0) break;
    out.append(chunk, static_cast<size_t>(n));
  }
  return out;
}
void TBlobField::SetAsString(const std::string& value) {
  if (!GetDataSet()) return;
  std::unique_ptr<TvxStream> s(GetDataSet()->CreateBlobStream(this, bmWrite));
  if (s && !value.empty()) s->WriteBuffer(value.data(), static_cast<int32_t>(value.size()));
}
TvxVariant TBlobField::GetAsVariant() const {
  if (IsNull()) return TvxVariant::Null();
  std::string s = GetAsString();
  return TvxVariant::ByteArray(std::vector<uint8_t>(s.begin(), s.end()), 0);
}
TvxVariant TMemoField::GetAsVariant() const {
  if (IsNull()) return TvxVariant::Null();
  return TvxVariant::AnsiString(GetAsString());
}

TVariantField::TVariantField(TvxComponentRoot* owner) : TField(owner) { SetDataType(ftVariant); }

// ---- Default field classes --------------------------------------------------------------------
TField* vxdfCreateDefaultField(TFieldType type, TvxComponentRoot* owner) {
  switch (type) {
    case ftString: return new TStringField(owner);
    case ftFixedChar: {
      auto* f = new TStringField(owner);
      f->SetFixedChar(true);
      return f;
    }
    case ftWideString: return new TWideStringField(owner);
    case ftSmallint: return new TSmallintField(owner);
    case ftInteger: return new TIntegerField(owner);
    case ftWord: return new TWordField(owner);
    case ftAutoInc: return new TAutoIncField(owner);
    case ftLargeint: return new TLargeintField(owner);
    case ftBoolean: return new TBooleanField(owner);
    case ftFloat: return new TFloatField(owner);
    case ftCurrency: return new TCurrencyField(owner);
    case ftBCD: return new TBCDField(owner);
    case ftFMTBcd: return new TFMTBCDField(owner);
    case ftDate: return new TDateField(owner);
    case ftTime: return new TTimeField(owner);
    case ftDateTime: return new TDateTimeField(owner);
    case ftBytes: return new TBytesField(owner);
    case ftVarBytes: return new TVarBytesField(owner);
    case ftBlob:
    case ftFmtMemo:
    case ftParadoxOle:
    case ftDBaseOle:
    case ftTypedBinary:
    case ftOraBlob: return new TBlobField(owner);
    case ftMemo:
    case ftOraClob:
    case ftWideMemo: return new TMemoField(owner);
    case ftGraphic: return new TGraphicField(owner);
    case ftGuid: return new TGuidField(owner);
    case ftVariant: return new TVariantField(owner);
    default: return nullptr;
  }
}

// ---- Field definitions --------------------------------------------------------------------------
TField* TFieldDef::CreateField(TvxComponentRoot* owner, TDataSet* dataSet) const {
  TField* f = vxdfCreateDefaultField(DataType, owner);
  if (!f) return nullptr;
  try {
    switch (DataType) {
      case ftString:
      case ftFixedChar:
      case ftWideString:
      case ftFixedWideChar:
      case ftBytes:
      case ftVarBytes:
      case ftBCD:
      case ftFMTBcd: f->SetSize(Size); break;
      default: break;
    }
    if (auto* bcd = dynamic_cast<TBCDField*>(f)) bcd->SetPrecision(Precision);
    f->SetFieldName(Name);
    f->SetRequired(Required);
    if (Attributes & faReadonly) f->SetReadOnly(true);
    if (Attributes & faHiddenCol) f->SetVisible(false);
    if (InternalCalcField) f->SetFieldKind(fkInternalCalc);
    f->SetDataSet(dataSet);
  } catch (...) {
    f->Free();
    throw;
  }
  return f;
}

TFieldDef* TFieldDefs::Add(std::string_view name, TFieldType type, int32_t size, bool required, int32_t fieldNo) {
  if (IndexOf(name) >= 0) vxdfDatabaseErrorFmt(nullptr, vxdfmsg::DuplicateFieldName, std::string(name).c_str());
  if (fieldNo <= 0) fieldNo = Count() + 1;
  items_.push_back(std::make_unique<TFieldDef>(this, name, type, size, required, fieldNo));
  return items_.back().get();
}
void TFieldDefs::Clear() { items_.clear(); }
int TFieldDefs::IndexOf(std::string_view name) const {
  for (size_t i = 0; i < items_.size(); ++i)
    if (SameFieldText(items_[i]->Name, name)) return static_cast<int>(i);
  return -1;
}
TFieldDef* TFieldDefs::Find(std::string_view name) const {
  int i = IndexOf(name);
  if (i < 0) vxdfDatabaseErrorFmt(nullptr, vxdfmsg::FieldNotFound, std::string(name).c_str());
  return Items(i);
}

void TFieldDefs::Update() {
  if (dataSet_) dataSet_->InitFieldDefs();
}

// ---- Index definitions --------------------------------------------------------------------------
std::vector<std::string> vxdfSplitFieldNames(std::string_view names) {
  std::vector<std::string> out;
  size_t start = 0;
  while (start <= names.size()) {
    size_t end = names.find(';', start);
    if (end == std::string_view::npos) end = names.size();
    std::string part = Trimmed(names.substr(start, end - start));
    if (!part.empty()) out.push_back(part);
    start = end + 1;
  }
  return out;
}

TIndexDef* TIndexDefs::Add(std::string_view name, std::string_view fields, TIndexOptions options) {
  auto d = std::make_unique<TIndexDef>();
  d->Name = name;
  d->Fields = fields;
  d->Options = options;
  items_.push_back(std::move(d));
  return items_.back().get();
}
int TIndexDefs::IndexOf(std::string_view name) const {
  for (size_t i = 0; i < items_.size(); ++i)
    if (SameFieldText(items_[i]->Name, name)) return static_cast<int>(i);
  return -1;
}
TIndexDef* TIndexDefs::Find(std::string_view name) const {
  int i = IndexOf(name);
  if (i < 0) vxdfDatabaseErrorFmt(nullptr, vxdfmsg::IndexNotFound, std::string(name).c_str());
  return Items(i);
}
namespace {
bool FieldsStartWith(std::string_view indexFields, std::string_view fields) {
  auto a = vxdfSplitFieldNames(indexFields), b = vxdfSplitFieldNames(fields);
  if (b.empty() || b.size() > a.size()) return false;
  for (size_t i = 0; i < b.size(); ++i)
    if (!SameFieldText(a[i], b[i])) return false;
  return true;
}
}  // namespace
TIndexDef* TIndexDefs::FindIndexForFields(std::string_view fields) const {
  for (auto& d : items_)
    if (FieldsStartWith(d->Fields, fields)) return d.get();
  return nullptr;
}
TIndexDef* TIndexDefs::GetIndexForFields(std::string_view fields, bool caseInsensitive) const {
  for (auto& d : items_)
    if (FieldsStartWith(d->Fields, fields) && ((d->Options & ixCaseInsensitive) != 0) == caseInsensitive)
      return d.get();
  vxdfDatabaseErrorFmt(nullptr, vxdfmsg::NoIndexForFields, std::string(fields).c_str());
}
void TIndexDefs::Assign(const TIndexDefs& source) {
  if (&source == this) return;
  items_.clear();
  for (auto& d : source.items_) items_.push_back(std::make_unique<TIndexDef>(*d));
}
void TIndexDefs::Update() {
  if (dataSet_) dataSet_->UpdateIndexDefs();
}
