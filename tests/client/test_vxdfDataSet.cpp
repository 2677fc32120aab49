// The framework's dataset core over an in-memory dataset: states, the event
// order a dataset user expects, the buffer window, bookmarks, calculated and
// lookup fields, master/detail links.
#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "client_test_dataset.h"
#include "vxllStartup.h"

using namespace clienttest;
using Log = std::vector<std::string>;

namespace {

class DataSetTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { vxFoundationStartup(); }

  void SetUp() override {
    ds = std::make_unique<TMemDataSet>(
        std::vector<ColumnDef>{{"Id", ftInteger}, {"Name", ftString, 10}});
    source.SetDataSet(ds.get());
    link = std::make_unique<TLogLink>(log);
    link->SetDataSource(&source);
  }
  void TearDown() override {
    link.reset();
    source.SetDataSet(nullptr);
  }

  // Opens, appends rows 1..n named "R1".., and clears the log.
  void Fill(int n) {
    ds->Open();
    for (int i = 1; i <= n; ++i) {
      ds->Append();
      ds->FieldByName("Id")->SetAsInteger(i);
      ds->FieldByName("Name")->SetAsString("R" + std::to_string(i));
      ds->Post();
    }
    ds->First();
    ds->log = &log;
    LogEvents(*ds, log);
    log.clear();
  }
  std::vector<int> Ids() {
    std::vector<int> ids;
    ds->First();
    while (!ds->GetEof()) {
      ids.push_back(ds->FieldByName("Id")->GetAsInteger());
      ds->Next();
    }
    return ids;
  }

  Log log;
  std::unique_ptr<TMemDataSet> ds;
  TDataSource source;
  std::unique_ptr<TLogLink> link;
};

TEST_F(DataSetTest, OpenAndCloseInOrder) {
  ds->log = &log;
  LogEvents(*ds, log);
  ds->Open();
  EXPECT_EQ(ds->GetState(), dsBrowse);
  EXPECT_TRUE(ds->IsEmpty());
  EXPECT_EQ(log, (Log{"BeforeOpen", "InternalOpen", "deUpdateState", "link active", "AfterOpen"}));
  log.clear();
  ds->Close();
  EXPECT_EQ(ds->GetState(), dsInactive);
  EXPECT_EQ(log, (Log{"BeforeClose", "deUpdateState", "link inactive", "InternalClose", "AfterClose"}));
  EXPECT_EQ(ds->FieldCount(), 0) << "default fields go with the close";
}

TEST_F(DataSetTest, FieldDefsOfAClosedDataSetAndUpdateErrors) {
  ds->FieldDefs().Update();
  EXPECT_EQ(ds->GetState(), dsInactive);
  ASSERT_EQ(ds->FieldDefs().Count(), 2);
  EXPECT_EQ(ds->FieldDefs().Find("name")->FieldNo, 2);
  EXPECT_THROW(ds->FieldDefs().Find("none"), EDatabaseError);
  EXPECT_THROW(ds->FieldDefs().Add("ID", ftInteger), EDatabaseError) << "duplicate name";
  EUpdateError first = EUpdateError::Create("first", 10, 0, "first");
  EUpdateError out;
  EXPECT_TRUE(ds->PSGetUpdateException(EDatabaseError::CreateMsg("second"), &first, out));
  EXPECT_STREQ(out.what(), "second");
  EXPECT_EQ(out.GetPreviousError(), 10);
  EXPECT_FALSE(ds->PSGetUpdateException(std::runtime_error("other"), nullptr, out));
}

TEST_F(DataSetTest, OpenOfFilledDataSetScrollsToFirst) {
  Fill(3);
  ds->Close();
  log.clear();
  ds->Open();
  EXPECT_EQ(log, (Log{"BeforeOpen", "InternalOpen", "deUpdateState", "link active", "AfterOpen", "AfterScroll"}));
  EXPECT_TRUE(ds->GetBof());
  EXPECT_FALSE(ds->GetEof());
  EXPECT_EQ(ds->FieldByName("Id")->GetAsInteger(), 1);
}

