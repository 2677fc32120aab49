// Tests of vxsrServerTable and vxsqlEngine through the SQL engine: a query
// run again after its table changed structure (columns added or dropped,
// an index added, the table dropped and created anew with other columns)
// reads the table as it is now, though each run opens the table again from
// what its last close left with the engine. A prepared query (or data
// change) keeps its binding between runs with its tables closed: after
// each run the table can be altered, dropped or taken exclusively, and the
// next run answers as a query prepared anew would (a randomised model of
// changes by this session and another, stored functions included), its
// comparisons with literals prepared again over each new binding.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "sql_text_util.h"
#include "vxCountingFileSystem.h"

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

  // Sets the one integer parameter of `st` and runs it: "error <code>", or
  // the column names followed by the rows.
  static std::vector<std::string> Execute(TvxAbstractStatement* st, int32_t value) {
    TvxAbstractCursor* cursor = nullptr;
    const int32_t r = RunCode(st, value, &cursor);
    return Answer(r, cursor);
  }

  // Runs `st`, which takes no parameter: its answer as Execute gives it.
  static std::vector<std::string> Rerun(TvxAbstractStatement* st) {
    TvxMemoryStream reply;
    TvxAbstractCursor* cursor = nullptr;
    const int32_t r = st->Execute(cursor, TvxServerOpenMode::ReadOnly, &reply);
    return Answer(r, cursor);
  }

  // A run's answer: "error <code>" where it failed, else the column names
  // followed by the rows; `cursor` is freed.
  static std::vector<std::string> Answer(int32_t r, TvxAbstractCursor* cursor) {
    if (r != 0) {
      if (cursor) cursor->Free();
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
    return out;
  }

  // Sets the one integer parameter of `st` and runs it: its code (the
  // result's cursor in `cursor` when asked for, else freed).
  static int32_t RunCode(TvxAbstractStatement* st, int32_t value, TvxAbstractCursor** cursor = nullptr) {
    TvxSqlParamList params(1);
    params[0].ParamType = 1;
    params[0].DataType = vxtInt32;
    params[0].Value.resize(4);
    std::memcpy(params[0].Value.data(), &value, 4);
    EXPECT_EQ(st->SetParams(params.data(), 1), 0) << vxtest::PendingText();
    TvxMemoryStream reply;
    TvxAbstractCursor* result = nullptr;
    const int32_t r = st->Execute(result, TvxServerOpenMode::ReadOnly, &reply);
    if (cursor)
      *cursor = result;
    else if (result)
      result->Free();
    return r;
  }

  // Runs the change `st` with `values` (nullopt: Null): its code, and in
  // `affected` the rows it changed (-1 where it failed). A change answers
  // no cursor.
  static int32_t RunChange(TvxAbstractStatement* st, const std::vector<std::optional<int32_t>>& values,
                           int32_t& affected) {
    TvxSqlParamList params(values.size());
    for (size_t i = 0; i < values.size(); ++i) {
      params[i].ParamType = 1;
      params[i].DataType = vxtInt32;
      if (values[i]) {
        params[i].Value.resize(4);
        std::memcpy(params[i].Value.data(), &*values[i], 4);
      }
    }
    EXPECT_EQ(st->SetParams(params.data(), static_cast<int32_t>(params.size())), 0) << vxtest::PendingText();
    TvxMemoryStream reply;
    TvxAbstractCursor* cursor = nullptr;
    const int32_t r = st->Execute(cursor, TvxServerOpenMode::ReadOnly, &reply);
    EXPECT_EQ(cursor, nullptr);
    affected = -1;
    if (r == 0) {
      int32_t read = 0;  // the reply stands at the rows read, then the rows changed
      EXPECT_EQ(reply.Read(&read, 4), 4);
      EXPECT_EQ(reply.Read(&affected, 4), 4);
    }
    return r;
  }

  // The cursors open on T (0 when T is closed).
  int32_t CursorsOnT() {
    TvxServerRootTable* t = folder_->sfFindTable("T");
    return t ? t->sbtCursorCount() : 0;
  }

  // Opens T on `database` (another session's) with `share` and closes it again: the code.
  static int32_t OpenT(TvxAbstractDatabase* database, TvxServerShareMode share) {
    TvxAbstractCursor* c = nullptr;
    const int32_t r = database->OpenTable(c, "T", "", TvxServerOpenMode::ReadWrite, share, 0, false);
    if (c) c->Free();
    return r;
  }

  // `text` prepared on `database`, nil (a failure noted) when it does not prepare.
  static TvxAbstractStatement* Prepare(TvxAbstractDatabase* database, const std::string& text) {
    TvxAbstractStatement* st = nullptr;
    EXPECT_EQ(database->StatementAlloc(st, 0), 0);
    TvxMemoryStream prep;
    EXPECT_EQ(st->Prepare(TvxPrepareMode::Sql, vxStringToWideString(text), &prep), 0) << vxtest::PendingText();
    return st;
  }

  // `text` prepared anew and run with `value`.
  std::vector<std::string> RunFresh(const std::string& text, int32_t value) {
    TvxAbstractStatement* st = Prepare(database_, text);
    std::vector<std::string> out = Execute(st, value);
    st->Free();
    return out;
  }

  // Runs "SELECT * FROM T WHERE ID = ?" prepared anew with ID = id: the
  // column names, then the rows. The table closes with the statement.
  std::vector<std::string> RunWith(int32_t id) { return RunFresh("SELECT * FROM T WHERE ID = ?", id); }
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

// A prepared query lets its table go after each run: the table is closed,
// this session alters and drops it, another session takes it exclusively,
// and the next run of the same prepared query sees the change. (A "*" is
// expanded once, at the first binding: the query names its columns.)
TEST_F(SqlTableChanges, APreparedQueryLeavesItsTableFreeAfterEachRun) {
  Exec("CREATE TABLE T (ID INTEGER, V INTEGER, S VARCHAR(10)); CREATE UNIQUE INDEX TID ON T (ID); "
       "INSERT INTO T VALUES (1, 10, 'a'), (2, 20, 'b')");
  TvxAbstractStatement* st = Prepare(database_, "SELECT ID, V FROM T WHERE ID = ?");
  const std::vector<std::string> before = {"ID,V", "2,20"};
  EXPECT_EQ(Execute(st, 2), before);
  EXPECT_EQ(folder_->sfFindTable("T"), nullptr) << "closed after the run";
  EXPECT_EQ(Execute(st, 2), before) << "the kept binding";
  Exec("ALTER TABLE T DROP V");
  EXPECT_EQ(Execute(st, 2).front().rfind("error", 0), 0u) << "V is gone";
  Exec("ALTER TABLE T ADD V VARCHAR(5); UPDATE T SET V = 'x' WHERE ID = 2");
  EXPECT_EQ(Execute(st, 2), (std::vector<std::string>{"ID,V", "2,x"}));
  Exec("CREATE INDEX TV ON T (V)");
  EXPECT_EQ(Execute(st, 2), (std::vector<std::string>{"ID,V", "2,x"}));
  // Taken exclusively by another session between runs.
  {
    TvxAbstractSession* other = nullptr;
    ASSERT_EQ(engine_->SessionOpen(other, "other", "", "test", vxtest::kFarTimeout), 0);
    TvxAbstractDatabase* db = nullptr;
    ASSERT_EQ(other->DatabaseOpen(db, "Path", tmp_.Path(), nullptr, TvxServerOpenMode::ReadWrite,
                                  TvxServerShareMode::Shared, vxtest::kFarTimeout),
              0);
    TvxAbstractCursor* c = nullptr;
    EXPECT_EQ(db->OpenTable(c, "T", "", TvxServerOpenMode::ReadWrite, TvxServerShareMode::Exclusive, 0, false), 0)
        << vxtest::PendingText();
    if (c) c->Free();
    db->Free();
    other->Free();
  }
  EXPECT_EQ(Execute(st, 1), (std::vector<std::string>{"ID,V", "1,-"}));
  Exec("DROP TABLE T");
  EXPECT_EQ(Execute(st, 2).front().rfind("error", 0), 0u) << "the table is gone";
  Exec("CREATE TABLE T (V INTEGER, ID INTEGER); INSERT INTO T VALUES (7, 2)");
  EXPECT_EQ(Execute(st, 2), (std::vector<std::string>{"ID,V", "2,7"}));
  st->Free();
}

// A query from text on a table whose file a settled park kept with its
// descriptor looks no name up before it opens the table; whatever happened
// to the file outside the engine meanwhile - deleted, moved away, moved
// away and back, an older copy or another table's file renamed over it -
// it answers as it does once nothing of the table is parked: the same
// code, message and rows (and then the open itself is the one look at the
// name of a table that is there).
TEST_F(SqlTableChanges, AQueryFromTextOnAKeptTableAnswersAsALookedUpOne) {
  const std::string dir = tmp_.Path();
  const std::string file = dir + "T.vx1";
  auto move = [](const std::string& from, const std::string& to) {
    ASSERT_EQ(::rename(from.c_str(), to.c_str()), 0) << from;
  };
  struct TCase {
    const char* Name;
    std::function<void()> Act;
    std::vector<std::string> Rows;  // empty: the query fails
  };
  const TCase cases[] = {
      {"nothing", [] {}, {"2,20", "3,30"}},
      {"deleted", [&] { ASSERT_EQ(::unlink(file.c_str()), 0); }, {}},
      {"moved away", [&] { move(file, dir + "away.tmp"); }, {}},
      {"moved away and back",
       [&] {
         move(file, dir + "away.tmp");
         move(dir + "away.tmp", file);
       },
       {"2,20", "3,30"}},
      {"an older copy renamed over it", [&] { move(dir + "old.tmp", file); }, {"2,20"}},
      {"another table's file renamed over it", [&] { move(dir + "U.vx1", file); }, {"5,500"}},
  };
  const std::string query = "SELECT ID, V FROM T WHERE ID >= 2";
  TvxBufferManager* bm = engine_->GetBufferManager();
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    Exec("CREATE TABLE U (ID INTEGER, V INTEGER); INSERT INTO U VALUES (5, 500)");
    Exec("CREATE TABLE T (ID INTEGER, V INTEGER); INSERT INTO T VALUES (1, 10), (2, 20)");
    std::filesystem::copy_file(file, dir + "old.tmp");
    Exec("INSERT INTO T VALUES (3, 30)");  // the copy is the older file
    // The table parked by that commit may still be covered by the commit's
    // lingering journal; a covered park stays until the journal is
    // checkpointed (a later park of the name does not replace it), and no
    // query checkpoints it. The parked files go here (which checkpoints the
    // journal first), so the queries below park the table afresh, uncovered.
    bm->bmDropParkedFiles("");
    // Settled, with its descriptor kept: the next open would look no name up.
    std::string onDisk;
    vxos::TFileAttributes found;
    // The file settles on its own time: on a loaded machine that can take
    // seconds, so the wait ends at the condition, not after a fixed count.
    bool kept = false;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!kept && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
      EXPECT_EQ(Query(query), (std::vector<std::string>{"2,20", "3,30"}));
      kept = folder_->sfKeptMainFile("T", onDisk, found);
    }
    ASSERT_TRUE(kept);
    c.Act();
    vxtest::TCountingFileSystem counting;
    vxos::IFileSystem* before = vxos::SetFileSystem(&counting);
    sqltext::TRun first = Run(query);
    const int looks = counting.Looks;
    vxos::SetFileSystem(before == &vxos::OsFileSystem() ? nullptr : before);
    if (c.Rows.empty()) {
      EXPECT_NE(first.Code, 0);
    } else {
      EXPECT_EQ(first.Code, 0) << first.Error;
      EXPECT_EQ(Rows(first.Cursor), c.Rows);
    }
    if (std::string(c.Name) == "nothing") {
      EXPECT_EQ(looks, 0) << "the kept descriptor answers for the name";
    }
    // Nothing parked: the open looks the name up, as for any table, once
    // when the table is there (no look-up of its own before the open).
    bm->bmDropParkedFiles("");
    vxtest::TCountingFileSystem countingSecond;
    before = vxos::SetFileSystem(&countingSecond);
    sqltext::TRun second = Run(query);
    vxos::SetFileSystem(before == &vxos::OsFileSystem() ? nullptr : before);
    if (!c.Rows.empty()) {
      EXPECT_EQ(countingSecond.Looks, 1);
    }
    EXPECT_EQ(first.Code, second.Code);
    EXPECT_EQ(first.Error, second.Error);
    if (c.Rows.empty()) {
      EXPECT_NE(second.Code, 0);
    } else {
      EXPECT_EQ(Rows(second.Cursor), c.Rows);
    }
    bm->bmDropParkedFiles("");
    for (const char* name : {"T.vx1", "U.vx1", "away.tmp", "old.tmp"}) std::filesystem::remove(dir + name);
  }
}

