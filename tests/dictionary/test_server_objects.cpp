// Tests of vxsdServerEngine (server objects).
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "vxosClock.h"
#include "vxosSync.h"
#include "vxTestServerEngine.h"
#include "vxsdServerEngine.h"
#include "vxsdStartup.h"

namespace {

// ---- helpers ------------------------------------------------------------------------------

int32_t CodeOf(const std::function<void()>& f) {
  try {
    f();
  } catch (const EvxBaseException& e) {
    return e.GetErrorCode();
  }
  return 0;
}

// Spins (yielding) until the condition holds; the test's own time-out ends
// a run that never gets there.
template <class F>
void WaitUntil(F condition) {
  while (!condition()) std::this_thread::yield();
}

// A flag set once, waited for by other threads.
class Gate {
 public:
  void Open() { open_.store(true); }
  void Wait() const { WaitUntil([&] { return open_.load(); }); }
  bool IsOpen() const { return open_.load(); }

 private:
  std::atomic<bool> open_{false};
};

// Per-thread abort flag for the lock's hook (the storage layer installs the
// real one).
thread_local bool t_abort = false;
bool* TestAbortFlag() { return &t_abort; }

class HookScope {
 public:
  HookScope() { vxThreadAbortFlagHook = TestAbortFlag; }
  ~HookScope() { vxThreadAbortFlagHook = vxDefaultThreadAbortFlagHook; }
};

// Clean-up routine that counts its runs and remembers the thread.
struct CleanupProbe {
  std::atomic<int> runs{0};
  std::atomic<uint32_t> thread{0};
  TvxSimpleLock::TvxFailedCleanup Routine() {
    return [this](TvxSimpleLock*) {
      thread.store(vxos::GetCurrentThreadId());
      runs.fetch_add(1);
    };
  }
};

// Replaceable clock.
std::atomic<uint64_t> g_now{1000000};
uint64_t FakeTicks() { return g_now.load(); }

class ServerObjectsTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { vxDictionaryStartup(); }
};

// ---- the session lock ---------------------------------------------------------------------

TEST_F(ServerObjectsTest, OwnerReentersAndOnlyTheLastLeaveReleases) {
  TvxSimpleLock lock(nullptr);
  lock.Enter();
  lock.Enter();
  EXPECT_EQ(lock.GetRecursion(), 2);
  EXPECT_EQ(lock.GetOwner(), vxos::GetCurrentThreadId());
  lock.Leave();
  EXPECT_EQ(lock.GetOwner(), vxos::GetCurrentThreadId());

  int32_t other = -1;
  std::thread([&] { other = CodeOf([&] { lock.Enter(); }); }).join();
  EXPECT_EQ(other, vxec::IllegalReentry);

  lock.Leave();
  EXPECT_EQ(lock.GetOwner(), 0u);
  std::thread([&] {
    other = CodeOf([&] {
      lock.Enter();
      lock.Leave();
    });
  }).join();
  EXPECT_EQ(other, 0);
}

TEST_F(ServerObjectsTest, SecondThreadIsRefusedAtOnceAndTheOwnerIsUndisturbed) {
  TvxSimpleLock lock(nullptr);
  lock.Enter();
  std::string message;
  int32_t code = 0;
  std::thread([&] {
    try {
      lock.Enter();
    } catch (const EvxBaseException& e) {
      code = e.GetErrorCode();
      message = e.GetErrorText();
    }
    // Leaving a lock one is not inside is refused the same way.
    int32_t leave = CodeOf([&] { lock.Leave(); });
    EXPECT_EQ(leave, vxec::IllegalReentry);
  }).join();
  EXPECT_EQ(code, 8455);
  EXPECT_NE(message.find("System has been illegally re-entered."), std::string::npos) << message;
  EXPECT_EQ(lock.GetOwner(), vxos::GetCurrentThreadId());
  EXPECT_EQ(lock.GetRecursion(), 1);
  lock.Leave();
  EXPECT_EQ(lock.GetOwner(), 0u);
}

TEST_F(ServerObjectsTest, PermanentMarkWithNobodyInsideCleansUpOnTheMarkingThread) {
  CleanupProbe probe;
  TvxSimpleLock lock(probe.Routine());
  lock.MarkFailed(true, true);  // returns at once: the clean-up signalled the event
  EXPECT_EQ(probe.runs.load(), 1);
  EXPECT_EQ(probe.thread.load(), vxos::GetCurrentThreadId());
  EXPECT_EQ(CodeOf([&] { lock.Enter(); }), vxec::InvalidHandle);
  lock.MarkFailed(true, true);
  lock.MarkFailed(false, false);
  EXPECT_EQ(probe.runs.load(), 1);
  EXPECT_EQ(lock.GetOwner(), 0u);
}

