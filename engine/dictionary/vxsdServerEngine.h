// Abstract server objects: the per-session re-entrancy lock with failure
// marking, time-outs, options and extenders, and the hooks through which
// the lower layers reach the calling thread's deadline.
//
// Every object a client reaches through a server engine (session,
// transaction context, database, cursor, statement, task), and the local
// engine's folders and tables, derive from the classes here. The engine,
// session, transaction context, database, cursor, statement and task
// classes that the local and remote engines implement are completed on top
// of these bases; only what these bases need of them is declared here.
//
// Invariants:
// 1. A session and every object under it share one TvxSimpleLock, owned by
//    the session. Its owner changes only by compare-exchange (0 -> thread ->
//    0); a second thread is refused at once with 8455 and never waits; the
//    owning thread may enter again, and only its last Leave releases it.
// 2. The lock's failure state, its abort-flag address and its clean-up
//    decision change only under its spin flag. The failed clean-up runs at
//    most once in the lock's life, on whichever thread finds the lock
//    permanently failed with nobody inside: the marking thread, or the last
//    leaving thread. The clean-up done event is signalled after it.
// 3. A failure that is not permanent lasts only while a thread is inside:
//    that thread's last Leave clears it; with nobody inside it sets nothing.
// 4. Server objects are handed to callers as handles. A handle is accepted
//    only while its object is in the registry of live server objects
//    (entered by the constructor, left when Free starts); memory behind a
//    handle is never probed.
// 5. An object's extenders are kept in attachment order and walked or
//    changed only under the object's extender padlock.
//
// Lock order: object's extender padlock, then an extender's monitor
// padlock; an object's options padlock alone; the live-object registry's
// lock is innermost (nothing is called under it). The session lock is not a
// blocking lock and may be entered with any of these held.
#pragma once
#include <cstdint>
#include <exception>
#include <functional>
#include <initializer_list>
#include <span>
#include <string>
#include <utility>
#include <variant>

#include "vxllComponents.h"
#include "vxllExceptions.h"
#include "vxllRegistries.h"
#include "vxllSync.h"
#include "vxosStringList.h"

class TvxAbstractServerObject;
class TvxExtendableServerObject;
class TvxAbstractSession;
class TvxBaseServerEngine;
class TvxBaseEngineExtender;
class TvxBaseEngineMonitor;
class TvxSimpleLock;

// Exception of the server engines and of the storage engine below them.
VX_DECLARE_EXCEPTION(EvxServerException, EvxBaseException);

namespace vxec {
constexpr int32_t ObjectNotFound = 8712;
}

// ---- hooks to the per-thread deadline ------------------------------------------------
// Filled by the storage engine's time-out unit at its start-up and put back
// to the defaults at its shut-down. Read without a lock: they change only
// while no engine work runs.
using TvxTimeoutsHook = void (*)();
using TvxThreadAbortFlagHook = bool* (*)();
// Adds 1 to / subtracts 1 from the calling thread's suspension count.
extern TvxTimeoutsHook vxSuspendTimeoutsHook;
extern TvxTimeoutsHook vxResumeTimeoutsHook;
// The address of the calling thread's abort flag; nullptr when none.
extern TvxThreadAbortFlagHook vxThreadAbortFlagHook;
// The defaults: an empty routine, and one that answers nullptr.
void vxDefaultTimeoutsHook();
bool* vxDefaultThreadAbortFlagHook();

