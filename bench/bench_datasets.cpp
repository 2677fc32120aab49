// The client table dataset (the engine's own client API, no SQL) beside
// SQLite's closest API, a prepared statement reused, in one run, on the
// same data (id, k, name, amount) with a unique index on id:
//   1. a full scan through TvxTable with Next, reading id and amount of
//      every row, beside a sqlite3_step loop reading the same columns;
//   2. the same scan with block reads (VX_BENCH_BLOCK rows per batch);
//   3. VX_BENCH_LOOKUPS random FindKey lookups on id, beside prepared point
//      lookups (SELECT ... WHERE id = ?);
//   4. the dataset's own work per row: the same scans (Next, block reads)
//      through a TvxDataset over a cursor that answers from memory, beside
//      that cursor read alone the same way; the difference is what the
//      dataset and its fields add to each row, whatever the engine costs.
// Rows are filled through the engine cursor in one durable transaction
// (fail-safe: on disk when the commit returns; SQLite: synchronous=FULL).
// Sizes: VX_BENCH_ROWS (default 1000000), VX_BENCH_LOOKUPS (default 100000),
// VX_BENCH_BLOCK (default 1000). Each scan and the lookups run
// VX_BENCH_REPEAT times (default 5), in turns with SQLite's runs of the same
// shape; prints the medians of wall-clock time and of the thread's CPU time
// (steadier on a shared machine) with ratios (engine / SQLite). Both sides
// get the cache of VX_BENCH_CACHE_MB (default 256). The scans' sums and the
// lookups' hits must agree on both sides (exit 1 otherwise). The fill row
// is one run of each side (not in turns), a reference. VX_BENCH_PERF_CTL / VX_BENCH_PERF_SHAPE: see PerfControl;
// VX_BENCH_OWN_ONLY=1 runs part 4 alone.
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

#include "../tests/support/vxTestServerEngine.h"
#include "vxBenchSupport.h"
#include "vxllBytes.h"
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

// A perf control fifo (VX_BENCH_PERF_CTL): perf started with
// `-D -1 --control fifo:<path>` records only the engine's runs of the shape
// named by VX_BENCH_PERF_SHAPE (next, block, raw, rawone, lookups; the
// dataset over the memory cursor: ownnext, ownblock; default next).
void PerfControl(const char* shape, bool enable) {
  static const char* fifo = std::getenv("VX_BENCH_PERF_CTL");
  static const char* wanted = std::getenv("VX_BENCH_PERF_SHAPE") ? std::getenv("VX_BENCH_PERF_SHAPE") : "next";
  if (!fifo || !shape || std::strcmp(shape, wanted) != 0) return;
  if (FILE* f = std::fopen(fifo, "w")) {
    std::fputs(enable ? "enable\n" : "disable\n", f);
    std::fclose(f);
  }
}

// Runs `prepare` (not timed) and `work` VX_BENCH_REPEAT times (`shape`
// names the work for PerfControl; nullptr: never recorded).
TTime Measure(const std::function<void()>& prepare, const std::function<void()>& work, const char* shape = nullptr) {
  std::vector<double> wall, cpu;
  for (int i = 0, n = vxbench::Repeats(); i < n; ++i) {
    prepare();
    PerfControl(shape, true);
    const double c0 = ThreadCpuSeconds();
    wall.push_back(vxbench::Seconds(work));
    cpu.push_back(ThreadCpuSeconds() - c0);
    PerfControl(shape, false);
  }
  return {Median(wall), Median(cpu)};
}

// The engine and its peer measured in turns, VX_BENCH_REPEAT times each,
// the peer first on every other turn: a machine that slows down or speeds
// up during the run weighs on both sides alike.
struct TPair {
  TTime Engine, Peer;
};
TPair MeasurePair(const char* shape, const std::function<void()>& prepareEngine, const std::function<void()>& engine,
                  const std::function<void()>& preparePeer, const std::function<void()>& peer) {
  std::vector<double> wall[2], cpu[2];
  auto one = [&](int side) {
    (side == 0 ? prepareEngine : preparePeer)();
    if (side == 0) PerfControl(shape, true);
    const double c0 = ThreadCpuSeconds();
    wall[side].push_back(vxbench::Seconds(side == 0 ? engine : peer));
    cpu[side].push_back(ThreadCpuSeconds() - c0);
    if (side == 0) PerfControl(shape, false);
  };
  for (int i = 0, n = vxbench::Repeats(); i < n; ++i) {
    const bool peerFirst = i % 2 != 0 && peer;
    if (peerFirst) one(1);
    one(0);
    if (peer && !peerFirst) one(1);
  }
  TPair p;
  p.Engine = {Median(wall[0]), Median(cpu[0])};
  if (peer) p.Peer = {Median(wall[1]), Median(cpu[1])};
  return p;
}

