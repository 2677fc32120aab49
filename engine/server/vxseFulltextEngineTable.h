// Full-text table engines: what all cursors of a table with a "Fulltext"
// descriptor share. The tree mirrors the descriptor once per open table:
// TvxFulltextTableEngine owns the full-text storage inside the table's files
// (a second indices engine on "Fulltext$Indices" and a BLOB engine on
// "Fulltext$Blob") and one TvxFulltextIndexTableEngine per full-text index,
// which holds its token extractor hub, token filter hub and token index hub;
// a bit-array token index binds its forward and reverse index engines and
// its bit-array storage handler, a main-index token index its index of the
// table. The tree does no per-record work: every table cursor builds its own
// full-text cursor engine from it (vxseFulltextEngineCursor).
//
// Families (each its own registry; an engine class is the descriptor's class
// name with "Descriptor" replaced by "TableEngine"): "Fulltext",
// "FulltextIndex", "TokenExtractor", "TokenFilter", "TokenIndex",
// "BitArrayStorageHandler".
//
// Bit array BLOB (one BLOB per bit array):
//   offset 0, 4 bytes: number of set bits, unsigned 32-bit little-endian
//   offset 4, n bytes: bit b is bit (b mod 8) of byte 4 + b div 8
// The BLOB is as long as the highest bit ever set needs (4 + bit div 8 + 1
// bytes); it never shrinks; a BLOB whose count drops to 0 is deleted.
//
// Invariants of a bit array BLOB kept by the simple handler:
//  B1. The count at offset 0 equals the number of set bits in the bit bytes
//      and is at least 1; an array whose last bit is cleared is deleted, never
//      left with a count of 0.
//  B2. Setting a bit that is set, clearing a bit that is clear or lies beyond
//      the BLOB, and every BLOB error raise 9729 ("Key violation.") before the
//      count is changed, so a refused change leaves the BLOB as it was.
//  B3. A new array is deleted again when writing it fails: no BLOB without a
//      bit outlives a failed creation.
//  B4. Every value read from the BLOB is checked for its length before use: a
//      read that answers fewer bytes than asked is a BLOB error (9729).
#pragma once
#include <cstddef>
#include <cstdint>
#include <vector>

#include <memory>

#include "vxllExceptions.h"
#include "vxllStreams.h"
#include "vxsdDataDictionaryFulltext.h"
#include "vxsrBlobEngineBase.h"
#include "vxsrFulltextEngineBase.h"
#include "vxsrIndexEngineBase.h"

// ---- exception classes of the table engine families -------------------------------------------
VX_DECLARE_EXCEPTION(EvxFulltextTableEngineException, EvxBaseFulltextTableEngineException);
VX_DECLARE_EXCEPTION(EvxFulltextIndexTableEngineException, EvxBaseRegisterableEngineException);
VX_DECLARE_EXCEPTION(EvxBaseTokenSourceTableEngineException, EvxBaseRegisterableEngineException);
VX_DECLARE_EXCEPTION(EvxBaseTokenExtractorTableEngineException, EvxBaseTokenSourceTableEngineException);
VX_DECLARE_EXCEPTION(EvxBaseTokenFilterTableEngineException, EvxBaseTokenSourceTableEngineException);
VX_DECLARE_EXCEPTION(EvxBaseTokenIndexTableEngineException, EvxBaseRegisterableEngineException);
VX_DECLARE_EXCEPTION(EvxBaseBitArrayStorageHandlerTableEngineException, EvxBaseRegisterableEngineException);
VX_DECLARE_EXCEPTION(EvxSimpleBitArrayStorageHandlerTableEngineException,
                     EvxBaseBitArrayStorageHandlerTableEngineException);

class TvxBaseTransaction;
class TvxBitArrayPostings;

// Number of locations one bit array covers (bits 0 to 524287).
constexpr uint32_t vxBitArraySegmentSize = 524288;
// Offset of the first bit byte in a bit array BLOB.
constexpr uint32_t vxBitArrayHeaderSize = 4;

