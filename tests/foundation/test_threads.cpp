// Tests of vxllThreads.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <latch>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "vxllStartup.h"
#include "vxllThreads.h"

namespace {

using vxos::WM_USER;

class ThreadsTest : public ::testing::Test {
 protected:
  void SetUp() override { vxFoundationStartup(); }
};

// A log that several threads write to.
struct TLog {
  std::mutex M;
  std::vector<std::string> Lines;
  void Add(std::string s) {
    std::lock_guard<std::mutex> g(M);
    Lines.push_back(std::move(s));
  }
  std::vector<std::string> Get() {
    std::lock_guard<std::mutex> g(M);
    return Lines;
  }
};

// ---- TvxThread --------------------------------------------------------------------------------

class TWorker : public TvxThread {
  VX_CLASS_INFO(TWorker, TvxThread)
 public:
  TWorker(bool suspended, std::function<void(TWorker&)> body) : TvxThread(suspended, TThreadPriority::tpNormal), body_(std::move(body)) {}
  std::vector<std::string> handled;

 protected:
  void InnerExecute() override {
    if (body_) body_(*this);
  }
  void HandleException(const std::exception& e) override { handled.push_back(e.what()); }

 private:
  std::function<void(TWorker&)> body_;
};

TEST_F(ThreadsTest, TerminationEventRunsInTheEndingThread) {
  uint32_t ranOn = 0;
  bool finishedThen = false;
  TvxThreadPtr<TWorker> t(vxCreateThread<TWorker>(true, nullptr));
  t->OnTerminate = [&](TvxThread* sender) {
    ranOn = vxos::GetCurrentThreadId();
    finishedThen = sender->GetFinished();
  };
  t->Start();
  t->WaitFor();
  EXPECT_NE(ranOn, 0u);
  EXPECT_EQ(ranOn, t->GetThreadId());
  EXPECT_NE(ranOn, vxos::GetCurrentThreadId());
  EXPECT_TRUE(finishedThen);
  EXPECT_EQ(t->GetThreadName(), "TWorker") << "named after its class";
}

TEST_F(ThreadsTest, ExceptionsOfTheWorkGoToHandleExceptionOthersAreKept) {
  TvxThreadPtr<TWorker> a(vxCreateThread<TWorker>(false, [](TWorker& w) { w.ErrorCode(8706); }));
  a->WaitFor();
  ASSERT_EQ(a->handled.size(), 1u);
  EXPECT_NE(a->handled[0].find("8706"), std::string::npos);
  EXPECT_FALSE(a->GetFatalException());

  // Outside the std::exception family: kept as the fatal exception; the
  // process goes on.
  TvxThreadPtr<TWorker> b(vxCreateThread<TWorker>(false, [](TWorker&) { throw 42; }));
  b->WaitFor();
  EXPECT_TRUE(b->handled.empty());
  ASSERT_TRUE(b->GetFatalException());
  try {
    std::rethrow_exception(b->GetFatalException());
  } catch (int v) {
    EXPECT_EQ(v, 42);
  }
}

TEST_F(ThreadsTest, SuspendedThreadRunsOnlyAfterStartAndNotWhenTerminatedFirst) {
  std::atomic<int> runs{0};
  TvxThreadPtr<TWorker> t(vxCreateThread<TWorker>(true, [&](TWorker&) { ++runs; }));
  EXPECT_TRUE(t->GetSuspended());
  EXPECT_EQ(t->GetThreadId(), 0u);
  EXPECT_EQ(t->WaitFor(), 0) << "waiting for a thread never started returns";
  t->Start();
  EXPECT_NE(t->GetThreadId(), 0u);
  t->WaitFor();
  EXPECT_EQ(runs, 1);

  TvxThreadPtr<TWorker> u(vxCreateThread<TWorker>(true, [&](TWorker&) { ++runs; }));
  u->Terminate();
  u->Start();
  u->WaitFor();
  EXPECT_EQ(runs, 1);
  EXPECT_TRUE(u->GetFinished());

  // Never started: freed without running.
  TvxThreadPtr<TWorker> never(vxCreateThread<TWorker>(true, [&](TWorker&) { ++runs; }));
  never.reset();
  EXPECT_EQ(runs, 1);
}

// A thread that frees itself waits until its creator is done with it; the
// sanitizer build reports a leak or a double free.
TEST_F(ThreadsTest, FreeOnTerminateFreesTheObject) {
  struct TSelfFreeing : TvxThread {
    std::latch* gone;
    explicit TSelfFreeing(std::latch* g) : TvxThread(false, TThreadPriority::tpLower), gone(g) { SetFreeOnTerminate(true); }
    ~TSelfFreeing() override { gone->count_down(); }
  };
  std::latch gone(3);
  for (int n = 0; n < 3; ++n) vxCreateThread<TSelfFreeing>(&gone);
  gone.wait();
}

TEST_F(ThreadsTest, ErrorsRaiseTheThreadsExceptionClass) {
  TvxThreadPtr<TvxThread> plain(new TvxThread(true, TThreadPriority::tpNormal));
  TvxThreadPtr<TvxInitThread> init(new TvxInitThread(TThreadPriority::tpNormal));      // never started
  TvxThreadPtr<TvxMessageThread> msg(new TvxMessageThread(TThreadPriority::tpNormal));  // never started
  struct Case {
    TvxThread* thread;
    const char* cls;
  } cases[] = {{plain.get(), "EvxThread"}, {init.get(), "EvxInitThread"}, {msg.get(), "EvxMessageThread"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.cls);
    EXPECT_NO_THROW(c.thread->Check(0));
    try {
      c.thread->Check(8706);
      ADD_FAILURE();
    } catch (const EvxThread& e) {
      EXPECT_STREQ(e.ClassName(), c.cls);
      EXPECT_EQ(e.GetErrorCode(), 8706);
    }
    try {
      c.thread->Error("went wrong");
    } catch (const EvxThread& e) {
      EXPECT_STREQ(e.ClassName(), c.cls);
      EXPECT_EQ(e.GetErrorCode(), 0);
      EXPECT_EQ(e.GetRawMessage(), "went wrong");
    }
    try {
      c.thread->ErrorCode(9986);
    } catch (const EvxThread& e) {
      EXPECT_STREQ(e.ClassName(), c.cls);
      EXPECT_EQ(e.GetErrorCode(), 9986);
    }
  }
}

// ---- TvxInitThread -------------------------------------------------------------------------------

struct TInitFailure : std::runtime_error {
  TInitFailure() : std::runtime_error("x") {}
};
const void* g_thrownAt = nullptr;

class TStepThread : public TvxInitThread {
 public:
  TStepThread(TLog* log, bool failInit, bool failRun)
      : TvxInitThread(TThreadPriority::tpNormal), log_(log), failInit_(failInit), failRun_(failRun) {}
  std::vector<std::string> handled;

