// Helpers of the full-text tests: BLOBs and token keys kept in memory, and a
// token source fed by the test.
#pragma once
#include <algorithm>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "vxsdKeyEngineBase.h"
#include "vxseFulltextEngineCursor.h"
#include "vxseFulltextEngineTable.h"
#include "vxseFulltextTokenIndexCursor.h"

namespace vxtest {

// BLOBs in memory; can fail the n-th write.
class TMemoryBlobs final : public TvxFulltextBlobAccess {
 public:
  int32_t BlobCreate(TvxBaseTransaction*, uint64_t& blobNumber) override {
    blobNumber = next_++;
    blobs_[blobNumber];
    return 0;
  }
  int32_t BlobGetLength(TvxBaseTransaction*, uint64_t blobNumber, uint32_t& length) override {
    auto it = blobs_.find(blobNumber);
    if (it == blobs_.end()) return 10000;
    length = static_cast<uint32_t>(it->second.size());
    return 0;
  }
  int32_t BlobRead(TvxBaseTransaction*, uint64_t blobNumber, uint32_t position, uint32_t count,
                   TvxStream* stream) override {
    auto it = blobs_.find(blobNumber);
    if (it == blobs_.end()) return 10000;
    const std::vector<uint8_t>& b = it->second;
    if (position > b.size()) return 10000;
    const uint32_t n = std::min<uint32_t>(count, static_cast<uint32_t>(b.size()) - position);
    if (n) stream->Write(b.data() + position, static_cast<int32_t>(n));
    return 0;
  }
  int32_t BlobWrite(TvxBaseTransaction*, uint64_t blobNumber, uint32_t position, uint32_t count,
                    const void* data) override {
    if (FailWrite > 0 && --FailWrite == 0) return 9218;
    auto it = blobs_.find(blobNumber);
    if (it == blobs_.end() || position > it->second.size()) return 10000;
    std::vector<uint8_t>& b = it->second;
    if (b.size() < position + count) b.resize(position + count);
    std::memcpy(b.data() + position, data, count);
    ++Writes;
    return 0;
  }
  int32_t BlobDelete(TvxBaseTransaction*, uint64_t blobNumber) override {
    return blobs_.erase(blobNumber) ? 0 : 10000;
  }
  std::map<uint64_t, std::vector<uint8_t>> blobs_;
  int FailWrite = 0;
  int Writes = 0;

 private:
  uint64_t next_ = 1;
};

// Token keys in memory (raw key bytes -> reference); duplicates refused.
class TMemoryKeys final : public TvxTokenKeyIndex {
 public:
  explicit TMemoryKeys(TvxBaseKeyEngine* keys) : keys_(keys) {}
  TvxBaseKeyEngine* GetKeyEngine() const override { return keys_; }
  bool Find(TvxBaseTransaction*, const void* key, int64_t& refNr) override {
    auto it = Keys.find(Raw(key));
    if (it == Keys.end()) return false;
    refNr = it->second;
    return true;
  }
  bool Insert(TvxBaseTransaction*, const void* key, int64_t refNr) override {
    ++Changes;
    return Keys.emplace(Raw(key), refNr).second;
  }
  bool Delete(TvxBaseTransaction*, const void* key, int64_t refNr) override {
    ++Changes;
    auto it = Keys.find(Raw(key));
    if (it == Keys.end() || it->second != refNr) return false;
    Keys.erase(it);
    return true;
  }
  std::string Raw(const void* key) const {
    return std::string(static_cast<const char*>(key), static_cast<size_t>(keys_->GetKeyLength()));
  }
  std::map<std::string, int64_t> Keys;
  int Changes = 0;

 private:
  TvxBaseKeyEngine* keys_;
};

// Tokens handed in by a test.
class TListSource final : public TvxBaseTokenSourceCursorEngine {
 public:
  std::vector<TvxTokenPtr> Tokens;
  void Set(std::initializer_list<std::u16string> words, uint16_t field = 0) {
    Tokens.clear();
    for (const auto& w : words) Tokens.push_back(vxMakeToken(w, 0, field));
  }
  int Resets = 0;  // times read from the start
  void Reset() override {
    next_ = 0;
    ++Resets;
  }
  bool NextToken(TvxTokenPtr& token) override {
    if (next_ >= Tokens.size()) {
      token.reset();
      return false;
    }
    token = Tokens[next_++];
    return true;
  }

 private:
  size_t next_ = 0;
};

}  // namespace vxtest
