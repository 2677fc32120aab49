// The command handler's cursor messages: each group run through a real
// transport pair against the handler on a local server engine, with the
// same operations run on the local engine directly; both must give the same
// answers. Damaged cursor messages get an error code and leave the session
// working.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "../dictionary/filter_support.h"
#include "vxRemoteEngineFixture.h"
#include "vxllMemory.h"
#include "vxreRemoteCursor.h"
#include "vxsdFilterEngineSimpleExpression.h"
#include "vxsrBytes.h"

namespace {

constexpr int32_t kID = 0, kName = 1, kNote = 2;

// "Parts" with a memo BLOB, Note, after its ID and name.
std::unique_ptr<TvxDataDictionary> NotedParts() {
  std::unique_ptr<TvxDataDictionary> d = vxtest::PartsDictionary();
  d->GetFieldsDescriptor()->AddField("Note", "", vxtBlobMemo, 0, 0, false);
  d->AddBlobDescriptor();
  return d;
}

std::string NameOf(int32_t id) { return "part" + std::to_string((id * 7) % 5); }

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

std::string Text(TvxMemoryStream& s) {
  return std::string(reinterpret_cast<const char*>(s.GetMemory()), static_cast<std::size_t>(s.GetSize()));
}

std::string Hex(const void* data, std::size_t size) {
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
std::string Walk(TvxAbstractCursor* c, bool backward = false) {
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
int32_t Seek(TvxAbstractCursor* c, int32_t id) {
  TRow row(c);
  if (int32_t r = c->SetToKey(0, 1, 0, true, TRow(c, id).Data())) return r;
  return c->RecordGetNext(0, row.Data());
}

int32_t Count(TvxAbstractCursor* c) {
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
        s->DatabaseOpen(db, "Path", Dir, nullptr, TvxServerOpenMode::ReadWrite, TvxServerShareMode::Shared, 5000), 0);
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
    EXPECT_EQ(db->OpenTable(c, table, "", TvxServerOpenMode::ReadWrite, TvxServerShareMode::Shared, 5000, false), 0);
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

// The real handler's fixture; the local engine's sessions and the remote
// engine's work in folders of their own.
class CursorMessages : public vxtest::ServedRemoteEngine {
 protected:
  void SetUp() override {
    ServedRemoteEngine::SetUp();
    std::filesystem::create_directories(dir_ + "/local");
    std::filesystem::create_directories(dir_ + "/remote");
  }
  static TvxAbstractSession* OpenOn(TvxBaseServerEngine* engine) {
    TvxAbstractSession* s = nullptr;
    EXPECT_EQ(engine->SessionOpen(s, "alice", "", "test", 5000), 0);
    return s;
  }
  TSide Local() { return TSide{[this] { return OpenOn(local_.get()); }, dir_ + "/local", {}}; }
  TSide Remote() { return TSide{[this] { return OpenOn(engine_.get()); }, dir_ + "/remote", {}}; }
  // Runs `scenario` on the local engine and through the handler: the same
  // answers, line by line.
  void Twin(const std::function<void(TSide&, TLog&)>& scenario) {
    TLog local, remote;
    {
      TSide side = Local();
      scenario(side, local);
    }
    {
      TSide side = Remote();
      scenario(side, remote);
    }
    ASSERT_FALSE(local.Lines.empty());
    EXPECT_EQ(remote.Lines.size(), local.Lines.size());
    for (std::size_t i = 0; i < local.Lines.size() && i < remote.Lines.size(); ++i)
      EXPECT_EQ(remote.Lines[i], local.Lines[i]) << "line " << i;
  }
};

TEST_P(CursorMessages, PositioningRecordsAndKeys) {
  Twin([](TSide& side, TLog& log) {
    TvxAbstractCursor* c = side.Filled(side.Database(), 6);
    ASSERT_TRUE(c);
    log.Note("forward " + Walk(c));
    log.Note("backward " + Walk(c, true));
    TRow row(c);
    log("get at end", c->RecordGet(0, row.Data()));
    log("begin", c->SetToBegin());
    log("get at begin", c->RecordGet(0, row.Data()));
    log("duplicate key", c->RecordInsert(0, TRow(c, 3).Data()));
    // Keys given as records on ByID.
    log("key 4", c->SetToKey(0, 1, 0, true, TRow(c, 4).Data()));
    log("get on the gap", c->RecordGet(0, row.Data()));
    log("next", c->RecordGetNext(0, row.Data()));
    log.Note("on " + std::to_string(row.ID()));
    TRow found(c);
    log("get for key 5", c->RecordGetForKey(1, 0, true, TRow(c, 5).Data(), found.Data(), 0, true));
    log.Note("found " + std::to_string(found.ID()));
    int8_t order = 0;
    log("compare 3 5", c->CompareKeys(1, 0, true, TRow(c, 3).Data(), true, TRow(c, 5).Data(), order));
    log.Note("order " + std::to_string(order));
    // Modify the record the cursor stands on, then read it back.
    log("key 5", Seek(c, 5));
    log("get locked", c->RecordGet(2, row.Data()));
    row.Fields->SetRecordFieldAsVariant(row.Data(), kName, TvxVariant::AnsiString("changed"));
    log("modify", c->RecordModify(row.Data(), true));
    TRow back(c);
    log("get", c->RecordGet(0, back.Data()));
    log.Note("name " + back.Name());
    log("key 2", Seek(c, 2));
    TRow gone(c);
    log("delete", c->RecordDelete(gone.Data()));
    log("get deleted", c->RecordGet(0, row.Data()));
    log.Note("count " + std::to_string(Count(c)));
    uint32_t n = 0;
    log("count ex 0", c->GetRecordCountEx(0, n));
    log.Note("n " + std::to_string(n));
    // Record numbers.
    int32_t number = 0;
    log("key 4", Seek(c, 4));
    log("recno", c->GetRecNo(number, false));
    log.Note("number " + std::to_string(number));
    log("to recno 2", c->SetToRecNo(2, false));
    log("get", c->RecordGet(0, row.Data()));
    log.Note("on " + std::to_string(row.ID()));
    // Another index, by name.
    log("switch ByName", c->SwitchToIndex("ByName", -1, false));
    int32_t index = -9;
    c->GetIndexID(index);
    log.Note("index " + std::to_string(index) + " walk " + Walk(c));
    log("switch nowhere", c->SwitchToIndex("Nowhere", -1, false));
    log("switch ByID", c->SwitchToIndex("ByID", -1, false));
    // A clone moved elsewhere and the cursor set to it.
    TvxAbstractCursor* clone = nullptr;
    log("clone", c->CursorClone(TvxServerOpenMode::ReadWrite, clone));
    ASSERT_TRUE(clone);
    clone->GetIndexID(index);
    log.Note("clone index " + std::to_string(index));
    log("clone key 6", Seek(clone, 6));
    log("to clone", c->SetToCursor(clone));
    log("get", c->RecordGet(0, row.Data()));
    log.Note("on " + std::to_string(row.ID()));
    clone->Free();
    uint32_t autoInc = 0;
    log("auto-inc", c->GetAutoIncValue(autoInc));
    log("set auto-inc", c->SetAutoIncValue(41));
    log("auto-inc", c->GetAutoIncValue(autoInc));
    log.Note("value " + std::to_string(autoInc));
    log("delete all", c->DeleteRecords());
    log.Note("after " + Walk(c));
  });
}

TEST_P(CursorMessages, Ranges) {
  Twin([](TSide& side, TLog& log) {
    TvxAbstractCursor* c = side.Filled(side.Database(), 8);
    ASSERT_TRUE(c);
    log("range 2..5)", c->SetRange(1, 0, true, TRow(c, 2).Data(), true, 1, 0, true, TRow(c, 5).Data(), false));
    log.Note(Walk(c) + " / " + Walk(c, true) + " count " + std::to_string(Count(c)));
    log("range (6..", c->SetRange(1, 0, true, TRow(c, 6).Data(), false, 0, 0, false, nullptr, true));
    log.Note(Walk(c));
    log("range ..3]", c->SetRange(0, 0, false, nullptr, true, 1, 0, true, TRow(c, 3).Data(), true));
    log.Note(Walk(c));
    log("outside", c->SetToKey(0, 1, 0, true, TRow(c, 7).Data()));
    log("reset", c->ResetRange());
    log.Note(Walk(c) + " count " + std::to_string(Count(c)));
  });
}

// Accepts even IDs (a filter that only the client can run).
bool EvenIds(intptr_t user, const void* record) {
  int32_t id = 0;
  bool isNull = true;
  reinterpret_cast<TvxFieldsDescriptor*>(user)->GetRecordField(kID, record, &id, isNull);
  return !isNull && id % 2 == 0;
}

std::vector<uint8_t> IdAbove(int32_t n) {
  using namespace filtertest;
  return Tree(Cmp(kGt, Field(1, "ID"), CI32(n)));
}

TEST_P(CursorMessages, ServerAndClientSideFilters) {
  Twin([](TSide& side, TLog& log) {
    TvxAbstractCursor* c = side.Filled(side.Database(), 9);
    ASSERT_TRUE(c);
    const std::vector<uint8_t> above5 = IdAbove(5), above2 = IdAbove(2);
    TvxBaseFilterEngine* server = nullptr;
    log("add", c->FilterAddSimpleExpression(above5.data(), server));
    log.Note("inactive " + Walk(c));
    log("activate", c->FilterActivate(server));
    log.Note("active " + Walk(c) + " / " + Walk(c, true) + " count " + std::to_string(Count(c)));
    TRow row(c);
    log("get for key 3", c->RecordGetForKey(1, 0, true, TRow(c, 3).Data(), row.Data(), 0, true));
    log("timeout", c->SetFilterTimeout(1000));
    log("deactivate all", c->FilterDeactivate(nullptr));
    log.Note("deactivated " + Walk(c));
    // A client-side filter beside the server's.
    TvxBaseFilterEngine* client = nullptr;
    log("add callback", c->FilterAddCallback(reinterpret_cast<intptr_t>(row.Fields), &EvenIds, client));
    log("activate all", c->FilterActivate(nullptr));
    log.Note("both " + Walk(c) + " count " + std::to_string(Count(c)));
    log("remove server one", c->FilterRemove(server));
    log.Note("even " + Walk(c));
    log("remove all", c->FilterRemove(nullptr));
    log("remove again", c->FilterRemove(server));
    log.Note("none " + Walk(c));
    // A key filter on ByID.
    TvxBaseFilterEngine* key = nullptr;
    log("key add", c->KeyFilterAddSimpleExpression(above2.data(), key));
    log("key activate", c->KeyFilterActivate(key));
    log.Note("keys " + Walk(c));
    log("key deactivate", c->KeyFilterDeactivate(key));
    log.Note("no keys " + Walk(c));
    log("key remove", c->KeyFilterRemove(key));
    // The cursor positioned by a filter descriptor.
    TvxSimpleExpressionFilterDescriptor to(above5.data());
    log("to filter", c->SetToFilter(&to, nullptr, false));
    log("get", c->RecordGet(0, row.Data()));
    if (log.Lines.back() == "get -> 0") log.Note("on " + std::to_string(row.ID()));
  });
}

TEST_P(CursorMessages, Bookmarks) {
  Twin([](TSide& side, TLog& log) {
    TvxAbstractCursor* c = side.Filled(side.Database(), 6);
    ASSERT_TRUE(c);
    int32_t index = -1;
    c->GetIndexID(index);
    const int32_t size = c->GetTableDescriptor()->GetBookmarkSize(index);
    std::vector<uint8_t> at3(static_cast<std::size_t>(size)), at5(at3.size());
    log("key 3", Seek(c, 3));
    log("mark 3", c->GetBookmark(at3.data(), size));
    log("key 5", Seek(c, 5));
    log("mark 5", c->GetBookmark(at5.data(), size));
    log.Note("bytes " + Hex(at3.data(), at3.size()));
    int8_t order = 9;
    log("compare 3 5", c->CompareBookmarks(at3.data(), at5.data(), size, order));
    log.Note("order " + std::to_string(order));
    log("compare 5 3", c->CompareBookmarks(at5.data(), at3.data(), size, order));
    log.Note("order " + std::to_string(order));
    log("end", c->SetToEnd());
    log("to 3", c->SetToBookmark(at3.data(), size));
    TRow row(c);
    log("get", c->RecordGet(0, row.Data()));
    log.Note("on " + std::to_string(row.ID()));
    TvxVariant value;
    log("as variant", c->GetBookmarkAsVariant(at3.data(), size, value));
    log.Note("value " + (value.IsNull() ? std::string("null") : value.AsString()));
    // A damaged bookmark and one of another size are refused.
    std::vector<uint8_t> damaged = at3;
    damaged[14] ^= 0x40;
    log("damaged", c->SetToBookmark(damaged.data(), size));
    log("short", c->SetToBookmark(at3.data(), size - 1));
    log("compare damaged", c->CompareBookmarks(damaged.data(), at5.data(), size, order));
    log("variant damaged", c->GetBookmarkAsVariant(damaged.data(), size, value));
    log("get after refusals", c->RecordGet(0, row.Data()));
    log.Note("still " + std::to_string(row.ID()));
    // The record of a bookmark deleted meanwhile.
    log("key 3", Seek(c, 3));
    log("delete 3", c->RecordDelete(nullptr));
    log("to deleted", c->SetToBookmark(at3.data(), size));
    log("get", c->RecordGet(0, row.Data()));
    log("next", c->RecordGetNext(0, row.Data()));
    log.Note("next " + std::to_string(row.ID()));
  });
}

// A table given no index of its own: its cursors stand on the index the
// engine gives every table.
TEST_P(CursorMessages, BookmarksOfATableWithoutIndices) {
  Twin([](TSide& side, TLog& log) {
    TvxAbstractDatabase* db = side.Database();
    ASSERT_TRUE(db);
    TvxDataDictionary plain;
    plain.GetFieldsDescriptor()->AddField("ID", "", vxtInt32, 0, 0, true);
    ASSERT_EQ(db->CreateTable(false, "Plain", "", &plain, 0, false), 0);
    TvxAbstractCursor* c = nullptr;
    log("open", db->OpenTable(c, "Plain", "", TvxServerOpenMode::ReadWrite, TvxServerShareMode::Shared, 5000, false));
    ASSERT_TRUE(c);
    int32_t index = 9;
    c->GetIndexID(index);
    log.Note("index " + std::to_string(index));
    TRow row(c);
    for (int32_t id : {5, 6, 7}) {
      c->GetTableDescriptor()->GetFieldsDescriptor()->SetRecordFieldAsVariant(row.Data(), kID, TvxVariant(id));
      log("insert", c->RecordInsert(0, row.Data()));
    }
    const int32_t size = index < 0 ? vxBookmarkHeaderSize : c->GetTableDescriptor()->GetBookmarkSize(index);
    std::vector<uint8_t> a(static_cast<std::size_t>(size)), b(a.size());
    log("begin", c->SetToBegin());
    log("next", c->RecordGetNext(0, row.Data()));
    log("mark", c->GetBookmark(a.data(), size));
    log("next", c->RecordGetNext(0, row.Data()));
    log("mark", c->GetBookmark(b.data(), size));
    int8_t order = 0;
    if (log("compare", c->CompareBookmarks(a.data(), b.data(), size, order)) == 0)
      log.Note("order " + std::to_string(order));
    TvxVariant value;
    log("as variant", c->GetBookmarkAsVariant(b.data(), size, value));
    log.Note("value " + (value.IsNull() ? std::string("null") : value.AsString()));
    b[9] ^= 1;  // the key-valid flag
    log("damaged", c->SetToBookmark(b.data(), size));
    log("to first", c->SetToBookmark(a.data(), size));
    log("get", c->RecordGet(0, row.Data()));
    log.Note("on " + std::to_string(row.ID()));
  });
}

// The remote cursor compares, checks and converts bookmarks itself: none of
// it reaches the server, and a bookmark it refuses is never sent.
TEST_P(CursorMessages, BookmarksAreHandledOnTheClient) {
  TSide side = Remote();
  TvxAbstractCursor* c = side.Filled(side.Database(), 4);
  ASSERT_TRUE(c);
  std::vector<uint8_t> first(static_cast<std::size_t>(static_cast<TvxRemoteCursor*>(c)->rcBookmarkSize()));
  std::vector<uint8_t> last(first.size());
  const auto size = static_cast<int32_t>(first.size());
  ASSERT_EQ(Seek(c, 1), 0);
  ASSERT_EQ(c->GetBookmark(first.data(), size), 0);
  ASSERT_EQ(Seek(c, 4), 0);
  ASSERT_EQ(c->GetBookmark(last.data(), size), 0);
  const int sent = Requests();
  int8_t order = 0;
  EXPECT_EQ(c->CompareBookmarks(last.data(), first.data(), size, order), 0);
  EXPECT_EQ(order, 1);
  TvxVariant value;
  ASSERT_EQ(c->GetBookmarkAsVariant(last.data(), size, value), 0);
  EXPECT_EQ(value.AsInt64(), 4);
  std::vector<uint8_t> damaged = first;
  damaged[20] ^= 1;  // the key length
  EXPECT_EQ(c->SetToBookmark(damaged.data(), size), 10021);
  EXPECT_EQ(Requests(), sent);
  // Bookmarks of another index are refused the same way.
  ASSERT_EQ(c->SwitchToIndex("ByName", -1, false), 0);
  EXPECT_EQ(c->SetToBookmark(first.data(), size), 10021);
  EXPECT_EQ(c->CompareBookmarks(first.data(), last.data(), size, order), 10021);
  // A clone builds its own handlers.
  TvxAbstractCursor* clone = nullptr;
  ASSERT_EQ(c->CursorClone(TvxServerOpenMode::ReadOnly, clone), 0);
  ASSERT_EQ(clone->SwitchToIndex("ByID", -1, false), 0);
  const int before = Requests();
  EXPECT_EQ(clone->CompareBookmarks(first.data(), last.data(), size, order), 0);
  EXPECT_EQ(order, -1);
  EXPECT_EQ(Requests(), before);
  ASSERT_EQ(clone->SetToBookmark(last.data(), size), 0);
  TRow row(clone);
  ASSERT_EQ(clone->RecordGet(0, row.Data()), 0);
  EXPECT_EQ(row.ID(), 4);
  clone->Free();
}

TEST_P(CursorMessages, RecordAndTableLocksOfTwoSessions) {
  Twin([](TSide& side, TLog& log) {
    TvxAbstractCursor* a = side.Filled(side.Database(), 3);
    TvxAbstractCursor* b = TSide::Parts(side.Database());
    ASSERT_TRUE(a && b);
    b->SetTimeout(200);
    TRow row(a);
    log("a key 2", Seek(a, 2));
    log("a lock 2", a->RecordGet(2, row.Data()));
    bool locked = false;
    log("a locked?", a->IsRecordLocked(2, locked));
    log.Note(std::string("a holds ") + (locked ? "yes" : "no"));
    log("b key 2", Seek(b, 2));
    TRow other(b);
    log("b lock 2", b->RecordGet(2, other.Data()));
    log("b read 2", b->RecordGet(0, other.Data()));
    other.Fields->SetRecordFieldAsVariant(other.Data(), kName, TvxVariant::AnsiString("by b"));
    log("b modify 2", b->RecordModify(other.Data(), true));
    log("b locked?", b->IsRecordLocked(2, locked));
    log.Note(std::string("b holds ") + (locked ? "yes" : "no"));
    log("a release", a->RecordRelLock(false));
    log("b lock 2 now", b->RecordGet(2, other.Data()));
    log("b release all", b->RecordRelLock(true));
    // Table locks.
    log("a table write", a->TableLockAcquire(2));
    log("a table locked?", a->IsTableLocked(2, locked));
    log.Note(std::string("a table ") + (locked ? "yes" : "no"));
    log("b table read", b->TableLockAcquire(1));
    log("b table locked?", b->IsTableLocked(1, locked));
    log.Note(std::string("b table ") + (locked ? "yes" : "no"));
    log("b insert", b->RecordInsert(0, TRow(b, 9).Data()));
    log("a table release", a->TableLockRelease(2, false));
    log("b table read now", b->TableLockAcquire(1));
    log("b table release all", b->TableLockRelease(1, true));
    log.Note("b sees " + Walk(b));
  });
}

TEST_P(CursorMessages, BatchesReadInsertedAndCopied) {
  Twin([](TSide& side, TLog& log) {
    TvxAbstractDatabase* db = side.Database();
    TvxAbstractCursor* c = side.Filled(db, 4);
    ASSERT_TRUE(c);
    // Batches read forwards (all, then by bytes) and backwards.
    const TvxRecordGetBatchExOptions bookmarks = vxBatchOption(gboBookmarks);
    for (int32_t limit : {-1, 150}) {
      for (bool forward : {true, false}) {
        TvxMemoryStream batch(0);
        forward ? c->SetToBegin() : c->SetToEnd();
        log("batch " + std::to_string(limit) + (forward ? " fwd" : " back"),
            c->RecordGetBatch(3, bookmarks, &batch, limit, forward));
        log.Note(Hex(batch.GetMemory(), static_cast<std::size_t>(batch.GetSize())));
      }
    }
    // Three records in one batch; the second one's note is a BLOB the
    // cursor created.
    uint64_t blob = 0;
    log("blob", c->BlobCreate(kNote, blob));
    log("write", c->BlobWrite(kNote, 0, blob, 10, "batch note"));
    std::vector<uint8_t> records;
    for (int32_t id : {10, 11, 12}) {
      TRow r(c, id);
      if (id == 11) r.SetNote(blob);
      records.insert(records.end(), r.Bytes.begin(), r.Bytes.end());
    }
    log("insert batch", c->RecordInsertBatch(3, records.data()));
    log("empty batch", c->RecordInsertBatch(0, nullptr));
    log("negative batch", c->RecordInsertBatch(-1, records.data()));
    log("key clash batch", c->RecordInsertBatch(1, records.data()));
    log.Note(Walk(c));
    TRow r(c);
    log("key 11", Seek(c, 11));
    log("get 11", c->RecordGet(0, r.Data()));
    uint32_t length = 0;
    TvxMemoryStream text(0);
    log("note length", c->BlobGetLength(kNote, length, r.Note(), false));
    log("note read", c->BlobRead(kNote, 0, r.Note(), length, &text, false));
    log.Note("note " + Text(text));
    // Copies into a second table.
    ASSERT_EQ(db->CreateTable(false, "Copy", "", NotedParts().get(), 0, false), 0);
    TvxAbstractCursor* copy = TSide::Parts(db, "Copy");
    ASSERT_TRUE(copy);
    log("copy", c->CopyRecords(copy, 0, 2));
    log.Note("copied " + Walk(copy));
    log("copy again", c->CopyRecordsEx(copy, 0, 0, false));
    ASSERT_EQ(db->CreateTable(false, "Copy2", "", NotedParts().get(), 0, false), 0);
    TvxAbstractCursor* second = TSide::Parts(db, "Copy2");
    ASSERT_TRUE(second);
    log("copy ex", c->CopyRecordsEx(second, 1, 0, true));
    log.Note("copied " + Walk(second));
    log("key 11 in copy", Seek(second, 11));
    TRow copied(second);
    log("get 11 in copy", second->RecordGet(0, copied.Data()));
    TvxVariant note;
    second->GetFieldAsVariant(copied.Data(), kNote, note);
    log.Note("note in copy " + (note.IsNull() ? std::string("null") : note.AsString()));
  });
}

TEST_P(CursorMessages, BlobsWrittenReadTruncatedAndFreed) {
  Twin([](TSide& side, TLog& log) {
    TvxAbstractCursor* c = side.Filled(side.Database(), 2);
    ASSERT_TRUE(c);
    uint64_t blob = 0;
    log("create", c->BlobCreate(kNote, blob));
    log("write", c->BlobWrite(kNote, 0, blob, 11, "hello world"));
    log("write later", c->BlobWrite(kNote, 11, blob, 4, "!!!!"));
    log("overwrite", c->BlobWrite(kNote, 0, blob, 5, "HELLO"));
    auto read = [&](uint32_t position, uint32_t count, uint64_t number) {
      TvxMemoryStream s(0);
      const int32_t r = c->BlobRead(kNote, position, number, count, &s, false);
      return std::to_string(r) + " '" + Text(s) + "'";
    };
    uint32_t length = 0;
    log("length", c->BlobGetLength(kNote, length, blob, false));
    log.Note("length " + std::to_string(length) + " all " + read(0, 100, blob) + " part " + read(6, 5, blob) +
             " past " + read(40, 5, blob) + " huge " + read(2, 0xFFFFFFFFu, blob));
    TRow row(c, 7);
    row.SetNote(blob);
    log("insert with note", c->RecordInsert(0, row.Data()));
    TRow back(c);
    log("key 7", Seek(c, 7));
    log("get", c->RecordGet(0, back.Data()));
    log.Note("stored " + read(0, 100, back.Note()));
    TvxVariant value;
    c->GetFieldAsVariant(back.Data(), kNote, value);
    log.Note("as variant " + (value.IsNull() ? std::string("null") : value.AsString()));
    log("truncate", c->BlobTruncate(kNote, 4, back.Note()));
    log("length", c->BlobGetLength(kNote, length, back.Note(), false));
    log.Note("length " + std::to_string(length) + " " + read(0, 100, back.Note()));
    log("original length", c->BlobGetLength(kNote, length, back.Note(), true));
    log("free", c->BlobFree(kNote, back.Note()));
    uint64_t spare = 0;
    log("create spare", c->BlobCreate(kNote, spare));
    log("delete spare", c->BlobDelete(kNote, spare));
    log("field without BLOB", c->BlobCreate(kID, spare));
    log("length of nothing", c->BlobGetLength(kNote, length, 0xFFFFFF, false));
    uint64_t link = 0;
    log("link", c->BlobLinkCreate(kNote, "", link));
  });
}

TEST_P(CursorMessages, StreamsCountsAndTasks) {
  Twin([](TSide& side, TLog& log) {
    TvxAbstractCursor* c = side.Filled(side.Database(), 5);
    ASSERT_TRUE(c);
    auto names = [&] {
      vxos::TStringList list;
      std::string s = std::to_string(c->StreamGetNames(list)) + ":";
      for (int i = 0; i < list.Count(); ++i) s += " " + list.Get(i);
      return s;
    };
    log.Note("names " + names());
    TvxMemoryStream content(0);
    content.Write("stream body", 11);
    log("write", c->StreamWrite("Extra", &content));
    log.Note("names " + names());
    TvxMemoryStream back(0);
    log("read", c->StreamRead("Extra", &back));
    log.Note("body " + Text(back));
    TvxMemoryStream none(0);
    log("read missing", c->StreamRead("Missing", &none));
    log("delete", c->StreamDelete("Extra"));
    log("delete again", c->StreamDelete("Extra"));
    log.Note("names " + names());
    // Counts, at once and as a task.
    for (uint8_t mode : {0, 1, 4}) {
      uint32_t n = 0;
      log("count mode " + std::to_string(mode), c->GetRecordCountEx(mode, n));
      log.Note("n " + std::to_string(n));
    }
    for (int mode : {-1, 0}) {
      TvxAbstractTaskInfo* task = nullptr;
      log("task " + std::to_string(mode),
          mode < 0 ? c->GetRecordCountAsync(task) : c->GetRecordCountAsyncEx(static_cast<uint8_t>(mode), task));
      ASSERT_TRUE(task);
      bool finished = false;
      TvxTaskStatus status;
      for (int i = 0; i < 500 && !finished; ++i) {
        ASSERT_EQ(task->GetStatus(finished, status), 0);
        if (!finished) usleep(10000);
      }
      log.Note("finished " + std::to_string(finished) + " result " + std::to_string(status.Result) + " counted " +
               std::to_string(status.SecondCount));
      task->Free();
    }
    log("password", c->SetTablePassword(""));
  });
}

// ---- damaged messages ---------------------------------------------------------------------------

// A request of the remote session's own path, raw: its code.
int32_t Raw(TvxAbstractSession* s, int32_t id, const std::vector<uint8_t>& payload) {
  void* reply = nullptr;
  int32_t length = 0;
  const int32_t r = static_cast<TvxRemoteSession*>(s)->ProcessRequest(
      nullptr, 0, id, 5000, payload.data(), static_cast<int32_t>(payload.size()), &reply, &length, 0);
  vxFreeMem(reply);
  return r;
}

// A fixed record: the cursor ID, then `rest`.
std::vector<uint8_t> Fixed(uint32_t cursor, std::vector<uint8_t> rest = {}) {
  std::vector<uint8_t> p(4);
  vxsr::PutU32(p.data(), cursor);
  p.insert(p.end(), rest.begin(), rest.end());
  return p;
}
std::vector<uint8_t> I32s(std::initializer_list<int32_t> values) {
  std::vector<uint8_t> p(values.size() * 4);
  uint8_t* at = p.data();
  for (int32_t v : values) {
    vxsr::PutI32(at, v);
    at += 4;
  }
  return p;
}
std::vector<uint8_t> operator+(std::vector<uint8_t> a, const std::vector<uint8_t>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}
// A writer stream: the cursor ID, then what `f` writes.
std::vector<uint8_t> Stream(uint32_t cursor, const std::function<void(TvxWriter&)>& f) {
  TvxMemoryStream s(0);
  {
    TvxWriter w(&s);
    w.WriteInteger(static_cast<int32_t>(cursor));
    f(w);
    w.FlushBuffer();
  }
  const auto* m = static_cast<const uint8_t*>(s.GetMemory());
  return std::vector<uint8_t>(m, m + s.GetSize());
}

// A remote cursor over "Parts" with `rows` records for raw requests: its
// database, the cursor, its session, its server ID and record length.
struct TRawTarget {
  TvxAbstractDatabase* Db = nullptr;
  TvxAbstractCursor* Cursor = nullptr;
  TvxAbstractSession* Session = nullptr;
  uint32_t Id = 0;
  int32_t RecordLength = 0;
};
TRawTarget RawTarget(TSide& side, int32_t rows) {
  TRawTarget t;
  t.Db = side.Database();
  t.Cursor = t.Db ? side.Filled(t.Db, rows) : nullptr;
  if (!t.Cursor) return t;
  t.Session = side.Sessions.back();
  t.Id = static_cast<TvxRemoteCursor*>(t.Cursor)->GetServerID();
  t.RecordLength = t.Cursor->GetTableDescriptor()->GetFieldsDescriptor()->GetRecordLength();
  return t;
}

TEST_P(CursorMessages, DamagedMessagesGetAnErrorAndTheCursorGoesOn) {
  TSide side = Remote();
  auto [db, c, s, id, recordLength] = RawTarget(side, 3);
  ASSERT_TRUE(c);
  const int32_t length = recordLength;  // for the stream writers below
  int32_t index = -1;
  c->GetIndexID(index);
  const int32_t keyLength = c->GetTableDescriptor()->GetKeyLength(index);
  auto zeros = [](std::size_t n) { return std::vector<uint8_t>(n, 0); };
  struct TCase {
    const char* Name;
    int32_t Message;
    std::vector<uint8_t> Payload;
    int32_t Expected;  // 0: any error code
  };
  const uint32_t bad = 0x7EADBEEF;
  const TCase cases[] = {
      // Unknown and foreign handles.
      {"empty begin", 0x301, {}, vxec::InvalidHandle},
      {"bad begin", 0x301, Fixed(bad), vxec::InvalidHandle},
      {"bad get", 0x321, Fixed(bad, zeros(5)), vxec::InvalidHandle},
      {"bad BLOB read", 0x895, Stream(bad, [](TvxWriter& w) { w.WriteInteger(2); }), vxec::InvalidHandle},
      {"bad free", 0x3FF, Fixed(bad), vxec::InvalidHandle},
      {"other cursor unknown", 0x302, Fixed(id, I32s({static_cast<int32_t>(bad)})), vxec::InvalidHandle},
      {"copy to unknown", 0x383, Fixed(id, I32s({static_cast<int32_t>(bad)}) + zeros(5)), vxec::InvalidHandle},
      // Fixed records cut short.
      {"short other cursor", 0x302, Fixed(id), vxec::InvalidParameter},
      {"other cursor of nothing", 0x302, Fixed(id, I32s({0})), vxec::InvalidHandle},
      {"short bookmark", 0x311, Fixed(id), vxec::InvalidParameter},
      {"huge bookmark", 0x311, Fixed(id, I32s({0x7FFFFFFF})), vxec::InvalidParameter},
      {"short get", 0x321, Fixed(id, zeros(3)), vxec::InvalidParameter},
      {"short delete", 0x333, Fixed(id), vxec::InvalidParameter},
      {"short recno", 0x316, Fixed(id), vxec::InvalidParameter},
      {"short to recno", 0x317, Fixed(id, zeros(4)), vxec::InvalidParameter},
      {"short auto-inc", 0x352, Fixed(id), vxec::InvalidParameter},
      {"short switch", 0x371, Fixed(id, zeros(100)), vxec::InvalidParameter},
      {"key missing", 0x373, Fixed(id, zeros(10)), vxec::InvalidParameter},
      {"key cut", 0x373, Fixed(id, zeros(10 + static_cast<std::size_t>(keyLength) - 1)), vxec::InvalidParameter},
      {"record key cut", 0x374,
       Fixed(id, zeros(14) + std::vector<uint8_t>{0xFF} + zeros(static_cast<std::size_t>(recordLength) - 1)),
       vxec::InvalidParameter},
      {"range lengths past the end", 0x376, Fixed(id, I32s({1, 0, 0x7FFFFFF0}) + zeros(16)), vxec::InvalidParameter},
      {"range key shorter than a record", 0x376,
       Fixed(id, I32s({1, 0, 3}) + std::vector<uint8_t>{1, 0xFF} + I32s({0, 0, 0}) + zeros(2) + zeros(3)),
       vxec::InvalidParameter},
      {"compare key shorter than a key", 0x377,
       Fixed(id, I32s({1, 0, 1}) + std::vector<uint8_t>{0} + I32s({0}) + std::vector<uint8_t>{0} + zeros(1)),
       vxec::InvalidParameter},
      {"compare without a second key", 0x377,
       Fixed(id, I32s({1, 0, keyLength}) + std::vector<uint8_t>{0} + I32s({0}) + std::vector<uint8_t>{0} +
                     zeros(static_cast<std::size_t>(keyLength))),
       vxec::InvalidParameter},
      {"compare without keys", 0x377, Fixed(id, I32s({1, 0, 0}) + std::vector<uint8_t>{0} + I32s({0}) + zeros(1)),
       vxec::InvalidParameter},
      {"short clone", 0x3C1, Fixed(id), vxec::InvalidParameter},
      {"clone of no mode", 0x3C1, Fixed(id, {77}), vxec::InvalidParameter},
      {"short count ex", 0x3D3, Fixed(id), vxec::InvalidParameter},
      {"short batch read", 0x381, Fixed(id, zeros(4)), vxec::InvalidParameter},
      {"batch without byte limit", 0x385, Fixed(id, I32s({5, 0}) + zeros(1)), vxec::InvalidParameter},
      {"short copy", 0x383, Fixed(id, zeros(4)), vxec::InvalidParameter},
      {"short stream read", 0x3A3, Fixed(id, zeros(100)), vxec::InvalidParameter},
      {"short table lock", 0x3B3, Fixed(id, zeros(1)), vxec::InvalidParameter},
      {"batch insert header only", 0x382, Fixed(id, zeros(2)), vxec::InvalidParameter},
      {"batch insert count beyond", 0x382, Fixed(id, I32s({1000000})), vxec::InvalidParameter},
      {"batch insert block beyond", 0x382, Fixed(id, I32s({1, recordLength + 100}) + zeros(8)),
       vxec::InvalidParameter},
      // Writer streams with lengths that do not fit.
      {"bookmark size past the end", 0x313, Stream(id, [](TvxWriter& w) { w.WriteInteger(int64_t{1} << 40); }),
       vxec::InvalidParameter},
      {"negative bookmark size", 0x312, Stream(id, [](TvxWriter& w) { w.WriteInteger(int64_t{-5}); }),
       vxec::InvalidParameter},
      {"record of another length", 0x331,
       Stream(id, [&](TvxWriter& w) {
         w.WriteInteger(0);
         w.WriteInteger(length + 1);
       }),
       vxec::InvalidParameter},
      {"record cut", 0x331,
       Stream(id, [&](TvxWriter& w) {
         w.WriteInteger(0);
         w.WriteInteger(length);
         w.WriteListBegin();
       }),
       0},
      {"BLOB bytes past the end", 0x896,
       Stream(id, [](TvxWriter& w) {
         w.WriteInteger(kNote);
         w.WriteInteger(int64_t{1});
         w.WriteInteger(int64_t{0});
         w.WriteInteger(int64_t{1000});
         w.Write("abc", 3);
       }),
       vxec::InvalidParameter},
      {"BLOB position beyond 32 bits", 0x895,
       Stream(id, [](TvxWriter& w) {
         w.WriteInteger(kNote);
         w.WriteInteger(int64_t{1});
         w.WriteInteger(int64_t{1} << 33);
         w.WriteInteger(int64_t{5});
         w.WriteBoolean(false);
       }),
       vxec::InvalidParameter},
      {"BLOB of no field", 0x891, Stream(id, [](TvxWriter& w) { w.WriteInteger(999); }), vxec::InvalidParameter},
      {"BLOB message cut", 0x897, Stream(id, [](TvxWriter& w) { w.WriteInteger(kNote); }), 0},
      {"stream size past the end", 0x3A2,
       Stream(id, [](TvxWriter& w) {
         w.WriteString("S");
         w.WriteInteger(int64_t{1} << 30);
       }),
       vxec::InvalidParameter},
      {"stream cut", 0x3A2, Stream(id, [](TvxWriter&) {}), 0},
      {"filter that is no descriptor", 0x361, Fixed(id, zeros(9)), vxec::CapabilityNotSupported},
      {"filter handle unknown", 0x363, Fixed(id, I32s({12345})), vxec::InvalidFilterHandle},
  };
  // The handler's only session, the first it numbered.
  ASSERT_EQ(served_->schSessionCount(), 1);
  auto held = served_->schFindSession(1);
  ASSERT_TRUE(held);
  const std::size_t objects = held->hsObjectCount(), filters = held->hsFilterCount();
  for (const TCase& tc : cases) {
    const int32_t r = Raw(s, tc.Message, tc.Payload);
    if (tc.Expected)
      EXPECT_EQ(r, tc.Expected) << tc.Name;
    else
      EXPECT_NE(r, 0) << tc.Name;
  }
  // Nothing of it changed the table, the cursor or what the session holds.
  EXPECT_EQ(held->hsObjectCount(), objects);
  EXPECT_EQ(held->hsFilterCount(), filters);
  EXPECT_EQ(Walk(c), "1 2 3 | 8706");
  TvxAbstractCursor* check = TSide::Parts(side.Database());
  ASSERT_TRUE(check);
  EXPECT_EQ(Walk(check), "1 2 3 | 8706");
}

// Every cursor message the client sends, with payloads of random lengths
// and contents after a valid cursor ID (lengths, counts and handles among
// the usual edge values): each gets an answer, and the session goes on.
TEST_P(CursorMessages, RandomPayloadsOfEveryCursorMessage) {
  TSide side = Remote();
  auto [db, c, s, id, recordLength] = RawTarget(side, 5);
  ASSERT_TRUE(c);
  // Not sent: the free (the cursor must stay) and the table password (a
  // random one would lock the table away from the check below).
  const int32_t messages[] = {0x301, 0x302, 0x303, 0x304, 0x311, 0x312, 0x313, 0x316, 0x317, 0x321, 0x322, 0x323,
                              0x331, 0x332, 0x333, 0x341, 0x342, 0x351, 0x352, 0x361, 0x362, 0x363, 0x364, 0x365,
                              0x36A, 0x36B, 0x36C, 0x36D, 0x371, 0x373, 0x374, 0x375, 0x376, 0x377, 0x381, 0x382,
                              0x383, 0x384, 0x385, 0x386, 0x3A1, 0x3A2, 0x3A3, 0x3A4, 0x3B1, 0x3B2, 0x3B3, 0x3C1,
                              0x3D1, 0x3D2, 0x3D3, 0x3F3, 0x3F4, 0x3F5, 0x3F6, 0x3F7, 0x3F8, 0x891, 0x892, 0x893,
                              0x894, 0x895, 0x896, 0x897, 0x89A};
  const int64_t edges[] = {0, 1, 2, -1, recordLength, recordLength - 1, 0x7FFFFFFF, int64_t{1} << 40, INT32_MIN, 5};
  std::mt19937 random(38);
  auto pick = [&](std::size_t n) { return static_cast<std::size_t>(random() % n); };
  for (int round = 0; round < 30; ++round) {
    for (int32_t message : messages) {
      const bool stream = message == 0x312 || message == 0x313 || message == 0x331 || message == 0x332 ||
                          message == 0x3A2 || (message & 0xF00) == 0x800 || (message & 0xFF) >= 0xF3;
      std::vector<uint8_t> payload;
      if (stream) {
        payload = Stream(id, [&](TvxWriter& w) {
          for (std::size_t i = pick(5); i > 0; --i) w.WriteInteger(edges[pick(std::size(edges))]);
          if (pick(2)) w.WriteBoolean(pick(2) != 0);
        });
      } else {
        payload = Fixed(id);
        for (std::size_t i = pick(6); i > 0; --i)
          payload = payload + I32s({static_cast<int32_t>(edges[pick(std::size(edges))])});
      }
      std::vector<uint8_t> tail(pick(2) ? pick(300) : 0);
      for (uint8_t& b : tail) b = static_cast<uint8_t>(random());
      payload = payload + tail;
      // An answer came, whatever its code: the connection is not lost.
      EXPECT_NE(Raw(s, message, payload), 11276) << std::hex << message;
    }
  }
  // The session still serves its cursors.
  c->Free();
  TvxAbstractCursor* check = TSide::Parts(db);
  ASSERT_TRUE(check);
  EXPECT_EQ(Walk(check).substr(Walk(check).size() - 4), "8706");
}

INSTANTIATE_TEST_SUITE_P(Transports, CursorMessages, ::testing::Values(vxtest::kPipe, vxtest::kShared, vxtest::kTcp),
                         [](const auto& info) { return std::string(vxtest::KindName(info.param)); });

}  // namespace
