// Tests of vxsdFilterDescriptorBase, vxsdFilterEngineBase,
// vxsdFilterEngineCallback, vxsdFilterEngineSQL.
//
// Filter descriptors in streams, engines found by name, callback and SQL
// filters.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "filter_support.h"
#include "vxllStreams.h"
#include "vxllVariant.h"
#include "vxsdFilterEngineCallback.h"
#include "vxsdFilterEngineHub.h"
#include "vxsdFilterEngineSQL.h"
#include "vxsdFilterEngineSimpleExpression.h"
#include "vxsdStartup.h"

using namespace filtertest;

namespace {

std::vector<uint8_t> Bytes(TvxMemoryStream& s) { return std::vector<uint8_t>(s.GetMemory(), s.GetMemory() + s.GetSize()); }

// A stream holding `bytes`, positioned at 0.
struct InStream {
  explicit InStream(const std::vector<uint8_t>& bytes) {
    if (!bytes.empty()) stream.WriteBuffer(bytes.data(), static_cast<int32_t>(bytes.size()));
    stream.SetPosition(0);
  }
  TvxMemoryStream stream;
};

std::vector<uint8_t> Framed(std::string_view name, std::vector<uint8_t> body) {
  std::vector<uint8_t> b;
  b.reserve(1 + name.size() + body.size());
  b.push_back(static_cast<uint8_t>(name.size()));
  for (char c : name) b.push_back(static_cast<uint8_t>(c));
  for (uint8_t c : body) b.push_back(c);
  return b;
}

class FilterDescriptorTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { vxDictionaryStartup(); }
  void TearDown() override { vxSqlFilterStatementClass = nullptr; }

  // LoadFromStream over `bytes`: the code, the descriptor (owned) in `out`.
  int32_t Load(const std::vector<uint8_t>& bytes, std::unique_ptr<TvxBaseFilterDescriptor>& out) {
    InStream in(bytes);
    TvxBaseFilterDescriptor* d = reinterpret_cast<TvxBaseFilterDescriptor*>(1);
    int32_t code = TvxBaseFilterDescriptor::LoadFromStream(&in.stream, d);
    out.reset(d);
    return code;
  }

  FakeFieldsSource source{{{"Int", vxtInt32, 0}, {"Name", vxtNullString, 20}, {"Memo", vxtBlobMemo, 0}}};
};

// ---- Simple-expression descriptor bytes ------------------------------------------------
TEST_F(FilterDescriptorTest, SimpleExpressionBytesVersion1And2) {
  std::vector<uint8_t> tree = Tree(Cmp(kEq, Field(1, "Int"), CI32(5)));
  TvxSimpleExpressionFilterDescriptor d(tree.data());
  TvxMemoryStream s;
  ASSERT_EQ(d.SaveToStream(&s), 0);
  std::vector<uint8_t> body{1, static_cast<uint8_t>(tree.size()), static_cast<uint8_t>(tree.size() >> 8)};
  body.insert(body.end(), tree.begin(), tree.end());
  EXPECT_EQ(Bytes(s), Framed("TvxSimpleExpressionFilterDescriptor", body));

  d.SetText("Int = 5");
  TvxMemoryStream s2;
  ASSERT_EQ(d.SaveToStream(&s2), 0);
  body[0] = 2;
  body.insert(body.end(), {7, 0, 'I', 'n', 't', ' ', '=', ' ', '5'});
  EXPECT_EQ(Bytes(s2), Framed("TvxSimpleExpressionFilterDescriptor", body));

  std::unique_ptr<TvxBaseFilterDescriptor> back;
  ASSERT_EQ(Load(Bytes(s2), back), 0);
  ASSERT_STREQ(back->ClassName(), "TvxSimpleExpressionFilterDescriptor");
  auto* sd = static_cast<TvxSimpleExpressionFilterDescriptor*>(back.get());
  EXPECT_EQ(sd->GetText(), "Int = 5");
  ASSERT_EQ(sd->GetExpression().Size(), static_cast<int32_t>(tree.size()));
  EXPECT_EQ(0, std::memcmp(sd->GetExpression().Data(), tree.data(), tree.size()));
}

