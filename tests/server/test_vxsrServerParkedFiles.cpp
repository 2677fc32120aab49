// Tests of vxsrServerTable, vxsrServerFolder and vxsrBufferManager: the
// files of a closed table stay parked in the engine with their cached
// blocks; reopening the table serves them without reading the file, unless
// the file changed on disk meanwhile (another engine wrote it), a pass
// phrase does not fit, or the table was deleted, renamed, emptied, packed or
// replaced; the cache budget evicts parked blocks like any other. The
// dictionary a closed table leaves with its parked file serves the reopen
// only while the file is unchanged.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <filesystem>
#include <map>
#include <random>
#include <thread>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "amount_table_util.h"
#include "server_test_util.h"
#include "vxCountingFileSystem.h"
#include "vxOtherProcessOpen.h"
#include "vxsdTableMapperDescriptor.h"
#include "vxsrServerDatabase.h"
#include "vxsrServerTableCursor.h"
#include "vxosFileTime.h"

using namespace vxtest;
using namespace vxtest::amounts;

namespace {

// A database of its own on a directory (another engine's, or the fixture's).
struct TClient {
  TvxServerSession* Session = nullptr;
  TvxServerDatabase* Database = nullptr;
};

class ParkedFilesTest : public ServerFixture {
 protected:
  // The tables here are parked right after they were written.
  void SetUp() override {
    TvxBufferManager::SetParkSettleTime(0);
    ServerFixture::SetUp();
  }
  void TearDown() override {
    ServerFixture::TearDown();
    TvxBufferManager::SetParkSettleTime(settle_);
  }
  const int64_t settle_ = TvxBufferManager::ParkSettleTime();

  TvxBufferManager* Bm() { return engine_->GetBufferManager(); }

  static TClient Connect(TvxServerEngine& engine, const std::string& dir) {
    TClient c;
    TvxAbstractSession* s = nullptr;
    EXPECT_EQ(engine.SessionOpen(s, "user", "", "test", vxtest::kFarTimeout), 0);
    c.Session = static_cast<TvxServerSession*>(s);
    TvxAbstractDatabase* db = nullptr;
    EXPECT_EQ(c.Session->DatabaseOpen(db, "Path", dir, nullptr, TvxServerOpenMode::ReadWrite,
                                      TvxServerShareMode::Shared, vxtest::kFarTimeout),
              0)
        << PendingText();
    c.Database = static_cast<TvxServerDatabase*>(db);
    return c;
  }

  void CreateFilled(const std::string& table, int32_t rows, const std::string& password = {}) {
    auto d = Dictionary(200);
    if (!password.empty()) d->SetEncryptionEngine("vx1xDefault");
    ASSERT_EQ(database_->CreateTable(false, table, password, d.get(), 0, false), 0) << PendingText();
    Fill(database_, table, 1, rows, password);
  }

  // Sets Amount of row 7 to -7 in place.
  static void ModifyRow7(TvxServerDatabase* db) {
    TvxAbstractCursor* c = Open(db, "T");
    ASSERT_NE(c, nullptr);
    TvxFieldsDescriptor* f = c->GetTableDescriptor()->GetFieldsDescriptor();
    std::vector<uint8_t> rec(static_cast<size_t>(f->GetRecordLength()));
    ASSERT_EQ(c->SwitchToIndex("ByID", -1, false), 0);
    c->SetToBegin();
    while (c->RecordGetNext(0, rec.data()) == 0) {
      TvxVariant id;
      f->GetFieldAsVariant(rec.data(), kID, id);
      if (id.AsInt64() != 7) continue;
      f->SetRecordFieldAsVariant(rec.data(), kAmount, TvxVariant(int32_t{-7}));
      ASSERT_EQ(c->RecordModify(rec.data(), false), 0) << PendingText();
      break;
    }
    TvxAbstractServerObject::Free(c);
  }

  // Adds a text field "Note" to T by a restructure.
  static void AddNoteField(TvxServerDatabase* db) {
    auto from = Dictionary(200);
    auto to = Dictionary(200);
    to->GetFieldsDescriptor()->AddField("Note", "", vxtNullString, 20, 0, false);
    TvxTableMapperDescriptor mapper;
    mapper.MapAllTablesAndFieldsByName(from.get(), to.get(), dlaFail);
    TvxAbstractTaskInfo* task = nullptr;
    ASSERT_EQ(db->RestructureTable("T", "", to.get(), &mapper, task), 0) << PendingText();
    ASSERT_EQ(Finish(task), 0);
  }

  // Deletes the first `count` rows by ID, then packs the table into a new file.
  static void DeleteFirstRowsAndPack(TvxServerDatabase* db, int count) {
    TvxAbstractCursor* c = Open(db, "T");
    ASSERT_NE(c, nullptr);
    ASSERT_EQ(c->SwitchToIndex("ByID", -1, false), 0);
    std::vector<uint8_t> rec(static_cast<size_t>(c->GetTableDescriptor()->GetFieldsDescriptor()->GetRecordLength()));
    c->SetToBegin();
    for (int i = 0; i < count && c->RecordGetNext(0, rec.data()) == 0; ++i)
      ASSERT_EQ(c->RecordDelete(nullptr), 0) << PendingText();
    TvxAbstractServerObject::Free(c);
    TvxAbstractTaskInfo* task = nullptr;
    ASSERT_EQ(db->PackTable("T", "", task), 0) << PendingText();
    ASSERT_EQ(Finish(task), 0);
  }

  // This engine's folder goes (its sequence file is written back), as a
  // process leaves a directory, while its tables stay parked; then another
  // engine in the process (as another process would) runs `change` there.
  void ChangeInAnotherEngine(const std::function<void(TvxServerDatabase*)>& change) {
    database_->Free();
    database_ = nullptr;
    folder_ = nullptr;
    TvxServerEngine other;
    other.SetTempStorePath(tmp_.Path());
    other.SetMaxRAM(8);
    other.SetTempStoreSize(0);
    other.Open();
    TClient b = Connect(other, tmp_.Path());
    ASSERT_NE(b.Database, nullptr);
    change(b.Database);
    b.Database->Free();
    other.Close();
  }

  // View (below) of T as an engine that never saw it reads it: another
  // engine started on `dir`.
  static std::string FreshView(const std::string& dir);

