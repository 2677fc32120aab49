// Pooled transport: wire format, connections, client side and listening side.
#include "vxptBasePooledTransport.h"

#include <strings.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <unordered_map>

#include "vxllBytes.h"
#include "vxllExceptions.h"
#include "vxllFormat.h"
#include "vxllGrowth.h"
#include "vxllMemory.h"
#include "vxllMemoryManager.h"
#include "vxosClock.h"
#include "vxosError.h"
#include "vxosMessages.h"
#include "vxosSync.h"
#include "vxosThreadPriority.h"

TvxCompressor* vxptCompressors[256] = {};

namespace {

// Wire fields, little-endian.
template <class T>
constexpr auto Put = &vxll::Store<T>;
template <class T>
constexpr auto Get = &vxll::Load<T>;


// Registries are process-wide; they hold wrappers that ask liveness.
struct TRT {
  TvxBaseRemoteTransport* p;
  bool IsLive() const { return !p->Closing.load() && !p->Destroying.load(); }
  bool TryAddRef() { return p->TryAddRef(); }
};
struct TRS {
  TvxBaseRemoteSession* p;
  bool IsLive() const { return !p->Failed.load(); }
  bool TryAddRef() { return p->TryAddRef(); }
};
}  // namespace

class TvxRemoteRegistry {
 public:
  uint32_t RegisterTransport(TvxBaseRemoteTransport* t) { return transports_.Register(new TRT{t}); }
  uint32_t RegisterSession(TvxBaseRemoteSession* s) { return sessions_.Register(new TRS{s}); }
  void UnregisterTransport(uint32_t h) { Drop(transports_, h); }
  void UnregisterSession(uint32_t h) { Drop(sessions_, h); }
  TvxBaseRemoteTransport* LookupTransport(uint32_t h) {
    TRT* w = transports_.Lookup(h);
    return w ? w->p : nullptr;
  }
  TvxBaseRemoteSession* LookupSession(uint32_t h) {
    TRS* w = sessions_.Lookup(h);
    return w ? w->p : nullptr;
  }

 private:
  template <class R>
  static void Drop(R& registry, uint32_t h) {
    registry.UnregisterAndFree(h);
  }
  template <class W>
  class TReg {
   public:
    uint32_t Register(W* w) {
      TvxPadlockScope scope(lock_);
      do {
        ++next_;
      } while (next_ == 0 || next_ == 0xFFFFFFFFu || map_.count(next_));
      map_[next_].reset(w);
      return next_;
    }
    void UnregisterAndFree(uint32_t h) {
      TvxPadlockScope scope(lock_);
      map_.erase(h);
    }
    W* Lookup(uint32_t h) {
      TvxPadlockScope scope(lock_);
      auto it = map_.find(h);
      // P5: an object whose last reference went is still registered until
      // its destructor runs; it is refused rather than revived.
      if (it == map_.end() || !it->second->IsLive() || !it->second->TryAddRef()) return nullptr;
      return it->second.get();
    }

   private:
    TvxPadlock lock_;
    std::unordered_map<uint32_t, std::unique_ptr<W>> map_;
    uint32_t next_ = 0;
  };
  TReg<TRT> transports_;
  TReg<TRS> sessions_;
};

static TvxRemoteRegistry& Registry() {
  static TvxRemoteRegistry* r = new TvxRemoteRegistry();  // lives as long as the process
  return *r;
}

// ---- wire format ---------------------------------------------------------------------

void vxptEncodeHeader(const TvxMessageHeader& h, uint8_t* out) {
  Put<uint32_t>(out + 0, h.TransportID);
  Put<uint32_t>(out + 4, h.SessionID);
  out[8] = h.Version;
  out[9] = static_cast<uint8_t>(h.Priority);
  Put<uint16_t>(out + 10, h.Flags);
  Put<int32_t>(out + 12, h.MessageID);
  Put<uint32_t>(out + 16, h.TotalLength);
  Put<uint32_t>(out + 20, h.PieceCount);
  Put<uint16_t>(out + 24, h.ErrorCode);
  out[26] = h.Kind;
  out[27] = h.CompressType;
  Put<uint32_t>(out + 28, h.UncompressedLength);
}

TvxMessageHeader vxptDecodeHeader(const uint8_t* in) {
  TvxMessageHeader h;
  h.TransportID = Get<uint32_t>(in + 0);
  h.SessionID = Get<uint32_t>(in + 4);
  h.Version = in[8];
  h.Priority = static_cast<int8_t>(in[9]);
  h.Flags = Get<uint16_t>(in + 10);
  h.MessageID = Get<int32_t>(in + 12);
  h.TotalLength = Get<uint32_t>(in + 16);
  h.PieceCount = Get<uint32_t>(in + 20);
  h.ErrorCode = Get<uint16_t>(in + 24);
  h.Kind = in[26];
  h.CompressType = in[27];
  h.UncompressedLength = Get<uint32_t>(in + 28);
  return h;
}

int32_t vxptCheckHeader(const TvxMessageHeader& h, uint32_t limit) {
  if (h.TotalLength < static_cast<uint32_t>(vxptHeaderSize) || h.TotalLength > std::min(limit, vxptMaxMessageLength))
    return 11276;
  return 0;
}

// ---- a message being received ----------------------------------------------------------

TvxIncomingMessage::~TvxIncomingMessage() { vxFreeMem(data_); }

bool TvxIncomingMessage::Begin(uint32_t limit) {
  Header = vxptDecodeHeader(Head);
  if (vxptCheckHeader(Header, limit) != 0) return false;  // P1, P12: before any allocation
  begun_ = true;
  have_ = 0;
  return true;
}

uint8_t* TvxIncomingMessage::Room(uint32_t& size, uint32_t need) {
  const uint32_t total = PayloadLength();
  if (capacity_ < have_ + need) {
    // P1: at most twice what arrived (or 4 KB, or what is known to be
    // there), never beyond the total.
    const uint32_t grown = std::min<uint32_t>(total, std::max({4096u, 2 * have_, have_ + need}));
    data_ = static_cast<uint8_t*>(vxReallocMem(data_, grown));
    capacity_ = grown;
  }
  size = std::min(capacity_, total) - have_;
  return data_ + have_;
}

void TvxIncomingMessage::Clear() {
  HeadHave = 0;
  have_ = 0;
  begun_ = false;
  if (capacity_ > 65536) {
    vxFreeMem(data_);
    data_ = nullptr;
    capacity_ = 0;
  }
}

bool vxptSplitErrorText(const TvxMessageHeader& h, const uint8_t*& data, int32_t& length, std::string& text,
                        bool& hasText) {
  hasText = false;
  text.clear();
  if (h.Version < 1 || !(h.Flags & 1)) return true;
  if (length < 4 || !data) return false;  // P1
  uint32_t l = Get<uint32_t>(data);
  if (l > static_cast<uint32_t>(length - 4)) return false;  // P1
  text.assign(reinterpret_cast<const char*>(data + 4), l);
  hasText = true;
  data += 4 + l;
  length -= static_cast<int32_t>(4 + l);
  return true;
}

std::string vxptTakeErrorText(int32_t errorCode, uint8_t version) {
  if (errorCode == 0 || version == 0) return {};
  auto [code, text] = EvxBaseException::GetPendingError();
  if (code != errorCode || text.empty()) return {};
  EvxBaseException::StorePendingError(0, {});
  return text;
}

const std::string& vxptCipherKey() {
  // 64 characters of code page 1252.
  static const std::string key =
      "Kpaw9zr2#t7mQ1x!e8v3Lb5&n0c6Hj2%d-f\xE9"
      "4s7g*k1u3Yq8+a5\xFC"
      "0o2Rh6=\xDF"
      "9i4\xF8";
  return key;
}

void vxptBuildLogon(TvxBlowFishRC4& cipher, const TvxLogonData& d, uint8_t* out) {
  std::memset(out, 0, vxptLogonSize);
  auto putShort = [](uint8_t* p, const std::string& s) {
    std::size_t n = std::min<std::size_t>(s.size(), 255);
    p[0] = static_cast<uint8_t>(n);
    std::memcpy(p + 1, s.data(), n);
  };
  putShort(out, d.UserName);
  putShort(out + 256, d.Password);
  Put<int32_t>(out + 512, d.Timeout);
  Put<int32_t>(out + 516, d.ClientVersion);
  TvxBlowFishBlock start = cipher.StartChainRandom();
  Put<uint32_t>(out + 520, start[0]);
  Put<uint32_t>(out + 524, start[1]);
  cipher.EncryptBuffer(out, 520);
  TvxBlowFishBytes sum = cipher.GetChecksum();
  std::memcpy(out + 528, sum.data(), 8);
}

int32_t vxptReadLogon(TvxBlowFishRC4& cipher, const uint8_t* block, int32_t length, TvxLogonData& d) {
  if (length != vxptLogonSize || !block) return 9986;  // P1
  uint8_t b[vxptLogonSize];
  std::memcpy(b, block, sizeof b);
  cipher.StartChain(TvxBlowFishBlock{Get<uint32_t>(b + 520), Get<uint32_t>(b + 524)});
  cipher.DecryptBuffer(b, 520);
  TvxBlowFishBytes sum = cipher.GetChecksum();
  if (std::memcmp(sum.data(), b + 528, 8) != 0) return 10036;
  d.UserName.assign(reinterpret_cast<const char*>(b + 1), b[0]);  // length byte <= 255 < 256
  d.Password.assign(reinterpret_cast<const char*>(b + 257), b[256]);
  d.Timeout = Get<int32_t>(b + 512);
  d.ClientVersion = Get<int32_t>(b + 516);
  return 0;
}

// ---- connections --------------------------------------------------------------------

void TvxBaseConnection::bcRequest(uint32_t transportId, uint32_t sessionId, int8_t priority, int32_t messageId,
                                  uint8_t kind, int32_t errorCode, uint8_t compressType, uint32_t uncompressedSize,
                                  const void* data, int32_t length, TvxReplyCallback callback, void* callbackData) {
  transport_->ptSendMessage(this, transportId, sessionId, priority, messageId, kind, errorCode, compressType,
                            uncompressedSize, data, length);
  bcReceiveReply(callback, callbackData);
}

void TvxBaseConnection::bcFree() {
  int32_t expected = 0;
  if (destroying_.compare_exchange_strong(expected, 1)) {
    bcBeforeFree();
    delete this;
  }
}

void TvxBaseConnection::bcDeliver(const TvxMessageHeader& header, const uint8_t* payload, int32_t length,
                                  TvxReplyCallback callback, void* callbackData) {
  if (header.Kind != vxmkReply) {
    transport_->btDeliverReply(callback, header.MessageID, 11276, nullptr, 0, callbackData, 0);
    return;
  }
  std::string text;
  bool hasText = false;
  int32_t wire = length;
  if (!vxptSplitErrorText(header, payload, length, text, hasText)) {
    transport_->btDeliverReply(callback, header.MessageID, 11276, nullptr, 0, callbackData, 0);
    return;
  }
  if (hasText) EvxBaseException::StorePendingError(header.ErrorCode, text);
  if (length <= 0) {
    transport_->btDeliverReply(callback, header.MessageID, header.ErrorCode, nullptr, 0, callbackData, 0);
    return;
  }
  if (header.UncompressedLength != 0 && header.CompressType != 0) {
    TvxCompressor* c = vxptCompressors[header.CompressType];
    if (!c || !c->Decompress || header.UncompressedLength > vxptMaxMessageLength)
      transport_->vxcErrorFmt("Unknown CompressType \"%d\"", header.CompressType);
    std::vector<uint8_t> out(header.UncompressedLength);
    c->Decompress(payload, out.data(), length, static_cast<int32_t>(out.size()));
    transport_->btDeliverReply(callback, header.MessageID, header.ErrorCode, out.data(),
                               static_cast<int32_t>(out.size()), callbackData, wire);
    return;
  }
  transport_->btDeliverReply(callback, header.MessageID, header.ErrorCode, payload, length, callbackData, wire);
}

void TvxBaseConnection::bcDeliverMessage(const TvxMessageHeader& header, const uint8_t* message,
                                         TvxReplyCallback callback, void* callbackData) {
  int32_t n = static_cast<int32_t>(header.TotalLength) - vxptHeaderSize;
  bcDeliver(header, n > 0 ? message + vxptHeaderSize : nullptr, n, callback, callbackData);
}

