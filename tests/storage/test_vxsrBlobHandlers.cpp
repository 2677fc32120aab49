// Tests of vxsrBlobHandlerPassthrough, vxsrBlobHandlerCaching.
#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "vxTestTemporaryCursor.h"
#include "vxllStreams.h"
#include "vxosClock.h"
#include "vxsrBlobHandlerCaching.h"
#include "vxsrStartup.h"
#include "vxsrTimeoutHandling.h"

namespace {

// The table's BLOB engine in memory: stored BLOBs by number, file links,
// failures a test can arm, and the corrupt marks of the transaction.
class TMemSite : public IvxBlobHandlerSite {
 public:
  std::map<uint64_t, std::string> Blobs;
  std::map<uint64_t, std::string> FileLinks;
  uint64_t Next = 0x100000001ull;
  int CorruptMarks = 0;
  bool ThrowOnDelete = false;
  // What vxRemainingTime answered inside the last engine call after a
  // non-forced vxSetDeadline(1) (0 = it stayed "no deadline": suspended).
  uint32_t RemainingInside = 77;

  void Probe() {
    vxSetDeadline(1, false);
    RemainingInside = vxRemainingTime();
  }
  uint64_t bsBlobCreate() override {
    Probe();
    Blobs[Next] = "";
    return Next++;
  }
  uint64_t bsBlobLinkCreate(const std::string& fileName) override {
    FileLinks[Next] = fileName;
    Blobs[Next] = "<file>";
    return Next++;
  }
  uint64_t bsBlobTableLinkCreate(const std::string&, uint64_t) override {
    Blobs[Next] = "";
    return Next++;
  }
  void bsBlobDelete(uint64_t blob) override {
    if (ThrowOnDelete) throw EvxServerException::CreateCode(9218);
    if (!Blobs.erase(blob)) throw EvxServerException::CreateCode(11896);
    FileLinks.erase(blob);
  }
  bool bsBlobFree(uint64_t blob) override {
    auto it = Blobs.find(blob);
    if (it == Blobs.end()) throw EvxServerException::CreateCode(11896);
    if (!it->second.empty()) return false;
    Blobs.erase(it);
    return true;
  }
  int32_t bsBlobGetLength(uint64_t blob, uint32_t& length) override {
    auto it = Blobs.find(blob);
    if (it == Blobs.end()) return 11896;
    length = static_cast<uint32_t>(it->second.size());
    return 0;
  }
  int32_t bsBlobRead(uint64_t blob, uint32_t offset, uint32_t count, TvxStream* stream) override {
    auto it = Blobs.find(blob);
    if (it == Blobs.end()) return 11896;
    if (offset < it->second.size())
      stream->Write(it->second.data() + offset,
                    static_cast<int32_t>(std::min<size_t>(count, it->second.size() - offset)));
    return 0;
  }
  bool bsBlobGetFileLink(uint64_t blob, std::string& fileName) override {
    auto it = FileLinks.find(blob);
    if (it == FileLinks.end()) return false;
    fileName = it->second;
    return true;
  }
  void bsBlobTruncate(uint64_t blob, uint32_t length) override {
    auto& b = Blobs.at(blob);
    if (length > b.size()) throw EvxServerException::CreateCode(10029);
    b.resize(length);
  }
  void bsBlobWrite(uint64_t blob, uint32_t offset, uint32_t count, const void* data) override {
    auto& b = Blobs.at(blob);
    if (offset > b.size()) throw EvxServerException::CreateCode(9998);
    if (b.size() < offset + count) b.resize(offset + count);
    std::memcpy(b.data() + offset, data, count);
  }
  void bsMarkTransactionCorrupt() override { ++CorruptMarks; }
};

// Table: ID (Int32), Data (BLOB), Memo (memo BLOB).
class BlobHandlerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    vxStorageStartup();
    vxTestInstallTemporaryCursors();
    vxSetDeadline(0, true);
    TvxAbstractSession* s = nullptr;
    ASSERT_EQ(engine_.SessionOpen(s, "blob", "", "", 0), 0);
    session_ = s;
    ASSERT_EQ(session_->DatabaseOpen(database_, "Name", "alias", nullptr, TvxServerOpenMode::ReadWrite,
                                     TvxServerShareMode::Shared, 0),
              0);
    dictionary_ = std::make_unique<TvxDataDictionary>();
    auto* f = dictionary_->GetFieldsDescriptor();
    f->AddField("ID", "", vxtInt32, 0, 0, false);
    f->AddField("Data", "", vxtBlob, 0, 0, false);
    f->AddField("Memo", "", vxtBlobMemo, 0, 0, false);
    owner_ = vxNewServerObject<TvxTestCursor>(database_, 0u);
    owner_->Dictionary = dictionary_.get();
  }
  void TearDown() override {
    handler_.reset();
    session_->Free();
    vxCreateTemporaryCursorHook = nullptr;
    vxBlobStateDefinitionBuildHook = nullptr;
  }
  TvxFieldsDescriptor* Fields() { return dictionary_->GetFieldsDescriptor(); }
  TvxCachingBlobHandler* Caching() {
    handler_.reset();
    auto* h = vxNewServerObject<TvxCachingBlobHandler>(owner_, Fields(), static_cast<IvxBlobHandlerSite*>(&site_));
    handler_.reset(h);
    return h;
  }
  std::vector<uint8_t> Record(uint64_t data, uint64_t memo) {
    std::vector<uint8_t> r(static_cast<size_t>(Fields()->GetRecordLength()));
    Fields()->InitRecord(r.data());
    int32_t id = 1;
    Fields()->SetRecordField(0, r.data(), &id);
    Fields()->SetRecordField(1, r.data(), data ? &data : nullptr);
    Fields()->SetRecordField(2, r.data(), memo ? &memo : nullptr);
    return r;
  }
  uint64_t Stored(const std::string& content) {
    uint64_t b = site_.Next++;
    site_.Blobs[b] = content;
    return b;
  }
  std::string Read(TvxBaseBlobHandler* h, uint64_t blob) {
    std::string text;
    EXPECT_EQ(h->bhBlobReadAsString(1, nullptr, blob, text), 0);
    return text;
  }
  std::string StoredRead(TvxCachingBlobHandler* h, uint64_t blob) {
    std::string out(64, '\0');
    int32_t read = 0;
    EXPECT_EQ(h->bhStoredBlobRead(blob, 0, 64, out.data(), read), 0);
    out.resize(static_cast<size_t>(read));
    return out;
  }

  struct TFree {
    void operator()(TvxBaseBlobHandler* h) const { h->Free(); }
  };

  TvxTestServerEngine engine_;
  TvxAbstractSession* session_ = nullptr;
  TvxAbstractDatabase* database_ = nullptr;
  std::unique_ptr<TvxDataDictionary> dictionary_;
  TvxTestCursor* owner_ = nullptr;
  TMemSite site_;
  std::unique_ptr<TvxBaseBlobHandler, TFree> handler_;
};

