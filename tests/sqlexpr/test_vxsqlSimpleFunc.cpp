// The special scalar functions: CASE, COALESCE, POSITION, SUBSTRING, TRIM,
// EXTRACT, NULLIF and SYSTEM_ROW#, their constancy, SQL text and node
// stream, and the SQL type-combination table.
#include <optional>

#include "sqlfunc_test_util.h"
#include "vxllFormatSettings.h"
#include "vxsqlCondExpTypes.h"
#include "vxsqlCondition.h"

using namespace functest;

namespace {

// left = right as a one-predicate condition (no parent yet).
std::unique_ptr<TvxSqlCondExp> Equals(std::unique_ptr<TvxSqlFac> left, std::unique_ptr<TvxSqlFac> right) {
  auto p = std::make_unique<TvxSqlCPSimple>(nullptr);
  p->Left = E(std::move(left));
  p->Relation = vxsrEqual;
  p->Right = E(std::move(right));
  auto f = std::make_unique<TvxSqlCondFactor>(nullptr);
  f->SetPredicate(std::move(p));
  TvxSqlCondExp c(nullptr);
  c.AddTerm(std::make_unique<TvxSqlCondTerm>(nullptr))->AddFactor(std::move(f));
  return std::unique_ptr<TvxSqlCondExp>(static_cast<TvxSqlCondExp*>(c.Clone(nullptr).release()));
}

// Typed NULLs (the bare NULL literal has no type outside argument probes).
std::unique_ptr<TvxSqlFac> NullInt() { return Fn(Cast(nullptr, vxtInt32)); }
std::unique_ptr<TvxSqlFac> NullStr() { return Fn(Cast(nullptr, vxtNullString, 10)); }

class SqlSimpleFuncs : public ::testing::Test {
 protected:
  void SetUp() override { vxSqlExprStartup(); }
  TvxSqlBlock script_{nullptr, nullptr};
  TExprStatement stmt_{&script_, nullptr};

