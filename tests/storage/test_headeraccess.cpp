// Tests of vxseHeaderAccess, vxsrBlockAccess.
//
// Table file headers "VX!1" and "VX!2": header bytes, opening checks, block
// allocation and freeing with the free-block map, typed block checks, header
// sections, sub-engine child headers and the registry's class-level answers.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <random>
#include <set>

#include "storage_test_util.h"
#include "vxsdDataDictionary.h"
#include "vxseHeaderAccess.h"
#include "vxsrBlockAccess.h"
#include "vxsrBytes.h"

using namespace vxtest;

namespace {

class HeaderAccessTest : public StorageFixture {
 protected:
  void SetUp() override {
    StorageFixture::SetUp();
    bm_ = std::make_unique<TvxBufferManager>("/tmp");
  }
  void TearDown() override {
    for (auto& f : files_) bm_->bmRemoveFile(f.get());
    files_.clear();
    bm_.reset();
    StorageFixture::TearDown();
  }

  // A new table file with a committed header written to disk.
  TvxBaseFile* NewFile(const std::string& name, const char* signature = "VX!2", uint8_t code = 0,
                       const std::string& encryption = "") {
    files_.emplace_back(vxCreateTableFile(name, true, bm_.get()));
    TvxBaseFile* f = files_.back().get();
    f->SetFlags(vxFileNoFlushThread);
    f->SetBlockSizeCode(code);
    f->SetEncryptionEngineName(encryption);
    f->SetStreamEngineName("vx1xDefault");
    f->Open(TvxOpenMode::ReadWrite, TvxShareMode::Exclusive, false, true);
    TTestTransaction t(bm_.get());
    f->bfCreateHeader(&t, {}, signature);
    t.Commit();
    Flush(f);
    return f;
  }
  // An existing file put on disk, opened, header read.
  TvxBaseFile* OpenFile(const std::string& name, std::vector<uint8_t> bytes) {
    fs_.PutFile(name, std::move(bytes));
    files_.emplace_back(vxCreateTableFile(name, true, bm_.get()));
    TvxBaseFile* f = files_.back().get();
    f->SetFlags(vxFileNoFlushThread);
    f->Open(TvxOpenMode::ReadWrite, TvxShareMode::Exclusive, false, false);
    TvxReleaseHandle r;
    bm_->bmGetHeaderBlock(f, nullptr, false, {}, r);
    r.Release();
    return f;
  }
  // The file as written, opened again on a fresh buffer manager.
  TvxBaseFile* Reopen(TvxBaseFile* f) {
    const std::string name = f->GetFileName();
    Flush(f);
    std::vector<uint8_t> bytes = fs_.Contents(name);
    bm_->bmRemoveFile(f);
    f->Close();
    for (auto it = files_.begin(); it != files_.end(); ++it)
      if (it->get() == f) {
        files_.erase(it);
        break;
      }
    return OpenFile(name, bytes);
  }
  void Flush(TvxBaseFile* f) {
    f->PrepareQueuedBlocks();
    f->WritePendingBlocks(true, nullptr);
  }
  // Allocates a block for `owner` and stamps `tag` into its content.
  uint32_t Allocate(TvxBlockAccess& access, TvxBaseTransaction* t, int32_t owner, uint8_t tag = 0) {
    auto header = access.baOpenHeader(t, true);
    TvxReleaseHandle r;
    uint8_t* image = header->AllocateBlock(t, owner, r);
    const uint32_t block = GetU32(image + 4);
    std::memcpy(image, "VXDH", 4);
    image[16] = tag;
    r.Release();
    return block;
  }
  void Free(TvxBlockAccess& access, TvxBaseTransaction* t, uint32_t block, int32_t owner) {
    auto header = access.baOpenHeader(t, true);
    TvxReleaseHandle r;
    uint8_t* image = access.baGetBlock(t, block, r, true, owner);
    header->FreeBlock(t, image);
    r.Release();
  }
  std::vector<uint8_t> Block(TvxBaseFile* f, TvxBaseTransaction* t, uint32_t block) {
    TvxReleaseHandle r;
    const uint8_t* p = bm_->bmGetBlock(f, t, false, block, r);
    std::vector<uint8_t> v(p, p + f->GetBlockSize());
    r.Release();
    return v;
  }