// The engine side: an engine, a session on the alias, the filled table.
class TEngineSide {
 public:
  TEngineSide(const std::string& dir, int64_t rows, int32_t block) : rows_(rows), block_(block) {
    vxServerStartup();
    vxClientStartup();
    engine_ = TvxComponentPtr<TvxServerEngine>(new TvxServerEngine());
    engine_->SetMaxRAM(vxbench::CacheMb());
    engine_->SetTempStoreSize(0);
    engine_->SetTempStorePath(dir);
    session_ = TvxComponentPtr<TvxSession>(new TvxSession());
    session_->SetServerEngine(engine_.get());
    session_->Open();
    session_->AddAlias("Bench", dir);
    db_ = session_->bsOpenDatabase("Bench");
    TvxDataDictionary d;
    TvxFieldsDescriptor& fd = *d.GetFieldsDescriptor();
    fd.AddField("id", "", vxtInt32, 0, 0, false);
    fd.AddField("k", "", vxtInt32, 0, 0, false);
    fd.AddField("name", "", vxtNullString, 24, 0, false);
    fd.AddField("amount", "", vxtInt32, 0, 0, false);
    static_cast<TvxCompKeyDescriptor*>(
        d.GetIndicesDescriptor()->AddIndex("ById", 0, nullptr, nullptr, "", vxDupNone)->GetKeyDescriptor())
        ->AddKeyField(0);
    db_->CreateTable(true, "Bench", "", &d, 0);
  }
  ~TEngineSide() {
    table_.Close();
    session_->Close();
  }

