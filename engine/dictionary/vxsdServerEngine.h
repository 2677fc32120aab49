// Abstract server objects: the per-session re-entrancy lock with failure
// marking, time-outs, options and extenders, and the hooks through which
// the lower layers reach the calling thread's deadline.
//
// Every object a client reaches through a server engine (session,
// transaction context, database, cursor, statement, task), and the local
// engine's folders and tables, derive from the classes here. The second
// half of the unit (from TvxAbstractTaskInfo on) is the abstract server
// engine itself: the engine, session, transaction context, database,
// cursor, statement and task classes that the local and remote engines
// implement, and the rules for table and alias names. Sources:
// vxsdServerEngine.cpp (lock, server-object bases, options, extenders) and
// vxsdServerEngineAbstract.cpp (the abstract engine).
//
// Invariants:
// 1. A session and every object under it share one TvxSimpleLock, owned by
//    the session. Its owner and its spin flag share one word that changes
//    only by compare-exchange (owner 0 -> thread -> 0; spin flag taken by
//    whoever may decide on the failure state); a second thread is refused
//    at once with 8455 and never waits (only for a spin flag taken while
//    nobody is inside, which a mark holds for a few instructions); the
//    owning thread may enter again, and only its last Leave releases it.
//    Only the owning thread writes the count of its entries (plain atomic
//    stores: the owner's exchange orders them after the previous owner's).
//    A thread is inside exactly while the word names it. Only a thread
//    puts its own id in the word and takes it out, so a plain load that
//    finds the caller's id there is a re-entry (no exchange needed).
// 2. The lock's failure state, its abort-flag address and its clean-up
//    decision change only under its spin flag. While the spin flag is
//    taken the owner does not change, so a mark that finds a thread inside
//    writes that thread's abort flag while the thread cannot have left.
//    The failed clean-up runs at most once in the lock's life, on whichever
//    thread finds the lock permanently failed with nobody inside: the
//    marking thread, or the last leaving thread. The clean-up done event is
//    signalled after it.
// 2a. The abort-flag address stays recorded between entries, with the
//    thread it belongs to: a first entry of that same thread, with its flag
//    clear and the lock not failed, takes no spin flag and spends one
//    compare-exchange in Enter and one in Leave. A mark writes the recorded
//    flag only when its owner is the thread inside (2). A first entry reads
//    the failed state after its exchange: a mark either comes before the
//    exchange (and the entry sees it) or finds the thread inside.
// 3. A failure that is not permanent lasts only while a thread is inside:
//    that thread's last Leave clears it (under the spin flag, releasing the
//    owner in the same exchange); with nobody inside it sets nothing. A
//    mark that finds a thread inside leaves a bit in the word beside it, so
//    that thread's last Leave cannot take the one-exchange way out however
//    early it read the failure state.
// 4. Server objects are handed to callers as handles. A handle is accepted
//    only while its object is in the registry of live server objects
//    (entered by the constructor, left when Free starts); memory behind a
//    handle is never probed.
// 5. An object's extenders are kept in attachment order and walked or
//    changed only under the object's extender padlock.
// 100. Every change of a server object's own options (set, delete) raises
//    the process-wide option generation after the list has changed. A
//    value kept by esoOptionGetKept is answered again only while the
//    generation is the one read before the value was looked up, so a kept
//    answer is never older than the last change that preceded the ask.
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
#include <memory>
#include <span>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "vxllComponents.h"
#include "vxllExceptions.h"
#include "vxllLists.h"
#include "vxllLockedFuncs.h"
#include "vxllRegistries.h"
#include "vxllStreams.h"
#include "vxllSync.h"
#include "vxllUtils.h"
#include "vxllVariant.h"
#include "vxosStringList.h"
#include "vxsdDataDictionary.h"
#include "vxsdExceptions.h"
#include "vxsdFilterEngineCallback.h"

class TvxAbstractServerObject;
class TvxExtendableServerObject;
class TvxAbstractSession;
class TvxBaseServerEngine;
class TvxBaseEngineExtender;
class TvxBaseEngineMonitor;
class TvxSimpleLock;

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
  static constexpr uint64_t kSpin = uint64_t{1} << 32;
  static constexpr uint64_t kMarked = uint64_t{1} << 33;  // a mark found the owner inside (3)
  // Takes the spin flag; answers the owner part of the word then.
  uint32_t slTakeSpin() noexcept;
  void slReleaseSpin() noexcept;
  void slRunCleanup() noexcept;
  // A first entry that must set up its abort flag under the spin flag (2a).
  void slEnterSlow(uint32_t me, bool* flag);
  // The last Leave of a lock with a failure state or a mark under way.
  void slLeaveSlow(uint32_t me);

  uint64_t state_ = 0;            // owner thread id (low 32 bits, 0 = free) | kSpin | kMarked
  int32_t recursion_ = 0;         // entries of the owner
  bool* abortFlag_ = nullptr;     // the recorded thread's abort flag (2a)
  uint32_t abortOwner_ = 0;       // the thread abortFlag_ belongs to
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
  // This object as a session, nullptr when it is none (asked of a parent
  // by every construction, where a cast would walk the class tree).
  virtual TvxAbstractSession* esoAsSession() { return nullptr; }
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
  // What esoOptionGet answered this object for one name, kept by a reader
  // that asks again and again (one per object and name).
  struct TKeptOption {
    uint64_t Generation = 0;  // the option generation it was read under; 0: nothing kept
    int32_t Code = 0;
    std::string Value;
  };
  // esoOptionGet(name, ...) into `kept`, looked up again only when an option
  // of any server object has changed since `kept` was filled (invariant
  // 100); answers its code, the value stays in kept.Value. `kept` must be
  // asked of this object and `name` only.
  int32_t esoOptionGetKept(const std::string& name, TKeptOption& kept);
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
  // The walk holds the extender padlock, except for vxeaObjectDestroyed:
  // the freeing thread alone holds the object then, and what extenders
  // free on it may take padlocks a child's creation holds around this one.
  virtual int32_t esoNotifyExtenders(uint8_t action, bool before, TvxNotifyArgs args = {});
  int32_t esoNotifyExtenders(uint8_t action, bool before, std::initializer_list<TvxNotifyArg> args) {
    return esoNotifyExtenders(action, before, TvxNotifyArgs(args.begin(), args.size()));
  }
  // False while no extender was ever attached (the extender padlock comes
  // with the first): a frequent notification may skip building its
  // arguments then. True says nothing about extenders attached now.
  bool esoMayHaveExtenders() const noexcept { return vxLockedReadObject(&extenderLock_) != nullptr; }
  // True while the object holds options of its own (the list goes when
  // emptied).
  bool esoHasOwnOptions() const noexcept { return vxLockedReadObject(&options_) != nullptr; }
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

