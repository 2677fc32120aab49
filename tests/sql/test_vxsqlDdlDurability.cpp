// Durability of SQL data definition: CREATE TABLE, CREATE INDEX, ALTER
// TABLE of each kind (each a restructure in a background task), DROP TABLE
// of tables joined by a foreign key, and the background tasks (pack,
// rebuild index, recover), over tables with BLOB and CLOB values. The
// workload is stopped at every sync point (a power loss) and at every
// write (a process kill) of the fault-injecting file system; after
// recovery every step that answered success is there, one that failed is
// not, the one in flight whole or not at all (every table's rows, CLOBs
// and BLOBs compared with a run without faults), every table passes the
// structure check and the catalogue lists exactly the tables that open: a
// table being made (by CREATE TABLE, or a task's new table) is listed only
// once it is whole.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "../support/vxFaultFileSystem.h"
#include "../support/vxKillingFileSystem.h"
#include "../support/vxSqlEngineFixture.h"
#include "../support/vxSqlTestEngine.h"
#include "vxsdDataDictionaryFulltext.h"
#include "vxsdKeyEngineToken.h"

using namespace vxtest;

namespace {

// Waits for a background task and frees it; answers its result.
int32_t Finish(TvxAbstractTaskInfo* task) {
  TvxTaskStatus s;
  bool finished = false;
  vxtest::WaitUntil([&] { return task->GetStatus(finished, s) != 0 || finished; });
  task->Free();  // waits for the work
  return finished ? s.Result : -1;
}

// F: a table with a full-text index over a text and a memo field (kept in a
// bit-array token index and in a main-index token index of the table),
// made through the engine (SQL has no statement for it).
std::unique_ptr<TvxDataDictionary> FulltextDictionary() {
  using TKeyClass = TvxBaseKeyDescriptor::TClass;
  using TFilterClass = TvxBaseTokenFilterDescriptor::TClass;
  using TTokenIndexClass = TvxBaseTokenIndexDescriptor::TClass;
  auto d = std::make_unique<TvxDataDictionary>();
  TvxFieldsDescriptor& f = *d->GetFieldsDescriptor();
  f.AddField("ID", "", vxtWord32, 0, 0, true);
  f.AddField("TITLE", "", vxtNullString, 60, 0, false);
  f.AddField("BODY", "", vxtBlobMemo, 0, 0, false);
  d->AddBlobDescriptor();
  TvxMainIndicesDescriptor* ix = d->GetIndicesDescriptor();
  static_cast<TvxCompKeyDescriptor*>(ix->AddIndex("FID", 0, nullptr, nullptr, "", vxDupNone)->GetKeyDescriptor())
      ->AddKeyField(0);
  ix->AddIndex("Words", 0, nullptr, TKeyClass::Of<TvxMainIndexTokenKeyDescriptor>(), "", vxDupAllowed);
  auto* ft = static_cast<TvxFulltextDescriptor*>(d->GetCustomDescsDescriptor()->AddCustom(
      vxFulltextName, TvxBaseCustomDescriptor::TClass::Of<TvxFulltextDescriptor>()));
  TvxFulltextIndexDescriptor* index = ft->AddFulltextIndex("", nullptr, 1);
  static_cast<TvxFieldTokenExtractorDescriptor*>(index->GetTokenExtractorHub()->Add("Title"))->SetFieldNumber(1);
  static_cast<TvxFieldTokenExtractorDescriptor*>(index->GetTokenExtractorHub()->Add("Body"))->SetFieldNumber(2);
  TvxTokenFilterHubDescriptor* filters = index->GetTokenFilterHub();
  static_cast<TvxCategorySeparatorTokenFilterDescriptor*>(
      filters->Add("Cut", TFilterClass::Of<TvxCategorySeparatorTokenFilterDescriptor>()))
      ->SetSeparatorCategories(vxCategories({ccSeparatorSpace, ccPunctuationOther}));
  filters->Add("Lower", TFilterClass::Of<TvxLowercaseLocaleMappingTokenFilterDescriptor>());
  auto* words = static_cast<TvxBitArrayTokenIndexDescriptor*>(index->GetTokenIndexHub()->Add("W"));
  words->SetMaxTokenSize(20);
  auto* main = static_cast<TvxMainIndexTokenIndexDescriptor*>(
      index->GetTokenIndexHub()->Add("Main", TTokenIndexClass::Of<TvxMainIndexTokenIndexDescriptor>()));
  main->SetMainIndexNumber(2);  // 0 the reference index, 1 FID (the location)
  TvxTokenIndicesDescriptor* storage = ft->SetIndicesDescriptor(nullptr);
  for (const std::string& name : {words->GetIndexName(), words->GetIndexName("Reverse")})
    storage->AddIndex(name, 0, nullptr, TKeyClass::Of<TvxBitArrayTokenKeyDescriptor>(), "", vxDupNone);
  return d;
}

using TStep = std::function<int32_t(TSqlTestEngine&)>;

TStep Sql(const std::string& text) {
  return [text](TSqlTestEngine& e) { return e.Exec(text); };
}

// The steps, each stopped at every point; the set-up before them is not.
const std::vector<std::string>& SetUpScript() {
  static const std::vector<std::string> script = {
      "CREATE TABLE M (ID INTEGER PRIMARY KEY, N VARCHAR(10))",
      "CREATE TABLE D (ID INTEGER, MID INTEGER REFERENCES M ON DELETE CASCADE, C CLOB)",
      "INSERT INTO M VALUES (1, 'one'), (2, 'two'), (3, 'three')",
      "INSERT INTO D VALUES (10, 1, '" + Letters(1, 3000) + "'), (11, 2, NULL), (12, 2, 'short')",
  };
  return script;
}

// The set-up: the script, then the full-text table with rows.
void SetUpDatabase(TSqlTestEngine& e) {
  for (const std::string& s : SetUpScript()) ASSERT_EQ(e.Exec(s), 0) << s << ": " << PendingErrorText();
  auto d = FulltextDictionary();
  ASSERT_EQ(e.GetDatabase()->CreateTable(false, "F", "", d.get(), 0, false), 0) << PendingErrorText();
  ASSERT_EQ(e.Exec("INSERT INTO F VALUES (1, 'red fox', 'the quick red fox'), (2, 'lazy dog', '" + Letters(2, 2000) +
                   "')"),
            0)
      << PendingErrorText();
}

std::vector<std::pair<std::string, TStep>> Steps() {
  std::string rows;
  for (int k = 1; k <= 12; ++k)
    rows += (k > 1 ? ", (" : "(") + std::to_string(k * 7 % 13) + ", '" + Letters(k, 200 * static_cast<size_t>(k)) +
            "', X'" + std::string(static_cast<size_t>(k % 3) * 700, 'C') + "')";
  return {
      {"CREATE TABLE", Sql("CREATE TABLE X (K INTEGER, V CLOB, B BLOB)")},
      {"INSERT", Sql("INSERT INTO X VALUES " + rows)},
      {"CREATE INDEX", Sql("CREATE INDEX XK ON X (K)")},
      {"ALTER TABLE ADD", Sql("ALTER TABLE X ADD W VARCHAR(8)")},
      {"UPDATE", Sql("UPDATE X SET W = 'w' WHERE K > 5")},
      {"ALTER TABLE CAST", Sql("ALTER TABLE X ALTER COLUMN K CAST AS BIGINT IGNORE")},
      {"ALTER TABLE RENAME COLUMN", Sql("ALTER TABLE X ALTER COLUMN V RENAME TO V2 IGNORE")},
      {"ALTER TABLE DROP COLUMN", Sql("ALTER TABLE X DROP COLUMN W")},
      {"rebuild index",
       [](TSqlTestEngine& e) {
         TvxAbstractTaskInfo* task = nullptr;
         const int32_t r = e.GetDatabase()->RebuildIndex("X", "", "XK", -1, task);
         return r ? r : Finish(task);
       }},
      {"pack",
       [](TSqlTestEngine& e) {
         TvxAbstractTaskInfo* task = nullptr;
         const int32_t r = e.GetDatabase()->PackTable("D", "", task);
         return r ? r : Finish(task);
       }},
      {"recover",
       [](TSqlTestEngine& e) {
         TvxAbstractTaskInfo* task = nullptr;
         const int32_t r = e.GetDatabase()->RecoverTable("X", "", task);
         return r ? r : Finish(task);
       }},
      {"INSERT with full text", Sql("INSERT INTO F VALUES (3, 'blue bird', 'a bird sings'), (4, NULL, NULL)")},
      {"UPDATE with full text", Sql("UPDATE F SET BODY = 'the dog sleeps', TITLE = 'dog' WHERE ID = 2")},
      {"ALTER TABLE RENAME", Sql("ALTER TABLE X RENAME TO Y IGNORE")},
      {"DROP TABLE with a foreign key", Sql("DROP TABLE D")},
      {"DROP TABLE referred to", Sql("DROP TABLE M")},
  };
}

const char* const kTables[] = {"M", "D", "X", "Y", "F"};

// What the tables hold: their rows in key order as text, CLOBs and BLOBs whole.
std::string Snapshot(TSqlTestEngine& e) {
  std::string s;
  for (const char* table : kTables) {
    std::vector<std::vector<std::string>> rows;
    const int32_t r = e.Query(std::string("SELECT * FROM ") + table + " ORDER BY 1, 2", rows);
    s += std::string(table) + (r ? " absent" : "") + ":\n";
    for (const auto& row : rows) {
      for (const auto& value : row) s += value + "|";
      s += "\n";
    }
  }
  return s;
}

// The catalogue against the files: the tables it lists (system tables
// left out) with what the structure check says of each ("" when sound).
std::map<std::string, std::string> CheckCatalogue(TSqlTestEngine& e) {
  std::map<std::string, std::string> tables;
  vxos::TStringList list;
  EXPECT_EQ(e.GetDatabase()->GetTableNames(list), 0) << PendingErrorText();
  for (int i = 0; i < list.Count(); ++i) {
    const std::string name = list.Get(i);
    if (name.rfind("$SQL$", 0) != 0) tables[name] = e.CheckTable(name);
  }
  return tables;
}

// What a folder holds after a stop: `acknowledged` steps answered
// success, the next one (named `failed`) was in flight. Answers whether
// the step in flight is there whole.
bool CheckRecovered(TSqlTestEngine& e, const std::vector<std::string>& after, size_t acknowledged,
                    const std::string& failed) {
  bool inFlightKept = false;
  const std::string now = Snapshot(e);
  std::map<std::string, std::string> tables = CheckCatalogue(e);
  std::string listed;
  for (const auto& [name, problem] : tables) listed += " " + name + (problem.empty() ? "" : " (" + problem + ")");
  // Acknowledged steps are there; the step that failed is there whole or not at all.
  if (now == after[acknowledged]) {
  } else if (acknowledged + 1 < after.size() && now == after[acknowledged + 1]) {
    inFlightKept = true;
  } else {
    ADD_FAILURE() << acknowledged << " steps acknowledged, stopped in " << failed << "; the tables hold\n"
                  << now << "expected\n"
                  << after[acknowledged] << "the catalogue lists" << listed;
  }
  // Listed implies opens: the workload's tables are listed exactly when
  // they open, and sound; a table made on the way (CREATE TABLE's, a
  // pack's or restructure's new table, a recovery's two tables) is listed
  // only once it is complete, whatever write or sync stopped its making.
  for (const char* table : kTables) {
    const bool opens = now.find(std::string(table) + " absent:") == std::string::npos;
    const auto it = tables.find(table);
    if (opens) {
      EXPECT_TRUE(it != tables.end() && it->second.empty())
          << table << ": " << (it == tables.end() ? "not listed" : it->second);
    } else {
      EXPECT_TRUE(it == tables.end()) << table << " is listed but does not open: " << it->second;
    }
    if (it != tables.end()) tables.erase(it);
  }
  for (const auto& [name, problem] : tables) EXPECT_EQ(problem, "") << "the table " << name << " made on the way";
  return inFlightKept;
}


// A restructure copies the table's BLOBs in its task's thread: with the
// caching BLOB handler there every ALTER TABLE of a table holding a BLOB or
// CLOB value answered 8455 (its state table was entered through the
// session's lock, which the waiting statement's thread holds).
TEST(SqlDdl, AlterTableOfEachKindKeepsTheBlobAndClobValues) {
  const std::string clob = Letters(3, 5000), blob(3000, 'B');
  struct TCase {
    const char* Alter;
    const char* Select;  // the values the rows must still hold
  } cases[] = {
      {"ALTER TABLE T ADD EXTRA VARCHAR(10)", "SELECT ID, C, B FROM T ORDER BY ID"},
      {"ALTER TABLE T DROP COLUMN Q", "SELECT ID, C, B FROM T ORDER BY ID"},
      {"ALTER TABLE T ALTER COLUMN Q CAST AS BIGINT IGNORE", "SELECT ID, C, B FROM T ORDER BY ID"},
      {"ALTER TABLE T ALTER COLUMN C RENAME TO C2 IGNORE", "SELECT ID, C2, B FROM T ORDER BY ID"},
      {"ALTER TABLE T RENAME TO T2 IGNORE", "SELECT ID, C, B FROM T2 ORDER BY ID"},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Alter);
    TTempDir dir;
    TSqlTestEngine e;
    ASSERT_EQ("", e.Start(dir.Path(), dir.Path(), false));
    ASSERT_EQ(e.Exec("CREATE TABLE T (ID INTEGER PRIMARY KEY, Q INTEGER, C CLOB, B BLOB)"), 0) << PendingErrorText();
    ASSERT_EQ(e.Exec("INSERT INTO T VALUES (1, 10, '" + clob + "', X'" + blob + "'), (2, 20, NULL, NULL), (3, 30, 'c', "
                     "X'0102')"),
              0)
        << PendingErrorText();
    std::vector<std::vector<std::string>> before, after;
    ASSERT_EQ(e.Query("SELECT ID, C, B FROM T ORDER BY ID", before), 0) << PendingErrorText();
    ASSERT_EQ(e.Exec(c.Alter), 0) << PendingErrorText();
    ASSERT_EQ(e.Query(c.Select, after), 0) << PendingErrorText();
    EXPECT_EQ(after, before);
    e.Stop();
    ASSERT_EQ("", e.Start(dir.Path(), dir.Path(), false));
    ASSERT_EQ(e.Query(c.Select, after), 0) << PendingErrorText();
    EXPECT_EQ(after, before) << "after reopening";
  }
}

