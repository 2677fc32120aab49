// Tests of vxsdServerEngine (the abstract engine,
// vxsdServerEngineAbstract.cpp).
//
// The abstract server engine's own behaviour, through the stand-ins of
// vxTestServerEngine.h: lists and counters, the database/transaction-context
// links, cascaded shut-down and failure clean-up, the session's information
// text, fields as Variants through the cursor, and the name rules.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <type_traits>
#include <vector>

#include "dictionary_test_util.h"
#include "vxTestServerEngine.h"
#include "vxllFormatSettings.h"
#include "vxllUtils.h"
#include "vxsdFilterEngineHub.h"
#include "vxsdFilterEngineSimpleExpression.h"
#include "vxsdServerEngine.h"
#include "vxsdStartup.h"

namespace {

class AbstractEngineTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { vxDictionaryStartup(); }
};

// Everything the journal extenders hear, as "<object> <event>".
using Journal = std::vector<std::string>;

class JournalExtender : public TvxBaseEngineExtender {
  VX_CLASS_INFO(JournalExtender, TvxBaseEngineExtender)
 public:
  JournalExtender(TvxExtendableServerObject* object, std::string name, Journal* journal)
      : TvxBaseEngineExtender(nullptr, object), name_(std::move(name)), journal_(journal) {}
  int32_t Notify(uint8_t action, bool before, TvxNotifyArgs) override {
    if (action == vxeaObjectDestroyed) journal_->push_back(name_ + " freed");
    return 0;
  }
  void Shutdown() override { journal_->push_back(name_ + " shutdown"); }

 private:
  std::string name_;
  Journal* journal_;
};

// Positions of the first entry equal to each of `entries` in `journal`.
std::vector<size_t> Positions(const Journal& journal, const std::vector<std::string>& entries) {
  std::vector<size_t> out;
  for (const auto& e : entries) out.push_back(std::find(journal.begin(), journal.end(), e) - journal.begin());
  return out;
}

size_t Occurrences(const Journal& journal, const std::string& entry) {
  return static_cast<size_t>(std::count(journal.begin(), journal.end(), entry));
}

struct Counters {
  int32_t sessions, databases, contexts, cursors, statements;
  bool operator==(const Counters&) const = default;
};

Counters CountersOf(const TvxBaseServerEngine& e) {
  return {e.GetSessionCount(), e.GetDatabaseCount(), e.GetTransContextCount(), e.GetCursorCount(),
          e.GetStatementCount()};
}

std::ostream& operator<<(std::ostream& os, const Counters& c) {
  return os << "{" << c.sessions << "," << c.databases << "," << c.contexts << "," << c.cursors << ","
            << c.statements << "}";
}

TvxTestSession* OpenSession(TvxTestServerEngine& engine, const std::string& user = {},
                            const std::string& from = {}) {
  TvxAbstractSession* s = nullptr;
  EXPECT_EQ(engine.SessionOpen(s, user, "secret", from, 0), 0);
  return static_cast<TvxTestSession*>(s);
}

TvxTestDatabase* OpenDatabase(TvxAbstractSession* session, TvxAbstractTransContext* context = nullptr,
                              uint32_t timeout = 0) {
  TvxAbstractDatabase* d = nullptr;
  EXPECT_EQ(session->DatabaseOpen(d, "Name", "alias", context, TvxServerOpenMode::ReadWrite, TvxServerShareMode::Shared,
                                  timeout),
            0);
  return static_cast<TvxTestDatabase*>(d);
}

TvxTestCursor* OpenCursor(TvxAbstractDatabase* database) {
  TvxAbstractCursor* c = nullptr;
  EXPECT_EQ(database->OpenTable(c, "T", "", TvxServerOpenMode::ReadWrite, TvxServerShareMode::Shared, 0, false), 0);
  return static_cast<TvxTestCursor*>(c);
}

TvxAbstractStatement* AllocStatement(TvxAbstractDatabase* database) {
  TvxAbstractStatement* s = nullptr;
  EXPECT_EQ(database->StatementAlloc(s, 0), 0);
  return s;
}

TvxAbstractTransContext* NewContext(TvxAbstractSession* session, uint32_t timeout = 0) {
  TvxAbstractTransContext* c = nullptr;
  EXPECT_EQ(session->TransContextCreate(c, timeout), 0);
  return c;
}

// ---- lists and counters -------------------------------------------------------------------------

TEST_F(AbstractEngineTest, CountersAndListsFollowObjectsAsTheyComeAndGo) {
  TvxTestServerEngine engine;
  TvxTestSession* session = OpenSession(engine);
  EXPECT_EQ(engine.LastClientVersion, 20804);  // SessionOpen passes the engine's own version
  EXPECT_EQ(session->GetClientVersion(), 20804);
  EXPECT_EQ(session->GetServerVersion(), 20804);
  EXPECT_EQ(CountersOf(engine), (Counters{1, 0, 0, 0, 0}));
  EXPECT_EQ(engine.GetSessions(), std::vector<TvxAbstractSession*>{session});

  TvxTestDatabase* db1 = OpenDatabase(session);  // makes its own context
  TvxTestDatabase* db2 = OpenDatabase(session);
  EXPECT_EQ(CountersOf(engine), (Counters{1, 2, 2, 0, 0}));
  EXPECT_EQ(session->GetDatabases(), (std::vector<TvxAbstractDatabase*>{db1, db2}));
  EXPECT_EQ(session->TransContextCount(), 2);

  TvxTestCursor* c1 = OpenCursor(db1);
  TvxTestCursor* c2 = OpenCursor(db1);
  TvxAbstractStatement* st = AllocStatement(db1);
  EXPECT_EQ(CountersOf(engine), (Counters{1, 2, 2, 2, 1}));
  EXPECT_EQ(db1->GetCursors(), (std::vector<TvxAbstractCursor*>{c1, c2}));
  EXPECT_EQ(db1->GetStatements(), std::vector<TvxAbstractStatement*>{st});
  EXPECT_EQ(db2->CursorCount(), 0);

  c1->Free();
  EXPECT_EQ(db1->GetCursors(), std::vector<TvxAbstractCursor*>{c2});
  EXPECT_EQ(CountersOf(engine), (Counters{1, 2, 2, 1, 1}));

  db1->Free();  // takes its cursor, statement and own context along
  EXPECT_EQ(CountersOf(engine), (Counters{1, 1, 1, 0, 0}));
  EXPECT_EQ(session->GetDatabases(), std::vector<TvxAbstractDatabase*>{db2});
  EXPECT_EQ(session->GetTransContexts(), std::vector<TvxAbstractTransContext*>{db2->GetOwnTransContext()});

  session->Free();
  EXPECT_EQ(CountersOf(engine), (Counters{0, 0, 0, 0, 0}));
  EXPECT_EQ(engine.SessionListCount(), 0);
}

TEST_F(AbstractEngineTest, StatisticsAddTheFiveCountersWithThousandsSeparators) {
  TvxTestServerEngine engine;
  TvxTestSession* session = OpenSession(engine);
  TvxTestDatabase* db = OpenDatabase(session);
  for (int i = 0; i < 1234; ++i) OpenCursor(db);
  std::vector<std::string> captions, values;
  engine.GetStatsCaptions(captions);
  engine.GetStatsValues(values);
  ASSERT_EQ(captions.size(), values.size());
  ASSERT_GE(captions.size(), 5u);
  const std::vector<std::string> tailCaptions(captions.end() - 5, captions.end());
  const std::vector<std::string> tailValues(values.end() - 5, values.end());
  EXPECT_EQ(tailCaptions,
            (std::vector<std::string>{"Sessions", "Databases", "Transaction Contexts", "Cursors", "Statements"}));
  EXPECT_EQ(tailValues, (std::vector<std::string>{"1", "1", "1", "1,234", "0"}));
  EXPECT_NE(std::find(captions.begin(), captions.end(), "Uptime"), captions.end());
  session->Free();
}

