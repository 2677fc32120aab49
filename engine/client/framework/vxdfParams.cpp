// Parameters of the framework (TParam, TParams).
#include "vxdfParams.h"

#include <cstring>
#include <strings.h>

#include "vxdfFields.h"

void TParam::SetValue(const TvxVariant& value) {
  value_ = value;
  Bound = true;
}
void TParam::SetAsString(const std::string& value) {
  DataType = ftString;
  SetValue(TvxVariant::AnsiString(value));
}
void TParam::SetAsWideString(const std::u16string& value) {
  DataType = ftWideString;
  SetValue(TvxVariant(value));
}
void TParam::SetAsInteger(int32_t value) {
  DataType = ftInteger;
  SetValue(TvxVariant(value));
}
void TParam::SetAsLargeInt(int64_t value) {
  DataType = ftLargeint;
  SetValue(TvxVariant(value));
}
void TParam::SetAsFloat(double value) {
  DataType = ftFloat;
  SetValue(TvxVariant(value));
}
void TParam::SetAsCurrency(int64_t value) {
  DataType = ftCurrency;
  SetValue(TvxVariant::Currency(value));
}
void TParam::SetAsBoolean(bool value) {
  DataType = ftBoolean;
  SetValue(TvxVariant(value));
}
void TParam::SetAsDateTime(double value, TFieldType type) {
  DataType = type;
  SetValue(TvxVariant::Date(value));
}
void TParam::SetAsBlob(const std::vector<uint8_t>& value) {
  DataType = ftBlob;
  SetValue(TvxVariant::ByteArray(value, 0));
}

int32_t TParam::GetDataSize() const {
  switch (DataType) {
    case ftString:
    case ftFixedChar:
    case ftMemo: return IsNull() ? 1 : static_cast<int32_t>(value_.AsString().size()) + 1;
    case ftWideString:
    case ftFixedWideChar:
    case ftWideMemo: return IsNull() ? 2 : (static_cast<int32_t>(value_.AsOleStr().size()) + 1) * 2;
    case ftGuid: return 39;
    case ftBytes:
    case ftVarBytes:
    case ftBlob:
    case ftGraphic:
    case ftTypedBinary:
      if (IsNull()) return 0;
      if (value_.IsByteArray()) return static_cast<int32_t>(value_.RawBytes().size());
      return static_cast<int32_t>(value_.AsString().size());
    default: return vxdfNativeDataSize(DataType, Size);
  }
}

void TParam::GetData(void* buffer) const {
  if (IsNull() || !buffer) return;
  auto* out = static_cast<uint8_t*>(buffer);
  auto put = [&](const auto& v) { std::memcpy(out, &v, sizeof v); };
  switch (DataType) {
    case ftString:
    case ftFixedChar:
    case ftMemo:
    case ftGuid: {
      std::string s = value_.AsString();
      if (DataType == ftGuid) s.resize(38, '\0');
      std::memcpy(out, s.data(), s.size());
      out[s.size()] = 0;
      break;
    }
    case ftWideString:
    case ftFixedWideChar:
    case ftWideMemo: {
      std::u16string s = value_.AsOleStr();
      for (size_t i = 0; i < s.size(); ++i) {
        out[2 * i] = static_cast<uint8_t>(s[i] & 0xFF);
        out[2 * i + 1] = static_cast<uint8_t>(s[i] >> 8);
      }
      out[2 * s.size()] = out[2 * s.size() + 1] = 0;
      break;
    }
    case ftSmallint: put(static_cast<int16_t>(value_.AsInteger())); break;
    case ftWord: put(static_cast<uint16_t>(value_.AsInteger())); break;
    case ftBoolean: put(static_cast<int16_t>(value_.AsBoolean() ? -1 : 0)); break;
    case ftInteger:
    case ftAutoInc: put(value_.AsInteger()); break;
    case ftLargeint: put(value_.AsInt64()); break;
    case ftFloat: put(value_.AsDouble()); break;
    case ftCurrency: put(static_cast<double>(value_.AsCurrency()) / 10000.0); break;
    case ftBCD:
    case ftFMTBcd: {
      TvxBcd b = value_.AsBcd();
      std::memcpy(out, &b, sizeof b);
      break;
    }
    case ftDate: put(vxdfDateTimeToDays(value_.AsDateTime())); break;
    case ftTime: put(vxdfDateTimeToMSecs(value_.AsDateTime())); break;
    case ftDateTime: put(vxdfDateTimeToStamp(value_.AsDateTime())); break;
    default: {
      std::vector<uint8_t> b = value_.IsByteArray() ? value_.RawBytes()
                                                    : std::vector<uint8_t>(value_.AsString().begin(),
                                                                           value_.AsString().end());
      if (!b.empty()) std::memcpy(out, b.data(), b.size());
      break;
    }
  }
}

