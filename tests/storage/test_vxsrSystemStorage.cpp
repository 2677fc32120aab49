#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "vxTestServerEngine.h"
#include "vxsrStartup.h"
#include "vxsrSystemStorage.h"

namespace {

// A table in memory behind the test stand-in cursor: rows, BLOBs, one
// record lock flag, and failures a test can arm.
class TMemCursor : public TvxTestCursor {
  VX_CLASS_INFO(TMemCursor, TvxTestCursor)
 public:
  using TvxTestCursor::TvxTestCursor;

  std::vector<std::vector<uint8_t>> Rows;
  std::map<uint64_t, std::string> Blobs;
  int Position = -1;
  bool Locked = false;
  int RelLocks = 0;
  int32_t FailSetToBegin = 0, FailInsert = 0, FailModify = 0, FailBlobCreate = 0, FailBlobWrite = 0,
          FailBlobTruncate = 0;
  uint64_t NextBlob = 0x100000001ull;
  bool* Destroyed = nullptr;

  int32_t Length() { return Dictionary->GetFieldsDescriptor()->GetRecordLength(); }
  void CopyOut(void* record) { std::memcpy(record, Rows[static_cast<size_t>(Position)].data(), Rows[0].size()); }

  int32_t SetToBegin() override {
    if (FailSetToBegin) return FailSetToBegin;
    Position = -1;
    return 0;
  }
  int32_t RecordGetNext(uint8_t, void* record) override {
    if (Position + 1 >= static_cast<int>(Rows.size())) return 8706;
    ++Position;
    CopyOut(record);
    return 0;
  }
  int32_t RecordGet(uint8_t lockType, void* record) override {
    if (Position < 0 || Position >= static_cast<int>(Rows.size())) return 8706;
    if (lockType != 0) Locked = true;
    CopyOut(record);
    return 0;
  }
  int32_t RecordInsert(uint8_t, void* record) override {
    if (FailInsert) return FailInsert;
    const auto* p = static_cast<const uint8_t*>(record);
    Rows.emplace_back(p, p + Length());
    Position = static_cast<int>(Rows.size()) - 1;
    return 0;
  }
  int32_t RecordModify(void* record, bool releaseLock) override {
    if (FailModify) return FailModify;
    if (!Locked) return 10241;
    const auto* p = static_cast<const uint8_t*>(record);
    Rows[static_cast<size_t>(Position)].assign(p, p + Length());
    if (releaseLock) Locked = false;
    return 0;
  }
  int32_t RecordRelLock(bool) override {
    ++RelLocks;
    Locked = false;
    return 0;
  }
  int32_t BlobCreate(int32_t, uint64_t& blob) override {
    if (FailBlobCreate) return FailBlobCreate;
    blob = NextBlob++;
    Blobs[blob] = "";
    return 0;
  }
  int32_t BlobDelete(int32_t, uint64_t blob) override { return Blobs.erase(blob) ? 0 : 15440; }
  int32_t BlobWrite(int32_t, uint32_t position, uint64_t blob, uint32_t count, const void* data) override {
    if (FailBlobWrite) return FailBlobWrite;
    auto it = Blobs.find(blob);
    if (it == Blobs.end()) return 15440;
    if (it->second.size() < position + count) it->second.resize(position + count);
    std::memcpy(it->second.data() + position, data, count);
    return 0;
  }
  int32_t BlobTruncate(int32_t, uint32_t length, uint64_t blob) override {
    if (FailBlobTruncate) return FailBlobTruncate;
    auto it = Blobs.find(blob);
    if (it == Blobs.end()) return 15440;
    if (length < it->second.size()) it->second.resize(length);
    return 0;
  }
  int32_t BlobGetLength(int32_t, uint32_t& length, uint64_t blob, bool) override {
    auto it = Blobs.find(blob);
    if (it == Blobs.end()) return 15440;
    length = static_cast<uint32_t>(it->second.size());
    return 0;
  }

