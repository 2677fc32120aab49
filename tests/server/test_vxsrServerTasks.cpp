// Background tasks and the database's long operations: the status record,
// progress and cancel, restructure, pack, copy and index rebuild through the
// server database, and a restructure, a pack and an index rebuild crashed at
// every write and sync.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <thread>

#include "server_test_util.h"
#include "fault_engine_util.h"
#include "vxFaultFileSystem.h"
#include "vxllLockedFuncs.h"
#include "vxllStreams.h"
#include "vxosClock.h"
#include "vxsdRecordMapperDescriptor.h"
#include "vxsdTableMapperDescriptor.h"
#include "vxseHeaderAccess.h"
#include "vxsrBytes.h"
#include "vxsrRecordMapperEngine.h"
#include "vxsrServerTableCursor.h"
#include "vxsrServerTasks.h"

using namespace vxtest;

namespace {

// ---- the status record and the task base --------------------------------------------------------

TEST(TaskStatus, TwentySixLittleEndianBytesRoundTrip) {
  TvxTaskStatus s;
  s.StartTick = 0x01020304;
  s.LastChangeTick = 0xA0B0C0D0;
  s.Total = 100;
  s.Done = 42;
  s.SecondCount = 40;
  s.Result = -2;
  s.PercentDone = 42;
  s.Finished = true;
  uint8_t b[vxTaskStatusSize] = {};
  vxWriteTaskStatus(s, b);
  EXPECT_EQ(b[0], 0x04);
  EXPECT_EQ(b[3], 0x01);
  EXPECT_EQ(b[4], 0xD0);
  EXPECT_EQ(b[8], 100);
  EXPECT_EQ(b[20], 0xFE);
  EXPECT_EQ(b[23], 0xFF);
  EXPECT_EQ(b[24], 42);
  EXPECT_EQ(b[25], 1);
  TvxTaskStatus r;
  EXPECT_FALSE(vxReadTaskStatus(b, 25, r)) << "a short record is refused";
  EXPECT_EQ(r.Total, 0u);
  ASSERT_TRUE(vxReadTaskStatus(b, sizeof b, r));
  EXPECT_EQ(r.StartTick, s.StartTick);
  EXPECT_EQ(r.LastChangeTick, s.LastChangeTick);
  EXPECT_EQ(r.Done, 42u);
  EXPECT_EQ(r.SecondCount, 40u);
  EXPECT_EQ(r.Result, -2);
  EXPECT_TRUE(r.Finished);
  b[25] = 7;
  ASSERT_TRUE(vxReadTaskStatus(b, sizeof b, r));
  EXPECT_TRUE(r.Finished);
}

class TaskTest : public ServerFixture {};

TEST_F(TaskTest, ProgressPercentagesStayExactForLargeCountsAndCancelIsFinal) {
  struct TCase {
    uint32_t Total, Done;
    uint8_t Percent;
  } cases[] = {
      {25, 10, 40},
      {25, 25, 100},
      {3, 1, 33},
      {16777216, 16777215, 99},
      {4000000000u, 2000000000u, 50},  // done*100 would overflow 32 bits
      {4000000000u, 4000000000u, 100},
  };
  for (const TCase& c : cases) {
    auto* task = vxNewServerObject<TvxServerTaskInfo>(session_, uint8_t{3}, c.Total);
    EXPECT_FALSE(task->stiUpdateProgress(c.Done, 1, 0));
    bool finished = true;
    TvxTaskStatus s;
    EXPECT_EQ(task->GetStatus(finished, s), 0);
    EXPECT_FALSE(finished);
    EXPECT_EQ(s.PercentDone, c.Percent) << c.Total << " / " << c.Done;
    EXPECT_EQ(s.Total, c.Total);
    task->Free();
  }
  // A total of fewer than 128 leaves the scaled percentage as it was.
  auto* task = vxNewServerObject<TvxServerTaskInfo>(session_, uint8_t{3}, 100u);
  EXPECT_FALSE(task->stiUpdateProgress(50, 0, 0));
  EXPECT_EQ(task->Cancel(), 0);
  EXPECT_TRUE(task->stiUpdateProgress(60, 0, 0)) << "a cancelled task answers cancelled";
  bool finished = false;
  TvxTaskStatus s;
  task->GetStatus(finished, s);
  EXPECT_TRUE(finished);
  EXPECT_EQ(s.Result, 13062);
  EXPECT_EQ(s.Done, 50u) << "nothing changes after a cancel";
  const uint32_t tick = s.LastChangeTick;
  EXPECT_EQ(task->Cancel(), 0) << "a second cancel answers 0 and changes nothing";
  task->GetStatus(finished, s);
  EXPECT_EQ(s.LastChangeTick, tick);
  EXPECT_EQ(s.Result, 13062);
  task->Free();
}

// The work's last step that cannot be undone is entered under the task's
// padlock: a cancel before it keeps the work from taking it, one after it
// began changes nothing, so the task never reports 13062 over work that
// took effect.
TEST_F(TaskTest, ACancelEitherStopsTheLastStepOrComesTooLateForIt) {
  {
    SCOPED_TRACE("cancelled first");
    auto* task = vxNewServerObject<TvxServerTaskInfo>(session_, uint8_t{3}, 10u);
    EXPECT_EQ(task->Cancel(), 0);
    EXPECT_FALSE(task->stiEnterFinalStep()) << "the work stops before its last step";
    bool finished = false;
    TvxTaskStatus s;
    task->GetStatus(finished, s);
    EXPECT_TRUE(finished);
    EXPECT_EQ(s.Result, 13062);
    task->Free();
  }
  {
    SCOPED_TRACE("last step begun first");
    auto* task = vxNewServerObject<TvxServerTaskInfo>(session_, uint8_t{3}, 10u);
    EXPECT_FALSE(task->stiUpdateProgress(9, 9, 0));
    EXPECT_TRUE(task->stiEnterFinalStep());
    EXPECT_EQ(task->Cancel(), 0);
    bool finished = true;
    TvxTaskStatus s;
    task->GetStatus(finished, s);
    EXPECT_FALSE(finished) << "the cancel came too late and changed nothing";
    EXPECT_EQ(s.Result, 0);
    EXPECT_FALSE(task->stiCancelled());
    EXPECT_FALSE(task->stiUpdateProgress(10, 10, 0)) << "the work reports its end as it is";
    task->stiReportFinished();
    task->GetStatus(finished, s);
    EXPECT_TRUE(finished);
    EXPECT_EQ(s.Result, 0);
    EXPECT_EQ(s.Done, 10u);
    task->Free();
  }
}

// The tick of the last progress report is read from the coarse clock, which
// may lag the fine reading of the start: it never reads before the start nor
// moves back, on the system clock and on an installed source that steps.
TEST_F(TaskTest, TheLastChangeTickNeverGoesBeforeTheStartOrBack) {
  auto* task = vxNewServerObject<TvxServerTaskInfo>(session_, uint8_t{3}, 1000u);
  bool finished = false;
  TvxTaskStatus s;
  uint32_t last = 0;
  for (uint32_t done = 1; done <= 2000; ++done) {
    EXPECT_FALSE(task->stiUpdateProgress(done % 1000, 0, 0));
    task->GetStatus(finished, s);
    EXPECT_GE(static_cast<int32_t>(s.LastChangeTick - s.StartTick), 0) << done;
    if (done > 1) {
      EXPECT_GE(static_cast<int32_t>(s.LastChangeTick - last), 0) << done;
    }
    last = s.LastChangeTick;
  }
  task->Free();

  static std::atomic<uint64_t> clock{0};
  clock = 0xFFFFFF00u;  // the 32-bit view wraps on the way
  vxos::SetTickSource([] { return clock.load(); });
  task = vxNewServerObject<TvxServerTaskInfo>(session_, uint8_t{3}, 1000u);
  task->GetStatus(finished, s);
  EXPECT_EQ(s.LastChangeTick, 0xFFFFFF00u) << "the start until the first report";
  for (const uint64_t at : {0xFFFFFF00ull, 0xFFFFFFF0ull, 0x100000010ull, 0x100000300ull}) {
    clock = at;
    EXPECT_FALSE(task->stiUpdateProgress(1, 0, 0));
    task->GetStatus(finished, s);
    EXPECT_EQ(s.LastChangeTick, static_cast<uint32_t>(at));
  }
  vxos::SetTickSource(nullptr);
  task->Free();
}

// ---- the long operations ---------------------------------------------------------------------------

constexpr int kID = 0, kK = 1, kName = 2;

std::unique_ptr<TvxDataDictionary> OldDictionary() {
  auto d = std::make_unique<TvxDataDictionary>();
  TvxFieldsDescriptor& f = *d->GetFieldsDescriptor();
  f.AddField("ID", "", vxtAutoInc, 0, 0, false);
  f.AddField("K", "", vxtInt32, 0, 0, false);
  f.AddField("Name", "", vxtNullString, 20, 0, false);
  d->AddAutoIncDescriptor();
  TvxMainIndicesDescriptor* ix = d->GetIndicesDescriptor();
  static_cast<TvxCompKeyDescriptor*>(ix->AddIndex("ByID", 0, nullptr, nullptr, "", vxDupNone)->GetKeyDescriptor())
      ->AddKeyField(kID);
  static_cast<TvxCompKeyDescriptor*>(ix->AddIndex("ByK", 0, nullptr, nullptr, "", vxDupAllowed)->GetKeyDescriptor())
      ->AddKeyField(kK);
  return d;
}

// K becomes a ShortString(3); a new column Extra with the default 7; the
// auto-increment column ID is carried over.
std::unique_ptr<TvxDataDictionary> NewDictionary() {
  auto d = std::make_unique<TvxDataDictionary>();
  TvxFieldsDescriptor& f = *d->GetFieldsDescriptor();
  f.AddField("ID", "", vxtAutoInc, 0, 0, false);
  f.AddField("K", "", vxtShortString, 3, 0, false);
  f.AddField("Name", "", vxtNullString, 20, 0, false);
  f.AddField("Extra", "", vxtInt32, 0, 0, false);
  auto* extra = static_cast<TvxConstDefaultValueDescriptor*>(
      f.GetField(3)->AddDefaultValue(TvxBaseDefaultValueDescriptor::TClass::Of<TvxConstDefaultValueDescriptor>()));
  extra->SetApplyAt(vxApplyAtServer | vxApplyAtClient);
  extra->cdvSetAsVariant(TvxVariant(int32_t{7}));
  d->AddAutoIncDescriptor();
  TvxMainIndicesDescriptor* ix = d->GetIndicesDescriptor();
  static_cast<TvxCompKeyDescriptor*>(ix->AddIndex("ByID", 0, nullptr, nullptr, "", vxDupNone)->GetKeyDescriptor())
      ->AddKeyField(kID);
  return d;
}

// Polls the task until it is finished and frees it; answers the last status.
TvxTaskStatus Finish(TvxAbstractTaskInfo* task, std::vector<TvxTaskStatus>* seen = nullptr) {
  TvxTaskStatus s;
  bool finished = false;
  vxtest::WaitUntil([&] {
    EXPECT_EQ(task->GetStatus(finished, s), 0);
    if (seen) seen->push_back(s);
    return finished;
  });
  EXPECT_TRUE(finished);
  task->Free();  // waits for the work
  return s;
}

// A record mapper that holds the copy once, before the record `PauseAt`,
// until the test lets it go on: the test reads the status while the work is
// certainly part-way, however the machine schedules the two threads.
struct TCopyGate {
  std::mutex Lock;
  std::condition_variable Changed;
  uint32_t PauseAt = 0;
  uint32_t Mapped = 0;
  bool Paused = false;
  bool Released = false;
};
TCopyGate* gCopyGate = nullptr;

class TGatedRecordMapperDescriptor : public TvxRecordMapperDescriptor {
  VX_CLASS_INFO(TGatedRecordMapperDescriptor, TvxRecordMapperDescriptor)
};

class TGatedRecordMapperEngine : public TvxRecordMapperEngine {
  VX_CLASS_INFO(TGatedRecordMapperEngine, TvxRecordMapperEngine)
 public:
  using TvxRecordMapperEngine::TvxRecordMapperEngine;
  int32_t MapRecord(const void* source, void* target) override {
    if (TCopyGate* g = gCopyGate; g && ++g->Mapped == g->PauseAt) {
      std::unique_lock<std::mutex> l(g->Lock);
      g->Paused = true;
      g->Changed.notify_all();
      // Bounded, so that a failed test cannot leave the work stuck.
      g->Changed.wait_for(l, std::chrono::seconds(60), [g] { return g->Released; });
    }
    return TvxRecordMapperEngine::MapRecord(source, target);
  }
};

// Registers the gated classes for one test (after the engine's start-up,
// before its shut-down) and lets the copy go on however the test ends.
class TCopyGateScope {
 public:
  explicit TCopyGateScope(uint32_t pauseAt) {
    gate_.PauseAt = pauseAt;
    gCopyGate = &gate_;
    TvxBaseRegisterableDescriptor::RegisterDescriptor<TGatedRecordMapperDescriptor>();
    TvxBaseRegisterableEngine::RegisterEngine<TGatedRecordMapperEngine>(
        [](TvxBaseRecordMapperDescriptor* d, TvxAbstractCursor* t, TvxAbstractCursor* s) -> TvxBaseRecordMapperEngine* {
          return new TGatedRecordMapperEngine(d, t, s);
        });
  }
  ~TCopyGateScope() {
    Release();
    TvxBaseRegisterableEngine::UnregisterEngine<TGatedRecordMapperEngine>();
    TvxBaseRegisterableDescriptor::UnregisterDescriptor<TGatedRecordMapperDescriptor>();
    gCopyGate = nullptr;
  }
  TCopyGateScope(const TCopyGateScope&) = delete;
  TCopyGateScope& operator=(const TCopyGateScope&) = delete;
  // True once the copy waits at the gate (at most 60 s).
  bool WaitUntilPaused() {
    std::unique_lock<std::mutex> l(gate_.Lock);
    return gate_.Changed.wait_for(l, std::chrono::seconds(60), [this] { return gate_.Paused; });
  }
  void Release() {
    std::lock_guard<std::mutex> l(gate_.Lock);
    gate_.Released = true;
    gate_.Changed.notify_all();
  }

