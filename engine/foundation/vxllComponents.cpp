// Components: dependents, component exceptions, the component class registry and the event log.
#include "vxllComponents.h"

#include <strings.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <map>
#include <mutex>

#include "vxllStartup.h"

namespace {

// Removals waiting for a call that another thread is making (invariant 6):
// (waiting thread, calling thread). A removal does not wait when the calling
// thread already waits, directly or through others, for the removing one.
std::mutex g_removalWaitsLock;
std::vector<std::pair<uint32_t, uint32_t>> g_removalWaits;

// Does `from` wait, directly or through others, for `to`? Lock held.
bool RemovalWaitsFor(uint32_t from, uint32_t to) {
  for (std::size_t hops = 0; hops <= g_removalWaits.size(); ++hops) {
    auto it = std::find_if(g_removalWaits.begin(), g_removalWaits.end(),
                           [&](const std::pair<uint32_t, uint32_t>& w) { return w.first == from; });
    if (it == g_removalWaits.end()) return false;
    from = it->second;
    if (from == to) return true;
  }
  return false;
}

}  // namespace

// A pass of vxcNotifyDependents in progress; it lives on the notifying
// thread's stack and is linked into the component's passes while it runs.
// Every field is read and written under the dependents padlock.
struct TvxComponent::TNotifyPass {
  std::vector<TvxComponent*> Targets;  // the dependents when the pass began, last first; removed ones blanked
  TvxComponent* Current = nullptr;     // the dependent being called now
  uint32_t Thread = 0;                 // the notifying thread
  TNotifyPass* Next = nullptr;
};

std::function<void(const std::exception_ptr&)> vxHandleExceptionHook;

// ---- EvxComponentException ---------------------------------------------------------

std::string EvxComponentException::ComponentName(const TvxComponentRoot* component) {
  if (!component) return "<nil pointer>";
  if (!component->GetName().empty()) return component->GetName();
  return vxFormat("<unnamed %s instance>", component->ClassName());
}

void EvxComponentException::ceInit(const TvxComponentRoot* component, bool withCode, int32_t code, bool withMessage,
                                   std::string_view message) {
  // Component exceptions read the pending text and leave it in place.
  auto pending = EvxBaseException::GetPendingError();
  componentName_ = ComponentName(component);
  if (withCode && withMessage) {
    ebInitCodeMsg(code, message);
  } else if (withCode) {
    if (pending.first == code && !pending.second.empty())
      ebInitCodeMsg(code, pending.second);
    else
      ebInitCode(code);
  } else {
    ebInitMsg(message);
  }
  EvxBaseException::StorePendingError(pending.first, pending.second);
  ebCompose();
}

std::string EvxComponentException::ebComposeMessage() const {
  if (hasCode_)
    return vxFormat("OrvaneDB: %s: %s [$%X/%d]", componentName_.c_str(), GetErrorText().c_str(), GetErrorCode(),
                    GetErrorCode());
  return vxFormat("OrvaneDB: %s: %s [no error code]", componentName_.c_str(), GetErrorText().c_str());
}

// ---- TvxComponentRoot ----------------------------------------------------------------

TvxComponentRoot::TvxComponentRoot(TvxComponentRoot* owner) : owner_(owner) {
  if (owner_) owner_->components_.push_back(this);
}

TvxComponentRoot::~TvxComponentRoot() {
  state_ |= vxcsDestroying;
  while (!components_.empty()) {
    TvxComponentRoot* c = components_.back();
    c->Free();  // leaves components_ in its destructor
  }
  if (owner_) {
    auto& list = owner_->components_;
    auto it = std::find(list.begin(), list.end(), this);
    if (it != list.end()) list.erase(it);
    owner_ = nullptr;
  }
}

void TvxComponentRoot::Free() {
  BeforeDestruction();
  delete this;
}

void TvxComponentRoot::BeforeDestruction() { state_ |= vxcsDestroying; }

void TvxComponentRoot::SetDesigning(bool value) {
  if (value)
    state_ |= vxcsDesigning;
  else
    state_ &= ~vxcsDesigning;
}

namespace {
std::mutex g_classesLock;
std::map<std::string, const TvxClassInfo*>& RegisteredClasses() {
  static std::map<std::string, const TvxClassInfo*> m;
  return m;
}
std::string Upper(std::string_view s) {
  std::string u(s);
  for (char& c : u)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 32);
  return u;
}
}  // namespace

