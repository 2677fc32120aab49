// A server engine with the SQL engine over one folder, for the tests and
// fuzz targets that run SQL text, stop the engine and open the folder again
// (durability, allocation failures, generated scripts), and the structure
// check of a table they run after each step.
//
// - Start opens the folder (recovering its journals when it lies on the
//   fault-injecting file system), Stop closes everything, ignoring the errors
//   of a crashed file system.
// - Exec/Query run SQL text through a statement of the database.
// - CheckTable runs CheckTableStructure (vxTableStructureCheck.h) on a
//   table of the folder.
// No GoogleTest here: the fuzz targets use it too.
#pragma once
#include <memory>
#include <string>
#include <vector>

#include "vxllExceptions.h"
#include "vxllStreams.h"
#include "vxllWideStrings.h"
#include "vxseHeaderAccess.h"
#include "vxseIndexEngineStaticKeyBstarTree.h"
#include "vxsqlDataManip.h"
#include "vxsqlEngine.h"
#include "vxsqlFrontStartup.h"
#include "vxsqlPSM.h"
#include "vxsqlTableExp.h"
#include "vxsrBlockAccess.h"
#include "vxsrServerDatabase.h"
#include "vxsrServerEngine.h"
#include "vxsrServerFolder.h"
#include "vxsrServerSession.h"
#include "vxsrServerStartup.h"
#include "vxsrServerTable.h"
#include "vxsrServerTableCursor.h"
#include "vxTableStructureCheck.h"
#include "vxTestTimeouts.h"

namespace vxtest {

// Starts the SQL engine's layers and puts the real classes into the class
// references (tests of lower layers in the same program put stand-ins there).
inline void StartSqlEngine() {
  vxSqlFrontStartup();
  vxSqlClassRefs.Select = &TvxSqlSELECT::ClassInfo();
  vxSqlClassRefs.BeginTransaction = &TvxSqlBeginTransaction::ClassInfo();
  vxSqlClassRefs.CommitTransaction = &TvxSqlCommitTransaction::ClassInfo();
  vxSqlClassRefs.CreateRoutine[0] = &TvxSqlCREATEFUNC::ClassInfo();
  vxSqlClassRefs.CreateRoutine[1] = &TvxSqlCREATEPROC::ClassInfo();
}

// `length` letters a..z from a seed: long texts for CLOB values.
inline std::string Letters(int64_t seed, size_t length) {
  std::string s;
  for (size_t i = 0; i < length; ++i) s += static_cast<char>('a' + (seed * 7 + static_cast<int64_t>(i)) % 26);
  return s;
}

// See the file's opening comment.
class TSqlTestEngine {
 public:
  TSqlTestEngine() = default;
  TSqlTestEngine(const TSqlTestEngine&) = delete;
  TSqlTestEngine& operator=(const TSqlTestEngine&) = delete;
  ~TSqlTestEngine() { Stop(); }