 protected:
  void InitializeThread() override {
    // Slow, so that a creator that did not wait would see no "init" yet.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    log_->Add("init");
    if (failInit_) {
      try {
        throw TInitFailure();
      } catch (TInitFailure& e) {
        g_thrownAt = &e;
        throw;
      }
    }
  }
  void Run() override {
    log_->Add("run");
    if (failRun_) throw std::runtime_error("run failed");
  }
  void FinalizeThread() override { log_->Add("final"); }
  void HandleException(const std::exception& e) override { handled.push_back(e.what()); }

 private:
  TLog* log_;
  bool failInit_, failRun_;
};

TEST_F(ThreadsTest, CreatorWaitsForInitialisationThenRunAndFinalizeFollow) {
  TLog log;
  TvxThreadPtr<TStepThread> t(vxCreateThread<TStepThread>(&log, false, false));
  ASSERT_FALSE(log.Get().empty()) << "the creator went on before the initialisation";
  EXPECT_EQ(log.Get()[0], "init");
  t->WaitFor();
  EXPECT_EQ(log.Get(), (std::vector<std::string>{"init", "run", "final"}));
}

TEST_F(ThreadsTest, FinalizeFollowsARunThatRaises) {
  TLog log;
  TvxThreadPtr<TStepThread> t(vxCreateThread<TStepThread>(&log, false, true));
  t->WaitFor();
  EXPECT_EQ(log.Get(), (std::vector<std::string>{"init", "run", "final"}));
  EXPECT_EQ(t->handled, (std::vector<std::string>{"run failed"}));
}

// The initialisation error reaches the creator as the very exception object
// the thread raised, whether the creator is the main thread (which waits
// serving sent messages) or another thread (plain wait); Run never runs.
TEST_F(ThreadsTest, InitialisationErrorIsRaisedAgainInTheCreator) {
  for (bool fromMain : {true, false}) {
    SCOPED_TRACE(fromMain ? "main thread creates" : "other thread creates");
    TLog log;
    g_thrownAt = nullptr;
    const void* caughtAt = nullptr;
    std::string what;
    auto create = [&] {
      try {
        vxCreateThread<TStepThread>(&log, true, false);
      } catch (TInitFailure& e) {
        caughtAt = &e;
        what = e.what();
      }
    };
    if (fromMain)
      create();
    else
      std::thread(create).join();
    ASSERT_NE(caughtAt, nullptr);
    EXPECT_EQ(caughtAt, g_thrownAt);
    EXPECT_EQ(what, "x");
    EXPECT_EQ(log.Get(), (std::vector<std::string>{"init"}));
  }
}

// The main thread waiting for an initialisation keeps delivering messages
// that other threads send it: here the initialisation itself needs one.
TEST_F(ThreadsTest, MainThreadServesSentMessagesWhileWaitingForInit) {
  ASSERT_TRUE(vxIsMainThread());
  uint32_t servedOn = 0;
  vxos::THwnd mainWindow = vxos::CreateMessageWindow([&](vxos::THwnd, uint32_t, uintptr_t wp, intptr_t) -> intptr_t {
    servedOn = vxos::GetCurrentThreadId();
    return static_cast<intptr_t>(wp) * 3;
  });
  struct TAsking : TvxInitThread {
    vxos::THwnd target;
    intptr_t answer = 0;
    explicit TAsking(vxos::THwnd t) : TvxInitThread(TThreadPriority::tpNormal), target(t) {}
    void InitializeThread() override { answer = vxos::SendMessage(target, WM_USER, 5, 0); }
  };
  TvxThreadPtr<TAsking> t(vxCreateThread<TAsking>(mainWindow));
  EXPECT_EQ(t->answer, 15);
  EXPECT_EQ(servedOn, vxos::GetCurrentThreadId());
  vxos::DestroyMessageWindow(mainWindow);
}

// ---- TvxMessageThread ---------------------------------------------------------------------------------

// Window hooks as the client layer's platform unit installs them: a message
// window whose procedure hands each message to the thread's method.
class WindowHooks {
 public:
  WindowHooks() {
    vxAllocateUtilWindowHook = [this](TvxWndMethod method, TvxThread* thread) {
      vxos::THwnd h = vxos::CreateMessageWindow([method](vxos::THwnd, uint32_t m, uintptr_t w, intptr_t l) -> intptr_t {
        TvxMessage msg{m, w, l, 0};
        method(msg);
        return msg.Result;
      });
      std::lock_guard<std::mutex> g(m_);
      allocated_.push_back({h, thread});
      return h;
    };
    vxDeallocateUtilWindowHook = [this](vxos::THwnd h) {
      std::lock_guard<std::mutex> g(m_);
      released_.push_back(h);
      vxos::DestroyMessageWindow(h);
    };
  }
  ~WindowHooks() {
    vxAllocateUtilWindowHook = nullptr;
    vxDeallocateUtilWindowHook = nullptr;
  }
  std::vector<std::pair<vxos::THwnd, TvxThread*>> Allocated() {
    std::lock_guard<std::mutex> g(m_);
    return allocated_;
  }
  std::vector<vxos::THwnd> Released() {
    std::lock_guard<std::mutex> g(m_);
    return released_;
  }

