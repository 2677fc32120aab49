// Abstract server objects.
#include "vxsdServerEngine.h"

#include <algorithm>
#include <atomic>
#include <mutex>
#include <unordered_set>

#include "vxllBytes.h"
#include "vxllLockedFuncs.h"
#include "vxsdDataDictionary.h"
#include "vxosClock.h"
#include "vxosSync.h"

// ---- hooks -------------------------------------------------------------------------------

void vxDefaultTimeoutsHook() {}
bool* vxDefaultThreadAbortFlagHook() { return nullptr; }

TvxTimeoutsHook vxSuspendTimeoutsHook = vxDefaultTimeoutsHook;
TvxTimeoutsHook vxResumeTimeoutsHook = vxDefaultTimeoutsHook;
TvxThreadAbortFlagHook vxThreadAbortFlagHook = vxDefaultThreadAbortFlagHook;

namespace {

using PadlockGuard = TvxPadlockGuard;

[[noreturn]] void RaiseCode(int32_t code) { throw EvxBaseException::CreateCode(code); }

// ---- registry of live server objects ----------------------------------------------------
// Created on first use and kept for the life of the process, so that objects
// freed during process exit still find it.
struct LiveObjects {
  std::mutex Lock;
  std::unordered_set<const void*> Objects;
};

LiveObjects& Live() {
  static LiveObjects* live = new LiveObjects;
  return *live;
}

// ---- name=value pairs ---------------------------------------------------------------------
std::string PairName(const std::string& pair) {
  size_t eq = pair.find('=');
  return eq == std::string::npos ? pair : pair.substr(0, eq);
}

std::string PairValue(const std::string& pair) {
  size_t eq = pair.find('=');
  return eq == std::string::npos ? std::string() : pair.substr(eq + 1);
}

int FindPair(const vxos::TStringList& list, const std::string& name) {
  for (int i = 0; i < list.Count(); ++i)
    if (vxos::TStringList::CompareText(PairName(list.Get(i)), name) == 0) return i;
  return -1;
}

}  // namespace

// ---- TvxSimpleLock ------------------------------------------------------------------------

TvxSimpleLock::TvxSimpleLock(TvxFailedCleanup cleanup)
    : cleanup_(std::move(cleanup)), cleanupDone_(vxos::CreateEvent(true, false)) {}

TvxSimpleLock::~TvxSimpleLock() {
  vxos::SetEvent(cleanupDone_);
  vxos::CloseEvent(cleanupDone_);
}

uint32_t TvxSimpleLock::slTakeSpin() noexcept {
  uint64_t w = __atomic_load_n(&state_, __ATOMIC_RELAXED);
  for (;;) {
    if (w & kSpin) {
      vxos::Sleep(1);
      w = __atomic_load_n(&state_, __ATOMIC_RELAXED);
      continue;
    }
    if (__atomic_compare_exchange_n(&state_, &w, w | kSpin, false, __ATOMIC_SEQ_CST, __ATOMIC_RELAXED))
      return static_cast<uint32_t>(w);
  }
}

void TvxSimpleLock::slReleaseSpin() noexcept { __atomic_fetch_and(&state_, ~kSpin, __ATOMIC_SEQ_CST); }

void TvxSimpleLock::slRunCleanup() noexcept {
  try {
    if (cleanup_) cleanup_(this);
  } catch (...) {
  }
  // Whatever the routine did, a thread waiting in MarkFailed may go on.
  SignalCleanupDone();
}

void TvxSimpleLock::SignalCleanupDone() noexcept { vxos::SetEvent(cleanupDone_); }

