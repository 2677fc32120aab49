// A private temporary table in memory behind the test stand-in cursor, for
// the storage units that keep rows in the server's temporary tables (the
// merge sort's runs, the caching BLOB handler's state table) while the
// server's table cursor is not linked into their tests.
//
// It serves what those units call: RecordInsert, RecordInsertBatch, SetToBegin, RecordGet,
// RecordGetNext (8706 at the end), RecordGetBatch forwards without BLOBs
// or bookmarks into a memory stream, RecordDelete of the current record,
// SwitchToIndex of index 0, RecordGetForKey with a whole record as key
// (index 0's key; 8706 when no row has it), GetRecordCount, and BLOBs in a
// map (create, delete, free, read, write, truncate, length). Failures can be
// armed per operation. vxTestTemporaryCursors() counts live and created
// cursors; vxTestInstallTemporaryCursors installs the hook.
#pragma once
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "vxTestServerEngine.h"
#include "vxsdKeyEngineBase.h"
#include "vxllBytes.h"
#include "vxllStreams.h"
#include "vxsrTemporaryCursor.h"

struct TvxTestTemporaryCursorStats {
  int Live = 0;
  int Created = 0;
  // Armed failures of the next cursors: the RecordInsert number (1-based,
  // counted over all cursors) that answers InsertFailCode.
  int64_t Inserts = 0;
  int64_t FailInsertAt = 0;
  int32_t InsertFailCode = 9218;
  // The creation number (1-based) that raises.
  int FailCreateAt = 0;
  // The record read through RecordGetBatch (1-based, over all cursors) that
  // answers BatchReadFailCode and ends its batch.
  int64_t BatchReads = 0;
  int64_t FailBatchReadAt = 0;
  int32_t BatchReadFailCode = 9218;
  // The batch (1-based, over all cursors) that RecordGetBatch answers
  // damaged, and how: 1 its first entry shorter than a record, 2 its last
  // entry running past the batch's end, 3 a count above its entries, 4 no
  // record and no code.
  int64_t Batches = 0;
  int64_t DamageBatchAt = 0;
  int DamageKind = 0;
};

inline TvxTestTemporaryCursorStats& vxTestTemporaryCursors() {
  static TvxTestTemporaryCursorStats stats;
  return stats;
}

class TvxTestTemporaryCursor : public TvxTestCursor {
  VX_CLASS_INFO(TvxTestTemporaryCursor, TvxTestCursor)
 public:
  TvxTestTemporaryCursor(TvxAbstractDatabase* database, uint32_t timeout, const TvxDataDictionary& dictionary)
      : TvxTestCursor(database, timeout) {
    own_ = std::make_unique<TvxDataDictionary>();
    own_->Assign(dictionary);
    Dictionary = own_.get();
    length_ = own_->GetFieldsDescriptor()->GetRecordLength();
    auto* indices = own_->GetIndicesDescriptor();
    if (indices && indices->Count() > 0)
      keyEngine_.reset(TvxBaseKeyEngine::CreateFor(indices->GetIndex(0)->GetKeyDescriptor()));
    ++vxTestTemporaryCursors().Live;
    ++vxTestTemporaryCursors().Created;
  }

  std::vector<uint8_t> Rows;  // the records one after the other
  std::map<uint64_t, std::string> Blobs;
  int Position = -1;
  uint64_t NextBlob = 0x500000001ull;
  int32_t FailBlobCreate = 0, FailBlobWrite = 0, FailBlobRead = 0, FailDelete = 0;

  int32_t Length() { return length_; }
  int RowCount() const { return static_cast<int>(Rows.size() / static_cast<size_t>(length_)); }
  uint8_t* Row(int i) { return Rows.data() + static_cast<size_t>(i) * static_cast<size_t>(length_); }

