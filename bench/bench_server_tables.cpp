// Opening a table and reading from it, side by side with SQLite, on a
// database holding one table Bench(ID, Name) of one row:
//   - a database opened, the table's first row read, everything closed:
//     engine DatabaseOpen on the folder (no other database of the session
//     holds it), OpenTable, SetToBegin, RecordGetNext, the cursor and the
//     database freed; SQLite sqlite3_open_v2, prepare "SELECT ID, Name FROM
//     Bench", step, finalize, close;
//   - in a database kept open, the table opened and its first row read:
//     engine OpenTable + RecordGetNext + the cursor freed (the cursor API),
//     SQLite prepare + step + finalize on the open connection (its closest
//     API: it has no table open of its own);
//   - for reference, without a peer: the engine's root table object opened
//     on its files (header, dictionary, sub-engines) and freed inside an
//     open database, the step the table open above includes.
// Both sides must read the same row (exit 1 otherwise). Each timing
// repeats its step for about a tenth of a second, the engine's and SQLite's
// in turns (vxbench::PairedRounds); prints microseconds a step and the
// ratio. Works in a fresh folder under $TMPDIR (or /tmp).
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#ifdef VX_HAVE_SQLITE
#include <sqlite3.h>
#endif

#include "vxBenchServer.h"
#include "vxBenchSupport.h"
#include "vxosDiskSpace.h"
#include "vxsrServerEngine.h"
#include "vxsrServerFolder.h"
#include "vxsrServerSession.h"
#include "vxsrServerStartup.h"
#include "vxsrServerTable.h"

namespace {

// "<ID> <Name>" of the cursor's first row ("" without one), the cursor freed.
std::string FirstRow(TvxAbstractCursor* c) {
  std::string row;
  std::vector<uint8_t> rec(static_cast<size_t>(c->GetTableDescriptor()->GetFieldsDescriptor()->GetRecordLength()));
  c->SetToBegin();
  if (c->RecordGetNext(0, rec.data()) == 0) {
    TvxVariant id, name;
    c->GetFieldAsVariant(rec.data(), 0, id);
    c->GetFieldAsVariant(rec.data(), 1, name);
    row = id.AsString() + " " + name.AsString();
  }
  c->Free();
  return row;
}

}  // namespace

int main() {
  vxServerStartup();
  vxbench::TServer server;
  if (!vxbench::OpenServer(server, "vxbench_tables", vxbench::CacheMb())) return 2;
  const std::string dir = server.Folder;
  auto* session = static_cast<TvxServerSession*>(server.Session);
  TvxAbstractDatabase* keep = server.Database;
  TvxServerFolder* folder = static_cast<TvxServerDatabase*>(keep)->GetFolder();
  TvxDataDictionary d;
  d.GetFieldsDescriptor()->AddField("ID", "", vxtInt32, 0, 0, false);
  d.GetFieldsDescriptor()->AddField("Name", "", vxtShortString, 40, 0, false);
  if (keep->CreateTable(false, "Bench", "", &d, 0, false) != 0) return 2;
  {
    TvxAbstractCursor* c = nullptr;
    if (keep->OpenTable(c, "Bench", "", TvxServerOpenMode::ReadWrite, TvxServerShareMode::Shared, 0, false) != 0)
      return 2;
    TvxFieldsDescriptor* f = c->GetTableDescriptor()->GetFieldsDescriptor();
    std::vector<uint8_t> rec(static_cast<size_t>(f->GetRecordLength()));
    f->InitRecord(rec.data());
    f->SetRecordFieldAsVariant(rec.data(), 0, TvxVariant(int32_t{42}));
    f->SetRecordFieldAsVariant(rec.data(), 1, TvxVariant::AnsiString("forty-two"));
    if (c->RecordInsert(0, rec.data()) != 0) return 2;
    c->Free();
  }

  vxbench::PrintHeader(
      "bench_server_tables",
      {"the server engine's API: DatabaseOpen / OpenTable / RecordGetNext on a table of one row",
#ifdef VX_HAVE_SQLITE
       "SQLite: sqlite3_open_v2 / prepare + step + finalize of SELECT ID, Name FROM Bench (its closest API)",
#else
       "none (built without SQLite)",
#endif
       vxbench::CacheText(), "reads only", vxbench::RoundsText() + "; each timing repeats its step for about 0.1 s"});

  std::string engineRow, peerRow;
  // Opened through `db`, the first row read.
  const auto engineRead = [&](TvxAbstractDatabase* db) {
    TvxAbstractCursor* c = nullptr;
    if (db->OpenTable(c, "Bench", "", TvxServerOpenMode::ReadOnly, TvxServerShareMode::Shared, 0, false) != 0)
      engineRow = "open failed";
    else
      engineRow = FirstRow(c);
  };
  std::function<void()> peerOpen, peerQuery;
#ifdef VX_HAVE_SQLITE
  const std::string file = dir + "bench.sqlite";
  sqlite3* lite = vxbench::OpenPeerDatabase(file, vxbench::TPeerMode::Rollback);
  vxbench::PeerExec(lite, "CREATE TABLE Bench(ID INTEGER, Name TEXT); INSERT INTO Bench VALUES (42, 'forty-two');");
  const auto peerRead = [&](sqlite3* db) {
    sqlite3_stmt* st = nullptr;
    peerRow.clear();
    if (sqlite3_prepare_v2(db, "SELECT ID, Name FROM Bench", -1, &st, nullptr) == SQLITE_OK &&
        sqlite3_step(st) == SQLITE_ROW)
      peerRow = std::to_string(sqlite3_column_int(st, 0)) + " " +
                reinterpret_cast<const char*>(sqlite3_column_text(st, 1));
    sqlite3_finalize(st);
  };
  peerOpen = [&] {
    sqlite3* db = nullptr;
    sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr);
    sqlite3_exec(db, ("PRAGMA cache_size=-" + std::to_string(vxbench::CacheMb() * 1024)).c_str(), nullptr, nullptr,
                 nullptr);
    peerRead(db);
    sqlite3_close(db);
  };
  peerQuery = [&] { peerRead(lite); };