  void ExpectClosedAndParked(const std::string& table) {
    EXPECT_EQ(folder_->sfFindTable(table), nullptr) << "the table closes with its last cursor";
    EXPECT_GE(Bm()->GetParkedFileCount(), 1);
    Bm()->bmCheckInvariants();
  }
};

// ---- reopening serves the parked blocks ------------------------------------------------------------

TEST_F(ParkedFilesTest, AReopenReadsNoBlockFromTheFile) {
  Folder();
  CreateFilled("T", 3000);
  EXPECT_EQ(Rows(database_, "T"), Expected(1, 3000));
  ExpectClosedAndParked("T");
  const uint64_t read = Bm()->GetBlocksRead();
  for (int round = 0; round < 3; ++round) EXPECT_EQ(Rows(database_, "T"), Expected(1, 3000));
  EXPECT_EQ(Bm()->GetBlocksRead(), read) << "every block came from the cache";
  // Written through the reopened table, closed, reopened: the change is there, still without reads.
  Fill(database_, "T", 3001, 3100);
  EXPECT_EQ(Rows(database_, "T"), Expected(1, 3100));
  EXPECT_EQ(Bm()->GetBlocksRead(), read);
  // The folder goes with its last database; the parked files stay with the engine.
  database_->Free();
  database_ = nullptr;
  folder_ = nullptr;
  Folder();
  EXPECT_EQ(Rows(database_, "T"), Expected(1, 3100));
  EXPECT_EQ(Bm()->GetBlocksRead(), read);
}

// A file written just now is parked with its last-write time set one
// nanosecond after its last write's. Another writer's in-place change in
// the same clock tick as that write - same length, the header as it was
// (its commit's sequence number below the header's), the tick's time -
// leaves a last-write time other than the mark, and the reopen reads the
// file again. Once the file has been quiet for the settle time, its close
// parks it with its time as it is.
TEST_F(ParkedFilesTest, AFileWrittenJustNowIsParkedUnderATimeNoLaterWriteStamps) {
  TvxBufferManager::SetParkSettleTime(settle_);
  Folder();
  CreateFilled("T", 400);
  // The last write's time, read while the table is still open.
  const std::string file = (tmp_ / "T.vx1");
  int64_t written = 0;
  {
    TvxAbstractCursor* c = Open(database_, "T");
    ASSERT_NE(c, nullptr);
    Fill(database_, "T", 401, 500);
    ASSERT_EQ(vxos::GetLastWriteTime(file, written), 0);
    TvxAbstractServerObject::Free(c);
  }
  ExpectClosedAndParked("T");
  int64_t marked = 0;
  ASSERT_EQ(vxos::GetLastWriteTime(file, marked), 0);
  EXPECT_NE(marked, written) << "the close marked the time";
  uint64_t read = Bm()->GetBlocksRead();
  EXPECT_EQ(Rows(database_, "T"), Expected(1, 500));
  EXPECT_EQ(Bm()->GetBlocksRead(), read) << "written just now, served from the cache";
  int64_t time = 0;
  ASSERT_EQ(vxos::GetLastWriteTime(file, time), 0);
  EXPECT_EQ(time, marked) << "a close after no write keeps the mark";

  // The folder goes; another engine changes row 7 in place.
  const std::vector<uint8_t> before = ReadAll(file);
  ChangeInAnotherEngine(ModifyRow7);
  // As that write would leave the file in the tick of the last write
  // before it, by a commit numbered below the header's.
  std::vector<uint8_t> after = ReadAll(file);
  ASSERT_EQ(after.size(), before.size());
  ASSERT_NE(after, before);
  std::copy(before.begin(), before.begin() + 4096, after.begin());
  WriteAll(file, after);
  timespec times[2] = {};
  times[0].tv_nsec = UTIME_OMIT;
  times[1].tv_sec = static_cast<time_t>(written / 1000000000);
  times[1].tv_nsec = static_cast<long>(written % 1000000000);
  ASSERT_EQ(utimensat(AT_FDCWD, file.c_str(), times, 0), 0);
  read = Bm()->GetBlocksRead();
  Folder();
  std::vector<std::pair<int32_t, int32_t>> modified = Expected(1, 500);
  modified[6].second = -7;
  EXPECT_EQ(Rows(database_, "T"), modified);
  EXPECT_GT(Bm()->GetBlocksRead(), read) << "the changed file was read again";

  // Last written an hour ago, as far as the file system tells: parked as it is.
  times[1].tv_sec = static_cast<time_t>(vxos::CurrentFileTime() / 1000000000 - 3600);
  times[1].tv_nsec = 0;
  ASSERT_EQ(utimensat(AT_FDCWD, file.c_str(), times, 0), 0);
  EXPECT_EQ(Rows(database_, "T"), modified);
  ExpectClosedAndParked("T");
  ASSERT_EQ(vxos::GetLastWriteTime(file, time), 0);
  EXPECT_EQ(time, static_cast<int64_t>(times[1].tv_sec) * 1000000000) << "a settled file keeps its time";
  read = Bm()->GetBlocksRead();
  EXPECT_EQ(Rows(database_, "T"), modified);
  EXPECT_EQ(Bm()->GetBlocksRead(), read) << "every block came from the cache";
}

// Another process holds the file for reading while the table is parked:
// the open this engine tries first (read-write, unshared) is refused, the
// read-only open that follows is served from the parked blocks, and the
// parked file holds no handle that would keep the other process out.
TEST_F(ParkedFilesTest, AFileHeldElsewhereOpensReadOnlyFromTheParkedBlocks) {
  Folder();
  CreateFilled("T", 1000);
  EXPECT_EQ(Rows(database_, "T"), Expected(1, 1000));
  ExpectClosedAndParked("T");
  vxos::TFileOpenRequest request;
  request.Access = vxos::FileAccessRead;
  request.Share = vxos::FileShareRead;
  vxos::TFileHandle handle = vxos::InvalidFileHandle;
  ASSERT_EQ(vxos::FileSystem().Open(tmp_ / "T.vx1", request, handle), 0) << "nothing of this engine holds the file";
  const uint64_t read = Bm()->GetBlocksRead();
  EXPECT_EQ(Rows(database_, "T", "", TvxServerOpenMode::ReadOnly), Expected(1, 1000));
  EXPECT_EQ(Bm()->GetBlocksRead(), read);
  vxos::FileSystem().Close(handle);
  Bm()->bmCheckInvariants();
}

// Another process meets the table's files as before: while a cursor holds
// the table (opened read-write, unshared) it may read the main file but
// neither write it nor take it exclusively; once the table closed (parked)
// it takes the file exclusively, and while it holds it so, the table
// does not open (10024) and stays parked.
TEST_F(ParkedFilesTest, AnotherProcessIsShutOutWhileTheTableIsOpenAndNotOnceItIsParked) {
  Folder();
  CreateFilled("T", 300);
  const std::string file = tmp_ / "T.vx1";
  auto inChild = [&](uint32_t access, uint32_t share) { return vxtest::OpenInOtherProcess(file, access, share); };
  const uint32_t rw = vxos::FileAccessRead | vxos::FileAccessWrite;
  const uint32_t all = vxos::FileShareRead | vxos::FileShareWrite;
  for (int round = 0; round < 3; ++round) {
    TvxAbstractCursor* c = Open(database_, "T");
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(inChild(rw, 0), 1) << round;
    EXPECT_EQ(inChild(vxos::FileAccessWrite, all), 1) << round;
    EXPECT_EQ(inChild(vxos::FileAccessRead, all), 0) << round;
    TvxAbstractServerObject::Free(c);
    ExpectClosedAndParked("T");
    EXPECT_EQ(inChild(rw, 0), 0) << round;
  }
  // This process plays the other one: held exclusively, the table cannot open.
  vxos::TFileOpenRequest request;
  request.Access = rw;
  vxos::TFileHandle handle = vxos::InvalidFileHandle;
  ASSERT_EQ(vxos::FileSystem().Open(file, request, handle), 0);
  Open(database_, "T", {}, vxec::TableDoesNotExist);
  vxos::FileSystem().Close(handle);
  const uint64_t read = Bm()->GetBlocksRead();
  EXPECT_EQ(Rows(database_, "T"), Expected(1, 300));
  EXPECT_EQ(Bm()->GetBlocksRead(), read) << "still served from the parked blocks";
  Bm()->bmCheckInvariants();
}

// Another engine in the process (as another process would) changes the
// file between the close and the reopen: the reopen reads the file again
// and sees the change, whether the change appended blocks or only
// rewrote blocks the cache holds.
TEST_F(ParkedFilesTest, AFileChangedByAnotherEngineIsReadAgain) {
  struct TCase {
    const char* Name;
    std::function<void(TvxServerDatabase*)> Change;
    std::vector<std::pair<int32_t, int32_t>> After;
  };
  std::vector<std::pair<int32_t, int32_t>> modified = Expected(1, 500);
  modified[6].second = -7;
  const TCase cases[] = {
      {"append", [](TvxServerDatabase* db) { Fill(db, "T", 501, 520); }, Expected(1, 520)},
      {"modify in place", ModifyRow7, modified},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    Folder();
    CreateFilled("T", 500);
    EXPECT_EQ(Rows(database_, "T"), Expected(1, 500));
    ExpectClosedAndParked("T");
    ChangeInAnotherEngine(c.Change);
    const uint64_t read = Bm()->GetBlocksRead();
    Folder();
    EXPECT_EQ(Rows(database_, "T"), c.After);
    EXPECT_GT(Bm()->GetBlocksRead(), read) << "the changed file was read again";
    Bm()->bmCheckInvariants();
    ASSERT_EQ(database_->DeleteTable("T", ""), 0) << PendingText();
  }
}

// A parked encrypted table opens from the cache only for the pass phrase
// that opened it; any other is tried against the header as on a first open.
TEST_F(ParkedFilesTest, AParkedEncryptedTableChecksThePassPhraseAgain) {
  Folder();
  CreateFilled("Vault", 200, "secret");
  ExpectClosedAndParked("Vault");
  for (const char* refused : {"", "wrong"}) {
    TvxAbstractCursor* c = Open(database_, "Vault", refused, 10015);
    if (c) TvxAbstractServerObject::Free(c);
  }
  EXPECT_EQ(Rows(database_, "Vault", "secret"), Expected(1, 200));
  const uint64_t read = Bm()->GetBlocksRead();
  EXPECT_EQ(Rows(database_, "Vault", "secret"), Expected(1, 200));
  EXPECT_EQ(Bm()->GetBlocksRead(), read);
}

// ---- operations that replace or remove files drop what is parked --------------------------------------

TEST_F(ParkedFilesTest, DeleteRenameEmptyOverwriteAndPackLeaveNothingStale) {
  struct TCase {
    const char* Name;
    // Runs on a parked "T" of rows 1..300; answers nothing, checks through Rows.
    std::function<void(TvxServerDatabase*)> Operation;
    std::vector<std::pair<int32_t, int32_t>> T;  // what "T" holds afterwards
  };
  const TCase cases[] = {
      {"delete and create anew",
       [](TvxServerDatabase* db) {
         ASSERT_EQ(db->DeleteTable("T", ""), 0) << PendingText();
         auto d = Dictionary(200);
         ASSERT_EQ(db->CreateTable(false, "T", "", d.get(), 0, false), 0) << PendingText();
         Fill(db, "T", 1000, 1009);
       },
       Expected(1000, 1009)},
      {"overwrite",
       [](TvxServerDatabase* db) {
         auto d = Dictionary(200);
         ASSERT_EQ(db->CreateTable(true, "T", "", d.get(), 0, false), 0) << PendingText();
         Fill(db, "T", 2000, 2004);
       },
       Expected(2000, 2004)},
      {"empty", [](TvxServerDatabase* db) { ASSERT_EQ(db->EmptyTable("T", ""), 0) << PendingText(); }, {}},
      {"rows deleted, then packed into a new file", [](TvxServerDatabase* db) { DeleteFirstRowsAndPack(db, 100); },
       Expected(101, 300)},
      {"rename away, another renamed in",
       [](TvxServerDatabase* db) {
         auto d = Dictionary(200);
         ASSERT_EQ(db->CreateTable(false, "U", "", d.get(), 0, false), 0) << PendingText();
         Fill(db, "U", 3000, 3002);
         EXPECT_EQ(Rows(db, "U"), Expected(3000, 3002));  // U parked too
         ASSERT_EQ(db->RenameTable("T", "Old", ""), 0) << PendingText();
         ASSERT_EQ(db->RenameTable("U", "T", ""), 0) << PendingText();
         EXPECT_EQ(Rows(db, "Old"), Expected(1, 300));
         ASSERT_EQ(db->DeleteTable("Old", ""), 0) << PendingText();
       },
       Expected(3000, 3002)},
  };
  Folder();
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    CreateFilled("T", 300);
    EXPECT_EQ(Rows(database_, "T"), Expected(1, 300));
    ExpectClosedAndParked("T");
    c.Operation(database_);
    EXPECT_EQ(Rows(database_, "T"), c.T);
    Bm()->bmCheckInvariants();
    ASSERT_EQ(database_->DeleteTable("T", ""), 0) << PendingText();
  }
  // Deleting dropped every parked file of the deleted tables.
  EXPECT_EQ(Bm()->GetParkedFileCount(), 0);
}

