// The server program's settings: what its registry key enables (the
// transports, the server's identity and port), the switches that override
// them, the instance lock that keeps one server per name, the engine's
// configuration and alias store, and the listening transports.
//
// Registry key "\SOFTWARE\KELMORA\Server" (the file kpLocalMachineKeyFile
// gives; the same key the data layer reads to find and start the server):
//   Protocol_Pipe, Protocol_Shared, Protocol_TCPIP  integers, not 0: enabled
//   ServerIdent                                      text, "Kelmora" when absent
//   Port                                             integer, the transports' port
//   MaxConnections, MaxMessageSize, LogonTimeout     integers, each listening
//                                                    transport's bounds
// A missing key enables all three transports (what the installer writes).
// Key "\SOFTWARE\KELMORA\ServerEngine" holds the engine's configuration and
// its aliases ("Aliases": name=path lines).
#pragma once
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "vxosFile.h"
#include "vxosRegistry.h"

class TvxServerEngine;
class TvxBasePooledTransport;

enum class TvxServerTransportKind : uint8_t { Pipe = 0, Shared = 1, Tcp = 2 };

struct TvxServerSettings {
  std::string Ident = "Kelmora";
  uint16_t Port = 16000;
  std::vector<TvxServerTransportKind> Transports;
  std::string PipeFolder;    // empty: the platform's
  std::string ObjectFolder;  // empty: the platform's
  std::string DataFolder;    // the engine's temporary store; empty: its configuration's
  // The bounds of each listening transport as the key holds them
  // ("MaxConnections", "MaxMessageSize", "LogonTimeout"); one it does not
  // hold keeps the transports' default.
  std::map<std::string, vxos::TRegistryKey::TValue> Bounds;
};

// The key files.
std::string vxServerKeyFile();
std::string vxServerEngineKeyFile();
// Reads the server key into `settings` (defaults where a value is absent).
void vxReadServerSettings(TvxServerSettings& settings);

// The engine's configuration and aliases from their key (missing: defaults,
// no alias); the data folder of the settings when one was given.
void vxLoadServerEngineConfig(TvxServerEngine& engine, const TvxServerSettings& settings);
// Writes the aliases back to the key; raises on a write failure.
void vxSaveServerAliases(TvxServerEngine& engine);

// A listening transport of that kind for the settings (not opened); raises
// 9986 naming the value and its range for a bound the key holds wrongly.
TvxBasePooledTransport* vxCreateListeningTransport(TvxServerTransportKind kind, const TvxServerSettings& settings);
std::string vxDescribeTransport(TvxServerTransportKind kind, const TvxServerSettings& settings,
                                TvxBasePooledTransport& transport);

// One server per identity and port on this computer: a lock file in the
// pipe folder ("vxServer.<ident>.<port>.lock", holding the server's process
// number), held (opened without sharing) while the program runs and
// released by the system when the process ends, however it ends; an
// orderly end removes the file (one left by a killed server is taken over
// by the next start).
std::string vxServerInstanceLockFile(const TvxServerSettings& settings);
class TvxServerInstanceLock {
 public:
  TvxServerInstanceLock() = default;
  ~TvxServerInstanceLock();
  TvxServerInstanceLock(const TvxServerInstanceLock&) = delete;
  TvxServerInstanceLock& operator=(const TvxServerInstanceLock&) = delete;
  // False when another process holds it.
  bool Acquire(const TvxServerSettings& settings);

 private:
  vxos::TFileHandle handle_ = vxos::InvalidFileHandle;
  std::string file_;
};
