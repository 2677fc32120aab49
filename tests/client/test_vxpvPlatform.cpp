// Tests of vxpvHooks, vxpvPlatformImplementation, vxpvWindowHandle,
// vxpvLoginFrm, vxpvPickServerFrm, vxpvJournalFrm.
//
// The client's platform hooks on Linux: console dialogs behind replaceable
// hooks, utility windows over the message-queue stand-in, timers, message
// dialogs, and the units installing and removing their hooks.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "vxllComponents.h"
#include "vxpvJournalFrm.h"
#include "vxpvLoginFrm.h"
#include "vxpvPickServerFrm.h"
#include "vxpvPlatformImplementation.h"
#include "vxpvWindowHandle.h"
#include "vxseJournalEngine.h"
#include "vxTestTimeouts.h"

namespace {

// A console that answers from a script (nullopt: end of input) and records
// prompts and output.
class TScriptConsole : public IvxConsole {
 public:
  explicit TScriptConsole(std::vector<std::optional<std::string>> script) : script_(script.begin(), script.end()) {
    vxpvSetConsole(this);
  }
  ~TScriptConsole() override { vxpvSetConsole(nullptr); }
  std::optional<std::string> ReadLine(const std::string& prompt, bool secret) override {
    prompts.push_back(prompt + (secret ? " (secret)" : ""));
    if (script_.empty()) return std::nullopt;
    auto line = script_.front();
    script_.pop_front();
    return line;
  }
  void WriteLine(const std::string& text) override { output.push_back(text); }
  std::vector<std::string> prompts, output;

 private:
  std::deque<std::optional<std::string>> script_;
};

class PlatformTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { vxClientPlatformStartup(); }
};