  // onFaultFs: the folder lies on the fault-injecting file system (the
  // session's database open looks for directories on the real disk).
  // Answers "" when the database is open, else what failed.
  std::string Start(const std::string& folder, const std::string& temp, bool onFaultFs) {
    StartSqlEngine();
    vxServerStartup();
    engine_ = std::make_unique<TvxServerEngine>();
    engine_->SetMaxRAM(16);
    engine_->SetTempStoreSize(0);
    engine_->SetTempStorePath(temp);
    sql_ = std::make_unique<TvxSqlEngine>();
    engine_->seSetSqlEngine(sql_.get());
    engine_->Open();
    TvxAbstractSession* s = nullptr;
    if (int32_t r = engine_->SessionOpen(s, "user", "", "test", kFarTimeout)) return "session " + std::to_string(r);
    auto* session = static_cast<TvxServerSession*>(s);
    TvxAbstractDatabase* db = nullptr;
    if (onFaultFs) {
      TvxServerFolder* f = nullptr;
      {
        TvxPadlockGuard g(engine_->GetFolderLock());
        f = vxNewServerObject<TvxServerFolder>(engine_.get(), folder);
      }
      if (int32_t r = f->sfRecoverJournals("test")) return "recovery " + std::to_string(r);
      TvxPadlockGuard g(engine_->GetFolderLock());  // the open step's caller holds it
      if (int32_t r = session->ssDatabaseOpen(db, "test", kFarTimeout, false, TvxServerShareMode::Shared,
                                              TvxServerOpenMode::ReadWrite, f, nullptr))
        return "open " + std::to_string(r) + " " + PendingErrorText();
    } else if (int32_t r = session->DatabaseOpen(db, "Path", folder, nullptr, TvxServerOpenMode::ReadWrite,
                                                 TvxServerShareMode::Shared, kFarTimeout)) {
      return "open " + std::to_string(r) + " " + PendingErrorText();
    }
    database_ = static_cast<TvxServerDatabase*>(db);
    return "";
  }
  // Errors of a crashed file system are ignored.
  void Stop() {
    if (!engine_) return;
    try {
      engine_->Close();
      engine_->seSetSqlEngine(nullptr);
    } catch (...) {
    }
    engine_.reset();
    sql_.reset();
    database_ = nullptr;
  }

  int32_t Exec(const std::string& text) {
    std::vector<std::vector<std::string>> none;
    return Query(text, none);
  }
  // Runs `text`; the rows of its result as text (Null as "-").
  int32_t Query(const std::string& text, std::vector<std::vector<std::string>>& rows) {
    rows.clear();
    TvxAbstractStatement* st = nullptr;
    if (int32_t r = database_->StatementAlloc(st, 0)) return r;
    TvxMemoryStream prep, reply;
    TvxAbstractCursor* c = nullptr;
    int32_t r = st->Prepare(TvxPrepareMode::Sql, vxStringToWideString(text), &prep);
    if (r == 0) r = st->Execute(c, TvxServerOpenMode::ReadOnly, &reply);
    if (r == 0 && c) {
      TvxFieldsDescriptor* fields = c->GetDataDictionary()->GetFieldsDescriptor();
      std::vector<uint8_t> record(static_cast<size_t>(fields->GetRecordLength()));
      r = c->SetToBegin();
      int32_t next = 0;
      while (r == 0 && (next = c->RecordGetNext(0, record.data())) == 0) {
        std::vector<std::string>& row = rows.emplace_back();
        for (int32_t i = 0; i < fields->Count(); ++i) {
          if (fields->GetField(i)->GetHidden()) continue;
          TvxVariant v;
          c->GetFieldAsVariant(record.data(), i, v);
          row.push_back(v.IsNull() ? "-" : v.IsByteArray() ? Hex(v.RawBytes()) : v.AsString());
        }
      }
      if (r == 0 && next != vxec::RecordAtEnd) r = next;
    }
    if (c) c->Free();
    st->Free();
    return r;
  }

  static std::string Hex(const std::vector<uint8_t>& bytes) {
    static const char digits[] = "0123456789ABCDEF";
    std::string s = "X'";
    for (uint8_t b : bytes) s += {digits[b >> 4], digits[b & 15]};
    return s + "'";
  }

  // Transactions open in the database's context (0: none; -1: no context
  // or no answer).
  int32_t TransactionLevel() const {
    TvxAbstractTransContext* context = database_ ? database_->GetTransContext() : nullptr;
    int32_t level = -1;
    if (!context) return -1;
    const int32_t r = context->GetTransactionLevel(level);
    return r == vxec::NoUserTransaction ? 0 : r == 0 ? level + 1 : -1;
  }

  std::string CheckTable(const std::string& table) {
    return CheckTableStructure(engine_.get(), database_, table);
  }

  TvxServerEngine* GetEngine() const { return engine_.get(); }
  TvxServerDatabase* GetDatabase() const { return database_; }

 private:
  std::unique_ptr<TvxServerEngine> engine_;
  std::unique_ptr<TvxSqlEngine> sql_;
  TvxServerDatabase* database_ = nullptr;
};

}  // namespace vxtest