  std::unique_ptr<TvxBufferManager> bm_;
  std::vector<std::unique_ptr<TvxBaseFile>> files_;
};

// ---- header bytes ---------------------------------------------------------------------------

// The expected block 0 of a new "VX!2" file, written out field by field from
// the layout tables (offsets and widths hand-checked against them):
//   0 "VX!2" | 4 block 0 | 8 sequence 0 | 16 size code | 17 K (u16) | 19 0 |
//   20 U | 24 -1 (no free-block map) | 28 0 free numbers | 32 used count 1 |
//   36 creator 20000 = 0x4E20 | 40 encryption name | 72 "vx1xDefault" (11
//   characters) | 104..255 zero | 256 E = U - K - 1 (u16) | 258 0 (empty
//   directory) | U - K - 1 key check area (untouched by the header) | U 0
//   (owner of block 0).
std::vector<uint8_t> ExpectedVx2(int32_t blockSize, int32_t usable, int32_t k, const std::string& encryption) {
  std::vector<uint8_t> b(static_cast<size_t>(blockSize), 0);
  const uint8_t head[] = {'V', 'X', '!', '2', 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
  std::memcpy(b.data(), head, sizeof head);
  b[16] = static_cast<uint8_t>(blockSize == 4096 ? 0 : blockSize == 8192 ? 1 : 9);
  b[17] = static_cast<uint8_t>(k & 0xFF);
  b[18] = static_cast<uint8_t>(k >> 8);
  b[20] = static_cast<uint8_t>(usable & 0xFF);
  b[21] = static_cast<uint8_t>(usable >> 8);
  b[24] = b[25] = b[26] = b[27] = 0xFF;
  b[32] = 1;
  b[36] = 0x20;
  b[37] = 0x4E;
  b[40] = static_cast<uint8_t>(encryption.size());
  std::memcpy(b.data() + 41, encryption.data(), encryption.size());
  const char* stream = "vx1xDefault";
  b[72] = 11;
  std::memcpy(b.data() + 73, stream, 11);
  const int32_t e = usable - k - 1;
  b[256] = static_cast<uint8_t>(e & 0xFF);
  b[257] = static_cast<uint8_t>(e >> 8);
  return b;
}

TEST_F(HeaderAccessTest, NewVx2HeadersHaveTheDocumentedBytes) {
  struct Case {
    const char* what;
    uint8_t code;
    std::string engine;
    int32_t usable, k;
  } cases[] = {
      {"4 KB plain", 0, "", 4092, 0},
      {"8 KB plain", 1, "", 8188, 0},
      {"4 KB encrypted", 0, "vx1xDefault", 4076, 48},  // key check area at 4027
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string name = std::string("/db/") + c.what + ".dat";
    TvxBaseFile* f = NewFile(name, "VX!2", c.code, c.engine);
    const int32_t size = vxBlockSize(c.code);
    std::vector<uint8_t> disk = fs_.Contents(name);
    ASSERT_GE(disk.size(), static_cast<size_t>(size));
    std::vector<uint8_t> block0(disk.begin(), disk.begin() + size);
    std::vector<uint8_t> expected = ExpectedVx2(size, c.usable, c.k, c.engine);
    if (c.k) {
      // The engine fills its key check area (48 bytes at U - K - 1 = 4027) itself.
      EXPECT_FALSE(std::all_of(block0.begin() + 4027, block0.begin() + 4027 + 48, [](uint8_t b) { return b == 0; }));
      std::copy(block0.begin() + 4027, block0.begin() + 4027 + 48, expected.begin() + 4027);
    }
    EXPECT_EQ(block0, expected);
    EXPECT_EQ(f->GetUsableSize(), c.usable);
    EXPECT_EQ(f->GetCommittedUsedBlocks(), 1u);
    EXPECT_EQ(f->GetCreatorVersion(), 20000);
    if (c.k) {
      EXPECT_EQ(f->GetHeaderAccessFactory()->GetKeyCheckData(block0.data()) - block0.data(), 4027);
    }
    // Opening reads the same geometry back.
    TvxBaseFile* g = Reopen(f);
    EXPECT_EQ(g->GetUsableSize(), c.usable);
    EXPECT_EQ(g->GetBlockSizeCode(), c.code);
    EXPECT_EQ(g->GetEncryptionEngineName(), c.engine);
    EXPECT_EQ(g->GetStreamEngineName(), "vx1xDefault");
    EXPECT_EQ(g->GetHeaderSignature(), "VX!2");
  }
}

// A "VX!1" header written by hand from the layout table (offsets hand-checked
// against it): common fields, no K, no section area; its free chain starts
// at block 3.
std::vector<uint8_t> Vx1File(uint32_t blocks, int32_t freeHead, uint32_t freeCount) {
  std::vector<uint8_t> f(static_cast<size_t>(blocks) * 4096, 0);
  std::memcpy(f.data(), "VX!1", 4);
  f[16] = 0;
  PutU32(f.data() + 20, 4096);  // no trailer in version 1
  PutU32(f.data() + 24, static_cast<uint32_t>(freeHead));
  PutU32(f.data() + 28, freeCount);
  PutU32(f.data() + 32, blocks);
  PutU32(f.data() + 36, 10000);
  f[72] = 3;
  std::memcpy(f.data() + 73, "old", 3);
  for (uint32_t b = 1; b < blocks; ++b) {
    uint8_t* p = f.data() + static_cast<size_t>(b) * 4096;
    std::memcpy(p, "VXDH", 4);
    PutU32(p + 4, b);
  }
  if (freeHead > 0) {
    uint8_t* p = f.data() + static_cast<size_t>(freeHead) * 4096;
    std::memcpy(p, "DEAD", 4);
    PutU32(p + 16, 0xFFFFFFFF);
  }
  return f;
}

TEST_F(HeaderAccessTest, Vx1FilesAreReadAndUsedButNeverCreated) {
  TvxBaseFile* f = OpenFile("/db/v1.dat", Vx1File(5, 3, 1));
  EXPECT_EQ(f->GetHeaderSignature(), "VX!1");
  EXPECT_EQ(f->GetUsableSize(), 4096);
  EXPECT_EQ(f->GetCommittedUsedBlocks(), 5u);
  EXPECT_EQ(f->GetStreamEngineName(), "old");
  EXPECT_EQ(f->GetCreatorVersion(), 10000);

  TvxBlockAccess access(f, 0, "v1", nullptr);
  TTestTransaction t(bm_.get());
  EXPECT_EQ(Allocate(access, &t, 0), 3u) << "the head of the free chain comes first";
  EXPECT_EQ(Allocate(access, &t, 0), 5u) << "then the file grows";
  Free(access, &t, 2, 0);
  {
    auto h = access.baOpenHeader(&t, false);
    EXPECT_EQ(GetU32(h->GetHeader() + 24), 2u);
    EXPECT_EQ(GetU32(h->GetHeader() + 28), 1u);
    EXPECT_EQ(h->GetUsedBlocks(), 6u);
    std::vector<uint8_t> freed = Block(f, &t, 2);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(freed.data()), 4), "DEAD");
    EXPECT_EQ(GetU32(freed.data() + 16), 0xFFFFFFFFu) << "the chain goes on where it went before";
    EXPECT_EQ(h->FindOrAddSection("record", 0, false, false), 1024) << "fixed offsets, any case";
    EXPECT_EQ(h->FindOrAddSection("Indices", 0, false, false), 1536);
    TRaised custom = Raised([&] { h->FindOrAddSection("Mine", 10, false, false); });
    EXPECT_EQ(custom.Code, 12289);
    EXPECT_EQ(custom.Raw, "Custom HeaderSections are not supported in a v1 header");
    EXPECT_EQ(Raised([&] { h->FindOrAddSection("Stream", 0, false, true); }).Code, 9218) << "read access";
  }
  t.Rollback();