TEST_F(BlobHandlerTest, WriteGoesToACopyUntilTheRecordIsPosted) {
  auto* h = Caching();
  uint64_t b = Stored("old content");
  EXPECT_EQ(vxTestTemporaryCursors().Created, 0);  // the state table comes on first need
  EXPECT_FALSE(h->bhHasCachedBlobs());
  ASSERT_EQ(h->bhBlobWrite(1, nullptr, b, 4, 3, "NEW"), 0);
  EXPECT_EQ(h->bhBlobState(b), vxBlobStateChanged);
  EXPECT_TRUE(h->bhHasCachedBlobs());
  EXPECT_EQ(Read(h, b), "old NEWtent");
  EXPECT_EQ(StoredRead(h, b), "old content");  // the stored BLOB is untouched
  EXPECT_EQ(site_.Blobs[b], "old content");
  bool cached = false;
  EXPECT_EQ(h->bhBlobQueryCache(1, nullptr, b, cached), 0);
  EXPECT_TRUE(cached);
  int64_t length = 0;
  EXPECT_EQ(h->bhBlobGetLength(1, nullptr, b, length), 0);
  EXPECT_EQ(length, 11);
  // A second write lands in the copy as well.
  ASSERT_EQ(h->bhBlobWrite(1, nullptr, b, 11, 2, "!!"), 0);

  // Posting the modification writes the copy back and drops the row.
  auto oldRecord = Record(b, 0);
  auto newRecord = Record(b, 0);
  EXPECT_EQ(h->bhRecordDiscard(newRecord.data()), 0);
  EXPECT_EQ(h->bhRecordModify(oldRecord.data(), newRecord.data()), 0);
  EXPECT_EQ(site_.Blobs[b], "old NEWtent!!");
  EXPECT_EQ(h->bhBlobState(b), -1);
  EXPECT_FALSE(h->bhHasCachedBlobs());
  EXPECT_EQ(site_.CorruptMarks, 0);
}