 private:
  TCopyGate gate_;
};

class LongOperationTest : public ServerFixture {
 protected:
  void SetUp() override {
    ServerFixture::SetUp();
    Folder();
  }
  // A table "T" of `rows` rows: K = 100 * i, Name "row<i>".
  void MakeTable(int rows, TvxServerDatabase* db = nullptr, const std::string& name = "T") {
    db = db ? db : database_;
    auto d = OldDictionary();
    ASSERT_EQ(db->CreateTable(false, name, "", d.get(), 0, false), 0) << PendingText();
    TvxAbstractCursor* c = nullptr;
    ASSERT_EQ(db->OpenTable(c, name, "", TvxServerOpenMode::ReadWrite, TvxServerShareMode::Shared, vxtest::kFarTimeout,
                            false),
              0)
        << PendingText();
    TvxFieldsDescriptor* f = c->GetTableDescriptor()->GetFieldsDescriptor();
    std::vector<uint8_t> r(static_cast<size_t>(f->GetRecordLength()));
    ASSERT_EQ(db->GetTransContext()->StartTransaction(false, false), 0);
    for (int i = 0; i < rows; ++i) {
      f->InitRecord(r.data());
      f->SetRecordFieldAsVariant(r.data(), kK, TvxVariant(int32_t{100 * i}));
      f->SetRecordFieldAsVariant(r.data(), kName, TvxVariant::AnsiString("row" + std::to_string(i)));
      ASSERT_EQ(c->RecordInsert(0, r.data()), 0) << PendingText();
    }
    ASSERT_EQ(db->GetTransContext()->Commit(), 0) << PendingText();
    c->Free();
  }
  // The rows of a table by field name, in the order of `index` (-1: physical).
  std::vector<std::map<std::string, std::string>> Rows(const std::string& name, int index = -1,
                                                       TvxServerDatabase* db = nullptr) {
    db = db ? db : database_;
    std::vector<std::map<std::string, std::string>> rows;
    TvxAbstractCursor* c = nullptr;
    EXPECT_EQ(
        db->OpenTable(c, name, "", TvxServerOpenMode::ReadOnly, TvxServerShareMode::Shared, vxtest::kFarTimeout, false),
        0)
        << PendingText();
    if (!c) return rows;
    TvxFieldsDescriptor* f = c->GetTableDescriptor()->GetFieldsDescriptor();
    EXPECT_EQ(c->SwitchToIndex("", index, false), 0);
    c->SetToBegin();
    std::vector<uint8_t> r(static_cast<size_t>(f->GetRecordLength()));
    int32_t code = 0;
    while ((code = c->RecordGetNext(0, r.data())) == 0) {
      std::map<std::string, std::string> row;
      for (int i = 0; i < f->Count(); ++i) {
        TvxVariant v;
        f->GetFieldAsVariant(r.data(), i, v);
        row[f->GetField(i)->GetName()] = v.IsNull() ? "<null>" : v.AsString();
      }
      rows.push_back(row);
    }
    EXPECT_EQ(code, 8706) << PendingText();
    c->Free();
    return rows;
  }
  std::vector<std::string> TableNames(TvxServerDatabase* db = nullptr) {
    vxos::TStringList list;
    EXPECT_EQ((db ? db : database_)->GetTableNames(list), 0);
    std::vector<std::string> names;
    for (int i = 0; i < list.Count(); ++i) names.push_back(list.Get(i));
    return names;
  }
  std::unique_ptr<TvxTableMapperDescriptor> Mapper(TvxDataDictionary* from, TvxDataDictionary* to,
                                                   TvxDataLossAction action) {
    auto m = std::make_unique<TvxTableMapperDescriptor>();
    m->MapAllTablesAndFieldsByName(from, to, action);
    return m;
  }
};

TEST_F(LongOperationTest, RestructureConvertsEveryRowUnderBestFitAndFailsWholeUnderTheCheckingAction) {
  MakeTable(25);
  auto oldD = OldDictionary();
  auto newD = NewDictionary();
  const auto before = Rows("T");
  {
    // K = 2400 does not fit three characters: the checking action refuses
    // the record, the new table goes and the source stays as it was.
    auto mapper = Mapper(oldD.get(), newD.get(), dlaFail);
    TvxAbstractTaskInfo* task = nullptr;
    ASSERT_EQ(database_->RestructureTable("T", "", newD.get(), mapper.get(), task), 0) << PendingText();
    const TvxTaskStatus s = Finish(task);
    EXPECT_EQ(s.Result, 10002);
    EXPECT_TRUE(s.Finished);
    EXPECT_EQ(Rows("T"), before);
    EXPECT_EQ(TableNames(), std::vector<std::string>{"T"});
  }
  auto mapper = Mapper(oldD.get(), newD.get(), dlaBestFit);
  TvxAbstractTaskInfo* task = nullptr;
  ASSERT_EQ(database_->RestructureTable("T", "", newD.get(), mapper.get(), task), 0) << PendingText();
  std::vector<TvxTaskStatus> seen;
  const TvxTaskStatus s = Finish(task, &seen);
  EXPECT_EQ(s.Result, 0) << PendingText();
  EXPECT_EQ(s.Total, 25u);
  EXPECT_EQ(s.Done, 25u);
  EXPECT_EQ(s.SecondCount, 25u);
  EXPECT_EQ(s.PercentDone, 100);
  EXPECT_EQ(TableNames(), std::vector<std::string>{"T"}) << "no _REST or _Backup table is left";
  const auto after = Rows("T");
  ASSERT_EQ(after.size(), 25u);
  for (size_t i = 0; i < after.size(); ++i) {
    EXPECT_EQ(after[i].at("ID"), before[i].at("ID"));
    EXPECT_EQ(after[i].at("Name"), before[i].at("Name"));
    EXPECT_EQ(after[i].at("Extra"), "7") << "the new column takes its default";
  }
  EXPECT_EQ(after[1].at("K"), "100");
  EXPECT_EQ(after[24].at("K"), "240") << "best fit cuts to three characters";
  uint32_t next = 0;
  EXPECT_EQ(database_->GetAutoIncValue("T", "", next), 0);
  EXPECT_EQ(next, 25u) << "the counter follows the largest value carried over";
}

TEST_F(LongOperationTest, ACancelOrAFreeInTheMiddleLeavesTheOldTableIntact) {
  MakeTable(30000);
  auto oldD = OldDictionary();
  auto newD = NewDictionary();
  auto mapper = Mapper(oldD.get(), newD.get(), dlaBestFit);
  for (bool freeAtOnce : {false, true}) {
    SCOPED_TRACE(freeAtOnce ? "freed while running" : "cancelled");
    TvxAbstractTaskInfo* task = nullptr;
    ASSERT_EQ(database_->RestructureTable("T", "", newD.get(), mapper.get(), task), 0) << PendingText();
    bool cancelled = true;
    if (!freeAtOnce) {
      EXPECT_EQ(task->Cancel(), 0);
      bool finished = false;
      TvxTaskStatus s;
      task->GetStatus(finished, s);
      // On a busy machine the work may have reached its last step before the
      // cancel came (or ended): then the cancel changes nothing, the work
      // finishes by itself and the new table is whole.
      for (int i = 0; i < 60000 && !finished; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
        task->GetStatus(finished, s);
      }
      ASSERT_TRUE(finished);
      if (s.Result != 13062) {
        EXPECT_EQ(s.Result, 0);
        cancelled = false;
      }
    }
    task->Free();  // returns only once the work has stopped
    EXPECT_EQ(TableNames(), std::vector<std::string>{"T"});
    const auto rows = Rows("T");
    ASSERT_EQ(rows.size(), 30000u);
    if (freeAtOnce) cancelled = rows[0].count("Extra") == 0;  // freed: either table, whole
    if (cancelled) {
      EXPECT_EQ(rows[29999].at("K"), "2999900");
      for (const auto& row : rows) EXPECT_EQ(row.count("Extra"), 0u);
    } else {
      EXPECT_EQ(rows[29999].at("K"), "299");
      for (const auto& row : rows) EXPECT_EQ(row.at("Extra"), "7");
    }
    if (!cancelled) {  // the next round starts from the old table again
      ASSERT_EQ(database_->DeleteTable("T", ""), 0) << PendingText();
      MakeTable(30000);
    }
  }
}

TEST_F(LongOperationTest, ACancelAfterTheWorkEndedLeavesItsResult) {
  MakeTable(25);
  auto oldD = OldDictionary();
  auto newD = NewDictionary();
  auto mapper = Mapper(oldD.get(), newD.get(), dlaBestFit);
  TvxAbstractTaskInfo* task = nullptr;
  ASSERT_EQ(database_->RestructureTable("T", "", newD.get(), mapper.get(), task), 0) << PendingText();
  bool finished = false;
  TvxTaskStatus s;
  vxtest::WaitUntil([&] { return task->GetStatus(finished, s) != 0 || finished; });
  ASSERT_EQ(task->GetStatus(finished, s), 0);
  ASSERT_TRUE(finished);
  ASSERT_EQ(s.Result, 0);
  EXPECT_EQ(task->Cancel(), 0);
  task->GetStatus(finished, s);
  EXPECT_TRUE(finished);
  EXPECT_EQ(s.Result, 0) << "a finished restructure is not reported as aborted";
  EXPECT_EQ(s.Done, 25u);
  task->Free();
  const auto rows = Rows("T");
  ASSERT_EQ(rows.size(), 25u);
  EXPECT_EQ(rows[24].at("Extra"), "7");
}

TEST_F(LongOperationTest, AHundredThousandRowsAreRestructuredWithProgressPolledWhileItRuns) {
  constexpr uint32_t kRows = 100000;
  MakeTable(kRows);
  auto oldD = OldDictionary();
  auto newD = NewDictionary();
  const auto before = Rows("T");
  {
    auto mapper = Mapper(oldD.get(), newD.get(), dlaFail);
    TvxAbstractTaskInfo* task = nullptr;
    ASSERT_EQ(database_->RestructureTable("T", "", newD.get(), mapper.get(), task), 0) << PendingText();
    EXPECT_EQ(Finish(task).Result, 10002);
    uint32_t count = 0;
    TvxAbstractCursor* c = nullptr;
    ASSERT_EQ(database_->OpenTable(c, "T", "", TvxServerOpenMode::ReadOnly, TvxServerShareMode::Shared,
                                   vxtest::kFarTimeout, false),
              0);
    EXPECT_EQ(c->GetRecordCountEx(0, count), 0);
    EXPECT_EQ(count, kRows);
    EXPECT_EQ(c->GetTableDescriptor()->GetFieldsDescriptor()->GetField(kK)->GetFieldType(), vxtInt32);
    c->Free();
  }
  // The copy stops half-way until the status has been read there.
  TCopyGateScope gate(kRows / 2);
  auto mapper = std::make_unique<TvxTableMapperDescriptor>();
  static_cast<TvxRecordMapperDescriptor*>(mapper->SetRecordMapper(TGatedRecordMapperDescriptor::ClassInfo().Name))
      ->MatchFieldsByName(oldD->GetFieldsDescriptor(), newD->GetFieldsDescriptor(), dlaBestFit);
  TvxAbstractTaskInfo* task = nullptr;
  ASSERT_EQ(database_->RestructureTable("T", "", newD.get(), mapper.get(), task), 0) << PendingText();
  std::vector<TvxTaskStatus> seen;
  ASSERT_TRUE(gate.WaitUntilPaused()) << "the copy reached the middle";
  {
    bool finished = true;
    TvxTaskStatus t;
    EXPECT_EQ(task->GetStatus(finished, t), 0);
    EXPECT_FALSE(finished);
    seen.push_back(t);
  }
  gate.Release();
  const TvxTaskStatus s = Finish(task, &seen);
  EXPECT_EQ(s.Result, 0);
  EXPECT_EQ(s.Total, kRows);
  uint32_t last = 0;
  int midway = 0;
  for (const TvxTaskStatus& t : seen) {
    EXPECT_GE(t.Done, last) << "progress never goes back";
    EXPECT_TRUE(t.Done % 10 == 0 || t.Done == kRows);
    if (!t.Finished && t.Done > 0 && t.Done < kRows) ++midway;
    last = t.Done;
  }
  EXPECT_EQ(last, kRows);
  EXPECT_GT(midway, 0) << "the status was seen part-way";
  const auto rows = Rows("T");
  ASSERT_EQ(rows.size(), kRows);
  EXPECT_EQ(rows[5].at("K"), "500");
  EXPECT_EQ(rows[99999].at("K"), "999");
  EXPECT_EQ(rows[77777].at("Extra"), "7");
  // Every row as the model makes it from the old one: K cut to three
  // characters, Extra its default. (The source, read once as it was
  // passed, gave its memory back run by run.)
  for (size_t i = 0; i < kRows; ++i) {
    std::map<std::string, std::string> expected = before[i];
    expected["K"] = expected.at("K").substr(0, 3);
    expected["Extra"] = "7";
    ASSERT_EQ(rows[i], expected) << i;
  }
}

TEST_F(LongOperationTest, RestructureAndRecoveryAreRefusedWhileASnapshotLives) {
  MakeTable(5);
  TvxServerBaseTable* table = nullptr;
  ASSERT_EQ(database_->sdbGetRootTable("T", "", 0, table), 0);
  int32_t* snapshots = table->GetRoot()->GetSnapshotCounter();
  vxLockedAdd(snapshots, 1);  // as a snapshot transaction on the table does
  auto oldD = OldDictionary();
  auto newD = NewDictionary();
  auto mapper = Mapper(oldD.get(), newD.get(), dlaBestFit);
  TvxAbstractTaskInfo* task = nullptr;
  EXPECT_EQ(database_->RestructureTable("T", "", newD.get(), mapper.get(), task), 10031);
  EXPECT_EQ(database_->RecoverTable("T", "", task), 10031);
  EXPECT_EQ(task, nullptr);
  EXPECT_EQ(TableNames(), std::vector<std::string>{"T"}) << "no temporary table was made";
  vxLockedAdd(snapshots, -1);
  ASSERT_EQ(database_->RestructureTable("T", "", newD.get(), mapper.get(), task), 0) << PendingText();
  EXPECT_EQ(Finish(task).Result, 0);
}

TEST_F(LongOperationTest, PackShrinksATableWithManyDeletesAndLeavesNoTemporaryTable) {
  MakeTable(3000);
  {
    // A table of the backup's name exists: the pack takes the next name.
    auto d = OldDictionary();
    ASSERT_EQ(database_->CreateTable(false, "T_Backup", "", d.get(), 0, false), 0);
  }
  {
    TvxAbstractCursor* c = nullptr;
    ASSERT_EQ(database_->OpenTable(c, "T", "", TvxServerOpenMode::ReadWrite, TvxServerShareMode::Shared,
                                   vxtest::kFarTimeout, false),
              0);
    TvxFieldsDescriptor* f = c->GetTableDescriptor()->GetFieldsDescriptor();
    std::vector<uint8_t> r(static_cast<size_t>(f->GetRecordLength()));
    c->SetToBegin();
    int i = 0;
    ASSERT_EQ(database_->GetTransContext()->StartTransaction(false, false), 0);
    while (c->RecordGetNext(0, r.data()) == 0) {
      if (i++ % 4 != 0) {
        ASSERT_EQ(c->RecordDelete(nullptr), 0);
      }
    }
    ASSERT_EQ(database_->GetTransContext()->Commit(), 0);
    c->Free();
  }
  const auto before = Rows("T");
  ASSERT_EQ(before.size(), 750u);
  folder_->sfCloseInactiveTables();
  const size_t sizeBefore = ReadAll(tmp_ / "T.vx1").size();
  TvxAbstractTaskInfo* task = nullptr;
  ASSERT_EQ(database_->PackTable("T", "", task), 0) << PendingText();
  const TvxTaskStatus s = Finish(task);
  EXPECT_EQ(s.Result, 0) << PendingText();
  EXPECT_EQ(s.SecondCount, 750u);
  EXPECT_EQ(Rows("T"), before);
  EXPECT_EQ(Rows("T", 1).size(), 750u) << "the indices are built";
  EXPECT_EQ(TableNames(), (std::vector<std::string>{"T", "T_Backup"}));
  folder_->sfCloseInactiveTables();
  const size_t sizeAfter = ReadAll(tmp_ / "T.vx1").size();
  EXPECT_LT(sizeAfter * 2, sizeBefore) << sizeBefore << " -> " << sizeAfter;
}

// The copy of a pack and of a restructure fills an index that leaves out
// records with a null key field with the other records only, in its order,
// as inserting them one by one does; the other indices hold every record.
TEST_F(LongOperationTest, ACopyLeavesTheRecordsAnIndexFiltersOutOfThatIndexAndNoOther) {
  auto dictionary = [] {
    auto d = OldDictionary();
    static_cast<TvxCompKeyDescriptor*>(
        d->GetIndicesDescriptor()->AddIndex("ByName", 0, nullptr, nullptr, "", vxDupAllowed)->GetKeyDescriptor())
        ->AddKeyField(kName)
        ->SetNullBehaviour(nbFilterNull);
    return d;
  };
  auto d = dictionary();
  ASSERT_EQ(database_->CreateTable(false, "T", "", d.get(), 0, false), 0) << PendingText();
  {
    TvxAbstractCursor* c = nullptr;
    ASSERT_EQ(database_->OpenTable(c, "T", "", TvxServerOpenMode::ReadWrite, TvxServerShareMode::Shared,
                                   vxtest::kFarTimeout, false),
              0);
    TvxFieldsDescriptor* f = c->GetTableDescriptor()->GetFieldsDescriptor();
    std::vector<uint8_t> r(static_cast<size_t>(f->GetRecordLength()));
    ASSERT_EQ(database_->GetTransContext()->StartTransaction(false, false), 0);
    for (int i = 0; i < 600; ++i) {
      f->InitRecord(r.data());
      f->SetRecordFieldAsVariant(r.data(), kK, TvxVariant(int32_t{i % 7}));
      if (i % 3 != 0)  // every third name null: left out of ByName
        f->SetRecordFieldAsVariant(r.data(), kName, TvxVariant::AnsiString("n" + std::to_string(i * 7919 % 600)));
      ASSERT_EQ(c->RecordInsert(0, r.data()), 0) << PendingText();
    }
    ASSERT_EQ(database_->GetTransContext()->Commit(), 0);
    c->Free();
  }
  constexpr int kByK = 2, kByName = 3;
  const auto all = Rows("T"), byK = Rows("T", kByK), byName = Rows("T", kByName);
  ASSERT_EQ(all.size(), 600u);
  ASSERT_EQ(byName.size(), 400u);
  for (const char* operation : {"pack", "restructure"}) {
    SCOPED_TRACE(operation);
    TvxAbstractTaskInfo* task = nullptr;
    if (std::string(operation) == "pack") {
      ASSERT_EQ(database_->PackTable("T", "", task), 0) << PendingText();
    } else {
      auto from = dictionary(), to = dictionary();
      const auto mapper = Mapper(from.get(), to.get(), dlaFail);
      ASSERT_EQ(database_->RestructureTable("T", "", to.get(), mapper.get(), task), 0) << PendingText();
    }
    EXPECT_EQ(Finish(task).Result, 0) << PendingText();
    EXPECT_EQ(Rows("T"), all);
    EXPECT_EQ(Rows("T", kByK), byK);
    EXPECT_EQ(Rows("T", kByName), byName);
  }
}

TEST_F(LongOperationTest, CopyMakesTheTableInAnotherFolderAndRefusesTheSameFolder) {
  MakeTable(40);
  TTempDir other;
  TvxAbstractDatabase* db = nullptr;
  ASSERT_EQ(session_->DatabaseOpen(db, "Path", other.Path(), nullptr, TvxServerOpenMode::ReadWrite,
                                   TvxServerShareMode::Shared, vxtest::kFarTimeout),
            0);
  auto* target = static_cast<TvxServerDatabase*>(db);
  TvxAbstractTaskInfo* task = nullptr;
  EXPECT_EQ(database_->CopyTable("T", "", database_, task), 15489);
  EXPECT_EQ(database_->CopyTable("T", "", nullptr, task), 9986);
  EXPECT_EQ(task, nullptr);
  ASSERT_EQ(database_->CopyTable("T", "", target, task), 0) << PendingText();
  EXPECT_EQ(Finish(task).Result, 0);
  EXPECT_EQ(Rows("T", -1, target), Rows("T"));
  EXPECT_EQ(Rows("T", 1, target).size(), 40u);
  // The name is taken now.
  ASSERT_EQ(database_->CopyTable("T", "", target, task), 13060);
  target->Free();
}

TEST_F(LongOperationTest, RebuildMakesADamagedIndexWholeAgain) {
  MakeTable(2000);
  folder_->sfCloseInactiveTables();
  // Every index node of the file is overwritten after its signature and
  // number, as a disk fault would leave it.
  std::vector<uint8_t> file = ReadAll(tmp_ / "T.vx1");
  const size_t block = 4096;
  int damaged = 0;
  for (size_t at = block; at + block <= file.size(); at += block)
    if (std::memcmp(&file[at], "VXIH", 4) == 0 && (file[at + 36] == 1 || file[at + 36] == 2)) {
      std::memset(&file[at + 40], 0xA5, block - 40 - 64);
      ++damaged;
    }
  ASSERT_GT(damaged, 2);
  WriteAll(tmp_ / "T.vx1", file);
  const auto rows = Rows("T");
  ASSERT_EQ(rows.size(), 2000u);
  // Every index of the table, by number (the indices descriptor's own
  // first, then ByID and ByK), then once more by name.
  int indexCount = 0;
  for (int number = 0;; ++number) {
    SCOPED_TRACE(number);
    TvxAbstractTaskInfo* task = nullptr;
    const int32_t r = database_->RebuildIndex("T", "", "", number, task);
    if (r == 9997) break;
    ASSERT_EQ(r, 0) << PendingText();
    const TvxTaskStatus s = Finish(task);
    EXPECT_EQ(s.Result, 0) << PendingText();
    EXPECT_EQ(s.Done, 2000u);
    EXPECT_EQ(s.SecondCount, 2000u);
    ++indexCount;
  }
  EXPECT_GE(indexCount, 2);
  {
    TvxAbstractTaskInfo* task = nullptr;
    ASSERT_EQ(database_->RebuildIndex("T", "", "ByK", -1, task), 0) << PendingText();
    EXPECT_EQ(Finish(task).Result, 0);
  }
  for (int number = 0; number < indexCount; ++number) {
    const auto walked = Rows("T", number);
    ASSERT_EQ(walked.size(), 2000u) << number;
    for (size_t i = 0; i < walked.size(); ++i) EXPECT_EQ(walked[i].at("K"), std::to_string(100 * i)) << number;
  }
  TvxAbstractTaskInfo* task = nullptr;
  EXPECT_EQ(database_->RebuildIndex("T", "", "Nope", -1, task), 9997);
  EXPECT_EQ(database_->RebuildIndex("T", "", "", 7, task), 9997);
  EXPECT_EQ(task, nullptr);
}

// A rebuild holds its table alone and reads it once: the blocks give their
// images back as the old nodes' walk and the records' scan pass them
// (buffer manager 16a). In a table filled by inserts the index nodes lie
// between the record blocks, so the walk's read-ahead reads the records
// too; the cache keeps about one read-ahead run of them, not the table,
// and the rebuilt index walks every row in key order. A scan of a shared
// cursor afterwards keeps what it reads, as before.
TEST_F(LongOperationTest, ARebuildReadsTheRecordsOnceAndKeepsAboutOneRunOfThem) {
  const int64_t settle = TvxBufferManager::ParkSettleTime();
  TvxBufferManager::SetParkSettleTime(0);  // the table parks with its blocks as soon as a writer closes it
  struct TRestore {
    int64_t Settle;
    ~TRestore() { TvxBufferManager::SetParkSettleTime(Settle); }
  } restore{settle};
  constexpr int kRows = 40000;
  MakeTable(kRows);
  TvxBufferManager* bm = engine_->GetBufferManager();
  ASSERT_EQ(folder_->sfCloseInactiveTables(), 0);
  bm->bmDropParkedFiles("");  // every block is read from the file again
  {
    TvxAbstractTaskInfo* task = nullptr;
    ASSERT_EQ(database_->RebuildIndex("T", "", "ByK", -1, task), 0) << PendingText();
    const TvxTaskStatus s = Finish(task);
    ASSERT_EQ(s.Result, 0) << PendingText();
    EXPECT_EQ(s.Done, static_cast<uint32_t>(kRows));
  }
  // The record blocks of the table's file that hold an image now.
  const auto recordImages = [&] {
    TvxServerBaseTable* table = nullptr;
    EXPECT_EQ(database_->sdbGetRootTable("T", "", 0, table), 0) << PendingText();
    if (!table) return -1;
    TvxBaseFile* f = table->GetRoot()->GetFile(0);
    int n = 0;
    for (uint32_t b = 1; b < f->GetCommittedUsedBlocks(); ++b)
      if (TvxReadOnlyBlock* r = bm->bmFindBlock(f, b);
          r && r->GetCacheBlock() && r->GetCacheBlock()->GetState() == TvxTier::Mapped &&
          std::memcmp(r->GetCacheBlock()->Image(), "VXDH", 4) == 0)
        ++n;
    return n;
  };
  const int afterRebuild = recordImages();
  EXPECT_LE(afterRebuild, 64 + 8) << "about one run of 256 KB";
  const auto byK = Rows("T", 2);
  ASSERT_EQ(byK.size(), static_cast<size_t>(kRows));
  for (size_t i = 0; i < byK.size(); ++i) ASSERT_EQ(byK[i].at("K"), std::to_string(100 * i)) << i;
  (void)Rows("T");  // a scan in record order
  EXPECT_GT(recordImages(), 4 * std::max(afterRebuild, 64)) << "a shared scan keeps the record blocks' images";
  bm->bmCheckInvariants();
}

TEST_F(LongOperationTest, ARebuildThatMeetsADuplicateLeavesTheIndexAsItWas) {
  MakeTable(50);
  // The unique ID index is rebuilt after a second row with ID 1 was put
  // into the records behind its back.
  TvxServerBaseTable* table = nullptr;
  ASSERT_EQ(database_->sdbGetRootTable("T", "", 0, table), 0);
  {
    auto* t = new TvxServerTransaction(engine_->GetBufferManager(), nullptr, false, true, false);
    t->tsUseFolder(folder_);
    TvxFieldsDescriptor* f = table->GetFieldsDescriptor();
    std::vector<uint8_t> r(static_cast<size_t>(f->GetRecordLength()));
    f->InitRecord(r.data());
    f->SetRecordFieldAsVariant(r.data(), kID, TvxVariant(int32_t{1}));
    f->SetRecordFieldAsVariant(r.data(), kK, TvxVariant(int32_t{-1}));
    uint64_t ref = 0;
    table->GetRecordEngine()->RecordInsert(t, ref, r.data());
    t->Commit();
  }
  const auto byID = Rows("T", 0);
  ASSERT_EQ(byID.size(), 50u);
  TvxAbstractTaskInfo* task = nullptr;
  ASSERT_EQ(database_->RebuildIndex("T", "", "ByID", -1, task), 0) << PendingText();
  EXPECT_EQ(Finish(task).Result, 9729);
  EXPECT_EQ(Rows("T", 0), byID) << "the failed rebuild was rolled back whole";
}

TEST_F(LongOperationTest, RestructureCarriesBlobsAndTurnsAMemoIntoText) {
  // Docs: ID, Memo (memo BLOB), Data (BLOB); afterwards Memo is a
  // NullString(10) and Data is still a BLOB.
  auto make = [](bool after) {
    auto d = std::make_unique<TvxDataDictionary>();
    TvxFieldsDescriptor* f = d->GetFieldsDescriptor();
    f->AddField("ID", "", vxtInt32, 0, 0, false);
    if (after)
      f->AddField("Memo", "", vxtNullString, 10, 0, false);
    else
      f->AddField("Memo", "", vxtBlobMemo, 0, 0, false);
    f->AddField("Data", "", vxtBlob, 0, 0, false);
    d->AddBlobDescriptor();
    return d;
  };
  auto before = make(false);
  ASSERT_EQ(database_->CreateTable(false, "Docs", "", before.get(), 0, false), 0) << PendingText();
  auto text = [](int i) { return "memo number " + std::to_string(i); };
  auto data = [](int i) { return std::string(static_cast<size_t>(1000 + i), static_cast<char>('A' + i)); };
  {
    TvxAbstractCursor* c = nullptr;
    ASSERT_EQ(database_->OpenTable(c, "Docs", "", TvxServerOpenMode::ReadWrite, TvxServerShareMode::Shared,
                                   vxtest::kFarTimeout, false),
              0);
    TvxFieldsDescriptor* f = c->GetTableDescriptor()->GetFieldsDescriptor();
    std::vector<uint8_t> r(static_cast<size_t>(f->GetRecordLength()));
    for (int i = 0; i < 12; ++i) {
      f->InitRecord(r.data());
      f->SetRecordFieldAsVariant(r.data(), 0, TvxVariant(int32_t{i}));
      for (int field : {1, 2}) {
        const std::string bytes = field == 1 ? text(i) : data(i);
        uint64_t blob = 0;
        ASSERT_EQ(c->BlobCreate(field, blob), 0);
        ASSERT_EQ(c->BlobWrite(field, 0, blob, static_cast<uint32_t>(bytes.size()), bytes.data()), 0);
        f->SetRecordField(field, r.data(), &blob);
      }
      ASSERT_EQ(c->RecordInsert(0, r.data()), 0) << PendingText();
    }
    c->Free();
  }
  auto after = make(true);
  auto mapper = Mapper(before.get(), after.get(), dlaBestFit);
  TvxAbstractTaskInfo* task = nullptr;
  ASSERT_EQ(database_->RestructureTable("Docs", "", after.get(), mapper.get(), task), 0) << PendingText();
  ASSERT_EQ(Finish(task).Result, 0) << PendingText();
  TvxAbstractCursor* c = nullptr;
  ASSERT_EQ(database_->OpenTable(c, "Docs", "", TvxServerOpenMode::ReadOnly, TvxServerShareMode::Shared,
                                 vxtest::kFarTimeout, false),
            0);
  TvxFieldsDescriptor* f = c->GetTableDescriptor()->GetFieldsDescriptor();
  ASSERT_EQ(f->GetField(1)->GetFieldType(), vxtNullString);
  std::vector<uint8_t> r(static_cast<size_t>(f->GetRecordLength()));
  int rows = 0;
  while (c->RecordGetNext(0, r.data()) == 0) {
    TvxVariant id, memo;
    f->GetFieldAsVariant(r.data(), 0, id);
    f->GetFieldAsVariant(r.data(), 1, memo);
    const int i = static_cast<int>(id.AsInt64());
    EXPECT_EQ(memo.AsString(), text(i).substr(0, 10));
    uint64_t blob = 0;
    bool isNull = true;
    f->GetRecordField(2, r.data(), &blob, isNull);
    ASSERT_FALSE(isNull);
    uint32_t length = 0;
    ASSERT_EQ(c->BlobGetLength(2, length, blob, false), 0);
    TvxMemoryStream stream;
    ASSERT_EQ(c->BlobRead(2, 0, blob, length, &stream, false), 0);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(stream.GetMemory()), static_cast<size_t>(stream.GetSize())),
              data(i));
    ++rows;
  }
  EXPECT_EQ(rows, 12);
  c->Free();
}

