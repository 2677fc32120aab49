// The remote server engine: the message queue and its batches, the plug-in
// engine base, and sessions of a remote engine over each transport against
// the server program's command handler (with a log of the filter messages
// it receives), and against a stand-in server where a test has it play a
// server's odd replies and faults.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

#include <filesystem>
#include <functional>
#include <memory>

#include "../dictionary/filter_support.h"
#include "vxRemoteStandInServer.h"
#include "vxRemoteEngineFixture.h"
#include "vxChildTest.h"
#include "vxRemoteTestSupport.h"
#include "vxllMemory.h"
#include "vxnpNamedPipeTransport.h"
#include "vxosDiskSpace.h"
#include "vxosMessages.h"
#include "vxosPipe.h"
#include "vxreRemoteCursor.h"
#include "vxreRemoteServerEngine.h"
#include "vxosClock.h"
#include "vxsdDataDictionary.h"
#include "vxsdFilterEngineHub.h"
#include "vxsdFilterEngineSimpleExpression.h"
#include "vxrhCommandHandler.h"
#include "vxsqlEngine.h"
#include "vxsqlFrontStartup.h"
#include "vxsrServerStartup.h"
#include "vxtmSharedMemoryTransport.h"
#include "vxtwWinsockTransport.h"

using namespace vxtest;

namespace {

// ---- the message queue -----------------------------------------------------------------------------

struct TTaken {
  int32_t ID;
  int32_t Error;
  std::string Data;
  TvxObject* Context;
};

std::vector<TTaken> Drain(TvxDataMessageQueue& q) {
  std::vector<TTaken> out;
  while (TvxQueuedDataMessage* m = q.TakeNext()) {
    out.push_back({m->MessageID, m->ErrorCode,
                   std::string(static_cast<const char*>(m->Data), static_cast<std::size_t>(m->DataLength)),
                   m->Context});
    vxFreeQueuedMessage(m);
  }
  return out;
}

std::vector<uint8_t> Cat(std::initializer_list<std::vector<uint8_t>> parts) {
  std::vector<uint8_t> out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

TEST(MessageQueue, BatchesSplitInOrder) {
  vxFoundationStartup();
  TvxObject context;
  using S = TStandInServer;
  struct TCase {
    const char* Name;
    std::vector<uint8_t> Batch;
    std::vector<int32_t> IDs;  // what comes out, the message queued behind the batch (7) last
  } cases[] = {
      {"three", Cat({S::Record(1, 0, "a"), S::Record(2, 5, "bb"), S::Record(3, 0, "")}), {1, 2, 3, 7}},
      {"first fails", Cat({S::Record(1, 9, "x"), S::Record(2, 0, "y")}), {1, 7}},
      {"empty", {}, {7}},
      {"length below 12", Cat({S::Record(1, 0, "a"), std::vector<uint8_t>{2, 0, 0, 0, 5, 0, 0, 0, 0, 0, 0, 0}}),
       {1, 7}},
      {"length past the end", Cat({S::Record(1, 0, "a"), std::vector<uint8_t>{2, 0, 0, 0, 200, 0, 0, 0, 0, 0, 0, 0}}),
       {1, 7}},
      {"head cut short", Cat({S::Record(1, 0, "a"), std::vector<uint8_t>{2, 0, 0}}), {1, 7}},
  };
  for (const auto& c : cases) {
    TvxDataMessageQueue q;
    q.Add(&context, 255, 4, 0, c.Batch.data(), static_cast<int32_t>(c.Batch.size()));
    q.Add(nullptr, 7, 4, 0, "z", 1);
    std::vector<TTaken> got = Drain(q);
    std::vector<int32_t> ids;
    for (const auto& t : got) ids.push_back(t.ID);
    EXPECT_EQ(ids, c.IDs) << c.Name;
    for (std::size_t i = 0; i + 1 < got.size(); ++i) EXPECT_EQ(got[i].Context, &context) << c.Name;
  }
  // Record data and errors arrive as sent; a 12-byte record has no data.
  TvxDataMessageQueue q;
  std::vector<uint8_t> b = Cat({S::Record(1, 0, "a"), S::Record(2, 5, "bb"), S::Record(3, 0, "")});
  q.Add(&context, 255, 4, 0, b.data(), static_cast<int32_t>(b.size()));
  std::vector<TTaken> got = Drain(q);
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[1].Data, "bb");
  EXPECT_EQ(got[1].Error, 5);
  EXPECT_TRUE(got[2].Data.empty());
  EXPECT_TRUE(q.IsEmpty());
}

TEST(PluginEngine, WithoutUsableSession) {
  vxFoundationStartup();
  TvxComponentPtr<TvxBasePluginEngine> plugin(new TvxBasePluginEngine());
  EXPECT_EQ(plugin->bpeProcessRequest(434, nullptr, 0, nullptr, nullptr, 0, 0), 11278);
  plugin->bpeProcessPost(437, nullptr, 0, 0);  // nothing happens
  EXPECT_EQ(plugin->GetDisplayCategory(), "Plugins");
}

TEST(RemoteWire, FixedRecordsAndReplies) {
  uint8_t record[256];
  vxrePutShortString(record, std::string(300, 'a'));  // cut at 255 characters
  EXPECT_EQ(record[0], 255);
  std::string text;
  EXPECT_TRUE(vxreGetShortString(record, 256, text));
  EXPECT_EQ(text, std::string(255, 'a'));
  EXPECT_FALSE(vxreGetShortString(record, 100, text));  // claims more than came
  EXPECT_FALSE(vxreGetShortString(nullptr, 0, text));
  TvxTaskStatus status;
  status.Done = 7;
  status.Result = -3;
  status.Finished = true;
  uint8_t bytes[26];
  vxreWriteTaskStatus(status, bytes);
  EXPECT_EQ(bytes[25], 1);
  TvxTaskStatus back;
  EXPECT_TRUE(vxreReadTaskStatus(bytes, 26, back));
  EXPECT_EQ(back.Done, 7u);
  EXPECT_EQ(back.Result, -3);
  EXPECT_TRUE(back.Finished);
  EXPECT_FALSE(vxreReadTaskStatus(bytes, 25, back));
  // Without its program file the client information is the path alone.
  EXPECT_EQ(TvxRemoteSession::rsClientInfo("/no/such/program"), "/no/such/program");
  const std::string self = TvxRemoteSession::rsClientInfo("/proc/self/exe");
  EXPECT_NE(self.find(";Size:"), std::string::npos);
  EXPECT_NE(self.find(";Date:"), std::string::npos);
}

// ---- sessions over the transports -------------------------------------------------------------------

// The fixture over the stand-in server: for the replies and faults a test
// has it play (the test double of SQL, short or damaged replies, refusals).
class RemoteEngine : public RemoteEngineBase {
 protected:
  TvxBaseCommandHandler* MakeHandler() override {
    handler_ = new TStandInServer(local_.get());
    return handler_;
  }
  void TearDown() override {
    RemoteEngineBase::TearDown();
    handler_ = nullptr;
  }
  TStandInServer* handler_ = nullptr;
};

TEST_P(ServedRemoteEngine, SessionMessages) {
  TvxRemoteSession* s = Open();
  ASSERT_TRUE(s);
  EXPECT_EQ(s->GetServerVersion(), vxEngineVersion);
  TvxGuid g;
  EXPECT_EQ(engine_->GetServerGuid(g), 0);
  // Client information went with the session.
  std::string info;
  EXPECT_EQ(s->OptionGet("_CurrentClientInfo", info), 0);
  EXPECT_NE(info.find("test_remote"), std::string::npos) << info;
  // Aliases, through the local engine.
  EXPECT_EQ(s->AliasAdd("Sales", dir_), 0);
  EXPECT_EQ(s->AliasAdd("SALES", "/y"), 10009);  // the server's own code
  const int sent = Requests();
  EXPECT_EQ(s->AliasAdd("a*b", "/y"), 10067);  // refused before sending
  EXPECT_EQ(Requests(), sent);
  std::string path;
  EXPECT_EQ(s->AliasGetPath("Sales", path), 0);
  EXPECT_NE(path.find(dir_.substr(1)), std::string::npos) << path;
  EXPECT_EQ(s->AliasGetPath("Nobody", path), 10014);
  TvxAliasList list;
  EXPECT_EQ(s->GetAliasNames(list), 0);
  bool found = false;
  for (auto& a : list) found = found || a->Alias == "Sales";
  EXPECT_TRUE(found);
  EXPECT_EQ(s->AliasModify("Sales", "Stock", dir_), 0);
  EXPECT_EQ(s->AliasDelete("Stock"), 0);
  EXPECT_EQ(s->AliasDelete("Stock"), 10014);
  // Options live on the server.
  EXPECT_EQ(s->OptionSet("Colour", "blue"), 0);
  std::string value = "stale";
  EXPECT_EQ(s->OptionGetOwn("Colour", value), 0);
  EXPECT_EQ(value, "blue");
  vxos::TStringList own;
  EXPECT_EQ(s->OptionListOwn(own), 0);
  EXPECT_GE(own.IndexOf("Colour=blue"), 0);
  EXPECT_EQ(s->OptionDelete("Colour"), 0);
  EXPECT_EQ(s->OptionGetOwn("Colour", value), 8712);
  EXPECT_TRUE(value.empty());
  // Time-outs: the same value sends nothing.
  const int before = Requests();
  s->SetTimeout(vxtest::kFarTimeout);  // the session's own
  EXPECT_EQ(Requests(), before);
  s->SetTimeout(7000);
  EXPECT_EQ(Requests(), before + 1);
  EXPECT_EQ(s->PasswordAdd("pw"), 0);
  EXPECT_EQ(s->PasswordRemoveAll(), 0);
  EXPECT_EQ(s->CloseInactiveFolders(), 0);
  vxos::TStringList classes;
  EXPECT_EQ(s->GetRegisteredClassNames("3", classes), 0);
  EXPECT_GE(classes.Count(), 1);
  // The session ends on the server when it is freed.
  session_ = nullptr;
  s->Free();
  EXPECT_TRUE(SessionsEnd());
}

TEST_P(RemoteEngine, BatchRepliesAnswerLaterRequests) {
  TvxRemoteSession* s = Open();
  ASSERT_TRUE(s);
  handler_->Batch = {TStandInServer::Record(kBatchMessage, 0, "one"), TStandInServer::Record(kBatchMessage, 0, "two"),
                     TStandInServer::Record(kBatchMessage, 4, "three")};
  auto ask = [&](int32_t id, std::string& data) {
    TvxMemoryStream reply(0);
    reply.Write("old", 3);
    int32_t r = s->ProcessRequest(s, 0, id, 5000, nullptr, 0, &reply, nullptr, 1);
    data.assign(reinterpret_cast<const char*>(reply.GetMemory()), static_cast<std::size_t>(reply.GetSize()));
    EXPECT_EQ(reply.GetPosition(), 0);
    return r;
  };
  std::string data;
  const int before = Requests();
  EXPECT_EQ(ask(kBatchMessage, data), 0);
  EXPECT_EQ(data, "one");
  EXPECT_EQ(ask(kBatchMessage, data), 0);  // from the queue
  EXPECT_EQ(data, "two");
  EXPECT_EQ(Requests(), before + 1);
  // Another message discards what is left and is sent.
  std::string v;
  EXPECT_EQ(s->OptionGet("Nothing", v), 8712);
  EXPECT_EQ(Requests(), before + 2);
  EXPECT_EQ(ask(kBatchMessage, data), 0);
  EXPECT_EQ(data, "one");
  EXPECT_EQ(Requests(), before + 3);
  EXPECT_EQ(s->OptionGet("Nothing", v), 8712);  // drops "two" and "three"
  // A reply to another message: 15522; a type-2 reply is appended.
  handler_->Batch = {TStandInServer::Record(0x777, 0, "x")};
  EXPECT_EQ(ask(kBatchMessage, data), 15522);
  handler_->Batch = {TStandInServer::Record(kBatchMessage, 0, "new")};
  TvxMemoryStream appended(0);
  appended.Write("old", 3);
  EXPECT_EQ(s->ProcessRequest(s, 0, kBatchMessage, 5000, nullptr, 0, &appended, nullptr, 2), 0);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(appended.GetMemory()), 6), "oldnew");
  EXPECT_EQ(appended.GetPosition(), 6);
  // Type 0: a memory block with its length.
  void* block = nullptr;
  int32_t length = 0;
  handler_->Batch = {TStandInServer::Record(kBatchMessage, 3, "err")};
  EXPECT_EQ(s->ProcessRequest(s, 0, kBatchMessage, 5000, nullptr, 0, &block, &length, 0), 3);
  ASSERT_EQ(length, 3);
  EXPECT_EQ(std::string(static_cast<const char*>(block), 3), "err");
  vxFreeMem(block);
  EXPECT_EQ(s->ProcessDirectRequest(0, 0x4242, 5000, nullptr, 0, nullptr, nullptr, 0), 12289);
}

