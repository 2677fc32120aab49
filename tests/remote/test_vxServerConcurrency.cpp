// Tests of the server program vxServer and its command handler
// (vxrhCommandHandler and its message families) under many clients at
// once over TCP: client threads of the test, each with its own connection,
// and client processes, mixing SQL inserts of colliding keys, counter
// updates in explicit transactions, and reads through table cursors and
// SQL on shared tables for a bounded time. No update is lost, every
// conflict is answered with the engine's code within the lock time-out (a
// watchdog fails the test otherwise), readers see committed values only,
// the rows are exactly those that answered success, a client killed while
// it holds locks is rolled back without stopping the others, every session
// ends, and the server stops cleanly (status 0: under ThreadSanitizer a
// report makes it fail, and the reports are shown).
// VX_SERVER_MIX_SECONDS sets the duration (scripts/server-concurrency.sh).
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "vxServerProcessFixture.h"
#include "vxllExceptions.h"
#include "vxllWideStrings.h"
#include "vxsdDataDictionary.h"

namespace {

using vxtest::ServerProcess;

// The engine's lock time-out of every client object. A call that has not
// answered this long after it could have waited for its last lock was left
// waiting: the watchdog reports it (and ends the server, so that the test
// ends). The transports wait far longer, so the watchdog speaks first.
constexpr uint32_t kLockTimeoutMs = 8000;
constexpr int64_t kWatchdogMs = kLockTimeoutMs + 8000;
constexpr int64_t kLateStartMs = 1000;  // a client process's shortest mix
constexpr int32_t kTransportTimeoutMs = 120000;
constexpr int kCounters = 4;
constexpr int kKeySpace = 400;  // the single inserts' keys: clients collide
constexpr int kAttempts = 20;   // a deadlock victim runs its transaction again

int64_t NowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// The mix's duration: VX_SERVER_MIX_SECONDS, else the short form's.
int64_t MixMs(int64_t shortMs) {
  const char* seconds = std::getenv("VX_SERVER_MIX_SECONDS");
  return seconds && std::atoi(seconds) > 0 ? std::atoll(seconds) * 1000 : shortMs;
}

// What clients did, and what they saw go wrong; summed over clients and
// written to a file by a client process.
struct TMixFigures {
  int64_t Statements = 0;    // SQL statements sent
  int64_t Transactions = 0;  // counter transactions run (deadlock victims again)
  int64_t Committed = 0;
  int64_t Inserts = 0;  // single inserts tried
  int64_t Reads = 0;    // cursor scans, range selects and snapshot checks
  int64_t RowsRead = 0;
  std::array<int64_t, kCounters> Increments{};  // committed, per counter
  std::vector<int32_t> Keys;                    // single inserts that answered success
  std::vector<int32_t> LogKeys;                 // the log rows of committed transactions
  std::map<int32_t, int64_t> Conflicts;         // answered with the engine's code
  std::vector<std::string> Failures;

  void Add(const TMixFigures& o) {
    Statements += o.Statements;
    Transactions += o.Transactions;
    Committed += o.Committed;
    Inserts += o.Inserts;
    Reads += o.Reads;
    RowsRead += o.RowsRead;
    for (int c = 0; c < kCounters; ++c) Increments[c] += o.Increments[c];
    Keys.insert(Keys.end(), o.Keys.begin(), o.Keys.end());
    LogKeys.insert(LogKeys.end(), o.LogKeys.begin(), o.LogKeys.end());
    for (const auto& [code, n] : o.Conflicts) Conflicts[code] += n;
    Failures.insert(Failures.end(), o.Failures.begin(), o.Failures.end());
  }

