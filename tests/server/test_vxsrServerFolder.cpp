// Folders: table operations on real files, the transaction sequence file,
// folders in memory and read-only folders, a rename stopped at every step.
#include <gtest/gtest.h>
#include <fcntl.h>

#include <optional>

#include "fault_engine_util.h"
#include "server_test_util.h"
#include "vxFaultFileSystem.h"
#include "vxsrBufferManager.h"

using namespace vxtest;

namespace {

class FolderTest : public ServerFixture {
 protected:
  // Creates `name` with `files` files (and `password`).
  int32_t Create(const std::string& name, int files = 1, const std::string& password = {},
                 bool overwrite = false) {
    auto d = MakeDictionary(files);
    if (!password.empty()) d->SetEncryptionEngine("vx1xDefault");
    return Folder()->sfCreateTable(overwrite, name, 0, d.get(), 0, password);
  }
  std::vector<std::string> Names() {
    vxos::TStringList list;
    EXPECT_EQ(Folder()->sfGetTableNames(list), 0);
    std::vector<std::string> out;
    for (int i = 0; i < list.Count(); ++i) out.push_back(list.Get(i));
    return out;
  }
};

TEST_F(FolderTest, CreateListExistsAndUniqueNames) {
  ASSERT_EQ(Create("Orders", 3), 0) << PendingText();
  EXPECT_TRUE(FileExists(tmp_ / "Orders.vx1"));
  EXPECT_TRUE(FileExists(tmp_ / "Orders.vx2"));
  EXPECT_TRUE(FileExists(tmp_ / "Orders.vx3"));
  EXPECT_EQ(Folder()->sfTableCount(), 0);  // nothing uses it: not kept open
  EXPECT_EQ(Create("Orders"), 13060);
  EXPECT_EQ(Create("Bad:Name"), 10039);
  EXPECT_EQ(Create(""), 10039);
  struct Case {
    const char* name;
    int32_t want;
  } exists[] = {{"Orders", 0}, {"Orders.VX1", 0}, {"Missing", 8712}, {"<Orders>", 8712}, {"###Orders", 8712},
                {"##Orders", 8712}};
  for (const Case& c : exists) EXPECT_EQ(Folder()->sfTableExists(c.name), c.want) << c.name;
  ASSERT_EQ(Create("Items"), 0);
  EXPECT_EQ(Names(), (std::vector<std::string>{"Items", "Orders"}));
  std::string unique;
  EXPECT_EQ(Folder()->sfGetUniqueTableName("Orders", unique), 0);
  EXPECT_EQ(unique, "Orders1");
  ASSERT_EQ(Create("Orders1"), 0);
  EXPECT_EQ(Folder()->sfGetUniqueTableName("Orders", unique), 0);
  EXPECT_EQ(unique, "Orders2");
  EXPECT_EQ(Folder()->sfGetUniqueTableName("Fresh", unique), 0);
  EXPECT_EQ(unique, "Fresh");
}

// The folder's list of open tables hands the entry a closed table left to
// the next table that opens: each name is found only while its table is
// open, in any letter case, and a second open of one name is refused
// without losing the entry.
TEST_F(FolderTest, OpenTablesAreFoundByTheirNamesOnly) {
  ASSERT_EQ(Create("Orders"), 0);
  ASSERT_EQ(Create("Items"), 0);
  auto open = [&](const char* name) {
    TvxServerRootTable* t = vxNewServerObject<TvxServerRootTable>(Folder(), name, TvxServerOpenMode::ReadOnly,
                                                                  TvxServerShareMode::Shared, TvxTableScope{0});
    t->srtOpenFiles(nullptr, {}, 0, 0);
    return t;
  };
  TvxServerRootTable* orders = open("Orders");
  EXPECT_EQ(Folder()->sfFindTable("orders"), orders);
  orders->Free();
  EXPECT_EQ(Folder()->sfFindTable("Orders"), nullptr);
  TvxServerRootTable* items = open("Items");
  EXPECT_EQ(Folder()->sfFindTable("ITEMS.vx1"), items);
  EXPECT_EQ(Folder()->sfFindTable("Orders"), nullptr);
  EXPECT_THROW(open("Items"), EvxServerEngineException);
  EXPECT_EQ(Folder()->sfFindTable("Items"), items);
  orders = open("Orders");
  EXPECT_EQ(Folder()->sfFindTable("Orders"), orders);
  EXPECT_EQ(Folder()->sfTableCount(), 2);
  items->Free();
  orders->Free();
  EXPECT_EQ(Folder()->sfTableCount(), 0);
}

TEST_F(FolderTest, DictionaryIsReadBackFromTheFiles) {
  ASSERT_EQ(Create("Dict", 3), 0);
  TvxDataDictionary d;
  EXPECT_EQ(Folder()->sfGetDataDictionary("Dict", {}, nullptr, &d, 0), 0) << PendingText();
  ASSERT_NE(d.GetFilesDescriptor(), nullptr);
  EXPECT_EQ(d.GetFilesDescriptor()->Count(), 3);
  EXPECT_EQ(d.GetFilesDescriptor()->GetFile(2)->GetExtension(), "vx3");
  EXPECT_EQ(Folder()->sfGetDataDictionary("Missing", {}, nullptr, &d, 0), 10024);
  EXPECT_EQ(PendingText(), "Root table \"Missing\" not found");
  EXPECT_EQ(Folder()->sfGetDataDictionary("a|b", {}, nullptr, &d, 0), 10039);
}

TEST_F(FolderTest, DamagedDictionaryChainIsRefused) {
  ASSERT_EQ(Create("Damaged"), 0);
  std::vector<uint8_t> bytes = ReadAll(tmp_ / "Damaged.vx1");
  ASSERT_GT(bytes.size(), 4096u);
  // Only the header is left: the chain it names is gone.
  bytes.resize(4096);
  WriteAll(tmp_ / "Damaged.vx1", bytes);
  TvxDataDictionary d;
  const int32_t r = Folder()->sfGetDataDictionary("Damaged", {}, nullptr, &d, 0);
  EXPECT_NE(r, 0);
}

// Rename moves the files one by one; a failure on one of them (the second:
// in the middle; the third: at the end) puts the files already moved back
// (F3).
TEST_F(FolderTest, RenameOfThreeFilesRollsBackOnFailure) {
  ASSERT_EQ(Create("Src", 3), 0);
  for (const char* obstacle : {"Dst.vx2", "Dst.vx3"}) {
    // The target name is taken: the seam's rename does not replace.
    WriteAll(tmp_ / obstacle, {1, 2, 3});
    EXPECT_EQ(Folder()->sfRenameTable("Src", "Dst", {}, 0), 15394) << obstacle;
    for (const char* f : {"Src.vx1", "Src.vx2", "Src.vx3"}) EXPECT_TRUE(FileExists(tmp_ / f)) << obstacle << " " << f;
    for (const char* f : {"Dst.vx1", "Dst.vx2", "Dst.vx3"}) {
      if (std::string(f) != obstacle) {
        EXPECT_FALSE(FileExists(tmp_ / f)) << obstacle << " " << f;
      }
    }
    std::remove((tmp_ / obstacle).c_str());
  }
  // Without the obstacle the rename goes through.
  EXPECT_EQ(Folder()->sfRenameTable("Src.vx1", "Dst", {}, 0), 0);
  for (const char* f : {"Dst.vx1", "Dst.vx2", "Dst.vx3"}) EXPECT_TRUE(FileExists(tmp_ / f)) << f;
  EXPECT_FALSE(FileExists(tmp_ / "Src.vx1"));
  TvxDataDictionary d;
  EXPECT_EQ(Folder()->sfGetDataDictionary("Dst", {}, nullptr, &d, 0), 0);
  ASSERT_EQ(Create("Other"), 0);
  EXPECT_EQ(Folder()->sfRenameTable("Dst", "Other", {}, 0), 13060);
  EXPECT_EQ(Folder()->sfRenameTable("Dst", "No/Good", {}, 0), 10039);
  EXPECT_EQ(Folder()->sfRenameTable("Nothing", "Else", {}, 0), 10024);
}

// F9: what a rename stopped midway leaves, as the undo finds it. The main
// file went to the new name; the log names the files. A whole log moves it
// back and goes; a log cut before its closing empty line was written before
// any file moved and goes alone; a log another holder keeps is a rename
// still running and stays with the files (the table is not renamed again
// meanwhile); a file under the new name whose old name is still taken is
// not the rename's and stays. A rename of either name undoes the log first.
TEST_F(FolderTest, ARenameStoppedMidwayIsUndoneByItsLog) {
  const std::string whole = "Dst\nvx1\nvx2\nvx3\n\n";
  struct TCase {
    const char* What;
    std::string Log;
    bool Held;
    bool MainMoved;  // the main file is under the new name when the undo runs
    bool Undone;     // the undo put the main file back
  } cases[] = {
      {"whole log", whole, false, true, true},
      {"log cut short", "Dst\nvx1\nvx2\n", false, false, false},
      {"log of nothing but a name", "Dst\n\n", false, false, false},
      {"log still held", whole, true, true, false},
  };
  vxos::IFileSystem& fs = vxos::FileSystem();
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.What);
    ASSERT_EQ(Create("Src", 3), 0) << PendingText();
    if (c.MainMoved) {
      ASSERT_EQ(std::rename((tmp_ / "Src.vx1").c_str(), (tmp_ / "Dst.vx1").c_str()), 0);
    }
    WriteAll(tmp_ / "Src.~ren", std::vector<uint8_t>(c.Log.begin(), c.Log.end()));
    WriteAll(tmp_ / "Dst.vx3", {7});  // left by an earlier table: Src.vx3 is still there
    vxos::TFileOpenRequest req;
    req.Access = vxos::FileAccessRead | vxos::FileAccessWrite;
    vxos::TFileHandle held = vxos::InvalidFileHandle;
    if (c.Held) {
      ASSERT_EQ(fs.Open(tmp_ / "Src.~ren", req, held), 0);
    }
    Folder()->sfUndoInterruptedRenames();
    EXPECT_EQ(FileExists(tmp_ / "Src.~ren"), c.Held);
    EXPECT_EQ(FileExists(tmp_ / "Src.vx1"), c.Undone || !c.MainMoved);
    EXPECT_EQ(FileExists(tmp_ / "Dst.vx1"), c.MainMoved && !c.Undone);
    EXPECT_TRUE(FileExists(tmp_ / "Dst.vx3"));
    if (held != vxos::InvalidFileHandle) {
      EXPECT_EQ(Folder()->sfRenameTable("Src", "Other", {}, 0), 10031) << "renamed while another rename runs";
      fs.Close(held);
    }
    // The rename then finds the table whole (its log undone first when it
    // was held) and is refused only by the file under the new name.
    EXPECT_EQ(Folder()->sfRenameTable("Src", "Dst", {}, 0), 15394);
    EXPECT_FALSE(FileExists(tmp_ / "Src.~ren"));
    std::remove((tmp_ / "Dst.vx3").c_str());
    EXPECT_EQ(Folder()->sfRenameTable("Src", "Dst", {}, 0), 0) << PendingText();
    TvxDataDictionary d;
    EXPECT_EQ(Folder()->sfGetDataDictionary("Dst", {}, nullptr, &d, 0), 0) << PendingText();
    for (const char* f : {"Src.vx1", "Src.vx2", "Src.vx3", "Src.~ren"}) EXPECT_FALSE(FileExists(tmp_ / f)) << f;
    ASSERT_EQ(Folder()->sfDeleteTable("Dst", {}, 0), 0) << PendingText();
  }
}

