// Tests of vxllComponents.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "vxllComponents.h"

namespace {

using Trace = std::vector<std::string>;

// Log that keeps its entries as text.
class TestLog : public TvxBaseLog {
  VX_CLASS_INFO(TestLog, TvxBaseLog)
 public:
  using TvxBaseLog::TvxBaseLog;
  void LogData(const std::string& m, const void*, int32_t, int32_t code, TvxLogPriority, const std::string&, double,
               uint32_t) override {
    entries.push_back(m + "#" + std::to_string(code));
  }
  void LogPlain(const std::string& m, int32_t code, TvxLogPriority, const std::string&, double, uint32_t) override {
    entries.push_back(m + "#" + std::to_string(code));
  }
  void LogFormat(const char* f, va_list a, int32_t code, TvxLogPriority p, const std::string& cat, double time,
                 uint32_t thread) override {
    entries.push_back(vxFormatV(f, a) + "#" + std::to_string(code));
    lastPriority = p;
    lastCategory = cat;
    lastTime = time;
    lastThread = thread;
  }
  void LogLines(const std::vector<std::string>& lines, int32_t code, TvxLogPriority, const std::string&, double,
                uint32_t) override {
    for (const auto& l : lines) entries.push_back(l + "#" + std::to_string(code));
  }
  Trace entries;
  TvxLogPriority lastPriority = 0;
  std::string lastCategory;
  double lastTime = -1;
  uint32_t lastThread = 0;
};

// State component that records its hooks and events into a shared trace.
class Probe : public TvxStateComponent {
  VX_CLASS_INFO(Probe, TvxStateComponent)
 public:
  Probe(const char* name, Trace* trace, TvxComponentRoot* owner = nullptr) : TvxStateComponent(owner), trace_(trace) {
    SetName(name);
    OnStateChanged = [this](TvxStateComponent* s) { Add("changed:" + vxStateName(s->GetState())); };
    OnStateTransChanged = [this](TvxStateComponent* s) { Add("trans:" + std::to_string(s->GetTransition())); };
  }
  void scInitializing() override { Hook("initializing", failInitializing); }
  void scDeactivating() override { Hook("deactivating", false); }
  void scStarting() override { Hook("starting", failStarting); }
  void scStopping() override { Hook("stopping", failStopping); }
  bool scIsStateParent(const TvxComponent* c) const override { return c == parent; }
  bool scShowUpTime() const override { return showUpTime; }
  void vxcNotification(TvxComponent* sender, uint8_t kind, const void* data) override {
    if (kind == vxnStateChanging && vetoFrom == sender) throw EvxAbortStateChange();
    TvxStateComponent::vxcNotification(sender, kind, data);
  }
  void SetStartedAt(double t) { startedAt_ = t; }

  bool failInitializing = false, failStarting = false, failStopping = false;
  const TvxComponent* parent = nullptr;
  const TvxComponent* vetoFrom = nullptr;
  bool showUpTime = false;