// =============================================================================================
// The abstract server engine: the contract through which clients reach a
// server (the local engine in this process, the remote engine over a
// transport), and what its base classes do themselves.
//
// Error codes: every operation answers a signed 32-bit code, 0 = success;
// out values are valid only after 0. Implementations let no exception
// escape: they answer ConvertException's code. The local engine's public
// operations set the thread's deadline from the object's time-out, enter
// the session lock, send the operation's action code to the extenders
// before (a non-zero answer is the result) and after the work, and leave
// the lock; the remote engine sends the action codes but takes no lock.
//
// Ownership (each list doubly linked in creation order, guarded by its
// owner's padlock; an object links itself in its constructor and unlinks
// in its destructor):
//   engine      -> sessions (freed when the engine stops)
//   session     -> tasks, databases, transaction contexts
//   database    -> statements, cursors, its own transaction context
//   trans. ctx  -> (uses) the databases that share it
// Freeing an owner frees what it owns: a session's clean-up shuts down and
// then frees its tasks, databases and transaction contexts, in that order; a
// database frees its statements, then its cursors, then its own context. A
// shared context that goes detaches its databases, each of which gets a new
// own context from the session (with the database's time-out).
//
// Counters: each session, transaction context, database, cursor and
// statement adds 1 to its engine's counter once constructed (and marks
// itself counted) and subtracts 1 when it goes, if it was counted.
// =============================================================================================

class TvxBaseTransContext;
class TvxAbstractTransContext;
class TvxAbstractDatabase;
class TvxAbstractCursor;
class TvxAbstractStatement;
class TvxAbstractTaskInfo;
class TvxBaseTableMapperDescriptor;

// One link of an object in one of its owner's lists.
struct TvxObjectLink {
  TvxObjectLink* Prev = nullptr;
  TvxObjectLink* Next = nullptr;
  TvxAbstractServerObject* Object = nullptr;  // the object that holds the link
  bool Linked = false;
};

// A doubly linked list of server objects in creation order (first, last).
// Not thread-safe: its owner guards it with a padlock.
class TvxObjectChain {
 public:
  // Links at the end (a link already in a list is left alone).
  void Append(TvxObjectLink& link);
  // Unlinks (a link not in the list is left alone).
  void Remove(TvxObjectLink& link);
  TvxObjectLink* First() const { return first_; }
  TvxObjectLink* Last() const { return last_; }
  int32_t Count() const;
  // The objects in list order.
  template <class T>
  std::vector<T*> Objects() const {
    std::vector<T*> out;
    for (TvxObjectLink* l = first_; l; l = l->Next) out.push_back(static_cast<T*>(l->Object));
    return out;
  }
  // The first object that is not being destroyed; nullptr when none.
  TvxAbstractServerObject* FirstAlive() const;

 private:
  TvxObjectLink* first_ = nullptr;
  TvxObjectLink* last_ = nullptr;
};

// Kinds of the engine's live-object counters.
enum TvxServerObjectKind : uint8_t {
  vxsokSession = 0,
  vxsokDatabase = 1,
  vxsokTransContext = 2,
  vxsokCursor = 3,
  vxsokStatement = 4,
};

// ---- arguments of the abstract operations -------------------------------------------------
// How a database, a table or a cursor is opened (DatabaseOpen, OpenTable,
// CursorClone) and what a statement's Execute and ExecDirect request
// (ReadWrite: a live result). Write is taken as ReadWrite by every open.
// The numbers travel in the remote protocol's open, clone and execute
// requests and are kept by the server's databases, tables and cursors:
// never renumber.
enum class TvxServerOpenMode : uint8_t { ReadOnly = 0, Write = 1, ReadWrite = 2 };
// What other opens of the same database or table may do meanwhile:
// nothing, read and write, or read only. The numbers travel in the remote
// protocol's open requests and are kept by the server's databases, tables
// and cursors: never renumber.
enum class TvxServerShareMode : uint8_t { Exclusive = 0, Shared = 1, SharedReadOnly = 2 };
// What a statement's Prepare (and ExecDirect) is given: SQL text or the
// name of a stored procedure. The number travels in the remote protocol's
// prepare and exec-direct requests: never renumber.
enum class TvxPrepareMode : uint8_t { Sql = 0, Procedure = 1 };

// The byte of a mode, as it is sent or stored.
template <class TMode>
requires std::is_same_v<TMode, TvxServerOpenMode> || std::is_same_v<TMode, TvxServerShareMode> ||
    std::is_same_v<TMode, TvxPrepareMode>
constexpr uint8_t vxModeByte(TMode mode) noexcept { return static_cast<uint8_t>(mode); }
// The one way from a number that came from outside (a wire message, a
// stream, a setting; sent as a byte or as an integer) to a mode: 0 and the
// mode, or 9986 (invalid parameter) for a number the mode does not have;
// `mode` is then left as it was.
int32_t vxModeFromNumber(int32_t value, TvxServerOpenMode& mode) noexcept;
int32_t vxModeFromNumber(int32_t value, TvxServerShareMode& mode) noexcept;
int32_t vxModeFromNumber(int32_t value, TvxPrepareMode& mode) noexcept;

// Kind of table CreateTable makes: 0 ordinary disk table, 1 folder table
// without disk files, 2 database-private table, 3 temporary table of one
// cursor.
using TvxTableScope = uint8_t;

// Options of RecordGetBatch (bit = 1 << option).
enum TvxRecordGetBatchExOption : uint8_t { gboBlobs = 0, gboBookmarks = 1, gboBackwards = 2 };
using TvxRecordGetBatchExOptions = uint8_t;
constexpr TvxRecordGetBatchExOptions vxBatchOption(TvxRecordGetBatchExOption o) {
  return static_cast<TvxRecordGetBatchExOptions>(1u << o);
}

