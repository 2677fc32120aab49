// Tests of vxsrServerTableCursor (rows a result cursor holds in memory) and
// vxsqlProxiesTable (HoldResultRows) through SELECT statements: every
// result shape read through every cursor step answers exactly as the same
// result stored in its table does, a step that needs the table stores the
// rows where the reader stood, and no transaction of the reader takes them
// back.
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "sql_text_util.h"
#include "vxsqlProxiesTable.h"
#include "vxsrServerTableCursor.h"

namespace {

using sqltext::RowText;
using sqltext::SqlTextFixture;
using Lines = std::vector<std::string>;

// Sets the bound of held results for one scope.
struct THeldBound {
  size_t Saved;
  explicit THeldBound(size_t bytes) : Saved(vxSqlHeldResultBytes) { vxSqlHeldResultBytes = bytes; }
  ~THeldBound() { vxSqlHeldResultBytes = Saved; }
};

bool Holds(TvxAbstractCursor* c) {
  auto* table = dynamic_cast<TvxServerTableCursor*>(c);
  return table && table->tcHoldsRows();
}

class SqlHeldResults : public SqlTextFixture {
 protected:
  void SetUp() override {
    SqlTextFixture::SetUp();
    Exec("CREATE TABLE H (ID INTEGER, V INTEGER, S VARCHAR(12), B CLOB)");
    Exec("CREATE UNIQUE INDEX HID ON H (ID)");
    std::string insert = "INSERT INTO H (ID, V, S) VALUES ";
    for (int id = 1; id <= 120; ++id)
      insert += (id > 1 ? ", (" : "(") + std::to_string(id) + ", " +
                (id % 7 == 0 ? std::string("NULL") : std::to_string((id * 37) % 50)) + ", " +
                (id % 5 == 0 ? std::string("NULL") : "'s" + std::to_string(id) + "'") + ")";
    Exec(insert);
    Exec("UPDATE H SET B = 'blob ' || S WHERE ID <= 3");
  }

  // What a reader sees stepping through the cursor every way it can: the
  // codes at both edges, the rows forwards and backwards, the current
  // record, the record count, a bookmark taken and gone back to, and the
  // result's field names and types.
  static Lines Transcript(TvxAbstractCursor* c) {
    Lines out;
    TvxFieldsDescriptor* fields = c->GetDataDictionary()->GetFieldsDescriptor();
    std::string layout;
    for (int32_t i = 0; i < fields->Count(); ++i)
      layout += fields->GetField(i)->GetName() + ":" + std::to_string(fields->GetField(i)->GetFieldType()) + " ";
    out.push_back(layout);
    std::vector<uint8_t> record(static_cast<size_t>(fields->GetRecordLength()));
    auto step = [&](const char* what, int32_t code) {
      out.push_back(std::string(what) + " " + std::to_string(code) + (code == 0 ? " " + RowText(c, record) : ""));
    };
    step("get at start", c->RecordGet(0, record.data()));
    step("prior at start", c->RecordGetPrior(0, record.data()));
    int32_t code = 0;
    while ((code = c->RecordGetNext(0, record.data())) == 0) step("next", 0);
    step("next past end", code);
    step("next at end", c->RecordGetNext(0, record.data()));
    step("get at end", c->RecordGet(0, record.data()));
    while ((code = c->RecordGetPrior(0, record.data())) == 0) step("prior", 0);
    step("prior past start", code);
    step("next from start", c->RecordGetNext(0, record.data()));
    step("next", c->RecordGetNext(0, record.data()));
    step("get", c->RecordGet(0, nullptr));
    step("get", c->RecordGet(0, record.data()));
    uint32_t count = 0;
    step("count", c->GetRecordCount(count));
    out.push_back("records " + std::to_string(count));
    std::vector<uint8_t> bookmark(64);
    step("bookmark", c->GetBookmark(bookmark.data(), static_cast<int32_t>(bookmark.size())));
    step("next", c->RecordGetNext(0, record.data()));
    step("to bookmark", c->SetToBookmark(bookmark.data(), static_cast<int32_t>(bookmark.size())));
    step("get", c->RecordGet(0, record.data()));
    step("to end", c->SetToEnd());
    step("prior from end", c->RecordGetPrior(0, record.data()));
    step("modify", c->RecordModify(record.data(), true));
    return out;
  }

