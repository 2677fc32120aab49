// Full-text token index maintenance: the token index cursor engines collect
// the distinct tokens of a change's old and new record from the token
// pipeline (vxseFulltextEngineCursor), compare the two sets and store or
// remove only the difference:
//  - a bit-array token index keeps per token (and optionally per field) a bit
//    array of record locations per location segment: a key (segment, token,
//    field index) in an index of "Fulltext$Indices" whose reference is the
//    number of the BLOB holding the array (vxseFulltextEngineTable);
//  - a main-index token index keeps the tokens as keys of an index of the
//    table, each pointing to its record.
//
// Addressing of a location: segment = location shr 19, bit = location and
// 0x7FFFF (524288 locations per array). With the segment directory, the
// array of segment 0xFFFF of a token records which of its segments have an
// array. Field index -1 (whole-record tokens) is 0xFFFF in a key.
//
// Invariants:
//  T1. A key of a bit-array index exists exactly while its bit array holds at
//      least one bit; the reverse key (when the reverse index exists) exists
//      exactly while the forward key does, with the same BLOB number.
//  T2. A token is stored at most once per record, location and field index
//      (the containers keep each token once under the index's comparer).
//  T3. Any inconsistency met on the way (a key missing on removal, a key that
//      cannot be inserted or deleted, a bit in the wrong state) raises 9729
//      and fails the record change; nothing is skipped silently.
//  T4. A change whose location (and, for the main index, reference) stays the
//      same touches only the tokens whose presence changed.
#pragma once
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "vxseFulltextEngineCursor.h"
#include "vxseFulltextEngineTable.h"

VX_DECLARE_EXCEPTION(EvxBaseTokenIndexCursorEngineException, EvxBaseRegisterableEngineException);
VX_DECLARE_EXCEPTION(EvxBitArrayTokenIndexCursorEngineException, EvxBaseTokenIndexCursorEngineException);
VX_DECLARE_EXCEPTION(EvxMainIndexTokenIndexCursorEngineException, EvxBaseTokenIndexCursorEngineException);

class TvxBaseKeyEngine;
class TvxBaseIndexEngine;
class TvxBaseIndexPath;
class TvxBitArrayPostings;
class TvxTokenKeyPostings;

// Segment number and bit of a location.
constexpr uint16_t vxLocationSegment(uint32_t location) { return static_cast<uint16_t>(location >> 19); }
constexpr uint32_t vxLocationBit(uint32_t location) { return location & 0x7FFFFu; }
// The segment whose arrays record a token's segments.
constexpr uint16_t vxSegmentDirectory = 0xFFFF;
// The field index of whole-record tokens.
constexpr uint16_t vxWholeRecordField = 0xFFFF;

// ---- key storage ------------------------------------------------------------------------------
// An index of token keys, each with a 64-bit reference.
class TvxTokenKeyIndex {
 public:
  virtual ~TvxTokenKeyIndex() = default;
  // Builds the keys of this index.
  virtual TvxBaseKeyEngine* GetKeyEngine() const = 0;
  // True with the stored reference when the exact key exists.
  virtual bool Find(TvxBaseTransaction* transaction, const void* key, int64_t& refNr) = 0;
  // False when the key cannot be stored (a duplicate in a unique index).
  virtual bool Insert(TvxBaseTransaction* transaction, const void* key, int64_t refNr) = 0;
  virtual bool Delete(TvxBaseTransaction* transaction, const void* key, int64_t refNr) = 0;
};

// Over an index engine, with one path reused for all keys.
class TvxIndexEngineTokenKeyIndex final : public TvxTokenKeyIndex {
 public:
  explicit TvxIndexEngineTokenKeyIndex(TvxBaseIndexEngine* engine);
  ~TvxIndexEngineTokenKeyIndex() override;
  TvxBaseKeyEngine* GetKeyEngine() const override;
  bool Find(TvxBaseTransaction* transaction, const void* key, int64_t& refNr) override;
  bool Insert(TvxBaseTransaction* transaction, const void* key, int64_t refNr) override;
  bool Delete(TvxBaseTransaction* transaction, const void* key, int64_t refNr) override;

 private:
  TvxBaseIndexEngine* engine_;
  std::unique_ptr<TvxBaseIndexPath> path_;
};

// ---- precomposition of tokens ------------------------------------------------------------------
// The precomposing transformer of the token indices without a locale: a
// token made only of ASCII characters (1 to 0x7F) has nothing to compose and
// is copied as it is; any other token goes through the folding routine.
class TvxTokenPreComposeTransformer final : public TvxWideStringPreComposeTransformer {
  VX_CLASS_INFO(TvxTokenPreComposeTransformer, TvxWideStringPreComposeTransformer)
 public:
  void Transform(const TvxWideString& in, TvxWideString& out) override;
};

