// The operating system's file system: an open that creates (cuts) a file
// another handle holds without sharing is refused before it touches it.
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

}  // namespace