void TvxSimpleLock::Enter() {
  if (__atomic_load_n(&failed_, __ATOMIC_ACQUIRE)) RaiseCode(vxec::InvalidHandle);
  const uint32_t me = vxos::GetCurrentThreadId();
  // 1: only this thread ever stores its own id, and nobody changes the owner
  // while it is inside: a load tells a re-entry without a locked instruction.
  if (static_cast<uint32_t>(__atomic_load_n(&state_, __ATOMIC_RELAXED)) == me) {
    __atomic_store_n(&recursion_, __atomic_load_n(&recursion_, __ATOMIC_RELAXED) + 1, __ATOMIC_RELEASE);
    return;
  }
  uint64_t previous = 0;
  // 1: the owner by compare-exchange; a spin flag with nobody inside is a
  // mark under way, waited for.
  while (!__atomic_compare_exchange_n(&state_, &previous, uint64_t{me}, false, __ATOMIC_SEQ_CST, __ATOMIC_RELAXED)) {
    const auto owner = static_cast<uint32_t>(previous);
    if (owner == me) {
      // 1: only the owner writes its entry count.
      __atomic_store_n(&recursion_, __atomic_load_n(&recursion_, __ATOMIC_RELAXED) + 1, __ATOMIC_RELEASE);
      return;
    }
    if (owner != 0) RaiseCode(vxec::IllegalReentry);
    vxos::Sleep(0);
    previous = 0;
  }
  __atomic_store_n(&recursion_, 1, __ATOMIC_RELEASE);
  bool* flag = vxThreadAbortFlagHook();
  // 2a: the recorded flag is this thread's and clear: nothing to set up.
  if (__atomic_load_n(&abortOwner_, __ATOMIC_RELAXED) != me || __atomic_load_n(&abortFlag_, __ATOMIC_RELAXED) != flag ||
      (flag && __atomic_load_n(flag, __ATOMIC_ACQUIRE))) {
    slEnterSlow(me, flag);
    return;
  }
  if (__atomic_load_n(&failed_, __ATOMIC_SEQ_CST)) {
    // Marked failed while we were getting in (2a): give the lock back and refuse.
    Leave();
    RaiseCode(vxec::InvalidHandle);
  }
}

void TvxSimpleLock::slEnterSlow(uint32_t me, bool* flag) {
  slTakeSpin();
  __atomic_store_n(&abortFlag_, flag, __ATOMIC_RELAXED);  // 2
  __atomic_store_n(&abortOwner_, me, __ATOMIC_RELAXED);
  const bool failedNow = __atomic_load_n(&failed_, __ATOMIC_RELAXED);
  if (flag) __atomic_store_n(flag, failedNow, __ATOMIC_RELEASE);
  slReleaseSpin();
  if (failedNow) {
    // Marked failed while we were getting in: give the lock back (which runs
    // a clean-up that waits for us) and refuse.
    Leave();
    RaiseCode(vxec::InvalidHandle);
  }
}

void TvxSimpleLock::Leave() {
  const uint32_t me = vxos::GetCurrentThreadId();
  // Only this thread ever stores its own id: a load tells as much as an
  // exchange would.
  if (static_cast<uint32_t>(__atomic_load_n(&state_, __ATOMIC_ACQUIRE)) != me) RaiseCode(vxec::IllegalReentry);
  // 1: only the owner writes its entry count.
  const int32_t depth = __atomic_load_n(&recursion_, __ATOMIC_RELAXED) - 1;
  __atomic_store_n(&recursion_, depth, __ATOMIC_RELEASE);
  if (depth != 0) return;
  // 2a, 3: no failure to clear and no mark under way: the owner goes in one
  // exchange (a mark that takes the spin flag first makes it fail).
  uint64_t mine = me;
  if (!__atomic_load_n(&failed_, __ATOMIC_ACQUIRE) && !__atomic_load_n(&permanentlyFailed_, __ATOMIC_ACQUIRE) &&
      __atomic_compare_exchange_n(&state_, &mine, uint64_t{0}, false, __ATOMIC_SEQ_CST, __ATOMIC_RELAXED))
    return;
  slLeaveSlow(me);
}

