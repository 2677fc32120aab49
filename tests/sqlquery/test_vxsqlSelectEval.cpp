// Tests of vxsqlTableExp evaluation: SELECT over real tables (WHERE,
// DISTINCT, TOP, aggregates, GROUP BY/HAVING), joins of every kind, set
// operations and the sub-query services, each against a brute-force model
// or hand-computed answers.
#include <algorithm>
#include <map>
#include <random>
#include <set>

#include "select_test_util.h"
#include "vxsqlAggregates.h"
#include "vxsqlCondition.h"
#include "vxsqlPredicates.h"
#include "vxsqlSimpleFunc.h"

using namespace selecttest;

namespace {

constexpr int32_t N = INT32_MIN;  // NULL in the model rows
using TRow = std::vector<int32_t>;

TvxVariant V(int32_t v) { return v == N ? TvxVariant::Null() : TvxVariant(v); }
std::string S(int32_t v) { return v == N ? "-" : std::to_string(v); }

class SqlSelectEval : public QueryFixture {
 protected:
  // Table `name` (ID, K, V) with rows (id, k, v); K and V may be NULL.
  void Make(const std::string& name, const std::vector<TRow>& rows, const std::vector<int32_t>& index = {}) {
    MakeTable(name, {{"ID", vxtInt32}, {"K", vxtInt32}, {"V", vxtInt32}}, index);
    std::vector<std::vector<TvxVariant>> vrows;
    for (const TRow& r : rows) vrows.push_back({V(r[0]), V(r[1]), V(r[2])});
    Insert(name, vrows);
  }
  static std::vector<TRow> Random(int count, int keys, uint32_t seed, int idBase) {
    std::mt19937 g(seed);
    std::vector<TRow> rows;
    for (int i = 0; i < count; ++i) {
      const int k = static_cast<int>(g() % static_cast<uint32_t>(keys + 1));
      rows.push_back({idBase + i, k == keys ? N : k, static_cast<int32_t>(g() % 50)});
    }
    return rows;
  }
  // An aggregate item kind(arg) (arg "" is COUNT(*)).
  TvxSqlSelection* AddAgg(TvxSqlSELECT* s, uint8_t kind, const std::string& column, const std::string& alias = "") {
    auto* item = new TvxSqlSelection(s);
    item->SetExpression(AggExpr(item, kind, column));
    item->SetAlias(alias);
    s->ssEnsureSelectionList()->Add(item);
    return item;
  }
  static std::unique_ptr<TvxSqlSimpleExpression> AggExpr(TvxSqlNode* parent, uint8_t kind, const std::string& column) {
    auto e = std::make_unique<TvxSqlSimpleExpression>(parent);
    auto t = std::make_unique<TvxSqlTerm>(e.get());
    auto f = std::make_unique<TvxSqlFacAgg>(t.get());
    auto a = std::make_unique<TvxSqlAggregate>(f.get());
    a->Kind = kind;
    if (!column.empty()) a->SetArgument(ColExpr(a.get(), "", column));
    f->SetOperand(std::move(a));
    t->AddFactor(std::move(f));
    e->AddTerm(std::move(t));
    return e;
  }
  void AddGroup(TvxSqlSELECT* s, const std::string& column) {
    auto* g = new TvxSqlGroupColumn(s);
    g->Column.Set(column);
    s->ssEnsureGroupList()->Add(g);
  }
  // HAVING kind(column) rel value.
  void AddHaving(TvxSqlSELECT* s, uint8_t kind, const std::string& column, uint8_t relation, int64_t value) {
    TvxSqlCondExp* h = s->ssEnsureHaving();
    h->AddTerm(std::make_unique<TvxSqlCondTerm>(h));
    TvxSqlCondTerm* term = h->GetTerm(0);
    auto factor = std::make_unique<TvxSqlCondFactor>(term);
    auto cp = std::make_unique<TvxSqlCPSimple>(factor.get());
    cp->Relation = relation;
    cp->Left = AggExpr(cp.get(), kind, column);
    cp->Right = IntExpr(cp.get(), value);
    factor->SetPredicate(std::move(cp));
    term->AddFactor(std::move(factor));
  }
  std::vector<std::string> Result(TvxSqlSELECT* s) { return Rows(s->GetResultTable(&ctx_, true)); }
  static std::multiset<std::string> Bag(const std::vector<std::string>& v) { return {v.begin(), v.end()}; }