void TParam::SetData(const void* buffer, int32_t size) {
  if (!buffer) {
    Clear();
    return;
  }
  auto* in = static_cast<const uint8_t*>(buffer);
  auto get = [&](auto v) {
    std::memcpy(&v, in, sizeof v);
    return v;
  };
  switch (DataType) {
    case ftString:
    case ftFixedChar:
    case ftMemo:
    case ftGuid: {
      size_t n = size >= 0 ? strnlen(reinterpret_cast<const char*>(in), static_cast<size_t>(size))
                           : std::strlen(reinterpret_cast<const char*>(in));
      SetValue(TvxVariant::AnsiString(std::string(reinterpret_cast<const char*>(in), n)));
      break;
    }
    case ftWideString:
    case ftFixedWideChar:
    case ftWideMemo: {
      std::u16string s;
      for (int32_t i = 0; size < 0 || 2 * i + 1 < size; ++i) {
        char16_t c = static_cast<char16_t>(in[2 * i] | (in[2 * i + 1] << 8));
        if (c == 0) break;
        s.push_back(c);
      }
      SetValue(TvxVariant(s));
      break;
    }
    case ftSmallint: SetValue(TvxVariant::Smallint(get(int16_t{}))); break;
    case ftWord: SetValue(TvxVariant::Word(get(uint16_t{}))); break;
    case ftBoolean: SetValue(TvxVariant(get(int16_t{}) != 0)); break;
    case ftInteger:
    case ftAutoInc: SetValue(TvxVariant(get(int32_t{}))); break;
    case ftLargeint: SetValue(TvxVariant(get(int64_t{}))); break;
    case ftFloat: SetValue(TvxVariant(get(double{}))); break;
    case ftCurrency: {
      int64_t c = 0;
      vxTryRound(get(double{}) * 10000.0, c);
      SetValue(TvxVariant::Currency(c));
      break;
    }
    case ftBCD:
    case ftFMTBcd: SetValue(TvxVariant::FmtBcd(get(TvxBcd{}))); break;
    case ftDate: SetValue(TvxVariant::Date(vxdfDaysToDateTime(get(int32_t{})))); break;
    case ftTime: SetValue(TvxVariant::Date(vxdfMSecsToDateTime(get(int32_t{})))); break;
    case ftDateTime: SetValue(TvxVariant::Date(vxdfStampToDateTime(get(double{})))); break;
    default:
      SetValue(TvxVariant::ByteArray(std::vector<uint8_t>(in, in + std::max(size, 0)), 0));
      break;
  }
}

void TParam::AssignField(const TField* field) {
  if (!field) return;
  DataType = field->GetDataType();
  Size = field->GetSize();
  if (Name.empty()) Name = field->GetFieldName();
  if (field->IsNull())
    Clear();
  else
    value_ = field->GetAsVariant();
}

void TParam::Assign(const TParam& source) {
  Name = source.Name;
  DataType = source.DataType;
  ParamType = source.ParamType;
  Size = source.Size;
  Precision = source.Precision;
  NumericScale = source.NumericScale;
  Bound = source.Bound;
  value_ = source.value_;
}

TParam* TParams::CreateParam(TFieldType dataType, std::string_view name, TParamType paramType) {
  items_.push_back(std::make_unique<TParam>(name, dataType, paramType));
  return items_.back().get();
}

TParam* TParams::FindParam(std::string_view name) const {
  for (auto& p : items_)
    if (p->Name.size() == name.size() && strncasecmp(p->Name.data(), name.data(), name.size()) == 0) return p.get();
  return nullptr;
}

TParam* TParams::ParamByName(std::string_view name) const {
  TParam* p = FindParam(name);
  if (!p) vxdfDatabaseErrorFmt(nullptr, vxdfmsg::ParameterNotFound, std::string(name).c_str());
  return p;
}

void TParams::Assign(const TParams& source) {
  if (&source == this) return;
  items_.clear();
  for (auto& p : source.items_) {
    items_.push_back(std::make_unique<TParam>());
    items_.back()->Assign(*p);
  }
}

void TParams::AssignValues(const TParams& source) {
  for (auto& p : source.items_)
    if (TParam* mine = FindParam(p->Name)) {
      mine->DataType = p->DataType;
      mine->Size = p->Size;
      if (p->IsNull())
        mine->Clear();
      else
        mine->SetValue(p->GetValue());
      mine->Bound = p->Bound;
    }
}

bool TParams::IsEqual(const TParams& other) const {
  if (Count() != other.Count()) return false;
  for (int i = 0; i < Count(); ++i) {
    const TParam* a = Items(i);
    const TParam* b = other.Items(i);
    if (a->Name != b->Name || a->DataType != b->DataType || a->ParamType != b->ParamType ||
        !(a->GetValue() == b->GetValue()))
      return false;
  }
  return true;
}
