// Tests of vxsdValidationEngine.
//
// Validation engines, the CHECK statement base and the validations handler.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "dictionary_test_util.h"
#include "vxllWideStrings.h"
#include "vxsdValidationEngine.h"

namespace {

using VClass = TvxBaseFieldValidationDescriptor::TClass;

class ValidationsTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { vxDictionaryStartup(); }
};

// A rule class that no engine class answers.
class TvxOddValidationDescriptor : public TvxBaseFieldValidationDescriptor {
  VX_CLASS_INFO(TvxOddValidationDescriptor, TvxBaseFieldValidationDescriptor)
 public:
  using TvxBaseFieldValidationDescriptor::TvxBaseFieldValidationDescriptor;
};

struct Table {
  std::unique_ptr<TvxDataDictionary> dictionary = vxtest::NewDictionary();
  TvxFieldsDescriptor& fields = *dictionary->GetFieldsDescriptor();
  std::vector<uint8_t> oldRecord, newRecord;

  int Add(const char* name, TvxFieldType type, bool required = false, int32_t units = 0) {
    fields.AddField(name, "", type, units, 0, required);
    return fields.Count() - 1;
  }
  template <class D>
  D* Rule(int field, const char* name) {
    TvxFieldValidationsDescriptor* v = fields.GetField(field)->GetValidations();
    if (!v) v = fields.GetField(field)->AddValidations();
    return static_cast<D*>(v->AddValidation(name, VClass::Of<D>()));
  }
  TvxSqlCheckValidationDescriptor* TableCheck(const char* name, const char16_t* expression) {
    TvxFieldsValidationsDescriptor* v = fields.GetValidations();
    if (!v) v = fields.AddValidations();
    auto* d = static_cast<TvxSqlCheckValidationDescriptor*>(v->AddValidation(name, VClass::Of<TvxSqlCheckValidationDescriptor>()));
    d->SetExpression(expression);
    return d;
  }
  void NewRecords() {
    fields.CalcOffsets();
    for (auto* r : {&oldRecord, &newRecord}) {
      r->assign(static_cast<size_t>(fields.GetRecordLength()), 0);
      fields.InitRecord(r->data());
    }
  }
  void SetInt(std::vector<uint8_t>& record, int field, int32_t v) { fields.SetRecordField(field, record.data(), &v); }
  void SetNull(std::vector<uint8_t>& record, int field) { fields.SetRecordFieldNull(field, record.data(), true); }
};

TvxByteArray Int32Bytes(int32_t v) {
  TvxByteArray b(4);
  std::memcpy(b.data(), &v, 4);
  return b;
}

// Validates and answers what was raised.
vxtest::Raised Check(TvxValidationsHandler& h, const std::vector<uint8_t>* oldRecord,
                     const std::vector<uint8_t>& newRecord) {
  return vxtest::Catch([&] { h.Validate(oldRecord ? oldRecord->data() : nullptr, newRecord.data()); });
}

TEST_F(ValidationsTest, ARequiredFieldIsCheckedAtTheServerOnly) {
  Table t;
  int name = t.Add("Name", vxtInt32, true);
  t.NewRecords();
  auto server = vxCreateValidationsHandler(&t.fields, vxPlaceServer, nullptr);
  ASSERT_NE(server, nullptr);
  ASSERT_NE(server->GetFieldEngine(name), nullptr);
  EXPECT_STREQ(server->GetFieldEngine(name)->Engines(0)->ClassName(), "TvxNotNullValidationEngine");
  EXPECT_EQ(server->GetFieldEngine(name)->Engines(0)->GetName(), "$required");
  EXPECT_EQ(server->GetTableEngine(), nullptr);

  vxtest::Raised r = Check(*server, nullptr, t.newRecord);
  EXPECT_EQ(r.code, 9732);
  EXPECT_EQ(r.cls, "EvxNotNullValidationEngineException");
  EXPECT_EQ(r.message, "OrvaneDB: Field validation \"$required\" for field \"Name\" failed: Field value required. "
                       "[$2604/9732]");
  t.SetInt(t.newRecord, name, 0);
  EXPECT_FALSE(Check(*server, nullptr, t.newRecord).raised);

  EXPECT_EQ(vxCreateValidationsHandler(&t.fields, vxPlaceClient, nullptr), nullptr);  // nothing at the client
}