TEST_F(FilterDescriptorTest, EmptyExpressionRoundTrip) {
  TvxSimpleExpressionFilterDescriptor d(nullptr);
  TvxMemoryStream s;
  ASSERT_EQ(d.SaveToStream(&s), 0);
  EXPECT_EQ(Bytes(s), Framed("TvxSimpleExpressionFilterDescriptor", {1, 0, 0}));
  std::unique_ptr<TvxBaseFilterDescriptor> back;
  ASSERT_EQ(Load(Bytes(s), back), 0);
  EXPECT_TRUE(static_cast<TvxSimpleExpressionFilterDescriptor*>(back.get())->GetExpression().Empty());
}

// Body faults, read directly (CreateFromStream) and through LoadFromStream.
TEST_F(FilterDescriptorTest, SimpleExpressionBodyFaults) {
  struct Bad {
    const char* what;
    std::vector<uint8_t> body;
    bool ownException;  // the descriptor's 15498 rather than the stream's read error
  };
  const Bad bad[] = {
      {"version 3", {3, 0, 0}, true},
      {"version 0", {0, 0, 0}, true},
      {"no version", {}, true},
      {"expression shorter than announced", {1, 20, 0, 1, 2, 3}, false},
      {"text length missing", {2, 0, 0, 5}, true},
      {"text shorter than announced", {2, 0, 0, 5, 0, 'a', 'b'}, true},
  };
  for (const Bad& b : bad) {
    SCOPED_TRACE(b.what);
    InStream in(b.body);
    try {
      delete TvxSimpleExpressionFilterDescriptor::CreateFromStream(&in.stream);
      ADD_FAILURE() << "no exception";
    } catch (const EvxSimpleExpressionFilterDescriptorException& e) {
      EXPECT_TRUE(b.ownException);
      EXPECT_EQ(e.GetErrorCode(), vxec::IncompatibleStream);
    } catch (const EvxReadError& e) {
      EXPECT_FALSE(b.ownException);
      EXPECT_EQ(e.GetErrorCode(), vxec::IncompatibleStream);
    }
    std::unique_ptr<TvxBaseFilterDescriptor> d;
    EXPECT_EQ(Load(Framed("TvxSimpleExpressionFilterDescriptor", b.body), d), vxec::CapabilityNotSupported);
    EXPECT_EQ(d, nullptr);
  }
}

// ---- SQL descriptor bytes ----------------------------------------------------------------
TEST_F(FilterDescriptorTest, SqlBytesVersion2) {
  TvxSqlFilterDescriptor d(u"Name = '\u00E9'");
  TvxMemoryStream s;
  ASSERT_EQ(d.SaveToStream(&s), 0);
  std::vector<uint8_t> body{2, 10, 0, 0, 0};
  for (char16_t c : std::u16string(u"Name = '\u00E9'")) body.insert(body.end(), {static_cast<uint8_t>(c), static_cast<uint8_t>(c >> 8)});
  EXPECT_EQ(Bytes(s), Framed("TvxSqlFilterDescriptor", body));
}

