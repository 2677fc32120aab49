// Named-pipe transport: the pooled transport over named pipes.
#include "vxnpNamedPipeTransport.h"

#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "vxllExceptions.h"
#include "vxllStartup.h"
#include "vxllUtils.h"
#include "vxosError.h"
#include "vxosMailslot.h"

namespace {
[[noreturn]] void RaisePipeError(const char* action, int err) {
  vxos::SetLastError(err ? err : EIO);
  vxRaiseLastOSError(action, 11047);
}
}  // namespace

bool vxnpReadMessage(vxos::TPipe pipe, TvxMessageHeader& header, std::vector<uint8_t>& buffer) {
  if (buffer.size() < 65536) buffer.resize(65536);
  long n = vxos::PipeRead(pipe, buffer.data(), vxnpPieceSize);
  if (n <= 0) {
    if (n == 0) errno = ECONNRESET;
    return false;
  }
  if (n < vxptHeaderSize) return false;  // N1
  header = vxptDecodeHeader(buffer.data());
  if (vxptCheckHeader(header) != 0) return false;
  uint32_t pieces = (header.TotalLength + vxnpPieceSize - 1) / vxnpPieceSize;
  if (header.PieceCount != pieces || static_cast<uint32_t>(n) > header.TotalLength) return false;
  if (pieces == 1) return static_cast<uint32_t>(n) == header.TotalLength;
  if (static_cast<uint32_t>(n) != vxnpPieceSize) return false;
  std::size_t have = static_cast<std::size_t>(n);
  while (have < header.TotalLength) {
    std::size_t missing = header.TotalLength - have;
    // N1: the buffer grows to at most twice what has arrived, so that a
    // length stated in the header allocates nothing ahead of the bytes.
    const std::size_t piece = std::min<std::size_t>(missing, vxnpPieceSize);
    if (buffer.size() < have + piece)
      buffer.resize(std::max(have + piece, std::min<std::size_t>(2 * buffer.size(), header.TotalLength)));
    long m = vxos::PipeRead(pipe, buffer.data() + have, piece);
    if (m <= 0) return false;
    if (static_cast<std::size_t>(m) != std::min<std::size_t>(missing, vxnpPieceSize)) return false;
    have += static_cast<std::size_t>(m);
  }
  return true;
}

bool vxnpWriteMessage(vxos::TPipe pipe, TvxOutgoingMessage& message) {
  uint32_t total = message.Encoded.TotalLength;
  message.SetPieceCount((total + vxnpPieceSize - 1) / vxnpPieceSize);
  // Walk the gather list, cutting it into pipe messages of at most 65504 bytes.
  int i = 0;
  std::size_t offset = 0;
  while (i < message.Count) {
    iovec piece[4];
    int count = 0;
    std::size_t room = vxnpPieceSize;
    while (i < message.Count && room > 0) {
      std::size_t left = message.Buffers[i].iov_len - offset;
      std::size_t take = std::min(left, room);
      piece[count++] = iovec{static_cast<uint8_t*>(message.Buffers[i].iov_base) + offset, take};
      room -= take;
      offset += take;
      if (offset == message.Buffers[i].iov_len) {
        ++i;
        offset = 0;
      }
    }
    if (!vxos::PipeWrite(pipe, piece, count)) return false;
  }
  return true;
}

// ---- client connection -----------------------------------------------------------------

void TvxNamedPipeClientConnection::bccConnect() {
  auto* t = static_cast<TvxNamedPipeTransport*>(bcTransport());
  std::string name = t->btGetServername();
  auto trim = [](std::string s) {
    s.erase(0, s.find_first_not_of(" \t"));
    s.erase(s.find_last_not_of(" \t") + 1);
    return s;
  };
  name = trim(name);
  std::string host = ".";
  std::size_t at = name.find('@');
  if (at != std::string::npos) {
    std::string h = trim(name.substr(at + 1));
    name = trim(name.substr(0, at));
    if (!h.empty() && strcasecmp(h.c_str(), TvxNamedPipeTransport::npComputerName().c_str()) != 0) host = h;
  }
  if (host != ".") RaisePipeError("TvxNamedPipeClientConnection", EHOSTUNREACH);  // local pipes only
  pipe_ = vxos::PipeOpen(t->npPipeName(name), t->GetTimeout());
  if (pipe_ == vxos::InvalidPipe) RaisePipeError("TvxNamedPipeClientConnection", errno);
  buffer_.resize(65536);
}

