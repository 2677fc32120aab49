// A stand-in server cursor over records in memory for the server tests:
// every own operation is recorded and answers as the test sets it.
#pragma once
#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "vxsdBookmarkHandling.h"
#include "vxsrBytes.h"
#include "vxsrServerBaseCursor.h"
#include "vxTestTimeouts.h"

namespace vxtest {

// A cursor over records in memory: field 0 "ID" (Int32), field 1 "Data"
// (BLOB). Every own operation records its name and answers `Answer`, or
// raises EvxServerException `Raise` when that is set.
class TStubCursor : public TvxServerBaseCursor {
  VX_CLASS_INFO(TStubCursor, TvxServerBaseCursor)
 public:
  TStubCursor(TvxAbstractDatabase* db, TvxServerOpenMode openMode, int32_t version = 3)
      : TvxServerBaseCursor(db, kFarTimeout, openMode) {
    dict_.GetFieldsDescriptor()->AddField("ID", "", vxtInt32, 0, 0, false);
    dict_.GetFieldsDescriptor()->AddField("Data", "", vxtBlob, 0, 0, false);
    dict_.ddSetVersion(version);
  }
  int32_t Answer = 0;
  int32_t Raise = 0;
  std::vector<std::string> Calls;
  int32_t Begins = 0, Ends = 0;
  // Records served in physical order, BLOBs by number, and the BLOB numbers
  // whose read fails.
  std::vector<std::vector<uint8_t>> Records;
  std::map<uint64_t, std::string> Blobs;
  int32_t FailingBlob = -1;
  size_t Pos = 0;  // records before the position
  // Arguments as the own operations received them.
  bool LastForward = false, LastDataIsKey = false, LastFlag = true;
  uint8_t LastMode = 0;
  int32_t LastCount = 0;
  // The current index (sbcSwitchToIndex / sbcGetIndexID), the handler of its
  // bookmarks (real bookmarks when set) and the last bookmark received.
  int32_t CurrentIndex = -1;
  TvxBookmarkHandler* Bookmarks = nullptr;
  std::vector<uint8_t> LastBookmark;
  // Records inserted and modified, as received.
  std::vector<std::vector<uint8_t>> Inserted;
  TvxDataDictionary& Dictionary() { return dict_; }

  TvxDataDictionary* GetDataDictionary() override { return &dict_; }
  TvxBaseTableDescriptor* GetTableDescriptor() override { return &dict_; }
  int32_t GetTableName(std::string& name) override {
    name = "Stub";
    return 0;
  }
  int32_t GetRecordCountAsyncEx(uint8_t, TvxAbstractTaskInfo*&) override { return 12289; }