// ---- the definition a closed table leaves with its parked file -------------------------------------------

// The fields and indices (past the sequential access index) a cursor on
// `table` sees and its row count: "ID,Amount,Pad|ByID|200".
std::string Definition(TvxServerDatabase* db, const std::string& table, const std::string& password = {}) {
  TvxAbstractCursor* c = nullptr;
  if (db->OpenTable(c, table, password, TvxServerOpenMode::ReadWrite, TvxServerShareMode::Shared, vxtest::kFarTimeout,
                    false) != 0)
    return "open failed: " + PendingText();
  std::string text;
  TvxFieldsDescriptor* f = c->GetTableDescriptor()->GetFieldsDescriptor();
  for (int i = 0; i < f->Count(); ++i) text += (i ? "," : "") + f->GetField(i)->GetName();
  text += "|";
  if (TvxMainIndicesDescriptor* x = c->GetTableDescriptor()->GetIndicesDescriptor())
    for (int i = 1; i < x->Count(); ++i) text += (i > 1 ? "," : "") + x->GetIndex(i)->GetName();
  uint32_t count = 0;
  EXPECT_EQ(c->GetRecordCount(count), 0);
  text += "|" + std::to_string(count);
  TvxAbstractServerObject::Free(c);
  return text;
}

// Adds a unique index over `field` to `table`; the answer of AddIndex.
int32_t AddUniqueIndex(TvxServerDatabase* db, const std::string& table, const char* name, int32_t field,
                       bool makeDefault = false) {
  auto d = Dictionary(200);
  TvxIndexDescriptor* x = d->GetIndicesDescriptor()->AddIndex(name, 0, nullptr, nullptr, "", vxDupNone);
  static_cast<TvxCompKeyDescriptor*>(x->GetKeyDescriptor())->AddKeyField(field);
  return db->AddIndex(table, "", x, makeDefault);
}


