// Wide strings: code-page conversions, locale mapping, comparers, transformers and the list.
#include "vxllWideStrings.h"

#include <charconv>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>

#include "vxllLists.h"
#include "vxllScratch.h"
#include "vxosError.h"
#include "vxosNls.h"

namespace {

constexpr int32_t kOSError = 11047;

uint32_t Cp(uint32_t codePage) { return codePage == 0 ? vxDefaultCodePage : codePage; }
uint32_t CpOrDefault(int32_t codePage) { return codePage < 0 ? vxDefaultCodePage : static_cast<uint32_t>(codePage); }

// Texts of up to this many bytes (or code units) are converted in one call
// into a scratch area inside the frame, sized for the longest result they
// may give. A longer text, or one whose result does not fit there (or whose
// conversion fails), is measured first and converted into its string, and
// raises from there as it always has.
constexpr std::size_t kShortText = 128;
// Bytes a code unit may need in any code page the short path is tried
// with: three in UTF-8, at most two elsewhere but in UTF-7, which falls back
// when its result is longer.
constexpr std::size_t kBytesPerUnit = 3;

std::u16string Widen(uint32_t cp, const char* s, std::size_t n, const char* action) {
  if (n == 0) return std::u16string();
  cp = Cp(cp);
  if (n <= kShortText) {
    // A byte gives one code unit at most (four UTF-8 bytes give two).
    TvxScratch<char16_t, kShortText> out(n);
    const int32_t lastError = vxos::GetLastError();
    const int len = vxos::MultiByteToWideChar(cp, 0, s, static_cast<int>(n), out.Data(), static_cast<int>(n));
    if (len > 0) return std::u16string(out.Data(), static_cast<std::size_t>(len));
    vxos::SetLastError(lastError);  // the measured path below sets its own
  }
  int len = vxos::MultiByteToWideChar(cp, 0, s, static_cast<int>(n), nullptr, 0);
  if (len <= 0) vxRaiseLastOSError(std::string(action) + "/1", kOSError);
  std::u16string out(static_cast<std::size_t>(len), u'\0');
  if (vxos::MultiByteToWideChar(cp, 0, s, static_cast<int>(n), out.data(), len) <= 0)
    vxRaiseLastOSError(std::string(action) + "/2", kOSError);
  return out;
}

std::string Narrow(uint32_t cp, const char16_t* s, std::size_t n, const char* action) {
  if (n == 0) return std::string();
  cp = Cp(cp);
  if (n <= kShortText) {
    TvxScratch<char, kShortText * kBytesPerUnit> out(n * kBytesPerUnit);
    const int32_t lastError = vxos::GetLastError();
    const int len = vxos::WideCharToMultiByte(cp, 0, s, static_cast<int>(n), out.Data(), static_cast<int>(out.Count()));
    if (len > 0) return std::string(out.Data(), static_cast<std::size_t>(len));
    vxos::SetLastError(lastError);  // the measured path below sets its own
  }
  int len = vxos::WideCharToMultiByte(cp, 0, s, static_cast<int>(n), nullptr, 0);
  if (len <= 0) vxRaiseLastOSError(std::string(action) + "/1", kOSError);
  std::string out(static_cast<std::size_t>(len), '\0');
  if (vxos::WideCharToMultiByte(cp, 0, s, static_cast<int>(n), out.data(), len) <= 0)
    vxRaiseLastOSError(std::string(action) + "/2", kOSError);
  return out;
}

}  // namespace

// ---- Conversions --------------------------------------------------------------------

TvxWideString vxStringToWideString(std::string_view text, uint32_t codePage) {
  return Widen(codePage, text.data(), text.size(), "vxStringToWideString/MultiByteToWideChar");
}

std::string vxWideStringToString(std::u16string_view text, uint32_t codePage) {
  return Narrow(codePage, text.data(), text.size(), "vxWideStringToString/WideCharToMultiByte");
}

TvxWideString vxBytesToWideString(const void* bytes, std::size_t count, uint32_t codePage) {
  return Widen(codePage, static_cast<const char*>(bytes), count, "vxBytesToWideString/MultiByteToWideChar");
}

TvxDynByteArray vxWideStringToBytes(const TvxWideString& text, uint32_t codePage) {
  std::string s = Narrow(codePage, text.data(), text.size(), "vxWideStringToString/WideCharToMultiByte");
  return TvxDynByteArray(s.begin(), s.end());
}

