// Tests of vxsrServerTransactions, vxsrServerTable, vxsrServerTableCursor
// and vxsrTableLockContainer under several SQL sessions at once: sessions
// of their own threads on one database (inactive tables closing, as by
// default), explicit transactions that read and then update a shared
// counter, colliding unique keys, deletes and range reads; conflicts are
// answered with the engine's codes, a wait cycle with the deadlock code at
// once, and what was committed is there after the engine starts again.
// Increments of one row from several sessions all wait and succeed.
// The timed harness (TimedMixOfEightSessions) runs such a mix, snapshot
// readers and record-locked edits through live result cursors for a fixed
// time: a few seconds under ctest, longer through scripts/sql-concurrency.sh
// (VX_SQL_CONCURRENCY_SECONDS).
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "sql_text_util.h"
#include "vxSqlTestEngine.h"
#include "vxsrServerFolder.h"
#include "vxsrServerTable.h"

namespace {

// Far above what any wait of this workload needs: a statement that still
// answers a lock time-out waited for a lock that could never come.
constexpr uint32_t kTimeoutMs = 20000;

// One client: its own session and database on the fixture's directory,
// statements run by text on the calling thread.
class TClient {
 public:
  // `timeout`: the session's, the database's and the statements' time-out.
  TClient(TvxServerEngine* engine, const std::string& path, uint32_t timeout = kTimeoutMs) : timeout_(timeout) {
    TvxAbstractSession* s = nullptr;
    EXPECT_EQ(engine->SessionOpen(s, "client", "", "test", timeout), 0);
    session_ = s;
    TvxAbstractDatabase* db = nullptr;
    if (s) {
      EXPECT_EQ(s->DatabaseOpen(db, "Path", path, nullptr, TvxServerOpenMode::ReadWrite,
                                TvxServerShareMode::Shared, timeout),
                0)
          << vxtest::PendingText();
    }
    database_ = db;
  }
  ~TClient() {
    ReleaseLive();
    if (editor_) editor_->Free();
    if (statement_) statement_->Free();
    if (database_) database_->Free();
    if (session_) session_->Free();
  }
  TClient(const TClient&) = delete;
  TClient& operator=(const TClient&) = delete;

  // Runs `text`; the code, the error text in `error`, the rows of a
  // result in `rows`.
  TvxAbstractDatabase* Database() const { return database_; }

  // One statement serves every text: freeing a statement ends the
  // database's explicit transaction.
  int32_t Run(const std::string& text, std::string* error = nullptr, std::vector<std::string>* rows = nullptr) {
    if (!statement_ && database_->StatementAlloc(statement_, timeout_) != 0) return -1;
    TvxMemoryStream prep, reply;
    TvxAbstractCursor* cursor = nullptr;
    EvxBaseException::StorePendingError(0, "");
    int32_t r = statement_->Prepare(TvxPrepareMode::Sql, vxStringToWideString(text), &prep);
    if (r == 0) r = statement_->Execute(cursor, TvxServerOpenMode::ReadOnly, &reply);
    if (r != 0 && error) *error = vxtest::PendingText();
    if (r == 0 && rows) *rows = sqltext::Rows(cursor);
    if (cursor) cursor->Free();
    return r;
  }

  // A record-locked edit through a live result, as a dataset edits with
  // pessimistic locks: `select` (one row of a live result) is run on a
  // statement of its own (kept, so that the explicit transaction goes
  // on), the row read with a lock, `field` raised by `delta` and posted
  // with the lock released. `value` gets the value written. Answers the
  // first failing step's code (-1: the result was not live).
  int32_t EditLive(const std::string& select, const char* field, int32_t delta, int32_t& value,
                   std::string* error = nullptr) {
    int32_t r = LockLive(select, error);
    const int32_t n = r == 0 ? held_->GetDataDictionary()->GetFieldsDescriptor()->GetFieldFromName(field) : -1;
    if (r == 0 && n < 0) r = -1;
    if (r == 0) {
      TvxVariant v;
      held_->GetFieldAsVariant(record_.data(), n, v);
      value = (v.IsNull() ? 0 : v.AsInteger()) + delta;
      held_->GetDataDictionary()->GetFieldsDescriptor()->SetRecordFieldAsVariant(record_.data(), n, TvxVariant(value));
      r = held_->RecordModify(record_.data(), true);
      if (r != 0 && error) *error = vxtest::PendingText();
    }
    ReleaseLive();
    return r;
  }
  // The first row of the live result of `select`, read with its record
  // lock, which the client holds until ReleaseLive.
  int32_t LockLive(const std::string& select, std::string* error = nullptr) {
    ReleaseLive();
    if (!editor_ && database_->StatementAlloc(editor_, timeout_) != 0) return -1;
    TvxMemoryStream prep, reply;
    EvxBaseException::StorePendingError(0, "");
    int32_t r = editor_->Prepare(TvxPrepareMode::Sql, vxStringToWideString(select), &prep);
    if (r == 0) r = editor_->Execute(held_, TvxServerOpenMode::ReadWrite, &reply);
    if (r == 0 && !held_) r = -1;
    if (r == 0) {
      record_.assign(static_cast<size_t>(held_->GetDataDictionary()->GetFieldsDescriptor()->GetRecordLength()), 0);
      r = held_->SetToBegin();
      if (r == 0) r = held_->RecordGetNext(0, record_.data());
      if (r == 0) r = held_->RecordGet(2, record_.data());  // the record lock, the record read anew
    }
    if (r != 0 && error) *error = vxtest::PendingText();
    if (r != 0) ReleaseLive();
    return r;
  }
  void ReleaseLive() {
    if (!held_) return;
    held_->RecordRelLock(true);
    held_->Free();
    held_ = nullptr;
  }