// ---- BLOB access ----------------------------------------------------------------------------
// The BLOB operations of the full-text BLOB storage, inside the caller's
// transaction. Each answers an error code (0 = success). The table's BLOB
// engine is reached through this interface.
class TvxFulltextBlobAccess {
 public:
  virtual ~TvxFulltextBlobAccess() = default;
  virtual int32_t BlobCreate(TvxBaseTransaction* transaction, uint64_t& blobNumber) = 0;
  virtual int32_t BlobGetLength(TvxBaseTransaction* transaction, uint64_t blobNumber, uint32_t& length) = 0;
  // Writes the `count` bytes from `position` to `stream`.
  virtual int32_t BlobRead(TvxBaseTransaction* transaction, uint64_t blobNumber, uint32_t position, uint32_t count,
                           TvxStream* stream) = 0;
  // Writes `count` bytes at `position`; writing at the end extends the BLOB.
  virtual int32_t BlobWrite(TvxBaseTransaction* transaction, uint64_t blobNumber, uint32_t position,
                            uint32_t count, const void* data) = 0;
  virtual int32_t BlobDelete(TvxBaseTransaction* transaction, uint64_t blobNumber) = 0;
};

// ---- write-only streams used as targets of BLOB reads -------------------------------------------
// Keeps the last 4-byte value written to it (a partial write keeps nothing).
class TvxCountStream final : public TvxStream {
  VX_CLASS_INFO(TvxCountStream, TvxStream)
 public:
  int32_t Read(void*, int32_t) override { return 0; }
  int32_t Write(const void* buffer, int32_t count) override;
  int32_t Seek(int32_t, int) override { return 0; }
  uint32_t GetCount() const { return count_; }
  bool HasValue() const { return written_; }

 private:
  uint32_t count_ = 0;
  bool written_ = false;
};

// Keeps the last byte written to it.
class TvxCurrentByteStream final : public TvxStream {
  VX_CLASS_INFO(TvxCurrentByteStream, TvxStream)
 public:
  int32_t Read(void*, int32_t) override { return 0; }
  int32_t Write(const void* buffer, int32_t count) override;
  int32_t Seek(int32_t, int) override { return 0; }
  uint8_t GetByte() const { return byte_; }
  bool HasValue() const { return written_; }

 private:
  uint8_t byte_ = 0;
  bool written_ = false;
};

// ---- bit-array storage handlers --------------------------------------------------------------------
class TvxBitArrayTokenIndexTableEngine;
class TvxBaseBitArrayStorageHandlerTableEngine : public TvxBaseRegisterableEngine {
  VX_CLASS_INFO(TvxBaseBitArrayStorageHandlerTableEngine, TvxBaseRegisterableEngine)
  VX_REGISTRY_FAMILY(TvxBaseBitArrayStorageHandlerTableEngine* (*)(TvxBitArrayTokenIndexTableEngine*,
                                                                   TvxBaseTransaction*, TvxDictionaryItem*))
 public:
  // The handler of the descriptor's class (15503 "Unknown BitArrayStorageHandler engine: ...").
  static TvxBaseBitArrayStorageHandlerTableEngine* CreateFor(TvxBitArrayTokenIndexTableEngine* parent,
                                                             TvxBaseTransaction* transaction,
                                                             TvxDictionaryItem* descriptor);
  explicit TvxBaseBitArrayStorageHandlerTableEngine(TvxDictionaryItem* descriptor) : descriptor_(descriptor) {}
  TvxDictionaryItem* GetDescriptor() const { return descriptor_; }
  // Sets bit `bit` (below 524288) of the array in BLOB `blob`.
  virtual void SetBit(TvxBaseTransaction* transaction, uint32_t bit, uint64_t blob) = 0;
  // Clears the bit; answers true when the array became empty and its BLOB was deleted.
  virtual bool ClearBit(TvxBaseTransaction* transaction, uint32_t bit, uint64_t blob) = 0;
  // A new array holding only `bit`; answers its BLOB number.
  virtual uint64_t CreateBitArray(TvxBaseTransaction* transaction, uint32_t bit) = 0;