  std::string Text() const {
    std::ostringstream s;
    s << "figures " << Statements << ' ' << Transactions << ' ' << Committed << ' ' << Inserts << ' ' << Reads << ' '
      << RowsRead << '\n';
    for (int c = 0; c < kCounters; ++c) s << "increments " << c << ' ' << Increments[c] << '\n';
    for (int32_t k : Keys) s << "key " << k << '\n';
    for (int32_t k : LogKeys) s << "log " << k << '\n';
    for (const auto& [code, n] : Conflicts) s << "conflict " << code << ' ' << n << '\n';
    for (const std::string& f : Failures) s << "failure " << f << '\n';
    return s.str();
  }
  static TMixFigures FromText(const std::string& text) {
    TMixFigures f;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) {
      std::istringstream l(line);
      std::string kind;
      l >> kind;
      if (kind == "figures") {
        l >> f.Statements >> f.Transactions >> f.Committed >> f.Inserts >> f.Reads >> f.RowsRead;
      } else if (kind == "increments") {
        int c = 0;
        l >> c;
        if (c >= 0 && c < kCounters) l >> f.Increments[c];
      } else if (kind == "key" || kind == "log") {
        int32_t k = 0;
        l >> k;
        (kind == "key" ? f.Keys : f.LogKeys).push_back(k);
      } else if (kind == "conflict") {
        int32_t code = 0;
        l >> code;
        l >> f.Conflicts[code];
      } else if (kind == "failure") {
        f.Failures.push_back(line.substr(8));
      }
    }
    return f;
  }

  std::string Summary() const {
    std::string conflicts;
    for (const auto& [code, n] : Conflicts) conflicts += " " + std::to_string(code) + "x" + std::to_string(n);
    return "statements " + std::to_string(Statements) + ", counter transactions run " + std::to_string(Transactions) +
           ", committed " + std::to_string(Committed) + ", single inserts " + std::to_string(Inserts) +
           " (succeeded " + std::to_string(Keys.size()) + "), reads " + std::to_string(Reads) + " (" +
           std::to_string(RowsRead) + " rows); conflicts answered:" + (conflicts.empty() ? " none" : conflicts);
  }
};

// Calls of clients under watch: a call that runs longer than the limit was
// left unanswered. The first one found is reported and `onStuck` runs once
// (it ends the server, so that every waiting call returns).
class TWatchdog {
 public:
  TWatchdog(int slots, int64_t limitMs, std::function<void()> onStuck)
      : slots_(static_cast<std::size_t>(slots)), limitMs_(limitMs), onStuck_(std::move(onStuck)) {
    thread_ = std::thread([this] { Watch(); });
  }
  ~TWatchdog() {
    stop_ = true;
    thread_.join();
  }
  TWatchdog(const TWatchdog&) = delete;
  TWatchdog& operator=(const TWatchdog&) = delete;

  // A call of client `slot` starts or ends.
  void Enter(int slot, const std::string& what) {
    TSlot& s = slots_[static_cast<std::size_t>(slot)];
    std::lock_guard<std::mutex> g(s.Lock);
    s.What = what;
    s.Since = NowMs();
  }
  void Leave(int slot) {
    TSlot& s = slots_[static_cast<std::size_t>(slot)];
    std::lock_guard<std::mutex> g(s.Lock);
    s.Since = 0;
  }

  std::vector<std::string> Stuck() {
    std::lock_guard<std::mutex> g(lock_);
    return stuck_;
  }

 private:
  struct TSlot {
    std::mutex Lock;
    int64_t Since = 0;
    std::string What;
  };
  void Watch() {
    while (!stop_) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      for (std::size_t i = 0; i < slots_.size(); ++i) {
        std::string stuck;
        {
          std::lock_guard<std::mutex> g(slots_[i].Lock);
          const int64_t since = slots_[i].Since, now = NowMs();
          if (since != 0 && now - since > limitMs_)
            stuck = "client " + std::to_string(i) + ": \"" + slots_[i].What + "\" unanswered after " +
                    std::to_string(now - since) + " ms";
        }
        if (stuck.empty()) continue;
        bool first = false;
        {
          std::lock_guard<std::mutex> g(lock_);
          first = stuck_.empty();
          if (first) stuck_.push_back(stuck);
        }
        if (first && onStuck_) onStuck_();
      }
    }
  }

  std::vector<TSlot> slots_;
  int64_t limitMs_;
  std::function<void()> onStuck_;
  std::atomic<bool> stop_{false};
  std::mutex lock_;
  std::vector<std::string> stuck_;
  std::thread thread_;
};

