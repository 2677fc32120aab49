// LIKE patterns compiled into head, middle segments and tail; the compare-flags node.
#include "vxsqlLikePattern.h"

#include <algorithm>
#include <cstring>
#include <string_view>

#include "vxllWideStrings.h"
#include "vxsdDataDictionary.h"
#include "vxsqlBaseStream.h"
#include "vxsqlCondExpTypes.h"
#include "vxsqlLiterals.h"

namespace {

bool lpHasWildcard(const std::u16string& mask) { return mask.find(u'_') != std::u16string::npos; }

// A text as the matcher reads it: the code unit at each position, and
// the bytes a middle segment is searched as, where it has them.
struct lpWideText {
  const char16_t* Chars;
  char16_t operator[](int64_t i) const { return Chars[i]; }
  const std::string* BytesOf(const TvxSqlFloatPattern&, size_t) const { return nullptr; }
  int FirstByteOf(const TvxSqlFloatPattern&, size_t) const { return -1; }
  const char* Bytes() const { return nullptr; }
};

// An 8-bit text of ASCII bytes: each byte is its own unit (L3).
struct lpAsciiText {
  const char* Chars;
  char16_t operator[](int64_t i) const { return static_cast<char16_t>(static_cast<unsigned char>(Chars[i])); }
  const std::string* BytesOf(const TvxSqlFloatPattern& s, size_t) const { return s.HasBytes ? &s.Bytes : nullptr; }
  int FirstByteOf(const TvxSqlFloatPattern& s, size_t) const { return s.Text[0] < 0x80 ? s.Text[0] : -1; }
  const char* Bytes() const { return Chars; }
};

// Stored bytes read through a code page's table of units (L4).
struct lpMappedText {
  const uint8_t* Chars;
  const char16_t* Units;
  const std::vector<std::string>* SegmentBytes;
  const std::vector<uint8_t>* SegmentHasBytes;
  const std::vector<int16_t>* SegmentFirst;
  char16_t operator[](int64_t i) const { return Units[Chars[i]]; }
  const std::string* BytesOf(const TvxSqlFloatPattern&, size_t index) const {
    return index < SegmentHasBytes->size() && (*SegmentHasBytes)[index] != 0 ? &(*SegmentBytes)[index] : nullptr;
  }
  int FirstByteOf(const TvxSqlFloatPattern&, size_t index) const {
    return index < SegmentFirst->size() ? (*SegmentFirst)[index] : -1;
  }
  const char* Bytes() const { return reinterpret_cast<const char*>(Chars); }
};

// Segment text at `index` of `text` (L1: the caller checked the room).
template <class T>
bool lpMatchAt(const std::u16string& segment, const std::u16string& mask, const T& text, int64_t index,
               int64_t length) {
  const auto count = static_cast<int64_t>(segment.size());
  if (index < 0 || length - index < count) return false;
  if (mask.empty()) {
    for (int64_t k = 0; k < count; ++k)
      if (segment[static_cast<size_t>(k)] != text[index + k]) return false;
    return true;
  }
  for (int64_t k = 0; k < count; ++k)
    if (mask[static_cast<size_t>(k)] != u'_' && segment[static_cast<size_t>(k)] != text[index + k]) return false;
  return true;
}

// The first place at or after `from` where the middle segment `s` (the
// `index`-th) matches wholly before `room` (-1: none).
template <class T>
int64_t lpFind(const TvxSqlFloatPattern& s, size_t index, const T& text, int64_t from, int64_t room) {
  const auto length = static_cast<int64_t>(s.Text.size());
  if (const std::string* bytes = text.BytesOf(s, index)) {
    const std::string_view hay(text.Bytes() + from, static_cast<size_t>(room - from));
    const size_t at = hay.find(*bytes);
    return at == std::string_view::npos ? -1 : from + static_cast<int64_t>(at);
  }
  if (s.Mask.empty() || s.Mask[0] != u'_') {
    // The first character (no wildcard) is looked for alone, as its byte
    // where it has one; the rest compared where it stands.
    if (const int byte = text.FirstByteOf(s, index); byte >= 0) {
      const char* base = text.Bytes();
      for (int64_t p = from; p + length <= room; ++p) {
        const void* at = std::memchr(base + p, byte, static_cast<size_t>(room - length + 1 - p));
        if (at == nullptr) return -1;
        p = static_cast<const char*>(at) - base;
        if (lpMatchAt(s.Text, s.Mask, text, p, room)) return p;
      }
      return -1;
    }
    const char16_t first = s.Text[0];
    for (int64_t p = from; p + length <= room; ++p)
      if (text[p] == first && lpMatchAt(s.Text, s.Mask, text, p, room)) return p;
    return -1;
  }
  for (int64_t p = from; p + length <= room; ++p)
    if (lpMatchAt(s.Text, s.Mask, text, p, room)) return p;
  return -1;
}

template <class T>
bool lpMatches(const TvxSqlLikePattern& pattern, const T& text, int64_t n) {
  if (pattern.MatchAll != 0) return true;
  if (n <= 0) {
    // The empty text: no head and no tail, and every middle segment empty
    // (so "%%" matches it as "%" does).
    if (pattern.HeadLength != 0 || pattern.TailLength != 0 || pattern.Exact != 0)
      return pattern.Exact != 0 && pattern.HeadLength == 0;
    for (const TvxSqlFloatPattern* s = pattern.Middle.get(); s != nullptr; s = s->Next.get())
      if (!s->Text.empty()) return false;
    return true;
  }
  int64_t c = 0;
  if (pattern.HeadLength > 0) {
    if (n < pattern.HeadLength || !lpMatchAt(pattern.Head, pattern.HeadMask, text, 0, n)) return false;
    c = pattern.HeadLength;
  }
  if (pattern.Exact != 0) return n == pattern.HeadLength;
  int64_t room = n;
  if (pattern.TailLength > 0) {
    if (n < pattern.TailLength || n - pattern.TailLength < c) return false;  // L1: head and tail never overlap
    if (!lpMatchAt(pattern.Tail, pattern.TailMask, text, n - pattern.TailLength, n)) return false;
    room = n - pattern.TailLength;
  }
  if (!pattern.Middle) return pattern.HeadLength > 0 || pattern.TailLength > 0;
  size_t index = 0;
  for (const TvxSqlFloatPattern* s = pattern.Middle.get(); s != nullptr; s = s->Next.get(), ++index) {
    const auto length = static_cast<int64_t>(s->Text.size());
    if (room - c < length) return false;
    if (length == 0) continue;
    const int64_t found = lpFind(*s, index, text, c, room);
    if (found < 0) return false;
    c = found + length;
  }
  return true;
}

bool lpAllAscii(const std::string& text) {
  for (const char ch : text)
    if (static_cast<unsigned char>(ch) >= 0x80) return false;
  return true;
}

}  // namespace

