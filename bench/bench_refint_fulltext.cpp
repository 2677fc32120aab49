// Referential integrity and full text through the server table cursor (the
// engine's own API, no SQL) beside SQLite's closest API (prepared
// statements reused), in one run:
//   1. N child rows inserted in one durable transaction (engine: fail-safe,
//      on disk when the commit returns; SQLite: synchronous=FULL), each with a reference to
//      one of 1,000 parents checked on insert (SQLite: foreign_keys=ON with
//      a REFERENCES clause); the same inserts without the reference give
//      the cost of the check on each side. Each of these two shapes runs
//      VX_BENCH_REPEAT times (default 5), every run into a new empty table,
//      the engine's runs and SQLite's in alternation; the medians are printed;
//   2. D generated documents indexed in one durable transaction (engine: a
//      full-text descriptor with a main-index token index and a bit-array
//      token index; SQLite: an FTS5 table), then L single-token lookups
//      reading the matching rows. The indexing runs VX_BENCH_REPEAT times
//      as well, each run into a new database of its own (engine: a server
//      opened in a new folder and closed after the run; SQLite: a new
//      file), the two sides in alternation; the medians are printed. The
//      lookups read the last run's documents, once on each side.
// Rows measured more than once print the spread of each side's runs
// (fastest-slowest) after the ratio. Both sides get the cache of
// VX_BENCH_CACHE_MB (default 256); SQLite runs its rollback journal with
// synchronous=FULL, and for the insert shapes also in WAL mode
// (synchronous=FULL) as a reference. The durable shapes (inserts, indexing)
// are timed in wall time whatever VX_BENCH_CPU says, and the syncs of each
// side's last commit are printed. Both sides' lookups must find the same
// rows (exit 1 otherwise).
// Sizes: VX_BENCH_CHILDREN (default 100000), VX_BENCH_DOCS (default
// 100000), VX_BENCH_TOKEN_LOOKUPS (default 10000). Prints times and ratios
// (engine / SQLite). VX_BENCH_CPU=1 times the calling thread's processor
// time of the lookups; VX_BENCH_ONLY=1 runs only the engine, 2 only
// SQLite (for profiles); VX_BENCH_PHASES=1 also prints each index run's
// time on each side and the engine's index phase split into its inserts and
// its commit (wall and processor time) and the process's resident memory at
// its start, after the inserts and after the commit, with the peak (on a
// virtual machine a page touched for the first time costs far more than its
// use: the first run of a process, which maps its memory afresh, is the
// slowest on both sides).
#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include <sys/resource.h>

#include "vxBenchServer.h"
#include "vxBenchSupport.h"
#include "vxosDiskSpace.h"
#include "vxsdDataDictionaryFulltext.h"
#include "vxsdDataDictionaryRefInt.h"
#include "vxsdKeyEngineToken.h"
#include "vxsrServerDatabase.h"
#include "vxsrServerEngine.h"
#include "vxsrServerSession.h"
#include "vxsrServerStartup.h"
#include "vxsrServerTableCursor.h"

namespace {

using vxbench::Seconds;

int64_t EnvCount(const char* name, int64_t fallback) {
  const char* v = std::getenv(name);
  return v && *v ? std::atoll(v) : fallback;
}

[[noreturn]] void Die(const char* what, int32_t code) {
  std::fprintf(stderr, "%s failed: %d %s\n", what, code, EvxBaseException::GetPendingError().second.c_str());
  std::exit(1);
}

// Words of generated documents: 2,000 distinct, drawn with a skew.
struct TWords {
  std::vector<std::string> List;
  std::mt19937 Rng{7};
  TWords() {
    const char* a[] = {"ka", "lo", "mi", "nu", "pe", "ra", "si", "to", "ve", "zu"};
    for (int i = 0; i < 2000; ++i) List.push_back(std::string(a[i % 10]) + a[(i / 10) % 10] + a[(i / 100) % 10] +
                                                  std::to_string(i / 1000));
  }
  const std::string& Pick() {
    const uint32_t r = Rng() % 2000;
    return List[(r * r) / 2000];
  }
  std::string Text(int words) {
    std::string t;
    for (int i = 0; i < words; ++i) {
      if (i) t += ' ';
      t += Pick();
    }
    return t;
  }
};

// The process's page faults so far (those that found no page: a first touch).
long MinorFaults() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return u.ru_minflt;
}

