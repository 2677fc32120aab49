// Winsock transport: the pooled transport over TCP/IPv4.
#include "vxtwWinsockTransport.h"

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "vxllExceptions.h"
#include "vxllStartup.h"
#include "vxosClock.h"
#include "vxosError.h"
#include "vxosSync.h"

namespace {

constexpr std::size_t cBlockSize = 65536;
// A connection's receive buffer keeps what a long message made it grow to,
// up to this size (a batch of records without a byte limit fits), so that a
// stream of long replies neither allocates nor zeroes memory per message;
// a longer message's buffer is given back after it.
constexpr std::size_t cKeptReceive = (1u << 20) + cBlockSize;

void TrimReceiveBuffer(std::vector<uint8_t>& buffer) {
  if (buffer.size() > cKeptReceive) std::vector<uint8_t>(cBlockSize).swap(buffer);
}

[[noreturn]] void RaiseSocketError(int err) {
  vxos::SetLastError(err ? err : EIO);
  vxRaiseLastOSErrorUnknown();
}

}  // namespace

// ---- client connection ------------------------------------------------------------------

TvxWinsockClientConnection::TvxWinsockClientConnection(TvxBasePooledTransport* transport)
    : TvxBaseClientConnection(transport) {}

TvxWinsockClientConnection::~TvxWinsockClientConnection() { vxos::CloseSocket(socket_); }

void TvxWinsockClientConnection::wcFail() {
  int err = errno;
  if (ForcedDisconnect.load()) throw EvxSilentAbort();
  RaiseSocketError(err);
}

void TvxWinsockClientConnection::bccConnect() {
  socket_ = vxos::SocketCreate(true);
  if (socket_ == vxos::InvalidSocket) RaiseSocketError(errno);
  auto* t = static_cast<TvxWinsockTransport*>(bcTransport());
  sockaddr_in address = vxos::MakeAddress(TvxWinsockTransport::wtHostOf(t->btGetServername()), t->GetPort());
  if (!vxos::ConnectWithTimeout(socket_, address, t->GetTimeout())) RaiseSocketError(errno);
  vxos::SetNoDelay(socket_, false);
  vxos::SetLingerZero(socket_);
  vxos::SetBufferSizes(socket_, 65535);
  buffer_.resize(cBlockSize);
}

void TvxWinsockClientConnection::bcSend(uint32_t transportId, uint32_t sessionId, int8_t priority,
                                        int32_t messageId, uint8_t kind, int32_t errorCode, uint8_t compressType,
                                        uint32_t uncompressedSize, const void* data, int32_t length) {
  TvxOutgoingMessage out(1, transportId, sessionId, priority, messageId, kind, errorCode, compressType, uncompressedSize, data,
                length);
  if (!vxos::SendAll(socket_, out.Buffers, out.Count)) wcFail();
}

int32_t TvxWinsockClientConnection::wcReceive(TvxMessageHeader& header) {
  if (buffer_.size() < cBlockSize) buffer_.resize(cBlockSize);
  if (!vxos::RecvExact(socket_, buffer_.data(), vxptHeaderSize)) wcFail();
  header = vxptDecodeHeader(buffer_.data());
  if (vxptCheckHeader(header) != 0) bcTransport()->vxcError(11276);  // W1
  if (header.TotalLength > buffer_.size()) buffer_.resize(header.TotalLength + cBlockSize);
  std::size_t rest = header.TotalLength - vxptHeaderSize;
  if (rest > 0 && !vxos::RecvExact(socket_, buffer_.data() + vxptHeaderSize, rest)) wcFail();
  return static_cast<int32_t>(rest);
}

int32_t TvxWinsockClientConnection::bcReceiveInto(TvxMessageHeader& header, void* buffer, int32_t size) {
  wcReceive(header);
  int32_t n = bcPayloadInto(header, buffer_.data(), buffer, size);
  TrimReceiveBuffer(buffer_);
  return n;
}

void TvxWinsockClientConnection::bcReceiveReply(TvxReplyCallback callback, void* callbackData) {
  TvxMessageHeader header;
  wcReceive(header);
  bcDeliverMessage(header, buffer_.data(), callback, callbackData);
  TrimReceiveBuffer(buffer_);
}