TvxSqlLikePattern::TvxSqlLikePattern(const std::u16string& pattern, bool ignoreCase, const std::u16string& escape,
                                     const TvxLocaleDescriptor* locale) {
  IgnoreCase = ignoreCase ? 1 : 0;
  MatchAll = pattern == u"%" ? 1 : 0;
  std::u16string p = ignoreCase ? vxSqlWideUpperCase(pattern, locale) : pattern;
  std::u16string m = p;
  if (!escape.empty()) {
    // E followed by a character makes it literal (its mask becomes a blank)
    // and is removed; an E at the very end stays literal (L2).
    const char16_t e = escape[0];
    for (size_t j = p.size(); j-- > 1;) {
      if (j >= p.size()) continue;
      if (p[j - 1] == e && (j < 2 || p[j - 2] != e)) {
        m[j] = u' ';
        p.erase(j - 1, 1);
        m.erase(j - 1, 1);
      }
    }
  }
  if (p.empty()) return;
  // Head: up to the first "%" (the whole pattern when there is none).
  if (m[0] != u'%') {
    const size_t k = m.find(u'%');
    if (k == std::u16string::npos) {
      Head = p;
      if (lpHasWildcard(m)) HeadMask = m;
      HeadLength = static_cast<int64_t>(Head.size());
      Exact = 1;
      return;
    }
    Head = p.substr(0, k);
    if (lpHasWildcard(m.substr(0, k))) HeadMask = m.substr(0, k);
    HeadLength = static_cast<int64_t>(k);
    p.erase(0, k);
    m.erase(0, k);
  }
  // Tail: after the last "%".
  if (m.back() != u'%') {
    const size_t k = m.rfind(u'%');
    Tail = p.substr(k + 1);
    if (lpHasWildcard(m.substr(k + 1))) TailMask = m.substr(k + 1);
    TailLength = static_cast<int64_t>(Tail.size());
    p.erase(k + 1);
    m.erase(k + 1);
  }
  // Middle segments between the remaining "%" signs.
  p.erase(0, 1);
  m.erase(0, 1);
  std::unique_ptr<TvxSqlFloatPattern>* link = &Middle;
  for (size_t k; (k = m.find(u'%')) != std::u16string::npos;) {
    auto s = std::make_unique<TvxSqlFloatPattern>();
    s->Text = p.substr(0, k);
    if (lpHasWildcard(m.substr(0, k))) s->Mask = m.substr(0, k);
    if (s->Mask.empty() && std::all_of(s->Text.begin(), s->Text.end(), [](char16_t ch) { return ch < 0x80; })) {
      s->HasBytes = true;
      s->Bytes.assign(s->Text.begin(), s->Text.end());
    }
    p.erase(0, k + 1);
    m.erase(0, k + 1);
    *link = std::move(s);
    link = &(*link)->Next;
  }
}

