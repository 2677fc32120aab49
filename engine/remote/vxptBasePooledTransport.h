// Pooled transport: wire format, connections, client side and listening side.
//
// Every message is a 32-byte header and a payload (the header layout is in
// TvxMessageHeader). The client takes a connection from a pool for each
// exchange (request and reply, post, log-on), so a connection carries one
// exchange at a time and the reply to a request is the next message on it.
// The listener hands every received message to a pool of worker threads
// that dispatch it (ptDispatchMessage) and answer on the same connection.
//
// Invariants:
//  P1. Every reader of wire bytes checks the header's total length against
//      32 and vxptMaxMessageLength, and every count inside a payload (error
//      text length, log-on block size) against the bytes present, before it
//      allocates or reads; a violation is error 11276 (or 9986 for the
//      log-on block) or drops the connection, never a read past the data.
//  P2. A client connection is owned by one exchange between ptAcquireConnection
//      and bcRelease (or its freeing after a failure); replies never interleave.
//  P3. Once the failed flag is set every client operation fails at once
//      (11276) until the transport is closed and opened again.
//  P4. Registration (kind 10) happens once per opened transport: it is
//      serialised by the client-connection list lock with a second check.
//  P5. A remote transport or session handle is answered by a lookup only
//      while its object is registered and neither closing nor failed, and
//      the lookup takes a reference under the registry lock, so an object is
//      never freed while a looked-up handle is in use. 0 and 0xFFFFFFFF are
//      never issued.
//  P6. A kind-1 request gets exactly one answer: the handler's, else 15521
//      (it raised) or 15522 (it did not answer); a second answer raises 9990.
//  P8. A session callback touches its session only through the two handles
//      it keeps, looked up again on every call (P5); Disconnect clears them
//      under the callback's padlock, so a callback that outlives its session
//      answers 11276 (requests) or does nothing (posts) and never waits.
//  P9. btGetSessionCallback never answers a callback that was disconnected:
//      once a holder called Disconnect, the live session makes a new one on
//      the next request, so a handler never receives an object that only
//      answers 11276 for a session that still works.
//  P10. A client ends on the listener every session it established: the
//      sessions not ended by btTerminateSession get their kind 22 when the
//      client transport closes (before its connections go), so the
//      listener releases them and what they hold at once instead of after
//      LostConnectionTimeout. A client that cannot reach the listener any
//      more (failed) leaves them to the watchdog.
//  P11. A message without an answer (post, terminate session) is not lost
//      to the close that follows it: a client connection that carried one
//      since its last answered exchange makes one more exchange (an attach
//      the listener refuses, answered on the same connection after the
//      earlier messages were dispatched) before shut-down closes it, so a
//      channel closed with a reset cannot drop it.
//  P7. Shut-down stops accepting first, waits for dispatches in progress,
//      then closes server connections before the workers are told to quit.
//  P12. A listening transport is bounded by what it admits, not by what a
//      peer claims: before a connection has logged on (registered, kind 10,
//      or attached, kind 12) its messages are at most vxptLogonMessageLimit
//      bytes and it is closed LogonTimeout ms after it was accepted; after
//      log-on a message is at most MaxMessageSize bytes; a longer one ends
//      the connection before its body is read. At most MaxConnections
//      connections are served at once; the next ones are answered 9486
//      ("Too many clients.", with a text naming the limit) and closed, at
//      most vxptRefusalSlots at a time, and beyond those closed at once.
//  P13. A server end of a pipe or socket is read by one worker at a time,
//      and only while bytes are there: the worker that took its readiness
//      report (one-shot) reads and dispatches until nothing more has
//      arrived, then watches it again; an idle connection holds no thread.
//      Any end of reading (peer gone, closed, refused header, a failure
//      while reading or dispatching, memory included) ends the connection:
//      it leaves its remote transport and its creation reference goes, so
//      nothing of it is left for shut-down to wait for.
//  P14. A callback connection resting in its remote transport's list is
//      watched for input (holding a reference for the watch): a client
//      sends nothing there unasked, so input or the end of the channel
//      means the client went or broke the protocol, and the worker that
//      takes the report closes the connection if it still rests there
//      (one that a sender holds is the sender's to read).
//  P15. A server end leaves its remote transport before it leaves the
//      listener's connection list (bcBeforeFree, ahead of the destructors),
//      so a remote transport that the last connection's going drops (no
//      connection and no session left) is out of the remote-transport list
//      before ptServerConnectionCount() stops counting that connection: once
//      the count is 0, no remote transport is kept for connections that went.
//
// Lock order (outer first): client-connection list lock, then nothing;
// remote-transport list lock, then a remote transport's own lock, then the
// handle registry lock; a remote session's padlock, then its callback's
// padlock (rsGetCallback); the completion-queue lock is a leaf; the cipher
// lock is a leaf.
#pragma once
#include <sys/uio.h>

#include <atomic>
#include <cstring>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "vxllBlowfishRC4.h"
#include "vxllFastStringList.h"
#include "vxllTransport.h"
#include "vxosPoll.h"
#include "vxosSync.h"

// ---- wire format ---------------------------------------------------------------

constexpr int32_t vxptHeaderSize = 32;
// Longest message accepted from a peer (header included); longer ones are
// refused without reading them.
constexpr uint32_t vxptMaxMessageLength = 0x10000000;  // 256 MB
// Longest message a listener takes on a connection that has not logged on
// yet (registration and attach are 36 bytes) (P12).
constexpr uint32_t vxptLogonMessageLimit = 4096;
// Connections over the limit that are kept open at once to be told so (P12).
constexpr int32_t vxptRefusalSlots = 16;
// How long a refused connection is kept for its refusal to be read (ms).
constexpr uint32_t vxptRefusalLinger = 2000;
constexpr int32_t vxptLogonSize = 536;
constexpr uint32_t vxptReverseTransportID = 0xFFFFFFFFu;

