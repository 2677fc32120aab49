// Token key engines: the keys of full-text token indices.
#include "vxsdKeyEngineToken.h"

#include <algorithm>
#include <cstring>

#include "vxllBytes.h"
#include "vxosError.h"
#include "vxosNls.h"
#include "vxsdDataDictionaryFulltext.h"
#include "vxsdInternal.h"

namespace {

template <class T>
int8_t Order(T a, T b) {
  return a < b ? -1 : (b < a ? 1 : 0);
}
bool IsHigh(char16_t c) { return c >= 0xD800 && c <= 0xDBFF; }
bool IsLow(char16_t c) { return c >= 0xDC00 && c <= 0xDFFF; }

// The UTF-16 units of a key as a wide string.
std::u16string Units(const uint8_t* p, int32_t count) {
  std::u16string s(static_cast<size_t>(count), u'\0');
  for (int32_t i = 0; i < count; ++i) s[static_cast<size_t>(i)] = static_cast<char16_t>(vxll::GetU16(p + 2 * i));
  return s;
}

void CheckSize(const TvxTokenKeySettings& settings) {
  if (settings.MaxTokenSize < 1)
    throw EvxBaseKeyEngineException::CreateCodeFmt(vxec::InvalidParameter, "Invalid maximum token size: %d",
                                                   static_cast<int>(settings.MaxTokenSize));
}

}  // namespace

// ---- shared ---------------------------------------------------------------------------------------
TvxBaseTokenKeyEngine::TvxBaseTokenKeyEngine(TvxBaseKeyDescriptor* descriptor, const TvxTokenKeySettings& settings,
                                             int32_t keyLength)
    : TvxBaseKeyEngine(descriptor, keyLength), settings_(settings) {}

void TvxBaseTokenKeyEngine::InitKey(void* key) { std::memset(key, 0, static_cast<size_t>(GetKeyLength())); }

int32_t TvxBaseTokenKeyEngine::tkeCount(const uint8_t* countField) const {
  return std::min<int32_t>(vxll::GetU16(countField), settings_.MaxTokenSize);
}

int32_t TvxBaseTokenKeyEngine::tkeTakenUnits(std::u16string_view token) const {
  int32_t c = static_cast<int32_t>(std::min<size_t>(token.size(), static_cast<size_t>(settings_.MaxTokenSize)));
  if (c > 0 && IsHigh(token[static_cast<size_t>(c - 1)])) --c;
  return c;
}

int8_t TvxBaseTokenKeyEngine::tkeCompareTokens(const uint8_t* units1, int32_t count1, const uint8_t* units2,
                                               int32_t count2) const {
  if (count1 == 0 || count2 == 0) return Order(count1 != 0, count2 != 0);
  if (settings_.Locale != 0) {
    std::u16string a = Units(units1, count1), b = Units(units2, count2);
    int r = vxos::CompareStringW(settings_.Locale, settings_.Flags, a, b);
    if (r == 0) vxRaiseLastOSError("CompareStringW", vxec::OSError);
    return static_cast<int8_t>(r - 2);
  }
  int r = std::memcmp(units1, units2, static_cast<size_t>(std::min(count1, count2)) * 2);
  if (r != 0) return r < 0 ? -1 : 1;
  return Order(count1, count2);
}

// ---- bit-array ------------------------------------------------------------------------------------------
int32_t TvxBitArrayTokenKeyEngine::KeyLengthOf(const TvxTokenKeySettings& settings) {
  return 4 + 2 * settings.MaxTokenSize + (settings.PerFieldIndex ? 2 : 0);
}

TvxBitArrayTokenKeyEngine::TvxBitArrayTokenKeyEngine(TvxBaseKeyDescriptor* descriptor,
                                                     const TvxTokenKeySettings& settings)
    : TvxBaseTokenKeyEngine(descriptor, settings, (CheckSize(settings), KeyLengthOf(settings))) {}

