// Tests of vxsrServerTable and vxsrServerFolder: a root table closed by its
// last cursor is parked by its folder and revived by the next open of its
// name as a new table would be made; whatever changes the name or the file
// (another session, another process) leaves nothing of it to serve; the
// parked tables are bounded and go with the engine's CloseInactiveTables.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include <sys/wait.h>
#include <unistd.h>

#include "amount_table_util.h"
#include "server_test_util.h"
#include "vxllFiler.h"
#include "vxllStreams.h"
#include "vxsdKeyEngineBase.h"
#include "vxsdTableMapperDescriptor.h"
#include "vxsrServerDatabase.h"
#include "vxsrServerTable.h"
#include "vxsrServerTableCursor.h"

using namespace vxtest;
using namespace vxtest::amounts;

namespace {

void Create(TvxServerDatabase* db, const std::string& table, int32_t first, int32_t last, bool overwrite = false) {
  auto d = Dictionary();
  ASSERT_EQ(db->CreateTable(overwrite, table, "", d.get(), 0, false), 0) << PendingText();
  Fill(db, table, first, last);
}

class ParkedTablesTest : public ServerFixture {
 protected:
  void SetUp() override {
    ServerFixture::SetUp();
    Folder();
  }
  // A second session with its own database on the fixture's directory.
  TvxServerDatabase* Other() {
    if (!other_) {
      TvxAbstractSession* s = nullptr;
      EXPECT_EQ(engine_->SessionOpen(s, "other", "", "test", vxtest::kFarTimeout), 0);
      TvxAbstractDatabase* db = nullptr;
      EXPECT_EQ(s->DatabaseOpen(db, "Path", tmp_.Path(), nullptr, TvxServerOpenMode::ReadWrite,
                                TvxServerShareMode::Shared, vxtest::kFarTimeout),
                0)
          << PendingText();
      other_ = static_cast<TvxServerDatabase*>(db);
    }
    return other_;
  }
  // The root table a cursor of `table` stands on, and its stamp, while the
  // cursor is open.
  TvxServerRootTable* RootOf(const std::string& table, uint64_t* stamp = nullptr) {
    TvxAbstractCursor* c = Open(database_, table);
    if (!c) return nullptr;
    TvxServerRootTable* root = static_cast<TvxServerTableCursor*>(c)->GetTable()->GetRoot();
    if (stamp) *stamp = root->srtChangeStamp();
    TvxAbstractServerObject::Free(c);
    return root;
  }
  TvxServerDatabase* other_ = nullptr;
};


TEST_F(ParkedTablesTest, AClosedTableIsParkedAndTheNextOpenRevivesItAsANewTable) {
  Create(database_, "T", 1, 50);
  uint64_t stamp = 0;
  TvxServerRootTable* root = RootOf("T", &stamp);
  ASSERT_NE(root, nullptr);
  // Closed as before: out of the folder's list and the live count.
  EXPECT_EQ(folder_->sfFindTable("T"), nullptr);
  EXPECT_EQ(engine_->GetLiveTableCount(), 0);
  EXPECT_EQ(folder_->sfParkedTableCount(), 1);
  EXPECT_EQ(folder_->sfParkedTableStamp("t.vx1"), stamp);

  // Opened in another letter case: the same object, a new stamp (R110),
  // the name as the file has it, the rows of the file.
  TvxAbstractCursor* c = Open(database_, "t");
  ASSERT_NE(c, nullptr);
  TvxServerRootTable* again = static_cast<TvxServerTableCursor*>(c)->GetTable()->GetRoot();
  EXPECT_EQ(again, root);
  EXPECT_NE(again->srtChangeStamp(), stamp);
  EXPECT_EQ(again->GetFileName(), "T");
  EXPECT_EQ(folder_->sfFindTable("T"), again);
  EXPECT_EQ(folder_->sfParkedTableCount(), 0);
  EXPECT_EQ(engine_->GetLiveTableCount(), 1);
  TvxAbstractServerObject::Free(c);
  EXPECT_EQ(Rows(database_, "T"), Expected(1, 50));
  Fill(database_, "T", 51, 60);
  EXPECT_EQ(Rows(Other(), "T"), Expected(1, 60)) << "another session reads what this one wrote";
}

// What an open of `root`'s table built, as far as a reader of it can tell:
// the dictionary's stream form, the record length, every index engine with
// its number and key length, every file with its name, length, block size
// and modes.
std::string Built(TvxServerRootTable* root) {
  std::string out;
  TvxMemoryStream m;
  {
    TvxWriter w(&m);
    root->GetDictionary()->Write(w, vxEngineVersionNullDuplicates);
    w.FlushBuffer();
  }
  out.assign(reinterpret_cast<const char*>(m.GetMemory()), static_cast<size_t>(m.GetSize()));
  out += "|record " + std::to_string(root->GetRecordLength());
  TvxBaseIndicesEngine* indices = root->GetIndicesEngine();
  for (int32_t i = 0; indices && i < indices->IndexCount(); ++i)
    out += "|index " + std::to_string(indices->Index(i)->GetIndexNumber()) + " key " +
           std::to_string(indices->Index(i)->GetKeyEngine()->GetKeyLength());
  for (int32_t i = 0; i < root->GetFileCount(); ++i)
    out += "|file " + root->GetFile(i)->GetFileName() + " " + std::to_string(root->GetFile(i)->GetFileLength()) +
           " block " + std::to_string(root->GetFile(i)->GetBlockSize()) + " mode " +
           std::to_string(static_cast<int>(root->GetFile(i)->GetOpenMode())) + "/" +
           std::to_string(static_cast<int>(root->GetFile(i)->GetShareMode()));
  return out;
}

// A revived table is what a fresh open builds: the same dictionary, index
// engines and files' state, with the dictionary and engines the park kept
// (the same objects) while nothing changed, and new ones once the file did.
TEST_F(ParkedTablesTest, ARevivedTableIsWhatAFreshOpenBuilds) {
  Create(database_, "T", 1, 50);
  struct TOpened {
    std::string Built;
    TvxServerDataDict* Dictionary = nullptr;
    TvxBaseIndexEngine* Index = nullptr;
  };
  auto opened = [&](bool fresh) {
    if (fresh) {
      // Nothing of an earlier open left: the table and its files as a new
      // engine would find them.
      EXPECT_EQ(session_->CloseInactiveTables(), 0);
      folder_->sfDropParkedFiles("T");
      EXPECT_EQ(folder_->sfParkedTableCount(), 0);
    }
    TOpened o;
    TvxAbstractCursor* c = Open(database_, "T");
    if (!c) return o;
    TvxServerRootTable* root = static_cast<TvxServerTableCursor*>(c)->GetTable()->GetRoot();
    o.Built = Built(root);
    o.Dictionary = root->GetDictionary();
    o.Index = root->GetIndicesEngine() ? root->GetIndicesEngine()->Index(0) : nullptr;
    TvxAbstractServerObject::Free(c);
    return o;
  };
  const TOpened fresh = opened(true);
  ASSERT_FALSE(fresh.Built.empty());
  ASSERT_EQ(folder_->sfParkedTableCount(), 1);
  const TOpened revived = opened(false);
  EXPECT_EQ(revived.Built, fresh.Built);
  EXPECT_EQ(revived.Dictionary, fresh.Dictionary) << "the dictionary the park kept";
  EXPECT_EQ(revived.Index, fresh.Index) << "the index engine the park kept";

  // Another session's rows change the files: the revived table reads them
  // as a fresh open does.
  Fill(Other(), "T", 51, 400);
  const TOpened changed = opened(false);
  const TOpened changedFresh = opened(true);
  EXPECT_EQ(changed.Built, changedFresh.Built);
  EXPECT_NE(changed.Built, fresh.Built);
  EXPECT_EQ(Rows(database_, "T"), Expected(1, 400));
}

// Whatever another session does to the name leaves no parked table of the
// name behind to serve: the next open reads what is on disk.
TEST_F(ParkedTablesTest, AnotherSessionsDropRenameRecreateRestructurePackOrEmptyLeavesNothingParked) {
  struct TCase {
    const char* Name;
    std::function<void(TvxServerDatabase*)> Change;
    TRows After;  // of T
    int32_t Fields;
  };
  TRows packed = Expected(11, 50);
  const TCase cases[] = {
      {"dropped", [](TvxServerDatabase* db) { ASSERT_EQ(db->DeleteTable("T", ""), 0) << PendingText(); }, {}, 0},
      {"renamed away",
       [](TvxServerDatabase* db) {
         ASSERT_EQ(db->RenameTable("T", "U", ""), 0) << PendingText();
         ASSERT_EQ(db->DeleteTable("U", ""), 0) << PendingText();
       },
       {},
       0},
      {"another renamed in",
       [](TvxServerDatabase* db) {
         Create(db, "U", 100, 110);
         ASSERT_EQ(db->RenameTable("T", "Old", ""), 0) << PendingText();
         ASSERT_EQ(db->RenameTable("U", "T", ""), 0) << PendingText();
         ASSERT_EQ(db->DeleteTable("Old", ""), 0) << PendingText();
       },
       Expected(100, 110),
       2},
      {"created anew over it", [](TvxServerDatabase* db) { Create(db, "T", 7, 9, true); }, Expected(7, 9), 2},
      {"restructured",
       [](TvxServerDatabase* db) {
         auto from = Dictionary();
         auto to = Dictionary();
         to->GetFieldsDescriptor()->AddField("Note", "", vxtNullString, 20, 0, false);
         TvxTableMapperDescriptor mapper;
         mapper.MapAllTablesAndFieldsByName(from.get(), to.get(), dlaFail);
         TvxAbstractTaskInfo* task = nullptr;
         ASSERT_EQ(db->RestructureTable("T", "", to.get(), &mapper, task), 0) << PendingText();
         ASSERT_EQ(Finish(task), 0);
       },
       Expected(1, 50),
       3},
      {"rows deleted, packed",
       [](TvxServerDatabase* db) {
         TvxAbstractCursor* c = Open(db, "T");
         ASSERT_NE(c, nullptr);
         ASSERT_EQ(c->SwitchToIndex("ByID", -1, false), 0);
         std::vector<uint8_t> rec(
             static_cast<size_t>(c->GetTableDescriptor()->GetFieldsDescriptor()->GetRecordLength()));
         c->SetToBegin();
         for (int i = 0; i < 10 && c->RecordGetNext(0, rec.data()) == 0; ++i)
           ASSERT_EQ(c->RecordDelete(nullptr), 0) << PendingText();
         TvxAbstractServerObject::Free(c);
         TvxAbstractTaskInfo* task = nullptr;
         ASSERT_EQ(db->PackTable("T", "", task), 0) << PendingText();
         ASSERT_EQ(Finish(task), 0);
       },
       packed,
       2},
      {"emptied", [](TvxServerDatabase* db) { ASSERT_EQ(db->EmptyTable("T", ""), 0) << PendingText(); }, {}, 2},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    Create(database_, "T", 1, 50);
    uint64_t stamp = 0;
    ASSERT_NE(RootOf("T", &stamp), nullptr);
    ASSERT_EQ(folder_->sfParkedTableStamp("T"), stamp);
    c.Change(Other());
    EXPECT_NE(folder_->sfParkedTableStamp("T"), stamp) << "the parked table of the name went";
    if (c.Fields == 0) {
      TvxAbstractCursor* gone = Open(database_, "T", {}, vxec::TableDoesNotExist);
      if (gone) TvxAbstractServerObject::Free(gone);
      continue;
    }
    int32_t fields = 0;
    EXPECT_EQ(Rows(database_, "T", {}, TvxServerOpenMode::ReadWrite, &fields), c.After);
    EXPECT_EQ(fields, c.Fields);
    ASSERT_EQ(database_->DeleteTable("T", ""), 0) << PendingText();
  }
}

// Another process replaces or removes the file of a parked table: the next
// open reads the file as it is now, as a new engine would.
TEST_F(ParkedTablesTest, AFileAnotherProcessReplacedOrRemovedIsReadAsItIsNow) {
  const std::string dir = tmp_.Path();
  struct TCase {
    const char* Name;
    bool Removed;
  };
  for (const TCase& c : {TCase{"an older copy renamed over it", false}, TCase{"the files removed", true}}) {
    SCOPED_TRACE(c.Name);
    Create(database_, "T", 1, 50);
    std::filesystem::copy_file(dir + "T.vx1", dir + "copy.tmp", std::filesystem::copy_options::overwrite_existing);
    Fill(database_, "T", 51, 80);
    uint64_t stamp = 0;
    ASSERT_NE(RootOf("T", &stamp), nullptr);
    ASSERT_EQ(folder_->sfParkedTableStamp("T"), stamp) << "parked while the other process works";
    const std::string main = dir + "T.vx1", copy = dir + "copy.tmp";
    const pid_t child = ::fork();
    if (child == 0) {
      const int r = c.Removed ? ::unlink(main.c_str()) | ::unlink(copy.c_str()) : ::rename(copy.c_str(), main.c_str());
      ::_exit(r == 0 ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    if (c.Removed) {
      TvxAbstractCursor* gone = Open(database_, "T", {}, vxec::TableDoesNotExist);
      if (gone) TvxAbstractServerObject::Free(gone);
      continue;
    }
    EXPECT_EQ(Rows(database_, "T"), Expected(1, 50));
    EXPECT_EQ(Rows(database_, "T"), Expected(1, 50)) << "and again from what that open left";
    ASSERT_EQ(database_->DeleteTable("T", ""), 0) << PendingText();
  }
}

TEST_F(ParkedTablesTest, TheParkedTablesAreBoundedAndGoWithCloseInactiveTablesAndTheLastDatabase) {
  const int32_t limit = static_cast<int32_t>(TvxServerFolder::kParkedTableLimit);
  for (int32_t i = 0; i < limit + 4; ++i) {
    const std::string name = "T" + std::to_string(i);
    Create(database_, name, 1, 3);
    ASSERT_NE(RootOf(name), nullptr);
  }
  EXPECT_EQ(folder_->sfParkedTableCount(), limit);
  EXPECT_EQ(folder_->sfParkedTableStamp("T0"), 0u) << "the oldest went first";
  EXPECT_NE(folder_->sfParkedTableStamp("T" + std::to_string(limit + 3)), 0u);
  EXPECT_EQ(Rows(database_, "T0"), Expected(1, 3));

  EXPECT_EQ(session_->CloseInactiveTables(), 0);
  EXPECT_EQ(folder_->sfParkedTableCount(), 0);

  ASSERT_NE(RootOf("T1"), nullptr);
  ASSERT_EQ(folder_->sfParkedTableCount(), 1);
  // Another database on the folder keeps it; the last one's close lets it go.
  Other();
  database_->Free();
  database_ = nullptr;
  EXPECT_EQ(folder_->sfParkedTableCount(), 1);
  other_->Free();
  other_ = nullptr;
  TvxPadlockGuard g(engine_->GetFolderLock());
  if (engine_->seFindFolder(tmp_.Path()) == folder_) {
    EXPECT_EQ(folder_->sfParkedTableCount(), 0);
  }
}

// A table with an option of its own is freed when it closes, as before.
TEST_F(ParkedTablesTest, ATableWithAnOptionOfItsOwnIsNotParked) {
  Create(database_, "T", 1, 5);
  TvxAbstractCursor* c = Open(database_, "T");
  ASSERT_NE(c, nullptr);
  TvxServerRootTable* root = static_cast<TvxServerTableCursor*>(c)->GetTable()->GetRoot();
  ASSERT_EQ(root->esoOptionSet("Mark", "1"), 0);
  TvxAbstractServerObject::Free(c);
  EXPECT_EQ(folder_->sfParkedTableCount(), 0);
  EXPECT_EQ(folder_->sfFindTable("T"), nullptr);
  EXPECT_EQ(Rows(database_, "T"), Expected(1, 5));
}

}  // namespace
