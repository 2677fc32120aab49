// The server program under bad input on its TCP port, beside PostgreSQL
// under the same input in its own protocol, in one run. Each server gets,
// from nobody who logged on:
//   1. 8 connections whose first message claims 256 MB (vxServer: a
//      32-byte header of total length 256 MB; PostgreSQL: a startup packet
//      whose length word says 256 MB), and nothing more;
//   2. then 300 connections that sent half a header (16 of 32 bytes; 2 of
//      the 4 length bytes) and stay idle;
// and after each step (2 s later) the bench prints the server's resident
// memory growth over its idle start (vxServer: the process's VmRSS;
// PostgreSQL: the proportional set size summed over the postmaster and
// its children, so that shared buffers count once), its threads
// (PostgreSQL: processes), how many of those connections it still holds
// open, and whether a well-formed client is served over TCP then (and,
// for vxServer, over its named pipe). Then the orderly stop: SIGTERM to
// vxServer, SIGINT ("fast" shutdown: sessions rolled back) to the
// postmaster, timed until the process is gone (at most 60 s).
// 3. Three rounds of random and mutated messages (200 connections each, 8
//    at a time, from a fresh start of each server): the resident memory
//    the server settles at, 3 s after each round, over its idle start.
// Both servers run with their defaults (vxServer without a key file: the
// installation's; PostgreSQL as initdb made it, fsync on); the vxServer
// is the program of this build, and first, when one is named, an earlier
// build's vxServer under the same steps (before and after in one run).
// Asserts nothing.
// Usage: bench_server_bounds [seconds to settle after each step, default 2]
//                            [an earlier build's vxServer program]
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "vxBenchPostgres.h"
#include "vxServerProcess.h"
#include "vxllBytes.h"

namespace {

using Clock = std::chrono::steady_clock;

int SettleSeconds = 2;

// ---- measuring a process ----

// A value of /proc/<pid>/status in kB (or a count), 0 when absent.
long StatusValue(pid_t pid, const char* name) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  const std::string prefix = std::string(name) + ":";
  while (std::getline(in, line))
    if (line.rfind(prefix, 0) == 0) return std::atol(line.c_str() + prefix.size());
  return 0;
}

// The proportional set size of a process in kB.
long PssOf(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/smaps_rollup");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind("Pss:", 0) == 0) return std::atol(line.c_str() + 4);
  return 0;
}

// The children of a process.
std::vector<pid_t> ChildrenOf(pid_t parent) {
  std::vector<pid_t> found;
  for (const auto& e : std::filesystem::directory_iterator("/proc")) {
    const std::string name = e.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream in(e.path() / "stat");
    std::string stat;
    std::getline(in, stat);
    const auto close = stat.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(stat.substr(close + 2));
    std::string state;
    long ppid = 0;
    rest >> state >> ppid;
    if (ppid == parent) found.push_back(static_cast<pid_t>(std::stol(name)));
  }
  return found;
}

// ---- connections ----

int ConnectTcp(int port) {
  const int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (s < 0 || ::connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    if (s >= 0) ::close(s);
    return -1;
  }
  return s;
}

bool SendBytes(int s, const void* data, std::size_t n) {
  return s >= 0 && ::send(s, data, n, MSG_NOSIGNAL) == static_cast<ssize_t>(n);
}

// Whether the server still holds the connection open (it neither closed
// nor reset it); what it sent meanwhile is read and dropped.
bool StillOpen(int s) {
  if (s < 0) return false;
  char buf[4096];
  for (;;) {
    const ssize_t n = ::recv(s, buf, sizeof buf, MSG_DONTWAIT);
    if (n > 0) continue;
    return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
  }
}

int CountOpen(const std::vector<int>& sockets) {
  int n = 0;
  for (int s : sockets) n += StillOpen(s) ? 1 : 0;
  return n;
}

void CloseAll(std::vector<int>& sockets) {
  for (int s : sockets)
    if (s >= 0) ::close(s);
  sockets.clear();
}

