// Helpers of the system-table tests: a server database with the SQL engine
// attached, scripts run through a statement of that engine, and the rows of
// a query read back as text.
#pragma once
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "vxSqlEngineFixture.h"
#include "vxllStreams.h"
#include "vxllWideStrings.h"
#include "vxsqlEngine.h"
#include "vxsqlFrontStartup.h"
#include "vxsqlProxies.h"
#include "vxsqlProxiesTable.h"
#include "vxsrServerBaseCursor.h"
#include "vxsqlDataManip.h"
#include "vxsqlDicTables.h"
#include "vxsqlTableExp.h"

namespace systest {

class SqlFixture : public vxtest::SqlEngineFixture {
 protected:
  // Runs a script; "" on success, else the code and the error text.
  std::string Exec(const std::string& text) {
    TvxAbstractCursor* cursor = nullptr;
    std::string error;
    const int32_t r = Run(text, cursor, error);
    if (cursor) cursor->Free();
    return r == 0 ? std::string() : std::to_string(r) + " " + error;
  }
  // The code of a failing script (0 when it succeeds).
  int32_t Code(const std::string& text) {
    TvxAbstractCursor* cursor = nullptr;
    std::string error;
    const int32_t r = Run(text, cursor, error);
    if (cursor) cursor->Free();
    return r;
  }
  // The rows of a query: values joined by "|" (Null as "-"), in result order.
  std::vector<std::string> Rows(const std::string& text) {
    TvxAbstractCursor* cursor = nullptr;
    std::string error;
    const int32_t r = Run(text, cursor, error);
    EXPECT_EQ(r, 0) << text << ": " << error;
    std::vector<std::string> out;
    if (r != 0 || !cursor) return out;
    auto* server = dynamic_cast<TvxServerBaseCursor*>(cursor);
    EXPECT_NE(server, nullptr);
    if (!server) {
      cursor->Free();
      return out;
    }
    TvxSqlTableProxy result(nullptr, "", "", server, Proxy());
    columns_.clear();
    for (int32_t i = 0; i < result.stpGetFieldCount(); ++i) columns_.push_back(result.stpGetField(i)->sfpGetName());
    for (bool ok = result.First(); ok; ok = result.Next()) {
      std::string row;
      for (int32_t i = 0; i < result.stpGetFieldCount(); ++i) {
        TvxVariant v;
        result.stpGetField(i)->GetValue(nullptr, v);
        if (i) row += "|";
        row += v.IsNull() ? "-" : v.AsString();
      }
      out.push_back(row);
    }
    return out;
  }
  TvxSqlDatabaseProxy* Proxy() { return GetSqlDatabaseProxy(Target(), 2048, 0); }
  TvxServerDatabase* Target() const { return target_ ? target_ : database_; }

  TvxServerDatabase* target_ = nullptr;  // the database scripts run in (nil: database_)
  std::vector<std::string> columns_;  // of the last Rows

 private:
  int32_t Run(const std::string& text, TvxAbstractCursor*& cursor, std::string& error) {
    TvxAbstractStatement* st = nullptr;
    EXPECT_EQ(Target()->StatementAlloc(st, 0), 0);
    TvxMemoryStream prep;
    int32_t r = st->Prepare(TvxPrepareMode::Sql, vxStringToWideString(text), &prep);
    TvxMemoryStream reply;
    if (r == 0) r = st->Execute(cursor, TvxServerOpenMode::ReadOnly, &reply);
    if (r != 0) error = vxtest::PendingText();
    EvxBaseException::StorePendingError(0, "");
    st->Free();
    return r;
  }
};

}  // namespace systest