TvxDynByteArray vxWideStringBufferToBytes(const char16_t* units, std::size_t count, uint32_t codePage) {
  std::string s = Narrow(codePage, units, count, "vxWideStringBufferToBytes/WideCharToMultiByte");
  return TvxDynByteArray(s.begin(), s.end());
}

std::string vxWideStringBufferToString(const char16_t* units, std::size_t count, uint32_t codePage) {
  return Narrow(codePage, units, count, "vxWideStringBufferToString/WideCharToMultiByte");
}

uint32_t vxLocaleCodePage(uint32_t lcid) {
  char buf[16];
  int n = vxos::GetLocaleInfoA(lcid, vxos::LOCALE_IDEFAULTANSICODEPAGE, buf, sizeof buf);
  uint32_t cp = 0;
  if (n > 1) {
    auto r = std::from_chars(buf, buf + n - 1, cp);
    if (r.ec == std::errc() && r.ptr == buf + n - 1) return cp;
  }
  return vxDefaultCodePage;
}

TvxWideString vxQuoteWideString(std::u16string_view text, char16_t quote) {
  TvxWideString out;
  out.reserve(text.size() + 2);
  out.push_back(quote);
  for (char16_t c : text) {
    out.push_back(c);
    if (c == quote) out.push_back(quote);
  }
  out.push_back(quote);
  return out;
}

TvxWideString vxWideLCMapStringW(std::u16string_view text, uint32_t lcid, uint32_t flags) {
  if (text.empty()) return TvxWideString();
  int n = vxos::LCMapStringW(lcid, flags, text.data(), static_cast<int>(text.size()), nullptr, 0);
  if (n <= 0) vxRaiseLastOSError("vxWideLCMapStringW", kOSError);
  TvxWideString out(static_cast<std::size_t>(n), u'\0');
  n = vxos::LCMapStringW(lcid, flags, text.data(), static_cast<int>(text.size()), out.data(), n);
  if (n <= 0) vxRaiseLastOSError("vxWideLCMapStringW", kOSError);
  out.resize(static_cast<std::size_t>(n));
  return out;
}

TvxWideString vxWideLCMapStringA(std::u16string_view text, uint32_t lcid, uint32_t flags) {
  if (text.empty()) return TvxWideString();
  uint32_t cp = vxLocaleCodePage(lcid);
  std::string a = vxWideStringToString(text, cp);
  int n = vxos::LCMapStringA(lcid, flags, a.data(), static_cast<int>(a.size()), nullptr, 0);
  if (n <= 0) vxRaiseLastOSError("vxWideLCMapStringA", kOSError);
  std::string out(static_cast<std::size_t>(n), '\0');
  n = vxos::LCMapStringA(lcid, flags, a.data(), static_cast<int>(a.size()), out.data(), n);
  if (n <= 0) vxRaiseLastOSError("vxWideLCMapStringA", kOSError);
  out.resize(static_cast<std::size_t>(n));
  return vxStringToWideString(out, cp);
}

TvxWideLCMapString vxWideLCMapString = vxWideLCMapStringW;

void vxllWideStringsInit() {
  // Every system this engine runs on has the wide mapping call.
  vxWideLCMapString = vxWideLCMapStringW;
}

// ---- Comparers and transformers ---------------------------------------------------------

bool TvxWideStringByteComparer::ioGetInterface(const TvxGuid& iid, void** obj) {
  if (iid == IID_IvxWideStringComparer) {
    *obj = static_cast<IvxWideStringComparer*>(this);
    return true;
  }
  return TvxInterfacedObject::ioGetInterface(iid, obj);
}

int TvxWideStringByteComparer::Compare(const TvxWideString& a, const TvxWideString& b) {
  std::size_t n = a.size() < b.size() ? a.size() : b.size();
  for (std::size_t i = 0; i < n; ++i) {
    // Little-endian bytes: the low byte of each unit first.
    uint8_t al = static_cast<uint8_t>(a[i]), bl = static_cast<uint8_t>(b[i]);
    if (al != bl) return al < bl ? -1 : 1;
    uint8_t ah = static_cast<uint8_t>(a[i] >> 8), bh = static_cast<uint8_t>(b[i] >> 8);
    if (ah != bh) return ah < bh ? -1 : 1;
  }
  if (a.size() == b.size()) return 0;
  return a.size() < b.size() ? -1 : 1;
}

