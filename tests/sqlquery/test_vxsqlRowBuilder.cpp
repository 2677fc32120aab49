// The row builder over real tables: inner and outer joins of two and three
// tables through the hash join and the standard join against a brute-force
// model, filters, OR-terms, TOP limits, the default writer and the log.
#include <algorithm>
#include <optional>
#include <random>
#include <set>

#include "sqlquery_test_util.h"
#include "vxsdDataDictionaryFulltext.h"
#include "vxsqlBaseScript.h"
#include "vxsqlPredicates.h"
#include "vxsqlProxiesFieldDefs.h"
#include "vxsqlRowBuilder.h"
#include "vxsqlRowRange.h"
#include "vxsrTimeoutHandling.h"

using namespace querytest;

namespace {

using TIntRow = std::vector<int32_t>;
using TResult = std::multiset<std::string>;

class SqlRowBuilder : public QueryFixture {
 protected:
  // Rows of (id, key, value) with keys in 0..keyRange-1 (some NULL).
  static std::vector<TIntRow> Random(int count, int keyRange, uint32_t seed, int idBase) {
    std::mt19937 g(seed);
    std::vector<TIntRow> rows;
    for (int i = 0; i < count; ++i) {
      const int k = static_cast<int>(g() % static_cast<uint32_t>(keyRange + 1));
      rows.push_back({idBase + i, k == keyRange ? N : k, static_cast<int32_t>(g() % 10)});
    }
    return rows;
  }
  // Runs a build and collects the combinations as "a-id/b-id[/c-id]" texts
  // ("-" for a NULL row).
  TResult Run(TvxSqlRowBuilder& b, bool optimise, uint8_t kind) {
    TResult out;
    int32_t visited = 0;
    b.Execute(&ctx_, optimise, [&](void*) {
      std::string s;
      for (int32_t i = 0; i < b.GetTableCount(); ++i) {
        TvxSqlTableProxy* t = b.GetTable(i);
        s += (i ? "/" : "") + Text(Get(t, t->stpGetField(0)->sfpGetName()));
      }
      out.insert(s);
      return true;
    }, kind, nullptr, visited);
    return out;
  }
  // The model: every combination of a and b rows joined on a[1] = b[1]
  // (NULL never equal) and `extra`, with the outer kinds' unmatched rows.
  static TResult Model(const std::vector<TIntRow>& a, const std::vector<TIntRow>& b, uint8_t kind,
                       const std::function<bool(const TIntRow&, const TIntRow&)>& extra = nullptr) {
    TResult out;
    std::vector<bool> ma(a.size()), mb(b.size());
    for (size_t i = 0; i < a.size(); ++i)
      for (size_t j = 0; j < b.size(); ++j)
        if (a[i][1] != N && a[i][1] == b[j][1] && (!extra || extra(a[i], b[j]))) {
          out.insert(std::to_string(a[i][0]) + "/" + std::to_string(b[j][0]));
          ma[i] = mb[j] = true;
        }
    if (kind == vxojLeft || kind == vxojFull)
      for (size_t i = 0; i < a.size(); ++i)
        if (!ma[i]) out.insert(std::to_string(a[i][0]) + "/-");
    if (kind == vxojRight || kind == vxojFull)
      for (size_t j = 0; j < b.size(); ++j)
        if (!mb[j]) out.insert("-/" + std::to_string(b[j][0]));
    return out;
  }
  TvxSqlContext ctx_{nullptr, 0};
};

TEST_F(SqlRowBuilder, TwoTableJoinsMatchTheModelThroughHashAndStandardJoin) {
  const auto a = Random(300, 40, 1, 1);
  const auto b = Random(200, 50, 2, 1001);
  TvxSqlTableProxy* ta = Make("A", {"AID", "AK", "AV"}, a, {}, N);
  TvxSqlTableProxy* tb = Make("B", {"BID", "BK", "BV"}, b, {}, N);
  struct TCase {
    uint8_t Kind;
    bool Optimise;
    int32_t Method;  // 1 hash, 0 standard
  } cases[] = {{vxojNone, true, 1},  {vxojLeft, true, 1},  {vxojRight, true, 1},  {vxojFull, true, 1},
               {vxojNone, false, 0}, {vxojLeft, false, 0}, {vxojRight, false, 0}, {vxojFull, false, 0}};
  for (const TCase& c : cases) {
    auto cond = Cond(stmt_.get(), Terms1(And(Rel(Col("AK"), vxsrEqual, Col("BK")))));
    TvxSqlRowBuilder builder(&ctx_, nullptr, nullptr, proxy_.get(), nullptr, cond.get(), 0, false);
    builder.AddTable(ta);
    builder.AddTable(tb);
    EXPECT_EQ(Run(builder, c.Optimise, c.Kind), Model(a, b, c.Kind)) << "kind " << int(c.Kind) << " optimise "
                                                                      << c.Optimise;
    EXPECT_EQ(builder.GetLastJoinMethod(), c.Method);
  }
}

TEST_F(SqlRowBuilder, FiltersOnEitherSideAndDuplicateKeys) {
  // Many duplicates per key (build rows: entry first, then its duplicates).
  const auto a = Random(400, 5, 3, 1);
  const auto b = Random(100, 5, 4, 1001);
  TvxSqlTableProxy* ta = Make("A", {"AID", "AK", "AV"}, a, {}, N);
  TvxSqlTableProxy* tb = Make("B", {"BID", "BK", "BV"}, b, {}, N);
  for (bool optimise : {true, false}) {
    auto cond = Cond(stmt_.get(), Terms1(And(Rel(Col("BK"), vxsrEqual, Col("AK")), Rel(Col("AV"), vxsrGreater, Int(4)),
                                             Rel(Int(7), vxsrGreater, Col("BV")))));
    TvxSqlRowBuilder builder(&ctx_, nullptr, nullptr, proxy_.get(), nullptr, cond.get(), 0, false);
    builder.AddTable(ta);
    builder.AddTable(tb);
    EXPECT_EQ(Run(builder, optimise, vxojNone),
              Model(a, b, vxojNone, [](const TIntRow& x, const TIntRow& y) { return x[2] > 4 && y[2] < 7; }));
    EXPECT_EQ(builder.GetLastJoinMethod(), optimise ? 1 : 0);
  }
}

TEST_F(SqlRowBuilder, ConditionsTheHashJoinRefusesRunAsStandardJoin) {
  const auto a = Random(60, 8, 5, 1);
  const auto b = Random(50, 8, 6, 1001);
  TvxSqlTableProxy* ta = Make("A", {"AID", "AK", "AV"}, a, {}, N);
  TvxSqlTableProxy* tb = Make("B", {"BID", "BK", "BV"}, b, {}, N);
  {
    // Two OR-terms that both match a combination: it comes out once.
    std::vector<TFactors> terms;
    terms.push_back(And(Rel(Col("AK"), vxsrEqual, Col("BK"))));
    terms.push_back(And(Rel(Col("AK"), vxsrEqual, Col("BK")), Rel(Col("AV"), vxsrLess, Col("BV"))));
    auto cond = Cond(stmt_.get(), std::move(terms));
    TvxSqlRowBuilder builder(&ctx_, nullptr, nullptr, proxy_.get(), nullptr, cond.get(), 0, false);
    builder.AddTable(ta);
    builder.AddTable(tb);
    const TResult got = Run(builder, true, vxojNone);
    EXPECT_EQ(got, Model(a, b, vxojNone));
    EXPECT_EQ(builder.GetLastJoinMethod(), 0);
  }
  {
    // A relation between the tables that is no equality.
    auto cond = Cond(stmt_.get(), Terms1(And(Rel(Col("AK"), vxsrLess, Col("BK")))));
    TvxSqlRowBuilder builder(&ctx_, nullptr, nullptr, proxy_.get(), nullptr, cond.get(), 0, false);
    builder.AddTable(ta);
    builder.AddTable(tb);
    TResult model;
    for (auto& x : a)
      for (auto& y : b)
        if (x[1] != N && y[1] != N && x[1] < y[1]) model.insert(std::to_string(x[0]) + "/" + std::to_string(y[0]));
    EXPECT_EQ(Run(builder, true, vxojLeft).size(), [&] {
      std::set<int> matched;
      for (auto& s : model) matched.insert(std::stoi(s.substr(0, s.find('/'))));
      return model.size() + (a.size() - matched.size());
    }());
    EXPECT_EQ(Run(builder, true, vxojNone), model);
  }
}

TEST_F(SqlRowBuilder, ThreeTablesNestInFromOrderAgainstTheModel) {
  const auto a = Random(40, 6, 7, 1);
  const auto b = Random(30, 6, 8, 101);
  const auto c = Random(20, 6, 9, 201);
  TvxSqlTableProxy* ta = Make("A", {"AID", "AK", "AV"}, a, {"AK"}, N);
  TvxSqlTableProxy* tb = Make("B", {"BID", "BK", "BV"}, b, {}, N);
  TvxSqlTableProxy* tc = Make("C", {"CID", "CK", "CV"}, c, {"CK"}, N);
  auto cond = Cond(stmt_.get(), Terms1(And(Rel(Col("AK"), vxsrEqual, Col("BK")), Rel(Col("BV"), vxsrEqual, Col("CV")),
                                           Rel(Col("CK"), vxsrLessEqual, Int(3)))));
  TvxSqlRowBuilder builder(&ctx_, nullptr, nullptr, proxy_.get(), nullptr, cond.get(), 0, false);
  builder.AddTable(ta);
  builder.AddTable(tb);
  builder.AddTable(tc);
  TResult model;
  for (auto& x : a)
    for (auto& y : b)
      for (auto& z : c)
        if (x[1] != N && x[1] == y[1] && y[2] == z[2] && z[1] != N && z[1] <= 3)
          model.insert(std::to_string(x[0]) + "/" + std::to_string(y[0]) + "/" + std::to_string(z[0]));
  EXPECT_EQ(Run(builder, true, vxojNone), model);
  EXPECT_EQ(builder.GetLastJoinMethod(), 0);
  EXPECT_GT(builder.GetRowsVisited(), 0);
}

// The default writer into a result table, with TOP n and a start row.
class SqlRowBuilderTop : public SqlRowBuilder {
 protected:
  // The block writes the verbose optimiser log into its Log.
  static void LogVerbose(TvxSqlBlock& block) {
    block.Logging = 1;
    block.Verbose = 1;
    block.Log = std::make_unique<std::vector<std::string>>();
  }
  int64_t Written(bool optimise, int64_t limit, int64_t skip, int32_t tables) {
    auto cond = Cond(stmt_.get(), Terms1(And(Rel(Col("AK"), vxsrEqual, Col("BK")))));
    TvxSqlFieldDefList defs;
    defs.Add("AID", "", vxtInt32, 0, 0, 1, 1, false, 0, TvxVariant(), false, nullptr, nullptr);
    defs.Add("ONE", "", vxtInt32, 0, 0, 1, 1, false, 0, TvxVariant(), false, nullptr, nullptr);
    std::unique_ptr<TvxSqlTableProxy> result(proxy_->CreateTempTable(nullptr, &defs));
    TvxSqlRowBuilder builder(&ctx_, nullptr, nullptr, proxy_.get(), nullptr, tables == 2 ? cond.get() : nullptr, 0,
                             false);
    builder.AddTable(tables_[0].get());
    if (tables == 2) builder.AddTable(tables_[1].get());
    builder.SetResultTable(result.get());
    builder.AddCopyField(tables_[0]->FieldByName("AID"), result->FieldByName("AID"));
    builder.AddOutputExpression(nullptr, result->FieldByName("ONE"));
    builder.RowLimit = limit;
    builder.RowsToSkip = skip;
    int32_t visited = 0;
    builder.Execute(&ctx_, optimise, nullptr, vxojNone, nullptr, visited);
    int64_t n = 0;
    for (bool ok = result->First(); ok; ok = result->Next()) {
      EXPECT_EQ(Get(result.get(), "ONE").AsInteger(), 1);  // a nil output expression stores 1
      ++n;
    }
    return n;
  }
};

TEST_F(SqlRowBuilderTop, LimitAndSkipBoundTheWrittenRowsOnEveryPath) {
  std::vector<TIntRow> a, b;
  for (int i = 0; i < 20; ++i) a.push_back({i + 1, i % 10, 0});
  for (int i = 0; i < 10; ++i) b.push_back({i + 100, i, 0});
  Make("A", {"AID", "AK", "AV"}, a);
  Make("B", {"BID", "BK", "BV"}, b);
  // 20 combinations in all.
  struct TCase {
    int64_t L, S, Expected;
  } cases[] = {{-1, 0, 20}, {5, 0, 5}, {5, 3, 5}, {5, 17, 3}, {0, 0, 0}, {0, 4, 0}, {30, 0, 20}, {1, 19, 1}};
  for (const TCase& c : cases)
    for (bool optimise : {true, false})
      EXPECT_EQ(Written(optimise, c.L, c.S, 2), c.Expected) << "L " << c.L << " S " << c.S << " optimise " << optimise;
  // One table without a condition.
  EXPECT_EQ(Written(false, 4, 2, 1), 4);
  EXPECT_EQ(Written(false, -1, 0, 1), 20);
}

TEST_F(SqlRowBuilder, LogLinesFollowTheSwitches) {
  const auto a = Random(30, 5, 11, 1);
  const auto b = Random(30, 5, 12, 101);
  TvxSqlTableProxy* ta = Make("A", {"AID", "AK", "AV"}, a, {}, N);
  TvxSqlTableProxy* tb = Make("B", {"BID", "BK", "BV"}, b, {}, N);
  auto lines = [&](uint8_t logging, uint8_t verbose, bool subQuery, int runs, bool optimise) {
    TvxSqlBlock block(nullptr, nullptr);
    block.Logging = logging;
    block.Verbose = verbose;
    block.Log = std::make_unique<std::vector<std::string>>();
    auto cond = Cond(stmt_.get(), Terms1(And(Rel(Col("AK"), vxsrEqual, Col("BK")))));
    TvxSqlRowBuilder builder(&ctx_, nullptr, nullptr, proxy_.get(), &block, cond.get(), 0, subQuery);
    builder.AddTable(ta);
    builder.AddTable(tb);
    for (int i = 0; i < runs; ++i) Run(builder, optimise, vxojNone);
    std::vector<std::string> out;
    for (auto& l : *block.Log) {
      const size_t p = l.find_first_not_of(' ');
      out.push_back(p == std::string::npos ? "" : l.substr(p));
    }
    return out;
  };
  auto has = [](const std::vector<std::string>& v, const std::string& s) {
    return std::find(v.begin(), v.end(), s) != v.end();
  };
  const auto off = lines(0, 1, false, 1, true);
  EXPECT_TRUE(off.empty());
  const auto plain = lines(1, 0, false, 1, true);
  EXPECT_TRUE(has(plain, "Processing row build on behalf of"));
  EXPECT_TRUE(has(plain, "Participating tables:"));
  EXPECT_TRUE(has(plain, "A, B, "));
  EXPECT_TRUE(has(plain, "Hash join"));
  EXPECT_TRUE(has(plain, "Driving table:A") || has(plain, "Driving table:B"));
  EXPECT_FALSE(has(plain, "Considering hash join"));  // verbose only
  const auto verbose = lines(1, 1, false, 1, true);
  EXPECT_TRUE(has(verbose, "Considering hash join"));
  EXPECT_TRUE(has(verbose, "Join attributes:"));
  const auto standard = lines(1, 1, false, 1, false);
  EXPECT_TRUE(has(standard, "optimization disabled"));
  EXPECT_TRUE(has(standard, "Hash join deemed unsuitable"));
  EXPECT_TRUE(has(standard, "Merge join deemed unsuitable"));
  EXPECT_TRUE(has(standard, "Using standard join"));
  EXPECT_TRUE(has(standard, "Was not optimized"));
  // A sub-query builder logs its first build only.
  const auto sub = lines(1, 1, true, 100, true);
  EXPECT_EQ(std::count(sub.begin(), sub.end(), "Processing row build on behalf of"), 1);
  EXPECT_EQ(std::count(sub.begin(), sub.end(), "Rowset used as column sub-query - only this first pass is logged"), 1);
}

TEST(SqlRowBuilderNames, DisplayNamesAndSplits) {
  TvxSqlTableProxy unnamed(nullptr, "", "", nullptr, nullptr);
  const std::string name = vxSqlTableDisplayName(&unnamed);
  ASSERT_EQ(name.rfind("#INTERNAL_", 0), 0u);
  EXPECT_EQ(name.find_first_not_of("0123456789ABCDEF", 10), std::string::npos);
  TvxSqlTableProxy aliased(nullptr, "x", "Items", nullptr, nullptr);
  EXPECT_EQ(vxSqlTableDisplayName(&aliased), "Items (x)");
  std::string a, b;
  vxSqlSplitUpper('.', "tab.col", a, b);
  EXPECT_EQ(a, "TAB");
  EXPECT_EQ(b, "COL");
  vxSqlSplitUpper('.', "col", a, b);
  EXPECT_EQ(a, "COL");
  EXPECT_EQ(b, "");
}

}  // namespace