TEST_P(ServedRemoteEngine, AliasCache) {
  engine_->SetCacheAliases(true);
  TvxRemoteSession* s = Open();
  TvxAbstractSession* other = nullptr;
  ASSERT_EQ(engine_->SessionOpen(other, "bob", "", "", vxtest::kFarTimeout), 0);
  ASSERT_EQ(s->AliasAdd("Sales", dir_), 0);
  const int before = Requests();
  TvxAliasList a, b;
  EXPECT_EQ(s->GetAliasNames(a), 0);
  EXPECT_EQ(s->GetAliasNames(b), 0);
  EXPECT_EQ(Requests(), before + 1);
  ASSERT_EQ(a.size(), b.size());
  std::string path;
  EXPECT_EQ(s->AliasGetPath("Sales", path), 0);
  EXPECT_EQ(s->AliasGetPath("Nobody", path), 10014);
  EXPECT_EQ(Requests(), before + 1);  // both from the cache
  // A change through another session makes the next list ask again.
  EXPECT_EQ(other->AliasAdd("Stock", dir_), 0);
  TvxAliasList c;
  EXPECT_EQ(s->GetAliasNames(c), 0);
  EXPECT_EQ(c.size(), a.size() + 1);
  other->Free();
}

TEST_P(ServedRemoteEngine, DatabasesAndTransactions) {
  TvxRemoteSession* s = Open();
  ASSERT_EQ(s->AliasAdd("Main", dir_), 0);
  TvxAbstractDatabase* db = nullptr;
  EXPECT_EQ(
      s->DatabaseOpen(db, "Name", "Nowhere", nullptr, TvxServerOpenMode::ReadWrite, TvxServerShareMode::Shared, vxtest::kFarTimeout),
      10014);
  ASSERT_EQ(
      s->DatabaseOpen(db, "Name", "Main", nullptr, TvxServerOpenMode::ReadWrite, TvxServerShareMode::Shared, vxtest::kFarTimeout), 0);
  ASSERT_TRUE(db);
  std::string path;
  EXPECT_EQ(db->GetPath(path), 0);
  EXPECT_NE(path.find(dir_.substr(1)), std::string::npos) << path;
  int64_t kb = -1;
  EXPECT_EQ(db->GetFreeSpace(kb), 0);
  EXPECT_GT(kb, 0);
  // A table made through the remote database, then read back.
  auto dict = std::make_unique<TvxDataDictionary>();
  dict->GetFieldsDescriptor()->AddField("ID", "", vxtInt32, 0, 0, false);
  EXPECT_EQ(db->CreateTable(false, "bad:name", "", dict.get(), 0, false), 10039);  // checked before sending
  ASSERT_EQ(db->CreateTable(false, "Orders", "", dict.get(), 0, false), 0);
  bool exists = false;
  EXPECT_EQ(db->TableExists("Orders", "", exists, false), 0);
  EXPECT_TRUE(exists);
  const int before = Requests();
  EXPECT_EQ(db->TableExists("", "", exists, false), 0);  // nothing sent
  EXPECT_FALSE(exists);
  EXPECT_EQ(Requests(), before);
  TvxDataDictionary back;
  ASSERT_EQ(db->GetDataDictionary("Orders", "", &back), 0);
  EXPECT_EQ(back.GetFieldsDescriptor()->Count(), 1);
  vxos::TStringList names;
  ASSERT_EQ(db->GetTableNames(names), 0);
  EXPECT_GE(names.IndexOf("Orders"), 0);
  EXPECT_LT(names.IndexOf("bad:name"), 0);  // dropped by the client
  // Transactions through the context the server made for the database
  // (levels count from 0; none open answers 10257).
  int32_t level = -1;
  EXPECT_EQ(db->GetTransactionLevel(level), 10257);
  EXPECT_EQ(db->StartTransaction(false, false), 0);
  EXPECT_EQ(db->StartTransaction(false, false), 0);
  EXPECT_EQ(db->GetTransactionLevel(level), 0);
  EXPECT_EQ(level, 1);
  EXPECT_EQ(db->Rollback(), 0);
  EXPECT_EQ(db->Rollback(), 0);
  EXPECT_EQ(db->GetTransactionLevel(level), 10257);
  // A context of its own, shared by a second database.
  TvxAbstractTransContext* tc = nullptr;
  ASSERT_EQ(s->TransContextCreate(tc, vxtest::kFarTimeout), 0);
  TvxAbstractDatabase* db2 = nullptr;
  ASSERT_EQ(s->DatabaseOpen(db2, "Path", dir_, tc, TvxServerOpenMode::ReadWrite, TvxServerShareMode::Shared, vxtest::kFarTimeout), 0);
  EXPECT_EQ(tc->StartTransaction(false, false), 0);
  EXPECT_EQ(db2->GetTransactionLevel(level), 0);
  EXPECT_EQ(level, 0);
  EXPECT_EQ(tc->Commit(), 0);
  EXPECT_EQ(db2->GetTransactionLevel(level), 10257);
  EXPECT_EQ(db->DeleteTable("Orders", ""), 0);
  EXPECT_EQ(db->TableExists("Orders", "", exists, false), 0);
  EXPECT_FALSE(exists);
  db2->Free();
  tc->Free();
  db->Free();
}

// ---- cursors -------------------------------------------------------------------------------------

constexpr int kID = 0, kName = 1;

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
  void* Data() { return Bytes.data(); }
  TvxFieldsDescriptor* Fields;
  std::vector<uint8_t> Bytes;
};

std::string NameOf(int32_t id) { return "part" + std::to_string((id * 7) % 20 + 10); }

// Opens "Main" over the session and creates "Parts" in it.
TvxAbstractDatabase* OpenParts(TvxAbstractSession* s, const std::string& dir) {
  TvxAbstractDatabase* db = nullptr;
  EXPECT_EQ(s->DatabaseOpen(db, "Path", dir, nullptr, TvxServerOpenMode::ReadWrite, TvxServerShareMode::Shared, vxtest::kFarTimeout),
            0);
  if (!db) return nullptr;
  bool exists = false;
  db->TableExists("Parts", "", exists, false);
  if (!exists) {
    EXPECT_EQ(db->CreateTable(false, "Parts", "", PartsDictionary().get(), 0, false), 0);
  }
  return db;
}

int32_t CountForward(TvxAbstractCursor* c, std::vector<TRow>* rows = nullptr) {
  EXPECT_EQ(c->SetToBegin(), 0);
  TRow r(c);
  int32_t n = 0;
  while (c->RecordGetNext(0, r.Data()) == 0) {
    ++n;
    if (rows) rows->push_back(r);
  }
  return n;
}

TEST_P(ServedRemoteEngine, CursorRowsByIndexRangeAndKey) {
  TvxRemoteSession* s = Open();
  TvxAbstractDatabase* db = OpenParts(s, dir_);
  ASSERT_TRUE(db);
  TvxAbstractCursor* c = nullptr;
  const int sent = Requests();
  EXPECT_EQ(db->OpenTable(c, "", "", TvxServerOpenMode::ReadWrite, TvxServerShareMode::Shared, vxtest::kFarTimeout, false),
            10024);  // refused before sending
  EXPECT_EQ(Requests(), sent);
  EXPECT_EQ(db->OpenTable(c, "Nothing", "", TvxServerOpenMode::ReadWrite, TvxServerShareMode::Shared, vxtest::kFarTimeout, false),
            10024);  // the server's answer
  EXPECT_EQ(c, nullptr);
  ASSERT_EQ(db->OpenTable(c, "Parts", "", TvxServerOpenMode::ReadWrite, TvxServerShareMode::Shared, vxtest::kFarTimeout, false), 0);
  ASSERT_TRUE(c);
  std::string name;
  EXPECT_EQ(c->GetTableName(name), 0);
  EXPECT_EQ(name, "Parts");
  const int byName = c->GetTableDescriptor()->GetIndexFromName("ByName");
  ASSERT_GE(byName, 0);
  for (int32_t id = 1; id <= 20; ++id) {
    TRow r(c);
    ASSERT_EQ(c->RecordInsert(0, r.Set(id, NameOf(id)).Data()), 0) << id;
  }
  uint32_t count = 0;
  EXPECT_EQ(c->GetRecordCount(count), 0);
  EXPECT_EQ(count, 20u);
  // By name: ascending names.
  ASSERT_EQ(c->SwitchToIndex("ByName", -1, false), 0);
  int32_t index = -1;
  EXPECT_EQ(c->GetIndexID(index), 0);
  EXPECT_EQ(index, byName);
  std::vector<TRow> rows;
  EXPECT_EQ(CountForward(c, &rows), 20);
  for (std::size_t i = 1; i < rows.size(); ++i) EXPECT_LE(rows[i - 1].Name(), rows[i].Name());
  // By key, from a record and then from an index key of ByID.
  ASSERT_EQ(c->SwitchToIndex("ByID", -1, false), 0);
  TRow key(c), r(c);
  key.Set(7, "");
  ASSERT_EQ(c->SetToKey(0, 0, 0, true, key.Data()), 0);
  ASSERT_EQ(c->RecordGetNext(0, r.Data()), 0);
  EXPECT_EQ(r.ID(), 7);
  EXPECT_EQ(r.Name(), NameOf(7));
  key.Set(99, "");
  EXPECT_EQ(c->SetToKey(0, 0, 0, true, key.Data()), 8710);
  // RecordGetForKey over ByName: every record of one name.
  ASSERT_EQ(c->SwitchToIndex("ByName", -1, false), 0);
  key.Set(0, NameOf(3));
  int got = 0;
  for (int32_t res = c->RecordGetForKey(0, 0, true, key.Data(), r.Data(), 0, true); res == 0;
       res = c->RecordGetForKey(0, 0, true, key.Data(), r.Data(), 0, false)) {
    EXPECT_EQ(r.Name(), NameOf(3));
    ++got;
  }
  EXPECT_EQ(got, 1);
  // A range of IDs 5..9 inclusive; an open start.
  ASSERT_EQ(c->SwitchToIndex("ByID", -1, false), 0);
  TRow lo(c), hi(c);
  lo.Set(5, "");
  hi.Set(9, "");
  ASSERT_EQ(c->SetRange(0, 0, true, lo.Data(), true, 0, 0, true, hi.Data(), true), 0);
  rows.clear();
  EXPECT_EQ(CountForward(c, &rows), 5);
  EXPECT_EQ(rows.front().ID(), 5);
  EXPECT_EQ(rows.back().ID(), 9);
  ASSERT_EQ(c->SetRange(0, 0, true, nullptr, true, 0, 0, true, hi.Data(), false), 0);
  EXPECT_EQ(CountForward(c, nullptr), 8);
  ASSERT_EQ(c->ResetRange(), 0);
  EXPECT_EQ(CountForward(c, nullptr), 20);
  int8_t cmp = 0;
  EXPECT_EQ(c->CompareKeys(0, 0, true, lo.Data(), true, hi.Data(), cmp), 0);
  EXPECT_LT(cmp, 0);
  EXPECT_EQ(c->CompareKeys(0, 0, true, hi.Data(), true, lo.Data(), cmp), 0);
  EXPECT_GT(cmp, 0);
  // Bookmarks bring the server cursor back; the table end reads prior records.
  ASSERT_EQ(c->SetToKey(0, 0, 0, true, hi.Data()), 0);
  ASSERT_EQ(c->RecordGetNext(0, r.Data()), 0);
  std::vector<uint8_t> mark(static_cast<std::size_t>(static_cast<TvxRemoteCursor*>(c)->rcBookmarkSize()));
  ASSERT_EQ(c->GetBookmark(mark.data(), static_cast<int32_t>(mark.size())), 0);
  ASSERT_EQ(c->SetToEnd(), 0);
  ASSERT_EQ(c->RecordGetPrior(0, r.Data()), 0);
  EXPECT_EQ(r.ID(), 20);
  ASSERT_EQ(c->SetToBookmark(mark.data(), static_cast<int32_t>(mark.size())), 0);
  ASSERT_EQ(c->RecordGet(0, r.Data()), 0);
  EXPECT_EQ(r.ID(), 9);
  // A clone reads the same table on its own position.
  TvxAbstractCursor* clone = nullptr;
  ASSERT_EQ(c->CursorClone(TvxServerOpenMode::ReadWrite, clone), 0);
  EXPECT_EQ(CountForward(clone, nullptr), 20);
  EXPECT_EQ(clone->GetTableDescriptor()->GetFieldsDescriptor()->Count(), 2);
  EXPECT_EQ(c->SetToCursor(c), 0);
  EXPECT_EQ(c->SetToCursor(clone), 0);
  // Freeing the cursors frees them on the server.
  const int32_t open = local_->GetCursorCount();
  clone->Free();
  c->Free();
  EXPECT_EQ(local_->GetCursorCount(), open - 2);
  db->Free();
}

