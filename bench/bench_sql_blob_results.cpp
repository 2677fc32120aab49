// Query results with BLOB and CLOB columns through SQL text, side by side
// with SQLite running the same text over the same rows. Three tables of
// (ID INTEGER, M CLOB, G BLOB), M and G of one size each: 200 bytes (5,000
// rows), 6,000 bytes (more than a block: 2,000 rows) and 64 KB (300 rows).
// For each table:
//   - SELECT ID, M, G FROM T WHERE ID > 0, every row read with the whole of
//     both BLOBs (the engine's result copied with its default: a BLOB of a
//     stored table goes into the result as a link to the stored BLOB);
//   - the same statement with "#B+" (the result holds copies of the BLOBs'
//     contents), against the same SQLite run;
//   - the engine alone, link against copy: the result held while an UPDATE
//     of the same session rewrites every tenth row's M, then read (a BLOB
//     that a held result links to is copied when its table changes it),
//     and the change undone (in the timing as well).
// The engine's cache and SQLite's page cache are both 256 MB; every figure
// is the median of VX_BENCH_REPEAT rounds (default 5) taking turns, in
// milliseconds a run (VX_BENCH_CPU=1: processor time), with the ratio
// engine / SQLite and its spread. Every engine answer (the sum of the IDs,
// the bytes and a checksum over them) is checked against SQLite's, or, for
// the held results, against the answer before the change. Asserts nothing.
// Works in a fresh folder under $TMPDIR (or /tmp).
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#ifdef VX_HAVE_SQLITE
#include <sqlite3.h>
#endif

#include "vxBenchServer.h"
#include "vxBenchSupport.h"
#include "vxllStreams.h"
#include "vxllWideStrings.h"
#include "vxsdDataDictionary.h"
#include "vxsqlEngine.h"
#include "vxsqlFrontStartup.h"
#include "vxsrServerDatabase.h"
#include "vxsrServerEngine.h"

