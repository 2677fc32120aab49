// Tests of vxsrFileImplWin32, vxsrFileHandling.
//
// Files: block geometry, positioned I/O and its errors, share modes, the
// write queue's order and growth, durability under power loss, process
// kills and I/O errors, block walks and path routines.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <memory>

#include "storage_test_util.h"
#include "vxOtherProcessOpen.h"
#include "vxosFile.h"
#include "vxsrFileHandling.h"
#include "vxsrTimeoutHandling.h"

using namespace vxtest;

namespace {

constexpr int32_t kBlock = 4096;

// A table file of `blocks` 4 KB blocks: header "TST!" (used-block count =
// blocks), block i carries its number at 4 and the byte `fill + i` from 16 on.
std::vector<uint8_t> FileImage(uint32_t blocks, uint8_t fill = 0x10) {
  std::vector<uint8_t> image(static_cast<size_t>(blocks) * kBlock, 0);
  std::memcpy(image.data(), "TST!", 4);
  PutU32(image.data() + 32, blocks);
  PutU32(image.data() + 36, 20000);
  for (uint32_t b = 1; b < blocks; ++b) {
    uint8_t* p = image.data() + static_cast<size_t>(b) * kBlock;
    std::memcpy(p, "DATA", 4);
    PutU32(p + 4, b);
    std::memset(p + 16, fill + static_cast<int>(b), kBlock - 16);
  }
  return image;
}

class FileTest : public StorageFixture {
 protected:
  std::unique_ptr<TvxBaseFile> NewFile(const std::string& name, bool dual = true) {
    return std::unique_ptr<TvxBaseFile>(vxCreateTableFile(name, dual, &bm_));
  }
  // An existing table file of `blocks` blocks, opened for read and write, header read.
  std::unique_ptr<TvxBaseFile> OpenTable(const std::string& name, uint32_t blocks, uint8_t flags = 0) {
    fs_.PutFile(name, FileImage(blocks));
    auto f = NewFile(name);
    f->SetFlags(flags);
    f->Open(TvxOpenMode::ReadWrite, TvxShareMode::Exclusive, false, false);
    TvxReleaseHandle r;
    bm_.bmGetHeaderBlock(f.get(), nullptr, false, {}, r);
    r.Release();
    return f;
  }
  // Changes the given blocks in one transaction (new blocks past the used
  // count come from bmGetNewBlock) and commits: they are queued on the file.
  void CommitBlocks(TvxBaseFile* f, const std::vector<uint32_t>& blocks, uint8_t fill) {
    TTestTransaction t(&bm_);
    for (uint32_t b : blocks) {
      TvxReleaseHandle r;
      uint8_t* p = b >= f->GetCommittedUsedBlocks() ? bm_.bmGetNewBlock(f, &t, b, r) : bm_.bmGetBlock(f, &t, true, b, r);
      PutU32(p + 4, b);
      if (b != 0) std::memset(p + 16, fill, kBlock - 16);  // the header keeps its fields
      r.Release(p);
    }
    t.Commit();
  }
  std::vector<int64_t> WrittenBlocks(const std::string& name) {
    std::vector<int64_t> out;
    for (const auto& e : fs_.Log())
      if (e.Kind == TFaultFileSystem::OpWrite && e.Path == name)  // one write may carry a run of blocks
        for (int64_t k = 0; k < static_cast<int64_t>(e.Length) / kBlock; ++k) out.push_back(e.Offset / kBlock + k);
    return out;
  }

  TvxBufferManager bm_{"/tmp"};
};

// ---- geometry ---------------------------------------------------------------------------

TEST(BlockGeometry, SizeShiftOffsetAndUnitsFollowTheCode) {
  struct {
    uint8_t code;
    int32_t size, shift, units;
  } cases[] = {{0, 4096, 12, 1}, {1, 8192, 13, 2}, {2, 16384, 14, 4}, {3, 32768, 15, 8}, {4, 65536, 16, 16}};
  for (const auto& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.code));
    EXPECT_EQ(vxBlockSize(c.code), c.size);
    EXPECT_EQ(vxBlockShift(c.code), c.shift);
    EXPECT_EQ(vxBlockUnits(c.code), c.units);
    // Offsets are computed in 64 bits: block 0xFFFFFFFF lies far beyond 4 GB.
    EXPECT_EQ(vxBlockOffset(0xFFFFFFFFu, c.code), static_cast<int64_t>(0xFFFFFFFFu) * c.size);
    EXPECT_EQ(vxBlockOffset(3, c.code), 3 * c.size);
  }
}

TEST_F(FileTest, BlockSizeCodeAboveFourIsACorruptHeader) {
  auto f = NewFile("/db/a.dat");
  EXPECT_EQ(Raised([&] { f->SetBlockSizeCode(5); }).Code, 8961);
  f->SetBlockSizeCode(4);
  EXPECT_EQ(f->GetBlockSize(), 65536);
}

// ---- positioned I/O and errors ------------------------------------------------------------

