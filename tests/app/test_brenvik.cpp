// Tests of the upgrade checker: ExtProfiles (counters, add-on sets,
// extension profiles), the database profiles and manager of KelDBTables,
// UpgExtBaseClasses, TolvaneClasses, UpgExtBaseForm and TolvaneForm, on
// real tables in a temporary folder (protocol DIRECT).
#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <sstream>

#include "KelSysUtils.h"
#include "vxosFile.h"
#include "TolvaneForm.h"
#include "app_test_support.h"
#include "vxServerProcess.h"

using namespace apptest;

namespace {

// The checker's profile with a hook at the start of its install step.
class TTestProfil : public TTolvanProfil {
 public:
  // Called at the start of every profile's install step (tests set it).
  static inline std::function<void(TTestProfil&)> OnInstall;
  bool InstallStep() override {
    if (OnInstall) OnInstall(*this);
    return TTolvanProfil::InstallStep();
  }
};
class TTestProfilList : public TTolvanProfilList {
 public:
  using TTolvanProfilList::TTolvanProfilList;
  std::unique_ptr<TKelBaseProfil> CreateItem() override { return std::make_unique<TTestProfil>(); }
};
class TTestManager : public TTolvanManager {
 public:
  std::unique_ptr<TUpgExtBaseProfilList> CreateProfileList() override {
    return std::make_unique<TTestProfilList>(Engine.get());
  }
};

// The profiles of the tests: P1 (valid), P2 (has the module), P3 (data
// collection), P4 (version 5099), $P5 (a "$" alias), EMPTY (no SITESET).
class BrenvikTest : public ::testing::Test {
 public:
  void SetUp() override {
    KelDataLayerStartup();
    root = tmp.Sub("profiles");
    savedExe = kpApplication().GetExeName();
    kpApplication().SetExeName(tmp.Sub("bin") + "/brenvik");
    const std::string samples = tmp.Sub("bin/Samples/$Checker");
    std::ofstream(samples + "/CHECK_SITESET.vx1") << "sample";
    std::ofstream(samples + "/OTHER.txt") << "not a table";
  }
  void TearDown() override { kpApplication().SetExeName(savedExe); }
  // Sets up the manager's engine: DIRECT, the profile folders.
  void Populate(TDBEngine& e) {
    e.SetProtocol(kelProtocolDirect);
    ASSERT_TRUE(e.Connect());
    MakeProfile(e, root, "P1", 1, "Firma 1", 0, 5100, false);
    MakeProfile(e, root, "P2", 2, "Firma 2", 0, 5100, true);
    MakeProfile(e, root, "P3", 3, "Sběr dat", 1, 5100, false);
    MakeProfile(e, root, "P4", 4, "Stará", 0, 5099, false);
    MakeProfile(e, root, "$P5", 5, "Systém", 0, 5100, false);
    std::filesystem::create_directories(root + "/EMPTY");
    ASSERT_TRUE(e.AddAlias("EMPTY", root + "/EMPTY", true));
  }
  TTempDir tmp;
  std::string root, savedExe;
};

// ---- counters ------------------------------------------------------------------------------------

class CounterTest : public BrenvikTest {
 protected:
  void SetUp() override {
    BrenvikTest::SetUp();
    e = DirectEngine(tmp.Sub("c"), "C");
    TvxDataDictionary d;
    TvxFieldsDescriptor& f = *d.GetFieldsDescriptor();
    f.AddField("TABLENAME", "", vxtWideString, 30, 0, false);
    f.AddField("CPCX", "", vxtInt32, 0, 0, false);
    f.AddField("LASTCX", "", vxtInt32, 0, 0, false);
    auto* key = static_cast<TvxCompKeyDescriptor*>(
        d.GetIndicesDescriptor()->AddIndex("FF$PRIMARY", 0, nullptr, nullptr, "", vxDupNone)->GetKeyDescriptor());
    key->AddKeyField(0);
    key->AddKeyField(1);
    e->GetSession()->bsOpenDatabase("C")->CreateTable(true, "LASTCX", "", &d, 0);
    item.reset(new TKelTable());
    item->SetTableName("ORDERS");
  }
  std::unique_ptr<TDBEngine> e;
  TvxComponentPtr<TKelTable> item;
};

TEST_F(CounterTest, NextCounterAppendsThenIncrements) {
  TPelwinTableList counters(e.get(), "X", 7);
  EXPECT_EQ(counters.NextCounter(item.get()), 1);
  EXPECT_EQ(counters.NextCounter(item.get()), 2);
  counters.SetCounter(item.get(), 50);
  EXPECT_EQ(counters.NextCounter(item.get()), 51);
  TPelwinTableList other(e.get(), "X", 8);  // another owner number: its own row
  EXPECT_EQ(other.NextCounter(item.get()), 1);
  EXPECT_EQ(counters.LastCxTable()->GetRecordCount(), 2);
}

TEST_F(CounterTest, LockedRowAnswersTheStoredValuePlusTenAndStaysUnchanged) {
  TPelwinTableList counters(e.get(), "X", 7);
  counters.SetCounter(item.get(), 20);
  // Another session holds the row.
  auto holder = DirectEngine(tmp.Path() + "/c", "C");
  (void)holder;
  TvxComponentPtr<TKelTable> locker(new TKelTable());
  e->PrepareTable(locker.get(), "C", "LASTCX", "FF$PRIMARY");
  ASSERT_TRUE(locker->OpenChecked());
  ASSERT_TRUE(locker->FindKey({TvxVariant::AnsiString("ORDERS"), TvxVariant(7)}));
  locker->Edit();
  ASSERT_EQ(locker->GetState(), dsEdit);
  EXPECT_EQ(counters.NextCounter(item.get()), 30);
  counters.SetCounter(item.get(), 99);  // stores nothing either
  locker->Cancel();
  EXPECT_EQ(counters.NextCounter(item.get()), 21);
}

// ---- add-on sets and extension profiles ------------------------------------------------------------

TEST(AddSets, OrderValueSortAndKeys) {
  TAddSetItem item;
  for (auto [id, order] : {std::pair{40, 0}, {1000, 0}, {41, 1}, {999, 959}}) {
    item.Id = id;
    EXPECT_EQ(item.OrderValue(), order) << id;
  }
  item.Id = 45;
  item.Key1 = 2;
  item.Key2 = 3;
  EXPECT_EQ(item.KeyText(), "5_2_3");
  item.SetType(80);
  std::string text;
  item.FormatValue("1", text);
  EXPECT_EQ(text, "Ano");

  TAddSetList list;
  auto add = [&](int id, const char* name) {
    auto i = std::make_unique<TAddSetItem>();
    i->Id = id;
    i->Name = name;
    list.Add(std::move(i));
  };
  add(43, "beta");
  add(42, "Zeta");
  add(43, "Alfa");
  add(10, "nula");
  list.Sort();
  std::vector<std::string> names;
  for (int i = 0; i < list.Count(); ++i) names.push_back(static_cast<TAddSetItem*>(list.Items(i))->Name);
  EXPECT_EQ(names, (std::vector<std::string>{"nula", "Zeta", "Alfa", "beta"}));
  TAddSetList copy;
  copy.AssignFrom(list);
  EXPECT_EQ(static_cast<TAddSetItem*>(copy.Items(3))->Id, 43);
}

TEST(ExtProfil, VersionTextAndCounters) {
  TDBEngine e;  // outlives the profile, which closes it when it goes
  TExtProfil p;
  EXPECT_EQ(p.VersionText(), "");
  p.ModuleVersion = 5100;
  EXPECT_EQ(p.VersionText(), "51.0");
  EXPECT_FALSE(p.CreateCounters());
  EXPECT_EQ(p.Code2, "CZK");
  p.SiteSetRead = true;
  p.CountersName = "X";
  p.SetEngine(&e);
  EXPECT_NE(p.Counters, nullptr);
  EXPECT_EQ(TextureObject().Color3, 8421376);
}

// ---- database profiles and the manager ---------------------------------------------------------

TEST_F(BrenvikTest, ProfilesAreTheAliasesWithSiteSet) {
  TTolvanManager m;
  m.Init();
  Populate(*m.Engine);
  m.Profiles->LoadProfiles();
  std::vector<std::string> aliases;
  for (int i = 0; i < m.Profiles->Count(); ++i) aliases.push_back(m.Profiles->Items(i)->Alias);
  std::sort(aliases.begin(), aliases.end());
  EXPECT_EQ(aliases, (std::vector<std::string>{"$P5", "P1", "P2", "P3", "P4"}));
  m.LoadProfileList();  // drops the "$" profile
  EXPECT_EQ(m.Profiles->Count(), 4);
  for (int i = 0; i < m.Profiles->Count(); ++i) {
    EXPECT_EQ(m.Profiles->Items(i)->Manager, &m);
    EXPECT_EQ(m.Profiles->Items(i)->Name, m.Profiles->Items(i)->Alias);
    EXPECT_EQ(m.Profiles->Items(i)->ConnectionString.rfind("DIRECT://" + root + "/", 0), 0u);
  }
}

TEST_F(BrenvikTest, ProfileOpenReadsSiteSetAndChecksTheVersion) {
  TTolvanManager m;
  m.Init();
  Populate(*m.Engine);
  m.LoadProfileList();
  std::vector<std::string> messages;
  for (int i = 0; i < m.Profiles->Count(); ++i) {
    auto* p = m.Profiles->UpgItems(i);
    p->OnMessage = [&](const std::string& t) { messages.push_back(t); };
    const bool valid = p->Activate();
    EXPECT_TRUE(p->SiteSetRead);
    EXPECT_TRUE(p->Connected);
    if (p->Alias == "P4") {
      EXPECT_FALSE(valid);
      EXPECT_EQ(p->Number, 4);
      EXPECT_EQ(p->Name, "Stará");
    } else {
      EXPECT_TRUE(valid) << p->Alias;
    }
  }
  EXPECT_EQ(messages, std::vector<std::string>{"Neplatná verze profilu Stará (5099). Požadovaná verze je 5100."});
  // A profile whose SITESET cannot be opened.
  auto* p = m.Profiles->UpgItems(0);
  p->Alias = "EMPTY";
  p->Name = "Prázdný";
  p->SetConnectionString("DIRECT://" + root + "/EMPTY");
  EXPECT_FALSE(p->Activate());
  EXPECT_EQ(messages.back(), "Profil Prázdný se nepodařilo otevřít.");
}

TEST_F(BrenvikTest, SameConnectionStringInOtherCaseKeepsTheEngineOpen) {
  TTolvanManager m;
  m.Init();
  Populate(*m.Engine);
  m.LoadProfileList();
  auto* p = m.Profiles->UpgItems(0);
  ASSERT_TRUE(p->Open());
  TKelTable* cached = m.Engine->GetTable("", "SITESET");
  ASSERT_TRUE(cached->OpenChecked());
  std::string other = p->ConnectionString;
  other.replace(0, 6, "direct");
  p->ConnectionString = other;
  EXPECT_TRUE(p->ConnectEngine());
  EXPECT_TRUE(cached->GetActive());  // not closed
  p->ConnectionString = "DIRECT://" + root + "/P2";
  EXPECT_TRUE(p->ConnectEngine());
  EXPECT_FALSE(cached->GetActive());  // another profile: the engine object was closed
}

TEST_F(BrenvikTest, FilterKeepsOpenableProfilesWithoutTheModule) {
  TTestManager m;
  m.Init();
  Populate(*m.Engine);
  m.LoadProfileList();
  m.FilterProfiles();
  std::vector<std::string> aliases;
  for (int i = 0; i < m.Profiles->Count(); ++i) aliases.push_back(m.Profiles->Items(i)->Alias);
  std::sort(aliases.begin(), aliases.end());
  // P2 has the module, P3 is a data collection; the version is not tested here.
  EXPECT_EQ(aliases, (std::vector<std::string>{"P1", "P4"}));
}

TEST_F(BrenvikTest, RunUpgradeCopiesTheSampleTablesIntoSelectedProfiles) {
  TTestManager m;
  m.Init();
  std::vector<std::string> log, messages;
  m.LogLineSink = [&](const std::string& t) { log.push_back(t); };
  m.SetMessageSink([&](const std::string& t) { messages.push_back(t); });
  m.LogFileName = tmp.Path() + "/brenvik.log";
  Populate(*m.Engine);
  m.LoadProfileList();
  m.FilterProfiles();
  for (int i = 0; i < m.Profiles->Count(); ++i) m.Profiles->Items(i)->Selected = m.Profiles->Items(i)->Alias == "P1";
  ASSERT_TRUE(kpFileExists(root + "/P1/vxTrans.cfg"));
  EXPECT_TRUE(m.RunUpgrade());
  EXPECT_FALSE(m.Running);
  EXPECT_TRUE(messages.empty());
  EXPECT_EQ(log, (std::vector<std::string>{"Profil Firma 1", "Konec zpracování"}));
  EXPECT_TRUE(kpFileExists(root + "/P1/CHECK_SITESET.vx1"));
  EXPECT_FALSE(kpFileExists(root + "/P1/OTHER.txt"));
  EXPECT_FALSE(kpFileExists(root + "/P4/CHECK_SITESET.vx1"));
  std::ifstream in(m.LogFileName);
  std::string line;
  std::getline(in, line);
  EXPECT_EQ(line.substr(19), "  Profil Firma 1");
}

TEST_F(BrenvikTest, RunStopsWhenTheProfileIsInUseOrCancelled) {
  TTestManager m;
  m.Init();
  std::vector<std::string> log, messages;
  m.LogLineSink = [&](const std::string& t) { log.push_back(t); };
  m.SetMessageSink([&](const std::string& t) { messages.push_back(t); });
  Populate(*m.Engine);
  m.LoadProfileList();
  m.FilterProfiles();
  for (int i = 0; i < m.Profiles->Count(); ++i) m.Profiles->Items(i)->Selected = true;
  std::filesystem::remove(root + "/P1/vxTrans.cfg");
  std::filesystem::remove(root + "/P4/vxTrans.cfg");
  EXPECT_FALSE(m.RunUpgrade());
  ASSERT_EQ(messages.size(), 1u);
  EXPECT_EQ(messages[0].rfind("V profilu ", 0), 0u);
  EXPECT_NE(messages[0].find(" jsou používány tabulky."), std::string::npos);
  EXPECT_EQ(log.back(), "Převod dat se nepodařilo provést.");

  // A table file held open by another user: the profile is in use.
  std::ofstream(root + "/P1/vxTrans.cfg") << "";
  std::ofstream(root + "/P4/vxTrans.cfg") << "";
  vxos::TFileOpenRequest request;
  request.Share = vxos::FileShareRead | vxos::FileShareWrite;
  vxos::TFileHandle h = vxos::InvalidFileHandle;
  ASSERT_EQ(vxos::FileSystem().Open(root + "/P4/vxTrans.cfg", request, h), 0);
  messages.clear();
  EXPECT_FALSE(m.RunUpgrade());
  EXPECT_EQ(messages, std::vector<std::string>{"V profilu Stará jsou používány tabulky."});
  vxos::FileSystem().Close(h);

  // Cancelled after the first profile.
  log.clear();
  m.LogLineSink = [&](const std::string& t) {
    log.push_back(t);
    m.CancelRun();
  };
  EXPECT_TRUE(m.RunUpgrade());
  EXPECT_EQ(log.size(), 2u);
  EXPECT_EQ(log.back(), "Zpracování bylo ukončeno uživatelem.");
}

// A profile that did not get every sample table fails the run, which stops
// there: no sample at all, or one that could not be copied.
TEST_F(BrenvikTest, RunFailsWhenASampleTableIsNotCopied) {
  const std::string samples = tmp.Path() + "/bin/Samples/$Checker/";
  for (bool noSampleAtAll : {true, false}) {
    TTestManager m;
    m.Init();
    std::vector<std::string> log;
    m.LogLineSink = [&](const std::string& t) { log.push_back(t); };
    Populate(*m.Engine);
    m.LoadProfileList();
    m.FilterProfiles();
    for (int i = 0; i < m.Profiles->Count(); ++i) m.Profiles->Items(i)->Selected = true;  // P1 and P4
    if (noSampleAtAll) {
      std::filesystem::remove(samples + "CHECK_SITESET.vx1");
    } else {
      std::ofstream(samples + "CHECK_SITESET.vx1") << "sample";
      std::ofstream(samples + "CHECK_ITEMS.vx1") << "sample";
      std::filesystem::create_directories(root + "/P1/CHECK_ITEMS.vx1");  // cannot be overwritten
    }
    EXPECT_FALSE(m.RunUpgrade()) << noSampleAtAll;
    EXPECT_EQ(log, (std::vector<std::string>{"Profil Firma 1", "Převod dat se nepodařilo provést."}))
        << noSampleAtAll;
    EXPECT_FALSE(m.Running);
    EXPECT_FALSE(kpFileExists(root + "/P4/CHECK_SITESET.vx1"));  // never reached
    m.Profiles->Clear();
    m.Engine->Close();
    std::filesystem::remove_all(root);
    std::filesystem::create_directories(root);
  }
}

// A folder among the samples whose name ends like a table's is no table:
// it is neither copied nor counted, so a run that copies every table
// succeeds; with no table beside it nothing is installed and the run fails.
TEST_F(BrenvikTest, AFolderAmongTheSamplesIsNoTable) {
  const std::string samples = tmp.Path() + "/bin/Samples/$Checker/";
  std::filesystem::create_directories(samples + "SUBDIR.vx1");
  for (bool tableBeside : {true, false}) {
    SCOPED_TRACE(tableBeside);
    if (!tableBeside) std::filesystem::remove(samples + "CHECK_SITESET.vx1");
    TTestManager m;
    m.Init();
    std::vector<std::string> log;
    m.LogLineSink = [&](const std::string& t) { log.push_back(t); };
    Populate(*m.Engine);
    m.LoadProfileList();
    m.FilterProfiles();
    for (int i = 0; i < m.Profiles->Count(); ++i) m.Profiles->Items(i)->Selected = m.Profiles->Items(i)->Alias == "P1";
    EXPECT_EQ(m.RunUpgrade(), tableBeside);
    EXPECT_EQ(log, (std::vector<std::string>{"Profil Firma 1", tableBeside ? "Konec zpracování"
                                                                           : "Převod dat se nepodařilo provést."}));
    EXPECT_EQ(kpFileExists(root + "/P1/CHECK_SITESET.vx1"), tableBeside);
    EXPECT_FALSE(std::filesystem::exists(root + "/P1/SUBDIR.vx1"));
    // Installed, the profile is no longer offered; else it still is.
    m.LoadProfileList();
    m.FilterProfiles();
    bool offered = false;
    for (int i = 0; i < m.Profiles->Count(); ++i) offered = offered || m.Profiles->Items(i)->Alias == "P1";
    EXPECT_EQ(offered, !tableBeside);
    m.Profiles->Clear();
    m.Engine->Close();
    std::filesystem::remove_all(root);
    std::filesystem::create_directories(root);
  }
}

// The operating system's file system, with the writes into the n-th file
// created in `folder` failing as on a full disk (ENOSPC) while it is
// installed.
class TDiskFullAt final : public vxos::IFileSystem {
 public:
  TDiskFullAt(std::string folder, int n) : folder_(std::move(folder)), n_(n) { previous_ = vxos::SetFileSystem(this); }
  ~TDiskFullAt() override { vxos::SetFileSystem(previous_); }
  int32_t Open(const std::string& p, const vxos::TFileOpenRequest& r, vxos::TFileHandle& h) override {
    const int32_t e = os_.Open(p, r, h);
    if (e == 0 && r.Create && p.rfind(folder_, 0) == 0 && ++created_ == n_) full_ = h;
    return e;
  }
  int32_t Close(vxos::TFileHandle h) override {
    if (h == full_) full_ = vxos::InvalidFileHandle;
    return os_.Close(h);
  }
  int32_t ReadAt(vxos::TFileHandle h, void* b, size_t n, int64_t o, size_t& d) override {
    return os_.ReadAt(h, b, n, o, d);
  }
  int32_t WriteAt(vxos::TFileHandle h, const void* b, size_t n, int64_t o, size_t& d) override {
    d = 0;
    return h == full_ ? ENOSPC : os_.WriteAt(h, b, n, o, d);
  }
  int32_t WriteGatherAt(vxos::TFileHandle h, const vxos::TWritePiece* p, size_t n, int64_t o, size_t& d) override {
    d = 0;
    return h == full_ ? ENOSPC : os_.WriteGatherAt(h, p, n, o, d);
  }
  int32_t ReadScatterAt(vxos::TFileHandle h, const vxos::TReadPiece* p, size_t n, int64_t o, size_t& d) override {
    return os_.ReadScatterAt(h, p, n, o, d);
  }
  int32_t GetWriteTime(vxos::TFileHandle h, int64_t& t) override { return os_.GetWriteTime(h, t); }
  int32_t SetWriteTime(vxos::TFileHandle h, int64_t t) override { return os_.SetWriteTime(h, t); }
  int32_t GetSizeAndWriteTime(vxos::TFileHandle h, int64_t& s, int64_t& t, int32_t& e) override {
    return os_.GetSizeAndWriteTime(h, s, t, e);
  }
  int32_t GetIdentity(vxos::TFileHandle h, vxos::TFileIdentity& i) override { return os_.GetIdentity(h, i); }
  int32_t ReleaseShareMode(vxos::TFileHandle h) override { return os_.ReleaseShareMode(h); }
  int32_t RetakeShareMode(vxos::TFileHandle h, const vxos::TFileOpenRequest& r) override {
    return os_.RetakeShareMode(h, r);
  }
  int32_t DataSync(vxos::TFileHandle h) override { return os_.DataSync(h); }
  int32_t StartWriteBack(vxos::TFileHandle h, int64_t o, int64_t l) override { return os_.StartWriteBack(h, o, l); }
  int32_t SetSize(vxos::TFileHandle h, int64_t s) override { return h == full_ && s > 0 ? ENOSPC : os_.SetSize(h, s); }
  int32_t GetSize(vxos::TFileHandle h, int64_t& s) override { return os_.GetSize(h, s); }
  int32_t ZeroRange(vxos::TFileHandle h, int64_t o, int64_t l) override { return os_.ZeroRange(h, o, l); }
  int32_t GetAttributes(const std::string& p, vxos::TFileAttributes& a) override { return os_.GetAttributes(p, a); }
  int32_t Delete(const std::string& p) override { return os_.Delete(p); }
  int32_t Rename(const std::string& f, const std::string& t) override { return os_.Rename(f, t); }
  int32_t VolumeInformation(const std::string& p, vxos::TVolumeInfo& i) override {
    return os_.VolumeInformation(p, i);
  }
  int32_t ListFolder(const std::string& f, std::vector<std::string>& n) override { return os_.ListFolder(f, n); }
  int32_t SyncFolder(const std::string& f) override { return os_.SyncFolder(f); }