TvxBitArrayTokenKeyEngine::TvxBitArrayTokenKeyEngine(TvxBaseKeyDescriptor* descriptor)
    : TvxBitArrayTokenKeyEngine(descriptor, SettingsOf(descriptor)) {}

TvxTokenKeySettings TvxBitArrayTokenKeyEngine::SettingsOf(TvxBaseKeyDescriptor* descriptor) {
  if (!descriptor || !descriptor->InheritsFrom(TvxBitArrayTokenKeyDescriptor::ClassInfo()))
    throw EvxBaseKeyEngineException::CreateCodeMsg(vxec::InvalidParameter,
                                                   "Key descriptor must be a TvxBitArrayTokenKeyDescriptor");
  const auto* d = static_cast<const TvxBitArrayTokenKeyDescriptor*>(descriptor);
  TvxTokenKeySettings s;
  s.MaxTokenSize = d->GetMaxTokenSize();
  s.PerFieldIndex = d->GetPerFieldIndex();
  s.Reverse = d->GetReverse();
  s.Locale = d->GetLocale();
  s.Flags = d->GetFlags();
  return s;
}

void TvxBitArrayTokenKeyEngine::CheckDescriptor(TvxBaseKeyDescriptor* descriptor) {
  const TvxTokenKeySettings s = SettingsOf(descriptor);
  CheckSize(s);
  (void)descriptor->KeyLength();
}

int32_t TvxBitArrayTokenKeyEngine::BuildKey(const void*, void*, int64_t, bool) {
  return vxec::CapabilityNotSupported;
}

int8_t TvxBitArrayTokenKeyEngine::CompareKeys(const void* key1, const void* key2, int32_t, int32_t) {
  const auto* a = static_cast<const uint8_t*>(key1);
  const auto* b = static_cast<const uint8_t*>(key2);
  if (int8_t r = Order(vxll::GetU16(a), vxll::GetU16(b))) return r;
  if (int8_t r = tkeCompareTokens(a + 4, tkeCount(a + 2), b + 4, tkeCount(b + 2))) return r;
  if (GetSettings().PerFieldIndex) {
    const int32_t at = 4 + 2 * GetSettings().MaxTokenSize;
    return Order(static_cast<int16_t>(vxll::GetU16(a + at)), static_cast<int16_t>(vxll::GetU16(b + at)));
  }
  return 0;
}

void TvxBitArrayTokenKeyEngine::KeyToVariant(const void* key, int32_t index, TvxVariant& value) {
  const auto* k = static_cast<const uint8_t*>(key);
  const int32_t count = GetSettings().PerFieldIndex ? 3 : 2;
  auto one = [&](int32_t i) -> TvxVariant {
    switch (i) {
      case 0: return TvxVariant::Word(vxll::GetU16(k));
      case 1: {
        int32_t c = tkeCount(k + 2);
        return c > 0 ? TvxVariant(Units(k + 4, c)) : TvxVariant::Null();
      }
      default: return TvxVariant::Smallint(static_cast<int16_t>(vxll::GetU16(k + 4 + 2 * GetSettings().MaxTokenSize)));
    }
  };
  if (index == -1) {
    std::vector<TvxVariant> items;
    for (int32_t i = 0; i < count; ++i) items.push_back(one(i));
    value = TvxVariant::VariantArray(std::move(items));
    return;
  }
  if (index < 0 || index >= count) kebIndexOutOfRange(index);
  value = one(index);
}