void TvxSimpleLock::slLeaveSlow(uint32_t me) {
  slTakeSpin();  // the owner stays this thread while the flag is taken (2)
  bool runCleanup = false;
  if (!permanentlyFailed_) {
    __atomic_store_n(&failed_, false, __ATOMIC_RELEASE);  // 3
  } else if (!cleanupRun_) {
    cleanupRun_ = true;
    runCleanup = true;
  }
  if (!runCleanup) {
    // 3: spin flag, mark bit and owner go in the same exchange: no mark
    // finds this thread inside after its failure was cleared.
    const uint64_t expected = __atomic_load_n(&state_, __ATOMIC_RELAXED);
    if (static_cast<uint32_t>(expected) != me) RaiseCode(vxec::IllegalReentry);
    __atomic_store_n(&state_, uint64_t{0}, __ATOMIC_SEQ_CST);  // nobody else changes it while the flag is taken (2)
    return;
  }
  __atomic_fetch_and(&state_, ~(kSpin | kMarked), __ATOMIC_SEQ_CST);
  // The clean-up runs while this thread still owns the lock; every other
  // caller is refused by the permanent failure anyway.
  slRunCleanup();
  for (;;) {
    uint64_t expected = __atomic_load_n(&state_, __ATOMIC_RELAXED);
    if (static_cast<uint32_t>(expected) != me) RaiseCode(vxec::IllegalReentry);
    if (expected & kSpin) {
      vxos::Sleep(0);  // a mark holds the spin flag for a moment
      continue;
    }
    if (__atomic_compare_exchange_n(&state_, &expected, uint64_t{0}, false, __ATOMIC_SEQ_CST, __ATOMIC_RELAXED)) return;
  }
}

void TvxSimpleLock::MarkFailed(bool permanent, bool wait) {
  // The wait is counted from the call, on the engine's clock, so that the
  // limit follows the clock that every other deadline uses.
  const uint64_t start = vxos::TickCount64();
  const uint32_t owner = slTakeSpin();
  if (permanent) __atomic_store_n(&permanentlyFailed_, true, __ATOMIC_RELEASE);
  const bool inside = owner != 0;  // 1: inside exactly while the word names a thread
  if (!failed_ && (permanentlyFailed_ || inside)) {
    __atomic_store_n(&failed_, true, __ATOMIC_SEQ_CST);
    // 2, 2a: the recorded flag belongs to the thread inside; it cannot
    // leave while the spin flag is taken.
    bool* flag = __atomic_load_n(&abortFlag_, __ATOMIC_RELAXED);
    if (inside && flag && __atomic_load_n(&abortOwner_, __ATOMIC_RELAXED) == owner)
      __atomic_store_n(flag, true, __ATOMIC_RELEASE);
  }
  bool runCleanup = false;
  if (permanentlyFailed_ && !cleanupRun_ && !inside) {
    cleanupRun_ = true;
    runCleanup = true;
  }
  // 3: the thread inside leaves the slow way; the flag goes in the same step.
  if (inside) {
    const uint64_t w = __atomic_load_n(&state_, __ATOMIC_RELAXED);  // nobody else changes it now (2)
    __atomic_store_n(&state_, (w & ~kSpin) | kMarked, __ATOMIC_SEQ_CST);
  } else {
    slReleaseSpin();
  }

  if (runCleanup) slRunCleanup();
  if (!(permanent && wait)) return;

  for (;;) {
    if (vxos::WaitForSingleObject(cleanupDone_, 0) == vxos::WaitObject0) return;
    const uint64_t elapsed = vxos::TickCount64() - start;
    if (elapsed >= CleanupWaitMs) return;
    const uint64_t left = CleanupWaitMs - elapsed;
    vxos::WaitForSingleObject(cleanupDone_, static_cast<uint32_t>(std::min<uint64_t>(left, 20)));
  }
}

uint32_t TvxSimpleLock::GetOwner() const noexcept {
  return static_cast<uint32_t>(__atomic_load_n(&state_, __ATOMIC_ACQUIRE));
}
int32_t TvxSimpleLock::GetRecursion() const noexcept { return __atomic_load_n(&recursion_, __ATOMIC_ACQUIRE); }
bool TvxSimpleLock::GetFailed() const noexcept { return __atomic_load_n(&failed_, __ATOMIC_ACQUIRE); }
bool TvxSimpleLock::GetPermanentlyFailed() const noexcept {
  return __atomic_load_n(&permanentlyFailed_, __ATOMIC_ACQUIRE);
}
bool TvxSimpleLock::GetCleanupRun() const noexcept { return __atomic_load_n(&cleanupRun_, __ATOMIC_ACQUIRE); }

// ---- TvxAbstractServerObject ----------------------------------------------------------------

TvxAbstractServerObject::TvxAbstractServerObject(TvxAbstractSession* session) : session_(session) {
  LiveObjects& live = Live();
  std::lock_guard<std::mutex> g(live.Lock);
  live.Objects.insert(this);
}