  TvxSqlContext ctx_{nullptr, 0};
};

TEST_F(SqlSelectEval, WhereFiltersAgainstTheModel) {
  const auto rows = Random(500, 20, 7, 1);
  Make("T", rows);
  struct Case {
    uint8_t Relation;
    int32_t Value;
    std::function<bool(int32_t)> Test;
  } cases[] = {{1, 5, [](int32_t k) { return k == 5; }},  {3, 4, [](int32_t k) { return k < 4; }},
               {5, 17, [](int32_t k) { return k >= 17; }}, {6, 3, [](int32_t k) { return k != 3; }}};
  for (const Case& c : cases) {
    TvxSqlSELECT* s = NewSelect();
    AddFrom(s, "T");
    AddItem(s, "", "ID");
    AddItem(s, "", "V");
    AddWhere(s, "", "K", c.Relation, c.Value);
    std::multiset<std::string> model;
    for (const TRow& r : rows)
      if (r[1] != N && c.Test(r[1])) model.insert(S(r[0]) + "," + S(r[2]));
    EXPECT_EQ(Bag(Result(s)), model) << "relation " << int(c.Relation);
  }
}

TEST_F(SqlSelectEval, DistinctAndTop) {
  Make("T", {{1, 1, 5}, {2, 1, 5}, {3, 2, 7}, {4, N, 7}, {5, N, 9}, {6, 2, 5}, {7, 3, 1}});
  TvxSqlSELECT* d = NewSelect();
  AddFrom(d, "T");
  AddItem(d, "", "K");
  d->Distinct = true;
  EXPECT_EQ(Bag(Result(d)), (std::multiset<std::string>{"-", "1", "2", "3"}));

  // TOP counts distinct rows.
  TvxSqlSELECT* dt = NewSelect();
  AddFrom(dt, "T");
  AddItem(dt, "", "V");
  AddWhere(dt, "", "ID", 5, 1);
  dt->Distinct = true;
  dt->TopCount = 2;
  EXPECT_EQ(Result(dt).size(), 2u);

  struct Case {
    int32_t Count, Start;
    bool Percent;
    std::vector<std::string> Expected;
  } cases[] = {{0, -1, false, {}},
               {3, -1, false, {"1", "2", "3"}},
               {50, -1, true, {"1", "2", "3"}},
               {100, -1, true, {"1", "2", "3", "4", "5", "6", "7"}},
               {2, 3, false, {"3", "4"}},
               {20, 6, false, {"6", "7"}}};
  for (const Case& c : cases) {
    TvxSqlSELECT* s = NewSelect();
    AddFrom(s, "T");
    AddItem(s, "", "ID");
    s->TopCount = c.Count;
    s->TopStart = c.Start;
    s->TopPercent = c.Percent;
    EXPECT_EQ(Result(s), c.Expected) << "TOP " << c.Count << (c.Percent ? " PERCENT" : "") << ", " << c.Start;
  }
}

TEST_F(SqlSelectEval, AggregatesWithoutGrouping) {
  const auto rows = Random(300, 10, 11, 1);
  Make("T", rows);
  Make("E", {});
  int64_t count = 0, sum = 0, countV = 0;
  int32_t mn = INT32_MAX, mx = INT32_MIN + 1;
  for (const TRow& r : rows) {
    ++count;
    if (r[1] != N && r[1] > 3) {
      sum += r[2];
      ++countV;
      mn = std::min(mn, r[2]);
      mx = std::max(mx, r[2]);
    }
  }
  TvxSqlSELECT* c = NewSelect();
  AddFrom(c, "T");
  AddAgg(c, vxakCount, "");
  EXPECT_EQ(Result(c), (std::vector<std::string>{std::to_string(count)}));
  EXPECT_EQ(c->ResultTable->stpGetField(0)->sfpGetName(), "COUNT()");

  TvxSqlSELECT* s = NewSelect();
  AddFrom(s, "T");
  AddAgg(s, vxakSum, "V");
  AddAgg(s, vxakMin, "V");
  AddAgg(s, vxakMax, "V");
  AddAgg(s, vxakCount, "V");
  AddWhere(s, "", "K", 4, 3);
  EXPECT_EQ(Result(s), (std::vector<std::string>{std::to_string(sum) + "," + std::to_string(mn) + "," +
                                                  std::to_string(mx) + "," + std::to_string(countV)}));

  TvxSqlSELECT* e = NewSelect();
  AddFrom(e, "E");
  AddAgg(e, vxakMax, "V");
  AddAgg(e, vxakCount, "ID");
  EXPECT_EQ(Result(e), (std::vector<std::string>{"-,0"}));

  // HAVING over the single group: COUNT(*) > 500 over 300 rows gives no row.
  TvxSqlSELECT* h = NewSelect();
  AddFrom(h, "T");
  AddAgg(h, vxakCount, "");
  AddHaving(h, vxakCount, "", 4, 500);
  EXPECT_TRUE(Result(h).empty());
}

TEST_F(SqlSelectEval, GroupByWithHavingAgainstTheModel) {
  const auto rows = Random(400, 12, 13, 1);
  Make("T", rows);
  std::map<int32_t, std::pair<int64_t, int64_t>> groups;  // k -> (count, sum of non-null V)
  for (const TRow& r : rows) {
    auto& g = groups[r[1]];
    ++g.first;
    g.second += r[2];
  }
  TvxSqlSELECT* s = NewSelect();
  AddFrom(s, "T");
  AddItem(s, "", "K");
  AddAgg(s, vxakCount, "");
  AddAgg(s, vxakSum, "V");
  AddGroup(s, "K");
  std::multiset<std::string> model;
  for (auto& [k, g] : groups) model.insert(S(k) + "," + std::to_string(g.first) + "," + std::to_string(g.second));
  EXPECT_EQ(Bag(Result(s)), model);  // NULL keys form one group

  TvxSqlSELECT* h = NewSelect();
  AddFrom(h, "T");
  AddItem(h, "", "K");
  AddAgg(h, vxakSum, "V");
  AddGroup(h, "K");
  AddHaving(h, vxakSum, "V", 4, 800);
  std::multiset<std::string> hmodel;
  for (auto& [k, g] : groups)
    if (g.second > 800) hmodel.insert(S(k) + "," + std::to_string(g.second));
  EXPECT_EQ(Bag(Result(h)), hmodel);
}

// Grouping on integer keys and DISTINCT work in memory up to
// vxSqlQueryMemoryLimit and through the intermediate tables past it: the
// same rows in the same order either way, spilling at the first row or
// half-way, and the model's groups.
TEST_F(SqlSelectEval, InMemoryGroupingAndDistinctMatchTheTablePaths) {
  const auto rows = Random(600, 9, 17, 1);
  Make("T", rows);
  struct TLimit {
    size_t Bytes;
    ~TLimit() { vxSqlQueryMemoryLimit = Bytes; }
  } restore{vxSqlQueryMemoryLimit};
  auto grouped = [&](bool twoKeys, bool having) {
    TvxSqlSELECT* s = NewSelect();
    AddFrom(s, "T");
    AddItem(s, "", "K");
    if (twoKeys) AddItem(s, "", "V");
    AddAgg(s, vxakCount, "");
    AddAgg(s, vxakSum, "V");
    AddAgg(s, vxakMin, "ID");
    AddAgg(s, vxakMax, "ID");
    AddGroup(s, "K");
    if (twoKeys) AddGroup(s, "V");
    if (having) AddHaving(s, vxakCount, "", 4, 60);
    return Result(s);
  };
  auto distinct = [&] {
    TvxSqlSELECT* s = NewSelect();
    AddFrom(s, "T");
    AddItem(s, "", "V");
    AddItem(s, "", "K");
    s->Distinct = true;
    return Result(s);
  };
  struct TGroup {
    int64_t Count = 0, Sum = 0;
    int32_t Min = INT32_MAX, Max = INT32_MIN;
  };
  std::map<int32_t, TGroup> byK;
  std::map<std::pair<int32_t, int32_t>, TGroup> byKV;
  std::set<std::string> pairs;
  for (const TRow& r : rows) {
    for (TGroup* g : {&byK[r[1]], &byKV[{r[1], r[2]}]}) {
      ++g->Count;
      g->Sum += r[2];
      g->Min = std::min(g->Min, r[0]);
      g->Max = std::max(g->Max, r[0]);
    }
    pairs.insert(S(r[2]) + "," + S(r[1]));
  }
  auto text = [](const TGroup& g) {
    return std::to_string(g.Count) + "," + std::to_string(g.Sum) + "," + std::to_string(g.Min) + "," +
           std::to_string(g.Max);
  };
  std::multiset<std::string> oneKey, oneKeyHaving, twoKeys;
  for (auto& [k, g] : byK) {
    oneKey.insert(S(k) + "," + text(g));
    if (g.Count > 60) oneKeyHaving.insert(S(k) + "," + text(g));
  }
  for (auto& [kv, g] : byKV) twoKeys.insert(S(kv.first) + "," + S(kv.second) + "," + text(g));

  const auto memoryOne = grouped(false, false), memoryTwo = grouped(true, false), memoryHaving = grouped(false, true);
  const auto memoryDistinct = distinct();
  EXPECT_EQ(Bag(memoryOne), oneKey);  // NULL keys form one group
  EXPECT_EQ(Bag(memoryTwo), twoKeys);
  EXPECT_EQ(Bag(memoryHaving), oneKeyHaving);
  EXPECT_EQ(Bag(memoryDistinct), std::multiset<std::string>(pairs.begin(), pairs.end()));
  EXPECT_TRUE(std::is_sorted(memoryOne.begin() + 1, memoryOne.end(), [](const std::string& a, const std::string& b) {
    return std::stoi(a) < std::stoi(b);
  })) << "groups come out in key order after the NULL group";
  for (size_t limit : {size_t{0}, size_t{4000}}) {
    vxSqlQueryMemoryLimit = limit;
    EXPECT_EQ(grouped(false, false), memoryOne) << "limit " << limit;
    EXPECT_EQ(grouped(true, false), memoryTwo) << "limit " << limit;
    EXPECT_EQ(grouped(false, true), memoryHaving) << "limit " << limit;
    EXPECT_EQ(distinct(), memoryDistinct) << "limit " << limit;
  }
}

TEST_F(SqlSelectEval, GroupingRefusals) {
  Make("T", {{1, 1, 1}});
  MakeTable("W", {{"ID", vxtInt32}, {"Name", vxtNullString, 10}});
  MakeTable("X", {{"ID", vxtInt32}, {"Memo", vxtBlobMemo}});
  struct Case {
    const char* what;
    std::function<void(TvxSqlSELECT*)> build;
    const char* message;
  } cases[] = {
      {"duplicate item", [&](TvxSqlSELECT* s) { AddFrom(s, "T"), AddItem(s, "", "K"), AddGroup(s, "K"), AddGroup(s, "K"); },
       "Duplicate Group by item: K"},
      {"ungrouped column", [&](TvxSqlSELECT* s) { AddFrom(s, "T"), AddItem(s, "", "V"), AddGroup(s, "K"); },
       "Error in statement: Column references must either be in aggregate functions or grouped on: \"V\""},
      {"sum of text", [&](TvxSqlSELECT* s) { AddFrom(s, "W"), AddAgg(s, vxakSum, "Name"); },
       "The SUM aggregate function requires a numeric expression as its argument."},
      {"plain column without grouping", [&](TvxSqlSELECT* s) { AddFrom(s, "T"), AddItem(s, "", "K"), AddAgg(s, vxakCount, ""); },
       "Error in statement: Column references must either be in aggregate functions or grouped on: \"K\""},
      {"large object grouped",
       [&](TvxSqlSELECT* s) { AddFrom(s, "X"), AddItem(s, "", "ID"), AddAgg(s, vxakCount, ""), AddGroup(s, "ID"), AddGroup(s, "Memo"); },
       "Not all columns specified in GROUP BY clause are sortable"},
  };
  for (const Case& c : cases) {
    TvxSqlSELECT* s = NewSelect();
    c.build(s);
    EXPECT_EQ(Raised([&] { s->GetResultTable(&ctx_, true); }), c.message) << c.what;
  }
}

// ---- joins ------------------------------------------------------------------------------------

class SqlJoinEval : public SqlSelectEval {
 protected:
  // SELECT A.ID, B.ID FROM A <kind> JOIN B ON A.K = B.K
  TvxSqlSELECT* JoinSelect(uint8_t kind) {
    TvxSqlSELECT* s = NewSelect();
    auto* ref = new TvxSqlTableRef(s);
    s->TableRefList->Add(ref);
    auto exp = std::make_unique<TvxSqlTableExp>(ref, nullptr);
    exp->Join = std::make_unique<TvxSqlJoinTableExp>(exp.get(), nullptr);
    TvxSqlJoinTableExp* j = exp->Join.get();
    j->Kind = kind;
    j->sjEnsureLeft()->SetTableName("A");
    j->sjEnsureRight()->SetTableName("B");
    j->OnCondition = std::make_unique<TvxSqlCondExp>(j);
    auto term = std::make_unique<TvxSqlCondTerm>(j->OnCondition.get());
    auto factor = std::make_unique<TvxSqlCondFactor>(term.get());
    auto cp = std::make_unique<TvxSqlCPSimple>(factor.get());
    cp->Relation = 1;
    cp->Left = ColExpr(cp.get(), "A", "K");
    cp->Right = ColExpr(cp.get(), "B", "K");
    factor->SetPredicate(std::move(cp));
    term->AddFactor(std::move(factor));
    j->OnCondition->AddTerm(std::move(term));
    ref->SetTableExp(std::move(exp));
    AddItem(s, "A", "ID");
    AddItem(s, "B", "ID");
    return s;
  }
  static std::multiset<std::string> Model(const std::vector<TRow>& a, const std::vector<TRow>& b, uint8_t kind) {
    std::multiset<std::string> out;
    std::vector<bool> ma(a.size()), mb(b.size());
    for (size_t i = 0; i < a.size(); ++i)
      for (size_t j = 0; j < b.size(); ++j)
        if (a[i][1] != N && a[i][1] == b[j][1]) {
          out.insert(S(a[i][0]) + "," + S(b[j][0]));
          ma[i] = mb[j] = true;
        }
    if (kind == 2 || kind == 4)
      for (size_t i = 0; i < a.size(); ++i)
        if (!ma[i]) out.insert(S(a[i][0]) + ",-");
    if (kind == 3 || kind == 4)
      for (size_t j = 0; j < b.size(); ++j)
        if (!mb[j]) out.insert("-," + S(b[j][0]));
    return out;
  }
};

TEST_F(SqlJoinEval, EveryJoinKindMatchesTheModel) {
  const auto a = Random(120, 15, 21, 1);
  const auto b = Random(90, 20, 22, 1001);
  Make("A", a);
  Make("B", b);
  for (uint8_t kind : {1, 2, 3, 4}) {
    TvxSqlSELECT* s = JoinSelect(kind);
    EXPECT_EQ(Bag(Result(s)), Model(a, b, kind)) << "join kind " << int(kind);
  }
}

TEST_F(SqlJoinEval, JoinColumnsAndSqlText) {
  Make("A", {{1, 1, 1}});
  Make("B", {{2, 1, 2}});
  TvxSqlSELECT* s = JoinSelect(2);
  EXPECT_EQ(Sql(*s), "SELECT A.ID, B.ID FROM (  A LEFT OUTER JOIN B ON A.K = B.K)");
  s->Bind(0, &ctx_);
  TvxSqlJoinTableExp* j = s->TableRefList->GetItem(0)->GetJoin();
  ASSERT_NE(j, nullptr);
  std::vector<std::string> names;
  for (int32_t i = 0; i < j->sjGetColumnCount(); ++i) names.push_back(j->sjGetColumnName(i));
  EXPECT_EQ(names, (std::vector<std::string>{"ID", "K", "V", "B.ID", "B.K", "B.V"}));
  EXPECT_EQ(Result(s), (std::vector<std::string>{"1,2"}));

  // USING: the common column once, first, then the others.
  TvxSqlSELECT* u = JoinSelect(1);
  TvxSqlJoinTableExp* uj = u->TableRefList->GetItem(0)->GetJoin();
  uj->OnCondition.reset();
  uj->UsingList = std::make_unique<TvxSqlUsingList>(uj);
  uj->UsingList->AddName("K");
  u->SelectionList.reset();
  AddItem(u, "", "");
  u->Bind(0, &ctx_);
  EXPECT_EQ(Columns(u)[0], "K");
  EXPECT_EQ(Result(u), (std::vector<std::string>{"1,1,1,2,2"}));
}

TEST_F(SqlJoinEval, OuterJoinReductionKeepsTheResult) {
  const auto a = Random(60, 8, 51, 1);
  const auto b = Random(40, 8, 52, 1001);
  Make("A", a);
  Make("B", b);
  // A LEFT OUTER JOIN B ON A.K = B.K WHERE B.V > 10: B's NULL rows cannot pass.
  TvxSqlSELECT* s = JoinSelect(2);
  AddWhere(s, "B", "V", 4, 10);
  EXPECT_TRUE(s->Simplify());
  TvxSqlJoinTableExp* j = s->TableRefList->GetItem(0)->GetJoin();
  ASSERT_NE(j, nullptr);
  EXPECT_EQ(j->Kind, 1);
  while (s->Simplify()) {
  }
  std::multiset<std::string> model;
  for (const TRow& x : a)
    for (const TRow& y : b)
      if (x[1] != N && x[1] == y[1] && y[2] > 10) model.insert(S(x[0]) + "," + S(y[0]));
  EXPECT_EQ(Bag(Result(s)), model);

  // A condition on the preserved side leaves the join outer.
  TvxSqlSELECT* keep = JoinSelect(2);
  AddWhere(keep, "A", "V", 4, 10);
  while (keep->Simplify()) {
  }
  ASSERT_NE(keep->TableRefList->GetItem(0)->GetJoin(), nullptr);
  EXPECT_EQ(keep->TableRefList->GetItem(0)->GetJoin()->Kind, 2);
}

// ---- set operations ---------------------------------------------------------------------------

class SqlSetOps : public SqlSelectEval {
 protected:
  void One(const std::string& name, const std::vector<int32_t>& values) {
    MakeTable(name, {{"A", vxtInt32}});
    std::vector<std::vector<TvxVariant>> rows;
    for (int32_t v : values) rows.push_back({V(v)});
    Insert(name, rows);
  }
  // SELECT A FROM left <op> [ALL] SELECT A FROM right (op 0 UNION, 1 EXCEPT, 2 INTERSECT).
  std::unique_ptr<TvxSqlTableExp> SetExp(const std::string& left, const std::string& right, int op, bool all) {
    TvxSqlSELECT* first = nullptr;
    auto exp = TvxSqlTableExp::MakeForSelect(script_.get(), first);
    exp->srnSetDatabaseProxy(proxy_.get());
    AddFrom(first, left);
    AddItem(first, "", "A");
    auto operand = std::make_unique<TvxSqlNonJoinTablePrimary>(nullptr);
    if (op == 2) {
      TvxSqlNonJoinTableTerm* term = exp->NonJoin->Term.get();
      auto p = std::make_unique<TvxSqlNonJoinTablePrimary>(term);
      p->Select = std::make_unique<TvxSqlSELECT>(p.get(), nullptr);
      AddFrom(p->Select.get(), right);
      AddItem(p->Select.get(), "", "A");
      term->AddPrimary(std::move(p), all);
    } else {
      auto term = std::make_unique<TvxSqlNonJoinTableTerm>(exp.get());
      TvxSqlNonJoinTablePrimary* p = term->sntEnsureFirst();
      p->Select = std::make_unique<TvxSqlSELECT>(p, nullptr);
      AddFrom(p->Select.get(), right);
      AddItem(p->Select.get(), "", "A");
      exp->AddTerm(std::move(term), static_cast<uint8_t>(op), all);
    }
    exp->srnSetDatabaseProxy(proxy_.get());
    return exp;
  }
  std::multiset<std::string> Run(const std::unique_ptr<TvxSqlTableExp>& e) {
    TvxSqlTableProxy* r = e->GetResultTable(&ctx_, true);
    auto v = Rows(r);
    return {v.begin(), v.end()};
  }
};

TEST_F(SqlSetOps, UnionExceptIntersectWithAndWithoutAll) {
  One("T", {1, 1, 2, N});
  One("U", {2, N, 3});
  One("X", {1});
  One("Y", {1, 1, 1});
  using M = std::multiset<std::string>;
  EXPECT_EQ(Run(SetExp("T", "U", 0, false)), (M{"-", "1", "2", "3"}));
  EXPECT_EQ(Run(SetExp("T", "U", 0, true)), (M{"-", "-", "1", "1", "2", "2", "3"}));
  EXPECT_EQ(Run(SetExp("T", "U", 1, false)), (M{"1", "1"}));  // NULL = NULL here
  EXPECT_EQ(Run(SetExp("T", "X", 1, true)), (M{"1", "2", "-"}));
  EXPECT_EQ(Run(SetExp("T", "Y", 2, false)), (M{"1"}));
  EXPECT_EQ(Run(SetExp("T", "Y", 2, true)), (M{"1", "1"}));
  EXPECT_EQ(Run(SetExp("T", "U", 2, false)), (M{"-", "2"}));
}

TEST_F(SqlSetOps, ColumnCountMismatchNamesTheExpression) {
  One("T", {1});
  MakeTable("W", {{"A", vxtInt32}, {"B", vxtInt32}});
  auto e = SetExp("T", "W", 0, false);
  TvxSqlSELECT* second = e->Terms[0]->First->Select.get();
  AddItem(second, "", "B");
  EXPECT_EQ(Raised([&] { e->GetResultTable(&ctx_, true); }),
            "Column number mismatch in UNION/EXCEPT/INTERCEPT statement:\"SELECT A FROM T UNION SELECT A, B FROM W\"");
}

// ---- sub-query services -------------------------------------------------------------------

TEST_F(SqlSelectEval, SubQueryServices) {
  Make("T", {{1, 1, 5}, {2, N, 7}, {3, 2, N}});
  auto single = [&](const std::string& col, int64_t id) {
    TvxSqlSELECT* s = NewSelect();
    AddFrom(s, "T");
    AddItem(s, "", col);
    if (id >= 0) AddWhere(s, "", "ID", 1, id);
    return s;
  };
  TvxVariant v;
  single("V", 1)->GetScalarValue(&ctx_, v);
  EXPECT_EQ(v.AsInteger(), 5);
  single("V", 9)->GetScalarValue(&ctx_, v);
  EXPECT_TRUE(v.IsNull());
  EXPECT_EQ(Raised([&] { single("V", -1)->GetScalarValue(&ctx_, v); }),
            "Scalar sub-query expected:\"SELECT V FROM T\". First two row values in sub-query result were: (5),(7)");
  TvxSqlSELECT* two = single("V", 1);
  AddItem(two, "", "ID");
  EXPECT_EQ(Raised([&] { two->GetScalarValue(&ctx_, v); }), "Single-value query expected:\"SELECT V, ID FROM T WHERE ID = 1\"");

  // ALL / ANY over (1, NULL, 2) of column K.
  TvxVariant r;
  single("K", -1)->CompareAll(&ctx_, 4, r, TvxVariant(int32_t(5)));
  EXPECT_TRUE(r.IsNull());
  single("K", -1)->CompareAll(&ctx_, 4, r, TvxVariant(int32_t(0)));
  EXPECT_FALSE(r.AsBoolean());  // the first row already fails
  single("K", 9)->CompareAll(&ctx_, 1, r, TvxVariant(int32_t(0)));
  EXPECT_TRUE(r.AsBoolean());  // empty: true
  single("K", -1)->CompareAny(&ctx_, 1, r, TvxVariant(int32_t(2)));
  EXPECT_TRUE(r.AsBoolean());
  single("K", -1)->CompareAny(&ctx_, 1, r, TvxVariant(int32_t(9)));
  EXPECT_TRUE(r.IsNull());  // no row satisfies and one is Null, wherever it stands
  single("K", 9)->CompareAny(&ctx_, 1, r, TvxVariant(int32_t(0)));
  EXPECT_FALSE(r.AsBoolean());  // empty: false

  EXPECT_TRUE(single("K", -1)->ContainsValue(&ctx_, TvxVariant(int32_t(2)), false));
  EXPECT_FALSE(single("K", -1)->ContainsValue(&ctx_, TvxVariant(int32_t(4)), false));
  EXPECT_FALSE(single("K", -1)->ContainsValue(&ctx_, TvxVariant::Null(), false));
  EXPECT_TRUE(single("K", 1)->OpenFirst(&ctx_));
  EXPECT_FALSE(single("K", 9)->OpenFirst(&ctx_));
}

// IN and EXISTS predicates whose operand is a SELECT, evaluated as part of
// the outer query's WHERE; the correlated EXISTS is evaluated per row.
TEST_F(SqlSelectEval, InAndExistsSubQueriesInWhere) {
  const auto t = Random(80, 10, 31, 1);
  const auto u = Random(30, 10, 32, 1001);
  Make("T", t);
  Make("U", u);
  auto addFactor = [](TvxSqlSELECT* s, std::unique_ptr<TvxSqlCP> cp, bool negate) {
    TvxSqlCondExp* w = s->ssEnsureWhere();
    if (w->GetTermCount() == 0) w->AddTerm(std::make_unique<TvxSqlCondTerm>(w));
    TvxSqlCondTerm* term = w->GetTerm(0);
    auto factor = std::make_unique<TvxSqlCondFactor>(term);
    factor->Not = negate ? 1 : 0;
    factor->SetPredicate(std::move(cp));
    term->AddFactor(std::move(factor));
  };
  for (bool negate : {false, true}) {
    // SELECT ID FROM T WHERE [NOT] K IN (SELECT K FROM U WHERE V > 20)
    TvxSqlSELECT* s = NewSelect();
    AddFrom(s, "T");
    AddItem(s, "", "ID");
    {
      TvxSqlCondExp* w = s->ssEnsureWhere();
      w->AddTerm(std::make_unique<TvxSqlCondTerm>(w));
      auto factor = std::make_unique<TvxSqlCondFactor>(w->GetTerm(0));
      auto cp = std::make_unique<TvxSqlCPIn>(factor.get());
      cp->Operand = ColExpr(cp.get(), "", "K");
      auto in = std::make_unique<TvxSqlInSub>(cp.get());
      auto sub = std::make_unique<TvxSqlSELECT>(in.get(), nullptr);
      AddFrom(sub.get(), "U");
      AddItem(sub.get(), "", "K");
      AddWhere(sub.get(), "", "V", 4, 20);
      in->Query = std::move(sub);
      cp->InOperand = std::move(in);
      factor->Not = negate ? 1 : 0;
      factor->SetPredicate(std::move(cp));
      w->GetTerm(0)->AddFactor(std::move(factor));
    }
    std::set<int32_t> keys;
    for (const TRow& r : u)
      if (r[2] > 20 && r[1] != N) keys.insert(r[1]);
    std::multiset<std::string> model;
    for (const TRow& r : t) {
      if (r[1] == N) continue;  // NULL IN (...) is not true, NOT of it neither
      if (keys.count(r[1]) != (negate ? 0u : 1u)) continue;
      model.insert(S(r[0]));
    }
    EXPECT_EQ(Bag(Result(s)), model) << (negate ? "NOT IN" : "IN");
  }
  // SELECT ID FROM T a WHERE EXISTS (SELECT ID FROM U b WHERE b.K = a.K)
  TvxSqlSELECT* e = NewSelect();
  AddFrom(e, "T", "a");
  AddItem(e, "a", "ID");
  auto cp = std::make_unique<TvxSqlCPExists>(nullptr);
  {
    auto sub = std::make_unique<TvxSqlSELECT>(cp.get(), nullptr);
    AddFrom(sub.get(), "U", "b");
    AddItem(sub.get(), "b", "ID");
    TvxSqlCondExp* w = sub->ssEnsureWhere();
    w->AddTerm(std::make_unique<TvxSqlCondTerm>(w));
    auto factor = std::make_unique<TvxSqlCondFactor>(w->GetTerm(0));
    auto eq = std::make_unique<TvxSqlCPSimple>(factor.get());
    eq->Relation = 1;
    eq->Left = ColExpr(eq.get(), "b", "K");
    eq->Right = ColExpr(eq.get(), "a", "K");
    factor->SetPredicate(std::move(eq));
    w->GetTerm(0)->AddFactor(std::move(factor));
    cp->Query = std::move(sub);
  }
  // The predicate is made under the factor by cloning (every node knows its parent).
  {
    TvxSqlCondExp* w = e->ssEnsureWhere();
    w->AddTerm(std::make_unique<TvxSqlCondTerm>(w));
    auto factor = std::make_unique<TvxSqlCondFactor>(w->GetTerm(0));
    factor->SetPredicate(std::unique_ptr<TvxSqlCP>(static_cast<TvxSqlCP*>(cp->Clone(factor.get()).release())));
    w->GetTerm(0)->AddFactor(std::move(factor));
  }
  std::set<int32_t> ukeys;
  for (const TRow& r : u)
    if (r[1] != N) ukeys.insert(r[1]);
  std::multiset<std::string> model;
  for (const TRow& r : t)
    if (r[1] != N && ukeys.count(r[1])) model.insert(S(r[0]));
  EXPECT_EQ(Bag(Result(e)), model);
  (void)addFactor;
}

// SUM and COUNT fed from the grouping intermediate read numbers and NULL
// flags in place for the types that allow it; the answers are the model's
// for every such type (and for one that still goes through Variants).
TEST_F(SqlSelectEval, GroupedSumAndCountOverEveryNumberType) {
  struct TType {
    const char* Name;
    uint8_t Type;
    int32_t Low;  // values from Low to Low + 40
  };
  const TType types[] = {{"I8", vxtInt8, -20},       {"I16", vxtInt16, -30000}, {"I32", vxtInt32, -2000000000},
                         {"U8", vxtByte, 200},       {"U16", vxtWord16, 65000}, {"I64", vxtInt64, -7},
                         {"DBL", vxtDouble, -3},     {"W32", vxtWord32, 5}};
  std::vector<TCol> cols{{"K", vxtInt32}};
  for (const TType& t : types) cols.push_back({t.Name, t.Type});
  MakeTable("N", cols);
  std::mt19937 g(5);
  std::vector<std::vector<TvxVariant>> rows;
  // Per key (0..6) and type: count of values and their sum.
  std::map<int32_t, std::vector<std::pair<int64_t, int64_t>>> model;
  for (int i = 0; i < 700; ++i) {
    const int32_t k = static_cast<int32_t>(g() % 7);
    auto& m = model[k];
    m.resize(std::size(types));
    std::vector<TvxVariant> row{TvxVariant(k)};
    for (size_t c = 0; c < std::size(types); ++c) {
      if (g() % 5 == 0) {
        row.push_back(TvxVariant::Null());
        continue;
      }
      const int64_t v = types[c].Low + static_cast<int64_t>(g() % 41);
      row.push_back(types[c].Type == vxtDouble ? TvxVariant(static_cast<double>(v))
                    : types[c].Type == vxtInt64 ? TvxVariant(v)
                                                : TvxVariant(static_cast<int32_t>(v)));
      ++m[c].first;
      m[c].second += v;
    }
    rows.push_back(row);
  }
  Insert("N", rows);
  for (size_t c = 0; c < std::size(types); ++c) {
    SCOPED_TRACE(types[c].Name);
    TvxSqlSELECT* s = NewSelect();
    AddFrom(s, "N");
    AddItem(s, "", "K");
    AddAgg(s, vxakCount, types[c].Name);
    AddAgg(s, vxakSum, types[c].Name);
    AddAgg(s, vxakCount, "");
    AddGroup(s, "K");
    std::vector<std::string> expected;
    for (const auto& [k, m] : model) {
      int64_t all = 0;
      for (const auto& r : rows) all += r[0].AsInt64() == k;
      expected.push_back(std::to_string(k) + "," + std::to_string(m[c].first) + "," + std::to_string(m[c].second) +
                         "," + std::to_string(all));
    }
    EXPECT_EQ(Result(s), expected);
  }
}

// MIN or MAX of one column over a table with an index on it stops at the
// first value the index order gives (NULLs skipped), and answers what the
// full scan of the same rows without index answers: ascending and
// descending indices, NULLs, a WHERE on another column, an all-NULL column
// and an empty table.
TEST_F(SqlSelectEval, MinAndMaxStopAtTheFirstValueInIndexOrder) {
  struct TTable {
    const char* Name;
    std::vector<TRow> Rows;
  };
  std::vector<TRow> allNull;
  for (int i = 1; i <= 20; ++i) allNull.push_back({i, N, i});
  const TTable tables[] = {{"R", Random(400, 60, 29, 1)}, {"A", allNull}, {"E", {}}};
  for (const TTable& t : tables) {
    const std::string plain = std::string(t.Name) + "P", up = std::string(t.Name) + "U",
                      down = std::string(t.Name) + "D";
    Make(plain, t.Rows);
    Make(up, t.Rows, {1, 0, -1, 1, 0, -1});
    Make(down, t.Rows, {1, 0, -1, 1, 1, -1});
    for (uint8_t kind : {uint8_t{vxakMin}, uint8_t{vxakMax}})
      for (bool where : {false, true}) {
        auto run = [&](const std::string& table) {
          TvxSqlSELECT* q = NewSelect();
          AddFrom(q, table);
          AddAgg(q, kind, "K");
          if (where) AddWhere(q, "", "V", 4, 20);
          return Result(q);
        };
        const auto scanned = run(plain);
        SCOPED_TRACE(std::string(t.Name) + (kind == vxakMin ? " MIN" : " MAX") + (where ? " WHERE" : ""));
        EXPECT_EQ(run(up), scanned);
        EXPECT_EQ(run(down), scanned);
        if (!where) {
          int32_t best = N;
          for (const TRow& r : t.Rows)
            if (r[1] != N && (best == N || (kind == vxakMin ? r[1] < best : r[1] > best))) best = r[1];
          EXPECT_EQ(scanned, std::vector<std::string>{S(best)});
        }
      }
  }

  // The log shows the index chosen for the order, and one row fed.
  Make("L", {{1, 5, 1}, {2, 3, 2}, {3, 9, 3}, {4, 1, 4}}, {1, 0, -1, 1, 0, -1});
  script_->sbSetLogging(true);
  for (uint8_t kind : {uint8_t{vxakMin}, uint8_t{vxakMax}}) {
    script_->Log->clear();
    TvxSqlSELECT* q = NewSelect();
    AddFrom(q, "L");
    AddAgg(q, kind, "K");
    EXPECT_EQ(Result(q), std::vector<std::string>{kind == vxakMin ? "1" : "9"});
    std::vector<std::string> lines;
    for (const std::string& l : *script_->Log) lines.push_back(l.substr(std::min(l.find_first_not_of(' '), l.size())));
    auto has = [&](const std::string& prefix) {
      return std::any_of(lines.begin(), lines.end(), [&](const std::string& l) { return l.rfind(prefix, 0) == 0; });
    };
    EXPECT_TRUE(has("Looking for index that matches requested output order"));
    EXPECT_TRUE(has(kind == vxakMin ? "Match! :" : "Reverse match! :"));
    EXPECT_TRUE(has("Rows written: 1"));
  }
}

namespace {
TvxSqlOrderItem* AddOrder(TvxSqlSELECT* s, const std::string& table, const std::string& column, bool desc = false,
                          uint8_t nulls = vxnoNullsFirst, int32_t position = 0) {
  auto* item = new TvxSqlOrderItem(s);
  if (!column.empty()) {
    item->Column = std::make_unique<TvxSqlOrderColumn>(item);
    item->Column->Table.Set(table);
    item->Column->Column.Set(column);
  }
  item->Position = position;
  item->Desc = desc;
  item->NullOrder = nulls;
  s->ssEnsureOrderList()->Add(item);
  return item;
}
}  // namespace

// DISTINCT and GROUP BY with only COUNT walk the distinct keys of an index
// led by their columns (the log names the index, no row is read) and
// answer what the sorted paths answer over the same rows without index:
// NULLs, duplicates, one and two key columns, TOP with ORDER BY, COUNT of
// the first grouping column. A descending index, a WHERE, an aggregate that
// needs the rows and a column outside the key keep the sorted paths.
TEST_F(SqlSelectEval, DistinctAndCountingGroupsWalkTheIndexKeys) {
  const auto rows = Random(700, 12, 53, 1);
  Make("P", rows);
  Make("I", rows, {1, 0, -1, 1, 0, 2, 0, -1});  // (K, V)
  Make("D", rows, {1, 0, -1, 1, 1, 2, 1, -1});  // (K DESC, V DESC)
  script_->sbSetLogging(true);
  script_->sbSetVerbose(true);
  struct TCase {
    const char* What;
    std::function<void(TvxSqlSELECT*)> Build;
    bool Walks;  // over I
  };
  const TCase cases[] = {
      {"DISTINCT K", [&](TvxSqlSELECT* s) { AddItem(s, "", "K"), s->Distinct = true; }, true},
      {"DISTINCT K, V", [&](TvxSqlSELECT* s) { AddItem(s, "", "K"), AddItem(s, "", "V"), s->Distinct = true; }, true},
      {"DISTINCT V, K", [&](TvxSqlSELECT* s) { AddItem(s, "", "V"), AddItem(s, "", "K"), s->Distinct = true; }, false},
      {"DISTINCT TOP 4 K ORDER BY K DESC",
       [&](TvxSqlSELECT* s) {
         AddItem(s, "", "K"), s->Distinct = true, s->TopCount = 4;
         AddOrder(s, "", "K", true);
       },
       true},
      {"DISTINCT K WHERE V > 20",
       [&](TvxSqlSELECT* s) { AddItem(s, "", "K"), s->Distinct = true, AddWhere(s, "", "V", 4, 20); }, false},
      {"K, COUNT(*) GROUP BY K", [&](TvxSqlSELECT* s) { AddItem(s, "", "K"), AddAgg(s, vxakCount, ""), AddGroup(s, "K"); },
       true},
      {"COUNT(*), COUNT(K), K GROUP BY K",
       [&](TvxSqlSELECT* s) {
         AddAgg(s, vxakCount, ""), AddAgg(s, vxakCount, "K"), AddItem(s, "", "K"), AddGroup(s, "K");
       },
       true},
      {"K, V, COUNT(K) GROUP BY K, V",
       [&](TvxSqlSELECT* s) {
         AddItem(s, "", "K"), AddItem(s, "", "V"), AddAgg(s, vxakCount, "K"), AddGroup(s, "K"), AddGroup(s, "V");
       },
       true},
      {"COUNT(*) GROUP BY K, V ORDER BY 1 DESC TOP 5",
       [&](TvxSqlSELECT* s) {
         AddAgg(s, vxakCount, ""), AddGroup(s, "K"), AddGroup(s, "V"), s->TopCount = 5;
         AddOrder(s, "", "", true, vxnoNullsFirst, 1);
       },
       true},
      {"K, COUNT(V) GROUP BY K", [&](TvxSqlSELECT* s) { AddItem(s, "", "K"), AddAgg(s, vxakCount, "V"), AddGroup(s, "K"); },
       false},
      {"K, SUM(V) GROUP BY K", [&](TvxSqlSELECT* s) { AddItem(s, "", "K"), AddAgg(s, vxakSum, "V"), AddGroup(s, "K"); },
       false},
      {"K, COUNT(*) GROUP BY K HAVING COUNT(*) > 50",
       [&](TvxSqlSELECT* s) {
         AddItem(s, "", "K"), AddAgg(s, vxakCount, ""), AddGroup(s, "K"), AddHaving(s, vxakCount, "", 4, 50);
       },
       false},
      {"V, COUNT(*) GROUP BY V", [&](TvxSqlSELECT* s) { AddItem(s, "", "V"), AddAgg(s, vxakCount, ""), AddGroup(s, "V"); },
       false},
  };
  auto run = [&](const std::string& table, const TCase& c, bool& walked, bool& rowsRead) {
    script_->Log->clear();
    TvxSqlSELECT* s = NewSelect();
    AddFrom(s, table);
    c.Build(s);
    const auto result = Result(s);
    walked = rowsRead = false;
    for (const std::string& l : *script_->Log) {
      const std::string line = l.substr(std::min(l.find_first_not_of(' '), l.size()));
      walked = walked || line.rfind("Using index \"", 0) == 0;
      rowsRead = rowsRead || line.rfind("Rows written:", 0) == 0;
    }
    return result;
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.What);
    bool walked = false, rowsRead = false;
    const auto sorted = run("P", c, walked, rowsRead);
    EXPECT_FALSE(walked);
    EXPECT_EQ(run("I", c, walked, rowsRead), sorted);
    EXPECT_EQ(walked, c.Walks);
    EXPECT_EQ(rowsRead, !c.Walks) << "the row builder ran";
    EXPECT_EQ(run("D", c, walked, rowsRead), sorted);
    EXPECT_FALSE(walked);
  }
  // The model of the first case: the distinct K values, NULL first.
  std::set<int32_t> keys;
  for (const TRow& r : rows) keys.insert(r[1]);
  std::vector<std::string> model;
  for (int32_t k : keys) model.push_back(S(k));
  bool walked = false, rowsRead = false;
  EXPECT_EQ(run("I", cases[0], walked, rowsRead), model);
  // A column grouped twice is refused over the index as without it.
  TvxSqlSELECT* twice = NewSelect();
  AddFrom(twice, "I");
  AddItem(twice, "", "K");
  AddAgg(twice, vxakCount, "");
  AddGroup(twice, "K");
  AddGroup(twice, "K");
  EXPECT_EQ(Raised([&] { twice->GetResultTable(&ctx_, true); }), "Duplicate Group by item: K");
}

