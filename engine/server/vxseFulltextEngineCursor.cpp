// Full-text cursor engines: the token pipeline of one table cursor.
#include "vxseFulltextEngineCursor.h"

#include <cstring>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "vxosError.h"
#include "vxosNls.h"
#include "vxseFulltextTokenIndexCursor.h"
#include "vxseFulltextTokenPostings.h"
#include "vxsrBytes.h"
#include "vxsdKeyEngineToken.h"
#include "vxsrServerTableCursor.h"
#include "vxsrTimeoutHandling.h"

namespace {

// The factory registered in family F for `className` with `from` replaced
// by "CursorEngine"; none raises 15503 with the family's word.
template <class F, class Exc>
typename F::TvxFactory vxCursorEngineFactory(const char* familyWord, std::string_view className,
                                             std::string_view from) {
  const std::string name = vxReplaceTextNoCase(className, from, "CursorEngine");
  const auto* entry = TvxBaseRegisterableEngine::FindEngineClass<F>(name);
  if (!entry) vxRaiseUnknownEngine<Exc>(familyWord, name);
  return entry->Create;
}

// A registered factory handed a descriptor or engine of another class than
// its engine takes.
[[noreturn]] void vxRaiseCast() {
  throw EvxBaseRegisterableEngineException::CreateCodeMsg(vxec::InvalidParameter, "Invalid class typecast");
}

template <class T, class S>
T* vxCastTo(S* item) {
  auto* t = dynamic_cast<T*>(item);
  if (!t) vxRaiseCast();
  return t;
}

// The registry factory of a filter engine C built from descriptor class D.
template <class C, class D>
TvxBaseTokenFilterCursorEngine* vxNewFilter(TvxBaseTokenFilterDescriptor* descriptor,
                                            TvxBaseTokenSourceCursorEngine* source) {
  return new C(source, vxCastTo<D>(descriptor));
}

}  // namespace

// ---- tokens ---------------------------------------------------------------------------------

bool TvxToken::ioGetInterface(const TvxGuid& iid, void** obj) {
  if (iid == IID_IvxToken) {
    *obj = static_cast<IvxToken*>(this);
    return true;
  }
  return TvxInterfacedObject::ioGetInterface(iid, obj);
}

TvxTokenPtr vxMakeToken(TvxWideString text, int32_t distance, uint16_t fieldIndex) {
  return TvxTokenPtr(new TvxToken(std::move(text), distance, fieldIndex));
}

bool TvxBaseTokenSourceCursorEngine::NextTokenText(std::u16string_view& text, uint16_t& fieldIndex) {
  if (!NextToken(held_)) return false;
  text = held_->GetToken();
  fieldIndex = held_->GetFieldIndex();
  return true;
}

// ---- filter hub --------------------------------------------------------------------------------

TvxTokenFilterHubCursorEngine::TvxTokenFilterHubCursorEngine(TvxBaseTokenSourceCursorEngine* source,
                                                             TvxTokenFilterHubDescriptor* hub)
    : TvxBaseTokenFilterCursorEngine(source) {
  CreateFilters(hub);
}

void TvxTokenFilterHubCursorEngine::CreateFilters(TvxTokenFilterHubDescriptor* hub) {
  if (!hub) return;
  for (int i = 0; i < hub->TokenFilterCount(); ++i) {
    TvxBaseTokenSourceCursorEngine* in = filters_.empty() ? source_ : filters_.back().get();
    filters_.push_back(vxCreateTokenFilterCursorEngine(hub->Items(i), in));
  }
}

TvxBaseTokenSourceCursorEngine* TvxTokenFilterHubCursorEngine::Output() const {
  return filters_.empty() ? source_ : filters_.back().get();
}

void TvxTokenFilterHubCursorEngine::Reset() { Output()->Reset(); }

bool TvxTokenFilterHubCursorEngine::NextToken(TvxTokenPtr& token) { return Output()->NextToken(token); }

bool TvxTokenFilterHubCursorEngine::NextTokenText(std::u16string_view& text, uint16_t& fieldIndex) {
  return Output()->NextTokenText(text, fieldIndex);
}

// ---- separator filters ----------------------------------------------------------------------------

void TvxBaseSeparatorTokenFilterCursorEngine::Reset() {
  input_.reset();
  inputText_ = {};
  position_ = 0;
  source_->Reset();
}

namespace {

// The place of the first `unit` in text[from, size), else `size`: eight
// units at a time while eight are left (a word of a text is seldom longer),
// never reading past the text.
[[gnu::always_inline]] inline size_t NextUnitAt(const char16_t* text, size_t from, size_t size, char16_t unit) {
#if defined(__SSE2__)
  const __m128i wanted = _mm_set1_epi16(static_cast<short>(unit));
  for (; from + 8 <= size; from += 8) {
    const __m128i units = _mm_loadu_si128(reinterpret_cast<const __m128i*>(text + from));
    const auto found = static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi16(units, wanted)));
    if (found) return from + static_cast<size_t>(__builtin_ctz(found)) / 2;
  }
