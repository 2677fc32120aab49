// The Winsock transport end to end on loopback: sessions, requests, posts,
// concurrent clients, a server in another process, misbehaving peers on
// either side, the watchdog and discovery answers.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <thread>

#include "vxChildTest.h"
#include "vxRemoteTestSupport.h"
#include "vxosClock.h"
#include "vxosSync.h"
#include "vxosThreadPriority.h"

using namespace vxtest;

namespace {

class Winsock : public RemoteTest {};

TEST_F(Winsock, SessionRequestPostTerminate) {
  TServer server;
  auto client = MakeClient(server.Port());
  TvxSessionID session = Logon(*client);
  EXPECT_NE(session, 0u);
  EXPECT_EQ(server.handler->lastUser, "alice");
  EXPECT_EQ(server.handler->lastPassword, "secret");
  EXPECT_EQ(server.handler->lastClientVersion, vxEngineVersion);

  TReply r = Request(*client, session, kEcho, "hello");
  EXPECT_EQ(r.Calls, 1);
  EXPECT_EQ(r.Code, 0);
  EXPECT_EQ(std::string(r.Data.begin(), r.Data.end()), "hello");

  // Empty and large payloads (the large one passes the 64 KB receive block).
  EXPECT_EQ(Request(*client, session, kEcho, "").Code, 0);
  std::string big(300000, 'x');
  big[12345] = 'y';
  r = Request(*client, session, kEcho, big);
  ASSERT_EQ(r.Code, 0);
  EXPECT_EQ(std::string(r.Data.begin(), r.Data.end()), big);

  client->btPost(0, session, 0, kPostSink, "p", 1, 0);
  // A request after the post on the same pooled connection proves the post arrived first.
  EXPECT_EQ(Request(*client, session, kEcho, "after").Code, 0);
  EXPECT_EQ(server.handler->posts.load(), 1);
  EXPECT_EQ(server.transport->ptRemoteSessionCount(), 1);

  client->btTerminateSession(0, session, 0);
  EXPECT_EQ(Request(*client, 0, kEcho, "sync").Code, 9990);  // also waits for the post-like terminate
  EXPECT_EQ(server.transport->ptRemoteSessionCount(), 0);
  EXPECT_EQ(server.handler->removed.load(), 1);
  EXPECT_EQ(Request(*client, session, kEcho, "gone").Code, 9990);
}

// A post and a session end sent just before the client closes still reach
// the listener: the client sockets close with a reset, which would drop
// what the listener had not read yet.
TEST_F(Winsock, PostAndSessionEndRightBeforeCloseArrive) {
  TServer server;
  for (int round = 1; round <= 20; ++round) {
    auto client = MakeClient(server.Port());
    TvxSessionID session = Logon(*client);
    client->btPost(0, session, 0, kPostSink, "p", 1, 0);
    client->btTerminateSession(0, session, 0);
    client->Close();
    vxtest::WaitUntil([&] { return server.handler->posts.load() >= round && server.handler->removed.load() >= round; }, vxtest::kFarWait, std::chrono::milliseconds(10));
    EXPECT_EQ(server.handler->posts.load(), round);
    EXPECT_EQ(server.handler->removed.load(), round);
  }
}

TEST_F(Winsock, GenericReplyTargetOverTheWire) {
  TServer server;
  auto client = MakeClient(server.Port());
  TvxSessionID session = Logon(*client);
  TvxMemoryStream stream;
  TvxStream* sp = &stream;
  int32_t length = 0;
  TvxReplyTarget target{kEcho, 10756, &sp, &length, 1};
  client->btRequest(0, session, 0, kEcho, 0, "abc", 3, &vxGenericReplyCallback, &target);
  EXPECT_EQ(target.Result, 0);
  EXPECT_EQ(length, 3);
  EXPECT_EQ(stream.GetSize(), 3);
  EXPECT_EQ(stream.GetPosition(), 0);
}

TEST_F(Winsock, HandlerOutcomes) {
  TServer server;
  auto client = MakeClient(server.Port());
  TvxSessionID session = Logon(*client);
  EXPECT_EQ(Request(*client, session, kRaise, "").Code, 15521);
  client->SetTimeout(2000);  // the request nobody answers ends with this time-out
  EXPECT_EQ(Request(*client, session, kSilent, "").Code, 15522);
  client->SetTimeout(vxtest::kFarTimeout);
  TReply twice = Request(*client, session, kTwice, "t");
  EXPECT_EQ(twice.Calls, 1);
  EXPECT_EQ(twice.Code, 0);
  EXPECT_EQ(Request(*client, session, kEcho, "still in step").Code, 0);  // no stray second reply
  EXPECT_EQ(server.handler->secondAnswerCode.load(), 9990);  // the handler ran to its end before that
  EvxBaseException::StorePendingError(0, {});
  EXPECT_EQ(Request(*client, session, kErrorText, "").Code, 10024);
  auto pending = EvxBaseException::GetPendingError();
  EXPECT_EQ(pending.first, 10024);
  EXPECT_EQ(pending.second, "no such table here");
  EXPECT_EQ(Request(*client, session + 1000, kEcho, "").Code, 9990);
}

TEST_F(Winsock, RefusedLogonAndClientModeRules) {
  TServer server;
  auto client = MakeClient(server.Port());
  TvxSessionID id = 0;
  int32_t version = 0;
  EXPECT_EQ(client->btEstablishSession(0, "bad", "x", 0, 1, version, id), 10036);
  TReply r;
  client->btRequest(7, 1, 0, kEcho, 0, nullptr, 0, &CaptureReply, &r);
  EXPECT_EQ(r.Code, 9990);
  EXPECT_THROW(client->btPost(7, 1, 0, kEcho, nullptr, 0, 0), EvxBaseException);
}

TEST_F(Winsock, ConcurrentClientsRegisterOnce) {
  TServer server;
  auto client = MakeClient(server.Port(), true);
  TvxSessionID session = Logon(*client);
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < 150; ++i) {
        std::string payload = std::to_string(t) + ":" + std::to_string(i);
        TReply r = Request(*client, session, kEcho, payload);
        if (r.Code != 0 || std::string(r.Data.begin(), r.Data.end()) != payload) ++failures;
      }
    });
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(server.transport->ptRemoteTransportCount(), 1);  // one kind 10, the rest attached
  EXPECT_GE(client->btGetConnectionCount(), 1);
  EXPECT_LE(client->btGetConnectionCount(), 8);

  // Several client transports at once.
  std::vector<std::thread> more;
  for (int t = 0; t < 4; ++t)
    more.emplace_back([&] {
      auto c = MakeClient(server.Port());
      TvxSessionID s = Logon(*c);
      for (int i = 0; i < 50; ++i)
        if (Request(*c, s, kEcho, "x").Code != 0) ++failures;
    });
  for (auto& th : more) th.join();
  EXPECT_EQ(failures.load(), 0);
}