int32_t TvxBaseConnection::bcPayloadInto(const TvxMessageHeader& header, const uint8_t* message, void* buffer,
                                         int32_t size) {
  int32_t n = static_cast<int32_t>(header.TotalLength) - vxptHeaderSize;
  if (buffer && size > 0 && n > 0)
    std::memcpy(buffer, message + vxptHeaderSize, static_cast<std::size_t>(std::min(n, size)));
  return n;
}

TvxBaseClientConnection::TvxBaseClientConnection(TvxBasePooledTransport* transport) : TvxBaseConnection(transport) {}

TvxBaseClientConnection::~TvxBaseClientConnection() {
  TvxBasePooledTransport* t = bcTransport();
  TvxPadlockScope scope(t->clientLock_);
  auto& v = t->clients_;
  v.erase(std::remove(v.begin(), v.end(), this), v.end());
}

void TvxBaseClientConnection::bcRelease() { bcTransport()->idle_.Push(this); }

TvxBaseClientConnection* TvxBasePooledTransport::ptConnectNew(TvxBaseClientConnection* c) {
  try {
    c->bccConnect();
  } catch (...) {
    c->bcFree();
    throw;
  }
  return c;
}

TvxAdmissionTicket::~TvxAdmissionTicket() {
  if (!taken_ && kind_ != TvxAdmission::Drop) transport_->ptReleasePlace(kind_);
}

TvxBaseServerConnection::TvxBaseServerConnection(TvxBasePooledTransport* transport, TvxAdmissionTicket& ticket)
    : TvxBaseConnection(transport), admission_(ticket.Kind()) {
  // P12: the time to log on runs from now; a refused connection is kept
  // only as long as its refusal takes to be read.
  const uint32_t wait = admission_ == TvxAdmission::Refuse
                            ? std::min(vxptRefusalLinger, transport->logonTimeout_ ? transport->logonTimeout_ : ~0u)
                            : transport->logonTimeout_;
  if (wait != 0) deadline_ = vxos::TickCount64() + wait;
  TvxPadlockScope scope(transport->serverLock_);
  transport->servers_.push_back(this);
  ticket.Take();  // from here the destructor gives the place back
}

TvxBaseServerConnection::~TvxBaseServerConnection() {
  TvxBasePooledTransport* t = bcTransport();
  TvxBaseServerConnection::bscDisconnect();  // P15 (bcBeforeFree did it already)
  TvxPadlockScope scope(t->serverLock_);
  auto& v = t->servers_;
  v.erase(std::remove(v.begin(), v.end(), this), v.end());
  t->ptReleasePlace(admission_);  // P12
}

uint32_t TvxBaseServerConnection::bscMessageLimit() const {
  return remote_.load() ? bcTransport()->maxMessageSize_ : vxptLogonMessageLimit;  // P12
}

bool TvxBaseServerConnection::bscServe() {
  TvxBasePooledTransport* t = bcTransport();
  try {
    for (;;) {
      const TReadState state = bscReadAvailable();
      if (state == TReadState::Ended) break;
      if (state == TReadState::Pending) {
        // P13: from here another worker may serve it; this one touches it no more.
        if (t->ptWatchConnection(this)) return true;
        break;
      }
      const TvxMessageHeader header = message_.Header;
      t->ptDispatchMessage(this, header, message_.Payload(), static_cast<int32_t>(message_.PayloadLength()));
      if (bscIsCallback()) return true;  // handed over: the remote transport's callback list owns it now
      message_.Clear();
      // A client waits for the answer before it sends again: the channel is
      // watched at once rather than read in vain (a message already there
      // is reported at once).
      if (t->ptWatchConnection(this)) return true;
      break;
    }
  } catch (...) {
    // P13: memory short, a send that failed, a handler that raised: the end.
  }
  bscDisconnect();
  bscReleaseRef();  // the creation reference
  return false;
}

void TvxBaseServerConnection::bcBeforeFree() {
  TvxBasePooledTransport* t = bcTransport();
  // P15: its remote transport lets it go (and is dropped when nothing is left
  // of it) before the connection leaves the list the count is taken from.
  TvxBaseServerConnection::bscDisconnect();
  TvxPadlockScope scope(t->serverLock_);
  auto& v = t->servers_;
  v.erase(std::remove(v.begin(), v.end(), this), v.end());
}

void TvxBaseServerConnection::bcTouch() {
  if (TvxBaseRemoteTransport* r = remote_.load()) r->rtTouch();
}

void TvxBaseServerConnection::bscDisconnect() {
  if (TvxBaseRemoteTransport* r = remote_.exchange(nullptr)) {
    r->rtRemoveConnection(this);
    r->Release();
  }
}

void TvxBaseServerConnection::bcRelease() {
  if (!callback_.load()) return;
  TvxBaseRemoteTransport* r = remote_.load();
  if (r && !ForcedDisconnect.load() && !r->Closing.load()) {
    r->rtOfferCallback(this);
    bscReleaseRef();  // the taker's reference
    return;
  }
  bool expected = false;
  bool dropCreation = callbackDropped_.compare_exchange_strong(expected, true);
  bscReleaseRef();
  if (dropCreation) bscReleaseRef();
}

void TvxBaseServerConnection::bscMakeCallback() {
  TvxBaseRemoteTransport* r = remote_.load();
  if (!r) return;
  callback_ = true;
  r->rtOfferCallback(this);
}

void TvxBaseServerConnection::bscDropCallback() {
  if (!callback_.load()) return;
  TvxBaseRemoteTransport* r = remote_.load();
  // Only a connection resting in the list is dropped here; one that a sender
  // holds is dropped by that sender's bcRelease.
  if (r && !r->rtTakeCallback(this)) return;
  bool expected = false;
  if (callbackDropped_.compare_exchange_strong(expected, true)) bscReleaseRef();
}

void TvxBaseServerConnection::bscReleaseRef() {
  if (refCount_.fetch_sub(1) - 1 < 0) bcFree();
}

void TvxBaseServerConnection::bscAttach(TvxBaseRemoteTransport* remote) {
  deadline_ = 0;  // P12: logged on
  remote->AddRef();
  TvxBaseRemoteTransport* old = remote_.exchange(remote);
  if (old) {
    old->rtRemoveConnection(this);
    old->Release();
  }
  remote->rtAddConnection(this);
}

uint8_t TvxBaseServerConnection::bscVersion() const {
  TvxBaseRemoteTransport* r = remote_.load();
  // A refused connection writes version 1, so that its refusal carries
  // its text (P12).
  return r ? r->Version : bscRefusing() ? 1 : 0;
}

// ---- remote transports and sessions ------------------------------------------------------

TvxBaseRemoteTransport::TvxBaseRemoteTransport(TvxBasePooledTransport* transport, uint32_t interval, uint8_t version)
    : Interval(interval), Version(version), transport_(transport) {
  uint64_t now = vxos::TickCount64();
  Marker = static_cast<uint32_t>(now) | 1u;
  LastTick = now;
  callbackEvent_ = vxos::CreateEvent(false, false);
  Handle = Registry().RegisterTransport(this);
}

TvxBaseRemoteTransport::~TvxBaseRemoteTransport() {
  Marker = 0;
  Registry().UnregisterTransport(Handle);
  vxos::CloseEvent(callbackEvent_);
}

TvxBaseServerConnection* TvxBaseRemoteTransport::rtAcquireCallback(uint32_t timeoutMs) {
  waiters_.fetch_add(1);
  struct TLeave {
    std::atomic<int32_t>& w;
    ~TLeave() { w.fetch_sub(1); }
  } leave{waiters_};
  uint64_t deadline = vxos::TickCount64() + timeoutMs;
  for (;;) {
    if (Closing.load() || Destroying.load()) {
      vxos::SetEvent(callbackEvent_);  // passes the wake-up on to the next waiter
      transport_->vxcError(std::string_view("RemoteTransport is closing"));
    }
    {
      TvxPadlockScope scope(lock_);
      if (!callbacks_.empty()) {
        TvxBaseServerConnection* c = callbacks_.back();
        callbacks_.pop_back();
        c->bscAddRef();
        return c;
      }
    }
    // A client whose request connections are all gone cannot offer a new
    // callback connection before it attaches again: waiting (without limit
    // when timeoutMs is 0) would only hold the sender until the watchdog.
    if (Lost.load()) {
      vxos::SetEvent(callbackEvent_);
      throw EvxBaseException::CreateCode(15461);
    }
    uint32_t wait = vxos::Infinite;
    if (timeoutMs != 0) {
      uint64_t now = vxos::TickCount64();
      if (now >= deadline) throw EvxBaseException::CreateCode(15461);
      wait = static_cast<uint32_t>(deadline - now);
    }
    vxos::WaitForSingleObject(callbackEvent_, wait);
  }
}

void TvxBaseRemoteTransport::rtOfferCallback(TvxBaseServerConnection* connection) {
  {
    TvxPadlockScope scope(lock_);
    callbacks_.push_back(connection);
  }
  transport_->ptWatchResting(connection);  // P14
  SupportsCallbacks = true;
  vxos::SetEvent(callbackEvent_);
}

bool TvxBaseRemoteTransport::rtTakeCallback(TvxBaseServerConnection* connection) {
  TvxPadlockScope scope(lock_);
  auto it = std::find(callbacks_.begin(), callbacks_.end(), connection);
  if (it == callbacks_.end()) return false;
  callbacks_.erase(it);
  return true;
}

void TvxBaseRemoteTransport::rtTouch() {
  if (Interval > 0 || Lost.load()) LastTick = vxos::TickCount64();
}

void TvxBaseRemoteTransport::rtAddConnection(TvxBaseServerConnection* c) {
  TvxPadlockScope scope(lock_);
  if (std::find(connections_.begin(), connections_.end(), c) == connections_.end()) connections_.push_back(c);
  Lost = false;
  LastTick = vxos::TickCount64();
}

void TvxBaseRemoteTransport::rtRemoveConnection(TvxBaseServerConnection* c) {
  bool dropOwner = false;
  {
    TvxPadlockScope scope(lock_);
    auto it = std::find(connections_.begin(), connections_.end(), c);
    if (it == connections_.end()) return;
    connections_.erase(it);
    callbacks_.erase(std::remove(callbacks_.begin(), callbacks_.end(), c), callbacks_.end());
    std::size_t requestConnections = 0;
    for (auto* other : connections_)
      if (!other->bscIsCallback()) ++requestConnections;
    if (requestConnections == 0 && !Destroying.load() && !Closing.load()) {
      LastTick = vxos::TickCount64();
      Lost = true;
      dropOwner = sessions_.empty();
      vxos::SetEvent(callbackEvent_);  // senders waiting for a callback connection give up
    }
  }
  if (dropOwner) transport_->ptDropRemote(this);
}

void TvxBaseRemoteTransport::rtAddSession(TvxBaseRemoteSession* s) {
  TvxPadlockScope scope(lock_);
  sessions_.push_back(s);
}

void TvxBaseRemoteTransport::rtRemoveSession(TvxBaseRemoteSession* s) {
  TvxPadlockScope scope(lock_);
  sessions_.erase(std::remove(sessions_.begin(), sessions_.end(), s), sessions_.end());
}

void TvxBaseRemoteTransport::rtShutdown() {
  bool expected = false;
  if (!Closing.compare_exchange_strong(expected, true)) return;
  AddRef();
  std::vector<TvxBaseRemoteSession*> sessions;
  {
    TvxPadlockScope scope(lock_);
    sessions = sessions_;
    for (auto* s : sessions) s->AddRef();
  }
  for (auto it = sessions.rbegin(); it != sessions.rend(); ++it) (*it)->rsFail();
  for (int32_t i = waiters_.load() + 1; i > 0; --i) vxos::SetEvent(callbackEvent_);
  // Callback connections, then every connection: each closed while this
  // thread holds a reference on it, taken under the list lock (a connection
  // already being freed is skipped).
  for (;;) {
    TvxBaseServerConnection* c = nullptr;
    {
      TvxPadlockScope scope(lock_);
      while (!callbacks_.empty() && !c) {
        c = callbacks_.back();
        if (!c->bscTryAddRef()) {
          callbacks_.pop_back();
          c = nullptr;
        }
      }
      if (!c) break;
    }
    c->bcClose();  // takes it out of the list and drops its creation reference
    {
      TvxPadlockScope scope(lock_);
      callbacks_.erase(std::remove(callbacks_.begin(), callbacks_.end(), c), callbacks_.end());
    }
    c->bscReleaseRef();
  }
  std::vector<TvxBaseServerConnection*> held;
  {
    TvxPadlockScope scope(lock_);
    for (auto* c : connections_)
      if (c->bscTryAddRef()) held.push_back(c);
  }
  for (auto it = held.rbegin(); it != held.rend(); ++it) (*it)->bcClose();
  for (auto* c : held) c->bscReleaseRef();
  for (auto* s : sessions) {
    s->rsClose();
    s->Release();
  }
  transport_->ptDropRemote(this);
  Release();
}

