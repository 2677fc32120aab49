// The server program's settings, instance lock, engine configuration and
// listening transports.
#include "vxServerConfig.h"

#include <arpa/inet.h>
#include <strings.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <system_error>

#include "kpSystem.h"
#include "vxnpNamedPipeTransport.h"
#include "vxosPipe.h"
#include "vxosRegistry.h"
#include "vxosSocket.h"
#include "vxtmSharedMemoryTransport.h"
#include "vxtwWinsockTransport.h"

std::string vxServerKeyFile() { return kpLocalMachineKeyFile("\\SOFTWARE\\KELMORA\\Server\\"); }
std::string vxServerEngineKeyFile() { return kpLocalMachineKeyFile("\\SOFTWARE\\KELMORA\\ServerEngine\\"); }

namespace {

using TKey = vxos::TRegistryKey;

std::string Trim(std::string s) {
  s.erase(0, s.find_first_not_of(" \t"));
  s.erase(s.find_last_not_of(" \t") + 1);
  return s;
}

// Every line of a key file that is not a value refuses the start.
void ReportBadLines(const TKey& key, TvxServerKeyReport& report, const char* hint = "") {
  for (const TKey::TBadLine& b : key.BadLines())
    report.Errors.push_back(key.GetFileName() + " line " + std::to_string(b.Line) + " \"" + b.Text +
                            "\": " + b.Reason + hint);
}

bool IsLoopback(const std::string& address) {
  in_addr a{};
  return inet_pton(AF_INET, address.c_str(), &a) == 1 && (ntohl(a.s_addr) >> 24) == 127;
}

}  // namespace

std::vector<std::string> vxServerLoopbackAddresses() {
  std::vector<std::string> list{"127.0.0.1"};
  const std::string own = vxos::AddressText(vxos::MakeAddress(kpGetComputerName(), 0), false);
  if (own != list[0] && IsLoopback(own)) list.push_back(own);
  return list;
}

std::string vxServerIdentProblem(const std::string& ident) {
  if (ident.empty()) return "a server name must not be empty";
  if (ident.size() > 64) return "a server name has at most 64 characters";
  if (ident == "." || ident == "..") return "\"" + ident + "\" cannot name a server";
  if (ident != Trim(ident)) return "a server name must not begin or end with a blank";
  for (unsigned char c : ident)
    if (c < 32 || c == 127 || c == '/' || c == '\\' || c == '@')
      return "a server name must not hold \"/\", \"\\\", \"@\" or control characters";
  return {};
}