TEST_F(Winsock, StatisticsCountMessages) {
  TServer server;
  auto client = MakeClient(server.Port());
  TvxSessionID session = Logon(*client);
  client->ClearStats();
  Request(*client, session, kEcho, "12345");
  EXPECT_EQ(client->btGetMessagesSent(), 1u);
  EXPECT_EQ(client->btGetActualBytesSent(), 5u);
  EXPECT_EQ(client->btGetMessagesReceived(), 1u);
  EXPECT_EQ(client->btGetActualBytesReceived(), 37u);
  client->SetKeepStats(false);
  client->ClearStats();
  Request(*client, session, kEcho, "12345");
  EXPECT_EQ(client->btGetMessagesSent(), 0u);
  EXPECT_EQ(client->btGetMessagesReceived(), 0u);
}

TEST_F(Winsock, NoServerFailsWith11278) {
  // A port nobody listens on.
  vxos::TSocket s = vxos::ListenOn(vxos::MakeAddress("127.0.0.1", 0), 1);
  sockaddr_in a{};
  vxos::LocalAddressOf(s, a);
  uint16_t port = ntohs(a.sin_port);
  vxos::CloseSocket(s);
  auto client = MakeClient(port, false);
  try {
    client->Open();
    FAIL() << "opened without a server";
  } catch (const EvxBaseException& e) {
    EXPECT_EQ(e.GetErrorCode(), 11278);
  }
}

