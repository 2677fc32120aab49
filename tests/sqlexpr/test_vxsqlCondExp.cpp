// Value expressions over literals, parameters and the columns of real
// tables: result types, evaluation, NULL rules, date arithmetic, byte
// concatenation, constant folding, parameters, copies and the node stream.
#include "../server/server_test_util.h"
#include "sqlexpr_test_util.h"
#include "vxllFormatSettings.h"
#include "vxsdDataDictionary.h"
#include "vxsqlProxies.h"
#include "vxsrServerBaseCursor.h"

using namespace exprtest;

namespace {

class SqlExpressions : public ::testing::Test {
 protected:
  void SetUp() override { vxSqlExprStartup(); }
  TvxSqlBlock script_{nullptr, nullptr};
  TExprStatement stmt_{&script_, nullptr};
};

TEST_F(SqlExpressions, ResultTypesOfSumsAndProducts) {
  auto e1 = Expr(&stmt_, Terms(Term(Int(1)), Term(Float("2.5"), 0)));
  EXPECT_EQ(e1->GetResultType(nullptr), vxtDouble);
  auto e2 = Expr(&stmt_, Term(Facs(Int(7), Int(2, false, 1))));
  EXPECT_EQ(e2->GetResultType(nullptr), vxtInt64);
  EXPECT_EQ(Eval(*e2).AsInt64(), 3);
  auto e3 = Expr(&stmt_, Term(Facs(Float("7.0"), Int(2, false, 1))));
  EXPECT_EQ(Eval(*e3).AsDouble(), 3.5);
  auto e4 = Expr(&stmt_, Term(Facs(Int(-7), Int(2, false, 1))));
  EXPECT_EQ(Eval(*e4).AsInt64(), -3);  // truncation toward zero
  auto e5 = Expr(&stmt_, Terms(Term(Str(u"ab")), Term(Str(u"cd"), 2)));
  EXPECT_EQ(e5->GetResultType(nullptr), vxtNullString);
  EXPECT_EQ(Eval(*e5).AsOleStr(), u"abcd");
  EXPECT_EQ(e5->GetResultSize(nullptr), 4);
  EXPECT_EQ(Sql(*e5), "'ab' || 'cd'");
  auto e6 = Expr(&stmt_, Terms(Term(Str(u"ab")), Term(Str(u"x", true), 2)));
  EXPECT_EQ(e6->GetResultType(nullptr), vxtWideString);
}

TEST_F(SqlExpressions, Mismatches) {
  struct Case {
    const char* name;
    std::function<std::unique_ptr<TvxSqlSimpleExpression>()> build;
  } cases[] = {
      {"date + date", [&] { return Expr(&stmt_, Terms(Term(Date("'2024-01-01'")), Term(Date("'2024-01-02'"), 0))); }},
      {"number + date", [&] { return Expr(&stmt_, Terms(Term(Int(1)), Term(Date("'2024-01-02'"), 0))); }},
      {"interval first", [&] { return Expr(&stmt_, Terms(Term(Interval("'1'", vxifDay)), Term(Date("'2024-01-02'"), 0))); }},
      {"number + interval", [&] { return Expr(&stmt_, Terms(Term(Int(1)), Term(Interval("'1'", vxifDay), 0))); }},
      {"blob || string", [&] { return Expr(&stmt_, Terms(Term(Blob("[01]")), Term(Str(u"a"), 2))); }},
      {"string * number", [&] { return Expr(&stmt_, Term(Facs(Str(u"a"), Int(2)))); }},
      {"minus string", [&] {
         auto f = Str(u"a");
         f->Negated = 1;
         return Expr(&stmt_, Term(std::move(f)));
       }},
  };
  for (auto& c : cases) {
    auto e = c.build();
    EXPECT_EQ(Raised([&] { e->GetResultType(nullptr); }), "Error in statement: Operator/operand mismatch") << c.name;
  }
}

TEST_F(SqlExpressions, NullsDivisionAndConcatenation) {
  auto div0 = Expr(&stmt_, Term(Facs(Int(5), Int(0, false, 1))));
  EXPECT_EQ(Raised([&] { Eval(*div0); }), "Division by 0.\rOperand source:  0");
  auto null0 = Expr(&stmt_, Term(Facs(Null(), Int(0, false, 1))));
  EXPECT_TRUE(Eval(*null0).IsNull());  // the divisor is never evaluated
  auto sumNull = Expr(&stmt_, Terms(Term(Int(1)), Term(Null(), 0)));
  EXPECT_TRUE(Eval(*sumNull).IsNull());
  auto negNull = Null();
  negNull->Negated = 1;
  auto en = Expr(&stmt_, Term(std::move(negNull)));
  EXPECT_TRUE(Eval(*en).IsNull());

  auto blobs = Expr(&stmt_, Terms(Term(Blob("[0102]")), Term(Blob("[FF]"), 2)));
  EXPECT_EQ(blobs->GetResultType(nullptr), vxtBlob);
  TvxVariant b = Eval(*blobs);
  ASSERT_TRUE(b.IsByteArray());
  EXPECT_EQ(b.RawBytes(), (std::vector<uint8_t>{1, 2, 0xFF}));
  EXPECT_EQ(b.LowBound(), 1);
  auto overflow = Expr(&stmt_, Term(Facs(Int(INT64_MAX), Int(2))));
  EXPECT_NE(Raised([&] { Eval(*overflow); }), "(nothing raised)");
}

TEST_F(SqlExpressions, DateArithmetic) {
  auto diff = Expr(&stmt_, Terms(Term(Date("'2024-03-01'")), Term(Date("'2024-02-01'"), 1)));
  EXPECT_EQ(diff->GetResultType(nullptr), vxtDouble);
  EXPECT_EQ(Eval(*diff).AsDouble(), 29.0);
  auto plus = Expr(&stmt_, Terms(Term(Date("'2024-02-28'")), Term(Interval("'1'", vxifDay), 0)));
  EXPECT_EQ(plus->GetResultType(nullptr), vxtDate);
  EXPECT_EQ(Eval(*plus).AsDateTime(), vxEncodeDate(2024, 2, 29));
  auto minus = Expr(&stmt_, Terms(Term(Date("'2024-03-31'")), Term(Interval("'1'", vxifMonth), 1)));
  EXPECT_EQ(Eval(*minus).AsDateTime(), vxEncodeDate(2024, 2, 29));
  // An expression holding an INTERVAL literal is never constant.
  EXPECT_FALSE(plus->IsConstant(nullptr));
}

TEST_F(SqlExpressions, ConstantsAreFoldedOnce) {
  auto neg = Expr(&stmt_, Term(Int(5, true)));
  EXPECT_TRUE(neg->IsConstant(nullptr));
  EXPECT_EQ(Eval(*neg).AsInt64(), -5);
  EXPECT_EQ(Sql(*neg), " -  5");
  // A constant keeps its value for its life (the source changing later is not seen).
  auto e = Expr(&stmt_, Terms(Term(Int(2)), Term(Int(3), 0)));
  EXPECT_EQ(Eval(*e).AsInt64(), 5);
  static_cast<TvxSqlIntegerLiteral*>(static_cast<TvxSqlFacLit*>(e->GetTerm(1)->GetFactor(0))->Literal())->Value = 30;
  EXPECT_EQ(Eval(*e).AsInt64(), 5);
  // A failing computation caches nothing: it fails again.
  auto bad = Expr(&stmt_, Term(Facs(Int(1), Int(0, false, 1))));
  EXPECT_NE(Raised([&] { bad->IsConstant(nullptr); }), "(nothing raised)");
  EXPECT_NE(Raised([&] { Eval(*bad); }), "(nothing raised)");
  // Aggregate test: literals count unless excluded.
  EXPECT_TRUE(e->IsAggregate(false));
  EXPECT_FALSE(e->IsAggregate(true));
}

TEST_F(SqlExpressions, Parameters) {
  // Built top-down, as the parser does: the numbers follow creation order
  // across the statements of the script.
  TExprStatement second(&script_, nullptr);
  TvxSqlSimpleExpression e1(&stmt_), e2(&second);
  auto* t1 = e1.AddTerm(std::make_unique<TvxSqlTerm>(&e1));
  auto* p0 = static_cast<TvxSqlFacParm*>(t1->AddFactor(std::make_unique<TvxSqlFacParm>(t1)));
  auto* t2 = e2.AddTerm(std::make_unique<TvxSqlTerm>(&e2));
  auto* p1 = static_cast<TvxSqlFacParm*>(t2->AddFactor(std::make_unique<TvxSqlFacParm>(t2)));
  p1->Negated = 1;
  EXPECT_EQ(p0->Number, 0);
  EXPECT_EQ(p1->Number, 1);
  EXPECT_EQ(script_.ParamCount, 2);
  EXPECT_EQ(p0->GetResultType(nullptr), vxtInterval);  // no value yet
  EXPECT_EQ(Raised([&] { Eval(e1); }), "Parameter value not yet available");
  EXPECT_EQ(Sql(*p1), " ? /* 1 */");

  script_.SetParam(0, TvxVariant(u"it's"), nullptr, vxtNullString);
  script_.SetParam(1, TvxVariant(int32_t(5)), nullptr, vxtInt32);
  EXPECT_EQ(Eval(e1).AsOleStr(), u"it's");
  EXPECT_EQ(Eval(e2).AsInt64(), -5);
  EXPECT_EQ(Sql(*p0), "'it''s'");
  EXPECT_EQ(Sql(*p1), " - 5");
  EXPECT_FALSE(e1.IsConstant(nullptr));
  EXPECT_TRUE(e1.IsParameter());
  // A new value is seen at the next evaluation.
  script_.SetParam(1, TvxVariant(int32_t(6)), nullptr, vxtInt32);
  EXPECT_EQ(Eval(e2).AsInt64(), -6);
  // Parameters cannot be stored.
  EXPECT_EQ(Raised([&] { RoundTrip(e1, &stmt_); }), ":-style parameter references cannot be streamed");

  // Without a script there is no parameter list at all.
  TExprStatement lone(nullptr, nullptr);
  TvxSqlFacParm orphan(&lone);
  EXPECT_EQ(Raised([&] { orphan.GetResultType(nullptr); }).rfind("No parameter values specified for query.", 0), 0u);
}

TEST_F(SqlExpressions, TypedEnvelopeParameters) {
  TvxSqlSimpleExpression e(&stmt_);
  auto* t = e.AddTerm(std::make_unique<TvxSqlTerm>(&e));
  auto* p = static_cast<TvxSqlFacParm*>(t->AddFactor(std::make_unique<TvxSqlFacParm>(t)));
  auto envelope = [](int32_t type, int32_t length, const std::string& bytes) {
    TvxMemoryStream s;
    TvxWriter w(&s);
    w.WriteString("vxenv");
    w.WriteInteger(type);
    if (type == vxtShortString) w.WriteInteger(length);
    w.FlushBuffer();
    std::vector<uint8_t> out(s.GetMemory(), s.GetMemory() + s.GetSize());
    out.insert(out.end(), bytes.begin(), bytes.end());
    return TvxVariant::ByteArray(out);
  };
  script_.SetParam(0, envelope(vxtShortString, 3, "abc"), nullptr, vxtBlob);
  EXPECT_EQ(p->GetResultType(nullptr), vxtShortString);
  EXPECT_EQ(Eval(e).AsString(), "abc");
  p->Unbind();
  script_.SetParam(0, envelope(vxtShortString, 0, ""), nullptr, vxtBlob);
  EXPECT_TRUE(Eval(e).IsEmpty());
  p->Unbind();
  // A length beyond the bytes is refused, not read past the array.
  script_.SetParam(0, envelope(vxtShortString, 1000, "abc"), nullptr, vxtBlob);
  EXPECT_EQ(Raised([&] { p->GetResultType(nullptr); }), "Invalid typed parameter value");
  p->Unbind();
  script_.SetParam(0, TvxVariant::ByteArray({1, 2, 3}), nullptr, vxtBlob);
  EXPECT_EQ(p->GetResultType(nullptr), vxtBlob);
  EXPECT_EQ(p->GetResultSize(nullptr), 3);
  p->Unbind();
  script_.SetParam(0, TvxVariant::Null(), nullptr, vxtBlob);
  EXPECT_EQ(p->GetResultType(nullptr), vxtInterval);
}

TEST_F(SqlExpressions, CopiesAndTheNodeStream) {
  auto e = Expr(&stmt_, Terms(Term(Facs(Col("Price"), Int(3, false, 0), Float("0.5", 1))),
                              Term(Int(4, true), 1), Term(Str(u"x"), 2)));
  EXPECT_EQ(Sql(*e), " Price *  3 / 0.5 -  -  4 || 'x'");
  auto back = RoundTrip(*e, &stmt_);
  EXPECT_TRUE(back->IsEqual(e.get()));
  EXPECT_EQ(Sql(*back), Sql(*e));
  auto copy = e->Clone(&stmt_);
  EXPECT_TRUE(copy->IsEqual(e.get()));
  auto other = Expr(&stmt_, Terms(Term(Facs(Col("Price"), Int(3, false, 1)))));
  EXPECT_FALSE(other->IsEqual(e.get()));
  EXPECT_EQ(e->GetName(), "EXPR");
  EXPECT_EQ(Expr(&stmt_, Term(Col("Price")))->GetName(), "Price");
  int count = 0;
  e->EnumNodes([&](void*, TvxSqlNode*, void*) { ++count; }, nullptr, nullptr, true);
  EXPECT_EQ(count, 1 + 3 + 5 + 5);  // expression, terms, factors, operands

  // A stored expression whose factor holds something else than its operand class is refused.
  TvxMemoryStream s;
  TvxSqlPSMWriter w(&s);
  TvxSqlFacLit wrong(nullptr);
  wrong.SetOperand(std::make_unique<TvxSqlTerm>(nullptr));
  w.WriteNode(wrong);
  s.SetPosition(0);
  TvxSqlPSMReader r(&s);
  EXPECT_NE(Raised([&] { r.ReadNode(&stmt_); }), "(nothing raised)");
}

// Expressions over the rows of a real table.
class SqlExpressionsOverRows : public vxtest::ServerFixture {
 protected:
  void SetUp() override {
    vxtest::ServerFixture::SetUp();
    vxSqlExprStartup();
    Folder();
    ASSERT_NE(database_, nullptr);
    proxy_ = std::make_unique<TvxSqlDatabaseProxy>(database_, 0, 2048);
    auto dd = std::make_unique<TvxDataDictionary>();
    dd->GetFieldsDescriptor()->AddField("ID", "", vxtInt32, 0, 0, false);
    dd->GetFieldsDescriptor()->AddField("Price", "", vxtDouble, 0, 0, false);
    dd->GetFieldsDescriptor()->AddField("Name", "", vxtNullString, 20, 0, false);
    dd->GetFieldsDescriptor()->AddField("Day", "", vxtDate, 0, 0, false);
    ASSERT_EQ(database_->CreateTable(false, "Items", "", dd.get(), 0, false), 0) << vxtest::PendingText();
    TvxAbstractCursor* c = nullptr;
    ASSERT_EQ(database_->OpenTable(c, "Items", "", TvxServerOpenMode::ReadWrite, TvxServerShareMode::Shared,
                                   vxtest::kFarTimeout, false),
              0)
        << vxtest::PendingText();
    table_ = std::make_unique<TvxSqlTableProxy>(nullptr, "", "Items", static_cast<TvxServerBaseCursor*>(c), proxy_.get());
    struct Row {
      int32_t id;
      TvxVariant price;
      TvxVariant name;
      const char16_t* day;
    } rows[] = {{1, TvxVariant(2.5), TvxVariant(u"ab"), u"2024-02-28"},
                {2, TvxVariant::Null(), TvxVariant(u"cd"), u"2024-12-31"},
                {3, TvxVariant(10.0), TvxVariant::Null(), u"2024-01-31"}};
    for (auto& r : rows) {
      table_->InitRecord();
      Set("ID", TvxVariant(r.id));
      Set("Price", r.price);
      Set("Name", r.name);
      Set("Day", TvxVariant(r.day));
      ASSERT_EQ(table_->InsertRecord(false), 0);
    }
    stmt_ = std::make_unique<TExprStatement>(nullptr, nullptr);
    stmt_->Tables["Items"] = table_.get();
  }
  void TearDown() override {
    stmt_.reset();
    table_.reset();
    proxy_.reset();
    vxtest::ServerFixture::TearDown();
  }
  void Set(const char* field, const TvxVariant& v) {
    static_cast<TvxSqlTableFieldProxy*>(table_->FieldByName(field))->SetValue(v, false, true);
  }
  // The expression's value on every row, in table order (NULL as "NULL").
  std::vector<std::string> Column(TvxSqlSimpleExpression& e) {
    std::vector<std::string> out;
    for (bool ok = table_->First(); ok; ok = table_->Next()) {
      TvxVariant v = Eval(e);
      out.push_back(v.IsNull() ? "NULL" : v.AsString());
    }
    return out;
  }
  std::unique_ptr<TvxSqlDatabaseProxy> proxy_;
  std::unique_ptr<TvxSqlTableProxy> table_;
  std::unique_ptr<TExprStatement> stmt_;
};

TEST_F(SqlExpressionsOverRows, ColumnsEvaluatePerRow) {
  auto price = Expr(stmt_.get(), Terms(Term(Facs(Col("Price"), Int(2))), Term(Col("ID"), 0)));
  EXPECT_EQ(price->GetResultType(nullptr), vxtDouble);
  EXPECT_FALSE(price->IsConstant(nullptr));
  EXPECT_EQ(Column(*price), (std::vector<std::string>{"6", "NULL", "23"}));

  auto names = Expr(stmt_.get(), Terms(Term(Col("Name")), Term(Str(u"!"), 2)));
  EXPECT_EQ(Column(*names), (std::vector<std::string>{"ab!", "cd!", "NULL"}));

  auto days = Expr(stmt_.get(), Terms(Term(Col("Day")), Term(Interval("'1'", vxifMonth), 0)));
  EXPECT_EQ(days->GetResultType(nullptr), vxtDate);
  std::vector<TvxDateTime> got;
  for (bool ok = table_->First(); ok; ok = table_->Next()) got.push_back(Eval(*days).AsDateTime());
  EXPECT_EQ(got, (std::vector<TvxDateTime>{vxEncodeDate(2024, 3, 28), vxEncodeDate(2025, 1, 31),
                                           vxEncodeDate(2024, 2, 29)}));

  auto negId = Expr(stmt_.get(), Term(Col("ID", true)));
  EXPECT_EQ(Column(*negId), (std::vector<std::string>{"-1", "-2", "-3"}));
  EXPECT_EQ(negId->GetFieldProxy(nullptr), nullptr);  // a negated column is no plain field
  auto id = Expr(stmt_.get(), Term(Col("ID")));
  EXPECT_EQ(id->GetFieldProxy(nullptr), table_->FieldByName("ID"));
  std::string t, c;
  EXPECT_TRUE(id->GetColumnRef(t, c));
  EXPECT_EQ(c, "ID");
  auto badName = Expr(stmt_.get(), Term(Col("Name", true)));
  EXPECT_EQ(Raised([&] { badName->GetResultType(nullptr); }), "Error in statement: Operator/operand mismatch");
}

}  // namespace
