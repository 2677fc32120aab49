// Client datasets on the local server engine: TvxTable navigation and
// editing with its events, keys, ranges, master/detail, Locate/Lookup,
// filters, block reads, BLOB and memo streams, optimistic editing across
// sessions, datasets in two threads; and the dataset's read rules over a
// stand-in engine cursor (reads that fail, damaged batches).
#include <gtest/gtest.h>

#include <cstring>
#include <map>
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
  // A provider's parameters make a range on the index fields.
  TParams params;
  params.CreateParam(ftInteger, "", ptInput)->SetAsInteger(12);
  t->PSSetParams(&params);
  EXPECT_EQ(Column(*t, "ID"), (std::vector<std::string>{"12"}));
  t->PSSetParams(nullptr);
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

TEST_F(ClientTableTest, SimpleAndCallbackFiltersAndFindNext) {
  FillCustomers(12);
  auto t = server->Table("Customers");
  t->SetIndexName("ByID");
  t->SetFilterText("City = 'B'");
  t->SetFiltered(true);
  t->Open();
  EXPECT_EQ(Column(*t, "ID"), (std::vector<std::string>{"1", "4", "7", "10"}));
  // A new text while filtered rebuilds the filter and goes to the first record.
  t->SetFilterText("City = 'C' and ID > 5");
  EXPECT_EQ(t->FieldByName("ID")->GetAsInteger(), 8);
  EXPECT_EQ(Column(*t, "ID"), (std::vector<std::string>{"8", "11"}));
  // FilterResync off: the record stays.
  t->FilterResync = false;
  t->Last();
  t->SetFilterText("ID > 0");
  EXPECT_EQ(t->FieldByName("ID")->GetAsInteger(), 11);
  t->FilterResync = true;
  t->SetFiltered(false);
  EXPECT_EQ(Column(*t, "ID").size(), 12u);

  // FindFirst / FindNext use the filter without turning filtering on.
  t->SetFilterText("Name = 'Name5' or Name = 'Name9'");
  EXPECT_TRUE(t->FindFirst());
  EXPECT_EQ(t->FieldByName("ID")->GetAsInteger(), 5);
  EXPECT_TRUE(t->FindNext());
  EXPECT_EQ(t->FieldByName("ID")->GetAsInteger(), 9);
  EXPECT_FALSE(t->FindNext());
  EXPECT_FALSE(t->GetFiltered());
  t->Last();
  EXPECT_TRUE(t->FindPrior());
  EXPECT_EQ(t->FieldByName("ID")->GetAsInteger(), 9);
  t->Next();
  EXPECT_EQ(t->FieldByName("ID")->GetAsInteger(), 10);  // the unfiltered successor

  // A callback filter reads the candidate record's fields.
  t->SetFilterText("");
  std::vector<int32_t> seen;
  t->SetOnFilterRecord([&](TDataSet* ds, bool& accept) {
    EXPECT_EQ(ds->GetState(), dsFilter);
    const int32_t id = ds->FieldByName("ID")->GetAsInteger();
    seen.push_back(id);
    accept = id % 4 == 0;
  });
  t->SetFiltered(true);
  EXPECT_EQ(Column(*t, "ID"), (std::vector<std::string>{"4", "8", "12"}));
  EXPECT_FALSE(seen.empty());
  // A bad filter text raises the parser's error and leaves no filter.
  TRaised r = Catch([&] { t->SetFilterText("City = "); });
  EXPECT_TRUE(r.Raised);
  t->SetOnFilterRecord(nullptr);
  t->SetFiltered(false);
  EXPECT_EQ(Column(*t, "ID").size(), 12u);
}

TEST_F(ClientTableTest, BlockReadsOfTenTenAndFive) {
  FillCustomers(25);
  auto t = server->Table("Customers");
  t->SetIndexName("ByID");
  t->SetBlockReadSize(10);
  t->Open();
  EXPECT_EQ(t->GetState(), dsBlockRead);
  EXPECT_TRUE(t->IsUniDirectional());
  std::vector<int32_t> ids;
  std::vector<std::string> bookmarks;
  while (!t->GetEof()) {
    ids.push_back(t->FieldByName("ID")->GetAsInteger());
    bookmarks.push_back(t->GetBookmark());
    t->Next();
  }
  ASSERT_EQ(ids.size(), 25u);
  for (int i = 0; i < 25; ++i) EXPECT_EQ(ids[static_cast<size_t>(i)], i + 1);
  EXPECT_EQ(bookmarks.front().size(), static_cast<size_t>(t->GetBookmarkSize()));
  // After the batch that reported the end, Next changes nothing.
  t->Next();
  EXPECT_TRUE(t->GetEof());
  EXPECT_TRUE(t->IsEmpty());
  // Without bookmarks in the batch, bookmark access is refused.
  t->SetBlockReadSize(0);
  EXPECT_FALSE(t->IsUniDirectional());
  t->BlockReadOptions = vxBatchOption(gboBlobs);
  t->SetBlockReadSize(10);
  EXPECT_EQ(Catch([&] { t->GetBookmark(); }).Code, 12289);
  t->Close();
  // The requested size survives closing.
  t->BlockReadOptions = vxBatchOption(gboBlobs) | vxBatchOption(gboBookmarks);
  t->Open();
  EXPECT_EQ(t->GetState(), dsBlockRead);
  EXPECT_EQ(t->FieldByName("ID")->GetAsInteger(), 1);
  // Flipped: from the end.
  t->Close();
  t->SetFlipOrder(true);
  t->Open();
  EXPECT_EQ(t->FieldByName("ID")->GetAsInteger(), 25);
  t->Next();
  EXPECT_EQ(t->FieldByName("ID")->GetAsInteger(), 24);
}