 private:
  std::mutex m_;
  std::vector<std::pair<vxos::THwnd, TvxThread*>> allocated_;
  std::vector<vxos::THwnd> released_;
};

class TEchoThread : public TvxMessageThread {
 public:
  TEchoThread() : TvxMessageThread(TThreadPriority::tpHigher) {}
  TLog log;
  std::atomic<int> idles{0};
  std::atomic<uint32_t> handledOn{0};
  std::latch processed{1};

 protected:
  void DispatchMessage(TvxMessage& m) override {
    handledOn = vxos::GetCurrentThreadId();
    switch (m.Msg) {
      case WM_USER + 1:
        m.Result = static_cast<intptr_t>(m.WParam) + m.LParam;
        break;
      default:
        TvxMessageThread::DispatchMessage(m);
    }
  }
  void BeforeDispatch(const vxos::TMsg& msg, bool& handled) override {
    log.Add("before " + std::to_string(msg.Message - WM_USER) + (msg.Hwnd ? " window" : " thread"));
    if (msg.Message == WM_USER + 3) handled = true;
    if (msg.Message == WM_USER + 4) throw std::runtime_error("before failed");
    if (msg.Message == WM_USER + 5) {
      handled = true;
      processed.count_down();
    }
  }
  void AfterDispatch(const vxos::TMsg& msg, intptr_t result) override {
    log.Add("after " + std::to_string(msg.Message - WM_USER) + " = " + std::to_string(result));
  }
  void Idle(const vxos::TMsg&, bool& wait) override {
    if (++idles == 1) {
      wait = true;
      throw std::runtime_error("idle failed");
    }
  }
  void HandleException(const std::exception& e) override { log.Add(std::string("handled ") + e.what()); }
  void FinalizeThread() override { log.Add("final"); }
};

TEST_F(ThreadsTest, MessageThreadFailsWithoutTheWindowHook) {
  ASSERT_FALSE(vxAllocateUtilWindowHook);
  for (bool fromMain : {true, false}) {
    SCOPED_TRACE(fromMain ? "main thread creates" : "other thread creates");
    std::string raw, cls;
    int32_t code = -1;
    auto create = [&] {
      try {
        vxCreateThread<TvxMessageThread>(TThreadPriority::tpNormal);
      } catch (const EvxBaseException& e) {
        raw = e.GetRawMessage();
        cls = e.ClassName();
        code = e.GetErrorCode();
      }
    };
    if (fromMain)
      create();
    else
      std::thread(create).join();
    EXPECT_EQ(raw, "A platform implementation unit such as vxpvPlatformImplementation must be linked into the program.");
    EXPECT_EQ(cls, "EvxMessageThread");
    EXPECT_EQ(code, 0);
  }
}

TEST_F(ThreadsTest, MessageThreadServesItsWindowAndQueue) {
  WindowHooks hooks;
  TvxThreadPtr<TEchoThread> t(vxCreateThread<TEchoThread>());
  vxos::THwnd window = t->GetWindow();
  ASSERT_NE(window, 0u);
  ASSERT_EQ(hooks.Allocated().size(), 1u);
  EXPECT_EQ(hooks.Allocated()[0].second, t.get());
  EXPECT_EQ(vxos::GetWindowThreadId(window), t->GetThreadId());

  EXPECT_EQ(t->SendMessage(WM_USER + 1, 40, 2), 42);
  EXPECT_EQ(t->handledOn, t->GetThreadId());
  EXPECT_EQ(t->SendMessage(WM_USER + 9, 1, 1), 0) << "unhandled: the default window procedure's answer";

  ASSERT_TRUE(vxos::PostMessage(window, WM_USER + 1, 1, 2));  // through the window
  ASSERT_TRUE(t->PostMessage(WM_USER + 2, 0, 0));             // to the thread's queue
  ASSERT_TRUE(t->PostMessage(WM_USER + 3, 0, 0));             // marked handled by BeforeDispatch
  ASSERT_TRUE(t->PostMessage(WM_USER + 4, 0, 0));             // BeforeDispatch raises
  ASSERT_TRUE(t->PostMessage(WM_USER + 5, 0, 0));             // the last: opens the gate
  t->processed.wait();
  // StopAndWait marks the thread terminated at once, so only messages
  // taken before that are handled.
  t->StopAndWait();

  std::vector<std::string> expect{"before 1 window", "after 1 = 3",      "before 2 thread",
                                  "after 2 = 0",     "before 3 thread",  "before 4 thread",
                                  "handled before failed", "after 4 = 0", "before 5 thread", "final"};
  std::vector<std::string> got;
  for (auto& line : t->log.Get())
    if (line != "handled idle failed") got.push_back(line);
  EXPECT_EQ(got, expect);
  EXPECT_GE(t->idles, 1);
  EXPECT_TRUE(t->GetTerminated());
  EXPECT_EQ(hooks.Released(), (std::vector<vxos::THwnd>{window}));
  EXPECT_EQ(t->GetWindow(), 0u);
  EXPECT_EQ(t->SendMessage(WM_USER + 1, 1, 1), 0) << "no window any more";
  t->StopAndWait();  // already terminated: returns at once
  EXPECT_FALSE(t->PostMessage(WM_USER, 0, 0)) << "the ended thread has no queue";
}

TEST_F(ThreadsTest, FreeingAMessageThreadStopsIt) {
  WindowHooks hooks;
  TEchoThread* t = vxCreateThread<TEchoThread>();
  vxos::THwnd window = t->GetWindow();
  t->Free();
  EXPECT_EQ(hooks.Released(), (std::vector<vxos::THwnd>{window}));
  EXPECT_FALSE(vxos::IsWindow(window));

  // Terminated without a wake-up, then freed: freeing still wakes it.
  TEchoThread* u = vxCreateThread<TEchoThread>();
  u->Terminate();
  u->Free();
  EXPECT_EQ(hooks.Released().size(), 2u);
}

// ---- the main thread -----------------------------------------------------------------------------

TEST_F(ThreadsTest, RunInMainThread) {
  ASSERT_TRUE(vxIsMainThread());
  uint32_t main = vxos::GetCurrentThreadId();
  uint32_t ranOn = 0;
  vxRunInMainThread([&] { ranOn = vxos::GetCurrentThreadId(); });
  EXPECT_EQ(ranOn, main) << "directly in the main thread";

  // From a thread: the main thread runs it while it waits for that thread.
  ranOn = 0;
  bool otherIsMain = true;
  TvxThreadPtr<TWorker> t(vxCreateThread<TWorker>(false, [&](TWorker&) {
    otherIsMain = vxIsMainThread();
    vxRunInMainThread([&] { ranOn = vxos::GetCurrentThreadId(); });
    vxRunInMainThread([] { throw std::runtime_error("in main"); });  // raised again here
  }));
  t->WaitFor();
  EXPECT_FALSE(otherIsMain);
  EXPECT_EQ(ranOn, main);
  EXPECT_EQ(t->handled, (std::vector<std::string>{"in main"}));

  // From a plain thread: the main thread drains the queue in vxCheckSynchronize.
  ranOn = 0;
  std::atomic<bool> done{false};
  std::thread plain([&] {
    EXPECT_FALSE(vxCheckSynchronize(0)) << "not the main thread";
    vxRunInMainThread([&] { ranOn = vxos::GetCurrentThreadId(); });
    done = true;
  });
  while (!done) vxCheckSynchronize(10);
  plain.join();
  EXPECT_EQ(ranOn, main);
  EXPECT_FALSE(vxCheckSynchronize(0)) << "nothing left";
}

// ---- priorities and optional routines ----------------------------------------------------------------

TEST_F(ThreadsTest, PriorityIdentifiers) {
  struct Case {
    TvxThreadPriority value;
    const char* ident;
  } cases[] = {{-15, "IDLE"},        {-2, "LOWEST"},  {-1, "BELOW_NORMAL"}, {0, "NORMAL"},
               {1, "ABOVE_NORMAL"}, {2, "HIGHEST"}, {15, "TIME_CRITICAL"}};
  for (const Case& c : cases) {
    std::string ident;
    TvxThreadPriority value = 99;
    EXPECT_TRUE(vxThreadPriorityToIdent(c.value, ident));
    EXPECT_EQ(ident, c.ident);
    EXPECT_TRUE(vxIdentToThreadPriority(c.ident, value));
    EXPECT_EQ(value, c.value);
  }
  TvxThreadPriority value = 99;
  std::string ident;
  EXPECT_TRUE(vxIdentToThreadPriority("time_critical", value));
  EXPECT_EQ(value, 15);
  EXPECT_FALSE(vxIdentToThreadPriority("REALTIME", value));
  EXPECT_FALSE(vxThreadPriorityToIdent(3, ident));
  vxShutdown();
  EXPECT_FALSE(vxIdentToThreadPriority("NORMAL", value)) << "the table goes with the unit";
  EXPECT_FALSE(vxIsMainThread());
  vxFoundationStartup();
  EXPECT_TRUE(vxIdentToThreadPriority("NORMAL", value));
}

TEST_F(ThreadsTest, ThreadRecordsItsCreationPriority) {
  for (auto [tp, os] : {std::pair{TThreadPriority::tpIdle, -15}, std::pair{TThreadPriority::tpLower, -1},
                        std::pair{TThreadPriority::tpNormal, 0}, std::pair{TThreadPriority::tpTimeCritical, 15}}) {
    int32_t seen = 99;
    struct TProbe : TvxThread {
      int32_t* seen;
      TProbe(TThreadPriority p, int32_t* s) : TvxThread(false, p), seen(s) {}
      void InnerExecute() override { *seen = vxos::GetThreadPriority(); }
    };
    TvxThreadPtr<TProbe> t(vxCreateThread<TProbe>(tp, &seen));
    t->WaitFor();
    EXPECT_EQ(seen, os);
    EXPECT_EQ(t->GetPriority(), tp);
  }
}

TEST_F(ThreadsTest, OptionalSystemRoutinesAreUnset) {
  EXPECT_EQ(vxBindIoCompletionCallback, nullptr);
  EXPECT_EQ(vxQueueUserWorkItem, nullptr);
  EXPECT_EQ(vxCreateTimerQueueTimer, nullptr);
  EXPECT_EQ(vxDeleteTimerQueueTimer, nullptr);
}

// ---- session notifications -----------------------------------------------------------------------------

struct TNotifier final : IvxSessionNotifier {
  std::atomic<int> refs{0};
  std::atomic<int> notified{0};
  std::function<void()> onNotify;
  int32_t QueryInterface(const TvxGuid&, void** obj) override {
    *obj = nullptr;
    return VX_E_NOINTERFACE;
  }
  int32_t AddRef() override { return ++refs; }
  int32_t Release() override { return --refs; }
  void Notify() override {
    ++notified;
    if (onNotify) onNotify();
  }
};

TEST(SessionNotifications, HandlesCarryOwnerItemTickAndChecksum) {
  TNotifier n;  // outlives the list, whose destructor notifies it
  TvxSessionNotifications list;
  TvxSessionNotifierHandle h;
  h.Owner = &list;  // overwritten
  list.AddNotifier(nullptr, h);
  EXPECT_TRUE(h.IsEmpty());

  list.AddNotifier(&n, h);
  EXPECT_EQ(h.Owner, &list);
  ASSERT_NE(h.Item, nullptr);
  EXPECT_EQ(h.TickCount, h.Item->TickCount);
  EXPECT_EQ(h.Checksum, reinterpret_cast<uintptr_t>(h.Owner) ^ reinterpret_cast<uintptr_t>(h.Item) ^ h.TickCount);
  EXPECT_EQ(n.refs, 1) << "the item holds the notifier";
  EXPECT_EQ(list.Count(), 1);
}

TEST(SessionNotifications, RemoveIgnoresHandlesThatDoNotMatch) {
  TNotifier a, b;
  TvxSessionNotifications list, other;
  TvxSessionNotifierHandle ha, hb;
  list.AddNotifier(&a, ha);
  other.AddNotifier(&b, hb);
  auto withChecksum = [](TvxSessionNotifierHandle h) {
    h.Checksum = reinterpret_cast<uintptr_t>(h.Owner) ^ reinterpret_cast<uintptr_t>(h.Item) ^ h.TickCount;
    return h;
  };
  TvxSessionNotifierHandle altered = ha, wrongTick = ha, foreignItem = ha, foreignOwner = hb;
  altered.Checksum ^= 1;
  wrongTick.TickCount += 1;
  foreignItem.Item = hb.Item;
  struct Case {
    const char* what;
    TvxSessionNotifierHandle h;
  } cases[] = {{"empty", TvxSessionNotifierHandle{}},
               {"altered checksum", altered},
               {"tick count differs", withChecksum(wrongTick)},
               {"item of another list", withChecksum(foreignItem)},
               {"handle of another list", foreignOwner}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    list.RemoveNotifier(c.h);
    EXPECT_EQ(list.Count(), 1);
    EXPECT_EQ(other.Count(), 1);
    EXPECT_EQ(a.refs, 1);
  }
  list.RemoveNotifier(ha);
  EXPECT_EQ(list.Count(), 0);
  EXPECT_EQ(a.refs, 0);
  list.RemoveNotifier(ha);  // already removed: nothing
  list.NotifyAll();
  EXPECT_EQ(a.notified, 0);
}

TEST(SessionNotifications, NotifyAllCallsEachOnceInOrderAndEmptiesTheList) {
  TNotifier n[4];
  TvxSessionNotifications list;
  TvxSessionNotifierHandle h[4];
  std::vector<int> order;
  for (int i = 0; i < 4; ++i) {
    n[i].onNotify = [&order, i] {
      order.push_back(i);
      if (i == 1) throw std::runtime_error("swallowed");
    };
    list.AddNotifier(&n[i], h[i]);
  }
  list.NotifyAll();
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3}));
  for (auto& x : n) {
    EXPECT_EQ(x.notified, 1);
    EXPECT_EQ(x.refs, 0);
  }
  EXPECT_EQ(list.Count(), 0);
  list.RemoveNotifier(h[2]);  // an old handle: nothing
  list.NotifyAll();
  for (auto& x : n) EXPECT_EQ(x.notified, 1);
}