TEST_F(DataSetTest, NavigationEventsAndBofEof) {
  Fill(3);
  ds->Next();
  EXPECT_EQ(log, (Log{"deCheckBrowseMode", "BeforeScroll", "deDataSetScroll", "AfterScroll"}));
  EXPECT_EQ(ds->FieldByName("Id")->GetAsInteger(), 2);
  ds->Next();
  ds->Next();  // past the end: Eof, no move
  EXPECT_TRUE(ds->GetEof());
  EXPECT_EQ(ds->FieldByName("Id")->GetAsInteger(), 3);
  log.clear();
  ds->Next();  // at Eof nothing moves, the scroll events still come
  EXPECT_EQ(log, (Log{"deCheckBrowseMode", "BeforeScroll", "AfterScroll"}));
  log.clear();
  ds->First();
  EXPECT_EQ(log, (Log{"deCheckBrowseMode", "BeforeScroll", "deDataSetChange", "AfterScroll"}));
  EXPECT_TRUE(ds->GetBof());
  ds->Last();
  EXPECT_TRUE(ds->GetEof());
  EXPECT_EQ(ds->FieldByName("Id")->GetAsInteger(), 3);
  ds->Prior();
  EXPECT_EQ(ds->FieldByName("Id")->GetAsInteger(), 2);
  EXPECT_EQ(ds->MoveBy(-5), -1);
  EXPECT_TRUE(ds->GetBof());
  EXPECT_EQ(Ids(), (std::vector<int>{1, 2, 3}));
}

TEST_F(DataSetTest, EditPostInOrder) {
  Fill(2);
  ds->Edit();
  EXPECT_EQ(ds->GetState(), dsEdit);
  EXPECT_EQ(log, (Log{"deCheckBrowseMode", "BeforeEdit", "InternalEdit", "deUpdateState", "link editing",
                      "deRecordChange", "AfterEdit"}));
  log.clear();
  ds->FieldByName("Name")->SetAsString("Changed");
  EXPECT_TRUE(ds->GetModified());
  EXPECT_EQ(log, (Log{"deFieldChange"}));
  log.clear();
  ds->Post();
  EXPECT_EQ(ds->GetState(), dsBrowse);
  EXPECT_EQ(log, (Log{"deUpdateRecord", "deCheckBrowseMode", "BeforePost", "InternalPost", "deUpdateState",
                      "link not editing", "deDataSetChange", "AfterPost"}));
  EXPECT_EQ(ds->FieldByName("Name")->GetAsString(), "Changed");
}

TEST_F(DataSetTest, InsertCancelInOrder) {
  Fill(2);
  ds->Next();
  log.clear();
  ds->Insert();
  EXPECT_EQ(ds->GetState(), dsInsert);
  EXPECT_EQ(log, (Log{"deCheckBrowseMode", "BeforeInsert", "BeforeScroll", "InternalInsert", "deUpdateState",
                      "link editing", "OnNewRecord", "deDataSetChange", "AfterInsert", "AfterScroll"}));
  EXPECT_TRUE(ds->FieldByName("Id")->IsNull());
  log.clear();
  ds->Cancel();
  EXPECT_EQ(log, (Log{"deCheckBrowseMode", "BeforeCancel", "InternalCancel", "deUpdateState", "link not editing",
                      "deDataSetChange", "AfterCancel"}));
  EXPECT_EQ(ds->FieldByName("Id")->GetAsInteger(), 2);
  EXPECT_EQ(Ids(), (std::vector<int>{1, 2}));
}

TEST_F(DataSetTest, AppendAndRefreshInOrder) {
  Fill(2);
  ds->Append();
  EXPECT_EQ(log, (Log{"deCheckBrowseMode", "BeforeInsert", "BeforeScroll", "InternalInsert", "deUpdateState",
                      "link editing", "OnNewRecord", "deDataSetChange", "AfterInsert", "AfterScroll"}));
  ds->FieldByName("Id")->SetAsInteger(3);
  ds->Post();
  EXPECT_EQ(ds->FieldByName("Id")->GetAsInteger(), 3);
  EXPECT_TRUE(ds->GetEof() == false);
  log.clear();
  ds->Refresh();
  EXPECT_EQ(log, (Log{"deCheckBrowseMode", "BeforeRefresh", "deDataSetChange", "AfterRefresh"}));
  EXPECT_EQ(ds->FieldByName("Id")->GetAsInteger(), 3) << "the record stays current";
  EXPECT_EQ(Ids(), (std::vector<int>{1, 2, 3}));
}