TEST_F(ServerObjectsTest, PermanentMarkWithAThreadInsideCleansUpInItsLastLeave) {
  HookScope hooks;
  CleanupProbe probe;
  TvxSimpleLock lock(probe.Routine());
  Gate inside, leave;
  std::atomic<uint32_t> workerId{0};
  std::atomic<bool> abortSeen{false};
  std::atomic<int32_t> nestedCode{0};
  std::thread worker([&] {
    workerId = vxos::GetCurrentThreadId();
    lock.Enter();
    lock.Enter();
    inside.Open();
    // The marking thread sets our abort flag through the lock.
    WaitUntil([&] { return __atomic_load_n(&t_abort, __ATOMIC_ACQUIRE); });
    nestedCode = CodeOf([&] { lock.Enter(); });
    abortSeen = true;
    leave.Wait();
    lock.Leave();
    EXPECT_EQ(probe.runs.load(), 0);  // not the last leave yet
    lock.Leave();
  });
  inside.Wait();
  std::thread marker([&] { lock.MarkFailed(true, true); });
  WaitUntil([&] { return abortSeen.load(); });
  EXPECT_EQ(nestedCode.load(), vxec::InvalidHandle);
  EXPECT_EQ(probe.runs.load(), 0);
  leave.Open();
  marker.join();  // returns once the clean-up ran
  worker.join();
  EXPECT_EQ(probe.runs.load(), 1);
  EXPECT_EQ(probe.thread.load(), workerId.load());
  EXPECT_EQ(lock.GetOwner(), 0u);
  EXPECT_EQ(CodeOf([&] { lock.Enter(); }), vxec::InvalidHandle);
}

TEST_F(ServerObjectsTest, TemporaryMarkRefusesCallsOnlyUntilTheThreadInsideLeaves) {
  HookScope hooks;
  CleanupProbe probe;
  TvxSimpleLock lock(probe.Routine());
  Gate inside, leave, left;
  std::thread worker([&] {
    lock.Enter();
    EXPECT_FALSE(t_abort);
    inside.Open();
    leave.Wait();
    EXPECT_TRUE(t_abort);
    lock.Leave();
    left.Open();
  });
  inside.Wait();
  lock.MarkFailed(false, true);
  EXPECT_TRUE(lock.GetFailed());
  EXPECT_EQ(CodeOf([&] { lock.Enter(); }), vxec::InvalidHandle);
  leave.Open();
  left.Wait();
  worker.join();
  EXPECT_FALSE(lock.GetFailed());
  EXPECT_EQ(CodeOf([&] {
              lock.Enter();
              lock.Leave();
            }),
            0);
  EXPECT_FALSE(t_abort);  // the first entry copied the (cleared) failed state
  EXPECT_EQ(probe.runs.load(), 0);
}

TEST_F(ServerObjectsTest, ARepeatedEntryOfTheSameThreadStillHearsAMark) {
  // The second entry of a thread finds its abort flag recorded and takes
  // no spin flag: a mark must still reach that flag, and the flag it left
  // set must be cleared by the thread's next entry.
  HookScope hooks;
  TvxSimpleLock lock(nullptr);
  Gate inside, leave, left, again;
  std::thread worker([&] {
    lock.Enter();
    lock.Leave();
    lock.Enter();  // the short way in
    inside.Open();
    leave.Wait();
    EXPECT_TRUE(t_abort);
    lock.Leave();
    left.Open();
    again.Wait();
    lock.Enter();
    EXPECT_FALSE(t_abort) << "a first entry copies the cleared failed state";
    lock.Leave();
  });
  inside.Wait();
  lock.MarkFailed(false, false);
  EXPECT_EQ(CodeOf([&] { lock.Enter(); }), vxec::InvalidHandle);
  leave.Open();
  left.Wait();
  EXPECT_FALSE(lock.GetFailed());
  again.Open();
  worker.join();
  EXPECT_EQ(lock.GetOwner(), 0u);
}

TEST_F(ServerObjectsTest, MarksRacingWithShortEntriesNeverOutliveTheThreadInside) {
  // A temporary mark lands while the thread inside is on its way out: its
  // last Leave either sees the failure or the mark sees nobody inside; a
  // failure left set with nobody inside would refuse every later call.
  HookScope hooks;
  for (int round = 0; round < 20; ++round) {
    TvxSimpleLock lock(nullptr);
    std::atomic<bool> stop{false};
    std::thread worker([&] {
      while (!stop.load()) {
        try {
          lock.Enter();
        } catch (const EvxBaseException&) {
          continue;  // 9990 while a mark holds
        }
        lock.Leave();
      }
    });
    for (int i = 0; i < 2000; ++i) lock.MarkFailed(false, false);
    stop = true;
    worker.join();
    ASSERT_FALSE(lock.GetFailed()) << "round " << round;
    ASSERT_EQ(lock.GetOwner(), 0u);
    ASSERT_EQ(CodeOf([&] {
                lock.Enter();
                lock.Leave();
              }),
              0);
  }
}

