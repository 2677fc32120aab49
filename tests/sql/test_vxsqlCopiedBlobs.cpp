// Tests of vxsqlProxiesRecordCopier (a BLOB copied into a result as a link)
// and vxsrBlobKeeper (what a result keeps of the linked BLOBs) through SQL
// text: a copied query result keeps the BLOB values it was made with,
// whatever other sessions or its own session do to the table afterwards.
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "sql_text_util.h"
#include "vxsdFieldType.h"
#include "vxsrBlobKeeper.h"
#include "vxsrServerTable.h"
#include "vxsrServerTableCursor.h"

namespace {

using sqltext::SqlTextFixture;
using Lines = std::vector<std::string>;

bool CopiedIsBlobType(int type) {
  return type == vxtBlob || type == vxtBlobMemo || type == vxtBlobGraphic || type == vxtBlobWideMemo;
}

// A value as the rows show it: short ones whole, long ones by length, a
// hash and their first bytes.
std::string CopiedShown(const std::string& bytes) {
  if (bytes.size() <= 24) return bytes;
  uint64_t h = 1469598103934665603ull;
  for (unsigned char c : bytes) h = (h ^ c) * 1099511628211ull;
  return bytes.substr(0, 8) + "..(" + std::to_string(bytes.size()) + ", " + std::to_string(h % 100000) + ")";
}

// Every row of a result, its fields joined by "|" (Null "-"): BLOB fields
// read whole through the cursor - memos as their text, wide memos as their
// UTF-16 code units' low bytes, other BLOBs in hex - and a failed read as
// "error <code>".
Lines CopiedRows(TvxAbstractCursor* c) {
  Lines out;
  if (!c) return out;
  TvxFieldsDescriptor* fields = c->GetDataDictionary()->GetFieldsDescriptor();
  std::vector<uint8_t> record(static_cast<size_t>(fields->GetRecordLength()));
  EXPECT_EQ(c->SetToBegin(), 0);
  while (c->RecordGetNext(0, record.data()) == 0) {
    std::string row;
    for (int32_t i = 0; i < fields->Count(); ++i) {
      if (i > 0) row += "|";
      const int type = fields->GetField(i)->GetFieldType();
      if (!CopiedIsBlobType(type)) {
        TvxVariant v;
        c->GetFieldAsVariant(record.data(), i, v);
        row += v.IsNull() ? "-" : v.AsString();
        continue;
      }
      uint64_t blob = 0;
      bool isNull = false;
      fields->GetRecordField(i, record.data(), &blob, isNull);
      if (isNull) {
        row += "-";
        continue;
      }
      uint32_t length = 0;
      TvxMemoryStream stream;
      int32_t r = c->BlobGetLength(i, length, blob, false);
      if (r == 0 && length > 0) r = c->BlobRead(i, 0, blob, length, &stream, false);
      if (r != 0) {
        row += "error " + std::to_string(r);
        continue;
      }
      const auto* p = static_cast<const uint8_t*>(stream.GetMemory());
      std::string bytes;
      static const char hex[] = "0123456789ABCDEF";
      for (int32_t k = 0; k < stream.GetSize(); ++k) {
        if (type == vxtBlobWideMemo) {
          if (k % 2 == 0) bytes += static_cast<char>(p[k]);
        } else if (type == vxtBlob || type == vxtBlobGraphic) {
          bytes += hex[p[k] >> 4];
          bytes += hex[p[k] & 15];
        } else {
          bytes += static_cast<char>(p[k]);
        }
      }
      row += CopiedShown(bytes);
    }
    out.push_back(row);
  }
  return out;
}

std::string CopiedRepeat(const std::string& unit, size_t times) {
  std::string s;
  for (size_t i = 0; i < times; ++i) s += unit + std::to_string(i % 10);
  return s;
}

// A table D of BLOB, CLOB and NCLOB values: small, larger than a block,
// empty and Null; a table E to join with, and a view over D.
class SqlCopiedBlobs : public SqlTextFixture {
 protected:
  void SetUp() override {
    SqlTextFixture::SetUp();
    MakeTables();
  }
  void TearDown() override {
    if (otherDb_) otherDb_->Free();
    if (other_) other_->Free();
    SqlTextFixture::TearDown();
  }
  void MakeTables() {
    Exec("CREATE TABLE d (id INTEGER, m CLOB, b BLOB, w NCLOB)");
    Exec("INSERT INTO d VALUES (1, 'alpha', X'0A0B', 'wide one')");
    Exec("INSERT INTO d VALUES (2, '" + CopiedRepeat("large memo ", 2000) + "', X'" + CopiedRepeat("ABCDEF0", 1500) +
         "', '" + CopiedRepeat("wide", 1500) + "')");
    Exec("INSERT INTO d VALUES (3, '', X'', '')");
    Exec("INSERT INTO d VALUES (4, NULL, NULL, NULL)");
    Exec("CREATE TABLE e (id INTEGER, t VARCHAR(10))");
    Exec("INSERT INTO e VALUES (1, 'e1'), (2, 'e2'), (3, 'e3'), (4, 'e4')");
    Exec("CREATE VIEW dv AS SELECT id, m, b, w FROM d WHERE id < 4");
  }
  // The tables as SetUp made them (whatever a case did to them).
  void RemakeTables() {
    for (const char* drop : {"DROP VIEW dv", "DROP TABLE d", "DROP TABLE e"}) Run(drop);
    MakeTables();
  }
  // Runs `text` in a second session on the same database.
  void Other(const std::string& text) {
    if (!otherDb_) otherDb_ = OpenInOtherSession(other_);
    ASSERT_NE(otherDb_, nullptr);
    EXPECT_EQ(RunOn(otherDb_, text), 0) << text << ": " << vxtest::PendingText();
  }
  // The keeper the result's links to D read through (nil without one).
  static TvxIntfPtr<TvxBlobKeeper> KeeperOf(TvxAbstractCursor* result) {
    auto* c = dynamic_cast<TvxServerTableCursor*>(result);
    if (!c || !c->GetRootTable()) return {};
    TvxIntfPtr<TvxBlobKeeper> found;
    for (const char* n : {"d", "D"})
      if (!found) found = c->GetRootTable()->srtLinkKeeper(n);
    return found;
  }