int32_t TvxBaseRemoteTransport::rtLookup(uint32_t handle, TvxBaseRemoteTransport*& remote) {
  remote = Registry().LookupTransport(handle);
  return remote ? 0 : 9990;
}

void TvxBaseRemoteTransport::Release() {
  if (refCount_.fetch_sub(1) - 1 < 0) {
    Destroying = true;
    delete this;
  }
}

TvxBaseRemoteSession::TvxBaseRemoteSession(TvxBasePooledTransport* transport, TvxBaseRemoteTransport* remote,
                                           TvxSessionID sessionId)
    : SessionID(sessionId), transport_(transport), remote_(remote) {
  if (remote_) {
    remote_->AddRef();
    remote_->rtAddSession(this);
  }
  Handle = Registry().RegisterSession(this);
  TvxPadlockScope scope(transport_->sessionMapLock_);
  transport_->sessionMap_.push_back(this);
}

TvxBaseRemoteSession::~TvxBaseRemoteSession() {
  Registry().UnregisterSession(Handle);
  rsDropCallback();
  try {
    transport_->btRemoveSession(SessionID);
  } catch (...) {
  }
  if (remote_) remote_->Release();
}

int32_t TvxBaseRemoteSession::rsLookup(uint32_t handle, TvxBaseRemoteSession*& session) {
  session = Registry().LookupSession(handle);
  return session ? 0 : 9990;
}

TvxIntfPtr<TvxRemoteSessionCallback> TvxBaseRemoteSession::rsGetCallback() {
  TvxRemoteSessionCallback* disconnected = nullptr;
  TvxIntfPtr<TvxRemoteSessionCallback> out;
  {
    TvxPadlockScope scope(lock_);
    if (Failed.load() || closed_.load()) return {};
    // P9: a callback its holder disconnected has forgotten this session; the
    // session, still live, gets a new one.
    if (callback_ && !callback_->rscConnected()) {
      disconnected = callback_;
      callback_ = nullptr;
    }
    if (!callback_) {
      callback_ = new TvxRemoteSessionCallback(transport_, remote_ ? remote_->Handle : 0, Handle);
      callback_->AddRef();
    }
    out = TvxIntfPtr<TvxRemoteSessionCallback>(callback_);
  }
  if (disconnected) disconnected->Release();  // outside the padlock: its items go with it
  return out;
}

void TvxBaseRemoteSession::rsDropCallback() {
  TvxRemoteSessionCallback* cb;
  {
    TvxPadlockScope scope(lock_);
    cb = callback_;
    callback_ = nullptr;
  }
  if (!cb) return;
  try {
    cb->Disconnect();
  } catch (...) {
  }
  cb->Release();
}

void TvxBaseRemoteSession::rsFail() {
  rsDropCallback();
  bool expected = false;
  if (Failed.compare_exchange_strong(expected, true)) {
    try {
      transport_->btSessionFailed(SessionID);
    } catch (...) {
    }
  }
}

void TvxBaseRemoteSession::rsClose() {
  bool expected = false;
  if (!closed_.compare_exchange_strong(expected, true)) return;
  if (remote_) remote_->rtRemoveSession(this);
  {
    TvxPadlockScope scope(transport_->sessionMapLock_);
    auto& v = transport_->sessionMap_;
    v.erase(std::remove(v.begin(), v.end(), this), v.end());
  }
  Release();  // the owner's reference
}

void TvxBaseRemoteSession::Release() {
  if (refCount_.fetch_sub(1) - 1 < 0) delete this;
}

// ---- threads ----------------------------------------------------------------------------

namespace {
std::string ThreadName(const TvxBasePooledTransport* t, const char* threadClass) {
  return "[" + t->GetName() + ": " + t->ClassInfo().Name + "] " + threadClass;
}

// Calls the caller's reply callback at most once (T2 of vxllTransport.h).
struct TOnce {
  TvxReplyCallback Callback;
  void* Data;
  bool Called = false;
  static void Trampoline(int32_t messageId, int32_t errorCode, const void* data, int32_t length, void* self) {
    auto* o = static_cast<TOnce*>(self);
    if (o->Called) return;
    o->Called = true;
    if (o->Callback) o->Callback(messageId, errorCode, data, length, o->Data);
  }
  void Fail(int32_t messageId, int32_t code) { Trampoline(messageId, code, nullptr, 0, this); }
};

// The request being handled on this thread (listening side).
struct TCurrentRequest {
  TvxMessageHeader Header;
  TvxBaseConnection* Connection = nullptr;
  bool Answered = false;
};
thread_local TCurrentRequest* tCurrentRequest = nullptr;
}  // namespace

class TvxHeartbeatThread : public TvxInitThread {
  VX_CLASS_INFO(TvxHeartbeatThread, TvxInitThread)
 public:
  explicit TvxHeartbeatThread(TvxBasePooledTransport* t) : TvxInitThread(t->GetHeartbeatThreadPriority()), t_(t) {
    SetThreadName(ThreadName(t, "TvxHeartbeatThread"));
    stop_ = vxos::CreateEvent(true, false);
  }
  ~TvxHeartbeatThread() override { vxos::CloseEvent(stop_); }
  void Stop() {
    Terminate();
    vxos::SetEvent(stop_);
    WaitFor();
  }

 protected:
  void InitializeThread() override { t_->ptSendHeartbeat(); }
  void Run() override {
    int failures = 0;
    while (!GetTerminated()) {
      if (vxos::WaitForSingleObject(stop_, t_->GetHeartbeatInterval()) != vxos::WaitTimeout) break;
      try {
        t_->ptSendHeartbeat();
      } catch (...) {
        if (++failures > 10) break;
      }
    }
  }

 private:
  TvxBasePooledTransport* t_;
  vxos::TEventHandle stop_;
};

class TvxWatchdogThread : public TvxInitThread {
  VX_CLASS_INFO(TvxWatchdogThread, TvxInitThread)
 public:
  explicit TvxWatchdogThread(TvxBasePooledTransport* t) : TvxInitThread(t->GetWatchdogThreadPriority()), t_(t) {
    SetThreadName(ThreadName(t, "TvxWatchdogThread"));
    stop_ = vxos::CreateEvent(true, false);
  }
  ~TvxWatchdogThread() override { vxos::CloseEvent(stop_); }
  void Stop() {
    Terminate();
    vxos::SetEvent(stop_);
    WaitFor();
  }

 protected:
  void Run() override {
    int failures = 0;
    while (!GetTerminated()) {
      if (vxos::WaitForSingleObject(stop_, t_->GetWatchdogInterval()) != vxos::WaitTimeout) break;
      try {
        // No system completion port: the check runs on this thread.
        t_->ptWatchdogCheck();
      } catch (...) {
        if (++failures > 10) break;
      }
    }
  }

 private:
  TvxBasePooledTransport* t_;
  vxos::TEventHandle stop_;
};

class TvxBaseCallbackThread : public TvxInitThread {
  VX_CLASS_INFO(TvxBaseCallbackThread, TvxInitThread)
 public:
  explicit TvxBaseCallbackThread(TvxBasePooledTransport* t) : TvxInitThread(t->CallbackThreadPriority), t_(t) {
    SetThreadName(ThreadName(t, "TvxBaseCallbackThread"));
  }
  ~TvxBaseCallbackThread() override {
    if (connection_) connection_->bcFree();
  }
  void Stop() {
    Terminate();
    if (connection_) connection_->bcClose();  // wakes the blocked receive
    WaitFor();
  }

 protected:
  void InitializeThread() override {
    TvxBaseClientConnection* c = t_->ptAcquireConnection();
    try {
      t_->ptSendMessage(c, t_->ptRegisteredTransportID(), 0, 0, 0, vxmkRegisterCallback, 0, 0, 0, nullptr, 0);
      TvxMessageHeader h;
      c->bcReceiveInto(h, nullptr, 0);
      if (h.Kind != vxmkCallbackReply) t_->vxcError(11276);
      if (h.ErrorCode != 0) t_->vxcError(h.ErrorCode);
    } catch (...) {
      c->bcFree();
      throw;
    }
    connection_ = c;
  }
  void Run() override {
    while (!GetTerminated()) {
      try {
        connection_->bccReceive();
      } catch (...) {
        break;  // the channel failed or was closed
      }
    }
  }

 private:
  TvxBasePooledTransport* t_;
  TvxBaseClientConnection* connection_ = nullptr;
};

class TvxBaseServerThread : public TvxInitThread {
  VX_CLASS_INFO(TvxBaseServerThread, TvxInitThread)
 public:
  explicit TvxBaseServerThread(TvxBasePooledTransport* t) : TvxInitThread(TThreadPriority::tpNormal), t_(t) {
    SetThreadName(ThreadName(t, "TvxBaseServerThread"));
  }

 protected:
  void Run() override { t_->ptWorkerLoop(this); }

 private:
  TvxBasePooledTransport* t_;
};

// ---- the pooled transport ------------------------------------------------------------------

TvxBasePooledTransport::TvxBasePooledTransport(TvxComponentRoot* owner)
    : TvxBaseDirectTransport(owner), cipher_(vxptCipherKey()) {}

TvxBasePooledTransport::~TvxBasePooledTransport() = default;

void TvxBasePooledTransport::SetPort(uint16_t value) {
  if (value == port_) return;
  scCheckInactive();
  port_ = value;
}
void TvxBasePooledTransport::SetHeartbeatInterval(uint32_t value) {
  if (value == heartbeatInterval_) return;
  scCheckInactive();
  heartbeatInterval_ = value;
}
void TvxBasePooledTransport::SetWatchdogInterval(uint32_t value) {
  if (value == watchdogInterval_) return;
  scCheckInactive();
  watchdogInterval_ = value;
}
void TvxBasePooledTransport::SetLostConnectionTimeout(uint32_t value) {
  if (value == lostConnectionTimeout_) return;
  scCheckInactive();
  lostConnectionTimeout_ = value;
}
void TvxBasePooledTransport::SetMaxMessageSize(uint32_t value) {
  if (value == maxMessageSize_) return;
  scCheckInactive();
  if (value < vxptLogonMessageLimit || value > vxptMaxMessageLength)
    throw EvxBaseException::CreateCodeMsg(
        9986, vxFormat("MaxMessageSize %u is outside %u..%u", value, vxptLogonMessageLimit, vxptMaxMessageLength));
  maxMessageSize_ = value;
}
void TvxBasePooledTransport::SetMaxConnections(uint32_t value) {
  if (value == maxConnections_) return;
  scCheckInactive();
  maxConnections_ = value;
}
void TvxBasePooledTransport::SetLogonTimeout(uint32_t value) {
  if (value == logonTimeout_) return;
  scCheckInactive();
  logonTimeout_ = value;
}

void TvxBasePooledTransport::ptSendMessage(TvxBaseConnection* connection, uint32_t transportId, uint32_t sessionId,
                                           int8_t priority, int32_t messageId, uint8_t kind, int32_t errorCode,
                                           uint8_t compressType, uint32_t uncompressedSize, const void* data,
                                           int32_t length) {
  btSendMessageStats(static_cast<uint32_t>(std::max(length, 0)), uncompressedSize);
  connection->bcSend(transportId, sessionId, priority, messageId, kind, errorCode, compressType, uncompressedSize,
                     data, length);
}