TEST_F(Winsock, ServerGoneFailsWith11276AndStaysFailed) {
  auto server = std::make_unique<TServer>();
  uint16_t port = server->Port();
  auto client = MakeClient(port);
  TvxSessionID session = Logon(*client);
  EXPECT_EQ(Request(*client, session, kEcho, "x").Code, 0);
  server.reset();
  EXPECT_EQ(Request(*client, session, kEcho, "x").Code, 11276);  // the pooled connection broke
  EXPECT_EQ(Request(*client, session, kEcho, "x").Code, 11276);  // a new one cannot be made
  EXPECT_TRUE(client->ptFailed());
  TvxSessionID id;
  int32_t v;
  EXPECT_EQ(client->btEstablishSession(0, "a", "b", 0, 1, v, id), 11276);
  client->Close();
  EXPECT_FALSE(client->ptFailed());
}

// ---- misbehaving peers against the listener -------------------------------------------

TEST_F(Winsock, ListenerSurvivesBadPeers) {
  TServer server;
  uint16_t port = server.Port();
  struct Case {
    const char* name;
    std::vector<uint8_t> bytes;
  };
  TvxMessageHeader shortTotal;
  shortTotal.TotalLength = 8;
  TvxMessageHeader huge;
  huge.Version = 1;
  huge.Kind = vxmkRegisterTransport;
  huge.TotalLength = 0xFFFFFFF0u;
  TvxMessageHeader truncated;
  truncated.Version = 1;
  truncated.Kind = vxmkRegisterTransport;
  truncated.TotalLength = 32 + 4000;
  std::vector<uint8_t> truncatedBytes = Frame(truncated, std::vector<uint8_t>(100, 7));
  std::vector<Case> cases = {
      {"garbage", std::vector<uint8_t>(200, 0xAB)},
      {"total below 32", Frame(shortTotal)},
      {"oversized", Frame(huge)},
      {"truncated payload", truncatedBytes},
      {"half a header", std::vector<uint8_t>(17, 1)},
  };
  for (const auto& c : cases) {
    vxos::TSocket s = RawConnect(port);
    ASSERT_NE(s, vxos::InvalidSocket) << c.name;
    RawSend(s, c.bytes);
    vxos::CloseSocket(s);  // disconnect mid-message
  }
  // Well-framed messages of unknown kind, wrong version, a bad error text.
  vxos::TSocket s = RawConnect(port);
  TvxMessageHeader h;
  h.Version = 1;
  h.Kind = 77;
  h.MessageID = 9;
  TvxMessageHeader answer;
  std::vector<uint8_t> payload;
  ASSERT_TRUE(RawSend(s, Frame(h)));
  ASSERT_TRUE(RawReceive(s, answer, payload));
  EXPECT_EQ(answer.Kind, vxmkErrorReply);
  EXPECT_EQ(answer.ErrorCode, 12289);
  EXPECT_EQ(answer.MessageID, 9);
  h.Kind = vxmkRequest;
  h.Version = 2;
  ASSERT_TRUE(RawSend(s, Frame(h)));
  ASSERT_TRUE(RawReceive(s, answer, payload));
  EXPECT_EQ(answer.ErrorCode, 12039);
  h.Version = 1;
  h.Flags = 1;
  h.TotalLength = 32 + 6;
  ASSERT_TRUE(RawSend(s, Frame(h, {50, 0, 0, 0, 'a', 'b'})));
  ASSERT_TRUE(RawReceive(s, answer, payload));
  EXPECT_EQ(answer.Kind, vxmkErrorReply);
  EXPECT_EQ(answer.ErrorCode, 11276);
  // A request without registration names no live transport.
  h.Flags = 0;
  h.TotalLength = 32;
  h.Kind = vxmkRequest;
  ASSERT_TRUE(RawSend(s, Frame(h)));
  ASSERT_TRUE(RawReceive(s, answer, payload));
  EXPECT_EQ(answer.Kind, vxmkReply);
  EXPECT_EQ(answer.ErrorCode, 9990);
  // A log-on block of the wrong size.
  h.Kind = vxmkEstablishSession;
  h.MessageID = 1;
  h.TotalLength = 32 + 10;
  ASSERT_TRUE(RawSend(s, Frame(h, std::vector<uint8_t>(10, 0))));
  ASSERT_TRUE(RawReceive(s, answer, payload));
  EXPECT_EQ(answer.Kind, vxmkSessionReply);
  EXPECT_EQ(answer.ErrorCode, 9986);
  // An attach with a transport ID nobody issued.
  h.Kind = vxmkAttachConnection;
  h.TransportID = 0x7777;
  h.TotalLength = 36;
  ASSERT_TRUE(RawSend(s, Frame(h, {1, 2, 3, 4})));
  ASSERT_TRUE(RawReceive(s, answer, payload));
  EXPECT_EQ(answer.Kind, vxmkRegistrationReply);
  EXPECT_EQ(answer.ErrorCode, 9990);
  vxos::CloseSocket(s);

  // The listener still serves a real client.
  auto client = MakeClient(port);
  TvxSessionID session = Logon(*client);
  EXPECT_EQ(Request(*client, session, kEcho, "ok").Code, 0);
}