// ---- unique tokens of one record ---------------------------------------------------------------------
// What the postings find a token by: its first eight units as two
// little-endian words (zeros past its end) and a hash of its size and
// every unit. Made once per token of a record, for all its token indices.
struct TvxTokenProbe {
  uint64_t Word[2];
  uint64_t Hash;
  static TvxTokenProbe Of(std::u16string_view token);
  // As Of, the first two words (of units 0-3 and 4-7) already read.
  static TvxTokenProbe Of(std::u16string_view token, uint64_t word0, uint64_t word1);
  // One step of the hashes: `w` mixed into `h`.
  static uint64_t Mix(uint64_t h, uint64_t w) {
    h = (h ^ w) * 0xFF51AFD7ED558CCDull;
    return h ^ (h >> 32);
  }
};

// A list of distinct tokens in a comparer's order, with their probes made
// when first asked for (the list is read only once made).
class TvxTokenList : public std::vector<TvxWideString> {
 public:
  using std::vector<TvxWideString>::vector;
  // One probe per token, in the list's order.
  const TvxTokenProbe* Probes() const;

 private:
  friend class TvxUniqueTokenContainer;  // hands over the probes its sort made
  mutable std::vector<TvxTokenProbe> probes_;
};

// The distinct tokens of a source, per field index and/or for the whole
// record, each list in the comparer's order, of equal tokens the first that
// came (T2); the lists are read only.
class TvxUniqueTokenContainer final : public TvxObject {
  VX_CLASS_INFO(TvxUniqueTokenContainer, TvxObject)
 public:
  // Reads `source` from Reset to its last token. With both flags every
  // per-field token is also a whole-record token. `asciiKept` > 0: the
  // transformer leaves a token of at most that many units, all of them
  // ASCII characters (1 to 0x7F), as it is (the precomposing and truncating
  // transformer of the indices without a locale), so such a token is taken
  // without calling it.
  TvxUniqueTokenContainer(TvxBaseTokenSourceCursorEngine* source, bool perField, bool wholeRecord,
                          IvxWideStringTransformer* transformer, IvxWideStringComparer* comparer,
                          size_t asciiKept = 0);
  ~TvxUniqueTokenContainer() override;
  // Reads `source` anew, as a container made with these arguments would:
  // the lists of the last fill are emptied and serve again (their tokens'
  // and probes' room kept), so a container kept from record to record
  // allocates nothing for records like those before.
  void Fill(TvxBaseTokenSourceCursorEngine* source, bool perField, bool wholeRecord,
            IvxWideStringTransformer* transformer, IvxWideStringComparer* comparer, size_t asciiKept = 0);
  // Null when there is none.
  const TvxTokenList* GetWholeRecord() const { return whole_.get(); }
  const TvxTokenList* GetField(size_t fieldIndex) const {
    return fieldIndex < fields_.size() ? fields_[fieldIndex].get() : nullptr;
  }
  size_t FieldSlots() const { return fields_.size(); }
  // About the bytes its lists and buffers hold (room included).
  size_t HeldBytes() const;

 private:
  // `tokens` (transformed) sorted and freed of duplicates under the comparer.
  void utcSort(TvxTokenList& tokens) const;
  // A token gathered under the byte comparer: its units in units_ from At,
  // and the byte order of its first eight units as two numbers.
  struct TKeyed {
    uint64_t High, Low;
    uint32_t At, Size;
    uint16_t Field;
  };
  // The `n` gathered tokens `o` sorted by bytes into `tokens` (empty), each
  // of equal ones once, with their probes.
  void utcSortUnits(TvxTokenList& tokens, TKeyed* o, size_t n) const;
  // An empty list: one of the last fill's, else a new one.
  std::unique_ptr<TvxTokenList> utcTakeList();
  IvxWideStringComparer* comparer_ = nullptr;
  bool byBytes_ = false;  // the comparer is the byte comparer (compared here, without a call)
  std::vector<std::unique_ptr<TvxTokenList>> fields_;
  std::unique_ptr<TvxTokenList> whole_;
  std::vector<std::unique_ptr<TvxTokenList>> spare_;  // emptied lists of the last fill
  std::vector<char16_t> units_;  // the units of the tokens gathered (byte comparer)
  std::vector<TKeyed> keyed_;    // ... and the tokens
};