  int32_t SetToBegin() override {
    Position = -1;
    return 0;
  }
  int32_t RecordGet(uint8_t, void* record) override {
    if (Position < 0 || Position >= RowCount()) return 8706;
    std::memcpy(record, Row(Position), static_cast<size_t>(Length()));
    return 0;
  }
  int32_t RecordGetNext(uint8_t lock, void* record) override {
    if (Position + 1 >= RowCount()) {
      Position = RowCount();
      return 8706;
    }
    ++Position;
    return RecordGet(lock, record);
  }
  int32_t RecordGetBatch(int32_t recordCount, TvxRecordGetBatchExOptions options, TvxStream* reply, int32_t byteLimit,
                         bool forward) override {
    auto* s = dynamic_cast<TvxMemoryStream*>(reply);
    if (!s || options != 0 || !forward) return 12289;
    s->SetSize(0);
    s->SetPosition(0);
    TvxBatchSource source;
    source.Next = [&](void* record) {
      auto& stats = vxTestTemporaryCursors();
      if (++stats.BatchReads == stats.FailBatchReadAt) return stats.BatchReadFailCode;
      return RecordGetNext(0, record);
    };
    vxFillRecordBatch(*s, own_->GetFieldsDescriptor(), recordCount, byteLimit < 1 ? INT32_MAX : byteLimit, false, 0,
                      {}, source);
    auto& stats = vxTestTemporaryCursors();
    if (++stats.Batches == stats.DamageBatchAt) {
      auto* m = static_cast<uint8_t*>(s->GetMemory());
      const uint32_t count = vxll::GetU32(m + 4), entry = static_cast<uint32_t>(Length()) + 4;
      switch (stats.DamageKind) {
        case 1: vxll::PutU32(m + 8, static_cast<uint32_t>(Length()) - 1); break;
        case 2: vxll::PutU32(m + 8 + (count - 1) * entry, static_cast<uint32_t>(Length()) + 1); break;
        case 3: vxll::PutU32(m + 4, count + 1); break;
        default: vxll::PutU32(m, 0); vxll::PutU32(m + 4, 0); s->SetSize(8); break;
      }
    }
    return 0;
  }
  int32_t RecordInsert(uint8_t, void* record) override {
    auto& s = vxTestTemporaryCursors();
    ++s.Inserts;
    if (s.FailInsertAt && s.Inserts == s.FailInsertAt) return s.InsertFailCode;
    const auto* p = static_cast<const uint8_t*>(record);
    Rows.insert(Rows.end(), p, p + Length());
    Position = RowCount() - 1;
    return 0;
  }
  // A batch goes in whole or not at all: an armed failure of one of its
  // records answers its code and keeps none of them (counted as single inserts).
  int32_t RecordInsertBatch(int32_t count, const void* records) override {
    const size_t before = Rows.size();
    const auto* p = static_cast<const uint8_t*>(records);
    for (int32_t i = 0; i < count; ++i) {
      if (int32_t r = RecordInsert(0, const_cast<uint8_t*>(p + static_cast<size_t>(i) * static_cast<size_t>(Length())))) {
        Rows.resize(before);
        Position = RowCount() - 1;
        return r;
      }
    }
    return 0;
  }
  int32_t RecordDelete(void*) override {
    if (FailDelete) return FailDelete;
    if (Position < 0 || Position >= RowCount()) return 8706;
    auto at = Rows.begin() + static_cast<std::ptrdiff_t>(Position) * Length();
    Rows.erase(at, at + Length());
    return 0;
  }
  int32_t SwitchToIndex(const std::string&, int32_t number, bool) override {
    return number == 0 && keyEngine_ ? 0 : 10050;
  }
  int32_t RecordGetForKey(int32_t, int32_t, bool keyIsRecord, const void* key, void* record, uint8_t,
                          bool) override {
    if (!keyEngine_ || !keyIsRecord) return 12289;
    std::vector<uint8_t> k1(static_cast<size_t>(keyEngine_->GetKeyLength())), k2(k1.size());
    keyEngine_->BuildKey(key, k1.data(), 0, true);
    for (int i = 0; i < RowCount(); ++i) {
      keyEngine_->BuildKey(Row(i), k2.data(), 0, true);
      if (keyEngine_->CompareKeysFull(k1.data(), k2.data()) == 0) {
        Position = i;
        std::memcpy(record, Row(i), static_cast<size_t>(Length()));
        return 0;
      }
    }
    return 8706;
  }
  int32_t GetRecordCount(uint32_t& count) override {
    count = static_cast<uint32_t>(RowCount());
    return 0;
  }
  int32_t GetRecordCountEx(uint8_t, uint32_t& count) override { return GetRecordCount(count); }