  // Whole arrays, for a caller that keeps them in memory and changes them
  // there (vxseFulltextTokenPostings); the bytes are the stored format.
  // The stored bytes of the array in `blob`, as long as the BLOB.
  virtual void ReadBitArray(TvxBaseTransaction* transaction, uint64_t blob, std::vector<uint8_t>& bytes) = 0;
  // Writes `count` bytes at `offset` (at most the BLOB's length: writing
  // past the end extends it).
  virtual void WriteBitArray(TvxBaseTransaction* transaction, uint64_t blob, uint32_t offset, uint32_t count,
                             const uint8_t* data) = 0;
  // A new BLOB holding `bytes`; answers its number (B3 as CreateBitArray).
  virtual uint64_t CreateBitArrayFrom(TvxBaseTransaction* transaction, const std::vector<uint8_t>& bytes) = 0;
  virtual void DeleteBitArray(TvxBaseTransaction* transaction, uint64_t blob) = 0;

 private:
  TvxDictionaryItem* descriptor_;  // not owned
};

// Bit arrays in BLOBs of the full-text BLOB storage (B1-B4).
class TvxSimpleBitArrayStorageHandlerTableEngine final : public TvxBaseBitArrayStorageHandlerTableEngine {
  VX_CLASS_INFO(TvxSimpleBitArrayStorageHandlerTableEngine, TvxBaseBitArrayStorageHandlerTableEngine)
 public:
  // `blobs` is the full-text BLOB storage of the table (not owned).
  TvxSimpleBitArrayStorageHandlerTableEngine(TvxDictionaryItem* descriptor, TvxFulltextBlobAccess* blobs)
      : TvxBaseBitArrayStorageHandlerTableEngine(descriptor), blobs_(blobs) {}
  // In the tree: the full-text BLOB storage of the token index's table.
  TvxSimpleBitArrayStorageHandlerTableEngine(TvxBitArrayTokenIndexTableEngine* parent, TvxBaseTransaction*,
                                             TvxDictionaryItem* descriptor);
  TvxFulltextBlobAccess* GetBlobAccess() const { return blobs_; }
  void SetBit(TvxBaseTransaction* transaction, uint32_t bit, uint64_t blob) override;
  bool ClearBit(TvxBaseTransaction* transaction, uint32_t bit, uint64_t blob) override;
  uint64_t CreateBitArray(TvxBaseTransaction* transaction, uint32_t bit) override;
  void ReadBitArray(TvxBaseTransaction* transaction, uint64_t blob, std::vector<uint8_t>& bytes) override;
  void WriteBitArray(TvxBaseTransaction* transaction, uint64_t blob, uint32_t offset, uint32_t count,
                     const uint8_t* data) override;
  uint64_t CreateBitArrayFrom(TvxBaseTransaction* transaction, const std::vector<uint8_t>& bytes) override;
  void DeleteBitArray(TvxBaseTransaction* transaction, uint64_t blob) override;

 private:
  uint32_t sbhLength(TvxBaseTransaction* transaction, uint64_t blob);
  uint8_t sbhReadByte(TvxBaseTransaction* transaction, uint64_t blob, uint32_t offset);
  uint32_t sbhReadCount(TvxBaseTransaction* transaction, uint64_t blob);
  void sbhWrite(TvxBaseTransaction* transaction, uint64_t blob, uint32_t offset, uint32_t count, const void* data);
  TvxFulltextBlobAccess* blobs_;  // not owned
};

// ---- reading a stored bit array -----------------------------------------------------------------------
// The bits of a bit array BLOB, checked: at least 5 bytes, at most the
// bytes of 524288 bits, a count that equals the set bits and is not 0 (B1).
// Anything else raises EvxSimpleBitArrayStorageHandlerTableEngineException
// 9729. Answers the numbers of the set bits in ascending order.
std::vector<uint32_t> vxReadBitArrayBlob(const uint8_t* data, std::size_t size);

// ---- the BLOB storage of a table's full text ----------------------------------------------------------
// The full-text BLOB engine's operations as codes (exceptions converted).
class TvxFulltextBlobEngineAccess final : public TvxFulltextBlobAccess {
 public:
  explicit TvxFulltextBlobEngineAccess(TvxBaseBlobEngine* engine) : engine_(engine) {}
  int32_t BlobCreate(TvxBaseTransaction* transaction, uint64_t& blobNumber) override;
  int32_t BlobGetLength(TvxBaseTransaction* transaction, uint64_t blobNumber, uint32_t& length) override;
  int32_t BlobRead(TvxBaseTransaction* transaction, uint64_t blobNumber, uint32_t position, uint32_t count,
                   TvxStream* stream) override;
  int32_t BlobWrite(TvxBaseTransaction* transaction, uint64_t blobNumber, uint32_t position, uint32_t count,
                    const void* data) override;
  int32_t BlobDelete(TvxBaseTransaction* transaction, uint64_t blobNumber) override;

