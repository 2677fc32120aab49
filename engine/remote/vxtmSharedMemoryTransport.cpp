// Shared-memory transport.
#include "vxtmSharedMemoryTransport.h"

#include <strings.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "vxllMemory.h"
#include "vxllStartup.h"
#include "vxllUtils.h"
#include "vxosError.h"
#include "vxsrBytes.h"

namespace {

constexpr uint32_t kMsgTakeHandle = 1029;  // WM_USER + 5
constexpr uint32_t kWriteWaitMs = 5000;
constexpr uint32_t kGuardWaitMs = 2000;
constexpr uint32_t kRegistryWaitMs = 5000;

[[noreturn]] void RaiseOSError(const char* action, int err) {
  vxos::SetLastError(err ? err : EIO);
  vxRaiseLastOSError(action, 11047);
}

std::atomic<uint32_t> gSectionNumber{0};

std::string ThreadName(TvxBaseTransport* t, const char* cls) {
  return "[" + t->GetName() + ": " + t->ClassInfo().Name + "] " + cls;
}

}  // namespace

// ---- the mutex owner ------------------------------------------------------------------------

// Takes and holds every disconnected mutex its transport creates; its end
// abandons them, which every peer's wait sees as a disconnect.
class TvxSharedMemoryMutexOwner : public TvxMessageThread {
  VX_CLASS_INFO(TvxSharedMemoryMutexOwner, TvxMessageThread)
 public:
  explicit TvxSharedMemoryMutexOwner(TvxBaseTransport* t) : TvxMessageThread(TThreadPriority::tpHighest) {
    SetThreadName(ThreadName(t, "TvxSharedMemoryMutexOwner"));
  }
  // Asks the thread to wait for `handle`; answers the wait result and sets
  // the calling thread's last error from the thread's.
  uint32_t TakeHandle(vxos::TNamedHandle handle, uint32_t waitMs) {
    auto* block = reinterpret_cast<int32_t*>(
        SendMessage(kMsgTakeHandle, reinterpret_cast<uintptr_t>(handle), static_cast<intptr_t>(waitMs)));
    if (!block) {
      vxos::SetLastError(EINVAL);  // ERROR_INVALID_PARAMETER
      return 0xFFFFFFFFu;
    }
    uint32_t result = static_cast<uint32_t>(block[0]);
    vxos::SetLastError(block[1]);
    vxFreeMem(block);
    return result;
  }

 protected:
  void DispatchMessage(TvxMessage& message) override {
    if (message.Msg != kMsgTakeHandle) return TvxMessageThread::DispatchMessage(message);
    auto* block = static_cast<int32_t*>(vxGetMem(8));
    uint32_t r = vxos::WaitForNamedObject(reinterpret_cast<vxos::TNamedHandle>(message.WParam),
                                          static_cast<uint32_t>(message.LParam));
    block[0] = static_cast<int32_t>(r);
    block[1] = r == 0xFFFFFFFFu ? EINVAL : vxos::GetLastError();
    message.Result = reinterpret_cast<intptr_t>(block);
  }
};

// ---- names ----------------------------------------------------------------------------------

bool vxtmValidSectionName(const std::string& name) {
  if (name.empty() || name.size() > 255) return false;
  for (char c : name) {
    unsigned char u = static_cast<unsigned char>(c);
    if (u < 0x20 || u == 0x7F || c == '/' || c == '\\') return false;
  }
  return true;
}

std::string vxtmReadName(const uint8_t* view) {
  const char* p = reinterpret_cast<const char*>(view);
  return std::string(p, strnlen(p, vxtmSectionSize));
}

// ---- one section ----------------------------------------------------------------------------

TvxSharedMemoryBase::~TvxSharedMemoryBase() {
  // Step 10: the disconnected event is signalled first when the flag is set.
  if (signalOnClose_ && !shared_ && disconnectedEvent_) vxos::NamedEventSet(disconnectedEvent_);
  vxos::NamedClose(peerMutex_);
  vxos::NamedClose(ownMutex_);
  vxos::NamedClose(disconnectedEvent_);
  vxos::NamedClose(readerReady_);
  vxos::NamedClose(writerReady_);
  vxos::NamedClose(section_);
}

void TvxSharedMemoryBase::smOpenObjects(const std::string& baseName, bool create,
                                        TvxSharedMemoryMutexOwner* owner) {
  baseName_ = baseName;
  const std::string b = vxKernelObjectPrefix + baseName;
  const vxos::TNamedOpen how = create ? vxos::TNamedOpen::CreateNew : vxos::TNamedOpen::OpenExisting;
  const char* action = ClassInfo().Name;
  auto check = [&](vxos::TNamedHandle h) {
    if (!h) RaiseOSError(action, errno);
    return h;
  };
  section_ = check(vxos::SectionOpen(b + "_SharedMemory", vxtmSectionSize, how));
  view_ = vxos::SectionView(section_);
  writerReady_ = check(vxos::NamedEventOpen(b + "_EventWriterReady", false, how));
  readerReady_ = check(vxos::NamedEventOpen(b + "_EventReaderReady", false, how));
  disconnectedEvent_ = check(vxos::NamedEventOpen(b + "_EventDisconnected", true, how));
  ownMutex_ = check(vxos::NamedMutexOpen(b + "_MutexDisconnected", how));
  if (create) {
    uint32_t r = owner ? owner->TakeHandle(ownMutex_, 0) : 0xFFFFFFFFu;
    if (r != 0) RaiseOSError(action, vxos::GetLastError());
  }
}

