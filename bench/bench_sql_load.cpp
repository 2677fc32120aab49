// Bulk loads through SQL, the engine beside SQLite (linked as a library) on
// the same SQL text and the same rows. What it compares:
//   - the table: CREATE TABLE L (ID INTEGER PRIMARY KEY, K INTEGER,
//     NAME VARCHAR(40), AMOUNT FLOAT) and CREATE INDEX LK ON L (K), the
//     same text on both sides (K spread over the rows, so the secondary
//     index takes its keys in no order; IDs ascending);
//   - three shapes, each with N rows (VX_BENCH_LOAD_ROWS, default
//     "200000,1000000"):
//       prepared: one durable transaction (START TRANSACTION / BEGIN ...
//         COMMIT) of N executions of one INSERT INTO L VALUES (?, ?, ?, ?)
//         prepared once, its parameters set per row (SQLite: bind, step,
//         reset);
//       text: one durable transaction of N/500 statements of SQL text,
//         INSERT INTO L VALUES (...), (...), ... of 500 rows each, each
//         text prepared once and run (SQLite: prepare, step, finalize);
//         the texts are made before the clock starts, in each side's own
//         text form (UTF-16 for the engine's Prepare, UTF-8 for SQLite's);
//       autocommit: 1,000 more rows into the table the prepared load left,
//         each its own durable commit (the prepared INSERT outside a
//         transaction);
//   - the same durability: the engine's SQL commits are journalled and on
//     disk at return; SQLite runs its rollback journal (journal_mode=DELETE)
//     with synchronous=FULL. SQLite in WAL mode (synchronous=FULL) is
//     printed beside it as a reference only;
//   - equal page caches: VX_BENCH_CACHE_MB (default 256, which holds either side's files of
//     the 1,000,000-row load) for the engine's
//     cache (MaxRAM) and SQLite's cache_size, printed in the header;
//   - wall time of the load from the start of the transaction to the
//     return of its COMMIT (autocommit: the 1,000 statements), the median
//     of VX_BENCH_REPEAT rounds (default 3); the rounds alternate which
//     side runs first, each run in a fresh database;
//   - syncs per commit for both: the engine's counted at its file seam
//     (vxos::FileSystem(): fdatasync, folder syncs and writes to files
//     opened write-through), SQLite's by a shim VFS that delegates to the
//     default one and counts xSync (and deletes that sync their folder);
//   - the answers checked equal after every load: the row count, SUM(K),
//     SUM(AMOUNT), a probe of the primary key (NAME of one ID) and of the
//     secondary index (COUNT(*) of one K), on both sides and against the
//     values the generator gives.
// Prints per size and shape the seconds, rows per second, the ratio
// (engine / SQLite; below 1 the engine is faster) with its spread over the
// rounds, and syncs per commit. Asserts nothing. Works in fresh folders
// under $TMPDIR (or /tmp). VX_BENCH_LOAD_PEER=0 runs the engine alone (for
// a profile; VX_BENCH_PERF_CTL switches perf on around the engine's loads
// only), VX_BENCH_LOAD_SHAPES picks shapes ("prepared,text,autocommit").
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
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
#include "vxosFile.h"
#include "vxsdDataDictionary.h"
#include "vxsqlEngine.h"
#include "vxsqlFrontStartup.h"
#include "vxsrServerDatabase.h"
#include "vxsrServerEngine.h"
#include "vxsrServerSession.h"