void TvxWinsockClientConnection::bccReceive() {
  TvxMessageHeader header;
  int32_t n = wcReceive(header);
  bcTransport()->ptDispatchMessage(this, header, n > 0 ? buffer_.data() + vxptHeaderSize : nullptr, n);
  TrimReceiveBuffer(buffer_);
}

void TvxWinsockClientConnection::bcClose() {
  ForcedDisconnect = 1;
  vxos::ShutdownSocket(socket_);  // W2
}

// ---- server connection -------------------------------------------------------------------

TvxWinsockServerConnection::TvxWinsockServerConnection(TvxBasePooledTransport* transport, vxos::TSocket socket,
                                                       const sockaddr_in& local, const sockaddr_in& peer)
    : TvxBaseServerConnection(transport), socket_(socket), local_(local), peer_(peer) {}

TvxWinsockServerConnection::~TvxWinsockServerConnection() { vxos::CloseSocket(socket_); }

std::string TvxWinsockServerConnection::bcGetDescription() { return vxos::AddressText(peer_, true); }

void TvxWinsockServerConnection::bcSend(uint32_t transportId, uint32_t sessionId, int8_t priority,
                                        int32_t messageId, uint8_t kind, int32_t errorCode, uint8_t compressType,
                                        uint32_t uncompressedSize, const void* data, int32_t length) {
  if (!open_.load()) return;
  TvxOutgoingMessage out(bscVersion(), transportId, sessionId, priority, messageId, kind, errorCode, compressType,
                uncompressedSize, data, length);
  if (!vxos::SendAll(socket_, out.Buffers, out.Count)) bscDisconnect();
}

bool TvxWinsockServerConnection::wsReceive(TvxMessageHeader& header, std::vector<uint8_t>& buffer) {
  if (buffer.size() < cBlockSize) buffer.resize(cBlockSize);
  if (!vxos::RecvExact(socket_, buffer.data(), vxptHeaderSize)) return false;
  header = vxptDecodeHeader(buffer.data());
  if (vxptCheckHeader(header) != 0) return false;  // W1
  if (header.TotalLength > buffer.size()) buffer.resize(header.TotalLength);
  std::size_t rest = header.TotalLength - vxptHeaderSize;
  return rest == 0 || vxos::RecvExact(socket_, buffer.data() + vxptHeaderSize, rest);
}

int32_t TvxWinsockServerConnection::bcReceiveInto(TvxMessageHeader& header, void* buffer, int32_t size) {
  std::vector<uint8_t> b;
  if (!wsReceive(header, b)) {
    bscDisconnect();
    bcTransport()->vxcError(11276);
  }
  int32_t n = bcPayloadInto(header, b.data(), buffer, size);
  return n;
}

void TvxWinsockServerConnection::bcReceiveReply(TvxReplyCallback callback, void* callbackData) {
  std::vector<uint8_t> b;
  TvxMessageHeader header;
  if (!wsReceive(header, b)) {
    bscDisconnect();
    bcTransport()->vxcError(11276);
  }
  bcDeliverMessage(header, b.data(), callback, callbackData);
}

void TvxWinsockServerConnection::bcClose() {
  ForcedDisconnect = 1;
  open_ = false;
  vxos::ShutdownSocket(socket_);  // W2
  bscDropCallback();  // last: may free the connection
}

void TvxWinsockServerConnection::bscDisconnect() {
  open_ = false;
  vxos::ShutdownSocket(socket_);
  TvxBaseServerConnection::bscDisconnect();
}

void TvxWinsockServerConnection::bscIoCompleted(uint32_t, int32_t) {
  TvxBasePooledTransport* t = bcTransport();
  while (open_.load()) {
    TvxMessageHeader header;
    if (!wsReceive(header, buffer_)) break;
    int32_t n = static_cast<int32_t>(header.TotalLength) - vxptHeaderSize;
    try {
      t->ptDispatchMessage(this, header, n > 0 ? buffer_.data() + vxptHeaderSize : nullptr, n);
    } catch (...) {
      break;
    }
    if (bscIsCallback()) return;  // handed over: the remote transport's callback list owns it now
    TrimReceiveBuffer(buffer_);
  }
  bscDisconnect();
  bscReleaseRef();  // the creation reference (W3)
}

// ---- listen thread ---------------------------------------------------------------------------

