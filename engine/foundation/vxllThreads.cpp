// Engine threads, running a method in the main thread, and the notification of a session's end.
#include "vxllThreads.h"

#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <strings.h>
#include <utility>
#include <vector>

#include "vxosClock.h"

// ---- unit state ----------------------------------------------------------------------------

TvxBindIoCompletionCallbackProc vxBindIoCompletionCallback = nullptr;
TvxQueueUserWorkItemProc vxQueueUserWorkItem = nullptr;
TvxCreateTimerQueueTimerProc vxCreateTimerQueueTimer = nullptr;
TvxDeleteTimerQueueTimerProc vxDeleteTimerQueueTimer = nullptr;

std::function<vxos::THwnd(TvxWndMethod, TvxThread*)> vxAllocateUtilWindowHook;
std::function<void(vxos::THwnd)> vxDeallocateUtilWindowHook;

namespace {

// A method queued for the main thread.
struct TSyncItem {
  std::function<void()> Method;
  std::exception_ptr Error;
  bool Done = false;
};

// One lock and condition for everything that waits on threads: the end of a
// thread (TvxThread::ended_), start-up hand-over, and the main thread's
// queue of methods. A main thread waiting for a thread also wakes for queued
// methods. Never destroyed, so that threads ending at process exit find it.
struct TWaitState {
  std::mutex M;
  std::condition_variable Cv;
  std::deque<TSyncItem*> Queue;
};
TWaitState& WaitState() {
  static TWaitState* w = new TWaitState;
  return *w;
}

std::atomic<uint32_t> g_mainThreadId{0};

// Runs every queued method in the calling (main) thread; true when any ran.
bool RunQueuedMethods() {
  TWaitState& w = WaitState();
  bool any = false;
  for (;;) {
    TSyncItem* item;
    {
      std::lock_guard<std::mutex> g(w.M);
      if (w.Queue.empty()) break;
      item = w.Queue.front();
      w.Queue.pop_front();
    }
    try {
      item->Method();
    } catch (...) {
      item->Error = std::current_exception();
    }
    {
      std::lock_guard<std::mutex> g(w.M);
      item->Done = true;
    }
    w.Cv.notify_all();
    any = true;
  }
  return any;
}

struct TPriorityIdent {
  TvxThreadPriority Value;
  const char* Ident;
};
std::mutex g_identLock;
std::vector<TPriorityIdent>* g_priorityIdents = nullptr;

}  // namespace

// ---- priorities ---------------------------------------------------------------------------------

bool vxThreadPriorityToIdent(TvxThreadPriority value, std::string& ident) {
  std::lock_guard<std::mutex> g(g_identLock);
  if (!g_priorityIdents) return false;
  for (const auto& p : *g_priorityIdents)
    if (p.Value == value) {
      ident = p.Ident;
      return true;
    }
  return false;
}

bool vxIdentToThreadPriority(std::string_view ident, TvxThreadPriority& value) {
  std::lock_guard<std::mutex> g(g_identLock);
  if (!g_priorityIdents) return false;
  for (const auto& p : *g_priorityIdents)
    if (ident.size() == std::char_traits<char>::length(p.Ident) && strncasecmp(ident.data(), p.Ident, ident.size()) == 0) {
      value = p.Value;
      return true;
    }
  return false;
}

TvxThreadPriority vxThreadPriorityOf(TThreadPriority priority) {
  static constexpr TvxThreadPriority values[] = {vxThreadPriorityIdle,        vxThreadPriorityLowest,
                                                 vxThreadPriorityBelowNormal, vxThreadPriorityNormal,
                                                 vxThreadPriorityAboveNormal, vxThreadPriorityHighest,
                                                 vxThreadPriorityTimeCritical};
  return values[static_cast<int>(priority)];
}

// ---- TvxThread ------------------------------------------------------------------------------------

TvxThread::TvxThread(bool createSuspended, TThreadPriority priority)
    : priority_(priority), createSuspended_(createSuspended) {}