TEST_F(ServerObjectsTest, TemporaryMarkWithNobodyInsideLeavesTheLockUsable) {
  CleanupProbe probe;
  TvxSimpleLock lock(probe.Routine());
  lock.MarkFailed(false, false);
  EXPECT_FALSE(lock.GetFailed());
  EXPECT_EQ(CodeOf([&] {
              lock.Enter();
              lock.Leave();
            }),
            0);
  // A later permanent mark still cleans up.
  lock.MarkFailed(true, false);
  EXPECT_EQ(probe.runs.load(), 1);
}

TEST_F(ServerObjectsTest, PermanentMarkAfterATemporaryOneStillCleansUpOnce) {
  CleanupProbe probe;
  TvxSimpleLock lock(probe.Routine());
  Gate inside, leave;
  std::thread worker([&] {
    lock.Enter();
    inside.Open();
    leave.Wait();
    lock.Leave();
  });
  inside.Wait();
  lock.MarkFailed(false, false);
  lock.MarkFailed(true, false);
  leave.Open();
  worker.join();
  EXPECT_EQ(probe.runs.load(), 1);
  EXPECT_TRUE(lock.GetFailed());
}

TEST_F(ServerObjectsTest, CleanupRunsExactlyOnceWhileThreadsRaceToEnter) {
  for (int round = 0; round < 200; ++round) {
    CleanupProbe probe;
    TvxSimpleLock lock(probe.Routine());
    std::atomic<bool> stop{false};
    std::vector<std::thread> callers;
    for (int t = 0; t < 3; ++t)
      callers.emplace_back([&] {
        while (!stop.load()) {
          try {
            lock.Enter();
          } catch (const EvxBaseException& e) {
            if (e.GetErrorCode() == vxec::InvalidHandle) return;
            continue;  // 8455: someone else is inside
          }
          lock.Leave();
        }
      });
    lock.MarkFailed(true, true);
    stop = true;
    for (auto& c : callers) c.join();
    ASSERT_EQ(probe.runs.load(), 1) << "round " << round;
    ASSERT_EQ(lock.GetOwner(), 0u);
    ASSERT_EQ(lock.GetRecursion(), 0);
  }
}

TEST_F(ServerObjectsTest, MarkingCallGivesUpWaitingAfterSixtySecondsOnTheEngineClock) {
  g_now = 5000000;
  vxos::SetTickSource(FakeTicks);
  CleanupProbe probe;
  TvxSimpleLock lock(probe.Routine());
  Gate inside, leave;
  std::thread worker([&] {
    lock.Enter();
    inside.Open();
    leave.Wait();
    lock.Leave();
  });
  inside.Wait();
  std::atomic<bool> returned{false};
  std::thread marker([&] {
    lock.MarkFailed(true, true);
    returned = true;
  });
  WaitUntil([&] { return lock.GetFailed(); });
  g_now += TvxSimpleLock::CleanupWaitMs - 1;
  std::this_thread::sleep_for(std::chrono::milliseconds(60));
  EXPECT_FALSE(returned.load());
  g_now += 2;
  marker.join();  // gave up: nobody left yet
  EXPECT_EQ(probe.runs.load(), 0);
  leave.Open();
  worker.join();
  EXPECT_EQ(probe.runs.load(), 1);
  vxos::SetTickSource(nullptr);
}

TEST_F(ServerObjectsTest, CleanupExceptionsAreSwallowedAndTheWaiterReleased) {
  int runs = 0;
  TvxSimpleLock lock([&](TvxSimpleLock*) {
    ++runs;
    throw std::runtime_error("clean-up failed");
  });
  lock.MarkFailed(true, true);
  EXPECT_EQ(runs, 1);
}

// ---- server objects -------------------------------------------------------------------------

class TestEngine : public TvxTestServerEngine {
 public:
  void bseObjectCreated(TvxAbstractServerObject* object) override {
    created.push_back(object);
    if (onCreated) onCreated(object);
  }
  void bseObjectDestroyed(TvxAbstractServerObject* object) override { destroyed.push_back(object); }
  int32_t ConvertException(const std::exception_ptr& e, TvxAbstractServerObject* sender) override {
    ++conversions;
    return TvxTestServerEngine::ConvertException(e, sender);
  }

  std::vector<TvxAbstractServerObject*> created, destroyed;
  std::function<void(TvxAbstractServerObject*)> onCreated;
  int conversions = 0;
};

class TestSession : public TvxTestSession {
  VX_CLASS_INFO(TestSession, TvxTestSession)
 public:
  using TvxTestSession::TvxTestSession;
  void asFailedCleanup(TvxSimpleLock* lock) override {
    ++cleanups;
    TvxTestSession::asFailedCleanup(lock);
  }
  int cleanups = 0;
};