namespace {

// Index nested loops: the planner reaches indexed tables through key
// relations and nests the others outside.
TEST_F(SqlRowBuilder, IndexedTablesAreReachedThroughKeyRelations) {
  const auto a = Random(10, 300, 21, 1);
  const auto b = Random(2000, 300, 22, 1001);
  TvxSqlTableProxy* ta = Make("A", {"AID", "AK", "AV"}, a, {}, N);
  TvxSqlTableProxy* tb = Make("B", {"BID", "BK", "BV"}, b, {"BK"}, N);
  auto cond = Cond(stmt_.get(), Terms1(And(Rel(Col("AK"), vxsrEqual, Col("BK")))));
  TvxSqlRowBuilder builder(&ctx_, nullptr, nullptr, proxy_.get(), nullptr, cond.get(), 0, false);
  builder.AddTable(ta);
  builder.AddTable(tb);
  EXPECT_EQ(Run(builder, true, vxojNone), Model(a, b, vxojNone));
  // The hash join refused (the big side has a join index): B inner, keyed.
  EXPECT_EQ(builder.GetLastJoinMethod(), 0);
  ASSERT_TRUE(builder.GetOptimized());
  const TvxSqlRowRangeList& plan = builder.GetPlan(0);
  ASSERT_EQ(plan.GetCount(), 2);
  EXPECT_EQ(plan.GetItem(0)->Table, tb);
  ASSERT_NE(plan.GetItem(0)->KeyRelation, nullptr);
  EXPECT_EQ(plan.GetItem(0)->KeyRelation->IndexName, "ixBK");
  EXPECT_EQ(plan.GetItem(1)->Table, ta);
  EXPECT_EQ(plan.GetItem(1)->KeyRelation, nullptr);
  EXPECT_LT(builder.GetRowsVisited(), 200) << "each outer row reads only its matches";
  // Run again (the plan is kept), and with the outer join: unplanned, same model.
  EXPECT_EQ(Run(builder, true, vxojNone), Model(a, b, vxojNone));
  EXPECT_EQ(Run(builder, true, vxojLeft), Model(a, b, vxojLeft));
}

// One builder run again and again while the probed table changes between
// runs: rows inserted and deleted (committed, or inside a transaction that
// then rolls back), its index dropped and made again, another index made
// active. Each run's probes go straight from the second execution on, so
// nothing a run planned or the table kept for its probes may answer for
// the table as it was: every run equals the model, with the keys alone and
// with the records read.
TEST_F(SqlRowBuilder, RunsOfProbesAnswerForTheProbedTableAsItIsNow) {
  std::mt19937 g(586);
  const auto a = Random(40, 30, 23, 1);
  auto b = Random(300, 30, 24, 1001);
  TvxSqlTableProxy* ta = Make("A", {"AID", "AK", "AV"}, a, {}, N);
  TvxSqlTableProxy* tb = Make("B", {"BID", "BK", "BV"}, b, {"BK", "BV"}, N);
  auto cond = Cond(stmt_.get(), Terms1(And(Rel(Col("AK"), vxsrEqual, Col("BK")))));
  TvxSqlRowBuilder builder(&ctx_, nullptr, nullptr, proxy_.get(), nullptr, cond.get(), 0, false);
  builder.AddTable(ta);
  builder.AddTable(tb);
  int nextId = 5000;
  const auto insert = [&](int count) {
    for (int i = 0; i < count; ++i) {
      const int32_t key = static_cast<int32_t>(g() % 31);
      const TIntRow row{nextId++, key == 30 ? N : key, 0};
      tb->InitRecord();
      for (size_t f = 0; f < row.size(); ++f)
        static_cast<TvxSqlTableFieldProxy*>(tb->stpGetField(static_cast<int32_t>(f)))
            ->SetValue(row[f] == N ? TvxVariant::Null() : TvxVariant(row[f]), false, true);
      ASSERT_EQ(tb->InsertRecord(false), 0);
      b.push_back(row);
    }
  };
  const auto erase = [&](int every) {
    std::set<int32_t> gone;
    for (bool ok = tb->First(); ok; ok = tb->Next())
      if (g() % static_cast<uint32_t>(every) == 0) {
        gone.insert(Get(tb, "BID").AsInteger());
        ASSERT_EQ(tb->DeleteRecord(), 0);
      }
    std::erase_if(b, [&](const TIntRow& r) { return gone.count(r[0]) != 0; });
  };
  uint64_t probed = 0;
  bool byKeys = false;
  const auto check = [&](const char* what) {
    SCOPED_TRACE(what);
    if (!byKeys) {
      EXPECT_EQ(Run(builder, true, vxojNone), Model(a, b, vxojNone));
    } else {
      // The rows read B's key column alone: A's id and B's key.
      TResult pairs, model;
      int32_t visited = 0;
      builder.Execute(&ctx_, true, [&](void*) {
        pairs.insert(Text(Get(ta, "AID")) + "/" + Text(Get(tb, "BK")));
        return true;
      }, vxojNone, nullptr, visited);
      for (const TIntRow& x : a)
        for (const TIntRow& y : b)
          if (x[1] != N && x[1] == y[1]) model.insert(std::to_string(x[0]) + "/" + std::to_string(y[1]));
      EXPECT_EQ(pairs, model);
    }
    ASSERT_TRUE(builder.GetOptimized());
    const TvxSqlRowRangeList& plan = builder.GetPlan(0);
    if (plan.GetCount() == 2 && plan.GetItem(0)->Table == tb) probed += plan.GetItem(0)->KeyScans;
  };
  for (int round = 0; round < 24; ++round) {
    SCOPED_TRACE(round);
    // The rows read A's id and B's key column in even rounds (B's keys
    // serve them), B's records in odd ones.
    byKeys = round % 2 == 0;
    if (byKeys)
      builder.HandlerColumns = std::vector<TvxSqlFieldProxy*>{ta->FieldByName("AID"), tb->FieldByName("BK")};
    else
      builder.HandlerColumns.reset();
    check("before");
    switch (g() % 5) {
      case 0:
        insert(1 + static_cast<int>(g() % 20));
        check("inserted");
        break;
      case 1:
        erase(3);
        check("deleted");
        break;
      case 2: {
        const auto kept = b;
        proxy_->StartTransactionWith(nullptr, -1, false, false);
        insert(10);
        erase(4);
        check("in the transaction");
        proxy_->Rollback();
        b = kept;
        check("rolled back");
        break;
      }
      case 3:
        tb->stpDropIndex("ixBK");
        check("index dropped");
        ASSERT_TRUE(tb->AddIndex("ixBK", {"BK"}, vxDupAllowed, false, false));
        check("index made again");
        break;
      default:
        tb->SetIndex("ixBV");
        check("another index active");
        break;
    }
  }
  // The probes served (the keys alone in the even rounds).
  EXPECT_GT(probed, 0u);
}

TEST_F(SqlRowBuilder, RangesAndOrTermsOverOneIndexedTable) {
  std::vector<TIntRow> rows;
  for (int i = 0; i < 500; ++i) rows.push_back({i + 1, i % 50, i % 7});
  rows.push_back({999, N, 1});
  TvxSqlTableProxy* t = Make("A", {"AID", "AK", "AV"}, rows, {"AK"}, N);
  struct TCase {
    std::function<std::unique_ptr<TvxSqlCondExp>()> Condition;
    std::function<bool(const TIntRow&)> Model;
  } cases[] = {
      {[&] { return Cond(stmt_.get(), Terms1(And(Rel(Col("AK"), vxsrEqual, Int(7))))); },
       [](const TIntRow& r) { return r[1] == 7; }},
      {[&] { return Cond(stmt_.get(), Terms1(And(Rel(Int(10), vxsrLess, Col("AK")), Rel(Col("AK"), vxsrLessEqual, Int(12))))); },
       [](const TIntRow& r) { return r[1] != N && r[1] > 10 && r[1] <= 12; }},
      {[&] { return Cond(stmt_.get(), Terms1(And(Rel(Col("AK"), vxsrGreaterEqual, Int(48)), Rel(Col("AV"), vxsrEqual, Int(3))))); },
       [](const TIntRow& r) { return r[1] != N && r[1] >= 48 && r[2] == 3; }},
      {[&] { return Cond(stmt_.get(), Terms1(And(Rel(Col("AK"), vxsrEqual, Null())))); },
       [](const TIntRow&) { return false; }},
      {[&] {
         std::vector<TFactors> terms;
         terms.push_back(And(Rel(Col("AK"), vxsrLess, Int(2))));
         terms.push_back(And(Rel(Col("AV"), vxsrEqual, Int(0)), Rel(Col("AK"), vxsrLess, Int(5))));
         return Cond(stmt_.get(), std::move(terms));
       },
       [](const TIntRow& r) { return r[1] != N && (r[1] < 2 || (r[2] == 0 && r[1] < 5)); }},
  };
  for (auto& c : cases) {
    auto cond = c.Condition();
    TvxSqlRowBuilder builder(&ctx_, nullptr, nullptr, proxy_.get(), nullptr, cond.get(), 0, false);
    builder.AddTable(t);
    TResult model;
    for (auto& r : rows)
      if (c.Model(r)) model.insert(std::to_string(r[0]));
    const TResult got = Run(builder, true, vxojNone);
    EXPECT_EQ(got, model) << exprtest::Sql(*cond);
    EXPECT_TRUE(builder.GetOptimized()) << exprtest::Sql(*cond);
    EXPECT_LT(builder.GetRowsVisited(), 300) << exprtest::Sql(*cond);
    EXPECT_EQ(Run(builder, false, vxojNone), model) << "unplanned " << exprtest::Sql(*cond);
  }
}

}  // namespace