// The containers the token indices of one hub build during one record
// change, shared by those that read the same source the same way: one
// source, the same per-field and whole-record flags, comparer and
// transformer (T2 holds for each of them alike). The hub empties it before
// and after each change; the emptied containers wait to be filled again
// by the next change (TakeSpare), so that a run of inserts makes none.
class TvxTokenContainerCache {
 public:
  struct TShape {
    TvxBaseTokenSourceCursorEngine* Source;
    bool PerField, WholeRecord;
    uint32_t Locale, Flags;  // of the comparer (0: by units, precomposed)
    int32_t MaxTokenSize;    // of the transformer
    bool operator==(const TShape&) const = default;
  };
  // Null when none of that shape was built.
  TvxUniqueTokenContainer* Find(const TShape& shape) const;
  TvxUniqueTokenContainer* Keep(const TShape& shape, std::unique_ptr<TvxUniqueTokenContainer> tokens);
  // A container of an earlier change to fill (Fill) and keep, else null.
  std::unique_ptr<TvxUniqueTokenContainer> TakeSpare();
  // The change's containers are found no more; they become spares, but
  // for one that holds more than kSpareBytes (a record of many tokens),
  // which is freed.
  static constexpr size_t kSpareBytes = size_t{256} << 10;
  void Clear();

 private:
  std::vector<std::pair<TShape, std::unique_ptr<TvxUniqueTokenContainer>>> items_;
  std::vector<std::unique_ptr<TvxUniqueTokenContainer>> spare_;
};

// ---- token index cursor engines -------------------------------------------------------------------------
class TvxTokenIndexHubCursorEngine;
class TvxBaseIndexEngine;

// What a token index cursor engine is built with besides its table engine:
// the token sources of its hub (new and old record), the record layout and
// the field that holds a record's location (-1: none), and the key index
// over an index engine, kept by the cursor engine that builds the pipeline.
struct TvxTokenIndexCursorSite {
  TvxBaseTokenSourceCursorEngine* NewSource = nullptr;
  TvxBaseTokenSourceCursorEngine* OldSource = nullptr;
  TvxFieldsDescriptor* Fields = nullptr;
  int32_t LocationField = -1;
  std::function<TvxTokenKeyIndex*(TvxBaseIndexEngine*)> KeyIndex;
};

// The "TokenIndex" family: found by the token index table engine's class
// name with "TableEngine" replaced by "CursorEngine" (the hub included).
class TvxBaseTokenIndexCursorEngine : public TvxBaseRegisterableEngine {
  VX_CLASS_INFO(TvxBaseTokenIndexCursorEngine, TvxBaseRegisterableEngine)
  VX_REGISTRY_FAMILY(TvxBaseTokenIndexCursorEngine* (*)(TvxBaseTokenIndexTableEngine*, const TvxTokenIndexCursorSite&))
 public:
  // The sources stay owned by the caller; with filters in the descriptor's
  // own filter hub, the engine reads them through two filter hubs of its own.
  TvxBaseTokenIndexCursorEngine(TvxBaseTokenSourceCursorEngine* newSource, TvxBaseTokenSourceCursorEngine* oldSource,
                                TvxBaseTokenIndexDescriptor* descriptor);
  ~TvxBaseTokenIndexCursorEngine() override;
  TvxBaseTokenIndexCursorEngine(const TvxBaseTokenIndexCursorEngine&) = delete;
  TvxBaseTokenIndexCursorEngine& operator=(const TvxBaseTokenIndexCursorEngine&) = delete;
  // Brings the index up to date for a change; answers an error code (base:
  // 12289). Insert: no old record, old reference 0; delete: no new record,
  // new reference 0.
  virtual int32_t UpdateRecord(TvxBaseTransaction* transaction, const void* oldRecord, int64_t newRefNr,
                               const void* newRecord, int64_t oldRefNr);
  TvxBaseTokenSourceCursorEngine* NewSource() const { return newSource_; }
  TvxBaseTokenSourceCursorEngine* OldSource() const { return oldSource_; }
  TvxBaseTokenIndexDescriptor* GetDescriptor() const { return descriptor_; }

 private:
  TvxBaseTokenIndexDescriptor* descriptor_;
  std::unique_ptr<TvxTokenFilterHubCursorEngine> newFilters_;
  std::unique_ptr<TvxTokenFilterHubCursorEngine> oldFilters_;
  TvxBaseTokenSourceCursorEngine* newSource_;
  TvxBaseTokenSourceCursorEngine* oldSource_;
};