TEST_F(FolderTest, EmptyRecreatesWithTheSameDictionary) {
  ASSERT_EQ(Create("Log", 2), 0);
  // Something written into the table's second file after creation.
  {
    std::vector<uint8_t> b = ReadAll(tmp_ / "Log.vx2");
    b.resize(b.size() + 4096, 0xAB);
    WriteAll(tmp_ / "Log.vx2", b);
  }
  const size_t before = ReadAll(tmp_ / "Log.vx2").size();
  EXPECT_EQ(Folder()->sfEmptyTable("Log", {}, 0), 0) << PendingText();
  EXPECT_LT(ReadAll(tmp_ / "Log.vx2").size(), before);
  TvxDataDictionary d;
  EXPECT_EQ(Folder()->sfGetDataDictionary("Log", {}, nullptr, &d, 0), 0);
  EXPECT_EQ(d.GetFilesDescriptor()->Count(), 2);
}

// F4: a delete never removes files that another handle holds, nor a table
// whose password was not given.
TEST_F(FolderTest, DeleteRefusedWhileOpenElsewhere) {
  ASSERT_EQ(Create("Busy", 3), 0);
  // Another process (any handle outside this engine) holds the main file.
  vxos::TFileOpenRequest req;
  req.Access = vxos::FileAccessRead;
  req.Share = vxos::FileShareRead | vxos::FileShareWrite;
  vxos::TFileHandle h = vxos::InvalidFileHandle;
  ASSERT_EQ(vxos::FileSystem().Open(tmp_ / "Busy.vx1", req, h), 0);
  EXPECT_EQ(Folder()->sfDeleteTable("Busy", {}, 0), 10031);
  for (const char* f : {"Busy.vx1", "Busy.vx2", "Busy.vx3"}) EXPECT_TRUE(FileExists(tmp_ / f)) << f;
  vxos::FileSystem().Close(h);
  // A table some user of this engine holds (its in-use count) stays too.
  TvxServerRootTable* open = vxNewServerObject<TvxServerRootTable>(Folder(), "Busy", TvxServerOpenMode::ReadOnly,
                                                                   TvxServerShareMode::Shared, TvxTableScope{0});
  open->srtOpenFiles(nullptr, {}, 0, 0);
  open->srtUse();
  EXPECT_EQ(Folder()->sfDeleteTable("Busy", {}, 0), 10031);
  EXPECT_TRUE(FileExists(tmp_ / "Busy.vx1"));
  open->srtRelease();
  open->Free();
  EXPECT_EQ(Folder()->sfDeleteTable("Busy", {}, 0), 0);
  for (const char* f : {"Busy.vx1", "Busy.vx2", "Busy.vx3"}) EXPECT_FALSE(FileExists(tmp_ / f)) << f;
  EXPECT_EQ(Folder()->sfDeleteTable("Busy", {}, 0), 10024);
}