namespace {

constexpr int kRowsPerText = 500;
constexpr int kAutocommitRows = 1000;

// ---- settings ------------------------------------------------------------------------------

std::vector<int> LoadSizes() {
  const char* v = std::getenv("VX_BENCH_LOAD_ROWS");
  std::string text = v ? v : "200000,1000000";
  std::vector<int> sizes;
  for (size_t at = 0; at < text.size();) {
    const size_t end = text.find(',', at);
    const int n = std::atoi(text.substr(at, end == std::string::npos ? std::string::npos : end - at).c_str());
    if (n > 0) sizes.push_back((n + kRowsPerText - 1) / kRowsPerText * kRowsPerText);
    if (end == std::string::npos) break;
    at = end + 1;
  }
  return sizes;
}

int CacheMb() {
  const char* v = std::getenv("VX_BENCH_CACHE_MB");
  const int n = v ? std::atoi(v) : 256;
  return n < 2 ? 2 : n;
}

int Rounds() { return std::getenv("VX_BENCH_REPEAT") ? vxbench::Repeats() : 3; }

bool PeerWanted() {
  const char* v = std::getenv("VX_BENCH_LOAD_PEER");
  return !v || std::atoi(v) != 0;
}

bool ShapeWanted(const char* shape) {
  const char* v = std::getenv("VX_BENCH_LOAD_SHAPES");
  return !v || std::strstr(v, shape) != nullptr;
}

// ---- the rows ------------------------------------------------------------------------------

// Row i (0-based) of a load: ID i + 1, K spread over [0, 100000) with
// repeats, NAME of 5 to 11 characters, AMOUNT a multiple of 0.25 (exact in
// a double, so sums compare exactly).
struct TRow {
  int32_t Id, K;
  std::string Name;
  double Amount;
};

TRow RowOf(int64_t i) {
  const uint32_t id = static_cast<uint32_t>(i + 1);
  TRow r;
  r.Id = static_cast<int32_t>(id);
  r.K = static_cast<int32_t>((id * 2654435761u) % 100000u);
  r.Name = "row " + std::to_string((static_cast<uint64_t>(id) * 7919u) % 1000003u);
  r.Amount = static_cast<double>(id % 4000u) * 0.25;
  return r;
}

// What a table of rows [0, rows) answers.
struct TAnswers {
  int64_t Count = -1, SumK = -1;
  double SumAmount = -1;
  std::string ProbeName;    // NAME of ID ProbeId
  int64_t ProbeKCount = -1;  // COUNT(*) of K = ProbeK
  bool operator==(const TAnswers&) const = default;
};

int32_t ProbeId(int64_t rows) { return static_cast<int32_t>(rows / 3 + 1); }
int32_t ProbeK() { return RowOf(12345).K; }

TAnswers Expected(int64_t rows) {
  TAnswers a;
  a.Count = rows;
  a.SumK = 0;
  a.SumAmount = 0;
  a.ProbeKCount = 0;
  for (int64_t i = 0; i < rows; ++i) {
    const TRow r = RowOf(i);
    a.SumK += r.K;
    a.SumAmount += r.Amount;
    if (r.K == ProbeK()) ++a.ProbeKCount;
    if (r.Id == ProbeId(rows)) a.ProbeName = r.Name;
  }
  return a;
}

std::string Literal(const TRow& r) {
  char amount[32];
  std::snprintf(amount, sizeof amount, "%.2f", r.Amount);
  return "(" + std::to_string(r.Id) + ", " + std::to_string(r.K) + ", '" + r.Name + "', " + amount + ")";
}

// The texts of a load of rows [0, rows): 500 rows each.
std::vector<std::string> LoadTexts(int64_t rows) {
  std::vector<std::string> texts;
  for (int64_t first = 0; first < rows; first += kRowsPerText) {
    std::string t = "INSERT INTO L VALUES ";
    for (int64_t i = first; i < first + kRowsPerText && i < rows; ++i) {
      if (i > first) t += ", ";
      t += Literal(RowOf(i));
    }
    texts.push_back(std::move(t));
  }
  return texts;
}

const char* const kCreate = "CREATE TABLE L (ID INTEGER PRIMARY KEY, K INTEGER, NAME VARCHAR(40), AMOUNT FLOAT)";
const char* const kIndex = "CREATE INDEX LK ON L (K)";
const char* const kInsert = "INSERT INTO L VALUES (?, ?, ?, ?)";

// ---- syncs at the engine's file seam -------------------------------------------------------

// Data syncs, folder syncs and writes to write-through files, counted at
// the engine's file seam (vxbench::CountEngineSyncs).
int64_t EngineSyncCount() { return vxbench::EngineSyncs().Total(); }

// ---- the engine ----------------------------------------------------------------------------

// The answers of one load or autocommit run: seconds, syncs, commits.
struct TRun {
  double Seconds = 0;
  int64_t Syncs = 0, Commits = 0;
  double FileMb = 0;  // the database's files after the load
  TAnswers Answers;
  bool Ok = false;
};

// The megabytes of the files in `folder`.
double FolderMb(const std::string& folder) {
  std::error_code error;
  uintmax_t bytes = 0;
  for (const auto& entry : std::filesystem::directory_iterator(folder, error))
    if (entry.is_regular_file(error)) bytes += entry.file_size(error);
  return static_cast<double>(bytes) / (1 << 20);
}

// One statement prepared once, run with new parameters.
class TEngineStatement {
 public:
  TEngineStatement(TvxServerDatabase* database, const std::string& sql) {
    TvxMemoryStream prep;
    ok_ = database->StatementAlloc(statement_, 0) == 0 &&
          statement_->Prepare(TvxPrepareMode::Sql, vxStringToWideString(sql), &prep) == 0;
  }
  ~TEngineStatement() {
    if (statement_) statement_->Free();
  }
  TEngineStatement(const TEngineStatement&) = delete;
  TEngineStatement& operator=(const TEngineStatement&) = delete;
  bool Ok() const { return ok_; }
  // Runs with `params`; false on an error.
  bool Run(TvxSqlParamList& params) {
    if (!params.empty() && statement_->SetParams(params.data(), static_cast<int32_t>(params.size())) != 0)
      return false;
    TvxAbstractCursor* cursor = nullptr;
    const int32_t r = statement_->Execute(cursor, TvxServerOpenMode::ReadOnly, &reply_);
    if (cursor) cursor->Free();
    return r == 0;
  }

