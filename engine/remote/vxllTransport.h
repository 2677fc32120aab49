// Transport base and command handler.
//
// A transport carries the remote protocol between a client process and a
// server process. TvxBaseTransport fixes what every transport offers (mode,
// server name and discovery, time-out, sessions, requests and posts, the
// server-side hand-over to a command handler, throttling, traffic counters);
// the pooled transport (vxptBasePooledTransport) implements the exchange.
//
// Invariants:
//  T1. The six used traffic counters, MaxBytesPerSecond, PingTime and the
//      throttle state change only under the statistics padlock, and the
//      counters only while KeepStats is set.
//  T2. A reply reaches its callback exactly once per request: the pooled
//      transport calls btDeliverReply (or the callback with its own code)
//      before btRequest returns.
//  T3. vxGenericReplyCallback writes data only for the expected message ID;
//      any other ID leaves 15522 and nothing else.
//  T4. The command handler is the transport's state parent: it starts
//      first, and a handler being destroyed closes the transport first.
#pragma once
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "vxllComponents.h"
#include "vxllObjects.h"
#include "vxllReadWritePortal.h"
#include "vxllStreams.h"
#include "vxllSync.h"
#include "vxllThreads.h"

class TvxBaseTransport;
class TvxBaseCommandHandler;

enum TvxTransportMode : uint8_t { vxtmSend = 0, vxtmListen = 1 };
enum TvxTransportLogOption : uint8_t { vxtpLogErrors = 1, vxtpLogRequests = 2, vxtpLogReplies = 4 };
using TvxSessionID = uint32_t;

// The reply callback of a request.
using TvxReplyCallback = void (*)(int32_t messageId, int32_t errorCode, const void* data, int32_t length,
                                  void* callbackData);

// The callback data of vxGenericReplyCallback.
struct TvxReplyTarget {
  int32_t ExpectedMessageID = 0;
  int32_t Result = 10756;     // preset "Operation not applicable."
  // Mode 0: points to a void* that receives a new engine memory block;
  // modes 1 and 2: points to a TvxStream* that receives the data. May be null.
  void* Variable = nullptr;
  int32_t* LengthOut = nullptr;
  uint8_t Mode = 0;  // 0 new block, 1 write to the stream and rewind it, 2 append to the stream
};

// Fills a TvxReplyTarget (invariant T3).
void vxGenericReplyCallback(int32_t messageId, int32_t errorCode, const void* data, int32_t length,
                            void* callbackData);

// The request being handled on a listening thread.
struct TvxRequestContext {
  int32_t MessageID = 0;
  int32_t Reserved = 0;  // not set by the transport
  TvxSessionID SessionID = 0;
  int32_t ErrorCode = 0;
  const void* Data = nullptr;  // none when Length is 0
  int32_t Length = 0;
};

// ---- session callbacks ------------------------------------------------------------
// What a listening command handler keeps to talk to one client session after
// the request that handed it out has been answered (btGetSessionCallback).
// {F92CF0F6-3F20-4723-9BCD-B0E671BFD1C9}
inline constexpr TvxGuid IID_IvxSessionCallback{0xF92CF0F6, 0x3F20, 0x4723, {0x9B, 0xCD, 0xB0, 0xE6, 0x71, 0xBF, 0xD1, 0xC9}};
// {C3843311-A6C8-4A36-8187-62A62910C25B}
inline constexpr TvxGuid IID_IvxInternalSessionCallback{0xC3843311, 0xA6C8, 0x4A36, {0x81, 0x87, 0x62, 0xA6, 0x29, 0x10, 0xC2, 0x5B}};
// {1CC0BE2C-50E9-4807-8746-64EB08DE9273}
inline constexpr TvxGuid IID_IvxSessionCallbackRequests{0x1CC0BE2C, 0x50E9, 0x4807, {0x87, 0x46, 0x64, 0xEB, 0x08, 0xDE, 0x92, 0x73}};
// {60F3AD41-7628-4952-A963-EC3417BF089B}
inline constexpr TvxGuid IID_IvxSessionCallbackItems{0x60F3AD41, 0x7628, 0x4952, {0xA9, 0x63, 0xEC, 0x34, 0x17, 0xBF, 0x08, 0x9B}};