// A restructure of a table with a full-text index copies the rows with
// the bulk index builder, which does not feed the full-text engine: the
// main-index token index came out empty (and the bit-array token index
// with it), so word searches found nothing after any ALTER TABLE.
TEST(SqlDdl, AlterTableKeepsTheFullTextTokens) {
  TTempDir dir;
  TSqlTestEngine e;
  ASSERT_EQ("", e.Start(dir.Path(), dir.Path(), false));
  auto d = FulltextDictionary();
  ASSERT_EQ(e.GetDatabase()->CreateTable(false, "F", "", d.get(), 0, false), 0) << PendingErrorText();
  ASSERT_EQ(e.Exec("INSERT INTO F VALUES (1, 'red fox', 'the quick red fox'), (2, 'dog', 'a lazy dog'), (3, NULL, "
                   "NULL)"),
            0);
  ASSERT_EQ(e.CheckTable("F"), "");
  const struct {
    const char* Alter;
    const char* Table;  // its name afterwards
  } alters[] = {{"ALTER TABLE F ADD NOTE VARCHAR(8)", "F"},
                {"ALTER TABLE F DROP COLUMN NOTE", "F"},
                {"ALTER TABLE F RENAME TO G IGNORE", "G"}};
  for (const auto& a : alters) {
    SCOPED_TRACE(a.Alter);
    ASSERT_EQ(e.Exec(a.Alter), 0) << PendingErrorText();
    EXPECT_EQ(e.CheckTable(a.Table), "");
    std::vector<std::vector<std::string>> rows;
    ASSERT_EQ(e.Query(std::string("SELECT ID FROM ") + a.Table + " WHERE CONTAINS(Words, 'FOX' OR 'lazy') ORDER BY ID",
                      rows),
              0)
        << PendingErrorText();
    EXPECT_EQ(rows, (std::vector<std::vector<std::string>>{{"1"}, {"2"}}));
  }
}

