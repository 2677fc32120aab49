// Full-text token index maintenance.
#include "vxseFulltextTokenIndexCursor.h"

#include <algorithm>

#include "vxllGrowth.h"
#include "vxllScratch.h"
#include "vxsdKeyEngineToken.h"
#include "vxseFulltextTokenPostings.h"
#include "vxsrBytes.h"
#include "vxsrIndexEngineBase.h"

namespace {

constexpr int32_t kKeyViolation = 9729;
constexpr int32_t kNotSupported = 12289;

[[noreturn]] void RaiseBitArrayIndex(const char* what) {
  throw EvxBitArrayTokenIndexCursorEngineException::CreateCodeFmt(kKeyViolation, "Key violation: %s", what);
}

int32_t MaxTokenSizeOf(TvxTokenKeyIndex* index) {
  auto* keys = index ? dynamic_cast<TvxBaseTokenKeyEngine*>(index->GetKeyEngine()) : nullptr;
  return keys ? keys->GetSettings().MaxTokenSize : 0;
}

}  // namespace

bool vxRecordLocation(TvxFieldsDescriptor* fields, int32_t locationField, const void* record, uint32_t& location) {
  location = 0;
  if (!record || !fields || locationField < 0) return false;
  if (fields->IsRecordFieldNull(locationField, record)) return false;
  uint8_t* data = nullptr;
  int32_t length = 0;
  TvxFieldType type{};
  if (!fields->GetFieldDataPtr(locationField, const_cast<void*>(record), data, length, type) || !data || length < 4)
    return false;
  location = vxsr::GetU32(data);
  return true;
}

// ---- key storage over an index engine --------------------------------------------------------------

TvxIndexEngineTokenKeyIndex::TvxIndexEngineTokenKeyIndex(TvxBaseIndexEngine* engine)
    : engine_(engine), path_(engine->CreatePath()) {}

TvxIndexEngineTokenKeyIndex::~TvxIndexEngineTokenKeyIndex() = default;

TvxBaseKeyEngine* TvxIndexEngineTokenKeyIndex::GetKeyEngine() const { return engine_->GetKeyEngine(); }

bool TvxIndexEngineTokenKeyIndex::Find(TvxBaseTransaction* transaction, const void* key, int64_t& refNr) {
  // Action 0: the first equal key, false when there is none.
  if (!engine_->SetToKey(transaction, key, nullptr, 0, path_.get(), 0, 0, 0) || !path_->IsOnRecord()) return false;
  refNr = path_->GetRefNr();
  return true;
}

bool TvxIndexEngineTokenKeyIndex::Insert(TvxBaseTransaction* transaction, const void* key, int64_t refNr) {
  return engine_->KeyInsert(transaction, key, path_.get(), refNr);
}

bool TvxIndexEngineTokenKeyIndex::Delete(TvxBaseTransaction* transaction, const void* key, int64_t refNr) {
  return engine_->KeyDelete(transaction, key, path_.get(), refNr);
}

// ---- precomposition -------------------------------------------------------------------------------

void TvxTokenPreComposeTransformer::Transform(const TvxWideString& in, TvxWideString& out) {
  for (const char16_t c : in)
    if (c == 0 || c >= 0x80) {
      TvxWideStringPreComposeTransformer::Transform(in, out);
      return;
    }
  out = in;
}

// ---- containers --------------------------------------------------------------------------------------

namespace {
// Up to four units of a token as the word their little-endian bytes make
// (read whole where the token has them, without a copy through memory).
uint64_t ProbeWord(const char16_t* units, size_t count) {
  if (count >= 4) return vxsr::GetU64(reinterpret_cast<const uint8_t*>(units));
  uint64_t w = 0;
  for (size_t k = 0; k < count; ++k) w |= uint64_t{static_cast<uint16_t>(units[k])} << (16 * k);
  return w;
}
}  // namespace

TvxTokenProbe TvxTokenProbe::Of(std::u16string_view token) {
  const size_t n = token.size();
  return Of(token, ProbeWord(token.data(), n), n > 4 ? ProbeWord(token.data() + 4, n - 4) : 0);
}

namespace {
// TvxTokenProbe::Of, in line where a record's every token is probed.
[[gnu::always_inline]] inline TvxTokenProbe ProbeOf(std::u16string_view token, uint64_t word0, uint64_t word1) {
  const size_t n = token.size();
  TvxTokenProbe p{{word0, word1}, 0};
  uint64_t h = TvxTokenProbe::Mix(TvxTokenProbe::Mix(uint64_t{n} * 0x9E3779B97F4A7C15ull, p.Word[0]), p.Word[1]);
  for (size_t i = 8; i < n; i += 4) h = TvxTokenProbe::Mix(h, ProbeWord(token.data() + i, std::min<size_t>(4, n - i)));
  p.Hash = TvxTokenProbe::Mix(h, 0);
  return p;
}
}  // namespace