void vxRegisterClass(const TvxClassInfo& cls) {
  std::lock_guard<std::mutex> g(g_classesLock);
  RegisteredClasses()[Upper(cls.Name)] = &cls;
}

void vxUnregisterClass(const TvxClassInfo& cls) {
  std::lock_guard<std::mutex> g(g_classesLock);
  auto it = RegisteredClasses().find(Upper(cls.Name));
  if (it != RegisteredClasses().end() && it->second == &cls) RegisteredClasses().erase(it);
}

const TvxClassInfo* vxFindRegisteredClass(std::string_view name) {
  std::lock_guard<std::mutex> g(g_classesLock);
  auto it = RegisteredClasses().find(Upper(name));
  return it == RegisteredClasses().end() ? nullptr : it->second;
}

// ---- TvxBaseSettings ---------------------------------------------------------------------

TvxBaseSetting& TvxBaseSettings::Add(std::string_view name) {
  items_.push_back(std::make_unique<TvxBaseSetting>());
  items_.back()->Name = name;
  return *items_.back();
}

// ---- TvxComponent ----------------------------------------------------------------------

TvxComponent::TvxComponent(TvxComponentRoot* owner)
    : TvxComponentRoot(owner), dependentsLock_(std::make_unique<TvxPadlock>()) {
  displayCategory_.clear();
}

TvxComponent::~TvxComponent() {
  vxcSendDestroying();
  std::vector<TvxComponent*>().swap(dependents_);
}

void TvxComponent::BeforeDestruction() {
  TvxComponentRoot::BeforeDestruction();
  vxcSendDestroying();
}

void TvxComponent::vxcSendDestroying() { vxcNotifyDependents(vxnDestroying, nullptr, nullptr); }

void TvxComponent::vxcRaise(bool withCode, int32_t code, bool withMsg, std::string_view msg) const {
  vxcRaiseClass(this, withCode, code, withMsg, msg);
}

void TvxComponent::vxcRaiseClass(const TvxComponentRoot* c, bool withCode, int32_t code, bool withMsg,
                                 std::string_view msg) {
  EvxComponentException e;
  e.ceInit(c, withCode, code, withMsg, msg);
  throw e;
}

void TvxComponent::vxcCheck(int32_t code) const {
  if (code != 0) vxcRaise(true, code, false, {});
}

void TvxComponent::vxcErrorFmt(const char* fmt, ...) const {
  va_list a;
  va_start(a, fmt);
  std::string t = vxFormatV(fmt, a);
  va_end(a);
  vxcRaise(false, 0, true, t);
  vxcRaiseClass(this, false, 0, true, t);  // not reached
}

void TvxComponent::vxcAddDependent(TvxComponent* component) {
  if (!component) return;
  TvxPadlockGuard g(*dependentsLock_);
  auto it = std::lower_bound(dependents_.begin(), dependents_.end(), component, std::less<TvxComponent*>());
  if (it != dependents_.end() && *it == component) return;
  dependents_.insert(it, component);
}

void TvxComponent::vxcRemoveDependent(TvxComponent* component) {
  if (!component) return;
  {
    TvxPadlockGuard g(*dependentsLock_);
    auto it = std::lower_bound(dependents_.begin(), dependents_.end(), component, std::less<TvxComponent*>());
    if (it != dependents_.end() && *it == component) dependents_.erase(it);
    // 6: no pass in progress calls it from here on.
    for (TNotifyPass* p = passes_; p; p = p->Next)
      std::replace(p->Targets.begin(), p->Targets.end(), component, static_cast<TvxComponent*>(nullptr));
  }
  vxcAwaitCallsTo(component);
}

void TvxComponent::vxcAwaitCallsTo(const TvxComponent* component) const {
  const uint32_t self = vxos::GetCurrentThreadId();
  for (bool waiting = false;; vxos::Sleep(waiting ? 1 : 0)) {
    uint32_t caller = 0;
    {
      TvxPadlockGuard g(*dependentsLock_);
      for (TNotifyPass* p = passes_; p && !caller; p = p->Next)
        if (p->Current == component && p->Thread != self) caller = p->Thread;
    }
    std::lock_guard<std::mutex> w(g_removalWaitsLock);
    auto mine = std::find_if(g_removalWaits.begin(), g_removalWaits.end(),
                             [&](const std::pair<uint32_t, uint32_t>& e) { return e.first == self; });
    if (mine != g_removalWaits.end()) g_removalWaits.erase(mine);
    // 6: the call ended, or its thread waits for this one (waiting would deadlock).
    if (!caller || RemovalWaitsFor(caller, self)) return;
    g_removalWaits.emplace_back(self, caller);
    waiting = true;
  }
}