 protected:
  void BeforeDestruction() override {
    if (Destroyed) *Destroyed = true;
    TvxTestCursor::BeforeDestruction();
  }
};

class SystemStorageTest : public ::testing::Test {
 protected:
  void SetUp() override {
    vxStorageStartup();
    TvxAbstractSession* s = nullptr;
    ASSERT_EQ(engine_.SessionOpen(s, "log", "", "", 0), 0);
    session_ = s;
    ASSERT_EQ(session_->DatabaseOpen(database_, "Name", "alias", nullptr, TvxServerOpenMode::ReadWrite,
                                     TvxServerShareMode::Shared, 0),
              0);
    dictionary_ = std::make_unique<TvxDataDictionary>();
    auto* fields = dictionary_->GetFieldsDescriptor();
    fields->AddField("ID", "", vxtInt32, 0, 0, false);
    fields->AddField("Name", "", vxtWideString, 20, 0, false);
    fields->AddField("Text", "", vxtBlobMemo, 0, 0, false);
    cursor_ = NewCursor();
  }
  void TearDown() override { session_->Free(); }

  TMemCursor* NewCursor() {
    auto* c = vxNewServerObject<TMemCursor>(database_, 0u);
    c->Dictionary = dictionary_.get();
    return c;
  }
  TvxFieldsDescriptor& Fields() { return *dictionary_->GetFieldsDescriptor(); }
  uint64_t BlobOf(const uint8_t* record) {
    uint64_t b = 0;
    bool isNull = false;
    Fields().GetRecordField(2, record, &b, isNull);
    return isNull ? 0 : b;
  }
  int32_t IdOf(const std::vector<uint8_t>& row) {
    int32_t v = 0;
    bool isNull = false;
    Fields().GetRecordField(0, row.data(), &v, isNull);
    return isNull ? -1 : v;
  }
  // Inserts a row with an id and a text through a wrapper.
  void InsertRow(TvxsdCursorWrapper& w, int32_t id, const std::string& text) {
    w.Insert();
    w.SetFieldAsVariant("ID", TvxVariant(id));
    w.SetFieldAsString("Text", text);
    w.Post();
  }

  TvxTestServerEngine engine_;
  TvxAbstractSession* session_ = nullptr;
  TvxAbstractDatabase* database_ = nullptr;
  std::unique_ptr<TvxDataDictionary> dictionary_;
  TMemCursor* cursor_ = nullptr;
};

std::string RawMessage(const std::function<void()>& f) {
  try {
    f();
  } catch (const EvxBaseException& e) {
    return e.GetRawMessage();
  }
  return "<nothing raised>";
}

int32_t Code(const std::function<void()>& f) {
  try {
    f();
  } catch (const EvxBaseException& e) {
    return e.GetErrorCode();
  }
  return 0;
}

TEST_F(SystemStorageTest, EmptyTableAndModeErrors) {
  TvxsdCursorWrapper w(cursor_);
  EXPECT_TRUE(w.GetAtEnd());
  EXPECT_TRUE(w.GetAtBegin());
  EXPECT_EQ(w.GetMode(), TvxsdCursorWrapper::kModeBrowse);

  struct TCase {
    const char* what;
    std::function<void()> op;
    const char* text;
  };
  const TCase browse[] = {
      {"Post", [&] { w.Post(); }, "Not in Insert or Edit mode"},
      {"Cancel", [&] { w.Cancel(); }, "Not in Insert or Edit mode"},
      {"SetFieldAsVariant", [&] { w.SetFieldAsVariant("ID", TvxVariant(1)); }, "Not in Insert or Edit mode"},
  };
  for (const auto& c : browse) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(RawMessage(c.op), c.text);
    EXPECT_EQ(w.GetMode(), TvxsdCursorWrapper::kModeBrowse);
  }
  w.Insert();
  EXPECT_EQ(RawMessage([&] { w.Insert(); }), "Already in Insert or Edit mode");
  EXPECT_EQ(RawMessage([&] { w.Edit(); }), "Already in Insert or Edit mode");
  EXPECT_EQ(w.GetMode(), TvxsdCursorWrapper::kModeInsert);
  w.Cancel();
  EXPECT_TRUE(cursor_->Rows.empty());
}

