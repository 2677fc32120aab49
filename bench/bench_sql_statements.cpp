// Short statements through SQL text, side by side with SQLite running the
// same text over the same rows: the fixed cost of a statement, which the
// larger benches hide. A table T of 10,000 rows (ID with a unique index, V,
// S), then:
//   - a point SELECT by ID, prepared once and run with a new parameter each
//     time (SQLite: bind, step, reset);
//   - the same SELECT prepared from its text every time (SQLite:
//     prepare, step, finalize);
//   - an UPDATE by ID, prepared once, all runs in one transaction committed
//     at the end (both sides durable at the commit);
//   - a SELECT of 100 rows by an ID range, ordered by V, prepared once.
// Prints the microseconds a run (VX_BENCH_CPU=1: processor time) and the
// ratio (engine / SQLite); every
// answer is checked against SQLite's (a sum over the runs). Asserts nothing.
// Works in a fresh folder under $TMPDIR (or /tmp). VX_BENCH_CPU=1 measures
// the thread's processor time instead of wall time; VX_BENCH_STATEMENT_RUNS
// sets the runs of each point shape (default 20,000; the range shape runs
// a tenth of them), fewer for a run under callgrind.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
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

// Wall time, or with VX_BENCH_CPU=1 the calling thread's processor time
// (engine and SQLite both run on it; steadier on a loaded machine).
double Now() {
  if (vxbench::CpuTimeAsked()) return vxbench::ThreadCpuSeconds();
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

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

// One statement prepared once; each run sets its parameter and executes.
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
  // The sum of the result's first column (0 without a result); -1 on an error.
  int64_t Run(int32_t parameter) {
    TvxSqlParamList params = IntParam(parameter);
    if (Statement->SetParams(params.data(), 1) != 0) return -1;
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

void Line(const char* what, double engine, double lite, int runs, int64_t sumEngine, int64_t sumLite) {
  std::printf("  %-52s %8.2f us  %8.2f us  %6.2f%s\n", what, engine * 1e6 / runs, lite * 1e6 / runs,
              lite > 0 ? engine / lite : 0.0, sumEngine == sumLite ? "" : "  (answers differ)");
}

}  // namespace

// The engine's figures: seconds of each shape and the sums of its answers.
struct TEngineRun {
  double Point = 0, Text = 0, Update = 0, Range = 0;
  int64_t SumPoint = 0, SumText = 0, SumRange = 0, SumUpdated = 0;
  bool Ok = false;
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
[[gnu::noinline]] void EngineUpdateRuns(TvxServerDatabase* database, TPrepared& u) {
  gMeasuredOptions = KeepTablesOpen;
  RunText(database, "START TRANSACTION");
  for (int i = 0; i < Runs; ++i) u.Run(IdOf(i));
  RunText(database, "COMMIT");
}

// The sum of the range runs' answers; -1 when one fails.
template <bool KeepTablesOpen>
[[gnu::noinline]] int64_t EngineRangeRuns(TvxAbstractStatement* st) {
  gMeasuredOptions = KeepTablesOpen;
  int64_t sum = 0;
  for (int i = 0; i < RangeRuns; ++i) {
    TvxSqlParamList params = IntParam(IdOf(i));
    params.push_back(params[0]);
    TvxMemoryStream reply;
    TvxAbstractCursor* cursor = nullptr;
    if (st->SetParams(params.data(), 2) != 0 || st->Execute(cursor, TvxServerOpenMode::ReadOnly, &reply) != 0)
      return -1;
    sum += SumAndFree(cursor);
  }
  return sum;
}

template <bool KeepTablesOpen>
TEngineRun RunEngine(const std::vector<std::string>& script, const std::string& point, const std::string& update,
                     const std::string& range) {
  TEngineRun out;
  TvxSqlEngine sql;
  vxbench::TServer server;
  if (!vxbench::OpenServer(server, "vxbench_sql_statements", 256, &sql)) return out;
  // The engine option that frees a table as soon as nothing uses it (on by
  // default); without it a table stays open for the next statement.
  if (KeepTablesOpen) server.Engine->SetOptions(server.Engine->GetOptions() & ~vxSeo(seoCloseInactiveTables));
  auto* database = static_cast<TvxServerDatabase*>(server.Database);
  for (const std::string& st : script)
    if (RunText(database, st) < 0) {
      std::printf("failed: %.60s\n", st.c_str());
      return out;
    }
  {
    TPrepared p(database, point);
    if (!p.Ok) return out;
    const double t0 = Now();
    out.SumPoint = EnginePointRuns<KeepTablesOpen>(p);
    out.Point = Now() - t0;
  }
  {
    const double t0 = Now();
    out.SumText = EngineTextRuns<KeepTablesOpen>(database);
    out.Text = Now() - t0;
  }
  {
    TPrepared u(database, update);
    if (!u.Ok) return out;
    const double t0 = Now();
    EngineUpdateRuns<KeepTablesOpen>(database, u);
    out.Update = Now() - t0;
  }
  {
    TvxAbstractStatement* st = nullptr;
    TvxMemoryStream prep;
    if (database->StatementAlloc(st, 0) != 0 ||
        st->Prepare(TvxPrepareMode::Sql, vxStringToWideString(range), &prep) != 0)
      return out;
    const double t0 = Now();
    out.SumRange = EngineRangeRuns<KeepTablesOpen>(st);
    out.Range = Now() - t0;
    st->Free();
    if (out.SumRange < 0) return out;
  }
  out.SumUpdated = RunText(database, "SELECT SUM(V) FROM T");
  out.Ok = true;
  vxbench::CloseServer(server);
  return out;
}

int main() {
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
  const std::string point = "SELECT V FROM T WHERE ID = ?";
  const std::string update = "UPDATE T SET V = V + 1 WHERE ID = ?";
  const std::string range = "SELECT V FROM T WHERE ID >= ? AND ID < ? + 100 ORDER BY V";
  const TEngineRun runs[2] = {RunEngine<false>(script, point, update, range),
                              RunEngine<true>(script, point, update, range)};
  if (!runs[0].Ok || !runs[1].Ok) return 1;
  std::printf("Short statements through SQL text, table of %d rows (microseconds a run)\n", Rows);
  std::printf("  %-52s %11s  %11s  %6s\n", "statement", "engine", "SQLite", "ratio");

#ifdef VX_HAVE_SQLITE
  sqlite3* lite = nullptr;
  const std::string folder = vxbench::RunFolder(vxos::GetTempPath(), "vxbench_sql_statements_peer");
  std::filesystem::remove_all(folder);
  std::filesystem::create_directories(folder);
  sqlite3_open((folder + "peer.db").c_str(), &lite);
  sqlite3_exec(lite, "PRAGMA synchronous=FULL;", nullptr, nullptr, nullptr);
  for (const std::string& st : script) sqlite3_exec(lite, st.c_str(), nullptr, nullptr, nullptr);
  auto sumRows = [](sqlite3_stmt* st) {
    int64_t sum = 0;
    while (sqlite3_step(st) == SQLITE_ROW) sum += sqlite3_column_int64(st, 0);
    return sum;
  };
  double lPoint = 0, lText = 0, lUpdate = 0, lRange = 0;
  int64_t qPoint = 0, qText = 0, qRange = 0;
  {
    sqlite3_stmt* st = nullptr;
    sqlite3_prepare_v2(lite, point.c_str(), -1, &st, nullptr);
    const double t0 = Now();
    for (int i = 0; i < Runs; ++i) {
      sqlite3_bind_int(st, 1, IdOf(i));
      qPoint += sumRows(st);
      sqlite3_reset(st);
    }
    lPoint = Now() - t0;
    sqlite3_finalize(st);
  }
  {
    const double t0 = Now();
    for (int i = 0; i < Runs; ++i) {
      sqlite3_stmt* st = nullptr;
      const std::string text = "SELECT V FROM T WHERE ID = " + std::to_string(IdOf(i));
      sqlite3_prepare_v2(lite, text.c_str(), -1, &st, nullptr);
      qText += sumRows(st);
      sqlite3_finalize(st);
    }
    lText = Now() - t0;
  }
  {
    sqlite3_stmt* st = nullptr;
    sqlite3_prepare_v2(lite, update.c_str(), -1, &st, nullptr);
    const double t0 = Now();
    sqlite3_exec(lite, "BEGIN", nullptr, nullptr, nullptr);
    for (int i = 0; i < Runs; ++i) {
      sqlite3_bind_int(st, 1, IdOf(i));
      sqlite3_step(st);
      sqlite3_reset(st);
    }
    sqlite3_exec(lite, "COMMIT", nullptr, nullptr, nullptr);
    lUpdate = Now() - t0;
    sqlite3_finalize(st);
  }
  {
    sqlite3_stmt* st = nullptr;
    sqlite3_prepare_v2(lite, range.c_str(), -1, &st, nullptr);
    const double t0 = Now();
    for (int i = 0; i < RangeRuns; ++i) {
      sqlite3_bind_int(st, 1, IdOf(i));
      sqlite3_bind_int(st, 2, IdOf(i));
      qRange += sumRows(st);
      sqlite3_reset(st);
    }
    lRange = Now() - t0;
    sqlite3_finalize(st);
  }
  int64_t qUpdated = 0;
  {
    sqlite3_stmt* st = nullptr;
    sqlite3_prepare_v2(lite, "SELECT SUM(V) FROM T", -1, &st, nullptr);
    qUpdated = sumRows(st);
    sqlite3_finalize(st);
  }
  sqlite3_close(lite);
  std::filesystem::remove_all(folder);
  for (int k = 0; k < 2; ++k) {
    const TEngineRun& e = runs[k];
    std::printf(k == 0 ? " engine with its default options:\n"
                       : " engine with seoCloseInactiveTables off (tables stay open between statements):\n");
    Line("point SELECT by ID, prepared once", e.Point, lPoint, Runs, e.SumPoint, qPoint);
    Line("point SELECT by ID, from its text each time", e.Text, lText, Runs, e.SumText, qText);
    Line("UPDATE by ID, prepared once, one durable transaction", e.Update, lUpdate, Runs, e.SumUpdated, qUpdated);
    Line("SELECT 100 rows by ID range ORDER BY V, prepared once", e.Range, lRange, RangeRuns, e.SumRange, qRange);
  }
#else
  for (const TEngineRun& e : runs)
    std::printf("  point %.2f us, text %.2f us, update %.2f us, range %.2f us (no SQLite)\n", e.Point * 1e6 / Runs,
                e.Text * 1e6 / Runs, e.Update * 1e6 / Runs, e.Range * 1e6 / RangeRuns);
#endif
  return 0;
}
