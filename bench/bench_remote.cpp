// The remote road's speed, in one run:
//   - round trips of a small request to an echo handler over the shared-memory
//     transport and over the Winsock transport on TCP loopback (client
//     request through the pooled connection, listener worker, echo handler,
//     reply), and a plain blocking socket echo of the same frame;
//   - four shapes of work on a table of 10,000 rows, done in-process on a
//     local server engine and through the remote engine against the server's
//     command handler over each transport (named pipe, shared memory, TCP):
//     per-row fetch (cursor Next), a point lookup by key (the unique index),
//     a 10,000-row result (batch reads) and a durable single-row commit (a
//     fail-safe transaction around one insert, on disk at return);
//   - the same shapes against PostgreSQL over loopback TCP through libpq
//     (when the bench is built with it): a throw-away cluster of its own
//     with fsync and synchronous_commit on, skipped with a message when it
//     cannot start;
//   - an OLTP mix (TPC-B-like: accounts, tellers, branches, history; three
//     UPDATEs, a SELECT, an INSERT and a durable commit per transaction) with
//     1 and 8 clients, each on its own connection, through the remote engine
//     over TCP and shared memory to the server's command handler (what
//     vxServer runs) with prepared statements, beside PostgreSQL through
//     libpq over TCP loopback with prepared statements: wall time,
//     transactions per second, the ratio, and the balances checked against
//     the history on both sides.
// Each figure is the best of VX_BENCH_REPEAT (default 3) timings, each the
// mean of the operations done in about 0.3 s. Prints the
// figures and the ratios remote/in-process and engine/PostgreSQL; asserts
// nothing. Optional first argument: seconds of each echo measurement.
// VX_BENCH_TRANSPORTS (e.g. "shared,tcp") runs the shapes over those
// transports only (for profiling one of them). VX_BENCH_OLTP_ONLY=1 runs
// only the OLTP mix (both sides), VX_BENCH_OLTP_CLIENTS=n only its rows of
// n clients (1 or 8), so that a profile attached to the process
// (perf record -p) sees the rows it is after.
#include <netinet/in.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#ifdef VX_HAVE_LIBPQ
#include <libpq-fe.h>
#endif

#include "vxBenchPostgres.h"
#include "vxllStartup.h"
#include "vxllWideStrings.h"
#include "vxnpNamedPipeTransport.h"
#include "vxosDiskSpace.h"
#include "vxosPipe.h"
#include "vxpvPlatformImplementation.h"
#include "vxosSharedMemory.h"
#include "vxosSocket.h"
#include "vxreRemoteServerEngine.h"
#include "vxrhCommandHandler.h"
#include "vxsdDataDictionary.h"
#include "vxsqlEngine.h"
#include "vxsqlFrontStartup.h"
#include "vxsrServerEngine.h"
#include "vxsrServerStartup.h"
#include "vxtmSharedMemoryTransport.h"
#include "vxtwWinsockTransport.h"