namespace {

struct TShape {
  const char* Table;
  int Size;
  int Rows;
};
constexpr TShape Shapes[] = {{"B200", 200, 5000}, {"B6K", 6000, 2000}, {"B64K", 65536, 300}};

// The bytes of row `id`'s BLOB `column` (printable, different per row).
std::string Payload(int id, int column, int size) {
  std::string s(static_cast<size_t>(size), 'a');
  for (int k = 0; k < size; ++k) s[static_cast<size_t>(k)] = static_cast<char>('a' + (id * 7 + column * 3 + k) % 26);
  return s;
}

std::string Hex(const std::string& bytes) {
  static const char digits[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : bytes) {
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  return out;
}

// What a reader saw: the sum of the IDs, the BLOB bytes and a checksum.
struct TAnswer {
  int64_t Ids = 0, Bytes = 0;
  uint64_t Check = 0;
  bool operator==(const TAnswer&) const = default;
  void Add(const void* data, size_t n) {
    const auto* p = static_cast<const uint8_t*>(data);
    Bytes += static_cast<int64_t>(n);
    for (size_t i = 0; i < n; ++i) Check = Check * 1099511628211ull + p[i];
  }
};

// Every row of the cursor with its BLOBs read whole (fields 1 and 2), then
// the cursor freed.
TAnswer ReadAndFree(TvxAbstractCursor* cursor) {
  TAnswer a;
  if (!cursor) return a;
  TvxFieldsDescriptor* fields = cursor->GetDataDictionary()->GetFieldsDescriptor();
  std::vector<uint8_t> record(static_cast<size_t>(fields->GetRecordLength()));
  TvxMemoryStream stream;
  cursor->SetToBegin();
  while (cursor->RecordGetNext(0, record.data()) == 0) {
    int32_t id = 0;
    bool isNull = false;
    fields->GetRecordField(0, record.data(), &id, isNull);
    a.Ids += id;
    for (int32_t f = 1; f <= 2; ++f) {
      uint64_t blob = 0;
      fields->GetRecordField(f, record.data(), &blob, isNull);
      if (isNull) continue;
      uint32_t length = 0;
      if (cursor->BlobGetLength(f, length, blob, false) != 0) {
        a.Bytes = -1;
        continue;
      }
      stream.SetSize(0);
      stream.SetPosition(0);
      if (length > 0 && cursor->BlobRead(f, 0, blob, length, &stream, false) != 0) a.Bytes = -1;
      a.Add(stream.GetMemory(), static_cast<size_t>(stream.GetSize()));
    }
  }
  cursor->Free();
  return a;
}

// A statement's result cursor (nil on an error).
TvxAbstractCursor* Open(TvxServerDatabase* database, const std::string& sql) {
  TvxAbstractStatement* st = nullptr;
  if (database->StatementAlloc(st, 0) != 0) return nullptr;
  TvxMemoryStream prep, reply;
  TvxAbstractCursor* cursor = nullptr;
  if (st->Prepare(TvxPrepareMode::Sql, vxStringToWideString(sql), &prep) != 0 ||
      st->Execute(cursor, TvxServerOpenMode::ReadOnly, &reply) != 0)
    cursor = nullptr;
  st->Free();
  return cursor;
}

bool Run(TvxServerDatabase* database, const std::string& sql) {
  TvxAbstractCursor* c = nullptr;
  TvxAbstractStatement* st = nullptr;
  if (database->StatementAlloc(st, 0) != 0) return false;
  TvxMemoryStream prep, reply;
  const bool ok = st->Prepare(TvxPrepareMode::Sql, vxStringToWideString(sql), &prep) == 0 &&
                  st->Execute(c, TvxServerOpenMode::ReadOnly, &reply) == 0;
  if (c) c->Free();
  st->Free();
  return ok;
}

void Line(const char* what, const vxbench::TPairedTimes& t, bool same) {
  if (t.Peer.empty()) {
    std::printf("  %-46s %9.2f ms  %9s  %s\n", what, t.EngineMedian() * 1e3, "", same ? "" : "  (answers differ)");
    return;
  }
  std::printf("  %-46s %9.2f ms  %9.2f ms  %6.2f (%.2f-%.2f)%s\n", what, t.EngineMedian() * 1e3, t.PeerMedian() * 1e3,
              t.RatioMedian(), t.RatioMin(), t.RatioMax(), same ? "" : "  (answers differ)");
}

}  // namespace

int main() {
  vxSqlFrontStartup();
  TvxSqlEngine sql;
  vxbench::TServer server;
  if (!vxbench::OpenServer(server, "vxbench_sql_blob_results", 256, &sql)) return 1;
  auto* database = static_cast<TvxServerDatabase*>(server.Database);
  // The rows go in in one transaction (SQLite: the same).
  std::vector<std::string> script;
  for (const TShape& s : Shapes)
    script.push_back(std::string("CREATE TABLE ") + s.Table + " (ID INTEGER, M CLOB, G BLOB)");
  script.push_back("START TRANSACTION");
  for (const TShape& s : Shapes)
    for (int id = 1; id <= s.Rows; ++id)
      script.push_back(std::string("INSERT INTO ") + s.Table + " VALUES (" + std::to_string(id) + ", '" +
                       Payload(id, 1, s.Size) + "', X'" + Hex(Payload(id, 2, s.Size)) + "')");
  script.push_back("COMMIT");
  if (!vxbench::RunScript(database, script)) return 1;
#ifdef VX_HAVE_SQLITE
  const std::string peerFolder = vxbench::RunFolder(vxos::GetTempPath(), "vxbench_sql_blob_results_peer");
  std::filesystem::remove_all(peerFolder);
  std::filesystem::create_directories(peerFolder);
  script.front() = "PRAGMA cache_size=-262144; " + script.front();
  for (std::string& st : script)
    if (st == "START TRANSACTION") st = "BEGIN";
  sqlite3* lite = vxbench::OpenPeer(peerFolder + "peer.db", script);
  auto peerRead = [&](const std::string& text) {
    TAnswer a;
    sqlite3_stmt* st = nullptr;
    sqlite3_prepare_v2(lite, text.c_str(), -1, &st, nullptr);
    while (sqlite3_step(st) == SQLITE_ROW) {
      a.Ids += sqlite3_column_int64(st, 0);
      for (int f = 1; f <= 2; ++f) {
        const void* p = sqlite3_column_blob(st, f);
        a.Add(p, static_cast<size_t>(sqlite3_column_bytes(st, f)));
      }
    }
    sqlite3_finalize(st);
    return a;
  };
#endif
  std::printf("Query results with a CLOB and a BLOB column (milliseconds a run)\n");
  std::printf("  %-46s %12s  %12s  %s\n", "statement", "engine", "SQLite", "ratio (spread)");
  bool ok = true;
  for (const TShape& s : Shapes) {
    std::printf(" table %s: %d rows, M and G of %d bytes each\n", s.Table, s.Rows, s.Size);
    const std::string select = std::string("SELECT ID, M, G FROM ") + s.Table + " WHERE ID > 0";
    for (const char* prefix : {"", "#B+ "}) {
      TAnswer engine, peer;
      const vxbench::TPairedTimes t =
          vxbench::PairedRounds([&] { engine = ReadAndFree(Open(database, prefix + select)); },
#ifdef VX_HAVE_SQLITE
                                [&] { peer = peerRead(select); }
#else
                                 nullptr
#endif
          );
#ifndef VX_HAVE_SQLITE
      peer = engine;
#endif
      ok = ok && engine == peer;
      Line(*prefix ? "result with copies (#B+), read whole" : "result with links (default), read whole", t,
           engine == peer && engine.Bytes == int64_t{2} * s.Rows * s.Size);
    }
    // Held while the same session changes every tenth row, then read: the
    // answer must be the one before the change.
    const std::string change = std::string("UPDATE ") + s.Table + " SET M = M || 'x' WHERE MOD(ID, 10) = 0";
    const std::string undo = std::string("UPDATE ") + s.Table + " SET M = SUBSTRING(M FROM 1 FOR " +
                             std::to_string(s.Size) + ") WHERE MOD(ID, 10) = 0";
    const TAnswer before = ReadAndFree(Open(database, "#B+ " + select));
    for (const char* prefix : {"", "#B+ "}) {
      bool same = true;
      const vxbench::TPairedTimes t = vxbench::PairedRounds(
          [&] {
            TvxAbstractCursor* held = Open(database, prefix + select);
            const bool changed = Run(database, change);
            const TAnswer read = ReadAndFree(held);
            same = same && changed && read == before;
            Run(database, undo);
          },
          nullptr);
      ok = ok && same;
      Line(*prefix ? "copies, held over an UPDATE of 10% (and back)" : "links, held over an UPDATE of 10% (and back)",
           t, same);
    }
  }
#ifdef VX_HAVE_SQLITE
  sqlite3_close(lite);
  std::filesystem::remove_all(peerFolder);
#endif
  vxbench::CloseServer(server);
  return ok ? 0 : 1;
}
