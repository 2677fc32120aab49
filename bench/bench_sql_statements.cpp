// Short statements through SQL text, side by side with SQLite running the
// same text over the same rows: the fixed cost of a statement, which the
// larger benches hide. A table T of 10,000 rows (ID with a unique index, V,
// S), then:
//   - a point SELECT by ID, prepared once and run with a new parameter each
//     time (SQLite: bind, step, reset);
//   - the same SELECT prepared from its text every time (SQLite:
//     prepare, step, finalize);
//   - an UPDATE by ID, prepared once, all runs of a round in one
//     transaction committed at its end (both sides durable at the commit:
//     the engine's journalled commit, SQLite's rollback journal with
//     synchronous=FULL; SQLite in WAL mode beside them for reference); wall
//     time whatever VX_BENCH_CPU says, with the syncs of each commit;
//   - a SELECT of 100 rows by an ID range, ordered by V, prepared once.
// Four sides run, each with its own database: the engine with its default
// options, the engine with seoCloseInactiveTables off (tables stay open
// between statements), SQLite and SQLite in WAL mode; every shape runs
// VX_BENCH_REPEAT rounds (default 5), the sides in turns (the side that
// starts moves on each round). Prints the microseconds a run (median of the
// rounds), the median of the rounds' ratios and their spread; every answer
// is checked against SQLite's (sums over the runs; exit 1 where they
// differ). Works in a fresh folder under $TMPDIR (or /tmp). VX_BENCH_CPU=1
// measures the thread's processor time for the read shapes;
// VX_BENCH_STATEMENT_RUNS sets the runs of each point shape in a round
// (default 20,000; the range shape runs a tenth of them), fewer for a run
// under callgrind.
#include <cstdio>
#include <cstdlib>
#include <cstring>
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
#include "vxsdDataDictionary.h"
#include "vxsqlEngine.h"
#include "vxsqlFrontStartup.h"
#include "vxsrServerDatabase.h"
#include "vxsrServerEngine.h"
#include "vxsrServerSession.h"