void TvxNamedPipeClientConnection::bcSend(uint32_t transportId, uint32_t sessionId, int8_t priority,
                                          int32_t messageId, uint8_t kind, int32_t errorCode, uint8_t compressType,
                                          uint32_t uncompressedSize, const void* data, int32_t length) {
  TvxOutgoingMessage out(1, transportId, sessionId, priority, messageId, kind, errorCode, compressType,
                         uncompressedSize, data, length);
  if (!vxnpWriteMessage(pipe_, out)) {
    if (ForcedDisconnect.load()) throw EvxSilentAbort();
    RaisePipeError("TvxNamedPipeClientConnection", errno);
  }
}

int32_t TvxNamedPipeClientConnection::bcReceiveInto(TvxMessageHeader& header, void* buffer, int32_t size) {
  if (!vxnpReadMessage(pipe_, header, buffer_)) bcTransport()->vxcError(11276);
  int32_t n = bcPayloadInto(header, buffer_.data(), buffer, size);
  if (buffer_.size() > 65536) buffer_.assign(65536, 0);
  return n;
}

void TvxNamedPipeClientConnection::bcReceiveReply(TvxReplyCallback callback, void* callbackData) {
  TvxMessageHeader header;
  if (!vxnpReadMessage(pipe_, header, buffer_)) bcTransport()->vxcError(11276);
  bcDeliverMessage(header, buffer_.data(), callback, callbackData);
  if (buffer_.size() > 65536) buffer_.assign(65536, 0);
}

void TvxNamedPipeClientConnection::bccReceive() {
  TvxMessageHeader header;
  if (!vxnpReadMessage(pipe_, header, buffer_)) {
    if (ForcedDisconnect.load()) throw EvxSilentAbort();
    bcTransport()->vxcError(11276);
  }
  int32_t n = static_cast<int32_t>(header.TotalLength) - vxptHeaderSize;
  bcTransport()->ptDispatchMessage(this, header, n > 0 ? buffer_.data() + vxptHeaderSize : nullptr, n);
  if (buffer_.size() > 65536) buffer_.assign(65536, 0);
}

void TvxNamedPipeClientConnection::bcClose() {
  ForcedDisconnect = 1;
  vxos::PipeShutdown(pipe_);  // N2
}

// ---- server connection ---------------------------------------------------------------------

void TvxNamedPipeServerConnection::bcSend(uint32_t transportId, uint32_t sessionId, int8_t priority,
                                          int32_t messageId, uint8_t kind, int32_t errorCode, uint8_t compressType,
                                          uint32_t uncompressedSize, const void* data, int32_t length) {
  if (!open_.load()) return;
  TvxOutgoingMessage out(bscVersion(), transportId, sessionId, priority, messageId, kind, errorCode, compressType,
                         uncompressedSize, data, length);
  if (!vxnpWriteMessage(pipe_, out)) {
    int e = errno;
    bscDisconnect();
    RaisePipeError("TvxNamedPipeServerConnection", e);
  }
}

int32_t TvxNamedPipeServerConnection::bcReceiveInto(TvxMessageHeader& header, void* buffer, int32_t size) {
  std::vector<uint8_t> b;
  if (!vxnpReadMessage(pipe_, header, b)) {
    bscDisconnect();
    bcTransport()->vxcError(11276);
  }
  int32_t n = bcPayloadInto(header, b.data(), buffer, size);
  return n;
}

void TvxNamedPipeServerConnection::bcReceiveReply(TvxReplyCallback callback, void* callbackData) {
  std::vector<uint8_t> b;
  TvxMessageHeader header;
  if (!vxnpReadMessage(pipe_, header, b)) {
    bscDisconnect();
    bcTransport()->vxcError(11276);
  }
  bcDeliverMessage(header, b.data(), callback, callbackData);
}

