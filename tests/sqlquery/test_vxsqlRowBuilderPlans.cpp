// The row builder's plans over row ranges: one random fixture built twice
// (with indices and without), a table of conditions over one and two
// tables whose results must agree between the planned index paths, the
// plain nested loop over the unindexed copy, the hash and merge joins and,
// for integer conditions, a brute-force model; and the optimiser log lines
// of the chosen access paths.
#include <algorithm>
#include <optional>
#include <random>
#include <set>

#include "../sqlexpr/sqlcond_test_util.h"
#include "sqlquery_test_util.h"
#include "vxsqlBaseScript.h"
#include "vxsqlRowBuilder.h"
#include "vxsqlRowRange.h"

namespace {

using condtest::And;
using condtest::Cmp;
using condtest::Factor;
using condtest::In;
using condtest::Is;
using condtest::Like;
using condtest::Or;
using condtest::QCol;
using exprtest::Int;
using exprtest::Null;
using exprtest::Str;

constexpr int32_t N = INT32_MIN;  // NULL in the integer columns

struct TRow {
  int32_t Id, K, V;
  std::optional<std::u16string> S;
};
using TResult = std::multiset<std::string>;
using TCond = std::function<condtest::TOr()>;
using TModel = std::function<bool(const TRow& a, const TRow* b)>;

struct TKeyField {
  int Field;  // 0 ID, 1 K, 2 V, 3 S
  bool Ascending = true;
  bool IgnoreCase = false;
};
struct TIndex {
  const char* Name;
  std::vector<TKeyField> Fields;
};

class SqlRowBuilderPlans : public querytest::QueryFixture {
 protected:
  static std::vector<TRow> Random(int count, uint32_t seed, int idBase) {
    static const char16_t* texts[] = {u"ab", u"AB", u"Ab", u"abc", u"b", u"B", u"ba", u"c"};
    std::mt19937 g(seed);
    std::vector<TRow> rows;
    for (int i = 0; i < count; ++i) {
      TRow r{idBase + i, static_cast<int32_t>(g() % 16), static_cast<int32_t>(g() % 7), std::nullopt};
      if (r.K == 15) r.K = N;
      if (r.V == 6) r.V = N;
      const uint32_t t = g() % 9;
      if (t < 8) r.S = texts[t];
      rows.push_back(r);
    }
    return rows;
  }

  TvxSqlTableProxy* MakeTable(const std::string& name, const std::vector<TRow>& rows,
                              const std::vector<TIndex>& indices) {
    auto d = std::make_unique<TvxDataDictionary>();
    auto* fields = d->GetFieldsDescriptor();
    fields->AddField("ID", "", vxtInt32, 0, 0, false);
    fields->AddField("K", "", vxtInt32, 0, 0, false);
    fields->AddField("V", "", vxtInt32, 0, 0, false);
    fields->AddField("S", "", vxtNullString, 8, 0, false);
    for (const TIndex& ix : indices) {
      auto* key = static_cast<TvxCompKeyDescriptor*>(
          d->GetIndicesDescriptor()->AddIndex(ix.Name, 0, nullptr, nullptr, "", vxDupAllowed)->GetKeyDescriptor());
      for (const TKeyField& f : ix.Fields) {
        TvxKeyFieldDescriptor* kf =
            f.Field == 3 ? key->AddKeyField(3, TvxKeyFieldDescriptor::TClass::Of<TvxTextKeyFieldDescriptor>())
                         : key->AddKeyField(f.Field);
        kf->SetAscending(f.Ascending);
        if (f.IgnoreCase) static_cast<TvxTextKeyFieldDescriptor*>(kf)->SetIgnoreCase(true);
      }
    }
    EXPECT_EQ(database_->CreateTable(false, name, "", d.get(), 0, false), 0) << vxtest::PendingText();
    TvxAbstractCursor* c = nullptr;
    EXPECT_EQ(database_->OpenTable(c, name, "", TvxServerOpenMode::ReadWrite, TvxServerShareMode::Shared, 10000, false),
              0)
        << vxtest::PendingText();
    auto t = std::make_unique<TvxSqlTableProxy>(nullptr, "", name, static_cast<TvxServerBaseCursor*>(c), proxy_.get());
    auto set = [&](int field, const TvxVariant& v) {
      static_cast<TvxSqlTableFieldProxy*>(t->stpGetField(field))->SetValue(v, false, true);
    };
    for (const TRow& r : rows) {
      t->InitRecord();
      set(0, TvxVariant(r.Id));
      set(1, r.K == N ? TvxVariant::Null() : TvxVariant(r.K));
      set(2, r.V == N ? TvxVariant::Null() : TvxVariant(r.V));
      set(3, r.S ? TvxVariant(*r.S) : TvxVariant::Null());
      EXPECT_EQ(t->InsertRecord(false), 0);
    }
    tables_.push_back(std::move(t));
    return tables_.back().get();
  }