// The first visible field of every row of a cursor, as integers (Null as
// -1); each row's second visible field in `second` when asked.
std::vector<int64_t> Column(TvxAbstractCursor* c, std::vector<int64_t>* second = nullptr) {
  std::vector<int64_t> out;
  TvxFieldsDescriptor* f = c->GetDataDictionary()->GetFieldsDescriptor();
  std::vector<int32_t> visible;
  for (int32_t i = 0; i < f->Count(); ++i)
    if (!f->GetField(i)->GetHidden()) visible.push_back(i);
  std::vector<uint8_t> row(static_cast<std::size_t>(f->GetRecordLength()));
  if (visible.empty() || c->SetToBegin() != 0) return out;
  while (c->RecordGetNext(0, row.data()) == 0) {
    TvxVariant v;
    c->GetFieldAsVariant(row.data(), visible[0], v);
    out.push_back(v.IsNull() ? -1 : v.AsInt64());
    if (second && visible.size() > 1) {
      c->GetFieldAsVariant(row.data(), visible[1], v);
      second->push_back(v.IsNull() ? -1 : v.AsInt64());
    }
  }
  return out;
}

// One client: its own TCP connection, session, database and statement on
// the server, running the mix on the calling thread under the watchdog.
class TMixClient {
 public:
  TMixClient(const std::string& ident, uint16_t port, const std::string& folder, int number, TWatchdog& dog,
             int slot, uint32_t lockTimeoutMs = kLockTimeoutMs)
      : number_(number), dog_(dog), slot_(slot), rng_(static_cast<unsigned>(number) * 7919u + 1u) {
    transport_.reset(vxtest::MakeTransport(vxtest::kTcp, false, ident, port));
    transport_->SetTimeout(kTransportTimeoutMs);
    engine_.reset(new TvxRemoteServerEngine());
    engine_->SetTransport(transport_.get());
    engine_->Open();
    Watched("connect", [&] {
      TvxAbstractSession* s = nullptr;
      if (engine_->SessionOpen(s, "client" + std::to_string(number), "", "test", lockTimeoutMs) != 0) return;
      session_ = s;
      TvxAbstractDatabase* db = nullptr;
      if (s->DatabaseOpen(db, "Path", folder, nullptr, TvxServerOpenMode::ReadWrite, TvxServerShareMode::Shared,
                          lockTimeoutMs) != 0)
        return;
      db_ = db;
      if (db->StatementAlloc(statement_, lockTimeoutMs) != 0) return;
      items_ = OpenByPrimaryKey("ITEMS", lockTimeoutMs);
      counters_ = OpenByPrimaryKey("CNT", lockTimeoutMs);
    });
    if (!items_ || !counters_) Fail("connect", -1);
  }
  ~TMixClient() {
    Watched("disconnect", [&] {
      if (items_) items_->Free();
      if (counters_) counters_->Free();
      if (statement_) statement_->Free();
      if (db_) db_->Free();
      if (session_) session_->Free();
    });
  }
  TMixClient(const TMixClient&) = delete;
  TMixClient& operator=(const TMixClient&) = delete;

  bool Connected() const { return items_ && counters_; }
  TvxAbstractDatabase* Database() const { return db_; }

  // Runs the mix until the steady clock passes `untilMs`.
  void Run(int64_t untilMs) {
    while (NowMs() < untilMs && Figures.Failures.size() < 20) {
      const unsigned pick = rng_() % 100;
      if (pick < 40)
        CounterTransaction();
      else if (pick < 65)
        SingleInsert();
      else if (pick < 77)
        CursorScans();
      else if (pick < 90)
        RangeSelect();
      else
        SnapshotCheck();
    }
  }

  // Runs `text`; the code. A result's first visible column in `rows`.
  int32_t Exec(const std::string& text, std::vector<int64_t>* rows = nullptr) {
    if (!statement_) return -1;
    ++Figures.Statements;
    int32_t r = 0;
    Watched(text, [&] {
      TvxMemoryStream prepared(0), reply(0);
      TvxAbstractCursor* cursor = nullptr;
      EvxBaseException::StorePendingError(0, "");
      r = statement_->Prepare(TvxPrepareMode::Sql, vxStringToWideString(text), &prepared);
      if (r == 0) r = statement_->Execute(cursor, TvxServerOpenMode::ReadOnly, &reply);
      if (r != 0) error_ = EvxBaseException::GetPendingError().second;
      if (r == 0 && rows && cursor) *rows = Column(cursor);
      if (cursor) cursor->Free();
    });
    return r;
  }

  TMixFigures Figures;