#endif
  while (from < size && text[from] != unit) ++from;
  return from;
}

}  // namespace

// In line in both callers: a record's every token passes here.
[[gnu::always_inline]] inline bool TvxBaseSeparatorTokenFilterCursorEngine::sfNextPiece(size_t& start, size_t& end) {
  for (;;) {
    if (position_ >= inputText_.size()) {
      // An empty text holds no word: it is dropped, never stored as a key.
      do {
        if (!source_->NextToken(input_)) {
          inputText_ = {};
          return false;
        }
      } while (input_->GetToken().empty());
      inputText_ = input_->GetToken();
      inputField_ = input_->GetFieldIndex();
      position_ = 0;
      nextDistance_ = input_->GetDistance();
    }
    const char16_t* text = inputText_.data();
    const size_t size = inputText_.size();
    size_t p = position_;
    if (unit_ >= 0) {
      // One separator unit: both scans in line.
      const auto separator = static_cast<char16_t>(unit_);
      while (p < size && text[p] == separator) ++p;
      start = p;
      p = NextUnitAt(text, p, size, separator);
    } else {
      p = sfSkip(text, p, size, false);
      start = p;
      p = sfSkip(text, p, size, true);
    }
    if (start > position_ && separatorDistance_ > nextDistance_) nextDistance_ = separatorDistance_;
    position_ = end = p;
    if (start < p) return true;
  }
}

bool TvxBaseSeparatorTokenFilterCursorEngine::NextToken(TvxTokenPtr& token) {
  token.reset();
  // The distance of a token is the one before its piece was cut; after
  // a piece that does not end the input the next one starts at 1.
  if (position_ < inputText_.size()) nextDistance_ = 1;
  size_t start = 0, end = 0;
  if (!sfNextPiece(start, end)) return false;
  const TvxWideString& text = input_->GetToken();
  if (start == 0 && end == text.size()) {
    // No separator at all: the input passes through unchanged.
    token = input_;
    input_.reset();
    inputText_ = {};
    return true;
  }
  token = sfMake(text, start, end - start, nextDistance_, inputField_);
  return true;
}

bool TvxBaseSeparatorTokenFilterCursorEngine::NextTokenText(std::u16string_view& text, uint16_t& fieldIndex) {
  if (position_ < inputText_.size()) nextDistance_ = 1;
  size_t start = 0, end = 0;
  if (!sfNextPiece(start, end)) return false;
  text = inputText_.substr(start, end - start);
  fieldIndex = inputField_;
  return true;
}

size_t TvxBaseSeparatorTokenFilterCursorEngine::sfSkip(const char16_t* text, size_t from, size_t end,
                                                       bool separators) const {
  while (from < end && IsSeparator(text[from]) != separators) ++from;
  return from;
}

TvxTokenPtr TvxBaseSeparatorTokenFilterCursorEngine::sfMake(const TvxWideString& text, size_t start, size_t length,
                                                             int32_t distance, uint16_t fieldIndex) {
  if (spareToken_ && spareToken_->RefCount() == 1) {
    spareToken_->text_.assign(text, start, length);
    spareToken_->distance_ = distance;
    spareToken_->fieldIndex_ = fieldIndex;
  } else {
    spareToken_ = new TvxToken(text.substr(start, length), distance, fieldIndex);
    spare_ = TvxTokenPtr(spareToken_);
  }
  return spare_;
}

TvxWideCharSeparatorTokenFilterCursorEngine::TvxWideCharSeparatorTokenFilterCursorEngine(
    TvxBaseTokenSourceCursorEngine* source, TvxWideCharSeparatorTokenFilterDescriptor* descriptor)
    : TvxBaseSeparatorTokenFilterCursorEngine(source, descriptor->GetSeparatorDistance(),
                                              static_cast<char16_t>(descriptor->GetSeparatorChar())),
      separator_(static_cast<char16_t>(descriptor->GetSeparatorChar())) {}

size_t TvxWideCharSeparatorTokenFilterCursorEngine::sfSkip(const char16_t* text, size_t from, size_t end,
                                                           bool separators) const {
  // One compare per unit, no call.
  const char16_t separator = separator_;
  if (separators)
    while (from < end && text[from] != separator) ++from;
  else
    while (from < end && text[from] == separator) ++from;
  return from;
}

TvxCategorySeparatorTokenFilterCursorEngine::TvxCategorySeparatorTokenFilterCursorEngine(
    TvxBaseTokenSourceCursorEngine* source, TvxCategorySeparatorTokenFilterDescriptor* descriptor)
    : TvxBaseSeparatorTokenFilterCursorEngine(source, descriptor->GetSeparatorDistance()),
      categories_(descriptor->GetSeparatorCategories()) {}

// ---- transformer filters ----------------------------------------------------------------------------

bool TvxTransformerTokenFilterCursorEngine::NextToken(TvxTokenPtr& token) {
  if (!source_->NextToken(token)) return false;
  if (transformer_) {
    TvxWideString out;
    transformer_->Transform(token->GetToken(), out);
    token = vxMakeToken(std::move(out), token->GetDistance(), token->GetFieldIndex());
  }
  return true;
}

