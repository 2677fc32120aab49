// Search conditions in three-valued logic, comparison predicates, a
// condition used as a value, type checks of comparisons, the node stream
// and the unwrapping of parenthesised values.
#include "sqlexpr_test_util.h"
#include "vxsqlCondExpTypes.h"
#include "vxsqlCondition.h"

using namespace exprtest;

namespace {

std::unique_ptr<TvxSqlSimpleExpression> Bare(std::unique_ptr<TvxSqlFac> f) {
  TvxSqlSimpleExpression e(nullptr);
  e.AddTerm(Term(std::move(f)));
  return std::unique_ptr<TvxSqlSimpleExpression>(static_cast<TvxSqlSimpleExpression*>(e.Clone(nullptr).release()));
}

// left <relation> right as a predicate (relation 0: bare left).
std::unique_ptr<TvxSqlCP> Cmp(std::unique_ptr<TvxSqlFac> left, uint8_t relation, std::unique_ptr<TvxSqlFac> right) {
  auto p = std::make_unique<TvxSqlCPSimple>(nullptr);
  p->Left = Bare(std::move(left));
  p->Relation = relation;
  if (right) p->Right = Bare(std::move(right));
  return p;
}

std::unique_ptr<TvxSqlCondFactor> Factor(std::unique_ptr<TvxSqlCP> p, bool negated = false) {
  auto f = std::make_unique<TvxSqlCondFactor>(nullptr);
  f->SetPredicate(std::move(p));
  f->Not = negated ? 1 : 0;
  return f;
}

// OR of ANDs, cloned under `parent` so that every node knows its parent.
std::unique_ptr<TvxSqlCondExp> Cond(TvxSqlNode* parent,
                                    std::vector<std::vector<std::unique_ptr<TvxSqlCondFactor>>> terms) {
  TvxSqlCondExp c(nullptr);
  for (auto& factors : terms) {
    auto* t = c.AddTerm(std::make_unique<TvxSqlCondTerm>(nullptr));
    for (auto& f : factors) t->AddFactor(std::move(f));
  }
  return std::unique_ptr<TvxSqlCondExp>(static_cast<TvxSqlCondExp*>(c.Clone(parent).release()));
}

template <class... F>
std::vector<std::unique_ptr<TvxSqlCondFactor>> And(F... f) {
  std::vector<std::unique_ptr<TvxSqlCondFactor>> v;
  (v.push_back(std::move(f)), ...);
  return v;
}

template <class... T>
std::vector<std::vector<std::unique_ptr<TvxSqlCondFactor>>> Or(T... t) {
  std::vector<std::vector<std::unique_ptr<TvxSqlCondFactor>>> v;
  (v.push_back(std::move(t)), ...);
  return v;
}

class SqlConditions : public ::testing::Test {
 protected:
  void SetUp() override {
    vxSqlExprStartup();
    // "N" is an integer field supplied from outside the statement, holding NULL.
    ctx_.OnExternalField = [](const std::string& name, uint8_t& type, int32_t& size, int32_t& decimals,
                              TvxLocaleDescriptor*& locale) -> int32_t {
      if (name != "N") return -1;
      type = vxtInt32;
      size = 0;
      decimals = 0;
      locale = nullptr;
      return 0;
    };
    ctx_.OnExternalValue = [](int32_t, TvxVariant& value) { value = TvxVariant::Null(); };
  }
  TvxSqlContext ctx_{nullptr, 0};
  TvxSqlContext* c_ = &ctx_;
  TvxSqlBlock script_{nullptr, nullptr};
  TExprStatement stmt_{&script_, nullptr};
  // N = 1 (N NULL) and 1 = 2.
  std::unique_ptr<TvxSqlCondFactor> NullEq() { return Factor(Cmp(Col("N"), vxsrEqual, Int(1))); }
  std::unique_ptr<TvxSqlCondFactor> False() { return Factor(Cmp(Int(1), vxsrEqual, Int(2))); }
  std::unique_ptr<TvxSqlCondFactor> True() { return Factor(Cmp(Int(1), vxsrLess, Int(2))); }
};

TEST_F(SqlConditions, ThreeValuedLogicIsOrderIndependent) {
  EXPECT_EQ(Cond(&stmt_, Or(And(NullEq()), And(False())))->Evaluate(c_), vxtsUnknown);
  EXPECT_EQ(Cond(&stmt_, Or(And(False()), And(NullEq())))->Evaluate(c_), vxtsUnknown);
  EXPECT_EQ(Cond(&stmt_, Or(And(NullEq(), False())))->Evaluate(c_), vxtsFalse);
  EXPECT_EQ(Cond(&stmt_, Or(And(False(), NullEq())))->Evaluate(c_), vxtsFalse);
  EXPECT_EQ(Cond(&stmt_, Or(And(NullEq()), And(True())))->Evaluate(c_), vxtsTrue);
  EXPECT_EQ(Cond(&stmt_, Or(And(True(), NullEq())))->Evaluate(c_), vxtsUnknown);
  auto notNull = Factor(Cmp(Col("N"), vxsrEqual, Int(1)), true);
  EXPECT_EQ(Cond(&stmt_, Or(And(std::move(notNull))))->Evaluate(c_), vxtsUnknown);  // NOT unknown
  EXPECT_EQ(Cond(&stmt_, Or(And(Factor(Cmp(Int(1), vxsrEqual, Int(2)), true))))->Evaluate(c_), vxtsTrue);
  EXPECT_EQ(Cond(&stmt_, {})->Evaluate(c_), vxtsUnknown);
}

TEST_F(SqlConditions, ValueOfAConditionKeepsNullOnlyForASinglePredicate) {
  auto single = Cond(&stmt_, Or(And(NullEq())));
  EXPECT_TRUE(Eval(*single, c_).IsNull());
  auto negated = Cond(&stmt_, Or(And(Factor(Cmp(Col("N"), vxsrEqual, Int(1)), true))));
  TvxVariant v = Eval(*negated, c_);
  ASSERT_EQ(v.VarType(), vxvtBoolean);
  EXPECT_FALSE(v.AsBoolean());
  auto both = Cond(&stmt_, Or(And(NullEq(), True())));
  EXPECT_FALSE(Eval(*both, c_).AsBoolean());
  // A bare value passes its value, type and name through.
  auto bare = Cond(&stmt_, Or(And(Factor(Cmp(Int(7), 0, nullptr)))));
  EXPECT_EQ(Eval(*bare).AsInt64(), 7);
  EXPECT_EQ(bare->GetResultType(nullptr), vxtInt32);
  EXPECT_EQ(bare->GetName(), "LIT");
  // A NULL operand compared with the NULL literal is true.
  auto nullIsNull = Cond(&stmt_, Or(And(Factor(Cmp(Col("N"), vxsrEqual, Null())))));
  EXPECT_EQ(Raised([&] { nullIsNull->Evaluate(c_); }), "Literal NULL cannot be used in this context");
  ctx_.TypeProbe = 1;  // where the context allows the NULL literal to be typed
  EXPECT_EQ(nullIsNull->Evaluate(c_), vxtsTrue);
}

TEST_F(SqlConditions, ComparisonsAndTypeChecks) {
  struct Case {
    std::unique_ptr<TvxSqlFac> (*left)();
    uint8_t relation;
    std::unique_ptr<TvxSqlFac> (*right)();
    uint8_t expected;
  } cases[] = {
      {[] { return Int(3); }, vxsrGreaterEqual, [] { return Float("2.5"); }, vxtsTrue},
      {[] { return Str(u"abc  "); }, vxsrEqual, [] { return Str(u"abc"); }, vxtsTrue},  // trailing blanks trimmed
      {[] { return Str(u"abc"); }, vxsrEqual, [] { return Str(u"abd"); }, vxtsFalse},
      {[] { return Str(u"b"); }, vxsrGreater, [] { return Str(u"a"); }, vxtsTrue},
      {[] { return Col("N"); }, vxsrNotEqual, [] { return Int(1); }, vxtsUnknown},
      {[] { return Blob("[41]"); }, vxsrLess, [] { return Blob("[42]"); }, vxtsTrue},
  };
  for (auto& c : cases)
    EXPECT_EQ(Cond(&stmt_, Or(And(Factor(Cmp(c.left(), c.relation, c.right())))))->Evaluate(c_), c.expected);
  auto mismatch = Cond(&stmt_, Or(And(Factor(Cmp(Int(1), vxsrEqual, Str(u"1"))))));
  EXPECT_EQ(Raised([&] { mismatch->Evaluate(c_); }).rfind("Type mismatch (vxtInt32 <> vxtNullString) when comparing", 0),
            0u);
  EXPECT_EQ(Raised([] { CheckComparableTypes(nullptr, vxtInt32, vxtGuid, "(a, b)"); }),
            "Type mismatch (vxtInt32 <> vxtGuid) when comparing (a, b) ");
  EXPECT_EQ(Raised([] { CheckComparableTypes(nullptr, vxtDate, vxtDateTime, "x"); }),
            "Type mismatch (vxtDate <> vxtDateTime) when comparing x ");
  CheckComparableTypes(nullptr, vxtChar, vxtWideString, "x");
  CheckComparableTypes(nullptr, vxtInt8, vxtBoolean, "x");
  CheckComparableTypes(nullptr, vxtBoolean, vxtInt8, "x");
  // Every pair of types is comparable in one order exactly when it is in
  // the other.
  for (uint8_t a = 0; a <= vxtFmtBCD; ++a)
    for (uint8_t b = 0; b <= a; ++b) {
      const bool ab = Raised([&] { CheckComparableTypes(nullptr, a, b, "x"); }) == "(nothing raised)";
      const bool ba = Raised([&] { CheckComparableTypes(nullptr, b, a, "x"); }) == "(nothing raised)";
      EXPECT_EQ(ab, ba) << static_cast<int>(a) << " and " << static_cast<int>(b);
    }
  auto orOfValues = Cond(&stmt_, Or(And(Factor(Cmp(Int(1), 0, nullptr))), And(True())));
  EXPECT_EQ(Raised([&] { orOfValues->GetResultType(nullptr); }), "Error in statement: Type mismatch");
}

TEST_F(SqlConditions, RelationMaps) {
  for (uint8_t r = 1; r <= 10; ++r) EXPECT_EQ(vxSqlInvertRelation(vxSqlInvertRelation(r)), r);
  EXPECT_EQ(vxSqlSwapRelation(vxsrLess), vxsrGreater);
  EXPECT_EQ(vxSqlSwapRelation(vxsrBeginsWith), 0);
  EXPECT_EQ(vxSqlInvertRelation(vxsrLessEqual), vxsrGreater);
}

TEST_F(SqlConditions, FixedMarksAndRemoval) {
  auto c = Cond(&stmt_, Or(And(NullEq(), True())));
  TvxSqlCondTerm* t = c->GetTerm(0);
  t->GetFactor(0)->MarkTrue();
  EXPECT_EQ(t->Fixed, 0);  // the second factor carries no mark
  t->GetFactor(1)->MarkTrue();
  EXPECT_EQ(t->Fixed, vxtsTrue);
  EXPECT_EQ(c->Evaluate(c_), vxtsTrue);
  t->GetFactor(0)->ClearMark();
  EXPECT_EQ(t->Fixed, 0);
  TvxSqlCondFactor stranger(nullptr);
  EXPECT_EQ(Raised([&] { t->RemoveFactor(&stranger); }), "Factor not found");
  auto removed = t->RemoveFactor(t->GetFactor(0));
  EXPECT_EQ(t->GetFactorCount(), 1);
  EXPECT_EQ(Raised([&] { t->GetFactor(5); }), "List index out of bounds");
}

TEST_F(SqlConditions, TextStreamAndCopies) {
  auto c = Cond(&stmt_, Or(And(Factor(Cmp(Col("A"), vxsrLessEqual, Int(3))), Factor(Cmp(Col("B"), 0, nullptr), true)),
                           And(Factor(Cmp(Col("C"), vxsrNotEqual, Str(u"x"))))));
  EXPECT_EQ(Sql(*c), " A <= 3 AND NOT B OR C <>'x'");
  auto back = RoundTrip(*c, &stmt_);
  EXPECT_TRUE(back->IsEqual(c.get()));
  EXPECT_EQ(Sql(*back), Sql(*c));
  EXPECT_TRUE(c->Clone(&stmt_)->IsEqual(c.get()));
  // A stored comparison with a relation but no right operand is refused.
  TvxMemoryStream s;
  TvxSqlPSMWriter w(&s);
  TvxSqlCPSimple broken(nullptr);
  broken.Left = Bare(Int(1));
  broken.Relation = vxsrEqual;
  w.WriteNode(broken);
  s.SetPosition(0);
  TvxSqlPSMReader r(&s);
  EXPECT_NE(Raised([&] { r.ReadNode(&stmt_); }), "(nothing raised)");
}

TEST_F(SqlConditions, ParenthesisedValuesUnwrapUnlessNegated) {
  auto paren = [](bool negated, uint8_t op) {
    TvxSqlCondExp inner(nullptr);
    inner.AddTerm(std::make_unique<TvxSqlCondTerm>(nullptr))->AddFactor(Factor(Cmp(Int(4), 0, nullptr)));
    auto f = std::make_unique<TvxSqlFacCond>(nullptr);
    f->SetOperand(inner.Clone(nullptr));
    f->Negated = negated ? 1 : 0;
    f->Operator = op;
    return f;
  };
  auto e = Expr(&stmt_, Term(Facs(Int(8), paren(false, 1))));
  EXPECT_EQ(Sql(*e), " 8 /  ( 4)");
  EXPECT_TRUE(e->Simplify());
  EXPECT_FALSE(e->Simplify());
  EXPECT_EQ(Sql(*e), " 8 /  4");
  EXPECT_EQ(Eval(*e).AsInt64(), 2);
  auto n = Expr(&stmt_, Term(paren(true, 0)));
  EXPECT_FALSE(n->Simplify());
  EXPECT_EQ(Eval(*n).AsInt64(), -4);
  auto back = RoundTrip(*n, &stmt_);
  EXPECT_TRUE(back->IsEqual(n.get()));
}

}  // namespace