TEST_F(FilterDescriptorTest, SqlVersion1ReadsLikeVersion2) {
  std::string text = "Name = 'caf\xE9'";  // 8-bit, default code page
  std::vector<uint8_t> v1{1, static_cast<uint8_t>(text.size()), 0, 0, 0};
  v1.insert(v1.end(), text.begin(), text.end());
  std::unique_ptr<TvxBaseFilterDescriptor> a, b;
  ASSERT_EQ(Load(Framed("TvxSqlFilterDescriptor", v1), a), 0);
  TvxSqlFilterDescriptor written(u"Name = 'caf\u00E9'");
  TvxMemoryStream s;
  written.SaveToStream(&s);
  ASSERT_EQ(Load(Bytes(s), b), 0);
  EXPECT_EQ(static_cast<TvxSqlFilterDescriptor*>(a.get())->GetExpression(), u"Name = 'caf\u00E9'");
  EXPECT_EQ(static_cast<TvxSqlFilterDescriptor*>(a.get())->GetExpression(),
            static_cast<TvxSqlFilterDescriptor*>(b.get())->GetExpression());

  std::unique_ptr<TvxBaseFilterDescriptor> empty;
  ASSERT_EQ(Load(Framed("TvxSqlFilterDescriptor", {1, 0, 0, 0, 0}), empty), 0);
  EXPECT_EQ(static_cast<TvxSqlFilterDescriptor*>(empty.get())->GetExpression(), u"");
}

TEST_F(FilterDescriptorTest, SqlBodyFaults) {
  const std::vector<std::vector<uint8_t>> bad = {
      {3, 0, 0, 0, 0},                  // version 3
      {},                               // no version
      {2, 1, 0},                        // length field short
      {2, 2, 0, 0, 0, 'a', 0},          // characters short (version 2)
      {1, 3, 0, 0, 0, 'a', 'b'},        // characters short (version 1)
      {2, 0xFF, 0xFF, 0xFF, 0xFF, 'a'},  // a length far beyond the stream
  };
  for (const auto& body : bad) {
    InStream in(body);
    try {
      delete TvxSqlFilterDescriptor::CreateFromStream(&in.stream);
      ADD_FAILURE() << "no exception";
    } catch (const EvxSqlFilterDescriptorException& e) {
      EXPECT_EQ(e.GetErrorCode(), vxec::IncompatibleStream);
    }
    std::unique_ptr<TvxBaseFilterDescriptor> d;
    EXPECT_EQ(Load(Framed("TvxSqlFilterDescriptor", body), d), vxec::CapabilityNotSupported);
  }
}

// ---- LoadFromStream framing ----------------------------------------------------------------
TEST_F(FilterDescriptorTest, ClassNameFraming) {
  std::unique_ptr<TvxBaseFilterDescriptor> d;
  // Bytes that end inside the class name: 9986.
  EXPECT_EQ(Load({}, d), vxec::InvalidParameter);
  EXPECT_EQ(d, nullptr);
  EXPECT_EQ(Load({22, 'T', 'v', 'x'}, d), vxec::InvalidParameter);
  EXPECT_EQ(d, nullptr);
  // Unknown class: 12289.
  EXPECT_EQ(Load(Framed("TvxNoSuchFilterDescriptor", {1, 0, 0}), d), vxec::CapabilityNotSupported);
  EXPECT_EQ(d, nullptr);
  // A class that cannot be read (callback, hub): 12289.
  EXPECT_EQ(Load(Framed("TvxCallbackFilterDescriptor", {}), d), vxec::CapabilityNotSupported);
  EXPECT_EQ(Load(Framed("TvxFilterDescriptorHub", {}), d), vxec::CapabilityNotSupported);
  // The name without its "Descriptor" ending, and in another letter case.
  ASSERT_EQ(Load(Framed("TvxSqlFilter", {2, 1, 0, 0, 0, 'x', 0}), d), 0);
  EXPECT_STREQ(d->ClassName(), "TvxSqlFilterDescriptor");
  ASSERT_EQ(Load(Framed("TVXSIMPLEEXPRESSIONFILTERDESCRIPTOR", {1, 0, 0}), d), 0);
  EXPECT_STREQ(d->ClassName(), "TvxSimpleExpressionFilterDescriptor");
}

