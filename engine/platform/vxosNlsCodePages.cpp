// Code pages and their conversions (see vxosNls.h).
//
// Single-byte code pages: one table per code page, built on first use from
// ICU's mapping: toWide[256] (0x00-0x7F identity, undefined bytes to
// U+0080-U+00FF) and the reverse map of exactly mapped characters; best-fit
// characters are resolved once per character and remembered.
// Double-byte code pages and UTF-7: ICU converters, one per thread and code
// page. UTF-8: converted here.
#include <unicode/normalizer2.h>
#include <unicode/ucnv.h>
#include <unicode/ucnv_cb.h>
#include <unicode/uchar.h>
#include <unicode/utf16.h>
#include <unicode/utf8.h>

#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <atomic>
#include <iterator>
#include <mutex>
#include <unordered_map>

#include "vxosError.h"
#include "vxosNlsInternal.h"

namespace vxos::nls {

namespace {

enum class Kind { Single, Double, Utf7, Utf8 };

struct CodePageDef {
  uint32_t cp;
  const char* icu;
  Kind kind;
  const char* name;
  uint8_t lead[12];  // lead-byte ranges of the double-byte code pages
};

constexpr CodePageDef kCodePages[] = {
    {437, "ibm-437_P100-1995", Kind::Single, "OEM - United States", {}},
    {720, "ibm-720_P100-1997", Kind::Single, "Arabic - Transparent ASMO", {}},
    {737, "ibm-737_P100-1997", Kind::Single, "OEM - Greek 437G", {}},
    {775, "ibm-775_P100-1996", Kind::Single, "OEM - Baltic", {}},
    {850, "ibm-850_P100-1995", Kind::Single, "OEM - Multilingual Latin I", {}},
    {852, "ibm-852_P100-1995", Kind::Single, "OEM - Latin II", {}},
    {855, "ibm-855_P100-1995", Kind::Single, "OEM - Cyrillic", {}},
    {857, "ibm-857_P100-1995", Kind::Single, "OEM - Turkish", {}},
    {858, "ibm-858_P100-1997", Kind::Single, "OEM - Multilingual Latin I + Euro", {}},
    {860, "ibm-860_P100-1995", Kind::Single, "OEM - Portuguese", {}},
    {861, "ibm-861_P100-1995", Kind::Single, "OEM - Icelandic", {}},
    {862, "ibm-862_P100-1995", Kind::Single, "OEM - Hebrew", {}},
    {863, "ibm-863_P100-1995", Kind::Single, "OEM - Canadian French", {}},
    {864, "ibm-864_X110-1999", Kind::Single, "OEM - Arabic", {}},
    {865, "ibm-865_P100-1995", Kind::Single, "OEM - Nordic", {}},
    {866, "ibm-866_P100-1995", Kind::Single, "OEM - Russian", {}},
    {869, "ibm-869_P100-1995", Kind::Single, "OEM - Modern Greek", {}},
    {874, "windows-874-2000", Kind::Single, "ANSI/OEM - Thai", {}},
    {932, "ibm-943_P15A-2003", Kind::Double, "ANSI/OEM - Japanese Shift-JIS", {0x81, 0x9F, 0xE0, 0xFC}},
    {936, "windows-936-2000", Kind::Double, "ANSI/OEM - Simplified Chinese GBK", {0x81, 0xFE}},
    {949, "windows-949-2000", Kind::Double, "ANSI/OEM - Korean (Unified Hangul Code)", {0x81, 0xFE}},
    {950, "windows-950-2000", Kind::Double, "ANSI/OEM - Traditional Chinese Big5", {0x81, 0xFE}},
    {1250, "ibm-5346_P100-1998", Kind::Single, "ANSI - Central Europe", {}},
    {1251, "ibm-5347_P100-1998", Kind::Single, "ANSI - Cyrillic", {}},
    {1252, "ibm-5348_P100-1997", Kind::Single, "ANSI - Latin I", {}},
    {1253, "ibm-5349_P100-1998", Kind::Single, "ANSI - Greek", {}},
    {1254, "ibm-5350_P100-1998", Kind::Single, "ANSI - Turkish", {}},
    {1255, "ibm-9447_P100-2002", Kind::Single, "ANSI - Hebrew", {}},
    {1256, "ibm-9448_X100-2005", Kind::Single, "ANSI - Arabic", {}},
    {1257, "ibm-9449_P100-2002", Kind::Single, "ANSI - Baltic", {}},
    {1258, "ibm-5354_P100-1998", Kind::Single, "ANSI/OEM - Vietnamese", {}},
    {10000, "macos-0_2-10.2", Kind::Single, "MAC - Roman", {}},
    {10007, "macos-7_3-10.2", Kind::Single, "MAC - Cyrillic", {}},
    {10029, "macos-29-10.2", Kind::Single, "MAC - Latin II", {}},
    {20127, "US-ASCII", Kind::Single, "US-ASCII", {}},
    {20866, "ibm-878_P100-1996", Kind::Single, "Russian - KOI8-R", {}},
    {28591, "ISO-8859-1", Kind::Single, "ISO 8859-1 Latin I", {}},
    {28592, "ibm-912_P100-1995", Kind::Single, "ISO 8859-2 Central Europe", {}},
    {65000, "UTF-7", Kind::Utf7, "UTF-7", {}},
    {65001, "UTF-8", Kind::Utf8, "UTF-8", {}},
};

const CodePageDef* FindCodePage(uint32_t cp) {
  for (const auto& c : kCodePages)
    if (c.cp == cp) return &c;
  return nullptr;
}

// ---- Single-byte tables ---------------------------------------------------------

class SingleByteTable {
 public:
  explicit SingleByteTable(const CodePageDef& def) {
    UErrorCode e = U_ZERO_ERROR;
    UConverter* c = ucnv_open(def.icu, &e);
    if (U_FAILURE(e)) c = nullptr;
    if (c) {
      ucnv_setToUCallBack(c, UCNV_TO_U_CALLBACK_STOP, nullptr, nullptr, nullptr, &e);
      ucnv_setFromUCallBack(c, UCNV_FROM_U_CALLBACK_STOP, nullptr, nullptr, nullptr, &e);
      ucnv_setFallback(c, true);
    }
    for (int b = 0; b < 256; ++b) {
      char16_t u = static_cast<char16_t>(b);
      if (b >= 0x80 && c) {
        char s[1] = {static_cast<char>(b)};
        UChar out[4];
        UErrorCode e2 = U_ZERO_ERROR;
        ucnv_resetToUnicode(c);
        int32_t n = ucnv_toUChars(c, out, 4, s, 1, &e2);
        if (U_SUCCESS(e2) && n == 1) u = static_cast<char16_t>(out[0]);
      }
      toWide_[b] = u;
      if (fromWide_.find(u) == fromWide_.end()) fromWide_[u] = static_cast<uint8_t>(b);
    }
    converter_ = c;
  }
  ~SingleByteTable() {
    if (converter_) ucnv_close(converter_);
  }
  SingleByteTable(const SingleByteTable&) = delete;
  SingleByteTable& operator=(const SingleByteTable&) = delete;