// ---- extender notifications -------------------------------------------------------------
// Action codes, the first argument of TvxBaseEngineExtender::Notify. Codes 0
// to 3 are sent by the server-object bases; 4 to 39 by the implementations
// of the operations named (before: a non-zero answer vetoes).
enum TvxExtenderAction : uint8_t {
  vxeaObjectCreated = 0,       // after; no arguments
  vxeaObjectDestroyed = 1,     // before; no arguments
  vxeaChildCreated = 2,        // after, to the parent; argument: the child
  vxeaChildDestroyed = 3,      // before, to the parent; argument: the child
  vxeaAliasAdd = 4,
  vxeaAliasDelete = 5,
  vxeaAliasModify = 6,
  vxeaGetAliasNames = 7,
  vxeaAliasGetPath = 8,
  vxeaCloseInactiveFolders = 9,
  vxeaCloseInactiveTables = 10,
  vxeaGetRegisteredClassNames = 11,
  vxeaStartTransaction = 12,
  vxeaCommit = 13,
  vxeaRollback = 14,
  vxeaCreateTable = 15,
  vxeaPackTable = 16,          // before only
  vxeaCopyTable = 17,          // before only
  vxeaRebuildIndex = 18,       // before only
  vxeaRestructureTable = 19,   // before only
  vxeaAddIndex = 20,
  vxeaDropIndex = 21,
  vxeaRenameTable = 22,
  vxeaRecoverTable = 23,       // before (a remote database also after)
  vxeaDeleteTable = 24,
  vxeaEmptyTable = 25,
  vxeaTableExists = 26,
  vxeaGetDataDictionary = 27,
  vxeaGetTableNames = 28,
  vxeaGetChangedTables = 29,
  vxeaTableFileOpened = 30,    // after, by a server table; argument: the file
  vxeaTableOpened = 31,        // after, by a server table
  vxeaRecordRead = 32,         // after
  vxeaRecordInsert = 33,
  vxeaRecordModify = 34,
  vxeaRecordDelete = 35,
  vxeaPrepare = 36,
  vxeaExecute = 37,
  vxeaSetParams = 38,
  vxeaGetParams = 39,
};

// One typed argument of a notification (the open array of typed values).
using TvxNotifyArg = std::variant<std::monostate, bool, int32_t, int64_t, uint64_t, double, std::string,
                                  std::u16string, const void*, TvxObject*>;
using TvxNotifyArgs = std::span<const TvxNotifyArg>;

// A reference to an engine exception class: raises an exception of that
// class carrying `code`.
using TvxExceptionClassRef = void (*)(int32_t code);
template <class E>
[[noreturn]] void vxRaiseCodeAs(int32_t code) {
  throw E::CreateCode(code);
}

// ---- the session lock -----------------------------------------------------------------------
// Re-entrancy lock of one session, shared by all its objects (invariants 1
// to 3). Entered at the start of every public operation, left in its
// finally part.
class TvxSimpleLock : public TvxObject {
  VX_CLASS_INFO(TvxSimpleLock, TvxObject)
 public:
  // Called once with the lock when the lock is found permanently failed
  // and idle; its exceptions are swallowed.
  using TvxFailedCleanup = std::function<void(TvxSimpleLock* lock)>;

  // How long MarkFailed(permanent, wait) waits for the clean-up.
  static constexpr uint32_t CleanupWaitMs = 60000;

  explicit TvxSimpleLock(TvxFailedCleanup cleanup);
  // Signals and closes the clean-up done event. Nobody may be inside.
  ~TvxSimpleLock() override;
  TvxSimpleLock(const TvxSimpleLock&) = delete;
  TvxSimpleLock& operator=(const TvxSimpleLock&) = delete;

  // Raises 9990 when failed, 8455 when another thread is inside; otherwise
  // the calling thread is inside (once more). A first entry copies the
  // failed state into the thread's abort flag (vxThreadAbortFlagHook).
  void Enter();
  // The calling thread must be inside (else 8455). Its last Leave forgets
  // the abort flag, clears a failure that is not permanent or runs a pending
  // clean-up, and releases the lock.
  void Leave();
  // Marks the lock failed: refuses new calls with 9990 and sets the abort
  // flag of the thread inside. Permanent: stays failed and runs the clean-up
  // now when nobody is inside, else in that thread's last Leave; with wait,
  // waits up to CleanupWaitMs (on the engine's clock) for the clean-up.
  void MarkFailed(bool permanent, bool wait);

  // Signals the clean-up done event (the session's clean-up does so).
  void SignalCleanupDone() noexcept;

  // Inspection (snapshots; they may be stale at once).
  uint32_t GetOwner() const noexcept;
  int32_t GetRecursion() const noexcept;
  bool GetFailed() const noexcept;
  bool GetPermanentlyFailed() const noexcept;
  bool GetCleanupRun() const noexcept;