class IvxSessionCallback : public IvxUnknown {
 public:
  // Sends a request to the session's client; the reply (or the failure,
  // 11276 once the session is gone) reaches the callback exactly once.
  virtual void Request(int32_t priority, int32_t messageId, uint32_t timeout, const void* data, int32_t length,
                       TvxReplyCallback replyCallback, void* callbackData) = 0;
  // Sends a post; does nothing once the session is gone.
  virtual void Post(int32_t priority, int32_t messageId, const void* data, int32_t length, uint32_t timeout) = 0;
  // Forgets the session and notifies the session's notification list.
  virtual void Disconnect() = 0;

 protected:
  ~IvxSessionCallback() = default;
};

// The transport's own form of the callback (answered by its objects only).
class IvxInternalSessionCallback : public IvxSessionCallback {
 protected:
  ~IvxInternalSessionCallback() = default;
};

// Blocking requests through a session callback.
class IvxSessionCallbackRequests : public IvxUnknown {
 public:
  // The reply's data into a new engine memory block (*reply, null when the
  // reply has none; free it with vxFreeMemPtr) and its length; answers the
  // reply's code (11276 once the session is gone).
  virtual int32_t RequestTo(int32_t priority, int32_t messageId, uint32_t timeout, const void* data, int32_t length,
                            void*& reply, int32_t& replyLength) = 0;
  // The reply's data into `reply` (may be null): appended, or written and
  // the stream rewound; answers the reply's code.
  virtual int32_t RequestWith(int32_t priority, int32_t messageId, uint32_t timeout, const void* data,
                              int32_t length, TvxStream* reply, bool append) = 0;
  virtual void PostTo(int32_t priority, int32_t messageId, const void* data, int32_t length, uint32_t timeout) = 0;

 protected:
  ~IvxSessionCallbackRequests() = default;
};

// Objects a handler keeps with a session, by name (sorted, case-insensitive,
// one item per name).
class IvxSessionCallbackItems : public IvxUnknown {
 public:
  // The item stored under `name`, found = true; when there is none, stores
  // `item` (may be null) and answers it, found = false.
  virtual TvxIntfPtr<IvxUnknown> ItemGetOrAdd(const std::string& name, IvxUnknown* item, bool& found) = 0;
  // Removes and answers the item under `name` (none: null).
  virtual TvxIntfPtr<IvxUnknown> ItemTake(const std::string& name) = 0;
  // The item under `name` or null.
  virtual TvxIntfPtr<IvxUnknown> ItemFind(const std::string& name) = 0;

 protected:
  ~IvxSessionCallbackItems() = default;
};

// ---- discovery ---------------------------------------------------------------

class TvxBroadcastReply : public TvxInterfacedObject {
  VX_CLASS_INFO(TvxBroadcastReply, TvxInterfacedObject)
 public:
  TvxBroadcastReply(std::string serverName, const TvxGuid& guid, int32_t version)
      : name_(std::move(serverName)), guid_(guid), version_(version) {}
  // From texts: a GUID text (empty or invalid: the null GUID) and a version
  // text (0 when not a number).
  static TvxBroadcastReply* FromTexts(const std::string& name, const std::string& guidText,
                                      const std::string& versionText);
  const std::string& GetServerName() const { return name_; }
  const TvxGuid& GetServerGuid() const { return guid_; }
  int32_t GetServerVersion() const { return version_; }

 private:
  std::string name_;
  TvxGuid guid_;
  int32_t version_;
};

class IvxBroadcastReplyHandler : public IvxUnknown {
 public:
  virtual void ReplyReceived(TvxBroadcastReply* reply) = 0;

 protected:
  ~IvxBroadcastReplyHandler() = default;
};

