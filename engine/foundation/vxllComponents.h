// Components: dependents that hear of each other's life and state, coded
// exceptions that carry the component's name, display names, statistics and
// settings hooks (TvxComponent); a registry of component classes
// (TvxRegisterableComponent); the event log (TvxBaseLog) and components that
// write to it (TvxLoggableComponent); and the life-cycle state machine
// (TvxStateComponent).
//
// Invariants:
// 1. Dependence is mutual: vxcLinkDependent makes each component a
//    dependent of the other; a component being destroyed tells every
//    dependent once (notification 1), and each drops it.
// 2. A state component moves one step at a time along the transition
//    tables: Inactive -> Stopped (initializing) -> Started (starting) and
//    back Started -> Stopped (stopping) -> Inactive (deactivating);
//    Unsupported is reached only from Inactive and never left.
// 3. Before each step the component tells its dependents (notification 4);
//    a dependent that names the component as its state parent follows it
//    down first, and a state parent named by the component goes up first.
//    A dependent may veto a step by raising EvxAbortStateChange: the state
//    stays, silently.
// 4. A step that fails on the way up is compensated by the opposite hook;
//    the component then falls back to Inactive and the error reaches the
//    caller. Moving to Inactive always arrives: errors on the way down are
//    swallowed.
//
// 5. No padlock is held while a component calls a dependent: a pass of
//    vxcNotifyDependents takes a snapshot of the dependents under the
//    dependents padlock and makes each call outside it, so two linked
//    components notifying each other from two threads cannot deadlock.
// 6. A dependent removed from the list (vxcRemoveDependent, so also unlinked
//    or destroyed) is never called by this component after the removal
//    returns: the removal blanks it in the snapshot of every pass in
//    progress, and waits for a call to it that another thread is making at
//    that moment (unless that thread waits, directly or through others, for
//    the removing thread: then the removal returns at once rather than
//    deadlock).
//
// Lock order: the dependents padlock is a leaf; it is held only to read or
// change the dependents list and the passes in progress, never across a call
// to another component. State changes are made by one thread at a time (the
// component's owner).
//
// Freeing: components are freed with Free() (or through TvxComponentPtr), so
// that BeforeDestruction runs while every override is still in place; an
// owner frees the components it owns that way.
#pragma once
#include <atomic>
#include <cstdarg>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "vxllExceptions.h"
#include "vxllFiler.h"
#include "vxllObjects.h"
#include "vxllSync.h"

class TvxComponent;
class TvxComponentRoot;

// ---- exceptions -----------------------------------------------------------------
// Factories of a component exception class: CreateComp (component, code),
// CreateCompMsg (component, message), CreateCompMsgCode (component, message,
// code), CreateCompFmt (component, format, ...).
#define VX_COMPONENT_EXCEPTION_FACTORIES(Cls)                                                             \
  static Cls CreateComp(const TvxComponentRoot* c, int32_t code) {                                       \
    Cls e;                                                                                                \
    e.ceInit(c, true, code, false, {});                                                                   \
    return e;                                                                                             \
  }                                                                                                       \
  static Cls CreateCompMsg(const TvxComponentRoot* c, std::string_view msg) {                            \
    Cls e;                                                                                                \
    e.ceInit(c, false, 0, true, msg);                                                                     \
    return e;                                                                                             \
  }                                                                                                       \
  static Cls CreateCompMsgCode(const TvxComponentRoot* c, std::string_view msg, int32_t code) {          \
    Cls e;                                                                                                \
    e.ceInit(c, true, code, true, msg);                                                                   \
    return e;                                                                                             \
  }                                                                                                       \
  static Cls CreateCompFmt(const TvxComponentRoot* c, const char* fmt, ...) __attribute__((format(printf, 2, 3))) { \
    va_list a;                                                                                            \
    va_start(a, fmt);                                                                                     \
    std::string t = vxFormatV(fmt, a);                                                                    \
    va_end(a);                                                                                            \
    return CreateCompMsg(c, t);                                                                           \
  }