TEST_F(SystemStorageTest, InsertEditPostRoundTrip) {
  TvxsdCursorWrapper w(cursor_);
  w.Insert();
  w.SetFieldAsVariant("ID", TvxVariant(7));
  w.SetFieldAsVariant("Name", TvxVariant::AnsiString("first"));  // 8-bit text arrives as wide text
  w.SetFieldAsString("Text", "statement text");
  w.Post();
  ASSERT_EQ(cursor_->Rows.size(), 1u);
  EXPECT_EQ(IdOf(cursor_->Rows[0]), 7);
  TvxVariant name;
  Fields().GetFieldAsVariant(cursor_->Rows[0].data(), 1, name);
  EXPECT_EQ(name.AsString(), "first");
  const uint64_t blob = BlobOf(cursor_->Rows[0].data());
  ASSERT_NE(blob, 0u);
  EXPECT_EQ(cursor_->Blobs[blob], "statement text");

  // Edit locks the record, Post releases it.
  w.Edit();
  EXPECT_TRUE(cursor_->Locked);
  w.SetFieldAsVariant("ID", TvxVariant(8));
  w.SetFieldAsString("Text", "short");  // shorter: truncated, then overwritten
  w.Post();
  EXPECT_FALSE(cursor_->Locked);
  EXPECT_EQ(w.GetMode(), TvxsdCursorWrapper::kModeBrowse);
  EXPECT_EQ(IdOf(cursor_->Rows[0]), 8);
  EXPECT_EQ(BlobOf(cursor_->Rows[0].data()), blob);  // the same BLOB
  EXPECT_EQ(cursor_->Blobs[blob], "short");

  // An empty text truncates the BLOB to 0 and makes the field null.
  w.Edit();
  w.SetFieldAsString("Text", "");
  w.Post();
  EXPECT_EQ(cursor_->Blobs[blob], "");
  EXPECT_TRUE(Fields().IsRecordFieldNull(2, cursor_->Rows[0].data()));
}

TEST_F(SystemStorageTest, EmptyTextOnAFieldWithoutBlobCreatesNone) {
  TvxsdCursorWrapper w(cursor_);
  w.Insert();
  w.SetFieldAsString("Text", "");
  w.Post();
  EXPECT_TRUE(cursor_->Blobs.empty());
  EXPECT_TRUE(Fields().IsRecordFieldNull(2, cursor_->Rows[0].data()));
}

TEST_F(SystemStorageTest, FailedPostKeepsEditModeUntilCancel) {
  TvxsdCursorWrapper w(cursor_);
  InsertRow(w, 1, "a");
  w.Edit();
  cursor_->FailModify = 9218;
  w.SetFieldAsVariant("ID", TvxVariant(2));
  EXPECT_EQ(Code([&] { w.Post(); }), 9218);
  EXPECT_EQ(w.GetMode(), TvxsdCursorWrapper::kModeEdit);
  EXPECT_TRUE(cursor_->Locked);
  const int relLocks = cursor_->RelLocks;
  w.Cancel();
  EXPECT_EQ(w.GetMode(), TvxsdCursorWrapper::kModeBrowse);
  EXPECT_FALSE(cursor_->Locked);
  EXPECT_EQ(cursor_->RelLocks, relLocks + 1);
  EXPECT_EQ(IdOf(cursor_->Rows[0]), 1);
  // The buffer holds the stored record again.
  int32_t id = 0;
  bool isNull = true;
  Fields().GetRecordField(0, w.GetRecordBuffer(), &id, isNull);
  EXPECT_EQ(id, 1);

  cursor_->FailInsert = 10245;
  w.Insert();
  EXPECT_EQ(Code([&] { w.Post(); }), 10245);
  EXPECT_EQ(w.GetMode(), TvxsdCursorWrapper::kModeInsert);
  w.Cancel();
}