  TvxSqlExprPtr In(std::unique_ptr<TvxSqlSimpleFunc> f) { return FnExpr(&stmt_, std::move(f)); }
  TvxVariant Value(std::unique_ptr<TvxSqlSimpleFunc> f) {
    auto e = In(std::move(f));
    return Eval(*e);
  }
};

std::unique_ptr<TvxSqlsfSubString> Sub(const std::u16string& s, int64_t from, std::optional<int64_t> count) {
  auto f = std::make_unique<TvxSqlsfSubString>(nullptr);
  f->Source = E(Str(s));
  f->Start = E(Int(from));
  if (count) f->Length = E(Int(*count));
  return f;
}

std::unique_ptr<TvxSqlsfTrim> Trim(std::unique_ptr<TvxSqlFac> ch, std::unique_ptr<TvxSqlFac> from, int32_t kind) {
  auto f = std::make_unique<TvxSqlsfTrim>(nullptr);
  f->Character = ch ? E(std::move(ch)) : nullptr;
  f->Source = from ? E(std::move(from)) : nullptr;
  f->Kind = kind;
  return f;
}

std::unique_ptr<TvxSqlsfPosition> Pos(std::unique_ptr<TvxSqlFac> sub, std::unique_ptr<TvxSqlFac> in) {
  auto f = std::make_unique<TvxSqlsfPosition>(nullptr);
  f->Search = E(std::move(sub));
  f->Source = E(std::move(in));
  return f;
}

TEST(SqlTypeCombination, TableSamples) {
  struct Case {
    uint8_t a, b;
    bool ok;
    uint8_t combined;
  } cases[] = {
      {vxtByte, vxtByte, true, vxtWord16},       {vxtInt8, vxtByte, true, vxtInt32},
      {vxtInt64, vxtSingle, true, vxtDouble},    {vxtSingle, vxtBCD, true, vxtDouble},
      {vxtBCD, vxtCurrency, true, vxtBCD},       {vxtCurrency, vxtBCD, true, vxtBCD},
      {vxtChar, vxtWideChar, true, vxtWideChar}, {vxtWideChar, vxtChar, false, 0},
      {vxtWideString, vxtBlobMemo, true, vxtBlobWideMemo}, {vxtInterval, vxtDateTime, true, vxtInterval},
      {vxtDateTime, vxtInterval, false, 0},      {vxtDate, vxtDateTime, false, 0},
      {vxtBlob, vxtBlobGraphic, true, vxtBlobGraphic}, {vxtGuid, vxtGuid, true, vxtGuid},
      {vxtAutoInc, vxtAutoInc, true, vxtWord32}, {vxtRecRev, vxtAutoInc, true, vxtInt64},
      {vxtFmtBCD, vxtBCD, true, vxtFmtBCD},      {vxtBoolean, vxtInt32, false, 0},
      {vxtInt32, 31, false, 0},                  {200, vxtInt32, false, 0},
  };
  for (const Case& c : cases) {
    uint8_t combined = 0xFF;
    EXPECT_EQ(vxSqlCombineTypes(c.a, c.b, combined), c.ok) << int(c.a) << "," << int(c.b);
    if (c.ok) {
      EXPECT_EQ(combined, c.combined) << int(c.a) << "," << int(c.b);
    }
  }
}

TEST_F(SqlSimpleFuncs, CaseForms) {
  // Searched: the first true condition wins; an unknown one is skipped.
  auto searched = std::make_unique<TvxSqlsfCase>(nullptr);
  searched->AddWhen(Equals(NullInt(), Int(1)), E(Int(10)));  // unknown
  searched->AddWhen(Equals(Int(1), Int(1)), E(Int(20)));
  searched->SetElse(E(Int(30)));
  auto s = In(std::move(searched));
  EXPECT_EQ(Eval(*s).AsInt64(), 20);
  EXPECT_TRUE(s->IsConstant(nullptr));

  // Simple: a NULL operand matches WHEN NULL.
  auto simple = std::make_unique<TvxSqlsfCase>(nullptr);
  simple->SetOperand(E(NullInt()));
  simple->AddSimpleWhen(E(Int(1)), E(Str(u"one")));
  simple->AddSimpleWhen(E(NullInt()), E(Str(u"null")));
  EXPECT_EQ(Value(std::move(simple)).AsOleStr(), u"null");

  // No match and no ELSE: NULL; the text still names ELSE NULL.
  auto none = std::make_unique<TvxSqlsfCase>(nullptr);
  none->SetOperand(E(Int(5)));
  none->AddSimpleWhen(E(Int(1)), E(Int(1)));
  auto n = In(std::move(none));
  EXPECT_TRUE(Eval(*n).IsNull());
  EXPECT_EQ(Sql(*n), " CASE  5  WHEN  1 THEN  1 ELSE NULL END");

  // THEN NULL first and an integer ELSE: the first branch type is BOOL.
  auto mismatch = std::make_unique<TvxSqlsfCase>(nullptr);
  mismatch->AddWhen(Equals(Int(1), Int(1)), nullptr);
  mismatch->SetElse(E(Int(3)));
  auto m = In(std::move(mismatch));
  EXPECT_EQ(Raised([&] { m->GetResultType(nullptr); }), "Error: Type mismatch between cases in CASE statement");

  // Types fold through the combination table.
  auto fold = std::make_unique<TvxSqlsfCase>(nullptr);
  fold->AddWhen(Equals(Int(1), Int(2)), E(Int(1)));
  fold->SetElse(E(Float("2.5")));
  auto f = In(std::move(fold));
  EXPECT_EQ(f->GetResultType(nullptr), vxtDouble);  // LARGEINT with REAL
  EXPECT_EQ(Eval(*f).AsDouble(), 2.5);
}

TEST_F(SqlSimpleFuncs, CoalesceAndNullIf) {
  auto c = std::make_unique<TvxSqlsfCoalesce>(nullptr);
  c->AddArgument(E(NullInt()));
  c->AddArgument(E(NullInt()));
  auto all = In(std::move(c));
  EXPECT_TRUE(Eval(*all).IsNull());
  EXPECT_FALSE(all->IsConstant(nullptr));  // never constant

  // The first non-NULL wins and nothing after it is evaluated (a division by 0 would raise).
  auto c2 = std::make_unique<TvxSqlsfCoalesce>(nullptr);
  c2->AddArgument(E(NullInt()));
  c2->AddArgument(E(Int(1)));
  c2->AddArgument(Expr(nullptr, Term(Facs(Int(1), Int(0, false, 1)))));
  EXPECT_EQ(Value(std::move(c2)).AsInt64(), 1);

  // A numeric type followed by a character type takes the character type.
  auto c3 = std::make_unique<TvxSqlsfCoalesce>(nullptr);
  c3->AddArgument(E(Int(1)));
  c3->AddArgument(E(Str(u"x")));
  EXPECT_EQ(In(std::move(c3))->GetResultType(nullptr), vxtNullString);

  struct Case {
    std::function<std::unique_ptr<TvxSqlFac>()> a, b;
    bool null;
  } cases[] = {
      {[] { return Int(1); }, [] { return Int(1); }, true},
      {[] { return Int(1); }, [] { return Int(2); }, false},
      {[] { return NullInt(); }, [] { return Int(1); }, true},
      {[] { return Str(u"a"); }, [] { return Str(u"a"); }, true},
  };
  for (auto& k : cases) {
    auto f = std::make_unique<TvxSqlsfNullIf>(nullptr);
    f->First = E(k.a());
    f->Second = E(k.b());
    auto e = In(std::move(f));
    TvxVariant v = Eval(*e);
    EXPECT_EQ(v.IsNull(), k.null) << Sql(*e);
  }
}

TEST_F(SqlSimpleFuncs, PositionRules) {
  EXPECT_EQ(Value(Pos(Str(u""), Str(u"abc"))).AsInt64(), 1);
  EXPECT_EQ(Value(Pos(Str(u"x"), Str(u"abc"))).AsInt64(), 0);
  EXPECT_EQ(Value(Pos(Str(u"c"), Str(u"abc"))).AsInt64(), 3);
  EXPECT_EQ(Value(Pos(Str(u"B"), Str(u"abc"))).AsInt64(), 0);  // case-sensitive
  auto nullIn = Value(Pos(Str(u"a"), NullStr()));
  EXPECT_FALSE(nullIn.IsNull());
  EXPECT_EQ(nullIn.AsInt64(), 0);
  // USING OCTETS over an NVARCHAR value doubles the position.
  auto octets = Pos(Str(u"b"), Str(u"ab", true));
  octets->Units = 1;
  EXPECT_EQ(Value(std::move(octets)).AsInt64(), 4);
}

TEST_F(SqlSimpleFuncs, SubstringBounds) {
  struct Case {
    int64_t from;
    std::optional<int64_t> count;
    std::u16string expected;
  } cases[] = {
      {0, 2, u"ab"},        {1, 3, u"abc"},  {7, std::nullopt, u""}, {2, -1, u""},
      {3, std::nullopt, u"cdef"}, {-5, 2, u"ab"}, {5, 100, u"ef"},     {6, 1, u"f"},
      {INT64_MAX, 1, u""},  {INT64_MIN, INT64_MAX, u"abcdef"}, {1, 0, u""},
  };
  for (const Case& c : cases) {
    TvxVariant v = Value(Sub(u"abcdef", c.from, c.count));
    EXPECT_EQ(v.AsOleStr(), c.expected) << c.from;
  }
  auto nullStart = std::make_unique<TvxSqlsfSubString>(nullptr);
  nullStart->Source = E(Str(u"abc"));
  nullStart->Start = E(NullInt());
  EXPECT_TRUE(Value(std::move(nullStart)).IsNull());
  auto nullSource = std::make_unique<TvxSqlsfSubString>(nullptr);
  nullSource->Source = E(NullStr());
  nullSource->Start = E(Int(1));
  EXPECT_TRUE(Value(std::move(nullSource)).IsNull());
  // Octets over NVARCHAR halve start and length.
  auto octets = Sub(u"abcdef", 4, 4);
  octets->Source = E(Str(u"abcdef", true));
  octets->Units = 1;
  EXPECT_EQ(Value(std::move(octets)).AsOleStr(), u"bc");
  EXPECT_EQ(Sql(*In(Sub(u"abc", 2, 1))), " SUBSTRING('abc' FROM  2 FOR  1)");
}

TEST_F(SqlSimpleFuncs, TrimKinds) {
  EXPECT_EQ(Value(Trim(Str(u"  a  "), nullptr, 0)).AsOleStr(), u"a");
  EXPECT_EQ(Value(Trim(Str(u"x"), Str(u"xxaxx"), 1)).AsOleStr(), u"axx");
  EXPECT_EQ(Value(Trim(Str(u"x"), Str(u"xxaxx"), 2)).AsOleStr(), u"xxa");
  EXPECT_EQ(Value(Trim(Str(u"x"), Str(u"xxaxx"), 0)).AsOleStr(), u"a");
  EXPECT_EQ(Value(Trim(Str(u"x"), Str(u"xxxx"), 0)).AsOleStr(), u"");
  TvxVariant fromNull = Value(Trim(Str(u"x"), NullStr(), 0));
  EXPECT_FALSE(fromNull.IsNull());
  EXPECT_EQ(fromNull.AsOleStr(), u"");
  EXPECT_TRUE(Value(Trim(NullStr(), nullptr, 0)).IsNull());
  auto two = In(Trim(Str(u"xy"), Str(u"xxa"), 0));
  EXPECT_EQ(Raised([&] { two->GetResultType(nullptr); }),
            "Error in statement: Type mismatch in Trim. First parameter character must be of type CHAR or a string of "
            "length 1!");
  EXPECT_EQ(Sql(*In(Trim(Str(u"x"), Str(u"y"), 1))), " TRIM(LEADING 'x' FROM 'y')");
}

TEST_F(SqlSimpleFuncs, ExtractParts) {
  TvxDateTime dt = vxEncodeDate(2024, 2, 29) + vxEncodeTime(10, 20, 30, 250);
  TvxSqlBlock script(nullptr, nullptr);
  TExprStatement st(&script, nullptr);
  struct Case {
    int32_t part;
    double expected;
  } cases[] = {{1, 2024}, {2, 2}, {3, 29}, {4, 10}, {5, 20}, {6, 30.25}};
  for (const Case& c : cases) {
    auto f = std::make_unique<TvxSqlsfExtract>(nullptr);
    f->Source = ParamExpr(f.get());
    f->Part = c.part;
    TvxSqlExprPtr e = Expr(&st, Term(Fn(std::move(f))));
    script.SetParam(0, TvxVariant::Date(dt), nullptr, vxtDateTime);
    EXPECT_DOUBLE_EQ(Eval(*e).AsDouble(), c.expected) << c.part;
    EXPECT_EQ(e->GetResultType(nullptr), c.part == 6 ? vxtDouble : vxtInt32);
    script.SetParam(0, TvxVariant::Null(), nullptr, vxtDateTime);
    EXPECT_TRUE(Eval(*e).IsNull());
  }
}

TEST_F(SqlSimpleFuncs, NullLiteralsAsArguments) {
  // NULL written as a literal has no type of its own; the functions take it.
  auto c = std::make_unique<TvxSqlsfCoalesce>(nullptr);
  c->AddArgument(E(Null()));
  c->AddArgument(E(Int(1)));
  c->AddArgument(E(Int(2)));
  auto ce = In(std::move(c));
  EXPECT_EQ(ce->GetResultType(nullptr), vxtInt32);
  EXPECT_EQ(Eval(*ce).AsInt64(), 1);
  auto ni = std::make_unique<TvxSqlsfNullIf>(nullptr);
  ni->First = E(Null());
  ni->Second = E(Int(1));
  EXPECT_TRUE(Value(std::move(ni)).IsNull());
  EXPECT_TRUE(Value(Trim(Null(), nullptr, 0)).IsNull());
  EXPECT_EQ(Value(Trim(Str(u"x"), Null(), 0)).AsOleStr(), u"");
  EXPECT_EQ(Value(Pos(Str(u"a"), Null())).AsInt64(), 0);
  auto sub = std::make_unique<TvxSqlsfSubString>(nullptr);
  sub->Source = E(Null());
  sub->Start = E(Int(1));
  EXPECT_TRUE(Value(std::move(sub)).IsNull());
  auto cs = std::make_unique<TvxSqlsfCase>(nullptr);
  cs->AddWhen(Equals(Int(1), Int(2)), E(Int(5)));
  cs->SetElse(E(Null()));
  auto cse = In(std::move(cs));
  EXPECT_EQ(cse->GetResultType(nullptr), vxtInt32);
  EXPECT_TRUE(Eval(*cse).IsNull());
  auto len = std::make_unique<TvxSqlsfCharLen>(nullptr);
  len->Argument = E(Null());
  len->Units = 1;
  EXPECT_TRUE(Value(std::move(len)).IsNull());
}

TEST_F(SqlSimpleFuncs, SystemRowAndChecks) {
  auto r = In(std::make_unique<TvxSqlsfSystemRow>(nullptr));
  EXPECT_TRUE(Eval(*r).IsNull());
  EXPECT_TRUE(r->IsConstant(nullptr));
  EXPECT_EQ(r->GetResultType(nullptr), vxtWord32);
  EXPECT_EQ(Raised([&] { r->CheckType(nullptr, vxtInt32); }), "Error in statement: Type mismatch");
  EXPECT_NO_THROW(r->CheckType(nullptr, vxtWord32));
  // The general acceptance rule.
  EXPECT_NO_THROW(vxSqlCheckAcceptance(vxtWideString, vxtChar, false, false));
  EXPECT_NO_THROW(vxSqlCheckAcceptance(vxtDate, vxtDateTime, false, false));
  EXPECT_NO_THROW(vxSqlCheckAcceptance(vxtInt16, vxtInt64, false, false));
  EXPECT_ANY_THROW(vxSqlCheckAcceptance(vxtInt16, vxtInt64, false, true));  // NULLIF skips the integer step
  EXPECT_NO_THROW(vxSqlCheckAcceptance(vxtDouble, vxtInt64, true, false));  // CAST: the numeric class
  EXPECT_ANY_THROW(vxSqlCheckAcceptance(vxtDouble, vxtInt64, false, false));
}

TEST_F(SqlSimpleFuncs, ConstantsAreEvaluatedOnce) {
  // A negated constant function is folded once, with the minus.
  auto e = Expr(&stmt_, Term(Fn(Sub(u"abc", 1, 1), false)));
  EXPECT_TRUE(e->IsConstant(nullptr));
  auto* f = FuncOf(*e);
  EXPECT_EQ(f->ConstValue.AsOleStr(), u"a");
  // A function over a parameter is not constant and sees new values.
  TvxSqlBlock script(nullptr, nullptr);
  TExprStatement st(&script, nullptr);
  auto p = std::make_unique<TvxSqlsfSubString>(nullptr);
  p->Source = ParamExpr(p.get());
  p->Start = E(Int(2));
  auto pe = Expr(&st, Term(Fn(std::move(p))));
  script.SetParam(0, TvxVariant(u"xyz"), nullptr, vxtNullString);
  EXPECT_EQ(Eval(*pe).AsOleStr(), u"yz");
  script.SetParam(0, TvxVariant(u"123"), nullptr, vxtNullString);
  EXPECT_EQ(Eval(*pe).AsOleStr(), u"23");
  EXPECT_FALSE(pe->IsConstant(nullptr));
}

TEST_F(SqlSimpleFuncs, StreamAndCopiesKeepEverything) {
  std::vector<std::unique_ptr<TvxSqlSimpleFunc>> funcs;
  auto cs = std::make_unique<TvxSqlsfCase>(nullptr);
  cs->AddWhen(Equals(Int(1), Int(2)), E(Str(u"a")));
  cs->AddWhen(Equals(Int(2), Int(2)), nullptr);
  cs->SetElse(E(Str(u"c")));
  funcs.push_back(std::move(cs));
  auto simple = std::make_unique<TvxSqlsfCase>(nullptr);
  simple->SetOperand(E(Int(2)));
  simple->AddSimpleWhen(E(Int(2)), E(Int(7)));
  funcs.push_back(std::move(simple));
  auto co = std::make_unique<TvxSqlsfCoalesce>(nullptr);
  co->AddArgument(E(NullStr()));
  co->AddArgument(E(Str(u"q")));
  funcs.push_back(std::move(co));
  auto pos = Pos(Str(u"b"), Str(u"abc"));
  pos->Units = 1;
  funcs.push_back(std::move(pos));
  auto sub = Sub(u"hello", 2, 3);
  sub->Units = 1;
  funcs.push_back(std::move(sub));
  funcs.push_back(Trim(Str(u"x"), Str(u"xax"), 2));
  auto ex = std::make_unique<TvxSqlsfExtract>(nullptr);
  ex->Source = E(Date("'2020-05-06'"));
  ex->Part = 2;
  funcs.push_back(std::move(ex));
  auto ni = std::make_unique<TvxSqlsfNullIf>(nullptr);
  ni->First = E(Int(1));
  ni->Second = E(Int(2));
  funcs.push_back(std::move(ni));
  funcs.push_back(std::make_unique<TvxSqlsfSystemRow>(nullptr));

  for (auto& f : funcs) {
    auto e = In(std::move(f));
    auto back = RoundTrip(*e, &stmt_);
    ASSERT_TRUE(back->IsEqual(e.get())) << Sql(*e);
    EXPECT_EQ(Sql(*back), Sql(*e));
    auto* be = static_cast<TvxSqlSimpleExpression*>(back.get());
    TvxVariant a = Eval(*e), b = Eval(*be);
    EXPECT_TRUE(a == b) << Sql(*e);
    auto copy = e->Clone(&stmt_);
    EXPECT_TRUE(copy->IsEqual(e.get())) << Sql(*e);
  }
  // Another class is refused by Assign.
  TvxSqlsfTrim t(nullptr);
  TvxSqlsfNullIf n(nullptr);
  EXPECT_EQ(Raised([&] { t.Assign(n); }), "TvxSqlsfNullIf not compatible with TvxSqlsfTrim");
}

TEST_F(SqlSimpleFuncs, DamagedStreamsAreRefused) {
  // A TRIM stream whose kind is out of range, and an EXTRACT part out of range.
  auto trimE = In(Trim(Str(u"x"), Str(u"y"), 0));
  static_cast<TvxSqlsfTrim*>(FuncOf(*trimE))->Kind = 9;
  EXPECT_NE(Raised([&] { RoundTrip(*trimE, &stmt_); }), "(nothing raised)");
  auto ex = std::make_unique<TvxSqlsfExtract>(nullptr);
  ex->Source = E(Int(1));
  ex->Part = 0;
  auto exE = In(std::move(ex));
  EXPECT_NE(Raised([&] { RoundTrip(*exE, &stmt_); }), "(nothing raised)");
}

}  // namespace
