// The client table dataset beside SQLite, in one run, on the same data
// (id, k, name, amount) with a unique index on id:
//   1. a full scan through TvxTable with Next, reading id and amount of
//      every row, beside a sqlite3_step loop reading the same columns;
//   2. the same scan with block reads (VX_BENCH_BLOCK rows per batch);
//   3. VX_BENCH_LOOKUPS random FindKey lookups on id, beside prepared point
//      lookups (SELECT ... WHERE id = ?).
// Rows are filled through the engine cursor in one transaction (not timed).
// Sizes: VX_BENCH_ROWS (default 1000000), VX_BENCH_LOOKUPS (default 100000),
// VX_BENCH_BLOCK (default 1000). Each scan and the lookups run
// VX_BENCH_REPEAT times (default 5); prints the medians of wall-clock time
// and of the thread's CPU time (steadier on a shared machine) with ratios
// (engine / SQLite); asserts nothing.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include <time.h>

#ifdef VX_HAVE_SQLITE
#include <sqlite3.h>
#endif

#include "vxBenchSupport.h"
#include "vxdbDataSet.h"
#include "vxdbStartup.h"
#include "vxosDiskSpace.h"
#include "vxsrServerEngine.h"
#include "vxsrServerStartup.h"

namespace {

int64_t EnvCount(const char* name, int64_t fallback) {
  const char* v = std::getenv(name);
  return v && *v ? std::atoll(v) : fallback;
}

[[noreturn]] void Die(const char* what, int32_t code) {
  std::fprintf(stderr, "%s failed: %d\n", what, code);
  std::exit(1);
}

// Medians of wall-clock and thread CPU seconds.
struct TTime {
  double Wall = 0, Cpu = 0;
};

double ThreadCpuSeconds() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  const size_t m = v.size() / 2;
  return v.size() % 2 ? v[m] : (v[m - 1] + v[m]) / 2;
}

// Runs `prepare` (not timed) and `work` VX_BENCH_REPEAT times.
TTime Measure(const std::function<void()>& prepare, const std::function<void()>& work) {
  std::vector<double> wall, cpu;
  for (int i = 0, n = vxbench::Repeats(); i < n; ++i) {
    prepare();
    const double c0 = ThreadCpuSeconds();
    wall.push_back(vxbench::Seconds(work));
    cpu.push_back(ThreadCpuSeconds() - c0);
  }
  return {Median(wall), Median(cpu)};
}

struct TFigures {
  double Fill = 0;
  TTime Scan, Block, Lookups, Raw, RawOne;
  int64_t Sum = 0, BlockSum = 0, Found = 0;
};