// The stream stands behind the descriptor afterwards, so descriptors follow
// one another in one stream.
TEST_F(FilterDescriptorTest, DescriptorsInSequence) {
  TvxMemoryStream s;
  TvxSqlFilterDescriptor a(u"A > 1");
  std::vector<uint8_t> tree = Tree(Continue(true));
  TvxSimpleExpressionFilterDescriptor b(tree.data());
  a.SaveToStream(&s);
  b.SaveToStream(&s);
  s.SetPosition(0);
  TvxBaseFilterDescriptor* x = nullptr;
  TvxBaseFilterDescriptor* y = nullptr;
  ASSERT_EQ(TvxBaseFilterDescriptor::LoadFromStream(&s, x), 0);
  ASSERT_EQ(TvxBaseFilterDescriptor::LoadFromStream(&s, y), 0);
  std::unique_ptr<TvxBaseFilterDescriptor> gx(x), gy(y);
  EXPECT_STREQ(x->ClassName(), "TvxSqlFilterDescriptor");
  EXPECT_STREQ(y->ClassName(), "TvxSimpleExpressionFilterDescriptor");
  EXPECT_EQ(s.GetPosition(), s.GetSize());
}

TEST_F(FilterDescriptorTest, UnstreamableDescriptors) {
  TvxMemoryStream s;
  TvxCallbackFilterDescriptor cb(0, nullptr);
  EXPECT_EQ(cb.SaveToStream(&s), vxec::CapabilityNotSupported);
  TvxFilterDescriptorHub hub;
  EXPECT_EQ(hub.SaveToStream(&s), vxec::CapabilityNotSupported);
  EXPECT_EQ(s.GetSize(), 0);
  InStream in({});
  try {
    TvxBaseFilterDescriptor::CreateFromStream(&in.stream);
    FAIL() << "no exception";
  } catch (const EvxBaseFilterDescriptorException& e) {
    EXPECT_EQ(e.GetErrorCode(), vxec::CapabilityNotSupported);
  }
}

// ---- Engines by name ---------------------------------------------------------------------
class TvxOrphanFilterDescriptor : public TvxBaseFilterDescriptor {
  VX_CLASS_INFO(TvxOrphanFilterDescriptor, TvxBaseFilterDescriptor)
};

TEST_F(FilterDescriptorTest, EngineFoundByName) {
  TvxCallbackFilterDescriptor cb(0, nullptr);
  std::unique_ptr<TvxBaseFilterEngine> e(TvxBaseFilterEngine::CreateFor(&cb, &source));
  EXPECT_STREQ(e->ClassName(), "TvxCallbackFilterEngine");
  EXPECT_EQ(source.refs, 1);
  e.reset();
  EXPECT_EQ(source.refs, 0);

  TvxOrphanFilterDescriptor orphan;
  try {
    TvxBaseFilterEngine::CreateFor(&orphan, &source);
    FAIL() << "no exception";
  } catch (const EvxBaseFilterEngineException& ex) {
    EXPECT_EQ(ex.GetErrorCode(), 15503);
    EXPECT_EQ(ex.GetRawMessage(), "Unknown Filter engine: \"TvxOrphanFilterEngine\"");
  }
}

// ---- Callback ------------------------------------------------------------------------------
struct CallbackLog {
  int calls = 0;
  const void* lastRecord = nullptr;
  bool answer = false;
};
bool LogCallback(intptr_t userData, const void* record) {
  auto* log = reinterpret_cast<CallbackLog*>(userData);
  ++log->calls;
  log->lastRecord = record;
  return log->answer;
}

TEST_F(FilterDescriptorTest, CallbackEngine) {
  CallbackLog log;
  TvxCallbackFilterDescriptor d(reinterpret_cast<intptr_t>(&log), &LogCallback);
  std::unique_ptr<TvxBaseFilterEngine> e(TvxBaseFilterEngine::CreateFor(&d, &source));
  int record = 0;
  EXPECT_TRUE(e->MatchRecord(&record));  // inactive
  EXPECT_EQ(log.calls, 0);
  e->Activate(nullptr);
  EXPECT_FALSE(e->MatchRecord(&record));
  EXPECT_EQ(log.calls, 1);
  EXPECT_EQ(log.lastRecord, &record);
  EXPECT_TRUE(e->IsLocalFilter());
  EXPECT_FALSE(e->IsServerFilter());

  std::unique_ptr<TvxBaseFilterDescriptor> back(e->GetDescriptor());
  auto* cb = static_cast<TvxCallbackFilterDescriptor*>(back.get());
  EXPECT_EQ(cb->GetCallback(), &LogCallback);
  EXPECT_EQ(cb->GetUserData(), reinterpret_cast<intptr_t>(&log));

  TvxCallbackFilterDescriptor none(0, nullptr);
  std::unique_ptr<TvxBaseFilterEngine> e2(TvxBaseFilterEngine::CreateFor(&none, &source));
  e2->Activate(nullptr);
  EXPECT_TRUE(e2->MatchRecord(&record));
}