enum TvxMessageKind : uint8_t {
  vxmkRequest = 1,
  vxmkReply = 2,
  vxmkPost = 3,
  vxmkRegisterTransport = 10,
  vxmkRegistrationReply = 11,
  vxmkAttachConnection = 12,
  vxmkEstablishSession = 20,
  vxmkSessionReply = 21,
  vxmkTerminateSession = 22,
  vxmkRegisterCallback = 30,
  vxmkCallbackReply = 31,
  vxmkHeartbeat = 254,
  vxmkErrorReply = 255,
};

// The 32-byte header, little-endian, field by field:
// 0 transport ID (4), 4 session ID (4), 8 version (1), 9 priority (1),
// 10 flags (2; bit 0: an error text precedes the payload), 12 message ID (4),
// 16 total length (4), 20 piece count (4), 24 error code (2), 26 kind (1),
// 27 compress type (1), 28 uncompressed length (4).
struct TvxMessageHeader {
  uint32_t TransportID = 0;
  uint32_t SessionID = 0;
  uint8_t Version = 0;
  int8_t Priority = 0;
  uint16_t Flags = 0;
  int32_t MessageID = 0;
  uint32_t TotalLength = vxptHeaderSize;
  uint32_t PieceCount = 0;
  uint16_t ErrorCode = 0;
  uint8_t Kind = 0;
  uint8_t CompressType = 0;
  uint32_t UncompressedLength = 0;
};

void vxptEncodeHeader(const TvxMessageHeader& header, uint8_t* out32);
TvxMessageHeader vxptDecodeHeader(const uint8_t* in32);
// 0 when the total length lies in 32..limit (at most vxptMaxMessageLength),
// else 11276 (P1).
int32_t vxptCheckHeader(const TvxMessageHeader& header, uint32_t limit = vxptMaxMessageLength);
// Takes the error-text block off the front of a payload when the header
// announces one (version at least 1 and flag bit 0): `data`/`length` move
// past it. False when the block is malformed (P1).
bool vxptSplitErrorText(const TvxMessageHeader& header, const uint8_t*& data, int32_t& length, std::string& text,
                        bool& hasText);
// The error-text block to send with `errorCode`: the thread's pending error
// of that code with a non-empty text, which is then cleared. Empty when none
// applies (code 0, version 0, no such text).
std::string vxptTakeErrorText(int32_t errorCode, uint8_t version);

// One message to send: the encoded header (total length and flags filled
// in, piece count 0), the error-text block when one applies (taken from the
// thread's pending error, vxptTakeErrorText) and the payload, as a gather
// list of up to four buffers; the payload is not copied.
struct TvxOutgoingMessage {
  uint8_t Header[vxptHeaderSize];
  uint8_t TextLength[4];
  std::string Text;
  iovec Buffers[4];
  int Count = 0;
  TvxMessageHeader Encoded;

  TvxOutgoingMessage(uint8_t version, uint32_t transportId, uint32_t sessionId, int8_t priority, int32_t messageId,
                     uint8_t kind, int32_t errorCode, uint8_t compressType, uint32_t uncompressedSize, const void* data, int32_t length) {
    if (length < 0 || (length > 0 && !data)) length = 0;
    TvxMessageHeader h;
    h.TransportID = transportId;
    h.SessionID = sessionId;
    h.Version = version;
    h.Priority = priority;
    h.MessageID = messageId;
    h.ErrorCode = static_cast<uint16_t>(errorCode);
    h.Kind = kind;
    h.CompressType = compressType;
    h.UncompressedLength = uncompressedSize;
    h.PieceCount = 0;
    Text = vxptTakeErrorText(errorCode, version);
    bool withText = !Text.empty();
    h.Flags = withText ? 1 : 0;
    h.TotalLength = static_cast<uint32_t>(vxptHeaderSize + (withText ? 4 + Text.size() : 0) + length);
    Encoded = h;
    vxptEncodeHeader(h, Header);
    Buffers[Count++] = iovec{Header, vxptHeaderSize};
    if (withText) {
      uint32_t n = static_cast<uint32_t>(Text.size());
      std::memcpy(TextLength, &n, 4);
      Buffers[Count++] = iovec{TextLength, 4};
      Buffers[Count++] = iovec{Text.data(), Text.size()};
    }
    if (length > 0) Buffers[Count++] = iovec{const_cast<void*>(data), static_cast<std::size_t>(length)};
  }
  void SetPieceCount(uint32_t n) {
    Encoded.PieceCount = n;
    vxptEncodeHeader(Encoded, Header);
  }
};

// One message a server end is receiving: the header, then the payload in
// memory that grows with the bytes that arrived, to at most twice them (or
// 4 KB) and never beyond what the header states (P1, P12), so that a claim
// costs nothing; it comes from the engine's allocator, whose large blocks
// go back to the system once they are not used again. One reader at a time.
class TvxIncomingMessage {
 public:
  TvxIncomingMessage() = default;
  ~TvxIncomingMessage();
  TvxIncomingMessage(const TvxIncomingMessage&) = delete;
  TvxIncomingMessage& operator=(const TvxIncomingMessage&) = delete;

  // The header's bytes as they arrive; Begin decodes and checks them.
  uint8_t Head[vxptHeaderSize] = {};
  uint32_t HeadHave = 0;
  TvxMessageHeader Header;
  // Decodes the header once its 32 bytes are in: false when its total
  // length is not in 32..limit (nothing is allocated then).
  bool Begin(uint32_t limit);
  bool Begun() const { return begun_; }
  uint32_t PayloadLength() const { return Header.TotalLength - vxptHeaderSize; }
  uint32_t PayloadHave() const { return have_; }
  bool Complete() const { return begun_ && have_ == PayloadLength(); }
  const uint8_t* Payload() const { return have_ > 0 ? data_ : nullptr; }
  // Room for the next payload bytes, at least `need` (not more than are
  // missing; a channel of pieces knows the next piece has arrived), raising
  // std::bad_alloc when memory is short; `size` receives its size.
  uint8_t* Room(uint32_t& size, uint32_t need = 1);
  void Arrived(uint32_t n) { have_ += n; }
  // Ready for the next message; memory above 64 KB is given back.
  void Clear();

