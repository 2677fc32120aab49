// Tests of vxptBasePooledTransport's listening side under bad input (its
// bounds: log-on time-out, connection limit, message sizes, idle
// connections without threads, callback connections of clients that went),
// over each listening transport: vxtwWinsockTransport,
// vxnpNamedPipeTransport, vxtmSharedMemoryTransport.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "vxRemoteEngineFixture.h"
#include "vxRemoteTestSupport.h"
#include "vxServerProcess.h"
#include "vxllUtils.h"
#include "vxosClock.h"
#include "vxosSync.h"

using namespace vxtest;

namespace {

// A peer that writes raw frames to a listener, one of each kind.
class TRawPeer {
 public:
  virtual ~TRawPeer() = default;
  // One framed message (its piece count is set here for the channel).
  virtual bool Send(std::vector<uint8_t> frame) = 0;
  // One message from the listener (false: the end came first).
  virtual bool Receive(TvxMessageHeader& h, std::vector<uint8_t>& payload) = 0;
  // Whether the listener closed the channel within `ms` (what it sent
  // meanwhile is dropped).
  virtual bool ClosedWithin(int ms) = 0;
  bool Connected = false;
};

// Socket and pipe ends: a descriptor.
class TFdPeer : public TRawPeer {
 public:
  explicit TFdPeer(int fd) : fd_(fd) { Connected = fd >= 0; }
  ~TFdPeer() override {
    if (fd_ >= 0) ::close(fd_);
  }
  bool ClosedWithin(int ms) override {
    const uint64_t end = vxos::TickCount64() + static_cast<uint64_t>(ms);
    for (;;) {
      const uint64_t now = vxos::TickCount64();
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, now >= end ? 0 : static_cast<int>(end - now)) > 0) {
        char buf[65536];
        const ssize_t n = ::recv(fd_, buf, sizeof buf, MSG_DONTWAIT);
        if (n <= 0) return n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK);
        continue;  // an answer: read on
      }
      if (vxos::TickCount64() >= end) return false;
    }
  }

 protected:
  int fd_;
};

class TTcpPeer : public TFdPeer {
 public:
  explicit TTcpPeer(uint16_t port) : TFdPeer(RawConnect(port)) {}
  bool Send(std::vector<uint8_t> frame) override { return RawSend(fd_, frame); }
  bool Receive(TvxMessageHeader& h, std::vector<uint8_t>& payload) override { return RawReceive(fd_, h, payload); }
};

class TPipePeer : public TFdPeer {
 public:
  TPipePeer(const std::string& pipe) : TFdPeer(vxos::PipeOpen(pipe, 1000)) {}
  bool Send(std::vector<uint8_t> frame) override {
    TvxMessageHeader h = vxptDecodeHeader(frame.data());
    h.PieceCount = (h.TotalLength + vxnpPieceSize - 1) / vxnpPieceSize;
    vxptEncodeHeader(h, frame.data());
    for (std::size_t at = 0; at < frame.size(); at += vxnpPieceSize) {
      iovec v{frame.data() + at, std::min<std::size_t>(vxnpPieceSize, frame.size() - at)};
      if (!vxos::PipeWrite(fd_, &v, 1)) return false;
    }
    return true;
  }
  bool Receive(TvxMessageHeader& h, std::vector<uint8_t>& payload) override {
    std::vector<uint8_t> buffer;
    if (!vxnpReadMessage(fd_, h, buffer)) return false;
    payload.assign(buffer.begin() + vxptHeaderSize, buffer.begin() + h.TotalLength);
    return true;
  }
};

