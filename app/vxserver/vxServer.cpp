// vxServer: the standalone server program. It hosts a local server engine
// with the SQL engine attached and its alias store, and answers remote
// clients over the transports its registry key enables (named pipe, shared
// memory, TCP), with their discovery, until SIGTERM, SIGINT or SIGHUP (the
// terminal closing), each of which stops it in order.
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <string>
#include <vector>

#include "vxServerConfig.h"
#include "vxllExceptions.h"
#include "vxllStartup.h"
#include "vxllSync.h"
#include "vxosPipe.h"
#include "vxosSharedMemory.h"
#include "vxpvPlatformImplementation.h"
#include "vxreRemoteStartup.h"
#include "vxrhCommandHandler.h"
#include "vxsqlEngine.h"
#include "vxsqlFrontStartup.h"
#include "vxsrServerEngine.h"
#include "vxsrServerStartup.h"
#include "vxtwWinsockTransport.h"

namespace {

TvxPadlock logLock;

// SIGTERM, SIGINT and SIGHUP end the wait of the main thread through this
// pipe, whichever thread the signal reaches.
int stopPipe[2] = {-1, -1};
volatile std::sig_atomic_t stopSignal = 0;

void OnStopSignal(int signal) {
  stopSignal = signal;
  const char byte = 1;
  [[maybe_unused]] const ssize_t n = ::write(stopPipe[1], &byte, 1);
}

bool InstallStopSignals() {
  if (::pipe(stopPipe) != 0) return false;
  struct sigaction action{};
  action.sa_handler = OnStopSignal;
  sigemptyset(&action.sa_mask);
  sigaction(SIGTERM, &action, nullptr);
  sigaction(SIGINT, &action, nullptr);
  sigaction(SIGHUP, &action, nullptr);
  std::signal(SIGPIPE, SIG_IGN);
  return true;
}

int WaitForStopSignal() {
  char byte = 0;
  while (::read(stopPipe[0], &byte, 1) < 0 && errno == EINTR) {
  }
  return stopSignal;
}

void Log(const std::string& line) {
  TvxPadlockGuard g(logLock);
  char stamp[32];
  const std::time_t now = std::time(nullptr);
  std::tm tm{};
  localtime_r(&now, &tm);
  std::strftime(stamp, sizeof stamp, "%Y-%m-%d %H:%M:%S", &tm);
  std::fprintf(stderr, "%s vxServer: %s\n", stamp, line.c_str());
  std::fflush(stderr);
}

std::string ErrorText(const std::exception& e) {
  if (const auto* b = dynamic_cast<const EvxBaseException*>(&e))
    return std::to_string(b->GetErrorCode()) + " " + e.what();
  return e.what();
}

const char* SignalName(int signal) {
  return signal == SIGINT ? "SIGINT" : signal == SIGHUP ? "SIGHUP" : "SIGTERM";
}

// Why a transport could not listen, in the words of its settings, with the
// engine's error after it.
std::string ListenFailure(TvxServerTransportKind kind, const TvxServerSettings& settings, const std::exception& e) {
  const auto* b = dynamic_cast<const EvxBaseException*>(&e);
  const int os = b ? b->GetOSError() : 0;
  const std::string port = std::to_string(settings.Port);
  std::string what, why;
  switch (kind) {
    case TvxServerTransportKind::Pipe:
      what = "the named pipe \"" + settings.Ident + "\"";
      if (os == EADDRINUSE)
        why = "a server of that name already answers on its pipe in " + vxos::PipeFolder();
      else if (os == EINVAL)
        why = "SecurityDescriptor of the key is not a pipe mode such as 0600";
      else if (os)
        why = "the pipe folder " + vxos::PipeFolder() + " cannot be used (" + std::strerror(os) +
              "); give another one with /PIPES=folder";
      break;
    case TvxServerTransportKind::Shared:
      what = "shared memory \"" + settings.Ident + "\" (port " + port + ")";
      if (os == EEXIST)
        why = "a server named \"" + settings.Ident + "\" already uses shared memory on port " + port + " (its objects are in " +
              vxos::KernelObjectFolder() + ")";
      else if (os)
        why = "the kernel-object folder " + vxos::KernelObjectFolder() + " cannot be used (" + std::strerror(os) +
              "); give another one with /OBJECTS=folder";
      break;
    case TvxServerTransportKind::Tcp: {
      std::string addresses;
      for (const std::string& a : settings.ListenAddresses) addresses += (addresses.empty() ? "" : ", ") + a;
      what = "TCP port " + port + " on " + addresses;
      if (os == EADDRINUSE)
        why = "another program (a server already running?) listens on TCP port " + port +
              "; stop it, or give this server another Port in the key or /PORT=n";
      else if (os == EADDRNOTAVAIL)
        why = "an address of ListenAddresses is not an address of this computer";
      else if (os == EACCES)
        why = "the port needs privileges this process lacks (ports below 1024)";
      break;
    }
  }
  return "cannot listen on " + what + ": " + (why.empty() ? "" : why + " (") + ErrorText(e) + (why.empty() ? "" : ")");
}

void Usage() {
  std::fprintf(stderr,
               "usage: vxServer [/NOSHOW] [/INTERACTIVE] [/PORT=n] [/IDENT=name] [/PIPES=folder] "
               "[/OBJECTS=folder] [/DATA=folder]\n"
               "Serves remote clients over the transports enabled in the server's registry key\n"
               "(%s); runs until SIGTERM, SIGINT or SIGHUP.\n",
               vxServerKeyFile().c_str());
}

// Parses the switches; false (after a message) for one it does not know.
bool ParseArguments(int argc, char** argv, TvxServerSettings& settings) {
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    std::string upper;
    for (char c : arg) upper += static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    auto value = [&](const char* name, std::string& out) {
      const std::string prefix = std::string("/") + name + "=";
      if (upper.rfind(prefix, 0) != 0) return false;
      out = arg.substr(prefix.size());
      return true;
    };
    std::string text;
    if (upper == "/NOSHOW" || upper == "/INTERACTIVE") continue;  // the program always runs in the foreground
    if (value("PORT", text)) {
      char* end = nullptr;
      const long port = std::strtol(text.c_str(), &end, 10);
      if (text.empty() || *end || port < 0 || port > 65535) {
        std::fprintf(stderr, "vxServer: invalid port \"%s\": a port is 0 (the system chooses) to 65535\n",
                     text.c_str());
        return false;
      }
      settings.Port = static_cast<uint16_t>(port);
      continue;
    }
    if (value("IDENT", text)) {
      if (const std::string problem = vxServerIdentProblem(text); !problem.empty()) {
        std::fprintf(stderr, "vxServer: invalid server name \"%s\": %s\n", text.c_str(), problem.c_str());
        return false;
      }
      settings.Ident = text;
      continue;
    }
    if (value("PIPES", settings.PipeFolder) || value("OBJECTS", settings.ObjectFolder) ||
        value("DATA", settings.DataFolder))
      continue;
    if (upper == "/?" || upper == "-H" || upper == "--HELP") {
      Usage();
      std::exit(0);
    }
    std::fprintf(stderr, "vxServer: unknown switch \"%s\"\n", arg.c_str());
    Usage();
    return false;
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  if (!InstallStopSignals()) {
    std::perror("vxServer: cannot wait for signals");
    return 1;
  }

  TvxServerSettings settings;
  TvxServerKeyReport report;
  vxReadServerSettings(settings, report);
  if (!ParseArguments(argc, argv, settings)) return 2;
  if (!settings.PipeFolder.empty()) vxos::SetPipeFolder(settings.PipeFolder);
  if (!settings.ObjectFolder.empty()) vxos::SetKernelObjectFolder(settings.ObjectFolder);

  vxClientPlatformStartup();
  vxServerStartup();
  vxRemoteStartup();
  vxSqlFrontStartup();

  TvxComponentPtr<TvxServerEngine> engine(new TvxServerEngine());
  TvxServerAliasStore aliases(*engine);
  try {
    aliases.Load(settings, report);
  } catch (const std::exception& e) {
    report.Errors.push_back(vxServerEngineKeyFile() + ": " + ErrorText(e));
  }
  for (const std::string& w : report.Warnings) Log(w);
  // A key the program cannot read as written is not guessed at.
  if (!report.Errors.empty()) {
    for (const std::string& e : report.Errors) Log(e);
    Log("the configuration is not valid; the server does not start");
    return 2;
  }

  // One server per name: a second one refuses to start.
  TvxServerInstanceLock instance;
  if (const int32_t e = instance.Acquire(settings)) {
    if (e == EBUSY) {
      const int32_t holder = vxServerInstanceHolder(settings);
      Log("a server named \"" + settings.Ident + "\" (port " + std::to_string(settings.Port) +
          ") is already running" + (holder > 0 ? " (process " + std::to_string(holder) + ")" : std::string()) +
          "; this one does not start");
    } else {
      Log("the pipe folder " + vxos::PipeFolder() + " cannot be used for the instance lock " +
          vxServerInstanceLockFile(settings) + " (" + std::strerror(e) + "); give another one with /PIPES=folder");
    }
    return 1;
  }

  std::unique_ptr<TvxSqlEngine> sql(new TvxSqlEngine());
  TvxComponentPtr<TvxServerCommandHandler> handler;
  std::vector<TvxComponentPtr<TvxBasePooledTransport>> transports;
  int exitCode = 0;
  try {
    engine->SetServerName(settings.Ident);
    engine->seSetSqlEngine(sql.get());
    engine->Open();
    handler.reset(new TvxServerCommandHandler(engine.get()));
    handler->OnLog = Log;
    handler->OnAliasesChanged = [&] {
      for (const std::string& note : aliases.Save()) Log(note);
    };
    handler->Open();
    for (TvxServerTransportKind kind : settings.Transports) {
      TvxComponentPtr<TvxBasePooledTransport> t(vxCreateListeningTransport(kind, settings));
      t->SetCommandHandler(handler.get());
      try {
        t->Open();
      } catch (const std::exception& e) {
        Log(ListenFailure(kind, settings, e));
        exitCode = 1;
        break;
      }
      Log("listening on " + vxDescribeTransport(kind, settings, *t));
      transports.push_back(std::move(t));
    }
    if (exitCode == 0 && transports.empty()) {
      Log("no transport is enabled in " + vxServerKeyFile() + ": nothing to serve");
      exitCode = 1;
    }
  } catch (const std::exception& e) {
    Log("cannot start: " + ErrorText(e));
    exitCode = 1;
  }

  if (exitCode == 0) {
    std::string ready = "ready (" + std::to_string(transports.size()) + " transport(s)";
    if (!engine->GetTempStorePath().empty()) ready += ", temporary store in " + engine->GetTempStorePath();
    Log(ready + ")");
    const int signal = WaitForStopSignal();
    Log(std::string("stopping on ") + SignalName(signal));
  }

  // Shut-down: no new requests, then every session ends (open transactions
  // rolled back), then the engine closes its tables and files.
  for (auto& t : transports) {
    try {
      t->Close();
    } catch (const std::exception& e) {
      Log("closing a transport: " + ErrorText(e));
    }
  }
  transports.clear();
  try {
    if (handler) handler->Close();
    handler.reset();
    for (const std::string& note : aliases.Save()) Log(note);
    engine->Close();
    engine->seSetSqlEngine(nullptr);
  } catch (const std::exception& e) {
    Log("stopping: " + ErrorText(e));
    if (exitCode == 0) exitCode = 1;
  }
  engine.reset();
  sql.reset();
  if (exitCode == 0) Log("stopped");
  return exitCode;
}
