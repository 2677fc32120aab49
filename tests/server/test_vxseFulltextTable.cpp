// Tests of vxseFulltextEngineTable, vxseFulltextEngineCursor,
// vxseFulltextTokenIndexCursor (on stored tables).
//
// Full text on real tables: a table whose dictionary carries a "Fulltext"
// descriptor (a text field and a memo field, cut at spaces and punctuation,
// lower-cased, kept in a bit-array token index with per-field, whole-record
// and segment-directory arrays and in a main-index token index of the
// table). Token keys and bit-array bytes after insert, modify and delete;
// token lookups through the table's index against a brute-force model over
// 10,000 generated documents in two locales, through a rolled-back level, a
// committed one and a reopen. Token checks after insert, modify and delete
// for a cursor of either BLOB handler, and for every way a caching cursor
// can change a stored memo before (or instead of) posting its record.
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <random>
#include <set>

#include "server_test_util.h"
#include "vxllStartup.h"
#include "vxllStreams.h"
#include "vxsdDataDictionaryFulltext.h"
#include "vxsdKeyEngineToken.h"
#include "vxsrBlobHandlerCaching.h"
#include "vxseFulltextEngineCursor.h"
#include "vxseFulltextEngineTable.h"
#include "vxsrServerDatabase.h"
#include "vxsrServerTableCursor.h"

using namespace vxtest;