// A reopen takes the dictionary the table left instead of reading it from
// the file again (the same object comes back), as long as nothing changed it.
TEST_F(ParkedFilesTest, AReopenTakesTheDefinitionTheTableLeft) {
  Folder();
  CreateFilled("T", 300);
  ASSERT_EQ(Definition(database_, "T"), "ID,Amount,Pad|ByID|300");
  ExpectClosedAndParked("T");
  TvxAbstractCursor* c = Open(database_, "T");
  ASSERT_NE(c, nullptr);
  TvxServerDataDict* first = folder_->sfFindTable("T")->GetDictionary();
  const uint64_t changes = first->sddGetChangeCount();
  TvxAbstractServerObject::Free(c);
  for (int round = 0; round < 3; ++round) {
    c = Open(database_, "T");
    ASSERT_NE(c, nullptr);
    TvxServerDataDict* again = folder_->sfFindTable("T")->GetDictionary();
    EXPECT_EQ(again->sddGetChangeCount(), changes) << "not read again: no change began on it";
    TvxAbstractServerObject::Free(c);
  }
  EXPECT_EQ(Rows(database_, "T"), Expected(1, 300));
  // Another handle holds the file for reading: the table opens read only,
  // shared, and still takes (and leaves again) the same definition, the
  // header showing no commit in between.
  vxos::TFileOpenRequest request;
  request.Access = vxos::FileAccessRead;
  request.Share = vxos::FileShareRead;
  vxos::TFileHandle handle = vxos::InvalidFileHandle;
  ASSERT_EQ(vxos::FileSystem().Open(tmp_ / "T.vx1", request, handle), 0);
  for (int round = 0; round < 2; ++round) {
    c = Open(database_, "T", "", 0, TvxServerOpenMode::ReadOnly);
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(folder_->sfFindTable("T")->GetOpenMode(), TvxServerOpenMode::ReadOnly);
    EXPECT_EQ(folder_->sfFindTable("T")->GetDictionary()->sddGetChangeCount(), changes);
    TvxAbstractServerObject::Free(c);
  }
  vxos::FileSystem().Close(handle);
  // A write through the table leaves the definition as it was read.
  Fill(database_, "T", 301, 310);
  c = Open(database_, "T");
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(folder_->sfFindTable("T")->GetDictionary()->sddGetChangeCount(), changes);
  TvxAbstractServerObject::Free(c);
  EXPECT_EQ(Rows(database_, "T"), Expected(1, 310));
}

// The dictionary a reopen started with and no longer needs (it took the
// parked one) is the folder's spare: a dictionary as constructed, which
// the next root table starts with, whether it reads its definition from
// its file, is created anew or is a temporary table.
TEST_F(ParkedFilesTest, TheDictionaryAReopenLeavesStartsTheNextTableAsNew) {
  Folder();
  CreateFilled("T", 20);
  {
    TvxDataDictionary d;
    d.GetFieldsDescriptor()->AddField("Name", "", vxtNullString, 30, 0, false);
    ASSERT_EQ(database_->CreateTable(false, "U", "", &d, 0, false), 0) << PendingText();
  }
  ASSERT_EQ(Definition(database_, "T"), "ID,Amount,Pad|ByID|20");
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    TvxAbstractCursor* c = Open(database_, "T");  // takes the definition T left
    ASSERT_NE(c, nullptr);
    TvxAbstractServerObject::Free(c);
    std::unique_ptr<TvxServerDataDict> spare = folder_->sfTakeSpareDictionary();
    ASSERT_NE(spare, nullptr);
    EXPECT_EQ(spare->sddGetChangeCount(), 0u);
    EXPECT_FALSE(spare->GetReadOnly());
    TvxServerDataDict bare;
    EXPECT_TRUE(spare->IsEqual(bare)) << "the spare is a dictionary as constructed";
    folder_->sfKeepSpareDictionary(std::move(spare));
    // The tables that start with it each have their own definition.
    EXPECT_EQ(Definition(database_, "U"), "Name||0");
    EXPECT_EQ(Definition(database_, "T"), "ID,Amount,Pad|ByID|20");
    const std::string fresh = "V" + std::to_string(round);
    auto d = Dictionary(200);
    d->GetFieldsDescriptor()->AddField("Extra", "", vxtInt32, 0, 0, false);
    ASSERT_EQ(database_->CreateTable(false, fresh, "", d.get(), 0, false), 0) << PendingText();
    EXPECT_EQ(Definition(database_, fresh), "ID,Amount,Pad,Extra|ByID|0");
  }
  // A dictionary something began to change is never kept as the spare.
  (void)folder_->sfTakeSpareDictionary();  // none left
  auto changed = std::make_unique<TvxServerDataDict>();
  changed->sddBeginChange();
  changed->sddEndChange();
  folder_->sfKeepSpareDictionary(std::move(changed));
  EXPECT_EQ(folder_->sfTakeSpareDictionary()->sddGetChangeCount(), 0u) << "a new one, not the changed one";
}

// What changes the definition - in this engine, or in another engine of
// the process (as another process would) while this engine's table is
// parked with it - is seen by the next open, whether the change rewrote the
// dictionary in the same file (indices added, dropped, rebuilt; a unique
// index over equal values refused, its level rolled back) or put another
// file in its place (restructure, pack, delete and create anew with other
// fields).
TEST_F(ParkedFilesTest, ADefinitionChangedHereOrByAnotherEngineIsReadAgain) {
  struct TCase {
    const char* Name;
    std::function<void(TvxServerDatabase*)> Change;
    const char* After;
  };
  const TCase cases[] = {
      {"index added",
       [](TvxServerDatabase* db) {
         ASSERT_EQ(AddUniqueIndex(db, "T", "ByAmount", kAmount, true), 0) << PendingText();
       },
       "ID,Amount,Pad|ByID,ByAmount|200"},
      {"index dropped",
       [](TvxServerDatabase* db) { ASSERT_EQ(db->DropIndex("T", "", "ByID", -1), 0) << PendingText(); },
       "ID,Amount,Pad||200"},
      {"unique index over equal values refused",
       [](TvxServerDatabase* db) { EXPECT_NE(AddUniqueIndex(db, "T", "ByPad", 2), 0); },
       "ID,Amount,Pad|ByID|200"},
      {"index rebuilt",
       [](TvxServerDatabase* db) {
         TvxAbstractTaskInfo* task = nullptr;
         ASSERT_EQ(db->RebuildIndex("T", "", "ByID", -1, task), 0) << PendingText();
         ASSERT_EQ(Finish(task), 0);
       },
       "ID,Amount,Pad|ByID|200"},
      {"field added by a restructure",
       AddNoteField,
       "ID,Amount,Pad,Note|ByID|200"},
      {"packed",
       [](TvxServerDatabase* db) {
         TvxAbstractTaskInfo* task = nullptr;
         ASSERT_EQ(db->PackTable("T", "", task), 0) << PendingText();
         ASSERT_EQ(Finish(task), 0);
       },
       "ID,Amount,Pad|ByID|200"},
      {"deleted, created anew with other fields",
       [](TvxServerDatabase* db) {
         ASSERT_EQ(db->DeleteTable("T", ""), 0) << PendingText();
         TvxDataDictionary d;
         d.GetFieldsDescriptor()->AddField("ID", "", vxtInt32, 0, 0, false);
         d.GetFieldsDescriptor()->AddField("Amount", "", vxtInt32, 0, 0, false);
         d.GetFieldsDescriptor()->AddField("Text", "", vxtNullString, 40, 0, false);
         static_cast<TvxCompKeyDescriptor*>(
             d.GetIndicesDescriptor()->AddIndex("ByID", 0, nullptr, nullptr, "", vxDupNone)->GetKeyDescriptor())
             ->AddKeyField(kID);
         ASSERT_EQ(db->CreateTable(false, "T", "", &d, 0, false), 0) << PendingText();
         Fill(db, "T", 1, 5);
       },
       "ID,Amount,Text|ByID|5"},
  };
  for (const bool elsewhere : {false, true}) {
    for (const TCase& c : cases) {
      SCOPED_TRACE(std::string(c.Name) + (elsewhere ? ", another engine" : ", this engine"));
      Folder();
      CreateFilled("T", 200);
      ASSERT_EQ(Definition(database_, "T"), "ID,Amount,Pad|ByID|200");
      ASSERT_EQ(Definition(database_, "T"), "ID,Amount,Pad|ByID|200");
      ExpectClosedAndParked("T");
      if (elsewhere) {
        ChangeInAnotherEngine(c.Change);
        Folder();
      } else {
        c.Change(database_);
      }
      EXPECT_EQ(folder_->sfFindTable("T"), nullptr);
      EXPECT_EQ(Definition(database_, "T"), c.After);
      EXPECT_EQ(Definition(database_, "T"), c.After) << "and again from what it left";
      Bm()->bmCheckInvariants();
      ASSERT_EQ(database_->DeleteTable("T", ""), 0) << PendingText();
    }
  }
}

