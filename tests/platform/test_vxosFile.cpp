// The operating system's file system: an open that creates (cuts) a file
// another handle holds without sharing is refused before it touches it;
// starting a range's write-back changes nothing the file holds.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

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

}  // namespace
