// Tests of vxsrTemporaryStorageBase, vxseTemporaryStorageChunked.
//
// Temporary storage: the file's name and lifetime, chunk and place
// allocation, validation (15496), a full storage (15497) and the null storage.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>

#include "storage_test_util.h"
#include "vxseTemporaryStorageChunked.h"
#include "vxsrTemporaryStorageBase.h"

using namespace vxtest;

namespace {

std::vector<uint8_t> Image(uint8_t code, uint8_t fill) { return std::vector<uint8_t>(vxBlockSize(code), fill); }

class TempStorageTest : public StorageFixture {
 protected:
  std::vector<uint8_t> ReadBack(TvxBaseTempStorage& s, int32_t number, uint8_t code) {
    std::vector<uint8_t> out(vxBlockSize(code));
    s.Read(number, code, out.data());
    return out;
  }
};

TEST_F(TempStorageTest, FileIsNamedAfterProcessAndObjectAndDeletedAtOnce) {
  fs_.AddDirectory("/tmp/ts");
  TvxChunkedTempStorage a("/tmp/ts"), b("/tmp/ts/");
  const std::string prefix = "/tmp/ts/OrvaneDB_TemporaryStorage_" + std::to_string(getpid()) + "_";
  EXPECT_EQ(a.GetFileName().rfind(prefix, 0), 0u) << a.GetFileName();
  EXPECT_EQ(a.GetFileName().substr(a.GetFileName().size() - 4), ".tmp");
  EXPECT_NE(a.GetFileName(), b.GetFileName()) << "two live storages of one process differ";
  EXPECT_FALSE(fs_.Exists(a.GetFileName())) << "delete-on-close: the name is gone while the data lives";
  const int32_t n = a.Store(Image(0, 9).data(), 0);
  EXPECT_EQ(ReadBack(a, n, 0), Image(0, 9));
}

TEST(TempStorageOs, NothingIsLeftInTheFolder) {
  vxStorageStartup();
  char tmpl[] = "/tmp/vxtempXXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  {
    TvxChunkedTempStorage s(tmpl);
    EXPECT_TRUE(std::filesystem::is_empty(tmpl));
    const int32_t n = s.Store(Image(2, 0x42).data(), 2);
    std::vector<uint8_t> back(vxBlockSize(2));
    s.ReadAndFree(n, 2, back.data());
    EXPECT_EQ(back, Image(2, 0x42));
  }
  EXPECT_TRUE(std::filesystem::is_empty(tmpl));
  std::filesystem::remove(tmpl);
}

TEST_F(TempStorageTest, ChunksHoldOneBlockSizeAndTrailingEmptyChunksAreCut) {
  TvxChunkedTempStorage s("/tmp");
  EXPECT_EQ(s.Store(Image(0, 1).data(), 0), 0);
  EXPECT_EQ(s.GetSize(), 1 << 20);
  EXPECT_EQ(fs_.Contents(s.GetFileName()).size(), 0u) << "the unlinked file is not reachable by name";
  EXPECT_EQ(s.Store(Image(4, 2).data(), 4), 256) << "a second chunk for 64 KB blocks";
  EXPECT_EQ(s.Store(Image(4, 3).data(), 4), 256 + 16);
  EXPECT_EQ(s.Store(Image(0, 4).data(), 0), 1);
  EXPECT_EQ(s.GetUsed(), 2 * 4096 + 2 * 65536);
  EXPECT_EQ(s.GetChunkCount(), 2);
  EXPECT_EQ(ReadBack(s, 256 + 16, 4), Image(4, 3));
  s.Free(256, 4);
  s.Free(256 + 16, 4);  // the last chunk empties: the file is cut back
  EXPECT_EQ(s.GetChunkCount(), 1);
  EXPECT_EQ(s.GetSize(), 1 << 20);
  s.Free(0, 0);
  s.Free(1, 0);
  EXPECT_EQ(s.GetChunkCount(), 0);
  EXPECT_EQ(s.GetUsed(), 0);
  bool truncated = false;
  for (const auto& e : fs_.Log())
    if (e.Kind == TFaultFileSystem::OpSetSize && e.Offset == 0) truncated = true;
  EXPECT_TRUE(truncated);
}

TEST_F(TempStorageTest, FreedPlacesAreReusedLastFreedFirst) {
  TvxChunkedTempStorage s("/tmp");
  for (int i = 0; i < 8; ++i) EXPECT_EQ(s.Store(Image(0, static_cast<uint8_t>(i)).data(), 0), i);
  s.Free(5, 0);
  EXPECT_EQ(s.Store(Image(0, 50).data(), 0), 5);
  s.Free(2, 0);
  s.Free(6, 0);
  EXPECT_EQ(s.Store(Image(0, 60).data(), 0), 6);
  EXPECT_EQ(s.Store(Image(0, 20).data(), 0), 2);
  EXPECT_EQ(ReadBack(s, 5, 0), Image(0, 50));
  // A code-1 block takes two units.
  EXPECT_EQ(s.Store(Image(1, 7).data(), 1), 256);
  EXPECT_EQ(s.Store(Image(1, 8).data(), 1), 258);
}

