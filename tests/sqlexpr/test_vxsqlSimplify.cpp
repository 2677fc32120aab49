// Condition simplification: BETWEEN splitting, NOT into operators,
// flattening and distribution of parenthesised conditions, duplicates,
// absorption, implied relations and the 30-term limit.
#include "sqlcond_test_util.h"

#include <algorithm>
#include <random>

using namespace condtest;

namespace {

// Simplifies until nothing changes; the number of rewrites.
int SimplifyAll(TvxSqlCondExp& c) {
  int n = 0;
  while (c.Simplify() && n < 1000) ++n;
  return n;
}

TvxSqlCondFactor* F(const char* column, uint8_t relation, int64_t value) {
  return Factor(Cmp(Col(column), relation, Int(value))).release();
}
std::unique_ptr<TvxSqlCondFactor> Eq(const char* column, int64_t value) {
  return std::unique_ptr<TvxSqlCondFactor>(F(column, vxsrEqual, value));
}

class SqlSimplify : public ::testing::Test {
 protected:
  void SetUp() override { vxSqlExprStartup(); }
  TvxSqlBlock script_{nullptr, nullptr};
  TExprStatement stmt_{&script_, nullptr};
};

TEST_F(SqlSimplify, BetweenSplitsOnlyWhenPositive) {
  auto c = Cond(&stmt_, Or(And(Factor(Between(Col("A"), Int(1), Int(5))))));
  EXPECT_EQ(SimplifyAll(*c), 1);
  EXPECT_EQ(Sql(*c), " A >= 1 AND A <= 5");
  auto n = Cond(&stmt_, Or(And(Factor(Between(Col("A"), Int(1), Int(5), true)))));
  EXPECT_EQ(SimplifyAll(*n), 0);
  EXPECT_EQ(Sql(*n), " A NOT BETWEEN  1 AND  5");
  // NOT (A NOT BETWEEN 1 AND 5) is a positive BETWEEN.
  auto nn = Cond(&stmt_, Or(And(Factor(Between(Col("A"), Int(1), Int(5), true), true))));
  EXPECT_EQ(SimplifyAll(*nn), 1);
  EXPECT_EQ(Sql(*nn), " A >= 1 AND A <= 5");
}

TEST_F(SqlSimplify, NotMovesIntoTheOperator) {
  auto c = Cond(&stmt_, Or(And(Factor(Cmp(Col("A"), vxsrEqual, Int(1)), true))));
  EXPECT_EQ(SimplifyAll(*c), 1);
  EXPECT_EQ(Sql(*c), " A <> 1");
  // NOT (NOT A = 1): the parenthesised factor unwraps, then the NOTs cancel.
  auto nn = Cond(&stmt_, Or(And(Factor(Paren(Or(And(Factor(Cmp(Col("A"), vxsrEqual, Int(1)), true)))), true))));
  SimplifyAll(*nn);
  EXPECT_EQ(Sql(*nn), " A = 1");
  auto lt = Cond(&stmt_, Or(And(Factor(Cmp(Col("A"), vxsrLess, Int(1)), true))));
  SimplifyAll(*lt);
  EXPECT_EQ(Sql(*lt), " A >= 1");
}

TEST_F(SqlSimplify, ParenthesesFlattenAndDistribute) {
  // X AND (Y OR Z) becomes (Y AND X) OR (Z AND X).
  auto c = Cond(&stmt_, Or(And(Eq("X", 1), Factor(Paren(Or(And(Eq("Y", 2)), And(Eq("Z", 3))))))));
  SimplifyAll(*c);
  EXPECT_EQ(Sql(*c), " Y = 2 AND X = 1 OR Z = 3 AND X = 1");
  // X AND (Y AND Z) flattens into one term.
  auto f = Cond(&stmt_, Or(And(Eq("X", 1), Factor(Paren(Or(And(Eq("Y", 2), Eq("Z", 3))))))));
  SimplifyAll(*f);
  EXPECT_EQ(Sql(*f), " X = 1 AND Y = 2 AND Z = 3");
  // A negated parenthesised OR is not distributed.
  auto n = Cond(&stmt_, Or(And(Eq("X", 1), Factor(Paren(Or(And(Eq("Y", 2)), And(Eq("Z", 3)))), true))));
  SimplifyAll(*n);
  EXPECT_EQ(n->GetTermCount(), 1);
}

TEST_F(SqlSimplify, DuplicatesAndAbsorption) {
  // A OR (A AND B) is A.
  auto c = Cond(&stmt_, Or(And(Eq("A", 1)), And(Eq("A", 1), Eq("B", 2))));
  SimplifyAll(*c);
  EXPECT_EQ(Sql(*c), " A = 1");
  auto d = Cond(&stmt_, Or(And(Eq("A", 1), Eq("A", 1)), And(Eq("A", 1))));
  SimplifyAll(*d);
  EXPECT_EQ(Sql(*d), " A = 1");
}

TEST_F(SqlSimplify, ImpliedRelationsFollowEqualities) {
  auto c = Cond(&stmt_, Or(And(Factor(Cmp(QCol("t1", "a"), vxsrEqual, QCol("t2", "b"))),
                               Factor(Cmp(QCol("t2", "b"), vxsrEqual, Int(5))))));
  SimplifyAll(*c);
  EXPECT_EQ(Sql(*c), " t1.a = t2.b AND t2.b = 5 AND t1.a = 5");
  // Y < 5 on the right-hand side reaches X as X < 5; X = Y = Z gives X = Z.
  auto r = Cond(&stmt_, Or(And(Factor(Cmp(QCol("t1", "x"), vxsrEqual, QCol("t2", "y"))),
                               Factor(Cmp(Int(5), vxsrGreater, QCol("t2", "y"))),
                               Factor(Cmp(QCol("t2", "y"), vxsrEqual, QCol("t3", "z"))))));
  SimplifyAll(*r);
  const std::string text = Sql(*r);
  EXPECT_NE(text.find("t1.x < 5"), std::string::npos) << text;
  EXPECT_NE(text.find("t1.x = t3.z"), std::string::npos) << text;
  // A negated equality implies nothing.
  auto n = Cond(&stmt_, Or(And(Factor(Cmp(QCol("t1", "a"), vxsrEqual, QCol("t2", "b")), true),
                               Factor(Cmp(QCol("t2", "b"), vxsrEqual, Int(5))))));
  SimplifyAll(*n);
  EXPECT_EQ(Sql(*n).find("t1.a = 5"), std::string::npos);
}

// Duplicates among comparisons of columns (told apart without comparing
// every pair) go as any duplicate goes: names compare as names do,
// whatever their case, the first of equal factors stays, and factors
// that differ in their sides' order, relation, negation or operand stay.
TEST_F(SqlSimplify, DuplicateColumnComparisonsGoWhateverTheNamesCase) {
  const auto qeq = [](const char* t1, const char* c1, const char* t2, const char* c2, uint8_t r = vxsrEqual) {
    return Factor(Cmp(QCol(t1, c1), r, QCol(t2, c2)));
  };
  struct TCase {
    const char* Name;
    TOr Terms;
    const char* Want;
  };
  TCase cases[] = {
      {"case of the names", Or(And(qeq("t1", "a", "t2", "b"), qeq("T1", "A", "T2", "B"))), " t1.a = t2.b"},
      {"sides swapped", Or(And(qeq("t1", "a", "t2", "b"), qeq("t2", "b", "t1", "a"))), " t1.a = t2.b AND t2.b = t1.a"},
      {"other relation", Or(And(qeq("t1", "a", "t2", "b"), qeq("t1", "a", "t2", "b", vxsrNotEqual))),
       " t1.a = t2.b AND t1.a <> t2.b"},
      {"other column", Or(And(qeq("t1", "a", "t2", "b"), qeq("t1", "a", "t2", "c"))), " t1.a = t2.b AND t1.a = t2.c AND t2.b = t2.c AND t2.c = t2.b"},
      {"negated operand", Or(And(qeq("t1", "a", "t2", "b"), Factor(Cmp(QCol("t1", "a"), vxsrEqual, Col("b", true))))),
       " t1.a = t2.b AND t1.a = -  b AND t2.b = -  b"},
      {"with a constant comparison between",
       Or(And(Factor(Cmp(QCol("t1", "a"), vxsrEqual, Int(5))), qeq("t1", "a", "t2", "b"),
              Factor(Cmp(QCol("T1", "a"), vxsrEqual, Int(5))), qeq("t1", "A", "T2", "b"))),
       " t1.a = 5 AND t1.a = t2.b AND t2.b = 5"},
  };
  for (TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    auto cond = Cond(&stmt_, std::move(c.Terms));
    SimplifyAll(*cond);
    EXPECT_EQ(Sql(*cond), c.Want);
  }
}

// Random terms of comparisons over a few columns spelt in several cases,
// with constants and negations mixed in: after simplification no two
// factors of a term are equal, and every factor written has an equal one
// left (none is lost).
TEST_F(SqlSimplify, RandomTermsKeepOneOfEveryFactorAndNoDuplicate) {
  std::mt19937 rng(29);
  const char* tables[] = {"t0", "T0", "t1", "T1", "x"};
  const char* columns[] = {"k", "K", "id", "Id"};
  const auto column = [&] { return QCol(tables[rng() % 5], columns[rng() % 4]); };
  for (int round = 0; round < 40; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    TAnd factors;
    const int n = 4 + static_cast<int>(rng() % 30);
    for (int i = 0; i < n; ++i) {
      const uint8_t relation = rng() % 4 == 0 ? vxsrLess : vxsrEqual;
      std::unique_ptr<TvxSqlFac> right = rng() % 5 == 0 ? Int(static_cast<int64_t>(rng() % 3)) : column();
      factors.push_back(Factor(Cmp(column(), relation, std::move(right)), rng() % 9 == 0));
    }
    TOr terms;
    terms.push_back(std::move(factors));
    auto cond = Cond(&stmt_, std::move(terms));
    const std::unique_ptr<TvxSqlNode> written = cond->Clone(nullptr);
    SimplifyAll(*cond);
    const auto* before = static_cast<const TvxSqlCondExp*>(written.get());
    ASSERT_EQ(cond->GetTermCount(), 1);
    const auto& left = cond->Terms[0]->Factors;
    for (size_t i = 0; i < left.size(); ++i)
      for (size_t j = i + 1; j < left.size(); ++j)
        EXPECT_FALSE(left[i]->IsEqual(left[j].get())) << Sql(*left[i]) << " twice in" << Sql(*cond);
    for (const auto& f : before->Terms[0]->Factors) {
      if (f->Not != 0) continue;  // NOT a = b is rewritten as a <> b
      EXPECT_TRUE(std::any_of(left.begin(), left.end(), [&](const auto& g) { return g->IsEqual(f.get()); }))
          << Sql(*f) << " lost from" << Sql(*cond);
    }
  }
}

TEST_F(SqlSimplify, ThirtyTermLimit) {
  auto make = [&](int terms) {
    TOr o;
    for (int i = 0; i < terms; ++i) o.push_back(And(Eq("A", i + 1)));
    o.push_back(And(Eq("A", 1)));  // a duplicate of the first term
    return Cond(&stmt_, std::move(o));
  };
  auto big = make(30);  // 31 terms
  EXPECT_FALSE(big->Simplify());
  auto ok = make(29);  // 30 terms
  EXPECT_TRUE(ok->Simplify());
  EXPECT_EQ(ok->GetTermCount(), 29);
}

}  // namespace
