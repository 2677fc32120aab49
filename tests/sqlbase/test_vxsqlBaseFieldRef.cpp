// Identifier resolution: the order column / variable / external field /
// function, function calls and their checks, and the texts of references.
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>

#include "sqlbase_test_util.h"
#include "vxSQLParserBase.h"
#include "vxSQLTok.h"
#include "vxsqlProxiesField.h"

using namespace sqltest;

namespace {

class TTestField : public TvxSqlFieldProxy {
 public:
  TTestField(std::string name, uint8_t type, int32_t units, TvxVariant value)
      : TvxSqlFieldProxy(nullptr, 0, type, units, 0, nullptr), name_(std::move(name)), value_(std::move(value)) {}
  std::string sfpGetName() override { return name_; }
  bool IsNull() override { return value_.IsNull(); }
  void GetValue(TvxSqlContext*, TvxVariant& value) override { value = value_; }
  void SetNull() override { value_ = TvxVariant::Null(); }

 private:
  std::string name_;
  TvxVariant value_;
};

// A statement with tables in scope: it knows the columns of `Fields`.
class TScopeStatement : public TTestStatement {
  VX_SQL_LOCK_NODE(TScopeStatement, TTestStatement)
 public:
  using TTestStatement::TTestStatement;
  std::map<std::string, TTestField*> Fields;
  TvxSqlFieldProxy* ResolveField(TvxSqlContext* c, bool agg, const std::string& table, const std::string& column,
                                 TvxSqlPosition pos, TvxSqlNode* req, uint8_t outer, bool& resolvedOuter,
                                 bool raise) override {
    auto it = Fields.find(column);
    if (it != Fields.end()) return it->second;
    return TTestStatement::ResolveField(c, agg, table, column, pos, req, outer, resolvedOuter, raise);
  }
};

class TTestFunc : public TvxSqlAbstractFunc {
  VX_SQL_LOCK_NODE(TTestFunc, TvxSqlAbstractFunc)
 public:
  TTestFunc(TvxSqlNode* p, IvxSqlLockContainer* c) : TvxSqlAbstractFunc(p, c) {}
  std::vector<uint8_t> Params;
  bool Stored = false;
  int32_t Calls = 0;
  int32_t safGetParamCount() override { return static_cast<int32_t>(Params.size()); }
  uint8_t safGetParamType(int32_t i) override { return Params[static_cast<size_t>(i)]; }
  bool safIsStoredFunction() override { return Stored; }
  void safEvaluate(TvxVariantList* args, TvxSqlFieldRef*, TvxVariant& result, TvxSqlContext*) override {
    ++Calls;
    int64_t sum = 0;
    for (int32_t i = 0; args && i < args->Count(); ++i) {
      TvxVariant v;
      EXPECT_EQ(args->GetValue(i, v), 0);
      sum += v.AsInt64();
    }
    result = TvxVariant(sum);
  }
  void Assign(const TvxSqlNode&) override {}
  bool IsEqual(const TvxSqlNode*) const override { return false; }
  void GetSQL(std::u16string&) const override {}
  void EnumNodes(const TvxSqlEnumNodesCallback&, void*, void*, bool) override {}
  void Bind(int32_t, TvxSqlContext*) override {}
  int32_t Execute(TvxSqlContext*, uint8_t&, TvxAbstractCursor*&, int32_t&, int32_t&) override { return 0; }
  bool ReferencesTable(const std::string&) override { return false; }
  bool ReferencesColumn(const std::string&, const std::string&) override { return false; }
  bool Simplify() override { return false; }
  void Reset() override {}
};

std::map<std::u16string, TvxSqlRootNode*>* functions = nullptr;
bool finalResolver = false;

TvxSqlRootNode* Lookup(TvxSqlDatabaseProxy*, const std::u16string& name, bool& final) {
  final = finalResolver;
  auto it = functions->find(name);
  return it == functions->end() ? nullptr : it->second;
}

class TDecl : public TvxSqlVariableDeclaration {
 public:
  TDecl(uint8_t type, int32_t size, int32_t decimals) : type_(type), size_(size), decimals_(decimals) {}
  uint8_t vdGetFieldType() const override { return type_; }
  int32_t vdGetSize() const override { return size_; }
  int32_t vdGetDecimals() const override { return decimals_; }
  int32_t vdGetDefaultKind() const override { return 0; }
  void vdGetDefaultValue(TvxVariant& v) const override { v = TvxVariant::Null(); }

 private:
  uint8_t type_;
  int32_t size_, decimals_;
};

class SqlFieldRef : public ::testing::Test {
 protected:
  void SetUp() override {
    StartSql();
    functions = &funcs_;
    finalResolver = false;
    vxSqlSetFunctionLookup(Lookup);
    sum_.Params = {8, 8};
    funcs_[u"SUMOF"] = &sum_;
    funcs_[u"X"] = &xfunc_;
    funcs_[u"PROC"] = &proc_;
    context_.DeclareVariables({{"X", &intDecl_}, {"CH", &charDecl_}});
    statement_.Fields["X"] = &column_;
  }
  // The lookup installed before comes back when the test ends (StartSql's hook guard).