TEST_F(FolderTest, DeleteNeedsThePasswordOfAnEncryptedTable) {
  ASSERT_EQ(Create("Vault", 2, "key1"), 0) << PendingText();
  std::string used;
  TvxDataDictionary d;
  EXPECT_EQ(Folder()->sfGetDataDictionary("Vault", {"wrong", "key1"}, &used, &d, 0), 0) << PendingText();
  EXPECT_EQ(used, "key1");
  EXPECT_EQ(Folder()->sfDeleteTable("Vault", {}, 0), 10015);
  EXPECT_EQ(Folder()->sfDeleteTable("Vault", {"wrong"}, 0), 10015);
  EXPECT_TRUE(FileExists(tmp_ / "Vault.vx1"));
  EXPECT_TRUE(FileExists(tmp_ / "Vault.vx2"));
  EXPECT_EQ(Folder()->sfDeleteTable("Vault", {"wrong", "key1"}, 0), 0) << PendingText();
  EXPECT_FALSE(FileExists(tmp_ / "Vault.vx1"));
  EXPECT_FALSE(FileExists(tmp_ / "Vault.vx2"));
}

TEST_F(FolderTest, DamagedTableGoesThroughItsMainFile) {
  WriteAll(tmp_ / "Junk.vx1", std::vector<uint8_t>(100, 7));
  EXPECT_EQ(Folder()->sfDeleteTable("Junk", {}, 0), 0);
  EXPECT_FALSE(FileExists(tmp_ / "Junk.vx1"));
}

