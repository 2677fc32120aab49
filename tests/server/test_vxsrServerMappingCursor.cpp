// The mapping cursor over a stand-in source cursor with a hand-written
// handler: the index it offers (chosen, remapped to number 0, or none),
// bookmarks stamped with index 0 and a valid checksum, records mapped both
// ways, filters applied to the source's navigation after mapping, the
// operations it does not offer, and its ownership of the source.
#include <gtest/gtest.h>

#include <algorithm>

#include "server_test_cursor.h"
#include "server_test_util.h"
#include "vxsdFilterEngineCallback.h"
#include "vxsrServerMappingCursor.h"

using namespace vxtest;

namespace {

// Source fields: 0 "ID" (Int32), 1 "Data" (BLOB), 2 "Name" (Int32, not mapped).
// Mapped fields: 0 "Payload" <- 1, 1 "Key" <- 0.
class THandler : public TvxBaseMappingHandler {
  VX_CLASS_INFO(THandler, TvxBaseMappingHandler)
 public:
  THandler(TvxFieldsDescriptor* source) : TvxBaseMappingHandler(Dictionary()), source_(source) {}
  static std::unique_ptr<TvxDataDictionary> Dictionary() {
    auto d = std::make_unique<TvxDataDictionary>();
    d->GetFieldsDescriptor()->AddField("Payload", "", vxtBlob, 0, 0, false);
    d->GetFieldsDescriptor()->AddField("Key", "", vxtInt32, 0, 0, false);
    return d;
  }
  int32_t MapToSourceField(int32_t field) override { return field == 0 ? 1 : field == 1 ? 0 : -1; }
  int32_t MapFromSourceField(int32_t field) override { return field == 0 ? 1 : field == 1 ? 0 : -1; }
  int32_t MapToSourceRecord(const void* mapped, void* source) override {
    Copy(GetDictionary()->GetFieldsDescriptor(), mapped, 0, source_, source, 1);
    Copy(GetDictionary()->GetFieldsDescriptor(), mapped, 1, source_, source, 0);
    return Fail;
  }
  int32_t MapFromSourceRecord(const void* source, void* mapped) override {
    GetDictionary()->GetFieldsDescriptor()->InitRecord(mapped);
    Copy(source_, source, 1, GetDictionary()->GetFieldsDescriptor(), mapped, 0);
    Copy(source_, source, 0, GetDictionary()->GetFieldsDescriptor(), mapped, 1);
    return Fail;
  }
  int32_t Fail = 0;