namespace {

constexpr int kLoc = 0, kTitle = 1, kBody = 2;
constexpr int kWordsIndex = 2;  // 0 the reference index, 1 ByLoc
using TKeyClass = TvxBaseKeyDescriptor::TClass;
using TFilterClass = TvxBaseTokenFilterDescriptor::TClass;
using TTokenIndexClass = TvxBaseTokenIndexDescriptor::TClass;

// Docs: Loc (Word32, the location), Title (NullString 60), Body (memo).
std::unique_ptr<TvxDataDictionary> DocsDictionary(uint32_t locale) {
  auto d = std::make_unique<TvxDataDictionary>();
  // The table's locale: the full-text items take it (they store none of their own).
  if (locale) d->AddLocaleDescriptor()->SetLocale(locale);
  TvxFieldsDescriptor& f = *d->GetFieldsDescriptor();
  f.AddField("Loc", "", vxtWord32, 0, 0, true);
  f.AddField("Title", "", vxtNullString, 60, 0, false);
  f.AddField("Body", "", vxtBlobMemo, 0, 0, false);
  d->AddBlobDescriptor();
  TvxMainIndicesDescriptor* ix = d->GetIndicesDescriptor();
  static_cast<TvxCompKeyDescriptor*>(ix->AddIndex("ByLoc", 0, nullptr, nullptr, "", vxDupNone)->GetKeyDescriptor())
      ->AddKeyField(kLoc);
  ix->AddIndex("Words", 0, nullptr, TKeyClass::Of<TvxMainIndexTokenKeyDescriptor>(), "", vxDupAllowed);
  auto* ft = static_cast<TvxFulltextDescriptor*>(
      d->GetCustomDescsDescriptor()->AddCustom(vxFulltextName, TvxBaseCustomDescriptor::TClass::Of<TvxFulltextDescriptor>()));
  TvxFulltextIndexDescriptor* index = ft->AddFulltextIndex("", nullptr, 1);
  static_cast<TvxFieldTokenExtractorDescriptor*>(index->GetTokenExtractorHub()->Add("Title"))->SetFieldNumber(kTitle);
  static_cast<TvxFieldTokenExtractorDescriptor*>(index->GetTokenExtractorHub()->Add("Body"))->SetFieldNumber(kBody);
  TvxTokenFilterHubDescriptor* filters = index->GetTokenFilterHub();
  static_cast<TvxCategorySeparatorTokenFilterDescriptor*>(
      filters->Add("Cut", TFilterClass::Of<TvxCategorySeparatorTokenFilterDescriptor>()))
      ->SetSeparatorCategories(vxCategories({ccSeparatorSpace, ccPunctuationOther, ccPunctuationDash}));
  filters->Add("Lower", TFilterClass::Of<TvxLowercaseLocaleMappingTokenFilterDescriptor>());
  auto* words = static_cast<TvxBitArrayTokenIndexDescriptor*>(index->GetTokenIndexHub()->Add("W"));
  words->SetMaxTokenSize(20);
  words->SetPerFieldIndex(true);
  words->SetPerLocationIndex(true);
  words->SetSegmentIndex(true);
  auto* main = static_cast<TvxMainIndexTokenIndexDescriptor*>(
      index->GetTokenIndexHub()->Add("Main", TTokenIndexClass::Of<TvxMainIndexTokenIndexDescriptor>()));
  main->SetMainIndexNumber(kWordsIndex);
  TvxTokenIndicesDescriptor* storage = ft->SetIndicesDescriptor(nullptr);
  for (const std::string& name : {words->GetIndexName(), words->GetIndexName("Reverse")})
    storage->AddIndex(name, 0, nullptr, TKeyClass::Of<TvxBitArrayTokenKeyDescriptor>(), "", vxDupNone);
  return d;
}

class FulltextTableTest : public ServerFixture {
 protected:
  // The fixture's client is of the engine's own version: its table cursors
  // keep BLOB changes until the record is posted (the caching handler).
  explicit FulltextTableTest(int32_t clientVersion = vxEngineVersion) : clientVersion_(clientVersion) {}
  bool Caching() const { return clientVersion_ >= vxCachingBlobHandlerClientVersion; }
  void SetUp() override {
    ServerFixture::SetUp();
    if (clientVersion_ != vxEngineVersion) OpenSession();
    Folder();
  }
  void OpenSession() {
    TvxAbstractSession* s = nullptr;
    ASSERT_EQ(engine_->SessionOpenEx(s, "user", "", "test", vxtest::kFarTimeout, clientVersion_), 0);
    session_ = static_cast<TvxServerSession*>(s);
  }
  void TearDown() override {
    if (c_) c_->Free();
    c_ = nullptr;
    ServerFixture::TearDown();
  }
  void Create(uint32_t locale, const std::string& name = "Docs") {
    auto d = DocsDictionary(locale);
    ASSERT_EQ(database_->CreateTable(false, name, "", d.get(), 0, false), 0) << PendingText();
    Open(name);
  }
  void Open(const std::string& name = "Docs") {
    if (c_) c_->Free();
    c_ = nullptr;
    TvxAbstractCursor* c = nullptr;
    ASSERT_EQ(database_->OpenTable(c, name, "", TvxServerOpenMode::ReadWrite, TvxServerShareMode::Shared,
                                   vxtest::kFarTimeout, false),
              0)
        << PendingText();
    c_ = static_cast<TvxServerTableCursor*>(c);
    ASSERT_NE(c_->GetFulltextEngine(), nullptr);
    ASSERT_EQ(dynamic_cast<TvxCachingBlobHandler*>(c_->GetBlobHandler()) != nullptr, Caching());
  }
  void Reopen(const std::string& name) {
    c_->Free();
    c_ = nullptr;
    engine_->Close();
    engine_->Open();
    OpenSession();
    folder_ = nullptr;
    Folder();
    Open(name);
  }
  TvxFieldsDescriptor* F() { return c_->GetTableDescriptor()->GetFieldsDescriptor(); }
  // A record with its body in a new BLOB (none for an empty body).
  std::vector<uint8_t> Record(uint32_t loc, const std::string& title, const std::string& body) {
    std::vector<uint8_t> r(static_cast<size_t>(F()->GetRecordLength()));
    F()->InitRecord(r.data());
    F()->SetRecordFieldAsVariant(r.data(), kLoc, TvxVariant(static_cast<int64_t>(loc)));
    if (!title.empty()) F()->SetRecordFieldAsVariant(r.data(), kTitle, TvxVariant::AnsiString(title));
    if (!body.empty()) {
      uint64_t blob = 0;
      EXPECT_EQ(c_->BlobCreate(kBody, blob), 0) << PendingText();
      EXPECT_EQ(c_->BlobWrite(kBody, 0, blob, static_cast<uint32_t>(body.size()), body.data()), 0) << PendingText();
      F()->SetRecordField(kBody, r.data(), &blob);
    }
    return r;
  }
  int32_t Insert(uint32_t loc, const std::string& title, const std::string& body) {
    auto r = Record(loc, title, body);
    return c_->RecordInsert(0, r.data());
  }
  // Makes the record of `loc` current and answers it.
  std::vector<uint8_t> Seek(uint32_t loc) {
    auto k = Record(loc, "", "");
    EXPECT_EQ(c_->SwitchToIndex("ByLoc", -1, false), 0);
    EXPECT_EQ(c_->SetToKey(0, 1, 0, true, k.data()), 0);
    EXPECT_EQ(c_->RecordGetNext(0, k.data()), 0) << "no record at " << loc;
    return k;
  }
  // The body's BLOB number of a record; 0 when the body is null.
  uint64_t BodyBlob(const std::vector<uint8_t>& record) {
    uint64_t blob = 0;
    bool isNull = true;
    F()->GetRecordField(kBody, record.data(), &blob, isNull);
    return isNull ? 0 : blob;
  }
  // A new title and body, the body in a new BLOB. The old body's BLOB is
  // deleted as the cursor's handler wants it: a caching cursor deletes it
  // before posting (the deletion waits for the post), a pass-through cursor
  // after (its deletion is immediate, and the change still has to read the
  // old text to take the old words out).
  int32_t Modify(uint32_t loc, const std::string& title, const std::string& body) {
    const uint64_t old = BodyBlob(Seek(loc));
    if (old && Caching()) {
      if (int32_t r = c_->BlobDelete(kBody, old)) return r;
    }
    auto r = Record(loc, title, body);
    int32_t code = c_->RecordModify(r.data(), true);
    if (code == 0 && old && !Caching()) code = c_->BlobDelete(kBody, old);
    return code;
  }
  // The body of `loc` as this cursor reads it: "<null>" for a null body,
  // "<none>" without a record.
  std::string Body(uint32_t loc) {
    auto r = Record(loc, "", "");
    EXPECT_EQ(c_->SwitchToIndex("ByLoc", -1, false), 0);
    if (c_->SetToKey(0, 1, 0, true, r.data()) != 0 || c_->RecordGetNext(0, r.data()) != 0) return "<none>";
    TvxVariant v;
    F()->GetFieldAsVariant(r.data(), kLoc, v);
    if (v.AsInt64() != loc) return "<none>";
    const uint64_t blob = BodyBlob(r);
    if (!blob) return "<null>";
    uint32_t length = 0;
    EXPECT_EQ(c_->BlobGetLength(kBody, length, blob, false), 0) << PendingText();
    TvxMemoryStream m;
    EXPECT_EQ(c_->BlobRead(kBody, 0, blob, length, &m, false), 0) << PendingText();
    return std::string(reinterpret_cast<const char*>(m.GetMemory()), static_cast<size_t>(m.GetSize()));
  }
  int32_t Delete(uint32_t loc) {
    Seek(loc);
    return c_->RecordDelete(nullptr);
  }
  // The locations whose records hold `token`, through the main-index token index.
  std::set<uint32_t> Lookup(const std::u16string& token) {
    std::set<uint32_t> locs;
    EXPECT_EQ(c_->SwitchToIndex("Words", -1, false), 0);
    auto* keys = dynamic_cast<TvxMainIndexTokenKeyEngine*>(c_->GetCurrentIndex()->GetKeyEngine());
    std::vector<uint8_t> key(static_cast<size_t>(keys->GetKeyLength()));
    keys->BuildTokenKey(0, token, 0, key.data());
    EXPECT_EQ(c_->SetRange(1, 0, false, key.data(), true, 1, 0, false, key.data(), true), 0) << PendingText();
    EXPECT_EQ(c_->SetToBegin(), 0);
    std::vector<uint8_t> r(static_cast<size_t>(F()->GetRecordLength()));
    while (c_->RecordGetNext(0, r.data()) == 0) {
      TvxVariant v;
      F()->GetFieldAsVariant(r.data(), kLoc, v);
      locs.insert(static_cast<uint32_t>(v.AsInt64()));
    }
    EXPECT_EQ(c_->ResetRange(), 0);
    return locs;
  }
  TvxBitArrayTokenIndexTableEngine* Bits() {
    auto* table = static_cast<TvxFulltextTableEngine*>(c_->GetTable()->GetFulltextEngine());
    return static_cast<TvxBitArrayTokenIndexTableEngine*>(table->GetIndex(0)->GetTokenIndexHub()->Item(0));
  }
  // The bytes of the bit array of (segment, token, field); empty without key.
  std::vector<uint8_t> Array(uint16_t segment, const std::u16string& token, uint16_t field = 0xFFFF) {
    TvxBaseIndexEngine* forward = Bits()->GetForwardIndex();
    TvxBaseKeyEngine* keys = forward->GetKeyEngine();
    std::vector<uint8_t> key(static_cast<size_t>(keys->GetKeyLength()));
    keys->BuildTokenKey(segment, token, field, key.data());
    auto path = forward->CreatePath();
    if (!forward->SetToKey(nullptr, key.data(), nullptr, 0, path.get(), 0, 0, 0) || !path->IsOnRecord()) return {};
    TvxBaseBlobEngine* blobs = static_cast<TvxFulltextTableEngine*>(c_->GetTable()->GetFulltextEngine())->GetBlobEngine();
    int32_t length = 0;
    EXPECT_EQ(blobs->BlobGetLength(nullptr, length, nullptr, nullptr, static_cast<uint64_t>(path->GetRefNr())), 0);
    TvxMemoryStream m;
    EXPECT_EQ(blobs->BlobRead(nullptr, 0, m, nullptr, nullptr, length, static_cast<uint64_t>(path->GetRefNr())), 0);
    const auto* p = static_cast<const uint8_t*>(m.GetMemory());
    return std::vector<uint8_t>(p, p + m.GetSize());
  }

