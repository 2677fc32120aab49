// The named-pipe transport (Unix domain sockets with message boundaries):
// round trips, messages in several pipe pieces, concurrent clients, a server
// in another process and misbehaving peers.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <thread>

#include "vxChildTest.h"
#include "vxRemoteTestSupport.h"
#include "vxnpNamedPipeTransport.h"
#include "vxosMailslot.h"

using namespace vxtest;

namespace {

class NamedPipe : public RemoteTest {
 protected:
  static void SetUpTestSuite() {
    RemoteTest::SetUpTestSuite();
    vxos::SetPipeFolder("/tmp/vxpipe-test-" + std::to_string(getpid()));
  }
  static void TearDownTestSuite() {
    if (!std::getenv("VX_REMOTE_PIPE_CHILD")) std::filesystem::remove_all(vxos::PipeFolder());
  }
};

struct TPipeServer {
  TvxComponentPtr<TEchoHandler> handler{new TEchoHandler()};
  TvxComponentPtr<TvxNamedPipeTransport> transport{new TvxNamedPipeTransport()};
  explicit TPipeServer(uint16_t port = 16000, const std::string& security = "", bool open = true) {
    transport->SetName("pipeserver");
    transport->SetMode(vxtmListen);
    transport->SetServerNameRuntime("Main");
    transport->SetPort(port);
    transport->SetWatchdogInterval(0);
    transport->SetSecurityDescriptor(security);
    transport->SetCommandHandler(handler.get());
    if (open) transport->Open();
  }
};

// The permission bits of a file or folder.
unsigned ModeOf(const std::string& path) {
  struct stat st{};
  return ::stat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0xFFFFFFFFu;
}

TvxComponentPtr<TvxNamedPipeTransport> MakePipeClient(const std::string& name = "Main", uint16_t port = 16000) {
  TvxComponentPtr<TvxNamedPipeTransport> c(new TvxNamedPipeTransport());
  c->SetServerNameRuntime(name);
  c->SetPort(port);
  c->SetHeartbeatInterval(0);
  c->SetTimeout(vxtest::kFarTimeout);
  c->Open();
  return c;
}

TEST_F(NamedPipe, RoundTripsAndPieces) {
  TPipeServer server;
  auto client = MakePipeClient();
  EXPECT_EQ(client->btGetTransportName(), "NamedPipe");
  EXPECT_EQ(client->btGetShortName(), "np");
  TvxSessionID session = Logon(*client);
  for (std::size_t size : {std::size_t{0}, std::size_t{5}, std::size_t{65472}, std::size_t{65473},
                           std::size_t{65504}, std::size_t{300000}}) {
    std::string payload(size, 'p');
    if (size > 100) payload[size - 7] = 'q';
    TReply r = Request(*client, session, kEcho, payload);
    ASSERT_EQ(r.Code, 0) << size;
    EXPECT_EQ(std::string(r.Data.begin(), r.Data.end()), payload) << size;
  }
  EXPECT_EQ(Request(*client, session, kRaise, "").Code, 15521);
  EvxBaseException::StorePendingError(0, {});
  EXPECT_EQ(Request(*client, session, kErrorText, "").Code, 10024);
  EXPECT_EQ(EvxBaseException::GetPendingError().second, "no such table here");
  client->btTerminateSession(0, session, 0);
  EXPECT_EQ(Request(*client, session, kEcho, "").Code, 9990);
}

TEST_F(NamedPipe, ConcurrentClientsAndUnknownServer) {
  TPipeServer server;
  auto client = MakePipeClient();
  TvxSessionID session = Logon(*client);
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 6; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < 100; ++i) {
        std::string p = std::to_string(t * 1000 + i);
        TReply r = Request(*client, session, kEcho, p);
        if (r.Code != 0 || std::string(r.Data.begin(), r.Data.end()) != p) ++failures;
      }
    });
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(server.transport->ptRemoteTransportCount(), 1);
  try {
    MakePipeClient("Nobody");
    FAIL();
  } catch (const EvxBaseException& e) {
    EXPECT_EQ(e.GetErrorCode(), 11278);
  }
}

