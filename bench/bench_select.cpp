// SELECT over one table of 1,000,000 rows (ID, K in 0..999, V), SQL text
// beside SQL text: the engine's statement (prepared once, executed each
// round, every row of its result read) and SQLite's (a prepared statement
// reused, stepped to its end), the same text on both sides:
//   - a grouped aggregate: SELECT K, COUNT(*), SUM(V) FROM T GROUP BY K;
//   - a sorted distinct: SELECT DISTINCT K FROM T;
//   - an ordered result: SELECT ID, K FROM T ORDER BY K, ID;
//   - a filtered scan: SELECT ID, V FROM T WHERE K = 7;
//   - the ordered result again once T has an index on (K, ID), which
//     delivers the order (both sides get the index);
//   - with that index, SELECT K, COUNT(*) FROM T GROUP BY K and SELECT
//     DISTINCT K FROM T, whose groups the index's keys give;
//   - with that index, the grouped aggregate of the first shape, whose
//     rows the index delivers in group order (no sort of the groups), each
//     record read through the index;
//   - SELECT COUNT(*), SUM(V), 1 FROM T, an aggregate-only query with a
//     literal beside its aggregates (through the aggregate intermediate);
//   - SELECT ID, SUM(V) FROM T GROUP BY ID (a group per row) once T has
//     an index on ID, which delivers the groups in order.
// Both sides must return the same rows (count and a checksum of every value,
// in order where the query orders; exit 1 otherwise). Both get the cache of
// VX_BENCH_CACHE_MB (default 256); reads only (the rows are loaded before,
// not timed against each other). VX_BENCH_REPEAT rounds (default 5), the
// sides in turns; prints the medians, the median of the rounds' ratios and
// their spread. VX_BENCH_CPU=1 times processor time. Rows: VX_BENCH_ROWS
// (default 1000000). VX_BENCH_ONLY=<n> runs only the n-th query (for
// profiling one shape). Works in a fresh folder under $TMPDIR (or /tmp).
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#ifdef VX_HAVE_SQLITE
#include <sqlite3.h>
#endif

#include "vxBenchServer.h"
#include "vxBenchSupport.h"
#include "vxllStreams.h"
#include "vxllWideStrings.h"
#include "vxosDiskSpace.h"
#include "vxsqlEngine.h"
#include "vxsqlFrontStartup.h"
#include "vxsqlProxies.h"
#include "vxsqlProxiesFieldDefs.h"
#include "vxsqlProxiesTable.h"
#include "vxsrServerDatabase.h"
#include "vxsrServerEngine.h"
#include "vxsrServerSession.h"

namespace {

// What a result held: its rows and a checksum of their values, in the
// rows' order where `ordered`, else whatever their order.
struct TAnswer {
  long long Rows = 0;
  unsigned long long Sum = 0;
  std::string Text() const { return std::to_string(Rows) + " rows, checksum " + std::to_string(Sum); }
};

// Adds one row's values to `a`.
void AddRow(TAnswer& a, const std::vector<long long>& values, bool ordered) {
  unsigned long long h = 1469598103934665603ull;
  for (long long v : values) h = (h ^ static_cast<unsigned long long>(v)) * 1099511628211ull;
  a.Sum = ordered ? a.Sum * 1000003ull + h : a.Sum + h;
  ++a.Rows;
}

// One statement of the engine prepared once; Run executes it and reads
// every row of its result.
class TEngineQuery {
 public:
  TEngineQuery(TvxServerDatabase* database, const std::string& sql) {
    TvxMemoryStream prep;
    ok_ = database->StatementAlloc(statement_, 0) == 0 &&
          statement_->Prepare(TvxPrepareMode::Sql, vxStringToWideString(sql), &prep) == 0;
  }
  ~TEngineQuery() {
    if (statement_) statement_->Free();
  }
  bool Ok() const { return ok_; }
  TAnswer Run(bool ordered) {
    TAnswer a;
    TvxMemoryStream reply;
    TvxAbstractCursor* cursor = nullptr;
    if (statement_->Execute(cursor, TvxServerOpenMode::ReadOnly, &reply) != 0 || !cursor) {
      a.Rows = -1;
      return a;
    }
    TvxFieldsDescriptor* fields = cursor->GetDataDictionary()->GetFieldsDescriptor();
    std::vector<uint8_t> record(static_cast<size_t>(fields->GetRecordLength()));
    std::vector<long long> values(static_cast<size_t>(fields->Count()));
    cursor->SetToBegin();
    while (cursor->RecordGetNext(0, record.data()) == 0) {
      for (size_t c = 0; c < values.size(); ++c) {
        TvxVariant v;
        cursor->GetFieldAsVariant(record.data(), static_cast<int32_t>(c), v);
        values[c] = v.IsNull() ? 0 : v.AsInt64();
      }
      AddRow(a, values, ordered);
    }
    cursor->Free();
    return a;
  }