 private:
  vxos::IFileSystem& os_ = vxos::OsFileSystem();
  vxos::IFileSystem* previous_ = nullptr;
  std::string folder_;
  int n_;
  int created_ = 0;
  vxos::TFileHandle full_ = vxos::InvalidFileHandle;
};

// Installing is all or nothing: when the copy of any of the three sample
// tables fails (the disk full while the first, second or third is written,
// or a folder where one of them goes), the run fails, the profile keeps the
// table it had and gets none of the module's (the marker table above all),
// nothing is left behind, and it is offered again; the next run installs.
TEST_F(BrenvikTest, AnInstallThatFailsHalfWayLeavesTheProfileWithoutTheModule) {
  const std::string samples = tmp.Path() + "/bin/Samples/$Checker/";
  std::ofstream(samples + "A_ITEMS.vx1") << "sample A";
  std::ofstream(samples + "Z_ITEMS.vx1") << "sample Z";
  const struct {
    const char* Name;
    int DiskFullAt;  // the n-th file created in the profile's folder; 0: none
    bool FolderInTheWay;
  } cases[] = {{"disk full at the first", 1, false},
               {"disk full at the second", 2, false},
               {"disk full at the third", 3, false},
               {"a folder where a table goes", 0, true},
               {"nothing in the way", 0, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    const bool fails = c.DiskFullAt > 0 || c.FolderInTheWay;
    TTestManager m;
    m.Init();
    Populate(*m.Engine);
    std::ofstream(root + "/P1/A_ITEMS.vx1") << "kept";
    if (c.FolderInTheWay) std::filesystem::create_directories(root + "/P1/Z_ITEMS.vx1");
    m.LoadProfileList();
    m.FilterProfiles();
    for (int i = 0; i < m.Profiles->Count(); ++i) m.Profiles->Items(i)->Selected = m.Profiles->Items(i)->Alias == "P1";
    {
      std::unique_ptr<TDiskFullAt> full;
      if (c.DiskFullAt > 0) full = std::make_unique<TDiskFullAt>(root + "/P1/", c.DiskFullAt);
      EXPECT_EQ(m.RunUpgrade(), !fails);
    }
    std::vector<std::string> files;
    for (const auto& entry : std::filesystem::directory_iterator(root + "/P1"))
      if (entry.path().filename().string().find("ITEMS") != std::string::npos ||
          entry.path().filename().string().rfind("CHECK_", 0) == 0)
        files.push_back(entry.path().filename().string() + (entry.is_directory() ? "/" : ""));
    std::sort(files.begin(), files.end());
    if (fails) {
      EXPECT_EQ(vxtest::FileText(root + "/P1/A_ITEMS.vx1"), "kept");
      std::vector<std::string> expected{"A_ITEMS.vx1"};
      if (c.FolderInTheWay) expected.push_back("Z_ITEMS.vx1/");
      EXPECT_EQ(files, expected);
    } else {
      EXPECT_EQ(vxtest::FileText(root + "/P1/A_ITEMS.vx1"), "sample A");
      EXPECT_EQ(files, (std::vector<std::string>{"A_ITEMS.vx1", "CHECK_SITESET.vx1", "Z_ITEMS.vx1"}));
    }
    m.LoadProfileList();
    m.FilterProfiles();
    bool offered = false;
    for (int i = 0; i < m.Profiles->Count(); ++i) offered = offered || m.Profiles->Items(i)->Alias == "P1";
    EXPECT_EQ(offered, fails);
    m.Profiles->Clear();
    m.Engine->Close();
    std::filesystem::remove_all(root);
    std::filesystem::create_directories(root);
  }
}

// In the process (DIRECT) the engine knows the databases the local server
// keeps in its alias store, so brenvik offers the profiles the server
// would: P1 and A9 (P2 has the module, P3 is a data collection, EMPTY has
// no SITESET). A9's folder is named P1 like the other profile's alias:
// connecting A9 leaves alias P1 leading to its own folder, and installing
// into P1 reaches that folder only.
TEST_F(BrenvikTest, InProcessEngineOffersTheProfilesOfTheServersAliasStore) {
  TRegistry registry;
  {
    TDBEngine e;
    e.SetProtocol(kelProtocolDirect);
    ASSERT_TRUE(e.Connect());
    MakeProfile(e, root + "/x", "P1", 9, "Firma 9", 0, 5100, false);
    MakeProfile(e, root, "P1", 1, "Firma 1", 0, 5100, false);
    MakeProfile(e, root, "P2", 2, "Firma 2", 0, 5100, true);
    MakeProfile(e, root, "P3", 3, "Sběr dat", 1, 5100, false);
    std::filesystem::create_directories(root + "/EMPTY");
  }
  const std::string store = kpLocalMachineKeyFile("\\SOFTWARE\\KELMORA\\ServerEngine\\");
  std::filesystem::create_directories(std::filesystem::path(store).parent_path());
  const std::string stored = "P1=" + root + "/P1;P2=" + root + "/P2;P3=" + root + "/P3;A9=" + root +
                             "/x/P1;EMPTY=" + root + "/EMPTY;";
  ASSERT_EQ(vxos::TRegistryKey(store).SetText("Aliases", stored), 0);
  TTolvanManager m;
  m.Init();
  m.Engine->SetProtocol(kelProtocolDirect);
  ASSERT_TRUE(m.Engine->Connect());
  m.LoadProfileList();
  m.FilterProfiles();
  std::vector<std::string> offered;
  for (int i = 0; i < m.Profiles->Count(); ++i)
    offered.push_back(m.Profiles->Items(i)->Alias + " " + m.Profiles->Items(i)->Name);
  EXPECT_EQ(offered, (std::vector<std::string>{"A9 Firma 9", "P1 Firma 1"}));
  EXPECT_EQ(m.Engine->GetAliasPath("P1"), root + "/P1");
  for (int i = 0; i < m.Profiles->Count(); ++i) m.Profiles->Items(i)->Selected = m.Profiles->Items(i)->Alias == "P1";
  EXPECT_TRUE(m.RunUpgrade());
  EXPECT_TRUE(kpFileExists(root + "/P1/CHECK_SITESET.vx1"));
  EXPECT_FALSE(kpFileExists(root + "/x/P1/CHECK_SITESET.vx1"));
  // Nothing is written to the store.
  vxos::TRegistryKey::TValue aliases;
  ASSERT_EQ(vxos::TRegistryKey(store).QueryValue("Aliases", aliases), 0);
  EXPECT_EQ(aliases.Text, stored);
}

// While a profile's tables are copied its "vxTrans.cfg" stays opened
// exclusively: a server (here a second open) cannot open the folder.
TEST_F(BrenvikTest, ExclusiveOpenIsHeldWhileTheProfileIsCopied) {
  TTestManager m;
  m.Init();
  Populate(*m.Engine);
  m.LoadProfileList();
  m.FilterProfiles();
  for (int i = 0; i < m.Profiles->Count(); ++i) m.Profiles->Items(i)->Selected = true;
  std::vector<std::string> seen;
  TTestProfil::OnInstall = [&](TTestProfil& p) {
    const bool othersCanOpen = kpCanOpenExclusive(p.Path + "vxTrans.cfg");
    vxos::TFileOpenRequest shared;
    shared.Share = vxos::FileShareRead | vxos::FileShareWrite;
    vxos::TFileHandle h = vxos::InvalidFileHandle;
    const bool sharedOpen = vxos::FileSystem().Open(p.Path + "vxTrans.cfg", shared, h) == 0;
    if (sharedOpen) vxos::FileSystem().Close(h);
    seen.push_back(p.Alias + (othersCanOpen ? " open" : " held") + (sharedOpen ? " shared" : ""));
  };
  EXPECT_TRUE(m.RunUpgrade());
  TTestProfil::OnInstall = nullptr;
  EXPECT_EQ(seen, (std::vector<std::string>{"P1 held", "P4 held"}));
  // Released after the run.
  EXPECT_TRUE(kpCanOpenExclusive(root + "/P1/vxTrans.cfg"));
  EXPECT_TRUE(kpCanOpenExclusive(root + "/P4/vxTrans.cfg"));
}

// ---- the main window ------------------------------------------------------------------------------

class TTestWindow : public TFM_UpgExtChecker {
 public:
  explicit TTestWindow(BrenvikTest* test, bool populate)
      : populate_([test, populate](TDBEngine& e) {
          if (populate) test->Populate(e);
        }) {}
  explicit TTestWindow(std::function<void(TDBEngine&)> populate) : populate_(std::move(populate)) {}
  TUpgExtBaseManager* CreateManager() override {
    auto m = std::make_unique<TTestManager>();
    m->Init();
    populate_(*m->Engine);
    manager_ = std::move(m);
    return manager_.get();
  }

 private:
  std::function<void(TDBEngine&)> populate_;
};

// A run that copied nothing is a failure: it is shown as information, the
// window stays open with the lists reloaded, and with nothing ticked the
// run button is disabled.
TEST_F(BrenvikTest, FailedRunKeepsTheWindowOpenAndDisablesTheRunButton) {
  TBoxes boxes;
  KelCommandLine() = {"/INSTALL"};
  TTestWindow w(this, true);
  w.FormCreate();
  KelCommandLine().clear();
  ASSERT_EQ(w.LX_ProfilesNew.Items.size(), 2u);
  w.LX_ProfilesNew.ItemIndex = 0;
  w.ProfilesClickCheck(w.LX_ProfilesNew);
  ASSERT_TRUE(w.BT_Run.Enabled);
  std::filesystem::remove(tmp.Path() + "/bin/Samples/$Checker/CHECK_SITESET.vx1");
  w.BT_RunClick();
  EXPECT_FALSE(w.Closed);
  ASSERT_EQ(boxes.Items.size(), 1u);
  EXPECT_EQ(boxes.Items[0].Text, "Převod dat se nepodařilo provést.");
  EXPECT_EQ(boxes.Items[0].Caption, "Oznámení");
  EXPECT_EQ(boxes.Items[0].Flags, kpMbIconInformation);
  EXPECT_EQ(w.LX_Log.Items.back(), "Převod dat se nepodařilo provést.");
  ASSERT_EQ(w.LX_ProfilesNew.Items.size(), 2u);  // reloaded
  for (auto& item : w.LX_ProfilesNew.Items) EXPECT_FALSE(item.Checked);
  EXPECT_FALSE(w.BT_Run.Enabled);
}

// Czech profile names (one in a wide column, one in an 8-bit column of code
// page 1250) reach the console, the boxes, the window's log and the log file
// as UTF-8, byte for byte.
TEST_F(BrenvikTest, CzechProfileNamesReachConsoleBoxesAndLogFileAsUtf8) {
  const std::string wideName = "Účetnictví – Čeština", codePageName = "Šéf účtárny ŘŽ";
  TBoxes boxes;
  KelCommandLine() = {"/INSTALL"};
  TTestWindow w([&](TDBEngine& e) {
    e.SetProtocol(kelProtocolDirect);
    ASSERT_TRUE(e.Connect());
    MakeProfile(e, root, "A_UCTO", 1, codePageName, 0, 5100, false, true);
    MakeProfile(e, root, "B_UCTO", 2, wideName, 0, 5100, false);
  });
  // While A is installed, B's tables come into use (opening the profiles
  // made the file again).
  TTestProfil::OnInstall = [&](TTestProfil&) { std::filesystem::remove(root + "/B_UCTO/vxTrans.cfg"); };
  std::filesystem::remove(kpChangeFileExt(kpApplication().GetExeName(), ".log"));
  std::istringstream in("1\n2\nr\nq\n");
  std::ostringstream out;
  w.ShowConsole(in, out);
  KelCommandLine().clear();
  TTestProfil::OnInstall = nullptr;
  const std::string console = out.str();
  EXPECT_NE(console.find("[ ] " + codePageName + "  (1)"), std::string::npos) << console;
  EXPECT_NE(console.find("[ ] " + wideName + "  (2)"), std::string::npos) << console;
  EXPECT_NE(console.find("  Profil " + codePageName + "\n"), std::string::npos) << console;
  const std::string inUse = "V profilu " + wideName + " jsou používány tabulky.";
  EXPECT_NE(console.find("  " + inUse + "\n"), std::string::npos) << console;
  // The failed run left the window open, its lists reloaded and unticked.
  EXPECT_NE(console.find("[Převod dat (nedostupné)]  [Zavřít]\nProtokol:\n"), std::string::npos) << console;
  ASSERT_EQ(boxes.Items.size(), 2u);
  EXPECT_EQ(boxes.Items[0].Text, inUse);
  EXPECT_EQ(boxes.Items[1].Text, "Převod dat se nepodařilo provést.");
  std::ifstream log(kpChangeFileExt(kpApplication().GetExeName(), ".log"));
  std::string line;
  ASSERT_TRUE(std::getline(log, line));
  EXPECT_EQ(line.substr(19), "  Profil " + codePageName);
}

TEST_F(BrenvikTest, WithoutParametersTheWindowUsesLocalAndCannotConnect) {
  TRegistry registry;  // no key: LOCAL chooses the pipe, where no server answers; no server program to start
  TBoxes boxes;
  KelCommandLine().clear();
  TFM_UpgExtChecker w;
  EXPECT_EQ(w.Caption, "Převod dat modulu Checker");
  EXPECT_EQ(kpFindWindow("TFM_UpgExtChecker"), w.Handle);
  w.FormCreate();
  EXPECT_EQ(w.Manager->Engine->Protocol, kelProtocolLocal);
  EXPECT_TRUE(w.PL_ProfilesUpgrade.Visible);
  EXPECT_FALSE(w.PL_ProfilesNew.Visible);
  EXPECT_TRUE(w.LX_ProfilesUpgrade.Items.empty());
  EXPECT_FALSE(w.BT_Run.Enabled);
  EXPECT_TRUE(w.CloseOnShow);
  ASSERT_EQ(boxes.Items.size(), 1u);
  EXPECT_EQ(boxes.Items[0].Text,
            "Není možné se připojit k místnímu databázovému serveru. Ověřte, zda server pracuje.");
  EXPECT_EQ(w.LX_Log.Items.size(), 1u);
  w.FormShow();
  EXPECT_TRUE(w.Closed);
}

TEST_F(BrenvikTest, InstallModeOffersProfilesWithoutTheModuleUnticked) {
  TBoxes boxes;
  KelCommandLine() = {"/INSTALL"};
  TTestWindow w(this, true);
  w.FormCreate();
  KelCommandLine().clear();
  EXPECT_FALSE(w.PL_ProfilesUpgrade.Visible);  // nothing to upgrade
  ASSERT_TRUE(w.PL_ProfilesNew.Visible);
  ASSERT_EQ(w.LX_ProfilesNew.Items.size(), 2u);
  for (auto& item : w.LX_ProfilesNew.Items) EXPECT_FALSE(item.Checked);
  EXPECT_FALSE(w.BT_Run.Enabled);
  w.LX_ProfilesNew.ItemIndex = 0;
  w.ProfilesClickCheck(w.LX_ProfilesNew);
  EXPECT_TRUE(w.LX_ProfilesNew.Items[0].Checked);
  EXPECT_TRUE(w.BT_Run.Enabled);
  auto pieces = w.DrawProfileItem(w.LX_ProfilesNew, 0, false, false);
  ASSERT_GE(pieces.size(), 3u);
  EXPECT_TRUE(pieces[0].Bold);
  EXPECT_EQ(pieces.back().Color, -2);  // the connection string in grey
  w.MI_UnselectAllNewClick();
  EXPECT_FALSE(w.BT_Run.Enabled);
  w.LX_ProfilesNew.ItemIndex = 1;
  w.ProfilesClickCheck(w.LX_ProfilesNew);
  w.BT_RunClick();
  EXPECT_TRUE(w.Closed);  // a successful run closes the window
  ASSERT_EQ(boxes.Items.size(), 1u);
  EXPECT_EQ(boxes.Items[0].Text, "Převod dat byl proveden.");
  EXPECT_EQ(w.ActivePage, &w.TS_Log);
}

TEST_F(BrenvikTest, InstallAndExecuteWithNothingToOfferCloses) {
  TBoxes boxes;
  KelCommandLine() = {"/INSTALL", "/EXECUTE"};
  TTestWindow w(this, false);  // no profiles at all
  std::istringstream in;
  std::ostringstream out;
  w.ShowConsole(in, out);
  KelCommandLine().clear();
  EXPECT_TRUE(w.Closed);
  EXPECT_TRUE(w.CloseOnShow);
  EXPECT_TRUE(boxes.Items.empty());
}

// With "/EXECUTE" nobody sees a box: the run's messages go to the log file
// (time stamps aside), and so does the end of a failed run (both profiles
// in use); a successful run leaves its profile lines only.
TEST_F(BrenvikTest, ExecuteModeWritesHowTheRunEndedToTheLogFileWithoutBoxes) {
  for (bool inUse : {true, false}) {
    SCOPED_TRACE(inUse);
    TBoxes boxes;
    KelCommandLine() = {"/INSTALL", "/EXECUTE"};
    TTestWindow w(this, true);
    w.FormCreate();
    KelCommandLine().clear();
    for (auto& item : w.LX_ProfilesNew.Items) item.Object->Selected = item.Object->Alias == "P1" || inUse;
    if (inUse) {
      std::filesystem::remove(root + "/P1/vxTrans.cfg");
      std::filesystem::remove(root + "/P4/vxTrans.cfg");
    }
    const std::string logFile = tmp.Path() + "/exec.log";
    std::filesystem::remove(logFile);
    w.Manager->LogFileName = logFile;
    w.FormShow();
    w.FormActivate();  // runs by itself
    EXPECT_TRUE(w.Closed);
    EXPECT_TRUE(boxes.Items.empty());
    std::ifstream in(logFile);
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) lines.push_back(line.size() > 19 ? line.substr(19) : line);
    if (inUse)
      EXPECT_EQ(lines, (std::vector<std::string>{"  V profilu Firma 1 jsou používány tabulky.",
                                                 "  Převod dat se nepodařilo provést."}));
    else
      EXPECT_EQ(lines, (std::vector<std::string>{"  Profil Firma 1"}));
    w.FormDestroy();
    std::filesystem::remove_all(root);
    std::filesystem::create_directories(root);
  }
}

TEST_F(BrenvikTest, ServerNameBeforeProtocolHasNoEffect) {
  TRegistry registry;
  for (auto [params, expected] :
       {std::pair<std::vector<std::string>, std::string>{{"/SERVERNAME=abc", "/PROTOCOL=0"}, ""},
        {{"/PROTOCOL=0", "/servername:abc"}, "abc"}}) {
    KelCommandLine() = params;
    TFM_UpgExtChecker w;
    w.Manager = w.CreateManager();
    w.ReadSwitches();
    EXPECT_EQ(w.Manager->Engine->Protocol, kelProtocolPipe);
    EXPECT_EQ(w.Manager->Engine->GetServerName(), expected);
  }
  KelCommandLine() = {"/PROTOCOL=x"};
  TFM_UpgExtChecker w;
  w.Manager = w.CreateManager();
  w.ReadSwitches();
  EXPECT_EQ(w.Manager->Engine->Protocol, 0);
  KelCommandLine().clear();
}

}  // namespace