  void RunCorpus(uint32_t locale);
  const int32_t clientVersion_;
  TvxServerTableCursor* c_ = nullptr;
};

// The same checks for a client whose cursors pass BLOB changes straight to
// the table (the pass-through handler) and for one whose cursors keep them
// until the record is posted (the caching handler).
struct THandlerCase {
  const char* name;
  int32_t clientVersion;
};
void PrintTo(const THandlerCase& c, std::ostream* os) { *os << c.name; }
const THandlerCase kHandlerCases[] = {
    {"PassThrough", vxCachingBlobHandlerClientVersion - 1},
    {"Caching", vxCachingBlobHandlerClientVersion},
};

class FulltextHandlerTest : public FulltextTableTest, public ::testing::WithParamInterface<THandlerCase> {
 protected:
  FulltextHandlerTest() : FulltextTableTest(GetParam().clientVersion) {}
};

using Bytes = std::vector<uint8_t>;

TEST_P(FulltextHandlerTest, KeysAndBitArraysFollowInsertModifyAndDelete) {
  Create(0);
  ASSERT_EQ(Insert(0, "Alpha beta", ""), 0) << PendingText();
  // Location 0 is bit 0 of segment 0: count 1, byte 0x01; per field
  // (title = field 0) and for the whole record (0xFFFF).
  EXPECT_EQ(Array(0, u"alpha"), (Bytes{1, 0, 0, 0, 0x01}));
  EXPECT_EQ(Array(0, u"alpha", 0), (Bytes{1, 0, 0, 0, 0x01}));
  EXPECT_EQ(Array(0, u"alpha", 1), Bytes{});
  // The directory (segment 0xFFFF) records segment 0.
  EXPECT_EQ(Array(0xFFFF, u"alpha"), (Bytes{1, 0, 0, 0, 0x01}));
  ASSERT_EQ(Insert(13, "", "alpha, GAMMA"), 0) << PendingText();
  EXPECT_EQ(Array(0, u"alpha"), (Bytes{2, 0, 0, 0, 0x01, 0x20})) << "bit 13: byte 1, 0x20";
  EXPECT_EQ(Array(0, u"alpha", 1), (Bytes{1, 0, 0, 0, 0x00, 0x20})) << "the body is field 1";
  // Location 524288 is bit 0 of segment 1; the directory gains bit 1.
  ASSERT_EQ(Insert(524288, "alpha", ""), 0) << PendingText();
  EXPECT_EQ(Array(1, u"alpha"), (Bytes{1, 0, 0, 0, 0x01}));
  EXPECT_EQ(Array(0xFFFF, u"alpha"), (Bytes{2, 0, 0, 0, 0x03}));
  EXPECT_EQ(Lookup(u"alpha"), (std::set<uint32_t>{0, 13, 524288}));
  EXPECT_TRUE(Lookup(u"ALPHA").empty()) << "without a locale the token keys compare by their bytes";
  // Modify: only the changed word moves; the array never shrinks.
  ASSERT_EQ(Modify(13, "", "gamma delta"), 0) << PendingText();
  EXPECT_EQ(Array(0, u"alpha"), (Bytes{1, 0, 0, 0, 0x01, 0x00}));
  EXPECT_EQ(Lookup(u"gamma"), (std::set<uint32_t>{13}));
  EXPECT_EQ(Lookup(u"delta"), (std::set<uint32_t>{13}));
  // Delete: the last record of segment 1 takes its array and the directory's bit.
  ASSERT_EQ(Delete(524288), 0) << PendingText();
  EXPECT_EQ(Array(1, u"alpha"), Bytes{});
  EXPECT_EQ(Array(0xFFFF, u"alpha"), (Bytes{1, 0, 0, 0, 0x01}));
  ASSERT_EQ(Delete(0), 0) << PendingText();
  EXPECT_EQ(Array(0, u"alpha"), Bytes{});
  EXPECT_EQ(Array(0xFFFF, u"alpha"), Bytes{}) << "the directory array went with its last bit";
  EXPECT_TRUE(Lookup(u"alpha").empty());
  EXPECT_TRUE(Lookup(u"beta").empty());
}

INSTANTIATE_TEST_SUITE_P(, FulltextHandlerTest, ::testing::ValuesIn(kHandlerCases),
                         [](const ::testing::TestParamInfo<THandlerCase>& info) { return info.param.name; });

// Every way a caching cursor changes the stored memo of a record before it
// posts the record, or deletes the record instead: the old words come from
// the stored text whatever the cursor holds pending, the new ones from the
// record as posted, and no BLOB state is left over.
TEST_F(FulltextTableTest, PendingMemoChangesOfACachingCursorReachTheTokens) {
  using TChange = std::function<int32_t(std::vector<uint8_t>& record, uint64_t body)>;
  struct TCase {
    const char* what;
    TChange change;
    std::set<std::string> words;  // the words of location 7 afterwards
    const char* body;             // its body afterwards; "<none>": the record is gone
  };
  auto write = [this](uint64_t blob, const std::string& text) {
    EXPECT_EQ(c_->BlobTruncate(kBody, 0, blob), 0) << PendingText();
    return text.empty() ? 0 : c_->BlobWrite(kBody, 0, blob, static_cast<uint32_t>(text.size()), text.data());
  };
  const TCase cases[] = {
      {"rewritten in place and posted",
       [&](std::vector<uint8_t>& r, uint64_t b) {
         if (int32_t code = write(b, "gamma delta")) return code;
         return c_->RecordModify(r.data(), true);
       },
       {"title", "gamma", "delta"}, "gamma delta"},
      {"replaced by a new BLOB and posted",
       [&](std::vector<uint8_t>&, uint64_t) { return Modify(7, "title", "gamma delta"); },
       {"title", "gamma", "delta"}, "gamma delta"},
      {"emptied and posted",
       [&](std::vector<uint8_t>& r, uint64_t b) {
         if (int32_t code = write(b, "")) return code;
         return c_->RecordModify(r.data(), true);
       },
       {"title"}, "<null>"},
      {"deleted and posted without a body",
       [&](std::vector<uint8_t>& r, uint64_t b) {
         if (int32_t code = c_->BlobDelete(kBody, b)) return code;
         F()->SetRecordFieldNull(kBody, r.data(), true);
         return c_->RecordModify(r.data(), true);
       },
       {"title"}, "<null>"},
      {"rewritten, then the record deleted",
       [&](std::vector<uint8_t>&, uint64_t b) {
         if (int32_t code = write(b, "gamma")) return code;
         return c_->RecordDelete(nullptr);
       },
       {}, "<none>"},
      {"deleted, then the record deleted",
       [&](std::vector<uint8_t>&, uint64_t b) {
         if (int32_t code = c_->BlobDelete(kBody, b)) return code;
         return c_->RecordDelete(nullptr);
       },
       {}, "<none>"},
  };
  int n = 0;
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.what);
    Create(0, "Docs" + std::to_string(n++));
    ASSERT_EQ(Insert(7, "title", "alpha beta"), 0) << PendingText();
    ASSERT_EQ(Insert(9, "", "alpha"), 0) << PendingText();
    auto record = Seek(7);
    ASSERT_NE(BodyBlob(record), 0u);
    ASSERT_EQ(c.change(record, BodyBlob(record)), 0) << PendingText();
    for (const std::string w : {"alpha", "beta", "gamma", "delta", "title"}) {
      std::set<uint32_t> expected;
      if (c.words.count(w)) expected.insert(7);
      if (w == "alpha") expected.insert(9);
      const std::u16string token(w.begin(), w.end());
      EXPECT_EQ(Lookup(token), expected) << w;
      EXPECT_EQ(Array(0, token).empty(), expected.empty()) << w;
    }
    EXPECT_EQ(Body(7), c.body);
    EXPECT_EQ(Body(9), "alpha");
    EXPECT_FALSE(c_->GetBlobHandler()->bhHasCachedBlobs()) << "every BLOB state was settled";
  }
}