TEST_F(LongOperationTest, ADamagedTableIsRecoveredIntoRecoveredAndFailed) {
  MakeTable(400);
  // A second row with ID 1 put into the records behind the indices' back:
  // the recovered table's unique index refuses it, so it goes to _Failed.
  {
    TvxServerBaseTable* table = nullptr;
    ASSERT_EQ(database_->sdbGetRootTable("T", "", 0, table), 0);
    auto* t = new TvxServerTransaction(engine_->GetBufferManager(), nullptr, false, true, false);
    t->tsUseFolder(folder_);
    TvxFieldsDescriptor* f = table->GetFieldsDescriptor();
    std::vector<uint8_t> r(static_cast<size_t>(f->GetRecordLength()));
    f->InitRecord(r.data());
    f->SetRecordFieldAsVariant(r.data(), kID, TvxVariant(int32_t{1}));
    f->SetRecordFieldAsVariant(r.data(), kK, TvxVariant(int32_t{-1}));
    uint64_t ref = 0;
    table->GetRecordEngine()->RecordInsert(t, ref, r.data());
    t->Commit();
  }
  folder_->sfCloseInactiveTables();
  // The first data block's link to the next one points far beyond the
  // file: reading the table through its engines fails there.
  std::vector<uint8_t> file = ReadAll(tmp_ / "T.vx1");
  const size_t block = 4096;
  size_t damaged = 0;
  for (size_t at = block; at + block <= file.size() && !damaged; at += block)
    if (std::memcmp(&file[at], "VXDH", 4) == 0) damaged = at;
  ASSERT_NE(damaged, 0u);
  file[damaged + 16] = 0xF0;
  file[damaged + 17] = 0xFF;
  file[damaged + 18] = 0x0F;
  WriteAll(tmp_ / "T.vx1", file);
  {
    TvxAbstractCursor* c = nullptr;
    ASSERT_EQ(database_->OpenTable(c, "T", "", TvxServerOpenMode::ReadOnly, TvxServerShareMode::Shared,
                                   vxtest::kFarTimeout, false),
              0)
        << PendingText();
    std::vector<uint8_t> r(static_cast<size_t>(c->GetTableDescriptor()->GetFieldsDescriptor()->GetRecordLength()));
    int32_t code = 0;
    int rows = 0;
    while ((code = c->RecordGetNext(0, r.data())) == 0) ++rows;
    EXPECT_TRUE(code != 8706 || rows < 401) << "the damage is seen: " << code << ", " << rows << " rows";
    c->Free();
  }
  TvxAbstractTaskInfo* task = nullptr;
  ASSERT_EQ(database_->RecoverTable("T", "", task), 0) << PendingText();
  const TvxTaskStatus s = Finish(task);
  EXPECT_EQ(s.Result, 0) << PendingText();
  EXPECT_EQ(s.Total, file.size() / block);
  EXPECT_EQ(s.Done, s.Total);
  const auto recovered = Rows("T_Recovered", 1);
  ASSERT_EQ(recovered.size(), 400u);
  for (size_t i = 0; i < recovered.size(); ++i) EXPECT_EQ(recovered[i].at("K"), std::to_string(100 * i));
  const auto failed = Rows("T_Failed");
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(failed[0].at("K"), "-1");
  EXPECT_EQ(TableNames(), (std::vector<std::string>{"T", "T_Failed", "T_Recovered"}));
}

