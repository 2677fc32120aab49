// Transport base and command handler.
#include "vxllTransport.h"

#include <algorithm>
#include <cstring>

#include "vxllExceptions.h"
#include "vxllFormat.h"
#include "vxllMemoryManager.h"
#include "vxllThreads.h"
#include "vxosClock.h"
#include "vxosSync.h"
#include "vxosThreadPriority.h"
#include "vxpvHooks.h"

namespace {
thread_local TvxBaseTransport* tThreadTransport = nullptr;

enum : int { cMsgsSent, cMsgsRecv, cActualSent, cActualRecv, cUncompSent, cUncompRecv };
}  // namespace

TvxBaseTransport* vxGetThreadTransport() { return tThreadTransport; }

// ---- reply target -------------------------------------------------------------

void vxGenericReplyCallback(int32_t messageId, int32_t errorCode, const void* data, int32_t length,
                            void* callbackData) {
  auto* target = static_cast<TvxReplyTarget*>(callbackData);
  if (!target) return;
  if (messageId != target->ExpectedMessageID) {  // T3
    target->Result = 15522;
    return;
  }
  target->Result = errorCode;
  if (target->LengthOut) *target->LengthOut = length;
  if (length > 0 && data && target->Variable) {
    if (target->Mode == 0) {
      void* block = vxGetMemPtr(static_cast<std::size_t>(length));
      std::memcpy(block, data, static_cast<std::size_t>(length));
      *static_cast<void**>(target->Variable) = block;
    } else {
      TvxStream* stream = *static_cast<TvxStream**>(target->Variable);
      if (stream) {
        stream->WriteBuffer(data, length);
        if (target->Mode == 1) stream->SetPosition(0);
      }
    }
  }
}

// ---- discovery -----------------------------------------------------------------

TvxBroadcastReply* TvxBroadcastReply::FromTexts(const std::string& name, const std::string& guidText,
                                                const std::string& versionText) {
  TvxGuid guid{};
  if (!guidText.empty() && !TvxGuid::TryParse(guidText, guid)) guid = TvxGuid{};
  int32_t version = 0;
  try {
    std::size_t used = 0;
    long v = std::stol(versionText, &used);
    if (used == versionText.size()) version = static_cast<int32_t>(v);
  } catch (...) {
    version = 0;
  }
  return new TvxBroadcastReply(name, guid, version);
}

void TvxGetServerNamesHandler::ReplyReceived(TvxBroadcastReply* reply) {
  if (!reply) return;
  TvxPadlockScope scope(lock_);
  const std::string& n = reply->GetServerName();
  auto it = std::lower_bound(names_.begin(), names_.end(), n);
  if (it == names_.end() || *it != n) names_.insert(it, n);
}

void TvxGetServerNamesHandler::GetServerNames(std::vector<std::string>& list, uint32_t timeoutMs) {
  {
    TvxPadlockScope scope(lock_);
    names_.clear();
  }
  TvxIntfPtr<IvxActiveBroadcast> broadcast = transport_->btStartBroadcast(this, timeoutMs / 4);
  vxos::Sleep(timeoutMs);
  if (broadcast) broadcast->Cancel();
  broadcast.reset();
  TvxPadlockScope scope(lock_);
  list = names_;
}

// ---- command handler ------------------------------------------------------------

int32_t TvxBaseCommandHandler::bchAddSession(TvxBaseTransport*, const std::string&, const std::string&,
                                             const std::string&, int32_t, int32_t, TvxSessionID&, int32_t&) {
  return 12289;
}
int32_t TvxBaseCommandHandler::bchRemoveSession(TvxBaseTransport*, TvxSessionID) { return 0; }
void TvxBaseCommandHandler::bchSessionFailed(TvxBaseTransport* transport, TvxSessionID sessionId) {
  bchNotifySessionFailed(transport, sessionId);
}

TvxBaseCommandHandler::TvxBaseCommandHandler(TvxComponentRoot* owner)
    : TvxStateComponent(owner), pluginsPortal_(std::make_unique<TvxInternalReadWritePortal>()) {}

TvxBaseCommandHandler::~TvxBaseCommandHandler() = default;