  char16_t ToWide(uint8_t b) const { return toWide_[b]; }
  const char16_t* ToWideTable() const { return toWide_; }

  // Exact byte of a character, or -1.
  int Exact(UChar32 c) const {
    if (c < 0x80) return c;  // 0x00-0x7F map to themselves in every table
    if (c > 0xFFFF) return -1;
    auto it = fromWide_.find(static_cast<char16_t>(c));
    return it == fromWide_.end() ? -1 : it->second;
  }

  // Best-fit byte of a character that has no exact byte, or -1.
  int BestFit(UChar32 c) {
    std::lock_guard<std::mutex> g(lock_);
    auto it = bestFit_.find(c);
    if (it != bestFit_.end()) return it->second;
    int r = -1;
    if (converter_) {
      UChar in[2];
      int32_t len = 0;
      U16_APPEND_UNSAFE(in, len, c);
      char out[8];
      UErrorCode e = U_ZERO_ERROR;
      ucnv_resetFromUnicode(converter_);
      int32_t n = ucnv_fromUChars(converter_, out, 8, in, len, &e);
      if (U_SUCCESS(e) && n == 1) r = static_cast<uint8_t>(out[0]);
    }
    if (r < 0) {
      // The base character of the canonical decomposition (č -> c).
      UErrorCode e = U_ZERO_ERROR;
      const icu::Normalizer2* nfd = icu::Normalizer2::getNFDInstance(e);
      icu::UnicodeString d;
      if (U_SUCCESS(e) && nfd->getDecomposition(c, d) && d.length() > 0) r = Exact(d.char32At(0));
    }
    bestFit_[c] = r;
    return r;
  }

