// The dataset's own rules over a stand-in engine cursor that records what
// it is asked: reads the framework did not check, block-read batches and
// their damage, BLOB chunks and a BLOB replaced while it is read, the
// "_Key" field, the effective time-out and the cursor handle's name.
#include <gtest/gtest.h>

#include <cstring>
#include <map>

#include "vxTestServerEngine.h"
#include "vxdbDataSet.h"
#include "vxdbStartup.h"
#include "vxsdStartup.h"

namespace {

struct TRaised {
  bool Raised = false;
  int32_t Code = 0;
  std::string Message;
};
TRaised Catch(const std::function<void()>& f) {
  TRaised r;
  try {
    f();
  } catch (const EvxBaseException& e) {
    r = {true, e.GetErrorCode(), e.what()};
  }
  return r;
}

void Put32(uint8_t* p, uint32_t v) { std::memcpy(p, &v, 4); }

// Records of (ID Int32, Data Blob); the position counts the records before
// it; bookmarks are the 1-based record number.
class TMemCursor : public TvxTestCursor {
 public:
  TMemCursor(TvxAbstractDatabase* db, uint32_t timeout) : TvxTestCursor(db, timeout) {
    dict.GetFieldsDescriptor()->AddField("ID", "", vxtInt32, 0, 0, false);
    dict.GetFieldsDescriptor()->AddField("Data", "", vxtBlob, 0, 0, false);
    dict.RemoveIndicesDescriptor();
    Dictionary = &dict;
  }
  TvxFieldsDescriptor* F() { return dict.GetFieldsDescriptor(); }
  void Add(int32_t id, uint64_t blob = 0) {
    std::vector<uint8_t> r(static_cast<size_t>(F()->GetRecordLength()));
    F()->InitRecord(r.data());
    F()->SetRecordField(0, r.data(), &id);
    if (blob) F()->SetRecordField(1, r.data(), &blob);
    Records.push_back(r);
  }
  int32_t SetToBegin() override {
    Pos = 0;
    return 0;
  }
  int32_t SetToEnd() override {
    Pos = static_cast<int32_t>(Records.size()) + 1;
    return 0;
  }
  int32_t Read(int32_t at, void* record) {
    if (FailRead && at == FailAt) return FailRead;
    if (record) std::memcpy(record, Records[static_cast<size_t>(at - 1)].data(), Records[0].size());
    return 0;
  }
  int32_t RecordGet(uint8_t, void* record) override {
    ++Gets;
    if (Pos < 1 || Pos > static_cast<int32_t>(Records.size())) return 8709;
    if (Gone) return 8708;
    return Read(Pos, record);
  }
  int32_t RecordGetNext(uint8_t, void* record) override {
    if (Pos >= static_cast<int32_t>(Records.size())) {
      Pos = static_cast<int32_t>(Records.size()) + 1;
      return 8706;
    }
    ++Pos;
    return Read(Pos, record);
  }
  int32_t RecordGetPrior(uint8_t, void* record) override {
    if (Pos <= 1) {
      Pos = 0;
      return 8705;
    }
    --Pos;
    return Read(Pos, record);
  }
  int32_t GetBookmark(void* b, int32_t size) override {
    std::memset(b, 0, static_cast<size_t>(size));
    std::memcpy(b, &Pos, 4);
    return 0;
  }
  int32_t SetToBookmark(const void* b, int32_t) override {
    std::memcpy(&Pos, b, 4);
    return 0;
  }
  int32_t GetIndexID(int32_t& n) override {
    n = -1;
    return 0;
  }
  int32_t GetBookmarkAsVariant(const void* b, int32_t, TvxVariant& v) override {
    int32_t at;
    std::memcpy(&at, b, 4);
    v = TvxVariant::VariantArray({TvxVariant(at * 5 / at), TvxVariant::AnsiString("A")});
    return 0;
  }
  // Batches of at most `recordCount` records, or a scripted answer.
  int32_t RecordGetBatch(int32_t recordCount, TvxRecordGetBatchExOptions, TvxStream* reply, int32_t,
                         bool forward) override {
    BatchSizes.push_back(recordCount);
    reply->SetSize(0);
    std::vector<uint8_t> out(8);
    if (EmptyBatches) {
      reply->Write(out.data(), 8);  // code 0 and no record
      return 0;
    }
    int32_t n = 0, code = 0;
    const int32_t length = F()->GetRecordLength() + 24;
    while (n < recordCount) {
      std::vector<uint8_t> rec(static_cast<size_t>(length));
      code = forward ? RecordGetNext(0, rec.data()) : RecordGetPrior(0, rec.data());
      if (code) break;
      GetBookmark(rec.data() + F()->GetRecordLength(), 24);
      uint8_t len[4];
      Put32(len, static_cast<uint32_t>(DamageLength ? 1 << 30 : length));
      out.insert(out.end(), len, len + 4);
      out.insert(out.end(), rec.begin(), rec.end());
      ++n;
    }
    Put32(out.data(), static_cast<uint32_t>(code));
    Put32(out.data() + 4, static_cast<uint32_t>(n));
    reply->Write(out.data(), static_cast<int32_t>(out.size()));
    return 0;
  }
  int32_t BlobRead(int32_t, uint32_t position, uint64_t blob, uint32_t count, TvxStream* stream, bool) override {
    Pieces.push_back(count);
    if (MovedBlob && blob == MovedBlob) return 15409;  // gone: another user replaced it
    const std::string& b = Blobs[blob];
    if (position >= b.size()) return 0;
    const uint32_t n = std::min<uint32_t>(count, static_cast<uint32_t>(b.size()) - position);
    stream->Write(b.data() + position, static_cast<int32_t>(n));
    return 0;
  }
  int32_t BlobGetLength(int32_t, uint32_t& length, uint64_t blob, bool) override {
    length = static_cast<uint32_t>(Blobs[blob].size());
    return 0;
  }
  int32_t GetRecordCount(uint32_t& count) override {
    count = static_cast<uint32_t>(Records.size());
    return 0;
  }