void TvxSharedMemoryBase::Link(TvxSharedMemoryBase* peer) {
  if (!peer || peer_ == peer) return;
  peer_ = peer;
  const std::string name = vxKernelObjectPrefix + peer->baseName_ + "_MutexDisconnected";
  peerMutex_ = vxos::NamedMutexOpen(name, vxos::TNamedOpen::OpenExisting);
  if (!peerMutex_) RaiseOSError(ClassInfo().Name, errno);
  waitList_.insert(waitList_.end() - 1, peerMutex_);
  peer->Link(this);
}

void TvxSharedMemoryBase::smDisconnect() {
  MarkDisconnected();
  throw EvxSharedMemoryDisconnected();
}

void TvxSharedMemoryBase::Acquire() {
  if (disconnected_.load()) throw EvxSharedMemoryDisconnected();
  if (!released_) throw EvxSharedMemoryLocked::CreateMsg("SharedMemory is locked");
  uint32_t r = vxos::WaitForNamedObjects(waitList_.data(), static_cast<uint32_t>(waitList_.size()), kWriteWaitMs);
  const uint32_t data = static_cast<uint32_t>(waitList_.size()) - 1;
  if (r == data) {
    released_ = false;
    return;
  }
  const uint32_t index = r >= vxos::WaitAbandoned0 && r < vxos::WaitAbandoned0 + data ? r - vxos::WaitAbandoned0 : r;
  if (index >= 1 && index < data) vxos::NamedMutexRelease(waitList_[index]);  // a mutex: its owner has gone
  smDisconnect();
}

void TvxSharedMemoryBase::Release() {
  if (disconnected_.load()) throw EvxSharedMemoryDisconnected();
  if (!released_) {
    vxos::NamedEventSet(signal_);
    released_ = true;
  }
}

void TvxSharedMemoryBase::WaitForData() {
  if (disconnected_.load()) throw EvxSharedMemoryDisconnected();
  Release();
  released_ = false;
  uint32_t r = vxos::WaitForNamedObjects(waitList_.data(), static_cast<uint32_t>(waitList_.size()), vxos::Infinite);
  const uint32_t data = static_cast<uint32_t>(waitList_.size()) - 1;
  if (r == data) return;
  const uint32_t index = r >= vxos::WaitAbandoned0 && r < vxos::WaitAbandoned0 + data ? r - vxos::WaitAbandoned0 : r;
  if (index >= 1 && index < data) vxos::NamedMutexRelease(waitList_[index]);
  smDisconnect();
}

void TvxSharedMemoryBase::WriteBlock(const void* data, std::size_t length) {
  Acquire();
  std::memcpy(view_, data, std::min<std::size_t>(length, vxtmSectionSize));
  Release();
}

void TvxSharedMemoryBase::MarkDisconnected() {
  if (markCount_.fetch_add(1) != 0) return;
  signalOnClose_ = true;
  // SM3: signal, close nothing; SM4: shared ends leave the event alone.
  if (!shared_ && disconnectedEvent_) vxos::NamedEventSet(disconnectedEvent_);
  disconnected_ = true;
}

bool TvxSharedMemoryBase::IsDisconnected() {
  if (!disconnected_.load()) {
    if (!disconnectedEvent_ || vxos::WaitForNamedObject(disconnectedEvent_, 0) != 0x102) {
      if (shared_) {
        disconnected_ = true;
        markCount_.fetch_add(1);
      } else {
        MarkDisconnected();
      }
    }
  }
  return disconnected_.load();
}

TvxSharedMemoryServer::TvxSharedMemoryServer(const std::string& baseName, TvxSharedMemoryMutexOwner* owner) {
  std::string name = baseName;
  if (name.empty())
    name = "TvxSharedMemoryServer_" + std::to_string(getpid()) + "_" + std::to_string(gSectionNumber.fetch_add(1) + 1);
  signalOnClose_ = true;
  smOpenObjects(name, true, owner);
  waitList_ = {disconnectedEvent_, ownMutex_, writerReady_};
  signal_ = readerReady_;
  // Step 1: released, so the writer may write once.
  vxos::NamedEventSet(readerReady_);
  released_ = true;
}