TEST_F(ValidationsTest, MinimumAndMaximumByTheFieldsOrder) {
  Table t;
  int qty = t.Add("Qty", vxtInt32);
  int cap = t.Add("Cap", vxtInt32);
  auto* range = t.Rule<TvxMinMaxValidationDescriptor>(qty, "range");
  range->SetMinimum(Int32Bytes(10));
  range->SetMaximum(Int32Bytes(20));
  t.Rule<TvxMinMaxValidationDescriptor>(cap, "cap")->SetMaximum(Int32Bytes(-5));  // no minimum
  t.NewRecords();
  auto h = vxCreateValidationsHandler(&t.fields, vxPlaceServer, nullptr);
  ASSERT_NE(h, nullptr);

  struct Case {
    int32_t qty;
    int32_t code;
  };
  for (const Case& c : {Case{9, 9730}, Case{10, 0}, Case{15, 0}, Case{20, 0}, Case{21, 9731}, Case{-100, 9730}}) {
    t.SetInt(t.newRecord, qty, c.qty);
    vxtest::Raised r = Check(*h, nullptr, t.newRecord);
    EXPECT_EQ(r.code, c.code) << c.qty;
    if (c.code) {
      EXPECT_EQ(r.cls, "EvxMinMaxValidationEngineException");
    }
  }
  t.SetInt(t.newRecord, qty, 9);
  EXPECT_EQ(Check(*h, nullptr, t.newRecord).raw,
            std::string("Field validation \"range\" for field \"Qty\" failed: ") + std::string(vxCodeTextMarker));
  EXPECT_EQ(Check(*h, nullptr, t.newRecord).message,
            "OrvaneDB: Field validation \"range\" for field \"Qty\" failed: Minimum validity check failed. "
            "[$2602/9730]");

  t.SetNull(t.newRecord, qty);  // a null value passes
  EXPECT_FALSE(Check(*h, nullptr, t.newRecord).raised);
  for (int32_t v : {INT32_MIN, -6, -5}) {  // only a maximum: anything up to and including it
    t.SetInt(t.newRecord, cap, v);
    EXPECT_FALSE(Check(*h, nullptr, t.newRecord).raised) << v;
  }
  t.SetInt(t.newRecord, cap, -4);
  EXPECT_EQ(Check(*h, nullptr, t.newRecord).code, 9731);
}

TEST_F(ValidationsTest, NoChangeRefusesOnlyChangesOfAValueOnModify) {
  Table t;
  int code = t.Add("Code", vxtInt32);
  t.Rule<TvxNoChangeValidationDescriptor>(code, "fixed");
  t.NewRecords();
  auto h = vxCreateValidationsHandler(&t.fields, vxPlaceServer, nullptr);
  ASSERT_NE(h, nullptr);

  t.SetInt(t.newRecord, code, 5);
  EXPECT_FALSE(Check(*h, nullptr, t.newRecord).raised);  // an insert never fails it
  EXPECT_FALSE(Check(*h, &t.oldRecord, t.newRecord).raised);  // null may be set
  t.SetInt(t.oldRecord, code, 5);
  EXPECT_FALSE(Check(*h, &t.oldRecord, t.newRecord).raised);  // unchanged
  t.SetInt(t.newRecord, code, 6);
  vxtest::Raised r = Check(*h, &t.oldRecord, t.newRecord);
  EXPECT_EQ(r.code, 10502);
  EXPECT_EQ(r.cls, "EvxNoChangeValidationEngineException");
  EXPECT_EQ(r.message, "OrvaneDB: Field validation \"fixed\" for field \"Code\" failed: Trying to modify read-only "
                       "field. [$2906/10502]");
  t.SetNull(t.newRecord, code);
  EXPECT_EQ(Check(*h, &t.oldRecord, t.newRecord).code, 10502);  // a value may not go null
}