TEST_F(SqlSelectEval, OrderByAgainstTheModel) {
  const auto rows = Random(200, 15, 41, 1);
  Make("T", rows);
  for (bool desc : {false, true})
    for (uint8_t nulls : {vxnoNullsFirst, vxnoNullsLast}) {
      // SELECT ID FROM T ORDER BY K [DESC] NULLS ..., ID: K is not selected
      // and becomes a hidden column.
      TvxSqlSELECT* s = NewSelect();
      AddFrom(s, "T");
      AddItem(s, "", "ID");
      AddOrder(s, "", "K", desc, nulls);
      AddOrder(s, "", "ID");
      auto model = rows;
      std::stable_sort(model.begin(), model.end(), [&](const TRow& a, const TRow& b) {
        if (a[1] != b[1]) {
          if (a[1] == N) return nulls == vxnoNullsFirst;
          if (b[1] == N) return nulls != vxnoNullsFirst;
          return desc ? a[1] > b[1] : a[1] < b[1];
        }
        return a[0] < b[0];
      });
      std::vector<std::string> expected;
      for (const TRow& r : model) expected.push_back(S(r[0]));
      EXPECT_EQ(Result(s), expected) << "desc " << desc << " nulls " << int(nulls);
      EXPECT_EQ(s->ResultTable->stpCountVisibleFields(), 1);
    }
}

