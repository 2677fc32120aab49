// Full-text cursor engines: the token pipeline of one table cursor. Text is
// taken from a record's fields by extractors, cut into tokens and normalised
// by filters, and handed to the token indices (vxseFulltextTokenIndexCursor).
//
// The pipeline: tokens, token sources, extractors (the hub and the field
// extractor), filters (the hub, the separator filters, the case mapping and
// string folding filters) and the full-text index cursor engine that sets a
// change's records on its extractor hubs and hands the change to its token
// index hub. TvxFulltextCursorEngine (registry "Fulltext" of the cursor
// engines, found from the table engine's class name with "TableEngine"
// replaced by "CursorEngine") builds them for one table cursor from the
// table's full-text table engine, binds the token indices to the table's
// index engines and reads BLOB fields through the cursor.
//
// Order of a change (the table cursor keeps it): the table's own indices are
// updated first, then the full-text engines are told (for a delete while the
// record is still in the record engine, so that its BLOBs are readable as
// stored), then the after-phase extenders.
//
// Pulling tokens: a consumer calls Reset, then NextToken until it answers
// false. Tokens are produced lazily, one at a time through the chain; each
// filter keeps only its current input token and position.
#pragma once
#include <cstdint>
#include <memory>
#include <vector>

#include "vxllRegistries.h"
#include "vxllUnicodeCategories.h"
#include "vxllWideStrings.h"
#include "vxsdDataDictionaryFulltext.h"
#include "vxsrFulltextEngineBase.h"

VX_DECLARE_EXCEPTION(EvxFulltextIndexCursorEngineException, EvxBaseRegisterableEngineException);
VX_DECLARE_EXCEPTION(EvxBaseTokenSourceCursorEngineException, EvxBaseRegisterableEngineException);
VX_DECLARE_EXCEPTION(EvxBaseTokenExtractorCursorEngineException, EvxBaseTokenSourceCursorEngineException);
VX_DECLARE_EXCEPTION(EvxBaseTokenFilterCursorEngineException, EvxBaseTokenSourceCursorEngineException);

class TvxBaseTransaction;
class TvxBaseTokenIndexCursorEngine;

// ---- tokens ------------------------------------------------------------------------------------
// {6C0B8F2E-7D51-4E0A-9B7C-3F2A61D4C5E8}
inline constexpr TvxGuid IID_IvxToken{0x6C0B8F2E, 0x7D51, 0x4E0A, {0x9B, 0x7C, 0x3F, 0x2A, 0x61, 0xD4, 0xC5, 0xE8}};

// A token never changes; filters make new ones.
class IvxToken : public IvxUnknown {
 public:
  // The text, UTF-16 code units.
  virtual const TvxWideString& GetToken() const = 0;
  virtual int32_t GetDistance() const = 0;
  virtual uint16_t GetFieldIndex() const = 0;

 protected:
  ~IvxToken() = default;
};
using TvxTokenPtr = TvxIntfPtr<IvxToken>;

class TvxToken final : public TvxInterfacedObject, public IvxToken {
  VX_CLASS_INFO(TvxToken, TvxInterfacedObject)
 public:
  TvxToken(TvxWideString text, int32_t distance, uint16_t fieldIndex)
      : text_(std::move(text)), distance_(distance), fieldIndex_(fieldIndex) {}
  const TvxWideString& GetToken() const override { return text_; }
  int32_t GetDistance() const override { return distance_; }
  uint16_t GetFieldIndex() const override { return fieldIndex_; }
  int32_t QueryInterface(const TvxGuid& iid, void** obj) override { return TvxInterfacedObject::QueryInterface(iid, obj); }
  int32_t AddRef() override { return TvxInterfacedObject::AddRef(); }
  int32_t Release() override { return TvxInterfacedObject::Release(); }

 protected:
  bool ioGetInterface(const TvxGuid& iid, void** obj) override;

 private:
  // The separator filter and the field extractor take a token they made
  // again for their next one when they hold the only reference: nobody
  // sees it change.
  friend class TvxBaseSeparatorTokenFilterCursorEngine;
  friend class TvxFieldTokenExtractorCursorEngine;
  TvxWideString text_;
  int32_t distance_;
  uint16_t fieldIndex_;
};