namespace {

// The merge join runs for join expressions writing into a result table.
class SqlRowBuilderMerge : public SqlRowBuilder {
 protected:
  TResult Merge(TvxSqlTableProxy* a, TvxSqlTableProxy* b, uint8_t kind, std::vector<TFactors> terms,
                int32_t& method, TvxSqlBlock* log = nullptr) {
    auto cond = Cond(stmt_.get(), std::move(terms));
    TvxSqlFieldDefList defs;
    defs.Add("X", "", vxtInt32, 0, 0, 1, 1, false, 0, TvxVariant(), false, nullptr, nullptr);
    defs.Add("Y", "", vxtInt32, 0, 0, 1, 1, false, 0, TvxVariant(), false, nullptr, nullptr);
    std::unique_ptr<TvxSqlTableProxy> result(proxy_->CreateTempTable(nullptr, &defs));
    // Any node serves as the join expression here.
    TExprStatement joinExpression(nullptr, nullptr);
    TvxSqlRowBuilder builder(&ctx_, &joinExpression, &joinExpression, proxy_.get(), log, cond.get(), 0, false);
    builder.AddTable(a);
    builder.AddTable(b);
    builder.SetResultTable(result.get());
    builder.AddCopyField(a->stpGetField(0), result->FieldByName("X"));
    builder.AddCopyField(b->stpGetField(0), result->FieldByName("Y"));
    int32_t visited = 0;
    builder.Execute(&ctx_, true, nullptr, kind, nullptr, visited);
    method = builder.GetLastJoinMethod();
    TResult out;
    for (bool ok = result->First(); ok; ok = result->Next())
      out.insert(Text(Get(result.get(), "X")) + "/" + Text(Get(result.get(), "Y")));
    return out;
  }
};

TEST_F(SqlRowBuilderMerge, GroupsOfEqualKeysAndOuterRowsMatchTheModel) {
  // The hash join steps back when the probe side has a join index and is
  // more than four times the build side; the merge join then reads both
  // sides in key order (the small side through an indirection table, the
  // big one through its index, or an indirection table when it has
  // filters). NULL keys and duplicate keys on both sides.
  struct TCase {
    uint8_t Kind;
    bool BigFirst;  // the big indexed table is table 0
    bool Filtered;  // filters on the big side
  } cases[] = {{vxojNone, false, false}, {vxojLeft, false, false}, {vxojNone, false, true},
               {vxojRight, true, false}, {vxojNone, true, true}};
  int n = 0;
  for (const TCase& c : cases) {
    ++n;
    const auto small = Random(100, 40, 40 + n, 1);
    const auto big = Random(450, 40, 50 + n, 1001);
    const std::string an = "A" + std::to_string(n), bn = "B" + std::to_string(n);
    stmt_->Tables.clear();
    const auto& rowsA = c.BigFirst ? big : small;
    const auto& rowsB = c.BigFirst ? small : big;
    TvxSqlTableProxy* ta = Make(an, {"AID", "AK", "AV"}, rowsA, c.BigFirst ? std::vector<std::string>{"AK"} : std::vector<std::string>{}, N);
    TvxSqlTableProxy* tb = Make(bn, {"BID", "BK", "BV"}, rowsB, c.BigFirst ? std::vector<std::string>{} : std::vector<std::string>{"BK"}, N);
    std::function<bool(const TIntRow&, const TIntRow&)> extra;
    TFactors factors = And(Rel(Col("AK"), vxsrEqual, Col("BK")));
    if (c.Filtered) {
      if (c.BigFirst) {
        factors.push_back(Rel(Col("AV"), vxsrGreaterEqual, Int(2)));
        extra = [](const TIntRow& x, const TIntRow&) { return x[2] >= 2; };
      } else {
        factors.push_back(Rel(Col("BV"), vxsrGreaterEqual, Int(2)));
        extra = [](const TIntRow&, const TIntRow& y) { return y[2] >= 2; };
      }
    }
    int32_t method = -1;
    EXPECT_EQ(Merge(ta, tb, c.Kind, Terms1(std::move(factors)), method), Model(rowsA, rowsB, c.Kind, extra)) << n;
    EXPECT_EQ(method, 2) << n;
  }
}

// A proxy over a real table that answers no server cursor to the row
// builder, as a proxy whose cursor was handed over does (its own reads
// still use the cursor it holds).
class TNoServerCursorProxy : public TvxSqlTableProxy {
 public:
  using TvxSqlTableProxy::TvxSqlTableProxy;
  TvxServerBaseCursor* stpGetCursor() const override { return nullptr; }
};

// The merge join says why it steps aside (verbose): two tables whose 8-bit
// texts are stored in different code pages, or a side without a server
// cursor, each with its own line and not the other's; the join is then
// built another way and answers as the model. Equal code pages merge.
TEST_F(SqlRowBuilderMerge, ARefusedMergeJoinLogsItsOwnReason) {
  const char* const codePages = "Codepages of tables don't match. Can't merge join.";
  const char* const noCursor = "Table A4 has no server cursor. Can't merge join.";
  const struct {
    const char* Name;
    uint32_t LocaleA, LocaleB;  // 1033: code page 1252, 1049: 1251
    bool CursorLess;            // A is read through a proxy without a server cursor
    const char* Reason;         // nullptr: merged
  } cases[] = {
      {"same code page", 1033, 1033, false, nullptr},
      {"code pages differ", 1033, 1049, false, codePages},
      {"one side without a locale", 0, 1049, false, codePages},
      {"a side without a server cursor", 1033, 1033, true, noCursor},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    ++n;
    const auto small = Random(100, 40, 60 + n, 1);
    const auto big = Random(450, 40, 70 + n, 1001);
    const std::string an = "A" + std::to_string(n), bn = "B" + std::to_string(n);
    stmt_->Tables.clear();
    TvxSqlTableProxy* ta = Make(an, {"AID", "AK", "AV"}, small, {}, N, c.LocaleA);
    TvxSqlTableProxy* tb = Make(bn, {"BID", "BK", "BV"}, big, {"BK"}, N, c.LocaleB);
    if (c.CursorLess) {
      TvxAbstractCursor* cursor = nullptr;
      ASSERT_EQ(database_->OpenTable(cursor, an, "", TvxServerOpenMode::ReadWrite, TvxServerShareMode::Shared,
                                     vxtest::kFarTimeout, false),
                0);
      tables_.push_back(std::make_unique<TNoServerCursorProxy>(nullptr, "", an, static_cast<TvxServerBaseCursor*>(cursor),
                                                               proxy_.get()));
      ta = tables_.back().get();
      stmt_->Tables[an] = ta;
    }
    TvxSqlBlock block(nullptr, nullptr);
    block.Logging = 1;
    block.Verbose = 1;
    block.Log = std::make_unique<std::vector<std::string>>();
    int32_t method = -1;
    EXPECT_EQ(Merge(ta, tb, vxojNone, Terms1(And(Rel(Col("AK"), vxsrEqual, Col("BK")))), method, &block),
              Model(small, big, vxojNone));
    std::vector<std::string> lines;
    for (const std::string& l : *block.Log) lines.push_back(l.substr(std::min(l.find_first_not_of(' '), l.size())));
    auto count = [&lines](const std::string& line) { return std::count(lines.begin(), lines.end(), line); };
    ASSERT_EQ(count("Preparing for possible merge join"), 1);
    EXPECT_EQ(count(codePages), c.Reason == codePages ? 1 : 0);
    EXPECT_EQ(count(noCursor), c.Reason == noCursor ? 1 : 0);
    EXPECT_EQ(count("Simple merge join execution failed or was deemed sub-optimal"), c.Reason ? 1 : 0);
    EXPECT_EQ(method == 2, c.Reason == nullptr) << method;
  }
}

}  // namespace