namespace {

uint32_t LocaleOf(TvxLocalizedDictionaryItem* item) {
  TvxLocaleDescriptor* locale = item ? item->GetLocaleDescriptor() : nullptr;
  return locale ? locale->GetLocale() : 0;
}

}  // namespace

TvxBaseLocaleMappingTokenFilterCursorEngine::TvxBaseLocaleMappingTokenFilterCursorEngine(
    TvxBaseTokenSourceCursorEngine* source, TvxBaseLocaleMappingTokenFilterDescriptor* descriptor)
    : TvxTransformerTokenFilterCursorEngine(
          source, TvxWideStringTransformerPtr(
                      new TvxWideStringLocaleMappingTransformer(LocaleOf(descriptor), descriptor->MappingFlags()))) {}

TvxBaseFoldStringTokenFilterCursorEngine::TvxBaseFoldStringTokenFilterCursorEngine(
    TvxBaseTokenSourceCursorEngine* source, TvxBaseFoldStringTokenFilterDescriptor* descriptor)
    : TvxTransformerTokenFilterCursorEngine(
          source, TvxWideStringTransformerPtr(new TvxWideStringFoldStringTransformer(descriptor->MappingFlags()))) {}

std::unique_ptr<TvxBaseTokenFilterCursorEngine> vxCreateTokenFilterCursorEngine(
    TvxBaseTokenFilterDescriptor* descriptor, TvxBaseTokenSourceCursorEngine* source) {
  auto create = vxCursorEngineFactory<TvxBaseTokenFilterCursorEngine, EvxBaseTokenFilterCursorEngineException>(
      "TokenFilter", descriptor ? descriptor->ClassName() : "", "Descriptor");
  return std::unique_ptr<TvxBaseTokenFilterCursorEngine>(create(descriptor, source));
}

std::unique_ptr<TvxTokenFilterHubCursorEngine> vxCreateTokenFilterHubCursorEngine(
    TvxTokenFilterHubDescriptor* hub, TvxBaseTokenSourceCursorEngine* source) {
  if (!hub) return std::make_unique<TvxTokenFilterHubCursorEngine>(source, nullptr);
  std::unique_ptr<TvxBaseTokenFilterCursorEngine> engine = vxCreateTokenFilterCursorEngine(hub, source);
  auto* result = dynamic_cast<TvxTokenFilterHubCursorEngine*>(engine.get());
  if (!result) vxRaiseCast();
  engine.release();
  return std::unique_ptr<TvxTokenFilterHubCursorEngine>(result);
}

// ---- extractors ------------------------------------------------------------------------------------------

TvxBaseTokenExtractorCursorEngine::TvxBaseTokenExtractorCursorEngine(TvxBaseTokenExtractorDescriptor* descriptor) {
  TvxTokenFilterHubDescriptor* hub = descriptor ? descriptor->GetTokenFilterHub() : nullptr;
  if (hub && hub->TokenFilterCount() > 0) {
    redirector_ = std::make_unique<TvxTokenExtractorSourceRedirectorCursorEngine>(this);
    filters_ = vxCreateTokenFilterHubCursorEngine(hub, redirector_.get());
  }
}

TvxBaseTokenExtractorCursorEngine::~TvxBaseTokenExtractorCursorEngine() {
  filters_.reset();  // reads the redirector
  redirector_.reset();
}

void TvxBaseTokenExtractorCursorEngine::Reset() {
  if (filters_)
    filters_->Reset();
  else
    ResetOwn();
}

bool TvxBaseTokenExtractorCursorEngine::NextToken(TvxTokenPtr& token) {
  return filters_ ? filters_->NextToken(token) : NextOwnToken(token);
}

TvxTokenExtractorHubCursorEngine::TvxTokenExtractorHubCursorEngine(TvxTokenExtractorHubDescriptor* hub,
                                                                   TvxFieldsDescriptor* fields,
                                                                   TvxFulltextFieldBlobs* blobs)
    : TvxBaseTokenExtractorCursorEngine(hub) {
  for (int i = 0; i < hub->Count(); ++i)
    extractors_.push_back(vxCreateTokenExtractorCursorEngine(hub->Items(i), fields, blobs));
}

std::unique_ptr<TvxBaseTokenExtractorCursorEngine> vxCreateTokenExtractorCursorEngine(
    TvxBaseTokenExtractorDescriptor* descriptor, TvxFieldsDescriptor* fields, TvxFulltextFieldBlobs* blobs) {
  auto create = vxCursorEngineFactory<TvxBaseTokenExtractorCursorEngine, EvxBaseTokenExtractorCursorEngineException>(
      "TokenExtractor", descriptor ? descriptor->ClassName() : "", "Descriptor");
  return std::unique_ptr<TvxBaseTokenExtractorCursorEngine>(create(descriptor, fields, blobs));
}