// A session's child (transaction context, database, cursor alike).
class TestChild : public TvxAbstractTimeoutObject {
  VX_CLASS_INFO(TestChild, TvxAbstractTimeoutObject)
 public:
  TestChild(TvxExtendableServerObject* parent, uint32_t timeout, TvxExtendableServerObject* optionsParent = nullptr)
      : TvxAbstractTimeoutObject(parent, timeout), optionsParent_(optionsParent) {}
  TvxExtendableServerObject* GetParentObject() const override {
    return optionsParent_ ? optionsParent_ : TvxAbstractTimeoutObject::GetParentObject();
  }
  void esoOptionChanged(const std::string& name, const std::string& value) override {
    changes.push_back(name + "=" + value);
  }
  int32_t esoOptionGetOwn(const std::string& name, std::string& value) override {
    ++ownLookups;
    return TvxAbstractTimeoutObject::esoOptionGetOwn(name, value);
  }
  std::vector<std::string> changes;
  int ownLookups = 0;

 private:
  TvxExtendableServerObject* optionsParent_;
};

class OtherChild : public TvxAbstractTimeoutObject {
  VX_CLASS_INFO(OtherChild, TvxAbstractTimeoutObject)
 public:
  using TvxAbstractTimeoutObject::TvxAbstractTimeoutObject;
};

class TestFolder : public TvxLockedOptionsExtendableServerObject {
  VX_CLASS_INFO(TestFolder, TvxLockedOptionsExtendableServerObject)
 public:
  using TvxLockedOptionsExtendableServerObject::TvxLockedOptionsExtendableServerObject;
};

struct Call {
  const void* extender;
  uint8_t action;
  bool before;
  const void* argument;
};

// Records every notification into a shared journal.
class RecordingExtender : public TvxBaseEngineExtender {
  VX_CLASS_INFO(RecordingExtender, TvxBaseEngineExtender)
 public:
  RecordingExtender(TvxBaseEngineMonitor* monitor, TvxExtendableServerObject* object, std::vector<Call>* journal,
                    int* freed = nullptr)
      : TvxBaseEngineExtender(monitor, object), journal_(journal), freed_(freed) {}
  ~RecordingExtender() override {
    if (freed_) ++*freed_;
  }
  int32_t Notify(uint8_t action, bool before, TvxNotifyArgs args) override {
    const void* arg = nullptr;
    if (!args.empty())
      if (auto* o = std::get_if<TvxObject*>(&args[0])) arg = *o;
    journal_->push_back({this, action, before, arg});
    if (onNotify) return onNotify(action, before);
    return answer;
  }
  void Shutdown() override { ++shutdowns; }

  int32_t answer = 0;
  std::function<int32_t(uint8_t, bool)> onNotify;
  int shutdowns = 0;

 private:
  std::vector<Call>* journal_;
  int* freed_;
};

class DerivedExtender : public RecordingExtender {
  VX_CLASS_INFO(DerivedExtender, RecordingExtender)
 public:
  using RecordingExtender::RecordingExtender;
};

// session <- transaction context <- database <- cursor, with the options
// parents of the abstract engine (the database's is its context).
struct Graph {
  TestEngine engine;
  TestSession* session = nullptr;
  TestChild* context = nullptr;
  TestChild* database = nullptr;
  TestChild* cursor = nullptr;

  Graph() {
    session = vxNewServerObject<TestSession>(&engine, 0u);
    context = vxNewServerObject<TestChild>(session, 0u);
    database = vxNewServerObject<TestChild>(session, 0u, context);
    cursor = vxNewServerObject<TestChild>(database, 0u);
  }
  ~Graph() {
    TvxAbstractServerObject::Free(cursor);
    TvxAbstractServerObject::Free(database);
    TvxAbstractServerObject::Free(context);
    TvxAbstractServerObject::Free(session);
  }
};

std::vector<std::string> Lines(const vxos::TStringList& list) {
  std::vector<std::string> out;
  for (int i = 0; i < list.Count(); ++i) out.push_back(list.Get(i));
  return out;
}

TEST_F(ServerObjectsTest, ObjectsShareTheSessionAndItsLockAndFindTheEngine) {
  Graph g;
  EXPECT_EQ(g.session->GetSession(), nullptr);
  for (TvxAbstractTimeoutObject* o : {g.context, g.database, g.cursor}) {
    EXPECT_EQ(o->GetSession(), g.session);
    EXPECT_EQ(o->GetLock(), g.session->GetLock());
    EXPECT_EQ(o->GetEngine(), &g.engine);
  }
  ASSERT_NE(g.session->GetLock(), nullptr);
  EXPECT_EQ(g.engine.created.size(), 4u);
}