void TvxNamedPipeServerConnection::bcClose() {
  ForcedDisconnect = 1;
  open_ = false;
  vxos::PipeShutdown(pipe_);  // N2
  bscDropCallback();  // last: may free the connection
}

void TvxNamedPipeServerConnection::bscDisconnect() {
  open_ = false;
  vxos::PipeShutdown(pipe_);
  TvxBaseServerConnection::bscDisconnect();
}

void TvxNamedPipeServerConnection::bscIoCompleted(uint32_t, int32_t) {
  TvxBasePooledTransport* t = bcTransport();
  while (open_.load()) {
    TvxMessageHeader header;
    if (!vxnpReadMessage(pipe_, header, buffer_)) break;
    int32_t n = static_cast<int32_t>(header.TotalLength) - vxptHeaderSize;
    try {
      t->ptDispatchMessage(this, header, n > 0 ? buffer_.data() + vxptHeaderSize : nullptr, n);
    } catch (...) {
      break;
    }
    if (bscIsCallback()) return;  // handed over: the remote transport's callback list owns it now
    if (buffer_.size() > 65536) buffer_.assign(65536, 0);
  }
  bscDisconnect();
  bscReleaseRef();  // N3
}

// ---- listening -------------------------------------------------------------------------------

class TvxNamedPipeListenThread : public TvxInitThread {
  VX_CLASS_INFO(TvxNamedPipeListenThread, TvxInitThread)
 public:
  TvxNamedPipeListenThread(TvxNamedPipeTransport* t, std::string name)
      : TvxInitThread(TThreadPriority::tpNormal), t_(t), name_(std::move(name)) {
    SetThreadName("[" + t->GetName() + ": " + t->ClassInfo().Name + "] TvxNamedPipeListenThread");
  }
  ~TvxNamedPipeListenThread() override {
    if (listener_ == vxos::InvalidPipe) return;  // never listened: the name is another's
    vxos::PipeClose(listener_);
    vxos::PipeRemove(name_);
  }
  void Stop() {
    Terminate();
    vxos::PipeShutdown(listener_);
    WaitFor();
  }

 protected:
  void InitializeThread() override {
    listener_ = vxos::PipeListen(name_, t_->pipeMode_);
    if (listener_ == vxos::InvalidPipe) {
      const int e = errno;
      RaisePipeError(("TvxNamedPipeTransport (pipe " + vxos::PipePath(name_) + ")").c_str(), e);
    }
  }
  void Run() override {
    while (!GetTerminated()) {
      try {
        t_->idlePipes_.fetch_add(1);
        vxos::TPipe p = vxos::PipeAccept(listener_);
        t_->idlePipes_.fetch_sub(1);
        if (p == vxos::InvalidPipe) {
          if (GetTerminated() || errno == EINVAL || errno == EBADF) break;
          RaisePipeError("TvxNamedPipeTransport", errno);
        }
        auto* c = new TvxNamedPipeServerConnection(t_, p);
        t_->ptEnsureWorker();
        t_->ptQueueCompletion(reinterpret_cast<uintptr_t>(c), 0, 0);
      } catch (const std::exception& e) {
        HandleException(e);
      }
    }
  }

 private:
  TvxNamedPipeTransport* t_;
  std::string name_;
  vxos::TPipe listener_ = vxos::InvalidPipe;
};

TvxNamedPipeTransport::TvxNamedPipeTransport(TvxComponentRoot* owner) : TvxBasePooledTransport(owner) {
  SetPort(16000);
}

TvxNamedPipeTransport::~TvxNamedPipeTransport() = default;

std::string TvxNamedPipeTransport::npPipeName(const std::string& serverName) const {
  return "OrvaneDB/1.0/" + std::to_string(GetPort()) + "/" + serverName;
}

std::string TvxNamedPipeTransport::npComputerName() {
  char name[257] = {};
  if (gethostname(name, 256) != 0) return {};
  return name;
}

// ---- discovery by mailslots ---------------------------------------------------------------------