TEST_F(DataSetTest, InsertPlacesTheRecordBeforeTheCurrentOne) {
  Fill(3);
  ds->Next();
  ds->Insert();
  ds->FieldByName("Id")->SetAsInteger(9);
  ds->Post();
  EXPECT_EQ(ds->FieldByName("Id")->GetAsInteger(), 9);
  EXPECT_EQ(Ids(), (std::vector<int>{1, 9, 2, 3}));
}

TEST_F(DataSetTest, DeleteInOrderAndOnEmpty) {
  Fill(2);
  ds->Delete();
  EXPECT_EQ(log, (Log{"deCheckBrowseMode", "BeforeDelete", "BeforeScroll", "InternalDelete", "deDataSetChange",
                      "AfterDelete", "AfterScroll"}));
  EXPECT_EQ(ds->FieldByName("Id")->GetAsInteger(), 2);
  ds->Delete();
  EXPECT_TRUE(ds->IsEmpty());
  EXPECT_THROW(ds->Delete(), EDatabaseError);
}

TEST_F(DataSetTest, ScrollingWhileEditingPostsModifiedAndCancelsUnmodified) {
  Fill(2);
  ds->Edit();
  ds->Next();  // nothing changed: the edit is cancelled
  EXPECT_EQ(ds->GetState(), dsBrowse);
  ds->First();
  ds->Edit();
  ds->FieldByName("Name")->SetAsString("X");
  ds->Next();  // changed: posted
  ds->First();
  EXPECT_EQ(ds->FieldByName("Name")->GetAsString(), "X");
}

TEST_F(DataSetTest, PostErrorEventDecidesRetryAbortFail) {
  Fill(1);
  int offered = 0;
  TDataAction answer = daRetry;
  ds->OnPostError = [&](TDataSet*, EDatabaseError& e, TDataAction& action) {
    ++offered;
    EXPECT_STREQ(e.what(), "post refused");
    action = answer;
  };
  struct Step {
    TDataAction answer;
    int failures;
    const char* outcome;  // "posted", "abort", "fail"
  };
  for (const Step& step : {Step{daRetry, 2, "posted"}, Step{daAbort, 1, "abort"}, Step{daFail, 1, "fail"}}) {
    SCOPED_TRACE(step.outcome);
    offered = 0;
    answer = step.answer;
    ds->Edit();
    ds->FieldByName("Name")->SetAsString(step.outcome);
    ds->failPosts = step.failures;
    std::string outcome = "posted";
    try {
      ds->Post();
    } catch (const EvxSilentAbort&) {
      outcome = "abort";
    } catch (const EDatabaseError&) {
      outcome = "fail";
    }
    EXPECT_EQ(outcome, step.outcome);
    EXPECT_EQ(offered, step.failures);
    EXPECT_EQ(ds->GetState(), outcome == "posted" ? dsBrowse : dsEdit) << "a failed post keeps the edit";
    if (ds->GetState() == dsEdit) ds->Cancel();
  }
  EXPECT_EQ(ds->FieldByName("Name")->GetAsString(), "posted");
}

TEST_F(DataSetTest, ReadOnlyDataSetRefusesEditing) {
  Fill(1);
  ds->readOnly = true;
  EXPECT_THROW(ds->Edit(), EDatabaseError);
  EXPECT_THROW(ds->Insert(), EDatabaseError);
  EXPECT_EQ(ds->GetState(), dsBrowse);
  // Outside the edit states a field refuses values.
  EXPECT_THROW(ds->FieldByName("Name")->SetAsString("x"), EDatabaseError);
}