// A prepared data change lets its table go after each run as a query does:
// the table is closed, altered, dropped and made anew between runs, and
// each run changes the table as it is then.
TEST_F(SqlTableChanges, APreparedChangeLeavesItsTableFreeAfterEachRun) {
  struct TCase {
    const char* Text;
    std::vector<std::string> AfterFirst;   // T after the run with 2
    std::vector<std::string> AfterAlter;   // T after ADD N and the run with 3
    std::vector<std::string> AfterCreate;  // the new T after the run with 7
  };
  const TCase cases[] = {
      {"UPDATE T SET V = V + 1 WHERE ID = ?",
       {"1,10", "2,21", "3,30"},
       {"1,10,-", "2,21,-", "3,31,-"},
       {"6,1", "7,3"}},
      {"DELETE FROM T WHERE ID = ?", {"1,10", "3,30"}, {"1,10,-"}, {"6,1"}},
      {"INSERT INTO T (ID, V) VALUES (?, 5)",
       {"1,10", "2,5", "2,20", "3,30"},
       {"1,10,-", "2,5,-", "2,20,-", "3,5,-", "3,30,-"},
       {"6,1", "7,2", "7,5"}},
  };
  // A change answers no cursor.
  auto change = [](TvxAbstractStatement* st, int32_t value) {
    TvxAbstractCursor* cursor = nullptr;
    const int32_t r = RunCode(st, value, &cursor);
    EXPECT_EQ(cursor, nullptr);
    return r;
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Text);
    Exec("CREATE TABLE T (ID INTEGER, V INTEGER); CREATE INDEX TID ON T (ID); "
         "INSERT INTO T VALUES (1, 10), (2, 20), (3, 30)");
    TvxAbstractStatement* st = Prepare(database_, c.Text);
    EXPECT_EQ(change(st, 2), 0) << vxtest::PendingText();
    EXPECT_EQ(folder_->sfFindTable("T"), nullptr) << "closed after the run";
    EXPECT_EQ(Query("SELECT ID, V FROM T ORDER BY ID, V"), c.AfterFirst);
    Exec("ALTER TABLE T ADD N INTEGER");
    EXPECT_EQ(change(st, 3), 0) << vxtest::PendingText();
    EXPECT_EQ(Query("SELECT * FROM T ORDER BY ID, V"), c.AfterAlter);
    // Taken exclusively by another session between runs.
    {
      TvxAbstractSession* other = nullptr;
      ASSERT_EQ(engine_->SessionOpen(other, "other", "", "test", vxtest::kFarTimeout), 0);
      TvxAbstractDatabase* db = nullptr;
      ASSERT_EQ(other->DatabaseOpen(db, "Path", tmp_.Path(), nullptr, TvxServerOpenMode::ReadWrite,
                                    TvxServerShareMode::Shared, vxtest::kFarTimeout),
                0);
      TvxAbstractCursor* cursor = nullptr;
      EXPECT_EQ(db->OpenTable(cursor, "T", "", TvxServerOpenMode::ReadWrite, TvxServerShareMode::Exclusive, 0, false),
                0)
          << vxtest::PendingText();
      if (cursor) cursor->Free();
      db->Free();
      other->Free();
    }
    Exec("DROP TABLE T");
    EXPECT_NE(change(st, 2), 0) << "the table is gone";
    Exec("CREATE TABLE T (V INTEGER, ID INTEGER); INSERT INTO T VALUES (1, 6), (2, 7)");
    EXPECT_EQ(change(st, 7), 0) << vxtest::PendingText();
    EXPECT_EQ(Query("SELECT ID, V FROM T ORDER BY ID, V"), c.AfterCreate);
    // Inside a transaction, which a rollback takes back.
    Exec("START TRANSACTION");
    EXPECT_EQ(change(st, 6), 0) << vxtest::PendingText();
    Exec("ROLLBACK");
    Exec("ALTER TABLE T ADD Q INTEGER");
    EXPECT_EQ(Query("SELECT ID, V FROM T ORDER BY ID, V"), c.AfterCreate);
    EXPECT_EQ(change(st, 6), 0) << vxtest::PendingText();
    EXPECT_EQ(folder_->sfFindTable("T"), nullptr) << "closed after the run";
    st->Free();
    Exec("DROP TABLE T");
  }
}

// While a transaction of this session has written T (the prepared UPDATE
// that wrote it has let its cursor go), another session may not take T
// exclusively: its structure changes and its DROP are refused at once as
// beside an open cursor ("Unable to open table"), and this session's
// commit or rollback ends with its own rows in the table as it was. Once
// the transaction has ended, the other session's changes go through.
TEST_F(SqlTableChanges, AnotherSessionCannotChangeATableAnOpenTransactionHasWritten) {
  TvxAbstractSession* other = nullptr;
  TvxAbstractDatabase* otherDb = OpenInOtherSession(other);
  ASSERT_NE(otherDb, nullptr);
  const std::vector<std::string> changes = {
      "ALTER TABLE T ADD X INTEGER", "ALTER TABLE T DROP V", "CREATE INDEX TV ON T (V)",
      "DROP INDEX T.TID",            "DROP TABLE T",         "DELETE FROM T",
  };
  for (bool commit : {true, false}) {
    for (const std::string& change : changes) {
      SCOPED_TRACE(change + (commit ? ", then COMMIT" : ", then ROLLBACK"));
      Exec("CREATE TABLE T (ID INTEGER, V INTEGER); CREATE UNIQUE INDEX TID ON T (ID); "
           "INSERT INTO T VALUES (1, 10), (2, 20), (3, 30)");
      Exec("START TRANSACTION");
      TvxAbstractStatement* st = Prepare(database_, "UPDATE T SET V = V + ? WHERE ID = 2");
      for (int32_t run = 0; run < 2; ++run) {
        TvxSqlParamList params(1);
        params[0].ParamType = 1;
        params[0].DataType = vxtInt32;
        params[0].Value = {1, 0, 0, 0};
        ASSERT_EQ(st->SetParams(params.data(), 1), 0) << vxtest::PendingText();
        TvxMemoryStream reply;
        TvxAbstractCursor* cursor = nullptr;
        ASSERT_EQ(st->Execute(cursor, TvxServerOpenMode::ReadOnly, &reply), 0) << vxtest::PendingText();
      }
      Exec("INSERT INTO T VALUES (4, 40)");
      // The changes of structure need T exclusively; the DELETE waits for
      // the transaction's lock until its time runs out.
      const bool rows = change.rfind("DELETE", 0) == 0;
      EXPECT_EQ(RunOn(otherDb, change), rows ? 10249 : 15521);
      if (!rows) {
        EXPECT_NE(vxtest::PendingText().find("Unable to open table"), std::string::npos) << vxtest::PendingText();
      }
      Exec(commit ? "COMMIT" : "ROLLBACK");
      const std::vector<std::string> ended = commit ? std::vector<std::string>{"1,10", "2,22", "3,30", "4,40"}
                                                    : std::vector<std::string>{"1,10", "2,20", "3,30"};
      EXPECT_EQ(Query("SELECT ID, V FROM T ORDER BY ID"), ended);
      EXPECT_EQ(RunOn(otherDb, change), 0) << "the transaction has ended";
      st->Free();
      (void)RunOn(otherDb, "DROP TABLE T");
    }
  }
  otherDb->Free();
  other->Free();
}