 private:
  uint8_t* data_ = nullptr;
  uint32_t capacity_ = 0;
  uint32_t have_ = 0;
  bool begun_ = false;
};

class TvxBasePooledTransport;

// What a listening transport does with a new connection (P12).
enum class TvxAdmission : uint8_t {
  Serve,   // within MaxConnections
  Refuse,  // over it: its first message is answered 9486, then it is closed
  Drop,    // over it with every refusal slot taken: closed at once
};

// A place among the connections a listening transport serves or refuses,
// taken by ptAdmitConnection (P12): the connection made with it keeps it
// until it is destroyed; a ticket no connection took gives it back.
class TvxAdmissionTicket {
 public:
  TvxAdmissionTicket(TvxBasePooledTransport* transport, TvxAdmission kind) : transport_(transport), kind_(kind) {}
  ~TvxAdmissionTicket();
  TvxAdmissionTicket(const TvxAdmissionTicket&) = delete;
  TvxAdmissionTicket& operator=(const TvxAdmissionTicket&) = delete;
  TvxAdmission Kind() const { return kind_; }
  // The connection's constructor takes the place over.
  void Take() { taken_ = true; }

 private:
  TvxBasePooledTransport* transport_;
  TvxAdmission kind_;
  bool taken_ = false;
};

// Log-on block of kind 20 (536 bytes).
struct TvxLogonData {
  std::string UserName;
  std::string Password;
  int32_t Timeout = 0;
  int32_t ClientVersion = 0;
};
// The built-in key of the wire cipher.
const std::string& vxptCipherKey();
// Fills and enciphers the block (the caller holds the cipher's padlock).
void vxptBuildLogon(TvxBlowFishRC4& cipher, const TvxLogonData& data, uint8_t* out536);
// Deciphers a received block of `length` bytes: 9986 when it is not 536
// bytes, 10036 when the checksum does not match, else 0 with `data` filled.
int32_t vxptReadLogon(TvxBlowFishRC4& cipher, const uint8_t* block, int32_t length, TvxLogonData& data);

// The class library's name of a thread priority ("tpNormal") and back
// (false for an unknown name).
std::string vxThreadPriorityName(TThreadPriority priority);
bool vxThreadPriorityFromName(const std::string& name, TThreadPriority& priority);

// Compressor table (index 1..255); no compressor is registered by the
// system, entries stay empty unless an extension fills them.
struct TvxCompressor {
  int32_t (*Compress)(const void* source, void* destination, int32_t length) = nullptr;
  void (*Decompress)(const void* source, void* destination, int32_t sourceLength, int32_t destinationLength) = nullptr;
};
extern TvxCompressor* vxptCompressors[256];

class TvxBasePooledTransport;
class TvxBaseRemoteTransport;
class TvxBaseRemoteSession;

// ---- connections -----------------------------------------------------------------

class TvxBaseConnection : public TvxObject {
  VX_CLASS_INFO(TvxBaseConnection, TvxObject)
 public:
  explicit TvxBaseConnection(TvxBasePooledTransport* transport) : transport_(transport) {}
  ~TvxBaseConnection() override = default;

  virtual void bcTouch() {}
  virtual std::string bcGetDescription() { return {}; }
  virtual void bcRelease() = 0;
  // Writes one message (header, error text when one applies, payload).
  virtual void bcSend(uint32_t transportId, uint32_t sessionId, int8_t priority, int32_t messageId, uint8_t kind,
                      int32_t errorCode, uint8_t compressType, uint32_t uncompressedSize, const void* data,
                      int32_t length) = 0;
  // Blocks until one whole message arrived; copies at most `size` payload
  // bytes (the rest is read and dropped); answers the payload length.
  virtual int32_t bcReceiveInto(TvxMessageHeader& header, void* buffer, int32_t size) = 0;
  // Blocks until one message arrived and delivers it (kind other than 2 or a
  // malformed error text: 11276).
  virtual void bcReceiveReply(TvxReplyCallback callback, void* callbackData) = 0;
  virtual void bcRequest(uint32_t transportId, uint32_t sessionId, int8_t priority, int32_t messageId, uint8_t kind,
                         int32_t errorCode, uint8_t compressType, uint32_t uncompressedSize, const void* data,
                         int32_t length, TvxReplyCallback callback, void* callbackData);
  // Closes the channel at once (wakes a thread blocked on it).
  virtual void bcClose() = 0;
  // Frees the connection once (the first caller): bcBeforeFree, then delete.
  void bcFree();
  // Runs before the destructor chain (server ends leave the transport's list
  // here, so that a holder of the list lock never sees a half-destroyed one).
  virtual void bcBeforeFree() {}
  virtual bool bcIsServerEnd() const { return false; }

  TvxBasePooledTransport* bcTransport() const { return transport_; }
  std::atomic<uint8_t> ForcedDisconnect{0};
  // Client end: a message without an answer went out since the last
  // answered exchange (P11).
  std::atomic<bool> Unconfirmed{false};

