// The server engine component: sizing at start-up, the three configuration
// forms, the alias handler and session opening.
#include <gtest/gtest.h>

#include "server_test_util.h"
#include "vxllFiler.h"
#include "vxllStreams.h"
#include "vxosMemoryStatus.h"
#include "vxseJournalEngine.h"
#include "vxsrSqlEngineBase.h"

using namespace vxtest;

namespace {

uint64_t gPhys = 0;
bool gDiskOk = true;
uint64_t gFree = 0;

bool FakeMemory(vxos::TMemoryStatus& s) {
  s = vxos::TMemoryStatus{};
  s.TotalPhys = gPhys;
  s.AvailPhys = gPhys / 2;
  return true;
}

bool FakeDisk(const std::string&, vxos::TDiskSpace& s) {
  if (!gDiskOk) return false;
  s.FreeBytesAvailable = gFree;
  s.TotalBytes = gFree * 2;
  s.TotalFreeBytes = gFree;
  return true;
}

class EngineSizing : public ::testing::Test {
 protected:
  void SetUp() override {
    vxServerStartup();
    vxos::SetMemoryStatusSource(&FakeMemory);
    vxos::SetDiskSpaceSource(&FakeDisk);
  }
  void TearDown() override {
    vxos::SetMemoryStatusSource(nullptr);
    vxos::SetDiskSpaceSource(nullptr);
  }
  TTempDir tmp_;
};

// Cache from the physical memory when MaxRAM <= 0, temporary store from the
// cache, the free space and the volume's largest file; the published
// properties keep what was set.
TEST_F(EngineSizing, DerivesCacheAndTemporaryStore) {
  struct Case {
    int32_t maxRAM;
    int32_t tempSize;
    uint64_t phys;
    bool diskOk;
    uint64_t freeBytes;
    int32_t wantRAM;
    int64_t wantTempMax;  // the derived size is at most this (exact when wantExact)
    bool wantExact;
  } cases[] = {
      {0, -1, 1ull << 30, true, 1ull << 50, 512, 5120, true},          // 10 x cache
      {-1, -1, 1ull << 30, true, 30ull << 20, 512, 10, true},          // a third of the free space
      {64, -1, 1ull << 30, true, 1ull << 50, 64, 640, true},           // MaxRAM given
      {0, -1, 1ull << 30, false, 0, 512, 0, true},                     // free space unknown: none
      {0, 7, 1ull << 30, true, 1ull << 50, 512, 7, true},              // TempStoreSize given
  };
  for (const Case& c : cases) {
    gPhys = c.phys;
    gDiskOk = c.diskOk;
    gFree = c.freeBytes;
    TvxServerEngine engine;
    engine.SetMaxRAM(c.maxRAM);
    engine.SetTempStoreSize(c.tempSize);
    engine.SetTempStorePath(tmp_.Path());
    engine.Open();
    ASSERT_NE(engine.GetBufferManager(), nullptr);
    EXPECT_EQ(engine.GetBufferManager()->bmGetMaxRAM(), c.wantRAM) << c.maxRAM;
    EXPECT_EQ(engine.GetMaxRAM(), c.maxRAM);
    EXPECT_EQ(engine.GetTempStoreSize(), c.tempSize);
    engine.Close();
    EXPECT_EQ(engine.GetBufferManager(), nullptr);
    if (c.wantExact)
      EXPECT_EQ(engine.GetTempStoreSizeInUse(), c.wantTempMax) << c.maxRAM << " " << c.freeBytes;
    else
      EXPECT_LE(engine.GetTempStoreSizeInUse(), c.wantTempMax);
  }
}

TEST_F(EngineSizing, BlankTempPathTakesTheSystemFolder) {
  gPhys = 1ull << 30;
  gDiskOk = true;
  gFree = 1ull << 40;
  TvxServerEngine engine;
  engine.SetTempStorePath("   ");
  engine.Open();
  const std::string want = vxos::CanonicalFolder(vxos::GetTempPath());
  std::string got = engine.GetBufferManager()->GetTempStorePath();
  EXPECT_NE(got.find(want.substr(0, want.size() - (want.back() == '/' ? 1 : 0))), std::string::npos) << got;
  engine.Close();
}

TEST_F(EngineSizing, SizingPropertiesChangeOnlyWhileInactive) {
  TvxServerEngine engine;
  engine.SetTempStorePath(tmp_.Path());
  gPhys = 1ull << 30;
  engine.Open();
  EXPECT_TRUE(CatchRaise([&] { engine.SetMaxRAM(5); }).Raised);
  EXPECT_TRUE(CatchRaise([&] { engine.SetTableExtension("abc"); }).Raised);
  engine.SetServerName("x");  // no state check
  engine.Close();
  engine.SetMaxRAM(5);
  EXPECT_EQ(engine.GetMaxRAM(), 5);
  TRaised bad = CatchRaise([&] { engine.SetTableExtension("a:b"); });
  EXPECT_EQ(bad.Code, 10042);
  EXPECT_EQ(engine.GetTableExtension(), "vx1");
}

// ---- configuration forms ---------------------------------------------------------------------

void Configure(TvxServerEngine& e) {
  e.SetServerName("Brdo");
  e.SetMaxRAM(33);
  e.SetTempStorePath("/var/tmp/x");
  e.SetTempStoreSize(44);
  e.SetOptions(vxSeo(seoReadOnly) | vxSeo(seoIsSecure) | vxSeo(seoCloseInactiveFolders) |
               vxSeo(seoCloseInactiveTables));
  e.GetAliasHandler()->Add("Alpha", "/data/a");
  e.GetAliasHandler()->Add("beta", "/data/b");
}

void ExpectConfigured(TvxServerEngine& e) {
  EXPECT_EQ(e.GetServerName(), "Brdo");
  EXPECT_EQ(e.GetMaxRAM(), 33);
  EXPECT_EQ(e.GetTempStorePath(), "/var/tmp/x");
  EXPECT_EQ(e.GetTempStoreSize(), 44);
  EXPECT_EQ(e.GetOptions(), vxSeo(seoReadOnly) | vxSeo(seoIsSecure) | vxSeo(seoCloseInactiveFolders) |
                                vxSeo(seoCloseInactiveTables));
  std::string path;
  EXPECT_EQ(e.GetAliasHandler()->GetPath("alpha", path), 0);
  EXPECT_EQ(path, "/data/a");
  EXPECT_EQ(e.GetAliasHandler()->GetPath("BETA", path), 0);
  EXPECT_EQ(path, "/data/b");
}

TEST(ServerEngineConfig, SettingsListNamesEveryValue) {
  vxServerStartup();
  TvxServerEngine e;
  TvxBaseSettings settings;
  e.GetConfigSettings(settings);
  std::vector<std::string> names;
  for (int i = 0; i < settings.Count(); ++i) names.push_back(settings.Item(i).Name);
  for (const char* n : {"ServerName", "MaxRam", "TempStoreSize", "TempStorePath", "JournalEngineClass", "Options"})
    EXPECT_NE(std::find(names.begin(), names.end(), n), names.end()) << n;
  for (int i = 0; i < settings.Count(); ++i) {
    const TvxBaseSetting& s = settings.Item(i);
    if (s.Name == "ServerName") {
      EXPECT_EQ(std::get<std::string>(s.DefaultValue), "Kelmora");
    }
    if (s.Name == "MaxRam") {
      EXPECT_EQ(std::get<int64_t>(s.UpperBound), 65536);
    }
    if (s.Name == "Options") {
      EXPECT_EQ(s.Kind, 7);
      EXPECT_EQ(s.OptionNames, "ReadOnly,ForceFailSafe,CloseInactiveFolders,CloseInactiveTables,InMemOnly,IsSecure");
    }
  }
  TvxBaseSettings aliasSettings;
  e.GetAliasHandler()->GetConfigSettings(aliasSettings);
  ASSERT_EQ(aliasSettings.Count(), 1);
  EXPECT_EQ(aliasSettings.Item(0).Name, "Aliases");
}

TEST(ServerEngineConfig, ConfigurationStoreRoundTrip) {
  vxServerStartup();
  TTempDir dir;
  {
    TvxServerEngine e;
    Configure(e);
    TvxRegistryConfiguration config(dir / "engine.cfg");
    e.SaveConfig(config);
    e.GetAliasHandler()->SaveConfig(config);
    vxos::TRegistryKey::TValue v;
    ASSERT_EQ(config.GetKey().QueryValue("Aliases", v), 0);
    EXPECT_EQ(v.Text, "Alpha=/data/a;beta=/data/b;");
    ASSERT_EQ(config.GetKey().QueryValue("Options1", v), 0);
    EXPECT_EQ(v.Text, "seoReadOnly");
  }
  TvxServerEngine e;
  TvxRegistryConfiguration config(dir / "engine.cfg");  // read back from the file
  e.LoadConfig(config);
  e.GetAliasHandler()->LoadConfig(config);
  ExpectConfigured(e);
}

TEST(ServerEngineConfig, SettingsStreamRoundTrip) {
  vxServerStartup();
  TvxMemoryStream engineStream, aliasStream;
  {
    TvxServerEngine e;
    Configure(e);
    TvxWriter w(&engineStream);
    e.SaveSettingsToStream(w);
    w.FlushBuffer();
    TvxWriter a(&aliasStream);
    e.GetAliasHandler()->SaveSettingsToStream(a);
    a.FlushBuffer();
  }
  engineStream.Seek(0, 0);
  aliasStream.Seek(0, 0);
  TvxServerEngine e;
  TvxReader r(&engineStream);
  e.LoadSettingsFromStream(r);
  TvxReader a(&aliasStream);
  e.GetAliasHandler()->LoadSettingsFromStream(a);
  ExpectConfigured(e);
}

TEST(ServerEngineConfig, OptionDefaultsAndStaleKeys) {
  vxServerStartup();
  TTempDir dir;
  TvxRegistryConfiguration config(dir / "c.cfg");
  TvxServerEngine e;
  e.SetOptions(0);
  e.LoadConfig(config);  // empty store: the defaults are always added
  EXPECT_EQ(e.GetOptions(), vxDefaultServerEngineOptions);
  e.SetOptions(vxSeo(seoReadOnly) | vxSeo(seoForceFailSafe) | vxSeo(seoInMemOnly) | vxSeo(seoIsSecure));
  e.SaveConfig(config);
  e.SetOptions(vxSeo(seoReadOnly) | vxSeo(seoIsSecure));
  e.SaveConfig(config);
  vxos::TRegistryKey::TValue v;
  const char* want[] = {"seoReadOnly", "seoIsSecure", "", ""};
  for (int i = 0; i < 4; ++i) {
    ASSERT_EQ(config.GetKey().QueryValue("Options" + std::to_string(i + 1), v), 0);
    EXPECT_EQ(v.Text, want[i]) << i;
  }
  ASSERT_EQ(config.GetKey().QueryValue("OptionsCount", v), 0);
  EXPECT_EQ(v.Integer, 2);
  // The stream form adds no defaults.
  TvxMemoryStream s;
  e.SetOptions(0);
  TvxWriter w(&s);
  e.SaveSettingsToStream(w);
  w.FlushBuffer();
  s.Seek(0, 0);
  TvxServerEngine f;
  TvxReader r(&s);
  f.LoadSettingsFromStream(r);
  EXPECT_EQ(f.GetOptions(), 0);
}

TEST(ServerEngineConfig, StreamOfAnotherVersionIsRefused) {
  vxServerStartup();
  TvxMemoryStream s;
  {
    TvxServerEngine e;
    TvxWriter w(&s);
    e.TvxBaseServerEngine::SaveSettingsToStream(w);
    w.WriteInteger(int32_t{2});
    w.FlushBuffer();
  }
  s.Seek(0, 0);
  TvxServerEngine e;
  TvxReader r(&s);
  EXPECT_EQ(CatchRaise([&] { e.LoadSettingsFromStream(r); }).Code, 15498);
}

// ---- aliases -----------------------------------------------------------------------------------

TEST(AliasHandler, AddDeleteModifyAndTheTakenName) {
  vxServerStartup();
  TvxSimpleAliasHandler h;
  EXPECT_EQ(h.Add("Sales", "/s"), 0);
  EXPECT_EQ(h.Add("sales", "/other"), 10009);
  EXPECT_EQ(h.Add("Stock", "/k"), 0);
  std::string p;
  // Rename to a name that is taken: 10009, both aliases unchanged.
  EXPECT_EQ(h.Modify("Sales", "STOCK", "/new"), 10009);
  EXPECT_EQ(h.GetPath("Sales", p), 0);
  EXPECT_EQ(p, "/s");
  EXPECT_EQ(h.GetPath("Stock", p), 0);
  EXPECT_EQ(p, "/k");
  // A new name that differs only in case renames and keeps the path.
  EXPECT_EQ(h.Modify("Sales", "SALES", ""), 0);
  TvxAliasList list;
  h.GetAliasNames(list);
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0]->Alias, "SALES");
  EXPECT_EQ(list[0]->Path, "/s");
  // Empty new name: only the path.
  EXPECT_EQ(h.Modify("sales", "", "/t"), 0);
  EXPECT_EQ(h.GetPath("SALES", p), 0);
  EXPECT_EQ(p, "/t");
  EXPECT_EQ(h.Modify("absent", "", "/x"), 10014);
  EXPECT_EQ(h.Modify("absent", "x", ""), 10014);
  EXPECT_EQ(h.Delete("stock"), 0);
  EXPECT_EQ(h.Delete("stock"), 10014);
  EXPECT_EQ(h.GetPath("stock", p), 10014);
}