namespace {

// The extractor hub of a full-text index's descriptor, through the registry.
std::unique_ptr<TvxTokenExtractorHubCursorEngine> vxCreateExtractorHub(TvxTokenExtractorHubDescriptor* hub,
                                                                      TvxFieldsDescriptor* fields,
                                                                      TvxFulltextFieldBlobs* blobs) {
  std::unique_ptr<TvxBaseTokenExtractorCursorEngine> engine = vxCreateTokenExtractorCursorEngine(hub, fields, blobs);
  auto* result = dynamic_cast<TvxTokenExtractorHubCursorEngine*>(engine.get());
  if (!result) vxRaiseCast();
  engine.release();
  return std::unique_ptr<TvxTokenExtractorHubCursorEngine>(result);
}

}  // namespace

void TvxTokenExtractorHubCursorEngine::SetRecord(const void* record, bool beforeImage, int64_t refNr) {
  for (auto& e : extractors_) e->SetRecord(record, beforeImage, refNr);
}

void TvxTokenExtractorHubCursorEngine::ResetOwn() {
  for (auto& e : extractors_) e->Reset();
  current_ = 0;
}

bool TvxTokenExtractorHubCursorEngine::NextOwnToken(TvxTokenPtr& token) {
  token.reset();
  while (!token) {
    if (current_ >= extractors_.size()) return false;
    if (!extractors_[current_]->NextToken(token)) {
      ++current_;
      continue;
    }
    const auto position = static_cast<uint16_t>(current_);
    if (token->GetFieldIndex() != position)
      token = vxMakeToken(token->GetToken(), token->GetDistance(), position);
  }
  return true;
}

// ---- field extractor ------------------------------------------------------------------------------------------

TvxFieldTokenExtractorCursorEngine::TvxFieldTokenExtractorCursorEngine(TvxFieldTokenExtractorDescriptor* descriptor,
                                                                       TvxFieldsDescriptor* fields,
                                                                       TvxFulltextFieldBlobs* blobs)
    : TvxBaseTokenExtractorCursorEngine(descriptor), fields_(fields), blobs_(blobs) {
  TvxFieldDescriptor* field = descriptor->GetField();
  if (!field || !fields_) return;
  fieldIndex_ = descriptor->GetFieldNumber();
  if (fieldIndex_ < 0 || fieldIndex_ >= fields_->Count()) return;
  TvxLocaleDescriptor* locale = field->GetLocaleDescriptor();
  codePage_ = locale ? locale->GetStorageCodePage() : 0;
  switch (field->GetFieldType()) {
    case vxtShortString: reader_ = &TvxFieldTokenExtractorCursorEngine::fteceShortString; break;
    case vxtNullString: reader_ = &TvxFieldTokenExtractorCursorEngine::fteceNullString; break;
    case vxtWideString: reader_ = &TvxFieldTokenExtractorCursorEngine::fteceWideString; break;
    case vxtBlobMemo: reader_ = &TvxFieldTokenExtractorCursorEngine::fteceBlobMemo; break;
    case vxtBlobWideMemo: reader_ = &TvxFieldTokenExtractorCursorEngine::fteceBlobWideMemo; break;
    default: break;
  }
}

void TvxFieldTokenExtractorCursorEngine::SetRecord(const void* record, bool beforeImage, int64_t) {
  record_ = record;
  beforeImage_ = beforeImage;
}

bool TvxFieldTokenExtractorCursorEngine::NextOwnToken(TvxTokenPtr& token) {
  token.reset();
  if (used_ || !reader_ || !record_) return false;
  used_ = true;
  uint8_t* data = nullptr;
  int32_t length = 0;
  TvxFieldType type{};
  if (fields_->IsRecordFieldNull(fieldIndex_, record_)) return false;
  if (!fields_->GetFieldDataPtr(fieldIndex_, const_cast<void*>(record_), data, length, type) || !data ||
      length <= 0)
    return false;
  if (spareToken_ && spareToken_->RefCount() == 1) {
    // Nobody else holds the last token: the text is read into it (its room
    // kept), whatever the reader leaves there when it gives no token.
    TvxWideString& text = spareToken_->text_;
    if (!(this->*reader_)(data, length, text) || text.empty()) return false;
    spareToken_->distance_ = 0;
    spareToken_->fieldIndex_ = 0;
    token = spare_;
    return true;
  }
  TvxWideString text;
  if (!(this->*reader_)(data, length, text) || text.empty()) return false;
  spareToken_ = new TvxToken(std::move(text), 0, 0);
  spare_ = TvxTokenPtr(spareToken_);
  token = spare_;
  return true;
}