namespace {
constexpr std::size_t kSlotMessage = 420;
std::atomic<uint32_t> gDiscoveryNumber{0};

std::string DiscoveryThreadName(TvxNamedPipeTransport* t, const char* cls) {
  return "[" + t->GetName() + ": " + t->ClassInfo().Name + "] " + cls;
}

// Up to four NUL-terminated texts from a received message (N4).
std::vector<std::string> Texts(const char* text, std::size_t length) {
  char buf[kSlotMessage + 2] = {};
  std::memcpy(buf, text, std::min(length, kSlotMessage));
  std::vector<std::string> out;
  const char* p = buf;
  for (int i = 0; i < 3 && p < buf + kSlotMessage + 1; ++i) {
    std::size_t n = strnlen(p, static_cast<std::size_t>(buf + kSlotMessage + 1 - p));
    out.emplace_back(p, n);
    p += n + 1;
  }
  return out;
}
}  // namespace

std::string vxnpBuildAnswer(const std::string& serverName, const std::string& computerName, const TvxGuid& guid) {
  std::string s = serverName;
  if (!computerName.empty()) s += "@" + computerName;
  s.push_back('\0');
  s += guid.ToString();
  s.push_back('\0');
  s += std::to_string(vxEngineVersion);
  s.push_back('\0');
  return s;
}

TvxBroadcastReply* vxnpParseAnswer(const char* text, std::size_t length) {
  if (!text) return nullptr;
  std::vector<std::string> t = Texts(text, length);
  t.resize(3);
  return TvxBroadcastReply::FromTexts(t[0], t[1], t[2]);
}

std::string vxnpParseRequest(const char* text, std::size_t length) {
  if (!text) return {};
  std::vector<std::string> t = Texts(text, length);
  return t.empty() ? std::string() : t[0];
}

// A discovery thread that reads one mailslot; Stop shuts the slot, which
// wakes a read in progress.
class TvxNamedPipeMailslotThread : public TvxInitThread {
  VX_CLASS_INFO(TvxNamedPipeMailslotThread, TvxInitThread)
 public:
  explicit TvxNamedPipeMailslotThread(TThreadPriority priority) : TvxInitThread(priority) {}
  ~TvxNamedPipeMailslotThread() override { vxos::MailslotClose(slot_); }
  void Stop() {
    Terminate();
    vxos::MailslotShutdown(slot_);
    WaitFor();
  }

 protected:
  // Creates the slot (at thread start); raises a pipe error naming `who` on failure.
  void CreateSlot(const std::string& name, uint32_t readTimeout, const char* who) {
    if (!vxos::MailslotCreate(slot_, name, kSlotMessage, readTimeout)) RaisePipeError(who, errno);
  }

  vxos::TMailslot slot_;
};

class TvxNamedPipeBroadcastListener : public TvxNamedPipeMailslotThread {
  VX_CLASS_INFO(TvxNamedPipeBroadcastListener, TvxNamedPipeMailslotThread)
 public:
  explicit TvxNamedPipeBroadcastListener(TvxNamedPipeTransport* t)
      : TvxNamedPipeMailslotThread(t->BroadcastListenerPriority), t_(t) {
    SetThreadName(DiscoveryThreadName(t, "TvxNamedPipeBroadcastListener"));
  }

 protected:
  void InitializeThread() override {
    CreateSlot("\\\\." + t_->npMailslotPrefix() + "Server", 0xFFFFFFFFu, "TvxNamedPipeBroadcastListener");
  }
  void Run() override {
    const std::string answer =
        vxnpBuildAnswer(t_->btGetServername(), TvxNamedPipeTransport::npComputerName(), t_->btGetServerGuid());
    while (!GetTerminated()) {
      char buf[kSlotMessage + 2] = {};
      long n = vxos::MailslotRead(slot_, buf, kSlotMessage);
      if (n < 0 || GetTerminated()) break;
      try {
        const std::string target = vxnpParseRequest(buf, static_cast<std::size_t>(n));
        vxos::TMailslot reply;
        if (!target.empty() && vxos::MailslotOpen(reply, target)) {  // N4
          vxos::MailslotWrite(reply, answer.data(), answer.size());  // failures ignored
          vxos::MailslotClose(reply);
        }
      } catch (...) {
      }
    }
  }