  // Never for new files, and not for new tables.
  files_.emplace_back(vxCreateTableFile("/db/new1.dat", true, bm_.get()));
  TvxBaseFile* n = files_.back().get();
  n->Open(TvxOpenMode::ReadWrite, TvxShareMode::Exclusive, false, true);
  TTestTransaction c(bm_.get());
  TRaised r = Raised([&] { n->bfCreateHeader(&c, {}, "VX!1"); });
  EXPECT_EQ(r.Code, 12289);
  EXPECT_EQ(r.Raw, "Can't create new files with v1 header");
  c.Rollback();
  TvxDataDictionary dictionary;
  dictionary.SetHeaderSignature("VX!1");
  EXPECT_EQ(Raised([&] { vxCheckHeaderSignature(&dictionary, true); }).Code, 12289);
  EXPECT_EQ(Raised([&] { vxCheckHeaderSignature(&dictionary, false); }).Code, 0);
  dictionary.SetHeaderSignature("VX!2");
  EXPECT_EQ(Raised([&] { vxCheckHeaderSignature(&dictionary, true); }).Code, 0);
  EXPECT_EQ(vxGetBlockTrailerSize("VX!1"), 0);
  EXPECT_EQ(vxGetBlockTrailerSize("VX!2"), 4);
  EXPECT_EQ(Raised([&] { vxGetBlockTrailerSize("VX!9"); }).Code, 15504);
}

// ---- opening checks -----------------------------------------------------------------------

TEST_F(HeaderAccessTest, OpeningChecksCreatorVersionAndHeaderFields) {
  TvxBaseFile* f = NewFile("/db/src.dat");
  const std::vector<uint8_t> good = fs_.Contents(f->GetFileName());
  struct Case {
    const char* what;
    int32_t offset;
    std::vector<uint8_t> bytes;
    int32_t code;
  } cases[] = {
      {"as created", 0, {}, 0},
      {"creator 20804 (this engine)", 36, {0x44, 0x51, 0, 0}, 0},
      {"creator 20805 (newer)", 36, {0x45, 0x51, 0, 0}, 15415},
      {"block-size code 5", 16, {5}, 8961},
      {"usable size above the block", 20, {0xFD, 0x0F, 0, 0}, 8961},
      {"usable size tiny", 20, {0x10, 0, 0, 0}, 8961},
      {"no used blocks", 32, {0, 0, 0, 0}, 8961},
      {"engine name of 40 characters", 40, {40}, 8961},
      {"section end past the key area", 256, {0xFC, 0x0F}, 8961},
      {"section end inside the directory", 256, {0x02, 0x01}, 8961},
  };
  int i = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<uint8_t> bytes = good;
    std::copy(c.bytes.begin(), c.bytes.end(), bytes.begin() + c.offset);
    const std::string name = "/db/open" + std::to_string(i++) + ".dat";
    fs_.PutFile(name, bytes);
    std::unique_ptr<TvxBaseFile> g(vxCreateTableFile(name, true, bm_.get()));
    g->Open(TvxOpenMode::ReadWrite, TvxShareMode::Exclusive, false, false);
    TRaised r = Raised([&] {
      TvxReleaseHandle h;
      bm_->bmGetHeaderBlock(g.get(), nullptr, false, {}, h);
      h.Release();
    });
    EXPECT_EQ(r.Code, c.code) << r.Raw;
    if (c.code == 15415) {
      EXPECT_EQ(r.Raw,
                "Table \"" + name +
                    "\" was created with version 2.0805 of OrvaneDB, which is newer than this server's version (2.0804).");
    }
    bm_->bmRemoveFile(g.get());
    g->Close();
  }
}

// ---- allocation and freeing ---------------------------------------------------------------

TEST_F(HeaderAccessTest, FreedBlocksAreReusedLastInFirstOut) {
  TvxBaseFile* f = NewFile("/db/alloc.dat");
  TvxBlockAccess access(f, 0, "alloc", nullptr);
  TTestTransaction t(bm_.get());
  EXPECT_EQ(Allocate(access, &t, 1), 1u);
  EXPECT_EQ(Allocate(access, &t, 1), 2u);
  EXPECT_EQ(Allocate(access, &t, 2), 3u);
  EXPECT_EQ(f->GetWriterUsedBlocks(), 4u);
  EXPECT_EQ(f->GetCommittedUsedBlocks(), 1u) << "others still see the committed count";
  {
    std::vector<uint8_t> b = Block(f, &t, 3);
    EXPECT_EQ(GetU32(b.data() + 4), 3u);
    EXPECT_EQ(GetU32(b.data() + 4092), 2u) << "owner identifier at U";
  }
  Free(access, &t, 2, 1);
  Free(access, &t, 1, 1);
  {
    auto h = access.baOpenHeader(&t, false);
    EXPECT_EQ(GetU32(h->GetHeader() + 28), 2u);
    EXPECT_EQ(GetU32(h->GetHeader() + 104), 2u);
    EXPECT_EQ(GetU32(h->GetHeader() + 108), 1u);
  }
  std::vector<uint8_t> freed = Block(f, &t, 2);
  EXPECT_EQ(GetU32(freed.data() + 4092), 0u) << "a free block has no owner";
  EXPECT_EQ(Allocate(access, &t, 5), 1u);
  EXPECT_EQ(Allocate(access, &t, 5), 2u);
  EXPECT_EQ(Allocate(access, &t, 5), 4u);
  std::vector<uint8_t> reused = Block(f, &t, 2);
  EXPECT_EQ(GetU32(reused.data() + 4092), 5u);
  EXPECT_EQ(reused[17], 0) << "a reused block starts as zeros";

  // Read access may not allocate.
  auto readOnly = access.baOpenHeader(&t, false);
  TvxReleaseHandle r;
  EXPECT_EQ(Raised([&] { readOnly->AllocateBlock(&t, 1, r); }).Code, 9218);
  readOnly.reset();
  t.Commit();
  EXPECT_EQ(f->GetCommittedUsedBlocks(), 5u);
}