// The process's resident memory and its peak so far, in MB (Linux; 0 elsewhere).
std::pair<double, double> Resident() {
  std::ifstream status("/proc/self/status");
  std::string line;
  double now = 0, peak = 0;
  while (std::getline(status, line)) {
    if (line.rfind("VmRSS:", 0) == 0) now = std::atof(line.c_str() + 6) / 1024;
    if (line.rfind("VmHWM:", 0) == 0) peak = std::atof(line.c_str() + 6) / 1024;
  }
  return {now, peak};
}

// A measured figure: the median of its runs and their spread.
struct TTiming {
  double Median = 0, Min = 0, Max = 0;
  static TTiming Of(const std::vector<double>& times) {
    if (times.empty()) return {};
    const auto [lo, hi] = std::minmax_element(times.begin(), times.end());
    return {vxbench::Median(times), *lo, *hi};
  }
};

struct TFigures {
  TTiming Children, ChildrenPlain, Index;
  vxbench::TSyncs ChildrenSyncs, IndexSyncs;  // of the last run's commit
  double Lookups = 0;
  int64_t Rows = 0;
};

// One run of the index shape on one side: its time, and with lookups asked
// for their time and the rows they read.
struct TIndexRun {
  double Index = 0, Lookups = 0;
  int64_t Rows = 0;
  vxbench::TSyncs Syncs;  // of the commit
};

// ---- the engine ----------------------------------------------------------------------------
std::unique_ptr<TvxDataDictionary> Table(bool withRef) {
  auto d = std::make_unique<TvxDataDictionary>();
  d->GetFieldsDescriptor()->AddField("ID", "", vxtInt32, 0, 0, true);
  d->GetFieldsDescriptor()->AddField("Ref", "", vxtInt32, 0, 0, false);
  static_cast<TvxCompKeyDescriptor*>(
      d->GetIndicesDescriptor()->AddIndex("ByID", 0, nullptr, nullptr, "", vxDupNone)->GetKeyDescriptor())
      ->AddKeyField(0);
  if (withRef) {
    TvxReferenceDescriptor* ref = vxAddRefIntegrityDescriptor(d.get())->AddReference(
        nullptr, TvxBaseTargetCursorDescriptor::TClass::Of<TvxTableTargetCursorDescriptor>());
    static_cast<TvxTableTargetCursorDescriptor*>(ref->GetTargetCursor())->SetTableName("Parent");
    ref->SetTargetIndex("ByID");
    static_cast<TvxFieldSourceDescriptor*>(ref->AddSource())->SetFieldNumber(1);
    ref->AddAction(TvxBaseActionDescriptor::TClass::Of<TvxTargetRequiredActionDescriptor>());
  }
  return d;
}

std::unique_ptr<TvxDataDictionary> Docs() {
  using TKeyClass = TvxBaseKeyDescriptor::TClass;
  auto d = std::make_unique<TvxDataDictionary>();
  TvxFieldsDescriptor& f = *d->GetFieldsDescriptor();
  f.AddField("Loc", "", vxtWord32, 0, 0, true);
  f.AddField("Text", "", vxtNullString, 200, 0, false);
  TvxMainIndicesDescriptor* ix = d->GetIndicesDescriptor();
  static_cast<TvxCompKeyDescriptor*>(ix->AddIndex("ByLoc", 0, nullptr, nullptr, "", vxDupNone)->GetKeyDescriptor())
      ->AddKeyField(0);
  ix->AddIndex("Words", 0, nullptr, TKeyClass::Of<TvxMainIndexTokenKeyDescriptor>(), "", vxDupAllowed);
  auto* ft = static_cast<TvxFulltextDescriptor*>(d->GetCustomDescsDescriptor()->AddCustom(
      vxFulltextName, TvxBaseCustomDescriptor::TClass::Of<TvxFulltextDescriptor>()));
  TvxFulltextIndexDescriptor* index = ft->AddFulltextIndex("", nullptr, 1);
  static_cast<TvxFieldTokenExtractorDescriptor*>(index->GetTokenExtractorHub()->Add("Text"))->SetFieldNumber(1);
  static_cast<TvxWideCharSeparatorTokenFilterDescriptor*>(index->GetTokenFilterHub()->Add("Space"))
      ->SetSeparatorChar(u' ');
  auto* words = static_cast<TvxBitArrayTokenIndexDescriptor*>(index->GetTokenIndexHub()->Add("W"));
  words->SetPerLocationIndex(true);
  static_cast<TvxMainIndexTokenIndexDescriptor*>(
      index->GetTokenIndexHub()->Add("Main", TvxBaseTokenIndexDescriptor::TClass::Of<TvxMainIndexTokenIndexDescriptor>()))
      ->SetMainIndexNumber(2);
  ft->SetIndicesDescriptor(nullptr)->AddIndex(words->GetIndexName(), 0, nullptr,
                                              TKeyClass::Of<TvxBitArrayTokenKeyDescriptor>(), "", vxDupNone);
  return d;
}

