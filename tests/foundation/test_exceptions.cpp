// Tests of vxllExceptions.
#include <gtest/gtest.h>

#include <cerrno>
#include <stdexcept>
#include <system_error>
#include <thread>

#include "vxllExceptions.h"

namespace {

VX_DECLARE_EXCEPTION(EvxTestException, EvxBaseException);

const std::string kMarker(vxCodeTextMarker);

// Each test starts with an empty pending error on its thread.
class ExceptionsTest : public ::testing::Test {
 protected:
  void SetUp() override { EvxBaseException::StorePendingError(0, ""); }
};

TEST_F(ExceptionsTest, CodeOnlyUsesTableText) {
  auto e = EvxBaseException::CreateCode(8706);
  EXPECT_STREQ(e.what(), "OrvaneDB: At end of table. [$2202/8706]");
  EXPECT_EQ(e.GetRawMessage(), "");
  EXPECT_FALSE(e.GetMessageGiven());
  EXPECT_EQ(e.GetErrorCode(), 8706);
}

TEST_F(ExceptionsTest, ComposedTexts) {
  struct Case {
    const char* name;
    EvxBaseException e;
    const char* message;
  };
  const Case cases[] = {
      {"code+msg", EvxBaseException::CreateCodeMsg(9986, "Bad thing"), "OrvaneDB: Bad thing [$2702/9986]"},
      {"code+fmt", EvxBaseException::CreateCodeFmt(8455, "x=%d", 5), "OrvaneDB: x=5 [$2107/8455]"},
      {"msg only", EvxBaseException::CreateMsg("abc"), "OrvaneDB: abc [no error code]"},
      {"msg trimmed", EvxBaseException::CreateMsg("  abc\r\n"), "OrvaneDB: abc [no error code]"},
      {"empty msg uses table", EvxBaseException::CreateCodeMsg(8705, ""), "OrvaneDB: At beginning of table. [$2201/8705]"},
      {"unknown code", EvxBaseException::CreateCode(15520),
       "OrvaneDB: Unknown (server exception object has unknown error code) [$3CA0/15520]"},
      {"marker first", EvxBaseException::CreateCodeMsg(10068, kMarker + " Empty string is not allowed."),
       "OrvaneDB: Invalid name. Empty string is not allowed. [$2754/10068]"},
      {"marker after text", EvxBaseException::CreateCodeMsg(10050, "Filter: " + kMarker + " more"),
       "OrvaneDB: Filter: Filter handle is invalid. more [$2742/10050]"},
      {"marker at end", EvxBaseException::CreateCodeMsg(10050, "X" + kMarker),
       "OrvaneDB: XFilter handle is invalid. [$2742/10050]"},
  };
  for (const auto& c : cases) {
    EXPECT_STREQ(c.e.what(), c.message) << c.name;
  }
  EXPECT_EQ(EvxBaseException::CreateMsg("abc").GetErrorCode(), 0);
}

TEST_F(ExceptionsTest, DerivedClassKeepsIdentityAndFactories) {
  try {
    throw EvxTestException::CreateCode(8706);
  } catch (EvxBaseException& e) {
    EXPECT_STREQ(e.ClassName(), "EvxTestException");
    EXPECT_NE(dynamic_cast<EvxTestException*>(&e), nullptr);
  }
}

TEST_F(ExceptionsTest, PropertiesAreCutOut) {
  auto e = EvxBaseException::CreateCodeMsg(9986, "x" + vxEncodeExceptionProperty("Table", "T1"));
  EXPECT_EQ(e.GetRawMessage(), "x");
  EXPECT_EQ(e.Properties().Value("Table"), "T1");
  EXPECT_EQ(e.Properties().Value("table"), "T1");

  std::string odd = std::string(vxPropertyStart) + "=v" + std::string(vxPropertyEnd);
  auto e2 = EvxBaseException::CreateMsg("a" + odd + "b");
  EXPECT_EQ(e2.GetRawMessage(), "ab");
  EXPECT_EQ(e2.Properties().Count(), 0);

  // No end sequence: the segment takes the rest of the text.
  auto e3 = EvxBaseException::CreateMsg("head" + std::string(vxPropertyStart) + "K=V tail");
  EXPECT_EQ(e3.GetRawMessage(), "head");
  EXPECT_EQ(e3.Properties().Value("K"), "V tail");

  // Later segment overwrites; OSError property sets the OS error.
  auto e4 = EvxBaseException::CreateMsg(vxEncodeExceptionProperty("A", "1") + "m" + vxEncodeExceptionProperty("a", "2") +
                                        vxEncodeExceptionProperty("OSError", "4294967295"));
  EXPECT_EQ(e4.GetRawMessage(), "m");
  EXPECT_EQ(e4.Properties().Count(), 2);
  EXPECT_EQ(e4.Properties().Value("A"), "2");
  EXPECT_EQ(e4.GetOSError(), -1);
  auto e5 = EvxBaseException::CreateMsg(vxEncodeExceptionProperty("OSError", "junk"));
  EXPECT_EQ(e5.GetOSError(), 0);
}

TEST_F(ExceptionsTest, PendingErrorHandedToSameCodeOnly) {
  EvxBaseException::SetPendingError(10068, "Invalid name: ab");
  auto e = EvxBaseException::CreateCode(10068);
  EXPECT_EQ(e.GetErrorText(), "Invalid name: ab");
  EXPECT_TRUE(e.GetMessageGiven());
  EXPECT_EQ(EvxBaseException::GetPendingError().second, "");
  EXPECT_EQ(EvxBaseException::GetPendingError().first, 10068);  // code stays

  EvxBaseException::SetPendingError(10068, "Invalid name: ab");
  auto other = EvxBaseException::CreateCode(10069);
  EXPECT_EQ(other.GetErrorText(), vxErrorCodeMessage(10069));
  EXPECT_EQ(EvxBaseException::GetPendingError().second, "");  // discarded anyway

  EvxBaseException::SetPendingError(8706, "kept?");
  (void)EvxBaseException::CreateMsg("any");
  EXPECT_EQ(EvxBaseException::GetPendingError().second, "");
}

TEST_F(ExceptionsTest, PendingErrorIsPerThread) {
  EvxBaseException::SetPendingError(8706, "main");
  std::thread([] { EXPECT_EQ(EvxBaseException::GetPendingError().second, ""); }).join();
  EXPECT_EQ(EvxBaseException::GetPendingError().second, "main");
}

TEST_F(ExceptionsTest, ConvertEngineExceptions) {
  // Code with message: text carries the raw message and re-encoded properties.
  auto src = EvxBaseException::CreateCodeMsg(9986, "bad" + vxEncodeExceptionProperty("P", "v"));
  EXPECT_EQ(vxConvertException(std::make_exception_ptr(src)), 9986);
  auto pend = EvxBaseException::GetPendingError();
  EXPECT_EQ(pend.second, "bad" + vxEncodeExceptionProperty("P", "v"));
  // Raising the same code again reproduces the text and properties.
  auto again = EvxBaseException::CreateCode(9986);
  EXPECT_EQ(again.GetErrorText(), "bad");
  EXPECT_EQ(again.Properties().Value("P"), "v");

  // Code only: empty text.
  EXPECT_EQ(vxConvertException(std::make_exception_ptr(EvxBaseException::CreateCode(8706))), 8706);
  EXPECT_EQ(EvxBaseException::GetPendingError().second, "");

  // No code: 15520 and the message.
  EXPECT_EQ(vxConvertException(std::make_exception_ptr(EvxBaseException::CreateMsg("plain"))), 15520);
  EXPECT_EQ(EvxBaseException::GetPendingError().second, "OrvaneDB: plain [no error code]");
}

TEST_F(ExceptionsTest, ConvertForeignExceptions) {
  EXPECT_EQ(vxConvertException(std::make_exception_ptr(std::bad_alloc())), 9473);
  EXPECT_EQ(EvxBaseException::GetPendingError().second, "");

  EXPECT_EQ(vxConvertException(std::make_exception_ptr(std::system_error(ENOENT, std::generic_category(), "open"))),
            11047);
  auto os = EvxBaseException::CreateCode(11047);
  EXPECT_EQ(os.Properties().Value("OSError"), std::to_string(ENOENT));
  EXPECT_EQ(os.GetOSError(), ENOENT);

  EXPECT_EQ(vxConvertException(std::make_exception_ptr(std::runtime_error("boom"))), 15521);
  auto e = EvxBaseException::CreateCode(15521);
  EXPECT_EQ(e.GetErrorText(), "Unexpected exception object raised: [std::runtime_error] boom");
  EXPECT_EQ(e.Properties().Value("Exception.Class"), "std::runtime_error");
  EXPECT_EQ(e.Properties().Value("Exception.Message"), "boom");

  EXPECT_EQ(vxConvertException(std::make_exception_ptr(42)), 15521);
}

TEST_F(ExceptionsTest, ConvertersAndLog) {
  struct Log : IvxPlainLog {
    std::string last;
    int32_t code = 0;
    void LogPlainEntry(const std::string& m, int32_t c, int32_t, const std::string&, double, uint32_t) override {
      last = m;
      code = c;
    }
  } log;
  vxRegisterExceptionConverter([](const std::exception_ptr&, int32_t& code, std::string& text) {
    code = 4242;
    text = "mine";
    return true;
  });
  EXPECT_EQ(vxConvertException(std::make_exception_ptr(std::runtime_error("r")), &log), 4242);
  vxClearExceptionConverters();
  EXPECT_EQ(log.last, "Exception Cvt: r");
  EXPECT_EQ(log.code, 4242);
  EXPECT_EQ(EvxBaseException::GetPendingError().second, "mine");
}

TEST_F(ExceptionsTest, OSErrors) {
  errno = ENOENT;
  auto e = EvxBaseException::CreateOSError(0, "opening x");
  EXPECT_EQ(e.GetErrorCode(), 11047);
  EXPECT_EQ(e.GetOSError(), ENOENT);
  EXPECT_EQ(e.Properties().Value("Action"), "opening x");
  EXPECT_EQ(e.Properties().Value("OSError"), std::to_string(ENOENT));
  EXPECT_EQ(e.GetErrorText(), "Operating system error in opening x: " + vxos::SysErrorMessage(ENOENT) + " ($2/2)");

  errno = 0;
  EXPECT_EQ(EvxBaseException::CreateOSError(9221, "").GetErrorText(), "A call to an OS function failed.");
  EXPECT_EQ(EvxBaseException::CreateOSError(9221, "act").GetErrorText(), "A call to an OS function failed in act");

  errno = 0;
  EXPECT_NO_THROW(vxRaiseOSErrorEx(true, "x", 0));
  errno = EACCES;
  EXPECT_THROW(vxRaiseOSErrorEx(true, "x", 0), EvxSilentAbort);
  errno = EACCES;
  EXPECT_THROW(vxWin32Check(false, "x"), EvxBaseException);
  EXPECT_TRUE(vxWin32Check(true, "x"));
  EXPECT_NO_THROW(vxCheck(0));
  EXPECT_THROW(vxCheck(8706), EvxBaseException);
}

TEST_F(ExceptionsTest, ErrorTableEdges) {
  EXPECT_EQ(vxErrorCodeMessage(8455), "System has been illegally re-entered.");
  EXPECT_EQ(vxErrorCodeMessage(15522), "Message is unrecognized.");
  EXPECT_EQ(vxErrorCodeMessage(15520), "Unknown (server exception object has unknown error code)");
  EXPECT_EQ(vxErrorCodeMessage(0), "Unknown (server exception object has unknown error code)");
  EXPECT_NE(vxErrorCodeMessage(15414).find("vxseAllEngines"), std::string::npos);
}

TEST_F(ExceptionsTest, ExceptionInfoInterface) {
  auto e = EvxBaseException::CreateCode(8706);
  void* p = nullptr;
  EXPECT_EQ(e.QueryInterface(IID_IvxExceptionInfo, &p), VX_S_OK);
  EXPECT_EQ(static_cast<IvxExceptionInfo*>(p)->GetErrorCode(), 8706);
  EXPECT_EQ(e.AddRef(), -1);
  EXPECT_EQ(e.QueryInterface(TvxGuid{}, &p), VX_E_NOINTERFACE);
  EXPECT_EQ(IID_IvxExceptionInfo.ToString(), "{F6E104CC-017F-458F-8398-4721FAE6D45F}");
}

}  // namespace