// A running discovery.
class IvxActiveBroadcast : public IvxUnknown {
 public:
  virtual void Pause() = 0;
  virtual void Resume() = 0;
  virtual void Cancel() = 0;

 protected:
  ~IvxActiveBroadcast() = default;
};

// Collects the names of answering servers (sorted, no duplicates).
class TvxGetServerNamesHandler : public TvxInterfacedObject, public IvxBroadcastReplyHandler {
  VX_CLASS_INFO(TvxGetServerNamesHandler, TvxInterfacedObject)
 public:
  explicit TvxGetServerNamesHandler(TvxBaseTransport* transport) : transport_(transport) {}
  void ReplyReceived(TvxBroadcastReply* reply) override;
  // Runs a discovery for `timeoutMs` and copies the names into `list`.
  void GetServerNames(std::vector<std::string>& list, uint32_t timeoutMs);
  int32_t QueryInterface(const TvxGuid& iid, void** obj) override { return TvxInterfacedObject::QueryInterface(iid, obj); }
  int32_t AddRef() override { return TvxInterfacedObject::AddRef(); }
  int32_t Release() override { return TvxInterfacedObject::Release(); }

 private:
  TvxBaseTransport* transport_;
  TvxPadlock lock_;
  std::vector<std::string> names_;
};

// ---- command handler -----------------------------------------------------------

VX_DECLARE_COMPONENT_EXCEPTION(EvxCommandHandlerException, EvxStateComponentException);
VX_DECLARE_COMPONENT_EXCEPTION(EvxTransportException, EvxStateComponentException);

// A plug-in of a command handler: extends a server with messages of its
// own and hears of the handler's sessions. It joins a handler's plug-in
// list when the two are linked (handler->vxcLinkDependent(plugin)) and
// leaves it when they are unlinked or either is freed; the handler calls it
// only while it is Started. Its notices and requests run on the transport's
// handling threads, several at once; a request is answered through
// vxGetThreadTransport()->btSendReply as the handler answers its own.
class TvxBasePluginCommandHandler : public TvxStateComponent {
  VX_CLASS_INFO(TvxBasePluginCommandHandler, TvxStateComponent)
 public:
  explicit TvxBasePluginCommandHandler(TvxComponentRoot* owner = nullptr) : TvxStateComponent(owner) {}

  virtual void bpchAddSession(TvxBaseTransport* transport, TvxSessionID sessionId, int32_t value) {
    (void)transport, (void)sessionId, (void)value;
  }
  virtual void bpchRemoveSession(TvxBaseTransport* transport, TvxSessionID sessionId) {
    (void)transport, (void)sessionId;
  }
  virtual void bpchSessionFailed(TvxBaseTransport* transport, TvxSessionID sessionId) {
    (void)transport, (void)sessionId;
  }
  // Sets `handled` when the plug-in answered the request; the base handles
  // nothing.
  virtual void bpchProcessRequest(TvxRequestContext& context, bool& handled) {
    (void)context;
    handled = false;
  }
};

// Receives the sessions and requests of a listening transport, whose state
// parent it is (T4), and keeps the list of its plug-ins. The base refuses every
// session (bchAddSession answers 12289), lets a session end (0), tells its
// plug-ins of a failed session, and offers each request to its plug-ins
// only; the server's handler (vxrhCommandHandler.h) answers sessions and
// requests on the local engine.
//
// Invariants:
//  T5. A plug-in is in the handler's list exactly while it is a linked
//      dependent; the list changes only under the portal's write lock and
//      is walked only under its read lock, so once vxcRemoveDependent has
//      returned the handler does not call that plug-in any more.
class TvxBaseCommandHandler : public TvxStateComponent {
  VX_CLASS_INFO(TvxBaseCommandHandler, TvxStateComponent)
  VX_COMPONENT_EXCEPTION(EvxCommandHandlerException)
 public:
  explicit TvxBaseCommandHandler(TvxComponentRoot* owner = nullptr);
  ~TvxBaseCommandHandler() override;
  bool UISettingsVisible() const override { return false; }