TEST_F(BlobHandlerTest, WriteBackShortensALongerStoredBlob) {
  auto* h = Caching();
  uint64_t b = Stored("0123456789");
  ASSERT_EQ(h->bhBlobTruncate(1, nullptr, b, 4), 0);
  EXPECT_EQ(Read(h, b), "0123");
  auto rec = Record(b, 0);
  EXPECT_EQ(h->bhRecordDiscard(rec.data()), 0);
  EXPECT_EQ(h->bhRecordModify(rec.data(), rec.data()), 0);
  EXPECT_EQ(site_.Blobs[b], "0123");
  // Truncating beyond the end is refused as the engine refuses it.
  uint64_t c = Stored("ab");
  int32_t code = 0;
  try {
    h->bhBlobTruncate(1, nullptr, c, 5);
  } catch (const EvxBaseException& e) {
    code = e.GetErrorCode();
  }
  EXPECT_EQ(code, 10029);
  EXPECT_EQ(h->bhBlobState(c), -1);
}

TEST_F(BlobHandlerTest, TruncatingToZeroAndPostingDeletesTheStoredBlob) {
  auto* h = Caching();
  uint64_t b = Stored("some bytes");
  ASSERT_EQ(h->bhBlobTruncate(1, nullptr, b, 0), 0);
  auto oldRecord = Record(b, 0);
  auto newRecord = Record(b, 0);
  EXPECT_EQ(h->bhRecordDiscard(newRecord.data()), 0);
  EXPECT_TRUE(Fields()->IsRecordFieldNull(1, newRecord.data()));  // the field becomes null
  EXPECT_EQ(h->bhBlobState(b), vxBlobStateDeleted);
  EXPECT_EQ(site_.Blobs.count(b), 1u);  // still stored until the write
  EXPECT_EQ(h->bhRecordModify(oldRecord.data(), newRecord.data()), 0);
  EXPECT_EQ(site_.Blobs.count(b), 0u);
  EXPECT_EQ(h->bhBlobState(b), -1);
}

TEST_F(BlobHandlerTest, ACreatedBlobNeverWrittenLeavesANullField) {
  auto* h = Caching();
  uint64_t b = 0, m = 0;
  ASSERT_EQ(h->bhBlobCreate(1, nullptr, b), 0);
  ASSERT_EQ(h->bhBlobCreate(2, nullptr, m), 0);
  ASSERT_EQ(h->bhBlobWrite(2, nullptr, m, 0, 4, "memo"), 0);  // a new BLOB is written in place
  EXPECT_EQ(site_.Blobs[m], "memo");
  EXPECT_EQ(h->bhBlobState(b), vxBlobStateNew);
  auto rec = Record(b, m);
  EXPECT_EQ(h->bhRecordInsert(rec.data()), 0);
  EXPECT_TRUE(Fields()->IsRecordFieldNull(1, rec.data()));
  EXPECT_FALSE(Fields()->IsRecordFieldNull(2, rec.data()));
  EXPECT_EQ(site_.Blobs.count(b), 0u);  // nothing left behind
  EXPECT_EQ(site_.Blobs[m], "memo");
  EXPECT_FALSE(h->bhHasCachedBlobs());
}