TEST_F(ValidationsTest, RulesApplyOnlyAtTheirPlace) {
  Table t;
  int qty = t.Add("Qty", vxtInt32);
  auto* clientOnly = t.Rule<TvxMinMaxValidationDescriptor>(qty, "client");
  clientOnly->SetApplyAt(vxApplyAtClient);
  clientOnly->SetMinimum(Int32Bytes(0));
  t.NewRecords();
  EXPECT_EQ(vxCreateValidationsHandler(&t.fields, vxPlaceServer, nullptr), nullptr);
  auto client = vxCreateValidationsHandler(&t.fields, vxPlaceClient, nullptr);
  ASSERT_NE(client, nullptr);
  t.SetInt(t.newRecord, qty, -1);
  EXPECT_EQ(Check(*client, nullptr, t.newRecord).code, 9730);
}

// ---- CHECK constraints ----------------------------------------------------------------------------

// A CHECK statement that understands "<name> > <integer>" and "boom"; a null
// value is SQL's unknown and passes.
class TestCheckStatement : public TvxBaseSqlCheckStatement {
  VX_CLASS_INFO(TestCheckStatement, TvxBaseSqlCheckStatement)
 public:
  TestCheckStatement(TvxFieldsDescriptor* fields, TvxFieldDescriptor* field, TvxAbstractCursor* cursor,
                     const std::u16string& constraint)
      : TvxBaseSqlCheckStatement(fields, field, cursor, constraint) {
    const std::string text = vxWideStringToString(constraint);
    if (text == "boom") {
      boom_ = true;
      return;
    }
    size_t gt = text.find(" > ");
    if (gt == std::string::npos) throw EvxBaseException::CreateMsg("Syntax error at line 1 pos 1: > expected");
    uint8_t type;
    int32_t units, decimals;
    TvxLocaleDescriptor* locale;
    index_ = GetFieldInfo(text.substr(0, gt), type, units, decimals, locale);
    if (index_ < 0) throw EvxBaseException::CreateMsg("Unknown column");
    bound_ = std::stoi(text.substr(gt + 3));
  }
  bool CheckRecord() override {
    ++evaluations;
    if (boom_) throw std::runtime_error("evaluation failed");
    TvxVariant v;
    GetFieldValue(index_, v);
    if (v.IsNull()) return true;
    return v.AsInt64() > bound_;
  }
  static inline int evaluations = 0;

 private:
  bool boom_ = false;
  int32_t index_ = -1;
  int64_t bound_ = 0;
};

const TvxSqlCheckStatementClass kTestCheckClass{
    &TestCheckStatement::ClassInfo(),
    [](TvxFieldsDescriptor* fields, TvxFieldDescriptor* field, TvxAbstractCursor* cursor,
       const std::u16string& constraint) -> TvxBaseSqlCheckStatement* {
      return new TestCheckStatement(fields, field, cursor, constraint);
    }};

struct CheckClassScope {
  explicit CheckClassScope(const TvxSqlCheckStatementClass* cls) { vxSqlCheckStatementClass = cls; }
  ~CheckClassScope() { vxSqlCheckStatementClass = nullptr; }
};

TEST_F(ValidationsTest, WithoutAnSqlEngineEveryCheckEvaluationFailsWith12289) {
  Table t;
  int qty = t.Add("Qty", vxtInt32);
  t.TableCheck("chk", u"Qty > 0");
  t.Rule<TvxSqlCheckValidationDescriptor>(qty, "pos")->SetExpression(u"NEW > 0");
  t.NewRecords();
  auto h = vxCreateValidationsHandler(&t.fields, vxPlaceServer, nullptr);  // created without statements
  ASSERT_NE(h, nullptr);
  EXPECT_EQ(static_cast<TvxSqlCheckValidationEngine*>(h->GetTableEngine()->Engines(0))->GetStatement(), nullptr);
  t.SetInt(t.newRecord, qty, 5);
  const std::vector<uint8_t>* olds[] = {nullptr, &t.oldRecord};  // insert and modify
  for (const std::vector<uint8_t>* old : olds) {
    vxtest::Raised r = Check(*h, old, t.newRecord);
    EXPECT_EQ(r.code, 12289);
    EXPECT_EQ(r.cls, "EvxSqlCheckValidationEngineException");
    EXPECT_EQ(r.raw, "Evaluation of CHECK constraint requires an SQL engine");
  }
  // The field rule alone fails the same way.
  t.fields.RemoveValidations();
  auto fieldOnly = vxCreateValidationsHandler(&t.fields, vxPlaceServer, nullptr);
  EXPECT_EQ(Check(*fieldOnly, nullptr, t.newRecord).code, 12289);
}