TEST_F(AbstractEngineTest, AVetoedObjectIsNeitherCountedNorLeftInItsList) {
  TvxTestServerEngine engine;
  TvxTestSession* session = OpenSession(engine);
  TvxTestDatabase* db = OpenDatabase(session);
  Journal journal;
  struct Veto : public JournalExtender {
    using JournalExtender::JournalExtender;
    int32_t Notify(uint8_t action, bool before, TvxNotifyArgs args) override {
      return action == vxeaChildCreated ? 10253 : JournalExtender::Notify(action, before, args);
    }
  };
  new Veto(db, "db", &journal);
  TvxAbstractCursor* cursor = nullptr;
  EXPECT_EQ(db->OpenTable(cursor, "T", "", TvxServerOpenMode::ReadWrite, TvxServerShareMode::Shared, 0, false), 10253);
  EXPECT_EQ(cursor, nullptr);
  EXPECT_EQ(db->CursorCount(), 0);
  EXPECT_EQ(engine.GetCursorCount(), 0);
  session->Free();
  EXPECT_EQ(CountersOf(engine), (Counters{0, 0, 0, 0, 0}));
}

// ---- databases and transaction contexts ---------------------------------------------------------

TEST_F(AbstractEngineTest, ADatabaseWithoutContextOwnsOneThatFollowsItsTimeout) {
  TvxTestServerEngine engine;
  TvxTestSession* session = OpenSession(engine);
  TvxTestDatabase* db = OpenDatabase(session, nullptr, 700);
  TvxAbstractTransContext* own = db->GetOwnTransContext();
  ASSERT_NE(own, nullptr);
  EXPECT_EQ(db->GetTransContext(), own);
  EXPECT_EQ(own->GetTimeout(), 700u);
  EXPECT_EQ(own->GetDatabases(), std::vector<TvxAbstractDatabase*>{db});
  EXPECT_EQ(db->GetParentObject(), own);
  db->SetTimeout(1500);
  EXPECT_EQ(own->GetTimeout(), 1500u);

  // The transaction operations pass to the context in use.
  EXPECT_EQ(db->StartTransaction(false, false), 0);
  EXPECT_EQ(static_cast<TvxTestTransContext*>(own)->Level, 1);
  int32_t level = -1;
  EXPECT_EQ(db->GetTransactionLevel(level), 0);
  EXPECT_EQ(level, 1);
  EXPECT_EQ(db->Commit(), 0);
  EXPECT_EQ(db->Rollback(), 10257);
  session->Free();
}

TEST_F(AbstractEngineTest, OptionsOfADatabaseComeFromItsOwnContextNotAnotherOfTheSession) {
  TvxTestServerEngine engine;
  TvxTestSession* session = OpenSession(engine);
  TvxAbstractTransContext* shared = NewContext(session);
  TvxAbstractTransContext* other = NewContext(session);
  TvxTestDatabase* db = OpenDatabase(session, shared);
  EXPECT_EQ(db->GetOwnTransContext(), nullptr);
  ASSERT_EQ(other->OptionSet("Mode", "other"), 0);
  ASSERT_EQ(shared->OptionSet("Mode", "shared"), 0);
  ASSERT_EQ(session->OptionSet("Deep", "session"), 0);
  std::string value;
  EXPECT_EQ(db->OptionGet("Mode", value), 0);
  EXPECT_EQ(value, "shared");
  EXPECT_EQ(db->OptionGet("Deep", value), 0);  // the whole chain: context, then session
  EXPECT_EQ(value, "session");
  session->Free();
}

// Records how many databases still use it each time it rolls back.
class RecordingContext : public TvxTestTransContext {
  VX_CLASS_INFO(RecordingContext, TvxTestTransContext)
 public:
  RecordingContext(TvxAbstractSession* session, uint32_t timeout, std::vector<int32_t>* record)
      : TvxTestTransContext(session, timeout), record_(record) {}
  void atcRollbackAll() override {
    record_->push_back(DatabaseCount());
    TvxTestTransContext::atcRollbackAll();
  }

 private:
  std::vector<int32_t>* record_;
};

TEST_F(AbstractEngineTest, FreeingASharedContextMovesItsDatabasesToNewOwnContexts) {
  TvxTestServerEngine engine;
  TvxTestSession* session = OpenSession(engine);
  std::vector<int32_t> rollbacks;
  auto* shared = vxNewServerObject<RecordingContext>(session, 100u, &rollbacks);
  TvxTestDatabase* a = OpenDatabase(session, shared, 300);
  TvxTestDatabase* b = OpenDatabase(session, shared, 400);
  EXPECT_EQ(shared->GetDatabases(), (std::vector<TvxAbstractDatabase*>{a, b}));
  const int createdBefore = session->TransContextsCreated;
  shared->Free();
  // Rolled back (at shut-down and again at destruction) while both
  // databases still used it; then they moved.
  EXPECT_GE(rollbacks.size(), 1u);
  EXPECT_EQ(std::count(rollbacks.begin(), rollbacks.end(), 2), static_cast<long>(rollbacks.size()));
  EXPECT_EQ(session->TransContextsCreated, createdBefore + 2);
  for (TvxTestDatabase* db : {a, b}) {
    TvxAbstractTransContext* own = db->GetOwnTransContext();
    ASSERT_NE(own, nullptr);
    EXPECT_EQ(db->GetTransContext(), own);
    EXPECT_EQ(own->GetTimeout(), db->GetTimeout());  // the database's time-out, not the old context's
    EXPECT_EQ(own->GetDatabases(), std::vector<TvxAbstractDatabase*>{db});
  }
  EXPECT_NE(a->GetOwnTransContext(), b->GetOwnTransContext());
  EXPECT_EQ(CountersOf(engine), (Counters{1, 2, 2, 0, 0}));
  session->Free();
  EXPECT_EQ(CountersOf(engine), (Counters{0, 0, 0, 0, 0}));
}

TEST_F(AbstractEngineTest, FreeingADatabasesOwnContextGivesItANewOne) {
  TvxTestServerEngine engine;
  TvxTestSession* session = OpenSession(engine);
  TvxTestDatabase* db = OpenDatabase(session, nullptr, 250);
  TvxAbstractTransContext* first = db->GetOwnTransContext();
  first->Free();
  TvxAbstractTransContext* second = db->GetOwnTransContext();
  ASSERT_NE(second, nullptr);
  EXPECT_EQ(db->GetTransContext(), second);
  EXPECT_EQ(session->GetTransContexts(), std::vector<TvxAbstractTransContext*>{second});
  EXPECT_EQ(second->GetTimeout(), 250u);
  db->Free();  // frees the new own context, and only that one
  EXPECT_EQ(CountersOf(engine), (Counters{1, 0, 0, 0, 0}));

  // No new context to be had: the database is left without one (and does
  // not keep the freed one as its own).
  TvxTestDatabase* lonely = OpenDatabase(session);
  session->RefuseTransContexts = true;
  lonely->GetOwnTransContext()->Free();
  EXPECT_EQ(lonely->GetOwnTransContext(), nullptr);
  EXPECT_EQ(lonely->GetTransContext(), nullptr);
  lonely->Free();
  EXPECT_EQ(CountersOf(engine), (Counters{1, 0, 0, 0, 0}));
  session->Free();
}