  TvxDataDictionary dict;
  std::vector<std::vector<uint8_t>> Records;
  std::map<uint64_t, std::string> Blobs;
  int32_t Pos = 0, FailAt = -1, FailRead = 0, Gets = 0;
  bool Gone = false, EmptyBatches = false, DamageLength = false;
  uint64_t MovedBlob = 0;
  std::vector<int32_t> BatchSizes;
  std::vector<uint32_t> Pieces;
};

// A dataset over a TMemCursor that the test fills before it opens.
class TStandInDataSet : public TvxDataset {
 public:
  std::function<void(TMemCursor&)> Fill;
  TMemCursor* Cursor = nullptr;
  ~TStandInDataSet() override {
    Destroying();
    try {
      Close();
    } catch (...) {
    }
  }

 protected:
  void dsOpenCursorID() override {
    TvxAbstractDatabase* db = GetCursorHandle()->GetDatabase()->GetServerDatabase();
    Cursor = vxNewServerObject<TMemCursor>(db, static_cast<uint32_t>(dsGetEffectiveTimeout()));
    if (Fill) Fill(*Cursor);
    dsTakeCursor(Cursor);
  }
};

class StandInDataSetTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    vxDictionaryStartup();
    vxClientStartup();
  }
  void SetUp() override {
    engine.reset(new TvxTestServerEngine());
    session.reset(new TvxSession());
    session->SetServerEngine(engine.get());
    database.reset(new TvxDatabase());
    database->SetSession(session.get());
    database->SetAliasPath("/nowhere");
    ds.reset(new TStandInDataSet());
    ds->dsSetDataBase(database.get());
  }
  void TearDown() override {
    ds.reset();
    database.reset();
    session.reset();
    engine.reset();
  }
  void Rows(int n) {
    ds->Fill = [n](TMemCursor& c) {
      for (int i = 1; i <= n; ++i) c.Add(i);
    };
  }
  TvxComponentPtr<TvxTestServerEngine> engine;
  TvxComponentPtr<TvxSession> session;
  TvxComponentPtr<TvxDatabase> database;
  std::unique_ptr<TStandInDataSet> ds;
};

}  // namespace

TEST_F(StandInDataSetTest, AReadErrorIsNeverTakenForTheEndOfTheTable) {
  Rows(5);
  ds->Open();
  ds->Cursor->FailAt = 3;
  ds->Cursor->FailRead = 9217;  // a read failure in the engine
  ds->Next();  // record 2
  // The framework reads ahead without asking for a check; the failure
  // still surfaces instead of an end of table after record 2.
  TRaised r = Catch([&] { ds->Next(); });
  EXPECT_EQ(r.Code, 9217) << r.Message;
  // A record that is gone or the filter time-out pass quietly.
  ds->Cursor->FailRead = 8708;
  ds->First();
  EXPECT_NO_THROW(ds->Next());
}