// The client's side of the shared-memory handshake, by hand: its section,
// its name written to the listen section, the server's section opened.
class TShmPeer : public TRawPeer {
 public:
  TShmPeer(TvxSharedMemoryTransport& server, const std::string& name) {
    own_ = std::make_unique<TvxSharedMemoryServer>(std::string(), server.smMutexOwner());
    TvxSharedMemoryClient listen(server.smServerPrefix(name) + "_SharedMemory", false, true);
    std::string mine = own_->BaseName();
    mine.push_back('\0');
    listen.WriteBlock(mine.data(), mine.size());
    own_->WaitForData();
    peer_ = std::make_unique<TvxSharedMemoryClient>(vxtmReadName(own_->View()), true);
    own_->Link(peer_.get());
    own_->Release();
    Connected = true;
  }
  ~TShmPeer() override {
    own_->MarkDisconnected();
    peer_->MarkDisconnected();
  }
  bool Send(std::vector<uint8_t> frame) override {
    TvxMessageHeader h = vxptDecodeHeader(frame.data());
    h.PieceCount = (h.TotalLength + vxtmSectionSize - 1) / vxtmSectionSize;
    vxptEncodeHeader(h, frame.data());
    try {
      for (std::size_t at = 0; at < frame.size(); at += vxtmSectionSize)
        peer_->WriteBlock(frame.data() + at, std::min<std::size_t>(vxtmSectionSize, frame.size() - at));
    } catch (...) {
      return false;
    }
    return true;
  }
  bool Receive(TvxMessageHeader& h, std::vector<uint8_t>& payload) override {
    try {
      own_->WaitForData();
      h = vxptDecodeHeader(own_->View());
      if (h.TotalLength < vxptHeaderSize || h.TotalLength > vxtmSectionSize) return false;
      payload.assign(own_->View() + vxptHeaderSize, own_->View() + h.TotalLength);
      own_->Release();
    } catch (...) {
      return false;
    }
    return true;
  }
  bool ClosedWithin(int ms) override {
    for (int waited = 0;; waited += 10) {
      if (own_->IsDisconnected() || peer_->IsDisconnected()) return true;
      if (waited >= ms) return false;
      vxos::Sleep(10);
    }
  }

 private:
  std::unique_ptr<TvxSharedMemoryServer> own_;
  std::unique_ptr<TvxSharedMemoryClient> peer_;
};

std::vector<uint8_t> Registration() {
  TvxMessageHeader h;
  h.Version = 1;
  h.Kind = vxmkRegisterTransport;
  h.TotalLength = 36;
  return Frame(h, {0, 0, 0, 0});
}

// A listener of one kind with the echo handler and the bounds of the test.
class ListenerBounds : public ::testing::TestWithParam<TKind> {
 protected:
  static void SetUpTestSuite() {
    vxFoundationStartup();
    InstallWindowHook();
    const std::string tag = std::to_string(getpid());
    vxos::SetPipeFolder("/tmp/vxpipe-lb-" + tag);
    vxos::SetKernelObjectFolder("/tmp/vxobjects-lb-" + tag);
  }
  static void TearDownTestSuite() {
    std::filesystem::remove_all(vxos::PipeFolder());
    std::filesystem::remove_all(vxos::KernelObjectFolder());
  }
  void Listen(uint32_t maxConnections, uint32_t logonTimeout, uint32_t maxMessageSize = vxptMaxMessageLength) {
    port_ = GetParam() == kTcp ? vxtest::FreePort() : static_cast<uint16_t>(17000 + ++counter_);
    server_.reset(MakeTransport(GetParam(), true, "Bounds", port_));
    server_->SetMaxConnections(maxConnections);
    server_->SetLogonTimeout(logonTimeout);
    server_->SetMaxMessageSize(maxMessageSize);
    server_->SetCommandHandler(handler_.get());
    server_->Open();
  }
  std::unique_ptr<TRawPeer> Raw() {
    switch (GetParam()) {
      case kTcp:
        return std::make_unique<TTcpPeer>(port_);
      case kPipe:
        return std::make_unique<TPipePeer>(static_cast<TvxNamedPipeTransport&>(*server_).npPipeName("Bounds"));
      case kShared:
        break;
    }
    return std::make_unique<TShmPeer>(static_cast<TvxSharedMemoryTransport&>(*server_), "Bounds");
  }
  TvxComponentPtr<TvxBasePooledTransport> Client() {
    TvxComponentPtr<TvxBasePooledTransport> c(MakeTransport(GetParam(), false, "Bounds", port_));
    c->SetTimeout(2000);
    return c;
  }
  // Waits (up to 10 s) until the listener holds `n` connections.
  bool ServerConnections(int32_t n) {
    for (int i = 0; i < 1000 && server_->ptServerConnectionCount() != n; ++i) vxos::Sleep(10);
    return server_->ptServerConnectionCount() == n;
  }