// A free slot (in the header, or refilled from the free-block map) that
// names a block still in use is a corrupt header: the block is never handed
// out a second time.
TEST_F(HeaderAccessTest, AFreeSlotNamingABlockInUseIsRefusedAsCorruption) {
  struct TCase {
    const char* name;
    bool cached;  // the block in use is in the cache (else read from the file)
  };
  for (const TCase& c : {TCase{"cached", true}, TCase{"on disk only", false}}) {
    SCOPED_TRACE(c.name);
    TvxBaseFile* f = NewFile(std::string("/db/slot") + (c.cached ? "1" : "2") + ".dat");
    TvxBlockAccess access(f, 0, "slot", nullptr);
    {
      TTestTransaction t(bm_.get());
      for (uint8_t tag = 1; tag <= 3; ++tag) Allocate(access, &t, 1, tag);
      Free(access, &t, 2, 1);
      t.Commit();
    }
    {
      // The header's only free slot is made to name block 3 (in use).
      TTestTransaction t(bm_.get());
      auto h = access.baOpenHeader(&t, true);
      PutU32(h->GetHeader() + 104, 3);
      h.reset();
      t.Commit();
    }
    if (!c.cached) f = Reopen(f);
    TvxBlockAccess again(f, 0, "slot", nullptr);
    TTestTransaction t(bm_.get());
    TRaised r = Raised([&] { Allocate(again, &t, 7, 0x77); });
    EXPECT_EQ(r.Code, 8961) << r.Raw;
    EXPECT_NE(r.Raw.find("in use"), std::string::npos) << r.Raw;
    std::vector<uint8_t> three = Block(f, &t, 3);
    EXPECT_EQ(GetU32(three.data() + 4092), 1u) << "block 3 still belongs to its owner";
    EXPECT_EQ(three[16], 3);
    t.Rollback();
  }
}

TEST_F(HeaderAccessTest, TheTwentyFirstFreedBlockStartsTheFreeBlockMap) {
  TvxBaseFile* f = NewFile("/db/map.dat");
  TvxBlockAccess access(f, 0, "map", nullptr);
  TTestTransaction t(bm_.get());
  for (int i = 1; i <= 30; ++i) Allocate(access, &t, 1);
  for (uint32_t b = 1; b <= 20; ++b) Free(access, &t, b, 1);
  Free(access, &t, 21, 1);
  {
    auto h = access.baOpenHeader(&t, false);
    const uint8_t* p = h->GetHeader();
    EXPECT_EQ(GetU32(p + 28), 5u) << "five numbers stay in the header";
    for (uint32_t i = 0; i < 5; ++i) EXPECT_EQ(GetU32(p + 104 + 4 * i), i + 1);
    EXPECT_EQ(GetU32(p + 24), 21u) << "the freed block itself became the map";
  }
  std::vector<uint8_t> map = Block(f, &t, 21);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(map.data()), 4), "FBMH");
  EXPECT_EQ(static_cast<int32_t>(GetU32(map.data() + 16)), -1);
  EXPECT_EQ(GetU32(map.data() + 20), (4092u - 28) / 4);
  EXPECT_EQ(GetU32(map.data() + 24), 15u);
  for (uint32_t i = 0; i < 15; ++i) EXPECT_EQ(GetU32(map.data() + 28 + 4 * i), i + 6);
  EXPECT_EQ(GetU32(map.data() + 4092), 0x7FFFFFFFu);

  // It survives a commit and a reopen.
  t.Commit();
  TvxBaseFile* g = Reopen(f);
  TvxBlockAccess again(g, 0, "map", nullptr);
  TTestTransaction u(bm_.get());
  for (uint32_t expect = 5; expect >= 1; --expect) EXPECT_EQ(Allocate(again, &u, 1), expect);
  // The header is empty now: the 15 map numbers move in and the emptied map
  // block is handed out itself.
  EXPECT_EQ(Allocate(again, &u, 7), 21u);
  {
    auto h = again.baOpenHeader(&u, false);
    EXPECT_EQ(GetU32(h->GetHeader() + 28), 15u);
    EXPECT_EQ(static_cast<int32_t>(GetU32(h->GetHeader() + 24)), -1);
  }
  std::vector<uint8_t> handedOut = Block(g, &u, 21);
  EXPECT_EQ(GetU32(handedOut.data() + 4092), 7u);
  EXPECT_EQ(Allocate(again, &u, 1), 20u) << "then the moved numbers, last first";
  u.Rollback();
}

