// The platform implementation of the client layer.
#include "vxpvPlatformImplementation.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <strings.h>

#include "vxdbStartup.h"
#include "vxllComponents.h"
#include "vxllStartup.h"
#include "vxpvJournalFrm.h"
#include "vxpvLoginFrm.h"
#include "vxpvPickServerFrm.h"
#include "vxpvWindowHandle.h"

namespace {
std::atomic<bool> g_terminate{false};

const char* const kButtonNames[] = {"Yes", "No", "OK", "Cancel", "Abort", "Retry", "Ignore", "All", "No to All",
                                    "Yes to All", "Help"};
// The platform's modal result of each button (help closes nothing).
const int32_t kButtonResults[] = {6, 7, 1, 2, 3, 4, 5, 8, 9, 10, 0};
const char* const kKindTitles[] = {"Warning", "Error", "Information", "Confirmation"};

void ApplicationTerminate() { g_terminate.store(true, std::memory_order_release); }

// Runs what other threads queued for the main thread, then the messages
// posted to the calling thread.
void ApplicationProcessMessages() {
  if (vxIsMainThread()) vxCheckSynchronize(0);
  vxos::TMsg msg;
  while (vxos::PeekMessage(msg, true)) {
    if (msg.Message == vxos::WM_QUIT) {
      ApplicationTerminate();
      break;
    }
    vxos::DispatchMessage(msg);
  }
}

// The application's exception handler: the message goes to the console.
void ApplicationHandleException(const std::exception_ptr& error) {
  try {
    if (error) std::rethrow_exception(error);
  } catch (const std::exception& e) {
    vxpvConsole().WriteLine(std::string("Exception: ") + e.what());
  } catch (...) {
    vxpvConsole().WriteLine("Exception: unknown exception");
  }
}
}  // namespace

// ---- TvxTimer -----------------------------------------------------------------------------------
struct TvxTimer::TState {
  std::mutex Lock;
  std::condition_variable Changed;
  bool Enabled = true, Stop = false;
  uint32_t Interval = 1000;
  uint64_t Generation = 0;  // every change restarts the interval
  IvxTimer::TOnTimer OnTimer;
};

class TvxTimer::TTimerThread : public TvxThread {
  VX_CLASS_INFO(TTimerThread, TvxThread)
 public:
  TTimerThread(std::shared_ptr<TState> state, IvxTimer* timer)
      : TvxThread(false, TThreadPriority::tpNormal), state_(std::move(state)), timer_(timer) {
    SetThreadName("TvxTimer");
  }

 protected:
  void InnerExecute() override {
    TState& s = *state_;
    std::unique_lock<std::mutex> lock(s.Lock);
    while (!s.Stop) {
      if (!s.Enabled || s.Interval == 0 || !s.OnTimer) {
        s.Changed.wait(lock);
        continue;
      }
      uint64_t generation = s.Generation;
      auto due = std::chrono::steady_clock::now() + std::chrono::milliseconds(s.Interval);
      if (s.Changed.wait_until(lock, due, [&] { return s.Stop || s.Generation != generation; })) continue;
      IvxTimer::TOnTimer handler = s.OnTimer;
      lock.unlock();
      try {
        handler(timer_);
      } catch (...) {
        if (vxHandleExceptionHook) vxHandleExceptionHook(std::current_exception());
      }
      lock.lock();
    }
  }

 private:
  std::shared_ptr<TState> state_;
  IvxTimer* timer_;
};

TvxTimer::TvxTimer() : state_(std::make_shared<TState>()) {
  thread_ = vxCreateThread<TTimerThread>(state_, static_cast<IvxTimer*>(this));
}

TvxTimer::~TvxTimer() {
  {
    std::lock_guard<std::mutex> lock(state_->Lock);
    state_->Stop = true;
  }
  state_->Changed.notify_all();
  thread_->WaitFor();
  thread_->Free();
}

bool TvxTimer::ioGetInterface(const TvxGuid& iid, void** obj) {
  if (iid == IID_IvxTimer) {
    *obj = static_cast<IvxTimer*>(this);
    return true;
  }
  return TvxInterfacedObject::ioGetInterface(iid, obj);
}

