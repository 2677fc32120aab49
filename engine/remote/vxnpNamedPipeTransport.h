// Named-pipe transport: the pooled transport over named pipes.
//
// Pipes come from vxosPipe: on Linux, Unix domain sockets of type
// SOCK_SEQPACKET (message boundaries kept) under the pipe folder, named
// "OrvaneDB/1.0/<Port>/<ServerName>" as the Windows pipe
// "\\.\pipe\OrvaneDB\1.0\<Port>\<ServerName>"; only the local computer is
// reachable. One listening socket stands for the server's pipe instances.
//
// One message of the pooled transport (header, error text, payload) travels
// as one or more pipe messages of at most 65504 bytes: the first holds the
// header, the error text and the start of the payload, the rest hold the
// payload in order. The header's piece count is the number of pipe messages
// (total length / 65504, rounded up).
//
// Discovery goes by mailslots (vxosMailslot: Unix datagram sockets under the
// pipe folder): a client writes the name of its reply mailslot to
// "\\*\mailslot\OrvaneDB\1.0\<Port>\Server"; a server with
// RespondToBroadcasts answers there with its name, identifier and version.
//
// SecurityDescriptor says who may connect to the server's pipe. Here it is
// the permission bits of the pipe's socket file as an octal number ("0600"
// the owner only, "0660" also the owner's group, "0666" everyone), which
// must let the owner read and write; empty is the default, the owner only.
// The folders the server makes on the way give the same classes search
// permission. A text of another form fails the start with the operating
// system's EINVAL.
//
// Invariants:
//  N1. A receiver checks the first pipe message (at least 32 bytes), the
//      header (vxptCheckHeader), that the piece count is the one the total
//      length gives, and every further piece against the bytes still
//      missing, before it stores anything; a violation fails the exchange
//      with 11276 on a client and drops a server connection. The buffer
//      grows with the pieces that arrive, never ahead of them: a header
//      that announces 256 MB costs no more memory than the bytes sent.
//  N2. A pipe descriptor is closed only by its connection's destructor;
//      bcClose only shuts it down.
//  N3. A server connection is freed by the worker that ran its read loop.
//  N4. Discovery messages are read as at most 420 bytes into a zeroed
//      buffer of 422, so every text in them ends inside the buffer; a
//      server answers only reply mailslots that name a mailslot of this
//      computer (vxos::MailslotPath refuses others and path escapes).
#pragma once
#include <atomic>
#include <string>
#include <vector>

#include "vxosPipe.h"
#include "vxptBasePooledTransport.h"

constexpr uint32_t vxnpPieceSize = 0xFFE0;  // 65504

class TvxNamedPipeClientConnection : public TvxBaseClientConnection {
  VX_CLASS_INFO(TvxNamedPipeClientConnection, TvxBaseClientConnection)
 public:
  explicit TvxNamedPipeClientConnection(TvxBasePooledTransport* transport) : TvxBaseClientConnection(transport) {}
  ~TvxNamedPipeClientConnection() override { vxos::PipeClose(pipe_); }
  void bccConnect() override;
  void bccReceive() override;
  void bcSend(uint32_t transportId, uint32_t sessionId, int8_t priority, int32_t messageId, uint8_t kind,
              int32_t errorCode, uint8_t compressType, uint32_t uncompressedSize, const void* data,
              int32_t length) override;
  int32_t bcReceiveInto(TvxMessageHeader& header, void* buffer, int32_t size) override;
  void bcReceiveReply(TvxReplyCallback callback, void* callbackData) override;
  void bcClose() override;

 private:
  vxos::TPipe pipe_ = vxos::InvalidPipe;
  std::vector<uint8_t> buffer_;
};

