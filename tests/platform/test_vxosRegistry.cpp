// A key of the configuration store: a write keeps what others wrote
// meanwhile and every line that is not a value; writers of one key do not
// lose each other's values; the key file is replaced in one step, never
// missing for a reader, and survives a power loss at every step.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "vxFaultFileSystem.h"
#include "vxosFile.h"
#include "vxosRegistry.h"

namespace {

using vxos::TRegistryKey;

std::string KeyText(const std::string& file) {
  std::ifstream in(file);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

class RegistryKeyFile : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = std::filesystem::temp_directory_path().string() + "/vxosRegistry." + std::to_string(getpid()) + "." +
           ::testing::UnitTest::GetInstance()->current_test_info()->name();
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_);
    file_ = dir_ + "/Key.reg";
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  std::string Integer(const std::string& name) const {
    TRegistryKey key(file_);
    TRegistryKey::TValue v;
    if (key.QueryValue(name, v) != 0) return "missing";
    return v.Kind == TRegistryKey::TKind::Integer ? std::to_string(v.Integer) : "text " + v.Text;
  }
  std::string dir_, file_;
};

// A key object read before another writer (a person, another program)
// changed the file: its own write keeps their values and changes only its own.
TEST_F(RegistryKeyFile, AWriteKeepsWhatOthersWroteSinceTheKeyWasRead) {
  std::ofstream(file_) << "Port=D:16000\nAliases=S:A=/a;\n";
  TRegistryKey early(file_);
  std::ofstream(file_, std::ios::app) << "ServerIdent=S:Main\n";  // written by hand meanwhile
  {
    TRegistryKey other(file_);
    ASSERT_EQ(other.SetText("Aliases", "A=/a;B=/b;"), 0);
  }
  ASSERT_EQ(early.SetInteger("Port", 16001), 0);
  EXPECT_EQ(KeyText(file_), "Port=D:16001\nAliases=S:A=/a;B=/b;\nServerIdent=S:Main\n");
  // Deleting goes the same way: the others stay.
  ASSERT_EQ(early.DeleteValue("port"), 0);
  EXPECT_EQ(KeyText(file_), "Aliases=S:A=/a;B=/b;\nServerIdent=S:Main\n");
  // The key object now sees the file's values too.
  TRegistryKey::TValue v;
  ASSERT_EQ(early.QueryValue("ServerIdent", v), 0);
  EXPECT_EQ(v.Text, "Main");
}

// Lines that are not values are told with their numbers and reasons, and
// a write keeps them where they stand, byte for byte, as it keeps blank
// lines and the values it did not change (their spelling included).
TEST_F(RegistryKeyFile, LinesThatAreNotValuesAreReportedAndKept) {
  const std::string original =
      "Port=D:016000\r\n"
      "\n"
      "Sales=/srv/sales\n"
      "Port2=D:70000000000\n"
      "Mode=X:1\n"
      "=S:nameless\n"
      "Text=S:a\\\\b\n";
  std::ofstream(file_) << original;
  TRegistryKey key(file_);
  const struct {
    int32_t Line;
    const char* Text;
    const char* Reason;
  } expected[] = {{3, "Sales=/srv/sales", "not a value"},
                  {4, "Port2=D:70000000000", "not a 32-bit integer"},
                  {5, "Mode=X:1", "neither S (text) nor D (integer)"},
                  {6, "=S:nameless", "not a value"}};
  ASSERT_EQ(key.BadLines().size(), std::size(expected));
  for (std::size_t i = 0; i < std::size(expected); ++i) {
    SCOPED_TRACE(expected[i].Text);
    EXPECT_EQ(key.BadLines()[i].Line, expected[i].Line);
    EXPECT_EQ(key.BadLines()[i].Text, expected[i].Text);
    EXPECT_NE(key.BadLines()[i].Reason.find(expected[i].Reason), std::string::npos) << key.BadLines()[i].Reason;
  }
  EXPECT_EQ(Integer("Port"), "16000");  // a line may end in a carriage return
  EXPECT_EQ(key.ValueNames(), (std::vector<std::string>{"Port", "Text"}));
  ASSERT_EQ(key.SetInteger("Added", 1), 0);
  EXPECT_EQ(KeyText(file_), original + "Added=D:1\n");
}