// The remote cursor reads a record and its bookmark through the abstract
// cursor's default (two requests): the same rows and bookmarks as the two
// calls made by hand on a clone, forwards over an index range and
// backwards, and each bookmark leads back to its record.
TEST_P(ServedRemoteEngine, RecordWithBookmarkThroughTheDefaultMatchesTheTwoCalls) {
  TvxRemoteSession* s = Open();
  TvxAbstractDatabase* db = OpenParts(s, dir_);
  ASSERT_TRUE(db);
  TvxAbstractCursor* c = nullptr;
  ASSERT_EQ(db->OpenTable(c, "Parts", "", TvxServerOpenMode::ReadWrite, TvxServerShareMode::Shared, vxtest::kFarTimeout, false), 0);
  for (int32_t id = 1; id <= 12; ++id) {
    TRow r(c);
    ASSERT_EQ(c->RecordInsert(0, r.Set(id, NameOf(id)).Data()), 0) << id;
  }
  ASSERT_EQ(c->SwitchToIndex("ByName", -1, false), 0);
  TRow lo(c), hi(c);
  lo.Set(0, "part12");
  hi.Set(0, "part22");
  ASSERT_EQ(c->SetRange(0, 0, true, lo.Data(), true, 0, 0, true, hi.Data(), true), 0);
  TvxAbstractCursor* clone = nullptr;
  ASSERT_EQ(c->CursorClone(TvxServerOpenMode::ReadWrite, clone), 0);
  ASSERT_EQ(clone->SwitchToIndex("ByName", -1, false), 0);
  ASSERT_EQ(clone->SetRange(0, 0, true, lo.Data(), true, 0, 0, true, hi.Data(), true), 0);
  const auto size = static_cast<std::size_t>(static_cast<TvxRemoteCursor*>(c)->rcBookmarkSize());
  ASSERT_GT(size, 24u);
  for (TvxRecordStep step : {TvxRecordStep::Next, TvxRecordStep::Prior}) {
    const bool forward = step == TvxRecordStep::Next;
    ASSERT_EQ(forward ? c->SetToBegin() : c->SetToEnd(), 0);
    ASSERT_EQ(forward ? clone->SetToBegin() : clone->SetToEnd(), 0);
    std::vector<std::vector<uint8_t>> marks;
    for (int guard = 0; guard < 20; ++guard) {
      TRow a(c), b(clone);
      std::vector<uint8_t> ma(size, 0xEE), mb(size, 0xEE);
      const int32_t ra = c->acRecordGetWithBookmark(step, 0, a.Data(), ma.data(), static_cast<int32_t>(size));
      int32_t rb = forward ? clone->RecordGetNext(0, b.Data()) : clone->RecordGetPrior(0, b.Data());
      if (rb == 0) rb = clone->GetBookmark(mb.data(), static_cast<int32_t>(size));
      ASSERT_EQ(ra, rb);
      if (ra != 0) {
        EXPECT_EQ(ra, forward ? 8706 : 8705);
        break;
      }
      EXPECT_EQ(a.Bytes, b.Bytes);
      EXPECT_EQ(ma, mb);
      marks.push_back(ma);
    }
    EXPECT_FALSE(marks.empty());
    for (auto& m : marks) {
      TRow a(c), b(c);
      ASSERT_EQ(c->SetToBookmark(m.data(), static_cast<int32_t>(size)), 0);
      std::vector<uint8_t> again(size);
      ASSERT_EQ(c->acRecordGetWithBookmark(TvxRecordStep::Current, 0, a.Data(), again.data(),
                                           static_cast<int32_t>(size)),
                0);
      EXPECT_EQ(again, m);
      EXPECT_GE(a.Name(), "part12");
      EXPECT_LE(a.Name(), "part22");
    }
  }
  clone->Free();
  c->Free();
  db->Free();
}

TEST_P(ServedRemoteEngine, CursorModifyDeleteLockAndTransactions) {
  TvxRemoteSession* s = Open();
  TvxAbstractDatabase* db = OpenParts(s, dir_);
  ASSERT_TRUE(db);
  TvxAbstractCursor* c = nullptr;
  ASSERT_EQ(db->OpenTable(c, "Parts", "", TvxServerOpenMode::ReadWrite, TvxServerShareMode::Shared, vxtest::kFarTimeout, false), 0);
  ASSERT_EQ(c->SwitchToIndex("ByID", -1, false), 0);
  for (int32_t id = 1; id <= 10; ++id) {
    TRow r(c);
    ASSERT_EQ(c->RecordInsert(0, r.Set(id, NameOf(id)).Data()), 0);
  }
  TRow key(c), r(c);
  // Modify: the new name is read back.
  key.Set(4, "");
  ASSERT_EQ(c->SetToKey(0, 0, 0, true, key.Data()), 0);
  ASSERT_EQ(c->RecordGetNext(1, r.Data()), 0);
  r.Set(4, "renamed");
  ASSERT_EQ(c->RecordModify(r.Data(), true), 0);
  ASSERT_EQ(c->SetToKey(0, 0, 0, true, key.Data()), 0);
  ASSERT_EQ(c->RecordGetNext(0, r.Data()), 0);
  EXPECT_EQ(r.Name(), "renamed");
  // Delete on a table cursor leaves the caller's buffer, as the local one does.
  key.Set(8, "");
  ASSERT_EQ(c->SetToKey(0, 0, 0, true, key.Data()), 0);
  ASSERT_EQ(c->RecordGetNext(0, r.Data()), 0);
  TRow deleted(c);
  ASSERT_EQ(c->RecordDelete(deleted.Data()), 0);
  EXPECT_EQ(deleted.Bytes, TRow(c).Bytes);
  EXPECT_EQ(CountForward(c, nullptr), 9);
  // A duplicate ID is refused by the server.
  TRow dup(c);
  EXPECT_NE(c->RecordInsert(0, dup.Set(3, "again").Data()), 0);
  // Locks: held by this cursor, refused to a clone of the same session.
  key.Set(2, "");
  ASSERT_EQ(c->SetToKey(0, 0, 0, true, key.Data()), 0);
  ASSERT_EQ(c->RecordGetNext(1, r.Data()), 0);
  bool locked = false;
  EXPECT_EQ(c->IsRecordLocked(1, locked), 0);
  EXPECT_TRUE(locked);
  TvxAbstractCursor* clone = nullptr;
  ASSERT_EQ(c->CursorClone(TvxServerOpenMode::ReadWrite, clone), 0);
  ASSERT_EQ(clone->SwitchToIndex("ByID", -1, false), 0);
  ASSERT_EQ(clone->SetToKey(0, 0, 0, true, key.Data()), 0);
  TRow other(clone);
  EXPECT_EQ(clone->RecordGetNext(1, other.Data()), 10254);
  ASSERT_EQ(c->RecordRelLock(false), 0);
  EXPECT_EQ(c->IsRecordLocked(1, locked), 0);
  EXPECT_FALSE(locked);
  ASSERT_EQ(clone->SetToKey(0, 0, 0, true, key.Data()), 0);
  EXPECT_EQ(clone->RecordGetNext(1, other.Data()), 0);
  EXPECT_EQ(clone->RecordRelLock(true), 0);
  // A transaction over the cursor's table, rolled back.
  TvxAbstractCursor* both[] = {c, clone};
  ASSERT_EQ(db->GetTransContext()->StartTransactionWith(false, false, both), 0);
  TRow extra(c);
  ASSERT_EQ(c->RecordInsert(0, extra.Set(50, "temp").Data()), 0);
  EXPECT_EQ(CountForward(c, nullptr), 10);
  ASSERT_EQ(db->Rollback(), 0);
  EXPECT_EQ(CountForward(c, nullptr), 9);
  // A cursor of another session is not one the server knows here: nothing sent.
  TvxAbstractSession* s2 = nullptr;
  ASSERT_EQ(engine_->SessionOpen(s2, "bob", "", "", vxtest::kFarTimeout), 0);
  TvxAbstractDatabase* db2 = OpenParts(s2, dir_);
  TvxAbstractCursor* foreign = nullptr;
  ASSERT_EQ(db2->OpenTable(foreign, "Parts", "", TvxServerOpenMode::ReadWrite, TvxServerShareMode::Shared, vxtest::kFarTimeout, false),
            0);
  TvxAbstractCursor* mixed[] = {c, foreign};
  const int sent = Requests();
  EXPECT_EQ(db->GetTransContext()->StartTransactionWith(false, false, mixed), 9990);
  EXPECT_EQ(Requests(), sent);
  EXPECT_EQ(c->SetToCursor(foreign), 10020);
  EXPECT_EQ(c->CopyRecords(foreign, 0, 0), 10760);
  EXPECT_EQ(c->CopyRecords(clone, 2, 0), 9986);
  s2->Free();
  clone->Free();
  c->Free();
  db->Free();
}

TEST_P(RemoteEngine, CursorRepliesThatDoNotFitAreRefused) {
  TvxRemoteSession* s = Open();
  TvxAbstractDatabase* db = OpenParts(s, dir_);
  ASSERT_TRUE(db);
  TvxAbstractCursor* c = nullptr;
  ASSERT_EQ(db->OpenTable(c, "Parts", "", TvxServerOpenMode::ReadWrite, TvxServerShareMode::Shared, vxtest::kFarTimeout, false), 0);
  TRow r(c);
  ASSERT_EQ(c->RecordInsert(0, r.Set(1, "one").Data()), 0);
  // A record reply shorter than the record: 11276, the buffer untouched.
  handler_->ShortenRecords = 1;
  TRow read(c);
  const std::vector<uint8_t> before = read.Bytes;
  ASSERT_EQ(c->SetToBegin(), 0);
  EXPECT_EQ(c->RecordGetNext(0, read.Data()), 11276);
  EXPECT_EQ(read.Bytes, before);
  handler_->ShortenRecords = 0;
  // An index number the dictionary does not have: 11276, the index stays.
  int32_t opened = -2, index = -2;
  c->GetIndexID(opened);
  handler_->ClaimIndex = 9;
  EXPECT_EQ(c->SwitchToIndex("ByName", -1, false), 11276);
  c->GetIndexID(index);
  EXPECT_EQ(index, opened);
  handler_->ClaimIndex = 0;
  c->Free();
  db->Free();
}

