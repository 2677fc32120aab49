// The built-in scalar functions: values, NULL rules, argument checks and
// range errors, the context-dependent functions, TOSTRING's texts and the
// result sizes worked out from the arguments.
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <thread>

#include "../sqlbase/sqlbase_test_util.h"
#include "vxllFormatSettings.h"
#include "vxsdDataDictionary.h"
#include "vxsqlBuiltinFuncs.h"
#include "vxsqlFunctionOrganizer.h"

using namespace sqltest;

namespace {

std::string Why(const std::function<void()>& f) {
  try {
    f();
  } catch (const EvxBaseException& e) {
    return e.GetRawMessage();
  }
  return "(nothing raised)";
}

struct TArg {
  TvxVariant Value;
  uint8_t Type;
};

TvxSqlAbstractFunc* Builtin(const char* name) {
  StartSql();
  TvxBaseSqlFunctionResolver* who = nullptr;
  auto* f = static_cast<TvxSqlAbstractFunc*>(vxServerWideResolverHub()->FindFunction(vxStringToWideString(name), who));
  if (!f) ADD_FAILURE() << "no built-in " << name;
  return f;
}

TvxVariant Call(const char* name, std::vector<TArg> args, TvxSqlContext* context = nullptr) {
  TvxSqlAbstractFunc* f = Builtin(name);
  TvxIntfPtr<TvxTypedVariantList> list(new TvxTypedVariantList(static_cast<int32_t>(args.size())));
  for (size_t i = 0; i < args.size(); ++i)
    list->SetTypedValue(static_cast<int32_t>(i), args[i].Value, args[i].Type, 0, nullptr);
  TvxVariant result;
  f->safEvaluate(list.get(), nullptr, result, context);
  return result;
}

TArg I(int64_t v) { return {TvxVariant(v), vxtInt64}; }
TArg D(double v) { return {TvxVariant(v), vxtDouble}; }
TArg S(const std::u16string& v) { return {TvxVariant(v), vxtNullString}; }
TArg N(uint8_t type = vxtInt32) { return {TvxVariant::Null(), type}; }

TEST(SqlBuiltinFunctions, Numeric) {
  struct Case {
    const char* name;
    std::vector<TArg> args;
    double expected;
  } cases[] = {
      {"ABS", {I(-2)}, 2},           {"ATAN2", {D(1), D(0)}, M_PI / 2}, {"ATN2", {D(1), D(0)}, M_PI / 2},
      {"ROUND", {D(2.5)}, 3},        {"ROUND", {D(-2.5)}, -3},          {"BROUND", {D(2.5)}, 2},
      {"BROUND", {D(3.5)}, 4},       {"FLOOR", {D(-1.5)}, -2},          {"CEILING", {D(1.2)}, 2},
      {"POWER", {I(2), I(10)}, 1024}, {"POWER", {I(2), I(-2)}, 0.25},    {"SQRT", {I(9)}, 3},
      {"EXP", {I(0)}, 1},            {"LN", {D(1)}, 0},                  {"MOD", {I(7), I(3)}, 1},
      {"MOD", {I(-7), I(3)}, -1},    {"PI", {}, 3.1415926535897932385}, {"COS", {D(0)}, 1},
      {"SIN", {D(0)}, 0},            {"ATAN", {D(0)}, 0},
  };
  for (auto& c : cases) EXPECT_NEAR(Call(c.name, c.args).AsDouble(), c.expected, 1e-12) << c.name;
  // POWER works in single precision.
  EXPECT_EQ(Call("POWER", {D(10), D(0.5)}).AsDouble(),
            std::exp(static_cast<double>(0.5f) * std::log(static_cast<double>(10.0f))));
  const double f = static_cast<double>(1.1f);
  EXPECT_EQ(Call("POWER", {D(1.1), I(2)}).AsDouble(), f * f);  // not 1.21
  EXPECT_NE(Call("POWER", {D(1.1), I(2)}).AsDouble(), 1.1 * 1.1);
  // NULL arguments give NULL.
  for (const char* name : {"ABS", "ATAN", "CEILING", "FLOOR", "SQRT", "ROUND", "BROUND", "LN", "EXP", "ODD", "CHR"})
    EXPECT_TRUE(Call(name, {N()}).IsNull()) << name;
  EXPECT_TRUE(Call("MOD", {I(1), N()}).IsNull());
  double r = Call("RAND", {}).AsDouble();
  EXPECT_GE(r, 0.0);
  EXPECT_LT(r, 1.0);
}

TEST(SqlBuiltinFunctions, Refusals) {
  struct Case {
    const char* name;
    std::vector<TArg> args;
    const char* message;
  } cases[] = {
      {"ABS", {S(u"x")}, "The ABS function only accepts numeric argument values"},
      {"ATAN", {S(u"x")}, "The ARCTAN function only accepts numeric argument values"},
      {"ATN2", {D(1), S(u"x")}, "The ARCTAN2 function only accepts numeric argument values"},
      {"CEILING", {D(3e9)}, "The CEILING function only accepts argument values in the INTEGER range"},
      {"FLOOR", {D(-3e9)}, "The FLOOR function only accepts argument values in the INTEGER range"},
      {"CHR", {I(0)}, "The CHR function does not accept 0 as an argument."},
      {"NCHR", {I(65536)}, "The NCHR function only accepts argument values in the WORD range"},
      {"NCHR", {I(-1)}, "The NCHR function only accepts argument values in the WORD range"},
      {"SQRT", {I(-1)}, "The SQRT function only accepts argument values greater or equal to zero"},
      {"ORD", {S(u"AB")}, "Error in argument to ORD standard function. A string with length 1 expected"},
      {"ORD", {I(5)}, "Error in argument to ORD standard function. String type expected"},
      {"MOD", {I(5), I(0)}, "Division by zero"},
      {"LN", {D(0)}, "Invalid floating point operation"},
      {"LN", {D(-1)}, "Invalid floating point operation"},
      {"POWER", {D(0), D(-1)}, "Division by zero"},
      {"POWER", {D(-8), D(0.5)}, "Invalid floating point operation"},
      {"EXP", {D(1000)}, "Floating point overflow"},
      {"BROUND", {D(1e300)}, "Floating point overflow"},
      {"ERROR_MESSAGE", {}, "The ERROR_MESSAGE function may only be called from within a CATCH phrase"},
  };
  for (auto& c : cases) EXPECT_EQ(Why([&] { Call(c.name, c.args); }), c.message) << c.name;
  EXPECT_EQ(Call("MOD", {I(INT64_MIN), I(-1)}).AsInt64(), 0);  // no hardware trap
}

TEST(SqlBuiltinFunctions, TextsAndCharacters) {
  EXPECT_EQ(Call("CHR", {I(65)}).AsOleStr(), u"A");
  EXPECT_EQ(Call("CHR", {I(256 + 66)}).AsOleStr(), u"B");  // low 8 bits
  EXPECT_EQ(Call("NCHR", {I(0x263A)}).AsOleStr(), u"\u263A");
  EXPECT_EQ(Call("ORD", {S(u"a")}).AsInt64(), 97);
  EXPECT_EQ(Call("ORD", {{TvxVariant::AnsiString("b"), vxtChar}}).AsInt64(), 98);
  EXPECT_EQ(Call("UPPER", {S(u"abc d")}).AsOleStr(), u"ABC D");
  EXPECT_EQ(Call("LOWER", {S(u"ABC D")}).AsOleStr(), u"abc d");
  EXPECT_TRUE(Call("UPPER", {N(vxtNullString)}).IsNull());
  EXPECT_TRUE(Call("ODD", {I(3)}).AsBoolean());
  EXPECT_FALSE(Call("ODD", {I(4)}).AsBoolean());
  EXPECT_TRUE(Call("EQUIVALENT", {N(), N()}).AsBoolean());
  EXPECT_FALSE(Call("EQUIVALENT", {I(1), N()}).AsBoolean());
  EXPECT_TRUE(Call("EQUIVALENT", {I(1), D(1.0)}).AsBoolean());
  EXPECT_FALSE(Call("EQUIVALENT", {S(u"a"), S(u"b")}).AsBoolean());
  const std::u16string guid = Call("NEWGUID", {}).AsOleStr();
  EXPECT_EQ(guid.size(), 38u);
  EXPECT_EQ(guid.front(), u'{');
  EXPECT_NE(guid, Call("NEWGUID", {}).AsOleStr());
}

TEST(SqlBuiltinFunctions, ToStringTexts) {
  const TvxDateTime ts = vxEncodeDate(2024, 2, 29) + vxEncodeTime(10, 20, 30, 45);
  struct Case {
    TArg arg;
    std::u16string expected;
  } cases[] = {
      {N(), u"<null>"},
      {{TvxVariant::ByteArray({0x01, 0xAB}), vxtBlob}, u"[01AB]"},
      {{TvxVariant::ByteArray({}), vxtBlob}, u"[]"},
      {{TvxVariant::Date(ts), vxtDateTime}, u"2024-02-29 10:20:30.045"},
      {{TvxVariant::Date(ts), vxtDate}, u"2024-02-29"},
      {{TvxVariant::Date(ts), vxtTime}, u"10:20:30.045"},
      {{TvxVariant::Date(ts), vxtInt32}, u""},
      {I(42), u"42"},
      {S(u"x"), u"x"},
  };
  for (auto& c : cases) EXPECT_EQ(Call("TOSTRING", {c.arg}).AsOleStr(), c.expected);
  EXPECT_EQ(Call("TOSTRINGLEN", {S(u"abcdef"), I(3)}).AsOleStr(), u"abc");
  EXPECT_EQ(Call("TOSTRINGLEN", {N(), I(3)}).AsOleStr(), u"<nu");
  EXPECT_EQ(Call("TOSTRINGLEN", {S(u"abc"), I(-1)}).AsOleStr(), u"");
  EXPECT_EQ(Call("TOSTRINGLEN", {S(u"abc"), I(99)}).AsOleStr(), u"abc");
}

TEST(SqlBuiltinFunctions, ContextFunctions) {
  TvxSqlContext context(nullptr, vxEncodeDate(2020, 1, 2) + vxEncodeTime(3, 4, 5, 0));
  EXPECT_DOUBLE_EQ(Call("CURRENT_DATE", {}, &context).AsDouble(), vxEncodeDate(2020, 1, 2));
  EXPECT_NEAR(Call("CURRENT_TIME", {}, &context).AsDouble(), vxEncodeTime(3, 4, 5, 0), 1e-9);
  EXPECT_DOUBLE_EQ(Call("LOCALTIMESTAMP", {}, &context).AsDouble(), context.Timestamp);
  // The same statement timestamp for every row.
  EXPECT_EQ(Call("CURRENT_TIMESTAMP", {}, &context).AsDouble(), Call("CURRENT_TIMESTAMP", {}, &context).AsDouble());
  context.RowsAffected = 7;
  context.RowsRead = 9;
  EXPECT_EQ(Call("ROWSAFFECTED", {}, &context).AsInt64(), 7);
  EXPECT_EQ(Call("ROWSREAD", {}, &context).AsInt64(), 9);
  EXPECT_FALSE(Builtin("ROWSREAD")->safIsDeterministic());
  EXPECT_TRUE(Builtin("ABS")->safIsDeterministic());
  for (uint8_t action : {0, 1, 2, 3}) {
    context.Action = action;
    EXPECT_EQ(Call("INSERTING", {}, &context).AsBoolean(), action == 1);
    EXPECT_EQ(Call("UPDATING", {}, &context).AsBoolean(), action == 2);
    EXPECT_EQ(Call("DELETING", {}, &context).AsBoolean(), action == 3);
  }
  context.ErrorMessage = "boom";
  EXPECT_EQ(Call("ERROR_MESSAGE", {}, &context).AsOleStr(), u"boom");
  // Without a database: no user, no identity, no option.
  EXPECT_EQ(Call("USER", {}).AsOleStr(), u"");
  EXPECT_TRUE(Call("IDENTITY", {}).IsNull());
  EXPECT_EQ(Call("OPTION", {S(u"X")}).AsOleStr(), u"");
  EXPECT_TRUE(Call("OPTION", {N(vxtNullString)}).IsNull());
}

TEST(SqlBuiltinFunctions, ShapesAndSizes) {
  struct Case {
    const char* name;
    int32_t arity;
    uint8_t kind;
    uint8_t type;
  } cases[] = {
      {"ABS", 1, 1, 0},           {"MOD", 2, 2, 0},           {"PI", 0, 0, vxtDouble},
      {"NEWGUID", 0, 0, vxtGuid}, {"IDENTITY", 0, 0, vxtWord32}, {"ORD", 1, 0, vxtInt32},
      {"CHR", 1, 0, vxtChar},     {"NCHR", 1, 0, vxtWideChar}, {"TOSTRINGLEN", 2, 0, vxtNullString},
      {"CURRENT_DATE", 0, 0, vxtDate}, {"ROWSREAD", 0, 0, vxtInt64}, {"EQUIVALENT", 2, 0, vxtBoolean},
  };
  for (auto& c : cases) {
    TvxSqlAbstractFunc* f = Builtin(c.name);
    EXPECT_EQ(f->safGetParamCount(), c.arity) << c.name;
    EXPECT_EQ(f->ResultKind, c.kind) << c.name;
    if (c.kind == 0) {
      EXPECT_EQ(f->ResultType, c.type) << c.name;
    }
  }
  EXPECT_EQ(Builtin("PI")->ResultDecimals, 5);
  EXPECT_EQ(Builtin("USER")->ResultSize, 256);
  EXPECT_TRUE(Builtin("UPPER")->safIsPassThrough());
  EXPECT_TRUE(Builtin("OPTION")->safIsPassThrough());
  EXPECT_FALSE(Builtin("ABS")->safIsPassThrough());
  // The size of TOSTRING of a constant is its text's length.
  TTestValue constant(nullptr);
  constant.Value = TvxVariant(int64_t{12345});
  TvxSqlAbstractFunc* f = Builtin("TOSTRINGLEN");
  TTestValue len(nullptr);
  len.Value = TvxVariant(int64_t{12});
  std::vector<TvxSqlNode*> args{&constant, &len};
  EXPECT_EQ(f->safGetResultSize(args, nullptr), 12);
  // Nothing of the call stays with the shared node.
  EXPECT_EQ(f->ResultSize, 8192);
  std::vector<TvxSqlNode*> one{&constant};  // an integer: 40 characters
  EXPECT_EQ(Builtin("TOSTRING")->safGetResultSize(one, nullptr), 40);
  EXPECT_EQ(Builtin("TOSTRING")->ResultSize, 8192);
  // Built-ins are never copied, streamed or executed.
  EXPECT_EQ(Why([&] { f->Clone(nullptr); }), "Error in statement: Method not implemented:");
  f->safRelease();  // shared: nothing happens
  EXPECT_EQ(Builtin("TOSTRINGLEN"), f);
}

// A character argument of a given size.
class TSizedText : public TTestValue {
 public:
  explicit TSizedText(int32_t size) : TTestValue(nullptr), Size(size) { Type = vxtNullString; }
  int32_t GetResultSize(TvxSqlContext*) override { return Size; }
  int32_t Size;
};

// The shared built-ins answer the size of each call's own argument while
// two threads prepare calls at once; nothing of one call reaches the other
// (the ThreadSanitizer build reports any write to the shared nodes).
TEST(SqlBuiltinFunctions, ResultSizesOfCallsOnTwoThreadsStayApart) {
  TvxSqlAbstractFunc* functions[] = {Builtin("UPPER"), Builtin("LOWER"), Builtin("TOSTRING")};
  const int32_t declared[] = {functions[0]->ResultSize, functions[1]->ResultSize, functions[2]->ResultSize};
  std::atomic<int> wrong{0};
  auto work = [&](int32_t size) {
    TSizedText argument(size);
    const std::vector<TvxSqlNode*> arguments{&argument};
    for (int i = 0; i < 20000; ++i)
      for (TvxSqlAbstractFunc* f : functions)
        if (f->safGetResultSize(arguments, nullptr) != size) ++wrong;
  };
  std::thread small(work, 10), large(work, 200);
  small.join();
  large.join();
  EXPECT_EQ(wrong.load(), 0);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(functions[i]->ResultSize, declared[i]);
}

}  // namespace