// What a swap stopped between its two renames leaves: no T, the old table
// under the last name of the backup run (a table of the first backup name
// already existed). Opening T takes that one back; the other stays.
TEST_F(LongOperationTest, OpeningAMissingTableTakesBackTheLastBackupOfItsSwap) {
  MakeTable(3, nullptr, "T_Backup");
  MakeTable(5, nullptr, "T_Backup1");
  EXPECT_EQ(Rows("T").size(), 5u) << PendingText();
  EXPECT_EQ(TableNames(), (std::vector<std::string>{"T", "T_Backup"}));
  EXPECT_EQ(Rows("T_Backup").size(), 3u);
  TvxAbstractCursor* c = nullptr;
  EXPECT_EQ(database_->OpenTable(c, "U", "", TvxServerOpenMode::ReadOnly, TvxServerShareMode::Shared,
                                 vxtest::kFarTimeout, false),
            10024)
      << "nothing to take back";
}

// ---- tables with a child table ---------------------------------------------------------------------

// The old dictionary with the child table "Lines" (Qty of `qty`, unique).
std::unique_ptr<TvxDataDictionary> WithLines(std::unique_ptr<TvxDataDictionary> d, TvxFieldType qty, int size) {
  TvxNestedTableDescriptor* lines = d->GetTablesDescriptor()->AddTable("Lines");
  lines->AddRecordDescriptor();
  lines->GetFieldsDescriptor()->AddField("Qty", "", qty, size, 0, false);
  static_cast<TvxCompKeyDescriptor*>(
      lines->AddIndicesDescriptor()->AddIndex("ByQty", 0, nullptr, nullptr, "", vxDupNone)->GetKeyDescriptor())
      ->AddKeyField(0);
  return d;
}