TEST_F(TempStorageTest, AFullChunkComesBackToItsListWhenAPlaceIsFreed) {
  TvxChunkedTempStorage s("/tmp");
  for (int i = 0; i < 16; ++i) s.Store(Image(4, 1).data(), 4);  // chunk 0 full
  EXPECT_EQ(s.Store(Image(4, 1).data(), 4), 256);
  s.Free(32, 4);
  EXPECT_EQ(s.Store(Image(4, 1).data(), 4), 32);
}

TEST_F(TempStorageTest, InvalidNumbersRaise15496) {
  TvxChunkedTempStorage s("/tmp");
  const int32_t n = s.Store(Image(1, 1).data(), 1);
  std::vector<uint8_t> buf(65536);
  struct {
    const char* what;
    int32_t number;
    uint8_t code;
  } cases[] = {{"other block size", n, 0}, {"free place", n + 2, 1}, {"inside a block", n + 1, 1},
               {"beyond the table", 256, 1}, {"negative", -1, 1}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TRaised r = Raised([&] { s.Read(c.number, c.code, buf.data()); });
    EXPECT_EQ(r.Code, 15496);
    EXPECT_EQ(EvxBaseException::ErrorCodeText(15496), "Temporary Storage: Invalid block number");
    EXPECT_EQ(Raised([&] { s.Free(c.number, c.code); }).Code, 15496);
  }
  s.Free(n, 1);
  EXPECT_EQ(Raised([&] { s.Free(n, 1); }).Code, 15496) << "a place freed twice";
}

TEST_F(TempStorageTest, AStorageAtItsLimitIsFull) {
  TvxChunkedTempStorage s("/tmp");
  s.ctsSetChunkLimit(1);
  for (int i = 0; i < 16; ++i) s.Store(Image(4, 1).data(), 4);
  EXPECT_FALSE(s.HasRoom(4));
  EXPECT_EQ(Raised([&] { s.Store(Image(4, 1).data(), 4); }).Code, 15497);
  EXPECT_EQ(Raised([&] { s.Store(Image(0, 1).data(), 0); }).Code, 15497);
  s.Free(0, 4);
  EXPECT_TRUE(s.HasRoom(4));
  EXPECT_EQ(s.Store(Image(4, 1).data(), 4), 0);
}

TEST_F(TempStorageTest, ReleasedChunksInsideTheFileGiveTheirSpaceBack) {
  TvxChunkedTempStorage s("/tmp");
  EXPECT_TRUE(s.IsSparse());
  s.Store(Image(0, 1).data(), 0);
  s.Store(Image(1, 1).data(), 1);  // chunk 1
  fs_.ClearLog();
  s.Free(0, 0);  // chunk 0 is released but stays inside the table
  bool punched = false;
  for (const auto& e : fs_.Log())
    if (e.Kind == TFaultFileSystem::OpZero && e.Offset == 0 && e.Length == (1 << 20)) punched = true;
  EXPECT_TRUE(punched);
  EXPECT_EQ(s.GetChunkCount(), 2);
  EXPECT_EQ(s.Store(Image(2, 5).data(), 2), 0) << "the empty chunk is taken before the file grows";
}

TEST_F(TempStorageTest, OperatingSystemFailuresNameTheTemporaryStorageManager) {
  TvxChunkedTempStorage s("/tmp");
  fs_.InjectError(TFaultFileSystem::OpSetSize, 1, ENOSPC);
  TRaised r = Raised([&] { s.Store(Image(0, 1).data(), 0); });
  EXPECT_EQ(r.Code, 11047);
  EXPECT_NE(r.Raw.find("Temporary Storage Manager"), std::string::npos) << r.Raw;
  EXPECT_EQ(s.GetChunkCount(), 0) << "the chunk table shrinks back";
  fs_.InjectError(TFaultFileSystem::OpOpen, 1, EACCES);
  EXPECT_EQ(Raised([] { TvxChunkedTempStorage t("/tmp"); }).Code, 11047);
}

TEST_F(TempStorageTest, NullStorageNeverHasRoomAndRefusesTransfers) {
  TvxNullTempStorage s;
  char buf[4096];
  EXPECT_FALSE(s.HasRoom(0));
  EXPECT_EQ(s.GetSize(), 0);
  EXPECT_EQ(s.GetUsed(), 0);
  EXPECT_EQ(Raised([&] { s.Store(buf, 0); }).Code, 12289);
  EXPECT_EQ(Raised([&] { s.Read(0, 0, buf); }).Code, 12289);
  EXPECT_EQ(Raised([&] { s.ReadAndFree(0, 0, buf); }).Code, 12289);
  EXPECT_EQ(Raised([&] { s.Free(0, 0); }).Code, 12289);
}

}  // namespace