namespace {

TEST_F(SqlRowBuilder, TheProbeSideIsLimitedToTheBuildSidesKeyRange) {
  // Build side keys 0..99; the probe side has keys 0..999 and an index on
  // them (at most four times the build side, so the hash join runs): only
  // the probe rows inside 0..99 are read.
  std::vector<TIntRow> a, b;
  for (int i = 0; i < 100; ++i) a.push_back({i + 1, i, 0});
  for (int i = 0; i < 380; ++i) b.push_back({i + 1001, (i * 37) % 1000, 0});
  TvxSqlTableProxy* ta = Make("A", {"AID", "AK", "AV"}, a);
  TvxSqlTableProxy* tb = Make("B", {"BID", "BK", "BV"}, b, {"BK"});
  auto cond = Cond(stmt_.get(), Terms1(And(Rel(Col("AK"), vxsrEqual, Col("BK")))));
  TvxSqlRowBuilder builder(&ctx_, nullptr, nullptr, proxy_.get(), nullptr, cond.get(), 0, false);
  builder.AddTable(ta);
  builder.AddTable(tb);
  EXPECT_EQ(Run(builder, true, vxojNone), Model(a, b, vxojNone));
  EXPECT_EQ(builder.GetLastJoinMethod(), 1);
  EXPECT_LT(builder.GetRowsVisited(), 100 + 380 / 2);
  // With the probe side preserved, every probe row is read.
  EXPECT_EQ(Run(builder, true, vxojRight), Model(a, b, vxojRight));
  EXPECT_EQ(builder.GetRowsVisited(), 100 + 380);
}

}  // namespace