// SELECT ID FROM T ORDER BY K alone: rows of equal K come in the order the
// scan read them (the order they were inserted), NULLs first or last, in
// either direction, against a stable sort of the rows. Row counts around
// the sizes where the in-memory sort changes its way (a few insertions,
// the small radix sort, the radix sort over word entries), and keys whose
// codes differ in a few low bits, in a few bits above zero bits, or in
// more bits than the small radix sort takes.
TEST_F(SqlSelectEval, OrderByOneKeyKeepsTiesInScanOrder) {
  int table = 0;
  for (int count : {1, 2, 15, 16, 511, 512, 513})
    for (int32_t spread : {1, 8, 1000, 100000, 300000000}) {
      std::mt19937 g(static_cast<uint32_t>(count * 7 + spread % 97));
      std::vector<TRow> rows;
      for (int i = 0; i < count; ++i) {
        const int k = static_cast<int>(g() % 8);  // 7: NULL
        rows.push_back({i + 1, k == 7 ? N : (k - 3) * spread, 0});
      }
      const std::string name = "S" + std::to_string(table++);
      Make(name, rows);
      for (bool desc : {false, true})
        for (uint8_t nulls : {vxnoNullsFirst, vxnoNullsLast}) {
          TvxSqlSELECT* s = NewSelect();
          AddFrom(s, name);
          AddItem(s, "", "ID");
          AddOrder(s, "", "K", desc, nulls);
          auto model = rows;
          std::stable_sort(model.begin(), model.end(), [&](const TRow& a, const TRow& b) {
            if (a[1] == N || b[1] == N) return a[1] != b[1] && (a[1] == N) == (nulls == vxnoNullsFirst);
            return desc ? a[1] > b[1] : a[1] < b[1];
          });
          std::vector<std::string> expected;
          for (const TRow& r : model) expected.push_back(S(r[0]));
          EXPECT_EQ(Result(s), expected) << count << " rows, spread " << spread << ", desc " << desc << ", nulls "
                                         << int(nulls);
        }
    }
}