TEST_F(AbstractEngineTest, ADatabaseWhoseContextCannotBeMadeIsRefusedAndLeavesNothing) {
  TvxTestServerEngine engine;
  TvxTestSession* session = OpenSession(engine);
  session->RefuseTransContexts = true;
  TvxAbstractDatabase* db = nullptr;
  EXPECT_EQ(
      session->DatabaseOpen(db, "Name", "alias", nullptr, TvxServerOpenMode::ReadWrite, TvxServerShareMode::Shared, 0),
      vxec::InvalidHandle);
  EXPECT_EQ(db, nullptr);
  EXPECT_EQ(session->DatabaseCount(), 0);
  EXPECT_EQ(CountersOf(engine), (Counters{1, 0, 0, 0, 0}));

  // A database left without any context when its shared one goes answers
  // its transaction operations with 9990.
  session->RefuseTransContexts = false;
  TvxAbstractTransContext* shared = NewContext(session);
  TvxTestDatabase* orphan = OpenDatabase(session, shared);
  session->RefuseTransContexts = true;
  shared->Free();
  EXPECT_EQ(orphan->GetTransContext(), nullptr);
  EXPECT_EQ(orphan->StartTransaction(false, false), vxec::InvalidHandle);
  int32_t level = 0;
  EXPECT_EQ(orphan->GetTransactionLevel(level), vxec::InvalidHandle);
  std::string value;
  EXPECT_EQ(orphan->OptionGet("Anything", value), vxec::ObjectNotFound);
  session->Free();
  EXPECT_EQ(CountersOf(engine), (Counters{0, 0, 0, 0, 0}));
}

// ---- shut-down and clean-up -----------------------------------------------------------------------

// A session with two databases (one on a shared context, one with its own),
// cursors, statements and a task, each with a journal extender.
struct Tree {
  Journal journal;
  TvxTestServerEngine engine;
  TvxTestSession* session;
  TvxAbstractTransContext* shared;
  TvxTestDatabase *db1, *db2;
  TvxAbstractTransContext* own2;
  TvxTestTask* task;

  Tree() {
    session = OpenSession(engine);
    shared = NewContext(session);
    db1 = OpenDatabase(session, shared);
    db2 = OpenDatabase(session);
    own2 = db2->GetOwnTransContext();
    task = vxNewServerObject<TvxTestTask>(session);
    Watch(session, "session");
    Watch(shared, "shared");
    Watch(db1, "db1");
    Watch(db2, "db2");
    Watch(own2, "own2");
    Watch(task, "task");
    Watch(OpenCursor(db1), "c1a");
    Watch(OpenCursor(db1), "c1b");
    Watch(AllocStatement(db1), "s1");
    Watch(OpenCursor(db2), "c2");
    Watch(AllocStatement(db2), "s2");
  }
  void Watch(TvxExtendableServerObject* o, const std::string& name) { new JournalExtender(o, name, &journal); }
};

TEST_F(AbstractEngineTest, FreeingASessionShutsDownThenFreesEverythingInOrderEachOnce) {
  Tree t;
  t.session->Free();
  const Journal& j = t.journal;
  const std::vector<std::string> objects = {"task", "db1", "db2", "shared", "own2", "c1a", "c1b", "s1", "c2", "s2"};
  for (const auto& o : objects) EXPECT_EQ(Occurrences(j, o + " freed"), 1u) << o;

  // The session hears of its own destruction first; then the shut-down
  // phase: tasks, then databases (each with its own context, cursors and
  // statements), then the contexts; nothing of them freed before.
  EXPECT_EQ(j.front(), "session freed");
  auto shut = Positions(j, {"task shutdown", "db1 shutdown", "c1a shutdown", "c1b shutdown", "s1 shutdown",
                            "db2 shutdown", "own2 shutdown", "c2 shutdown", "s2 shutdown", "shared shutdown"});
  EXPECT_TRUE(std::is_sorted(shut.begin(), shut.end())) << ::testing::PrintToString(j);
  auto firstFree = std::find_if(j.begin() + 1, j.end(), [](const std::string& e) { return e.ends_with(" freed"); });
  EXPECT_LT(shut.back(), static_cast<size_t>(firstFree - j.begin()));

  // Free phase: task, databases (statements, then cursors, then the own
  // context), then the remaining contexts.
  auto freed = Positions(j, {"task freed", "db1 freed", "s1 freed", "c1a freed", "c1b freed", "db2 freed",
                             "s2 freed", "c2 freed", "own2 freed", "shared freed"});
  EXPECT_TRUE(std::is_sorted(freed.begin(), freed.end())) << ::testing::PrintToString(j);
  EXPECT_EQ(CountersOf(t.engine), (Counters{0, 0, 0, 0, 0}));
}

TEST_F(AbstractEngineTest, TaskShutdownCancelsFirst) {
  TvxTestServerEngine engine;
  TvxTestSession* session = OpenSession(engine);
  auto* task = vxNewServerObject<TvxTestTask>(session);
  EXPECT_EQ(session->GetTasks(), std::vector<TvxAbstractTaskInfo*>{task});
  task->Shutdown();
  EXPECT_EQ(task->Cancels, 1);
  bool finished = false;
  TvxTaskStatus status;
  EXPECT_EQ(task->GetStatus(finished, status), 0);
  EXPECT_TRUE(finished);
  task->Free();
  EXPECT_EQ(session->TaskCount(), 0);
  session->Free();
}

TEST_F(AbstractEngineTest, FreeingADatabaseFreesStatementsThenCursorsThenItsOwnContext) {
  Tree t;
  t.db2->Free();
  auto freed = Positions(t.journal, {"db2 freed", "s2 freed", "c2 freed", "own2 freed"});
  EXPECT_TRUE(std::is_sorted(freed.begin(), freed.end())) << ::testing::PrintToString(t.journal);
  EXPECT_LT(freed.back(), t.journal.size());
  EXPECT_EQ(Occurrences(t.journal, "db1 freed"), 0u);
  EXPECT_EQ(Occurrences(t.journal, "shared freed"), 0u);
  EXPECT_EQ(CountersOf(t.engine), (Counters{1, 1, 1, 2, 1}));
  t.session->Free();
}

TEST_F(AbstractEngineTest, StoppingTheEngineFreesItsSessions) {
  TvxTestServerEngine engine;
  engine.Open();
  ASSERT_EQ(engine.GetState(), vxsStarted);
  TvxTestSession* s1 = OpenSession(engine);
  OpenCursor(OpenDatabase(s1));
  OpenSession(engine);
  EXPECT_EQ(CountersOf(engine), (Counters{2, 1, 1, 1, 0}));
  engine.Close();
  EXPECT_EQ(engine.SessionListCount(), 0);
  EXPECT_EQ(CountersOf(engine), (Counters{0, 0, 0, 0, 0}));
}

TEST_F(AbstractEngineTest, AnEngineGoingAwayFreesTheSessionsStillOpen) {
  auto engine = std::make_unique<TvxTestServerEngine>();
  TvxTestSession* session = OpenSession(*engine);
  OpenDatabase(session);
  engine.reset();  // no dangling session left behind (the sanitizer build watches)
  SUCCEED();
}

// Counts its clean-ups in a counter that outlives it.
class CountingCleanupSession : public TvxTestSession {
  VX_CLASS_INFO(CountingCleanupSession, TvxTestSession)
 public:
  CountingCleanupSession(TvxBaseServerEngine* engine, std::atomic<int>* cleanups)
      : TvxTestSession(engine, 0), cleanups_(cleanups) {}
  void asFailedCleanup(TvxSimpleLock* lock) override {
    ++*cleanups_;
    databasesAtCleanup = DatabaseCount();
    TvxTestSession::asFailedCleanup(lock);
  }
  int databasesAtCleanup = -1;