// TCP may split a header over two segments; the listener reads on instead
// of dropping the client.
TEST_F(Winsock, HeaderSplitOverTwoSegments) {
  TServer server;
  vxos::TSocket s = RawConnect(server.Port());
  TvxMessageHeader h;
  h.Version = 1;
  h.Kind = vxmkRegisterTransport;
  h.TotalLength = 36;
  std::vector<uint8_t> bytes = Frame(h, {0, 0, 0, 0});
  ASSERT_TRUE(RawSend(s, std::vector<uint8_t>(bytes.begin(), bytes.begin() + 13)));
  vxos::Sleep(50);
  ASSERT_TRUE(RawSend(s, std::vector<uint8_t>(bytes.begin() + 13, bytes.end())));
  TvxMessageHeader answer;
  std::vector<uint8_t> payload;
  ASSERT_TRUE(RawReceive(s, answer, payload));
  EXPECT_EQ(answer.Kind, vxmkRegistrationReply);
  EXPECT_EQ(answer.ErrorCode, 0);
  vxos::CloseSocket(s);
}

TEST_F(Winsock, RegistrationGoldenFrameAndMarkerCheck) {
  TServer server;
  vxos::TSocket s = RawConnect(server.Port());
  // Kind 10 as the client writes it: heartbeat interval 10000 as payload.
  const std::vector<uint8_t> golden = {0, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 36, 0, 0, 0,
                                       0, 0, 0, 0, 0, 0, 10, 0, 0, 0, 0, 0, 0x10, 0x27, 0, 0};
  ASSERT_TRUE(RawSend(s, golden));
  TvxMessageHeader answer;
  std::vector<uint8_t> payload;
  ASSERT_TRUE(RawReceive(s, answer, payload));
  EXPECT_EQ(answer.Kind, vxmkRegistrationReply);
  EXPECT_EQ(answer.ErrorCode, 0);
  EXPECT_EQ(answer.Version, 1);  // the server end writes the client's version
  ASSERT_EQ(payload.size(), 4u);
  uint32_t handle = answer.TransportID;
  EXPECT_NE(handle, 0u);
  // A second connection attaching with a wrong marker is refused.
  vxos::TSocket s2 = RawConnect(server.Port());
  TvxMessageHeader attach;
  attach.Version = 1;
  attach.Kind = vxmkAttachConnection;
  attach.TransportID = handle;
  attach.TotalLength = 36;
  std::vector<uint8_t> wrong = payload;
  wrong[0] ^= 0xFF;
  ASSERT_TRUE(RawSend(s2, Frame(attach, wrong)));
  ASSERT_TRUE(RawReceive(s2, answer, payload));
  EXPECT_EQ(answer.ErrorCode, 9990);
  // A second registration on an attached connection is refused too.
  ASSERT_TRUE(RawSend(s, golden));
  ASSERT_TRUE(RawReceive(s, answer, payload));
  EXPECT_EQ(answer.ErrorCode, 9990);
  EXPECT_EQ(answer.TransportID, handle);
  vxos::CloseSocket(s);
  vxos::CloseSocket(s2);
}