TEST_F(FulltextTableTest, ATableReadBackKeepsItsBitArraysAndKeys) {
  Create(0x0407);
  ASSERT_EQ(Insert(3, "alpha", ""), 0) << PendingText();
  Reopen("Docs");
  ASSERT_EQ(Insert(5, "alpha beta", ""), 0) << PendingText();
  EXPECT_EQ(Array(0, u"alpha"), (Bytes{2, 0, 0, 0, 0x28}));
  ASSERT_EQ(Insert(600000, "zzneu", ""), 0) << PendingText();
  // 600000 - 524288 = 75712: bit 0 of byte 4 + 9464 of segment 1.
  const Bytes a = Array(1, u"zzneu");
  ASSERT_EQ(a.size(), 4u + 9464u + 1u);
  EXPECT_EQ(a[0], 1);
  EXPECT_EQ(a.back(), 0x01);
  ASSERT_EQ(Delete(3), 0) << PendingText();
  EXPECT_EQ(Lookup(u"alpha"), (std::set<uint32_t>{5}));
  EXPECT_EQ(Array(0, u"alpha"), (Bytes{1, 0, 0, 0, 0x20}));
}

TEST_F(FulltextTableTest, BatchInsertsAndDeletingManyKeepTheTokensCurrent) {
  Create(0);
  std::vector<uint8_t> batch;
  for (uint32_t loc : {1u, 2u, 3u}) {
    auto r = Record(loc, loc == 2 ? "red green" : "red", "");
    batch.insert(batch.end(), r.begin(), r.end());
  }
  ASSERT_EQ(c_->RecordInsertBatch(3, batch.data()), 0) << PendingText();
  EXPECT_EQ(Lookup(u"red"), (std::set<uint32_t>{1, 2, 3}));
  EXPECT_EQ(Array(0, u"red"), (Bytes{3, 0, 0, 0, 0x0E}));
  // Delete the records 2 and 3 through a range on ByLoc.
  ASSERT_EQ(c_->SwitchToIndex("ByLoc", -1, false), 0);
  auto lo = Record(2, "", ""), hi = Record(3, "", "");
  ASSERT_EQ(c_->SetRange(1, 0, true, lo.data(), true, 1, 0, true, hi.data(), true), 0);
  ASSERT_EQ(c_->DeleteRecords(), 0) << PendingText();
  ASSERT_EQ(c_->ResetRange(), 0);
  EXPECT_EQ(Lookup(u"red"), (std::set<uint32_t>{1}));
  EXPECT_TRUE(Lookup(u"green").empty());
  EXPECT_EQ(Array(0, u"red"), (Bytes{1, 0, 0, 0, 0x02}));
  EXPECT_EQ(Array(0, u"green"), Bytes{});
}