TEST_F(BlobHandlerTest, StateRulesOfDeleteAndFree) {
  auto* h = Caching();
  // Deleting a stored BLOB twice: deferred, then 11896.
  uint64_t s = Stored("stored");
  EXPECT_EQ(h->bhBlobDelete(1, nullptr, s), 0);
  EXPECT_EQ(h->bhBlobState(s), vxBlobStateDeleted);
  EXPECT_EQ(h->bhBlobDelete(1, nullptr, s), vxGeneralBlobError);
  int64_t length = 0;
  EXPECT_EQ(h->bhBlobGetLength(1, nullptr, s, length), vxGeneralBlobError);
  EXPECT_EQ(h->bhBlobWrite(1, nullptr, s, 0, 1, "x"), vxGeneralBlobError);
  EXPECT_EQ(h->bhBlobTruncate(1, nullptr, s, 0), vxGeneralBlobError);
  EXPECT_EQ(site_.Blobs.count(s), 1u);

  // Deleting a new BLOB deletes it at once.
  uint64_t n = 0;
  ASSERT_EQ(h->bhBlobCreate(1, nullptr, n), 0);
  EXPECT_EQ(h->bhBlobDelete(1, nullptr, n), 0);
  EXPECT_EQ(site_.Blobs.count(n), 0u);
  EXPECT_EQ(h->bhBlobState(n), -1);

  // Deleting a changed BLOB drops its copy and defers the deletion.
  uint64_t c = Stored("changed");
  ASSERT_EQ(h->bhBlobWrite(1, nullptr, c, 0, 1, "C"), 0);
  EXPECT_EQ(h->bhBlobDelete(1, nullptr, c), 0);
  EXPECT_EQ(h->bhBlobState(c), vxBlobStateDeleted);

  // Freeing: a created BLOB is deleted, a changed one forgets its changes,
  // a deferred deletion is forgotten, an untouched BLOB stays as it is.
  // Only the created BLOB's number dies, and the handler says so.
  uint64_t f = 0;
  bool deleted = false;
  ASSERT_EQ(h->bhBlobCreate(1, nullptr, f), 0);
  ASSERT_EQ(h->bhBlobWrite(1, nullptr, f, 0, 4, "text"), 0);
  EXPECT_EQ(h->bhBlobFree(1, nullptr, f, false, deleted), 0);
  EXPECT_TRUE(deleted);
  EXPECT_EQ(site_.Blobs.count(f), 0u);
  uint64_t g = Stored("keep me");
  ASSERT_EQ(h->bhBlobWrite(1, nullptr, g, 0, 4, "LOSE"), 0);
  EXPECT_EQ(Read(h, g), "LOSE me");
  EXPECT_EQ(h->bhBlobFree(1, nullptr, g, false, deleted), 0);
  EXPECT_FALSE(deleted);
  EXPECT_EQ(Read(h, g), "keep me");
  EXPECT_EQ(h->bhBlobFree(1, nullptr, s, false, deleted), 0);
  EXPECT_FALSE(deleted);
  EXPECT_EQ(h->bhBlobState(s), -1);
  uint64_t empty = Stored("");
  EXPECT_EQ(h->bhBlobFree(1, nullptr, empty, false, deleted), 0);
  EXPECT_FALSE(deleted);
  EXPECT_EQ(site_.Blobs.count(empty), 1u);
}

TEST_F(BlobHandlerTest, WithoutStateRowsRecordsKeepTheirFields) {
  auto* h = Caching();
  uint64_t empty = Stored("");
  auto rec = Record(empty, 0);
  EXPECT_EQ(h->bhRecordInsert(rec.data()), 0);
  EXPECT_EQ(h->bhRecordDiscard(rec.data()), 0);
  EXPECT_EQ(h->bhRecordModify(rec.data(), rec.data()), 0);
  EXPECT_FALSE(Fields()->IsRecordFieldNull(1, rec.data()));
  EXPECT_TRUE(Fields()->IsRecordFieldNull(2, rec.data()));
  EXPECT_EQ(site_.Blobs.count(empty), 1u);
  EXPECT_EQ(vxTestTemporaryCursors().Created, 0);
}