TEST_F(HeaderAccessTest, AMapBlockWithThreeNumbersIsEmptiedAndHandedOut) {
  TvxBaseFile* f = NewFile("/db/map3.dat");
  TvxBlockAccess access(f, 0, "map3", nullptr);
  TTestTransaction t(bm_.get());
  for (int i = 1; i <= 25; ++i) Allocate(access, &t, 1);
  for (uint32_t b = 1; b <= 21; ++b) Free(access, &t, b, 1);  // map in block 21 with 6..20
  for (int i = 0; i < 5; ++i) Allocate(access, &t, 1);          // the header array is empty again
  {
    TvxReleaseHandle r;
    uint8_t* map = access.baGetBlock(&t, 21, r, true, 0x7FFFFFFF);
    PutU32(map + 24, 3);  // keep only 6, 7, 8
    r.Release();
  }
  EXPECT_EQ(Allocate(access, &t, 9), 21u);
  auto h = access.baOpenHeader(&t, false);
  EXPECT_EQ(GetU32(h->GetHeader() + 28), 3u);
  EXPECT_EQ(GetU32(h->GetHeader() + 104), 6u);
  EXPECT_EQ(GetU32(h->GetHeader() + 112), 8u);
  EXPECT_EQ(static_cast<int32_t>(GetU32(h->GetHeader() + 24)), -1);
  h.reset();
  t.Rollback();
}

TEST_F(HeaderAccessTest, AFullFileRaises9479) {
  fs_.SetVolume(vxos::TVolumeInfo{"ext4", true, 6 * 4096});
  TvxBaseFile* f = Reopen(NewFile("/db/full.dat"));
  EXPECT_EQ(f->GetMaxBlockCount(), 6u);
  TvxBlockAccess access(f, 0, "full", nullptr);
  TTestTransaction t(bm_.get());
  for (int i = 0; i < 5; ++i) Allocate(access, &t, 1);
  EXPECT_EQ(Raised([&] { Allocate(access, &t, 1); }).Code, 9479);
  EXPECT_EQ(f->GetWriterUsedBlocks(), 6u);
  t.Rollback();
}

// A block handed out zeroed reads zero from 16 up to U whatever it held:
// appended blocks (zero from the buffer manager, not cleared twice), freed
// blocks handed out again - in the same transaction or a later one, cached
// or read back from the file - and emptied free-block map blocks. Random
// runs of allocations, frees, commits and reopens on "VX!2" and "VX!1"
// files; every block is filled with a non-zero byte once it is handed out.
TEST_F(HeaderAccessTest, AZeroedBlockIsZeroPastItsHeaderWhereverItCameFrom) {
  for (const char* signature : {"VX!2", "VX!1"}) {
    for (uint32_t seed = 1; seed <= 6; ++seed) {
      SCOPED_TRACE(std::string(signature) + " seed " + std::to_string(seed));
      std::mt19937 random(seed);
      const bool v1 = signature[3] == '1';
      TvxBaseFile* f = v1 ? OpenFile("/db/zero1_" + std::to_string(seed) + ".dat", Vx1File(5, 3, 1))
                          : NewFile("/db/zero2_" + std::to_string(seed) + ".dat");
      const int32_t owner = v1 ? 0 : 3;
      const int32_t usable = f->GetUsableSize();
      std::vector<uint32_t> mine;  // blocks handed out here and not freed
      int zeroedNew = 0, zeroedReused = 0;
      std::set<uint32_t> everFreed;
      if (v1) everFreed = {3};  // Vx1File's free chain (its byte 16 is not zero)
      for (int round = 0; round < 6; ++round) {
        auto access = std::make_unique<TvxBlockAccess>(f, 0, "zero", nullptr);
        TTestTransaction t(bm_.get());
        for (int step = 0; step < 60; ++step) {
          const uint32_t pick = random() % 10;
          if (pick < 5 || mine.empty()) {
            auto header = access->baOpenHeader(&t, true);
            TvxReleaseHandle r;
            const bool zeroed = pick % 2 == 0;
            uint8_t* image = zeroed ? header->AllocateZeroedBlock(&t, owner, r) : header->AllocateBlock(&t, owner, r);
            const uint32_t block = GetU32(image + 4);
            if (zeroed) {
              const auto first = std::find_if(image + 16, image + usable, [](uint8_t b) { return b != 0; });
              EXPECT_EQ(first - image, usable) << "block " << block << ": the first byte not zero";
              ++(everFreed.count(block) ? zeroedReused : zeroedNew);
            }
            if (!v1) {
              EXPECT_EQ(static_cast<int32_t>(GetU32(image + usable)), owner);
            }
            std::memcpy(image, "VXDH", 4);
            std::memset(image + 16, static_cast<int>(1 + random() % 255), static_cast<size_t>(usable - 16));
            r.Release();
            mine.push_back(block);
          } else {
            const size_t at = random() % mine.size();
            Free(*access, &t, mine[at], owner);
            everFreed.insert(mine[at]);
            mine.erase(mine.begin() + static_cast<std::ptrdiff_t>(at));
          }
        }
        access.reset();
        t.Commit();
        if (random() % 2) f = Reopen(f);  // the next round reads freed blocks from the file
      }
      EXPECT_GT(zeroedNew, 0);
      EXPECT_GT(zeroedReused, 0) << "freed blocks were handed out zeroed again";
    }
  }
}

// ---- block checks ---------------------------------------------------------------------------

