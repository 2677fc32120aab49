// Helpers of the parked-table and parked-file tests: a table of (ID,
// Amount) rows, Amount = ID * 10, with a unique index "ByID" on ID (fields
// 0 and 1; a test's dictionary may add more after them), opened, filled and
// read back through a database's cursors; a background task waited for.
#pragma once
#include <gtest/gtest.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "server_test_util.h"
#include "vxsdDataDictionary.h"
#include "vxsdKeyEngineBase.h"
#include "vxsrServerDatabase.h"

namespace vxtest::amounts {

constexpr int kID = 0, kAmount = 1;
using TRows = std::vector<std::pair<int32_t, int32_t>>;

// "T": ID and Amount, a unique index on ID; with `pad` > 0 a text field
// "Pad" of that size after them, so fewer rows fill a block.
inline std::unique_ptr<TvxDataDictionary> Dictionary(int32_t pad = 0) {
  auto d = std::make_unique<TvxDataDictionary>();
  TvxFieldsDescriptor& f = *d->GetFieldsDescriptor();
  f.AddField("ID", "", vxtInt32, 0, 0, false);
  f.AddField("Amount", "", vxtInt32, 0, 0, false);
  if (pad > 0) f.AddField("Pad", "", vxtNullString, pad, 0, false);
  static_cast<TvxCompKeyDescriptor*>(
      d->GetIndicesDescriptor()->AddIndex("ByID", 0, nullptr, nullptr, "", vxDupNone)->GetKeyDescriptor())
      ->AddKeyField(kID);
  return d;
}

inline TvxAbstractCursor* Open(TvxServerDatabase* db, const std::string& table, const std::string& password = {},
                               int32_t expect = 0, TvxServerOpenMode mode = TvxServerOpenMode::ReadWrite) {
  TvxAbstractCursor* c = nullptr;
  EXPECT_EQ(db->OpenTable(c, table, password, mode, TvxServerShareMode::Shared, kFarTimeout, false), expect)
      << PendingText();
  return c;
}

// Inserts rows first..last in one transaction.
inline void Fill(TvxServerDatabase* db, const std::string& table, int32_t first, int32_t last,
                 const std::string& password = {}) {
  TvxAbstractCursor* c = Open(db, table, password);
  ASSERT_NE(c, nullptr);
  TvxFieldsDescriptor* f = c->GetTableDescriptor()->GetFieldsDescriptor();
  std::vector<uint8_t> rec(static_cast<size_t>(f->GetRecordLength()));
  ASSERT_EQ(db->StartTransaction(false, false), 0);
  for (int32_t id = first; id <= last; ++id) {
    f->InitRecord(rec.data());
    f->SetRecordFieldAsVariant(rec.data(), kID, TvxVariant(id));
    f->SetRecordFieldAsVariant(rec.data(), kAmount, TvxVariant(id * 10));
    ASSERT_EQ(c->RecordInsert(0, rec.data()), 0) << PendingText();
  }
  ASSERT_EQ(db->Commit(), 0);
  TvxAbstractServerObject::Free(c);
}

// Every row by ID, and the table's field count; the cursor is closed again.
inline TRows Rows(TvxServerDatabase* db, const std::string& table, const std::string& password = {},
                  TvxServerOpenMode mode = TvxServerOpenMode::ReadWrite, int32_t* fields = nullptr) {
  TRows rows;
  TvxAbstractCursor* c = Open(db, table, password, 0, mode);
  if (!c) return rows;
  EXPECT_EQ(c->SwitchToIndex("ByID", -1, false), 0);
  TvxFieldsDescriptor* f = c->GetTableDescriptor()->GetFieldsDescriptor();
  if (fields) *fields = f->Count();
  std::vector<uint8_t> rec(static_cast<size_t>(f->GetRecordLength()));
  c->SetToBegin();
  while (c->RecordGetNext(0, rec.data()) == 0) {
    TvxVariant id, amount;
    f->GetFieldAsVariant(rec.data(), kID, id);
    f->GetFieldAsVariant(rec.data(), kAmount, amount);
    rows.emplace_back(static_cast<int32_t>(id.AsInt64()), static_cast<int32_t>(amount.AsInt64()));
  }
  TvxAbstractServerObject::Free(c);
  return rows;
}

inline TRows Expected(int32_t first, int32_t last) {
  TRows rows;
  for (int32_t id = first; id <= last; ++id) rows.emplace_back(id, id * 10);
  return rows;
}

// Waits for a background task (at most kFarWait) and frees it: its result,
// or -1 when it did not finish.
inline int32_t Finish(TvxAbstractTaskInfo* task) {
  bool finished = false;
  TvxTaskStatus status;
  vxtest::WaitUntil([&] { return task->GetStatus(finished, status) != 0 || finished; });
  task->Free();
  return finished ? status.Result : -1;
}

}  // namespace vxtest::amounts