TIndexRun RunEngine(const std::string& dir, int64_t docs, int64_t lookups) {
  TIndexRun f;
  vxServerStartup();
  vxbench::TServer server;
  if (!vxbench::OpenServerIn(server, dir, vxbench::CacheMb())) Die("session or database", -1);
  TvxAbstractDatabase* db = server.Database;
  TvxAbstractTransContext* tx = db->GetTransContext();

  auto d = Docs();
  if (int32_t r = db->CreateTable(false, "Docs", "", d.get(), 0, false)) Die("create docs", r);
  TvxAbstractCursor* c = nullptr;
  if (int32_t r = db->OpenTable(c, "Docs", "", TvxServerOpenMode::ReadWrite, TvxServerShareMode::Shared, 0, false))
    Die("open docs", r);
  TvxFieldsDescriptor* fields = c->GetTableDescriptor()->GetFieldsDescriptor();
  std::vector<uint8_t> rec(static_cast<size_t>(fields->GetRecordLength()));
  TWords words;
  // The index phase split into its inserts and its commit (VX_BENCH_PHASES=1).
  double insertWall = 0, insertCpu = 0, commitWall = 0, commitCpu = 0;
  const bool phases = std::getenv("VX_BENCH_PHASES") != nullptr;
  std::pair<double, double> rssStart, rssInserted;
  long faultsStart = 0, faultsInserted = 0;
  if (phases) rssStart = Resident(), faultsStart = MinorFaults();
  f.Index = vxbench::WallSeconds([&] {
    // Durable like SQLite's (synchronous=FULL): on disk when the commit returns.
    const auto start = std::chrono::steady_clock::now();
    const double startCpu = vxbench::ThreadCpuSeconds();
    if (int32_t r = tx->StartTransaction(true, false)) Die("start", r);
    for (int64_t i = 0; i < docs; ++i) {
      fields->InitRecord(rec.data());
      fields->SetRecordFieldAsVariant(rec.data(), 0, TvxVariant(static_cast<int64_t>(i)));
      fields->SetRecordFieldAsVariant(rec.data(), 1, TvxVariant::AnsiString(words.Text(12)));
      if (int32_t r = c->RecordInsert(0, rec.data())) Die("insert doc", r);
    }
    insertWall = vxbench::Seconds(start);
    insertCpu = vxbench::ThreadCpuSeconds() - startCpu;
    if (phases) rssInserted = Resident(), faultsInserted = MinorFaults();
    const vxbench::TSyncs before = vxbench::EngineSyncs();
    if (int32_t r = tx->Commit()) Die("commit", r);
    f.Syncs = vxbench::EngineSyncs() - before;
    commitWall = vxbench::Seconds(start) - insertWall;
    commitCpu = vxbench::ThreadCpuSeconds() - startCpu - insertCpu;
  });
  if (phases) {
    const std::pair<double, double> rssEnd = Resident();
    std::printf("engine index phases: inserts %.3f s (cpu %.3f), commit %.3f s (cpu %.3f)\n", insertWall, insertCpu,
                commitWall, commitCpu);
    std::printf("engine resident MB: start %.1f (peak %.1f), after inserts %.1f (peak %.1f), after commit %.1f "
                "(peak %.1f)\n",
                rssStart.first, rssStart.second, rssInserted.first, rssInserted.second, rssEnd.first, rssEnd.second);
    std::printf("engine page faults: inserts %ld, commit %ld\n", faultsInserted - faultsStart,
                MinorFaults() - faultsInserted);
  }
  if (int32_t r = c->SwitchToIndex("Words", -1, false)) Die("index", r);
  auto* keys = static_cast<TvxMainIndexTokenKeyEngine*>(
      static_cast<TvxServerTableCursor*>(c)->GetCurrentIndex()->GetKeyEngine());
  std::vector<uint8_t> key(static_cast<size_t>(keys->GetKeyLength()));
  std::mt19937 pick(11);
  f.Lookups = Seconds([&] {
    for (int64_t i = 0; i < lookups; ++i) {
      const std::string& w = words.List[pick() % words.List.size()];
      keys->BuildTokenKey(0, std::u16string(w.begin(), w.end()), 0, key.data());
      if (int32_t r = c->SetRange(1, 0, false, key.data(), true, 1, 0, false, key.data(), true)) Die("range", r);
      c->SetToBegin();
      while (c->RecordGetNext(0, rec.data()) == 0) ++f.Rows;
    }
  });
  c->Free();
  db->Free();
  server.Engine->Close();
  server.Engine.reset();
  return f;
}