TvxAbstractServerObject::~TvxAbstractServerObject() {
  LiveObjects& live = Live();
  std::lock_guard<std::mutex> g(live.Lock);
  live.Objects.erase(this);
}

bool TvxAbstractServerObject::GetDestroying() const noexcept {
  return __atomic_load_n(&destroying_, __ATOMIC_ACQUIRE);
}

void TvxAbstractServerObject::Free() {
  {
    LiveObjects& live = Live();
    std::lock_guard<std::mutex> g(live.Lock);
    if (destroying_) return;
    __atomic_store_n(&destroying_, true, __ATOMIC_RELEASE);
    live.Objects.erase(this);
  }
  BeforeDestruction();
  delete this;
}

int32_t TvxAbstractServerObject::ConvertException(const std::exception_ptr& exception) {
  if (TvxBaseServerEngine* engine = GetEngine()) return engine->ConvertException(exception, this);
  return vxConvertException(exception);
}

int32_t TvxAbstractServerObject::CheckHandle(const TvxClassInfo& cls, const TvxAbstractSession* session,
                                             const void* pointer, TvxAbstractServerObject*& object) noexcept {
  object = nullptr;
  if (!pointer) return vxec::InvalidHandle;
  LiveObjects& live = Live();
  std::lock_guard<std::mutex> g(live.Lock);
  if (live.Objects.find(pointer) == live.Objects.end()) return vxec::InvalidHandle;
  // Known live object: only now is the pointer used as one.
  auto* candidate = static_cast<TvxAbstractServerObject*>(const_cast<void*>(pointer));
  if (candidate->destroying_ || !candidate->InheritsFrom(cls) || candidate->session_ != session)
    return vxec::InvalidHandle;
  object = candidate;
  return 0;
}

// ---- TvxExtendableServerObject ----------------------------------------------------------------

namespace {
TvxAbstractSession* SessionUnder(TvxExtendableServerObject* parent) {
  if (!parent) return nullptr;
  if (TvxAbstractSession* session = parent->esoAsSession()) return session;
  return parent->GetSession();
}
}  // namespace

TvxExtendableServerObject::TvxExtendableServerObject(TvxExtendableServerObject* parent)
    : TvxAbstractServerObject(SessionUnder(parent)), parent_(parent) {}

TvxExtendableServerObject::~TvxExtendableServerObject() {
  if (TvxPadlock* lock = vxLockedReadObject(&extenderLock_)) {
    {
      PadlockGuard g(*lock);
      while (firstExtender_) delete firstExtender_;  // each unlinks itself
    }
    extenderLock_ = nullptr;
    delete lock;
  }
  if (destroyEngine_) destroyEngine_->bseObjectDestroyed(this);
  delete options_;
  options_ = nullptr;
}

TvxPadlock* TvxExtendableServerObject::esoExtenderLock() {
  TvxPadlock* lock = vxLockedReadObject(&extenderLock_);
  if (lock) return lock;
  lock = TvxPadlock::CreateAndLock(extenderLock_);
  lock->Unlock();
  return lock;
}

void TvxExtendableServerObject::AfterConstruction() {
  if (TvxBaseServerEngine* engine = GetEngine()) engine->bseObjectCreated(this);
  int32_t code = esoNotifyExtenders(vxeaObjectCreated, false, TvxNotifyArgs{});
  if (code == 0 && parent_) {
    const TvxNotifyArg child[] = {TvxNotifyArg(static_cast<TvxObject*>(this))};
    code = parent_->esoNotifyExtenders(vxeaChildCreated, false, TvxNotifyArgs(child));
  }
  if (code == 0) return;
  if (TvxBaseServerEngine* engine = GetEngine())
    if (TvxExceptionClassRef raise = engine->bseExceptionClass()) raise(code);
  throw EvxServerException::CreateCode(code);
}