bool TvxBasePooledTransport::ptCompress(const void* data, int32_t length, uint8_t type, std::vector<uint8_t>& out,
                                        uint32_t& uncompressed) {
  uncompressed = 0;
  if (!data || length <= 0 || static_cast<uint32_t>(length) <= CompressLimit || type == 0) return false;
  TvxCompressor* c = vxptCompressors[type];
  if (!c || !c->Compress) return false;
  out.resize((static_cast<std::size_t>(length) / 16 + 2) * 16);
  int32_t n = c->Compress(data, out.data(), length);
  if (n <= 0 || n >= length) return false;
  out.resize(static_cast<std::size_t>(n));
  uncompressed = static_cast<uint32_t>(length);
  return true;
}

// ---- client side -----------------------------------------------------------------------------

TvxBaseClientConnection* TvxBasePooledTransport::ptAcquireConnection() {
  if (void* p = idle_.Pop()) return static_cast<TvxBaseClientConnection*>(p);
  if (failed_.load()) vxcError(11276);  // P3
  uint64_t deadline = std::min<uint64_t>(vxos::TickCount64() + GetTimeout(), 0xFFFFFFFFull + vxos::TickCount64());
  TvxBaseClientConnection* c = nullptr;
  for (int attempt = 1;; ++attempt) {
    try {
      c = ptCreateClientConnection();
      break;
    } catch (...) {
      if (attempt == 1 && vxos::TickCount64() <= deadline) {
        btPause(100);
        continue;
      }
      failed_ = true;
      vxcError(registeredId_.load() == 0 ? 11278 : 11276);
    }
  }
  {
    TvxPadlockScope scope(clientLock_);
    clients_.push_back(c);
  }
  bool refused = false;
  // A listener at its connection limit answers 9486 with a text (P12): the
  // caller hears that, and the transport stays usable for the connections
  // it has.
  auto checkRefusal = [&](const TvxMessageHeader& h, const uint8_t* answer, int32_t n) {
    if (h.Kind != vxmkErrorReply || h.ErrorCode != 9486) return;
    refused = true;
    const uint8_t* data = answer;
    int32_t length = n;
    std::string text;
    bool hasText = false;
    if (vxptSplitErrorText(h, data, length, text, hasText) && hasText)
      throw EvxBaseException::CreateCodeMsg(9486, text);
    throw EvxBaseException::CreateCode(9486);
  };
  try {
    bool registered = false;
    uint8_t answer[512] = {};
    if (registeredId_.load() == 0) {
      TvxPadlockScope scope(clientLock_);  // P4
      if (registeredId_.load() == 0) {
        uint8_t payload[4];
        Put<uint32_t>(payload, heartbeatInterval_);
        ptSendMessage(c, 0, 0, 0, 0, vxmkRegisterTransport, 0, 0, 0, payload, 4);
        marker_ = 0;
        TvxMessageHeader h;
        int32_t n = c->bcReceiveInto(h, answer, sizeof answer);
        checkRefusal(h, answer, std::min<int32_t>(n, sizeof answer));
        if (h.Kind != vxmkRegistrationReply || h.ErrorCode != 0 || n != 4 || h.TransportID == 0) vxcError(11278);
        marker_ = Get<uint32_t>(answer);
        registeredId_ = h.TransportID;
        registered = true;
      }
    }
    if (!registered) {
      uint8_t payload[4];
      Put<uint32_t>(payload, marker_);
      ptSendMessage(c, registeredId_.load(), 0, 0, 0, vxmkAttachConnection, 0, 0, 0, payload, 4);
      TvxMessageHeader h;
      int32_t n = c->bcReceiveInto(h, answer, sizeof answer);
      checkRefusal(h, answer, std::min<int32_t>(n, sizeof answer));
      if (h.Kind != vxmkRegistrationReply || h.ErrorCode != 0) vxcError(11276);
    }
  } catch (...) {
    if (!refused) failed_ = true;
    c->bcFree();
    throw;
  }
  return c;
}

int32_t TvxBasePooledTransport::ptLogon(TvxBaseConnection* connection, uint32_t transportId, const TvxLogonData& logon,
                                        int32_t& serverVersion, TvxSessionID& sessionId) {
  uint8_t block[vxptLogonSize];
  {
    TvxPadlockScope scope(cipherLock_);
    vxptBuildLogon(cipher_, logon, block);
  }
  ptSendMessage(connection, transportId, 0, 0, 1, vxmkEstablishSession, 0, 0, 0, block, vxptLogonSize);
  uint8_t answer[8] = {};
  TvxMessageHeader h;
  int32_t n = connection->bcReceiveInto(h, answer, 8);
  if (h.Kind != vxmkSessionReply || h.MessageID != 1) return 11276;
  if (h.ErrorCode != 0) return h.ErrorCode;
  if (n < 8) return 11276;
  sessionId = Get<uint32_t>(answer);
  serverVersion = Get<int32_t>(answer + 4);
  return 0;
}

int32_t TvxBasePooledTransport::btEstablishSession(uint32_t transportId, const std::string& userName,
                                                   const std::string& password, int32_t timeout,
                                                   int32_t clientVersion, int32_t& serverVersion,
                                                   TvxSessionID& sessionId) {
  scCheckStarted();
  if (GetMode() == vxtmListen)
    return ptEstablishReverse(transportId, TvxLogonData{userName, password, timeout, clientVersion}, serverVersion,
                              sessionId);
  if (failed_.load()) return 11276;
  try {
    TvxBaseClientConnection* c = ptAcquireConnection();
    int32_t code;
    try {
      code = ptLogon(c, registeredId_.load(), TvxLogonData{userName, password, timeout, clientVersion}, serverVersion, sessionId);
    } catch (...) {
      c->bcFree();
      return 11276;
    }
    c->bcRelease();
    if (code == 0) {
      TvxPadlockScope scope(clientSessionLock_);
      clientSessions_.push_back(sessionId);  // P10
    }
    return code;
  } catch (...) {
    return vxConvertCurrentException();
  }
}

void TvxBasePooledTransport::btRequest(uint32_t transportId, TvxSessionID sessionId, int32_t priority,
                                       int32_t messageId, uint32_t timeout, const void* data, int32_t length,
                                       TvxReplyCallback callback, void* callbackData) {
  if (GetMode() == vxtmListen) {
    if (transportId != 0)
      return ptSendReverse(transportId, sessionId, priority, messageId, vxmkRequest, timeout, data, length, callback,
                           callbackData);
    return ptSendToClient(sessionId, priority, messageId, vxmkRequest, timeout, data, length, callback, callbackData);
  }
  TOnce once{callback, callbackData};
  if (failed_.load()) return once.Fail(messageId, 11276);  // P3
  int8_t prio = btClampPriority(priority);
  if (transportId != 0) return once.Fail(messageId, 9990);
  TvxBaseClientConnection* c;
  try {
    c = ptAcquireConnection();
  } catch (...) {
    return once.Fail(messageId, 11276);
  }
  try {
    std::vector<uint8_t> packed;
    uint32_t uncompressed = 0;
    if (ptCompress(data, length, CompressType, packed, uncompressed)) {
      data = packed.data();
      length = static_cast<int32_t>(packed.size());
    }
    c->bcRequest(registeredId_.load(), sessionId, prio, messageId, vxmkRequest, 0, CompressType, uncompressed, data,
                 length, &TOnce::Trampoline, &once);
    c->Unconfirmed = false;  // P11: the listener answered after what went before
  } catch (...) {
    c->bcFree();  // P2: a connection in an unknown state is not reused
    return once.Fail(messageId, 11276);
  }
  c->bcRelease();
  if (!once.Called) once.Fail(messageId, 11276);
}

void TvxBasePooledTransport::btPost(uint32_t transportId, TvxSessionID sessionId, int32_t priority,
                                    int32_t messageId, const void* data, int32_t length, uint32_t timeout) {
  scCheckStarted();
  if (GetMode() == vxtmListen) {
    if (transportId == 0)
      ptSendToClient(sessionId, priority, messageId, vxmkPost, timeout, data, length, nullptr, nullptr);
    else
      ptSendReverse(transportId, sessionId, priority, messageId, vxmkPost, timeout, data, length, nullptr, nullptr);
    return;
  }
  if (failed_.load()) return;
  int8_t prio = btClampPriority(priority);
  if (transportId != 0) vxcError(9990);
  TvxBaseClientConnection* c = ptAcquireConnection();
  try {
    std::vector<uint8_t> packed;
    uint32_t uncompressed = 0;
    if (ptCompress(data, length, CompressType, packed, uncompressed)) {
      data = packed.data();
      length = static_cast<int32_t>(packed.size());
    }
    ptSendMessage(c, registeredId_.load(), sessionId, prio, messageId, vxmkPost, 0, CompressType, uncompressed, data,
                  length);
    c->Unconfirmed = true;  // P11
  } catch (...) {
    c->bcFree();
    return;
  }
  c->bcRelease();
}

void TvxBasePooledTransport::btPostToSessions(int32_t priority, int32_t messageId, const void* data, int32_t length,
                                              uint32_t timeout) {
  if (failed_.load() || GetMode() != vxtmListen) return;
  std::vector<TvxSessionID> ids;
  {
    TvxPadlockScope scope(sessionMapLock_);
    for (auto* s : sessionMap_) ids.push_back(s->SessionID);
  }
  for (TvxSessionID id : ids) {
    try {
      btPost(0, id, priority, messageId, data, length, timeout);
    } catch (...) {
    }
  }
}

void TvxBasePooledTransport::btTerminateSession(uint32_t transportId, TvxSessionID sessionId, uint32_t timeout) {
  if (GetMode() == vxtmListen) {
    if (failed_.load()) return;
    TvxBaseRemoteTransport* remote = nullptr;
    if (TvxBaseRemoteTransport::rtLookup(transportId, remote) != 0) return;
    TvxBaseServerConnection* c = nullptr;
    try {
      c = remote->rtAcquireCallback(timeout);
      ptSendMessage(c, vxptReverseTransportID, sessionId, 0, 0, vxmkTerminateSession, 0, 0, 0, nullptr, 0);
      c->bcRelease();
    } catch (...) {
      if (c) {
        c->bcClose();
        c->bcRelease();
      }
    }
    remote->rtRelease();
    return;
  }
  if (GetMode() != vxtmSend) return;
  {
    TvxPadlockScope scope(clientSessionLock_);
    auto it = std::find(clientSessions_.begin(), clientSessions_.end(), sessionId);
    if (it != clientSessions_.end()) clientSessions_.erase(it);
  }
  if (failed_.load() || btGetConnectionCount() == 0) return;
  TvxBaseClientConnection* c = nullptr;
  try {
    c = ptAcquireConnection();
    ptSendMessage(c, registeredId_.load(), sessionId, 0, 0, vxmkTerminateSession, 0, 0, 0, nullptr, 0);
    c->Unconfirmed = true;  // P11
    c->bcRelease();
  } catch (...) {
    if (c) c->bcFree();
  }
}

void TvxBasePooledTransport::ptConfirmSent(TvxBaseConnection* connection) {
  if (!connection->Unconfirmed.load() || failed_.load()) return;
  connection->Unconfirmed = false;
  // An attach on a connection that is attached already changes nothing on
  // the listener and is answered (kind 11, 9990) on the same connection,
  // after every message that came before it there was dispatched.
  try {
    uint8_t payload[4];
    Put<uint32_t>(payload, marker_);
    ptSendMessage(connection, registeredId_.load(), 0, 0, 0, vxmkAttachConnection, 0, 0, 0, payload, 4);
    TvxMessageHeader answer;
    connection->bcReceiveInto(answer, nullptr, 0);
  } catch (...) {
  }
}

void TvxBasePooledTransport::ptEndClientSessions() {
  std::vector<TvxSessionID> open;
  {
    TvxPadlockScope scope(clientSessionLock_);
    open.swap(clientSessions_);
  }
  for (auto it = open.rbegin(); it != open.rend(); ++it) {
    try {
      btTerminateSession(0, *it, 0);
    } catch (...) {
    }
  }
}

int32_t TvxBasePooledTransport::btGetConnectionCount() {
  if (failed_.load()) return 0;
  if (GetMode() == vxtmListen) return ptRemoteTransportCount();
  TvxPadlockScope scope(clientLock_);
  return static_cast<int32_t>(clients_.size());
}