// A raw pipe client.
int RawPipe(uint16_t port, const std::string& name) {
  return vxos::PipeOpen("OrvaneDB/1.0/" + std::to_string(port) + "/" + name, 1000);
}

TEST_F(NamedPipe, ListenerSurvivesBadPeers) {
  TPipeServer server;
  TvxMessageHeader wrongPieces;
  wrongPieces.Version = 1;
  wrongPieces.Kind = vxmkRegisterTransport;
  wrongPieces.TotalLength = 32 + 70000;
  wrongPieces.PieceCount = 1;  // should be 2
  TvxMessageHeader lies;  // says 36 bytes in one piece, sends 32
  lies.TotalLength = 36;
  lies.PieceCount = 1;
  TvxMessageHeader huge;
  huge.TotalLength = 0xFFFFFFFFu;
  huge.PieceCount = 65537;
  std::vector<std::vector<uint8_t>> messages = {
      std::vector<uint8_t>(10, 1),  // shorter than a header
      Frame(wrongPieces),
      Frame(lies),
      Frame(huge),
      std::vector<uint8_t>(65535, 0x5A),  // one piece larger than a pipe message may be
  };
  for (const auto& m : messages) {
    int p = RawPipe(16000, "Main");
    ASSERT_NE(p, -1);
    iovec v{const_cast<uint8_t*>(m.data()), m.size()};
    vxos::PipeWrite(p, &v, 1);
    vxos::PipeClose(p);
  }
  // A well-formed message of an unknown kind is answered with 12289.
  int p = RawPipe(16000, "Main");
  TvxMessageHeader h;
  h.Version = 1;
  h.Kind = 99;
  h.PieceCount = 1;
  std::vector<uint8_t> bytes = Frame(h);
  iovec v{bytes.data(), bytes.size()};
  ASSERT_TRUE(vxos::PipeWrite(p, &v, 1));
  TvxMessageHeader answer;
  std::vector<uint8_t> buffer;
  ASSERT_TRUE(vxnpReadMessage(p, answer, buffer));
  EXPECT_EQ(answer.Kind, vxmkErrorReply);
  EXPECT_EQ(answer.ErrorCode, 12289);
  EXPECT_EQ(answer.PieceCount, 1u);
  vxos::PipeClose(p);
  auto client = MakePipeClient();
  TvxSessionID session = Logon(*client);
  EXPECT_EQ(Request(*client, session, kEcho, "fine").Code, 0);
}

// A header announcing the largest message, then one full piece and the end
// of the channel: the reader fails without having allocated the announced
// 256 MB. A message of three pieces still arrives whole.
TEST_F(NamedPipe, AnnouncedLengthAllocatesNothingAhead) {
  auto send = [](const std::vector<std::vector<uint8_t>>& pieces, TvxMessageHeader& got,
                 std::vector<uint8_t>& buffer) {
    int ends[2];
    EXPECT_EQ(socketpair(AF_UNIX, SOCK_SEQPACKET, 0, ends), 0);
    for (const auto& p : pieces)
      EXPECT_EQ(::send(ends[1], p.data(), p.size(), MSG_NOSIGNAL), static_cast<ssize_t>(p.size()));
    shutdown(ends[1], SHUT_WR);
    const bool ok = vxnpReadMessage(ends[0], got, buffer);
    close(ends[0]);
    close(ends[1]);
    return ok;
  };
  TvxMessageHeader h;
  h.Version = 1;
  h.Kind = vxmkRequest;
  h.TotalLength = vxptMaxMessageLength;
  h.PieceCount = (vxptMaxMessageLength + vxnpPieceSize - 1) / vxnpPieceSize;
  std::vector<uint8_t> first(vxnpPieceSize, 0x5A);
  vxptEncodeHeader(h, first.data());
  TvxMessageHeader got;
  std::vector<uint8_t> buffer;
  EXPECT_FALSE(send({first, first}, got, buffer));
  EXPECT_LT(buffer.capacity(), size_t{1} << 20);

  h.TotalLength = 2 * vxnpPieceSize + 100;
  h.PieceCount = 3;
  vxptEncodeHeader(h, first.data());
  const std::vector<uint8_t> second(vxnpPieceSize, 0x6B), third(100, 0x7C);
  buffer.clear();
  ASSERT_TRUE(send({first, second, third}, got, buffer));
  EXPECT_EQ(got.TotalLength, 2 * vxnpPieceSize + 100);
  ASSERT_GE(buffer.size(), got.TotalLength);
  EXPECT_EQ(buffer[vxnpPieceSize], 0x6B);
  EXPECT_EQ(buffer[2 * vxnpPieceSize - 1], 0x6B);
  EXPECT_EQ(buffer[2 * vxnpPieceSize], 0x7C);
  EXPECT_EQ(buffer[got.TotalLength - 1], 0x7C);
}