 private:
  // `table` opened for reading on its primary key (nullptr on failure).
  TvxAbstractCursor* OpenByPrimaryKey(const std::string& table, uint32_t lockTimeoutMs) {
    TvxAbstractCursor* c = nullptr;
    if (db_->OpenTable(c, table, "", TvxServerOpenMode::ReadOnly, TvxServerShareMode::Shared, lockTimeoutMs,
                       false) != 0)
      return nullptr;
    TvxMainIndicesDescriptor* indices = c->GetDataDictionary()->GetIndicesDescriptor();
    if (!indices || c->SwitchToIndex("", indices->GetDefaultIndex(), false) != 0) {
      c->Free();
      return nullptr;
    }
    return c;
  }

  template <class F>
  void Watched(const std::string& what, F f) {
    dog_.Enter(slot_, what);
    f();
    dog_.Leave(slot_);
  }
  // A conflict the engine names is counted; anything else is a failure.
  void Fail(const std::string& what, int32_t code, bool keyConflict = false) {
    if (code == vxec::Deadlock || (keyConflict && code == vxec::KeyViolation)) {
      ++Figures.Conflicts[code];
      return;
    }
    // A wrong answer (code -2) has no text of the engine's.
    Figures.Failures.push_back("client " + std::to_string(number_) + ": " + what +
                               (code == -2 ? "" : " -> " + std::to_string(code) + ": " + error_));
  }

  // Increments a counter and logs the increment in one transaction, half
  // of them reading the counter first (two such readers that both go on to
  // change it close a wait cycle); a deadlock victim runs again a bounded
  // number of times.
  void CounterTransaction() {
    const int counter = static_cast<int>(rng_() % kCounters);
    const int32_t logKey = number_ * 1000000 + ++sequence_;
    const std::string id = std::to_string(counter + 1);
    std::vector<std::string> steps = {
        "UPDATE CNT SET V = V + 1 WHERE ID = " + id,
        "INSERT INTO LOG (K, CID) VALUES (" + std::to_string(logKey) + ", " + id + ")", "COMMIT"};
    if (rng_() % 2) steps.insert(steps.begin(), "SELECT V FROM CNT WHERE ID = " + id);
    for (int attempt = 0; attempt < kAttempts; ++attempt) {
      ++Figures.Transactions;
      int32_t r = Exec("START TRANSACTION");
      if (r != 0) return Fail("START TRANSACTION", r);
      for (const std::string& step : steps) {
        if ((r = Exec(step)) != 0) {
          Fail(step, r);
          break;
        }
      }
      if (r == 0) {
        ++Figures.Committed;
        ++Figures.Increments[static_cast<std::size_t>(counter)];
        Figures.LogKeys.push_back(logKey);
        return;
      }
      // The SQL engine rolled back when a change failed; otherwise we do.
      Exec("ROLLBACK");
      if (r != vxec::Deadlock) return;
      std::this_thread::sleep_for(std::chrono::microseconds(rng_() % 3000));
    }
  }

  void SingleInsert() {
    ++Figures.Inserts;
    const int32_t key = static_cast<int32_t>(rng_() % kKeySpace);
    const std::string text = "INSERT INTO ITEMS (K, OWNER, PAD) VALUES (" + std::to_string(key) + ", " +
                             std::to_string(number_) + ", 'single')";
    const int32_t r = Exec(text);
    if (r == 0)
      Figures.Keys.push_back(key);
    else
      Fail(text, r, true);
  }

  // Both tables through table cursors of the remote engine: the items in
  // ascending key order, each key once, and counters that never go back
  // (a reader sees committed values only).
  void CursorScans() {
    ++Figures.Reads;
    std::vector<int64_t> keys, ids, values;
    Watched("scan of ITEMS and CNT", [&] {
      keys = Column(items_);
      ids = Column(counters_, &values);
    });
    Figures.RowsRead += static_cast<int64_t>(keys.size() + ids.size());
    for (std::size_t i = 0; i < keys.size(); ++i)
      if (keys[i] < 0 || keys[i] >= kKeySpace || (i > 0 && keys[i] <= keys[i - 1]))
        return Fail("ITEMS scanned with key " + std::to_string(keys[i]) + " at " + std::to_string(i), -2);
    if (ids.size() != kCounters) return Fail("CNT scanned with " + std::to_string(ids.size()) + " rows", -2);
    for (std::size_t i = 0; i < ids.size(); ++i) {
      const std::size_t c = static_cast<std::size_t>(ids[i] - 1);
      if (c >= kCounters || values[i] < seen_[c])
        return Fail("counter " + std::to_string(ids[i]) + " read " + std::to_string(values[i]) + " after " +
                        std::to_string(c < kCounters ? seen_[c] : 0),
                    -2);
      seen_[c] = values[i];
    }
  }

