// Winsock transport: the pooled transport over TCP/IPv4.
//
// One message on the stream is the 32-byte header, the error-text block
// when flag bit 0 is set (32-bit length n, n bytes) and the payload; the
// header's total length counts all three and its piece count is 0. Each
// message is written with one gather-send. Sockets come from vxosSocket
// (BSD sockets standing for Winsock 2).
//
// Threads: one listen thread per listen address accepts connections (within
// the transport's connection limit, P12); a worker of the pooled transport
// reads an accepted connection whenever bytes have arrived on it (P13),
// dispatches each whole message and watches the socket again; an idle
// connection holds no thread. Client connections are used synchronously by
// the requesting thread.
//
// Invariants:
//  W1. A received header is checked (vxptCheckHeader, against the limit of
//      the end that reads it) before any payload is read; a server end takes
//      memory for a payload as its bytes arrive (TvxIncomingMessage), never
//      on the header's word. A bad header drops a server connection and
//      fails a client exchange with 11276.
//  W2. A socket descriptor is closed only by its connection's destructor;
//      bcClose and disconnects only shut it down, which wakes a blocked
//      receive (or reports the watched socket) without letting the
//      descriptor be reused under it.
//  W3. A server connection is freed by the worker that found its end (P13),
//      after it left its remote transport.
#pragma once
#include <atomic>
#include <string>
#include <vector>

#include "vxosSocket.h"
#include "vxptBasePooledTransport.h"

class TvxWinsockTransport;

// Accepts or refuses an incoming TCP connection.
class TvxBaseConnectionFilter : public TvxStateComponent {
  VX_CLASS_INFO(TvxBaseConnectionFilter, TvxStateComponent)
 public:
  explicit TvxBaseConnectionFilter(TvxComponentRoot* owner = nullptr) : TvxStateComponent(owner) {}
  virtual bool AcceptConnection(TvxWinsockTransport* transport, const sockaddr_in& local, const sockaddr_in& peer) = 0;
};

class TvxWinsockClientConnection : public TvxBaseClientConnection {
  VX_CLASS_INFO(TvxWinsockClientConnection, TvxBaseClientConnection)
 public:
  explicit TvxWinsockClientConnection(TvxBasePooledTransport* transport);
  ~TvxWinsockClientConnection() override;
  void bccConnect() override;
  void bccReceive() override;
  void bcSend(uint32_t transportId, uint32_t sessionId, int8_t priority, int32_t messageId, uint8_t kind,
              int32_t errorCode, uint8_t compressType, uint32_t uncompressedSize, const void* data,
              int32_t length) override;
  int32_t bcReceiveInto(TvxMessageHeader& header, void* buffer, int32_t size) override;
  void bcReceiveReply(TvxReplyCallback callback, void* callbackData) override;
  void bcClose() override;

 private:
  [[noreturn]] void wcFail();
  // Reads one whole message into buffer_; answers the payload length.
  int32_t wcReceive(TvxMessageHeader& header);

  vxos::TSocket socket_ = vxos::InvalidSocket;
  std::vector<uint8_t> buffer_;
};

class TvxWinsockServerConnection : public TvxBaseServerConnection {
  VX_CLASS_INFO(TvxWinsockServerConnection, TvxBaseServerConnection)
 public:
  TvxWinsockServerConnection(TvxBasePooledTransport* transport, vxos::TSocket socket, const sockaddr_in& local,
                             const sockaddr_in& peer, TvxAdmissionTicket& ticket);
  ~TvxWinsockServerConnection() override;
  std::string bcGetDescription() override;
  void bcSend(uint32_t transportId, uint32_t sessionId, int8_t priority, int32_t messageId, uint8_t kind,
              int32_t errorCode, uint8_t compressType, uint32_t uncompressedSize, const void* data,
              int32_t length) override;
  int32_t bcReceiveInto(TvxMessageHeader& header, void* buffer, int32_t size) override;
  void bcReceiveReply(TvxReplyCallback callback, void* callbackData) override;
  void bcClose() override;
  void bscDisconnect() override;
  void bscEndSending() override;
  // Reads what has arrived and dispatches it (P13; W3).
  void bscIoCompleted(uint32_t value, int32_t error) override;

