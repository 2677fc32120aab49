// Field converters against SQLite's CAST over the same values: 10 million
// conversions per pair (one million values, ten passes), nanoseconds per
// conversion for each side and their ratio.
//
// Engine side: the converter routine over record fields held in one array.
// SQLite side: one aggregate query per pass over an in-memory table holding
// the same values, so that the conversion runs once per row:
//   int to string       sum(length(CAST(i AS TEXT)))
//   string to int       sum(CAST(s AS INTEGER))
//   double to BCD       sum(length(printf('%.2f', d)))   (no decimal type: fixed text)
//   date to string      sum(length(date(j)))              (julian day number)
//   string to date      sum(julianday(s))
//   code-page recode    UTF-8 text read as UTF-16 (sqlite3_column_text16)
#include <sqlite3.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "vxllFormatSettings.h"
#include "vxllWideStrings.h"
#include "vxrsStartup.h"
#include "vxsdDataDictionary.h"
#include "vxsdFieldMapper.h"

namespace {

constexpr int kValues = 1000000;
constexpr int kPasses = 10;
constexpr double kTotal = double(kValues) * kPasses;

double Seconds(const std::function<void()>& f) {
  auto start = std::chrono::steady_clock::now();
  f();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

void Row(const char* pair, double engine, double peer) {
  double e = engine * 1e9 / kTotal, p = peer * 1e9 / kTotal;
  std::printf("%-18s %10.1f ns %12.1f ns %9.2f\n", pair, e, p, e / p);
}

// Runs `sql` kPasses times (stepping every row).
double SqliteQuery(sqlite3* db, const char* sql) {
  return Seconds([&] {
    for (int pass = 0; pass < kPasses; ++pass) {
      sqlite3_stmt* st = nullptr;
      sqlite3_prepare_v2(db, sql, -1, &st, nullptr);
      while (sqlite3_step(st) == SQLITE_ROW) {
      }
      sqlite3_finalize(st);
    }
  });
}

struct Pair {
  TvxFieldDescriptor* source;
  TvxFieldDescriptor* target;
  TvxFieldMapperMethod method;
  std::unique_ptr<TvxBaseFieldMapper> object;
};

Pair MakePair(TvxFieldsDescriptor& fields, TvxFieldType st, int32_t su, int32_t sd, uint32_t slcid, uint16_t scp,
              TvxFieldType tt, int32_t tu, int32_t td, uint32_t tlcid, uint16_t tcp) {
  auto add = [&](TvxFieldType t, int32_t u, int32_t d, uint32_t lcid, uint16_t cp) {
    // Appended: "F" + a temporary makes GCC 12's -O3 report a false overlap (-Wrestrict).
    std::string name(1, 'F');
    name += std::to_string(fields.Count());
    TvxFieldDescriptor* f = fields.AddField(name, "", t, u, d, false);
    if (lcid || cp) {
      auto* l = f->AddLocaleDescriptor();
      l->SetLocale(lcid ? lcid : 0x0409);
      if (cp) l->SetCodePageOverride(cp);
    }
    return f;
  };
  Pair p;
  p.source = add(st, su, sd, slcid, scp);
  p.target = add(tt, tu, td, tlcid, tcp);
  TvxFieldMapperDescriptor best(dlaBestFit);
  p.object = TvxBaseFieldMapper::FindFieldMapper(p.source, nullptr, p.target, nullptr, &best, p.method);
  if (!p.method.Assigned()) std::fprintf(stderr, "no converter\n");
  return p;
}

// kPasses passes of the routine over `values` source fields of `stride` bytes.
double RunEngine(const Pair& p, const std::vector<uint8_t>& values, size_t stride) {
  std::vector<uint8_t> target(static_cast<size_t>(p.target->GetLength()) + 8);
  volatile uint8_t sink = 0;
  return Seconds([&] {
    for (int pass = 0; pass < kPasses; ++pass)
      for (size_t i = 0; i < static_cast<size_t>(kValues); ++i) {
        p.method(values.data() + i * stride, target.data());
        sink = sink + target[0];
      }
  });
}

}  // namespace

int main() {
  vxRestructureStartup();
  auto dictionary = std::make_unique<TvxDataDictionary>();
  TvxFieldsDescriptor& fields = *dictionary->GetFieldsDescriptor();

  sqlite3* db = nullptr;
  sqlite3_open(":memory:", &db);
  sqlite3_exec(db, "CREATE TABLE t(i INTEGER, s TEXT, d REAL, j REAL, ds TEXT, w TEXT)", nullptr, nullptr, nullptr);

  std::mt19937_64 rng(42);
  std::vector<int32_t> ints(kValues);
  std::vector<double> doubles(kValues);
  std::vector<int32_t> days(kValues);
  for (int i = 0; i < kValues; ++i) {
    ints[static_cast<size_t>(i)] = static_cast<int32_t>(rng());
    doubles[static_cast<size_t>(i)] = static_cast<double>(static_cast<int64_t>(rng() % 2000000000) - 1000000000) / 100.0;
    days[static_cast<size_t>(i)] = 693594 + 20000 + static_cast<int32_t>(rng() % 30000);
  }
  const TvxFormatSettings& en = vxLocaleFormatSettings(0x0409);
  const char* latin = "Zwölf Boxkämpfer jagen Viktor quer über den großen Sylter Deich";

  // Source records of the engine, and the same values in SQLite.
  constexpr size_t kText = 24;
  std::vector<uint8_t> intRec(kValues * 4), dblRec(kValues * 8), dayRec(kValues * 4);
  std::vector<uint8_t> intText(kValues * kText, 0), dateText(kValues * kText, 0), latinText(kValues * 64, 0);
  {
    sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr);
    sqlite3_stmt* ins = nullptr;
    sqlite3_prepare_v2(db, "INSERT INTO t VALUES(?,?,?,?,?,?)", -1, &ins, nullptr);
    std::string latinUtf8;
    for (const char* c = latin; *c; ++c) latinUtf8 += *c;  // the source is UTF-8 already
    for (size_t i = 0; i < static_cast<size_t>(kValues); ++i) {
      std::memcpy(&intRec[i * 4], &ints[i], 4);
      std::memcpy(&dblRec[i * 8], &doubles[i], 8);
      std::memcpy(&dayRec[i * 4], &days[i], 4);
      std::string is = std::to_string(ints[i]);
      std::memcpy(&intText[i * kText], is.data(), is.size());
      TvxDateTime dt = days[i] - 693594;
      std::string us = vxDateToStr(dt, en);
      std::memcpy(&dateText[i * kText], us.data(), us.size());
      int y, m, d;
      vxDecodeDate(dt, y, m, d);
      char iso[16];
      std::snprintf(iso, sizeof iso, "%04d-%02d-%02d", y, m, d);
      // The 8-bit text in code page 1252 for the engine.
      std::string w1252 = vxWideStringToString(vxStringToWideString(latinUtf8, 65001), 1252);
      std::memcpy(&latinText[i * 64], w1252.data(), std::min<size_t>(w1252.size(), 63));
      sqlite3_bind_int(ins, 1, ints[i]);
      sqlite3_bind_text(ins, 2, is.c_str(), -1, SQLITE_TRANSIENT);
      sqlite3_bind_double(ins, 3, doubles[i]);
      sqlite3_bind_double(ins, 4, days[i] - 693594 + 2415018.5);  // julian day of the date
      sqlite3_bind_text(ins, 5, iso, -1, SQLITE_TRANSIENT);
      sqlite3_bind_text(ins, 6, latinUtf8.c_str(), -1, SQLITE_TRANSIENT);
      sqlite3_step(ins);
      sqlite3_reset(ins);
    }
    sqlite3_finalize(ins);
    sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
  }