TEST_F(FulltextTableTest, AFailedChangeLeavesNoTokenBehind) {
  Create(0);
  ASSERT_EQ(Insert(5, "one two", ""), 0);
  // A duplicate location is refused by ByLoc; its tokens go with it.
  EXPECT_NE(Insert(5, "three", ""), 0);
  EXPECT_TRUE(Lookup(u"three").empty());
  EXPECT_EQ(Array(0, u"three"), Bytes{});
  // Inside a user transaction: a nested level rolled back, then the outer.
  TvxAbstractTransContext* tx = database_->GetTransContext();
  ASSERT_EQ(tx->StartTransaction(false, false), 0);
  ASSERT_EQ(Insert(6, "four", ""), 0);
  ASSERT_EQ(tx->StartTransaction(false, false), 0);
  ASSERT_EQ(Modify(5, "five", ""), 0);
  EXPECT_EQ(Lookup(u"five"), (std::set<uint32_t>{5}));
  ASSERT_EQ(tx->Rollback(), 0);
  EXPECT_TRUE(Lookup(u"five").empty());
  EXPECT_EQ(Lookup(u"one"), (std::set<uint32_t>{5}));
  EXPECT_EQ(Lookup(u"four"), (std::set<uint32_t>{6}));
  ASSERT_EQ(tx->Rollback(), 0);
  EXPECT_TRUE(Lookup(u"four").empty());
  EXPECT_EQ(Array(0, u"four"), Bytes{});
}