  void RangeSelect() {
    ++Figures.Reads;
    const int from = static_cast<int>(rng_() % kKeySpace);
    const std::string text = "SELECT K FROM ITEMS WHERE K BETWEEN " + std::to_string(from) + " AND " +
                             std::to_string(from + 40) + " ORDER BY K";
    std::vector<int64_t> keys;
    if (const int32_t r = Exec(text, &keys); r != 0) return Fail(text, r);
    Figures.RowsRead += static_cast<int64_t>(keys.size());
    for (std::size_t i = 0; i < keys.size(); ++i)
      if (keys[i] < from || keys[i] > from + 40 || (i > 0 && keys[i] <= keys[i - 1]))
        return Fail(text + " answered " + std::to_string(keys[i]) + " out of order or range", -2);
  }

  // A snapshot transaction sees the counters and the log of one moment:
  // their sum is the number of log rows.
  void SnapshotCheck() {
    ++Figures.Reads;
    std::vector<int64_t> sum, count;
    int32_t r = Exec("START TRANSACTION SNAPSHOT");
    if (r == 0 && (r = Exec("SELECT SUM(V) FROM CNT", &sum)) == 0 && (r = Exec("SELECT COUNT(*) FROM LOG", &count)) == 0)
      r = Exec("COMMIT");
    if (r != 0) {
      Fail("snapshot read", r);
      Exec("ROLLBACK");
      return;
    }
    Figures.RowsRead += 2;
    if (sum.size() != 1 || count.size() != 1 || sum[0] != count[0])
      Fail("snapshot saw counters summing to " + (sum.empty() ? std::string("?") : std::to_string(sum[0])) +
               " beside " + (count.empty() ? std::string("?") : std::to_string(count[0])) + " log rows",
           -2);
  }

  int number_;
  TWatchdog& dog_;
  int slot_;
  std::mt19937 rng_;
  int32_t sequence_ = 0;
  std::array<int64_t, kCounters> seen_{};
  std::string error_;
  TvxComponentPtr<TvxBasePooledTransport> transport_;
  TvxComponentPtr<TvxRemoteServerEngine> engine_;
  TvxAbstractSession* session_ = nullptr;
  TvxAbstractDatabase* db_ = nullptr;
  TvxAbstractStatement* statement_ = nullptr;
  TvxAbstractCursor* items_ = nullptr;
  TvxAbstractCursor* counters_ = nullptr;
};

// The report files ThreadSanitizer wrote for process `pid` (TSAN_OPTIONS
// with log_path), empty when there are none.
std::string SanitizerReports(pid_t pid) {
  const char* options = std::getenv("TSAN_OPTIONS");
  if (!options) return {};
  std::istringstream in(options);
  std::string option;
  std::string text;
  while (in >> option) {
    if (option.rfind("log_path=", 0) != 0) continue;
    text += vxtest::FileText(option.substr(9) + "." + std::to_string(pid));
  }
  return text;
}

// The mix against the test's own vxServer: the tables made, the clients run
// (by `runClients`, which answers their figures), then every answer checked
// against what the server holds, every session ended and the server
// stopped with status 0.
class ServerConcurrency : public ServerProcess {
 protected:
  std::string Folder() const { return root_ + "/db/mix"; }

  void MakeTables() {
    std::filesystem::create_directories(Folder());
    TWatchdog dog(1, kWatchdogMs, nullptr);
    TMixClient c(ident_, port_, Folder(), 0, dog, 0);
    ASSERT_NE(c.Database(), nullptr) << vxtest::FileText(Log());
    for (const std::string& text :
         {std::string("CREATE TABLE CNT (ID INTEGER PRIMARY KEY, V INTEGER)"),
          std::string("CREATE TABLE LOG (K INTEGER PRIMARY KEY, CID INTEGER)"),
          std::string("CREATE TABLE ITEMS (K INTEGER PRIMARY KEY, OWNER INTEGER, PAD NVARCHAR(40))"),
          std::string("CREATE INDEX IOWNER ON ITEMS (OWNER)")})
      ASSERT_EQ(c.Exec(text), 0) << text;
    for (int id = 1; id <= kCounters; ++id)
      ASSERT_EQ(c.Exec("INSERT INTO CNT (ID, V) VALUES (" + std::to_string(id) + ", 0)"), 0);
  }