TvxSharedMemoryClient::TvxSharedMemoryClient(const std::string& baseName, bool signalOnClose, bool shared) {
  shared_ = shared;
  smOpenObjects(baseName, false, nullptr);
  signalOnClose_ = signalOnClose;
  waitList_ = {disconnectedEvent_, ownMutex_, readerReady_};
  signal_ = writerReady_;
  released_ = true;
}

// ---- sending and receiving ----------------------------------------------------------------------

namespace {

// Writes one message into the peer's section in pieces of at most 65536 bytes.
void WriteMessage(TvxSharedMemoryBase& peer, TvxOutgoingMessage& out) {
  const uint32_t total = out.Encoded.TotalLength;
  out.SetPieceCount((total + vxtmSectionSize - 1) / vxtmSectionSize);
  int i = 0;
  std::size_t offset = 0;
  while (i < out.Count) {
    peer.Acquire();
    std::size_t used = 0;
    while (i < out.Count && used < vxtmSectionSize) {
      const std::size_t left = out.Buffers[i].iov_len - offset;
      const std::size_t take = std::min(left, vxtmSectionSize - used);
      std::memcpy(peer.View() + used, static_cast<const uint8_t*>(out.Buffers[i].iov_base) + offset, take);  // SM2
      used += take;
      offset += take;
      if (offset == out.Buffers[i].iov_len) {
        ++i;
        offset = 0;
      }
    }
    peer.Release();
  }
}

// Waits for one message on the own section and assembles it (SM1); the
// caller releases the section after use. Null when malformed.
const uint8_t* ReadMessage(TvxSharedMemoryBase& own, TvxMessageHeader& header, std::vector<uint8_t>& buffer) {
  own.WaitForData();
  return vxtmAssembleMessage(
      own.View(),
      [&own]() -> const uint8_t* {
        own.WaitForData();
        return own.View();
      },
      header, buffer);
}

void ShrinkBuffer(std::vector<uint8_t>& buffer) {
  if (buffer.capacity() > vxtmSectionSize) std::vector<uint8_t>().swap(buffer);
}

}  // namespace

// ---- client connection --------------------------------------------------------------------

TvxSharedMemoryClientConnection::~TvxSharedMemoryClientConnection() {
  bcClose();
  delete peer_;
  delete own_;
}

void TvxSharedMemoryClientConnection::bccConnect() {
  auto* t = static_cast<TvxSharedMemoryTransport*>(bcTransport());
  own_ = new TvxSharedMemoryServer({}, t->smMutexOwner());
  // Step 2: hand the name to the server under its guard mutex.
  vxos::TNamedHandle guard = t->smGuardMutex();
  uint32_t r = vxos::WaitForNamedObject(guard, kGuardWaitMs);
  if (r != 0 && r != vxos::WaitAbandoned0) t->vxcError(11276);
  try {
    std::string name = own_->BaseName();
    name.push_back('\0');
    t->smListenWriter()->WriteBlock(name.data(), name.size());
  } catch (...) {
    vxos::NamedMutexRelease(guard);
    throw;
  }
  if (!vxos::NamedMutexRelease(guard)) RaiseOSError("TvxSharedMemoryClientConnection", errno);
  // Steps 3 and 4.
  own_->WaitForData();
  std::string serverName = vxtmReadName(own_->View());
  if (!vxtmValidSectionName(serverName)) t->vxcError(11276);  // SM5
  peer_ = new TvxSharedMemoryClient(serverName, true);
  own_->Link(peer_);
  own_->Release();
  buffer_.reserve(vxtmSectionSize);
}

void TvxSharedMemoryClientConnection::bcSend(uint32_t transportId, uint32_t sessionId, int8_t priority,
                                             int32_t messageId, uint8_t kind, int32_t errorCode,
                                             uint8_t compressType, uint32_t uncompressedSize, const void* data,
                                             int32_t length) {
  TvxOutgoingMessage out(1, transportId, sessionId, priority, messageId, kind, errorCode, compressType,
                         uncompressedSize, data, length);
  try {
    WriteMessage(*peer_, out);
  } catch (...) {
    bcClose();
    throw;
  }
}

int32_t TvxSharedMemoryClientConnection::bcReceiveInto(TvxMessageHeader& header, void* buffer, int32_t size) {
  own_->WaitForData();
  header = vxptDecodeHeader(own_->View());
  if (vxptCheckHeader(header) != 0 ||
      header.PieceCount != (header.TotalLength + vxtmSectionSize - 1) / vxtmSectionSize)  // SM1
    bcTransport()->vxcError(11276);
  const uint8_t* piece = own_->View() + vxptHeaderSize;
  std::size_t inPiece = std::min<std::size_t>(header.TotalLength, vxtmSectionSize) - vxptHeaderSize;
  std::string text;
  bool hasText = false;
  if (header.Version != 0 && (header.Flags & 1)) {
    const uint8_t* p = piece;
    int32_t n = static_cast<int32_t>(inPiece);
    if (!vxptSplitErrorText(header, p, n, text, hasText)) bcTransport()->vxcError(11276);
    if (hasText) EvxBaseException::StorePendingError(header.ErrorCode, text);
    inPiece = static_cast<std::size_t>(n);
    piece = p;
  }
  const std::size_t payload = static_cast<std::size_t>(piece - own_->View()) + inPiece;
  std::size_t remaining = header.TotalLength - std::min<std::size_t>(header.TotalLength, payload);
  std::size_t copied = 0;
  auto take = [&](const uint8_t* p, std::size_t n) {
    if (buffer && size > 0 && copied < static_cast<std::size_t>(size)) {
      std::size_t c = std::min(n, static_cast<std::size_t>(size) - copied);
      std::memcpy(static_cast<uint8_t*>(buffer) + copied, p, c);
      copied += c;
    }
  };
  take(piece, inPiece);
  while (remaining > 0) {
    own_->WaitForData();
    std::size_t n = std::min<std::size_t>(remaining, vxtmSectionSize);
    take(own_->View(), n);
    remaining -= n;
  }
  own_->Release();
  return static_cast<int32_t>(copied);
}