void TvxFieldTokenExtractorCursorEngine::fteceConvert(const uint8_t* bytes, size_t count, const char* action,
                                                      TvxWideString& out) {
  out.clear();
  if (count == 0) return;
  if (codePage_ == 0) {
    out.resize(count);
    for (size_t i = 0; i < count; ++i) out[i] = bytes[i];
    return;
  }
  const auto* src = reinterpret_cast<const char*>(bytes);
  const int n = vxos::MultiByteToWideChar(codePage_, 0, src, static_cast<int>(count), nullptr, 0);
  if (n <= 0) vxRaiseLastOSError(action, vxos::GetLastError());
  out.resize(static_cast<size_t>(n));
  const int m = vxos::MultiByteToWideChar(codePage_, 0, src, static_cast<int>(count), out.data(), n);
  if (m <= 0) vxRaiseLastOSError(action, vxos::GetLastError());
  out.resize(static_cast<size_t>(m));
}

bool TvxFieldTokenExtractorCursorEngine::fteceShortString(const uint8_t* data, int32_t length, TvxWideString& text) {
  // The length byte never reaches past the field.
  size_t n = data[0];
  if (n > static_cast<size_t>(length) - 1) n = static_cast<size_t>(length) - 1;
  fteceConvert(data + 1, n, "TvxFieldTokenExtractorCursorEngine.fteceShortStringConvert/MultiByteToWideChar", text);
  return true;
}

bool TvxFieldTokenExtractorCursorEngine::fteceNullString(const uint8_t* data, int32_t length, TvxWideString& text) {
  const void* zero = std::memchr(data, 0, static_cast<size_t>(length));
  const size_t n = zero ? static_cast<size_t>(static_cast<const uint8_t*>(zero) - data) : static_cast<size_t>(length);
  fteceConvert(data, n, "TvxFieldTokenExtractorCursorEngine.fteceNullStringConvert/MultiByteToWideChar", text);
  return true;
}

bool TvxFieldTokenExtractorCursorEngine::fteceWideString(const uint8_t* data, int32_t length, TvxWideString& text) {
  const size_t units = static_cast<size_t>(length) / 2;
  text.clear();
  for (size_t i = 0; i < units; ++i) {
    const char16_t u = vxsr::GetU16(data + 2 * i);
    if (u == 0) break;
    text.push_back(u);
  }
  return true;
}

bool TvxFieldTokenExtractorCursorEngine::fteceReadBlob(const uint8_t* data, int32_t length,
                                                       std::vector<uint8_t>& bytes) {
  if (!blobs_ || length < 8) return false;
  const uint64_t blob = vxsr::GetU64(data);
  if (blob == 0) return false;
  uint32_t size = 0;
  // The stored text of the old record must be read: without it its tokens
  // would stay in the indices after the change. A failing read of the
  // before image therefore fails the change; the new record's text that
  // cannot be read only gives no token.
  const auto failed = [&](int32_t code) {
    if (code != 0 && beforeImage_) throw EvxBaseTokenExtractorCursorEngineException::CreateCode(code);
    return code != 0;
  };
  if (failed(blobs_->BlobGetLength(fieldIndex_, blob, beforeImage_, size)) || size == 0) return false;
  bytes.resize(size);
  uint32_t read = 0;
  if (failed(blobs_->BlobRead(fieldIndex_, blob, beforeImage_, size, bytes.data(), read))) return false;
  bytes.resize(read < size ? read : size);
  return true;
}

bool TvxFieldTokenExtractorCursorEngine::fteceBlobMemo(const uint8_t* data, int32_t length, TvxWideString& text) {
  std::vector<uint8_t> bytes;
  if (!fteceReadBlob(data, length, bytes)) return false;
  if (codePage_ == 0) {
    text.assign(bytes.begin(), bytes.end());
  } else {
    text = vxBytesToWideString(bytes.data(), bytes.size(), codePage_);
  }
  return true;
}

bool TvxFieldTokenExtractorCursorEngine::fteceBlobWideMemo(const uint8_t* data, int32_t length,
                                                           TvxWideString& text) {
  std::vector<uint8_t> bytes;
  if (!fteceReadBlob(data, length, bytes)) return false;
  text.resize(bytes.size() / 2);
  for (size_t i = 0; i < text.size(); ++i) text[i] = vxsr::GetU16(bytes.data() + 2 * i);
  return true;
}

// ---- full-text index cursor engine ----------------------------------------------------------------------------

TvxFulltextIndexCursorEngine::TvxFulltextIndexCursorEngine(TvxFulltextIndexDescriptor* index,
                                                           TvxFieldsDescriptor* fields, TvxFulltextFieldBlobs* blobs) {
  // In this order: the old and the new record's extractor hubs, then a
  // filter hub over each.
  oldExtractors_ = vxCreateExtractorHub(index->GetTokenExtractorHub(), fields, blobs);
  newExtractors_ = vxCreateExtractorHub(index->GetTokenExtractorHub(), fields, blobs);
  oldFilters_ = vxCreateTokenFilterHubCursorEngine(index->GetTokenFilterHub(), oldExtractors_.get());
  newFilters_ = vxCreateTokenFilterHubCursorEngine(index->GetTokenFilterHub(), newExtractors_.get());
}

TvxFulltextIndexCursorEngine::~TvxFulltextIndexCursorEngine() {
  tokenIndices_.reset();
  newFilters_.reset();
  oldFilters_.reset();
  newExtractors_.reset();
  oldExtractors_.reset();
}