// Reads up to `n` bytes within `ms`; answers what came.
std::string ReadWithin(int s, std::size_t n, int ms) {
  timeval tv{ms / 1000, (ms % 1000) * 1000};
  ::setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  std::string got;
  char buf[4096];
  while (got.size() < n) {
    const ssize_t r = ::recv(s, buf, std::min(sizeof buf, n - got.size()), 0);
    if (r <= 0) break;
    got.append(buf, static_cast<std::size_t>(r));
  }
  return got;
}

// ---- the two servers ----

class TServer {
 public:
  virtual ~TServer() = default;
  virtual const char* Name() const = 0;
  virtual bool Start(std::string& why) = 0;
  virtual int Port() const = 0;
  virtual long MemoryKb() const = 0;
  virtual long Threads() const = 0;
  virtual const char* ThreadsName() const { return "threads"; }
  // The first message's header claiming 256 MB.
  virtual std::string BigClaim() const = 0;
  // Half a header.
  virtual std::string HalfHeader() const = 0;
  // A well-formed client's first exchange over TCP: "served", "refused: ..."
  // or "no answer".
  virtual std::string ProbeTcp() const = 0;
  // Other roads a client has (empty: none).
  virtual std::string ProbeOther() const { return {}; }
  // One connection of random and mutated messages.
  virtual void Mutated(std::mt19937& rng) const = 0;
  // The orderly stop; seconds until the process is gone, -1 after 60 s.
  virtual double Stop() = 0;
};