class TvxNamedPipeServerConnection : public TvxBaseServerConnection {
  VX_CLASS_INFO(TvxNamedPipeServerConnection, TvxBaseServerConnection)
 public:
  TvxNamedPipeServerConnection(TvxBasePooledTransport* transport, vxos::TPipe pipe)
      : TvxBaseServerConnection(transport), pipe_(pipe) {}
  ~TvxNamedPipeServerConnection() override { vxos::PipeClose(pipe_); }
  void bcSend(uint32_t transportId, uint32_t sessionId, int8_t priority, int32_t messageId, uint8_t kind,
              int32_t errorCode, uint8_t compressType, uint32_t uncompressedSize, const void* data,
              int32_t length) override;
  int32_t bcReceiveInto(TvxMessageHeader& header, void* buffer, int32_t size) override;
  void bcReceiveReply(TvxReplyCallback callback, void* callbackData) override;
  void bcClose() override;
  void bscDisconnect() override;
  void bscIoCompleted(uint32_t value, int32_t error) override;

 private:
  vxos::TPipe pipe_;
  std::atomic<bool> open_{true};
  std::vector<uint8_t> buffer_;
};

class TvxNamedPipeListenThread;
class TvxNamedPipeBroadcastListener;

class TvxNamedPipeTransport : public TvxBasePooledTransport {
  VX_CLASS_INFO(TvxNamedPipeTransport, TvxBasePooledTransport)
 public:
  explicit TvxNamedPipeTransport(TvxComponentRoot* owner = nullptr);
  ~TvxNamedPipeTransport() override;

  std::string btGetTransportName() const override { return "NamedPipe"; }
  std::string btGetShortName() const override { return "np"; }
  std::string ptGetCategoryName() const override { return "NamedPipes"; }
  // Discovery by mailslots: only with a handler does it send and listen.
  TvxIntfPtr<IvxActiveBroadcast> btStartBroadcast(IvxBroadcastReplyHandler* handler, uint32_t intervalMs) override;
  // Priority of the server's mailslot listener.
  TThreadPriority BroadcastListenerPriority = TThreadPriority::tpNormal;
  // "\\mailslot\OrvaneDB\1.0\<Port>\" of this transport's port.
  std::string npMailslotPrefix() const;
  void btGetLocalAddresses(std::vector<std::string>& list) override;
  TvxBaseClientConnection* ptCreateClientConnection() override;

  // The pipe name of a server name on this transport's port.
  std::string npPipeName(const std::string& serverName) const;
  // Who may connect (see above); set only while the transport is inactive.
  const std::string& GetSecurityDescriptor() const { return securityDescriptor_; }
  void SetSecurityDescriptor(const std::string& value);
  // The permission bits a descriptor text stands for; false for a text of
  // another form.
  static bool npParseSecurityDescriptor(const std::string& text, unsigned& mode);
  // Server pipe instances waiting for a client: the listening socket while
  // its thread waits to accept (1), else 0.
  int32_t npIdlePipeCount() const { return idlePipes_.load(); }
  // The pooled transport's statistics, then "Idle NamedPipes".
  void GetStatsCaptions(std::vector<std::string>& captions) const override;
  void GetStatsValues(std::vector<std::string>& values) const override;
  // The computer name ("" when unknown).
  static std::string npComputerName();

 protected:
  void scStarting() override;
  void scStopping() override;

 private:
  friend class TvxNamedPipeListenThread;
  TvxNamedPipeListenThread* listener_ = nullptr;
  TvxNamedPipeBroadcastListener* broadcastListener_ = nullptr;
  std::string securityDescriptor_;
  unsigned pipeMode_ = vxos::PipeOwnerOnly;  // converted at each start
  std::atomic<int32_t> idlePipes_{0};
};

// The server's answer to a discovery request (texts each ending in a NUL).
std::string vxnpBuildAnswer(const std::string& serverName, const std::string& computerName, const TvxGuid& guid);
// A received answer as a reply (N4); null when nothing was received.
TvxBroadcastReply* vxnpParseAnswer(const char* text, std::size_t length);
// The reply mailslot named by a received request (N4).
std::string vxnpParseRequest(const char* text, std::size_t length);

// Reads one piece-framed message from a pipe into `buffer` (N1); false on a
// channel failure or a malformed message.
bool vxnpReadMessage(vxos::TPipe pipe, TvxMessageHeader& header, std::vector<uint8_t>& buffer);
// Writes one message in pieces; false on failure.
bool vxnpWriteMessage(vxos::TPipe pipe, TvxOutgoingMessage& message);
