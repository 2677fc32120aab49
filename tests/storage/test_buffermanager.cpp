// Tests of vxsrBufferManager (and the tiers of vxsrTemporaryStorageBase).
//
// The buffer manager: block versions (committed, changed, snapshot),
// snapshot reads, the header on first access, memory tiers, eviction within
// the budget, temporary storage and statistics.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <mutex>
#include <random>
#include <thread>
#include <type_traits>
#include <vector>

#include "storage_test_util.h"
#include "vxosMemoryStatus.h"
#include "vxseHeaderAccess.h"
#include "vxseTemporaryStorageChunked.h"
#include "vxsrTemporaryStorageBase.h"

using namespace vxtest;

namespace {

constexpr int32_t kBlock = 4096;

std::vector<uint8_t> FileImage(uint32_t blocks, uint64_t headerSequence = 0, uint32_t creator = 20000) {
  std::vector<uint8_t> image(static_cast<size_t>(blocks) * kBlock, 0);
  std::memcpy(image.data(), "TST!", 4);
  for (int i = 0; i < 8; ++i) image[8 + i] = static_cast<uint8_t>(headerSequence >> (8 * i));
  PutU32(image.data() + 32, blocks);
  PutU32(image.data() + 36, creator);
  for (uint32_t b = 1; b < blocks; ++b) {
    uint8_t* p = image.data() + static_cast<size_t>(b) * kBlock;
    std::memcpy(p, "DATA", 4);
    PutU32(p + 4, b);
    std::memset(p + 16, static_cast<uint8_t>(b), kBlock - 16);
  }
  return image;
}

// Memory figures the tests choose.
struct TFakeMemory {
  static vxos::TMemoryStatus& Status() {
    static vxos::TMemoryStatus s;
    return s;
  }
  static bool& Ok() {
    static bool ok = true;
    return ok;
  }
  static bool Source(vxos::TMemoryStatus& s) {
    s = Status();
    return Ok();
  }
  TFakeMemory(uint64_t totalPhysMb, uint64_t availPhysMb, uint64_t availVirtualMb) {
    Status().TotalPhys = totalPhysMb << 20;
    Status().AvailPhys = availPhysMb << 20;
    Status().TotalVirtual = uint64_t{1} << 47;
    Status().AvailVirtual = availVirtualMb << 20;
    Ok() = true;
    vxos::SetMemoryStatusSource(&TFakeMemory::Source);
  }
  ~TFakeMemory() { vxos::SetMemoryStatusSource(nullptr); }
};

class BufferManagerTest : public StorageFixture {
 protected:
  void SetUp() override {
    StorageFixture::SetUp();
    bm_ = std::make_unique<TvxBufferManager>("/tmp");
  }
  void TearDown() override {
    files_.clear();
    bm_.reset();
    StorageFixture::TearDown();
  }
  TvxBaseFile* OpenTable(const std::string& name, uint32_t blocks, uint8_t flags = 0) {
    if (!(flags & vxFileInMemory)) fs_.PutFile(name, FileImage(blocks));
    files_.emplace_back(vxCreateTableFile(name, true, bm_.get()));
    TvxBaseFile* f = files_.back().get();
    f->SetFlags(flags);
    if (!(flags & vxFileInMemory)) f->Open(TvxOpenMode::ReadWrite, TvxShareMode::Exclusive, false, false);
    return f;
  }
  // Byte 100 of the block as `t` sees it (null: no transaction).
  int Peek(TvxBaseFile* f, TvxBaseTransaction* t, uint32_t block) {
    TvxReleaseHandle r;
    const uint8_t* p = bm_->bmGetBlock(f, t, false, block, r);
    int v = p[100];
    r.Release();
    return v;
  }
  void Poke(TvxBaseFile* f, TvxBaseTransaction* t, uint32_t block, uint8_t value) {
    TvxReleaseHandle r;
    uint8_t* p = bm_->bmGetBlock(f, t, true, block, r);
    std::memset(p + 16, value, kBlock - 16);
    r.Release();
  }
  void ReadHeader(TvxBaseFile* f) {
    TvxReleaseHandle r;
    bm_->bmGetHeaderBlock(f, nullptr, false, {}, r);
    r.Release();
  }

  // Blocks a pass over a file must leave as they are: 30 committed and
  // still queued (0xAA; the disk still holds 30), 40 changed by an open
  // transaction (0xBB), 50 pinned.
  struct THeldBlocks {
    explicit THeldBlocks(TvxBufferManager* bm) : Committed(bm), Open(bm) {}
    TTestTransaction Committed, Open;
    TvxReleaseHandle Pinned;
    const uint8_t* Fifty = nullptr;
  };
  void HoldBlocks(TvxBaseFile* f, THeldBlocks& held) {
    Poke(f, &held.Committed, 30, 0xAA);
    held.Committed.Commit();
    Poke(f, &held.Open, 40, 0xBB);
    held.Fifty = bm_->bmGetBlock(f, nullptr, false, 50, held.Pinned);
  }
  // How many of the blocks 1-399 of `f` hold an image.
  int Images(TvxBaseFile* f) {
    int n = 0;
    for (uint32_t b = 1; b < 400; ++b)
      if (TvxReadOnlyBlock* r = bm_->bmFindBlock(f, b); r && r->GetCacheBlock()) ++n;
    return n;
  }

  // A table file of `blocks` blocks put on the disk, opened exclusively
  // and its header read, owned by the caller.
  std::unique_ptr<TvxBaseFile> PutAndOpen(const std::string& name, uint32_t blocks, uint64_t headerSequence = 0) {
    fs_.PutFile(name, FileImage(blocks, headerSequence));
    std::unique_ptr<TvxBaseFile> f(vxCreateTableFile(name, true, bm_.get()));
    f->Open(TvxOpenMode::ReadWrite, TvxShareMode::Exclusive, false, false);
    ReadHeader(f.get());
    return f;
  }