void TvxComponent::vxcLinkDependent(TvxComponent* component) {
  if (!component || destroying_ || component->destroying_) return;
  vxcAddDependent(component);
  component->vxcAddDependent(this);
}

void TvxComponent::vxcUnlinkDependent(TvxComponent* component) {
  if (!component) return;
  vxcRemoveDependent(component);
  component->vxcRemoveDependent(this);
}

bool TvxComponent::vxcHasDependent(const TvxComponent* component) const {
  TvxPadlockGuard g(*dependentsLock_);
  return std::binary_search(dependents_.begin(), dependents_.end(), const_cast<TvxComponent*>(component),
                            std::less<TvxComponent*>());
}

int TvxComponent::vxcDependentCount() const {
  TvxPadlockGuard g(*dependentsLock_);
  return static_cast<int>(dependents_.size());
}

void TvxComponent::vxcNotifyDependents(uint8_t kind, const void* data, TvxComponent* except) {
  TNotifyPass pass;
  pass.Thread = vxos::GetCurrentThreadId();
  {
    TvxPadlockGuard g(*dependentsLock_);
    if (destroying_ && kind == vxnDestroying) return;
    destroying_ = kind == vxnDestroying;
    // 5: the calls below work on this snapshot, outside the padlock.
    pass.Targets.assign(dependents_.rbegin(), dependents_.rend());
    pass.Next = passes_;
    passes_ = &pass;
  }
  // Unlinks the pass however the calls end (a veto arrives as an exception).
  struct TPassEnd {
    TvxComponent* Self;
    TNotifyPass* Pass;
    ~TPassEnd() {
      TvxPadlockGuard g(*Self->dependentsLock_);
      TNotifyPass** link = &Self->passes_;
      while (*link && *link != Pass) link = &(*link)->Next;
      if (*link) *link = Pass->Next;
    }
  } end{this, &pass};
  for (std::size_t i = 0;; ++i) {
    TvxComponent* d = nullptr;
    {
      TvxPadlockGuard g(*dependentsLock_);
      pass.Current = nullptr;
      if (i >= pass.Targets.size()) break;
      d = pass.Targets[i];  // 6: null once removed
      if (!d || d == except) continue;
      pass.Current = d;
    }
    d->vxcNotification(this, kind, data);
  }
}

void TvxComponent::vxcNotification(TvxComponent* sender, uint8_t kind, const void* data) {
  if (kind == vxnDestroying) {
    vxcUnlinkDependent(sender);
  } else if (kind == vxnCollect && data) {
    const auto* req = static_cast<const TvxCollectRequest*>(data);
    if (!req->List) return;
    if (std::find(req->List->begin(), req->List->end(), this) != req->List->end()) return;
    if (req->Exclude)
      for (const auto& n : req->ExcludedClassNames)
        if (strcasecmp(n.c_str(), ClassName()) == 0) return;
    req->List->push_back(this);
    vxcNotifyDependents(vxnCollect, data, nullptr);
  }
}

const TvxClassInfo* TvxComponent::FindClassRecursive(std::string_view suffix) const {
  for (const TvxClassInfo* c = &GetClassInfo(); c; c = c->Parent)
    if (const TvxClassInfo* found = vxFindRegisteredClass(std::string(c->Name) + std::string(suffix))) return found;
  return nullptr;
}

bool TvxComponent::UIStatsVisible() const {
  std::vector<std::string> captions;
  GetStatsCaptions(captions);
  return !captions.empty();
}

void TvxComponent::SaveSettingsToStream(TvxWriter& writer) const {
  writer.WriteInteger(1);
  writer.WriteString(GetName());
}

void TvxComponent::LoadSettingsFromStream(TvxReader& reader) {
  if (reader.ReadInteger() != 1) throw EvxComponentException::CreateComp(this, vxec::IncompatibleStream);
  (void)reader.ReadString();  // skips the stored name; the component keeps the name it has
}