// Generated documents against a model of their words.
class Corpus {
 public:
  explicit Corpus(uint32_t seed) : rng_(seed) {
    const char* stems[] = {"stra", "haus", "b\xFC" "cher", "K\xC4" "SE", "apfel", "Birne", "zug", "Mond", "sonne",
                           "data", "BASE", "index", "r\xF6" "hre", "wolke", "feld", "WERT", "baum", "see"};
    for (const char* s : stems)
      for (int i = 0; i < 15; ++i) words_.push_back(std::string(s) + (i ? std::to_string(i) : ""));
  }
  // Words joined by separators; `max` words at most.
  std::string Text(int max) {
    std::string t;
    const int n = static_cast<int>(rng_() % static_cast<uint32_t>(max));
    const char* seps[] = {" ", ", ", " - ", ". ", "  "};
    for (int i = 0; i < n; ++i) {
      if (i) t += seps[rng_() % 5];
      t += words_[rng_() % words_.size()];
    }
    return t;
  }
  // The lower-cased words of a text (Latin-1: A-Z and 0xC0-0xDE but 0xD7).
  static std::set<std::string> Words(const std::string& text) {
    std::set<std::string> w;
    std::string cur;
    for (char ch : text + " ") {
      auto u = static_cast<unsigned char>(ch);
      if (u == ' ' || u == ',' || u == '.' || u == '-') {
        if (!cur.empty()) w.insert(cur);
        cur.clear();
        continue;
      }
      if ((u >= 'A' && u <= 'Z') || (u >= 0xC0 && u <= 0xDE && u != 0xD7)) u = static_cast<unsigned char>(u + 32);
      cur += static_cast<char>(u);
    }
    return w;
  }
  static std::u16string Wide(const std::string& s) {
    std::u16string w;
    for (char c : s) w += static_cast<char16_t>(static_cast<unsigned char>(c));
    return w;
  }
  const std::vector<std::string>& Vocabulary() const { return words_; }
  uint32_t Next() { return rng_(); }

