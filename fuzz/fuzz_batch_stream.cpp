// The batch form of a client's insert request, read by
// `TvxServerTableCursor::tcRecordInsertBatchStream`: 4 bytes, the record
// count (u32), then per record a block length (u32) and the block (the
// record image first), BLOB fields holding offsets of BLOB items (u32
// length, bytes) in the same stream. The input is the request stream, fed
// to a cursor on a small table ("ID" Int32 with a unique index, "Data" a
// BLOB). The table stays consistent: an accepted batch adds exactly its
// count of records, a refused one adds none; the records are removed
// again afterwards so that every input starts from an empty table.
#include "vxFuzz.h"
#include "vxFuzzServer.h"
#include "vxllStreams.h"
#include "vxsrBytes.h"
#include "vxsrServerTableCursor.h"

namespace {

TvxServerTableCursor* Cursor() {
  static TvxServerTableCursor* cursor = [] {
    vxfuzz::TServerSite& site = vxfuzz::ServerSite();
    auto d = std::make_unique<TvxDataDictionary>();
    d->GetFieldsDescriptor()->AddField("ID", "", vxtInt32, 0, 0, false);
    d->GetFieldsDescriptor()->AddField("Data", "", vxtBlob, 0, 0, false);
    d->AddBlobDescriptor();
    static_cast<TvxCompKeyDescriptor*>(
        d->GetIndicesDescriptor()->AddIndex("ByID", 0, nullptr, nullptr, "", vxDupNone)->GetKeyDescriptor())
        ->AddKeyField(0);
    if (site.Database->CreateTable(false, "Batch", "", d.get(), 0, false) != 0) std::abort();
    TvxAbstractCursor* c = nullptr;
    if (site.Database->OpenTable(c, "Batch", "", TvxServerOpenMode::ReadWrite, TvxServerShareMode::Shared, 10000,
                                 false) != 0)
      std::abort();
    return static_cast<TvxServerTableCursor*>(c);
  }();
  return cursor;
}

uint32_t Count(TvxServerTableCursor* c) {
  uint32_t n = 0;
  VX_FUZZ_CHECK(c->GetRecordCountEx(0, n) == 0);
  return n;
}

}  // namespace

VX_FUZZ_TARGET(batch_stream) {
  TvxServerTableCursor* c = Cursor();
  TvxMemoryStream stream;
  if (size) stream.WriteBuffer(data, static_cast<int32_t>(size));
  stream.SetPosition(0);
  int32_t r = 0;
  try {
    r = c->tcRecordInsertBatchStream(&stream);
  } catch (const EvxBaseException&) {
    r = -1;
  }
  const uint32_t after = Count(c);
  if (r == 0) {
    VX_FUZZ_CHECK(size >= 8);
    VX_FUZZ_CHECK(after == vxsr::GetU32(data + 4));
  } else {
    VX_FUZZ_CHECK(after == 0);
  }
  if (after) VX_FUZZ_CHECK(c->DeleteRecords() == 0);
  VX_FUZZ_CHECK(Count(c) == 0);
  return 0;
}
