// A started server engine over a temporary folder, with one session and a
// read-write database on the folder, for the targets that drive server
// cursors. Made once per process and kept to its end.
#pragma once
#include <stdlib.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "vxosDiskSpace.h"
#include "vxsrServerDatabase.h"
#include "vxsrServerEngine.h"
#include "vxsrServerSession.h"
#include "vxsrServerStartup.h"

namespace vxfuzz {

struct TServerSite {
  TvxServerEngine* Engine = nullptr;
  TvxServerSession* Session = nullptr;
  TvxServerDatabase* Database = nullptr;
  std::string Path;  // with the trailing '/'
};

// The temporary folder goes with the process: a pass of every target runs
// thousands of processes, each with a folder of its own.
inline std::string& ServerSiteFolder() {
  static std::string folder;
  return folder;
}

inline void RemoveServerSiteFolder() {
  std::error_code ec;
  if (!ServerSiteFolder().empty()) std::filesystem::remove_all(ServerSiteFolder(), ec);
}

// The process's engine, session and database (made on first use; aborts
// when they cannot be made, as no input could be run then).
inline TServerSite& ServerSite() {
  static TServerSite site = [] {
    TServerSite s;
    std::string pattern = vxos::GetTempPath() + "vxfuzz.XXXXXX";
    std::vector<char> buf(pattern.begin(), pattern.end());
    buf.push_back('\0');
    if (!mkdtemp(buf.data())) std::abort();
    ServerSiteFolder() = buf.data();
    std::atexit(RemoveServerSiteFolder);
    s.Path = std::string(buf.data()) + "/";
    vxServerStartup();
    s.Engine = new TvxServerEngine();
    s.Engine->SetMaxRAM(16);
    s.Engine->SetTempStoreSize(0);
    s.Engine->SetTempStorePath(s.Path);
    s.Engine->Open();
    TvxAbstractSession* session = nullptr;
    if (s.Engine->SessionOpen(session, "fuzz", "", "fuzz", 10000) != 0) std::abort();
    s.Session = static_cast<TvxServerSession*>(session);
    TvxAbstractDatabase* db = nullptr;
    if (s.Session->DatabaseOpen(db, "Path", s.Path, nullptr, TvxServerOpenMode::ReadWrite, TvxServerShareMode::Shared,
                                10000) != 0)
      std::abort();
    s.Database = static_cast<TvxServerDatabase*>(db);
    return s;
  }();
  return site;
}

}  // namespace vxfuzz