// Waits (at most 60 s) for a process to end; seconds, or -1.
double WaitEnd(pid_t pid, const Clock::time_point start, bool child) {
  for (;;) {
    if (child) {
      int status = 0;
      if (::waitpid(pid, &status, WNOHANG) == pid) break;
    } else if (::kill(pid, 0) != 0) {
      break;
    }
    if (Clock::now() - start > std::chrono::seconds(60)) return -1;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// A random byte string of up to `max` bytes.
std::string RandomBytes(std::mt19937& rng, std::size_t max) {
  std::string s(rng() % (max + 1), '\0');
  for (char& c : s) c = static_cast<char>(rng());
  return s;
}

// Flips a few bytes of a message.
void Mutate(std::string& m, std::mt19937& rng) {
  if (m.empty()) return;
  for (int i = 0, n = 1 + static_cast<int>(rng() % 4); i < n; ++i) m[rng() % m.size()] = static_cast<char>(rng());
}

class TVxServer : public TServer {
 public:
  TVxServer(std::string program, std::string name) : program_(std::move(program)), name_(std::move(name)) {}
  ~TVxServer() override {
    if (pid_ > 0) vxtest::StopServerProcess(pid_, SIGKILL);
    if (!root_.empty()) std::filesystem::remove_all(root_);
  }
  const char* Name() const override { return name_.c_str(); }
  bool Start(std::string& why) override {
    root_ = std::filesystem::temp_directory_path().string() + "/vxbench_bounds." + std::to_string(getpid()) + "." +
            std::to_string(++runs_);
    std::filesystem::remove_all(root_);
    for (const char* sub : {"pipes", "objects", "data", "registry"})
      std::filesystem::create_directories(root_ + "/" + sub);
    ident_ = "B" + std::to_string(getpid());
    port_ = vxtest::FreePort();
    const std::vector<std::string> args = {"/IDENT=" + ident_, "/PORT=" + std::to_string(port_),
                                           "/PIPES=" + root_ + "/pipes", "/OBJECTS=" + root_ + "/objects",
                                           "/DATA=" + root_ + "/data"};
    pid_ = vxtest::StartServerProcess(program_, args, {{"KELMORA_REGISTRY_ROOT", root_ + "/registry"}},
                                      root_ + "/server.log");
    if (!vxtest::WaitServerReady(pid_, root_ + "/server.log")) {
      why = "it did not start: " + vxtest::FileText(root_ + "/server.log");
      return false;
    }
    return true;
  }
  int Port() const override { return port_; }
  long MemoryKb() const override { return StatusValue(pid_, "VmRSS"); }
  long Threads() const override { return StatusValue(pid_, "Threads"); }
  static std::string Header(uint32_t total, uint8_t kind, uint32_t transportId = 0) {
    uint8_t h[32] = {};
    vxll::Store<uint32_t>(h, transportId);
    h[8] = 1;                                 // version
    vxll::Store<uint32_t>(h + 16, total);     // total length
    h[26] = kind;
    return std::string(reinterpret_cast<char*>(h), sizeof h);
  }
  static std::string Registration() {
    std::string m = Header(36, 10);
    m.append(4, '\0');  // heartbeat interval 0
    return m;
  }
  std::string BigClaim() const override { return Header(0x10000000u, 10); }
  std::string HalfHeader() const override { return Registration().substr(0, 16); }
  static std::string Answer(const std::string& got) {
    if (got.size() < 32) return "no answer";
    const uint8_t kind = static_cast<uint8_t>(got[26]);
    if (kind == 11) return "served";
    const uint16_t code = vxll::Load<uint16_t>(reinterpret_cast<const uint8_t*>(got.data()) + 24);
    std::string text;
    if (got.size() >= 36 && (got[10] & 1)) {
      const uint32_t n = vxll::Load<uint32_t>(reinterpret_cast<const uint8_t*>(got.data()) + 32);
      text = got.substr(36, n);
    }
    return "refused: " + std::to_string(code) + (text.empty() ? "" : " \"" + text + "\"");
  }
  std::string ProbeTcp() const override {
    const int s = ConnectTcp(port_);
    if (s < 0) return "no answer (connect failed)";
    const std::string m = Registration();
    SendBytes(s, m.data(), m.size());
    const std::string got = ReadWithin(s, 36, 3000);
    std::string answer = Answer(got);
    if (got.size() >= 32 && got[10] & 1) answer = Answer(got + ReadWithin(s, 4096, 200));
    ::close(s);
    return answer;
  }
  std::string ProbeOther() const override {
    const int s = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    const std::string path = root_ + "/pipes/OrvaneDB/1.0/" + std::to_string(port_) + "/" + ident_;
    std::strncpy(a.sun_path, path.c_str(), sizeof a.sun_path - 1);
    std::string result = "named pipe: no answer";
    if (::connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
      std::string m = Registration();
      m[20] = 1;  // one pipe piece
      SendBytes(s, m.data(), m.size());
      result = "named pipe: " + Answer(ReadWithin(s, 65536, 3000));
    }
    ::close(s);
    return result;
  }
  void Mutated(std::mt19937& rng) const override {
    const int s = ConnectTcp(port_);
    if (s < 0) return;
    std::string reg = Registration();
    if (rng() % 4 == 0) Mutate(reg, rng);
    SendBytes(s, reg.data(), reg.size());
    const std::string answer = ReadWithin(s, 36, 500);
    const uint32_t handle = answer.size() >= 32 ? vxll::Load<uint32_t>(reinterpret_cast<const uint8_t*>(answer.data())) : 0;
    for (int i = 0, n = 1 + static_cast<int>(rng() % 20); i < n; ++i) {
      const uint8_t kinds[] = {1, 2, 3, 10, 11, 12, 20, 21, 22, 30, 31, 254, 255, 7};
      const uint8_t kind = kinds[rng() % sizeof kinds];
      std::string body = RandomBytes(rng, rng() % 8 == 0 ? (1u << 20) : 600);
      // Mostly a length that matches, else one that claims more than is sent
      // (up to 256 MB) or less.
      uint32_t total = static_cast<uint32_t>(32 + body.size());
      const uint32_t pick = rng() % 8;
      if (pick == 0) total = 32 + rng() % 0x10000000u;
      if (pick == 1) total = rng();
      std::string m = Header(total, kind, handle) + body;
      if (rng() % 3 == 0) Mutate(m, rng);
      if (!SendBytes(s, m.data(), m.size())) break;
      ReadWithin(s, 65536, 20);
    }
    ::close(s);
  }
  double Stop() override {
    const auto start = Clock::now();
    ::kill(pid_, SIGTERM);
    const double t = WaitEnd(pid_, start, true);
    if (t >= 0) pid_ = 0;
    return t;
  }

 private:
  static inline int runs_ = 0;
  std::string program_, name_;
  std::string root_, ident_;
  int port_ = 0;
  pid_t pid_ = 0;
};

class TPostgres : public TServer {
 public:
  const char* Name() const override { return "PostgreSQL"; }
  const char* ThreadsName() const override { return "processes"; }
  bool Start(std::string& why) override {
    cluster_ = std::make_unique<vxbench::TPgCluster>();
    why = cluster_->Start();
    postmaster_ = cluster_->PostmasterPid();
    if (why.empty() && postmaster_ <= 0) why = "no postmaster.pid";
    return why.empty();
  }
  int Port() const override { return cluster_->Port(); }
  long MemoryKb() const override {
    long kb = PssOf(postmaster_);
    for (pid_t c : ChildrenOf(postmaster_)) kb += PssOf(c);
    return kb;
  }
  long Threads() const override { return 1 + static_cast<long>(ChildrenOf(postmaster_).size()); }
  static std::string Startup() {
    std::string body;
    uint8_t version[4] = {0, 3, 0, 0};  // protocol 3.0, big-endian
    body.append(reinterpret_cast<char*>(version), 4);
    for (const char* s : {"user", "bench", "database", "postgres", ""}) body.append(s, std::strlen(s) + 1);
    return Length(static_cast<uint32_t>(body.size() + 4)) + body;
  }
  static std::string Length(uint32_t n) {
    const uint32_t be = htonl(n);
    return std::string(reinterpret_cast<const char*>(&be), 4);
  }
  std::string BigClaim() const override {
    const uint8_t version[4] = {0, 3, 0, 0};
    return Length(0x10000000u) + std::string(reinterpret_cast<const char*>(version), 4);
  }
  std::string HalfHeader() const override { return Startup().substr(0, 2); }
  std::string ProbeTcp() const override {
    const int s = ConnectTcp(Port());
    if (s < 0) return "no answer (connect failed)";
    const std::string m = Startup();
    SendBytes(s, m.data(), m.size());
    const std::string got = ReadWithin(s, 512, 3000);
    ::close(s);
    if (got.empty()) return "no answer";
    if (got[0] == 'R') return "served";
    if (got[0] == 'E') {
      // Severity, code and message fields: the message ("M") is the text.
      const std::size_t at = got.find(std::string("\0M", 2), 5);
      return "refused: \"" + (at == std::string::npos ? got.substr(5) : std::string(got.c_str() + at + 2)) + "\"";
    }
    return "answer '" + got.substr(0, 1) + "'";
  }
  void Mutated(std::mt19937& rng) const override {
    const int s = ConnectTcp(Port());
    if (s < 0) return;
    std::string startup = Startup();
    if (rng() % 4 == 0) Mutate(startup, rng);
    SendBytes(s, startup.data(), startup.size());
    ReadWithin(s, 4096, 300);
    for (int i = 0, n = 1 + static_cast<int>(rng() % 20); i < n; ++i) {
      const char types[] = {'Q', 'P', 'B', 'E', 'D', 'S', 'H', 'C', 'F', 'd', 'c', 'f', 'X', 'z'};
      std::string body = RandomBytes(rng, rng() % 8 == 0 ? (1u << 20) : 600);
      uint32_t length = static_cast<uint32_t>(4 + body.size());
      const uint32_t pick = rng() % 8;
      if (pick == 0) length = 4 + rng() % 0x10000000u;
      if (pick == 1) length = rng();
      std::string m = std::string(1, types[rng() % sizeof types]) + Length(length) + body;
      if (rng() % 3 == 0) Mutate(m, rng);
      if (!SendBytes(s, m.data(), m.size())) break;
      ReadWithin(s, 65536, 20);
    }
    ::close(s);
  }
  double Stop() override {
    const auto start = Clock::now();
    ::kill(postmaster_, SIGINT);
    const double t = WaitEnd(postmaster_, start, false);
    if (t >= 0) cluster_->Stopped();
    return t;
  }

 private:
  std::unique_ptr<vxbench::TPgCluster> cluster_;
  pid_t postmaster_ = 0;
};

// ---- the runs ----

void Settle() { std::this_thread::sleep_for(std::chrono::seconds(SettleSeconds)); }

void Line(const TServer& server, const char* step, long baseKb, const std::vector<int>* held, int heldCount) {
  std::printf("  %-38s %+9.1f MB %7ld %-9s", step, (server.MemoryKb() - baseKb) / 1024.0, server.Threads(),
              server.ThreadsName());
  if (held) std::printf(" %4d of %d open", CountOpen(*held), heldCount);
  std::printf("\n");
}

void BadInput(TServer& server) {
  std::string why;
  std::printf("\n%s\n", server.Name());
  if (!server.Start(why)) {
    std::printf("  skipped: %s\n", why.c_str());
    return;
  }
  Settle();
  const long base = server.MemoryKb();
  std::printf("  idle after start: %.1f MB resident, %ld %s\n", base / 1024.0, server.Threads(), server.ThreadsName());
  std::vector<int> big, idle;
  const std::string claim = server.BigClaim();
  for (int i = 0; i < 8; ++i) {
    big.push_back(ConnectTcp(server.Port()));
    SendBytes(big.back(), claim.data(), claim.size());
  }
  Settle();
  Line(server, "8 connections claiming 256 MB", base, &big, 8);
  const std::string half = server.HalfHeader();
  const auto connecting = Clock::now();
  for (int i = 0; i < 300; ++i) {
    idle.push_back(ConnectTcp(server.Port()));
    SendBytes(idle.back(), half.data(), half.size());
  }
  const double connected = std::chrono::duration<double>(Clock::now() - connecting).count();
  Settle();
  Line(server, "and 300 idle with half a header", base, &idle, 300);
  // A full accept queue drops connection requests, which the client sends
  // again a second later: the 300 take that long to be made.
  std::printf("  (the 300 were made in %.1f s)\n", connected);
  std::printf("  a well-formed client now: TCP %s", server.ProbeTcp().c_str());
  const std::string other = server.ProbeOther();
  if (!other.empty()) std::printf("; %s", other.c_str());
  std::printf("\n");
  const double stop = server.Stop();
  if (stop < 0)
    std::printf("  orderly stop: not done after 60 s\n");
  else
    std::printf("  orderly stop: %.2f s\n", stop);
  CloseAll(big);
  CloseAll(idle);
}

void MutatedRounds(TServer& server) {
  std::string why;
  std::printf("\n%s\n", server.Name());
  if (!server.Start(why)) {
    std::printf("  skipped: %s\n", why.c_str());
    return;
  }
  Settle();
  const long base = server.MemoryKb();
  std::printf("  idle after start: %.1f MB resident, %ld %s\n", base / 1024.0, server.Threads(), server.ThreadsName());
  for (int round = 1; round <= 3; ++round) {
    std::vector<std::thread> clients;
    for (int t = 0; t < 8; ++t)
      clients.emplace_back([&, t] {
        std::mt19937 rng(static_cast<uint32_t>(round * 100 + t));
        for (int i = 0; i < 25; ++i) server.Mutated(rng);
      });
    for (auto& c : clients) c.join();
    std::this_thread::sleep_for(std::chrono::seconds(3));
    char step[64];
    std::snprintf(step, sizeof step, "3 s after round %d", round);
    Line(server, step, base, nullptr, 0);
  }
  const double stop = server.Stop();
  if (stop < 0)
    std::printf("  orderly stop: not done after 60 s\n");
  else
    std::printf("  orderly stop: %.2f s\n", stop);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1) SettleSeconds = std::max(1, std::atoi(argv[1]));
  // An earlier build's vxServer (say, of the main line before the bounds)
  // runs the same steps first, for a before and after in one run.
  const std::string earlier = argc > 2 ? argv[2] : "";
  std::printf("Bad input on the TCP port from clients that never log on (growth over the idle start,\n"
              "%d s after each step; PostgreSQL: proportional set size of all its processes)\n",
              SettleSeconds);
  auto each = [&](void (*run)(TServer&)) {
    if (!earlier.empty()) {
      TVxServer vx(earlier, "vxServer, earlier build (" + earlier + ")");
      run(vx);
    }
    {
      TVxServer vx(VX_BENCH_VXSERVER, "vxServer, this build");
      run(vx);
    }
    TPostgres pg;
    run(pg);
  };
  each(BadInput);
  std::printf("\nThree rounds of random and mutated messages (200 connections a round, 8 at a time)\n");
  each(MutatedRounds);
  return 0;
}