TvxTokenProbe TvxTokenProbe::Of(std::u16string_view token, uint64_t word0, uint64_t word1) {
  return ProbeOf(token, word0, word1);
}

const TvxTokenProbe* TvxTokenList::Probes() const {
  if (probes_.size() != size()) {
    probes_.clear();
    probes_.reserve(size());
    for (const TvxWideString& token : *this) probes_.push_back(TvxTokenProbe::Of(token));
  }
  return probes_.data();
}

namespace {

// Whether `token` is at most `limit` units of ASCII characters (1 to 0x7F).
bool PlainAscii(std::u16string_view token, size_t limit) {
  if (token.size() > limit) return false;
  for (const char16_t c : token)
    if (c == 0 || c >= 0x80) return false;
  return true;
}

// Units 4 to 7 of a token as ProbeWord makes them (zeros past its end):
// a token of five to seven units is read as the eight bytes that end with
// it, shifted, not unit by unit.
uint64_t HeadTailWord(const char16_t* units, size_t count) {
  if (count <= 4) return 0;
  if (count >= 8) return vxsr::GetU64(reinterpret_cast<const uint8_t*>(units + 4));
  return vxsr::GetU64(reinterpret_cast<const uint8_t*>(units + count - 4)) >> (16 * (8 - count));
}

// PlainAscii of a token of at most eight units, from its two words (word0
// of units 0-3, word1 of units 4-7, zeros past its end).
bool ShortPlainAscii(size_t count, uint64_t word0, uint64_t word1, size_t limit) {
  constexpr uint64_t kOnes = 0x0001000100010001ull, kHigh = 0x8000800080008000ull;
  if (count > limit || ((word0 | word1) & 0xFF80FF80FF80FF80ull) != 0) return false;
  // The units past the end count as ones; then a unit is 0 exactly where
  // subtracting one borrows into its top bit (no unit has it set).
  const auto padded = [](uint64_t word, size_t units) {
    return units >= 4 ? word : word | (kOnes & ~((uint64_t{1} << (16 * units)) - 1));
  };
  const uint64_t a = padded(word0, count), b = padded(word1, count > 4 ? count - 4 : 0);
  return ((((a - kOnes) & ~a) | ((b - kOnes) & ~b)) & kHigh) == 0;
}

// The order of TvxWideStringByteComparer: the units' little-endian bytes,
// low byte first; a prefix first.
bool ByteOrderLess(std::u16string_view a, std::u16string_view b) {
  const size_t n = std::min(a.size(), b.size());
  for (size_t i = 0; i < n; ++i)
    if (a[i] != b[i]) {
      const auto swap = [](char16_t c) { return static_cast<uint16_t>((c & 0xFF) << 8 | c >> 8); };
      return swap(a[i]) < swap(b[i]);
    }
  return a.size() < b.size();
}

}  // namespace

TvxUniqueTokenContainer::TvxUniqueTokenContainer(TvxBaseTokenSourceCursorEngine* source, bool perField,
                                                 bool wholeRecord, IvxWideStringTransformer* transformer,
                                                 IvxWideStringComparer* comparer, size_t asciiKept) {
  Fill(source, perField, wholeRecord, transformer, comparer, asciiKept);
}

std::unique_ptr<TvxTokenList> TvxUniqueTokenContainer::utcTakeList() {
  if (spare_.empty()) {
    auto made = std::make_unique<TvxTokenList>();
    made->reserve(16);
    return made;
  }
  std::unique_ptr<TvxTokenList> list = std::move(spare_.back());
  spare_.pop_back();
  return list;
}