// The engines a closed table left with its parked file serve the next open
// only while the file is as they left it: unchanged, the reopen takes the
// same engines; after a change here or in another engine (rows added or
// changed, an index added or dropped) the engines answer as the changed
// file does: one index engine per index of the definition, each counting
// every row, and every index walk giving the rows.
TEST_F(ParkedFilesTest, TheEnginesATableLeftServeOnlyTheFileTheyWereMadeFrom) {
  // The engines' view of T: per index of the indices engine (past the
  // sequential access index) its name and key count, then per index the
  // rows its walk gives: their count, the sum of their amounts and row 7's.
  auto view = [this](TvxServerDatabase* db) {
    TvxAbstractCursor* c = Open(db, "T");
    if (!c) return std::string("open failed");
    TvxBaseIndicesEngine* indices = folder_->sfFindTable("T")->GetIndicesEngine();
    const int32_t count = indices ? indices->IndexCount() : 0;
    std::string text;
    for (int32_t i = 1; i < count; ++i)
      text += indices->Index(i)->GetIndexName() + "=" + std::to_string(indices->Index(i)->GetKeyCount(nullptr)) + " ";
    TvxFieldsDescriptor* f = c->GetTableDescriptor()->GetFieldsDescriptor();
    std::vector<uint8_t> rec(static_cast<size_t>(f->GetRecordLength()));
    for (int32_t i = 1; i < count; ++i) {
      EXPECT_EQ(c->SwitchToIndex(indices->Index(i)->GetIndexName(), -1, false), 0) << PendingText();
      std::map<int32_t, int32_t> rows;
      c->SetToBegin();
      while (c->RecordGetNext(0, rec.data()) == 0) {
        TvxVariant id, amount;
        f->GetFieldAsVariant(rec.data(), kID, id);
        f->GetFieldAsVariant(rec.data(), kAmount, amount);
        rows[static_cast<int32_t>(id.AsInt64())] = static_cast<int32_t>(amount.AsInt64());
      }
      int64_t sum = 0;
      for (const auto& row : rows) sum += row.second;
      text += "|" + std::to_string(rows.size()) + "," + std::to_string(sum) + "," + std::to_string(rows[7]);
    }
    TvxAbstractServerObject::Free(c);
    return text;
  };
  auto expectedView = [](const std::vector<std::string>& indexes, int32_t rows, int32_t row7) {
    std::string text;
    for (const std::string& name : indexes) text += name + "=" + std::to_string(rows) + " ";
    const int64_t sum = int64_t{5} * rows * (rows + 1) - 70 + row7;
    for (size_t i = 0; i < indexes.size(); ++i)
      text += "|" + std::to_string(rows) + "," + std::to_string(sum) + "," + std::to_string(row7);
    return text;
  };
  struct TCase {
    const char* Name;
    std::function<void(TvxServerDatabase*)> Change;
    std::vector<std::string> Indexes;
    int32_t Rows, Row7;
  };
  const TCase cases[] = {
      {"rows added", [](TvxServerDatabase* db) { Fill(db, "T", 201, 230); }, {"ByID"}, 230, 70},
      {"row changed in place", ModifyRow7, {"ByID"}, 200, -7},
      {"index added",
       [](TvxServerDatabase* db) { ASSERT_EQ(AddUniqueIndex(db, "T", "ByAmount", kAmount), 0) << PendingText(); },
       {"ByID", "ByAmount"}, 200, 70},
      {"index dropped, another added",
       [](TvxServerDatabase* db) {
         ASSERT_EQ(db->DropIndex("T", "", "ByID", -1), 0) << PendingText();
         ASSERT_EQ(AddUniqueIndex(db, "T", "ByAmount", kAmount), 0) << PendingText();
       },
       {"ByAmount"}, 200, 70},
  };
  for (const bool elsewhere : {false, true}) {
    for (const TCase& c : cases) {
      SCOPED_TRACE(std::string(c.Name) + (elsewhere ? ", another engine" : ", this engine"));
      Folder();
      CreateFilled("T", 200);
      ASSERT_EQ(view(database_), expectedView({"ByID"}, 200, 70));
      // Opened from the file once, the table leaves its engines; the
      // reopens take them.
      TvxAbstractCursor* cursor = Open(database_, "T");
      ASSERT_NE(cursor, nullptr);
      TvxBaseIndicesEngine* left = folder_->sfFindTable("T")->GetIndicesEngine();
      TvxAbstractServerObject::Free(cursor);
      ExpectClosedAndParked("T");
      for (int round = 0; round < 2; ++round) {
        cursor = Open(database_, "T");
        ASSERT_NE(cursor, nullptr);
        EXPECT_EQ(folder_->sfFindTable("T")->GetIndicesEngine(), left) << "the engines the table left";
        TvxAbstractServerObject::Free(cursor);
      }
      if (elsewhere) {
        ChangeInAnotherEngine(c.Change);
        Folder();
      } else {
        c.Change(database_);
      }
      EXPECT_EQ(view(database_), expectedView(c.Indexes, c.Rows, c.Row7));
      EXPECT_EQ(view(database_), expectedView(c.Indexes, c.Rows, c.Row7)) << "and again from what it left";
      Bm()->bmCheckInvariants();
      ASSERT_EQ(database_->DeleteTable("T", ""), 0) << PendingText();
    }
  }
}

// An encrypted table parked with its definition: another engine re-keys it;
// the old pass phrase is refused (the definition is never handed out
// without the file's key), the new one opens it.
TEST_F(ParkedFilesTest, ARekeyedTableRefusesThePassPhraseItWasParkedWith) {
  Folder();
  CreateFilled("Vault", 100, "secret");
  ASSERT_EQ(Definition(database_, "Vault", "secret"), "ID,Amount,Pad|ByID|100");
  ExpectClosedAndParked("Vault");
  ChangeInAnotherEngine([](TvxServerDatabase* db) {
    TvxAbstractCursor* c = Open(db, "Vault", "secret");
    ASSERT_NE(c, nullptr);
    ASSERT_EQ(static_cast<TvxServerTableCursor*>(c)->SetTablePassword("other"), 0) << PendingText();
    TvxAbstractServerObject::Free(c);
  });
  Folder();
  TvxAbstractCursor* c = Open(database_, "Vault", "secret", 10015);
  if (c) TvxAbstractServerObject::Free(c);
  EXPECT_EQ(Definition(database_, "Vault", "other"), "ID,Amount,Pad|ByID|100");
  EXPECT_EQ(Rows(database_, "Vault", "other"), Expected(1, 100));
  c = Open(database_, "Vault", "secret", 10015);
  if (c) TvxAbstractServerObject::Free(c);
}