// ---- a misbehaving server against the client ------------------------------------------

// Accepts connections and answers the registration properly, then answers
// every further message with `reply` (raw bytes) and optionally hangs up.
struct TFakeServer {
  vxos::TSocket listener;
  uint16_t port = 0;
  std::vector<uint8_t> reply;
  bool hangUp = true;
  std::thread thread;
  std::atomic<bool> stop{false};
  explicit TFakeServer(std::vector<uint8_t> r, bool hang = true) : reply(std::move(r)), hangUp(hang) {
    listener = vxos::ListenOn(vxos::MakeAddress("127.0.0.1", 0), 16);
    sockaddr_in a{};
    vxos::LocalAddressOf(listener, a);
    port = ntohs(a.sin_port);
    thread = std::thread([this] { Run(); });
  }
  ~TFakeServer() {
    stop = true;
    vxos::ShutdownSocket(listener);
    thread.join();
    vxos::CloseSocket(listener);
  }
  void Run() {
    while (!stop) {
      sockaddr_in peer{};
      vxos::TSocket s = vxos::Accept(listener, peer);
      if (s == vxos::InvalidSocket) return;
      TvxMessageHeader h;
      std::vector<uint8_t> payload;
      while (RawReceive(s, h, payload)) {
        if (h.Kind == vxmkRegisterTransport || h.Kind == vxmkAttachConnection) {
          TvxMessageHeader a;
          a.Version = 1;
          a.Kind = vxmkRegistrationReply;
          a.TransportID = 5;
          a.TotalLength = h.Kind == vxmkRegisterTransport ? 36 : 32;
          RawSend(s, Frame(a, h.Kind == vxmkRegisterTransport ? std::vector<uint8_t>{1, 0, 0, 0} : std::vector<uint8_t>{}));
          continue;
        }
        if (h.Kind == vxmkHeartbeat) continue;
        RawSend(s, reply);
        if (hangUp) break;
      }
      vxos::CloseSocket(s);
    }
  }
};

TEST_F(Winsock, ClientSurvivesBadServers) {
  TvxMessageHeader good;
  good.Version = 1;
  good.Kind = vxmkReply;
  good.MessageID = kEcho;
  good.TotalLength = 32 + 100;
  TvxMessageHeader huge = good;
  huge.TotalLength = 0xFFFFFFFFu;
  TvxMessageHeader below = good;
  below.TotalLength = 3;
  TvxMessageHeader wrongKind = good;
  wrongKind.Kind = vxmkErrorReply;
  wrongKind.TotalLength = 32;
  TvxMessageHeader badText = good;
  badText.Flags = 1;
  badText.TotalLength = 32 + 5;
  struct Case {
    const char* name;
    std::vector<uint8_t> bytes;
  } cases[] = {
      {"truncated reply then hang-up", Frame(good, std::vector<uint8_t>(40, 1))},
      {"oversized total length", Frame(huge)},
      {"total length below 32", Frame(below)},
      {"half a header", std::vector<uint8_t>(10, 0xEE)},
      {"kind 255", Frame(wrongKind)},
      {"malformed error text", Frame(badText, {9, 0, 0, 0, 'x'})},
      {"nothing at all", {}},
  };
  for (const auto& c : cases) {
    TFakeServer fake(c.bytes);
    auto client = MakeClient(fake.port);
    TReply r = Request(*client, 1, kEcho, "hi");
    EXPECT_EQ(r.Calls, 1) << c.name;
    EXPECT_EQ(r.Code, 11276) << c.name;
  }
}

// ---- watchdog and heartbeats ------------------------------------------------------------