namespace {

constexpr int Rows = 10000;
const int Runs = [] {
  const char* v = std::getenv("VX_BENCH_STATEMENT_RUNS");
  const int n = v ? std::atoi(v) : 20000;
  return n < 10 ? 10 : n;
}();
const int RangeRuns = Runs / 10;

TvxSqlParamList IntParam(int32_t v) {
  TvxSqlParamList params(1);
  params[0].ParamType = 1;
  params[0].DataType = vxtInt32;
  params[0].Value.resize(4);
  std::memcpy(params[0].Value.data(), &v, 4);
  return params;
}

// Sums the first column over every row of the cursor (integers), then frees it.
int64_t SumAndFree(TvxAbstractCursor* cursor) {
  if (!cursor) return 0;
  std::vector<uint8_t> record(static_cast<size_t>(cursor->GetDataDictionary()->GetFieldsDescriptor()->GetRecordLength()));
  int64_t sum = 0;
  cursor->SetToBegin();
  while (cursor->RecordGetNext(0, record.data()) == 0) {
    TvxVariant v;
    cursor->GetFieldAsVariant(record.data(), 0, v);
    if (!v.IsNull()) sum += v.AsInt64();
  }
  cursor->Free();
  return sum;
}

// One statement prepared once; each run sets its parameters and executes.
struct TPrepared {
  TvxAbstractStatement* Statement = nullptr;
  bool Ok = false;
  TPrepared(TvxServerDatabase* database, const std::string& sql) {
    TvxMemoryStream prep;
    Ok = database->StatementAlloc(Statement, 0) == 0 &&
         Statement->Prepare(TvxPrepareMode::Sql, vxStringToWideString(sql), &prep) == 0;
  }
  ~TPrepared() {
    if (Statement) Statement->Free();
  }
  // The sum of the result's first column (0 without a result); -1 on an
  // error. `count` parameters, all `parameter`.
  int64_t Run(int32_t parameter, int count = 1) {
    TvxSqlParamList params = IntParam(parameter);
    if (count == 2) params.push_back(params[0]);
    if (Statement->SetParams(params.data(), count) != 0) return -1;
    TvxMemoryStream reply;
    TvxAbstractCursor* cursor = nullptr;
    if (Statement->Execute(cursor, TvxServerOpenMode::ReadOnly, &reply) != 0) return -1;
    return SumAndFree(cursor);
  }
};

// One statement from its text: prepared, executed, freed. -1 on an error.
int64_t RunText(TvxServerDatabase* database, const std::string& sql) {
  TvxAbstractStatement* st = nullptr;
  if (database->StatementAlloc(st, 0) != 0) return -1;
  TvxMemoryStream prep, reply;
  TvxAbstractCursor* cursor = nullptr;
  int32_t r = st->Prepare(TvxPrepareMode::Sql, vxStringToWideString(sql), &prep);
  if (r == 0) r = st->Execute(cursor, TvxServerOpenMode::ReadOnly, &reply);
  const int64_t sum = r == 0 ? SumAndFree(cursor) : -1;
  st->Free();
  return sum;
}

// The ID of run i: spread over the table.
int32_t IdOf(int i) { return 1 + static_cast<int32_t>((static_cast<int64_t>(i) * 7919) % Rows); }

const char* const kPoint = "SELECT V FROM T WHERE ID = ?";
const char* const kUpdate = "UPDATE T SET V = V + 1 WHERE ID = ?";
const char* const kRange = "SELECT V FROM T WHERE ID >= ? AND ID < ? + 100 ORDER BY V";

// One side's measured shapes: each answers its seconds and adds its answers
// to `sum`.
struct TSide {
  std::string Name;
  std::function<double(int64_t& sum)> Point, Text, Range;
  std::function<double()> Update;
  std::function<int64_t()> Total;  // SUM(V) of the table
  std::function<vxbench::TSyncs()> Syncs;
};

// The measured loops, one function each and one instance per option set
// (names callgrind's --toggle-collect can select, e.g. '*EnginePointRuns<false>*').
// Each instance stores its own option set, so the linker cannot fold the two
// instances of a loop whose body is the same into one symbol.
volatile bool gMeasuredOptions = false;

template <bool KeepTablesOpen>
[[gnu::noinline]] int64_t EnginePointRuns(TPrepared& p) {
  gMeasuredOptions = KeepTablesOpen;
  int64_t sum = 0;
  for (int i = 0; i < Runs; ++i) sum += p.Run(IdOf(i));
  return sum;
}

template <bool KeepTablesOpen>
[[gnu::noinline]] int64_t EngineTextRuns(TvxServerDatabase* database) {
  gMeasuredOptions = KeepTablesOpen;
  int64_t sum = 0;
  for (int i = 0; i < Runs; ++i) sum += RunText(database, "SELECT V FROM T WHERE ID = " + std::to_string(IdOf(i)));
  return sum;
}

template <bool KeepTablesOpen>
[[gnu::noinline]] bool EngineUpdateRuns(TvxServerDatabase* database, TPrepared& u) {
  gMeasuredOptions = KeepTablesOpen;
  bool ok = RunText(database, "START TRANSACTION") >= 0;
  for (int i = 0; i < Runs; ++i) ok = u.Run(IdOf(i)) >= 0 && ok;
  return RunText(database, "COMMIT") >= 0 && ok;
}

// The sum of the range runs' answers; -1 when one fails.
template <bool KeepTablesOpen>
[[gnu::noinline]] int64_t EngineRangeRuns(TPrepared& p) {
  gMeasuredOptions = KeepTablesOpen;
  int64_t sum = 0;
  for (int i = 0; i < RangeRuns; ++i) {
    const int64_t s = p.Run(IdOf(i), 2);
    if (s < 0) return -1;
    sum += s;
  }
  return sum;
}

// The engine's side: a server in a folder of its own with the table.
template <bool KeepTablesOpen>
class TEngineSide {
 public:
  explicit TEngineSide(const std::vector<std::string>& script) {
    if (!vxbench::OpenServer(server_, KeepTablesOpen ? "vxbench_sql_statements_open" : "vxbench_sql_statements",
                             vxbench::CacheMb(), &sql_))
      std::exit(2);
    // The engine option that frees a table as soon as nothing uses it (on by
    // default); without it a table stays open for the next statement.
    if (KeepTablesOpen) server_.Engine->SetOptions(server_.Engine->GetOptions() & ~vxSeo(seoCloseInactiveTables));
    database_ = static_cast<TvxServerDatabase*>(server_.Database);
    for (const std::string& st : script)
      if (RunText(database_, st) < 0) {
        std::printf("failed: %.60s\n", st.c_str());
        std::exit(2);
      }
    point_ = std::make_unique<TPrepared>(database_, kPoint);
    update_ = std::make_unique<TPrepared>(database_, kUpdate);
    range_ = std::make_unique<TPrepared>(database_, kRange);
    if (!point_->Ok || !update_->Ok || !range_->Ok) std::exit(2);
  }
  ~TEngineSide() {
    point_.reset();
    update_.reset();
    range_.reset();
    vxbench::CloseServer(server_);
  }
  TSide Side(const char* name) {
    TSide s;
    s.Name = name;
    s.Point = [this](int64_t& sum) {
      return vxbench::Seconds([&] { sum += EnginePointRuns<KeepTablesOpen>(*point_); });
    };
    s.Text = [this](int64_t& sum) {
      return vxbench::Seconds([&] { sum += EngineTextRuns<KeepTablesOpen>(database_); });
    };
    s.Update = [this] {
      return vxbench::WallSeconds([&] {
        if (!EngineUpdateRuns<KeepTablesOpen>(database_, *update_)) vxbench::Expect("the engine's updates", false);
      });
    };
    s.Range = [this](int64_t& sum) {
      return vxbench::Seconds([&] { sum += EngineRangeRuns<KeepTablesOpen>(*range_); });
    };
    s.Total = [this] { return RunText(database_, "SELECT SUM(V) FROM T"); };
    s.Syncs = [] { return vxbench::EngineSyncs(); };
    return s;
  }