TEST_F(HeaderAccessTest, BlocksAreCheckedWhenReadAndBeforeTheyAreWritten) {
  TvxBaseFile* f = NewFile("/db/check.dat");
  f->SetHighestOwnerID(9);
  const TvxBaseFileHeaderAccessFactory* factory = f->GetHeaderAccessFactory();
  auto image = [](const char* sig, uint32_t block, int32_t owner) {
    std::vector<uint8_t> b(4096, 0);
    std::memcpy(b.data(), sig, 4);
    PutU32(b.data() + 4, block);
    PutU32(b.data() + 4092, static_cast<uint32_t>(owner));
    return b;
  };
  struct Case {
    const char* what;
    std::vector<uint8_t> image;
    uint32_t block;
    int32_t code;
    std::string text;
  } writes[] = {
      {"data block", image("VXDH", 7, 9), 7, 0, ""},
      {"wrong number", image("VXDH", 8, 1), 7, 8962,
       "Block 7 is identified as block 8 in the block header in file \"/db/check.dat\""},
      {"block 0 not VX!2", image("VX!1", 0, 0), 0, 8962, "Block 0 has not the correct signature"},
      {"map owner, other signature", image("DEAD", 4, 0x7FFFFFFF), 4, 8962,
       "Block 4 in file \"/db/check.dat\" has the BlockOwnerID of the free block map but has a signature of \"DEAD\""},
      {"overflow owner, other signature", image("VXIH", 4, 0x7FFFFFFE), 4, 8962,
       "Block 4 in file \"/db/check.dat\" has the BlockOwnerID of a child header overflow block but has a signature "
       "of \"VXIH\""},
      {"owner above the highest", image("VXIH", 4, 10), 4, 8962,
       "Expected BlockOwnerID smaller or equal to 9 but found 10 in file \"/db/check.dat\" for block 4. The header "
       "signature is \"VXIH\""},
      {"negative owner", image("VXIH", 4, -3), 4, 8962, ""},
      {"map block", image("FBMH", 4, 0x7FFFFFFF), 4, 0, ""},
  };
  for (const Case& c : writes) {
    SCOPED_TRACE(c.what);
    TRaised r = Raised([&] { factory->CheckBlockNumber(c.image.data(), c.block); });
    EXPECT_EQ(r.Code, c.code);
    if (!c.text.empty()) {
      EXPECT_EQ(r.Raw, c.text);
    }
  }

  // Reading: number and owner; a failed check leaves the block unpinned.
  TvxBlockAccess own(f, 0, "check", nullptr);
  TTestTransaction t(bm_.get());
  const uint32_t b = Allocate(own, &t, 3);
  TvxBlockAccess sub(f, 3, "check", &own);
  TvxReleaseHandle r;
  EXPECT_EQ(Raised([&] { sub.baGetBlock(&t, b, r, false, 3); }).Code, 0);
  r.Release();
  TRaised wrong = Raised([&] { sub.baGetBlock(&t, b, r, false, 4); });
  EXPECT_EQ(wrong.Code, 8962);
  EXPECT_EQ(wrong.Raw, "Expected BlockOwnerID 4 but found 3 in file \"/db/check.dat\" for block 1");
  EXPECT_FALSE(r);
  EXPECT_EQ(bm_->bmFindBlock(f, b)->GetPinCount(), 0);
  {
    TvxReleaseHandle w;
    uint8_t* p = own.baGetBlock(&t, b, w, true, 3);
    PutU32(p + 4, 99);
    w.Release();
  }
  EXPECT_EQ(Raised([&] { own.baGetBlock(&t, b, r, false, 0); }).Code, 8962);
  EXPECT_EQ(bm_->bmFindBlock(f, b)->GetPinCount(), 0);
  // Every combination of stored number and owner against the owner asked
  // for, read through the block access: the number must be the block's (a
  // stored 0 passes only when no owner is asked for), and an owner asked
  // for must be the one stored at U.
  struct Read {
    const char* what;
    uint32_t stored;
    int32_t storedOwner, asked;
    int32_t code;
    std::string text;
  };
  const std::string bad = "Block " + std::to_string(b) + " is identified as block ";
  const Read reads[] = {
      {"its owner", b, 3, 3, 0, ""},
      {"no owner asked", b, 3, 0, 0, ""},
      {"another owner stored", b, 5, 5, 0, ""},
      {"owner differs", b, 3, 4, 8962,
       "Expected BlockOwnerID 4 but found 3 in file \"/db/check.dat\" for block " + std::to_string(b)},
      {"number 0, no owner asked", 0, 3, 0, 0, ""},
      {"number 0, owner asked", 0, 3, 3, 8962, bad + "0 in the block header in file \"/db/check.dat\""},
      {"other number, no owner asked", 99, 3, 0, 8962, bad + "99 in the block header in file \"/db/check.dat\""},
      {"other number, its owner", 99, 3, 3, 8962, bad + "99 in the block header in file \"/db/check.dat\""},
  };
  for (const Read& c : reads) {
    SCOPED_TRACE(c.what);
    {
      TvxReleaseHandle w;
      uint8_t* p = bm_->bmGetBlock(f, &t, true, b, w);  // unchecked: the header is what the case writes
      PutU32(p + 4, c.stored);
      PutU32(p + 4092, static_cast<uint32_t>(c.storedOwner));
      w.Release();
    }
    TvxReleaseHandle got;
    TRaised read = Raised([&] { sub.baGetBlock(&t, b, got, false, c.asked); });
    EXPECT_EQ(read.Code, c.code);
    if (!c.text.empty()) {
      EXPECT_EQ(read.Raw, c.text);
    }
    if (c.code != 0) {
      EXPECT_FALSE(got) << "a failed check leaves the block unpinned";
    }
    got.Release();
    EXPECT_EQ(bm_->bmFindBlock(f, b)->GetPinCount(), 0);
  }
  {
    TvxReleaseHandle w;
    PutU32(bm_->bmGetBlock(f, &t, true, b, w) + 4, 99);
    w.Release();
  }
  // A block whose number does not match cannot be written either.
  t.Commit();
  f->PrepareQueuedBlocks();
  EXPECT_EQ(Raised([&] { f->WritePendingBlocks(true, nullptr); }).Code, 8962);
  f->ReleaseQueuedBlocks();
}