TEST(AliasHandler, StreamOfAnotherVersionClearsFirst) {
  vxServerStartup();
  TvxSimpleAliasHandler h;
  h.Add("a", "/a");
  TvxMemoryStream s;
  TvxWriter w(&s);
  h.TvxComponent::SaveSettingsToStream(w);
  w.WriteInteger(int32_t{3});
  w.FlushBuffer();
  s.Seek(0, 0);
  TvxReader r(&s);
  EXPECT_EQ(CatchRaise([&] { h.LoadSettingsFromStream(r); }).Code, 15498);
  TvxAliasList list;
  h.GetAliasNames(list);
  EXPECT_TRUE(list.empty());
}

// ---- sessions ----------------------------------------------------------------------------------

TEST_F(EngineSizing, SessionsNeedAStartedEngineAndSecurity) {
  gPhys = 1ull << 30;
  TvxServerEngine engine;
  engine.SetTempStorePath(tmp_.Path());
  TvxAbstractSession* s = nullptr;
  EXPECT_TRUE(CatchRaise([&] { engine.SessionOpen(s, "u", "p", "here", vxtest::kFarTimeout); }).Raised);
  engine.Open();
  ASSERT_EQ(engine.SessionOpen(s, "u", "p", "here", vxtest::kFarTimeout), 0);
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(engine.GetSessionCount(), 1);
  engine.SetOptions(engine.GetOptions() | vxSeo(seoIsSecure));
  TvxAbstractSession* t = reinterpret_cast<TvxAbstractSession*>(1);
  EXPECT_EQ(engine.SessionOpen(t, "u", "p", "here", vxtest::kFarTimeout), 10036);
  EXPECT_EQ(t, nullptr);
  EXPECT_EQ(engine.GetSessionCount(), 1);
  engine.Close();  // frees the session
  EXPECT_EQ(engine.GetSessionCount(), 0);
}