 private:
  TvxNamedPipeTransport* t_;
};

class TvxNamedPipeBroadcastListenThread : public TvxNamedPipeMailslotThread {
  VX_CLASS_INFO(TvxNamedPipeBroadcastListenThread, TvxNamedPipeMailslotThread)
 public:
  TvxNamedPipeBroadcastListenThread(TvxNamedPipeTransport* t, IvxBroadcastReplyHandler* handler,
                                    std::string localName)
      : TvxNamedPipeMailslotThread(TThreadPriority::tpNormal), handler_(handler), localName_(std::move(localName)) {
    SetThreadName(DiscoveryThreadName(t, "TvxNamedPipeBroadcastListenThread"));
  }

 protected:
  void InitializeThread() override { CreateSlot("\\\\." + localName_, 200, "TvxNamedPipeBroadcastListenThread"); }
  void Run() override {
    while (!GetTerminated()) {
      char buf[kSlotMessage + 2] = {};
      long n = vxos::MailslotRead(slot_, buf, kSlotMessage);
      if (GetTerminated()) break;
      if (n <= 0) {
        if (n < 0 && errno == EBADF) break;
        continue;  // a time-out just repeats
      }
      TvxIntfPtr<TvxBroadcastReply> reply(vxnpParseAnswer(buf, static_cast<std::size_t>(n)));
      if (reply && handler_) handler_->ReplyReceived(reply.get());
    }
  }

 private:
  TvxIntfPtr<IvxBroadcastReplyHandler> handler_;
  std::string localName_;
};

class TvxNamedPipeBroadcastSenderThread : public TvxDiscoveryRoundThread {
  VX_CLASS_INFO(TvxNamedPipeBroadcastSenderThread, TvxDiscoveryRoundThread)
 public:
  TvxNamedPipeBroadcastSenderThread(TvxNamedPipeTransport* t, std::string request, uint32_t interval)
      : TvxDiscoveryRoundThread(TThreadPriority::tpNormal),
        interval_(interval),
        request_(std::move(request)),
        target_("\\\\*" + t->npMailslotPrefix() + "Server") {
    SetThreadName(DiscoveryThreadName(t, "TvxNamedPipeBroadcastSenderThread"));
  }
  ~TvxNamedPipeBroadcastSenderThread() override {
    vxos::MailslotClose(file_);
  }

 protected:
  void InitializeThread() override {
    if (!vxos::MailslotOpen(file_, target_)) RaisePipeError("TvxNamedPipeBroadcastSenderThread", errno);
  }
  void Run() override {
    while (!GetTerminated()) {
      vxos::MailslotWrite(file_, request_.c_str(), request_.size() + 1);  // failures ignored
      if (!WaitNextRound(interval_)) break;
    }
  }

 private:
  uint32_t interval_;
  std::string request_;
  std::string target_;
  vxos::TMailslot file_;
};

class TvxNamedPipeActiveBroadcast : public TvxInterfacedObject, public IvxActiveBroadcast {
  VX_CLASS_INFO(TvxNamedPipeActiveBroadcast, TvxInterfacedObject)
 public:
  TvxNamedPipeActiveBroadcast(TvxNamedPipeTransport* t, IvxBroadcastReplyHandler* handler, uint32_t interval) {
    const std::string local = t->npMailslotPrefix() + "Client\\" + std::to_string(getpid()) + "_" +
                              std::to_string(gDiscoveryNumber.fetch_add(1) + 1);
    if (!handler) return;
    try {
      listener_ = vxCreateThread<TvxNamedPipeBroadcastListenThread>(t, handler, local);
      sender_ = vxCreateThread<TvxNamedPipeBroadcastSenderThread>(
          t, "\\\\" + TvxNamedPipeTransport::npComputerName() + local, interval);
    } catch (...) {
      Cancel();
      throw;
    }
  }
  ~TvxNamedPipeActiveBroadcast() override { Cancel(); }
  void Pause() override {
    if (sender_) sender_->Pause();
  }
  void Resume() override {
    if (sender_) sender_->Resume();
  }
  void Cancel() override {
    if (listener_) {
      listener_->Stop();
      listener_->Free();
      listener_ = nullptr;
    }
    if (sender_) {
      sender_->Stop();
      sender_->Free();
      sender_ = nullptr;
    }
  }
  int32_t QueryInterface(const TvxGuid& iid, void** obj) override { return TvxInterfacedObject::QueryInterface(iid, obj); }
  int32_t AddRef() override { return TvxInterfacedObject::AddRef(); }
  int32_t Release() override { return TvxInterfacedObject::Release(); }

