// Bookmarks given to a mapping cursor (`TvxServerMappingCursor`) by a
// client, and bookmarks its source hands up: the mapping cursor offers the
// source's index as number 0 and re-stamps bookmarks on the way down
// (`sbcSetToBookmark`: index number and checksum of the source's) and up
// (`sbcGetBookmark`). The source is a stand-in cursor over the source index
// "ByID" (number 1) with a real bookmark handler; a hand-written mapping
// handler swaps the two mapped fields.
// Input: a mode byte, then the bookmark bytes.
//   bit 0: the source hands the bytes up as its bookmark (else they go down)
// Properties: a bookmark the mapping cursor's handler accepts reaches the
// source as one the source's handler accepts, the same bytes apart from
// index number and checksum; any other goes to the source unchanged; a
// bookmark handed up that is the source's comes back as one the mapping
// cursor's handler accepts; comparisons and Variants answer a code.
#include <algorithm>
#include <cstring>

#include "server_test_cursor.h"
#include "vxFuzz.h"
#include "vxFuzzServer.h"
#include "vxsdKeyEngineBase.h"
#include "vxsdKeyEngineComp.h"
#include "vxsrServerMappingCursor.h"

namespace {

// Source fields: 0 "ID" (Int32), 1 "Data" (BLOB), 2 "Name" (Int32, not
// mapped). Mapped fields: 0 "Payload" <- 1, 1 "Key" <- 0.
class THandler final : public TvxBaseMappingHandler {
 public:
  explicit THandler(TvxFieldsDescriptor* source) : TvxBaseMappingHandler(Dictionary()), source_(source) {}
  static std::unique_ptr<TvxDataDictionary> Dictionary() {
    auto d = std::make_unique<TvxDataDictionary>();
    d->GetFieldsDescriptor()->AddField("Payload", "", vxtBlob, 0, 0, false);
    d->GetFieldsDescriptor()->AddField("Key", "", vxtInt32, 0, 0, false);
    return d;
  }
  int32_t MapToSourceField(int32_t field) override { return field == 0 ? 1 : field == 1 ? 0 : -1; }
  int32_t MapFromSourceField(int32_t field) override { return field == 0 ? 1 : field == 1 ? 0 : -1; }
  int32_t MapToSourceRecord(const void*, void* source) override {
    source_->InitRecord(source);
    return 0;
  }
  int32_t MapFromSourceRecord(const void*, void* mapped) override {
    GetDictionary()->GetFieldsDescriptor()->InitRecord(mapped);
    return 0;
  }

 private:
  TvxFieldsDescriptor* source_;
};

// The stand-in source; hands up `Given` as its bookmark when set.
class TSource final : public vxtest::TStubCursor {
 public:
  using TStubCursor::TStubCursor;
  std::vector<uint8_t> Given;
  bool HandUp = false;
  int32_t sbcGetBookmark(void* b, int32_t size) override {
    if (!HandUp) return TStubCursor::sbcGetBookmark(b, size);
    std::memset(b, 0, static_cast<size_t>(size));
    if (!Given.empty()) std::memcpy(b, Given.data(), std::min(Given.size(), static_cast<size_t>(size)));
    return 0;
  }
};

struct TSite {
  TSource* Source = nullptr;
  TvxServerMappingCursor* Mapping = nullptr;
  std::unique_ptr<TvxBaseKeyEngine> SourceKeys;
  std::unique_ptr<TvxBookmarkHandler> SourceMarks;
};

TSite& Site() {
  static TSite site = [] {
    TSite s;
    vxfuzz::TServerSite& server = vxfuzz::ServerSite();
    s.Source =
        vxNewServerObject<TSource>(static_cast<TvxAbstractDatabase*>(server.Database), TvxServerOpenMode::ReadWrite);
    TvxDataDictionary& d = s.Source->Dictionary();
    d.GetFieldsDescriptor()->AddField("Name", "", vxtInt32, 0, 0, false);
    TvxMainIndicesDescriptor* ix = d.EnsureIndicesDescriptor();
    while (ix->Count() > 0) ix->RemoveIndex(0);
    static_cast<TvxCompKeyDescriptor*>(ix->AddIndex("ByName", 0, nullptr, nullptr, "", vxDupAllowed)->GetKeyDescriptor())
        ->AddKeyField(2);
    static_cast<TvxCompKeyDescriptor*>(ix->AddIndex("ByID", 0, nullptr, nullptr, "", vxDupNone)->GetKeyDescriptor())
        ->AddKeyField(0);
    ix->SetDefaultIndex(0);
    s.Source->CurrentIndex = 1;
    s.SourceKeys.reset(TvxBaseKeyEngine::CreateFor(ix->GetIndex(1)->GetKeyDescriptor()));
    s.SourceMarks = std::make_unique<TvxBookmarkHandler>(1, s.SourceKeys.get());
    s.Source->Bookmarks = s.SourceMarks.get();
    s.Mapping = vxNewServerObject<TvxServerMappingCursor>(s.Source, new THandler(d.GetFieldsDescriptor()));
    if (!s.Mapping->GetBookmarkHandler()) std::abort();
    return s;
  }();
  return site;
}

}  // namespace