TEST_F(ValidationsTest, ACheckThatIsFalseRejectsWhileTrueAndUnknownPass) {
  CheckClassScope scope(&kTestCheckClass);
  Table t;
  int qty = t.Add("Qty", vxtInt32);
  int price = t.Add("Price", vxtInt32);
  t.TableCheck("chk", u"price > 0");
  t.Rule<TvxSqlCheckValidationDescriptor>(qty, "pos")->SetExpression(u"NEW > 0");
  t.NewRecords();
  auto h = vxCreateValidationsHandler(&t.fields, vxPlaceServer, nullptr);
  ASSERT_NE(h, nullptr);

  EXPECT_FALSE(Check(*h, nullptr, t.newRecord).raised);  // both unknown (nulls)
  t.SetInt(t.newRecord, qty, 3);
  t.SetInt(t.newRecord, price, 7);
  EXPECT_FALSE(Check(*h, nullptr, t.newRecord).raised);  // both true

  t.SetInt(t.newRecord, price, 0);
  vxtest::Raised r = Check(*h, nullptr, t.newRecord);
  EXPECT_EQ(r.code, 9751);
  EXPECT_EQ(r.cls, "EvxSqlCheckValidationEngineException");
  EXPECT_EQ(r.message, "OrvaneDB: Fields validation \"chk\" failed: Expression validity check failed. [$2617/9751]");

  t.SetInt(t.newRecord, price, 1);
  t.SetInt(t.newRecord, qty, -3);
  r = Check(*h, nullptr, t.newRecord);
  EXPECT_EQ(r.code, 9751);
  EXPECT_EQ(r.message,
            "OrvaneDB: Field validation \"pos\" for field \"Qty\" failed: Expression validity check failed. "
            "[$2617/9751]");

  // The table's rules go first.
  t.SetInt(t.newRecord, price, -1);
  EXPECT_NE(Check(*h, nullptr, t.newRecord).message.find("Fields validation \"chk\""), std::string::npos);
}

TEST_F(ValidationsTest, ACheckWithItsOwnMessageAndOneThatRaisesInside) {
  CheckClassScope scope(&kTestCheckClass);
  Table t;
  int qty = t.Add("Qty", vxtInt32);
  t.TableCheck("chk", u"Qty > 0")->SetErrorMessage("Quantity must be positive");
  t.TableCheck("bad", u"boom");
  t.NewRecords();
  auto h = vxCreateValidationsHandler(&t.fields, vxPlaceServer, nullptr);
  t.SetInt(t.newRecord, qty, 0);
  vxtest::Raised r = Check(*h, nullptr, t.newRecord);
  EXPECT_EQ(r.raw, "Fields validation \"chk\" failed: Quantity must be positive");
  EXPECT_EQ(r.code, 9751);
  t.SetInt(t.newRecord, qty, 1);
  r = Check(*h, nullptr, t.newRecord);  // an exception inside the evaluation breaks the rule
  EXPECT_EQ(r.code, 9751);
  EXPECT_EQ(r.raw.substr(0, 26), "Fields validation \"bad\" fa");

  // A constraint that does not compile fails the handler's creation.
  t.TableCheck("broken", u"Qty <");
  vxtest::Raised c = vxtest::Catch([&] { vxCreateValidationsHandler(&t.fields, vxPlaceServer, nullptr); });
  EXPECT_TRUE(c.raised);
  EXPECT_EQ(c.raw, "Syntax error at line 1 pos 1: > expected");
}

