// The statement log of the SQL engine: one row per execution, added when it
// starts and completed when it ends, in a table of its own database.
#include <cstring>

#include "vxllWideStrings.h"
#include "vxsdDataDictionary.h"
#include "vxsqlEngine.h"
#include "vxsrServerEngine.h"
#include "vxsrServerSession.h"
#include "vxsrSystemStorage.h"
#include "vxsrTimeoutHandling.h"

namespace {

constexpr uint32_t kLogTimeout = 10000;
constexpr int32_t kLogClientVersion = 206;

double Now() { return TvxStateComponent::vxNowHook(); }

// The definition of the log table (fields in their order).
void BuildLogDictionary(TvxDataDictionary& dict) {
  TvxFieldsDescriptor* f = dict.GetFieldsDescriptor();
  f->AddField("LogID", "", vxtAutoInc, 10, 0, true);
  f->AddField("Finished", "", vxtBoolean, 0, 0, true);
  f->AddField("StartTime", "", vxtDateTime, 0, 0, true);
  f->AddField("EndTime", "", vxtDateTime, 0, 0, false);
  f->AddField("AliasName", "", vxtWideString, 100, 0, true);
  f->AddField("UserName", "", vxtWideString, 100, 0, false);
  f->AddField("Timeout", "", vxtWord32, 10, 0, false);
  f->AddField("ErrorCode", "", vxtInt32, 0, 0, false);
  f->AddField("ErrorString", "", vxtBlobMemo, 0, 0, false);
  f->AddField("Query", "", vxtBlobMemo, 0, 0, false);
}

}  // namespace

void TvxSqlEngine::seReleaseLog() {
  TvxPadlockGuard guard(padlock_);  // Q1
  logCursor_.reset();
  if (logDatabase_) {
    TvxAbstractServerObject::Free(logDatabase_);
    logDatabase_ = nullptr;
  }
  if (logSession_) {
    TvxAbstractServerObject::Free(logSession_);
    logSession_ = nullptr;
  }
  logBookmarkSize_ = 0;
}

std::vector<uint8_t> TvxSqlEngine::seLogStart(TvxSqlStatement* statement) {
  std::vector<uint8_t> bookmark;
  const uint32_t remaining = vxRemainingTime();
  TvxPadlockGuard guard(padlock_);  // Q1
  try {
    auto* db = statement->GetServerDatabase();
    auto* session = db ? db->GetServerSession() : nullptr;
    if (!session) return bookmark;
    if (!logSession_) {
      logCursor_.reset();
      if (logDatabase_) TvxAbstractServerObject::Free(logDatabase_);
      logDatabase_ = nullptr;
      logSession_ = vxNewServerObject<TvxServerSession>(session->GetServerEngine(), std::string(), std::string(),
                                                        std::string(), kLogTimeout, kLogClientVersion);
    }
    if (!logDatabase_) {
      logCursor_.reset();
      TvxAbstractDatabase* opened = nullptr;
      if (logSession_->DatabaseOpen(opened, "Path", StmtLogPathName, nullptr, TvxServerOpenMode::ReadWrite,
                                    TvxServerShareMode::Shared, kLogTimeout) != 0 ||
          !opened)
        return bookmark;
      logDatabase_ = opened;
      bool exists = false;
      if (logDatabase_->TableExists(StmtLogTableName, std::string(), exists, false) != 0) return bookmark;
      if (!exists) {
        TvxDataDictionary dict;
        BuildLogDictionary(dict);
        if (logDatabase_->CreateTable(false, StmtLogTableName, std::string(), &dict, 0, false) != 0)
          return bookmark;
      }
    }
    if (!logCursor_) {
      TvxAbstractCursor* cursor = nullptr;
      if (logDatabase_->OpenTable(cursor, StmtLogTableName, std::string(), TvxServerOpenMode::ReadWrite,
                                  TvxServerShareMode::Shared, kLogTimeout, false) != 0 ||
          !cursor)
        return bookmark;
      logCursor_ = std::make_unique<TvxsdCursorWrapper>(cursor);
      TvxDataDictionary* dict = cursor->GetDataDictionary();
      logBookmarkSize_ = dict ? dict->GetBookmarkSize(0) : 0;
    }
    try {
      logCursor_->Insert();
      logCursor_->SetFieldAsVariant("AliasName", TvxVariant(vxStringToWideString(db->GetAliasName())));
      logCursor_->SetFieldAsVariant("UserName", TvxVariant(vxStringToWideString(session->GetUserName())));
      logCursor_->SetFieldAsVariant("Finished", TvxVariant(false));
      logCursor_->SetFieldAsVariant("StartTime", TvxVariant::Date(Now()));
      logCursor_->SetFieldAsVariant("Timeout", TvxVariant(static_cast<int64_t>(remaining)));
      logCursor_->SetFieldAsString("Query", vxWideStringToString(statement->GetQueryText()));
      logCursor_->Post();
      if (logBookmarkSize_ > 0) {
        bookmark.assign(static_cast<std::size_t>(logBookmarkSize_), 0);
        if (logCursor_->GetCursor()->GetBookmark(bookmark.data(), logBookmarkSize_) != 0) bookmark.clear();
      }
    } catch (...) {
      try {
        logCursor_->Cancel();
      } catch (...) {
      }
    }
  } catch (...) {
    // Nothing in the log affects the logged statement.
  }
  return bookmark;
}

void TvxSqlEngine::seLogFinish(std::vector<uint8_t>& bookmark, const std::string& errorText, int32_t errorCode) {
  TvxPadlockGuard guard(padlock_);  // Q1
  if (logCursor_ && !bookmark.empty()) {
    try {
      if (logCursor_->GetCursor()->SetToBookmark(bookmark.data(), static_cast<int32_t>(bookmark.size())) == 0) {
        try {
          logCursor_->Edit();
          logCursor_->SetFieldAsVariant("Finished", TvxVariant(true));
          logCursor_->SetFieldAsVariant("EndTime", TvxVariant::Date(Now()));
          logCursor_->SetFieldAsVariant("ErrorCode", TvxVariant(static_cast<int64_t>(errorCode)));
          logCursor_->SetFieldAsString("ErrorString", errorText);
          logCursor_->Post();
        } catch (...) {
          try {
            logCursor_->Cancel();
          } catch (...) {
          }
        }
      }
    } catch (...) {
    }
  }
  bookmark.clear();
}