void TvxUniqueTokenContainer::Fill(TvxBaseTokenSourceCursorEngine* source, bool perField, bool wholeRecord,
                                   IvxWideStringTransformer* transformer, IvxWideStringComparer* comparer,
                                   size_t asciiKept) {
  // The last fill's lists are emptied (their room kept) and wait as spares.
  auto spare = [this](std::unique_ptr<TvxTokenList>& list) {
    if (!list) return;
    list->clear();
    list->probes_.clear();  // made again for the new tokens
    vxReserveOneMore(spare_);
    spare_.push_back(std::move(list));
  };
  spare(whole_);
  for (auto& list : fields_) spare(list);
  fields_.clear();
  if (comparer != comparer_) {
    comparer_ = comparer;
    byBytes_ = dynamic_cast<TvxWideStringByteComparer*>(comparer) != nullptr;
  }
  auto listOf = [this](std::unique_ptr<TvxTokenList>& list) -> TvxTokenList& {
    if (!list) list = utcTakeList();
    return *list;
  };
  auto fieldList = [&](uint16_t field) -> TvxTokenList& {
    const size_t f = field;
    if (fields_.size() <= f) fields_.resize(f + 1);
    return listOf(fields_[f]);
  };
  // Each token is transformed once as it comes; a list is then its tokens
  // sorted under the comparer, the first of equal ones kept, as a sorted
  // list that ignores duplicates keeps it.
  source->Reset();
  source = source->TextSource();
  std::u16string_view text;
  uint16_t field = 0;
  if (byBytes_) {
    // Under the byte comparer equal tokens are equal units, so which of
    // them stays does not matter: the tokens' units are gathered in one
    // buffer, their places sorted, and each list's tokens made once, in
    // their order, duplicates never made.
    units_.clear();
    keyed_.clear();
    TvxWideString transformed;
    while (source->NextTokenText(text, field)) {
      if (!perField && !wholeRecord) continue;
      // The words are read from the text, not from the copy written below:
      // a word read across the copy's stores would wait for them.
      uint64_t word0 = ProbeWord(text.data(), text.size());
      uint64_t word1 = HeadTailWord(text.data(), text.size());
      if (!(text.size() <= 8 ? ShortPlainAscii(text.size(), word0, word1, asciiKept) : PlainAscii(text, asciiKept))) {
        transformer->Transform(TvxWideString(text), transformed);
        text = transformed;
        word0 = ProbeWord(text.data(), text.size());
        word1 = HeadTailWord(text.data(), text.size());
      }
      const size_t size = text.size();
      const auto at = static_cast<uint32_t>(units_.size());
      units_.insert(units_.end(), text.begin(), text.end());
      // Bytes in stored order, the first the most significant.
      keyed_.push_back({__builtin_bswap64(word0), __builtin_bswap64(word1), at, static_cast<uint32_t>(size), field});
      if (perField) fieldList(field);
    }
    const size_t n = keyed_.size();
    if (perField) {
      // Each field's tokens together, in the order they came.
      TvxScratch<TKeyed, 64> part(n);
      for (size_t f = 0; f < fields_.size(); ++f) {
        if (!fields_[f]) continue;
        size_t m = 0;
        for (size_t i = 0; i < n; ++i)
          if (keyed_[i].Field == f) part.Data()[m++] = keyed_[i];
        utcSortUnits(*fields_[f], part.Data(), m);
      }
    }
    if (wholeRecord) utcSortUnits(listOf(whole_), keyed_.data(), n);
    return;
  }
  while (source->NextTokenText(text, field)) {
    if (!perField && !wholeRecord) continue;
    TvxTokenList& list = perField ? fieldList(field) : listOf(whole_);
    if (PlainAscii(text, asciiKept)) {
      list.emplace_back(text);
    } else {
      list.emplace_back();
      transformer->Transform(TvxWideString(text), list.back());
    }
  }
  for (const auto& list : fields_)
    if (list) utcSort(*list);
  if (wholeRecord) {
    TvxTokenList& whole = listOf(whole_);
    // Per-field tokens count for the whole record too, field by field
    // (transformed already: the transformers are idempotent).
    if (perField)
      for (const auto& list : fields_)
        if (list) whole.insert(whole.end(), list->begin(), list->end());
    utcSort(whole);
  }
}

TvxUniqueTokenContainer::~TvxUniqueTokenContainer() = default;

size_t TvxUniqueTokenContainer::HeldBytes() const {
  size_t bytes = units_.capacity() * sizeof(char16_t) + keyed_.capacity() * sizeof(TKeyed);
  const auto add = [&bytes](const std::unique_ptr<TvxTokenList>& list) {
    if (list) bytes += list->capacity() * sizeof(TvxWideString) + list->probes_.capacity() * sizeof(TvxTokenProbe);
  };
  add(whole_);
  for (const auto& list : fields_) add(list);
  for (const auto& list : spare_) add(list);
  return bytes;
}

void TvxUniqueTokenContainer::utcSortUnits(TvxTokenList& tokens, TKeyed* o, size_t n) const {
  // Each token carries the byte order of its first eight units as two
  // numbers (zeros past the end) and its size: when either of two tokens
  // with equal numbers has at most eight units it is a prefix of the other,
  // so the sizes decide; only two longer ones compare the rest.
  const char16_t* units = units_.data();
  const auto view = [units](const TKeyed& k) { return std::u16string_view(units + k.At, k.Size); };
  const auto less = [&view](const TKeyed& a, const TKeyed& b) {
    if (a.High != b.High) return a.High < b.High;
    if (a.Low != b.Low) return a.Low < b.Low;
    if (a.Size <= 8 || b.Size <= 8) return a.Size < b.Size;
    return ByteOrderLess(view(a), view(b));
  };
  if (n <= 32) {
    // A record's few tokens: insertion into the sorted front.
    for (size_t i = 1; i < n; ++i) {
      const TKeyed item = o[i];
      size_t j = i;
      for (; j > 0 && less(item, o[j - 1]); --j) o[j] = o[j - 1];
      o[j] = item;
    }
  } else {
    std::sort(o, o + n, less);
  }
  // Equal neighbours dropped by their numbers and sizes; the tokens' probes
  // from the words read for the order.
  tokens.reserve(n);
  tokens.probes_.reserve(n);
  for (size_t i = 0; i < n; ++i) {
    if (i > 0) {
      const TKeyed& last = o[i - 1];
      if (o[i].High == last.High && o[i].Low == last.Low && o[i].Size == last.Size &&
          (o[i].Size <= 8 || view(o[i]) == view(last)))
        continue;
    }
    tokens.emplace_back(view(o[i]));
    tokens.probes_.push_back(
        ProbeOf(view(o[i]), __builtin_bswap64(o[i].High), __builtin_bswap64(o[i].Low)));
  }
}