// The answers of BLOB create, write and truncate are checked: no success is
// reported for text that was not stored, and a new BLOB whose write failed
// is deleted again.
TEST_F(SystemStorageTest, FailedBlobCallsRaiseAndLeaveTheFieldAsItWas) {
  TvxsdCursorWrapper w(cursor_);
  w.Insert();
  cursor_->FailBlobCreate = 9218;
  EXPECT_EQ(Code([&] { w.SetFieldAsString("Text", "lost"); }), 9218);
  EXPECT_TRUE(Fields().IsRecordFieldNull(2, w.GetRecordBuffer()));
  cursor_->FailBlobCreate = 0;
  cursor_->FailBlobWrite = 9218;
  EXPECT_EQ(Code([&] { w.SetFieldAsString("Text", "lost"); }), 9218);
  EXPECT_TRUE(cursor_->Blobs.empty());  // the new BLOB went again
  EXPECT_TRUE(Fields().IsRecordFieldNull(2, w.GetRecordBuffer()));
  cursor_->FailBlobWrite = 0;
  w.SetFieldAsString("Text", "kept text");
  w.Post();
  const uint64_t blob = BlobOf(cursor_->Rows[0].data());

  w.Edit();
  cursor_->FailBlobTruncate = 9218;
  EXPECT_EQ(Code([&] { w.SetFieldAsString("Text", "new"); }), 9218);
  cursor_->FailBlobTruncate = 0;
  cursor_->FailBlobWrite = 9218;
  EXPECT_EQ(Code([&] { w.SetFieldAsString("Text", "newer text!"); }), 9218);
  cursor_->FailBlobWrite = 0;
  w.Cancel();
  EXPECT_EQ(cursor_->Blobs[blob], "kept text");
}

TEST_F(SystemStorageTest, UnknownOrNonBlobFieldIsRefused) {
  TvxsdCursorWrapper w(cursor_);
  w.Insert();
  EXPECT_EQ(Code([&] { w.SetFieldAsString("NoSuchField", "x"); }), 9999);
  EXPECT_EQ(Code([&] { w.SetFieldAsString("ID", "x"); }), 9999);
  EXPECT_TRUE(cursor_->Blobs.empty());
  int32_t id = 0;
  bool isNull = false;
  Fields().GetRecordField(0, w.GetRecordBuffer(), &id, isNull);
  EXPECT_TRUE(isNull);
}

TEST_F(SystemStorageTest, FirstReadsTheFirstRowAndFailuresDestroyTheCursor) {
  {
    TvxsdCursorWrapper w(cursor_);
    InsertRow(w, 1, "one");
    InsertRow(w, 2, "two");
    w.First();
    EXPECT_FALSE(w.GetAtEnd());
    int32_t id = 0;
    bool isNull = true;
    Fields().GetRecordField(0, w.GetRecordBuffer(), &id, isNull);
    EXPECT_EQ(id, 1);
    bool destroyed = false;
    cursor_->Destroyed = &destroyed;
    cursor_->FailSetToBegin = 9217;
    EXPECT_EQ(Code([&] { w.First(); }), 9217);
    cursor_->FailSetToBegin = 0;
  }
  // A constructor whose First raises destroys the cursor it took over.
  TMemCursor* failing = NewCursor();
  bool destroyed = false;
  failing->Destroyed = &destroyed;
  failing->FailSetToBegin = 9217;
  EXPECT_EQ(Code([&] { TvxsdCursorWrapper w(failing); }), 9217);
  EXPECT_TRUE(destroyed);
}

}  // namespace