 private:
  void Add(const std::string& s) { trace_->push_back(GetName() + "." + s); }
  void Hook(const char* what, bool fail) {
    Add(what);
    if (fail) throw EvxBaseException::CreateCodeMsg(9986, std::string(what) + " failed");
  }
  Trace* trace_;
};

Trace Only(const Trace& t, const std::string& prefix) {
  Trace out;
  for (const auto& s : t)
    if (s.rfind(prefix, 0) == 0 || s.find("." + prefix) != std::string::npos) out.push_back(s);
  return out;
}

Trace Hooks(const Trace& t) {
  Trace out;
  for (const auto& s : t)
    if (s.find("ing") != std::string::npos && s.find("trans") == std::string::npos &&
        s.find("changed") == std::string::npos)
      out.push_back(s);
  return out;
}

TEST(StateComponent, TransitionTables) {
  // Spot checks of the tables against the rules they encode.
  EXPECT_EQ(vxNextState[vxsInactive][vxsStarted], vxsStopped);
  EXPECT_EQ(vxNextState[vxsStarted][vxsInactive], vxsStopped);
  EXPECT_EQ(vxNextState[vxsStopped][vxsUnsupported], vxsInactive);
  EXPECT_EQ(vxStateTransition[vxsInactive][vxsStarted], vxstInvalid);
  EXPECT_EQ(vxStateTransition[vxsStopped][vxsInactive], vxstDeactivating);
  EXPECT_TRUE(vxIsUpwardTransition(vxstStarting));
  EXPECT_FALSE(vxIsUpwardTransition(vxstInvalid));
  EXPECT_EQ(vxStateName(3), "Started");
  EXPECT_EQ(vxStateName(4), "");
}

TEST(StateComponent, OpenAndCloseWalkEveryStep) {
  Trace t;
  TvxComponentPtr<Probe> p(new Probe("p", &t));
  p->Open();
  EXPECT_EQ(p->GetState(), vxsStarted);
  EXPECT_EQ(p->GetTransition(), vxstNone);
  EXPECT_EQ(t, (Trace{"p.trans:1", "p.initializing", "p.changed:Stopped", "p.trans:0", "p.trans:3", "p.starting",
                      "p.changed:Started", "p.trans:0"}));
  EXPECT_TRUE(p->GetActiveRuntime());
  EXPECT_NE(p->GetStartedAt(), 0);
  t.clear();
  p->Close();
  EXPECT_EQ(p->GetState(), vxsInactive);
  EXPECT_EQ(Hooks(t), (Trace{"p.stopping", "p.deactivating"}));
  EXPECT_EQ(p->GetStartedAt(), 0);
  EXPECT_FALSE(p->GetActiveRuntime());
}

TEST(StateComponent, UnsupportedGoesNowhere) {
  Trace t;
  TvxComponentPtr<Probe> p(new Probe("p", &t));
  Trace seen;
  TvxComponentPtr<Probe> watcher(new Probe("w", &seen));
  p->vxcLinkDependent(watcher.get());
  p->scSetState(vxsUnsupported);
  EXPECT_EQ(p->GetState(), vxsUnsupported);
  t.clear();
  seen.clear();
  p->scSetState(vxsStarted);
  p->Close();
  EXPECT_EQ(p->GetState(), vxsUnsupported);
  EXPECT_TRUE(Hooks(t).empty());
  EXPECT_TRUE(Only(t, "changed").empty());
}

TEST(StateComponent, DisabledComponentRefusesToOpen) {
  Trace t;
  TvxComponentPtr<Probe> p(new Probe("disk", &t));
  p->SetEnabled(false);
  try {
    p->Open();
    FAIL() << "no exception";
  } catch (const EvxStateComponentException& e) {
    EXPECT_STREQ(e.what(), "OrvaneDB: disk: The Component is disabled. [no error code]");
  }
  EXPECT_EQ(p->GetState(), vxsInactive);
  EXPECT_NO_THROW(p->Close());
  EXPECT_TRUE(Hooks(t).empty());
}

TEST(StateComponent, FailingStartRollsBackAndLogs) {
  Trace t;
  TvxComponentPtr<TestLog> log(new TestLog());
  TvxComponentPtr<Probe> p(new Probe("p", &t));
  p->lcSetEventLog(log.get());
  p->SetEventLogEnabled(true);
  p->failStarting = true;
  try {
    p->Open();
    FAIL() << "no exception";
  } catch (const EvxBaseException& e) {
    EXPECT_EQ(e.GetErrorCode(), 9986);
    EXPECT_EQ(e.GetRawMessage(), "starting failed");
  }
  EXPECT_EQ(p->GetState(), vxsInactive);
  EXPECT_EQ(p->GetTransition(), vxstNone);
  EXPECT_EQ(Hooks(t), (Trace{"p.initializing", "p.starting", "p.stopping", "p.deactivating"}));
  ASSERT_EQ(log->entries.size(), 1u);
  EXPECT_EQ(log->entries[0],
            "Error while changing state (Stopped -> Started): EvxBaseException: OrvaneDB: starting failed "
            "[$2702/9986]#9986");
  EXPECT_EQ(log->lastPriority, 3);
  EXPECT_EQ(log->lastCategory, "default");
  EXPECT_EQ(log->lastTime, 0);
  EXPECT_EQ(log->lastThread, 0x0FFFFFFFu);
}

TEST(StateComponent, FailingInitializeIsCompensated) {
  Trace t;
  TvxComponentPtr<Probe> p(new Probe("p", &t));
  p->failInitializing = true;
  EXPECT_THROW(p->Open(), EvxBaseException);
  EXPECT_EQ(p->GetState(), vxsInactive);
  EXPECT_EQ(Hooks(t), (Trace{"p.initializing", "p.deactivating"}));
}

TEST(StateComponent, ClosingAlwaysArrives) {
  Trace t;
  TvxComponentPtr<Probe> p(new Probe("p", &t));
  p->Open();
  p->failStopping = true;
  EXPECT_NO_THROW(p->Close());
  EXPECT_EQ(p->GetState(), vxsInactive);
}

TEST(StateComponent, VetoStopsTheChangeSilently) {
  Trace t;
  TvxComponentPtr<Probe> p(new Probe("p", &t));
  TvxComponentPtr<Probe> guard(new Probe("g", &t));
  guard->vetoFrom = p.get();
  p->vxcLinkDependent(guard.get());
  EXPECT_NO_THROW(p->Open());
  EXPECT_EQ(p->GetState(), vxsInactive);
  EXPECT_TRUE(Hooks(t).empty());
  EXPECT_EQ(p->GetTransition(), vxstNone);
}

TEST(StateComponent, StateParentGoesUpFirstAndDownLast) {
  Trace t;
  TvxComponentPtr<Probe> engine(new Probe("engine", &t));
  TvxComponentPtr<Probe> session(new Probe("session", &t));
  TvxComponentPtr<Probe> bystander(new Probe("other", &t));
  session->parent = engine.get();
  engine->vxcLinkDependent(session.get());
  engine->vxcLinkDependent(bystander.get());

  session->Open();
  EXPECT_EQ(Hooks(t), (Trace{"engine.initializing", "session.initializing", "engine.starting", "session.starting"}));
  EXPECT_EQ(engine->GetState(), vxsStarted);
  EXPECT_EQ(bystander->GetState(), vxsInactive) << "only the parent follows";

  t.clear();
  engine->Close();
  EXPECT_EQ(Hooks(t), (Trace{"session.stopping", "engine.stopping", "session.deactivating", "engine.deactivating"}));
  EXPECT_EQ(session->GetState(), vxsInactive);

  // Closing the session leaves its parent running.
  session->Open();
  t.clear();
  session->Close();
  EXPECT_EQ(Hooks(t), (Trace{"session.stopping", "session.deactivating"}));
  EXPECT_EQ(engine->GetState(), vxsStarted);
}

TEST(StateComponent, ParentFailureReachesTheChild) {
  Trace t;
  TvxComponentPtr<Probe> engine(new Probe("engine", &t));
  TvxComponentPtr<Probe> session(new Probe("session", &t));
  session->parent = engine.get();
  engine->vxcLinkDependent(session.get());
  engine->failStarting = true;
  EXPECT_THROW(session->Open(), EvxBaseException);
  EXPECT_EQ(engine->GetState(), vxsInactive);
  EXPECT_EQ(session->GetState(), vxsInactive);
}

TEST(StateComponent, StatsShowUptime) {
  Trace t;
  TvxComponentPtr<Probe> p(new Probe("p", &t));
  p->showUpTime = true;
  auto saved = TvxStateComponent::vxNowHook;
  TvxStateComponent::vxNowHook = [] { return 45000.0; };
  std::vector<std::string> captions, values;
  p->GetStatsCaptions(captions);
  p->GetStatsValues(values);
  EXPECT_EQ(captions, (std::vector<std::string>{"Uptime"}));
  EXPECT_EQ(values, (std::vector<std::string>{""}));
  p->SetStartedAt(45000.0 - (1.0 + 2.0 / 24 + 3.0 / 86400));
  values.clear();
  p->GetStatsValues(values);
  EXPECT_EQ(values, (std::vector<std::string>{"1.02:00:03"}));
  EXPECT_TRUE(p->UIStatsVisible());
  TvxStateComponent::vxNowHook = saved;
}

TEST(StateComponent, SettingsStreamRoundTrip) {
  Trace t;
  TvxComponentPtr<Probe> p(new Probe("src", &t));
  p->SetEventLogEnabled(true);
  p->Open();
  TvxMemoryStream s;
  {
    TvxWriter w(&s);
    p->SaveSettingsToStream(w);
  }
  EXPECT_EQ(std::vector<uint8_t>(s.GetMemory(), s.GetMemory() + s.GetSize()),
            (std::vector<uint8_t>{2, 1, 6, 3, 's', 'r', 'c', 2, 1, 9, 9}));
  s.SetPosition(0);
  TvxComponentPtr<Probe> q(new Probe("dst", &t));
  {
    TvxReader r(&s);
    q->LoadSettingsFromStream(r);
  }
  EXPECT_TRUE(q->GetEventLogEnabled());
  EXPECT_TRUE(q->GetSavedActive());
  EXPECT_EQ(q->GetName(), "dst") << "the stored name is dropped";
  q->SwitchToSavedActive();
  EXPECT_EQ(q->GetState(), vxsStarted);
  EXPECT_FALSE(q->GetSavedActive());

  uint8_t bad[] = {2, 2};
  TvxStaticMemoryStream bs(bad, 2);
  TvxReader br(&bs);
  try {
    q->LoadSettingsFromStream(br);
    FAIL();
  } catch (const EvxComponentException& e) {
    EXPECT_EQ(e.GetErrorCode(), 15498);
  }
}

class MapConfig : public TvxBaseComponentConfiguration {
 public:
  TvxConfigValue ReadValue(std::string_view name, const TvxConfigValue& def) override {
    auto it = values.find(std::string(name));
    return it == values.end() ? def : it->second;
  }
  void WriteValue(std::string_view name, const TvxConfigValue& v) override { values[std::string(name)] = v; }
  std::map<std::string, TvxConfigValue> values;
};

TEST(StateComponent, ConfigSettings) {
  Trace t;
  TvxComponentPtr<Probe> p(new Probe("p", &t));
  TvxBaseSettings settings;
  p->GetConfigSettings(settings);
  ASSERT_EQ(settings.Count(), 2);
  EXPECT_EQ(settings.Item(0).Name, "Active");
  EXPECT_EQ(settings.Item(1).Caption, "EventLogEnabled");
  EXPECT_EQ(settings.Item(1).Kind, 2);
  EXPECT_EQ(std::get<std::string>(settings.Item(0).DefaultValue), "false");
  MapConfig c;
  p->Open();
  p->SaveConfig(c);
  EXPECT_EQ(std::get<bool>(c.values["Active"]), true);
  EXPECT_EQ(std::get<bool>(c.values["EventLogEnabled"]), false);
  c.values["EventLogEnabled"] = true;
  p->LoadConfig(c);
  EXPECT_TRUE(p->GetEventLogEnabled());
  EXPECT_TRUE(p->GetSavedActive());
}

TEST(StateComponent, CheckHelpers) {
  Trace t;
  TvxComponentPtr<Probe> p(new Probe("p", &t));
  EXPECT_NO_THROW(p->scCheckInactive());
  EXPECT_THROW(p->scCheckStarted(), EvxStateComponentException);
  p->Open();
  try {
    p->scCheckInactive();
    FAIL();
  } catch (const EvxStateComponentException& e) {
    EXPECT_STREQ(e.what(), "OrvaneDB: p: This component must be inactive when performing this operation. [no error code]");
  }
  EXPECT_THROW(p->scCheckInactiveOrStopped(), EvxStateComponentException);
  p->Updating();
  p->scCheckInactiveOrStopped();
  EXPECT_EQ(p->GetState(), vxsStopped);
  p->scCheckStarted();
  EXPECT_EQ(p->GetState(), vxsStarted);
  p->scCheckInactive();
  EXPECT_EQ(p->GetState(), vxsInactive);
}

TEST(StateComponent, LoadedAppliesActiveRuntime) {
  Trace t;
  TvxComponentPtr<Probe> p(new Probe("p", &t));
  p->BeginLoading();
  p->SetActiveRuntime(true);
  EXPECT_EQ(p->GetState(), vxsInactive) << "not while loading";
  p->Loaded();
  EXPECT_EQ(p->GetState(), vxsStarted);
}

TEST(StateComponent, DesignTimeLoadErrorsGoToTheHandler) {
  Trace t;
  TvxComponentPtr<Probe> p(new Probe("p", &t));
  p->SetDesigning(true);
  p->BeginLoading();
  p->SetActiveDesigntime(true);
  p->failStarting = true;
  int handled = 0;
  vxHandleExceptionHook = [&](const std::exception_ptr&) { ++handled; };
  EXPECT_NO_THROW(p->Loaded());
  vxHandleExceptionHook = nullptr;
  EXPECT_EQ(handled, 1);
  EXPECT_EQ(p->GetState(), vxsInactive);
}

// ---- components ------------------------------------------------------------------------

TEST(Component, ExceptionTexts) {
  TvxComponentPtr<TvxComponent> c(new TvxComponent());
  EXPECT_EQ(EvxComponentException::ComponentName(nullptr), "<nil pointer>");
  EXPECT_EQ(EvxComponentException::ComponentName(c.get()), "<unnamed TvxComponent instance>");
  c->SetName("Comp1");
  auto e = EvxComponentException::CreateComp(c.get(), 8706);
  EXPECT_STREQ(e.what(), "OrvaneDB: Comp1: At end of table. [$2202/8706]");
  auto m = EvxComponentException::CreateCompMsgCode(c.get(), "Custom", 9986);
  EXPECT_STREQ(m.what(), "OrvaneDB: Comp1: Custom [$2702/9986]");
  // The pending text of the same code is used and left in place.
  EvxBaseException::StorePendingError(9986, "Pending reason");
  try {
    c->vxcCheck(9986);
    FAIL();
  } catch (const EvxComponentException& x) {
    EXPECT_STREQ(x.what(), "OrvaneDB: Comp1: Pending reason [$2702/9986]");
  }
  EXPECT_EQ(EvxBaseException::GetPendingError().second, "Pending reason");
  EvxBaseException::StorePendingError(0, "");
  EXPECT_NO_THROW(c->vxcCheck(0));
}

TEST(Component, VersionAndDisplayName) {
  EXPECT_EQ(TvxComponent::GetVersion().rfind("2.0804 ", 0), 0u);
  EXPECT_GT(TvxComponent::GetVersion().size(), 7u);
  TvxComponentPtr<TvxComponent> c(new TvxComponent());
  EXPECT_EQ(c->GetDisplayName(), "TvxComponent");
  c->SetName("Main");
  EXPECT_EQ(c->GetDisplayName(), "Main");
  c->SetDisplayName("main");
  EXPECT_FALSE(c->DisplayNameStored());
  c->SetDisplayName("The main one");
  EXPECT_TRUE(c->DisplayNameStored());
  EXPECT_EQ(c->GetDisplayName(), "The main one");
  EXPECT_EQ(c->GetDisplayCategory(), "");
}

TEST(Component, DestroyedComponentLeavesItsDependents) {
  TvxComponentPtr<TvxComponent> a(new TvxComponent());
  TvxComponent* b = new TvxComponent();
  TvxComponentPtr<TvxComponent> c(new TvxComponent());
  a->vxcLinkDependent(b);
  a->vxcLinkDependent(c.get());
  b->vxcLinkDependent(c.get());
  EXPECT_EQ(a->vxcDependentCount(), 2);
  b->Free();
  EXPECT_EQ(a->vxcDependentCount(), 1);
  EXPECT_FALSE(c->vxcHasDependent(b));
  a->vxcAddDependent(c.get());
  a->vxcAddDependent(nullptr);
  EXPECT_EQ(a->vxcDependentCount(), 1);
}

TEST(Component, LoggableForgetsAFreedLog) {
  Trace t;
  TvxComponentPtr<Probe> p(new Probe("p", &t));
  TestLog* log = new TestLog();
  p->lcSetEventLog(log);
  EXPECT_TRUE(log->vxcHasDependent(p.get()));
  p->SetEventLogEnabled(true);
  p->lcLog("hello", 5, vxlpDefault, vxlcDefault, 0, vxlThreadUnknown);
  EXPECT_EQ(log->entries, (Trace{"hello#5"}));
  log->Free();
  EXPECT_EQ(p->GetEventLog(), nullptr);
  p->lcLog("nobody", 0, vxlpDefault, vxlcDefault, 0, vxlThreadUnknown);  // no log: nothing
}

TEST(Component, BaseLogServesTheExceptionConverter) {
  TvxComponentPtr<TestLog> log(new TestLog());
  try {
    throw EvxBaseException::CreateCodeMsg(9986, "converted");
  } catch (...) {
    EXPECT_EQ(vxConvertCurrentException(log.get()), 9986);
  }
  ASSERT_EQ(log->entries.size(), 1u);
  EXPECT_NE(log->entries[0].find("converted"), std::string::npos);
  log->SetEnabled(true);
  EXPECT_TRUE(log->GetEnabled());
}

TEST(Component, CollectWalksTheDependents) {
  TvxComponentPtr<TvxComponent> a(new TvxComponent()), b(new TvxComponent());
  Trace t;
  TvxComponentPtr<Probe> c(new Probe("c", &t));
  a->vxcLinkDependent(b.get());
  b->vxcLinkDependent(c.get());
  std::vector<TvxComponent*> found;
  TvxCollectRequest req;
  req.List = &found;
  a->vxcNotification(nullptr, vxnCollect, &req);
  EXPECT_EQ(found.size(), 3u);
  found.clear();
  req.Exclude = true;
  req.ExcludedClassNames = {"probe"};
  a->vxcNotification(nullptr, vxnCollect, &req);
  EXPECT_EQ(found.size(), 2u);
}

// Waits for `done` to reach `count`; a deadlock can only be reported by
// ending the program, since the deadlocked threads cannot be joined.
void AwaitOrAbort(const std::atomic<int>& done, int count, const char* what) {
  for (int waited = 0; done.load() < count; waited += 10) {
    if (waited > 120000) {
      ADD_FAILURE() << what << ": the threads did not finish (deadlock)";
      std::fprintf(stderr, "%s: deadlock\n", what);
      std::abort();
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

TEST(Component, LinkedComponentsNotifyEachOtherFromTwoThreads) {
  // Each receiver of a collect request passes it on to its own dependents:
  // with the two linked both ways, a notifier that held its own list across
  // the calls would wait for the other's while the other waits for its own.
  TvxComponentPtr<TvxComponent> a(new TvxComponent()), b(new TvxComponent());
  a->vxcLinkDependent(b.get());
  std::atomic<int> done{0}, wrong{0};
  auto run = [&](TvxComponent* from) {
    for (int i = 0; i < 5000; ++i) {
      std::vector<TvxComponent*> found;
      TvxCollectRequest req;
      req.List = &found;
      from->vxcNotification(nullptr, vxnCollect, &req);
      if (found.size() != 2) ++wrong;
    }
    ++done;
  };
  std::thread t1(run, a.get()), t2(run, b.get());
  AwaitOrAbort(done, 2, "collect from both sides");
  t1.join();
  t2.join();
  EXPECT_EQ(wrong.load(), 0);
}

// A component that runs a handler for every notification of kind 200.
class Listener : public TvxComponent {
  VX_CLASS_INFO(Listener, TvxComponent)
 public:
  static constexpr uint8_t kPing = 200;
  void vxcNotification(TvxComponent* sender, uint8_t kind, const void* data) override {
    if (kind == kPing && onPing) onPing();
    TvxComponent::vxcNotification(sender, kind, data);
  }
  std::function<void()> onPing;
};

TEST(Component, DependentUnlinkedDuringAPassIsNotCalled) {
  // Whichever of the two hears the pass first unlinks the other, which the
  // same pass must then skip.
  TvxComponentPtr<TvxComponent> sender(new TvxComponent());
  TvxComponentPtr<Listener> first(new Listener()), second(new Listener());
  int calls = 0;
  first->onPing = [&] {
    ++calls;
    sender->vxcUnlinkDependent(second.get());
  };
  second->onPing = [&] {
    ++calls;
    sender->vxcUnlinkDependent(first.get());
  };
  sender->vxcLinkDependent(first.get());
  sender->vxcLinkDependent(second.get());
  sender->vxcNotifyDependents(Listener::kPing, nullptr, nullptr);
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(sender->vxcDependentCount(), 1);
  // A veto (any exception) leaves no pass behind: later removals return.
  second->onPing = first->onPing = [] { throw EvxAbortStateChange(); };
  EXPECT_THROW(sender->vxcNotifyDependents(Listener::kPing, nullptr, nullptr), EvxAbortStateChange);
  sender->vxcUnlinkDependent(first.get());
  sender->vxcUnlinkDependent(second.get());
  EXPECT_EQ(sender->vxcDependentCount(), 0);
}

TEST(Component, RemovedDependentIsNeverCalledAfterTheRemovalReturns) {
  // One thread notifies in a loop while another unlinks (or frees) the
  // dependent: once the removal has returned, no call may reach it, nor may
  // a call begun before still be running.
  enum class TWay { Unlink, Free };
  for (TWay way : {TWay::Unlink, TWay::Free}) {
    SCOPED_TRACE(way == TWay::Unlink ? "unlink" : "free");
    TvxComponentPtr<TvxComponent> sender(new TvxComponent());
    std::atomic<int> late{0}, calls{0};
    for (int round = 0; round < 100; ++round) {
      auto* listener = new Listener();
      std::atomic<bool> removed{false}, stop{false};
      std::atomic<int> done{0};
      listener->onPing = [&] {
        if (removed) ++late;
        ++calls;
        std::this_thread::sleep_for(std::chrono::microseconds(20));
        if (removed) ++late;
      };
      sender->vxcLinkDependent(listener);
      std::thread notifier([&] {
        while (!stop) sender->vxcNotifyDependents(Listener::kPing, nullptr, nullptr);
        ++done;
      });
      std::this_thread::sleep_for(std::chrono::microseconds(100 + 37 * (round % 7)));
      if (way == TWay::Unlink) {
        sender->vxcUnlinkDependent(listener);
        removed = true;
      } else {
        listener->Free();  // tells the sender, which drops it
        removed = true;
      }
      std::this_thread::sleep_for(std::chrono::microseconds(200));
      stop = true;
      AwaitOrAbort(done, 1, "notify while removing");
      notifier.join();
      if (way == TWay::Unlink) listener->Free();
    }
    EXPECT_EQ(late.load(), 0);
    EXPECT_GT(calls.load(), 0);
    EXPECT_EQ(sender->vxcDependentCount(), 0);
  }
}

TEST(Component, OwnerFreesOwnedComponentsClosedFirst) {
  Trace t;
  TvxComponent* owner = new TvxComponent();
  Probe* child = new Probe("child", &t, owner);
  child->Open();
  EXPECT_EQ(owner->ComponentCount(), 1);
  t.clear();
  owner->Free();
  EXPECT_EQ(Hooks(t), (Trace{"child.stopping", "child.deactivating"}));
}

TEST(Component, FindClassRecursive) {
  static const TvxClassInfo settings{"TvxComponentSettings", nullptr};
  TvxComponentPtr<TvxRegisterableComponent> c(new TvxRegisterableComponent());
  EXPECT_FALSE(c->UISettingsVisible());
  vxRegisterClass(settings);
  EXPECT_EQ(c->FindClassRecursive("Settings"), &settings);
  EXPECT_TRUE(c->UISettingsVisible());
  vxUnregisterClass(settings);
  EXPECT_FALSE(c->UISettingsVisible());
}

// ---- component class registry ----------------------------------------------------------------

class TransportA : public TvxRegisterableComponent {
  VX_CLASS_INFO(TransportA, TvxRegisterableComponent)
 public:
  using TvxRegisterableComponent::TvxRegisterableComponent;
};

TEST(RegisterableComponent, RegistryRefusesDuplicatesAndEmptiesItself) {
  EXPECT_EQ(TvxRegisterableComponent::rcFind("TransportA"), nullptr);
  TvxRegisterableComponent::rcRegister<TransportA>();
  EXPECT_EQ(TvxRegisterableComponent::rcFind("transporta"), &TransportA::ClassInfo());
  try {
    TvxRegisterableComponent::rcRegister<TransportA>();
    FAIL();
  } catch (const EvxRegisterableComponentException& e) {
    EXPECT_STREQ(e.what(), "OrvaneDB: <nil pointer>: The class \"TransportA\" is already registered [no error code]");
  }
  EXPECT_EQ(TvxRegisterableComponent::rcCount(), 1);
  TvxRegisterableComponent::rcUnregister<TransportA>();
  EXPECT_EQ(TvxRegisterableComponent::rcCount(), 0);
  EXPECT_EQ(TvxRegisterableComponent::rcFind("TransportA"), nullptr);
}

}  // namespace