std::string TvxComponent::GetVersion() {
  return vxFormat("%d.%04d %s", vxEngineVersion / 10000, vxEngineVersion % 10000, vxBuildTag);
}

std::string TvxComponent::GetDisplayName() const {
  if (!displayName_.empty()) return displayName_;
  if (!GetName().empty()) return GetName();
  return ClassName();
}

bool TvxComponent::DisplayNameStored() const {
  return !displayName_.empty() && strcasecmp(displayName_.c_str(), GetName().c_str()) != 0 &&
         strcasecmp(displayName_.c_str(), ClassName()) != 0;
}

// ---- TvxRegisterableComponent ------------------------------------------------------------

namespace {
std::mutex g_componentClassesLock;
// Sorted by upper-cased name; created on first registration, freed when empty.
std::unique_ptr<std::map<std::string, const TvxClassInfo*>> g_componentClasses;
}  // namespace

bool TvxRegisterableComponent::rcAdd(const TvxClassInfo& cls) {
  std::lock_guard<std::mutex> g(g_componentClassesLock);
  if (!g_componentClasses) g_componentClasses = std::make_unique<std::map<std::string, const TvxClassInfo*>>();
  return g_componentClasses->emplace(Upper(cls.Name), &cls).second;
}

void TvxRegisterableComponent::rcRemove(const TvxClassInfo& cls) {
  std::lock_guard<std::mutex> g(g_componentClassesLock);
  if (!g_componentClasses) return;
  auto it = g_componentClasses->find(Upper(cls.Name));
  if (it != g_componentClasses->end() && it->second == &cls) g_componentClasses->erase(it);
  if (g_componentClasses->empty()) g_componentClasses.reset();
}

const TvxClassInfo* TvxRegisterableComponent::rcFind(std::string_view name) {
  std::lock_guard<std::mutex> g(g_componentClassesLock);
  if (!g_componentClasses) return nullptr;
  auto it = g_componentClasses->find(Upper(name));
  return it == g_componentClasses->end() ? nullptr : it->second;
}

int TvxRegisterableComponent::rcCount() {
  std::lock_guard<std::mutex> g(g_componentClassesLock);
  return g_componentClasses ? static_cast<int>(g_componentClasses->size()) : 0;
}

// ---- TvxBaseLog ------------------------------------------------------------------------------

bool TvxBaseLog::GetEnabled() const {
  TvxPadlockGuard g(vxcDependentsLock());
  return enabled_;
}

void TvxBaseLog::SetEnabled(bool value) {
  TvxPadlockGuard g(vxcDependentsLock());
  enabled_ = value;
}

// ---- TvxLoggableComponent ----------------------------------------------------------------

void TvxLoggableComponent::lcSetEventLog(TvxBaseLog* log) {
  if (log == eventLog_) return;
  if (eventLog_) vxcUnlinkDependent(eventLog_);
  eventLog_ = log;
  if (eventLog_) vxcLinkDependent(eventLog_);
}

void TvxLoggableComponent::vxcNotification(TvxComponent* sender, uint8_t kind, const void* data) {
  if (kind == vxnDestroying && eventLog_ && sender == eventLog_) eventLog_ = nullptr;
  TvxRegisterableComponent::vxcNotification(sender, kind, data);
}

void TvxLoggableComponent::lcLog(const std::string& message, int32_t code, TvxLogPriority priority,
                                 const std::string& category, double time, uint32_t thread) {
  if (lcGetLogEnabled() && eventLog_) eventLog_->LogPlain(message, code, priority, category, time, thread);
}

void TvxLoggableComponent::lcLogFmt(int32_t code, TvxLogPriority priority, const std::string& category, double time,
                                    uint32_t thread, const char* format, ...) {
  if (!(lcGetLogEnabled() && eventLog_)) return;
  va_list a;
  va_start(a, format);
  try {
    eventLog_->LogFormat(format, a, code, priority, category, time, thread);
  } catch (...) {
    va_end(a);
    throw;
  }
  va_end(a);
}

void TvxLoggableComponent::lcLogData(const std::string& message, const void* data, int32_t length, int32_t code,
                                     TvxLogPriority priority, const std::string& category, double time,
                                     uint32_t thread) {
  if (lcGetLogEnabled() && eventLog_) eventLog_->LogData(message, data, length, code, priority, category, time, thread);
}

