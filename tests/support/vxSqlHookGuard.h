// Keeps the SQL engine's process-wide hooks (the class references, the
// function lookup, the condition parser and the system tables' services)
// as they are when the guard is made and puts them back when it goes, so
// a test that installs stand-ins leaves the next test of the same program
// the hooks the layers' start-ups filled in.
#pragma once
#include <gtest/gtest.h>

#include <memory>

#include "vxsqlBase.h"
#include "vxsqlBaseFieldRef.h"
#include "vxsqlDicTables.h"
#include "vxsqlProxies.h"

class TvxSqlHookGuard {
 public:
  TvxSqlHookGuard()
      : refs_(vxSqlClassRefs),
        lookup_(vxSqlGetFunctionLookup()),
        parser_(vxSqlGetConditionParser()),
        services_(vxSqlSystemTableServices) {}
  ~TvxSqlHookGuard() {
    vxSqlClassRefs = refs_;
    vxSqlSetFunctionLookup(lookup_);
    vxSqlSetConditionParser(parser_);
    vxSqlSystemTableServices = services_;
  }
  TvxSqlHookGuard(const TvxSqlHookGuard&) = delete;
  TvxSqlHookGuard& operator=(const TvxSqlHookGuard&) = delete;

 private:
  TvxSqlClassRefs refs_;
  TvxSqlFunctionLookup lookup_;
  TvxSqlConditionParser parser_;
  TvxSqlSystemTableServices services_;
};

// Guards the hooks from the first call in a test until that test has
// ended (after its fixture's teardown and destruction). Call it after the
// layers' start-ups and before installing stand-ins.
inline void vxSqlGuardHooksForThisTest() {
  struct TListener : ::testing::EmptyTestEventListener {
    std::unique_ptr<TvxSqlHookGuard> Guard;
    void OnTestEnd(const ::testing::TestInfo&) override { Guard.reset(); }
  };
  static TListener* const listener = [] {
    auto* l = new TListener;  // the listener list owns it
    ::testing::UnitTest::GetInstance()->listeners().Append(l);
    return l;
  }();
  if (!listener->Guard) listener->Guard = std::make_unique<TvxSqlHookGuard>();
}
