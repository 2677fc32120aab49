// The server database's table operations through a session, and the
// statement frame with ExecDirect's stages over an SQL engine double.
#include <gtest/gtest.h>

#include "server_test_cursor.h"
#include "server_test_util.h"
#include "vxsrBlobLinkHandler.h"
#include "vxsrServerDatabase.h"
#include "vxsrSqlEngineBase.h"
#include "vxsrTransactions.h"

using namespace vxtest;

namespace {

class DatabaseTest : public ServerFixture {
 protected:
  std::unique_ptr<TvxDataDictionary> Nested(int files) {
    auto d = MakeDictionary(files);
    TvxNestedTableDescriptor* lines = d->GetTablesDescriptor()->AddTable("Lines");
    lines->AddRecordDescriptor();
    lines->GetFieldsDescriptor()->AddField("Qty", "", vxtInt32, 0, 0, false);
    return d;
  }
  // Closes the engine and opens a fresh one on the same directory (a new
  // buffer manager: everything comes from the files), with `sql` attached.
  void Restart(TvxBaseSqlEngine* sql = nullptr) {
    engine_->Close();
    engine_->seSetSqlEngine(sql);
    engine_->Open();
    database_ = nullptr;
    folder_ = nullptr;
    TvxAbstractSession* s = nullptr;
    ASSERT_EQ(engine_->SessionOpen(s, "user", "", "test", vxtest::kFarTimeout), 0);
    session_ = static_cast<TvxServerSession*>(s);
  }
  std::vector<std::string> Names(TvxAbstractDatabase* db) {
    vxos::TStringList list;
    EXPECT_EQ(db->GetTableNames(list), 0);
    std::vector<std::string> v;
    for (int i = 0; i < list.Count(); ++i) v.push_back(list.Get(i));
    return v;
  }
};

TEST_F(DatabaseTest, CreateListRenameEmptyDeleteThreeFileTable) {
  Folder();
  auto d = Nested(3);
  ASSERT_EQ(database_->CreateTable(false, "Orders", "", d.get(), 0, false), 0) << PendingText();
  EXPECT_EQ(database_->CreateTable(false, "Orders", "", d.get(), 0, false), 13060);
  EXPECT_EQ(Names(database_), std::vector<std::string>{"Orders"});
  bool exists = false;
  EXPECT_EQ(database_->TableExists("orders", "", exists, false), 0);
  EXPECT_TRUE(exists);
  EXPECT_EQ(database_->TableExists("Orders:Lines", "", exists, false), 0);
  EXPECT_TRUE(exists);
  EXPECT_EQ(database_->TableExists("Orders:Nope", "", exists, false), 0);
  EXPECT_FALSE(exists);
  EXPECT_EQ(database_->TableExists("Missing", "", exists, false), 0);
  EXPECT_FALSE(exists);
  EXPECT_EQ(database_->TableExists("", "", exists, false), 0);
  EXPECT_FALSE(exists);
  ASSERT_EQ(database_->RenameTable("Orders", "Sales", ""), 0) << PendingText();
  for (const char* ext : {"vx1", "vx2", "vx3"}) {
    EXPECT_TRUE(FileExists(tmp_ / (std::string("Sales.") + ext))) << ext;
    EXPECT_FALSE(FileExists(tmp_ / (std::string("Orders.") + ext))) << ext;
  }
  EXPECT_EQ(database_->EmptyTable("Sales", ""), 0) << PendingText();
  TvxDataDictionary back;
  ASSERT_EQ(database_->GetDataDictionary("sales", "", &back), 0) << PendingText();
  EXPECT_EQ(back.GetFilesDescriptor()->Count(), 3);
  EXPECT_EQ(back.GetTablesDescriptor()->Count(), 1);
  EXPECT_EQ(database_->GetDataDictionary("Gone", "", &back), 10024);
  ASSERT_EQ(database_->DeleteTable("Sales", ""), 0) << PendingText();
  EXPECT_TRUE(Names(database_).empty());
  EXPECT_FALSE(FileExists(tmp_ / "Sales.vx1"));
}

TEST_F(DatabaseTest, TableReopensInAFreshEngine) {
  Folder();
  auto d = Nested(3);
  ASSERT_EQ(database_->CreateTable(false, "Kept", "", d.get(), 0, false), 0) << PendingText();
  Restart();
  Folder();
  TvxDataDictionary back;
  ASSERT_EQ(database_->GetDataDictionary("KEPT", "", &back), 0) << PendingText();
  EXPECT_EQ(back.GetFilesDescriptor()->Count(), 3);
  bool exists = false;
  EXPECT_EQ(database_->TableExists("kept:lines", "", exists, false), 0);
  EXPECT_TRUE(exists);
}

TEST_F(DatabaseTest, ReadOnlyDatabaseRefusesChanges) {
  Folder();
  auto d = MakeDictionary();
  ASSERT_EQ(database_->CreateTable(false, "T", "", d.get(), 0, false), 0);
  TvxAbstractDatabase* ro = nullptr;
  ASSERT_EQ(session_->DatabaseOpen(ro, "Path", tmp_.Path(), nullptr, TvxServerOpenMode::ReadOnly,
                                   TvxServerShareMode::Shared, vxtest::kFarTimeout),
            0)
      << PendingText();
  EXPECT_EQ(ro->CreateTable(false, "U", "", d.get(), 0, false), 10501);
  EXPECT_EQ(ro->DeleteTable("T", ""), 10501);
  EXPECT_EQ(ro->EmptyTable("T", ""), 10501);
  EXPECT_EQ(ro->RenameTable("T", "V", ""), 10501);
  EXPECT_EQ(CodeText(10501), "Database is read only.");
  EXPECT_EQ(Names(ro), std::vector<std::string>{"T"});
  ro->Free();
}

// ---- free space --------------------------------------------------------------------------------------

namespace {
bool NoSpaceAnswer(const std::string&, vxos::TDiskSpace&) { return false; }
bool TwoMegabytes(const std::string&, vxos::TDiskSpace& space) {
  space.FreeBytesAvailable = 2u << 20;
  return true;
}
}  // namespace

TEST_F(DatabaseTest, FreeSpaceInKilobytesAndAFailedQueryIsAnError) {
  Folder();
  int64_t kb = -1;
  vxos::SetDiskSpaceSource(&TwoMegabytes);
  EXPECT_EQ(database_->GetFreeSpace(kb), 0);
  EXPECT_EQ(kb, 2048);
  vxos::SetDiskSpaceSource(&NoSpaceAnswer);
  EXPECT_EQ(database_->GetFreeSpace(kb), 11047);
  EXPECT_EQ(kb, 0);
  vxos::SetDiskSpaceSource(nullptr);
}

// ---- private tables (the table map) ----------------------------------------------------------------

TEST_F(DatabaseTest, PrivateTablesLiveInTheFamilysMapOnly) {
  Folder();
  auto d = MakeDictionary();
  ASSERT_EQ(database_->CreateTable(false, "##Work", "", d.get(), 0, false), 0) << PendingText();
  EXPECT_EQ(database_->CreateTable(false, "##work", "", d.get(), 0, false), 13060);
  EXPECT_TRUE(database_->GetTableMap()->tmIsMapped("##WORK"));
  EXPECT_FALSE(FileExists(tmp_ / "##Work.vx1"));  // no disk files
  bool exists = false;
  EXPECT_EQ(database_->TableExists("##Work", "", exists, false), 0);
  EXPECT_TRUE(exists);
  EXPECT_EQ(Names(database_), std::vector<std::string>{"##Work"});
  TvxDataDictionary back;
  ASSERT_EQ(database_->GetDataDictionary("##work", "", &back), 0) << PendingText();
  EXPECT_EQ(back.GetBaseName(), "##Work");
  EXPECT_EQ(back.GetFieldsDescriptor()->Count(), 1);

  // The folder's pass over inactive tables leaves it alone (D1).
  EXPECT_EQ(folder_->sfCloseInactiveTables(), 0);
  EXPECT_EQ(database_->GetDataDictionary("##work", "", &back), 0);
  // Another database of the session has a map of its own ...
  TvxAbstractDatabase* other = nullptr;
  ASSERT_EQ(session_->DatabaseOpen(other, "Path", tmp_.Path(), nullptr, TvxServerOpenMode::ReadWrite,
                                   TvxServerShareMode::Shared, vxtest::kFarTimeout),
            0)
      << PendingText();
  EXPECT_EQ(other->TableExists("##Work", "", exists, false), 0);
  EXPECT_FALSE(exists);
  EXPECT_TRUE(Names(other).empty());
  // ... and may make a private table of the same name (D1).
  EXPECT_EQ(other->CreateTable(false, "##Work", "", d.get(), 0, false), 0) << PendingText();
  other->Free();
  // A work database that shares the map sees the family's tables.
  auto* work = vxNewServerObject<TvxServerDatabase>(session_, TvxServerShareMode::Shared, TvxServerOpenMode::ReadWrite,
                                                    10000u, folder_, std::string(), nullptr, database_->GetTableMap());
  EXPECT_EQ(work->TableExists("##Work", "", exists, false), 0);
  EXPECT_TRUE(exists);
  work->Free();
  EXPECT_TRUE(database_->GetTableMap()->tmIsMapped("##Work"));

  // Rename, empty (a new table of the same definition), overwrite, delete.
  ASSERT_EQ(database_->CreateTable(false, "Disk", "", d.get(), 0, false), 0);
  EXPECT_EQ(database_->RenameTable("##Work", "Disk", ""), 13060);
  ASSERT_EQ(database_->RenameTable("##Work", "##Done", ""), 0) << PendingText();
  EXPECT_EQ(Names(database_), (std::vector<std::string>{"##Done", "Disk"}));
  ASSERT_EQ(database_->GetDataDictionary("##Done", "", &back), 0);
  EXPECT_EQ(back.GetBaseName(), "##Done");
  ASSERT_EQ(database_->EmptyTable("##Done", ""), 0) << PendingText();
  ASSERT_EQ(database_->GetDataDictionary("##Done", "", &back), 0);
  EXPECT_EQ(back.GetBaseName(), "##Done");
  auto wider = MakeDictionary();
  wider->GetFieldsDescriptor()->AddField("Extra", "", vxtInt32, 0, 0, false);
  ASSERT_EQ(database_->CreateTable(true, "##Done", "", wider.get(), 0, false), 0) << PendingText();
  ASSERT_EQ(database_->GetDataDictionary("##Done", "", &back), 0);
  EXPECT_EQ(back.GetFieldsDescriptor()->Count(), 2);
  ASSERT_EQ(database_->DeleteTable("##Done", ""), 0) << PendingText();
  EXPECT_FALSE(database_->GetTableMap()->tmIsMapped("##Done"));
  EXPECT_EQ(Names(database_), std::vector<std::string>{"Disk"});
}

TEST_F(DatabaseTest, PrivateTableInUseIsNotReplaced) {
  Folder();
  auto d = MakeDictionary();
  ASSERT_EQ(database_->CreateTable(false, "##Busy", "", d.get(), 0, false), 0);
  TvxServerRootTable* t = nullptr;
  {
    TvxTableMapGuard map(database_->GetTableMap());
    int i = 0;
    ASSERT_TRUE(map.List().Find("##Busy", i));
    t = static_cast<TvxServerRootTable*>(map.List().GetObject(i));
  }
  t->srtUse();  // someone else holds it (D2)
  EXPECT_EQ(database_->CreateTable(true, "##Busy", "", d.get(), 0, false), 10031);
  EXPECT_EQ(database_->DeleteTable("##Busy", ""), 10031);
  EXPECT_EQ(database_->EmptyTable("##Busy", ""), 10031);
  EXPECT_TRUE(database_->GetTableMap()->tmIsMapped("##Busy"));
  t->srtRelease();
  EXPECT_EQ(database_->DeleteTable("##Busy", ""), 0) << PendingText();
}

// ---- root tables: read-write exclusive, else read-only shared ---------------------------------------

TEST_F(DatabaseTest, RootTableFallsBackToReadOnlySharedWhenTheFileIsInUse) {
  Folder();
  auto d = MakeDictionary();
  ASSERT_EQ(database_->CreateTable(false, "Shared", "", d.get(), 0, false), 0);
  ASSERT_EQ(folder_->sfCloseInactiveTables(), 0);
  ASSERT_EQ(folder_->sfFindTable("Shared"), nullptr);
  {
    TvxServerBaseTable* table = nullptr;
    ASSERT_EQ(database_->sdbGetRootTable("shared", "", 0, table), 0) << PendingText();
    auto* root = static_cast<TvxServerRootTable*>(table);
    EXPECT_EQ(root->GetOpenMode(), TvxServerOpenMode::ReadWrite);
    EXPECT_EQ(root->GetShareMode(), TvxServerShareMode::Exclusive);
    EXPECT_EQ(root->GetTableName(), "Shared");  // the letter case on disk
    ASSERT_TRUE(root->srtCanClose(false, false, 0));
    root->Free();
  }
  // Another process reads the file, sharing it with readers only.
  vxos::TFileOpenRequest request;
  request.Access = vxos::FileAccessRead;
  request.Share = vxos::FileShareRead;
  vxos::TFileHandle handle = vxos::InvalidFileHandle;
  ASSERT_EQ(vxos::FileSystem().Open(tmp_ / "Shared.vx1", request, handle), 0);
  TvxServerBaseTable* table = nullptr;
  ASSERT_EQ(database_->sdbGetRootTable("Shared", "", 0, table), 0) << PendingText();
  auto* root = static_cast<TvxServerRootTable*>(table);
  EXPECT_EQ(root->GetOpenMode(), TvxServerOpenMode::ReadOnly);
  EXPECT_EQ(root->GetShareMode(), TvxServerShareMode::SharedReadOnly);
  vxos::FileSystem().Close(handle);
  // A missing root table names itself.
  EXPECT_EQ(database_->sdbGetRootTable("Nowhere:Child", "", 0, table), 10024);
  EXPECT_NE(PendingText().find(" Root table \"Nowhere\" not found"), std::string::npos) << PendingText();
  EXPECT_EQ(table, nullptr);
}

// ---- journal recovery once per folder ----------------------------------------------------------------

namespace {
std::vector<std::string> gRecovered;
void CountRecovery(const std::string& database, const std::string& folder) {
  gRecovered.push_back(database + "|" + folder);
}
}  // namespace

TEST_F(DatabaseTest, JournalRecoveryRunsOncePerFolderOnDisk) {
  const TvxJournalEngineClass* saved = vxDefaultJournalEngineClass;
  TvxJournalEngineClass counting = saved ? *saved : TvxJournalEngineClass{};
  counting.RecoverJournalFiles = &CountRecovery;
  vxDefaultJournalEngineClass = &counting;
  gRecovered.clear();
  TvxAbstractDatabase* a = nullptr;
  TvxAbstractDatabase* b = nullptr;
  TvxAbstractDatabase* m = nullptr;
  EXPECT_EQ(session_->DatabaseOpen(a, "Path", tmp_.Path(), nullptr, TvxServerOpenMode::ReadWrite,
                                   TvxServerShareMode::Shared, vxtest::kFarTimeout),
            0)
      << PendingText();
  EXPECT_EQ(session_->DatabaseOpen(b, "Path", tmp_.Path(), nullptr, TvxServerOpenMode::ReadWrite,
                                   TvxServerShareMode::Shared, vxtest::kFarTimeout),
            0)
      << PendingText();
  EXPECT_EQ(session_->DatabaseOpen(m, "Path", "#memory", nullptr, TvxServerOpenMode::ReadWrite,
                                   TvxServerShareMode::Shared, vxtest::kFarTimeout),
            0)
      << PendingText();
  vxDefaultJournalEngineClass = saved;
  ASSERT_EQ(gRecovered.size(), 1u);
  EXPECT_EQ(gRecovered[0], "|" + tmp_.Canonical());
  EXPECT_TRUE(static_cast<TvxServerDatabase*>(a)->GetFolder()->GetJournalsRecovered());
  for (TvxAbstractDatabase* db : {a, b, m})
    if (db) db->Free();
}

// ---- changed tables, auto-increment value, table password ----------------------------------------------

// A stand-in that carries the class name the database knows table cursors
// by; its C++ name stays its own, so the engine's class keeps its name in a
// batch with other sources.
class TNamedTableCursor : public TStubCursor {
 public:
  static const TvxClassInfo& ClassInfo() {
    static const TvxClassInfo info{"TvxServerTableCursor", &TStubCursor::ClassInfo()};
    return info;
  }
  const TvxClassInfo& GetClassInfo() const override { return ClassInfo(); }
  TNamedTableCursor(TvxAbstractDatabase* db, std::string table)
      : TStubCursor(db, TvxServerOpenMode::ReadWrite), table_(std::move(table)) {}
  int32_t GetTableName(std::string& name) override {
    name = table_;
    return 0;
  }
  void sbcGetRootTableName(std::string& name) override { name = table_; }