int32_t TvxBasePooledTransport::btIsConnected() {
  if (GetMode() == vxtmListen) return ptRemoteTransportCount();
  TvxPadlockScope scope(clientLock_);
  return clients_.empty() ? 0 : 1;
}

void TvxBasePooledTransport::ptSendHeartbeat() {
  if (GetMode() != vxtmSend) return;
  while (!failed_.load()) {
    TvxBaseClientConnection* c;
    try {
      c = ptAcquireConnection();
    } catch (...) {
      failed_ = true;
      return;
    }
    try {
      ptSendMessage(c, registeredId_.load(), 0, 0, 0, vxmkHeartbeat, 0, 0, 0, nullptr, 0);
    } catch (...) {
      c->bcFree();
      continue;
    }
    c->bcRelease();
    return;
  }
}

// ---- listening side ----------------------------------------------------------------------------

void TvxBasePooledTransport::ptQueueCompletion(uintptr_t key, uint32_t value, int32_t error) {
  {
    TvxPadlockScope scope(queueLock_);
    queue_.push_back(TItem{key, value, error});
  }
  if (poll_) poll_->Post();
}

bool TvxBasePooledTransport::ptDequeueCompletion(uintptr_t& key, uint32_t& value, int32_t& error) {
  return ptDequeueWithin(key, value, error, vxos::Infinite);
}

bool TvxBasePooledTransport::ptDequeueWithin(uintptr_t& key, uint32_t& value, int32_t& error, uint32_t timeoutMs) {
  key = 0;
  value = 0;
  error = 0;
  if (!poll_) return false;
  for (;;) {
    void* ready = nullptr;
    switch (poll_->Wait(ready, timeoutMs)) {
      case vxos::TPollEvent::Ready:
        // A watched pipe or socket end has input (P13): its worker reads it.
        key = reinterpret_cast<uintptr_t>(ready);
        value = 1;
        return true;
      case vxos::TPollEvent::Posted: {
        TvxPadlockScope scope(queueLock_);
        if (queueHead_ >= queue_.size()) continue;
        TItem item = queue_[queueHead_++];
        if (queueHead_ == queue_.size()) {
          queue_.clear();
          queueHead_ = 0;
        }
        key = item.Key;
        value = item.Value;
        error = item.Error;
        return true;
      }
      case vxos::TPollEvent::Tick: {
        bool expected = false;
        if (checkingDeadlines_.compare_exchange_strong(expected, true)) {
          try {
            ptCloseExpired(vxos::TickCount64());
          } catch (...) {
          }
          checkingDeadlines_ = false;
        }
        continue;
      }
      case vxos::TPollEvent::Timeout:
        return false;
      case vxos::TPollEvent::Failed:
        vxos::Sleep(10);  // a failed wait is not spun on
        return false;
    }
  }
}

void TvxBasePooledTransport::ptEnsureWorker() {
  if (!accepting_.load() || idleWorkers_.load() > 0) return;
  ptFreeRetiredWorkers();
  TvxPadlockScope scope(workerLock_);
  if (idleWorkers_.load() > 0) return;
  idleWorkers_.fetch_add(1);  // counted idle in advance
  try {
    vxReserveOneMore(workers_);
    workers_.push_back(vxCreateThread<TvxBaseServerThread>(this));
  } catch (...) {
    idleWorkers_.fetch_sub(1);
    throw;
  }
}

bool TvxBasePooledTransport::ptRetireWorker(TvxBaseServerThread* worker) {
  TvxPadlockScope scope(workerLock_);
  if (idleWorkers_.load() < 2) return false;  // two others stay idle
  auto it = std::find(workers_.begin(), workers_.end(), worker);
  if (it == workers_.end()) return false;  // shut-down took the list: it waits for its quit item
  vxReserveOneMore(retired_);
  workers_.erase(it);
  retired_.push_back(worker);
  return true;
}

void TvxBasePooledTransport::ptFreeRetiredWorkers() {
  std::vector<TvxBaseServerThread*> retired;
  {
    TvxPadlockScope scope(workerLock_);
    retired.swap(retired_);
  }
  for (auto* w : retired) w->Free();  // it has left its loop: this waits for its end
}

namespace {

// Takes one of `limit` places counted by `count` (0: no limit); false when
// all are taken. The count never passes the limit, not even for a moment,
// so that whoever reads it sees the bound hold (P12).
bool TakePlace(std::atomic<int32_t>& count, uint32_t limit) {
  int32_t now = count.load();
  do {
    if (limit != 0 && static_cast<uint32_t>(now) >= limit) return false;
  } while (!count.compare_exchange_weak(now, now + 1));
  return true;
}

}  // namespace

TvxAdmissionTicket TvxBasePooledTransport::ptAdmitConnection() {
  // P12: a place is taken before the connection is made, so that listen
  // threads of several addresses never admit more than the limit together.
  if (TakePlace(served_, maxConnections_)) return TvxAdmissionTicket(this, TvxAdmission::Serve);
  if (TakePlace(refusing_, vxptRefusalSlots)) return TvxAdmissionTicket(this, TvxAdmission::Refuse);
  return TvxAdmissionTicket(this, TvxAdmission::Drop);
}

void TvxBasePooledTransport::ptReleasePlace(TvxAdmission kind) {
  if (kind == TvxAdmission::Serve) served_.fetch_sub(1);
  if (kind == TvxAdmission::Refuse) refusing_.fetch_sub(1);
}

void TvxBasePooledTransport::ptServeConnection(TvxBaseServerConnection* connection) {
  // P13: a connection no worker will read is ended here, never left behind
  // for shut-down to wait for.
  try {
    try {
      ptEnsureWorker();
    } catch (...) {
      // No worker could start now: one that is running takes it, if any runs.
      TvxPadlockScope scope(workerLock_);
      if (workers_.empty()) throw;
    }
    ptQueueCompletion(reinterpret_cast<uintptr_t>(connection), 0, 0);
  } catch (...) {
    connection->bscDisconnect();
    connection->bscReleaseRef();  // the creation reference
  }
}

bool TvxBasePooledTransport::ptWatchConnection(TvxBaseServerConnection* connection) {
  const int fd = connection->bscDescriptor();
  if (!poll_ || fd < 0) return false;
  const bool first = !connection->watched_;
  connection->watched_ = true;  // before the watch: the next reader sees it
  connection->handOver_.fetch_add(1, std::memory_order_release);
  return poll_->Watch(fd, connection, first);
}

void TvxBasePooledTransport::ptWatchResting(TvxBaseServerConnection* connection) {
  const int fd = connection->bscDescriptor();
  if (!poll_ || fd < 0) return;
  bool expected = false;
  if (!connection->restWatch_.compare_exchange_strong(expected, true)) return;  // watched already
  connection->bscAddRef();  // the watch's (P14)
  const bool first = !connection->watched_;
  connection->watched_ = true;
  connection->handOver_.fetch_add(1, std::memory_order_release);
  if (!poll_->Watch(fd, connection, first)) {
    connection->restWatch_ = false;
    connection->bscReleaseRef();
  }
}

void TvxBasePooledTransport::ptRestingReady(TvxBaseServerConnection* c) {
  c->restWatch_ = false;  // the report came: an offer from now on watches it again
  TvxBaseRemoteTransport* r = c->bscRemote();
  if (r && r->rtTakeCallback(c)) {
    c->bscAddRef();  // held as a sender holds it
    // P14: input where none was asked for, or the end: the client went.
    // Nothing there means a sender read its answer meanwhile: it rests again.
    if (c->bscInputPending()) c->bcClose();
    c->bcRelease();  // back to the list, or (closed) dropped with its creation reference
  }
  c->bscReleaseRef();  // the watch's
}

void TvxBasePooledTransport::ptCloseExpired(uint64_t now) {
  std::vector<TvxBaseServerConnection*> expired;
  {
    TvxPadlockScope scope(serverLock_);
    for (auto* c : servers_) {
      const uint64_t deadline = c->deadline_.load();
      if (deadline != 0 && deadline <= now && c->bscTryAddRef()) expired.push_back(c);
    }
  }
  // P12: closing wakes its reader, which ends it.
  for (auto* c : expired) {
    c->deadline_ = 0;
    c->bcClose();
    c->bscReleaseRef();
  }
}

void TvxBasePooledTransport::ptWorkerLoop(TvxBaseServerThread* worker) {
  // An idle worker beyond the spare ones leaves after this long.
  constexpr uint32_t kRetireAfterMs = 30000;
  for (;;) {
    uintptr_t key = 0;
    uint32_t value = 0;
    int32_t error = 0;
    const bool got = ptDequeueWithin(key, value, error, kRetireAfterMs);
    idleWorkers_.fetch_sub(1);
    if (!got) {
      if (ptRetireWorker(worker)) return;
      idleWorkers_.fetch_add(1);
      continue;
    }
    if (key == 1) return;  // quit (not counted idle again)
    try {
      ptEnsureWorker();
    } catch (...) {
    }
    if (key > 3) {
      auto* c = reinterpret_cast<TvxBaseServerConnection*>(key);
      c->bscAddRef();
      c->handOver_.load(std::memory_order_acquire);  // P13: after the watcher's work
      try {
        if (c->bscIsCallback())
          ptRestingReady(c);  // P14: only a resting callback connection is watched
        else
          c->bscIoCompleted(value, error);
      } catch (...) {
      }
      c->bscReleaseRef();
    }
    idleWorkers_.fetch_add(1);
  }
}

void TvxBasePooledTransport::ptRefuse(TvxBaseServerConnection* connection, const TvxMessageHeader& header) {
  const std::string text =
      vxFormat("Too many clients: the server takes at most %u connections (MaxConnections)", maxConnections_);
  EvxBaseException::StorePendingError(9486, text);  // sent as the refusal's error text
  try {
    ptReplyError(connection, header, vxmkErrorReply, 9486);
  } catch (...) {
  }
  EvxBaseException::StorePendingError(0, {});
  connection->bscEndSending();
}

void TvxBasePooledTransport::ptReplyError(TvxBaseConnection* connection, const TvxMessageHeader& h, uint8_t kind,
                                          int32_t code, const void* data, int32_t length) {
  ptSendMessage(connection, h.TransportID, h.SessionID, h.Priority, h.MessageID, kind, code, 0, 0, data, length);
}

void TvxBasePooledTransport::ptDispatchMessage(TvxBaseConnection* connection, const TvxMessageHeader& header,
                                               const uint8_t* data, int32_t length) {
  if (GetMode() == vxtmListen && !accepting_.load()) return ptReplyError(connection, header, vxmkErrorReply, 11276);
  if (connection->bcIsServerEnd() && static_cast<TvxBaseServerConnection*>(connection)->bscRefusing())
    return ptRefuse(static_cast<TvxBaseServerConnection*>(connection), header);  // P12
  busy_.fetch_add(1);
  struct TBusy {
    std::atomic<int32_t>& b;
    ~TBusy() { b.fetch_sub(1); }
  } busy{busy_};
  if (header.Version > 1) return ptReplyError(connection, header, vxmkErrorReply, 12039);
  std::string text;
  bool hasText = false;
  if (!vxptSplitErrorText(header, data, length, text, hasText))
    return ptReplyError(connection, header, vxmkErrorReply, 11276);
  if (hasText)
    EvxBaseException::StorePendingError(header.ErrorCode, text);
  else
    EvxBaseException::StorePendingError(0, {});
  std::vector<uint8_t> unpacked;
  if (header.UncompressedLength != 0 && header.CompressType != 0) {
    TvxCompressor* c = vxptCompressors[header.CompressType];
    if (!c || !c->Decompress || header.UncompressedLength > vxptMaxMessageLength)
      vxcErrorFmt("Unknown CompressType \"%d\"", header.CompressType);
    unpacked.resize(header.UncompressedLength);
    c->Decompress(data, unpacked.data(), length, static_cast<int32_t>(unpacked.size()));
    data = unpacked.data();
    length = static_cast<int32_t>(unpacked.size());
  }
  switch (header.Kind) {
    case vxmkRequest:
    case vxmkPost:
      return ptHandleRequest(connection, header, data, length);
    case vxmkEstablishSession:
      return ptHandleEstablishSession(connection, header, data, length);
    case vxmkTerminateSession:
      return ptHandleTerminateSession(connection, header, data, length);
    case vxmkHeartbeat:
      return ptHandleHeartbeat(connection, header, data, length);
    case vxmkRegisterTransport:
      if (connection->bcIsServerEnd()) return ptHandleRegisterTransport(connection, header, data, length);
      break;
    case vxmkAttachConnection:
      if (connection->bcIsServerEnd()) return ptHandleAttachConnection(connection, header, data, length);
      break;
    case vxmkRegisterCallback:
      if (connection->bcIsServerEnd()) return ptHandleRegisterCallback(connection, header, data, length);
      break;
    default:
      break;
  }
  ptReplyError(connection, header, vxmkErrorReply, 12289);
}