TEST_F(BlobHandlerTest, RecordModifyCases) {
  // (old, new) pairs of one field; the states set up before; the answer.
  struct TCase {
    const char* what;
    int oldState;  // -2: no BLOB (0), -1: stored without row, else the state
    int newState;  // -2: no BLOB, -3: the same as old, -1: stored without row, else the state
    int32_t answer;
    bool oldGone;  // the old BLOB is deleted in the engine
  };
  const TCase cases[] = {
      {"none to none", -2, -2, 0, false},
      {"none to new", -2, vxBlobStateNew, 0, false},
      {"none to untouched", -2, -1, vxGeneralBlobError, false},
      {"deleted to none", vxBlobStateDeleted, -2, 0, true},
      {"untouched to none", -1, -2, 0, false},
      {"new to none", vxBlobStateNew, -2, vxGeneralBlobError, false},
      {"deleted to new", vxBlobStateDeleted, vxBlobStateNew, 0, true},
      {"untouched to new", -1, vxBlobStateNew, vxGeneralBlobError, false},
      {"deleted to untouched", vxBlobStateDeleted, -1, vxGeneralBlobError, true},
      {"same untouched", -1, -3, 0, false},
      {"same new", vxBlobStateNew, -3, vxGeneralBlobError, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto* h = Caching();
    site_.CorruptMarks = 0;
    uint64_t keep = 0;  // a row of a BLOB of no record: the handler has cached BLOBs
    ASSERT_EQ(h->bhBlobCreate(2, nullptr, keep), 0);
    auto make = [&](int state) -> uint64_t {
      if (state == -2) return 0;
      if (state == vxBlobStateNew) {
        uint64_t b = 0;
        EXPECT_EQ(h->bhBlobCreate(1, nullptr, b), 0);
        return b;
      }
      uint64_t b = Stored("data");
      if (state == vxBlobStateDeleted) {
        EXPECT_EQ(h->bhBlobDelete(1, nullptr, b), 0);
      }
      return b;
    };
    uint64_t o = make(c.oldState);
    uint64_t n = c.newState == -3 ? o : make(c.newState);
    auto oldRecord = Record(o, 0);
    auto newRecord = Record(n, 0);
    int32_t answer = h->bhRecordModify(oldRecord.data(), newRecord.data());
    EXPECT_EQ(answer, c.answer);
    EXPECT_EQ(site_.CorruptMarks, c.answer ? 1 : 0);  // B4
    if (o) {
      EXPECT_EQ(site_.Blobs.count(o) == 0, c.oldGone);
    }
  }
}

TEST_F(BlobHandlerTest, RecordDeleteDropsRowsAndBlobs) {
  auto* h = Caching();
  uint64_t a = Stored("aaa"), m = Stored("mmm");
  ASSERT_EQ(h->bhBlobWrite(1, nullptr, a, 0, 1, "A"), 0);
  auto rec = Record(a, m);
  EXPECT_EQ(h->bhRecordDelete(rec.data()), 0);
  EXPECT_EQ(site_.Blobs.count(a), 0u);
  EXPECT_EQ(site_.Blobs.count(m), 0u);
  EXPECT_EQ(h->bhBlobState(a), -1);
  // An engine failure becomes the answer and marks the transaction corrupt.
  uint64_t b = Stored("bbb");
  site_.ThrowOnDelete = true;
  auto rec2 = Record(b, 0);
  EXPECT_EQ(h->bhRecordDelete(rec2.data()), 9218);
  EXPECT_EQ(site_.CorruptMarks, 1);
}

TEST_F(BlobHandlerTest, BlobOperationsRunWithTimeoutsSuspended) {
  auto* h = Caching();
  uint64_t b = 0;
  ASSERT_EQ(h->bhBlobCreate(1, nullptr, b), 0);
  EXPECT_EQ(site_.RemainingInside, 0u);  // the non-forced deadline was ignored
  // Outside the handler the same call takes effect: at most the time-out
  // plus the coarse clock's lag remains.
  site_.Probe();
  EXPECT_GE(site_.RemainingInside, 1u);
  EXPECT_LE(site_.RemainingInside, 1u + vxos::CoarseTickLag());
  vxSetDeadline(0, true);
}

TEST_F(BlobHandlerTest, FileLinksAreCopiedAsLinks) {
  auto* h = Caching();
  uint64_t link = 0;
  ASSERT_EQ(h->bhBlobLinkCreate(1, nullptr, "external.bin", link), 0);
  EXPECT_EQ(h->bhBlobState(link), vxBlobStateNew);
  auto rec = Record(link, 0);
  EXPECT_EQ(h->bhRecordInsert(rec.data()), 0);
  EXPECT_FALSE(Fields()->IsRecordFieldNull(1, rec.data()));  // a link is not empty
  // Truncating a stored link to 0 caches an empty BLOB; any other length is refused.
  EXPECT_EQ(h->bhBlobTruncate(1, nullptr, link, 0), 0);
  EXPECT_EQ(h->bhBlobState(link), vxBlobStateChanged);
  bool deleted = true;
  EXPECT_EQ(h->bhBlobFree(1, nullptr, link, false, deleted), 0);
  EXPECT_FALSE(deleted);
  int32_t code = 0;
  try {
    h->bhBlobTruncate(1, nullptr, link, 2);
  } catch (const EvxBaseException& e) {
    code = e.GetErrorCode();
  }
  EXPECT_EQ(code, 10502);
}

TEST_F(BlobHandlerTest, PassthroughHandlerChangesStoredBlobsAtOnce) {
  auto* h = vxNewServerObject<TvxPassthroughBlobHandler>(owner_, Fields(), static_cast<IvxBlobHandlerSite*>(&site_));
  handler_.reset(h);
  EXPECT_EQ(h->GetBlobFields(), (std::vector<int>{1, 2}));
  uint64_t a = 0;
  ASSERT_EQ(h->bhBlobCreate(1, nullptr, a), 0);
  ASSERT_EQ(h->bhBlobWrite(1, nullptr, a, 0, 5, "hello"), 0);
  EXPECT_EQ(site_.Blobs[a], "hello");
  EXPECT_EQ(Read(h, a), "hello");
  bool cached = true;
  EXPECT_EQ(h->bhBlobQueryCache(1, nullptr, a, cached), vxec::CapabilityNotSupportedBlob);
  EXPECT_FALSE(h->bhHasCachedBlobs());
  EXPECT_EQ(h->bhBlobWrite(1, nullptr, a, -1, 5, "x"), vxec::InvalidParameter);
  uint64_t m = Stored("memo");
  auto rec = Record(a, m);
  EXPECT_EQ(h->bhRecordInsert(rec.data()), 0);
  EXPECT_EQ(h->bhRecordDelete(rec.data()), 0);
  EXPECT_TRUE(site_.Blobs.empty());
  EXPECT_EQ(vxTestTemporaryCursors().Created, 0);
  // Freeing deletes an empty BLOB and says so (its number is dead); a
  // written BLOB stays.
  uint64_t empty = Stored("");
  uint64_t full = Stored("data");
  bool deleted = false;
  EXPECT_EQ(h->bhBlobFree(1, nullptr, empty, false, deleted), 0);
  EXPECT_TRUE(deleted);
  EXPECT_EQ(site_.Blobs.count(empty), 0u);
  EXPECT_EQ(h->bhBlobFree(1, nullptr, full, false, deleted), 0);
  EXPECT_FALSE(deleted);
  EXPECT_EQ(site_.Blobs[full], "data");
}

TEST_F(BlobHandlerTest, HandlerChoice) {
  struct TCase {
    bool engine;
    int32_t clientVersion;
    bool temporary;
    bool blobFields;
    const char* cls;
  };
  const TCase cases[] = {
      {false, 20804, false, true, "TvxNullBlobHandler"},
      {true, 20804, false, false, "TvxNullBlobHandler"},
      {true, 20000, false, true, "TvxCachingBlobHandler"},
      {true, 19999, false, true, "TvxPassthroughBlobHandler"},
      {true, 20804, true, true, "TvxPassthroughBlobHandler"},
  };
  TvxDataDictionary plain;
  plain.GetFieldsDescriptor()->AddField("ID", "", vxtInt32, 0, 0, false);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.cls);
    TvxBaseBlobHandler* h = vxCreateBlobHandler(owner_, c.blobFields ? Fields() : plain.GetFieldsDescriptor(), &site_,
                                                c.engine, c.clientVersion, c.temporary);
    EXPECT_STREQ(h->ClassName(), c.cls);
    h->Free();
  }
}