  TvxAbstractSession* other_ = nullptr;
  TvxAbstractDatabase* otherDb_ = nullptr;
};

// What keeps a result fast: its BLOBs stay links to D's BLOBs, read from D,
// until a change reaches one of them; then that BLOB alone is copied, and
// a change that closes D copies the rest. A result copied from a result
// (TOP) reads through the same keeper.
TEST_F(SqlCopiedBlobs, LinksStayLinksAndOnlyTheBlobsAChangeReachesAreCopied) {
  sqltext::TRun held = Run("SELECT id, m, b, w FROM d");
  ASSERT_EQ(held.Code, 0) << held.Error;
  const Lines before = CopiedRows(held.Cursor);
  TvxIntfPtr<TvxBlobKeeper> keeper = KeeperOf(held.Cursor);
  ASSERT_TRUE(keeper);
  EXPECT_EQ(keeper->bkKeptCount(), 6);  // rows 1 and 2, three BLOBs each
  EXPECT_EQ(keeper->bkCopyCount(), 0);
  sqltext::TRun top = Run("SELECT TOP 2 id, m FROM d");
  ASSERT_EQ(top.Code, 0) << top.Error;
  EXPECT_TRUE(KeeperOf(top.Cursor));
  Other("UPDATE d SET m = 'changed' WHERE id = 1");
  EXPECT_EQ(keeper->bkCopyCount(), 1);
  Other("UPDATE d SET id = 7 WHERE id = 2");  // the record changes, its BLOBs do not
  EXPECT_EQ(keeper->bkCopyCount(), 1);
  EXPECT_EQ(CopiedRows(held.Cursor), before);
  ASSERT_TRUE(keeper->bkRoot());
  Other("DROP VIEW dv");
  Other("DROP TABLE d");
  EXPECT_EQ(keeper->bkCopyCount(), 6);
  EXPECT_FALSE(keeper->bkRoot());
  EXPECT_EQ(CopiedRows(held.Cursor), before);
  EXPECT_EQ(CopiedRows(top.Cursor), Lines({"1|alpha", "2|large me..(24000, 23459)"}));
}

// A BLOB that is there but empty (not Null: a client of a version before
// 20000 keeps one) is kept as one, also when its row goes and other rows
// take its place.
TEST_F(SqlCopiedBlobs, AnEmptyBlobStaysEmpty) {
  TvxAbstractSession* older = nullptr;
  ASSERT_EQ(engine_->SessionOpenEx(older, "older", "", "test", 10000, 10000), 0);
  TvxAbstractDatabase* db = nullptr;
  ASSERT_EQ(older->DatabaseOpen(db, "Path", tmp_.Path(), nullptr, TvxServerOpenMode::ReadWrite,
                                TvxServerShareMode::Shared, 10000),
            0);
  TvxAbstractCursor* table = nullptr;
  ASSERT_EQ(db->OpenTable(table, "d", "", TvxServerOpenMode::ReadWrite, TvxServerShareMode::Shared, 10000, false), 0);
  TvxFieldsDescriptor* fields = table->GetDataDictionary()->GetFieldsDescriptor();
  std::vector<uint8_t> record(static_cast<size_t>(fields->GetRecordLength()));
  fields->InitRecord(record.data());
  const int32_t id = 9;
  fields->SetRecordField(0, record.data(), &id);
  uint64_t blob = 0;
  ASSERT_EQ(table->BlobCreate(1, blob), 0);
  fields->SetRecordField(1, record.data(), &blob);
  ASSERT_EQ(table->RecordInsert(0, record.data()), 0);
  table->Free();
  db->Free();
  older->Free();
  sqltext::TRun held = Run("SELECT id, m FROM d WHERE id = 9");
  ASSERT_EQ(held.Code, 0) << held.Error;
  ASSERT_EQ(CopiedRows(held.Cursor), Lines({"9|"}));
  Other("DELETE FROM d WHERE id = 9");
  Other("INSERT INTO d (id, m) VALUES (10, 'ten'), (11, 'eleven')");
  EXPECT_EQ(CopiedRows(held.Cursor), Lines({"9|"}));
}

// The fault: a held result of SELECT read another row's text once another
// session had deleted its row and inserted one that took its BLOB's place.
TEST_F(SqlCopiedBlobs, AHeldResultKeepsItsTextWhenAnotherRowTakesTheBlobsPlace) {
  Exec("CREATE TABLE t (id INTEGER, m CLOB)");
  Exec("INSERT INTO t VALUES (1, 'alpha')");
  sqltext::TRun held = Run("SELECT id, m FROM t");
  ASSERT_EQ(held.Code, 0) << held.Error;
  EXPECT_EQ(CopiedRows(held.Cursor), Lines({"1|alpha"}));
  Other("DELETE FROM t");
  EXPECT_EQ(CopiedRows(held.Cursor), Lines({"1|alpha"}));
  Other("INSERT INTO t VALUES (2, 'other row')");
  EXPECT_EQ(CopiedRows(held.Cursor), Lines({"1|alpha"}));
}

// Every result shape that copies rows, held while something changes D:
// other sessions and the result's own session, in and out of the
// transaction the result was made in, committed or rolled back, and table
// changes that close D. The result reads what a result of copied values
// (#B+) made at the same moment reads, before and after.
TEST_F(SqlCopiedBlobs, EveryResultShapeKeepsItsValuesWhateverChangesTheTable) {
  const std::string large2 = CopiedRepeat("other large ", 1800);
  const struct {
    const char* Name;
    const char* Sql;
  } shapes[] = {
      {"plain", "SELECT id, m, b, w FROM d"},
      {"where", "SELECT id, m, b, w FROM d WHERE id < 4"},
      {"join", "SELECT d.id, m, b, w, t FROM d JOIN e ON d.id = e.id WHERE e.id >= 1"},
      {"top", "SELECT TOP 3 id, m, b, w FROM d"},
      {"derived table", "SELECT x.id, x.m, x.b, x.w FROM (SELECT id, m, b, w FROM d WHERE id > 0) x"},
      {"view", "SELECT id, m, b, w FROM dv"},
      {"order by", "SELECT id, m, b, w FROM d ORDER BY id DESC"},
  };
  const struct {
    const char* Name;
    std::function<void()> Before, After;  // around the result's making
    bool DropsView;                       // the change drops D (and the view first)
  } changes[] = {
      {"another session updates", nullptr, [&] { Other("UPDATE d SET m = 'changed', b = X'FF', w = 'changed'"); },
       false},
      {"another session deletes", nullptr, [&] { Other("DELETE FROM d"); }, false},
      {"another session deletes and inserts", nullptr,
       [&] {
         Other("DELETE FROM d");
         Other("INSERT INTO d VALUES (1, 'other row', X'EE', 'other'), (2, '" + large2 + "', X'" +
               CopiedRepeat("0F", 3000) + "', '" + large2 + "'), (3, 'three', X'33', 'three')");
       },
       false},
      {"its own session updates", nullptr, [&] { Exec("UPDATE d SET m = m || 'x', w = 'changed', b = X'FF'"); }, false},
      {"its own session deletes and inserts", nullptr,
       [&] {
         Exec("DELETE FROM d WHERE id <= 2");
         Exec("INSERT INTO d VALUES (1, '" + large2 + "', X'EE', 'other'), (2, 'two', X'22', '" + large2 + "')");
       },
       false},
      {"its own transaction updates and commits", [&] { Exec("START TRANSACTION"); },
       [&] {
         Exec("UPDATE d SET m = 'changed', b = X'FF', w = 'changed'");
         Exec("COMMIT");
       },
       false},
      {"its own transaction deletes and rolls back", [&] { Exec("START TRANSACTION"); },
       [&] {
         Exec("DELETE FROM d");
         Exec("ROLLBACK");
       },
       false},
      {"its own transaction wrote before and rolls back",
       [&] {
         Exec("START TRANSACTION");
         Exec("UPDATE d SET m = 'uncommitted' WHERE id = 1");
         Exec("INSERT INTO d VALUES (5, '" + large2 + "', X'55', 'five')");
       },
       [&] { Exec("ROLLBACK"); }, false},
      {"another session adds a column", nullptr, [&] { Other("ALTER TABLE d ADD COLUMN z INTEGER"); }, false},
      {"another session drops the table", nullptr,
       [&] {
         Other("DROP VIEW dv");
         Other("DROP TABLE d");
       },
       true},
  };
  for (const auto& change : changes)
    for (const auto& shape : shapes) {
      SCOPED_TRACE(std::string(shape.Name) + ", " + change.Name);
      RemakeTables();
      if (change.Before) change.Before();
      const Lines expected = CopiedRows(Run(std::string("#B+ ") + shape.Sql).Cursor);
      ASSERT_FALSE(expected.empty());
      sqltext::TRun held = Run(shape.Sql);
      ASSERT_EQ(held.Code, 0) << held.Error;
      EXPECT_EQ(CopiedRows(held.Cursor), expected);
      change.After();
      EXPECT_EQ(CopiedRows(held.Cursor), expected);
      // And once the table is as new again.
      if (!change.DropsView) Exec("DELETE FROM d");
      EXPECT_EQ(CopiedRows(held.Cursor), expected);
    }
}

// Runs `text` on `db` with statements that wait up to 20 s for a lock;
// the code, and the result in `cursor` (the caller frees it).
int32_t CopiedRunWaiting(TvxAbstractDatabase* db, const std::string& text, TvxAbstractCursor** cursor = nullptr) {
  TvxAbstractStatement* st = nullptr;
  int32_t r = db->StatementAlloc(st, 20000);
  if (r != 0) return r;
  TvxMemoryStream prep, reply;
  TvxAbstractCursor* c = nullptr;
  r = st->Prepare(TvxPrepareMode::Sql, vxStringToWideString(text), &prep);
  if (r == 0) r = st->Execute(c, TvxServerOpenMode::ReadOnly, &reply);
  st->Free();
  if (cursor)
    *cursor = c;
  else if (c)
    c->Free();
  return r;
}

// Another session on its own thread rewrites, deletes and inserts D's rows,
// each time all of them in one transaction, while this one makes results
// and reads them again and again: every result shows the rows of one state
// of D (every text of one version, each naming its own row) and shows the
// same each time it is read.
TEST_F(SqlCopiedBlobs, ResultsMadeBesideAWriterOnItsOwnThreadKeepTheirState) {
  Exec("DELETE FROM d");
  const std::string pad = CopiedRepeat("padding ", 700);  // beyond a block
  // "<id>:<version, five digits>" first: what the rows show of a long text.
  auto text = [&](int version, int id) {
    char head[16];
    std::snprintf(head, sizeof head, "%d:%05d", id, version % 100000);
    return head + pad;
  };
  auto insert = [&](int version) {
    std::string sql = "INSERT INTO d (id, m) VALUES ";
    for (int id = 1; id <= 3; ++id)
      sql += (id > 1 ? ", (" : "(") + std::to_string(id) + ", '" + text(version, id) + "')";
    return sql;
  };
  Exec(insert(0));
  TvxAbstractSession* writerSession = nullptr;
  TvxAbstractDatabase* writerDb = OpenInOtherSession(writerSession);
  ASSERT_NE(writerDb, nullptr);
  std::atomic<bool> done{false};
  std::atomic<int> failures{0};
  std::thread writer([&] {
    for (int version = 1; !done.load(); ++version) {
      std::vector<std::string> script{"START TRANSACTION"};
      if (version % 3 == 0) {
        script.push_back("DELETE FROM d");
        script.push_back(insert(version));
      } else {
        for (int id = 1; id <= 3; ++id)
          script.push_back("UPDATE d SET m = '" + text(version, id) + "' WHERE id = " + std::to_string(id));
      }
      script.push_back("COMMIT");
      for (const std::string& sql : script)
        if (CopiedRunWaiting(writerDb, sql) != 0) {
          failures.fetch_add(1);
          CopiedRunWaiting(writerDb, "ROLLBACK");
          break;
        }
    }
  });
  // The rows of one state: each row's text names its row, all one version.
  auto oneState = [&](const Lines& rows) {
    std::string version;
    for (const std::string& row : rows) {
      const size_t bar = row.find('|');
      if (bar == std::string::npos || row.compare(bar + 1, bar + 1, row.substr(0, bar) + ":") != 0) return false;
      const std::string v = row.substr(2 * bar + 2, 5);
      if (!version.empty() && v != version) return false;
      version = v;
    }
    return rows.size() == 3;
  };
  for (int i = 0; i < 150; ++i) {
    TvxAbstractCursor* held = nullptr;
    const int32_t code = CopiedRunWaiting(database_, "SELECT id, m FROM d", &held);
    EXPECT_EQ(code, 0) << vxtest::PendingText();
    const Lines first = CopiedRows(held);
    EXPECT_TRUE(oneState(first)) << ::testing::PrintToString(first);
    std::this_thread::yield();
    EXPECT_EQ(CopiedRows(held), first);
    if (held) held->Free();
  }
  done = true;
  writer.join();
  EXPECT_EQ(failures.load(), 0);
  writerDb->Free();
  writerSession->Free();
}

}  // namespace
