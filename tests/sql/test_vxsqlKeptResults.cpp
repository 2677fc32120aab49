// Tests of vxsqlProxies (the result tables kept for the next result of the
// same definition) through SELECT statements: prepared and text runs of
// random parameters against a model, results still read while the next
// run is made, transactions around the runs, scrolling back, record counts
// and bookmarks of a result in a taken table, and a result whose
// definition its reader changed; the work area a query keeps for the next
// (bounded in size and in idle statements); and (vxsqlPSMDictionary, vxsqlBaseFieldRef,
// vxsqlFunctionOrganizer) a stored, registered or resolved function and a
// column of one name on every run.
#include <algorithm>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "sql_text_util.h"
#include "vxsqlBuiltinFuncs.h"
#include "vxsqlFunctionOrganizer.h"
#include "vxsqlProxies.h"
#include "vxsrServerBaseCursor.h"
#include "vxsrServerTable.h"
#include "vxsrServerTableCursor.h"

namespace {

using sqltext::Rows;
using sqltext::SqlTextFixture;
using Lines = std::vector<std::string>;

class SqlKeptResults : public SqlTextFixture {
 protected:
  TvxAbstractStatement* Prepare(const std::string& text) {
    TvxAbstractStatement* st = nullptr;
    EXPECT_EQ(database_->StatementAlloc(st, 0), 0);
    TvxMemoryStream prep;
    EXPECT_EQ(st->Prepare(TvxPrepareMode::Sql, vxStringToWideString(text), &prep), 0) << vxtest::PendingText();
    return st;
  }
  // Runs a prepared statement with `count` integer parameters of one
  // value; the caller frees the cursor.
  TvxAbstractCursor* Execute(TvxAbstractStatement* st, int32_t parameter, int32_t count = 1) {
    TvxSqlParamList params(static_cast<size_t>(count));
    for (TvxSqlParam& p : params) {
      p.ParamType = 1;
      p.DataType = vxtInt32;
      p.Value.resize(4);
      std::memcpy(p.Value.data(), &parameter, 4);
    }
    EXPECT_EQ(st->SetParams(params.data(), count), 0) << vxtest::PendingText();
    TvxMemoryStream reply;
    TvxAbstractCursor* cursor = nullptr;
    EXPECT_EQ(st->Execute(cursor, TvxServerOpenMode::ReadOnly, &reply), 0) << vxtest::PendingText();
    return cursor;
  }
};

// Scrolled from the end back to the beginning, reversed again.
Lines RowsBackwards(TvxAbstractCursor* c) {
  Lines out;
  std::vector<uint8_t> record(static_cast<size_t>(c->GetDataDictionary()->GetFieldsDescriptor()->GetRecordLength()));
  EXPECT_EQ(c->SetToEnd(), 0);
  while (c->RecordGetPrior(0, record.data()) == 0) out.insert(out.begin(), sqltext::RowText(c, record));
  return out;
}

// Runs of three statement shapes, prepared and as text, with random
// parameters; now and then a result is read only after the next run, the
// runs sit in a transaction committed or rolled back: every result is the
// model's, read forwards, backwards and counted.
TEST_F(SqlKeptResults, RandomRunsAnswerTheModelWhateverTheTablesTheyTake) {
  std::mt19937 random(39);
  Exec("CREATE TABLE R (ID INTEGER, G INTEGER, V INTEGER)");
  Exec("CREATE UNIQUE INDEX RID ON R (ID)");
  // ID 1..60; G 0..5 with groups of 0, 1, 2 and many rows; V with ties.
  std::map<int, std::pair<int, int>> rows;  // ID -> (G, V)
  std::string insert = "INSERT INTO R VALUES ";
  for (int id = 1; id <= 60; ++id) {
    const int g = id <= 1 ? 1 : id <= 3 ? 2 : 3 + static_cast<int>(random() % 3);
    const int v = static_cast<int>(random() % 7);
    rows[id] = {g, v};
    insert += (id > 1 ? ", (" : "(") + std::to_string(id) + ", " + std::to_string(g) + ", " + std::to_string(v) + ")";
  }
  Exec(insert);
  struct TShape {
    std::string Sql;
    std::function<Lines(int)> Model;
  };
  const std::vector<TShape> shapes = {
      {"SELECT V FROM R WHERE ID = ?",
       [&](int p) { return rows.count(p) ? Lines{std::to_string(rows[p].second)} : Lines{}; }},
      {"SELECT ID, V FROM R WHERE G = ? ORDER BY V DESC, ID",
       [&](int p) {
         std::vector<std::pair<int, int>> picked;  // (-V, ID)
         for (const auto& [id, gv] : rows)
           if (gv.first == p) picked.emplace_back(-gv.second, id);
         std::sort(picked.begin(), picked.end());
         Lines out;
         for (const auto& [v, id] : picked) out.push_back(std::to_string(id) + "," + std::to_string(-v));
         return out;
       }},
      {"SELECT ID FROM R WHERE ID >= ? AND ID < ? + 3",
       [&](int p) {
         Lines out;
         for (int id = p; id < p + 3; ++id)
           if (rows.count(id)) out.push_back(std::to_string(id));
         return out;
       }},
  };
  std::vector<TvxAbstractStatement*> prepared;
  for (const TShape& s : shapes) prepared.push_back(Prepare(s.Sql));
  TvxAbstractCursor* held = nullptr;
  Lines heldExpected;
  size_t heldFrom = 0;  // the prepared statement of the held result (shapes.size() for text)
  bool inTransaction = false;
  for (int run = 0; run < 400; ++run) {
    const size_t k = random() % shapes.size();
    const int p = k == 1 ? static_cast<int>(random() % 7) : static_cast<int>(random() % 64);
    SCOPED_TRACE(shapes[k].Sql + " with " + std::to_string(p) + ", run " + std::to_string(run));
    const Lines expected = shapes[k].Model(p);
    if (random() % 10 == 0) {
      // A result still held keeps its rows whatever the transaction does.
      Exec(inTransaction ? (random() % 2 ? "COMMIT" : "ROLLBACK") : "START TRANSACTION");
      inTransaction = !inTransaction;
    }
    TvxAbstractCursor* cursor = nullptr;
    const bool text = random() % 3 == 0;
    // A statement run again ends the result it gave before.
    if (held && !text && heldFrom == k) {
      held->Free();
      held = nullptr;
    }
    if (text) {
      std::string text = shapes[k].Sql;
      for (size_t at; (at = text.find('?')) != std::string::npos;) text.replace(at, 1, std::to_string(p));
      sqltext::TRun r = Run(text);
      ASSERT_EQ(r.Code, 0) << r.Error;
      std::swap(cursor, r.Cursor);
    } else {
      cursor = Execute(prepared[k], p, k == 2 ? 2 : 1);
    }
    ASSERT_NE(cursor, nullptr);
    // The result read before (it may have been made before this run's).
    if (held) {
      EXPECT_EQ(Rows(held), heldExpected);
      held->Free();
      held = nullptr;
    }
    if (random() % 4 == 0) {
      held = cursor;
      heldExpected = expected;
      heldFrom = text ? shapes.size() : k;
      continue;
    }
    EXPECT_EQ(Rows(cursor), expected);
    EXPECT_EQ(RowsBackwards(cursor), expected);
    uint32_t count = 0;
    EXPECT_EQ(cursor->GetRecordCount(count), 0);
    EXPECT_EQ(count, expected.size());
    cursor->Free();
  }
  if (held) {
    EXPECT_EQ(Rows(held), heldExpected);
    held->Free();
  }
  if (inTransaction) Exec("COMMIT");
  for (TvxAbstractStatement* st : prepared) st->Free();
}

// The server table of a result.
std::string TableOf(TvxAbstractCursor* c) {
  auto* server = dynamic_cast<TvxServerTableCursor*>(c);
  return server && server->GetRootTable() ? server->GetRootTable()->GetFileName() : std::string();
}

// Results of many rows take the table of an earlier result of their
// definition once its cursor is gone (plain, ordered, ordered through an
// index of the result, with a computed column): the same table, the rows
// in the order they went in; results with a BLOB column and results made
// in a transaction get new tables.
TEST_F(SqlKeptResults, ResultsOfManyRowsTakeAKeptTableUnlessRefused) {
  Exec("CREATE TABLE M (ID INTEGER, V INTEGER, T VARCHAR(10), B BLOB)");
  std::string insert = "INSERT INTO M VALUES ";
  for (int id = 1; id <= 300; ++id)
    insert += (id > 1 ? ", (" : "(") + std::to_string(id) + ", " + std::to_string((id * 37) % 101) + ", 't" +
              std::to_string(id % 7) + "', NULL)";
  Exec(insert);
  Exec("CREATE UNIQUE INDEX MID ON M (ID)");
  auto model = [](int from, int count, bool byV) {
    std::vector<std::pair<int, int>> rows;  // (V, ID)
    for (int id = from; id < from + count && id <= 300; ++id) rows.emplace_back((id * 37) % 101, id);
    if (byV) std::sort(rows.begin(), rows.end());
    Lines out;
    for (const auto& [v, id] : rows) out.push_back(std::to_string(v));
    return out;
  };
  const struct {
    const char* Sql;
    bool Kept;
  } cases[] = {
      {"SELECT V FROM M WHERE ID >= ? AND ID < ? + 100", true},
      {"SELECT V FROM M WHERE ID >= ? AND ID < ? + 100 ORDER BY V", true},
      {"SELECT V FROM M WHERE ID >= ? AND ID < ? + 100 ORDER BY V NULLS LAST", true},
      {"SELECT V, B FROM M WHERE ID >= ? AND ID < ? + 100", false},
      {"SELECT V, ID + 0 AS X FROM M WHERE ID >= ? AND ID < ? + 100", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Sql);
    const bool byV = std::string(c.Sql).find("ORDER BY") != std::string::npos;
    TvxAbstractStatement* st = Prepare(c.Sql);
    std::string first;
    for (int run = 0; run < 6; ++run) {
      const int from = 1 + run * 37;
      TvxAbstractCursor* cursor = Execute(st, from, 2);
      ASSERT_NE(cursor, nullptr);
      Lines rows = Rows(cursor);
      for (std::string& row : rows) row = row.substr(0, row.find(','));
      EXPECT_EQ(rows, model(from, 100, byV)) << "run " << run;
      const std::string table = TableOf(cursor);
      if (run == 0) first = table;
      else if (c.Kept) EXPECT_EQ(table, first) << "run " << run;
      else EXPECT_NE(table, first) << "run " << run;
      cursor->Free();
    }
    // Made in a transaction: a table of its own, kept by its reader.
    Exec("START TRANSACTION");
    TvxAbstractCursor* cursor = Execute(st, 5, 2);
    EXPECT_NE(TableOf(cursor), first);
    Exec("ROLLBACK");
    Lines rows = Rows(cursor);
    for (std::string& row : rows) row = row.substr(0, row.find(','));
    EXPECT_EQ(rows, model(5, 100, byV));
    cursor->Free();
    st->Free();
  }
}

// Runs of results of 0 to 2,000 rows (several record blocks, a sequential
// index of more than one level), plain, ordered, DISTINCT and computed
// ones that fail midway now and then (a division by zero), each read
// forwards, backwards, counted and positioned by bookmark, against a
// model. A taken table places the rows of a result as another table
// does: the bookmarks of a result equal those of the same result made
// while it is still read (in another table).
TEST_F(SqlKeptResults, ATakenTableAnswersTheModelAndPlacesRowsAsAnotherTable) {
  std::mt19937 random(41);
  constexpr int kRows = 2000;
  Exec("CREATE TABLE N (ID INTEGER, V INTEGER)");
  std::vector<int> values(kRows + 1);
  for (int first = 1; first <= kRows; first += 500) {
    std::string insert = "INSERT INTO N VALUES ";
    for (int id = first; id < first + 500; ++id) {
      values[static_cast<size_t>(id)] = (id * 37) % 101;
      insert += (id > first ? ", (" : "(") + std::to_string(id) + ", " + std::to_string(values[static_cast<size_t>(id)]) + ")";
    }
    Exec(insert);
  }
  Exec("CREATE UNIQUE INDEX NID ON N (ID)");
  enum TShape { Plain, Ordered, Distinct, Divided, Shapes };
  // The rows of a shape over IDs [from, to), or false when it fails.
  auto model = [&](TShape shape, int from, int to, int c, Lines& out) {
    std::vector<std::pair<int, int>> rows;  // (key, value shown)
    for (int id = std::max(from, 1); id < to && id <= kRows; ++id) {
      const int v = values[static_cast<size_t>(id)];
      if (shape == Divided && v == c) return false;
      rows.emplace_back(shape == Ordered ? -v * 10000 + id : shape == Distinct ? v : id,
                        shape == Divided ? 1000 / (v - c) : v);
    }
    if (shape != Plain && shape != Divided) std::sort(rows.begin(), rows.end());
    if (shape == Distinct) rows.erase(std::unique(rows.begin(), rows.end()), rows.end());
    out.clear();
    for (const auto& r : rows) out.push_back(std::to_string(r.second));
    return true;
  };
  auto text = [](TShape shape, int from, int to, int c) {
    const std::string where = " FROM N WHERE ID >= " + std::to_string(from) + " AND ID < " + std::to_string(to);
    switch (shape) {
      case Ordered: return "SELECT V" + where + " ORDER BY V DESC, ID";
      case Distinct: return "SELECT DISTINCT V" + where + " ORDER BY V";
      case Divided: return "SELECT 1000 / (V - " + std::to_string(c) + ") AS Q" + where;
      default: return "SELECT V" + where;
    }
  };
  // The bookmarks of every row in order.
  auto bookmarksOf = [](TvxAbstractCursor* c) {
    std::vector<std::vector<uint8_t>> out;
    std::vector<uint8_t> record(static_cast<size_t>(c->GetDataDictionary()->GetFieldsDescriptor()->GetRecordLength()));
    const int32_t size = c->GetDataDictionary()->GetBookmarkSize(0);
    EXPECT_EQ(c->SetToBegin(), 0);
    while (c->RecordGetNext(0, record.data()) == 0) {
      out.emplace_back(static_cast<size_t>(size));
      EXPECT_EQ(c->GetBookmark(out.back().data(), size), 0);
    }
    return out;
  };
  std::set<TvxServerRootTable*> tables;
  int taken = 0, compared = 0;
  for (int run = 0; run < 160; ++run) {
    const auto shape = static_cast<TShape>(random() % Shapes);
    static const int sizes[] = {0, 1, 3, 40, 900, 2000};
    const int from = 1 + static_cast<int>(random() % kRows);
    const int to = from + sizes[random() % std::size(sizes)];
    const int c = static_cast<int>(random() % 101);
    const std::string sql = text(shape, from, to, c);
    SCOPED_TRACE(sql + ", run " + std::to_string(run));
    Lines expected;
    const bool answers = model(shape, from, to, c, expected);
    sqltext::TRun r = Run(sql);
    if (!answers) {
      EXPECT_NE(r.Code, 0);
      EXPECT_NE(r.Error.find("Division by 0"), std::string::npos) << r.Error;
      continue;
    }
    ASSERT_EQ(r.Code, 0) << r.Error;
    TvxAbstractCursor* cursor = r.Cursor;
    EXPECT_EQ(Rows(cursor), expected);
    EXPECT_EQ(RowsBackwards(cursor), expected);
    uint32_t count = 0;
    EXPECT_EQ(cursor->GetRecordCount(count), 0);
    EXPECT_EQ(count, expected.size());
    const std::vector<std::vector<uint8_t>> marks = bookmarksOf(cursor);
    ASSERT_EQ(marks.size(), expected.size());
    if (!marks.empty()) {
      // A row found again by its bookmark.
      const size_t i = random() % marks.size();
      std::vector<uint8_t> record(
          static_cast<size_t>(cursor->GetDataDictionary()->GetFieldsDescriptor()->GetRecordLength()));
      ASSERT_EQ(cursor->SetToBookmark(marks[i].data(), static_cast<int32_t>(marks[i].size())), 0);
      ASSERT_EQ(cursor->RecordGet(0, record.data()), 0);
      EXPECT_EQ(sqltext::RowText(cursor, record), expected[i]);
    }
    auto* server = dynamic_cast<TvxServerTableCursor*>(cursor);
    ASSERT_NE(server, nullptr);
    TvxServerRootTable* table = server->GetRootTable();
    ASSERT_NE(table, nullptr);
    // A table seen before: its result went through the reset (the
    // engines of a table whose definition is as created stay).
    if (!tables.insert(table).second) ++taken;
    if (random() % 4 == 0) {
      // The same result made while this one is still read (another table)
      // places its rows alike.
      sqltext::TRun other = Run(sql);
      ASSERT_EQ(other.Code, 0) << other.Error;
      EXPECT_NE(TableOf(other.Cursor), TableOf(cursor));
      EXPECT_EQ(bookmarksOf(other.Cursor), marks);
      ++compared;
    }
  }
  EXPECT_GT(taken, 60);
  EXPECT_GT(compared, 10);
}

// A result made inside a transaction is a snapshot its reader holds: after
// a ROLLBACK (or a COMMIT) it still has the rows it was made with, read
// forwards, backwards and counted, BLOBs included, also rows of the
// transaction that the rollback took back from the table.
TEST_F(SqlKeptResults, AResultMadeInATransactionOutlivesItsEnd) {
  Exec("CREATE TABLE R (ID INTEGER, V INTEGER, B CLOB)");
  Exec("INSERT INTO R VALUES (1, 10, NULL), (2, 20, NULL), (3, 30, NULL)");
  for (const char* end : {"ROLLBACK", "COMMIT"}) {
    SCOPED_TRACE(end);
    Exec("START TRANSACTION");
    Exec("INSERT INTO R VALUES (4, 40, 'four')");
    sqltext::TRun plain = Run("SELECT ID, V FROM R ORDER BY V DESC");
    sqltext::TRun blobs = Run("SELECT ID, B FROM R WHERE ID = 4");
    sqltext::TRun grouped = Run("SELECT COUNT(*), SUM(V) FROM R");
    // Results of a join and of a set operation are made through their own
    // paths and are held as snapshots the same way.
    sqltext::TRun joined = Run("SELECT A.ID, B.V FROM R A JOIN R B ON B.ID = A.ID + 1 ORDER BY A.ID");
    sqltext::TRun united = Run("SELECT ID FROM R WHERE ID > 2 UNION SELECT V FROM R WHERE ID = 4 ORDER BY 1");
    ASSERT_EQ(plain.Code, 0) << plain.Error;
    ASSERT_EQ(blobs.Code, 0) << blobs.Error;
    ASSERT_EQ(grouped.Code, 0) << grouped.Error;
    ASSERT_EQ(joined.Code, 0) << joined.Error;
    ASSERT_EQ(united.Code, 0) << united.Error;
    Exec(end);
    EXPECT_EQ(Rows(joined.Cursor), (Lines{"1,20", "2,30", "3,40"}));
    EXPECT_EQ(Rows(united.Cursor), (Lines{"3", "4", "40"}));
    const Lines all = {"4,40", "3,30", "2,20", "1,10"};
    EXPECT_EQ(Rows(plain.Cursor), all);
    EXPECT_EQ(RowsBackwards(plain.Cursor), all);
    EXPECT_EQ(Rows(blobs.Cursor), (Lines{"4,four"}));
    EXPECT_EQ(Rows(grouped.Cursor), (Lines{"4,100"}));
    uint32_t count = 0;
    EXPECT_EQ(plain.Cursor->GetRecordCount(count), 0);
    EXPECT_EQ(count, 4u);
    EXPECT_EQ(Query("SELECT COUNT(*) FROM R"), (Lines{std::string(end) == "COMMIT" ? "4" : "3"}));
    if (std::string(end) == "COMMIT") Exec("DELETE FROM R WHERE ID = 4");
  }
}

// A bookmark of a row of a result in a taken table leads back to that row;
// a result whose field its reader renamed leaves the next result its name.
TEST_F(SqlKeptResults, BookmarksAndARenamedFieldOfATakenTable) {
  Exec("CREATE TABLE B (ID INTEGER, V INTEGER)");
  Exec("INSERT INTO B VALUES (1, 30), (2, 10), (3, 20), (4, 40)");
  const std::map<int, int> values = {{1, 30}, {2, 10}, {3, 20}, {4, 40}};
  for (const char* sql : {"SELECT V FROM B WHERE ID = ?", "SELECT V FROM B WHERE ID >= ? ORDER BY V"}) {
    TvxAbstractStatement* st = Prepare(sql);
    for (int32_t id = 1; id <= 3; ++id) {
      SCOPED_TRACE(std::string(sql) + " with " + std::to_string(id));
      std::vector<int> expected;
      for (const auto& [k, v] : values)
        if (k == id || (k > id && std::string(sql).find(">=") != std::string::npos)) expected.push_back(v);
      std::sort(expected.begin(), expected.end());
      TvxAbstractCursor* c = Execute(st, id);
      ASSERT_NE(c, nullptr);
      std::vector<uint8_t> record(
          static_cast<size_t>(c->GetDataDictionary()->GetFieldsDescriptor()->GetRecordLength()));
      const int32_t size = c->GetDataDictionary()->GetBookmarkSize(0);
      std::vector<std::vector<uint8_t>> bookmarks;
      ASSERT_EQ(c->SetToBegin(), 0);
      while (c->RecordGetNext(0, record.data()) == 0) {
        bookmarks.emplace_back(static_cast<size_t>(size));
        ASSERT_EQ(c->GetBookmark(bookmarks.back().data(), size), 0);
      }
      ASSERT_EQ(bookmarks.size(), expected.size());
      for (size_t i = bookmarks.size(); i-- > 0;) {
        ASSERT_EQ(c->SetToBookmark(bookmarks[i].data(), size), 0);
        ASSERT_EQ(c->RecordGet(0, record.data()), 0);
        EXPECT_EQ(sqltext::RowText(c, record), std::to_string(expected[i]));
      }
      EXPECT_EQ(c->GetDataDictionary()->GetFieldsDescriptor()->GetField(0)->GetName(), "V");
      if (id == 2) {
        auto* server = dynamic_cast<TvxServerBaseCursor*>(c);
        ASSERT_NE(server, nullptr);
        ASSERT_EQ(server->sbcRenameField(0, "W"), 0) << vxtest::PendingText();
      }
      c->Free();
    }
    st->Free();
  }
}

// An unquoted, unqualified name is looked up among the stored routines
// before the columns on every run of a prepared statement: a function of
// the column's name (in any case) answers while it is stored, the column
// again once it is dropped; another routine's name, a qualified or a
// quoted name leave the column.
TEST_F(SqlKeptResults, AStoredFunctionAndAColumnOfOneNameResolveOnEveryRun) {
  Exec("CREATE TABLE S (ID INTEGER, V INTEGER)");
  Exec("INSERT INTO S VALUES (1, 5)");
  TvxAbstractStatement* st = Prepare("SELECT V FROM S WHERE ID = ?");
  auto run = [&] {
    TvxAbstractCursor* c = Execute(st, 1);
    const Lines rows = Rows(c);
    if (c) c->Free();
    return rows;
  };
  const struct {
    const char* Create;  // nullptr: no routine
    const char* Drop;
    const char* Answer;
  } cases[] = {
      {nullptr, nullptr, "5"},
      {"CREATE FUNCTION Other() RETURNS INTEGER RETURN 7", "DROP FUNCTION Other", "5"},
      {"CREATE FUNCTION V() RETURNS INTEGER RETURN 42", "DROP FUNCTION V", "42"},
      {"CREATE FUNCTION v() RETURNS INTEGER RETURN 43", "DROP FUNCTION v", "43"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Create ? c.Create : "no routine");
    if (c.Create) Exec(c.Create);
    EXPECT_EQ(run(), Lines{c.Answer});
    EXPECT_EQ(run(), Lines{c.Answer});
    EXPECT_EQ(Query("SELECT V FROM S WHERE ID = 1"), Lines{c.Answer});
    EXPECT_EQ(Query("SELECT S.V FROM S WHERE ID = 1"), Lines{"5"});
    EXPECT_EQ(Query("SELECT \"V\" FROM S WHERE ID = 1"), Lines{"5"});
    if (c.Drop) Exec(c.Drop);
    EXPECT_EQ(run(), Lines{"5"});
  }
  st->Free();
}

// A resolver of a class of its own, answering a function of its name
// while switched on: nothing tells anyone when it starts or stops.
class TSwitchedResolver : public TvxBaseSqlFunctionResolver {
 public:
  TSwitchedResolver() : TvxBaseSqlFunctionResolver(nullptr), node_(std::make_unique<TsfPI>()) {}
  TvxSqlRootNode* FindFunction(const std::u16string& name, TvxBaseSqlFunctionResolver*& resolver) override {
    resolver = nullptr;
    if (!On || vxWideStringToString(name) != "ZV") return nullptr;
    resolver = this;
    return node_.get();
  }
  bool On = false;