// ---- the descriptor a parked file keeps -------------------------------------------------------------------

using vxtest::TCountingFileSystem;

// What a cursor on T shows: its definition and every row by ID.
std::string View(TvxServerDatabase* db) {
  std::string text = Definition(db, "T") + "|";
  TvxAbstractCursor* c = nullptr;
  if (int32_t r = db->OpenTable(c, "T", "", TvxServerOpenMode::ReadWrite, TvxServerShareMode::Shared,
                                vxtest::kFarTimeout, false))
    return text + "open failed: " + std::to_string(r) + " " + PendingText();
  TvxFieldsDescriptor* f = c->GetTableDescriptor()->GetFieldsDescriptor();
  std::vector<uint8_t> rec(static_cast<size_t>(f->GetRecordLength()));
  if (c->SwitchToIndex("ByID", -1, false) != 0) text += "no ByID";
  c->SetToBegin();
  while (c->RecordGetNext(0, rec.data()) == 0) {
    TvxVariant id, amount;
    f->GetFieldAsVariant(rec.data(), kID, id);
    f->GetFieldAsVariant(rec.data(), kAmount, amount);
    text += std::to_string(id.AsInt64()) + "=" + std::to_string(amount.AsInt64()) + ",";
  }
  TvxAbstractServerObject::Free(c);
  return text;
}

std::string ParkedFilesTest::FreshView(const std::string& dir) {
  TvxServerEngine other;
  other.SetTempStorePath(dir);
  other.Open();
  TClient b = Connect(other, dir);
  EXPECT_NE(b.Database, nullptr);
  const std::string view = b.Database ? View(b.Database) : std::string("no database");
  if (b.Database) b.Database->Free();
  other.Close();
  return view;
}

// Waits past the file system's clock tick, so that the next park of what
// was written before is settled (its change time cannot come again).
void LetTheChangeSettle() { std::this_thread::sleep_for(std::chrono::milliseconds(5)); }

// A table closed long enough after its last change keeps its descriptor
// while parked: the reopens open no file and read no header, and take
// every block from the cache; another process meets the file as closed
// meanwhile (it takes the file exclusively), and while it holds it so the
// reopen is refused as a fresh open is, after which the table reopens
// from the parked blocks again. At most ParkedHandleLimit parked files
// keep a descriptor, the newest.
TEST_F(ParkedFilesTest, ASettledParkedFileIsTakenBackThroughItsDescriptor) {
  TCountingFileSystem counting;
  vxos::IFileSystem* before = vxos::SetFileSystem(&counting);
  Folder();
  CreateFilled("T", 500);
  EXPECT_EQ(Rows(database_, "T"), Expected(1, 500));
  // A park is settled once the coarse clock has passed the file's change
  // time; on a loaded machine the first parks after the wait may still come
  // too early (they read the header, as they must): wait until a reopen
  // reads none.
  for (int tries = 0; tries < 200; ++tries) {
    LetTheChangeSettle();
    EXPECT_EQ(Rows(database_, "T"), Expected(1, 500));
    counting.HeaderReads = 0;
    EXPECT_EQ(Rows(database_, "T"), Expected(1, 500));
    if (counting.HeaderReads == 0) break;
  }
  ExpectClosedAndParked("T");
  EXPECT_EQ(Bm()->GetParkedHandleCount(), 1);
  const uint64_t read = Bm()->GetBlocksRead();
  counting.Opens = counting.HeaderReads = counting.Looks = 0;
  for (int round = 0; round < 5; ++round) EXPECT_EQ(Rows(database_, "T"), Expected(1, 500));
  EXPECT_EQ(counting.Opens, 0);
  EXPECT_EQ(counting.HeaderReads, 0);
  EXPECT_EQ(counting.Looks, 0) << "the kept descriptor answers for the name";
  EXPECT_EQ(Bm()->GetBlocksRead(), read);
  const std::string file = tmp_ / "T.vx1";
  const uint32_t rw = vxos::FileAccessRead | vxos::FileAccessWrite;
  EXPECT_EQ(vxtest::OpenInOtherProcess(file, rw, 0), 0) << "the parked descriptor holds no lock";
  vxos::TFileOpenRequest exclusive;
  exclusive.Access = rw;
  vxos::TFileHandle other = vxos::InvalidFileHandle;
  ASSERT_EQ(vxos::OsFileSystem().Open(file, exclusive, other), 0);
  Open(database_, "T", {}, vxec::TableDoesNotExist);
  vxos::OsFileSystem().Close(other);
  EXPECT_EQ(Rows(database_, "T"), Expected(1, 500));
  EXPECT_EQ(Bm()->GetBlocksRead(), read) << "still the parked blocks";
  // Many tables: the newest keep their descriptors.
  const int32_t tables = TvxBufferManager::ParkedHandleLimit + 5;
  for (int32_t i = 0; i < tables; ++i) {
    const std::string name = "M" + std::to_string(i);
    CreateFilled(name, 40);
    EXPECT_EQ(Rows(database_, name), Expected(1, 40));
    EXPECT_LE(Bm()->GetParkedHandleCount(), TvxBufferManager::ParkedHandleLimit);
  }
  LetTheChangeSettle();
  for (int32_t i = 0; i < tables; ++i) EXPECT_EQ(Rows(database_, "M" + std::to_string(i)), Expected(1, 40));
  EXPECT_EQ(Bm()->GetParkedHandleCount(), TvxBufferManager::ParkedHandleLimit);
  counting.Opens = 0;
  EXPECT_EQ(Rows(database_, "M" + std::to_string(tables - 1)), Expected(1, 40));
  EXPECT_EQ(counting.Opens, 0) << "the newest kept its descriptor";
  EXPECT_EQ(Rows(database_, "M0"), Expected(1, 40));
  EXPECT_EQ(counting.Opens, 1) << "the oldest opens its file again";
  Bm()->bmCheckInvariants();
  vxos::SetFileSystem(before == &vxos::OsFileSystem() ? nullptr : before);
}