void TvxBitArrayTokenKeyEngine::BuildTokenKey(int32_t segment, std::u16string_view token, int32_t fieldNumber,
                                              void* key) {
  auto* k = static_cast<uint8_t*>(key);
  InitKey(key);
  vxll::PutU16(k, static_cast<uint16_t>(segment));
  const int32_t c = tkeTakenUnits(token);
  vxll::PutU16(k + 2, static_cast<uint16_t>(c));
  uint8_t* units = k + 4;
  if (!GetSettings().Reverse) {
    for (int32_t j = 0; j < c; ++j) vxll::PutU16(units + 2 * j, token[static_cast<size_t>(j)]);
  } else {
    // Unit j lands at c - 1 - j; a surrogate pair moves as one unit.
    for (int32_t j = 0; j < c;) {
      char16_t u = token[static_cast<size_t>(j)];
      if (IsHigh(u) && j + 1 < c && IsLow(token[static_cast<size_t>(j + 1)])) {
        vxll::PutU16(units + 2 * (c - 2 - j), u);
        vxll::PutU16(units + 2 * (c - 1 - j), token[static_cast<size_t>(j + 1)]);
        j += 2;
      } else {
        vxll::PutU16(units + 2 * (c - 1 - j), u);
        ++j;
      }
    }
  }
  if (GetSettings().PerFieldIndex) vxll::PutU16(k + 4 + 2 * GetSettings().MaxTokenSize, static_cast<uint16_t>(fieldNumber));
}

// ---- main-index ----------------------------------------------------------------------------------------------
int32_t TvxMainIndexTokenKeyEngine::KeyLengthOf(const TvxTokenKeySettings& settings) {
  return 2 + 2 * settings.MaxTokenSize + (settings.IncludeLocation ? 4 : 0);
}

TvxMainIndexTokenKeyEngine::TvxMainIndexTokenKeyEngine(TvxBaseKeyDescriptor* descriptor,
                                                       const TvxTokenKeySettings& settings)
    : TvxBaseTokenKeyEngine(descriptor, settings, (CheckSize(settings), KeyLengthOf(settings))) {
  if (settings.Locale != 0) {
    locale_ = std::make_unique<TvxLocaleDescriptor>(nullptr);
    locale_->SetLocale(settings.Locale);
    locale_->SetCompareFlags(settings.Flags);
  }
}

TvxMainIndexTokenKeyEngine::TvxMainIndexTokenKeyEngine(TvxBaseKeyDescriptor* descriptor)
    : TvxMainIndexTokenKeyEngine(descriptor, SettingsOf(descriptor)) {}

TvxTokenKeySettings TvxMainIndexTokenKeyEngine::SettingsOf(TvxBaseKeyDescriptor* descriptor) {
  if (!descriptor || !descriptor->InheritsFrom(TvxMainIndexTokenKeyDescriptor::ClassInfo()))
    throw EvxBaseKeyEngineException::CreateCodeMsg(vxec::InvalidParameter,
                                                   "Key descriptor must be a TvxMainIndexTokenKeyDescriptor");
  const auto* d = static_cast<const TvxMainIndexTokenKeyDescriptor*>(descriptor);
  TvxTokenKeySettings s;
  s.MaxTokenSize = d->GetMaxTokenSize();
  s.IncludeLocation = d->GetIncludeLocation();
  s.Locale = d->GetLocale();
  s.Flags = d->GetFlags();
  return s;
}

void TvxMainIndexTokenKeyEngine::CheckDescriptor(TvxBaseKeyDescriptor* descriptor) {
  const TvxTokenKeySettings s = SettingsOf(descriptor);
  CheckSize(s);
  (void)descriptor->KeyLength();
}

TvxMainIndexTokenKeyEngine::~TvxMainIndexTokenKeyEngine() = default;

int32_t TvxMainIndexTokenKeyEngine::BuildKey(const void*, void*, int64_t, bool) { return 1; }

int8_t TvxMainIndexTokenKeyEngine::CompareKeys(const void* key1, const void* key2, int32_t, int32_t partialLength) {
  const auto* a = static_cast<const uint8_t*>(key1);
  const auto* b = static_cast<const uint8_t*>(key2);
  int32_t c1 = tkeCount(a), c2 = tkeCount(b);
  if (partialLength > 0) {
    c1 = std::min(c1, partialLength);
    c2 = std::min(c2, partialLength);
  }
  return tkeCompareTokens(a + 2, c1, b + 2, c2);
}