bool TvxBaseWideStringCompareStringComparer::ioGetInterface(const TvxGuid& iid, void** obj) {
  if (iid == IID_IvxWideStringComparer) {
    *obj = static_cast<IvxWideStringComparer*>(this);
    return true;
  }
  return TvxInterfacedObject::ioGetInterface(iid, obj);
}

int TvxWideStringCompareStringWComparer::Compare(const TvxWideString& a, const TvxWideString& b) {
  if (a.empty() || b.empty()) {
    if (a.size() == b.size()) return 0;
    return a.size() < b.size() ? -1 : 1;
  }
  int r = vxos::CompareStringW(locale_, flags_, a.data(), static_cast<int>(a.size()), b.data(), static_cast<int>(b.size()));
  if (r == 0) vxRaiseLastOSError("TvxWideStringCompareStringWComparer.Compare/CompareStringW", kOSError);
  return r - 2;
}

bool TvxWideStringTransformer::ioGetInterface(const TvxGuid& iid, void** obj) {
  if (iid == IID_IvxWideStringTransformer) {
    *obj = static_cast<IvxWideStringTransformer*>(this);
    return true;
  }
  return TvxInterfacedObject::ioGetInterface(iid, obj);
}

TvxWideStringFoldStringTransformer::TvxWideStringFoldStringTransformer() : mapFlags_(vxos::MAP_PRECOMPOSED) {}

void TvxWideStringFoldStringTransformer::Transform(const TvxWideString& in, TvxWideString& out) {
  if (in.empty()) {
    out.clear();
    return;
  }
  int n = vxos::FoldStringW(mapFlags_, in.data(), static_cast<int>(in.size()), nullptr, 0);
  if (n <= 0) vxRaiseLastOSError("TvxWideStringFoldStringTransformer.Transform/FoldStringW/1", kOSError);
  TvxWideString buf(static_cast<std::size_t>(n) + 5, u'\0');
  n = vxos::FoldStringW(mapFlags_, in.data(), static_cast<int>(in.size()), buf.data(), static_cast<int>(buf.size()));
  if (n <= 0) vxRaiseLastOSError("TvxWideStringFoldStringTransformer.Transform/FoldStringW/2", kOSError);
  buf.resize(static_cast<std::size_t>(n));
  out = std::move(buf);
}

TvxWideStringPreComposeTransformer::TvxWideStringPreComposeTransformer()
    : TvxWideStringFoldStringTransformer(vxos::MAP_PRECOMPOSED) {}

TvxWideStringLocaleMappingTransformer::TvxWideStringLocaleMappingTransformer(uint32_t locale, uint32_t mapFlags)
    : locale_(locale), mapFlags_(mapFlags) {
  if (mapFlags & vxos::LCMAP_SORTKEY)
    throw EvxWideStringLocaleMappingTransformerException::CreateCodeMsg(
        vxec::CapabilityNotSupported, "LCMAP_SORTKEY is not supported by TvxWideStringLocaleMappingTransformer");
}

void TvxWideStringLocaleMappingTransformer::Transform(const TvxWideString& in, TvxWideString& out) {
  if (in.empty()) {
    out.clear();
    return;
  }
  out = vxWideLCMapString(in, locale_, mapFlags_);
}

TvxWideStringLowerCaseTransformer::TvxWideStringLowerCaseTransformer(uint32_t locale)
    : TvxWideStringLocaleMappingTransformer(locale, vxos::LCMAP_LOWERCASE) {}

TvxWideStringUpperCaseTransformer::TvxWideStringUpperCaseTransformer(uint32_t locale)
    : TvxWideStringLocaleMappingTransformer(locale, vxos::LCMAP_UPPERCASE) {}

void TvxWideStringTruncateTransformer::Transform(const TvxWideString& in, TvxWideString& out) {
  if (in.size() <= maxLength_) {
    out = in;
    return;
  }
  std::size_t n = maxLength_;
  if (n > 0 && in[n - 1] >= 0xD800 && in[n - 1] <= 0xDBFF) --n;
  out = in.substr(0, n);
}