  std::unique_ptr<TvxBufferManager> bm_;
  std::vector<std::unique_ptr<TvxBaseFile>> files_;
};

// ---- versions ------------------------------------------------------------------------------

TEST_F(BufferManagerTest, WriterSeesItsChangesOthersSeeTheCommittedVersion) {
  TvxBaseFile* f = OpenTable("/db/v.dat", 10);
  ReadHeader(f);
  EXPECT_EQ(Peek(f, nullptr, 3), 3);
  EXPECT_EQ(bm_->GetBlocksRead(), 9u) << "block 3 with its cluster, 1-9 (472)";
  TTestTransaction w(bm_.get()), other(bm_.get());
  {
    TvxReleaseHandle r;
    uint8_t* p = bm_->bmGetBlock(f, &w, true, 3, r);
    EXPECT_EQ(GetU64(p + 8), w.GetSequence()) << "a changed version carries its transaction's sequence number";
    EXPECT_EQ(p[100], 3) << "it starts as a copy of the committed image";
    std::memset(p + 16, 0xAA, kBlock - 16);
    r.Release(p);
    EXPECT_EQ(p, nullptr);
  }
  TvxReadOnlyBlock* b = bm_->bmFindBlock(f, 3);
  EXPECT_EQ(b->GetWriter(), &w);
  EXPECT_EQ(f->GetWriter(), &w);
  EXPECT_EQ(Peek(f, &w, 3), 0xAA);
  EXPECT_EQ(Peek(f, &other, 3), 3);
  EXPECT_EQ(Peek(f, nullptr, 3), 3);
  // A nested level gets its own version; dropping the level brings the outer one back.
  w.StartLevel();
  Poke(f, &w, 3, 0xBB);
  EXPECT_EQ(b->GetNewest()->GetOuter()->GetLevel()->GetLevelNo(), 0);
  EXPECT_EQ(Peek(f, &w, 3), 0xBB);
  w.RollbackLevel();
  EXPECT_EQ(Peek(f, &w, 3), 0xAA);
  Poke(f, &w, 3, 0xAC);  // same level: same version
  EXPECT_EQ(b->GetNewest()->GetOuter(), nullptr);
  w.Commit();
  EXPECT_EQ(b->GetWriter(), nullptr);
  EXPECT_EQ(b->GetNewest(), nullptr);
  EXPECT_TRUE(b->IsQueued());
  EXPECT_EQ(b->GetVersion(), w.GetSequence());
  EXPECT_EQ(Peek(f, &other, 3), 0xAC);
  EXPECT_EQ(Peek(f, nullptr, 3), 0xAC);
  EXPECT_EQ(b->GetPinCount(), 0);
}

TEST_F(BufferManagerTest, AnotherTransactionCannotChangeABlockBeingChanged) {
  TvxBaseFile* f = OpenTable("/db/c.dat", 10);
  TTestTransaction a(bm_.get()), b(bm_.get());
  Poke(f, &a, 4, 1);
  EXPECT_EQ(Raised([&] { Poke(f, &b, 4, 2); }).Code, 10255);
  EXPECT_EQ(Raised([&] { Poke(f, &b, 5, 2); }).Code, 10255) << "the file has its writer";
  EXPECT_EQ(Raised([&] { Poke(f, nullptr, 5, 2); }).Code, 9986);
  a.Rollback();
  Poke(f, &b, 4, 2);
  b.Commit();
  EXPECT_EQ(Peek(f, nullptr, 4), 2);
}

TEST_F(BufferManagerTest, EmptyBlocksReadAsZerosAndAreNeverReadFromDisk) {
  TvxBaseFile* f = OpenTable("/db/e.dat", 10);
  ReadHeader(f);
  const int reads = fs_.Calls(TFaultFileSystem::OpRead);
  TTestTransaction w(bm_.get()), other(bm_.get());
  {
    TvxReleaseHandle r;
    uint8_t* p = bm_->bmGetNewBlock(f, &w, 12, r);
    EXPECT_EQ(p[100], 0);
    EXPECT_EQ(GetU64(p + 8), w.GetSequence());
    r.Release();
  }
  EXPECT_EQ(Peek(f, &other, 12), 0);
  EXPECT_TRUE(bm_->bmFindBlock(f, 12)->IsEmpty());
  EXPECT_EQ(fs_.Calls(TFaultFileSystem::OpRead), reads);
  EXPECT_EQ(bm_->GetBlocksRead(), 0u);
  // Discarded: the writer reads zeros again.
  Poke(f, &w, 12, 9);
  bm_->bmDiscardBlock(f, 12, &w);
  EXPECT_EQ(Peek(f, &w, 12), 0);
  w.Rollback();
  EXPECT_EQ(bm_->bmFindBlock(f, 12), nullptr) << "an empty block only the writer had created goes with the rollback";
}

TEST_F(BufferManagerTest, ABlockHandedOutAgainWhileStillPinnedKeepsTheHoldersMemory) {
  // A damaged free-block map can give a block that is still in use to a new
  // allocation: the holder's pointer must stay valid (it reads zeros).
  TvxBaseFile* f = OpenTable("/db/again.dat", 10);
  TTestTransaction w(bm_.get());
  Poke(f, &w, 7, 0x42);
  TvxReleaseHandle holder;
  const uint8_t* held = bm_->bmGetBlock(f, &w, true, 7, holder);
  EXPECT_EQ(held[100], 0x42);
  bm_->bmDiscardBlock(f, 7, &w);
  TvxReleaseHandle again;
  uint8_t* fresh = bm_->bmGetNewBlock(f, &w, 7, again);
  EXPECT_EQ(fresh, held) << "the writer's own image is reused, not freed under the holder";
  EXPECT_EQ(held[100], 0);
  again.Release();
  holder.Release();
  w.Rollback();
}

TEST_F(BufferManagerTest, APinnedImageStaysAsItWasHandedOutAcrossACommit) {
  TvxBaseFile* f = OpenTable("/db/pin.dat", 10);
  TvxReleaseHandle reader;
  const uint8_t* seen = bm_->bmGetBlock(f, nullptr, false, 6, reader);
  TTestTransaction w(bm_.get());
  Poke(f, &w, 6, 0x66);
  w.Commit();
  EXPECT_EQ(seen[100], 6) << "the reader's image neither changes nor goes";
  EXPECT_EQ(Peek(f, nullptr, 6), 0x66) << "a new reader sees the commit";
  EXPECT_EQ(bm_->GetRetiredCount(), 1);
  reader.Release();
  bm_->bmTrimCache(false);
  EXPECT_EQ(bm_->GetRetiredCount(), 0) << "freed once the block is no longer pinned";
}

TEST_F(BufferManagerTest, ReleaseListReleasesEveryImage) {
  TvxBaseFile* f = OpenTable("/db/rl.dat", 10);
  {
    TvxReleaseList list;
    for (uint32_t b = 1; b <= 3; ++b) {
      TvxReleaseHandle r;
      uint8_t* p = bm_->bmGetBlock(f, nullptr, false, b, r);
      list.Add(p, r);
      EXPECT_FALSE(r) << "the list took the handle";
    }
    EXPECT_EQ(bm_->bmFindBlock(f, 2)->GetPinCount(), 1);
    list.ReleaseAll();
    EXPECT_EQ(bm_->bmFindBlock(f, 2)->GetPinCount(), 0);
    TvxReleaseHandle r;
    list.Add(bm_->bmGetBlock(f, nullptr, false, 1, r), r);
  }
  EXPECT_EQ(bm_->bmFindBlock(f, 1)->GetPinCount(), 0) << "destruction releases";
}

TEST_F(BufferManagerTest, InMemoryFilesNeverTouchTheOperatingSystem) {
  TvxBaseFile* f = OpenTable("/db/mem.dat", 0, vxFileInMemory);
  f->Open(TvxOpenMode::ReadWrite, TvxShareMode::Exclusive, false, true);
  const int calls = fs_.Calls(TFaultFileSystem::OpAll);
  ReadHeader(f);
  EXPECT_EQ(Peek(f, nullptr, 5), 0);
  TTestTransaction w(bm_.get());
  Poke(f, &w, 5, 0x55);
  w.Commit();
  EXPECT_EQ(Peek(f, nullptr, 5), 0x55);
  EXPECT_FALSE(bm_->bmFindBlock(f, 5)->IsQueued());
  EXPECT_EQ(fs_.Calls(TFaultFileSystem::OpAll), calls);
  f->Close();
}

// ---- snapshots -------------------------------------------------------------------------------

TEST_F(BufferManagerTest, SnapshotKeepsReadingTheBlockAsItWasWhenItTouchedTheFile) {
  TvxBaseFile* f = OpenTable("/db/s.dat", 10);
  std::atomic<int32_t> kept{0};
  f->SetKeptSnapshotCounter(&kept);
  auto s1 = std::make_unique<TTestTransaction>(bm_.get(), true);
  EXPECT_EQ(Peek(f, s1.get(), 1), 1);  // s1 touches the file; block 7 is not even cached yet
  {
    TTestTransaction w(bm_.get());
    Poke(f, &w, 7, 0x77);
    w.Commit();
  }
  EXPECT_EQ(Peek(f, s1.get(), 7), 7) << "the old block 7";
  EXPECT_EQ(Peek(f, nullptr, 7), 0x77);
  TTestTransaction s2(bm_.get(), true);
  EXPECT_EQ(s2.GetSnapshotId(), 1);
  EXPECT_EQ(Peek(f, &s2, 7), 0x77) << "a snapshot that touches the file afterwards reads the new one";
  {
    TTestTransaction w(bm_.get());
    Poke(f, &w, 7, 0x88);
    w.Commit();
  }
  EXPECT_EQ(Peek(f, s1.get(), 7), 7);
  EXPECT_EQ(Peek(f, &s2, 7), 0x77);
  TTestTransaction s3(bm_.get(), true);
  EXPECT_EQ(Peek(f, &s3, 7), 0x88);
  EXPECT_EQ(kept.load(), 2);
  s1.reset();
  EXPECT_EQ(kept.load(), 1) << "a snapshot nobody links to is freed";
  EXPECT_EQ(Peek(f, &s2, 7), 0x77);
}

TEST_F(BufferManagerTest, SnapshotLinkRecordsTheBlocksThatExistedWhenItCame) {
  TvxBaseFile* f = OpenTable("/db/n.dat", 10);
  ReadHeader(f);
  TTestTransaction s1(bm_.get(), true);
  Peek(f, &s1, 1);
  {
    TTestTransaction w(bm_.get());
    TvxReleaseHandle r;
    uint8_t* h = bm_->bmGetBlock(f, &w, true, 0, r);
    PutU32(h + 32, 11);  // block 10 allocated
    r.Release();
    uint8_t* p = bm_->bmGetNewBlock(f, &w, 10, r);
    PutU32(p + 4, 10);
    r.Release();
    w.Commit();
  }
  EXPECT_EQ(f->GetCommittedUsedBlocks(), 11u);
  ASSERT_NE(f->GetSnapshotLink(s1.GetSnapshotId()), nullptr);
  EXPECT_EQ(f->GetSnapshotLink(s1.GetSnapshotId())->GetUsedBlocks(), 10u) << "block 10 is invisible to s1";
  TTestTransaction s2(bm_.get(), true);
  Peek(f, &s2, 1);
  EXPECT_EQ(f->GetSnapshotLink(s2.GetSnapshotId())->GetUsedBlocks(), 11u);
  {
    TvxReleaseHandle r;
    const uint8_t* h = bm_->bmGetHeaderBlock(f, &s1, false, {}, r);
    EXPECT_EQ(GetU32(h + 32), 10u) << "s1's header is the old one too";
    r.Release();
  }
}

TEST_F(BufferManagerTest, SnapshotIdsAreReusedLowestFirst) {
  std::vector<std::unique_ptr<TTestTransaction>> s;
  for (int i = 0; i < 3; ++i) s.push_back(std::make_unique<TTestTransaction>(bm_.get(), true));
  EXPECT_EQ(s[0]->GetSnapshotId(), 0);
  EXPECT_EQ(s[2]->GetSnapshotId(), 2);
  s[1].reset();
  TTestTransaction next(bm_.get(), true);
  EXPECT_EQ(next.GetSnapshotId(), 1);
  for (int i = 0; i < 6; ++i) s.push_back(std::make_unique<TTestTransaction>(bm_.get(), true));
  EXPECT_EQ(s.back()->GetSnapshotId(), 8) << "the ninth id starts a second byte";
  EXPECT_EQ(bm_->bmSnapshotCount(), 9);
  s.clear();
  EXPECT_EQ(bm_->bmSnapshotCount(), 1);
  TTestTransaction plain(bm_.get());
  EXPECT_EQ(plain.GetSnapshotId(), -1);
}

// ---- the header on first access -------------------------------------------------------------

TEST_F(BufferManagerTest, HeaderIsReadOnFirstAccessAndRaisesTheSequence) {
  fs_.PutFile("/db/h.dat", FileImage(4, 5000));
  files_.emplace_back(vxCreateTableFile("/db/h.dat", true, bm_.get()));
  TvxBaseFile* f = files_.back().get();
  f->Open(TvxOpenMode::ReadWrite, TvxShareMode::Exclusive, false, false);
  EXPECT_EQ(bm_->bmGetSequence(), 0u);
  ReadHeader(f);
  EXPECT_EQ(f->GetHeaderSignature(), "TST!");
  EXPECT_EQ(f->GetCommittedUsedBlocks(), 4u);
  EXPECT_NE(f->GetHeaderAccessFactory(), nullptr);
  EXPECT_EQ(bm_->bmGetSequence(), 5000u);
  TTestTransaction t(bm_.get());
  EXPECT_EQ(t.GetSequence(), 5001u);
}

TEST_F(BufferManagerTest, HeaderFailuresLeaveNothingCached) {
  struct Case {
    const char* what;
    std::vector<uint8_t> image;
    bool unregister;
    int32_t code;
    std::string text;
  };
  std::vector<uint8_t> foreign = FileImage(2);
  std::memcpy(foreign.data(), "ABCD", 4);
  const Case cases[] = {
      {"unknown signature", foreign, false, 9992,
       "\"/db/x.dat\" is not a OrvaneDB formatted file, or its file header is corrupt"},
      {"newer table", FileImage(2, 0, 20900), false, 15415,
       "Table \"/db/x.dat\" was created with version 2.0900 of OrvaneDB, which is newer than this server's version "
       "(2.0804)."},
      {"no formats", FileImage(2), true, 15414, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.unregister) {
      vxUnregisterHeaderAccessFactory(&TTestHeaderFactory::Create);
      vxseHeaderAccessFini();
    }
    fs_.PutFile("/db/x.dat", c.image);
    std::unique_ptr<TvxBaseFile> f(vxCreateTableFile("/db/x.dat", true, bm_.get()));
    f->Open(TvxOpenMode::ReadWrite, TvxShareMode::Exclusive, false, false);
    TRaised r = Raised([&] { ReadHeader(f.get()); });
    EXPECT_EQ(r.Code, c.code);
    if (!c.text.empty()) {
      EXPECT_EQ(r.Raw, c.text);
    }
    EXPECT_EQ(bm_->bmFindBlock(f.get(), 0), nullptr);
    EXPECT_EQ(f->GetHeaderAccessFactory(), nullptr);
    f->Close();
    if (c.unregister) {
      vxRegisterHeaderAccessFactory(&TTestHeaderFactory::Create, "TST!");
      vxseHeaderAccessInit();
    }
  }
}

TEST_F(BufferManagerTest, RemovingAFileFreesAllItsVersions) {
  TvxBaseFile* f = OpenTable("/db/r.dat", 10);
  TTestTransaction s(bm_.get(), true), w(bm_.get());
  Peek(f, &s, 2);
  Poke(f, &w, 2, 1);
  {
    TvxReleaseHandle r;
    bm_->bmGetNewBlock(f, &w, 300000, r);  // deep in the lookup tree
    r.Release();
  }
  EXPECT_NE(bm_->bmFindBlock(f, 300000), nullptr);
  bm_->bmRemoveFile(f);
  EXPECT_EQ(bm_->bmFindBlock(f, 2), nullptr);
  EXPECT_EQ(bm_->bmFindBlock(f, 300000), nullptr);
  EXPECT_EQ(f->GetWriter(), nullptr);
  EXPECT_EQ(w.GetWrittenCount(), 0);
  EXPECT_EQ(bm_->GetUsed(TvxTier::Mapped, TvxListKind::Recently) + bm_->GetUsed(TvxTier::Mapped, TvxListKind::Frequently), 0);
}

// ---- parked files ----------------------------------------------------------------------------------

// A closed file parked with its blocks comes back by name; its blocks serve
// again only when the file on disk is as the cache left it.
TEST_F(BufferManagerTest, AParkedFileIsRevivedOnlyWhenTheDiskStillShowsTheCache) {
  struct TCase {
    const char* What;
    std::function<void(std::vector<uint8_t>&)> Change;  // applied to the file's bytes while parked
    bool Revived;
  };
  const TCase cases[] = {
      {"unchanged", [](std::vector<uint8_t>&) {}, true},
      {"another writer's sequence number", [](std::vector<uint8_t>& b) { b[8] ^= 1; }, false},
      {"another used-block count", [](std::vector<uint8_t>& b) { PutU32(b.data() + 32, 9); }, false},
      {"another creator version", [](std::vector<uint8_t>& b) { PutU32(b.data() + 36, 20001); }, false},
      {"grown without a header change", [](std::vector<uint8_t>& b) { b.resize(b.size() + kBlock); }, false},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.What);
    const std::string name = "/db/park.dat";
    std::unique_ptr<TvxBaseFile> f = PutAndOpen(name, 8, 700);
    for (uint32_t b = 1; b < 8; ++b) EXPECT_EQ(Peek(f.get(), nullptr, b), static_cast<int>(b));
    bm_->bmParkFile(std::move(f));
    EXPECT_EQ(bm_->GetParkedFileCount(), 1);
    EXPECT_EQ(fs_.OpenHandles(), 0) << "a parked file holds no handle";
    bm_->bmCheckInvariants();
    std::vector<uint8_t> bytes = fs_.Contents(name);
    c.Change(bytes);
    fs_.PutFile(name, bytes);

    f = bm_->bmUnparkFile(name);
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(bm_->GetParkedFileCount(), 0);
    f->Open(TvxOpenMode::ReadWrite, TvxShareMode::Exclusive, false, false);
    const int reads = fs_.Calls(TFaultFileSystem::OpRead);
    EXPECT_EQ(bm_->bmReviveFile(f.get()), c.Revived);
    EXPECT_EQ(fs_.Calls(TFaultFileSystem::OpRead), reads + 1) << "the revival reads the header bytes only";
    const uint64_t blocks = bm_->GetBlocksRead();
    if (c.Revived) {
      ReadHeader(f.get());
      for (uint32_t b = 1; b < 8; ++b) EXPECT_EQ(Peek(f.get(), nullptr, b), static_cast<int>(b));
      EXPECT_EQ(bm_->GetBlocksRead(), blocks);
      EXPECT_EQ(fs_.Calls(TFaultFileSystem::OpRead), reads + 1);
    } else {
      EXPECT_EQ(bm_->bmFindBlock(f.get(), 0), nullptr);
      EXPECT_EQ(bm_->bmFindBlock(f.get(), 3), nullptr);
    }
    bm_->bmCheckInvariants();
    f->Close();
    bm_->bmRemoveFile(f.get());
  }
}