 private:
  uint32_t timeout_;
  TvxAbstractSession* session_ = nullptr;
  TvxAbstractDatabase* database_ = nullptr;
  TvxAbstractStatement* statement_ = nullptr;
  TvxAbstractStatement* editor_ = nullptr;
  TvxAbstractCursor* held_ = nullptr;  // LockLive's cursor
  std::vector<uint8_t> record_;        // its record
};

class ConcurrentSessions : public vxtest::SqlEngineFixture {
 protected:
  void SetUp() override {
    vxtest::SqlEngineFixture::SetUp();
    ASSERT_TRUE(engine_->HasOption(seoCloseInactiveTables));  // the default
    TClient c(engine_.get(), tmp_.Path());
    ASSERT_EQ(c.Run("CREATE TABLE CNT (ID INTEGER PRIMARY KEY, V INTEGER)"), 0) << vxtest::PendingText();
    ASSERT_EQ(c.Run("INSERT INTO CNT (ID, V) VALUES (1, 0), (2, 0)"), 0) << vxtest::PendingText();
    ASSERT_EQ(c.Run("CREATE TABLE ITEMS (K INTEGER PRIMARY KEY, OWNER INTEGER, PAD NVARCHAR(40))"), 0)
        << vxtest::PendingText();
    ASSERT_EQ(c.Run("CREATE INDEX IOWNER ON ITEMS (OWNER)"), 0) << vxtest::PendingText();
  }

  // The engine stopped and made anew: what is read afterwards comes from
  // the files.
  void Reopen() {
    engine_->Close();
    engine_->seSetSqlEngine(nullptr);
    sql_.reset();
    database_ = nullptr;
    session_ = nullptr;
    folder_ = nullptr;
    engine_ = std::make_unique<TvxServerEngine>();
    engine_->SetMaxRAM(16);
    engine_->SetTempStoreSize(0);
    engine_->SetTempStorePath(tmp_.Path());
    sql_ = std::make_unique<TvxSqlEngine>();
    engine_->seSetSqlEngine(sql_.get());
    engine_->Open();
  }

  // The root table of `name` while it is open, else null.
  TvxServerRootTable* OpenTable(const std::string& name) {
    TvxServerFolder* f = Folder();
    TvxPadlockGuard g(f->GetTableLock());
    return f->sfFindTable(name);
  }

  // Waits (bounded far beyond any run) until `done` holds; false when it
  // never did.
  template <class F>
  static bool WaitFor(F done) {
    return vxtest::WaitUntil(done, vxtest::kFarWait, std::chrono::milliseconds(5));
  }
};

// Two sessions read a table in explicit transactions, then both change it.
// The first change waits for the other session's shared lock; the second
// closes a cycle (the first holds the record the second wants, or both
// wait to upgrade) and answers the deadlock code at once, its transaction
// commits nothing; the first then goes through.
TEST_F(ConcurrentSessions, AChangeThatClosesAWaitCycleAnswersDeadlockAtOnce) {
  struct Case {
    const char* Name;
    const char* Second;  // the second session's change
  };
  const Case cases[] = {
      {"same row: waits for the record lock of the upgrading session", "UPDATE CNT SET V = V + 10 WHERE ID = 1"},
      {"other row: a second upgrade on the table", "UPDATE CNT SET V = V + 10 WHERE ID = 2"},
  };
  int32_t expected = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    TClient a(engine_.get(), tmp_.Path());
    TClient b(engine_.get(), tmp_.Path());
    ASSERT_EQ(a.Run("START TRANSACTION"), 0);
    ASSERT_EQ(b.Run("START TRANSACTION"), 0);
    std::vector<std::string> rows;
    ASSERT_EQ(a.Run("SELECT V FROM CNT WHERE ID = 1", nullptr, &rows), 0) << vxtest::PendingText();
    ASSERT_EQ(b.Run("SELECT V FROM CNT WHERE ID = 1", nullptr, &rows), 0) << vxtest::PendingText();
    std::atomic<int32_t> first{-1};
    std::string firstError;
    std::thread t([&] { first = a.Run("UPDATE CNT SET V = V + 1 WHERE ID = 1", &firstError); });
    // The first change waits to upgrade its shared table lock.
    const bool waiting = WaitFor([&] {
      TvxServerRootTable* cnt = OpenTable("CNT");
      if (!cnt) return false;
      TvxPadlockGuard g(cnt->GetLockQueueLock());
      return cnt->srtPendingUpgrade() != nullptr;
    });
    EXPECT_TRUE(waiting);
    std::string error;
    EXPECT_EQ(b.Run(c.Second, &error), vxec::Deadlock) << error;
    // The deadlocked transaction commits nothing (the SQL engine rolls a
    // transaction back when a change in it fails).
    EXPECT_NE(b.Run("COMMIT"), 0);
    b.Run("ROLLBACK");
    t.join();
    EXPECT_EQ(first.load(), 0) << firstError;
    EXPECT_EQ(a.Run("COMMIT"), 0) << vxtest::PendingText();
    ++expected;
    ASSERT_EQ(a.Run("SELECT V FROM CNT WHERE ID = 1", nullptr, &rows), 0);
    EXPECT_EQ(rows, std::vector<std::string>{std::to_string(expected)});
    ASSERT_EQ(a.Run("SELECT V FROM CNT WHERE ID = 2", nullptr, &rows), 0);
    EXPECT_EQ(rows, std::vector<std::string>{"0"});
  }
}