TEST_F(FolderTest, CreateWithOverwriteReplacesTheTable) {
  ASSERT_EQ(Create("Twice", 3), 0);
  ASSERT_EQ(Create("Twice", 1, {}, true), 0);
  EXPECT_TRUE(FileExists(tmp_ / "Twice.vx1"));
  EXPECT_FALSE(FileExists(tmp_ / "Twice.vx3"));
}

TEST_F(FolderTest, ExtenderVetoAndAfterNotification) {
  struct TCount : TvxBaseEngineExtender {
    using TvxBaseEngineExtender::TvxBaseEngineExtender;
    int32_t Notify(uint8_t action, bool before, TvxNotifyArgs) override {
      if (action == vxeaDeleteTable) {
        ++(before ? Before : After);
        return before ? Veto : 0;
      }
      return 0;
    }
    int Before = 0, After = 0;
    int32_t Veto = 0;
  };
  ASSERT_EQ(Create("Kept"), 0);
  auto* e = new TCount(nullptr, Folder());
  e->Veto = 55;
  EXPECT_EQ(Folder()->sfDeleteTable("Kept", {}, 0), 55);
  EXPECT_TRUE(FileExists(tmp_ / "Kept.vx1"));
  e->Veto = 0;
  EXPECT_EQ(Folder()->sfDeleteTable("Kept", {}, 0), 0);
  EXPECT_EQ(e->Before, 2);
  EXPECT_EQ(e->After, 1);
}

