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

TEST_F(ClientTableTest, IndexSelectionFindKeyAndFindNearest) {
  FillCustomers(9);
  auto t = server->Table("Customers");
  t->SetIndexName("Missing");
  TRaised r = Catch([&] { t->Open(); });  // the name is checked at open
  EXPECT_EQ(r.Code, 9997);
  EXPECT_FALSE(t->GetActive());
  t->SetIndexName("ByID");
  t->Open();
  EXPECT_EQ(t->IndexFieldCount(), 1);
  r = Catch([&] { t->SetIndexName("Nope"); });  // active: refused, the index stays
  EXPECT_EQ(r.Code, 9997);
  EXPECT_EQ(t->GetIndexName(), "ByID");
  EXPECT_EQ(Column(*t, "ID").front(), "1");

  EXPECT_TRUE(t->FindKey({TvxVariant(int32_t{7})}));
  EXPECT_EQ(t->FieldByName("Name")->GetAsString(), "Name7");
  EXPECT_FALSE(t->FindKey({TvxVariant(int32_t{70})}));
  EXPECT_EQ(t->FieldByName("ID")->GetAsInteger(), 7);  // not found: stays

  // By field names: the index whose fields are exactly City;Name.
  t->SetIndexFieldNames("City;Name");
  EXPECT_EQ(t->GetIndexName(), "");
  EXPECT_EQ(t->GetIndexFieldNames(), "City;Name");
  EXPECT_EQ(t->IndexFieldCount(), 2);
  EXPECT_EQ(Column(*t, "Name"),
            (std::vector<std::string>{"Name3", "Name6", "Name9", "Name1", "Name4", "Name7", "Name2", "Name5", "Name8"}));
  EXPECT_TRUE(t->FindKey({TvxVariant::AnsiString("B"), TvxVariant::AnsiString("Name4")}));
  EXPECT_EQ(t->FieldByName("ID")->GetAsInteger(), 4);
  // A partial key: the first field alone.
  EXPECT_TRUE(t->FindKey({TvxVariant::AnsiString("C")}));
  EXPECT_EQ(t->FieldByName("Name")->GetAsString(), "Name2");
  t->FindNearest({TvxVariant::AnsiString("B"), TvxVariant::AnsiString("Name5")});
  EXPECT_EQ(t->FieldByName("Name")->GetAsString(), "Name7");
  t->FindNearest({TvxVariant::AnsiString("Z")});
  EXPECT_TRUE(t->GetEof());

  // Case-insensitive name index.
  t->SetIndexName("ByName");
  EXPECT_TRUE(t->FindKey({TvxVariant::AnsiString("NAME5")}));
  EXPECT_EQ(t->FieldByName("ID")->GetAsInteger(), 5);

  // Index definitions as the dataset reports them.
  t->IndexDefs().SetUpdated(false);
  t->UpdateIndexDefs();
  ASSERT_EQ(t->IndexDefs().Count(), 4);
  const TIndexDef* seq = t->IndexDefs().Items(0);
  EXPECT_EQ(seq->Fields, "");
  EXPECT_TRUE((seq->Options & ixCaseInsensitive) && (seq->Options & ixDescending));  // no key fields
  const TIndexDef* byName = t->IndexDefs().Find("ByName");
  EXPECT_EQ(byName->CaseInsFields, "Name");
  EXPECT_TRUE(byName->Options & ixCaseInsensitive);
  EXPECT_FALSE(byName->Options & ixUnique);
  EXPECT_TRUE(t->IndexDefs().Find("ByID")->Options & ixPrimary);
  EXPECT_TRUE(t->IndexDefs().Find("ByID")->Options & ixUnique);
  EXPECT_EQ(t->IndexDefs().Find("ByCityName")->Fields, "City;Name");
  EXPECT_EQ(t->PSGetIndexDefs(0).size(), 3u);  // without the sequential access index

  // Key field writes outside the index are refused in the set-key state.
  t->SetKey();
  r = Catch([&] { t->FieldByName("City")->SetAsString("x"); });
  EXPECT_EQ(r.Message, "Field 'City' is not indexed and cannot be modified");
  t->FieldByName("Name")->SetAsString("name9");
  t->Post();
  EXPECT_TRUE(t->GotoKey());
  EXPECT_EQ(t->FieldByName("ID")->GetAsInteger(), 9);
}

TEST_F(ClientTableTest, RangesAndFlippedOrder) {
  FillCustomers(20);
  auto t = server->Table("Customers");
  t->SetIndexName("ByID");
  t->Open();
  t->SetRangeStart();
  t->FieldByName("ID")->SetAsInteger(5);
  t->SetRangeEnd();
  t->FieldByName("ID")->SetAsInteger(8);
  t->ApplyRange();
  EXPECT_EQ(Column(*t, "ID"), (std::vector<std::string>{"5", "6", "7", "8"}));
  const int32_t calls = t->RangeCalls();
  t->ApplyRange();  // nothing changed: the cursor is not asked again
  EXPECT_EQ(t->RangeCalls(), calls);

  // Flipped: the same range read from its end.
  t->SetFlipOrder(true);
  EXPECT_EQ(Column(*t, "ID"), (std::vector<std::string>{"8", "7", "6", "5"}));
  t->SetFlipOrder(false);

  // An exclusive start through the key-fields form.
  t->idSetKeyFields(kiRangeStart, {TvxVariant(int32_t{5})}, 1, {});
  t->idSetKeyFields(kiRangeEnd, {TvxVariant(int32_t{7})}, 0, {});
  t->ApplyRange();
  EXPECT_EQ(Column(*t, "ID"), (std::vector<std::string>{"6", "7"}));

  t->CancelRange();
  EXPECT_EQ(Column(*t, "ID").size(), 20u);
  // An open-ended range.
  t->SetRange({TvxVariant(int32_t{18})}, {});
  EXPECT_EQ(Column(*t, "ID"), (std::vector<std::string>{"18", "19", "20"}));
}