TEST_F(Winsock, WatchdogDropsSilentClientsAndHeartbeatsKeepThem) {
  TServer server(50);
  // A raw client announcing a 100 ms heartbeat and then going silent.
  vxos::TSocket s = RawConnect(server.Port());
  TvxMessageHeader reg;
  reg.Version = 1;
  reg.Kind = vxmkRegisterTransport;
  reg.TotalLength = 36;
  ASSERT_TRUE(RawSend(s, Frame(reg, {100, 0, 0, 0})));
  TvxMessageHeader answer;
  std::vector<uint8_t> payload;
  ASSERT_TRUE(RawReceive(s, answer, payload));
  EXPECT_EQ(server.transport->ptRemoteTransportCount(), 1);
  // A real client with a 1 s heartbeat stays (dropped only after 2 s of silence).
  auto client = MakeClient(server.Port(), true, 1000);
  TvxSessionID session = Logon(*client);
  uint64_t until = vxos::TickCount64() + 5000;
  while (server.transport->ptRemoteTransportCount() > 1 && vxos::TickCount64() < until) vxos::Sleep(20);
  EXPECT_EQ(server.transport->ptRemoteTransportCount(), 1);
  // The silent one's connection was closed by the server.
  EXPECT_FALSE(RawReceive(s, answer, payload));
  vxos::CloseSocket(s);
  EXPECT_EQ(Request(*client, session, kEcho, "alive").Code, 0);
}

// A client that notes the priority its heartbeats are sent with.
class THeartbeatProbe : public TvxWinsockTransport {
 public:
  void ptSendHeartbeat() override {
    seen = vxos::GetThreadPriority();
    TvxWinsockTransport::ptSendHeartbeat();
  }
  std::atomic<int32_t> seen{-99};
};

TEST_F(Winsock, HeartbeatAndWatchdogThreadPriorities) {
  TServer server;
  TvxComponentPtr<THeartbeatProbe> c(new THeartbeatProbe());
  EXPECT_EQ(c->GetHeartbeatThreadPriority(), TThreadPriority::tpTimeCritical);
  EXPECT_EQ(c->GetWatchdogThreadPriority(), TThreadPriority::tpHighest);
  c->SetServerNameRuntime("Main@127.0.0.1");
  c->SetPort(server.Port());
  c->SetTimeout(2000);
  c->SetHeartbeatInterval(60000);
  c->SetHeartbeatThreadPriority(TThreadPriority::tpLower);
  c->Open();
  // The heartbeat thread sends its first heartbeat as it starts.
  const uint64_t until = vxos::TickCount64() + 5000;
  while (c->seen == -99 && vxos::TickCount64() < until) vxos::Sleep(5);
  EXPECT_EQ(c->seen.load(), vxThreadPriorityOf(TThreadPriority::tpLower));
  // Set only while inactive.
  EXPECT_THROW(c->SetHeartbeatThreadPriority(TThreadPriority::tpNormal), EvxBaseException);
  EXPECT_THROW(server.transport->SetWatchdogThreadPriority(TThreadPriority::tpNormal), EvxBaseException);
  EXPECT_EQ(c->GetHeartbeatThreadPriority(), TThreadPriority::tpLower);
}

// ---- two processes -----------------------------------------------------------------------

// Runs as the server process when the parent test starts this executable
// again with VX_REMOTE_CHILD set to "<port fd>,<stop fd>".
TEST_F(Winsock, ChildServerProcess) {
  const char* env = std::getenv("VX_REMOTE_CHILD");
  if (!env) GTEST_SKIP() << "runs only as the child of TwoProcesses";
  int portFd = std::atoi(env);
  int stopFd = std::atoi(std::strchr(env, ',') + 1);
  TServer server;
  uint16_t port = server.Port();
  ASSERT_EQ(write(portFd, &port, sizeof port), static_cast<ssize_t>(sizeof port));
  close(portFd);
  char c;
  while (read(stopFd, &c, 1) > 0) {
  }
}