 private:
  void slTakeSpin() noexcept;
  void slReleaseSpin();
  void slRunCleanup() noexcept;

  int32_t owner_ = 0;             // thread id inside, 0 = free
  int32_t recursion_ = 0;         // entries of the owner
  int32_t spin_ = 0;              // 0 free, 1 taken
  bool* abortFlag_ = nullptr;     // the inside thread's abort flag
  bool failed_ = false;
  bool permanentlyFailed_ = false;
  TvxFailedCleanup cleanup_;
  bool cleanupRun_ = false;
  vxos::TEventHandle cleanupDone_;  // manual reset
};

// ---- server objects -------------------------------------------------------------------------
// Root of the server objects: the owning session and handle validation.
// Free objects with Free(), never with delete.
class TvxAbstractServerObject : public TvxPersistent {
  VX_CLASS_INFO(TvxAbstractServerObject, TvxPersistent)
 public:
  // Enters the registry of live server objects. `session` is not owned
  // (nullptr for a session itself).
  explicit TvxAbstractServerObject(TvxAbstractSession* session);
  TvxAbstractServerObject(const TvxAbstractServerObject&) = delete;
  TvxAbstractServerObject& operator=(const TvxAbstractServerObject&) = delete;

  // Frees the object unless it is already being destroyed: leaves the live
  // registry, runs BeforeDestruction with the object whole, then destroys it.
  void Free();
  // The same for a variable that may be nullptr.
  static void Free(TvxAbstractServerObject* object) {
    if (object) object->Free();
  }

  TvxAbstractSession* GetSession() const { return session_; }
  bool GetDestroying() const noexcept;

  // Priority (-15 to 15) sent with remote requests; 0 here.
  virtual int32_t GetThreadPriority() const { return 0; }
  virtual void SetThreadPriority(int32_t priority) {}
  // The server engine; nullptr here.
  virtual TvxBaseServerEngine* GetEngine() const { return nullptr; }
  // Converts an exception to an error code through the engine (with this
  // object as sender), or the engine-wide conversion without an engine.
  virtual int32_t ConvertException(const std::exception_ptr& exception);
  int32_t ConvertCurrentException() { return ConvertException(std::current_exception()); }
  // Stops the object's work before it is destroyed; nothing here.
  virtual void Shutdown() {}

  // Validates `pointer` as a handle of class `cls` (or derived) of
  // `session`: answers 0 with the object, else 9990 with nullptr. Never
  // raises and never reads memory behind a pointer it does not know.
  static int32_t CheckHandle(const TvxClassInfo& cls, const TvxAbstractSession* session, const void* pointer,
                             TvxAbstractServerObject*& object) noexcept;
  template <class T>
  static int32_t CheckHandleOf(const TvxAbstractSession* session, const void* pointer, T*& object) noexcept {
    TvxAbstractServerObject* o = nullptr;
    int32_t r = CheckHandle(T::ClassInfo(), session, pointer, o);
    object = r == 0 ? static_cast<T*>(o) : nullptr;
    return r;
  }

 protected:
  // Leaves the live registry when Free did not.
  ~TvxAbstractServerObject() override;
  // Runs in Free before the destructor; nothing here.
  virtual void BeforeDestruction() {}
  // Sets the session (objects whose session is known only after the
  // base constructor).
  void asoSetSession(TvxAbstractSession* session) { session_ = session; }

 private:
  TvxAbstractSession* session_;
  bool destroying_ = false;  // changed under the live registry's lock
};

// A server object with a parent, extenders and options.
class TvxExtendableServerObject : public TvxAbstractServerObject {
  VX_CLASS_INFO(TvxExtendableServerObject, TvxAbstractServerObject)
 public:
  // `parent` is not owned (nullptr for a session). The session is the
  // parent when that is a session, else the parent's session.
  explicit TvxExtendableServerObject(TvxExtendableServerObject* parent);