TvxTokenPtr vxMakeToken(TvxWideString text, int32_t distance, uint16_t fieldIndex);

// ---- token sources -------------------------------------------------------------------------------
class TvxBaseTokenSourceCursorEngine : public TvxBaseRegisterableEngine {
  VX_CLASS_INFO(TvxBaseTokenSourceCursorEngine, TvxBaseRegisterableEngine)
 public:
  TvxBaseTokenSourceCursorEngine() = default;
  TvxBaseTokenSourceCursorEngine(const TvxBaseTokenSourceCursorEngine&) = delete;
  TvxBaseTokenSourceCursorEngine& operator=(const TvxBaseTokenSourceCursorEngine&) = delete;
  // Starts the tokens of the current record again.
  virtual void Reset() {}
  // The next token into `token`; false (and `token` empty) when there is none.
  virtual bool NextToken(TvxTokenPtr& token) {
    token.reset();
    return false;
  }
  // The text and field index of the next token, as NextToken gives them
  // (its distance left out); the text stays valid until the next call or
  // Reset. Base: NextToken, the token held meanwhile; a source that cuts
  // its input answers views into it without making a token.
  virtual bool NextTokenText(std::u16string_view& text, uint16_t& fieldIndex);
  // The source whose NextTokenText answers this one's after a Reset of this
  // one (a filter hub: its last member's), so that a reader of many texts
  // asks it directly. Base: itself.
  virtual TvxBaseTokenSourceCursorEngine* TextSource() { return this; }

 private:
  TvxTokenPtr held_;  // the token NextTokenText answered last (base)
};

// ---- filters ---------------------------------------------------------------------------------------
// The "TokenFilter" family: a filter engine is found by the name of its
// descriptor's class with "Descriptor" replaced by "CursorEngine" and made
// by the factory registered under it (the filter hub included), so a new
// filter is added by registering its engine class.
class TvxBaseTokenFilterCursorEngine : public TvxBaseTokenSourceCursorEngine {
  VX_CLASS_INFO(TvxBaseTokenFilterCursorEngine, TvxBaseTokenSourceCursorEngine)
  VX_REGISTRY_FAMILY(TvxBaseTokenFilterCursorEngine* (*)(TvxBaseTokenFilterDescriptor*, TvxBaseTokenSourceCursorEngine*))
 public:
  // `source` is read, not owned; it outlives the filter.
  explicit TvxBaseTokenFilterCursorEngine(TvxBaseTokenSourceCursorEngine* source) : source_(source) {}
  void Reset() override { source_->Reset(); }
  TvxBaseTokenSourceCursorEngine* GetSource() const { return source_; }

 protected:
  TvxBaseTokenSourceCursorEngine* source_;
};

// The members chained in order: the first reads the hub's source, each next
// one the previous; the hub answers with its last member (its source when it
// has none).
class TvxTokenFilterHubCursorEngine final : public TvxBaseTokenFilterCursorEngine {
  VX_CLASS_INFO(TvxTokenFilterHubCursorEngine, TvxBaseTokenFilterCursorEngine)
 public:
  // One member per filter of `hub` (may be null: no members), in order.
  TvxTokenFilterHubCursorEngine(TvxBaseTokenSourceCursorEngine* source, TvxTokenFilterHubDescriptor* hub);
  void Reset() override;
  bool NextToken(TvxTokenPtr& token) override;
  bool NextTokenText(std::u16string_view& text, uint16_t& fieldIndex) override;
  TvxBaseTokenSourceCursorEngine* TextSource() override { return Output()->TextSource(); }
  int Count() const { return static_cast<int>(filters_.size()); }
  TvxBaseTokenFilterCursorEngine* Item(int i) const { return filters_[static_cast<size_t>(i)].get(); }

 private:
  void CreateFilters(TvxTokenFilterHubDescriptor* hub);
  TvxBaseTokenSourceCursorEngine* Output() const;
  std::vector<std::unique_ptr<TvxBaseTokenFilterCursorEngine>> filters_;
};