TvxThread::~TvxThread() {
  if (thread_.joinable()) {
    if (thread_.get_id() == std::this_thread::get_id()) {
      thread_.detach();  // freeing itself on termination
    } else {
      // Deleted without Free: at least do not leave a thread behind.
      Terminate();
      thread_.join();
    }
  }
}

void TvxThread::AfterConstruction() {
  if (threadName_.empty()) threadName_ = ClassName();
  if (!createSuspended_) Start();
}

void TvxThread::ConstructionDone() {
  constructed_.store(true, std::memory_order_release);
  constructed_.notify_all();
}

void TvxThread::BeforeDestruction() {
  if (!started_.load(std::memory_order_acquire)) return;
  if (vxos::GetCurrentThreadId() == GetThreadId()) return;
  Terminate();
  WaitFor();
}

void TvxThread::Free() {
  BeforeDestruction();
  delete this;
}

void TvxThread::Start() {
  TWaitState& w = WaitState();
  {
    // The new thread takes this lock first, so it sees thread_ assigned.
    std::lock_guard<std::mutex> g(w.M);
    if (started_.load(std::memory_order_acquire)) return;
    thread_ = std::thread([this] { thRun(); });
    started_.store(true, std::memory_order_release);
  }
  threadId_.wait(0, std::memory_order_acquire);
}

int32_t TvxThread::WaitFor() {
  if (!started_.load(std::memory_order_acquire)) return returnValue_;
  if (vxos::GetCurrentThreadId() == GetThreadId()) throw EvxThread::CreateMsg("A thread cannot wait for itself.");
  bool main = vxIsMainThread();
  TWaitState& w = WaitState();
  {
    std::unique_lock<std::mutex> lk(w.M);
    while (!ended_) {
      if (main && !w.Queue.empty()) {
        lk.unlock();
        RunQueuedMethods();
        lk.lock();
        continue;
      }
      w.Cv.wait(lk);
    }
  }
  std::call_once(joined_, [this] {
    if (thread_.joinable()) thread_.join();
  });
  return returnValue_;
}

void TvxThread::thRun() {
  TWaitState& w = WaitState();
  { std::lock_guard<std::mutex> g(w.M); }
  vxos::SetThreadPriority(vxThreadPriorityOf(priority_));
  threadId_.store(vxos::GetCurrentThreadId(), std::memory_order_release);
  threadId_.notify_all();

  if (!GetTerminated()) {
    try {
      Execute();
    } catch (...) {
      fatalException_ = std::current_exception();
    }
  }
  bool freeThread = freeOnTerminate_;
  finished_.store(true, std::memory_order_release);
  try {
    DoTerminate();
  } catch (...) {
    if (!fatalException_) fatalException_ = std::current_exception();
  }
  if (freeThread) {
    // Not before vxCreateThread is done with the object.
    constructed_.wait(false, std::memory_order_acquire);
    delete this;
    return;
  }
  {
    std::lock_guard<std::mutex> g(w.M);
    ended_ = true;
  }
  w.Cv.notify_all();
}

void TvxThread::Execute() {
  // (the start step is empty)
  try {
    InnerExecute();
  } catch (const std::exception& e) {
    HandleException(e);
  }
}

void TvxThread::DoTerminate() {
  if (OnTerminate) OnTerminate(this);
}

void TvxThread::Check(int32_t code) const {
  if (code != 0) ErrorCode(code);
}

void TvxThread::Error(std::string_view message) const {
  ExceptionClass().RaiseMsg(message);
  throw EvxThread::CreateMsg(message);  // not reached: RaiseMsg throws
}

void TvxThread::ErrorCode(int32_t code) const {
  ExceptionClass().RaiseCode(code);
  throw EvxThread::CreateCode(code);  // not reached: RaiseCode throws
}

// ---- TvxInitThread ------------------------------------------------------------------------------------