// The reads a record batch is filled from: a cursor's next record in the
// batch's direction, its bookmark, and a BLOB's length and content. Each
// answers an error code (none raises).
struct TvxBatchSource {
  std::function<int32_t(void* record)> Next;
  std::function<int32_t(void* bookmark, int32_t size)> Bookmark;
  std::function<int32_t(int32_t field, uint32_t& length, uint64_t blob)> BlobLength;
  std::function<int32_t(int32_t field, uint64_t blob, uint32_t length, TvxStream* target)> BlobRead;
};
class TvxFieldsDescriptor;
// Writes a batch in RecordGetBatch's layout into `s` from its start: the
// code that ended it (4 bytes), the record count (4 bytes), then per record
// its entry length (4 bytes) and entry: the record image, its bookmark
// (`withBookmarks`), and with `blobFields` each BLOB that is not empty as
// its length and bytes, the record's field holding its stream offset (an
// empty one becomes null). At most `recordLimit` records (none below 1) and
// until `byteLimit` bytes are reached; an entry that fails is left out and
// its code ends the batch (a BLOB that cannot be read is never handed out
// as null).
void vxFillRecordBatch(TvxMemoryStream& s, TvxFieldsDescriptor* fields, int32_t recordLimit, int32_t byteLimit,
                       bool withBookmarks, int32_t bookmarkSize, const std::vector<int>& blobFields,
                       const TvxBatchSource& source);

// Which record a read takes: the current one (RecordGet), the next one
// (RecordGetNext) or the prior one (RecordGetPrior). Never stored or sent.
enum class TvxRecordStep : uint8_t { Current = 0, Next = 1, Prior = 2 };

// Status of a background task (the remote protocol carries it as 26 bytes
// in this order, little-endian).
struct TvxTaskStatus {
  uint32_t StartTick = 0;       // tick count when the task object was made
  uint32_t LastChangeTick = 0;  // tick count of the last progress report
  uint32_t Total = 0;           // amount of work, in the task's unit
  uint32_t Done = 0;            // units processed
  uint32_t SecondCount = 0;     // records committed / blocks handed over / counted
  int32_t Result = 0;           // 0 or the work's error code
  uint8_t PercentDone = 0;
  bool Finished = false;
};

// One parameter of an SQL statement.
struct TvxSqlParam {
  std::string Name;
  uint8_t ParamType = 0;  // 0 unknown, 1 input, 2 output, 3 input and output, 4 result
  uint8_t DataType = 0;   // TvxFieldType
  TvxDynByteArray Value;  // the native value; empty = null
};
using TvxSqlParamList = std::vector<TvxSqlParam>;

// An alias and its path (the items of GetAliasNames).
class TvxAliasDescriptor : public TvxObject {
  VX_CLASS_INFO(TvxAliasDescriptor, TvxObject)
 public:
  TvxAliasDescriptor(std::string alias, std::string path) : Alias(std::move(alias)), Path(std::move(path)) {}
  std::string Alias;
  std::string Path;
};
using TvxAliasList = std::vector<std::unique_ptr<TvxAliasDescriptor>>;

// ---- background tasks -------------------------------------------------------------------------
// A background task of a session (pack, copy, rebuild, restructure,
// recovery, record count). Its parent is the session, which owns it.
class TvxAbstractTaskInfo : public TvxExtendableServerObject {
  VX_CLASS_INFO(TvxAbstractTaskInfo, TvxExtendableServerObject)
 public:
  // Links itself at the end of the session's task list.
  explicit TvxAbstractTaskInfo(TvxAbstractSession* session);

  // Cancel, then the inherited step.
  void Shutdown() override;
  // The task's progress; `finished` once the work has ended.
  virtual int32_t GetStatus(bool& finished, TvxTaskStatus& status) = 0;
  // Asks the work to stop (it ends with 13062).
  virtual int32_t Cancel() = 0;

 protected:
  // Unlinks from the session's task list.
  ~TvxAbstractTaskInfo() override;

 private:
  friend class TvxAbstractSession;
  TvxObjectLink sessionLink_;
};

// A task that is done when it is made: a record count known at once (or
// counted by the caller), with its result.
class TvxCompletedCountTask final : public TvxAbstractTaskInfo {
  VX_CLASS_INFO(TvxCompletedCountTask, TvxAbstractTaskInfo)
 public:
  TvxCompletedCountTask(TvxAbstractSession* session, uint32_t count, int32_t result)
      : TvxAbstractTaskInfo(session), count_(count), result_(result) {}
  int32_t GetStatus(bool& finished, TvxTaskStatus& status) override;
  int32_t Cancel() override { return 0; }

 private:
  uint32_t count_;
  int32_t result_;
};

// ---- the session ----------------------------------------------------------------------------
// Owns the lock that all its objects share, and its tasks, databases and
// transaction contexts.
class TvxAbstractSession : public TvxAbstractTimeoutObject {
  VX_CLASS_INFO(TvxAbstractSession, TvxAbstractTimeoutObject)
 public:
  // Creates the lock with asFailedCleanup as its clean-up, stores the
  // current date and time as connected-since and links itself at the end of
  // the engine's session list. `engine` is not owned (nullptr: no engine).
  TvxAbstractSession(TvxBaseServerEngine* engine, uint32_t timeout, std::string userName = {},
                     std::string password = {}, std::string connectedFrom = {});

  TvxBaseServerEngine* GetEngine() const override { return engine_; }
  TvxAbstractSession* esoAsSession() override { return this; }
  // Counts the session on its engine after the inherited step.
  void AfterConstruction() override;
  // MarkFailed(true, true), then the inherited step.
  void Shutdown() override;

  // The version the client declared; here the engine's own.
  virtual int32_t GetClientVersion() const;
  // The server's version; here the engine's own.
  virtual int32_t GetServerVersion() const;
  // Unlinks the session from the engine's list (the destructor calls it).
  virtual void asRemoveFromEngine();
  // Marks the session's lock failed (TvxSimpleLock::MarkFailed).
  virtual void MarkFailed(bool permanent, bool wait);
  // Run once by the lock: shuts down every task, database and transaction
  // context, then frees them in the same order, then sets the clean-up done
  // flag and signals the lock's clean-up done event.
  virtual void asFailedCleanup(TvxSimpleLock* lock);
  // A live session handle (CheckHandle with no session): 0 or 9990.
  static int32_t CheckSessionHandle(const void* pointer, TvxAbstractSession*& session) noexcept;