TEST_F(DataSetTest, BookmarksReturnToTheirRecord) {
  Fill(5);
  ds->MoveBy(3);
  TBookmark bm = ds->GetBookmark();
  ASSERT_EQ(bm.size(), 4u);
  ds->First();
  TBookmark first = ds->GetBookmark();
  EXPECT_LT(ds->CompareBookmarks(first, bm), 0);
  EXPECT_EQ(ds->CompareBookmarks(TBookmark(), TBookmark()), 0);
  log.clear();
  ds->GotoBookmark(bm);
  EXPECT_EQ(ds->FieldByName("Id")->GetAsInteger(), 4);
  EXPECT_EQ(log, (Log{"deCheckBrowseMode", "BeforeScroll", "deDataSetChange", "AfterScroll"}));
  EXPECT_THROW(ds->GotoBookmark(TBookmark("\x01", 1)), EDatabaseError);
}

TEST_F(DataSetTest, BufferWindowFollowsTheLinkBufferCount) {
  Fill(10);
  link->SetBufferCount(4);
  EXPECT_EQ(ds->BufferCount(), 4);
  ds->First();
  EXPECT_EQ(ds->BufferedRecordCount(), 4);
  EXPECT_EQ(link->GetActiveRecord(), 0);
  ds->MoveBy(3);
  EXPECT_EQ(link->GetActiveRecord(), 3);
  ds->Next();  // the window scrolls by one
  EXPECT_EQ(link->GetActiveRecord(), 3);
  EXPECT_EQ(ds->FieldByName("Id")->GetAsInteger(), 5);
  ds->MoveBy(-4);
  EXPECT_EQ(link->GetActiveRecord(), 0);
  EXPECT_EQ(ds->FieldByName("Id")->GetAsInteger(), 1);
  // Every record is reached in both directions through the window.
  std::vector<int> back;
  ds->Last();
  while (!ds->GetBof()) {
    back.push_back(ds->FieldByName("Id")->GetAsInteger());
    ds->Prior();
  }
  EXPECT_EQ(back, (std::vector<int>{10, 9, 8, 7, 6, 5, 4, 3, 2, 1}));
  // A smaller window keeps the current record.
  ds->First();
  ds->MoveBy(3);
  link->SetBufferCount(2);
  EXPECT_EQ(ds->BufferCount(), 2);
  EXPECT_EQ(ds->FieldByName("Id")->GetAsInteger(), 4);
  ds->Next();
  EXPECT_EQ(ds->FieldByName("Id")->GetAsInteger(), 5);
  link->SetBufferCount(4);
  EXPECT_EQ(ds->FieldByName("Id")->GetAsInteger(), 5);
  // Insert in a full window, then post: the window is refilled around it.
  ds->First();
  ds->MoveBy(2);
  ds->Insert();
  ds->FieldByName("Id")->SetAsInteger(99);
  ds->Post();
  EXPECT_EQ(ds->FieldByName("Id")->GetAsInteger(), 99);
  EXPECT_EQ(Ids(), (std::vector<int>{1, 2, 99, 3, 4, 5, 6, 7, 8, 9, 10}));
}

TEST_F(DataSetTest, TemporaryStatesSendNoEvents) {
  Fill(1);
  TDataSetState old = ds->SetTempState(dsCalcFields);
  EXPECT_EQ(ds->GetState(), dsCalcFields);
  ds->RestoreState(old);
  EXPECT_EQ(ds->GetState(), dsBrowse);
  EXPECT_TRUE(log.empty());
}