namespace {

TEST_F(SqlRowBuilderTop, AnOrderNoPathDeliversSwitchesTheLimitOff) {
  // With ORDER BY requested the rows are sorted after the build: every
  // path writes all of them, whatever TOP says.
  std::vector<TIntRow> a, b;
  for (int i = 0; i < 20; ++i) a.push_back({i + 1, i % 10, 0});
  for (int i = 0; i < 10; ++i) b.push_back({i + 100, i, 0});
  Make("A", {"AID", "AK", "AV"}, a, {"AK"});
  Make("B", {"BID", "BK", "BV"}, b);
  auto count = [&](bool optimise, int32_t tables) {
    auto cond = Cond(stmt_.get(), Terms1(And(Rel(Col("AK"), vxsrEqual, tables == 2 ? Col("BK") : Int(3)))));
    TvxSqlFieldDefList defs;
    defs.Add("AID", "", vxtInt32, 0, 0, 1, 1, false, 0, TvxVariant(), false, nullptr, nullptr);
    std::unique_ptr<TvxSqlTableProxy> result(proxy_->CreateTempTable(nullptr, &defs));
    TvxSqlRowBuilder builder(&ctx_, nullptr, nullptr, proxy_.get(), nullptr, cond.get(), 0, false);
    builder.AddTable(tables_[0].get());
    if (tables == 2) builder.AddTable(tables_[1].get());
    builder.SetResultTable(result.get());
    builder.AddCopyField(tables_[0]->FieldByName("AID"), result->FieldByName("AID"));
    builder.RowLimit = 3;
    builder.RowsToSkip = 1;
    builder.OrderRequested = true;
    int32_t visited = 0;
    builder.Execute(&ctx_, optimise, nullptr, vxojNone, nullptr, visited);
    int64_t n = 0;
    for (bool ok = result->First(); ok; ok = result->Next()) ++n;
    EXPECT_EQ(builder.GetOrderState(), 0);
    return n;
  };
  EXPECT_EQ(count(true, 2), 20);   // hash join
  EXPECT_EQ(count(false, 2), 20);  // unplanned
  EXPECT_EQ(count(true, 1), 2);    // planned over the index on AK (AK = 3)
  EXPECT_EQ(count(false, 1), 2);
}

}  // namespace

namespace {

TEST_F(SqlRowBuilderTop, AnIndexThatDeliversTheOrderKeepsTheLimit) {
  std::vector<TIntRow> a;
  for (int i = 0; i < 30; ++i) a.push_back({i + 1, (i * 7) % 30, 0});
  Make("A", {"AID", "AK", "AV"}, a, {"AK"});
  auto run = [&](bool descending, uint8_t nulls) {
    TvxSqlFieldDefList defs;
    defs.Add("AK", "", vxtInt32, 0, 0, 1, 1, false, 0, TvxVariant(), false, nullptr, nullptr);
    std::unique_ptr<TvxSqlTableProxy> result(proxy_->CreateTempTable(nullptr, &defs));
    TvxSqlRowBuilder builder(&ctx_, nullptr, nullptr, proxy_.get(), nullptr, nullptr, 0, false);
    builder.AddTable(tables_[0].get());
    builder.SetResultTable(result.get());
    builder.AddCopyField(tables_[0]->FieldByName("AK"), result->FieldByName("AK"));
    auto* order = new TvxIndexDescriptor(nullptr, nullptr, 0, "ORDER");
    // The requested order names the result's fields (AK is the result's field 0).
    TvxKeyFieldDescriptor* kf = static_cast<TvxCompKeyDescriptor*>(order->GetKeyDescriptor())->AddKeyField(0);
    kf->SetAscending(!descending);
    kf->SetNullBehaviour(static_cast<TvxNullBehaviour>(nulls));
    builder.SetOrderDescriptor(order);
    builder.OrderRequested = true;
    builder.RowLimit = 3;
    builder.RowsToSkip = 2;
    int32_t visited = 0;
    builder.Execute(&ctx_, false, nullptr, vxojNone, nullptr, visited);
    std::vector<int> keys;
    for (bool ok = result->First(); ok; ok = result->Next()) keys.push_back(Get(result.get(), "AK").AsInteger());
    return std::make_pair(keys, builder.GetOrderState());
  };
  const uint8_t indexNulls = static_cast<uint8_t>(
      static_cast<TvxCompKeyDescriptor*>(tables_[0]->FindIndexByName("ixAK")->GetKeyDescriptor())
          ->GetKeyField(0)
          ->GetNullBehaviour());
  auto forward = run(false, indexNulls);
  EXPECT_EQ(forward.second, 2);
  EXPECT_EQ(forward.first, (std::vector<int>{2, 3, 4}));  // TOP 3 from the third row
  // Read backwards the index puts its Nulls at the other end: it delivers
  // a descending order only with the opposite null placement.
  ASSERT_LE(indexNulls, 1);
  auto reverse = run(true, indexNulls == 0 ? 1 : 0);
  EXPECT_EQ(reverse.second, 2);
  EXPECT_EQ(reverse.first, (std::vector<int>{27, 26, 25}));
  auto reverseSameNulls = run(true, indexNulls);
  EXPECT_EQ(reverseSameNulls.second, 0);
  EXPECT_EQ(reverseSameNulls.first.size(), 30u);
  // A different null order: no index delivers it, every row is written.
  auto other = run(false, indexNulls == 0 ? 1 : 0);
  EXPECT_EQ(other.second, 0);
  EXPECT_EQ(other.first.size(), 30u);
}

}  // namespace