bool TvxTimer::GetEnabled() {
  std::lock_guard<std::mutex> lock(state_->Lock);
  return state_->Enabled;
}
uint32_t TvxTimer::GetInterval() {
  std::lock_guard<std::mutex> lock(state_->Lock);
  return state_->Interval;
}
IvxTimer::TOnTimer TvxTimer::GetOnTimer() {
  std::lock_guard<std::mutex> lock(state_->Lock);
  return state_->OnTimer;
}
void TvxTimer::SetEnabled(bool value) {
  {
    std::lock_guard<std::mutex> lock(state_->Lock);
    state_->Enabled = value;
    ++state_->Generation;
  }
  state_->Changed.notify_all();
}
void TvxTimer::SetInterval(uint32_t milliseconds) {
  {
    std::lock_guard<std::mutex> lock(state_->Lock);
    state_->Interval = milliseconds;
    ++state_->Generation;
  }
  state_->Changed.notify_all();
}
void TvxTimer::SetOnTimer(TOnTimer handler) {
  {
    std::lock_guard<std::mutex> lock(state_->Lock);
    state_->OnTimer = std::move(handler);
    ++state_->Generation;
  }
  state_->Changed.notify_all();
}

IvxTimer* CreateTimer() {
  auto* t = new TvxTimer();
  IvxTimer* intf = nullptr;
  t->QueryInterface(IID_IvxTimer, reinterpret_cast<void**>(&intf));
  return intf;
}

// ---- message dialog ---------------------------------------------------------------------------------
int32_t vxpvModalResultToButton(int32_t modalResult) {
  switch (modalResult) {
    case 6: return 0;   // yes
    case 7: return 1;   // no
    case 1: return 2;   // OK
    case 2: return 3;   // cancel
    case 3: return 4;   // abort
    case 4: return 5;   // retry
    case 5: return 6;   // ignore
    case 8: return 7;   // all
    case 9: return 8;   // no to all
    case 10: return 9;  // yes to all
    default: return 10;
  }
}

int32_t ShowMessageDialog(const std::string& text, int32_t kind, uint32_t buttons, int32_t helpContext) {
  (void)helpContext;
  IvxConsole& con = vxpvConsole();
  if (kind >= 0 && kind <= 3) con.WriteLine(kKindTitles[kind]);
  con.WriteLine(text);
  std::string choices;
  for (int i = 0; i < 11; ++i)
    if (buttons & (1u << i)) {
      if (!choices.empty()) choices += "/";
      choices += kButtonNames[i];
    }
  if (choices.empty()) return 10;
  for (;;) {
    std::optional<std::string> line = con.ReadLine("[" + choices + "] ", false);
    // End of input: the Escape key, which answers cancel when there is one.
    if (!line) return vxpvModalResultToButton((buttons & (1u << 3)) ? 2 : 0);
    for (int i = 0; i < 11; ++i)
      if ((buttons & (1u << i)) && strcasecmp(line->c_str(), kButtonNames[i]) == 0)
        return vxpvModalResultToButton(kButtonResults[i]);
  }
}

bool vxpvTerminateRequested() { return g_terminate.load(std::memory_order_acquire); }
void vxpvResetTerminateRequest() { g_terminate.store(false, std::memory_order_release); }

// ---- the unit ------------------------------------------------------------------------------------------
void vxpvPlatformImplementationStartup() {
  vxAllocateUtilWindowHook = AllocateUtilWindow;
  vxDeallocateUtilWindowHook = DeallocateUtilWindow;
  vxHandleExceptionHook = ApplicationHandleException;
  vxTerminateHook = ApplicationTerminate;
  vxProcessMessagesHook = ApplicationProcessMessages;
  vxTimerFactoryHook = CreateTimer;
  vxMessageDialogHook = ShowMessageDialog;
}

void vxpvPlatformImplementationShutdown() {
  vxAllocateUtilWindowHook = nullptr;
  vxDeallocateUtilWindowHook = nullptr;
  vxHandleExceptionHook = nullptr;
  vxTerminateHook = nullptr;
  vxProcessMessagesHook = nullptr;
  vxTimerFactoryHook = nullptr;
  vxMessageDialogHook = nullptr;
}

void vxClientPlatformStartup() {
  vxClientStartup();
  vxStartUnit("vxpvWindowHandle", vxpvWindowHandleStartup, vxpvWindowHandleShutdown);
  vxStartUnit("vxpvPlatformImplementation", vxpvPlatformImplementationStartup, vxpvPlatformImplementationShutdown);
  vxStartUnit("vxpvLoginFrm", vxpvLoginFrmStartup, vxpvLoginFrmShutdown);
  vxStartUnit("vxpvPickServerFrm", vxpvPickServerFrmStartup, vxpvPickServerFrmShutdown);
  vxStartUnit("vxpvJournalFrm", vxpvJournalFrmStartup, vxpvJournalFrmShutdown);
}