void TvxUniqueTokenContainer::utcSort(TvxTokenList& tokens) const {
  IvxWideStringComparer* comparer = comparer_;
  std::stable_sort(tokens.begin(), tokens.end(),
                   [comparer](const TvxWideString& a, const TvxWideString& b) { return comparer->Compare(a, b) < 0; });
  tokens.erase(std::unique(tokens.begin(), tokens.end(),
                           [comparer](const TvxWideString& a, const TvxWideString& b) {
                             return comparer->Compare(a, b) == 0;
                           }),
               tokens.end());
}

// ---- base and hub --------------------------------------------------------------------------------------

TvxBaseTokenIndexCursorEngine::TvxBaseTokenIndexCursorEngine(TvxBaseTokenSourceCursorEngine* newSource,
                                                             TvxBaseTokenSourceCursorEngine* oldSource,
                                                             TvxBaseTokenIndexDescriptor* descriptor)
    : descriptor_(descriptor), newSource_(newSource), oldSource_(oldSource) {
  TvxTokenFilterHubDescriptor* hub = descriptor ? descriptor->GetTokenFilterHub() : nullptr;
  if (hub && hub->TokenFilterCount() > 0) {
    newFilters_ = std::make_unique<TvxTokenFilterHubCursorEngine>(newSource, hub);
    oldFilters_ = std::make_unique<TvxTokenFilterHubCursorEngine>(oldSource, hub);
    newSource_ = newFilters_.get();
    oldSource_ = oldFilters_.get();
  }
}

TvxBaseTokenIndexCursorEngine::~TvxBaseTokenIndexCursorEngine() = default;

int32_t TvxBaseTokenIndexCursorEngine::UpdateRecord(TvxBaseTransaction*, const void*, int64_t, const void*,
                                                    int64_t) {
  return kNotSupported;
}

void TvxTokenIndexHubCursorEngine::Add(std::unique_ptr<TvxBaseTokenIndexCursorEngine> member) {
  if (auto* processing = dynamic_cast<TvxBaseProcessingTokenIndexCursorEngine*>(member.get()))
    processing->SetContainerCache(&containers_);
  members_.push_back(std::move(member));
}

int32_t TvxTokenIndexHubCursorEngine::UpdateRecord(TvxBaseTransaction* transaction, const void* oldRecord,
                                                   int64_t newRefNr, const void* newRecord, int64_t oldRefNr) {
  // The containers hold the records of this change only.
  struct TEmpty {
    TvxTokenContainerCache& Cache;
    ~TEmpty() { Cache.Clear(); }
  } empty{containers_};
  containers_.Clear();
  for (auto& m : members_) {
    const int32_t code = m->UpdateRecord(transaction, oldRecord, newRefNr, newRecord, oldRefNr);
    if (code != 0) return code;
  }
  return 0;
}

// ---- shared containers ---------------------------------------------------------------------------------

TvxUniqueTokenContainer* TvxTokenContainerCache::Find(const TShape& shape) const {
  for (const auto& [s, tokens] : items_)
    if (s == shape) return tokens.get();
  return nullptr;
}

TvxUniqueTokenContainer* TvxTokenContainerCache::Keep(const TShape& shape,
                                                      std::unique_ptr<TvxUniqueTokenContainer> tokens) {
  vxReserveAtLeast(spare_, items_.size() + 1);  // Clear never allocates
  items_.emplace_back(shape, std::move(tokens));
  return items_.back().second.get();
}

std::unique_ptr<TvxUniqueTokenContainer> TvxTokenContainerCache::TakeSpare() {
  if (spare_.empty()) return nullptr;
  std::unique_ptr<TvxUniqueTokenContainer> tokens = std::move(spare_.back());
  spare_.pop_back();
  return tokens;
}

void TvxTokenContainerCache::Clear() {
  // At most as many spares as one change used (room reserved by Keep).
  for (auto& item : items_)
    if (spare_.size() < items_.size() && item.second->HeldBytes() <= kSpareBytes)
      spare_.push_back(std::move(item.second));
  items_.clear();
}