  // Fills through the engine cursor in one durable transaction.
  void Fill() {
    TvxAbstractCursor* c = nullptr;
    TvxAbstractDatabase* sdb = db_->GetServerDatabase();
    if (int32_t r = sdb->OpenTable(c, "Bench", "", TvxServerOpenMode::ReadWrite, TvxServerShareMode::Shared, 0, false))
      Die("open", r);
    TvxFieldsDescriptor* fields = c->GetTableDescriptor()->GetFieldsDescriptor();
    std::vector<uint8_t> rec(static_cast<size_t>(fields->GetRecordLength()));
    std::mt19937 rng(42);
    if (int32_t r = sdb->StartTransaction(true, false)) Die("start", r);
    for (int64_t i = 1; i <= rows_; ++i) {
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
  }

  // The engine cursor alone, for reference: read each row, then its
  // bookmark (two calls), or both in one call as the dataset reads them.
  int64_t RawScan(bool oneCall) {
    TvxAbstractCursor* c = nullptr;
    if (int32_t r = db_->GetServerDatabase()->OpenTable(c, "Bench", "", TvxServerOpenMode::ReadOnly,
                                                        TvxServerShareMode::Shared, 0, false))
      Die("open", r);
    c->SwitchToIndex("ById", -1, false);
    TvxFieldsDescriptor* fields = c->GetTableDescriptor()->GetFieldsDescriptor();
    std::vector<uint8_t> rec(static_cast<size_t>(fields->GetRecordLength()) + 256);
    uint8_t* mark = rec.data() + fields->GetRecordLength();
    const int32_t bookmark = c->GetTableDescriptor()->GetBookmarkSize(1);
    int64_t sum = 0;
    c->SetToBegin();
    for (;;) {
      if (oneCall) {
        if (c->acRecordGetWithBookmark(TvxRecordStep::Next, 0, rec.data(), mark, bookmark) != 0) break;
      } else {
        if (c->RecordGetNext(0, rec.data()) != 0) break;
        c->GetBookmark(mark, bookmark);
      }
      int32_t v;
      std::memcpy(&v, rec.data(), 4);
      sum += v;
    }
    TvxAbstractServerObject::Free(c);
    return sum;
  }

  // TvxTable on the index: Next through all rows, two fields read.
  void OpenTable(int32_t block) {
    table_.Close();
    table_.SetSession(session_.get());
    table_.SetAliasName("Bench");
    table_.SetTableName("Bench");
    table_.SetIndexName("ById");
    table_.SetBlockReadSize(block);
    table_.Open();
    id_ = table_.FieldByName("id");
    amount_ = table_.FieldByName("amount");
  }
  int64_t Scan() {
    if (!table_.GetActive() || table_.GetBlockReadSize() != 0) OpenTable(0);
    int64_t sum = 0;
    for (table_.First(); !table_.GetEof(); table_.Next()) sum += id_->GetAsInteger() + amount_->GetAsInteger();
    return sum;
  }
  // Block reads start over with First, as the peer's statement is reset
  // (not timed); the table stays open, as the peer's connection does.
  void PrepareBlock() {
    if (!table_.GetActive() || table_.GetBlockReadSize() != block_) OpenTable(block_);
    table_.First();
  }
  int64_t Block() {
    int64_t sum = 0;
    for (; !table_.GetEof(); table_.Next()) sum += id_->GetAsInteger() + amount_->GetAsInteger();
    return sum;
  }
  int64_t Lookups(int64_t lookups) {
    if (!table_.GetActive() || table_.GetBlockReadSize() != 0) OpenTable(0);
    std::mt19937 look(9);
    int64_t found = 0;
    for (int64_t i = 0; i < lookups; ++i)
      if (table_.FindKey({TvxVariant(static_cast<int32_t>(look() % rows_ + 1))}))
        found += amount_->GetAsInteger() >= 0;
    return found;
  }

 private:
  int64_t rows_;
  int32_t block_;
  TvxComponentPtr<TvxServerEngine> engine_;
  TvxComponentPtr<TvxSession> session_;
  TvxDatabase* db_ = nullptr;
  TvxTable table_;
  TField* id_ = nullptr;
  TField* amount_ = nullptr;
};

// ---- the dataset over a cursor that answers from memory ----------------------------------

// The bench table's records (id, k, name, amount) side by side in memory;
// the bookmark is the 1-based position. Reads copy the record and write
// the bookmark, batches are written in the layout the dataset reads.
class TMemoryCursor : public TvxTestCursor {
 public:
  TMemoryCursor(TvxAbstractDatabase* db, uint32_t timeout, int64_t rows) : TvxTestCursor(db, timeout) {
    TvxFieldsDescriptor& fd = *dict_.GetFieldsDescriptor();
    fd.AddField("id", "", vxtInt32, 0, 0, false);
    fd.AddField("k", "", vxtInt32, 0, 0, false);
    fd.AddField("name", "", vxtNullString, 24, 0, false);
    fd.AddField("amount", "", vxtInt32, 0, 0, false);
    dict_.RemoveIndicesDescriptor();
    Dictionary = &dict_;
    length_ = fd.GetRecordLength();
    bookmarkSize_ = dict_.GetBookmarkSize(-1);
    records_.resize(static_cast<size_t>(rows * length_));
    std::mt19937 rng(42);
    for (int64_t i = 0; i < rows; ++i) {
      uint8_t* r = records_.data() + i * length_;
      fd.InitRecord(r);
      const int32_t id = static_cast<int32_t>(i + 1), k = static_cast<int32_t>(rng() % 1000000),
                    amount = static_cast<int32_t>(rng() % 100000);
      fd.SetRecordField(0, r, &id);
      fd.SetRecordField(1, r, &k);
      fd.SetRecordFieldAsVariant(r, 2, TvxVariant::AnsiString("name" + std::to_string(i + 1)));
      fd.SetRecordField(3, r, &amount);
    }
    rows_ = rows;
  }
  int32_t RecordLength() const { return length_; }
  int32_t SetToBegin() override {
    pos_ = 0;
    return 0;
  }
  int32_t SetToEnd() override {
    pos_ = rows_ + 1;
    return 0;
  }
  int32_t GetIndexID(int32_t& n) override {
    n = -1;
    return 0;
  }
  int32_t acRecordGetWithBookmark(TvxRecordStep step, uint8_t, void* record, void* bookmark, int32_t size) override {
    if (step == TvxRecordStep::Next) {
      if (pos_ >= rows_) {
        pos_ = rows_ + 1;
        return 8706;
      }
      ++pos_;
    } else if (step == TvxRecordStep::Prior) {
      if (pos_ <= 1) {
        pos_ = 0;
        return 8705;
      }
      --pos_;
    } else if (pos_ < 1 || pos_ > rows_) {
      return 8709;
    }
    if (record) std::memcpy(record, records_.data() + (pos_ - 1) * length_, static_cast<size_t>(length_));
    WriteBookmark(bookmark, size);
    return 0;
  }
  int32_t GetBookmark(void* bookmark, int32_t size) override {
    WriteBookmark(bookmark, size);
    return 0;
  }
  int32_t RecordGetBatch(int32_t count, TvxRecordGetBatchExOptions, TvxStream* reply, int32_t, bool) override {
    const int32_t entry = length_ + bookmarkSize_;
    const int64_t n = std::min<int64_t>(count, rows_ - pos_);
    batch_.resize(static_cast<size_t>(8 + n * (4 + entry)));
    uint8_t* p = batch_.data() + 8;
    for (int64_t i = 0; i < n; ++i, p += 4 + entry) {
      ++pos_;
      vxll::PutU32(p, static_cast<uint32_t>(entry));
      std::memcpy(p + 4, records_.data() + (pos_ - 1) * length_, static_cast<size_t>(length_));
      WriteBookmark(p + 4 + length_, bookmarkSize_);
    }
    vxll::PutU32(batch_.data(), pos_ >= rows_ ? 8706u : 0u);
    vxll::PutU32(batch_.data() + 4, static_cast<uint32_t>(n));
    reply->SetSize(0);
    reply->Write(batch_.data(), static_cast<int32_t>(batch_.size()));
    return 0;
  }