 private:
  static void Copy(TvxFieldsDescriptor* from, const void* a, int fa, TvxFieldsDescriptor* to, void* b, int fb) {
    uint8_t value[8] = {};
    bool isNull = false;
    from->GetRecordField(fa, a, value, isNull);
    if (isNull)
      to->SetRecordFieldNull(fb, b, true);
    else
      to->SetRecordField(fb, b, value);
  }
  TvxFieldsDescriptor* source_;
};

class MappingCursorTest : public ServerFixture {
 protected:
  // A source with the indices "ByName" (unmapped field 2) and "ByID", and
  // the dictionary's sequential index (a reference-number key) in front
  // when asked.
  template <class T = TStubCursor>
  T* Source(bool withIdIndex = true, bool withSequential = false) {
    Folder();
    auto* c = vxNewServerObject<T>(static_cast<TvxAbstractDatabase*>(database_), TvxServerOpenMode::ReadWrite);
    TvxDataDictionary& d = c->Dictionary();
    d.GetFieldsDescriptor()->AddField("Name", "", vxtInt32, 0, 0, false);
    TvxMainIndicesDescriptor* ix = d.EnsureIndicesDescriptor();
    if (!withSequential)
      while (ix->Count() > 0) ix->RemoveIndex(0);
    auto* byName = ix->AddIndex("ByName", 0, nullptr, nullptr, "", vxDupAllowed);
    static_cast<TvxCompKeyDescriptor*>(byName->GetKeyDescriptor())->AddKeyField(2);
    if (withIdIndex) {
      auto* byId = ix->AddIndex("ByID", 0, nullptr, nullptr, "", vxDupNone);
      static_cast<TvxCompKeyDescriptor*>(byId->GetKeyDescriptor())->AddKeyField(0);
    }
    ix->SetDefaultIndex(0);
    return c;
  }
  TvxServerMappingCursor* Map(TStubCursor* source) {
    auto* m = vxNewServerObject<TvxServerMappingCursor>(source, new THandler(source->Dictionary().GetFieldsDescriptor()));
    source->Calls.clear();
    return m;
  }
  THandler* Handler(TvxServerMappingCursor* m) { return static_cast<THandler*>(m->GetHandler()); }
  std::vector<uint8_t> SourceRecord(TStubCursor* s, int32_t id, int64_t blob, int32_t name) {
    std::vector<uint8_t> r = s->Record(id, blob);
    r.resize(static_cast<size_t>(s->Dictionary().GetFieldsDescriptor()->GetRecordLength()));
    s->Dictionary().GetFieldsDescriptor()->SetRecordField(2, r.data(), &name);
    return r;
  }
  int32_t Key(TvxServerMappingCursor* m, const std::vector<uint8_t>& mapped) {
    int32_t v = 0;
    bool isNull = false;
    m->GetDataDictionary()->GetFieldsDescriptor()->GetRecordField(1, mapped.data(), &v, isNull);
    return isNull ? -1 : v;
  }
};

TEST_F(MappingCursorTest, ChoosesTheFirstMappableIndexAndOffersItAsNumberZero) {
  TStubCursor* s = Source();
  TvxServerMappingCursor* m = Map(s);
  // The default "ByName" has an unmapped key field: "ByID" (number 1) is chosen.
  EXPECT_EQ(s->CurrentIndex, 1);
  EXPECT_EQ(m->GetSourceIndexNumber(), 1);
  int32_t id = -7;
  ASSERT_EQ(m->GetIndexID(id), 0);
  EXPECT_EQ(id, 0);
  // The offered index is the source's, remapped: its key field is "Key" (1).
  TvxMainIndicesDescriptor* own = m->GetDataDictionary()->GetIndicesDescriptor();
  ASSERT_NE(own, nullptr);
  ASSERT_EQ(own->Count(), 1);
  EXPECT_EQ(own->GetIndex(0)->GetName(), "ByID");
  EXPECT_EQ(own->GetIndex(0)->GetNumber(), 0);
  auto* key = static_cast<TvxCompKeyDescriptor*>(own->GetIndex(0)->GetKeyDescriptor());
  EXPECT_EQ(key->GetKeyField(0)->GetFieldNumber(), 1);
  // SwitchToIndex: number alone changes nothing; name and number: 12289.
  EXPECT_EQ(m->SwitchToIndex("", 0, false), 0);
  EXPECT_EQ(m->SwitchToIndex("ByID", 3, false), 12289);
  EXPECT_EQ(s->CurrentIndex, 1);
  m->Free();
  // A reference-number key without key filter comes first of all.
  s = Source(true, true);
  ASSERT_TRUE(s->Dictionary().GetIndicesDescriptor()->GetIndex(0)->GetKeyDescriptor()->InheritsFrom(
      TvxRefKeyDescriptor::ClassInfo()));
  m = Map(s);
  EXPECT_EQ(s->CurrentIndex, 0);
  ASSERT_EQ(m->GetIndexID(id), 0);
  EXPECT_EQ(id, 0);
  EXPECT_NE(m->GetBookmarkHandler(), nullptr);
  m->Free();
}

TEST_F(MappingCursorTest, WithoutAMappableIndexNoIndexIsOfferedAndBookmarksAreTheSources) {
  TStubCursor* s = Source(false);
  TvxServerMappingCursor* m = Map(s);
  EXPECT_EQ(s->CurrentIndex, -1);
  int32_t id = 5;
  ASSERT_EQ(m->GetIndexID(id), 0);
  EXPECT_EQ(id, -1);
  EXPECT_EQ(m->GetBookmarkHandler(), nullptr);
  s->Records = {SourceRecord(s, 1, -1, 9)};
  uint8_t mine[4] = {}, theirs[4] = {};
  ASSERT_EQ(m->GetBookmark(mine, 4), 0);
  ASSERT_EQ(s->GetBookmark(theirs, 4), 0);
  EXPECT_EQ(std::memcmp(mine, theirs, 4), 0);
  ASSERT_EQ(m->SetToBookmark(mine, 4), 0);
  EXPECT_EQ(s->LastBookmark, std::vector<uint8_t>(mine, mine + 4));
  m->Free();
}

TEST_F(MappingCursorTest, BookmarksCarryIndexZeroAndAValidChecksumAndGoBackAsTheSources) {
  TStubCursor* s = Source();
  s->CurrentIndex = 1;  // the source already has its index: kept
  std::unique_ptr<TvxBaseKeyEngine> sourceKeys(
      TvxBaseKeyEngine::CreateFor(s->Dictionary().GetIndicesDescriptor()->GetIndex(1)->GetKeyDescriptor()));
  TvxBookmarkHandler sourceMarks(1, sourceKeys.get());
  s->Bookmarks = &sourceMarks;
  TvxServerMappingCursor* m = Map(s);
  ASSERT_NE(m->GetBookmarkHandler(), nullptr);
  const int32_t size = m->GetBookmarkHandler()->GetBookmarkSize();
  ASSERT_EQ(size, sourceMarks.GetBookmarkSize());
  s->Pos = 3;
  std::vector<uint8_t> mark(static_cast<size_t>(size));
  ASSERT_EQ(m->GetBookmark(mark.data(), size), 0) << PendingText();
  EXPECT_EQ(vxtest::GetU64(mark.data() + 4) & 0xFFFFFFFFu, 0u);  // index number 0
  EXPECT_EQ(m->GetBookmarkHandler()->CheckBookmark(mark.data(), size), 0);
  EXPECT_NE(sourceMarks.CheckBookmark(mark.data(), size), 0);  // not the source's any more
  ASSERT_EQ(m->SetToBookmark(mark.data(), size), 0);
  ASSERT_EQ(s->LastBookmark.size(), static_cast<size_t>(size));
  EXPECT_EQ(sourceMarks.CheckBookmark(s->LastBookmark.data(), size), 0);  // index 1, checksum valid
  EXPECT_EQ(vxsr::GetU64(s->LastBookmark.data() + 12), 3u);                // the same record
  // A bookmark the own handler refuses goes to the source unchanged.
  std::vector<uint8_t> foreign = mark;
  foreign[0] ^= 0xFF;
  ASSERT_EQ(m->SetToBookmark(foreign.data(), size), 0);
  EXPECT_EQ(s->LastBookmark, foreign);
  // Comparisons and Variants are the own handler's.
  int8_t order = 9, expected = 9;
  EXPECT_EQ(m->CompareBookmarks(mark.data(), mark.data(), size, order),
            m->GetBookmarkHandler()->CompareBookmarks(mark.data(), mark.data(), size, expected));
  EXPECT_EQ(order, expected);
  s->Calls.clear();
  TvxVariant v;
  m->GetBookmarkAsVariant(mark.data(), size, v);
  EXPECT_TRUE(s->Calls.empty());
  m->Free();
}

TEST_F(MappingCursorTest, RecordsAreMappedBothWays) {
  TStubCursor* s = Source();
  s->Records = {SourceRecord(s, 11, 70, 1), SourceRecord(s, 12, -1, 2)};
  s->Blobs[70] = "blob";
  TvxServerMappingCursor* m = Map(s);
  TvxFieldsDescriptor* mf = m->GetDataDictionary()->GetFieldsDescriptor();
  std::vector<uint8_t> r(static_cast<size_t>(mf->GetRecordLength()));
  ASSERT_EQ(m->RecordGetNext(0, r.data()), 0);
  EXPECT_EQ(Key(m, r), 11);
  uint32_t length = 0;
  ASSERT_EQ(m->BlobGetLength(0, length, 70, false), 0);  // field 0 is the source's field 1
  EXPECT_EQ(length, 4u);
  TvxVariant v;
  m->GetFieldAsVariant(r.data(), 0, v);
  EXPECT_EQ(v.HighBound(), 4);
  ASSERT_EQ(m->RecordGetNext(0, r.data()), 0);
  EXPECT_EQ(Key(m, r), 12);
  EXPECT_TRUE(mf->IsRecordFieldNull(0, r.data()));
  EXPECT_EQ(m->RecordGetNext(0, r.data()), 8706);
  // An insert reaches the source as a source record: mapped fields set,
  // the unmapped field null.
  mf->InitRecord(r.data());
  const int32_t key = 42;
  mf->SetRecordField(1, r.data(), &key);
  ASSERT_EQ(m->RecordInsert(0, r.data()), 0) << PendingText();
  ASSERT_EQ(s->Inserted.size(), 1u);
  TvxFieldsDescriptor* sf = s->Dictionary().GetFieldsDescriptor();
  int32_t id = 0;
  bool isNull = true;
  sf->GetRecordField(0, s->Inserted[0].data(), &id, isNull);
  EXPECT_FALSE(isNull);
  EXPECT_EQ(id, 42);
  EXPECT_TRUE(sf->IsRecordFieldNull(2, s->Inserted[0].data()));
  // A mapping failure is the answer; nothing reaches the source.
  Handler(m)->Fail = 10033;
  EXPECT_EQ(m->RecordInsert(0, r.data()), 10033);
  EXPECT_EQ(s->Inserted.size(), 1u);
  // The same source BLOB copies to itself as itself.
  uint64_t copied = 0;
  EXPECT_EQ(m->sbcBlobCopyFrom(s, 1, 70, 0, copied, -1), 0);
  EXPECT_EQ(copied, 70u);
  m->Free();
}

bool KeyIsEven(intptr_t user, const void* record) {
  auto* m = reinterpret_cast<TvxServerMappingCursor*>(user);
  int32_t key = 0;
  bool isNull = false;
  m->GetDataDictionary()->GetFieldsDescriptor()->GetRecordField(1, record, &key, isNull);
  return !isNull && key % 2 == 0;
}

TEST_F(MappingCursorTest, FiltersAddedLaterApplyToTheSourcesNavigationAfterMapping) {
  TStubCursor* s = Source();
  TvxServerMappingCursor* m = Map(s);
  TvxBaseFilterEngine* sourceFilter = s->GetRecordFilter();
  ASSERT_NE(sourceFilter, nullptr);
  std::vector<uint8_t> odd = SourceRecord(s, 3, -1, 0), even = SourceRecord(s, 4, -1, 0);
  EXPECT_FALSE(sourceFilter->GetActive());  // nothing to apply yet
  EXPECT_TRUE(sourceFilter->MatchRecord(odd.data()));
  TvxBaseFilterEngine* handle = nullptr;
  ASSERT_EQ(m->FilterAddCallback(reinterpret_cast<intptr_t>(m), &KeyIsEven, handle), 0);
  ASSERT_EQ(m->FilterActivate(handle), 0);
  EXPECT_TRUE(sourceFilter->GetActive());
  EXPECT_FALSE(sourceFilter->MatchRecord(odd.data()));
  EXPECT_TRUE(sourceFilter->MatchRecord(even.data()));
  EXPECT_EQ(sourceFilter->Clone(s), nullptr);  // not carried into clones
  EXPECT_EQ(CatchRaise([&] { delete sourceFilter->GetDescriptor(); }).Code, 12289);
  ASSERT_EQ(m->FilterDeactivate(handle), 0);
  EXPECT_TRUE(sourceFilter->MatchRecord(odd.data()));
  m->Free();
}

TEST_F(MappingCursorTest, KeyRangeCloneCopyBatchAndAsyncCountAreNotOffered) {
  TStubCursor* s = Source();
  TvxServerMappingCursor* m = Map(s);
  uint8_t buffer[64] = {};
  int8_t order = 0;
  TvxAbstractCursor* clone = nullptr;
  TvxAbstractTaskInfo* task = nullptr;
  EXPECT_EQ(m->SetToKey(0, 1, 0, true, buffer), 12289);
  EXPECT_EQ(m->RecordGetForKey(1, 0, true, buffer, buffer, 0, true), 12289);
  EXPECT_EQ(m->SetRange(1, 0, true, buffer, true, 1, 0, true, buffer, true), 12289);
  EXPECT_EQ(m->CompareKeys(1, 0, true, buffer, true, buffer, order), 12289);
  EXPECT_EQ(m->RecordInsertBatch(1, buffer), 12289);
  EXPECT_EQ(m->CopyRecords(s, 0, 10), 12289);
  EXPECT_EQ(m->CursorClone(TvxServerOpenMode::ReadOnly, clone), 12289);
  EXPECT_EQ(clone, nullptr);
  EXPECT_EQ(m->GetRecordCountAsyncEx(4, task), 12289);
  EXPECT_EQ(m->ResetRange(), 0);
  // Field renames work on the mapped dictionary only.
  EXPECT_EQ(m->sbcRenameField(2, "X"), 9999);
  EXPECT_EQ(m->sbcRenameField(-1, "X"), 9999);
  EXPECT_EQ(m->sbcRenameField(0, "key"), 10009);
  EXPECT_EQ(m->sbcRenameField(0, "Blob"), 0);
  EXPECT_EQ(m->GetDataDictionary()->GetFieldsDescriptor()->GetField(0)->GetName(), "Blob");
  EXPECT_EQ(s->Dictionary().GetFieldsDescriptor()->GetField(1)->GetName(), "Data");
  // Other operations are the source's.
  uint32_t count = 0;
  s->Records = {SourceRecord(s, 1, -1, 0)};
  ASSERT_EQ(m->GetRecordCount(count), 0);
  EXPECT_EQ(count, 1u);
  std::string name;
  ASSERT_EQ(m->GetTableName(name), 0);
  EXPECT_EQ(name, "Stub");
  m->Free();
}

TEST_F(MappingCursorTest, TheSourceGoesWithTheMappingCursorOrFirstWithItsDatabase) {
  Folder();
  TvxAbstractDatabase* db = nullptr;
  ASSERT_EQ(session_->DatabaseOpen(db, "Path", tmp_.Path(), nullptr, TvxServerOpenMode::ReadWrite,
                                   TvxServerShareMode::Shared, vxtest::kFarTimeout),
            0)
      << PendingText();
  auto* s = vxNewServerObject<TStubCursor>(db, TvxServerOpenMode::ReadWrite);
  TvxServerMappingCursor* m = Map(s);
  EXPECT_EQ(db->CursorCount(), 2);
  m->Free();  // frees its source too
  EXPECT_EQ(db->CursorCount(), 0);
  s = vxNewServerObject<TStubCursor>(db, TvxServerOpenMode::ReadWrite);
  Map(s);
  // The database frees its cursors in list order: the source first, then
  // the mapping cursor, which must not free it again (M1).
  db->Free();
}

// A source whose bookmark is not one of its index's (its key-length field
// is not the index's key length) hands it up unchanged: no index number or
// checksum is written into it and nothing is read past it; given back, it
// goes to the source as it was.
class TOddSource final : public TStubCursor {
 public:
  using TStubCursor::TStubCursor;
  std::vector<uint8_t> Odd;
  int32_t sbcGetBookmark(void* b, int32_t size) override {
    std::memcpy(b, Odd.data(), std::min(Odd.size(), static_cast<size_t>(size)));
    return 0;
  }
};

TEST_F(MappingCursorTest, ASourceBookmarkOfAnotherShapeIsHandedOutUnchanged) {
  TOddSource* s = Source<TOddSource>();
  TvxServerMappingCursor* m = Map(s);
  ASSERT_NE(m->GetBookmarkHandler(), nullptr);
  const int32_t size = m->GetBookmarkHandler()->GetBookmarkSize();
  const uint32_t keyLength = static_cast<uint32_t>(size - vxBookmarkHeaderSize);
  for (uint32_t field : {0xFFFFFF00u, keyLength + 1, keyLength + 64}) {
    s->Odd.assign(static_cast<size_t>(size), 0x5A);
    vxsr::PutU32(s->Odd.data() + 20, field);
    std::vector<uint8_t> mark(static_cast<size_t>(size));
    ASSERT_EQ(m->GetBookmark(mark.data(), size), 0) << PendingText();
    EXPECT_EQ(mark, s->Odd) << field;
    EXPECT_NE(m->GetBookmarkHandler()->CheckBookmark(mark.data(), size), 0);
    ASSERT_EQ(m->SetToBookmark(mark.data(), size), 0);
    EXPECT_EQ(s->LastBookmark, s->Odd) << field;
  }
  m->Free();
}

}  // namespace
