// Bookmarks: opaque byte strings a cursor hands out and takes back to return to a position.
#include "vxsdBookmarkHandling.h"

#include <array>
#include <cstring>
#include <memory>
#include <vector>

#include "vxllBytes.h"
#include "vxllExceptions.h"
#include "vxllUtils.h"
#include "vxsdKeyEngineBase.h"

namespace {

constexpr int32_t kMismatch = 10021;

constexpr int kChecksum = 0;
constexpr int kIndexNumber = 4;
constexpr int kPosition = 8;
constexpr int kKeyValid = 9;
constexpr int kDeleted = 10;
constexpr int kRefNr = 12;
constexpr int kKeyLength = 20;

using vxll::Load;
using vxll::Store;

TvxBookmarkHandler* gDefaultHandler = nullptr;

}  // namespace

uint32_t vxBookmarkChecksum(const void* bookmark, uint32_t keyLength) {
  return vxElfHash(static_cast<const uint8_t*>(bookmark) + 4, static_cast<size_t>(vxBookmarkHeaderSize - 4) + keyLength);
}

namespace {

using TFlagHashes = std::array<std::array<std::array<uint32_t, 2>, 2>, bpEnd + 1>;

// The hash of bytes 4 to 11 of every bookmark head a handler of index
// `number` writes, hashed a byte at a time along the tree of their values.
TFlagHashes MakeFlagHashes(int32_t number) {
  TFlagHashes hashes{};
  uint8_t bytes[4] = {};
  Store<int32_t>(bytes, number);
  const uint8_t zero = 0;
  const uint32_t byNumber = vxElfHash(bytes, sizeof bytes);
  for (int position = 0; position <= bpEnd; ++position) {
    const uint8_t p = static_cast<uint8_t>(position);
    const uint32_t byPosition = vxElfHashContinue(byNumber, &p, 1);
    for (int valid = 0; valid < 2; ++valid) {
      const uint8_t v = static_cast<uint8_t>(valid);
      const uint32_t byValid = vxElfHashContinue(byPosition, &v, 1);
      for (int deleted = 0; deleted < 2; ++deleted) {
        const uint8_t d = static_cast<uint8_t>(deleted);
        hashes[static_cast<size_t>(position)][static_cast<size_t>(valid)][static_cast<size_t>(deleted)] =
            vxElfHashContinue(vxElfHashContinue(byValid, &d, 1), &zero, 1);
      }
    }
  }
  return hashes;
}

// The tables of the numbers most handlers have (no key engine: -1; the
// first indices of a table), made once: a table is made for every index
// engine each open of a table makes.
constexpr int32_t kCommonNumbers = 64;
const TFlagHashes& CommonFlagHashes(int32_t number) {
  static const std::vector<TFlagHashes> tables = [] {
    std::vector<TFlagHashes> t;
    t.reserve(kCommonNumbers + 1);
    for (int32_t n = -1; n < kCommonNumbers; ++n) t.push_back(MakeFlagHashes(n));
    return t;
  }();
  return tables[static_cast<size_t>(number + 1)];
}

}  // namespace

TvxBookmarkHandler::TvxBookmarkHandler(int32_t indexNumber, TvxBaseKeyEngine* keyEngine)
    : indexNumber_(indexNumber), keyEngine_(keyEngine) {
  const int32_t number = keyEngine_ ? indexNumber_ : -1;
  const TFlagHashes hashes =
      number >= -1 && number < kCommonNumbers ? CommonFlagHashes(number) : MakeFlagHashes(number);
  for (int position = 0; position <= bpEnd; ++position)
    for (int valid = 0; valid < 2; ++valid)
      for (int deleted = 0; deleted < 2; ++deleted)
        flagHash_[position][valid][deleted] =
            hashes[static_cast<size_t>(position)][static_cast<size_t>(valid)][static_cast<size_t>(deleted)];
}

uint32_t TvxBookmarkHandler::bhChecksum(const uint8_t* b, uint32_t k) const {
  const uint8_t position = b[kPosition], valid = b[kKeyValid], deleted = b[kDeleted];
  if (Load<int32_t>(b + kIndexNumber) != (keyEngine_ ? indexNumber_ : -1) || position > bpEnd || valid > 1 ||
      deleted > 1 || b[kDeleted + 1] != 0)
    return vxBookmarkChecksum(b, k);
  return vxElfHashContinue(flagHash_[position][valid][deleted], b + kRefNr,
                           static_cast<size_t>(vxBookmarkHeaderSize - kRefNr) + k);
}

int32_t TvxBookmarkHandler::GetBookmarkSize() const {
  return vxBookmarkHeaderSize + (keyEngine_ ? keyEngine_->GetKeyLength() : 0);
}