// ---- SQL -----------------------------------------------------------------------------------
// Stands in for the SQL engine's filter statement: matches when the current
// record's first int equals the expression's length; "bad" does not
// compile; "raise" raises while matching.
class TestSqlStatement : public TvxBaseSqlFilterStatement {
 public:
  TestSqlStatement(IvxFieldsSource* s, const std::u16string& expression) : TvxBaseSqlFilterStatement(s, expression) {
    if (expression == u"bad") throw EvxBaseException::CreateMsg("Syntax error at line 1 pos 1: expression expected");
    raise_ = expression == u"raise";
    want_ = static_cast<int32_t>(expression.size());
    ++live;
  }
  ~TestSqlStatement() override { --live; }
  bool MatchRecord() override {
    seenRecord = GetCurrentRecord();
    if (raise_) throw EvxBaseException::CreateCode(9986);
    int32_t v;
    std::memcpy(&v, GetCurrentRecord(), 4);
    return v == want_;
  }
  static TvxBaseSqlFilterStatement* Create(IvxFieldsSource* s, const std::u16string& e) { return new TestSqlStatement(s, e); }

  static inline int live = 0;
  static inline const void* seenRecord = nullptr;

 private:
  bool raise_ = false;
  int32_t want_ = 0;
};
const TvxSqlFilterStatementClass kTestStatementClass{&TvxBaseSqlFilterStatement::ClassInfo(), &TestSqlStatement::Create};

TEST_F(FilterDescriptorTest, SqlEngineWithoutStatementClass) {
  TvxSqlFilterDescriptor d(u"Int = 1");
  try {
    TvxBaseFilterEngine::CreateFor(&d, &source);
    FAIL() << "no exception";
  } catch (const EvxSqlFilterEngineException& e) {
    EXPECT_EQ(e.GetErrorCode(), vxec::CapabilityNotSupported);
  }
  EXPECT_EQ(source.refs, 0);
  // Without a descriptor there is no statement: active, it refuses to match.
  TvxSqlFilterEngine bare(nullptr, &source);
  int32_t rec = 0;
  EXPECT_TRUE(bare.MatchRecord(&rec));
  bare.Activate(nullptr);
  EXPECT_TRUE(bare.MatchRecord(nullptr));
  try {
    bare.MatchRecord(&rec);
    FAIL() << "no exception";
  } catch (const EvxSqlFilterEngineException& e) {
    EXPECT_EQ(e.GetErrorCode(), vxec::CapabilityNotSupported);
  }
}