void TvxSharedMemoryClientConnection::bcReceiveReply(TvxReplyCallback callback, void* callbackData) {
  TvxMessageHeader header;
  const uint8_t* m = ReadMessage(*own_, header, buffer_);
  if (!m) {
    own_->Release();
    bcTransport()->vxcError(11276);
  }
  try {
    bcDeliverMessage(header, m, callback, callbackData);
  } catch (...) {
    own_->Release();
    ShrinkBuffer(buffer_);
    throw;
  }
  own_->Release();
  ShrinkBuffer(buffer_);
}

void TvxSharedMemoryClientConnection::bccReceive() {
  TvxMessageHeader header;
  const uint8_t* m = ReadMessage(*own_, header, buffer_);
  if (!m) {
    own_->Release();
    bcTransport()->vxcError(11276);
  }
  const int32_t n = static_cast<int32_t>(header.TotalLength) - vxptHeaderSize;
  try {
    bcTransport()->ptDispatchMessage(this, header, n > 0 ? m + vxptHeaderSize : nullptr, n);
  } catch (...) {
    own_->Release();
    throw;
  }
  own_->Release();
  ShrinkBuffer(buffer_);
}

void TvxSharedMemoryClientConnection::bcClose() {
  ForcedDisconnect = 1;
  if (own_) own_->MarkDisconnected();
  if (peer_) peer_->MarkDisconnected();
}

// ---- server connection --------------------------------------------------------------------

TvxSharedMemoryServerConnection::TvxSharedMemoryServerConnection(TvxBasePooledTransport* transport,
                                                                 const std::string& clientName,
                                                                 TvxSharedMemoryMutexOwner* owner)
    : TvxBaseServerConnection(transport) {
  peer_ = new TvxSharedMemoryClient(clientName, true);
  own_ = new TvxSharedMemoryServer({}, owner);
  own_->Link(peer_);
}

TvxSharedMemoryServerConnection::~TvxSharedMemoryServerConnection() {
  if (own_) own_->MarkDisconnected();
  if (peer_) peer_->MarkDisconnected();
  delete own_;
  delete peer_;
}

void TvxSharedMemoryServerConnection::bcSend(uint32_t transportId, uint32_t sessionId, int8_t priority,
                                             int32_t messageId, uint8_t kind, int32_t errorCode,
                                             uint8_t compressType, uint32_t uncompressedSize, const void* data,
                                             int32_t length) {
  TvxOutgoingMessage out(bscVersion(), transportId, sessionId, priority, messageId, kind, errorCode, compressType,
                         uncompressedSize, data, length);
  try {
    WriteMessage(*peer_, out);
  } catch (...) {
    bscDisconnect();
    throw;
  }
}

int32_t TvxSharedMemoryServerConnection::bcReceiveInto(TvxMessageHeader& header, void* buffer, int32_t size) {
  std::vector<uint8_t> b;
  const uint8_t* m = ReadMessage(*own_, header, b);
  if (!m) {
    bscDisconnect();
    bcTransport()->vxcError(11276);
  }
  int32_t n = bcPayloadInto(header, m, buffer, size);
  own_->Release();
  return n;
}

void TvxSharedMemoryServerConnection::bcReceiveReply(TvxReplyCallback callback, void* callbackData) {
  std::vector<uint8_t> b;
  TvxMessageHeader header;
  const uint8_t* m = ReadMessage(*own_, header, b);
  if (!m) {
    bscDisconnect();
    bcTransport()->vxcError(11276);
  }
  try {
    bcDeliverMessage(header, m, callback, callbackData);
  } catch (...) {
    own_->Release();
    throw;
  }
  own_->Release();
}

void TvxSharedMemoryServerConnection::bcClose() {
  ForcedDisconnect = 1;
  state_ = 0;
  own_->MarkDisconnected();
  peer_->MarkDisconnected();
  bscDropCallback();  // last: may free the connection
}