 private:
  std::atomic<int>* cleanups_;
};

TEST_F(AbstractEngineTest, APermanentFailureCleansUpOnceAndEveryLaterCallIsRefused) {
  TvxTestServerEngine engine;
  std::atomic<int> cleanups{0};
  auto* session = vxNewServerObject<CountingCleanupSession>(&engine, &cleanups);
  TvxTestDatabase* db = OpenDatabase(session);
  OpenCursor(db);
  vxNewServerObject<TvxTestTask>(session);

  session->MarkFailed(true, true);  // nobody inside: the clean-up runs now
  EXPECT_EQ(cleanups.load(), 1);
  EXPECT_EQ(session->databasesAtCleanup, 1);
  EXPECT_TRUE(session->GetCleanupDone());
  EXPECT_EQ(session->DatabaseCount(), 0);
  EXPECT_EQ(session->TransContextCount(), 0);
  EXPECT_EQ(session->TaskCount(), 0);
  EXPECT_EQ(CountersOf(engine), (Counters{1, 0, 0, 0, 0}));
  EXPECT_EQ(session->OptionSet("A", "1"), vxec::InvalidHandle);

  session->MarkFailed(true, true);
  session->Free();
  EXPECT_EQ(cleanups.load(), 1);
  EXPECT_EQ(engine.GetSessionCount(), 0);
}

TEST_F(AbstractEngineTest, TheCleanupOfASessionInUseRunsWhenTheCallInsideLeaves) {
  TvxTestServerEngine engine;
  std::atomic<int> cleanups{0};
  auto* session = vxNewServerObject<CountingCleanupSession>(&engine, &cleanups);
  OpenDatabase(session);
  TvxSimpleLock* lock = session->GetLock();
  std::atomic<int> phase{0};
  std::thread inside([&] {
    lock->Enter();
    phase = 1;
    while (phase.load() != 2) std::this_thread::yield();
    EXPECT_EQ(cleanups.load(), 0);
    lock->Leave();  // the last leave runs the clean-up
  });
  while (phase.load() != 1) std::this_thread::yield();
  session->MarkFailed(true, false);
  EXPECT_EQ(cleanups.load(), 0);
  EXPECT_EQ(session->DatabaseCount(), 1);
  phase = 2;
  inside.join();
  EXPECT_EQ(cleanups.load(), 1);
  EXPECT_EQ(session->DatabaseCount(), 0);
  session->Free();
  EXPECT_EQ(cleanups.load(), 1);
}

// ---- handles ------------------------------------------------------------------------------------------

TEST_F(AbstractEngineTest, SessionHandlesAreCheckedAgainstLiveSessions) {
  TvxTestServerEngine engine;
  TvxTestSession* session = OpenSession(engine);
  TvxTestDatabase* db = OpenDatabase(session);
  TvxAbstractSession* found = nullptr;
  EXPECT_EQ(TvxAbstractSession::CheckSessionHandle(session, found), 0);
  EXPECT_EQ(found, session);
  EXPECT_EQ(TvxAbstractSession::CheckSessionHandle(db, found), vxec::InvalidHandle);  // not a session
  EXPECT_EQ(found, nullptr);
  TvxAbstractDatabase* asDb = nullptr;
  EXPECT_EQ(TvxAbstractServerObject::CheckHandleOf(session, db, asDb), 0);
  session->Free();
  EXPECT_EQ(TvxAbstractSession::CheckSessionHandle(session, found), vxec::InvalidHandle);
}

// ---- monitors -----------------------------------------------------------------------------------------

class TestMonitor : public TvxBaseEngineMonitor {
  VX_CLASS_INFO(TestMonitor, TvxBaseEngineMonitor)
 public:
  using TvxBaseEngineMonitor::TvxBaseEngineMonitor;
  void ObjectCreated(TvxAbstractServerObject* o) override { created.push_back(o); }
  void ObjectDestroyed(TvxAbstractServerObject* o) override { destroyed.push_back(o); }
  std::vector<TvxAbstractServerObject*> created, destroyed;
};

TEST_F(AbstractEngineTest, StartedMonitorsOfTheMonitorClassHearOfEveryServerObject) {
  struct ClassScope {
    ClassScope() { TvxBaseServerEngine::EngineMonitorClass = &TestMonitor::ClassInfo(); }
    ~ClassScope() { TvxBaseServerEngine::EngineMonitorClass = nullptr; }
  } scope;
  TvxTestServerEngine engine;
  auto monitor = std::make_unique<TestMonitor>();
  TvxStateComponent plain;  // a dependent of another class is no monitor
  engine.vxcLinkDependent(monitor.get());
  engine.vxcLinkDependent(&plain);
  EXPECT_EQ(engine.MonitorCount(), 1);

  TvxTestSession* quiet = OpenSession(engine);  // monitor not started: not told
  EXPECT_TRUE(monitor->created.empty());
  monitor->Open();
  ASSERT_EQ(monitor->GetState(), vxsStarted);
  TvxTestSession* session = OpenSession(engine);
  TvxTestDatabase* db = OpenDatabase(session);
  EXPECT_EQ(monitor->created,
            (std::vector<TvxAbstractServerObject*>{session, db->GetOwnTransContext(), db}));
  session->Free();
  EXPECT_EQ(monitor->destroyed.size(), 3u);
  engine.vxcUnlinkDependent(monitor.get());
  EXPECT_EQ(engine.MonitorCount(), 0);
  monitor.reset();
  quiet->Free();
  engine.vxcUnlinkDependent(&plain);
}

// ---- the session's information text ----------------------------------------------------------------

std::string Prop(const std::string& name, const std::string& value) {
  return std::string("<[--!\xFE", 6) + name + "=" + value + std::string("\xFE!--]>", 6);
}

struct InformationTimeScope {
  explicit InformationTimeScope(double now) {
    saved = TvxStateComponent::vxNowHook;
    fixed = now;
    TvxStateComponent::vxNowHook = [] { return fixed; };
  }
  ~InformationTimeScope() { TvxStateComponent::vxNowHook = saved; }
  double (*saved)();
  static inline double fixed = 0;
};

TEST_F(AbstractEngineTest, InformationTextOfAnAuthenticatedUserWithItsOrigin) {
  InformationTimeScope now(vxEncodeDate(2024, 3, 5) + vxEncodeTime(13, 7, 9, 0));
  TvxTestServerEngine engine;
  TvxTestSession* session = OpenSession(engine, "anna", "10.0.0.7");
  session->SetAuthenticated(true);
  vxos::TStringList list;
  ASSERT_EQ(session->GetInfo(list), 0);
  const std::string id = std::to_string(reinterpret_cast<uintptr_t>(session));
  ASSERT_EQ(list.Count(), 3);
  EXPECT_EQ(list.Get(0), Prop("Session.ID", id) + "Connected since: 3/5/2024 1:07:09 PM" +
                             Prop("Session.ConnectedSince", "3/5/2024 1:07:09 PM"));
  EXPECT_EQ(list.Get(1), "Username: anna [authenticated]" + Prop("Session.UserName", "anna") +
                             Prop("Session.Authenticated", "1"));
  EXPECT_EQ(list.Get(2), "Connected from: 10.0.0.7");

  // The lines carry their properties into an exception made from them.
  EvxBaseException e = EvxBaseException::CreateMsg(list.Get(1));
  EXPECT_EQ(e.Properties().Value("Session.UserName"), "anna");
  EXPECT_EQ(e.Properties().Value("Session.Authenticated"), "1");
  EXPECT_EQ(e.GetRawMessage(), "Username: anna [authenticated]");
  session->Free();
}