TEST_F(FilterDescriptorTest, SqlEngineWithStatementClass) {
  vxSqlFilterStatementClass = &kTestStatementClass;
  {
    TvxSqlFilterDescriptor d(u"abc");
    std::unique_ptr<TvxBaseFilterEngine> e(TvxBaseFilterEngine::CreateFor(&d, &source));
    EXPECT_EQ(TestSqlStatement::live, 1);
    int32_t three = 3, four = 4;
    EXPECT_TRUE(e->MatchRecord(&four));  // inactive
    e->Activate(nullptr);
    EXPECT_TRUE(e->MatchRecord(&three));
    EXPECT_EQ(TestSqlStatement::seenRecord, &three);
    EXPECT_EQ(static_cast<TvxSqlFilterEngine*>(e.get())->GetStatement()->GetCurrentRecord(), nullptr);
    EXPECT_FALSE(e->MatchRecord(&four));
    EXPECT_TRUE(e->MatchRecord(nullptr));  // a null record passes

    std::unique_ptr<TvxBaseFilterDescriptor> back(e->GetDescriptor());
    EXPECT_EQ(static_cast<TvxSqlFilterDescriptor*>(back.get())->GetExpression(), u"abc");
    std::unique_ptr<TvxBaseFilterEngine> c(e->Clone(&source));
    EXPECT_EQ(TestSqlStatement::live, 2);
    EXPECT_TRUE(c->GetActive());
    EXPECT_TRUE(c->MatchRecord(&three));
  }
  EXPECT_EQ(TestSqlStatement::live, 0);
  EXPECT_EQ(source.refs, 0);

  // A statement that does not compile fails the creation with its exception.
  TvxSqlFilterDescriptor bad(u"bad");
  try {
    TvxBaseFilterEngine::CreateFor(&bad, &source);
    FAIL() << "no exception";
  } catch (const EvxBaseException& e) {
    EXPECT_EQ(e.GetRawMessage(), "Syntax error at line 1 pos 1: expression expected");
  }
  EXPECT_EQ(source.refs, 0);

  // An exception inside the evaluation rejects the record.
  TvxSqlFilterDescriptor raising(u"raise");
  std::unique_ptr<TvxBaseFilterEngine> r(TvxBaseFilterEngine::CreateFor(&raising, &source));
  r->Activate(nullptr);
  int32_t any = 5;
  EXPECT_FALSE(r->MatchRecord(&any));
  EXPECT_EQ(static_cast<TvxSqlFilterEngine*>(r.get())->GetStatement()->GetCurrentRecord(), nullptr);
}

TEST_F(FilterDescriptorTest, SqlStatementFieldInfo) {
  vxSqlFilterStatementClass = &kTestStatementClass;
  TestSqlStatement st(&source, u"x");
  uint8_t type = 0xFF;
  int32_t units = -1, decimals = -1;
  TvxLocaleDescriptor* locale = nullptr;
  EXPECT_EQ(st.GetFieldInfo("name", type, units, decimals, locale), 1);
  EXPECT_EQ(type, vxtNullString);
  EXPECT_EQ(units, 20);
  EXPECT_EQ(decimals, 0);
  EXPECT_LT(st.GetFieldInfo("Nope", type, units, decimals, locale), 0);
  // A BLOB field only where the source can read BLOBs.
  EXPECT_EQ(st.GetFieldInfo("Memo", type, units, decimals, locale), -1);
  source.canReadBlobs = true;
  EXPECT_EQ(st.GetFieldInfo("Memo", type, units, decimals, locale), 2);
  EXPECT_EQ(type, vxtBlobMemo);
}

// Field values come from the current record only, during Evaluate.
class ValueReadingStatement : public TvxBaseSqlFilterStatement {
 public:
  using TvxBaseSqlFilterStatement::TvxBaseSqlFilterStatement;
  bool MatchRecord() override {
    GetFieldValue(0, seen);
    return !seen.IsNull() && seen.AsInteger() == 7;
  }
  TvxVariant seen;
};

TEST_F(FilterDescriptorTest, SqlStatementFieldValues) {
  ValueReadingStatement st(&source, u"Int = 7");
  TvxVariant v(int32_t{1});
  st.GetFieldValue(0, v);  // no current record
  EXPECT_TRUE(v.IsNull());
  EXPECT_EQ(source.variantReads, 0);
  std::vector<uint8_t> rec(64, 0);
  rec[0] = 7;
  EXPECT_TRUE(st.Evaluate(rec.data()));
  EXPECT_EQ(source.variantReads, 1);
  rec[0] = 8;
  EXPECT_FALSE(st.Evaluate(rec.data()));
}

}  // namespace