TvxInitThread::TvxInitThread(TThreadPriority priority) : TvxThread(false, priority) {
  initSemaphore_ = vxos::CreateSemaphore(0, 1);
}

TvxInitThread::~TvxInitThread() { vxos::CloseSemaphore(initSemaphore_); }

void TvxInitThread::AfterConstruction() {
  TvxThread::AfterConstruction();
  WaitForInit();
}

void TvxInitThread::WaitForInit() {
  if (!initSemaphore_) return;
  if (vxIsMainThread()) {
    // Keep serving messages other threads send to the main thread: the new
    // thread's initialisation may be waiting for one.
    while (vxos::MsgWaitForSemaphore(initSemaphore_, vxos::Infinite) != vxos::WaitObject0) {
      vxos::TMsg msg;
      vxos::PeekMessage(msg, false);
    }
  } else {
    vxos::WaitForSemaphore(initSemaphore_, vxos::Infinite);
  }
  vxos::CloseSemaphore(initSemaphore_);
  initSemaphore_ = nullptr;
  if (initException_) std::rethrow_exception(std::exchange(initException_, nullptr));
}

void TvxInitThread::InnerExecute() {
  bool initialized = false;
  try {
    InitializeThread();
    initialized = true;
  } catch (...) {
    Terminate();
    initException_ = std::current_exception();
    SetFreeOnTerminate(false);  // the creator frees the object
  }
  // The creator goes on from here; it frees a failed thread only after
  // waiting for it to end.
  vxos::ReleaseSemaphore(initSemaphore_);
  if (!initialized) return;
  try {
    Run();
  } catch (...) {
    FinalizeThread();
    throw;
  }
  FinalizeThread();
}

// ---- TvxMessageThread ------------------------------------------------------------------------------------

void TvxMessageThread::BeforeDestruction() {
  StopAndWait();
  // A thread terminated without being woken still blocks for a message.
  if (!GetSuspended() && vxos::GetCurrentThreadId() != GetThreadId()) PostQuit();
  TvxInitThread::BeforeDestruction();
}

intptr_t TvxMessageThread::SendMessage(uint32_t message, uintptr_t wParam, intptr_t lParam) {
  return window_ ? vxos::SendMessage(window_, message, wParam, lParam) : 0;
}

bool TvxMessageThread::PostMessage(uint32_t message, uintptr_t wParam, intptr_t lParam) {
  uint32_t id = GetThreadId();
  return id != 0 && vxos::PostThreadMessage(id, message, wParam, lParam);
}

void TvxMessageThread::StopAndWait() {
  if (GetTerminated() || GetSuspended()) return;
  PostQuit();
  Terminate();
  if (vxos::GetCurrentThreadId() != GetThreadId()) WaitFor();
}

void TvxMessageThread::InitializeThread() {
  if (!vxAllocateUtilWindowHook) Error(vxMessageThreadNoPlatformText);
  window_ = vxAllocateUtilWindowHook([this](TvxMessage& message) { DispatchMessage(message); }, this);
  TvxInitThread::InitializeThread();
}

void TvxMessageThread::InnerExecute() {
  try {
    TvxInitThread::InnerExecute();
  } catch (...) {
    mtReleaseWindow();
    throw;
  }
  mtReleaseWindow();
}

void TvxMessageThread::mtReleaseWindow() {
  vxos::THwnd window = std::exchange(window_, 0);
  if (window && vxDeallocateUtilWindowHook) vxDeallocateUtilWindowHook(window);
}

void TvxMessageThread::Run() {
  vxos::TMsg msg;
  while (!GetTerminated()) {
    if (ProcessMessage(msg)) continue;
    bool wait = true;
    try {
      Idle(msg, wait);
    } catch (const std::exception& e) {
      HandleException(e);
      wait = true;
    }
    if (wait && !GetTerminated()) vxos::WaitMessage();
  }
}