void TvxLoggableComponent::lcLogLines(const std::vector<std::string>& lines, int32_t code, TvxLogPriority priority,
                                      const std::string& category, double time, uint32_t thread) {
  if (lcGetLogEnabled() && eventLog_) eventLog_->LogLines(lines, code, priority, category, time, thread);
}

// ---- state tables ---------------------------------------------------------------------------

const TvxState vxNextState[4][4] = {
    {vxsInactive, vxsUnsupported, vxsStopped, vxsStopped},
    {vxsUnsupported, vxsUnsupported, vxsUnsupported, vxsUnsupported},
    {vxsInactive, vxsInactive, vxsStopped, vxsStarted},
    {vxsStopped, vxsStopped, vxsStopped, vxsStarted},
};

const TvxStateTransition vxStateTransition[4][4] = {
    {vxstNone, vxstNone, vxstInitializing, vxstInvalid},
    {vxstInvalid, vxstNone, vxstInvalid, vxstInvalid},
    {vxstDeactivating, vxstInvalid, vxstNone, vxstStarting},
    {vxstInvalid, vxstInvalid, vxstStopping, vxstNone},
};

bool vxIsUpwardTransition(TvxStateTransition transition) {
  return transition == vxstInitializing || transition == vxstStarting;
}

std::string vxStateName(int state) {
  switch (state) {
    case vxsInactive: return "Inactive";
    case vxsUnsupported: return "Unsupported";
    case vxsStopped: return "Stopped";
    case vxsStarted: return "Started";
    default: return std::string();
  }
}

// ---- TvxStateComponent ------------------------------------------------------------------------

namespace {
double SystemNow() {
  using namespace std::chrono;
  // Days since 30 December 1899 (25569 days before the Unix epoch).
  double ms = static_cast<double>(duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count());
  return 25569.0 + ms / 86400000.0;
}

TvxState ClampState(uint8_t s) { return s <= vxsStarted ? static_cast<TvxState>(s) : vxsInactive; }

bool ConfigBool(const TvxConfigValue& v, bool fallback) {
  if (auto b = std::get_if<bool>(&v)) return *b;
  if (auto i = std::get_if<int64_t>(&v)) return *i != 0;
  if (auto s = std::get_if<std::string>(&v)) return strcasecmp(s->c_str(), "true") == 0 || *s == "1";
  return fallback;
}
}  // namespace

double (*TvxStateComponent::vxNowHook)() = SystemNow;

TvxStateComponent::TvxStateComponent(TvxComponentRoot* owner) : TvxLoggableComponent(owner) { enabled_ = true; }

TvxStateComponent::~TvxStateComponent() {
  try {
    Close();
  } catch (...) {
  }
}

void TvxStateComponent::BeforeDestruction() {
  try {
    Close();
  } catch (...) {
  }
  TvxLoggableComponent::BeforeDestruction();
}

void TvxStateComponent::Loaded() {
  TvxLoggableComponent::Loaded();
  if (scGetActive()) return;
  if (IsDesigning()) {
    try {
      scSetActive(activeDesigntime_);
    } catch (...) {
      if (vxHandleExceptionHook)
        vxHandleExceptionHook(std::current_exception());
      else
        throw;
    }
  } else {
    scSetActive(activeRuntime_);
  }
}

void TvxStateComponent::scSetEnabled(bool value) {
  if (value == enabled_) return;
  if (!value) Close();
  enabled_ = value;
}

void TvxStateComponent::scSetActive(bool active) {
  if (active)
    scSetState(vxsStarted);
  else if (state_ != vxsUnsupported)
    scSetState(vxsInactive);
}

void TvxStateComponent::scSetActiveDesigntime(bool value) {
  activeDesigntime_ = value;
  if (IsDesigning() && !IsLoading()) {
    try {
      scSetActive(value);
    } catch (...) {
      activeDesigntime_ = scGetActive();
      throw;
    }
    activeDesigntime_ = scGetActive();
  }
}

void TvxStateComponent::scSetActiveRuntime(bool value) {
  activeRuntime_ = value;
  if (!IsDesigning() && !IsLoading()) {
    try {
      scSetActive(value);
    } catch (...) {
      activeRuntime_ = scGetActive();
      throw;
    }
    activeRuntime_ = scGetActive();
  }
}

