// The server program's settings: what its registry key enables (the
// transports, the server's identity and port, where TCP listens, who may
// connect to the pipe), the switches that override them, the instance lock
// that keeps one server per name, the engine's configuration and alias
// store, and the listening transports.
//
// Registry key "\SOFTWARE\KELMORA\Server" (the file kpLocalMachineKeyFile
// gives, ".../SOFTWARE/KELMORA/Server.reg"; the same key the data layer
// reads to find and start the server):
//   Protocol_Pipe, Protocol_Shared, Protocol_TCPIP  integers, not 0: enabled
//   ServerIdent                                      text, "Kelmora" when absent
//   Port                                             integer 1-65535, 16000 when absent
//   ListenAddresses                                  text, the TCP addresses (comma list,
//                                                    "*" every address), the loopback
//                                                    addresses when absent
//   SecurityDescriptor                               text, who may connect to the pipe
//                                                    (octal mode), the owner when absent
// A missing key is the installation's defaults: all three transports, the
// values above. A key present overrides them value by value; a value of
// the wrong kind or out of range, or a line that is not a value, refuses
// the start (the program does not guess what a person meant).
// Key "\SOFTWARE\KELMORA\ServerEngine" holds the engine's configuration and
// its aliases ("Aliases": one text of entries name=path, each ended by ";").
#pragma once
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "vxosFile.h"
#include "vxsrServerEngine.h"

class TvxBasePooledTransport;

enum class TvxServerTransportKind : uint8_t { Pipe = 0, Shared = 1, Tcp = 2 };

struct TvxServerSettings {
  std::string Ident = "Kelmora";
  uint16_t Port = 16000;
  std::vector<TvxServerTransportKind> Transports;
  std::vector<std::string> ListenAddresses;  // TCP; the installation's: vxServerLoopbackAddresses()
  std::string PipeSecurity;                  // the pipe's SecurityDescriptor; empty: the owner only
  std::string PipeFolder;                    // empty: the platform's
  std::string ObjectFolder;                  // empty: the platform's
  std::string DataFolder;                    // the engine's temporary store; empty: its configuration's
};

// What reading a key found: errors refuse the start, warnings are logged.
struct TvxServerKeyReport {
  std::vector<std::string> Errors;
  std::vector<std::string> Warnings;
};

// The key files.
std::string vxServerKeyFile();
std::string vxServerEngineKeyFile();
// The installation's TCP listen addresses: 127.0.0.1, and the address this
// computer's name stands for when that is another loopback address (the
// data layer reaches a local server by the computer's name).
std::vector<std::string> vxServerLoopbackAddresses();
// Reads the server key into `settings` (the installation's defaults where
// a value is absent); what is wrong with it goes to `report`.
void vxReadServerSettings(TvxServerSettings& settings, TvxServerKeyReport& report);
// Empty when `ident` can name a server (its pipe, objects and lock file),
// else what is wrong with it.
std::string vxServerIdentProblem(const std::string& ident);

// The engine's configuration and its aliases, kept in the engine key
// "ServerEngine" while the server runs. The server writes the key only when
// its aliases changed, and then only the value "Aliases"; when that value
// changed in the file since the server read or wrote it, the two are merged
// (each alias as whoever changed it; changed by both, the server's wins),
// the server takes what the file added, and the log says so. A value the
// server cannot read is not overwritten: the change stays in memory and
// the log says why. Thread-safe.
class TvxServerAliasStore {
 public:
  explicit TvxServerAliasStore(TvxServerEngine& engine) : engine_(engine) {}
  // Before the engine opens: its configuration and aliases from the key
  // (missing: defaults, no alias), the data folder of the settings when one
  // was given; what is wrong with the key goes to `report`.
  void Load(const TvxServerSettings& settings, TvxServerKeyReport& report);
  // Writes the aliases when they changed (see above); answers the lines for
  // the log. Raises 11047 when the key cannot be written.
  std::vector<std::string> Save();

 private:
  std::mutex lock_;
  TvxServerEngine& engine_;
  std::vector<TvxAliasEntry> base_;  // the key's aliases when the engine's last matched them
};

// A listening transport of that kind for the settings (not opened).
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
// The process number a running server noted in its lock file (0: none).
int32_t vxServerInstanceHolder(const TvxServerSettings& settings);
class TvxServerInstanceLock {
 public:
  TvxServerInstanceLock() = default;
  ~TvxServerInstanceLock();
  TvxServerInstanceLock(const TvxServerInstanceLock&) = delete;
  TvxServerInstanceLock& operator=(const TvxServerInstanceLock&) = delete;
  // 0, EBUSY when another process holds it, or why the lock file cannot be
  // made (the pipe folder unusable).
  int32_t Acquire(const TvxServerSettings& settings);

 private:
  vxos::TFileHandle handle_ = vxos::InvalidFileHandle;
  std::string file_;
};