// ---- SQLite --------------------------------------------------------------------------------
void Exec(sqlite3* db, const char* sql) {
  char* error = nullptr;
  if (sqlite3_exec(db, sql, nullptr, nullptr, &error) != SQLITE_OK) {
    std::fprintf(stderr, "sqlite: %s\n", error ? error : "?");
    std::exit(1);
  }
}

TIndexRun RunSqlite(const std::string& dir, int64_t docs, int64_t lookups) {
  TIndexRun f;
  sqlite3* db = vxbench::OpenPeerDatabase(dir + "bench.sqlite", vxbench::TPeerMode::Rollback);
  Exec(db, "CREATE VIRTUAL TABLE docs USING fts5(text)");
  sqlite3_stmt* ins = nullptr;
  sqlite3_prepare_v2(db, "INSERT INTO docs(rowid, text) VALUES(?,?)", -1, &ins, nullptr);
  TWords words;
  f.Index = vxbench::WallSeconds([&] {
    Exec(db, "BEGIN");
    for (int64_t i = 0; i < docs; ++i) {
      const std::string text = words.Text(12);
      sqlite3_bind_int64(ins, 1, i);
      sqlite3_bind_text(ins, 2, text.c_str(), -1, SQLITE_TRANSIENT);
      if (sqlite3_step(ins) != SQLITE_DONE) Die("sqlite doc", 0);
      sqlite3_reset(ins);
    }
    const vxbench::TSyncs before = vxbench::PeerSyncs();
    Exec(db, "COMMIT");
    f.Syncs = vxbench::PeerSyncs() - before;
  });
  sqlite3_finalize(ins);
  sqlite3_stmt* look = nullptr;
  sqlite3_prepare_v2(db, "SELECT rowid, text FROM docs WHERE docs MATCH ?", -1, &look, nullptr);
  std::mt19937 pick(11);
  // In one read transaction: without it every lookup takes and drops the
  // file's lock and checks the file for changes.
  f.Lookups = Seconds([&] {
    Exec(db, "BEGIN");
    for (int64_t i = 0; i < lookups; ++i) {
      const std::string& w = words.List[pick() % words.List.size()];
      sqlite3_bind_text(look, 1, w.c_str(), -1, SQLITE_TRANSIENT);
      while (sqlite3_step(look) == SQLITE_ROW) ++f.Rows;
      sqlite3_reset(look);
    }
    Exec(db, "COMMIT");
  });
  sqlite3_finalize(look);
  sqlite3_close(db);
  return f;
}

// ---- the insert shapes ---------------------------------------------------------------------
// Each side keeps a database of its own with the 1,000 parents; every run
// fills a new, empty table in one durable transaction, so each run has the
// shape of the first.

