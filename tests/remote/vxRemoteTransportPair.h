// The transport pairs the remote tests run a server and its clients over:
// a listening transport of a kind (named pipe, shared memory, TCP on
// 127.0.0.1) on a port of its own, client transports that reach it, the
// folders of their kernel objects, and the local server engine behind them.
#pragma once
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <string>

#include "vxnpNamedPipeTransport.h"
#include "vxosDiskSpace.h"
#include "vxosPipe.h"
#include "vxosSharedMemory.h"
#include "vxsrServerEngine.h"
#include "vxtmSharedMemoryTransport.h"
#include "vxtwWinsockTransport.h"

namespace vxtest {

// The kinds, in the order the tests' parameters number them.
enum TTransportKind : int { kPipeTransport = 0, kSharedTransport = 1, kTcpTransport = 2 };

// A new transport of `kind`. Listening: on the server name "Main" and the
// next port of `next` (TCP: a port the system chooses), written to `port`.
// Client: reaching `server` (the listening one) through `port` (TCP: the
// port `server` was bound to), with a time-out of 5 s and no heartbeat.
inline TvxBasePooledTransport* MakeTransport(int kind, bool listen, TvxBasePooledTransport* server, uint16_t& port,
                                             std::atomic<uint16_t>& next) {
  TvxBasePooledTransport* t = nullptr;
  switch (kind) {
    case kPipeTransport:
      t = new TvxNamedPipeTransport();
      break;
    case kSharedTransport:
      t = new TvxSharedMemoryTransport();
      break;
    default: {
      auto* w = new TvxWinsockTransport();
      if (listen) w->SetListenAddresses({"127.0.0.1"});
      t = w;
      break;
    }
  }
  const bool tcp = kind == kTcpTransport;
  t->SetName(listen ? "server" : "client");
  if (listen) {
    port = tcp ? 0 : next.fetch_add(1);
    t->SetMode(vxtmListen);
    t->SetServerNameRuntime("Main");
    t->SetWatchdogInterval(0);
  } else {
    if (tcp) port = static_cast<TvxWinsockTransport*>(server)->GetBoundPort();
    t->SetServerNameRuntime(tcp ? "Main@127.0.0.1" : "Main");
    t->SetHeartbeatInterval(0);
    t->SetTimeout(5000);
  }
  t->SetPort(port);
  return t;
}

// Pipes and kernel objects of this process in folders of their own
// ("/tmp/<prefix>pipe-<pid>", "/tmp/<prefix>objects-<pid>"), and their removal.
inline void UseOwnFolders(const std::string& prefix) {
  const std::string tag = std::to_string(getpid());
  vxos::SetPipeFolder("/tmp/vxpipe-" + prefix + "-" + tag);
  vxos::SetKernelObjectFolder("/tmp/vxobjects-" + prefix + "-" + tag);
}
inline void RemoveOwnFolders() {
  std::filesystem::remove_all(vxos::PipeFolder());
  std::filesystem::remove_all(vxos::KernelObjectFolder());
}

// A new folder of one test under the system's temporary folder.
inline std::string NewTestFolder(const std::string& prefix, const void* test) {
  const std::string dir = vxos::GetTempPath() + prefix + "." + std::to_string(getpid()) + "." +
                          std::to_string(reinterpret_cast<uintptr_t>(test));
  std::filesystem::create_directories(dir);
  return dir;
}

// A local server engine (not yet open) with little memory and its temporary
// storage in `dir`.
inline TvxServerEngine* NewLocalEngine(const std::string& dir) {
  auto* engine = new TvxServerEngine();
  engine->SetMaxRAM(16);
  engine->SetTempStoreSize(0);
  engine->SetTempStorePath(dir + "/");
  return engine;
}

}  // namespace vxtest