  // What the server holds agrees with every answer the clients had.
  void CheckAgainst(const TMixFigures& f) {
    TWatchdog dog(1, kWatchdogMs, nullptr);
    TMixClient c(ident_, port_, Folder(), 0, dog, 0);
    ASSERT_TRUE(c.Connected());
    std::vector<int64_t> counters;
    for (int id = 1; id <= kCounters; ++id) {
      std::vector<int64_t> v;
      ASSERT_EQ(c.Exec("SELECT V FROM CNT WHERE ID = " + std::to_string(id), &v), 0);
      ASSERT_EQ(v.size(), 1u);
      counters.push_back(v[0]);
    }
    // No lost update: each counter holds exactly its committed increments.
    EXPECT_EQ(counters, std::vector<int64_t>(f.Increments.begin(), f.Increments.end()));
    std::vector<int64_t> logKeys;
    ASSERT_EQ(c.Exec("SELECT K FROM LOG ORDER BY K", &logKeys), 0);
    std::vector<int64_t> committed(f.LogKeys.begin(), f.LogKeys.end());
    std::sort(committed.begin(), committed.end());
    EXPECT_EQ(logKeys, committed);
    // Each key answered success once, and is there; no other is.
    std::vector<int64_t> keys;
    ASSERT_EQ(c.Exec("SELECT K FROM ITEMS ORDER BY K", &keys), 0);
    std::vector<int64_t> inserted(f.Keys.begin(), f.Keys.end());
    std::sort(inserted.begin(), inserted.end());
    EXPECT_EQ(std::adjacent_find(inserted.begin(), inserted.end()), inserted.end()) << "a key inserted twice";
    EXPECT_EQ(keys, inserted);
    std::vector<int64_t> viaOwner;
    ASSERT_EQ(c.Exec("SELECT K FROM ITEMS WHERE OWNER >= 0", &viaOwner), 0);
    EXPECT_EQ(viaOwner.size(), inserted.size());
  }

  // Waits (at most kFarWait) until the server's log has ended every session
  // it opened; false when one stays.
  bool EverySessionEnded() {
    auto count = [](const std::string& text, const std::string& what) {
      std::size_t n = 0;
      for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
      return n;
    };
    return vxtest::WaitUntil(
        [&] {
          const std::string log = vxtest::FileText(Log());
          return count(log, " opened for \"") == count(log, " ended\n");
        },
        vxtest::kFarWait, std::chrono::milliseconds(10));
  }

  // The server stopped by SIGTERM ends with status 0 (a sanitizer's report
  // makes it end otherwise; the reports are shown).
  void StopServer() {
    const pid_t pid = pid_;
    int status = 0;
    ASSERT_TRUE(vxtest::StopServerProcess(pid, SIGTERM, &status));
    pid_ = 0;
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
        << "status " << status << "\n"
        << SanitizerReports(pid) << vxtest::FileText(Log());
  }

  void Report(const char* what, const TMixFigures& f, int64_t ms) {
    std::cout << "[ figures  ] " << what << " for " << ms << " ms: " << f.Summary() << "\n";
  }

  void Run(const std::function<TMixFigures()>& runClients, const char* what, int64_t ms) {
    ASSERT_TRUE(StartReady()) << vxtest::FileText(Log());
    MakeTables();
    if (HasFatalFailure()) return;
    const TMixFigures figures = runClients();
    Report(what, figures, ms);
    for (const std::string& failure : figures.Failures) ADD_FAILURE() << failure;
    EXPECT_GT(figures.Committed, 0);
    CheckAgainst(figures);
    EXPECT_TRUE(EverySessionEnded()) << vxtest::FileText(Log());
    StopServer();
  }
  std::string ClientFile(int number, const char* kind) const {
    return root_ + "/client" + std::to_string(number) + "." + kind;
  }
  pid_t StartClient(int number, int64_t endSystemMs, bool victim);
  // Ends the server at once (a call left unanswered).
  void KillServer() const {
    if (pid_ > 0) ::kill(pid_, SIGKILL);
  }
};