TFigures RunEngine(const std::string& dir, int64_t rows, int64_t lookups, int32_t block) {
  TFigures f;
  vxServerStartup();
  vxClientStartup();
  TvxComponentPtr<TvxServerEngine> engine(new TvxServerEngine());
  engine->SetMaxRAM(512);
  engine->SetTempStoreSize(0);
  engine->SetTempStorePath(dir);
  TvxComponentPtr<TvxSession> session(new TvxSession());
  session->SetServerEngine(engine.get());
  session->Open();
  session->AddAlias("Bench", dir);
  TvxDatabase* db = session->bsOpenDatabase("Bench");
  TvxDataDictionary d;
  TvxFieldsDescriptor& fd = *d.GetFieldsDescriptor();
  fd.AddField("id", "", vxtInt32, 0, 0, false);
  fd.AddField("k", "", vxtInt32, 0, 0, false);
  fd.AddField("name", "", vxtNullString, 24, 0, false);
  fd.AddField("amount", "", vxtInt32, 0, 0, false);
  static_cast<TvxCompKeyDescriptor*>(
      d.GetIndicesDescriptor()->AddIndex("ById", 0, nullptr, nullptr, "", vxDupNone)->GetKeyDescriptor())
      ->AddKeyField(0);
  db->CreateTable(true, "Bench", "", &d, 0);

  // Fill through the engine cursor (not timed against SQLite).
  f.Fill = vxbench::Seconds([&] {
    TvxAbstractCursor* c = nullptr;
    TvxAbstractDatabase* sdb = db->GetServerDatabase();
    if (int32_t r = sdb->OpenTable(c, "Bench", "", TvxServerOpenMode::ReadWrite, TvxServerShareMode::Shared, 0, false))
      Die("open", r);
    TvxFieldsDescriptor* fields = c->GetTableDescriptor()->GetFieldsDescriptor();
    std::vector<uint8_t> rec(static_cast<size_t>(fields->GetRecordLength()));
    std::mt19937 rng(42);
    if (int32_t r = sdb->StartTransaction(false, false)) Die("start", r);
    for (int64_t i = 1; i <= rows; ++i) {
      fields->InitRecord(rec.data());
      const int32_t id = static_cast<int32_t>(i), k = static_cast<int32_t>(rng() % 1000000),
                    amount = static_cast<int32_t>(rng() % 100000);
      fields->SetRecordField(0, rec.data(), &id);
      fields->SetRecordField(1, rec.data(), &k);
      fields->SetRecordFieldAsVariant(rec.data(), 2, TvxVariant::AnsiString("name" + std::to_string(i)));
      fields->SetRecordField(3, rec.data(), &amount);
      if (int32_t r = c->RecordInsert(0, rec.data())) Die("insert", r);
    }
    if (int32_t r = sdb->Commit()) Die("commit", r);
    TvxAbstractServerObject::Free(c);
  });

  // The engine cursor alone, for reference: read and bookmark each row.
  f.Raw = Measure([] {}, [&] {
    TvxAbstractCursor* c = nullptr;
    if (int32_t r = db->GetServerDatabase()->OpenTable(c, "Bench", "", TvxServerOpenMode::ReadOnly,
                                                       TvxServerShareMode::Shared, 0, false))
      Die("open", r);
    c->SwitchToIndex("ById", -1, false);
    TvxFieldsDescriptor* fields = c->GetTableDescriptor()->GetFieldsDescriptor();
    std::vector<uint8_t> rec(static_cast<size_t>(fields->GetRecordLength()) + 256);
    const int32_t bookmark = c->GetTableDescriptor()->GetBookmarkSize(1);
    int64_t sum = 0;
    c->SetToBegin();
    while (c->RecordGetNext(0, rec.data()) == 0) {
      c->GetBookmark(rec.data() + fields->GetRecordLength(), bookmark);
      int32_t v;
      std::memcpy(&v, rec.data(), 4);
      sum += v;
    }
    if (sum < 0) std::printf("?");
    TvxAbstractServerObject::Free(c);
  });

  // The same with the record and its bookmark in one cursor call, as the
  // dataset reads them.
  f.RawOne = Measure([] {}, [&] {
    TvxAbstractCursor* c = nullptr;
    if (int32_t r = db->GetServerDatabase()->OpenTable(c, "Bench", "", TvxServerOpenMode::ReadOnly, TvxServerShareMode::Shared, 0, false)) Die("open", r);
    c->SwitchToIndex("ById", -1, false);
    TvxFieldsDescriptor* fields = c->GetTableDescriptor()->GetFieldsDescriptor();
    std::vector<uint8_t> rec(static_cast<size_t>(fields->GetRecordLength()) + 256);
    const int32_t bookmark = c->GetTableDescriptor()->GetBookmarkSize(1);
    int64_t sum = 0;
    c->SetToBegin();
    while (c->acRecordGetWithBookmark(TvxRecordStep::Next, 0, rec.data(), rec.data() + fields->GetRecordLength(),
                                      bookmark) == 0) {
      int32_t v;
      std::memcpy(&v, rec.data(), 4);
      sum += v;
    }
    if (sum < 0) std::printf("?");
    TvxAbstractServerObject::Free(c);
  });

  TvxTable t;
  t.SetSession(session.get());
  t.SetAliasName("Bench");
  t.SetTableName("Bench");
  t.SetIndexName("ById");
  t.Open();
  TField* id = t.FieldByName("id");
  TField* amount = t.FieldByName("amount");
  f.Scan = Measure([] {}, [&] {
    for (t.First(); !t.GetEof(); t.Next()) f.Sum += id->GetAsInteger() + amount->GetAsInteger();
  });
  t.Close();
  t.SetBlockReadSize(block);
  f.Block = Measure(
      [&] {
        t.Close();
        t.Open();
        id = t.FieldByName("id");
        amount = t.FieldByName("amount");
      },
      [&] {
        for (; !t.GetEof(); t.Next()) f.BlockSum += id->GetAsInteger() + amount->GetAsInteger();
      });
  t.Close();
  t.SetBlockReadSize(0);
  t.Open();
  std::mt19937 look(9);
  f.Lookups = Measure([&] { look.seed(9); }, [&] {
    for (int64_t i = 0; i < lookups; ++i)
      if (t.FindKey({TvxVariant(static_cast<int32_t>(look() % rows + 1))})) f.Found += t.FieldByName("amount")->GetAsInteger() >= 0;
  });
  t.Close();
  session->Close();
  return f;
}

#ifdef VX_HAVE_SQLITE
void Exec(sqlite3* db, const char* sql) {
  char* error = nullptr;
  if (sqlite3_exec(db, sql, nullptr, nullptr, &error) != SQLITE_OK) {
    std::fprintf(stderr, "sqlite: %s\n", error ? error : "?");
    std::exit(1);
  }
}

