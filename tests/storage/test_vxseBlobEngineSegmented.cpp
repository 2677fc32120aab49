// The segmented BLOB engine: root item layouts of every type, trees whose
// entries cover the BLOB, truncation back into the root with the same
// number, the fall-back when a resize fails after the room test, damaged
// items, descriptor checks and the header section.
#include <gtest/gtest.h>

#include <map>

#include "blob_test_util.h"
#include "vxseBlockHeapEngineNonfragmenting.h"
#include "vxseHeapEngineCached.h"

using namespace vxtest;

namespace {

// A block heap that refuses the next growing resizes it is told to refuse.
struct TRefusingBlockHeap : TvxNonfragmentingBlockHeapEngine {
  VX_CLASS_INFO(TRefusingBlockHeap, TvxNonfragmentingBlockHeapEngine)
 public:
  using TvxNonfragmentingBlockHeapEngine::TvxNonfragmentingBlockHeapEngine;
  static int& Refuse() {
    static int n = 0;
    return n;
  }
  uint8_t* ResizeSegment(uint8_t* block, uint16_t size, int32_t segment) override {
    uint16_t length = 0;
    GetSegment(block, segment, length);
    if (size > length && Refuse() > 0) {
      --Refuse();
      return nullptr;
    }
    return TvxNonfragmentingBlockHeapEngine::ResizeSegment(block, size, segment);
  }
};

class SegmentedBlobTest : public BlobFixture {
 protected:
  void SetUp() override {
    BlobFixture::SetUp();
    TvxBaseSubEngine::RegisterEngineClass<TvxBaseBlockHeapEngine>(
        TvxBaseBlockHeapEngine::TClass::Of<TRefusingBlockHeap>(), "Refusing");
  }
  void TearDown() override {
    BlobFixture::TearDown();
    TvxBaseSubEngine::UnregisterEngineClass<TvxBaseBlockHeapEngine>(
        TvxBaseBlockHeapEngine::TClass::Of<TRefusingBlockHeap>());
    TRefusingBlockHeap::Refuse() = 0;
  }
  // The root's bytes.
  std::string RootBytes(TvxBaseTransaction* t, uint64_t n) {
    TvxReleaseHandle r;
    uint8_t* image;
    uint16_t len = 0;
    const uint8_t* item = Seg().GetHeap()->HeapGet(t, false, r, image, len, static_cast<int32_t>(n),
                                                   static_cast<uint32_t>(n >> 32));
    return std::string(reinterpret_cast<const char*>(item), len);
  }
  // The data items below an index item in order: (type, length) of every
  // leaf; checks that entries cover (start, end] without gaps.
  void Leaves(TvxBaseTransaction* t, const std::string& index, uint32_t start, uint32_t end,
              std::vector<uint32_t>& sizes, int depth = 0) {
    ASSERT_LT(depth, 10);
    ASSERT_EQ((index.size() - 1) % 12, 0u);
    uint32_t prior = start;
    for (size_t i = 0; i < (index.size() - 1) / 12; ++i) {
      const auto* e = reinterpret_cast<const uint8_t*>(index.data()) + 1 + 12 * i;
      const uint64_t ref = GetU64(e);
      const uint32_t stop = GetU32(e + 8);
      ASSERT_GT(stop, prior);
      const std::string child = RootBytes(t, ref);
      if (child[0] == 4) {
        EXPECT_EQ(child.size() - 1, stop - prior);
        sizes.push_back(stop - prior);
      } else {
        ASSERT_EQ(child[0], 5);
        Leaves(t, child, prior, stop, sizes, depth + 1);
      }
      prior = stop;
    }
    EXPECT_EQ(prior, end);
  }
};

TEST_F(SegmentedBlobTest, RootItemsOfEveryTypeAsTheBlobGrowsAndShrinks) {
  NewBlobTable(vxDefaultEngineName);
  TTxn t(bm_.get());
  const uint64_t n = Create(&t);
  EXPECT_EQ(RootBytes(&t, n), std::string(13, '\0'));
  Write(&t, n, 0, "abcde");
  EXPECT_EQ(RootBytes(&t, n), std::string("\3abcde\0\0\0\0\0\0\5", 13));
  Write(&t, n, 5, std::string(20, 'x'));
  EXPECT_EQ(RootBytes(&t, n), "\4abcde" + std::string(20, 'x'));
  // Larger than a heap block: a tree whose leaves cover the BLOB.
  const int32_t maxFree = Seg().GetHeap()->GetBlockHeap()->GetMaxFreeSpace();
  std::string big(static_cast<size_t>(maxFree) * 3 + 100, '\0');
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 31 + (i >> 9));
  Write(&t, n, 0, big);
  const std::string root = RootBytes(&t, n);
  ASSERT_EQ(root[0], 5);
  std::vector<uint32_t> sizes;
  Leaves(&t, root, 0, static_cast<uint32_t>(big.size()), sizes);
  EXPECT_GE(sizes.size(), 4u);
  EXPECT_EQ(ReadAll(&t, n), big);
  for (uint32_t from : {0u, 100u, 4000u, 4059u, 4060u, 8150u, 12000u})
    EXPECT_TRUE(Read(&t, n, from, 5000) == big.substr(from, 5000)) << from;
  // Truncated into the root again: type 3 with 8 bytes, then type 0; the number stays.
  engine_->BlobTruncate(&t, 8, n);
  EXPECT_EQ(RootBytes(&t, n), "\3" + big.substr(0, 8) + std::string(3, '\0') + "\10");
  Write(&t, n, 0, big);
  engine_->BlobTruncate(&t, 0, n);
  EXPECT_EQ(RootBytes(&t, n), std::string(13, '\0'));
  Write(&t, n, 0, big);
  engine_->BlobTruncate(&t, 2000, n);
  EXPECT_EQ(RootBytes(&t, n), "\4" + big.substr(0, 2000));
  // Links: the file name padded to 12 bytes; the table link with its number.
  uint64_t f = 0, l = 0;
  engine_->BlobLinkCreate(&t, "a.txt", f);
  EXPECT_EQ(RootBytes(&t, f), std::string("\1a.txt\0\0\0\0\0\0\0", 13));
  engine_->BlobTableLinkCreate(&t, "T", l, 0x0102030405060708ull);
  EXPECT_EQ(RootBytes(&t, l), std::string("\2\10\7\6\5\4\3\2\1T", 10));
  // A link truncated to 0 becomes an empty BLOB.
  engine_->BlobTruncate(&t, 0, f);
  EXPECT_EQ(RootBytes(&t, f), std::string(13, '\0'));
  EXPECT_EQ(Length(&t, f), 0);
  t.Rollback();
}

