// Engine threads, running a method in the main thread, and the notification
// of a session's end.
//
// TvxThread stands for the class library's thread object (TThread), built
// here on std::thread: a thread object allocated from the engine's memory
// manager that runs Execute in a thread of its own, reports errors through
// its own exception class, and runs its termination event (OnTerminate) in
// that thread itself, not in the main thread.
//
// Life of a thread object:
// 1. Construct it with vxCreateThread<T>(...): the constructors run, then
//    AfterConstruction starts the thread unless it was created suspended
//    (Start starts it later). Starting only after every constructor has run
//    is what lets the thread call the overrides of T.
// 2. The thread runs Execute unless it was terminated before it started;
//    an exception that escapes Execute is kept as FatalException, never
//    ending the process. Then OnTerminate runs in the thread; a thread set
//    to FreeOnTerminate frees itself afterwards.
// 3. Free the object with Free() (or TvxThreadPtr): a running thread is
//    terminated and waited for while every override is still in place; a
//    thread never started is simply dropped.
//
// TvxInitThread: the creator waits in AfterConstruction until the new
// thread has run InitializeThread; an exception raised there is raised again
// in the creator (vxCreateThread frees the object, whose thread has already
// ended). Then Run, then FinalizeThread, also when Run raises.
//
// TvxMessageThread: a thread with a window and a message loop. The window
// comes from vxAllocateUtilWindowHook, which the client layer's platform unit
// installs; a window is a message window of vxosMessages, that is the
// address of the thread's own message queue. Without the hook the thread's
// initialisation fails with vxMessageThreadNoPlatformText.
//
// Main thread: the thread that started this unit (the program's start-up
// runs in its main thread). vxRunInMainThread called elsewhere queues the
// method and waits; the main thread runs queued methods when it calls
// vxCheckSynchronize (programs with a main loop call it there) and while it
// waits for a thread in TvxThread::WaitFor.
//
// Priorities: a thread starts by recording the operating-system value of the
// class library's priority it was created with as its own priority
// (vxos::SetThreadPriority, which answers it back but does not change Linux
// scheduling: raising needs privileges and lowering could not be undone).
// SetPriority on a running thread changes only the object's value.
#pragma once
#include <atomic>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include "vxllExceptions.h"
#include "vxllObjects.h"
#include "vxllSync.h"
#include "vxosMessages.h"
#include "vxosThreadPriority.h"

VX_DECLARE_EXCEPTION(EvxThread, EvxBaseException);
VX_DECLARE_EXCEPTION(EvxInitThread, EvxThread);
VX_DECLARE_EXCEPTION(EvxMessageThread, EvxInitThread);

// The text a message thread fails with when no window hook is installed.
inline constexpr std::string_view vxMessageThreadNoPlatformText{
    "A platform implementation unit such as vxpvPlatformImplementation must be linked into the program."};

// ---- priorities ------------------------------------------------------------------------
// The class library's thread priorities (kept, not applied: see above).
enum class TThreadPriority : uint8_t { tpIdle, tpLowest, tpLower, tpNormal, tpHigher, tpHighest, tpTimeCritical };

// The operating system's thread priority values, which streamed settings
// name by identifier ("IDLE", "LOWEST", "BELOW_NORMAL", "NORMAL",
// "ABOVE_NORMAL", "HIGHEST", "TIME_CRITICAL").
using TvxThreadPriority = int32_t;
constexpr TvxThreadPriority vxThreadPriorityIdle = vxos::ThreadPriorityIdle;
constexpr TvxThreadPriority vxThreadPriorityLowest = vxos::ThreadPriorityLowest;
constexpr TvxThreadPriority vxThreadPriorityBelowNormal = vxos::ThreadPriorityBelowNormal;
constexpr TvxThreadPriority vxThreadPriorityNormal = vxos::ThreadPriorityNormal;
constexpr TvxThreadPriority vxThreadPriorityAboveNormal = vxos::ThreadPriorityAboveNormal;
constexpr TvxThreadPriority vxThreadPriorityHighest = vxos::ThreadPriorityHighest;
constexpr TvxThreadPriority vxThreadPriorityTimeCritical = vxos::ThreadPriorityTimeCritical;
// The operating-system value of a class library priority (tpIdle: IDLE,
// tpLowest: LOWEST, tpLower: BELOW_NORMAL, ..., tpTimeCritical: TIME_CRITICAL).
TvxThreadPriority vxThreadPriorityOf(TThreadPriority priority);
// Identifier of a value and value of an identifier (without regard to case);
// false when unknown or while the unit is not started.
bool vxThreadPriorityToIdent(TvxThreadPriority value, std::string& ident);
bool vxIdentToThreadPriority(std::string_view ident, TvxThreadPriority& value);