  // A reference under a value node of `owner` (a statement).
  TvxSqlFieldRef* Ref(TvxSqlNode* owner, const std::string& name, const std::string& table = "") {
    auto* v = new TTestValue(owner);
    holders_.emplace_back(v);
    auto* r = new TvxSqlFieldRef(v);
    refs_.emplace_back(r);
    r->sfrSetFieldName(name);
    r->sfrSetTableName(table);
    return r;
  }
  static TTestValue* Arg(TvxSqlNode* parent, int64_t value) {
    auto* a = new TTestValue(parent);
    a->Value = TvxVariant(value);
    a->Text = std::to_string(value);
    return a;
  }

  std::map<std::u16string, TvxSqlRootNode*> funcs_;
  TTestFunc sum_{nullptr, nullptr};
  TTestFunc xfunc_{nullptr, nullptr};
  TTestFunc second_{nullptr, nullptr};
  TTestStatement proc_{nullptr, nullptr};
  TDecl intDecl_{8, 4, 0}, charDecl_{24, 5, 1};
  TvxSqlContext context_{nullptr, 0};
  TScopeStatement statement_{nullptr, nullptr};
  TTestStatement plain_{nullptr, nullptr};
  TTestField column_{"X", 23, 30, TvxVariant(u"from column")};
  std::vector<std::unique_ptr<TvxSqlNode>> holders_;
  std::vector<std::unique_ptr<TvxSqlFieldRef>> refs_;
};

TEST_F(SqlFieldRef, ColumnWinsOverVariableAndVariableOverFunction) {
  // X is a column of the statement, a variable and a function: inside the
  // statement the variable shadows the function, and the column is not
  // consulted while the function is held; elsewhere the variable.
  TvxSqlFieldRef* elsewhere = Ref(&plain_, "X");
  TvxVariant v;
  context_.SetValue("X", TvxVariant(int32_t(3)), nullptr);
  elsewhere->GetValue(&context_, v);
  EXPECT_EQ(v.AsInteger(), 3);
  EXPECT_EQ(elsewhere->IsVariable, 1);
  EXPECT_EQ(elsewhere->GetResultType(&context_), 8);

  // Without the function of the same name, the column wins over the variable.
  funcs_.erase(u"X");
  TvxSqlFieldRef* inside = Ref(&statement_, "X");
  inside->GetValue(&context_, v);
  EXPECT_EQ(v.AsOleStr(), u"from column");
  EXPECT_EQ(inside->IsVariable, 0);
  EXPECT_EQ(inside->GetResultType(&context_), 23);
  EXPECT_EQ(inside->GetResultSize(&context_), 30);
  EXPECT_EQ(inside->GetField(&context_, true), &column_);

  // A variable named like a function, called with arguments.
  funcs_[u"X"] = &xfunc_;
  xfunc_.Params = {8};
  TvxSqlFieldRef* call = Ref(&plain_, "X");
  call->AddArgument(Arg(call, 4));
  EXPECT_EQ(Raised([&] { call->Resolve(&context_, true); }), "OrvaneDB: Unexpected argument: 4 [no error code]");

  // A final resolver ends the resolution with the function.
  finalResolver = true;
  xfunc_.Params = {};
  TvxSqlFieldRef* fin = Ref(&plain_, "X");
  fin->GetValue(&context_, v);
  EXPECT_EQ(xfunc_.Calls, 1);
  EXPECT_EQ(fin->IsVariable, 0);
}

TEST_F(SqlFieldRef, FunctionCallsAndTheirChecks) {
  std::u16string text = u"  SUMOF \"SUMOF\"";
  TvxSQLTokenizer tk;
  std::unique_ptr<TTokenList> tokens;
  ASSERT_TRUE(tk.Tokenize(text.data(), static_cast<int32_t>(text.size()), false, false, tokens));

  TvxSqlFieldRef* call = Ref(&plain_, "");
  call->Name.Token = tokens->Token(0);
  call->AddArgument(Arg(call, 2));
  call->AddArgument(Arg(call, 5));
  TvxVariant v;
  call->GetValue(&context_, v);
  EXPECT_EQ(v.AsInt64(), 7);
  call->GetValue(&context_, v);  // argument types fixed once, values each call
  EXPECT_EQ(sum_.Calls, 2);
  EXPECT_EQ(Narrow(call->SQLText()), " SUMOF(2, 5)");
  EXPECT_TRUE(call->ReferencesTable("sumof"));  // a call counts as a reference to the routine
  EXPECT_FALSE(call->ReferencesTable("other"));

  // Three arguments for two parameters.
  TvxSqlFieldRef* three = Ref(&plain_, "SUMOF");
  for (int i = 0; i < 3; ++i) three->AddArgument(Arg(three, i));
  EXPECT_EQ(Raised([&] { three->Resolve(&context_, true); }),
            "OrvaneDB: Incorrect number of arguments between declaration and use:SUMOF [no error code]");

  // A quoted name is never a function; a qualified one neither.
  TvxSqlFieldRef* quoted = Ref(&plain_, "");
  quoted->Name.Token = tokens->Token(1);
  quoted->AddArgument(Arg(quoted, 1));
  EXPECT_EQ(Raised([&] { quoted->Resolve(&context_, true); }),
            "OrvaneDB: Unknown function:SUMOF at line 1, pos 9 [no error code]");
  TvxSqlFieldRef* qualified = Ref(&plain_, "SUMOF", "T");
  qualified->AddArgument(Arg(qualified, 1));
  EXPECT_EQ(Raised([&] { qualified->Resolve(&context_, true); }), "OrvaneDB: Unknown function:SUMOF [no error code]");

  // A stored procedure cannot be called as a function.
  TvxSqlFieldRef* proc = Ref(&plain_, "PROC");
  EXPECT_EQ(Raised([&] { proc->Resolve(&context_, true); }),
            "OrvaneDB: Stored procedures can not be called this way [no error code]");

  // A result typed like the second argument of a call that has only one is
  // refused rather than read past the arguments.
  TTestFunc& second = second_;
  second.Params = {8};
  second.ResultKind = 2;
  funcs_[u"SECONDOF"] = &second;
  TvxSqlFieldRef* one = Ref(&plain_, "SECONDOF");
  one->AddArgument(Arg(one, 1));
  EXPECT_EQ(Raised([&] { one->Resolve(&context_, true); }),
            "OrvaneDB: Incorrect number of arguments between declaration and use:SECONDOF [no error code]");
  second.ResultKind = 1;
  TvxSqlFieldRef* first = Ref(&plain_, "SECONDOF");
  first->AddArgument(Arg(first, 1));
  EXPECT_EQ(first->GetResultType(&context_), 8);

  // Stored functions check argument types against their parameters.
  sum_.Stored = true;
  sum_.Params = {8, 15};
  TvxSqlFieldRef* typed = Ref(&plain_, "SUMOF");
  typed->AddArgument(Arg(typed, 1));
  typed->AddArgument(Arg(typed, 2));
  EXPECT_EQ(Raised([&] { typed->Resolve(&context_, true); }),
            "OrvaneDB: Type mismatch between formal and actual argument (expression: \" 2\") [no error code]");
}

TEST_F(SqlFieldRef, ArgumentTypeRules) {
  struct TCase {
    uint8_t Formal, Actual;
    bool Ok;
  } cases[] = {{8, 24, true},  {3, 0, true},   {26, 19, true},  {9, 8, true},   {9, 11, false}, {12, 8, true},
               {12, 24, false}, {28, 30, true}, {19, 22, true},  {19, 24, false}, {15, 8, false}, {15, 15, true},
               {0, 8, false},  {27, 24, false}, {24, 1, true},   {24, 29, true},  {24, 8, false}, {0x80 | 8, 24, true}};
  for (const auto& c : cases) {
    bool ok = true;
    try {
      TvxSqlFieldRef::CheckArgumentType(c.Formal, c.Actual, "e", "");
    } catch (const EvxBaseException&) {
      ok = false;
    }
    EXPECT_EQ(ok, c.Ok) << int(c.Formal) << " <- " << int(c.Actual);
  }
}

TEST_F(SqlFieldRef, VariablesPadAndExternalFieldsAnswer) {
  TvxSqlFieldRef* ch = Ref(&plain_, "ch");
  TvxVariant v;
  context_.SetValue("CH", TvxVariant(u"ab"), nullptr);
  ch->GetValue(&context_, v);
  EXPECT_EQ(v.AsOleStr(), u"ab   ");
  context_.SetValue("CH", TvxVariant::Null(), nullptr);
  ch->GetValue(&context_, v);
  EXPECT_TRUE(v.IsNull());
  EXPECT_TRUE(ch->IsNull(&context_));
  std::string name;
  EXPECT_TRUE(ch->sfrIsVariable(&context_, name));
  EXPECT_EQ(name, "ch");
  EXPECT_TRUE(ch->DependsOnContext());
  EXPECT_TRUE(ch->IsRowIndependent(&context_, false));

  context_.OnExternalField = [](const std::string& n, uint8_t& type, int32_t& size, int32_t& dec,
                                TvxLocaleDescriptor*&) -> int32_t {
    if (n != "EXT") return -1;
    type = 12;
    size = 8;
    dec = 2;
    return 4;
  };
  context_.OnExternalValue = [](int32_t index, TvxVariant& value) { value = TvxVariant(double(index) / 2); };
  TvxSqlFieldRef* ext = Ref(&plain_, "EXT");
  ext->GetValue(&context_, v);
  EXPECT_EQ(v.AsDouble(), 2.0);
  EXPECT_EQ(ext->GetResultType(&context_), 12);
  EXPECT_EQ(ext->GetResultDecimals(&context_), 2);
  EXPECT_FALSE(ext->IsRowIndependent(&context_, true));

  // Nothing of that name.
  TvxSqlFieldRef* unknown = Ref(&plain_, "NOPE", "T");
  EXPECT_EQ(Raised([&] { unknown->GetResultType(&context_); }),
            "OrvaneDB: Error in statement: Unable to resolve the identifier \"T\".\"NOPE\" [no error code]");
  unknown->Resolve(&context_, false);
  EXPECT_EQ(unknown->Resolved, 0);
  EXPECT_EQ(unknown->GetField(&context_, false), nullptr);
}

TEST_F(SqlFieldRef, TextsEqualityAndCopies) {
  TvxSqlFieldRef* spaced = Ref(&plain_, "Order Date", "T");
  EXPECT_EQ(Narrow(spaced->SQLText()), " T.\"Order Date\"");
  TvxSqlFieldRef* reserved = Ref(&plain_, "select");
  EXPECT_EQ(Narrow(reserved->SQLText()), " \"select\"");
  TvxSqlFieldRef* star = Ref(&plain_, "", "T");
  star->IsStar = 1;
  EXPECT_EQ(Narrow(star->SQLText()), " T.*");
  EXPECT_EQ(star->FullName(true, true), "T.*");
  TvxSqlFieldRef* empty = Ref(&plain_, "", "t");
  EXPECT_TRUE(star->IsEqual(empty));
  EXPECT_FALSE(star->IsEqual(spaced));

  std::unique_ptr<TvxSqlNode> copy = spaced->Clone(&plain_);
  EXPECT_TRUE(copy->IsEqual(spaced));
  std::vector<std::string> names;
  EXPECT_TRUE(spaced->CollectTableColumns("t", names));
  EXPECT_EQ(names, std::vector<std::string>{"Order Date"});
  EXPECT_FALSE(reserved->CollectTableColumns("t", names));
  EXPECT_TRUE(spaced->ReferencesColumn("t", "order date"));
  EXPECT_FALSE(spaced->ReferencesColumn("u", "order date"));

  // Qualifying the columns of a statement.
  class TWithRef : public TTestStatement {
    VX_SQL_LOCK_NODE(TWithRef, TTestStatement)
   public:
    using TTestStatement::TTestStatement;
    std::unique_ptr<TvxSqlFieldRef> A, B;
    void EnumNodes(const TvxSqlEnumNodesCallback& cb, void* u, void* d, bool deep) override {
      cb(u, this, d);
      A->EnumNodes(cb, u, d, deep);
      B->EnumNodes(cb, u, d, deep);
    }
  } holder(nullptr, nullptr);
  holder.A = std::make_unique<TvxSqlFieldRef>(&holder);
  holder.A->sfrSetFieldName("a");
  holder.B = std::make_unique<TvxSqlFieldRef>(&holder);
  holder.B->sfrSetFieldName("b");
  holder.B->sfrSetTableName("S");
  holder.QualifyColumns("Q");
  EXPECT_EQ(holder.A->sfrGetTableName(), "Q");
  EXPECT_EQ(holder.B->sfrGetTableName(), "S");

  TvxSqlFieldRef* upper = Ref(&plain_, "upper");
  EXPECT_EQ(Raised([&] {
              TvxSqlValueNode* a = nullptr;
              upper->GetUpperArgument(a);
            }),
            "OrvaneDB: UPPER expression is empty [no error code]");
  upper->AddArgument(Arg(upper, 1));
  TvxSqlValueNode* a = nullptr;
  EXPECT_TRUE(upper->GetUpperArgument(a));
  EXPECT_EQ(a, upper->GetArgument(0));
}

TEST_F(SqlFieldRef, AssignabilityByType) {
  struct TCase {
    std::string Var;
    uint8_t Target;
    bool Ok;
  } cases[] = {{"X", 12, true}, {"X", 24, false}, {"CH", 1, true}, {"CH", 8, false}};
  for (const auto& c : cases) {
    TvxSqlFieldRef* r = Ref(&plain_, c.Var);
    bool ok = true;
    try {
      r->CheckAssignable(&context_, c.Target);
    } catch (const EvxBaseException&) {
      ok = false;
    }
    EXPECT_EQ(ok, c.Ok) << c.Var << " -> " << int(c.Target);
  }
}

}  // namespace