TEST_F(ServerObjectsTest, OptionsAreLookedUpOnTheObjectThenItsParentChain) {
  Graph g;
  ASSERT_EQ(g.session->OptionSet("Trace", "session"), 0);
  ASSERT_EQ(g.context->OptionSet("Scope", "context"), 0);
  ASSERT_EQ(g.database->OptionSet("Path", "db"), 0);
  ASSERT_EQ(g.cursor->OptionSet("Own", "cursor"), 0);

  struct Case {
    TvxExtendableServerObject* object;
    const char* name;
    int32_t code;
    const char* value;
  };
  const Case cases[] = {
      {g.cursor, "trace", 0, "session"},  // four levels up, names without case
      {g.cursor, "SCOPE", 0, "context"},  // the database's options parent
      {g.cursor, "Path", 0, "db"},
      {g.cursor, "Own", 0, "cursor"},
      {g.database, "Own", vxec::ObjectNotFound, ""},  // never downwards
      {g.session, "Path", vxec::ObjectNotFound, ""},
      {g.cursor, "Missing", vxec::ObjectNotFound, ""},
  };
  for (const auto& c : cases) {
    std::string value = "stale";
    EXPECT_EQ(c.object->OptionGet(c.name, value), c.code) << c.name;
    EXPECT_EQ(value, c.value) << c.name;
  }

  // An own value hides the inherited one; OptionGetOwn does not inherit.
  ASSERT_EQ(g.cursor->OptionSet("TRACE", "cursor"), 0);
  std::string value;
  EXPECT_EQ(g.cursor->OptionGet("Trace", value), 0);
  EXPECT_EQ(value, "cursor");
  EXPECT_EQ(g.database->OptionGetOwn("Trace", value), vxec::ObjectNotFound);
  EXPECT_EQ(value, "");
}

// A value kept by its reader answers as a new look-up would after every
// change anywhere on the chain (set, replace, remove by empty value,
// delete, on any level, a folder's locked options among them), and is not
// looked up again while no option changed.
TEST_F(ServerObjectsTest, AKeptOptionAnswersAsALookUpAfterEveryChange) {
  Graph g;
  TestFolder* folder = vxNewServerObject<TestFolder>(nullptr);
  TvxExtendableServerObject::TKeptOption kept;
  struct TStep {
    const char* What;
    std::function<void()> Change;  // nullptr: nothing changes
  };
  const TStep steps[] = {
      {"nothing set", nullptr},
      {"asked again", nullptr},
      {"set on the session", [&] { g.session->OptionSet("Trace", "s1"); }},
      {"asked again", nullptr},
      {"set on the context", [&] { g.context->OptionSet("TRACE", "ctx"); }},
      {"set on the database", [&] { g.database->OptionSet("Trace", "db"); }},
      {"replaced on the database", [&] { g.database->OptionSet("trace", "db2"); }},
      {"set on the cursor", [&] { g.cursor->OptionSet("Trace", "own"); }},
      {"removed on the cursor", [&] { g.cursor->OptionSet("Trace", ""); }},
      {"deleted on the database", [&] { g.database->OptionDelete("Trace"); }},
      {"another name changed", [&] { g.database->OptionSet("Other", "x"); }},
      {"a folder's option", [&] { folder->OptionSet("Trace", "folder"); }},
      {"deleted on the context", [&] { g.context->OptionDelete("Trace"); }},
      {"asked again", nullptr},
  };
  bool first = true;
  for (const TStep& step : steps) {
    if (step.Change) step.Change();
    const int before = g.cursor->ownLookups;
    const int32_t code = g.cursor->esoOptionGetKept("Trace", kept);
    if (!step.Change && !first) {
      EXPECT_EQ(g.cursor->ownLookups, before) << step.What << ": answered from what was kept";
    }
    first = false;
    std::string value;
    const int32_t expected = g.cursor->esoOptionGet("Trace", value);
    EXPECT_EQ(code, expected) << step.What;
    EXPECT_EQ(kept.Value, value) << step.What;
  }
  folder->Free();
}

TEST_F(ServerObjectsTest, ListingAllGivesOwnPairsAndTheParentsOwnPairsOnly) {
  Graph g;
  g.session->OptionSet("S", "1");
  g.database->OptionSet("A", "db");
  g.database->OptionSet("B", "db");
  g.cursor->OptionSet("a", "cursor");
  g.cursor->OptionSet("C", "cursor");
  vxos::TStringList list;
  list.Add("left over");
  ASSERT_EQ(g.cursor->OptionListAll(list), 0);
  EXPECT_EQ(Lines(list), (std::vector<std::string>{"a=cursor", "C=cursor", "B=db"}));
  ASSERT_EQ(g.cursor->OptionListOwn(list), 0);
  EXPECT_EQ(Lines(list), (std::vector<std::string>{"a=cursor", "C=cursor"}));
  ASSERT_EQ(g.session->OptionListAll(list), 0);
  EXPECT_EQ(Lines(list), (std::vector<std::string>{"S=1"}));
}