  virtual int32_t bchAddSession(TvxBaseTransport* transport, const std::string& userName, const std::string& password,
                                const std::string& connectedFrom, int32_t timeout, int32_t clientVersion,
                                TvxSessionID& sessionId, int32_t& serverVersion);
  virtual int32_t bchRemoveSession(TvxBaseTransport* transport, TvxSessionID sessionId);
  virtual void bchSessionFailed(TvxBaseTransport* transport, TvxSessionID sessionId);
  // Each tells every started plug-in, in list order; a plug-in's failure is
  // logged through its event log and the others are told all the same.
  virtual void bchNotifyAddSession(TvxBaseTransport* transport, TvxSessionID sessionId, int32_t value);
  virtual void bchNotifyRemoveSession(TvxBaseTransport* transport, TvxSessionID sessionId);
  virtual void bchNotifySessionFailed(TvxBaseTransport* transport, TvxSessionID sessionId);
  // Offers the request to the plug-ins (bchOfferToPlugins).
  virtual void bchProcessRequest(TvxRequestContext& context) { bchOfferToPlugins(context); }
  virtual TvxGuid bchGetServerGuid() = 0;

  // Offers the request to each started plug-in in list order until one
  // handles it; true when one did.
  bool bchOfferToPlugins(TvxRequestContext& context);
  int bchPluginCount() const;

  // A dependent that is a plug-in joins (leaves) the plug-in list (T5).
  void vxcAddDependent(TvxComponent* component) override;
  void vxcRemoveDependent(TvxComponent* component) override;

 private:
  // Calls `notice` on each started plug-in; a failure is logged with
  // `what` ("AddSession", ...).
  void bchNotifyPlugins(const char* what, const std::function<void(TvxBasePluginCommandHandler*)>& notice);

  std::unique_ptr<TvxInternalReadWritePortal> pluginsPortal_;
  std::vector<TvxBasePluginCommandHandler*> plugins_;  // in the order they joined (T5)
};

// ---- transport base --------------------------------------------------------------

// Throttle state of one direction.
struct TvxThrottleState {
  uint32_t Bytes = 0;
  uint64_t Last = 0;
};
// The delay of one throttled message of `length` bytes at tick `now`
// (milliseconds); updates the state. maxBytesPerSecond must not be 0.
uint32_t vxThrottleDelay(TvxThrottleState& state, uint64_t now, uint32_t length, uint32_t maxBytesPerSecond,
                         uint32_t pingTime);

class TvxBaseTransport : public TvxStateComponent {
  VX_CLASS_INFO(TvxBaseTransport, TvxStateComponent)
  VX_COMPONENT_EXCEPTION(EvxTransportException)
 public:
  explicit TvxBaseTransport(TvxComponentRoot* owner = nullptr);
  ~TvxBaseTransport() override;

  // Events.
  std::function<void(TvxBaseTransport* sender, const std::vector<std::string>& names, std::string& name,
                     bool& result)> OnChooseServer;
  std::function<void(TvxBaseTransport* sender, bool starting)> OnFindServers;
  std::function<int32_t(TvxBaseTransport* sender, const std::string& userName, const std::string& password,
                        int32_t timeout, int32_t clientVersion, TvxSessionID& sessionId, int32_t& serverVersion)>
      OnAddSession;
  std::function<void(TvxBaseTransport* sender, TvxSessionID sessionId)> OnConnectionLost;
  std::function<int32_t(TvxBaseTransport* sender, TvxSessionID sessionId)> OnRemoveSession;

