// SELECT over one table of 1,000,000 rows (ID, K in 0..999, V), side by
// side with SQLite in one run:
//   - a grouped aggregate: SELECT K, COUNT(*), SUM(V) FROM T GROUP BY K;
//   - a sorted distinct: SELECT DISTINCT K FROM T (the result sorted and
//     made distinct through an intermediate table);
//   - an ordered result: SELECT ID, K FROM T ORDER BY K, ID;
//   - a filtered scan: SELECT ID, V FROM T WHERE K = 7;
//   - the ordered result again once T has an index on (K, ID), which
//     delivers the order (both engines get the index);
//   - with that index, SELECT K, COUNT(*) FROM T GROUP BY K and SELECT
//     DISTINCT K FROM T, whose groups the index's keys give;
//   - with that index, the grouped aggregate of the first shape, whose
//     rows the index delivers in group order (no sort of the groups), each
//     record read through the index;
//   - SELECT ID, SUM(V) FROM T GROUP BY ID (a group per row) once T has
//     an index on ID, which delivers the groups in order;
//   - SELECT COUNT(*), SUM(V), 1 FROM T, an aggregate-only query with a
//     literal beside its aggregates (through the aggregate intermediate).
// Prints the medians of VX_BENCH_REPEAT runs (default 5) and the ratios;
// asserts nothing. VX_BENCH_CPU=1 times processor time. Rows: VX_BENCH_ROWS
// (default 1000000). Works in a fresh folder under $TMPDIR (or /tmp).
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#ifdef VX_HAVE_SQLITE
#include <sqlite3.h>
#endif

#include "vxBenchServer.h"
#include "vxBenchSupport.h"
#include "vxosDiskSpace.h"
#include "vxsqlAggregates.h"
#include "vxsqlBaseScript.h"
#include "vxsqlCondition.h"
#include "vxsqlLiterals.h"
#include "vxsqlProxies.h"
#include "vxsqlProxiesFieldDefs.h"
#include "vxsqlProxiesTable.h"
#include "vxsqlQueryStartup.h"
#include "vxsqlTableExp.h"
#include "vxsrServerDatabase.h"
#include "vxsrServerEngine.h"
#include "vxsrServerSession.h"

namespace {

std::unique_ptr<TvxSqlSimpleExpression> Column(TvxSqlNode* parent, const std::string& name) {
  auto e = std::make_unique<TvxSqlSimpleExpression>(parent);
  auto* t = e->AddTerm(std::make_unique<TvxSqlTerm>(e.get()));
  auto* f = static_cast<TvxSqlFacColumn*>(t->AddFactor(std::make_unique<TvxSqlFacColumn>(t)));
  auto r = std::make_unique<TvxSqlFieldRef>(f);
  r->sfrSetFieldName(name);
  f->SetFieldRef(std::move(r));
  return e;
}

// The integer `value` as an expression.
std::unique_ptr<TvxSqlSimpleExpression> IntegerLiteral(TvxSqlNode* parent, const std::string& value) {
  auto e = std::make_unique<TvxSqlSimpleExpression>(parent);
  auto* t = e->AddTerm(std::make_unique<TvxSqlTerm>(e.get()));
  auto* f = static_cast<TvxSqlFacLit*>(t->AddFactor(std::make_unique<TvxSqlFacLit>(t)));
  auto lit = std::make_unique<TvxSqlIntegerLiteral>(f);
  lit->Value = std::stoll(value);
  f->SetOperand(std::move(lit));
  return e;
}

void AddItem(TvxSqlSELECT* s, std::unique_ptr<TvxSqlSimpleExpression> (*make)(TvxSqlNode*, const std::string&),
             const std::string& name) {
  auto* item = new TvxSqlSelection(s);
  item->SetExpression(make(item, name));
  s->ssEnsureSelectionList()->Add(item);
}

void AddAggregate(TvxSqlSELECT* s, uint8_t kind, const std::string& column) {
  auto* item = new TvxSqlSelection(s);
  auto e = std::make_unique<TvxSqlSimpleExpression>(item);
  auto* t = e->AddTerm(std::make_unique<TvxSqlTerm>(e.get()));
  auto* f = static_cast<TvxSqlFacAgg*>(t->AddFactor(std::make_unique<TvxSqlFacAgg>(t)));
  auto a = std::make_unique<TvxSqlAggregate>(f);
  a->Kind = kind;
  if (!column.empty()) a->SetArgument(Column(a.get(), column));
  f->SetOperand(std::move(a));
  item->SetExpression(std::move(e));
  s->ssEnsureSelectionList()->Add(item);
}

void AddFrom(TvxSqlSELECT* s, const std::string& table) {
  auto* r = new TvxSqlTableRef(s);
  r->SetTableName(table);
  s->TableRefList->Add(r);
}

void WhereEquals(TvxSqlSELECT* s, const std::string& column, int64_t value) {
  TvxSqlCondExp* w = s->ssEnsureWhere();
  auto* term = w->AddTerm(std::make_unique<TvxSqlCondTerm>(w));
  auto factor = std::make_unique<TvxSqlCondFactor>(term);
  auto cp = std::make_unique<TvxSqlCPSimple>(factor.get());
  cp->Relation = 1;
  cp->Left = Column(cp.get(), column);
  cp->Right = IntegerLiteral(cp.get(), std::to_string(value));
  factor->SetPredicate(std::move(cp));
  term->AddFactor(std::move(factor));
}

#ifdef VX_HAVE_SQLITE
double SqliteSeconds(sqlite3* db, const char* sql, int64_t& rows) {
  rows = 0;
  return vxbench::MedianSeconds([&] {
    rows = 0;
    sqlite3_stmt* st = nullptr;
    sqlite3_prepare_v2(db, sql, -1, &st, nullptr);
    while (sqlite3_step(st) == SQLITE_ROW) ++rows;
    sqlite3_finalize(st);
  });
}
#endif

}  // namespace