// Cuts each input token at separators. Tokens after the first of an input
// carry distance 1, or the separator distance when separators were skipped
// and that is larger; a token without separators passes through unchanged;
// an empty token is dropped.
class TvxBaseSeparatorTokenFilterCursorEngine : public TvxBaseTokenFilterCursorEngine {
  VX_CLASS_INFO(TvxBaseSeparatorTokenFilterCursorEngine, TvxBaseTokenFilterCursorEngine)
 public:
  // `unit` >= 0: the filter's one separator unit, which the scan then
  // compares in line instead of calling sfSkip.
  TvxBaseSeparatorTokenFilterCursorEngine(TvxBaseTokenSourceCursorEngine* source, int32_t separatorDistance,
                                          int32_t unit = -1)
      : TvxBaseTokenFilterCursorEngine(source), separatorDistance_(separatorDistance), unit_(unit) {}
  void Reset() override;
  bool NextToken(TvxTokenPtr& token) override;
  // Views into the input token (kept until the next call), no token made.
  bool NextTokenText(std::u16string_view& text, uint16_t& fieldIndex) override;
  virtual bool IsSeparator(char16_t unit) const = 0;

 protected:
  // The first place from `from` (at most `end`) whose unit is a separator
  // (`separators`) or is none (not `separators`); base: IsSeparator unit by unit.
  virtual size_t sfSkip(const char16_t* text, size_t from, size_t end, bool separators) const;

 private:
  // A token of `length` units of `text` from `start`: the last one made
  // when nobody else holds it (no allocation per token), else a new one.
  TvxTokenPtr sfMake(const TvxWideString& text, size_t start, size_t length, int32_t distance, uint16_t fieldIndex);
  // The next piece of the input, [start, end) of its text: false when the
  // source has no more. Fetches the next input when the current one is
  // used up (kept until then, so that views into it stay valid).
  bool sfNextPiece(size_t& start, size_t& end);
  TvxTokenPtr input_;  // used up when position_ reached its end
  // The text and field index of input_ (empty without one), read once: a
  // token held is not changed by its source.
  std::u16string_view inputText_;
  uint16_t inputField_ = 0;
  TvxTokenPtr spare_;             // the last token made ...
  TvxToken* spareToken_ = nullptr;  // ... as its class
  size_t position_ = 0;
  int32_t nextDistance_ = 0;
  int32_t separatorDistance_;
  int32_t unit_;  // the one separator unit, -1 when sfSkip decides
};

class TvxWideCharSeparatorTokenFilterCursorEngine final : public TvxBaseSeparatorTokenFilterCursorEngine {
  VX_CLASS_INFO(TvxWideCharSeparatorTokenFilterCursorEngine, TvxBaseSeparatorTokenFilterCursorEngine)
 public:
  TvxWideCharSeparatorTokenFilterCursorEngine(TvxBaseTokenSourceCursorEngine* source,
                                              TvxWideCharSeparatorTokenFilterDescriptor* descriptor);
  bool IsSeparator(char16_t unit) const override { return unit == separator_; }

 protected:
  size_t sfSkip(const char16_t* text, size_t from, size_t end, bool separators) const override;

 private:
  char16_t separator_;
};

class TvxCategorySeparatorTokenFilterCursorEngine final : public TvxBaseSeparatorTokenFilterCursorEngine {
  VX_CLASS_INFO(TvxCategorySeparatorTokenFilterCursorEngine, TvxBaseSeparatorTokenFilterCursorEngine)
 public:
  TvxCategorySeparatorTokenFilterCursorEngine(TvxBaseTokenSourceCursorEngine* source,
                                              TvxCategorySeparatorTokenFilterDescriptor* descriptor);
  bool IsSeparator(char16_t unit) const override { return CodePointInCategories(unit, categories_); }

 private:
  TvxCharacterCategories categories_;
};

// Each token's text through a wide-string transformer; distance and field
// index are kept.
class TvxTransformerTokenFilterCursorEngine : public TvxBaseTokenFilterCursorEngine {
  VX_CLASS_INFO(TvxTransformerTokenFilterCursorEngine, TvxBaseTokenFilterCursorEngine)
 public:
  TvxTransformerTokenFilterCursorEngine(TvxBaseTokenSourceCursorEngine* source,
                                        TvxWideStringTransformerPtr transformer)
      : TvxBaseTokenFilterCursorEngine(source), transformer_(std::move(transformer)) {}
  bool NextToken(TvxTokenPtr& token) override;

