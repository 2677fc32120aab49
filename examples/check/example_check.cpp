// Runs an example program as its reader would and checks what it printed.
//
//   example_check <expected output> <program>
//   example_check --server <vxServer> <expected output> <program>
//
// The program gets a fresh database folder of its own under $TMPDIR (or
// /tmp) as its first argument. With --server, a vxServer of this run is
// started first: its own identity, a free TCP port, its own pipe and
// shared-memory folders, temporary store and registry root (no key: every
// transport enabled), so runs side by side never meet; the program gets
// "<identity>@127.0.0.1" and the port as its second and third arguments,
// and the server is stopped by its process number afterwards (SIGTERM; an
// orderly stop must end with status 0). The run passes when the program
// ends with status 0 and its output (standard output and error, the folder
// written "<folder>", carriage returns dropped) equals the expected file.
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "vxServerProcess.h"

namespace {

std::string Replaced(std::string text, const std::string& from, const std::string& to) {
  for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
    text.replace(at, from.size(), to);
  return text;
}

// Runs the program to its end; its exit status (-1 when it did not end).
int Run(const std::string& program, const std::vector<std::string>& args, const std::string& output) {
  const pid_t pid = vxtest::StartServerProcess(program, args, {}, output, {}, true);
  if (pid <= 0) return -1;
  int status = 0;
  if (::waitpid(pid, &status, 0) != pid) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

int Check(int argc, char** argv) {
  std::string server;
  int i = 1;
  if (argc > 2 && std::string(argv[1]) == "--server") {
    server = argv[2];
    i = 3;
  }
  if (argc != i + 2) {
    std::fprintf(stderr, "usage: example_check [--server <vxServer>] <expected output> <program>\n");
    return 2;
  }
  const std::string expected = vxtest::FileText(argv[i]);
  const std::string program = argv[i + 1];
  if (expected.empty()) {
    std::fprintf(stderr, "example_check: no expected output in %s\n", argv[i]);
    return 2;
  }

  const char* tmp = std::getenv("TMPDIR");
  const std::string root = std::string(tmp && *tmp ? tmp : "/tmp") + "/vxexample." + std::to_string(::getpid());
  std::filesystem::remove_all(root);
  const std::string folder = root + "/shop";
  std::filesystem::create_directories(root);
  std::vector<std::string> args = {folder};

  pid_t serverPid = 0;
  const std::string serverLog = root + "/server.log";
  if (!server.empty()) {
    for (const char* sub : {"pipes", "objects", "data", "registry"}) std::filesystem::create_directories(root + "/" + sub);
    const std::string ident = "Example" + std::to_string(::getpid());
    const uint16_t port = vxtest::FreePort();
    if (port == 0) {
      std::fprintf(stderr, "example_check: no free TCP port\n");
      return 1;
    }
    serverPid = vxtest::StartServerProcess(
        server,
        {"/IDENT=" + ident, "/PORT=" + std::to_string(port), "/PIPES=" + root + "/pipes",
         "/OBJECTS=" + root + "/objects", "/DATA=" + root + "/data"},
        {{"KELMORA_REGISTRY_ROOT", root + "/registry"}, {"KELMORA_OBJECT_FOLDER", ""}}, serverLog, {}, true);
    if (!vxtest::WaitServerReady(serverPid, serverLog)) {
      std::fprintf(stderr, "example_check: the server did not start:\n%s", vxtest::FileText(serverLog).c_str());
      vxtest::StopServerProcess(serverPid, SIGKILL);
      return 1;
    }
    args.push_back(ident + "@127.0.0.1");
    args.push_back(std::to_string(port));
  }

  const std::string outputFile = root + "/output";
  const int status = Run(program, args, outputFile);
  const std::string output = Replaced(Replaced(vxtest::FileText(outputFile), folder, "<folder>"), "\r", "");
  bool ok = true;
  if (status != 0) {
    std::fprintf(stderr, "example_check: %s ended with status %d\n", program.c_str(), status);
    ok = false;
  }
  if (output != expected) {
    std::fprintf(stderr, "example_check: %s printed\n%s-- where the expected output is --\n%s", program.c_str(),
                 output.c_str(), expected.c_str());
    ok = false;
  }
  if (serverPid > 0) {
    int serverStatus = -1;
    if (!vxtest::StopServerProcess(serverPid, SIGTERM, &serverStatus) || !WIFEXITED(serverStatus) ||
        WEXITSTATUS(serverStatus) != 0) {
      std::fprintf(stderr, "example_check: the server did not stop in order:\n%s", vxtest::FileText(serverLog).c_str());
      if (!vxtest::ProcessEnded(serverPid)) vxtest::StopServerProcess(serverPid, SIGKILL);
      ok = false;
    }
  }
  if (ok)
    std::filesystem::remove_all(root);
  else
    std::fprintf(stderr, "example_check: its files are kept in %s\n", root.c_str());
  return ok ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) { return Check(argc, argv); }