TEST_F(StandInDataSetTest, BlockReadsAskForTheBlockSizeAndStopAtTheEnd) {
  Rows(25);
  ds->SetBlockReadSize(10);
  ds->Open();
  int n = 0;
  while (!ds->GetEof()) {
    EXPECT_EQ(ds->Fields(0)->GetAsInteger(), n + 1);
    ++n;
    ds->Next();
  }
  EXPECT_EQ(n, 25);
  // Batches of 10, 10 and 5 records (the last one reports the end); the
  // cursor is not asked again after the end.
  EXPECT_EQ(ds->Cursor->BatchSizes, (std::vector<int32_t>{10, 10, 10}));
  ds->Next();
  EXPECT_EQ(ds->Cursor->BatchSizes.size(), 3u);
  // The bookmark stands at the record's end in the entry.
  ds->Close();
  ds->Open();
  ds->Next();
  int32_t at = 0;
  std::string bm = ds->GetBookmark();
  std::memcpy(&at, bm.data(), 4);
  EXPECT_EQ(at, 2);
}

TEST_F(StandInDataSetTest, EmptyOrDamagedBatchesAreErrors) {
  Rows(25);
  ds->Fill = [](TMemCursor& c) {
    for (int i = 1; i <= 25; ++i) c.Add(i);
    c.EmptyBatches = true;  // code 0 with no record, forever
  };
  ds->SetBlockReadSize(10);
  // Starting block reads fails: block reading is switched off and the
  // error reaches the caller instead of an endless refill.
  TRaised r = Catch([&] { ds->Open(); });
  EXPECT_EQ(r.Code, 9217) << r.Message;
  ds->Close();
  ds->Fill = [](TMemCursor& c) {
    for (int i = 1; i <= 25; ++i) c.Add(i);
    c.DamageLength = true;  // entry lengths beyond the batch
  };
  ds->SetBlockReadSize(10);
  r = Catch([&] { ds->Open(); });
  EXPECT_EQ(r.Code, 9217) << r.Message;
}

TEST_F(StandInDataSetTest, BlobsAreReadInChunksAndFollowedWhenReplaced) {
  ds->Fill = [](TMemCursor& c) {
    c.Add(1, 7);
    c.Blobs[7] = std::string(1200000, 'x');
    c.Blobs[8] = "replacement";
  };
  ds->Open();
  TField* data = ds->FieldByName("Data");
  std::string all = data->GetAsString();
  EXPECT_EQ(all.size(), 1200000u);
  // Reads of the framework's 64 KB pieces stay below the chunk size; one
  // large read is cut into chunks of 524288 bytes and the rest.
  ds->Cursor->Pieces.clear();
  {
    std::unique_ptr<TvxStream> s(ds->CreateBlobStream(data, bmRead));
    std::string buffer(1300000, '\0');
    EXPECT_EQ(s->Read(buffer.data(), static_cast<int32_t>(buffer.size())), 1200000);
  }
  EXPECT_EQ(ds->Cursor->Pieces, (std::vector<uint32_t>{524288, 524288, 251424}));
  // Another user replaced the BLOB: the stream re-reads the record and
  // follows its new number.
  uint64_t eight = 8;
  ds->Cursor->F()->SetRecordField(1, ds->Cursor->Records[0].data(), &eight);
  ds->Cursor->MovedBlob = 7;
  EXPECT_EQ(data->GetAsString(), "replacement");
  // The record itself is gone meanwhile: the read ends quietly.
  ds->Refresh();
  ds->Cursor->MovedBlob = 8;
  ds->Cursor->Gone = true;
  EXPECT_EQ(data->GetAsString(), "");
}

TEST_F(StandInDataSetTest, KeyFieldTimeoutAndHandleName) {
  Rows(3);
  ds->SetOptions(dsoAddKeyAsVariantField);
  ds->SetName("Orders");
  EXPECT_EQ(ds->GetCursorHandle()->GetName(), "Orders_Cursor");
  ds->Open();
  TField* key = ds->FindField("_Key");
  ASSERT_NE(key, nullptr);
  EXPECT_EQ(key->GetAsString(), "5, A");
  EXPECT_EQ(Catch([&] { ds->SetOptions(0); }).Raised, true);  // needs the dataset closed
  // Editing options change only outside the edit states.
  ds->Close();
  // The effective time-out: own, else the database's, else the session's.
  EXPECT_EQ(ds->dsGetEffectiveTimeout(), 10000);
  session->SetTimeout(300);
  EXPECT_EQ(ds->dsGetEffectiveTimeout(), 300);
  ds->SetTimeout(20);
  EXPECT_EQ(ds->dsGetEffectiveTimeout(), 20);
  TStandInDataSet lone;
  lone.SetSession(nullptr);
  EXPECT_EQ(lone.dsGetEffectiveTimeout(), 10000);
}