TEST_F(AbstractEngineTest, InformationTextOfAnAnonymousLocalSession) {
  InformationTimeScope now(vxEncodeDate(2023, 12, 31));
  TvxTestServerEngine engine;
  TvxTestSession* session = OpenSession(engine);
  vxos::TStringList list;
  list.Add("kept");
  ASSERT_EQ(session->GetInfo(list), 0);
  ASSERT_EQ(list.Count(), 3);  // adds two lines, keeps what was there
  EXPECT_EQ(list.Get(0), "kept");
  EXPECT_EQ(list.Get(1).substr(list.Get(1).find("Connected since")), "Connected since: 12/31/2023" +
                                                                         Prop("Session.ConnectedSince", "12/31/2023"));
  EXPECT_EQ(list.Get(2), "anonymous User" + Prop("Session.UserName", ""));

  TvxTestSession* named = OpenSession(engine, "bob");
  vxos::TStringList second;
  named->GetInfo(second);
  EXPECT_EQ(second.Get(1), "Username: bob [not authenticated]" + Prop("Session.UserName", "bob") +
                               Prop("Session.Authenticated", "0"));
  named->Free();
  session->Free();
}

// ---- fields as Variants -------------------------------------------------------------------------------

// A cursor over a table with BLOB fields, keeping its BLOBs in memory.
class BlobCursor : public TvxTestCursor {
  VX_CLASS_INFO(BlobCursor, TvxTestCursor)
 public:
  using TvxTestCursor::TvxTestCursor;
  std::map<uint64_t, std::string> blobs;
  int32_t failLength = 0, failRead = 0;
  std::vector<std::string> calls;

  int32_t BlobGetLength(int32_t field, uint32_t& length, uint64_t number, bool) override {
    calls.push_back("length " + std::to_string(field) + " " + std::to_string(number));
    if (failLength) return failLength;
    auto it = blobs.find(number);
    if (it == blobs.end()) return 13057;
    length = static_cast<uint32_t>(it->second.size());
    return 0;
  }
  int32_t BlobRead(int32_t field, uint32_t position, uint64_t number, uint32_t count, TvxStream* stream,
                   bool) override {
    calls.push_back("read " + std::to_string(field) + " " + std::to_string(position) + " " + std::to_string(count));
    if (failRead) return failRead;
    const std::string& b = blobs.at(number);
    uint32_t n = position < b.size() ? std::min<uint32_t>(count, static_cast<uint32_t>(b.size()) - position) : 0;
    stream->WriteBuffer(b.data() + position, static_cast<int32_t>(n));
    return 0;
  }
};

struct BlobTable {
  std::unique_ptr<TvxDataDictionary> dictionary = vxtest::NewDictionary();
  TvxFieldsDescriptor& fields = *dictionary->GetFieldsDescriptor();
  TvxTestServerEngine engine;
  TvxTestSession* session;
  BlobCursor* cursor;
  std::vector<uint8_t> record;

  BlobTable() {
    fields.AddField("ID", "", vxtInt32, 0, 0, false);
    fields.AddField("Memo", "", vxtBlobMemo, 0, 0, false);
    fields.AddField("Wide", "", vxtBlobWideMemo, 0, 0, false);
    fields.AddField("Bin", "", vxtBlob, 0, 0, false);
    fields.AddField("Pic", "", vxtBlobGraphic, 0, 0, false);
    fields.CalcOffsets();
    session = OpenSession(engine);
    cursor = vxNewServerObject<BlobCursor>(OpenDatabase(session), 0u);
    cursor->Dictionary = dictionary.get();
    record.assign(static_cast<size_t>(fields.GetRecordLength()), 0);
    fields.InitRecord(record.data());
  }
  ~BlobTable() { session->Free(); }
  void SetBlob(int index, uint64_t number, const std::string& bytes) {
    fields.SetRecordField(index, record.data(), &number);
    cursor->blobs[number] = bytes;
  }
  TvxVariant Get(int index) {
    TvxVariant v;
    cursor->GetFieldAsVariant(record.data(), index, v);
    return v;
  }
};

TEST_F(AbstractEngineTest, PlainFieldsReadThroughTheirDescriptor) {
  BlobTable t;
  EXPECT_TRUE(t.Get(0).IsNull());
  int32_t id = 42;
  t.fields.SetRecordField(0, t.record.data(), &id);
  EXPECT_EQ(t.Get(0).VarType(), vxvtInteger);
  EXPECT_EQ(t.Get(0).AsInteger(), 42);
  EXPECT_TRUE(t.cursor->calls.empty());
  EXPECT_RAISES([&] { t.Get(5); }, 9999, "");
  EXPECT_RAISES([&] { t.Get(-1); }, 9999, "");
}

TEST_F(AbstractEngineTest, BlobFieldsReadWholeThroughTheCursorsBlobOperations) {
  BlobTable t;
  t.SetBlob(1, 7, std::string("Gr\xFC\xDF" "e", 5));  // code page 1252
  const char16_t wide[] = u"\u0416ar";
  t.SetBlob(2, 8, std::string(reinterpret_cast<const char*>(wide), 6));
  t.SetBlob(3, 9, std::string("\x01\x00\xFF", 3));
  t.SetBlob(4, 10, std::string("PNG", 3));

  TvxVariant memo = t.Get(1);
  EXPECT_EQ(memo.VarType(), vxvtOleStr);
  EXPECT_EQ(memo.RawOleStr(), u"Gr\u00FC\u00DFe");
  EXPECT_EQ(t.cursor->calls, (std::vector<std::string>{"length 1 7", "read 1 0 5"}));

  TvxVariant w = t.Get(2);
  EXPECT_EQ(w.VarType(), vxvtOleStr);
  EXPECT_EQ(w.RawOleStr(), u"\u0416ar");

  TvxVariant bin = t.Get(3);
  ASSERT_TRUE(bin.IsByteArray());
  EXPECT_EQ(bin.LowBound(), 1);
  EXPECT_EQ(bin.HighBound(), 3);
  EXPECT_EQ(bin.RawBytes(), (std::vector<uint8_t>{0x01, 0x00, 0xFF}));

  TvxVariant pic = t.Get(4);
  ASSERT_TRUE(pic.IsByteArray());
  EXPECT_EQ(pic.RawBytes(), (std::vector<uint8_t>{'P', 'N', 'G'}));
}

TEST_F(AbstractEngineTest, NullAndEmptyBlobsReadAsNullWithoutReading) {
  BlobTable t;
  EXPECT_TRUE(t.Get(1).IsNull());  // null field: no BLOB operation at all
  EXPECT_TRUE(t.cursor->calls.empty());
  t.SetBlob(1, 5, "");
  t.SetBlob(3, 6, "");
  EXPECT_TRUE(t.Get(1).IsNull());  // a memo of length 0
  EXPECT_TRUE(t.Get(3).IsNull());
  EXPECT_EQ(t.cursor->calls, (std::vector<std::string>{"length 1 5", "length 3 6"}));
}