// Every record the dataset reads carries its bookmark (read with the
// record in one cursor call): on a text index inside a range, forwards,
// backwards and flipped, each bookmark leads back to its record, and the
// batch of a block read holds the very same bookmark bytes.
TEST_F(ClientTableTest, BookmarksOfEveryReadLeadBackToTheirRecords) {
  FillCustomers(20);
  auto t = server->Table("Customers");
  t->SetIndexName("ByName");
  t->Open();
  t->SetRange({TvxVariant::AnsiString("Name12")}, {TvxVariant::AnsiString("Name5")});
  std::vector<std::pair<int32_t, std::string>> forward, backward, flipped;
  for (t->First(); !t->GetEof(); t->Next()) forward.emplace_back(t->FieldByName("ID")->GetAsInteger(), t->GetBookmark());
  for (t->Last(); !t->GetBof(); t->Prior()) backward.emplace_back(t->FieldByName("ID")->GetAsInteger(), t->GetBookmark());
  t->SetFlipOrder(true);
  for (t->First(); !t->GetEof(); t->Next()) flipped.emplace_back(t->FieldByName("ID")->GetAsInteger(), t->GetBookmark());
  t->SetFlipOrder(false);
  // Name12..Name19, Name2, Name20, Name3, Name4, Name5 in name order.
  ASSERT_EQ(forward.size(), 13u);
  EXPECT_EQ(forward.front().first, 12);
  EXPECT_EQ(forward.back().first, 5);
  EXPECT_EQ(std::vector(backward.rbegin(), backward.rend()), forward);
  EXPECT_EQ(std::vector(flipped.rbegin(), flipped.rend()), forward);
  for (size_t i = 0; i < forward.size(); ++i) {
    EXPECT_EQ(forward[i].second.size(), static_cast<size_t>(t->GetBookmarkSize()));
    if (i > 0) {
      EXPECT_LT(t->CompareBookmarks(forward[i - 1].second, forward[i].second), 0);
    }
  }
  for (auto it = forward.rbegin(); it != forward.rend(); ++it) {
    ASSERT_TRUE(t->BookmarkValid(it->second));
    t->GotoBookmark(it->second);
    EXPECT_EQ(t->FieldByName("ID")->GetAsInteger(), it->first);
    EXPECT_EQ(t->GetBookmark(), it->second);
  }
  // The same rows in block reads of 4: byte for byte the same bookmarks.
  t->SetBlockReadSize(4);
  std::vector<std::pair<int32_t, std::string>> blocks;
  for (; !t->GetEof(); t->Next()) blocks.emplace_back(t->FieldByName("ID")->GetAsInteger(), t->GetBookmark());
  EXPECT_EQ(blocks, forward);
}

// Block reads end exactly at the table's end wherever that falls against
// the batch size: on a batch edge (the end comes with an empty batch), in
// the middle of a batch, batches of one, one batch larger than the table,
// an empty table; flipped from the end.
TEST_F(ClientTableTest, BlockReadsAtBatchEdges) {
  struct TCase {
    int Rows, Block;
    bool Flip;
  } cases[] = {{20, 10, false}, {21, 10, false}, {19, 10, false}, {3, 1, false},
               {5, 100, false}, {0, 10, false},  {20, 10, true},  {7, 3, true}};
  for (const TCase& c : cases) {
    SCOPED_TRACE(std::to_string(c.Rows) + " rows in blocks of " + std::to_string(c.Block) + (c.Flip ? " flipped" : ""));
    server->Create("Customers", CustomersDictionary());
    FillCustomers(c.Rows);
    auto t = server->Table("Customers");
    t->SetIndexName("ByID");
    t->SetFlipOrder(c.Flip);
    t->SetBlockReadSize(c.Block);
    t->Open();
    std::vector<int32_t> ids;
    for (int guard = 0; !t->GetEof() && guard < 1000; ++guard) {
      ids.push_back(t->FieldByName("ID")->GetAsInteger());
      t->Next();
    }
    std::vector<int32_t> expected;
    for (int i = 1; i <= c.Rows; ++i) expected.push_back(c.Flip ? c.Rows + 1 - i : i);
    EXPECT_EQ(ids, expected);
    t->Next();  // past the end: stays there
    EXPECT_TRUE(t->GetEof());
    // Back to single reads: the dataset is bidirectional again on its first record.
    t->SetBlockReadSize(0);
    EXPECT_FALSE(t->IsUniDirectional());
    if (c.Rows > 0) {
      t->First();
      EXPECT_EQ(t->FieldByName("ID")->GetAsInteger(), expected.front());
    }
    t->Close();
  }
}

TEST_F(ClientTableTest, MultiMegabyteBlobAndMemoStreams) {
  auto t = server->Table("Customers");
  t->SetIndexName("ByID");
  t->Open();
  std::string blob(3 * 1024 * 1024 + 17, '\0');
  for (size_t i = 0; i < blob.size(); ++i) blob[i] = static_cast<char>((i * 131 + i / 7) & 0xFF);
  std::string memo;
  while (memo.size() < 2 * 1024 * 1024) memo += "line of text " + std::to_string(memo.size()) + "\r\n";
  t->Append();
  t->FieldByName("ID")->SetAsInteger(1);
  {
    std::unique_ptr<TvxStream> s(t->CreateBlobStream(t->FieldByName("Data"), bmWrite));
    // Written in odd pieces, over the chunk size.
    for (size_t at = 0; at < blob.size(); at += 700001)
      s->WriteBuffer(blob.data() + at, static_cast<int32_t>(std::min<size_t>(700001, blob.size() - at)));
    // Operations that move the dataset wait for the stream.
    EXPECT_EQ(Catch([&] { t->Post(); }).Message,
              "OrvaneDB: <unnamed TvxTable instance>: All BLOB streams must be freed before executing this "
              "operation [no error code]");
  }
  t->FieldByName("Note")->SetAsString(memo);
  t->Post();
  AddCustomer(*t, 2, "empty", "X");

  t->First();
  EXPECT_EQ(t->FieldByName("Data")->GetAsString(), blob);
  EXPECT_EQ(t->FieldByName("Note")->GetAsString(), memo);
  {
    std::unique_ptr<TvxStream> s(t->CreateBlobStream(t->FieldByName("Data"), bmRead));
    EXPECT_EQ(s->Seek(0, vxsoFromEnd), static_cast<int32_t>(blob.size()));
    s->Seek(static_cast<int32_t>(blob.size()) - 5, vxsoFromBeginning);
    char tail[16];
    EXPECT_EQ(s->Read(tail, 16), 5);  // past the end: fewer bytes, no error
    EXPECT_EQ(std::string(tail, 5), blob.substr(blob.size() - 5));
    EXPECT_EQ(Catch([&] { s->SetSize(3); }).Code, 10502);
  }
  // Writing needs the edit state.
  EXPECT_NE(Catch([&] { std::unique_ptr<TvxStream> s(t->CreateBlobStream(t->FieldByName("Data"), bmWrite)); })
                .Message.find("The BLOB stream is being opened for read/write access but the DataSet is not being "
                              "edited"),
            std::string::npos);
  // A write stream empties the BLOB at once, even if nothing is written.
  t->Edit();
  { std::unique_ptr<TvxStream> s(t->CreateBlobStream(t->FieldByName("Data"), bmWrite)); }
  t->Post();
  EXPECT_EQ(t->FieldByName("Data")->GetAsString(), "");
  EXPECT_EQ(t->FieldByName("Note")->GetAsVariant().AsOleStr().size(), memo.size());  // UTF-16 Variant
  // A null BLOB seeks to 0 at its end; truncating it to 0 is allowed, to 5 not.
  t->Next();
  {
    std::unique_ptr<TvxStream> s(t->CreateBlobStream(t->FieldByName("Data"), bmRead));
    EXPECT_EQ(s->Seek(0, vxsoFromEnd), 0);
  }
  t->Edit();
  EXPECT_EQ(t->dsBlobTruncate(t->ActiveBuffer(), t->FieldByName("Data"), 0), 0);
  EXPECT_EQ(t->dsBlobTruncate(t->ActiveBuffer(), t->FieldByName("Data"), 5), 9998);
  t->Cancel();
  // Not a BLOB field.
  EXPECT_EQ(Catch([&] { t->CreateBlobStream(t->FieldByName("ID"), bmRead); }).Code, 10753);

  // The BLOB in a block read comes from the batch itself.
  t->Close();
  t->SetBlockReadSize(5);
  t->Open();
  EXPECT_EQ(t->FieldByName("Note")->GetAsString(), memo);
}