  static inline int counter_ = 0;
  uint16_t port_ = 0;
  TvxComponentPtr<TEchoHandler> handler_{new TEchoHandler()};
  TvxComponentPtr<TvxBasePooledTransport> server_;
};

// Connections that sent half a header (on a pipe nothing, on shared memory
// only the handshake) and then nothing: the pipe and socket ones hold no worker
// while they wait, and every one is closed once its time to log on has
// passed; one that logged on stays and is served.
TEST_P(ListenerBounds, HalfSentConnectionsGoAtTheLogonTimeout) {
  Listen(0, 3000);
  const int kPeers = GetParam() == kShared ? 4 : 40;
  std::vector<std::unique_ptr<TRawPeer>> idle;
  for (int i = 0; i < kPeers; ++i) {
    idle.push_back(Raw());
    ASSERT_TRUE(idle.back()->Connected);
    if (GetParam() == kTcp) {
      std::vector<uint8_t> half = Registration();
      half.resize(10);  // 10 bytes of a header
      ASSERT_TRUE(idle.back()->Send(half));
    }
    // A pipe piece arrives whole, and before log-on a message is one piece:
    // a pipe peer that sent nothing is the half-sent one there.
  }
  auto logged = Raw();
  ASSERT_TRUE(logged->Send(Registration()));
  TvxMessageHeader answer;
  std::vector<uint8_t> payload;
  ASSERT_TRUE(logged->Receive(answer, payload));
  EXPECT_EQ(answer.Kind, vxmkRegistrationReply);
  ASSERT_TRUE(ServerConnections(kPeers + 1));
  // P13: waiting peers hold no thread (shared memory keeps one per connection).
  if (GetParam() != kShared) {
    EXPECT_LT(server_->ptWorkerCount(), kPeers / 2);
  }
  // P12: each one that did not log on is closed.
  for (auto& p : idle) EXPECT_TRUE(p->ClosedWithin(10000));
  EXPECT_TRUE(ServerConnections(1));
  EXPECT_FALSE(logged->ClosedWithin(0));
  TvxMessageHeader again;
  again.Version = 1;
  again.Kind = 77;
  again.MessageID = 5;
  ASSERT_TRUE(logged->Send(Frame(again)));
  ASSERT_TRUE(logged->Receive(answer, payload));
  EXPECT_EQ(answer.ErrorCode, 12289);
  EXPECT_EQ(answer.MessageID, 5);
}

// At the connection limit the next client hears "Too many clients." with
// the limit in the text (its transport is not marked failed); once a
// client goes, a new one is served.
TEST_P(ListenerBounds, ConnectionLimitRefusesWithATextAndServesAgain) {
  Listen(2, 10000);
  auto first = Client();
  first->Open();
  auto second = Client();
  second->Open();
  EXPECT_EQ(Request(*second, Logon(*second), kEcho, "in").Code, 0);
  auto third = Client();
  try {
    third->Open();
    ADD_FAILURE() << "a third client was served";
  } catch (const EvxBaseException& e) {
    EXPECT_EQ(e.GetErrorCode(), 9486);
    EXPECT_NE(std::string(e.what()).find("at most 2 connections"), std::string::npos) << e.what();
  }
  EXPECT_FALSE(third->ptFailed());
  EXPECT_LE(server_->ptServedCount(), 2);
  first->Close();
  first.reset();
  ASSERT_TRUE(ServerConnections(1));
  auto fourth = Client();
  fourth->Open();
  EXPECT_EQ(Request(*fourth, Logon(*fourth), kEcho, "back").Code, 0);
  EXPECT_EQ(server_->ptRefusingCount(), 0);
}