// ---- processing base -------------------------------------------------------------------------------------

void TvxBaseProcessingTokenIndexCursorEngine::ptiSetUp() {
  TvxBaseTokenIndexDescriptor* d = GetDescriptor();
  TvxLocaleDescriptor* locale = d ? d->GetLocaleDescriptor() : nullptr;
  const auto max = static_cast<uint32_t>(MaxTokenSize() < 0 ? 0 : MaxTokenSize());
  maxTokenSize_ = static_cast<int32_t>(max);
  locale_ = locale ? locale->GetLocale() : 0;
  flags_ = locale ? CompareFlags() | locale->GetCompareFlags() : 0;
  if (locale) {
    comparer_ = TvxWideStringComparerPtr(
        new TvxWideStringCompareStringWComparer(locale->GetLocale(), CompareFlags() | locale->GetCompareFlags()));
    transformer_ = TvxWideStringTransformerPtr(new TvxWideStringTruncateTransformer(max));
  } else {
    comparer_ = TvxWideStringComparerPtr(new TvxWideStringByteComparer());
    transformer_ = TvxWideStringTransformerPtr(new TvxWideStringTransformerHub(
        {TvxWideStringTransformerPtr(new TvxTokenPreComposeTransformer()),
         TvxWideStringTransformerPtr(new TvxWideStringTruncateTransformer(max))}));
  }
}

TvxUniqueTokenContainer* TvxBaseProcessingTokenIndexCursorEngine::ptiTokens(
    TvxBaseTokenSourceCursorEngine* source, bool perField, bool wholeRecord,
    std::unique_ptr<TvxUniqueTokenContainer>& own) {
  // Without a locale the comparer is by units whatever the flags.
  const TvxTokenContainerCache::TShape shape{source, perField, wholeRecord, locale_, locale_ ? flags_ : 0,
                                             maxTokenSize_};
  if (cache_)
    if (TvxUniqueTokenContainer* shared = cache_->Find(shape)) return shared;
  // Without a locale the transformer keeps short ASCII tokens as they are.
  const size_t asciiKept = locale_ ? 0 : static_cast<size_t>(maxTokenSize_);
  if (cache_) {
    // A container an earlier change left is filled again (kept only once filled).
    std::unique_ptr<TvxUniqueTokenContainer> made = cache_->TakeSpare();
    if (made) made->Fill(source, perField, wholeRecord, GetTransformer(), GetComparer(), asciiKept);
    else made = std::make_unique<TvxUniqueTokenContainer>(source, perField, wholeRecord, GetTransformer(),
                                                            GetComparer(), asciiKept);
    return cache_->Keep(shape, std::move(made));
  }
  auto made = std::make_unique<TvxUniqueTokenContainer>(source, perField, wholeRecord, GetTransformer(), GetComparer(),
                                                        asciiKept);
  own = std::move(made);
  return own.get();
}

void TvxBaseProcessingTokenIndexCursorEngine::ProcessTokens(TvxBaseTransaction* transaction, const TvxTokenList& list,
                                                            uint16_t fieldIndex, uint32_t location, bool add) {
  for (const TvxWideString& token : list) ProcessToken(transaction, token, fieldIndex, location, add);
}

void TvxBaseProcessingTokenIndexCursorEngine::ptiAll(TvxBaseTransaction* transaction, const TvxTokenList* list,
                                                     uint16_t fieldIndex, uint32_t location, bool add) {
  if (list) ProcessTokens(transaction, *list, fieldIndex, location, add);
}

void TvxBaseProcessingTokenIndexCursorEngine::ptiMerge(TvxBaseTransaction* transaction, const TvxTokenList* oldList,
                                                       const TvxTokenList* newList, uint16_t fieldIndex,
                                                       uint32_t location) {
  if (!oldList || !newList) {
    ptiAll(transaction, oldList, fieldIndex, location, false);
    ptiAll(transaction, newList, fieldIndex, location, true);
    return;
  }
  size_t i = 0, j = 0;
  const size_t n = oldList->size(), m = newList->size();
  while (i < n || j < m) {
    if (j >= m) {
      ProcessToken(transaction, (*oldList)[i++], fieldIndex, location, false);
    } else if (i >= n) {
      ProcessToken(transaction, (*newList)[j++], fieldIndex, location, true);
    } else {
      const TvxWideString &a = (*oldList)[i], &b = (*newList)[j];
      const int c = comparer_->Compare(a, b);
      if (c < 0) {
        ProcessToken(transaction, a, fieldIndex, location, false);
        ++i;
      } else if (c > 0) {
        ProcessToken(transaction, b, fieldIndex, location, true);
        ++j;
      } else {
        ++i, ++j;  // T4: present on both sides, left alone
      }
    }
  }
}