void TvxBasePooledTransport::ptHandleRequest(TvxBaseConnection* connection, const TvxMessageHeader& header,
                                             const uint8_t* data, int32_t length) {
  // 1. Resolve the session (P5).
  TvxBaseRemoteTransport* remote = nullptr;
  TvxBaseRemoteSession* session = nullptr;
  int32_t code = 0;
  TvxSessionID sessionId = header.SessionID;
  if (connection->bcIsServerEnd()) {
    remote = Registry().LookupTransport(header.TransportID);
    if (remote) session = Registry().LookupSession(header.SessionID);
    if (!remote || !session || session->Remote() != remote)
      code = 9990;
    else
      sessionId = session->SessionID;
  } else if (header.TransportID == vxptReverseTransportID) {
    // A session the listener established on this client: the header names
    // its handle here.
    if (TvxBaseRemoteSession::rsLookup(header.SessionID, session) != 0 || session->Remote() ||
        session->Transport() != this)
      code = 9990;
    else
      sessionId = session->SessionID;
  } else if (header.TransportID != 0) {
    code = 9990;
  }
  struct TRefs {
    TvxBaseRemoteTransport*& r;
    TvxBaseRemoteSession*& s;
    ~TRefs() {
      if (s) s->Release();
      if (r) r->Release();
    }
  } refs{remote, session};
  if (code != 0) {
    if (header.Kind == vxmkRequest) ptReplyError(connection, header, vxmkReply, code);
    return;
  }
  // 2. The context and the thread's current request.
  TvxRequestContext context;
  context.MessageID = header.MessageID;
  context.SessionID = sessionId;
  context.ErrorCode = header.ErrorCode;
  context.Data = length > 0 ? data : nullptr;
  context.Length = length > 0 ? length : 0;
  TCurrentRequest current{header, connection, header.Kind != vxmkRequest};
  TCurrentRequest* saved = tCurrentRequest;
  tCurrentRequest = &current;
  // 3. Count it and touch the connection.
  btAddStats(0, 0, 0, 1, header.UncompressedLength ? header.UncompressedLength : header.TotalLength,
             header.TotalLength);
  connection->bcTouch();
  // 4. Run it, at the asked priority.
  int8_t prio = header.Version == 0 ? 0 : btClampPriority(header.Priority);
  int32_t oldPriority = vxos::GetThreadPriority();
  try {
    if (prio != 0) vxos::SetThreadPriority(prio);
    btProcessRequest(context);
  } catch (...) {
    vxConvertCurrentException();
    if (!current.Answered) {  // P6
      try {
        btSendReply(header.MessageID, 15521, nullptr, 0);
      } catch (...) {
      }
    }
  }
  if (prio != 0) vxos::SetThreadPriority(oldPriority);
  if (!current.Answered) {
    try {
      btSendReply(header.MessageID, 15522, nullptr, 0);
    } catch (...) {
    }
  }
  tCurrentRequest = saved;
}

void TvxBasePooledTransport::btSendReply(int32_t messageId, int32_t errorCode, const void* data, int32_t length) {
  TCurrentRequest* r = tCurrentRequest;
  if (!r) return;
  // The listeners serve from the moment they start, which is before the
  // transport's own start has finished: a reply then is in order.
  if (GetTransition() != vxstStarting) scCheckStarted();
  if (r->Header.Kind == vxmkPost) return;
  if (r->Answered) vxcError(9990);  // P6
  r->Answered = true;
  std::vector<uint8_t> packed;
  uint32_t uncompressed = 0;
  if (ptCompress(data, length, r->Header.CompressType, packed, uncompressed)) {
    data = packed.data();
    length = static_cast<int32_t>(packed.size());
  }
  ptSendMessage(r->Connection, r->Header.TransportID, r->Header.SessionID, r->Header.Priority, messageId, vxmkReply,
                errorCode, r->Header.CompressType, uncompressed, data, length);
}

void TvxBasePooledTransport::ptHandleRegisterTransport(TvxBaseConnection* connection, const TvxMessageHeader& header,
                                                       const uint8_t* data, int32_t length) {
  auto* sc = static_cast<TvxBaseServerConnection*>(connection);
  btAddStats(0, 0, 0, 1, static_cast<uint64_t>(std::max(length, 0)), 0);
  if (TvxBaseRemoteTransport* r = sc->bscRemote()) {
    TvxMessageHeader h = header;
    h.TransportID = r->Handle;
    return ptReplyError(connection, h, vxmkRegistrationReply, 9990);
  }
  uint32_t interval = (length == 4 && data) ? Get<uint32_t>(data) : 0;
  auto* remote = new TvxBaseRemoteTransport(this, interval, header.Version);
  {
    TvxPadlockScope scope(remoteLock_);
    remotes_.push_back(remote);
  }
  sc->bscAttach(remote);
  sc->bcTouch();
  TvxMessageHeader h = header;
  h.TransportID = remote->Handle;
  uint8_t marker[4];
  Put<uint32_t>(marker, remote->Marker);
  ptReplyError(connection, h, vxmkRegistrationReply, 0, marker, 4);
}

void TvxBasePooledTransport::ptHandleAttachConnection(TvxBaseConnection* connection, const TvxMessageHeader& header,
                                                      const uint8_t* data, int32_t length) {
  auto* sc = static_cast<TvxBaseServerConnection*>(connection);
  int32_t code = 0;
  if (sc->bscRemote()) {
    code = 9990;
  } else {
    TvxBaseRemoteTransport* r = Registry().LookupTransport(header.TransportID);
    if (!r || (length == 4 && data && Get<uint32_t>(data) != r->Marker))
      code = 9990;
    else
      sc->bscAttach(r);
    if (r) r->Release();
  }
  ptReplyError(connection, header, vxmkRegistrationReply, code);
}

void TvxBasePooledTransport::ptHandleEstablishSession(TvxBaseConnection* connection, const TvxMessageHeader& header,
                                                      const uint8_t* data, int32_t length) {
  TvxBaseRemoteTransport* remote = nullptr;
  bool ok = header.MessageID == 1 && length == vxptLogonSize;
  if (connection->bcIsServerEnd()) {
    remote = Registry().LookupTransport(header.TransportID);
    ok = ok && remote && static_cast<TvxBaseServerConnection*>(connection)->bscRemote() == remote;
  } else {
    // The listener establishing a session on this client.
    ok = ok && (header.TransportID == 0 || header.TransportID == vxptReverseTransportID);
  }
  struct TRef {
    TvxBaseRemoteTransport*& r;
    ~TRef() {
      if (r) r->Release();
    }
  } ref{remote};
  if (!ok) return ptReplyError(connection, header, vxmkSessionReply, 9986);
  TvxLogonData logon;
  int32_t code;
  {
    TvxPadlockScope scope(cipherLock_);
    code = vxptReadLogon(cipher_, data, length, logon);
  }
  if (code != 0) return ptReplyError(connection, header, vxmkSessionReply, code);
  TvxSessionID sessionId = 0;
  int32_t serverVersion = 0;
  code = btAddSession(logon.UserName, logon.Password, connection->bcGetDescription(), logon.Timeout,
                      logon.ClientVersion, sessionId, serverVersion);
  if (code != 0) return ptReplyError(connection, header, vxmkSessionReply, code);
  auto* session = new TvxBaseRemoteSession(this, remote, sessionId);
  uint8_t answer[8];
  Put<uint32_t>(answer, session->Handle);
  Put<int32_t>(answer + 4, serverVersion);
  TvxMessageHeader h = header;
  h.SessionID = session->Handle;
  ptReplyError(connection, h, vxmkSessionReply, 0, answer, 8);
}

void TvxBasePooledTransport::ptHandleTerminateSession(TvxBaseConnection* connection, const TvxMessageHeader& header,
                                                      const uint8_t*, int32_t) {
  if (!connection->bcIsServerEnd()) {
    TvxBaseRemoteSession* session = nullptr;
    if (header.TransportID != vxptReverseTransportID ||
        TvxBaseRemoteSession::rsLookup(header.SessionID, session) != 0)
      return;
    if (!session->Remote() && session->Transport() == this) session->rsClose();
    session->rsRelease();
    return;
  }
  TvxBaseRemoteTransport* remote = Registry().LookupTransport(header.TransportID);
  if (!remote) return;
  TvxBaseRemoteSession* session = Registry().LookupSession(header.SessionID);
  if (session && session->Remote() == remote) session->rsClose();
  if (session) session->Release();
  remote->Release();
}

void TvxBasePooledTransport::ptHandleRegisterCallback(TvxBaseConnection* connection, const TvxMessageHeader& header,
                                                      const uint8_t*, int32_t) {
  auto* sc = static_cast<TvxBaseServerConnection*>(connection);
  TvxBaseRemoteTransport* r = Registry().LookupTransport(header.TransportID);
  bool ok = r && sc->bscRemote() == r && !sc->bscIsCallback();
  if (r) r->Release();
  if (!ok) return ptReplyError(connection, header, vxmkCallbackReply, 9986);
  sc->bscMakeCallback();
  ptReplyError(connection, header, vxmkCallbackReply, 0);
}

TvxBaseRemoteSession* TvxBasePooledTransport::ptFindSession(TvxSessionID sessionId) {
  TvxPadlockScope scope(sessionMapLock_);
  for (auto* s : sessionMap_)
    if (s->SessionID == sessionId && !s->Failed.load()) {
      s->AddRef();
      return s;
    }
  return nullptr;
}

void TvxBasePooledTransport::ptSendToClient(TvxSessionID sessionId, int32_t priority, int32_t messageId, uint8_t kind,
                                            uint32_t timeout, const void* data, int32_t length,
                                            TvxReplyCallback callback, void* callbackData) {
  TvxBaseRemoteSession* session = ptFindSession(sessionId);
  if (!session) return;  // no such client: the caller's preset result stays
  try {
    ptSendToSession(session, priority, messageId, kind, timeout, data, length, callback, callbackData);
  } catch (...) {
    session->Release();
    throw;
  }
  session->Release();
}

void TvxBasePooledTransport::ptSendToSession(TvxBaseRemoteSession* session, int32_t priority, int32_t messageId,
                                             uint8_t kind, uint32_t timeout, const void* data, int32_t length,
                                             TvxReplyCallback callback, void* callbackData) {
  TvxBaseRemoteTransport* remote = session->Remote();
  if (!remote) return;  // a session of this process as a client: nothing to send over
  ptSendOverCallback(remote, 0, session->Handle, priority, messageId, kind, timeout, data, length, callback,
                     callbackData);
}

void TvxBasePooledTransport::ptSendReverse(uint32_t transportId, TvxSessionID sessionId, int32_t priority,
                                           int32_t messageId, uint8_t kind, uint32_t timeout, const void* data,
                                           int32_t length, TvxReplyCallback callback, void* callbackData) {
  TvxBaseRemoteTransport* remote = nullptr;
  if (TvxBaseRemoteTransport::rtLookup(transportId, remote) != 0) return;  // the caller's preset result stays
  try {
    ptSendOverCallback(remote, vxptReverseTransportID, sessionId, priority, messageId, kind, timeout, data, length,
                       callback, callbackData);
  } catch (...) {
    remote->rtRelease();
    throw;
  }
  remote->rtRelease();
}