// Who may connect is the descriptor's mode on the pipe's socket (and search
// permission on the folders made for it), whatever the file-creation mask;
// the owner is always among them. A descriptor of another form fails the
// start with EINVAL; it changes only while the transport is inactive.
TEST_F(NamedPipe, WhoMayConnectFollowsTheSecurityDescriptor) {
  const mode_t mask = ::umask(0);  // without the descriptor, sockets would be open to all
  const struct {
    const char* Descriptor;
    unsigned Socket, Folder;
  } cases[] = {{"", 0600, 0700}, {"0600", 0600, 0700}, {"660", 0660, 0710}, {"0666", 0666, 0711}};
  uint16_t port = 16500;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Descriptor);
    TPipeServer server(++port, c.Descriptor);
    const std::string pipe = vxos::PipePath(server.transport->npPipeName("Main"));
    EXPECT_EQ(ModeOf(pipe), c.Socket);
    EXPECT_EQ(ModeOf(pipe.substr(0, pipe.rfind('/'))), c.Folder);
    auto client = MakePipeClient("Main", port);
    EXPECT_EQ(Request(*client, Logon(*client), kEcho, "mine").Code, 0);
    EXPECT_THROW(server.transport->SetSecurityDescriptor("0640"), EvxBaseException);
  }
  ::umask(mask);
  for (const char* bad : {"0400", "0644x", "0800", "12345", "rw-rw----", "O:BAG:BAD:(A;;GA;;;WD)"}) {
    SCOPED_TRACE(bad);
    TPipeServer server(++port, bad, false);
    try {
      server.transport->Open();
      ADD_FAILURE() << "started";
    } catch (const EvxBaseException& e) {
      EXPECT_EQ(e.GetErrorCode(), 11047);
      EXPECT_EQ(e.GetOSError(), EINVAL);
      EXPECT_NE(std::string(e.what()).find("SecurityDescriptor"), std::string::npos) << e.what();
    }
  }
}

// "Idle NamedPipes" follows the pooled transport's statistics: 1 while the
// server waits for a client, 0 once it stopped.
TEST_F(NamedPipe, IdleNamedPipesStatistic) {
  TPipeServer server(16600);
  vxtest::WaitUntil([&] { return server.transport->npIdlePipeCount() == 1; }, vxtest::kFarWait, std::chrono::milliseconds(10));
  std::vector<std::string> captions, values;
  server.transport->GetStatsCaptions(captions);
  server.transport->GetStatsValues(values);
  ASSERT_EQ(captions.size(), values.size());
  EXPECT_EQ(captions.back(), "Idle NamedPipes");
  EXPECT_EQ(values.back(), "1");
  EXPECT_EQ(captions[captions.size() - 12], "Total NamedPipes");  // the pooled transport's come first
  server.transport->Close();
  values.clear();
  server.transport->GetStatsValues(values);
  EXPECT_EQ(values.back(), "0");
}