// ---- optional system routines ----------------------------------------------------------------
// The thread-pool and timer-queue routines the pooled transport may use.
// This system has none of them: start-up leaves them null, and a caller
// tests them first.
using TvxBindIoCompletionCallbackProc = int32_t (*)(void* file, void (*callback)(uint32_t error, uint32_t bytes, void* overlapped),
                                                    uint32_t flags);
using TvxQueueUserWorkItemProc = int32_t (*)(uint32_t (*function)(void* context), void* context, uint32_t flags);
using TvxCreateTimerQueueTimerProc = int32_t (*)(void** timer, void* timerQueue, void (*callback)(void* parameter, uint8_t fired),
                                                 void* parameter, uint32_t dueTime, uint32_t period, uint32_t flags);
using TvxDeleteTimerQueueTimerProc = int32_t (*)(void* timerQueue, void* timer, void* completionEvent);
extern TvxBindIoCompletionCallbackProc vxBindIoCompletionCallback;
extern TvxQueueUserWorkItemProc vxQueueUserWorkItem;
extern TvxCreateTimerQueueTimerProc vxCreateTimerQueueTimer;
extern TvxDeleteTimerQueueTimerProc vxDeleteTimerQueueTimer;

// ---- the platform's window hooks -----------------------------------------------------------
// A message for a window method (the class library's TMessage).
struct TvxMessage {
  uint32_t Msg = 0;
  uintptr_t WParam = 0;
  intptr_t LParam = 0;
  intptr_t Result = 0;
};
using TvxWndMethod = std::function<void(TvxMessage&)>;

class TvxThread;
// Window hook: a new window of the calling thread whose messages go to the
// method (thread: the object asking). Release hook: destroys such a window.
// Empty until the client layer's platform unit installs them.
extern std::function<vxos::THwnd(TvxWndMethod method, TvxThread* thread)> vxAllocateUtilWindowHook;
extern std::function<void(vxos::THwnd window)> vxDeallocateUtilWindowHook;

// ---- exception classes as values -------------------------------------------------------------
// A reference to an exception class: raising by code or by message.
struct TvxExceptionClass {
  const char* Name;
  void (*RaiseCode)(int32_t code);        // throws E::CreateCode(code)
  void (*RaiseMsg)(std::string_view msg);  // throws E::CreateMsg(msg)
};
template <class E>
const TvxExceptionClass& vxExceptionClassOf() {
  static const TvxExceptionClass cls{E().ClassName(), [](int32_t code) { throw E::CreateCode(code); },
                                     [](std::string_view msg) { throw E::CreateMsg(msg); }};
  return cls;
}

// ---- TvxThread -------------------------------------------------------------------------------
class TvxThread : public TvxObject {
  VX_CLASS_INFO(TvxThread, TvxObject)
 public:
  TvxThread(bool createSuspended, TThreadPriority priority);
  // Only a thread that has ended (or never started) may be destroyed; use
  // Free. A thread that frees itself on termination is destroyed in itself.
  ~TvxThread() override;
  TvxThread(const TvxThread&) = delete;
  TvxThread& operator=(const TvxThread&) = delete;

  // Names the thread after its class (its class-info name) unless a
  // constructor named it, and
  // starts it unless it was created suspended.
  virtual void AfterConstruction();
  // Terminates and waits for a thread that runs (not from the thread itself).
  virtual void BeforeDestruction();
  // BeforeDestruction, then the destructor.
  void Free();
  // Called by vxCreateThread once AfterConstruction has returned; a thread
  // that frees itself on termination waits for it before doing so.
  void ConstructionDone();