void TvxBaseProcessingTokenIndexCursorEngine::ptiDifference(TvxBaseTransaction* transaction,
                                                            TvxUniqueTokenContainer* oldTokens,
                                                            TvxUniqueTokenContainer* newTokens, uint32_t location) {
  ptiMerge(transaction, oldTokens ? oldTokens->GetWholeRecord() : nullptr,
           newTokens ? newTokens->GetWholeRecord() : nullptr, vxWholeRecordField, location);
  const size_t n = std::max(oldTokens ? oldTokens->FieldSlots() : 0, newTokens ? newTokens->FieldSlots() : 0);
  // Fields present on both sides first, then those of one side only.
  for (size_t f = 0; f < n; ++f) {
    const TvxTokenList* o = oldTokens ? oldTokens->GetField(f) : nullptr;
    const TvxTokenList* w = newTokens ? newTokens->GetField(f) : nullptr;
    if (o && w) ptiMerge(transaction, o, w, static_cast<uint16_t>(f), location);
  }
  for (size_t f = 0; f < n; ++f) {
    const TvxTokenList* o = oldTokens ? oldTokens->GetField(f) : nullptr;
    const TvxTokenList* w = newTokens ? newTokens->GetField(f) : nullptr;
    if (o && !w) ptiAll(transaction, o, static_cast<uint16_t>(f), location, false);
  }
  for (size_t f = 0; f < n; ++f) {
    const TvxTokenList* o = oldTokens ? oldTokens->GetField(f) : nullptr;
    const TvxTokenList* w = newTokens ? newTokens->GetField(f) : nullptr;
    if (w && !o) ptiAll(transaction, w, static_cast<uint16_t>(f), location, true);
  }
}

void TvxBaseProcessingTokenIndexCursorEngine::ptiReplace(TvxBaseTransaction* transaction,
                                                         TvxUniqueTokenContainer* tokens, bool add, uint32_t location) {
  if (!tokens) return;
  ptiAll(transaction, tokens->GetWholeRecord(), vxWholeRecordField, location, add);
  for (size_t f = 0; f < tokens->FieldSlots(); ++f)
    ptiAll(transaction, tokens->GetField(f), static_cast<uint16_t>(f), location, add);
}

// ---- bit-array token index ------------------------------------------------------------------------------------

TvxBitArrayTokenIndexCursorEngine::TvxBitArrayTokenIndexCursorEngine(
    TvxBaseTokenSourceCursorEngine* newSource, TvxBaseTokenSourceCursorEngine* oldSource,
    TvxBitArrayTokenIndexDescriptor* descriptor, TvxFieldsDescriptor* fields, int32_t locationField,
    TvxTokenKeyIndex* forward, TvxTokenKeyIndex* reverse, TvxBaseBitArrayStorageHandlerTableEngine* handler,
    TvxBitArrayPostings* postings)
    : TvxBaseProcessingTokenIndexCursorEngine(newSource, oldSource, descriptor),
      fields_(fields),
      locationField_(locationField),
      perField_(descriptor->GetPerFieldIndex()),
      wholeRecord_(descriptor->GetPerLocationIndex()),
      directory_(descriptor->GetSegmentIndex()) {
  if (perField_ || wholeRecord_) {
    forward_ = forward;
    reverse_ = reverse;
    if (forward_ || reverse_) handler_ = handler;
    if (handler_) postings_ = postings;
  }
  if (forward_) forwardKey_ = forward_->GetKeyEngine()->AllocKey();
  if (reverse_) reverseKey_ = reverse_->GetKeyEngine()->AllocKey();
  ptiSetUp();
}

TvxBitArrayTokenIndexCursorEngine::~TvxBitArrayTokenIndexCursorEngine() {
  if (forwardKey_) forward_->GetKeyEngine()->FreeKey(forwardKey_);
  if (reverseKey_) reverse_->GetKeyEngine()->FreeKey(reverseKey_);
}

int32_t TvxBitArrayTokenIndexCursorEngine::MaxTokenSize() const {
  if (forward_) return MaxTokenSizeOf(forward_);
  if (reverse_) return MaxTokenSizeOf(reverse_);
  return 0;
}

int32_t TvxBitArrayTokenIndexCursorEngine::UpdateRecord(TvxBaseTransaction* transaction, const void* oldRecord,
                                                        int64_t, const void* newRecord, int64_t) {
  if (!handler_) return 0;
  uint32_t oldLocation = 0, newLocation = 0;
  const bool hasOld = vxRecordLocation(fields_, locationField_, oldRecord, oldLocation);
  const bool hasNew = vxRecordLocation(fields_, locationField_, newRecord, newLocation);
  std::unique_ptr<TvxUniqueTokenContainer> ownOld, ownNew;
  TvxUniqueTokenContainer* oldTokens = hasOld ? ptiTokens(OldSource(), perField_, wholeRecord_, ownOld) : nullptr;
  TvxUniqueTokenContainer* newTokens = hasNew ? ptiTokens(NewSource(), perField_, wholeRecord_, ownNew) : nullptr;
  if (hasOld && hasNew && oldLocation == newLocation) {
    ptiDifference(transaction, oldTokens, newTokens, newLocation);
  } else {
    if (hasOld) ptiReplace(transaction, oldTokens, false, oldLocation);
    if (hasNew) ptiReplace(transaction, newTokens, true, newLocation);
  }
  return 0;
}