// A revived file that nothing wrote since is parked with the length and
// time its revival read (no second look at the file); one written since is
// parked with what its close finds, so the next revival keeps its blocks.
TEST_F(BufferManagerTest, AFileParksWithWhatItsRevivalReadUnlessWrittenSince) {
  struct TCase {
    const char* What;
    std::function<void(TvxBaseFile*)> Change;  // while open after the revival
    int Looks;                                 // length and time read by the park
  };
  const TCase cases[] = {
      {"not written", [](TvxBaseFile*) {}, 0},
      {"grown", [](TvxBaseFile* f) { f->SetFileLength(9 * kBlock); }, 1},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.What);
    const std::string name = "/db/again.dat";
    std::unique_ptr<TvxBaseFile> f = PutAndOpen(name, 8, 700);
    for (uint32_t b = 1; b < 8; ++b) Peek(f.get(), nullptr, b);
    bm_->bmParkFile(std::move(f));
    for (int round = 0; round < 2; ++round) {
      f = bm_->bmUnparkFile(name);
      ASSERT_NE(f, nullptr);
      f->Open(TvxOpenMode::ReadWrite, TvxShareMode::Exclusive, false, false);
      ASSERT_TRUE(bm_->bmReviveFile(f.get())) << "round " << round;
      if (round == 1) break;
      c.Change(f.get());
      const int looks = fs_.Calls(TFaultFileSystem::OpGetSize);
      bm_->bmParkFile(std::move(f));
      EXPECT_EQ(bm_->GetParkedFileCount(), 1);
      EXPECT_EQ(fs_.Calls(TFaultFileSystem::OpGetSize), looks + c.Looks);
    }
    EXPECT_EQ(Peek(f.get(), nullptr, 3), 3);
    f->Close();
    bm_->bmRemoveFile(f.get());
  }
}

// Only a file nobody uses any more is parked (P1), only one that caches
// more than its header (P3); a later file of the same name replaces the
// parked one, and dropping by prefix ignores the letter case (P4).
TEST_F(BufferManagerTest, ParkingTakesOnlyUnusedFilesAndDroppingFreesThem) {
  auto make = [&](const std::string& name, bool data) {
    std::unique_ptr<TvxBaseFile> f = PutAndOpen(name, 4);
    if (data) Peek(f.get(), nullptr, 2);
    return f;
  };
  {
    std::unique_ptr<TvxBaseFile> f = make("/db/a.dat", true);
    TTestTransaction w(bm_.get());
    Poke(f.get(), &w, 2, 9);  // changed, not committed
    bm_->bmParkFile(std::move(f));
    EXPECT_EQ(bm_->GetParkedFileCount(), 0);
    EXPECT_EQ(w.GetWrittenCount(), 0) << "the file and its versions are gone";
    EXPECT_EQ(w.GetFirstFile(), nullptr);
  }
  {
    std::unique_ptr<TvxBaseFile> f = make("/db/a.dat", true);
    TvxReleaseHandle pinned;
    bm_->bmGetBlock(f.get(), nullptr, false, 3, pinned);
    std::unique_ptr<TvxBaseFile> g = make("/db/b.dat", false);  // the header only
    bm_->bmParkFile(std::move(g));
    EXPECT_EQ(bm_->GetParkedFileCount(), 0);
    pinned.Release();
    bm_->bmParkFile(std::move(f));
    EXPECT_EQ(bm_->GetParkedFileCount(), 1);
  }
  bm_->bmParkFile(make("/db/a.dat", true));  // replaces the parked one
  bm_->bmParkFile(make("/db/ab.dat", true));
  bm_->bmParkFile(make("/db/c.dat", true));
  EXPECT_EQ(bm_->GetParkedFileCount(), 3);
  bm_->bmCheckInvariants();
  bm_->bmDropParkedFiles("/DB/A.");
  EXPECT_EQ(bm_->GetParkedFileCount(), 2);
  EXPECT_EQ(bm_->bmUnparkFile("/db/a.dat"), nullptr);
  EXPECT_NE(bm_->bmUnparkFile("/db/ab.dat"), nullptr);
  bm_->bmDropParkedFiles({});
  EXPECT_EQ(bm_->GetParkedFileCount(), 0);
  EXPECT_EQ(bm_->GetUsed(TvxTier::Mapped, TvxListKind::Recently) + bm_->GetUsed(TvxTier::Mapped, TvxListKind::Frequently),
            0);
}

// Whatever held a block of a file - a pin of a miss or of a hit, a block
// queued by a commit, a snapshot kept for a reader - the structure check
// holds while it does, and once the hold ends the file parks (P1).
TEST_F(BufferManagerTest, AFileParksOnceNothingHoldsItsBlocks) {
  struct TCase {
    const char* What;
    // Takes the hold; answers what lets it go.
    std::function<std::function<void()>(TvxBaseFile*)> Hold;
  };
  const TCase cases[] = {
      {"a pin of a miss",
       [&](TvxBaseFile* f) -> std::function<void()> {
         auto r = std::make_shared<TvxReleaseHandle>();
         bm_->bmGetBlock(f, nullptr, false, 5, *r);
         EXPECT_FALSE(r->Hit);
         return [r] { r->Release(); };
       }},
      {"a pin of a hit",
       [&](TvxBaseFile* f) -> std::function<void()> {
         Peek(f, nullptr, 5);
         auto r = std::make_shared<TvxReleaseHandle>();
         bm_->bmGetBlock(f, nullptr, false, 5, *r);
         EXPECT_TRUE(r->Hit);
         return [r] { r->Release(); };
       }},
      {"pins of hits and misses on several blocks",
       [&](TvxBaseFile* f) -> std::function<void()> {
         Peek(f, nullptr, 5);
         auto a = std::make_shared<TvxReleaseHandle>(), b = std::make_shared<TvxReleaseHandle>(),
              c = std::make_shared<TvxReleaseHandle>();
         bm_->bmGetBlock(f, nullptr, false, 5, *a);
         bm_->bmGetBlock(f, nullptr, false, 25, *b);  // a miss: another cluster than 5's
         bm_->bmGetBlock(f, nullptr, false, 5, *c);
         return [a, b, c] {
           b->Release();
           a->Release();
           c->Release();
         };
       }},
      {"a queued block",
       [&](TvxBaseFile* f) -> std::function<void()> {
         TTestTransaction w(bm_.get());
         Poke(f, &w, 5, 0x55);
         w.Commit();  // leaves block 5 queued
         return [f] { f->ReleaseQueuedBlocks(); };
       }},
      {"a snapshot kept for a reader",
       [&](TvxBaseFile* f) -> std::function<void()> {
         auto s = std::make_shared<TTestTransaction>(bm_.get(), true);
         Peek(f, s.get(), 5);
         {
           TTestTransaction w(bm_.get());
           Poke(f, &w, 5, 0x55);
           w.Commit();
         }
         f->ReleaseQueuedBlocks();
         return [s]() mutable { s.reset(); };
       }},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.What);
    const std::string name = "/db/busy.dat";
    std::unique_ptr<TvxBaseFile> f = PutAndOpen(name, 40, 700);
    Peek(f.get(), nullptr, 35);  // one miss reads its cluster (32-39) only: 5 and 25 are not cached yet
    std::function<void()> letGo = c.Hold(f.get());
    bm_->bmCheckInvariants();
    letGo();
    bm_->bmCheckInvariants();
    bm_->bmParkFile(std::move(f));
    EXPECT_EQ(bm_->GetParkedFileCount(), 1) << "nothing holds its blocks any more";
    bm_->bmCheckInvariants();
    bm_->bmDropParkedFiles({});
  }
}

// Pins taken by hits and misses on several threads and released on other
// threads than took them all count as released: the file parks afterwards.
TEST_F(BufferManagerTest, PinsOfSeveralThreadsLeaveTheFileParkable) {
  const std::string name = "/db/threads.dat";
  std::unique_ptr<TvxBaseFile> f = PutAndOpen(name, 16, 700);
  std::mutex handoffLock;
  std::vector<TvxReleaseHandle> handoff;
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&, t] {
      TvxReleaseHandle held[3];
      for (int i = 0; i < 3000; ++i) {
        TvxReleaseHandle& h = held[i % 3];
        if (h && i % 2) {
          std::lock_guard<std::mutex> g(handoffLock);
          handoff.push_back(std::move(h));
        }
        h.Release();
        const uint32_t block = 1 + static_cast<uint32_t>((i * 7 + t) % 15);
        EXPECT_EQ(static_cast<uint32_t>(bm_->bmGetBlock(f.get(), nullptr, false, block, h)[100]), block);
        std::vector<TvxReleaseHandle> others;  // released here, taken elsewhere
        std::lock_guard<std::mutex> g(handoffLock);
        if (handoff.size() > 8) others.swap(handoff);
      }
    });
  for (std::thread& t : threads) t.join();
  handoff.clear();
  bm_->bmCheckInvariants();
  bm_->bmParkFile(std::move(f));
  EXPECT_EQ(bm_->GetParkedFileCount(), 1);
  bm_->bmDropParkedFiles({});
}