// A parked file that keeps its descriptor, changed by another engine (as
// another process would) in every way a file can change - rows, a row in
// place, the structure, a pack, dropped and created anew, another table
// renamed in, a file copied over it outside the engine - reads as a fresh
// engine reads it, whether the park was settled or came right after a write.
TEST_F(ParkedFilesTest, AParkedFileChangedElsewhereReadsAsAFreshOpen) {
  struct TCase {
    const char* Name;
    std::function<void(TvxServerDatabase*)> Change;
  };
  const std::string dir = tmp_.Path();
  const TCase cases[] = {
      {"rows added", [](TvxServerDatabase* db) { Fill(db, "T", 201, 205); }},
      {"row changed in place", ModifyRow7},
      {"field added by a restructure",
       AddNoteField},
      {"rows deleted, packed", [](TvxServerDatabase* db) { DeleteFirstRowsAndPack(db, 50); }},
      {"dropped, created anew",
       [](TvxServerDatabase* db) {
         ASSERT_EQ(db->DeleteTable("T", ""), 0) << PendingText();
         auto d = Dictionary(200);
         ASSERT_EQ(db->CreateTable(false, "T", "", d.get(), 0, false), 0) << PendingText();
         Fill(db, "T", 7, 207);
       }},
      {"another renamed in",
       [](TvxServerDatabase* db) {
         auto d = Dictionary(200);
         ASSERT_EQ(db->CreateTable(false, "U", "", d.get(), 0, false), 0) << PendingText();
         Fill(db, "U", 1, 200);
         ModifyRow7(db);  // of T: U takes its place below
         ASSERT_EQ(db->RenameTable("T", "Old", ""), 0) << PendingText();
         ASSERT_EQ(db->RenameTable("U", "T", ""), 0) << PendingText();
         ASSERT_EQ(db->DeleteTable("Old", ""), 0) << PendingText();
       }},
      {"a copy renamed over it outside the engine",
       [dir](TvxServerDatabase* db) {
         ModifyRow7(db);
         std::filesystem::copy_file(dir + "T.vx1", dir + "copy.tmp");
         Fill(db, "T", 201, 300);
         ASSERT_EQ(::rename((dir + "copy.tmp").c_str(), (dir + "T.vx1").c_str()), 0);
       }},
  };
  for (const bool settled : {true, false}) {
    for (const TCase& c : cases) {
      SCOPED_TRACE(std::string(c.Name) + (settled ? ", settled park" : ", parked right after a write"));
      Folder();
      CreateFilled("T", 200);
      ASSERT_EQ(View(database_).substr(0, 22), "ID,Amount,Pad|ByID|200");
      if (settled) {
        LetTheChangeSettle();
        View(database_);
        EXPECT_GE(Bm()->GetParkedHandleCount(), 1);
      }
      ExpectClosedAndParked("T");
      ChangeInAnotherEngine(c.Change);
      const std::string fresh = FreshView(tmp_.Path());
      Folder();
      EXPECT_EQ(View(database_), fresh);
      EXPECT_EQ(View(database_), fresh) << "and again from what it left";
      Bm()->bmCheckInvariants();
      ASSERT_EQ(database_->DeleteTable("T", ""), 0) << PendingText();
    }
  }
}

// A reopen through the descriptor a settled park kept looks no name up;
// whatever happened to the file outside the engine meanwhile - deleted,
// moved away, moved away and back, linked elsewhere and unlinked here, an
// older copy renamed over it, made read only - it reads as a fresh engine
// reads it, the missing table with the same code and message.
TEST_F(ParkedFilesTest, AReopenThatLooksNoNameUpSeesWhatHappenedToTheFileOutside) {
  const std::string dir = tmp_.Path();
  const std::string file = dir + "T.vx1";
  struct TCase {
    const char* Name;
    std::function<void()> Act;
  };
  auto move = [](const std::string& from, const std::string& to) {
    ASSERT_EQ(::rename(from.c_str(), to.c_str()), 0) << from;
  };
  const TCase cases[] = {
      {"deleted", [&] { ASSERT_EQ(::unlink(file.c_str()), 0); }},
      {"moved away", [&] { move(file, dir + "away.tmp"); }},
      {"moved away and back",
       [&] {
         move(file, dir + "away.tmp");
         move(dir + "away.tmp", file);
       }},
      {"linked elsewhere, unlinked here",
       [&] {
         ASSERT_EQ(::link(file.c_str(), (dir + "Y.vx1").c_str()), 0);
         ASSERT_EQ(::unlink(file.c_str()), 0);
       }},
      {"an older copy renamed over it", [&] { move(dir + "old.tmp", file); }},
      {"made read only", [&] { ASSERT_EQ(::chmod(file.c_str(), 0444), 0); }},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    Folder();
    CreateFilled("T", 200);
    std::filesystem::copy_file(file, dir + "old.tmp");
    ModifyRow7(database_);  // the copy is the older file
    // Settled, with its descriptor kept: the next reopen would look no name up.
    std::string onDisk;
    vxos::TFileAttributes found;
    bool kept = false;
    for (int tries = 0; tries < 200 && !kept; ++tries) {
      LetTheChangeSettle();
      View(database_);
      kept = folder_->sfKeptMainFile("T", onDisk, found);
    }
    ASSERT_TRUE(kept);
    EXPECT_EQ(onDisk, file);
    c.Act();
    database_->Free();
    database_ = nullptr;
    folder_ = nullptr;
    const std::string fresh = FreshView(tmp_.Path());
    Folder();
    EXPECT_EQ(View(database_), fresh);
    EXPECT_EQ(View(database_), fresh) << "and again";
    Bm()->bmCheckInvariants();
    ::chmod(file.c_str(), 0644);
    for (const char* leftover : {"away.tmp", "old.tmp", "Y.vx1"}) std::filesystem::remove(dir + leftover);
    if (std::filesystem::exists(file)) {
      ASSERT_EQ(database_->DeleteTable("T", ""), 0) << PendingText();
    }
  }
}

// Another process writes the bytes of an older copy into the parked file
// in place (the same file: nothing is renamed or removed) - the whole copy,
// or only what lies past block 0, the header left as this engine last wrote
// it. The next reopen reads what the file holds now, as a fresh engine
// does, whether the park was settled (its descriptor kept, the header not
// read again) or came right after a write. The second kind leaves every
// header byte as the cache knows it: only the file's times tell.
TEST_F(ParkedFilesTest, AParkedFileRewrittenInPlaceByAnotherProcessReadsAsAFreshOpen) {
  const std::string dir = tmp_.Path();
  const std::string file = dir + "T.vx1";
  const std::string old = dir + "old.tmp";
  for (const bool settled : {true, false}) {
    for (const bool header : {true, false}) {
      SCOPED_TRACE(std::string(header ? "the whole copy" : "past block 0 only") +
                   (settled ? ", settled park" : ", parked right after a write"));
      Folder();
      CreateFilled("T", 200);
      std::filesystem::copy_file(file, old, std::filesystem::copy_options::overwrite_existing);
      ModifyRow7(database_);  // the copy is the older file
      const std::string before = View(database_);
      std::string onDisk;
      vxos::TFileAttributes found;
      bool kept = false;
      for (int tries = 0; settled && tries < 200 && !kept; ++tries) {
        LetTheChangeSettle();
        View(database_);
        kept = folder_->sfKeptMainFile("T", onDisk, found);
      }
      ASSERT_EQ(kept, settled);
      ExpectClosedAndParked("T");
      // Block 0's size, from the header (what the other process skips).
      uint8_t head[40] = {};
      const int fd = ::open(file.c_str(), O_RDONLY);
      ASSERT_GE(fd, 0);
      ASSERT_EQ(::pread(fd, head, sizeof head, 0), static_cast<ssize_t>(sizeof head));
      ::close(fd);
      const off_t start = header ? 0 : vxBlockSize(head[16]);
      const pid_t child = ::fork();
      if (child == 0) {
        const int from = ::open(old.c_str(), O_RDONLY);
        const int to = ::open(file.c_str(), O_WRONLY);
        bool ok = from >= 0 && to >= 0;
        char buffer[8192];
        for (off_t at = start; ok;) {
          const ssize_t n = ::pread(from, buffer, sizeof buffer, at);
          if (n <= 0) {
            ok = n == 0;
            break;
          }
          ok = ::pwrite(to, buffer, static_cast<size_t>(n), at) == n;
          at += n;
        }
        _exit(ok ? 0 : 1);
      }
      int status = 0;
      ASSERT_EQ(::waitpid(child, &status, 0), child);
      ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
      // The next statement here, then the file as a fresh engine reads it
      // (this one's folder closed meanwhile, so that one may open it).
      const std::string seen = View(database_);
      const std::string again = View(database_);
      database_->Free();
      database_ = nullptr;
      folder_ = nullptr;
      const std::string fresh = FreshView(dir);
      EXPECT_NE(fresh, before) << "the older rows are back";
      EXPECT_EQ(seen, fresh);
      EXPECT_EQ(again, fresh) << "and again from what that open left";
      Folder();
      EXPECT_EQ(View(database_), fresh);
      Bm()->bmCheckInvariants();
      std::filesystem::remove(old);
      ASSERT_EQ(database_->DeleteTable("T", ""), 0) << PendingText();
    }
  }
}