int main() {
  const int64_t rowCount = std::getenv("VX_BENCH_ROWS") ? std::atoll(std::getenv("VX_BENCH_ROWS")) : 1000000;
  vxSqlQueryStartup();
  vxbench::TServer server;
  if (!vxbench::OpenServer(server, "vxbench_select", 256)) return 1;
  const std::string& dir = server.Folder;
  auto& engine = server.Engine;
  TvxAbstractDatabase* db = server.Database;
  auto proxy = std::make_unique<TvxSqlDatabaseProxy>(static_cast<TvxServerDatabase*>(db), 0, 2048);
  {
    TvxSqlFieldDefList defs;
    defs.Add("ID", "", vxtInt32, 0, 0, 1, 1, false, 0, TvxVariant(), false, nullptr, nullptr);
    defs.Add("K", "", vxtInt32, 0, 0, 1, 1, false, 0, TvxVariant(), false, nullptr, nullptr);
    defs.Add("V", "", vxtInt32, 0, 0, 1, 1, false, 0, TvxVariant(), false, nullptr, nullptr);
    proxy->CreateTable("T", &defs, {}, 0, 0, 0, "", "", "", {}, 2048, 0, "", {}, {}, 0, false, false, false, false,
                       false);
  }
  const double fill = vxbench::Seconds([&] {
    std::unique_ptr<TvxSqlTableProxy> t(proxy->OpenTable(nullptr, "", "T", "", 1, true, ""));
    proxy->StartTransactionWith(nullptr, -1, false, false);
    t->BeginBulkInsert();
    for (int64_t i = 0; i < rowCount; ++i) {
      t->InitRecord();
      static_cast<TvxSqlTableFieldProxy*>(t->stpGetField(0))->SetValue(TvxVariant(int32_t(i)), false, true);
      static_cast<TvxSqlTableFieldProxy*>(t->stpGetField(1))
          ->SetValue(TvxVariant(int32_t((i * 7919) % 1000)), false, true);
      static_cast<TvxSqlTableFieldProxy*>(t->stpGetField(2))->SetValue(TvxVariant(int32_t(i % 97)), false, true);
      t->InsertRecord(false);
    }
    t->EndBulkInsert(false);
    proxy->Commit();
  });

  TvxSqlContext context(nullptr, 0);
  TvxSqlBlock script(nullptr, nullptr);
  script.srnSetDatabaseProxy(proxy.get());
  // The median over fresh SELECT nodes (nothing planned or held before).
  // VX_BENCH_ONLY=<n> runs only the n-th query (1 GROUP BY, 2 DISTINCT, 3
  // ORDER BY, 4 WHERE, 5 indexed ORDER BY, 6 indexed GROUP BY, 7 indexed
  // DISTINCT, 8 indexed GROUP BY with SUM, 9 indexed GROUP BY ID, 10
  // aggregates beside a literal), for
  // profiling one shape; the peer then runs that one too.
  const int only = std::getenv("VX_BENCH_ONLY") ? std::atoi(std::getenv("VX_BENCH_ONLY")) : 0;
  int shape = 0;
  auto run = [&](const std::function<void(TvxSqlSELECT*)>& build, int64_t& rows) {
    std::vector<double> times;
    if (only != 0 && ++shape != only) return 0.0;
    if (only == 0) ++shape;
    for (int i = 0; i < vxbench::Repeats(); ++i) {
      TvxSqlSELECT s(&script, nullptr);
      s.srnSetDatabaseProxy(proxy.get());
      build(&s);
      times.push_back(vxbench::Seconds([&] { rows = s.GetResultTable(&context, true)->GetRecordCount(); }));
    }
    std::sort(times.begin(), times.end());
    const size_t m = times.size() / 2;
    return times.size() % 2 ? times[m] : (times[m - 1] + times[m]) / 2;
  };
  int64_t groupRows = 0, distinctRows = 0, whereRows = 0;
  // SELECT K, COUNT(*) [, SUM(V)] FROM T GROUP BY K; SELECT DISTINCT K FROM T.
  auto groupByK = [](bool sum) {
    return [sum](TvxSqlSELECT* s) {
      AddFrom(s, "T");
      AddItem(s, Column, "K");
      AddAggregate(s, vxakCount, "");
      if (sum) AddAggregate(s, vxakSum, "V");
      auto* g = new TvxSqlGroupColumn(s);
      g->Column.Set("K");
      s->ssEnsureGroupList()->Add(g);
    };
  };
  auto distinctK = [](TvxSqlSELECT* s) {
    AddFrom(s, "T");
    AddItem(s, Column, "K");
    s->Distinct = true;
  };
  const double group = run(groupByK(true), groupRows);
  const double distinct = run(distinctK, distinctRows);
  int64_t orderRows = 0;
  const double order = run(
      [](TvxSqlSELECT* s) {
        AddFrom(s, "T");
        AddItem(s, Column, "ID");
        AddItem(s, Column, "K");
        for (const char* name : {"K", "ID"}) {
          auto* item = new TvxSqlOrderItem(s);
          item->Column = std::make_unique<TvxSqlOrderColumn>(item);
          item->Column->Column.Set(name);
          s->ssEnsureOrderList()->Add(item);
        }
      },
      orderRows);
  const double where = run(
      [](TvxSqlSELECT* s) {
        AddFrom(s, "T");
        AddItem(s, Column, "ID");
        AddItem(s, Column, "V");
        WhereEquals(s, "K", 7);
      },
      whereRows);
  {
    std::unique_ptr<TvxSqlTableProxy> t(proxy->OpenTable(nullptr, "", "T", "", 1, true, ""));
    t->AddIndex("IKID", {"K", "ID"}, vxDupAllowed, false, false);
  }
  int64_t orderIndexedRows = 0;
  const double orderIndexed = run(
      [](TvxSqlSELECT* s) {
        AddFrom(s, "T");
        AddItem(s, Column, "ID");
        AddItem(s, Column, "K");
        for (const char* name : {"K", "ID"}) {
          auto* item = new TvxSqlOrderItem(s);
          item->Column = std::make_unique<TvxSqlOrderColumn>(item);
          item->Column->Column.Set(name);
          s->ssEnsureOrderList()->Add(item);
        }
      },
      orderIndexedRows);
  int64_t groupIndexedRows = 0, distinctIndexedRows = 0;
  const double groupIndexed = run(groupByK(false), groupIndexedRows);
  const double distinctIndexed = run(distinctK, distinctIndexedRows);
  int64_t groupSumIndexedRows = 0;
  const double groupSumIndexed = run(groupByK(true), groupSumIndexedRows);
  {
    std::unique_ptr<TvxSqlTableProxy> t(proxy->OpenTable(nullptr, "", "T", "", 1, true, ""));
    t->AddIndex("IID", {"ID"}, vxDupAllowed, false, false);
  }
  int64_t groupIdRows = 0;
  const double groupId = run(
      [](TvxSqlSELECT* s) {
        AddFrom(s, "T");
        AddItem(s, Column, "ID");
        AddAggregate(s, vxakSum, "V");
        auto* g = new TvxSqlGroupColumn(s);
        g->Column.Set("ID");
        s->ssEnsureGroupList()->Add(g);
      },
      groupIdRows);
  int64_t literalRows = 0;
  const double literal = run(
      [](TvxSqlSELECT* s) {
        AddFrom(s, "T");
        AddAggregate(s, vxakCount, "");
        AddAggregate(s, vxakSum, "V");
        AddItem(s, IntegerLiteral, "1");
      },
      literalRows);
  proxy.reset();
  engine->Close();

  std::printf("rows: %lld (fill %.2f s)\n", static_cast<long long>(rowCount), fill);
  std::printf("%-44s %10s %10s %8s\n", "query", "engine s", "SQLite s", "ratio");
#ifdef VX_HAVE_SQLITE
  sqlite3* lite = nullptr;
  sqlite3_open((dir + "peer.db").c_str(), &lite);
  sqlite3_exec(lite, "PRAGMA journal_mode=OFF; PRAGMA synchronous=OFF; CREATE TABLE T(ID INT, K INT, V INT);",
               nullptr, nullptr, nullptr);
  sqlite3_exec(lite, "BEGIN", nullptr, nullptr, nullptr);
  sqlite3_stmt* ins = nullptr;
  sqlite3_prepare_v2(lite, "INSERT INTO T VALUES (?, ?, ?)", -1, &ins, nullptr);
  for (int64_t i = 0; i < rowCount; ++i) {
    sqlite3_bind_int(ins, 1, static_cast<int>(i));
    sqlite3_bind_int(ins, 2, static_cast<int>((i * 7919) % 1000));
    sqlite3_bind_int(ins, 3, static_cast<int>(i % 97));
    sqlite3_step(ins);
    sqlite3_reset(ins);
  }
  sqlite3_finalize(ins);
  sqlite3_exec(lite, "COMMIT", nullptr, nullptr, nullptr);
  int64_t n = 0;
  // With VX_BENCH_ONLY the peer runs the same one shape.
  auto peer = [&](int which, const char* sql) { return only == 0 || only == which ? SqliteSeconds(lite, sql, n) : 0.0; };
  int printed = 0;
  auto line = [&](const char* name, double engine, double lite, int64_t rows, const char* unit) {
    if (only != 0 && ++printed != only) return;
    std::printf("%-44s %10.3f %10.3f %8.2f  (%lld / %lld %s)\n", name, engine, lite, lite > 0 ? engine / lite : 0.0,
                static_cast<long long>(rows), static_cast<long long>(n), unit);
  };
  line("GROUP BY K, COUNT(*), SUM(V)", group, peer(1, "SELECT K, COUNT(*), SUM(V) FROM T GROUP BY K"), groupRows,
       "groups");
  line("DISTINCT K", distinct, peer(2, "SELECT DISTINCT K FROM T"), distinctRows, "rows");
  line("ORDER BY K, ID", order, peer(3, "SELECT ID, K FROM T ORDER BY K, ID"), orderRows, "rows");
  line("WHERE K = 7 (no index)", where, peer(4, "SELECT ID, V FROM T WHERE K = 7"), whereRows, "rows");
  sqlite3_exec(lite, "CREATE INDEX IKID ON T(K, ID)", nullptr, nullptr, nullptr);
  line("ORDER BY K, ID (index on K, ID)", orderIndexed, peer(5, "SELECT ID, K FROM T ORDER BY K, ID"),
       orderIndexedRows, "rows");
  line("GROUP BY K, COUNT(*) (index on K, ID)", groupIndexed, peer(6, "SELECT K, COUNT(*) FROM T GROUP BY K"),
       groupIndexedRows, "groups");
  line("DISTINCT K (index on K, ID)", distinctIndexed, peer(7, "SELECT DISTINCT K FROM T"), distinctIndexedRows,
       "rows");
  line("GROUP BY K, COUNT(*), SUM(V) (index K, ID)", groupSumIndexed,
       peer(8, "SELECT K, COUNT(*), SUM(V) FROM T GROUP BY K"), groupSumIndexedRows, "groups");
  sqlite3_exec(lite, "CREATE INDEX IID ON T(ID)", nullptr, nullptr, nullptr);
  line("GROUP BY ID, SUM(V) (index on ID)", groupId, peer(9, "SELECT ID, SUM(V) FROM T GROUP BY ID"), groupIdRows,
       "groups");
  line("COUNT(*), SUM(V), 1 (no GROUP BY)", literal, peer(10, "SELECT COUNT(*), SUM(V), 1 FROM T"), literalRows,
       "rows");
  sqlite3_close(lite);
#else
  std::printf("%-44s %10.3f\n%-44s %10.3f\n%-44s %10.3f\n%-44s %10.3f\n%-44s %10.3f\n%-44s %10.3f\n%-44s "
              "%10.3f\n%-44s %10.3f\n%-44s %10.3f\n%-44s %10.3f\n(SQLite not built in)\n",
              "GROUP BY", group, "DISTINCT", distinct, "ORDER BY", order, "WHERE", where, "ORDER BY (indexed)",
              orderIndexed, "GROUP BY (indexed)", groupIndexed, "DISTINCT (indexed)", distinctIndexed,
              "GROUP BY with SUM (indexed)", groupSumIndexed, "GROUP BY ID (indexed)", groupId,
              "COUNT(*), SUM(V), 1", literal);
#endif
  std::filesystem::remove_all(dir);
  return 0;
}
