// The block-read batch as a client dataset reads it in place: result code
// (u32), record count (u32), then per record a length (u32) and the entry
// (the record, its bookmark at the record's end; a non-null BLOB field holds
// the offset of a u32 length and the BLOB's bytes in the same batch). The
// input is the first batch a stand-in engine cursor answers (later batches
// report the end) for a table of "ID" Int32, "Name" NullString(8) and
// "Data" Blob. The dataset reads every record's fields and BLOB, and
// refuses a damaged batch with an engine error; it never reads outside it.
#include <cstring>

#include "vxFuzz.h"
#include "vxTestServerEngine.h"
#include "vxdbDataSet.h"
#include "vxdbStartup.h"

namespace {

class TBatchCursor : public TvxTestCursor {
 public:
  TBatchCursor(TvxAbstractDatabase* db, uint32_t timeout) : TvxTestCursor(db, timeout) {
    dict.GetFieldsDescriptor()->AddField("ID", "", vxtInt32, 0, 0, false);
    dict.GetFieldsDescriptor()->AddField("Name", "", vxtNullString, 8, 0, false);
    dict.GetFieldsDescriptor()->AddField("Data", "", vxtBlob, 0, 0, false);
    dict.RemoveIndicesDescriptor();
    Dictionary = &dict;
  }
  int32_t SetToBegin() override { return 0; }
  int32_t SetToEnd() override { return 0; }
  int32_t GetIndexID(int32_t& n) override {
    n = -1;
    return 0;
  }
  int32_t RecordGetBatch(int32_t, TvxRecordGetBatchExOptions, TvxStream* reply, int32_t, bool) override {
    reply->SetSize(0);
    if (calls_++ == 0) {
      if (!Input.empty()) reply->Write(Input.data(), static_cast<int32_t>(Input.size()));
    } else {
      const uint32_t end[2] = {8706, 0};
      reply->Write(end, 8);
    }
    return 0;
  }
  TvxDataDictionary dict;
  std::vector<uint8_t> Input;

 private:
  int calls_ = 0;
};

class TBatchDataSet : public TvxDataset {
 public:
  std::vector<uint8_t> Input;
  ~TBatchDataSet() override {
    Destroying();
    try {
      Close();
    } catch (...) {
    }
  }

 protected:
  void dsOpenCursorID() override {
    auto* c = vxNewServerObject<TBatchCursor>(GetCursorHandle()->GetDatabase()->GetServerDatabase(), 0u);
    c->Input = Input;
    dsTakeCursor(c);
  }
};

struct TSite {
  TvxComponentPtr<TvxTestServerEngine> Engine;
  TvxComponentPtr<TvxSession> Session;
  TvxComponentPtr<TvxDatabase> Database;
};

TSite& Site() {
  static TSite* site = [] {
    vxClientStartup();
    auto* s = new TSite;
    s->Engine.reset(new TvxTestServerEngine());
    s->Session.reset(new TvxSession());
    s->Session->SetServerEngine(s->Engine.get());
    s->Database.reset(new TvxDatabase());
    s->Database->SetSession(s->Session.get());
    s->Database->SetAliasPath("/fuzz");
    return s;
  }();
  return *site;
}

}  // namespace

VX_FUZZ_TARGET(dataset_batch) {
  TBatchDataSet ds;
  ds.dsSetDataBase(Site().Database.get());
  ds.Input.assign(data, data + size);
  ds.SetBlockReadSize(16);
  try {
    ds.Open();
    for (int n = 0; n < 64 && !ds.GetEof(); ++n) {
      (void)ds.FieldByName("ID")->GetAsString();
      (void)ds.FieldByName("Name")->GetAsString();
      const std::string blob = ds.FieldByName("Data")->GetAsString();
      VX_FUZZ_CHECK(blob.size() <= size);
      (void)ds.GetBookmark();
      ds.Next();
    }
  } catch (const EvxBaseException&) {
  }
  return 0;
}