  // Properties.
  TvxBaseCommandHandler* GetCommandHandler() const { return commandHandler_; }
  void SetCommandHandler(TvxBaseCommandHandler* handler) { btSetCommandHandler(handler); }
  uint8_t GetEventLogOptions() const { return eventLogOptions_; }
  void SetEventLogOptions(uint8_t value) { eventLogOptions_ = value; }
  TvxTransportMode GetMode() const { return mode_; }
  void SetMode(TvxTransportMode mode) { btSetMode(mode); }
  uint32_t GetTimeout() const { return timeout_; }
  void SetTimeout(uint32_t value) { timeout_ = value; }
  bool GetRespondToBroadcasts() const { return respondToBroadcasts_; }
  void SetRespondToBroadcasts(bool value) { btSetRespondToBroadcasts(value); }
  const std::string& GetServerNameRuntime() const { return serverNameRuntime_; }
  void SetServerNameRuntime(const std::string& name);
  const std::string& GetServerNameDesigntime() const { return serverNameDesigntime_; }
  void SetServerNameDesigntime(const std::string& name);
  uint32_t GetMaxBytesPerSecond() const;
  void SetMaxBytesPerSecond(uint32_t value);
  uint32_t GetPingTime() const;
  void SetPingTime(uint32_t value);
  TvxThreadPriority GetThreadPriorityMin() const { return priorityMin_; }
  void SetThreadPriorityMin(TvxThreadPriority value) { priorityMin_ = value; }
  TvxThreadPriority GetThreadPriorityMax() const { return priorityMax_; }
  void SetThreadPriorityMax(TvxThreadPriority value) { priorityMax_ = value; }
  bool GetKeepStats() const { return keepStats_; }
  void SetKeepStats(bool value) { keepStats_ = value; }

  // Server name that applies (design time or run time).
  std::string btGetServername() const;
  void btSetServername(const std::string& name);
  void btCheckServerName() const;
  TvxGuid btGetServerGuid();
  int8_t btClampPriority(int32_t priority) const;

  // Virtual operations.
  virtual void btSetMode(TvxTransportMode mode);
  virtual void btSetRespondToBroadcasts(bool value);
  virtual void btSetCommandHandler(TvxBaseCommandHandler* handler);
  virtual std::string btResolveServerName(const std::string& name) { return name; }
  virtual void btSendReply(int32_t messageId, int32_t errorCode, const void* data, int32_t length);
  // Listening side, for a handler: the callback of the session whose request
  // runs on this thread; the base answers none.
  virtual void btGetSessionCallback(TvxIntfPtr<IvxSessionCallback>& callback) { callback.reset(); }
  virtual void btSetThreadTransport();
  virtual int32_t btAddSession(const std::string& userName, const std::string& password,
                               const std::string& connectedFrom, int32_t timeout, int32_t clientVersion,
                               TvxSessionID& sessionId, int32_t& serverVersion);
  virtual int32_t btRemoveSession(TvxSessionID sessionId);
  virtual void btSessionFailed(TvxSessionID sessionId);
  virtual void btProcessRequest(TvxRequestContext& context);
  // Counts one message sent and throttles the send; the pooled transport
  // then writes the message.
  virtual void btSendMessageStats(uint32_t length, uint32_t uncompressedLength);
  virtual std::string btGetTransportName() const = 0;
  virtual void btGetServerNames(std::vector<std::string>& list, uint32_t timeoutMs);
  virtual TvxIntfPtr<IvxActiveBroadcast> btStartBroadcast(IvxBroadcastReplyHandler* handler, uint32_t intervalMs) = 0;
  virtual int32_t btGetConnectionCount() = 0;
  virtual int32_t btIsConnected() = 0;
  virtual int32_t btEstablishSession(uint32_t transportId, const std::string& userName, const std::string& password,
                                     int32_t timeout, int32_t clientVersion, int32_t& serverVersion,
                                     TvxSessionID& sessionId) = 0;
  virtual void btRequest(uint32_t transportId, TvxSessionID sessionId, int32_t priority, int32_t messageId,
                         uint32_t timeout, const void* data, int32_t length, TvxReplyCallback callback,
                         void* callbackData) = 0;
  virtual void btPost(uint32_t transportId, TvxSessionID sessionId, int32_t priority, int32_t messageId,
                      const void* data, int32_t length, uint32_t timeout) = 0;
  virtual void btPostToSessions(int32_t priority, int32_t messageId, const void* data, int32_t length,
                                uint32_t timeout) = 0;
  virtual void btTerminateSession(uint32_t transportId, TvxSessionID sessionId, uint32_t timeout) = 0;
  void btResetRequestCount() { requestCount_.store(0); }
  uint32_t btGetRequestCount() const { return requestCount_.load(); }
  virtual bool btPause(uint32_t milliseconds) {
    (void)milliseconds;
    return false;
  }
  virtual void btGetLocalAddresses(std::vector<std::string>& list) { list.clear(); }
  virtual std::string btGetShortName() const { return {}; }