// ---- statements and SQL parameters -----------------------------------------------------------------

std::string Text(TvxMemoryStream& s) {
  return std::string(reinterpret_cast<const char*>(s.GetMemory()), static_cast<std::size_t>(s.GetSize()));
}
std::string Text(const TvxDynByteArray& v) { return std::string(v.begin(), v.end()); }
TvxDynByteArray Bytes(const std::string& s) { return TvxDynByteArray(s.begin(), s.end()); }

// An input, an output and an input-output parameter.
TvxSqlParamList ThreeParams() {
  TvxSqlParamList list(3);
  list[0] = {"a", 1, vxtInt32, Bytes("abc")};
  list[1] = {"b", 2, vxtInt32, Bytes("junk")};
  list[2] = {"c", 3, vxtInt32, Bytes("xyz")};
  return list;
}

TEST_P(RemoteEngine, StatementsCarryParametersAndResults) {
  TvxRemoteSession* s = Open();
  TvxAbstractDatabase* db = OpenParts(s, dir_);
  ASSERT_TRUE(db);
  TvxAbstractCursor* table = nullptr;
  ASSERT_EQ(db->OpenTable(table, "Parts", "", TvxServerOpenMode::ReadWrite, TvxServerShareMode::Shared, vxtest::kFarTimeout, false),
            0);
  for (int32_t id = 1; id <= 4; ++id) ASSERT_EQ(table->RecordInsert(0, TRow(table).Set(id, NameOf(id)).Data()), 0);
  table->Free();
  TvxAbstractStatement* st = nullptr;
  ASSERT_EQ(db->StatementAlloc(st, vxtest::kFarTimeout), 0);
  ASSERT_TRUE(st);
  TvxMemoryStream reply(0);
  ASSERT_EQ(st->Prepare(TvxPrepareMode::Sql, u"UPDATE Parts", &reply), 0);
  EXPECT_EQ(Text(reply), "prepared");
  // An output parameter goes without its value bytes.
  TvxSqlParamList params = ThreeParams();
  ASSERT_EQ(st->SetParams(params.data(), 3), 0);
  ASSERT_EQ(handler_->lastParams.size(), 3u);
  EXPECT_EQ(Text(handler_->lastParams[0].Value), "abc");
  EXPECT_TRUE(handler_->lastParams[1].Value.empty());
  EXPECT_EQ(Text(handler_->lastParams[2].Value), "xyz");
  // Without a result set: no cursor, the reply after the 4-byte ID.
  TvxAbstractCursor* cursor = nullptr;
  ASSERT_EQ(st->Execute(cursor, TvxServerOpenMode::ReadWrite, &reply), 0);
  EXPECT_EQ(cursor, nullptr);
  EXPECT_EQ(reply.GetPosition(), 4);
  uint8_t rows[4];
  ASSERT_EQ(reply.Read(rows, 4), 4);
  EXPECT_EQ(vxsr::GetI32(rows), 3);
  // Output values come back; the input keeps its own.
  TvxMemoryStream out(0);
  ASSERT_EQ(st->GetParams(params, &out), 0);
  EXPECT_EQ(Text(params[0].Value), "abc");
  EXPECT_EQ(Text(params[1].Value), "out:b");
  EXPECT_EQ(Text(params[2].Value), "zyx");
  // Nothing to ask for: nothing sent.
  TvxSqlParamList none;
  const int sent = Requests();
  EXPECT_EQ(st->GetParams(none, &out), 0);
  EXPECT_EQ(Requests(), sent);
  // Replies that do not match the parameters: 9986, the stream emptied, the values kept.
  for (auto skew : {std::pair{1, 0}, std::pair{0, 1000}, std::pair{0, -100}}) {
    handler_->OutputCountSkew = skew.first;
    handler_->OutputLengthSkew = skew.second;
    TvxSqlParamList again = ThreeParams();
    EXPECT_EQ(st->GetParams(again, &out), 9986) << skew.first << "/" << skew.second;
    EXPECT_EQ(out.GetSize(), 0);
    EXPECT_EQ(Text(again[1].Value), "junk");
  }
  handler_->OutputCountSkew = 0;
  handler_->OutputLengthSkew = 0;
  // A result set becomes a remote cursor without a table name; the reply
  // stays after the dictionary (live flag and index number follow).
  ASSERT_EQ(st->Prepare(TvxPrepareMode::Sql, u"TABLE Parts", &reply), 0);
  ASSERT_EQ(st->Execute(cursor, TvxServerOpenMode::ReadWrite, &reply), 0);
  ASSERT_TRUE(cursor);
  std::string name = "x";
  EXPECT_EQ(cursor->GetTableName(name), 0);
  EXPECT_TRUE(name.empty());
  uint8_t tail[5];
  ASSERT_EQ(reply.Read(tail, 5), 5);
  EXPECT_EQ(tail[0], 1);
  int32_t index = -2;
  cursor->GetIndexID(index);
  EXPECT_EQ(vxsr::GetI32(tail + 1), index);
  EXPECT_EQ(CountForward(cursor, nullptr), 4);
  cursor->Free();
  const int freed = handler_->statementsFreed.load();
  st->Free();
  EXPECT_EQ(handler_->statementsFreed.load(), freed + 1);
  db->Free();
}

TEST_P(RemoteEngine, ExecDirectStages) {
  TvxRemoteSession* s = Open();
  TvxAbstractDatabase* db = OpenParts(s, dir_);
  ASSERT_TRUE(db);
  TvxMemoryStream prepared(0), set(0), executed(0), outputs(0);
  TvxAbstractCursor* cursor = nullptr;
  uint8_t stage = 0;
  // With an output stream the values come back (all four blocks; the call is done: stage 5).
  TvxSqlParamList params = ThreeParams();
  ASSERT_EQ(db->ExecDirect(vxtest::kFarTimeout, TvxPrepareMode::Sql, u"UPDATE Parts", &prepared, params, &set, cursor,
                           TvxServerOpenMode::ReadWrite, &executed, &outputs, stage),
            0);
  EXPECT_EQ(stage, 5);
  EXPECT_EQ(cursor, nullptr);
  EXPECT_EQ(Text(prepared), "prepared");
  EXPECT_EQ(Text(set), "params");
  EXPECT_EQ(executed.GetPosition(), 4);
  EXPECT_EQ(Text(params[1].Value), "out:b");
  EXPECT_EQ(Text(params[2].Value), "zyx");
  EXPECT_TRUE(handler_->lastParams[1].Value.empty());
  // Without one, the server is not asked for them and nothing is read back.
  params = ThreeParams();
  ASSERT_EQ(db->ExecDirect(vxtest::kFarTimeout, TvxPrepareMode::Sql, u"UPDATE Parts", &prepared, params, &set, cursor,
                           TvxServerOpenMode::ReadWrite, &executed, nullptr, stage),
            0);
  EXPECT_EQ(stage, 5);
  EXPECT_EQ(Text(params[1].Value), "junk");
  // A server that stopped after the prepare stage fills only that reply.
  set.SetSize(0);
  set.Write("old", 3);
  EXPECT_EQ(db->ExecDirect(vxtest::kFarTimeout, TvxPrepareMode::Sql, u"FAIL", &prepared, params, &set, cursor,
                           TvxServerOpenMode::ReadWrite, &executed, &outputs, stage),
            15521);
  EXPECT_EQ(stage, 1);
  EXPECT_EQ(Text(prepared), "prepared");
  EXPECT_EQ(Text(set), "old");
  // A result set.
  TvxSqlParamList none;
  ASSERT_EQ(db->ExecDirect(vxtest::kFarTimeout, TvxPrepareMode::Sql, u"TABLE Parts", &prepared, none, &set, cursor,
                           TvxServerOpenMode::ReadWrite, &executed, nullptr, stage),
            0);
  ASSERT_TRUE(cursor);
  EXPECT_EQ(cursor->GetTableDescriptor()->GetFieldsDescriptor()->Count(), 2);
  cursor->Free();
  db->Free();
}

// ---- filters ---------------------------------------------------------------------------------------

// "ID > n" as an expression tree the server can evaluate.
std::vector<uint8_t> IdAbove(int32_t n) {
  using namespace filtertest;
  return Tree(Cmp(kGt, Field(1, "ID"), CI32(n)));
}

// The clock the filter deadlines read: the system's plus a step that a
// rejecting callback may add.
std::atomic<uint64_t> g_clockStep{0};
uint64_t SteppedClock() {
  using namespace std::chrono;
  return static_cast<uint64_t>(duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count()) +
         g_clockStep.load();
}

// A client-side callback filter: accepts even IDs; counts what it was asked
// and moves the clock by `StepOnReject` on each record it rejects.
struct TEvenIds {
  TvxFieldsDescriptor* Fields;
  int Asked = 0;
  uint64_t StepOnReject = 0;
};
bool EvenIds(intptr_t user, const void* record) {
  auto* e = reinterpret_cast<TEvenIds*>(user);
  ++e->Asked;
  int32_t id = -1;
  bool isNull = true;
  e->Fields->GetRecordField(kID, record, &id, isNull);
  const bool accepted = !isNull && id % 2 == 0;
  if (!accepted) g_clockStep += e->StepOnReject;
  return accepted;
}

std::vector<int32_t> Ids(const std::vector<TRow>& rows) {
  std::vector<int32_t> out;
  for (const TRow& r : rows) out.push_back(r.ID());
  return out;
}

// What the filter log holds: message IDs, and the handle (bytes 4..7) of the fixed 8-byte ones.
struct TFilterMessage {
  int32_t ID;
  int64_t Handle;  // -1 when the message is not an 8-byte one
  bool operator==(const TFilterMessage& o) const { return ID == o.ID && Handle == o.Handle; }
};
std::ostream& operator<<(std::ostream& os, const TFilterMessage& m) {
  return os << std::hex << "0x" << m.ID << std::dec << "/" << m.Handle;
}
std::vector<TFilterMessage> Messages(const std::vector<std::pair<int32_t, std::vector<uint8_t>>>& log) {
  std::vector<TFilterMessage> out;
  for (const auto& [id, bytes] : log)
    out.push_back({id, bytes.size() == 8 ? static_cast<int64_t>(vxsr::GetU32(bytes.data() + 4)) : -1});
  return out;
}

// Opens "Parts" with the IDs 1..count in it.
TvxRemoteCursor* OpenFilled(TvxAbstractDatabase* db, int32_t count) {
  TvxAbstractCursor* c = nullptr;
  EXPECT_EQ(db->OpenTable(c, "Parts", "", TvxServerOpenMode::ReadWrite, TvxServerShareMode::Shared, vxtest::kFarTimeout, false), 0);
  if (!c) return nullptr;
  for (int32_t id = 1; id <= count; ++id) {
    TRow r(c);
    EXPECT_EQ(c->RecordInsert(0, r.Set(id, NameOf(id)).Data()), 0) << id;
  }
  return static_cast<TvxRemoteCursor*>(c);
}