// Its members in order; the first non-zero answer ends the update.
class TvxTokenIndexHubCursorEngine final : public TvxBaseTokenIndexCursorEngine {
  VX_CLASS_INFO(TvxTokenIndexHubCursorEngine, TvxBaseTokenIndexCursorEngine)
 public:
  using TvxBaseTokenIndexCursorEngine::TvxBaseTokenIndexCursorEngine;
  // A member built over NewSource() and OldSource(); the hub owns it, and
  // its members share the containers of a change.
  void Add(std::unique_ptr<TvxBaseTokenIndexCursorEngine> member);
  int Count() const { return static_cast<int>(members_.size()); }
  int32_t UpdateRecord(TvxBaseTransaction* transaction, const void* oldRecord, int64_t newRefNr,
                       const void* newRecord, int64_t oldRefNr) override;

 private:
  std::vector<std::unique_ptr<TvxBaseTokenIndexCursorEngine>> members_;
  TvxTokenContainerCache containers_;
};

// The token index engine registered for the table engine's class (15503
// "Unknown TokenIndex engine: ..." when none; 9986 for a table engine of
// another class than the engine is built from). The caller owns it.
TvxBaseTokenIndexCursorEngine* vxCreateTokenIndexCursorEngine(TvxBaseTokenIndexTableEngine* table,
                                                              const TvxTokenIndexCursorSite& site);

// Token indices that keep tokens one by one: comparer and transformer from
// the descriptor's locale, the sorted difference of two containers.
class TvxBaseProcessingTokenIndexCursorEngine : public TvxBaseTokenIndexCursorEngine {
  VX_CLASS_INFO(TvxBaseProcessingTokenIndexCursorEngine, TvxBaseTokenIndexCursorEngine)
 public:
  using TvxBaseTokenIndexCursorEngine::TvxBaseTokenIndexCursorEngine;
  virtual uint32_t CompareFlags() const { return 0; }
  virtual int32_t MaxTokenSize() const = 0;
  // Stores (add) or removes one token of field `fieldIndex` at `location`.
  virtual void ProcessToken(TvxBaseTransaction* transaction, const TvxWideString& token, uint16_t fieldIndex,
                            uint32_t location, bool add) = 0;
  // ProcessToken for each token of `list` in order (base: one call each).
  virtual void ProcessTokens(TvxBaseTransaction* transaction, const TvxTokenList& list, uint16_t fieldIndex,
                             uint32_t location, bool add);
  IvxWideStringComparer* GetComparer() const { return comparer_.get(); }
  IvxWideStringTransformer* GetTransformer() const { return transformer_.get(); }
  // Where the containers of a change are shared (null: each is the engine's own).
  void SetContainerCache(TvxTokenContainerCache* cache) { cache_ = cache; }

  // The tokens only in `oldTokens` removed, those only in `newTokens` added
  // (either may be null: all of the other), whole-record lists first (T4).
  void ptiDifference(TvxBaseTransaction* transaction, TvxUniqueTokenContainer* oldTokens,
                     TvxUniqueTokenContainer* newTokens, uint32_t location);
  // Every token of the container removed or added.
  void ptiReplace(TvxBaseTransaction* transaction, TvxUniqueTokenContainer* tokens, bool add, uint32_t location);

 protected:
  // Chooses comparer and transformer; derived constructors call it last.
  void ptiSetUp();
  // The distinct tokens of `source` under this engine's comparer and
  // transformer: from the shared cache, or built (held by `own` without one).
  TvxUniqueTokenContainer* ptiTokens(TvxBaseTokenSourceCursorEngine* source, bool perField, bool wholeRecord,
                                     std::unique_ptr<TvxUniqueTokenContainer>& own);

 private:
  void ptiMerge(TvxBaseTransaction* transaction, const TvxTokenList* oldList, const TvxTokenList* newList,
                uint16_t fieldIndex, uint32_t location);
  void ptiAll(TvxBaseTransaction* transaction, const TvxTokenList* list, uint16_t fieldIndex, uint32_t location,
              bool add);
  TvxWideStringComparerPtr comparer_;
  TvxWideStringTransformerPtr transformer_;
  uint32_t locale_ = 0, flags_ = 0;  // what comparer and transformer were made from
  int32_t maxTokenSize_ = 0;
  TvxTokenContainerCache* cache_ = nullptr;
};