class NestedTaskTest : public LongOperationTest {
 protected:
  // 5, 15, ... 485 and, last, 12345: the one that does not fit three
  // characters (best fit makes it a unique "123").
  static int32_t LineQty(int i) { return i < 49 ? 10 * i + 5 : 12345; }
  // "T" of 30 rows whose child table "T:Lines" holds the 50 values of
  // LineQty.
  void MakeNested() {
    auto d = WithLines(OldDictionary(), vxtInt32, 0);
    ASSERT_EQ(database_->CreateTable(false, "T", "", d.get(), 0, false), 0) << PendingText();
    Fill("T", 30, [](TvxFieldsDescriptor* f, uint8_t* r, int i) {
      f->SetRecordFieldAsVariant(r, kK, TvxVariant(int32_t{100 * i}));
      f->SetRecordFieldAsVariant(r, kName, TvxVariant::AnsiString("row" + std::to_string(i)));
    });
    Fill("T:Lines", 50, [](TvxFieldsDescriptor* f, uint8_t* r, int i) {
      f->SetRecordFieldAsVariant(r, 0, TvxVariant(LineQty(i)));
    });
  }
  void Fill(const std::string& path, int rows, const std::function<void(TvxFieldsDescriptor*, uint8_t*, int)>& set) {
    TvxAbstractCursor* c = nullptr;
    ASSERT_EQ(database_->OpenTable(c, path, "", TvxServerOpenMode::ReadWrite, TvxServerShareMode::Shared,
                                   vxtest::kFarTimeout, false),
              0)
        << PendingText();
    TvxFieldsDescriptor* f = c->GetTableDescriptor()->GetFieldsDescriptor();
    std::vector<uint8_t> r(static_cast<size_t>(f->GetRecordLength()));
    ASSERT_EQ(database_->GetTransContext()->StartTransaction(false, false), 0);
    for (int i = 0; i < rows; ++i) {
      f->InitRecord(r.data());
      set(f, r.data(), i);
      ASSERT_EQ(c->RecordInsert(0, r.data()), 0) << PendingText();
    }
    ASSERT_EQ(database_->GetTransContext()->Commit(), 0) << PendingText();
    c->Free();
  }
  std::vector<std::string> Column(const std::string& path, const std::string& field, int index = -1) {
    std::vector<std::string> values;
    for (const auto& row : Rows(path, index)) values.push_back(row.at(field));
    return values;
  }
};