void TvxExtendableServerObject::BeforeDestruction() {
  TvxAbstractServerObject::BeforeDestruction();
  // Answers are ignored; nothing may stop the destruction.
  try {
    esoNotifyExtenders(vxeaObjectDestroyed, true, TvxNotifyArgs{});
  } catch (...) {
  }
  if (parent_) {
    try {
      const TvxNotifyArg child[] = {TvxNotifyArg(static_cast<TvxObject*>(this))};
      parent_->esoNotifyExtenders(vxeaChildDestroyed, true, TvxNotifyArgs(child));
    } catch (...) {
    }
  }
  destroyEngine_ = GetEngine();
  Shutdown();
}

TvxBaseServerEngine* TvxExtendableServerObject::GetEngine() const { return parent_ ? parent_->GetEngine() : nullptr; }

void TvxExtendableServerObject::Shutdown() {
  TvxAbstractServerObject::Shutdown();
  TvxPadlock* lock = vxLockedReadObject(&extenderLock_);
  if (!lock) return;
  PadlockGuard g(*lock);
  for (TvxBaseEngineExtender* e = firstExtender_; e; e = e->objectNext_) {
    try {
      e->Shutdown();
    } catch (const std::exception&) {
      ConvertCurrentException();
    }
  }
}

int32_t TvxExtendableServerObject::esoNotifyExtenders(uint8_t action, bool before, TvxNotifyArgs args) {
  TvxPadlock* lock = vxLockedReadObject(&extenderLock_);
  if (!lock) return 0;
  auto notifyEach = [&]() -> int32_t {
    for (TvxBaseEngineExtender* e = firstExtender_; e; e = e->objectNext_) {
      int32_t code;
      try {
        code = e->Notify(action, before, args);
      } catch (const std::exception&) {
        code = ConvertCurrentException();
      }
      if (code != 0) return code;
    }
    return 0;
  };
  try {
    // An object's end is told on the thread that frees it, which shares the
    // object with no other thread by then (no extender comes or goes), so
    // without the padlock: what an extender frees on it (an SQL database
    // proxy closes its cursors, which takes the folder's table padlock)
    // must not nest inside the padlock that a child's creation takes under
    // that table padlock.
    if (action == vxeaObjectDestroyed) return notifyEach();
    PadlockGuard g(*lock);
    return notifyEach();
  } catch (const std::exception&) {
    return ConvertCurrentException();
  }
}

TvxBaseEngineExtender* TvxExtendableServerObject::FindExtender(const TvxClassInfo& cls) {
  TvxPadlock* lock = vxLockedReadObject(&extenderLock_);
  if (!lock) return nullptr;
  PadlockGuard g(*lock);
  for (TvxBaseEngineExtender* e = firstExtender_; e; e = e->objectNext_)
    if (e->InheritsFrom(cls)) return e;
  return nullptr;
}

int32_t TvxExtendableServerObject::ExtenderCount() {
  TvxPadlock* lock = vxLockedReadObject(&extenderLock_);
  if (!lock) return 0;
  PadlockGuard g(*lock);
  int32_t n = 0;
  for (TvxBaseEngineExtender* e = firstExtender_; e; e = e->objectNext_) ++n;
  return n;
}

TvxExtendableServerObject* TvxExtendableServerObject::IncUseCount() {
  vxLockedIncrement(&useCount_);
  return this;
}

void TvxExtendableServerObject::DecUseCount() { vxLockedDecrement(&useCount_); }

int32_t TvxExtendableServerObject::GetUseCount() const noexcept { return __atomic_load_n(&useCount_, __ATOMIC_ACQUIRE); }

// ---- options ----

namespace {
// Invariant 100: raised after every change of an own option list.
std::atomic<uint64_t> gOptionGeneration{1};
void OptionsChanged() { gOptionGeneration.fetch_add(1, std::memory_order_acq_rel); }
}  // namespace

int32_t TvxExtendableServerObject::esoFindOption(const std::string& name) const {
  return options_ ? FindPair(*options_, name) : -1;
}

int32_t TvxExtendableServerObject::esoOptionSet(const std::string& name, const std::string& value) {
  if (name.empty() || name.find('=') != std::string::npos) return vxec::InvalidParameter;
  int i = esoFindOption(name);
  if (value.empty()) {
    if (i >= 0) {
      options_->Delete(i);
      if (options_->Count() == 0) {
        delete options_;
        options_ = nullptr;
      }
    }
  } else {
    std::string pair = name + "=" + value;
    if (i >= 0) {
      options_->Put(i, pair);
    } else {
      if (!options_) options_ = new vxos::TStringList;
      options_->Add(pair);
    }
  }
  OptionsChanged();  // 100
  esoOptionChanged(name, value);
  return 0;
}