  // Starts a thread created suspended; nothing otherwise.
  void Start();
  // Asks the thread to end (sets Terminated).
  void Terminate() { terminated_.store(true, std::memory_order_release); }
  bool GetTerminated() const { return terminated_.load(std::memory_order_acquire); }
  // Waits until the thread has ended (at once for one never started) and
  // answers ReturnValue; raises EvxThread when called from the thread itself.
  int32_t WaitFor();
  bool GetSuspended() const { return !started_.load(std::memory_order_acquire); }
  bool GetFinished() const { return finished_.load(std::memory_order_acquire); }
  // The thread's id (vxos::GetCurrentThreadId inside it); 0 before it starts.
  uint32_t GetThreadId() const { return threadId_.load(std::memory_order_acquire); }
  TThreadPriority GetPriority() const { return priority_; }
  void SetPriority(TThreadPriority priority) { priority_ = priority; }
  const std::string& GetThreadName() const { return threadName_; }
  void SetThreadName(std::string_view name) { threadName_ = name; }
  bool GetFreeOnTerminate() const { return freeOnTerminate_; }
  void SetFreeOnTerminate(bool value) { freeOnTerminate_ = value; }
  int32_t GetReturnValue() const { return returnValue_; }
  void SetReturnValue(int32_t value) { returnValue_ = value; }
  // The exception that escaped Execute, if any.
  std::exception_ptr GetFatalException() const { return fatalException_; }

  // Runs in the ending thread, after Execute.
  std::function<void(TvxThread* sender)> OnTerminate;

  // The class this thread's errors raise (EvxThread here).
  virtual const TvxExceptionClass& ExceptionClass() const { return vxExceptionClassOf<EvxThread>(); }
  // Nothing for 0, else raises ExceptionClass with the code.
  void Check(int32_t code) const;
  // Raises ExceptionClass with the message and no code.
  [[noreturn]] void Error(std::string_view message) const;
  // Raises ExceptionClass with the code.
  [[noreturn]] void ErrorCode(int32_t code) const;

 protected:
  // InnerExecute; an exception of the std::exception family goes to
  // HandleException, any other passes on (to FatalException).
  virtual void Execute();
  // Calls OnTerminate in the ending thread.
  virtual void DoTerminate();
  virtual void InnerExecute() {}
  // Receives exceptions of the thread's work; drops them.
  virtual void HandleException(const std::exception& e) {}

 private:
  void thRun();

  std::string threadName_;
  TThreadPriority priority_;
  bool freeOnTerminate_ = false;
  int32_t returnValue_ = 0;
  std::atomic<bool> terminated_{false};
  std::atomic<bool> finished_{false};  // Execute has returned
  bool ended_ = false;                 // OnTerminate has run; guarded by the unit's wait lock
  std::atomic<bool> started_{false};
  std::atomic<bool> constructed_{false};
  bool createSuspended_;
  std::once_flag joined_;
  std::atomic<uint32_t> threadId_{0};
  std::exception_ptr fatalException_;
  std::thread thread_;
};

struct TvxThreadDeleter {
  void operator()(TvxThread* t) const {
    if (t) t->Free();
  }
};
template <class T>
using TvxThreadPtr = std::unique_ptr<T, TvxThreadDeleter>;

// Constructs a thread object and runs its AfterConstruction (which starts
// it, and for an init thread waits for its initialisation). When that
// raises, the object is freed and the exception goes on to the caller.
template <class T, class... Args>
T* vxCreateThread(Args&&... args) {
  TvxThreadPtr<T> t(new T(std::forward<Args>(args)...));
  t->AfterConstruction();
  T* p = t.release();
  p->ConstructionDone();  // from here a thread that frees itself may be gone
  return p;
}

// ---- TvxInitThread -------------------------------------------------------------------------
class TvxInitThread : public TvxThread {
  VX_CLASS_INFO(TvxInitThread, TvxThread)
 public:
  // Creates the initialisation semaphore; the thread starts in AfterConstruction.
  explicit TvxInitThread(TThreadPriority priority);
  ~TvxInitThread() override;

  // Starts the thread and waits for its initialisation (WaitForInit).
  void AfterConstruction() override;
  const TvxExceptionClass& ExceptionClass() const override { return vxExceptionClassOf<EvxInitThread>(); }