 private:
  TvxAbstractStatement* statement_ = nullptr;
  TvxMemoryStream reply_;
  bool ok_ = false;
};

// The parameters of kInsert, their bytes set per row.
struct TInsertParams {
  TvxSqlParamList List = TvxSqlParamList(4);
  TInsertParams() {
    const uint8_t types[4] = {vxtInt32, vxtInt32, vxtNullString, vxtDouble};
    for (int i = 0; i < 4; ++i) {
      List[i].ParamType = 1;
      List[i].DataType = types[i];
    }
  }
  void Set(const TRow& r) {
    List[0].Value.resize(4);
    std::memcpy(List[0].Value.data(), &r.Id, 4);
    List[1].Value.resize(4);
    std::memcpy(List[1].Value.data(), &r.K, 4);
    List[2].Value.resize(r.Name.size() + 1);
    std::memcpy(List[2].Value.data(), r.Name.c_str(), r.Name.size() + 1);
    List[3].Value.resize(8);
    std::memcpy(List[3].Value.data(), &r.Amount, 8);
  }
};

// The values of the first row of `sql`'s result, as variants.
std::vector<TvxVariant> EngineRow(TvxServerDatabase* database, const std::string& sql) {
  std::vector<TvxVariant> out;
  TvxAbstractStatement* st = nullptr;
  if (database->StatementAlloc(st, 0) != 0) return out;
  TvxMemoryStream prep, reply;
  TvxAbstractCursor* cursor = nullptr;
  if (st->Prepare(TvxPrepareMode::Sql, vxStringToWideString(sql), &prep) == 0 &&
      st->Execute(cursor, TvxServerOpenMode::ReadOnly, &reply) == 0 && cursor) {
    TvxFieldsDescriptor* fields = cursor->GetDataDictionary()->GetFieldsDescriptor();
    std::vector<uint8_t> record(static_cast<size_t>(fields->GetRecordLength()));
    cursor->SetToBegin();
    if (cursor->RecordGetNext(0, record.data()) == 0)
      for (int32_t i = 0; i < fields->Count(); ++i) {
        TvxVariant v;
        cursor->GetFieldAsVariant(record.data(), i, v);
        out.push_back(v);
      }
  }
  if (cursor) cursor->Free();
  st->Free();
  return out;
}

TAnswers EngineAnswers(TvxServerDatabase* database, int64_t rows) {
  TAnswers a;
  const std::vector<TvxVariant> sums = EngineRow(database, "SELECT COUNT(*), SUM(K), SUM(AMOUNT) FROM L");
  if (sums.size() == 3 && !sums[0].IsNull() && !sums[1].IsNull() && !sums[2].IsNull()) {
    a.Count = sums[0].AsInt64();
    a.SumK = sums[1].AsInt64();
    a.SumAmount = sums[2].AsDouble();
  }
  const std::vector<TvxVariant> name =
      EngineRow(database, "SELECT NAME FROM L WHERE ID = " + std::to_string(ProbeId(rows)));
  if (name.size() == 1 && !name[0].IsNull()) a.ProbeName = name[0].AsString();
  const std::vector<TvxVariant> k =
      EngineRow(database, "SELECT COUNT(*) FROM L WHERE K = " + std::to_string(ProbeK()));
  if (k.size() == 1 && !k[0].IsNull()) a.ProbeKCount = k[0].AsInt64();
  return a;
}

// Runs `sql` as its own statement; false on an error.
bool EngineExec(TvxServerDatabase* database, const std::string& sql) {
  TEngineStatement st(database, sql);
  TvxSqlParamList none;
  return st.Ok() && st.Run(none);
}

enum class TShape { Prepared, Text, Autocommit };

// The measured loops, one function each (names a profile can select).
[[gnu::noinline]] bool EnginePreparedLoad(TvxServerDatabase* database, TEngineStatement& insert, int64_t rows) {
  TInsertParams params;
  if (!EngineExec(database, "START TRANSACTION")) return false;
  for (int64_t i = 0; i < rows; ++i) {
    params.Set(RowOf(i));
    if (!insert.Run(params.List)) return false;
  }
  return EngineExec(database, "COMMIT");
}

[[gnu::noinline]] bool EngineTextLoad(TvxServerDatabase* database, const std::vector<std::u16string>& texts) {
  if (!EngineExec(database, "START TRANSACTION")) return false;
  TvxMemoryStream prep, reply;
  for (const std::u16string& text : texts) {
    TvxAbstractStatement* st = nullptr;
    if (database->StatementAlloc(st, 0) != 0) return false;
    TvxAbstractCursor* cursor = nullptr;
    prep.SetSize(0);
    int32_t r = st->Prepare(TvxPrepareMode::Sql, text, &prep);
    if (r == 0) r = st->Execute(cursor, TvxServerOpenMode::ReadOnly, &reply);
    if (cursor) cursor->Free();
    st->Free();
    if (r != 0) return false;
  }
  return EngineExec(database, "COMMIT");
}

[[gnu::noinline]] bool EngineAutocommit(TEngineStatement& insert, int64_t first) {
  TInsertParams params;
  for (int64_t i = first; i < first + kAutocommitRows; ++i) {
    params.Set(RowOf(i));
    if (!insert.Run(params.List)) return false;
  }
  return true;
}

// One engine run of a load shape in a fresh database (the autocommit rows
// follow the prepared load in the same database): the load's figures and,
// into `autocommit`, those of the 1,000 autocommit rows.
TRun EngineRun(TShape shape, int64_t rows, const std::vector<std::u16string>& texts, TRun* autocommit) {
  TRun run;
  TvxSqlEngine sql;
  vxbench::TServer server;
  if (!vxbench::OpenServer(server, "vxbench_sql_load", CacheMb(), &sql)) return run;
  auto* database = static_cast<TvxServerDatabase*>(server.Database);
  if (EngineExec(database, kCreate) && EngineExec(database, kIndex)) {
    TEngineStatement insert(database, kInsert);
    const int64_t syncs = EngineSyncCount();
    vxbench::PerfControl(true);
    bool ok = insert.Ok();
    run.Seconds = vxbench::Seconds([&] {
      if (ok) ok = shape == TShape::Text ? EngineTextLoad(database, texts) : EnginePreparedLoad(database, insert, rows);
    });
    vxbench::PerfControl(false);
    run.Syncs = EngineSyncCount() - syncs;
    run.Commits = 1;
    run.Answers = EngineAnswers(database, rows);
    run.FileMb = FolderMb(server.Folder);
    run.Ok = ok;
    if (ok && autocommit) {
      const int64_t before = EngineSyncCount();
      bool acOk = false;
      vxbench::PerfControl(true);
      autocommit->Seconds = vxbench::Seconds([&] { acOk = EngineAutocommit(insert, rows); });
      vxbench::PerfControl(false);
      autocommit->Syncs = EngineSyncCount() - before;
      autocommit->Commits = kAutocommitRows;
      autocommit->Answers = EngineAnswers(database, rows + kAutocommitRows);
      autocommit->Ok = acOk;
    }
  }
  vxbench::CloseServer(server);
  return run;
}

// ---- SQLite --------------------------------------------------------------------------------

#ifdef VX_HAVE_SQLITE

// A VFS that hands every call to the default one and counts the calls
// that force data to disk (xSync; xDelete asked to sync the folder).
std::atomic<int64_t> gLiteSyncs{0};
sqlite3_vfs* gDefaultVfs = nullptr;

struct TCountingFile {
  sqlite3_file Base;
  sqlite3_file* Real;  // the default VFS's file, in the bytes after this
};

sqlite3_file* RealOf(sqlite3_file* f) { return reinterpret_cast<TCountingFile*>(f)->Real; }

int CfClose(sqlite3_file* f) {
  sqlite3_file* real = RealOf(f);
  return real->pMethods ? real->pMethods->xClose(real) : SQLITE_OK;
}
int CfRead(sqlite3_file* f, void* b, int n, sqlite3_int64 o) { return RealOf(f)->pMethods->xRead(RealOf(f), b, n, o); }
int CfWrite(sqlite3_file* f, const void* b, int n, sqlite3_int64 o) {
  return RealOf(f)->pMethods->xWrite(RealOf(f), b, n, o);
}
int CfTruncate(sqlite3_file* f, sqlite3_int64 s) { return RealOf(f)->pMethods->xTruncate(RealOf(f), s); }
int CfSync(sqlite3_file* f, int flags) {
  ++gLiteSyncs;
  return RealOf(f)->pMethods->xSync(RealOf(f), flags);
}
int CfFileSize(sqlite3_file* f, sqlite3_int64* s) { return RealOf(f)->pMethods->xFileSize(RealOf(f), s); }
int CfLock(sqlite3_file* f, int l) { return RealOf(f)->pMethods->xLock(RealOf(f), l); }
int CfUnlock(sqlite3_file* f, int l) { return RealOf(f)->pMethods->xUnlock(RealOf(f), l); }
int CfCheckReservedLock(sqlite3_file* f, int* r) { return RealOf(f)->pMethods->xCheckReservedLock(RealOf(f), r); }
int CfFileControl(sqlite3_file* f, int op, void* a) { return RealOf(f)->pMethods->xFileControl(RealOf(f), op, a); }
int CfSectorSize(sqlite3_file* f) { return RealOf(f)->pMethods->xSectorSize(RealOf(f)); }
int CfDeviceCharacteristics(sqlite3_file* f) { return RealOf(f)->pMethods->xDeviceCharacteristics(RealOf(f)); }
int CfShmMap(sqlite3_file* f, int i, int s, int e, void volatile** p) {
  return RealOf(f)->pMethods->xShmMap(RealOf(f), i, s, e, p);
}
int CfShmLock(sqlite3_file* f, int o, int n, int fl) { return RealOf(f)->pMethods->xShmLock(RealOf(f), o, n, fl); }
void CfShmBarrier(sqlite3_file* f) { RealOf(f)->pMethods->xShmBarrier(RealOf(f)); }
int CfShmUnmap(sqlite3_file* f, int d) { return RealOf(f)->pMethods->xShmUnmap(RealOf(f), d); }
int CfFetch(sqlite3_file* f, sqlite3_int64 o, int n, void** p) { return RealOf(f)->pMethods->xFetch(RealOf(f), o, n, p); }
int CfUnfetch(sqlite3_file* f, sqlite3_int64 o, void* p) { return RealOf(f)->pMethods->xUnfetch(RealOf(f), o, p); }

// The wrapper's methods of each version the default VFS's files have.
sqlite3_io_methods gMethods[4];

int CvOpen(sqlite3_vfs*, sqlite3_filename name, sqlite3_file* f, int flags, int* outFlags) {
  auto* file = reinterpret_cast<TCountingFile*>(f);
  file->Base.pMethods = nullptr;
  file->Real = reinterpret_cast<sqlite3_file*>(file + 1);
  file->Real->pMethods = nullptr;
  const int rc = gDefaultVfs->xOpen(gDefaultVfs, name, file->Real, flags, outFlags);
  if (file->Real->pMethods) {
    const int version = std::min(file->Real->pMethods->iVersion, 3);
    file->Base.pMethods = &gMethods[version];
  }
  return rc;
}
int CvDelete(sqlite3_vfs*, const char* name, int syncDir) {
  if (syncDir) ++gLiteSyncs;
  return gDefaultVfs->xDelete(gDefaultVfs, name, syncDir);
}
int CvAccess(sqlite3_vfs*, const char* name, int flags, int* out) {
  return gDefaultVfs->xAccess(gDefaultVfs, name, flags, out);
}
int CvFullPathname(sqlite3_vfs*, const char* name, int n, char* out) {
  return gDefaultVfs->xFullPathname(gDefaultVfs, name, n, out);
}

sqlite3_vfs gCountingVfs;

void RegisterCountingVfs() {
  gDefaultVfs = sqlite3_vfs_find(nullptr);
  for (int v = 1; v <= 3; ++v) {
    sqlite3_io_methods& m = gMethods[v];
    m.iVersion = v;
    m.xClose = CfClose;
    m.xRead = CfRead;
    m.xWrite = CfWrite;
    m.xTruncate = CfTruncate;
    m.xSync = CfSync;
    m.xFileSize = CfFileSize;
    m.xLock = CfLock;
    m.xUnlock = CfUnlock;
    m.xCheckReservedLock = CfCheckReservedLock;
    m.xFileControl = CfFileControl;
    m.xSectorSize = CfSectorSize;
    m.xDeviceCharacteristics = CfDeviceCharacteristics;
    if (v >= 2) {
      m.xShmMap = CfShmMap;
      m.xShmLock = CfShmLock;
      m.xShmBarrier = CfShmBarrier;
      m.xShmUnmap = CfShmUnmap;
    }
    if (v >= 3) {
      m.xFetch = CfFetch;
      m.xUnfetch = CfUnfetch;
    }
  }
  gCountingVfs = *gDefaultVfs;  // the rest (randomness, sleep, time, dlopen) as it is
  gCountingVfs.zName = "vxcount";
  gCountingVfs.szOsFile = static_cast<int>(sizeof(TCountingFile)) + gDefaultVfs->szOsFile;
  gCountingVfs.pNext = nullptr;
  gCountingVfs.xOpen = CvOpen;
  gCountingVfs.xDelete = CvDelete;
  gCountingVfs.xAccess = CvAccess;
  gCountingVfs.xFullPathname = CvFullPathname;
  gCountingVfs.iVersion = std::min(gDefaultVfs->iVersion, 3);
  sqlite3_vfs_register(&gCountingVfs, 0);
}

double LiteDouble(sqlite3* db, const std::string& sql, int column = 0) {
  sqlite3_stmt* st = nullptr;
  double v = -1;
  if (sqlite3_prepare_v2(db, sql.c_str(), -1, &st, nullptr) == SQLITE_OK && sqlite3_step(st) == SQLITE_ROW)
    v = sqlite3_column_double(st, column);
  sqlite3_finalize(st);
  return v;
}

TAnswers LiteAnswers(sqlite3* db, int64_t rows) {
  TAnswers a;
  sqlite3_stmt* st = nullptr;
  if (sqlite3_prepare_v2(db, "SELECT COUNT(*), SUM(K), SUM(AMOUNT) FROM L", -1, &st, nullptr) == SQLITE_OK &&
      sqlite3_step(st) == SQLITE_ROW) {
    a.Count = sqlite3_column_int64(st, 0);
    a.SumK = sqlite3_column_int64(st, 1);
    a.SumAmount = sqlite3_column_double(st, 2);
  }
  sqlite3_finalize(st);
  st = nullptr;
  const std::string probe = "SELECT NAME FROM L WHERE ID = " + std::to_string(ProbeId(rows));
  if (sqlite3_prepare_v2(db, probe.c_str(), -1, &st, nullptr) == SQLITE_OK && sqlite3_step(st) == SQLITE_ROW)
    a.ProbeName = reinterpret_cast<const char*>(sqlite3_column_text(st, 0));
  sqlite3_finalize(st);
  a.ProbeKCount =
      static_cast<int64_t>(LiteDouble(db, "SELECT COUNT(*) FROM L WHERE K = " + std::to_string(ProbeK())));
  return a;
}

bool LiteExec(sqlite3* db, const char* sql) { return sqlite3_exec(db, sql, nullptr, nullptr, nullptr) == SQLITE_OK; }

bool LiteInsert(sqlite3_stmt* st, const TRow& r) {
  sqlite3_bind_int(st, 1, r.Id);
  sqlite3_bind_int(st, 2, r.K);
  sqlite3_bind_text(st, 3, r.Name.c_str(), static_cast<int>(r.Name.size()), SQLITE_STATIC);
  sqlite3_bind_double(st, 4, r.Amount);
  const bool ok = sqlite3_step(st) == SQLITE_DONE;
  sqlite3_reset(st);
  return ok;
}

[[gnu::noinline]] bool LitePreparedLoad(sqlite3* db, sqlite3_stmt* insert, int64_t rows) {
  if (!LiteExec(db, "BEGIN")) return false;
  for (int64_t i = 0; i < rows; ++i)
    if (!LiteInsert(insert, RowOf(i))) return false;
  return LiteExec(db, "COMMIT");
}

[[gnu::noinline]] bool LiteTextLoad(sqlite3* db, const std::vector<std::string>& texts) {
  if (!LiteExec(db, "BEGIN")) return false;
  for (const std::string& text : texts) {
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v2(db, text.c_str(), static_cast<int>(text.size()), &st, nullptr) != SQLITE_OK) return false;
    const bool ok = sqlite3_step(st) == SQLITE_DONE;
    sqlite3_finalize(st);
    if (!ok) return false;
  }
  return LiteExec(db, "COMMIT");
}