namespace {
// Holds a portal for reading (writing) for a scope.
struct TPortalRead {
  explicit TPortalRead(TvxInternalReadWritePortal& p) : Portal(p) { Portal.BeginRead(); }
  ~TPortalRead() { Portal.EndRead(); }
  TvxInternalReadWritePortal& Portal;
};
struct TPortalWrite {
  explicit TPortalWrite(TvxInternalReadWritePortal& p) : Portal(p) { Portal.BeginWrite(); }
  ~TPortalWrite() { Portal.EndWrite(); }
  TvxInternalReadWritePortal& Portal;
};
}  // namespace

void TvxBaseCommandHandler::vxcAddDependent(TvxComponent* component) {
  TvxStateComponent::vxcAddDependent(component);
  auto* plugin = dynamic_cast<TvxBasePluginCommandHandler*>(component);
  if (!plugin || !vxcHasDependent(plugin)) return;
  TPortalWrite write(*pluginsPortal_);  // T5
  if (std::find(plugins_.begin(), plugins_.end(), plugin) == plugins_.end()) plugins_.push_back(plugin);
}

void TvxBaseCommandHandler::vxcRemoveDependent(TvxComponent* component) {
  if (auto* plugin = dynamic_cast<TvxBasePluginCommandHandler*>(component)) {
    TPortalWrite write(*pluginsPortal_);  // T5: waits for the calls in progress
    plugins_.erase(std::remove(plugins_.begin(), plugins_.end(), plugin), plugins_.end());
  }
  TvxStateComponent::vxcRemoveDependent(component);
}

int TvxBaseCommandHandler::bchPluginCount() const {
  TPortalRead read(*pluginsPortal_);
  return static_cast<int>(plugins_.size());
}

bool TvxBaseCommandHandler::bchOfferToPlugins(TvxRequestContext& context) {
  TPortalRead read(*pluginsPortal_);  // T5
  // By index: a plug-in may unlink itself while it is called (the portal
  // lets this thread write).
  for (size_t i = 0; i < plugins_.size(); ++i) {
    TvxBasePluginCommandHandler* plugin = plugins_[i];
    if (plugin->GetState() != vxsStarted) continue;
    bool handled = false;
    plugin->bpchProcessRequest(context, handled);
    if (handled) return true;
  }
  return false;
}

void TvxBaseCommandHandler::bchNotifyPlugins(const char* what,
                                             const std::function<void(TvxBasePluginCommandHandler*)>& notice) {
  TPortalRead read(*pluginsPortal_);  // T5
  for (size_t i = 0; i < plugins_.size(); ++i) {  // by index, as in bchOfferToPlugins
    TvxBasePluginCommandHandler* plugin = plugins_[i];
    if (plugin->GetState() != vxsStarted) continue;
    try {
      notice(plugin);
    } catch (...) {
      std::string cls = "Exception", message;
      try {
        throw;
      } catch (const EvxBaseException& e) {
        cls = e.ClassName();
        message = e.Message();
      } catch (const std::exception& e) {
        message = e.what();
      } catch (...) {
      }
      vxConvertCurrentException();
      plugin->lcLog(vxFormat("Exception while sending %s notifications to plugins: %s: %s", what, cls.c_str(),
                             message.c_str()),
                    0, vxlpDefault, vxlcDefault, 0, vxlThreadUnknown);
    }
  }
}

void TvxBaseCommandHandler::bchNotifyAddSession(TvxBaseTransport* transport, TvxSessionID sessionId, int32_t value) {
  bchNotifyPlugins("AddSession",
                   [&](TvxBasePluginCommandHandler* p) { p->bpchAddSession(transport, sessionId, value); });
}

void TvxBaseCommandHandler::bchNotifyRemoveSession(TvxBaseTransport* transport, TvxSessionID sessionId) {
  bchNotifyPlugins("RemoveSession",
                   [&](TvxBasePluginCommandHandler* p) { p->bpchRemoveSession(transport, sessionId); });
}

void TvxBaseCommandHandler::bchNotifySessionFailed(TvxBaseTransport* transport, TvxSessionID sessionId) {
  bchNotifyPlugins("SessionFailed",
                   [&](TvxBasePluginCommandHandler* p) { p->bpchSessionFailed(transport, sessionId); });
}

// ---- throttle -----------------------------------------------------------------------