 private:
  char16_t toWide_[256];
  std::unordered_map<char16_t, uint8_t> fromWide_;
  UConverter* converter_ = nullptr;  // used only under lock_
  std::mutex lock_;
  std::unordered_map<UChar32, int> bestFit_;
};

// The table of each single-byte code page is made on first use and
// published once (never changed or freed afterwards), so that conversions
// read it without a lock; the lock only orders the making.
std::mutex g_tablesLock;
std::atomic<SingleByteTable*> g_tables[std::size(kCodePages)];

SingleByteTable& Table(const CodePageDef& def) {
  std::atomic<SingleByteTable*>& slot = g_tables[&def - kCodePages];
  if (SingleByteTable* t = slot.load(std::memory_order_acquire)) return *t;
  std::lock_guard<std::mutex> g(g_tablesLock);
  SingleByteTable* t = slot.load(std::memory_order_acquire);
  if (!t) {
    t = new SingleByteTable(def);
    slot.store(t, std::memory_order_release);
  }
  return *t;
}

// ---- ICU converters per thread ----------------------------------------------------

struct ThreadConverters {
  std::map<uint32_t, UConverter*> map;
  ~ThreadConverters() {
    for (auto& p : map) ucnv_close(p.second);
  }
};
thread_local ThreadConverters t_converters;

UConverter* ThreadConverter(const CodePageDef& def) {
  auto it = t_converters.map.find(def.cp);
  if (it != t_converters.map.end()) return it->second;
  UErrorCode e = U_ZERO_ERROR;
  UConverter* c = ucnv_open(def.icu, &e);
  if (U_FAILURE(e)) return nullptr;
  t_converters.map[def.cp] = c;
  return c;
}

struct FromUContext {
  std::string sub;   // replacement bytes
  bool used = false;
  bool bestFit = true;
  bool failOnInvalid = false;
  bool invalid = false;
};

// Replaces unmappable characters by the default character and records it;
// ill-formed input (lone surrogates) also takes the default character.
void FromUCallback(const void* context, UConverterFromUnicodeArgs* args, const UChar*, int32_t, UChar32,
                   UConverterCallbackReason reason, UErrorCode* err) {
  auto* ctx = static_cast<FromUContext*>(const_cast<void*>(context));
  if (reason > UCNV_IRREGULAR) return;
  if (reason == UCNV_ILLEGAL || reason == UCNV_IRREGULAR) ctx->invalid = true;
  ctx->used = true;
  *err = U_ZERO_ERROR;
  ucnv_cbFromUWriteBytes(args, ctx->sub.data(), static_cast<int32_t>(ctx->sub.size()), 0, err);
}

struct ToUContext {
  bool invalid = false;
};

void ToUCallback(const void* context, UConverterToUnicodeArgs* args, const char*, int32_t,
                 UConverterCallbackReason reason, UErrorCode* err) {
  auto* ctx = static_cast<ToUContext*>(const_cast<void*>(context));
  if (reason > UCNV_IRREGULAR) return;
  ctx->invalid = true;
  *err = U_ZERO_ERROR;
  static const UChar kDefault[1] = {0x003F};
  ucnv_cbToUWriteUChars(args, kDefault, 1, 0, err);
}

// ---- UTF-8 ------------------------------------------------------------------------

bool Utf8ToWide(uint32_t flags, const char* src, size_t len, std::u16string& out) {
  const auto* s = reinterpret_cast<const uint8_t*>(src);
  int32_t n = static_cast<int32_t>(len);
  int32_t i = 0;
  out.reserve(len);
  while (i < n) {
    UChar32 c;
    U8_NEXT(s, i, n, c);
    if (c < 0) {
      if (flags & MB_ERR_INVALID_CHARS) return Fail(ERROR_NO_UNICODE_TRANSLATION);
      c = 0xFFFD;
    }
    if (c <= 0xFFFF) {
      out.push_back(static_cast<char16_t>(c));
    } else {
      out.push_back(static_cast<char16_t>(U16_LEAD(c)));
      out.push_back(static_cast<char16_t>(U16_TRAIL(c)));
    }
  }
  return true;
}

bool WideToUtf8(uint32_t flags, const char16_t* src, size_t len, std::string& out) {
  int32_t n = static_cast<int32_t>(len);
  int32_t i = 0;
  out.reserve(len);
  while (i < n) {
    UChar32 c;
    U16_NEXT(src, i, n, c);
    if (U_IS_SURROGATE(c)) {
      if (flags & WC_ERR_INVALID_CHARS) return Fail(ERROR_NO_UNICODE_TRANSLATION);
      c = 0xFFFD;
    }
    uint8_t b[4];
    int32_t k = 0;
    U8_APPEND_UNSAFE(b, k, c);
    out.append(reinterpret_cast<char*>(b), static_cast<size_t>(k));
  }
  return true;
}

const icu::Normalizer2* Nfc() {
  UErrorCode e = U_ZERO_ERROR;
  return icu::Normalizer2::getNFCInstance(e);
}
const icu::Normalizer2* Nfd() {
  UErrorCode e = U_ZERO_ERROR;
  return icu::Normalizer2::getNFDInstance(e);
}

std::u16string Normalize(const icu::Normalizer2* n, const std::u16string& in) {
  UErrorCode e = U_ZERO_ERROR;
  icu::UnicodeString s(false, reinterpret_cast<const UChar*>(in.data()), static_cast<int32_t>(in.size()));
  icu::UnicodeString r = n->normalize(s, e);
  if (U_FAILURE(e)) return in;
  return std::u16string(reinterpret_cast<const char16_t*>(r.getBuffer()), static_cast<size_t>(r.length()));
}

constexpr uint32_t kMbFlags = MB_PRECOMPOSED | MB_COMPOSITE | MB_USEGLYPHCHARS | MB_ERR_INVALID_CHARS;
constexpr uint32_t kWcFlags =
    WC_DISCARDNS | WC_SEPCHARS | WC_DEFAULTCHAR | WC_ERR_INVALID_CHARS | WC_COMPOSITECHECK | WC_NO_BEST_FIT_CHARS;

}  // namespace

bool ToWide(uint32_t codePage, uint32_t flags, const char* src, size_t len, std::u16string& out) {
  out.clear();
  const CodePageDef* def = FindCodePage(ResolveCodePage(codePage));
  if (!def) return Fail(ERROR_INVALID_PARAMETER);
  if (flags & ~kMbFlags) return Fail(ERROR_INVALID_FLAGS);
  if ((flags & MB_PRECOMPOSED) && (flags & MB_COMPOSITE)) return Fail(ERROR_INVALID_FLAGS);
  if ((def->kind == Kind::Utf8 || def->kind == Kind::Utf7) && (flags & ~MB_ERR_INVALID_CHARS))
    return Fail(ERROR_INVALID_FLAGS);
  switch (def->kind) {
    case Kind::Utf8:
      return Utf8ToWide(flags, src, len, out);
    case Kind::Single: {
      SingleByteTable& t = Table(*def);
      out.resize(len);
      for (size_t i = 0; i < len; ++i) out[i] = t.ToWide(static_cast<uint8_t>(src[i]));
      break;
    }
    case Kind::Double:
    case Kind::Utf7: {
      UConverter* c = ThreadConverter(*def);
      if (!c) return Fail(ERROR_INVALID_PARAMETER);
      ToUContext ctx;
      UErrorCode e = U_ZERO_ERROR;
      ucnv_reset(c);
      ucnv_setToUCallBack(c, ToUCallback, &ctx, nullptr, nullptr, &e);
      out.resize(len * 2 + 2);
      e = U_ZERO_ERROR;
      int32_t n = ucnv_toUChars(c, reinterpret_cast<UChar*>(out.data()), static_cast<int32_t>(out.size()), src,
                                static_cast<int32_t>(len), &e);
      if (U_FAILURE(e)) return Fail(ERROR_INVALID_PARAMETER);
      if (ctx.invalid && (flags & MB_ERR_INVALID_CHARS)) return Fail(ERROR_NO_UNICODE_TRANSLATION);
      out.resize(static_cast<size_t>(n));
      break;
    }
  }
  if (flags & MB_COMPOSITE) out = Normalize(Nfd(), out);
  return true;
}

const char16_t* SingleByteToWide(uint32_t codePage) {
  // Each thread remembers its last code page (code pages 0 to 3 follow
  // process settings and are resolved first).
  uint32_t cp = ResolveCodePage(codePage);
  thread_local uint32_t lastCp = 0;
  thread_local const char16_t* last = nullptr;
  if (cp == lastCp && last) return last;
  const CodePageDef* def = FindCodePage(cp);
  if (!def || def->kind != Kind::Single) return nullptr;
  lastCp = cp;
  last = Table(*def).ToWideTable();
  return last;
}

std::ptrdiff_t ToWideInto(uint32_t codePage, const char* src, size_t len, char16_t* out, size_t capacity) {
  if (const char16_t* table = SingleByteToWide(codePage)) {
    if (len > capacity) return -1;
    for (size_t i = 0; i < len; ++i) out[i] = table[static_cast<uint8_t>(src[i])];
    return static_cast<std::ptrdiff_t>(len);
  }
  const CodePageDef* def = FindCodePage(ResolveCodePage(codePage));
  if (!def || len > capacity) return -1;  // no code page yields more units than bytes
  switch (def->kind) {
    case Kind::Single: {
      const SingleByteTable& t = Table(*def);
      for (size_t i = 0; i < len; ++i) out[i] = t.ToWide(static_cast<uint8_t>(src[i]));
      return static_cast<std::ptrdiff_t>(len);
    }
    case Kind::Utf8: {
      const auto* s = reinterpret_cast<const uint8_t*>(src);
      int32_t n = static_cast<int32_t>(len), i = 0;
      size_t k = 0;
      while (i < n) {
        UChar32 c;
        U8_NEXT(s, i, n, c);
        if (c < 0) c = 0xFFFD;
        if (c <= 0xFFFF) {
          out[k++] = static_cast<char16_t>(c);
        } else {
          // A 4-byte sequence gives two units: still within the byte count.
          out[k++] = static_cast<char16_t>(U16_LEAD(c));
          out[k++] = static_cast<char16_t>(U16_TRAIL(c));
        }
      }
      return static_cast<std::ptrdiff_t>(k);
    }
    case Kind::Double:
    case Kind::Utf7:
      break;
  }
  UConverter* c = ThreadConverter(*def);
  if (!c) return -1;
  ToUContext ctx;
  UErrorCode e = U_ZERO_ERROR;
  ucnv_reset(c);
  ucnv_setToUCallBack(c, ToUCallback, &ctx, nullptr, nullptr, &e);
  e = U_ZERO_ERROR;
  int32_t n = ucnv_toUChars(c, reinterpret_cast<UChar*>(out), static_cast<int32_t>(capacity), src,
                            static_cast<int32_t>(len), &e);
  if (U_FAILURE(e) || n < 0 || static_cast<size_t>(n) > capacity) return -1;
  return n;
}

bool FromWide(uint32_t codePage, uint32_t flags, const char16_t* src, size_t len, std::string& out,
              const char* defaultChar, bool* usedDefaultChar) {
  out.clear();
  if (usedDefaultChar) *usedDefaultChar = false;
  const CodePageDef* def = FindCodePage(ResolveCodePage(codePage));
  if (!def) return Fail(ERROR_INVALID_PARAMETER);
  if (flags & ~kWcFlags) return Fail(ERROR_INVALID_FLAGS);
  if (def->kind == Kind::Utf8 || def->kind == Kind::Utf7) {
    if (flags & ~WC_ERR_INVALID_CHARS) return Fail(ERROR_INVALID_FLAGS);
    if (defaultChar || usedDefaultChar) return Fail(ERROR_INVALID_PARAMETER);
  }
  std::u16string composed;
  if (flags & WC_COMPOSITECHECK) {
    composed = Normalize(Nfc(), std::u16string(src, len));
    src = composed.data();
    len = composed.size();
  }
  std::string sub = defaultChar && *defaultChar ? std::string(defaultChar, std::strlen(defaultChar) > 2 ? 2 : std::strlen(defaultChar))
                                                : std::string("?");
  bool used = false;
  switch (def->kind) {
    case Kind::Utf8:
      if (!WideToUtf8(flags, src, len, out)) return false;
      break;
    case Kind::Single: {
      SingleByteTable& t = Table(*def);
      out.reserve(len);
      int32_t n = static_cast<int32_t>(len);
      int32_t i = 0;
      while (i < n) {
        UChar32 c;
        U16_NEXT(src, i, n, c);
        int b = t.Exact(c);
        if (b < 0 && !(flags & WC_NO_BEST_FIT_CHARS) && !U_IS_SURROGATE(c)) b = t.BestFit(c);
        if (b < 0) {
          if ((flags & WC_DISCARDNS) && u_charType(c) == U_NON_SPACING_MARK) continue;
          used = true;
          out += sub;
        } else {
          out.push_back(static_cast<char>(b));
        }
      }
      break;
    }
    case Kind::Double:
    case Kind::Utf7: {
      UConverter* c = ThreadConverter(*def);
      if (!c) return Fail(ERROR_INVALID_PARAMETER);
      FromUContext ctx;
      ctx.sub = sub;
      UErrorCode e = U_ZERO_ERROR;
      ucnv_reset(c);
      ucnv_setFallback(c, !(flags & WC_NO_BEST_FIT_CHARS));
      ucnv_setFromUCallBack(c, FromUCallback, &ctx, nullptr, nullptr, &e);
      out.resize(len * 4 + 8);
      e = U_ZERO_ERROR;
      int32_t n = ucnv_fromUChars(c, out.data(), static_cast<int32_t>(out.size()), reinterpret_cast<const UChar*>(src),
                                  static_cast<int32_t>(len), &e);
      if (U_FAILURE(e)) return Fail(ERROR_INVALID_PARAMETER);
      if (ctx.invalid && (flags & WC_ERR_INVALID_CHARS)) return Fail(ERROR_NO_UNICODE_TRANSLATION);
      out.resize(static_cast<size_t>(n));
      used = ctx.used;
      break;
    }
  }
  if (usedDefaultChar) *usedDefaultChar = used;
  return true;
}

}  // namespace vxos::nls