TEST_F(AbstractEngineTest, BlobErrorsAreRaisedWithTheirCode) {
  BlobTable t;
  t.SetBlob(3, 9, "abc");
  t.cursor->failLength = 13058;
  vxtest::Raised r = vxtest::Catch([&] { t.Get(3); });
  EXPECT_EQ(r.code, 13058);
  EXPECT_EQ(r.cls, "EvxServerException");  // the engine's exception class
  t.cursor->failLength = 0;
  t.cursor->failRead = 9217;
  EXPECT_RAISES([&] { t.Get(3); }, 9217, "");
  t.cursor->failRead = 0;
  t.SetBlob(1, 99, "x");
  t.cursor->blobs.erase(99);
  EXPECT_RAISES([&] { t.Get(1); }, 13057, "");
}

TEST_F(AbstractEngineTest, TheCursorIsAFieldsSourceOverItsTable) {
  BlobTable t;
  void* obj = nullptr;
  ASSERT_EQ(t.cursor->QueryInterface(IID_IvxFieldsSource, &obj), VX_S_OK);
  auto* source = static_cast<IvxFieldsSource*>(obj);
  EXPECT_EQ(source->GetCursor(), t.cursor);
  EXPECT_TRUE(source->CanReadBlobs());
  EXPECT_EQ(source->GetDataOffset(), 0);
  EXPECT_EQ(source->FieldCount(), 5);
  EXPECT_EQ(source->FieldIndexByName("wIDE"), 2);
  EXPECT_EQ(source->FieldIndexByName("none"), -1);
  ASSERT_NE(source->GetFieldTypeInfo(3), nullptr);
  EXPECT_EQ(source->GetFieldTypeInfo(3)->GetFieldType(), vxtBlob);
  EXPECT_EQ(source->AddRef(), -1);
  EXPECT_EQ(source->Release(), -1);

  int32_t id = -5;
  t.fields.SetRecordField(0, t.record.data(), &id);
  TvxFieldType type;
  int32_t size;
  bool isNull = true;
  const uint8_t* data = nullptr;
  ASSERT_TRUE(source->GetFieldData(0, "ID", t.record.data(), type, size, isNull, data));
  EXPECT_EQ(type, vxtInt32);
  EXPECT_FALSE(isNull);
  EXPECT_EQ(data, t.record.data() + t.fields.GetField(0)->GetOffset());
  EXPECT_FALSE(source->GetFieldData(9, "", t.record.data(), type, size, isNull, data));

  t.SetBlob(3, 9, "xy");
  TvxVariant v;
  source->GetFieldAsVariant(t.record.data(), 3, v);  // the cursor's own reading, BLOBs included
  EXPECT_EQ(v.RawBytes(), (std::vector<uint8_t>{'x', 'y'}));

  t.cursor->Dictionary = nullptr;  // no table: an empty source
  EXPECT_EQ(source->FieldCount(), 0);
  EXPECT_EQ(source->GetFieldTypeInfo(0), nullptr);
}

TEST_F(AbstractEngineTest, ForcingImplicitTransactionsIsNotSupportedHere) {
  BlobTable t;
  vxtest::Raised r = vxtest::Catch([&] { t.cursor->ForceImplicitTransactions(); });
  EXPECT_EQ(r.code, vxec::CapabilityNotSupported);
  EXPECT_EQ(r.cls, "EvxServerException");
}

// ---- name rules -------------------------------------------------------------------------------------------

TEST_F(AbstractEngineTest, ReservedAndTemporaryTableNames) {
  struct Case {
    const char* name;
    bool reserved, global, local;
  };
  const Case cases[] = {
      {"<a>", true, false, false},   {"<>", false, false, false},  {"###x", true, false, false},
      {"###", false, false, false},   {"####x", false, false, false}, {"##x", false, true, false},
      {"##", false, false, false},   {"#x", false, false, true},   {"#", false, false, false},
      {"x#", false, false, false},   {"", false, false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(vxIsReservedTableName(c.name), c.reserved) << c.name;
    EXPECT_EQ(vxIsGlobalTempTableName(c.name), c.global) << c.name;
    EXPECT_EQ(vxIsLocalTempTableName(c.name), c.local) << c.name;
  }
}

// The message an exception created from the answered code would carry.
std::string MessageOf(int32_t code) { return EvxBaseException::CreateCode(code).GetErrorText(); }

TEST_F(AbstractEngineTest, TableNameRules) {
  struct Case {
    const char* name;
    bool required, allowDollar;
    int32_t code;
    const char* text;  // the message of an exception created from the code ("" = not checked)
  };
  const Case cases[] = {
      {"Customers", true, false, 0, ""},
      {"<Orders>", true, false, 0, ""},
      {"##Temp", true, false, 0, ""},
      {"a:b", false, false, 10039, "Invalid table name. Child name separators \":\" are not allowed."},
      {"<a:b>", false, false, 10039, "Invalid table name. Child name separators \":\" are not allowed."},
      {"bad/name", false, false, 10039, "Invalid table name. \"/\" is not a valid character."},
      {"<>", false, false, 10039, ""},
      {"<a b*>", false, false, 10039, "Invalid table name. \"*\" is not a valid character."},
      {"$sys", false, false, 10039, "Invalid table name. Reserved Identifier not allowed."},
      {"$sys", false, true, 0, ""},
      {"<$sys>", false, true, 0, ""},
      {"", false, false, 0, ""},
      {"", true, false, 10024, "Table does not exist. Empty string is not allowed."},
      {" lead", true, false, 10039, "Invalid table name. Leading/trailing spaces are not allowed."},
  };
  for (const auto& c : cases) {
    int32_t code = vxCheckTableName(c.name, c.required, c.allowDollar);
    EXPECT_EQ(code, c.code) << "\"" << c.name << "\"";
    if (code != 0 && *c.text) {
      EXPECT_EQ(MessageOf(code), c.text) << c.name;
    }
  }
}

TEST_F(AbstractEngineTest, TablePathRules) {
  struct Case {
    const char* path;
    bool required;
    int32_t code;
  };
  const Case cases[] = {
      {"Orders", true, 0},         {"Orders:Lines", true, 0},     {"Orders:..:Notes", true, 0},
      {":.:Lines", true, 0},       {"Orders:$Meta", true, 0},     {"Orders:", true, 10039},
      {"Orders:a*b", false, 10039}, {"a/b:Lines", false, 10039},  {"", false, 0},
      {"", true, 10024},
  };
  for (const auto& c : cases) EXPECT_EQ(vxCheckTablePath(c.path, c.required, false), c.code) << c.path;
  EXPECT_EQ(vxCheckTablePath("$Root:Lines", false, false), 10039);
  EXPECT_EQ(vxCheckTablePath("$Root:Lines", false, true), 0);
  EXPECT_EQ(MessageOf(vxCheckTablePath("", true, false)), "Table does not exist. Empty string is not allowed.");
}

TEST_F(AbstractEngineTest, AliasNameRules) {
  EXPECT_EQ(vxCheckAliasName("!System", true), 0);
  EXPECT_EQ(vxCheckAliasName("$Aliases", true), 0);
  EXPECT_EQ(vxCheckAliasName("a:b", false), 10067);
  EXPECT_EQ(MessageOf(10067), "Invalid alias name. \":\" is not a valid character.");
  EXPECT_EQ(vxCheckAliasName("", false), 10067);
  EXPECT_EQ(vxCheckAliasName("", true), 10014);
  EXPECT_EQ(MessageOf(10014), "Unknown database. Empty string is not allowed.");
}

}  // namespace

// ---- filter wrappers and chains -----------------------------------------------------------------