bool TvxBitArrayTokenIndexCursorEngine::btiStep(TvxBaseTransaction* transaction, TvxTokenKeyIndex* index, void* key,
                                                TvxTokenKeyIndex* other, void* otherKey, const TvxWideString& token,
                                                uint16_t segment, uint32_t bit, uint16_t fieldIndex, bool add) {
  index->GetKeyEngine()->BuildTokenKey(segment, token, fieldIndex, key);
  int64_t blob = 0;
  const bool found = index->Find(transaction, key, blob);
  if (found && add) {
    handler_->SetBit(transaction, bit, static_cast<uint64_t>(blob));
    return false;
  }
  if (found) {
    if (!handler_->ClearBit(transaction, bit, static_cast<uint64_t>(blob))) return false;
    // T1: the array is gone, so are its keys.
    if (!index->Delete(transaction, key, blob)) RaiseBitArrayIndex("a token key of a bit array cannot be deleted");
    if (other) {
      other->GetKeyEngine()->BuildTokenKey(segment, token, fieldIndex, otherKey);
      int64_t otherBlob = 0;
      if (!other->Find(transaction, otherKey, otherBlob)) RaiseBitArrayIndex("the reverse token key is missing");
      if (!other->Delete(transaction, otherKey, otherBlob))
        RaiseBitArrayIndex("the reverse token key cannot be deleted");
    }
    return directory_;
  }
  if (!add) RaiseBitArrayIndex("the token to remove has no key");  // T3: never stored
  const uint64_t created = handler_->CreateBitArray(transaction, bit);
  if (!index->Insert(transaction, key, static_cast<int64_t>(created)))
    RaiseBitArrayIndex("a token key of a new bit array cannot be inserted");
  if (other) {
    other->GetKeyEngine()->BuildTokenKey(segment, token, fieldIndex, otherKey);
    if (!other->Insert(transaction, otherKey, static_cast<int64_t>(created)))
      RaiseBitArrayIndex("the reverse token key of a new bit array cannot be inserted");
  }
  return directory_;
}

void TvxBitArrayTokenIndexCursorEngine::ProcessTokens(TvxBaseTransaction* transaction, const TvxTokenList& list,
                                                      uint16_t fieldIndex, uint32_t location, bool add) {
  if (!handler_) return;
  if (postings_ && transaction) {
    postings_->Post(transaction, list.data(), list.size(), fieldIndex, location, add, list.Probes());
    return;
  }
  TvxBaseProcessingTokenIndexCursorEngine::ProcessTokens(transaction, list, fieldIndex, location, add);
}

void TvxBitArrayTokenIndexCursorEngine::ProcessToken(TvxBaseTransaction* transaction, const TvxWideString& token,
                                                     uint16_t fieldIndex, uint32_t location, bool add) {
  if (!handler_) return;
  if (postings_ && transaction) {
    postings_->Post(transaction, &token, 1, fieldIndex, location, add);
    return;
  }
  uint16_t segment = vxLocationSegment(location);
  uint32_t bit = vxLocationBit(location);
  for (;;) {
    bool createdOrDeleted;
    if (forward_)
      createdOrDeleted =
          btiStep(transaction, forward_, forwardKey_, reverse_, reverseKey_, token, segment, bit, fieldIndex, add);
    else
      createdOrDeleted =
          btiStep(transaction, reverse_, reverseKey_, nullptr, nullptr, token, segment, bit, fieldIndex, add);
    if (!createdOrDeleted || segment == vxSegmentDirectory) break;
    bit = segment;
    segment = vxSegmentDirectory;
  }
}

// ---- main-index token index ------------------------------------------------------------------------------------

TvxMainIndexTokenIndexCursorEngine::TvxMainIndexTokenIndexCursorEngine(
    TvxBaseTokenSourceCursorEngine* newSource, TvxBaseTokenSourceCursorEngine* oldSource,
    TvxMainIndexTokenIndexDescriptor* descriptor, TvxTokenKeyIndex* index, TvxFieldsDescriptor* fields,
    int32_t locationField, TvxTokenKeyPostings* postings)
    : TvxBaseProcessingTokenIndexCursorEngine(newSource, oldSource, descriptor),
      mainDescriptor_(descriptor),
      index_(index),
      fields_(fields),
      locationField_(locationField),
      postings_(postings) {
  key_ = index_->GetKeyEngine()->AllocKey();
  ptiSetUp();
  keyUnits_ = MaxTokenSize();
}