 private:
  TvxSqlEngine sql_;
  vxbench::TServer server_;
  TvxServerDatabase* database_ = nullptr;
  std::unique_ptr<TPrepared> point_, update_, range_;
};

#ifdef VX_HAVE_SQLITE
int64_t SumRows(sqlite3_stmt* st) {
  int64_t sum = 0;
  while (sqlite3_step(st) == SQLITE_ROW) sum += sqlite3_column_int64(st, 0);
  return sum;
}

// SQLite's side: a database file of its own in `mode`.
class TPeerSide {
 public:
  TPeerSide(const std::string& folder, vxbench::TPeerMode mode, const std::vector<std::string>& script) {
    db_ = vxbench::OpenPeerDatabase(folder + (mode == vxbench::TPeerMode::Wal ? "wal.db" : "peer.db"), mode);
    for (const std::string& st : script) vxbench::PeerExec(db_, st);
    sqlite3_prepare_v2(db_, kPoint, -1, &point_, nullptr);
    sqlite3_prepare_v2(db_, kUpdate, -1, &update_, nullptr);
    sqlite3_prepare_v2(db_, kRange, -1, &range_, nullptr);
  }
  ~TPeerSide() {
    sqlite3_finalize(point_);
    sqlite3_finalize(update_);
    sqlite3_finalize(range_);
    sqlite3_close(db_);
  }
  TSide Side(const char* name) {
    TSide s;
    s.Name = name;
    s.Point = [this](int64_t& sum) {
      return vxbench::Seconds([&] {
        for (int i = 0; i < Runs; ++i) {
          sqlite3_bind_int(point_, 1, IdOf(i));
          sum += SumRows(point_);
          sqlite3_reset(point_);
        }
      });
    };
    s.Text = [this](int64_t& sum) {
      return vxbench::Seconds([&] {
        for (int i = 0; i < Runs; ++i) {
          sqlite3_stmt* st = nullptr;
          const std::string text = "SELECT V FROM T WHERE ID = " + std::to_string(IdOf(i));
          sqlite3_prepare_v2(db_, text.c_str(), -1, &st, nullptr);
          sum += SumRows(st);
          sqlite3_finalize(st);
        }
      });
    };
    s.Update = [this] {
      return vxbench::WallSeconds([&] {
        vxbench::PeerExec(db_, "BEGIN");
        for (int i = 0; i < Runs; ++i) {
          sqlite3_bind_int(update_, 1, IdOf(i));
          if (sqlite3_step(update_) != SQLITE_DONE) vxbench::Expect("SQLite's updates", false);
          sqlite3_reset(update_);
        }
        vxbench::PeerExec(db_, "COMMIT");
      });
    };
    s.Range = [this](int64_t& sum) {
      return vxbench::Seconds([&] {
        for (int i = 0; i < RangeRuns; ++i) {
          sqlite3_bind_int(range_, 1, IdOf(i));
          sqlite3_bind_int(range_, 2, IdOf(i));
          sum += SumRows(range_);
          sqlite3_reset(range_);
        }
      });
    };
    s.Total = [this] {
      sqlite3_stmt* st = nullptr;
      sqlite3_prepare_v2(db_, "SELECT SUM(V) FROM T", -1, &st, nullptr);
      const int64_t sum = SumRows(st);
      sqlite3_finalize(st);
      return sum;
    };
    s.Syncs = [] { return vxbench::PeerSyncs(); };
    return s;
  }

 private:
  sqlite3* db_ = nullptr;
  sqlite3_stmt *point_ = nullptr, *update_ = nullptr, *range_ = nullptr;
};
#endif

}  // namespace