namespace {

// A cursor keeping its filters and key filters as chains, the way the
// implementing engines do.
class FilterCursor : public TvxTestCursor {
  VX_CLASS_INFO(FilterCursor, TvxTestCursor)
 public:
  using TvxTestCursor::TvxTestCursor;
  ~FilterCursor() override {
    acChainFree(chain, false);
    acChainFree(keyChain, true);
  }
  int32_t FilterAdd(TvxBaseFilterDescriptor* d, TvxBaseFilterEngine*& handle) override { return Add(chain, d, handle); }
  int32_t FilterActivate(TvxBaseFilterEngine* h) override { return acChainActivate(chain, h); }
  int32_t FilterDeactivate(TvxBaseFilterEngine* h) override { return acChainDeactivate(chain, h); }
  int32_t FilterRemove(TvxBaseFilterEngine* h) override { return acChainRemove(chain, h); }
  int32_t KeyFilterAdd(TvxBaseFilterDescriptor* d, TvxBaseFilterEngine*& handle) override {
    return Add(keyChain, d, handle);
  }
  int32_t KeyFilterActivate(TvxBaseFilterEngine* h) override { return acChainActivate(keyChain, h); }
  int32_t KeyFilterDeactivate(TvxBaseFilterEngine* h) override { return acChainDeactivate(keyChain, h); }
  int32_t KeyFilterRemove(TvxBaseFilterEngine* h) override { return acChainRemove(keyChain, h); }

  bool Passes(const void* record) { return !chain || chain->MatchRecord(record); }

  TvxBaseFilterEngine* chain = nullptr;
  TvxBaseFilterEngine* keyChain = nullptr;