 private:
  void WriteBookmark(void* bookmark, int32_t size) const {
    std::memset(bookmark, 0, static_cast<size_t>(size));
    std::memcpy(bookmark, &pos_, std::min<size_t>(static_cast<size_t>(size), sizeof pos_));
  }
  TvxDataDictionary dict_;
  std::vector<uint8_t> records_, batch_;
  int32_t length_ = 0, bookmarkSize_ = 0;
  int64_t rows_ = 0, pos_ = 0;
};

class TMemoryDataSet : public TvxDataset {
 public:
  int64_t Rows = 0;
  TMemoryCursor* Cursor = nullptr;
  ~TMemoryDataSet() override {
    Destroying();
    try {
      Close();
    } catch (...) {
    }
  }

 protected:
  void dsOpenCursorID() override {
    TvxAbstractDatabase* db = GetCursorHandle()->GetDatabase()->GetServerDatabase();
    Cursor = vxNewServerObject<TMemoryCursor>(db, static_cast<uint32_t>(dsGetEffectiveTimeout()), Rows);
    dsTakeCursor(Cursor);
  }
};

struct TOwnFigures {
  TTime Cursor, Next, Batches, Block;
  int64_t Sums[4] = {};
};

TOwnFigures RunOwn(int64_t rows, int32_t block) {
  vxServerStartup();
  vxClientStartup();
  TOwnFigures f;
  TvxComponentPtr<TvxTestServerEngine> engine(new TvxTestServerEngine());
  TvxComponentPtr<TvxSession> session(new TvxSession());
  session->SetServerEngine(engine.get());
  TvxComponentPtr<TvxDatabase> database(new TvxDatabase());
  database->SetSession(session.get());
  database->SetAliasPath("/nowhere");
  TMemoryDataSet ds;
  ds.Rows = rows;
  ds.dsSetDataBase(database.get());
  ds.Open();
  TMemoryCursor* c = ds.Cursor;
  TField* id = ds.FieldByName("id");
  TField* amount = ds.FieldByName("amount");
  const int32_t length = c->RecordLength();
  const int32_t amountAt = c->GetTableDescriptor()->GetFieldsDescriptor()->GetField(3)->GetOffset();
  // The cursor alone, read the way the dataset reads it.
  f.Cursor = Measure([] {}, [&] {
    std::vector<uint8_t> rec(static_cast<size_t>(length) + 64);
    c->SetToBegin();
    while (c->acRecordGetWithBookmark(TvxRecordStep::Next, 0, rec.data(), rec.data() + length, ds.GetBookmarkSize()) == 0)
      f.Sums[0] += static_cast<int32_t>(vxll::GetU32(rec.data())) + static_cast<int32_t>(vxll::GetU32(rec.data() + amountAt));
  });
  f.Next = Measure([] {}, [&] {
    for (ds.First(); !ds.GetEof(); ds.Next()) f.Sums[1] += id->GetAsInteger() + amount->GetAsInteger();
  }, "ownnext");
  TvxMemoryStream batch;
  f.Batches = Measure([] {}, [&] {
    c->SetToBegin();
    for (;;) {
      c->RecordGetBatch(block, 0, &batch, -1, true);
      const uint8_t* p = batch.GetMemory();
      const uint32_t n = vxll::GetU32(p + 4);
      p += 8;
      for (uint32_t i = 0; i < n; ++i, p += 4 + vxll::GetU32(p))
        f.Sums[2] += static_cast<int32_t>(vxll::GetU32(p + 4)) + static_cast<int32_t>(vxll::GetU32(p + 4 + amountAt));
      if (vxll::GetU32(batch.GetMemory()) != 0) break;
    }
  });
  ds.Close();
  ds.SetBlockReadSize(block);
  f.Block = Measure(
      [&] {
        ds.Close();
        ds.Open();
        id = ds.FieldByName("id");
        amount = ds.FieldByName("amount");
      },
      [&] {
        for (; !ds.GetEof(); ds.Next()) f.Sums[3] += id->GetAsInteger() + amount->GetAsInteger();
      },
      "ownblock");
  ds.Close();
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

// The peer: the same rows in a SQLite table keyed on id.
class TSqliteSide {
 public:
  TSqliteSide(const std::string& dir, int64_t rows) : rows_(rows) {
    db_ = vxbench::OpenPeerDatabase(dir + "bench.sqlite", vxbench::TPeerMode::Rollback);
    Exec(db_, "CREATE TABLE t(id INTEGER PRIMARY KEY, k INTEGER, name TEXT, amount INTEGER);");
  }
  ~TSqliteSide() {
    sqlite3_finalize(scan_);
    sqlite3_finalize(look_);
    sqlite3_close(db_);
  }
  void Fill() {
    sqlite3_stmt* ins = nullptr;
    sqlite3_prepare_v2(db_, "INSERT INTO t VALUES(?,?,?,?)", -1, &ins, nullptr);
    std::mt19937 rng(42);
    Exec(db_, "BEGIN");
    for (int64_t i = 1; i <= rows_; ++i) {
      const std::string name = "name" + std::to_string(i);
      sqlite3_bind_int64(ins, 1, i);
      sqlite3_bind_int(ins, 2, static_cast<int>(rng() % 1000000));
      sqlite3_bind_text(ins, 3, name.c_str(), -1, SQLITE_TRANSIENT);
      sqlite3_bind_int(ins, 4, static_cast<int>(rng() % 100000));
      sqlite3_step(ins);
      sqlite3_reset(ins);
    }
    Exec(db_, "COMMIT");
    sqlite3_finalize(ins);
    sqlite3_prepare_v2(db_, "SELECT id, amount FROM t ORDER BY id", -1, &scan_, nullptr);
    sqlite3_prepare_v2(db_, "SELECT amount FROM t WHERE id = ?", -1, &look_, nullptr);
  }
  void PrepareScan() { sqlite3_reset(scan_); }
  int64_t Scan() {
    int64_t sum = 0;
    while (sqlite3_step(scan_) == SQLITE_ROW) sum += sqlite3_column_int(scan_, 0) + sqlite3_column_int(scan_, 1);
    return sum;
  }
  int64_t Lookups(int64_t lookups) {
    std::mt19937 lr(9);
    int64_t found = 0;
    // In one read transaction: without it every lookup takes and drops the
    // file's lock and checks the file for changes.
    Exec(db_, "BEGIN");
    for (int64_t i = 0; i < lookups; ++i) {
      sqlite3_bind_int64(look_, 1, static_cast<int64_t>(lr() % rows_ + 1));
      if (sqlite3_step(look_) == SQLITE_ROW) found += sqlite3_column_int(look_, 0) >= 0;
      sqlite3_reset(look_);
    }
    Exec(db_, "COMMIT");
    return found;
  }

 private:
  int64_t rows_;
  sqlite3* db_ = nullptr;
  sqlite3_stmt* scan_ = nullptr;
  sqlite3_stmt* look_ = nullptr;
};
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
  vxbench::PrintHeader(
      "bench_datasets",
      {"the client API (no SQL): TvxTable Next / block reads / FindKey on id, and the server cursor underneath",
#ifdef VX_HAVE_SQLITE
       "SQLite's closest API: prepared statements reused (SELECT id, amount ORDER BY id; SELECT amount WHERE id = ?, "
       "the lookups in one read transaction)",
#else
       "none (built without SQLite)",
#endif
       vxbench::CacheText(),
       "reads; the fill once, one durable transaction each (the engine's commit / rollback journal, "
       "synchronous=FULL)",
       "wall time and the thread's processor time, medians of " + std::to_string(vxbench::Repeats()) +
           " runs, the sides in turns; ratio of the medians = engine / SQLite"});
  std::printf("%lld rows, %lld lookups, block reads of %d rows, medians of %d runs      engine     SQLite    ratio\n",
              static_cast<long long>(rows), static_cast<long long>(lookups), block, vxbench::Repeats());
  int64_t sums[6] = {}, found[2] = {};
  // VX_BENCH_OWN_ONLY=1: only the dataset's own work (no table, no SQLite).
  if (EnvCount("VX_BENCH_OWN_ONLY", 0) == 0) {
    TEngineSide e(base + "engine/", rows, block);
    const double fill = vxbench::Seconds([&] { e.Fill(); });
    std::function<void()> none = [] {}, peerScan, preparePeerScan = none, peerLookups;
#ifdef VX_HAVE_SQLITE
    TSqliteSide s(base + "sqlite/", rows);
    const double peerFill = vxbench::Seconds([&] { s.Fill(); });
    preparePeerScan = [&] { s.PrepareScan(); };
    peerScan = [&] { sums[5] = s.Scan(); };
    peerLookups = [&] { found[1] = s.Lookups(lookups); };
#else
    const double peerFill = 0;
#endif
    Line("fill (engine cursor / prepared insert; once, a reference)", fill, peerFill);
    const TPair next = MeasurePair("next", none, [&] { sums[0] = e.Scan(); }, preparePeerScan, peerScan);
    Lines("scan: TvxTable Next / sqlite3_step", next.Engine, next.Peer);
    const TPair blocks =
        MeasurePair("block", [&] { e.PrepareBlock(); }, [&] { sums[1] = e.Block(); }, preparePeerScan, peerScan);
    Lines("scan: TvxTable block reads / sqlite3_step", blocks.Engine, blocks.Peer);
    const TPair raw = MeasurePair("raw", none, [&] { sums[2] = e.RawScan(false); }, preparePeerScan, peerScan);
    Lines("scan: engine cursor, two calls a row (reference)", raw.Engine, raw.Peer);
    const TPair rawOne = MeasurePair("rawone", none, [&] { sums[3] = e.RawScan(true); }, preparePeerScan, peerScan);
    Lines("scan: engine cursor, record+bookmark in one call", rawOne.Engine, rawOne.Peer);
    const TPair look = MeasurePair("lookups", none, [&] { found[0] = e.Lookups(lookups); }, none, peerLookups);
    Lines("point lookups: FindKey / prepared SELECT", look.Engine, look.Peer);
  }
  const TOwnFigures own = RunOwn(rows, block);
  auto ns = [rows](double seconds) { return seconds * 1e9 / static_cast<double>(rows); };
  std::printf("the dataset's own work per row (thread CPU, ns a row), over a cursor answering from memory:\n");
  std::printf("  %-48s %8.1f   cursor alone %8.1f   dataset adds %8.1f\n", "TvxDataset Next, two fields read",
              ns(own.Next.Cpu), ns(own.Cursor.Cpu), ns(own.Next.Cpu - own.Cursor.Cpu));
  std::printf("  %-48s %8.1f   batches alone %7.1f   dataset adds %8.1f\n", "TvxDataset block reads, two fields read",
              ns(own.Block.Cpu), ns(own.Batches.Cpu), ns(own.Block.Cpu - own.Batches.Cpu));
  std::printf("checks: memory sums %lld %lld %lld %lld\n", static_cast<long long>(own.Sums[0]),
              static_cast<long long>(own.Sums[1]), static_cast<long long>(own.Sums[2]),
              static_cast<long long>(own.Sums[3]));
  std::printf("checks: sums %lld %lld %lld %lld (ids) %lld, found %lld %lld\n", static_cast<long long>(sums[0]),
              static_cast<long long>(sums[1]), static_cast<long long>(sums[5]), static_cast<long long>(sums[2]),
              static_cast<long long>(sums[3]), static_cast<long long>(found[0]), static_cast<long long>(found[1]));
#ifdef VX_HAVE_SQLITE
  if (EnvCount("VX_BENCH_OWN_ONLY", 0) == 0) {
    vxbench::Same("scan sum, TvxTable Next / SQLite", static_cast<long long>(sums[0]), static_cast<long long>(sums[5]));
    vxbench::Same("scan sum, TvxTable block reads / SQLite", static_cast<long long>(sums[1]),
                  static_cast<long long>(sums[5]));
    vxbench::Same("lookups found", static_cast<long long>(found[0]), static_cast<long long>(found[1]));
  }
#endif
  vxbench::Same("memory sums, dataset Next / cursor alone", static_cast<long long>(own.Sums[1]),
                static_cast<long long>(own.Sums[0]));
  std::filesystem::remove_all(base);
  return vxbench::Finish();
}