// A second server of a name fails with EADDRINUSE and leaves the running
// one its pipe; a socket file nobody listens on (a killed server's) is
// taken over. A server that stops removes the folders made for its pipe.
TEST_F(NamedPipe, ARunningServerKeepsItsPipeAndAStoppedOneLeavesNoFolder) {
  const uint16_t port = 16700;
  {
    TPipeServer first(port);
    TPipeServer second(port, "", false);
    try {
      second.transport->Open();
      ADD_FAILURE() << "a second server of the name started";
    } catch (const EvxBaseException& e) {
      EXPECT_EQ(e.GetOSError(), EADDRINUSE);
      EXPECT_NE(std::string(e.what()).find(vxos::PipePath(first.transport->npPipeName("Main"))), std::string::npos)
          << e.what();
    }
    second.transport.reset();
    auto client = MakePipeClient("Main", port);
    EXPECT_EQ(Request(*client, Logon(*client), kEcho, "first").Code, 0);
  }
  const std::string folder = vxos::PipeFolder() + "/OrvaneDB/1.0/" + std::to_string(port);
  EXPECT_FALSE(std::filesystem::exists(folder));
  EXPECT_TRUE(std::filesystem::exists(vxos::PipeFolder()));
  // A killed server's socket file: bound, never unlinked.
  {
    std::filesystem::create_directories(folder);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    const std::string path = folder + "/Main";
    std::strcpy(a.sun_path, path.c_str());
    const int s = socket(AF_UNIX, SOCK_SEQPACKET, 0);
    ASSERT_EQ(bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    close(s);
  }
  TPipeServer again(port);
  auto client = MakePipeClient("Main", port);
  EXPECT_EQ(Request(*client, Logon(*client), kEcho, "again").Code, 0);
}

TEST_F(NamedPipe, ChildPipeServerProcess) {
  const char* env = std::getenv("VX_REMOTE_PIPE_CHILD");
  if (!env) GTEST_SKIP() << "runs only as the child of TwoProcesses";
  vxos::SetPipeFolder(std::getenv("VX_REMOTE_PIPE_FOLDER"));
  int readyFd = std::atoi(env);
  int stopFd = std::atoi(std::strchr(env, ',') + 1);
  TPipeServer server(16100);
  char ok = 1;
  ASSERT_EQ(write(readyFd, &ok, 1), 1);
  close(readyFd);
  char c;
  while (read(stopFd, &c, 1) > 0) {
  }
}

TEST_F(NamedPipe, TwoProcesses) {
  if (std::getenv("VX_REMOTE_PIPE_CHILD")) GTEST_SKIP();
  int toParent[2], toChild[2];
  ASSERT_EQ(pipe(toParent), 0);
  ASSERT_EQ(pipe(toChild), 0);
  std::string folder = vxos::PipeFolder();
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    close(toParent[0]);
    close(toChild[1]);
    std::string env = std::to_string(toParent[1]) + "," + std::to_string(toChild[0]);
    setenv("VX_REMOTE_PIPE_CHILD", env.c_str(), 1);
    setenv("VX_REMOTE_PIPE_FOLDER", folder.c_str(), 1);
    vxtest::LeaveTestShard();
    execl("/proc/self/exe", "test_remote", "--gtest_filter=NamedPipe.ChildPipeServerProcess",
          static_cast<char*>(nullptr));
    _exit(127);
  }
  close(toParent[1]);
  close(toChild[0]);
  char ready = 0;
  ASSERT_EQ(read(toParent[0], &ready, 1), 1);
  {
    auto client = MakePipeClient("Main", 16100);
    TvxSessionID session = Logon(*client);
    std::string big(200000, 'b');
    TReply r = Request(*client, session, kEcho, big);
    EXPECT_EQ(r.Code, 0);
    EXPECT_EQ(r.Data.size(), big.size());
  }
  close(toChild[1]);
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  close(toParent[0]);
}

// ---- discovery by mailslots ------------------------------------------------------------