bool TvxMessageThread::ProcessMessage(vxos::TMsg& msg) {
  if (!vxos::PeekMessage(msg, true)) return false;
  if (msg.Message == vxos::WM_QUIT) {
    Terminate();
    return true;
  }
  bool handled = false;
  try {
    BeforeDispatch(msg, handled);
  } catch (const std::exception& e) {
    HandleException(e);
  }
  if (!handled) {
    // (keyboard messages, which translation would turn into characters, do
    // not exist here)
    intptr_t result = vxos::DispatchMessage(msg);
    try {
      AfterDispatch(msg, result);
    } catch (const std::exception& e) {
      HandleException(e);
    }
  }
  return true;
}

void TvxMessageThread::DefaultHandler(TvxMessage& message) {
  message.Result = vxos::DefWindowProc(window_, message.Msg, message.WParam, message.LParam);
}

// ---- the main thread ---------------------------------------------------------------------------------

bool vxIsMainThread() {
  uint32_t main = g_mainThreadId.load(std::memory_order_acquire);
  return main != 0 && main == vxos::GetCurrentThreadId();
}

void vxRunInMainThread(const std::function<void()>& method) {
  if (g_mainThreadId.load(std::memory_order_acquire) == 0 || vxIsMainThread()) {
    method();
    return;
  }
  TWaitState& w = WaitState();
  TSyncItem item;
  item.Method = method;
  {
    std::lock_guard<std::mutex> g(w.M);
    w.Queue.push_back(&item);
  }
  w.Cv.notify_all();
  {
    std::unique_lock<std::mutex> lk(w.M);
    w.Cv.wait(lk, [&] { return item.Done; });
  }
  if (item.Error) std::rethrow_exception(item.Error);
}

bool vxCheckSynchronize(uint32_t timeoutMs) {
  if (!vxIsMainThread()) return false;
  if (timeoutMs > 0) {
    TWaitState& w = WaitState();
    std::unique_lock<std::mutex> lk(w.M);
    w.Cv.wait_for(lk, std::chrono::milliseconds(timeoutMs), [&] { return !w.Queue.empty(); });
  }
  return RunQueuedMethods();
}

// ---- session notifications ---------------------------------------------------------------------------

TvxSessionNotifications::~TvxSessionNotifications() {
  NotifyAll();
  delete padlock_;
}

int32_t TvxSessionNotifications::QueryInterface(const TvxGuid& iid, void** obj) {
  if (controller_) return controller_->QueryInterface(iid, obj);
  if (iid == IID_IvxSessionNotifications) {
    *obj = static_cast<IvxSessionNotifications*>(this);
    return VX_S_OK;
  }
  *obj = nullptr;
  return VX_E_NOINTERFACE;
}

void TvxSessionNotifications::AddNotifier(IvxSessionNotifier* notifier, TvxSessionNotifierHandle& handle) {
  handle = TvxSessionNotifierHandle{};
  if (!notifier) return;
  auto* item = new TvxSessionNotifierItem;
  item->Notifier = notifier;
  // The stamp only has to tell this item from any other that may later live
  // at the same address: a millisecond tick does not (an item notified and
  // freed, and a new one allocated in the same tick, would let the first
  // one's stale handle remove the second). A process-wide sequence never
  // repeats within the handle's lifetime; 0 stays reserved for "being removed".
  static std::atomic<uint32_t> stamps{0};
  uint32_t stamp = stamps.fetch_add(1, std::memory_order_relaxed) + 1;
  if (stamp == 0) stamp = stamps.fetch_add(1, std::memory_order_relaxed) + 1;
  item->TickCount = stamp;
  item->Owner = this;
  // The handle is filled before the item is published: once it is in the
  // list, another thread may notify and free it at any time.
  TvxSessionNotifierHandle h;
  h.Owner = this;
  h.Item = item;
  h.TickCount = item->TickCount;
  h.Checksum = reinterpret_cast<uintptr_t>(this) ^ reinterpret_cast<uintptr_t>(item) ^ h.TickCount;
  TvxPadlock* lock = TvxPadlock::CreateAndLock(padlock_, true);
  item->Prev = last_;
  if (last_)
    last_->Next = item;
  else
    first_ = item;
  last_ = item;
  lock->Unlock();
  handle = h;
}