TEST_F(ClientTableTest, OptimisticEditRefusedAfterAnotherSessionChangedTheRow) {
  FillCustomers(3);
  TvxComponentPtr<TvxSession> other = server->NewSession("S2");
  auto mine = server->Table("Customers");
  auto theirs = server->Table("Customers", other.get());
  mine->SetIndexName("ByID");
  theirs->SetIndexName("ByID");
  theirs->SetTimeout(200);  // a lock conflict answers after the time-out
  mine->SetOptions(dsoOptimisticLocks);
  mine->Open();
  theirs->Open();
  mine->Edit();  // no lock taken
  mine->FieldByName("Name")->SetAsString("mine");
  theirs->Edit();
  theirs->FieldByName("Name")->SetAsString("theirs");
  theirs->Post();
  TRaised r = Catch([&] { mine->Post(); });
  EXPECT_EQ(r.Code, 10259) << r.Message;
  mine->Cancel();
  mine->Refresh();
  EXPECT_EQ(mine->FieldByName("Name")->GetAsString(), "theirs");
  // The same edit again goes through.
  mine->Edit();
  mine->FieldByName("Name")->SetAsString("mine");
  mine->Post();
  // A record deleted meanwhile: 10260, not 8708.
  mine->Edit();
  theirs->Refresh();
  theirs->Delete();
  r = Catch([&] { mine->Post(); });
  EXPECT_EQ(r.Code, 10260) << r.Message;
  mine->Cancel();  // the record is gone: no error

  // Pessimistic editing locks the record against the other session.
  mine->SetOptions(0);
  mine->First();
  mine->Edit();
  theirs->First();
  r = Catch([&] { theirs->Edit(); });
  EXPECT_TRUE(r.Raised);
  EXPECT_EQ(r.Code / 256, 40) << r.Message;  // a lock conflict
  mine->Cancel();
  theirs->Edit();
  theirs->Cancel();

  // Optimistic locking needs a row-version field.
  auto plain = server->Table("Plain");
  plain->SetOptions(dsoOptimisticLocks);
  plain->Open();
  plain->Append();
  plain->FieldByName("ID")->SetAsInteger(1);
  plain->Post();
  r = Catch([&] { plain->Edit(); });
  EXPECT_EQ(r.Code, 12289);
  EXPECT_NE(r.Message.find("A RecRev field is required for optimistic locking"), std::string::npos) << r.Message;
  theirs->Close();
  mine->Close();
}

// A dataset scan reads through an engine cursor that keeps its leaf and
// data block pinned between reads: what another session commits ahead of
// the scan between two reads is seen, what it deletes is skipped, what it
// rolls back never appears and what it inserts behind the scan is not met,
// forwards and backwards over several leaves and data blocks.
TEST_F(ClientTableTest, ScansBothWaysSeeWhatAnotherSessionChangesBetweenReads) {
  constexpr int32_t n = 1500;
  FillCustomers(n);
  TvxComponentPtr<TvxSession> other = server->NewSession("S2");
  auto mine = server->Table("Customers");
  auto theirs = server->Table("Customers", other.get());
  mine->SetIndexName("ByID");
  theirs->SetIndexName("ByID");
  mine->Open();
  theirs->Open();
  int32_t fresh = 0;
  for (bool forward : {true, false}) {
    SCOPED_TRACE(forward ? "forward" : "backward");
    std::map<int32_t, std::string> model;  // what the scan must read: ID -> Name
    for (theirs->First(); !theirs->GetEof(); theirs->Next())
      model[theirs->FieldByName("ID")->GetAsInteger()] = theirs->FieldByName("Name")->GetAsString();
    const int32_t low = model.begin()->first, high = model.rbegin()->first;
    const int32_t ahead = forward ? 1 : -1;
    auto change = [&](int32_t id, const std::string& name) {
      ASSERT_TRUE(theirs->FindKey({TvxVariant(id)})) << id;
      theirs->Edit();
      theirs->FieldByName("Name")->SetAsString(name);
      theirs->Post();
    };
    std::vector<std::pair<int32_t, std::string>> seen;
    int rounds = 0;
    forward ? mine->First() : mine->Last();
    for (int step = 0; !(forward ? mine->GetEof() : mine->GetBof()); ++step) {
      const int32_t id = mine->FieldByName("ID")->GetAsInteger();
      seen.emplace_back(id, mine->FieldByName("Name")->GetAsString());
      // (backwards at another cadence than the deletions of the forward pass)
      if (step % (forward ? 41 : 37) == 7 && model.count(id + 12 * ahead) && model.count(id + 3 * ahead) &&
          model.count(id + 6 * ahead) && model.count(id + 9 * ahead)) {
        ++rounds;
        const std::string name = "changed" + std::to_string(step);
        change(id + 3 * ahead, name);  // ahead: seen
        model[id + 3 * ahead] = name;
        ASSERT_TRUE(theirs->FindKey({TvxVariant(id + 6 * ahead)}));  // ahead: skipped
        theirs->Delete();
        model.erase(id + 6 * ahead);
        theirs->GetDatabase()->StartTransaction();  // rolled back: never seen
        change(id + 9 * ahead, "rolled back");
        AddCustomer(*theirs, forward ? high + 1000 + ++fresh : low - 1000 - ++fresh, "gone", "X");
        theirs->GetDatabase()->Rollback();
        ++fresh;
        AddCustomer(*theirs, forward ? high + 1000 + fresh : low - 1000 - fresh, "new" + std::to_string(fresh), "Y");
        model[forward ? high + 1000 + fresh : low - 1000 - fresh] = "new" + std::to_string(fresh);  // ahead: seen
        AddCustomer(*theirs, forward ? low - 1000 - fresh : high + 1000 + fresh, "behind", "Z");  // never met
      }
      forward ? mine->Next() : mine->Prior();
    }
    std::vector<std::pair<int32_t, std::string>> expected(model.begin(), model.end());
    if (!forward) std::reverse(expected.begin(), expected.end());
    EXPECT_GE(rounds, 25);
    ASSERT_EQ(seen.size(), expected.size());
    EXPECT_EQ(seen, expected);
  }
  theirs->Close();
  mine->Close();
}