TEST_F(PlatformTest, LogOnDialog) {
  struct Case {
    const char* what;
    std::string user, password;
    std::vector<std::optional<std::string>> script;
    bool result;
    std::string userAfter, passwordAfter;
    uint64_t beeps;
    std::string firstPrompt;
  };
  const Case cases[] = {
      {"preset user: the password is asked first", "admin", "", {"secret"}, true, "admin", "secret", 0,
       "Password:  (secret)"},
      {"empty user beeps and asks again", "", "", {"", "bob", "pw"}, true, "bob", "pw", 1, "User name: "},
      {"empty password beeps and asks it again", "", "", {"bob", "", "pw"}, true, "bob", "pw", 1, "User name: "},
      {"end of input cancels and keeps the arguments", "keep", "old", {std::nullopt}, false, "keep", "old", 0,
       "Password:  (secret)"},
      {"prefilled values are kept by empty answers", "", "pw", {"bob", ""}, true, "bob", "pw", 0, "User name: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TScriptConsole con(c.script);
    std::string user = c.user, password = c.password;
    uint64_t beeps = vxpvBeepCount();
    ASSERT_TRUE(static_cast<bool>(vxLoginHook));
    EXPECT_EQ(vxLoginHook(user, password), c.result);
    EXPECT_EQ(user, c.userAfter);
    EXPECT_EQ(password, c.passwordAfter);
    EXPECT_EQ(vxpvBeepCount() - beeps, c.beeps);
    ASSERT_FALSE(con.prompts.empty());
    EXPECT_EQ(con.prompts[0], c.firstPrompt);
    EXPECT_EQ(con.output[0], "OrvaneDB Server Log On");
  }
}

TEST_F(PlatformTest, ServerChoiceDialog) {
  const std::vector<std::string> names = {"Alpha", "Beta", "Gamma"};
  struct Case {
    std::vector<std::optional<std::string>> script;
    bool result;
    std::string chosen;
  };
  const Case cases[] = {
      {{""}, true, "Alpha"},      {{"2"}, true, "Beta"},          {{"gamma"}, true, "Gamma"},
      {{"x", "3"}, true, "Gamma"}, {{std::nullopt}, false, ""},   {{"0", "4", "1"}, true, "Alpha"},
  };
  for (const Case& c : cases) {
    TScriptConsole con(c.script);
    std::string chosen = "stale";
    EXPECT_EQ(vxPickServerHook(names, chosen), c.result);
    EXPECT_EQ(chosen, c.chosen);
    EXPECT_EQ(con.output[0], "OrvaneDB Server Selection");
    EXPECT_EQ(con.output[1], "  1. Alpha");
  }
  std::string chosen = "stale";
  EXPECT_FALSE(ShowPickServerDialog({}, chosen));
  EXPECT_EQ(chosen, "");
}

TEST_F(PlatformTest, JournalDialogKinds) {
  struct View {
    int32_t kind;
    const char* ok;
    bool rollback;
    const char* completeness;
    const char* action;
    const char* colour;
    bool exception;
  };
  const View views[] = {
      {0, "&Commit", true, "Complete journal file found!", "Recovery is possible!", "clGreen", false},
      {1, "&OK", false, "Incomplete journal file found!", "Recovery is impossible!", "clRed", false},
      {2, "&OK", false, "Error processing journal file!", "Cannot recover!", "clRed", true},
  };
  for (const View& v : views) {
    SCOPED_TRACE(v.kind);
    TvxJournalDialogView p = vxpvJournalPrepare(v.kind);
    EXPECT_EQ(p.OkCaption, v.ok);
    EXPECT_EQ(p.RollbackVisible, v.rollback);
    EXPECT_EQ(p.Completeness, v.completeness);
    EXPECT_EQ(p.Action, v.action);
    EXPECT_EQ(p.Colour, v.colour);
    EXPECT_EQ(p.ExceptionVisible, v.exception);
  }
  struct Answer {
    int32_t kind;
    std::vector<std::optional<std::string>> script;
    bool result;
  };
  const Answer answers[] = {
      {0, {"C"}, true},  {0, {"rollback"}, false}, {0, {std::nullopt}, false}, {0, {"", "x", "commit"}, true},
      {1, {""}, true},   {2, {"ok"}, true},         {2, {std::nullopt}, false},
  };
  ASSERT_TRUE(static_cast<bool>(vxJournalRecoveryHook)) << "the storage layer's hook is installed";
  for (const Answer& a : answers) {
    TScriptConsole con(a.script);
    EXPECT_EQ(vxJournalRecoveryHook(a.kind, "Main", "/data/main/", "boom", "main.jnl"), a.result);
    EXPECT_EQ(con.output.front(), "OrvaneDB Journal Recovery");
    bool shown = std::find(con.output.begin(), con.output.end(), "Exception: boom") != con.output.end();
    EXPECT_EQ(shown, a.kind == 2);
  }
}

TEST_F(PlatformTest, MessageDialogButtons) {
  EXPECT_EQ(vxpvModalResultToButton(2), 3) << "cancel";
  EXPECT_EQ(vxpvModalResultToButton(6), 0) << "yes";
  EXPECT_EQ(vxpvModalResultToButton(10), 9) << "yes to all";
  EXPECT_EQ(vxpvModalResultToButton(0), 10) << "no result";
  EXPECT_EQ(vxpvModalResultToButton(77), 10) << "unknown result";
  const uint32_t yes = 1, no = 2, ok = 4, cancel = 8;
  struct Case {
    uint32_t buttons;
    std::vector<std::optional<std::string>> script;
    int32_t button;
  };
  const Case cases[] = {
      {yes | no, {"no"}, 1},           {yes | no | cancel, {"maybe", "YES"}, 0}, {ok | cancel, {std::nullopt}, 3},
      {yes | no, {std::nullopt}, 10}, {ok, {"ok"}, 2},
  };
  for (const Case& c : cases) {
    TScriptConsole con(c.script);
    EXPECT_EQ(vxMessageDialogHook("Sure?", 3, c.buttons, 0), c.button);
    EXPECT_EQ(con.output[0], "Confirmation");
    EXPECT_EQ(con.output[1], "Sure?");
  }
}

// A message thread takes its window through the hooks; messages sent to the
// thread reach its dispatch method; the window goes back at the end.
class TEchoThread : public TvxMessageThread {
 public:
  TEchoThread() : TvxMessageThread(TThreadPriority::tpNormal) {}
  std::atomic<int> destroyMessages{0};

 protected:
  void DispatchMessage(TvxMessage& m) override {
    if (m.Msg == vxos::WM_USER + 1) {
      m.Result = static_cast<intptr_t>(m.WParam) * 2;
      return;
    }
    if (m.Msg == vxUtilWindowDestroyMessage) ++destroyMessages;
    TvxMessageThread::DispatchMessage(m);
  }
};

TEST_F(PlatformTest, MessageThreadsGetUtilityWindows) {
  size_t before = vxpvUtilWindowCount();
  TvxThreadPtr<TEchoThread> t(vxCreateThread<TEchoThread>());
  ASSERT_NE(t->GetWindow(), 0u);
  EXPECT_EQ(vxpvUtilWindowCount(), before + 1);
  EXPECT_EQ(vxpvUtilWindowThread(t->GetWindow()), t.get());
  EXPECT_EQ(t->SendMessage(vxos::WM_USER + 1, 21, 0), 42);
  t->StopAndWait();
  EXPECT_EQ(vxpvUtilWindowCount(), before) << "the window went back at the thread's end";
  EXPECT_EQ(t->destroyMessages.load(), 1) << "0xB021 reached the thread's method";
}

TEST_F(PlatformTest, PlainUtilityWindowIsDestroyedByItsMessage) {
  vxos::THwnd w = AllocateUtilWindow(nullptr, nullptr);
  EXPECT_TRUE(vxos::IsWindow(w));
  EXPECT_EQ(vxos::SendMessage(w, vxos::WM_USER, 0, 0), 0);
  DeallocateUtilWindow(w);
  EXPECT_FALSE(vxos::IsWindow(w));
  EXPECT_EQ(vxpvUtilWindowThread(w), nullptr);
}

TEST_F(PlatformTest, TimersFireWhileEnabled) {
  ASSERT_TRUE(static_cast<bool>(vxTimerFactoryHook));
  TvxIntfPtr<IvxTimer> timer;
  {
    IvxTimer* raw = vxTimerFactoryHook();
    timer = raw;
    raw->Release();  // the factory's reference; `timer` keeps its own
  }
  EXPECT_TRUE(timer->GetEnabled());
  EXPECT_EQ(timer->GetInterval(), 1000u);
  std::mutex m;
  std::condition_variable cv;
  int ticks = 0;
  timer->SetInterval(5);
  timer->SetOnTimer([&](IvxTimer* sender) {
    EXPECT_EQ(sender, timer.get());
    std::lock_guard<std::mutex> lock(m);
    ++ticks;
    cv.notify_all();
  });
  {
    std::unique_lock<std::mutex> lock(m);
    EXPECT_TRUE(cv.wait_for(lock, vxtest::kFarWait, [&] { return ticks >= 3; }));
  }
  timer->SetEnabled(false);
  int stopped;
  {
    std::lock_guard<std::mutex> lock(m);
    stopped = ticks;
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  {
    std::lock_guard<std::mutex> lock(m);
    EXPECT_LE(ticks, stopped + 1) << "a disabled timer stops (one tick may have been under way)";
  }
  timer = nullptr;  // frees the timer and its thread
}

TEST_F(PlatformTest, UnitsInstallAndRemoveTheirHooks) {
  vxpvPlatformImplementationShutdown();
  EXPECT_FALSE(static_cast<bool>(vxAllocateUtilWindowHook));
  EXPECT_FALSE(static_cast<bool>(vxDeallocateUtilWindowHook));
  EXPECT_FALSE(static_cast<bool>(vxHandleExceptionHook));
  EXPECT_FALSE(static_cast<bool>(vxTerminateHook));
  EXPECT_FALSE(static_cast<bool>(vxProcessMessagesHook));
  EXPECT_FALSE(static_cast<bool>(vxTimerFactoryHook));
  EXPECT_FALSE(static_cast<bool>(vxMessageDialogHook));
  vxpvPlatformImplementationStartup();
  vxpvLoginFrmShutdown();
  EXPECT_FALSE(static_cast<bool>(vxLoginHook));
  vxpvLoginFrmStartup();
  // The application's services.
  vxpvResetTerminateRequest();
  vxTerminateHook();
  EXPECT_TRUE(vxpvTerminateRequested());
  vxpvResetTerminateRequest();
  TScriptConsole con({});
  vxHandleExceptionHook(std::make_exception_ptr(std::runtime_error("shown")));
  EXPECT_EQ(con.output, (std::vector<std::string>{"Exception: shown"}));
  // Messages posted to the calling thread are dispatched by ProcessMessages.
  int seen = 0;
  vxos::THwnd w = vxos::CreateMessageWindow([&](vxos::THwnd, uint32_t msg, uintptr_t, intptr_t) {
    if (msg == vxos::WM_USER + 7) ++seen;
    return intptr_t{0};
  });
  vxos::PostMessage(w, vxos::WM_USER + 7, 0, 0);
  vxos::PostMessage(w, vxos::WM_USER + 7, 0, 0);
  vxProcessMessagesHook();
  EXPECT_EQ(seen, 2);
  vxos::DestroyMessageWindow(w);
}

}  // namespace
