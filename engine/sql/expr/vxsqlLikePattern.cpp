// LIKE patterns compiled into head, middle segments and tail; the compare-flags node.
#include "vxsqlLikePattern.h"

#include "vxsdDataDictionary.h"
#include "vxsqlBaseStream.h"
#include "vxsqlCondExpTypes.h"
#include "vxsqlLiterals.h"

namespace {

bool lpHasWildcard(const std::u16string& mask) { return mask.find(u'_') != std::u16string::npos; }

// Segment text at `index` of `text` (L1: the caller checked the room).
bool lpMatchAt(const std::u16string& segment, const std::u16string& mask, const char16_t* text, int64_t index,
               int64_t length) {
  const auto count = static_cast<int64_t>(segment.size());
  if (mask.empty()) return vxSqlMatchAt(segment.data(), count, text, index, length);
  return vxSqlMatchWildAt(segment.data(), mask.data(), count, text, index, length);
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
  return MatchesText(value.AsOleStr());
}

bool TvxSqlLikePattern::MatchesText(const std::u16string& text) const {
  return MatchesBuffer(text.data(), static_cast<int64_t>(text.size()));
}

bool TvxSqlLikePattern::MatchesBuffer(const char16_t* text, int64_t n) const {
  if (MatchAll != 0) return true;
  if (n <= 0) {
    // The empty text: no head and no tail, and every middle segment empty
    // (so "%%" matches it as "%" does).
    if (HeadLength != 0 || TailLength != 0 || Exact != 0) return Exact != 0 && HeadLength == 0;
    for (const TvxSqlFloatPattern* s = Middle.get(); s != nullptr; s = s->Next.get())
      if (!s->Text.empty()) return false;
    return true;
  }
  int64_t c = 0;
  if (HeadLength > 0) {
    if (n < HeadLength || !lpMatchAt(Head, HeadMask, text, 0, n)) return false;
    c = HeadLength;
  }
  if (Exact != 0) return n == HeadLength;
  int64_t room = n;
  if (TailLength > 0) {
    if (n < TailLength || n - TailLength < c) return false;  // L1: head and tail never overlap
    if (!lpMatchAt(Tail, TailMask, text, n - TailLength, n)) return false;
    room = n - TailLength;
  }
  if (!Middle) return HeadLength > 0 || TailLength > 0;
  for (const TvxSqlFloatPattern* s = Middle.get(); s != nullptr; s = s->Next.get()) {
    const auto length = static_cast<int64_t>(s->Text.size());
    if (room - c < length) return false;
    if (length == 0) continue;
    int64_t found = -1;
    for (int64_t p = c; p + length <= room; ++p)
      if (lpMatchAt(s->Text, s->Mask, text, p, room)) {
        found = p;
        break;
      }
    if (found < 0) return false;
    c = found + length;
  }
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