TEST_F(ValidationsTest, CheckNamesResolveToValueIndexesOfBothRecords) {
  Table t;
  int qty = t.Add("Qty", vxtInt32);
  int memo = t.Add("Memo", vxtBlobMemo);
  int name = t.Add("Name", vxtNullString, false, 10);
  t.NewRecords();
  TestCheckStatement rule(&t.fields, t.fields.GetField(qty), nullptr, u"NEW > 0");
  TestCheckStatement table(&t.fields, nullptr, nullptr, u"Qty > 0");
  uint8_t type = 0;
  int32_t units = 0, decimals = 0;
  TvxLocaleDescriptor* locale = nullptr;
  EXPECT_EQ(rule.GetFieldInfo("new", type, units, decimals, locale), 0xFFFF);
  EXPECT_EQ(type, vxtInt32);
  EXPECT_EQ(rule.GetFieldInfo("Old", type, units, decimals, locale), 0x1FFFF);
  EXPECT_EQ(rule.GetFieldInfo("name", type, units, decimals, locale), name);
  EXPECT_EQ(type, vxtNullString);
  EXPECT_EQ(units, 10);
  EXPECT_EQ(table.GetFieldInfo("NEW", type, units, decimals, locale), -1);  // no field rule: an unknown name
  EXPECT_EQ(table.GetFieldInfo("old$Qty", type, units, decimals, locale), 0x10000 + qty);
  EXPECT_EQ(table.GetFieldInfo("Memo", type, units, decimals, locale), -1);  // BLOBs only when readable
  EXPECT_EQ(table.GetFieldInfo("old$Nothing", type, units, decimals, locale), -1);

  // Values: only during an evaluation, Null for missing records and nulls.
  TvxVariant v;
  table.GetFieldValue(qty, v);
  EXPECT_TRUE(v.IsNull());
  t.SetInt(t.newRecord, qty, 4);
  t.SetInt(t.oldRecord, qty, 2);
  struct Probe : TestCheckStatement {
    using TestCheckStatement::TestCheckStatement;
    bool CheckRecord() override {
      GetFieldValue(NewValueIndex, newValue);
      GetFieldValue(NewValueIndex + OldRecordOffset, oldValue);
      GetFieldValue(OldRecordOffset + 0, oldQty);
      GetFieldValue(2, name);
      return true;
    }
    TvxVariant newValue, oldValue, oldQty, name;
  } probe(&t.fields, t.fields.GetField(qty), nullptr, u"NEW > 0");
  const uint8_t* oldValue = t.oldRecord.data() + t.fields.GetField(qty)->GetOffset();
  const uint8_t* newValue = t.newRecord.data() + t.fields.GetField(qty)->GetOffset();
  EXPECT_TRUE(probe.Evaluate(oldValue, t.oldRecord.data(), newValue, t.newRecord.data()));
  EXPECT_EQ(probe.newValue.AsInteger(), 4);
  EXPECT_EQ(probe.oldValue.AsInteger(), 2);
  EXPECT_EQ(probe.oldQty.AsInteger(), 2);
  EXPECT_TRUE(probe.name.IsNull());
  EXPECT_EQ(probe.GetNewRecord(), nullptr);  // cleared after the evaluation
  EXPECT_TRUE(probe.Evaluate(nullptr, nullptr, newValue, t.newRecord.data()));
  EXPECT_TRUE(probe.oldValue.IsNull());
  EXPECT_TRUE(probe.oldQty.IsNull());
  (void)memo;
}

TEST_F(ValidationsTest, UnknownRuleClassesAreRefusedWith15503) {
  Table t;
  int qty = t.Add("Qty", vxtInt32);
  t.Rule<TvxOddValidationDescriptor>(qty, "odd");
  t.NewRecords();
  vxtest::Raised r = vxtest::Catch([&] { vxCreateValidationsHandler(&t.fields, vxPlaceServer, nullptr); });
  EXPECT_EQ(r.code, 15503);
  EXPECT_EQ(r.raw, "Unknown Validation engine: \"TvxOddValidationEngine\"");
}

TEST_F(ValidationsTest, ATableWithoutRulesHasNoHandlerAndTheTableEngineClassIsKept) {
  Table t;
  t.Add("Qty", vxtInt32);
  t.NewRecords();
  EXPECT_EQ(vxCreateValidationsHandler(&t.fields, vxPlaceServer, nullptr), nullptr);
  t.TableCheck("chk", u"Qty > 0");
  EXPECT_EQ(t.fields.GetValidationsEngineClass(), nullptr);
  auto h = vxCreateValidationsHandler(&t.fields, vxPlaceServer, nullptr);
  ASSERT_NE(h, nullptr);
  EXPECT_NE(t.fields.GetValidationsEngineClass(), nullptr);
  // CHECK rules apply at the server only.
  EXPECT_EQ(vxCreateValidationsHandler(&t.fields, vxPlaceClient, nullptr), nullptr);
}

}  // namespace