// The engine's side: a server engine with one database.
class TEngineInserts {
 public:
  explicit TEngineInserts(const std::string& dir) {
    vxServerStartup();
    if (!vxbench::OpenServerIn(server_, dir, vxbench::CacheMb())) Die("session or database", -1);
    db_ = server_.Database;
    Fill("Parent", 1000, false, true);
  }
  ~TEngineInserts() {
    db_->Free();
    server_.Engine->Close();
  }

  // Seconds of run `round`: `count` rows into a new table, each with a
  // checked reference to a parent or without one.
  double Run(int round, bool withRef, int64_t count) {
    return Fill((withRef ? "Child" : "Plain") + std::to_string(round), count, withRef, false);
  }
  vxbench::TSyncs LastSyncs;  // of the last run's commit

 private:
  double Fill(const std::string& table, int64_t count, bool withRef, bool parents) {
    auto d = Table(withRef);
    if (int32_t r = db_->CreateTable(false, table, "", d.get(), 0, false)) Die("create", r);
    TvxAbstractCursor* c = nullptr;
    if (int32_t r = db_->OpenTable(c, table, "", TvxServerOpenMode::ReadWrite, TvxServerShareMode::Shared, 0, false))
      Die("open", r);
    TvxAbstractTransContext* tx = db_->GetTransContext();
    TvxFieldsDescriptor* fields = c->GetTableDescriptor()->GetFieldsDescriptor();
    std::vector<uint8_t> rec(static_cast<size_t>(fields->GetRecordLength()));
    std::mt19937 rng(3);
    const double t = vxbench::WallSeconds([&] {
      if (int32_t r = tx->StartTransaction(true, false)) Die("start", r);
      for (int64_t i = 0; i < count; ++i) {
        fields->InitRecord(rec.data());
        fields->SetRecordFieldAsVariant(rec.data(), 0, TvxVariant(static_cast<int32_t>(i)));
        fields->SetRecordFieldAsVariant(rec.data(), 1,
                                        TvxVariant(static_cast<int32_t>(parents ? 0 : rng() % 1000)));
        if (int32_t r = c->RecordInsert(0, rec.data())) Die("insert", r);
      }
      const vxbench::TSyncs before = vxbench::EngineSyncs();
      if (int32_t r = tx->Commit()) Die("commit", r);
      LastSyncs = vxbench::EngineSyncs() - before;
    });
    c->Free();
    return t;
  }

  vxbench::TServer server_;
  TvxAbstractDatabase* db_ = nullptr;
};

// SQLite's side: one database file in `mode`, foreign keys on.
class TSqliteInserts {
 public:
  TSqliteInserts(const std::string& dir, vxbench::TPeerMode mode) {
    db_ = vxbench::OpenPeerDatabase(dir + "bench.sqlite", mode);
    Exec(db_, "PRAGMA foreign_keys=ON; CREATE TABLE parent(id INTEGER PRIMARY KEY, ref INTEGER);");
    Fill("parent", 1000, true);
  }
  ~TSqliteInserts() { sqlite3_close(db_); }

  double Run(int round, bool withRef, int64_t count) {
    const std::string table = (withRef ? "child" : "plain") + std::to_string(round);
    Exec(db_, ("CREATE TABLE " + table + "(id INTEGER PRIMARY KEY, ref INTEGER" +
               (withRef ? " REFERENCES parent(id))" : ")"))
                  .c_str());
    return Fill(table, count, false);
  }
  vxbench::TSyncs LastSyncs;  // of the last run's commit

 private:
  double Fill(const std::string& table, int64_t count, bool parents) {
    sqlite3_stmt* ins = nullptr;
    if (sqlite3_prepare_v2(db_, ("INSERT INTO " + table + " VALUES(?,?)").c_str(), -1, &ins, nullptr) != SQLITE_OK)
      Die("sqlite prepare", 0);
    std::mt19937 rng(3);
    const double t = vxbench::WallSeconds([&] {
      Exec(db_, "BEGIN");
      for (int64_t i = 0; i < count; ++i) {
        sqlite3_bind_int64(ins, 1, i);
        sqlite3_bind_int(ins, 2, static_cast<int>(parents ? 0 : rng() % 1000));
        if (sqlite3_step(ins) != SQLITE_DONE) Die("sqlite insert", 0);
        sqlite3_reset(ins);
      }
      const vxbench::TSyncs before = vxbench::PeerSyncs();
      Exec(db_, "COMMIT");
      LastSyncs = vxbench::PeerSyncs() - before;
    });
    sqlite3_finalize(ins);
    return t;
  }

