// The server database's table operations through a session, and the
// statement frame with ExecDirect's stages over an SQL engine double.
#include <gtest/gtest.h>

#include "server_test_util.h"
#include "vxsrServerDatabase.h"
#include "vxsrSqlEngineBase.h"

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
    ASSERT_EQ(engine_->SessionOpen(s, "user", "", "test", 10000), 0);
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
  ASSERT_EQ(session_->DatabaseOpen(ro, "Path", tmp_.Path(), nullptr, 0, 1, 10000), 0) << PendingText();
  EXPECT_EQ(ro->CreateTable(false, "U", "", d.get(), 0, false), 10501);
  EXPECT_EQ(ro->DeleteTable("T", ""), 10501);
  EXPECT_EQ(ro->EmptyTable("T", ""), 10501);
  EXPECT_EQ(ro->RenameTable("T", "V", ""), 10501);
  EXPECT_EQ(CodeText(10501), "Database is read only.");
  EXPECT_EQ(Names(ro), std::vector<std::string>{"T"});
  ro->Free();
}

// ---- statements --------------------------------------------------------------------------------------

// Fails at the step named by `FailAt` (1 prepare, 2 parameters, 3 execute,
// 4 reading back) with 13059.
struct TStubStatement : TvxServerStatement {
  VX_CLASS_INFO(TStubStatement, TvxServerStatement)
 public:
  using TvxServerStatement::TvxServerStatement;
  static inline int FailAt = 0;
  int32_t ssPrepare(uint8_t, const std::u16string&, TvxStream*) override { return FailAt == 1 ? 13059 : 0; }
  int32_t ssSetParams(const TvxSqlParam*, int32_t) override { return FailAt == 2 ? 13059 : 0; }
  int32_t ssExecute(TvxAbstractCursor*&, uint8_t, TvxStream*) override { return FailAt == 3 ? 13059 : 0; }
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
  EXPECT_EQ(database_->ExecDirect(0, 0, u"select", nullptr, params, nullptr, cursor, 0, nullptr, &out, stage), 12289);
  EXPECT_EQ(stage, 0);
  TStubSql sql;
  Restart(&sql);
  Folder();
  for (int failAt = 1; failAt <= 5; ++failAt) {
    TStubStatement::FailAt = failAt;
    const int32_t r = database_->ExecDirect(0, 0, u"select", nullptr, params, nullptr, cursor, 0, nullptr, &out, stage);
    EXPECT_EQ(r, failAt == 5 ? 0 : 13059) << failAt;
    EXPECT_EQ(stage, failAt) << failAt;
  }
  EXPECT_EQ(database_->StatementCount(), 0);  // freed in every case
  engine_->Close();
  engine_->seSetSqlEngine(nullptr);
}

}  // namespace