 private:
  std::unique_ptr<TsfPI> node_;
};

// Whatever makes a function of a column's name known between two runs of
// a kept binding (a function registered with the server, a stored function
// of another session, a resolver that answers from a state of its own) or
// takes it away again, the next run of a prepared SELECT and UPDATE
// answers as the same text prepared anew.
TEST_F(SqlKeptResults, AFunctionOfAColumnsNameMadeOrGoneBetweenRunsIsSeen) {
  Exec("CREATE TABLE S (ID INTEGER, ZV INTEGER); CREATE UNIQUE INDEX SID ON S (ID); "
       "INSERT INTO S VALUES (1, 5), (2, 6)");
  TvxAbstractSession* other = nullptr;
  TvxAbstractDatabase* otherDb = OpenInOtherSession(other);
  ASSERT_NE(otherDb, nullptr);
  auto otherRun = [&](const std::string& text) {
    EXPECT_EQ(RunOn(otherDb, text), 0) << text << ": " << vxtest::PendingText();
  };
  const std::string select = "SELECT ZV FROM S WHERE ID = ?";
  const std::string update = "UPDATE S SET ZV = ZV + 1 WHERE ID = ?";
  TvxAbstractStatement* keptSelect = Prepare(select);
  TvxAbstractStatement* keptUpdate = Prepare(update);
  auto selectRows = [&](TvxAbstractStatement* st) {
    TvxAbstractCursor* c = Execute(st, 1);
    const Lines rows = Rows(c);
    if (c) c->Free();
    return rows;
  };
  // S after the update with ID = 2, in a transaction rolled back after.
  auto updatedRows = [&](TvxAbstractStatement* st) {
    Exec("START TRANSACTION");
    TvxAbstractCursor* c = Execute(st, 2);
    if (c) c->Free();
    const Lines rows = Query("SELECT ID, ZV FROM S ORDER BY ID");
    Exec("ROLLBACK");
    return rows;
  };
  // Each statement twice (the second run keeps the binding the first made),
  // then against the same text prepared anew.
  auto expectAsPreparedAnew = [&](const Lines& answer) {
    for (int run = 0; run < 2; ++run) {
      SCOPED_TRACE("run " + std::to_string(run));
      EXPECT_EQ(selectRows(keptSelect), answer);
      TvxAbstractStatement* fresh = Prepare(select);
      EXPECT_EQ(selectRows(fresh), answer);
      fresh->Free();
      const Lines kept = updatedRows(keptUpdate);
      fresh = Prepare(update);
      EXPECT_EQ(kept, updatedRows(fresh));
      fresh->Free();
    }
  };
  // A function registered with the server, switched on and off (a removed
  // entry frees its node, which a binding may still hold).
  TvxInternalSqlFunctionResolver* internal = vxServerWideResolverHub()->GetInternalResolver();
  internal->AddInternalFunction(u"ZV", std::make_unique<TsfPI>());
  std::vector<std::string> enabled;
  internal->SaveEnabled(enabled);
  auto enableZV = [&](bool on) {
    std::vector<std::string> list = enabled;
    for (std::string& line : list)
      if (line.rfind("ZV=", 0) == 0) line = on ? "ZV=1" : "ZV=0";
    internal->LoadEnabled(list);
  };
  enableZV(false);
  auto* switched = new TSwitchedResolver;
  const std::string pi = Query("SELECT PI() FROM S WHERE ID = 1").at(0);
  struct TCase {
    const char* Name;
    std::function<void()> Make, Take;
    std::string Answer;  // of the SELECT while the function is there
    bool OwnResolver;    // the resolver of its own is a member of the server-wide hub meanwhile
  };
  const TCase cases[] = {
      {"registered with the server", [&] { enableZV(true); }, [&] { enableZV(false); }, pi, false},
      {"stored by another session", [&] { otherRun("CREATE FUNCTION ZV() RETURNS INTEGER RETURN 42"); },
       [&] { otherRun("DROP FUNCTION ZV"); }, "42", false},
      {"stored by this session", [&] { Exec("CREATE FUNCTION zv() RETURNS INTEGER RETURN 43"); },
       [&] { Exec("DROP FUNCTION zv"); }, "43", false},
      {"answered by a resolver of its own", [&] { switched->On = true; }, [&] { switched->On = false; }, pi, true},
  };
  expectAsPreparedAnew(Lines{"5"});
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    if (c.OwnResolver) TvxBaseResolverHub::AddResolver(vxServerWideResolverHub(), switched);
    expectAsPreparedAnew(Lines{"5"});
    c.Make();
    expectAsPreparedAnew(Lines{c.Answer});
    c.Take();
    expectAsPreparedAnew(Lines{"5"});
    if (c.OwnResolver) TvxBaseResolverHub::RemoveResolver(vxServerWideResolverHub(), switched);
  }
  switched->Free();
  keptSelect->Free();
  keptUpdate->Free();
  internal->RemoveInternalFunction(u"ZV");
  otherDb->Free();
  other->Free();
}