 private:
  std::string table_;
};

// A database whose table cursors are stand-ins: it records how they were
// asked for.
class TCursorDatabase : public TvxServerDatabase {
  VX_CLASS_INFO(TCursorDatabase, TvxServerDatabase)
 public:
  using TvxServerDatabase::TvxServerDatabase;
  struct TOpen {
    std::string Path;
    TvxServerOpenMode OpenMode;
    TvxServerShareMode ShareMode;
  };
  std::vector<TOpen> Opens;
  std::map<uint64_t, std::string> Blobs;
  int32_t Refuse = 0;
  int32_t sdbOpenTableCursor(TvxAbstractCursor*& cursor, const std::string& path, const std::string&, uint8_t,
                             TvxServerOpenMode openMode, TvxServerShareMode shareMode, bool, uint32_t) override {
    cursor = nullptr;
    Opens.push_back({path, openMode, shareMode});
    if (Refuse) return Refuse;
    auto* c = vxNewServerObject<TNamedTableCursor>(this, path);
    c->Blobs = Blobs;
    cursor = c;
    return 0;
  }
};

class CursorDatabaseTest : public DatabaseTest {
 protected:
  TCursorDatabase* Db() {
    Folder();
    if (!db_)
      db_ = vxNewServerObject<TCursorDatabase>(session_, TvxServerShareMode::Shared, TvxServerOpenMode::ReadWrite,
                                               10000u, folder_, std::string("alias"), nullptr, nullptr);
    return db_;
  }
  void TearDown() override {
    if (db_) db_->Free();
    DatabaseTest::TearDown();
  }
  TCursorDatabase* db_ = nullptr;
};

TEST_F(CursorDatabaseTest, AutoIncValueAndPasswordGoThroughATableCursorThatIsFreedAgain) {
  TCursorDatabase* db = Db();
  uint32_t value = 0;
  ASSERT_EQ(db->GetAutoIncValue("T", "", value), 0) << PendingText();
  EXPECT_EQ(value, 41u);  // the stand-in's counter
  EXPECT_EQ(db->ChangeTablePassword("T", "", "secret"), 0);
  ASSERT_EQ(db->Opens.size(), 2u);
  EXPECT_EQ(db->Opens[0].OpenMode, TvxServerOpenMode::ReadOnly);  // shared and read-only
  EXPECT_EQ(db->Opens[0].ShareMode, TvxServerShareMode::Shared);
  EXPECT_EQ(db->Opens[1].OpenMode, TvxServerOpenMode::ReadWrite);  // shared for writing
  EXPECT_EQ(db->Opens[1].ShareMode, TvxServerShareMode::Shared);
  EXPECT_EQ(db->CursorCount(), 0);  // both cursors went again
  db->Refuse = 10253;
  EXPECT_EQ(db->GetAutoIncValue("T", "", value), 10253);
  EXPECT_EQ(db->ChangeTablePassword("T", "", "x"), 10253);
  const size_t opens = db->Opens.size();
  EXPECT_EQ(db->GetAutoIncValue("", "", value), vxCheckTablePath("", true, false));  // the name is checked first
  EXPECT_EQ(db->Opens.size(), opens);
}

TEST_F(CursorDatabaseTest, ChangedTablesAreReportedOnceAfterEachChange) {
  TCursorDatabase* db = Db();
  auto d = MakeDictionary();
  ASSERT_EQ(database_->CreateTable(false, "Later", "", d.get(), 0, false), 0);  // written after db opened
  TvxServerBaseTable* table = nullptr;
  ASSERT_EQ(db->sdbGetRootTable("Later", "", 0, table), 0) << PendingText();
  auto* c1 = vxNewServerObject<TNamedTableCursor>(db, std::string("Later"));
  auto* c2 = vxNewServerObject<TNamedTableCursor>(db, std::string("Later"));
  vxos::TStringList changed;
  ASSERT_EQ(db->GetChangedTables(changed), 0) << PendingText();
  ASSERT_EQ(changed.Count(), 1);  // two cursors, one name
  EXPECT_EQ(changed.Get(0), "Later");
  ASSERT_EQ(db->GetChangedTables(changed), 0);
  EXPECT_EQ(changed.Count(), 0);
  c1->Free();
  c2->Free();
}

// ---- BLOB link handler -------------------------------------------------------------------------------

TEST_F(CursorDatabaseTest, BlobLinkHandlerKeepsOneSharedReadOnlyCursorPerTable) {
  TCursorDatabase* db = Db();
  db->Blobs[7] = "linked bytes";
  TvxBlobLinkHandler* h = db->GetBlobLinkHandler();
  ASSERT_NE(h, nullptr);
  int64_t length = 0;
  ASSERT_EQ(h->blhBlobGetLength("Pictures", 7, length), 0) << PendingText();
  EXPECT_EQ(length, 12);
  char buffer[16] = {};
  int32_t read = 0;
  ASSERT_EQ(h->blhBlobRead("pictures", 7, 7, 5, buffer, read), 0) << PendingText();
  EXPECT_EQ(read, 5);
  EXPECT_EQ(std::string(buffer, 5), "bytes");
  ASSERT_EQ(db->Opens.size(), 1u);  // one cursor for both calls (names without regard to case)
  EXPECT_EQ(db->Opens[0].OpenMode, TvxServerOpenMode::ReadOnly);
  EXPECT_EQ(db->Opens[0].ShareMode, TvxServerShareMode::Shared);
  EXPECT_EQ(h->blhCursorCount(), 1);
  EXPECT_EQ(h->blhBlobRead("Pictures", 7, -1, 5, buffer, read), 9986);
  EXPECT_EQ(h->blhBlobRead("Pictures", 7, 0, -1, buffer, read), 9986);

  // The table asks the cursor back: it leaves the list and is freed (L3).
  TvxServerBaseCursor* c = nullptr;
  ASSERT_EQ(h->blhGetCursor("Pictures", "", c), 0);
  const int32_t before = db->CursorCount();
  c->sbcRequestRelease();
  EXPECT_EQ(h->blhCursorCount(), 0);
  EXPECT_EQ(db->CursorCount(), before - 1);
  ASSERT_EQ(h->blhBlobGetLength("Pictures", 7, length), 0);
  EXPECT_EQ(db->Opens.size(), 2u);  // opened again
  // A table that cannot be opened answers its code.
  db->Refuse = 10024;
  EXPECT_EQ(h->blhBlobGetLength("Other", 1, length), 10024);
  EXPECT_EQ(h->blhCursorCount(), 1);
}

// ---- statements --------------------------------------------------------------------------------------

// Fails at the step named by `FailAt` (1 prepare, 2 parameters, 3 execute,
// 4 reading back) with 13059.
struct TStubStatement : TvxServerStatement {
  VX_CLASS_INFO(TStubStatement, TvxServerStatement)
 public:
  using TvxServerStatement::TvxServerStatement;
  static inline int FailAt = 0;
  int32_t ssPrepare(TvxPrepareMode, const std::u16string&, TvxStream*) override { return FailAt == 1 ? 13059 : 0; }
  int32_t ssSetParams(const TvxSqlParam*, int32_t) override { return FailAt == 2 ? 13059 : 0; }
  int32_t ssExecute(TvxAbstractCursor*&, TvxServerOpenMode, TvxStream*) override { return FailAt == 3 ? 13059 : 0; }
  int32_t ssGetParams(TvxSqlParamList&, TvxStream*) override { return FailAt == 4 ? 13059 : 0; }
};

struct TStubSql : TvxBaseSqlEngine {
  VX_CLASS_INFO(TStubSql, TvxBaseSqlEngine)
 public:
  TStubSql() : TvxBaseSqlEngine(nullptr) {}
  void ReleaseStatementLogs() override {}
  TvxAbstractStatement* StatementAlloc(TvxAbstractDatabase* db) override {
    return vxNewServerObject<TStubStatement>(db, 0u);
  }
};

TEST_F(DatabaseTest, StatementsNeedAnSqlEngineAndExecDirectReportsItsStage) {
  Folder();
  TvxAbstractStatement* st = nullptr;
  EXPECT_EQ(database_->StatementAlloc(st, 0), 12289);
  EXPECT_EQ(PendingText(), "An SQL Engine is required");
  TvxSqlParamList params;
  TvxAbstractCursor* cursor = nullptr;
  uint8_t stage = 9;
  TvxMemoryStream out;
  EXPECT_EQ(database_->ExecDirect(0, TvxPrepareMode::Sql, u"select", nullptr, params, nullptr, cursor,
                                  TvxServerOpenMode::ReadOnly, nullptr, &out, stage),
            12289);
  EXPECT_EQ(stage, 0);
  TStubSql sql;
  Restart(&sql);
  Folder();
  for (int failAt = 1; failAt <= 5; ++failAt) {
    TStubStatement::FailAt = failAt;
    const int32_t r = database_->ExecDirect(0, TvxPrepareMode::Sql, u"select", nullptr, params, nullptr, cursor,
                                            TvxServerOpenMode::ReadOnly, nullptr, &out, stage);
    EXPECT_EQ(r, failAt == 5 ? 0 : 13059) << failAt;
    EXPECT_EQ(stage, failAt) << failAt;
  }
  EXPECT_EQ(database_->StatementCount(), 0);  // freed in every case
  engine_->Close();
  engine_->seSetSqlEngine(nullptr);
}

}  // namespace