TEST_F(ServerConcurrency, SixteenClientThreadsOverTcp) {
  constexpr int kClients = 16;
  const int64_t ms = MixMs(3000);
  Run(
      [&] {
        TWatchdog dog(kClients, kWatchdogMs, [this] { KillServer(); });
        std::vector<std::unique_ptr<TMixClient>> clients(kClients);
        std::vector<std::thread> threads;
        std::atomic<int> connected{0};
        std::atomic<int64_t> untilMs{0};
        for (int t = 0; t < kClients; ++t)
          threads.emplace_back([&, t] {
            clients[static_cast<std::size_t>(t)] =
                std::make_unique<TMixClient>(ident_, port_, Folder(), t + 1, dog, t);
            // Every client starts the mix once all are connected; the last
            // one to connect sets the end.
            if (++connected == kClients) untilMs = NowMs() + ms;
            while (untilMs.load() == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
            TMixClient& c = *clients[static_cast<std::size_t>(t)];
            if (c.Connected()) c.Run(untilMs);
          });
        for (std::thread& th : threads) th.join();
        TMixFigures all;
        for (auto& c : clients) {
          all.Add(c->Figures);
          c.reset();  // its session ends
        }
        for (const std::string& stuck : dog.Stuck()) all.Failures.push_back(stuck);
        return all;
      },
      "16 client threads", ms);
}

int64_t SystemMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// The child's side of the process tests: one client whose parameters come
// from the environment, its figures written to a file. The victim instead
// holds a transaction open on every shared table (a counter raised by a
// million, a log row and an item of keys nobody else uses), says so in its
// file and waits to be killed.
TEST(ServerMixChild, DISABLED_Client) {
  const char* out = std::getenv("VX_MIX_OUT");
  if (!out) GTEST_SKIP() << "run by the ServerConcurrency tests";
  vxClientPlatformStartup();
  vxServerStartup();
  const pid_t server = static_cast<pid_t>(std::atoll(std::getenv("VX_MIX_SERVER")));
  TWatchdog dog(1, kWatchdogMs, [server] { ::kill(server, SIGKILL); });
  TMixFigures figures;
  {
    TMixClient c(std::getenv("VX_MIX_IDENT"), static_cast<uint16_t>(std::atoi(std::getenv("VX_MIX_PORT"))),
                 std::getenv("VX_MIX_FOLDER"), std::atoi(std::getenv("VX_MIX_NUMBER")), dog, 0);
    if (std::getenv("VX_MIX_VICTIM")) {
      int32_t r = c.Connected() ? c.Exec("START TRANSACTION") : -1;
      for (const char* step : {"UPDATE CNT SET V = V + 1000000 WHERE ID = 1", "INSERT INTO LOG (K, CID) VALUES (-1, 1)",
                               "INSERT INTO ITEMS (K, OWNER, PAD) VALUES (-1, -1, 'victim')"})
        if (r == 0) r = c.Exec(step);
      std::ofstream(out) << (r == 0 ? "holding\n" : "failed " + std::to_string(r) + "\n");
      if (r == 0) std::this_thread::sleep_for(std::chrono::minutes(5));  // until killed
      return;
    }
    // The end is a moment of the system clock, shared by every child; a
    // child that took longer than the window to start and connect (a
    // sanitizer build on a loaded machine) still runs its mix for a while.
    const int64_t end = std::atoll(std::getenv("VX_MIX_END"));
    if (c.Connected()) c.Run(NowMs() + std::max<int64_t>(kLateStartMs, end - SystemMs()));
    figures = c.Figures;
  }
  for (const std::string& stuck : dog.Stuck()) figures.Failures.push_back(stuck);
  std::ofstream(out) << figures.Text() << "end\n";
}

// Starts client process `number` (the victim when asked) ending its mix at
// `endSystemMs`; its figures go to ClientFile(number, "figures").
pid_t ServerConcurrency::StartClient(int number, int64_t endSystemMs, bool victim) {
  std::map<std::string, std::string> env = {
      {"VX_MIX_OUT", ClientFile(number, "figures")}, {"VX_MIX_SERVER", std::to_string(pid_)},
      {"VX_MIX_IDENT", ident_},                     {"VX_MIX_PORT", std::to_string(port_)},
      {"VX_MIX_FOLDER", Folder()},                  {"VX_MIX_NUMBER", std::to_string(number)},
      {"VX_MIX_END", std::to_string(endSystemMs)}};
  if (victim) env["VX_MIX_VICTIM"] = "1";
  return vxtest::StartServerProcess("/proc/self/exe",
                                    {"--gtest_also_run_disabled_tests", "--gtest_filter=ServerMixChild.DISABLED_Client"},
                                    env, ClientFile(number, "log"));
}

TEST_F(ServerConcurrency, EightClientProcessesOverTcp) {
  constexpr int kClients = 8;
  const int64_t ms = MixMs(3000);
  Run(
      [&] {
        std::vector<pid_t> children;
        const int64_t end = SystemMs() + ms;
        for (int i = 1; i <= kClients; ++i) children.push_back(StartClient(i, end, false));
        TMixFigures all;
        // Each child ends by itself, after its watchdog's limit at the latest.
        const int64_t deadline = NowMs() + ms + kWatchdogMs + 60000;
        for (int i = 1; i <= kClients; ++i) {
          const pid_t child = children[static_cast<std::size_t>(i - 1)];
          int status = 0;
          pid_t r = 0;
          while ((r = ::waitpid(child, &status, WNOHANG)) == 0 && NowMs() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
          if (r == 0) {
            ::kill(child, SIGKILL);
            ::waitpid(child, &status, 0);
            all.Failures.push_back("client process " + std::to_string(i) + " did not end");
            continue;
          }
          const std::string figures = vxtest::FileText(ClientFile(i, "figures"));
          if (!WIFEXITED(status) || WEXITSTATUS(status) != 0 || figures.find("end\n") == std::string::npos)
            all.Failures.push_back("client process " + std::to_string(i) + " ended with status " +
                                   std::to_string(status) + ":\n" + vxtest::FileText(ClientFile(i, "log")));
          all.Add(TMixFigures::FromText(figures));
        }
        return all;
      },
      "8 client processes", ms);
}

// A client process killed (SIGKILL) while its transaction holds locks on
// every shared table: the server keeps its session for the transport's
// reconnection grace (LostConnectionTimeout after its last connection went,
// found by a watchdog pass of WatchdogInterval: 10 to 20 s by default),
// then rolls it back; a client waiting for its locks meanwhile goes on
// then, and nothing the killed client changed is there.
TEST_F(ServerConcurrency, KilledClientProcessIsRolledBackOthersGoOn) {
  ASSERT_TRUE(StartReady()) << vxtest::FileText(Log());
  MakeTables();
  if (HasFatalFailure()) return;
  const pid_t victim = StartClient(1, 0, true);
  const int64_t giveUp = NowMs() + kWatchdogMs;
  while (vxtest::FileText(ClientFile(1, "figures")).empty() && NowMs() < giveUp)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  ASSERT_EQ(vxtest::FileText(ClientFile(1, "figures")), "holding\n") << vxtest::FileText(ClientFile(1, "log"));
  ::kill(victim, SIGKILL);
  int status = 0;
  ::waitpid(victim, &status, 0);
  const int64_t killed = NowMs();
  // Far above the grace: the wait ends when the server rolls back.
  constexpr uint32_t kGraceWaitMs = 60000;
  TWatchdog dog(1, kGraceWaitMs + 8000, [this] { KillServer(); });
  {
    TMixClient c(ident_, port_, Folder(), 2, dog, 0, kGraceWaitMs);
    ASSERT_TRUE(c.Connected());
    ASSERT_EQ(c.Exec("UPDATE CNT SET V = V + 1 WHERE ID = 1"), 0);
    std::cout << "[ figures  ] the killed client's locks went " << NowMs() - killed << " ms after its end\n";
    std::vector<int64_t> rows;
    ASSERT_EQ(c.Exec("SELECT V FROM CNT WHERE ID = 1", &rows), 0);
    EXPECT_EQ(rows, std::vector<int64_t>{1});
    ASSERT_EQ(c.Exec("SELECT K FROM LOG", &rows), 0);
    EXPECT_TRUE(rows.empty());
    ASSERT_EQ(c.Exec("SELECT K FROM ITEMS", &rows), 0);
    EXPECT_TRUE(rows.empty());
  }
  EXPECT_TRUE(dog.Stuck().empty());
  EXPECT_TRUE(EverySessionEnded()) << vxtest::FileText(Log());
  StopServer();
}

}  // namespace