void vxReadServerSettings(TvxServerSettings& settings, TvxServerKeyReport& report) {
  settings.Transports.clear();
  settings.ListenAddresses = vxServerLoopbackAddresses();
  // The shared-memory objects live where the programs look for them (they
  // read the same variable at start-up); /OBJECTS overrides it.
  if (const char* folder = std::getenv("KELMORA_OBJECT_FOLDER"); folder && *folder) settings.ObjectFolder = folder;
  const std::string file = vxServerKeyFile();
  std::error_code ec;
  if (!std::filesystem::is_regular_file(file, ec)) {  // as the data layer: no key file, no key
    settings.Transports = {TvxServerTransportKind::Pipe, TvxServerTransportKind::Shared, TvxServerTransportKind::Tcp};
    return;
  }
  TKey key(file);
  ReportBadLines(key, report);
  auto value = [&](const char* name, TKey::TKind kind) -> std::optional<TKey::TValue> {
    TKey::TValue v;
    if (key.QueryValue(name, v) != 0) return std::nullopt;
    if (v.Kind != kind) {
      report.Errors.push_back(file + ": the value " + name + " must be " +
                              (kind == TKey::TKind::Integer ? "an integer (" + std::string(name) + "=D:...)"
                                                            : "a text (" + std::string(name) + "=S:...)"));
      return std::nullopt;
    }
    return v;
  };
  const struct {
    const char* Name;
    TvxServerTransportKind Kind;
  } protocols[] = {{"Protocol_Pipe", TvxServerTransportKind::Pipe},
                   {"Protocol_Shared", TvxServerTransportKind::Shared},
                   {"Protocol_TCPIP", TvxServerTransportKind::Tcp}};
  for (const auto& p : protocols)
    if (auto v = value(p.Name, TKey::TKind::Integer); v && v->Integer != 0) settings.Transports.push_back(p.Kind);
  if (auto v = value("ServerIdent", TKey::TKind::Text)) {
    if (const std::string problem = vxServerIdentProblem(v->Text); !problem.empty())
      report.Errors.push_back(file + ": ServerIdent \"" + v->Text + "\": " + problem);
    else
      settings.Ident = v->Text;
  }
  if (auto v = value("Port", TKey::TKind::Integer)) {
    if (v->Integer < 1 || v->Integer > 65535)
      report.Errors.push_back(file + ": Port=" + std::to_string(v->Integer) +
                              " is not a port: a port is 1 to 65535");
    else
      settings.Port = static_cast<uint16_t>(v->Integer);
  }
  if (auto v = value("ListenAddresses", TKey::TKind::Text)) {
    std::vector<std::string> list;
    std::size_t start = 0;
    while (start <= v->Text.size()) {
      std::size_t comma = v->Text.find(',', start);
      if (comma == std::string::npos) comma = v->Text.size();
      const std::string a = Trim(v->Text.substr(start, comma - start));
      start = comma + 1;
      if (a.empty()) continue;
      in_addr probe{};
      if (a != "*" && inet_pton(AF_INET, a.c_str(), &probe) != 1)
        report.Errors.push_back(file + ": ListenAddresses: \"" + a +
                                "\" is neither an IPv4 address (such as 127.0.0.1) nor * (every address)");
      list.push_back(a);
    }
    if (list.empty())
      report.Errors.push_back(file + ": ListenAddresses names no address (give 127.0.0.1, addresses "
                                     "separated by commas, or * for every address)");
    settings.ListenAddresses = list;
  }
  if (auto v = value("SecurityDescriptor", TKey::TKind::Text)) {
    unsigned mode = 0;
    if (!TvxNamedPipeTransport::npParseSecurityDescriptor(v->Text, mode))
      report.Errors.push_back(file + ": SecurityDescriptor \"" + v->Text +
                              "\" is not the octal permission bits of the pipe, at least 0600 "
                              "(0600 the owner only, 0660 also the group, 0666 everyone)");
    settings.PipeSecurity = v->Text;
  }
  // The data layer's values; any other name is most likely mistyped.
  for (const std::string& name : key.ValueNames()) {
    static const char* const known[] = {"Protocol_Pipe", "Protocol_Shared", "Protocol_TCPIP", "ServerIdent",
                                        "Port", "ListenAddresses", "SecurityDescriptor", "ProgramPath",
                                        "ProgramFile"};
    bool found = false;
    for (const char* k : known) found = found || strcasecmp(k, name.c_str()) == 0;
    if (!found) report.Warnings.push_back(file + ": the value " + name + " means nothing to the server; ignored");
  }
}

// ---- the engine key and its aliases --------------------------------------------------------------

namespace {

// Aliases by name (without regard to case, as the alias handler keeps them).
using TAliasMap = std::map<std::string, TvxAliasEntry, TvxNameLess>;

// As LoadConfig adds them: the first of a name counts.
TAliasMap ByName(const std::vector<TvxAliasEntry>& list) {
  TAliasMap map;
  for (const auto& e : list) map.emplace(e.Name, e);
  return map;
}

std::vector<TvxAliasEntry> HandlerAliases(TvxServerEngine& engine) {
  std::vector<TvxAliasEntry> list;
  if (TvxBaseAliasHandler* h = engine.GetAliasHandler()) {
    TvxAliasList aliases;
    h->GetAliasNames(aliases);
    for (const auto& a : aliases) list.push_back({a->Alias, a->Path});
  }
  return list;
}

std::string Describe(const std::optional<TvxAliasEntry>& e) {
  return e ? "\"" + e->Name + "=" + e->Path + "\"" : std::string("none");
}

// The three-way merge of the alias sets: `base` is what file and server
// agreed on, `file` what the key holds now, `server` what the engine
// holds. Each alias goes as whoever changed it; changed by both alike, as
// both; changed by both differently, as the server (noted). The file's
// order is kept, the server's new aliases follow.
std::vector<TvxAliasEntry> Merge(const TAliasMap& base, const std::vector<TvxAliasEntry>& fileList,
                                 const TAliasMap& server, std::vector<std::string>& notes,
                                 std::vector<std::string>& fromFile) {
  const TAliasMap file = ByName(fileList);
  auto at = [](const TAliasMap& m, const std::string& name) -> std::optional<TvxAliasEntry> {
    auto it = m.find(name);
    return it == m.end() ? std::nullopt : std::optional<TvxAliasEntry>(it->second);
  };
  TAliasMap names;  // every name once
  for (const TAliasMap* m : {&base, &file, &server})
    for (const auto& [name, e] : *m) names.emplace(name, e);
  TAliasMap result;
  for (const auto& [name, any] : names) {
    const auto b = at(base, name), f = at(file, name), s = at(server, name);
    std::optional<TvxAliasEntry> r;
    if (s == b) {
      r = f;
      if (f != b) fromFile.push_back(Describe(b) + " -> " + Describe(f));
    } else if (f == b || f == s) {
      r = s;
    } else {
      r = s;
      notes.push_back("alias " + name + ": the key file's " + Describe(f) + " gave way to the server's " +
                      Describe(s));
    }
    if (r) result.emplace(r->Name, *r);
  }
  std::vector<TvxAliasEntry> ordered;
  for (const auto& e : fileList)
    if (auto it = result.find(e.Name); it != result.end() && it->second.Name == e.Name) {
      ordered.push_back(it->second);
      result.erase(it);
    }
  for (const auto& [name, e] : result) ordered.push_back(e);
  return ordered;
}

}  // namespace