int32_t TvxBasePooledTransport::ptEstablishReverse(uint32_t transportId, const TvxLogonData& logon,
                                                   int32_t& serverVersion, TvxSessionID& sessionId) {
  TvxBaseRemoteTransport* remote = nullptr;
  if (TvxBaseRemoteTransport::rtLookup(transportId, remote) != 0) return 9990;
  int32_t code = 11276;
  TvxBaseServerConnection* c = nullptr;
  try {
    if (remote->SupportsCallbacks.load()) {
      c = remote->rtAcquireCallback(static_cast<uint32_t>(std::max(logon.Timeout, 0)));
      code = ptLogon(c, vxptReverseTransportID, logon, serverVersion, sessionId);
      c->bcRelease();
      c = nullptr;
    }
  } catch (...) {
    if (c) {
      c->bcClose();
      c->bcRelease();
    }
    code = 11276;
  }
  remote->rtRelease();
  return code;
}

void TvxBasePooledTransport::ptSendOverCallback(TvxBaseRemoteTransport* remote, uint32_t transportId,
                                                uint32_t sessionId, int32_t priority, int32_t messageId, uint8_t kind,
                                                uint32_t timeout, const void* data, int32_t length,
                                                TvxReplyCallback callback, void* callbackData) {
  TOnce once{callback, callbackData};
  uint32_t handle = sessionId;
  TvxBaseServerConnection* c = nullptr;
  try {
    if (!remote->SupportsCallbacks.load()) vxcError(11276);
    c = remote->rtAcquireCallback(timeout);
    std::vector<uint8_t> packed;
    uint32_t uncompressed = 0;
    if (ptCompress(data, length, CompressType, packed, uncompressed)) {
      data = packed.data();
      length = static_cast<int32_t>(packed.size());
    }
    int8_t prio = btClampPriority(priority);
    if (kind == vxmkRequest)
      c->bcRequest(transportId, handle, prio, messageId, kind, 0, CompressType, uncompressed, data, length,
                   &TOnce::Trampoline, &once);
    else
      ptSendMessage(c, transportId, handle, prio, messageId, kind, 0, CompressType, uncompressed, data, length);
    c->bcRelease();
  } catch (...) {
    if (c) {
      c->bcClose();
      c->bcRelease();
    }
  }
  if (kind == vxmkRequest && !once.Called) once.Fail(messageId, 11276);  // T2
}

void TvxBasePooledTransport::btGetSessionCallback(TvxIntfPtr<IvxSessionCallback>& callback) {
  callback.reset();
  TCurrentRequest* r = tCurrentRequest;
  if (!r || !r->Connection || !r->Connection->bcIsServerEnd()) return;
  TvxBaseRemoteSession* session = nullptr;
  if (TvxBaseRemoteSession::rsLookup(r->Header.SessionID, session) != 0) return;
  if (session->Transport() == this) {
    TvxIntfPtr<TvxRemoteSessionCallback> own = session->rsGetCallback();
    if (own) callback = TvxIntfPtr<IvxSessionCallback>(static_cast<IvxInternalSessionCallback*>(own.get()));
  }
  session->rsRelease();
}

// ---- session callbacks ------------------------------------------------------------------

TvxRemoteSessionCallback::TvxRemoteSessionCallback(TvxBasePooledTransport* transport, uint32_t remoteHandle,
                                                   uint32_t sessionHandle)
    : CreationTick(vxos::TickCount64()), transport_(transport), remoteHandle_(remoteHandle),
      sessionHandle_(sessionHandle) {}

TvxRemoteSessionCallback::~TvxRemoteSessionCallback() {
  if (items_) {
    for (int i = 0; i < items_->Count(); ++i)
      if (auto* item = static_cast<IvxUnknown*>(items_->GetObject(i))) item->Release();
  }
  delete notifications_;  // notifies whoever is still registered
}

bool TvxRemoteSessionCallback::ioGetInterface(const TvxGuid& iid, void** obj) {
  if (iid == IID_IvxSessionCallback || iid == IID_IvxInternalSessionCallback) {
    *obj = static_cast<IvxInternalSessionCallback*>(this);
    return true;
  }
  if (iid == IID_IvxSessionCallbackRequests) {
    *obj = static_cast<IvxSessionCallbackRequests*>(this);
    return true;
  }
  if (iid == IID_IvxSessionCallbackItems) {
    *obj = static_cast<IvxSessionCallbackItems*>(this);
    return true;
  }
  if (iid == IID_IvxSessionNotifications) {
    TvxPadlockScope scope(lock_);
    if (!notifications_) notifications_ = new TvxSessionNotifications(static_cast<TvxInterfacedObject*>(this));
    *obj = static_cast<IvxSessionNotifications*>(notifications_);
    return true;
  }
  return false;
}

bool TvxRemoteSessionCallback::rscConnected() {
  TvxPadlockScope scope(lock_);
  return sessionHandle_ != 0;
}

TvxBaseRemoteSession* TvxRemoteSessionCallback::rscAcquire() {
  uint32_t remoteHandle, sessionHandle;
  {
    TvxPadlockScope scope(lock_);
    remoteHandle = remoteHandle_;
    sessionHandle = sessionHandle_;
  }
  if (remoteHandle == 0 || sessionHandle == 0) return nullptr;
  TvxBaseRemoteTransport* remote = nullptr;
  if (TvxBaseRemoteTransport::rtLookup(remoteHandle, remote) != 0) return nullptr;
  TvxBaseRemoteSession* session = nullptr;
  if (TvxBaseRemoteSession::rsLookup(sessionHandle, session) == 0 && session->Remote() != remote) {
    session->rsRelease();
    session = nullptr;
  }
  remote->rtRelease();  // the session holds its own reference on it
  return session;
}

void TvxRemoteSessionCallback::Request(int32_t priority, int32_t messageId, uint32_t timeout, const void* data,
                                       int32_t length, TvxReplyCallback replyCallback, void* callbackData) {
  TvxBaseRemoteSession* session = rscAcquire();
  if (!session) {
    if (replyCallback) replyCallback(messageId, 11276, nullptr, 0, callbackData);
    return;
  }
  try {
    transport_->ptSendToSession(session, priority, messageId, vxmkRequest, timeout, data, length, replyCallback,
                                callbackData);
  } catch (...) {
    session->rsRelease();
    throw;
  }
  session->rsRelease();
}

void TvxRemoteSessionCallback::Post(int32_t priority, int32_t messageId, const void* data, int32_t length,
                                    uint32_t timeout) {
  TvxBaseRemoteSession* session = rscAcquire();
  if (!session) return;
  try {
    transport_->ptSendToSession(session, priority, messageId, vxmkPost, timeout, data, length, nullptr, nullptr);
  } catch (...) {
  }
  session->rsRelease();
}

void TvxRemoteSessionCallback::Disconnect() {
  TvxSessionNotifications* notifications;
  {
    TvxPadlockScope scope(lock_);
    remoteHandle_ = 0;
    sessionHandle_ = 0;
    notifications = notifications_;
  }
  if (notifications) notifications->NotifyAll();
}

int32_t TvxRemoteSessionCallback::rscRequest(int32_t priority, int32_t messageId, uint32_t timeout, const void* data,
                                             int32_t length, TvxReplyTarget& target) {
  target.ExpectedMessageID = messageId;
  Request(priority, messageId, timeout, data, length, &vxGenericReplyCallback, &target);
  return target.Result;
}

int32_t TvxRemoteSessionCallback::RequestTo(int32_t priority, int32_t messageId, uint32_t timeout, const void* data,
                                            int32_t length, void*& reply, int32_t& replyLength) {
  reply = nullptr;
  replyLength = 0;
  TvxReplyTarget target;
  target.Mode = 0;
  target.Variable = &reply;
  target.LengthOut = &replyLength;
  return rscRequest(priority, messageId, timeout, data, length, target);
}

int32_t TvxRemoteSessionCallback::RequestWith(int32_t priority, int32_t messageId, uint32_t timeout, const void* data,
                                              int32_t length, TvxStream* reply, bool append) {
  TvxReplyTarget target;
  target.Mode = append ? 2 : 1;
  target.Variable = &reply;
  return rscRequest(priority, messageId, timeout, data, length, target);
}

void TvxRemoteSessionCallback::PostTo(int32_t priority, int32_t messageId, const void* data, int32_t length,
                                      uint32_t timeout) {
  Post(priority, messageId, data, length, timeout);
}

TvxIntfPtr<IvxUnknown> TvxRemoteSessionCallback::ItemGetOrAdd(const std::string& name, IvxUnknown* item,
                                                              bool& found) {
  TvxPadlockScope scope(lock_);
  if (!items_) items_ = std::make_unique<TvxFastStringListIC>(vxos::TDuplicates::dupError);
  int index = 0;
  found = items_->Find(name, index);
  if (found) return TvxIntfPtr<IvxUnknown>(static_cast<IvxUnknown*>(items_->GetObject(index)));
  items_->AddObject(name, item);
  if (item) item->AddRef();  // the list's reference
  return TvxIntfPtr<IvxUnknown>(item);
}

TvxIntfPtr<IvxUnknown> TvxRemoteSessionCallback::ItemTake(const std::string& name) {
  TvxPadlockScope scope(lock_);
  int index = 0;
  if (!items_ || !items_->Find(name, index)) return {};
  TvxIntfPtr<IvxUnknown> item(static_cast<IvxUnknown*>(items_->GetObject(index)));
  items_->Delete(index);
  if (item) item->Release();  // the list's reference, now the caller's through the pointer
  return item;
}

TvxIntfPtr<IvxUnknown> TvxRemoteSessionCallback::ItemFind(const std::string& name) {
  TvxPadlockScope scope(lock_);
  int index = 0;
  if (!items_ || !items_->Find(name, index)) return {};
  return TvxIntfPtr<IvxUnknown>(static_cast<IvxUnknown*>(items_->GetObject(index)));
}

void TvxBasePooledTransport::ptHandleHeartbeat(TvxBaseConnection* connection, const TvxMessageHeader&,
                                               const uint8_t*, int32_t) {
  connection->bcTouch();
}

void TvxBasePooledTransport::ptDropRemote(TvxBaseRemoteTransport* remote) {
  bool expected = false;
  if (!remote->OwnerDropped.compare_exchange_strong(expected, true)) return;
  {
    TvxPadlockScope scope(remoteLock_);
    remotes_.erase(std::remove(remotes_.begin(), remotes_.end(), remote), remotes_.end());
  }
  remote->Release();
}

void TvxBasePooledTransport::ptWatchdogCheck() {
  std::vector<TvxBaseRemoteTransport*> list;
  {
    TvxPadlockScope scope(remoteLock_);
    list = remotes_;
    for (auto* r : list) r->AddRef();
  }
  uint64_t now = vxos::TickCount64();
  for (auto it = list.rbegin(); it != list.rend(); ++it) {
    TvxBaseRemoteTransport* r = *it;
    bool lost = r->Lost.load();
    if (!((r->Interval == 0 && !lost) || r->Destroying.load() || r->Closing.load())) {
      uint64_t last = r->LastTick.load();
      if (last < now) {
        if (lost ? last + lostConnectionTimeout_ < now : last + 2 * r->Interval < now) r->rtShutdown();
      }
    }
  }
  for (auto* r : list) r->Release();
}

int32_t TvxBasePooledTransport::ptRemoteTransportCount() {
  TvxPadlockScope scope(remoteLock_);
  return static_cast<int32_t>(remotes_.size());
}

int32_t TvxBasePooledTransport::ptRemoteSessionCount() {
  TvxPadlockScope scope(remoteLock_);
  int32_t n = 0;
  for (auto* r : remotes_) {
    TvxPadlockScope s2(r->lock_);
    n += static_cast<int32_t>(r->sessions_.size());
  }
  return n;
}

int32_t TvxBasePooledTransport::ptServerConnectionCount() {
  TvxPadlockScope scope(serverLock_);
  return static_cast<int32_t>(servers_.size());
}

int32_t TvxBasePooledTransport::ptWorkerCount() {
  TvxPadlockScope scope(workerLock_);
  return static_cast<int32_t>(workers_.size());
}

// ---- start-up and shut-down -------------------------------------------------------------------