int32_t TvxExtendableServerObject::esoOptionDelete(const std::string& name) {
  int i = esoFindOption(name);
  if (i < 0) return vxec::ObjectNotFound;
  options_->Delete(i);
  if (options_->Count() == 0) {
    delete options_;
    options_ = nullptr;
  }
  OptionsChanged();  // 100
  esoOptionChanged(name, std::string());
  return 0;
}

int32_t TvxExtendableServerObject::esoOptionGetOwn(const std::string& name, std::string& value) {
  value.clear();
  int i = esoFindOption(name);
  if (i < 0) return vxec::ObjectNotFound;
  value = PairValue(options_->Get(i));
  return 0;
}

int32_t TvxExtendableServerObject::esoOptionGetInherited(const std::string& name, std::string& value) {
  value.clear();
  TvxExtendableServerObject* parent = GetParentObject();
  if (!parent) return vxec::ObjectNotFound;
  return parent->esoOptionGet(name, value);
}

int32_t TvxExtendableServerObject::esoOptionGet(const std::string& name, std::string& value) {
  int32_t code = esoOptionGetOwn(name, value);
  if (code == vxec::ObjectNotFound) code = esoOptionGetInherited(name, value);
  return code;
}

int32_t TvxExtendableServerObject::esoOptionGetKept(const std::string& name, TKeptOption& kept) {
  // 100: the generation is read before the lookup, so a change made during
  // it leaves the kept value stale for the next ask.
  const uint64_t generation = gOptionGeneration.load(std::memory_order_acquire);
  if (kept.Generation == generation) return kept.Code;
  kept.Generation = 0;
  kept.Code = esoOptionGet(name, kept.Value);
  kept.Generation = generation;
  return kept.Code;
}

int32_t TvxExtendableServerObject::esoOptionListOwn(vxos::TStringList& list) {
  list.Clear();
  if (options_)
    for (int i = 0; i < options_->Count(); ++i) list.Add(options_->Get(i));
  return 0;
}

int32_t TvxExtendableServerObject::esoOptionListInherited(vxos::TStringList& list) {
  TvxExtendableServerObject* parent = GetParentObject();
  if (!parent) {
    list.Clear();
    return 0;
  }
  return parent->esoOptionListOwn(list);
}

int32_t TvxExtendableServerObject::esoOptionListAll(vxos::TStringList& list) {
  int32_t code = esoOptionListOwn(list);
  if (code != 0) return code;
  vxos::TStringList inherited;
  code = esoOptionListInherited(inherited);
  if (code != 0) return code;
  return esoOptionMerge(list, inherited);
}

int32_t TvxExtendableServerObject::esoOptionMerge(vxos::TStringList& target, const vxos::TStringList& source) {
  for (int i = 0; i < source.Count(); ++i) {
    const std::string& pair = source.Get(i);
    if (FindPair(target, PairName(pair)) < 0) target.Add(pair);
  }
  return 0;
}

// ---- TvxLockedOptionsExtendableServerObject ---------------------------------------------------

TvxLockedOptionsExtendableServerObject::~TvxLockedOptionsExtendableServerObject() { delete optionsLock_; }

#define VX_UNDER_OPTIONS_LOCK(call)                                                \
  PadlockGuard g(*TvxPadlock::CreateAndLock(optionsLock_), PadlockGuard::Adopt{}); \
  return call

int32_t TvxLockedOptionsExtendableServerObject::esoOptionDelete(const std::string& name) {
  VX_UNDER_OPTIONS_LOCK(TvxExtendableServerObject::esoOptionDelete(name));
}

int32_t TvxLockedOptionsExtendableServerObject::esoOptionSet(const std::string& name, const std::string& value) {
  VX_UNDER_OPTIONS_LOCK(TvxExtendableServerObject::esoOptionSet(name, value));
}

int32_t TvxLockedOptionsExtendableServerObject::esoOptionGetOwn(const std::string& name, std::string& value) {
  VX_UNDER_OPTIONS_LOCK(TvxExtendableServerObject::esoOptionGetOwn(name, value));
}

