// The segmented BLOB engine "vx1xDefault": each BLOB is a tree of items in
// a heap (vxseHeapEngineCached). The BLOB number is the heap reference of
// its root item, which never moves out of its heap block.
//
// Header section (4 bytes, named by the BLOB descriptor): the heap's first
// map block. Heap data blocks have the 16-byte common header only.
//
// Every item starts with a type byte (little-endian throughout):
//   0 empty BLOB: 12 bytes not meaningful (13 in all);
//   1 file link: the file name, zero-padded to at least 12 bytes;
//   2 table link: linked BLOB number (u64), then the table name;
//   3 small BLOB: bytes 1..11 data, byte 12 the length (0..11);
//   4 data: the bytes (length = item length - 1);
//   5 index: entries of 12 bytes: child reference (u64: segment, block),
//     end offset (u32) of the child's bytes in the BLOB.
// A child's bytes start at the previous entry's end (at the parent entry's
// start for the first entry). Roots may be of any type; below a root of
// type 5 only types 4 and 5 occur. Roots of types 0, 3, 4 and 1 have at
// least 13 bytes.
//
// Invariants:
//  G1. The BLOB number never changes: the root is only ever resized in its
//      heap block (ResizeSegment), never replaced, and a resize that fails
//      after the room test falls back to building a tree (never a lost or
//      moved root).
//  G2. Lengths and end offsets stay below 2^31: offset + count is computed
//      in 64 bits and refused with 15490 before anything changes.
//  G3. Items are checked before use: type byte, item length against the
//      type, index entries strictly increasing inside their parent's range
//      with the last one ending at the parent's end, data items exactly as
//      long as their range, trees at most kMaxDepth deep; a violation
//      raises 11896 "General BLOB error." (never a read outside an item).
//  G4. A write keeps every byte of the BLOB outside the written range; new
//      items are written before the entries that name them, and an item is
//      freed only after no entry names it any more.
//  G5. Item addresses are taken again after every heap operation (the
//      heap may compact the block that holds them).
#pragma once
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "vxsrBlobEngineBase.h"
#include "vxsrHeapEngineBase.h"

VX_DECLARE_EXCEPTION(EvxSegmentedBlobEngineException, EvxBaseBlobEngineException);

class TvxSegmentedBlobEngine;

// Keeps the heap's first map block in the engine's 4-byte header section.
class TvxSegmentedBlobHeapHeaderHandler : public TvxHeapHeaderHandler {
  VX_CLASS_INFO(TvxSegmentedBlobHeapHeaderHandler, TvxHeapHeaderHandler)
 public:
  explicit TvxSegmentedBlobHeapHeaderHandler(TvxSegmentedBlobEngine* owner);
  uint32_t GetFirstMapBlock(TvxBaseFileHeaderAccess& header) override;
  void SetFirstMapBlock(TvxBaseFileHeaderAccess& header, uint32_t block) override;

 private:
  TvxSegmentedBlobEngine* owner_;
};

class TvxSegmentedBlobEngine : public TvxBaseBlobEngine {
  VX_CLASS_INFO(TvxSegmentedBlobEngine, TvxBaseBlobEngine)
  friend class TvxSegmentedBlobHeapHeaderHandler;

 public:
  // 10004 "TvxHeapBlobDescriptor is required" for another descriptor class,
  // "A HeapDescriptor is required" without a heap descriptor.
  TvxSegmentedBlobEngine(TvxBaseBlobDescriptor* descriptor, TvxBaseTransaction* transaction,
                         const TvxBlockAccessArray& accesses);
  ~TvxSegmentedBlobEngine() override;

  // 10004 "Blob descriptor must be a TvxHeapBlobDescriptor is required" /
  // "A HeapDescriptor is required"; then the heap descriptor's check.
  static void CheckDescriptor(TvxBaseBlobDescriptor* descriptor);
  static const TvxClassInfo& HeaderHandlerClass() { return TvxSegmentedBlobHeapHeaderHandler::ClassInfo(); }
  TvxHeapHeaderHandler* CreateHeaderHandler() { return new TvxSegmentedBlobHeapHeaderHandler(this); }

  void BlobCreate(TvxBaseTransaction* t, uint64_t& number) override;
  void BlobTableLinkCreate(TvxBaseTransaction* t, const std::string& tableName, uint64_t& number,
                           uint64_t linked) override;
  void BlobLinkCreate(TvxBaseTransaction* t, const std::string& fileName, uint64_t& number) override;
  void BlobDelete(TvxBaseTransaction* t, uint64_t number) override;
  bool BlobFree(TvxBaseTransaction* t, uint64_t number) override;
  int32_t BlobGetLength(TvxBaseTransaction* t, int32_t& length, TvxBlobLinkLengthProc callback, void* data,
                        uint64_t number) override;
  bool BlobGetFileLink(TvxBaseTransaction* t, std::string& fileName, uint64_t number) override;
  bool BlobGetTableLink(TvxBaseTransaction* t, std::string& tableName, uint64_t& linked, uint64_t number) override;
  int32_t BlobRead(TvxBaseTransaction* t, int64_t offset, TvxStream& stream, TvxBlobLinkReadProc callback, void* data,
                   int32_t count, uint64_t number) override;
  void BlobTruncate(TvxBaseTransaction* t, int64_t length, uint64_t number) override;
  void BlobWrite(TvxBaseTransaction* t, int64_t offset, const void* data, int32_t count, uint64_t number) override;
  // Passed to the heap.
  void TransactionEnded(TvxBaseTransaction* t) override;