// A table is made under a creation name and takes its name once whole and
// on disk; a process stopped before leaves only files under that name. They
// are no table (not listed, not opened, the name stays free) and the
// folder's next opening removes them - a half-written one as well as a
// whole one whose renaming was not reached - unless another holder still
// has them (a creation running elsewhere).
TEST(SqlDdl, FilesLeftUnderACreationNameAreNoTableAndGoAtTheNextOpening) {
  namespace fs = std::filesystem;
  TTempDir dir;
  {
    TSqlTestEngine e;
    ASSERT_EQ("", e.Start(dir.Path(), dir.Path(), false));
    ASSERT_EQ(e.Exec("CREATE TABLE T (K INTEGER PRIMARY KEY, V CLOB)"), 0) << PendingErrorText();
    ASSERT_EQ(e.Exec("INSERT INTO T VALUES (1, 'one')"), 0) << PendingErrorText();
    e.Stop();
  }
  for (const auto& entry : fs::directory_iterator(dir.Path()))
    ASSERT_EQ(entry.path().filename().string().find(".~new"), std::string::npos)
        << "a creation that ended leaves nothing under its creation name";
  // What stopped creations leave: a whole table not yet renamed, one cut
  // after a block of its header, one still held.
  fs::copy_file(dir / "T.vx1", dir / "W.~new.vx1");
  fs::copy_file(dir / "T.vx1", dir / "H.~new.vx1");
  {
    std::vector<char> head(fs::file_size(dir / "T.vx1") / 2);
    std::ifstream in(dir / "T.vx1", std::ios::binary);
    in.read(head.data(), static_cast<std::streamsize>(head.size()));
    std::ofstream(dir / "C.~new.vx1", std::ios::binary).write(head.data(), static_cast<std::streamsize>(head.size()));
  }
  vxos::TFileOpenRequest req;
  req.Access = vxos::FileAccessRead | vxos::FileAccessWrite;
  req.Share = 0;
  vxos::TFileHandle held = vxos::InvalidFileHandle;
  ASSERT_EQ(vxos::FileSystem().Open(dir / "H.~new.vx1", req, held), 0);
  TSqlTestEngine e;
  ASSERT_EQ("", e.Start(dir.Path(), dir.Path(), false));
  EXPECT_FALSE(fs::exists(dir / "W.~new.vx1"));
  EXPECT_FALSE(fs::exists(dir / "C.~new.vx1"));
  EXPECT_TRUE(fs::exists(dir / "H.~new.vx1")) << "a creation another holder runs stays";
  vxos::FileSystem().Close(held);
  EXPECT_EQ(CheckCatalogue(e), (std::map<std::string, std::string>{{"T", ""}}));
  std::vector<std::vector<std::string>> rows;
  EXPECT_NE(e.Query("SELECT * FROM H", rows), 0);
  ASSERT_EQ(e.Exec("CREATE TABLE H (A INTEGER)"), 0) << PendingErrorText();
  ASSERT_EQ(e.Exec("INSERT INTO H VALUES (7)"), 0) << PendingErrorText();
  ASSERT_EQ(e.Query("SELECT * FROM H", rows), 0) << PendingErrorText();
  EXPECT_EQ(rows, (std::vector<std::vector<std::string>>{{"7"}}));
  EXPECT_EQ(CheckCatalogue(e), (std::map<std::string, std::string>{{"H", ""}, {"T", ""}}));
}