// A prepared data change keeps its table's cursor open from run to run
// only inside the transaction that has written the table, where the
// transaction already holds the table against other sessions as an open
// cursor would: they can open it, and cannot take it exclusively, as
// before. An exclusive open of this session in that transaction lets the
// kept cursor go and goes through; the transaction's end (COMMIT, ROLLBACK,
// or the statement freed first) lets it go too, so that the table is free
// for other sessions at once.
TEST_F(SqlTableChanges, APreparedChangeKeepsItsCursorOnlyWithinTheTransactionThatWroteTheTable) {
  TvxAbstractSession* other = nullptr;
  TvxAbstractDatabase* otherDb = OpenInOtherSession(other);
  ASSERT_NE(otherDb, nullptr);
  for (const char* end : {"COMMIT", "ROLLBACK", "free"}) {
    SCOPED_TRACE(end);
    Exec("CREATE TABLE T (ID INTEGER, V INTEGER); CREATE UNIQUE INDEX TID ON T (ID); "
         "INSERT INTO T VALUES (1, 10), (2, 20), (3, 30)");
    TvxAbstractStatement* st = Prepare(database_, "UPDATE T SET V = V + 1 WHERE ID = ?");
    ASSERT_EQ(RunCode(st, 1), 0) << vxtest::PendingText();
    ASSERT_EQ(RunCode(st, 1), 0) << vxtest::PendingText();
    EXPECT_EQ(CursorsOnT(), 0) << "outside a transaction nothing is kept";
    Exec("START TRANSACTION");
    ASSERT_EQ(RunCode(st, 2), 0) << vxtest::PendingText();
    EXPECT_EQ(CursorsOnT(), 1) << "kept within the transaction that wrote T";
    EXPECT_EQ(OpenT(otherDb, TvxServerShareMode::Exclusive), 10253);
    EXPECT_EQ(OpenT(otherDb, TvxServerShareMode::SharedReadOnly), 10253);
    EXPECT_EQ(OpenT(otherDb, TvxServerShareMode::Shared), 0);
    ASSERT_EQ(RunCode(st, 2), 0) << vxtest::PendingText();
    ASSERT_EQ(RunCode(st, 3), 0) << vxtest::PendingText();
    // An exclusive open of this session (its index changes take one) lets
    // the kept cursor go; the next run takes a new one.
    TvxAbstractCursor* own = nullptr;
    EXPECT_EQ(database_->OpenTable(own, "T", "", TvxServerOpenMode::ReadWrite, TvxServerShareMode::Exclusive, 0,
                                   false),
              0)
        << vxtest::PendingText();
    EXPECT_EQ(CursorsOnT(), 1) << "the exclusive cursor alone";
    if (own) own->Free();
    ASSERT_EQ(RunCode(st, 3), 0) << vxtest::PendingText();
    ASSERT_EQ(RunCode(st, 1), 0) << vxtest::PendingText();
    EXPECT_EQ(Query("SELECT ID, V FROM T ORDER BY ID"), (std::vector<std::string>{"1,13", "2,22", "3,32"}));
    EXPECT_EQ(CursorsOnT(), 1);
    if (std::string(end) == "free") {
      st->Free();
      st = nullptr;
      EXPECT_EQ(CursorsOnT(), 0) << "a freed statement lets its cursor go";
      Exec("COMMIT");
    } else {
      Exec(end);
    }
    EXPECT_EQ(CursorsOnT(), 0) << "the transaction's end lets the cursor go";
    EXPECT_EQ(OpenT(otherDb, TvxServerShareMode::Exclusive), 0) << vxtest::PendingText();
    const bool rolledBack = std::string(end) == "ROLLBACK";
    const std::vector<std::string> ended = rolledBack ? std::vector<std::string>{"1,12", "2,20", "3,30"}
                                                      : std::vector<std::string>{"1,13", "2,22", "3,32"};
    EXPECT_EQ(Query("SELECT ID, V FROM T ORDER BY ID"), ended);
    if (st) {
      // The next run opens the table as it is now.
      Exec("ALTER TABLE T ADD X INTEGER");
      ASSERT_EQ(RunCode(st, 1), 0) << vxtest::PendingText();
      EXPECT_EQ(Query("SELECT V FROM T WHERE ID = 1"), std::vector<std::string>{rolledBack ? "13" : "14"});
      st->Free();
    }
    Exec("DROP TABLE T");
  }
  otherDb->Free();
  other->Free();
}

// A kept cursor's release handler stays from run to run of one
// transaction: a run that ends the transaction itself (a block with its
// COMMIT), a run that fails on the unique index (which rolls the
// transaction back) and the statement freed with its cursor kept each
// leave T free for another session at once, and the next run in a new
// transaction keeps a cursor again and changes the rows it should.
TEST_F(SqlTableChanges, AKeptCursorIsLetGoWhateverEndsItsTransaction) {
  TvxAbstractSession* other = nullptr;
  TvxAbstractDatabase* otherDb = OpenInOtherSession(other);
  ASSERT_NE(otherDb, nullptr);
  Exec("CREATE TABLE T (ID INTEGER, V INTEGER); CREATE UNIQUE INDEX TID ON T (ID); CREATE UNIQUE INDEX TV ON T (V); "
       "INSERT INTO T VALUES (1, 10), (2, 20), (3, 30)");
  TvxAbstractStatement* add = Prepare(database_, "UPDATE T SET V = V + 1 WHERE ID = ?");
  TvxAbstractStatement* addAndCommit = Prepare(database_, "UPDATE T SET V = V + 1 WHERE ID = ?; COMMIT");
  std::map<int32_t, int32_t> model{{1, 10}, {2, 20}, {3, 30}};
  const auto rows = [&] {
    std::vector<std::string> out;
    for (const auto& [id, v] : model) out.push_back(std::to_string(id) + "," + std::to_string(v));
    return out;
  };
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    // Kept within the transaction, then ended by the block's own COMMIT.
    Exec("START TRANSACTION");
    ASSERT_EQ(RunCode(add, 1), 0) << vxtest::PendingText();
    ASSERT_EQ(RunCode(add, 1), 0) << vxtest::PendingText();
    model[1] += 2;
    EXPECT_EQ(CursorsOnT(), 1);
    ASSERT_EQ(RunCode(addAndCommit, 2), 0) << vxtest::PendingText();
    model[2] += 1;
    EXPECT_EQ(OpenT(otherDb, TvxServerShareMode::Exclusive), 0) << vxtest::PendingText();
    EXPECT_EQ(Query("SELECT ID, V FROM T ORDER BY ID"), rows());
    // Kept, then a run that fails on the unique index of V (ID 1's V + 1
    // is ID 2's): the transaction rolls back, its runs with it.
    Exec("START TRANSACTION");
    ASSERT_EQ(RunCode(add, 3), 0) << vxtest::PendingText();
    EXPECT_EQ(CursorsOnT(), 1);
    Exec("UPDATE T SET V = 50 WHERE ID = 1");
    Exec("UPDATE T SET V = 51 WHERE ID = 2");
    EXPECT_NE(RunCode(add, 1), 0);
    EXPECT_EQ(CursorsOnT(), 0);
    EXPECT_EQ(OpenT(otherDb, TvxServerShareMode::Exclusive), 0) << vxtest::PendingText();
    EXPECT_EQ(Query("SELECT ID, V FROM T ORDER BY ID"), rows());
  }
  // Freed while kept.
  Exec("START TRANSACTION");
  ASSERT_EQ(RunCode(add, 3), 0) << vxtest::PendingText();
  ASSERT_EQ(RunCode(add, 3), 0) << vxtest::PendingText();
  model[3] += 2;
  add->Free();
  EXPECT_EQ(CursorsOnT(), 0);
  Exec("COMMIT");
  EXPECT_EQ(OpenT(otherDb, TvxServerShareMode::Exclusive), 0) << vxtest::PendingText();
  EXPECT_EQ(Query("SELECT ID, V FROM T ORDER BY ID"), rows());
  addAndCommit->Free();
  otherDb->Free();
  other->Free();
}

