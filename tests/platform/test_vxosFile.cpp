// The operating system's file system: share modes between opens, in one
// process and across processes, follow the Windows rule for every pair of
// access and share; an open that creates (cuts) a file
// another handle holds without sharing is refused before it touches it;
// starting a range's write-back changes nothing the file holds; a gathered
// write puts its pieces where one write of their bytes would; a read fills
// its buffer up to the end of the file and nothing else; a handle
// gives its share locks up and takes them again; handles and names tell a
// file's identity.
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "vxKillingFileSystem.h"
#include "vxOtherProcessOpen.h"
#include "vxosFile.h"

namespace {

std::string Text(const std::string& file) {
  std::ifstream in(file);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

TEST(OsFileSystem, CreatingAFileHeldWithoutSharingKeepsItsContents) {
  const std::string file =
      std::filesystem::temp_directory_path().string() + "/vxosFile." + std::to_string(getpid());
  std::ofstream(file) << "12345\n";
  vxos::TFileOpenRequest exclusive;
  exclusive.Access = vxos::FileAccessRead | vxos::FileAccessWrite;
  vxos::TFileHandle holder = vxos::InvalidFileHandle;
  ASSERT_EQ(vxos::FileSystem().Open(file, exclusive, holder), 0);
  // Another opener that would create the file anew, with and without
  // sharing: refused, and the holder's data stays.
  for (uint32_t share : {0u, vxos::FileShareRead | vxos::FileShareWrite}) {
    vxos::TFileOpenRequest create = exclusive;
    create.Share = share;
    create.Create = true;
    vxos::TFileHandle other = vxos::InvalidFileHandle;
    EXPECT_EQ(vxos::FileSystem().Open(file, create, other), EBUSY) << share;
    EXPECT_EQ(Text(file), "12345\n") << share;
  }
  ASSERT_EQ(vxos::FileSystem().Close(holder), 0);
  // Once nobody holds it, creating cuts it.
  vxos::TFileOpenRequest create = exclusive;
  create.Create = true;
  ASSERT_EQ(vxos::FileSystem().Open(file, create, holder), 0);
  EXPECT_EQ(Text(file), "");
  vxos::FileSystem().Close(holder);
  std::filesystem::remove(file);
}

// Every access (read, write, both) and share mode (none, read, write,
// both) of a holder against every one of a second open, the second open
// made in this process and in a child process: refused (EBUSY) exactly
// when it wants an access the holder denies or denies one the holder
// holds; a refused open leaves the holder's locks as they were (the next
// pair sees them unchanged), and a closed holder leaves nothing behind.
TEST(OsFileSystem, ShareModesFollowTheRuleInAndAcrossProcesses) {
  const std::string file =
      std::filesystem::temp_directory_path().string() + "/vxosShare." + std::to_string(getpid());
  std::ofstream(file) << "x";
  const uint32_t accesses[] = {vxos::FileAccessRead, vxos::FileAccessWrite,
                               vxos::FileAccessRead | vxos::FileAccessWrite};
  const uint32_t shares[] = {0u, vxos::FileShareRead, vxos::FileShareWrite,
                             vxos::FileShareRead | vxos::FileShareWrite};
  auto refused = [](uint32_t ha, uint32_t hs, uint32_t oa, uint32_t os) {
    return ((oa & vxos::FileAccessRead) && !(hs & vxos::FileShareRead)) ||
           ((oa & vxos::FileAccessWrite) && !(hs & vxos::FileShareWrite)) ||
           (!(os & vxos::FileShareRead) && (ha & vxos::FileAccessRead)) ||
           (!(os & vxos::FileShareWrite) && (ha & vxos::FileAccessWrite));
  };
  auto request = [](uint32_t access, uint32_t share) {
    vxos::TFileOpenRequest r;
    r.Access = access;
    r.Share = share;
    return r;
  };
  int pairs = 0;
  for (uint32_t ha : accesses)
    for (uint32_t hs : shares) {
      vxos::TFileHandle holder = vxos::InvalidFileHandle;
      ASSERT_EQ(vxos::FileSystem().Open(file, request(ha, hs), holder), 0);
      for (uint32_t oa : accesses)
        for (uint32_t os : shares) {
          const int32_t expected = refused(ha, hs, oa, os) ? EBUSY : 0;
          const std::string pair = std::to_string(ha) + "/" + std::to_string(hs) + " then " +
                                   std::to_string(oa) + "/" + std::to_string(os);
          vxos::TFileHandle other = vxos::InvalidFileHandle;
          const int32_t here = vxos::FileSystem().Open(file, request(oa, os), other);
          EXPECT_EQ(here, expected) << pair;
          if (here == 0) vxos::FileSystem().Close(other);
          EXPECT_EQ(vxtest::OpenInOtherProcess(file, oa, os), expected ? 1 : 0) << "other process: " << pair;
          ++pairs;
        }
      ASSERT_EQ(vxos::FileSystem().Close(holder), 0);
      vxos::TFileHandle exclusive = vxos::InvalidFileHandle;
      ASSERT_EQ(vxos::FileSystem().Open(file, request(vxos::FileAccessRead | vxos::FileAccessWrite, 0), exclusive),
                0)
          << "the holder's close left a lock";
      vxos::FileSystem().Close(exclusive);
    }
  EXPECT_EQ(pairs, 144);
  std::filesystem::remove(file);
}

// A holder of every access and share mode gives its share locks up and
// stays open: any other open, here or in a child process, meets the file
// as closed. Taking them again while another handle conflicts answers
// EBUSY and leaves none held; taken again, they refuse exactly the opens
// the rule refuses, as a fresh open's locks do.
TEST(OsFileSystem, AHandleWithoutItsShareLocksIsMetAsClosedUntilItTakesThemAgain) {
  const std::string file =
      std::filesystem::temp_directory_path().string() + "/vxosRetake." + std::to_string(getpid());
  std::ofstream(file) << "x";
  vxos::IFileSystem& fs = vxos::FileSystem();
  const uint32_t rw = vxos::FileAccessRead | vxos::FileAccessWrite;
  const uint32_t accesses[] = {vxos::FileAccessRead, vxos::FileAccessWrite, rw};
  const uint32_t shares[] = {0u, vxos::FileShareRead, vxos::FileShareWrite,
                             vxos::FileShareRead | vxos::FileShareWrite};
  auto request = [](uint32_t access, uint32_t share) {
    vxos::TFileOpenRequest r;
    r.Access = access;
    r.Share = share;
    return r;
  };
  auto refused = [](uint32_t ha, uint32_t hs, uint32_t oa, uint32_t os) {
    return ((oa & vxos::FileAccessRead) && !(hs & vxos::FileShareRead)) ||
           ((oa & vxos::FileAccessWrite) && !(hs & vxos::FileShareWrite)) ||
           (!(os & vxos::FileShareRead) && (ha & vxos::FileAccessRead)) ||
           (!(os & vxos::FileShareWrite) && (ha & vxos::FileAccessWrite));
  };
  for (uint32_t ha : accesses)
    for (uint32_t hs : shares) {
      const std::string holderText = std::to_string(ha) + "/" + std::to_string(hs);
      vxos::TFileHandle holder = vxos::InvalidFileHandle;
      ASSERT_EQ(fs.Open(file, request(ha, hs), holder), 0);
      ASSERT_EQ(fs.ReleaseShareMode(holder), 0);
      EXPECT_EQ(vxtest::OpenInOtherProcess(file, rw, 0), 0) << holderText;
      vxos::TFileHandle other = vxos::InvalidFileHandle;
      ASSERT_EQ(fs.Open(file, request(rw, 0), other), 0) << holderText;
      EXPECT_EQ(fs.RetakeShareMode(holder, request(ha, hs)), EBUSY) << holderText;
      fs.Close(other);
      EXPECT_EQ(vxtest::OpenInOtherProcess(file, rw, 0), 0) << "a refused retake holds nothing: " << holderText;
      ASSERT_EQ(fs.RetakeShareMode(holder, request(ha, hs)), 0) << holderText;
      for (uint32_t oa : accesses)
        for (uint32_t os : shares) {
          const int32_t expected = refused(ha, hs, oa, os) ? EBUSY : 0;
          const std::string pair = holderText + " then " + std::to_string(oa) + "/" + std::to_string(os);
          const int32_t here = fs.Open(file, request(oa, os), other);
          EXPECT_EQ(here, expected) << pair;
          if (here == 0) fs.Close(other);
          EXPECT_EQ(vxtest::OpenInOtherProcess(file, oa, os), expected ? 1 : 0) << "other process: " << pair;
        }
      ASSERT_EQ(fs.Close(holder), 0);
    }
  std::filesystem::remove(file);
}

// The identity a handle and its name tell: the same file both ways; a
// write moves size and change time; another file renamed over the name is
// another file for the name, still the old one for the handle.
TEST(OsFileSystem, AHandleAndItsNameTellTheSameIdentityUntilTheNameLeadsElsewhere) {
  const std::string dir = std::filesystem::temp_directory_path().string() + "/";
  const std::string file = dir + "vxosIdentity." + std::to_string(getpid());
  std::ofstream(file) << "abc";
  vxos::IFileSystem& fs = vxos::FileSystem();
  vxos::TFileOpenRequest r;
  r.Access = vxos::FileAccessRead | vxos::FileAccessWrite;
  r.Share = vxos::FileShareRead | vxos::FileShareWrite;
  vxos::TFileHandle h = vxos::InvalidFileHandle;
  ASSERT_EQ(fs.Open(file, r, h), 0);
  vxos::TFileIdentity byHandle;
  vxos::TFileAttributes byName;
  ASSERT_EQ(fs.GetIdentity(h, byHandle), 0);
  ASSERT_EQ(fs.GetAttributes(file, byName), 0);
  EXPECT_TRUE(byHandle.Known());
  EXPECT_EQ(byHandle, byName.Identity);
  EXPECT_EQ(byHandle.Size, 3);
  size_t done = 0;
  ASSERT_EQ(fs.WriteAt(h, "defg", 4, 3, done), 0);
  vxos::TFileIdentity written;
  ASSERT_EQ(fs.GetIdentity(h, written), 0);
  EXPECT_TRUE(written.SameFile(byHandle));
  EXPECT_EQ(written.Size, 7);
  EXPECT_GE(written.ChangeTime, byHandle.ChangeTime);
  std::ofstream(file + ".new") << "other";
  ASSERT_EQ(::rename((file + ".new").c_str(), file.c_str()), 0);
  ASSERT_EQ(fs.GetAttributes(file, byName), 0);
  EXPECT_FALSE(byName.Identity.SameFile(byHandle)) << "the name leads to the new file";
  vxos::TFileIdentity still;
  ASSERT_EQ(fs.GetIdentity(h, still), 0);
  EXPECT_TRUE(still.SameFile(written)) << "the handle keeps the old one";
  EXPECT_EQ(still.Size, written.Size);
  EXPECT_GE(still.ChangeTime, written.ChangeTime) << "losing its name is a change of the old file";
  fs.Close(h);
  std::filesystem::remove(file);
}

// The write-back hint: answered 0 on a written range (and on one past the
// end), the bytes stay as written; a closed handle's error is answered, not
// raised; a file system without the hint answers 0.
TEST(OsFileSystem, StartingWriteBackKeepsTheBytesAndAnswersErrors) {
  const std::string file =
      std::filesystem::temp_directory_path().string() + "/vxosWriteBack." + std::to_string(getpid());
  vxos::TFileOpenRequest create;
  create.Access = vxos::FileAccessRead | vxos::FileAccessWrite;
  create.Create = true;
  vxos::TFileHandle h = vxos::InvalidFileHandle;
  ASSERT_EQ(vxos::FileSystem().Open(file, create, h), 0);
  const std::string bytes(300000, 'w');
  size_t done = 0;
  ASSERT_EQ(vxos::FileSystem().WriteAt(h, bytes.data(), bytes.size(), 4096, done), 0);
  EXPECT_EQ(vxos::FileSystem().StartWriteBack(h, 4096, static_cast<int64_t>(bytes.size())), 0);
  EXPECT_EQ(vxos::FileSystem().StartWriteBack(h, 1 << 30, 4096), 0);
  EXPECT_EQ(vxos::FileSystem().DataSync(h), 0);
  ASSERT_EQ(vxos::FileSystem().Close(h), 0);
  EXPECT_EQ(Text(file), std::string(4096, '\0') + bytes);
  EXPECT_EQ(vxos::FileSystem().StartWriteBack(h, 0, 4096), EBADF);
  struct TNoHint : vxos::IFileSystem {
    int32_t Open(const std::string&, const vxos::TFileOpenRequest&, vxos::TFileHandle&) override { return ENOSYS; }
    int32_t Close(vxos::TFileHandle) override { return 0; }
    int32_t ReadAt(vxos::TFileHandle, void*, std::size_t, int64_t, std::size_t&) override { return ENOSYS; }
    int32_t WriteAt(vxos::TFileHandle, const void*, std::size_t, int64_t, std::size_t&) override { return ENOSYS; }
    int32_t DataSync(vxos::TFileHandle) override { return ENOSYS; }
    int32_t SetSize(vxos::TFileHandle, int64_t) override { return ENOSYS; }
    int32_t GetSize(vxos::TFileHandle, int64_t&) override { return ENOSYS; }
    int32_t ZeroRange(vxos::TFileHandle, int64_t, int64_t) override { return ENOSYS; }
    int32_t GetAttributes(const std::string&, vxos::TFileAttributes&) override { return ENOSYS; }
    int32_t Delete(const std::string&) override { return ENOSYS; }
    int32_t Rename(const std::string&, const std::string&) override { return ENOSYS; }
    int32_t VolumeInformation(const std::string&, vxos::TVolumeInfo&) override { return ENOSYS; }
  } none;
  EXPECT_EQ(none.StartWriteBack(3, 0, 4096), 0);
  std::filesystem::remove(file);
}

// A gathered write, by the operating system (pwritev, split past the
// system's limit of pieces per call) and by the base class (one WriteAt of
// the pieces copied together): the pieces land one after the other from
// the offset on - empty ones included -, `done` counts their bytes, and a
// closed handle's error is answered.
TEST(OsFileSystem, GatheredWritesPutThePiecesInOrder) {
  // The base class's gathered write over the OS one's plain calls, counted.
  struct TPlainWrites : vxtest::TKillingFileSystem {
    TPlainWrites() : TKillingFileSystem(0) {}  // never armed: nothing is killed
    int32_t WriteAt(vxos::TFileHandle h, const void* b, std::size_t n, int64_t o, std::size_t& d) override {
      ++writes;
      return TKillingFileSystem::WriteAt(h, b, n, o, d);
    }
    int writes = 0;
  } plain;
  // 3000 pieces of 0 to 6 bytes, each of its own letter.
  std::vector<std::string> parts;
  std::string expected(100, '\0');
  for (int i = 0; i < 3000; ++i) {
    parts.emplace_back(static_cast<size_t>(i % 7), static_cast<char>('a' + i % 26));
    expected += parts.back();
  }
  std::vector<vxos::TWritePiece> pieces;
  for (const std::string& part : parts) pieces.push_back({part.data(), part.size()});
  const std::string file =
      std::filesystem::temp_directory_path().string() + "/vxosGather." + std::to_string(getpid());
  for (vxos::IFileSystem* fs : {&vxos::OsFileSystem(), static_cast<vxos::IFileSystem*>(&plain)}) {
    SCOPED_TRACE(fs == &plain ? "base class" : "operating system");
    vxos::TFileOpenRequest create;
    create.Access = vxos::FileAccessRead | vxos::FileAccessWrite;
    create.Create = true;
    vxos::TFileHandle h = vxos::InvalidFileHandle;
    ASSERT_EQ(fs->Open(file, create, h), 0);
    size_t done = 0;
    ASSERT_EQ(fs->WriteGatherAt(h, pieces.data(), pieces.size(), 100, done), 0);
    EXPECT_EQ(done, expected.size() - 100);
    ASSERT_EQ(fs->Close(h), 0);
    EXPECT_EQ(Text(file), expected);
    EXPECT_EQ(fs->WriteGatherAt(h, pieces.data(), pieces.size(), 0, done), EBADF);
    std::filesystem::remove(file);
  }
  EXPECT_EQ(plain.writes, 2);  // one per gathered write
}

// A read fills its buffer exactly up to the end of the file: the bytes
// read hold the file's, every byte after them keeps what it held - on
// pages written before the read and on pages never touched at all, where
// the buffer starts and ends inside a page or on its edge. A read past
// the end moves nothing. Plain and scattered reads alike.
TEST(OsFileSystem, ReadsFillTheirBufferUpToTheEndOfTheFileAndNothingElse) {
  constexpr size_t kPage = 4096, kPages = 8, kWritten = 4;  // pages 0-3 hold 0x5A, 4-7 were never touched
  const std::string file =
      std::filesystem::temp_directory_path().string() + "/vxosReads." + std::to_string(getpid());
  auto fileByte = [](size_t at) { return static_cast<char>((at * 7 + 3) & 0xFF); };
  struct TCase {
    size_t length;  // of the file
    int64_t offset;
    size_t count;
    size_t at;  // where the buffer starts in the mapped pages
  };
  const TCase cases[] = {
      {0, 0, kPage, 0},                      // an empty file
      {100, 0, 3 * kPage, 10},               // a short file, the buffer over pages of both kinds
      {2 * kPage + 7, kPage - 3, 2 * kPage, 3 * kPage - 5},  // ends inside a page, buffer from page 2 into 4-5
      {3 * kPage, 0, 3 * kPage, kPage},      // exactly the file, page-aligned
      {3 * kPage, 3 * kPage - 1, 1, 4 * kPage - 1},  // the last byte into the last written byte
      {3 * kPage + 1, kPage, 2 * kPage + 1, 5 * kPage},  // all on untouched pages, to the end exactly
      {100, 5000, 10, 200},                  // past the end: nothing moves
      {100, 0, 0, 300},                      // nothing asked
  };
  for (const bool scattered : {false, true}) {
    for (const TCase& c : cases) {
      SCOPED_TRACE(testing::Message() << (scattered ? "scattered" : "plain") << " read of " << c.count << " at "
                                      << c.offset << " from a file of " << c.length);
      {
        std::string bytes(c.length, '\0');
        for (size_t i = 0; i < c.length; ++i) bytes[i] = fileByte(i);
        std::ofstream(file, std::ios::binary | std::ios::trunc) << bytes;
      }
      void* mapped = ::mmap(nullptr, kPages * kPage, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
      ASSERT_NE(mapped, MAP_FAILED);
      auto* pages = static_cast<char*>(mapped);
      std::memset(pages, 0x5A, kWritten * kPage);
      vxos::IFileSystem& fs = vxos::OsFileSystem();
      vxos::TFileOpenRequest open;
      vxos::TFileHandle h = vxos::InvalidFileHandle;
      ASSERT_EQ(fs.Open(file, open, h), 0);
      size_t done = 99;
      if (scattered) {
        // A first piece of 7 bytes, an empty one, then a page, then the rest.
        const size_t first = std::min<size_t>(c.count, 7), second = std::min(c.count - first, kPage);
        const vxos::TReadPiece pieces[] = {{pages + c.at, first},
                                           {pages + c.at + first, 0},
                                           {pages + c.at + first, second},
                                           {pages + c.at + first + second, c.count - first - second}};
        EXPECT_EQ(fs.ReadScatterAt(h, pieces, 4, c.offset, done), 0);
      } else {
        EXPECT_EQ(fs.ReadAt(h, pages + c.at, c.count, c.offset, done), 0);
      }
      EXPECT_EQ(fs.Close(h), 0);
      const size_t expected =
          static_cast<size_t>(c.offset) >= c.length ? 0 : std::min(c.count, c.length - static_cast<size_t>(c.offset));
      EXPECT_EQ(done, expected);
      size_t wrong = 0, first = SIZE_MAX;
      for (size_t i = 0; i < kPages * kPage; ++i) {
        const bool filled = i >= c.at && i < c.at + expected;
        const char want = filled ? fileByte(static_cast<size_t>(c.offset) + i - c.at) : i < kWritten * kPage ? 0x5A : 0;
        if (pages[i] != want && wrong++ == 0) first = i;
      }
      EXPECT_EQ(wrong, 0u) << "first wrong byte at " << first;
      ::munmap(mapped, kPages * kPage);
    }
  }
  std::filesystem::remove(file);
}

}  // namespace

// Full path names: a name that is full already comes back as it is; any
// empty, "." or ".." component is resolved, and a relative name starts
// from the working folder.
TEST(OsFileSystem, FullPathNamesResolveEveryDotAndEmptyComponent) {
  const std::pair<const char*, const char*> cases[] = {
      {"/", "/"},
      {"/db/t.vx1", "/db/t.vx1"},
      {"/db/", "/db/"},
      {"/db/.hidden/..x/...", "/db/.hidden/..x/..."},
      {"/db//t.vx1", "/db/t.vx1"},
      {"/db/./t.vx1", "/db/t.vx1"},
      {"/db/x/../t.vx1", "/db/t.vx1"},
      {"/db/.", "/db"},
      {"/db/..", "/"},
      {"/..", "/"},
      {"//", "/"},
      {"/db/x/..//", "/db/"},
  };
  for (const auto& [name, full] : cases) EXPECT_EQ(vxos::FullPathName(name), full) << name;
  const std::string cwd = std::filesystem::current_path().string();
  EXPECT_EQ(vxos::FullPathName("t.vx1"), (cwd == "/" ? "" : cwd) + "/t.vx1");
}