// A park refused because a block is still pinned keeps the file whole:
// the holder reads its image and gives the pin back afterwards (on its own
// thread or another, after an eviction pass) without touching freed
// memory, and the file with its blocks goes once the last pin is back.
TEST_F(BufferManagerTest, ARefusedParkKeepsAPinnedFileWholeUntilItsLastPinIsBack) {
  struct TCase {
    const char* What;
    bool Hit;            // the pin is a hit's (the block read once before)
    bool OtherThread;    // given back on another thread
    bool Evict;          // an eviction pass runs while the file waits
  };
  const TCase cases[] = {
      {"a miss's pin", false, false, false},
      {"a hit's pin", true, false, false},
      {"a hit's pin given back on another thread", true, true, false},
      {"a miss's pin through an eviction pass", false, false, true},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.What);
    const std::string name = "/db/pinned.dat";
    std::unique_ptr<TvxBaseFile> f = PutAndOpen(name, 40, 700);
    Peek(f.get(), nullptr, 2);  // reads its cluster, 1-15: 20 is not cached yet
    if (c.Hit) Peek(f.get(), nullptr, 20);
    TvxReleaseHandle pin;
    const uint8_t* image = bm_->bmGetBlock(f.get(), nullptr, false, 20, pin);
    EXPECT_EQ(pin.Hit, c.Hit);
    bm_->bmParkFile(std::move(f));
    EXPECT_EQ(bm_->GetParkedFileCount(), 0);
    EXPECT_EQ(bm_->GetPinnedFileCount(), 1) << "kept for its pin";
    bm_->bmCheckInvariants();
    if (c.Evict) {
      bm_->bmSetMaxRAM(1);
      bm_->bmTrimCache(true);
      bm_->bmCheckInvariants();
    }
    // The holder still reads what it was handed.
    EXPECT_EQ(std::memcmp(image, "DATA", 4), 0);
    EXPECT_EQ(GetU32(image + 4), 20u);
    EXPECT_EQ(image[kBlock - 1], 20);
    bm_->bmParkFile(nullptr);
    bm_->bmDropParkedFiles({});
    EXPECT_EQ(bm_->GetPinnedFileCount(), 1) << "still pinned";
    if (c.OtherThread)
      std::thread([&] { pin.Release(); }).join();
    else
      pin.Release();
    bm_->bmDropParkedFiles({});
    EXPECT_EQ(bm_->GetPinnedFileCount(), 0) << "freed after its last pin";
    bm_->bmCheckInvariants();
    bm_->bmSetMaxRAM(10);
  }
  // A refused file that a transaction still holds leaves as before: its
  // blocks go with it, and the pinned files are not where it went.
  {
    const std::string name = "/db/written.dat";
    std::unique_ptr<TvxBaseFile> f = PutAndOpen(name, 8, 700);
    TTestTransaction w(bm_.get());
    Poke(f.get(), &w, 3, 9);
    bm_->bmParkFile(std::move(f));
    EXPECT_EQ(bm_->GetParkedFileCount(), 0);
    EXPECT_EQ(bm_->GetPinnedFileCount(), 0);
    EXPECT_EQ(w.GetFirstFile(), nullptr);
  }
  // A pin never given back: the file waits until the manager ends.
  {
    const std::string name = "/db/lost.dat";
    std::unique_ptr<TvxBaseFile> f = PutAndOpen(name, 8, 700);
    alignas(TvxReleaseHandle) static unsigned char lost[sizeof(TvxReleaseHandle)];
    bm_->bmGetBlock(f.get(), nullptr, false, 5, *new (lost) TvxReleaseHandle);
    bm_->bmParkFile(std::move(f));
    bm_->bmDropParkedFiles({});
    EXPECT_EQ(bm_->GetPinnedFileCount(), 1);
    bm_->bmCheckInvariants();
  }
}

// A refused park of a pinned file that a transaction or a snapshot also
// holds, or whose close fails, keeps the pinned blocks with the images
// their pins handed out: the writer's changes of the file go (as the
// file's removal always took them), the holder reads what it was handed
// through an eviction pass and gives the pin back afterwards, and the file
// goes with its last pin.
TEST_F(BufferManagerTest, ARefusedParkOfAFileHeldByMoreThanPinsKeepsWhatThePinsHandedOut) {
  enum TPin { Committed, WritersVersion, SnapshotImage };
  struct TCase {
    const char* What;
    TPin Pin;
    bool OtherChange;  // the writer changed another block as well
    bool FailClose;
  };
  const TCase cases[] = {
      {"a reader's pin, a transaction changed another block", Committed, true, false},
      {"the writer's pin on its own version", WritersVersion, false, false},
      {"the writer's pin on its version, another block changed", WritersVersion, true, false},
      {"a snapshot's pin on the image it keeps", SnapshotImage, false, false},
      {"a reader's pin, the close fails", Committed, false, true},
      {"the writer's pin, the close fails", WritersVersion, true, true},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.What);
    const std::string name = "/db/held.dat";
    fs_.PutFile(name, FileImage(8, 700));
    std::unique_ptr<TvxBaseFile> f(vxCreateTableFile(name, true, bm_.get()));
    std::atomic<int32_t> kept{0};
    f->SetKeptSnapshotCounter(&kept);
    f->Open(TvxOpenMode::ReadWrite, TvxShareMode::Exclusive, false, false);
    ReadHeader(f.get());
    auto snapshot = std::make_unique<TTestTransaction>(bm_.get(), true);
    TTestTransaction w(bm_.get());
    TvxReleaseHandle pin;
    const uint8_t* image = nullptr;
    uint8_t expected = 4;
    switch (c.Pin) {
      case Committed:
        image = bm_->bmGetBlock(f.get(), nullptr, false, 4, pin);
        break;
      case WritersVersion: {
        uint8_t* p = bm_->bmGetBlock(f.get(), &w, true, 4, pin);
        std::memset(p + 16, 0x44, kBlock - 16);
        image = p;
        expected = 0x44;
        break;
      }
      case SnapshotImage: {
        EXPECT_EQ(Peek(f.get(), snapshot.get(), 1), 1);  // the snapshot has touched the file
        TTestTransaction later(bm_.get());
        Poke(f.get(), &later, 4, 0x55);
        later.Commit();
        image = bm_->bmGetBlock(f.get(), snapshot.get(), false, 4, pin);
        EXPECT_EQ(kept.load(), 1);
        break;
      }
    }
    if (c.OtherChange) Poke(f.get(), &w, 6, 0x66);
    if (c.FailClose) fs_.InjectError(TFaultFileSystem::OpClose, 1, EIO);
    bool raised = false;
    try {
      bm_->bmParkFile(std::move(f));
    } catch (const EvxBaseException&) {
      raised = true;
    }
    fs_.ClearErrors();
    EXPECT_EQ(raised, c.FailClose);
    EXPECT_EQ(bm_->GetParkedFileCount(), 0);
    ASSERT_EQ(bm_->GetPinnedFileCount(), 1) << "kept for its pin";
    EXPECT_EQ(w.GetFirstFile(), nullptr) << "the writer no longer has the file";
    EXPECT_EQ(kept.load(), 0) << "the snapshot's version went";
    bm_->bmCheckInvariants();
    bm_->bmSetMaxRAM(1);
    bm_->bmTrimCache(true);
    bm_->bmCheckInvariants();
    // The holder still reads what it was handed.
    EXPECT_EQ(image[16], expected);
    EXPECT_EQ(image[kBlock - 1], expected);
    bm_->bmDropParkedFiles({});
    EXPECT_EQ(bm_->GetPinnedFileCount(), 1) << "still pinned";
    pin.Release();
    w.Rollback();  // nothing of the file is left to undo
    snapshot.reset();
    bm_->bmDropParkedFiles({});
    EXPECT_EQ(bm_->GetPinnedFileCount(), 0) << "freed after its last pin";
    EXPECT_EQ(bm_->GetRetiredCount(), 0);
    bm_->bmCheckInvariants();
    bm_->bmSetMaxRAM(10);
  }
}

// A park looks only at the blocks used since the check before it: across
// random parks and revivals, a file parks exactly when the model says
// nothing holds its blocks - no pin of a hit or a miss taken in any round
// (a pin its owner never gives back included), no change left
// uncommitted - and each revived file reads as before. A file refused for
// pins alone is kept whole until they are given back (late, after the
// park), one with a change left is removed.
TEST_F(BufferManagerTest, ParksMatchAModelOfHoldsAcrossRevivals) {
  std::mt19937 rng(20261215);
  const std::string name = "/db/model.dat";
  constexpr uint32_t kBlocks = 12;
  auto fresh = [&] {
    std::unique_ptr<TvxBaseFile> f = PutAndOpen(name, kBlocks, 700);
    return f;
  };
  // Pins an owner never gives back: their handles are never destroyed.
  alignas(TvxReleaseHandle) static unsigned char lost[64][sizeof(TvxReleaseHandle)];
  size_t lostCount = 0;
  std::unique_ptr<TvxBaseFile> f = fresh();
  std::vector<std::unique_ptr<TvxReleaseHandle>> pins;
  int parked = 0, refused = 0, lostFiles = 0;
  for (int step = 0; step < 3000; ++step) {
    const uint32_t block = 1 + static_cast<uint32_t>(rng() % (kBlocks - 1));
    switch (rng() % 8) {
      case 0:
      case 1:
      case 2:
        EXPECT_EQ(Peek(f.get(), nullptr, block), static_cast<int>(block));
        break;
      case 3:
      case 4: {
        auto h = std::make_unique<TvxReleaseHandle>();
        EXPECT_EQ(bm_->bmGetBlock(f.get(), nullptr, false, block, *h)[100], block);
        pins.push_back(std::move(h));
        break;
      }
      case 5:
        if (!pins.empty()) pins.erase(pins.begin() + static_cast<std::ptrdiff_t>(rng() % pins.size()));
        break;
      default: {
        // A park: now and then with one hold left (a pin, a lost pin or an
        // uncommitted change), else with everything let go.
        const int hold = rng() % 4 == 0 ? static_cast<int>(rng() % 3) : -1;
        EXPECT_EQ(Peek(f.get(), nullptr, block), static_cast<int>(block));  // more than block 0 cached (P3)
        if (hold != 0) pins.clear();
        std::unique_ptr<TTestTransaction> open;
        const bool lostPin = hold == 1 && lostCount < 64;
        if (lostPin) {
          auto* h = new (lost[lostCount++]) TvxReleaseHandle;
          bm_->bmGetBlock(f.get(), nullptr, false, block, *h);
        } else if (hold == 2) {
          open = std::make_unique<TTestTransaction>(bm_.get());
          Poke(f.get(), open.get(), block, 0x55);
        }
        const bool held = !pins.empty() || open || hold == 1;
        if (hold == 0 && pins.empty()) {
          auto h = std::make_unique<TvxReleaseHandle>();
          bm_->bmGetBlock(f.get(), nullptr, false, block, *h);
          pins.push_back(std::move(h));
        }
        // The pins still held are given back after the park.
        std::vector<std::unique_ptr<TvxReleaseHandle>> kept = std::move(pins);
        pins.clear();
        bm_->bmParkFile(std::move(f));
        EXPECT_EQ(bm_->GetParkedFileCount(), held || !kept.empty() ? 0 : 1) << "step " << step;
        const bool pinnedOnly = !open && (lostPin || !kept.empty());
        lostFiles += lostPin && pinnedOnly ? 1 : 0;
        EXPECT_EQ(bm_->GetPinnedFileCount(), lostFiles + (pinnedOnly && !lostPin ? 1 : 0)) << "step " << step;
        kept.clear();
        open.reset();
        bm_->bmDropParkedFiles("/nothing/");  // frees the files whose last pin came back
        EXPECT_EQ(bm_->GetPinnedFileCount(), lostFiles) << "step " << step;
        bm_->bmCheckInvariants();
        if (bm_->GetParkedFileCount() == 1) {
          ++parked;
          f = bm_->bmUnparkFile(name);
          ASSERT_NE(f, nullptr);
          f->Open(TvxOpenMode::ReadWrite, TvxShareMode::Exclusive, false, false);
          EXPECT_TRUE(bm_->bmReviveFile(f.get())) << "step " << step;
        } else {
          ++refused;
          f = fresh();
        }
        if (lostCount >= 60) lostCount = 0;  // those handles are forgotten, their pins stay
      }
    }
  }
  pins.clear();
  EXPECT_GT(parked, 20);
  EXPECT_GT(refused, 10);
  f->Close();
  bm_->bmRemoveFile(f.get());
}

// ---- memory tiers and eviction -------------------------------------------------------------------

TEST_F(BufferManagerTest, BudgetsFollowMaxRam) {
  {
    TFakeMemory mem(8192, 4096, 100000);
    bm_->bmSetMaxRAM(10);
    EXPECT_EQ(bm_->GetAvailable(TvxTier::Mapped, TvxListKind::Recently), 1280);
    EXPECT_EQ(bm_->GetAvailable(TvxTier::Mapped, TvxListKind::Frequently), 1280);
    EXPECT_EQ(bm_->GetAvailable(TvxTier::Allocated, TvxListKind::Recently), 0);
    EXPECT_FALSE(bm_->GetTier1());
  }
  struct {
    int32_t mb;
    uint64_t physMb;
    int32_t expected;
  } cases[] = {{4000, 1920, 1536}, {4000, 100000, 1536}, {4000, 1000, 800}, {100, 1000, 100}, {-5, 1000, 0}};
  for (const auto& c : cases) {
    TFakeMemory mem(c.physMb, c.physMb, 100000);
    bm_->bmSetMaxRAM(c.mb);
    EXPECT_EQ(bm_->bmGetMaxRAM(), c.expected) << c.mb << " MB on " << c.physMb;
    EXPECT_EQ(bm_->GetAvailable(TvxTier::Mapped, TvxListKind::Recently), c.expected * 128);
  }
}