// One SQLite run, as EngineRun; `wal` runs it in WAL mode.
TRun LiteRun(TShape shape, int64_t rows, const std::vector<std::string>& texts, bool wal, TRun* autocommit) {
  TRun run;
  const std::string folder = vxbench::RunFolder(vxos::GetTempPath(), "vxbench_sql_load_peer");
  std::filesystem::remove_all(folder);
  std::filesystem::create_directories(folder);
  sqlite3* db = nullptr;
  if (sqlite3_open_v2((folder + "load.db").c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, "vxcount") ==
      SQLITE_OK) {
    const std::string pragmas = std::string(wal ? "PRAGMA journal_mode=WAL;" : "PRAGMA journal_mode=DELETE;") +
                                "PRAGMA synchronous=FULL; PRAGMA cache_size=-" + std::to_string(CacheMb() * 1024) +
                                ";";
    sqlite3_stmt* insert = nullptr;
    if (LiteExec(db, pragmas.c_str()) && LiteExec(db, kCreate) && LiteExec(db, kIndex) &&
        sqlite3_prepare_v2(db, kInsert, -1, &insert, nullptr) == SQLITE_OK) {
      const int64_t syncs = gLiteSyncs;
      bool ok = false;
      run.Seconds = vxbench::Seconds(
          [&] { ok = shape == TShape::Text ? LiteTextLoad(db, texts) : LitePreparedLoad(db, insert, rows); });
      run.Syncs = gLiteSyncs - syncs;
      run.Commits = 1;
      run.Answers = LiteAnswers(db, rows);
      run.FileMb = FolderMb(folder);
      run.Ok = ok;
      if (ok && autocommit) {
        const int64_t before = gLiteSyncs;
        bool acOk = true;
        autocommit->Seconds = vxbench::Seconds([&] {
          for (int64_t i = rows; i < rows + kAutocommitRows && acOk; ++i) acOk = LiteInsert(insert, RowOf(i));
        });
        autocommit->Syncs = gLiteSyncs - before;
        autocommit->Commits = kAutocommitRows;
        autocommit->Answers = LiteAnswers(db, rows + kAutocommitRows);
        autocommit->Ok = acOk;
      }
    }
    sqlite3_finalize(insert);
  }
  sqlite3_close(db);
  std::filesystem::remove_all(folder);
  return run;
}