namespace vxos {

using nls::Fail;

bool IsValidCodePage(uint32_t codePage) { return nls::FindCodePage(codePage) != nullptr; }

bool GetCPInfo(uint32_t codePage, CPINFO& info) {
  const nls::CodePageDef* def = nls::FindCodePage(nls::ResolveCodePage(codePage));
  if (!def) return Fail(ERROR_INVALID_PARAMETER);
  info = CPINFO{};
  switch (def->kind) {
    case nls::Kind::Single:
      info.MaxCharSize = 1;
      break;
    case nls::Kind::Double:
      info.MaxCharSize = 2;
      std::memcpy(info.LeadByte, def->lead, sizeof info.LeadByte);
      break;
    case nls::Kind::Utf7:
      info.MaxCharSize = 5;
      break;
    case nls::Kind::Utf8:
      info.MaxCharSize = 4;
      break;
  }
  info.DefaultChar[0] = '?';
  return true;
}

bool GetCPInfoExA(uint32_t codePage, uint32_t flags, CPINFOEXA& info) {
  if (flags != 0) return Fail(ERROR_INVALID_FLAGS);
  CPINFO base;
  if (!GetCPInfo(codePage, base)) return false;
  const nls::CodePageDef* def = nls::FindCodePage(nls::ResolveCodePage(codePage));
  info = CPINFOEXA{};
  static_cast<CPINFO&>(info) = base;
  info.UnicodeDefaultChar = def->kind == nls::Kind::Utf8 ? u'\uFFFD' : u'?';
  info.CodePage = def->cp;
  std::snprintf(info.CodePageName, sizeof info.CodePageName, "%u  (%s)", def->cp, def->name);
  return true;
}

bool EnumSystemCodePagesA(const CodePageEnumProcA& proc, uint32_t flags) {
  if (!proc) return Fail(ERROR_INVALID_PARAMETER);
  for (const auto& c : nls::kCodePages) {
    char b[16];
    std::snprintf(b, sizeof b, "%u", c.cp);
    if (!proc(b)) break;
  }
  return true;
}

int MultiByteToWideChar(uint32_t codePage, uint32_t flags, const char* src, int srcLen, char16_t* dst, int dstLen) {
  if (!src || srcLen == 0 || srcLen < -1 || dstLen < 0 || (dstLen > 0 && !dst)) return Fail(ERROR_INVALID_PARAMETER);
  size_t len = srcLen == -1 ? std::strlen(src) + 1 : static_cast<size_t>(srcLen);
  // A single-byte code page without flags: one unit per byte, straight
  // from its table (the thread's last one is at hand).
  if (flags == 0)
    if (const char16_t* table = nls::SingleByteToWide(codePage)) {
      if (dstLen == 0) return static_cast<int>(len);
      if (len > static_cast<size_t>(dstLen)) return Fail(ERROR_INSUFFICIENT_BUFFER);
      for (size_t i = 0; i < len; ++i) dst[i] = table[static_cast<uint8_t>(src[i])];
      return static_cast<int>(len);
    }
  std::u16string out;
  if (!nls::ToWide(codePage, flags, src, len, out)) return 0;
  int need = static_cast<int>(out.size());
  if (dstLen == 0) return need;
  if (need > dstLen) return Fail(ERROR_INSUFFICIENT_BUFFER);
  std::memcpy(dst, out.data(), out.size() * sizeof(char16_t));
  return need;
}

const char16_t* SingleByteCodePageTable(uint32_t codePage) { return nls::SingleByteToWide(codePage); }

int WideCharToMultiByte(uint32_t codePage, uint32_t flags, const char16_t* src, int srcLen, char* dst, int dstLen,
                        const char* defaultChar, bool* usedDefaultChar) {
  if (!src || srcLen == 0 || srcLen < -1 || dstLen < 0 || (dstLen > 0 && !dst)) return Fail(ERROR_INVALID_PARAMETER);
  size_t len = 0;
  if (srcLen == -1) {
    while (src[len]) ++len;
    ++len;
  } else {
    len = static_cast<size_t>(srcLen);
  }
  std::string out;
  if (!nls::FromWide(codePage, flags, src, len, out, defaultChar, usedDefaultChar)) return 0;
  int need = static_cast<int>(out.size());
  if (dstLen == 0) return need;
  if (need > dstLen) return Fail(ERROR_INSUFFICIENT_BUFFER);
  std::memcpy(dst, out.data(), out.size());
  return need;
}

}  // namespace vxos
