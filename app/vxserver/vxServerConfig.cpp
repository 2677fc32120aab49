// The server program's settings, instance lock, engine configuration and
// listening transports.
#include "vxServerConfig.h"

#include <cstdlib>
#include <filesystem>
#include <system_error>

#include <unistd.h>

#include "kpSystem.h"
#include "vxllFormat.h"
#include "vxnpNamedPipeTransport.h"
#include "vxosPipe.h"
#include "vxosRegistry.h"
#include "vxsrServerEngine.h"
#include "vxtmSharedMemoryTransport.h"
#include "vxtwWinsockTransport.h"

std::string vxServerKeyFile() { return kpLocalMachineKeyFile("\\SOFTWARE\\KELMORA\\Server\\"); }
std::string vxServerEngineKeyFile() { return kpLocalMachineKeyFile("\\SOFTWARE\\KELMORA\\ServerEngine\\"); }

void vxReadServerSettings(TvxServerSettings& settings) {
  settings.Transports.clear();
  // The shared-memory objects live where the programs look for them (they
  // read the same variable at start-up); /OBJECTS overrides it.
  if (const char* folder = std::getenv("KELMORA_OBJECT_FOLDER"); folder && *folder) settings.ObjectFolder = folder;
  std::error_code ec;
  if (!std::filesystem::is_regular_file(vxServerKeyFile(), ec)) {
    settings.Transports = {TvxServerTransportKind::Pipe, TvxServerTransportKind::Shared, TvxServerTransportKind::Tcp};
    return;
  }
  vxos::TRegistryKey key(vxServerKeyFile());
  vxos::TRegistryKey::TValue v;
  auto enabled = [&](const char* name) {
    return key.QueryValue(name, v) == 0 && v.Kind == vxos::TRegistryKey::TKind::Integer && v.Integer != 0;
  };
  if (enabled("Protocol_Pipe")) settings.Transports.push_back(TvxServerTransportKind::Pipe);
  if (enabled("Protocol_Shared")) settings.Transports.push_back(TvxServerTransportKind::Shared);
  if (enabled("Protocol_TCPIP")) settings.Transports.push_back(TvxServerTransportKind::Tcp);
  if (key.QueryValue("ServerIdent", v) == 0 && v.Kind == vxos::TRegistryKey::TKind::Text && !v.Text.empty())
    settings.Ident = v.Text;
  if (key.QueryValue("Port", v) == 0 && v.Kind == vxos::TRegistryKey::TKind::Integer && v.Integer > 0 &&
      v.Integer <= 65535)
    settings.Port = static_cast<uint16_t>(v.Integer);
  for (const char* name : {"MaxConnections", "MaxMessageSize", "LogonTimeout"})
    if (key.QueryValue(name, v) == 0) settings.Bounds[name] = v;
}

namespace {

// The transports' bounds the key holds, each checked against its range.
void ApplyServerBounds(TvxBasePooledTransport& t, const TvxServerSettings& settings) {
  struct TBound {
    const char* Name;
    int64_t Low, High;
    void (TvxBasePooledTransport::*Set)(uint32_t);
  };
  static const TBound bounds[] = {
      {"MaxConnections", 0, 1000000, &TvxBasePooledTransport::SetMaxConnections},
      {"MaxMessageSize", vxptLogonMessageLimit, vxptMaxMessageLength, &TvxBasePooledTransport::SetMaxMessageSize},
      {"LogonTimeout", 0, 3600000, &TvxBasePooledTransport::SetLogonTimeout},
  };
  for (const TBound& b : bounds) {
    auto it = settings.Bounds.find(b.Name);
    if (it == settings.Bounds.end()) continue;
    const vxos::TRegistryKey::TValue& v = it->second;
    if (v.Kind != vxos::TRegistryKey::TKind::Integer || v.Integer < b.Low || v.Integer > b.High)
      throw EvxBaseException::CreateCodeMsg(
          9986, vxFormat("\"%s\" in %s is %s; it must be an integer of %lld..%lld", b.Name, vxServerKeyFile().c_str(),
                         v.Kind == vxos::TRegistryKey::TKind::Integer ? std::to_string(v.Integer).c_str()
                                                                      : ("\"" + v.Text + "\"").c_str(),
                         static_cast<long long>(b.Low), static_cast<long long>(b.High)));
    (t.*b.Set)(static_cast<uint32_t>(v.Integer));
  }
}

}  // namespace