int32_t TvxLockedOptionsExtendableServerObject::esoOptionListOwn(vxos::TStringList& list) {
  VX_UNDER_OPTIONS_LOCK(TvxExtendableServerObject::esoOptionListOwn(list));
}

#undef VX_UNDER_OPTIONS_LOCK

// ---- TvxAbstractTimeoutObject -----------------------------------------------------------------

namespace {
TvxSimpleLock* SessionLock(TvxAbstractSession* session) { return session ? session->GetLock() : nullptr; }
}  // namespace

TvxAbstractTimeoutObject::TvxAbstractTimeoutObject(TvxExtendableServerObject* parent, uint32_t timeout)
    : TvxExtendableServerObject(parent), lock_(SessionLock(GetSession())), timeout_(timeout) {}

int32_t TvxAbstractTimeoutObject::atoLocked(const std::function<int32_t()>& work) {
  if (!lock_) {
    try {
      return work();
    } catch (...) {
      return ConvertCurrentException();
    }
  }
  try {
    lock_->Enter();
  } catch (...) {
    return ConvertCurrentException();
  }
  int32_t code;
  try {
    code = work();
  } catch (...) {
    code = ConvertCurrentException();
  }
  try {
    lock_->Leave();
  } catch (...) {
    int32_t leaveCode = ConvertCurrentException();
    if (code == 0) code = leaveCode;
  }
  return code;
}

int32_t TvxAbstractTimeoutObject::OptionDelete(const std::string& name) {
  return atoLocked([&] { return esoOptionDelete(name); });
}

int32_t TvxAbstractTimeoutObject::OptionSet(const std::string& name, const std::string& value) {
  return atoLocked([&] { return esoOptionSet(name, value); });
}

int32_t TvxAbstractTimeoutObject::OptionGetOwn(const std::string& name, std::string& value) {
  return atoLocked([&] { return esoOptionGetOwn(name, value); });
}

int32_t TvxAbstractTimeoutObject::OptionGet(const std::string& name, std::string& value) {
  return atoLocked([&] { return esoOptionGet(name, value); });
}

int32_t TvxAbstractTimeoutObject::OptionListOwn(vxos::TStringList& list) {
  return atoLocked([&] { return esoOptionListOwn(list); });
}

int32_t TvxAbstractTimeoutObject::OptionListAll(vxos::TStringList& list) {
  return atoLocked([&] { return esoOptionListAll(list); });
}

// ---- TvxBaseServerEngine --------------------------------------------------------------------------

int32_t TvxBaseServerEngine::ConvertException(const std::exception_ptr& exception, TvxAbstractServerObject* sender) {
  TvxBaseLog* log = GetEventLogEnabled() ? GetEventLog() : nullptr;
  return vxConvertException(exception, log);
}

// ---- monitors and extenders -----------------------------------------------------------------------

TvxBaseEngineMonitor::~TvxBaseEngineMonitor() {
  PadlockGuard g(extenderLock_);
  while (TvxBaseEngineExtender* e = firstExtender_) {
    firstExtender_ = e->monitorNext_;
    e->monitor_ = nullptr;
    e->monitorPrev_ = e->monitorNext_ = nullptr;
  }
  lastExtender_ = nullptr;
}

int32_t TvxBaseEngineMonitor::ExtenderCount() {
  PadlockGuard g(extenderLock_);
  int32_t n = 0;
  for (TvxBaseEngineExtender* e = firstExtender_; e; e = e->monitorNext_) ++n;
  return n;
}

TvxBaseEngineExtender::TvxBaseEngineExtender(TvxBaseEngineMonitor* monitor, TvxExtendableServerObject* serverObject)
    : monitor_(monitor), serverObject_(serverObject) {
  if (monitor_) {
    PadlockGuard g(monitor_->extenderLock_);
    monitorPrev_ = monitor_->lastExtender_;
    if (monitorPrev_)
      monitorPrev_->monitorNext_ = this;
    else
      monitor_->firstExtender_ = this;
    monitor_->lastExtender_ = this;
  }
  if (serverObject_) {
    PadlockGuard g(*serverObject_->esoExtenderLock());
    objectPrev_ = serverObject_->lastExtender_;
    if (objectPrev_)
      objectPrev_->objectNext_ = this;
    else
      serverObject_->firstExtender_ = this;
    serverObject_->lastExtender_ = this;
  }
}