namespace {

using Clock = std::chrono::steady_clock;

double SecondsSince(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

// ---- the echo: transport against a plain socket ----

class TEcho : public TvxBaseCommandHandler {
 public:
  TvxGuid bchGetServerGuid() override { return TvxGuid{}; }
  int32_t bchAddSession(TvxBaseTransport*, const std::string&, const std::string&, const std::string&, int32_t,
                        int32_t, TvxSessionID& id, int32_t& version) override {
    id = 1;
    version = vxEngineVersion;
    return 0;
  }
  void bchProcessRequest(TvxRequestContext& c) override {
    vxGetThreadTransport()->btSendReply(c.MessageID, 0, c.Data, c.Length);
  }
};

void Ignore(int32_t, int32_t, const void*, int32_t, void*) {}

TvxBasePooledTransport* MakeTransport(int kind, bool listen, uint16_t port);

// Round trips per second of `payload` through a transport of `kind` (see
// TKind) to the echo handler.
double TransportRate(int kind, int seconds, const std::string& payload) {
  TvxComponentPtr<TEcho> handler(new TEcho());
  TvxComponentPtr<TvxBasePooledTransport> server(MakeTransport(kind, true, static_cast<uint16_t>(kind == 2 ? 0 : 17800 + kind)));
  server->SetCommandHandler(handler.get());
  server->Open();
  const uint16_t port = kind == 2 ? static_cast<TvxWinsockTransport*>(server.get())->GetBoundPort()
                                  : static_cast<uint16_t>(17800 + kind);
  TvxComponentPtr<TvxBasePooledTransport> client(MakeTransport(kind, false, port));
  client->Open();
  TvxSessionID session = 0;
  int32_t version = 0;
  client->btEstablishSession(0, "u", "p", 0, vxEngineVersion, version, session);
  auto start = Clock::now();
  auto end = start + std::chrono::seconds(seconds);
  long n = 0;
  while (Clock::now() < end) {
    for (int i = 0; i < 100; ++i)
      client->btRequest(0, session, 0, 1, 0, payload.data(), static_cast<int32_t>(payload.size()), &Ignore, nullptr);
    n += 100;
  }
  return n / SecondsSince(start);
}

double PlainRate(int seconds, std::size_t frame) {
  vxos::TSocket listener = vxos::ListenOn(vxos::MakeAddress("127.0.0.1", 0), 4);
  sockaddr_in a{};
  vxos::LocalAddressOf(listener, a);
  std::thread echo([&] {
    sockaddr_in peer{};
    vxos::TSocket s = vxos::Accept(listener, peer);
    std::vector<uint8_t> buf(frame);
    while (vxos::RecvExact(s, buf.data(), frame)) {
      iovec v{buf.data(), frame};
      if (!vxos::SendAll(s, &v, 1)) break;
    }
    vxos::CloseSocket(s);
  });
  vxos::TSocket c = vxos::SocketCreate(true);
  vxos::ConnectWithTimeout(c, a, 2000);
  std::vector<uint8_t> buf(frame, 7);
  auto start = Clock::now();
  auto end = start + std::chrono::seconds(seconds);
  long n = 0;
  while (Clock::now() < end) {
    for (int i = 0; i < 100; ++i) {
      iovec v{buf.data(), frame};
      vxos::SendAll(c, &v, 1);
      vxos::RecvExact(c, buf.data(), frame);
    }
    n += 100;
  }
  double s = SecondsSince(start);
  vxos::ShutdownSocket(c);
  echo.join();
  vxos::CloseSocket(c);
  vxos::CloseSocket(listener);
  return n / s;
}

// ---- the four shapes ----

constexpr int32_t kRows = 10000;
constexpr double kSlice = 0.3;  // seconds of each timed run of a per-operation shape

int Repeats() {
  const char* v = std::getenv("VX_BENCH_REPEAT");
  const int n = v ? std::atoi(v) : 3;
  return n < 1 ? 1 : n;
}

// Seconds per operation of `step` (which answers the operations it did)
// run for about kSlice.
double PerOp(const std::function<int()>& step) {
  long n = 0;
  const auto start = Clock::now();
  double elapsed = 0;
  do {
    n += step();
    elapsed = SecondsSince(start);
  } while (elapsed < kSlice || n == 0);
  return elapsed / static_cast<double>(n);
}

// The smallest of Repeats() figures of `measure`.
double Best(const std::function<double()>& measure) {
  double best = measure();
  for (int i = 1; i < Repeats(); ++i) best = std::min(best, measure());
  return best;
}

// Seconds: per row fetched, per lookup, per 10,000-row result, per commit.
struct TFigures {
  double Fetch = 0, Lookup = 0, Result = 0, Commit = 0;
  bool Ok = false;
};

// "Rows" and "Log": ID (Int32, unique index ByID) and Name (string of 20).
std::unique_ptr<TvxDataDictionary> RowsDictionary() {
  auto d = std::make_unique<TvxDataDictionary>();
  TvxFieldsDescriptor* f = d->GetFieldsDescriptor();
  f->AddField("ID", "", vxtInt32, 0, 0, true);
  f->AddField("Name", "", vxtNullString, 20, 0, false);
  auto* index = d->EnsureIndicesDescriptor()->AddIndex("ByID", 0, nullptr, nullptr, "", vxDupNone);
  static_cast<TvxCompKeyDescriptor*>(index->GetKeyDescriptor())->AddKeyField(0);
  return d;
}

// A record buffer of a cursor over "Rows" or "Log".
class TRow {
 public:
  explicit TRow(TvxAbstractCursor* c) : fields_(c->GetTableDescriptor()->GetFieldsDescriptor()) {
    data_.resize(static_cast<std::size_t>(fields_->GetRecordLength()));
    fields_->InitRecord(data_.data());
  }
  uint8_t* Set(int32_t id) {
    fields_->SetRecordFieldAsVariant(data_.data(), 0, TvxVariant(id));
    fields_->SetRecordFieldAsVariant(data_.data(), 1, TvxVariant::AnsiString("p" + std::to_string(id)));
    return data_.data();
  }
  uint8_t* Data() { return data_.data(); }

 private:
  TvxFieldsDescriptor* fields_;
  std::vector<uint8_t> data_;
};

uint32_t ReadU32(const uint8_t* p) {
  uint32_t v = 0;
  std::memcpy(&v, p, 4);
  return v;
}

// Reads "Rows" from its start in batches (each reply: its code, the count,
// the records); answers the rows read.
int32_t ReadAllRows(TvxAbstractCursor* rows, TvxMemoryStream& reply) {
  if (rows->SetToBegin() != 0) return -1;
  int32_t total = 0;
  while (total < kRows) {
    reply.SetSize(0);
    if (rows->RecordGetBatch(kRows - total, 0, &reply, -1, true) != 0 || reply.GetSize() < 8) return -1;
    const auto count = static_cast<int32_t>(ReadU32(reply.GetMemory() + 4));
    total += count;
    if (ReadU32(reply.GetMemory()) != 0 || count == 0) break;
  }
  return total;
}

// Runs the shapes through a session of an engine (local or remote) on the
// database in `dir`; the commits insert IDs from `logBase` on.
TFigures RunEngine(TvxAbstractSession* s, const std::string& dir, int32_t logBase) {
  TFigures f;
  TvxAbstractDatabase* db = nullptr;
  if (s->DatabaseOpen(db, "Path", dir, nullptr, TvxServerOpenMode::ReadWrite, TvxServerShareMode::Shared, 5000) != 0)
    return f;
  TvxAbstractCursor* rows = nullptr;
  TvxAbstractCursor* log = nullptr;
  int32_t failed = 0;
  auto check = [&](int32_t code) {
    if (code != 0 && failed == 0) failed = code;
    return code == 0;
  };
  if (check(db->OpenTable(rows, "Rows", "", TvxServerOpenMode::ReadWrite, TvxServerShareMode::Shared, 5000, false)) &&
      check(db->OpenTable(log, "Log", "", TvxServerOpenMode::ReadWrite, TvxServerShareMode::Shared, 5000, false)) &&
      check(rows->SwitchToIndex("ByID", -1, false))) {
    TRow row(rows), key(rows), logRow(log);
    f.Fetch = Best([&] {
      check(rows->SetToBegin());
      return PerOp([&] {
        if (rows->RecordGetNext(0, row.Data()) == 0) return 1;
        check(rows->SetToBegin());
        return 0;
      });
    });
    uint32_t seed = 12345;
    f.Lookup = Best([&] {
      return PerOp([&] {
        seed = seed * 1103515245u + 12345u;
        check(rows->RecordGetForKey(0, 0, true, key.Set(1 + static_cast<int32_t>((seed >> 8) % kRows)), row.Data(), 0,
                                    true));
        return 1;
      });
    });
    TvxMemoryStream reply(0);
    f.Result = Best([&] {
      return PerOp([&] {
        if (ReadAllRows(rows, reply) != kRows) check(-1);
        return 1;
      });
    });
    int32_t next = logBase;
    f.Commit = Best([&] {
      return PerOp([&] {
        check(db->StartTransaction(true, false));
        check(log->RecordInsert(0, logRow.Set(next++)));
        check(db->Commit());
        return 1;
      });
    });
  }
  if (failed) std::printf("  (a call failed with code %d)\n", failed);
  f.Ok = failed == 0;
  if (log) log->Free();
  if (rows) rows->Free();
  db->Free();
  return f;
}

// The tables of the shapes made in `dir` through a local session, "Rows"
// filled with IDs 1..kRows.
bool MakeTables(TvxServerEngine* local, const std::string& dir) {
  TvxAbstractSession* s = nullptr;
  if (local->SessionOpen(s, "bench", "", "bench", 5000) != 0) return false;
  TvxAbstractDatabase* db = nullptr;
  TvxAbstractCursor* rows = nullptr;
  bool ok = s->DatabaseOpen(db, "Path", dir, nullptr, TvxServerOpenMode::ReadWrite, TvxServerShareMode::Shared,
                            5000) == 0 &&
            db->CreateTable(false, "Rows", "", RowsDictionary().get(), 0, false) == 0 &&
            db->CreateTable(false, "Log", "", RowsDictionary().get(), 0, false) == 0 &&
            db->OpenTable(rows, "Rows", "", TvxServerOpenMode::ReadWrite, TvxServerShareMode::Shared, 5000, false) ==
                0 &&
            db->StartTransaction(false, false) == 0;
  if (ok) {
    TRow row(rows);
    for (int32_t id = 1; id <= kRows && ok; ++id) ok = rows->RecordInsert(0, row.Set(id)) == 0;
    ok = db->Commit() == 0 && ok;
  }
  s->Free();
  return ok;
}

// ---- the transports ----

enum TKind { kPipe, kShared, kTcp };
const char* const kKindNames[] = {"named pipe", "shared memory", "TCP"};

// A listening transport of that kind, or a client transport to one (TCP on
// 127.0.0.1; `port` the listener's bound port there, the name's number
// for the others).
TvxBasePooledTransport* MakeTransport(int kind, bool listen, uint16_t port) {
  TvxBasePooledTransport* t = nullptr;
  if (kind == kPipe) {
    t = new TvxNamedPipeTransport();
  } else if (kind == kShared) {
    t = new TvxSharedMemoryTransport();
  } else {
    auto* w = new TvxWinsockTransport();
    if (listen) w->SetListenAddresses({"127.0.0.1"});
    t = w;
  }
  t->SetPort(port);
  if (listen) {
    t->SetMode(vxtmListen);
    t->SetServerNameRuntime("Bench");
    t->SetWatchdogInterval(0);
  } else {
    t->SetServerNameRuntime(kind == kTcp ? "Bench@127.0.0.1" : "Bench");
    t->SetHeartbeatInterval(0);
    t->SetTimeout(30000);
  }
  return t;
}

// The shapes through the remote engine over a transport of `kind` to the
// command handler.
TFigures RunRemote(TKind kind, TvxBaseCommandHandler* handler, const std::string& dir, int32_t logBase) {
  TFigures f;
  TvxComponentPtr<TvxBasePooledTransport> server(MakeTransport(kind, true, kind == kTcp ? 0 : 17900 + kind));
  server->SetCommandHandler(handler);
  server->Open();
  const uint16_t port = kind == kTcp ? static_cast<TvxWinsockTransport*>(server.get())->GetBoundPort()
                                     : static_cast<uint16_t>(17900 + kind);
  TvxComponentPtr<TvxBasePooledTransport> client(MakeTransport(kind, false, port));
  TvxComponentPtr<TvxRemoteServerEngine> engine(new TvxRemoteServerEngine());
  engine->SetTransport(client.get());
  engine->Open();
  TvxAbstractSession* s = nullptr;
  if (engine->SessionOpen(s, "bench", "", "bench", 5000) == 0) {
    f = RunEngine(s, dir, logBase);
    s->Free();
  } else {
    std::printf("  %s: no session\n", kKindNames[kind]);
  }
  return f;
}

// In-process first, then each transport: the columns of the table.
std::vector<TFigures> RunEngines() {
  const std::string tag = std::to_string(static_cast<long>(getpid()));
  const std::string dir = vxos::GetTempPath() + "vxbench_remote_" + tag;
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  vxos::SetPipeFolder("/tmp/vxpipe-bench-" + tag);
  vxos::SetKernelObjectFolder("/tmp/vxobjects-bench-" + tag);
  std::vector<TFigures> columns;
  {
    TvxSqlEngine sql;
    TvxComponentPtr<TvxServerEngine> local(new TvxServerEngine());
    local->SetMaxRAM(64);
    local->SetTempStoreSize(0);
    local->SetTempStorePath(dir + "/");
    local->seSetSqlEngine(&sql);
    local->Open();
    if (MakeTables(local.get(), dir)) {
      TvxAbstractSession* s = nullptr;
      if (local->SessionOpen(s, "bench", "", "bench", 5000) == 0) {
        columns.push_back(RunEngine(s, dir, 1000000));
        s->Free();
      }
      TvxComponentPtr<TvxBaseCommandHandler> handler(new TvxServerCommandHandler(local.get()));
      const char* only = std::getenv("VX_BENCH_TRANSPORTS");  // e.g. "shared,tcp"; all when unset
      for (TKind kind : {kPipe, kShared, kTcp}) {
        const char* const keys[] = {"pipe", "shared", "tcp"};
        if (only && !std::strstr(only, keys[kind])) {
          columns.emplace_back();
          continue;
        }
        columns.push_back(RunRemote(kind, handler.get(), dir, 2000000 + 1000000 * static_cast<int32_t>(kind)));
      }
    } else {
      std::printf("the tables could not be made in %s\n", dir.c_str());
    }
    local->Close();
    local->seSetSqlEngine(nullptr);
  }
  std::filesystem::remove_all(dir);
  std::filesystem::remove_all(vxos::PipeFolder());
  std::filesystem::remove_all(vxos::KernelObjectFolder());
  return columns;
}


// ---- the OLTP mix (TPC-B-like) ----
//
// Tables as the TPC-B-like mix has them, without the filler columns:
// branches (bid, bbalance), tellers (tid, bid, tbalance), accounts (aid,
// bid, abalance), history (tid, bid, aid, delta); one branch, 10 tellers,
// kOltpAccounts accounts. A transaction: three UPDATEs (account, teller,
// branch by key), one SELECT of the account's balance, one INSERT into
// history, a durable commit; prepared statements on both sides, each
// statement sent as the client's API sends it. Each client has its own
// connection; the figures are wall time and committed transactions per
// second over kOltpSeconds; conflicts are rolled back and counted. The sums
// are checked at the end: balances moved by exactly the history's deltas.

constexpr int32_t kOltpAccounts = 100000;
constexpr int32_t kOltpTellers = 10;
constexpr double kOltpSeconds = 3.0;

const char* const kOltpStatements[5] = {
    "UPDATE accounts SET abalance = abalance + ? WHERE aid = ?",
    "SELECT abalance FROM accounts WHERE aid = ?",
    "UPDATE tellers SET tbalance = tbalance + ? WHERE tid = ?",
    "UPDATE branches SET bbalance = bbalance + ? WHERE bid = ?",
    "INSERT INTO history (tid, bid, aid, delta) VALUES (?, ?, ?, ?)"};

struct TOltpFigures {
  int Clients = 0;
  double Seconds = 0;
  long Committed = 0;
  long Conflicts = 0;
  bool Ok = false;
  double Tps() const { return Seconds > 0 ? Committed / Seconds : 0; }
};

// One transaction's random choice.
struct TOltpPick {
  int32_t Aid, Tid, Bid, Delta;
};
TOltpPick OltpPick(uint32_t& seed) {
  auto next = [&seed] {
    seed = seed * 1103515245u + 12345u;
    return seed >> 8;
  };
  TOltpPick p;
  p.Aid = 1 + static_cast<int32_t>(next() % kOltpAccounts);
  p.Tid = 1 + static_cast<int32_t>(next() % kOltpTellers);
  p.Bid = 1;
  p.Delta = static_cast<int32_t>(next() % 10001) - 5000;
  return p;
}

// The client counts of the mix's rows: 1 and 8, or the one
// VX_BENCH_OLTP_CLIENTS names.
std::vector<int> OltpClientCounts() {
  const char* only = std::getenv("VX_BENCH_OLTP_CLIENTS");
  if (only && (std::atoi(only) == 1 || std::atoi(only) == 8)) return {std::atoi(only)};
  return {1, 8};
}

// Runs `body(client)` on `clients` threads for kOltpSeconds; each answers
// committed and conflicting transactions through its counters.
template <class TBody>
TOltpFigures OltpRun(int clients, TBody body) {
  TOltpFigures f;
  f.Clients = clients;
  std::vector<long> committed(static_cast<std::size_t>(clients)), conflicts(committed.size());
  std::vector<char> ok(committed.size());
  std::vector<std::thread> threads;
  const auto start = Clock::now();
  const auto until = start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(kOltpSeconds));
  for (int c = 0; c < clients; ++c)
    threads.emplace_back([&, c] {
      ok[static_cast<std::size_t>(c)] =
          body(c, until, committed[static_cast<std::size_t>(c)], conflicts[static_cast<std::size_t>(c)]);
    });
  for (auto& t : threads) t.join();
  f.Seconds = SecondsSince(start);
  f.Ok = true;
  for (std::size_t i = 0; i < committed.size(); ++i) {
    f.Committed += committed[i];
    f.Conflicts += conflicts[i];
    f.Ok = f.Ok && ok[i];
  }
  return f;
}

TvxDynByteArray OltpInt(int32_t v) {
  TvxDynByteArray b(4);
  std::memcpy(b.data(), &v, 4);
  return b;
}
TvxSqlParam OltpParam(int32_t v) {
  TvxSqlParam p;
  p.ParamType = 1;
  p.DataType = vxtInt32;
  p.Value = OltpInt(v);
  return p;
}

// Prepares and runs `sql` with `params` on `st`; the code.
int32_t OltpExec(TvxAbstractStatement* st, const std::vector<int32_t>& params, TvxAbstractCursor** result = nullptr) {
  TvxSqlParamList list;
  for (int32_t v : params) list.push_back(OltpParam(v));
  if (!list.empty())
    if (int32_t r = st->SetParams(list.data(), static_cast<int32_t>(list.size()))) return r;
  TvxMemoryStream reply(0);
  TvxAbstractCursor* cursor = nullptr;
  const int32_t r = st->Execute(cursor, TvxServerOpenMode::ReadOnly, &reply);
  if (result)
    *result = cursor;
  else if (cursor)
    cursor->Free();
  return r;
}

// Runs one statement text once on a fresh statement of `db`.
int32_t OltpDirect(TvxAbstractDatabase* db, const std::string& sql) {
  TvxAbstractStatement* st = nullptr;
  if (int32_t r = db->StatementAlloc(st, 5000)) return r;
  TvxMemoryStream prepared(0);
  int32_t r = st->Prepare(TvxPrepareMode::Sql, vxStringToWideString(sql), &prepared);
  if (r == 0) r = OltpExec(st, {});
  st->Free();
  return r;
}

// The first column of the first row of `sql`'s result as a number; -1 when none.
int64_t OltpScalar(TvxAbstractDatabase* db, const std::string& sql) {
  TvxAbstractStatement* st = nullptr;
  if (db->StatementAlloc(st, 5000) != 0) return -1;
  TvxMemoryStream prepared(0);
  TvxAbstractCursor* cursor = nullptr;
  int64_t v = -1;
  if (st->Prepare(TvxPrepareMode::Sql, vxStringToWideString(sql), &prepared) == 0 && OltpExec(st, {}, &cursor) == 0 &&
      cursor) {
    TvxFieldsDescriptor* f = cursor->GetDataDictionary()->GetFieldsDescriptor();
    std::vector<uint8_t> row(static_cast<std::size_t>(f->GetRecordLength()));
    int32_t field = 0;
    while (field < f->Count() && f->GetField(field)->GetHidden()) ++field;
    TvxVariant value;
    if (cursor->SetToBegin() == 0 && cursor->RecordGetNext(0, row.data()) == 0) {
      cursor->GetFieldAsVariant(row.data(), field, value);
      if (!value.IsNull()) v = value.AsInt64();
    }
  }
  if (cursor) cursor->Free();
  st->Free();
  return v;
}

// The tables of the mix in `dir`, made and filled through a local session.
bool OltpMakeTables(TvxServerEngine* local, const std::string& dir) {
  TvxAbstractSession* s = nullptr;
  if (local->SessionOpen(s, "oltp", "", "oltp", 5000) != 0) return false;
  TvxAbstractDatabase* db = nullptr;
  bool ok = s->DatabaseOpen(db, "Path", dir, nullptr, TvxServerOpenMode::ReadWrite, TvxServerShareMode::Shared,
                            5000) == 0;
  for (const char* sql : {"CREATE TABLE branches (bid INTEGER PRIMARY KEY, bbalance INTEGER)",
                          "CREATE TABLE tellers (tid INTEGER PRIMARY KEY, bid INTEGER, tbalance INTEGER)",
                          "CREATE TABLE accounts (aid INTEGER PRIMARY KEY, bid INTEGER, abalance INTEGER)",
                          "CREATE TABLE history (tid INTEGER, bid INTEGER, aid INTEGER, delta INTEGER)",
                          "INSERT INTO branches (bid, bbalance) VALUES (1, 0)"})
    ok = ok && OltpDirect(db, sql) == 0;
  TvxAbstractStatement* st = nullptr;
  ok = ok && db->StatementAlloc(st, 5000) == 0 && db->StartTransaction(false, false) == 0;
  TvxMemoryStream prepared(0);
  ok = ok && st->Prepare(TvxPrepareMode::Sql, u"INSERT INTO tellers (tid, bid, tbalance) VALUES (?, 1, 0)",
                         &prepared) == 0;
  for (int32_t t = 1; ok && t <= kOltpTellers; ++t) ok = OltpExec(st, {t}) == 0;
  ok = ok && st->Prepare(TvxPrepareMode::Sql, u"INSERT INTO accounts (aid, bid, abalance) VALUES (?, 1, 0)",
                         &prepared) == 0;
  for (int32_t a = 1; ok && a <= kOltpAccounts; ++a) ok = OltpExec(st, {a}) == 0;
  ok = ok && db->Commit() == 0;
  if (st) st->Free();
  if (db) db->Free();
  s->Free();
  return ok;
}

// The sums after a run: balances of each table equal the history's deltas.
bool OltpSumsAgree(int64_t accounts, int64_t tellers, int64_t branches, int64_t history) {
  return accounts == history && tellers == history && branches == history;
}

// The mix through remote engines (one per client) over a transport of
// `kind` to the command handler.
TOltpFigures OltpEngine(TKind kind, TvxBaseCommandHandler* handler, const std::string& dir, int clients) {
  TvxComponentPtr<TvxBasePooledTransport> server(MakeTransport(kind, true, kind == kTcp ? 0 : 17950 + kind));
  server->SetCommandHandler(handler);
  server->Open();
  const uint16_t port = kind == kTcp ? static_cast<TvxWinsockTransport*>(server.get())->GetBoundPort()
                                     : static_cast<uint16_t>(17950 + kind);
  return OltpRun(clients, [&](int c, Clock::time_point until, long& committed, long& conflicts) {
    TvxComponentPtr<TvxBasePooledTransport> client(MakeTransport(kind, false, port));
    TvxComponentPtr<TvxRemoteServerEngine> engine(new TvxRemoteServerEngine());
    engine->SetTransport(client.get());
    engine->Open();
    TvxAbstractSession* s = nullptr;
    if (engine->SessionOpen(s, "oltp" + std::to_string(c), "", "oltp", 5000) != 0) return false;
    TvxAbstractDatabase* db = nullptr;
    bool ok = s->DatabaseOpen(db, "Path", dir, nullptr, TvxServerOpenMode::ReadWrite, TvxServerShareMode::Shared,
                              5000) == 0;
    TvxAbstractStatement* st[5] = {};
    for (int i = 0; ok && i < 5; ++i) {
      TvxMemoryStream prepared(0);
      ok = db->StatementAlloc(st[i], 5000) == 0 &&
           st[i]->Prepare(TvxPrepareMode::Sql, vxStringToWideString(kOltpStatements[i]), &prepared) == 0;
    }
    uint32_t seed = 777u + 31u * static_cast<uint32_t>(c);
    int32_t failed = 0;
    while (ok && Clock::now() < until) {
      const TOltpPick p = OltpPick(seed);
      int32_t r = db->StartTransaction(true, false);
      TvxAbstractCursor* balance = nullptr;
      if (r == 0) r = OltpExec(st[0], {p.Delta, p.Aid});
      if (r == 0) r = OltpExec(st[1], {p.Aid}, &balance);
      if (balance) balance->Free();
      if (r == 0) r = OltpExec(st[2], {p.Delta, p.Tid});
      if (r == 0) r = OltpExec(st[3], {p.Delta, p.Bid});
      if (r == 0) r = OltpExec(st[4], {p.Tid, p.Bid, p.Aid, p.Delta});
      if (r == 0) r = db->Commit();
      if (r == 0) {
        ++committed;
      } else {
        db->Rollback();
        ++conflicts;
        if (conflicts > 1000 && committed == 0) {
          failed = r;
          break;
        }
      }
    }
    if (failed) std::printf("  client %d: every transaction failed (code %d)\n", c, failed);
    for (auto* x : st)
      if (x) x->Free();
    if (db) db->Free();
    s->Free();
    return ok && failed == 0;
  });
}

// The engine's sums read through a local session.
bool OltpEngineSums(TvxServerEngine* local, const std::string& dir) {
  TvxAbstractSession* s = nullptr;
  if (local->SessionOpen(s, "oltpsum", "", "oltp", 5000) != 0) return false;
  TvxAbstractDatabase* db = nullptr;
  bool ok = false;
  if (s->DatabaseOpen(db, "Path", dir, nullptr, TvxServerOpenMode::ReadOnly, TvxServerShareMode::Shared, 5000) == 0) {
    ok = OltpSumsAgree(OltpScalar(db, "SELECT SUM(abalance) FROM accounts"),
                       OltpScalar(db, "SELECT SUM(tbalance) FROM tellers"),
                       OltpScalar(db, "SELECT SUM(bbalance) FROM branches"),
                       OltpScalar(db, "SELECT SUM(delta) FROM history"));
    db->Free();
  }
  s->Free();
  return ok;
}


// The mix over TCP and shared memory, 1 and 8 clients each: the rows of
// the table (TCP first).
std::vector<std::pair<std::string, TOltpFigures>> RunOltpEngines(bool& sumsOk) {
  std::vector<std::pair<std::string, TOltpFigures>> rows;
  const std::string tag = std::to_string(static_cast<long>(getpid()));
  const std::string dir = vxos::GetTempPath() + "vxbench_oltp_" + tag;
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  vxos::SetPipeFolder("/tmp/vxpipe-bench-oltp-" + tag);
  vxos::SetKernelObjectFolder("/tmp/vxobjects-bench-oltp-" + tag);
  {
    TvxSqlEngine sql;
    TvxComponentPtr<TvxServerEngine> local(new TvxServerEngine());
    local->SetMaxRAM(64);
    local->SetTempStoreSize(0);
    local->SetTempStorePath(dir + "/");
    local->seSetSqlEngine(&sql);
    local->Open();
    const auto start = Clock::now();
    if (OltpMakeTables(local.get(), dir)) {
      std::printf("  engine tables made in %.1f s\n", SecondsSince(start));
      TvxComponentPtr<TvxBaseCommandHandler> handler(new TvxServerCommandHandler(local.get()));
      for (TKind kind : {kTcp, kShared})
        for (int clients : OltpClientCounts())
          rows.emplace_back(std::string(kKindNames[kind]) + ", " + std::to_string(clients) + " client" +
                                (clients > 1 ? "s" : ""),
                            OltpEngine(kind, handler.get(), dir, clients));
      sumsOk = OltpEngineSums(local.get(), dir);
    } else {
      std::printf("  the engine's tables could not be made in %s\n", dir.c_str());
    }
    local->Close();
    local->seSetSqlEngine(nullptr);
  }
  std::filesystem::remove_all(dir);
  std::filesystem::remove_all(vxos::PipeFolder());
  std::filesystem::remove_all(vxos::KernelObjectFolder());
  return rows;
}

// ---- PostgreSQL ----

#ifdef VX_HAVE_LIBPQ
using vxbench::TPgCluster;

// Runs `sql` and answers the rows it returned, -1 after an error.
int PgRows(PGresult* r) {
  const ExecStatusType status = PQresultStatus(r);
  const int n = status == PGRES_TUPLES_OK ? PQntuples(r) : status == PGRES_COMMAND_OK ? 0 : -1;
  if (n < 0) std::printf("  PostgreSQL: %s", PQresultErrorMessage(r));
  PQclear(r);
  return n;
}
int PgExec(PGconn* c, const char* sql) { return PgRows(PQexec(c, sql)); }
int PgPrepared(PGconn* c, const char* name, int32_t id) {
  const std::string text = std::to_string(id);
  const std::string name2 = "p" + text;
  const char* values[2] = {text.c_str(), name2.c_str()};
  return PgRows(PQexecPrepared(c, name, std::strcmp(name, "ins") == 0 ? 2 : 1, values, nullptr, nullptr, 0));
}

// The same shapes through libpq: FETCH NEXT of a cursor, a prepared SELECT
// by primary key, a prepared SELECT of all rows, a prepared INSERT in
// autocommit (durable at return with synchronous_commit on).
TFigures RunPg(PGconn* c) {
  TFigures f;
  bool ok = PgExec(c,
                   "CREATE TABLE rows (id integer PRIMARY KEY, name varchar(20));"
                   "INSERT INTO rows SELECT i, 'p' || i FROM generate_series(1, 10000) i;"
                   "CREATE TABLE log (id integer PRIMARY KEY, name varchar(20)); ANALYZE rows") == 0;
  ok = ok && PgRows(PQprepare(c, "one", "SELECT id, name FROM rows WHERE id = $1", 1, nullptr)) == 0;
  ok = ok && PgRows(PQprepare(c, "all", "SELECT id, name FROM rows ORDER BY id", 0, nullptr)) == 0;
  ok = ok && PgRows(PQprepare(c, "ins", "INSERT INTO log VALUES ($1, $2)", 2, nullptr)) == 0;
  if (!ok) return f;
  f.Fetch = Best([&] {
    ok = PgExec(c, "BEGIN") == 0 &&
         PgExec(c, "DECLARE c SCROLL CURSOR FOR SELECT id, name FROM rows ORDER BY id") == 0 && ok;
    const double t = PerOp([&] {
      const int n = PgExec(c, "FETCH NEXT FROM c");
      if (n == 1) return 1;
      ok = n == 0 && PgExec(c, "MOVE ABSOLUTE 0 IN c") == 0 && ok;
      return 0;
    });
    ok = PgExec(c, "COMMIT") == 0 && ok;
    return t;
  });
  uint32_t seed = 12345;
  f.Lookup = Best([&] {
    return PerOp([&] {
      seed = seed * 1103515245u + 12345u;
      ok = PgPrepared(c, "one", 1 + static_cast<int32_t>((seed >> 8) % kRows)) == 1 && ok;
      return 1;
    });
  });
  f.Result = Best([&] {
    const auto start = Clock::now();
    ok = PgRows(PQexecPrepared(c, "all", 0, nullptr, nullptr, nullptr, 0)) == kRows && ok;
    return SecondsSince(start);
  });
  int32_t next = 1;
  f.Commit = Best([&] {
    return PerOp([&] {
      ok = PgPrepared(c, "ins", next++) == 0 && ok;
      return 1;
    });
  });
  f.Ok = ok;
  return f;
}


// The mix through libpq: BEGIN, the five prepared statements, COMMIT (each
// one round trip), with 1 and 8 clients; `sumsOk` from the sums after.
std::vector<TOltpFigures> RunPgOltp(bool& sumsOk) {
  std::vector<TOltpFigures> out;
  TPgCluster cluster;
  const std::string why = cluster.Start();
  if (!why.empty()) {
    std::printf("PostgreSQL skipped: %s\n", why.c_str());
    return out;
  }
  PGconn* c = PQconnectdb(cluster.Conninfo().c_str());
  if (PQstatus(c) != CONNECTION_OK) {
    std::printf("PostgreSQL skipped: %s", PQerrorMessage(c));
    PQfinish(c);
    return out;
  }
  const auto start = Clock::now();
  const std::string make =
      "CREATE TABLE branches (bid integer PRIMARY KEY, bbalance integer);"
      "CREATE TABLE tellers (tid integer PRIMARY KEY, bid integer, tbalance integer);"
      "CREATE TABLE accounts (aid integer PRIMARY KEY, bid integer, abalance integer);"
      "CREATE TABLE history (tid integer, bid integer, aid integer, delta integer);"
      "INSERT INTO branches VALUES (1, 0);"
      "INSERT INTO tellers SELECT i, 1, 0 FROM generate_series(1, " + std::to_string(kOltpTellers) + ") i;"
      "INSERT INTO accounts SELECT i, 1, 0 FROM generate_series(1, " + std::to_string(kOltpAccounts) + ") i";
  if (PgExec(c, make.c_str()) != 0 || PgExec(c, "VACUUM ANALYZE") != 0) {
    PQfinish(c);
    return out;
  }
  std::printf("  PostgreSQL tables made in %.1f s\n", SecondsSince(start));
  const std::string conninfo = cluster.Conninfo();
  for (int clients : OltpClientCounts()) {
    out.push_back(OltpRun(clients, [&](int n, Clock::time_point until, long& committed, long& conflicts) {
      PGconn* k = PQconnectdb(conninfo.c_str());
      bool ok = PQstatus(k) == CONNECTION_OK;
      const char* names[5] = {"u1", "s1", "u2", "u3", "i1"};
      const char* texts[5] = {"UPDATE accounts SET abalance = abalance + $1 WHERE aid = $2",
                              "SELECT abalance FROM accounts WHERE aid = $1",
                              "UPDATE tellers SET tbalance = tbalance + $1 WHERE tid = $2",
                              "UPDATE branches SET bbalance = bbalance + $1 WHERE bid = $2",
                              "INSERT INTO history (tid, bid, aid, delta) VALUES ($1, $2, $3, $4)"};
      const int counts[5] = {2, 1, 2, 2, 4};
      for (int i = 0; ok && i < 5; ++i) ok = PgRows(PQprepare(k, names[i], texts[i], counts[i], nullptr)) == 0;
      uint32_t seed = 777u + 31u * static_cast<uint32_t>(n);
      auto run = [&](int i, std::initializer_list<int32_t> values) {
        std::vector<std::string> text;
        for (int32_t v : values) text.push_back(std::to_string(v));
        std::vector<const char*> ptrs;
        for (const auto& t : text) ptrs.push_back(t.c_str());
        return PgRows(PQexecPrepared(k, names[i], static_cast<int>(ptrs.size()), ptrs.data(), nullptr, nullptr, 0));
      };
      while (ok && Clock::now() < until) {
        const TOltpPick p = OltpPick(seed);
        bool t = PgExec(k, "BEGIN") == 0 && run(0, {p.Delta, p.Aid}) == 0 && run(1, {p.Aid}) == 1 &&
                 run(2, {p.Delta, p.Tid}) == 0 && run(3, {p.Delta, p.Bid}) == 0 &&
                 run(4, {p.Tid, p.Bid, p.Aid, p.Delta}) == 0 && PgExec(k, "COMMIT") == 0;
        if (t) {
          ++committed;
        } else {
          PgExec(k, "ROLLBACK");
          ++conflicts;
        }
      }
      PQfinish(k);
      return ok;
    }));
  }
  auto sum = [&](const char* sql) {
    PGresult* r = PQexec(c, sql);
    const int64_t v = PQresultStatus(r) == PGRES_TUPLES_OK && PQntuples(r) == 1 ? std::atoll(PQgetvalue(r, 0, 0)) : -1;
    PQclear(r);
    return v;
  };
  sumsOk = OltpSumsAgree(sum("SELECT sum(abalance) FROM accounts"), sum("SELECT sum(tbalance) FROM tellers"),
                         sum("SELECT sum(bbalance) FROM branches"), sum("SELECT sum(delta) FROM history"));
  PQfinish(c);
  return out;
}

TFigures RunPostgres() {
  TFigures f;
  TPgCluster cluster;
  const std::string why = cluster.Start();
  if (!why.empty()) {
    std::printf("PostgreSQL skipped: %s\n", why.c_str());
    return f;
  }
  PGconn* c = PQconnectdb(cluster.Conninfo().c_str());
  if (PQstatus(c) == CONNECTION_OK) {
    f = RunPg(c);
  } else {
    std::printf("PostgreSQL skipped: %s", PQerrorMessage(c));
  }
  PQfinish(c);
  return f;
}
#else
TFigures RunPostgres() {
  std::printf("PostgreSQL skipped: the bench was built without libpq\n");
  return TFigures{};
}
std::vector<TOltpFigures> RunPgOltp(bool&) { return {}; }
#endif

// ---- the report ----

void PrintShapes(const std::vector<TFigures>& columns, const TFigures& pg) {
  const char* const heads[] = {"in-process", "named pipe", "shared mem", "TCP", "PostgreSQL"};
  struct TShape {
    const char* Name;
    double TFigures::*Field;
    double Scale;
  };
  const TShape shapes[] = {{"per-row fetch (us/row)", &TFigures::Fetch, 1e6},
                           {"point lookup by key (us)", &TFigures::Lookup, 1e6},
                           {"10,000-row result (ms)", &TFigures::Result, 1e3},
                           {"durable 1-row commit (us)", &TFigures::Commit, 1e6}};
  std::vector<TFigures> all = columns;
  all.resize(4);
  all.push_back(pg);
  std::printf("\n%-27s", "shape");
  for (const char* h : heads) std::printf("%12s", h);
  std::printf("\n");
  for (const TShape& s : shapes) {
    std::printf("%-27s", s.Name);
    for (const TFigures& f : all) {
      if (f.Ok)
        std::printf("%12.2f", f.*s.Field * s.Scale);
      else
        std::printf("%12s", "-");
    }
    std::printf("\n");
  }
  // Each engine column over the column `base` (or PostgreSQL's).
  auto ratios = [&](const char* title, std::size_t from, const TFigures* base) {
    std::printf("\n%s\n", title);
    for (const TShape& s : shapes) {
      std::printf("%-27s", s.Name);
      for (std::size_t i = from; i < 4; ++i) {
        const TFigures& b = base ? *base : all[0];
        if (all[i].Ok && b.Ok)
          std::printf("%11.2f", all[i].*s.Field / (b.*s.Field));
        else
          std::printf("%11s", "-");
      }
      std::printf("\n");
    }
  };
  ratios("ratios remote/in-process        pipe     shared        TCP", 1, nullptr);
  ratios("ratios engine/PostgreSQL  in-process       pipe     shared        TCP", 0, &pg);
}


void PrintOltp(const std::vector<std::pair<std::string, TOltpFigures>>& engine, bool engineSums,
               const std::vector<TOltpFigures>& pg, bool pgSums) {
  std::printf("\n%-34s%8s%10s%11s%9s%11s\n", "OLTP mix", "clients", "wall (s)", "committed", "tx/s", "conflicts");
  for (const auto& [name, f] : engine)
    if (f.Ok)
      std::printf("%-34s%8d%10.2f%11ld%9.0f%11ld\n", ("engine, " + name).c_str(), f.Clients, f.Seconds, f.Committed,
                  f.Tps(), f.Conflicts);
    else
      std::printf("%-34s%8d%10s\n", ("engine, " + name).c_str(), f.Clients, "failed");
  for (const TOltpFigures& f : pg)
    std::printf("%-34s%8d%10.2f%11ld%9.0f%11ld\n", "PostgreSQL, TCP loopback", f.Clients, f.Seconds, f.Committed,
                f.Tps(), f.Conflicts);
  std::printf("sums (balances moved by exactly the history's deltas): engine %s, PostgreSQL %s\n",
              engineSums ? "agree" : "DISAGREE", pg.empty() ? "-" : pgSums ? "agree" : "DISAGREE");
  std::printf("ratios engine tx/s over PostgreSQL tx/s:\n");
  for (const auto& [name, f] : engine)
    for (const TOltpFigures& p : pg)
      if (p.Clients == f.Clients && f.Ok && p.Tps() > 0)
        std::printf("  %-32s %6.2f\n", name.c_str(), f.Tps() / p.Tps());
}

// The echo round trips and the four shapes, printed.
void RunEchoAndShapes(int seconds) {
  std::string payload(64, 'r');
  vxos::SetPipeFolder("/tmp/vxpipe-bench-echo-" + std::to_string(static_cast<long>(getpid())));
  vxos::SetKernelObjectFolder("/tmp/vxobjects-bench-echo-" + std::to_string(static_cast<long>(getpid())));
  std::printf("small request (64-byte payload, 96-byte frame) round trips to an echo handler, %d s each\n", seconds);
  double rates[3] = {};
  for (int kind : {1, 2}) rates[kind] = TransportRate(kind, seconds, payload);
  std::filesystem::remove_all(vxos::PipeFolder());
  std::filesystem::remove_all(vxos::KernelObjectFolder());
  double plain = PlainRate(seconds, 32 + payload.size());
  std::printf("  shared memory transport : %10.0f round trips/s\n", rates[1]);
  std::printf("  Winsock transport (TCP) : %10.0f round trips/s\n", rates[2]);
  std::printf("  plain TCP socket echo   : %10.0f round trips/s\n", plain);
  std::printf("  ratio Winsock transport/plain socket: %.2f; shared memory/Winsock: %.2f\n", rates[2] / plain,
              rates[1] / rates[2]);
  std::printf("\nshapes on a table of %d rows (best of %d; the engine's commit is a fail-safe transaction:\n"
              "start, insert, commit; PostgreSQL's an INSERT in autocommit with synchronous_commit on)\n",
              kRows, Repeats());
  const std::vector<TFigures> columns = RunEngines();
  const TFigures pg = RunPostgres();
  PrintShapes(columns, pg);
}

}  // namespace