// Writers of one key in parallel, each setting values of its own through a
// key object it read once: every value of every writer is there at the end.
TEST_F(RegistryKeyFile, ParallelWritersLoseNoValue) {
  constexpr int kWriters = 4, kValues = 60;
  std::vector<std::thread> writers;
  for (int w = 0; w < kWriters; ++w)
    writers.emplace_back([this, w] {
      TRegistryKey key(file_);
      for (int i = 0; i < kValues; ++i)
        EXPECT_EQ(key.SetInteger("W" + std::to_string(w) + "_" + std::to_string(i), i), 0);
    });
  for (auto& t : writers) t.join();
  TRegistryKey key(file_);
  EXPECT_EQ(key.ValueCount(), kWriters * kValues);
  EXPECT_TRUE(key.BadLines().empty());
  for (int w = 0; w < kWriters; ++w) EXPECT_EQ(Integer("W" + std::to_string(w) + "_" + std::to_string(kValues - 1)),
                                               std::to_string(kValues - 1));
  // Nothing of the writers is left beside the key.
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(dir_)) names.push_back(e.path().filename().string());
  EXPECT_EQ(names, std::vector<std::string>{"Key.reg"});
}

// The key file is never missing for a reader (the data layer takes a
// missing key for the installation's defaults): it is replaced in one
// step, after its successor was forced to disk.
class ReplacingFileSystem : public vxtest::TFaultFileSystem {
 public:
  std::string Key;
  int KeyDeletes = 0;
  int32_t Delete(const std::string& path) override {
    if (path == Key) ++KeyDeletes;
    return TFaultFileSystem::Delete(path);
  }
};

TEST(RegistryKeyReplacement, TheKeyIsReplacedInOneStepAfterItsSuccessorIsOnDisk) {
  ReplacingFileSystem fs;
  fs.Key = "/reg/Key.reg";
  vxos::IFileSystem* previous = vxos::SetFileSystem(&fs);
  {
    ASSERT_EQ(TRegistryKey(fs.Key).SetText("Value", "old"), 0);
    fs.ClearLog();
    ASSERT_EQ(TRegistryKey(fs.Key).SetText("Value", "new"), 0);
    EXPECT_EQ(fs.KeyDeletes, 0);
    // The successor's bytes were synced before the rename made it the key.
    bool synced = false;
    for (const auto& e : fs.Log())
      if (e.Kind == vxtest::TFaultFileSystem::OpSync && e.Path == fs.Key + ".new") synced = true;
    EXPECT_TRUE(synced);
    // A power loss right after keeps the new key.
    fs.PowerLoss();
    TRegistryKey::TValue v;
    ASSERT_EQ(TRegistryKey(fs.Key).QueryValue("Value", v), 0);
    EXPECT_EQ(v.Text, "new");
  }
  // A crash at each step of a write leaves the old key or the new one, whole.
  for (int step = 1; step <= 4; ++step) {
    SCOPED_TRACE(step);
    ASSERT_EQ(TRegistryKey(fs.Key).SetText("Value", "before"), 0);
    fs.CrashAt(vxtest::TFaultFileSystem::OpAll, step);
    TRegistryKey(fs.Key).SetText("Value", "after");
    fs.PowerLoss();
    fs.ClearErrors();
    TRegistryKey key(fs.Key);
    TRegistryKey::TValue v;
    ASSERT_EQ(key.QueryValue("Value", v), 0);
    EXPECT_TRUE(v.Text == "before" || v.Text == "after") << v.Text;
    EXPECT_EQ(key.ValueCount(), 1);
  }
  vxos::SetFileSystem(previous);
}

}  // namespace