// A restructure swaps its new table in by renaming the table to its backup
// name and the new one to the table's name; a process stopped between the
// two renames leaves the table under the backup name, which the engine's
// opens give back. SQL asked whether the table exists first and found it
// gone (the table and its rows lost to every statement).
TEST(SqlDdl, ATableLeftUnderItsSwapBackupNameIsFoundAgain) {
  TTempDir dir;
  TSqlTestEngine e;
  ASSERT_EQ("", e.Start(dir.Path(), dir.Path(), false));
  ASSERT_EQ(e.Exec("CREATE TABLE X (K INTEGER, V CLOB)"), 0) << PendingErrorText();
  ASSERT_EQ(e.Exec("INSERT INTO X VALUES (1, '" + Letters(1, 900) + "'), (2, 'two')"), 0) << PendingErrorText();
  ASSERT_EQ(e.GetDatabase()->RenameTable("X", "X_Backup", ""), 0) << PendingErrorText();
  std::vector<std::vector<std::string>> rows;
  ASSERT_EQ(e.Query("SELECT K, V FROM X ORDER BY K", rows), 0) << PendingErrorText();
  EXPECT_EQ(rows, (std::vector<std::vector<std::string>>{{"1", Letters(1, 900)}, {"2", "two"}}));
  EXPECT_EQ(e.CheckTable("X"), "");
}