TEST_F(HeaderAccessTest, ValidBlockNumbersDependOnWhoAsks) {
  TvxBaseFile* f = NewFile("/db/valid.dat");
  TvxBlockAccess access(f, 0, "valid", nullptr);
  {
    TTestTransaction t(bm_.get());
    Allocate(access, &t, 1);
    t.Commit();
  }
  TTestTransaction snapshot(bm_.get(), true);
  Block(f, &snapshot, 1);  // the snapshot touches the file: it sees 2 blocks
  TTestTransaction writer(bm_.get());
  Allocate(access, &writer, 1);
  Allocate(access, &writer, 1);
  struct Case {
    const char* who;
    TvxBaseTransaction* t;
    uint32_t block;
    bool valid;
  } cases[] = {
      {"writer, block 0", &writer, 0, false}, {"writer, block 3", &writer, 3, true},
      {"writer, block 4", &writer, 4, false}, {"other, block 1", nullptr, 1, true},
      {"other, block 2", nullptr, 2, false},  {"snapshot, block 1", &snapshot, 1, true},
      {"snapshot, block 2", &snapshot, 2, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.who);
    EXPECT_EQ(access.baIsValidBlock(c.block, c.t), c.valid);
  }
  TRaised r = Raised([&] { access.baCheckValidBlock(2, nullptr); });
  EXPECT_EQ(r.Code, 15409);
  EXPECT_EQ(r.Raw, "Block number is either < 0, or >= number of blocks in file [/db/valid.dat, block 2]");
  writer.Commit();
  EXPECT_TRUE(access.baIsValidBlock(3, nullptr));
  EXPECT_FALSE(access.baIsValidBlock(3, &snapshot)) << "blocks allocated later stay invisible to a snapshot";
}

// ---- sections and child headers ---------------------------------------------------------

TEST_F(HeaderAccessTest, SectionsGrowDownwardsFromTheSectionAreaEnd) {
  TvxBaseFile* f = NewFile("/db/sect.dat");
  TvxBlockAccess access(f, 0, "sect", nullptr);
  TTestTransaction t(bm_.get());
  auto h = access.baOpenHeader(&t, true);
  EXPECT_EQ(h->FindOrAddSection("Record", 100, false, true), 4091 - 100);
  EXPECT_EQ(h->FindOrAddSection("Stream", 50, false, true), 4091 - 150);
  EXPECT_EQ(h->FindOrAddSection("stream", 50, true, true), 4091 - 150) << "may exist: found without regard to case";
  EXPECT_EQ(h->FindOrAddSection("RECORD", 100, false, false), 4091 - 100);
  // Directory bytes: "Record" 0x0F97, "Stream" 0x0F65, then 0.
  const uint8_t dir[] = {6, 'R', 'e', 'c', 'o', 'r', 'd', 0x97, 0x0F, 6, 'S', 't', 'r', 'e', 'a', 'm', 0x65, 0x0F, 0};
  EXPECT_EQ(std::memcmp(h->GetHeader() + 258, dir, sizeof dir), 0);
  struct Case {
    const char* what;
    const char* name;
    int32_t size;
    bool mayExist, forWrite;
    int32_t code;
  } cases[] = {
      {"exists, may not", "Record", 100, false, true, 10009},
      {"missing", "Blob", 10, false, false, 8712},
      {"wrong size", "Stream", 51, false, false, 8961},
      {"does not fit", "Huge", 4000, false, true, 9473},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(Raised([&] { h->FindOrAddSection(c.name, c.size, c.mayExist, c.forWrite); }).Code, c.code);
  }
  EXPECT_EQ(Raised([&] { h->FindOrAddSection("Huge", 4000, false, true); }).Raw, "File header is full");
  // The last section that still fits leaves room for the directory's end.
  const int32_t room = (4091 - 150) - (258 + 18);
  EXPECT_EQ(Raised([&] { h->FindOrAddSection("X", room - 4, false, true); }).Code, 9473);
  EXPECT_EQ(h->FindOrAddSection("X", room - 5, false, true), 258 + 18 + 5);
  EXPECT_EQ(h->GetHeader()[258 + 18 + 4], 0);
  h.reset();
  auto readOnly = access.baOpenHeader(&t, false);
  EXPECT_EQ(Raised([&] { readOnly->FindOrAddSection("New", 4, false, true); }).Code, 9218);
  readOnly.reset();
  t.Rollback();
}