void TvxSharedMemoryServerConnection::bscDisconnect() {
  state_ = 0;
  own_->MarkDisconnected();
  peer_->MarkDisconnected();
  TvxBaseServerConnection::bscDisconnect();
}

void TvxSharedMemoryServerConnection::bscMakeCallback() {
  state_ = 2;
  TvxBaseServerConnection::bscMakeCallback();
}

void TvxSharedMemoryServerConnection::bscIoCompleted(uint32_t, int32_t) {
  TvxBasePooledTransport* t = bcTransport();
  try {
    if (!t->ptAccepting()) throw EvxSharedMemoryDisconnected();
    // State 0: tell the client the name of the section it writes to.
    std::string name = own_->BaseName();
    name.push_back('\0');
    peer_->WriteBlock(name.data(), name.size());
    state_ = 1;
    while (state_.load() == 1 && !own_->IsDisconnected() && !peer_->IsDisconnected()) {
      TvxMessageHeader header;
      const uint8_t* m = ReadMessage(*own_, header, buffer_);
      if (!m) break;  // SM1: a malformed message drops the connection
      const int32_t n = static_cast<int32_t>(header.TotalLength) - vxptHeaderSize;
      t->ptDispatchMessage(this, header, n > 0 ? m + vxptHeaderSize : nullptr, n);
      if (bscIsCallback()) {
        own_->Release();
        return;  // handed over: the remote transport's callback list owns it now
      }
      ShrinkBuffer(buffer_);
    }
  } catch (...) {
  }
  bscDisconnect();
  bscReleaseRef();  // the worker that served it frees it
}

// ---- listening ----------------------------------------------------------------------------

class TvxSharedMemoryServerListenThread : public TvxInitThread {
  VX_CLASS_INFO(TvxSharedMemoryServerListenThread, TvxInitThread)
 public:
  explicit TvxSharedMemoryServerListenThread(TvxSharedMemoryTransport* t)
      : TvxInitThread(TThreadPriority::tpNormal), t_(t) {
    SetThreadName(ThreadName(t, "TvxSharedMemoryServerListenThread"));
  }
  ~TvxSharedMemoryServerListenThread() override {
    delete listen_;
    vxos::NamedClose(guard_);
  }
  void Stop() {
    Terminate();
    if (listen_) listen_->MarkDisconnected();  // ends the pending wait
    WaitFor();
  }

 protected:
  void InitializeThread() override {
    const std::string s = vxKernelObjectPrefix + t_->smServerPrefix(t_->btGetServername());
    guard_ = vxos::NamedMutexOpen(s + "_Mutex", vxos::TNamedOpen::CreateNew);
    if (!guard_ && errno == EEXIST)  // another server of this name and port
      RaiseOSError(("TvxSharedMemoryTransport (a server named \"" + t_->btGetServername() + "\" listens on port " +
                    std::to_string(t_->GetPort()) + ")").c_str(),
                   EEXIST);
    if (!guard_) RaiseOSError("TvxSharedMemoryTransport", errno);
    try {
      listen_ = new TvxSharedMemoryServer(t_->smServerPrefix(t_->btGetServername()) + "_SharedMemory",
                                          t_->smMutexOwner());
    } catch (...) {
      vxos::NamedClose(guard_);
      throw;
    }
  }
  void Run() override {
    while (!GetTerminated() && !listen_->IsDisconnected()) {
      try {
        listen_->WaitForData();
        std::string name = vxtmReadName(listen_->View());
        listen_->Release();
        if (!vxtmValidSectionName(name)) continue;  // SM5
        auto* c = new TvxSharedMemoryServerConnection(t_, name, t_->smMutexOwner());
        t_->ptEnsureWorker();
        t_->ptQueueCompletion(reinterpret_cast<uintptr_t>(c), 0, 0);
      } catch (const EvxSharedMemoryDisconnected&) {
        if (listen_->IsDisconnected()) break;
      } catch (const std::exception& e) {
        HandleException(e);
      }
    }
  }

 private:
  TvxSharedMemoryTransport* t_;
  vxos::TNamedHandle guard_ = nullptr;
  TvxSharedMemoryServer* listen_ = nullptr;
};

// ---- the registry -------------------------------------------------------------------------

TvxSharedMemoryRegistryEntry vxtmReadRegistryEntry(const uint8_t* entry) {
  TvxSharedMemoryRegistryEntry e;
  e.Used = vxsr::GetU32(entry) != 0;
  e.Name.assign(reinterpret_cast<const char*>(entry + 5), entry[4]);  // at most 255 bytes
  e.Identifier.D1 = vxsr::GetU32(entry + 260);
  e.Identifier.D2 = vxsr::GetU16(entry + 264);
  e.Identifier.D3 = vxsr::GetU16(entry + 266);
  std::memcpy(e.Identifier.D4, entry + 268, 8);
  e.Version = vxsr::GetI32(entry + 276);
  return e;
}