TEST_F(BufferManagerTest, CacheStaysWithinItsBudgetAndNeverEvictsAPinnedBlock) {
  TvxBaseFile* f = OpenTable("/db/big.dat", 600);
  ReadHeader(f);
  bm_->bmSetMaxRAM(1);  // 128 + 128 units
  TvxReleaseHandle pinned;
  const uint8_t* five = bm_->bmGetBlock(f, nullptr, false, 5, pinned);
  for (uint32_t b = 10; b < 600; ++b) {
    EXPECT_EQ(Peek(f, nullptr, b), b & 0xFF);
    ASSERT_LE(bm_->GetUsed(TvxTier::Mapped, TvxListKind::Recently) + bm_->GetUsed(TvxTier::Mapped, TvxListKind::Frequently), 256) << "after block " << b;
  }
  ASSERT_NE(bm_->bmFindBlock(f, 5), nullptr);
  EXPECT_EQ(five[100], 5);
  EXPECT_NE(bm_->bmFindBlock(f, 0), nullptr) << "block 0 stays (at most its image goes)";
  EXPECT_NE(f->GetHeaderAccessFactory(), nullptr);
  EXPECT_GT(bm_->GetEvictions(TvxTier::Mapped, TvxListKind::Recently), 0u);
  EXPECT_EQ(bm_->GetMisses(TvxListKind::Recently), 600u)
      << "590 blocks, block 5, the header and 1-4, 6-9: read with 5 (472)";
  pinned.Release();
  for (uint32_t b = 10; b < 400; ++b) Peek(f, nullptr, b);
  EXPECT_EQ(bm_->bmFindBlock(f, 5), nullptr) << "released, it may go";
}

// ---- read-ahead (16) -----------------------------------------------------------------------

// A scan in block order reads the file in a few large reads, each block
// exactly once; a miss elsewhere reads its block with its cluster (472)
// in one read, and nothing ahead.
TEST_F(BufferManagerTest, AScanInBlockOrderReadsAheadInLargeReads) {
  TvxBaseFile* f = OpenTable("/db/ra.dat", 400);
  ReadHeader(f);
  const uint64_t blocks = bm_->GetBlocksRead();
  const int calls = fs_.Calls(TFaultFileSystem::OpRead);
  for (uint32_t b = 1; b < 400; ++b) ASSERT_EQ(Peek(f, nullptr, b), b & 0xFF) << b;
  EXPECT_EQ(bm_->GetBlocksRead() - blocks, 399u) << "every block read once";
  EXPECT_LE(fs_.Calls(TFaultFileSystem::OpRead) - calls, 12) << "runs of 4, 8 ... 64 blocks";
  EXPECT_EQ(bm_->GetMisses(TvxListKind::Recently), 400u) << "a block read ahead counts as a miss, the header too";
  bm_->bmCheckInvariants();
  // Blocks asked for out of order are read one at a time.
  TvxBaseFile* g = OpenTable("/db/rb.dat", 400);
  ReadHeader(g);
  const int before = fs_.Calls(TFaultFileSystem::OpRead);
  for (uint32_t b : {300u, 7u, 150u, 90u, 250u}) EXPECT_EQ(Peek(g, nullptr, b), b & 0xFF);
  EXPECT_EQ(fs_.Calls(TFaultFileSystem::OpRead) - before, 5);
  EXPECT_EQ(bm_->bmFindBlock(g, 304), nullptr) << "past 300's cluster (472), nothing read ahead";
}

// What the cache holds wins over what the disk shows: a run read ahead
// gives an image only to blocks that are not cached at all - never to a
// block changed by a transaction, committed and not yet written back,
// pinned, or cached clean.
TEST_F(BufferManagerTest, ReadAheadNeverReplacesWhatTheCacheHolds) {
  TvxBaseFile* f = OpenTable("/db/rc.dat", 200);
  ReadHeader(f);
  THeldBlocks held(bm_.get());
  HoldBlocks(f, held);
  EXPECT_EQ(Peek(f, nullptr, 60), 60);
  // Behind the cache's back the disk now shows other bytes for all four.
  std::vector<uint8_t> other(kBlock, 0xEE);
  for (uint32_t b : {30u, 40u, 50u, 60u}) {
    PutU32(other.data() + 4, b);
    f->WriteAtExact(kBlock, other.data(), vxBlockOffset(b, 0));
  }
  const int calls = fs_.Calls(TFaultFileSystem::OpRead);
  for (uint32_t b = 1; b < 200; ++b) {
    const int expected = b == 30 ? 0xAA : b & 0xFF;
    ASSERT_EQ(Peek(f, nullptr, b), expected) << b;
  }
  EXPECT_LE(fs_.Calls(TFaultFileSystem::OpRead) - calls, 12) << "the run went past the cached blocks";
  EXPECT_EQ(Peek(f, &held.Open, 40), 0xBB);
  EXPECT_EQ(held.Fifty[100], 50);
  held.Pinned.Release();
  held.Open.Rollback();
  bm_->bmCheckInvariants();
}

// A file read once (16a) gives the images of each run back when the next
// run is read: a pass over it holds about one run's images, reads every
// block once and answers what the cache and the file hold. A pinned
// block, one changed by an open transaction and one committed and still
// queued keep what they have. Read as any other file again, a pass keeps
// every image it reads.
TEST_F(BufferManagerTest, AFileReadOnceGivesItsImagesBackAsTheScanPasses) {
  TvxBaseFile* f = OpenTable("/db/once.dat", 400);
  ReadHeader(f);
  THeldBlocks held(bm_.get());
  HoldBlocks(f, held);
  bm_->bmSetReadOnce(f, true);
  uint64_t blocks = bm_->GetBlocksRead();
  int most = 0;
  for (uint32_t b = 1; b < 400; ++b) {
    ASSERT_EQ(Peek(f, nullptr, b), b == 30 ? 0xAA : b & 0xFF) << b;
    most = std::max(most, Images(f));
  }
  EXPECT_LE(bm_->GetBlocksRead() - blocks, 396u) << "no block read twice";
  EXPECT_LE(most, 64 + 3 + 8) << "about one run's images at a time";
  for (uint32_t b : {30u, 40u, 50u})
    EXPECT_NE(bm_->bmFindBlock(f, b)->GetCacheBlock(), nullptr) << b << " keeps its image";
  EXPECT_EQ(held.Fifty[100], 50);
  EXPECT_EQ(Peek(f, &held.Open, 40), 0xBB);
  bm_->bmCheckInvariants();
  // The blocks stay cached without image and are read again when asked for.
  bm_->bmSetReadOnce(f, false);
  blocks = bm_->GetBlocksRead();
  for (uint32_t b = 1; b < 400; ++b) ASSERT_EQ(Peek(f, nullptr, b), b == 30 ? 0xAA : b & 0xFF) << b;
  EXPECT_GT(bm_->GetBlocksRead() - blocks, 300u);
  EXPECT_GT(Images(f), 390) << "kept by a pass over a file read as any other";
  held.Pinned.Release();
  held.Open.Rollback();
  bm_->bmCheckInvariants();
}

// Once reads (296): random ranges of two blocks, as a BLOB read copies
// out, hold about one run's images however many blocks they read, and
// answer what the cache and the file hold. A pinned block, one changed by
// an open transaction, one committed and still queued, and blocks read as
// any other before keep their images; once-read blocks stay cached
// without image and read again when asked for.
TEST_F(BufferManagerTest, OnceReadsGiveTheLastOnceMissesImagesBack) {
  TvxBaseFile* f = OpenTable("/db/blobs.dat", 400);
  ReadHeader(f);
  THeldBlocks held(bm_.get());
  HoldBlocks(f, held);
  for (uint32_t b = 100; b < 110; ++b) ASSERT_EQ(Peek(f, nullptr, b), b & 0xFF);
  const auto once = [&](TvxBaseTransaction* t, uint32_t b) {
    TvxReleaseHandle r;
    const int v = bm_->bmGetBlockOnce(f, t, b, r)[100];
    r.Release();
    return v;
  };
  const int kept = Images(f);  // 30, 40, 50 and the runs of the reads of 100-109
  std::mt19937 rng(296);
  int most = 0;
  for (int i = 0; i < 3000; ++i) {
    const uint32_t first = 1 + rng() % 398;
    for (uint32_t b : {first, first + 1}) ASSERT_EQ(once(nullptr, b), b == 30 ? 0xAA : b & 0xFF) << b;
    most = std::max(most, Images(f));
  }
  EXPECT_EQ(once(&held.Open, 40), 0xBB) << "the writer reads its own version";
  EXPECT_LE(most, kept + 64) << "one run's images besides those kept";
  for (uint32_t b : {30u, 40u, 50u, 100u, 109u})
    EXPECT_NE(bm_->bmFindBlock(f, b)->GetCacheBlock(), nullptr) << b << " keeps its image";
  EXPECT_EQ(held.Fifty[100], 50);
  bm_->bmCheckInvariants();
  for (uint32_t b = 1; b < 400; ++b) ASSERT_EQ(Peek(f, nullptr, b), b == 30 ? 0xAA : b & 0xFF) << b;
  EXPECT_GT(Images(f), 390) << "read as any other, every image stays";
  held.Pinned.Release();
  held.Open.Rollback();
  bm_->bmCheckInvariants();
}

// Scan reads (344): a pass over blocks cached without image (a file read
// once leaves them so, as an append's write-back does) holds about one
// run's images, reads every block once and answers what the cache and the
// file hold. Blocks with an image before keep it (read as any other,
// pinned, changed by an open transaction, committed and still queued); a
// pass over blocks not cached at all keeps every image, and so does a get
// that is not a scan's.
TEST_F(BufferManagerTest, ScanReadsGiveBackOnlyTheImagesOfBlocksCachedWithoutOne) {
  TvxBaseFile* f = OpenTable("/db/scan.dat", 400);
  TvxBaseFile* g = OpenTable("/db/cold.dat", 400);
  ReadHeader(f);
  ReadHeader(g);
  bm_->bmSetReadOnce(f, true);
  for (uint32_t b = 1; b < 400; ++b) ASSERT_EQ(Peek(f, nullptr, b), b & 0xFF) << b;
  bm_->bmSetReadOnce(f, false);
  THeldBlocks held(bm_.get());
  HoldBlocks(f, held);
  for (uint32_t b = 100; b < 110; ++b) ASSERT_EQ(Peek(f, nullptr, b), b & 0xFF);
  const auto scan = [&](TvxBaseFile* file, TvxBaseTransaction* t, uint32_t b) {
    TvxReleaseHandle r;
    const int v = bm_->bmGetBlockScan(file, t, b, r)[100];
    r.Release();
    return v;
  };
  const int kept = Images(f);
  ASSERT_LT(kept, 200) << "most blocks start without image";
  uint64_t blocks = bm_->GetBlocksRead();
  int most = 0;
  for (uint32_t b = 1; b < 400; ++b) {
    ASSERT_EQ(scan(f, nullptr, b), b == 30 ? 0xAA : b & 0xFF) << b;
    most = std::max(most, Images(f));
  }
  EXPECT_LE(bm_->GetBlocksRead() - blocks, static_cast<uint64_t>(399 - kept)) << "no block read twice";
  EXPECT_LE(most, kept + 64) << "one run's images besides those kept";
  EXPECT_EQ(scan(f, &held.Open, 40), 0xBB) << "the writer reads its own version";
  for (uint32_t b : {30u, 40u, 50u, 100u, 109u})
    EXPECT_NE(bm_->bmFindBlock(f, b)->GetCacheBlock(), nullptr) << b << " keeps its image";
  EXPECT_EQ(held.Fifty[100], 50);
  bm_->bmCheckInvariants();
  // Not cached at all before: the scan keeps what it reads, as any reader.
  for (uint32_t b = 1; b < 400; ++b) ASSERT_EQ(scan(g, nullptr, b), b & 0xFF) << b;
  EXPECT_EQ(Images(g), 399);
  // The blocks given back stay cached without image; a plain get keeps them.
  blocks = bm_->GetBlocksRead();
  for (uint32_t b = 1; b < 400; ++b) ASSERT_EQ(Peek(f, nullptr, b), b == 30 ? 0xAA : b & 0xFF) << b;
  EXPECT_GT(bm_->GetBlocksRead() - blocks, 200u);
  EXPECT_EQ(Images(f), 399);
  held.Pinned.Release();
  held.Open.Rollback();
  bm_->bmCheckInvariants();
}