class TvxWinsockServerListenThread : public TvxInitThread {
  VX_CLASS_INFO(TvxWinsockServerListenThread, TvxInitThread)
 public:
  TvxWinsockServerListenThread(TvxWinsockTransport* t, const std::string& address)
      : TvxInitThread(t->ListenThreadPriority), t_(t), address_(address) {
    SetThreadName("[" + t->GetName() + ": " + t->ClassInfo().Name + "] TvxWinsockServerListenThread (" + address + ")");
  }
  ~TvxWinsockServerListenThread() override { vxos::CloseSocket(socket_); }
  void Stop() {
    Terminate();
    vxos::ShutdownSocket(socket_);
    WaitFor();
  }
  uint16_t BoundPort() const { return ntohs(bound_.sin_port); }

 protected:
  // A listen socket that cannot be made names the address and port it was
  // for (another program on the port, an address this computer lacks).
  [[noreturn]] void RaiseListenError(int err) {
    vxos::SetLastError(err ? err : EIO);
    vxRaiseLastOSError("TvxWinsockServerListenThread (TCP " + address_ + ":" + std::to_string(t_->GetPort()) + ")",
                       0);
  }
  void InitializeThread() override {
    sockaddr_in a;
    if (!vxos::ParseListenAddress(address_, t_->GetPort(), a)) RaiseListenError(errno);
    socket_ = vxos::ListenOn(a, 16);
    if (socket_ == vxos::InvalidSocket) RaiseListenError(errno);
    vxos::SetKeepAlive(socket_, true);
    vxos::SetNoDelay(socket_, false);
    vxos::SetLingerZero(socket_);
    vxos::SetBufferSizes(socket_, 65535);
    vxos::LocalAddressOf(socket_, bound_);
  }
  void Run() override {
    while (!GetTerminated()) {
      try {
        sockaddr_in peer{};
        vxos::TSocket s = vxos::Accept(socket_, peer);
        if (s == vxos::InvalidSocket) {
          if (GetTerminated()) break;
          if (errno == EINVAL || errno == EBADF) break;  // the socket was shut down
          RaiseSocketError(errno);
        }
        sockaddr_in local{};
        vxos::LocalAddressOf(s, local);
        if (!t_->wtAcceptPeer(local, peer)) {
          vxos::CloseSocket(s);
          continue;
        }
        auto* c = new TvxWinsockServerConnection(t_, s, local, peer);
        t_->ptEnsureWorker();
        t_->ptQueueCompletion(reinterpret_cast<uintptr_t>(c), 0, 0);
      } catch (const std::exception& e) {
        HandleException(e);
      }
    }
  }

 private:
  TvxWinsockTransport* t_;
  std::string address_;
  vxos::TSocket socket_ = vxos::InvalidSocket;
  sockaddr_in bound_{};
};

// ---- discovery ---------------------------------------------------------------------------------

std::string vxWinsockBuildAnswer(const std::string& serverName, const TvxGuid& guid) {
  std::string s = vxWinsockServerAnswer + serverName;
  s.push_back('\0');
  s += guid.ToString();
  s.push_back('\0');
  s += std::to_string(vxEngineVersion);
  s.push_back('\0');
  return s;
}

TvxBroadcastReply* vxWinsockParseAnswer(const char* text, std::size_t length, const sockaddr_in& source) {
  // Treat at most 420 bytes as a NUL-terminated sequence of texts.
  char buf[422] = {};
  if (!text) return nullptr;  // nothing received
  std::memcpy(buf, text, std::min<std::size_t>(length, 420));
  std::size_t n = std::strlen(buf);
  std::size_t prefix = std::strlen(vxWinsockServerAnswer);
  if (n < prefix || strncasecmp(buf, vxWinsockServerAnswer, prefix) != 0) return nullptr;
  std::string name(buf + prefix, n - prefix);
  if (name.empty()) return nullptr;
  const char* guid = buf + n + 1;  // inside the zeroed buffer: at worst an empty text
  std::size_t gl = strnlen(guid, static_cast<std::size_t>(buf + 421 - guid));
  const char* version = guid + gl + 1;
  std::string versionText;
  if (version < buf + 421) versionText.assign(version, strnlen(version, static_cast<std::size_t>(buf + 421 - version)));
  return TvxBroadcastReply::FromTexts(name + "@" + vxos::AddressText(source, false), std::string(guid, gl),
                                      versionText);
}