 protected:
  // Delivers a received message as a reply (shared by the concrete
  // connections): checks the kind, splits the error text, decompresses.
  void bcDeliver(const TvxMessageHeader& header, const uint8_t* payload, int32_t length, TvxReplyCallback callback,
                 void* callbackData);
  // The same for a whole message as read (`message` starts with the header).
  void bcDeliverMessage(const TvxMessageHeader& header, const uint8_t* message, TvxReplyCallback callback,
                        void* callbackData);
  // From a whole message as read: copies at most `size` payload bytes into
  // `buffer` (when given) and answers the payload length.
  static int32_t bcPayloadInto(const TvxMessageHeader& header, const uint8_t* message, void* buffer, int32_t size);

 private:
  TvxBasePooledTransport* transport_;
  std::atomic<int32_t> destroying_{0};
};

class TvxBaseClientConnection : public TvxBaseConnection {
  VX_CLASS_INFO(TvxBaseClientConnection, TvxBaseConnection)
 public:
  explicit TvxBaseClientConnection(TvxBasePooledTransport* transport);
  ~TvxBaseClientConnection() override;
  void bcRelease() override;
  // Opens the channel; raises on failure.
  virtual void bccConnect() = 0;
  // Blocks until the peer pushes one message and hands it to the
  // transport's dispatcher; raises when the channel fails or was closed.
  virtual void bccReceive() = 0;
};

class TvxBaseServerConnection : public TvxBaseConnection {
  VX_CLASS_INFO(TvxBaseServerConnection, TvxBaseConnection)
 public:
  // Takes the place of `ticket` (Serve or Refuse, P12) and gives it back
  // when it is destroyed.
  TvxBaseServerConnection(TvxBasePooledTransport* transport, TvxAdmissionTicket& ticket);
  ~TvxBaseServerConnection() override;
  bool bcIsServerEnd() const override { return true; }
  void bcBeforeFree() override;
  void bcTouch() override;
  // A callback connection goes back to its remote transport's list; once
  // closed it is dropped instead.
  void bcRelease() override;
  virtual void bscDisconnect();
  // Hands the connection over as a callback connection of its remote
  // transport: its read loop ends without closing it.
  virtual void bscMakeCallback();
  bool bscIsCallback() const { return callback_.load(); }
  // Drops the creation reference of a closed callback connection (once).
  void bscDropCallback();
  virtual void bscIoCompleted(uint32_t value, int32_t error) = 0;

  void bscAddRef() { refCount_.fetch_add(1); }
  // Adds a reference unless the connection is already being freed.
  bool bscTryAddRef() {
    int32_t c = refCount_.load();
    while (c >= 0)
      if (refCount_.compare_exchange_weak(c, c + 1)) return true;
    return false;
  }
  // Drops a reference; the connection is freed when the count falls below 0.
  void bscReleaseRef();
  TvxBaseRemoteTransport* bscRemote() const { return remote_.load(); }
  void bscAttach(TvxBaseRemoteTransport* remote);
  // The version byte this end writes (the attached client's, else 0).
  uint8_t bscVersion() const;
  // The longest message this end takes now (P12): vxptLogonMessageLimit
  // until it has logged on, then the transport's MaxMessageSize.
  uint32_t bscMessageLimit() const;
  // Over the connection limit: its first message is answered 9486 (P12).
  bool bscRefusing() const { return admission_ == TvxAdmission::Refuse; }
  // The tick by which it must have logged on (0: none, or logged on).
  uint64_t bscDeadline() const { return deadline_.load(); }
  // After the refusal: sends nothing more, so that the peer reads the
  // refusal and then the end of the channel (the base does nothing).
  virtual void bscEndSending() {}
  // Reads what has arrived without waiting, dispatching each whole message,
  // then watches the channel again (P13); false when the connection ended
  // meanwhile (its creation reference is gone then). The pipe and socket
  // ends implement it with bscReadAvailable.
  bool bscServe();

 protected:
  // What a read that does not wait found (pipe and socket ends).
  enum class TReadState : uint8_t { Complete, Pending, Ended };
  // Reads on towards a whole message in `message_` without waiting.
  virtual TReadState bscReadAvailable() { return TReadState::Ended; }
  // The descriptor the transport watches for input (-1: none).
  virtual int bscDescriptor() const { return -1; }
  // Whether input or the end of the channel is there, without taking it.
  virtual bool bscInputPending() { return true; }
  std::atomic<int32_t> closing_{0};
  TvxIncomingMessage message_;

 private:
  friend class TvxBasePooledTransport;
  TvxAdmission admission_;
  std::atomic<uint64_t> deadline_{0};
  bool watched_ = false;  // the transport's poll set holds the descriptor (its holder's)
  // Changed (release) by the thread that watches the connection and read
  // (acquire) by the worker that takes its report: what the one did before
  // the watch is seen by the other (P13), whichever way the poll set orders them.
  std::atomic<uint32_t> handOver_{0};
  std::atomic<bool> restWatch_{false};  // resting callback connection watched, with a reference (P14)
  std::atomic<TvxBaseRemoteTransport*> remote_{nullptr};
  std::atomic<int32_t> refCount_{0};
  std::atomic<bool> callback_{false};
  std::atomic<bool> callbackDropped_{false};
};

// ---- listening-side objects ----------------------------------------------------------

class TvxBaseRemoteTransport : public TvxObject {
  VX_CLASS_INFO(TvxBaseRemoteTransport, TvxObject)
 public:
  TvxBaseRemoteTransport(TvxBasePooledTransport* transport, uint32_t interval, uint8_t version);
  ~TvxBaseRemoteTransport() override;