TEST_P(ObservedRemoteEngine, ServerSideFilterTravelsByHandle) {
  TvxAbstractDatabase* db = OpenParts(Open(), dir_);
  ASSERT_TRUE(db);
  TvxRemoteCursor* c = OpenFilled(db, 20);
  ASSERT_TRUE(c);
  TakeFilterLog();
  const std::vector<uint8_t> tree = IdAbove(15);
  TvxBaseFilterEngine* h = nullptr;
  ASSERT_EQ(c->FilterAddSimpleExpression(tree.data(), h), 0);
  auto* remote = dynamic_cast<TvxRemoteFilterEngine*>(h);
  ASSERT_TRUE(remote);
  EXPECT_FALSE(remote->IsLocalFilter());
  EXPECT_TRUE(remote->IsRegistered());
  EXPECT_EQ(CountForward(c), 20) << "added inactive";
  ASSERT_EQ(c->FilterActivate(h), 0);
  std::vector<TRow> rows;
  EXPECT_EQ(CountForward(c, &rows), 5);
  EXPECT_EQ(Ids(rows), (std::vector<int32_t>{16, 17, 18, 19, 20}));
  EXPECT_EQ(c->CheckRecNoSupported(), 0) << "the server filters: record numbers stay";
  // The add carries the cursor ID and the descriptor's stream form; the
  // activation the handle the server answered.
  auto log = TakeFilterLog();
  ASSERT_EQ(log.size(), 2u);
  TvxSimpleExpressionFilterDescriptor descriptor(tree.data());
  TvxMemoryStream form(0);
  ASSERT_EQ(descriptor.SaveToStream(&form), 0);
  std::vector<uint8_t> expected(4);
  vxsr::PutU32(expected.data(), c->GetServerID());
  expected.insert(expected.end(), static_cast<const uint8_t*>(form.GetMemory()),
                  static_cast<const uint8_t*>(form.GetMemory()) + form.GetSize());
  EXPECT_EQ(log[0].first, 0x361);
  EXPECT_EQ(log[0].second, expected);
  EXPECT_EQ(Messages(log)[1], (TFilterMessage{0x363, remote->GetServerHandle()}));
  EXPECT_EQ(vxsr::GetU32(log[1].second.data()), c->GetServerID());

  // "All" goes to the server once, with handle 0.
  ASSERT_EQ(c->FilterDeactivate(nullptr), 0);
  EXPECT_EQ(Messages(TakeFilterLog()), (std::vector<TFilterMessage>{{0x364, 0}}));
  EXPECT_FALSE(h->GetActive());
  EXPECT_EQ(CountForward(c), 20);
  // A copy names the same server filter; a handle the cursor does not hold is refused.
  std::unique_ptr<TvxBaseFilterEngine> copy(remote->Clone(nullptr));
  auto* twin = dynamic_cast<TvxRemoteFilterEngine*>(copy.get());
  ASSERT_TRUE(twin);
  EXPECT_EQ(twin->GetServerHandle(), remote->GetServerHandle());
  EXPECT_TRUE(twin->IsRegistered());
  EXPECT_EQ(c->FilterActivate(copy.get()), 10050);
  EXPECT_THROW(copy->GetDescriptor(), EvxRemoteFilterEngineException);
  copy->Detach();  // the server's filter belongs to the cursor's engine
  copy.reset();
  EXPECT_TRUE(TakeFilterLog().empty());
  // Removing the engine removes the server's filter.
  const int64_t serverHandle = remote->GetServerHandle();
  ASSERT_EQ(c->FilterRemove(h), 0);
  EXPECT_EQ(Messages(TakeFilterLog()), (std::vector<TFilterMessage>{{0x365, serverHandle}}));
  EXPECT_EQ(FiltersHeld(), 0u);
  EXPECT_EQ(c->rcRecordFilter(), nullptr);
  // Without a filter.
  const int sent = Requests();
  EXPECT_EQ(c->FilterActivate(nullptr), 10050);
  EXPECT_EQ(c->FilterDeactivate(nullptr), 10050);
  EXPECT_EQ(c->FilterRemove(h), 10050);
  EXPECT_EQ(c->FilterRemove(nullptr), 0);
  EXPECT_EQ(Requests(), sent);

  // SetToFilter: the server moves to the next record the filter accepts.
  TRow r(c);
  ASSERT_EQ(c->SetToBegin(), 0);
  ASSERT_EQ(c->SetToFilter(&descriptor, nullptr, false), 0);
  ASSERT_EQ(c->RecordGet(0, r.Data()), 0);
  EXPECT_EQ(r.ID(), 16);
  log = TakeFilterLog();
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0].first, 0x304);
  std::vector<uint8_t> forward = expected;
  forward.push_back(0);
  EXPECT_EQ(log[0].second, forward) << "cursor ID, descriptor, Backward byte";
  // Refused before sending: no filter, a key filter, a descriptor that cannot travel.
  TEvenIds even{c->GetTableDescriptor()->GetFieldsDescriptor()};
  TvxCallbackFilterDescriptor callback(reinterpret_cast<intptr_t>(&even), &EvenIds);
  const int before = Requests();
  EXPECT_EQ(c->SetToFilter(nullptr, nullptr, false), 12289);
  EXPECT_EQ(c->SetToFilter(&descriptor, &descriptor, false), 12289);
  EXPECT_EQ(c->SetToFilter(&callback, nullptr, false), 12289);
  EXPECT_EQ(Requests(), before);
  c->Free();
  db->Free();
}

// Copies of a server-side engine name the server's filter with their
// original: whichever goes first removes it, the others send nothing more,
// and a copy that outlives its cursor never reaches back into it.
TEST_P(ObservedRemoteEngine, CopiesOfServerFiltersNeverOutliveTheirFilter) {
  TvxAbstractDatabase* db = OpenParts(Open(), dir_);
  ASSERT_TRUE(db);
  TvxRemoteCursor* c = OpenFilled(db, 4);
  ASSERT_TRUE(c);
  const std::vector<uint8_t> tree = IdAbove(2);
  auto addServerFilter = [&](bool key) -> TvxBaseRemoteFilterEngine* {
    TvxBaseFilterEngine* h = nullptr;
    EXPECT_EQ(key ? c->KeyFilterAddSimpleExpression(tree.data(), h) : c->FilterAddSimpleExpression(tree.data(), h), 0);
    return dynamic_cast<TvxBaseRemoteFilterEngine*>(h);
  };
  TakeFilterLog();
  struct TCase {
    const char* Name;
    bool Key;
    bool CopyGoesFirst;  // else the cursor removes the filter the copy was made from (by handle) first
  } cases[] = {{"record, source first", false, false},
               {"record, copy first", false, true},
               {"key, source first", true, false},
               {"key, copy first", true, true}};
  for (const auto& k : cases) {
    TvxBaseRemoteFilterEngine* original = addServerFilter(k.Key);
    ASSERT_TRUE(original) << k.Name;
    const int64_t serverHandle = original->GetServerHandle();
    const int32_t removeId = k.Key ? 0x36D : 0x365;
    std::unique_ptr<TvxBaseFilterEngine> copy(original->Clone(nullptr));
    auto* twin = static_cast<TvxBaseRemoteFilterEngine*>(copy.get());
    EXPECT_TRUE(twin->IsRegistered()) << k.Name;
    TakeFilterLog();
    if (k.CopyGoesFirst) {
      copy.reset();
      EXPECT_FALSE(original->IsRegistered()) << k.Name;
      ASSERT_EQ(k.Key ? c->KeyFilterRemove(original) : c->FilterRemove(original), 0) << k.Name;
    } else {
      ASSERT_EQ(k.Key ? c->KeyFilterRemove(original) : c->FilterRemove(original), 0) << k.Name;
      EXPECT_FALSE(twin->IsRegistered()) << k.Name;
      EXPECT_EQ(twin->Activate(twin), 0) << k.Name;  // nothing to tell the server
      copy.reset();
    }
    EXPECT_EQ(Messages(TakeFilterLog()), (std::vector<TFilterMessage>{{removeId, serverHandle}})) << k.Name;
    EXPECT_EQ(FiltersHeld(), 0u) << k.Name;
  }
  // The whole filter removed at once (handle 0): its copies send nothing.
  TvxBaseRemoteFilterEngine* first = addServerFilter(false);
  ASSERT_TRUE(first);
  std::unique_ptr<TvxBaseFilterEngine> copyOfAll(first->Clone(nullptr));
  addServerFilter(false);
  TakeFilterLog();
  ASSERT_EQ(c->FilterRemove(nullptr), 0);
  copyOfAll.reset();
  EXPECT_EQ(Messages(TakeFilterLog()), (std::vector<TFilterMessage>{{0x365, 0}}));
  // A copy that outlives its cursor: the cursor removes the filter as it
  // goes; the copy, freed later, no longer reaches the cursor.
  TvxBaseRemoteFilterEngine* last = addServerFilter(false);
  ASSERT_TRUE(last);
  const int64_t lastHandle = last->GetServerHandle();
  std::unique_ptr<TvxBaseFilterEngine> orphan(last->Clone(nullptr));
  TakeFilterLog();
  c->Free();
  auto* lonely = static_cast<TvxBaseRemoteFilterEngine*>(orphan.get());
  EXPECT_EQ(lonely->GetCursor(), nullptr);
  EXPECT_FALSE(lonely->IsRegistered());
  EXPECT_EQ(lonely->Activate(lonely), 0);
  EXPECT_EQ(lonely->Deactivate(nullptr), 0);
  orphan.reset();
  EXPECT_EQ(Messages(TakeFilterLog()), (std::vector<TFilterMessage>{{0x365, lastHandle}, {0x3FF, -1}}));
  EXPECT_EQ(FiltersHeld(), 0u);
  db->Free();
}

