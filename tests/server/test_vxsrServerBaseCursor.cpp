// The server base cursor's frame: read-only check, deadline, session lock,
// access brackets and exception conversion over every public operation;
// the batch layout byte for byte; filters and their time-outs; the cursor
// contract's argument meanings; insert options and lock failure texts.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>

#include "server_test_util.h"
#include "vxosClock.h"
#include "vxsrBytes.h"
#include "vxsrServerBaseCursor.h"
#include "vxsrTimeoutHandling.h"

using namespace vxtest;

namespace {

// A cursor over records in memory: field 0 "ID" (Int32), field 1 "Data"
// (BLOB). Every own operation records its name and answers `Answer`, or
// raises EvxServerException `Raise` when that is set.
class TStubCursor : public TvxServerBaseCursor {
  VX_CLASS_INFO(TStubCursor, TvxServerBaseCursor)
 public:
  TStubCursor(TvxAbstractDatabase* db, uint8_t openMode, int32_t version = 3)
      : TvxServerBaseCursor(db, 10000, openMode) {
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
  int32_t sbcGetBookmark(void* b, int32_t) override {
    vxsr::PutU32(static_cast<uint8_t*>(b), static_cast<uint32_t>(Pos));
    return Act("sbcGetBookmark");
  }
  int32_t sbcCompareBookmarks(const void*, const void*, int32_t, int8_t&) override { return Act("sbcCompareBookmarks"); }
  int32_t sbcSetToBookmark(const void*, int32_t) override { return Act("sbcSetToBookmark"); }
  int32_t sbcGetBookmarkAsVariant(const void*, int32_t, TvxVariant&) override { return Act("sbcGetBookmarkAsVariant"); }
  int32_t sbcGetRecNo(int32_t&, bool) override { return Act("sbcGetRecNo"); }
  int32_t sbcSetToRecNo(int32_t, bool) override { return Act("sbcSetToRecNo"); }
  int32_t sbcRecordGet(uint8_t, void*) override { return Act("sbcRecordGet"); }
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
  int32_t sbcRecordInsert(uint8_t, uint8_t, void*) override { return Act("sbcRecordInsert"); }
  int32_t sbcRecordModify(void*, bool) override { return Act("sbcRecordModify"); }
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
  int32_t sbcSwitchToIndex(const std::string&, int32_t, bool) override { return Act("sbcSwitchToIndex"); }
  int32_t sbcGetIndexID(int32_t&) override { return Act("sbcGetIndexID"); }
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
  int32_t sbcCursorClone(uint8_t, TvxAbstractCursor*&, bool flag) override {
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

class BaseCursorTest : public ServerFixture {
 protected:
  TStubCursor* Cursor(uint8_t openMode = 2, int32_t version = 3) {
    Folder();
    auto* c = vxNewServerObject<TStubCursor>(static_cast<TvxAbstractDatabase*>(database_), openMode, version);
    c->Calls.clear();
    return c;
  }
};

// One public operation, called with harmless arguments.
struct TOp {
  const char* name;
  const char* own;   // the own operation it reaches
  bool readOnly;     // answers the read-only code first
  bool answers;      // the own operation's answer is the operation's answer
  std::function<int32_t(TStubCursor*)> call;
};

std::vector<TOp> Operations() {
  static uint8_t buffer[256];
  static TvxMemoryStream stream;
  static TvxVariant variant;
  static vxos::TStringList list;
  static int8_t sign;
  static int32_t number;
  static uint32_t value;
  static uint64_t blob;
  static bool flag;
  static TvxAbstractCursor* clone;
  return {
      {"SetToBegin", "sbcSetToBegin", false, false, [](TStubCursor* c) { return c->SetToBegin(); }},
      {"SetToEnd", "sbcSetToEnd", false, false, [](TStubCursor* c) { return c->SetToEnd(); }},
      {"SetToCursor", "sbcSetToCursor", false, true, [](TStubCursor* c) { return c->SetToCursor(nullptr); }},
      {"GetBookmark", "sbcGetBookmark", false, true, [](TStubCursor* c) { return c->GetBookmark(buffer, 4); }},
      {"CompareBookmarks", "sbcCompareBookmarks", false, true,
       [](TStubCursor* c) { return c->CompareBookmarks(buffer, buffer, 4, sign); }},
      {"SetToBookmark", "sbcSetToBookmark", false, true, [](TStubCursor* c) { return c->SetToBookmark(buffer, 4); }},
      {"GetBookmarkAsVariant", "sbcGetBookmarkAsVariant", false, true,
       [](TStubCursor* c) { return c->GetBookmarkAsVariant(buffer, 4, variant); }},
      {"GetRecNo", "sbcGetRecNo", false, true, [](TStubCursor* c) { return c->GetRecNo(number, false); }},
      {"SetToRecNo", "sbcSetToRecNo", false, true, [](TStubCursor* c) { return c->SetToRecNo(1, false); }},
      {"RecordGet", "sbcRecordGet", false, true, [](TStubCursor* c) { return c->RecordGet(0, buffer); }},
      {"RecordGetNext", "sbcRecordGetNext", false, true, [](TStubCursor* c) { return c->RecordGetNext(0, buffer); }},
      {"RecordGetPrior", "sbcRecordGetPrior", false, true,
       [](TStubCursor* c) { return c->RecordGetPrior(0, buffer); }},
      {"RecordInsert", "sbcRecordInsert", false, true, [](TStubCursor* c) { return c->RecordInsert(0, buffer); }},
      {"RecordModify", "sbcRecordModify", false, true, [](TStubCursor* c) { return c->RecordModify(buffer, true); }},
      {"RecordDelete", "sbcRecordDelete", false, true, [](TStubCursor* c) { return c->RecordDelete(nullptr); }},
      {"IsRecordLocked", "sbcIsRecordLocked", false, true,
       [](TStubCursor* c) { return c->IsRecordLocked(0, flag); }},
      {"RecordRelLock", "sbcRecordRelLock", false, true, [](TStubCursor* c) { return c->RecordRelLock(true); }},
      {"GetAutoIncValue", "sbcGetAutoIncValue", false, false, [](TStubCursor* c) { return c->GetAutoIncValue(value); }},
      {"SetAutoIncValue", "sbcSetAutoIncValue", true, true, [](TStubCursor* c) { return c->SetAutoIncValue(5); }},
      {"SwitchToIndex", "sbcSwitchToIndex", false, true,
       [](TStubCursor* c) { return c->SwitchToIndex("", 0, false); }},
      {"GetIndexID", "sbcGetIndexID", false, true, [](TStubCursor* c) { return c->GetIndexID(number); }},
      {"SetToKey", "sbcSetToKey", false, true, [](TStubCursor* c) { return c->SetToKey(0, 1, 0, false, buffer); }},
      {"RecordGetForKey", "sbcRecordGetForKey", false, true,
       [](TStubCursor* c) { return c->RecordGetForKey(1, 0, false, buffer, buffer, 0, true); }},
      {"SetRange", "sbcSetRange", false, true,
       [](TStubCursor* c) { return c->SetRange(1, 0, false, buffer, true, 1, 0, false, buffer, true); }},
      {"CompareKeys", "sbcCompareKeys", false, true,
       [](TStubCursor* c) { return c->CompareKeys(1, 0, false, buffer, false, buffer, sign); }},
      {"RecordInsertBatch", "sbcRecordInsertBatch", true, true,
       [](TStubCursor* c) { return c->RecordInsertBatch(1, buffer); }},
      {"CopyRecords", "sbcCopyRecords", false, true, [](TStubCursor* c) { return c->CopyRecords(nullptr, 0, 0); }},
      {"CopyRecordsEx", "sbcCopyRecords", false, true,
       [](TStubCursor* c) { return c->CopyRecordsEx(nullptr, 0, 0, false); }},
      {"DeleteRecords", "sbcDeleteRecords", false, true, [](TStubCursor* c) { return c->DeleteRecords(); }},
      {"BlobCreate", "sbcBlobCreate", true, true, [](TStubCursor* c) { return c->BlobCreate(1, blob); }},
      {"BlobLinkCreate", "sbcBlobLinkCreate", true, true,
       [](TStubCursor* c) { return c->BlobLinkCreate(1, "f", blob); }},
      {"BlobDelete", "sbcBlobDelete", true, true, [](TStubCursor* c) { return c->BlobDelete(1, 1); }},
      {"BlobFree", "sbcBlobFree", true, true, [](TStubCursor* c) { return c->BlobFree(1, 1); }},
      {"BlobRead", "sbcBlobRead", false, true,
       [](TStubCursor* c) { return c->BlobRead(1, 0, 1, 0, &stream, false); }},
      {"BlobWrite", "sbcBlobWrite", true, true, [](TStubCursor* c) { return c->BlobWrite(1, 0, 1, 1, buffer); }},
      {"BlobTruncate", "sbcBlobTruncate", true, true, [](TStubCursor* c) { return c->BlobTruncate(1, 0, 1); }},
      {"BlobGetLength", "sbcBlobGetLength", false, true,
       [](TStubCursor* c) { return c->BlobGetLength(1, value, 1, false); }},
      {"BlobQueryCache", "sbcBlobQueryCache", false, true,
       [](TStubCursor* c) { return c->BlobQueryCache(1, flag, 1); }},
      {"StreamGetNames", "sbcStreamGetNames", false, true, [](TStubCursor* c) { return c->StreamGetNames(list); }},
      {"StreamRead", "sbcStreamRead", false, true, [](TStubCursor* c) { return c->StreamRead("s", &stream); }},
      {"StreamWrite", "sbcStreamWrite", true, true, [](TStubCursor* c) { return c->StreamWrite("s", &stream); }},
      {"StreamDelete", "sbcStreamDelete", true, true, [](TStubCursor* c) { return c->StreamDelete("s"); }},
      {"IsTableLocked", "sbcIsTableLocked", false, false, [](TStubCursor* c) { return c->IsTableLocked(0, flag); }},
      {"TableLockAcquire", "sbcTableLockAcquire", false, true,
       [](TStubCursor* c) { return c->TableLockAcquire(1); }},
      {"TableLockRelease", "sbcTableLockRelease", false, true,
       [](TStubCursor* c) { return c->TableLockRelease(1, true); }},
      {"CursorClone", "sbcCursorClone", false, true, [](TStubCursor* c) { return c->CursorClone(0, clone); }},
      {"SetTablePassword", "sbcSetTablePassword", true, true, [](TStubCursor* c) { return c->SetTablePassword("x"); }},
      {"GetRecordCount", "sbcGetRecordCountEx", false, true, [](TStubCursor* c) { return c->GetRecordCount(value); }},
      {"GetRecordCountEx", "sbcGetRecordCountEx", false, true,
       [](TStubCursor* c) { return c->GetRecordCountEx(2, value); }},
  };
}

bool Called(TStubCursor* c, const char* own) {
  return std::find(c->Calls.begin(), c->Calls.end(), std::string(own)) != c->Calls.end();
}

// Failure kinds x operations: the own operation answers a code, raises an
// engine exception, or the cursor is read-only.
TEST_F(BaseCursorTest, EveryOperationAnswersThroughTheFrame) {
  for (const TOp& op : Operations()) {
    SCOPED_TRACE(op.name);
    {  // The own operation answers a code.
      TStubCursor* c = Cursor();
      c->Answer = 8961;
      const int32_t r = op.call(c);
      EXPECT_TRUE(Called(c, op.own));
      if (op.answers) {
        EXPECT_EQ(r, 8961);
      }
      EXPECT_EQ(c->Begins, c->Ends);
      c->Free();
    }
    {  // The own operation raises: the frame converts the exception.
      TStubCursor* c = Cursor();
      c->Raise = 8962;
      int32_t r = 0;
      EXPECT_NO_THROW(r = op.call(c));
      EXPECT_EQ(r, 8962);
      EXPECT_EQ(c->Begins, c->Ends);  // C2: the access bracket ends on the raising path
      EXPECT_EQ(c->GetLock()->GetRecursion(), 0);
      c->Free();
    }
    {  // Read-only: the read-only check answers 10763 before anything runs.
      TStubCursor* c = Cursor(0);
      const int32_t r = op.call(c);
      if (op.readOnly) {
        EXPECT_EQ(r, 10763);
        EXPECT_TRUE(c->Calls.empty());
      } else {
        EXPECT_TRUE(Called(c, op.own));
      }
      c->Free();
    }
  }
  EXPECT_EQ(CodeText(10763), "Table is read only.");
}

TEST_F(BaseCursorTest, AnotherThreadInTheSessionIsAnswered8455AndReadOnlyComesFirst) {
  TStubCursor* rw = Cursor();
  TStubCursor* ro = Cursor(0);
  std::mutex m;
  std::condition_variable cv;
  int stage = 0;
  std::thread holder([&] {
    rw->GetLock()->Enter();
    {
      std::lock_guard<std::mutex> g(m);
      stage = 1;
    }
    cv.notify_all();
    std::unique_lock<std::mutex> l(m);
    cv.wait(l, [&] { return stage == 2; });
    rw->GetLock()->Leave();
  });
  {
    std::unique_lock<std::mutex> l(m);
    cv.wait(l, [&] { return stage == 1; });
  }
  for (const TOp& op : Operations()) {
    SCOPED_TRACE(op.name);
    EXPECT_EQ(op.call(rw), 8455);
    EXPECT_FALSE(Called(rw, op.own));
    EXPECT_EQ(op.call(ro), op.readOnly ? 10763 : 8455);  // C1
  }
  {
    std::lock_guard<std::mutex> g(m);
    stage = 2;
  }
  cv.notify_all();
  holder.join();
  rw->Free();
  ro->Free();
}

TEST_F(BaseCursorTest, TableBelowLevelTwoIsReadOnlyWith12040) {
  TStubCursor* c = Cursor(2, 1);
  EXPECT_TRUE(c->GetReadOnly());
  for (const TOp& op : Operations())
    if (op.readOnly) {
      EXPECT_EQ(op.call(c), 12040) << op.name;
    }
  EXPECT_EQ(CodeText(12040), "Higher table level required");
  c->Free();
}

TEST_F(BaseCursorTest, SetToFilterLetsExceptionsPassAndSetToCursorOnItselfIsZero) {
  TStubCursor* c = Cursor();
  c->Raise = 8962;
  EXPECT_THROW(c->SetToFilter(nullptr, nullptr, false), EvxBaseException);
  EXPECT_EQ(c->GetLock()->GetRecursion(), 0);
  c->Calls.clear();
  EXPECT_EQ(c->SetToCursor(c), 0);
  EXPECT_TRUE(c->Calls.empty());
  c->Free();
}

TEST_F(BaseCursorTest, FailedSetRangeResetsTheRangeAndLockedFlagsStayFalse) {
  TStubCursor* c = Cursor();
  c->Answer = 9986;
  EXPECT_EQ(c->SetRange(1, 0, false, nullptr, true, 1, 0, false, nullptr, true), 9986);
  EXPECT_EQ(c->Calls.back(), "sbcResetRange");
  c->Answer = 0;
  c->Raise = 8962;
  bool locked = true;
  EXPECT_EQ(c->IsTableLocked(0, locked), 8962);
  EXPECT_FALSE(locked);
  locked = true;
  EXPECT_EQ(c->IsRecordLocked(0, locked), 8962);
  c->Free();
}

// ---- the cursor contract's argument meanings -------------------------------------------------------

TEST_F(BaseCursorTest, ContractMeaningsReachTheOwnOperations) {
  TStubCursor* c = Cursor();
  // SetToFilter: the abstract flag says backward; the own one forward.
  EXPECT_EQ(c->SetToFilter(nullptr, nullptr, true), 0);
  EXPECT_FALSE(c->LastForward);
  EXPECT_EQ(c->SetToFilter(nullptr, nullptr, false), 0);
  EXPECT_TRUE(c->LastForward);
  // The key flag: abstract "key is a record", own "data is a key".
  uint8_t key[16] = {};
  EXPECT_EQ(c->SetToKey(0, 1, 0, true, key), 0);
  EXPECT_FALSE(c->LastDataIsKey);
  EXPECT_EQ(c->SetToKey(0, 1, 0, false, key), 0);
  EXPECT_TRUE(c->LastDataIsKey);
  EXPECT_EQ(c->SetRange(1, 0, true, key, true, 1, 0, true, key, true), 0);
  EXPECT_FALSE(c->LastDataIsKey);
  // The search mode is a search action: 0-2 forward, 3-5 backward.
  for (uint8_t mode = 0; mode < 6; ++mode) {
    EXPECT_EQ(c->RecordGetForKey(1, 0, false, key, nullptr, mode, true), 0);
    EXPECT_EQ(c->LastForward, mode < 3) << int(mode);
  }
  // Counts: GetRecordCount is mode 4; neither passes the range flag.
  uint32_t n = 0;
  EXPECT_EQ(c->GetRecordCount(n), 0);
  EXPECT_EQ(c->LastMode, 4);
  EXPECT_FALSE(c->LastFlag);
  EXPECT_EQ(c->GetRecordCountEx(2, n), 0);
  EXPECT_EQ(c->LastMode, 2);
  // RecordInsertBatch: a count of contiguous records.
  EXPECT_EQ(c->RecordInsertBatch(3, key), 0);
  EXPECT_EQ(c->LastCount, 3);
  // CopyRecords passes True, CopyRecordsEx the caller's flag, CursorClone False.
  EXPECT_EQ(c->CopyRecords(nullptr, 0, 0), 0);
  EXPECT_TRUE(c->LastFlag);
  EXPECT_EQ(c->CopyRecordsEx(nullptr, 0, 0, false), 0);
  EXPECT_FALSE(c->LastFlag);
  c->LastFlag = true;
  TvxAbstractCursor* clone = nullptr;
  EXPECT_EQ(c->CursorClone(0, clone), 0);
  EXPECT_FALSE(c->LastFlag);
  c->Free();
}

// ---- RecordGetBatch --------------------------------------------------------------------------------

class BatchTest : public BaseCursorTest {
 protected:
  void SetUp() override {
    BaseCursorTest::SetUp();
    c_ = Cursor();
    c_->Records = {c_->Record(1, 7), c_->Record(2, -1), c_->Record(3, 9)};
    c_->Blobs[7] = "abc";
    c_->Blobs[9] = "";
    len_ = static_cast<int32_t>(c_->Records[0].size());
  }
  void TearDown() override {
    c_->Free();
    BaseCursorTest::TearDown();
  }
  std::vector<uint8_t> Bytes(TvxMemoryStream& s) { return std::vector<uint8_t>(s.GetMemory(), s.GetMemory() + s.GetSize()); }
  static void U32(std::vector<uint8_t>& v, uint32_t x) {
    for (int i = 0; i < 4; ++i) v.push_back(static_cast<uint8_t>(x >> (8 * i)));
  }
  TStubCursor* c_ = nullptr;
  int32_t len_ = 0;
};

TEST_F(BatchTest, LayoutWithBlobsAndBookmarksByteForByte) {
  TvxMemoryStream s;
  ASSERT_EQ(c_->RecordGetBatch(0, (1u << gboBlobs) | (1u << gboBookmarks), &s, -1, true), 0);
  std::vector<uint8_t> want;
  U32(want, 8706);  // the end of the table ended the batch
  U32(want, 3);
  // Record 1: its BLOB streamed; the field holds the offset of the length word.
  const uint32_t e1 = static_cast<uint32_t>(len_) + 4 + 4 + 3;
  U32(want, e1);
  std::vector<uint8_t> r1 = c_->Record(1, 0);
  const uint64_t lengthAt = 8 + 4 + static_cast<uint64_t>(len_) + 4;
  vxsr::PutU64(r1.data() + 4, lengthAt);
  want.insert(want.end(), r1.begin(), r1.end());
  U32(want, 1);  // bookmark: the position after the read
  U32(want, 3);
  want.insert(want.end(), {'a', 'b', 'c'});
  // Record 2: no BLOB.
  U32(want, static_cast<uint32_t>(len_) + 4);
  std::vector<uint8_t> r2 = c_->Record(2, -1);
  want.insert(want.end(), r2.begin(), r2.end());
  U32(want, 2);
  // Record 3: an empty BLOB becomes null and adds no length word.
  U32(want, static_cast<uint32_t>(len_) + 4);
  std::vector<uint8_t> r3 = c_->Record(3, -1);  // the field as a null field
  want.insert(want.end(), r3.begin(), r3.end());
  U32(want, 3);
  const std::vector<uint8_t> got = Bytes(s);
  EXPECT_EQ(got.size(), want.size());
  for (size_t i = 0; i < std::min(got.size(), want.size()); ++i)
    if (got[i] != want[i]) {
      ADD_FAILURE() << "first difference at byte " << i << ": " << int(got[i]) << " != " << int(want[i]);
      break;
    }
  EXPECT_EQ(c_->Begins, 1);
  EXPECT_EQ(c_->Ends, 1);
}

TEST_F(BatchTest, LimitsOfBytesAndRecords) {
  struct Case {
    int32_t records, bytes;
    uint32_t count, error;
  } cases[] = {
      {0, 8, 0, 0},      // the two header words reach the limit
      {0, 9, 1, 0},      // one record once a byte is left
      {2, -1, 2, 0},     // a record limit
      {0, -1, 3, 8706},  // to the end
      {-1, -1, 3, 8706},
  };
  for (const Case& k : cases) {
    c_->Pos = 0;
    TvxMemoryStream s;
    ASSERT_EQ(c_->RecordGetBatch(k.records, 0, &s, k.bytes, true), 0);
    EXPECT_EQ(vxsr::GetU32(s.GetMemory()), k.error) << k.records << "/" << k.bytes;
    EXPECT_EQ(vxsr::GetU32(s.GetMemory() + 4), k.count) << k.records << "/" << k.bytes;
    EXPECT_EQ(s.GetSize(), static_cast<int32_t>(8 + k.count * (4 + static_cast<uint32_t>(len_))));
  }
  // Backward from the end.
  c_->Pos = 3;
  TvxMemoryStream s;
  ASSERT_EQ(c_->RecordGetBatch(0, 0, &s, -1, false), 0);
  EXPECT_EQ(vxsr::GetU32(s.GetMemory()), 8705u);
  EXPECT_EQ(vxsr::GetI32(s.GetMemory() + 12), 3);  // the ID of the first record read
}

TEST_F(BatchTest, AFailedBlobReadEndsTheBatchWithItsCode) {
  c_->Blobs[9] = "xyz";
  c_->FailingBlob = 9;
  TvxMemoryStream s;
  ASSERT_EQ(c_->RecordGetBatch(0, 1u << gboBlobs, &s, -1, true), 0);
  EXPECT_EQ(vxsr::GetU32(s.GetMemory()), 8962u);
  EXPECT_EQ(vxsr::GetU32(s.GetMemory() + 4), 2u);
  // Two entries and nothing of the third.
  EXPECT_EQ(s.GetSize(), static_cast<int32_t>(8 + (4 + len_ + 4 + 3) + (4 + len_)));
}

TEST_F(BatchTest, FilterTimeoutBeforeTheFirstRecordIsAnswered) {
  c_->Answer = 15444;
  TvxMemoryStream s;
  EXPECT_EQ(c_->RecordGetBatch(0, 0, &s, -1, true), 15444);
  EXPECT_EQ(vxsr::GetU32(s.GetMemory()), 15444u);
  EXPECT_EQ(vxsr::GetU32(s.GetMemory() + 4), 0u);
}

TEST_F(BaseCursorTest, BlobFieldAsVariantIsAByteArrayFromOne) {
  TStubCursor* c = Cursor();
  c->Blobs[7] = "hey";
  std::vector<uint8_t> r = c->Record(1, 7);
  TvxVariant v;
  c->GetFieldAsVariant(r.data(), 1, v);
  EXPECT_EQ(v.LowBound(), 1);
  EXPECT_EQ(v.HighBound(), 3);
  std::vector<uint8_t> r2 = c->Record(1, -1);
  c->GetFieldAsVariant(r2.data(), 1, v);
  EXPECT_TRUE(v.IsNull());
  c->Free();
}

// ---- filters, time-outs, options, lock texts ---------------------------------------------------------

std::atomic<uint64_t> gNow{0};
uint64_t FakeClock() { return gNow.load(); }

TEST_F(BaseCursorTest, FilterTimeoutZeroMeansNoneAndDeadlinesUseTheWholeClock) {
  TStubCursor* c = Cursor();
  gNow = (uint64_t{1} << 32) + 1000;  // beyond 32 bits
  vxos::SetTickSource(FakeClock);
  int32_t code = 0;
  c->sbcStartFilterTimer();
  gNow += 100000;
  EXPECT_FALSE(c->sbcFilterTimedOut(code));  // 0: no filter time-out
  EXPECT_EQ(c->SetFilterTimeout(50), 0);
  c->sbcStartFilterTimer();
  gNow += 40;
  EXPECT_FALSE(c->sbcFilterTimedOut(code));
  gNow += 20;
  EXPECT_TRUE(c->sbcFilterTimedOut(code));
  EXPECT_EQ(code, 15444);
  // Deadline mode obeys the thread's deadline instead.
  vxSetDeadline(1000, true);
  c->sbcEnterDeadlineMode();
  EXPECT_FALSE(c->sbcFilterTimedOut(code));
  gNow += 2000;
  EXPECT_TRUE(c->sbcFilterTimedOut(code));
  EXPECT_EQ(code, 15461);
  c->sbcLeaveDeadlineMode();
  vxos::SetTickSource(nullptr);
  vxSetDeadline(0, true);
  c->Free();
}

TEST_F(BaseCursorTest, FilterHandlesWithoutAFilterAnswer10050) {
  TStubCursor* c = Cursor();
  TvxBaseFilterEngine* bogus = reinterpret_cast<TvxBaseFilterEngine*>(&bogus);
  EXPECT_EQ(c->FilterActivate(bogus), 10050);
  EXPECT_EQ(c->FilterDeactivate(bogus), 10050);
  EXPECT_EQ(c->FilterRemove(bogus), 10050);
  EXPECT_EQ(c->FilterRemove(nullptr), 0);
  EXPECT_EQ(c->KeyFilterActivate(bogus), 10050);
  EXPECT_EQ(c->KeyFilterRemove(bogus), 10050);
  EXPECT_EQ(CodeText(10050), "Filter handle is invalid");
  c->Free();
}

TEST_F(BaseCursorTest, InsertOptionNames) {
  TStubCursor* c = Cursor();
  EXPECT_EQ(c->GetInsertOptions(), 7);
  c->esoOptionChanged("insert_options_validate", "false");
  EXPECT_EQ(c->GetInsertOptions(), 3);
  c->esoOptionChanged("INSERT_OPTIONS_SETDEFAULT", "TRUE");
  EXPECT_EQ(c->GetInsertOptions(), 3);
  c->esoOptionChanged("INSERT_OPTIONS_SETAUTOINC", "yes");
  EXPECT_EQ(c->GetInsertOptions(), 1);
  c->esoOptionChanged("SOMETHING_ELSE", "False");
  EXPECT_EQ(c->GetInsertOptions(), 1);
  c->Free();
}

TEST_F(BaseCursorTest, LockFailureTextAndSameSessionCode) {
  TStubCursor* c = Cursor();
  TvxLockFailureReason* r = c->GetLockFailureReason();
  r->Add("first");
  r->Add("");
  r->Add("last");
  EXPECT_EQ(c->sbcLockFailed(10245), 10245);
  EXPECT_EQ(PendingText(), std::string(vxCodeTextMarker) + "\r\rfirst\r\n\r\nlast");
  EXPECT_EQ(r->Count(), 0);
  r->Add("x");
  r->SetSameSession(true);
  EXPECT_EQ(c->sbcLockFailed(10245), 10254);
  EXPECT_EQ(CodeText(10254), "Conflicting lock in this session.");
  EXPECT_EQ(c->sbcLockFailed(10241), 10241);  // an empty reason: no text
  EXPECT_EQ(PendingText(), "");
  c->Free();
}

}  // namespace