void TvxStateComponent::scSetState(TvxState target) {
  while (state_ != target) {
    const TvxState old = state_;
    const TvxState next = vxNextState[old][target];
    const TvxStateTransition saved = transition_;
    bool restored = true;
    auto restore = [&] {
      if (restored) return;
      restored = true;
      transition_ = saved;
      scStateTransitionChanged(saved);
    };
    try {
      transition_ = vxStateTransition[old][next];
      restored = false;
      scStateTransitionChanged(transition_);
      if (next == state_ || !scStateChanging(state_, next)) {
        restore();
        return;
      }
      switch (transition_) {
        case vxstNone:
          break;
        case vxstDeactivating:
          scDeactivating();
          break;
        case vxstStopping:
          scStopping();
          break;
        case vxstInvalid:
          vxcError("Invalid state transition.");
        case vxstInitializing:
        case vxstStarting:
          if (!enabled_) vxcError("The Component is disabled.");
          if (transition_ == vxstInitializing) {
            try {
              scInitializing();
            } catch (...) {
              try {
                scDeactivating();
              } catch (...) {
              }
              throw;
            }
          } else {
            try {
              scStarting();
            } catch (...) {
              try {
                scStopping();
              } catch (...) {
              }
              throw;
            }
          }
          break;
      }
      state_ = next;
      scStateChanged(old, next);
      restore();
    } catch (...) {
      try {
        restore();
      } catch (...) {
      }
      if (target == vxsInactive) {
        // Moving to Inactive always arrives.
        state_ = next;
        continue;
      }
      std::exception_ptr ex = std::current_exception();
      int32_t code = vxConvertException(ex, nullptr);
      std::string cls = "Exception", msg;
      try {
        std::rethrow_exception(ex);
      } catch (const EvxBaseException& e) {
        cls = e.ClassName();
        msg = e.what();
      } catch (const std::exception& e) {
        msg = e.what();
      } catch (...) {
      }
      try {
        lcLogFmt(code, vxlpDefault, vxlcDefault, 0, vxlThreadUnknown, "Error while changing state (%s -> %s): %s: %s",
                 vxStateName(old).c_str(), vxStateName(next).c_str(), cls.c_str(), msg.c_str());
      } catch (...) {
      }
      try {
        scSetState(vxsInactive);
      } catch (...) {
      }
      std::rethrow_exception(ex);
    }
  }
}

bool TvxStateComponent::scStateChanging(TvxState from, TvxState to) {
  const uint8_t data[2] = {from, to};
  try {
    vxcNotifyDependents(vxnStateChanging, data, nullptr);
  } catch (const EvxAbortStateChange&) {
    return false;
  }
  return true;
}

void TvxStateComponent::scStateChanged(TvxState oldState, TvxState newState) {
  if (newState <= vxsStarted) {
    if (IsDesigning())
      activeDesigntime_ = newState == vxsStarted;
    else
      activeRuntime_ = newState == vxsStarted;
  }
  const uint8_t data[2] = {oldState, newState};
  vxcNotifyDependents(vxnStateChanged, data, nullptr);
  if (OnStateChanged) OnStateChanged(this);
  if (newState == vxsStarted && newState != oldState)
    startedAt_ = vxNowHook();
  else
    startedAt_ = 0;
}

void TvxStateComponent::scStateTransitionChanged(TvxStateTransition) {
  if (OnStateTransChanged) OnStateTransChanged(this);
}

void TvxStateComponent::vxcNotification(TvxComponent* sender, uint8_t kind, const void* data) {
  TvxLoggableComponent::vxcNotification(sender, kind, data);
  if ((kind == vxnStateChanging || kind == vxnStateChanged) && data && sender != this) {
    if (auto* s = dynamic_cast<TvxStateComponent*>(sender)) {
      const auto* b = static_cast<const uint8_t*>(data);
      scDependentStateChange(s, kind == vxnStateChanging, ClampState(b[1]), ClampState(b[0]));
    }
  }
}

void TvxStateComponent::scDependentStateChange(TvxStateComponent* sender, bool changing, TvxState senderNext,
                                               TvxState senderCurrent) {
  if (transition_ != vxstNone) return;
  TvxStateTransition senderTransition = vxStateTransition[senderCurrent][senderNext];
  if (senderTransition == vxstNone || senderTransition == vxstInvalid) return;
  if (scShouldFollowTransition(sender, changing, senderNext, senderTransition)) scSetState(senderNext);
}