VX_FUZZ_TARGET(mapping_bookmark) {
  vxfuzz::TInput in(data, size);
  const uint8_t mode = in.Byte();
  const std::vector<uint8_t> mark = in.Rest();
  TSite& s = Site();
  TvxBookmarkHandler* own = s.Mapping->GetBookmarkHandler();
  const int32_t n = own->GetBookmarkSize();
  VX_FUZZ_CHECK(n == s.SourceMarks->GetBookmarkSize());
  s.Source->LastBookmark.clear();
  try {
    if (mode & 1) {
      s.Source->Given = mark;
      s.Source->HandUp = true;
      std::vector<uint8_t> up(static_cast<size_t>(n) + 8, 0xEE);
      const int32_t r = s.Mapping->GetBookmark(up.data(), n);
      s.Source->HandUp = false;
      VX_FUZZ_CHECK(up[static_cast<size_t>(n)] == 0xEE);  // nothing written past the size
      std::vector<uint8_t> given(static_cast<size_t>(n), 0);
      if (!mark.empty()) std::memcpy(given.data(), mark.data(), std::min(mark.size(), given.size()));
      if (r == 0 && s.SourceMarks->CheckBookmark(given.data(), n) == 0) {
        VX_FUZZ_CHECK(own->CheckBookmark(up.data(), n) == 0);
        VX_FUZZ_CHECK(std::memcmp(up.data() + 8, given.data() + 8, static_cast<size_t>(n - 8)) == 0);
      }
      // One of another shape (key-length field not the index's) unchanged.
      if (r == 0 && vxsr::GetU32(given.data() + 20) != static_cast<uint32_t>(n - vxBookmarkHeaderSize))
        VX_FUZZ_CHECK(std::memcmp(up.data(), given.data(), static_cast<size_t>(n)) == 0);
      return 0;
    }
    const int32_t size = static_cast<int32_t>(mark.size());
    const bool accepted = own->CheckBookmark(mark.data(), size) == 0;
    s.Mapping->SetToBookmark(mark.data(), size);
    if (accepted) {
      VX_FUZZ_CHECK(s.Source->LastBookmark.size() == static_cast<size_t>(n));
      VX_FUZZ_CHECK(s.SourceMarks->CheckBookmark(s.Source->LastBookmark.data(), n) == 0);
      VX_FUZZ_CHECK(std::memcmp(s.Source->LastBookmark.data() + 8, mark.data() + 8, static_cast<size_t>(n - 8)) == 0);
    } else {
      VX_FUZZ_CHECK(s.Source->LastBookmark == mark);
    }
    // Against a bookmark of the mapping cursor's own.
    std::vector<uint8_t> mine(static_cast<size_t>(n));
    VX_FUZZ_CHECK(s.Mapping->GetBookmark(mine.data(), n) == 0);
    VX_FUZZ_CHECK(own->CheckBookmark(mine.data(), n) == 0);
    int8_t order = 0;
    s.Mapping->CompareBookmarks(mark.data(), mine.data(), std::min(size, n), order);
    s.Mapping->CompareBookmarks(mine.data(), mark.data(), std::min(size, n), order);
    TvxVariant v;
    s.Mapping->GetBookmarkAsVariant(mark.data(), size, v);
  } catch (const EvxBaseException&) {
    s.Source->HandUp = false;
  }
  return 0;
}