// A notifier may change the list while it is being notified: one removed
// then is not notified, one added then is.
TEST(SessionNotifications, NotifiersMayChangeTheListDuringNotifyAll) {
  TNotifier a, b, c, late;
  TvxSessionNotifications list;
  TvxSessionNotifierHandle ha, hb, hc, hl;
  a.onNotify = [&] { list.RemoveNotifier(hb); };
  c.onNotify = [&] { list.AddNotifier(&late, hl); };
  list.AddNotifier(&a, ha);
  list.AddNotifier(&b, hb);
  list.AddNotifier(&c, hc);
  list.NotifyAll();
  EXPECT_EQ(a.notified, 1);
  EXPECT_EQ(b.notified, 0);
  EXPECT_EQ(c.notified, 1);
  EXPECT_EQ(late.notified, 1);
  EXPECT_EQ(a.refs + b.refs + c.refs + late.refs, 0);
}

TEST(SessionNotifications, DestructorNotifiesTheRest) {
  TNotifier a;
  {
    TvxSessionNotifications list;
    TvxSessionNotifierHandle h;
    list.AddNotifier(&a, h);
  }
  EXPECT_EQ(a.notified, 1);
  EXPECT_EQ(a.refs, 0);
}

TEST(SessionNotifications, AggregatedObjectLeavesCountingToItsController) {
  struct TController final : IvxUnknown {
    int refs = 0;
    IvxSessionNotifications* inner = nullptr;
    int32_t QueryInterface(const TvxGuid& iid, void** obj) override {
      if (iid == IID_IvxSessionNotifications) {
        *obj = inner;
        ++refs;
        return VX_S_OK;
      }
      *obj = nullptr;
      return VX_E_NOINTERFACE;
    }
    int32_t AddRef() override { return ++refs; }
    int32_t Release() override { return --refs; }
  } controller;
  TvxSessionNotifications list(&controller);
  controller.inner = &list;
  EXPECT_EQ(list.AddRef(), 1);
  EXPECT_EQ(list.Release(), 0);
  void* obj = nullptr;
  EXPECT_EQ(list.QueryInterface(IID_IvxSessionNotifications, &obj), VX_S_OK);
  EXPECT_EQ(obj, static_cast<IvxSessionNotifications*>(&list));
  EXPECT_EQ(list.QueryInterface(IID_IvxSessionNotifier, &obj), VX_E_NOINTERFACE);

  TvxSessionNotifications alone;
  EXPECT_EQ(alone.AddRef(), -1);
  EXPECT_EQ(alone.QueryInterface(IID_IvxSessionNotifications, &obj), VX_S_OK);
  EXPECT_EQ(obj, static_cast<IvxSessionNotifications*>(&alone));
}