TEST_F(SegmentedBlobTest, TheRootStaysPutWhenItsBlockIsFullAndTheTreeGrowsAtItsRightEdge) {
  NewBlobTable(vxDefaultEngineName);
  TTxn t(bm_.get());
  // Many small BLOBs fill the roots' block; one of them then grows by appends.
  std::vector<uint64_t> numbers;
  for (int i = 0; i < 400; ++i) numbers.push_back(Create(&t));
  const uint64_t n = numbers[3];
  std::string model;
  for (int i = 0; i < 600; ++i) {
    const std::string piece(static_cast<size_t>(1000 + (i * 37) % 3000), static_cast<char>('a' + i % 26));
    Write(&t, n, static_cast<int64_t>(model.size()), piece);
    model += piece;
  }
  EXPECT_LE(RootBytes(&t, n).size(), 1u + 12 * 2);  // the full block leaves room for few entries
  std::vector<uint32_t> sizes;
  Leaves(&t, RootBytes(&t, n), 0, static_cast<uint32_t>(model.size()), sizes);
  EXPECT_TRUE(ReadAll(&t, n) == model);
  for (uint64_t other : numbers) EXPECT_EQ(Length(&t, other), other == n ? static_cast<int32_t>(model.size()) : 0);
  // Overwrites across leaves.
  const std::string patch(20000, 'Z');
  Write(&t, n, 123456, patch);
  model.replace(123456, patch.size(), patch);
  EXPECT_TRUE(ReadAll(&t, n) == model);
  // Deleting frees every item: the heap holds the other roots only.
  engine_->BlobDelete(&t, n);
  for (uint64_t other : numbers)
    if (other != n) engine_->BlobDelete(&t, other);
  EXPECT_TRUE(static_cast<TvxCachedHeapEngine*>(Seg().GetHeap())->GetMap(&t).empty());
  t.Rollback();
}

// The room test of a growing data root passes but the resize finds no room:
// the BLOB becomes a tree, with every byte and the same number.
TEST_F(SegmentedBlobTest, AResizeThatFailsAfterTheRoomTestFallsBackToATree) {
  NewBlobTable(vxDefaultEngineName, 0, "Refusing");
  TTxn t(bm_.get());
  const uint64_t n = Create(&t);
  Write(&t, n, 0, std::string(20, 'a'));
  ASSERT_EQ(RootBytes(&t, n)[0], 4);
  TRefusingBlockHeap::Refuse() = 1;
  Write(&t, n, 20, std::string(100, 'b'));
  EXPECT_EQ(TRefusingBlockHeap::Refuse(), 0);
  EXPECT_EQ(RootBytes(&t, n)[0], 5);
  EXPECT_EQ(ReadAll(&t, n), std::string(20, 'a') + std::string(100, 'b'));
  EXPECT_EQ(Length(&t, n), 120);
  t.Rollback();
}