void TvxWideStringTransformerHub::Transform(const TvxWideString& in, TvxWideString& out) {
  TvxWideString current = in;
  for (const auto& t : transformers_) {
    TvxWideString next;
    t->Transform(current, next);
    current = std::move(next);
  }
  out = std::move(current);
}

// ---- TvxWideStrings ------------------------------------------------------------------------

TvxWideStrings::TvxWideStrings(IvxWideStringComparer* comparer, IvxWideStringTransformer* transformer)
    : comparer_(comparer ? comparer : static_cast<IvxWideStringComparer*>(new TvxWideStringByteComparer())),
      transformer_(transformer ? transformer
                               : static_cast<IvxWideStringTransformer*>(new TvxWideStringNullTransformer())) {}

TvxWideStrings::~TvxWideStrings() = default;

void TvxWideStrings::wsError(const char* format, int32_t index) {
  char buf[128];
  std::snprintf(buf, sizeof buf, format, index);
  throw vxos::EStringListError(buf);
}

void TvxWideStrings::BeginUpdate() {
  if (updateCount_++ == 0) wsSetUpdateState(true);
}

void TvxWideStrings::EndUpdate() {
  if (updateCount_ > 0 && --updateCount_ == 0) wsSetUpdateState(false);
}

TvxWideString TvxWideStrings::GetTextWithSeparator(const TvxWideString& separator) const {
  TvxWideString out;
  int32_t n = GetCount();
  for (int32_t i = 0; i < n; ++i) {
    if (i > 0) out += separator;
    out += Get(i);
  }
  return out;
}

TvxWideString TvxWideStrings::GetText() const { return GetTextWithSeparator(TvxWideString(1, vxWideLineSeparator)); }

void TvxWideStrings::SetText(const TvxWideString& text) {
  BeginUpdate();
  try {
    Clear();
    std::size_t start = 0, i = 0;
    while (i < text.size()) {
      char16_t c = text[i];
      bool brk = c == 0 || (c >= 10 && c <= 13) || c == 0x2028 || c == 0x2029;
      if (!brk) {
        ++i;
        continue;
      }
      Add(text.substr(start, i - start));
      ++i;
      if (c == 13 && i < text.size() && text[i] == 10) ++i;
      start = i;
    }
    if (start < text.size()) Add(text.substr(start));
  } catch (...) {
    EndUpdate();
    throw;
  }
  EndUpdate();
}

int TvxWideStrings::CompareStrings(const TvxWideString& a, const TvxWideString& b) const {
  return comparer_->Compare(a, b);
}

void TvxWideStrings::Transform(const TvxWideString& in, TvxWideString& out) const { transformer_->Transform(in, out); }

int32_t TvxWideStrings::Add(const TvxWideString& s) {
  int32_t index = GetCount();
  Insert(index, s);
  return index;
}

int32_t TvxWideStrings::AddObject(const TvxWideString& s, void* object) {
  int32_t index = Add(s);
  PutObject(index, object);
  return index;
}

void TvxWideStrings::AddStrings(const vxos::TStringList& strings, int32_t codePage) {
  uint32_t cp = CpOrDefault(codePage);
  BeginUpdate();
  try {
    for (int i = 0; i < strings.Count(); ++i) AddObject(vxStringToWideString(strings.Get(i), cp), strings.GetObject(i));
  } catch (...) {
    EndUpdate();
    throw;
  }
  EndUpdate();
}

void TvxWideStrings::AddWideStrings(const TvxWideStrings& strings) {
  BeginUpdate();
  try {
    for (int32_t i = 0; i < strings.GetCount(); ++i) AddObject(strings.Get(i), strings.GetObject(i));
  } catch (...) {
    EndUpdate();
    throw;
  }
  EndUpdate();
}

void TvxWideStrings::Exchange(int32_t a, int32_t b) {
  BeginUpdate();
  try {
    TvxWideString sa = Get(a);
    void* oa = GetObject(a);
    Put(a, Get(b));
    PutObject(a, GetObject(b));
    Put(b, sa);
    PutObject(b, oa);
  } catch (...) {
    EndUpdate();
    throw;
  }
  EndUpdate();
}