TEST_F(EngineSizing, StatisticsAddFoldersAndTables) {
  gPhys = 1ull << 30;
  TvxServerEngine engine;
  std::vector<std::string> captions, values;
  engine.GetStatsCaptions(captions);
  engine.GetStatsValues(values);
  auto at = std::find(captions.begin(), captions.end(), "Folders");
  ASSERT_NE(at, captions.end());
  EXPECT_EQ(*(at + 1), "Tables");
  EXPECT_EQ(captions.size(), values.size());
}

TEST_F(EngineSizing, ServerGuidIsStable) {
  TvxServerEngine a, b;
  TvxGuid ga, gb, ga2;
  a.GetServerGuid(ga);
  b.GetServerGuid(gb);
  a.GetServerGuid(ga2);
  EXPECT_TRUE(ga == ga2);
  EXPECT_FALSE(ga == gb);
}

// ---- the attached SQL engine ---------------------------------------------------------------------

// An SQL engine whose statement log keeps, as the real one does, a session
// and a database of the server engine it is attached to.
class TLoggingSqlEngine : public TvxBaseSqlEngine {
 public:
  TLoggingSqlEngine(TvxServerEngine* server, std::string dir) : server_(server), dir_(std::move(dir)) {}
  // One statement logged: the log's session and database are made on first
  // use and used on every later one.
  void Log() {
    if (!session_) {
      ASSERT_EQ(server_->SessionOpen(session_, "log", "", "log", vxtest::kFarTimeout), 0);
    }
    if (!database_) {
      ASSERT_EQ(session_->DatabaseOpen(database_, "Path", dir_, nullptr, TvxServerOpenMode::ReadWrite,
                                       TvxServerShareMode::Shared, vxtest::kFarTimeout),
                0);
    }
    bool exists = true;
    EXPECT_EQ(database_->TableExists("QueryLog", "", exists, false), 0);
    EXPECT_FALSE(exists);
  }
  void ReleaseStatementLogs() override {
    ++Releases;
    TvxAbstractSession* live = nullptr;
    if (session_) LiveAtRelease = TvxAbstractSession::CheckSessionHandle(session_, live) == 0;
    if (database_) TvxAbstractServerObject::Free(database_);
    if (session_) TvxAbstractServerObject::Free(session_);
    database_ = nullptr;
    session_ = nullptr;
  }
  TvxAbstractStatement* StatementAlloc(TvxAbstractDatabase*) override { return nullptr; }