// A function taken off the server while prepared statements are bound to
// it: the statements are still run and freed soundly. One that read a
// column of the function's name reads the column again; one that called
// the function fails its run with a message, as the text prepared anew
// does.
TEST_F(SqlKeptResults, AFunctionRemovedFromTheServerLeavesStatementsBoundToItSound) {
  Exec("CREATE TABLE S (ID INTEGER, ZV INTEGER); CREATE UNIQUE INDEX SID ON S (ID); INSERT INTO S VALUES (1, 5)");
  TvxInternalSqlFunctionResolver* internal = vxServerWideResolverHub()->GetInternalResolver();
  internal->AddInternalFunction(u"ZV", std::make_unique<TsfPI>());
  internal->AddInternalFunction(u"ZW", std::make_unique<TsfPI>());
  const std::string pi = Query("SELECT PI() FROM S WHERE ID = 1").at(0);
  TvxAbstractStatement* column = Prepare("SELECT ZV FROM S WHERE ID = ?");
  TvxAbstractStatement* call = Prepare("SELECT ZW() FROM S WHERE ID = ?");
  for (TvxAbstractStatement* st : {column, call}) {
    TvxAbstractCursor* c = Execute(st, 1);
    EXPECT_EQ(Rows(c), Lines{pi});
    if (c) c->Free();
  }
  internal->RemoveInternalFunction(u"ZV");
  internal->RemoveInternalFunction(u"ZW");
  for (int run = 0; run < 2; ++run) {
    TvxAbstractCursor* c = Execute(column, 1);
    EXPECT_EQ(Rows(c), Lines{"5"});
    if (c) c->Free();
    TvxMemoryStream reply;
    TvxAbstractCursor* failed = nullptr;
    EXPECT_NE(call->Execute(failed, TvxServerOpenMode::ReadOnly, &reply), 0);
    EXPECT_FALSE(vxtest::PendingText().empty());
    if (failed) failed->Free();
  }
  column->Free();
  call->Free();
  TvxAbstractStatement* fresh = nullptr;
  ASSERT_EQ(database_->StatementAlloc(fresh, 0), 0);
  TvxMemoryStream prep, reply;
  TvxAbstractCursor* cursor = nullptr;
  int32_t r = fresh->Prepare(TvxPrepareMode::Sql, u"SELECT ZW() FROM S WHERE ID = 1", &prep);
  if (r == 0) r = fresh->Execute(cursor, TvxServerOpenMode::ReadOnly, &reply);
  EXPECT_NE(r, 0);
  if (cursor) cursor->Free();
  fresh->Free();
}

