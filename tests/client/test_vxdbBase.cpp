// EvxDatabaseError: the ten constructors and their exact messages, the
// pending-error rule, properties, composition and component names.
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "client_test_dataset.h"
#include "vxdbBase.h"
#include "vxdbStartup.h"

using namespace clienttest;

namespace {

// A table dataset as the error names it.
class TvxTable : public TMemDataSet {
  VX_CLASS_INFO(TvxTable, TMemDataSet)
 public:
  TvxTable() : TMemDataSet({{"Price", ftCurrency}}) {}
};

const std::string kMarker(vxCodeTextMarker);

class DatabaseErrorTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { vxClientStartup(); }
  void SetUp() override {
    orders.SetName("Orders");
    EvxBaseException::StorePendingError(0, {});
  }
  TvxComponentRoot orders;
};

TEST_F(DatabaseErrorTest, TenConstructorsAndTheirMessages) {
  struct Row {
    const char* constructor;
    std::function<EvxDatabaseError()> make;
    const char* message;
    int32_t code;
    bool messageGiven;
  };
  const TvxComponentRoot* c = &orders;
  const Row rows[] = {
      {"CreateCode", [&] { return EvxDatabaseError::CreateCode(c, 10024); },
       "OrvaneDB: Orders: Table does not exist. [$2728/10024]", 10024, false},
      {"CreateCodeMsg", [&] { return EvxDatabaseError::CreateCodeMsg(c, "Orders missing", 10024); },
       "OrvaneDB: Orders: Orders missing [$2728/10024]", 10024, true},
      {"CreateCodeFmt", [&] { return EvxDatabaseError::CreateCodeFmt(c, 10024, "%s missing", "Orders"); },
       "OrvaneDB: Orders: Orders missing [$2728/10024]", 10024, true},
      {"CreateMsg", [&] { return EvxDatabaseError::CreateMsg(c, "No SQL statement specified"); },
       "OrvaneDB: Orders: No SQL statement specified [no error code]", 0, true},
      {"CreateMsgFmt", [&] { return EvxDatabaseError::CreateMsgFmt(c, "%d rows", 5); },
       "OrvaneDB: Orders: 5 rows [no error code]", 0, true},
      {"CreateMsgRes", [&] { return EvxDatabaseError::CreateMsgRes(c, "No access to field buffer"); },
       "OrvaneDB: Orders: No access to field buffer [no error code]", 0, true},
      {"CreateMsgResFmt",
       [&] { return EvxDatabaseError::CreateMsgResFmt(c, "Circular data link with data source [%s]", "Src"); },
       "OrvaneDB: Orders: Circular data link with data source [Src] [no error code]", 0, true},
      {"CreatePlainCode", [&] { return EvxDatabaseError::CreatePlainCode(8455); },
       "System has been illegally re-entered. [$2107/8455]", 8455, false},
      {"CreatePlainCodeMsg", [&] { return EvxDatabaseError::CreatePlainCodeMsg(10502, "RecRev fields are read-only"); },
       "RecRev fields are read-only [$2906/10502]", 10502, true},
      {"CreatePlainMsg",
       [&] { return EvxDatabaseError::CreatePlainMsg("Insufficient field size after translation into storage codepage"); },
       "Insufficient field size after translation into storage codepage [no error code]", 0, true},
      // The same constructors with other inputs.
      {"CreateCode, nil component", [&] { return EvxDatabaseError::CreateCode(nullptr, 8706); },
       "OrvaneDB: <nil pointer>: At end of table. [$2202/8706]", 8706, false},
      {"CreateCode, unknown code", [&] { return EvxDatabaseError::CreateCode(c, 1); },
       "OrvaneDB: Orders: Unknown (server exception object has unknown error code) [$1/1]", 1, false},
      {"CreateCodeMsg, marker first", [&] { return EvxDatabaseError::CreateCodeMsg(c, kMarker + " while posting", 9732); },
       "OrvaneDB: Orders: Field value required. while posting [$2604/9732]", 9732, true},
      {"CreateCodeMsg, marker last", [&] { return EvxDatabaseError::CreateCodeMsg(c, "Posting failed: " + kMarker, 9732); },
       "OrvaneDB: Orders: Posting failed: Field value required. [$2604/9732]", 9732, true},
      {"CreateMsg, blanks trimmed", [&] { return EvxDatabaseError::CreateMsg(c, "  padded\t\r\n"); },
       "OrvaneDB: Orders: padded [no error code]", 0, true},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.constructor);
    EvxDatabaseError e = r.make();
    EXPECT_EQ(std::string(e.what()), r.message);
    EXPECT_EQ(e.GetErrorCode(), r.code);
    EXPECT_EQ(e.GetMessageGiven(), r.messageGiven);
    EXPECT_EQ(EvxBaseException::GetPendingError(), (std::pair<int32_t, std::string>(0, ""))) << "pending cleared";
  }
}