TEST_F(ClientTableTest, MasterDetailFollowsTheMaster) {
  FillCustomers(3);
  {
    auto o = server->Table("Orders");
    o->Open();
    int no = 1;
    for (int cust : {1, 1, 2, 3, 3, 3}) {
      o->Append();
      o->FieldByName("OrderNo")->SetAsInteger(no++);
      o->FieldByName("CustID")->SetAsInteger(cust);
      o->FieldByName("Amount")->SetAsInteger(cust * 10);
      o->Post();
    }
  }
  auto master = server->Table("Customers");
  master->SetIndexName("ByID");
  TvxComponentPtr<TDataSource> source(new TDataSource());
  source->SetDataSet(master.get());
  auto detail = server->Table("Orders");
  detail->SetIndexName("ByCust");
  detail->SetMasterSource(source.get());
  detail->SetMasterFields("ID");
  master->Open();
  detail->Open();
  EXPECT_EQ(Column(*detail, "OrderNo"), (std::vector<std::string>{"1", "2"}));
  master->Next();
  EXPECT_EQ(Column(*detail, "OrderNo"), (std::vector<std::string>{"3"}));
  master->Last();
  EXPECT_EQ(Column(*detail, "OrderNo"), (std::vector<std::string>{"4", "5", "6"}));
  // A new detail record takes the master's key.
  detail->Append();
  detail->FieldByName("OrderNo")->SetAsInteger(7);
  detail->Post();
  EXPECT_EQ(detail->FieldByName("CustID")->GetAsInteger(), 3);
  EXPECT_EQ(Column(*detail, "OrderNo").size(), 4u);
  // A source that would close the circle is refused.
  TvxComponentPtr<TDataSource> back(new TDataSource());
  back->SetDataSet(detail.get());
  TRaised r = Catch([&] { master->SetMasterSource(back.get()); });
  EXPECT_TRUE(r.Raised);
  EXPECT_NE(r.Message.find("Circular data link with data source"), std::string::npos) << r.Message;
  detail->Close();
  master->Close();
}

TEST_F(ClientTableTest, LocateAndLookupWithAndWithoutAnIndex) {
  FillCustomers(12);
  auto t = server->Table("Customers");
  t->SetIndexName("ByID");
  t->Open();
  // The own index fits.
  EXPECT_TRUE(t->Locate("ID", TvxVariant(int32_t{9}), 0));
  EXPECT_EQ(t->FieldByName("Name")->GetAsString(), "Name9");
  EXPECT_FALSE(t->HasLookupCursor());
  // Another index fits: a cloned lookup cursor, kept for the next search.
  EXPECT_TRUE(t->Locate("Name", TvxVariant::AnsiString("name4"), loCaseInsensitive));
  EXPECT_EQ(t->FieldByName("ID")->GetAsInteger(), 4);
  EXPECT_TRUE(t->HasLookupCursor());
  EXPECT_EQ(t->Lookup("Name", TvxVariant::AnsiString("Name11"), "ID").AsInteger(), 11);  // case-sensitive: a scan
  EXPECT_EQ(t->FieldByName("ID")->GetAsInteger(), 4);  // Lookup does not move
  // Two fields with a partial last one: City exact, Name a prefix.
  EXPECT_TRUE(t->Locate("City;Name", TvxVariant::VariantArray({TvxVariant::AnsiString("A"), TvxVariant::AnsiString("Name1")}),
                        loPartialKey));
  EXPECT_EQ(t->FieldByName("ID")->GetAsInteger(), 12);
  // No index for City alone case-insensitively: a filter scan.
  EXPECT_TRUE(t->Locate("City", TvxVariant::AnsiString("c"), loCaseInsensitive));
  EXPECT_EQ(t->FieldByName("City")->GetAsString(), "C");
  EXPECT_TRUE(t->Lookup("ID", TvxVariant(int32_t{99}), "Name").IsNull());
  TvxVariant both = t->Lookup("ID", TvxVariant(int32_t{2}), "Name;City");
  ASSERT_TRUE(both.IsVariantArray());
  EXPECT_EQ(both.Items()[0].AsString(), "Name2");
  EXPECT_EQ(both.Items()[1].AsString(), "C");
  // With a range active no lookup cursor is made; the scan stays inside it.
  t->SetRange({TvxVariant(int32_t{1})}, {TvxVariant(int32_t{5})});
  EXPECT_FALSE(t->HasLookupCursor());
  EXPECT_FALSE(t->Locate("Name", TvxVariant::AnsiString("Name9"), loCaseInsensitive));
  EXPECT_TRUE(t->Locate("Name", TvxVariant::AnsiString("Name3"), loCaseInsensitive));
  EXPECT_FALSE(t->HasLookupCursor());
}