void TvxWideStrings::Move(int32_t from, int32_t to) {
  if (from == to) return;
  BeginUpdate();
  try {
    TvxWideString s = Get(from);
    void* o = GetObject(from);
    Delete(from);
    Insert(to, s);
    PutObject(to, o);
  } catch (...) {
    EndUpdate();
    throw;
  }
  EndUpdate();
}

int32_t TvxWideStrings::IndexOf(const TvxWideString& s) const {
  TvxWideString t;
  Transform(s, t);
  for (int32_t i = 0; i < GetCount(); ++i)
    if (CompareStrings(Get(i), t) == 0) return i;
  return -1;
}

void TvxWideStrings::LoadFromStream(TvxStream& stream, bool unicode, int32_t codePage) {
  int32_t size = stream.GetSize() - stream.GetPosition();
  if (size < 0) size = 0;
  std::vector<uint8_t> bytes(static_cast<std::size_t>(size));
  int32_t got = size > 0 ? stream.Read(bytes.data(), size) : 0;
  bytes.resize(static_cast<std::size_t>(got > 0 ? got : 0));
  TvxWideString text;
  auto asUnits = [&](std::size_t from, bool swap) {
    std::size_t units = (bytes.size() - from) / 2;  // an odd last byte is no code unit
    text.resize(units);
    for (std::size_t i = 0; i < units; ++i) {
      uint8_t lo = bytes[from + 2 * i], hi = bytes[from + 2 * i + 1];
      text[i] = swap ? static_cast<char16_t>((lo << 8) | hi) : static_cast<char16_t>((hi << 8) | lo);
    }
  };
  if (bytes.size() >= 2 && bytes[0] == 0xFF && bytes[1] == 0xFE) {
    asUnits(2, false);
  } else if (bytes.size() >= 2 && bytes[0] == 0xFE && bytes[1] == 0xFF) {
    asUnits(2, true);
  } else if (unicode) {
    asUnits(0, false);
  } else {
    text = vxBytesToWideString(bytes.data(), bytes.size(), CpOrDefault(codePage));
  }
  SetText(text);
}