// The ordered copy keeps record images in memory up to the limit and
// positions on each record past it: the same order either way.
TEST_F(SqlSelectEval, OrderedCopyWithAndWithoutRecordImages) {
  const auto rows = Random(300, 12, 43, 1);
  Make("T", rows);
  struct TLimit {
    size_t Bytes;
    ~TLimit() { vxSqlQueryMemoryLimit = Bytes; }
  } restore{vxSqlQueryMemoryLimit};
  auto ordered = [&] {
    TvxSqlSELECT* s = NewSelect();
    AddFrom(s, "T");
    AddItem(s, "", "ID");
    AddItem(s, "", "V");
    AddOrder(s, "", "V", true, vxnoNullsLast);
    AddOrder(s, "", "K", false, vxnoNullsFirst);
    return Result(s);
  };
  auto model = rows;
  std::stable_sort(model.begin(), model.end(), [](const TRow& a, const TRow& b) {
    if (a[2] != b[2]) return a[2] > b[2];
    if (a[1] != b[1]) return a[1] == N || (b[1] != N && a[1] < b[1]);
    return false;
  });
  std::vector<std::string> expected;
  for (const TRow& r : model) expected.push_back(S(r[0]) + "," + S(r[2]));
  const auto inMemory = ordered();
  // Rows equal in V and K may come in either order: compare the keys' order
  // with the model and the full rows between the two paths.
  auto keysOf = [&](const std::vector<std::string>& v) {
    std::vector<std::string> out;
    for (const std::string& r : v) out.push_back(r.substr(r.find(',')));
    return out;
  };
  EXPECT_EQ(keysOf(inMemory), keysOf(expected));
  EXPECT_EQ(Bag(inMemory), Bag(expected));
  for (size_t limit : {size_t{0}, size_t{1000}}) {
    vxSqlQueryMemoryLimit = limit;
    EXPECT_EQ(ordered(), inMemory) << "limit " << limit;
  }
}