void TvxFulltextIndexCursorEngine::SetTokenIndexHub(std::unique_ptr<TvxBaseTokenIndexCursorEngine> hub) {
  tokenIndices_ = std::move(hub);
}

int32_t TvxFulltextIndexCursorEngine::UpdateRecord(TvxBaseTransaction* transaction, const void* oldRecord,
                                                   int64_t newRefNr, const void* newRecord, int64_t oldRefNr) {
  oldExtractors_->SetRecord(oldRecord, true, oldRefNr);
  newExtractors_->SetRecord(newRecord, false, newRefNr);
  if (!tokenIndices_) return 0;
  return tokenIndices_->UpdateRecord(transaction, oldRecord, newRefNr, newRecord, oldRefNr);
}

int32_t vxFulltextRecordChanged(const std::vector<TvxFulltextIndexCursorEngine*>& indices,
                                TvxBaseTransaction* transaction, const void* oldRecord, int64_t newRefNr,
                                const void* newRecord, int64_t oldRefNr) {
  for (auto it = indices.rbegin(); it != indices.rend(); ++it) {
    const int32_t code = (*it)->UpdateRecord(transaction, oldRecord, newRefNr, newRecord, oldRefNr);
    if (code != 0) return code;
  }
  return 0;
}

// ==== the engine of one table cursor ===================================================================

namespace {

// Writes what a BLOB read hands over into a caller's buffer.
class TBufferStream final : public TvxStream {
 public:
  TBufferStream(void* buffer, uint32_t room) : buffer_(static_cast<uint8_t*>(buffer)), room_(room) {}
  int32_t Read(void*, int32_t) override { return 0; }
  int32_t Write(const void* data, int32_t count) override {
    if (count <= 0) return 0;
    const uint32_t n = std::min<uint32_t>(static_cast<uint32_t>(count), room_ - used_);
    if (n) std::memcpy(buffer_ + used_, data, n);
    used_ += n;
    return count;
  }
  int32_t Seek(int32_t, int) override { return static_cast<int32_t>(used_); }
  uint32_t Used() const { return used_; }

 private:
  uint8_t* buffer_;
  uint32_t room_;
  uint32_t used_ = 0;
};

// The thread's deadline suspended for a scope.
struct TTimeoutsSuspended {
  TTimeoutsSuspended() { vxSuspendTimeouts(); }
  ~TTimeoutsSuspended() { vxResumeTimeouts(); }
};

// A record's BLOB fields, read through the table cursor (its BLOB handler).
class TCursorBlobs final : public TvxFulltextFieldBlobs {
 public:
  explicit TCursorBlobs(TvxServerBaseCursor* cursor) : cursor_(cursor) {}
  int32_t BlobGetLength(int32_t field, uint64_t blob, bool beforeImage, uint32_t& length) override {
    TTimeoutsSuspended s;
    return cursor_->sbcBlobGetLength(field, length, blob, beforeImage);
  }
  int32_t BlobRead(int32_t field, uint64_t blob, bool beforeImage, uint32_t count, void* buffer,
                   uint32_t& read) override {
    TTimeoutsSuspended s;
    TBufferStream stream(buffer, count);
    const int32_t r = cursor_->sbcBlobRead(field, 0, blob, count, &stream, beforeImage);
    read = stream.Used();
    return r;
  }

 private:
  TvxServerBaseCursor* cursor_;
};

// The first key field of the full-text index's location index.
int32_t LocationField(TvxFulltextIndexDescriptor* index) {
  TvxIndexDescriptor* location = index->GetLocationIndexDescriptor();
  auto* key = location ? dynamic_cast<TvxCompKeyDescriptor*>(location->GetKeyDescriptor()) : nullptr;
  if (!key || key->KeyFieldCount() < 1)
    throw EvxFulltextIndexCursorEngineException::CreateCodeFmt(10004, "Invalid location index (%d)",
                                                               index->GetLocationIndexNumber());
  return key->GetKeyField(0)->GetFieldNumber();
}

}  // namespace

TvxFulltextCursorEngine::TvxFulltextCursorEngine(TvxBaseFulltextTableEngine* table, TvxServerTableCursor* cursor,
                                                 int32_t onlyIndex)
    : TvxBaseFulltextCursorEngine(table, cursor),
      table_(dynamic_cast<TvxFulltextTableEngine*>(table)),
      cursor_(cursor),
      onlyIndex_(onlyIndex) {
  if (!table_)
    throw EvxBaseFulltextCursorEngineException::CreateCodeMsg(vxec::InvalidParameter, "Invalid class typecast");
  blobs_ = std::make_unique<TCursorBlobs>(cursor);
  CreateIndexEngines();
}

TvxFulltextCursorEngine::~TvxFulltextCursorEngine() {
  changed_.clear();
  indices_.clear();
  keyIndices_.clear();
}