// A prepared UPDATE by key that ran in one explicit transaction (ended by
// COMMIT or ROLLBACK) takes its table for writing again in the next, before
// it reads, even in a run that finds no row: another session's transaction
// cannot read the table then (its wait times out), and can once the first
// transaction has committed.
TEST_F(ConcurrentSessions, APreparedChangeTakesItsTableForWritingInEachNewTransaction) {
  TClient a(engine_.get(), tmp_.Path());
  TvxAbstractStatement* update = nullptr;
  ASSERT_EQ(a.Database()->StatementAlloc(update, kTimeoutMs), 0);
  TvxMemoryStream prep;
  ASSERT_EQ(update->Prepare(TvxPrepareMode::Sql, u"UPDATE CNT SET V = V + 1 WHERE ID = ?", &prep), 0)
      << vxtest::PendingText();
  // The rows the run changed (-1: it failed).
  const auto run = [&](int32_t id) {
    TvxSqlParamList params(1);
    params[0].ParamType = 1;
    params[0].DataType = vxtInt32;
    params[0].Value.resize(4);
    std::memcpy(params[0].Value.data(), &id, 4);
    TvxMemoryStream reply;
    TvxAbstractCursor* cursor = nullptr;
    if (update->SetParams(params.data(), 1) != 0 || update->Execute(cursor, TvxServerOpenMode::ReadOnly, &reply) != 0)
      return -1;
    int32_t read = 0, changed = -1;
    EXPECT_EQ(reply.Read(&read, 4), 4);
    EXPECT_EQ(reply.Read(&changed, 4), 4);
    return changed;
  };
  int expected = 0;
  for (const char* end : {"COMMIT", "ROLLBACK"}) {
    SCOPED_TRACE(end);
    ASSERT_EQ(a.Run("START TRANSACTION"), 0);
    for (int i = 0; i < 3; ++i) EXPECT_EQ(run(1), 1) << vxtest::PendingText();
    ASSERT_EQ(a.Run(end), 0) << vxtest::PendingText();
    if (end[0] == 'C') expected += 3;
    ASSERT_EQ(a.Run("START TRANSACTION"), 0);
    EXPECT_EQ(run(99), 0) << vxtest::PendingText();
    {
      TClient b(engine_.get(), tmp_.Path(), 300);
      ASSERT_EQ(b.Run("START TRANSACTION"), 0);
      std::vector<std::string> rows;
      std::string error;
      EXPECT_NE(b.Run("SELECT V FROM CNT WHERE ID = 1", &error, &rows), 0) << "read beside the writer";
      b.Run("ROLLBACK");
      ASSERT_EQ(a.Run("COMMIT"), 0) << vxtest::PendingText();
      ASSERT_EQ(b.Run("START TRANSACTION"), 0);
      ASSERT_EQ(b.Run("SELECT V FROM CNT WHERE ID = 1", &error, &rows), 0) << error;
      EXPECT_EQ(rows, std::vector<std::string>{std::to_string(expected)});
      EXPECT_EQ(b.Run("COMMIT"), 0);
    }
  }
  update->Free();
}

// Sessions that only increment one row ("UPDATE T SET C = C + 1 WHERE ID =
// 1"), in the statement's own transaction or each in an explicit one, wait
// for each other and all succeed: no deadlock victims, no lock time-outs,
// and the counter holds exactly the number of updates. In an explicit
// transaction most of them ended as deadlock victims (10255): the update
// read the table under a shared hold and asked for the exclusive one only
// at its changed row, while the other sessions held theirs.
TEST_F(ConcurrentSessions, ConcurrentIncrementsOfOneRowWaitAndAllSucceed) {
  constexpr int kThreads = 6;
  constexpr int kUpdates = 25;
  {
    TClient c(engine_.get(), tmp_.Path());
    ASSERT_EQ(c.Run("CREATE TABLE T (ID INTEGER, C INTEGER)"), 0) << vxtest::PendingText();
    ASSERT_EQ(c.Run("INSERT INTO T VALUES (1, 0), (2, 0), (3, 0)"), 0) << vxtest::PendingText();
  }
  for (const bool explicitTransaction : {false, true}) {
    SCOPED_TRACE(explicitTransaction ? "explicit transactions" : "the statement's own transactions");
    std::vector<std::map<int32_t, int>> codes(kThreads);
    std::vector<int> done(kThreads, 0);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
      threads.emplace_back([&, t] {
        TClient c(engine_.get(), tmp_.Path());
        for (int i = 0; i < kUpdates; ++i) {
          int32_t r = explicitTransaction ? c.Run("START TRANSACTION") : 0;
          if (r == 0) r = c.Run("UPDATE T SET C = C + 1 WHERE ID = 1");
          if (r == 0 && explicitTransaction) r = c.Run("COMMIT");
          if (r == 0) {
            ++done[static_cast<size_t>(t)];
          } else {
            ++codes[static_cast<size_t>(t)][r];
            if (explicitTransaction) c.Run("ROLLBACK");
          }
        }
      });
    for (std::thread& th : threads) th.join();
    int succeeded = 0;
    std::map<int32_t, int> failed;
    for (int t = 0; t < kThreads; ++t) {
      succeeded += done[static_cast<size_t>(t)];
      for (const auto& [code, n] : codes[static_cast<size_t>(t)]) failed[code] += n;
    }
    std::string answered;
    for (const auto& [code, n] : failed) answered += " " + std::to_string(code) + "x" + std::to_string(n);
    EXPECT_EQ(succeeded, kThreads * kUpdates) << "failures:" << answered;
    TClient c(engine_.get(), tmp_.Path());
    std::vector<std::string> rows;
    ASSERT_EQ(c.Run("SELECT C FROM T WHERE ID = 1", nullptr, &rows), 0) << vxtest::PendingText();
    EXPECT_EQ(rows, std::vector<std::string>{std::to_string(succeeded)}) << "no lost update";
    ASSERT_EQ(c.Run("UPDATE T SET C = 0 WHERE ID = 1"), 0) << vxtest::PendingText();
  }
}