  sqlite3* db_ = nullptr;
};

// The medians of the insert shapes' runs, the engine's and SQLite's in
// alternation (which side goes first changes from run to run).
// SQLite in WAL mode runs as a third side, for reference (`w`).
void RunInserts(const std::string& base, int64_t children, int only, TFigures& e, TFigures& q, TFigures& w) {
  std::filesystem::create_directories(base + "engine-inserts");
  std::filesystem::create_directories(base + "sqlite-inserts");
  std::filesystem::create_directories(base + "wal-inserts");
  std::unique_ptr<TEngineInserts> engine;
  std::unique_ptr<TSqliteInserts> sqlite, wal;
  if (only != 2) engine = std::make_unique<TEngineInserts>(base + "engine-inserts/");
  if (only != 1) sqlite = std::make_unique<TSqliteInserts>(base + "sqlite-inserts/", vxbench::TPeerMode::Rollback);
  if (only == 0) wal = std::make_unique<TSqliteInserts>(base + "wal-inserts/", vxbench::TPeerMode::Wal);
  std::vector<double> times[3][2];  // [engine, SQLite, SQLite WAL][with reference, without]
  for (int round = 0, n = vxbench::Repeats(); round < n; ++round) {
    for (const bool withRef : {true, false}) {
      for (int turn = 0; turn < 3; ++turn) {
        const int side = (turn + round) % 3;
        std::vector<double>& into = times[side][withRef ? 0 : 1];
        if (side == 0 && engine)
          into.push_back(engine->Run(round, withRef, children));
        else if (side == 1 && sqlite)
          into.push_back(sqlite->Run(round, withRef, children));
        else if (side == 2 && wal)
          into.push_back(wal->Run(round, withRef, children));
      }
    }
  }
  // Each side's medians and the syncs of its last commit.
  const auto figures = [&](const auto& side, const std::vector<double>* t, TFigures& f) {
    if (!side) return;
    f.Children = TTiming::Of(t[0]);
    f.ChildrenPlain = TTiming::Of(t[1]);
    f.ChildrenSyncs = side->LastSyncs;
  };
  figures(engine, times[0], e);
  figures(sqlite, times[1], q);
  figures(wal, times[2], w);
}

// The index shape's runs, the engine's and SQLite's in alternation (which
// side goes first changes from run to run), each side's run in a new
// folder removed after it; the last run of each side also does the lookups.
void RunIndexing(const std::string& base, int64_t docs, int64_t lookups, int only, TFigures& e, TFigures& q) {
  std::vector<double> times[2];  // the engine's, SQLite's
  for (int round = 0, n = vxbench::Repeats(); round < n; ++round) {
    const int64_t looks = round + 1 == n ? lookups : 0;
    for (int turn = 0; turn < 2; ++turn) {
      const bool engineTurn = (turn == 0) == (round % 2 == 0);
      if (engineTurn ? only == 2 : only == 1) continue;
      const std::string dir = base + (engineTurn ? "engine" : "sqlite") + std::to_string(round) + "/";
      std::filesystem::create_directories(dir);
      const TIndexRun run = engineTurn ? RunEngine(dir, docs, looks) : RunSqlite(dir, docs, looks);
      std::filesystem::remove_all(dir);
      times[engineTurn ? 0 : 1].push_back(run.Index);
      if (std::getenv("VX_BENCH_PHASES"))
        std::printf("%s index run %d: %.3f s\n", engineTurn ? "engine" : "SQLite", round, run.Index);
      if (looks) (engineTurn ? e : q).Lookups = run.Lookups, (engineTurn ? e : q).Rows = run.Rows;
      (engineTurn ? e : q).IndexSyncs = run.Syncs;
    }
  }
  e.Index = TTiming::Of(times[0]);
  q.Index = TTiming::Of(times[1]);
}