TvxBaseEngineExtender::~TvxBaseEngineExtender() {
  if (monitor_) {
    PadlockGuard g(monitor_->extenderLock_);
    (monitorPrev_ ? monitorPrev_->monitorNext_ : monitor_->firstExtender_) = monitorNext_;
    (monitorNext_ ? monitorNext_->monitorPrev_ : monitor_->lastExtender_) = monitorPrev_;
  }
  if (serverObject_) {
    PadlockGuard g(*serverObject_->esoExtenderLock());
    (objectPrev_ ? objectPrev_->objectNext_ : serverObject_->firstExtender_) = objectNext_;
    (objectNext_ ? objectNext_->objectPrev_ : serverObject_->lastExtender_) = objectPrev_;
  }
}

void vxFillRecordBatch(TvxMemoryStream& s, TvxFieldsDescriptor* fields, int32_t recordLimit, int32_t byteLimit,
                       bool withBookmarks, int32_t bookmarkSize, const std::vector<int>& blobFields,
                       const TvxBatchSource& source) {
  const int32_t recordLength = fields->GetRecordLength();
  const uint32_t zero = 0;
  s.Write(&zero, 4);
  s.Write(&zero, 4);
  int32_t last = 0;
  int32_t count = 0;
  while (last == 0 && s.GetSize() < byteLimit && (recordLimit < 1 || count < recordLimit)) {
    const int32_t entryAt = s.GetSize();
    int32_t entry = recordLength + (withBookmarks ? bookmarkSize : 0);
    s.SetSize(entryAt + 4 + entry);
    vxll::PutU32(s.GetMemory() + entryAt, static_cast<uint32_t>(entry));
    uint8_t* rec = s.GetMemory() + entryAt + 4;
    last = source.Next(rec);
    if (last == 0 && withBookmarks) last = source.Bookmark(s.GetMemory() + entryAt + 4 + recordLength, bookmarkSize);
    if (last == 0 && !blobFields.empty()) {
      for (int f : blobFields) {
        rec = s.GetMemory() + entryAt + 4;
        if (fields->IsRecordFieldNull(f, rec)) continue;
        const int32_t offset = fields->GetField(f)->GetOffset();
        const uint64_t blob = vxll::GetU64(rec + offset);
        uint32_t length = 0;
        if (source.BlobLength(f, length, blob) != 0) length = 0;
        if (length < 1) {
          fields->SetRecordFieldNull(f, rec, true);
          continue;
        }
        const int32_t lengthAt = s.GetSize();
        s.SetPosition(lengthAt);
        s.Write(&length, 4);
        int32_t code = source.BlobRead(f, blob, length, &s);
        if (code == 0 && static_cast<uint32_t>(s.GetSize() - lengthAt - 4) != length)
          code = EvxBaseException::SetPendingError(vxec::ReadFailure, "");
        if (code != 0) {
          // A BLOB that cannot be read ends the batch with its code (its
          // field is not silently handed out as null).
          last = code;
          break;
        }
        rec = s.GetMemory() + entryAt + 4;
        vxll::PutU64(rec + offset, static_cast<uint64_t>(lengthAt));
        entry += static_cast<int32_t>(length) + 4;
      }
      if (last == 0) vxll::PutU32(s.GetMemory() + entryAt, static_cast<uint32_t>(entry));
    }
    if (last != 0) {
      s.SetSize(entryAt);
      break;
    }
    s.SetPosition(s.GetSize());
    ++count;
  }
  vxll::PutU32(s.GetMemory(), static_cast<uint32_t>(last));
  vxll::PutU32(s.GetMemory() + 4, static_cast<uint32_t>(count));
}

int32_t TvxCompletedCountTask::GetStatus(bool& finished, TvxTaskStatus& status) {
  finished = true;
  status = TvxTaskStatus{};
  status.Total = count_;
  status.Done = count_;
  status.SecondCount = count_;
  status.Result = result_;
  status.PercentDone = 100;
  status.Finished = true;
  return 0;
}