int32_t TvxBookmarkHandler::WriteBookmark(void* buffer, int32_t size, TvxBookmarkPosition position, bool keyValid,
                                          bool deleted, int64_t refNr, const void* key) const {
  const uint32_t k = keyEngine_ ? static_cast<uint32_t>(keyEngine_->GetKeyLength()) : 0;
  if (!buffer || size < vxBookmarkHeaderSize + static_cast<int32_t>(k)) return vxec::InvalidParameter;
  try {
    auto* b = static_cast<uint8_t*>(buffer);
    std::memset(b, 0, vxBookmarkHeaderSize);
    Store<int32_t>(b + kIndexNumber, keyEngine_ ? indexNumber_ : -1);
    b[kPosition] = position;
    b[kKeyValid] = keyValid && key ? 1 : 0;
    b[kDeleted] = deleted ? 1 : 0;
    Store<int64_t>(b + kRefNr, refNr);
    Store<uint32_t>(b + kKeyLength, k);
    if (keyEngine_) {
      if (b[kKeyValid])
        keyEngine_->CopyKey(key, b + vxBookmarkHeaderSize);
      else
        keyEngine_->InitKey(b + vxBookmarkHeaderSize);
    }
    Store<uint32_t>(b + kChecksum, bhChecksum(b, k));
    return 0;
  } catch (...) {
    return vxConvertCurrentException();
  }
}

int32_t TvxBookmarkHandler::CheckBookmark(const void* bookmark, int32_t size) const {
  if (!bookmark) return kMismatch;
  const auto* b = static_cast<const uint8_t*>(bookmark);
  const uint32_t k = keyEngine_ ? static_cast<uint32_t>(keyEngine_->GetKeyLength()) : 0;
  if (size < vxBookmarkHeaderSize + static_cast<int32_t>(k)) return kMismatch;
  if (Load<int32_t>(b + kIndexNumber) != (keyEngine_ ? indexNumber_ : -1)) return kMismatch;
  if (Load<uint32_t>(b + kKeyLength) != k) return kMismatch;
  if (Load<uint32_t>(b + kChecksum) != bhChecksum(b, k)) return kMismatch;
  return 0;
}

int32_t TvxBookmarkHandler::BookmarkToVariant(const void* bookmark, int32_t size, TvxVariant& value) const {
  value = TvxVariant();
  if (int32_t r = CheckBookmark(bookmark, size)) return r;
  const auto* b = static_cast<const uint8_t*>(bookmark);
  switch (b[kPosition]) {
    case bpBeginning:
    case bpEnd:
      value = TvxVariant::Null();
      return 0;
    case bpGapBefore:
    case bpGapAfter:
    case bpOnRecord:
      break;
    default:
      return kMismatch;
  }
  if (!keyEngine_) {
    value = TvxVariant(Load<int64_t>(b + kRefNr));
    return 0;
  }
  if (!b[kKeyValid]) return kMismatch;
  try {
    keyEngine_->KeyToVariant(b + vxBookmarkHeaderSize, -1, value);
    return 0;
  } catch (...) {
    value = TvxVariant();
    return vxConvertCurrentException();
  }
}

int32_t TvxBookmarkHandler::CompareBookmarks(const void* bookmark1, const void* bookmark2, int32_t size,
                                             int8_t& result) const {
  if (int32_t r = CheckBookmark(bookmark1, size)) return r;
  if (int32_t r = CheckBookmark(bookmark2, size)) return r;
  const auto* b1 = static_cast<const uint8_t*>(bookmark1);
  const auto* b2 = static_cast<const uint8_t*>(bookmark2);
  const uint8_t p1 = b1[kPosition], p2 = b2[kPosition];
  // Positions outside the six codes cannot be placed.
  if (p1 > bpEnd || p2 > bpEnd) return kMismatch;
  // 1.-3. Positions that need no key.
  if (p1 == bpNone) return kMismatch;
  if (p1 == bpBeginning) {
    result = p2 == bpBeginning ? 0 : -1;
    return 0;
  }
  if (p1 == bpEnd) {
    result = p2 == bpEnd ? 0 : 1;
    return 0;
  }
  if (p2 == bpNone) return kMismatch;
  if (p2 == bpBeginning) {
    result = 1;
    return 0;
  }
  if (p2 == bpEnd) {
    result = -1;
    return 0;
  }
  // 4. Keys.
  int8_t r = 0;
  if (keyEngine_) {
    if (!b1[kKeyValid] || !b2[kKeyValid]) return kMismatch;
    try {
      r = keyEngine_->CompareKeysFull(b1 + vxBookmarkHeaderSize, b2 + vxBookmarkHeaderSize);
    } catch (...) {
      return vxConvertCurrentException();
    }
  }
  // 5. Reference numbers.
  if (r == 0) {
    int64_t ref1 = Load<int64_t>(b1 + kRefNr), ref2 = Load<int64_t>(b2 + kRefNr);
    r = ref1 < ref2 ? -1 : (ref1 > ref2 ? 1 : 0);
  }
  // 6. The gaps around one record.
  if (r == 0) {
    if (p1 == bpGapBefore)
      r = p2 == bpGapBefore ? 0 : -1;
    else if (p1 == bpGapAfter)
      r = p2 == bpGapAfter ? 0 : 1;
    else
      r = p2 == bpGapBefore ? 1 : (p2 == bpGapAfter ? -1 : 0);
  }
  result = r;
  return 0;
}

TvxBookmarkHandler* vxDefaultBookmarkHandler() { return gDefaultHandler; }

void vxsdBookmarkHandlingStartup() {
  if (!gDefaultHandler) gDefaultHandler = new TvxBookmarkHandler(-1, nullptr);
}

void vxsdBookmarkHandlingShutdown() {
  TvxBookmarkHandler* h = gDefaultHandler;
  gDefaultHandler = nullptr;
  delete h;
}