namespace {
std::string DiscoveryThreadName(TvxWinsockTransport* t, const char* cls, const std::string& address) {
  return "[" + t->GetName() + ": " + t->ClassInfo().Name + "] " + cls + " (" + address + ")";
}
}  // namespace

class TvxWinsockBaseBroadcastThread : public TvxInitThread {
  VX_CLASS_INFO(TvxWinsockBaseBroadcastThread, TvxInitThread)
 public:
  TvxWinsockBaseBroadcastThread(TvxWinsockTransport* t, const std::string& address)
      : TvxInitThread(t->BroadcastThreadPriority), t_(t), address_(address) {}
  ~TvxWinsockBaseBroadcastThread() override { vxos::CloseSocket(socket_); }
  void Stop() {
    Terminate();
    vxos::ShutdownSocket(socket_);  // wakes the pending receive; closed by the destructor
    WaitFor();
  }

 protected:
  virtual uint16_t Port() const { return t_->GetPort(); }
  virtual void HandleDatagram(const char* text, std::size_t length, const sockaddr_in& source) = 0;
  void InitializeThread() override {
    vxos::WinsockStartup();
    socket_ = vxos::SocketCreate(false);
    sockaddr_in a;
    if (socket_ == vxos::InvalidSocket || !vxos::ParseListenAddress(address_, Port(), a) ||
        (vxos::SetReuseAddress(socket_, true), !vxos::Bind(socket_, a))) {
      int e = errno;
      vxos::CloseSocket(socket_);
      vxos::WinsockCleanup();
      RaiseSocketError(e);
    }
    vxos::SetLingerZero(socket_);
    vxos::SetBufferSizes(socket_, 65535);
  }
  void FinalizeThread() override { vxos::WinsockCleanup(); }
  void Run() override {
    vxos::TSocket s = socket_;
    while (!GetTerminated()) {
      try {
        char buf[422] = {};
        sockaddr_in from{};
        long n = vxos::RecvFrom(s, buf, 420, from);
        if (GetTerminated()) break;
        if (n > 0 && from.sin_family == AF_INET) HandleDatagram(buf, static_cast<std::size_t>(n), from);
        if (n < 0 && (errno == EBADF || errno == EINVAL)) break;
      } catch (const std::exception& e) {
        HandleException(e);
      }
    }
  }

  TvxWinsockTransport* t_;
  std::string address_;
  vxos::TSocket socket_ = vxos::InvalidSocket;
};

class TvxWinsockServerBroadcastThread : public TvxWinsockBaseBroadcastThread {
  VX_CLASS_INFO(TvxWinsockServerBroadcastThread, TvxWinsockBaseBroadcastThread)
 public:
  TvxWinsockServerBroadcastThread(TvxWinsockTransport* t, const std::string& address)
      : TvxWinsockBaseBroadcastThread(t, address), answer_(vxWinsockBuildAnswer(t->btGetServername(), t->btGetServerGuid())) {
    SetThreadName(DiscoveryThreadName(t, "TvxWinsockServerBroadcastThread", address));
  }

 protected:
  void HandleDatagram(const char* text, std::size_t, const sockaddr_in& source) override {
    if (strcasecmp(text, vxWinsockClientRequest) != 0) return;
    sockaddr_in to = source;
    to.sin_port = htons(static_cast<uint16_t>(t_->GetPort() + 1));
    for (int i = 0; i < 2; ++i)
      if (!vxos::SendTo(socket_, answer_.data(), answer_.size(), to)) RaiseSocketError(errno);
  }

 private:
  std::string answer_;
};

class TvxWinsockBroadcastListenThread : public TvxWinsockBaseBroadcastThread {
  VX_CLASS_INFO(TvxWinsockBroadcastListenThread, TvxWinsockBaseBroadcastThread)
 public:
  TvxWinsockBroadcastListenThread(TvxWinsockTransport* t, IvxBroadcastReplyHandler* handler)
      : TvxWinsockBaseBroadcastThread(t, "*"), handler_(handler) {
    SetThreadName(DiscoveryThreadName(t, "TvxWinsockBroadcastListenThread", "*"));
  }