// The DDL workload on the fault-injecting file system, stopped at every
// sync point in turn (N = 1, 2, 3 ...) and followed by a power loss, and at
// every write followed by a process kill. VX_DDL_CRASH_STRIDE=k tries one
// point in k after the first 24 (1, every point, unless set).
TEST(SqlDdlCrash, APowerLossAtEverySyncPointAndAKillAtEveryWriteOfDdl) {
  const auto steps = Steps();
  // The reference run: what the tables hold after each step.
  std::vector<std::string> after;
  {
    TFaultFileSystem fs;
    TFaultFileSystemScope scope(fs);
    fs.AddDirectory("/db");
    fs.AddDirectory("/tmp");
    TSqlTestEngine e;
    ASSERT_EQ("", e.Start("/db/", "/tmp", true));
    SetUpDatabase(e);
    if (::testing::Test::HasFatalFailure()) return;
    after.push_back(Snapshot(e));
    for (const auto& [what, step] : steps) {
      ASSERT_EQ(step(e), 0) << what << ": " << PendingErrorText();
      after.push_back(Snapshot(e));
    }
  }
  const char* strideText = std::getenv("VX_DDL_CRASH_STRIDE");
  const int stride = strideText ? std::max(1, std::atoi(strideText)) : 1;
  struct TMode {
    const char* What;
    uint32_t Ops;
    bool PowerLoss;
  } modes[] = {{"power loss at a sync", TFaultFileSystem::OpSync, true},
               {"process kill at a write", TFaultFileSystem::OpWrite, false},
               {"process kill at a rename or delete", TFaultFileSystem::OpRename | TFaultFileSystem::OpDelete, false}};
  for (const TMode& mode : modes) {
    SCOPED_TRACE(mode.What);
    int points = 0, inFlightKept = 0;
    bool completed = false;
    for (int n = 1; !completed && n < 20000; n += n < 24 ? 1 : stride) {
      SCOPED_TRACE("stopped at call " + std::to_string(n));
      TFaultFileSystem fs;
      TFaultFileSystemScope scope(fs);
      fs.AddDirectory("/db");
      fs.AddDirectory("/tmp");
      size_t acknowledged = 0;  // steps that answered success
      std::string failed;
      {
        TSqlTestEngine e;
        ASSERT_EQ("", e.Start("/db/", "/tmp", true));
        SetUpDatabase(e);
        if (::testing::Test::HasFatalFailure()) return;
        fs.CrashAt(mode.Ops, n);
        for (const auto& [what, step] : steps) {
          if (step(e) != 0) {
            failed = what;
            break;
          }
          ++acknowledged;
        }
        e.Stop();
      }
      completed = !fs.Crashed();
      points += fs.Crashed();
      if (mode.PowerLoss)
        fs.PowerLoss();
      else
        fs.ProcessKill();
      fs.ClearErrors();
      TSqlTestEngine e;
      ASSERT_EQ("", e.Start("/db/", "/tmp", true)) << "after " << (failed.empty() ? "the last step" : failed);
      inFlightKept += CheckRecovered(e, after, acknowledged, failed);
      e.Stop();
      if (::testing::Test::HasFailure()) return;
    }
    EXPECT_TRUE(completed);
    EXPECT_GE(points, static_cast<int>(steps.size())) << "every step was cut somewhere";
    std::printf("%s: %d points cut, %d in-flight steps kept\n", mode.What, points, inFlightKept);
    ::testing::Test::RecordProperty(mode.PowerLoss ? "SyncPointsCut" : "WritePointsCut", points);
  }
}