void TvxFulltextCursorEngine::CreateIndexEngines() {
  TvxFieldsDescriptor* fields = cursor_->GetTableDescriptor()->GetFieldsDescriptor();
  TvxTokenIndexCursorSite site;
  site.Fields = fields;
  site.KeyIndex = [this](TvxBaseIndexEngine* engine) -> TvxTokenKeyIndex* {
    if (!engine) return nullptr;
    keyIndices_.push_back(std::make_unique<TvxIndexEngineTokenKeyIndex>(engine));
    return keyIndices_.back().get();
  };
  for (int i = 0; i < table_->IndexCount(); ++i) {
    TvxFulltextIndexTableEngine* tableIndex = table_->GetIndex(i);
    TvxFulltextIndexDescriptor* descriptor = tableIndex->GetDescriptor();
    auto createIndex = vxCursorEngineFactory<TvxFulltextIndexCursorEngine, EvxFulltextIndexCursorEngineException>(
        "FulltextIndex", tableIndex->ClassName(), "TableEngine");
    std::unique_ptr<TvxFulltextIndexCursorEngine> index(createIndex(descriptor, fields, blobs_.get()));
    site.NewSource = index->NewTokens();
    site.OldSource = index->OldTokens();
    site.LocationField = LocationField(descriptor);
    // The token index hub and its members, each by its table engine's class.
    TvxTokenIndexHubTableEngine* tableHub = tableIndex->GetTokenIndexHub();
    std::unique_ptr<TvxBaseTokenIndexCursorEngine> hubEngine(vxCreateTokenIndexCursorEngine(tableHub, site));
    auto* hub = dynamic_cast<TvxTokenIndexHubCursorEngine*>(hubEngine.get());
    if (!hub) vxRaiseCast();
    for (int m = 0; m < tableHub->Count(); ++m) {
      if (onlyIndex_ >= 0) {
        auto* main = dynamic_cast<TvxMainIndexTokenIndexTableEngine*>(tableHub->Item(m));
        if (!main ||
            static_cast<TvxMainIndexTokenIndexDescriptor*>(main->GetDescriptor())->GetMainIndexNumber() != onlyIndex_)
          continue;
      }
      TvxTokenIndexCursorSite member = site;
      member.NewSource = hub->NewSource();
      member.OldSource = hub->OldSource();
      hub->Add(std::unique_ptr<TvxBaseTokenIndexCursorEngine>(vxCreateTokenIndexCursorEngine(tableHub->Item(m), member)));
    }
    if (onlyIndex_ >= 0 && hub->Count() == 0) continue;
    index->SetTokenIndexHub(std::move(hubEngine));
    indices_.push_back(std::move(index));
  }
  for (auto& i : indices_) changed_.push_back(i.get());
}

std::unique_ptr<TvxBaseFulltextCursorEngine> TvxFulltextCursorEngine::CreateForIndex(int32_t indexNumber) {
  if (indexNumber < 0) return nullptr;
  auto only = std::make_unique<TvxFulltextCursorEngine>(table_, cursor_, indexNumber);
  if (only->indices_.empty()) return nullptr;
  return only;
}

int32_t TvxFulltextCursorEngine::RecordChanged(TvxBaseTransaction* transaction, const void* oldRecord,
                                               int64_t newRefNr, const void* newRecord, int64_t oldRefNr) {
  return vxFulltextRecordChanged(changed_, transaction, oldRecord, newRefNr, newRecord, oldRefNr);
}

TvxBaseTokenIndexCursorEngine* vxCreateTokenIndexCursorEngine(TvxBaseTokenIndexTableEngine* table,
                                                              const TvxTokenIndexCursorSite& site) {
  auto create = vxCursorEngineFactory<TvxBaseTokenIndexCursorEngine, EvxBaseTokenIndexCursorEngineException>(
      "TokenIndex", table ? table->ClassName() : "", "TableEngine");
  return create(table, site);
}