TEST_P(ObservedRemoteEngine, ClientSideFilterSkipsWhatItRejects) {
  TvxAbstractDatabase* db = OpenParts(Open(), dir_);
  ASSERT_TRUE(db);
  TvxRemoteCursor* c = OpenFilled(db, 20);
  ASSERT_TRUE(c);
  ASSERT_EQ(c->SwitchToIndex("ByID", -1, false), 0);
  ASSERT_EQ(c->SetFilterTimeout(60000), 0);
  TakeFilterLog();
  TEvenIds even{c->GetTableDescriptor()->GetFieldsDescriptor()};
  TvxBaseFilterEngine* h = nullptr;
  ASSERT_EQ(c->FilterAddCallback(reinterpret_cast<intptr_t>(&even), &EvenIds, h), 0);
  ASSERT_TRUE(h);
  EXPECT_EQ(dynamic_cast<TvxBaseRemoteFilterEngine*>(h), nullptr);
  ASSERT_EQ(c->FilterActivate(h), 0);
  EXPECT_TRUE(h->IsLocalFilter());
  EXPECT_TRUE(TakeFilterLog().empty()) << "a callback never reaches the server";
  std::vector<TRow> rows;
  EXPECT_EQ(CountForward(c, &rows), 10);
  EXPECT_EQ(Ids(rows), (std::vector<int32_t>{2, 4, 6, 8, 10, 12, 14, 16, 18, 20}));
  // Backwards, and without a buffer (the record still travels to be tested).
  ASSERT_EQ(c->SetToEnd(), 0);
  int back = 0;
  while (c->RecordGetPrior(0, nullptr) == 0) ++back;
  EXPECT_EQ(back, 10);
  // Counting runs on the client and leaves the cursor where it was.
  TRow key(c), r(c);
  key.Set(6, "");
  ASSERT_EQ(c->SetToKey(0, 0, 0, true, key.Data()), 0);
  ASSERT_EQ(c->RecordGetNext(0, r.Data()), 0);
  EXPECT_EQ(r.ID(), 6);
  uint32_t count = 0;
  const int counted = Requests();
  EXPECT_EQ(c->GetRecordCount(count), 0);
  EXPECT_EQ(count, 10u);
  EXPECT_GT(Requests() - counted, 20) << "read record by record";
  ASSERT_EQ(c->RecordGet(0, r.Data()), 0);
  EXPECT_EQ(r.ID(), 6);
  EXPECT_EQ(c->GetRecordCountEx(4, count), 0);
  EXPECT_EQ(count, 10u);
  // Reading by key: 7 is rejected, the next request finds nothing more.
  key.Set(7, "");
  EXPECT_NE(c->RecordGetForKey(0, 0, true, key.Data(), r.Data(), 0, true), 0);
  key.Set(8, "");
  ASSERT_EQ(c->RecordGetForKey(0, 0, true, key.Data(), r.Data(), 0, true), 0);
  EXPECT_EQ(r.ID(), 8);
  // The current record, once rejected, is no current record (its image is still handed over).
  ASSERT_EQ(c->FilterDeactivate(h), 0);
  key.Set(7, "");
  ASSERT_EQ(c->SetToKey(0, 0, 0, true, key.Data()), 0);
  ASSERT_EQ(c->RecordGetNext(0, r.Data()), 0);
  ASSERT_EQ(c->FilterActivate(h), 0);
  TRow current(c);
  EXPECT_EQ(c->RecordGet(0, current.Data()), 8709);
  EXPECT_EQ(current.ID(), 7);
  // Record numbers, batches and a count as a task are worked out here as
  // well (the contract suite compares them with the local engine's); the
  // rejected current record has no number.
  int32_t number = 0;
  EXPECT_EQ(c->CheckRecNoSupported(), 0);
  EXPECT_EQ(c->GetRecNo(number, false), 8709);
  EXPECT_EQ(number, -1);
  ASSERT_EQ(c->SetToRecNo(2, false), 0);
  ASSERT_EQ(c->RecordGet(0, current.Data()), 0);
  EXPECT_EQ(current.ID(), 4);
  ASSERT_EQ(c->GetRecNo(number, true), 0);
  EXPECT_EQ(number, 9);
  TvxMemoryStream batch(0);
  ASSERT_EQ(c->SetToBegin(), 0);
  ASSERT_EQ(c->RecordGetBatch(3, 0, &batch, -1, true), 0);
  EXPECT_EQ(vxsr::GetU32(static_cast<const uint8_t*>(batch.GetMemory()) + 4), 3u);
  TvxAbstractTaskInfo* task = nullptr;
  ASSERT_EQ(c->GetRecordCountAsyncEx(4, task), 0);
  bool finished = false;
  TvxTaskStatus status;
  ASSERT_EQ(task->GetStatus(finished, status), 0);
  EXPECT_TRUE(finished);
  EXPECT_EQ(status.SecondCount, 10u);
  task->Free();
  // Copies run here too (the contract suite compares them); one onto its
  // own table is refused before anything is sent.
  const int refused = Requests();
  EXPECT_EQ(c->CopyRecords(c, 0, 0), 15489);
  EXPECT_EQ(c->CopyRecordsEx(c, 0, 0, false), 15489);
  // A record kept locked must pass the filter; without a lock it is sent.
  TRow odd(c);
  EXPECT_EQ(c->RecordInsert(1, odd.Set(21, "odd").Data()), 10258);
  EXPECT_EQ(Requests(), refused);
  EXPECT_EQ(c->RecordInsert(0, odd.Data()), 0);
  // Deleting: only what the filter accepts goes, in one transaction.
  ASSERT_EQ(c->DeleteRecords(), 0);
  EXPECT_EQ(CountForward(c), 0);
  ASSERT_EQ(c->FilterDeactivate(h), 0);
  rows.clear();
  EXPECT_EQ(CountForward(c, &rows), 11);
  for (const TRow& left : rows) EXPECT_EQ(left.ID() % 2, 1) << left.ID();
  EXPECT_EQ(c->CheckRecNoSupported(), 0);
  c->Free();
  db->Free();
}

TEST_P(ObservedRemoteEngine, FilterHubOfServerAndClientEngines) {
  TvxAbstractDatabase* db = OpenParts(Open(), dir_);
  ASSERT_TRUE(db);
  TvxRemoteCursor* c = OpenFilled(db, 20);
  ASSERT_TRUE(c);
  ASSERT_EQ(c->SetFilterTimeout(60000), 0);
  const std::vector<uint8_t> tree = IdAbove(10);
  TEvenIds even{c->GetTableDescriptor()->GetFieldsDescriptor()};
  TvxBaseFilterEngine *server = nullptr, *local = nullptr;
  ASSERT_EQ(c->FilterAddSimpleExpression(tree.data(), server), 0);
  ASSERT_EQ(c->FilterAddCallback(reinterpret_cast<intptr_t>(&even), &EvenIds, local), 0);
  ASSERT_TRUE(dynamic_cast<TvxFilterEngineHub*>(c->rcRecordFilter()));
  TakeFilterLog();
  ASSERT_EQ(c->FilterActivate(nullptr), 0);
  EXPECT_EQ(Messages(TakeFilterLog()), (std::vector<TFilterMessage>{{0x363, 0}}));
  std::vector<TRow> rows;
  EXPECT_EQ(CountForward(c, &rows), 5);
  EXPECT_EQ(Ids(rows), (std::vector<int32_t>{12, 14, 16, 18, 20}));
  // The server filtered first: the callback saw only IDs above 10.
  even.Asked = 0;
  CountForward(c);
  EXPECT_EQ(even.Asked, 10);
  uint32_t count = 0;
  EXPECT_EQ(c->GetRecordCount(count), 0);
  EXPECT_EQ(count, 5u);
  // With the client engine off, the server does it all.
  ASSERT_EQ(c->FilterDeactivate(local), 0);
  EXPECT_TRUE(TakeFilterLog().empty()) << "a client engine tells the server nothing";
  EXPECT_EQ(CountForward(c), 10);
  EXPECT_EQ(c->CheckRecNoSupported(), 0);
  // Removing everything: one message for the server's part, none per engine.
  ASSERT_EQ(c->FilterRemove(nullptr), 0);
  EXPECT_EQ(Messages(TakeFilterLog()), (std::vector<TFilterMessage>{{0x365, 0}}));
  EXPECT_EQ(c->rcRecordFilter(), nullptr);
  EXPECT_EQ(CountForward(c), 20);
  // Client engines alone: removing them all sends nothing.
  ASSERT_EQ(c->FilterAddCallback(reinterpret_cast<intptr_t>(&even), &EvenIds, local), 0);
  ASSERT_EQ(c->FilterAddCallback(reinterpret_cast<intptr_t>(&even), &EvenIds, local), 0);
  ASSERT_EQ(c->FilterRemove(nullptr), 0);
  EXPECT_TRUE(TakeFilterLog().empty());
  // A cursor freed with a server filter still registered removes it first.
  ASSERT_EQ(c->FilterAddSimpleExpression(tree.data(), server), 0);
  const auto handle = static_cast<TvxRemoteFilterEngine*>(server)->GetServerHandle();
  TakeFilterLog();
  c->Free();
  EXPECT_EQ(Messages(TakeFilterLog()), (std::vector<TFilterMessage>{{0x365, handle}, {0x3FF, -1}}));
  EXPECT_EQ(FiltersHeld(), 0u);
  db->Free();
}

TEST_P(ObservedRemoteEngine, KeyFiltersOnTheServerAndTheClient) {
  TvxAbstractDatabase* db = OpenParts(Open(), dir_);
  ASSERT_TRUE(db);
  TvxRemoteCursor* c = OpenFilled(db, 20);
  ASSERT_TRUE(c);
  ASSERT_EQ(c->SwitchToIndex("ByID", -1, false), 0);
  TakeFilterLog();
  TvxBaseFilterEngine* h = nullptr;
  // A callback cannot travel: it runs on the client, on the keys of the
  // current index, and the server hears nothing of it.
  const int sent = Requests();
  auto evenKeys = [](intptr_t user, const void* key) {
    TvxVariant v;
    reinterpret_cast<TvxBaseKeyEngine*>(user)->KeyToVariant(key, 0, v);
    return !v.IsNull() && v.AsInt64() % 2 == 0;
  };
  ASSERT_TRUE(c->rcKeyEngine());
  ASSERT_EQ(c->KeyFilterAddCallback(reinterpret_cast<intptr_t>(c->rcKeyEngine()), evenKeys, h), 0);
  EXPECT_EQ(dynamic_cast<TvxBaseRemoteFilterEngine*>(h), nullptr);
  EXPECT_EQ(Requests(), sent);
  ASSERT_EQ(c->KeyFilterActivate(h), 0);
  EXPECT_TRUE(c->rcClientFilterActive());
  EXPECT_EQ(CountForward(c), 10);
  ASSERT_EQ(c->KeyFilterRemove(nullptr), 0);
  EXPECT_EQ(c->rcKeyFilter(), nullptr);
  EXPECT_EQ(Messages(TakeFilterLog()), std::vector<TFilterMessage>{});
  const std::vector<uint8_t> tree = IdAbove(15);
  ASSERT_EQ(c->KeyFilterAddSimpleExpression(tree.data(), h), 0);
  auto* key = dynamic_cast<TvxRemoteKeyFilterEngine*>(h);
  ASSERT_TRUE(key);
  EXPECT_EQ(c->rcKeyFilter(), h);
  EXPECT_EQ(c->rcRecordFilter(), nullptr);
  ASSERT_EQ(c->KeyFilterActivate(h), 0);
  EXPECT_EQ(CountForward(c), 5);
  EXPECT_EQ(c->CheckRecNoSupported(), 0);
  EXPECT_THROW(key->GetDescriptor(), EvxRemoteKeyFilterEngineException);
  const int64_t serverHandle = key->GetServerHandle();
  // A new index stops the key filter on the client without a message.
  ASSERT_EQ(c->SwitchToIndex("ByID", -1, false), 0);
  EXPECT_FALSE(h->GetActive());
  ASSERT_EQ(c->KeyFilterActivate(nullptr), 0);
  ASSERT_EQ(c->KeyFilterRemove(h), 0);
  EXPECT_EQ(Messages(TakeFilterLog()),
            (std::vector<TFilterMessage>{{0x36A, -1}, {0x36B, serverHandle}, {0x36B, 0}, {0x36D, serverHandle}}));
  EXPECT_EQ(FiltersHeld(), 0u);
  EXPECT_EQ(CountForward(c), 20);
  EXPECT_EQ(c->KeyFilterRemove(h), 10050);
  c->Free();
  db->Free();
}

// A server that refuses filters: a key filter and a record filter run on
// the client.
TEST_P(RemoteEngine, FiltersTheServerRefuses) {
  TvxAbstractDatabase* db = OpenParts(Open(), dir_);
  ASSERT_TRUE(db);
  TvxRemoteCursor* c = OpenFilled(db, 20);
  ASSERT_TRUE(c);
  ASSERT_EQ(c->SwitchToIndex("ByID", -1, false), 0);
  const std::vector<uint8_t> tree = IdAbove(15);
  TvxBaseFilterEngine* h = nullptr;
  handler_->RefuseFilters = true;
  ASSERT_EQ(c->KeyFilterAddSimpleExpression(tree.data(), h), 0);
  EXPECT_EQ(dynamic_cast<TvxBaseRemoteFilterEngine*>(h), nullptr);
  ASSERT_EQ(c->KeyFilterActivate(h), 0);
  EXPECT_EQ(CountForward(c), 5);
  ASSERT_EQ(c->KeyFilterRemove(nullptr), 0);
  ASSERT_EQ(c->FilterAddSimpleExpression(tree.data(), h), 0);
  EXPECT_EQ(dynamic_cast<TvxBaseRemoteFilterEngine*>(h), nullptr);
  ASSERT_EQ(c->FilterActivate(h), 0);
  EXPECT_TRUE(c->rcClientFilterActive());
  ASSERT_EQ(c->SetFilterTimeout(60000), 0);
  EXPECT_EQ(CountForward(c), 5);
  handler_->RefuseFilters = false;
  c->Free();
  db->Free();
}