 protected:
  TReadState bscReadAvailable() override { return wsRead(message_, false); }
  int bscDescriptor() const override { return socket_; }
  bool bscInputPending() override;

 private:
  // Reads on towards a whole message in `m` (W1), waiting for bytes or not.
  TReadState wsRead(TvxIncomingMessage& m, bool wait);
  // One whole message, waiting for it (a callback connection's answers);
  // raises 11276 when the channel ends first.
  void wsReceiveWhole(TvxIncomingMessage& m);

  vxos::TSocket socket_;
  std::atomic<bool> open_{true};
  [[maybe_unused]] sockaddr_in local_;
  sockaddr_in peer_;
};

class TvxWinsockServerListenThread;
class TvxWinsockServerBroadcastThread;

class TvxWinsockTransport : public TvxBasePooledTransport {
  VX_CLASS_INFO(TvxWinsockTransport, TvxBasePooledTransport)
 public:
  explicit TvxWinsockTransport(TvxComponentRoot* owner = nullptr);
  ~TvxWinsockTransport() override;

  TThreadPriority ListenThreadPriority = TThreadPriority::tpNormal;
  TThreadPriority BroadcastThreadPriority = TThreadPriority::tpNormal;
  TvxBaseConnectionFilter* GetConnectionFilter() const { return filter_; }
  void SetConnectionFilter(TvxBaseConnectionFilter* filter);
  const std::vector<std::string>& GetListenAddresses() const { return listenAddresses_; }
  void SetListenAddresses(const std::vector<std::string>& list) { listenAddresses_ = list; }
  // The effective listen addresses while listening.
  const std::vector<std::string>& GetEffectiveListenAddresses() const { return effective_; }
  // The port the first listen thread is bound to (differs from Port when
  // Port is 0: then the system chose it).
  uint16_t GetBoundPort() const;

  std::string btGetTransportName() const override { return "Winsock TCP/IPv4"; }
  TvxIntfPtr<IvxActiveBroadcast> btStartBroadcast(IvxBroadcastReplyHandler* handler, uint32_t intervalMs) override;
  void btGetLocalAddresses(std::vector<std::string>& list) override;
  TvxBaseClientConnection* ptCreateClientConnection() override;
  std::string ptGetCategoryName() const override { return "Sockets"; }
  virtual bool wtAcceptPeer(const sockaddr_in& local, const sockaddr_in& peer);
  void vxcNotification(TvxComponent* sender, uint8_t kind, const void* data) override;
  void GetConfigSettings(TvxBaseSettings& settings) const override;
  void LoadConfig(TvxBaseComponentConfiguration& config) override;
  void SaveConfig(TvxBaseComponentConfiguration& config) const override;
  void LoadSettingsFromStream(TvxReader& reader) override;
  void SaveSettingsToStream(TvxWriter& writer) const override;

  // The host part of a server name ("Name@Host" or the whole name).
  static std::string wtHostOf(const std::string& serverName);

 protected:
  void scInitializing() override;
  void scDeactivating() override;
  void scStarting() override;
  void scStopping() override;

 private:
  void wtStopListening();

  TvxBaseConnectionFilter* filter_ = nullptr;
  std::vector<std::string> listenAddresses_;
  std::vector<std::string> effective_;
  std::vector<TvxWinsockServerListenThread*> listeners_;
  std::vector<TvxWinsockServerBroadcastThread*> answerers_;
  bool holdsStartup_ = false;
};

class TvxIPv4Transport : public TvxWinsockTransport {
  VX_CLASS_INFO(TvxIPv4Transport, TvxWinsockTransport)
 public:
  using TvxWinsockTransport::TvxWinsockTransport;
  std::string btGetShortName() const override { return "ipv4"; }
};

// Discovery texts.
constexpr const char* vxWinsockClientRequest = "Orvane/vxWinsock/Client";
constexpr const char* vxWinsockServerAnswer = "Orvane/vxWinsock/Server:";
// The server's answer datagram (three NUL-terminated texts).
std::string vxWinsockBuildAnswer(const std::string& serverName, const TvxGuid& guid);
// Parses a received answer (at most 420 bytes used); nullptr when the text
// is not an answer or names no server. The reply name is name@source.
TvxBroadcastReply* vxWinsockParseAnswer(const char* text, std::size_t length, const sockaddr_in& source);