 protected:
  uint16_t Port() const override { return static_cast<uint16_t>(t_->GetPort() + 1); }
  void HandleDatagram(const char* text, std::size_t length, const sockaddr_in& source) override {
    TvxIntfPtr<TvxBroadcastReply> reply(vxWinsockParseAnswer(text, length, source));
    if (reply && handler_) handler_->ReplyReceived(reply.get());
  }

 private:
  TvxIntfPtr<IvxBroadcastReplyHandler> handler_;
};

class TvxWinsockBroadcastSenderThread : public TvxDiscoveryRoundThread {
  VX_CLASS_INFO(TvxWinsockBroadcastSenderThread, TvxDiscoveryRoundThread)
 public:
  TvxWinsockBroadcastSenderThread(TvxWinsockTransport* t, const std::string& address, uint32_t interval)
      : TvxDiscoveryRoundThread(t->BroadcastThreadPriority), t_(t), address_(address), interval_(interval) {
    SetThreadName(DiscoveryThreadName(t, "TvxWinsockBroadcastSenderThread", address));
  }
  ~TvxWinsockBroadcastSenderThread() override {
    vxos::CloseSocket(socket_);
  }

 protected:
  void InitializeThread() override {
    vxos::WinsockStartup();
    socket_ = vxos::SocketCreate(false);
    sockaddr_in a;
    if (socket_ == vxos::InvalidSocket || !vxos::ParseListenAddress(address_, t_->GetPort(), a) ||
        (vxos::SetReuseAddress(socket_, true), !vxos::Bind(socket_, a))) {
      int e = errno;
      vxos::CloseSocket(socket_);
      vxos::WinsockCleanup();
      RaiseSocketError(e);
    }
    vxos::SetBroadcast(socket_, true);
    vxos::SetLingerZero(socket_);
    vxos::SetBufferSizes(socket_, 65535);
  }
  void FinalizeThread() override { vxos::WinsockCleanup(); }
  void Run() override {
    sockaddr_in to = vxos::MakeAddress("255.255.255.255", t_->GetPort());
    std::string request = vxWinsockClientRequest;
    while (!GetTerminated()) {
      vxos::SendTo(socket_, request.c_str(), request.size() + 1, to);  // failures ignored
      if (!WaitNextRound(interval_ ? interval_ : 1)) break;
    }
  }

 private:
  TvxWinsockTransport* t_;
  std::string address_;
  uint32_t interval_;
  vxos::TSocket socket_ = vxos::InvalidSocket;
};

class TvxWinsockActiveBroadcast : public TvxInterfacedObject, public IvxActiveBroadcast {
  VX_CLASS_INFO(TvxWinsockActiveBroadcast, TvxInterfacedObject)
 public:
  TvxWinsockActiveBroadcast(TvxWinsockTransport* t, IvxBroadcastReplyHandler* handler, uint32_t interval) {
    std::vector<std::string> addresses;
    t->btGetLocalAddresses(addresses);
    try {
      listener_ = vxCreateThread<TvxWinsockBroadcastListenThread>(t, handler);
      for (const auto& a : addresses) senders_.push_back(vxCreateThread<TvxWinsockBroadcastSenderThread>(t, a, interval));
    } catch (...) {
      Cancel();
      throw;
    }
  }
  ~TvxWinsockActiveBroadcast() override { Cancel(); }
  void Pause() override {
    for (auto* s : senders_) s->Pause();
  }
  void Resume() override {
    for (auto* s : senders_) s->Resume();
  }
  void Cancel() override {
    if (listener_) {
      listener_->Stop();
      listener_->Free();
      listener_ = nullptr;
    }
    for (auto* s : senders_) {
      s->Stop();
      s->Free();
    }
    senders_.clear();
  }
  int32_t QueryInterface(const TvxGuid& iid, void** obj) override { return TvxInterfacedObject::QueryInterface(iid, obj); }
  int32_t AddRef() override { return TvxInterfacedObject::AddRef(); }
  int32_t Release() override { return TvxInterfacedObject::Release(); }

 private:
  TvxWinsockBroadcastListenThread* listener_ = nullptr;
  std::vector<TvxWinsockBroadcastSenderThread*> senders_;
};

// ---- the transport ----------------------------------------------------------------------------

TvxWinsockTransport::TvxWinsockTransport(TvxComponentRoot* owner) : TvxBasePooledTransport(owner) { SetPort(16000); }