void TvxServerAliasStore::Load(const TvxServerSettings& settings, TvxServerKeyReport& report) {
  std::lock_guard<std::mutex> g(lock_);
  const std::string file = vxServerEngineKeyFile();
  std::error_code ec;
  if (std::filesystem::is_regular_file(file, ec)) {
    TvxRegistryConfiguration config(file);
    ReportBadLines(config.GetKey(), report, "; the aliases are one value, Aliases=S:name=path;name=path;");
    TKey::TValue v;
    if (config.GetKey().QueryValue("Aliases", v) == 0) {
      if (v.Kind != TKey::TKind::Text) {
        report.Errors.push_back(file + ": the value Aliases must be a text (Aliases=S:name=path;...)");
      } else {
        std::vector<std::string> problems;
        vxParseAliasText(v.Text, &problems);
        for (const std::string& p : problems) report.Errors.push_back(file + ": Aliases: " + p);
      }
    }
    engine_.LoadConfig(config);
    if (TvxBaseAliasHandler* aliases = engine_.GetAliasHandler()) aliases->LoadConfig(config);
  }
  base_ = HandlerAliases(engine_);
  if (!settings.DataFolder.empty()) {
    std::filesystem::create_directories(settings.DataFolder, ec);
    std::string folder = settings.DataFolder;
    if (folder.back() != '/') folder += '/';
    engine_.SetTempStorePath(folder);
  }
}

std::vector<std::string> TvxServerAliasStore::Save() {
  std::lock_guard<std::mutex> g(lock_);
  TvxBaseAliasHandler* handler = engine_.GetAliasHandler();
  if (!handler) return {};
  const std::vector<TvxAliasEntry> serverList = HandlerAliases(engine_);
  const TAliasMap server = ByName(serverList), base = ByName(base_);
  if (server == base) return {};  // the server changed nothing: the key is not touched
  const std::string file = vxServerEngineKeyFile();
  std::error_code ec;
  std::filesystem::create_directories(std::filesystem::path(file).parent_path(), ec);
  std::vector<std::string> notes, fromFile;
  std::vector<TvxAliasEntry> result;
  std::string refused;
  TKey key(file);
  const int32_t e = key.Update([&](TKey& k) {
    TKey::TValue v;
    std::vector<TvxAliasEntry> fileList;
    if (k.QueryValue("Aliases", v) == 0) {
      std::vector<std::string> problems;
      if (v.Kind == TKey::TKind::Text) fileList = vxParseAliasText(v.Text, &problems);
      else problems.push_back("it is not a text");
      if (!problems.empty()) {
        refused = "the value Aliases of " + file + " was changed and cannot be read (" + problems[0] +
                  "): the server's aliases are not written there until it is put right";
        return;
      }
    }
    const TAliasMap onFile = ByName(fileList);
    if (onFile == base) {
      result = serverList;
    } else {
      result = Merge(base, fileList, server, notes, fromFile);
    }
    if (ByName(result) != onFile || result.size() != fileList.size()) k.SetText("Aliases", vxAliasText(result));
  });
  if (e != 0)
    throw EvxServerEngineException::CreateCodeFmt(11047, "The configuration key \"%s\" could not be written (errno %d)",
                                                   file.c_str(), e);
  if (!refused.empty()) return {refused};
  if (!fromFile.empty()) {
    std::string line = "the aliases of " + file + " were changed since the server read them; merged, and the server "
                       "takes the file's changes:";
    for (const std::string& f : fromFile) line += " " + f + ";";
    notes.insert(notes.begin(), line);
  }
  // The engine takes what the file added, removed or changed.
  const TAliasMap target = ByName(result);
  for (const auto& [name, s] : server)
    if (!target.count(name)) handler->Delete(s.Name);
  for (const auto& [name, r] : target) {
    auto it = server.find(name);
    if (it == server.end())
      handler->Add(r.Name, r.Path);
    else if (!(it->second == r))
      handler->Modify(it->second.Name, r.Name, r.Path);
  }
  base_ = result;
  return notes;
}

