// Tests of vxsrServerTransactions, vxsrServerTable, vxsrServerTableCursor
// and vxsrTableLockContainer under several SQL sessions at once: sessions
// of their own threads on one database (inactive tables closing, as by
// default), explicit transactions that read and then update a shared
// counter, colliding unique keys, deletes and range reads; conflicts are
// answered with the engine's codes, a wait cycle with the deadlock code at
// once, and what was committed is there after the engine starts again.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <iostream>
#include <map>
#include <mutex>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "sql_text_util.h"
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
  TClient(TvxServerEngine* engine, const std::string& path) {
    TvxAbstractSession* s = nullptr;
    EXPECT_EQ(engine->SessionOpen(s, "client", "", "test", kTimeoutMs), 0);
    session_ = s;
    TvxAbstractDatabase* db = nullptr;
    if (s) {
      EXPECT_EQ(s->DatabaseOpen(db, "Path", path, nullptr, TvxServerOpenMode::ReadWrite,
                                TvxServerShareMode::Shared, kTimeoutMs),
                0)
          << vxtest::PendingText();
    }
    database_ = db;
  }
  ~TClient() {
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
    if (!statement_ && database_->StatementAlloc(statement_, kTimeoutMs) != 0) return -1;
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

 private:
  TvxAbstractSession* session_ = nullptr;
  TvxAbstractDatabase* database_ = nullptr;
  TvxAbstractStatement* statement_ = nullptr;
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

  // Waits (bounded) until `done` holds; false when it never did.
  template <class F>
  static bool WaitFor(F done) {
    for (int i = 0; i < 4000; ++i) {
      if (done()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return false;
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

}  // namespace