 private:
  int32_t Add(TvxBaseFilterEngine*& c, TvxBaseFilterDescriptor* d, TvxBaseFilterEngine*& handle) {
    handle = nullptr;
    try {
      handle = acChainAdd(c, TvxBaseFilterEngine::CreateFor(d, this));
      return 0;
    } catch (...) {
      return ConvertCurrentException();
    }
  }
};

// Callbacks that pass a record when its first byte is not their user data,
// and count their calls.
int g_calls = 0;
bool RejectByte(intptr_t userData, const void* record) {
  ++g_calls;
  return *static_cast<const uint8_t*>(record) != static_cast<uint8_t>(userData);
}

struct FilterFixture {
  TvxTestServerEngine engine;
  TvxTestSession* session = OpenSession(engine);
  FilterCursor* cursor = vxNewServerObject<FilterCursor>(OpenDatabase(session), 0u);
  ~FilterFixture() { session->Free(); }
  TvxBaseFilterEngine* AddCallback(intptr_t rejected) {
    TvxBaseFilterEngine* h = nullptr;
    EXPECT_EQ(cursor->FilterAddCallback(rejected, RejectByte, h), 0);
    return h;
  }
};

TEST_F(AbstractEngineTest, AddingFiltersMakesOneEngineThenAHub) {
  FilterFixture f;
  TvxBaseFilterEngine* h1 = f.AddCallback(1);
  ASSERT_NE(h1, nullptr);
  EXPECT_EQ(f.cursor->chain, h1);
  EXPECT_STREQ(h1->ClassName(), "TvxCallbackFilterEngine");
  EXPECT_EQ(h1->GetFieldsSource(), static_cast<IvxFieldsSource*>(f.cursor));
  EXPECT_FALSE(h1->GetActive());  // added inactive

  TvxBaseFilterEngine* h2 = f.AddCallback(2);
  auto* hub = dynamic_cast<TvxFilterEngineHub*>(f.cursor->chain);
  ASSERT_NE(hub, nullptr);
  EXPECT_EQ(hub->Count(), 2);
  EXPECT_EQ(hub->Engines(0), h1);
  EXPECT_EQ(hub->Engines(1), h2);
  TvxBaseFilterEngine* h3 = f.AddCallback(3);
  EXPECT_EQ(f.cursor->chain, hub);  // the same hub takes the third
  EXPECT_EQ(hub->Count(), 3);
  EXPECT_EQ(hub->Engines(2), h3);
}

TEST_F(AbstractEngineTest, ActivateDeactivateAndRemovePassHandlesToTheChain) {
  FilterFixture f;
  const uint8_t r1 = 1, r2 = 2, r3 = 3;
  EXPECT_EQ(f.cursor->FilterActivate(nullptr), vxec::InvalidFilterHandle);  // no chain
  EXPECT_EQ(f.cursor->FilterRemove(nullptr), vxec::InvalidFilterHandle);
  TvxBaseFilterEngine* h1 = f.AddCallback(1);
  TvxBaseFilterEngine* h2 = f.AddCallback(2);
  TvxBaseFilterEngine* h3 = f.AddCallback(3);
  EXPECT_TRUE(f.cursor->Passes(&r1) && f.cursor->Passes(&r2));  // all inactive

  EXPECT_EQ(f.cursor->FilterActivate(h2), 0);
  EXPECT_FALSE(f.cursor->Passes(&r2));
  EXPECT_TRUE(f.cursor->Passes(&r1));
  EXPECT_EQ(f.cursor->FilterActivate(nullptr), 0);  // all
  EXPECT_FALSE(f.cursor->Passes(&r1));
  EXPECT_FALSE(f.cursor->Passes(&r3));
  EXPECT_EQ(f.cursor->FilterDeactivate(h1), 0);
  EXPECT_TRUE(f.cursor->Passes(&r1));

  // A handle the chain does not know changes nothing.
  TvxCallbackFilterDescriptor d(9, RejectByte);
  std::unique_ptr<TvxBaseFilterEngine> stranger(TvxBaseFilterEngine::CreateFor(&d, f.cursor));
  EXPECT_EQ(f.cursor->FilterActivate(stranger.get()), vxec::InvalidFilterHandle);
  EXPECT_EQ(f.cursor->FilterDeactivate(stranger.get()), vxec::InvalidFilterHandle);
  EXPECT_EQ(f.cursor->FilterRemove(stranger.get()), vxec::InvalidFilterHandle);
  EXPECT_TRUE(f.cursor->Passes(&r1));
  EXPECT_FALSE(f.cursor->Passes(&r2));

  // Removing: the hub stays while two remain, then the last engine is the chain.
  EXPECT_EQ(f.cursor->FilterRemove(h2), 0);
  ASSERT_NE(dynamic_cast<TvxFilterEngineHub*>(f.cursor->chain), nullptr);
  EXPECT_EQ(static_cast<TvxFilterEngineHub*>(f.cursor->chain)->Count(), 2);
  EXPECT_TRUE(f.cursor->Passes(&r2));
  EXPECT_EQ(f.cursor->FilterRemove(h1), 0);
  EXPECT_EQ(f.cursor->chain, h3);
  EXPECT_EQ(f.cursor->FilterRemove(h3), 0);
  EXPECT_EQ(f.cursor->chain, nullptr);
  EXPECT_EQ(f.cursor->FilterRemove(h3), vxec::InvalidFilterHandle);

  // Removing all at once frees the whole chain.
  f.AddCallback(1);
  f.AddCallback(2);
  EXPECT_EQ(f.cursor->FilterRemove(nullptr), 0);
  EXPECT_EQ(f.cursor->chain, nullptr);
}

TEST_F(AbstractEngineTest, CallbackFiltersGetTheirUserDataAndTheRecord) {
  FilterFixture f;
  TvxBaseFilterEngine* h = f.AddCallback(7);
  ASSERT_EQ(f.cursor->FilterActivate(h), 0);
  g_calls = 0;
  const uint8_t seven = 7, eight = 8;
  EXPECT_FALSE(f.cursor->Passes(&seven));
  EXPECT_TRUE(f.cursor->Passes(&eight));
  EXPECT_EQ(g_calls, 2);
}

TEST_F(AbstractEngineTest, SimpleExpressionFiltersWrapTheTreeOverTheCursor) {
  FilterFixture f;
  // One "continue" node whose value word is 0: rejects every record.
  uint8_t tree[22] = {};
  auto put16 = [&](int at, uint16_t v) { std::memcpy(tree + at, &v, 2); };
  put16(0, 1);    // version
  put16(2, 22);   // total size
  put16(4, 1);    // node count
  put16(6, 10);   // node area
  put16(8, 22);   // literal pool (empty)
  tree[10] = 7;   // node class: continue (value word at node offset 8 stays 0)
  TvxBaseFilterEngine* h = nullptr;
  ASSERT_EQ(f.cursor->FilterAddSimpleExpression(tree, h), 0);
  ASSERT_NE(h, nullptr);
  EXPECT_STREQ(h->ClassName(), "TvxSimpleExpressionFilterEngine");
  EXPECT_EQ(h->GetFieldsSource(), static_cast<IvxFieldsSource*>(f.cursor));
  tree[0] = 0xEE;  // the engine holds a copy
  std::unique_ptr<TvxBaseFilterDescriptor> d(h->GetDescriptor());
  const auto& expr = static_cast<TvxSimpleExpressionFilterDescriptor*>(d.get())->GetExpression();
  ASSERT_EQ(expr.Size(), 22);
  EXPECT_EQ(expr.Data()[0], 1);
  const uint8_t record = 0;
  EXPECT_TRUE(f.cursor->Passes(&record));
  f.cursor->FilterActivate(h);
  EXPECT_FALSE(f.cursor->Passes(&record));
}

TEST_F(AbstractEngineTest, KeyFilterWrappersGoToKeyFilterAdd) {
  FilterFixture f;
  TvxBaseFilterEngine* h = nullptr;
  ASSERT_EQ(f.cursor->KeyFilterAddCallback(5, RejectByte, h), 0);
  EXPECT_EQ(f.cursor->keyChain, h);
  EXPECT_EQ(f.cursor->chain, nullptr);
  EXPECT_EQ(f.cursor->KeyFilterActivate(h), 0);
  EXPECT_TRUE(h->GetActive());
  EXPECT_EQ(f.cursor->FilterActivate(h), vxec::InvalidFilterHandle);  // not in the record filters
  EXPECT_EQ(f.cursor->KeyFilterRemove(h), 0);
  EXPECT_EQ(f.cursor->keyChain, nullptr);
}

TEST_F(AbstractEngineTest, FilterWrappersAnswerTheCodeOfAFailingAdd) {
  TvxTestServerEngine engine;
  TvxTestSession* session = OpenSession(engine);
  TvxTestCursor* cursor = OpenCursor(OpenDatabase(session));  // its FilterAdd answers 12289
  TvxBaseFilterEngine* h = reinterpret_cast<TvxBaseFilterEngine*>(1);
  EXPECT_EQ(cursor->FilterAddCallback(1, RejectByte, h), vxec::CapabilityNotSupported);
  EXPECT_EQ(h, nullptr);
  h = reinterpret_cast<TvxBaseFilterEngine*>(1);
  EXPECT_EQ(cursor->KeyFilterAddSimpleExpression(nullptr, h), vxec::CapabilityNotSupported);
  EXPECT_EQ(h, nullptr);
  session->Free();

  // A tree the simple-expression engine refuses: the engine's code, no handle.
  FilterFixture f;
  uint8_t bad[10] = {1, 0, 10, 0, 1, 0, 10, 0, 10, 0};  // node area at the very end
  EXPECT_EQ(f.cursor->FilterAddSimpleExpression(bad, h), vxec::InvalidFilter);
  EXPECT_EQ(h, nullptr);
  EXPECT_EQ(f.cursor->chain, nullptr);
}

// The modes of the engine interface are named: a bare number neither
// converts to one nor reaches an operation that takes one.
static_assert(!std::is_convertible_v<int, TvxServerOpenMode> && !std::is_convertible_v<uint8_t, TvxServerShareMode> &&
              !std::is_convertible_v<int, TvxPrepareMode>);
static_assert(
    !std::is_invocable_v<decltype(&TvxAbstractSession::DatabaseOpen), TvxAbstractSession*, TvxAbstractDatabase*&,
                         const std::string&, const std::string&, TvxAbstractTransContext*, int, int, uint32_t>);
static_assert(!std::is_invocable_v<decltype(&TvxAbstractDatabase::OpenTable), TvxAbstractDatabase*, TvxAbstractCursor*&,
                                   const std::string&, const std::string&, int, int, uint32_t, bool>);
static_assert(
    !std::is_invocable_v<decltype(&TvxAbstractCursor::CursorClone), TvxAbstractCursor*, int, TvxAbstractCursor*&>);
static_assert(!std::is_invocable_v<decltype(&TvxAbstractStatement::Execute), TvxAbstractStatement*, TvxAbstractCursor*&,
                                   int, TvxStream*>);
static_assert(!std::is_invocable_v<decltype(&TvxAbstractStatement::Prepare), TvxAbstractStatement*, int,
                                   const std::u16string&, TvxStream*>);

// The numbers the modes keep on the wire and in the server's objects, and
// the one checked way back from a number that came from outside.
TEST(ServerModes, NumbersFromOutsideMapToTheirModesAndUnknownOnesAreRefused) {
  struct Case {
    int32_t Number;
    int32_t OpenCode, ShareCode, PrepareCode;
  };
  const Case cases[] = {
      {0, 0, 0, 0},
      {1, 0, 0, 0},
      {2, 0, 0, vxec::InvalidParameter},
      {3, vxec::InvalidParameter, vxec::InvalidParameter, vxec::InvalidParameter},
      {255, vxec::InvalidParameter, vxec::InvalidParameter, vxec::InvalidParameter},
      {256, vxec::InvalidParameter, vxec::InvalidParameter, vxec::InvalidParameter},  // not cut to a byte
      {258, vxec::InvalidParameter, vxec::InvalidParameter, vxec::InvalidParameter},
      {-1, vxec::InvalidParameter, vxec::InvalidParameter, vxec::InvalidParameter},
  };
  for (const Case& c : cases) {
    // A refused number leaves the mode as it was.
    TvxServerOpenMode open = TvxServerOpenMode::Write;
    TvxServerShareMode share = TvxServerShareMode::SharedReadOnly;
    TvxPrepareMode prepare = TvxPrepareMode::Procedure;
    EXPECT_EQ(vxModeFromNumber(c.Number, open), c.OpenCode) << c.Number;
    EXPECT_EQ(vxModeFromNumber(c.Number, share), c.ShareCode) << c.Number;
    EXPECT_EQ(vxModeFromNumber(c.Number, prepare), c.PrepareCode) << c.Number;
    EXPECT_EQ(vxModeByte(open), c.OpenCode ? 1 : c.Number) << c.Number;
    EXPECT_EQ(vxModeByte(share), c.ShareCode ? 2 : c.Number) << c.Number;
    EXPECT_EQ(vxModeByte(prepare), c.PrepareCode ? 1 : c.Number) << c.Number;
  }
  EXPECT_EQ(vxModeByte(TvxServerOpenMode::ReadOnly), 0);
  EXPECT_EQ(vxModeByte(TvxServerOpenMode::ReadWrite), 2);
  EXPECT_EQ(vxModeByte(TvxServerShareMode::Exclusive), 0);
  EXPECT_EQ(vxModeByte(TvxServerShareMode::Shared), 1);
  EXPECT_EQ(vxModeByte(TvxPrepareMode::Sql), 0);
}

}  // namespace