TEST_F(FileTest, PositionedAndRawIoRoundTrip) {
  auto f = NewFile("/db/a.dat", false);
  f->Open(TvxOpenMode::ReadWrite, TvxShareMode::Exclusive, false, true);
  std::vector<uint8_t> out(10000), in(10000);
  for (size_t i = 0; i < out.size(); ++i) out[i] = static_cast<uint8_t>(i * 7);
  f->WriteAtExact(10000, out.data(), 5000);
  EXPECT_EQ(f->GetSize(), 15000);  // and the position is at the end
  f->WriteExact(4, "tail");
  EXPECT_EQ(f->GetFileLength(), 15004);
  std::vector<uint8_t> big(20000);
  EXPECT_EQ(f->ReadAt(20000, big.data(), 5000), 10004) << "a read stops at the end of the file";
  f->ReadAtExact(10000, in.data(), 5000);
  EXPECT_EQ(in, out);
  f->ReadAt(0, in.data(), 0);
  f->ReadExact(4, in.data());
  EXPECT_EQ(in[0], 0);  // bytes 0..4999 were never written: zeros
  f->Close();
}

TEST_F(FileTest, IoFailuresCarryTheEngineCodeAndNameTheFileAndError) {
  struct Case {
    const char* what;
    uint32_t op;
    int32_t err;
    int32_t code;
    std::string text;
    std::function<void(TvxBaseFile&)> call;
  };
  const std::string n = "/db/io.dat";
  const Case cases[] = {
      {"read", TFaultFileSystem::OpRead, EIO, 9217,
       "INTERNAL: Error when reading from file [" + n + ", error 5, Input/output error]",
       [](TvxBaseFile& f) { char b[16]; f.ReadAt(16, b, 0); }},
      {"write", TFaultFileSystem::OpWrite, ENOSPC, 9218,
       "INTERNAL: Error when writing to file [" + n + ", error 28, No space left on device]",
       [](TvxBaseFile& f) { f.WriteAtExact(4, "abcd", 0); }},
      {"short read", 0, 0, 9217, "INTERNAL: Could not read exact number of bytes from file [" + n + ", 4096 bytes]",
       [](TvxBaseFile& f) { std::vector<char> b(4096); f.ReadAtExact(4096, b.data(), 8192); }},
      {"size", TFaultFileSystem::OpGetSize, EIO, 9217,
       "INTERNAL: Error when seeking to position in file [" + n + ", offset 0, error 5, Input/output error]",
       [](TvxBaseFile& f) { f.GetFileLength(); }},
      {"negative offset", 0, 0, 9218,
       "INTERNAL: Error when seeking to position in file [" + n + ", offset -1, error 22, Invalid argument]",
       [](TvxBaseFile& f) { char b[4]; f.ReadAt(4, b, -1); }},
      {"flush", TFaultFileSystem::OpSync, EIO, 9218,
       "INTERNAL: Error when flushing file [" + n + ", error 5, Input/output error]",
       [](TvxBaseFile& f) { f.WritePendingBlocks(true, nullptr); }},
      {"close", TFaultFileSystem::OpClose, EIO, 15363,
       "INTERNAL: File could not be closed [" + n + ", error 5, Input/output error]",
       [](TvxBaseFile& f) { f.Close(); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fs_.ClearErrors();
    fs_.PutFile(n, std::vector<uint8_t>(5000, 1));
    auto f = NewFile(n);
    f->Open(TvxOpenMode::ReadWrite, TvxShareMode::Exclusive, false, false);
    if (c.op) fs_.InjectError(c.op, 1, c.err);
    TRaised r = Raised([&] { c.call(*f); });
    EXPECT_EQ(r.Code, c.code);
    EXPECT_EQ(r.Raw, c.text);
    EXPECT_STREQ(r.Class.c_str(), "EvxDualWin32FileException");
    fs_.ClearErrors();
    if (f->IsOpen()) f->Close();
  }
}

TEST_F(FileTest, AFailedOpenIsRememberedUntilClose) {
  auto f = NewFile("/db/missing.dat");
  TRaised r = Raised([&] { f->Open(TvxOpenMode::ReadWrite, TvxShareMode::Exclusive, false, false); });
  EXPECT_EQ(r.Code, 9221);
  EXPECT_EQ(r.Raw, "INTERNAL: File could not be opened [/db/missing.dat, error 2, No such file or directory]");
  EXPECT_EQ(static_cast<TvxBaseWin32File*>(f.get())->GetLastOpenError(), ENOENT);
  char b[4];
  EXPECT_EQ(Raised([&] { f->ReadAt(4, b, 0); }).Raw, r.Raw) << "every later operation repeats the open failure";
  f->Close();  // only forgets the error
  EXPECT_EQ(Raised([&] { f->ReadAt(4, b, 0); }).Code, 15360);
  EXPECT_EQ(Raised([&] { f->Close(); }).Code, 15360);
  auto unnamed = NewFile("");
  EXPECT_EQ(Raised([&] { unnamed->Open(TvxOpenMode::ReadWrite, TvxShareMode::Exclusive, false, true); }).Code, 15360);
  fs_.PutFile("/db/x.dat", {});
  auto twice = NewFile("/db/x.dat");
  twice->Open(TvxOpenMode::Read, TvxShareMode::ReadWrite, false, false);
  EXPECT_EQ(Raised([&] { twice->Open(TvxOpenMode::Read, TvxShareMode::ReadWrite, false, false); }).Code, 15360);
  twice->Close();
}

TEST_F(FileTest, AReadOnlyFileOpensForReading) {
  fs_.PutFile("/db/ro.dat", std::vector<uint8_t>(100, 7), /*readOnly=*/true);
  auto f = NewFile("/db/ro.dat", false);
  f->Open(TvxOpenMode::ReadWrite, TvxShareMode::Exclusive, false, false);
  EXPECT_EQ(f->GetOpenMode(), TvxOpenMode::Read);
  char b;
  f->ReadAtExact(1, &b, 50);
  EXPECT_EQ(b, 7);
  EXPECT_EQ(Raised([&] { f->WriteAtExact(1, "x", 0); }).Code, 9218);
  f->Close();
}

// An open takes the file's full name: a name with an empty, "." or ".."
// component opens the file it leads to and keeps the resolved name; a name
// full already (hidden folders and dotted names included) stays as it is.
TEST_F(FileTest, AnOpenKeepsTheFullNameOfTheFile) {
  const std::pair<const char*, const char*> cases[] = {
      {"/db/t.dat", "/db/t.dat"},          {"/db//t.dat", "/db/t.dat"},
      {"/db/./t.dat", "/db/t.dat"},        {"/db/x/../t.dat", "/db/t.dat"},
      {"/db/.h/t.dat", "/db/.h/t.dat"},    {"/db/.h/../t.dat", "/db/t.dat"},
      {"/db/..t/t.dat", "/db/..t/t.dat"},
  };
  fs_.PutFile("/db/t.dat", std::vector<uint8_t>(100, 7));
  fs_.PutFile("/db/.h/t.dat", std::vector<uint8_t>(100, 8));
  fs_.PutFile("/db/..t/t.dat", std::vector<uint8_t>(100, 9));
  for (const auto& [name, full] : cases) {
    auto f = NewFile(name, false);
    f->Open(TvxOpenMode::Read, TvxShareMode::ReadWrite, false, false);
    EXPECT_EQ(f->GetFileName(), full) << name;
    char b = 0;
    f->ReadAtExact(1, &b, 50);
    EXPECT_EQ(b, std::string(full) == "/db/t.dat" ? 7 : std::string(full) == "/db/.h/t.dat" ? 8 : 9) << name;
    f->Close();
  }
}

TEST_F(FileTest, DualFileRefusesRawOperations) {
  fs_.PutFile("/db/d.dat", std::vector<uint8_t>(100, 0));
  auto f = NewFile("/db/d.dat");
  f->Open(TvxOpenMode::ReadWrite, TvxShareMode::Exclusive, false, false);
  char b[4];
  const std::string tail = ", error 95, Operation not supported]";
  EXPECT_EQ(Raised([&] { f->GetSize(); }).Raw, "INTERNAL: Error when setting end-of-file [/db/d.dat" + tail);
  EXPECT_EQ(Raised([&] { f->GetSize(); }).Code, 9218);
  EXPECT_EQ(Raised([&] { f->Read(4, b); }).Raw, "INTERNAL: Error when reading from file [/db/d.dat" + tail);
  EXPECT_EQ(Raised([&] { f->ReadExact(4, b); }).Code, 9217);
  EXPECT_EQ(Raised([&] { f->WriteExact(4, b); }).Raw, "INTERNAL: Error when writing to file [/db/d.dat" + tail);
  // Positioned I/O works: writes on the write handle, reads on the read handle.
  f->WriteAtExact(4, "abcd", 10);
  f->ReadAtExact(4, b, 10);
  EXPECT_EQ(std::string(b, 4), "abcd");
  EXPECT_EQ(f->GetFileLength(), 100);
  f->Close();
  EXPECT_EQ(fs_.OpenHandles(), 0) << "both handles closed";
}

TEST_F(FileTest, ExclusiveDualFileSharesItsWriteHandleForReading) {
  fs_.PutFile("/db/s.dat", std::vector<uint8_t>(100, 0));
  auto a = NewFile("/db/s.dat");
  a->Open(TvxOpenMode::ReadWrite, TvxShareMode::Exclusive, false, false);
  EXPECT_EQ(a->GetShareMode(), TvxShareMode::Exclusive);
  auto reader = NewFile("/db/s.dat", false);
  reader->Open(TvxOpenMode::Read, TvxShareMode::ReadWrite, false, false);  // others may read an exclusively opened table
  reader->Close();
  auto writer = NewFile("/db/s.dat");
  TRaised r = Raised([&] { writer->Open(TvxOpenMode::ReadWrite, TvxShareMode::Exclusive, false, false); });
  EXPECT_EQ(r.Code, 9221);
  EXPECT_NE(r.Raw.find("error 16, Device or resource busy"), std::string::npos) << r.Raw;
  EXPECT_EQ(fs_.OpenHandles(), 1) << "one descriptor serves both handles; the failed open left none behind";
  writer->Close();  // forgets the failure
  a->Close();
  writer->Open(TvxOpenMode::ReadWrite, TvxShareMode::Exclusive, false, false);
  writer->Close();
}

// Share modes on the real file system: the advisory locks must make a second
// open of an exclusively opened table fail with 9221 as the engine expects.
TEST(OsFileTest, ShareModesAreEnforcedBetweenHandles) {
  vxStorageStartup();
  char tmpl[] = "/tmp/vxshareXXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  const std::string name = std::string(tmpl) + "/t.dat";
  {
    TvxBufferManager bm("/tmp");
    std::unique_ptr<TvxBaseFile> a(vxCreateTableFile(name, true, &bm));
    a->Open(TvxOpenMode::ReadWrite, TvxShareMode::Exclusive, false, true);
    a->WriteAtExact(5, "hello", 0);
    std::unique_ptr<TvxBaseFile> b(vxCreateTableFile(name, true, &bm));
    EXPECT_EQ(Raised([&] { b->Open(TvxOpenMode::ReadWrite, TvxShareMode::Exclusive, false, false); }).Code, 9221);
    b->Close();
    std::unique_ptr<TvxBaseFile> ro(vxCreateTableFile(name, true, &bm));
    ro->Open(TvxOpenMode::Read, TvxShareMode::ReadWrite, false, false);
    char buf[5];
    ro->ReadAtExact(5, buf, 0);
    EXPECT_EQ(std::string(buf, 5), "hello");
    ro->Close();
    std::unique_ptr<TvxBaseFile> single(vxCreateTableFile(name, false, &bm));
    // Wants to write: the table's write handle shares reading only.
    EXPECT_EQ(Raised([&] { single->Open(TvxOpenMode::ReadWrite, TvxShareMode::Exclusive, false, false); }).Code, 9221);
    single->Close();
  }
  std::filesystem::remove_all(tmpl);
}

// Another process meets a table file (two handles, one descriptor) as it
// met the two descriptors: while this process has it open read-write
// "exclusively" it may read it but neither write it nor take it exclusively;
// once this process closed it, it may.
TEST(OsFileTest, AnotherProcessMeetsATableFilesShareModesUntilItCloses) {
  vxStorageStartup();
  char tmpl[] = "/tmp/vxshareXXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  const std::string name = std::string(tmpl) + "/t.dat";
  auto inChild = [&](uint32_t access, uint32_t share) { return vxtest::OpenInOtherProcess(name, access, share); };
  const uint32_t rw = vxos::FileAccessRead | vxos::FileAccessWrite;
  const uint32_t shareAll = vxos::FileShareRead | vxos::FileShareWrite;
  {
    TvxBufferManager bm("/tmp");
    std::unique_ptr<TvxBaseFile> a(vxCreateTableFile(name, true, &bm));
    a->Open(TvxOpenMode::ReadWrite, TvxShareMode::Exclusive, false, true);
    a->WriteAtExact(5, "hello", 0);
    char buf[5];
    a->ReadAtExact(5, buf, 0);
    EXPECT_EQ(std::string(buf, 5), "hello");
    EXPECT_EQ(inChild(rw, 0), 1) << "exclusive";
    EXPECT_EQ(inChild(vxos::FileAccessWrite, shareAll), 1) << "writing";
    EXPECT_EQ(inChild(vxos::FileAccessRead, shareAll), 0) << "reading, sharing everything";
    EXPECT_EQ(inChild(vxos::FileAccessRead, vxos::FileShareRead), 1) << "reading, denying the holder's writes";
    a->Close();
    EXPECT_EQ(inChild(rw, 0), 0) << "exclusive after the close";
    // Opened read-only and shared: others may read and write beside it,
    // but not take it exclusively.
    a->Open(TvxOpenMode::Read, TvxShareMode::ReadWrite, false, false);
    EXPECT_EQ(inChild(rw, shareAll), 0);
    EXPECT_EQ(inChild(rw, vxos::FileShareWrite), 1) << "denying the holder's reads";
    a->Close();
    EXPECT_EQ(inChild(rw, 0), 0);
  }
  std::filesystem::remove_all(tmpl);
}

TEST(OsFileTest, ExclusiveSingleHandleShutsOutEveryone) {
  vxStorageStartup();
  char tmpl[] = "/tmp/vxshareXXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  const std::string name = std::string(tmpl) + "/t.cfg";
  {
    TvxBufferManager bm("/tmp");
    std::unique_ptr<TvxBaseFile> a(vxCreateTableFile(name, false, &bm));
    a->Open(TvxOpenMode::ReadWrite, TvxShareMode::Exclusive, true, true);
    std::unique_ptr<TvxBaseFile> b(vxCreateTableFile(name, false, &bm));
    EXPECT_EQ(Raised([&] { b->Open(TvxOpenMode::Read, TvxShareMode::ReadWrite, false, false); }).Code, 9221);
    b->Close();
    a->Close();
    b->Open(TvxOpenMode::Read, TvxShareMode::ReadWrite, false, false);
    b->Close();
  }
  std::filesystem::remove_all(tmpl);
}

// ---- encryption ------------------------------------------------------------------------

class TXorEncryption : public IvxFileEncryption {
 public:
  void EncryptBlock(const void* source, void* dest, int64_t, int32_t size) override {
    for (int32_t i = 0; i < size; ++i) static_cast<uint8_t*>(dest)[i] = static_cast<const uint8_t*>(source)[i] ^ 0x5A;
  }
  void DecryptBlock(void* buffer, int32_t size, int64_t) override {
    for (int32_t i = 0; i < size; ++i) static_cast<uint8_t*>(buffer)[i] ^= 0x5A;
  }
};

TEST_F(FileTest, BlockZeroOfAnEncryptedFileStaysPlain) {
  auto f = NewFile("/db/e.dat");
  f->Open(TvxOpenMode::ReadWrite, TvxShareMode::Exclusive, false, true);
  f->SetEncryption(new TXorEncryption);
  std::vector<uint8_t> plain(kBlock, 0x11), back(kBlock);
  f->WriteBlockAt(kBlock, plain.data(), 0);
  f->WriteBlockAt(kBlock, plain.data(), kBlock);
  EXPECT_EQ(plain[0], 0x11) << "the caller's buffer stays plain";
  std::vector<uint8_t> disk = fs_.Contents("/db/e.dat");
  EXPECT_EQ(disk[0], 0x11);
  EXPECT_EQ(disk[kBlock], 0x11 ^ 0x5A);
  f->ReadBlockAt(kBlock, back.data(), kBlock);
  EXPECT_EQ(back, plain);
  f->ReadBlockAt(kBlock, back.data(), 0);
  EXPECT_EQ(back, plain);
  f->Close();
}

// ---- the write queue -----------------------------------------------------------------------

TEST_F(FileTest, QueueIsWrittenNewBlocksFirstThenExistingThenHeaderBlocks) {
  auto f = OpenTable("/db/q.dat", 10, vxFileNoFlushThread);
  CommitBlocks(f.get(), {0, 7, 2, 12, 5}, 0xAB);
  auto* w = static_cast<TvxBaseWin32File*>(f.get());
  EXPECT_EQ(w->GetQueueCount(), 5);
  f->PrepareQueuedBlocks();
  fs_.ClearLog();
  f->WritePendingBlocks(true, nullptr);
  EXPECT_EQ(WrittenBlocks("/db/q.dat"), (std::vector<int64_t>{12, 5, 7, 0, 2}));
  EXPECT_EQ(w->GetQueueCount(), 0);
  EXPECT_FALSE(bm_.bmFindBlock(f.get(), 7)->IsQueued());
  EXPECT_EQ(bm_.GetBlocksWritten(), 5u);
  const auto log = fs_.Log();
  ASSERT_FALSE(log.empty());
  EXPECT_EQ(log.back().Kind, TFaultFileSystem::OpSync) << "flush now forces the data to disk after the writes";
  std::vector<uint8_t> disk = fs_.Contents("/db/q.dat");
  EXPECT_EQ(disk[12 * kBlock + 100], 0xAB);
  EXPECT_EQ(GetU64(disk.data() + 7 * kBlock + 8), bm_.bmFindBlock(f.get(), 7)->GetVersion());
  f->Close();
}

TEST_F(FileTest, ABlockQueuedTwiceIsWrittenOnce) {
  auto f = OpenTable("/db/twice.dat", 10, vxFileNoFlushThread);
  CommitBlocks(f.get(), {5, 6}, 1);
  CommitBlocks(f.get(), {5}, 2);
  EXPECT_EQ(static_cast<TvxBaseWin32File*>(f.get())->GetQueueCount(), 3);
  f->PrepareQueuedBlocks();
  fs_.ClearLog();
  f->WritePendingBlocks(false, nullptr);
  EXPECT_EQ(WrittenBlocks("/db/twice.dat"), (std::vector<int64_t>{5, 6}));
  EXPECT_EQ(fs_.Contents("/db/twice.dat")[5 * kBlock + 20], 2) << "the newest committed image went out";
  f->Close();
}

TEST_F(FileTest, FileGrowsAheadOfTheWritesByItsGrowthIncrement) {
  struct Case {
    const char* what;
    uint32_t blocks;
    int32_t initial, growth;
    std::vector<uint32_t> changed;
    int64_t expectBlocks;
  } cases[] = {
      {"existing blocks only", 10, 1, 1, {5}, 10},
      {"growth 16, initial 4, block 20 of 10", 10, 4, 16, {10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20}, 32},
      {"growth 8, block 10 of 10", 10, 1, 8, {10}, 16},
      {"growth 1, block 10 of 10", 10, 1, 1, {10}, 11},
      {"initial size beyond the blocks", 10, 40, 16, {10}, 41},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string name = std::string("/db/g") + c.what + ".dat";
    auto f = OpenTable(name, c.blocks, vxFileNoFlushThread);
    f->SetInitialSize(c.initial);
    f->SetGrowthSize(c.growth);
    CommitBlocks(f.get(), c.changed, 3);
    f->PrepareQueuedBlocks();
    EXPECT_EQ(static_cast<int64_t>(fs_.Contents(name).size()), c.expectBlocks * kBlock);
    f->WritePendingBlocks(false, nullptr);
    f->Close();
    bm_.bmRemoveFile(f.get());
  }
}

TEST_F(FileTest, ANewFileGrowsToFourBlocksAtItsFirstCommit) {
  auto f = NewFile("/db/new.dat");
  f->SetFlags(vxFileNoFlushThread);
  f->Open(TvxOpenMode::ReadWrite, TvxShareMode::Exclusive, false, true);
  {
    TTestTransaction t(&bm_);
    f->bfCreateHeader(&t, {}, "TST!");
    t.Commit();
  }
  EXPECT_EQ(f->GetHeaderSignature(), "TST!");
  f->PrepareQueuedBlocks();
  EXPECT_EQ(fs_.Contents("/db/new.dat").size(), 4u * kBlock);
  f->WritePendingBlocks(true, nullptr);
  std::vector<uint8_t> disk = fs_.Contents("/db/new.dat");
  EXPECT_EQ(std::string(reinterpret_cast<char*>(disk.data()), 4), "TST!");
  EXPECT_EQ(GetU32(disk.data() + 32), 1u);
  f->Close();
}

// ---- durability ------------------------------------------------------------------------------

TEST_F(FileTest, OnlyFlushedWritesSurviveAPowerLossWhileAProcessKillKeepsThemAll) {
  struct Case {
    const char* what;
    bool flushNow;
    bool powerLoss;
    uint8_t expected;
  } cases[] = {
      {"flushed, power loss", true, true, 0x77},
      {"not flushed, power loss", false, true, 0x10 + 3},
      {"not flushed, process kill", false, false, 0x77},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string name = std::string("/db/p") + c.what + ".dat";
    auto f = OpenTable(name, 10, vxFileNoFlushThread);
    CommitBlocks(f.get(), {3}, 0x77);
    f->PrepareQueuedBlocks();
    f->WritePendingBlocks(c.flushNow, nullptr);
    if (c.powerLoss)
      fs_.PowerLoss();
    else
      fs_.ProcessKill();
    EXPECT_EQ(fs_.Contents(name)[3 * kBlock + 16], c.expected);
    bm_.bmRemoveFile(f.get());
    f.reset();
  }
}

TEST_F(FileTest, AWriteErrorAtAnyCallLeavesCacheAndFileInAgreement) {
  // For N = 1, 2, ...: the N-th write fails; what went out stays written,
  // the rest is given back to the cache, and every block then reads as the
  // file holds it. Blocks apart go out one write each; blocks that follow
  // each other go out in one write, and fail together.
  struct Case {
    const char* what;
    std::vector<uint32_t> blocks;
    std::vector<int32_t> writes;  // blocks per write, in the queue's order
  } cases[] = {
      {"blocks apart", {3, 5, 7, 9}, {1, 1, 1, 1}},
      {"one run", {3, 4, 5, 6}, {4}},
      {"two runs", {3, 4, 7, 8}, {2, 2}},
  };
  for (const Case& c : cases) {
    for (int n = 1; n <= static_cast<int>(c.writes.size()) + 1; ++n) {
      SCOPED_TRACE(std::string(c.what) + ", write " + std::to_string(n));
      const std::string name = "/db/w" + std::string(c.what) + std::to_string(n) + ".dat";
      auto f = OpenTable(name, 10, vxFileNoFlushThread);
      CommitBlocks(f.get(), c.blocks, 0x66);
      f->PrepareQueuedBlocks();
      fs_.InjectError(TFaultFileSystem::OpWrite, n, EIO);
      TRaised r = Raised([&] { f->WritePendingBlocks(false, nullptr); });
      fs_.ClearErrors();
      auto* w = static_cast<TvxBaseWin32File*>(f.get());
      int32_t out = 0;  // blocks written before the failing write
      for (int i = 0; i < n - 1 && i < static_cast<int>(c.writes.size()); ++i) out += c.writes[static_cast<size_t>(i)];
      const bool failed = n <= static_cast<int>(c.writes.size());
      if (failed) {
        EXPECT_EQ(r.Code, 9218);
        EXPECT_EQ(w->GetQueueCount(), static_cast<int32_t>(c.blocks.size()) - out) << "unwritten blocks stay queued";
        f->ReleaseQueuedBlocks();
        EXPECT_EQ(w->GetQueueCount(), 0);
      } else {
        EXPECT_EQ(r.Code, 0);
      }
      const std::vector<uint8_t> disk = fs_.Contents(name);
      for (size_t i = 0; i < c.blocks.size(); ++i) {
        const uint32_t b = c.blocks[i];
        TvxReleaseHandle rel;
        const uint8_t* p = bm_.bmGetBlock(f.get(), nullptr, false, b, rel);
        EXPECT_EQ(p[100], disk[b * kBlock + 100]) << "block " << b;
        EXPECT_EQ(p[100], static_cast<int32_t>(i) < out || !failed ? 0x66 : 0x10 + b) << "block " << b;
        rel.Release();
      }
      f->Close();
      bm_.bmRemoveFile(f.get());
    }
  }
}

// ---- walking all blocks ----------------------------------------------------------------------

TEST_F(FileTest, ForEachBlockHandsOverUnreadableBlocksAsNull) {
  fs_.PutFile("/db/walk.dat", FileImage(5));
  auto f = NewFile("/db/walk.dat");
  f->Open(TvxOpenMode::Read, TvxShareMode::ReadWrite, false, false);
  EXPECT_EQ(f->GetBlockCount(), 5u);
  struct Seen {
    std::vector<std::pair<uint32_t, bool>> blocks;
  } seen;
  fs_.InjectError(TFaultFileSystem::OpRead, 3, EIO);  // the third read: block 2
  auto cb = [](void* ctx, void*, uint32_t block, const uint8_t* buffer) -> int32_t {
    auto* s = static_cast<Seen*>(ctx);
    s->blocks.push_back({block, buffer != nullptr});
    if (buffer && block > 0) {
      EXPECT_EQ(GetU32(buffer + 4), block);
    }
    return block == 3 ? 1 : 0;
  };
  EXPECT_EQ(f->ForEachBlock(cb, &seen, nullptr), 1);
  EXPECT_EQ(seen.blocks, (std::vector<std::pair<uint32_t, bool>>{{0, true}, {1, true}, {2, false}, {3, true}}));
  f->Close();
}

TEST_F(FileTest, ForEachBlockEndsAtTheThreadsDeadline) {
  TManualClock clock;
  fs_.PutFile("/db/late.dat", FileImage(50));
  auto f = NewFile("/db/late.dat");
  f->Open(TvxOpenMode::Read, TvxShareMode::ReadWrite, false, false);
  struct Ctx {
    TManualClock* clock;
    int calls = 0;
  } ctx{&clock};
  auto cb = [](void* c, void*, uint32_t, const uint8_t*) -> int32_t {
    auto* x = static_cast<Ctx*>(c);
    if (++x->calls == 10) x->clock->Advance(1000);
    return 0;
  };
  vxSetDeadline(500, true);
  EXPECT_EQ(Raised([&] { f->ForEachBlock(cb, &ctx, nullptr); }).Code, 15461);
  EXPECT_EQ(ctx.calls, 10);
  vxSetDeadline(0, true);
  f->Close();
}

// ---- volume limits and paths -------------------------------------------------------------------

TEST(FileLimits, LargestFileByFileSystem) {
  struct {
    const char* fs;
    const char* root;
    int64_t max;
  } cases[] = {
      {"FAT32", "C:\\", 4294967294LL}, {"NTFS", "C:\\", INT64_MAX}, {"FAT16", "C:\\", 2147483647LL},
      {"CDFS", "D:\\", 0},             {"FAT", "A:\\", 1457664},   {"FAT", "C:\\", 2147483647LL},
      {"HPFS", "C:\\", 0},
  };
  for (const auto& c : cases) EXPECT_EQ(vxMaxFileSizeOfFileSystem(c.fs, c.root), c.max) << c.fs << " " << c.root;
}

TEST_F(FileTest, MaximumBlockCountFollowsTheVolume) {
  struct {
    const char* fs;
    int64_t native;
    uint32_t expected;
  } cases[] = {{"FAT32", 0, 1048575u}, {"xfs", INT64_MAX, 4294967295u}, {"xfs", int64_t{1} << 32, 1048576u},
               {"unknown", 0, 0u}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.fs);
    vxos::TVolumeInfo info;
    info.FileSystemName = c.fs;
    info.MaxFileSize = c.native;
    fs_.SetVolume(info);
    const std::string name = std::string("/db/m") + c.fs + std::to_string(c.native) + ".dat";
    auto f = OpenTable(name, 2);
    EXPECT_EQ(f->GetMaxBlockCount(), c.expected);
    f->Close();
    bm_.bmRemoveFile(f.get());
  }
}

TEST_F(FileTest, FolderPathAndExpandedNames) {
  auto f = NewFile("/db/sub/t.dat");
  EXPECT_EQ(f->GetFolderPath(), "/db/sub/");
  EXPECT_EQ(f->ExpandFileName("  x.dat "), "/db/sub/x.dat");
  EXPECT_EQ(f->ExpandFileName("/abs/y.dat"), "/abs/y.dat");
  auto rel = NewFile("rel/t.dat");
  const std::string folder = rel->GetFolderPath();
  EXPECT_EQ(folder.front(), '/');
  EXPECT_EQ(folder.back(), '/');
  EXPECT_NE(folder.find("rel/"), std::string::npos);
  EXPECT_EQ(vxIncludePathName("/db", "t.dat"), "/db/t.dat");
  EXPECT_EQ(vxIncludePathName("/db/", "t.dat"), "/db/t.dat");
  EXPECT_EQ(vxIncludePathName("", "t.dat"), "t.dat");
  EXPECT_EQ(vxChangeFileExt("/db/17", "v$2"), "/db/17.v$2");
}

TEST_F(FileTest, DeleteAndRenameReportTheirAction) {
  fs_.PutFile("/db/a", {1});
  fs_.PutFile("/db/b", {2});
  TRaised r = Raised([] { vxDeleteFile("/db/nope"); });
  EXPECT_EQ(r.Code, 15393);
  EXPECT_STREQ(r.Class.c_str(), "EvxFileManagementException");
  EXPECT_NE(r.Raw.find("DeleteFile (\"/db/nope\")"), std::string::npos) << r.Raw;
  r = Raised([] { vxRenameFile("/db/a", "/db/b"); });
  EXPECT_EQ(r.Code, 15394);
  EXPECT_NE(r.Raw.find("RenameFile (from \"/db/a\" to \"/db/b\")"), std::string::npos) << r.Raw;
  EXPECT_TRUE(fs_.Exists("/db/a")) << "an existing target is never replaced";
  vxRenameFile("/db/a", "/db/c");
  vxDeleteFile("/db/c");
  EXPECT_FALSE(fs_.Exists("/db/c"));
}

}  // namespace