TEST_F(SegmentedBlobTest, DamagedItemsRaise11896AndNothingIsReadOutsideAnItem) {
  NewBlobTable(vxDefaultEngineName);
  TTxn t(bm_.get());
  const uint64_t n = Create(&t);
  const int32_t maxFree = Seg().GetHeap()->GetBlockHeap()->GetMaxFreeSpace();
  const std::string big(static_cast<size_t>(maxFree) * 2 + 10, 'q');
  Write(&t, n, 0, big);
  const uint64_t small = Create(&t);
  Write(&t, small, 0, "tiny");
  const std::string root = RootBytes(&t, n);
  const uint64_t leaf = GetU64(reinterpret_cast<const uint8_t*>(root.data()) + 1);
  auto patch = [&](uint64_t ref, size_t at, uint8_t value) {
    TvxReleaseHandle r;
    uint8_t* image;
    uint16_t len = 0;
    uint8_t* item = Seg().GetHeap()->HeapGet(&t, true, r, image, len, static_cast<int32_t>(ref),
                                             static_cast<uint32_t>(ref >> 32));
    const uint8_t old = item[at];
    item[at] = value;
    return old;
  };
  struct Case {
    const char* what;
    uint64_t ref;
    size_t at;
    uint8_t value;
    uint64_t blob;
  } cases[] = {
      {"unknown root type", small, 0, 9, small},
      {"small root longer than 11", small, 12, 12, small},
      {"end offsets not increasing", n, 12, 0xFF, n},
      {"leaf of another type", leaf, 0, 3, n},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const uint8_t old = patch(c.ref, c.at, c.value);
    TvxMemoryStream m;
    EXPECT_EQ(Raised([&] { engine_->BlobRead(&t, 0, m, nullptr, nullptr, 0x7FFFFFFF, c.blob); }).Code, 11896);
    EXPECT_EQ(Raised([&] { Write(&t, c.blob, 0, std::string(30000, 'w')); }).Code, 11896);
    patch(c.ref, c.at, old);
  }
  EXPECT_TRUE(ReadAll(&t, n) == big);
  t.Rollback();
}

TEST_F(SegmentedBlobTest, DescriptorChecksAndTheHeaderSection) {
  // Another descriptor class, or none of the heap descriptors: 10004.
  TvxDataDictionary other;
  auto* plain = other.AddBlobDescriptor(TvxBaseBlobDescriptor::TClass::Of<TvxBaseBlobDescriptor>());
  TRaised r = Raised([&] { TvxSegmentedBlobEngine::CheckDescriptor(plain); });
  EXPECT_EQ(r.Code, 10004);
  EXPECT_EQ(r.Raw, "Blob descriptor must be a TvxHeapBlobDescriptor is required");
  auto* heap = static_cast<TvxHeapBlobDescriptor*>(other.AddBlobDescriptor());
  heap->RemoveHeapDescriptor();
  r = Raised([&] { TvxSegmentedBlobEngine::CheckDescriptor(heap); });
  EXPECT_EQ(r.Code, 10004);
  EXPECT_EQ(r.Raw, "A HeapDescriptor is required");
  heap->SetBlobEngine("NoSuchEngine");
  r = Raised([&] { TvxBaseBlobEngine::CheckBlobDescriptor(heap); });
  EXPECT_EQ(r.Code, 15503);
  EXPECT_EQ(r.Raw, "Unknown BLOB engine: \"NoSuchEngine\"");
  // Both engines are registered in the "BLOB" kind.
  EXPECT_NE(TvxBaseSubEngine::FindEngineClass<TvxBaseBlobEngine>("vx1xDefault"), nullptr);
  EXPECT_NE(TvxBaseSubEngine::FindEngineClass<TvxBaseBlobEngine>("VX1XSIMPLE"), nullptr);
  EXPECT_EQ(&TvxSegmentedBlobEngine::HeaderHandlerClass(), &TvxSegmentedBlobHeapHeaderHandler::ClassInfo());
  // The section keeps the heap's first map block, across reopen.
  NewBlobTable(vxDefaultEngineName);
  uint64_t n = 0;
  {
    TTxn t(bm_.get());
    t.FlushNow = true;
    n = Create(&t);
    Write(&t, n, 0, std::string(300, 's'));
    t.Commit();
    engine_->TransactionEnded(&t);
  }
  ReopenAll();
  TTxn t(bm_.get());
  auto header = Access(f_).baOpenHeader(&t, false);
  const uint32_t first = GetU32(header->GetHeader() + Seg().GetSectionOffset());
  ASSERT_FALSE(static_cast<TvxCachedHeapEngine*>(Seg().GetHeap())->GetMap(&t).empty());
  EXPECT_EQ(first, static_cast<TvxCachedHeapEngine*>(Seg().GetHeap())->GetMap(&t)[0].Block);
  EXPECT_EQ(ReadAll(&t, n), std::string(300, 's'));
  header.reset();
  t.Rollback();
}

}  // namespace