void TvxSessionNotifications::RemoveNotifier(const TvxSessionNotifierHandle& handle) {
  if (handle.Owner != this) return;
  if (handle.Checksum != (reinterpret_cast<uintptr_t>(this) ^ reinterpret_cast<uintptr_t>(handle.Item) ^ handle.TickCount))
    return;
  // The item is looked up in this object's own list, never read through the
  // handle: the handle may name an item freed long ago.
  TvxSessionNotifierItem* item = nullptr;
  try {
    TvxPadlock* lock = TvxPadlock::CreateAndLock(padlock_, true);
    for (TvxSessionNotifierItem* i = first_; i; i = i->Next)
      if (i == handle.Item) {
        if (i->TickCount == handle.TickCount) {
          snUnlink(i);
          item = i;
        }
        break;
      }
    lock->Unlock();
  } catch (...) {
    return;
  }
  if (item) snFreeItem(item);
}

void TvxSessionNotifications::NotifyAll() {
  for (;;) {
    TvxSessionNotifierItem* item;
    {
      TvxPadlock* lock = TvxPadlock::CreateAndLock(padlock_, true);
      item = first_;
      if (item) snUnlink(item);
      lock->Unlock();
    }
    if (!item) return;
    try {
      item->Notifier->Notify();
    } catch (...) {
    }
    snFreeItem(item);
  }
}

int TvxSessionNotifications::Count() {
  TvxPadlock* lock = TvxPadlock::CreateAndLock(padlock_, true);
  int n = 0;
  for (TvxSessionNotifierItem* i = first_; i; i = i->Next) ++n;
  lock->Unlock();
  return n;
}

void TvxSessionNotifications::snUnlink(TvxSessionNotifierItem* item) {
  item->TickCount = 0;
  if (item->Prev)
    item->Prev->Next = item->Next;
  else
    first_ = item->Next;
  if (item->Next)
    item->Next->Prev = item->Prev;
  else
    last_ = item->Prev;
  item->Next = item->Prev = nullptr;
}

void TvxSessionNotifications::snFreeItem(TvxSessionNotifierItem* item) {
  try {
    item->Notifier.reset();
  } catch (...) {
  }
  delete item;
}

// ---- unit start-up --------------------------------------------------------------------------------------

void vxllThreadsStartup() {
  g_mainThreadId.store(vxos::GetCurrentThreadId(), std::memory_order_release);
  {
    std::lock_guard<std::mutex> g(g_identLock);
    delete g_priorityIdents;
    g_priorityIdents = new std::vector<TPriorityIdent>{
        {vxThreadPriorityIdle, "IDLE"},       {vxThreadPriorityLowest, "LOWEST"},
        {vxThreadPriorityBelowNormal, "BELOW_NORMAL"}, {vxThreadPriorityNormal, "NORMAL"},
        {vxThreadPriorityAboveNormal, "ABOVE_NORMAL"}, {vxThreadPriorityHighest, "HIGHEST"},
        {vxThreadPriorityTimeCritical, "TIME_CRITICAL"}};
  }
  // The thread-pool and timer-queue routines do not exist on this system.
  vxBindIoCompletionCallback = nullptr;
  vxQueueUserWorkItem = nullptr;
  vxCreateTimerQueueTimer = nullptr;
  vxDeleteTimerQueueTimer = nullptr;
}

void vxllThreadsShutdown() {
  if (vxIsMainThread()) RunQueuedMethods();
  {
    std::lock_guard<std::mutex> g(g_identLock);
    delete g_priorityIdents;
    g_priorityIdents = nullptr;
  }
  g_mainThreadId.store(0, std::memory_order_release);
}
