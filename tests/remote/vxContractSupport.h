// What the contract tests and the cursor-message tests share: the "Parts"
// table with a memo note, its record buffers, the log of what a scenario
// answered, walks and seeks of a cursor, and one side of a comparison
// (sessions and databases on a local or a remote engine over a folder).
#pragma once
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "../dictionary/filter_support.h"
#include "vxRemoteEngineFixture.h"

namespace vxcontract {

inline constexpr int32_t kID = 0, kName = 1, kNote = 2;

// "Parts" with a memo BLOB, Note, after its ID and name.
inline std::unique_ptr<TvxDataDictionary> NotedParts() {
  std::unique_ptr<TvxDataDictionary> d = vxtest::PartsDictionary();
  d->GetFieldsDescriptor()->AddField("Note", "", vxtBlobMemo, 0, 0, false);
  d->AddBlobDescriptor();
  return d;
}

inline std::string NameOf(int32_t id) { return "part" + std::to_string((id * 7) % 5); }

// A record buffer of a cursor's table: empty, or the part `id`.
struct TRow {
  explicit TRow(TvxAbstractCursor* c, int32_t id = -1)
      : Fields(c->GetTableDescriptor()->GetFieldsDescriptor()),
        Bytes(static_cast<std::size_t>(Fields->GetRecordLength())) {
    Fields->InitRecord(Bytes.data());
    if (id < 0) return;
    Fields->SetRecordFieldAsVariant(Bytes.data(), kID, TvxVariant(id));
    Fields->SetRecordFieldAsVariant(Bytes.data(), kName, TvxVariant::AnsiString(NameOf(id)));
  }
  // The field's value as text ("null" when null).
  std::string Text(int32_t field) {
    TvxVariant v;
    Fields->GetFieldAsVariant(Bytes.data(), field, v);
    return v.IsNull() ? std::string("null") : v.AsString();
  }
  int32_t ID() {
    const std::string id = Text(kID);
    return id == "null" ? -1 : std::stoi(id);
  }
  std::string Name() { return Text(kName); }
  // The BLOB number of the note (0 when null), and a new one for it.
  uint64_t Note() {
    uint8_t* data = nullptr;
    int32_t length = 0;
    TvxFieldType type{};
    if (Fields->IsRecordFieldNull(kNote, Bytes.data()) ||
        !Fields->GetFieldDataPtr(kNote, Bytes.data(), data, length, type) || !data)
      return 0;
    uint64_t n = 0;
    for (int32_t i = 0; i < length && i < 8; ++i) n |= uint64_t{data[i]} << (8 * i);
    return n;
  }
  void SetNote(uint64_t blob) {
    Fields->SetRecordFieldNull(kNote, Bytes.data(), false);
    uint8_t* data = nullptr;
    int32_t length = 0;
    TvxFieldType type{};
    ASSERT_TRUE(Fields->GetFieldDataPtr(kNote, Bytes.data(), data, length, type));
    for (int32_t i = 0; i < length; ++i) data[i] = i < 8 ? static_cast<uint8_t>(blob >> (8 * i)) : 0;
  }
  void* Data() { return Bytes.data(); }
  TvxFieldsDescriptor* Fields;
  std::vector<uint8_t> Bytes;
};

// What one run of a scenario answered, line by line.
struct TLog {
  std::vector<std::string> Lines;
  int32_t operator()(const std::string& what, int32_t code) {
    Lines.push_back(what + " -> " + std::to_string(code));
    return code;
  }
  void Note(const std::string& line) { Lines.push_back(line); }
};

inline std::string Text(TvxMemoryStream& s) {
  return std::string(reinterpret_cast<const char*>(s.GetMemory()), static_cast<std::size_t>(s.GetSize()));
}

inline std::string Hex(const void* data, std::size_t size) {
  static const char* digits = "0123456789abcdef";
  std::string s;
  for (std::size_t i = 0; i < size; ++i) {
    const uint8_t b = static_cast<const uint8_t*>(data)[i];
    s += digits[b >> 4];
    s += digits[b & 15];
  }
  return s;
}

// Walks the cursor from its start with RecordGetNext: the IDs read, then
// the code that ended the walk.
inline std::string Walk(TvxAbstractCursor* c, bool backward = false) {
  std::string s;
  if (int32_t r = backward ? c->SetToEnd() : c->SetToBegin()) return "position " + std::to_string(r);
  TRow row(c);
  int32_t r = 0;
  while ((r = backward ? c->RecordGetPrior(0, row.Data()) : c->RecordGetNext(0, row.Data())) == 0)
    s += std::to_string(row.ID()) + " ";
  return s + "| " + std::to_string(r);
}

// Positions the cursor on the record of `id` (its key on ByID, then the
// record after the gap the key leaves the cursor on).
inline int32_t Seek(TvxAbstractCursor* c, int32_t id) {
  TRow row(c);
  if (int32_t r = c->SetToKey(0, 1, 0, true, TRow(c, id).Data())) return r;
  return c->RecordGetNext(0, row.Data());
}

inline int32_t Count(TvxAbstractCursor* c) {
  uint32_t count = 0;
  const int32_t r = c->GetRecordCount(count);
  return r ? -r : static_cast<int32_t>(count);
}

// One side of a comparison: databases opened on its engine (local or
// remote) over its own folder.
struct TSide {
  std::function<TvxAbstractSession*()> NewSession;
  std::string Dir;
  std::vector<TvxAbstractSession*> Sessions;
  ~TSide() {
    for (auto it = Sessions.rbegin(); it != Sessions.rend(); ++it) (*it)->Free();
  }
  // A database in a session of its own, with "Parts" in it.
  TvxAbstractDatabase* Database() {
    TvxAbstractSession* s = NewSession();
    if (!s) return nullptr;
    Sessions.push_back(s);
    TvxAbstractDatabase* db = nullptr;
    EXPECT_EQ(
        s->DatabaseOpen(db, "Path", Dir, nullptr, TvxServerOpenMode::ReadWrite, TvxServerShareMode::Shared, vxtest::kFarTimeout), 0);
    if (!db) return nullptr;
    bool exists = false;
    db->TableExists("Parts", "", exists, false);
    if (!exists) {
      EXPECT_EQ(db->CreateTable(false, "Parts", "", NotedParts().get(), 0, false), 0);
    }
    return db;
  }
  static TvxAbstractCursor* Parts(TvxAbstractDatabase* db, const std::string& table = "Parts") {
    TvxAbstractCursor* c = nullptr;
    EXPECT_EQ(db->OpenTable(c, table, "", TvxServerOpenMode::ReadWrite, TvxServerShareMode::Shared, vxtest::kFarTimeout, false), 0);
    if (c) {
      EXPECT_EQ(c->SwitchToIndex("ByID", -1, false), 0);
    }
    return c;
  }
  // "Parts" with the records of IDs 1 to n.
  TvxAbstractCursor* Filled(TvxAbstractDatabase* db, int32_t n) {
    TvxAbstractCursor* c = Parts(db);
    if (!c) return nullptr;
    for (int32_t id = 1; id <= n; ++id) EXPECT_EQ(c->RecordInsert(0, TRow(c, id).Data()), 0);
    return c;
  }
};

// Accepts even IDs (a filter that only the client can run).
inline bool EvenIds(intptr_t user, const void* record) {
  int32_t id = 0;
  bool isNull = true;
  reinterpret_cast<TvxFieldsDescriptor*>(user)->GetRecordField(kID, record, &id, isNull);
  return !isNull && id % 2 == 0;
}

inline std::vector<uint8_t> IdAbove(int32_t n) {
  using namespace filtertest;
  return Tree(Cmp(kGt, Field(1, "ID"), CI32(n)));
}

}  // namespace vxcontract
