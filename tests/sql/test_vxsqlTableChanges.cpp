// Tests of vxsrServerTable through the SQL engine: a query run again after
// its table changed structure (columns added or dropped, an index added,
// the table dropped and created anew with other columns) reads the table
// as it is now, though each run opens the table again from what its last
// close left with the engine.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "sql_text_util.h"

namespace {

using sqltext::Rows;
using sqltext::SqlTextFixture;

class SqlTableChanges : public SqlTextFixture {
 protected:
  void SetUp() override {
    TvxBufferManager::SetParkSettleTime(0);  // tables written just now are parked too
    SqlTextFixture::SetUp();
  }
  void TearDown() override {
    SqlTextFixture::TearDown();
    TvxBufferManager::SetParkSettleTime(settle_);
  }
  const int64_t settle_ = TvxBufferManager::ParkSettleTime();

  // Runs "SELECT * FROM T WHERE ID = ?" prepared anew with ID = id: the
  // column names, then the rows. The table closes with the statement.
  std::vector<std::string> RunWith(int32_t id) {
    TvxAbstractStatement* st = nullptr;
    EXPECT_EQ(database_->StatementAlloc(st, 0), 0);
    TvxMemoryStream prep;
    EXPECT_EQ(st->Prepare(TvxPrepareMode::Sql, u"SELECT * FROM T WHERE ID = ?", &prep), 0) << vxtest::PendingText();
    TvxSqlParamList params(1);
    params[0].ParamType = 1;
    params[0].DataType = vxtInt32;
    params[0].Value.resize(4);
    std::memcpy(params[0].Value.data(), &id, 4);
    EXPECT_EQ(st->SetParams(params.data(), 1), 0) << vxtest::PendingText();
    TvxMemoryStream reply;
    TvxAbstractCursor* cursor = nullptr;
    const int32_t r = st->Execute(cursor, TvxServerOpenMode::ReadOnly, &reply);
    if (r != 0) {
      st->Free();
      return {"error " + std::to_string(r)};
    }
    std::vector<std::string> out;
    std::string names;
    TvxFieldsDescriptor* f = cursor->GetDataDictionary()->GetFieldsDescriptor();
    for (int32_t i = 0; i < f->Count(); ++i)
      if (!f->GetField(i)->GetHidden()) names += (names.empty() ? "" : ",") + f->GetField(i)->GetName();
    out.push_back(names);
    for (const std::string& row : Rows(cursor)) out.push_back(row);
    cursor->Free();
    st->Free();
    return out;
  }
};

TEST_F(SqlTableChanges, ASelectSeesTheTableAsItIsNow) {
  struct TCase {
    const char* Name;
    const char* Change;
    std::vector<std::string> After;  // the run with ID = 2 after the change
  };
  const TCase cases[] = {
      {"column added", "ALTER TABLE T ADD N INTEGER", {"ID,V,S,N", "2,20,b,-"}},
      {"column dropped", "ALTER TABLE T DROP S", {"ID,V", "2,20"}},
      {"index added", "CREATE INDEX TV ON T (V)", {"ID,V,S", "2,20,b"}},
      {"dropped and created anew with other columns",
       "DROP TABLE T; CREATE TABLE T (ID INTEGER, W VARCHAR(10)); INSERT INTO T VALUES (2, 'new')",
       {"ID,W", "2,new"}},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    Exec("CREATE TABLE T (ID INTEGER, V INTEGER, S VARCHAR(10)); CREATE UNIQUE INDEX TID ON T (ID); "
         "INSERT INTO T VALUES (1, 10, 'a'), (2, 20, 'b'), (3, 30, 'c')");
    // Each run closes the table again (the engine's default options).
    for (int32_t id = 1; id <= 3; ++id) {
      const std::vector<std::string> expected = {"ID,V,S", std::to_string(id) + "," + std::to_string(id * 10) + "," +
                                                               std::string(1, static_cast<char>('a' + id - 1))};
      EXPECT_EQ(RunWith(id), expected);
    }
    EXPECT_EQ(folder_->sfFindTable("T"), nullptr) << "closed between runs";
    Exec(c.Change);
    EXPECT_EQ(RunWith(2), c.After);
    EXPECT_EQ(RunWith(2), c.After) << "and again from what the run before left";
    Exec("DROP TABLE T");
  }
}

}  // namespace