// A work area of a given size that counts the areas alive.
struct TCountedArea final : TvxSqlKeptArea {
  explicit TCountedArea(size_t bytes, int& alive) : Size(bytes), Alive(alive) { ++Alive; }
  ~TCountedArea() override { --Alive; }
  size_t Bytes() const override { return Size; }
  size_t Size;
  int& Alive;
};

// The database's kept work area: the query that takes it holds it alone
// (a second take meanwhile finds none); one handed back is kept up to the
// bound and freed past it; a kept one replaced by the next handed back is
// freed, and one no statement took is freed after a few statements, or
// with the database's resources.
TEST_F(SqlKeptResults, AKeptWorkAreaIsHeldByOneQueryAndBoundedInSizeAndTime) {
  Exec("CREATE TABLE T1 (ID INTEGER)");
  TvxSqlDatabaseProxy* proxy = GetSqlDatabaseProxy(database_, 2048, 0);
  int alive = 0;
  const struct {
    size_t Bytes;
    bool Kept;
  } sizes[] = {{0, true}, {4096, true}, {TvxSqlDatabaseProxy::KeptAreaBytes, true},
               {TvxSqlDatabaseProxy::KeptAreaBytes + 1, false}, {size_t{1} << 40, false}};
  for (const auto& c : sizes) {
    SCOPED_TRACE(c.Bytes);
    auto area = std::make_unique<TCountedArea>(c.Bytes, alive);
    TvxSqlKeptArea* given = area.get();
    proxy->sdpKeepArea(std::move(area));
    EXPECT_EQ(proxy->sdpHasKeptArea(), c.Kept);
    EXPECT_EQ(alive, c.Kept ? 1 : 0);
    std::unique_ptr<TvxSqlKeptArea> taken = proxy->sdpTakeKeptArea();
    EXPECT_EQ(taken.get(), c.Kept ? given : nullptr);
    EXPECT_FALSE(proxy->sdpHasKeptArea());
    EXPECT_EQ(proxy->sdpTakeKeptArea(), nullptr);  // held by the first taker alone
    taken.reset();
    EXPECT_EQ(alive, 0);
  }
  // The next area handed back takes the kept one's place.
  proxy->sdpKeepArea(std::make_unique<TCountedArea>(100, alive));
  proxy->sdpKeepArea(std::make_unique<TCountedArea>(200, alive));
  EXPECT_EQ(alive, 1);
  // Statements that take none: kept for a few, then freed.
  Exec("SELECT COUNT(*) FROM T1");
  EXPECT_EQ(alive, 1);
  for (int32_t i = 0; i < TvxSqlDatabaseProxy::KeptAreaIdle; ++i) Exec("SELECT COUNT(*) FROM T1");
  EXPECT_EQ(alive, 0);
  EXPECT_FALSE(proxy->sdpHasKeptArea());
  // Statements between a take and its hand-back do not count against it.
  for (int32_t i = 0; i < TvxSqlDatabaseProxy::KeptAreaIdle; ++i) Exec("SELECT COUNT(*) FROM T1");
  proxy->sdpKeepArea(std::make_unique<TCountedArea>(100, alive));
  Exec("SELECT COUNT(*) FROM T1");
  EXPECT_EQ(alive, 1);
  // The database's resources released: freed, and none kept from then on.
  proxy->sdpFreeResources();
  EXPECT_EQ(alive, 0);
  proxy->sdpKeepArea(std::make_unique<TCountedArea>(100, alive));
  EXPECT_EQ(alive, 0);
}