TFigures RunSqlite(const std::string& dir, int64_t rows, int64_t lookups) {
  TFigures f;
  sqlite3* db = nullptr;
  sqlite3_open((dir + "bench.sqlite").c_str(), &db);
  Exec(db, "CREATE TABLE t(id INTEGER PRIMARY KEY, k INTEGER, name TEXT, amount INTEGER);");
  f.Fill = vxbench::Seconds([&] {
    sqlite3_stmt* ins = nullptr;
    sqlite3_prepare_v2(db, "INSERT INTO t VALUES(?,?,?,?)", -1, &ins, nullptr);
    std::mt19937 rng(42);
    Exec(db, "BEGIN");
    for (int64_t i = 1; i <= rows; ++i) {
      const std::string name = "name" + std::to_string(i);
      sqlite3_bind_int64(ins, 1, i);
      sqlite3_bind_int(ins, 2, static_cast<int>(rng() % 1000000));
      sqlite3_bind_text(ins, 3, name.c_str(), -1, SQLITE_TRANSIENT);
      sqlite3_bind_int(ins, 4, static_cast<int>(rng() % 100000));
      sqlite3_step(ins);
      sqlite3_reset(ins);
    }
    Exec(db, "COMMIT");
    sqlite3_finalize(ins);
  });
  sqlite3_stmt* scan = nullptr;
  sqlite3_prepare_v2(db, "SELECT id, amount FROM t ORDER BY id", -1, &scan, nullptr);
  f.Scan = Measure([&] { sqlite3_reset(scan); }, [&] {
    while (sqlite3_step(scan) == SQLITE_ROW) f.Sum += sqlite3_column_int(scan, 0) + sqlite3_column_int(scan, 1);
  });
  sqlite3_finalize(scan);
  f.Block = f.Scan;
  f.BlockSum = f.Sum;
  sqlite3_stmt* look = nullptr;
  sqlite3_prepare_v2(db, "SELECT amount FROM t WHERE id = ?", -1, &look, nullptr);
  std::mt19937 lr(9);
  f.Lookups = Measure([&] { lr.seed(9); }, [&] {
    for (int64_t i = 0; i < lookups; ++i) {
      sqlite3_bind_int64(look, 1, static_cast<int64_t>(lr() % rows + 1));
      if (sqlite3_step(look) == SQLITE_ROW) f.Found += sqlite3_column_int(look, 0) >= 0;
      sqlite3_reset(look);
    }
  });
  sqlite3_finalize(look);
  sqlite3_close(db);
  return f;
}
#endif

void Line(const char* what, double engine, double sqlite) {
  if (sqlite > 0)
    std::printf("%-50s %10.3f s %10.3f s %8.2fx\n", what, engine, sqlite, engine / sqlite);
  else
    std::printf("%-50s %10.3f s %10s   %8s\n", what, engine, "-", "-");
}

void Lines(const char* what, const TTime& engine, const TTime& sqlite) {
  Line(what, engine.Wall, sqlite.Wall);
  std::printf("%-50s %10.3f s %10.3f s %8.2fx\n", "    thread CPU", engine.Cpu, sqlite.Cpu,
              sqlite.Cpu > 0 ? engine.Cpu / sqlite.Cpu : 0.0);
}

}  // namespace

int main() {
  const int64_t rows = EnvCount("VX_BENCH_ROWS", 1000000);
  const int64_t lookups = EnvCount("VX_BENCH_LOOKUPS", 100000);
  const int32_t block = static_cast<int32_t>(EnvCount("VX_BENCH_BLOCK", 1000));
  const std::string base = vxbench::RunFolder(vxos::GetTempPath(), "vx_bench_datasets");
  std::filesystem::remove_all(base);
  std::filesystem::create_directories(base + "engine");
  std::filesystem::create_directories(base + "sqlite");
  const TFigures e = RunEngine(base + "engine/", rows, lookups, block);
  TFigures s;
#ifdef VX_HAVE_SQLITE
  s = RunSqlite(base + "sqlite/", rows, lookups);
#endif
  std::printf("%lld rows, %lld lookups, block reads of %d rows, medians of %d runs      engine     SQLite    ratio\n",
              static_cast<long long>(rows), static_cast<long long>(lookups), block, vxbench::Repeats());
  Line("fill (engine cursor / prepared insert, once)", e.Fill, s.Fill);
  Lines("scan: TvxTable Next / sqlite3_step", e.Scan, s.Scan);
  Lines("scan: TvxTable block reads / sqlite3_step", e.Block, s.Block);
  Lines("scan: engine cursor, two calls a row (reference)", e.Raw, s.Scan);
  Lines("scan: engine cursor, record+bookmark in one call", e.RawOne, s.Scan);
  Lines("point lookups: FindKey / prepared SELECT", e.Lookups, s.Lookups);
  std::printf("checks: sums %lld %lld %lld, found %lld %lld\n", static_cast<long long>(e.Sum),
              static_cast<long long>(e.BlockSum), static_cast<long long>(s.Sum), static_cast<long long>(e.Found),
              static_cast<long long>(s.Found));
  std::filesystem::remove_all(base);
  return 0;
}