void Line(const char* what, const TTiming& engine, const TTiming& sqlite) {
  std::printf("%-44s %10.3f s %10.3f s %8.2fx", what, engine.Median, sqlite.Median,
              sqlite.Median > 0 ? engine.Median / sqlite.Median : 0.0);
  if (vxbench::Repeats() > 1)
    std::printf("   (engine %.3f-%.3f, SQLite %.3f-%.3f)", engine.Min, engine.Max, sqlite.Min, sqlite.Max);
  std::printf("\n");
}

void Line(const char* what, double engine, double sqlite) {
  std::printf("%-44s %10.3f s %10.3f s %8.2fx\n", what, engine, sqlite, sqlite > 0 ? engine / sqlite : 0.0);
}

}  // namespace

int main() {
  vxbench::CountEngineSyncs();
  vxbench::CountPeerSyncs();
  const int64_t children = EnvCount("VX_BENCH_CHILDREN", 100000);
  const int64_t docs = EnvCount("VX_BENCH_DOCS", 100000);
  const int64_t lookups = EnvCount("VX_BENCH_TOKEN_LOOKUPS", 10000);
  const std::string base = vxbench::RunFolder(vxos::GetTempPath(), "vx_bench_refint_fulltext");
  std::filesystem::remove_all(base);
  const int only = std::getenv("VX_BENCH_ONLY") ? std::atoi(std::getenv("VX_BENCH_ONLY")) : 0;
  vxbench::PrintHeader(
      "bench_refint_fulltext",
      {"the server table cursor (its own API, no SQL): RecordInsert with a checked reference, RecordInsert into a "
       "table with a full-text index, token lookups by SetRange",
       "SQLite's closest API: prepared INSERTs reused (foreign_keys=ON, REFERENCES; an FTS5 table), a prepared "
       "MATCH query reused (the lookups in one read transaction)",
       vxbench::CacheText(),
       "one durable transaction a run: the engine's commit / SQLite's rollback journal, synchronous=FULL (the "
       "inserts also beside SQLite WAL, synchronous=FULL, for reference)",
       "wall time for the durable shapes, " + std::string(vxbench::TimeKind()) + " for the lookups; median of " +
           std::to_string(vxbench::Repeats()) + " runs a side, the sides in turns (the lookups: once a side)"});
  TFigures inserted[3];  // the engine's, SQLite's, SQLite WAL's
  RunInserts(base, children, only, inserted[0], inserted[1], inserted[2]);
  TFigures& e = inserted[0];
  TFigures& q = inserted[1];
  TFigures& w = inserted[2];
  RunIndexing(base, docs, lookups, only, e, q);
  std::filesystem::remove_all(base);
  std::printf("%-44s %12s %12s %9s\n", "", "engine", "SQLite", "ratio");
  Line(("insert " + std::to_string(children) + " children, reference checked").c_str(), e.Children, q.Children);
  Line(("insert " + std::to_string(children) + " rows, no reference").c_str(), e.ChildrenPlain, q.ChildrenPlain);
  if (only == 0) {
    Line("  for reference: children / SQLite WAL", e.Children, w.Children);
    Line("  for reference: no reference / SQLite WAL", e.ChildrenPlain, w.ChildrenPlain);
  }
  Line(("index " + std::to_string(docs) + " documents (12 words)").c_str(), e.Index, q.Index);
  Line((std::to_string(lookups) + " token lookups (rows read)").c_str(), e.Lookups, q.Lookups);
  std::printf("syncs of a commit: inserts engine %s, SQLite %s, SQLite WAL %s; indexing engine %s, SQLite %s\n",
              vxbench::SyncsText(e.ChildrenSyncs, 1).c_str(), vxbench::SyncsText(q.ChildrenSyncs, 1).c_str(),
              vxbench::SyncsText(w.ChildrenSyncs, 1).c_str(), vxbench::SyncsText(e.IndexSyncs, 1).c_str(),
              vxbench::SyncsText(q.IndexSyncs, 1).c_str());
  std::printf("rows found: engine %lld, SQLite %lld\n", static_cast<long long>(e.Rows), static_cast<long long>(q.Rows));
  if (only == 0)
    vxbench::Same("rows the token lookups found", static_cast<long long>(e.Rows), static_cast<long long>(q.Rows));
  return vxbench::Finish();
}