// The proxy of a result, shelved beside its kept table, serves the next
// result of that definition, another statement's too: two prepared
// statements over two tables and a text over the first, whose results
// share one definition, run in turn, each answering its own row (Null and
// values in turn, so a value left in a reused record buffer would show)
// under the column's name and type, all in one kept table under one
// shelved proxy; a result still read when the next is made leaves that
// one a table (and a proxy) of its own, and both serve later runs.
TEST_F(SqlKeptResults, AShelvedProxyServesTheNextResultOfItsDefinition) {
  Exec("CREATE TABLE PA (ID INTEGER, V INTEGER)");
  Exec("CREATE TABLE PB (ID INTEGER, V INTEGER)");
  Exec("INSERT INTO PA VALUES (1, 11), (2, NULL), (3, 13)");
  Exec("INSERT INTO PB VALUES (1, NULL), (2, 22), (3, NULL)");
  TvxSqlDatabaseProxy* proxy = GetSqlDatabaseProxy(database_, 2048, 0);
  TvxAbstractStatement* a = Prepare("SELECT V FROM PA WHERE ID = ?");
  TvxAbstractStatement* b = Prepare("SELECT V FROM PB WHERE ID = ?");
  const std::map<std::pair<char, int>, std::string> model = {
      {{'a', 1}, "11"}, {{'a', 2}, "-"}, {{'a', 3}, "13"}, {{'b', 1}, "-"}, {{'b', 2}, "22"}, {{'b', 3}, "-"}};
  // Runs statement `which` ('t': the text over PA) for `id`; the caller frees the cursor.
  auto run = [&](char which, int id) {
    if (which == 't') {
      TvxAbstractStatement* st = Prepare("SELECT V FROM PA WHERE ID = " + std::to_string(id));
      TvxMemoryStream reply;
      TvxAbstractCursor* cursor = nullptr;
      EXPECT_EQ(st->Execute(cursor, TvxServerOpenMode::ReadOnly, &reply), 0) << vxtest::PendingText();
      st->Free();
      return cursor;
    }
    return Execute(which == 'a' ? a : b, id);
  };
  auto check = [&](TvxAbstractCursor* cursor, char which, int id) {
    ASSERT_NE(cursor, nullptr);
    const std::string expected = model.at({which == 'b' ? 'b' : 'a', id});
    EXPECT_EQ(Rows(cursor), Lines{expected});
    EXPECT_EQ(RowsBackwards(cursor), Lines{expected});
    TvxFieldsDescriptor* fields = cursor->GetDataDictionary()->GetFieldsDescriptor();
    ASSERT_EQ(fields->Count(), 1);
    EXPECT_EQ(fields->GetField(0)->GetName(), "V");
    EXPECT_EQ(fields->GetField(0)->GetFieldType(), vxtInt32);
  };
  std::string first;
  for (int i = 0; i < 12; ++i) {
    const char which = "abt"[i % 3];
    const int id = 1 + (i * 2) % 3;
    SCOPED_TRACE(std::string(1, which) + " " + std::to_string(id));
    TvxAbstractCursor* cursor = run(which, id);
    check(cursor, which, id);
    if (i == 0) first = TableOf(cursor);
    EXPECT_EQ(TableOf(cursor), first);
    EXPECT_EQ(proxy->sdpKeptResultCount(), 1u);
    EXPECT_EQ(proxy->sdpShelvedProxyCount(), 1u);
    cursor->Free();
  }
  // A result still read: the next one gets a table and a proxy of its own.
  TvxAbstractCursor* held = run('a', 3);
  TvxAbstractCursor* next = run('b', 2);
  EXPECT_NE(TableOf(next), TableOf(held));
  EXPECT_EQ(proxy->sdpKeptResultCount(), 2u);
  EXPECT_EQ(proxy->sdpShelvedProxyCount(), 2u);
  check(next, 'b', 2);
  check(held, 'a', 3);
  held->Free();
  next->Free();
  for (int i = 0; i < 4; ++i) {
    TvxAbstractCursor* c1 = run('b', 1 + i % 3);
    TvxAbstractCursor* c2 = run('a', 1 + (i + 1) % 3);
    check(c1, 'b', 1 + i % 3);
    check(c2, 'a', 1 + (i + 1) % 3);
    c1->Free();
    c2->Free();
    EXPECT_EQ(proxy->sdpKeptResultCount(), 2u);
    EXPECT_EQ(proxy->sdpShelvedProxyCount(), 2u);
  }
  a->Free();
  b->Free();
  // The database's resources released: the kept tables go with their proxies.
  proxy->sdpFreeResources();
  EXPECT_EQ(proxy->sdpKeptResultCount(), 0u);
}