  // Counts and throttles a received reply, then calls the callback.
  void btDeliverReply(TvxReplyCallback callback, int32_t messageId, int32_t errorCode, const void* data,
                      int32_t length, void* callbackData, int32_t wireLength);
  void btAddStats(uint64_t msgsSent, uint64_t uncompSent, uint64_t actualSent, uint64_t msgsRecv,
                  uint64_t uncompRecv, uint64_t actualRecv);
  uint64_t btGetMessagesSent() const;
  uint64_t btGetMessagesReceived() const;
  uint64_t btGetActualBytesSent() const;
  uint64_t btGetActualBytesReceived() const;
  uint64_t btGetUncompressedBytesSent() const;
  uint64_t btGetUncompressedBytesReceived() const;

  // Discovery: picks a server when the name is empty.
  void btFindServerIfNoName();
  // Runs a discovery (btGetServerNames) and picks one of the names found,
  // sorted: the only one; of several, the one OnChooseServer picks, else on
  // the main thread the one the server-selection hook (vxPickServerHook)
  // answers, else the first. Empty when no server answered.
  std::string btChooseServer();

  // Inherited operations.
  void Loaded() override;
  void vxcNotification(TvxComponent* sender, uint8_t kind, const void* data) override;
  void ClearStats() override;
  void GetConfigSettings(TvxBaseSettings& settings) const override;
  void LoadConfig(TvxBaseComponentConfiguration& config) override;
  void SaveConfig(TvxBaseComponentConfiguration& config) const override;
  void LoadSettingsFromStream(TvxReader& reader) override;
  void SaveSettingsToStream(TvxWriter& writer) const override;
  bool scIsStateParent(const TvxComponent* component) const override { return component && component == commandHandler_; }
  void scInitializing() override;
  bool scShowUpTime() const override { return true; }

 protected:
  // Receive side of the throttle: sleeps when due.
  void btThrottleReceive(uint32_t length);
  void btThrottleSend(uint32_t length);

 private:
  std::string& btServerNameVar();
  const std::string& btServerNameVar() const;
  void btDeriveState();

  TvxBaseCommandHandler* commandHandler_ = nullptr;
  uint8_t eventLogOptions_ = 0;
  TvxTransportMode mode_ = vxtmSend;
  uint32_t timeout_ = 3000;
  bool respondToBroadcasts_ = false;
  std::string serverNameRuntime_;
  std::string serverNameDesigntime_;
  uint32_t maxBytesPerSecond_ = 0;
  uint32_t pingTime_ = 0;
  TvxThreadPriority priorityMin_ = -15;
  TvxThreadPriority priorityMax_ = 15;
  bool keepStats_ = true;
  std::atomic<uint32_t> requestCount_{0};
  mutable TvxPadlock statsLock_;
  mutable TvxPadlock ownLock_;
  TvxThrottleState sendThrottle_, recvThrottle_;
  uint64_t counters_[8] = {};
};

// The base of the transports that carry the exchange over their own
// connections (the pooled transport and its named-pipe, shared-memory and
// TCP transports); it adds nothing of its own.
class TvxBaseDirectTransport : public TvxBaseTransport {
  VX_CLASS_INFO(TvxBaseDirectTransport, TvxBaseTransport)
 public:
  using TvxBaseTransport::TvxBaseTransport;
};

// The transport of the calling thread (set by btSetThreadTransport).
TvxBaseTransport* vxGetThreadTransport();

// Locks a padlock for a scope (the foundation's guard).
using TvxPadlockScope = TvxPadlockGuard;