  virtual int32_t AliasAdd(const std::string& alias, const std::string& path) = 0;
  virtual int32_t AliasDelete(const std::string& alias) = 0;
  virtual int32_t AliasModify(const std::string& alias, const std::string& newAlias, const std::string& newPath) = 0;
  // Fills `list` with one TvxAliasDescriptor per alias.
  virtual int32_t GetAliasNames(TvxAliasList& list) = 0;
  // 10014 for an unknown alias.
  virtual int32_t AliasGetPath(const std::string& alias, std::string& path) = 0;
  virtual int32_t PasswordAdd(const std::string& password) = 0;
  virtual int32_t PasswordRemove(const std::string& password) = 0;
  virtual int32_t PasswordRemoveAll() = 0;
  virtual int32_t CloseInactiveFolders() = 0;
  virtual int32_t CloseInactiveTables() = 0;
  // `kind` is "Name" (an alias) or "Path" (a folder); `transContext` may be
  // nullptr (the database makes its own).
  virtual int32_t DatabaseOpen(TvxAbstractDatabase*& database, const std::string& kind, const std::string& aliasOrPath,
                               TvxAbstractTransContext* transContext, TvxServerOpenMode openMode,
                               TvxServerShareMode shareMode, uint32_t timeout) = 0;
  virtual int32_t TransContextCreate(TvxAbstractTransContext*& transContext, uint32_t timeout) = 0;
  virtual int32_t GetRegisteredClassNames(const std::string& kind, vxos::TStringList& list) = 0;
  // Adds up to three description lines with embedded properties: the
  // handle and connected-since time, the user, the connected-from text.
  virtual int32_t GetInfo(vxos::TStringList& list);

  const std::string& GetUserName() const { return userName_; }
  const std::string& GetPassword() const { return password_; }
  const std::string& GetConnectedFrom() const { return connectedFrom_; }
  // Date-time (days since 1899-12-30) of the session's creation.
  double GetConnectedSince() const { return connectedSince_; }
  bool GetAuthenticated() const { return authenticated_; }
  void SetAuthenticated(bool value) { authenticated_ = value; }
  // True once asFailedCleanup has run.
  bool GetCleanupDone() const noexcept;

  // Snapshots of the owned objects, in creation order (under the padlocks).
  std::vector<TvxAbstractTaskInfo*> GetTasks();
  std::vector<TvxAbstractDatabase*> GetDatabases();
  std::vector<TvxAbstractTransContext*> GetTransContexts();
  int32_t TaskCount();
  int32_t DatabaseCount();
  int32_t TransContextCount();

 protected:
  // Unlinks from the engine, frees the padlocks and the lock.
  ~TvxAbstractSession() override;
  // Uncounts the session, then the inherited step (which shuts it down).
  void BeforeDestruction() override;

 private:
  friend class TvxBaseServerEngine;
  friend class TvxAbstractTaskInfo;
  friend class TvxAbstractDatabase;
  friend class TvxAbstractTransContext;

  TvxBaseServerEngine* engine_;
  TvxObjectLink engineLink_;
  TvxPadlock databasesLock_;
  TvxObjectChain databases_;
  TvxPadlock transContextsLock_;
  TvxObjectChain transContexts_;
  TvxPadlock tasksLock_;
  TvxObjectChain tasks_;
  bool counted_ = false;
  bool cleanupDone_ = false;
  double connectedSince_ = 0;
  std::string userName_;
  std::string password_;
  bool authenticated_ = false;
  std::string connectedFrom_;
};

// ---- transaction contexts -------------------------------------------------------------------
// The transaction operations, shared by transaction contexts and databases.
class TvxBaseTransContext : public TvxAbstractTimeoutObject {
  VX_CLASS_INFO(TvxBaseTransContext, TvxAbstractTimeoutObject)
 public:
  using TvxAbstractTimeoutObject::TvxAbstractTimeoutObject;

  virtual int32_t StartTransaction(bool failSafe, bool flag) = 0;
  // Also locks the tables of `cursors`.
  virtual int32_t StartTransactionWith(bool failSafe, bool flag, std::span<TvxAbstractCursor* const> cursors) = 0;
  virtual int32_t Commit() = 0;
  virtual int32_t Rollback() = 0;
  virtual int32_t TransactionCorrupt() = 0;
  virtual int32_t GetTransactionLevel(int32_t& level) = 0;
};

// A transaction context of a session; databases use it (shared) or own one.
class TvxAbstractTransContext : public TvxBaseTransContext {
  VX_CLASS_INFO(TvxAbstractTransContext, TvxBaseTransContext)
 public:
  // Its parent is the session; links itself at the end of the session's
  // transaction-context list.
  TvxAbstractTransContext(TvxAbstractSession* session, uint32_t timeout);

  // Counts the context on its engine after the inherited step.
  void AfterConstruction() override;
  // The inherited step, then atcMarkFailed.
  void Shutdown() override;
  // Rolls back every open transaction; empty here.
  virtual void atcRollbackAll() {}
  // Sets the failed flag, then atcRollbackAll.
  virtual void atcMarkFailed();

  bool GetFailed() const { return failed_; }
  // The databases that use this context, in the order they joined.
  std::vector<TvxAbstractDatabase*> GetDatabases();
  int32_t DatabaseCount();

 protected:
  // Unlinks from the session's list.
  ~TvxAbstractTransContext() override;
  // Uncounts; the inherited step; then atcRollbackAll and every database
  // still using the context moves to a new own context of the session.
  void BeforeDestruction() override;

 private:
  friend class TvxAbstractSession;
  friend class TvxAbstractDatabase;

  bool failed_ = false;
  bool counted_ = false;
  TvxObjectLink sessionLink_;
  TvxPadlock databasesLock_;
  TvxObjectChain databases_;
};

// ---- databases ------------------------------------------------------------------------------
// A database of a session; itself a transaction context whose operations
// pass to the context in use. Owns its cursors, statements and (when it was
// opened without one) its own transaction context.
class TvxAbstractDatabase : public TvxBaseTransContext {
  VX_CLASS_INFO(TvxAbstractDatabase, TvxBaseTransContext)
 public:
  // Its parent is the session. Links into the session's database list; with
  // no `transContext` asks the session's TransContextCreate for its own
  // (same time-out; a failure raises its code through the engine's
  // exception class); then links into the context's database list.
  TvxAbstractDatabase(TvxAbstractSession* session, TvxAbstractTransContext* transContext, uint32_t timeout);