  TvxBaseHeapEngine* GetHeap() const { return heap_.get(); }
  uint16_t GetSectionOffset() const { return section_; }

  // Item types.
  static constexpr uint8_t kEmpty = 0, kFileLink = 1, kTableLink = 2, kSmall = 3, kData = 4, kIndex = 5;
  static constexpr int kEntrySize = 12;
  static constexpr int kMaxDepth = 64;

  // An index entry.
  struct TEntry {
    uint64_t Ref;
    uint32_t End;
  };
  // An item held through the heap (released by its destructor).
  struct TItem {
    TvxReleaseHandle Handle;
    uint8_t* Image = nullptr;
    uint8_t* Data = nullptr;
    uint16_t Length = 0;
    uint64_t Ref = 0;
    TItem() = default;
    TItem(const TItem&) = delete;
    TItem& operator=(const TItem&) = delete;
    ~TItem() { Handle.Release(); }
  };

 private:
  // Gets item `ref` (G5: again after heap operations through sbRefresh).
  void sbGet(TvxBaseTransaction* t, uint64_t ref, bool forWrite, TItem& item);
  // The same for reading below the root: the bytes are copied out once,
  // so their blocks need not stay cached (HeapGetOnce).
  void sbGetOnce(TvxBaseTransaction* t, uint64_t ref, TItem& item);
  void sbRefresh(TItem& item);
  // Checks a root item (G3) and answers its type.
  uint8_t sbRootType(const TItem& root);
  // The length of a checked root of type 0, 3, 4 or 5.
  uint32_t sbLength(const TItem& root);
  // The entries of an index item covering (start, end]; `end` < 0: the
  // root's (the last entry gives the end).
  std::vector<TEntry> sbEntries(const uint8_t* data, uint16_t length, uint32_t start, int64_t end);
  void sbPutEntries(uint8_t* at, const std::vector<TEntry>& entries, size_t first = 0);
  // Appends [pos, pos + rem) of the subtree below `entries` to `stream`.
  void sbReadNode(TvxBaseTransaction* t, const std::vector<TEntry>& entries, uint32_t start, int64_t& pos,
                  int64_t& rem, TvxStream& stream, int depth);
  // New data items for `count` bytes from two pieces; their entries from `start` on.
  void sbInsertData(TvxBaseTransaction* t, const uint8_t* a, uint32_t na, const uint8_t* b, uint32_t nb,
                    uint32_t start, std::vector<TEntry>& out);
  // Packs entries into index items; one entry per index item.
  std::vector<TEntry> sbPack(TvxBaseTransaction* t, const std::vector<TEntry>& entries);
  // Makes the root (held for write) an index root over `entries`, packing
  // level by level until the root's block holds them.
  void sbStoreRoot(TvxBaseTransaction* t, TItem& root, std::vector<TEntry> entries);
  // Writes [o, o + n) into the subtree below `entries` (range from
  // `start`); on the last path the last child may grow. Answers the new
  // sibling entries of the children that did not fit.
  std::vector<TEntry> sbWriteNode(TvxBaseTransaction* t, std::vector<TEntry>& entries, uint32_t start, uint32_t o,
                                  const uint8_t* data, uint32_t n, bool lastPath, int depth);
  // Cuts the subtree below `entries` to `length` bytes.
  void sbTruncateNode(TvxBaseTransaction* t, std::vector<TEntry>& entries, uint32_t start, uint32_t length,
                      int depth);
  // Frees item `ref` and everything below it.
  void sbFreeTree(TvxBaseTransaction* t, uint64_t ref, int depth);
  void sbWriteSteps(TvxBaseTransaction* t, TItem& root, uint8_t type, uint32_t L, uint32_t o, const uint8_t* data,
                    uint32_t n);
  void sbTruncateTree(TvxBaseTransaction* t, TItem& root, uint32_t length);
  uint64_t sbInsertRoot(TvxBaseTransaction* t, const std::vector<uint8_t>& item);
  int32_t sbMaxFree() const;
  [[noreturn]] void sbCorrupt() const;
  [[noreturn]] void sbReadOnly() const;

  uint16_t section_ = 0;
  std::unique_ptr<TvxBaseHeapEngine> heap_;
};

void vxseBlobEngineSegmentedInit();
void vxseBlobEngineSegmentedFini();