TEST_F(ClientTableTest, PostAndEditKeepsTheRecordLockedInEditState) {
  auto t = server->Table("Customers");
  t->SetIndexName("ByID");
  t->Open();
  t->Append();
  t->FieldByName("ID")->SetAsInteger(5);
  t->PostAndEdit();
  EXPECT_EQ(t->GetState(), dsEdit);
  EXPECT_EQ(t->FieldByName("ID")->GetAsInteger(), 5);
  TvxComponentPtr<TvxSession> other = server->NewSession("S2");
  auto theirs = server->Table("Customers", other.get());
  theirs->SetTimeout(200);
  theirs->Open();
  theirs->First();
  EXPECT_TRUE(Catch([&] { theirs->Edit(); }).Raised);  // still locked
  t->FieldByName("Name")->SetAsString("after");
  t->Post();
  theirs->Refresh();
  EXPECT_EQ(theirs->FieldByName("Name")->GetAsString(), "after");
}

TEST_F(ClientTableTest, TwoDatasetsInTwoThreadsWithTheirOwnSessions) {
  std::vector<std::string> errors(2);
  auto work = [&](int k) {
    try {
      TvxComponentPtr<TvxSession> s = server->NewSession("T" + std::to_string(k));
      auto t = server->Table(k == 0 ? "Customers" : "Orders", s.get());
      t->Open();
      for (int i = 1; i <= 300; ++i) {
        t->Append();
        t->Fields(0)->SetAsInteger(i);
        t->Fields(1)->SetAsString(std::to_string(i * 2));
        t->Post();
      }
      int n = 0;
      for (t->First(); !t->GetEof(); t->Next()) ++n;
      if (n != 300) errors[static_cast<size_t>(k)] = "count " + std::to_string(n);
      t->Close();
    } catch (const std::exception& e) {
      errors[static_cast<size_t>(k)] = e.what();
    }
  };
  std::thread a(work, 0), b(work, 1);
  a.join();
  b.join();
  EXPECT_EQ(errors, (std::vector<std::string>{"", ""}));
  auto o = server->Table("Orders");
  o->SetIndexName("ByNo");
  o->Open();
  EXPECT_TRUE(o->FindKey({TvxVariant(int32_t{300})}));
  EXPECT_EQ(o->FieldByName("CustID")->GetAsInteger(), 600);
}

TEST_F(ClientTableTest, TableMaintenanceAndReadOnlyDatabases) {
  auto t = server->Table("Plain");
  EXPECT_TRUE(t->Exists());
  t->RenameTable("Plain2");
  EXPECT_EQ(t->GetTableName(), "Plain2");
  EXPECT_FALSE(server->Table("Plain")->Exists());
  t->Open();
  EXPECT_TRUE(t->GetCanModify());
  EXPECT_TRUE(Catch([&] { t->DeleteTable(); }).Raised);  // needs the table closed
  t->Close();
  t->DeleteTable();
  EXPECT_FALSE(t->Exists());
  EXPECT_EQ(Catch([&] { t->Open(); }).Code != 0, true);
  // A read-only table cannot be modified through the dataset.
  auto c = server->Table("Customers");
  c->SetReadOnly(true);
  c->Open();
  EXPECT_FALSE(c->GetCanModify());
  EXPECT_TRUE(Catch([&] { c->Append(); }).Raised);
  EXPECT_TRUE(Catch([&] { c->SetReadOnly(false); }).Raised);  // needs the table closed
}

TEST_F(ClientTableTest, MemoTextMovesBetweenItsCodePageAndTheAnsiCodePage) {
  auto d = std::make_unique<TvxDataDictionary>();
  d->GetFieldsDescriptor()->AddField("ID", "", vxtInt32, 0, 0, false);
  d->GetFieldsDescriptor()->AddField("Note", "", vxtBlobMemo, 0, 0, false)->AddLocaleDescriptor()->SetCodePageOverride(437);
  server->Create("Memos", std::move(d));
  auto t = server->Table("Memos");
  t->Open();
  TField* note = t->FieldByName("Note");
  ASSERT_NE(dynamic_cast<TvxMemoField*>(note), nullptr);
  t->Append();
  t->FieldByName("ID")->SetAsInteger(1);
  note->SetTransliterate(true);
  note->SetAsString("caf\xE9");  // ANSI (1252) text
  t->Post();
  EXPECT_EQ(note->GetAsString(), "caf\xE9");
  note->SetTransliterate(false);
  EXPECT_EQ(note->GetAsString(), "caf\x82");  // stored in code page 437
  EXPECT_EQ(note->GetAsVariant().AsOleStr(), u"caf\u00E9");
  // A Variant of wide text goes in converted.
  t->Edit();
  note->SetAsVariant(TvxVariant(std::u16string(u"\u00E9t\u00E9")));
  t->Post();
  EXPECT_EQ(note->GetAsString(), "\x82t\x82");
  // A translating write stream that receives nothing leaves the memo empty.
  note->SetTransliterate(true);
  t->Edit();
  { std::unique_ptr<TvxStream> s(t->CreateBlobStream(note, bmWrite)); }
  t->Post();
  EXPECT_EQ(note->GetAsString(), "");
}