uint32_t vxThrottleDelay(TvxThrottleState& state, uint64_t now, uint32_t length, uint32_t maxBytesPerSecond,
                         uint32_t pingTime) {
  uint64_t delay = 0;
  if (now / 1000 == state.Last / 1000) {
    state.Bytes += length;
    if (maxBytesPerSecond < state.Bytes) {
      delay = now % 1000;
      if (state.Bytes / maxBytesPerSecond > 1) delay += (state.Bytes / maxBytesPerSecond - 1) * 1000ULL;
    }
  } else {
    state.Bytes = 0;
  }
  delay = std::max<uint64_t>(delay, pingTime / 2);
  state.Last = now;
  return static_cast<uint32_t>(std::min<uint64_t>(delay, 0xFFFFFFFFu));
}

// ---- transport base ------------------------------------------------------------------

TvxBaseTransport::TvxBaseTransport(TvxComponentRoot* owner) : TvxStateComponent(owner) {
  SetDisplayCategory("Transports");
}

TvxBaseTransport::~TvxBaseTransport() = default;

std::string& TvxBaseTransport::btServerNameVar() {
  return (GetComponentState() & vxcsDesigning) ? serverNameDesigntime_ : serverNameRuntime_;
}
const std::string& TvxBaseTransport::btServerNameVar() const {
  return (GetComponentState() & vxcsDesigning) ? serverNameDesigntime_ : serverNameRuntime_;
}

std::string TvxBaseTransport::btGetServername() const { return btServerNameVar(); }

void TvxBaseTransport::btSetServername(const std::string& name) {
  std::string resolved = btResolveServerName(name);
  std::string& var = btServerNameVar();
  if (resolved == var) return;
  scCheckInactive();
  var = resolved;
}

void TvxBaseTransport::SetServerNameRuntime(const std::string& name) {
  std::string resolved = btResolveServerName(name);
  if (resolved == serverNameRuntime_) return;
  if (!(GetComponentState() & vxcsDesigning)) scCheckInactive();
  serverNameRuntime_ = resolved;
}

void TvxBaseTransport::SetServerNameDesigntime(const std::string& name) {
  std::string resolved = btResolveServerName(name);
  if (resolved == serverNameDesigntime_) return;
  if (GetComponentState() & vxcsDesigning) scCheckInactive();
  serverNameDesigntime_ = resolved;
}

void TvxBaseTransport::btCheckServerName() const {
  if (btGetServername().empty()) vxcError(std::string_view("A server name must be specified for the transport"));
}

TvxGuid TvxBaseTransport::btGetServerGuid() {
  TvxPadlockScope scope(ownLock_);
  return commandHandler_ ? commandHandler_->bchGetServerGuid() : TvxGuid{};
}

int8_t TvxBaseTransport::btClampPriority(int32_t priority) const {
  int32_t p = static_cast<int8_t>(priority);
  p = std::max(p, priorityMin_);
  p = std::min(p, priorityMax_);
  return static_cast<int8_t>(p);
}

uint32_t TvxBaseTransport::GetMaxBytesPerSecond() const {
  TvxPadlockScope scope(statsLock_);
  return maxBytesPerSecond_;
}
void TvxBaseTransport::SetMaxBytesPerSecond(uint32_t value) {
  TvxPadlockScope scope(statsLock_);
  maxBytesPerSecond_ = value;
}
uint32_t TvxBaseTransport::GetPingTime() const {
  TvxPadlockScope scope(statsLock_);
  return pingTime_;
}
void TvxBaseTransport::SetPingTime(uint32_t value) {
  TvxPadlockScope scope(statsLock_);
  pingTime_ = value;
}

void TvxBaseTransport::btDeriveState() {
  // A state below Stopped follows Supported.
  if (GetState() < vxsStopped) scSetState(Supported() ? vxsInactive : vxsUnsupported);
}

void TvxBaseTransport::btSetMode(TvxTransportMode mode) {
  if (mode == mode_) return;
  scCheckInactive();
  mode_ = mode;
  if (!(GetComponentState() & vxcsLoading)) btDeriveState();
}

void TvxBaseTransport::btSetRespondToBroadcasts(bool value) {
  if (value == respondToBroadcasts_) return;
  scCheckInactive();
  respondToBroadcasts_ = value;
}

void TvxBaseTransport::btSetCommandHandler(TvxBaseCommandHandler* handler) {
  if (handler == commandHandler_) return;
  scCheckInactive();
  if (commandHandler_) vxcUnlinkDependent(commandHandler_);
  commandHandler_ = handler;
  if (commandHandler_) vxcLinkDependent(commandHandler_);
}