void TvxWideStrings::LoadFromFile(const std::string& fileName, bool unicode, int32_t codePage) {
  std::ifstream f(fileName, std::ios::binary);
  if (!f) vxRaiseLastOSError("TvxWideStrings.LoadFromFile " + fileName, kOSError);
  std::vector<char> content((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  if (f.bad()) vxRaiseLastOSError("TvxWideStrings.LoadFromFile " + fileName, kOSError);
  TvxStaticMemoryStream stream(content.data(), static_cast<int32_t>(content.size()));
  LoadFromStream(stream, unicode, codePage);
}

void TvxWideStrings::SaveToStream(TvxStream& stream, bool unicode, int32_t codePage, bool byteOrderMark) {
  TvxWideString text = GetText();
  if (unicode) {
    if (byteOrderMark) {
      const uint8_t bom[2] = {0xFF, 0xFE};
      stream.WriteBuffer(bom, 2);
    }
    std::vector<uint8_t> bytes(text.size() * 2);
    for (std::size_t i = 0; i < text.size(); ++i) {
      bytes[2 * i] = static_cast<uint8_t>(text[i]);
      bytes[2 * i + 1] = static_cast<uint8_t>(text[i] >> 8);
    }
    if (!bytes.empty()) stream.WriteBuffer(bytes.data(), static_cast<int32_t>(bytes.size()));
  } else {
    std::string s = vxWideStringToString(text, CpOrDefault(codePage));
    if (!s.empty()) stream.WriteBuffer(s.data(), static_cast<int32_t>(s.size()));
  }
}

void TvxWideStrings::SaveToFile(const std::string& fileName, bool unicode, int32_t codePage, bool byteOrderMark) {
  TvxMemoryStream stream;
  SaveToStream(stream, unicode, codePage, byteOrderMark);
  std::ofstream f(fileName, std::ios::binary | std::ios::trunc);
  if (!f) vxRaiseLastOSError("TvxWideStrings.SaveToFile " + fileName, kOSError);
  f.write(reinterpret_cast<const char*>(stream.GetMemory()), stream.GetSize());
  f.flush();
  if (!f) vxRaiseLastOSError("TvxWideStrings.SaveToFile " + fileName, kOSError);
}

void TvxWideStrings::Assign(const TvxWideStrings& source) {
  if (&source == this) return;
  BeginUpdate();
  try {
    Clear();
    AddWideStrings(source);
  } catch (...) {
    EndUpdate();
    throw;
  }
  EndUpdate();
}

void TvxWideStrings::Assign(const vxos::TStringList& source) {
  BeginUpdate();
  try {
    Clear();
    AddStrings(source, -1);
  } catch (...) {
    EndUpdate();
    throw;
  }
  EndUpdate();
}

void TvxWideStrings::AssignTo(vxos::TStringList& target) const {
  // The class library's list has no update count; it is filled in one go.
  target.Clear();
  for (int32_t i = 0; i < GetCount(); ++i) target.AddObject(vxWideStringToString(Get(i), 0), GetObject(i));
}

bool TvxWideStrings::Equals(const TvxWideStrings& other) const {
  if (GetCount() != other.GetCount()) return false;
  for (int32_t i = 0; i < GetCount(); ++i)
    if (CompareStrings(Get(i), other.Get(i)) != 0) return false;
  return true;
}

bool TvxWideStrings::DefinesWideStrings(const TvxWideStrings* ancestor) const {
  if (ancestor && ancestor->GetClassInfo().InheritsFrom(TvxWideStrings::ClassInfo())) return !Equals(*ancestor);
  return GetCount() > 0;
}

void TvxWideStrings::WriteWideStrings(TvxWriter& writer) const {
  TvxWideString text = GetText();
  std::string utf8 = text.empty() ? std::string() : vxWideStringToString(text, vxos::CP_UTF8);
  if (utf8.size() < text.size() * 2) {
    writer.WriteValue(vaUTF8String);
    int32_t n = static_cast<int32_t>(utf8.size());
    writer.Write(&n, 4);
    writer.Write(utf8.data(), n);
  } else {
    writer.WriteWideString(text);
  }
}

void TvxWideStrings::ReadWideStrings(TvxReader& reader) {
  switch (reader.NextValue()) {
    case vaString:
    case vaLString:
      SetText(vxStringToWideString(reader.ReadString(), 0));
      break;
    case vaUTF8String: {
      reader.ReadValue();
      int32_t n = 0;
      reader.Read(&n, 4);
      if (n < 0) throw EvxReadError::CreateCodeMsg(vxec::IncompatibleStream, "Invalid UTF-8 string length");
      std::string bytes(static_cast<std::size_t>(n), '\0');
      if (n > 0) reader.Read(bytes.data(), n);
      SetText(vxStringToWideString(bytes, vxos::CP_UTF8));
      break;
    }
    default:
      SetText(reader.ReadWideString());
      break;
  }
}

// ---- TvxWideStringList --------------------------------------------------------------------------

TvxWideStringList::~TvxWideStringList() {
  OnChange = nullptr;
  OnChanging = nullptr;
  Clear();
}

void TvxWideStringList::Changed() {
  if (UpdateCount() == 0 && OnChange) OnChange(this);
}

void TvxWideStringList::Changing() {
  if (UpdateCount() == 0 && OnChanging) OnChanging(this);
}

void TvxWideStringList::wslCheckIndex(int32_t index) const {
  if (index < 0 || index >= count_) wsError("List index out of bounds (%d)", index);
}

void TvxWideStringList::Grow() {
  int32_t cap = GetCapacity();
  int32_t delta = cap > 64 ? cap / 4 : cap > 8 ? 16 : 4;
  SetCapacity(cap + delta);
}

void TvxWideStringList::SetCapacity(int32_t capacity) {
  if (capacity < count_ || capacity > vxMaxListSize) wsError("List capacity out of bounds (%d)", capacity);
  items_.resize(static_cast<std::size_t>(capacity));
}

TvxWideString TvxWideStringList::Get(int32_t index) const {
  wslCheckIndex(index);
  return items_[static_cast<std::size_t>(index)].String;
}

void TvxWideStringList::Put(int32_t index, const TvxWideString& s) {
  if (sorted_) wsError("Operation not allowed on sorted list", index);
  wslCheckIndex(index);
  TvxWideString t;
  Transform(s, t);
  Changing();
  items_[static_cast<std::size_t>(index)].String = std::move(t);
  Changed();
}

void* TvxWideStringList::GetObject(int32_t index) const {
  wslCheckIndex(index);
  return items_[static_cast<std::size_t>(index)].Object;
}

void TvxWideStringList::PutObject(int32_t index, void* object) {
  wslCheckIndex(index);
  Changing();
  items_[static_cast<std::size_t>(index)].Object = object;
  Changed();
}

void TvxWideStringList::Clear() {
  if (count_ == 0) return;
  Changing();
  items_.clear();
  items_.shrink_to_fit();
  count_ = 0;
  Changed();
}

bool TvxWideStringList::Find(const TvxWideString& s, int32_t& index) const {
  TvxWideString t;
  Transform(s, t);
  int32_t lo = 0, hi = count_ - 1;
  bool found = false;
  while (lo <= hi) {
    int32_t mid = lo + (hi - lo) / 2;
    int c = CompareStrings(items_[static_cast<std::size_t>(mid)].String, t);
    if (c < 0) {
      lo = mid + 1;
    } else {
      hi = mid - 1;
      if (c == 0) {
        found = true;
        // Keep searching left so that the first equal item is answered.
      }
    }
  }
  index = lo;
  return found;
}

int32_t TvxWideStringList::IndexOf(const TvxWideString& s) const {
  if (!sorted_) return TvxWideStrings::IndexOf(s);
  int32_t index;
  return Find(s, index) ? index : -1;
}

int32_t TvxWideStringList::Add(const TvxWideString& s) {
  if (!sorted_) {
    int32_t index = count_;
    wslInsertItem(index, s);
    return index;
  }
  int32_t index;
  if (Find(s, index)) {
    switch (duplicates_) {
      case vxos::TDuplicates::dupIgnore:
        return index;
      case vxos::TDuplicates::dupError:
        wsError("String list does not allow duplicates", 0);
      case vxos::TDuplicates::dupAccept:
        break;
    }
  }
  wslInsertItem(index, s);
  return index;
}

void TvxWideStringList::Insert(int32_t index, const TvxWideString& s) {
  if (sorted_) wsError("Operation not allowed on sorted list", index);
  if (index < 0 || index > count_) wsError("List index out of bounds (%d)", index);
  wslInsertItem(index, s);
}

void TvxWideStringList::wslInsertItem(int32_t index, const TvxWideString& s) {
  TvxWideString t;
  Transform(s, t);
  Changing();
  if (count_ == GetCapacity()) Grow();
  for (int32_t i = count_; i > index; --i)
    items_[static_cast<std::size_t>(i)] = std::move(items_[static_cast<std::size_t>(i - 1)]);
  items_[static_cast<std::size_t>(index)] = TvxWideStringItem{std::move(t), nullptr};
  ++count_;
  Changed();
}

void TvxWideStringList::Delete(int32_t index) {
  wslCheckIndex(index);
  Changing();
  for (int32_t i = index; i < count_ - 1; ++i)
    items_[static_cast<std::size_t>(i)] = std::move(items_[static_cast<std::size_t>(i + 1)]);
  --count_;
  items_[static_cast<std::size_t>(count_)] = TvxWideStringItem{};
  Changed();
}

void TvxWideStringList::Exchange(int32_t a, int32_t b) {
  wslCheckIndex(a);
  wslCheckIndex(b);
  Changing();
  std::swap(items_[static_cast<std::size_t>(a)], items_[static_cast<std::size_t>(b)]);
  Changed();
}

void TvxWideStringList::Sort() {
  if (sorted_ || count_ < 2) return;
  Changing();
  std::vector<void*> ptrs(static_cast<std::size_t>(count_));
  for (int32_t i = 0; i < count_; ++i) ptrs[static_cast<std::size_t>(i)] = &items_[static_cast<std::size_t>(i)];
  vxQuickSortPointers(ptrs.data(), nullptr, 0, count_ - 1, [this](void* x, void* y) {
    return CompareStrings(static_cast<TvxWideStringItem*>(x)->String, static_cast<TvxWideStringItem*>(y)->String);
  });
  std::vector<TvxWideStringItem> sorted;
  sorted.reserve(items_.size());
  for (void* p : ptrs) sorted.push_back(std::move(*static_cast<TvxWideStringItem*>(p)));
  sorted.resize(items_.size());
  items_ = std::move(sorted);
  Changed();
}

void TvxWideStringList::SetSorted(bool value) {
  if (value == sorted_) return;
  if (value) Sort();
  sorted_ = value;
}