// The inner stream of a translating memo stream whose writes fail after
// their first bytes (as a full disk or a lost lock would fail them); the
// BLOB was emptied when the stream was opened for writing.
class TFailingBlobStream : public TvxBlobStream {
 public:
  TFailingBlobStream(TField* field, TBlobStreamMode mode) : TvxBlobStream(field, false, mode) {}
  int32_t Write(const void* buffer, int32_t count) override {
    TvxBlobStream::Write(buffer, std::min(count, 2));
    throw EvxDatabaseError::CreateCode(field_, vxec::WriteFailure);
  }
};

// A translating memo stream that cannot write its text back does not let
// the post store the BLOB it emptied: the post fails with the write's code
// (again on a second try), the stored record keeps its old text, and a
// later good write of the field lets the post through.
TEST_F(ClientTableTest, AFailedMemoWriteBackFailsThePostAndKeepsTheOldText) {
  auto d = std::make_unique<TvxDataDictionary>();
  d->GetFieldsDescriptor()->AddField("ID", "", vxtInt32, 0, 0, false);
  d->GetFieldsDescriptor()->AddField("Wide", "", vxtBlobWideMemo, 0, 0, false);
  d->GetFieldsDescriptor()->AddField("Coded", "", vxtBlobMemo, 0, 0, false)->AddLocaleDescriptor()->SetCodePageOverride(437);
  server->Create("Memos", std::move(d));
  auto t = server->Table("Memos");
  t->Open();
  t->Append();
  t->FieldByName("ID")->SetAsInteger(1);
  t->FieldByName("Wide")->SetAsVariant(TvxVariant(std::u16string(u"old wide \u00E9")));
  t->FieldByName("Coded")->SetAsVariant(TvxVariant(std::u16string(u"old coded \u00E9")));
  t->Post();
  struct TCase {
    const char* field;
    std::u16string old;
  } cases[] = {{"Wide", u"old wide \u00E9"}, {"Coded", u"old coded \u00E9"}};
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.field);
    TField* field = t->FieldByName(c.field);
    t->Edit();
    {
      std::unique_ptr<TvxStream> s(new TvxMemoBlobStream(field, new TFailingBlobStream(field, bmWrite), bmWrite));
      s->WriteBuffer("new text", 8);
    }  // the text goes back here, and fails
    EXPECT_EQ(Catch([&] { t->Post(); }).Code, vxec::WriteFailure);
    EXPECT_EQ(t->GetState(), dsEdit);
    EXPECT_EQ(Catch([&] { t->Post(); }).Code, vxec::WriteFailure);
    t->Cancel();
    // The stored record, read through a new cursor, keeps its text.
    t->Close();
    t->Open();
    field = t->FieldByName(c.field);
    EXPECT_EQ(field->GetAsVariant().AsOleStr(), c.old);
    // After a failed write, a good one of the same field is posted.
    t->Edit();
    {
      std::unique_ptr<TvxStream> s(new TvxMemoBlobStream(field, new TFailingBlobStream(field, bmWrite), bmWrite));
      s->WriteBuffer("lost", 4);
    }
    field->SetAsString("new text");
    t->Post();
    t->Close();
    t->Open();
    EXPECT_EQ(t->FieldByName(c.field)->GetAsVariant().AsOleStr(), u"new text");
  }
}

// A dataset whose session goes away is closed and forgets the session and
// the cursor handle's database of it (the implicit database of its alias or
// an explicit database component); bound anew, it opens again.
TEST_F(ClientTableTest, ADatasetForgetsItsSessionWhenTheSessionGoes) {
  FillCustomers(3);
  for (bool explicitDatabase : {false, true}) {
    SCOPED_TRACE(explicitDatabase ? "explicit database" : "implicit database");
    auto s2 = server->NewSession("S2");
    s2->Open();
    TvxComponentPtr<TvxDatabase> db;
    auto t = std::make_unique<TvxTable>();
    if (explicitDatabase) {
      db.reset(new TvxDatabase());
      db->SetSession(s2.get());
      db->SetAliasName("Main");
      t->dsSetDataBase(db.get());
    } else {
      t->SetSession(s2.get());
      t->SetAliasName("Main");
    }
    t->SetTableName("Customers");
    t->Open();
    EXPECT_EQ(t->GetRecordCount(), 3);
    EXPECT_EQ(t->GetSession(), s2.get());
    s2.reset();
    EXPECT_FALSE(t->GetActive());
    EXPECT_EQ(t->GetSession(), nullptr);
    EXPECT_EQ(t->GetDatabase(), nullptr);
    EXPECT_TRUE(Catch([&] { t->Open(); }).Raised);
    t->SetSession(server->session.get());
    t->SetAliasName("Main");
    t->Open();
    EXPECT_EQ(t->GetRecordCount(), 3);
  }
}

TEST_F(ClientTableTest, VersionIsTheEngineVersionWithItsBuildTag) {
  auto t = server->Table("Customers");
  EXPECT_EQ(t->GetVersion(), server->session->GetVersion());
  t->SetVersion("9.9");
  EXPECT_EQ(t->GetVersion(), server->session->GetVersion());
}