  virtual void rtTouch();
  virtual void rtShutdown();
  void rtAddConnection(TvxBaseServerConnection* connection);
  void rtRemoveConnection(TvxBaseServerConnection* connection);
  void rtAddSession(TvxBaseRemoteSession* session);
  // Takes an available callback connection (with a reference), waiting up
  // to timeoutMs (0: without limit); raises "RemoteTransport is closing"
  // or 15461.
  TvxBaseServerConnection* rtAcquireCallback(uint32_t timeoutMs);
  void rtOfferCallback(TvxBaseServerConnection* connection);
  // Takes a connection out of the callback list; false when it was not there.
  bool rtTakeCallback(TvxBaseServerConnection* connection);
  std::atomic<bool> SupportsCallbacks{false};
  void rtRemoveSession(TvxBaseRemoteSession* session);
  // The live remote transport of a handle, with a reference (P5): 0, or
  // 9990 and none. rtRelease drops the reference.
  static int32_t rtLookup(uint32_t handle, TvxBaseRemoteTransport*& remote);
  void rtRelease() { Release(); }
  void AddRef() { refCount_.fetch_add(1); }
  // Adds a reference unless the last one is already gone.
  bool TryAddRef() {
    int32_t c = refCount_.load();
    while (c >= 0)
      if (refCount_.compare_exchange_weak(c, c + 1)) return true;
    return false;
  }
  void Release();

  uint32_t Handle = 0;
  uint32_t Marker = 0;
  uint64_t Interval = 0;
  std::atomic<uint64_t> LastTick{0};
  uint8_t Version = 0;
  std::atomic<bool> Lost{false};
  std::atomic<bool> Closing{false};
  std::atomic<bool> Destroying{false};
  std::atomic<bool> OwnerDropped{false};

 private:
  friend class TvxBasePooledTransport;
  TvxBasePooledTransport* transport_;
  std::atomic<int32_t> refCount_{0};
  TvxPadlock lock_;
  std::vector<TvxBaseServerConnection*> connections_;
  std::vector<TvxBaseRemoteSession*> sessions_;
  std::vector<TvxBaseServerConnection*> callbacks_;
  vxos::TEventHandle callbackEvent_;
  std::atomic<int32_t> waiters_{0};
};

class TvxBaseRemoteSession : public TvxObject {
  VX_CLASS_INFO(TvxBaseRemoteSession, TvxObject)
 public:
  TvxBaseRemoteSession(TvxBasePooledTransport* transport, TvxBaseRemoteTransport* remote, TvxSessionID sessionId);
  ~TvxBaseRemoteSession() override;
  // Disconnects and forgets the session callback; tells the transport
  // btSessionFailed the first time.
  virtual void rsFail();
  void rsClose();
  // The live remote session of a handle, with a reference (P5): 0, or 9990
  // and none. rsRelease drops the reference.
  static int32_t rsLookup(uint32_t handle, TvxBaseRemoteSession*& session);
  void rsRelease() { Release(); }
  // The session's callback (created once, and again after a holder
  // disconnected it, P9), or none when the session failed or ended.
  TvxIntfPtr<class TvxRemoteSessionCallback> rsGetCallback();
  void AddRef() { refCount_.fetch_add(1); }
  bool TryAddRef() {
    int32_t c = refCount_.load();
    while (c >= 0)
      if (refCount_.compare_exchange_weak(c, c + 1)) return true;
    return false;
  }
  void Release();

  uint32_t Handle = 0;
  TvxSessionID SessionID = 0;
  std::atomic<bool> Failed{false};
  TvxBaseRemoteTransport* Remote() const { return remote_; }
  TvxBasePooledTransport* Transport() const { return transport_; }

 private:
  // Takes the callback out (under the padlock) and disconnects it.
  void rsDropCallback();

  TvxBasePooledTransport* transport_;
  TvxBaseRemoteTransport* remote_;
  std::atomic<int32_t> refCount_{0};
  std::atomic<bool> closed_{false};
  TvxPadlock lock_;
  class TvxRemoteSessionCallback* callback_ = nullptr;  // one reference held
};

// The object a listening handler keeps to reach one client session later
// (btGetSessionCallback). It holds the two handles, not the objects (P8).
class TvxRemoteSessionCallback : public TvxInterfacedObject,
                                 public IvxInternalSessionCallback,
                                 public IvxSessionCallbackRequests,
                                 public IvxSessionCallbackItems {
  VX_CLASS_INFO(TvxRemoteSessionCallback, TvxInterfacedObject)
 public:
  TvxRemoteSessionCallback(TvxBasePooledTransport* transport, uint32_t remoteHandle, uint32_t sessionHandle);
  ~TvxRemoteSessionCallback() override;

  int32_t QueryInterface(const TvxGuid& iid, void** obj) override { return TvxInterfacedObject::QueryInterface(iid, obj); }
  int32_t AddRef() override { return TvxInterfacedObject::AddRef(); }
  int32_t Release() override { return TvxInterfacedObject::Release(); }

  void Request(int32_t priority, int32_t messageId, uint32_t timeout, const void* data, int32_t length,
               TvxReplyCallback replyCallback, void* callbackData) override;
  void Post(int32_t priority, int32_t messageId, const void* data, int32_t length, uint32_t timeout) override;
  void Disconnect() override;

  int32_t RequestTo(int32_t priority, int32_t messageId, uint32_t timeout, const void* data, int32_t length,
                    void*& reply, int32_t& replyLength) override;
  int32_t RequestWith(int32_t priority, int32_t messageId, uint32_t timeout, const void* data, int32_t length,
                      TvxStream* reply, bool append) override;
  void PostTo(int32_t priority, int32_t messageId, const void* data, int32_t length, uint32_t timeout) override;

  TvxIntfPtr<IvxUnknown> ItemGetOrAdd(const std::string& name, IvxUnknown* item, bool& found) override;
  TvxIntfPtr<IvxUnknown> ItemTake(const std::string& name) override;
  TvxIntfPtr<IvxUnknown> ItemFind(const std::string& name) override;

  // True until Disconnect.
  bool rscConnected();
  uint64_t CreationTick = 0;

 protected:
  bool ioGetInterface(const TvxGuid& iid, void** obj) override;

 private:
  // The session of the kept handles with a reference, or none (P8).
  TvxBaseRemoteSession* rscAcquire();
  int32_t rscRequest(int32_t priority, int32_t messageId, uint32_t timeout, const void* data, int32_t length,
                     TvxReplyTarget& target);

  TvxBasePooledTransport* transport_;
  TvxPadlock lock_;
  uint32_t remoteHandle_;
  uint32_t sessionHandle_;
  std::unique_ptr<TvxFastStringListIC> items_;  // objects: IvxUnknown*, one reference each
  TvxSessionNotifications* notifications_ = nullptr;
};