TEST_F(NestedTaskTest, RestructureConvertsTheChildTableAndAFailingChildRowKeepsBothTablesAsTheyWere) {
  MakeNested();
  auto oldD = WithLines(OldDictionary(), vxtInt32, 0);
  auto newD = WithLines(OldDictionary(), vxtShortString, 3);
  const auto rootBefore = Rows("T");
  const auto linesBefore = Column("T:Lines", "Qty");
  {
    // 12345 does not fit three characters: the child's record is refused
    // after the root was copied whole.
    auto mapper = Mapper(oldD.get(), newD.get(), dlaFail);
    TvxAbstractTaskInfo* task = nullptr;
    ASSERT_EQ(database_->RestructureTable("T", "", newD.get(), mapper.get(), task), 0) << PendingText();
    const TvxTaskStatus s = Finish(task);
    EXPECT_EQ(s.Result, 10002);
    EXPECT_EQ(TableNames(), std::vector<std::string>{"T"});
    EXPECT_EQ(Rows("T"), rootBefore);
    EXPECT_EQ(Column("T:Lines", "Qty"), linesBefore);
  }
  auto mapper = Mapper(oldD.get(), newD.get(), dlaBestFit);
  TvxAbstractTaskInfo* task = nullptr;
  ASSERT_EQ(database_->RestructureTable("T", "", newD.get(), mapper.get(), task), 0) << PendingText();
  const TvxTaskStatus s = Finish(task);
  EXPECT_EQ(s.Result, 0) << PendingText();
  EXPECT_EQ(s.Total, 80u) << "the root's and the child's records";
  EXPECT_EQ(s.Done, 80u);
  EXPECT_EQ(s.SecondCount, 80u);
  EXPECT_EQ(TableNames(), std::vector<std::string>{"T"});
  EXPECT_EQ(Rows("T"), rootBefore);
  auto expected = linesBefore;
  expected.back() = "123";  // best fit cuts to three characters
  EXPECT_EQ(Column("T:Lines", "Qty"), expected);
}

TEST_F(NestedTaskTest, RecoveryScansTheChildTableIntoTheRecoveredAndFailedChildTables) {
  MakeNested();
  // A second Qty 5 put into the child's records behind its unique
  // index: the recovered child refuses it, so it goes to the failed child.
  {
    TvxServerBaseTable* root = nullptr;
    ASSERT_EQ(database_->sdbGetRootTable("T", "", 0, root), 0);
    TvxServerBaseTable* table = root->GetChild(0);
    auto* t = new TvxServerTransaction(engine_->GetBufferManager(), nullptr, false, true, false);
    t->tsUseFolder(folder_);
    TvxFieldsDescriptor* f = table->GetFieldsDescriptor();
    std::vector<uint8_t> r(static_cast<size_t>(f->GetRecordLength()));
    f->InitRecord(r.data());
    f->SetRecordFieldAsVariant(r.data(), 0, TvxVariant(int32_t{5}));
    uint64_t ref = 0;
    table->GetRecordEngine()->RecordInsert(t, ref, r.data());
    t->Commit();
  }
  folder_->sfCloseInactiveTables();
  TvxAbstractTaskInfo* task = nullptr;
  ASSERT_EQ(database_->RecoverTable("T", "", task), 0) << PendingText();
  const TvxTaskStatus s = Finish(task);
  EXPECT_EQ(s.Result, 0) << PendingText();
  EXPECT_EQ(s.Done, s.Total);
  EXPECT_EQ(Rows("T_Recovered", 1).size(), 30u);
  EXPECT_TRUE(Rows("T_Failed").empty());
  const auto lines = Column("T_Recovered:Lines", "Qty", 0);
  ASSERT_EQ(lines.size(), 50u);
  for (size_t i = 0; i < lines.size(); ++i) EXPECT_EQ(lines[i], std::to_string(LineQty(static_cast<int>(i))));
  EXPECT_EQ(Column("T_Failed:Lines", "Qty"), std::vector<std::string>{"5"});
}

TEST_F(LongOperationTest, ARecoveryWhoseScanStopsReportsTheFailureAndKeepsWhatItCopied) {
  MakeTable(300);
  // Two more rows with ID 1: the second fits neither the recovered table
  // nor the failed one, which ends the scan.
  TvxServerBaseTable* table = nullptr;
  ASSERT_EQ(database_->sdbGetRootTable("T", "", 0, table), 0);
  auto* t = new TvxServerTransaction(engine_->GetBufferManager(), nullptr, false, true, false);
  t->tsUseFolder(folder_);
  TvxFieldsDescriptor* f = table->GetFieldsDescriptor();
  std::vector<uint8_t> r(static_cast<size_t>(f->GetRecordLength()));
  for (int32_t k : {-1, -2}) {
    f->InitRecord(r.data());
    f->SetRecordFieldAsVariant(r.data(), kID, TvxVariant(int32_t{1}));
    f->SetRecordFieldAsVariant(r.data(), kK, TvxVariant(k));
    uint64_t ref = 0;
    table->GetRecordEngine()->RecordInsert(t, ref, r.data());
  }
  t->Commit();
  TvxAbstractTaskInfo* task = nullptr;
  ASSERT_EQ(database_->RecoverTable("T", "", task), 0) << PendingText();
  const TvxTaskStatus s = Finish(task);
  EXPECT_EQ(s.Result, 9729) << "not success over a scan that stopped";
  EXPECT_EQ(Rows("T_Recovered").size(), 300u) << "what was copied is committed";
  EXPECT_EQ(Rows("T_Failed").size(), 1u);
}

// ---- crash safety of the swap ------------------------------------------------------------------------

class RestructureCrashTest : public FaultEngineFixture {
 protected:
  // The K values of a table, or nothing when it cannot be read whole.
  // `index` names the index read by ("" the physical order).
  std::optional<std::vector<std::string>> Ks(TvxServerDatabase* db, const std::string& name,
                                             const std::string& index = "") {
    TvxAbstractCursor* c = nullptr;
    if (db->OpenTable(c, name, "", TvxServerOpenMode::ReadOnly, TvxServerShareMode::Shared, vxtest::kFarTimeout,
                      false) != 0)
      return std::nullopt;
    if (!index.empty() && c->SwitchToIndex(index, -1, false) != 0) {
      c->Free();
      return std::nullopt;
    }
    TvxFieldsDescriptor* f = c->GetTableDescriptor()->GetFieldsDescriptor();
    std::vector<uint8_t> r(static_cast<size_t>(f->GetRecordLength()));
    std::vector<std::string> ks;
    int32_t code = 0;
    while ((code = c->RecordGetNext(0, r.data())) == 0) {
      TvxVariant v;
      f->GetFieldAsVariant(r.data(), kK, v);
      ks.push_back(v.AsString());
    }
    c->Free();
    if (code != 8706) return std::nullopt;
    return ks;
  }
  // Deletes every table of the run's database, creates T of `d` and opens
  // it for writing: the cursor, the caller's to free (null when that failed).
  TvxAbstractCursor* NewT(TRun& run, TvxDataDictionary* d) {
    vxos::TStringList names;
    run.Database->GetTableNames(names);
    for (int i = 0; i < names.Count(); ++i) run.Database->DeleteTable(names.Get(i), "");
    EXPECT_EQ(run.Database->CreateTable(false, "T", "", d, 0, false), 0) << PendingText();
    TvxAbstractCursor* c = nullptr;
    EXPECT_EQ(run.Database->OpenTable(c, "T", "", TvxServerOpenMode::ReadWrite, TvxServerShareMode::Shared,
                                      vxtest::kFarTimeout, false),
              0);
    return c;
  }

  bool exists_ = false;
};