// Each field's null bit is read at its own place in the record's null
// bitmap, also for fields past the first byte of the bitmap, through
// single reads and block reads alike; a null integer field reads as 0 and
// the wider and narrower integer fields keep their values. After the
// last batch no field has a value.
TEST_F(ClientTableTest, NullsOfEveryFieldAcrossTheNullBitmap) {
  constexpr int kFields = 12;  // ID and F1..F11: the bitmap spans two bytes
  auto d = std::make_unique<TvxDataDictionary>();
  TvxFieldsDescriptor& f = *d->GetFieldsDescriptor();
  f.AddField("ID", "", vxtInt32, 0, 0, false);
  for (int j = 1; j < kFields; ++j)
    f.AddField(("F" + std::to_string(j)).c_str(), "", j == 9 ? vxtInt16 : (j == 10 ? vxtInt64 : vxtInt32), 0, 0,
               false);
  AddIndex(*d, "ByID", vxDupNone)->AddKeyField(0);
  server->Create("Wide", std::move(d));
  // Field j of row i is null when (i + j) % 3 == 0, else i * 100 + j
  // (negative for the 16-bit field, beyond 32 bits for the 64-bit one).
  auto value = [](int i, int j) -> int64_t {
    if (j == 9) return -(i * 100 + j);
    if (j == 10) return (int64_t{1} << 40) + i * 100 + j;
    return i * 100 + j;
  };
  constexpr int kRows = 23;
  {
    auto t = server->Table("Wide");
    t->Open();
    for (int i = 1; i <= kRows; ++i) {
      t->Append();
      t->FieldByName("ID")->SetAsInteger(i);
      for (int j = 1; j < kFields; ++j)
        if ((i + j) % 3 != 0) t->FieldByName("F" + std::to_string(j))->SetAsLargeInt(value(i, j));
      t->Post();
    }
  }
  for (int block : {0, 5}) {
    SCOPED_TRACE(block ? "block reads" : "single reads");
    auto t = server->Table("Wide");
    t->SetIndexName("ByID");
    t->SetBlockReadSize(block);
    t->Open();
    int i = 0;
    for (; !t->GetEof(); t->Next()) {
      ++i;
      ASSERT_EQ(t->FieldByName("ID")->GetAsInteger(), i);
      for (int j = 1; j < kFields; ++j) {
        TField* field = t->FieldByName("F" + std::to_string(j));
        const bool null = (i + j) % 3 == 0;
        EXPECT_EQ(field->IsNull(), null) << "row " << i << " field " << j;
        EXPECT_EQ(field->GetAsLargeInt(), null ? 0 : value(i, j)) << "row " << i << " field " << j;
        if (j != 10) {
          EXPECT_EQ(field->GetAsInteger(), null ? 0 : value(i, j)) << "row " << i << " field " << j;
        }
      }
    }
    EXPECT_EQ(i, kRows);
    if (block) {
      EXPECT_TRUE(t->FieldByName("ID")->IsNull());
      EXPECT_EQ(t->FieldByName("F1")->GetAsInteger(), 0);
    }
    // A value beyond 32 bits is no Integer.
    t->Close();
    t->SetBlockReadSize(0);
    t->Open();
    EXPECT_THROW(t->FieldByName("F10")->GetAsInteger(), EDatabaseError);
  }
}