TEST_F(NamedPipe, MailslotDiscovery) {
  const uint16_t port = 16300;
  TPipeServer quiet(port);  // does not answer
  TvxComponentPtr<TEchoHandler> handler(new TEchoHandler());
  TvxComponentPtr<TvxNamedPipeTransport> server(new TvxNamedPipeTransport());
  server->SetName("answering");
  server->SetMode(vxtmListen);
  server->SetServerNameRuntime("Other");
  server->SetPort(port);
  server->SetWatchdogInterval(0);
  server->SetRespondToBroadcasts(true);
  server->SetCommandHandler(handler.get());
  server->Open();
  // Only one process... one answering server per port and computer.
  TvxComponentPtr<TvxNamedPipeTransport> second(new TvxNamedPipeTransport());
  second->SetMode(vxtmListen);
  second->SetServerNameRuntime("Second");
  second->SetPort(port);
  second->SetWatchdogInterval(0);
  second->SetRespondToBroadcasts(true);
  second->SetCommandHandler(handler.get());
  EXPECT_THROW(second->Open(), EvxBaseException);

  TvxComponentPtr<TvxNamedPipeTransport> client(new TvxNamedPipeTransport());
  client->SetPort(port);
  std::vector<std::string> names;
  client->btGetServerNames(names, 400);
  const std::string host = TvxNamedPipeTransport::npComputerName();
  EXPECT_EQ(names, std::vector<std::string>{host.empty() ? "Other" : "Other@" + host});
  // Without a handler nothing is sent or listened to.
  TvxIntfPtr<IvxActiveBroadcast> none = client->btStartBroadcast(nullptr, 10);
  none->Pause();
  none->Resume();
  none->Cancel();
  server->Close();
  client->btGetServerNames(names, 200);
  EXPECT_TRUE(names.empty());
}

TEST_F(NamedPipe, MailslotMessages) {
  TvxGuid g;
  g.D1 = 0xABCDEF01;
  const std::string answer = vxnpBuildAnswer("Main", "box", g);
  struct TCase {
    std::string Text;
    std::string Name;
    bool NullGuid;
    int32_t Version;
  } cases[] = {
      {answer, "Main@box", false, vxEngineVersion},
      {vxnpBuildAnswer("Main", "", g), "Main", false, vxEngineVersion},  // no computer name
      {std::string("S\0\0", 3) + "20804" + std::string(1, '\0'), "S", true, vxEngineVersion},  // empty identifier
      {std::string("S\0\0abc\0", 7), "S", true, 0},                      // version not a number
      {std::string("S"), "S", true, 0},                                    // texts missing
      {std::string(500, 'n'), std::string(420, 'n'), true, 0},             // beyond 420 bytes: cut
  };
  for (const auto& c : cases) {
    TvxIntfPtr<TvxBroadcastReply> r(vxnpParseAnswer(c.Text.data(), c.Text.size()));
    ASSERT_TRUE(r);
    EXPECT_EQ(r->GetServerName(), c.Name);
    EXPECT_EQ(r->GetServerGuid() == TvxGuid{}, c.NullGuid) << c.Name;
    EXPECT_EQ(r->GetServerVersion(), c.Version) << c.Name;
  }
  EXPECT_EQ(vxnpParseRequest("\\\\box\\mailslot\\x", 17), "\\\\box\\mailslot\\x");
  // Reply mailslots elsewhere or outside the mailslot folder are refused.
  for (const char* bad : {"\\\\far\\mailslot\\x", "\\\\.\\pipe\\x", "\\\\.\\mailslot\\..\\..\\x", "nothing"})
    EXPECT_TRUE(vxos::MailslotPath(bad).empty()) << bad;
  // A message longer than the mailslot takes is not delivered.
  vxos::TMailslot in, out;
  ASSERT_TRUE(vxos::MailslotCreate(in, "\\\\.\\mailslot\\test\\size", 420, 100));
  ASSERT_TRUE(vxos::MailslotOpen(out, "\\\\.\\mailslot\\test\\size"));
  std::string longer(421, 'l'), fits(420, 'f');
  vxos::MailslotWrite(out, longer.data(), longer.size());
  vxos::MailslotWrite(out, fits.data(), fits.size());
  char buf[422] = {};
  EXPECT_EQ(vxos::MailslotRead(in, buf, 420), 420);
  EXPECT_EQ(buf[0], 'f');
  EXPECT_EQ(vxos::MailslotRead(in, buf, 420), -1);  // time-out
  vxos::MailslotClose(out);
  vxos::MailslotClose(in);
}

}  // namespace