// A transaction started through the engine with a nested level inside:
// the prepared UPDATE's exclusive link on T belongs to the level that was
// current at its first write. Rolling that level back takes the link
// away, and with it the reason to keep the statement's cursor: another
// session may then take T exclusively at once. When the link came from
// the outer level, rolling back a nested level leaves T held as before.
TEST_F(SqlTableChanges, ARolledBackNestedLevelLetsTheKeptCursorGoWithItsLink) {
  TvxAbstractSession* other = nullptr;
  TvxAbstractDatabase* otherDb = OpenInOtherSession(other);
  ASSERT_NE(otherDb, nullptr);
  for (const bool outerWrote : {false, true}) {
    SCOPED_TRACE(outerWrote ? "the outer level wrote T first" : "only the nested level wrote T");
    Exec("CREATE TABLE T (ID INTEGER, V INTEGER); CREATE UNIQUE INDEX TID ON T (ID); "
         "INSERT INTO T VALUES (1, 10), (2, 20), (3, 30)");
    TvxAbstractStatement* st = Prepare(database_, "UPDATE T SET V = V + 1 WHERE ID = ?");
    ASSERT_EQ(database_->StartTransaction(true, false), 0) << vxtest::PendingText();
    if (outerWrote) {
      ASSERT_EQ(RunCode(st, 1), 0) << vxtest::PendingText();
    }
    ASSERT_EQ(database_->StartTransaction(true, false), 0) << vxtest::PendingText();
    ASSERT_EQ(RunCode(st, 2), 0) << vxtest::PendingText();
    ASSERT_EQ(RunCode(st, 3), 0) << vxtest::PendingText();
    EXPECT_EQ(CursorsOnT(), 1) << "kept between runs";
    EXPECT_EQ(OpenT(otherDb, TvxServerShareMode::Exclusive), 10253);
    ASSERT_EQ(database_->Rollback(), 0) << vxtest::PendingText();  // the nested level
    if (outerWrote) {
      EXPECT_EQ(OpenT(otherDb, TvxServerShareMode::Exclusive), 10253) << "the outer level's link still holds T";
    } else {
      EXPECT_EQ(CursorsOnT(), 0) << "the link went with the level";
      EXPECT_EQ(OpenT(otherDb, TvxServerShareMode::Exclusive), 0) << vxtest::PendingText();
    }
    // The transaction goes on: the next run writes T again.
    ASSERT_EQ(RunCode(st, 3), 0) << vxtest::PendingText();
    EXPECT_EQ(OpenT(otherDb, TvxServerShareMode::Exclusive), 10253);
    ASSERT_EQ(database_->Commit(), 0) << vxtest::PendingText();
    EXPECT_EQ(CursorsOnT(), 0);
    EXPECT_EQ(OpenT(otherDb, TvxServerShareMode::Exclusive), 0) << vxtest::PendingText();
    EXPECT_EQ(Query("SELECT ID, V FROM T ORDER BY ID"),
              (std::vector<std::string>{outerWrote ? "1,11" : "1,10", "2,20", "3,31"}));
    st->Free();
    Exec("DROP TABLE T");
  }
  otherDb->Free();
  other->Free();
}

// Model: prepared queries and data changes run again and again while this
// session changes the tables' structure and another session writes rows,
// renames and replaces tables between runs, and either makes and drops
// stored functions of a column's name; every run answers (or changes the
// rows) as the same text prepared anew does at that moment.
TEST_F(SqlTableChanges, PreparedQueriesAnswerAsPreparedAnew) {
  TvxAbstractSession* other = nullptr;
  TvxAbstractDatabase* otherDb = OpenInOtherSession(other);
  ASSERT_NE(otherDb, nullptr);
  // A change that does not apply (a column already there) leaves the tables as they are.
  auto otherRun = [&](const std::string& text) { (void)RunOn(otherDb, text); };
  Exec("CREATE TABLE T (ID INTEGER, V INTEGER, S VARCHAR(10)); CREATE UNIQUE INDEX TID ON T (ID); "
       "CREATE TABLE U (ID INTEGER, W INTEGER)");
  for (int i = 1; i <= 30; ++i) {
    Exec("INSERT INTO T VALUES (" + std::to_string(i) + ", " + std::to_string(i * 7 % 50) + ", 's" +
         std::to_string(i) + "')");
    if (i % 2) Exec("INSERT INTO U VALUES (" + std::to_string(i) + ", " + std::to_string(i * 3) + ")");
  }
  const std::vector<std::string> texts = {
      "SELECT ID, V, S FROM T WHERE ID = ?",
      "SELECT ID, V FROM T WHERE V >= ? ORDER BY ID",
      "SELECT T.ID, U.W FROM T, U WHERE T.ID = U.ID AND T.ID < ? ORDER BY 1",
      "SELECT COUNT(*), SUM(ID) FROM T WHERE ID > ?",
  };
  const std::vector<std::string> changes = {
      // Rows written by the other session.
      "other:INSERT INTO T VALUES (@, 3, 'n')",
      "other:UPDATE T SET V = V + 5 WHERE ID < @",
      "other:DELETE FROM T WHERE ID = @",
      "other:INSERT INTO U VALUES (@, 1)",
      // Structure changed by this session.
      "ALTER TABLE T ADD X INTEGER",
      "ALTER TABLE T DROP X",
      "ALTER TABLE T DROP S",
      "ALTER TABLE T ADD S VARCHAR(10)",
      "CREATE INDEX TV ON T (V)",
      "DROP INDEX T.TV",
      "ALTER TABLE U ADD W2 INTEGER",
      // Tables renamed and replaced by the other session.
      "rename:T>T2",
      "rename:T2>T",
      "other:DROP TABLE U; CREATE TABLE U (ID INTEGER, W INTEGER); INSERT INTO U VALUES (@, 4), (1, 2)",
      "other:DROP TABLE T2",
      "other:CREATE TABLE T (ID INTEGER, V INTEGER); INSERT INTO T VALUES (@, 9), (2, 2)",
      // Stored functions that take a column's name, made and dropped by
      // either session.
      "CREATE FUNCTION V() RETURNS INTEGER RETURN @",
      "DROP FUNCTION V",
      "other:CREATE FUNCTION id() RETURNS INTEGER RETURN @",
      "other:DROP FUNCTION ID",
  };
  // Prepared data changes: each run inside a transaction that is rolled
  // back, then the same text prepared anew in another; both leave T as the
  // same rows (or both fail).
  const std::vector<std::string> writes = {
      "UPDATE T SET V = V + 1 WHERE ID = ?",
      "UPDATE T SET V = ? WHERE V < 20",
      "DELETE FROM T WHERE ID < ?",
      "INSERT INTO T (ID, V) VALUES (?, 4)",
  };
  // T's rows after `run` in a transaction that is then rolled back; "error" when `run` fails.
  auto changedRows = [&](const std::function<int32_t()>& run) {
    Exec("START TRANSACTION");
    std::vector<std::string> rows = {"error"};
    if (run() == 0) rows = Query("SELECT * FROM T ORDER BY ID, V");
    sqltext::TRun end = Run("ROLLBACK");  // a failed change may have ended the transaction (D2)
    return rows;
  };
  std::vector<TvxAbstractStatement*> prepared, preparedWrites;
  for (const std::string& text : texts) prepared.push_back(Prepare(database_, text));
  for (const std::string& text : writes) preparedWrites.push_back(Prepare(database_, text));
  std::mt19937 random(39);
  for (int step = 0; step < 150; ++step) {
    const std::string change = changes[random() % changes.size()];
    const std::string value = std::to_string(1 + random() % 40);
    std::string text = change.substr(change.find(':') + 1);
    for (size_t at; (at = text.find('@')) != std::string::npos;) text.replace(at, 1, value);
    SCOPED_TRACE("step " + std::to_string(step) + ": " + change);
    if (change.rfind("rename:", 0) == 0) {
      const size_t gt = text.find('>');
      otherDb->RenameTable(text.substr(0, gt), text.substr(gt + 1), "");
    } else if (change.rfind("other:", 0) == 0) {
      otherRun(text);
    } else {
      sqltext::TRun r = Run(text);  // refused changes (a column already gone) leave the tables as they are
    }
    for (size_t q = 0; q < texts.size(); ++q) {
      const int32_t param = static_cast<int32_t>(random() % 40);
      SCOPED_TRACE(texts[q] + " with " + std::to_string(param));
      const std::vector<std::string> fresh = RunFresh(texts[q], param);
      EXPECT_EQ(Execute(prepared[q], param), fresh);
      EXPECT_EQ(folder_->sfFindTable("T"), nullptr) << "closed after the run";
    }
    for (size_t w = 0; w < writes.size(); ++w) {
      const int32_t param = static_cast<int32_t>(random() % 40);
      SCOPED_TRACE(writes[w] + " with " + std::to_string(param));
      const std::vector<std::string> kept = changedRows([&] { return RunCode(preparedWrites[w], param); });
      const std::vector<std::string> fresh = changedRows([&] {
        TvxAbstractStatement* st = Prepare(database_, writes[w]);
        const int32_t r = RunCode(st, param);
        st->Free();
        return r;
      });
      EXPECT_EQ(kept, fresh);
    }
  }
  for (TvxAbstractStatement* st : prepared) st->Free();
  for (TvxAbstractStatement* st : preparedWrites) st->Free();
  otherDb->Free();
  other->Free();
}