  // Counts the database on its engine after the inherited step.
  void AfterConstruction() override;
  // Options are inherited from the transaction context in use.
  TvxExtendableServerObject* GetParentObject() const override;
  // Also sets the own transaction context's time-out.
  void SetTimeout(uint32_t milliseconds) override;
  // The inherited step, then Shutdown of the own transaction context, of
  // every cursor and of every statement.
  void Shutdown() override;

  // Pass to the transaction context in use (9990 when there is none).
  int32_t StartTransaction(bool failSafe, bool flag) override;
  int32_t StartTransactionWith(bool failSafe, bool flag, std::span<TvxAbstractCursor* const> cursors) override;
  int32_t Commit() override;
  int32_t Rollback() override;
  int32_t TransactionCorrupt() override;
  int32_t GetTransactionLevel(int32_t& level) override;

  // `allowDollar` is passed to the table-name check (leading "$" allowed).
  virtual int32_t CreateTable(bool overwrite, const std::string& tableName, const std::string& password,
                              TvxDataDictionary* dictionary, TvxTableScope scope, bool allowDollar) = 0;
  virtual int32_t PackTable(const std::string& tableName, const std::string& password, TvxAbstractTaskInfo*& task) = 0;
  virtual int32_t CopyTable(const std::string& tableName, const std::string& password,
                            TvxAbstractDatabase* destination, TvxAbstractTaskInfo*& task) = 0;
  virtual int32_t RebuildIndex(const std::string& tableName, const std::string& password,
                               const std::string& indexName, int32_t indexNumber, TvxAbstractTaskInfo*& task) = 0;
  virtual int32_t RestructureTable(const std::string& tableName, const std::string& password,
                                   TvxDataDictionary* newDictionary, TvxBaseTableMapperDescriptor* mapper,
                                   TvxAbstractTaskInfo*& task) = 0;
  virtual int32_t AddIndex(const std::string& tableName, const std::string& password, TvxIndexDescriptor* index,
                           bool makeDefault) = 0;
  virtual int32_t DropIndex(const std::string& tableName, const std::string& password, const std::string& indexName,
                            int32_t indexNumber) = 0;
  virtual int32_t RenameTable(const std::string& tableName, const std::string& newName,
                              const std::string& password) = 0;
  virtual int32_t RecoverTable(const std::string& tableName, const std::string& password,
                               TvxAbstractTaskInfo*& task) = 0;
  virtual int32_t DeleteTable(const std::string& tableName, const std::string& password) = 0;
  virtual int32_t EmptyTable(const std::string& tableName, const std::string& password) = 0;
  virtual int32_t ChangeTablePassword(const std::string& tableName, const std::string& oldPassword,
                                      const std::string& newPassword) = 0;
  virtual int32_t TableExists(const std::string& tableName, const std::string& password, bool& exists,
                              bool allowDollar) = 0;
  virtual int32_t GetDataDictionary(const std::string& tableName, const std::string& password,
                                    TvxDataDictionary* dictionary) = 0;
  virtual int32_t GetTableNames(vxos::TStringList& list) = 0;
  virtual int32_t GetAutoIncValue(const std::string& tableName, const std::string& password, uint32_t& value) = 0;
  virtual int32_t GetChangedTables(vxos::TStringList& list) = 0;
  virtual int32_t OpenTable(TvxAbstractCursor*& cursor, const std::string& tableName, const std::string& password,
                            TvxServerOpenMode openMode, TvxServerShareMode shareMode, uint32_t timeout,
                            bool allowDollar) = 0;
  virtual int32_t StatementAlloc(TvxAbstractStatement*& statement, uint32_t timeout) = 0;
  // Prepares, sets the parameters, executes and reads the parameters back
  // in one call; `stage` tells which step failed (1 prepare, 2 set
  // parameters, 3 execute, 4 get parameters; 0 and 5 other failures).
  virtual int32_t ExecDirect(uint32_t timeout, TvxPrepareMode mode, const std::u16string& sql, TvxStream* prepareReply,
                             TvxSqlParamList& params, TvxStream* setParamsReply, TvxAbstractCursor*& cursor,
                             TvxServerOpenMode openMode, TvxStream* reply, TvxStream* outputParams, uint8_t& stage) = 0;
  // Free space of the database's folder in kilobytes.
  virtual int32_t GetFreeSpace(int64_t& kilobytes) = 0;
  virtual int32_t GetPath(std::string& path) = 0;

  // The context in use (nullptr only when a new own one could not be had).
  TvxAbstractTransContext* GetTransContext() const { return transContext_; }
  // The own context (nullptr when the database uses a shared one).
  TvxAbstractTransContext* GetOwnTransContext() const { return ownTransContext_; }
  std::vector<TvxAbstractCursor*> GetCursors();
  std::vector<TvxAbstractStatement*> GetStatements();
  int32_t CursorCount();
  int32_t StatementCount();

 protected:
  ~TvxAbstractDatabase() override;
  // Uncounts; the inherited step (which shuts it down); then unlinks from
  // its context and its session and frees its statements, its cursors and
  // its own transaction context, in that order.
  void BeforeDestruction() override;

 private:
  friend class TvxAbstractTransContext;
  friend class TvxAbstractCursor;
  friend class TvxAbstractStatement;
  // Joins `context` (links into its database list).
  void adJoin(TvxAbstractTransContext* context, bool own);
  // Leaves the context in use (unlinks from its database list); when that
  // context is going and was the own one, forgets it as the own one too.
  void adLeave(bool contextGoing);

  TvxObjectLink sessionLink_;
  TvxObjectLink contextLink_;
  TvxAbstractTransContext* transContext_ = nullptr;     // in use
  TvxAbstractTransContext* ownTransContext_ = nullptr;  // owned
  TvxPadlock cursorsLock_;
  TvxObjectChain cursors_;
  TvxPadlock statementsLock_;
  TvxObjectChain statements_;
  bool counted_ = false;
};

// A BLOB field's stored bytes as a Variant: a memo as text in the field's
// storage code page, a wide memo as UTF-16, anything else as a byte array
// indexed from 1. `read` fills up to `count` bytes of `buffer` and answers
// how many arrived (a short answer shortens the value); a read that fails
// either answers 0 or raises, as the caller's cursor reports such failures.
void vxBlobBytesAsVariant(TvxFieldDescriptor& field, uint32_t length,
                          const std::function<uint32_t(void* buffer, uint32_t count)>& read, TvxVariant& value);

