// Helpers of the tests that drive the SQL engine by text: a server
// database with the SQL engine attached, scripts run through statements
// and result cursors read back as rows of text.
#pragma once
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "vxSqlEngineFixture.h"
#include "vxllStreams.h"
#include "vxllWideStrings.h"
#include "vxsqlEngine.h"
#include "vxsqlFrontStartup.h"
#include "vxsqlDataManip.h"
#include "vxsqlPSM.h"
#include "vxsqlTableExp.h"

namespace sqltext {

// The outcome of one script: its code, the error text, the result cursor
// (owned) and the live flag of the reply.
struct TRun {
  int32_t Code = 0;
  std::string Error;
  TvxAbstractCursor* Cursor = nullptr;
  bool Live = false;
  std::vector<std::string> Log;  // the script's log lines (#L+, #V+)
  TRun() = default;
  TRun(const TRun&) = delete;
  TRun(TRun&& o) noexcept
      : Code(o.Code), Error(std::move(o.Error)), Cursor(o.Cursor), Live(o.Live), Log(std::move(o.Log)) {
    o.Cursor = nullptr;
  }
  ~TRun() {
    if (Cursor) Cursor->Free();
  }
};

// Values of a cursor's visible fields joined by "," (Null as "-").
inline std::string RowText(TvxAbstractCursor* c, const std::vector<uint8_t>& record) {
  TvxDataDictionary* d = c->GetDataDictionary();
  std::string row;
  for (int32_t i = 0; i < d->GetFieldsDescriptor()->Count(); ++i) {
    if (d->GetFieldsDescriptor()->GetField(i)->GetHidden()) continue;
    TvxVariant v;
    c->GetFieldAsVariant(record.data(), i, v);
    if (!row.empty()) row += ",";
    row += v.IsNull() ? "-" : v.AsString();
  }
  return row;
}

// Every row of a cursor in its order.
inline std::vector<std::string> Rows(TvxAbstractCursor* c) {
  std::vector<std::string> out;
  if (!c) return out;
  std::vector<uint8_t> record(static_cast<size_t>(c->GetDataDictionary()->GetFieldsDescriptor()->GetRecordLength()));
  EXPECT_EQ(c->SetToBegin(), 0);
  while (c->RecordGetNext(0, record.data()) == 0) out.push_back(RowText(c, record));
  return out;
}

// The log lines of a successful Execute's `reply` that answered `cursor`
// for a session of `clientVersion`; the reply's live flag in `live` when
// asked for.
inline std::vector<std::string> ReplyLog(TvxMemoryStream& reply, TvxAbstractCursor* cursor, int32_t clientVersion,
                                         bool* live = nullptr) {
  // The live byte follows the cursor handle and the dictionary.
  TvxMemoryStream dict;
  vxWriteDictionaryToStream(*cursor->GetDataDictionary(), &dict, clientVersion);
  uint8_t l = 0;
  reply.SetPosition(4 + dict.GetSize());
  EXPECT_EQ(reply.Read(&l, 1), 1);
  if (live) *live = l != 0;
  // Then the index (newer clients), the rows affected and the log.
  auto i32 = [&] {
    int32_t v = 0;
    EXPECT_EQ(reply.Read(&v, 4), 4);
    return v;
  };
  if (clientVersion >= 20000) i32();
  i32();
  std::vector<std::string> log;
  for (int32_t n = i32(); n > 0; --n) {
    std::string line(static_cast<size_t>(std::max(i32(), 0)), '\0');
    if (!line.empty()) {
      EXPECT_EQ(reply.Read(line.data(), static_cast<int32_t>(line.size())), static_cast<int32_t>(line.size()));
    }
    log.push_back(line);
  }
  return log;
}

class SqlTextFixture : public vxtest::SqlEngineFixture {
 protected:
  // Runs `text`; `live` asks for a live result.
  TRun Run(const std::string& text, bool live = false) {
    TRun r;
    TvxAbstractStatement* st = nullptr;
    EXPECT_EQ(database_->StatementAlloc(st, 0), 0);
    TvxMemoryStream prep, reply;
    r.Code = st->Prepare(TvxPrepareMode::Sql, vxStringToWideString(text), &prep);
    if (r.Code == 0)
      r.Code = st->Execute(r.Cursor, live ? TvxServerOpenMode::ReadWrite : TvxServerOpenMode::ReadOnly, &reply);
    if (r.Code != 0) r.Error = vxtest::PendingText();
    if (r.Code == 0 && r.Cursor)
      r.Log = ReplyLog(reply, r.Cursor, session_ ? session_->GetClientVersion() : 0, &r.Live);
    st->Free();
    return r;
  }
  // Runs `text` and expects success.
  void Exec(const std::string& text) {
    TRun r = Run(text);
    ASSERT_EQ(r.Code, 0) << text << ": " << r.Error;
  }
  // The rows of a query (copied or live as asked).
  std::vector<std::string> Query(const std::string& text, bool live = false) {
    TRun r = Run(text, live);
    EXPECT_EQ(r.Code, 0) << text << ": " << r.Error;
    return Rows(r.Cursor);
  }
  // The error text of a script expected to fail.
  std::string Fails(const std::string& text) {
    TRun r = Run(text);
    EXPECT_NE(r.Code, 0) << text;
    return r.Error;
  }
  // Runs `text` on `db` (another session's); the code, and the result in
  // `cursor` (nil without one; the caller frees it).
  static int32_t RunOn(TvxAbstractDatabase* db, const std::string& text, TvxAbstractCursor*& cursor) {
    cursor = nullptr;
    TvxAbstractStatement* st = nullptr;
    int32_t r = db->StatementAlloc(st, 0);
    if (r != 0) return r;
    TvxMemoryStream prep, reply;
    r = st->Prepare(TvxPrepareMode::Sql, vxStringToWideString(text), &prep);
    if (r == 0) r = st->Execute(cursor, TvxServerOpenMode::ReadOnly, &reply);
    st->Free();
    return r;
  }
  // The same, freeing what it makes; the code.
  static int32_t RunOn(TvxAbstractDatabase* db, const std::string& text) {
    TvxAbstractCursor* cursor = nullptr;
    const int32_t r = RunOn(db, text, cursor);
    if (cursor) cursor->Free();
    return r;
  }
};

}  // namespace sqltext