void TvxMainIndexTokenKeyEngine::KeyToVariant(const void* key, int32_t index, TvxVariant& value) {
  if (index < -1 || index > FieldCount() - 1) kebIndexOutOfRange(index);
  value = TvxVariant::Null();
  const auto* k = static_cast<const uint8_t*>(key);
  if (index <= 0) {
    int32_t c = k ? tkeCount(k) : 0;
    if (c > 0) value = TvxVariant(Units(k + 2, c));
  } else if (k) {
    value = TvxVariant(vxll::GetI32(k + GetKeyLength() - 4));
  }
}

void TvxMainIndexTokenKeyEngine::BuildTokenKey(int32_t location, std::u16string_view token, int32_t fieldNumber,
                                               void* key) {
  (void)fieldNumber;
  auto* k = static_cast<uint8_t*>(key);
  InitKey(key);
  if (GetSettings().IncludeLocation) vxll::PutI32(k + GetKeyLength() - 4, location);
  const int32_t c = tkeTakenUnits(token);
  vxll::PutU16(k, static_cast<uint16_t>(c));
  for (int32_t j = 0; j < c; ++j) vxll::PutU16(k + 2 + 2 * j, token[static_cast<size_t>(j)]);
}

bool TvxMainIndexTokenKeyEngine::GetFieldData(int32_t index, std::string_view name, const void* key,
                                              TvxFieldType& type, int32_t& size, bool& isNull, const uint8_t*& data) {
  if (!name.empty()) index = FieldIndexByName(name);
  const auto* k = static_cast<const uint8_t*>(key);
  if (index == 0) {
    type = vxtWideString;
    size = GetSettings().MaxTokenSize;
    isNull = true;
    data = nullptr;
    if (k) {
      size = tkeCount(k);
      isNull = size == 0;
      data = isNull ? nullptr : k + 2;
    }
    return true;
  }
  if (index == 1 && GetSettings().IncludeLocation) {
    type = vxtAutoInc;
    size = 4;
    isNull = k == nullptr;
    data = k ? k + GetKeyLength() - 4 : nullptr;
    return true;
  }
  return false;
}

int32_t TvxMainIndexTokenKeyEngine::FieldIndexByName(std::string_view name) {
  if (vxsd::SameText(name, "Token")) return 0;
  if (GetSettings().IncludeLocation && vxsd::SameText(name, "Location")) return 1;
  return -1;
}

IvxFieldTypeInfo* TvxMainIndexTokenKeyEngine::GetFieldTypeInfo(int32_t index) {
  if (index == 0) return static_cast<IvxFieldTypeInfo*>(this);
  if (index == 1 && GetSettings().IncludeLocation) return &locationInfo_;
  return nullptr;
}

bool TvxMainIndexTokenKeyEngine::pGetInterface(const TvxGuid& iid, void** obj) {
  if (iid == IID_IvxFieldTypeInfo) {
    *obj = static_cast<IvxFieldTypeInfo*>(this);
    return true;
  }
  if (iid == IID_IvxLocationFieldTypeInfo) {
    *obj = static_cast<IvxFieldTypeInfo*>(&locationInfo_);
    return true;
  }
  return TvxBaseTokenKeyEngine::pGetInterface(iid, obj);
}

// ---- unit ------------------------------------------------------------------------------------------
void vxsdKeyEngineTokenStartup() {
  TvxBaseKeyEngine::RegisterKeyEngine<TvxBitArrayTokenKeyEngine>();
  TvxBaseKeyEngine::RegisterKeyEngine<TvxMainIndexTokenKeyEngine>();
}

void vxsdKeyEngineTokenShutdown() {
  TvxBaseRegisterableEngine::UnregisterEngine<TvxMainIndexTokenKeyEngine>();
  TvxBaseRegisterableEngine::UnregisterEngine<TvxBitArrayTokenKeyEngine>();
}