// Exception of a component: "OrvaneDB: <component>: <text> [$<HEX>/<dec>]" or
// "... [no error code]". Unlike other engine exceptions, creating one leaves
// the thread's pending error text in place.
class EvxComponentException : public EvxBaseException {
 public:
  const char* ClassName() const override { return "EvxComponentException"; }
  VX_EXCEPTION_FACTORIES(EvxComponentException)
  VX_COMPONENT_EXCEPTION_FACTORIES(EvxComponentException)
  // The component's Name; "<unnamed %s instance>" with its class name when
  // the name is empty; "<nil pointer>" without a component.
  static std::string ComponentName(const TvxComponentRoot* component);
  const std::string& GetComponentName() const { return componentName_; }

  // Initialises from a component and a code and/or a message (used by the
  // component factories).
  void ceInit(const TvxComponentRoot* component, bool withCode, int32_t code, bool withMessage, std::string_view message);

 protected:
  std::string ebComposeMessage() const override;

 private:
  std::string componentName_ = "<nil pointer>";
};

#define VX_DECLARE_COMPONENT_EXCEPTION(Cls, Parent)                       \
  class Cls : public Parent {                                             \
   public:                                                                \
    const char* ClassName() const override { return #Cls; }               \
    VX_EXCEPTION_FACTORIES(Cls)                                           \
    VX_COMPONENT_EXCEPTION_FACTORIES(Cls)                                 \
  }

VX_DECLARE_COMPONENT_EXCEPTION(EvxRegisterableComponentException, EvxComponentException);
VX_DECLARE_COMPONENT_EXCEPTION(EvxBaseLogException, EvxRegisterableComponentException);
VX_DECLARE_COMPONENT_EXCEPTION(EvxLoggableComponentException, EvxRegisterableComponentException);
VX_DECLARE_COMPONENT_EXCEPTION(EvxStateComponentException, EvxLoggableComponentException);

// Veto of a state change, raised by a dependent from its notification 4.
class EvxAbortStateChange : public EvxSilentAbort {};

// Declares, inside a component class, the exception class its errors raise:
//   class TvxFoo : public TvxComponent { VX_COMPONENT_EXCEPTION(EvxFooException) ... };
#define VX_COMPONENT_EXCEPTION(Exc)                                                                       \
 public:                                                                                                  \
  [[noreturn]] static void vxcRaiseClass(const TvxComponentRoot* c, bool withCode, int32_t code, bool withMsg, \
                                         std::string_view msg) {                                          \
    Exc e;                                                                                                \
    e.ceInit(c, withCode, code, withMsg, msg);                                                            \
    throw e;                                                                                              \
  }                                                                                                       \
  [[noreturn]] void vxcRaise(bool withCode, int32_t code, bool withMsg, std::string_view msg) const override { \
    vxcRaiseClass(this, withCode, code, withMsg, msg);                                                    \
  }                                                                                                       \
                                                                                                          \
 private:

// ---- the class library's component model (the part the engine uses) -------------

// Component-state flags.
constexpr uint32_t vxcsLoading = 0x01;
constexpr uint32_t vxcsDesigning = 0x02;
constexpr uint32_t vxcsDestroying = 0x04;
constexpr uint32_t vxcsUpdating = 0x08;

// Application exception handler used by design-time loading; empty until a
// platform unit installs one.
extern std::function<void(const std::exception_ptr&)> vxHandleExceptionHook;

// Named component with an owner that frees it; allocated from the engine's
// memory manager.
class TvxComponentRoot : public TvxObject {
  VX_CLASS_INFO(TvxComponentRoot, TvxObject)
 public:
  // Joins the owner's components when given.
  explicit TvxComponentRoot(TvxComponentRoot* owner = nullptr);
  // Frees the owned components (last first) and leaves the owner.
  ~TvxComponentRoot() override;
  TvxComponentRoot(const TvxComponentRoot&) = delete;
  TvxComponentRoot& operator=(const TvxComponentRoot&) = delete;

  // BeforeDestruction, then the destructor.
  void Free();
  // Runs while the object is still whole, before the destructor.
  virtual void BeforeDestruction();

  const std::string& GetName() const { return name_; }
  void SetName(std::string_view name) { name_ = name; }
  TvxComponentRoot* GetOwner() const { return owner_; }
  int ComponentCount() const { return static_cast<int>(components_.size()); }
  TvxComponentRoot* GetComponent(int i) const { return components_[static_cast<size_t>(i)]; }

  uint32_t GetComponentState() const { return state_; }
  bool IsDesigning() const { return (state_ & vxcsDesigning) != 0; }
  bool IsLoading() const { return (state_ & vxcsLoading) != 0; }
  bool IsUpdating() const { return (state_ & vxcsUpdating) != 0; }
  void SetDesigning(bool value);
  void Updating() { state_ |= vxcsUpdating; }
  void Updated() { state_ &= ~vxcsUpdating; }
  // Marks the component as being loaded; Loaded ends it.
  void BeginLoading() { state_ |= vxcsLoading; }
  virtual void Loaded() { state_ &= ~vxcsLoading; }

 protected:
  uint32_t state_ = 0;

 private:
  std::string name_;
  TvxComponentRoot* owner_ = nullptr;
  std::vector<TvxComponentRoot*> components_;
};

struct TvxComponentDeleter {
  void operator()(TvxComponentRoot* c) const { if (c) c->Free(); }
};
template <class T>
using TvxComponentPtr = std::unique_ptr<T, TvxComponentDeleter>;

// The class library's class registration (for FindClassRecursive).
void vxRegisterClass(const TvxClassInfo& cls);
void vxUnregisterClass(const TvxClassInfo& cls);
const TvxClassInfo* vxFindRegisteredClass(std::string_view name);

// ---- settings and configuration ---------------------------------------------------

using TvxConfigValue = std::variant<std::monostate, bool, int64_t, double, std::string>;

// One configuration setting; kind 0 text, 1 integer, 2 Boolean, 7 set of
// named options.
struct TvxBaseSetting {
  std::string Name;
  std::string Caption;
  TvxConfigValue DefaultValue;
  TvxConfigValue LowerBound;
  TvxConfigValue UpperBound;
  uint8_t Kind = 0;
  std::string OptionNames;
};

// The settings a component offers.
class TvxBaseSettings {
 public:
  virtual ~TvxBaseSettings() = default;
  // Keeps and answers a new setting.
  virtual TvxBaseSetting& Add(std::string_view name);
  int Count() const { return static_cast<int>(items_.size()); }
  const TvxBaseSetting& Item(int i) const { return *items_[static_cast<size_t>(i)]; }

 private:
  std::vector<std::unique_ptr<TvxBaseSetting>> items_;
};

// A configuration store.
class TvxBaseComponentConfiguration {
 public:
  virtual ~TvxBaseComponentConfiguration() = default;
  virtual TvxConfigValue ReadValue(std::string_view name, const TvxConfigValue& defaultValue) = 0;
  virtual void WriteValue(std::string_view name, const TvxConfigValue& value) = 0;
};

// ---- TvxComponent ---------------------------------------------------------------------

// Notification kinds.
constexpr uint8_t vxnDestroying = 1;
constexpr uint8_t vxnStateChanging = 4;
constexpr uint8_t vxnStateChanged = 5;
constexpr uint8_t vxnCollect = 6;

// Data of notification 6: collects components along the dependents.
struct TvxCollectRequest {
  std::vector<TvxComponent*>* List = nullptr;
  bool Exclude = false;
  std::vector<std::string> ExcludedClassNames;
};

// The build tag that follows the version number.
constexpr const char* vxBuildTag = "(Linux x86-64)";

class TvxComponent : public TvxComponentRoot {
  VX_CLASS_INFO(TvxComponent, TvxComponentRoot)
 public:
  explicit TvxComponent(TvxComponentRoot* owner = nullptr);
  // Sends notification 1 (unless BeforeDestruction did) and frees the
  // dependents list.
  ~TvxComponent() override;
  void BeforeDestruction() override;

  // Raises this component's exception class.
  [[noreturn]] virtual void vxcRaise(bool withCode, int32_t code, bool withMsg, std::string_view msg) const;
  [[noreturn]] static void vxcRaiseClass(const TvxComponentRoot* c, bool withCode, int32_t code, bool withMsg,
                                         std::string_view msg);
  // Nothing for 0, else raises the exception class with the code.
  void vxcCheck(int32_t code) const;
  [[noreturn]] void vxcError(int32_t code) const {
    vxcRaise(true, code, false, {});
    vxcRaiseClass(this, true, code, false, {});  // not reached: vxcRaise raises
  }
  [[noreturn]] void vxcError(std::string_view message) const {
    vxcRaise(false, 0, true, message);
    vxcRaiseClass(this, false, 0, true, message);  // not reached
  }
  [[noreturn]] void vxcErrorFmt(const char* fmt, ...) const __attribute__((format(printf, 2, 3)));

  // Dependents: null is ignored; a component is held once.
  virtual void vxcAddDependent(TvxComponent* component);
  // After it returns, this component does not call `component` any more
  // (6); not to be called with the dependents padlock held.
  virtual void vxcRemoveDependent(TvxComponent* component);
  // Each becomes the other's dependent (unless null or either is being
  // destroyed); unlinking removes both directions.
  void vxcLinkDependent(TvxComponent* component);
  void vxcUnlinkDependent(TvxComponent* component);
  bool vxcHasDependent(const TvxComponent* component) const;
  int vxcDependentCount() const;
  // Tells every dependent but `except`, last first, as the list stood when
  // the pass began, skipping those removed meanwhile (5, 6); kind 1 is sent
  // once.
  virtual void vxcNotifyDependents(uint8_t kind, const void* data, TvxComponent* except);
  // Kind 1 drops the sender; kind 6 collects.
  virtual void vxcNotification(TvxComponent* sender, uint8_t kind, const void* data);
  bool vxcIsDestroying() const { return destroying_; }

  virtual bool Supported() const { return true; }
  // The registered class named class name + suffix for this class or its
  // nearest ancestor; nullptr when none.
  const TvxClassInfo* FindClassRecursive(std::string_view suffix) const;
  virtual bool UISettingsVisible() const { return FindClassRecursive("Settings") != nullptr; }
  virtual bool UIStatsVisible() const;
  virtual void GetStatsCaptions(std::vector<std::string>& captions) const { (void)captions; }
  virtual void GetStatsValues(std::vector<std::string>& values) const { (void)values; }
  virtual void ClearStats() {}
  virtual void GetConfigSettings(TvxBaseSettings& settings) const { (void)settings; }
  virtual void LoadConfig(TvxBaseComponentConfiguration& config) { (void)config; }
  virtual void SaveConfig(TvxBaseComponentConfiguration& config) const { (void)config; }
  // Integer 1 and the Name; reading requires the 1 (else 15498) and drops
  // the name.
  virtual void LoadSettingsFromStream(TvxReader& reader);
  virtual void SaveSettingsToStream(TvxWriter& writer) const;

  // "2.0804 " and the build tag.
  static std::string GetVersion();
  void SetVersion(std::string_view) {}
  // The display name, else the Name, else the class name.
  std::string GetDisplayName() const;
  void SetDisplayName(std::string_view name) { displayName_ = name; }
  // True when the display name is worth storing.
  bool DisplayNameStored() const;
  const std::string& GetDisplayCategory() const { return displayCategory_; }
  void SetDisplayCategory(std::string_view category) { displayCategory_ = category; }

 protected:
  TvxPadlock& vxcDependentsLock() const { return *dependentsLock_; }

 private:
  struct TNotifyPass;
  void vxcSendDestroying();
  // Waits until no other thread is calling `component` from a pass of this
  // component (6). The caller does not hold the dependents padlock.
  void vxcAwaitCallsTo(const TvxComponent* component) const;

  std::unique_ptr<TvxPadlock> dependentsLock_;
  std::vector<TvxComponent*> dependents_;  // ordered by address
  TNotifyPass* passes_ = nullptr;          // passes of vxcNotifyDependents in progress (5)
  std::atomic<bool> destroying_{false};
  std::string displayName_;
  std::string displayCategory_;
};

// ---- TvxRegisterableComponent --------------------------------------------------------

class TvxRegisterableComponent : public TvxComponent {
  VX_CLASS_INFO(TvxRegisterableComponent, TvxComponent)
  VX_COMPONENT_EXCEPTION(EvxRegisterableComponentException)
 public:
  using TvxComponent::TvxComponent;

  // Adds class C under its class name; a name already present raises C's
  // exception class "The class "%s" is already registered".
  template <class C>
  static void rcRegister() {
    if (!rcAdd(C::ClassInfo()))
      C::vxcRaiseClass(nullptr, false, 0, true,
                       vxFormat("The class \"%s\" is already registered", C::ClassInfo().Name));
  }
  // Removes class C; the registry is freed when it becomes empty.
  template <class C>
  static void rcUnregister() {
    rcRemove(C::ClassInfo());
  }
  // The registered class of that name (without regard to case), or nullptr.
  static const TvxClassInfo* rcFind(std::string_view name);
  static int rcCount();

 private:
  static bool rcAdd(const TvxClassInfo& cls);
  static void rcRemove(const TvxClassInfo& cls);
};

// ---- the event log ---------------------------------------------------------------------

// Priority of a log entry; the engine itself always writes priority 3.
using TvxLogPriority = uint8_t;
constexpr TvxLogPriority vxlpDefault = 3;
constexpr const char* vxlcDefault = "default";
constexpr uint32_t vxlThreadUnknown = 0x0FFFFFFF;

// Event log; descendants store the entries.
class TvxBaseLog : public TvxRegisterableComponent, public IvxPlainLog {
  VX_CLASS_INFO(TvxBaseLog, TvxRegisterableComponent)
  VX_COMPONENT_EXCEPTION(EvxBaseLogException)
 public:
  using TvxRegisterableComponent::TvxRegisterableComponent;

  bool GetEnabled() const;
  // Set under the dependents padlock.
  virtual void SetEnabled(bool value);

  virtual void LogData(const std::string& message, const void* data, int32_t length, int32_t code,
                       TvxLogPriority priority, const std::string& category, double time, uint32_t thread) = 0;
  virtual void LogPlain(const std::string& message, int32_t code, TvxLogPriority priority, const std::string& category,
                        double time, uint32_t thread) = 0;
  virtual void LogFormat(const char* format, va_list args, int32_t code, TvxLogPriority priority,
                         const std::string& category, double time, uint32_t thread) = 0;
  virtual void LogLines(const std::vector<std::string>& lines, int32_t code, TvxLogPriority priority,
                        const std::string& category, double time, uint32_t thread) = 0;

  // IvxPlainLog: the exception converter's entries become plain entries.
  void LogPlainEntry(const std::string& message, int32_t code, int32_t priority, const std::string& category,
                     double time, uint32_t thread) override {
    LogPlain(message, code, static_cast<TvxLogPriority>(priority), category, time, thread);
  }

 private:
  bool enabled_ = false;
};

// ---- TvxLoggableComponent --------------------------------------------------------------

class TvxLoggableComponent : public TvxRegisterableComponent {
  VX_CLASS_INFO(TvxLoggableComponent, TvxRegisterableComponent)
  VX_COMPONENT_EXCEPTION(EvxLoggableComponentException)
 public:
  using TvxRegisterableComponent::TvxRegisterableComponent;

  TvxBaseLog* GetEventLog() const { return eventLog_; }
  bool GetEventLogEnabled() const { return lcGetLogEnabled(); }
  void SetEventLogEnabled(bool value) { lcSetLogEnabled(value); }

  virtual bool lcGetLogEnabled() const { return eventLogEnabled_; }
  // Ignores the same log; otherwise unlinks the old log and links the new.
  virtual void lcSetEventLog(TvxBaseLog* log);
  virtual void lcSetLogEnabled(bool value) { eventLogEnabled_ = value; }

  // Each passes the entry to the log when logging is enabled and a log is set.
  virtual void lcLog(const std::string& message, int32_t code, TvxLogPriority priority, const std::string& category,
                     double time, uint32_t thread);
  virtual void lcLogFmt(int32_t code, TvxLogPriority priority, const std::string& category, double time,
                        uint32_t thread, const char* format, ...) __attribute__((format(printf, 7, 8)));
  virtual void lcLogData(const std::string& message, const void* data, int32_t length, int32_t code,
                         TvxLogPriority priority, const std::string& category, double time, uint32_t thread);
  virtual void lcLogLines(const std::vector<std::string>& lines, int32_t code, TvxLogPriority priority,
                          const std::string& category, double time, uint32_t thread);

  // A destroying log is forgotten.
  void vxcNotification(TvxComponent* sender, uint8_t kind, const void* data) override;

 private:
  TvxBaseLog* eventLog_ = nullptr;
  bool eventLogEnabled_ = false;
};

// ---- TvxStateComponent -------------------------------------------------------------------

enum TvxState : uint8_t { vxsInactive = 0, vxsUnsupported = 1, vxsStopped = 2, vxsStarted = 3 };
enum TvxStateTransition : uint8_t {
  vxstNone = 0,
  vxstInitializing = 1,
  vxstDeactivating = 2,
  vxstStarting = 3,
  vxstStopping = 4,
  vxstInvalid = 5,
};

// Next state N[current][target] and transition T[current][next].
extern const TvxState vxNextState[4][4];
extern const TvxStateTransition vxStateTransition[4][4];
// Initializing and starting.
bool vxIsUpwardTransition(TvxStateTransition transition);
// "Inactive", "Unsupported", "Stopped", "Started"; empty for other values.
std::string vxStateName(int state);

class TvxStateComponent : public TvxLoggableComponent {
  VX_CLASS_INFO(TvxStateComponent, TvxLoggableComponent)
  VX_COMPONENT_EXCEPTION(EvxStateComponentException)
 public:
  using TvxStateEvent = std::function<void(TvxStateComponent* sender)>;

  explicit TvxStateComponent(TvxComponentRoot* owner = nullptr);
  // Closes the component (with the hooks of this class only: descendants are
  // gone by then, which is why Free closes in BeforeDestruction).
  ~TvxStateComponent() override;
  void BeforeDestruction() override;
  void Loaded() override;

  void Open() { scSetActive(true); }
  void Close() { scSetActive(false); }
  TvxState GetState() const { return state_; }
  TvxStateTransition GetTransition() const { return transition_; }
  bool GetEnabled() const { return enabled_; }
  void SetEnabled(bool value) { scSetEnabled(value); }
  bool GetActiveRuntime() const { return activeRuntime_; }
  void SetActiveRuntime(bool value) { scSetActiveRuntime(value); }
  bool GetActiveDesigntime() const { return activeDesigntime_; }
  void SetActiveDesigntime(bool value) { scSetActiveDesigntime(value); }
  double GetStartedAt() const { return startedAt_; }

  TvxStateEvent OnStateChanged;
  TvxStateEvent OnStateTransChanged;

  virtual void scSetEnabled(bool value);
  virtual bool scGetActive() const { return state_ == vxsStopped || state_ == vxsStarted; }
  virtual void scSetActive(bool active);
  virtual void scSetActiveDesigntime(bool value);
  virtual void scSetActiveRuntime(bool value);
  // Walks to `target` one step at a time (see invariants 2 to 4).
  virtual void scSetState(TvxState target);
  virtual void scDependentStateChange(TvxStateComponent* sender, bool changing, TvxState senderNext,
                                      TvxState senderCurrent);
  virtual bool scShouldFollowTransition(TvxStateComponent* sender, bool changing, TvxState senderNext,
                                        TvxStateTransition senderTransition);
  // True for the component this one depends on (it goes up first and down last).
  virtual bool scIsStateParent(const TvxComponent* component) const {
    (void)component;
    return false;
  }
  virtual void scCheckInactive();
  virtual void scCheckInactiveOrStopped();
  virtual void scCheckStarted();
  // Transition hooks, empty here.
  virtual void scInitializing() {}
  virtual void scDeactivating() {}
  virtual void scStarting() {}
  virtual void scStopping() {}
  // Notification 4; false when a dependent vetoed.
  virtual bool scStateChanging(TvxState from, TvxState to);
  virtual void scStateChanged(TvxState oldState, TvxState newState);
  virtual void scStateTransitionChanged(TvxStateTransition transition);
  virtual bool scShowUpTime() const { return false; }
  virtual bool UIStateVisible() const { return true; }
  virtual void SwitchToSavedActive();

  void vxcNotification(TvxComponent* sender, uint8_t kind, const void* data) override;
  void GetStatsCaptions(std::vector<std::string>& captions) const override;
  void GetStatsValues(std::vector<std::string>& values) const override;
  void GetConfigSettings(TvxBaseSettings& settings) const override;
  void LoadConfig(TvxBaseComponentConfiguration& config) override;
  void SaveConfig(TvxBaseComponentConfiguration& config) const override;
  void LoadSettingsFromStream(TvxReader& reader) override;
  void SaveSettingsToStream(TvxWriter& writer) const override;

  bool GetSavedActive() const { return savedActive_; }

  // The current date-time (days since 30 December 1899); replaceable in tests.
  static double (*vxNowHook)();

 protected:
  double startedAt_ = 0;

 private:
  bool savedActive_ = false;
  bool enabled_ = true;
  bool activeRuntime_ = false;
  bool activeDesigntime_ = false;
  // Changed only by the thread driving the transition, but read by any
  // thread that checks the component is started (a transport's workers
  // start serving while the component is still being started).
  std::atomic<TvxState> state_{vxsInactive};
  std::atomic<TvxStateTransition> transition_{vxstNone};
};
