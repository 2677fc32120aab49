// Test support of the SQL text tests: an engine with the SQL engine, a
// database, scripts run through statements, and a restart of the engine.
#pragma once
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "../server/server_test_util.h"
#include "vxllStreams.h"
#include "vxsdDataDictionary.h"
#include "vxsqlEngine.h"
#include "vxsqlFrontStartup.h"
#include "vxsqlPSM.h"
#include "vxsqlViews.h"

namespace sqltext {

// A server engine with the SQL engine attached, over a temporary directory,
// and scripts run through statements of its database.
class ScriptFixture : public vxtest::ServerFixture {
 protected:
  void SetUp() override {
    vxSqlFrontStartup();
    // The statement layer's CREATE classes, which other tests of this
    // program replace with stand-ins.
    vxSqlClassRefs.CreateRoutine[0] = &TvxSqlCREATEFUNC::ClassInfo();
    vxSqlClassRefs.CreateRoutine[1] = &TvxSqlCREATEPROC::ClassInfo();
    vxSqlClassRefs.CreateRoutine[2] = &TvxSqlCREATETRIGGER::ClassInfo();
    vxSqlClassRefs.CreateRoutine[3] = &TvxSqlCREATEVIEW::ClassInfo();
    vxtest::ServerFixture::SetUp();
    Start(false);
  }
  void TearDown() override {
    Stop();
    vxtest::ServerFixture::TearDown();
  }
  // A server engine with the SQL engine over the fixture's directory.
  void Start(bool fresh) {
    if (fresh) {
      engine_ = std::make_unique<TvxServerEngine>();
      engine_->SetMaxRAM(16);
      engine_->SetTempStoreSize(0);
      engine_->SetTempStorePath(tmp_.Path());
    } else {
      engine_->Close();
    }
    sql_ = std::make_unique<TvxSqlEngine>();
    engine_->seSetSqlEngine(sql_.get());
    engine_->Open();
    TvxAbstractSession* s = nullptr;
    ASSERT_EQ(engine_->SessionOpen(s, "user", "", "test", vxtest::kFarTimeout), 0);
    session_ = static_cast<TvxServerSession*>(s);
    folder_ = nullptr;
    Folder();
  }
  void Stop() {
    if (engine_) engine_->Close();
    if (engine_) engine_->seSetSqlEngine(nullptr);
    sql_.reset();
  }
  // Everything closed and opened again: what is read now comes from the files.
  void Restart() {
    Stop();
    engine_.reset();
    Start(true);
  }
  // Runs a script; answers its code, the message in `message`.
  int32_t Exec(const std::u16string& text, std::string* message = nullptr) {
    TvxAbstractStatement* st = nullptr;
    EXPECT_EQ(database_->StatementAlloc(st, 0), 0);
    TvxMemoryStream prep, reply;
    TvxAbstractCursor* cursor = nullptr;
    EvxBaseException::StorePendingError(0, "");
    int32_t r = st->Prepare(TvxPrepareMode::Sql, text, &prep);
    if (r == 0) r = st->Execute(cursor, TvxServerOpenMode::ReadOnly, &reply);
    if (message) *message = vxtest::PendingText();
    if (cursor) cursor->Free();
    st->Free();
    return r;
  }
  void Ok(const std::u16string& text) { ASSERT_EQ(Exec(text), 0) << vxtest::PendingText(); }
  // The message of a script that fails (empty when it succeeds).
  std::string Refused(const std::u16string& text) {
    std::string message;
    if (Exec(text, &message) == 0) return std::string();
    return message.empty() ? "?" : message;
  }
  uint32_t Count(const std::u16string& query) {
    TvxAbstractStatement* st = nullptr;
    EXPECT_EQ(database_->StatementAlloc(st, 0), 0);
    TvxMemoryStream prep, reply;
    TvxAbstractCursor* cursor = nullptr;
    uint32_t count = 0;
    EXPECT_EQ(st->Prepare(TvxPrepareMode::Sql, query, &prep), 0) << vxtest::PendingText();
    EXPECT_EQ(st->Execute(cursor, TvxServerOpenMode::ReadOnly, &reply), 0) << vxtest::PendingText();
    if (cursor) {
      EXPECT_EQ(cursor->GetRecordCount(count), 0);
      cursor->Free();
    }
    st->Free();
    return count;
  }
  std::unique_ptr<TvxDataDictionary> Dictionary(const std::string& table) {
    auto d = std::make_unique<TvxDataDictionary>();
    EXPECT_EQ(database_->sdbGetDataDictionary(table, "", d.get()), 0) << vxtest::PendingText();
    return d;
  }
  TvxIndexDescriptor* Index(TvxDataDictionary* d, const std::string& name) {
    TvxMainIndicesDescriptor* ix = d->GetIndicesDescriptor();
    return ix ? ix->GetIndexDescriptorByName(name) : nullptr;
  }
  std::string DefaultIndex(const std::string& table) {
    auto d = Dictionary(table);
    TvxMainIndicesDescriptor* ix = d->GetIndicesDescriptor();
    const int n = ix ? ix->GetDefaultIndex() : -1;
    return n >= 0 && n < ix->Count() ? ix->GetIndex(n)->GetName() : std::string();
  }
  static bool StartsWith(const std::string& text, const std::string& head) { return text.rfind(head, 0) == 0; }

  std::unique_ptr<TvxSqlEngine> sql_;
};

}  // namespace sqltext