namespace {

using TKeyClass = TvxBaseKeyDescriptor::TClass;
using TFilterClass = TvxBaseTokenFilterDescriptor::TClass;
using TTokenIndexClass = TvxBaseTokenIndexDescriptor::TClass;

// CONTAINS through the table's token index: the references of the records
// under each word, combined term by term, give the rows that a scan of the
// texts finds.
TEST_F(SqlRowBuilder, ContainsReadsTheTokenIndexAndAgreesWithAScan) {
  // Docs (ID, Body): a compound index on ID and the token index "Words" over Body.
  auto d = std::make_unique<TvxDataDictionary>();
  d->GetFieldsDescriptor()->AddField("ID", "", vxtWord32, 0, 0, true);  // the location
  d->GetFieldsDescriptor()->AddField("Body", "", vxtNullString, 60, 0, false);
  TvxMainIndicesDescriptor* ix = d->GetIndicesDescriptor();
  static_cast<TvxCompKeyDescriptor*>(ix->AddIndex("ByID", 0, nullptr, nullptr, "", vxDupNone)->GetKeyDescriptor())
      ->AddKeyField(0);
  ix->AddIndex("Words", 0, nullptr, TKeyClass::Of<TvxMainIndexTokenKeyDescriptor>(), "", vxDupAllowed);
  auto* ft = static_cast<TvxFulltextDescriptor*>(d->GetCustomDescsDescriptor()->AddCustom(
      vxFulltextName, TvxBaseCustomDescriptor::TClass::Of<TvxFulltextDescriptor>()));
  TvxFulltextIndexDescriptor* index = ft->AddFulltextIndex("", nullptr, 1);
  static_cast<TvxFieldTokenExtractorDescriptor*>(index->GetTokenExtractorHub()->Add("Body"))->SetFieldNumber(1);
  static_cast<TvxCategorySeparatorTokenFilterDescriptor*>(
      index->GetTokenFilterHub()->Add("Cut", TFilterClass::Of<TvxCategorySeparatorTokenFilterDescriptor>()))
      ->SetSeparatorCategories(vxCategories({ccSeparatorSpace, ccPunctuationOther}));
  index->GetTokenFilterHub()->Add("Lower", TFilterClass::Of<TvxLowercaseLocaleMappingTokenFilterDescriptor>());
  static_cast<TvxMainIndexTokenIndexDescriptor*>(
      index->GetTokenIndexHub()->Add("Main", TTokenIndexClass::Of<TvxMainIndexTokenIndexDescriptor>()))
      ->SetMainIndexNumber(ix->GetIndexFromName("Words"));
  ASSERT_EQ(database_->CreateTable(false, "Docs", "", d.get(), 0, false), 0) << vxtest::PendingText();
  TvxAbstractCursor* c = nullptr;
  ASSERT_EQ(database_->OpenTable(c, "Docs", "", TvxServerOpenMode::ReadWrite, TvxServerShareMode::Shared,
                                 vxtest::kFarTimeout, false),
            0)
      << vxtest::PendingText();
  auto docs = std::make_unique<TvxSqlTableProxy>(nullptr, "", "Docs", static_cast<TvxServerBaseCursor*>(c), proxy_.get());
  const std::vector<std::u16string> bodies = {u"red apple", u"Blue sky, red sun", u"green apple", u"blue sea",
                                              u"red blue green", u"nothing here", u"Red"};
  for (size_t i = 0; i < bodies.size(); ++i) {
    docs->InitRecord();
    static_cast<TvxSqlTableFieldProxy*>(docs->FieldByName("ID"))
        ->SetValue(TvxVariant(static_cast<int32_t>(i + 1)), false, true);
    static_cast<TvxSqlTableFieldProxy*>(docs->FieldByName("Body"))->SetValue(TvxVariant(bodies[i]), false, true);
    ASSERT_EQ(docs->InsertRecord(true), 0) << vxtest::PendingText();
  }
  // The scan: a body holds a word when one of its space- or comma-separated
  // words equals it ignoring case.
  auto holds = [&](size_t row, const std::u16string& word) {
    std::u16string text = bodies[row] + u" ";
    std::u16string current;
    for (char16_t ch : text) {
      if (ch == u' ' || ch == u',') {
        std::u16string lower;
        for (char16_t x : current) lower += static_cast<char16_t>(x >= u'A' && x <= u'Z' ? x + 32 : x);
        if (!current.empty() && lower == word) return true;
        current.clear();
      } else {
        current += ch;
      }
    }
    return false;
  };
  using TWord = std::pair<std::u16string, bool>;  // word, NOT
  using TSearch = std::vector<std::vector<TWord>>;  // OR of ANDs
  struct TCase {
    const char* Name;
    TSearch Search;
  } cases[] = {
      {"'red'", {{{u"red", false}}}},
      {"'red' AND 'blue'", {{{u"red", false}, {u"blue", false}}}},
      {"'red' AND NOT 'blue'", {{{u"red", false}, {u"blue", true}}}},
      {"NOT 'red'", {{{u"red", true}}}},
      {"'apple' OR 'sea'", {{{u"apple", false}}, {{u"sea", false}}}},
      {"NOT 'apple' AND 'green' OR 'sky'", {{{u"apple", true}, {u"green", false}}, {{u"sky", false}}}},
      {"'missing'", {{{u"missing", false}}}},
      {"a word longer than a token", {{{u"abcdefghijklmnopqrstuvwxyzabcdefghijklmnopqrstuvwxyz", false}}}},
  };
  stmt_->Tables = {{"Docs", docs.get()}};
  for (const TCase& k : cases) {
    SCOPED_TRACE(k.Name);
    auto p = std::make_unique<TvxSqlCPContains>(nullptr);
    p->SetIndexName("Words");
    for (const auto& term : k.Search) {
      auto t = std::make_unique<TvxSqlFullTextSearchTerm>(nullptr);
      for (const auto& [word, negated] : term) {
        auto f = std::make_unique<TvxSqlFullTextSearchFactor>(nullptr);
        f->Expression = Bare(Str(word));
        f->Not = negated ? 1 : 0;
        t->AddFactor(std::move(f));
      }
      p->AddTerm(std::move(t));
    }
    std::vector<TFactors> terms;
    terms.push_back(And(std::make_unique<TvxSqlCondFactor>(nullptr)));
    terms[0][0]->SetPredicate(std::move(p));
    auto cond = Cond(stmt_.get(), std::move(terms));
    TvxSqlRowBuilder builder(&ctx_, nullptr, nullptr, proxy_.get(), nullptr, cond.get(), 0, false);
    builder.AddTable(docs.get());
    builder.Contains = cond->GetContainsPredicate();
    ASSERT_NE(builder.Contains, nullptr);
    TResult expected;
    for (size_t row = 0; row < bodies.size(); ++row) {
      bool any = false;
      for (const auto& term : k.Search) {
        bool all = true;
        for (const auto& [word, negated] : term) all = all && holds(row, word) != negated;
        any = any || all;
      }
      if (any) expected.insert(std::to_string(row + 1));
    }
    EXPECT_EQ(Run(builder, true, vxojNone), expected);
  }
  // CONTAINS over an index that holds no tokens.
  auto p = std::make_unique<TvxSqlCPContains>(nullptr);
  p->SetIndexName("ByID");
  auto t = std::make_unique<TvxSqlFullTextSearchTerm>(nullptr);
  auto f = std::make_unique<TvxSqlFullTextSearchFactor>(nullptr);
  f->Expression = Bare(Str(u"red"));
  t->AddFactor(std::move(f));
  p->AddTerm(std::move(t));
  std::vector<TFactors> terms;
  terms.push_back(And(std::make_unique<TvxSqlCondFactor>(nullptr)));
  terms[0][0]->SetPredicate(std::move(p));
  auto cond = Cond(stmt_.get(), std::move(terms));
  TvxSqlRowBuilder builder(&ctx_, nullptr, nullptr, proxy_.get(), nullptr, cond.get(), 0, false);
  builder.AddTable(docs.get());
  builder.Contains = cond->GetContainsPredicate();
  try {
    Run(builder, true, vxojNone);
    ADD_FAILURE() << "nothing raised";
  } catch (const EvxBaseException& e) {
    EXPECT_EQ(e.GetRawMessage(),
              "The index \"ByID\" is not a full-text index. Only full-text indices can be used in a CONTAINS clause");
  }
}

}  // namespace