// A run that reaches past the end of the file, or whose read fails, caches
// nothing it did not read whole: only the block asked for raises, as a
// miss does, and a later get reads it again.
TEST_F(BufferManagerTest, AShortOrFailedReadAheadCachesNothingItDidNotRead) {
  std::vector<uint8_t> image = FileImage(120);  // the header counts 120 blocks ...
  image.resize(static_cast<size_t>(70) * kBlock);  // ... the file holds 70
  fs_.PutFile("/db/short.dat", image);
  files_.emplace_back(vxCreateTableFile("/db/short.dat", true, bm_.get()));
  TvxBaseFile* f = files_.back().get();
  f->Open(TvxOpenMode::ReadWrite, TvxShareMode::Exclusive, false, false);
  ReadHeader(f);
  for (uint32_t b = 1; b < 70; ++b) ASSERT_EQ(Peek(f, nullptr, b), b & 0xFF) << b;
  EXPECT_EQ(Raised([&] { Peek(f, nullptr, 70); }).Code, 9217);
  EXPECT_EQ(Raised([&] { Peek(f, nullptr, 71); }).Code, 9217);
  bm_->bmCheckInvariants();

  TvxBaseFile* g = OpenTable("/db/fail.dat", 300);
  ReadHeader(g);
  uint32_t next = 1;
  for (; next < 40 || bm_->bmFindBlock(g, next); ++next) ASSERT_EQ(Peek(g, nullptr, next), next & 0xFF) << next;
  fs_.InjectError(TFaultFileSystem::OpRead, 1, EIO);  // the next miss: a run from `next` on
  EXPECT_EQ(Raised([&] { Peek(g, nullptr, next); }).Code, 9217);
  EXPECT_EQ(bm_->bmFindBlock(g, next + 1), nullptr) << "nothing of the failed run is cached";
  fs_.ClearErrors();
  for (uint32_t b = next; b < 300; ++b) ASSERT_EQ(Peek(g, nullptr, b), b & 0xFF) << b;
  bm_->bmCheckInvariants();
}

// ---- read clusters (472) ---------------------------------------------------------------------

// Misses in random order read each block's aligned cluster of 16 with
// it: far fewer reads than misses, no block read twice, and every block
// answers what the cache holds over what the disk shows - a block changed
// by an open transaction, one committed and still queued, a pinned one
// and one cached clean keep their images though the disk now shows other
// bytes for them all.
TEST_F(BufferManagerTest, RandomMissesOverBlocksTheCacheKnowsReadClusters) {
  TvxBaseFile* f = OpenTable("/db/clusters.dat", 400);
  ReadHeader(f);
  THeldBlocks held(bm_.get());
  HoldBlocks(f, held);
  EXPECT_EQ(Peek(f, nullptr, 220), 220);
  std::vector<uint8_t> other(kBlock, 0xEE);
  for (uint32_t b : {30u, 40u, 50u, 220u}) {
    PutU32(other.data() + 4, b);
    f->WriteAtExact(kBlock, other.data(), vxBlockOffset(b, 0));
  }
  std::vector<uint32_t> order;
  for (uint32_t b = 1; b < 400; ++b) order.push_back(b);
  std::shuffle(order.begin(), order.end(), std::mt19937(472));
  const int calls = fs_.Calls(TFaultFileSystem::OpRead);
  const int images = Images(f);
  const uint64_t blocks = bm_->GetBlocksRead();
  for (uint32_t b : order) ASSERT_EQ(Peek(f, nullptr, b), b == 30 ? 0xAA : b & 0xFF) << b;
  EXPECT_LE(fs_.Calls(TFaultFileSystem::OpRead) - calls, 40) << "about one read per cluster of 16";
  EXPECT_EQ(bm_->GetBlocksRead() - blocks, static_cast<uint64_t>(399 - images)) << "no block read twice";
  EXPECT_EQ(Peek(f, &held.Open, 40), 0xBB) << "the writer still reads its own version";
  EXPECT_EQ(held.Fifty[100], 50);
  bm_->bmCheckInvariants();
  held.Pinned.Release();
  held.Open.Rollback();
  bm_->bmCheckInvariants();
}

// A cluster keeps to the file's committed blocks and to the room the
// cache has left; a read that fails or stops short before the block asked
// for caches no neighbour, and the block asked for is read alone - raising
// as a miss does when it cannot be read.
TEST_F(BufferManagerTest, AClusterKeepsToCommittedBlocksAndRoomAndFallsBackToTheBlockAlone) {
  std::vector<uint8_t> image = FileImage(120);
  PutU32(image.data() + 32, 100);  // the header counts 100 of the 120 blocks on disk
  fs_.PutFile("/db/counted.dat", image);
  files_.emplace_back(vxCreateTableFile("/db/counted.dat", true, bm_.get()));
  TvxBaseFile* f = files_.back().get();
  f->Open(TvxOpenMode::ReadWrite, TvxShareMode::Exclusive, false, false);
  ReadHeader(f);
  EXPECT_EQ(Peek(f, nullptr, 98), 98);
  EXPECT_NE(bm_->bmFindBlock(f, 96), nullptr) << "read with 98";
  EXPECT_EQ(bm_->bmFindBlock(f, 100), nullptr) << "past the committed blocks";
  EXPECT_EQ(Peek(f, nullptr, 3), 3);
  EXPECT_NE(bm_->bmFindBlock(f, 1)->GetCacheBlock(), nullptr);
  bm_->bmCheckInvariants();

  // A failed read of a cluster: the block asked for comes from a read of its own.
  TvxBaseFile* g = OpenTable("/db/failing.dat", 300);
  ReadHeader(g);
  fs_.InjectError(TFaultFileSystem::OpRead, 1, EIO);
  int calls = fs_.Calls(TFaultFileSystem::OpRead);
  EXPECT_EQ(Peek(g, nullptr, 200), 200);
  EXPECT_EQ(fs_.Calls(TFaultFileSystem::OpRead) - calls, 2);
  for (uint32_t b : {192u, 199u, 201u, 207u}) EXPECT_EQ(bm_->bmFindBlock(g, b), nullptr) << b;
  fs_.ClearErrors();
  bm_->bmCheckInvariants();

  // A file shorter than its header says: the cluster's read stops before
  // the block asked for, which raises; what was read stays uncached.
  image = FileImage(120);
  image.resize(static_cast<size_t>(70) * kBlock);
  fs_.PutFile("/db/cut.dat", image);
  files_.emplace_back(vxCreateTableFile("/db/cut.dat", true, bm_.get()));
  TvxBaseFile* h = files_.back().get();
  h->Open(TvxOpenMode::ReadWrite, TvxShareMode::Exclusive, false, false);
  ReadHeader(h);
  EXPECT_EQ(Raised([&] { Peek(h, nullptr, 75); }).Code, 9217);
  for (uint32_t b = 64; b < 80; ++b)
    EXPECT_EQ(bm_->bmFindBlock(h, b) != nullptr, b == 75) << b << ": only the block asked for stays, as a failed miss leaves it";
  EXPECT_EQ(bm_->bmFindBlock(h, 75)->GetCacheBlock(), nullptr);
  EXPECT_EQ(Peek(h, nullptr, 66), 66);
  bm_->bmCheckInvariants();

  // No room left in the budget: a miss reads its block alone.
  TvxBaseFile* k = OpenTable("/db/full.dat", 600);
  ReadHeader(k);
  bm_->bmSetMaxRAM(1);  // 128 + 128 units
  for (uint32_t b = 1; b < 400; ++b) ASSERT_EQ(Peek(k, nullptr, b), b & 0xFF);
  const uint64_t blocks = bm_->GetBlocksRead();
  EXPECT_EQ(Peek(k, nullptr, 500), 500 & 0xFF);
  EXPECT_EQ(bm_->GetBlocksRead() - blocks, 1u);
  EXPECT_EQ(bm_->bmFindBlock(k, 501), nullptr);
  bm_->bmCheckInvariants();
}

TEST_F(BufferManagerTest, WithoutTemporaryStorageChangedVersionsStayInMemory) {
  TvxBaseFile* f = OpenTable("/db/nt.dat", 400);
  bm_->bmSetMaxRAM(1);
  TTestTransaction w(bm_.get());
  for (uint32_t b = 1; b < 400; ++b) Poke(f, &w, b, static_cast<uint8_t>(b + 1));
  bm_->bmTrimCache(true);
  EXPECT_GT(bm_->GetUsed(TvxTier::Mapped, TvxListKind::Recently) + bm_->GetUsed(TvxTier::Mapped, TvxListKind::Frequently), 256) << "nothing could be spilled";
  for (uint32_t b = 1; b < 400; ++b) ASSERT_EQ(Peek(f, &w, b), (b + 1) & 0xFF);
  EXPECT_EQ(Peek(f, nullptr, 200), 200) << "committed images were dropped and are read again";
  w.Rollback();
}

TEST_F(BufferManagerTest, ChangedVersionsSpillToTemporaryStorageAndComeBackIntact) {
  bm_->bmSetTempStoreSize(1024);
  ASSERT_NE(dynamic_cast<TvxChunkedTempStorage*>(bm_->GetTempStorage()), nullptr);
  TvxBaseFile* f = OpenTable("/db/sp.dat", 400);
  bm_->bmSetMaxRAM(1);
  TTestTransaction w(bm_.get());
  Poke(f, &w, 1, 2);
  Poke(f, &w, 2, 3);
  EXPECT_EQ(Peek(f, &w, 1), 2);  // a hit in tier 2 for block 1's version
  for (uint32_t b = 3; b < 400; ++b) Poke(f, &w, b, static_cast<uint8_t>(b + 1));
  bm_->bmTrimCache(true);
  EXPECT_LE(bm_->GetUsed(TvxTier::Mapped, TvxListKind::Recently) + bm_->GetUsed(TvxTier::Mapped, TvxListKind::Frequently), 256);
  EXPECT_GT(bm_->GetTempStorage()->GetUsed(), 0);
  EXPECT_GT(bm_->GetTracked(TvxTier::Mapped, TvxListKind::Recently), 0) << "a version that had hits is tracked after it left the tier";
  EXPECT_EQ(bm_->bmFindBlock(f, 1)->GetNewest()->GetTier(), TvxTier::TempStorage);
  for (uint32_t b = 1; b < 400; ++b) ASSERT_EQ(Peek(f, &w, b), (b + 1) & 0xFF) << b;
  w.Commit();
  f->PrepareQueuedBlocks();
  f->WritePendingBlocks(true, nullptr);
  const auto disk = fs_.Contents("/db/sp.dat");
  for (uint32_t b = 1; b < 400; ++b) ASSERT_EQ(disk[b * kBlock + 100], (b + 1) & 0xFF) << b;
}