// Prepared queries whose conditions compare a column with a literal (read
// in place, and in a full scan the record test), two columns, or a text
// under its column's locale, or match a pattern, run again after each kind
// of change by this session and another: rows inserted, updated and
// deleted, the table dropped, and made anew (by either session) with its
// columns in another order, of other integer widths, a text column where
// an integer one stood and the reverse, another locale or fixed-length
// text. Every run answers as the same text prepared anew does (the rows,
// or the error code), and a logged run reads its table under the record
// test on every run as on its first.
TEST_F(SqlTableChanges, PreparedComparisonsWithLiteralsAnswerAsPreparedAnewOnEveryRun) {
  TvxAbstractSession* other = nullptr;
  TvxAbstractDatabase* otherDb = OpenInOtherSession(other);
  ASSERT_NE(otherDb, nullptr);
  const std::string fill =
      "INSERT INTO T (ID, K, V, S) VALUES (1, 7, 7, 'ab'), (2, 3, 1, 'a-b'), (3, 7, 2, 'AB'), (4, NULL, 4, 'x'), "
      "(5, 9, 9, NULL), (6, -7, 0, 'ab ')";
  struct TDefinition {
    std::string Columns;
    bool ByOther;  // made and filled by the other session
    std::string Fill;
    // Filled as it is made: LIKE over an integer column is refused when
    // the first row is read (a fresh statement refuses it already while
    // it decides that the condition is not constant, over no rows too).
    bool FilledAtOnce = false;
  };
  const std::vector<TDefinition> definitions = {
      {"ID INTEGER, K INTEGER, V INTEGER, S VARCHAR(10)", false, fill},
      {"S VARCHAR(10), V INTEGER, K INTEGER, ID INTEGER", true, fill},
      {"ID INTEGER, K BIGINT, V SMALLINT, S VARCHAR(10)", false, fill},
      {"ID INTEGER, K SMALLINT, V BIGINT, S VARCHAR(10) LOCALE 1033 IGNORE SYMBOLS", false, fill},
      {"ID INTEGER, K VARCHAR(5), V INTEGER, S VARCHAR(10)", true, fill},
      {"ID INTEGER, K INTEGER, V INTEGER, S CHAR(10)", false, fill},
      {"ID INTEGER, K INTEGER, V INTEGER, S INTEGER", false,
       "INSERT INTO T (ID, K, V, S) VALUES (1, 7, 7, 1), (2, 3, 1, 2), (3, 7, 2, NULL)", true},
      {"ID INTEGER, K INTEGER, V INTEGER, S VARCHAR(10)", true, fill},
  };
  const std::vector<std::string> texts = {
      "SELECT ID, V FROM T WHERE K = 7",
      "SELECT ID FROM T WHERE K > 3 AND NOT (V = 2) ORDER BY ID",
      "SELECT ID FROM T WHERE 5 >= K OR K = 9 ORDER BY ID",
      "SELECT ID FROM T WHERE K = V ORDER BY ID",
      "SELECT ID FROM T WHERE S = 'ab' ORDER BY ID",
      "SELECT COUNT(*) FROM T WHERE K <> 7",
      "SELECT ID FROM T WHERE K BETWEEN -7 AND 3 ORDER BY ID",
      "SELECT ID FROM T WHERE S LIKE '%b' ORDER BY ID",
      "SELECT ID FROM T WHERE S LIKE 'A%' IGNORE CASE ORDER BY ID",
  };
  const std::vector<std::string> changes = {
      "INSERT INTO T (ID, K, V, S) VALUES (7, 7, 3, 'ab')",
      "UPDATE T SET K = 7 WHERE ID = 2",
      "DELETE FROM T WHERE ID = 1",
      "other:INSERT INTO T (ID, K, V, S) VALUES (8, 2, 2, 'a-b')",
      "other:UPDATE T SET K = V WHERE ID > 4",
      "other:DELETE FROM T WHERE V = 7 OR ID = 3",
  };
  // Refused steps (a value the column cannot take) leave the table as it
  // is for both statements.
  auto step = [&](const std::string& change) {
    if (change.rfind("other:", 0) == 0)
      (void)RunOn(otherDb, change.substr(6));
    else
      sqltext::TRun r = Run(change);
  };
  std::vector<TvxAbstractStatement*> prepared;
  for (const std::string& text : texts) prepared.push_back(Prepare(database_, text));
  auto expectAsFresh = [&](const std::string& when) {
    for (size_t q = 0; q < texts.size(); ++q) {
      SCOPED_TRACE(when + ": " + texts[q]);
      TvxAbstractStatement* st = Prepare(database_, texts[q]);
      const std::vector<std::string> fresh = Rerun(st);
      st->Free();
      EXPECT_EQ(Rerun(prepared[q]), fresh);
      EXPECT_EQ(Rerun(prepared[q]), fresh) << "run twice";
    }
  };
  for (const TDefinition& d : definitions) {
    const std::string by = d.ByOther ? "other:" : "";
    step(by + "DROP TABLE T");
    expectAsFresh("T dropped");
    step(by + "CREATE TABLE T (" + d.Columns + ")" + (d.FilledAtOnce ? "; " + d.Fill : ""));
    if (!d.FilledAtOnce) {
      expectAsFresh("T made as (" + d.Columns + ")");
      step(by + d.Fill);
    }
    expectAsFresh("T filled as (" + d.Columns + ")");
    for (const std::string& change : changes) {
      step(change);
      expectAsFresh(change + " over (" + d.Columns + ")");
    }
  }
  for (TvxAbstractStatement* st : prepared) st->Free();

  // Each run of a logged statement binds anew, and reads under the record
  // test as its first run did.
  Exec("DELETE FROM T; " + fill);
  TvxAbstractStatement* logged = Prepare(database_, "#L+ #V+ SELECT ID, V FROM T WHERE K = 7");
  for (int run = 0; run < 3; ++run) {
    SCOPED_TRACE("run " + std::to_string(run));
    TvxMemoryStream reply;
    TvxAbstractCursor* cursor = nullptr;
    ASSERT_EQ(logged->Execute(cursor, TvxServerOpenMode::ReadOnly, &reply), 0) << vxtest::PendingText();
    ASSERT_NE(cursor, nullptr);
    const std::vector<std::string> log = sqltext::ReplyLog(reply, cursor, session_->GetClientVersion());
    EXPECT_TRUE(std::any_of(log.begin(), log.end(), [](const std::string& line) {
      return line.find("Records tested as they are read") != std::string::npos;
    }));
    std::vector<std::string> rows = Rows(cursor);
    std::sort(rows.begin(), rows.end());
    EXPECT_EQ(rows, (std::vector<std::string>{"1,7", "3,2"}));
    cursor->Free();
  }
  logged->Free();
  otherDb->Free();
  other->Free();
}

// Model: prepared UPDATEs run again and again inside and outside
// transactions - of key columns (a unique index on K, an index on V) and
// other columns, with Nulls, by one row, by a range, by an indexed value,
// matching nothing, or failing on the unique index - while transactions
// commit and roll back, as a whole or one nested level at a time (levels
// started through the engine, or one SQL transaction, which a failed
// change ends). After every step the table, the rows each run changed and
// the cursors left open equal the model's, and another session can take
// the table exclusively exactly when no level of this session's
// transaction that still stands has written it.
// The assignment rule (NONSTRICTASSIGNMENT, the database's own or
// inherited from its session) holds for a prepared change as it stands at
// each run: set, replaced or removed between runs on either level, the
// run accepts or refuses as the same text prepared anew does.
TEST_F(SqlTableChanges, APreparedChangeFollowsTheAssignmentRuleAsItIsSetBetweenRuns) {
  Exec("CREATE TABLE T (ID INTEGER, V INTEGER, F BOOLEAN); CREATE UNIQUE INDEX TID ON T (ID); "
       "INSERT INTO T VALUES (1, 1, FALSE)");
  const std::string text = "UPDATE T SET F = V WHERE ID = ?";
  TvxAbstractStatement* prepared = Prepare(database_, text);
  const std::string name = "NONSTRICTASSIGNMENT";
  struct TStep {
    const char* What;
    std::function<void()> Change;
    bool Accepted;
  };
  const TStep steps[] = {
      {"strict at first", nullptr, false},
      {"set on the database", [&] { database_->OptionSet(name, "1"); }, true},
      {"run again", nullptr, true},
      {"replaced on the database", [&] { database_->OptionSet(name, "0"); }, false},
      {"removed from the database", [&] { database_->OptionDelete(name); }, false},
      {"set on the session", [&] { session_->OptionSet(name, "1"); }, true},
      {"run again", nullptr, true},
      {"the database's own hides it", [&] { database_->OptionSet(name, "0"); }, false},
      {"removed from the database again", [&] { database_->OptionDelete(name); }, true},
      {"removed from the session", [&] { session_->OptionDelete(name); }, false},
  };
  for (const TStep& step : steps) {
    if (step.Change) step.Change();
    TvxAbstractStatement* fresh = Prepare(database_, text);
    const int32_t expected = RunCode(fresh, 1);
    fresh->Free();
    const int32_t code = RunCode(prepared, 1);
    EXPECT_EQ(code == 0, step.Accepted) << step.What << ": " << code;
    EXPECT_EQ(code, expected) << step.What;
  }
  prepared->Free();
}

