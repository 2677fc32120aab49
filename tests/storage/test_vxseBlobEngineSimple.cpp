// The simple BLOB engine: the "VXBH" block layout byte for byte, chains
// across blocks and their truncation, overwrites inside the chain, the
// block checks (10030, 15409, 11896) and links kept read-only.
#include <gtest/gtest.h>

#include "blob_test_util.h"
#include "vxsrBytes.h"

using namespace vxtest;
using vxsr::GetU16;


namespace {

class SimpleBlobTest : public BlobFixture {
 protected:
  void SetUp() override {
    BlobFixture::SetUp();
    NewBlobTable("vx1xSimple");
  }
  // The chain of a BLOB: (block, used count) in order.
  std::vector<std::pair<uint32_t, uint16_t>> Chain(TvxBaseTransaction* t, uint64_t n) {
    std::vector<std::pair<uint32_t, uint16_t>> chain;
    uint32_t b = static_cast<uint32_t>(n);
    while (b != 0xFFFFFFFF && chain.size() < 100) {
      TvxReleaseHandle r;
      const uint8_t* img = Access(f_).baGetBlock(t, b, r, false, static_cast<int32_t>(Simple().GetOwnerID()));
      chain.push_back({b, GetU16(img + 25)});
      b = GetU32(img + 17);
    }
    return chain;
  }
  std::vector<uint8_t> Block(TvxBaseTransaction* t, uint32_t b) {
    TvxReleaseHandle r;
    const uint8_t* img = Access(f_).baGetBlock(t, b, r, false, static_cast<int32_t>(Simple().GetOwnerID()));
    return std::vector<uint8_t>(img, img + 4092);
  }
};

TEST_F(SimpleBlobTest, BlocksAreLaidOutAsStoredAndChainsFollowTheLength) {
  TTxn t(bm_.get());
  const uint32_t C = Simple().GetCapacity();
  EXPECT_EQ(C, 4092u - 27u);
  const uint64_t n = Create(&t);
  EXPECT_EQ(n >> 32, 0u);
  std::vector<uint8_t> b = Block(&t, static_cast<uint32_t>(n));
  EXPECT_EQ(std::string(b.begin(), b.begin() + 4), "VXBH");
  EXPECT_EQ(b[16], 0);
  EXPECT_EQ(GetU32(b.data() + 17), 0xFFFFFFFFu);
  EXPECT_EQ(GetU32(b.data() + 21), 0u);
  EXPECT_EQ(GetU16(b.data() + 25), 0);
  // 2C + 1 bytes take three blocks; truncating to C frees the third and leaves two.
  std::string s(2 * C + 1, '\0');
  for (size_t i = 0; i < s.size(); ++i) s[i] = static_cast<char>(i % 251);
  Write(&t, n, 0, s);
  auto chain = Chain(&t, n);
  ASSERT_EQ(chain.size(), 3u);
  EXPECT_EQ(chain[0].second, C);
  EXPECT_EQ(chain[1].second, C);
  EXPECT_EQ(chain[2].second, 1);
  EXPECT_EQ(GetU32(Block(&t, static_cast<uint32_t>(n)).data() + 21), 2 * C + 1);
  EXPECT_EQ(ReadAll(&t, n), s);
  EXPECT_EQ(Read(&t, n, C - 3, 7), s.substr(C - 3, 7));
  engine_->BlobTruncate(&t, C, n);
  chain = Chain(&t, n);
  ASSERT_EQ(chain.size(), 2u);
  EXPECT_EQ(chain[1].second, 0);
  EXPECT_EQ(ReadAll(&t, n), s.substr(0, C));
  // Appending after the empty last block, then overwriting inside the chain
  // keeps the bytes after the overwritten range.
  Write(&t, n, C, "tail");
  std::string m = s.substr(0, C) + "tail";
  Write(&t, n, 10, std::string(C, 'o'));
  m.replace(10, C, std::string(C, 'o'));
  EXPECT_EQ(ReadAll(&t, n), m);
  EXPECT_EQ(Chain(&t, n).size(), 2u);
  // Truncation to 0 keeps the first block only; the BLOB is empty and writable.
  engine_->BlobTruncate(&t, 0, n);
  EXPECT_EQ(Chain(&t, n).size(), 1u);
  EXPECT_EQ(Length(&t, n), 0);
  Write(&t, n, 0, "x");
  EXPECT_EQ(ReadAll(&t, n), "x");
  // Delete frees every block of the chain.
  Write(&t, n, 1, s);
  const uint32_t used = Used(f_, &t);
  const auto before = Chain(&t, n);
  engine_->BlobDelete(&t, n);
  const uint64_t again = Create(&t);
  EXPECT_LE(Used(f_, &t), used);
  bool reused = false;
  for (auto [blk, u] : before) reused |= blk == again;
  EXPECT_TRUE(reused);
  t.Rollback();
}

TEST_F(SimpleBlobTest, LinkBlocksHoldTheNameAndTheLinkedNumber) {
  TTxn t(bm_.get());
  uint64_t f = 0, l = 0;
  engine_->BlobLinkCreate(&t, "dir/file.bin", f);
  std::vector<uint8_t> b = Block(&t, static_cast<uint32_t>(f));
  EXPECT_EQ(b[16], 1);
  EXPECT_EQ(GetU32(b.data() + 21), 13u);
  EXPECT_EQ(GetU16(b.data() + 27), 12);
  EXPECT_EQ(std::string(b.begin() + 29, b.begin() + 41), "dir/file.bin");
  engine_->BlobTableLinkCreate(&t, "Tab", l, 0x1122334455667788ull);
  b = Block(&t, static_cast<uint32_t>(l));
  EXPECT_EQ(b[16], 2);
  EXPECT_EQ(GetU32(b.data() + 21), 15u);
  EXPECT_EQ(GetU32(b.data() + 27), 3u);
  EXPECT_EQ(std::string(b.begin() + 31, b.begin() + 34), "Tab");
  EXPECT_EQ(vxsr::GetU64(b.data() + 34), 0x1122334455667788ull);
  const TRaised r = Raised([&] { Write(&t, f, 0, "x"); });
  EXPECT_EQ(r.Code, 10502);
  EXPECT_EQ(r.Raw, "Cannot write to a file BLOB [/db/b.dat, (" + std::to_string(f) + ")]");
  // The table link would be overwritten as data: refused as well, and kept.
  EXPECT_EQ(Raised([&] { Write(&t, l, 0, "xxxxxxxxxxxxxxxx"); }).Code, 10502);
  EXPECT_EQ(Raised([&] { engine_->BlobTruncate(&t, 0, l); }).Code, 10502);
  EXPECT_EQ(Block(&t, static_cast<uint32_t>(l)), b);
  EXPECT_FALSE(engine_->BlobFree(&t, l));
  t.Rollback();
}

TEST_F(SimpleBlobTest, BlockChecksRaiseTheEnginesCodes) {
  TTxn t(bm_.get());
  const uint64_t n = Create(&t);
  Write(&t, n, 0, std::string(9000, 'a'));
  const auto chain = Chain(&t, n);
  ASSERT_EQ(chain.size(), 3u);
  // A data block of another engine (the file's own allocation, owner 1).
  const uint32_t foreign = Allocate(f_, &t, 9);
  struct Case {
    const char* what;
    uint64_t number;
    int32_t code;
  } cases[] = {
      {"number 0", 0, 10030},
      {"high half set", n | (1ull << 32), 10030},
      {"outside the file", 100000, 15409},
      {"another owner's block", foreign, 8962},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(Raised([&] { Length(&t, c.number); }).Code, c.code);
    EXPECT_EQ(Raised([&] { Write(&t, c.number, 0, "x"); }).Code, c.code);
  }
  // Damaged chain blocks: 11896.
  auto patch = [&](uint32_t block, size_t at, std::vector<uint8_t> bytes) {
    TvxReleaseHandle r;
    uint8_t* img = Access(f_).baGetBlock(&t, block, r, true, static_cast<int32_t>(Simple().GetOwnerID()));
    std::vector<uint8_t> old(img + at, img + at + bytes.size());
    std::copy(bytes.begin(), bytes.end(), img + at);
    return old;
  };
  struct Damage {
    const char* what;
    size_t at;
    std::vector<uint8_t> bytes;
  } damages[] = {
      {"signature", 0, {'V', 'X', 'B', 'X'}},
      {"used count above C", 25, {0xFF, 0xFF}},
      {"kind", 16, {7}},
      {"an empty block looping to itself", 17,
       {static_cast<uint8_t>(chain[1].first), static_cast<uint8_t>(chain[1].first >> 8), 0, 0, 0, 0, 0, 0, 0, 0}},
      {"the chain ends inside the length", 17, {0xFF, 0xFF, 0xFF, 0xFF}},
  };
  for (const Damage& d : damages) {
    SCOPED_TRACE(d.what);
    const auto old = patch(chain[1].first, d.at, d.bytes);
    EXPECT_EQ(Raised([&] { ReadAll(&t, n); }).Code, 11896);
    patch(chain[1].first, d.at, old);
  }
  EXPECT_EQ(ReadAll(&t, n), std::string(9000, 'a'));
  t.Rollback();
}

}  // namespace