  int32_t BlobCreate(int32_t, uint64_t& blob) override {
    if (FailBlobCreate) return FailBlobCreate;
    blob = NextBlob++;
    Blobs[blob] = "";
    return 0;
  }
  int32_t BlobDelete(int32_t, uint64_t blob) override { return Blobs.erase(blob) ? 0 : 11896; }
  int32_t BlobFree(int32_t, uint64_t blob) override {
    auto it = Blobs.find(blob);
    if (it == Blobs.end()) return 11896;
    if (it->second.empty()) Blobs.erase(it);
    return 0;
  }
  int32_t BlobRead(int32_t, uint32_t position, uint64_t blob, uint32_t count, TvxStream* stream, bool) override {
    if (FailBlobRead) return FailBlobRead;
    auto it = Blobs.find(blob);
    if (it == Blobs.end()) return 11896;
    if (position >= it->second.size()) return 0;
    uint32_t n = std::min<uint32_t>(count, static_cast<uint32_t>(it->second.size()) - position);
    stream->Write(it->second.data() + position, static_cast<int32_t>(n));
    return 0;
  }
  int32_t BlobWrite(int32_t, uint32_t position, uint64_t blob, uint32_t count, const void* data) override {
    if (FailBlobWrite) return FailBlobWrite;
    auto it = Blobs.find(blob);
    if (it == Blobs.end()) return 11896;
    if (position > it->second.size()) return 9998;
    if (it->second.size() < position + count) it->second.resize(position + count);
    std::memcpy(it->second.data() + position, data, count);
    return 0;
  }
  int32_t BlobTruncate(int32_t, uint32_t length, uint64_t blob) override {
    auto it = Blobs.find(blob);
    if (it == Blobs.end()) return 11896;
    if (length > it->second.size()) return 10029;
    it->second.resize(length);
    return 0;
  }
  int32_t BlobGetLength(int32_t, uint32_t& length, uint64_t blob, bool) override {
    auto it = Blobs.find(blob);
    if (it == Blobs.end()) return 11896;
    length = static_cast<uint32_t>(it->second.size());
    return 0;
  }

 protected:
  void BeforeDestruction() override {
    --vxTestTemporaryCursors().Live;
    TvxTestCursor::BeforeDestruction();
  }

 private:
  std::unique_ptr<TvxDataDictionary> own_;
  std::unique_ptr<TvxBaseKeyEngine> keyEngine_;
  int32_t length_ = 0;
};

inline TvxAbstractCursor* vxTestCreateTemporaryCursor(TvxAbstractDatabase* database, uint32_t timeout,
                                                      TvxDataDictionary* dictionary) {
  auto& s = vxTestTemporaryCursors();
  if (s.FailCreateAt && s.Created + 1 == s.FailCreateAt) {
    ++s.Created;
    throw EvxServerException::CreateCode(9221);
  }
  return vxNewServerObject<TvxTestTemporaryCursor>(database, timeout, *dictionary);
}

// Installs the stand-in as the temporary tables and resets the counters.
inline void vxTestInstallTemporaryCursors() {
  vxTestTemporaryCursors() = TvxTestTemporaryCursorStats{};
  vxCreateTemporaryCursorHook = &vxTestCreateTemporaryCursor;
}