 protected:
  // In the creator: waits for the semaphore (the main thread meanwhile
  // delivers messages other threads send it), closes it, and raises the
  // captured initialisation exception.
  void WaitForInit();
  // InitializeThread; on failure the thread is marked terminated and the
  // exception kept for the creator; either way the creator is released.
  // After a successful initialisation: Run, then FinalizeThread.
  void InnerExecute() override;
  virtual void InitializeThread() {}
  virtual void FinalizeThread() {}
  virtual void Run() {}

 private:
  std::exception_ptr initException_;
  vxos::TSemaphoreHandle initSemaphore_ = nullptr;
};

// ---- TvxMessageThread -------------------------------------------------------------------------
class TvxMessageThread : public TvxInitThread {
  VX_CLASS_INFO(TvxMessageThread, TvxInitThread)
 public:
  explicit TvxMessageThread(TThreadPriority priority) : TvxInitThread(priority) {}

  // StopAndWait, then the inherited step.
  void BeforeDestruction() override;
  const TvxExceptionClass& ExceptionClass() const override { return vxExceptionClassOf<EvxMessageThread>(); }

  // Sends to the thread's window and answers the handler's result; 0 when
  // the thread has no window.
  intptr_t SendMessage(uint32_t message, uintptr_t wParam, intptr_t lParam);
  // Posts to the thread's queue; false when the thread has none (ended).
  bool PostMessage(uint32_t message, uintptr_t wParam, intptr_t lParam);
  // Posts WM_QUIT.
  bool PostQuit() { return PostMessage(vxos::WM_QUIT, 0, 0); }
  // Unless already terminated or never started: PostQuit, Terminate, wait
  // for the thread to end (not when called from the thread itself).
  void StopAndWait();
  vxos::THwnd GetWindow() const { return window_; }

 protected:
  // Raises Error(vxMessageThreadNoPlatformText) without the window hook;
  // else takes a window whose messages go to DispatchMessage.
  void InitializeThread() override;
  // The inherited step, then (also on error) the window goes to the release hook.
  void InnerExecute() override;
  // Until terminated: take a message; when none waits, Idle, and block for
  // the next message unless Idle cleared `wait`.
  void Run() override;
  // Takes one message from the queue: false when none waits. WM_QUIT
  // terminates the thread; any other goes through BeforeDispatch, dispatch
  // to its window, AfterDispatch.
  bool ProcessMessage(vxos::TMsg& msg);

  // Handles a message of the window. Descendants handle their message
  // numbers and leave the rest to the inherited one, which hands them to
  // DefaultHandler.
  virtual void DispatchMessage(TvxMessage& message) { DefaultHandler(message); }
  // Message result := the default window procedure's answer.
  virtual void DefaultHandler(TvxMessage& message);
  virtual void AfterDispatch(const vxos::TMsg& msg, intptr_t result) {}
  virtual void BeforeDispatch(const vxos::TMsg& msg, bool& handled) {}
  virtual void Idle(const vxos::TMsg& msg, bool& wait) {}

 private:
  void mtReleaseWindow();

  vxos::THwnd window_ = 0;
};

// ---- the main thread -------------------------------------------------------------------------
// True in the main thread (see above); false while the unit is not started.
bool vxIsMainThread();
// In the main thread, or while the unit is not started, runs the method at
// once. Elsewhere queues it for the main thread and waits until it has run;
// an exception it raised is raised again here.
void vxRunInMainThread(const std::function<void()>& method);
// In the main thread: waits up to timeoutMs for queued methods and runs
// every one queued; true when it ran any. Elsewhere answers false.
bool vxCheckSynchronize(uint32_t timeoutMs = 0);

// ---- session notifications ---------------------------------------------------------------------
// {62A6E9AD-95E2-44E7-9453-521AAA3225DC}
inline constexpr TvxGuid IID_IvxSessionNotifier{0x62A6E9AD, 0x95E2, 0x44E7, {0x94, 0x53, 0x52, 0x1A, 0xAA, 0x32, 0x25, 0xDC}};
// {71FF0375-69C1-44DF-B24A-D4228619DE5A}
inline constexpr TvxGuid IID_IvxSessionNotifications{0x71FF0375, 0x69C1, 0x44DF, {0xB2, 0x4A, 0xD4, 0x22, 0x86, 0x19, 0xDE, 0x5A}};

