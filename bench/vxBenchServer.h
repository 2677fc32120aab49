// A local server engine for the benchmarks that run on one: a fresh folder
// of the run, the engine working there (its temporary storage too, without
// a size limit) and a session with a database on the folder; statements of
// SQL text run on it (and, with SQLite, on a peer database).
#pragma once
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#ifdef VX_HAVE_SQLITE
#include <sqlite3.h>
#endif

#include "vxBenchSupport.h"
#include "vxllStreams.h"
#include "vxllWideStrings.h"
#include "vxosDiskSpace.h"
#include "vxsdDataDictionary.h"
#include "vxsrServerDatabase.h"
#include "vxsrServerEngine.h"
#include "vxsrServerSession.h"

namespace vxbench {

struct TServer {
  std::string Folder;
  std::unique_ptr<TvxServerEngine> Engine;
  TvxAbstractSession* Session = nullptr;
  TvxAbstractDatabase* Database = nullptr;
};

// Opens the engine with `maxRamMb` of cache (the benches pass CacheMb(),
// the peer's cache too) working in `folder` (its
// temporary storage too), with `sqlEngine` as its SQL engine when given;
// false when the session or the database does not open.
inline bool OpenServerIn(TServer& server, const std::string& folder, int32_t maxRamMb,
                         TvxStateComponent* sqlEngine = nullptr) {
  server.Folder = folder;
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

// The same in a fresh folder "<name>_<pid>/" under the temporary folder.
inline bool OpenServer(TServer& server, const char* name, int32_t maxRamMb, TvxStateComponent* sqlEngine = nullptr) {
  const std::string folder = RunFolder(vxos::GetTempPath(), name);
  std::filesystem::remove_all(folder);
  std::filesystem::create_directories(folder);
  return OpenServerIn(server, folder, maxRamMb, sqlEngine);
}

// What an execution answered: "error <code>", or the first column of its
// cursor's first row as text ("" without one); the cursor is freed.
inline std::string ExecutionAnswer(int32_t r, TvxAbstractCursor* cursor) {
  std::string out = r != 0 ? "error " + std::to_string(r) : std::string();
  if (r == 0 && cursor) {
    std::vector<uint8_t> record(
        static_cast<size_t>(cursor->GetDataDictionary()->GetFieldsDescriptor()->GetRecordLength()));
    cursor->SetToBegin();
    if (cursor->RecordGetNext(0, record.data()) == 0) {
      TvxVariant v;
      cursor->GetFieldAsVariant(record.data(), 0, v);
      out = v.IsNull() ? "NULL" : v.AsString();
    }
  }
  if (cursor) cursor->Free();
  return out;
}

// Closes what OpenServer opened with an SQL engine and removes its folder.
inline void CloseServer(TServer& server) {
  server.Session->Free();
  server.Engine->Close();
  server.Engine->seSetSqlEngine(nullptr);
  server.Engine.reset();
  std::filesystem::remove_all(server.Folder);
}

// Runs one statement; answers the first column of the result's first row
// as text ("" without one), or "error <code>".
inline std::string RunSql(TvxServerDatabase* database, const std::string& sql) {
  TvxAbstractStatement* st = nullptr;
  if (database->StatementAlloc(st, 0) != 0) return "error alloc";
  TvxMemoryStream prep, reply;
  TvxAbstractCursor* cursor = nullptr;
  int32_t r = st->Prepare(TvxPrepareMode::Sql, vxStringToWideString(sql), &prep);
  if (r == 0) r = st->Execute(cursor, TvxServerOpenMode::ReadOnly, &reply);
  const std::string out = ExecutionAnswer(r, cursor);
  st->Free();
  return out;
}

// One statement of SQL text prepared once; Run executes it again and
// answers as RunSql does (the first column of the first row as text, ""
// without one, "error <code>"). Ok() tells whether it prepared.
class TPreparedSql {
 public:
  TPreparedSql(TvxServerDatabase* database, const std::string& sql) {
    TvxMemoryStream prep;
    ok_ = database->StatementAlloc(statement_, 0) == 0 &&
          statement_->Prepare(TvxPrepareMode::Sql, vxStringToWideString(sql), &prep) == 0;
  }
  ~TPreparedSql() {
    if (statement_) statement_->Free();
  }
  TPreparedSql(const TPreparedSql&) = delete;
  TPreparedSql& operator=(const TPreparedSql&) = delete;
  bool Ok() const { return ok_; }
  std::string Run() {
    if (!ok_) return "error prepare";
    TvxMemoryStream reply;
    TvxAbstractCursor* cursor = nullptr;
    const int32_t r = statement_->Execute(cursor, TvxServerOpenMode::ReadOnly, &reply);
    return ExecutionAnswer(r, cursor);
  }

 private:
  TvxAbstractStatement* statement_ = nullptr;
  bool ok_ = false;
};

// Runs each statement of `script`; false (the statement printed) at the
// first that fails.
inline bool RunScript(TvxServerDatabase* database, const std::vector<std::string>& script) {
  for (const std::string& st : script)
    if (RunSql(database, st).rfind("error", 0) == 0) {
      std::printf("failed: %s\n", st.c_str());
      return false;
    }
  return true;
}

#ifdef VX_HAVE_SQLITE
// A SQLite database in `file`, without journal or syncs (for benches that
// only read what they loaded), with the cache of CacheMb(), made by
// `script` (a failing statement ends the bench).
inline sqlite3* OpenPeer(const std::string& file, const std::vector<std::string>& script) {
  sqlite3* lite = OpenPeerDatabase(file, TPeerMode::NoJournal);
  for (const std::string& st : script) PeerExec(lite, st);
  return lite;
}

// The first column of the first row of `sql` as a number's text ("" without one).
inline std::string PeerCount(sqlite3* lite, const std::string& sql) {
  sqlite3_stmt* st = nullptr;
  sqlite3_prepare_v2(lite, sql.c_str(), -1, &st, nullptr);
  std::string n;
  if (sqlite3_step(st) == SQLITE_ROW) n = std::to_string(sqlite3_column_int64(st, 0));
  sqlite3_finalize(st);
  return n;
}
#endif

#ifdef VX_HAVE_SQLITE
// A SQLite statement prepared once and reused; Run steps it again and
// answers as PeerCount does.
class TPeerPrepared {
 public:
  TPeerPrepared(sqlite3* lite, const std::string& sql) {
    if (sqlite3_prepare_v2(lite, sql.c_str(), -1, &st_, nullptr) != SQLITE_OK) {
      std::fprintf(stderr, "sqlite: %s: %.80s\n", sqlite3_errmsg(lite), sql.c_str());
      std::exit(2);
    }
  }
  ~TPeerPrepared() { sqlite3_finalize(st_); }
  TPeerPrepared(const TPeerPrepared&) = delete;
  TPeerPrepared& operator=(const TPeerPrepared&) = delete;
  std::string Run() {
    std::string n;
    if (sqlite3_step(st_) == SQLITE_ROW) n = std::to_string(sqlite3_column_int64(st_, 0));
    sqlite3_reset(st_);
    return n;
  }

 private:
  sqlite3_stmt* st_ = nullptr;
};
#endif

}  // namespace vxbench