// The type refusal of a prepared UPDATE's SET values holds at every run,
// in and out of a transaction (the cursor kept from run to run): a
// parameter's value given or Null from run to run (a Null fits any
// column), an expression over columns that passes either assignment rule,
// and one that passes only the lenient rule while that rule is switched
// on and off. Each run answers as the same text prepared anew.
TEST_F(SqlTableChanges, APreparedUpdateChecksTheTypesOfEachRunsValues) {
  Exec("CREATE TABLE T (ID INTEGER, V INTEGER, S VARCHAR(10), F BOOLEAN); CREATE UNIQUE INDEX TID ON T (ID); "
       "INSERT INTO T VALUES (1, 1, 'a', FALSE)");
  enum class TValue { Int, Text, Null, Double };
  // The change's code with its parameters: ID 1 last, the value first
  // where the text has two.
  const auto run = [](TvxAbstractStatement* st, int32_t count, TValue value) {
    TvxSqlParamList params(static_cast<size_t>(count));
    for (TvxSqlParam& p : params) {
      p.ParamType = 1;
      p.DataType = vxtInt32;
      p.Value = {1, 0, 0, 0};
    }
    if (count == 2) {
      TvxSqlParam& p = params[0];
      switch (value) {
        case TValue::Int: p.Value = {7, 0, 0, 0}; break;
        case TValue::Text: p.DataType = vxtNullString, p.Value = {'x', 0}; break;
        case TValue::Null: p.Value.clear(); break;
        case TValue::Double: {
          const double d = 2.0;
          p.DataType = vxtDouble;
          p.Value.resize(8);
          std::memcpy(p.Value.data(), &d, 8);
          break;
        }
      }
    }
    EXPECT_EQ(st->SetParams(params.data(), count), 0) << vxtest::PendingText();
    TvxMemoryStream reply;
    TvxAbstractCursor* cursor = nullptr;
    const int32_t r = st->Execute(cursor, TvxServerOpenMode::ReadOnly, &reply);
    if (cursor) cursor->Free();
    return r;
  };
  const std::string lenient = "NONSTRICTASSIGNMENT";
  struct TRun {
    TValue Value;
    const char* Rule;  // nullptr: as it stands, else the option's new value
    bool Accepted;
  };
  struct TCase {
    const char* Text;
    int32_t Params;
    std::vector<TRun> Runs;
  };
  const TCase cases[] = {
      {"UPDATE T SET V = ? WHERE ID = ?",
       2,
       {{TValue::Int, nullptr, true}, {TValue::Int, nullptr, true}, {TValue::Null, nullptr, true},
        {TValue::Int, nullptr, true}}},
      {"UPDATE T SET S = ? WHERE ID = ?",
       2,
       {{TValue::Text, nullptr, true}, {TValue::Text, nullptr, true}, {TValue::Null, nullptr, true},
        {TValue::Text, "1", true}}},
      {"UPDATE T SET F = ? WHERE ID = ?",
       2,
       {{TValue::Null, nullptr, true}, {TValue::Null, nullptr, true}, {TValue::Int, nullptr, false},
        {TValue::Null, nullptr, true}, {TValue::Int, nullptr, false}}},
      {"UPDATE T SET V = ? WHERE ID = ?", 2, {{TValue::Double, nullptr, true}, {TValue::Double, nullptr, true}}},
      {"UPDATE T SET V = V + 1 WHERE ID = ?",
       1,
       {{TValue::Int, nullptr, true}, {TValue::Int, nullptr, true}, {TValue::Int, "1", true},
        {TValue::Int, "0", true}}},
      {"UPDATE T SET S = V + 1 WHERE ID = ?",
       1,
       {{TValue::Int, nullptr, false}, {TValue::Int, "1", true}, {TValue::Int, nullptr, true},
        {TValue::Int, "0", false}, {TValue::Int, nullptr, false}}},
  };
  for (const bool inTransaction : {false, true}) {
    for (const TCase& c : cases) {
      SCOPED_TRACE(std::string(c.Text) + (inTransaction ? " in a transaction" : ""));
      TvxAbstractStatement* prepared = Prepare(database_, c.Text);
      if (inTransaction) Exec("START TRANSACTION");
      for (size_t i = 0; i < c.Runs.size(); ++i) {
        const TRun& step = c.Runs[i];
        SCOPED_TRACE("run " + std::to_string(i));
        if (step.Rule) database_->OptionSet(lenient, step.Rule);
        TvxAbstractStatement* fresh = Prepare(database_, c.Text);
        const int32_t expected = run(fresh, c.Params, step.Value);
        fresh->Free();
        // A refused change ends the transaction: start it again.
        if (inTransaction && expected != 0) Exec("START TRANSACTION");
        const int32_t code = run(prepared, c.Params, step.Value);
        EXPECT_EQ(code == 0, step.Accepted) << code;
        EXPECT_EQ(code, expected);
        if (inTransaction && code != 0) Exec("START TRANSACTION");
      }
      if (inTransaction) Exec("COMMIT");
      database_->OptionDelete(lenient);
      prepared->Free();
    }
  }
}

// A prepared UPDATE whose SET type was settled at its first run is checked
// again over each new binding: the column's type changed between runs
// (dropped and added again, or the table made anew) refuses or accepts the
// next run as the same text prepared anew does, and the row keeps its value
// where the run is refused.
TEST_F(SqlTableChanges, APreparedUpdateChecksItsTypesAgainOverANewBinding) {
  Exec("CREATE TABLE T (ID INTEGER, V INTEGER, S INTEGER); CREATE UNIQUE INDEX TID ON T (ID); "
       "INSERT INTO T VALUES (1, 1, 0)");
  const std::string text = "UPDATE T SET S = V + 1 WHERE ID = ?";
  TvxAbstractStatement* prepared = Prepare(database_, text);
  struct TStep {
    const char* What;
    const char* Change;  // nullptr: run again
    bool Accepted;
  };
  const TStep steps[] = {
      {"integer column", nullptr, true},
      {"settled", nullptr, true},
      {"text column", "ALTER TABLE T DROP S; ALTER TABLE T ADD S VARCHAR(10)", false},
      {"text column again", nullptr, false},
      {"integer column again", "ALTER TABLE T DROP S; ALTER TABLE T ADD S INTEGER", true},
      {"table made anew with a Boolean",
       "DROP TABLE T; CREATE TABLE T (ID INTEGER, V INTEGER, S BOOLEAN); CREATE UNIQUE INDEX TID ON T (ID); "
       "INSERT INTO T VALUES (1, 1, FALSE)",
       false},
      {"table made anew with a large integer",
       "DROP TABLE T; CREATE TABLE T (ID INTEGER, V INTEGER, S LARGEINT); CREATE UNIQUE INDEX TID ON T (ID); "
       "INSERT INTO T VALUES (1, 1, 5)",
       true},
  };
  for (const TStep& step : steps) {
    SCOPED_TRACE(step.What);
    if (step.Change) Exec(step.Change);
    TvxAbstractStatement* fresh = Prepare(database_, text);
    Exec("START TRANSACTION");
    const int32_t expected = RunCode(fresh, 1);
    fresh->Free();
    if (expected == 0) Exec("ROLLBACK");
    const std::vector<std::string> before = Query("SELECT S FROM T");
    const int32_t code = RunCode(prepared, 1);
    EXPECT_EQ(code == 0, step.Accepted) << code;
    EXPECT_EQ(code, expected);
    if (code != 0) {
      EXPECT_EQ(Query("SELECT S FROM T"), before);
    }
  }
  prepared->Free();
}

// Keyed changes by ID prepared once, run inside transactions (their
// cursors kept from run to run) and outside them, with the table's indexes
// dropped and made again between transactions (the ID index unique or not,
// an index on V coming and going): each run finds its rows through the
// index as it now stands, against a model.
TEST_F(SqlTableChanges, KeyedChangesFollowIndexesRemadeBetweenTransactions) {
  Exec("CREATE TABLE T (ID INTEGER, V INTEGER); CREATE UNIQUE INDEX TID ON T (ID)");
  std::map<int32_t, int32_t> model;
  for (int32_t id = 1; id <= 30; ++id) {
    Exec("INSERT INTO T VALUES (" + std::to_string(id) + ", " + std::to_string(id * 3) + ")");
    model[id] = id * 3;
  }
  TvxAbstractStatement* add = Prepare(database_, "UPDATE T SET V = V + ? WHERE ID = ?");
  TvxAbstractStatement* remove = Prepare(database_, "DELETE FROM T WHERE ID = ?");
  const auto modelText = [&] {
    std::vector<std::string> out;
    for (const auto& [id, v] : model) out.push_back(std::to_string(id) + "," + std::to_string(v));
    return out;
  };
  std::mt19937 rng(234);
  const auto pick = [&](int32_t low, int32_t high) { return std::uniform_int_distribution<int32_t>(low, high)(rng); };
  bool unique = true, onV = false, open = false;
  std::map<int32_t, int32_t> atStart;
  int nextId = 31;
  for (int step = 0; step < 400; ++step) {
    SCOPED_TRACE("step " + std::to_string(step));
    const int action = pick(0, 29);
    if (!open && action < 10) {
      Exec("START TRANSACTION");
      atStart = model;
      open = true;
    } else if (open && action == 0) {
      const bool commit = pick(0, 1) == 0;
      Exec(commit ? "COMMIT" : "ROLLBACK");
      if (!commit) model = atStart;
      open = false;
    } else if (!open && action == 11) {
      Exec("DROP INDEX T.TID");
      unique = pick(0, 1) == 0;
      Exec(std::string(unique ? "CREATE UNIQUE INDEX" : "CREATE INDEX") + " TID ON T (ID)");
    } else if (!open && action == 12) {
      Exec(onV ? "DROP INDEX T.TV" : "CREATE INDEX TV ON T (V)");
      onV = !onV;
    } else if (action == 3) {
      Exec("INSERT INTO T VALUES (" + std::to_string(nextId) + ", 1)");
      model[nextId++] = 1;
    } else {
      const int32_t id = pick(0, nextId);
      int32_t affected = 0;
      if (action < 26) {
        const int32_t delta = pick(-3, 3);
        ASSERT_EQ(RunChange(add, {delta, id}, affected), 0) << vxtest::PendingText();
        auto it = model.find(id);
        if (it != model.end()) it->second += delta;
        EXPECT_EQ(affected, it != model.end() ? 1 : 0);
      } else {
        ASSERT_EQ(RunChange(remove, {id}, affected), 0) << vxtest::PendingText();
        EXPECT_EQ(affected, static_cast<int32_t>(model.erase(id)));
      }
    }
    if (step % 5 == 0) {
      ASSERT_EQ(Query("SELECT ID, V FROM T ORDER BY ID"), modelText());
    }
  }
  if (open) Exec("COMMIT");
  ASSERT_EQ(Query("SELECT ID, V FROM T ORDER BY ID"), modelText());
  add->Free();
  remove->Free();
}

