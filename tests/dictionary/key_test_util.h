// A small table with one composite index, for the key and bookmark tests.
#pragma once
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "dictionary_test_util.h"
#include "vxsdKeyEngineBase.h"
#include "vxsdKeyEngineComp.h"
#include "vxsdKeyFieldEngineBase.h"

namespace vxtest {

using Bytes = std::vector<uint8_t>;

inline std::string Hex(const void* data, size_t n) {
  static const char* digits = "0123456789ABCDEF";
  std::string s;
  const auto* p = static_cast<const uint8_t*>(data);
  for (size_t i = 0; i < n; ++i) {
    if (i) s += ' ';
    s += digits[p[i] >> 4];
    s += digits[p[i] & 15];
  }
  return s;
}

struct KeyTable {
  std::unique_ptr<TvxDataDictionary> dict = NewDictionary();
  TvxIndexDescriptor* index = nullptr;

  TvxFieldsDescriptor& F() { return *dict->GetFieldsDescriptor(); }

  int AddField(TvxFieldType type, int32_t units = 0, bool required = false, int32_t decimals = 0) {
    int n = F().Count();
    F().AddField("F" + std::to_string(n), "", type, units, decimals, required);
    return n;
  }

  TvxCompKeyDescriptor* Key(bool noNull = false) {
    if (!index)
      index = dict->GetIndicesDescriptor()->AddIndex(
          "K", 0, nullptr,
          noNull ? TvxBaseKeyDescriptor::TClass::Of<TvxNoNullCompKeyDescriptor>() : nullptr, "", vxDupAllowed);
    return static_cast<TvxCompKeyDescriptor*>(index->GetKeyDescriptor());
  }

  TvxKeyFieldDescriptor* AddKeyField(int field, bool ascending = true, TvxNullBehaviour nulls = nbTop,
                                     bool text = false, bool ignoreCase = false) {
    TvxKeyFieldDescriptor* kf =
        Key()->AddKeyField(field, text ? TvxKeyFieldDescriptor::TClass::Of<TvxTextKeyFieldDescriptor>() : nullptr);
    kf->SetAscending(ascending);
    kf->SetNullBehaviour(nulls);
    if (text) static_cast<TvxTextKeyFieldDescriptor*>(kf)->SetIgnoreCase(ignoreCase);
    return kf;
  }

  // A record with every field null.
  Bytes Record() {
    Bytes r(static_cast<size_t>(F().GetRecordLength()));
    F().InitRecord(r.data());
    return r;
  }
  void Set(Bytes& record, int field, const TvxVariant& value) { F().SetRecordFieldAsVariant(record.data(), field, value); }
  // Stores raw field bytes (zero-filled to the field length).
  void SetRaw(Bytes& record, int field, const Bytes& bytes) {
    Bytes data(static_cast<size_t>(F().GetField(field)->GetLength()), 0);
    if (!bytes.empty()) std::memcpy(data.data(), bytes.data(), std::min(bytes.size(), data.size()));
    F().SetRecordField(field, record.data(), data.data());
  }

  std::unique_ptr<TvxBaseKeyEngine> Engine() { return std::unique_ptr<TvxBaseKeyEngine>(TvxBaseKeyEngine::CreateFor(Key())); }
};

// The key of a record (BuildKey must answer `expected`).
inline Bytes KeyOf(TvxBaseKeyEngine& e, const Bytes& record, int32_t expected = 0, bool ignoreFilter = false) {
  Bytes k(static_cast<size_t>(e.GetKeyLength()), 0xCC);
  EXPECT_EQ(e.BuildKey(record.data(), k.data(), 0, ignoreFilter), expected);
  return k;
}

}  // namespace vxtest