TEST_F(FolderTest, FolderTablesWithoutFiles) {
  auto d = MakeDictionary();
  EXPECT_EQ(Folder()->sfCreateTable(false, "Mem", 1, d.get(), 0, ""), 0);
  // Kind 1 has no disk files: its files live in memory, so nothing else
  // holds its content and only a forced close (a drop) ends it; the pass
  // over inactive tables keeps it.
  EXPECT_FALSE(FileExists(tmp_ / "Mem.vx1"));
  EXPECT_EQ(Folder()->sfCloseInactiveTables(), 0);
  TvxServerRootTable* mem = Folder()->sfFindTable("Mem");
  ASSERT_NE(mem, nullptr);
  ASSERT_GE(mem->GetFileCount(), 1);
  EXPECT_TRUE(mem->GetFile(0)->IsInMemory());
  EXPECT_NE(mem->GetRecordEngine(), nullptr);
  TvxServerRootTable* t = nullptr;
  ASSERT_EQ(Folder()->sfCreateRootTable("Private", "", t, 2, d.get(), 0), 0);
  t->srtUse();
  EXPECT_EQ(Folder()->sfTableExists("Private"), 8712);  // kind 2 is hidden
  EXPECT_EQ(Names(), std::vector<std::string>{"Mem"});
  // Emptied, it is made again from its own definition.
  EXPECT_EQ(Folder()->sfEmptyTable("Mem", {}, 0), 0) << PendingText();
  mem = Folder()->sfFindTable("Mem");
  ASSERT_NE(mem, nullptr);
  EXPECT_EQ(mem->GetKind(), 1);
  EXPECT_EQ(mem->GetFieldsDescriptor()->Count(), 1) << "the emptied table keeps its fields";
  EXPECT_EQ(Folder()->sfDeleteTable("Mem", {}, 0), 0);
  EXPECT_EQ(Folder()->sfFindTable("Mem"), nullptr);
  EXPECT_EQ(Names(), std::vector<std::string>{});
  // Renamed in memory only.
  t->srtRelease();
  EXPECT_EQ(Folder()->sfRenameTable("Private", "Renamed", {}, 0), 0);
  EXPECT_EQ(t->GetTableName(), "Renamed");
  EXPECT_EQ(Folder()->sfFindTable("Renamed"), t);
  t->Free();
}