int main(int argc, char** argv) {
  vxServerStartup();
  vxSqlFrontStartup();
  vxpvPlatformImplementationStartup();  // the transports' message windows
  int seconds = argc > 1 ? std::atoi(argv[1]) : 2;
  const bool oltpOnly = std::getenv("VX_BENCH_OLTP_ONLY") && std::atoi(std::getenv("VX_BENCH_OLTP_ONLY")) != 0;
  if (!oltpOnly) RunEchoAndShapes(seconds);
  std::printf("\nOLTP mix (TPC-B-like: accounts %d, tellers %d, one branch, no filler columns): per transaction\n"
              "three UPDATEs, one SELECT, one INSERT and a durable commit, %.0f s per row of the table, each client\n"
              "its own connection. The engine: the remote engine to the server's command handler (what vxServer\n"
              "runs), prepared statements (SetParams and Execute: two round trips each, as the client API sends\n"
              "them), a fail-safe transaction (StartTransaction, Commit: one each). PostgreSQL: libpq over TCP\n"
              "loopback, BEGIN, five PQexecPrepared, COMMIT (one round trip each), fsync and synchronous_commit on.\n",
              kOltpAccounts, kOltpTellers, kOltpSeconds);
  bool engineSums = false, pgSums = false;
  const auto engineOltp = RunOltpEngines(engineSums);
  const auto pgOltp = RunPgOltp(pgSums);
  PrintOltp(engineOltp, engineSums, pgOltp, pgSums);
  return 0;
}
