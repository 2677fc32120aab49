// Two-table joins, SQL text beside SQL text and, below SQL, the engine's
// row builder beside the same SQLite statement, over the same rows:
//   - an equi-join of two unindexed tables (orders 200000 x customers
//     20000: the row builder takes its hash join; SQLite builds its
//     automatic index),
//   - an indexed nested-loop join (2000 probe rows against 200000 rows
//     indexed on the join column: the row builder reaches the big table
//     through its key relation), with the probe rows in random order and
//     in key order,
//   - the indexed join reading a column of the big table (SUM(IVALUE),
//     which no key holds).
// Each shape runs twice against SQLite's statement (prepared once, reused,
// stepped to its end):
//   - SQL: the engine's statement of the same SQL text (SELECT COUNT(*) or
//     SUM over the join), prepared once and executed each run, its row read;
//   - the engine's own API (not SQL): the row builder with the join's
//     condition, every joined row counted by a row handler; the handler
//     declares the columns it reads (none, or IVALUE which it sums), as the
//     SELECT's COUNT(*) or SUM does, so the row builder may take the probed
//     rows from the index keys as SQLite answers COUNT from its index alone.
// Both sides get the cache of VX_BENCH_CACHE_MB (default 256); reads only
// (SQLite without journal). A join lasts a few milliseconds, so each timing
// repeats it for about a tenth of a second, the engine and SQLite in turns,
// VX_BENCH_REPEAT rounds (vxbench::PairedRounds; VX_BENCH_CPU=1: processor
// time); prints per shape the time of one join on each side, the median of
// the rounds' ratios and their spread (lowest-highest), and fails (exit 1)
// where the sides answer differently. VX_BENCH_ONLY=1, 2, 3 or 4 runs only
// the hash join, the nested loop, the nested loop in key order or the
// summing nested loop; VX_BENCH_PERF_CTL as in vxbench::PerfControl (the
// row builder's runs). Works in a fresh folder under $TMPDIR (or /tmp).
#include <algorithm>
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
#include "vxsqlEngine.h"
#include "vxsqlFrontStartup.h"
#include "vxsqlProxies.h"
#include "vxsqlProxiesTable.h"
#include "vxsqlQueryStartup.h"
#include "vxsqlRowBuilder.h"
#include "vxsrServerBaseCursor.h"
#include "vxsrServerEngine.h"
#include "vxsrServerSession.h"

namespace {

// Whether shape `n` (1-4) runs: all of them unless VX_BENCH_ONLY names one.
bool Runs(int n) {
  static const int only = std::getenv("VX_BENCH_ONLY") ? std::atoi(std::getenv("VX_BENCH_ONLY")) : 0;
  return only == 0 || only == n;
}

// The engine's measured runs, apart so that callgrind can count their
// instructions alone (--collect-atstart=no --toggle-collect=*EngineJoin*);
// a perf started with a control fifo (VX_BENCH_PERF_CTL, see
// vxbench::PerfControl) records them alone.
[[gnu::noinline]] int64_t EngineJoin(const std::function<int64_t()>& run) {
  vxbench::PerfControl(true);
  const int64_t rows = run();
  vxbench::PerfControl(false);
  return rows;
}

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
  vxSqlFrontStartup();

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

  TvxSqlEngine sqlEngine;
  vxbench::TServer server;
  if (!vxbench::OpenServer(server, "vxbench_joins", vxbench::CacheMb(), &sqlEngine)) return 1;
  const std::string& dir = server.Folder;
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

#ifdef VX_HAVE_SQLITE
  sqlite3* lite = vxbench::OpenPeerDatabase(dir + "peer.db", vxbench::TPeerMode::NoJournal);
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
  for (const TTable* t : {&orders, &customers, &probes, &items, &sorted}) load(*t);
#endif