 private:
  TvxBaseBlobEngine* engine_;
};

// ---- the table engine tree ------------------------------------------------------------------------------
class TvxFulltextTableEngine;
class TvxFulltextIndexTableEngine;
class TvxTokenFilterHubTableEngine;
class TvxTokenExtractorHubTableEngine;
class TvxTokenIndexHubTableEngine;

// The members of a hub engine (owned, in descriptor order).
template <class T>
class TvxTableEngineMembers {
 public:
  int Count() const { return static_cast<int>(items_.size()); }
  T* Item(int i) const { return items_[static_cast<size_t>(i)].get(); }
  void Add(T* item) { items_.emplace_back(item); }

 private:
  std::vector<std::unique_ptr<T>> items_;
};

class TvxFulltextIndexTableEngine : public TvxBaseRegisterableEngine {
  VX_CLASS_INFO(TvxFulltextIndexTableEngine, TvxBaseRegisterableEngine)
  VX_REGISTRY_FAMILY(TvxFulltextIndexTableEngine* (*)(TvxFulltextTableEngine*, TvxBaseTransaction*,
                                                      TvxDictionaryItem*))
 public:
  // Creates the extractor hub, the filter hub and the token index hub.
  TvxFulltextIndexTableEngine(TvxFulltextTableEngine* parent, TvxBaseTransaction* transaction,
                              TvxDictionaryItem* descriptor);
  ~TvxFulltextIndexTableEngine() override;
  static TvxFulltextIndexTableEngine* CreateFor(TvxFulltextTableEngine* parent, TvxBaseTransaction* transaction,
                                                TvxDictionaryItem* descriptor);
  TvxFulltextTableEngine* GetParent() const { return parent_; }
  TvxFulltextIndexDescriptor* GetDescriptor() const { return descriptor_; }
  TvxTokenExtractorHubTableEngine* GetExtractorHub() const { return extractors_.get(); }
  TvxTokenFilterHubTableEngine* GetFilterHub() const { return filters_.get(); }
  TvxTokenIndexHubTableEngine* GetTokenIndexHub() const { return tokenIndices_.get(); }

 private:
  TvxFulltextTableEngine* parent_;
  TvxFulltextIndexDescriptor* descriptor_;
  std::unique_ptr<TvxTokenExtractorHubTableEngine> extractors_;
  std::unique_ptr<TvxTokenFilterHubTableEngine> filters_;
  std::unique_ptr<TvxTokenIndexHubTableEngine> tokenIndices_;
};

// Common base of extractors and filters: the full-text index and the hub
// that created it (null for the top hubs).
class TvxBaseTokenSourceTableEngine : public TvxBaseRegisterableEngine {
  VX_CLASS_INFO(TvxBaseTokenSourceTableEngine, TvxBaseRegisterableEngine)
 public:
  explicit TvxBaseTokenSourceTableEngine(TvxFulltextIndexTableEngine* parent) : parent_(parent) {}
  TvxFulltextIndexTableEngine* GetParent() const { return parent_; }
  TvxBaseRegisterableEngine* GetHub() const { return hub_; }
  void SetHub(TvxBaseRegisterableEngine* hub) { hub_ = hub; }

 private:
  TvxFulltextIndexTableEngine* parent_;
  TvxBaseRegisterableEngine* hub_ = nullptr;
};

