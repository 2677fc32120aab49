// Tests of vxdbDataSet (over a stand-in engine cursor).
//
// The dataset's own rules over a stand-in engine cursor that records what
// it is asked: reads the framework did not check, block-read batches and
// their damage, BLOB chunks and a BLOB replaced while it is read, the
// "_Key" field, the effective time-out and the cursor handle's name.
#include <gtest/gtest.h>

#include <cstring>
#include <map>

#include "vxTestServerEngine.h"
#include "vxdbDataSet.h"
#include "vxdbQuery.h"
#include "vxdbStartup.h"
#include "vxllWideStrings.h"
#include "vxsdDataDictionaryFulltext.h"
#include "vxsdStartup.h"

namespace {

struct TStandInRaised {
  bool Raised = false;
  int32_t Code = 0;
  std::string Message;
};
TStandInRaised CatchStandInError(const std::function<void()>& f) {
  TStandInRaised r;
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
    if (FailBegin) return FailBegin;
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
    if (TimeOuts > 0) {
      --TimeOuts;
      return 15444;  // the filter timed out before a record passed
    }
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
    ++Bookmarks;
    if (FailBookmark) return FailBookmark;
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
  int32_t Pos = 0, FailAt = -1, FailRead = 0, Gets = 0, TimeOuts = 0, Bookmarks = 0, FailBookmark = 0, FailBegin = 0;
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

TEST_F(StandInDataSetTest, AReadErrorIsNeverTakenForTheEndOfTheTable) {
  Rows(5);
  ds->Open();
  ds->Cursor->FailAt = 3;
  ds->Cursor->FailRead = 9217;  // a read failure in the engine
  ds->Next();  // record 2
  // The framework reads ahead without asking for a check; the failure
  // still surfaces instead of an end of table after record 2.
  TStandInRaised r = CatchStandInError([&] { ds->Next(); });
  EXPECT_EQ(r.Code, 9217) << r.Message;
  // A record that is gone or the filter time-out pass quietly.
  ds->Cursor->FailRead = 8708;
  ds->First();
  EXPECT_NO_THROW(ds->Next());
}

// A cursor without a combined read (the abstract cursor's default reads the
// record, then asks its bookmark): each record the dataset holds carries
// the bookmark of its own position, both ways and flipped; a bookmark the
// cursor refuses after a good read is raised, never dropped.
TEST_F(StandInDataSetTest, EveryRecordCarriesTheBookmarkOfItsPosition) {
  Rows(6);
  ds->Open();
  auto at = [&] {
    int32_t p = 0;
    const std::string b = ds->GetBookmark();
    std::memcpy(&p, b.data(), 4);
    return p;
  };
  for (ds->First(); !ds->GetEof(); ds->Next()) EXPECT_EQ(at(), ds->Fields(0)->GetAsInteger());
  for (ds->Last(); !ds->GetBof(); ds->Prior()) EXPECT_EQ(at(), ds->Fields(0)->GetAsInteger());
  ds->SetFlipOrder(true);
  std::vector<int32_t> ids;
  for (ds->First(); !ds->GetEof(); ds->Next()) {
    EXPECT_EQ(at(), ds->Fields(0)->GetAsInteger());
    ids.push_back(ds->Fields(0)->GetAsInteger());
  }
  EXPECT_EQ(ids, (std::vector<int32_t>{6, 5, 4, 3, 2, 1}));
  ds->SetFlipOrder(false);
  EXPECT_GT(ds->Cursor->Bookmarks, 12);
  ds->First();
  ds->Cursor->FailBookmark = 10021;
  EXPECT_EQ(CatchStandInError([&] { ds->Next(); }).Code, 10021);
  EXPECT_EQ(CatchStandInError([&] { ds->Last(); }).Code, 10021);
}

TEST_F(StandInDataSetTest, FilterTimeOutsWaitUnlessTheHandlerCancels) {
  Rows(5);
  ds->Open();
  // Without a handler the read is repeated until a record passes.
  ds->Cursor->TimeOuts = 3;
  ds->Next();
  EXPECT_EQ(ds->Fields(0)->GetAsInteger(), 2);
  EXPECT_EQ(ds->Cursor->TimeOuts, 0);
  // A handler that cancels ends the read with 15444.
  int asked = 0;
  ds->OnServerFilterTimeout = [&](TvxDataset* sender, bool& cancel) {
    EXPECT_EQ(sender, ds.get());
    cancel = ++asked == 2;
  };
  ds->Cursor->TimeOuts = 5;
  EXPECT_EQ(CatchStandInError([&] { ds->Next(); }).Code, 15444);
  EXPECT_EQ(asked, 2);
}

// First starts block reads over from the first record, after a full pass
// and in the middle of one.
TEST_F(StandInDataSetTest, BlockReadsStartOverWithFirst) {
  Rows(25);
  ds->SetBlockReadSize(10);
  ds->Open();
  auto ids = [&] {
    std::vector<int32_t> v;
    for (; !ds->GetEof(); ds->Next()) v.push_back(ds->Fields(0)->GetAsInteger());
    return v;
  };
  std::vector<int32_t> all(25);
  for (int i = 0; i < 25; ++i) all[static_cast<size_t>(i)] = i + 1;
  EXPECT_EQ(ids(), all);
  ds->First();
  EXPECT_EQ(ids(), all);
  ds->First();
  for (int i = 0; i < 13; ++i) ds->Next();
  ds->First();
  EXPECT_EQ(ids(), all);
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
  TStandInRaised r = CatchStandInError([&] { ds->Open(); });
  EXPECT_EQ(r.Code, 9217) << r.Message;
  ds->Close();
  ds->Fill = [](TMemCursor& c) {
    for (int i = 1; i <= 25; ++i) c.Add(i);
    c.DamageLength = true;  // entry lengths beyond the batch
  };
  ds->SetBlockReadSize(10);
  r = CatchStandInError([&] { ds->Open(); });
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
  EXPECT_EQ(CatchStandInError([&] { ds->SetOptions(0); }).Raised, true);  // needs the dataset closed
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

// ==== fast paths of scrolls and field reads ========================================================

// Reads every field through its own GetFieldData (and counts the calls).
class TReadOverride : public TStandInDataSet {
 public:
  int Reads = 0;
  bool GetFieldData(TField* field, void* buffer) override {
    ++Reads;
    return TvxDataset::GetFieldData(field, buffer);
  }
};

// Overrides the hooks of a scroll and logs them with the data events.
class TScrollWatch : public TStandInDataSet {
 public:
  std::vector<std::string> Log;
  void DataEvent(TDataEvent event, intptr_t info) override {
    if (event == deCheckBrowseMode) Log.push_back("deCheckBrowseMode");
    if (event == deDataSetScroll) Log.push_back("deDataSetScroll");
    if (event == deDataSetChange) Log.push_back("deDataSetChange");
    TvxDataset::DataEvent(event, info);
  }

 protected:
  void DoBeforeScroll() override {
    Log.push_back("BeforeScroll");
    TvxDataset::DoBeforeScroll();
  }
  void DoAfterScroll() override {
    Log.push_back("AfterScroll");
    TvxDataset::DoAfterScroll();
  }
  bool GetNextRecord() override {
    Log.push_back("GetNextRecord");
    return TvxDataset::GetNextRecord();
  }
  TGetResult GetRecord(uint8_t* buffer, TGetMode mode, bool doCheck) override {
    Log.push_back("GetRecord");
    return TvxDataset::GetRecord(buffer, mode, doCheck);
  }
};

// A link that logs what it hears.
class TListeningLink : public TDataLink {
 public:
  std::vector<std::string> Log;

 protected:
  void CheckBrowseMode() override { Log.push_back("CheckBrowseMode"); }
  void DataSetScrolled(int distance) override { Log.push_back("Scrolled " + std::to_string(distance)); }
  void DataSetChanged() override { Log.push_back("Changed"); }
};

// What a field answers, every way it can be read.
std::string Answers(TField* f) {
  int32_t raw = -7;
  const bool data = f->GetData(&raw);
  return std::to_string(f->IsNull()) + "/" + std::to_string(data) + "/" + std::to_string(data ? raw : -7) + "/" +
         std::to_string(f->GetAsInteger()) + "/" + std::to_string(f->GetAsLargeInt()) + "/" + f->GetAsString();
}

// A field read without GetFieldData answers exactly what GetFieldData
// answers, in the browse and block-read states, for null values and an
// empty dataset; a class that reads fields its own way is asked for every
// read.
TEST_F(StandInDataSetTest, DirectFieldReadsAnswerWhatGetFieldDataAnswers) {
  auto fill = [](TMemCursor& c) {
    for (int i = 1; i <= 5; ++i) {
      if (i == 3) {
        c.Records.emplace_back(static_cast<size_t>(c.F()->GetRecordLength()));
        c.F()->InitRecord(c.Records.back().data());  // a null ID
      } else {
        c.Add(i * 11);
      }
    }
  };
  auto withOverride = std::make_unique<TReadOverride>();
  TReadOverride& reference = *withOverride;
  reference.dsSetDataBase(database.get());
  reference.Fill = fill;
  ds->Fill = fill;
  for (int32_t block : {0, 2}) {
    SCOPED_TRACE(block ? "block reads" : "Next");
    ds->SetBlockReadSize(block);
    reference.SetBlockReadSize(block);
    ds->Open();
    reference.Open();
    EXPECT_TRUE(ds->GetDirectReads());
    EXPECT_FALSE(reference.GetDirectReads());
    std::vector<std::string> direct, overridden;
    for (; !ds->GetEof(); ds->Next()) direct.push_back(Answers(ds->Fields(0)));
    reference.Reads = 0;
    for (; !reference.GetEof(); reference.Next()) overridden.push_back(Answers(reference.Fields(0)));
    EXPECT_EQ(direct, overridden);
    EXPECT_EQ(direct.size(), 5u);
    EXPECT_EQ(direct[2], "1/0/-7/0/0/");
    EXPECT_EQ(direct[3], "0/1/44/44/44/44");
    // six reads a row; a null one's text asks once (IsNull) instead of twice
    EXPECT_EQ(reference.Reads, 5 * 6 - 1) << "the override hears every read";
    ds->Close();
    reference.Close();
  }
  // An emptied dataset shows no record; a field that left its dataset no
  // longer reads from it.
  ds->SetBlockReadSize(0);
  ds->Open();
  TField* id = ds->Fields(0);
  EXPECT_EQ(id->GetAsInteger(), 11);
  ds->Cursor->Records.clear();
  ds->Refresh();
  EXPECT_TRUE(ds->IsEmpty());
  EXPECT_EQ(Answers(id), "1/0/-7/0/0/");
  ds->Cursor->Add(5);
  ds->First();
  EXPECT_EQ(id->GetAsInteger(), 5);
  id->SetDataSet(nullptr);
  EXPECT_TRUE(CatchStandInError([&] { id->GetAsInteger(); }).Raised);
  id->Free();
}

// Scroll hooks, the fetch and DataEvent of a descendant are called on every
// Next in their order; a dataset without such overrides sends its data
// events to a listening link, and to none while controls are disabled.
TEST_F(StandInDataSetTest, OverriddenScrollHooksAndListenersHearEveryScroll) {
  auto watch = std::make_unique<TScrollWatch>();
  watch->dsSetDataBase(database.get());
  watch->Fill = [](TMemCursor& c) {
    for (int i = 1; i <= 3; ++i) c.Add(i);
  };
  watch->Open();
  EXPECT_FALSE(watch->GetPlainMoveBy());
  watch->Log.clear();
  watch->Next();
  EXPECT_EQ(watch->Log, (std::vector<std::string>{"deCheckBrowseMode", "BeforeScroll", "GetNextRecord", "GetRecord",
                                                  "deDataSetScroll", "AfterScroll"}));
  watch->Log.clear();
  watch->Next();
  watch->Next();  // past the end: no record, no scroll event
  EXPECT_EQ(watch->Log, (std::vector<std::string>{"deCheckBrowseMode", "BeforeScroll", "GetNextRecord", "GetRecord",
                                                  "deDataSetScroll", "AfterScroll", "deCheckBrowseMode",
                                                  "BeforeScroll", "GetNextRecord", "GetRecord", "deDataSetScroll",
                                                  "AfterScroll"}));
  EXPECT_TRUE(watch->GetEof());

  Rows(4);
  std::vector<std::string> events;
  ds->BeforeScroll = [&](TDataSet*) { events.push_back("BeforeScroll"); };
  ds->AfterScroll = [&](TDataSet*) { events.push_back("AfterScroll"); };
  ds->OnCalcFields = [&](TDataSet*) { events.push_back("CalcFields"); };
  TvxComponentPtr<TDataSource> source(new TDataSource());
  TListeningLink link;
  link.SetDataSource(source.get());
  ds->Open();
  EXPECT_TRUE(ds->GetPlainMoveBy());
  events.clear();
  ds->Next();
  EXPECT_EQ(events, (std::vector<std::string>{"BeforeScroll", "CalcFields", "AfterScroll"}));
  source->SetDataSet(ds.get());
  ds->Next();
  EXPECT_EQ(link.Log, (std::vector<std::string>{"CheckBrowseMode", "Scrolled 1"}));
  ds->DisableControls();
  ds->Next();
  ds->EnableControls();
  EXPECT_EQ(link.Log, (std::vector<std::string>{"CheckBrowseMode", "Scrolled 1", "Changed"}));
  EXPECT_EQ(events.size(), 9u) << ::testing::PrintToString(events);
  EXPECT_EQ(ds->Fields(0)->GetAsInteger(), 4);
  source->SetDataSet(nullptr);
}

// An open BLOB stream stops a scroll on the direct path too; the scroll
// that failed leaves the dataset where it was.
TEST_F(StandInDataSetTest, OpenBlobStreamsStopTheDirectScroll) {
  ds->Fill = [](TMemCursor& c) {
    c.Add(1, 7);
    c.Add(2);
    c.Blobs[7] = "seven";
  };
  ds->Open();
  ASSERT_TRUE(ds->GetPlainMoveBy());
  std::unique_ptr<TvxStream> s(ds->CreateBlobStream(ds->FieldByName("Data"), bmRead));
  TStandInRaised r = CatchStandInError([&] { ds->Next(); });
  EXPECT_TRUE(r.Raised);
  EXPECT_NE(r.Message.find("All BLOB streams must be freed"), std::string::npos) << r.Message;
  EXPECT_EQ(ds->Fields(0)->GetAsInteger(), 1);
  s.reset();
  ds->Next();
  EXPECT_EQ(ds->Fields(0)->GetAsInteger(), 2);
}

// A scroll of a block-reading dataset that fails leaves no scroll behind:
// closing it afterwards closes it.
TEST_F(StandInDataSetTest, CloseAfterAFailedScrollCloses) {
  Rows(5);
  ds->SetBlockReadSize(2);
  ds->Open();
  ds->Cursor->FailBegin = 9217;
  EXPECT_EQ(CatchStandInError([&] { ds->First(); }).Code, 9217);
  ds->Cursor->FailBegin = 0;
  ds->Close();
  EXPECT_FALSE(ds->GetActive());
}

// Searches that end after their before-scroll event without the after-scroll
// one (an error, nothing found) are over too: the next Close closes.
TEST_F(StandInDataSetTest, CloseAfterASearchThatEndedEarlyCloses) {
  const std::vector<std::pair<const char*, std::function<void()>>> searches = {
      {"FindFirst failing", [&] {
         ds->Cursor->FailBegin = 9217;
         EXPECT_EQ(CatchStandInError([&] { ds->FindFirst(); }).Code, 9217);
         ds->Cursor->FailBegin = 0;
       }},
      {"FindNext past the end", [&] {
         while (!ds->GetEof()) ds->Next();
         EXPECT_FALSE(ds->FindNext());
       }},
  };
  for (const auto& [what, search] : searches) {
    SCOPED_TRACE(what);
    Rows(5);
    ds->SetBlockReadSize(2);
    ds->Open();
    search();
    ds->Close();
    EXPECT_FALSE(ds->GetActive());
  }
}

// The virtual-table targets tell a class's own method from an override.
TEST(DataSetVirtualTargets, TellOverridesApart) {
  vxDictionaryStartup();
  vxClientStartup();
  TStandInDataSet plain, other;
  TReadOverride reads;
  TScrollWatch scrolls;
  auto target = [](TDataSet* d) { return vxdfVirtualTarget<TDataSet>(d, &TDataSet::GetFieldData); };
  ASSERT_NE(target(&plain), nullptr);
  EXPECT_EQ(target(&plain), target(&other));
  EXPECT_EQ(target(&plain), target(&scrolls)) << "TScrollWatch keeps the dataset's GetFieldData";
  EXPECT_NE(target(&plain), target(&reads));
  EXPECT_EQ(vxdfVirtualTarget<TDataSet>(nullptr, &TDataSet::GetFieldData), nullptr);
}

// ==== statement dataset and query over a stand-in statement ======================================

void WriteText(TvxStream* s, const std::string& text) {
  const int32_t n = static_cast<int32_t>(text.size());
  s->Write(&n, 4);
  if (n) s->Write(text.data(), n);
}

// What the stand-in database and statement were asked, and how they answer.
struct TScript {
  std::vector<std::u16string> Texts;   // executed texts (direct and prepared)
  int Prepares = 0, Executes = 0, Directs = 0;
  TvxSqlParamList LastParams;
  TvxServerOpenMode LastOpenMode = TvxServerOpenMode::ReadOnly;
  uint8_t FailStage = 0;  // 1 prepare, 2 set parameters, 3 execute
  int32_t FailCode = 0;
  std::string FailText;
  bool ResultCursor = false, Live = false;
  int32_t RowsAffected = 0;
  std::vector<std::string> Log;
  bool WrongOutputList = false;
};

// The part of the engine's reply that the dataset reads: with a cursor the
// live flag, the index number and rows affected; without one rows read and
// rows affected; then the log lines.
void Reply(TScript& s, TvxStream* reply, bool cursor) {
  if (cursor) {
    const uint8_t live = s.Live;
    reply->Write(&live, 1);
    const int32_t index = -1;
    reply->Write(&index, 4);
  } else {
    const int32_t read = 3;
    reply->Write(&read, 4);
  }
  const int32_t lines = static_cast<int32_t>(s.Log.size());
  reply->Write(&s.RowsAffected, 4);
  reply->Write(&lines, 4);
  for (const std::string& l : s.Log) WriteText(reply, l);
  reply->SetPosition(0);
}

void Outputs(TScript& s, TvxSqlParamList& params) {
  for (TvxSqlParam& p : params)
    if (p.ParamType >= 2) {
      p.DataType = vxtInt32;
      const int32_t v = 42;
      p.Value.assign(reinterpret_cast<const uint8_t*>(&v), reinterpret_cast<const uint8_t*>(&v) + 4);
    }
  if (s.WrongOutputList) params.pop_back();
}

class TQueryStatement : public TvxTestStatement {
 public:
  TQueryStatement(TvxAbstractDatabase* db, uint32_t timeout, TScript* s) : TvxTestStatement(db, timeout), s_(s) {}
  int32_t Prepare(TvxPrepareMode, const std::u16string& sql, TvxStream* reply) override {
    ++s_->Prepares;
    text_ = sql;
    if (s_->FailStage == 1) {
      WriteText(reply, s_->FailText);
      return s_->FailCode;
    }
    return 0;
  }
  int32_t SetParams(const TvxSqlParam* params, int32_t count) override {
    s_->LastParams.assign(params, params + count);
    return 0;
  }
  int32_t Execute(TvxAbstractCursor*& cursor, TvxServerOpenMode openMode, TvxStream* reply) override {
    ++s_->Executes;
    s_->Texts.push_back(text_);
    s_->LastOpenMode = openMode;
    cursor = nullptr;
    if (s_->ResultCursor) {
      auto* c = vxNewServerObject<TMemCursor>(GetDatabase(), 0u);
      for (int i = 1; i <= 3; ++i) c->Add(i);
      cursor = c;
    }
    Reply(*s_, reply, cursor != nullptr);
    return 0;
  }
  int32_t GetParams(TvxSqlParamList& params, TvxStream*) override {
    params = s_->LastParams;
    Outputs(*s_, params);
    return 0;
  }

 private:
  TScript* s_;
  std::u16string text_;
};

class TQueryDatabase : public TvxTestDatabase {
 public:
  TQueryDatabase(TvxAbstractSession* session, TvxAbstractTransContext* ctx, uint32_t timeout, TScript* s)
      : TvxTestDatabase(session, ctx, timeout), s_(s) {}
  int32_t StatementAlloc(TvxAbstractStatement*& statement, uint32_t timeout) override {
    statement = vxNewServerObject<TQueryStatement>(this, timeout, s_);
    return 0;
  }
  int32_t ExecDirect(uint32_t, TvxPrepareMode, const std::u16string& sql, TvxStream* prepareReply,
                     TvxSqlParamList& params, TvxStream* setParamsReply, TvxAbstractCursor*& cursor,
                     TvxServerOpenMode openMode, TvxStream* reply, TvxStream* outputParams, uint8_t& stage) override {
    ++s_->Directs;
    s_->Texts.push_back(sql);
    s_->LastParams = params;
    s_->LastOpenMode = openMode;
    cursor = nullptr;
    stage = 0;
    if (s_->FailStage) {
      stage = s_->FailStage;
      WriteText(s_->FailStage == 1 ? prepareReply : s_->FailStage == 2 ? setParamsReply : reply, s_->FailText);
      return s_->FailCode;
    }
    if (s_->ResultCursor) {
      auto* c = vxNewServerObject<TMemCursor>(this, 0u);
      for (int i = 1; i <= 3; ++i) c->Add(i);
      cursor = c;
    }
    if (outputParams) Outputs(*s_, params);
    Reply(*s_, reply, cursor != nullptr);
    return 0;
  }

 private:
  TScript* s_;
};

class TQuerySession : public TvxTestSession {
 public:
  TQuerySession(TvxBaseServerEngine* e, uint32_t t, const std::string& u, const std::string& p, const std::string& f,
                TScript* s)
      : TvxTestSession(e, t, u, p, f), s_(s) {}
  int32_t DatabaseOpen(TvxAbstractDatabase*& database, const std::string&, const std::string&,
                       TvxAbstractTransContext* ctx, TvxServerOpenMode, TvxServerShareMode, uint32_t timeout) override {
    database = vxNewServerObject<TQueryDatabase>(this, ctx, timeout, s_);
    return 0;
  }

 private:
  TScript* s_;
};

class TQueryEngine : public TvxTestServerEngine {
 public:
  TScript Script;
  int32_t SessionOpenEx(TvxAbstractSession*& session, const std::string& user, const std::string& password,
                        const std::string& from, uint32_t timeout, int32_t) override {
    session = vxNewServerObject<TQuerySession>(this, timeout, user, password, from, &Script);
    return 0;
  }
};

class QueryTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    vxDictionaryStartup();
    vxClientStartup();
  }
  void SetUp() override {
    engine.reset(new TQueryEngine());
    session.reset(new TvxSession());
    session->SetServerEngine(engine.get());
    database.reset(new TvxDatabase());
    database->SetSession(session.get());
    database->SetAliasPath("/nowhere");
    q.reset(new TvxQuery());
    q->dsSetDataBase(database.get());
  }
  void TearDown() override {
    q.reset();
    database.reset();
    session.reset();
    engine.reset();
  }
  TScript& S() { return engine->Script; }
  TvxComponentPtr<TQueryEngine> engine;
  TvxComponentPtr<TvxSession> session;
  TvxComponentPtr<TvxDatabase> database;
  std::unique_ptr<TvxQuery> q;
};

std::string Narrow(const std::u16string& s) { return vxWideStringToString(s, 0); }

TEST(QueryParse, MarkersOutsideQuotesAndComments) {
  struct TCase {
    const char* text;
    const char* processed;
    std::vector<std::string> names;
  };
  const std::vector<TCase> cases = {
      {"select * from t where a = :A and b = ':B'", "select * from t where a = ? and b = ':B'", {"A"}},
      {"select a::int from t", "select a::int from t", {}},
      {"x = :Last", "x = ?", {"Last"}},
      {"x = :\"quoted name\" + 1", "x = ? + 1", {"quoted name"}},
      // The same quote closes; the other one inside does not open a level.
      {"where '\"' = :A", "where '\"' = ?", {"A"}},
      {"where \"it's\" = :A and 'don''t :B' = :C", "where \"it's\" = ? and 'don''t :B' = ?", {"A", "C"}},
      {"/* :X /* :Y */ :Z */ :W", "/* :X /* :Y */ :Z */ ?", {"W"}},
      {"-- :X\r\n:Y // :Z\n:V", "-- :X\r\n? // :Z\n?", {"Y", "V"}},
      {"a(:P1,:P2)", "a(?,?)", {"P1", "P2"}},
      {"a : b", "a : b", {}},
      {"'unterminated :A", "'unterminated :A", {}},
  };
  for (const TCase& c : cases) {
    TParams params;
    EXPECT_EQ(Narrow(vxdbParseSQL(vxStringToWideString(c.text, 0), &params)), c.processed) << c.text;
    std::vector<std::string> names;
    for (int i = 0; i < params.Count(); ++i) names.push_back(params.Items(i)->Name);
    EXPECT_EQ(names, c.names) << c.text;
  }
  // The text ends at a character 0.
  std::u16string withZero = u"a = :A";
  withZero += u'\0';
  withZero += u":B";
  TParams params;
  EXPECT_EQ(Narrow(vxdbParseSQL(withZero, &params)), "a = ?");
  EXPECT_EQ(params.Count(), 1);
}

TEST_F(QueryTest, DirectExecutionWithoutAResultLeavesTheQueryClosed) {
  q->SetSQL("update t set a = :A where b = :B");
  ASSERT_EQ(q->Params().Count(), 2);
  q->Params().ParamByName("A")->SetAsInteger(7);
  q->Params().ParamByName("B")->SetAsString("x");
  S().RowsAffected = 5;
  S().Log = {"line one", "", "line three"};
  q->Open();
  EXPECT_FALSE(q->GetActive());
  EXPECT_EQ(q->RowsAffected(), 5);
  EXPECT_EQ(q->SqlLog(), S().Log);
  EXPECT_EQ(S().Directs, 1);
  EXPECT_EQ(S().Prepares, 0);
  EXPECT_FALSE(q->Prepared());
  ASSERT_EQ(S().Texts.size(), 1u);
  EXPECT_EQ(Narrow(S().Texts[0]), "update t set a = ? where b = ?");
  ASSERT_EQ(S().LastParams.size(), 2u);
  EXPECT_EQ(S().LastParams[0].Name, "A");
  EXPECT_EQ(S().LastParams[0].DataType, vxtInt32);
  EXPECT_EQ(S().LastParams[0].Value, (TvxDynByteArray{7, 0, 0, 0}));
  EXPECT_EQ(S().LastParams[1].Value, (TvxDynByteArray{'x', 0}));  // text in code page 65001, terminated
  // Changing the text keeps the values of names that stay.
  q->SetSQL("update t set a = :A, c = :C");
  EXPECT_EQ(q->Params().ParamByName("A")->GetAsInteger(), 7);
  EXPECT_TRUE(q->Params().ParamByName("C")->IsNull());
}

TEST_F(QueryTest, ResultCursorOpensAndLiveNeedsRequestLive) {
  S().ResultCursor = true;
  S().Live = true;
  q->SetSQL("select * from t");
  q->Open();
  EXPECT_TRUE(q->GetActive());
  int n = 0;
  for (q->First(); !q->GetEof(); q->Next()) ++n;
  EXPECT_EQ(n, 3);
  EXPECT_FALSE(q->GetCanModify());  // the engine says live, but it was not asked
  EXPECT_EQ(S().LastOpenMode, TvxServerOpenMode::ReadOnly);
  q->Close();
  q->SetRequestLive(true);
  q->Open();
  EXPECT_EQ(S().LastOpenMode, TvxServerOpenMode::ReadWrite);
  EXPECT_TRUE(q->GetLive());
  q->Close();
  // Prepared: executed through the statement, still prepared after close.
  q->Prepare();
  EXPECT_TRUE(q->Prepared());
  q->Open();
  q->Close();
  q->Open();
  q->Close();
  EXPECT_EQ(S().Prepares, 1);
  EXPECT_EQ(S().Executes, 2);
  EXPECT_TRUE(q->Prepared());
  q->UnPrepare();
  EXPECT_FALSE(q->Prepared());
}

TEST_F(QueryTest, StageFailuresCarryTheEngineText) {
  q->SetSQL("select bad");
  S().FailStage = 1;
  S().FailCode = 11777;
  S().FailText = "syntax error near bad";
  TStandInRaised r = CatchStandInError([&] { q->Open(); });
  EXPECT_EQ(r.Code, 11777);
  EXPECT_NE(r.Message.find("Query preparation failed: \r\nsyntax error near bad"), std::string::npos) << r.Message;
  S().FailStage = 3;
  r = CatchStandInError([&] { q->ExecSQL(); });
  EXPECT_NE(r.Message.find("Query execution failed: \r\nsyntax error near bad"), std::string::npos) << r.Message;
  // Without text the code's own message.
  S().FailText.clear();
  r = CatchStandInError([&] { q->ExecSQL(); });
  EXPECT_EQ(r.Code, 11777);
  EXPECT_EQ(r.Message.find("Query execution failed"), std::string::npos) << r.Message;
  // Prepared through the statement.
  S().FailStage = 1;
  S().FailText = "no such table";
  r = CatchStandInError([&] { q->Prepare(); });
  EXPECT_NE(r.Message.find("Query preparation failed: \r\nno such table"), std::string::npos) << r.Message;
  EXPECT_FALSE(q->Prepared());
  // An empty statement.
  q->SetSQL("");
  S().FailStage = 0;
  r = CatchStandInError([&] { q->ExecSQL(); });
  EXPECT_NE(r.Message.find("No SQL statement specified"), std::string::npos) << r.Message;
}

TEST_F(QueryTest, OutputParametersAreCopiedBackWhenTheListMatches) {
  q->SetSQL("call p(:In, :Out)");
  q->Params().ParamByName("In")->SetAsInteger(1);
  q->Params().ParamByName("In")->ParamType = ptInput;
  q->Params().ParamByName("Out")->ParamType = ptOutput;
  q->Params().ParamByName("Out")->DataType = ftInteger;
  q->ExecSQL();
  EXPECT_EQ(q->Params().ParamByName("Out")->GetAsInteger(), 42);
  // Prepared: read back through the statement.
  q->Params().ParamByName("Out")->Clear();
  q->Prepare();
  q->ExecSQL();
  EXPECT_EQ(q->Params().ParamByName("Out")->GetAsInteger(), 42);
  q->UnPrepare();
  // A list that does not match Params is refused.
  S().WrongOutputList = true;
  EXPECT_EQ(CatchStandInError([&] { q->ExecSQL(); }).Code, 9986);
}

TEST_F(QueryTest, DamagedRepliesAreErrors) {
  q->SetSQL("update t set a = 1");
  S().Log = {"a"};
  // The stand-in's reply is fine; a provider statement through a dataset
  // keeps "?" inside literals.
  auto other = std::make_unique<TStandInDataSet>();
  other->dsSetDataBase(database.get());
  S().RowsAffected = 2;
  EXPECT_EQ(other->PSExecuteStatement("update t set a = '?', b = ? where c = \"?\"", nullptr, nullptr), 2);
  EXPECT_EQ(Narrow(S().Texts.back()), "update t set a = '?', b = ? where c = \"?\"");
  // A reply that announces more log lines than it holds.
  TvxMemoryStream reply;
  const int32_t rows = 1, read = 1, lines = 1000;
  reply.Write(&rows, 4);
  reply.Write(&read, 4);
  reply.Write(&lines, 4);
  reply.SetPosition(0);
  EXPECT_EQ(CatchStandInError([&] { q->sdsReadReply(&reply, false); }).Code, 9217);
}

// ==== special keys over a stand-in cursor =======================================================

// A TMemCursor whose table has a token index ("Tokens": 4 characters and
// a location) and the sequential access index; it records the key of each
// key search and finds nothing.
class TKeyCursor : public TMemCursor {
 public:
  TKeyCursor(TvxAbstractDatabase* db, uint32_t timeout) : TMemCursor(db, timeout) {
    TvxMainIndicesDescriptor* ix = dict.EnsureIndicesDescriptor();
    ix->AddIndex("Sequential Access Index", 0, nullptr, TvxBaseKeyDescriptor::TClass::Of<TvxRefKeyDescriptor>(), "",
                 vxDupNone);
    auto* token = static_cast<TvxMainIndexTokenKeyDescriptor*>(
        ix->AddIndex("Tokens", 0, nullptr, TvxBaseKeyDescriptor::TClass::Of<TvxMainIndexTokenKeyDescriptor>(), "",
                     vxDupAllowed)
            ->GetKeyDescriptor());
    token->SetMaxTokenSize(4);
    token->SetIncludeLocation(true);
  }
  int32_t SwitchToIndex(const std::string& name, int32_t, bool) override {
    Index = dict.GetIndicesDescriptor()->GetIndexFromName(name);
    return 0;
  }
  int32_t GetIndexID(int32_t& n) override {
    n = Index;
    return 0;
  }
  int32_t RecordGetForKey(int32_t, int32_t, bool keyIsRecord, const void* key, void*, uint8_t, bool) override {
    KeyWasRecord = keyIsRecord;
    const int32_t length = dict.GetKeyLength(Index);
    LastKey.assign(static_cast<const uint8_t*>(key), static_cast<const uint8_t*>(key) + length);
    return 8710;
  }
  int32_t Index = 0;
  bool KeyWasRecord = true;
  std::vector<uint8_t> LastKey;
};

class TKeyDataSet : public TvxIndexDataSet {
 public:
  TKeyCursor* Cursor = nullptr;
  std::string Index;
  ~TKeyDataSet() override {
    Destroying();
    try {
      Close();
    } catch (...) {
    }
  }