  int32_t Act(const char* name) {
    Calls.push_back(name);
    if (Raise) throw EvxServerException::CreateCode(Raise);
    return Answer;
  }
  void sbcGetRootTableName(std::string& n) override { n = "Stub"; }
  int32_t sbcGetPosition() override { return 0; }
  int32_t sbcBeginAccess(bool, bool) override {
    ++Begins;
    return 0;
  }
  void sbcEndAccess() override { ++Ends; }
  void sbcSetToBegin() override {
    Act("sbcSetToBegin");
    Pos = 0;
  }
  int32_t sbcSetToCursor(TvxAbstractCursor*) override { return Act("sbcSetToCursor"); }
  void sbcSetToEnd() override { Act("sbcSetToEnd"); }
  int32_t sbcSetToFilter(TvxBaseFilterEngine*, TvxBaseFilterEngine*, bool forward) override {
    LastForward = forward;
    return Act("sbcSetToFilter");
  }
  int32_t sbcGetBookmarkSize(int32_t& size) override {
    size = 4;
    return 0;
  }
  int32_t sbcGetBookmark(void* b, int32_t size) override {
    if (Bookmarks)  // a real bookmark of the current index: the position as reference
      return Bookmarks->WriteBookmark(b, size, bpOnRecord, false, false, static_cast<int64_t>(Pos), nullptr);
    vxsr::PutU32(static_cast<uint8_t*>(b), static_cast<uint32_t>(Pos));
    return Act("sbcGetBookmark");
  }
  int32_t sbcCompareBookmarks(const void*, const void*, int32_t, int8_t&) override { return Act("sbcCompareBookmarks"); }
  int32_t sbcSetToBookmark(const void* b, int32_t size) override {
    LastBookmark.assign(static_cast<const uint8_t*>(b), static_cast<const uint8_t*>(b) + size);
    return Act("sbcSetToBookmark");
  }
  int32_t sbcGetBookmarkAsVariant(const void*, int32_t, TvxVariant&) override { return Act("sbcGetBookmarkAsVariant"); }
  int32_t sbcGetRecNo(int32_t&, bool) override { return Act("sbcGetRecNo"); }
  int32_t sbcSetToRecNo(int32_t, bool) override { return Act("sbcSetToRecNo"); }
  int32_t sbcRecordGet(uint8_t, void* record) override {
    if (int32_t r = Act("sbcRecordGet")) return r;
    if (record && Pos > 0 && Pos <= Records.size())
      std::memcpy(record, Records[Pos - 1].data(), Records[Pos - 1].size());
    return 0;
  }
  int32_t sbcRecordGetNext(uint8_t, void* record) override {
    if (int32_t r = Act("sbcRecordGetNext")) return r;
    if (Pos >= Records.size()) return 8706;
    std::memcpy(record, Records[Pos].data(), Records[Pos].size());
    ++Pos;
    return 0;
  }
  int32_t sbcRecordGetPrior(uint8_t, void* record) override {
    if (int32_t r = Act("sbcRecordGetPrior")) return r;
    if (Pos == 0) return 8705;
    --Pos;
    std::memcpy(record, Records[Pos].data(), Records[Pos].size());
    return 0;
  }
  int32_t sbcRecordInsert(uint8_t, uint8_t, void* record) override {
    const int32_t length = dict_.GetFieldsDescriptor()->GetRecordLength();
    if (record) Inserted.emplace_back(static_cast<uint8_t*>(record), static_cast<uint8_t*>(record) + length);
    return Act("sbcRecordInsert");
  }
  int32_t sbcRecordModify(void* record, bool) override {
    const int32_t length = dict_.GetFieldsDescriptor()->GetRecordLength();
    if (record) Inserted.emplace_back(static_cast<uint8_t*>(record), static_cast<uint8_t*>(record) + length);
    return Act("sbcRecordModify");
  }
  int32_t sbcRecordDelete(void*) override { return Act("sbcRecordDelete"); }
  int32_t sbcIsRecordLocked(uint8_t, bool& locked) override {
    locked = true;
    return Act("sbcIsRecordLocked");
  }
  int32_t sbcRecordRelLock(bool) override { return Act("sbcRecordRelLock"); }
  uint32_t sbcGetAutoIncValue() override { return static_cast<uint32_t>(Act("sbcGetAutoIncValue")) + 41; }
  int32_t sbcSetAutoIncValue(uint32_t) override { return Act("sbcSetAutoIncValue"); }
  int32_t sbcWriteAutoIncValue(uint32_t) override { return Act("sbcWriteAutoIncValue"); }
  IvxFieldsSource* sbcGetKeyFieldsSource() override { return dict_.GetFieldsDescriptor(); }
  int32_t sbcSwitchToIndex(const std::string&, int32_t number, bool) override {
    const int32_t r = Act("sbcSwitchToIndex");
    if (r == 0) CurrentIndex = number;
    return r;
  }
  int32_t sbcGetIndexID(int32_t& number) override {
    number = CurrentIndex;
    return Act("sbcGetIndexID");
  }
  int32_t sbcSetToKey(uint8_t, int32_t, int32_t, bool dataIsKey, const void*) override {
    LastDataIsKey = dataIsKey;
    return Act("sbcSetToKey");
  }
  int32_t sbcRecordGetForKey(int32_t, int32_t, bool dataIsKey, const void*, void*, bool forward, bool) override {
    LastDataIsKey = dataIsKey;
    LastForward = forward;
    return Act("sbcRecordGetForKey");
  }
  void sbcResetRange() override { Calls.push_back("sbcResetRange"); }
  int32_t sbcSetRange(int32_t, int32_t, bool startIsKey, const void*, bool, int32_t, int32_t, bool, const void*,
                      bool) override {
    LastDataIsKey = startIsKey;
    return Act("sbcSetRange");
  }
  int32_t sbcCompareKeys(int32_t, int32_t, bool, const void*, bool, const void*, int8_t&) override {
    return Act("sbcCompareKeys");
  }
  int32_t sbcRecordInsertBatch(int32_t count, const void*) override {
    LastCount = count;
    return Act("sbcRecordInsertBatch");
  }
  int32_t sbcCopyRecords(TvxAbstractCursor*, uint8_t, int32_t, bool flag) override {
    LastFlag = flag;
    return Act("sbcCopyRecords");
  }
  int32_t sbcDeleteRecords() override { return Act("sbcDeleteRecords"); }
  int32_t sbcBlobCreate(int32_t, uint64_t&) override { return Act("sbcBlobCreate"); }
  int32_t sbcBlobLinkCreate(int32_t, const std::string&, uint64_t&) override { return Act("sbcBlobLinkCreate"); }
  int32_t sbcBlobTableLinkCreate(int32_t, const std::string&, uint64_t, uint64_t&) override {
    return Act("sbcBlobTableLinkCreate");
  }
  int32_t sbcBlobDelete(int32_t, uint64_t) override { return Act("sbcBlobDelete"); }
  int32_t sbcBlobFree(int32_t, uint64_t) override { return Act("sbcBlobFree"); }
  int32_t sbcBlobRead(int32_t, uint32_t position, uint64_t blob, uint32_t count, TvxStream* stream, bool) override {
    if (int32_t r = Act("sbcBlobRead")) return r;
    if (static_cast<int64_t>(blob) == FailingBlob) throw EvxServerException::CreateCode(8962);
    const std::string& b = Blobs[blob];
    const uint32_t n = std::min<uint32_t>(count, static_cast<uint32_t>(b.size()) - position);
    stream->Write(b.data() + position, static_cast<int32_t>(n));
    return 0;
  }
  int32_t sbcBlobWrite(int32_t, uint32_t, uint64_t, uint32_t, const void*) override { return Act("sbcBlobWrite"); }
  int32_t sbcBlobTruncate(int32_t, uint32_t, uint64_t) override { return Act("sbcBlobTruncate"); }
  int32_t sbcBlobGetLength(int32_t, uint32_t& length, uint64_t blob, bool) override {
    if (int32_t r = Act("sbcBlobGetLength")) return r;
    length = static_cast<uint32_t>(Blobs[blob].size());
    return 0;
  }
  int32_t sbcBlobQueryCache(int32_t, bool&, uint64_t) override { return Act("sbcBlobQueryCache"); }
  int32_t sbcBlobCopyFrom(TvxServerBaseCursor*, int32_t, uint64_t, int32_t, uint64_t&, int32_t) override {
    return Act("sbcBlobCopyFrom");
  }
  int32_t sbcBlobWriteFrom(TvxServerBaseCursor*, int32_t, uint64_t, int32_t, uint64_t, int32_t) override {
    return Act("sbcBlobWriteFrom");
  }
  int32_t sbcBlobReadAsString(int32_t, std::string&, uint64_t, uint32_t&) override {
    return Act("sbcBlobReadAsString");
  }
  int32_t sbcStreamGetNames(vxos::TStringList&) override { return Act("sbcStreamGetNames"); }
  int32_t sbcStreamWrite(const std::string&, TvxStream*) override { return Act("sbcStreamWrite"); }
  int32_t sbcStreamRead(const std::string&, TvxStream*) override { return Act("sbcStreamRead"); }
  int32_t sbcStreamDelete(const std::string&) override { return Act("sbcStreamDelete"); }
  bool sbcIsTableLocked(uint8_t) override { return Act("sbcIsTableLocked") == 0; }
  int32_t sbcTableLockAcquire(uint8_t) override { return Act("sbcTableLockAcquire"); }
  int32_t sbcTableLockRelease(uint8_t, bool) override { return Act("sbcTableLockRelease"); }
  int32_t sbcCursorClone(TvxServerOpenMode, TvxAbstractCursor*&, bool flag) override {
    LastFlag = flag;
    return Act("sbcCursorClone");
  }
  int32_t sbcSetTablePassword(const std::string&) override { return Act("sbcSetTablePassword"); }
  void sbcGetTablePassword(std::string& p) override { p.clear(); }
  int32_t sbcGetRecordCountEx(uint8_t mode, uint32_t& count, bool flag) override {
    LastMode = mode;
    LastFlag = flag;
    count = static_cast<uint32_t>(Records.size());
    return Act("sbcGetRecordCountEx");
  }
  void sbcIterateRecords(void*, bool, TvxKeyCallback, TvxRecordCallback, void*) override {}

  // A record image: ID, and the BLOB number (null when `blob` < 0).
  std::vector<uint8_t> Record(int32_t id, int64_t blob) {
    TvxFieldsDescriptor* f = dict_.GetFieldsDescriptor();
    std::vector<uint8_t> r(static_cast<size_t>(f->GetRecordLength()));
    f->InitRecord(r.data());
    f->SetRecordField(0, r.data(), &id);
    if (blob >= 0) {
      const uint64_t b = static_cast<uint64_t>(blob);
      f->SetRecordField(1, r.data(), &b);
    }
    return r;
  }

 private:
  TvxDataDictionary dict_;
};


}  // namespace vxtest