#endif

  vxbench::PrintRowHeads("step (microseconds)", "engine", "SQLite");
  // No other database of the session holds the folder while these run.
  keep->Free();
  keep = nullptr;
  const vxbench::TPairedTimes open = vxbench::PairedRounds(
      [&] {
        TvxAbstractDatabase* db = nullptr;
        if (session->DatabaseOpen(db, "Path", dir, nullptr, TvxServerOpenMode::ReadWrite, TvxServerShareMode::Shared,
                                  0) != 0) {
          engineRow = "database open failed";
          return;
        }
        engineRead(db);
        db->Free();
      },
      peerOpen);
  vxbench::PrintRow("open a database, read the table's first row, close", open.Engine, open.Peer, 1e6, "us");
  if (peerOpen) vxbench::Same("the row read after opening the database", engineRow, peerRow);

  if (session->DatabaseOpen(keep, "Path", dir, nullptr, TvxServerOpenMode::ReadWrite, TvxServerShareMode::Shared, 0) !=
      0)
    return 2;
  folder = static_cast<TvxServerDatabase*>(keep)->GetFolder();
  const vxbench::TPairedTimes query = vxbench::PairedRounds([&] { engineRead(keep); }, peerQuery);
  vxbench::PrintRow("open database: open the table, read its first row", query.Engine, query.Peer, 1e6, "us");
  if (peerQuery) vxbench::Same("the row read in the open database", engineRow, peerRow);

  const vxbench::TPairedTimes table = vxbench::PairedRounds(
      [&] {
        folder->sfLockTables();
        auto* t = vxNewServerObject<TvxServerRootTable>(folder, std::string("Bench"), TvxServerOpenMode::ReadWrite,
                                                        TvxServerShareMode::Shared, TvxTableScope{0});
        folder->sfUnlockTables();
        t->srtOpenFiles(nullptr, {}, 0, 0);
        t->Free();
      },
      nullptr);
  vxbench::PrintRow("reference: engine root table opened on its files, freed", table.Engine, {}, 1e6, "us");

#ifdef VX_HAVE_SQLITE
  sqlite3_close(lite);
#endif
  server.Database = keep;
  keep->Free();
  server.Session->Free();
  server.Engine->Close();
  server.Engine.reset();
  std::filesystem::remove_all(dir);
  return vxbench::Finish();
}