// A time-out of 0 is no time-out for a client-side filter scan and for a
// count on the client, as on the server's cursors: however far the clock
// moves while the filter rejects records, every accepted record arrives.
TEST_P(ObservedRemoteEngine, ClientSideFilterTimeoutZeroIsNone) {
  TvxAbstractDatabase* db = OpenParts(Open(), dir_);
  ASSERT_TRUE(db);
  TvxRemoteCursor* c = OpenFilled(db, 20);
  ASSERT_TRUE(c);
  ASSERT_EQ(c->SwitchToIndex("ByID", -1, false), 0);
  TEvenIds even{c->GetTableDescriptor()->GetFieldsDescriptor()};
  even.StepOnReject = 1;  // the clock passes any deadline set before a rejection
  TvxBaseFilterEngine* h = nullptr;
  ASSERT_EQ(c->FilterAddCallback(reinterpret_cast<intptr_t>(&even), &EvenIds, h), 0);
  ASSERT_EQ(c->FilterActivate(h), 0);
  vxos::SetTickSource(&SteppedClock);
  struct TRestore {
    ~TRestore() { vxos::SetTickSource(nullptr); }
  } restore;
  std::vector<TRow> rows;
  EXPECT_EQ(CountForward(c, &rows), 10);
  EXPECT_EQ(Ids(rows), (std::vector<int32_t>{2, 4, 6, 8, 10, 12, 14, 16, 18, 20}));
  ASSERT_EQ(c->SetToEnd(), 0);
  TRow r(c);
  ASSERT_EQ(c->RecordGetPrior(0, r.Data()), 0);
  EXPECT_EQ(r.ID(), 20);
  ASSERT_EQ(c->RecordGetPrior(0, r.Data()), 0);
  EXPECT_EQ(r.ID(), 18);
  TRow key(c);
  key.Set(7, "");
  ASSERT_EQ(c->SetToKey(0, 0, 0, true, key.Data()), 0);
  ASSERT_EQ(c->RecordGetNext(0, r.Data()), 0);
  EXPECT_EQ(r.ID(), 8);
  // A count on the client under a cursor time-out of 0.
  c->SetTimeout(0);
  uint32_t count = 0;
  EXPECT_EQ(c->GetRecordCount(count), 0);
  EXPECT_EQ(count, 10u);
  ASSERT_EQ(c->RecordGet(0, r.Data()), 0);
  EXPECT_EQ(r.ID(), 8);
  c->Free();
  db->Free();
}

TEST_P(ObservedRemoteEngine, ClientSideFilterDeadline) {
  // The clock is process-wide: one transport is enough to show the deadline.
  if (GetParam() != kPipe) GTEST_SKIP();
  TvxAbstractDatabase* db = OpenParts(Open(), dir_);
  ASSERT_TRUE(db);
  TvxRemoteCursor* c = OpenFilled(db, 20);
  ASSERT_TRUE(c);
  ASSERT_EQ(c->SwitchToIndex("ByID", -1, false), 0);
  TEvenIds even{c->GetTableDescriptor()->GetFieldsDescriptor()};
  even.StepOnReject = 2;
  TvxBaseFilterEngine* h = nullptr;
  ASSERT_EQ(c->FilterAddCallback(reinterpret_cast<intptr_t>(&even), &EvenIds, h), 0);
  ASSERT_EQ(c->FilterActivate(h), 0);
  vxos::SetTickSource(&SteppedClock);
  struct TRestore {
    ~TRestore() { vxos::SetTickSource(nullptr); }
  } restore;
  // Filter time-out 1 ms: the first record rejected after the clock moved
  // past it ends the read with 15444 and hands that record over; the next
  // read goes on.
  ASSERT_EQ(c->SetFilterTimeout(1), 0);
  TRow r(c);
  ASSERT_EQ(c->SetToBegin(), 0);
  EXPECT_EQ(c->RecordGetNext(0, r.Data()), 15444);
  EXPECT_EQ(r.ID(), 1);
  ASSERT_EQ(c->RecordGetNext(0, r.Data()), 0);
  EXPECT_EQ(r.ID(), 2);
  // A time-out the rejections stay within.
  ASSERT_EQ(c->SetFilterTimeout(60000), 0);
  EXPECT_EQ(CountForward(c), 10);
  // Counting on the client gives up at the cursor's time-out with 15461,
  // reports no count and puts the cursor back: a time-out of 5 s, which the
  // first rejection (a step of 6 s) passes, however slow the run.
  c->SetTimeout(5000);
  TRow key(c);
  key.Set(4, "");
  ASSERT_EQ(c->SetToKey(0, 0, 0, true, key.Data()), 0);
  ASSERT_EQ(c->RecordGetNext(0, r.Data()), 0);
  even.StepOnReject = 6000;
  uint32_t count = 99;
  EXPECT_EQ(c->GetRecordCount(count), 15461);
  EXPECT_EQ(count, 0u);
  ASSERT_EQ(c->RecordGet(0, r.Data()), 0);
  EXPECT_EQ(r.ID(), 4);
  c->Free();
  db->Free();
}

bool RaisingTest(intptr_t, const void*) { throw EvxBaseException::CreateCode(10051); }

TEST_P(RemoteEngine, DamagedFilterRepliesAreRefused) {
  TvxAbstractDatabase* db = OpenParts(Open(), dir_);
  ASSERT_TRUE(db);
  TvxRemoteCursor* c = OpenFilled(db, 4);
  ASSERT_TRUE(c);
  ASSERT_EQ(c->SetFilterTimeout(60000), 0);
  const std::vector<uint8_t> tree = IdAbove(2);
  TvxBaseFilterEngine* h = nullptr;
  // A handle reply of 2 bytes: no handle, no filter.
  handler_->ShortenFilterHandle = 2;
  EXPECT_EQ(c->FilterAddSimpleExpression(tree.data(), h), 11276);
  EXPECT_EQ(c->KeyFilterAddSimpleExpression(tree.data(), h), 11276);
  EXPECT_EQ(h, nullptr);
  EXPECT_EQ(c->rcRecordFilter(), nullptr);
  EXPECT_EQ(c->rcKeyFilter(), nullptr);
  handler_->ShortenFilterHandle = 0;
  // A record cut short cannot be tested: refused even without a buffer.
  TEvenIds even{c->GetTableDescriptor()->GetFieldsDescriptor()};
  ASSERT_EQ(c->FilterAddCallback(reinterpret_cast<intptr_t>(&even), &EvenIds, h), 0);
  ASSERT_EQ(c->FilterActivate(h), 0);
  handler_->ShortenRecords = 1;
  ASSERT_EQ(c->SetToBegin(), 0);
  even.Asked = 0;
  EXPECT_EQ(c->RecordGetNext(0, nullptr), 11276);
  EXPECT_EQ(c->RecordGet(0, nullptr), 11276);
  EXPECT_EQ(even.Asked, 0);
  handler_->ShortenRecords = 0;
  // A success without the record the filter has to test is no accepted record.
  handler_->EmptyRecords = true;
  EXPECT_EQ(c->RecordGetNext(0, nullptr), 11276);
  EXPECT_EQ(c->RecordGet(0, nullptr), 11276);
  handler_->EmptyRecords = false;
  // A record test that raises ends the read with its code, and refuses a lock.
  ASSERT_EQ(c->FilterRemove(nullptr), 0);
  ASSERT_EQ(c->FilterAddCallback(0, &RaisingTest, h), 0);
  ASSERT_EQ(c->FilterActivate(h), 0);
  ASSERT_EQ(c->SetToBegin(), 0);
  TRow r(c);
  EXPECT_EQ(c->RecordGetNext(0, r.Data()), 10051);
  EXPECT_EQ(c->RecordInsert(1, r.Set(9, "nine").Data()), 10258);
  c->Free();
  db->Free();
}

// Every mode goes out as the number it has always had: the server reads
// them back from the open, clone, prepare, execute and exec-direct requests.
TEST_P(RemoteEngine, ModesTravelAsTheirNumbers) {
  TvxRemoteSession* s = Open();
  TvxAbstractDatabase* db = OpenParts(s, dir_);
  ASSERT_TRUE(db);
  TvxAbstractDatabase* reader = nullptr;
  ASSERT_EQ(
      s->DatabaseOpen(reader, "Path", dir_, nullptr, TvxServerOpenMode::ReadOnly, TvxServerShareMode::Shared, vxtest::kFarTimeout), 0);
  handler_->TakeModeNumbers();
  TvxAbstractCursor* c = nullptr;
  ASSERT_EQ(
      reader->OpenTable(c, "Parts", "", TvxServerOpenMode::ReadOnly, TvxServerShareMode::SharedReadOnly, vxtest::kFarTimeout, false),
      0);
  EXPECT_EQ(handler_->TakeModeNumbers(), (std::vector<int32_t>{0, 2}));
  TvxAbstractCursor* clone = nullptr;
  ASSERT_EQ(c->CursorClone(TvxServerOpenMode::ReadOnly, clone), 0);
  EXPECT_EQ(handler_->TakeModeNumbers(), (std::vector<int32_t>{0}));
  clone->Free();
  c->Free();
  reader->Free();
  TvxAbstractDatabase* exclusive = nullptr;
  EXPECT_EQ(s->DatabaseOpen(exclusive, "Path", dir_, nullptr, TvxServerOpenMode::ReadWrite,
                            TvxServerShareMode::Exclusive, vxtest::kFarTimeout),
            10253);  // the first database is still open
  EXPECT_EQ(handler_->TakeModeNumbers(), (std::vector<int32_t>{2, 0}));
  TvxAbstractStatement* st = nullptr;
  ASSERT_EQ(db->StatementAlloc(st, vxtest::kFarTimeout), 0);
  TvxMemoryStream reply(0);
  ASSERT_EQ(st->Prepare(TvxPrepareMode::Procedure, u"UPDATE Parts", &reply), 0);
  TvxSqlParamList params = ThreeParams();
  ASSERT_EQ(st->SetParams(params.data(), 3), 0);
  TvxAbstractCursor* cursor = nullptr;
  ASSERT_EQ(st->Execute(cursor, TvxServerOpenMode::ReadOnly, &reply), 0);
  EXPECT_EQ(handler_->TakeModeNumbers(), (std::vector<int32_t>{1, 0}));
  st->Free();
  uint8_t stage = 0;
  TvxMemoryStream prepared(0), set(0), executed(0);
  ASSERT_EQ(db->ExecDirect(vxtest::kFarTimeout, TvxPrepareMode::Procedure, u"UPDATE Parts", &prepared, params, &set, cursor,
                           TvxServerOpenMode::ReadWrite, &executed, nullptr, stage),
            0);
  EXPECT_EQ(handler_->TakeModeNumbers(), (std::vector<int32_t>{1, 2}));
  db->Free();
}