TEST_F(Winsock, TwoProcesses) {
  if (std::getenv("VX_REMOTE_CHILD")) GTEST_SKIP();
  int toParent[2], toChild[2];
  ASSERT_EQ(pipe(toParent), 0);
  ASSERT_EQ(pipe(toChild), 0);
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    close(toParent[0]);
    close(toChild[1]);
    std::string env = std::to_string(toParent[1]) + "," + std::to_string(toChild[0]);
    setenv("VX_REMOTE_CHILD", env.c_str(), 1);
    vxtest::LeaveTestShard();
    execl("/proc/self/exe", "test_remote", "--gtest_filter=Winsock.ChildServerProcess", static_cast<char*>(nullptr));
    _exit(127);
  }
  close(toParent[1]);
  close(toChild[0]);
  uint16_t port = 0;
  ASSERT_EQ(read(toParent[0], &port, sizeof port), static_cast<ssize_t>(sizeof port));
  {
    auto client = MakeClient(port);
    TvxSessionID session = Logon(*client);
    std::vector<std::thread> threads;
    std::atomic<int> failures{0};
    for (int t = 0; t < 4; ++t)
      threads.emplace_back([&] {
        for (int i = 0; i < 100; ++i)
          if (Request(*client, session, kEcho, "cross-process").Code != 0) ++failures;
      });
    for (auto& th : threads) th.join();
    EXPECT_EQ(failures.load(), 0);
    EXPECT_EQ(Request(*client, session, kRaise, "").Code, 15521);
  }
  close(toChild[1]);  // lets the child end
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  close(toParent[0]);
}

// ---- discovery ---------------------------------------------------------------------------------

TEST_F(Winsock, DiscoveryAnswerTexts) {
  TvxGuid g;
  g.D1 = 0xABCDEF01;
  std::string answer = vxWinsockBuildAnswer("Main", g);
  sockaddr_in from = vxos::MakeAddress("10.0.0.5", 16001);
  TvxIntfPtr<TvxBroadcastReply> r(vxWinsockParseAnswer(answer.data(), answer.size(), from));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->GetServerName(), "Main@10.0.0.5");
  EXPECT_TRUE(r->GetServerGuid() == g);
  EXPECT_EQ(r->GetServerVersion(), vxEngineVersion);
  std::string empty = vxWinsockBuildAnswer("", g);
  EXPECT_FALSE(vxWinsockParseAnswer(empty.data(), empty.size(), from));
  std::string lower = "orvane/vxwinsock/server:X";  // case ignored; no GUID, no version
  TvxIntfPtr<TvxBroadcastReply> r2(vxWinsockParseAnswer(lower.data(), lower.size(), from));
  ASSERT_TRUE(r2);
  EXPECT_EQ(r2->GetServerVersion(), 0);
  EXPECT_TRUE(r2->GetServerGuid() == TvxGuid{});
  std::vector<char> noise(1000, 'A');  // longer than a datagram is read
  EXPECT_FALSE(vxWinsockParseAnswer(noise.data(), noise.size(), from));
  std::string other = "Orvane/vxWinsock/Client";
  EXPECT_FALSE(vxWinsockParseAnswer(other.data(), other.size(), from));
  // An empty datagram, also without a buffer.
  EXPECT_FALSE(vxWinsockParseAnswer(other.data(), 0, from));
  EXPECT_FALSE(vxWinsockParseAnswer(nullptr, 0, from));
}

TEST_F(Winsock, ServerAnswersDiscoveryTwice) {
  // Find two free consecutive UDP ports by trying.
  TvxComponentPtr<TEchoHandler> handler(new TEchoHandler());
  TvxComponentPtr<TvxWinsockTransport> server(new TvxWinsockTransport());
  vxos::TSocket answers = vxos::SocketCreate(false);
  uint16_t port = 0;
  for (uint16_t p = 41000; p < 41200; p += 2) {
    if (vxos::Bind(answers, vxos::MakeAddress("127.0.0.1", static_cast<uint16_t>(p + 1)))) {
      port = p;
      break;
    }
  }
  ASSERT_NE(port, 0);
  server->SetMode(vxtmListen);
  server->SetServerNameRuntime("Main");
  server->SetPort(port);
  server->SetWatchdogInterval(0);
  server->SetRespondToBroadcasts(true);
  server->SetListenAddresses({"127.0.0.1"});
  server->SetCommandHandler(handler.get());
  try {
    server->Open();
  } catch (const EvxBaseException&) {
    vxos::CloseSocket(answers);
    GTEST_SKIP() << "port in use";
  }
  vxos::TSocket asker = vxos::SocketCreate(false);
  std::string request = "ORVANE/vxWinsock/client";
  ASSERT_TRUE(vxos::SendTo(asker, request.c_str(), request.size() + 1, vxos::MakeAddress("127.0.0.1", port)));
  // The answers go to the asker's address on Port + 1.
  int got = 0;
  for (int i = 0; i < 2; ++i) {
    pollfd p{answers, POLLIN, 0};
    if (poll(&p, 1, 2000) != 1) break;
    char buf[422] = {};
    sockaddr_in from{};
    long n = vxos::RecvFrom(answers, buf, 420, from);
    TvxIntfPtr<TvxBroadcastReply> r(vxWinsockParseAnswer(buf, static_cast<std::size_t>(n), from));
    ASSERT_TRUE(r);
    EXPECT_EQ(r->GetServerName(), "Main@127.0.0.1");
    EXPECT_EQ(r->GetServerGuid().D1, 0x12345678u);
    ++got;
  }
  EXPECT_EQ(got, 2);
  vxos::CloseSocket(asker);
  vxos::CloseSocket(answers);
}

}  // namespace