// Eight sessions, each on its own thread, for a bounded number of rounds:
// counter transactions (read, then update the shared counter, insert a
// row of another table, commit; a deadlock victim runs again, a bounded
// number of times), single inserts of keys other sessions also use,
// deletes of the session's own rows and range reads. Every failure must
// be a conflict the engine names: a key violation or the deadlock answer;
// lock time-outs do not occur, as nothing waits for a lock that could not
// come within the time-out. The counter holds exactly the committed
// increments, and every committed row and index entry is there after the
// engine started again.
TEST_F(ConcurrentSessions, EightSessionsKeepEveryCommittedChange) {
  constexpr int kThreads = 8;
  constexpr int kRounds = 16;
  constexpr int kAttempts = 20;
  struct TResult {
    int Counters = 0;  // counter transactions the client wanted
    int Transactions = 0;  // attempts
    int Committed = 0;
    std::set<int> Keys;  // the rows this session inserted and did not delete
    std::map<int32_t, int> Codes;
    std::vector<std::string> Failures;
  };
  std::vector<TResult> results(kThreads);
  auto work = [&](int t) {
    TResult& res = results[static_cast<size_t>(t)];
    std::mt19937 rng(static_cast<unsigned>(t) + 1u);
    TClient c(engine_.get(), tmp_.Path());
    auto fail = [&](const std::string& what, int32_t code, const std::string& error) {
      ++res.Codes[code];
      if (code != vxec::Deadlock && code != vxec::KeyViolation)
        res.Failures.push_back(what + " -> " + std::to_string(code) + ": " + error);
    };
    for (int i = 0; i < kRounds; ++i) {
      // Sessions t and t + 4 insert the same keys in the same rounds.
      const int key = 1 + (i * 3) % 40;
      std::string error;
      switch ((t + i) % 4) {
        case 0:
        case 1: {
          // A transaction that ends as a deadlock victim is run again (the
          // client's business), a bounded number of times.
          ++res.Counters;
          const int row = 1000 + t * 100 + i;
          const std::string insert = "INSERT INTO ITEMS (K, OWNER, PAD) VALUES (" + std::to_string(row) + ", " +
                                     std::to_string(t) + ", 'counter')";
          const std::vector<std::string> steps = {"SELECT V FROM CNT WHERE ID = 1",
                                                  "UPDATE CNT SET V = V + 1 WHERE ID = 1", insert, "COMMIT"};
          for (int attempt = 0; attempt < kAttempts; ++attempt) {
            ++res.Transactions;
            int32_t r = c.Run("START TRANSACTION", &error);
            if (r != 0) {
              fail("START", r, error);
              break;
            }
            for (const std::string& s : steps) {
              std::vector<std::string> rows;
              r = c.Run(s, &error, &rows);
              if (r != 0) {
                fail(s, r, error);
                break;
              }
            }
            if (r == 0) {
              ++res.Committed;
              res.Keys.insert(row);
              break;
            }
            // The SQL engine rolled the transaction back when a change in
            // it failed; otherwise the client does.
            c.Run("ROLLBACK");
            if (r != vxec::Deadlock) break;
            std::this_thread::sleep_for(std::chrono::microseconds(rng() % 2000));
          }
          break;
        }
        case 2: {
          const int32_t r = c.Run("INSERT INTO ITEMS (K, OWNER, PAD) VALUES (" + std::to_string(key) + ", " +
                                      std::to_string(t) + ", 'single')",
                                  &error);
          if (r == 0)
            res.Keys.insert(key);
          else
            fail("INSERT", r, error);
          break;
        }
        default: {
          // Deletes one of its own rows, then reads a range.
          const auto own = res.Keys.lower_bound(1);
          int32_t r = 0;
          if (own != res.Keys.end() && *own < 1000) {
            r = c.Run("DELETE FROM ITEMS WHERE K = " + std::to_string(*own) + " AND OWNER = " + std::to_string(t),
                      &error);
            if (r == 0)
              res.Keys.erase(own);
            else
              fail("DELETE", r, error);
          }
          std::vector<std::string> rows;
          r = c.Run("SELECT K FROM ITEMS WHERE K BETWEEN 10 AND 30 ORDER BY K", &error, &rows);
          if (r != 0) fail("SELECT", r, error);
          break;
        }
      }
    }
  };
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) threads.emplace_back(work, t);
  for (std::thread& th : threads) th.join();

  int counters = 0, transactions = 0, committed = 0;
  std::set<int> keys;
  std::map<int32_t, int> codes;
  for (const TResult& r : results) {
    counters += r.Counters;
    transactions += r.Transactions;
    committed += r.Committed;
    keys.insert(r.Keys.begin(), r.Keys.end());
    for (const auto& [code, n] : r.Codes) codes[code] += n;
    for (const std::string& f : r.Failures) ADD_FAILURE() << f;
  }
  std::string answered;
  for (const auto& [code, n] : codes) answered += " " + std::to_string(code) + "x" + std::to_string(n);
  std::cout << "[ figures  ] counter transactions " << counters << ", run " << transactions << ", committed "
            << committed
            << "; conflicts answered:" << (answered.empty() ? " none" : answered) << "\n";

  auto check = [&](TClient& c) {
    std::vector<std::string> rows;
    ASSERT_EQ(c.Run("SELECT V FROM CNT WHERE ID = 1", nullptr, &rows), 0) << vxtest::PendingText();
    EXPECT_EQ(rows, std::vector<std::string>{std::to_string(committed)});  // no lost update
    ASSERT_EQ(c.Run("SELECT K FROM ITEMS ORDER BY K", nullptr, &rows), 0) << vxtest::PendingText();
    std::vector<std::string> want;
    for (int k : keys) want.push_back(std::to_string(k));
    EXPECT_EQ(rows, want);
    // Every row through the secondary index too.
    size_t viaOwner = 0;
    for (int t = 0; t < kThreads; ++t) {
      ASSERT_EQ(c.Run("SELECT K FROM ITEMS WHERE OWNER = " + std::to_string(t), nullptr, &rows), 0);
      viaOwner += rows.size();
      EXPECT_EQ(rows.size(), results[static_cast<size_t>(t)].Keys.size()) << "owner " << t;
    }
    EXPECT_EQ(viaOwner, keys.size());
  };
  {
    TClient c(engine_.get(), tmp_.Path());
    check(c);
  }
  Reopen();
  TClient c(engine_.get(), tmp_.Path());
  check(c);
}

// Cursors of several sessions open and leave one table at once, inactive
// tables closing: the last one to leave frees the table, exactly once, and
// no other thread reads it after that (a sanitizer build sees any read).
TEST_F(ConcurrentSessions, CursorsLeavingATableAtOnceFreeItOnce) {
  constexpr int kThreads = 4;
  constexpr int kRounds = 300;
  std::vector<std::unique_ptr<TClient>> clients;
  for (int t = 0; t < kThreads; ++t) clients.push_back(std::make_unique<TClient>(engine_.get(), tmp_.Path()));
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < kRounds; ++i) {
        TvxAbstractCursor* c = nullptr;
        if (clients[static_cast<size_t>(t)]->Database()->OpenTable(c, "CNT", "", TvxServerOpenMode::ReadWrite,
                                                                  TvxServerShareMode::Shared, kTimeoutMs, false) != 0) {
          ++failures;
          continue;
        }
        uint32_t count = 0;
        if (c->GetRecordCount(count) != 0 || count != 2) ++failures;
        c->Free();
      }
    });
  for (std::thread& th : threads) th.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(OpenTable("CNT"), nullptr);  // the last cursor closed it
  std::vector<std::string> rows;
  ASSERT_EQ(clients[0]->Run("SELECT V FROM CNT ORDER BY ID", nullptr, &rows), 0) << vxtest::PendingText();
  EXPECT_EQ(rows, (std::vector<std::string>{"0", "0"}));
}