#endif

// ---- rounds and figures --------------------------------------------------------------------

// The runs of one shape at one size, per side.
struct TSeries {
  std::vector<TRun> Engine, Lite, Wal;
};

double MedianOf(const std::vector<TRun>& runs) {
  std::vector<double> s;
  for (const TRun& r : runs) s.push_back(r.Seconds);
  return s.empty() ? 0.0 : vxbench::Median(s);
}

double SyncsPerCommit(const std::vector<TRun>& runs) {
  int64_t syncs = 0, commits = 0;
  for (const TRun& r : runs) syncs += r.Syncs, commits += r.Commits;
  return commits ? static_cast<double>(syncs) / static_cast<double>(commits) : 0.0;
}

// Whether every run gave the answers `expected`.
bool AllAnswer(const std::vector<TRun>& runs, const TAnswers& expected) {
  for (const TRun& r : runs)
    if (!r.Ok || !(r.Answers == expected)) return false;
  return true;
}

void PrintSeries(const char* shape, int64_t rows, const TSeries& s, const TAnswers& expected) {
  const double e = MedianOf(s.Engine), l = MedianOf(s.Lite), w = MedianOf(s.Wal);
  std::vector<double> ratios;
  for (size_t i = 0; i < s.Engine.size() && i < s.Lite.size(); ++i)
    ratios.push_back(s.Engine[i].Seconds / s.Lite[i].Seconds);
  const double rMed = ratios.empty() ? 0 : vxbench::Median(ratios);
  const double rMin = ratios.empty() ? 0 : *std::min_element(ratios.begin(), ratios.end());
  const double rMax = ratios.empty() ? 0 : *std::max_element(ratios.begin(), ratios.end());
  const auto rate = [rows](double seconds) { return seconds > 0 ? static_cast<double>(rows) / seconds : 0.0; };
  std::printf("  %-11s %9.3f s %10.0f/s %6.1f | %9.3f s %10.0f/s %6.1f | %5.2f (%4.2f-%4.2f) | %9.3f s %5.1f  %s\n",
              shape, e, rate(e), SyncsPerCommit(s.Engine), l, rate(l), SyncsPerCommit(s.Lite), rMed, rMin, rMax, w,
              SyncsPerCommit(s.Wal),
              !AllAnswer(s.Engine, expected)                  ? "ENGINE ANSWERS DIFFER"
              : !s.Lite.empty() && !AllAnswer(s.Lite, expected) ? "SQLITE ANSWERS DIFFER"
              : !s.Wal.empty() && !AllAnswer(s.Wal, expected)   ? "WAL ANSWERS DIFFER"
                                                                : "answers equal");
}

}  // namespace