  int Releases = 0;
  bool LiveAtRelease = false;

 private:
  TvxServerEngine* server_;
  std::string dir_;
  TvxAbstractSession* session_ = nullptr;
  TvxAbstractDatabase* database_ = nullptr;
};

// Stopping the server engine first has the attached SQL engine release its
// statement log, while the log's session is still alive; a log used again
// after a restart makes a new session instead of reaching a freed one.
TEST_F(EngineSizing, StoppingReleasesTheSqlEnginesStatementLogFirst) {
  gPhys = 1ull << 30;
  TvxServerEngine engine;
  engine.SetTempStorePath(tmp_.Path());
  TLoggingSqlEngine sql(&engine, tmp_.Path());
  engine.seSetSqlEngine(&sql);
  engine.Open();
  sql.Log();
  ASSERT_EQ(engine.GetSessionCount(), 1);
  engine.Close();
  EXPECT_EQ(sql.Releases, 1);
  EXPECT_TRUE(sql.LiveAtRelease);
  EXPECT_EQ(engine.GetSessionCount(), 0);
  engine.Open();
  sql.Log();
  EXPECT_EQ(engine.GetSessionCount(), 1);
  sql.ReleaseStatementLogs();
  EXPECT_EQ(engine.GetSessionCount(), 0);
  engine.Close();
  engine.seSetSqlEngine(nullptr);
}

}  // namespace