// A failure to build the shared definition raises instead of leaving the
// handler without one; the next creation builds it.
TEST_F(BlobHandlerTest, DefinitionBuildFailureRaises) {
  vxsrBlobHandlerCachingFini();  // forget the definition
  const int before = vxBlobStateDefinitionBuilds();
  vxBlobStateDefinitionBuildHook = [](TvxDataDictionary&) { throw EvxServerException::CreateCode(9473); };
  int32_t code = 0;
  try {
    Caching();
  } catch (const EvxBaseException& e) {
    code = e.GetErrorCode();
  }
  EXPECT_EQ(code, 9473);
  EXPECT_EQ(vxBlobStateDefinitionBuilds(), before);
  vxBlobStateDefinitionBuildHook = nullptr;
  auto* h = Caching();
  EXPECT_EQ(vxBlobStateDefinitionBuilds(), before + 1);
  uint64_t b = 0;
  ASSERT_EQ(h->bhBlobCreate(1, nullptr, b), 0);
  EXPECT_EQ(h->bhBlobState(b), vxBlobStateNew);
}

TEST_F(BlobHandlerTest, DefinitionIsBuiltOnceAcrossThreads) {
  vxsrBlobHandlerCachingFini();
  const int before = vxBlobStateDefinitionBuilds();
  std::atomic<bool> go{false};
  std::vector<TvxDataDictionary*> seen(8, nullptr);
  std::vector<int> fields(8, 0);
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&, i] {
      while (!go.load()) std::this_thread::yield();
      seen[static_cast<size_t>(i)] = vxBlobStateDefinition();
      fields[static_cast<size_t>(i)] = seen[static_cast<size_t>(i)]->GetFieldsDescriptor()->Count();
    });
  }
  go = true;
  for (auto& t : threads) t.join();
  EXPECT_EQ(vxBlobStateDefinitionBuilds(), before + 1);
  for (int i = 0; i < 8; ++i) {
    EXPECT_EQ(seen[static_cast<size_t>(i)], seen[0]);
    EXPECT_EQ(fields[static_cast<size_t>(i)], 4);  // complete when seen
  }
  // The definition: four fields, the unique index "Default" on BlobNr.
  TvxDataDictionary* d = seen[0];
  auto* f = d->GetFieldsDescriptor();
  EXPECT_EQ(f->GetField(0)->GetName(), "BlobNr");
  EXPECT_EQ(f->GetField(1)->GetName(), "BlobStateInfo");
  EXPECT_EQ(f->GetField(2)->GetName(), "CachedBlob");
  EXPECT_EQ(f->GetField(3)->GetName(), "FieldNo");
  ASSERT_EQ(d->GetIndicesDescriptor()->Count(), 1);
  EXPECT_EQ(d->GetIndicesDescriptor()->GetIndex(0)->GetName(), "Default");
  EXPECT_EQ(d->GetIndicesDescriptor()->GetIndex(0)->GetDuplicatesMode(), 0);
  EXPECT_NE(d->GetBlobDescriptor(), nullptr);
}

}  // namespace