// ---- filters (at table level they hold only their descriptor) ----
class TvxBaseTokenFilterTableEngine : public TvxBaseTokenSourceTableEngine {
  VX_CLASS_INFO(TvxBaseTokenFilterTableEngine, TvxBaseTokenSourceTableEngine)
  VX_REGISTRY_FAMILY(TvxBaseTokenFilterTableEngine* (*)(TvxFulltextIndexTableEngine*, TvxBaseTransaction*,
                                                        TvxDictionaryItem*))
 public:
  TvxBaseTokenFilterTableEngine(TvxFulltextIndexTableEngine* parent, TvxBaseTransaction*,
                                TvxDictionaryItem* descriptor)
      : TvxBaseTokenSourceTableEngine(parent), descriptor_(descriptor) {}
  static TvxBaseTokenFilterTableEngine* CreateFor(TvxFulltextIndexTableEngine* parent,
                                                  TvxBaseTransaction* transaction, TvxDictionaryItem* descriptor);
  // The hub of a filter hub descriptor (another class is a cast error).
  static TvxTokenFilterHubTableEngine* CreateHub(TvxFulltextIndexTableEngine* parent,
                                                 TvxBaseTransaction* transaction, TvxDictionaryItem* descriptor);
  TvxDictionaryItem* GetDescriptor() const { return descriptor_; }

 private:
  TvxDictionaryItem* descriptor_;
};

class TvxTokenFilterHubTableEngine final : public TvxBaseTokenFilterTableEngine {
  VX_CLASS_INFO(TvxTokenFilterHubTableEngine, TvxBaseTokenFilterTableEngine)
 public:
  TvxTokenFilterHubTableEngine(TvxFulltextIndexTableEngine* parent, TvxBaseTransaction* transaction,
                               TvxDictionaryItem* descriptor);
  int Count() const { return members_.Count(); }
  TvxBaseTokenFilterTableEngine* Item(int i) const { return members_.Item(i); }

 private:
  void CreateFilters(TvxBaseTransaction* transaction);
  TvxTableEngineMembers<TvxBaseTokenFilterTableEngine> members_;
};

#define VX_FT_TABLE_FILTER_BASE(Name)                                                                 \
  class Tvx##Name##TokenFilterTableEngine : public TvxBaseTokenFilterTableEngine {                   \
    VX_CLASS_INFO(Tvx##Name##TokenFilterTableEngine, TvxBaseTokenFilterTableEngine)                  \
   public:                                                                                           \
    using TvxBaseTokenFilterTableEngine::TvxBaseTokenFilterTableEngine;                              \
  };
VX_FT_TABLE_FILTER_BASE(BaseSeparator)
VX_FT_TABLE_FILTER_BASE(BaseLocaleMapping)
VX_FT_TABLE_FILTER_BASE(BaseFoldString)
#undef VX_FT_TABLE_FILTER_BASE
#define VX_FT_TABLE_FILTER(Name, Base)                                            \
  class Tvx##Name##TokenFilterTableEngine final : public Tvx##Base##TokenFilterTableEngine { \
    VX_CLASS_INFO(Tvx##Name##TokenFilterTableEngine, Tvx##Base##TokenFilterTableEngine)      \
   public:                                                                        \
    using Tvx##Base##TokenFilterTableEngine::Tvx##Base##TokenFilterTableEngine;   \
  };
VX_FT_TABLE_FILTER(WideCharSeparator, BaseSeparator)
VX_FT_TABLE_FILTER(CategorySeparator, BaseSeparator)
VX_FT_TABLE_FILTER(LowercaseLocaleMapping, BaseLocaleMapping)
VX_FT_TABLE_FILTER(UppercaseLocaleMapping, BaseLocaleMapping)
VX_FT_TABLE_FILTER(CustomLocaleMapping, BaseLocaleMapping)
VX_FT_TABLE_FILTER(PreComposeFoldString, BaseFoldString)
VX_FT_TABLE_FILTER(DecomposeFoldString, BaseFoldString)
VX_FT_TABLE_FILTER(CustomFoldString, BaseFoldString)
#undef VX_FT_TABLE_FILTER

// ---- extractors ----
class TvxBaseTokenExtractorTableEngine : public TvxBaseTokenSourceTableEngine {
  VX_CLASS_INFO(TvxBaseTokenExtractorTableEngine, TvxBaseTokenSourceTableEngine)
  VX_REGISTRY_FAMILY(TvxBaseTokenExtractorTableEngine* (*)(TvxFulltextIndexTableEngine*, TvxBaseTransaction*,
                                                           TvxDictionaryItem*))
 public:
  // Its own filter hub when the descriptor's filter hub holds filters.
  TvxBaseTokenExtractorTableEngine(TvxFulltextIndexTableEngine* parent, TvxBaseTransaction* transaction,
                                   TvxDictionaryItem* descriptor);
  ~TvxBaseTokenExtractorTableEngine() override;
  static TvxBaseTokenExtractorTableEngine* CreateFor(TvxFulltextIndexTableEngine* parent,
                                                     TvxBaseTransaction* transaction, TvxDictionaryItem* descriptor);
  TvxBaseTokenExtractorDescriptor* GetDescriptor() const { return descriptor_; }
  TvxTokenFilterHubTableEngine* GetFilterHub() const { return filters_.get(); }