TEST_F(DataSetTest, CalculatedAndLookupFields) {
  TMemDataSet names({{"Code", ftInteger}, {"Text", ftString, 10}});
  names.Open();
  for (auto [code, text] : std::vector<std::pair<int, const char*>>{{1, "one"}, {2, "two"}}) {
    names.Append();
    names.FieldByName("Code")->SetAsInteger(code);
    names.FieldByName("Text")->SetAsString(text);
    names.Post();
  }
  // Persistent fields: two data fields, a calculated and a lookup field.
  auto* id = new TIntegerField(ds.get());
  id->SetFieldName("Id");
  id->SetDataSet(ds.get());
  auto* nm = new TStringField(ds.get());
  nm->SetFieldName("Name");
  nm->SetSize(10);
  nm->SetDataSet(ds.get());
  auto* twice = new TIntegerField(ds.get());
  twice->SetFieldName("Twice");
  twice->SetFieldKind(fkCalculated);
  twice->SetDataSet(ds.get());
  auto* text = new TStringField(ds.get());
  text->SetFieldName("Text");
  text->SetSize(10);
  text->SetFieldKind(fkLookup);
  text->LookupDataSet = &names;
  text->KeyFields = "Id";
  text->LookupKeyFields = "Code";
  text->LookupResultField = "Text";
  text->SetDataSet(ds.get());
  int calcs = 0;
  ds->OnCalcFields = [&](TDataSet* d) {
    ++calcs;
    TField* i = d->FieldByName("Id");
    if (!i->IsNull()) d->FieldByName("Twice")->SetAsInteger(2 * i->GetAsInteger());
  };
  ds->Open();
  EXPECT_FALSE(ds->DefaultFields());
  EXPECT_EQ(ds->GetCalcFieldsSize(), twice->GetDataSize() + 1 + text->GetDataSize() + 1);
  for (int i : {2, 1, 3}) {
    ds->Append();
    ds->FieldByName("Id")->SetAsInteger(i);
    ds->Post();
  }
  ds->First();
  std::vector<std::string> seen;
  while (!ds->GetEof()) {
    seen.push_back(twice->GetAsString() + ":" + text->GetAsString());
    ds->Next();
  }
  EXPECT_EQ(seen, (std::vector<std::string>{"4:two", "2:one", "6:"}));
  EXPECT_GT(calcs, 0);
  // Outside the edit states no field takes a value.
  EXPECT_THROW(twice->SetAsInteger(5), EDatabaseError);
  ds->Close();
  EXPECT_EQ(ds->FieldCount(), 4) << "persistent fields stay after close";
}

TEST_F(DataSetTest, FilterRecordRunsInTheFilterState) {
  Fill(4);
  std::vector<TDataSetState> states;
  ds->SetOnFilterRecord([&](TDataSet* d, bool& accept) {
    states.push_back(d->GetState());
    accept = d->FieldByName("Id")->GetAsInteger() % 2 == 0;
  });
  ds->SetFiltered(true);
  EXPECT_EQ(Ids(), (std::vector<int>{2, 4}));
  ASSERT_FALSE(states.empty());
  for (TDataSetState s : states) EXPECT_EQ(s, dsFilter);
  ds->SetFiltered(false);
  EXPECT_EQ(Ids(), (std::vector<int>{1, 2, 3, 4}));
}

TEST_F(DataSetTest, BlockReadStateAndUnidirectionalChecks) {
  Fill(3);
  ds->SetBlockReadSize(2);
  EXPECT_EQ(ds->GetState(), dsBlockRead);
  EXPECT_EQ(log, (Log{"deCheckBrowseMode", "deUpdateState"}));
  ds->Next();
  EXPECT_EQ(ds->FieldByName("Id")->GetAsInteger(), 2);
  ds->SetBlockReadSize(0);
  EXPECT_EQ(ds->GetState(), dsBrowse);
}

TEST_F(DataSetTest, LocateAndLookupThroughTheDescendant) {
  Fill(3);
  EXPECT_TRUE(ds->Locate("Name", TvxVariant::AnsiString("R3"), 0));
  EXPECT_EQ(ds->FieldByName("Id")->GetAsInteger(), 3);
  EXPECT_EQ(ds->Lookup("Id", TvxVariant(int32_t{2}), "Name").AsString(), "R2");
  EXPECT_TRUE(ds->Lookup("Id", TvxVariant(int32_t{7}), "Name").IsNull());
}

TEST_F(DataSetTest, DisabledControlsHearOneChangeAtTheEnd) {
  Fill(3);
  ds->DisableControls();
  ds->Next();
  ds->Next();
  EXPECT_EQ(log, (Log{"BeforeScroll", "AfterScroll", "BeforeScroll", "AfterScroll"})) << "no data events";
  log.clear();
  ds->EnableControls();
  EXPECT_EQ(log, (Log{"deDataSetChange"}));
}