// Threads add and remove while another ends the session: every notifier is
// either removed or notified, exactly once, and released.
// An item notified (and freed) and a new one allocated straight after may
// share an address and the same millisecond: the first one's handle must
// not remove the second.
TEST(SessionNotifications, StaleHandleNeverRemovesALaterItemAtTheSameAddress) {
  TvxSessionNotifications list;
  TNotifier first, second;
  int sameAddress = 0;
  for (int round = 0; round < 200; ++round) {
    TvxSessionNotifierHandle old, fresh;
    list.AddNotifier(&first, old);
    list.NotifyAll();
    list.AddNotifier(&second, fresh);
    if (fresh.Item == old.Item) ++sameAddress;
    int before = second.notified;
    list.RemoveNotifier(old);
    list.NotifyAll();
    ASSERT_EQ(second.notified, before + 1) << "round " << round;
  }
  EXPECT_EQ(first.refs, 0);
  EXPECT_EQ(second.refs, 0);
  RecordProperty("reused_addresses", sameAddress);
}

TEST(SessionNotifications, ConcurrentAddRemoveAndNotifyAll) {
  constexpr int kThreads = 4, kEach = 300;
  std::vector<TNotifier> notifiers(kThreads * kEach);
  TvxSessionNotifications list;
  std::atomic<int> removedCalls{0};
  std::latch go(kThreads + 1);
  std::vector<std::thread> ts;
  for (int t = 0; t < kThreads; ++t)
    ts.emplace_back([&, t] {
      go.arrive_and_wait();
      for (int i = 0; i < kEach; ++i) {
        TvxSessionNotifierHandle h;
        TNotifier& n = notifiers[t * kEach + i];
        list.AddNotifier(&n, h);
        if (i % 2) {
          list.RemoveNotifier(h);
          ++removedCalls;
        }
      }
    });
  std::thread ender([&] {
    go.arrive_and_wait();
    for (int k = 0; k < 50; ++k) list.NotifyAll();
  });
  for (auto& t : ts) t.join();
  ender.join();
  list.NotifyAll();
  for (auto& n : notifiers) {
    EXPECT_LE(n.notified, 1);
    EXPECT_EQ(n.refs, 0);
  }
  int notified = 0;
  for (int t = 0; t < kThreads; ++t)
    for (int i = 0; i < kEach; i += 2) notified += notifiers[t * kEach + i].notified;
  EXPECT_EQ(notified, kThreads * kEach / 2) << "notifiers never removed were all notified";
}

}  // namespace