 private:
  TvxBaseTokenExtractorDescriptor* descriptor_;
  std::unique_ptr<TvxTokenFilterHubTableEngine> filters_;
};

class TvxTokenExtractorHubTableEngine final : public TvxBaseTokenExtractorTableEngine {
  VX_CLASS_INFO(TvxTokenExtractorHubTableEngine, TvxBaseTokenExtractorTableEngine)
 public:
  TvxTokenExtractorHubTableEngine(TvxFulltextIndexTableEngine* parent, TvxBaseTransaction* transaction,
                                  TvxDictionaryItem* descriptor);
  int Count() const { return members_.Count(); }
  TvxBaseTokenExtractorTableEngine* Item(int i) const { return members_.Item(i); }

 private:
  void CreateExtractors(TvxBaseTransaction* transaction);
  TvxTableEngineMembers<TvxBaseTokenExtractorTableEngine> members_;
};

class TvxFieldTokenExtractorTableEngine final : public TvxBaseTokenExtractorTableEngine {
  VX_CLASS_INFO(TvxFieldTokenExtractorTableEngine, TvxBaseTokenExtractorTableEngine)
 public:
  using TvxBaseTokenExtractorTableEngine::TvxBaseTokenExtractorTableEngine;
};

// ---- token indices ----
class TvxBaseTokenIndexTableEngine : public TvxBaseRegisterableEngine {
  VX_CLASS_INFO(TvxBaseTokenIndexTableEngine, TvxBaseRegisterableEngine)
  VX_REGISTRY_FAMILY(TvxBaseTokenIndexTableEngine* (*)(TvxFulltextIndexTableEngine*, TvxBaseTransaction*,
                                                       TvxDictionaryItem*))
 public:
  TvxBaseTokenIndexTableEngine(TvxFulltextIndexTableEngine* parent, TvxBaseTransaction* transaction,
                               TvxDictionaryItem* descriptor);
  ~TvxBaseTokenIndexTableEngine() override;
  static TvxBaseTokenIndexTableEngine* CreateFor(TvxFulltextIndexTableEngine* parent,
                                                 TvxBaseTransaction* transaction, TvxDictionaryItem* descriptor);
  TvxFulltextIndexTableEngine* GetParent() const { return parent_; }
  TvxBaseTokenIndexDescriptor* GetDescriptor() const { return descriptor_; }
  TvxTokenFilterHubTableEngine* GetFilterHub() const { return filters_.get(); }
  TvxBaseRegisterableEngine* GetHub() const { return hub_; }
  void SetHub(TvxBaseRegisterableEngine* hub) { hub_ = hub; }

 private:
  TvxFulltextIndexTableEngine* parent_;
  TvxBaseTokenIndexDescriptor* descriptor_;
  TvxBaseRegisterableEngine* hub_ = nullptr;
  std::unique_ptr<TvxTokenFilterHubTableEngine> filters_;
};

class TvxTokenIndexHubTableEngine final : public TvxBaseTokenIndexTableEngine {
  VX_CLASS_INFO(TvxTokenIndexHubTableEngine, TvxBaseTokenIndexTableEngine)
 public:
  TvxTokenIndexHubTableEngine(TvxFulltextIndexTableEngine* parent, TvxBaseTransaction* transaction,
                              TvxDictionaryItem* descriptor);
  int Count() const { return members_.Count(); }
  TvxBaseTokenIndexTableEngine* Item(int i) const { return members_.Item(i); }

 private:
  void CreateIndices(TvxBaseTransaction* transaction);
  TvxTableEngineMembers<TvxBaseTokenIndexTableEngine> members_;
};