TvxWinsockTransport::~TvxWinsockTransport() {
  if (holdsStartup_) vxos::WinsockCleanup();
}

void TvxWinsockTransport::SetConnectionFilter(TvxBaseConnectionFilter* filter) {
  if (filter == filter_) return;
  scCheckInactive();
  if (filter_) vxcUnlinkDependent(filter_);
  filter_ = filter;
  if (filter_) vxcLinkDependent(filter_);
}

void TvxWinsockTransport::vxcNotification(TvxComponent* sender, uint8_t kind, const void* data) {
  if (kind == vxnDestroying && sender && sender == filter_) {
    Close();
    vxcUnlinkDependent(filter_);
    filter_ = nullptr;
  }
  TvxBasePooledTransport::vxcNotification(sender, kind, data);
}

uint16_t TvxWinsockTransport::GetBoundPort() const { return listeners_.empty() ? GetPort() : listeners_[0]->BoundPort(); }

std::string TvxWinsockTransport::wtHostOf(const std::string& serverName) {
  std::size_t at = serverName.find('@');
  return at == std::string::npos ? serverName : serverName.substr(at + 1);
}

bool TvxWinsockTransport::wtAcceptPeer(const sockaddr_in& local, const sockaddr_in& peer) {
  if (!filter_ || !filter_->scGetActive()) return true;
  return filter_->AcceptConnection(this, local, peer);
}

TvxBaseClientConnection* TvxWinsockTransport::ptCreateClientConnection() {
  return ptConnectNew(new TvxWinsockClientConnection(this));
}

TvxIntfPtr<IvxActiveBroadcast> TvxWinsockTransport::btStartBroadcast(IvxBroadcastReplyHandler* handler,
                                                                      uint32_t intervalMs) {
  auto* b = new TvxWinsockActiveBroadcast(this, handler, intervalMs);
  return TvxIntfPtr<IvxActiveBroadcast>(b);
}

void TvxWinsockTransport::btGetLocalAddresses(std::vector<std::string>& list) {
  list.clear();
  if (GetMode() == vxtmListen && ptAccepting() && !effective_.empty() && effective_[0] != "*") {
    list = effective_;
    return;
  }
  vxos::WinsockStartup();
  std::string host;
  bool ok = vxos::LocalAddresses(host, list);
  int e = errno;
  vxos::WinsockCleanup();
  if (!ok) RaiseSocketError(e);
  if (GetMode() == vxtmListen && !ptAccepting() && !listenAddresses_.empty() &&
      std::find(listenAddresses_.begin(), listenAddresses_.end(), "*") == listenAddresses_.end()) {
    list.erase(std::remove_if(list.begin(), list.end(),
                              [&](const std::string& a) {
                                return std::find(listenAddresses_.begin(), listenAddresses_.end(), a) ==
                                       listenAddresses_.end();
                              }),
               list.end());
  }
}

void TvxWinsockTransport::scInitializing() {
  if (!holdsStartup_) {
    vxos::WinsockStartup();
    holdsStartup_ = true;
  }
  TvxBasePooledTransport::scInitializing();
  if (GetMode() == vxtmListen) btCheckServerName();
}

void TvxWinsockTransport::scDeactivating() {
  TvxBasePooledTransport::scDeactivating();
  if (holdsStartup_) {
    holdsStartup_ = false;
    vxos::WinsockCleanup();
  }
}

void TvxWinsockTransport::wtStopListening() {
  for (auto it = listeners_.rbegin(); it != listeners_.rend(); ++it) {
    try {
      (*it)->Stop();
      (*it)->Free();
    } catch (...) {
    }
  }
  listeners_.clear();
  for (auto it = answerers_.rbegin(); it != answerers_.rend(); ++it) {
    try {
      (*it)->Stop();
      (*it)->Free();
    } catch (...) {
    }
  }
  answerers_.clear();
}