TEST_F(ServerObjectsTest, EmptyValueRemovesAndDeleteReportsMissingOptions) {
  Graph g;
  TestChild& c = *g.cursor;
  EXPECT_EQ(c.OptionDelete("X"), vxec::ObjectNotFound);  // no list yet
  ASSERT_EQ(c.OptionSet("X", "1"), 0);
  ASSERT_EQ(c.OptionSet("x", "2"), 0);  // replaces, keeps one pair
  ASSERT_EQ(c.OptionSet("Y", "3"), 0);
  ASSERT_EQ(c.OptionSet("Y", ""), 0);  // removes
  vxos::TStringList list;
  c.OptionListOwn(list);
  EXPECT_EQ(Lines(list), (std::vector<std::string>{"x=2"}));
  EXPECT_EQ(c.OptionDelete("X"), 0);
  EXPECT_EQ(c.OptionDelete("X"), vxec::ObjectNotFound);
  c.OptionListOwn(list);
  EXPECT_EQ(list.Count(), 0);
  EXPECT_EQ(c.OptionSet("", "v"), vxec::InvalidParameter);
  EXPECT_EQ(c.OptionSet("a=b", "v"), vxec::InvalidParameter);
  EXPECT_EQ(c.changes, (std::vector<std::string>{"X=1", "x=2", "Y=3", "Y=", "X="}));
}

TEST_F(ServerObjectsTest, PublicOptionOperationsRunInsideTheSessionLock) {
  Graph g;
  ASSERT_EQ(g.cursor->OptionSet("A", "1"), 0);
  EXPECT_EQ(g.session->GetLock()->GetOwner(), 0u);

  // Another thread inside the session: refused with 8455, nothing changed.
  Gate inside, leave;
  std::thread worker([&] {
    g.session->GetLock()->Enter();
    inside.Open();
    leave.Wait();
    g.session->GetLock()->Leave();
  });
  inside.Wait();
  EXPECT_EQ(g.cursor->OptionSet("A", "2"), vxec::IllegalReentry);
  leave.Open();
  worker.join();
  std::string value;
  EXPECT_EQ(g.cursor->OptionGet("A", value), 0);
  EXPECT_EQ(value, "1");

  // The owning thread may call them from inside an operation.
  g.session->GetLock()->Enter();
  EXPECT_EQ(g.cursor->OptionSet("A", "3"), 0);
  g.session->GetLock()->Leave();

  // A permanently failed session refuses every call.
  g.session->GetLock()->MarkFailed(true, true);
  EXPECT_EQ(g.session->cleanups, 1);
  EXPECT_EQ(g.cursor->OptionGet("A", value), vxec::InvalidHandle);
  EXPECT_EQ(g.database->OptionSet("B", "1"), vxec::InvalidHandle);
}

TEST_F(ServerObjectsTest, FolderOptionsAreGuardedByTheirOwnPadlock) {
  TestFolder* folder = vxNewServerObject<TestFolder>(nullptr);
  std::vector<std::thread> writers;
  for (int t = 0; t < 4; ++t)
    writers.emplace_back([&, t] {
      for (int i = 0; i < 200; ++i) {
        std::string name = "T" + std::to_string(t) + "_" + std::to_string(i % 20);
        EXPECT_EQ(folder->OptionSet(name, std::to_string(i)), 0);
        std::string v;
        folder->OptionGet(name, v);
      }
    });
  for (auto& w : writers) w.join();
  vxos::TStringList list;
  folder->OptionListOwn(list);
  EXPECT_EQ(list.Count(), 80);
  folder->Free();
}

TEST_F(ServerObjectsTest, ExtendersHearCreationAndDestructionOfObjectsAndChildren) {
  std::vector<Call> journal;
  int freed = 0;
  TestEngine engine;
  // The engine's creation hook attaches an extender to every object, as a
  // monitor does.
  engine.onCreated = [&](TvxAbstractServerObject* o) {
    new RecordingExtender(nullptr, static_cast<TvxExtendableServerObject*>(o), &journal, &freed);
  };
  TestSession* session = vxNewServerObject<TestSession>(&engine, 0u);
  const void* sessionExt = session->FindExtender<RecordingExtender>();
  TestChild* child = vxNewServerObject<TestChild>(session, 0u);
  const void* childExt = child->FindExtender<RecordingExtender>();
  ASSERT_EQ(journal.size(), 3u);
  EXPECT_EQ(journal[0].extender, sessionExt);
  EXPECT_EQ(journal[0].action, vxeaObjectCreated);
  EXPECT_FALSE(journal[0].before);
  EXPECT_EQ(journal[1].extender, childExt);
  EXPECT_EQ(journal[1].action, vxeaObjectCreated);
  EXPECT_EQ(journal[2].extender, sessionExt);
  EXPECT_EQ(journal[2].action, vxeaChildCreated);
  EXPECT_EQ(journal[2].argument, static_cast<TvxObject*>(child));

  journal.clear();
  child->Free();
  ASSERT_EQ(journal.size(), 2u);
  EXPECT_EQ(journal[0].extender, childExt);
  EXPECT_EQ(journal[0].action, vxeaObjectDestroyed);
  EXPECT_TRUE(journal[0].before);
  EXPECT_EQ(journal[1].extender, sessionExt);
  EXPECT_EQ(journal[1].action, vxeaChildDestroyed);
  EXPECT_EQ(journal[1].argument, static_cast<TvxObject*>(child));
  EXPECT_EQ(freed, 1);  // the child's extender went with it
  EXPECT_EQ(engine.destroyed.size(), 1u);
  EXPECT_EQ(engine.destroyed[0], child);

  session->Free();
  EXPECT_EQ(freed, 2);
  EXPECT_EQ(engine.destroyed.size(), 2u);
}

