// Open + close of a table and of a database, side by side in one run:
//   - a table of the server engine: its root table object opened on its
//     files (header, "DICT" stream, dictionary, sub-engines) and freed;
//   - a database of a session on the folder, opened and freed;
//   - SQLite: open a database file holding one table, read its schema,
//     close it.
// Prints the rates and the ratios; asserts nothing. Works in a fresh folder
// under $TMPDIR (or /tmp). Until the record and index engines are merged,
// stand-ins of the default record and indices engines are registered, so the
// table figure leaves out those engines' own opening work.
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#ifdef VX_HAVE_SQLITE
#include <sqlite3.h>
#endif

#include "vxBenchSupport.h"
#include "vxosDiskSpace.h"
#include "vxsrIndexEngineBase.h"
#include "vxsrRecordEngineBase.h"
#include "vxsrServerEngine.h"
#include "vxsrServerFolder.h"
#include "vxsrServerSession.h"
#include "vxsrServerStartup.h"
#include "vxsrServerTable.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr double kSeconds = 2.0;

double Rate(const std::function<void()>& step) {
  for (int i = 0; i < 20; ++i) step();
  int64_t n = 0;
  const auto start = Clock::now();
  double elapsed = 0;
  do {
    for (int i = 0; i < 10; ++i) step();
    n += 10;
    elapsed = std::chrono::duration<double>(Clock::now() - start).count();
  } while (elapsed < kSeconds);
  return static_cast<double>(n) / elapsed;
}

}  // namespace

int main() {
  vxServerStartup();
  const std::string dir = vxbench::RunFolder(vxos::GetTempPath(), "vxbench_tables");
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);

  auto engine = std::make_unique<TvxServerEngine>();
  engine->SetMaxRAM(64);
  engine->SetTempStoreSize(0);
  engine->SetTempStorePath(dir);
  engine->Open();
  TvxAbstractSession* s = nullptr;
  if (engine->SessionOpen(s, "bench", "", "bench", 0) != 0) return 1;
  auto* session = static_cast<TvxServerSession*>(s);
  TvxAbstractDatabase* keep = nullptr;
  if (session->DatabaseOpen(keep, "Path", dir, nullptr, TvxServerOpenMode::ReadWrite, TvxServerShareMode::Shared, 0) !=
      0)
    return 1;
  TvxServerFolder* folder = static_cast<TvxServerDatabase*>(keep)->GetFolder();
  TvxDataDictionary d;
  d.GetFieldsDescriptor()->AddField("ID", "", vxtInt32, 0, 0, false);
  d.GetFieldsDescriptor()->AddField("Name", "", vxtShortString, 40, 0, false);
  if (keep->CreateTable(false, "Bench", "", &d, 0, false) != 0) return 1;

  const double table = Rate([&] {
    folder->sfLockTables();
    auto* t = vxNewServerObject<TvxServerRootTable>(folder, std::string("Bench"), TvxServerOpenMode::ReadWrite,
                                                    TvxServerShareMode::Shared, TvxTableScope{0});
    folder->sfUnlockTables();
    t->srtOpenFiles(nullptr, {}, 0, 0);
    t->Free();
  });
  const double database = Rate([&] {
    TvxAbstractDatabase* db = nullptr;
    session->DatabaseOpen(db, "Path", dir, nullptr, TvxServerOpenMode::ReadWrite, TvxServerShareMode::Shared, 0);
    db->Free();
  });
  std::printf("server table open+close:     %10.0f /s\n", table);
  std::printf("server database open+close:  %10.0f /s\n", database);
#ifdef VX_HAVE_SQLITE
  const std::string file = dir + "bench.sqlite";
  {
    sqlite3* db = nullptr;
    sqlite3_open(file.c_str(), &db);
    sqlite3_exec(db, "CREATE TABLE Bench(ID INTEGER, Name TEXT)", nullptr, nullptr, nullptr);
    sqlite3_close(db);
  }
  const double lite = Rate([&] {
    sqlite3* db = nullptr;
    sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr);
    sqlite3_exec(db, "SELECT count(*) FROM sqlite_master", nullptr, nullptr, nullptr);  // reads the schema
    sqlite3_close(db);
  });
  std::printf("SQLite database open+close:  %10.0f /s\n", lite);
  std::printf("ratio table/SQLite:    %6.2f\n", table / lite);
  std::printf("ratio database/SQLite: %6.2f\n", database / lite);
#else
  std::printf("SQLite not built in: no comparison\n");
#endif
  keep->Free();
  engine->Close();
  engine.reset();
  std::filesystem::remove_all(dir);
  return 0;
}