// ---- cursors --------------------------------------------------------------------------------
// An open table or result set of a database. Offers its current records to
// filter, default-value and validation engines as a fields source (not
// reference counted) over its table descriptor's fields.
class TvxAbstractCursor : public TvxAbstractTimeoutObject, public IvxFieldsSource {
  VX_CLASS_INFO(TvxAbstractCursor, TvxAbstractTimeoutObject)
 public:
  // Its parent is the database; links itself at the end of the database's
  // cursor list.
  TvxAbstractCursor(TvxAbstractDatabase* database, uint32_t timeout);

  int32_t QueryInterface(const TvxGuid& iid, void** obj) override { return TvxPersistent::QueryInterface(iid, obj); }
  int32_t AddRef() override { return -1; }
  int32_t Release() override { return -1; }

  // Counts the cursor on its engine after the inherited step.
  void AfterConstruction() override;
  TvxAbstractDatabase* GetDatabase() const { return database_; }

  // ---- the operations, in slot order ----
  virtual TvxDataDictionary* GetDataDictionary() = 0;
  // Its fields descriptor is the record layout.
  virtual TvxBaseTableDescriptor* GetTableDescriptor() = 0;
  virtual int32_t GetTableName(std::string& name) = 0;
  // The field's value (also the fields source's): a non-BLOB field by its
  // field descriptor (Null when null); a BLOB field read whole through
  // BlobGetLength and BlobRead: Null when null or empty, memo and wide memo
  // as a wide string, other BLOBs as a byte array indexed from 1. Raises the
  // BLOB operations' codes through the engine's exception class, and 9999
  // for an index out of range.
  void GetFieldAsVariant(const void* record, int32_t index, TvxVariant& value) override;
  // Raises 12289 through the engine's exception class here.
  virtual int32_t ForceImplicitTransactions();
  virtual int32_t SetToBegin() = 0;
  virtual int32_t SetToEnd() = 0;
  virtual int32_t SetToCursor(TvxAbstractCursor* cursor) = 0;
  virtual int32_t SetToFilter(TvxBaseFilterDescriptor* filter, TvxBaseFilterDescriptor* keyFilter,
                              bool backward) = 0;
  virtual int32_t GetBookmark(void* bookmark, int32_t size) = 0;
  virtual int32_t CompareBookmarks(const void* bookmark1, const void* bookmark2, int32_t size, int8_t& result) = 0;
  virtual int32_t SetToBookmark(const void* bookmark, int32_t size) = 0;
  virtual int32_t GetBookmarkAsVariant(const void* bookmark, int32_t size, TvxVariant& value) = 0;
  virtual int32_t CheckRecNoSupported() = 0;
  // The current record's number in the order (from the end with `flag`); -1
  // with a non-zero answer.
  virtual int32_t GetRecNo(int32_t& number, bool flag) = 0;
  virtual int32_t SetToRecNo(int32_t number, bool flag) = 0;
  // 8706 at the end, 8705 at the beginning.
  virtual int32_t RecordGet(uint8_t lockType, void* record) = 0;
  virtual int32_t RecordGetNext(uint8_t lockType, void* record) = 0;
  virtual int32_t RecordGetPrior(uint8_t lockType, void* record) = 0;
  // The read of `step` and, when it answers 0, the record's bookmark
  // (GetBookmark into `bookmark`, `bookmarkSize` bytes): what a client
  // wants for every row it shows. Answers the read's code, else the
  // bookmark's. This default makes the two calls; a cursor that can do both
  // under one entry into the session overrides it.
  virtual int32_t acRecordGetWithBookmark(TvxRecordStep step, uint8_t lockType, void* record, void* bookmark,
                                          int32_t bookmarkSize);
  virtual int32_t RecordInsert(uint8_t lockType, void* record) = 0;
  virtual int32_t RecordModify(void* record, bool releaseLock) = 0;
  virtual int32_t RecordDelete(void* record) = 0;
  virtual int32_t IsRecordLocked(uint8_t lockType, bool& locked) = 0;
  virtual int32_t RecordRelLock(bool all) = 0;
  virtual int32_t GetAutoIncValue(uint32_t& value) = 0;
  virtual int32_t SetAutoIncValue(uint32_t value) = 0;
  // Filters: a handle is the filter engine; nullptr stands for all.
  // FilterAddSimpleExpression (an expression tree in memory, TvxCANExpr
  // form) and FilterAddCallback wrap their arguments in a descriptor, call
  // FilterAdd with it and free it.
  virtual int32_t FilterAddSimpleExpression(const void* expression, TvxBaseFilterEngine*& handle);
  virtual int32_t FilterAddCallback(intptr_t userData, TvxFilterCallback callback, TvxBaseFilterEngine*& handle);
  // Adds an inactive filter; the caller keeps the descriptor.
  virtual int32_t FilterAdd(TvxBaseFilterDescriptor* filter, TvxBaseFilterEngine*& handle) = 0;
  virtual int32_t SetFilterTimeout(uint32_t milliseconds) = 0;
  // 10050 for an unknown handle.
  virtual int32_t FilterActivate(TvxBaseFilterEngine* handle) = 0;
  virtual int32_t FilterDeactivate(TvxBaseFilterEngine* handle) = 0;
  virtual int32_t FilterRemove(TvxBaseFilterEngine* handle) = 0;
  // `indexNumber` -1: by name.
  virtual int32_t SwitchToIndex(const std::string& indexName, int32_t indexNumber, bool keepPosition) = 0;
  // -1 without index.
  virtual int32_t GetIndexID(int32_t& indexNumber) = 0;
  virtual int32_t SetToKey(uint8_t searchAction, int32_t fieldCount, int32_t partialLength, bool keyIsRecord,
                           const void* key) = 0;
  virtual int32_t RecordGetForKey(int32_t fieldCount, int32_t partialLength, bool keyIsRecord, const void* key,
                                  void* record, uint8_t searchMode, bool firstCall) = 0;
  virtual int32_t ResetRange() = 0;
  // A nullptr key leaves that side open.
  virtual int32_t SetRange(int32_t startFieldCount, int32_t startPartialLength, bool startIsRecord,
                           const void* startKey, bool startInclusive, int32_t endFieldCount,
                           int32_t endPartialLength, bool endIsRecord, const void* endKey, bool endInclusive) = 0;
  virtual int32_t CompareKeys(int32_t fieldCount, int32_t partialLength, bool key1IsRecord, const void* key1,
                              bool key2IsRecord, const void* key2, int8_t& result) = 0;
  virtual int32_t KeyFilterAddSimpleExpression(const void* expression, TvxBaseFilterEngine*& handle);
  virtual int32_t KeyFilterAddCallback(intptr_t userData, TvxFilterCallback callback, TvxBaseFilterEngine*& handle);
  virtual int32_t KeyFilterAdd(TvxBaseFilterDescriptor* filter, TvxBaseFilterEngine*& handle) = 0;
  virtual int32_t KeyFilterActivate(TvxBaseFilterEngine* handle) = 0;
  virtual int32_t KeyFilterDeactivate(TvxBaseFilterEngine* handle) = 0;
  virtual int32_t KeyFilterRemove(TvxBaseFilterEngine* handle) = 0;
  // `byteLimit` below 1 (-1 as a rule): none.
  virtual int32_t RecordGetBatch(int32_t recordCount, TvxRecordGetBatchExOptions options, TvxStream* reply,
                                 int32_t byteLimit, bool forward) = 0;
  // `count` record buffers one after the other.
  virtual int32_t RecordInsertBatch(int32_t count, const void* records) = 0;
  virtual int32_t CopyRecords(TvxAbstractCursor* destination, uint8_t blobCopyMode,
                              int32_t recordsPerTransaction) = 0;
  virtual int32_t CopyRecordsEx(TvxAbstractCursor* destination, uint8_t blobCopyMode, int32_t recordsPerTransaction,
                                bool flag) = 0;
  virtual int32_t DeleteRecords() = 0;
  virtual int32_t BlobCreate(int32_t field, uint64_t& blobNumber) = 0;
  virtual int32_t BlobLinkCreate(int32_t field, const std::string& fileName, uint64_t& blobNumber) = 0;
  virtual int32_t BlobDelete(int32_t field, uint64_t blobNumber) = 0;
  virtual int32_t BlobFree(int32_t field, uint64_t blobNumber) = 0;
  // Appends up to `count` bytes from `position` to `stream`.
  virtual int32_t BlobRead(int32_t field, uint32_t position, uint64_t blobNumber, uint32_t count, TvxStream* stream,
                           bool flag) = 0;
  virtual int32_t BlobWrite(int32_t field, uint32_t position, uint64_t blobNumber, uint32_t count,
                            const void* data) = 0;
  virtual int32_t BlobTruncate(int32_t field, uint32_t newLength, uint64_t blobNumber) = 0;
  virtual int32_t BlobGetLength(int32_t field, uint32_t& length, uint64_t blobNumber, bool flag) = 0;
  virtual int32_t BlobQueryCache(int32_t field, bool& cached, uint64_t blobNumber) = 0;
  virtual int32_t StreamGetNames(vxos::TStringList& list) = 0;
  virtual int32_t StreamWrite(const std::string& streamName, TvxStream* stream) = 0;
  virtual int32_t StreamRead(const std::string& streamName, TvxStream* stream) = 0;
  virtual int32_t StreamDelete(const std::string& streamName) = 0;
  virtual int32_t IsTableLocked(uint8_t lockType, bool& locked) = 0;
  virtual int32_t TableLockAcquire(uint8_t lockType) = 0;
  virtual int32_t TableLockRelease(uint8_t lockType, bool all) = 0;
  virtual int32_t CursorClone(TvxServerOpenMode openMode, TvxAbstractCursor*& cursor) = 0;
  virtual int32_t SetTablePassword(const std::string& newPassword) = 0;
  virtual int32_t GetRecordCount(uint32_t& count) = 0;
  virtual int32_t GetRecordCountAsync(TvxAbstractTaskInfo*& task) = 0;
  virtual int32_t GetRecordCountEx(uint8_t mode, uint32_t& count) = 0;
  virtual int32_t GetRecordCountAsyncEx(uint8_t mode, TvxAbstractTaskInfo*& task) = 0;