// A BLOB written in an edit that is cancelled leaves the stored BLOB as it
// was: the record read again, and a later edit of another field posted,
// keep the old contents; so does a cancelled emptying.
TEST_F(ClientTableTest, ACancelledBlobChangeIsDropped) {
  auto d = std::make_unique<TvxDataDictionary>();
  d->GetFieldsDescriptor()->AddField("ID", "", vxtInt32, 0, 0, false);
  d->GetFieldsDescriptor()->AddField("Name", "", vxtNullString, 20, 0, false);
  d->GetFieldsDescriptor()->AddField("Note", "", vxtBlobMemo, 0, 0, false);
  d->GetFieldsDescriptor()->AddField("Data", "", vxtBlob, 0, 0, false);
  server->Create("Notes", std::move(d));
  auto t = server->Table("Notes");
  t->Open();
  t->Append();
  t->FieldByName("ID")->SetAsInteger(1);
  t->FieldByName("Note")->SetAsString("old note");
  t->FieldByName("Data")->SetAsString("old data");
  t->Post();
  const struct {
    const char* Name;
    std::function<void()> Change;
  } cases[] = {
      {"rewritten", [&] { t->FieldByName("Note")->SetAsString("changed note, longer than before"); }},
      {"shortened", [&] { t->FieldByName("Data")->SetAsString("x"); }},
      {"emptied", [&] { std::unique_ptr<TvxStream> s(t->CreateBlobStream(t->FieldByName("Note"), bmWrite)); }},
      {"appended", [&] {
         std::unique_ptr<TvxStream> s(t->CreateBlobStream(t->FieldByName("Data"), bmReadWrite));
         s->Seek(0, vxsoFromEnd);
         s->WriteBuffer(" and more", 9);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    t->First();
    t->Edit();
    c.Change();
    t->Cancel();
    EXPECT_EQ(t->FieldByName("Note")->GetAsString(), "old note");
    EXPECT_EQ(t->FieldByName("Data")->GetAsString(), "old data");
    // Another field's edit posts nothing of the cancelled change.
    t->Edit();
    t->FieldByName("Name")->SetAsString(c.Name);
    t->Post();
    t->Close();
    t->Open();
    EXPECT_EQ(t->FieldByName("Name")->GetAsString(), c.Name);
    EXPECT_EQ(t->FieldByName("Note")->GetAsString(), "old note");
    EXPECT_EQ(t->FieldByName("Data")->GetAsString(), "old data");
  }
}

// ---- what goes from under an open dataset ----------------------------------------------------
// A dataset of a second session whose stack below it ends while one of its
// BLOB streams is open: the dataset ends closed (not Active on a freed
// engine cursor), the stream answers 9990 to every call and can be freed,
// every later call of the dataset answers an error, and the record keeps
// what was stored (an edit in progress is dropped).
class DatasetLifetimeTest : public ClientTableTest {
 protected:
  void SetUp() override {
    ClientTableTest::SetUp();
    FillCustomers(7);
    auto t = server->Table("Customers");
    t->SetIndexName("ByID");
    t->Open();
    t->Edit();
    t->FieldByName("Note")->SetAsString("kept note");
    t->FieldByName("Data")->SetAsString("kept data");
    t->Post();
  }
  // The first customer's Note and Data as stored, read through the first
  // session.
  std::pair<std::string, std::string> Stored() {
    auto t = server->Table("Customers");
    t->SetIndexName("ByID");
    t->Open();
    return {t->FieldByName("Note")->GetAsString(), t->FieldByName("Data")->GetAsString()};
  }
};

// A stream and a dataset after their end: each call of the stream answers
// 9990 and each call of the dataset raises; neither reaches freed memory
// (the ASan build checks that).
void ExpectEveryCallRefused(TvxTable& t, TvxStream* stream, const TBookmark& bookmark) {
  const struct {
    const char* Name;
    std::function<void()> Call;
  } streamCalls[] = {
      {"Read", [&] {
         char b[8];
         stream->Read(b, 8);
       }},
      {"Write", [&] { stream->Write("x", 1); }},
      {"Seek", [&] { stream->Seek(0, vxsoFromEnd); }},
      {"SetSize", [&] { stream->SetSize(0); }},
  };
  for (const auto& c : streamCalls) {
    SCOPED_TRACE(c.Name);
    TRaised r = Catch(c.Call);
    EXPECT_EQ(r.Code, vxec::InvalidHandle);
    EXPECT_NE(r.Message.find("the dataset of this BLOB stream was closed"), std::string::npos) << r.Message;
  }
  delete stream;
  EXPECT_FALSE(t.GetActive());
  const TvxVariant one(int32_t{1});
  const struct {
    const char* Name;
    std::function<void()> Call;
  } datasetCalls[] = {
      {"First", [&] { t.First(); }},
      {"Last", [&] { t.Last(); }},
      {"Next", [&] { t.Next(); }},
      {"Prior", [&] { t.Prior(); }},
      {"MoveBy", [&] { t.MoveBy(2); }},
      {"Edit", [&] { t.Edit(); }},
      {"Insert", [&] { t.Insert(); }},
      {"Append", [&] { t.Append(); }},
      {"Post", [&] { t.Post(); }},
      {"PostAndEdit", [&] { t.PostAndEdit(); }},
      {"Delete", [&] { t.Delete(); }},
      {"Refresh", [&] { t.Refresh(); }},
      {"Locate", [&] { t.Locate("ID", one, 0); }},
      {"Lookup", [&] { t.Lookup("ID", one, "Name"); }},
      {"FindKey", [&] { t.FindKey({one}); }},
      {"FindFirst", [&] { t.FindFirst(); }},
      {"SetRange", [&] { t.SetRange({one}, {one}); }},
      {"GotoBookmark", [&] { t.GotoBookmark(bookmark); }},
      {"CompareBookmarks", [&] { t.CompareBookmarks(bookmark, bookmark); }},
      {"GetRecordCount", [&] { t.GetRecordCount(); }},
      {"field by name", [&] { t.FieldByName("Note"); }},
      {"table lock", [&] { t.dsSetTableLock(1, true); }},
      {"start a transaction", [&] { t.PSStartTransaction(); }},
      {"commit", [&] { t.PSEndTransaction(true); }},
  };
  for (const auto& c : datasetCalls) {
    SCOPED_TRACE(c.Name);
    EXPECT_TRUE(Catch(c.Call).Raised);
    EXPECT_FALSE(t.GetActive());
  }
  EXPECT_FALSE(t.BookmarkValid(bookmark));
}

TEST_F(DatasetLifetimeTest, EveryCallAfterTheStackUnderADatasetEndsAnswersAnError) {
  // The parts under the dataset: a second session, an explicit database
  // of it (or the implicit one of the alias) and a transaction context.
  struct TStack {
    TvxComponentPtr<TvxSession> Session;
    TvxComponentPtr<TvxTransContext> Context;
    TvxComponentPtr<TvxDatabase> Database;
  };
  const struct {
    const char* Name;
    bool ExplicitDatabase, Context;
    std::function<void(TStack&)> End;
  } ends[] = {
      {"the session is freed", false, false, [](TStack& s) { s.Session.reset(); }},
      {"the session is closed", false, false, [](TStack& s) { s.Session->Close(); }},
      {"the session of a database component is freed", true, false, [](TStack& s) { s.Session.reset(); }},
      {"the database is freed", true, false, [](TStack& s) { s.Database.reset(); }},
      {"the database is closed", true, false, [](TStack& s) { s.Database->Close(); }},
      {"the transaction context is freed", true, true, [](TStack& s) { s.Context.reset(); }},
      {"the transaction context is closed", true, true, [](TStack& s) { s.Context->Close(); }},
  };
  // The open stream: a read of the memo, a write of the BLOB in an edit
  // (bytes written, not posted), a read inside a block read's batch.
  enum class TStream { Read, Write, BlockRead };
  const std::pair<TStream, const char*> streams[] = {
      {TStream::Read, "read stream"}, {TStream::Write, "write stream"}, {TStream::BlockRead, "block-read stream"}};
  for (const auto& end : ends) {
    for (const auto& [kind, kindName] : streams) {
      SCOPED_TRACE(std::string(end.Name) + ", " + kindName);
      TStack stack;
      stack.Session = server->NewSession("S2");
      stack.Session->Open();
      auto t = std::make_unique<TvxTable>();
      if (end.ExplicitDatabase) {
        if (end.Context) {
          stack.Context.reset(new TvxTransContext());
          stack.Context->SetSession(stack.Session.get());
        }
        stack.Database.reset(new TvxDatabase());
        stack.Database->SetSession(stack.Session.get());
        if (end.Context) stack.Database->SetTransContext(stack.Context.get());
        stack.Database->SetAliasName("Main");
        t->dsSetDataBase(stack.Database.get());
      } else {
        t->SetSession(stack.Session.get());
        t->SetAliasName("Main");
      }
      t->SetTableName("Customers");
      t->SetIndexName("ByID");
      if (kind == TStream::BlockRead) t->SetBlockReadSize(5);
      t->Open();
      const TBookmark bookmark = t->GetBookmark();
      TvxStream* stream = nullptr;
      if (kind == TStream::Write) {
        t->Edit();
        stream = t->CreateBlobStream(t->FieldByName("Data"), bmWrite);
        stream->WriteBuffer("lost", 4);
      } else {
        stream = t->CreateBlobStream(t->FieldByName("Note"), bmRead);
        char b[4];
        EXPECT_EQ(stream->Read(b, 4), 4);
      }
      end.End(stack);
      EXPECT_FALSE(t->GetActive());
      EXPECT_EQ(t->GetState(), dsInactive);
      ExpectEveryCallRefused(*t, stream, bookmark);
      EXPECT_EQ(Stored(), (std::pair<std::string, std::string>{"kept note", "kept data"}));
    }
  }
}

// A dataset destroyed while its BLOB streams are open (the plain stream,
// the translating memo stream around it, the block read's stream) leaves
// them detached: each call answers 9990, freeing them touches nothing, and
// the edit they wrote in is dropped.
TEST_F(DatasetLifetimeTest, BlobStreamsOutlivingTheirDatasetAnswerErrors) {
  auto d = std::make_unique<TvxDataDictionary>();
  d->GetFieldsDescriptor()->AddField("ID", "", vxtInt32, 0, 0, false);
  d->GetFieldsDescriptor()->AddField("Wide", "", vxtBlobWideMemo, 0, 0, false);
  d->GetFieldsDescriptor()->AddField("Data", "", vxtBlob, 0, 0, false);
  server->Create("Wide", std::move(d));
  {
    auto t = server->Table("Wide");
    t->Open();
    t->Append();
    t->FieldByName("ID")->SetAsInteger(1);
    t->FieldByName("Wide")->SetAsString("wide text");
    t->FieldByName("Data")->SetAsString("data");
    t->Post();
  }
  const struct {
    const char* Name;
    bool Edit, BlockRead;
    const char* Field;
    TBlobStreamMode Mode;
  } cases[] = {
      {"plain read", false, false, "Data", bmRead},
      {"plain write in an edit", true, false, "Data", bmWrite},
      {"plain read-write in an edit", true, false, "Data", bmReadWrite},
      {"translating read", false, false, "Wide", bmRead},
      {"translating write in an edit", true, false, "Wide", bmWrite},
      {"block read", false, true, "Data", bmRead},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    auto t = server->Table("Wide");
    if (c.BlockRead) t->SetBlockReadSize(3);
    t->Open();
    if (c.Edit) t->Edit();
    TField* field = t->FieldByName(c.Field);
    field->SetTransliterate(true);
    std::vector<TvxStream*> streams{t->CreateBlobStream(field, c.Mode), t->CreateBlobStream(field, bmRead)};
    if (c.Mode != bmRead) streams[0]->WriteBuffer("lost", 4);
    if (c.Edit) {
      EXPECT_NE(Catch([&] { t->Post(); }).Message.find("All BLOB streams must be freed"), std::string::npos);
    }
    t.reset();
    for (TvxStream* s : streams) {
      char b[4];
      EXPECT_EQ(Catch([&] { s->Read(b, 4); }).Code, vxec::InvalidHandle);
      EXPECT_EQ(Catch([&] { s->Write("x", 1); }).Code, vxec::InvalidHandle);
      EXPECT_EQ(Catch([&] { s->GetSize(); }).Code, vxec::InvalidHandle);
    }
    delete streams[1];  // in either order
    delete streams[0];
    t = server->Table("Wide");
    t->Open();
    EXPECT_EQ(t->FieldByName("Wide")->GetAsString(), "wide text");
    EXPECT_EQ(t->FieldByName("Data")->GetAsString(), "data");
  }
}

// An event handler that raises while the stack under the dataset ends
// (BeforeClose; BeforeCancel of an edit in progress) cannot keep the
// dataset open on a gone session: the failure goes to the application's
// exception handler, never out of the session's end, and the dataset ends
// closed. The same handlers still stop a close the program asks for.
TEST_F(DatasetLifetimeTest, AnEventThatRaisesDoesNotKeepTheDatasetOpen) {
  std::vector<std::string> handled;
  vxHandleExceptionHook = [&handled](const std::exception_ptr& e) {
    try {
      std::rethrow_exception(e);
    } catch (const std::exception& x) {
      handled.push_back(x.what());
    }
  };
  struct TRestore {
    ~TRestore() { vxHandleExceptionHook = nullptr; }
  } restore;
  auto refuse = [](TDataSet*) { throw EDatabaseError::CreateMsg("refused by the handler"); };
  for (bool editing : {false, true}) {
    SCOPED_TRACE(editing ? "in an edit (BeforeCancel raises)" : "browsing (BeforeClose raises)");
    handled.clear();
    auto s2 = server->NewSession("S2");
    s2->Open();
    auto t = server->Table("Customers", s2.get());
    t->SetIndexName("ByID");
    t->Open();
    if (editing) {
      t->Edit();
      t->FieldByName("Name")->SetAsString("lost");
      t->BeforeCancel = refuse;
    } else {
      t->BeforeClose = refuse;
    }
    EXPECT_TRUE(Catch([&] { t->Close(); }).Raised);
    EXPECT_TRUE(t->GetActive());
    s2.reset();
    EXPECT_FALSE(t->GetActive());
    EXPECT_EQ(t->GetEngineCursor(), nullptr);
    ASSERT_EQ(handled.size(), 1u);
    EXPECT_NE(handled[0].find("refused by the handler"), std::string::npos);
    EXPECT_TRUE(Catch([&] { t->First(); }).Raised);
  }
  auto t = server->Table("Customers");
  t->SetIndexName("ByID");
  t->Open();
  EXPECT_EQ(t->FieldByName("Name")->GetAsString(), "Name1");
}

// Operations that free or fill the record buffers again (or replace a
// block read's batch) wait, as scrolls do, until the BLOB streams are
// freed: a stream never reads another record's BLOB or a buffer that was
// freed under it. Each operation is refused with the stream open and goes
// through once it is freed.
TEST_F(DatasetLifetimeTest, OperationsThatRefillTheBuffersWaitForTheBlobStreams) {
  const TvxVariant two(int32_t{2});
  const struct {
    const char* Name;
    int32_t BlockRead;
    std::function<void(TvxTable&)> Operation;
  } cases[] = {
      {"index switch", 0, [](TvxTable& t) { t.SetIndexName("ByName"); }},
      {"reversed order", 0, [](TvxTable& t) { t.SetFlipOrder(true); }},
      {"filter text", 0, [](TvxTable& t) { t.SetFilterText("ID = 2"); }},
      {"filtered", 0,
       [](TvxTable& t) {
         t.SetFilterText("ID > 0");
         t.SetFiltered(true);
       }},
      {"range", 0, [&](TvxTable& t) { t.SetRange({two}, {two}); }},
      {"cancelled range", 0, [](TvxTable& t) { t.CancelRange(); }},
      {"block read started", 0, [](TvxTable& t) { t.SetBlockReadSize(3); }},
      {"block read ended", 3, [](TvxTable& t) { t.SetBlockReadSize(0); }},
      {"block read next batch", 3,
       [](TvxTable& t) {
         for (int i = 0; i < 4; ++i) t.Next();
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    auto t = server->Table("Customers");
    t->SetIndexName("ByID");
    t->SetBlockReadSize(c.BlockRead);
    t->Open();
    std::unique_ptr<TvxStream> s(t->CreateBlobStream(t->FieldByName("Note"), bmRead));
    EXPECT_NE(Catch([&] { c.Operation(*t); }).Message.find("All BLOB streams must be freed"), std::string::npos);
    char b[9];
    s->Seek(0, vxsoFromBeginning);
    ASSERT_EQ(s->Read(b, 9), 9);
    EXPECT_EQ(std::string(b, 9), "kept note");
    s.reset();
    c.Operation(*t);
  }
}

}  // namespace