void vxtmWriteRegistryEntry(uint8_t* entry, const TvxSharedMemoryRegistryEntry& value) {
  std::memset(entry, 0, vxtmRegistryEntrySize);
  vxsr::PutU32(entry, value.Used ? 0xFFFFFFFFu : 0);
  vxsr::PutShortString(entry + 4, value.Name, 255);
  vxsr::PutU32(entry + 260, value.Identifier.D1);
  vxsr::PutU16(entry + 264, value.Identifier.D2);
  vxsr::PutU16(entry + 266, value.Identifier.D3);
  std::memcpy(entry + 268, value.Identifier.D4, 8);
  vxsr::PutI32(entry + 276, value.Version);
}

std::string TvxSharedMemoryDictionary::sdBaseName() const {
  return vxKernelObjectPrefix + "TvxSharedMemoryDictionary_" + std::to_string(port_);
}

TvxSharedMemoryDictionary::TvxSharedMemoryDictionary(uint16_t port) : port_(port) {
  mutex_ = vxos::NamedMutexOpen(sdBaseName() + "_Mutex", vxos::TNamedOpen::CreateOrOpen);
  if (!mutex_) RaiseOSError("TvxSharedMemoryDictionary", errno);
  try {
    sdLock();  // opens the section
  } catch (...) {
    vxos::NamedClose(mutex_);
    throw;
  }
  sdUnlock();
}

TvxSharedMemoryDictionary::~TvxSharedMemoryDictionary() {
  // SM6: the last user of an empty registry removes it.
  try {
    sdLock();
    sdPurge();  // entries of servers that were killed do not keep it
    bool empty = true;
    for (uint32_t i = 0; i < vxtmRegistryEntries && empty; ++i)
      empty = vxsr::GetU32(view_ + i * vxtmRegistryEntrySize) == 0;
    if (empty) {
      vxos::NamedRemove(section_);
      vxos::NamedRemove(mutex_);
    }
    sdUnlock();
  } catch (...) {
  }
  vxos::NamedClose(mutex_);
  vxos::NamedClose(section_);
}

void TvxSharedMemoryDictionary::sdLock() {
  for (int attempt = 0;; ++attempt) {
    uint32_t r = vxos::WaitForNamedObject(mutex_, kRegistryWaitMs);
    if (r != 0 && r != vxos::WaitAbandoned0) RaiseOSError("TvxSharedMemoryDictionary", r == 0x102 ? ETIMEDOUT : errno);
    if (!vxos::NamedIsCurrent(mutex_)) {
      // SM6: its last user removed the registry meanwhile; go on with the
      // one that is there now (or make it).
      vxos::NamedMutexRelease(mutex_);
      vxos::NamedClose(mutex_);
      if (attempt >= 100) RaiseOSError("TvxSharedMemoryDictionary", EAGAIN);
      mutex_ = vxos::NamedMutexOpen(sdBaseName() + "_Mutex", vxos::TNamedOpen::CreateOrOpen);
      if (!mutex_) RaiseOSError("TvxSharedMemoryDictionary", errno);
      continue;
    }
    if (!section_ || !vxos::NamedIsCurrent(section_)) {
      vxos::NamedClose(section_);
      view_ = nullptr;
      section_ = vxos::SectionOpen(sdBaseName() + "_SharedMemory", vxtmRegistrySize, vxos::TNamedOpen::CreateOrOpen);
      if (!section_) {
        const int e = errno;
        vxos::NamedMutexRelease(mutex_);
        RaiseOSError("TvxSharedMemoryDictionary", e);
      }
      view_ = vxos::SectionView(section_);
    }
    return;
  }
}

void TvxSharedMemoryDictionary::sdUnlock() {
  if (!vxos::NamedMutexRelease(mutex_)) RaiseOSError("TvxSharedMemoryDictionary", errno);
}

namespace {
struct TRegistryHold {
  explicit TRegistryHold(std::function<void()> unlock) : unlock_(std::move(unlock)) {}
  ~TRegistryHold() noexcept(false) {
    if (std::uncaught_exceptions() == 0) unlock_();
    else try {
        unlock_();
      } catch (...) {
      }
  }
  std::function<void()> unlock_;
};
}  // namespace

void TvxSharedMemoryDictionary::sdRemove(const std::string& name, const TvxGuid& identifier) {
  for (uint32_t i = 0; i < vxtmRegistryEntries; ++i) {
    uint8_t* entry = view_ + i * vxtmRegistryEntrySize;
    TvxSharedMemoryRegistryEntry e = vxtmReadRegistryEntry(entry);
    if (e.Used && strcasecmp(e.Name.c_str(), name.c_str()) == 0 && e.Name.size() == name.size() &&
        e.Identifier == identifier) {
      vxtmWriteRegistryEntry(entry, {});
      return;
    }
  }
}