// ---- folders in memory and read only ---------------------------------------------------------

TEST_F(FolderTest, InMemoryFolder) {
  TvxAbstractDatabase* db = nullptr;
  ASSERT_EQ(session_->DatabaseOpen(db, "Path", "#mem", nullptr, TvxServerOpenMode::ReadWrite,
                                   TvxServerShareMode::Shared, vxtest::kFarTimeout),
            0);
  TvxServerFolder* f = static_cast<TvxServerDatabase*>(db)->GetFolder();
  auto d = MakeDictionary();
  EXPECT_EQ(f->sfCreateTable(false, "T", 0, d.get(), 0, ""), 12289);
  EXPECT_EQ(f->sfTableExists("T"), 8712);
  EXPECT_FALSE(FileExists("#mem/vxTrans.cfg"));
  TvxDataDictionary out;
  EXPECT_EQ(f->sfGetDataDictionary("T", {}, nullptr, &out, 0), 10024);
  db->Free();
}

TEST_F(FolderTest, ReadOnlyOptionMakesReadOnlyFolders) {
  engine_->SetOptions(engine_->GetOptions() | vxSeo(seoReadOnly));
  EXPECT_TRUE(Folder()->GetReadOnly());
  EXPECT_EQ(Create("T"), 10501);
  EXPECT_EQ(Folder()->sfDeleteTable("T", {}, 0), 10501);
  EXPECT_EQ(Folder()->sfRenameTable("T", "U", {}, 0), 10501);
  EXPECT_EQ(database_->GetOpenMode(), TvxServerOpenMode::ReadOnly);  // a read-only folder opens read only
}

// A sequence file that cannot be written (here: a read-only one under the
// fault-injecting file system, which also holds for root) makes the
// folder read only instead of failing.
TEST(FolderReadOnly, UnwritableSequenceFileGivesAReadOnlyFolder) {
  vxServerStartup();
  TFaultFileSystem fs;
  vxos::IFileSystem* previous = vxos::SetFileSystem(&fs);
  fs.AddDirectory("/ro");
  fs.AddDirectory("/tmp");
  std::vector<uint8_t> seq(8, 0);
  seq[0] = 42;
  fs.PutFile("/ro/vxTrans.cfg", seq, true);
  {
    TvxServerEngine engine;
    engine.SetTempStorePath("/tmp");
    engine.SetTempStoreSize(0);
    engine.SetMaxRAM(8);
    engine.Open();
    TvxServerFolder* f = nullptr;
    {
      TvxPadlockGuard g(engine.GetFolderLock());
      f = vxNewServerObject<TvxServerFolder>(&engine, std::string("/ro/"));
    }
    EXPECT_TRUE(f->GetReadOnly());
    EXPECT_GE(engine.GetBufferManager()->bmGetSequence(), 42u);  // still read from the file
    auto d = MakeDictionary();
    EXPECT_EQ(f->sfCreateTable(false, "T", 0, d.get(), 0, ""), 10501);
    engine.Close();
  }
  vxos::SetFileSystem(previous);
}

TEST_F(FolderTest, UnwritableDirectoryGivesAReadOnlyFolder) {
  if (geteuid() == 0) GTEST_SKIP() << "root writes into any directory";
  chmod(tmp_.Path().c_str(), 0555);
  EXPECT_TRUE(Folder()->GetReadOnly());
  EXPECT_EQ(Create("T"), 10501);
  chmod(tmp_.Path().c_str(), 0755);
}

// ---- the transaction sequence file (F5) --------------------------------------------------------

void SetHeaderSequence(const std::string& file, uint64_t value) {
  std::vector<uint8_t> b = ReadAll(file);
  ASSERT_GE(b.size(), 16u);
  PutU64(b.data() + 8, value);
  WriteAll(file, b);
}

uint64_t StoredSequence(const std::string& cfg) {
  std::vector<uint8_t> b = ReadAll(cfg);
  return b.size() == 8 ? GetU64(b.data()) : 0;
}