TEST_F(SqlTableChanges, PreparedUpdatesMatchAModelAcrossTransactionsAndLevels) {
  TvxAbstractSession* other = nullptr;
  TvxAbstractDatabase* otherDb = OpenInOtherSession(other);
  ASSERT_NE(otherDb, nullptr);
  using TValue = std::optional<int32_t>;
  struct TRow {
    int32_t K;
    TValue V;
    TValue S;
  };
  using TTable = std::map<int32_t, TRow>;  // by ID
  auto text = [](const TTable& t) {
    std::vector<std::string> out;
    for (const auto& [id, r] : t)
      out.push_back(std::to_string(id) + "," + std::to_string(r.K) + "," + (r.V ? std::to_string(*r.V) : "-") +
                    "," + (r.S ? std::to_string(*r.S) : "-"));
    return out;
  };
  auto run = RunChange;
  // The statements; each changes the model as its run should, answering
  // the rows changed, or -1 where the unique index on K refuses the run.
  using TChange = std::function<int32_t(TTable&, const std::vector<TValue>&)>;
  auto add = [](TValue a, TValue b) -> TValue { return a && b ? TValue(*a + *b) : std::nullopt; };
  struct TShape {
    const char* Text;
    int32_t Params;
    TChange Apply;
  };
  const std::vector<TShape> shapes = {
      {"UPDATE T SET V = V + ? WHERE ID = ?", 2,
       [&](TTable& t, const std::vector<TValue>& p) {
         auto it = t.find(*p[1]);
         if (it == t.end()) return 0;
         it->second.V = add(it->second.V, p[0]);
         return 1;
       }},
      {"UPDATE T SET K = ?, S = ? WHERE ID = ?", 3,
       [&](TTable& t, const std::vector<TValue>& p) {
         auto it = t.find(*p[2]);
         if (it == t.end()) return 0;
         for (const auto& [id, r] : t)
           if (id != it->first && r.K == *p[0]) return -1;
         it->second.K = *p[0];
         it->second.S = p[1];
         return 1;
       }},
      {"UPDATE T SET S = ?, V = NULL WHERE ID >= ? AND ID <= ?", 3,
       [&](TTable& t, const std::vector<TValue>& p) {
         int32_t n = 0;
         for (auto& [id, r] : t)
           if (id >= *p[1] && id <= *p[2]) {
             r.S = p[0];
             r.V = std::nullopt;
             ++n;
           }
         return n;
       }},
      {"UPDATE T SET V = V + 1 WHERE V = ?", 1,
       [&](TTable& t, const std::vector<TValue>& p) {
         int32_t n = 0;
         for (auto& [id, r] : t)
           if (r.V && p[0] && *r.V == *p[0]) {
             r.V = *r.V + 1;
             ++n;
           }
         return n;
       }},
      {"UPDATE T SET V = ?, S = ? WHERE K = ?", 3,
       [&](TTable& t, const std::vector<TValue>& p) {
         for (auto& [id, r] : t)
           if (r.K == *p[2]) {
             r.V = p[0];
             r.S = p[1];
             return 1;
           }
         return 0;
       }},
  };
  for (const uint32_t seed : {11u, 12u, 13u}) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::mt19937 rng(seed);
    auto pick = [&](int32_t low, int32_t high) { return std::uniform_int_distribution<int32_t>(low, high)(rng); };
    Exec("CREATE TABLE T (ID INTEGER, K INTEGER, V INTEGER, S INTEGER); CREATE UNIQUE INDEX TID ON T (ID); "
         "CREATE UNIQUE INDEX TK ON T (K); CREATE INDEX TV ON T (V)");
    TTable table;
    for (int32_t id = 1; id <= 20; ++id) {
      table[id] = TRow{id * 10, id % 4 ? TValue(id % 6) : std::nullopt, id % 3 ? TValue(id) : std::nullopt};
      const TRow& r = table[id];
      Exec("INSERT INTO T VALUES (" + std::to_string(id) + ", " + std::to_string(r.K) + ", " +
           (r.V ? std::to_string(*r.V) : "NULL") + ", " + (r.S ? std::to_string(*r.S) : "NULL") + ")");
    }
    auto tableText = [&] { return Query("SELECT ID, K, V, S FROM T ORDER BY ID"); };
    std::vector<TvxAbstractStatement*> statements;
    for (const TShape& shape : shapes) statements.push_back(Prepare(database_, shape.Text));
    // The tables at the start of each level standing; SQL marks the one SQL
    // transaction. The transaction's link on T belongs to the level that
    // stood innermost when T was first read or written in it (a write
    // after a read makes that link exclusive where it is); a level's
    // commit hands its link to the level around it, its rollback ends it.
    std::vector<TTable> levels;
    bool sql = false;
    int linkLevel = -1;  // index into levels; -1: no link
    bool exclusive = false;
    auto touch = [&] {
      if (!levels.empty() && linkLevel < 0) linkLevel = static_cast<int>(levels.size()) - 1;
    };
    for (int step = 0; step < 260; ++step) {
      SCOPED_TRACE("step " + std::to_string(step));
      const int action = pick(0, 19);
      bool levelEnded = false;
      if (action == 0 && levels.empty()) {
        Exec("START TRANSACTION");
        levels.push_back(table);
        sql = true;
      } else if (action <= 2 && !sql && levels.size() < 3) {
        ASSERT_EQ(database_->StartTransaction(true, false), 0) << vxtest::PendingText();
        levels.push_back(table);
      } else if (action <= 4 && !levels.empty()) {
        const bool commit = pick(0, 1) == 0;
        if (sql) {
          Exec(commit ? "COMMIT" : "ROLLBACK");
        } else {
          ASSERT_EQ(commit ? database_->Commit() : database_->Rollback(), 0) << vxtest::PendingText();
        }
        levelEnded = true;
        const int ended = static_cast<int>(levels.size()) - 1;
        if (!commit) table = levels.back();
        levels.pop_back();
        if (linkLevel == ended) linkLevel = commit ? ended - 1 : -1;
        if (linkLevel < 0) exclusive = false;
        if (levels.empty()) sql = false;
      } else {
        const size_t which = static_cast<size_t>(pick(0, static_cast<int32_t>(shapes.size()) - 1));
        std::vector<TValue> p;
        for (int32_t i = 0; i < shapes[which].Params; ++i) p.push_back(TValue(pick(0, 23)));
        if (which == 1) p[0] = pick(1, 22) * 10;  // K: often one another row has
        if (which == 4) p[2] = pick(0, 23) * 10;
        if (pick(0, 4) == 0) p[0] = std::nullopt;
        if (which == 1 && !p[0]) p[0] = 5;  // K stays non-Null
        if (which == 2 && p[1] && p[2] && *p[1] > *p[2]) std::swap(p[1], p[2]);
        TTable changed = table;
        const int32_t expected = shapes[which].Apply(changed, p);
        int32_t affected = 0;
        // Outside SQL's transaction a run takes T for writing in a level of
        // its own: on an existing link that link becomes exclusive (and
        // stays so when the run fails); a new link goes with a failed run.
        const bool linked = linkLevel >= 0;
        const int32_t code = run(statements[which], p, affected);
        SCOPED_TRACE(shapes[which].Text);
        if (expected < 0) {
          EXPECT_NE(code, 0) << "the unique index on K refuses the run";
          if (sql) {
            // A failed change ends the SQL transaction, rolled back.
            table = levels.front();
            levels.clear();
            sql = false;
            linkLevel = -1;
            exclusive = false;
          } else if (linked) {
            exclusive = true;
          }
        } else {
          ASSERT_EQ(code, 0) << vxtest::PendingText();
          EXPECT_EQ(affected, expected);
          table = changed;
          touch();
          if (!levels.empty()) exclusive = true;
        }
      }
      // Reading T (now and then) links it in the transaction too.
      if (levelEnded || pick(0, 3) == 0) {
        ASSERT_EQ(tableText(), text(table));
        touch();
      }
      if (levels.empty()) {
        EXPECT_EQ(CursorsOnT(), 0) << "nothing is kept outside a transaction";
      }
      if (step % 4 == 0 || levelEnded) {
        EXPECT_EQ(OpenT(otherDb, TvxServerShareMode::Exclusive), exclusive ? 10253 : 0) << vxtest::PendingText();
      }
    }
    while (!levels.empty()) {
      if (sql) {
        Exec("COMMIT");
      } else {
        ASSERT_EQ(database_->Commit(), 0) << vxtest::PendingText();
      }
      levels.pop_back();
    }
    ASSERT_EQ(tableText(), text(table));
    for (TvxAbstractStatement* st : statements) st->Free();
    EXPECT_EQ(OpenT(otherDb, TvxServerShareMode::Exclusive), 0) << vxtest::PendingText();
    Exec("DROP TABLE T");
  }
  otherDb->Free();
  other->Free();
}

}  // namespace