void TvxSharedMemoryDictionary::sdPurge() {
  for (uint32_t i = 0; i < vxtmRegistryEntries; ++i) {
    uint8_t* entry = view_ + i * vxtmRegistryEntrySize;
    TvxSharedMemoryRegistryEntry e = vxtmReadRegistryEntry(entry);
    if (!e.Used) continue;
    bool gone = e.Name.empty() || !vxtmValidSectionName(e.Name);  // SM5
    if (!gone) {
      try {
        TvxSharedMemoryClient probe(
            "vxSharedMemoryTransport_" + std::to_string(port_) + "_" + e.Name + "_SharedMemory", false, true);
        gone = probe.IsDisconnected();
      } catch (...) {
        gone = true;
      }
    }
    if (gone) vxtmWriteRegistryEntry(entry, {});
  }
}

void TvxSharedMemoryDictionary::Add(const std::string& name, const TvxGuid& identifier, int32_t version) {
  sdLock();
  TRegistryHold hold([this] { sdUnlock(); });
  sdRemove(name, identifier);
  sdPurge();
  for (uint32_t i = 0; i < vxtmRegistryEntries; ++i) {
    uint8_t* entry = view_ + i * vxtmRegistryEntrySize;
    if (vxsr::GetU32(entry) != 0) continue;
    TvxSharedMemoryRegistryEntry e;
    e.Used = true;
    e.Name = name.substr(0, 255);
    e.Identifier = identifier;
    e.Version = version;
    vxtmWriteRegistryEntry(entry, e);
    return;
  }
  throw EvxSharedMemoryDictionaryException::CreateMsg("SharedMemoryDictionary is full");
}

void TvxSharedMemoryDictionary::Remove(const std::string& name, const TvxGuid& identifier) {
  sdLock();
  TRegistryHold hold([this] { sdUnlock(); });
  sdRemove(name, identifier);
}

void TvxSharedMemoryDictionary::Purge() {
  sdLock();
  TRegistryHold hold([this] { sdUnlock(); });
  sdPurge();
}

void TvxSharedMemoryDictionary::GetServerNames(std::vector<std::string>& list) {
  sdLock();
  TRegistryHold hold([this] { sdUnlock(); });
  sdPurge();
  for (uint32_t i = 0; i < vxtmRegistryEntries; ++i) {
    TvxSharedMemoryRegistryEntry e = vxtmReadRegistryEntry(view_ + i * vxtmRegistryEntrySize);
    if (e.Used) list.push_back(e.Name);
  }
}

void TvxSharedMemoryDictionary::SendReplies(IvxBroadcastReplyHandler* handler) {
  std::vector<TvxSharedMemoryRegistryEntry> entries;
  {
    sdLock();
    TRegistryHold hold([this] { sdUnlock(); });
    sdPurge();
    for (uint32_t i = 0; i < vxtmRegistryEntries; ++i) {
      TvxSharedMemoryRegistryEntry e = vxtmReadRegistryEntry(view_ + i * vxtmRegistryEntrySize);
      if (e.Used) entries.push_back(e);
    }
  }
  // The handler runs outside the registry mutex: it may take its own locks.
  for (const auto& e : entries) {
    TvxIntfPtr<TvxBroadcastReply> reply(new TvxBroadcastReply(e.Name, e.Identifier, e.Version));
    if (handler) handler->ReplyReceived(reply.get());
  }
}

// ---- discovery ----------------------------------------------------------------------------

class TvxSharedMemoryBroadcastListenThread : public TvxDiscoveryRoundThread {
  VX_CLASS_INFO(TvxSharedMemoryBroadcastListenThread, TvxDiscoveryRoundThread)
 public:
  TvxSharedMemoryBroadcastListenThread(TvxSharedMemoryTransport* t, IvxBroadcastReplyHandler* handler,
                                       uint32_t interval)
      : TvxDiscoveryRoundThread(TThreadPriority::tpNormal),
        handler_(handler),
        interval_(interval),
        port_(t->GetPort()) {
    SetThreadName(ThreadName(t, "TvxSharedMemoryBroadcastListenThread"));
  }

 protected:
  void InitializeThread() override { registry_.reset(new TvxSharedMemoryDictionary(port_)); }
  void FinalizeThread() override { registry_.reset(); }
  void Run() override {
    while (!GetTerminated()) {
      try {
        registry_->SendReplies(handler_.get());
      } catch (...) {
      }
      if (!WaitNextRound(interval_)) break;
    }
  }

 private:
  TvxIntfPtr<IvxBroadcastReplyHandler> handler_;
  uint32_t interval_;
  uint16_t port_;
  std::unique_ptr<TvxSharedMemoryDictionary> registry_;
};