 private:
  TvxNamedPipeBroadcastListenThread* listener_ = nullptr;
  TvxNamedPipeBroadcastSenderThread* sender_ = nullptr;
};

std::string TvxNamedPipeTransport::npMailslotPrefix() const {
  return "\\mailslot\\OrvaneDB\\1.0\\" + std::to_string(GetPort()) + "\\";
}

TvxIntfPtr<IvxActiveBroadcast> TvxNamedPipeTransport::btStartBroadcast(IvxBroadcastReplyHandler* handler,
                                                                        uint32_t intervalMs) {
  return TvxIntfPtr<IvxActiveBroadcast>(new TvxNamedPipeActiveBroadcast(this, handler, intervalMs));
}

void TvxNamedPipeTransport::btGetLocalAddresses(std::vector<std::string>& list) {
  list.clear();
  list.push_back(npComputerName());
}

TvxBaseClientConnection* TvxNamedPipeTransport::ptCreateClientConnection() {
  return ptConnectNew(new TvxNamedPipeClientConnection(this));
}

bool TvxNamedPipeTransport::npParseSecurityDescriptor(const std::string& text, unsigned& mode) {
  if (text.empty()) {
    mode = vxos::PipeOwnerOnly;
    return true;
  }
  if (text.size() > 4 || text.find_first_not_of("01234567") != std::string::npos) return false;
  mode = static_cast<unsigned>(std::stoul(text, nullptr, 8));
  return mode <= 0777 && (mode & 0600) == 0600;  // the owner always reads and writes
}

void TvxNamedPipeTransport::SetSecurityDescriptor(const std::string& value) {
  if (value == securityDescriptor_) return;
  scCheckInactive();
  securityDescriptor_ = value;
}

void TvxNamedPipeTransport::GetStatsCaptions(std::vector<std::string>& captions) const {
  TvxBasePooledTransport::GetStatsCaptions(captions);
  captions.emplace_back("Idle NamedPipes");
}

void TvxNamedPipeTransport::GetStatsValues(std::vector<std::string>& values) const {
  TvxBasePooledTransport::GetStatsValues(values);
  values.push_back(vxFormatThousands(npIdlePipeCount()));
}

void TvxNamedPipeTransport::scStarting() {
  TvxBasePooledTransport::scStarting();
  if (GetMode() != vxtmListen || ptAccepting()) return;
  btCheckServerName();
  if (!npParseSecurityDescriptor(securityDescriptor_, pipeMode_))
    RaisePipeError(("TvxNamedPipeTransport (SecurityDescriptor \"" + securityDescriptor_ +
                    "\": the octal permission bits of the pipe, at least 0600)")
                       .c_str(),
                   EINVAL);
  ptSetAccepting(true);
  try {
    listener_ = vxCreateThread<TvxNamedPipeListenThread>(this, npPipeName(btGetServername()));
    if (GetRespondToBroadcasts()) broadcastListener_ = vxCreateThread<TvxNamedPipeBroadcastListener>(this);
  } catch (...) {
    ptSetAccepting(false);
    throw;
  }
}

void TvxNamedPipeTransport::scStopping() {
  ptSetAccepting(false);
  if (broadcastListener_) {
    broadcastListener_->Stop();
    broadcastListener_->Free();
    broadcastListener_ = nullptr;
  }
  if (listener_) {
    listener_->Stop();
    listener_->Free();
    listener_ = nullptr;
  }
  TvxBasePooledTransport::scStopping();
}