int main() {
  vxSqlFrontStartup();
  const bool peer = PeerWanted();
#ifdef VX_HAVE_SQLITE
  RegisterCountingVfs();
#endif
  vxbench::CountEngineSyncs();
  const int rounds = Rounds();
  std::printf("Bulk loads through SQL into L (ID INTEGER PRIMARY KEY, K INTEGER, NAME VARCHAR(40), AMOUNT FLOAT)\n"
              "with an index on K: engine beside SQLite %s (rollback journal DELETE, synchronous=FULL), page caches\n"
              "of %d MB each, wall time, median of %d rounds alternating which side runs first; syncs per commit\n"
              "(engine at its file seam, SQLite through a counting VFS); WAL (synchronous=FULL) as a reference.\n",
#ifdef VX_HAVE_SQLITE
              sqlite3_libversion(),
#else
              "(not built)",
#endif
              CacheMb(), rounds);
  for (const int rows : LoadSizes()) {
    const TAnswers expected = Expected(rows), expectedAc = Expected(rows + kAutocommitRows);
    std::vector<std::string> texts;
    std::vector<std::u16string> wideTexts;
    if (ShapeWanted("text")) {
      texts = LoadTexts(rows);
      for (const std::string& t : texts) wideTexts.push_back(vxStringToWideString(t));
    }
    TSeries prepared, text, autocommit;
    const bool wantPrepared = ShapeWanted("prepared") || ShapeWanted("autocommit");
    for (int round = 0; round < rounds; ++round) {
      const auto engineSide = [&] {
        if (wantPrepared) {
          TRun ac;
          prepared.Engine.push_back(EngineRun(TShape::Prepared, rows, wideTexts, &ac));
          autocommit.Engine.push_back(ac);
        }
        if (ShapeWanted("text")) text.Engine.push_back(EngineRun(TShape::Text, rows, wideTexts, nullptr));
      };
      const auto peerSide = [&] {
#ifdef VX_HAVE_SQLITE
        if (!peer) return;
        for (const bool wal : {false, true}) {
          if (wantPrepared) {
            TRun ac;
            (wal ? prepared.Wal : prepared.Lite).push_back(LiteRun(TShape::Prepared, rows, texts, wal, &ac));
            (wal ? autocommit.Wal : autocommit.Lite).push_back(ac);
          }
          if (ShapeWanted("text"))
            (wal ? text.Wal : text.Lite).push_back(LiteRun(TShape::Text, rows, texts, wal, nullptr));
        }
#endif
      };
      if (round % 2) peerSide();
      engineSide();
      if (!(round % 2)) peerSide();
    }
    std::printf("\n%d rows (autocommit: %d more rows into the loaded table, one commit each)\n", rows,
                kAutocommitRows);
    std::printf("  %-11s %-33s | %-33s | %-17s | %s\n", "shape", "engine: time, rows/s, syncs/commit",
                "SQLite journal: same", "ratio (min-max)", "SQLite WAL: time, syncs/commit");
    if (ShapeWanted("prepared")) PrintSeries("prepared", rows, prepared, expected);
    if (ShapeWanted("text")) PrintSeries("text x500", rows, text, expected);
    if (ShapeWanted("autocommit")) PrintSeries("autocommit", kAutocommitRows, autocommit, expectedAc);
    const auto fileMb = [](const std::vector<TRun>& runs) { return runs.empty() ? 0.0 : runs.front().FileMb; };
    const TSeries& sized = wantPrepared ? prepared : text;
    std::printf("  database files after the load: engine %.0f MB, SQLite %.0f MB (WAL: %.0f MB)\n", fileMb(sized.Engine),
                fileMb(sized.Lite), fileMb(sized.Wal));
    std::fflush(stdout);
  }
  vxos::SetFileSystem(nullptr);
  return 0;
}