namespace {

class TRecordingLog : public IvxReplicationLog {
 public:
  std::vector<std::string>* events;
  explicit TRecordingLog(std::vector<std::string>* e) : events(e) {}
  void BeginTransaction(uint64_t) override { events->push_back("transaction"); }
  void BeginFile(int32_t id, const std::string& table, const std::string& ext, uint8_t code) override {
    events->push_back("file " + std::to_string(id) + " " + table + "." + ext + " " + std::to_string(code));
  }
  void BlockWritten(uint32_t block, const void* image, int32_t size, uint64_t version) override {
    events->push_back("block " + std::to_string(block) + " byte " +
                      std::to_string(static_cast<const uint8_t*>(image)[100]) + " size " + std::to_string(size));
  }
  void EndFile() override { events->push_back("end file"); }
  void EndTransaction() override { events->push_back("end transaction"); }
};

TEST_F(FileTest, WrittenBlocksAreEncryptedExceptBlockZeroAndAnnouncedWhenReplicated) {
  auto f = OpenTable("/db/rep.dat", 10, vxFileNoFlushThread | vxFileReplicate);
  f->SetEncryption(new TXorEncryption);
  f->SetReplicationIdentity(7, "orders", "dat");
  CommitBlocks(f.get(), {0, 4}, 0x30);
  f->PrepareQueuedBlocks();
  std::vector<std::string> events;
  TRecordingLog log(&events);
  f->WritePendingBlocks(false, &log);
  EXPECT_EQ(events, (std::vector<std::string>{"file 7 orders.dat 0", "block 4 byte " + std::to_string(0x30 ^ 0x5A) +
                                                  " size 4096",
                                              "block 0 byte 0 size 4096", "end file"}));
  const auto disk = fs_.Contents("/db/rep.dat");
  EXPECT_EQ(disk[4 * kBlock + 100], 0x30 ^ 0x5A);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(disk.data()), 4), "TST!") << "block 0 stays plain";
  EXPECT_EQ(disk[100], 0);
  EXPECT_EQ(bm_.bmFindBlock(f.get(), 4)->GetCacheBlock()->Image()[100], 0x30) << "the cache keeps the plain image";
  // Without the replication flag the log is not told anything.
  f->SetFlags(vxFileNoFlushThread);
  events.clear();
  CommitBlocks(f.get(), {5}, 0x31);
  f->PrepareQueuedBlocks();
  f->WritePendingBlocks(false, &log);
  EXPECT_TRUE(events.empty());
  f->Close();
}

