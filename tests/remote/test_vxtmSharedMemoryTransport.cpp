// The shared-memory transport: named objects, round trips in one and several
// pieces, concurrent clients, servers of one name, a server in another
// process that dies, malformed pieces, and the registry of servers.
#include <gtest/gtest.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <thread>

#include "vxRemoteEngineFixture.h"
#include "vxRemoteTestSupport.h"
#include "vxServerProcess.h"
#include "vxosMessages.h"
#include "vxtmSharedMemoryTransport.h"

using namespace vxtest;

namespace {

class SharedMemory : public RemoteTest {
 protected:
  static void SetUpTestSuite() {
    RemoteTest::SetUpTestSuite();
    InstallWindowHook();
    vxos::SetKernelObjectFolder("/tmp/vxobjects-test-" + std::to_string(getpid()));
  }
  static void TearDownTestSuite() {
    if (!std::getenv("VX_REMOTE_SHM_CHILD")) std::filesystem::remove_all(vxos::KernelObjectFolder());
  }
};

struct TShmServer {
  TvxComponentPtr<TEchoHandler> handler{new TEchoHandler()};
  TvxComponentPtr<TvxSharedMemoryTransport> transport{new TvxSharedMemoryTransport()};
  explicit TShmServer(const std::string& name = "Main", uint16_t port = 16000, bool registry = false,
                      bool open = true) {
    transport->SetName("shmserver");
    transport->SetMode(vxtmListen);
    transport->SetServerNameRuntime(name);
    transport->SetPort(port);
    transport->SetWatchdogInterval(0);
    transport->SetRespondToBroadcasts(registry);
    transport->SetCommandHandler(handler.get());
    if (open) transport->Open();
  }
};

TvxComponentPtr<TvxSharedMemoryTransport> MakeShmClient(const std::string& name = "Main", uint16_t port = 16000) {
  TvxComponentPtr<TvxSharedMemoryTransport> c(new TvxSharedMemoryTransport());
  c->SetName("shmclient");
  c->SetServerNameRuntime(name);
  c->SetPort(port);
  c->SetHeartbeatInterval(0);
  c->SetTimeout(vxtest::kFarTimeout);
  c->Open();
  return c;
}

int32_t OpenCode(const std::function<void()>& open) {
  try {
    open();
  } catch (const EvxBaseException& e) {
    return e.GetErrorCode();
  }
  return 0;
}

TEST_F(SharedMemory, NamedObjects) {
  using namespace vxos;
  TNamedHandle s = SectionOpen("objtest_section", 100, TNamedOpen::CreateNew);
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(SectionOpen("objtest_section", 100, TNamedOpen::CreateNew), nullptr);
  EXPECT_EQ(errno, EEXIST);
  TNamedHandle s2 = SectionOpen("objtest_section", 100, TNamedOpen::OpenExisting);
  ASSERT_NE(s2, nullptr);
  SectionView(s)[7] = 42;
  EXPECT_EQ(SectionView(s2)[7], 42);
  NamedClose(s);
  EXPECT_EQ(SectionOpen("objtest_section", 100, TNamedOpen::OpenExisting), nullptr);  // the creator removed it
  NamedClose(s2);
  // A name never leaves the folder.
  EXPECT_EQ(KernelObjectPath("../x/y").rfind(KernelObjectFolder() + "/..%2Fx%2Fy", 0), 0u);

  TNamedHandle ev = NamedEventOpen("objtest_event", false, TNamedOpen::CreateNew);
  TNamedHandle mx = NamedMutexOpen("objtest_mutex", TNamedOpen::CreateNew);
  TNamedHandle list[2] = {mx, ev};
  EXPECT_EQ(WaitForNamedObject(ev, 0), 0x102u);
  NamedEventSet(ev);
  EXPECT_EQ(WaitForNamedObject(ev, 0), 0u);
  EXPECT_EQ(WaitForNamedObject(ev, 0), 0x102u);  // auto reset
  EXPECT_EQ(WaitForNamedObjects(list, 2, 0), 0u);  // the free mutex is taken
  std::thread other([&] {
    EXPECT_EQ(WaitForNamedObject(mx, 50), 0x102u);  // owned by the main thread
    EXPECT_FALSE(NamedMutexRelease(mx));
  });
  other.join();
  EXPECT_TRUE(NamedMutexRelease(mx));
  // A thread that ends owning a mutex abandons it.
  std::thread owner([&] { EXPECT_EQ(WaitForNamedObject(mx, 0), 0u); });
  owner.join();
  EXPECT_EQ(WaitForNamedObject(mx, 1000), WaitAbandoned0);
  EXPECT_TRUE(NamedMutexRelease(mx));
  // A waiter is woken by a set from another thread.
  std::thread setter([&] {
    Sleep(30);
    NamedEventSet(ev);
  });
  EXPECT_EQ(WaitForNamedObject(ev, 5000), 0u);
  setter.join();
  NamedClose(ev);
  NamedClose(mx);
}

// Waits trust an owner they found alive for a short while and a thread
// remembers its identity; neither may hide an ended owner from a probe or
// make a forked child the owner of its parent's mutex. Wake-ups skipped for
// want of sleepers must not lose a hand-over.
TEST_F(SharedMemory, OwnersAndWakeUps) {
  using namespace vxos;
  TNamedHandle mx = NamedMutexOpen("owner_mutex", TNamedOpen::CreateNew);
  ASSERT_NE(mx, nullptr);
  {
    std::atomic<bool> go{false};
    std::atomic<pid_t> tid{0};
    std::thread owner([&] {
      EXPECT_EQ(WaitForNamedObject(mx, 0), 0u);
      tid = gettid();
      while (!go.load()) std::this_thread::yield();
    });
    while (tid.load() == 0) std::this_thread::yield();
    EXPECT_EQ(WaitForNamedObject(mx, 1), 0x102u);  // found alive, and remembered
    go = true;
    owner.join();
    // The kernel lets a joined thread go a moment later; once it has, a
    // probe asks afresh instead of trusting what the wait above found.
    while (syscall(SYS_tgkill, getpid(), tid.load(), 0) == 0) std::this_thread::yield();
    EXPECT_EQ(WaitForNamedObject(mx, 0), WaitAbandoned0);
    EXPECT_TRUE(NamedMutexRelease(mx));
  }
  {
    ASSERT_EQ(WaitForNamedObject(mx, 0), 0u);  // the main thread owns it
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      // Another process: it owns nothing, and the parent's thread is alive.
      const bool released = NamedMutexRelease(mx);
      const uint32_t r = WaitForNamedObject(mx, 0);
      _exit(!released && r == 0x102u ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    EXPECT_TRUE(NamedMutexRelease(mx));
  }
  NamedClose(mx);

  // Ping-pong over two auto-reset events: every set is taken exactly once.
  TNamedHandle ping = NamedEventOpen("owner_ping", false, TNamedOpen::CreateNew);
  TNamedHandle pong = NamedEventOpen("owner_pong", false, TNamedOpen::CreateNew);
  constexpr int kRounds = 3000;
  int answered = 0;
  std::thread peer([&] {
    for (int i = 0; i < kRounds; ++i) {
      if (WaitForNamedObject(ping, 10000) != 0u) return;
      ++answered;
      NamedEventSet(pong);
    }
  });
  int rounds = 0;
  for (; rounds < kRounds; ++rounds) {
    NamedEventSet(ping);
    if (WaitForNamedObject(pong, 10000) != 0u) break;
  }
  peer.join();
  EXPECT_EQ(rounds, kRounds);
  EXPECT_EQ(answered, kRounds);
  EXPECT_EQ(WaitForNamedObject(ping, 0), 0x102u);
  EXPECT_EQ(WaitForNamedObject(pong, 0), 0x102u);
  NamedClose(ping);
  NamedClose(pong);
}

TEST_F(SharedMemory, RoundTripsAndPieces) {
  TShmServer server;
  EXPECT_TRUE(server.transport->Supported());
  auto client = MakeShmClient();
  EXPECT_EQ(client->btGetTransportName(), "SharedMemory");
  EXPECT_EQ(client->btGetShortName(), "sm");
  TvxSessionID session = Logon(*client);
  // Total lengths of 65536 (one piece) and 65537 (two, the second of 1 byte).
  for (std::size_t size : {std::size_t{0}, std::size_t{5}, std::size_t{65504}, std::size_t{65505},
                           std::size_t{65536}, std::size_t{300000}}) {
    std::string payload(size, 'p');
    if (size > 100) payload[size - 1] = 'q';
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

TEST_F(SharedMemory, ConcurrentClients) {
  TShmServer server;
  auto a = MakeShmClient();
  auto b = MakeShmClient();
  TvxSessionID sa = Logon(*a), sb = Logon(*b);
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 6; ++t)
    threads.emplace_back([&, t] {
      TvxSharedMemoryTransport& c = t % 2 ? *a : *b;
      TvxSessionID s = t % 2 ? sa : sb;
      for (int i = 0; i < 60; ++i) {
        std::string p = std::to_string(t * 1000 + i) + std::string(static_cast<std::size_t>(i * 1500), 'x');
        TReply r = Request(c, s, kEcho, p);
        if (r.Code != 0 || std::string(r.Data.begin(), r.Data.end()) != p) ++failures;
      }
    });
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(server.transport->ptRemoteTransportCount(), 2);
}

TEST_F(SharedMemory, StartFailures) {
  // A client before its server: 11278.
  EXPECT_EQ(OpenCode([] { MakeShmClient("Nobody"); }), 11278);
  // A second server of the same name and port does not start.
  TShmServer first("Twin");
  TShmServer second("Twin", 16000, false, false);
  EXPECT_EQ(OpenCode([&] { second.transport->Open(); }), 11047);
  // Another port is another name.
  TShmServer third("Twin", 16001);
  // A listening transport needs a server name.
  TShmServer unnamed("", 16000, false, false);
  EXPECT_THROW(unnamed.transport->Open(), EvxBaseException);
  // After the server stops, its client's next request reports the lost server.
  auto client = MakeShmClient("Twin");
  TvxSessionID s = Logon(*client);
  first.transport->Close();
  EXPECT_EQ(Request(*client, s, kEcho, "x").Code, 11276);
}

// The server of ServerProcessKilled, started in a fresh process image.
TEST_F(SharedMemory, ChildServerProcess) {
  const char* env = std::getenv("VX_REMOTE_SHM_CHILD");
  if (!env) GTEST_SKIP() << "runs only as the child of ServerProcessKilled";
  vxos::SetKernelObjectFolder(std::getenv("VX_REMOTE_SHM_FOLDER"));
  TShmServer server("Child", 16100, true);
  char c = 1;
  ASSERT_EQ(write(std::atoi(env), &c, 1), 1);
  for (;;) pause();  // until killed
}

TEST_F(SharedMemory, ServerProcessKilled) {
  if (std::getenv("VX_REMOTE_SHM_CHILD")) GTEST_SKIP();
  const uint16_t port = 16100;
  int ready[2];
  ASSERT_EQ(pipe(ready), 0);
  const std::string folder = vxos::KernelObjectFolder();
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    close(ready[0]);
    setenv("VX_REMOTE_SHM_CHILD", std::to_string(ready[1]).c_str(), 1);
    setenv("VX_REMOTE_SHM_FOLDER", folder.c_str(), 1);
    vxtest::LeaveTestShard();
    execl("/proc/self/exe", "test_remote", "--gtest_filter=SharedMemory.ChildServerProcess",
          static_cast<char*>(nullptr));
    _exit(127);
  }
  close(ready[1]);
  char c = 0;
  ASSERT_EQ(read(ready[0], &c, 1), 1);
  close(ready[0]);
  auto client = MakeShmClient("Child", port);
  TvxSessionID s = Logon(*client);
  EXPECT_EQ(Request(*client, s, kEcho, "hello").Code, 0);
  std::vector<std::string> names;
  client->btGetServerNames(names, 0);
  EXPECT_EQ(names, std::vector<std::string>{"Child"});
  kill(child, SIGKILL);
  waitpid(child, nullptr, 0);
  // Its mutex owner ended with it: the next exchange sees the disconnect.
  EXPECT_EQ(Request(*client, s, kEcho, "again").Code, 11276);
  // Its registry entry is purged when the registry is next read.
  client->btGetServerNames(names, 0);
  EXPECT_TRUE(names.empty());
  // Its stale objects do not keep a new server of the name from starting.
  TShmServer again("Child", port);
}

// The creator of ZombieOwnerOwnsNothing, started in a fresh process image:
// it makes a mutex, takes another one on its main thread and ends with
// neither closed.
TEST_F(SharedMemory, ChildZombieCreator) {
  const char* env = std::getenv("VX_REMOTE_SHM_ZOMBIE");
  if (!env) GTEST_SKIP() << "runs only as the child of ZombieOwnerOwnsNothing";
  vxos::SetKernelObjectFolder(env);
  vxos::TNamedHandle made = vxos::NamedMutexOpen("zombie_made", vxos::TNamedOpen::CreateNew);
  vxos::TNamedHandle held = vxos::NamedMutexOpen("zombie_held", vxos::TNamedOpen::OpenExisting);
  _exit(made && held && vxos::WaitForNamedObject(held, 0) == 0 ? 0 : 1);
}

// A process that ended but was not reaped yet (a zombie) runs no more: the
// names it made are stale and the mutex its main thread held is abandoned.
TEST_F(SharedMemory, ZombieOwnerOwnsNothing) {
  if (std::getenv("VX_REMOTE_SHM_ZOMBIE")) GTEST_SKIP();
  vxos::TNamedHandle held = vxos::NamedMutexOpen("zombie_held", vxos::TNamedOpen::CreateNew);
  ASSERT_NE(held, nullptr);
  const std::string folder = vxos::KernelObjectFolder();
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    setenv("VX_REMOTE_SHM_ZOMBIE", folder.c_str(), 1);
    vxtest::LeaveTestShard();
    execl("/proc/self/exe", "test_remote", "--gtest_filter=SharedMemory.ChildZombieCreator",
          static_cast<char*>(nullptr));
    _exit(127);
  }
  vxtest::WaitUntil([&] { return vxtest::ProcessEnded(child); }, vxtest::kFarWait, std::chrono::milliseconds(10));
  ASSERT_TRUE(vxtest::ProcessEnded(child));
  ASSERT_TRUE(std::filesystem::exists(vxos::KernelObjectPath("zombie_made")));
  vxos::TNamedHandle again = vxos::NamedMutexOpen("zombie_made", vxos::TNamedOpen::CreateNew);
  EXPECT_NE(again, nullptr) << std::strerror(errno);
  EXPECT_EQ(vxos::WaitForNamedObject(held, 2000), vxos::WaitAbandoned0);
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  vxos::NamedMutexRelease(held);
  vxos::NamedClose(again);
  vxos::NamedClose(held);
}

// The registry of a port goes with its last user (SM6), servers' and
// discoveries' alike; a user that held it meanwhile goes on with the one a
// later server made.
TEST_F(SharedMemory, TheRegistryGoesWithItsLastUser) {
  const uint16_t port = 16800;
  auto registryFiles = [&] {
    int n = 0;
    for (const auto& e : std::filesystem::directory_iterator(vxos::KernelObjectFolder()))
      n += e.path().filename().string().rfind("TvxSharedMemoryDictionary_" + std::to_string(port), 0) == 0;
    return n;
  };
  {
    TShmServer server("Alone", port, true);
    EXPECT_EQ(registryFiles(), 2);
  }
  EXPECT_EQ(registryFiles(), 0);
  {
    TShmServer server("Alone", port, false);  // no registry of its own
    auto client = MakeShmClient("Alone", port);
    std::vector<std::string> names;
    client->btGetServerNames(names, 0);
    EXPECT_TRUE(names.empty());
  }
  EXPECT_EQ(registryFiles(), 0);
  auto held = std::make_unique<TvxSharedMemoryDictionary>(port);
  { TShmServer first("First", port, true); }
  EXPECT_EQ(registryFiles(), 0);  // empty when its last server left it
  TShmServer second("Second", port, true);
  std::vector<std::string> names;
  held->GetServerNames(names);
  EXPECT_EQ(names, std::vector<std::string>{"Second"});
  held.reset();
  EXPECT_EQ(registryFiles(), 2);  // the second server's
}

TEST_F(SharedMemory, GivingUpWriterLeavesTheListenSectionAlone) {
  TShmServer server("Owner", 16400);  // lends its mutex owner
  TvxSharedMemoryServer reader("sm4test", server.transport->smMutexOwner());
  {
    // A writer of a listen section (or a registry probe) that gives up marks
    // only itself (SM4).
    TvxSharedMemoryClient shared("sm4test", false, true);
    shared.MarkDisconnected();
    EXPECT_TRUE(shared.IsDisconnected());
    EXPECT_THROW(shared.Acquire(), EvxSharedMemoryDisconnected);
  }
  EXPECT_FALSE(reader.IsDisconnected());
  // A connection end tells its peer (SM3: signalled, nothing closed).
  TvxSharedMemoryClient writer("sm4test", true);
  writer.WriteBlock("x", 1);
  writer.MarkDisconnected();
  EXPECT_TRUE(reader.IsDisconnected());
  EXPECT_THROW(reader.WaitForData(), EvxSharedMemoryDisconnected);
}

TEST_F(SharedMemory, MalformedPiecesAreRefused) {
  // Table of first pieces that the reader must refuse (SM1).
  struct TCase {
    uint32_t Total;
    uint32_t Pieces;
  } cases[] = {{31, 1}, {0x20000000, 8193}, {65537, 1}, {65536, 2}, {40, 0}};
  for (const auto& c : cases) {
    std::vector<uint8_t> view(vxtmSectionSize, 0);
    TvxMessageHeader h;
    h.TotalLength = c.Total;
    h.PieceCount = c.Pieces;
    vxptEncodeHeader(h, view.data());
    int calls = 0;
    std::vector<uint8_t> buffer;
    TvxMessageHeader out;
    auto next = [&]() -> const uint8_t* {
      ++calls;
      return view.data();
    };
    EXPECT_EQ(vxtmAssembleMessage(view.data(), next, out, buffer), nullptr) << c.Total;
    EXPECT_EQ(calls, 0);
  }
  // Two pieces: the second one contributes exactly the missing byte.
  std::vector<uint8_t> first(vxtmSectionSize, 'a'), second(vxtmSectionSize, 'b');
  TvxMessageHeader h;
  h.TotalLength = 65537;
  h.PieceCount = 2;
  vxptEncodeHeader(h, first.data());
  std::vector<uint8_t> buffer;
  TvxMessageHeader out;
  const uint8_t* m = vxtmAssembleMessage(first.data(), [&]() -> const uint8_t* { return second.data(); }, out, buffer);
  ASSERT_NE(m, nullptr);
  EXPECT_EQ(buffer.size(), 65537u);
  EXPECT_EQ(m[65535], 'a');
  EXPECT_EQ(m[65536], 'b');
  // Handshake names (SM5).
  for (const char* bad : {"", "../../etc/passwd", "a\\b", "x\x01y"}) EXPECT_FALSE(vxtmValidSectionName(bad)) << bad;
  EXPECT_TRUE(vxtmValidSectionName("TvxSharedMemoryServer_12_3"));
  EXPECT_FALSE(vxtmValidSectionName(std::string(256, 'n')));
}

struct TCollect : public TvxInterfacedObject, public IvxBroadcastReplyHandler {
  void ReplyReceived(TvxBroadcastReply* reply) override {
    std::lock_guard<std::mutex> g(m);
    names.push_back(reply->GetServerName());
    versions.push_back(reply->GetServerVersion());
  }
  int32_t QueryInterface(const TvxGuid& iid, void** obj) override { return TvxInterfacedObject::QueryInterface(iid, obj); }
  int32_t AddRef() override { return TvxInterfacedObject::AddRef(); }
  int32_t Release() override { return TvxInterfacedObject::Release(); }
  std::mutex m;
  std::vector<std::string> names;
  std::vector<int32_t> versions;
};

TEST_F(SharedMemory, Registry) {
  const uint16_t port = 16200;
  {
    TShmServer a("Alpha", port, true), b("Beta", port, true);
    auto client = MakeShmClient("Alpha", port);
    std::vector<std::string> names;
    client->btGetServerNames(names, 0);
    EXPECT_EQ(names, (std::vector<std::string>{"Alpha", "Beta"}));
    // A discovery reports them through its handler.
    TvxIntfPtr<TCollect> collect(new TCollect());
    TvxIntfPtr<IvxActiveBroadcast> run = client->btStartBroadcast(collect.get(), 10000);
    vxtest::WaitUntil(
        [&] {
          std::lock_guard<std::mutex> g(collect->m);
          return collect->names.size() >= 2;
        },
        vxtest::kFarWait, std::chrono::milliseconds(10));
    run->Cancel();
    EXPECT_EQ(collect->names, (std::vector<std::string>{"Alpha", "Beta"}));
    EXPECT_EQ(collect->versions, (std::vector<int32_t>{vxEngineVersion, vxEngineVersion}));
    // Without a handler nothing runs.
    TvxIntfPtr<IvxActiveBroadcast> none = client->btStartBroadcast(nullptr, 10);
    none->Pause();
    none->Resume();
    none->Cancel();
    a.transport->Close();
    client->btGetServerNames(names, 0);
    EXPECT_EQ(names, std::vector<std::string>{"Beta"});
  }
  // Entries: same name and identifier replace, another identifier adds; the
  // 257th live entry does not fit. Entries without a live listen section
  // are purged, so live servers are needed: one server, many identifiers.
  TShmServer live("Live", port);
  TvxSharedMemoryDictionary registry(port);
  TvxGuid g1, g2;
  g1.D1 = 1;
  g2.D1 = 2;
  registry.Add("Live", g1, 1);
  registry.Add("LIVE", g1, 2);  // replaces (names compare ignoring case)
  registry.Add("Live", g1, 2);  // and back: no listen section is named "LIVE"
  registry.Add("Live", g2, 3);
  std::vector<std::string> names;
  registry.GetServerNames(names);
  EXPECT_EQ(names, (std::vector<std::string>{"Live", "Live"}));
  for (uint32_t i = 3; i <= 256; ++i) {
    TvxGuid g;
    g.D1 = i;
    registry.Add("Live", g, 0);
  }
  TvxGuid extra;
  extra.D1 = 999;
  try {
    registry.Add("Live", extra, 0);
    FAIL();
  } catch (const EvxSharedMemoryDictionaryException& e) {
    EXPECT_NE(std::string(e.what()).find("SharedMemoryDictionary is full"), std::string::npos);
  }
  // An entry of a server that is not there is purged by the next Add.
  registry.Remove("Live", g2);
  registry.Add("Gone", extra, 0);
  names.clear();
  registry.GetServerNames(names);
  EXPECT_EQ(std::count(names.begin(), names.end(), "Gone"), 0);
  // Hundreds of registry probes of its listen section left the server
  // listening (SM4): a new client still connects.
  auto client = MakeShmClient("Live", port);
  TvxSessionID s = Logon(*client);
  EXPECT_EQ(Request(*client, s, kEcho, "still here").Code, 0);
}

TEST_F(SharedMemory, RegistryEntryLayout) {
  uint8_t entry[vxtmRegistryEntrySize];
  TvxSharedMemoryRegistryEntry e;
  e.Used = true;
  e.Name = std::string(300, 'n');  // cut to 255
  e.Identifier.D1 = 0x01020304;
  e.Identifier.D4[7] = 9;
  e.Version = vxEngineVersion;
  vxtmWriteRegistryEntry(entry, e);
  EXPECT_EQ(entry[0], 0xFF);
  EXPECT_EQ(entry[4], 255);
  EXPECT_EQ(entry[260], 0x04);
  EXPECT_EQ(entry[275], 9);
  TvxSharedMemoryRegistryEntry back = vxtmReadRegistryEntry(entry);
  EXPECT_TRUE(back.Used);
  EXPECT_EQ(back.Name, std::string(255, 'n'));
  EXPECT_TRUE(back.Identifier == e.Identifier);
  EXPECT_EQ(back.Version, vxEngineVersion);
}

}  // namespace
