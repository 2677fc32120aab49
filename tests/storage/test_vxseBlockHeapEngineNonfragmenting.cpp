// The non-fragmenting block heap: the block layout byte for byte, the
// documented edge cases, a randomised run against a model with an invariant
// check after every step, and damaged blocks.
#include <gtest/gtest.h>

#include <map>
#include <random>
#include <set>

#include "subengine_test_util.h"
#include "vxseBlockHeapEngineNonfragmenting.h"
#include "vxsrBytes.h"

using namespace vxtest;
using vxsr::GetU16;
using vxsr::PutU16;

namespace {

class BlockHeapTest : public ::testing::Test {
 protected:
  void SetUp() override { vxStorageStartup(); }
  std::unique_ptr<TvxBaseBlockHeapEngine> Engine(int32_t h, int32_t u) {
    TvxBaseBlockHeapDescriptor d(nullptr);
    return std::unique_ptr<TvxBaseBlockHeapEngine>(TvxBaseBlockHeapEngine::FromDescriptor(&d, h, u));
  }
};


// H1, H2 and the bookkeeping words, checked from the bytes alone.
void CheckInvariants(const std::vector<uint8_t>& b, uint32_t u, uint32_t a) {
  const uint32_t n = GetU16(&b[u - 2]);
  const uint32_t w = u - 8 - 2 * n;
  ASSERT_LE(a + 8 + 2 * n, u);
  std::vector<std::pair<uint32_t, uint32_t>> extents;  // [start, end) of used bytes
  uint32_t live = 0;
  std::set<uint32_t> reusable;
  for (uint32_t e = 1; e <= n; ++e) {
    const uint32_t v = GetU16(&b[u - 6 - 2 * e]);
    if ((v & 3) == 0) {
      ++live;
      ASSERT_EQ(v % 4, 0u);
      ASSERT_GE(v, a);
      extents.push_back({v, v + 2 + GetU16(&b[v])});
      ASSERT_LE(extents.back().second, w) << "segment " << e << " reaches the directory";
    } else if ((v & 3) == 2) {
      reusable.insert(e);
    } else {
      ASSERT_EQ(v & 3, 1u) << "entry " << e << " was never written";
    }
  }
  const uint32_t ptr = GetU16(&b[w]);
  if (ptr) {
    ASSERT_EQ(ptr % 4, 0u);
    extents.push_back({ptr, ptr + 2 + GetU16(&b[ptr])});
    ASSERT_LE(extents.back().second + 2, w) << "the chunk keeps two bytes for the next entry";
  }
  std::sort(extents.begin(), extents.end());
  for (size_t i = 1; i < extents.size(); ++i) ASSERT_LE(extents[i - 1].second, extents[i].first) << "overlap";
  ASSERT_EQ(GetU16(&b[a - 4]), live);
  // The reusable chain holds exactly the reusable entries, each once.
  std::set<uint32_t> chain;
  for (uint32_t e = GetU16(&b[u - 4]); e != 0; e = GetU16(&b[u - 6 - 2 * e]) / 4) {
    ASSERT_LE(e, n);
    ASSERT_EQ(GetU16(&b[u - 6 - 2 * e]) & 3, 2u);
    ASSERT_TRUE(chain.insert(e).second) << "chain loops";
  }
  ASSERT_EQ(chain, reusable);
}

TEST_F(BlockHeapTest, AnEmptyBlockAndTheFirstItemHaveTheDocumentedBytes) {
  auto e = Engine(16, 4092);
  ASSERT_STREQ(e->ClassName(), "TvxNonfragmentingBlockHeapEngine");
  std::vector<uint8_t> b(4096, 0);
  e->InitBlock(b.data());
  std::vector<uint8_t> want(4096, 0);
  PutU16(&want[20], 4060);    // the chunk at A = 20
  PutU16(&want[4084], 20);    // free-area pointer at U - 8
  EXPECT_EQ(b, want);
  EXPECT_EQ(e->GetFreeSpace(b.data()), 4060);
  int32_t k = 0;
  uint8_t* data = e->AllocSegment(b.data(), 10, k);
  ASSERT_NE(data, nullptr);
  std::memcpy(data, "0123456789", 10);
  EXPECT_EQ(k, 1);
  // 12 bytes and a directory word.
  PutU16(&want[16], 1);       // live segments at A - 4
  PutU16(&want[20], 10);
  std::memcpy(&want[22], "0123456789", 10);
  PutU16(&want[32], 4046);    // the chunk after it
  PutU16(&want[4084], 20);    // entry 1
  PutU16(&want[4082], 32);    // the pointer one word down
  PutU16(&want[4090], 1);     // N
  EXPECT_EQ(b, want);
  EXPECT_EQ(e->GetFreeSpace(b.data()), 4046);
}

TEST_F(BlockHeapTest, SegmentNumbersFreeingCompactionAndLargeBlocks) {
  auto e = Engine(24, 4092);
  std::vector<uint8_t> b(4096, 0);
  e->InitBlock(b.data());
  int32_t k1 = 0, k2 = 0, k3 = 0;
  ASSERT_NE(e->AllocSegment(b.data(), 1000, k1), nullptr);
  ASSERT_NE(e->AllocSegment(b.data(), 1000, k2), nullptr);
  ASSERT_NE(e->AllocSegment(b.data(), 1000, k3), nullptr);
  int32_t k4 = 0;
  const int32_t rest = e->GetFreeSpace(b.data());
  ASSERT_NE(e->AllocSegment(b.data(), static_cast<uint16_t>(rest - 100), k4), nullptr);
  uint16_t length = 0;
  // Errors of numbers and deleted segments.
  TRaised r = Raised([&] { e->GetSegment(b.data(), 5, length); });
  EXPECT_EQ(r.Code, 15492);
  EXPECT_EQ(r.Raw, "invalid segment number (5)");
  e->FreeSegment(b.data(), k1);
  r = Raised([&] { e->GetSegment(b.data(), k1, length); });
  EXPECT_EQ(r.Code, 15493);
  EXPECT_EQ(r.Raw, "segment deleted (1)");
  r = Raised([&] { e->FreeSegment(b.data(), k1); });
  EXPECT_EQ(r.Raw, "segment already deleted (1)");
  EXPECT_EQ(r.Class, "EvxNonfragmentingBlockHeapEngineException");
  EXPECT_EQ(Raised([&] { e->GetSegment(b.data(), 0, length); }).Code, 15492);
  e->FreeSegment(b.data(), k2);
  // The free area is too small: the block is compacted and the lowest free entry reused.
  std::vector<uint8_t> before(b.begin(), b.begin() + 4092);
  int32_t again = 0;
  uint8_t* data = e->AllocSegment(b.data(), 1000, again);
  ASSERT_NE(data, nullptr);
  EXPECT_EQ(again, 1);
  CheckInvariants(b, 4092, 28);
  // Walking: live segments only, both ways.
  int32_t k = 0;
  std::vector<int32_t> seen;
  while (e->NextSegment(b.data(), k, length)) seen.push_back(k);
  EXPECT_EQ(seen, (std::vector<int32_t>{1, 3, 4}));
  k = 100;
  seen.clear();
  while (e->PriorSegment(b.data(), k, length)) seen.push_back(k);
  EXPECT_EQ(seen, (std::vector<int32_t>{4, 3, 1}));

  // 64 KB blocks: the empty block's free area no longer fits 16 signed bits.
  auto big = Engine(24, 65532);
  EXPECT_EQ(big->GetMaxFreeSpace(), 65532 - 28 - 12);
  std::vector<uint8_t> g(65536, 0);
  big->InitBlock(g.data());
  int32_t kb = 0;
  EXPECT_NE(big->AllocSegment(g.data(), 40000, kb), nullptr);
  EXPECT_NE(big->AllocSegment(g.data(), 25000, kb), nullptr);
  CheckInvariants(g, 65532, 28);
}

TEST_F(BlockHeapTest, TheChangeHookSeesEveryChange) {
  auto e = Engine(16, 4092);
  std::vector<std::array<int32_t, 3>> calls;
  e->SetBlockChangedHook([&](uint8_t*, int32_t live, int32_t frag, int32_t free) { calls.push_back({live, frag, free}); });
  std::vector<uint8_t> b(4096, 0);
  e->InitBlock(b.data());
  int32_t k = 0;
  e->AllocSegment(b.data(), 10, k);
  e->AllocSegment(b.data(), 30, k);
  e->FreeSegment(b.data(), 1);
  ASSERT_EQ(calls.size(), 3u);
  EXPECT_EQ(calls[0], (std::array<int32_t, 3>{1, 0, 4046}));
  // The fragmented bytes are passed less min(8, fragmented): 12 freed -> 4.
  EXPECT_EQ(calls[2][0], 1);
  EXPECT_EQ(calls[2][1], 4);
}

// Allocations, frees and resizes at random against a model of the
// segments' contents; the invariants hold after every step.
TEST_F(BlockHeapTest, ARandomisedRunAgreesWithTheModel) {
  for (int32_t h : {16, 24}) {
    SCOPED_TRACE(h);
    const uint32_t u = 4092, a = static_cast<uint32_t>((h + 7) & ~3);
    auto e = Engine(h, static_cast<int32_t>(u));
    std::vector<uint8_t> b(4096, 0);
    e->InitBlock(b.data());
    std::map<int32_t, std::vector<uint8_t>> model;
    std::mt19937 rng(static_cast<uint32_t>(h));
    int compactions = 0, refusals = 0;
    for (int step = 0; step < 20000; ++step) {
      SCOPED_TRACE(step);
      const int op = static_cast<int>(rng() % 10);
      if (op < 4 || model.empty()) {
        const uint16_t size = static_cast<uint16_t>(rng() % (rng() % 8 == 0 ? 900 : 120));
        int32_t k = 0;
        const uint32_t ptrBefore = GetU16(&b[u - 8 - 2 * GetU16(&b[u - 2])]);
        uint8_t* data = e->AllocSegment(b.data(), size, k);
        if (!data) {
          ++refusals;
        } else {
          std::vector<uint8_t> bytes(size);
          for (auto& x : bytes) x = static_cast<uint8_t>(rng());
          if (size) std::memcpy(data, bytes.data(), size);
          ASSERT_EQ(model.count(k), 0u) << "a live number handed out again";
          model[k] = bytes;
          if (ptrBefore && data - b.data() - 2 != static_cast<std::ptrdiff_t>(ptrBefore)) ++compactions;
        }
      } else if (op < 7) {
        auto it = model.begin();
        std::advance(it, static_cast<long>(rng() % model.size()));
        e->FreeSegment(b.data(), it->first);
        model.erase(it);
      } else {
        auto it = model.begin();
        std::advance(it, static_cast<long>(rng() % model.size()));
        const uint16_t size = static_cast<uint16_t>(rng() % 300);
        uint8_t* data = e->ResizeSegment(b.data(), size, it->first);
        if (data) {
          it->second.resize(size, 0);
          for (size_t i = 0; i < size; ++i)
            if (rng() % 4 == 0) it->second[i] = static_cast<uint8_t>(rng());
          if (size) std::memcpy(data, it->second.data(), size);
        } else {
          ++refusals;
        }
      }
      CheckInvariants(b, u, a);
      if (HasFatalFailure()) return;
      if (step % 97 == 0 || step > 19990) {
        for (const auto& [k, bytes] : model) {
          uint16_t length = 0;
          const uint8_t* data = e->GetSegment(b.data(), k, length);
          ASSERT_EQ(length, bytes.size());
          ASSERT_EQ(std::vector<uint8_t>(data, data + length), bytes) << "segment " << k;
        }
      }
    }
    EXPECT_GT(compactions, 0);
    EXPECT_GT(refusals, 0);
  }
}

TEST_F(BlockHeapTest, DamagedBlocksRaiseInsteadOfReachingOutside) {
  auto e = Engine(16, 4092);
  std::vector<uint8_t> good(4096, 0);
  e->InitBlock(good.data());
  int32_t k = 0;
  e->AllocSegment(good.data(), 100, k);
  e->AllocSegment(good.data(), 100, k);
  struct Case {
    const char* what;
    uint32_t offset;
    uint16_t value;
  } cases[] = {
      {"directory count beyond the block", 4090, 5000},
      {"free-area pointer beyond the directory", 4080, 4088},
      {"free chunk longer than the area", 228, 9000},
      {"segment offset in the directory", 4084, 4080},
      {"segment length beyond the area", 20, 8000},
      {"reusable chain head beyond the directory", 4088, 9},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<uint8_t> b = good;
    PutU16(&b[c.offset], c.value);
    uint16_t length = 0;
    int32_t n = 0;
    const int32_t codes[] = {
        Raised([&] { e->GetSegment(b.data(), 1, length); }).Code,
        Raised([&] { e->AllocSegment(b.data(), 3000, n); }).Code,
        Raised([&] { e->ResizeSegment(b.data(), 3000, 1); }).Code,
    };
    EXPECT_TRUE(codes[0] == 8962 || codes[1] == 8962 || codes[2] == 8962);
    for (int32_t code : codes) EXPECT_TRUE(code == 0 || code == 8962) << code;
  }
}

}  // namespace