namespace {

// One table read through an index on (AK, AID) that delivers the requested
// order, both columns copied: the keys go straight into the result (no step
// per row), the index read a leaf at a time, and give the rows the default
// writer's steps give (forced by a write filter that keeps every row, key
// by key) and those of a model, NULL keys and ties included, read forwards
// and backwards, under every TOP limit and start: on a table of two
// leaves and on one of many, whose limits and starts fall inside leaves
// and on their edges. A WHERE condition reads the records instead.
TEST_F(SqlRowBuilderTop, KeysWrittenStraightIntoTheResultMatchTheRowStepsAndTheModel) {
  for (const int count : {400, 6000}) {
    SCOPED_TRACE(std::to_string(count) + " rows");
    stmt_->Tables.clear();
    // AID 1..count, AK 0..6 with ties, some NULL.
    const auto rows = Random(count, 7, static_cast<uint32_t>(29 + count), 1);
    TvxSqlTableProxy* table = Make("A" + std::to_string(count), {"AID", "AK", "AV"}, rows);
    table->AddIndex("IKID", {"AK", "AID"}, vxDupAllowed, false, false);
    const uint8_t indexNulls = static_cast<uint8_t>(
        static_cast<TvxCompKeyDescriptor*>(table->FindIndexByName("IKID")->GetKeyDescriptor())
            ->GetKeyField(0)
            ->GetNullBehaviour());
    ASSERT_LE(indexNulls, 1);
    struct TOut {
      std::vector<std::string> Rows;
      std::vector<std::string> Log;
      uint8_t OrderState;
    };
    auto run = [&](bool descending, int64_t limit, int64_t skip, bool steps, bool where) {
      // Each run stands for one statement: like a statement's public call it
      // starts with the database's whole time-out, so the ~190 runs are not
      // measured against the one deadline the session's opening set (slow
      // instrumented builds took past it).
      vxSetDeadline(database_->GetTimeout(), false);
      TvxSqlFieldDefList defs;
      defs.Add("AK", "", vxtInt32, 0, 0, 1, 1, false, 0, TvxVariant(), false, nullptr, nullptr);
      defs.Add("AID", "", vxtInt32, 0, 0, 1, 1, false, 0, TvxVariant(), false, nullptr, nullptr);
      std::unique_ptr<TvxSqlTableProxy> result(proxy_->CreateTempTable(nullptr, &defs));
      TvxSqlBlock block(nullptr, nullptr);
      LogVerbose(block);
      auto cond = Cond(stmt_.get(), Terms1(And(Rel(Col("AK"), vxsrGreater, Int(2)))));
      TvxSqlRowBuilder builder(&ctx_, nullptr, nullptr, proxy_.get(), &block, where ? cond.get() : nullptr, 0, false);
      builder.AddTable(table);
      builder.SetResultTable(result.get());
      builder.AddCopyField(table->FieldByName("AK"), result->FieldByName("AK"));
      builder.AddCopyField(table->FieldByName("AID"), result->FieldByName("AID"));
      // Read backwards the index puts its NULLs at the other end.
      auto* order = new TvxIndexDescriptor(nullptr, nullptr, 0, "ORDER");
      for (int32_t field : {0, 1}) {
        TvxKeyFieldDescriptor* kf = static_cast<TvxCompKeyDescriptor*>(order->GetKeyDescriptor())->AddKeyField(field);
        kf->SetAscending(!descending);
        kf->SetNullBehaviour(static_cast<TvxNullBehaviour>(descending ? 1 - indexNulls : indexNulls));
      }
      builder.SetOrderDescriptor(order);
      builder.OrderRequested = true;
      builder.RowLimit = limit;
      builder.RowsToSkip = skip;
      if (steps) builder.WriteFilter = [] { return true; };
      int32_t visited = 0;
      proxy_->StartTransactionWith(nullptr, -1, false, false);
      result->BeginBulkInsert();
      builder.Execute(&ctx_, false, nullptr, vxojNone, nullptr, visited);
      result->EndBulkInsert(false);
      proxy_->Commit();
      TOut out{{}, {}, builder.GetOrderState()};
      for (bool ok = result->First(); ok; ok = result->Next())
        out.Rows.push_back(Text(Get(result.get(), "AK")) + "," + Text(Get(result.get(), "AID")));
      for (const std::string& l : *block.Log) {
        const size_t p = l.find_first_not_of(' ');
        out.Log.push_back(p == std::string::npos ? "" : l.substr(p));
      }
      return out;
    };
    // The model: (AK, AID) ascending with NULL keys where the index keeps them,
    // reversed for the backward read; the WHERE keeps AK > 2.
    auto model = [&](bool descending, int64_t limit, int64_t skip, bool where) {
      std::vector<TIntRow> m;
      for (const TIntRow& r : rows)
        if (!where || (r[1] != N && r[1] > 2)) m.push_back(r);
      const bool nullsFirst = indexNulls == 0;
      std::sort(m.begin(), m.end(), [&](const TIntRow& x, const TIntRow& y) {
        if ((x[1] == N) != (y[1] == N)) return (x[1] == N) == nullsFirst;
        return std::make_pair(x[1], x[0]) < std::make_pair(y[1], y[0]);
      });
      if (descending) std::reverse(m.begin(), m.end());
      std::vector<std::string> out;
      for (const TIntRow& r : m)
        out.push_back((r[1] == N ? std::string("-") : std::to_string(r[1])) + "," + std::to_string(r[0]));
      if (limit >= 0) {
        const size_t from = std::min(out.size(), static_cast<size_t>(limit > 0 ? skip : 0));
        out = std::vector<std::string>(out.begin() + static_cast<ptrdiff_t>(from),
                                       out.begin() + static_cast<ptrdiff_t>(std::min(out.size(), from + static_cast<size_t>(limit))));
      }
      return out;
    };
    auto has = [](const std::vector<std::string>& v, const std::string& s) {
      return std::find(v.begin(), v.end(), s) != v.end();
    };
    const std::string straightLine = "Keys written straight into the result";
    const std::string keyLine = "Rows read from the keys of index IKID";
    struct TCase {
      bool Desc;
      int64_t L, S;
    };
    std::vector<TCase> cases = {{false, -1, 0},          {true, -1, 0},         {false, 7, 0},
                                {true, 7, 0},            {false, 5, 12},        {true, 5, 12},
                                {false, 3, count - 2},   {true, 10, count - 5}, {false, count + 600, 0},
                                {false, 1, 0},           {true, 1, count - 1}};
    // Limits and starts around the edges of the leaves (entries of 17 bytes,
    // about 231 to a leaf of the loaded index) and anywhere.
    std::mt19937 g(static_cast<uint32_t>(count));
    for (int edge = 231; edge < count && count > 400; edge += 231)
      for (const int d : {-1, 0, 1}) cases.push_back({d != 0, edge + d, edge - d});
    for (int n = 0; n < 6; ++n)
      cases.push_back({n % 2 == 1, static_cast<int64_t>(g() % static_cast<uint32_t>(count)),
                       static_cast<int64_t>(g() % static_cast<uint32_t>(count))});
    const std::string leafLine = "Keys read a leaf at a time";
    for (const TCase& c : cases) {
      SCOPED_TRACE(std::string(c.Desc ? "backward" : "forward") + " L " + std::to_string(c.L) + " S " +
                   std::to_string(c.S));
      const TOut straight = run(c.Desc, c.L, c.S, false, false);
      const TOut steps = run(c.Desc, c.L, c.S, true, false);
      EXPECT_EQ(straight.OrderState, 2);
      EXPECT_EQ(steps.OrderState, 2);
      EXPECT_EQ(straight.Rows, model(c.Desc, c.L, c.S, false));
      EXPECT_EQ(straight.Rows, steps.Rows);
      EXPECT_TRUE(has(straight.Log, keyLine));
      EXPECT_TRUE(has(straight.Log, straightLine));
      EXPECT_EQ(has(straight.Log, leafLine), c.L != 0);
      EXPECT_TRUE(has(steps.Log, keyLine));
      EXPECT_FALSE(has(steps.Log, leafLine));
      EXPECT_FALSE(has(steps.Log, straightLine));
    }
    // TOP 0 writes nothing, through the steps.
    const TOut none = run(false, 0, 0, false, false);
    EXPECT_TRUE(none.Rows.empty());
    EXPECT_FALSE(has(none.Log, straightLine));
    // A condition: the records are read and tested.
    for (const bool desc : {false, true}) {
      const TOut where = run(desc, -1, 0, false, true);
      EXPECT_EQ(where.Rows, model(desc, -1, 0, true));
      EXPECT_FALSE(has(where.Log, keyLine));
      EXPECT_FALSE(has(where.Log, straightLine));
    }
  }
}

}  // namespace

namespace {

// One table scanned under a condition into the result by the default
// writer: the records are read a leaf of its index at a time (verbose
// "Records read a leaf at a time") and give the rows, in the same order,
// that a row handler sees, whose scan steps entry by entry; OR-terms,
// records deleted in between (gaps in the blocks), TOP limits stopping
// inside a leaf, and both directions (the index on AID read backwards for
// ORDER BY AID DESC).
TEST_F(SqlRowBuilderTop, RecordsReadALeafAtATimeMatchTheStepsOfARowHandler) {
  const auto rows = Random(5000, 9, 61, 1);
  // An index on AID delivers ORDER BY AID DESC read backwards.
  TvxSqlTableProxy* table = Make("A", {"AID", "AK", "AV"}, rows, {"AID"});
  // Every seventh record deleted.
  proxy_->StartTransactionWith(nullptr, -1, false, false);
  for (bool ok = table->First(); ok; ok = table->Next())
    if (Get(table, "AID").AsInt64() % 7 == 3) {
      ASSERT_EQ(table->DeleteRecord(), 0);
    }
  proxy_->Commit();
  const uint8_t indexNulls = static_cast<uint8_t>(
      static_cast<TvxCompKeyDescriptor*>(table->FindIndexByName("ixAID")->GetKeyDescriptor())
          ->GetKeyField(0)
          ->GetNullBehaviour());
  ASSERT_LE(indexNulls, 1);
  const std::string leafLine = "Records read a leaf at a time";
  // The AIDs in the order the build hands them over; `handler` collects
  // them from a row handler, else from the result the default writer fills.
  auto run = [&](bool handler, bool descending, int64_t limit, std::vector<std::string>& log) {
    TvxSqlFieldDefList defs;
    defs.Add("AID", "", vxtInt32, 0, 0, 1, 1, false, 0, TvxVariant(), false, nullptr, nullptr);
    std::unique_ptr<TvxSqlTableProxy> result(proxy_->CreateTempTable(nullptr, &defs));
    TvxSqlBlock block(nullptr, nullptr);
    LogVerbose(block);
    std::vector<TFactors> terms;
    terms.push_back(And(Rel(Col("AK"), vxsrEqual, Int(3))));
    terms.push_back(And(Rel(Col("AV"), vxsrGreater, Int(7)), Rel(Col("AK"), vxsrLess, Int(5))));
    auto cond = Cond(stmt_.get(), std::move(terms));
    TvxSqlRowBuilder builder(&ctx_, nullptr, nullptr, proxy_.get(), &block, cond.get(), 0, false);
    builder.AddTable(table);
    builder.SetResultTable(result.get());
    builder.AddCopyField(table->FieldByName("AID"), result->FieldByName("AID"));
    builder.RowLimit = limit;
    if (descending) {
      auto* order = new TvxIndexDescriptor(nullptr, nullptr, 0, "ORDER");
      TvxKeyFieldDescriptor* kf = static_cast<TvxCompKeyDescriptor*>(order->GetKeyDescriptor())->AddKeyField(0);
      kf->SetAscending(false);
      kf->SetNullBehaviour(static_cast<TvxNullBehaviour>(1 - indexNulls));  // read backwards
      builder.SetOrderDescriptor(order);
      builder.OrderRequested = true;
    }
    std::vector<std::string> ids;
    int32_t visited = 0;
    proxy_->StartTransactionWith(nullptr, -1, false, false);
    result->BeginBulkInsert();
    if (handler)
      builder.Execute(&ctx_, false, [&](void*) {
        ids.push_back(Text(Get(table, "AID")));
        return true;
      }, vxojNone, nullptr, visited);
    else
      builder.Execute(&ctx_, false, nullptr, vxojNone, nullptr, visited);
    result->EndBulkInsert(false);
    proxy_->Commit();
    if (!handler)
      for (bool ok = result->First(); ok; ok = result->Next()) ids.push_back(Text(Get(result.get(), "AID")));
    log = *block.Log;
    return ids;
  };
  auto has = [](const std::vector<std::string>& log, const std::string& s) {
    return std::any_of(log.begin(), log.end(), [&](const std::string& l) { return l.find(s) != std::string::npos; });
  };
  std::vector<std::string> model;
  for (const TIntRow& r : rows)
    if (r[0] % 7 != 3 && r[1] != N && (r[1] == 3 || (r[2] > 7 && r[1] < 5))) model.push_back(std::to_string(r[0]));
  for (const bool descending : {false, true}) {
    for (const int64_t limit : {int64_t{-1}, int64_t{1}, int64_t{300}, int64_t{1000}}) {
      SCOPED_TRACE(std::string(descending ? "backward" : "forward") + " limit " + std::to_string(limit));
      std::vector<std::string> writerLog, handlerLog;
      const std::vector<std::string> written = run(false, descending, limit, writerLog);
      const std::vector<std::string> handled = run(true, descending, limit, handlerLog);
      EXPECT_TRUE(has(writerLog, leafLine));
      EXPECT_FALSE(has(handlerLog, leafLine));
      EXPECT_EQ(written, handled);
      std::vector<std::string> expected = model;
      if (descending) std::reverse(expected.begin(), expected.end());
      if (limit >= 0 && expected.size() > static_cast<size_t>(limit)) expected.resize(static_cast<size_t>(limit));
      EXPECT_EQ(written, expected);
    }
  }
}

}  // namespace