// The long operations that write a table anew or refill an index in bulk,
// each stopped at every write, sync, rename, delete and size change - the
// odd stops a power loss, the even ones a process kill: afterwards T is
// readable whole and holds either the old table or the new one complete.
// The table is large enough that a rebuilt index's new nodes reuse the
// blocks of its old ones in more than one write. The restructure and the
// pack run once more with the cache writing the new table's blocks to its
// file while the copy runs (buffer manager invariant 15: a few blocks at a
// time, as a large table's copy does): data blocks, index leaves and inner
// nodes go out before the commit and are read back by the index's own
// walk afterwards. Keys that come in their index's order (ID, in the
// records' order) go into the new leaves while the records are read, the
// others at the end: a stop falls inside both.
TEST_F(RestructureCrashTest, KillOrPowerLossAtEveryWriteSyncRenameAndDeleteLeavesTheOldOrTheNewTable) {
  constexpr int kRows = 3000;
  auto oldD = OldDictionary();
  auto newD = NewDictionary();
  auto mapper = std::make_unique<TvxTableMapperDescriptor>();
  mapper->MapAllTablesAndFieldsByName(oldD.get(), newD.get(), dlaBestFit);
  // K runs through the rows out of order, so that an index on it is not
  // filled in the order of the records.
  auto kOf = [](int i) { return 10 * ((i * 7) % kRows); };
  std::vector<std::string> all, kept, allByK, keptByK, cut;
  for (int i = 0; i < kRows; ++i) {
    all.push_back(std::to_string(kOf(i)));
    cut.push_back(all.back().substr(0, 3));
    if (i % 2 == 0) kept.push_back(all.back());
  }
  auto byNumber = [](std::vector<std::string> v) {
    std::sort(v.begin(), v.end(), [](const std::string& a, const std::string& b) { return std::stoi(a) < std::stoi(b); });
    return v;
  };
  allByK = byNumber(all);
  keptByK = byNumber(kept);
  struct Case {
    const char* what;
    bool deleteHalf;   // every second row deleted before the operation
    const char* index;  // the index the table is read by ("" physical order)
    std::function<int32_t(TvxServerDatabase*, TvxAbstractTaskInfo*&)> start;
    const std::vector<std::string>* before;
    const std::vector<std::string>* after;
    bool renames;  // the operation swaps the table's files
    int stops;     // at least this many stops fall inside the operation
    bool early = false;  // new blocks written to the file during the copy, two at a time
    const char* plain = nullptr;  // the case of the same operation without them
  } cases[] = {
      {"restructure", false, "",
       [&](TvxServerDatabase* db, TvxAbstractTaskInfo*& task) {
         return db->RestructureTable("T", "", newD.get(), mapper.get(), task);
       },
       &all, &cut, true, 10},
      {"pack", true, "", [](TvxServerDatabase* db, TvxAbstractTaskInfo*& task) { return db->PackTable("T", "", task); },
       &kept, &kept, true, 10},
      {"index rebuild", false, "ByK",
       [](TvxServerDatabase* db, TvxAbstractTaskInfo*& task) { return db->RebuildIndex("T", "", "ByK", -1, task); },
       &allByK, &allByK, false, 3},
      {"index rebuild after deletes", true, "ByK",
       [](TvxServerDatabase* db, TvxAbstractTaskInfo*& task) { return db->RebuildIndex("T", "", "ByK", -1, task); },
       &keptByK, &keptByK, false, 3},
      // ID ascends with the records' order: the rebuilt index's keys go
      // into its leaves as the scan meets them (the B*-tree's streamed load).
      {"index rebuild in the records' order", true, "ByID",
       [](TvxServerDatabase* db, TvxAbstractTaskInfo*& task) { return db->RebuildIndex("T", "", "ByID", -1, task); },
       &kept, &kept, false, 3},
      // Read by the index the new table was loaded with: its leaves and
      // inner nodes went out early too. ID ascends with the rows' order.
      {"restructure, new blocks written early", false, "ByID",
       [&](TvxServerDatabase* db, TvxAbstractTaskInfo*& task) {
         return db->RestructureTable("T", "", newD.get(), mapper.get(), task);
       },
       &all, &cut, true, 20, true, "restructure"},
      {"pack, new blocks written early", true, "ByK",
       [](TvxServerDatabase* db, TvxAbstractTaskInfo*& task) { return db->PackTable("T", "", task); }, &keptByK,
       &keptByK, true, 20, true, "pack"},
  };
  std::map<std::string, int> stopsOf;  // stops that fell inside each case's operation
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    int crashed = 0, sawNew = 0, restored = 0;
    for (int point = 1;; ++point) {
      SCOPED_TRACE("stop at call " + std::to_string(point));
      fs_.ClearErrors();
      {
        TRun run;
        Start(run);
        if (HasFatalFailure()) return;
        TvxAbstractCursor* cur = NewT(run, oldD.get());
        ASSERT_NE(cur, nullptr);
        TvxFieldsDescriptor* f = cur->GetTableDescriptor()->GetFieldsDescriptor();
        std::vector<uint8_t> r(static_cast<size_t>(f->GetRecordLength()));
        ASSERT_EQ(run.Database->GetTransContext()->StartTransaction(true, false), 0);
        for (int i = 0; i < kRows; ++i) {
          f->InitRecord(r.data());
          f->SetRecordFieldAsVariant(r.data(), kK, TvxVariant(int32_t{kOf(i)}));
          ASSERT_EQ(cur->RecordInsert(0, r.data()), 0);
        }
        if (c.deleteHalf) {
          cur->SetToBegin();
          for (int i = 0; cur->RecordGetNext(0, r.data()) == 0; ++i)
            if (i % 2) {
              ASSERT_EQ(cur->RecordDelete(nullptr), 0);
            }
        }
        ASSERT_EQ(run.Database->GetTransContext()->Commit(), 0);  // fail-safe: on disk
        cur->Free();
        Stop(run);
      }
      TRun run;
      Start(run);
      if (HasFatalFailure()) return;
      if (c.early) run.Engine->GetBufferManager()->bmSetEarlyWriteBytes(2 * 4096);
      fs_.CrashAt(TFaultFileSystem::OpWrite | TFaultFileSystem::OpSync | TFaultFileSystem::OpRename |
                      TFaultFileSystem::OpDelete | TFaultFileSystem::OpSetSize,
                  point);
      TvxAbstractTaskInfo* task = nullptr;
      int32_t result = c.start(run.Database, task);
      if (result == 0) result = Finish(task).Result;
      const bool stopped = fs_.Crashed();
      StopAndCut(run, point % 2);
      TRun after;
      Start(after);
      if (HasFatalFailure()) return;
      // A stop between the two renames left the old table under its backup
      // name: opening T gives it its name back.
      const bool betweenRenames = after.Database->TableExists("T", "", exists_, false) == 0 && !exists_;
      const auto t = Ks(after.Database, "T", c.index);
      ASSERT_TRUE(t.has_value()) << "T is readable after every stop";
      EXPECT_TRUE(*t == *c.before || *t == *c.after) << "T holds a complete table";
      sawNew += *t == *c.after;
      if (betweenRenames) {
        ++restored;
        EXPECT_EQ(*t, *c.before);
        EXPECT_EQ(after.Database->TableExists("T_Backup", "", exists_, false), 0);
        EXPECT_FALSE(exists_) << "the backup became T";
      }
      if (!stopped) {
        EXPECT_EQ(result, 0) << PendingText();
        EXPECT_EQ(t, *c.after);
        Stop(after);
        break;
      }
      ++crashed;
      Stop(after);
      if (HasFailure()) return;
    }
    EXPECT_GE(crashed, c.stops);
    EXPECT_GT(sawNew, 0);
    stopsOf[c.what] = crashed;
    if (c.plain) {
      // Only the early writes add calls to the run.
      EXPECT_GT(crashed, stopsOf[c.plain] + 5) << "blocks went out during the copy";
    }
    if (c.renames) {
      EXPECT_GT(restored, 0) << "some stop fell between the two renames";
    }
  }
}

}  // namespace