TEST_F(FolderTest, SequenceStartsAboveTheTableHeaders) {
  ASSERT_EQ(Create("A"), 0);
  ASSERT_EQ(Create("B"), 0);
  database_->Free();  // the folder goes, "vxTrans.cfg" holds the sequence
  folder_ = nullptr;
  database_ = nullptr;
  ASSERT_EQ(engine_->GetLiveFolderCount(), 0);
  std::remove((tmp_ / "vxTrans.cfg").c_str());
  SetHeaderSequence(tmp_ / "A.vx1", 7000);
  SetHeaderSequence(tmp_ / "B.vx1", 12000);
  Folder();
  EXPECT_GE(engine_->GetBufferManager()->bmGetSequence(), 12001u);
  EXPECT_GE(StoredSequence(tmp_ / "vxTrans.cfg"), 12001u);
}

// A table written after "vxTrans.cfg" (a process that ended without
// closing its folder) carries a higher number than the file: reopening the
// folder raises the sequence above it.
TEST_F(FolderTest, SequenceAfterReopeningAFolderWithNewerTables) {
  ASSERT_EQ(Create("A"), 0);
  database_->Free();
  folder_ = nullptr;
  database_ = nullptr;
  const uint64_t stored = StoredSequence(tmp_ / "vxTrans.cfg");
  ASSERT_GT(stored, 0u);
  SetHeaderSequence(tmp_ / "A.vx1", stored + 5000);  // written later than the file
  // A new engine (a new process) on the folder.
  TvxServerEngine e2;
  e2.SetTempStorePath(tmp_.Path());
  e2.SetMaxRAM(8);
  e2.SetTempStoreSize(0);
  e2.Open();
  TvxAbstractSession* s = nullptr;
  ASSERT_EQ(e2.SessionOpen(s, "u", "", "", vxtest::kFarTimeout), 0);
  TvxAbstractDatabase* db = nullptr;
  ASSERT_EQ(
      s->DatabaseOpen(db, "Path", tmp_.Path(), nullptr, TvxServerOpenMode::ReadWrite, TvxServerShareMode::Shared, vxtest::kFarTimeout),
      0);
  EXPECT_GT(e2.GetBufferManager()->bmGetSequence(), stored + 5000);
  EXPECT_GT(StoredSequence(tmp_ / "vxTrans.cfg"), stored + 5000);
  db->Free();
  e2.Close();
}

TEST_F(FolderTest, SequenceFileOfNineBytesIsRebuilt) {
  ASSERT_EQ(Create("A"), 0);
  database_->Free();
  folder_ = nullptr;
  database_ = nullptr;
  SetHeaderSequence(tmp_ / "A.vx1", 90000);
  WriteAll(tmp_ / "vxTrans.cfg", std::vector<uint8_t>(9, 0));
  Folder();
  EXPECT_GT(engine_->GetBufferManager()->bmGetSequence(), 90000u);
  EXPECT_EQ(ReadAll(tmp_ / "vxTrans.cfg").size(), 8u);
}

using RenameCrashTest = FaultEngineFixture;

// The IDs of a table read whole, or nothing when it does not open or stops early.
std::optional<std::vector<int32_t>> Ids(TvxServerDatabase* db, const std::string& name) {
  TvxAbstractCursor* c = nullptr;
  if (db->OpenTable(c, name, "", TvxServerOpenMode::ReadOnly, TvxServerShareMode::Shared, vxtest::kFarTimeout, false) !=
      0)
    return std::nullopt;
  TvxFieldsDescriptor* f = c->GetTableDescriptor()->GetFieldsDescriptor();
  std::vector<uint8_t> r(static_cast<size_t>(f->GetRecordLength()));
  std::vector<int32_t> ids;
  int32_t code = 0;
  while ((code = c->RecordGetNext(0, r.data())) == 0) {
    TvxVariant v;
    f->GetFieldAsVariant(r.data(), 0, v);
    ids.push_back(v.AsInteger());
  }
  c->Free();
  if (code != 8706) return std::nullopt;
  return ids;
}