namespace {

// A text-keyed nested loop run again and again by one builder (its plan
// kept), the outer table's texts changed between the runs: NULL, empty,
// printable 7-bit (some filling the column), and texts with a byte the
// text probe refuses (a tab, a byte past 7 bits), which then leave the
// rest of their run to the range
// path. Each run counts the model's pairs, and B's rows come from its keys
// by probes exactly up to the run's first refused text: a refusal in one
// run does not reach into the next.
class SqlRowBuilderText : public SqlRowBuilder {
 protected:
  // A table (ID, S VARCHAR(6)) of these texts, B also indexed on S.
  TvxSqlTableProxy* MakeText(const std::string& name, const std::vector<std::optional<std::string>>& texts,
                             bool indexed) {
    auto d = std::make_unique<TvxDataDictionary>();
    d->GetFieldsDescriptor()->AddField(name + "ID", "", vxtInt32, 0, 0, false);
    d->GetFieldsDescriptor()->AddField(name + "S", "", vxtNullString, 6, 0, false);
    if (indexed)
      static_cast<TvxCompKeyDescriptor*>(
          d->GetIndicesDescriptor()->AddIndex("ix" + name + "S", 0, nullptr, nullptr, "", vxDupAllowed)->GetKeyDescriptor())
          ->AddKeyField(1);
    EXPECT_EQ(database_->CreateTable(false, name, "", d.get(), 0, false), 0) << vxtest::PendingText();
    TvxAbstractCursor* c = nullptr;
    EXPECT_EQ(database_->OpenTable(c, name, "", TvxServerOpenMode::ReadWrite, TvxServerShareMode::Shared,
                                   vxtest::kFarTimeout, false),
              0)
        << vxtest::PendingText();
    tables_.push_back(
        std::make_unique<TvxSqlTableProxy>(nullptr, "", name, static_cast<TvxServerBaseCursor*>(c), proxy_.get()));
    TvxSqlTableProxy* t = tables_.back().get();
    stmt_->Tables[name] = t;
    Fill(t, texts);
    return t;
  }
  static void Fill(TvxSqlTableProxy* t, const std::vector<std::optional<std::string>>& texts) {
    for (size_t i = 0; i < texts.size(); ++i) {
      t->InitRecord();
      static_cast<TvxSqlTableFieldProxy*>(t->stpGetField(0))->SetValue(TvxVariant(static_cast<int32_t>(i)), false, true);
      static_cast<TvxSqlTableFieldProxy*>(t->stpGetField(1))
          ->SetValue(texts[i] ? TvxVariant::AnsiString(*texts[i]) : TvxVariant::Null(), false, true);
      EXPECT_EQ(t->InsertRecord(false), 0);
    }
  }
  static void Empty(TvxSqlTableProxy* t) {
    while (t->First()) ASSERT_EQ(t->DeleteRecord(), 0);
  }
};

TEST_F(SqlRowBuilderText, ARefusedTextProbeIsTriedAgainInTheNextRun) {
  std::mt19937 g(236);
  // Texts of "ab" up to three letters or of five (the column's room), a
  // few refused by the probe.
  const auto text = [&]() -> std::optional<std::string> {
    const uint32_t r = g() % 12;
    if (r == 0) return std::nullopt;
    if (r == 1) return std::string();
    std::string w;
    for (uint32_t n = r == 3 ? 5 : 1 + g() % 3; w.size() < n;) w += "ab"[g() % 2];
    if (r == 2) w[0] = g() % 2 ? '\t' : '\xE9';
    return w;
  };
  std::vector<std::optional<std::string>> b;
  for (int i = 0; i < 300; ++i) b.push_back(text());
  TvxSqlTableProxy* ta = MakeText("A", {}, false);
  TvxSqlTableProxy* tb = MakeText("B", b, true);
  auto cond = Cond(stmt_.get(), Terms1(And(Rel(Col("AS"), vxsrEqual, Col("BS")))));
  TvxSqlRowBuilder builder(&ctx_, nullptr, nullptr, proxy_.get(), nullptr, cond.get(), 0, false);
  builder.AddTable(ta);
  builder.AddTable(tb);
  builder.HandlerColumns.emplace();  // the rows read no column: B's keys may serve them
  int refusals = 0, served = 0;
  for (int run = 0; run < 40; ++run) {
    SCOPED_TRACE(run);
    Empty(ta);
    std::vector<std::optional<std::string>> a;
    for (uint32_t n = 1 + g() % 6; a.size() < n;) a.push_back(text());
    // A refused text early in some runs, none in others.
    if (run % 2 == 0) a.insert(a.begin() + static_cast<ptrdiff_t>(g() % a.size()), std::string("\xE9") + "b");
    Fill(ta, a);
    // The model in the order the join reads A (its natural order, which
    // need not be the order of the inserts after the deletes).
    std::vector<std::optional<std::string>> order;
    for (bool ok = ta->First(); ok; ok = ta->Next()) order.push_back(a[static_cast<size_t>(Get(ta, "AID").AsInteger())]);
    ASSERT_EQ(order.size(), a.size());
    int64_t pairs = 0, probes = 0;
    bool refused = false;
    for (const auto& x : order) {
      if (!x) continue;
      refused = refused || std::any_of(x->begin(), x->end(), [](char c) { return c < 0x20 || c > 0x7E; });
      if (!refused && !x->empty()) ++probes;
      for (const auto& y : b) pairs += y && *x == *y ? 1 : 0;
    }
    refusals += refused ? 1 : 0;
    int64_t rows = 0;
    int32_t visited = 0;
    builder.Execute(&ctx_, true, [&](void*) { return ++rows, true; }, vxojNone, nullptr, visited);
    EXPECT_EQ(rows, pairs);
    ASSERT_TRUE(builder.GetOptimized());
    const TvxSqlRowRangeList& plan = builder.GetPlan(0);
    ASSERT_EQ(plan.GetCount(), 2);
    ASSERT_EQ(plan.GetItem(0)->Table, tb);
    EXPECT_EQ(static_cast<int64_t>(plan.GetItem(0)->KeyScans), probes);
    served += probes > 0 ? 1 : 0;
  }
  // Both kinds of runs came up, in turns.
  EXPECT_GT(refusals, 10);
  EXPECT_GT(served, 10);
}

}  // namespace