void vxLoadServerEngineConfig(TvxServerEngine& engine, const TvxServerSettings& settings) {
  std::error_code ec;
  if (std::filesystem::is_regular_file(vxServerEngineKeyFile(), ec)) {
    TvxRegistryConfiguration config(vxServerEngineKeyFile());
    engine.LoadConfig(config);
    if (TvxBaseAliasHandler* aliases = engine.GetAliasHandler()) aliases->LoadConfig(config);
  }
  if (!settings.DataFolder.empty()) {
    std::filesystem::create_directories(settings.DataFolder, ec);
    std::string folder = settings.DataFolder;
    if (folder.back() != '/') folder += '/';
    engine.SetTempStorePath(folder);
  }
}

void vxSaveServerAliases(TvxServerEngine& engine) {
  TvxBaseAliasHandler* aliases = engine.GetAliasHandler();
  if (!aliases) return;
  const std::string file = vxServerEngineKeyFile();
  std::error_code ec;
  std::filesystem::create_directories(std::filesystem::path(file).parent_path(), ec);
  TvxRegistryConfiguration config(file);
  aliases->SaveConfig(config);
}

TvxBasePooledTransport* vxCreateListeningTransport(TvxServerTransportKind kind, const TvxServerSettings& settings) {
  TvxBasePooledTransport* t = nullptr;
  switch (kind) {
    case TvxServerTransportKind::Pipe:
      t = new TvxNamedPipeTransport();
      break;
    case TvxServerTransportKind::Shared:
      t = new TvxSharedMemoryTransport();
      break;
    case TvxServerTransportKind::Tcp:
      t = new TvxWinsockTransport();
      break;
  }
  TvxComponentPtr<TvxBasePooledTransport> held(t);
  t->SetMode(vxtmListen);
  t->SetServerNameRuntime(settings.Ident);
  t->SetPort(settings.Port);
  t->SetRespondToBroadcasts(true);
  ApplyServerBounds(*t, settings);
  return held.release();
}

std::string vxDescribeTransport(TvxServerTransportKind kind, const TvxServerSettings& settings,
                                TvxBasePooledTransport& transport) {
  switch (kind) {
    case TvxServerTransportKind::Pipe:
      return "named pipe \"" + settings.Ident + "\" (folder " + vxos::PipeFolder() + ")";
    case TvxServerTransportKind::Shared:
      return "shared memory \"" + settings.Ident + "\" (port " + std::to_string(settings.Port) + ")";
    case TvxServerTransportKind::Tcp:
      return "TCP port " + std::to_string(static_cast<TvxWinsockTransport&>(transport).GetBoundPort());
  }
  return {};
}

TvxServerInstanceLock::~TvxServerInstanceLock() {
  if (handle_ == vxos::InvalidFileHandle) return;
  // The file goes while it is still held: a server starting meanwhile makes
  // a new one of its own, never loses it to this one.
  vxos::FileSystem().Delete(file_);
  vxos::FileSystem().Close(handle_);
}

bool TvxServerInstanceLock::Acquire(const TvxServerSettings& settings) {
  std::error_code ec;
  std::filesystem::create_directories(vxos::PipeFolder(), ec);
  vxos::TFileOpenRequest request;
  request.Access = vxos::FileAccessRead | vxos::FileAccessWrite;
  request.Share = 0;
  request.Create = true;
  file_ = vxServerInstanceLockFile(settings);
  if (vxos::FileSystem().Open(file_, request, handle_) != 0) return false;
  // The server's process, for whoever has to stop it.
  const std::string pid = std::to_string(getpid()) + "\n";
  std::size_t done = 0;
  vxos::FileSystem().SetSize(handle_, 0);
  vxos::FileSystem().WriteAt(handle_, pid.data(), pid.size(), 0, done);
  return true;
}

std::string vxServerInstanceLockFile(const TvxServerSettings& settings) {
  return vxos::PipeFolder() + "/vxServer." + settings.Ident + "." + std::to_string(settings.Port) + ".lock";
}