// What happens between two runs of a prepared statement leaves the next
// result (ordered by a text column) right, whether it takes the shelved
// proxy or not: the reader
// renamed the result's field (the definition changed: a new proxy), the
// source column got another type (another definition: another table), the
// run inside a transaction (a table of its own, nothing shelved) before
// one after its rollback, and a run that failed midway (its proxy freed,
// the table kept) before one that succeeds.
TEST_F(SqlKeptResults, ARunAfterAChangeOrAFailureAnswersRightWithOrWithoutTheShelvedProxy) {
  TvxSqlDatabaseProxy* proxy = GetSqlDatabaseProxy(database_, 2048, 0);
  // One result definition (V INTEGER) for all cases but the retyped one:
  // they take one another's kept table and proxy.
  const struct {
    const char* Name;
    std::function<void(TvxAbstractCursor*)> Between;  // given the first run's cursor, still open
    const char* Type;                                  // the column's type after the change
    const char* Row;                                   // the second run's row (ID 2)
  } cases[] = {
      {"field renamed by the reader",
       [](TvxAbstractCursor* c) {
         auto* server = dynamic_cast<TvxServerBaseCursor*>(c);
         ASSERT_NE(server, nullptr);
         ASSERT_EQ(server->sbcRenameField(0, "W"), 0) << vxtest::PendingText();
       },
       "INTEGER", "20,b"},
      {"source column retyped",
       [this](TvxAbstractCursor*) { Exec("ALTER TABLE PC ALTER COLUMN V CAST AS BIGINT IGNORE"); }, "BIGINT", "20,b"},
      {"run in a transaction rolled back", [](TvxAbstractCursor*) {}, "INTEGER", "20,b"},
      {"run failed midway", [](TvxAbstractCursor*) {}, "INTEGER", "20,b"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    Exec("CREATE TABLE PC (ID INTEGER, V INTEGER, S VARCHAR(8))");
    Exec("INSERT INTO PC VALUES (1, 10, 'a'), (2, 20, 'b'), (3, NULL, 'c')");
    // A text column ordered by: its field proxy's locale is used on every run.
    TvxAbstractStatement* st = Prepare("SELECT V, S FROM PC WHERE ID = ? ORDER BY S");
    TvxAbstractCursor* cursor = Execute(st, 1);
    ASSERT_NE(cursor, nullptr);
    EXPECT_EQ(Rows(cursor), Lines{"10,a"});
    c.Between(cursor);
    cursor->Free();
    const std::string name = c.Name;
    if (name == "run in a transaction rolled back") {
      Exec("START TRANSACTION");
      cursor = Execute(st, 3);
      EXPECT_EQ(Rows(cursor), Lines{"-,c"});
      Exec("ROLLBACK");
      EXPECT_EQ(Rows(cursor), Lines{"-,c"});
      cursor->Free();
    }
    if (name == "run failed midway") {
      TvxAbstractStatement* divide = Prepare("SELECT 100 / (V - ?) AS V, S FROM PC WHERE ID <= 2 ORDER BY S");
      TvxAbstractCursor* failed = nullptr;
      TvxSqlParamList params(1);
      params[0].ParamType = 1;
      params[0].DataType = vxtInt32;
      params[0].Value.assign(4, 0);
      const int32_t twenty = 20;
      std::memcpy(params[0].Value.data(), &twenty, 4);
      ASSERT_EQ(divide->SetParams(params.data(), 1), 0);
      TvxMemoryStream reply;
      EXPECT_NE(divide->Execute(failed, TvxServerOpenMode::ReadOnly, &reply), 0);
      EXPECT_EQ(failed, nullptr);
      divide->Free();
    }
    cursor = Execute(st, 2);
    ASSERT_NE(cursor, nullptr);
    EXPECT_EQ(Rows(cursor), Lines{c.Row});
    TvxFieldDescriptor* field = cursor->GetDataDictionary()->GetFieldsDescriptor()->GetField(0);
    EXPECT_EQ(field->GetName(), "V");
    EXPECT_EQ(std::string(c.Type) == "BIGINT", field->GetFieldType() == vxtInt64) << field->GetFieldType();
    cursor->Free();
    // And once more: the proxy shelved by the run before serves.
    cursor = Execute(st, 3);
    EXPECT_EQ(Rows(cursor), Lines{"-,c"});
    EXPECT_EQ(cursor->GetDataDictionary()->GetFieldsDescriptor()->GetField(0)->GetName(), "V");
    EXPECT_GE(proxy->sdpShelvedProxyCount(), 1u);
    cursor->Free();
    st->Free();
    Exec("DROP TABLE PC");
  }
}

}  // namespace