TvxMainIndexTokenIndexCursorEngine::~TvxMainIndexTokenIndexCursorEngine() {
  if (key_) index_->GetKeyEngine()->FreeKey(key_);
}

uint32_t TvxMainIndexTokenIndexCursorEngine::CompareFlags() const { return mainDescriptor_->GetIgnoreCase() ? 1 : 0; }

int32_t TvxMainIndexTokenIndexCursorEngine::MaxTokenSize() const { return MaxTokenSizeOf(index_); }

int32_t TvxMainIndexTokenIndexCursorEngine::UpdateRecord(TvxBaseTransaction* transaction, const void* oldRecord,
                                                         int64_t newRefNr, const void* newRecord, int64_t oldRefNr) {
  TvxBaseKeyEngine* keys = index_->GetKeyEngine();
  TvxBaseFilterEngine* filter = keys->GetKeyFilter();
  bool hasOld = oldRefNr != 0 && oldRecord;
  bool hasNew = newRefNr != 0 && newRecord;
  if (filter) {
    if (hasOld && !filter->MatchRecord(oldRecord)) hasOld = false;
    if (hasNew && !filter->MatchRecord(newRecord)) hasNew = false;
  }
  uint32_t oldLocation = 0, newLocation = 0;
  if (locationField_ >= 0) {
    if (hasOld) vxRecordLocation(fields_, locationField_, oldRecord, oldLocation);
    if (hasNew) vxRecordLocation(fields_, locationField_, newRecord, newLocation);
  }
  std::unique_ptr<TvxUniqueTokenContainer> ownOld, ownNew;
  TvxUniqueTokenContainer* oldTokens = hasOld ? ptiTokens(OldSource(), false, true, ownOld) : nullptr;
  TvxUniqueTokenContainer* newTokens = hasNew ? ptiTokens(NewSource(), false, true, ownNew) : nullptr;
  if (postings_ && transaction && !hasOld && hasNew) {
    // A new record: its keys wait in the postings (K1 of vxseFulltextTokenPostings).
    const TvxTokenList& list = *newTokens->GetWholeRecord();
    if (postings_->TakesTokens()) {
      // Each token is its key unless it is longer than the key's units or
      // ends with a high surrogate (the key drops it).
      const auto units = static_cast<size_t>(keyUnits_);
      bool plain = true;
      for (const TvxWideString& token : list)
        if (token.size() > units || (!token.empty() && token.back() >= 0xD800 && token.back() <= 0xDBFF)) plain = false;
      if (plain) {
        postings_->PostTokens(transaction, list.data(), list.size(), newRefNr, list.Probes());
        return 0;
      }
    }
    const size_t stride = postings_->Stride(), count = list.size();
    entries_.resize(count * stride);
    // The list holds distinct tokens (T2) of at most the key's units (cut
    // by the transformer): their keys' bytes differ unless a key drops a
    // token's last unit, a high surrogate.
    bool distinct = true;
    for (size_t i = 0; i < count; ++i) {
      uint8_t* at = entries_.data() + i * stride;
      index_->GetKeyEngine()->BuildTokenKey(static_cast<int32_t>(newLocation), list[i], vxWholeRecordField, at);
      vxsr::PutU64(at + stride - 8, static_cast<uint64_t>(newRefNr));
      if (!list[i].empty() && list[i].back() >= 0xD800 && list[i].back() <= 0xDBFF) distinct = false;
    }
    postings_->Post(transaction, entries_.data(), count, distinct);
    return 0;
  }
  if (hasOld && hasNew && oldRefNr == newRefNr && oldLocation == newLocation) {
    refNr_ = newRefNr;
    ptiDifference(transaction, oldTokens, newTokens, newLocation);
  } else {
    refNr_ = oldRefNr;
    if (hasOld) ptiReplace(transaction, oldTokens, false, oldLocation);
    refNr_ = newRefNr;
    if (hasNew) ptiReplace(transaction, newTokens, true, newLocation);
  }
  return 0;
}

void TvxMainIndexTokenIndexCursorEngine::ProcessToken(TvxBaseTransaction* transaction, const TvxWideString& token,
                                                      uint16_t fieldIndex, uint32_t location, bool add) {
  index_->GetKeyEngine()->BuildTokenKey(static_cast<int32_t>(location), token, fieldIndex, key_);
  const bool ok = add ? index_->Insert(transaction, key_, refNr_) : index_->Delete(transaction, key_, refNr_);
  if (!ok)
    throw EvxMainIndexTokenIndexCursorEngineException::CreateCodeMsg(
        kKeyViolation, add ? "Key violation: a token key cannot be inserted" : "Key violation: a token key cannot be deleted");
}