// ---- discovery threads -----------------------------------------------------------------

// A discovery thread that repeats one round (send a request, answer the
// waiting clients) every interval: Pause holds it before the next round
// until as many Resume calls came, Stop wakes and ends it.
class TvxDiscoveryRoundThread : public TvxInitThread {
  VX_CLASS_INFO(TvxDiscoveryRoundThread, TvxInitThread)
 public:
  explicit TvxDiscoveryRoundThread(TThreadPriority priority) : TvxInitThread(priority) {
    go_ = vxos::CreateEvent(true, true);
    stop_ = vxos::CreateEvent(true, false);
  }
  ~TvxDiscoveryRoundThread() override {
    vxos::CloseEvent(go_);
    vxos::CloseEvent(stop_);
  }
  void Stop() {
    Terminate();
    vxos::SetEvent(go_);
    vxos::SetEvent(stop_);
    WaitFor();
  }
  void Pause() {
    if (++pause_ > 0) vxos::ResetEvent(go_);
  }
  void Resume() {
    if (--pause_ <= 0) vxos::SetEvent(go_);
  }

 protected:
  // Between two rounds: waits while paused, then the interval (cut short by
  // Stop); false when the thread is to end.
  bool WaitNextRound(uint32_t interval) {
    vxos::WaitForSingleObject(go_, vxos::Infinite);
    if (GetTerminated()) return false;
    vxos::WaitForSingleObject(stop_, interval);
    return true;
  }

 private:
  std::atomic<int32_t> pause_{0};
  vxos::TEventHandle go_;
  vxos::TEventHandle stop_;
};

// ---- the pooled transport ------------------------------------------------------------

class TvxHeartbeatThread;
class TvxWatchdogThread;
class TvxBaseServerThread;

class TvxBasePooledTransport : public TvxBaseDirectTransport {
  VX_CLASS_INFO(TvxBasePooledTransport, TvxBaseDirectTransport)
 public:
  explicit TvxBasePooledTransport(TvxComponentRoot* owner = nullptr);
  ~TvxBasePooledTransport() override;

  // Properties.
  uint16_t GetPort() const { return port_; }
  void SetPort(uint16_t value);
  uint8_t CompressType = 0;
  uint32_t CompressLimit = 512;
  uint32_t GetHeartbeatInterval() const { return heartbeatInterval_; }
  void SetHeartbeatInterval(uint32_t value);
  uint32_t GetWatchdogInterval() const { return watchdogInterval_; }
  void SetWatchdogInterval(uint32_t value);
  uint32_t GetLostConnectionTimeout() const { return lostConnectionTimeout_; }
  void SetLostConnectionTimeout(uint32_t value);
  // Kept and streamed; there is no system completion port to size here.
  uint8_t GetCallbackThreadCount() const { return callbackThreadCount_; }
  void SetCallbackThreadCount(uint8_t value);
  TThreadPriority CallbackThreadPriority = TThreadPriority::tpNormal;
  uint8_t GetConcurrentIOCPThreads() const { return concurrentThreads_; }
  void SetConcurrentIOCPThreads(uint8_t value);
  TThreadPriority GetServerThreadPriority() const { return serverThreadPriority_; }
  void SetServerThreadPriority(TThreadPriority value);
  // The priorities the heartbeat and watchdog threads start with; set while
  // inactive.
  TThreadPriority GetHeartbeatThreadPriority() const { return heartbeatThreadPriority_; }
  void SetHeartbeatThreadPriority(TThreadPriority value);
  TThreadPriority GetWatchdogThreadPriority() const { return watchdogThreadPriority_; }
  void SetWatchdogThreadPriority(TThreadPriority value);
  // Listening side's bounds (P12), set while inactive. The longest message
  // a logged-on client may send (vxptLogonMessageLimit..vxptMaxMessageLength,
  // default the latter; another value raises 9986).
  uint32_t GetMaxMessageSize() const { return maxMessageSize_; }
  void SetMaxMessageSize(uint32_t value);
  // Connections served at once (0: no limit; default 256).
  uint32_t GetMaxConnections() const { return maxConnections_; }
  void SetMaxConnections(uint32_t value);
  // Milliseconds a new connection has to log on (0: no limit; default 10000).
  uint32_t GetLogonTimeout() const { return logonTimeout_; }
  void SetLogonTimeout(uint32_t value);

  void GetConfigSettings(TvxBaseSettings& settings) const override;
  void LoadConfig(TvxBaseComponentConfiguration& config) override;
  void SaveConfig(TvxBaseComponentConfiguration& config) const override;
  void LoadSettingsFromStream(TvxReader& reader) override;
  void SaveSettingsToStream(TvxWriter& writer) const override;