void TvxBasePooledTransport::scStarting() {
  failed_ = false;
  TvxBaseTransport::scStarting();
  if (GetMode() == vxtmListen) {
    // The completion queue with the ends it watches and the tick of the
    // log-on deadlines (P12, P13).
    poll_ = std::make_unique<vxos::TPollSet>();
    if (!poll_->Valid() || !poll_->SetTick(250)) {
      const int e = errno;
      poll_.reset();
      vxos::SetLastError(e);
      vxRaiseLastOSError("TvxBasePooledTransport", 11047);
    }
    if (watchdogInterval_ != 0) watchdog_ = vxCreateThread<TvxWatchdogThread>(this);
    return;
  }
  TvxBaseClientConnection* c = nullptr;
  try {
    c = ptAcquireConnection();
    for (int i = 0; i < callbackThreadCount_; ++i) callbackThreads_.push_back(vxCreateThread<TvxBaseCallbackThread>(this));
    if (heartbeatInterval_ != 0) heartbeat_ = vxCreateThread<TvxHeartbeatThread>(this);
    c->bcRelease();
  } catch (const EvxSilentAbort&) {
    if (c) c->bcFree();
  } catch (const EvxBaseException&) {
    if (c) c->bcFree();
    throw;
  } catch (...) {
    if (c) c->bcFree();
    int32_t code = vxConvertCurrentException();
    if (code == 11047 || code == 15521) code = 11278;
    vxcError(code);
  }
}

void TvxBasePooledTransport::scStopping() {
  // P7, step 1.
  accepting_ = false;
  if (heartbeat_) {
    heartbeat_->Stop();
    heartbeat_->Free();
    heartbeat_ = nullptr;
  }
  if (watchdog_) {
    watchdog_->Stop();
    watchdog_->Free();
    watchdog_ = nullptr;
  }
  TvxBaseTransport::scStopping();
  // 2. Remote transports.
  for (;;) {
    TvxBaseRemoteTransport* r = nullptr;
    {
      TvxPadlockScope scope(remoteLock_);
      if (remotes_.empty()) break;
      r = remotes_.back();
      r->AddRef();
    }
    r->rtShutdown();
    ptDropRemote(r);
    r->Release();
  }
  // Sessions without a remote transport (established here by a listener).
  for (;;) {
    TvxBaseRemoteSession* s = nullptr;
    {
      TvxPadlockScope scope(sessionMapLock_);
      for (auto* candidate : sessionMap_)
        if (!candidate->Remote() && candidate->TryAddRef()) {
          s = candidate;
          break;
        }
    }
    if (!s) break;
    s->rsFail();
    s->rsClose();
    s->Release();
  }
  // 3. Dispatches in progress.
  for (int i = 0; i < 50 && busy_.load() > 0; ++i) vxos::Sleep(100);
  // 4. Server connections.
  for (;;) {
    std::vector<TvxBaseServerConnection*> held;
    {
      TvxPadlockScope scope(serverLock_);
      if (servers_.empty()) break;
      for (auto* c : servers_)
        if (c->bscTryAddRef()) held.push_back(c);  // one being freed is skipped
    }
    for (auto it = held.rbegin(); it != held.rend(); ++it) (*it)->bcClose();
    for (auto* c : held) c->bscReleaseRef();
    vxos::Sleep(10);
  }
  // 5. Workers.
  std::vector<TvxBaseServerThread*> workers;
  {
    TvxPadlockScope scope(workerLock_);
    workers.swap(workers_);
  }
  for (std::size_t i = 0; i < workers.size() * 2; ++i) ptQueueCompletion(1, 0, 0);
  for (auto* w : workers) w->Free();
  ptFreeRetiredWorkers();
  {
    TvxPadlockScope scope(queueLock_);
    queue_.clear();
    queueHead_ = 0;
  }
  poll_.reset();
  idleWorkers_ = 0;
  // P10: sessions this client established and did not end are ended now,
  // while its connections still reach the listener.
  if (GetMode() == vxtmSend) ptEndClientSessions();
  // 7. Callback threads.
  for (auto it = callbackThreads_.rbegin(); it != callbackThreads_.rend(); ++it) {
    try {
      (*it)->Stop();
      (*it)->Free();
    } catch (...) {
    }
  }
  callbackThreads_.clear();
  // 8. Client connections (P11: what went unanswered is confirmed first).
  while (void* p = idle_.Pop()) {
    auto* c = static_cast<TvxBaseClientConnection*>(p);
    if (GetMode() == vxtmSend) ptConfirmSent(c);
    c->bcFree();
  }
  for (;;) {
    TvxBaseClientConnection* c = nullptr;
    {
      TvxPadlockScope scope(clientLock_);
      if (clients_.empty()) break;
      c = clients_.back();
    }
    c->bcClose();
    c->bcFree();
  }
  registeredId_ = 0;
  failed_ = false;
}

void TvxBasePooledTransport::GetStatsCaptions(std::vector<std::string>& captions) const {
  TvxBaseTransport::GetStatsCaptions(captions);
  for (const char* c : {"Local Address", "", "Connected Transports", "Open Sessions", "Messages sent",
                        "Actual bytes sent", "Uncompressed bytes sent", "Ratio sent", "Messages received",
                        "Actual bytes received", "Uncompressed bytes received", "Ratio received"})
    captions.emplace_back(c);
  captions[captions.size() - 11] = "Total " + ptGetCategoryName();
}

void TvxBasePooledTransport::GetStatsValues(std::vector<std::string>& values) const {
  TvxBaseTransport::GetStatsValues(values);
  auto* self = const_cast<TvxBasePooledTransport*>(this);
  std::vector<std::string> addresses;
  self->btGetLocalAddresses(addresses);
  std::string joined;
  for (const auto& a : addresses) joined += (joined.empty() ? "" : ", ") + a;
  values.push_back(joined);
  values.push_back(std::to_string(self->ptServerConnectionCount()));
  values.push_back(std::to_string(self->ptRemoteTransportCount()));
  values.push_back(std::to_string(self->ptRemoteSessionCount()));
  auto ratio = [](uint64_t u, uint64_t a) {
    double x = u < 2 ? 1.0 : static_cast<double>(u);
    double y = a < 2 ? 1.0 : static_cast<double>(a);
    return vxFormat("%.2f", x / y);
  };
  values.push_back(std::to_string(btGetMessagesSent()));
  values.push_back(std::to_string(btGetActualBytesSent()));
  values.push_back(std::to_string(btGetUncompressedBytesSent()));
  values.push_back(ratio(btGetUncompressedBytesSent(), btGetActualBytesSent()));
  values.push_back(std::to_string(btGetMessagesReceived()));
  values.push_back(std::to_string(btGetActualBytesReceived()));
  values.push_back(std::to_string(btGetUncompressedBytesReceived()));
  values.push_back(ratio(btGetUncompressedBytesReceived(), btGetActualBytesReceived()));
}

// ---- settings ------------------------------------------------------------------------------------

namespace {
const char* const cPriorityNames[] = {"tpIdle", "tpLowest", "tpLower", "tpNormal", "tpHigher", "tpHighest",
                                      "tpTimeCritical"};

int64_t ConfigInt(const TvxConfigValue& v, int64_t fallback) {
  if (auto* i = std::get_if<int64_t>(&v)) return *i;
  return fallback;
}
}  // namespace

std::string vxThreadPriorityName(TThreadPriority priority) {
  auto i = static_cast<std::size_t>(priority);
  return i < 7 ? cPriorityNames[i] : "tpNormal";
}

bool vxThreadPriorityFromName(const std::string& name, TThreadPriority& priority) {
  for (std::size_t i = 0; i < 7; ++i)
    if (strcasecmp(name.c_str(), cPriorityNames[i]) == 0) {
      priority = static_cast<TThreadPriority>(i);
      return true;
    }
  return false;
}

void TvxBasePooledTransport::SetCallbackThreadCount(uint8_t value) {
  if (value == callbackThreadCount_) return;
  scCheckInactiveOrStopped();
  callbackThreadCount_ = value;
}

void TvxBasePooledTransport::SetConcurrentIOCPThreads(uint8_t value) {
  if (value == concurrentThreads_) return;
  scCheckInactiveOrStopped();
  concurrentThreads_ = value;
}

void TvxBasePooledTransport::SetServerThreadPriority(TThreadPriority value) {
  if (value == serverThreadPriority_) return;
  scCheckInactive();
  serverThreadPriority_ = value;
}

void TvxBasePooledTransport::SetHeartbeatThreadPriority(TThreadPriority value) {
  if (value == heartbeatThreadPriority_) return;
  scCheckInactive();
  heartbeatThreadPriority_ = value;
}

void TvxBasePooledTransport::SetWatchdogThreadPriority(TThreadPriority value) {
  if (value == watchdogThreadPriority_) return;
  scCheckInactive();
  watchdogThreadPriority_ = value;
}

void TvxBasePooledTransport::GetConfigSettings(TvxBaseSettings& settings) const {
  TvxBaseTransport::GetConfigSettings(settings);
  settings.Add("CompressLimit").DefaultValue = int64_t{512};
  settings.Add("WatchDogInterval").DefaultValue = int64_t{10000};
  TvxBaseSetting& port = settings.Add("Port");
  port.DefaultValue = int64_t{16000};
  port.UpperBound = int64_t{0xFFFF};
  TvxBaseSetting& iocp = settings.Add("ConcurrentIOCPThreads");
  iocp.DefaultValue = int64_t{0};
  iocp.UpperBound = int64_t{1024};
  settings.Add("ServerThreadPriority").DefaultValue = std::string("tpNormal");
}

void TvxBasePooledTransport::LoadConfig(TvxBaseComponentConfiguration& config) {
  TvxBaseTransport::LoadConfig(config);
  CompressLimit = static_cast<uint32_t>(ConfigInt(config.ReadValue("CompressLimit", int64_t{CompressLimit}), CompressLimit));
  int64_t port = ConfigInt(config.ReadValue("Port", int64_t{port_}), port_);
  if (port >= 0 && port <= 0xFFFF) SetPort(static_cast<uint16_t>(port));
  int64_t iocp = ConfigInt(config.ReadValue("ConcurrentIOCPThreads", int64_t{concurrentThreads_}), concurrentThreads_);
  if (iocp >= 0 && iocp <= 255) SetConcurrentIOCPThreads(static_cast<uint8_t>(iocp));
  TvxConfigValue prio = config.ReadValue("ServerThreadPriority", vxThreadPriorityName(serverThreadPriority_));
  TThreadPriority p;
  if (auto* text = std::get_if<std::string>(&prio); text && vxThreadPriorityFromName(*text, p)) SetServerThreadPriority(p);
  int64_t wd = ConfigInt(config.ReadValue("WatchdogInterval", int64_t{watchdogInterval_}), watchdogInterval_);
  if (wd >= 0 && wd <= 0xFFFFFFFF) SetWatchdogInterval(static_cast<uint32_t>(wd));
}

void TvxBasePooledTransport::SaveConfig(TvxBaseComponentConfiguration& config) const {
  TvxBaseTransport::SaveConfig(config);
  config.WriteValue("CompressLimit", int64_t{CompressLimit});
  config.WriteValue("Port", int64_t{port_});
  config.WriteValue("ConcurrentIOCPThreads", int64_t{concurrentThreads_});
  config.WriteValue("ServerThreadPriority", vxThreadPriorityName(serverThreadPriority_));
  config.WriteValue("WatchdogInterval", int64_t{watchdogInterval_});
}

void TvxBasePooledTransport::LoadSettingsFromStream(TvxReader& reader) {
  TvxBaseTransport::LoadSettingsFromStream(reader);
  int32_t version = reader.ReadInteger();
  if (version != 1 && version != 2) throw EvxBaseException::CreateCode(15498);
  CompressLimit = static_cast<uint32_t>(reader.ReadInteger());
  if (version == 1) return;
  SetPort(static_cast<uint16_t>(reader.ReadInteger()));
  SetConcurrentIOCPThreads(static_cast<uint8_t>(reader.ReadInteger()));
  TThreadPriority p;
  if (!vxThreadPriorityFromName(reader.ReadIdent(), p)) throw EvxBaseException::CreateCode(15498);
  SetServerThreadPriority(p);
}

void TvxBasePooledTransport::SaveSettingsToStream(TvxWriter& writer) const {
  TvxBaseTransport::SaveSettingsToStream(writer);
  writer.WriteInteger(int32_t{2});
  writer.WriteInteger(static_cast<int32_t>(CompressLimit));
  writer.WriteInteger(int32_t{port_});
  writer.WriteInteger(int32_t{concurrentThreads_});
  writer.WriteIdent(vxThreadPriorityName(serverThreadPriority_));
}
