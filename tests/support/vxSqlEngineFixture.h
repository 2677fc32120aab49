// The server fixture with the SQL engine attached: the SQL layers started
// with the real class references (tests of the lower layers in the same
// program put stand-ins there), the engine set on the server engine, a
// session opened and a database folder ready. The SQL test programs' text
// fixtures derive from it.
#pragma once
#include <gtest/gtest.h>

#include <memory>

#include "../server/server_test_util.h"
#include "vxsqlDataManip.h"
#include "vxsqlEngine.h"
#include "vxsqlFrontStartup.h"
#include "vxsqlPSM.h"
#include "vxsqlTableExp.h"
#include "vxSqlTestEngine.h"

namespace vxtest {

class SqlEngineFixture : public ServerFixture {
 protected:
  void SetUp() override {
    StartSqlEngine();
    ServerFixture::SetUp();
    engine_->Close();
    sql_ = std::make_unique<TvxSqlEngine>();
    engine_->seSetSqlEngine(sql_.get());
    engine_->Open();
    TvxAbstractSession* s = nullptr;
    ASSERT_EQ(engine_->SessionOpen(s, "user", "", "test", kFarTimeout), 0);
    session_ = static_cast<TvxServerSession*>(s);
    Folder();
    ASSERT_NE(database_, nullptr);
  }
  void TearDown() override {
    if (engine_) engine_->Close();
    if (engine_) engine_->seSetSqlEngine(nullptr);
    sql_.reset();
    ServerFixture::TearDown();
  }

  // The same database opened by a second session; the caller frees both.
  TvxAbstractDatabase* OpenInOtherSession(TvxAbstractSession*& other) {
    other = nullptr;
    TvxAbstractDatabase* db = nullptr;
    EXPECT_EQ(engine_->SessionOpen(other, "other", "", "test", kFarTimeout), 0);
    if (other) {
      EXPECT_EQ(other->DatabaseOpen(db, "Path", tmp_.Path(), nullptr, TvxServerOpenMode::ReadWrite,
                                    TvxServerShareMode::Shared, kFarTimeout),
                0);
    }
    return db;
  }

  std::unique_ptr<TvxSqlEngine> sql_;
};

}  // namespace vxtest