  void SetUp() override {
    querytest::QueryFixture::SetUp();
    a_ = Random(120, 31, 1);
    b_ = Random(150, 32, 1001);
    a1_ = MakeTable("A1", a_, {{"ixAK", {{1}}}, {"ixAKV", {{1}, {2}}}, {"ixAS", {{3}}}});
    b1_ = MakeTable("B1", b_, {{"ixBK", {{1}}}, {"ixBSI", {{3, true, true}}}, {"ixBVD", {{2, false}}}});
    a2_ = MakeTable("A2", a_, {});
    b2_ = MakeTable("B2", b_, {});
  }

  // One build of the condition over the tables (named "A" and "B" in the
  // condition): the combinations as "a-id/b-id" ("-" for a NULL row).
  TResult Build(const TCond& condition, TvxSqlTableProxy* a, TvxSqlTableProxy* b, bool optimise, bool subQuery,
                uint8_t kind, TvxSqlBlock* log = nullptr, int64_t* visited = nullptr,
                const std::function<void(TvxSqlRowBuilder&)>& inspect = nullptr) {
    stmt_->Tables.clear();
    stmt_->Tables["A"] = a;
    if (b) stmt_->Tables["B"] = b;
    auto cond = condtest::Cond(stmt_.get(), condition());
    TvxSqlRowBuilder builder(&ctx_, nullptr, nullptr, proxy_.get(), log, cond.get(), 0, subQuery);
    builder.AddTable(a);
    if (b) builder.AddTable(b);
    TResult out;
    int32_t count = 0;
    builder.Execute(&ctx_, optimise, [&](void*) {
      std::string s;
      for (int32_t i = 0; i < builder.GetTableCount(); ++i) {
        TvxSqlTableProxy* t = builder.GetTable(i);
        s += (i ? "/" : "") + Text(Get(t, "ID"));
      }
      out.insert(s);
      return true;
    }, kind, nullptr, count);
    if (visited) *visited = builder.GetRowsVisited();
    if (inspect) inspect(builder);
    return out;
  }

  TResult Model(const TModel& m, bool twoTables, uint8_t kind) const {
    TResult out;
    if (!twoTables) {
      for (const TRow& r : a_)
        if (m(r, nullptr)) out.insert(std::to_string(r.Id));
      return out;
    }
    std::vector<bool> ma(a_.size()), mb(b_.size());
    for (size_t i = 0; i < a_.size(); ++i)
      for (size_t j = 0; j < b_.size(); ++j)
        if (m(a_[i], &b_[j])) {
          out.insert(std::to_string(a_[i].Id) + "/" + std::to_string(b_[j].Id));
          ma[i] = mb[j] = true;
        }
    if (kind == vxojLeft)
      for (size_t i = 0; i < a_.size(); ++i)
        if (!ma[i]) out.insert(std::to_string(a_[i].Id) + "/-");
    if (kind == vxojRight)
      for (size_t j = 0; j < b_.size(); ++j)
        if (!mb[j]) out.insert("-/" + std::to_string(b_[j].Id));
    return out;
  }