  // Client operations.
  int32_t btEstablishSession(uint32_t transportId, const std::string& userName, const std::string& password,
                             int32_t timeout, int32_t clientVersion, int32_t& serverVersion,
                             TvxSessionID& sessionId) override;
  void btRequest(uint32_t transportId, TvxSessionID sessionId, int32_t priority, int32_t messageId, uint32_t timeout,
                 const void* data, int32_t length, TvxReplyCallback callback, void* callbackData) override;
  void btPost(uint32_t transportId, TvxSessionID sessionId, int32_t priority, int32_t messageId, const void* data,
              int32_t length, uint32_t timeout) override;
  void btPostToSessions(int32_t priority, int32_t messageId, const void* data, int32_t length,
                        uint32_t timeout) override;
  void btTerminateSession(uint32_t transportId, TvxSessionID sessionId, uint32_t timeout) override;
  int32_t btGetConnectionCount() override;
  int32_t btIsConnected() override;
  void btSendReply(int32_t messageId, int32_t errorCode, const void* data, int32_t length) override;
  void btGetSessionCallback(TvxIntfPtr<IvxSessionCallback>& callback) override;

  // Sends to the client of a remote session over one of its callback
  // connections: kind 1 (the reply, or 11276, reaches the callback exactly
  // once) or kind 3 (failures are silent).
  void ptSendToSession(TvxBaseRemoteSession* session, int32_t priority, int32_t messageId, uint8_t kind,
                       uint32_t timeout, const void* data, int32_t length, TvxReplyCallback callback,
                       void* callbackData);

  // Sends one message through `connection` (counts and throttles first).
  void ptSendMessage(TvxBaseConnection* connection, uint32_t transportId, uint32_t sessionId, int8_t priority,
                     int32_t messageId, uint8_t kind, int32_t errorCode, uint8_t compressType,
                     uint32_t uncompressedSize, const void* data, int32_t length);

  // Overridable operations.
  virtual void ptSendHeartbeat();
  virtual void ptWatchdogCheck();
  virtual TvxBaseClientConnection* ptCreateClientConnection() = 0;
  // Connects a client connection just made for ptCreateClientConnection and
  // answers it; when the connect raises, frees it and raises again.
  static TvxBaseClientConnection* ptConnectNew(TvxBaseClientConnection* c);
  virtual void ptDispatchMessage(TvxBaseConnection* connection, const TvxMessageHeader& header, const uint8_t* data,
                                 int32_t length);
  virtual void ptHandleRequest(TvxBaseConnection* connection, const TvxMessageHeader& header, const uint8_t* data,
                               int32_t length);
  virtual void ptHandleRegisterTransport(TvxBaseConnection* connection, const TvxMessageHeader& header,
                                         const uint8_t* data, int32_t length);
  virtual void ptHandleAttachConnection(TvxBaseConnection* connection, const TvxMessageHeader& header,
                                        const uint8_t* data, int32_t length);
  virtual void ptHandleEstablishSession(TvxBaseConnection* connection, const TvxMessageHeader& header,
                                        const uint8_t* data, int32_t length);
  virtual void ptHandleTerminateSession(TvxBaseConnection* connection, const TvxMessageHeader& header,
                                        const uint8_t* data, int32_t length);
  virtual void ptHandleRegisterCallback(TvxBaseConnection* connection, const TvxMessageHeader& header,
                                        const uint8_t* data, int32_t length);
  virtual void ptHandleHeartbeat(TvxBaseConnection* connection, const TvxMessageHeader& header, const uint8_t* data,
                                 int32_t length);
  virtual std::string ptGetCategoryName() const { return "Connections"; }

  // Client connection pool.
  TvxBaseClientConnection* ptAcquireConnection();
  // Ends (btTerminateSession) every session this client established and did
  // not end yet (P10); shut-down calls it.
  void ptEndClientSessions();
  // Client end: when `connection` carried a message without an answer since
  // its last exchange, one exchange that the listener answers only after it
  // dispatched that message (P11); failures are swallowed.
  void ptConfirmSent(TvxBaseConnection* connection);
  int32_t ptClientSessionCount() {
    TvxPadlockScope scope(clientSessionLock_);
    return static_cast<int32_t>(clientSessions_.size());
  }
  bool ptFailed() const { return failed_.load(); }
  uint32_t ptRegisteredTransportID() const { return registeredId_.load(); }

  // Completion queue (internal first-in-first-out queue).
  void ptQueueCompletion(uintptr_t key, uint32_t value, int32_t error);
  bool ptDequeueCompletion(uintptr_t& key, uint32_t& value, int32_t& error);
  // Starts one more worker when none is idle (the listen side calls it for
  // a new connection).
  void ptEnsureWorker();
  bool ptAccepting() const { return accepting_.load(); }
  void ptSetAccepting(bool value) { accepting_.store(value); }
  // What to do with a connection just accepted (P12): a ticket of Serve or
  // Refuse holds a place for the connection to be made with it.
  TvxAdmissionTicket ptAdmitConnection();
  // Gives a place back (a ticket or connection that held it goes).
  void ptReleasePlace(TvxAdmission kind);
  // Hands a connection just accepted to the workers: one of them serves it
  // (bscIoCompleted) as soon as one is free.
  void ptServeConnection(TvxBaseServerConnection* connection);
  // Watches a pipe or socket end for its next input (P13); false when the
  // poll set refused it.
  bool ptWatchConnection(TvxBaseServerConnection* connection);
  // Closes the connections whose time to log on has passed (P12); the
  // workers run it at every tick of the poll set.
  void ptCloseExpired(uint64_t now);
  // Watches a callback connection that rests in its remote transport's
  // list (P14); its remote transport calls it when the connection is offered.
  void ptWatchResting(TvxBaseServerConnection* connection);

  // Lists (for statistics and tests).
  int32_t ptRemoteTransportCount();
  int32_t ptRemoteSessionCount();
  int32_t ptServerConnectionCount();
  int32_t ptWorkerCount();
  // Connections served now (within MaxConnections) and being refused.
  int32_t ptServedCount() const { return served_.load(); }
  int32_t ptRefusingCount() const { return refusing_.load(); }
  // Takes a remote transport out of the list and drops the owner's
  // reference (once).
  void ptDropRemote(TvxBaseRemoteTransport* remote);