TEST_F(FileTest, ABlockClaimingAnotherNumberIsNeverWritten) {
  auto f = OpenTable("/db/bad.dat", 10, vxFileNoFlushThread);
  {
    TTestTransaction t(&bm_);
    TvxReleaseHandle r;
    uint8_t* p = bm_.bmGetBlock(f.get(), &t, true, 5, r);
    PutU32(p + 4, 9);
    r.Release();
    t.Commit();
  }
  f->PrepareQueuedBlocks();
  fs_.ClearLog();
  TRaised r = Raised([&] { f->WritePendingBlocks(false, nullptr); });
  EXPECT_EQ(r.Code, 8962);
  EXPECT_EQ(r.Raw, "Block 5 is identified as block 9 in the block header in file \"/db/bad.dat\"");
  EXPECT_TRUE(WrittenBlocks("/db/bad.dat").empty());
  f->ReleaseQueuedBlocks();
  TvxReleaseHandle rel;
  EXPECT_EQ(GetU32(bm_.bmGetBlock(f.get(), nullptr, false, 5, rel) + 4), 5u) << "the cache reads the file again";
  rel.Release();
  f->Close();
}

TEST_F(FileTest, AForcedFlushKeepsTheHandleAndReopenRetriesOnceThenGivesUp) {
  auto f = OpenTable("/db/re.dat", 10, vxFileNoFlushThread);
  // A forced flush opens nothing: an open failing meanwhile does not reach it.
  fs_.InjectError(TFaultFileSystem::OpOpen, 1, EMFILE, /*sticky=*/true);
  f->WritePendingBlocks(true, nullptr);
  EXPECT_TRUE(f->IsOpen());
  fs_.ClearErrors();
  fs_.InjectError(TFaultFileSystem::OpOpen, 1, EMFILE);
  auto* win = dynamic_cast<TvxBaseWin32File*>(f.get());
  ASSERT_NE(win, nullptr);
  win->Reopen();  // the second attempt succeeds
  EXPECT_TRUE(f->IsOpen());
  f->WritePendingBlocks(true, nullptr);
  fs_.InjectError(TFaultFileSystem::OpOpen, 1, EMFILE, /*sticky=*/true);
  TRaised r = Raised([&] { win->Reopen(); });
  EXPECT_EQ(r.Code, 9221);
  EXPECT_EQ(r.Raw, "INTERNAL: File could not be opened [/db/re.dat, error 24, Too many open files]");
  fs_.ClearErrors();
  EXPECT_FALSE(f->IsOpen());
  EXPECT_EQ(fs_.OpenHandles(), 0) << "the read handle went with the write handle";
  char b[4];
  EXPECT_EQ(Raised([&] { f->ReadAt(4, b, 0); }).Code, 9221);
  f->Close();
  bm_.bmRemoveFile(f.get());
}

TEST_F(FileTest, AReleasedBlockThatKeepsSnapshotsTakesItsNewestSnapshotsImage) {
  auto f = OpenTable("/db/rs.dat", 10, vxFileNoFlushThread);
  TTestTransaction snapshot(&bm_, true);
  TvxReleaseHandle r;
  bm_.bmGetBlock(f.get(), &snapshot, false, 1, r);  // the snapshot touches the file
  r.Release();
  CommitBlocks(f.get(), {6}, 0x99);
  ASSERT_NE(bm_.bmFindBlock(f.get(), 6)->GetNewestSnapshot(), nullptr);
  f->ReleaseQueuedBlocks();
  const uint8_t* p = bm_.bmGetBlock(f.get(), nullptr, false, 6, r);
  EXPECT_EQ(p[100], 0x10 + 6) << "back to what the file holds";
  r.Release();
  p = bm_.bmGetBlock(f.get(), &snapshot, false, 6, r);
  EXPECT_EQ(p[100], 0x10 + 6);
  r.Release();
  f->Close();
}

}  // namespace