  std::printf("%d conversions per pair\n", kValues * kPasses);
  std::printf("%-18s %13s %15s %9s\n", "pair", "engine", "SQLite", "ratio");

  Pair p = MakePair(fields, vxtInt32, 0, 0, 0, 0, vxtNullString, 20, 0, 0x0409, 0);
  Row("int to string", RunEngine(p, intRec, 4), SqliteQuery(db, "SELECT sum(length(CAST(i AS TEXT))) FROM t"));

  p = MakePair(fields, vxtNullString, kText - 1, 0, 0x0409, 0, vxtInt32, 0, 0, 0, 0);
  Row("string to int", RunEngine(p, intText, kText), SqliteQuery(db, "SELECT sum(CAST(s AS INTEGER)) FROM t"));

  p = MakePair(fields, vxtDouble, 0, 0, 0, 0, vxtBCD, 12, 2, 0, 0);
  Row("double to BCD", RunEngine(p, dblRec, 8), SqliteQuery(db, "SELECT sum(length(printf('%.2f', d))) FROM t"));

  p = MakePair(fields, vxtDate, 0, 0, 0, 0, vxtNullString, 20, 0, 0x0409, 0);
  Row("date to string", RunEngine(p, dayRec, 4), SqliteQuery(db, "SELECT sum(length(date(j))) FROM t"));

  p = MakePair(fields, vxtNullString, kText - 1, 0, 0x0409, 0, vxtDate, 0, 0, 0, 0);
  Row("string to date", RunEngine(p, dateText, kText), SqliteQuery(db, "SELECT sum(julianday(ds)) FROM t"));

  p = MakePair(fields, vxtNullString, 63, 0, 0, 1252, vxtNullString, 63, 0, 0, 1250);
  double recodeEngine = RunEngine(p, latinText, 64);
  double recodePeer = Seconds([&] {
    for (int pass = 0; pass < kPasses; ++pass) {
      sqlite3_stmt* st = nullptr;
      sqlite3_prepare_v2(db, "SELECT w FROM t", -1, &st, nullptr);
      volatile int n = 0;
      while (sqlite3_step(st) == SQLITE_ROW) n = n + sqlite3_column_bytes16(st, 0);
      sqlite3_finalize(st);
    }
  });
  Row("code-page recode", recodeEngine, recodePeer);
  sqlite3_close(db);
  return 0;
}