namespace {

// Prepared changes over many rows and single rows against a model, with
// rows failing part way through a statement (a unique key taken by a row
// changed just before), NULLs, a trigger on the table, runs inside an SQL
// transaction and inside levels the engine interface started, and another
// session changing the table between runs. A failed statement leaves none
// of its rows changed (inside the SQL transaction: the transaction is
// rolled back whole); a run after a failed one answers as the model does.
TEST_F(SqlTableChanges, PreparedChangesOfManyRowsMatchAModelThroughFailuresAndAnotherSession) {
  TvxAbstractSession* other = nullptr;
  TvxAbstractDatabase* otherDb = OpenInOtherSession(other);
  ASSERT_NE(otherDb, nullptr);
  using TValue = std::optional<int32_t>;
  struct TRow {
    int32_t K;
    TValue V, S;
  };
  using TTable = std::map<int32_t, TRow>;  // by ID
  auto text = [](const TTable& t) {
    std::vector<std::string> out;
    auto value = [](const TValue& v) { return v ? std::to_string(*v) : std::string("-"); };
    for (const auto& [id, r] : t)
      out.push_back(std::to_string(id) + "," + std::to_string(r.K) + "," + value(r.V) + "," + value(r.S));
    return out;
  };
  auto sql = [](const TValue& v) { return v ? std::to_string(*v) : std::string("NULL"); };
  auto run = RunChange;
  // Whether a row other than `id` holds key `k`.
  auto taken = [](const TTable& t, int32_t k, int32_t id) {
    for (const auto& [other, r] : t)
      if (other != id && r.K == k) return true;
    return false;
  };
  // Each shape changes the model as a run should: the rows changed, or -1
  // where the unique index on K refuses a row.
  struct TShape {
    const char* Text;
    int32_t Params;
    std::function<int32_t(TTable&, const std::vector<TValue>&)> Apply;
  };
  const std::vector<TShape> shapes = {
      {"UPDATE T SET V = V + ? WHERE ID = ?", 2,
       [](TTable& t, const std::vector<TValue>& p) {
         auto it = p[1] ? t.find(*p[1]) : t.end();
         if (it == t.end()) return 0;
         it->second.V = it->second.V && p[0] ? TValue(*it->second.V + *p[0]) : std::nullopt;
         return 1;
       }},
      {"UPDATE T SET K = ?, S = ? WHERE ID = ?", 3,
       [&](TTable& t, const std::vector<TValue>& p) {
         auto it = p[2] ? t.find(*p[2]) : t.end();
         if (it == t.end()) return 0;
         if (taken(t, *p[0], it->first)) return -1;
         it->second.K = *p[0];
         it->second.S = p[1];
         return 1;
       }},
      // Every row of the range takes the same key: the second row changed
      // meets the first, after the first was written.
      {"UPDATE T SET K = ?, V = NULL WHERE ID >= ? AND ID <= ?", 3,
       [&](TTable& t, const std::vector<TValue>& p) {
         std::vector<int32_t> ids;
         for (const auto& [id, r] : t)
           if (p[1] && p[2] && id >= *p[1] && id <= *p[2]) ids.push_back(id);
         if (ids.size() > 1 || (ids.size() == 1 && taken(t, *p[0], ids[0]))) return -1;
         for (int32_t id : ids) {
           t[id].K = *p[0];
           t[id].V = std::nullopt;
         }
         return static_cast<int32_t>(ids.size());
       }},
      {"UPDATE T SET S = ?, V = S WHERE V = ?", 2,
       [](TTable& t, const std::vector<TValue>& p) {
         int32_t n = 0;
         for (auto& [id, r] : t)
           if (r.V && p[1] && *r.V == *p[1]) {
             r.V = r.S;
             r.S = p[0];
             ++n;
           }
         return n;
       }},
      {"DELETE FROM T WHERE ID = ?", 1,
       [](TTable& t, const std::vector<TValue>& p) { return p[0] && t.erase(*p[0]) ? 1 : 0; }},
  };
  for (const uint32_t seed : {21u, 22u, 23u}) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::mt19937 rng(seed);
    auto pick = [&](int32_t low, int32_t high) { return std::uniform_int_distribution<int32_t>(low, high)(rng); };
    Exec("CREATE TABLE T (ID INTEGER, K INTEGER, V INTEGER, S INTEGER); CREATE UNIQUE INDEX TID ON T (ID); "
         "CREATE UNIQUE INDEX TK ON T (K); CREATE INDEX TV ON T (V); CREATE TABLE U (X INTEGER)");
    // Stored with the table; triggers are not fired, so U stays empty.
    Exec("CREATE TRIGGER TR AFTER UPDATE ON T REFERENCING NEW AS n FOR EACH ROW "
         "INSERT INTO U SELECT ID FROM T WHERE ID = n.ID");
    TTable table;
    int32_t nextId = 1;
    for (; nextId <= 16; ++nextId) {
      table[nextId] = TRow{nextId * 10, nextId % 4 ? TValue(nextId % 5) : std::nullopt,
                           nextId % 3 ? TValue(nextId) : std::nullopt};
      const TRow& r = table[nextId];
      Exec("INSERT INTO T VALUES (" + std::to_string(nextId) + ", " + std::to_string(r.K) + ", " + sql(r.V) + ", " +
           sql(r.S) + ")");
    }
    std::vector<TvxAbstractStatement*> statements;
    for (const TShape& shape : shapes) statements.push_back(Prepare(database_, shape.Text));
    std::vector<TTable> levels;  // the table at the start of each level standing
    bool sqlTransaction = false;
    for (int step = 0; step < 240; ++step) {
      SCOPED_TRACE("step " + std::to_string(step));
      const int action = pick(0, 19);
      if (action == 0 && levels.empty()) {
        Exec("START TRANSACTION");
        levels.push_back(table);
        sqlTransaction = true;
      } else if (action == 1 && !sqlTransaction && levels.size() < 2) {
        ASSERT_EQ(database_->StartTransaction(true, false), 0) << vxtest::PendingText();
        levels.push_back(table);
      } else if (action <= 3 && !levels.empty()) {
        const bool commit = pick(0, 2) != 0;
        if (sqlTransaction)
          Exec(commit ? "COMMIT" : "ROLLBACK");
        else
          ASSERT_EQ(commit ? database_->Commit() : database_->Rollback(), 0) << vxtest::PendingText();
        if (!commit) table = levels.back();
        levels.pop_back();
        sqlTransaction = sqlTransaction && !levels.empty();
      } else if (action <= 5 && levels.empty()) {
        // The other session changes T between runs: a row's value, a new
        // row, a row gone.
        const int32_t id = pick(1, nextId);
        std::string change;
        if (action == 4 && table.count(id)) {
          table[id].V = pick(0, 4);
          change = "UPDATE T SET V = " + std::to_string(*table[id].V) + " WHERE ID = " + std::to_string(id);
        } else if (action == 4) {
          table[nextId] = TRow{100000 + nextId, TValue(pick(0, 4)), std::nullopt};  // a key no run gives
          change = "INSERT INTO T VALUES (" + std::to_string(nextId) + ", " + std::to_string(table[nextId].K) +
                   ", " + sql(table[nextId].V) + ", NULL)";
          ++nextId;
        } else {
          table.erase(id);
          change = "DELETE FROM T WHERE ID = " + std::to_string(id);
        }
        ASSERT_EQ(RunOn(otherDb, change), 0) << change << ": " << vxtest::PendingText();
      } else {
        const size_t which = static_cast<size_t>(pick(0, static_cast<int32_t>(shapes.size()) - 1));
        std::vector<TValue> p;
        for (int32_t i = 0; i < shapes[which].Params; ++i) p.push_back(TValue(pick(0, nextId)));
        if (which == 0 && pick(0, 3) == 0) p[0] = std::nullopt;
        if (which == 1) p[0] = pick(1, nextId) * 10;  // often another row's key
        if (which == 2) {
          p[0] = pick(1, nextId) * 10 + pick(0, 1) * 5;  // a free key now and then
          p[2] = *p[1] + pick(0, 2);                     // no rows, one or a few
        }
        if (which == 3) p[1] = pick(0, 4);
        if (which != 1 && which != 2 && pick(0, 5) == 0) p.back() = std::nullopt;
        TTable changed = table;
        const int32_t expected = shapes[which].Apply(changed, p);
        int32_t affected = 0;
        const int32_t code = run(statements[which], p, affected);
        SCOPED_TRACE(shapes[which].Text);
        if (expected < 0) {
          EXPECT_NE(code, 0) << "the unique index on K refuses a row";
          if (sqlTransaction) {
            // D2: a failed change ends the SQL transaction, rolled back.
            table = levels.front();
            levels.clear();
            sqlTransaction = false;
          }
        } else {
          ASSERT_EQ(code, 0) << vxtest::PendingText();
          EXPECT_EQ(affected, expected);
          table = changed;
        }
      }
      if (step % 3 == 0 || levels.empty()) {
        ASSERT_EQ(Query("SELECT ID, K, V, S FROM T ORDER BY ID"), text(table));
      }
    }
    while (!levels.empty()) {
      if (sqlTransaction)
        Exec("COMMIT");
      else
        ASSERT_EQ(database_->Commit(), 0) << vxtest::PendingText();
      levels.pop_back();
    }
    sqlTransaction = false;
    ASSERT_EQ(Query("SELECT ID, K, V, S FROM T ORDER BY ID"), text(table));
    EXPECT_EQ(Query("SELECT COUNT(*) FROM U"), std::vector<std::string>{"0"});
    for (TvxAbstractStatement* st : statements) st->Free();
    Exec("DROP TRIGGER TR; DROP TABLE T; DROP TABLE U");
  }
  otherDb->Free();
  other->Free();
}

}  // namespace