  // ---- IvxFieldsSource, over GetTableDescriptor's fields ----
  bool GetFieldData(int32_t index, std::string_view name, const void* record, TvxFieldType& type, int32_t& size,
                    bool& isNull, const uint8_t*& data) override;
  bool CanReadBlobs() override { return true; }
  int32_t FieldIndexByName(std::string_view name) override;
  int32_t FieldCount() override;
  IvxFieldTypeInfo* GetFieldTypeInfo(int32_t index) override;
  TvxAbstractCursor* GetCursor() override { return this; }
  int32_t GetDataOffset() override { return 0; }

  // ---- filter chains: the discipline of the implementations' FilterAdd,
  // FilterActivate, FilterDeactivate and FilterRemove (and their key-filter
  // twins). A chain variable holds nullptr, one engine or a hub. ----
  // `engine` (taken over) becomes the chain when there is none, joins the
  // chain when that is a hub, else the chain becomes a new hub over (old
  // chain, engine). Answers the handle: `engine`.
  static TvxBaseFilterEngine* acChainAdd(TvxBaseFilterEngine*& chain, TvxBaseFilterEngine* engine);
  // The chain's Activate / Deactivate with `handle` (nullptr: all); 10050
  // without a chain or for a handle the chain does not know.
  static int32_t acChainActivate(TvxBaseFilterEngine* chain, TvxBaseFilterEngine* handle);
  static int32_t acChainDeactivate(TvxBaseFilterEngine* chain, TvxBaseFilterEngine* handle);
  // The chain's Remove with `handle` (10050 without a chain or for an
  // unknown handle); `handle` nullptr frees the whole chain.
  static int32_t acChainRemove(TvxBaseFilterEngine*& chain, TvxBaseFilterEngine* handle);
  // Frees the whole chain (telling it Detach first when asked); chain :=
  // nullptr.
  static void acChainFree(TvxBaseFilterEngine*& chain, bool detach);

 protected:
  // Unlinks from the database's list.
  ~TvxAbstractCursor() override;
  // Uncounts, then the inherited step.
  void BeforeDestruction() override;
  bool pGetInterface(const TvxGuid& iid, void** obj) override;
  // Raises `code` through the engine's exception class.
  [[noreturn]] void acRaise(int32_t code) const;

 private:
  friend class TvxAbstractDatabase;
  TvxFieldsDescriptor* acFields();

  TvxAbstractDatabase* database_;
  TvxObjectLink databaseLink_;
  bool counted_ = false;
};