TEST_F(HeaderAccessTest, SubEnginesFindTheirChildHeadersAcrossTheOverflowChain) {
  TvxBaseFile* f = NewFile("/db/sub.dat");
  f->SetHighestOwnerID(100);
  TvxBlockAccess own(f, 0, "sub", nullptr);
  std::vector<int32_t> owners;
  for (int32_t o = 1; o <= 40; ++o) owners.push_back(o * 2);
  std::shuffle(owners.begin(), owners.end(), std::mt19937(7));
  std::map<int32_t, uint32_t> headers;
  TTestTransaction t(bm_.get());
  for (int32_t o : owners) {
    TvxBlockAccess sub(f, o, "sub", &own);
    auto h = sub.baOpenHeader(&t, true);
    headers[o] = sub.GetHeaderBlock();
    // Each child header has its own directory.
    EXPECT_EQ(h->FindOrAddSection("Mine", 8, false, true), 4092 - 1 - 8);
    PutU32(h->GetHeader() + 4092 - 9, static_cast<uint32_t>(o));
  }
  {
    auto h = own.baOpenHeader(&t, false);
    const int32_t s = h->FindOrAddSection("SubHeaders", 253, false, false);
    const uint8_t* p = h->GetHeader() + s;
    EXPECT_EQ(p[252], 31);
    for (int i = 0; i < 31; ++i) EXPECT_EQ(static_cast<int32_t>(GetU32(p + 8 * i)), 2 * (i + 1));
    const uint32_t overflow = GetU32(p + 248);
    ASSERT_NE(overflow, 0u);
    std::vector<uint8_t> chof = Block(f, &t, overflow);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(chof.data()), 4), "CHOF");
    EXPECT_EQ(GetU32(chof.data() + 4092), 0x7FFFFFFEu);
    EXPECT_EQ(vxsr::GetU16(chof.data() + 20), (4092 - 24) / 8);
    EXPECT_EQ(vxsr::GetU16(chof.data() + 22), 9);
    for (int i = 0; i < 9; ++i) EXPECT_EQ(static_cast<int32_t>(GetU32(chof.data() + 24 + 8 * i)), 64 + 2 * i);
  }
  t.Commit();
  // Fresh block accesses without a transaction find the same child headers.
  TvxBaseFile* g = Reopen(f);
  g->SetHighestOwnerID(100);
  TvxBlockAccess own2(g, 0, "sub", nullptr);
  for (const auto& [o, block] : headers) {
    SCOPED_TRACE(o);
    TvxBlockAccess sub(g, o, "sub", &own2);
    auto h = sub.baOpenHeader(nullptr, false);
    EXPECT_EQ(sub.GetHeaderBlock(), block);
    const int32_t s = h->FindOrAddSection("Mine", 8, false, false);
    EXPECT_EQ(static_cast<int32_t>(GetU32(h->GetHeader() + s)), o);
  }
  TvxBlockAccess missing(g, 3, "sub", &own2);
  EXPECT_EQ(Raised([&] { missing.baOpenHeader(nullptr, false); }).Code, 8961);
}

TEST_F(HeaderAccessTest, TheThirtySecondChildHeaderSpillsTheHighestEntry) {
  TvxBaseFile* f = NewFile("/db/spill.dat");
  f->SetHighestOwnerID(100);
  TvxBlockAccess own(f, 0, "spill", nullptr);
  TTestTransaction t(bm_.get());
  for (int32_t o = 2; o <= 32; ++o) {
    TvxBlockAccess sub(f, o, "spill", &own);
    sub.baOpenHeader(&t, true);
  }
  TvxBlockAccess first(f, 1, "spill", &own);
  first.baOpenHeader(&t, true);
  auto h = own.baOpenHeader(&t, false);
  const uint8_t* p = h->GetHeader() + h->FindOrAddSection("SubHeaders", 253, false, false);
  EXPECT_EQ(GetU32(p), 1u);
  EXPECT_EQ(GetU32(p + 8 * 30), 31u);
  std::vector<uint8_t> chof = Block(f, &t, GetU32(p + 248));
  EXPECT_EQ(vxsr::GetU16(chof.data() + 22), 1);
  EXPECT_EQ(GetU32(chof.data() + 24), 32u) << "the highest entry moved out";
  h.reset();
  t.Rollback();
}

TEST_F(HeaderAccessTest, ChangingThePasswordReKeysTheKeyCheckArea) {
  TvxBaseFile* plain = NewFile("/db/plain.dat");
  TvxBaseFile* secret = NewFile("/db/secret.dat", "VX!2", 0, "vx1xDefault");
  TvxBlockAccess plainAccess(plain, 0, "plain", nullptr);
  TvxBlockAccess own(secret, 0, "secret", nullptr);
  TvxBlockAccess sub(secret, 1, "secret", &own);
  {
    TTestTransaction t(bm_.get());
    Allocate(own, &t, 1, 0x5C);
    t.Commit();
  }
  const std::vector<uint8_t> before = Block(secret, nullptr, 0);
  TTestTransaction t(bm_.get());
  EXPECT_EQ(Raised([&] { plainAccess.baChangePassword(&t, "new"); }).Code, 12289) << "not encrypted";
  EXPECT_EQ(Raised([&] { sub.baChangePassword(&t, "new"); }).Code, 12289) << "not the file's own access";
  own.baChangePassword(&t, "new");
  const std::vector<uint8_t> after = Block(secret, &t, 0);
  EXPECT_FALSE(std::equal(after.begin() + 4027, after.begin() + 4075, before.begin() + 4027)) << "key check area";
  EXPECT_TRUE(std::equal(after.begin() + 16, after.begin() + 4027, before.begin() + 16)) << "the rest of block 0";
  t.Commit();
  Flush(secret);
  const std::vector<uint8_t> bytes = fs_.Contents("/db/secret.dat");
  bm_->bmRemoveFile(secret);
  secret->Close();
  // The new phrase opens the file and its blocks read as before; no phrase does not.
  struct Case {
    TvxPassPhrases phrases;
    int32_t code;
  } cases[] = {{{"new"}, 0}, {{}, 10015}};
  for (const Case& c : cases) {
    fs_.PutFile("/db/secret2.dat", bytes);
    std::unique_ptr<TvxBaseFile> g(vxCreateTableFile("/db/secret2.dat", true, bm_.get()));
    g->Open(TvxOpenMode::ReadWrite, TvxShareMode::Exclusive, false, false);
    TRaised r = Raised([&] {
      TvxReleaseHandle h;
      bm_->bmGetHeaderBlock(g.get(), nullptr, false, c.phrases, h);
      h.Release();
    });
    EXPECT_EQ(r.Code, c.code);
    if (!c.code) {
      EXPECT_EQ(Block(g.get(), nullptr, 1)[16], 0x5C);
    }
    bm_->bmRemoveFile(g.get());
    g->Close();
  }
}

}  // namespace
