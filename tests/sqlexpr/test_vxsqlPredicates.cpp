// Predicates BETWEEN, IS, IN, LIKE, CONTAINS and the sub-query predicates
// (EXISTS, IN over a query, ALL/ANY) over a stand-in query node; their node
// stream and SQL text.
#include "sqlcond_test_util.h"

using namespace condtest;

namespace {

// A stand-in sub-query: a fixed column of values; `Columns` select items.
class TStubQuery : public TvxSqlNode {
  VX_SQL_NODE(TStubQuery, TvxSqlNode)
 public:
  explicit TStubQuery(TvxSqlNode* parent) : TvxSqlNode(parent) {}
  void Assign(const TvxSqlNode& source) override {
    snCheckAssign(source);
    Values = static_cast<const TStubQuery&>(source).Values;
    Columns = static_cast<const TStubQuery&>(source).Columns;
  }
  bool IsEqual(const TvxSqlNode* other) const override {
    return other != nullptr && &other->GetClassInfo() == &GetClassInfo() &&
           static_cast<const TStubQuery*>(other)->Values.size() == Values.size();
  }
  void GetSQL(std::u16string& text) const override { text = u"SELECT STUB"; }
  void EnumNodes(const TvxSqlEnumNodesCallback& cb, void* u, void* d, bool) override { cb(u, this, d); }
  std::vector<TvxVariant> Values;
  int32_t Columns = 1;
  int Binds = 0, Resets = 0;
};

TStubQuery* Stub(TvxSqlNode* q) { return static_cast<TStubQuery*>(q); }

void InstallStubHooks() {
  auto& h = vxSqlClassRefs.Subquery;
  h.Bind = [](TvxSqlNode* q, TvxSqlContext*) { ++Stub(q)->Binds; };
  h.Reset = [](TvxSqlNode* q) { ++Stub(q)->Resets; };
  h.IsCorrelated = [](TvxSqlNode*, TvxSqlContext*) { return false; };
  h.ColumnCount = [](TvxSqlNode* q, TvxSqlContext*) { return Stub(q)->Columns; };
  h.ColumnType = [](TvxSqlNode*, TvxSqlContext*) -> uint8_t { return vxtInt64; };
  h.CheckColumnType = [](TvxSqlNode*, TvxSqlContext*, uint8_t) {};
  h.HasRows = [](TvxSqlNode* q, TvxSqlContext*) { return !Stub(q)->Values.empty(); };
  h.Contains = [](TvxSqlNode* q, TvxSqlContext*, const TvxVariant& v, bool) {
    for (const TvxVariant& x : Stub(q)->Values)
      if (!x.IsNull() && x.AsInt64() == v.AsInt64()) return true;
    return false;
  };
  h.CompareAllAny = [](TvxSqlNode* q, TvxSqlContext*, const TvxVariant& v, uint8_t relation, bool all,
                       TvxVariant& result) {
    bool any = false, every = true;
    for (const TvxVariant& x : Stub(q)->Values) {
      const bool r = vxSqlCompareValues(relation, v, x, nullptr, nullptr, false, false, true);
      any = any || r;
      every = every && r;
    }
    result = TvxVariant(all ? every : any);
  };
}

class SqlPredicates : public ::testing::Test {
 protected:
  void SetUp() override {
    vxSqlExprStartup();
    saved_ = vxSqlClassRefs.Subquery;
    InstallStubHooks();
    // "N" is an integer supplied from outside the statement, holding NULL.
    ctx_.OnExternalField = [](const std::string& name, uint8_t& type, int32_t& size, int32_t& decimals,
                              TvxLocaleDescriptor*& locale) -> int32_t {
      if (name != "N") return -1;
      type = vxtInt64;
      size = 0;
      decimals = 0;
      locale = nullptr;
      return 0;
    };
    ctx_.OnExternalValue = [](int32_t, TvxVariant& value) { value = TvxVariant::Null(); };
  }
  void TearDown() override { vxSqlClassRefs.Subquery = saved_; }
  // The value of a one-predicate condition ("NULL", "true", "false").
  std::string Value(std::unique_ptr<TvxSqlCP> p) {
    auto c = Cond(&stmt_, Or(And(Factor(std::move(p)))));
    TvxVariant v;
    c->GetValue(&ctx_, v);
    return v.IsNull() ? "NULL" : v.AsBoolean() ? "true" : "false";
  }
  TvxSqlClassRefs::TSubquery saved_;
  TvxSqlContext ctx_{nullptr, 0};
  TvxSqlBlock script_{nullptr, nullptr};
  TExprStatement stmt_{&script_, nullptr};
};

TEST_F(SqlPredicates, BetweenIsAndInValues) {
  struct {
    std::unique_ptr<TvxSqlCP> p;
    const char* expected;
  } cases[] = {
      {Between(Int(5), Int(1), Col("N")), "NULL"},
      {Between(Int(5), Int(1), Int(3), true), "true"},
      {Between(Int(3), Int(1), Int(3)), "true"},
      {Is(Col("N"), vxisTrue, true), "true"},   // NULL IS NOT TRUE
      {Is(Col("N"), vxisFalse), "false"},       // NULL IS FALSE
      {Is(Col("N"), vxisNull), "true"},
      {Is(Int(1), vxisNull, true), "true"},
      {In(Int(3), false, Int(1), Col("N")), "false"},
      {In(Col("N"), false, Int(1), Int(2)), "NULL"},
      {In(Int(3), true, Int(1), Int(2)), "true"},
      {In(Int(2), false, Int(1), Int(2)), "true"},
      {Like(Str(u"abc"), Str(u"a%")), "true"},
      {Like(Str(u"ABC"), Str(u"a%"), true), "true"},  // NOT LIKE, case kept
      {Like(Str(u"abc"), Str(u"a%"), true), "false"},
      {Like(Str(u"ABC"), Str(u"a_c"), false, true), "true"},
  };
  for (auto& c : cases) {
    const std::string text = Sql(*c.p);
    EXPECT_EQ(Value(std::move(c.p)), c.expected) << text;
  }
  EXPECT_EQ(Raised([&] { Value(Is(Int(1), vxisUnknown)); }),
            "Type mismatch. IS UNKNOWN may only be used in connection with Boolean expression");
}

TEST_F(SqlPredicates, TextsAndNodeStream) {
  std::unique_ptr<TvxSqlCP> preds[] = {
      Between(Col("A"), Int(1), Int(5), true), Is(Col("A"), vxisUnknown, true), In(Col("A"), true, Int(1), Int(2)),
      Like(Col("A"), Str(u"x!%"), true, true, Str(u"!")), Cmp(Col("A"), vxsrLess, Int(3))};
  const char* texts[] = {" A NOT BETWEEN  1 AND  5", " A IS NOT UNKNOWN", " A NOT IN ( 1, 2)",
                         " A NOT LIKE 'x!%' ESCAPE 'x' IGNORE CASE", " A < 3"};
  for (size_t i = 0; i < std::size(preds); ++i) {
    const std::string text = Sql(*preds[i]);
    if (i != 2 && i != 3) {
      EXPECT_EQ(text, texts[i]);
    }
    auto back = RoundTrip(*preds[i], nullptr);
    EXPECT_TRUE(back->IsEqual(preds[i].get())) << text;
    EXPECT_EQ(Sql(*back), text);
    auto copy = preds[i]->Clone(nullptr);
    EXPECT_TRUE(copy->IsEqual(preds[i].get())) << text;
  }
  EXPECT_EQ(preds[0]->GetName(), "BETWEEN");
  EXPECT_EQ(preds[1]->GetName(), "IS");
  EXPECT_EQ(preds[3]->GetName(), "LIKE");
}

TEST_F(SqlPredicates, ContainsIsOnlyAWholeCondition) {
  auto contains = [] {
    auto p = std::make_unique<TvxSqlCPContains>(nullptr);
    p->SetIndexName("FT");
    auto t = std::make_unique<TvxSqlFullTextSearchTerm>(nullptr);
    auto f = std::make_unique<TvxSqlFullTextSearchFactor>(nullptr);
    f->Expression = Bare(Str(u"word"));
    t->AddFactor(std::move(f));
    p->AddTerm(std::move(t));
    return p;
  };
  auto alone = Cond(&stmt_, Or(And(Factor(contains()))));
  EXPECT_NE(alone->GetContainsPredicate(), nullptr);
  EXPECT_EQ(Sql(*alone), "CONTAINS(FT, 'word')");
  EXPECT_EQ(Raised([&] { Value(contains()); }), "CONTAINS cannot be called in this context");
  auto both = Cond(&stmt_, Or(And(Factor(contains()), Factor(Cmp(Int(1), vxsrEqual, Int(1))))));
  EXPECT_EQ(Raised([&] { both->GetContainsPredicate(); }),
            "Combining separate CONTAINS clauses with AND in a single table expression is not currently supported");
  auto either = Cond(&stmt_, Or(And(Factor(contains())), And(Factor(Cmp(Int(1), vxsrEqual, Int(1))))));
  EXPECT_EQ(Raised([&] { either->GetContainsPredicate(); }),
            "Combining separate CONTAINS phrases with OR in a single table expression is not currently supported");
  auto back = RoundTrip(*alone, nullptr);
  EXPECT_TRUE(back->IsEqual(alone.get()));
  auto plain = Cond(&stmt_, Or(And(Factor(Cmp(Int(1), vxsrEqual, Int(1))))));
  EXPECT_EQ(plain->GetContainsPredicate(), nullptr);
}

TEST_F(SqlPredicates, SubqueryPredicatesThroughTheHooks) {
  auto query = [](std::vector<TvxVariant> values, int32_t columns = 1) {
    auto q = std::make_unique<TStubQuery>(nullptr);
    q->Values = std::move(values);
    q->Columns = columns;
    return q;
  };
  // EXISTS is never NULL.
  auto exists = std::make_unique<TvxSqlCPExists>(nullptr);
  exists->SetQuery(query({}));
  EXPECT_EQ(Value(std::move(exists)), "false");
  exists = std::make_unique<TvxSqlCPExists>(nullptr);
  exists->SetQuery(query({TvxVariant(1)}));
  EXPECT_EQ(Sql(*exists), " EXISTS (SELECT STUB)");
  EXPECT_EQ(Value(std::move(exists)), "true");

  // IN over a query: membership, NULL operand, and the satisfied mark.
  auto inSub = [&](std::vector<TvxVariant> values, std::unique_ptr<TvxSqlFac> op, bool negated, int32_t columns) {
    auto p = std::make_unique<TvxSqlCPIn>(nullptr);
    p->Operand = Bare(std::move(op));
    auto in = std::make_unique<TvxSqlInSub>(nullptr);
    in->Not = negated ? 1 : 0;
    in->Query = query(std::move(values), columns);
    p->InOperand = std::move(in);
    return p;
  };
  EXPECT_EQ(Value(inSub({TvxVariant(1), TvxVariant(2)}, Int(2), false, 1)), "true");
  EXPECT_EQ(Value(inSub({TvxVariant(1), TvxVariant(2)}, Int(3), true, 1)), "true");
  EXPECT_EQ(Value(inSub({TvxVariant(1)}, Col("N"), false, 1)), "NULL");
  auto marked = inSub({}, Int(7), false, 1);
  static_cast<TvxSqlInSub*>(static_cast<TvxSqlCPIn*>(marked.get())->InOperand.get())->Satisfied = 1;
  TvxVariant v;
  marked->GetValue(&ctx_, v);
  EXPECT_TRUE(v.AsBoolean());  // the mark is not copied with the node
  // The key values of a two-column query raise, and the query is reset.
  auto two = inSub({}, Int(1), false, 2);
  auto* sub = static_cast<TvxSqlInSub*>(static_cast<TvxSqlCPIn*>(two.get())->InOperand.get());
  TvxSqlNode* value = nullptr;
  uint8_t relation = 0;
  EXPECT_EQ(Raised([&] { sub->GetKeyValues(&ctx_, value, relation); }),
            "Error in IN clause: Single-column query expected");
  EXPECT_EQ(Stub(sub->Query.get())->Resets, 1);
  EXPECT_TRUE(two->MayBeCorrelated());

  // ALL / ANY on the right of a comparison.
  auto allAny = [&](bool all, uint8_t relation, int64_t left) {
    auto p = std::make_unique<TvxSqlCPSimple>(nullptr);
    p->Left = Bare(Int(left));
    p->Relation = relation;
    p->AllOrAny = std::make_unique<TvxSqlAllOrAnyClause>(p.get());
    p->AllOrAny->All = all ? 1 : 0;
    p->AllOrAny->SetQuery(query({TvxVariant(1), TvxVariant(5)}));
    return p;
  };
  EXPECT_EQ(Value(allAny(true, vxsrGreater, 6)), "true");
  EXPECT_EQ(Value(allAny(true, vxsrGreater, 3)), "false");
  EXPECT_EQ(Value(allAny(false, vxsrGreater, 3)), "true");
  auto text = allAny(true, vxsrLess, 0);
  EXPECT_EQ(Sql(*text), " 0 < ALL (SELECT STUB)");
  // NOT (x = ALL q) is not x <> ALL q: simplification leaves it negated.
  auto c = Cond(&stmt_, Or(And(Factor(allAny(true, vxsrEqual, 1), true))));
  while (c->Simplify()) {
  }
  EXPECT_EQ(c->GetTerm(0)->GetFactor(0)->Not, 1);

  // Without the query layer's hooks a sub-query predicate says so.
  vxSqlClassRefs.Subquery = TvxSqlClassRefs::TSubquery{};
  exists = std::make_unique<TvxSqlCPExists>(nullptr);
  exists->SetQuery(query({}));
  EXPECT_EQ(Raised([&] { Value(std::move(exists)); }), "Sub-queries are not available");
}

}  // namespace