TEST_F(ServerObjectsTest, ExtendersAreToldInOrderAndTheFirstVetoWins) {
  std::vector<Call> journal;  // outlives the objects that write to it
  Graph g;
  auto* first = new RecordingExtender(nullptr, g.cursor, &journal);
  auto* second = new RecordingExtender(nullptr, g.cursor, &journal);
  auto* third = new RecordingExtender(nullptr, g.cursor, &journal);
  EXPECT_EQ(g.cursor->ExtenderCount(), 3);

  EXPECT_EQ(g.cursor->esoNotifyExtenders(vxeaRecordInsert, true), 0);
  ASSERT_EQ(journal.size(), 3u);
  EXPECT_EQ(journal[0].extender, first);
  EXPECT_EQ(journal[1].extender, second);
  EXPECT_EQ(journal[2].extender, third);

  journal.clear();
  second->answer = 10233;
  EXPECT_EQ(g.cursor->esoNotifyExtenders(vxeaRecordInsert, true), 10233);
  EXPECT_EQ(journal.size(), 2u);  // the third is not asked

  // Exceptions of extenders become their answers.
  journal.clear();
  second->answer = 0;
  second->onNotify = [](uint8_t, bool) -> int32_t { throw EvxBaseException::CreateCode(8706); };
  EXPECT_EQ(g.cursor->esoNotifyExtenders(vxeaRecordModify, false), 8706);
  second->onNotify = [](uint8_t, bool) -> int32_t { throw std::runtime_error("boom"); };
  const int before = g.engine.conversions;
  EXPECT_EQ(g.cursor->esoNotifyExtenders(vxeaRecordModify, false), vxec::UnexpectedException);
  EXPECT_EQ(g.engine.conversions, before + 1);  // through the engine

  // Detaching an extender (freeing it) removes it from the walk.
  delete second;
  journal.clear();
  EXPECT_EQ(g.cursor->esoNotifyExtenders(vxeaRecordDelete, true), 0);
  EXPECT_EQ(journal.size(), 2u);
  EXPECT_EQ(g.cursor->ExtenderCount(), 2);
}

TEST_F(ServerObjectsTest, FindExtenderAnswersTheFirstOfAClassOrDerived) {
  std::vector<Call> journal;  // outlives the objects that write to it
  Graph g;
  EXPECT_EQ(g.cursor->FindExtender<RecordingExtender>(), nullptr);
  auto* plain = new RecordingExtender(nullptr, g.cursor, &journal);
  auto* derived = new DerivedExtender(nullptr, g.cursor, &journal);
  EXPECT_EQ(g.cursor->FindExtender<RecordingExtender>(), plain);
  EXPECT_EQ(g.cursor->FindExtender<DerivedExtender>(), derived);
  EXPECT_EQ(g.cursor->FindExtender(TvxBaseEngineExtender::ClassInfo()), plain);
}

TEST_F(ServerObjectsTest, AVetoAtConstructionRaisesTheEnginesExceptionAndFreesTheObject) {
  std::vector<Call> journal;
  int freed = 0;
  TestEngine engine;
  TestSession* session = vxNewServerObject<TestSession>(&engine, 0u);
  auto* sessionExt = new RecordingExtender(nullptr, session, &journal, &freed);
  sessionExt->onNotify = [](uint8_t action, bool) { return action == vxeaChildCreated ? 10506 : 0; };

  int32_t code = 0;
  try {
    vxNewServerObject<TestChild>(session, 0u);
  } catch (const EvxServerException& e) {
    code = e.GetErrorCode();
  }
  EXPECT_EQ(code, 10506);
  ASSERT_EQ(engine.created.size(), 2u);
  ASSERT_EQ(engine.destroyed.size(), 1u);
  EXPECT_EQ(engine.destroyed[0], engine.created[1]);  // the refused child is gone
  ASSERT_EQ(journal.size(), 2u);
  EXPECT_EQ(journal[0].action, vxeaChildCreated);
  EXPECT_EQ(journal[1].action, vxeaChildDestroyed);
  TvxAbstractServerObject* found = nullptr;
  EXPECT_EQ(TvxAbstractServerObject::CheckHandle(TvxAbstractServerObject::ClassInfo(), session, engine.created[1],
                                                 found),
            vxec::InvalidHandle);
  session->Free();
  EXPECT_EQ(freed, 1);
}