bool TvxStateComponent::scShouldFollowTransition(TvxStateComponent* sender, bool changing, TvxState senderNext,
                                                 TvxStateTransition senderTransition) {
  if (!changing) return false;
  TvxStateTransition own = vxStateTransition[state_][vxNextState[state_][senderNext]];
  if (vxIsUpwardTransition(senderTransition)) return vxIsUpwardTransition(own) && sender->scIsStateParent(this);
  return !vxIsUpwardTransition(own) && scIsStateParent(sender);
}

void TvxStateComponent::scCheckInactive() {
  if (state_ == vxsInactive || state_ == vxsUnsupported) return;
  if (IsDesigning() || IsUpdating())
    Close();
  else
    vxcError("This component must be inactive when performing this operation.");
}

void TvxStateComponent::scCheckInactiveOrStopped() {
  if (state_ == vxsInactive || state_ == vxsUnsupported || state_ == vxsStopped) return;
  if (IsDesigning() || IsUpdating())
    scSetState(vxsStopped);
  else
    vxcError("This component must be inactive or stopped when performing this operation.");
}

void TvxStateComponent::scCheckStarted() {
  if (state_ != vxsStarted && (IsDesigning() || IsUpdating())) Open();
  if (state_ != vxsStarted) vxcError("This component must be started when performing this operation.");
}

void TvxStateComponent::SwitchToSavedActive() {
  if (savedActive_) scSetActive(true);
  savedActive_ = false;
}

void TvxStateComponent::GetStatsCaptions(std::vector<std::string>& captions) const {
  TvxLoggableComponent::GetStatsCaptions(captions);
  if (scShowUpTime()) captions.push_back("Uptime");
}

void TvxStateComponent::GetStatsValues(std::vector<std::string>& values) const {
  TvxLoggableComponent::GetStatsValues(values);
  if (!scShowUpTime()) return;
  if (startedAt_ == 0) {
    values.push_back(std::string());
    return;
  }
  double elapsed = vxNowHook() - startedAt_;
  if (elapsed < 0) elapsed = 0;
  int64_t totalSeconds = static_cast<int64_t>(std::llround(elapsed * 86400.0));
  int64_t days = totalSeconds / 86400;
  int64_t rest = totalSeconds % 86400;
  values.push_back(vxFormat("%lld.%02d:%02d:%02d", static_cast<long long>(days), static_cast<int>(rest / 3600),
                            static_cast<int>(rest / 60 % 60), static_cast<int>(rest % 60)));
}

void TvxStateComponent::GetConfigSettings(TvxBaseSettings& settings) const {
  TvxLoggableComponent::GetConfigSettings(settings);
  for (const char* name : {"Active", "EventLogEnabled"}) {
    TvxBaseSetting& s = settings.Add(name);
    s.Caption = name;
    s.Kind = 2;
    s.DefaultValue = std::string("false");
  }
}

void TvxStateComponent::LoadConfig(TvxBaseComponentConfiguration& config) {
  TvxLoggableComponent::LoadConfig(config);
  bool logEnabled = lcGetLogEnabled();
  lcSetLogEnabled(ConfigBool(config.ReadValue("EventLogEnabled", logEnabled), logEnabled));
  savedActive_ = ConfigBool(config.ReadValue("Active", savedActive_), savedActive_);
}

void TvxStateComponent::SaveConfig(TvxBaseComponentConfiguration& config) const {
  TvxLoggableComponent::SaveConfig(config);
  config.WriteValue("EventLogEnabled", lcGetLogEnabled());
  config.WriteValue("Active", scGetActive());
}

void TvxStateComponent::SaveSettingsToStream(TvxWriter& writer) const {
  TvxLoggableComponent::SaveSettingsToStream(writer);
  writer.WriteInteger(1);
  writer.WriteBoolean(lcGetLogEnabled());
  writer.WriteBoolean(scGetActive());
}

void TvxStateComponent::LoadSettingsFromStream(TvxReader& reader) {
  TvxLoggableComponent::LoadSettingsFromStream(reader);
  if (reader.ReadInteger() != 1) throw EvxComponentException::CreateComp(this, vxec::IncompatibleStream);
  lcSetLogEnabled(reader.ReadBoolean());
  savedActive_ = reader.ReadBoolean();
}