 protected:
  void dsOpenCursorID() override {
    Cursor = vxNewServerObject<TKeyCursor>(GetCursorHandle()->GetDatabase()->GetServerDatabase(), 0u);
    dsTakeCursor(Cursor);
    indexName_ = Index;
    indexSwitchPending_ = true;
  }
};

TEST_F(StandInDataSetTest, TokenAndReferenceKeysStayInsideTheirKeys) {
  TKeyDataSet t;
  t.dsSetDataBase(database.get());
  t.Index = "Tokens";
  t.Open();
  auto chars = [&] {
    std::vector<uint8_t>& k = t.Cursor->LastKey;
    uint16_t n = 0;
    std::memcpy(&n, k.data(), 2);
    std::u16string s(n, u'\0');
    std::memcpy(s.data(), k.data() + 2, std::min<size_t>(n * 2u, k.size() - 2));
    return s;
  };
  // Key length 14: the count word, 4 characters, the location. A longer
  // token is cut at 4 characters, never writing past the key.
  EXPECT_FALSE(t.FindKey({TvxVariant(std::u16string(u"abcdefghij"))}));
  EXPECT_FALSE(t.Cursor->KeyWasRecord);  // a built key
  EXPECT_EQ(chars(), u"abcd");
  // Never between the halves of a surrogate pair.
  EXPECT_FALSE(t.FindKey({TvxVariant(std::u16string(u"abc\U0001F600"))}));
  EXPECT_EQ(chars(), u"abc");
  // Integers become their decimal text.
  EXPECT_FALSE(t.FindKey({TvxVariant(int32_t{1234567})}));
  EXPECT_EQ(chars(), u"1234");
  TStandInRaised r = CatchStandInError([&] { t.FindKey({TvxVariant(int32_t{1}), TvxVariant(int32_t{2})}); });
  EXPECT_EQ(r.Message, "Invalid value for field '<Token>'");

  // The reference-number index: digits as text, one value only.
  t.SetIndexName("Sequential Access Index");
  EXPECT_FALSE(t.FindKey({TvxVariant::AnsiString("42")}));
  int64_t ref = 0;
  std::memcpy(&ref, t.Cursor->LastKey.data(), 8);
  EXPECT_EQ(ref, 42);
  r = CatchStandInError([&] { t.FindKey({TvxVariant::AnsiString("4"), TvxVariant::AnsiString("2")}); });
  EXPECT_EQ(r.Message, "Invalid value for field '<RefNr>'");
  EXPECT_TRUE(CatchStandInError([&] { t.FindKey({TvxVariant(int32_t{42})}); }).Raised);  // a plain 32-bit integer
}

TEST_F(QueryTest, UnboundParametersComeFromTheMasterAndFollowIt) {
  TStandInDataSet master;
  master.dsSetDataBase(database.get());
  master.Fill = [](TMemCursor& c) {
    for (int i = 1; i <= 3; ++i) c.Add(i * 10);
  };
  master.Open();
  TvxComponentPtr<TDataSource> source(new TDataSource());
  source->SetDataSet(&master);
  S().ResultCursor = true;
  q->SetSQL("select * from d where id = :ID and kind = :Kind");
  q->Params().ParamByName("Kind")->SetAsInteger(5);  // given: stays
  q->SetDataSource(source.get());
  q->Open();
  ASSERT_EQ(S().LastParams.size(), 2u);
  EXPECT_EQ(S().LastParams[0].Value, (TvxDynByteArray{10, 0, 0, 0}));
  EXPECT_EQ(S().LastParams[1].Value, (TvxDynByteArray{5, 0, 0, 0}));
  EXPECT_FALSE(q->Params().ParamByName("ID")->Bound);
  // The master moves: the query runs again with the new value.
  const int runs = S().Directs;
  master.Next();
  EXPECT_EQ(S().Directs, runs + 1);
  EXPECT_EQ(S().LastParams[0].Value, (TvxDynByteArray{20, 0, 0, 0}));
  q->Close();
  // A source fed by the query itself would close a circle.
  TvxComponentPtr<TDataSource> own(new TDataSource());
  own->SetDataSet(q.get());
  EXPECT_NE(CatchStandInError([&] { q->SetDataSource(own.get()); }).Message.find("Circular data link with data source"),
            std::string::npos);
}

}  // namespace