 private:
  TvxWideStringTransformerPtr transformer_;
};

// Case mapping (LCMapStringW) with the descriptor's flags and the locale of
// its locale descriptor (0 without); flags with LCMAP_SORTKEY are refused
// (12289) when the filter is built.
class TvxBaseLocaleMappingTokenFilterCursorEngine : public TvxTransformerTokenFilterCursorEngine {
  VX_CLASS_INFO(TvxBaseLocaleMappingTokenFilterCursorEngine, TvxTransformerTokenFilterCursorEngine)
 public:
  TvxBaseLocaleMappingTokenFilterCursorEngine(TvxBaseTokenSourceCursorEngine* source,
                                              TvxBaseLocaleMappingTokenFilterDescriptor* descriptor);
};

// String folding (FoldStringW) with the descriptor's flags.
class TvxBaseFoldStringTokenFilterCursorEngine : public TvxTransformerTokenFilterCursorEngine {
  VX_CLASS_INFO(TvxBaseFoldStringTokenFilterCursorEngine, TvxTransformerTokenFilterCursorEngine)
 public:
  TvxBaseFoldStringTokenFilterCursorEngine(TvxBaseTokenSourceCursorEngine* source,
                                           TvxBaseFoldStringTokenFilterDescriptor* descriptor);
};

#define VX_FT_TRANSFORMER_FILTER(Name, Base, Descriptor)                                         \
  class Tvx##Name##TokenFilterCursorEngine final : public Base {                                 \
    VX_CLASS_INFO(Tvx##Name##TokenFilterCursorEngine, Base)                                      \
   public:                                                                                       \
    Tvx##Name##TokenFilterCursorEngine(TvxBaseTokenSourceCursorEngine* source, Descriptor* d) \
        : Base(source, d) {}                                                                     \
  };
VX_FT_TRANSFORMER_FILTER(LowercaseLocaleMapping, TvxBaseLocaleMappingTokenFilterCursorEngine,
                         TvxBaseLocaleMappingTokenFilterDescriptor)
VX_FT_TRANSFORMER_FILTER(UppercaseLocaleMapping, TvxBaseLocaleMappingTokenFilterCursorEngine,
                         TvxBaseLocaleMappingTokenFilterDescriptor)
VX_FT_TRANSFORMER_FILTER(CustomLocaleMapping, TvxBaseLocaleMappingTokenFilterCursorEngine,
                         TvxBaseLocaleMappingTokenFilterDescriptor)
VX_FT_TRANSFORMER_FILTER(PreComposeFoldString, TvxBaseFoldStringTokenFilterCursorEngine,
                         TvxBaseFoldStringTokenFilterDescriptor)
VX_FT_TRANSFORMER_FILTER(DecomposeFoldString, TvxBaseFoldStringTokenFilterCursorEngine,
                         TvxBaseFoldStringTokenFilterDescriptor)
VX_FT_TRANSFORMER_FILTER(CustomFoldString, TvxBaseFoldStringTokenFilterCursorEngine,
                         TvxBaseFoldStringTokenFilterDescriptor)
#undef VX_FT_TRANSFORMER_FILTER

// The filter engine registered for the descriptor's class, over `source`;
// none raises 15503 "Unknown TokenFilter engine: ...", a factory that is
// handed a descriptor of another class than its engine takes raises 9986.
std::unique_ptr<TvxBaseTokenFilterCursorEngine> vxCreateTokenFilterCursorEngine(
    TvxBaseTokenFilterDescriptor* descriptor, TvxBaseTokenSourceCursorEngine* source);
// The same for a filter hub (no hub descriptor: a hub without members); the
// registered class must be a filter hub (9986).
std::unique_ptr<TvxTokenFilterHubCursorEngine> vxCreateTokenFilterHubCursorEngine(
    TvxTokenFilterHubDescriptor* hub, TvxBaseTokenSourceCursorEngine* source);

