// The server program vxServer as a process of a test: started with its
// switches and environment (its log kept in a file), found through its
// instance lock, stopped with SIGTERM or killed, and waited for.
#pragma once
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "vxChildTest.h"
#include "vxosPipe.h"
#include "vxTestTimeouts.h"

namespace vxtest {

// The process number a running server noted in its instance lock (0 when
// there is none).
inline pid_t ServerProcessOf(const std::string& ident, unsigned port, const std::string& pipeFolder = {}) {
  const std::string folder = pipeFolder.empty() ? vxos::PipeFolder() : pipeFolder;
  std::ifstream in(folder + "/vxServer." + ident + "." + std::to_string(port) + ".lock");
  long pid = 0;
  in >> pid;
  return static_cast<pid_t>(pid);
}

// Whether the process has ended (gone, or a zombie nobody reaped yet).
inline bool ProcessEnded(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/stat");
  if (!status) return true;
  std::string line;
  std::getline(status, line);
  const auto close = line.rfind(')');
  return close != std::string::npos && close + 2 < line.size() && line[close + 2] == 'Z';
}

// The processes (other than this one) whose environment holds `entry`
// ("NAME=value") exactly: servers a test started through a program that
// detaches them, found by the registry root they were given.
inline std::vector<pid_t> ProcessesWithEnvironment(const std::string& entry) {
  std::vector<pid_t> found;
  const std::string self = std::to_string(::getpid());
  for (const auto& e : std::filesystem::directory_iterator("/proc", std::filesystem::directory_options::skip_permission_denied)) {
    const std::string name = e.path().filename().string();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos || name == self) continue;
    std::ifstream in(e.path() / "environ", std::ios::binary);
    std::string item;
    while (std::getline(in, item, '\0'))
      if (item == entry) {
        found.push_back(static_cast<pid_t>(std::stol(name)));
        break;
      }
  }
  return found;
}

// Sends `signal` and waits (at most kFarWait) for the end; a child of this
// process is reaped and its exit status given. False when it did not end.
inline bool StopServerProcess(pid_t pid, int signal = SIGTERM, int* exitStatus = nullptr) {
  if (pid <= 0 || ::kill(pid, signal) != 0) return false;
  return WaitUntil(
      [&] {
        int status = 0;
        const pid_t r = ::waitpid(pid, &status, WNOHANG);
        if (r == pid) {
          if (exitStatus) *exitStatus = status;
          return true;
        }
        return r < 0 && errno == ECHILD && ProcessEnded(pid);
      },
      kFarWait, std::chrono::milliseconds(10));
}

// Starts the server program (or another program of the tests) with `args`,
// the environment of this process plus `env` (an empty value removes the
// variable), its output (stdout and stderr) in `logFile` and, when given,
// its input from `inputFile`; the process number. The child gets no other
// file of this process (an inherited table file would keep its lock); with
// `endWithCaller` it is killed when the calling thread ends (a test program
// that crashed leaves no server behind).
inline pid_t StartServerProcess(const std::string& program, const std::vector<std::string>& args,
                                const std::map<std::string, std::string>& env, const std::string& logFile,
                                const std::string& inputFile = {}, bool endWithCaller = false) {
  const pid_t parent = ::getpid();
  const pid_t pid = ::fork();
  if (pid != 0) return pid;
  if (endWithCaller && (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0 || ::getppid() != parent)) ::_exit(127);
  LeaveTestShard();
  for (const auto& [name, value] : env)
    value.empty() ? ::unsetenv(name.c_str()) : ::setenv(name.c_str(), value.c_str(), 1);
  const int log = ::open(logFile.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
  if (log >= 0) {
    ::dup2(log, 2);
    ::dup2(log, 1);
  }
  if (!inputFile.empty())
    if (const int in = ::open(inputFile.c_str(), O_RDONLY); in >= 0) ::dup2(in, 0);
  ::close_range(3, ~0U, 0);
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(program.c_str()));
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  ::execv(program.c_str(), argv.data());
  ::_exit(127);
}

// The text of a file (a server's log).
inline std::string FileText(const std::string& file) {
  std::ifstream in(file);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Waits (at most kFarWait) until the server says in its log that it is
// ready (after `from` bytes of the log); false when it ended or did not get
// there.
inline bool WaitServerReady(pid_t pid, const std::string& logFile, std::size_t from = 0) {
  bool ready = false;
  WaitUntil(
      [&] {
        ready = FileText(logFile).find("ready (", from) != std::string::npos;
        return ready || ProcessEnded(pid);
      },
      kFarWait, std::chrono::milliseconds(10));
  return ready;
}

// A TCP port nobody listens on now.
inline uint16_t FreePort() {
  const int s = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  uint16_t port = 0;
  if (::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
      ::getsockname(s, reinterpret_cast<sockaddr*>(&a), &len) == 0)
    port = ntohs(a.sin_port);
  ::close(s);
  return port;
}


}  // namespace vxtest