TEST_F(SqlSelectEval, OrderByWithTopPositionsAndRefusals) {
  Make("T", {{1, 5, 1}, {2, 3, 2}, {3, 9, 3}, {4, 1, 4}, {5, 7, 5}});
  // TOP 2, 2 after the sort: the rows ranked 2 and 3 by K DESC (7, 5).
  TvxSqlSELECT* s = NewSelect();
  AddFrom(s, "T");
  AddItem(s, "", "K");
  AddOrder(s, "", "", true, vxnoNullsFirst, 1);
  s->TopCount = 2;
  s->TopStart = 2;
  EXPECT_EQ(Result(s), (std::vector<std::string>{"7", "5"}));

  TvxSqlSELECT* bad = NewSelect();
  AddFrom(bad, "T");
  AddItem(bad, "", "K");
  AddItem(bad, "", "V");
  AddOrder(bad, "", "", false, vxnoNullsFirst, 3);
  EXPECT_EQ(Raised([&] { Result(bad); }), "Column index in ORDER BY out of range: 3");

  TvxSqlSELECT* d = NewSelect();
  AddFrom(d, "T");
  AddItem(d, "", "K");
  AddOrder(d, "", "V");
  d->Distinct = true;
  EXPECT_EQ(Raised([&] { Result(d); }), "For DISTINCT queries, ORDER BY can list only items present in the selection list");

  // A grouped result is ordered too: SELECT K, COUNT(*) ... GROUP BY K ORDER BY K DESC.
  TvxSqlSELECT* g = NewSelect();
  AddFrom(g, "T");
  AddItem(g, "", "K");
  AddAgg(g, vxakCount, "");
  AddGroup(g, "K");
  AddOrder(g, "", "K", true);
  EXPECT_EQ(Result(g), (std::vector<std::string>{"9,1", "7,1", "5,1", "3,1", "1,1"}));
}

