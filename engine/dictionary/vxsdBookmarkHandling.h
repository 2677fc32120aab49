// Bookmarks: opaque byte strings a cursor hands to its client and takes back
// to return to a position.
//
// Layout (crosses the wire to clients and back; little-endian, K = the key
// engine's key length, 0 without key engine):
//   0   4  checksum: the ELF hash over bytes 4 to 23 + K
//   4   4  index number, signed; -1 = no index
//   8   1  position (TvxBookmarkPosition)
//   9   1  key valid: 1 when the key bytes hold the record's key
//   10  1  deleted: 1 when the record was deleted while the position was held
//   11  1  0
//   12  8  record reference number, signed 64-bit
//   20  4  key length K, unsigned
//   24  K  the key in the index's layout; an initialised key when not valid
//
// A handler serves the bookmarks of one index (its number and key engine);
// the shared default handler serves cursors without index (-1, no key
// engine). Handlers answer error codes and never raise: 10021 ("Bookmarks do
// not match table.") for any bookmark that is missing, too short, of another
// index, of another key length, damaged (checksum) or unusable; the writer
// answers 9986 for a buffer that is too short.
//
// Invariants:
// 1. Every field read from a bookmark lies inside the bytes the caller
//    declared; nothing is read before the size and the header are checked.
// 2. Handlers are immutable after construction and shared by all threads.
#pragma once
#include <cstdint>

#include "vxllObjects.h"
#include "vxllVariant.h"

class TvxBaseKeyEngine;

enum TvxBookmarkPosition : uint8_t {
  bpNone = 0,
  bpBeginning = 1,  // before the first record (BOF)
  bpGapBefore = 2,  // on the gap before a record
  bpGapAfter = 3,   // on the gap after a record
  bpOnRecord = 4,
  bpEnd = 5,  // after the last record (EOF)
};

constexpr int32_t vxBookmarkHeaderSize = 24;

class TvxBookmarkHandler : public TvxObject {
  VX_CLASS_INFO(TvxBookmarkHandler, TvxObject)
 public:
  // keyEngine (not owned) may be null: bookmarks without key.
  TvxBookmarkHandler(int32_t indexNumber, TvxBaseKeyEngine* keyEngine);

  int32_t GetIndexNumber() const { return indexNumber_; }
  TvxBaseKeyEngine* GetKeyEngine() const { return keyEngine_; }
  // 24 + the key length (24 without key engine).
  int32_t GetBookmarkSize() const;

  // Writes a bookmark of this handler's index into `buffer` of `size`
  // bytes: 9986 when it is shorter than GetBookmarkSize. The key is copied
  // when keyValid, else an initialised key is written; the checksum last.
  int32_t WriteBookmark(void* buffer, int32_t size, TvxBookmarkPosition position, bool keyValid, bool deleted,
                        int64_t refNr, const void* key) const;
  // 0, or 10021 (see the header comment).
  int32_t CheckBookmark(const void* bookmark, int32_t size) const;
  // Null for BOF and EOF; the reference number (64-bit integer) without key
  // engine; the key engine's Variant of the whole key with one. 10021 for
  // position 0 and for a keyed bookmark without valid key.
  int32_t BookmarkToVariant(const void* bookmark, int32_t size, TvxVariant& value) const;
  // Orders two bookmarks of this index: BOF first, EOF last, then by key,
  // reference number and position on the record's gaps.
  int32_t CompareBookmarks(const void* bookmark1, const void* bookmark2, int32_t size, int8_t& result) const;

 private:
  // The checksum of bookmark `b` with key length `k`: the whole hash, its
  // first eight bytes taken from flagHash_ when they are what this
  // handler writes (its index number, a position, key-valid and deleted
  // flags of 0 or 1, a zero byte); any other bytes are hashed whole.
  uint32_t bhChecksum(const uint8_t* b, uint32_t k) const;

  int32_t indexNumber_;
  TvxBaseKeyEngine* keyEngine_;  // not owned
  // The hash of bytes 4 to 11 for every position, key-valid and deleted
  // flag this handler writes (invariant 2: filled by the constructor).
  uint32_t flagHash_[bpEnd + 1][2][2];
};

// The ELF hash over bytes 4 to 23 + K of a bookmark.
uint32_t vxBookmarkChecksum(const void* bookmark, uint32_t keyLength);

// The handler of cursors without index (index -1, no key engine); null
// outside the unit's life.
TvxBookmarkHandler* vxDefaultBookmarkHandler();

void vxsdBookmarkHandlingStartup();
void vxsdBookmarkHandlingShutdown();