  // The construction notifications: tells the engine (bseObjectCreated),
  // then vxeaObjectCreated to the own extenders and vxeaChildCreated to the
  // parent's; a non-zero answer raises the engine's exception class with it.
  // vxNewServerObject calls it and frees the object when it raises.
  virtual void AfterConstruction();

  // The parent given at construction.
  TvxExtendableServerObject* GetParent() const { return parent_; }
  // The parent whose options this object inherits.
  virtual TvxExtendableServerObject* GetParentObject() const { return parent_; }
  // The parent's engine.
  TvxBaseServerEngine* GetEngine() const override;
  // The inherited step, then every extender's Shutdown in attachment order;
  // their exceptions are converted and dropped.
  void Shutdown() override;

  // ---- options (names without regard to case) ----
  // 8712 when absent; removes the pair, frees an emptied list, tells
  // esoOptionChanged(name, "").
  virtual int32_t esoOptionDelete(const std::string& name);
  // Sets the pair (an empty value removes it), tells esoOptionChanged; 0.
  // An empty name or one holding "=" answers 9986.
  virtual int32_t esoOptionSet(const std::string& name, const std::string& value);
  // Called after each change of an own option; empty here.
  virtual void esoOptionChanged(const std::string& name, const std::string& value) {}
  // The own value (emptied first); 8712 when absent.
  virtual int32_t esoOptionGetOwn(const std::string& name, std::string& value);
  // The options parent's esoOptionGet; 8712 without a parent.
  virtual int32_t esoOptionGetInherited(const std::string& name, std::string& value);
  // Own, then inherited (the whole parent chain).
  virtual int32_t esoOptionGet(const std::string& name, std::string& value);
  // The list becomes the own name=value pairs; 0.
  virtual int32_t esoOptionListOwn(vxos::TStringList& list);
  // The options parent's own pairs (one level); empty without a parent; 0.
  virtual int32_t esoOptionListInherited(vxos::TStringList& list);
  // Own pairs, then the parent's own pairs whose names are not yet there; 0.
  virtual int32_t esoOptionListAll(vxos::TStringList& list);
  // Adds each source pair whose name the target lacks, in source order; 0.
  virtual int32_t esoOptionMerge(vxos::TStringList& target, const vxos::TStringList& source);

  // Public forms: the internal forms above (timeout objects run them inside
  // the session lock and answer its refusals as codes).
  virtual int32_t OptionDelete(const std::string& name) { return esoOptionDelete(name); }
  virtual int32_t OptionSet(const std::string& name, const std::string& value) { return esoOptionSet(name, value); }
  virtual int32_t OptionGetOwn(const std::string& name, std::string& value) { return esoOptionGetOwn(name, value); }
  virtual int32_t OptionGet(const std::string& name, std::string& value) { return esoOptionGet(name, value); }
  virtual int32_t OptionListOwn(vxos::TStringList& list) { return esoOptionListOwn(list); }
  virtual int32_t OptionListAll(vxos::TStringList& list) { return esoOptionListAll(list); }

  // ---- extenders ----
  // Tells every extender in attachment order; the first non-zero answer
  // ends the walk and is answered (0 without extenders). Engine-family
  // exceptions of an extender become its answer through ConvertException.
  virtual int32_t esoNotifyExtenders(uint8_t action, bool before, TvxNotifyArgs args = {});
  int32_t esoNotifyExtenders(uint8_t action, bool before, std::initializer_list<TvxNotifyArg> args) {
    return esoNotifyExtenders(action, before, TvxNotifyArgs(args.begin(), args.size()));
  }
  // The first attached extender of class `cls` or derived; nullptr when none.
  TvxBaseEngineExtender* FindExtender(const TvxClassInfo& cls);
  template <class T>
  T* FindExtender() {
    return static_cast<T*>(FindExtender(T::ClassInfo()));
  }
  int32_t ExtenderCount();

  // Use count, kept for users outside these bases.
  TvxExtendableServerObject* IncUseCount();
  void DecUseCount();
  int32_t GetUseCount() const noexcept;