// A client that works through its transport alone (a session, a database,
// a cursor holding a record lock) and closes the transport without ending
// its session: the listener ends the session at once, so the server frees
// its cursor and the lock goes with it.
TEST_P(ServedRemoteEngine, ClosingTheClientEndsItsSessionsOnTheServer) {
  {
    TvxAbstractDatabase* db = OpenParts(Open(), dir_);
    ASSERT_TRUE(db);
    TvxRemoteCursor* c = OpenFilled(db, 4);
    ASSERT_TRUE(c);
    c->Free();
    db->Free();
    session_->Free();
    session_ = nullptr;
  }
  ASSERT_TRUE(SessionsEnd());
  const TvxSessionID sid = Logon(*client_);
  EXPECT_EQ(client_->ptClientSessionCount(), 1);
  auto send = [&](int32_t messageId, const std::vector<uint8_t>& payload) {
    TReply r;
    client_->btRequest(0, sid, 0, messageId, 5000, payload.data(), static_cast<int32_t>(payload.size()),
                       &CaptureReply, &r);
    return r;
  };
  auto written = [](const std::function<void(TvxWriter&)>& fill) {
    TvxMemoryStream m(0);
    {
      TvxWriter w(&m);
      fill(w);
      w.FlushBuffer();
    }
    const auto* p = static_cast<const uint8_t*>(m.GetMemory());
    return std::vector<uint8_t>(p, p + m.GetSize());
  };
  const int32_t readWrite = vxModeByte(TvxServerOpenMode::ReadWrite);
  const int32_t shared = vxModeByte(TvxServerShareMode::Shared);
  TReply opened = send(0x122, written([&](TvxWriter& w) {
                         w.WriteString("Path");
                         w.WriteString(dir_);
                         w.WriteInteger(0);
                         w.WriteInteger(readWrite);
                         w.WriteInteger(shared);
                         w.WriteInteger(5000);
                       }));
  ASSERT_EQ(opened.Code, 0);
  TvxMemoryStream openedReply(0);
  openedReply.Write(opened.Data.data(), static_cast<int32_t>(opened.Data.size()));
  openedReply.SetPosition(0);
  TvxReader openedReader(&openedReply);
  ASSERT_TRUE(openedReader.ReadBoolean());
  openedReader.ReadInteger();
  const int32_t dbId = openedReader.ReadInteger();
  TReply table = send(0x232, written([&](TvxWriter& w) {
                        w.WriteInteger(dbId);
                        w.WriteString("Parts");
                        w.WriteString("");
                        w.WriteInteger(readWrite);
                        w.WriteInteger(shared);
                        w.WriteInteger(5000);
                      }));
  ASSERT_EQ(table.Code, 0);
  TvxMemoryStream tableReply(0);
  tableReply.Write(table.Data.data(), static_cast<int32_t>(table.Data.size()));
  tableReply.SetPosition(0);
  const uint32_t cursorId = static_cast<uint32_t>(TvxReader(&tableReply).ReadInteger());
  std::vector<uint8_t> next(9, 0);
  vxsr::PutU32(next.data(), cursorId);
  next[4] = 1;  // lock the record
  vxsr::PutU16(next.data() + 5, 1);
  ASSERT_EQ(send(0x301, std::vector<uint8_t>(next.begin(), next.begin() + 4)).Code, 0);
  ASSERT_EQ(send(0x322, next).Code, 0);

  // Another session of the server meets the lock.
  TvxAbstractSession* local = nullptr;
  ASSERT_EQ(local_->SessionOpen(local, "carol", "", "", vxtest::kFarTimeout), 0);
  TvxAbstractDatabase* localDb = nullptr;
  ASSERT_EQ(local->DatabaseOpen(localDb, "Path", dir_, nullptr, TvxServerOpenMode::ReadWrite,
                                TvxServerShareMode::Shared, vxtest::kFarTimeout),
            0);
  TvxAbstractCursor* mine = nullptr;
  ASSERT_EQ(localDb->OpenTable(mine, "Parts", "", TvxServerOpenMode::ReadWrite, TvxServerShareMode::Shared, 50,
                               false),
            0);
  TRow row(mine);
  ASSERT_EQ(mine->SetToBegin(), 0);
  EXPECT_EQ(mine->RecordGetNext(1, row.Data()), 10241);
  EXPECT_EQ(local_->GetCursorCount(), 2);

  client_->Close();
  EXPECT_EQ(client_->ptClientSessionCount(), 0);
  EXPECT_TRUE(SessionsEnd());
  EXPECT_EQ(local_->GetCursorCount(), 1) << "only this session's cursor is left";
  ASSERT_EQ(mine->SetToBegin(), 0);
  EXPECT_EQ(mine->RecordGetNext(1, row.Data()), 0);
  mine->Free();
  localDb->Free();
  local->Free();
}

// A session the client ended itself is not ended a second time at close.
TEST_P(RemoteEngine, ClosingTheClientEndsOnlyOpenSessions) {
  const TvxSessionID first = Logon(*client_);
  const TvxSessionID second = Logon(*client_, "bob");
  EXPECT_EQ(client_->ptClientSessionCount(), 2);
  client_->btTerminateSession(0, first, 0);
  EXPECT_EQ(client_->ptClientSessionCount(), 1);
  vxtest::WaitUntil([&] { return handler_->removed.load() >= 1; }, vxtest::kFarWait, std::chrono::milliseconds(10));
  EXPECT_EQ(handler_->removed.load(), 1);
  client_->Close();
  vxtest::WaitUntil([&] { return handler_->removed.load() >= 2; }, vxtest::kFarWait, std::chrono::milliseconds(10));
  EXPECT_EQ(handler_->removed.load(), 2);
  EXPECT_EQ(handler_->unknownRemovals.load(), 0);
  (void)second;
}

INSTANTIATE_TEST_SUITE_P(Transports, ServedRemoteEngine, ::testing::Values(kPipe, kShared, kTcp),
                         [](const auto& info) { return std::string(KindName(info.param)); });
INSTANTIATE_TEST_SUITE_P(Transports, ObservedRemoteEngine, ::testing::Values(kPipe, kShared, kTcp),
                         [](const auto& info) { return std::string(KindName(info.param)); });
INSTANTIATE_TEST_SUITE_P(Transports, RemoteEngine, ::testing::Values(kPipe, kShared, kTcp),
                         [](const ::testing::TestParamInfo<TKind>& i) { return std::string(KindName(i.param)); });

TEST(RemoteEngineState, NeedsATransport) {
  vxServerStartup();
  TvxComponentPtr<TvxRemoteServerEngine> engine(new TvxRemoteServerEngine());
  EXPECT_THROW(engine->Open(), EvxBaseException);
  TvxAbstractSession* s = nullptr;
  EXPECT_THROW(engine->SessionOpen(s, "u", "", "", 0), EvxBaseException);
  // A client transport whose server does not run.
  TvxComponentPtr<TvxNamedPipeTransport> t(new TvxNamedPipeTransport());
  t->SetServerNameRuntime("Nobody");
  t->SetPort(16999);
  engine->SetTransport(t.get());
  EXPECT_THROW(engine->Open(), EvxBaseException);
  // A transport that goes away takes itself out of the engine.
  t.reset();
  EXPECT_EQ(engine->GetTransport(), nullptr);
}

// ---- a server in another process ------------------------------------------------------------------

// The server of RemoteEngineProcess.RowsInAnotherProcess: a local server
// engine answering through the server program's command handler over named
// pipes until its parent closes the stop pipe.
TEST(RemoteEngineProcess, ChildServer) {
  const char* env = std::getenv("VX_REMOTE_ENGINE_CHILD");
  if (!env) GTEST_SKIP() << "runs only as the child of RowsInAnotherProcess";
  vxServerStartup();
  vxos::SetPipeFolder(std::getenv("VX_REMOTE_ENGINE_FOLDER"));
  const int readyFd = std::atoi(env);
  const int stopFd = std::atoi(std::strchr(env, ',') + 1);
  const std::string dir = std::getenv("VX_REMOTE_ENGINE_DIR");
  TvxComponentPtr<TvxServerEngine> local(new TvxServerEngine());
  local->SetMaxRAM(16);
  local->SetTempStoreSize(0);
  local->SetTempStorePath(dir + "/");
  local->Open();
  TvxComponentPtr<TvxServerCommandHandler> handler(new TvxServerCommandHandler(local.get()));
  TvxComponentPtr<TvxNamedPipeTransport> server(new TvxNamedPipeTransport());
  server->SetMode(vxtmListen);
  server->SetServerNameRuntime("Child");
  server->SetWatchdogInterval(0);
  server->SetPort(16400);
  server->SetCommandHandler(handler.get());
  server->Open();
  char ok = 1;
  ASSERT_EQ(write(readyFd, &ok, 1), 1);
  close(readyFd);
  char c;
  while (read(stopFd, &c, 1) > 0) {
  }
  server.reset();
  handler.reset();
  local.reset();
}

TEST(RemoteEngineProcess, RowsInAnotherProcess) {
  if (std::getenv("VX_REMOTE_ENGINE_CHILD")) GTEST_SKIP();
  vxServerStartup();
  const std::string tag = std::to_string(getpid());
  vxos::SetPipeFolder("/tmp/vxpipe-rp-" + tag);
  const std::string dir = vxos::GetTempPath() + "vxrp." + tag;
  std::filesystem::create_directories(dir);
  int toParent[2], toChild[2];
  ASSERT_EQ(pipe(toParent), 0);
  ASSERT_EQ(pipe(toChild), 0);
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    close(toParent[0]);
    close(toChild[1]);
    std::string env = std::to_string(toParent[1]) + "," + std::to_string(toChild[0]);
    setenv("VX_REMOTE_ENGINE_CHILD", env.c_str(), 1);
    setenv("VX_REMOTE_ENGINE_FOLDER", vxos::PipeFolder().c_str(), 1);
    setenv("VX_REMOTE_ENGINE_DIR", dir.c_str(), 1);
    vxtest::LeaveTestShard();
    execl("/proc/self/exe", "test_remote", "--gtest_filter=RemoteEngineProcess.ChildServer",
          static_cast<char*>(nullptr));
    _exit(127);
  }
  close(toParent[1]);
  close(toChild[0]);
  char ready = 0;
  ASSERT_EQ(read(toParent[0], &ready, 1), 1);
  {
    TvxComponentPtr<TvxNamedPipeTransport> client(new TvxNamedPipeTransport());
    client->SetServerNameRuntime("Child");
    client->SetPort(16400);
    client->SetHeartbeatInterval(0);
    client->SetTimeout(vxtest::kFarTimeout);
    TvxComponentPtr<TvxRemoteServerEngine> engine(new TvxRemoteServerEngine());
    engine->SetTransport(client.get());
    engine->Open();
    TvxAbstractSession* s = nullptr;
    ASSERT_EQ(engine->SessionOpen(s, "alice", "", "parent", vxtest::kFarTimeout), 0);
    TvxAbstractDatabase* db = OpenParts(s, dir);
    ASSERT_TRUE(db);
    TvxAbstractCursor* c = nullptr;
    ASSERT_EQ(db->OpenTable(c, "Parts", "", TvxServerOpenMode::ReadWrite, TvxServerShareMode::Shared, vxtest::kFarTimeout, false), 0);
    for (int32_t id = 1; id <= 50; ++id) ASSERT_EQ(c->RecordInsert(0, TRow(c).Set(id, NameOf(id)).Data()), 0);
    ASSERT_EQ(c->SwitchToIndex("ByID", -1, false), 0);
    TRow key(c), r(c);
    key.Set(30, "");
    ASSERT_EQ(c->SetToKey(0, 0, 0, true, key.Data()), 0);
    ASSERT_EQ(c->RecordGetNext(1, r.Data()), 0);
    r.Set(30, "changed");
    ASSERT_EQ(c->RecordModify(r.Data(), true), 0);
    c->Free();
    // A second cursor reads what the first wrote, in the other process.
    ASSERT_EQ(db->OpenTable(c, "Parts", "", TvxServerOpenMode::ReadOnly, TvxServerShareMode::Shared, vxtest::kFarTimeout, false), 0);
    ASSERT_EQ(c->SwitchToIndex("ByID", -1, false), 0);
    std::vector<TRow> rows;
    EXPECT_EQ(CountForward(c, &rows), 50);
    ASSERT_EQ(rows.size(), 50u);
    EXPECT_EQ(rows[29].Name(), "changed");
    EXPECT_EQ(rows[49].ID(), 50);
    c->Free();
    db->Free();
    s->Free();
  }
  close(toChild[1]);
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  close(toParent[0]);
  std::filesystem::remove_all(vxos::PipeFolder());
  std::filesystem::remove_all(dir);
}

}  // namespace