TvxSqlLikePattern::~TvxSqlLikePattern() {
  // Unlink iteratively: a long pattern must not recurse once per segment.
  std::unique_ptr<TvxSqlFloatPattern> s = std::move(Middle);
  while (s) s = std::move(s->Next);
}

bool TvxSqlLikePattern::Matches(const TvxVariant& value, const TvxLocaleDescriptor* locale) const {
  if (MatchAll != 0) return true;
  if (value.IsByteArray()) throw EvxBaseException::CreateMsg("Type mismatch");
  if (IgnoreCase != 0) return MatchesText(vxSqlWideUpperCase(value.AsOleStr(), locale));
  if (value.VarType() == vxvtOleStr) return MatchesText(value.RawOleStr());  // no copy
  if (value.VarType() == vxvtString) {
    const std::string& bytes = value.RawString();
    if (lpAllAscii(bytes)) return MatchesAscii(bytes.data(), static_cast<int64_t>(bytes.size()));  // L3
  }
  wide_ = value.AsOleStr();
  return MatchesText(wide_);
}

bool TvxSqlLikePattern::MatchesAscii(const char* chars, int64_t length) const {
  return lpMatches(*this, lpAsciiText{chars}, length);
}

bool TvxSqlLikePattern::MatchesText(const std::u16string& text) const {
  return MatchesBuffer(text.data(), static_cast<int64_t>(text.size()));
}

bool TvxSqlLikePattern::MatchesBuffer(const char16_t* text, int64_t n) const {
  return lpMatches(*this, lpWideText{text}, n);
}

const TvxSqlLikePattern::TBytePlan& TvxSqlLikePattern::lpPlan(const char16_t* table,
                                                              const TvxLocaleDescriptor* locale) const {
  const uint32_t id = IgnoreCase != 0 && locale != nullptr ? locale->GetLocale() : 0;
  if (plan_ && plan_->Source == table && plan_->Locale == id) return *plan_;
  if (!plan_) plan_ = std::make_unique<TBytePlan>();
  TBytePlan& plan = *plan_;
  plan.Source = table;
  plan.Locale = id;
  plan.Usable = false;
  plan.SegmentBytes.clear();
  plan.SegmentHasBytes.clear();
  plan.SegmentFirst.clear();
  // L4: the locale's upper case must map each character alone, as the wide
  // routine does.
  if (IgnoreCase != 0 && vxWideLCMapString != &vxWideLCMapStringW) return plan;
  for (int b = 0; b < 256; ++b) {
    char16_t unit = table[b];
    if (IgnoreCase != 0) {
      if (unit >= 0xD800 && unit <= 0xDFFF) return plan;
      const std::u16string upper = vxSqlWideUpperCase(std::u16string(1, unit), locale);
      if (upper.size() != 1) return plan;
      unit = upper[0];
    }
    plan.Units[b] = unit;
  }
  // A unit that is one byte's alone has that byte; a segment whose units
  // all have one is searched as those bytes.
  const auto byteOf = [&plan](char16_t unit) {
    int found = -1;
    for (int b = 0; b < 256; ++b)
      if (plan.Units[b] == unit) {
        if (found >= 0) return -1;
        found = b;
      }
    return found;
  };
  for (const TvxSqlFloatPattern* s = Middle.get(); s != nullptr; s = s->Next.get()) {
    std::string bytes;
    bool unique = s->Mask.empty() && !s->Text.empty();
    for (size_t k = 0; unique && k < s->Text.size(); ++k) {
      const int b = byteOf(s->Text[k]);
      unique = b >= 0;
      if (unique) bytes.push_back(static_cast<char>(static_cast<uint8_t>(b)));
    }
    plan.SegmentBytes.push_back(unique ? std::move(bytes) : std::string());
    plan.SegmentHasBytes.push_back(unique ? 1 : 0);
    plan.SegmentFirst.push_back(static_cast<int16_t>(s->Text.empty() ? -1 : byteOf(s->Text[0])));
  }
  plan.Usable = true;
  return plan;
}