namespace {

// A listener sends requests and posts to a client over the callback
// connection the client's callback thread offered (kinds 30/31).
TEST_F(Winsock, CallbackConnectionsCarryListenerRequests) {
  TServer server;
  TvxComponentPtr<TEchoHandler> clientHandler(new TEchoHandler());
  auto client = MakeClient(server.Port(), false);
  client->SetCallbackThreadCount(1);
  client->SetCommandHandler(clientHandler.get());
  client->Open();
  TvxSessionID session = Logon(*client);
  (void)session;
  // The handler's session ID (1) names the client's session on the listener.
  TReply r;
  server.transport->btRequest(0, 1, 0, kEcho, 2000, "pushed", 6, &CaptureReply, &r);
  EXPECT_EQ(r.Calls, 1);
  EXPECT_EQ(r.Code, 0);
  EXPECT_EQ(std::string(r.Data.begin(), r.Data.end()), "pushed");
  TReply raised;
  server.transport->btRequest(0, 1, 0, kRaise, 2000, nullptr, 0, &CaptureReply, &raised);
  EXPECT_EQ(raised.Code, 15521);
  server.transport->btPostToSessions(0, kPostSink, "x", 1, 2000);
  TReply after;  // the post went first on the same callback connection
  server.transport->btRequest(0, 1, 0, kEcho, 2000, "y", 1, &CaptureReply, &after);
  EXPECT_EQ(after.Code, 0);
  EXPECT_EQ(clientHandler->posts.load(), 1);
  // Requests of the client still work beside it.
  EXPECT_EQ(Request(*client, session, kEcho, "own").Code, 0);
  // An unknown session ID leaves the preset result alone.
  TReply none;
  server.transport->btRequest(0, 99, 0, kEcho, 2000, nullptr, 0, &CaptureReply, &none);
  EXPECT_EQ(none.Calls, 0);
  // Closing the client wakes its callback thread blocked in the receive.
  client->Close();
  TReply gone;
  server.transport->btRequest(0, 1, 0, kEcho, 300, nullptr, 0, &CaptureReply, &gone);
  EXPECT_TRUE(gone.Calls == 0 || gone.Code == 11276);
}

TEST_F(Winsock, ListenerRequestWithoutCallbackConnectionGets11276) {
  TServer server;
  auto client = MakeClient(server.Port());
  Logon(*client);
  TReply r;
  server.transport->btRequest(0, 1, 0, kEcho, 200, "x", 1, &CaptureReply, &r);
  EXPECT_EQ(r.Calls, 1);
  EXPECT_EQ(r.Code, 11276);
}

TEST_F(Winsock, CallbackRegistrationForAnotherTransportIsRefused) {
  TServer server;
  vxos::TSocket s = RawConnect(server.Port());
  TvxMessageHeader h;
  h.Version = 1;
  h.Kind = vxmkRegisterCallback;
  h.TransportID = 12345;
  TvxMessageHeader answer;
  std::vector<uint8_t> payload;
  ASSERT_TRUE(RawSend(s, Frame(h)));
  ASSERT_TRUE(RawReceive(s, answer, payload));
  EXPECT_EQ(answer.Kind, vxmkCallbackReply);
  EXPECT_EQ(answer.ErrorCode, 9986);
  vxos::CloseSocket(s);
}

}  // namespace