 protected:
  // Frees the extenders (each unlinks itself), tells the engine
  // (bseObjectDestroyed), frees the options.
  ~TvxExtendableServerObject() override;
  // vxeaObjectDestroyed to the own extenders, vxeaChildDestroyed to the
  // parent's (answers ignored), then Shutdown.
  void BeforeDestruction() override;

 private:
  friend class TvxBaseEngineExtender;
  int32_t esoFindOption(const std::string& name) const;
  TvxPadlock* esoExtenderLock();

  TvxExtendableServerObject* parent_;
  TvxPadlock* extenderLock_ = nullptr;  // created on first use
  TvxBaseEngineExtender* firstExtender_ = nullptr;
  TvxBaseEngineExtender* lastExtender_ = nullptr;
  vxos::TStringList* options_ = nullptr;  // own name=value pairs; nullptr when none
  int32_t useCount_ = 0;
  TvxBaseServerEngine* destroyEngine_ = nullptr;  // the engine, kept for the destructor
};

// Creates a server object and runs its construction notifications; when
// they raise, the object is freed and the exception passes on.
template <class T, class... A>
T* vxNewServerObject(A&&... args) {
  T* object = new T(std::forward<A>(args)...);
  try {
    object->AfterConstruction();
  } catch (...) {
    object->Free();
    throw;
  }
  return object;
}

// Own options under their own padlock (the local engine's folders and tables).
class TvxLockedOptionsExtendableServerObject : public TvxExtendableServerObject {
  VX_CLASS_INFO(TvxLockedOptionsExtendableServerObject, TvxExtendableServerObject)
 public:
  using TvxExtendableServerObject::TvxExtendableServerObject;

  int32_t esoOptionDelete(const std::string& name) override;
  int32_t esoOptionSet(const std::string& name, const std::string& value) override;
  int32_t esoOptionGetOwn(const std::string& name, std::string& value) override;
  int32_t esoOptionListOwn(vxos::TStringList& list) override;

 protected:
  ~TvxLockedOptionsExtendableServerObject() override;

 private:
  TvxPadlock* optionsLock_ = nullptr;  // created on first use
};

// A server object with a time-out and the session's lock.
class TvxAbstractTimeoutObject : public TvxExtendableServerObject {
  VX_CLASS_INFO(TvxAbstractTimeoutObject, TvxExtendableServerObject)
 public:
  // Takes the session's lock (a session installs its own).
  TvxAbstractTimeoutObject(TvxExtendableServerObject* parent, uint32_t timeout);

  // Milliseconds; 0 = none. Operations set the thread's deadline from it.
  uint32_t GetTimeout() const { return timeout_; }
  virtual void SetTimeout(uint32_t milliseconds) { timeout_ = milliseconds; }
  // The session's lock (owned by the session).
  TvxSimpleLock* GetLock() const { return lock_; }

  // The public option forms, each inside the lock.
  int32_t OptionDelete(const std::string& name) override;
  int32_t OptionSet(const std::string& name, const std::string& value) override;
  int32_t OptionGetOwn(const std::string& name, std::string& value) override;
  int32_t OptionGet(const std::string& name, std::string& value) override;
  int32_t OptionListOwn(vxos::TStringList& list) override;
  int32_t OptionListAll(vxos::TStringList& list) override;

 protected:
  // Runs `work` between Enter and Leave of the lock; exceptions, the
  // lock's refusals included, are answered as codes.
  int32_t atoLocked(const std::function<int32_t()>& work);

  TvxSimpleLock* lock_;

 private:
  uint32_t timeout_;
};

// A background task of a session (its status and cancelling are added by
// the abstract engine).
class TvxAbstractTaskInfo : public TvxExtendableServerObject {
  VX_CLASS_INFO(TvxAbstractTaskInfo, TvxExtendableServerObject)
 public:
  using TvxExtendableServerObject::TvxExtendableServerObject;
};

// The session: owns the lock that all its objects share. Its lists of
// databases, transaction contexts and tasks, its user data and operations
// are added by the abstract engine.
class TvxAbstractSession : public TvxAbstractTimeoutObject {
  VX_CLASS_INFO(TvxAbstractSession, TvxAbstractTimeoutObject)
 public:
  // Creates the lock with asFailedCleanup as its clean-up. `engine` is not
  // owned.
  TvxAbstractSession(TvxBaseServerEngine* engine, uint32_t timeout);

