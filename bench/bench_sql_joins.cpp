// Two-table joins through the SQL row builder, side by side with SQLite
// running the same join over the same rows:
//   - an equi-join of two unindexed tables (orders 200000 x customers
//     20000: the row builder takes its hash join; SQLite builds its
//     automatic index),
//   - an indexed nested-loop join (2000 probe rows against 200000 rows
//     indexed on the join column: the row builder reaches the big table
//     through its key relation), with the probe rows in random order and
//     in key order.
// Every joined row is counted by a row handler (SQLite: COUNT over the
// same join, so both sides read every combination). The handler declares
// the columns it reads (none), as the SELECT's COUNT(*) does, so the row
// builder may take the probed rows from the index keys as SQLite answers
// that COUNT from its index alone; the indexed join is also run reading a
// column of the big table on both sides (the handler sums IVALUE, which no
// key holds; SQLite: SUM(IVALUE)). Prints times and the ratio; asserts
// nothing. VX_BENCH_ONLY=1, 2, 3 or 4 runs only the hash join, the nested
// loop, the nested loop in key order or the summing nested loop (both
// engines; the others print 0). Works in a fresh folder under $TMPDIR (or
// /tmp).
#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <vector>

#ifdef VX_HAVE_SQLITE
#include <sqlite3.h>
#endif

#include "vxBenchServer.h"
#include "vxBenchSupport.h"
#include "vxosDiskSpace.h"
#include "vxsdDataDictionary.h"
#include "vxsqlBase.h"
#include "vxsqlBaseFieldRef.h"
#include "vxsqlBaseScript.h"
#include "vxsqlCondExp.h"
#include "vxsqlCondExpTypes.h"
#include "vxsqlCondition.h"
#include "vxsqlProxies.h"
#include "vxsqlProxiesTable.h"
#include "vxsqlQueryStartup.h"
#include "vxsqlRowBuilder.h"
#include "vxsrServerBaseCursor.h"
#include "vxsrServerEngine.h"
#include "vxsrServerSession.h"

namespace {

// The median of VX_BENCH_REPEAT runs (default 5) of `work` (processor
// time with VX_BENCH_CPU=1).
double Seconds(const std::function<void()>& work) { return vxbench::MedianSeconds(work); }

// Whether shape `n` (1-4) runs: all of them unless VX_BENCH_ONLY names one.
bool Runs(int n) {
  static const int only = std::getenv("VX_BENCH_ONLY") ? std::atoi(std::getenv("VX_BENCH_ONLY")) : 0;
  return only == 0 || only == n;
}

// The engine's measured runs, apart so that callgrind can count their
// instructions alone (--collect-atstart=no --toggle-collect=*EngineJoin*).
[[gnu::noinline]] int64_t EngineJoin(const std::function<int64_t()>& run) { return run(); }

// Seconds of shape `n`, 0 when it does not run.
double Shape(int n, const std::function<void()>& work) { return Runs(n) ? Seconds(work) : 0.0; }

// A statement whose column names resolve to the fields of its tables.
class TJoinStatement : public TvxSqlRootNode {
  VX_SQL_LOCK_NODE(TJoinStatement, TvxSqlRootNode)
 public:
  TJoinStatement(TvxSqlNode* parent, IvxSqlLockContainer* container) : TvxSqlRootNode(parent, container) {}
  std::vector<TvxSqlTableProxy*> Tables;
  TvxSqlFieldProxy* ResolveField(TvxSqlContext* c, bool agg, const std::string& table, const std::string& column,
                                 TvxSqlPosition pos, TvxSqlNode* req, uint8_t outer, bool& resolvedOuter,
                                 bool raise) override {
    for (TvxSqlTableProxy* t : Tables)
      if (TvxSqlFieldProxy* f = t->FieldByName(column)) return f;
    return TvxSqlRootNode::ResolveField(c, agg, table, column, pos, req, outer, resolvedOuter, raise);
  }
  void Assign(const TvxSqlNode& source) override { snCheckAssign(source); }
  bool IsEqual(const TvxSqlNode* other) const override { return other == this; }
  void GetSQL(std::u16string& text) const override { text = u"JOIN"; }
  void EnumNodes(const TvxSqlEnumNodesCallback& cb, void* u, void* d, bool) override { cb(u, this, d); }
  void Bind(int32_t, TvxSqlContext*) override {}
  int32_t Execute(TvxSqlContext*, uint8_t&, TvxAbstractCursor*&, int32_t&, int32_t&) override { return 0; }
  bool ReferencesTable(const std::string&) override { return false; }
  bool ReferencesColumn(const std::string&, const std::string&) override { return false; }
  bool Simplify() override { return false; }
  void Reset() override {}
};

std::unique_ptr<TvxSqlSimpleExpression> Column(const std::string& name) {
  auto ref = std::make_unique<TvxSqlFieldRef>(nullptr);
  ref->sfrSetFieldName(name);
  auto fac = std::make_unique<TvxSqlFacColumn>(nullptr);
  fac->SetFieldRef(std::move(ref));
  auto term = std::make_unique<TvxSqlTerm>(nullptr);
  term->AddFactor(std::move(fac));
  auto e = std::make_unique<TvxSqlSimpleExpression>(nullptr);
  e->AddTerm(std::move(term));
  return e;
}

// a = b as a one-factor condition under `parent`.
std::unique_ptr<TvxSqlCondExp> Equal(TvxSqlNode* parent, const std::string& a, const std::string& b) {
  auto p = std::make_unique<TvxSqlCPSimple>(nullptr);
  p->Left = Column(a);
  p->Relation = vxsrEqual;
  p->Right = Column(b);
  auto f = std::make_unique<TvxSqlCondFactor>(nullptr);
  f->SetPredicate(std::move(p));
  TvxSqlCondExp c(nullptr);
  c.AddTerm(std::make_unique<TvxSqlCondTerm>(nullptr))->AddFactor(std::move(f));
  return std::unique_ptr<TvxSqlCondExp>(static_cast<TvxSqlCondExp*>(c.Clone(parent).release()));
}

struct TTable {
  std::string Name;
  std::vector<std::string> Columns;
  std::vector<std::vector<int32_t>> Rows;
  std::string Indexed;  // a column with an index, or empty
};

}  // namespace