// F9: renaming a table of three files, stopped at every write, sync,
// rename and delete - the odd stops a power loss, the even ones a process
// kill. Once the folder is opened again the table is whole under one of
// its names (every file there, none under the other name, its rows read
// back) and no rename log is left. Without the log a stop between two file
// moves left the main file under one name and the other files under the
// other.
TEST_F(RenameCrashTest, AStopAtEveryStepLeavesTheTableWholeUnderOneName) {
  const std::vector<std::string> exts = {"vx1", "vx2", "vx3"};
  std::vector<int32_t> rows;
  for (int32_t i = 1; i <= 40; ++i) rows.push_back(i * 3);
  int stops = 0;
  for (int point = 1;; ++point) {
    SCOPED_TRACE("stop at call " + std::to_string(point));
    fs_.ClearErrors();
    std::vector<std::string> names;
    ASSERT_EQ(fs_.ListFolder("/db", names), 0);
    for (const std::string& n : names) fs_.Delete("/db/" + n);
    {
      TRun run;
      Start(run);
      if (HasFatalFailure()) return;
      auto d = MakeDictionary(3);
      ASSERT_EQ(run.Database->CreateTable(false, "Src", "", d.get(), 0, false), 0) << PendingText();
      ASSERT_EQ(run.Database->OpenTable(run.Cursor, "Src", "", TvxServerOpenMode::ReadWrite, TvxServerShareMode::Shared,
                                        vxtest::kFarTimeout, false),
                0);
      TvxFieldsDescriptor* f = run.Cursor->GetTableDescriptor()->GetFieldsDescriptor();
      std::vector<uint8_t> r(static_cast<size_t>(f->GetRecordLength()));
      ASSERT_EQ(run.Database->GetTransContext()->StartTransaction(true, false), 0);
      for (int32_t id : rows) {
        f->InitRecord(r.data());
        f->SetRecordFieldAsVariant(r.data(), 0, TvxVariant(id));
        ASSERT_EQ(run.Cursor->RecordInsert(0, r.data()), 0);
      }
      ASSERT_EQ(run.Database->GetTransContext()->Commit(), 0);
      Stop(run);
    }
    int32_t result = 0;
    bool stopped = false;
    {
      TRun run;
      Start(run);
      if (HasFatalFailure()) return;
      fs_.CrashAt(TFaultFileSystem::OpWrite | TFaultFileSystem::OpSync | TFaultFileSystem::OpRename |
                      TFaultFileSystem::OpDelete,
                  point);
      result = run.Database->RenameTable("Src", "Dst", "");
      stopped = fs_.Crashed();
      StopAndCut(run, point % 2);
    }
    TRun after;
    Start(after);
    if (HasFatalFailure()) return;
    int underOld = 0, underNew = 0;
    for (const std::string& e : exts) {
      underOld += fs_.Exists("/db/Src." + e);
      underNew += fs_.Exists("/db/Dst." + e);
    }
    EXPECT_TRUE((underOld == 3 && underNew == 0) || (underOld == 0 && underNew == 3))
        << underOld << " files under the old name, " << underNew << " under the new one";
    EXPECT_FALSE(fs_.Exists("/db/Src.~ren")) << "the rename log is gone";
    const std::string name = underNew == 3 ? "Dst" : "Src";
    EXPECT_EQ(Ids(after.Database, name), rows) << name;
    if (result == 0) {
      EXPECT_EQ(underNew, 3) << "a rename answered as done stays done";
    }
    Stop(after);
    if (HasFailure()) return;
    if (!stopped) {
      EXPECT_EQ(result, 0) << PendingText();
      EXPECT_EQ(underNew, 3);
      break;
    }
    ++stops;
  }
  EXPECT_GE(stops, 6) << "the log's write and sync, the three moves, the log's removal";
}

}  // namespace