// Two sessions of the engine run random changes and reads on three tables
// that are parked between statements (each statement opens and closes its
// table), now and then after a pause that settles the parks, now and then
// with another engine changing a table while this one's folder is closed;
// every read equals the model's rows.
TEST_F(ParkedFilesTest, TwoSessionsAndAnotherEngineMeetTheModelAcrossParks) {
  std::mt19937 rng(20261215);
  const char* names[] = {"A", "B", "C"};
  std::map<std::string, std::map<int32_t, int32_t>> model;
  Folder();
  for (const char* n : names) {
    auto d = Dictionary(200);
    ASSERT_EQ(database_->CreateTable(false, n, "", d.get(), 0, false), 0) << PendingText();
    model[n];
  }
  TClient second = Connect(*engine_, tmp_.Path());
  ASSERT_NE(second.Database, nullptr);
  // Sets `id` of `table` to `amount` (inserting it when new), or deletes it (amount < 0).
  auto change = [](TvxServerDatabase* db, const std::string& table, int32_t id, int32_t amount) {
    TvxAbstractCursor* c = Open(db, table);
    ASSERT_NE(c, nullptr);
    TvxFieldsDescriptor* f = c->GetTableDescriptor()->GetFieldsDescriptor();
    std::vector<uint8_t> rec(static_cast<size_t>(f->GetRecordLength()));
    ASSERT_EQ(c->SwitchToIndex("ByID", -1, false), 0);
    bool found = false;
    c->SetToBegin();
    while (!found && c->RecordGetNext(0, rec.data()) == 0) {
      TvxVariant v;
      f->GetFieldAsVariant(rec.data(), kID, v);
      found = v.AsInt64() == id;
    }
    if (found && amount < 0) {
      EXPECT_EQ(c->RecordDelete(nullptr), 0) << PendingText();
    } else if (found) {
      f->SetRecordFieldAsVariant(rec.data(), kAmount, TvxVariant(amount));
      EXPECT_EQ(c->RecordModify(rec.data(), false), 0) << PendingText();
    } else if (amount >= 0) {
      f->InitRecord(rec.data());
      f->SetRecordFieldAsVariant(rec.data(), kID, TvxVariant(id));
      f->SetRecordFieldAsVariant(rec.data(), kAmount, TvxVariant(amount));
      EXPECT_EQ(c->RecordInsert(0, rec.data()), 0) << PendingText();
    }
    TvxAbstractServerObject::Free(c);
  };
  std::map<std::string, std::map<int32_t, int32_t>> saved;  // a copy of the file aside, as the model was
  auto modelRows = [&model](const std::string& table) {
    return std::vector<std::pair<int32_t, int32_t>>(model[table].begin(), model[table].end());
  };
  for (int step = 0; step < 400; ++step) {
    const std::string table = names[rng() % 3];
    const int32_t id = static_cast<int32_t>(rng() % 60);
    const int32_t amount = static_cast<int32_t>(rng() % 5 == 0 ? -1 : rng() % 1000);
    const unsigned what = rng() % 23;
    SCOPED_TRACE("step " + std::to_string(step) + " on " + table + ", action " + std::to_string(what));
    TvxServerDatabase* db = rng() % 2 ? database_ : second.Database;
    if (what < 9) {
      change(db, table, id, amount);
      if (amount < 0) model[table].erase(id); else model[table][id] = amount;
    } else if (what < 17) {
      ASSERT_EQ(Rows(db, table), modelRows(table));
    } else if (what < 19) {
      LetTheChangeSettle();
      ASSERT_EQ(Rows(db, table), modelRows(table));
    } else if (what == 20) {
      // Outside the engine: moved away (missing for both sessions), then back.
      const std::string file = tmp_ / (table + ".vx1");
      const std::string away = tmp_ / (table + ".away");
      ASSERT_EQ(::rename(file.c_str(), away.c_str()), 0);
      Open(database_, table, {}, vxec::TableDoesNotExist);
      Open(second.Database, table, {}, vxec::TableDoesNotExist);
      ASSERT_EQ(::rename(away.c_str(), file.c_str()), 0);
      ASSERT_EQ(Rows(db, table), modelRows(table));
    } else if (what == 21) {
      // Outside the engine: the file copied aside, or that older copy
      // renamed over it (the table as it was then).
      const std::string file = tmp_ / (table + ".vx1");
      const std::string copy = tmp_ / (table + ".saved");
      auto it = saved.find(table);
      if (it == saved.end()) {
        std::filesystem::copy_file(file, copy);
        saved[table] = model[table];
      } else {
        ASSERT_EQ(::rename(copy.c_str(), file.c_str()), 0);
        model[table] = it->second;
        saved.erase(it);
      }
    } else if (what == 22) {
      LetTheChangeSettle();
      ASSERT_EQ(Rows(db, table), modelRows(table));
      ASSERT_EQ(Rows(db == database_ ? second.Database : database_, table), modelRows(table));
    } else {
      second.Database->Free();
      ChangeInAnotherEngine([&](TvxServerDatabase* other) { change(other, table, id, amount); });
      if (amount < 0) model[table].erase(id); else model[table][id] = amount;
      Folder();
      second = Connect(*engine_, tmp_.Path());
      ASSERT_NE(second.Database, nullptr);
    }
    if (step % 50 == 0) Bm()->bmCheckInvariants();
  }
  for (const char* n : names) EXPECT_EQ(Rows(second.Database, n), modelRows(n));
  second.Database->Free();
}

// ---- the cache budget -----------------------------------------------------------------------------------

// Parked blocks count against the budget and are evicted like any other:
// a small budget and another table's scan push them out, the parked file
// goes with its last block, and the reopen reads the file again.
TEST_F(ParkedFilesTest, ABudgetSmallerThanTheParkedBlocksEvictsThem) {
  Folder();
  CreateFilled("T", 4000);  // about 1 MB of records
  EXPECT_EQ(Rows(database_, "T"), Expected(1, 4000));
  ExpectClosedAndParked("T");
  Bm()->bmSetMaxRAM(1);
  Bm()->bmTrimCache(true);
  Bm()->bmCheckInvariants();
  CreateFilled("Other", 8000);
  EXPECT_EQ(Rows(database_, "Other"), Expected(1, 8000));
  Bm()->bmTrimCache(true);
  Bm()->bmCheckInvariants();
  const int64_t used = Bm()->GetUsed(TvxTier::Mapped, TvxListKind::Recently) +
                       Bm()->GetUsed(TvxTier::Mapped, TvxListKind::Frequently);
  EXPECT_LE(used * vxCacheUnitSize, int64_t{1} << 20);
  const uint64_t read = Bm()->GetBlocksRead();
  EXPECT_EQ(Rows(database_, "T"), Expected(1, 4000));
  EXPECT_GT(Bm()->GetBlocksRead(), read) << "the evicted blocks were read again";
  Bm()->bmCheckInvariants();
}

}  // namespace