// ---- extractors ------------------------------------------------------------------------------------
// The BLOBs of a record's fields, as the table cursor reads them: with the
// before-image flag the BLOB as stored, not the version the cursor has
// pending. Each answers an error code (0 = success).
class TvxFulltextFieldBlobs {
 public:
  virtual ~TvxFulltextFieldBlobs() = default;
  virtual int32_t BlobGetLength(int32_t field, uint64_t blob, bool beforeImage, uint32_t& length) = 0;
  // Reads `count` bytes from offset 0 into `buffer`; `read` gets the number read.
  virtual int32_t BlobRead(int32_t field, uint64_t blob, bool beforeImage, uint32_t count, void* buffer,
                           uint32_t& read) = 0;
};

// The "TokenExtractor" family, found like the filters by the descriptor's
// class name.
class TvxBaseTokenExtractorCursorEngine : public TvxBaseTokenSourceCursorEngine {
  VX_CLASS_INFO(TvxBaseTokenExtractorCursorEngine, TvxBaseTokenSourceCursorEngine)
  VX_REGISTRY_FAMILY(TvxBaseTokenExtractorCursorEngine* (*)(TvxBaseTokenExtractorDescriptor*, TvxFieldsDescriptor*,
                                                            TvxFulltextFieldBlobs*))
 public:
  // With filters in the descriptor's own filter hub, its tokens go through them.
  explicit TvxBaseTokenExtractorCursorEngine(TvxBaseTokenExtractorDescriptor* descriptor);
  ~TvxBaseTokenExtractorCursorEngine() override;
  // The record (null: none) whose tokens follow; kept until the next call.
  virtual void SetRecord(const void* record, bool beforeImage, int64_t refNr) {
    (void)record, (void)beforeImage, (void)refNr;
  }
  virtual void ResetOwn() {}
  virtual bool NextOwnToken(TvxTokenPtr& token) {
    token.reset();
    return false;
  }
  // Through the own filter hub when there is one.
  void Reset() override;
  bool NextToken(TvxTokenPtr& token) override;

 private:
  std::unique_ptr<TvxBaseTokenSourceCursorEngine> redirector_;
  std::unique_ptr<TvxTokenFilterHubCursorEngine> filters_;
};

// Gives the filter hub of an extractor the extractor's raw tokens.
class TvxTokenExtractorSourceRedirectorCursorEngine final : public TvxBaseTokenSourceCursorEngine {
  VX_CLASS_INFO(TvxTokenExtractorSourceRedirectorCursorEngine, TvxBaseTokenSourceCursorEngine)
 public:
  explicit TvxTokenExtractorSourceRedirectorCursorEngine(TvxBaseTokenExtractorCursorEngine* extractor)
      : extractor_(extractor) {}
  void Reset() override { extractor_->ResetOwn(); }
  bool NextToken(TvxTokenPtr& token) override { return extractor_->NextOwnToken(token); }

 private:
  TvxBaseTokenExtractorCursorEngine* extractor_;
};

// The members' tokens one member after the other; a token's field index is
// the position of its member in the hub.
class TvxTokenExtractorHubCursorEngine final : public TvxBaseTokenExtractorCursorEngine {
  VX_CLASS_INFO(TvxTokenExtractorHubCursorEngine, TvxBaseTokenExtractorCursorEngine)
 public:
  // Members from the hub's extractors, in order; field extractors read the
  // record of `fields` and their BLOBs through `blobs` (not owned).
  TvxTokenExtractorHubCursorEngine(TvxTokenExtractorHubDescriptor* hub, TvxFieldsDescriptor* fields,
                                   TvxFulltextFieldBlobs* blobs);
  void SetRecord(const void* record, bool beforeImage, int64_t refNr) override;
  void ResetOwn() override;
  bool NextOwnToken(TvxTokenPtr& token) override;
  int Count() const { return static_cast<int>(extractors_.size()); }
  TvxBaseTokenExtractorCursorEngine* Item(int i) const { return extractors_[static_cast<size_t>(i)].get(); }

 private:
  std::vector<std::unique_ptr<TvxBaseTokenExtractorCursorEngine>> extractors_;
  size_t current_ = 0;
};