// Bit arrays of locations per token, segment and (per field) field index.
class TvxBitArrayTokenIndexCursorEngine final : public TvxBaseProcessingTokenIndexCursorEngine {
  VX_CLASS_INFO(TvxBitArrayTokenIndexCursorEngine, TvxBaseProcessingTokenIndexCursorEngine)
 public:
  // `fields` and `locationField`: where a record holds its location (an
  // unsigned 32-bit field). The key indices, the handler and the postings
  // are not owned; either index may be null. Stores nothing without
  // per-field or whole-record tokens, or without an index. With postings,
  // a change inside a transaction is posted there (written at its commit,
  // vxseFulltextTokenPostings); without, or without a transaction, each
  // token is written at once.
  TvxBitArrayTokenIndexCursorEngine(TvxBaseTokenSourceCursorEngine* newSource,
                                    TvxBaseTokenSourceCursorEngine* oldSource,
                                    TvxBitArrayTokenIndexDescriptor* descriptor, TvxFieldsDescriptor* fields,
                                    int32_t locationField, TvxTokenKeyIndex* forward, TvxTokenKeyIndex* reverse,
                                    TvxBaseBitArrayStorageHandlerTableEngine* handler,
                                    TvxBitArrayPostings* postings = nullptr);
  ~TvxBitArrayTokenIndexCursorEngine() override;
  int32_t MaxTokenSize() const override;
  int32_t UpdateRecord(TvxBaseTransaction* transaction, const void* oldRecord, int64_t newRefNr,
                       const void* newRecord, int64_t oldRefNr) override;
  void ProcessToken(TvxBaseTransaction* transaction, const TvxWideString& token, uint16_t fieldIndex,
                    uint32_t location, bool add) override;
  // With postings and a transaction, the whole list is posted at once.
  void ProcessTokens(TvxBaseTransaction* transaction, const TvxTokenList& list, uint16_t fieldIndex,
                     uint32_t location, bool add) override;

 private:
  // One step of ProcessToken on `index` (its partner `other` may be null);
  // answers whether an array was created or deleted.
  bool btiStep(TvxBaseTransaction* transaction, TvxTokenKeyIndex* index, void* key, TvxTokenKeyIndex* other,
               void* otherKey, const TvxWideString& token, uint16_t segment, uint32_t bit, uint16_t fieldIndex,
               bool add);
  TvxFieldsDescriptor* fields_;
  int32_t locationField_;
  bool perField_;
  bool wholeRecord_;
  bool directory_;
  TvxTokenKeyIndex* forward_ = nullptr;
  TvxTokenKeyIndex* reverse_ = nullptr;
  TvxBaseBitArrayStorageHandlerTableEngine* handler_ = nullptr;
  TvxBitArrayPostings* postings_ = nullptr;
  void* forwardKey_ = nullptr;
  void* reverseKey_ = nullptr;
};

// Tokens as keys of a table index, each pointing to its record.
class TvxMainIndexTokenIndexCursorEngine final : public TvxBaseProcessingTokenIndexCursorEngine {
  VX_CLASS_INFO(TvxMainIndexTokenIndexCursorEngine, TvxBaseProcessingTokenIndexCursorEngine)
 public:
  // `index` (not owned) uses a main-index token key; `locationField` is -1
  // when the key holds no location. With postings (not owned), the keys of
  // a record inserted in a transaction are kept there until the index is
  // used or the transaction commits (vxseFulltextTokenPostings); every other
  // change writes each token at once.
  TvxMainIndexTokenIndexCursorEngine(TvxBaseTokenSourceCursorEngine* newSource,
                                     TvxBaseTokenSourceCursorEngine* oldSource,
                                     TvxMainIndexTokenIndexDescriptor* descriptor, TvxTokenKeyIndex* index,
                                     TvxFieldsDescriptor* fields, int32_t locationField,
                                     TvxTokenKeyPostings* postings = nullptr);
  ~TvxMainIndexTokenIndexCursorEngine() override;
  // NORM_IGNORECASE (1) with the descriptor's ignore-case option.
  uint32_t CompareFlags() const override;
  int32_t MaxTokenSize() const override;
  int32_t UpdateRecord(TvxBaseTransaction* transaction, const void* oldRecord, int64_t newRefNr,
                       const void* newRecord, int64_t oldRefNr) override;
  void ProcessToken(TvxBaseTransaction* transaction, const TvxWideString& token, uint16_t fieldIndex,
                    uint32_t location, bool add) override;

 private:
  TvxMainIndexTokenIndexDescriptor* mainDescriptor_;
  TvxTokenKeyIndex* index_;
  TvxFieldsDescriptor* fields_;
  int32_t locationField_;
  TvxTokenKeyPostings* postings_;
  int32_t keyUnits_ = 0;  // MaxTokenSize(), read once: the units a key holds
  void* key_ = nullptr;
  int64_t refNr_ = 0;  // the reference of the side being processed
  std::vector<uint8_t> entries_;  // the keys of a record for the postings
};

// The location stored in `record` (false when the record or the field is
// null, or the field is shorter than 4 bytes).
bool vxRecordLocation(TvxFieldsDescriptor* fields, int32_t locationField, const void* record, uint32_t& location);