constexpr const char* kChildFolder = "VX_DDL_CRASH_FOLDER";
constexpr const char* kChildLog = "VX_DDL_CRASH_LOG";
constexpr const char* kChildKillAt = "VX_DDL_CRASH_KILL_AT";

// The reference run on the disk: what the tables hold after the set-up and
// after each step.
std::vector<std::string> ReferenceRun() {
  std::vector<std::string> after;
  TTempDir dir;
  TSqlTestEngine e;
  EXPECT_EQ("", e.Start(dir.Path(), dir.Path(), false));
  SetUpDatabase(e);
  after.push_back(Snapshot(e));
  for (const auto& [what, step] : Steps()) {
    EXPECT_EQ(step(e), 0) << what << ": " << PendingErrorText();
    after.push_back(Snapshot(e));
  }
  return after;
}


// Run only as the child of the test below: the steps over its folder, each
// acknowledged one logged (plain writes: a killed process's writes stay),
// killed at the n-th file write, sync, resize or delete of the steps.
TEST(SqlDdlCrashChild, DISABLED_RunsStepsUntilKilled) {
  const char* folder = std::getenv(kChildFolder);
  const char* log = std::getenv(kChildLog);
  const char* killAt = std::getenv(kChildKillAt);
  if (!folder || !log || !killAt) GTEST_SKIP() << "run by SqlDdlCrash";
  TKilledChild child(std::atoi(killAt), log);
  ASSERT_TRUE(child.LogOpen());
  TSqlTestEngine e;
  ASSERT_EQ("", e.Start(folder, folder, false));
  child.Arm();
  for (const auto& [what, step] : Steps()) {
    if (step(e) != 0) break;
    ASSERT_TRUE(child.Log("A"));
  }
  e.Stop();
}

