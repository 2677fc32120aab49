// The table the remote cursor tests work on: "Parts" (an ID with a unique
// index, a name with an index that allows duplicates, and, when asked for,
// a memo BLOB), and a record buffer of a cursor's table.
#pragma once
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "vxsdDataDictionary.h"
#include "vxsdServerEngine.h"

namespace vxtest {

constexpr int kID = 0, kName = 1, kNote = 2;

// "Parts": ID (unique index ByID), Name (index ByName, duplicates) and,
// with `withNote`, Note (a memo BLOB).
inline std::unique_ptr<TvxDataDictionary> PartsDictionary(bool withNote = false) {
  auto d = std::make_unique<TvxDataDictionary>();
  TvxFieldsDescriptor* f = d->GetFieldsDescriptor();
  f->AddField("ID", "", vxtInt32, 0, 0, true);
  f->AddField("Name", "", vxtNullString, 20, 0, false);
  if (withNote) {
    f->AddField("Note", "", vxtBlobMemo, 0, 0, false);
    d->AddBlobDescriptor();
  }
  TvxMainIndicesDescriptor* ix = d->EnsureIndicesDescriptor();
  auto key = [](TvxIndexDescriptor* index) { return static_cast<TvxCompKeyDescriptor*>(index->GetKeyDescriptor()); };
  key(ix->AddIndex("ByID", 0, nullptr, nullptr, "", vxDupNone))->AddKeyField(kID);
  key(ix->AddIndex("ByName", 0, nullptr, nullptr, "", vxDupAllowed))->AddKeyField(kName);
  return d;
}

// A record buffer of a cursor's table.
struct TRow {
  explicit TRow(TvxAbstractCursor* c) : Fields(c->GetTableDescriptor()->GetFieldsDescriptor()) {
    Bytes.assign(static_cast<std::size_t>(Fields->GetRecordLength()), 0);
    Fields->InitRecord(Bytes.data());
  }
  TRow& Set(int32_t id, const std::string& name) {
    Fields->SetRecordFieldAsVariant(Bytes.data(), kID, TvxVariant(id));
    Fields->SetRecordFieldAsVariant(Bytes.data(), kName, TvxVariant::AnsiString(name));
    return *this;
  }
  int32_t ID() const {
    int32_t v = -1;
    bool isNull = true;
    Fields->GetRecordField(kID, Bytes.data(), &v, isNull);
    return isNull ? -1 : v;
  }
  std::string Name() {
    const uint8_t* p = Fields->GetFieldData(kName, Bytes.data());
    return p ? std::string(reinterpret_cast<const char*>(p)) : std::string();
  }
  // The BLOB number a BLOB field holds (0 when null), and a new one for it.
  uint64_t Blob(int32_t field) {
    uint8_t* data = nullptr;
    int32_t length = 0;
    TvxFieldType type{};
    if (Fields->IsRecordFieldNull(field, Bytes.data()) ||
        !Fields->GetFieldDataPtr(field, Bytes.data(), data, length, type) || !data)
      return 0;
    uint64_t n = 0;
    for (int32_t i = 0; i < length && i < 8; ++i) n |= uint64_t{data[i]} << (8 * i);
    return n;
  }
  void SetBlob(int32_t field, uint64_t blob) {
    Fields->SetRecordFieldNull(field, Bytes.data(), false);
    uint8_t* data = nullptr;
    int32_t length = 0;
    TvxFieldType type{};
    if (!Fields->GetFieldDataPtr(field, Bytes.data(), data, length, type) || !data) return;
    for (int32_t i = 0; i < length; ++i) data[i] = i < 8 ? static_cast<uint8_t>(blob >> (8 * i)) : 0;
  }
  void* Data() { return Bytes.data(); }
  TvxFieldsDescriptor* Fields;
  std::vector<uint8_t> Bytes;
};

}  // namespace vxtest