TEST_F(BufferManagerTest, ReplacingTheTemporaryStorageBringsSpilledImagesBack) {
  bm_->bmSetTempStoreSize(1024);
  TvxBaseFile* f = OpenTable("/db/rt.dat", 400);
  bm_->bmSetMaxRAM(1);
  TTestTransaction w(bm_.get());
  for (uint32_t b = 1; b < 400; ++b) Poke(f, &w, b, static_cast<uint8_t>(b + 7));
  ASSERT_GT(bm_->GetTempStorage()->GetUsed(), 0);
  bm_->bmSetTempStoreSize(0);
  EXPECT_NE(dynamic_cast<TvxNullTempStorage*>(bm_->GetTempStorage()), nullptr);
  for (uint32_t b = 1; b < 400; ++b) ASSERT_EQ(Peek(f, &w, b), (b + 7) & 0xFF) << b;
  w.Rollback();
}

TEST_F(BufferManagerTest, InMemoryCommittedBlocksSpillInsteadOfBeingDropped) {
  bm_->bmSetTempStoreSize(1024);
  TvxBaseFile* f = OpenTable("/db/im.dat", 0, vxFileInMemory);
  f->Open(TvxOpenMode::ReadWrite, TvxShareMode::Exclusive, false, true);
  bm_->bmSetMaxRAM(1);
  TTestTransaction w(bm_.get());
  for (uint32_t b = 1; b < 400; ++b) Poke(f, &w, b, static_cast<uint8_t>(b));
  w.Commit();
  bm_->bmTrimCache(true);
  EXPECT_LE(bm_->GetUsed(TvxTier::Mapped, TvxListKind::Recently) + bm_->GetUsed(TvxTier::Mapped, TvxListKind::Frequently), 256);
  for (uint32_t b = 1; b < 400; ++b) ASSERT_EQ(Peek(f, nullptr, b), b & 0xFF);
  f->Close();
}

TEST_F(BufferManagerTest, MemoryHeadroomLeavesRoomForTheCache) {
  TFakeMemory mem(8192, 2048, 10240);
  bm_->bmSetMaxRAM(10);
  TvxBaseFile* f = OpenTable("/db/hr.dat", 20);
  for (uint32_t b = 1; b < 11; ++b) Peek(f, nullptr, b);
  const int64_t spare = (2560 - 10) * int64_t{4096};
  const int64_t expected = std::min((int64_t{10240} << 20) - spare - (int64_t{256} << 20),
                                    (int64_t{2048} << 20) - spare - (int64_t{32} << 20));
  EXPECT_EQ(bm_->bmGetMemoryHeadroom(), expected);
  TFakeMemory::Status().AvailPhys = 16 << 20;
  EXPECT_EQ(bm_->bmGetMemoryHeadroom(), 0) << "floored at 0";
  TFakeMemory::Ok() = false;
  EXPECT_EQ(bm_->bmGetMemoryHeadroom(), 0);
}

TEST_F(BufferManagerTest, StatisticsLines) {
  vxos::TStringList captions, values, empty;
  bm_->GetStatsCaptions(captions);
  const std::vector<std::string> expected = {
      "Block Cache Available (Recently / Frequently)",
      "Block Cache Used (Recently / Frequently)",
      "Block Cache Tracked (Recently / Frequently)",
      "Block Cache Miss Recently Used",
      "Block Cache Miss Frequently Used",
      "Block Cache Hit Recently Used",
      "Block Cache Hit Frequently Used",
      "Block Cache Eviction Recently Used",
      "Block Cache Eviction Frequently Used",
      "Transaction Commit",
      "Transaction Commit Nested",
      "Transaction Rollback",
      "Transaction Rollback Nested",
      "Blocks Read",
      "Blocks Written",
      "Temporary Storage in use",
  };
  ASSERT_EQ(captions.Count(), static_cast<int>(expected.size()));
  for (int i = 0; i < captions.Count(); ++i) EXPECT_EQ(captions.Get(i), expected[static_cast<size_t>(i)]);

  TvxBaseFile* f = OpenTable("/db/st.dat", 10);
  for (uint32_t b = 1; b < 4; ++b) Peek(f, nullptr, b);
  Peek(f, nullptr, 1);  // a hit: block 1 is no longer the newest
  bm_->bmCountCommit(false);
  bm_->bmCountRollback(true);
  bm_->GetStatsValues(values);
  ASSERT_EQ(values.Count(), captions.Count());
  // Each of the 3 misses moved 1/500 of the frequently-used budget (2 units) over.
  EXPECT_EQ(values.Get(0), "10,240 ( 5,144 / 5,096 ) kbyte");
  EXPECT_EQ(values.Get(1), "12 ( 12 / 0 ) kbyte");
  EXPECT_EQ(values.Get(2), "0 ( 0 / 0 ) kbyte");
  EXPECT_EQ(values.Get(3), "3");
  EXPECT_EQ(values.Get(5), "1");
  EXPECT_EQ(values.Get(9), "1");
  EXPECT_EQ(values.Get(12), "1");
  EXPECT_EQ(values.Get(13), "3");
  EXPECT_EQ(values.Get(15), "0 kbyte");

  bm_->GetStatsEmpty(empty);
  ASSERT_EQ(empty.Count(), captions.Count());
  EXPECT_EQ(empty.Get(0), "0 ( 0 / 0 ) kbyte");
  EXPECT_EQ(empty.Get(3), "0");
  EXPECT_EQ(empty.Get(15), "0 kbyte");
}


// ---- threads ------------------------------------------------------------------------------------


// Reads block 1 of `f` by hits, again and again, on a thread of its own
// until stopped, and counts the reads whose image changed past its header
// while the reader held it.
class TTornReader {
 public:
  TTornReader(TvxBufferManager* bm, TvxBaseFile* f)
      : thread_([this, bm, f] {
          while (!done_) {
            TvxReleaseHandle r;
            const uint8_t* p = bm->bmGetBlock(f, nullptr, false, 1, r);
            const uint8_t first = p[16];
            for (int k = 0; k < 3; ++k)
              for (int i = 16; i < kBlock; ++i)
                if (p[i] != first) {
                  ++torn_;
                  break;
                }
            r.Release();
            ++reads_;
          }
        }) {}
  ~TTornReader() {
    done_ = true;
    if (thread_.joinable()) thread_.join();
  }
  int Reads() const { return reads_.load(); }
  // Stops the reader once it has read a few times: the torn reads it saw.
  int Stop() {
    WaitUntil([&] { return reads_.load() > 10; });
    done_ = true;
    thread_.join();
    return torn_.load();
  }

 private:
  std::atomic<bool> done_{false};
  std::atomic<int> torn_{0}, reads_{0};
  std::thread thread_;  // last: it starts once the counters are made
};


// A reader holding a pinned image without a snapshot never sees it change
// while another thread commits the block over and over.
TEST_F(BufferManagerTest, APinnedReaderNeverSeesItsImageChangeUnderItsFeet) {
  TvxBaseFile* f = OpenTable("/mem/pr.dat", 4, vxFileInMemory);
  {
    TTestTransaction w(bm_.get());
    Poke(f, &w, 1, 1);
    w.Commit();
  }
  TTornReader reader(bm_.get(), f);
  for (int i = 0; i < 2000; ++i) {
    TTestTransaction w(bm_.get());
    Poke(f, &w, 1, static_cast<uint8_t>(i % 250 + 2));
    w.Commit();
  }
  EXPECT_EQ(reader.Stop(), 0) << "half-old, half-new images seen";
  bm_->bmTrimCache(false);
  EXPECT_EQ(bm_->GetRetiredCount(), 0);
}

// ---- images set back outside a transaction -------------------------------------------------------

// Random rounds of commits and rollbacks over an in-memory file, some
// blocks pinned by readers, then the images as first committed set back:
// every block reads as the model says (the first images, zeros past them),
// a pinned reader keeps what it was handed, the structures stay sound. A
// file written by an open transaction, or on disk, is refused untouched.
TEST_F(BufferManagerTest, AnInMemoryFileTakesItsFirstImagesBackOutsideATransaction) {
  std::mt19937 rng(140);
  TvxBaseFile* f = OpenTable("/mem/rs.dat", 0, vxFileInMemory);
  f->Open(TvxOpenMode::ReadWrite, TvxShareMode::Exclusive, false, true);
  ReadHeader(f);
  const uint32_t first = 4;
  {
    TTestTransaction w(bm_.get());
    for (uint32_t b = 1; b < first; ++b) Poke(f, &w, b, static_cast<uint8_t>(10 + b));
    w.Commit();
  }
  auto image = [&](uint32_t b) {
    TvxReleaseHandle r;
    const uint8_t* p = b == 0 ? bm_->bmGetHeaderBlock(f, nullptr, false, {}, r) : bm_->bmGetBlock(f, nullptr, false, b, r);
    return std::vector<uint8_t>(p, p + kBlock);
  };
  std::vector<std::vector<uint8_t>> model;
  for (uint32_t b = 0; b < first; ++b) model.push_back(image(b));
  const std::vector<uint8_t> zeros(kBlock, 0);
  for (int round = 0; round < 40; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    const int transactions = 1 + static_cast<int>(rng() % 3);
    for (int k = 0; k < transactions; ++k) {
      TTestTransaction w(bm_.get());
      const int pokes = 1 + static_cast<int>(rng() % 6);
      for (int i = 0; i < pokes; ++i) Poke(f, &w, 1 + rng() % 12, static_cast<uint8_t>(1 + rng() % 250));
      if (rng() % 4 == 0) w.Rollback();
      else w.Commit();
    }
    // Readers holding blocks across the restore keep what they were handed (5a).
    struct THeld {
      TvxReleaseHandle Release;
      const uint8_t* At = nullptr;
      std::vector<uint8_t> Copy;
    };
    std::vector<THeld> held(rng() % 3);
    for (THeld& h : held) {
      const uint32_t b = static_cast<uint32_t>(rng() % 12);
      h.At = b == 0 ? bm_->bmGetHeaderBlock(f, nullptr, false, {}, h.Release)
                    : bm_->bmGetBlock(f, nullptr, false, b, h.Release);
      h.Copy.assign(h.At, h.At + kBlock);
    }
    ASSERT_TRUE(bm_->bmRestoreInMemory({f}, {&model}));
    for (uint32_t b = 0; b < 14; ++b) EXPECT_EQ(image(b), b < first ? model[b] : zeros) << "block " << b;
    for (THeld& h : held) {
      EXPECT_EQ(std::vector<uint8_t>(h.At, h.At + kBlock), h.Copy) << "a pinned image changed";
      h.Release.Release();
    }
    EXPECT_NO_THROW(bm_->bmCheckInvariants());
  }
  // Refused while a transaction writes the file: nothing changes.
  TTestTransaction w(bm_.get());
  Poke(f, &w, 2, 99);
  w.Commit();
  TTestTransaction open(bm_.get());
  Poke(f, &open, 3, 77);
  EXPECT_FALSE(bm_->bmRestoreInMemory({f}, {&model}));
  EXPECT_EQ(Peek(f, nullptr, 2), 99);
  EXPECT_EQ(Peek(f, &open, 3), 77);
  open.Rollback();
  EXPECT_TRUE(bm_->bmRestoreInMemory({f}, {&model}));
  EXPECT_EQ(image(2), model[2]);
  // A file on disk is never set outside a transaction.
  TvxBaseFile* disk = OpenTable("/db/rs.dat", 3);
  ReadHeader(disk);
  std::vector<std::vector<uint8_t>> diskImages(3, std::vector<uint8_t>(kBlock, 0));
  EXPECT_FALSE(bm_->bmRestoreInMemory({disk}, {&diskImages}));
  EXPECT_EQ(Peek(disk, nullptr, 1), 1);
  EXPECT_NO_THROW(bm_->bmCheckInvariants());
  f->Close();
  disk->Close();
}