void TvxWinsockTransport::scStarting() {
  TvxBasePooledTransport::scStarting();
  if (GetMode() != vxtmListen || ptAccepting()) return;
  ptSetAccepting(true);
  effective_.clear();
  for (std::string a : listenAddresses_) {
    a.erase(0, a.find_first_not_of(" \t"));
    a.erase(a.find_last_not_of(" \t") + 1);
    if (a.empty()) continue;
    if (a == "*") {
      effective_.assign(1, "*");
      break;
    }
    effective_.push_back(a);
  }
  if (effective_.empty()) effective_.assign(1, "*");
  try {
    for (const auto& a : effective_) listeners_.push_back(vxCreateThread<TvxWinsockServerListenThread>(this, a));
    if (GetRespondToBroadcasts())
      for (const auto& a : effective_) answerers_.push_back(vxCreateThread<TvxWinsockServerBroadcastThread>(this, a));
  } catch (...) {
    wtStopListening();
    ptSetAccepting(false);
    throw;
  }
}

void TvxWinsockTransport::scStopping() {
  ptSetAccepting(false);
  wtStopListening();
  TvxBasePooledTransport::scStopping();
}

// ---- settings ------------------------------------------------------------------------------------

namespace {
std::string CommaText(const std::vector<std::string>& list) {
  std::string s;
  for (const auto& a : list) s += (s.empty() ? "" : ",") + a;
  return s;
}
std::vector<std::string> FromCommaText(const std::string& text) {
  std::vector<std::string> list;
  std::size_t start = 0;
  while (start <= text.size()) {
    std::size_t comma = text.find(',', start);
    if (comma == std::string::npos) comma = text.size();
    if (comma > start) list.push_back(text.substr(start, comma - start));
    start = comma + 1;
  }
  return list;
}
}  // namespace

void TvxWinsockTransport::GetConfigSettings(TvxBaseSettings& settings) const {
  TvxBasePooledTransport::GetConfigSettings(settings);
  settings.Add("ListenThreadPriority").DefaultValue = std::string("tpNormal");
  settings.Add("BroadCastThreadPriority").DefaultValue = std::string("tpNormal");
  settings.Add("ListenAddresses").DefaultValue = std::string("*");
}

void TvxWinsockTransport::LoadConfig(TvxBaseComponentConfiguration& config) {
  TvxBasePooledTransport::LoadConfig(config);
  TThreadPriority p;
  TvxConfigValue v = config.ReadValue("BroadcastThreadPriority", vxThreadPriorityName(BroadcastThreadPriority));
  if (auto* t = std::get_if<std::string>(&v); t && vxThreadPriorityFromName(*t, p)) BroadcastThreadPriority = p;
  v = config.ReadValue("ListenThreadPriority", vxThreadPriorityName(ListenThreadPriority));
  if (auto* t = std::get_if<std::string>(&v); t && vxThreadPriorityFromName(*t, p)) ListenThreadPriority = p;
  v = config.ReadValue("ListenAddresses", std::string("*"));
  if (auto* t = std::get_if<std::string>(&v)) listenAddresses_ = FromCommaText(*t);
}

void TvxWinsockTransport::SaveConfig(TvxBaseComponentConfiguration& config) const {
  TvxBasePooledTransport::SaveConfig(config);
  config.WriteValue("ListenThreadPriority", vxThreadPriorityName(ListenThreadPriority));
  config.WriteValue("BroadcastThreadPriority", vxThreadPriorityName(BroadcastThreadPriority));
  config.WriteValue("ListenAddresses", CommaText(listenAddresses_));
}

void TvxWinsockTransport::LoadSettingsFromStream(TvxReader& reader) {
  TvxBasePooledTransport::LoadSettingsFromStream(reader);
  int32_t version = reader.ReadInteger();
  if (version == 1) {
    SetPort(static_cast<uint16_t>(reader.ReadInteger()));
  } else if (version == 2) {
    TThreadPriority listen, broadcast;
    if (!vxThreadPriorityFromName(reader.ReadString(), listen) ||
        !vxThreadPriorityFromName(reader.ReadString(), broadcast))
      throw EvxBaseException::CreateCode(15498);
    ListenThreadPriority = listen;
    BroadcastThreadPriority = broadcast;
  } else {
    throw EvxBaseException::CreateCode(15498);
  }
}

void TvxWinsockTransport::SaveSettingsToStream(TvxWriter& writer) const {
  TvxBasePooledTransport::SaveSettingsToStream(writer);
  writer.WriteInteger(int32_t{2});
  writer.WriteString(vxThreadPriorityName(ListenThreadPriority));
  writer.WriteString(vxThreadPriorityName(BroadcastThreadPriority));
}