TEST_F(DatabaseErrorTest, PendingErrorRule) {
  EvxBaseException::StorePendingError(10024, "Orders missing");
  EvxDatabaseError e = EvxDatabaseError::CreateCode(&orders, 10024);
  EXPECT_STREQ(e.what(), "OrvaneDB: Orders: Orders missing [$2728/10024]");
  EXPECT_TRUE(e.GetMessageGiven());
  EXPECT_EQ(EvxBaseException::GetPendingError().second, "");

  EvxBaseException::StorePendingError(9999, "other code");
  EvxDatabaseError f = EvxDatabaseError::CreateCode(&orders, 10024);
  EXPECT_STREQ(f.what(), "OrvaneDB: Orders: Table does not exist. [$2728/10024]");
  EXPECT_FALSE(f.GetMessageGiven());
  EXPECT_EQ(EvxBaseException::GetPendingError(), (std::pair<int32_t, std::string>(0, ""))) << "ignored and cleared";

  EvxBaseException::StorePendingError(8455, "Plain pending");
  EXPECT_STREQ(EvxDatabaseError::CreatePlainCode(8455).what(), "Plain pending [$2107/8455]");
  // Other constructors clear a pending error too.
  EvxBaseException::StorePendingError(8455, "left over");
  EvxDatabaseError::CreateMsg(&orders, "x");
  EXPECT_EQ(EvxBaseException::GetPendingError().second, "");
}

TEST_F(DatabaseErrorTest, ComponentNames) {
  TvxTable table;
  table.Open();
  EvxDatabaseError e = EvxDatabaseError::CreateCode(table.FieldByName("Price"), 10502);
  EXPECT_STREQ(e.what(), "OrvaneDB: <unnamed TvxTable instance> (FieldName: Price): "
                         "Trying to modify read-only field. [$2906/10502]");
  table.SetName("Prices");
  EXPECT_EQ(e.ComponentName(table.FieldByName("Price")), "Prices (FieldName: Price)");
  TStringField loose;
  loose.SetFieldName("Loose");
  EXPECT_EQ(e.ComponentName(&loose), "<nil pointer> (FieldName: Loose)");
  EXPECT_EQ(e.ComponentName(nullptr), "<nil pointer>");
}

TEST_F(DatabaseErrorTest, PropertiesAreCutOut) {
  std::string text = "Lock failed" + vxEncodeExceptionProperty("OSError", "5") + vxEncodeExceptionProperty("Table", "A");
  EvxDatabaseError e = EvxDatabaseError::CreateMsg(&orders, text);
  EXPECT_EQ(e.GetRawMessage(), "Lock failed");
  EXPECT_EQ(e.Properties().Value("OSError"), "5");
  EXPECT_EQ(e.Properties().Value("Table"), "A");
  EXPECT_EQ(e.GetOSError(), 5);
  EXPECT_STREQ(e.what(), "OrvaneDB: Orders: Lock failed [no error code]");
  // A segment without its end runs to the end of the text.
  EvxDatabaseError g = EvxDatabaseError::CreatePlainMsg(std::string("Broken") + "<[--!\xFE" + "A=1");
  EXPECT_EQ(g.GetRawMessage(), "Broken");
  EXPECT_EQ(g.Properties().Value("A"), "1");
  // The plain code-and-message form shows the message as passed.
  EvxDatabaseError h = EvxDatabaseError::CreatePlainCodeMsg(10502, text);
  EXPECT_EQ(std::string(h.what()), text + " [$2906/10502]");
  EXPECT_EQ(h.GetErrorText(), "Lock failed");
  EvxDatabaseError m = EvxDatabaseError::CreatePlainCodeMsg(9732, "Posting failed: " + kMarker);
  EXPECT_EQ(std::string(m.what()), "Posting failed: " + kMarker + " [$2604/9732]");
  EXPECT_EQ(m.GetErrorText(), "Posting failed: Field value required.");
}

TEST_F(DatabaseErrorTest, EmptyMessageAndCodeZeroComposeToUnknown) {
  EvxDatabaseError e = EvxDatabaseError::CreatePlainCodeMsg(0, "");
  EXPECT_EQ(e.GetErrorText(), "Unknown (server exception object has unknown error code)");
}

TEST_F(DatabaseErrorTest, IsADatabaseErrorAndKeepsItsCodeThroughConversion) {
  try {
    throw EvxDatabaseError::CreateCodeMsg(&orders, "Orders missing", 10024);
  } catch (const EDatabaseError& e) {
    EXPECT_EQ(e.GetErrorCode(), 10024);
  }
  try {
    throw EvxDatabaseError::CreateCodeMsg(&orders, "Orders missing", 10024);
  } catch (...) {
    EXPECT_EQ(vxConvertCurrentException(), 10024);
  }
  EvxDatabaseError e = EvxDatabaseError::CreatePlainCode(8706);
  void* info = nullptr;
  EXPECT_EQ(e.QueryInterface(IID_IvxExceptionInfo, &info), VX_S_OK);
  EXPECT_EQ(static_cast<IvxExceptionInfo*>(info)->GetErrorCode(), 8706);
  EXPECT_EQ(e.AddRef(), -1);
}

TEST_F(DatabaseErrorTest, DefaultLogOnStringsStartEmpty) {
  EXPECT_EQ(vxDefaultUserName, "");
  EXPECT_EQ(vxDefaultPassword, "");
}

}  // namespace