void TvxBaseTransport::btSendReply(int32_t, int32_t, const void*, int32_t) { scCheckStarted(); }

void TvxBaseTransport::btSetThreadTransport() { tThreadTransport = this; }

int32_t TvxBaseTransport::btAddSession(const std::string& userName, const std::string& password,
                                       const std::string& connectedFrom, int32_t timeout, int32_t clientVersion,
                                       TvxSessionID& sessionId, int32_t& serverVersion) {
  if (OnAddSession) return OnAddSession(this, userName, password, timeout, clientVersion, sessionId, serverVersion);
  if (commandHandler_)
    return commandHandler_->bchAddSession(this, userName, password, connectedFrom, timeout, clientVersion, sessionId,
                                          serverVersion);
  return 12289;
}

int32_t TvxBaseTransport::btRemoveSession(TvxSessionID sessionId) {
  if (OnRemoveSession) return OnRemoveSession(this, sessionId);
  if (commandHandler_) return commandHandler_->bchRemoveSession(this, sessionId);
  return 12289;
}

void TvxBaseTransport::btSessionFailed(TvxSessionID sessionId) {
  if (commandHandler_) commandHandler_->bchSessionFailed(this, sessionId);
}

void TvxBaseTransport::btProcessRequest(TvxRequestContext& context) {
  if (!commandHandler_) return;
  btSetThreadTransport();
  requestCount_.fetch_add(1);
  commandHandler_->bchProcessRequest(context);
}

void TvxBaseTransport::btSendMessageStats(uint32_t length, uint32_t uncompressedLength) {
  btAddStats(1, uncompressedLength ? uncompressedLength : length, length, 0, 0, 0);
  btThrottleSend(length);
}

void TvxBaseTransport::btGetServerNames(std::vector<std::string>& list, uint32_t timeoutMs) {
  TvxIntfPtr<TvxGetServerNamesHandler> handler(new TvxGetServerNamesHandler(this));
  handler->GetServerNames(list, timeoutMs);
}

void TvxBaseTransport::btDeliverReply(TvxReplyCallback callback, int32_t messageId, int32_t errorCode,
                                      const void* data, int32_t length, void* callbackData, int32_t wireLength) {
  if (errorCode == 0) {
    uint64_t actual = static_cast<uint64_t>(wireLength > 0 ? wireLength : length) + 32;
    btAddStats(0, 0, 0, 1, static_cast<uint64_t>(length) + 32, actual);
  }
  if (callback) callback(messageId, errorCode, data, length, callbackData);
  btThrottleReceive(static_cast<uint32_t>(std::max(length, 0)));
}

void TvxBaseTransport::btAddStats(uint64_t msgsSent, uint64_t uncompSent, uint64_t actualSent, uint64_t msgsRecv,
                                  uint64_t uncompRecv, uint64_t actualRecv) {
  if (!keepStats_) return;
  TvxPadlockScope scope(statsLock_);  // T1
  counters_[cMsgsSent] += msgsSent;
  counters_[cActualSent] += actualSent;
  counters_[cUncompSent] += uncompSent ? uncompSent : actualSent;
  counters_[cMsgsRecv] += msgsRecv;
  counters_[cActualRecv] += actualRecv;
  counters_[cUncompRecv] += uncompRecv ? uncompRecv : actualRecv;
}

#define VX_COUNTER_READER(Name, Index)          \
  uint64_t TvxBaseTransport::Name() const {     \
    TvxPadlockScope scope(statsLock_);          \
    return counters_[Index];                    \
  }
VX_COUNTER_READER(btGetMessagesSent, cMsgsSent)
VX_COUNTER_READER(btGetMessagesReceived, cMsgsRecv)
VX_COUNTER_READER(btGetActualBytesSent, cActualSent)
VX_COUNTER_READER(btGetActualBytesReceived, cActualRecv)
VX_COUNTER_READER(btGetUncompressedBytesSent, cUncompSent)
VX_COUNTER_READER(btGetUncompressedBytesReceived, cUncompRecv)
#undef VX_COUNTER_READER

void TvxBaseTransport::ClearStats() {
  TvxPadlockScope scope(statsLock_);
  std::fill(std::begin(counters_), std::end(counters_), 0);
}