// ---- transports --------------------------------------------------------------------------------

TvxBasePooledTransport* vxCreateListeningTransport(TvxServerTransportKind kind, const TvxServerSettings& settings) {
  TvxBasePooledTransport* t = nullptr;
  switch (kind) {
    case TvxServerTransportKind::Pipe: {
      auto* p = new TvxNamedPipeTransport();
      p->SetSecurityDescriptor(settings.PipeSecurity);
      t = p;
      break;
    }
    case TvxServerTransportKind::Shared:
      t = new TvxSharedMemoryTransport();
      break;
    case TvxServerTransportKind::Tcp: {
      auto* w = new TvxWinsockTransport();
      w->SetListenAddresses(settings.ListenAddresses);
      t = w;
      break;
    }
  }
  t->SetMode(vxtmListen);
  t->SetServerNameRuntime(settings.Ident);
  t->SetPort(settings.Port);
  t->SetRespondToBroadcasts(true);
  return t;
}

std::string vxDescribeTransport(TvxServerTransportKind kind, const TvxServerSettings& settings,
                                TvxBasePooledTransport& transport) {
  switch (kind) {
    case TvxServerTransportKind::Pipe: {
      auto& p = static_cast<TvxNamedPipeTransport&>(transport);
      const std::string who = p.GetSecurityDescriptor().empty() ? "its owner" : "mode " + p.GetSecurityDescriptor();
      return "named pipe \"" + settings.Ident + "\" (" + vxos::PipePath(p.npPipeName(settings.Ident)) +
             ", connections from " + who + ")";
    }
    case TvxServerTransportKind::Shared:
      return "shared memory \"" + settings.Ident + "\" (port " + std::to_string(settings.Port) + ")";
    case TvxServerTransportKind::Tcp: {
      auto& w = static_cast<TvxWinsockTransport&>(transport);
      std::string addresses;
      for (const std::string& a : w.GetEffectiveListenAddresses())
        addresses += (addresses.empty() ? "" : ", ") + (a == "*" ? std::string("every address") : a);
      return "TCP port " + std::to_string(w.GetBoundPort()) + " on " + addresses;
    }
  }
  return {};
}

// ---- the instance lock ---------------------------------------------------------------------------

TvxServerInstanceLock::~TvxServerInstanceLock() {
  if (handle_ == vxos::InvalidFileHandle) return;
  // The file goes while it is still held: a server starting meanwhile makes
  // a new one of its own, never loses it to this one.
  vxos::FileSystem().Delete(file_);
  vxos::FileSystem().Close(handle_);
}

int32_t TvxServerInstanceLock::Acquire(const TvxServerSettings& settings) {
  std::error_code ec;
  std::filesystem::create_directories(vxos::PipeFolder(), ec);
  vxos::TFileOpenRequest request;
  request.Access = vxos::FileAccessRead | vxos::FileAccessWrite;
  request.Share = 0;
  request.Create = true;
  file_ = vxServerInstanceLockFile(settings);
  if (const int32_t e = vxos::FileSystem().Open(file_, request, handle_)) {
    handle_ = vxos::InvalidFileHandle;
    return e;
  }
  // The server's process, for whoever has to stop it.
  const std::string pid = std::to_string(getpid()) + "\n";
  std::size_t done = 0;
  vxos::FileSystem().SetSize(handle_, 0);
  vxos::FileSystem().WriteAt(handle_, pid.data(), pid.size(), 0, done);
  return 0;
}

std::string vxServerInstanceLockFile(const TvxServerSettings& settings) {
  return vxos::PipeFolder() + "/vxServer." + settings.Ident + "." + std::to_string(settings.Port) + ".lock";
}

int32_t vxServerInstanceHolder(const TvxServerSettings& settings) {
  std::ifstream in(vxServerInstanceLockFile(settings));
  long pid = 0;
  in >> pid;
  return static_cast<int32_t>(pid);
}