  void GetStatsCaptions(std::vector<std::string>& captions) const override;
  void GetStatsValues(std::vector<std::string>& values) const override;

 protected:
  void scStarting() override;
  void scStopping() override;

 private:
  friend class TvxBaseClientConnection;
  friend class TvxBaseServerConnection;
  friend class TvxBaseRemoteTransport;
  friend class TvxBaseRemoteSession;
  friend class TvxBaseServerThread;

  int32_t ptLogon(TvxBaseConnection* connection, uint32_t transportId, const TvxLogonData& logon,
                  int32_t& serverVersion, TvxSessionID& sessionId);
  void ptReplyError(TvxBaseConnection* connection, const TvxMessageHeader& header, uint8_t kind, int32_t code,
                    const void* data = nullptr, int32_t length = 0);
  bool ptCompress(const void* data, int32_t length, uint8_t type, std::vector<uint8_t>& out, uint32_t& uncompressed);
  void ptWorkerLoop(TvxBaseServerThread* worker);
  // Dequeues with a time-out: false when nothing came within it.
  bool ptDequeueWithin(uintptr_t& key, uint32_t& value, int32_t& error, uint32_t timeoutMs);
  // A worker idle for a while leaves the pool when more than two are idle;
  // true when it is to end.
  bool ptRetireWorker(TvxBaseServerThread* worker);
  void ptFreeRetiredWorkers();
  // Answers a refused connection's message with 9486 and its text (P12).
  void ptRefuse(TvxBaseServerConnection* connection, const TvxMessageHeader& header);
  // The watch of a resting callback connection reported (P14).
  void ptRestingReady(TvxBaseServerConnection* connection);

  uint16_t port_ = 16000;
  uint32_t heartbeatInterval_ = 10000;
  uint32_t watchdogInterval_ = 10000;
  uint32_t lostConnectionTimeout_ = 10000;
  uint8_t concurrentThreads_ = 0;
  uint8_t callbackThreadCount_ = 0;
  std::vector<class TvxBaseCallbackThread*> callbackThreads_;
  TvxPadlock sessionMapLock_;
  std::vector<TvxBaseRemoteSession*> sessionMap_;  // remote sessions of this listener
  // The remote session of a handler's session ID, with a reference.
  TvxBaseRemoteSession* ptFindSession(TvxSessionID sessionId);
  // Sends to a client over a callback connection (listening side).
  // To a session this listener established on a client (kind 1 or 3 with
  // transport ID 0xFFFFFFFF): an unknown transport ID ends it silently.
  void ptSendReverse(uint32_t transportId, TvxSessionID sessionId, int32_t priority, int32_t messageId, uint8_t kind,
                     uint32_t timeout, const void* data, int32_t length, TvxReplyCallback callback,
                     void* callbackData);
  // The log-on exchange towards a client over one of its callback connections.
  int32_t ptEstablishReverse(uint32_t transportId, const TvxLogonData& logon, int32_t& serverVersion,
                             TvxSessionID& sessionId);
  void ptSendOverCallback(TvxBaseRemoteTransport* remote, uint32_t transportId, uint32_t sessionId, int32_t priority,
                          int32_t messageId, uint8_t kind, uint32_t timeout, const void* data, int32_t length,
                          TvxReplyCallback callback, void* callbackData);
  void ptSendToClient(TvxSessionID sessionId, int32_t priority, int32_t messageId, uint8_t kind, uint32_t timeout,
                      const void* data, int32_t length, TvxReplyCallback callback, void* callbackData);
  TThreadPriority serverThreadPriority_ = TThreadPriority::tpNormal;
  TThreadPriority heartbeatThreadPriority_ = TThreadPriority::tpTimeCritical;
  TThreadPriority watchdogThreadPriority_ = TThreadPriority::tpHighest;

  std::atomic<bool> failed_{false};
  std::atomic<bool> accepting_{false};
  std::atomic<int32_t> busy_{0};
  std::atomic<uint32_t> registeredId_{0};
  uint32_t marker_ = 0;

  TvxBlowFishRC4 cipher_;
  TvxPadlock cipherLock_;

  TvxThreadSafeStack idle_;
  TvxPadlock clientSessionLock_;            // leaf
  std::vector<TvxSessionID> clientSessions_;  // established here as a client, not ended yet (P10)
  TvxPadlock clientLock_;
  std::vector<TvxBaseClientConnection*> clients_;
  TvxPadlock serverLock_;
  std::vector<TvxBaseServerConnection*> servers_;
  TvxPadlock remoteLock_;
  std::vector<TvxBaseRemoteTransport*> remotes_;
  TvxPadlock workerLock_;
  std::vector<TvxBaseServerThread*> workers_;
  std::vector<TvxBaseServerThread*> retired_;  // ended by themselves, to be freed
  std::atomic<int32_t> idleWorkers_{0};

  uint32_t maxMessageSize_ = vxptMaxMessageLength;
  uint32_t maxConnections_ = 256;
  uint32_t logonTimeout_ = 10000;
  std::atomic<int32_t> served_{0};
  std::atomic<int32_t> refusing_{0};
  std::atomic<bool> checkingDeadlines_{false};

  // The completion queue: items in a first-in-first-out list, each posted
  // to the poll set, which also reports the pipe and socket ends watched
  // for input (P13) and ticks for the log-on deadlines. Made when the
  // transport starts listening, freed when it stopped.
  TvxPadlock queueLock_;
  struct TItem {
    uintptr_t Key;
    uint32_t Value;
    int32_t Error;
  };
  std::vector<TItem> queue_;
  std::size_t queueHead_ = 0;
  std::unique_ptr<vxos::TPollSet> poll_;

  TvxHeartbeatThread* heartbeat_ = nullptr;
  TvxWatchdogThread* watchdog_ = nullptr;
};
