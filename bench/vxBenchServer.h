// A local server engine for the benchmarks that run on one: a fresh folder
// of the run, the engine working there (its temporary storage too, without
// a size limit) and a session with a database on the folder.
#pragma once
#include <filesystem>
#include <memory>
#include <string>

#include "vxBenchSupport.h"
#include "vxosDiskSpace.h"
#include "vxsrServerEngine.h"
#include "vxsrServerSession.h"

namespace vxbench {

struct TServer {
  std::string Folder;
  std::unique_ptr<TvxServerEngine> Engine;
  TvxAbstractSession* Session = nullptr;
  TvxAbstractDatabase* Database = nullptr;
};

// Opens the engine with `maxRamMb` of cache in a fresh folder "<name>_<pid>/"
// under the temporary folder, with `sqlEngine` as its SQL engine when given;
// false when the session or the database does not open.
inline bool OpenServer(TServer& server, const char* name, int32_t maxRamMb, TvxStateComponent* sqlEngine = nullptr) {
  server.Folder = RunFolder(vxos::GetTempPath(), name);
  std::filesystem::remove_all(server.Folder);
  std::filesystem::create_directories(server.Folder);
  server.Engine = std::make_unique<TvxServerEngine>();
  server.Engine->SetMaxRAM(maxRamMb);
  server.Engine->SetTempStoreSize(0);
  server.Engine->SetTempStorePath(server.Folder);
  if (sqlEngine != nullptr) server.Engine->seSetSqlEngine(sqlEngine);
  server.Engine->Open();
  return server.Engine->SessionOpen(server.Session, "bench", "", "bench", 0) == 0 &&
         static_cast<TvxServerSession*>(server.Session)
                 ->DatabaseOpen(server.Database, "Path", server.Folder, nullptr, TvxServerOpenMode::ReadWrite,
                                TvxServerShareMode::Shared, 0) == 0;
}

}  // namespace vxbench
