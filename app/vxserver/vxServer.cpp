// vxServer: the standalone server program. It hosts a local server engine
// with the SQL engine attached and its alias store, and answers remote
// clients over the transports its registry key enables (named pipe, shared
// memory, TCP), with their discovery, until SIGTERM or SIGINT.
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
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

// SIGTERM and SIGINT end the wait of the main thread through this pipe,
// whichever thread the signal reaches.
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

void Usage() {
  std::fprintf(stderr,
               "usage: vxServer [/NOSHOW] [/INTERACTIVE] [/PORT=n] [/IDENT=name] [/PIPES=folder] "
               "[/OBJECTS=folder] [/DATA=folder]\n"
               "Serves remote clients over the transports enabled in the server's registry key\n"
               "(%s); runs until SIGTERM or SIGINT.\n",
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
        std::fprintf(stderr, "vxServer: invalid port \"%s\"\n", text.c_str());
        return false;
      }
      settings.Port = static_cast<uint16_t>(port);
      continue;
    }
    if (value("IDENT", settings.Ident) || value("PIPES", settings.PipeFolder) ||
        value("OBJECTS", settings.ObjectFolder) || value("DATA", settings.DataFolder))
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
  vxReadServerSettings(settings);
  if (!ParseArguments(argc, argv, settings)) return 2;
  if (!settings.PipeFolder.empty()) vxos::SetPipeFolder(settings.PipeFolder);
  if (!settings.ObjectFolder.empty()) vxos::SetKernelObjectFolder(settings.ObjectFolder);

  vxClientPlatformStartup();
  vxServerStartup();
  vxRemoteStartup();
  vxSqlFrontStartup();

  // One server per name: a second one refuses to start.
  TvxServerInstanceLock instance;
  if (!instance.Acquire(settings)) {
    std::fprintf(stderr, "vxServer: a server named \"%s\" (port %u) is already running; this one does not start\n",
                 settings.Ident.c_str(), static_cast<unsigned>(settings.Port));
    return 1;
  }

  TvxComponentPtr<TvxServerEngine> engine(new TvxServerEngine());
  std::unique_ptr<TvxSqlEngine> sql(new TvxSqlEngine());
  TvxComponentPtr<TvxServerCommandHandler> handler;
  std::vector<TvxComponentPtr<TvxBasePooledTransport>> transports;
  int exitCode = 0;
  try {
    vxLoadServerEngineConfig(*engine, settings);
    engine->SetServerName(settings.Ident);
    engine->seSetSqlEngine(sql.get());
    engine->Open();
    handler.reset(new TvxServerCommandHandler(engine.get()));
    handler->OnLog = Log;
    handler->OnAliasesChanged = [&] { vxSaveServerAliases(*engine); };
    handler->Open();
    for (TvxServerTransportKind kind : settings.Transports) {
      TvxComponentPtr<TvxBasePooledTransport> t(vxCreateListeningTransport(kind, settings));
      t->SetCommandHandler(handler.get());
      t->Open();
      Log("listening on " + vxDescribeTransport(kind, settings, *t));
      transports.push_back(std::move(t));
    }
    if (transports.empty()) {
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
    Log(std::string("stopping on ") + (signal == SIGINT ? "SIGINT" : "SIGTERM"));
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
    vxSaveServerAliases(*engine);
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