TEST_F(SqlSelectEval, InOverASubQueryIsFlattenedIntoAJoin) {
  const auto t = Random(60, 10, 61, 1);
  const auto u = Random(40, 10, 62, 1001);  // duplicate keys: rows of T must come once
  Make("T", t);
  Make("U", u);
  auto build = [&](const std::string& alias) {
    TvxSqlSELECT* s = NewSelect();
    AddFrom(s, "T", alias);
    AddItem(s, alias.empty() ? "T" : alias, "ID");
    TvxSqlCondExp* w = s->ssEnsureWhere();
    w->AddTerm(std::make_unique<TvxSqlCondTerm>(w));
    auto factor = std::make_unique<TvxSqlCondFactor>(w->GetTerm(0));
    auto cp = std::make_unique<TvxSqlCPIn>(factor.get());
    cp->Operand = ColExpr(cp.get(), alias.empty() ? "T" : alias, "K");
    auto in = std::make_unique<TvxSqlInSub>(cp.get());
    auto sub = std::make_unique<TvxSqlSELECT>(in.get(), nullptr);
    AddFrom(sub.get(), "U");
    AddItem(sub.get(), "U", "K");
    in->Query = std::move(sub);
    cp->InOperand = std::move(in);
    factor->SetPredicate(std::move(cp));
    w->GetTerm(0)->AddFactor(std::move(factor));
    return s;
  };
  std::set<int32_t> keys;
  for (const TRow& r : u)
    if (r[1] != N) keys.insert(r[1]);
  std::multiset<std::string> model;
  for (const TRow& r : t)
    if (r[1] != N && keys.count(r[1])) model.insert(S(r[0]));

  TvxSqlSELECT* o = build("o");
  int rewrites = 0;
  while (o->Simplify()) ++rewrites;
  EXPECT_GE(rewrites, 1);
  EXPECT_NE(Sql(*o).find("flattened_in_table_1"), std::string::npos) << Sql(*o);
  EXPECT_EQ(Bag(Result(o)), model);

  // Without a correlation name the query is not flattened.
  TvxSqlSELECT* plain = build("");
  while (plain->Simplify()) {
  }
  EXPECT_EQ(Sql(*plain).find("flattened_in_table_"), std::string::npos);
  EXPECT_EQ(Bag(Result(plain)), model);
}