class TvxSharedMemoryActiveBroadcast : public TvxInterfacedObject, public IvxActiveBroadcast {
  VX_CLASS_INFO(TvxSharedMemoryActiveBroadcast, TvxInterfacedObject)
 public:
  TvxSharedMemoryActiveBroadcast(TvxSharedMemoryTransport* t, IvxBroadcastReplyHandler* handler, uint32_t interval) {
    if (handler) thread_ = vxCreateThread<TvxSharedMemoryBroadcastListenThread>(t, handler, interval);
  }
  ~TvxSharedMemoryActiveBroadcast() override { Cancel(); }
  void Pause() override {
    if (thread_) thread_->Pause();
  }
  void Resume() override {
    if (thread_) thread_->Resume();
  }
  void Cancel() override {
    if (!thread_) return;
    thread_->Stop();
    thread_->Free();
    thread_ = nullptr;
  }
  int32_t QueryInterface(const TvxGuid& iid, void** obj) override { return TvxInterfacedObject::QueryInterface(iid, obj); }
  int32_t AddRef() override { return TvxInterfacedObject::AddRef(); }
  int32_t Release() override { return TvxInterfacedObject::Release(); }

 private:
  TvxSharedMemoryBroadcastListenThread* thread_ = nullptr;
};

// ---- the transport --------------------------------------------------------------------------

TvxSharedMemoryTransport::TvxSharedMemoryTransport(TvxComponentRoot* owner) : TvxBasePooledTransport(owner) {
  SetPort(16000);
}

TvxSharedMemoryTransport::~TvxSharedMemoryTransport() = default;

std::string TvxSharedMemoryTransport::smServerPrefix(const std::string& serverName) const {
  return "vxSharedMemoryTransport_" + std::to_string(GetPort()) + "_" + serverName;
}

bool TvxSharedMemoryTransport::Supported() const {
  static std::atomic<uint32_t> number{0};
  const std::string name = vxKernelObjectPrefix + "TvxSharedMemoryTransport_" + std::to_string(getpid()) + "_" +
                           std::to_string(number.fetch_add(1) + 1);
  vxos::TNamedHandle h = vxos::SectionOpen(name, vxtmSectionSize, vxos::TNamedOpen::CreateNew);
  bool ok = h != nullptr;
  vxos::NamedClose(h);
  return ok;
}

void TvxSharedMemoryTransport::btGetServerNames(std::vector<std::string>& list, uint32_t) {
  list.clear();
  TvxSharedMemoryDictionary registry(GetPort());
  registry.GetServerNames(list);
}

TvxIntfPtr<IvxActiveBroadcast> TvxSharedMemoryTransport::btStartBroadcast(IvxBroadcastReplyHandler* handler,
                                                                           uint32_t intervalMs) {
  return TvxIntfPtr<IvxActiveBroadcast>(new TvxSharedMemoryActiveBroadcast(this, handler, intervalMs));
}

TvxBaseClientConnection* TvxSharedMemoryTransport::ptCreateClientConnection() {
  return ptConnectNew(new TvxSharedMemoryClientConnection(this));
}

void TvxSharedMemoryTransport::scInitializing() {
  TvxBasePooledTransport::scInitializing();
  if (GetMode() == vxtmListen && btGetServername().empty())
    vxcError("A server name must be specified for the transport");
}

void TvxSharedMemoryTransport::scStarting() {
  if (!mutexOwner_) mutexOwner_ = vxCreateThread<TvxSharedMemoryMutexOwner>(this);
  if (GetMode() == vxtmListen) {
    TvxBasePooledTransport::scStarting();
    if (ptAccepting()) return;
    btCheckServerName();
    ptSetAccepting(true);
    try {
      ptEnsureWorker();
      listener_ = vxCreateThread<TvxSharedMemoryServerListenThread>(this);
      if (GetRespondToBroadcasts()) {
        registry_ = new TvxSharedMemoryDictionary(GetPort());
        registry_->Add(btGetServername(), btGetServerGuid(), vxEngineVersion);
      }
    } catch (...) {
      ptSetAccepting(false);
      throw;
    }
    return;
  }
  const std::string s = vxKernelObjectPrefix + smServerPrefix(btGetServername());
  guard_ = vxos::NamedMutexOpen(s + "_Mutex", vxos::TNamedOpen::OpenExisting);
  if (!guard_) vxcError(11278);
  try {
    listenWriter_ = new TvxSharedMemoryClient(smServerPrefix(btGetServername()) + "_SharedMemory", false, true);
  } catch (...) {
    vxos::NamedClose(guard_);
    vxcError(11278);
  }
  TvxBasePooledTransport::scStarting();
}

void TvxSharedMemoryTransport::scStopping() {
  ptSetAccepting(false);
  if (registry_) {
    try {
      registry_->Remove(btGetServername(), btGetServerGuid());
    } catch (...) {
    }
  }
  if (listener_) {
    listener_->Stop();
    listener_->Free();
    listener_ = nullptr;
  }
  // After the listen section went: an entry a killed server of this name
  // left is purged now, and an empty registry removed (SM6).
  delete registry_;
  registry_ = nullptr;
  TvxBasePooledTransport::scStopping();
  delete listenWriter_;
  listenWriter_ = nullptr;
  vxos::NamedClose(guard_);
  if (mutexOwner_) {
    mutexOwner_->Free();
    mutexOwner_ = nullptr;
  }
}