  TvxSqlContext context(nullptr, 0);
  // The rows of the join (with `sumField` >= 0 the sum of that field of
  // table `b` over them); `method` receives the join method.
  auto join = [&](TvxSqlTableProxy* a, TvxSqlTableProxy* b, const char* ca, const char* cb, int32_t& method,
                  int32_t sumField) {
    auto cond = Equal(&stmt, ca, cb);
    TvxSqlRowBuilder builder(&context, nullptr, nullptr, proxy.get(), nullptr, cond.get(), 0, false);
    builder.AddTable(a);
    builder.AddTable(b);
    int64_t rows = 0, sum = 0;
    int32_t visited = 0;
    TvxSqlFieldProxy* field = sumField >= 0 ? b->stpGetField(sumField) : nullptr;
    builder.HandlerColumns.emplace();
    if (field != nullptr) builder.HandlerColumns->push_back(field);
    TvxVariant value;
    EngineJoin([&] {
      builder.Execute(
          &context, true,
          [&](void*) {
            if (field != nullptr) {
              field->GetValue(&context, value);
              sum += value.AsInt64();
            }
            return ++rows, true;
          },
          vxojNone, nullptr, visited);
      return rows;
    });
    method = builder.GetLastJoinMethod();
    return field != nullptr ? sum : rows;
  };
  struct TShape {
    const char* Name;
    TvxSqlTableProxy *A, *B;
    const char *ColumnA, *ColumnB;
    int32_t SumField;
    const char* Query;
  };
  const TShape shapes[] = {
      {"equi-join 200000 x 20000", to, tc, "OCUST", "CID", -1,
       "SELECT COUNT(*) FROM Orders JOIN Customers ON OCUST = CID"},
      {"indexed join 2000 x 200000", tp, ti, "PKEY", "IKEY", -1,
       "SELECT COUNT(*) FROM Probes JOIN Items ON PKEY = IKEY"},
      {"indexed join, probes in key order", ts, ti, "SKEY", "IKEY", -1,
       "SELECT COUNT(*) FROM SortedProbes JOIN Items ON SKEY = IKEY"},
      {"indexed join, SUM(IVALUE)", tp, ti, "PKEY", "IKEY", 2,
       "SELECT SUM(IVALUE) FROM Probes JOIN Items ON PKEY = IKEY"},
  };
  vxbench::PrintHeader(
      "bench_sql_joins",
      {"SQL text through the engine's statement, prepared once, executed each run; and the engine's own API (not "
       "SQL): the row builder with the join's condition, a row handler counting (or summing)",
#ifdef VX_HAVE_SQLITE
       "SQLite: the same SQL text, a prepared statement reused, stepped to its end (beside both engine rows)",
#else
       "none (built without SQLite)",
#endif
       vxbench::CacheText(), "reads only (the rows loaded before, untimed; SQLite without journal)",
       vxbench::RoundsText() + "; each timing repeats the join for about 0.1 s"});
  std::printf("  orders 200000 x customers 20000; probes 2000 x items 200000 (indexed on IKEY)\n");
  vxbench::PrintRowHeads("shape (ms a join)", "engine", "SQLite");
  for (int n = 1; n <= 4; ++n) {
    if (!Runs(n)) continue;
    const TShape& shape = shapes[n - 1];
    // "N rows", or "sum N" where the join sums a field.
    const auto told = [&](const std::string& v) { return shape.SumField >= 0 ? "sum " + v : v + " rows"; };
    std::string sqlAnswer, peerAnswer;
    std::function<void()> peer;
#ifdef VX_HAVE_SQLITE
    vxbench::TPeerPrepared peerStatement(lite, shape.Query);
    peer = [&] { peerAnswer = peerStatement.Run(); };
#endif
    vxbench::TPreparedSql statement(database, shape.Query);
    if (!statement.Ok()) {
      vxbench::Expect(std::string(shape.Name) + ": the engine prepares " + shape.Query, false);
    } else {
      const vxbench::TPairedTimes t = vxbench::PairedRounds([&] { sqlAnswer = statement.Run(); }, peer);
      vxbench::PrintRow(std::string(shape.Name) + ", SQL", t.Engine, t.Peer, 1e3, "ms");
      std::printf("    %s\n", told(sqlAnswer).c_str());
      if (peer) vxbench::Same(std::string(shape.Name) + ", SQL", sqlAnswer, peerAnswer);
    }
    int64_t answer = 0;
    int32_t method = -1;
    const vxbench::TPairedTimes t = vxbench::PairedRounds(
        [&] { answer = join(shape.A, shape.B, shape.ColumnA, shape.ColumnB, method, shape.SumField); }, peer);
    const char* name = n == 1 ? (method == 1 ? "hash join" : "standard join")
                              : (method == 0 ? "index nested loop" : "other");
    vxbench::PrintRow(std::string(shape.Name) + ", row builder", t.Engine, t.Peer, 1e3, "ms");
    std::printf("    %s (%s)\n", told(std::to_string(answer)).c_str(), name);
    if (peer) vxbench::Same(std::string(shape.Name) + ", row builder", std::to_string(answer), peerAnswer);
  }
#ifdef VX_HAVE_SQLITE
  sqlite3_close(lite);
#else
  std::printf("  (SQLite not found: no peer figures)\n");
#endif
  open.clear();
  proxy.reset();
  vxbench::CloseServer(server);
  return vxbench::Finish();
}