// Sessions run prepared reads (a point SELECT by key and a range SELECT,
// each in the statement's own transaction, which writes nothing) while
// another session inserts rows in transactions of ten and commits them.
// Every read succeeds; a point read of a committed key finds its row once;
// a range read finds every row committed before it began, each once, and
// none the writer had not committed by the time it ended. What is there
// afterwards is exactly what the writer committed.
TEST_F(ConcurrentSessions, PreparedReadsBesideAWriterSeeEveryRowOnce) {
  constexpr int kReaders = 3;
  constexpr int kBatches = 40;
  constexpr int kBatch = 10;
  std::atomic<int> committed{0};  // rows 1..committed are committed
  std::atomic<bool> writing{true};
  std::vector<std::vector<std::string>> failures(kReaders + 1);
  // A prepared statement run with integer parameters; the rows, or the code.
  struct TPrepared {
    TvxAbstractStatement* Statement = nullptr;
    ~TPrepared() {
      if (Statement) Statement->Free();
    }
    int32_t Prepare(TClient& c, const char16_t* text) {
      TvxMemoryStream prep;
      int32_t r = c.Database()->StatementAlloc(Statement, kTimeoutMs);
      return r ? r : Statement->Prepare(TvxPrepareMode::Sql, text, &prep);
    }
    int32_t Run(std::initializer_list<int32_t> values, std::vector<std::string>& rows) {
      TvxSqlParamList params(values.size());
      size_t i = 0;
      for (int32_t v : values) {
        params[i].ParamType = 1;
        params[i].DataType = vxtInt32;
        params[i].Value.resize(4);
        std::memcpy(params[i].Value.data(), &v, 4);
        ++i;
      }
      TvxMemoryStream reply;
      TvxAbstractCursor* cursor = nullptr;
      int32_t r = Statement->SetParams(params.data(), static_cast<int32_t>(params.size()));
      if (r == 0) r = Statement->Execute(cursor, TvxServerOpenMode::ReadOnly, &reply);
      rows = r == 0 ? sqltext::Rows(cursor) : std::vector<std::string>();
      if (cursor) cursor->Free();
      return r;
    }
  };
  std::vector<std::thread> threads;
  threads.emplace_back([&] {
    std::vector<std::string>& failed = failures[kReaders];
    TClient c(engine_.get(), tmp_.Path());
    for (int b = 0; b < kBatches && failed.empty(); ++b) {
      std::string values;
      for (int k = b * kBatch + 1; k <= (b + 1) * kBatch; ++k)
        values += (values.empty() ? "(" : ", (") + std::to_string(k) + ", 0)";
      for (const std::string& text : {std::string("START TRANSACTION"),
                                      "INSERT INTO ITEMS (K, OWNER) VALUES " + values, std::string("COMMIT")}) {
        std::string error;
        if (c.Run(text, &error) != 0) failed.push_back(text.substr(0, 40) + ": " + error);
      }
      committed = (b + 1) * kBatch;
    }
    writing = false;
  });
  for (int t = 0; t < kReaders; ++t)
    threads.emplace_back([&, t] {
      std::vector<std::string>& failed = failures[static_cast<size_t>(t)];
      TClient c(engine_.get(), tmp_.Path());
      TPrepared point, range;
      if (point.Prepare(c, u"SELECT K FROM ITEMS WHERE K = ?") != 0 ||
          range.Prepare(c, u"SELECT K FROM ITEMS WHERE K BETWEEN ? AND ? ORDER BY K") != 0) {
        failed.push_back("prepare: " + vxtest::PendingText());
        return;
      }
      std::mt19937 random(static_cast<uint32_t>(t + 1));
      std::vector<std::string> rows;
      for (int round = 0; failed.size() < 5 && (writing || round < 20); ++round) {
        const int before = committed;
        if (before > 0) {
          const int k = static_cast<int>(random() % static_cast<uint32_t>(before)) + 1;
          if (int32_t r = point.Run({k}, rows))
            failed.push_back("point read: " + std::to_string(r));
          else if (rows != std::vector<std::string>{std::to_string(k)})
            failed.push_back("point read of " + std::to_string(k) + ": " + std::to_string(rows.size()) + " rows");
        }
        if (int32_t r = range.Run({1, kBatches * kBatch}, rows)) {
          failed.push_back("range read: " + std::to_string(r));
          continue;
        }
        const int after = committed;
        // A prefix of the keys, each once, in order: whole batches only.
        bool prefix = true;
        for (size_t i = 0; i < rows.size() && prefix; ++i) prefix = rows[i] == std::to_string(i + 1);
        const int seen = static_cast<int>(rows.size());
        if (!prefix || seen < before || seen > after + kBatch || seen % kBatch != 0)
          failed.push_back("range read of " + std::to_string(seen) + " rows, committed " + std::to_string(before) +
                           ".." + std::to_string(after));
      }
    });
  for (std::thread& th : threads) th.join();
  for (size_t t = 0; t < failures.size(); ++t)
    for (const std::string& f : failures[t]) ADD_FAILURE() << "session " << t << ": " << f;
  TClient c(engine_.get(), tmp_.Path());
  std::vector<std::string> rows;
  ASSERT_EQ(c.Run("SELECT COUNT(*) FROM ITEMS", nullptr, &rows), 0) << vxtest::PendingText();
  EXPECT_EQ(rows, std::vector<std::string>{std::to_string(kBatches * kBatch)});
}


// ---- the timed harness ---------------------------------------------------------------------------

// The lock time-out of the harness's sessions: short, so that a wait that
// cannot end shows within the run.
constexpr uint32_t kHarnessTimeoutMs = 2000;
// A conflict answered later than this after its statement began waited
// past its time-out.
constexpr int64_t kAnswerBoundMs = 2 * int64_t{kHarnessTimeoutMs} + 1000;
// A statement running longer than this waits for something that cannot
// come (a deadlock left waiting): the watchdog fails the test, and ends
// the program at twice this, so that ctest does not hang.
constexpr int64_t kWatchdogMs = 4 * int64_t{kHarnessTimeoutMs};
constexpr int kHarnessThreads = 8;
// Session 0 holds a lock past the time-out once a third of the run (at
// most 5 seconds) has gone and then every kHoldEveryMs: the others' waits
// for it must end with a time-out answer.
constexpr int64_t kHoldEveryMs = 10000;
constexpr int64_t kHoldMs = int64_t{kHarnessTimeoutMs} + 500;
constexpr int kCounterRows = 4;  // CNT rows 1..4; row 0 holds their total