namespace {

// ---- salvage after a crash ------------------------------------------------------------------------

// A fail-safe transaction appends enough rows to T that the cache writes
// new blocks to the file while it runs (buffer manager invariant 15), and
// is stopped at every write, sync, size change and delete of its run and
// commit - odd stops a power loss, even ones a process kill. After the
// restart T holds the committed rows or the new ones, and the recovery
// task, which reads T's blocks from the file, finds exactly those: blocks
// of the transaction that a stop left past the table's used blocks are
// never taken for rows.
TEST_F(RestructureCrashTest, SalvageAfterAStopInALargeInsertFindsOnlyCommittedRows) {
  constexpr int kOld = 40, kNew = 3000;
  auto dictionary = OldDictionary();
  auto sorted = [](std::vector<std::string> v) {
    std::sort(v.begin(), v.end());
    return v;
  };
  std::vector<std::string> before, after;
  for (int i = 0; i < kOld; ++i) before.push_back(std::to_string(i));
  after = before;
  for (int i = 0; i < kNew; ++i) after.push_back(std::to_string(100000 + i));
  before = sorted(before);
  after = sorted(after);
  auto insert = [](TvxServerDatabase* db, TvxAbstractCursor* c, int from, int count) {
    TvxFieldsDescriptor* f = c->GetTableDescriptor()->GetFieldsDescriptor();
    std::vector<uint8_t> r(static_cast<size_t>(f->GetRecordLength()));
    if (db->GetTransContext()->StartTransaction(true, false) != 0) return false;
    for (int i = 0; i < count; ++i) {
      f->InitRecord(r.data());
      f->SetRecordFieldAsVariant(r.data(), kK, TvxVariant(int32_t{from + i}));
      f->SetRecordFieldAsVariant(r.data(), kName, TvxVariant::AnsiString("row of length " + std::to_string(i)));
      if (c->RecordInsert(0, r.data()) != 0) return false;
    }
    return db->GetTransContext()->Commit() == 0;
  };
  int crashed = 0, sawNew = 0, leftovers = 0;
  for (int point = 1; point < 400; ++point) {
    SCOPED_TRACE("stop at call " + std::to_string(point));
    fs_.ClearErrors();
    {
      TRun run;
      Start(run);
      if (HasFatalFailure()) return;
      run.Cursor = NewT(run, dictionary.get());
      ASSERT_NE(run.Cursor, nullptr);
      ASSERT_TRUE(insert(run.Database, run.Cursor, 0, kOld));
      Stop(run);
    }
    TRun run;
    Start(run);
    if (HasFatalFailure()) return;
    run.Engine->GetBufferManager()->bmSetEarlyWriteBytes(2 * 4096);
    ASSERT_EQ(run.Database->OpenTable(run.Cursor, "T", "", TvxServerOpenMode::ReadWrite, TvxServerShareMode::Shared,
                                      vxtest::kFarTimeout, false),
              0);
    fs_.CrashAt(TFaultFileSystem::OpWrite | TFaultFileSystem::OpSync | TFaultFileSystem::OpSetSize |
                    TFaultFileSystem::OpDelete,
                point);
    const bool done = insert(run.Database, run.Cursor, 100000, kNew);
    const bool stopped = fs_.Crashed();
    StopAndCut(run, point % 2);
    TRun later;
    Start(later);
    if (HasFatalFailure()) return;
    const auto t = Ks(later.Database, "T");
    ASSERT_TRUE(t.has_value()) << "T is readable after every stop";
    const std::vector<std::string> table = sorted(*t);
    EXPECT_TRUE(table == before || table == after) << table.size() << " rows";
    if (!stopped) {
      EXPECT_TRUE(done && table == after);
    }
    sawNew += table == after;
    {
      // Blocks past the used blocks hold something: the transaction's.
      const std::vector<uint8_t> file = fs_.Contents("/db/T.vx1");
      ASSERT_GE(file.size(), 4096u);
      const size_t used = vxsr::GetU32(file.data() + vxhdr::UsedBlocks) * size_t{4096};
      leftovers += std::any_of(file.begin() + static_cast<ptrdiff_t>(std::min(used, file.size())), file.end(),
                               [](uint8_t b) { return b != 0; });
    }
    TvxAbstractTaskInfo* task = nullptr;
    ASSERT_EQ(later.Database->RecoverTable("T", "", task), 0) << PendingText();
    const TvxTaskStatus s = Finish(task);
    EXPECT_EQ(s.Result, 0) << PendingText();
    EXPECT_EQ(s.Done, s.Total);
    const auto recovered = Ks(later.Database, "T_Recovered");
    ASSERT_TRUE(recovered.has_value());
    EXPECT_EQ(sorted(*recovered), table) << "the salvage finds the committed rows, nothing more";
    const auto failed = Ks(later.Database, "T_Failed");
    EXPECT_TRUE(failed && failed->empty());
    Stop(later);
    if (HasFailure()) return;
    if (!stopped) break;
    ++crashed;
  }
  EXPECT_GT(crashed, 20);
  EXPECT_GT(sawNew, 0);
  EXPECT_GT(leftovers, 0) << "some stop left the transaction's blocks in the file";
}

// ---- another session's open transaction ------------------------------------------------------------

// While a transaction of one session has written T (its cursor closed, so
// no cursor stands in the way), another session may neither hold T
// exclusively nor deny writes on it: the transaction's commit would change
// T under such a cursor (an exclusive cursor reads without the commit
// portal, and saw records out of key order during that commit). Every
// operation that opens T exclusively is refused at once with 10253; those
// that take the table out of the way answer 10031. The writer's commit or
// rollback then ends with its own rows, and the same operations succeed.
TEST_F(LongOperationTest, AnotherSessionsWrittenTransactionKeepsTheTableFromExclusiveUse) {
  TvxAbstractSession* s2 = nullptr;
  ASSERT_EQ(engine_->SessionOpen(s2, "other", "", "test", vxtest::kFarTimeout), 0);
  TvxAbstractDatabase* d2 = nullptr;
  ASSERT_EQ(static_cast<TvxServerSession*>(s2)->DatabaseOpen(d2, "Path", tmp_.Path(), nullptr,
                                                             TvxServerOpenMode::ReadWrite, TvxServerShareMode::Shared,
                                                             1000),
            0);
  auto* other = static_cast<TvxServerDatabase*>(d2);
  auto oldD = OldDictionary();
  auto newD = NewDictionary();
  auto mapper = Mapper(oldD.get(), newD.get(), dlaBestFit);
  auto open = [&](TvxServerOpenMode mode, TvxServerShareMode share) {
    TvxAbstractCursor* c = nullptr;
    const int32_t r = other->OpenTable(c, "T", "", mode, share, 1000, false);
    if (c) c->Free();
    return r;
  };
  auto task = [&](int32_t r, TvxAbstractTaskInfo*& t) { return r != 0 ? r : Finish(t).Result; };
  struct TCase {
    const char* Name;
    int32_t During;  // the answer while the transaction is open; 0 afterwards
    std::function<int32_t()> Run;
  } cases[] = {
      {"exclusive read-only open", 10253, [&] { return open(TvxServerOpenMode::ReadOnly, TvxServerShareMode::Exclusive); }},
      {"exclusive open for writing", 10253,
       [&] { return open(TvxServerOpenMode::ReadWrite, TvxServerShareMode::Exclusive); }},
      {"deny-write open", 10253, [&] { return open(TvxServerOpenMode::ReadOnly, TvxServerShareMode::SharedReadOnly); }},
      {"shared open for writing", 0, [&] { return open(TvxServerOpenMode::ReadWrite, TvxServerShareMode::Shared); }},
      {"index added", 10253,
       [&] {
         auto d = OldDictionary();
         TvxIndexDescriptor* x = d->GetIndicesDescriptor()->AddIndex("ByName", 0, nullptr, nullptr, "", vxDupAllowed);
         static_cast<TvxCompKeyDescriptor*>(x->GetKeyDescriptor())->AddKeyField(kName);
         const int32_t r = other->AddIndex("T", "", x, false);
         if (r == 0) {
           EXPECT_EQ(other->DropIndex("T", "", "ByName", -1), 0) << PendingText();
         }
         return r;
       }},
      {"index dropped", 10253,
       [&] {
         const int32_t r = other->DropIndex("T", "", "ByK", -1);
         if (r == 0) {  // back as it was
           auto d = OldDictionary();
           TvxMainIndicesDescriptor* x = d->GetIndicesDescriptor();
           EXPECT_EQ(other->AddIndex("T", "", x->GetIndex(x->GetIndexFromName("ByK")), false), 0) << PendingText();
         }
         return r;
       }},
      {"index rebuilt", 10253,
       [&] {
         TvxAbstractTaskInfo* t = nullptr;
         return task(other->RebuildIndex("T", "", "ByK", -1, t), t);
       }},
      {"pack", 10253,
       [&] {
         TvxAbstractTaskInfo* t = nullptr;
         return task(other->PackTable("T", "", t), t);
       }},
      {"restructure", 10253,
       [&] {
         TvxAbstractTaskInfo* t = nullptr;
         // Afterwards: the same layout again, so that the next rounds find T as made.
         const int32_t r = task(other->RestructureTable("T", "", newD.get(), mapper.get(), t), t);
         if (r == 0) {
           auto back = Mapper(newD.get(), oldD.get(), dlaBestFit);
           EXPECT_EQ(task(other->RestructureTable("T", "", oldD.get(), back.get(), t), t), 0) << PendingText();
         }
         return r;
       }},
      {"emptied", 10031, [&] { return other->EmptyTable("T", ""); }},
      {"deleted", 10031, [&] { return other->DeleteTable("T", ""); }},
      {"renamed", 10031, [&] { return other->RenameTable("T", "U", ""); }},
  };
  MakeTable(10);
  const auto committed = Rows("T");
  for (bool commit : {true, false}) {
    for (const TCase& c : cases) {
      SCOPED_TRACE(std::string(c.Name) + (commit ? ", then a commit" : ", then a rollback"));
      ASSERT_EQ(database_->GetTransContext()->StartTransaction(false, false), 0);
      {
        TvxAbstractCursor* w = nullptr;
        ASSERT_EQ(database_->OpenTable(w, "T", "", TvxServerOpenMode::ReadWrite, TvxServerShareMode::Shared,
                                       vxtest::kFarTimeout, false),
                  0);
        TvxFieldsDescriptor* f = w->GetTableDescriptor()->GetFieldsDescriptor();
        std::vector<uint8_t> r(static_cast<size_t>(f->GetRecordLength()));
        f->InitRecord(r.data());
        f->SetRecordFieldAsVariant(r.data(), kK, TvxVariant(int32_t{-1}));
        f->SetRecordFieldAsVariant(r.data(), kName, TvxVariant::AnsiString("new"));
        ASSERT_EQ(w->RecordInsert(0, r.data()), 0) << PendingText();
        w->Free();
      }
      EXPECT_EQ(c.Run(), c.During) << PendingText();
      // A reader of the other session sees the committed rows only.
      EXPECT_EQ(Rows("T", -1, other), committed);
      ASSERT_EQ(commit ? database_->GetTransContext()->Commit() : database_->GetTransContext()->Rollback(), 0)
          << PendingText();
      EXPECT_EQ(TableNames(), std::vector<std::string>{"T"});
      const auto rows = Rows("T");
      ASSERT_EQ(rows.size(), committed.size() + (commit ? 1 : 0));
      EXPECT_EQ(std::vector(rows.begin(), rows.begin() + 10), committed);
      if (commit) {
        EXPECT_EQ(rows.back().at("Name"), "new");
        // Back to the ten committed rows for the next case.
        TvxAbstractCursor* w = nullptr;
        ASSERT_EQ(database_->OpenTable(w, "T", "", TvxServerOpenMode::ReadWrite, TvxServerShareMode::Shared,
                                       vxtest::kFarTimeout, false),
                  0);
        w->SetToEnd();
        std::vector<uint8_t> r(static_cast<size_t>(w->GetTableDescriptor()->GetFieldsDescriptor()->GetRecordLength()));
        ASSERT_EQ(w->RecordGetPrior(0, r.data()), 0);
        ASSERT_EQ(w->RecordDelete(nullptr), 0) << PendingText();
        w->Free();
      }
      // With the transaction ended, the operation is the other session's to make.
      if (c.During == 10253) {
        EXPECT_EQ(c.Run(), 0) << PendingText();
      }
    }
  }
  // The writer's own session keeps its rights inside its transaction: it
  // adds an index to the table it has written (through its own link), and
  // a transaction that has only read the table holds nobody off.
  ASSERT_EQ(database_->GetTransContext()->StartTransaction(false, false), 0);
  {
    TvxAbstractCursor* w = nullptr;
    ASSERT_EQ(database_->OpenTable(w, "T", "", TvxServerOpenMode::ReadWrite, TvxServerShareMode::Shared,
                                   vxtest::kFarTimeout, false),
              0);
    std::vector<uint8_t> r(static_cast<size_t>(w->GetTableDescriptor()->GetFieldsDescriptor()->GetRecordLength()));
    w->SetToBegin();
    ASSERT_EQ(w->RecordGetNext(0, r.data()), 0);
    ASSERT_EQ(w->RecordModify(r.data(), false), 0) << PendingText();
    w->Free();
  }
  {
    auto d = OldDictionary();
    TvxIndexDescriptor* x = d->GetIndicesDescriptor()->AddIndex("ByName", 0, nullptr, nullptr, "", vxDupAllowed);
    static_cast<TvxCompKeyDescriptor*>(x->GetKeyDescriptor())->AddKeyField(kName);
    EXPECT_EQ(database_->AddIndex("T", "", x, false), 0) << PendingText();
  }
  ASSERT_EQ(database_->GetTransContext()->Commit(), 0) << PendingText();
  ASSERT_EQ(database_->GetTransContext()->StartTransaction(false, false), 0);
  EXPECT_EQ(Rows("T").size(), 10u);
  EXPECT_EQ(open(TvxServerOpenMode::ReadWrite, TvxServerShareMode::Exclusive), 0) << PendingText();
  ASSERT_EQ(database_->GetTransContext()->Rollback(), 0);
  d2->Free();
  s2->Free();
}

}  // namespace