  static std::vector<std::string> Lines(const TvxSqlBlock& block) {
    std::vector<std::string> out;
    for (auto& l : *block.Log) {
      const size_t p = l.find_first_not_of(' ');
      out.push_back(p == std::string::npos ? "" : l.substr(p));
    }
    return out;
  }
  static bool Has(const std::vector<std::string>& lines, const std::string& line) {
    return std::find(lines.begin(), lines.end(), line) != lines.end();
  }

  std::vector<TRow> a_, b_;
  TvxSqlTableProxy *a1_ = nullptr, *b1_ = nullptr, *a2_ = nullptr, *b2_ = nullptr;
  TvxSqlContext ctx_{nullptr, 0};
};

auto K(const char* t) { return QCol(t, "K"); }
auto V(const char* t) { return QCol(t, "V"); }
auto S(const char* t) { return QCol(t, "S"); }
bool Eq(int32_t x, int32_t y) { return x != N && y != N && x == y; }

struct TCase {
  const char* Name;
  bool TwoTables;
  TCond Condition;
  TModel Model;                   // nil: the unindexed nested loop is the reference
  std::vector<uint8_t> Kinds = {vxojNone};
  bool Planned = true;            // the indexed build is expected to use a key relation
};

const std::vector<TCase>& Cases() {
  static const std::vector<TCase> cases = {
      {"K = 7", false, [] { return Or(And(Factor(Cmp(K("A"), vxsrEqual, Int(7))))); },
       [](const TRow& a, const TRow*) { return Eq(a.K, 7); }},
      {"K = 3 AND V > 2", false,
       [] { return Or(And(Factor(Cmp(K("A"), vxsrEqual, Int(3))), Factor(Cmp(V("A"), vxsrGreater, Int(2))))); },
       [](const TRow& a, const TRow*) { return Eq(a.K, 3) && a.V != N && a.V > 2; }},
      {"K = 3 AND 1 <= V AND V < 4", false,
       [] {
         return Or(And(Factor(Cmp(K("A"), vxsrEqual, Int(3))), Factor(Cmp(Int(1), vxsrLessEqual, V("A"))),
                       Factor(Cmp(V("A"), vxsrLess, Int(4)))));
       },
       [](const TRow& a, const TRow*) { return Eq(a.K, 3) && a.V != N && a.V >= 1 && a.V < 4; }},
      {"K > 5 AND K <= 9", false,
       [] { return Or(And(Factor(Cmp(K("A"), vxsrGreater, Int(5))), Factor(Cmp(K("A"), vxsrLessEqual, Int(9))))); },
       [](const TRow& a, const TRow*) { return a.K != N && a.K > 5 && a.K <= 9; }},
      {"K IN (1, 4, 4, NULL)", false, [] { return Or(And(Factor(In(K("A"), false, Int(1), Int(4), Int(4), Null())))); },
       [](const TRow& a, const TRow*) { return Eq(a.K, 1) || Eq(a.K, 4); }},
      {"K IS NULL", false, [] { return Or(And(Factor(Is(K("A"), 0)))); },
       [](const TRow& a, const TRow*) { return a.K == N; }},
      {"K = 2 OR V = 5 AND K < 4", false,
       [] {
         return Or(And(Factor(Cmp(K("A"), vxsrEqual, Int(2)))),
                   And(Factor(Cmp(V("A"), vxsrEqual, Int(5))), Factor(Cmp(K("A"), vxsrLess, Int(4)))));
       },
       [](const TRow& a, const TRow*) { return Eq(a.K, 2) || (Eq(a.V, 5) && a.K != N && a.K < 4); }},
      {"K = 300", false, [] { return Or(And(Factor(Cmp(K("A"), vxsrEqual, Int(300))))); },
       [](const TRow&, const TRow*) { return false; }},
      // Text keys: the condition's own compare is the reference.
      {"S = 'ab'", false, [] { return Or(And(Factor(Cmp(S("A"), vxsrEqual, Str(u"ab"))))); }, nullptr},
      {"S = 'ab ' (trailing blank)", false, [] { return Or(And(Factor(Cmp(S("A"), vxsrEqual, Str(u"ab "))))); },
       nullptr},
      {"S > 'b'", false, [] { return Or(And(Factor(Cmp(S("A"), vxsrGreater, Str(u"b"))))); }, nullptr},
      {"'Ab' <= S AND S < 'b'", false,
       [] { return Or(And(Factor(Cmp(Str(u"Ab"), vxsrLessEqual, S("A"))), Factor(Cmp(S("A"), vxsrLess, Str(u"b"))))); },
       nullptr},
      {"S LIKE 'a%'", false, [] { return Or(And(Factor(Like(S("A"), Str(u"a%"))))); }, nullptr},
      {"S IN ('ab', 'B', 'ab')", false, [] { return Or(And(Factor(In(S("A"), false, Str(u"ab"), Str(u"B"), Str(u"ab"))))); },
       nullptr},
      {"S IS NULL", false, [] { return Or(And(Factor(Is(S("A"), 0)))); }, nullptr},
      // Two tables.
      {"A.K = B.K", true, [] { return Or(And(Factor(Cmp(K("A"), vxsrEqual, K("B"))))); },
       [](const TRow& a, const TRow* b) { return Eq(a.K, b->K); }, {vxojNone, vxojLeft, vxojRight}},
      {"A.K = B.K AND A.V = B.V", true,
       [] { return Or(And(Factor(Cmp(K("A"), vxsrEqual, K("B"))), Factor(Cmp(V("A"), vxsrEqual, V("B"))))); },
       [](const TRow& a, const TRow* b) { return Eq(a.K, b->K) && Eq(a.V, b->V); }, {vxojNone, vxojLeft}},
      {"A.K = B.K AND B.V < 3", true,
       [] { return Or(And(Factor(Cmp(K("A"), vxsrEqual, K("B"))), Factor(Cmp(V("B"), vxsrLess, Int(3))))); },
       [](const TRow& a, const TRow* b) { return Eq(a.K, b->K) && b->V != N && b->V < 3; }, {vxojNone, vxojLeft}},
      {"A.K = B.K AND A.V > 2", true,
       [] { return Or(And(Factor(Cmp(K("A"), vxsrEqual, K("B"))), Factor(Cmp(V("A"), vxsrGreater, Int(2))))); },
       [](const TRow& a, const TRow* b) { return Eq(a.K, b->K) && a.V != N && a.V > 2; }, {vxojNone, vxojRight}},
      {"A.K < B.K AND B.K = 3", true,
       [] { return Or(And(Factor(Cmp(K("A"), vxsrLess, K("B"))), Factor(Cmp(K("B"), vxsrEqual, Int(3))))); },
       [](const TRow& a, const TRow* b) { return a.K != N && Eq(b->K, 3) && a.K < b->K; }},
      {"A.K = B.K OR A.V = B.V AND A.K = 1", true,
       [] {
         return Or(And(Factor(Cmp(K("A"), vxsrEqual, K("B")))),
                   And(Factor(Cmp(V("A"), vxsrEqual, V("B"))), Factor(Cmp(K("A"), vxsrEqual, Int(1)))));
       },
       [](const TRow& a, const TRow* b) { return Eq(a.K, b->K) || (Eq(a.V, b->V) && Eq(a.K, 1)); }},
      {"A.S = B.S", true, [] { return Or(And(Factor(Cmp(S("A"), vxsrEqual, S("B"))))); }, nullptr,
       {vxojNone, vxojLeft, vxojRight}},
      {"A.S = B.S AND B.S > 'b'", true,
       [] { return Or(And(Factor(Cmp(S("A"), vxsrEqual, S("B"))), Factor(Cmp(S("B"), vxsrGreater, Str(u"b"))))); },
       nullptr},
  };
  return cases;
}

TEST_F(SqlRowBuilderPlans, IndexedPlansAgreeWithTheNestedLoopAndTheModel) {
  for (const TCase& c : Cases()) {
    for (uint8_t kind : c.Kinds) {
      SCOPED_TRACE(std::string(c.Name) + " kind " + std::to_string(kind));
      TvxSqlTableProxy* a1 = a1_;
      TvxSqlTableProxy* b1 = c.TwoTables ? b1_ : nullptr;
      TvxSqlTableProxy* b2 = c.TwoTables ? b2_ : nullptr;
      // The plain nested loop over the unindexed copy.
      const TResult reference = Build(c.Condition, a2_, b2, false, true, kind);
      if (c.Model) {
        EXPECT_EQ(reference, Model(c.Model, c.TwoTables, kind));
      }
      // The planned standard join over the indexed copy (a sub-query builder
      // tries neither hash nor merge join), twice: the plan is kept.
      bool optimized = false;
      const TResult planned = Build(c.Condition, a1, b1, true, true, kind, nullptr, nullptr,
                                    [&](TvxSqlRowBuilder& b) { optimized = b.GetOptimized(); });
      EXPECT_EQ(planned, reference);
      if (c.Planned && kind == vxojNone) {
        EXPECT_TRUE(optimized);
      }
      // Unplanned over the indexed copy, and with hash and merge joins allowed.
      EXPECT_EQ(Build(c.Condition, a1, b1, false, true, kind), reference);
      EXPECT_EQ(Build(c.Condition, a1, b1, true, false, kind), reference);
      // Planned over the unindexed copy: filters and pre-filters only.
      EXPECT_EQ(Build(c.Condition, a2_, b2, true, true, kind), reference);
    }
  }
}

TEST_F(SqlRowBuilderPlans, KeyRelationsReadOnlyTheirRange) {
  struct TVisit {
    const char* Name;
    TCond Condition;
    int64_t Most;
  } cases[] = {
      {"K = 3 AND 1 <= V AND V < 4 (two segments, closed)",
       [] {
         return Or(And(Factor(Cmp(K("A"), vxsrEqual, Int(3))), Factor(Cmp(Int(1), vxsrLessEqual, V("A"))),
                       Factor(Cmp(V("A"), vxsrLess, Int(4)))));
       },
       0},
      {"K = 300 (no key of the column)", [] { return Or(And(Factor(Cmp(K("A"), vxsrEqual, Int(300))))); }, 0},
      {"S = 'ab' (text key)", [] { return Or(And(Factor(Cmp(S("A"), vxsrEqual, Str(u"ab"))))); }, 20},
  };
  for (auto& c : cases) {
    int64_t visited = -1;
    Build(c.Condition, a1_, nullptr, true, true, vxojNone, nullptr, &visited);
    const size_t matching = Build(c.Condition, a2_, nullptr, false, true, vxojNone).size();
    EXPECT_LE(visited, std::max<int64_t>(c.Most, static_cast<int64_t>(matching))) << c.Name;
  }
}

TEST_F(SqlRowBuilderPlans, OptimiserLogNamesTheChosenPaths) {
  auto lines = [&](const TCond& condition, bool twoTables) {
    TvxSqlBlock block(nullptr, nullptr);
    block.Logging = 1;
    block.Log = std::make_unique<std::vector<std::string>>();
    Build(condition, a1_, twoTables ? b1_ : nullptr, true, true, vxojNone, &block);
    return Lines(block);
  };
  // A closed relation over two segments of one index beats the equality
  // on the single-column index.
  auto l = lines(
      [] {
        return Or(And(Factor(Cmp(K("A"), vxsrEqual, Int(3))), Factor(Cmp(Int(1), vxsrLessEqual, V("A"))),
                      Factor(Cmp(V("A"), vxsrLess, Int(4)))));
      },
      false);
  EXPECT_TRUE(Has(l, "Using access path:"));
  EXPECT_TRUE(Has(l, "Table:A1 (Estimated records: 120)"));
  EXPECT_TRUE(Has(l, "Index name:ixAKV"));
  EXPECT_TRUE(Has(l, "Primary relation:K =  3"));
  EXPECT_TRUE(Has(l, "Primary relation:V >=  1"));
  EXPECT_TRUE(Has(l, "Secondary relation:V <  4"));
  // An open range on the second segment loses to the closed equality.
  l = lines([] { return Or(And(Factor(Cmp(K("A"), vxsrEqual, Int(3))), Factor(Cmp(V("A"), vxsrGreater, Int(2))))); },
            false);
  EXPECT_TRUE(Has(l, "Index name:ixAK"));
  // A text column on its case-sensitive index.
  l = lines([] { return Or(And(Factor(Cmp(S("A"), vxsrEqual, Str(u"ab"))))); }, false);
  EXPECT_TRUE(Has(l, "Index name:ixAS"));
  // A join: the table reached through its key relation is inner and named
  // last; the driving table has none.
  l = lines([] { return Or(And(Factor(Cmp(K("A"), vxsrEqual, K("B"))))); }, true);
  const auto path = std::find(l.begin(), l.end(), "Using access path:");
  ASSERT_NE(path, l.end());
  const std::vector<std::string> rest(path, l.end());
  const auto first = std::find_if(rest.begin(), rest.end(), [](const std::string& s) { return s.rfind("Table:", 0) == 0; });
  ASSERT_NE(first, rest.end());
  EXPECT_TRUE(Has(rest, "no relation"));
  EXPECT_TRUE(Has(rest, "Index name:ixBK") || Has(rest, "Index name:ixAK") || Has(rest, "Index name:ixAKV"));
  // A range on a key field that ignores case cannot serve a case-sensitive
  // compare: B is scanned.
  l = lines([] { return Or(And(Factor(Cmp(S("B"), vxsrGreater, Str(u"b"))))); }, true);
  EXPECT_FALSE(Has(l, "Index name:ixBSI"));
  // Equality may use it: every case variant lies in its range.
  l = lines([] { return Or(And(Factor(Cmp(S("B"), vxsrEqual, Str(u"b"))))); }, true);
  EXPECT_TRUE(Has(l, "Index name:ixBSI"));
}

TEST_F(SqlRowBuilderPlans, ThreeTablesNestInsideWhatTheirKeysDependOn) {
  TvxSqlTableProxy* c1 = MakeTable("C1", a_, {{"ixCK", {{1}}}, {"ixCV", {{2}}}});
  using TModel3 = std::function<bool(const TRow&, const TRow&, const TRow&)>;
  struct TCase3 {
    const char* Name;
    TCond Condition;
    TModel3 Model;
  } cases[] = {
      {"A.K = B.K AND B.V = C.V",
       [] { return Or(And(Factor(Cmp(K("A"), vxsrEqual, K("B"))), Factor(Cmp(V("B"), vxsrEqual, V("C"))))); },
       [](const TRow& a, const TRow& b, const TRow& c) { return Eq(a.K, b.K) && Eq(b.V, c.V); }},
      {"A.K = B.K AND A.V = C.V AND C.K < 5",
       [] {
         return Or(And(Factor(Cmp(K("A"), vxsrEqual, K("B"))), Factor(Cmp(V("A"), vxsrEqual, V("C"))),
                       Factor(Cmp(K("C"), vxsrLess, Int(5)))));
       },
       [](const TRow& a, const TRow& b, const TRow& c) { return Eq(a.K, b.K) && Eq(a.V, c.V) && c.K != N && c.K < 5; }},
      {"A.V = B.V AND B.K = C.K AND C.V = 3",
       [] {
         return Or(And(Factor(Cmp(V("A"), vxsrEqual, V("B"))), Factor(Cmp(K("B"), vxsrEqual, K("C"))),
                       Factor(Cmp(V("C"), vxsrEqual, Int(3)))));
       },
       [](const TRow& a, const TRow& b, const TRow& c) { return Eq(a.V, b.V) && Eq(b.K, c.K) && Eq(c.V, 3); }},
      {"B.K = C.V AND C.K = A.K",
       [] {
         return Or(And(Factor(Cmp(K("B"), vxsrEqual, V("C"))), Factor(Cmp(K("C"), vxsrEqual, K("A")))));
       },
       [](const TRow& a, const TRow& b, const TRow& c) { return Eq(b.K, c.V) && Eq(c.K, a.K); }},
  };
  auto build = [&](const TCond& condition, TvxSqlTableProxy* a, TvxSqlTableProxy* b, TvxSqlTableProxy* c,
                   bool optimise, bool* optimized) {
    stmt_->Tables = {{"A", a}, {"B", b}, {"C", c}};
    auto cond = condtest::Cond(stmt_.get(), condition());
    TvxSqlRowBuilder builder(&ctx_, nullptr, nullptr, proxy_.get(), nullptr, cond.get(), 0, false);
    for (TvxSqlTableProxy* t : {a, b, c}) builder.AddTable(t);
    TResult out;
    int32_t count = 0;
    builder.Execute(&ctx_, optimise, [&](void*) {
      out.insert(Text(Get(a, "ID")) + "/" + Text(Get(b, "ID")) + "/" + Text(Get(c, "ID")));
      return true;
    }, vxojNone, nullptr, count);
    if (optimized) *optimized = builder.GetOptimized();
    return out;
  };
  for (auto& c : cases) {
    TResult model;
    for (const TRow& x : a_)
      for (const TRow& y : b_)
        for (const TRow& z : a_)
          if (c.Model(x, y, z))
            model.insert(std::to_string(x.Id) + "/" + std::to_string(y.Id) + "/" + std::to_string(z.Id));
    bool optimized = false;
    EXPECT_EQ(build(c.Condition, a1_, b1_, c1, true, &optimized), model) << c.Name;
    EXPECT_TRUE(optimized) << c.Name;
    // (The plain triple loop over unindexed copies is left to the model:
    // it takes seconds in the checked builds.)
  }
}

// A plan made for an inner join serves the same builder's left outer join:
// the preserved table then takes no filter from the condition, and every
// row of it without a match comes out NULL-extended.
TEST_F(SqlRowBuilderPlans, APlanMadeForAnInnerJoinServesALeftJoin) {
  TvxSqlTableProxy* a3 = MakeTable("A3", a_, {});
  stmt_->Tables = {{"A", a3}, {"B", b1_}};
  auto cond = condtest::Cond(stmt_.get(), Or(And(Factor(Cmp(K("A"), vxsrEqual, K("B"))),
                                                 Factor(Cmp(V("A"), vxsrEqual, Int(2))))));
  TvxSqlRowBuilder builder(&ctx_, nullptr, nullptr, proxy_.get(), nullptr, cond.get(), 0, true);
  builder.AddTable(a3);
  builder.AddTable(b1_);
  auto run = [&](uint8_t kind) {
    TResult out;
    int32_t count = 0;
    builder.Execute(&ctx_, true, [&](void*) {
      out.insert(Text(Get(a3, "ID")) + "/" + Text(Get(b1_, "ID")));
      return true;
    }, kind, nullptr, count);
    return out;
  };
  const TModel m = [](const TRow& a, const TRow* b) { return Eq(a.K, b->K) && Eq(a.V, 2); };
  EXPECT_EQ(run(vxojNone), Model(m, true, vxojNone));
  ASSERT_TRUE(builder.GetOptimized());
  EXPECT_EQ(builder.GetPlan(0).GetItem(0)->Table, b1_);
  EXPECT_EQ(run(vxojLeft), Model(m, true, vxojLeft));
  EXPECT_EQ(run(vxojNone), Model(m, true, vxojNone));
}

}  // namespace