int main() {
  vxSqlQueryStartup();

  std::mt19937 g(7);
  TTable orders{"Orders", {"OID", "OCUST", "OAMOUNT"}, {}, ""};
  TTable customers{"Customers", {"CID", "CREGION"}, {}, ""};
  TTable probes{"Probes", {"PID", "PKEY"}, {}, ""};
  TTable items{"Items", {"IID", "IKEY", "IVALUE"}, {}, "IKEY"};
  for (int i = 0; i < 200000; ++i) orders.Rows.push_back({i, static_cast<int32_t>(g() % 20000), static_cast<int32_t>(g() % 1000)});
  for (int i = 0; i < 20000; ++i) customers.Rows.push_back({i, static_cast<int32_t>(g() % 50)});
  for (int i = 0; i < 2000; ++i) probes.Rows.push_back({i, static_cast<int32_t>(g() % 100000)});
  TTable sorted{"SortedProbes", {"SID", "SKEY"}, probes.Rows, ""};
  std::sort(sorted.Rows.begin(), sorted.Rows.end(), [](const auto& a, const auto& b) { return a[1] < b[1]; });
  for (int i = 0; i < 200000; ++i) items.Rows.push_back({i, static_cast<int32_t>(g() % 100000), i % 7});

  vxbench::TServer server;
  if (!vxbench::OpenServer(server, "vxbench_joins", 256)) return 1;
  const std::string& dir = server.Folder;
  TvxServerEngine* engine = server.Engine.get();
  TvxAbstractDatabase* db = server.Database;
  auto* database = static_cast<TvxServerDatabase*>(db);
  auto proxy = std::make_unique<TvxSqlDatabaseProxy>(database, 0, 2048);
  TJoinStatement stmt(nullptr, nullptr);

  std::vector<std::unique_ptr<TvxSqlTableProxy>> open;
  auto make = [&](const TTable& t) {
    TvxDataDictionary d;
    for (const auto& c : t.Columns) d.GetFieldsDescriptor()->AddField(c, "", vxtInt32, 0, 0, false);
    if (!t.Indexed.empty()) {
      auto* ix = d.GetIndicesDescriptor()->AddIndex("ix" + t.Indexed, 0, nullptr, nullptr, "", vxDupAllowed);
      static_cast<TvxCompKeyDescriptor*>(ix->GetKeyDescriptor())
          ->AddKeyField(d.GetFieldsDescriptor()->GetFieldFromName(t.Indexed));
    }
    if (database->CreateTable(false, t.Name, "", &d, 0, false) != 0) std::exit(1);
    TvxAbstractCursor* c = nullptr;
    if (database->OpenTable(c, t.Name, "", TvxServerOpenMode::ReadWrite, TvxServerShareMode::Shared, 0, false) != 0)
      std::exit(1);
    auto p = std::make_unique<TvxSqlTableProxy>(nullptr, "", t.Name, static_cast<TvxServerBaseCursor*>(c), proxy.get());
    proxy->StartTransactionWith(nullptr, -1, false, true);
    p->BeginBulkInsert();
    for (const auto& r : t.Rows) {
      p->InitRecord();
      for (size_t i = 0; i < r.size(); ++i)
        static_cast<TvxSqlTableFieldProxy*>(p->stpGetField(static_cast<int32_t>(i)))->SetValue(TvxVariant(r[i]), false, true);
      p->InsertRecord(false);
    }
    p->EndBulkInsert(false);
    proxy->Commit();
    stmt.Tables.push_back(p.get());
    open.push_back(std::move(p));
    return open.back().get();
  };
  TvxSqlTableProxy* to = make(orders);
  TvxSqlTableProxy* tc = make(customers);
  TvxSqlTableProxy* tp = make(probes);
  TvxSqlTableProxy* ti = make(items);
  TvxSqlTableProxy* ts = make(sorted);

  TvxSqlContext context(nullptr, 0);
  // `sum`, when given, adds up field `sumField` of table `b` over the rows.
  auto join = [&](TvxSqlTableProxy* a, TvxSqlTableProxy* b, const char* ca, const char* cb, int32_t& method,
                  int64_t* sum = nullptr, int32_t sumField = 0) {
    auto cond = Equal(&stmt, ca, cb);
    TvxSqlRowBuilder builder(&context, nullptr, nullptr, proxy.get(), nullptr, cond.get(), 0, false);
    builder.AddTable(a);
    builder.AddTable(b);
    int64_t rows = 0;
    int32_t visited = 0;
    TvxSqlFieldProxy* field = sum != nullptr ? b->stpGetField(sumField) : nullptr;
    builder.HandlerColumns.emplace();
    if (field != nullptr) builder.HandlerColumns->push_back(field);
    TvxVariant value;
    EngineJoin([&] {
      builder.Execute(
          &context, true,
          [&](void*) {
            if (field != nullptr) {
              field->GetValue(&context, value);
              *sum += value.AsInt64();
            }
            return ++rows, true;
          },
          vxojNone, nullptr, visited);
      return rows;
    });
    method = builder.GetLastJoinMethod();
    return rows;
  };
  int64_t hashRows = 0, nestedRows = 0, sortedRows = 0;
  int32_t hashMethod = -1, nestedMethod = -1, sortedMethod = -1;
  const double engineHash = Shape(1, [&] { hashRows = join(to, tc, "OCUST", "CID", hashMethod); });
  const double engineNested = Shape(2, [&] { nestedRows = join(tp, ti, "PKEY", "IKEY", nestedMethod); });
  const double engineSorted = Shape(3, [&] { sortedRows = join(ts, ti, "SKEY", "IKEY", sortedMethod); });
  int64_t engineSum = 0;
  int32_t summedMethod = -1;
  const double engineSummed = Shape(4, [&] {
    engineSum = 0;
    join(tp, ti, "PKEY", "IKEY", summedMethod, &engineSum, 2);
  });
  std::printf("SQL joins through the row builder vs SQLite (same rows)\n");
  std::printf("  equi-join 200000 x 20000 (%s): %lld rows in %.3f s\n", hashMethod == 1 ? "hash join" : "standard join",
              static_cast<long long>(hashRows), engineHash);
  std::printf("  indexed nested loop 2000 x 200000 (%s): %lld rows in %.3f ms\n",
              nestedMethod == 0 ? "index nested loop" : "other", static_cast<long long>(nestedRows), engineNested * 1e3);
  std::printf("  the same, probes in key order (%s): %lld rows in %.3f ms\n",
              sortedMethod == 0 ? "index nested loop" : "other", static_cast<long long>(sortedRows), engineSorted * 1e3);
  std::printf("  the same, random probes, summing IVALUE (%s): sum %lld in %.3f ms\n",
              summedMethod == 0 ? "index nested loop" : "other", static_cast<long long>(engineSum), engineSummed * 1e3);

#ifdef VX_HAVE_SQLITE
  sqlite3* lite = nullptr;
  const std::string file = dir + "peer.db";
  sqlite3_open(file.c_str(), &lite);
  sqlite3_exec(lite, "PRAGMA journal_mode=OFF; PRAGMA synchronous=OFF; PRAGMA cache_size=-262144;", nullptr, nullptr,
               nullptr);
  auto load = [&](const TTable& t) {
    std::string create = "CREATE TABLE " + t.Name + "(", insert = "INSERT INTO " + t.Name + " VALUES(";
    for (size_t i = 0; i < t.Columns.size(); ++i) {
      create += (i ? "," : "") + t.Columns[i] + " INTEGER";
      insert += i ? ",?" : "?";
    }
    sqlite3_exec(lite, (create + ")").c_str(), nullptr, nullptr, nullptr);
    if (!t.Indexed.empty())
      sqlite3_exec(lite, ("CREATE INDEX ix" + t.Indexed + " ON " + t.Name + "(" + t.Indexed + ")").c_str(), nullptr,
                   nullptr, nullptr);
    sqlite3_exec(lite, "BEGIN", nullptr, nullptr, nullptr);
    sqlite3_stmt* st = nullptr;
    sqlite3_prepare_v2(lite, (insert + ")").c_str(), -1, &st, nullptr);
    for (const auto& r : t.Rows) {
      for (size_t i = 0; i < r.size(); ++i) sqlite3_bind_int(st, static_cast<int>(i + 1), r[i]);
      sqlite3_step(st);
      sqlite3_reset(st);
    }
    sqlite3_finalize(st);
    sqlite3_exec(lite, "COMMIT", nullptr, nullptr, nullptr);
  };
  load(orders);
  load(customers);
  load(probes);
  load(items);
  load(sorted);
  auto count = [&](const char* sql) {
    sqlite3_stmt* st = nullptr;
    sqlite3_prepare_v2(lite, sql, -1, &st, nullptr);
    int64_t n = 0;
    if (sqlite3_step(st) == SQLITE_ROW) n = sqlite3_column_int64(st, 0);
    sqlite3_finalize(st);
    return n;
  };
  int64_t liteHashRows = 0, liteNestedRows = 0, liteSortedRows = 0;
  const double liteHash =
      Shape(1, [&] { liteHashRows = count("SELECT COUNT(*) FROM Orders JOIN Customers ON OCUST = CID"); });
  const double liteNested =
      Shape(2, [&] { liteNestedRows = count("SELECT COUNT(*) FROM Probes JOIN Items ON PKEY = IKEY"); });
  const double liteSorted =
      Shape(3, [&] { liteSortedRows = count("SELECT COUNT(*) FROM SortedProbes JOIN Items ON SKEY = IKEY"); });
  int64_t liteSum = 0;
  const double liteSummed =
      Shape(4, [&] { liteSum = count("SELECT SUM(IVALUE) FROM Probes JOIN Items ON PKEY = IKEY"); });
  sqlite3_close(lite);
  std::printf("  SQLite equi-join: %lld rows in %.3f s  -> ratio engine/SQLite %.2f\n",
              static_cast<long long>(liteHashRows), liteHash, engineHash / liteHash);
  std::printf("  SQLite indexed join: %lld rows in %.3f ms  -> ratio engine/SQLite %.2f\n",
              static_cast<long long>(liteNestedRows), liteNested * 1e3, engineNested / liteNested);
  std::printf("  SQLite indexed join, probes in key order: %lld rows in %.3f ms  -> ratio engine/SQLite %.2f\n",
              static_cast<long long>(liteSortedRows), liteSorted * 1e3, engineSorted / liteSorted);
  std::printf("  SQLite indexed join, SUM(IVALUE): sum %lld in %.3f ms  -> ratio engine/SQLite %.2f\n",
              static_cast<long long>(liteSum), liteSummed * 1e3, engineSummed / liteSummed);
#else
  std::printf("  (SQLite not found: no peer figures)\n");
#endif
  open.clear();
  proxy.reset();
  engine->Close();
  std::filesystem::remove_all(dir);
  return 0;
}