TEST_F(ServerObjectsTest, ShutdownReachesEveryExtenderAndSwallowsTheirFailures) {
  std::vector<Call> journal;  // outlives the objects that write to it
  Graph g;
  struct Failing : RecordingExtender {
    using RecordingExtender::RecordingExtender;
    void Shutdown() override {
      ++shutdowns;
      throw EvxBaseException::CreateCode(8706);
    }
  };
  auto* a = new Failing(nullptr, g.cursor, &journal);
  auto* b = new RecordingExtender(nullptr, g.cursor, &journal);
  g.cursor->Shutdown();
  EXPECT_EQ(a->shutdowns, 1);
  EXPECT_EQ(b->shutdowns, 1);
}

TEST_F(ServerObjectsTest, FreeingFromInsideTheDestructionIsHarmless) {
  std::vector<Call> journal;
  TestEngine engine;
  TestSession* session = vxNewServerObject<TestSession>(&engine, 0u);
  TestChild* child = vxNewServerObject<TestChild>(session, 0u);
  auto* ext = new RecordingExtender(nullptr, child, &journal);
  ext->onNotify = [child](uint8_t action, bool) {
    if (action == vxeaObjectDestroyed) child->Free();
    return 0;
  };
  child->Free();
  EXPECT_EQ(engine.destroyed.size(), 1u);
  session->Free();
}

TEST_F(ServerObjectsTest, MonitorsKeepTheirExtendersUntilEitherSideGoes) {
  std::vector<Call> journal;  // outlives the objects that write to it
  Graph g;
  auto* monitor = new TvxBaseEngineMonitor();
  new RecordingExtender(monitor, g.cursor, &journal);
  auto* onDatabase = new RecordingExtender(monitor, g.database, &journal);
  EXPECT_EQ(monitor->ExtenderCount(), 2);
  TvxAbstractServerObject::Free(g.cursor);
  g.cursor = nullptr;
  EXPECT_EQ(monitor->ExtenderCount(), 1);
  monitor->Free();
  EXPECT_EQ(onDatabase->GetMonitor(), nullptr);
  EXPECT_EQ(g.database->ExtenderCount(), 1);
}

TEST_F(ServerObjectsTest, HandlesAreValidatedThroughTheRegistryOfLiveObjects) {
  Graph g;
  TestEngine otherEngine;
  TestSession* other = vxNewServerObject<TestSession>(&otherEngine, 0u);
  OtherChild* stranger = vxNewServerObject<OtherChild>(other, 0u);
  TestChild* doomed = vxNewServerObject<TestChild>(g.database, 0u);
  const void* freedHandle = doomed;
  doomed->Free();
  int onStack = 0;

  struct Case {
    const char* what;
    const TvxClassInfo& cls;
    const TvxAbstractSession* session;
    const void* pointer;
    int32_t code;
  };
  const Case cases[] = {
      {"cursor of its session", TestChild::ClassInfo(), g.session, g.cursor, 0},
      {"as a base class", TvxAbstractTimeoutObject::ClassInfo(), g.session, g.cursor, 0},
      {"session has no session", TestSession::ClassInfo(), nullptr, g.session, 0},
      {"session given a session", TestSession::ClassInfo(), g.session, g.session, vxec::InvalidHandle},
      {"other session's object", OtherChild::ClassInfo(), g.session, stranger, vxec::InvalidHandle},
      {"wrong class", OtherChild::ClassInfo(), g.session, g.cursor, vxec::InvalidHandle},
      {"freed object", TestChild::ClassInfo(), g.session, freedHandle, vxec::InvalidHandle},
      {"not an object", TestChild::ClassInfo(), g.session, &onStack, vxec::InvalidHandle},
      {"null", TestChild::ClassInfo(), g.session, nullptr, vxec::InvalidHandle},
  };
  for (const auto& c : cases) {
    TvxAbstractServerObject* object = reinterpret_cast<TvxAbstractServerObject*>(1);
    EXPECT_EQ(TvxAbstractServerObject::CheckHandle(c.cls, c.session, c.pointer, object), c.code) << c.what;
    EXPECT_EQ(object, c.code == 0 ? c.pointer : nullptr) << c.what;
  }
  TestChild* typed = nullptr;
  EXPECT_EQ(TvxAbstractServerObject::CheckHandleOf(g.session, g.cursor, typed), 0);
  EXPECT_EQ(typed, g.cursor);
  stranger->Free();
  other->Free();
}

TEST_F(ServerObjectsTest, UseCountAndThreadPriorityDefaults) {
  Graph g;
  EXPECT_EQ(g.cursor->IncUseCount(), g.cursor);
  g.cursor->IncUseCount();
  g.cursor->DecUseCount();
  EXPECT_EQ(g.cursor->GetUseCount(), 1);
  EXPECT_EQ(g.cursor->GetThreadPriority(), 0);
  g.cursor->SetTimeout(250);
  EXPECT_EQ(g.cursor->GetTimeout(), 250u);
}

}  // namespace