// ---- Master and detail --------------------------------------------------------------------
TEST_F(DataSetTest, MasterLinkFollowsTheMasterRecordAndField) {
  Fill(2);
  TMasterDataLink master(nullptr);
  TMemDataSet detail({{"Ref", ftInteger}});
  TMasterDataLink detailLink(&detail);
  Log calls;
  detailLink.OnMasterChange = [&] { calls.push_back("change"); };
  detailLink.OnMasterDisable = [&] { calls.push_back("disable"); };
  detail.Open();
  detailLink.SetFieldNames("Id");
  EXPECT_EQ(calls, (Log{"disable"})) << "names without an active master";
  calls.clear();
  detailLink.SetDataSource(&source);
  EXPECT_EQ(calls, (Log{"change"}));
  ASSERT_EQ(detailLink.Fields().size(), 1u);
  EXPECT_EQ(detailLink.Fields()[0], ds->FieldByName("Id"));
  calls.clear();
  ds->Next();
  EXPECT_EQ(calls, (Log{"change"}));
  calls.clear();
  ds->Edit();  // a whole-record change reaches the detail
  EXPECT_EQ(calls, (Log{"change"}));
  calls.clear();
  ds->FieldByName("Name")->SetAsString("other");  // not a master field
  EXPECT_TRUE(calls.empty());
  ds->FieldByName("Id")->SetAsInteger(7);
  EXPECT_EQ(calls, (Log{"change"}));
  ds->Cancel();
  calls.clear();
  ds->Close();
  EXPECT_EQ(calls, (Log{"disable"}));
  detailLink.SetDataSource(nullptr);
  EXPECT_EQ(detail.GetDataSource(), nullptr);
}

TEST_F(DataSetTest, CircularDataLinksAreRefused) {
  // A dataset whose master source is `source` cannot become the dataset of
  // `source` itself.
  class TDetail : public TMemDataSet {
   public:
    using TMemDataSet::TMemDataSet;
    TDataSource* master = nullptr;
    TDataSource* GetDataSource() override { return master; }
  } detail({{"X", ftInteger}});
  detail.master = &source;
  TDataSource second;
  second.SetDataSet(&detail);
  EXPECT_TRUE(second.IsLinkedTo(ds.get()));
  EXPECT_THROW(source.SetDataSet(&detail), EDatabaseError);
  second.SetDataSet(nullptr);
}

// A link that counts the scroll events it hears and, when told to, leaves
// its source on the first one.
class TLeavingLink : public TDataLink {
 public:
  int Scrolls = 0;
  bool Leave = false;

 protected:
  void DataEvent(TDataEvent event, intptr_t info) override {
    TDataLink::DataEvent(event, info);
    if (event != deDataSetScroll) return;
    ++Scrolls;
    if (Leave) SetDataSource(nullptr);
  }
};

// Every source and link present when an event starts hears it once, also
// when there are more of them than fit the dataset's small list area and
// when some leave while they hear it; those that left hear nothing more.
TEST_F(DataSetTest, EventsReachEveryListenerWhileSomeLeave) {
  Fill(5);
  constexpr int kSources = 11, kLinks = 10;
  std::vector<std::unique_ptr<TDataSource>> sources;
  std::vector<std::unique_ptr<TLeavingLink>> links;
  for (int s = 0; s < kSources; ++s) {
    sources.push_back(std::make_unique<TDataSource>());
    sources.back()->SetDataSet(ds.get());
    for (int l = 0; l < kLinks; ++l) {
      links.push_back(std::make_unique<TLeavingLink>());
      links.back()->Leave = l % 3 == 0;
      links.back()->SetDataSource(sources.back().get());
    }
  }
  ds->First();
  ds->Next();  // the window moves: a scroll event
  ds->Next();
  for (size_t i = 0; i < links.size(); ++i) {
    SCOPED_TRACE("link " + std::to_string(i));
    EXPECT_EQ(links[i]->Scrolls, links[i]->Leave ? 1 : 2);
    EXPECT_EQ(links[i]->GetDataSource() == nullptr, links[i]->Leave);
  }
  EXPECT_EQ(ds->FieldByName("Id")->GetAsInteger(), 3);
  links.clear();
  for (auto& s : sources) s->SetDataSet(nullptr);
}

}  // namespace