  TvxBaseServerEngine* GetEngine() const override { return engine_; }
  // Run once by the lock when it is found permanently failed and idle.
  // Nothing here beyond signalling the lock's clean-up done event.
  virtual void asFailedCleanup(TvxSimpleLock* lock);

 protected:
  // Frees the lock.
  ~TvxAbstractSession() override;

 private:
  TvxBaseServerEngine* engine_;
};

// ---- the server engine ---------------------------------------------------------------------
// What the server-object bases need of the engine; the abstract engine
// adds sessions, monitors, counters and the remaining operations.
class TvxBaseServerEngine : public TvxStateComponent {
  VX_CLASS_INFO(TvxBaseServerEngine, TvxStateComponent)
 public:
  using TvxStateComponent::TvxStateComponent;

  // The engine-wide conversion, with the engine's event log when logging
  // is enabled; leaves code and text as the thread's pending error.
  virtual int32_t ConvertException(const std::exception_ptr& exception, TvxAbstractServerObject* sender);
  // The engine's exception class.
  virtual TvxExceptionClassRef bseExceptionClass() const = 0;
  // Told of every server object created and destroyed; nothing here.
  virtual void bseObjectCreated(TvxAbstractServerObject* object) {}
  virtual void bseObjectDestroyed(TvxAbstractServerObject* object) {}
};

// ---- extenders and monitors ------------------------------------------------------------------
// A component that creates extenders and keeps them in its own list.
class TvxBaseEngineMonitor : public TvxStateComponent {
  VX_CLASS_INFO(TvxBaseEngineMonitor, TvxStateComponent)
 public:
  using TvxStateComponent::TvxStateComponent;
  // Detaches the extenders still in its list (they stay attached to their
  // objects, with no monitor).
  ~TvxBaseEngineMonitor() override;

  int32_t ExtenderCount();

 private:
  friend class TvxBaseEngineExtender;
  TvxPadlock extenderLock_;
  TvxBaseEngineExtender* firstExtender_ = nullptr;
  TvxBaseEngineExtender* lastExtender_ = nullptr;
};

// Attached to one server object; told of every action on it. Owned by the
// object: the object frees its extenders when it is destroyed.
class TvxBaseEngineExtender : public TvxObject {
  VX_CLASS_INFO(TvxBaseEngineExtender, TvxObject)
 public:
  // Links itself into the monitor's list (under the monitor's padlock) and
  // at the end of the object's extender list (under the object's extender
  // padlock). Either may be nullptr.
  TvxBaseEngineExtender(TvxBaseEngineMonitor* monitor, TvxExtendableServerObject* serverObject);
  // Unlinks from both lists.
  ~TvxBaseEngineExtender() override;
  TvxBaseEngineExtender(const TvxBaseEngineExtender&) = delete;
  TvxBaseEngineExtender& operator=(const TvxBaseEngineExtender&) = delete;

  // An action on the server object (TvxExtenderAction); 0 = go on. A
  // non-zero answer before an action vetoes it.
  virtual int32_t Notify(uint8_t action, bool before, TvxNotifyArgs args) = 0;
  // Called when the server object shuts down; empty here.
  virtual void Shutdown() {}

  TvxBaseEngineMonitor* GetMonitor() const { return monitor_; }
  TvxExtendableServerObject* GetServerObject() const { return serverObject_; }

 private:
  friend class TvxExtendableServerObject;
  friend class TvxBaseEngineMonitor;

  TvxBaseEngineMonitor* monitor_;
  TvxBaseEngineExtender* monitorPrev_ = nullptr;
  TvxBaseEngineExtender* monitorNext_ = nullptr;
  TvxExtendableServerObject* serverObject_;
  TvxBaseEngineExtender* objectPrev_ = nullptr;
  TvxBaseEngineExtender* objectNext_ = nullptr;
};