void TvxBaseTransport::btThrottleReceive(uint32_t length) {
  uint32_t delay = 0;
  {
    TvxPadlockScope scope(statsLock_);
    if (maxBytesPerSecond_ == 0) return;
    delay = vxThrottleDelay(recvThrottle_, vxos::TickCount64(), length, maxBytesPerSecond_, pingTime_);
  }
  if (delay > 0) vxos::Sleep(delay);
}

void TvxBaseTransport::btThrottleSend(uint32_t length) {
  uint32_t delay = 0;
  {
    TvxPadlockScope scope(statsLock_);
    if (maxBytesPerSecond_ == 0) return;
    delay = vxThrottleDelay(sendThrottle_, vxos::TickCount64(), length, maxBytesPerSecond_, pingTime_);
  }
  btPause(delay);
}

void TvxBaseTransport::btFindServerIfNoName() {
  if (!btGetServername().empty()) return;
  std::string name = btChooseServer();
  if (!name.empty()) btSetServername(name);
}

std::string TvxBaseTransport::btChooseServer() {
  std::string name;
  std::vector<std::string> list;
  if (OnFindServers) OnFindServers(this, true);
  try {
    btGetServerNames(list, timeout_);
  } catch (...) {
    if (OnFindServers) OnFindServers(this, false);
    throw;
  }
  if (OnFindServers) OnFindServers(this, false);
  // The choice is made from a sorted list without repeats, whatever order
  // a transport's discovery answered in.
  std::sort(list.begin(), list.end());
  list.erase(std::unique(list.begin(), list.end()), list.end());
  if (list.size() == 1) return list[0];
  if (list.empty()) return name;
  bool handled = false;
  if (OnChooseServer) {
    OnChooseServer(this, list, name, handled);
  } else if (vxPickServerHook && vxIsMainThread()) {
    // The selection dialog asks the user; it is never shown from another
    // thread. Declining it takes the first server, as without a dialog.
    name.clear();
    handled = vxPickServerHook(list, name);
  }
  if (!handled) name = list[0];
  return name;
}

void TvxBaseTransport::Loaded() {
  btDeriveState();
  TvxStateComponent::Loaded();
}

void TvxBaseTransport::vxcNotification(TvxComponent* sender, uint8_t kind, const void* data) {
  if (kind == vxnDestroying && sender && sender == commandHandler_) {  // T4
    Close();
    vxcUnlinkDependent(commandHandler_);
    commandHandler_ = nullptr;
  }
  TvxStateComponent::vxcNotification(sender, kind, data);
}

void TvxBaseTransport::GetConfigSettings(TvxBaseSettings& settings) const {
  TvxStateComponent::GetConfigSettings(settings);
  TvxBaseSetting& s = settings.Add("RespondToBroadCasts");
  s.DefaultValue = std::string("false");
}

void TvxBaseTransport::LoadConfig(TvxBaseComponentConfiguration& config) {
  TvxStateComponent::LoadConfig(config);
  TvxConfigValue v = config.ReadValue("RespondToBroadcasts", respondToBroadcasts_);
  if (auto* b = std::get_if<bool>(&v)) SetRespondToBroadcasts(*b);
}

void TvxBaseTransport::SaveConfig(TvxBaseComponentConfiguration& config) const {
  TvxStateComponent::SaveConfig(config);
  config.WriteValue("RespondToBroadcasts", respondToBroadcasts_);
}

void TvxBaseTransport::LoadSettingsFromStream(TvxReader& reader) {
  TvxStateComponent::LoadSettingsFromStream(reader);
  if (reader.ReadInteger() != 1) throw EvxBaseException::CreateCode(15498);
  SetRespondToBroadcasts(reader.ReadBoolean());
}

void TvxBaseTransport::SaveSettingsToStream(TvxWriter& writer) const {
  TvxStateComponent::SaveSettingsToStream(writer);
  writer.WriteInteger(int32_t{1});
  writer.WriteBoolean(respondToBroadcasts_);
}

void TvxBaseTransport::scInitializing() {
  TvxStateComponent::scInitializing();
  if (!Supported()) vxcError(12289);
  if (btGetServername().empty()) vxRunInMainThread([this] { btFindServerIfNoName(); });
  if (btGetServername().empty()) vxcError(mode_ == vxtmListen ? 15505 : 11278);
}