// The run's length: VX_SQL_CONCURRENCY_SECONDS, else 3 seconds.
double HarnessSeconds() {
  const char* v = std::getenv("VX_SQL_CONCURRENCY_SECONDS");
  const double s = v ? std::atof(v) : 0;
  return s > 0 ? s : 3.0;
}

using TClock = std::chrono::steady_clock;

int64_t MsSince(TClock::time_point t) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(TClock::now() - t).count();
}

// What one session did, and what it found wrong.
struct THarnessSession {
  int64_t Statements = 0;
  int64_t Transactions = 0;  // counter transactions begun (SQL and cursor edits)
  int64_t CommittedSql = 0, CommittedEdits = 0;
  int64_t Increments[kCounterRows + 1] = {};  // committed increments per counter row
  std::set<int64_t> History;                  // HIST keys of committed transactions
  std::set<int> Keys;                         // ITEMS rows inserted and not deleted
  int64_t Collisions = 0, SnapshotReads = 0, RangeReads = 0, Deletes = 0;
  int64_t Holds = 0, TableHolds = 0;  // locks held past the time-out; of them table locks
  std::map<int32_t, int64_t> Codes;  // lock conflicts by code
  int64_t WorstWaitMs = 0, WorstAnswerMs = 0;  // any statement; a conflict's answer
  int64_t LastTotal = 0;                       // the total the last snapshot saw
  std::vector<std::string> Failures;
  // The statement running now, for the watchdog.
  std::atomic<int64_t> BusySinceMs{-1};
  std::mutex Lock;
  std::string Running;
};

// The answers of a lock conflict: the lock time-out, the deadlock, the
// record lock refused; and the statement's time-out (15461) when the lock it
// waited for came in the last milliseconds of its time-out, too late for
// the work after it (a statement's time-out covers its lock waits).
bool IsLockConflict(int32_t code) {
  return code == vxec::LockTimeout || code == vxec::Deadlock || code == vxec::RecordLockFailed ||
         code == vxec::RecordLockedByOther || code == vxec::OperationTimedOut;
}