// Rounds of sparse writes, commits, rollbacks and images set back over an
// in-memory file, against a model of every block. Setting images back
// writes an unpinned image in place and hands the images of emptied blocks
// on to later new blocks: every byte a round did not write must read as the
// model says (zeros in a block written anew), and a reader pinned across
// the set-back keeps what it was handed.
TEST_F(BufferManagerTest, ImagesSetBackAndBlocksWrittenAnewMatchAModel) {
  std::mt19937 rng(256);
  TvxBaseFile* f = OpenTable("/mem/rm.dat", 0, vxFileInMemory);
  f->Open(TvxOpenMode::ReadWrite, TvxShareMode::Exclusive, false, true);
  ReadHeader(f);
  const uint32_t first = 3, blocks = 12;
  {
    TTestTransaction w(bm_.get());
    for (uint32_t b = 1; b < first; ++b) Poke(f, &w, b, static_cast<uint8_t>(20 + b));
    w.Commit();
  }
  auto image = [&](uint32_t b) {
    TvxReleaseHandle r;
    const uint8_t* p = b == 0 ? bm_->bmGetHeaderBlock(f, nullptr, false, {}, r) : bm_->bmGetBlock(f, nullptr, false, b, r);
    std::vector<uint8_t> copy(p, p + kBlock);
    std::fill(copy.begin() + 8, copy.begin() + 16, uint8_t{0});  // the version's sequence number
    return copy;
  };
  std::vector<std::vector<uint8_t>> pristine, model;
  for (uint32_t b = 0; b < first; ++b) {
    TvxReleaseHandle r;
    const uint8_t* p = b == 0 ? bm_->bmGetHeaderBlock(f, nullptr, false, {}, r) : bm_->bmGetBlock(f, nullptr, false, b, r);
    pristine.emplace_back(p, p + kBlock);
  }
  auto setBack = [&] {
    model.assign(blocks, std::vector<uint8_t>(kBlock, 0));
    for (uint32_t b = 1; b < first; ++b) {
      model[b] = pristine[b];
      std::fill(model[b].begin() + 8, model[b].begin() + 16, uint8_t{0});
    }
  };
  setBack();
  // Readers pinned across a set-back hold their images through the round
  // after it too (new blocks written meanwhile).
  struct THeld {
    TvxReleaseHandle Release;
    const uint8_t* At = nullptr;
    std::vector<uint8_t> Copy;
  };
  std::vector<std::unique_ptr<THeld>> held, older;
  int restores = 0;
  for (int round = 0; round < 120; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    if (rng() % 3 == 0) {
      for (size_t k = rng() % 3; k > 0; --k) {
        auto h = std::make_unique<THeld>();
        h->At = bm_->bmGetBlock(f, nullptr, false, 1 + static_cast<uint32_t>(rng() % (blocks - 1)), h->Release);
        h->Copy.assign(h->At, h->At + kBlock);
        held.push_back(std::move(h));
      }
      ASSERT_TRUE(bm_->bmRestoreInMemory({f}, {&pristine}));
      ++restores;
      setBack();
    } else {
      TTestTransaction w(bm_.get());
      std::vector<std::vector<uint8_t>> next = model;
      const int written = 1 + static_cast<int>(rng() % 4);
      for (int k = 0; k < written; ++k) {
        const uint32_t b = 1 + static_cast<uint32_t>(rng() % (blocks - 1));
        TvxReleaseHandle r;
        uint8_t* p = bm_->bmGetBlock(f, &w, true, b, r);
        for (int i = 0; i < 3; ++i) {
          const size_t at = 16 + rng() % (kBlock - 16);
          p[at] = next[b][at] = static_cast<uint8_t>(1 + rng() % 255);
        }
        r.Release();
      }
      if (rng() % 4 == 0) {
        w.Rollback();
      } else {
        w.Commit();
        model = std::move(next);
      }
    }
    for (uint32_t b = 1; b < blocks; ++b) ASSERT_EQ(image(b), model[b]) << "block " << b;
    for (auto& h : older) {
      EXPECT_EQ(std::vector<uint8_t>(h->At, h->At + kBlock), h->Copy) << "a pinned image changed";
      h->Release.Release();
    }
    older = std::move(held);
    held.clear();
    EXPECT_NO_THROW(bm_->bmCheckInvariants());
  }
  for (auto& h : older) h->Release.Release();
  EXPECT_GT(restores, 20);
  f->Close();
}

// A reader that takes its block by hits, again and again, while the block
// is committed over and set back to its first image: it never sees its
// image change while it holds it (the set-back writes in place only an
// image nobody holds, after withdrawing the hit).
TEST_F(BufferManagerTest, AHitReaderNeverSeesASetBackImageChangeUnderItsFeet) {
  TvxBaseFile* f = OpenTable("/mem/rh.dat", 0, vxFileInMemory);
  f->Open(TvxOpenMode::ReadWrite, TvxShareMode::Exclusive, false, true);
  ReadHeader(f);
  {
    TTestTransaction w(bm_.get());
    Poke(f, &w, 1, 1);
    w.Commit();
  }
  std::vector<std::vector<uint8_t>> pristine;
  for (uint32_t b = 0; b < 2; ++b) {
    TvxReleaseHandle r;
    const uint8_t* p = b == 0 ? bm_->bmGetHeaderBlock(f, nullptr, false, {}, r) : bm_->bmGetBlock(f, nullptr, false, b, r);
    pristine.emplace_back(p, p + kBlock);
  }
  TTornReader reader(bm_.get(), f);
  for (int i = 0; i < 2000; ++i) {
    TTestTransaction w(bm_.get());
    Poke(f, &w, 1, static_cast<uint8_t>(i % 250 + 2));
    w.Commit();
    // Most set-backs meet the reader holding the image just committed.
    const int seen = reader.Reads();
    for (int spin = 0; spin < 100000 && reader.Reads() == seen; ++spin) std::this_thread::yield();
    ASSERT_TRUE(bm_->bmRestoreInMemory({f}, {&pristine}));
  }
  EXPECT_EQ(reader.Stop(), 0) << "an image changed while a reader held it";
  EXPECT_NO_THROW(bm_->bmCheckInvariants());
  bm_->bmTrimCache(false);
  EXPECT_EQ(bm_->GetRetiredCount(), 0);
  f->Close();
}

// ---- the memory budget ----------------------------------------------------------------------------

// Every byte the cache holds counts against MaxRAM: images and the
// bookkeeping of block objects, cache blocks and lookup nodes. Clean images
// are dropped again as soon as new ones come, also right after an eviction
// pass that could free nothing.
TEST_F(BufferManagerTest, EveryByteTheCacheHoldsCountsAgainstMaxRam) {
  TManualClock clock;  // the 1000 ms hold-off never runs out by itself
  TvxBaseFile* f = OpenTable("/db/budget.dat", 1200);
  ReadHeader(f);
  bm_->bmSetMaxRAM(1);
  const int64_t budget = int64_t{1} << 20;
  auto held = [&] {
    return int64_t{bm_->GetUsed(TvxTier::Mapped, TvxListKind::Recently) + bm_->GetUsed(TvxTier::Mapped, TvxListKind::Frequently)} * kBlock + bm_->GetBookkeepingBytes();
  };
  for (uint32_t b = 1; b < 1200; ++b) {
    Peek(f, nullptr, b);
    ASSERT_LE(held(), budget + kBlock) << "after block " << b;
  }
  EXPECT_GT(bm_->GetBookkeepingBytes(), 100 * 200) << "block objects are counted";
  // A large transaction fills the cache with versions that cannot go (no
  // temporary storage): the pass frees nothing.
  {
    TTestTransaction w(bm_.get());
    for (uint32_t b = 1; b < 600; ++b) Poke(f, &w, b, 0x42);
    bm_->bmTrimCache(false);
    EXPECT_GT(held(), 2 * budget);
    w.Rollback();
  }
  for (uint32_t b = 600; b < 1200; ++b) {
    Peek(f, nullptr, b);
    ASSERT_LE(held(), budget + kBlock) << "a read-only scan after it, block " << b;
  }
}

// A release handle is move-only and releases its pin when it goes.
TEST_F(BufferManagerTest, AReleaseHandleIsMoveOnlyAndReleasesWhenItGoes) {
  static_assert(!std::is_copy_constructible_v<TvxReleaseHandle> && !std::is_copy_assignable_v<TvxReleaseHandle>);
  TvxBaseFile* f = OpenTable("/db/rh.dat", 5);
  TvxReleaseHandle a;
  bm_->bmGetBlock(f, nullptr, false, 3, a);
  TvxReadOnlyBlock* three = bm_->bmFindBlock(f, 3);
  EXPECT_EQ(three->GetPinCount(), 1);
  {
    TvxReleaseHandle b = std::move(a);
    EXPECT_FALSE(a);
    EXPECT_EQ(three->GetPinCount(), 1);
    TvxReleaseHandle c;
    bm_->bmGetBlock(f, nullptr, false, 4, c);
    c = std::move(b);  // c's block 4 is released, block 3 moves over
    EXPECT_EQ(bm_->bmFindBlock(f, 4)->GetPinCount(), 0);
    EXPECT_EQ(three->GetPinCount(), 1);
  }
  EXPECT_EQ(three->GetPinCount(), 0) << "released when the handle went";
}

// Pins are taken under the padlock and released by any thread without it.
// Readers on several threads get blocks of a file larger than the budget
// (hits, misses and evictions at once), hold a few images and hand some of
// their release handles to other threads, which release them: no image
// changes while held, and once every handle has gone no pin is left, so the
// cache may evict every block again.
TEST_F(BufferManagerTest, PinsTakenAndReleasedOnManyThreadsLeaveNothingPinned) {
  constexpr uint32_t kBlocks = 300;
  TvxBaseFile* f = OpenTable("/db/pins.dat", kBlocks);
  ReadHeader(f);
  bm_->bmSetMaxRAM(1);  // 128 + 128 units: most gets below evict
  std::mutex handoffLock;
  std::vector<TvxReleaseHandle> handoff;  // handles another thread releases
  std::atomic<int> wrong{0};
  std::vector<std::thread> readers;
  for (int t = 0; t < 4; ++t)
    readers.emplace_back([&, t] {
      uint32_t seed = 17u + static_cast<uint32_t>(t);
      struct THeld {
        const uint8_t* image;
        uint32_t block;
        TvxReleaseHandle release;
      } held[3];
      for (int i = 0; i < 3000; ++i) {
        seed = seed * 1103515245u + 12345u;
        // Mostly a small hot set, now and then any block of the file.
        const uint32_t block = 1 + (seed >> 8) % ((seed & 7) == 0 ? kBlocks - 1 : 40);
        THeld& h = held[i % 3];
        if (h.release) {
          if (h.image[100] != (h.block & 0xFF) || h.image[kBlock - 1] != (h.block & 0xFF)) ++wrong;
          if (i % 2) {
            std::lock_guard<std::mutex> g(handoffLock);
            handoff.push_back(std::move(h.release));
          } else {
            h.release.Release();
          }
        }
        h.image = bm_->bmGetBlock(f, nullptr, false, block, h.release);
        h.block = block;
        std::vector<TvxReleaseHandle> others;
        {
          std::lock_guard<std::mutex> g(handoffLock);
          others.swap(handoff);
        }
        // Released here, on another thread than the one that pinned them.
        others.clear();
      }
      for (THeld& h : held)
        if (h.release && h.image[100] != (h.block & 0xFF)) ++wrong;
    });
  for (std::thread& r : readers) r.join();
  handoff.clear();
  EXPECT_EQ(wrong.load(), 0) << "an image changed while it was held";
  for (uint32_t b = 0; b < kBlocks; ++b)
    if (TvxReadOnlyBlock* ro = bm_->bmFindBlock(f, b)) {
      EXPECT_EQ(ro->GetPinCount(), 0) << "block " << b;
    }
  EXPECT_NO_THROW(bm_->bmCheckInvariants());
  // Nothing pinned: a scan of the rest of the file, more blocks than the
  // budget holds, pushes every block of the hot set out.
  for (uint32_t b = 41; b < kBlocks; ++b) Peek(f, nullptr, b);
  for (uint32_t b = 1; b <= 40; ++b) EXPECT_EQ(bm_->bmFindBlock(f, b), nullptr) << "block " << b << " stayed";
}

}  // namespace