// ---- statements -----------------------------------------------------------------------------
// A prepared SQL statement of a database.
class TvxAbstractStatement : public TvxAbstractTimeoutObject {
  VX_CLASS_INFO(TvxAbstractStatement, TvxAbstractTimeoutObject)
 public:
  // Its parent is the database; links itself at the end of the database's
  // statement list.
  TvxAbstractStatement(TvxAbstractDatabase* database, uint32_t timeout);

  // Counts the statement on its engine after the inherited step.
  void AfterConstruction() override;
  TvxAbstractDatabase* GetDatabase() const { return database_; }

  virtual int32_t Prepare(TvxPrepareMode mode, const std::u16string& sql, TvxStream* reply) = 0;
  // ReadWrite asks for a live result cursor.
  virtual int32_t Execute(TvxAbstractCursor*& cursor, TvxServerOpenMode openMode, TvxStream* reply) = 0;
  virtual int32_t SetParams(const TvxSqlParam* params, int32_t count) = 0;
  virtual int32_t GetParams(TvxSqlParamList& params, TvxStream* stream) = 0;

 protected:
  // Unlinks from the database's list.
  ~TvxAbstractStatement() override;
  // Uncounts, then the inherited step.
  void BeforeDestruction() override;

 private:
  friend class TvxAbstractDatabase;
  TvxAbstractDatabase* database_;
  TvxObjectLink databaseLink_;
  bool counted_ = false;
};

// ---- the server engine ---------------------------------------------------------------------
// The server engine component: its sessions, the monitors told of every
// server object, and the live-object counters.
class TvxBaseServerEngine : public TvxStateComponent {
  VX_CLASS_INFO(TvxBaseServerEngine, TvxStateComponent)
 public:
  explicit TvxBaseServerEngine(TvxComponentRoot* owner = nullptr);
  // Frees the sessions still open.
  ~TvxBaseServerEngine() override;

  // The class of the engine monitors (a TvxBaseEngineMonitor descendant)
  // that dependents of that class become; nullptr (the default) keeps the
  // monitor list empty.
  static const TvxClassInfo* EngineMonitorClass;

  // The engine-wide conversion, with the engine's event log when logging
  // is enabled; leaves code and text as the thread's pending error.
  virtual int32_t ConvertException(const std::exception_ptr& exception, TvxAbstractServerObject* sender);
  // The engine's exception class.
  virtual TvxExceptionClassRef bseExceptionClass() const = 0;
  // Tell every monitor above stopped of a server object created / destroyed.
  virtual void bseObjectCreated(TvxAbstractServerObject* object);
  virtual void bseObjectDestroyed(TvxAbstractServerObject* object);
  virtual int32_t GetServerGuid(TvxGuid& guid) = 0;
  // SessionOpenEx with the engine's own version as the client's.
  virtual int32_t SessionOpen(TvxAbstractSession*& session, const std::string& userName, const std::string& password,
                              const std::string& connectedFrom, uint32_t timeout);
  virtual int32_t SessionOpenEx(TvxAbstractSession*& session, const std::string& userName,
                                const std::string& password, const std::string& connectedFrom, uint32_t timeout,
                                int32_t clientVersion) = 0;

  // Monitors (EngineMonitorClass) also enter the monitor list.
  void vxcAddDependent(TvxComponent* component) override;
  void vxcRemoveDependent(TvxComponent* component) override;
  // Adds "Sessions", "Databases", "Transaction Contexts", "Cursors",
  // "Statements" and the five counters with thousands separators.
  void GetStatsCaptions(std::vector<std::string>& captions) const override;
  void GetStatsValues(std::vector<std::string>& values) const override;
  // The inherited step, then frees every remaining session.
  void scStopping() override;
  bool scShowUpTime() const override { return true; }

  // Live-object counters.
  int32_t GetCount(TvxServerObjectKind kind) const noexcept;
  int32_t GetSessionCount() const noexcept { return GetCount(vxsokSession); }
  int32_t GetDatabaseCount() const noexcept { return GetCount(vxsokDatabase); }
  int32_t GetTransContextCount() const noexcept { return GetCount(vxsokTransContext); }
  int32_t GetCursorCount() const noexcept { return GetCount(vxsokCursor); }
  int32_t GetStatementCount() const noexcept { return GetCount(vxsokStatement); }
  // Adds `delta` to a counter (the server objects themselves call it).
  void bseCount(TvxServerObjectKind kind, int32_t delta) noexcept;

  // The sessions in the session list (a snapshot) and how many there are.
  std::vector<TvxAbstractSession*> GetSessions();
  int32_t SessionListCount();
  int32_t MonitorCount();

 protected:
  // Frees every session still in the list (under the session padlock).
  void bseFreeSessions();

 private:
  friend class TvxAbstractSession;

  TvxPadlock sessionsLock_;
  TvxObjectChain sessions_;
  std::unique_ptr<TvxListPortal> monitors_;  // sorted, of TvxBaseEngineMonitor
  int32_t counters_[5] = {0, 0, 0, 0, 0};
};

// ---- names of tables and aliases ------------------------------------------------------------
// "<" name ">" (at least 3 characters), or exactly three leading "#" (at
// least 4 characters).
bool vxIsReservedTableName(std::string_view name);
// Exactly two leading "#", at least 3 characters.
bool vxIsGlobalTempTableName(std::string_view name);
// Exactly one leading "#", at least 2 characters.
bool vxIsLocalTempTableName(std::string_view name);
// The checks answer 0 or a code and leave the reason as the thread's
// pending error.
// A table name: no ":" (10039, "Child name separators ":" are not
// allowed."); "<" inner ">" has its inner part checked, any other name
// itself, by the identifier rule with 10039. Not required: an empty name
// passes; required: an empty name answers 10024.
int32_t vxCheckTableName(std::string_view name, bool required, bool allowDollar);
// A table path: the part before the first ":" by vxCheckTableName (not
// required), each further segment "." or ".." or an identifier (10039,
// leading "$" allowed). Required: an empty path answers 10024.
int32_t vxCheckTablePath(std::string_view path, bool required, bool allowDollar);
// An alias: the identifier rule with 10067, leading "$" allowed; required:
// an empty name answers 10014.
int32_t vxCheckAliasName(std::string_view name, bool required);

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

  // Told by the engine of every server object created and destroyed while
  // the monitor is started (when it is in the engine's monitor list);
  // nothing here.
  virtual void ObjectCreated(TvxAbstractServerObject* object) {}
  virtual void ObjectDestroyed(TvxAbstractServerObject* object) {}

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