 private:
  std::mt19937 rng_;
  std::vector<std::string> words_;
};

// 10,000 documents in one locale: lookups after the inserts, after a level
// of changes rolled back, after one committed and (0x0407) after a reopen.
void FulltextTableTest::RunCorpus(uint32_t locale) {
  {
    const std::string name = "Docs" + std::to_string(locale);
    Create(locale, name);
    Corpus corpus(locale);
    std::map<uint32_t, std::set<std::string>> model;
    auto check = [&](const char* stage) {
      SCOPED_TRACE(stage);
      std::map<std::string, std::set<uint32_t>> expected;
      for (auto& [loc, words] : model)
        for (auto& w : words) expected[w].insert(loc);
      int checked = 0;
      for (const std::string& v : corpus.Vocabulary()) {
        const std::string lower = *Corpus::Words(v).begin();
        if (checked++ % 4) continue;  // every fourth word
        EXPECT_EQ(Lookup(Corpus::Wide(lower)), expected[lower]) << lower;
      }
      EXPECT_TRUE(Lookup(u"absent").empty());
      // With a locale the main index ignores case.
      const std::string first = *Corpus::Words(corpus.Vocabulary()[0]).begin();
      std::u16string upper;
      for (char16_t ch : Corpus::Wide(first)) upper += ch >= u'a' && ch <= u'z' ? char16_t(ch - 32) : ch;
      EXPECT_EQ(Lookup(upper), expected[first]);
    };
    // 10,000 documents; locations spread over two segments.
    {
      TvxAbstractTransContext* tx = database_->GetTransContext();
      ASSERT_EQ(tx->StartTransaction(false, false), 0);
      for (uint32_t i = 0; i < 10000; ++i) {
        const uint32_t loc = i < 9000 ? i * 7 : 524288 + i;
        const std::string title = corpus.Text(4), body = corpus.Text(9);
        ASSERT_EQ(Insert(loc, title, body), 0) << PendingText();
        auto words = Corpus::Words(title + " " + body);
        if (!words.empty()) model[loc] = words;
      }
      ASSERT_EQ(tx->Commit(), 0) << PendingText();
    }
    check("inserted");
    // A tenth modified and a tenth deleted in a level that is rolled back.
    std::vector<uint32_t> locs;
    for (auto& [loc, words] : model) locs.push_back(loc);
    auto changes = [&](std::map<uint32_t, std::set<std::string>>& m) {
      Corpus again(locale + 1);
      for (size_t i = 0; i < locs.size(); i += 10) {
        ASSERT_EQ(Delete(locs[i]), 0) << PendingText();
        m.erase(locs[i]);
        if (i + 5 < locs.size()) {
          const std::string title = again.Text(4), body = again.Text(9);
          ASSERT_EQ(Modify(locs[i + 5], title, body), 0) << PendingText();
          auto words = Corpus::Words(title + " " + body);
          if (words.empty())
            m.erase(locs[i + 5]);
          else
            m[locs[i + 5]] = words;
        }
      }
    };
    TvxAbstractTransContext* tx = database_->GetTransContext();
    ASSERT_EQ(tx->StartTransaction(false, false), 0);
    auto scratch = model;
    changes(scratch);
    ASSERT_EQ(tx->Rollback(), 0);
    check("rolled back");
    ASSERT_EQ(tx->StartTransaction(false, false), 0);
    changes(model);
    ASSERT_EQ(tx->Commit(), 0) << PendingText();
    check("committed");
    if (locale == 0x0407u) {
      Reopen(name);
      check("reopened");
      // Rolled-back levels left the full-text BLOB storage as it was: a new
      // document still gets its bit arrays after the table was read back.
      ASSERT_EQ(Insert(600000, "zzneu", "haus"), 0) << PendingText();
      EXPECT_EQ(Lookup(u"zzneu"), (std::set<uint32_t>{600000}));
    }
  }
}

TEST_F(FulltextTableTest, LookupsMatchABruteForceScanOver10000DocumentsEnglish) { RunCorpus(0x0409); }
TEST_F(FulltextTableTest, LookupsMatchABruteForceScanOver10000DocumentsGermanAndReopened) { RunCorpus(0x0407); }

}  // namespace
