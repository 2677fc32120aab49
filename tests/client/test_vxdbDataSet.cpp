// Client datasets on the local server engine: TvxTable navigation and
// editing with its events, keys, ranges, master/detail, Locate/Lookup,
// filters, block reads, BLOB and memo streams, optimistic editing across
// sessions, datasets in two threads; and the dataset's read rules over a
// stand-in engine cursor (reads that fail, damaged batches).
#include <gtest/gtest.h>

#include <cstring>
#include <thread>

#include "client_test_tables.h"
#include "vxTestServerEngine.h"

using namespace clienttest;

namespace {

class ClientTableTest : public ::testing::Test {
 protected:
  void SetUp() override {
    server.reset(new TLocalServer());
    server->Create("Customers", CustomersDictionary());
    server->Create("Orders", OrdersDictionary());
    server->Create("Plain", PlainDictionary());
  }
  void TearDown() override { server.reset(); }
  // Customers 1..n named "Name<i>" in cities A/B/C by i % 3.
  void FillCustomers(int n) {
    auto t = server->Table("Customers");
    t->Open();
    for (int i = 1; i <= n; ++i) AddCustomer(*t, i, "Name" + std::to_string(i), std::string(1, char('A' + i % 3)));
  }
  std::unique_ptr<TLocalServer> server;
};

}  // namespace

TEST_F(ClientTableTest, NavigatesEditsAndFiresEventsInOrder) {
  auto t = server->Table("Customers");
  t->SetIndexName("ByID");
  std::vector<std::string> log;
  auto hook = [&log](const char* name) { return [&log, name](TDataSet*) { log.push_back(name); }; };
  t->BeforeOpen = hook("BeforeOpen");
  t->AfterOpen = hook("AfterOpen");
  t->BeforeInsert = hook("BeforeInsert");
  t->AfterInsert = hook("AfterInsert");
  t->OnNewRecord = hook("OnNewRecord");
  t->BeforeEdit = hook("BeforeEdit");
  t->AfterEdit = hook("AfterEdit");
  t->BeforePost = hook("BeforePost");
  t->AfterPost = hook("AfterPost");
  t->BeforeCancel = hook("BeforeCancel");
  t->AfterCancel = hook("AfterCancel");
  t->BeforeDelete = hook("BeforeDelete");
  t->AfterDelete = hook("AfterDelete");
  t->Open();
  EXPECT_TRUE(t->IsEmpty());
  EXPECT_EQ(log, (std::vector<std::string>{"BeforeOpen", "AfterOpen"}));
  for (int i : {3, 1, 2}) AddCustomer(*t, i, "N" + std::to_string(i), "X");
  EXPECT_EQ(t->GetRecordCount(), 3);
  EXPECT_EQ(Column(*t, "ID"), (std::vector<std::string>{"1", "2", "3"}));

  // Backwards from the end.
  t->Last();
  std::vector<int32_t> back;
  while (!t->GetBof()) {
    back.push_back(t->FieldByName("ID")->GetAsInteger());
    t->Prior();
  }
  EXPECT_EQ(back, (std::vector<int32_t>{3, 2, 1}));

  // Edit and post; edit and cancel.
  log.clear();
  t->First();
  t->Edit();
  t->FieldByName("Name")->SetAsString("First");
  t->Post();
  t->Next();
  t->Edit();
  t->FieldByName("Name")->SetAsString("Dropped");
  t->Cancel();
  EXPECT_EQ(log, (std::vector<std::string>{"BeforeEdit", "AfterEdit", "BeforePost", "AfterPost", "BeforeEdit",
                                           "AfterEdit", "BeforeCancel", "AfterCancel"}));
  EXPECT_EQ(t->FieldByName("Name")->GetAsString(), "N2");
  t->First();
  EXPECT_EQ(t->FieldByName("Name")->GetAsString(), "First");

  // Insert: event order, then delete the current record.
  log.clear();
  t->Insert();
  t->FieldByName("ID")->SetAsInteger(10);
  t->Post();
  EXPECT_EQ(log, (std::vector<std::string>{"BeforeInsert", "OnNewRecord", "AfterInsert", "BeforePost", "AfterPost"}));
  EXPECT_EQ(t->FieldByName("ID")->GetAsInteger(), 10);
  EXPECT_TRUE(t->FieldByName("Name")->IsNull());
  log.clear();
  t->Delete();
  EXPECT_EQ(log, (std::vector<std::string>{"BeforeDelete", "AfterDelete"}));
  EXPECT_EQ(Column(*t, "ID"), (std::vector<std::string>{"1", "2", "3"}));

  // A duplicate unique key is refused with the engine's code; the dataset
  // stays in the insert state with its values.
  t->Append();
  t->FieldByName("ID")->SetAsInteger(2);
  TRaised r = Catch([&] { t->Post(); });
  EXPECT_TRUE(r.Raised);
  EXPECT_NE(r.Code, 0);
  EXPECT_EQ(t->GetState(), dsInsert);
  t->Cancel();

  // Reopening sees what was posted.
  t->Close();
  t->Open();
  EXPECT_EQ(Column(*t, "Name"), (std::vector<std::string>{"First", "N2", "N3"}));
}