// A party told when a session ends.
class IvxSessionNotifier : public IvxUnknown {
 public:
  virtual void Notify() = 0;

 protected:
  ~IvxSessionNotifier() = default;
};

class TvxSessionNotifications;
class TvxSessionNotifierItem;

// What AddNotifier hands out and RemoveNotifier takes back: owner, item,
// the item's stamp (in `TickCount`: a process-wide sequence number, unique
// per item, so a handle never matches a later item at the same address) and
// checksum = owner xor item xor stamp. In memory only; pointer-sized fields.
// All zero: the empty handle.
struct TvxSessionNotifierHandle {
  TvxSessionNotifications* Owner = nullptr;
  TvxSessionNotifierItem* Item = nullptr;
  uint32_t TickCount = 0;
  uintptr_t Checksum = 0;

  bool IsEmpty() const { return !Owner && !Item && !TickCount && !Checksum; }
};

class IvxSessionNotifications : public IvxUnknown {
 public:
  // A null notifier gives the empty handle.
  virtual void AddNotifier(IvxSessionNotifier* notifier, TvxSessionNotifierHandle& handle) = 0;
  // Removes the notifier the handle stands for; anything else does nothing.
  virtual void RemoveNotifier(const TvxSessionNotifierHandle& handle) = 0;

 protected:
  ~IvxSessionNotifications() = default;
};

// One registered notifier; owned by its notifications object.
class TvxSessionNotifierItem : public TvxObject {
  VX_CLASS_INFO(TvxSessionNotifierItem, TvxObject)
 public:
  uint32_t TickCount = 0;  // a process-wide stamp unique to this item; 0 while it is being removed
  TvxSessionNotifications* Owner = nullptr;
  TvxSessionNotifierItem* Next = nullptr;
  TvxSessionNotifierItem* Prev = nullptr;
  TvxIntfPtr<IvxSessionNotifier> Notifier;
};

// The list of parties to notify when a session ends. An aggregated object:
// with a controller, reference counting and interface queries are the
// controller's (the owner that hands out this interface); without one it is
// not counted and answers its own interfaces.
//
// Invariants: the list changes only under the padlock; an item is unlinked
// (under the padlock) before it is notified or released, so exactly one
// party frees each item; no lock is held while a notifier runs.
class TvxSessionNotifications : public TvxObject, public IvxSessionNotifications {
  VX_CLASS_INFO(TvxSessionNotifications, TvxObject)
 public:
  explicit TvxSessionNotifications(IvxUnknown* controller = nullptr) : controller_(controller) {}
  // NotifyAll, then frees the padlock.
  ~TvxSessionNotifications() override;
  TvxSessionNotifications(const TvxSessionNotifications&) = delete;
  TvxSessionNotifications& operator=(const TvxSessionNotifications&) = delete;

  int32_t QueryInterface(const TvxGuid& iid, void** obj) override;
  int32_t AddRef() override { return controller_ ? controller_->AddRef() : -1; }
  int32_t Release() override { return controller_ ? controller_->Release() : -1; }

  void AddNotifier(IvxSessionNotifier* notifier, TvxSessionNotifierHandle& handle) override;
  void RemoveNotifier(const TvxSessionNotifierHandle& handle) override;
  // Calls every notifier once (exceptions swallowed) and removes it, until
  // the list is empty; runs on the thread that ends the session.
  void NotifyAll();
  // Number of registered notifiers.
  int Count();

 private:
  // Unlinks `item` (in the list; the caller holds the padlock) and sets its
  // tick count to 0.
  void snUnlink(TvxSessionNotifierItem* item);
  // Releases the notifier (exceptions swallowed) and frees the item.
  static void snFreeItem(TvxSessionNotifierItem* item);

  IvxUnknown* controller_;
  TvxPadlock* padlock_ = nullptr;  // created on first use, with spin
  TvxSessionNotifierItem* first_ = nullptr;
  TvxSessionNotifierItem* last_ = nullptr;
};

// ---- unit start-up ------------------------------------------------------------------------------
// Takes the calling thread as the main thread, registers the priority
// identifiers and binds the optional routines (none here).
void vxllThreadsStartup();
// Runs methods still queued for the main thread, releases the identifier
// table and forgets the main thread.
void vxllThreadsShutdown();