// One token per record: the whole text of its field (distance 0, field
// index 0), none when the field is null or empty or of another type.
//
// | type            | code page not 0                   | code page 0          |
// | vxtShortString  | length byte, bytes converted      | each byte widened    |
// | vxtNullString   | bytes to the first 0, converted   | each byte widened    |
// | vxtWideString   | units to the first 0              | the same             |
// | vxtBlobMemo     | the BLOB's bytes, converted       | each byte widened    |
// | vxtBlobWideMemo | the BLOB's units (length div 2)   | the same             |
// Reads stay inside the field: a length byte above the field's room, or a
// string without its terminator, is cut at the field's end. A BLOB of the
// new record that cannot be read gives no token; one of the old record
// (before image) raises its code, so that the change fails rather than
// leave the old tokens behind. A failing conversion raises the OS error.
class TvxFieldTokenExtractorCursorEngine final : public TvxBaseTokenExtractorCursorEngine {
  VX_CLASS_INFO(TvxFieldTokenExtractorCursorEngine, TvxBaseTokenExtractorCursorEngine)
 public:
  TvxFieldTokenExtractorCursorEngine(TvxFieldTokenExtractorDescriptor* descriptor, TvxFieldsDescriptor* fields,
                                     TvxFulltextFieldBlobs* blobs);
  void SetRecord(const void* record, bool beforeImage, int64_t refNr) override;
  void ResetOwn() override { used_ = false; }
  bool NextOwnToken(TvxTokenPtr& token) override;
  uint16_t GetCodePage() const { return codePage_; }

 private:
  using TReader = bool (TvxFieldTokenExtractorCursorEngine::*)(const uint8_t* data, int32_t length,
                                                               TvxWideString& text);
  bool fteceShortString(const uint8_t* data, int32_t length, TvxWideString& text);
  bool fteceNullString(const uint8_t* data, int32_t length, TvxWideString& text);
  bool fteceWideString(const uint8_t* data, int32_t length, TvxWideString& text);
  bool fteceBlobMemo(const uint8_t* data, int32_t length, TvxWideString& text);
  bool fteceBlobWideMemo(const uint8_t* data, int32_t length, TvxWideString& text);
  // Bytes in the field's code page (each byte widened with code page 0)
  // into `out` (its room kept).
  void fteceConvert(const uint8_t* bytes, size_t count, const char* action, TvxWideString& out);
  bool fteceReadBlob(const uint8_t* data, int32_t length, std::vector<uint8_t>& bytes);

  TvxFieldsDescriptor* fields_;
  TvxFulltextFieldBlobs* blobs_;
  int32_t fieldIndex_ = -1;
  uint16_t codePage_ = 0;
  const void* record_ = nullptr;
  bool beforeImage_ = false;
  bool used_ = false;
  TReader reader_ = nullptr;
  // The token made last, read into again while nobody else holds it.
  TvxToken* spareToken_ = nullptr;
  TvxTokenPtr spare_;
};

// The extractor engine registered for the descriptor's class (15503
// "Unknown TokenExtractor engine: ..." when none; 9986 for a descriptor of
// another class than the engine takes).
std::unique_ptr<TvxBaseTokenExtractorCursorEngine> vxCreateTokenExtractorCursorEngine(
    TvxBaseTokenExtractorDescriptor* descriptor, TvxFieldsDescriptor* fields, TvxFulltextFieldBlobs* blobs);

// ---- the full-text index cursor engine -----------------------------------------------------------------
// Token sources of one full-text index for the old and the new record of a
// change, and the token index hub that reads them.
// The "FulltextIndex" family: found by the full-text index table engine's
// class name with "TableEngine" replaced by "CursorEngine".
class TvxFulltextIndexCursorEngine final : public TvxBaseRegisterableEngine {
  VX_CLASS_INFO(TvxFulltextIndexCursorEngine, TvxBaseRegisterableEngine)
  VX_REGISTRY_FAMILY(TvxFulltextIndexCursorEngine* (*)(TvxFulltextIndexDescriptor*, TvxFieldsDescriptor*,
                                                       TvxFulltextFieldBlobs*))
 public:
  // The extractor and filter hubs of `index`, for the old and the new record.
  TvxFulltextIndexCursorEngine(TvxFulltextIndexDescriptor* index, TvxFieldsDescriptor* fields,
                               TvxFulltextFieldBlobs* blobs);
  ~TvxFulltextIndexCursorEngine() override;
  // Takes over the token index hub; it reads NewTokens() and OldTokens().
  void SetTokenIndexHub(std::unique_ptr<TvxBaseTokenIndexCursorEngine> hub);
  TvxBaseTokenSourceCursorEngine* NewTokens() const { return newFilters_.get(); }
  TvxBaseTokenSourceCursorEngine* OldTokens() const { return oldFilters_.get(); }
  // Sets the old record (before image) and the new record on the extractor
  // hubs, then answers the token index hub's update (0 without a hub).
  int32_t UpdateRecord(TvxBaseTransaction* transaction, const void* oldRecord, int64_t newRefNr,
                       const void* newRecord, int64_t oldRefNr);