int main() {
  vxbench::CountEngineSyncs();
#ifdef VX_HAVE_SQLITE
  vxbench::CountPeerSyncs();
#endif
  vxSqlFrontStartup();
  std::vector<std::string> script;
  script.push_back("CREATE TABLE T (ID INTEGER, V INTEGER, S VARCHAR(20))");
  for (int first = 1; first <= Rows; first += 500) {
    std::string values;
    for (int r = first; r < first + 500 && r <= Rows; ++r)
      values += (r > first ? ", (" : "(") + std::to_string(r) + ", " + std::to_string((r * 31) % 1000) + ", 'row " +
                std::to_string(r) + "')";
    script.push_back("INSERT INTO T VALUES " + values);
  }
  script.push_back("CREATE UNIQUE INDEX TID ON T (ID)");

  TEngineSide<false> closing(script);
  TEngineSide<true> open(script);
  std::vector<TSide> sides = {closing.Side("default options"), open.Side("tables kept open")};
#ifdef VX_HAVE_SQLITE
  const std::string folder = vxbench::RunFolder(vxos::GetTempPath(), "vxbench_sql_statements_peer");
  std::filesystem::remove_all(folder);
  std::filesystem::create_directories(folder);
  TPeerSide rollback(folder, vxbench::TPeerMode::Rollback, script);
  TPeerSide wal(folder, vxbench::TPeerMode::Wal, script);
  sides.push_back(rollback.Side("SQLite"));
  sides.push_back(wal.Side("SQLite WAL"));
#endif
  const size_t peer = sides.size() > 2 ? 2 : 0, walSide = sides.size() > 3 ? 3 : 0;

  vxbench::PrintHeader(
      "bench_sql_statements",
      {"SQL text through the engine's statements (prepared once and run, or prepared from the text each run), "
       "with its default options and with seoCloseInactiveTables off",
#ifdef VX_HAVE_SQLITE
       "SQLite: the same SQL text, a prepared statement reused (bind, step, reset) or prepared each run",
#else
       "none (built without SQLite)",
#endif
       vxbench::CacheText(),
       "reads, and one durable transaction a round of the UPDATE shape: the engine's journalled commit / SQLite's "
       "rollback journal, synchronous=FULL (WAL, synchronous=FULL, for reference)",
       vxbench::RoundsText() + "; the UPDATE shape in wall time always"});

  // One shape on the sides in turns (SQLite WAL only where `wal`): a row
  // for each engine side against SQLite, then for reference the engine with
  // its default options against SQLite WAL.
  const auto shape = [&](const char* what, int runs, bool wal, const std::function<double(TSide&, int64_t&)>& run) {
    std::printf("  %s\n", what);
    std::vector<int64_t> sums(sides.size(), 0);
    std::vector<std::function<double()>> turns;
    for (size_t k = 0; k < sides.size(); ++k)
      if (k != walSide || wal) turns.push_back([&, k] { return run(sides[k], sums[k]); });
    const std::vector<std::vector<double>> t = vxbench::TakeTurns(turns);
    const std::vector<double> none;
    for (size_t k = 0; k < 2; ++k) {
      vxbench::PrintRow("  engine, " + sides[k].Name, t[k], peer ? t[peer] : none, 1e6 / runs, "us");
      if (peer) vxbench::Same(std::string(what) + ", " + sides[k].Name, sums[k], sums[peer]);
    }
    if (walSide && wal) vxbench::PrintRow("  for reference: engine, default options / SQLite WAL", t[0], t[walSide],
                                          1e6 / runs, "us");
  };
  std::printf("  microseconds a run\n");
  vxbench::PrintRowHeads("statement", "engine", "SQLite");
  shape("point SELECT by ID, prepared once", Runs, false, [](TSide& s, int64_t& sum) { return s.Point(sum); });
  shape("point SELECT by ID, prepared from its text each time", Runs, false,
        [](TSide& s, int64_t& sum) { return s.Text(sum); });
  std::vector<vxbench::TSyncs> syncs(sides.size());
  shape("UPDATE by ID, prepared once, all runs in one durable transaction", Runs, true, [&](TSide& s, int64_t&) {
    const vxbench::TSyncs before = s.Syncs();
    const double t = s.Update();
    syncs[static_cast<size_t>(&s - sides.data())] = s.Syncs() - before;
    return t;
  });
  shape("SELECT 100 rows by ID range ORDER BY V, prepared once", RangeRuns, false,
        [](TSide& s, int64_t& sum) { return s.Range(sum); });
  std::printf("  syncs of the UPDATE shape's commit (its last round):\n");
  for (size_t k = 0; k < sides.size(); ++k)
    std::printf("    %-28s %s\n", (k < 2 ? "engine, " + sides[k].Name : sides[k].Name).c_str(),
                vxbench::SyncsText(syncs[k], 1).c_str());
  for (size_t k = 0; k < sides.size(); ++k)
    if (k != peer && peer)
      vxbench::Same(sides[k].Name + ": SUM(V) after the updates", sides[k].Total(), sides[peer].Total());
#ifdef VX_HAVE_SQLITE
  std::filesystem::remove_all(folder);
#endif
  return vxbench::Finish();
}