// A message longer than the connection may send ends it before its body is
// read: 4096 bytes before log-on, MaxMessageSize after; one at the limit
// passes.
TEST_P(ListenerBounds, OverlongMessagesEndTheConnection) {
  Listen(0, 10000, 70000);
  TvxMessageHeader h;
  h.Version = 1;
  h.Kind = vxmkRegisterTransport;
  h.TotalLength = vxptLogonMessageLimit + 1;
  auto early = Raw();
  ASSERT_TRUE(early->Send(Frame(h, std::vector<uint8_t>(h.TotalLength - vxptHeaderSize, 0))));
  EXPECT_TRUE(early->ClosedWithin(10000));

  auto client = Client();
  client->Open();
  const TvxSessionID session = Logon(*client);
  // The longest request the limit lets through, echoed whole.
  const std::string most(70000 - vxptHeaderSize, 'm');
  TReply r = Request(*client, session, kEcho, most);
  ASSERT_EQ(r.Code, 0);
  EXPECT_EQ(r.Data.size(), most.size());
  // One byte more: the request fails and the connection is gone.
  EXPECT_EQ(Request(*client, session, kEcho, most + "x").Code, 11276);
}

// A client that made its connection a callback connection (kind 30) and
// went: the listener closes the resting connection and forgets the client
// (P14) instead of keeping both for ever.
TEST_P(ListenerBounds, CallbackConnectionOfAGoneClientIsClosed) {
  if (GetParam() == kShared) GTEST_SKIP() << "a shared-memory client's end is seen through its mutex";
  Listen(0, 10000);
  for (int round = 0; round < 3; ++round) {
    auto peer = Raw();
    ASSERT_TRUE(peer->Send(Registration()));
    TvxMessageHeader answer;
    std::vector<uint8_t> payload;
    ASSERT_TRUE(peer->Receive(answer, payload));
    ASSERT_EQ(answer.Kind, vxmkRegistrationReply);
    TvxMessageHeader callback;
    callback.Version = 1;
    callback.Kind = vxmkRegisterCallback;
    callback.TransportID = answer.TransportID;
    ASSERT_TRUE(peer->Send(Frame(callback)));
    ASSERT_TRUE(peer->Receive(answer, payload));
    EXPECT_EQ(answer.Kind, vxmkCallbackReply);
    EXPECT_EQ(answer.ErrorCode, 0);
    ASSERT_TRUE(ServerConnections(1));
  }
  EXPECT_TRUE(ServerConnections(0));
  EXPECT_EQ(server_->ptRemoteTransportCount(), 0);
}

INSTANTIATE_TEST_SUITE_P(Kinds, ListenerBounds, ::testing::Values(kPipe, kShared, kTcp),
                         [](const ::testing::TestParamInfo<TKind>& i) { return std::string(KindName(i.param)); });

// Over the limit with every refusal slot taken, connections are closed at
// once; the counts never pass their bounds and a client is served after.
TEST(ListenerBoundsTcp, FloodOverTheLimitKeepsTheBounds) {
  vxFoundationStartup();
  TServer server;
  server.transport->Close();
  server.transport->SetMaxConnections(4);
  server.transport->Open();
  std::vector<vxos::TSocket> flood;
  for (int i = 0; i < 60; ++i) {
    flood.push_back(RawConnect(server.Port()));
    EXPECT_LE(server.transport->ptServedCount(), 4);
    EXPECT_LE(server.transport->ptRefusingCount(), vxptRefusalSlots);
  }
  // Each one over the limit that is told so hears 9486 when it speaks.
  int refused = 0;
  for (vxos::TSocket s : flood) {
    if (!RawSend(s, Registration())) continue;
    TvxMessageHeader answer;
    std::vector<uint8_t> payload;
    if (RawReceive(s, answer, payload) && answer.Kind == vxmkErrorReply) {
      EXPECT_EQ(answer.ErrorCode, 9486);
      ++refused;
    }
  }
  EXPECT_GT(refused, 0);
  EXPECT_LT(server.transport->ptWorkerCount(), 4 + vxptRefusalSlots);
  for (vxos::TSocket& s : flood) vxos::CloseSocket(s);
  for (int i = 0; i < 1000 && server.transport->ptServerConnectionCount() > 0; ++i) vxos::Sleep(10);
  EXPECT_EQ(server.transport->ptServerConnectionCount(), 0);
  auto client = MakeClient(server.Port());
  EXPECT_EQ(Request(*client, Logon(*client), kEcho, "after").Code, 0);
}

}  // namespace