// Forward and reverse index engines of "Fulltext$Indices" (null when the
// descriptor names no such index) and the storage handler.
class TvxBitArrayTokenIndexTableEngine final : public TvxBaseTokenIndexTableEngine {
  VX_CLASS_INFO(TvxBitArrayTokenIndexTableEngine, TvxBaseTokenIndexTableEngine)
 public:
  TvxBitArrayTokenIndexTableEngine(TvxFulltextIndexTableEngine* parent, TvxBaseTransaction* transaction,
                                   TvxDictionaryItem* descriptor);
  ~TvxBitArrayTokenIndexTableEngine() override;
  TvxBaseIndexEngine* GetForwardIndex() const { return forward_; }
  TvxBaseIndexEngine* GetReverseIndex() const { return reverse_; }
  TvxBaseBitArrayStorageHandlerTableEngine* GetStorageHandler() const { return handler_.get(); }
  // Where the cursors post their token changes (null: each token is written
  // at once; see vxseFulltextTokenPostings).
  TvxBitArrayPostings* GetPostings() const { return postings_.get(); }

 private:
  std::unique_ptr<TvxBaseBitArrayStorageHandlerTableEngine> handler_;
  std::unique_ptr<TvxBitArrayPostings> postings_;  // freed before the handler
  TvxBaseIndexEngine* forward_ = nullptr;  // not owned
  TvxBaseIndexEngine* reverse_ = nullptr;
};

// The index of the table's main indices engine at the main index number.
class TvxMainIndexTokenIndexTableEngine final : public TvxBaseTokenIndexTableEngine {
  VX_CLASS_INFO(TvxMainIndexTokenIndexTableEngine, TvxBaseTokenIndexTableEngine)
 public:
  using TvxBaseTokenIndexTableEngine::TvxBaseTokenIndexTableEngine;
  // Looked up in the table's current indices engine (null when absent).
  TvxBaseIndexEngine* GetMainIndex() const;
};

// The table's engine: full-text storage and the full-text index engines.
class TvxFulltextTableEngine final : public TvxBaseFulltextTableEngine {
  VX_CLASS_INFO(TvxFulltextTableEngine, TvxBaseFulltextTableEngine)
 public:
  TvxFulltextTableEngine(TvxDictionaryItem* descriptor, TvxBaseTransaction* transaction,
                         TvxBaseIndicesEngine* mainIndices, const TvxBlockAccessArray& accesses);
  // Frees the full-text index engines, then the indices and BLOB engines.
  ~TvxFulltextTableEngine() override;
  void SetMainIndicesEngine(TvxBaseIndicesEngine* indices) override { main_ = indices; }
  // Passed to the full-text BLOB engine, whose heap caches its free-space
  // map per writing transaction: without it a later transaction at the same
  // address would take over a map of rolled-back blocks.
  void TransactionEnded(TvxBaseTransaction* transaction) override;
  TvxFulltextDescriptor* GetDescriptor() const { return descriptor_; }
  TvxBaseIndicesEngine* GetMainIndicesEngine() const { return main_; }
  TvxBaseIndicesEngine* GetIndicesEngine() const { return indices_.get(); }
  TvxBaseBlobEngine* GetBlobEngine() const { return blob_.get(); }
  TvxFulltextBlobAccess* GetBlobAccess() const { return blobAccess_.get(); }
  int IndexCount() const { return static_cast<int>(indexEngines_.size()); }
  TvxFulltextIndexTableEngine* GetIndex(int i) const { return indexEngines_[static_cast<size_t>(i)].get(); }

 private:
  void CreateIndexEngines(TvxBaseTransaction* transaction);
  TvxFulltextDescriptor* descriptor_;
  TvxBlockAccessArray accesses_;
  TvxBaseIndicesEngine* main_;  // not owned
  std::unique_ptr<TvxBaseIndicesEngine> indices_;
  std::unique_ptr<TvxBaseBlobEngine> blob_;
  std::unique_ptr<TvxFulltextBlobAccess> blobAccess_;
  std::vector<std::unique_ptr<TvxFulltextIndexTableEngine>> indexEngines_;
};

// Unit start-up: registers the table engines in their families; shut-down
// removes TvxFulltextTableEngine and frees the other five registries.
void vxseFulltextEngineTableStartup();
void vxseFulltextEngineTableShutdown();