// A live request is satisfied with a clone of the base table's cursor
// only for the whole table without WHERE, limits or grouping, and with an
// index that delivers ORDER BY; every other request gets a copy.
TEST_F(SqlSelectEval, LiveRequests) {
  Make("T", {{1, 5, 1}, {2, 3, 2}, {3, 9, 3}}, {1, 0, -1, 1, 0, -1});
  struct Case {
    const char* what;
    std::function<void(TvxSqlSELECT*)> build;
    uint8_t live;
  } cases[] = {
      {"whole table", [](TvxSqlSELECT*) {}, 1},
      {"ordered by the index", [](TvxSqlSELECT* s) { AddOrder(s, "", "K"); }, 1},
      {"ordered against the index", [](TvxSqlSELECT* s) { AddOrder(s, "", "K", true); }, 0},
      {"TOP", [](TvxSqlSELECT* s) { s->TopCount = 2; }, 0},
      {"DISTINCT", [](TvxSqlSELECT* s) { s->Distinct = true; }, 0},
      {"WHERE", [](TvxSqlSELECT* s) { AddWhere(s, "", "K", 4, 3); }, 0},
  };
  for (const Case& c : cases) {
    TvxSqlSELECT* s = NewSelect();
    AddFrom(s, "T");
    AddItem(s, "", "");
    c.build(s);
    uint8_t live = 1;
    TvxAbstractCursor* cursor = nullptr;
    int32_t read = 0, affected = 0;
    ASSERT_EQ(s->Execute(&ctx_, live, cursor, read, affected), 0) << c.what;
    EXPECT_EQ(live, c.live) << c.what;
    ASSERT_NE(cursor, nullptr) << c.what;
    uint32_t count = 0;
    EXPECT_EQ(cursor->GetRecordCount(count), 0);
    EXPECT_EQ(count, std::string(c.what) == "TOP" ? 2u : std::string(c.what) == "WHERE" ? 2u : 3u) << c.what;
    cursor->Free();
  }
}

// SELECT SYSTEM_ROW#, ID FROM T ORDER BY ID DESC numbers the rows in their final order.
TEST_F(SqlSelectEval, SystemRowNumbersTheFinalOrder) {
  Make("T", {{1, 0, 0}, {2, 0, 0}, {3, 0, 0}});
  TvxSqlSELECT* s = NewSelect();
  AddFrom(s, "T");
  auto* item = new TvxSqlSelection(s);
  auto e = std::make_unique<TvxSqlSimpleExpression>(item);
  auto* t = e->AddTerm(std::make_unique<TvxSqlTerm>(e.get()));
  auto* f = static_cast<TvxSqlFacFunc*>(t->AddFactor(std::make_unique<TvxSqlFacFunc>(t)));
  f->SetOperand(std::make_unique<TvxSqlsfSystemRow>(f));
  item->SetExpression(std::move(e));
  s->ssEnsureSelectionList()->Add(item);
  AddItem(s, "", "ID");
  AddOrder(s, "", "ID", true);
  EXPECT_EQ(Result(s), (std::vector<std::string>{"1,3", "2,2", "3,1"}));
}

TEST_F(SqlSelectEval, ExecuteHandsOutTheResultCursor) {
  Make("T", {{1, 1, 5}, {2, 2, 7}});
  TvxSqlSELECT* s = NewSelect();
  AddFrom(s, "T");
  AddItem(s, "", "ID");
  uint8_t live = 0;  // a copy asked for (a live one would map T's own cursor)
  TvxAbstractCursor* cursor = nullptr;
  int32_t read = 0, affected = -7;
  EXPECT_EQ(s->Execute(&ctx_, live, cursor, read, affected), 0);
  EXPECT_EQ(live, 0);  // the result is a copy
  EXPECT_EQ(affected, -7);
  ASSERT_NE(cursor, nullptr);
  uint32_t count = 0;
  EXPECT_EQ(cursor->GetRecordCount(count), 0);
  EXPECT_EQ(count, 2u);
  cursor->Free();
}

}  // namespace