bool TvxSqlLikePattern::MatchesStored(const uint8_t* bytes, int64_t length, const char16_t* table,
                                      const TvxLocaleDescriptor* locale, bool& matches) const {
  if (table == nullptr) return false;
  if (MatchAll != 0) {
    matches = true;
    return true;
  }
  const TBytePlan& plan = lpPlan(table, locale);
  if (!plan.Usable) return false;
  matches = lpMatches(*this, lpMappedText{bytes, plan.Units, &plan.SegmentBytes, &plan.SegmentHasBytes, &plan.SegmentFirst}, length);
  return true;
}

// ---- TvxSqlCompareFlags ----------------------------------------------------------------

void TvxSqlCompareFlags::ApplyTo(TvxLocaleDescriptor& locale) const {
  locale.SetIgnoreKanaType(IgnoreKanaType);
  locale.SetIgnoreNonSpace(IgnoreNonSpace);
  locale.SetIgnoreSymbols(IgnoreSymbols);
  locale.SetIgnoreWidth(IgnoreWidth);
  locale.SetStringSort(UseStringSort);
}

void TvxSqlCompareFlags::Assign(const TvxSqlNode& source) {
  snCheckAssign(source);
  const auto& s = static_cast<const TvxSqlCompareFlags&>(source);
  IgnoreSymbols = s.IgnoreSymbols;
  IgnoreNonSpace = s.IgnoreNonSpace;
  IgnoreWidth = s.IgnoreWidth;
  IgnoreKanaType = s.IgnoreKanaType;
  UseStringSort = s.UseStringSort;
}

bool TvxSqlCompareFlags::IsEqual(const TvxSqlNode* other) const {
  if (other == nullptr || &other->GetClassInfo() != &GetClassInfo()) return false;
  const auto* o = static_cast<const TvxSqlCompareFlags*>(other);
  return o->IgnoreSymbols == IgnoreSymbols && o->IgnoreNonSpace == IgnoreNonSpace && o->IgnoreWidth == IgnoreWidth &&
         o->IgnoreKanaType == IgnoreKanaType && o->UseStringSort == UseStringSort;
}

void TvxSqlCompareFlags::LoadFromStream(TvxSqlPSMReader& reader) {
  IgnoreKanaType = reader.ReadBoolean();
  IgnoreNonSpace = reader.ReadBoolean();
  IgnoreSymbols = reader.ReadBoolean();
  IgnoreWidth = reader.ReadBoolean();
  UseStringSort = reader.ReadBoolean();
}

void TvxSqlCompareFlags::SaveToStream(TvxSqlPSMWriter& writer) const {
  writer.WriteBoolean(IgnoreKanaType);
  writer.WriteBoolean(IgnoreNonSpace);
  writer.WriteBoolean(IgnoreSymbols);
  writer.WriteBoolean(IgnoreWidth);
  writer.WriteBoolean(UseStringSort);
}

void TvxSqlCompareFlags::GetSQL(std::u16string& text) const {
  text.clear();
  if (IgnoreKanaType) text += u" IGNORE KANA TYPE";
  if (IgnoreNonSpace) text += u" IGNORE NON-SPACE";
  if (IgnoreSymbols) text += u" IGNORE SYMBOLS";
  if (IgnoreWidth) text += u" IGNORE WIDTH";
  if (UseStringSort) text += u" USE STRING SORT";
}