namespace {

// ---- the registered factories ------------------------------------------------------------------------------

TvxFulltextIndexCursorEngine* vxNewIndex(TvxFulltextIndexDescriptor* index, TvxFieldsDescriptor* fields,
                                         TvxFulltextFieldBlobs* blobs) {
  return new TvxFulltextIndexCursorEngine(index, fields, blobs);
}

TvxBaseTokenExtractorCursorEngine* vxNewExtractorHub(TvxBaseTokenExtractorDescriptor* d, TvxFieldsDescriptor* fields,
                                                     TvxFulltextFieldBlobs* blobs) {
  return new TvxTokenExtractorHubCursorEngine(vxCastTo<TvxTokenExtractorHubDescriptor>(d), fields, blobs);
}

TvxBaseTokenExtractorCursorEngine* vxNewFieldExtractor(TvxBaseTokenExtractorDescriptor* d,
                                                       TvxFieldsDescriptor* fields, TvxFulltextFieldBlobs* blobs) {
  return new TvxFieldTokenExtractorCursorEngine(vxCastTo<TvxFieldTokenExtractorDescriptor>(d), fields, blobs);
}

TvxBaseTokenIndexCursorEngine* vxNewTokenIndexHub(TvxBaseTokenIndexTableEngine* table,
                                                  const TvxTokenIndexCursorSite& site) {
  return new TvxTokenIndexHubCursorEngine(site.NewSource, site.OldSource,
                                          vxCastTo<TvxTokenIndexHubTableEngine>(table)->GetDescriptor());
}

TvxBaseTokenIndexCursorEngine* vxNewBitArrayIndex(TvxBaseTokenIndexTableEngine* table,
                                                  const TvxTokenIndexCursorSite& site) {
  auto* bits = vxCastTo<TvxBitArrayTokenIndexTableEngine>(table);
  return new TvxBitArrayTokenIndexCursorEngine(
      site.NewSource, site.OldSource, static_cast<TvxBitArrayTokenIndexDescriptor*>(bits->GetDescriptor()),
      site.Fields, site.LocationField, site.KeyIndex(bits->GetForwardIndex()), site.KeyIndex(bits->GetReverseIndex()),
      bits->GetStorageHandler(), bits->GetPostings());
}

TvxBaseTokenIndexCursorEngine* vxNewMainIndexIndex(TvxBaseTokenIndexTableEngine* table,
                                                   const TvxTokenIndexCursorSite& site) {
  auto* main = vxCastTo<TvxMainIndexTokenIndexTableEngine>(table);
  TvxBaseIndexEngine* engine = main->GetMainIndex();
  auto* keys = engine ? dynamic_cast<TvxMainIndexTokenKeyEngine*>(engine->GetKeyEngine()) : nullptr;
  if (!keys)
    throw EvxMainIndexTokenIndexCursorEngineException::CreateCodeMsg(
        vxec::IndexDoesNotExist, "The main-index token index has no index with a token key");
  return new TvxMainIndexTokenIndexCursorEngine(
      site.NewSource, site.OldSource, static_cast<TvxMainIndexTokenIndexDescriptor*>(main->GetDescriptor()),
      site.KeyIndex(engine), site.Fields, keys->GetSettings().IncludeLocation ? site.LocationField : -1,
      TvxTokenKeyPostings::For(engine));
}

template <class C>
void vxRegister(typename C::TvxFactory create) {
  TvxBaseRegisterableEngine::RegisterEngine<C>(create);
}

// Filter engine C, built from descriptor class D.
template <class C, class D>
void vxRegisterFilter() {
  vxRegister<C>(&vxNewFilter<C, D>);
}

}  // namespace

void vxseFulltextEngineCursorStartup() {
  TvxBaseRegisterableEngine::RegisterEngine<TvxFulltextCursorEngine>();
  vxRegister<TvxFulltextIndexCursorEngine>(&vxNewIndex);
  vxRegister<TvxTokenExtractorHubCursorEngine>(&vxNewExtractorHub);
  vxRegister<TvxFieldTokenExtractorCursorEngine>(&vxNewFieldExtractor);
  vxRegisterFilter<TvxTokenFilterHubCursorEngine, TvxTokenFilterHubDescriptor>();
  vxRegisterFilter<TvxWideCharSeparatorTokenFilterCursorEngine, TvxWideCharSeparatorTokenFilterDescriptor>();
  vxRegisterFilter<TvxCategorySeparatorTokenFilterCursorEngine, TvxCategorySeparatorTokenFilterDescriptor>();
  vxRegisterFilter<TvxLowercaseLocaleMappingTokenFilterCursorEngine, TvxLowercaseLocaleMappingTokenFilterDescriptor>();
  vxRegisterFilter<TvxUppercaseLocaleMappingTokenFilterCursorEngine, TvxUppercaseLocaleMappingTokenFilterDescriptor>();
  vxRegisterFilter<TvxCustomLocaleMappingTokenFilterCursorEngine, TvxCustomLocaleMappingTokenFilterDescriptor>();
  vxRegisterFilter<TvxPreComposeFoldStringTokenFilterCursorEngine, TvxPreComposeFoldStringTokenFilterDescriptor>();
  vxRegisterFilter<TvxDecomposeFoldStringTokenFilterCursorEngine, TvxDecomposeFoldStringTokenFilterDescriptor>();
  vxRegisterFilter<TvxCustomFoldStringTokenFilterCursorEngine, TvxCustomFoldStringTokenFilterDescriptor>();
  vxRegister<TvxTokenIndexHubCursorEngine>(&vxNewTokenIndexHub);
  vxRegister<TvxBitArrayTokenIndexCursorEngine>(&vxNewBitArrayIndex);
  vxRegister<TvxMainIndexTokenIndexCursorEngine>(&vxNewMainIndexIndex);
}

void vxseFulltextEngineCursorShutdown() {
  TvxBaseRegisterableEngine::UnregisterEngine<TvxFulltextCursorEngine>();
  // The four registries of the pipeline go with every class in them.
  TvxFulltextIndexCursorEngine::Registry().reset();
  TvxBaseTokenExtractorCursorEngine::Registry().reset();
  TvxBaseTokenFilterCursorEngine::Registry().reset();
  TvxBaseTokenIndexCursorEngine::Registry().reset();
}
