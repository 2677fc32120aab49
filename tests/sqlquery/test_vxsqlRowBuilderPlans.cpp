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
#include "vxsqlProxiesFieldDefs.h"
#include "vxsqlRowBuilder.h"
#include "vxsqlRowRange.h"
#include "vxsrTimeoutHandling.h"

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

using querytest::N;  // NULL in the integer columns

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
  uint8_t Duplicates = vxDupAllowed;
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
          d->GetIndicesDescriptor()->AddIndex(ix.Name, 0, nullptr, nullptr, "", ix.Duplicates)->GetKeyDescriptor());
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
    EXPECT_EQ(database_->OpenTable(c, name, "", TvxServerOpenMode::ReadWrite, TvxServerShareMode::Shared,
                                   vxtest::kFarTimeout, false),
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
    // Each build stands for one statement, with the time-out a statement
    // call gives its thread (the fixture's tables run many builds).
    vxSetDeadline(vxtest::kFarTimeout, true);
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
      // Filters carried across the equi-join to the other table (only onto
      // a table whose rows an outer join does not keep).
      {"A.K = B.K AND A.K = 3", true,
       [] { return Or(And(Factor(Cmp(K("A"), vxsrEqual, K("B"))), Factor(Cmp(K("A"), vxsrEqual, Int(3))))); },
       [](const TRow& a, const TRow* b) { return Eq(a.K, b->K) && Eq(a.K, 3); }, {vxojNone, vxojLeft, vxojRight}},
      {"A.K = B.K AND 12 < B.K AND A.V < 3", true,
       [] {
         return Or(And(Factor(Cmp(K("A"), vxsrEqual, K("B"))), Factor(Cmp(Int(12), vxsrLess, K("B"))),
                       Factor(Cmp(V("A"), vxsrLess, Int(3)))));
       },
       [](const TRow& a, const TRow* b) { return Eq(a.K, b->K) && b->K != N && b->K > 12 && a.V != N && a.V < 3; },
       {vxojNone, vxojLeft, vxojRight}},
      {"A.V = B.V AND A.K = B.K AND A.K <= 2 AND B.V >= 4", true,
       [] {
         return Or(And(Factor(Cmp(V("A"), vxsrEqual, V("B"))), Factor(Cmp(K("A"), vxsrEqual, K("B"))),
                       Factor(Cmp(K("A"), vxsrLessEqual, Int(2))), Factor(Cmp(V("B"), vxsrGreaterEqual, Int(4)))));
       },
       [](const TRow& a, const TRow* b) {
         return Eq(a.V, b->V) && Eq(a.K, b->K) && a.K != N && a.K <= 2 && b->V != N && b->V >= 4;
       },
       {vxojNone, vxojLeft, vxojRight}},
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
  // A filter carried across the equi-join (verbose), and the estimate of
  // the table it narrows; text columns compared by their bytes on both
  // sides carry it too.
  auto verbose = [&](const TCond& condition, TvxSqlTableProxy* a, TvxSqlTableProxy* b) {
    TvxSqlBlock block(nullptr, nullptr);
    block.sbSetVerbose(true);
    Build(condition, a, b, true, true, vxojNone, &block);
    return Lines(block);
  };
  l = verbose([] { return Or(And(Factor(Cmp(K("A"), vxsrEqual, K("B"))), Factor(Cmp(Int(3), vxsrEqual, K("A"))))); },
              a1_, b2_);
  EXPECT_TRUE(Has(l, "Derived filter for B2: 3 = B2.K"));
  const int64_t k3 = std::count_if(b_.begin(), b_.end(), [](const TRow& r) { return r.K == 3; });
  EXPECT_TRUE(Has(l, "B2 has " + std::to_string(b_.size()) + " estimated keys"));  // no index to narrow it
  l = verbose([] { return Or(And(Factor(Cmp(K("A"), vxsrEqual, K("B"))), Factor(Cmp(Int(3), vxsrEqual, K("A"))))); },
              a2_, b1_);
  EXPECT_TRUE(Has(l, "Derived filter for B1: 3 = B1.K"));
  EXPECT_TRUE(Has(l, "B1 has " + std::to_string(k3) + " estimated keys"));
  l = verbose(
      [] { return Or(And(Factor(Cmp(S("A"), vxsrEqual, S("B"))), Factor(Cmp(S("A"), vxsrEqual, Str(u"ab"))))); }, a1_,
      b1_);
  EXPECT_TRUE(std::any_of(l.begin(), l.end(), [](const std::string& x) {
    return x.rfind("Derived filter for B1: ", 0) == 0 && x.find("B1.S") != std::string::npos &&
           x.find("'ab'") != std::string::npos;
  }));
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
    vxSetDeadline(vxtest::kFarTimeout, true);  // one statement's time-out per build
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

// A join of 16 small tables chained by equalities between a unique key
// (ID) and a plain column (K) of another table, one of them also fixed by
// a constant: the plan (order, keys, log lines) is the same however the
// tables and the factors are written, every table but the outermost is
// reached through a key or a factor linking it to the tables outside it
// (no cross product: few rows read), and the rows are those of a plain
// backtracking join over the same rows.
TEST_F(SqlRowBuilderPlans, AManyTableJoinIsPlannedAlikeInEveryWrittenOrder) {
  constexpr int Tables = 16, Rows = 8;
  std::mt19937 g(77);
  std::vector<std::vector<TRow>> rows(Tables);
  std::vector<TvxSqlTableProxy*> indexed, plain, proxies;
  std::vector<std::string> names;
  for (int t = 0; t < Tables; ++t) {
    names.push_back("J" + std::to_string(10 + t));
    // Row 3 of every table (ID 3, K 3) joins with row 3 of every other.
    for (int r = 0; r < Rows; ++r)
      rows[t].push_back({r + 1, r == 2 ? 3 : static_cast<int32_t>(g() % Rows) + 1, 0, std::nullopt});
    for (TRow& r : rows[t]) r.V = r.K;  // V repeats K: see the last factor below
    indexed.push_back(MakeTable(names.back(), rows[t], {{"ixID", {{0}}, vxDupNone}}));
    plain.push_back(MakeTable("P" + names.back(), rows[t], {}));
  }
  // A random tree over the tables; each edge is ID of one end = K of the other.
  struct TEdge {
    int KeyTable, PlainTable;
  };
  std::vector<int> perm(Tables);
  for (int i = 0; i < Tables; ++i) perm[i] = i;
  std::shuffle(perm.begin(), perm.end(), g);
  std::vector<TEdge> edges;
  for (int i = 1; i < Tables; ++i) {
    const int child = perm[i], parent = perm[g() % i];
    edges.push_back(g() % 2 ? TEdge{child, parent} : TEdge{parent, child});
  }
  const int fixed = perm[g() % Tables];
  const int32_t fixedId = rows[fixed][2].Id;
  auto condition = [&](uint32_t seed) {
    return [&, seed] {
      condtest::TAnd factors;
      for (const TEdge& e : edges)
        factors.push_back(Factor(Cmp(QCol(names[e.KeyTable].c_str(), "ID"), vxsrEqual,
                                     QCol(names[e.PlainTable].c_str(), "K"))));
      factors.push_back(Factor(Cmp(QCol(names[fixed].c_str(), "ID"), vxsrEqual, Int(fixedId))));
      // A second relation keying a table alike with the first edge's (and
      // implied by it): which of the two keys it must not depend on the
      // order of the factors either.
      factors.push_back(Factor(Cmp(QCol(names[edges[0].KeyTable].c_str(), "ID"), vxsrEqual,
                                   QCol(names[edges[0].PlainTable].c_str(), "V"))));
      std::mt19937 h(seed);
      std::shuffle(factors.begin(), factors.end(), h);
      return Or(std::move(factors));
    };
  };
  struct TRun {
    TResult Rows;
    std::vector<std::string> Path;  // the access path's log lines
    int32_t Visited = 0;
  };
  auto run = [&](const std::vector<int>& order, uint32_t seed) {
    vxSetDeadline(vxtest::kFarTimeout, true);
    stmt_->Tables.clear();
    for (int t = 0; t < Tables; ++t) stmt_->Tables[names[t]] = proxies[t];
    auto cond = condtest::Cond(stmt_.get(), condition(seed)());
    TvxSqlBlock block(nullptr, nullptr);
    block.Logging = 1;
    block.Log = std::make_unique<std::vector<std::string>>();
    TvxSqlRowBuilder builder(&ctx_, nullptr, nullptr, proxy_.get(), &block, cond.get(), 0, true);
    for (int t : order) builder.AddTable(proxies[t]);
    TRun out;
    builder.Execute(&ctx_, true, [&](void*) {
      std::string s;
      for (int t = 0; t < Tables; ++t) s += Text(Get(proxies[t], "ID")) + "/";
      out.Rows.insert(s);
      return true;
    }, vxojNone, nullptr, out.Visited);
    const std::vector<std::string> lines = Lines(block);
    auto from = std::find(lines.begin(), lines.end(), "Using access path:");
    auto to = std::find(from, lines.end(), "------------------------------------------------------------");
    out.Path.assign(from, to);
    return out;
  };
  // The model: a backtracking join in table order, each edge tested once
  // both of its tables have a row.
  TResult model;
  std::vector<int> pick(Tables, -1);
  std::function<void(int)> join = [&](int t) {
    if (t == Tables) {
      std::string s;
      for (int u = 0; u < Tables; ++u) s += std::to_string(rows[u][pick[u]].Id) + "/";
      model.insert(s);
      return;
    }
    for (int r = 0; r < Rows; ++r) {
      pick[t] = r;
      bool ok = t != fixed || rows[t][r].Id == fixedId;
      for (const TEdge& e : edges)
        if (ok && std::max(e.KeyTable, e.PlainTable) == t)
          ok = rows[e.KeyTable][pick[e.KeyTable]].Id == rows[e.PlainTable][pick[e.PlainTable]].K;
      if (ok) join(t + 1);
    }
    pick[t] = -1;
  };
  join(0);
  EXPECT_FALSE(model.empty());
  std::vector<int> written(Tables), reversed(Tables), shuffled(Tables);
  for (int i = 0; i < Tables; ++i) written[i] = reversed[Tables - 1 - i] = shuffled[i] = i;
  std::shuffle(shuffled.begin(), shuffled.end(), g);
  // With the unique keys, and over copies without indices (the join
  // indexes the builder adds for itself aside, every table is scanned).
  for (auto* set : {&indexed, &plain}) {
    SCOPED_TRACE(set == &indexed ? "indexed" : "without indices");
    proxies = *set;
    const TRun first = run(written, 1);
    ASSERT_FALSE(first.Path.empty());
    EXPECT_EQ(first.Rows, model);
    // Every level reads at most its table per row of the levels outside
    // it; a cross product of two unlinked tables alone would read 64 rows
    // per row outside them.
    EXPECT_LT(first.Visited, 1000);
    for (const auto& [order, seed] : {std::pair{reversed, 2u}, std::pair{shuffled, 3u}, std::pair{written, 4u}}) {
      const TRun other = run(order, seed);
      EXPECT_EQ(other.Rows, model);
      EXPECT_EQ(other.Path, first.Path);
      EXPECT_EQ(other.Visited, first.Visited);
    }
  }
}

// Five tables without indices chained by one column each (no join index
// can be suggested for a single column): no table gets a key, and the
// build follows the plan's order in every written order, with the rows of
// a backtracking join.
TEST_F(SqlRowBuilderPlans, AJoinWithoutKeysFollowsItsPlanInEveryWrittenOrder) {
  constexpr int Tables = 5;
  std::vector<std::vector<TRow>> rows;
  std::vector<TvxSqlTableProxy*> proxies;
  std::vector<std::string> names;
  for (int t = 0; t < Tables; ++t) {
    names.push_back("Q" + std::to_string(t));
    rows.push_back(Random(30, 50 + t, 1 + 100 * t));
    proxies.push_back(MakeTable(names.back(), rows.back(), {}));
  }
  TResult model;
  std::vector<int> pick(Tables);
  std::function<void(int)> join = [&](int t) {
    if (t == Tables) {
      std::string s;
      for (int u = 0; u < Tables; ++u) s += std::to_string(rows[u][pick[u]].Id) + "/";
      model.insert(s);
      return;
    }
    for (size_t r = 0; r < rows[t].size(); ++r) {
      pick[t] = static_cast<int>(r);
      if (t == 0 || Eq(rows[t - 1][pick[t - 1]].K, rows[t][r].K)) join(t + 1);
    }
  };
  join(0);
  ASSERT_FALSE(model.empty());
  int32_t visited = 0;  // of the last run: the same plan reads the same rows
  auto run = [&](const std::vector<int>& order, bool backwards, std::vector<std::string>& path) {
    vxSetDeadline(vxtest::kFarTimeout, true);
    stmt_->Tables.clear();
    for (int t = 0; t < Tables; ++t) stmt_->Tables[names[t]] = proxies[t];
    condtest::TAnd factors;
    for (int t = 0; t + 1 < Tables; ++t)
      factors.push_back(Factor(Cmp(K(names[t].c_str()), vxsrEqual, K(names[t + 1].c_str()))));
    if (backwards) std::reverse(factors.begin(), factors.end());
    auto cond = condtest::Cond(stmt_.get(), Or(std::move(factors)));
    TvxSqlBlock block(nullptr, nullptr);
    block.sbSetVerbose(true);  // the placement's reasons too
    TvxSqlRowBuilder builder(&ctx_, nullptr, nullptr, proxy_.get(), &block, cond.get(), 0, true);
    for (int t : order) builder.AddTable(proxies[t]);
    TResult out;
    visited = 0;
    builder.Execute(&ctx_, true, [&](void*) {
      std::string s;
      for (int t = 0; t < Tables; ++t) s += Text(Get(proxies[t], "ID")) + "/";
      out.insert(s);
      return true;
    }, vxojNone, nullptr, visited);
    EXPECT_FALSE(builder.GetOptimized());
    const std::vector<std::string> lines = Lines(block);
    auto from = std::find(lines.begin(), lines.end(), "Using access path:");
    path.assign(from, std::find(from, lines.end(), "------------------------------------------------------------"));
    return out;
  };
  std::vector<std::string> first, other;
  EXPECT_EQ(run({0, 1, 2, 3, 4}, false, first), model);
  ASSERT_FALSE(first.empty());
  const int32_t firstVisited = visited;
  EXPECT_EQ(run({4, 3, 2, 1, 0}, true, other), model);
  EXPECT_EQ(other, first);
  EXPECT_EQ(visited, firstVisited);
  EXPECT_EQ(run({2, 0, 4, 1, 3}, false, other), model);
  EXPECT_EQ(other, first);
  EXPECT_EQ(visited, firstVisited);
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
    vxSetDeadline(vxtest::kFarTimeout, true);  // one statement's time-out per build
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


// Automatic join indexes: which columns of which table are suggested, and
// the narrower retry on a read-only dictionary. The adder stands in for the
// table proxy and records what it was asked for.
TEST_F(SqlRowBuilderPlans, AutomaticJoinIndexesFollowTheSuggestionRules) {
  using TCalls = std::vector<std::string>;  // "table:col,col"
  auto suggestions = [&](const TCond& condition, TvxSqlTableProxy* a, TvxSqlTableProxy* b,
                         const std::function<bool(const std::vector<std::string>&)>& answer, TvxSqlBlock* log) {
    vxSetDeadline(vxtest::kFarTimeout, true);  // one statement's time-out per build
    stmt_->Tables = {{"A", a}, {"B", b}};
    auto cond = condtest::Cond(stmt_.get(), condition());
    TvxSqlRowBuilder builder(&ctx_, nullptr, nullptr, proxy_.get(), log, cond.get(), 0, true);
    builder.AddTable(a);
    builder.AddTable(b);
    TCalls calls;
    builder.AutoIndexAdder = [&](TvxSqlTableProxy* t, const std::string& name, const std::vector<std::string>& cols) {
      EXPECT_EQ(name, "$AUTO_JOIN_INDEX#1");
      std::string text = t->GetTableName() + ":";
      for (size_t i = 0; i < cols.size(); ++i) text += (i ? "," : "") + cols[i];
      calls.push_back(text);
      return answer(cols);
    };
    int32_t count = 0;
    builder.Execute(&ctx_, true, [](void*) { return true; }, vxojNone, nullptr, count);
    return calls;
  };
  const auto none = [](const std::vector<std::string>&) { return false; };
  // One column per table suggests nothing.
  EXPECT_EQ(suggestions([] { return Or(And(Factor(Cmp(K("A"), vxsrEqual, K("B"))))); }, a2_, b2_, none, nullptr),
            TCalls{});
  // Two columns: both orders; "=" columns go to the front, IN columns
  // after them, each in name order whatever order the factors are written in.
  for (const bool swapped : {false, true})
    EXPECT_EQ(suggestions([swapped] {
                auto k = Factor(Cmp(K("A"), vxsrEqual, K("B")));
                auto v = Factor(Cmp(V("A"), vxsrEqual, V("B")));
                return swapped ? Or(And(std::move(v), std::move(k))) : Or(And(std::move(k), std::move(v)));
              }, a2_, b2_, none, nullptr),
              (TCalls{"A2:K,V", "A2:V,K", "B2:K,V", "B2:V,K"}));
  EXPECT_EQ(suggestions([] {
              return Or(And(Factor(In(V("A"), false, Int(1), Int(2))), Factor(Cmp(K("A"), vxsrEqual, K("B")))));
            }, a2_, b2_, none, nullptr),
            (TCalls{"A2:K,V", "A2:V,K"}));
  // A table a key relation reaches already gets none.
  EXPECT_EQ(suggestions([] {
              return Or(And(Factor(Cmp(K("A"), vxsrEqual, K("B"))), Factor(Cmp(V("A"), vxsrEqual, V("B")))));
            }, a2_, b1_, none, nullptr),
            (TCalls{"A2:K,V", "A2:V,K"}));

  // Seven columns: single-column indices over the first six in name order.
  auto wide = [&](const std::string& name) {
    TvxSqlFieldDefList defs;
    for (const char* c : {"ID", "C1", "C2", "C3", "C4", "C5", "C6", "C7"})
      defs.Add(c, "", vxtInt32, 0, 0, 1, 1, false, 0, TvxVariant(), false, nullptr, nullptr);
    ASSERT_NO_THROW(proxy_->CreateTable(name, &defs, {}, 0, 0, 0, "", "", "", {}, 2048, 0, "", {}, {}, 0, false,
                                        false, false, false, false));
  };
  wide("P");
  wide("Q");
  std::unique_ptr<TvxSqlTableProxy> p(proxy_->OpenTable(nullptr, "", "P", "", 1, true, ""));
  std::unique_ptr<TvxSqlTableProxy> q(proxy_->OpenTable(nullptr, "", "Q", "", 1, true, ""));
  for (TvxSqlTableProxy* t : {p.get(), q.get()})
    for (int i = 0; i < 3; ++i) {
      t->InitRecord();
      static_cast<TvxSqlTableFieldProxy*>(t->FieldByName("ID"))->SetValue(TvxVariant(int32_t{i}), false, true);
      ASSERT_EQ(t->InsertRecord(true), 0);
    }
  const TCond seven = [] {
    condtest::TAnd and_;
    for (const char* c : {"C1", "C2", "C3", "C4", "C5", "C6", "C7"})
      and_.push_back(Factor(Cmp(QCol("A", c), vxsrEqual, QCol("B", c))));
    return Or(std::move(and_));
  };
  TvxSqlBlock block(nullptr, nullptr);
  block.sbSetLogging(true);
  block.sbSetVerbose(true);  // the search is a verbose line, the additions are not
  const TCalls wideCalls = suggestions(seven, p.get(), q.get(), none, &block);
  EXPECT_EQ(wideCalls, (TCalls{"P:C1", "P:C2", "P:C3", "P:C4", "P:C5", "P:C6", "Q:C1", "Q:C2", "Q:C3", "Q:C4",
                               "Q:C5", "Q:C6"}));
  const auto lines = Lines(block);
  EXPECT_TRUE(Has(lines, "Looking for possible index additions"));
  EXPECT_TRUE(Has(lines, "Adding index to table P (C1)"));
  EXPECT_TRUE(Has(lines, "rejected as redundant or sub-optimal"));  // the adder declined every one

  // A read-only dictionary: the last column goes and the addition is tried again.
  const auto readOnlyPairs = [](const std::vector<std::string>& cols) -> bool {
    if (cols.size() > 1) throw EvxBaseException::CreateCode(vxec::DictionaryReadOnly);
    return true;
  };
  EXPECT_EQ(suggestions([] {
              return Or(And(Factor(Cmp(K("A"), vxsrEqual, K("B"))), Factor(Cmp(V("A"), vxsrEqual, V("B")))));
            }, a2_, b1_, readOnlyPairs, nullptr),
            (TCalls{"A2:K,V", "A2:K", "A2:V,K", "A2:V"}));
  // ... down to one column, whose failure reaches the caller; so does any other failure.
  const auto readOnly = [](const std::vector<std::string>&) -> bool {
    throw EvxBaseException::CreateCode(vxec::DictionaryReadOnly);
  };
  EXPECT_THROW(suggestions(seven, p.get(), q.get(), readOnly, nullptr), EvxBaseException);
  const auto other = [](const std::vector<std::string>&) -> bool { throw EvxBaseException::CreateMsg("disk full"); };
  TvxSqlBlock failing(nullptr, nullptr);
  failing.sbSetLogging(true);
  failing.sbSetVerbose(true);
  EXPECT_THROW(suggestions([] {
                 return Or(And(Factor(Cmp(K("A"), vxsrEqual, K("B"))), Factor(Cmp(V("A"), vxsrEqual, V("B")))));
               }, a2_, b1_, other, &failing),
               EvxBaseException);
  EXPECT_TRUE(Has(Lines(failing), "add index failed"));
}

// Virtual join indexes over unindexed tables: the plan reaches the inner
// tables through them, the rows are the model's, and they are gone after
// the execution (a second one builds them again).
TEST_F(SqlRowBuilderPlans, VirtualJoinIndexesServeOneExecution) {
  TvxSqlTableProxy* c2 = MakeTable("C2", a_, {});
  stmt_->Tables = {{"A", a2_}, {"B", b2_}, {"C", c2}};
  auto cond = condtest::Cond(stmt_.get(), Or(And(Factor(Cmp(K("A"), vxsrEqual, K("B"))),
                                                 Factor(Cmp(V("A"), vxsrEqual, V("B"))),
                                                 Factor(Cmp(K("B"), vxsrEqual, K("C"))),
                                                 Factor(Cmp(V("B"), vxsrEqual, V("C"))))));
  TResult model;
  for (const TRow& x : a_)
    for (const TRow& y : b_)
      for (const TRow& z : a_)
        if (Eq(x.K, y.K) && Eq(x.V, y.V) && Eq(y.K, z.K) && Eq(y.V, z.V))
          model.insert(std::to_string(x.Id) + "/" + std::to_string(y.Id) + "/" + std::to_string(z.Id));
  TvxSqlRowBuilder builder(&ctx_, nullptr, nullptr, proxy_.get(), nullptr, cond.get(), 0, false);
  for (TvxSqlTableProxy* t : {a2_, b2_, c2}) builder.AddTable(t);
  const int32_t own = c2->GetIndexCount();
  for (int run = 0; run < 2; ++run) {
    vxSetDeadline(vxtest::kFarTimeout, true);  // one statement's time-out per build
    TResult out;
    int32_t count = 0;
    builder.Execute(&ctx_, true, [&](void*) {
      out.insert(Text(Get(a2_, "ID")) + "/" + Text(Get(b2_, "ID")) + "/" + Text(Get(c2, "ID")));
      return true;
    }, vxojNone, nullptr, count);
    EXPECT_EQ(out, model) << run;
    EXPECT_TRUE(builder.GetOptimized()) << run;
    // Far fewer rows than the 120 x 150 x 120 of the plain loops.
    EXPECT_LT(builder.GetRowsVisited(), 20000) << run;
    for (TvxSqlTableProxy* t : {a2_, b2_, c2}) EXPECT_EQ(t->GetIndexCount(), own) << run;
  }
}

// Of the join indexes suggested for a plan only those the plan reaches a
// table through are kept: on unindexed stored tables (virtual indices, for
// one execution) and on a temporary table (real indices, kept with the
// plan). Each table here is offered two indexes, (K, V) and (V, K).
TEST_F(SqlRowBuilderPlans, OnlyTheJoinIndexesThePlanUsesAreKept) {
  auto used = [](const TvxSqlRowBuilder& b) {
    std::set<std::pair<TvxSqlTableProxy*, std::string>> out;
    for (int32_t i = 0; i < b.GetPlan(0).GetCount(); ++i) {  // one OR-term
        TvxSqlRowRange* r = b.GetPlan(0).GetItem(i);
        if (r->KeyRelation && r->KeyRelation->IndexName.rfind("$AUTO_JOIN_INDEX#", 0) == 0)
          out.insert({r->Table, r->KeyRelation->IndexName});
      }
    return out;
  };
  auto joinAll = [](const std::vector<std::string>& names) {
    condtest::TAnd and_;
    for (size_t i = 0; i + 1 < names.size(); ++i) {
      and_.push_back(Factor(Cmp(QCol(names[i].c_str(), "K"), vxsrEqual, QCol(names[i + 1].c_str(), "K"))));
      and_.push_back(Factor(Cmp(QCol(names[i].c_str(), "V"), vxsrEqual, QCol(names[i + 1].c_str(), "V"))));
    }
    return Or(std::move(and_));
  };
  // Stored tables: virtual indices while the rows are built.
  {
    TvxSqlTableProxy* c2 = MakeTable("C2", a_, {});
    stmt_->Tables = {{"A", a2_}, {"B", b2_}, {"C", c2}};
    auto cond = condtest::Cond(stmt_.get(), joinAll({"A", "B", "C"}));
    TvxSqlRowBuilder builder(&ctx_, nullptr, nullptr, proxy_.get(), nullptr, cond.get(), 0, false);
    for (TvxSqlTableProxy* t : {a2_, b2_, c2}) builder.AddTable(t);
    vxSetDeadline(vxtest::kFarTimeout, true);
    int32_t count = 0, during = -1;
    builder.Execute(&ctx_, true, [&](void*) {
      if (during < 0) during = a2_->GetVirtualIndexCount() + b2_->GetVirtualIndexCount() + c2->GetVirtualIndexCount();
      return true;
    }, vxojNone, nullptr, count);
    ASSERT_TRUE(builder.GetOptimized());
    const size_t kept = used(builder).size();
    EXPECT_GE(kept, 1u);
    EXPECT_EQ(during, static_cast<int32_t>(kept));  // not the 2 per table suggested
  }
  // A temporary table joined with a stored one: its indexes are real.
  {
    TvxSqlFieldDefList defs;
    defs.Add("ID", "", vxtInt32, 0, 0, 1, 1, false, 0, TvxVariant(), false, nullptr, nullptr);
    defs.Add("K", "", vxtInt32, 0, 0, 1, 1, false, 0, TvxVariant(), false, nullptr, nullptr);
    defs.Add("V", "", vxtInt32, 0, 0, 1, 1, false, 0, TvxVariant(), false, nullptr, nullptr);
    std::unique_ptr<TvxSqlTableProxy> temp(proxy_->CreateTempTable(nullptr, &defs));
    for (const TRow& r : b_) {
      temp->InitRecord();
      static_cast<TvxSqlTableFieldProxy*>(temp->FieldByName("ID"))->SetValue(TvxVariant(r.Id), false, true);
      static_cast<TvxSqlTableFieldProxy*>(temp->FieldByName("K"))
          ->SetValue(r.K == N ? TvxVariant::Null() : TvxVariant(r.K), false, true);
      static_cast<TvxSqlTableFieldProxy*>(temp->FieldByName("V"))
          ->SetValue(r.V == N ? TvxVariant::Null() : TvxVariant(r.V), false, true);
      ASSERT_EQ(temp->InsertRecord(true), 0);
    }
    ASSERT_TRUE(temp->Temporary);
    stmt_->Tables = {{"A", a1_}, {"B", temp.get()}};
    auto cond = condtest::Cond(stmt_.get(), joinAll({"A", "B"}));
    TvxSqlRowBuilder builder(&ctx_, nullptr, nullptr, proxy_.get(), nullptr, cond.get(), 0, true);
    builder.AddTable(a1_);
    builder.AddTable(temp.get());
    const int32_t own = temp->GetIndexCount();
    vxSetDeadline(vxtest::kFarTimeout, true);
    TResult out;
    int32_t count = 0;
    builder.Execute(&ctx_, true, [&](void*) {
      out.insert(Text(Get(a1_, "ID")) + "/" + Text(Get(temp.get(), "ID")));
      return true;
    }, vxojNone, nullptr, count);
    EXPECT_EQ(out, Model([](const TRow& a, const TRow* b) { return Eq(a.K, b->K) && Eq(a.V, b->V); }, true, vxojNone));
    int32_t kept = 0;
    for (const auto& u : used(builder)) kept += u.first == temp.get() ? 1 : 0;
    EXPECT_EQ(temp->GetIndexCount(), own + kept);
    EXPECT_LE(kept, 1);
  }
}

// The rows of an index that delivers the requested order, forward and
// backwards, agree with the order of the sorted model; null placement and
// IN lists keep the order to the sort.
TEST_F(SqlRowBuilderPlans, AnIndexDeliversTheRequestedOrderOnlyWhenItsRowsComeInThatOrder) {
  struct TOrderCase {
    const char* Name;
    TCond Condition;  // nil: no condition
    bool Desc;
    uint8_t Nulls;    // requested null placement
    uint8_t State;    // expected order state
  };
  const TCond kRange = [] { return Or(And(Factor(Cmp(K("A"), vxsrGreater, Int(3))))); };
  const TCond kIn = [] { return Or(And(Factor(In(K("A"), false, Int(9), Int(2), Int(5))))); };
  const TOrderCase cases[] = {
      {"whole table, ascending", nullptr, false, nbTop, 2},
      {"whole table, descending with Nulls last", nullptr, true, nbBottom, 2},
      {"whole table, descending with Nulls first", nullptr, true, nbTop, 0},
      {"range, ascending", kRange, false, nbTop, 2},
      {"range, descending", kRange, true, nbBottom, 2},
      {"IN list", kIn, false, nbTop, 0},
  };
  TvxSqlFieldDefList defs;
  defs.Add("K", "", vxtInt32, 0, 0, 1, 1, false, 0, TvxVariant(), false, nullptr, nullptr);
  defs.Add("ID", "", vxtInt32, 0, 0, 1, 1, false, 0, TvxVariant(), false, nullptr, nullptr);
  for (const TOrderCase& c : cases) {
    SCOPED_TRACE(c.Name);
    vxSetDeadline(vxtest::kFarTimeout, true);  // one statement's time-out per build
    std::unique_ptr<TvxSqlTableProxy> result(proxy_->CreateTempTable(nullptr, &defs));
    std::unique_ptr<TvxSqlCondExp> cond;
    stmt_->Tables = {{"A", a1_}};
    if (c.Condition) cond = condtest::Cond(stmt_.get(), c.Condition());
    TvxSqlBlock block(nullptr, nullptr);
    block.sbSetLogging(true);
    block.sbSetVerbose(true);  // the order an access path delivers is a verbose line
    TvxSqlRowBuilder builder(&ctx_, nullptr, nullptr, proxy_.get(), &block, cond.get(), 0, false);
    builder.AddTable(a1_);
    builder.SetResultTable(result.get());
    builder.AddCopyField(a1_->FieldByName("K"), result->FieldByName("K"));
    builder.AddCopyField(a1_->FieldByName("ID"), result->FieldByName("ID"));
    auto* order = new TvxIndexDescriptor(nullptr, nullptr, 0, "ORDER");
    TvxKeyFieldDescriptor* kf = static_cast<TvxCompKeyDescriptor*>(order->GetKeyDescriptor())->AddKeyField(0);
    kf->SetAscending(!c.Desc);
    kf->SetNullBehaviour(static_cast<TvxNullBehaviour>(c.Nulls));
    builder.SetOrderDescriptor(order);
    builder.OrderRequested = true;
    int32_t count = 0;
    builder.Execute(&ctx_, true, nullptr, vxojNone, nullptr, count);
    EXPECT_EQ(builder.GetOrderState(), c.State);
    const auto lines = Lines(block);
    const bool logged = std::any_of(lines.begin(), lines.end(), [](const std::string& l) {
      return l == "Output already sorted correctly" || l.rfind("Match! :", 0) == 0 || l.rfind("Reverse match! :", 0) == 0;
    });
    EXPECT_EQ(logged, c.State == 2);
    if (c.State != 2) continue;
    if (c.Condition) {
      EXPECT_TRUE(Has(lines, c.Desc ? "Output will already be sorted correctly, but reversed"
                                    : "Output will already be sorted correctly"));
    }
    // The keys as written: in the requested order, Nulls where asked.
    std::vector<int32_t> keys;
    for (bool ok = result->First(); ok; ok = result->Next()) {
      TvxVariant v;
      result->FieldByName("K")->GetValue(nullptr, v);
      keys.push_back(v.IsNull() ? N : v.AsInteger());
    }
    std::vector<int32_t> expected;
    for (const TRow& r : a_)
      if (!c.Condition || (r.K != N && r.K > 3)) expected.push_back(r.K);
    std::stable_sort(expected.begin(), expected.end(), [&](int32_t x, int32_t y) {
      if (x == N || y == N) return x != y && ((x == N) == (c.Nulls == nbTop));
      return c.Desc ? x > y : x < y;
    });
    EXPECT_EQ(keys, expected);
  }
}

}  // namespace