// The DDL workload in a child process killed (SIGKILL) at its n-th write,
// sync, resize or delete, for n = 1 .. 24 and then every
// VX_DDL_KILL_STRIDE-th (default 13) until a run ends unkilled; the parent
// opens the folder and checks it as above.
TEST(SqlDdlCrash, AChildKilledAtItsFileOperationsOfDdl) {
  const std::vector<std::string> after = ReferenceRun();
  if (::testing::Test::HasFailure()) return;
  const char* strideText = std::getenv("VX_DDL_KILL_STRIDE");
  const int stride = strideText ? std::max(1, std::atoi(strideText)) : 13;
  int killed = 0, inFlightKept = 0;
  bool completed = false;
  for (int n = 1; !completed && n < 20000; n += n < 24 ? 1 : stride) {
    SCOPED_TRACE("killed at call " + std::to_string(n));
    TTempDir dir, logs;
    {
      TSqlTestEngine e;
      ASSERT_EQ("", e.Start(dir.Path(), dir.Path(), false));
      SetUpDatabase(e);
      if (::testing::Test::HasFatalFailure()) return;
    }
    const std::string log = logs / "steps.log";
    int status = 0;
    const int outcome = RunChildTest("SqlDdlCrashChild.DISABLED_RunsStepsUntilKilled",
                                 {{kChildFolder, dir.Path()}, {kChildLog, log}, {kChildKillAt, std::to_string(n)}},
                                 status);
    ASSERT_GE(outcome, 0) << "the child failed: " << status;
    const bool wasKilled = outcome == 1;
    killed += wasKilled;
    size_t acknowledged = 0;
    {
      std::ifstream in(log);
      std::string line;
      while (std::getline(in, line)) acknowledged += line == "A";
    }
    completed = !wasKilled;
    if (completed) {
      EXPECT_EQ(acknowledged + 1, after.size()) << "an unkilled run acknowledges every step";
    }
    TSqlTestEngine e;
    ASSERT_EQ("", e.Start(dir.Path(), dir.Path(), false));
    inFlightKept += CheckRecovered(e, after, acknowledged, "step " + std::to_string(acknowledged + 1));
    e.Stop();
    if (::testing::Test::HasFailure()) return;
  }
  EXPECT_TRUE(completed);
  EXPECT_GE(killed, 24);
  std::printf("child killed: %d points, %d in-flight steps kept\n", killed, inFlightKept);
  ::testing::Test::RecordProperty("KilledRuns", killed);
}

}  // namespace
