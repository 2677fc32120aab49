// Helpers shared by the dictionary tests.
#pragma once
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>

#include "vxsdDataDictionary.h"
#include "vxsdStartup.h"

namespace vxtest {

// What a failed operation raised.
struct Raised {
  bool raised = false;
  int32_t code = 0;
  std::string cls;      // exception class name
  std::string message;  // composed message (what())
  std::string raw;      // raw message
};

inline Raised Catch(const std::function<void()>& f) {
  Raised r;
  try {
    f();
  } catch (const EvxBaseException& e) {
    r.raised = true;
    r.code = e.GetErrorCode();
    r.cls = e.ClassName();
    r.message = e.what();
    r.raw = e.GetRawMessage();
  }
  return r;
}

// Expects `f` to raise `code` with the raw message `raw` (when given).
#define EXPECT_RAISES(f, expCode, expRaw)                      \
  do {                                                         \
    ::vxtest::Raised r_ = ::vxtest::Catch(f);                  \
    EXPECT_TRUE(r_.raised) << "nothing raised";                \
    EXPECT_EQ(r_.code, expCode) << r_.message;                 \
    if (std::string(expRaw).size()) {                          \
      EXPECT_EQ(r_.raw, expRaw) << r_.message;                 \
    }                                                          \
  } while (0)

inline std::unique_ptr<TvxDataDictionary> NewDictionary() {
  vxDictionaryStartup();
  return std::make_unique<TvxDataDictionary>();
}

inline TvxFieldsDescriptor& Fields(TvxBaseTableDescriptor& t) { return *t.GetFieldsDescriptor(); }

}  // namespace vxtest