// Eight sessions on eight threads for a fixed time, each choosing its next
// step at random from a bounded mix on three tables:
//   CNT(ID, V)   counter rows 1..4 and row 0 with their total
//   HIST(H, T)   one row per counter transaction, its key unique
//   ITEMS(K, OWNER) keys 1..64 that every session inserts (collisions)
// - a counter transaction in SQL: START TRANSACTION, (sometimes a read of
//   the row first, so that the change upgrades a shared lock), UPDATE of a
//   counter row and of the total, INSERT into HIST, COMMIT;
// - the same through record-locked edits of live result cursors (each
//   row read with a lock, raised and posted) inside the transaction;
// - snapshot readers (START TRANSACTION SNAPSHOT): the counters' sum, the
//   total and the HIST row count agree, and never go back;
// - inserts of colliding keys, deletes of own rows (one key or a range),
//   range reads that answer ordered rows inside the range;
// - session 0, after a third of the run and then every kHoldEveryMs,
//   holds a lock past the time-out (a transaction's exclusive lock on CNT,
//   or a counter row's record lock), so that the others' waits end in
//   time-out answers.
// Checks: a statement fails only with a lock conflict (10241, 10249,
// 10255, 10258, 15461) answered within its time-out, or a key violation
// where keys collide; a held lock gets time-out answers; no statement
// waits much longer than the time-out (the watchdog); the counters, the
// total and HIST hold exactly the committed transactions (no lost
// update), ITEMS exactly the rows the sessions kept; every table passes
// the structure check, also after the engine started again. Prints the
// figures.
TEST_F(ConcurrentSessions, TimedMixOfEightSessions) {
  {
    TClient c(engine_.get(), tmp_.Path());
    ASSERT_EQ(c.Run("INSERT INTO CNT (ID, V) VALUES (0, 0), (3, 0), (4, 0)"), 0) << vxtest::PendingText();
    ASSERT_EQ(c.Run("CREATE TABLE HIST (H BIGINT PRIMARY KEY, T INTEGER)"), 0) << vxtest::PendingText();
  }
  const double seconds = HarnessSeconds();
  const TClock::time_point start = TClock::now();
  const TClock::time_point end = start + std::chrono::milliseconds(static_cast<int64_t>(seconds * 1000));
  const int64_t firstHoldMs = std::min<int64_t>(static_cast<int64_t>(seconds * 1000) / 3, 5000);
  std::vector<std::unique_ptr<THarnessSession>> sessions;
  for (int t = 0; t < kHarnessThreads; ++t) sessions.push_back(std::make_unique<THarnessSession>());

  auto work = [&](int t) {
    THarnessSession& st = *sessions[static_cast<size_t>(t)];
    std::mt19937 rng(static_cast<unsigned>(t) * 7919u + 17u);
    TClient c(engine_.get(), tmp_.Path(), kHarnessTimeoutMs);
    int64_t sequence = 0;
    auto fail = [&](const std::string& what) { st.Failures.push_back(what); };
    // Times one statement under the watchdog; a failure must be a lock
    // conflict answered in time (or a key violation where `keys`).
    auto timed = [&](const std::string& what, bool keys, auto&& call) -> int32_t {
      {
        std::lock_guard<std::mutex> g(st.Lock);
        st.Running = what;
      }
      const TClock::time_point t0 = TClock::now();
      st.BusySinceMs = std::chrono::duration_cast<std::chrono::milliseconds>(t0 - start).count();
      std::string error;
      const int32_t r = call(&error);
      const int64_t ms = MsSince(t0);
      st.BusySinceMs = -1;
      ++st.Statements;
      st.WorstWaitMs = std::max(st.WorstWaitMs, ms);
      if (r == 0) return r;
      if (IsLockConflict(r)) {
        ++st.Codes[r];
        st.WorstAnswerMs = std::max(st.WorstAnswerMs, ms);
        if (ms > kAnswerBoundMs)
          fail(what + " answered " + std::to_string(r) + " after " + std::to_string(ms) + " ms");
      } else if (keys && r == vxec::KeyViolation) {
        ++st.Collisions;
      } else {
        fail(what + " -> " + std::to_string(r) + " after " + std::to_string(ms) + " ms: " + error);
      }
      return r;
    };
    auto sql = [&](const std::string& text, std::vector<std::string>* rows = nullptr, bool keys = false) {
      return timed(text, keys, [&](std::string* error) { return c.Run(text, error, rows); });
    };
    // After a failed step the SQL engine has rolled the transaction back
    // (or the client does it here): ROLLBACK answers 0 or that no
    // transaction is open.
    auto rollback = [&] {
      std::string error;
      const int32_t r = c.Run("ROLLBACK", &error);
      if (r != 0 && error.find("No explicit transaction") == std::string::npos)
        fail("ROLLBACK -> " + std::to_string(r) + ": " + error);
    };
    auto number = [](const std::vector<std::string>& rows) -> int64_t {
      return rows.size() == 1 && !rows[0].empty() && rows[0] != "-" ? std::stoll(rows[0]) : -1;
    };

    while (TClock::now() < end) {
      const unsigned pick = rng() % 20;
      if (t == 0 && MsSince(start) >= firstHoldMs + st.Holds * kHoldEveryMs) {
        // A lock held past the time-out, by turns the exclusive lock of a
        // transaction that changed CNT and the record lock of a counter
        // row read through a live result; then given up. A lock refused
        // (a deadlock answer) is asked for again.
        const bool record = st.Holds % 2 == 1;
        int32_t r = record ? timed("lock of a counter row", false,
                                   [&](std::string* error) {
                                     return c.LockLive("SELECT ID, V FROM CNT WHERE ID = 1", error);
                                   })
                           : sql("START TRANSACTION");
        if (r == 0 && !record) r = sql("UPDATE CNT SET V = V WHERE ID = 1");
        if (r == 0) {
          ++st.Holds;
          if (!record) ++st.TableHolds;
          std::this_thread::sleep_for(std::chrono::milliseconds(kHoldMs));
        }
        if (record)
          c.ReleaseLive();
        else
          rollback();
        continue;
      }
      if (pick < 9) {
        // A counter transaction: SQL text (0..5) or live cursor edits (6..8).
        const bool edits = pick >= 6;
        const int row = 1 + static_cast<int>(rng() % kCounterRows);
        const int64_t h = int64_t{t + 1} * 100000000 + ++sequence;
        ++st.Transactions;
        int32_t r = sql("START TRANSACTION");
        std::vector<std::string> rows;
        if (r == 0 && !edits && pick % 2 == 0) r = sql("SELECT V FROM CNT WHERE ID = " + std::to_string(row), &rows);
        for (int id : {row, 0}) {
          if (r != 0) break;
          if (edits) {
            const std::string select = "SELECT ID, V FROM CNT WHERE ID = " + std::to_string(id);
            r = timed("edit of " + select, false, [&](std::string* error) {
              int32_t value = 0;
              return c.EditLive(select, "V", 1, value, error);
            });
          } else {
            r = sql("UPDATE CNT SET V = V + 1 WHERE ID = " + std::to_string(id));
          }
        }
        if (r == 0)
          r = sql("INSERT INTO HIST (H, T) VALUES (" + std::to_string(h) + ", " + std::to_string(t) + ")");
        if (r == 0) r = sql("COMMIT");
        if (r == 0) {
          ++(edits ? st.CommittedEdits : st.CommittedSql);
          ++st.Increments[row];
          ++st.Increments[0];
          st.History.insert(h);
        } else {
          rollback();
          std::this_thread::sleep_for(std::chrono::microseconds(rng() % 1000));
        }
      } else if (pick < 12) {
        // A snapshot reader: the counters, their total and the history
        // agree, and never go back.
        std::vector<std::string> sum, total, count;
        int32_t r = sql("START TRANSACTION SNAPSHOT");
        if (r == 0) r = sql("SELECT SUM(V) FROM CNT WHERE ID > 0", &sum);
        if (r == 0) r = sql("SELECT V FROM CNT WHERE ID = 0", &total);
        if (r == 0) r = sql("SELECT COUNT(*) FROM HIST", &count);
        if (r == 0) r = sql("COMMIT");
        if (r != 0) {
          rollback();
          continue;
        }
        ++st.SnapshotReads;
        const int64_t s = number(sum), v = number(total), n = number(count);
        if (s != v || v != n || v < st.LastTotal)
          fail("snapshot: counters " + std::to_string(s) + ", total " + std::to_string(v) + ", history " +
               std::to_string(n) + ", earlier total " + std::to_string(st.LastTotal));
        st.LastTotal = std::max(st.LastTotal, v);
      } else if (pick < 15) {
        // An insert of a key the other sessions insert too.
        const int key = 1 + static_cast<int>(rng() % 64);
        if (sql("INSERT INTO ITEMS (K, OWNER, PAD) VALUES (" + std::to_string(key) + ", " + std::to_string(t) +
                    ", 'harness')",
                nullptr, true) == 0)
          st.Keys.insert(key);
      } else if (pick < 17) {
        // A delete of one own row, or of the own rows in a range.
        if (st.Keys.empty()) continue;
        ++st.Deletes;
        if (pick == 15) {
          auto it = st.Keys.begin();
          std::advance(it, static_cast<long>(rng() % st.Keys.size()));
          const int key = *it;
          if (sql("DELETE FROM ITEMS WHERE K = " + std::to_string(key) + " AND OWNER = " + std::to_string(t)) == 0)
            st.Keys.erase(key);
        } else {
          const int low = 1 + static_cast<int>(rng() % 64), high = low + 8;
          if (sql("DELETE FROM ITEMS WHERE OWNER = " + std::to_string(t) + " AND K BETWEEN " + std::to_string(low) +
                  " AND " + std::to_string(high)) == 0)
            st.Keys.erase(st.Keys.lower_bound(low), st.Keys.upper_bound(high));
        }
      } else {
        // Range reads: ordered rows inside the range.
        ++st.RangeReads;
        const int low = 1 + static_cast<int>(rng() % 64), high = low + 16;
        std::vector<std::string> rows;
        if (sql("SELECT K FROM ITEMS WHERE K BETWEEN " + std::to_string(low) + " AND " + std::to_string(high) +
                    " ORDER BY K",
                &rows) == 0) {
          int previous = low - 1;
          for (const std::string& k : rows) {
            const int key = std::stoi(k);
            if (key <= previous || key > high)
              fail("range " + std::to_string(low) + ".." + std::to_string(high) + " answers " + k + " after " +
                   std::to_string(previous));
            previous = key;
          }
        }
        if (sql("SELECT ID, V FROM CNT WHERE ID BETWEEN 1 AND " + std::to_string(kCounterRows), &rows) == 0 &&
            rows.size() != kCounterRows)
          fail("the counter rows read as " + std::to_string(rows.size()) + " rows");
      }
    }
  };

  // The watchdog: a statement running past kWatchdogMs fails the test; one
  // still running at twice that ends the program with what every session runs.
  std::atomic<bool> stop{false};
  std::thread watchdog([&] {
    std::vector<bool> reported(kHarnessThreads, false);
    while (!stop) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      const int64_t now = MsSince(start);
      for (int t = 0; t < kHarnessThreads; ++t) {
        THarnessSession& st = *sessions[static_cast<size_t>(t)];
        const int64_t since = st.BusySinceMs;
        if (since < 0) {
          reported[static_cast<size_t>(t)] = false;
          continue;
        }
        std::string running;
        {
          std::lock_guard<std::mutex> g(st.Lock);
          running = st.Running;
        }
        if (now - since > kWatchdogMs && !reported[static_cast<size_t>(t)]) {
          reported[static_cast<size_t>(t)] = true;
          ADD_FAILURE() << "session " << t << " waits " << now - since << " ms in: " << running;
        }
        if (now - since > 2 * kWatchdogMs) {
          std::cerr << "watchdog: session " << t << " still waits after " << now - since << " ms in: " << running
                    << "\n";
          std::abort();
        }
      }
    }
  });
  std::vector<std::thread> threads;
  for (int t = 0; t < kHarnessThreads; ++t) threads.emplace_back(work, t);
  for (std::thread& th : threads) th.join();
  stop = true;
  watchdog.join();

  // The sessions' figures together.
  THarnessSession all;
  for (const auto& p : sessions) {
    const THarnessSession& st = *p;
    all.Statements += st.Statements;
    all.Transactions += st.Transactions;
    all.CommittedSql += st.CommittedSql;
    all.CommittedEdits += st.CommittedEdits;
    for (int i = 0; i <= kCounterRows; ++i) all.Increments[i] += st.Increments[i];
    all.History.insert(st.History.begin(), st.History.end());
    all.Keys.insert(st.Keys.begin(), st.Keys.end());
    all.Collisions += st.Collisions;
    all.SnapshotReads += st.SnapshotReads;
    all.RangeReads += st.RangeReads;
    all.Deletes += st.Deletes;
    all.Holds += st.Holds;
    all.TableHolds += st.TableHolds;
    for (const auto& [code, n] : st.Codes) all.Codes[code] += n;
    all.WorstWaitMs = std::max(all.WorstWaitMs, st.WorstWaitMs);
    all.WorstAnswerMs = std::max(all.WorstAnswerMs, st.WorstAnswerMs);
    for (const std::string& f : st.Failures) ADD_FAILURE() << f;
  }
  std::string answered;
  for (const auto& [code, n] : all.Codes) answered += " " + std::to_string(code) + "x" + std::to_string(n);
  std::cout << "[ figures  ] " << kHarnessThreads << " sessions, " << seconds << " s, lock time-out "
            << kHarnessTimeoutMs << " ms: transactions committed " << all.CommittedSql + all.CommittedEdits << " of "
            << all.Transactions << " (SQL " << all.CommittedSql << ", cursor edits " << all.CommittedEdits
            << "); statements " << all.Statements << " (snapshot reads " << all.SnapshotReads << ", range reads "
            << all.RangeReads << ", deletes " << all.Deletes << ", key collisions " << all.Collisions
            << ", locks held past the time-out " << all.Holds
            << "); conflicts answered:" << (answered.empty() ? " none" : answered) << "; worst wait "
            << all.WorstWaitMs << " ms (worst conflict answer " << all.WorstAnswerMs << " ms)\n";
  // Counter transactions got through; the sessions waiting for the table
  // lock held past the time-out were answered with a time-out.
  EXPECT_GT(all.CommittedSql + all.CommittedEdits, 0);
  if (all.TableHolds > 0) {
    EXPECT_GT(all.Codes[vxec::LockTimeout] + all.Codes[vxec::OperationTimedOut], 0);
  }

  auto check = [&](TClient& c) {
    std::vector<std::string> rows;
    ASSERT_EQ(c.Run("SELECT V FROM CNT ORDER BY ID", nullptr, &rows), 0) << vxtest::PendingText();
    std::vector<std::string> want;
    for (int64_t n : all.Increments) want.push_back(std::to_string(n));
    EXPECT_EQ(rows, want) << "the counters (total first) against the committed increments";
    ASSERT_EQ(c.Run("SELECT H FROM HIST ORDER BY H", nullptr, &rows), 0) << vxtest::PendingText();
    want.clear();
    for (int64_t h : all.History) want.push_back(std::to_string(h));
    EXPECT_EQ(rows, want) << "the history against the committed transactions";
    ASSERT_EQ(c.Run("SELECT K FROM ITEMS ORDER BY K", nullptr, &rows), 0) << vxtest::PendingText();
    want.clear();
    for (int k : all.Keys) want.push_back(std::to_string(k));
    EXPECT_EQ(rows, want);
    for (int t = 0; t < kHarnessThreads; ++t) {
      ASSERT_EQ(c.Run("SELECT K FROM ITEMS WHERE OWNER = " + std::to_string(t) + " ORDER BY K", nullptr, &rows), 0);
      want.clear();
      for (int k : sessions[static_cast<size_t>(t)]->Keys) want.push_back(std::to_string(k));
      EXPECT_EQ(rows, want) << "owner " << t;
    }
    for (const char* table : {"CNT", "HIST", "ITEMS"})
      EXPECT_EQ(vxtest::CheckTableStructure(engine_.get(), static_cast<TvxServerDatabase*>(c.Database()), table), "");
  };
  {
    TClient c(engine_.get(), tmp_.Path());
    check(c);
  }
  Reopen();
  TClient c(engine_.get(), tmp_.Path());
  check(c);
}

}  // namespace