 private:
  TvxAbstractStatement* statement_ = nullptr;
  bool ok_ = false;
};

#ifdef VX_HAVE_SQLITE
// SQLite's statement prepared once and reused.
class TPeerQuery {
 public:
  TPeerQuery(sqlite3* db, const std::string& sql) { sqlite3_prepare_v2(db, sql.c_str(), -1, &st_, nullptr); }
  ~TPeerQuery() { sqlite3_finalize(st_); }
  TAnswer Run(bool ordered) {
    TAnswer a;
    std::vector<long long> values(static_cast<size_t>(sqlite3_column_count(st_)));
    while (sqlite3_step(st_) == SQLITE_ROW) {
      for (size_t c = 0; c < values.size(); ++c) values[c] = sqlite3_column_int64(st_, static_cast<int>(c));
      AddRow(a, values, ordered);
    }
    sqlite3_reset(st_);
    return a;
  }

 private:
  sqlite3_stmt* st_ = nullptr;
};
#endif

}  // namespace

int main() {
  const int64_t rowCount = std::getenv("VX_BENCH_ROWS") ? std::atoll(std::getenv("VX_BENCH_ROWS")) : 1000000;
  const int only = std::getenv("VX_BENCH_ONLY") ? std::atoi(std::getenv("VX_BENCH_ONLY")) : 0;
  vxSqlFrontStartup();
  TvxSqlEngine sql;
  vxbench::TServer server;
  if (!vxbench::OpenServer(server, "vxbench_select", vxbench::CacheMb(), &sql)) return 2;
  auto* database = static_cast<TvxServerDatabase*>(server.Database);
  // The rows, loaded through the SQL layer's table proxy in one transaction.
  const double fill = vxbench::Seconds([&] {
    auto proxy = std::make_unique<TvxSqlDatabaseProxy>(database, 0, 2048);
    TvxSqlFieldDefList defs;
    defs.Add("ID", "", vxtInt32, 0, 0, 1, 1, false, 0, TvxVariant(), false, nullptr, nullptr);
    defs.Add("K", "", vxtInt32, 0, 0, 1, 1, false, 0, TvxVariant(), false, nullptr, nullptr);
    defs.Add("V", "", vxtInt32, 0, 0, 1, 1, false, 0, TvxVariant(), false, nullptr, nullptr);
    proxy->CreateTable("T", &defs, {}, 0, 0, 0, "", "", "", {}, 2048, 0, "", {}, {}, 0, false, false, false, false,
                       false);
    std::unique_ptr<TvxSqlTableProxy> t(proxy->OpenTable(nullptr, "", "T", "", 1, true, ""));
    proxy->StartTransactionWith(nullptr, -1, false, false);
    t->BeginBulkInsert();
    for (int64_t i = 0; i < rowCount; ++i) {
      t->InitRecord();
      static_cast<TvxSqlTableFieldProxy*>(t->stpGetField(0))->SetValue(TvxVariant(int32_t(i)), false, true);
      static_cast<TvxSqlTableFieldProxy*>(t->stpGetField(1))
          ->SetValue(TvxVariant(int32_t((i * 7919) % 1000)), false, true);
      static_cast<TvxSqlTableFieldProxy*>(t->stpGetField(2))->SetValue(TvxVariant(int32_t(i % 97)), false, true);
      t->InsertRecord(false);
    }
    t->EndBulkInsert(false);
    proxy->Commit();
  });
#ifdef VX_HAVE_SQLITE
  sqlite3* lite = vxbench::OpenPeer(server.Folder + "peer.db", {"CREATE TABLE T(ID INT, K INT, V INT)"});
  vxbench::PeerExec(lite, "BEGIN");
  {
    sqlite3_stmt* ins = nullptr;
    sqlite3_prepare_v2(lite, "INSERT INTO T VALUES (?, ?, ?)", -1, &ins, nullptr);
    for (int64_t i = 0; i < rowCount; ++i) {
      sqlite3_bind_int(ins, 1, static_cast<int>(i));
      sqlite3_bind_int(ins, 2, static_cast<int>((i * 7919) % 1000));
      sqlite3_bind_int(ins, 3, static_cast<int>(i % 97));
      sqlite3_step(ins);
      sqlite3_reset(ins);
    }
    sqlite3_finalize(ins);
  }
  vxbench::PeerExec(lite, "COMMIT");
#endif

  vxbench::PrintHeader(
      "bench_select",
      {"SQL text through the engine's statement: prepared once, executed each round, every row of the result read",
#ifdef VX_HAVE_SQLITE
       "SQLite: the same SQL text, a prepared statement reused, stepped to its end",
#else
       "none (built without SQLite)",
#endif
       vxbench::CacheText(), "reads only (the rows loaded before, untimed)", vxbench::RoundsText()});
  std::printf("  rows: %lld (loaded in %.2f s)\n", static_cast<long long>(rowCount), fill);
  vxbench::PrintRowHeads("query (seconds)", "engine", "SQLite");

  struct TShape {
    const char* Name;
    const char* Sql;
    bool Ordered;
  };
  const TShape before[] = {
      {"GROUP BY K, COUNT(*), SUM(V)", "SELECT K, COUNT(*), SUM(V) FROM T GROUP BY K", false},
      {"DISTINCT K", "SELECT DISTINCT K FROM T", false},
      {"ORDER BY K, ID", "SELECT ID, K FROM T ORDER BY K, ID", true},
      {"WHERE K = 7 (no index)", "SELECT ID, V FROM T WHERE K = 7", false},
  };
  const TShape after[] = {
      {"ORDER BY K, ID (index on K, ID)", "SELECT ID, K FROM T ORDER BY K, ID", true},
      {"GROUP BY K, COUNT(*) (index on K, ID)", "SELECT K, COUNT(*) FROM T GROUP BY K", false},
      {"DISTINCT K (index on K, ID)", "SELECT DISTINCT K FROM T", false},
      {"GROUP BY K, COUNT(*), SUM(V) (index K, ID)", "SELECT K, COUNT(*), SUM(V) FROM T GROUP BY K", false},
      {"COUNT(*), SUM(V), 1 (no GROUP BY)", "SELECT COUNT(*), SUM(V), 1 FROM T", false},
  };
  const TShape byId[] = {
      {"GROUP BY ID, SUM(V) (index on ID)", "SELECT ID, SUM(V) FROM T GROUP BY ID", false},
  };
  int number = 0;
  const auto measure = [&](const TShape& shape) {
    if (only != 0 && ++number != only) return;
    if (only == 0) ++number;
    TEngineQuery engine(database, shape.Sql);
    if (!engine.Ok()) {
      vxbench::Expect(std::string(shape.Name) + ": the engine prepares it", false);
      return;
    }
    TAnswer engineAnswer, peerAnswer;
    std::vector<std::function<double()>> sides = {
        [&] { return vxbench::Seconds([&] { engineAnswer = engine.Run(shape.Ordered); }); }};
#ifdef VX_HAVE_SQLITE
    TPeerQuery peer(lite, shape.Sql);
    sides.push_back([&] { return vxbench::Seconds([&] { peerAnswer = peer.Run(shape.Ordered); }); });
#endif
    const std::vector<std::vector<double>> t = vxbench::TakeTurns(sides);
    vxbench::PrintRow(shape.Name, t[0], sides.size() > 1 ? t[1] : std::vector<double>{});
    std::printf("    %s\n", engineAnswer.Text().c_str());
    if (sides.size() > 1) vxbench::Same(shape.Name, engineAnswer.Text(), peerAnswer.Text());
  };
  for (const TShape& shape : before) measure(shape);
  if (vxbench::RunSql(database, "CREATE INDEX IKID ON T (K, ID)").rfind("error", 0) == 0) return 2;
#ifdef VX_HAVE_SQLITE
  vxbench::PeerExec(lite, "CREATE INDEX IKID ON T(K, ID)");
#endif
  for (const TShape& shape : after) measure(shape);
  if (vxbench::RunSql(database, "CREATE INDEX IID ON T (ID)").rfind("error", 0) == 0) return 2;
#ifdef VX_HAVE_SQLITE
  vxbench::PeerExec(lite, "CREATE INDEX IID ON T(ID)");
#endif
  for (const TShape& shape : byId) measure(shape);
#ifdef VX_HAVE_SQLITE
  sqlite3_close(lite);
#endif
  vxbench::CloseServer(server);
  return vxbench::Finish();
}