  // The statement's result held (bound as given) and stored (bound 0): both
  // transcripts, and whether the first cursor held its rows after Execute.
  struct TBoth {
    Lines Held, Stored;
    bool WasHeld = false;
  };
  TBoth Both(const std::string& sql, const std::function<Lines(TvxAbstractCursor*)>& read = Transcript) {
    TBoth both;
    {
      sqltext::TRun r = Run(sql);
      EXPECT_EQ(r.Code, 0) << sql << ": " << r.Error;
      if (!r.Cursor) return both;
      both.WasHeld = Holds(r.Cursor);
      both.Held = read(r.Cursor);
    }
    THeldBound none(0);
    sqltext::TRun r = Run(sql);
    EXPECT_EQ(r.Code, 0) << sql << ": " << r.Error;
    if (!r.Cursor) return both;
    EXPECT_FALSE(Holds(r.Cursor));
    both.Stored = read(r.Cursor);
    return both;
  }
};

// Results of every shape: those whose rows nothing reads before the caller
// are held (one row, no row, many rows in the order an index or an
// in-memory sort gives, TOP without ORDER BY, NULLs and texts, text
// statements and a second run that takes the kept table), the others are
// stored as before (DISTINCT, TOP after a sort, BLOBs, results past the
// bound, a result stored by INTO); every one reads the same either way.
TEST_F(SqlHeldResults, EveryShapeReadsAsTheStoredResultDoes) {
  const struct {
    const char* Sql;
    bool Held;
  } cases[] = {
      {"SELECT V FROM H WHERE ID = 5", true},
      {"SELECT V FROM H WHERE ID = 7", true},  // NULL
      {"SELECT V FROM H WHERE ID = 5", true},  // the kept table again
      {"SELECT ID, S FROM H WHERE ID = 500", false},
      {"SELECT ID, V, S FROM H WHERE ID >= 10 AND ID < 40 ORDER BY V, ID", true},
      {"SELECT ID, V FROM H WHERE ID >= 10 AND ID < 40 ORDER BY ID DESC", true},
      {"SELECT TOP 3 ID, S FROM H WHERE ID > 100", true},
      {"SELECT TOP 3 ID, V FROM H ORDER BY V DESC, ID", false},
      {"SELECT DISTINCT V FROM H WHERE ID < 30", false},
      {"SELECT ID, B FROM H WHERE ID <= 3", false},
      {"SELECT ID * 2 AS D, S || 'x' AS T FROM H WHERE ID BETWEEN 3 AND 6", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Sql);
    const TBoth both = Both(c.Sql);
    EXPECT_EQ(both.WasHeld, c.Held);
    EXPECT_EQ(both.Held, both.Stored);
    EXPECT_GT(both.Held.size(), 10u);
  }
  // Past the bound: stored.
  THeldBound small(64);
  const TBoth both = Both("SELECT ID, V, S FROM H WHERE ID >= 10 AND ID < 40 ORDER BY V, ID");
  EXPECT_FALSE(both.WasHeld);
  EXPECT_EQ(both.Held, both.Stored);
}

// A step that needs the table (a bookmark, a record count, a clone, a
// filter, a batch read) stores the rows and leaves the cursor where the
// reader stood among them: at the beginning, on the second row, at the end.
TEST_F(SqlHeldResults, AStepThatNeedsTheTableStoresTheRowsWhereTheReaderStood) {
  const std::string sql = "SELECT ID, S FROM H WHERE ID >= 20 AND ID < 25";
  using TStep = std::function<std::string(TvxAbstractCursor*)>;
  const struct {
    const char* Name;
    TStep Step;
  } steps[] = {
      {"bookmark",
       [](TvxAbstractCursor* c) {
         std::vector<uint8_t> b(64);
         return std::to_string(c->GetBookmark(b.data(), 64));
       }},
      {"count",
       [](TvxAbstractCursor* c) {
         uint32_t n = 0;
         const int32_t r = c->GetRecordCount(n);
         return std::to_string(r) + "/" + std::to_string(n);
       }},
      {"clone",
       [](TvxAbstractCursor* c) {
         TvxAbstractCursor* clone = nullptr;
         const int32_t r = c->CursorClone(TvxServerOpenMode::ReadOnly, clone);
         const Lines rows = sqltext::Rows(clone);
         if (clone) clone->Free();
         std::string all;
         for (const std::string& row : rows) all += row + ";";
         return std::to_string(r) + " " + all;
       }},
      {"batch",
       [](TvxAbstractCursor* c) {
         TvxMemoryStream reply;
         const int32_t r = c->RecordGetBatch(2, 0, &reply, -1, true);
         return std::to_string(r) + " " + std::to_string(reply.GetSize());
       }},
  };
  for (int before = 0; before <= 6; before += 2) {
    for (const auto& s : steps) {
      SCOPED_TRACE(std::string(s.Name) + " after " + std::to_string(before) + " steps");
      auto read = [&](TvxAbstractCursor* c) {
        Lines out;
        std::vector<uint8_t> record(
            static_cast<size_t>(c->GetDataDictionary()->GetFieldsDescriptor()->GetRecordLength()));
        for (int i = 0; i < before; ++i) out.push_back(std::to_string(c->RecordGetNext(0, record.data())));
        out.push_back(s.Step(c));
        EXPECT_FALSE(Holds(c));
        int32_t code = 0;
        while ((code = c->RecordGetNext(0, record.data())) == 0) out.push_back(RowText(c, record));
        out.push_back(std::to_string(code));
        while ((code = c->RecordGetPrior(0, record.data())) == 0) out.push_back(RowText(c, record));
        out.push_back(std::to_string(code));
        return out;
      };
      const TBoth both = Both(sql, read);
      EXPECT_TRUE(both.WasHeld);
      EXPECT_EQ(both.Held, both.Stored);
    }
  }
}

// Each of the three ways into a cursor stores held rows before it goes on,
// whichever operation comes through it: a public operation that reaches
// neither the table's data nor the position (releasing record locks), an
// own operation called directly that only moves the position (to the end),
// and a caller taking the access bracket itself (as background tasks do).
TEST_F(SqlHeldResults, EveryWayIntoTheCursorStoresTheRowsFirst) {
  const std::string sql = "SELECT ID, S FROM H WHERE ID >= 40 AND ID < 44";
  using TStep = std::function<std::string(TvxAbstractCursor*)>;
  const struct {
    const char* Name;
    TStep Step;
  } steps[] = {
      {"frame", [](TvxAbstractCursor* c) { return std::to_string(c->RecordRelLock(true)); }},
      {"position",
       [](TvxAbstractCursor* c) {
         dynamic_cast<TvxServerTableCursor*>(c)->sbcSetToEnd();
         return std::string("end");
       }},
      {"access bracket",
       [](TvxAbstractCursor* c) {
         auto* table = dynamic_cast<TvxServerTableCursor*>(c);
         const int32_t r = table->sbcBeginAccess(false, false);
         if (r == 0) table->sbcEndAccess();
         return std::to_string(r);
       }},
  };
  for (const auto& s : steps) {
    SCOPED_TRACE(s.Name);
    auto read = [&](TvxAbstractCursor* c) {
      Lines out;
      std::vector<uint8_t> record(
          static_cast<size_t>(c->GetDataDictionary()->GetFieldsDescriptor()->GetRecordLength()));
      out.push_back(std::to_string(c->RecordGetNext(0, record.data())));
      out.push_back(std::to_string(c->RecordGetNext(0, record.data())));
      out.push_back(s.Step(c));
      EXPECT_FALSE(Holds(c));
      int32_t code = 0;
      while ((code = c->RecordGetPrior(0, record.data())) == 0) out.push_back(RowText(c, record));
      out.push_back(std::to_string(code));
      while ((code = c->RecordGetNext(0, record.data())) == 0) out.push_back(RowText(c, record));
      out.push_back(std::to_string(code));
      return out;
    };
    const TBoth both = Both(sql, read);
    EXPECT_TRUE(both.WasHeld);
    EXPECT_EQ(both.Held, both.Stored);
    EXPECT_GE(both.Held.size(), 10u);
  }
}

// Runs of one result shape take the same kept table, emptied for each run
// only when a run wrote it: held runs, stored runs, runs whose held rows a
// reader stored, and a reader still holding its cursor while the next run
// goes, in every order, each answer only its own rows.
TEST_F(SqlHeldResults, RunsOfOneShapeInAnyOrderAnswerOnlyTheirRows) {
  const auto sqlOf = [](int first) {
    return "SELECT ID, S FROM H WHERE ID >= " + std::to_string(first) + " AND ID < " + std::to_string(first + 3);
  };
  const auto expected = [](int first) {
    Lines rows;
    for (int id = first; id < first + 3; ++id)
      rows.push_back(std::to_string(id) + "," + (id % 5 == 0 ? std::string("-") : "s" + std::to_string(id)));
    return rows;
  };
  enum class TRunKind { Held, Stored, HeldThenStoredByReader };
  const TRunKind order[] = {TRunKind::Held,   TRunKind::Held,   TRunKind::Stored, TRunKind::Held,
                            TRunKind::HeldThenStoredByReader, TRunKind::Held,   TRunKind::Stored,
                            TRunKind::Stored, TRunKind::Held,   TRunKind::HeldThenStoredByReader};
  int first = 1;
  for (const TRunKind kind : order) {
    SCOPED_TRACE("rows from " + std::to_string(first));
    std::optional<THeldBound> none;
    if (kind == TRunKind::Stored) none.emplace(0);
    sqltext::TRun r = Run(sqlOf(first));
    ASSERT_EQ(r.Code, 0) << r.Error;
    EXPECT_EQ(Holds(r.Cursor), kind != TRunKind::Stored);
    if (kind == TRunKind::HeldThenStoredByReader) {
      uint32_t count = 0;
      EXPECT_EQ(r.Cursor->GetRecordCount(count), 0) << vxtest::PendingText();
      EXPECT_EQ(count, 3u);
      EXPECT_FALSE(Holds(r.Cursor));
    }
    EXPECT_EQ(sqltext::Rows(r.Cursor), expected(first));
    first += 7;
  }
  // A reader keeping its result while the shape runs again: a table of its
  // own for each run, the kept one again once the readers are gone.
  {
    sqltext::TRun kept = Run(sqlOf(50));
    ASSERT_EQ(kept.Code, 0) << kept.Error;
    {
      THeldBound none(0);
      sqltext::TRun again = Run(sqlOf(60));
      ASSERT_EQ(again.Code, 0) << again.Error;
      EXPECT_EQ(sqltext::Rows(again.Cursor), expected(60));
    }
    EXPECT_EQ(sqltext::Rows(kept.Cursor), expected(50));
  }
  sqltext::TRun last = Run(sqlOf(70));
  ASSERT_EQ(last.Code, 0) << last.Error;
  EXPECT_TRUE(Holds(last.Cursor));
  EXPECT_EQ(sqltext::Rows(last.Cursor), expected(70));
}

// The rows stored while the reader's transaction runs are not that
// transaction's: rolled back, the result keeps them, and the table the
// reader changed in it is back as it was.
TEST_F(SqlHeldResults, RowsStoredInsideTheReadersTransactionOutliveItsRollback) {
  sqltext::TRun r = Run("SELECT ID, V FROM H WHERE ID >= 30 AND ID < 34 ORDER BY ID");
  ASSERT_EQ(r.Code, 0) << r.Error;
  ASSERT_TRUE(Holds(r.Cursor));
  Exec("START TRANSACTION");
  Exec("UPDATE H SET V = 0 WHERE ID = 30");
  uint32_t count = 0;
  EXPECT_EQ(r.Cursor->GetRecordCount(count), 0) << vxtest::PendingText();
  EXPECT_EQ(count, 4u);
  EXPECT_FALSE(Holds(r.Cursor));
  Exec("ROLLBACK");
  EXPECT_EQ(sqltext::Rows(r.Cursor), (Lines{"30,10", "31,47", "32,34", "33,21"}));
  EXPECT_EQ(Query("SELECT V FROM H WHERE ID = 30"), Lines{"10"});
}

}  // namespace
