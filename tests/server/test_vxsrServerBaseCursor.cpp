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

#include "server_test_cursor.h"
#include "server_test_util.h"
#include "vxosClock.h"
#include "vxsrBytes.h"
#include "vxsrServerBaseCursor.h"
#include "vxsrTimeoutHandling.h"

using namespace vxtest;

namespace {

class BaseCursorTest : public ServerFixture {
 protected:
  TStubCursor* Cursor(TvxServerOpenMode openMode = TvxServerOpenMode::ReadWrite, int32_t version = 3) {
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
      {"acRecordGetWithBookmark (next)", "sbcRecordGetNext", false, true,
       [](TStubCursor* c) { return c->acRecordGetWithBookmark(TvxRecordStep::Next, 0, buffer, buffer + 128, 4); }},
      {"acRecordGetWithBookmark (prior)", "sbcRecordGetPrior", false, true,
       [](TStubCursor* c) { return c->acRecordGetWithBookmark(TvxRecordStep::Prior, 0, buffer, buffer + 128, 4); }},
      {"acRecordGetWithBookmark (current)", "sbcRecordGet", false, true,
       [](TStubCursor* c) { return c->acRecordGetWithBookmark(TvxRecordStep::Current, 0, buffer, buffer + 128, 4); }},
      {"RecordGetPrior", "sbcRecordGetPrior", false, true,
       [](TStubCursor* c) { return c->RecordGetPrior(0, buffer); }},
      {"RecordInsert", "sbcRecordInsert", false, true, [](TStubCursor* c) { return c->RecordInsert(0, buffer); }},
      {"RecordModify", "sbcRecordModify", false, true, [](TStubCursor* c) { return c->RecordModify(buffer, true); }},
      {"RecordDelete", "sbcRecordDelete", false, true, [](TStubCursor* c) { return c->RecordDelete(nullptr); }},
      {"IsRecordLocked", "sbcIsRecordLocked", false, true, [](TStubCursor* c) { return c->IsRecordLocked(0, flag); }},
      {"RecordRelLock", "sbcRecordRelLock", false, true, [](TStubCursor* c) { return c->RecordRelLock(true); }},
      {"GetAutoIncValue", "sbcGetAutoIncValue", false, false, [](TStubCursor* c) { return c->GetAutoIncValue(value); }},
      {"SetAutoIncValue", "sbcSetAutoIncValue", true, true, [](TStubCursor* c) { return c->SetAutoIncValue(5); }},
      {"SwitchToIndex", "sbcSwitchToIndex", false, true, [](TStubCursor* c) { return c->SwitchToIndex("", 0, false); }},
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
      {"BlobRead", "sbcBlobRead", false, true, [](TStubCursor* c) { return c->BlobRead(1, 0, 1, 0, &stream, false); }},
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
      {"TableLockAcquire", "sbcTableLockAcquire", false, true, [](TStubCursor* c) { return c->TableLockAcquire(1); }},
      {"TableLockRelease", "sbcTableLockRelease", false, true,
       [](TStubCursor* c) { return c->TableLockRelease(1, true); }},
      {"CursorClone", "sbcCursorClone", false, true,
       [](TStubCursor* c) { return c->CursorClone(TvxServerOpenMode::ReadOnly, clone); }},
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
      TStubCursor* c = Cursor(TvxServerOpenMode::ReadOnly);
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
  TStubCursor* ro = Cursor(TvxServerOpenMode::ReadOnly);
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
  TStubCursor* c = Cursor(TvxServerOpenMode::ReadWrite, 1);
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
  EXPECT_EQ(c->CursorClone(TvxServerOpenMode::ReadOnly, clone), 0);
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
      {0, 0, 3, 8706},   // a limit below 1 is none, as over the wire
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

// A memory stream reply is filled in place; any other stream gets the same
// bytes written; old contents of the reply are gone either way; a batch
// that fails by an exception leaves no half batch in a memory stream.
TEST_F(BatchTest, EveryKindOfReplyGetsTheSameBatch) {
  const uint8_t options = (1u << gboBlobs) | (1u << gboBookmarks);
  TvxMemoryStream fresh;
  ASSERT_EQ(c_->RecordGetBatch(0, options, &fresh, -1, true), 0);
  const std::vector<uint8_t> want = Bytes(fresh);
  EXPECT_EQ(fresh.GetPosition(), fresh.GetSize());
  // A reused memory stream holding a longer old batch.
  TvxMemoryStream reused;
  const std::vector<uint8_t> junk(want.size() * 3, 0xAB);
  reused.Write(junk.data(), static_cast<int32_t>(junk.size()));
  reused.SetPosition(5);
  c_->Pos = 0;
  ASSERT_EQ(c_->RecordGetBatch(0, options, &reused, -1, true), 0);
  EXPECT_EQ(Bytes(reused), want);
  // A stream over a caller's buffer: written from its start.
  std::vector<uint8_t> area(want.size() + 64, 0xCD);
  TvxStaticMemoryStream fixed(area.data(), static_cast<int32_t>(area.size()));
  c_->Pos = 0;
  ASSERT_EQ(c_->RecordGetBatch(0, options, &fixed, -1, true), 0);
  EXPECT_EQ(std::vector<uint8_t>(area.begin(), area.begin() + static_cast<std::ptrdiff_t>(want.size())), want);
  // A read that raises once the header and an entry are written.
  c_->Pos = 0;
  c_->Raise = 8962;
  ASSERT_EQ(c_->RecordGetBatch(0, options, &reused, -1, true), 8962);
  EXPECT_EQ(reused.GetSize(), 0);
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

// ---- recovery block scan ---------------------------------------------------------------------------

namespace {

// What the per-record copy saw, and when it stops or fails.
struct TCopies {
  std::vector<int32_t> IDs;
  std::vector<uint32_t> Blocks;
  int StopAfter = -1;
  int FailAfter = -1;
};

bool CopyRecord(TvxServerBaseCursor*, TvxRecoverScanState& state) {
  auto* copies = static_cast<TCopies*>(state.Context[0]);
  int32_t id = 0;
  bool isNull = true;
  static_cast<TvxFieldsDescriptor*>(state.Context[1])->GetRecordField(0, state.Record, &id, isNull);
  copies->IDs.push_back(id);
  copies->Blocks.push_back(state.Block);
  const int n = static_cast<int>(copies->IDs.size());
  if (n == copies->FailAfter) throw EvxServerException::CreateCode(9217);
  return n == copies->StopAfter;
}

class RecoverScanTest : public BaseCursorTest {
 protected:
  // A table of `rows` records (ID 1 .. rows) forced to disk, and its file's blocks.
  std::vector<std::vector<uint8_t>> Blocks(int rows) {
    Folder();
    auto d = MakeDictionary();
    EXPECT_EQ(database_->CreateTable(false, "Scan", "", d.get(), 0, false), 0) << PendingText();
    TvxServerBaseTable* table = nullptr;
    EXPECT_EQ(database_->sdbGetRootTable("Scan", "", 0, table), 0) << PendingText();
    root_ = static_cast<TvxServerRootTable*>(table);
    auto* t = new TvxServerTransaction(engine_->GetBufferManager(), nullptr, false, true, false);
    t->tsUseFolder(folder_);
    TvxFieldsDescriptor* f = root_->GetFieldsDescriptor();
    std::vector<uint8_t> r(static_cast<size_t>(f->GetRecordLength()));
    for (int32_t i = 1; i <= rows; ++i) {
      f->InitRecord(r.data());
      f->SetRecordField(0, r.data(), &i);
      uint64_t ref = 0;
      root_->GetRecordEngine()->RecordInsert(t, ref, r.data());
    }
    t->Commit();  // journalled: on disk when it returns
    const std::vector<uint8_t> file = ReadAll(tmp_ / "Scan.vx1");
    const size_t size = static_cast<size_t>(root_->GetFile(0)->GetBlockSize());
    std::vector<std::vector<uint8_t>> blocks;
    for (size_t at = 0; at + size <= file.size(); at += size)
      blocks.emplace_back(file.begin() + static_cast<long>(at), file.begin() + static_cast<long>(at + size));
    return blocks;
  }
  TvxServerRootTable* root_ = nullptr;
};

TEST_F(RecoverScanTest, EveryUsedSlotOfADataBlockIsHandedOverAndStopsAndFailuresEndTheScan) {
  const auto blocks = Blocks(5);
  ASSERT_FALSE(blocks.empty());
  TStubCursor* c = Cursor();
  TCopies copies;
  TvxRecoverMapEntry entry;
  entry.Source = c;
  entry.Records = root_->GetRecordEngine();
  entry.Context[0] = &copies;
  entry.Context[1] = root_->GetFieldsDescriptor();
  entry.CopyRecord = &CopyRecord;
  TvxRecoverScanState state;
  state.Counter = 99;
  for (uint32_t b = 0; b < blocks.size(); ++b)
    EXPECT_FALSE(TvxServerBaseCursor::sbcScanRecoverBlock(entry, state, b, blocks[b].data())) << b;
  EXPECT_EQ(copies.IDs, (std::vector<int32_t>{1, 2, 3, 4, 5}));
  ASSERT_EQ(copies.Blocks.size(), 5u);
  EXPECT_GT(copies.Blocks[0], 0u);  // a data block, not the header
  EXPECT_EQ(state.Result, 0);
  EXPECT_EQ(state.Context[0], &copies);
  // The copy asks to stop at the second record: the scan answers True.
  const uint32_t data = copies.Blocks[0];
  copies = TCopies{};
  copies.StopAfter = 2;
  EXPECT_TRUE(TvxServerBaseCursor::sbcScanRecoverBlock(entry, state, data, blocks[data].data()));
  EXPECT_EQ(copies.IDs.size(), 2u);
  EXPECT_EQ(state.Counter, 2);  // cleared for the block, then counted
  // An exception becomes the state's code through the source cursor.
  copies = TCopies{};
  copies.FailAfter = 1;
  EXPECT_TRUE(TvxServerBaseCursor::sbcScanRecoverBlock(entry, state, data, blocks[data].data()));
  EXPECT_EQ(state.Result, 9217);
  c->Free();
}

}  // namespace