 private:
  std::unique_ptr<TvxTokenExtractorHubCursorEngine> oldExtractors_;
  std::unique_ptr<TvxTokenExtractorHubCursorEngine> newExtractors_;
  std::unique_ptr<TvxTokenFilterHubCursorEngine> oldFilters_;
  std::unique_ptr<TvxTokenFilterHubCursorEngine> newFilters_;
  std::unique_ptr<TvxBaseTokenIndexCursorEngine> tokenIndices_;
};

// Asks the engines from the last to the first and answers the first non-zero
// answer (0 when all succeed).
int32_t vxFulltextRecordChanged(const std::vector<TvxFulltextIndexCursorEngine*>& indices,
                                TvxBaseTransaction* transaction, const void* oldRecord, int64_t newRefNr,
                                const void* newRecord, int64_t oldRefNr);

// ---- the engine of one table cursor -----------------------------------------------------------------------
class TvxServerBaseCursor;
class TvxTokenKeyIndex;
class TvxFulltextTableEngine;

// One full-text index cursor engine per full-text index of the table, with
// its token index hub bound to the table's index engines.
class TvxFulltextCursorEngine final : public TvxBaseFulltextCursorEngine {
  VX_CLASS_INFO(TvxFulltextCursorEngine, TvxBaseFulltextCursorEngine)
 public:
  // `table` must be a TvxFulltextTableEngine (a cast error otherwise);
  // `cursor` (not owned) reads the records' BLOBs. `onlyIndex` >= 0: only
  // the main-index token indices of the table's index of that number are
  // built (CreateForIndex), with the extractors and filters of their
  // full-text indices; the other full-text indices are left out.
  TvxFulltextCursorEngine(TvxBaseFulltextTableEngine* table, TvxServerTableCursor* cursor, int32_t onlyIndex = -1);
  ~TvxFulltextCursorEngine() override;
  // The index engines from the last to the first; the first non-zero answer.
  int32_t RecordChanged(TvxBaseTransaction* transaction, const void* oldRecord, int64_t newRefNr,
                        const void* newRecord, int64_t oldRefNr) override;
  std::unique_ptr<TvxBaseFulltextCursorEngine> CreateForIndex(int32_t indexNumber) override;
  int IndexCount() const { return static_cast<int>(indices_.size()); }
  TvxFulltextIndexCursorEngine* GetIndex(int i) const { return indices_[static_cast<size_t>(i)].get(); }

 private:
  void CreateIndexEngines();
  TvxFulltextTableEngine* table_;
  TvxServerTableCursor* cursor_;
  int32_t onlyIndex_;
  std::unique_ptr<TvxFulltextFieldBlobs> blobs_;
  // The key indices the token indices write (freed after them).
  std::vector<std::unique_ptr<TvxTokenKeyIndex>> keyIndices_;
  std::vector<std::unique_ptr<TvxFulltextIndexCursorEngine>> indices_;
  std::vector<TvxFulltextIndexCursorEngine*> changed_;  // indices_ as the record change takes them
};

// Unit start-up and shut-down: the registration of the cursor engine
// ("Fulltext") and of the four families of its pipeline ("FulltextIndex",
// "TokenExtractor", "TokenFilter", "TokenIndex"); shut-down empties them.
void vxseFulltextEngineCursorStartup();
void vxseFulltextEngineCursorShutdown();
