// The server data dictionary: a "VX!2" table carrying its own definition
// in the "DICT" stream (with auto-increment and referential-integrity rules),
// user streams and its counter, surviving reopen and power loss at every
// sync point of a commit; block sizes; the engine bases made by class name.
#include <gtest/gtest.h>

#include "subengine_test_util.h"
#include "vxsdDataDictionaryRefInt.h"
#include "vxsrBlobHandlerBase.h"
#include "vxsrFileHandling.h"
#include "vxsrFulltextEngineBase.h"
#include "vxsrRefIntEngineBase.h"
#include "vxsrSortEngineBase.h"

using namespace vxtest;

namespace {

using TRefClass = TvxBaseTargetCursorDescriptor::TClass;
using TActionClass = TvxBaseActionDescriptor::TClass;

// The table's definition; `variant` 1 is a restructured one (a field more,
// another rule, another seed).
void BuildDictionary(TvxServerDataDict& d, int variant) {
  TvxFieldsDescriptor& f = *d.GetFieldsDescriptor();
  f.AddField("ID", "Key", vxtAutoInc, 0, 0, true);
  f.AddField("Name", "", vxtNullString, 40, 0, false);
  f.AddField("MasterID", "", vxtInt32, 0, 0, false);
  if (variant) f.AddField("Extra", "", vxtInt32, 0, 0, false);
  auto* ai = static_cast<TvxAdvAutoIncDescriptor*>(
      d.AddAutoIncDescriptor(TvxBaseAutoIncDescriptor::TClass::Of<TvxAdvAutoIncDescriptor>()));
  ai->SetSeed(100);
  ai->SetIncrement(variant ? 5 : 10);
  TvxRefIntegrityDescriptor* ri = vxAddRefIntegrityDescriptor(&d);
  TvxReferenceDescriptor* ref = ri->AddReference();
  static_cast<TvxTableTargetCursorDescriptor*>(ref->GetTargetCursor())->SetTableName("Masters");
  ref->SetTargetIndex("ByID");
  static_cast<TvxFieldSourceDescriptor*>(ref->AddSource())->SetFieldNumber(2);
  ref->AddAction(TActionClass::Of<TvxCascadeDeleteActionDescriptor>())->SetSkipOnNull(true);
  ref->AddAction(TActionClass::Of<TvxTargetRequiredActionDescriptor>());
  if (variant) {
    TvxReferenceDescriptor* self = ri->AddReference(nullptr, TRefClass::Of<TvxCloneTargetCursorDescriptor>());
    self->SetTargetIndex("Sequential");
    static_cast<TvxFieldSourceDescriptor*>(self->AddSource())->SetFieldNumber(0);
    self->AddAction(TActionClass::Of<TvxBlockModifyActionDescriptor>());
  }
}

class ServerDataDictTest : public SubEngineFixture {
 protected:
  const std::string f_ = "/db/t.dat";

  // Creates the table: its sections, the dictionary, three user streams and
  // three counter values, in one committed transaction.
  void CreateTable(TvxServerDataDict& d) {
    BuildDictionary(d, 0);
    NewTable(f_, [&](TvxBaseTransaction* x) {
      TvxBaseStreamEngine* streams = Streams(f_, x, d.GetStreamDescriptor());
      std::unique_ptr<TvxBaseAutoIncEngine> counter(TvxBaseAutoIncEngine::FromDictionary(&d, x, Accesses(f_)));
      d.sddWriteToStreamEngine(streams, x);
      Write(streams, x, "zeta", Pattern(9000, 1));
      Write(streams, x, "Alpha", "first");
      Write(streams, x, "mid", "");
      for (uint32_t want : {100u, 110u, 120u}) EXPECT_EQ(counter->NextValue(x), want);
    });
  }
  // The dictionary as the file holds it now (read through a fresh engine).
  std::unique_ptr<TvxServerDataDict> ReadDictionary(TvxBaseTransaction* t) {
    auto d = std::make_unique<TvxServerDataDict>();
    d->sddReadFromStreamEngine(Streams(f_), t);
    return d;
  }
};

TEST_F(ServerDataDictTest, ATableReopensWithItsDefinitionStreamsAndCounter) {
  TvxServerDataDict d;
  CreateTable(d);
  EXPECT_TRUE(d.GetReadOnly());
  Reopen(f_);
  TTxn t(bm_.get());
  TvxBaseStreamEngine* streams = Streams(f_);
  TvxServerDataDict back;
  back.sddReadFromStreamEngine(streams, &t);
  EXPECT_TRUE(back.IsEqual(d));
  EXPECT_TRUE(back.GetReadOnly());
  EXPECT_EQ(back.GetHeaderSignature(), "VX!2");
  EXPECT_EQ(back.GetBaseName(), "t");
  // The rules came back with their classes and settings.
  TvxRefIntegrityDescriptor* ri = vxFindRefIntegrityDescriptor(&back);
  ASSERT_NE(ri, nullptr);
  ASSERT_EQ(ri->ReferenceCount(), 1);
  EXPECT_EQ(ri->GetReference(0)->GetTargetCursor()->GetTableName(), "Masters");
  EXPECT_TRUE(ri->GetReference(0)->GetAction(0)->GetSkipOnNull());
  // With the stream descriptor the engine checks the owner of every block it reads.
  streams->DescriptorChanged(back.GetStreamDescriptor());
  EXPECT_EQ(streams->GetOwnerID(), static_cast<uint32_t>(d.GetStreamDescriptor()->GetIdentifier()));
  EXPECT_EQ(Names(streams, &t), (std::vector<std::string>{"Alpha", "mid", "zeta", "DICT"}));
  EXPECT_EQ(Read(streams, &t, "zeta"), Pattern(9000, 1));
  EXPECT_EQ(Read(streams, &t, "ALPHA"), "first");
  EXPECT_EQ(Read(streams, &t, "mid"), "");
  std::unique_ptr<TvxBaseAutoIncEngine> counter(TvxBaseAutoIncEngine::FromDictionary(&back, nullptr, Accesses(f_)));
  EXPECT_EQ(counter->NextValue(&t), 130u);
  t.Rollback();
}

TEST_F(ServerDataDictTest, AFileWithoutDictionaryRaises9992) {
  NewTable(f_);
  TTxn t(bm_.get());
  TvxServerDataDict d;
  TRaised r = Raised([&] { d.sddReadFromStreamEngine(Streams(f_), &t); });
  EXPECT_EQ(r.Code, 9992);
  EXPECT_EQ(r.Raw, "The data dictionary is missing (/db/t.dat)");
  EXPECT_EQ(r.Class, "EvxServerDataDictException");
}

TEST_F(ServerDataDictTest, BlockSizesAreNetOfEncryptionOverheadAndTrailer) {
  TvxServerDataDict d;
  EXPECT_EQ(d.BlockSizeFromCode(0), 4092);
  EXPECT_EQ(d.BlockSizeFromCode(4), 65532);
  d.SetEncryptionEngine("vx1xDefault");
  EXPECT_EQ(d.BlockSizeFromCode(0), 4076);  // the usable size of an encrypted 4 KB "VX!2" block
  d.SetEncryptionEngine("");
  d.SetHeaderSignature("VX!1");
  EXPECT_EQ(d.BlockSizeFromCode(1), 8192);
}

TEST_F(ServerDataDictTest, CheckValidRunsEveryKindOverTheDictionary) {
  TvxServerDataDict d;
  BuildDictionary(d, 1);
  d.CheckValid(false);
  d.GetRecordDescriptor()->SetRecordEngine("Smart");
  EXPECT_EQ(Raised([&] { d.CheckValid(false); }).Code, 15503);
  d.GetRecordDescriptor()->SetRecordEngine(vxDefaultEngineName);
  static_cast<TvxFieldSourceDescriptor*>(vxFindRefIntegrityDescriptor(&d)->GetReference(0)->GetSource(0))
      ->SetFieldNumber(7);
  EXPECT_EQ(Raised([&] { d.CheckValid(false); }).Code, 10004);
}

// The commit that replaces the definition (dictionary, a stream and the
// counter) is stopped at its N-th write, sync, resize or delete, N = 1, 2,
// 3 ... until it completes; the machine then loses power (or the process is
// killed). After recovery the file holds the old definition with the old
// stream and counter, or the new ones - never a mix - and a commit reported
// done is never lost.
TEST_F(ServerDataDictTest, PowerLossAtEverySyncPointLeavesTheOldOrTheNewDefinition) {
  TManualClock clock;  // no background flushes
  TvxServerDataDict oldDict, newDict;
  CreateTable(oldDict);
  BuildDictionary(newDict, 1);
  ASSERT_EQ(newDict.GetStreamDescriptor()->GetIdentifier(), oldDict.GetStreamDescriptor()->GetIdentifier());
  CloseAll();
  const std::vector<uint8_t> base = fs_.Contents(f_);
  const uint32_t ops = TFaultFileSystem::OpWrite | TFaultFileSystem::OpSync | TFaultFileSystem::OpSetSize |
                       TFaultFileSystem::OpDelete;

  auto removeAll = [&] {
    std::vector<std::string> names;
    fs_.ListFolder("/db", names);
    for (const std::string& n : names) vxDeleteFile("/db/" + n);
  };
  // Runs the commit from the old state; answers whether it was reported done.
  auto run = [&](const TvxJournalEngineClass& cls, int crashAt, bool& crashed) {
    engines_.clear();
    CloseAll();
    NewManager();
    removeAll();
    fs_.PutFile(f_, base);
    Open(f_);
    bool done = false;
    {
      TTxn t(bm_.get());
      TvxBaseStreamEngine* streams = Streams(f_);
      streams->DescriptorChanged(newDict.GetStreamDescriptor());
      TvxServerDataDict next;
      next.Assign(newDict);
      next.sddWriteToStreamEngine(streams, &t);
      Write(streams, &t, "zeta", Pattern(5000, 9));
      std::unique_ptr<TvxBaseAutoIncEngine> counter(TvxBaseAutoIncEngine::FromDictionary(&next, nullptr, Accesses(f_)));
      EXPECT_EQ(counter->NextValue(&t), 125u);
      t.SetJournal(cls.Create("/db/" + std::to_string(t.GetSequence()) + ".v$2"));
      if (crashAt > 0) fs_.CrashAt(ops, crashAt);
      done = Raised([&] { t.Commit(); }).Code == 0;
      crashed = fs_.Crashed();
      if (!done) t.Rollback();
    }
    engines_.clear();
    CloseAll();
    bm_.reset();
    return done;
  };
  // 0: the old definition, 1: the new one; anything else fails the test.
  auto state = [&]() -> int {
    Open(f_);
    TTxn t(bm_.get());
    std::unique_ptr<TvxServerDataDict> d = ReadDictionary(&t);
    TvxBaseStreamEngine* streams = Streams(f_);
    streams->DescriptorChanged(d->GetStreamDescriptor());
    const std::string zeta = Read(streams, &t, "zeta");
    std::unique_ptr<TvxBaseAutoIncEngine> counter(TvxBaseAutoIncEngine::FromDictionary(d.get(), nullptr, Accesses(f_)));
    const uint32_t value = counter->GetValue(&t);
    t.Rollback();
    if (d->IsEqual(oldDict) && zeta == Pattern(9000, 1) && value == 120) return 0;
    if (d->IsEqual(newDict) && zeta == Pattern(5000, 9) && value == 125) return 1;
    return -1;
  };

  const TvxJournalEngineClass* classes[] = {&vx1xCommitJournalEngineClass(), &vx1xRollbackJournalEngineClass()};
  for (const TvxJournalEngineClass* cls : classes) {
    SCOPED_TRACE(cls->Class->Name);
    bool crashed = false;
    ASSERT_TRUE(run(*cls, 0, crashed));
    NewManager();
    ASSERT_EQ(state(), 1);
    for (bool powerLoss : {true, false}) {
      SCOPED_TRACE(powerLoss ? "power loss" : "process kill");
      int steps = 0, olds = 0, news = 0;
      for (int n = 1; n < 400; ++n) {
        SCOPED_TRACE(n);
        const bool done = run(*cls, n, crashed);
        fs_.ClearErrors();
        if (powerLoss)
          fs_.PowerLoss();
        else
          fs_.ProcessKill();
        NewManager();
        cls->RecoverJournalFiles("db", "/db/");
        int s = -1;
        const TRaised r = Raised([&] { s = state(); });
        EXPECT_EQ(r.Code, 0) << r.Raw;
        EXPECT_GE(s, 0);
        (s == 0 ? olds : news) += 1;
        if (done) {
          EXPECT_EQ(s, 1);
        }
        engines_.clear();
        CloseAll();
        if (!crashed) {
          steps = n - 1;
          break;
        }
      }
      EXPECT_GT(steps, 3);
      EXPECT_GT(olds, 0);
      EXPECT_GT(news, 0);
    }
  }
}

// ---- engine bases ------------------------------------------------------------------------------

// The engine of "TvxRefIntegrityDescriptor" is the class named "TvxRefIntegrityEngine".
class TvxRefIntegrityEngine : public TvxBaseRefIntegrityEngine {
  VX_CLASS_INFO(TvxRefIntegrityEngine, TvxBaseRefIntegrityEngine)
 public:
  TvxRefIntegrityEngine(TvxRefIntegrityDescriptor* d, TvxServerTableCursor* c) : TvxBaseRefIntegrityEngine(d, c) {}
  int32_t Notify(uint8_t, bool, TvxNotifyArgs) override { return 9733; }
};

TEST_F(ServerDataDictTest, RefIntegrityEnginesAreFoundByTheDescriptorsClassName) {
  TvxServerDataDict d;
  EXPECT_EQ(TvxBaseRefIntegrityEngine::CreateForTable(&d, nullptr), nullptr);  // no rules, no engine
  BuildDictionary(d, 0);
  TRaised r = Raised([&] { delete TvxBaseRefIntegrityEngine::CreateForTable(&d, nullptr); });
  EXPECT_EQ(r.Code, 15503);
  EXPECT_EQ(r.Raw, "Unknown RefIntegrity engine: \"TvxRefIntegrityEngine\"");
  EXPECT_EQ(r.Class, "EvxBaseRefIntegrityEngineException");
  TvxBaseRegisterableEngine::RegisterEngine<TvxRefIntegrityEngine>();
  std::unique_ptr<TvxBaseRefIntegrityEngine> e(TvxBaseRefIntegrityEngine::CreateForTable(&d, nullptr));
  TvxBaseRegisterableEngine::UnregisterEngine<TvxRefIntegrityEngine>();
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->Notify(0, true, {}), 9733);
  EXPECT_EQ(vxReplaceTextNoCase("TvxFooDESCRIPTORdescriptor", "Descriptor", "TableEngine"),
            "TvxFooTableEngineTableEngine");
  EXPECT_EQ(TvxBaseFulltextTableEngine::CreateFor(nullptr, nullptr, nullptr, {}), nullptr);
}

TEST_F(ServerDataDictTest, TheNullBlobHandlerRefusesBlobOperations) {
  TvxNullBlobHandler h(nullptr);
  uint64_t blob = 0;
  int64_t length = 0;
  int32_t read = 0;
  bool cached = false;
  std::string text = "old";
  EXPECT_EQ(h.bhBlobCreate(0, nullptr, blob), 12289);
  EXPECT_EQ(h.bhBlobLinkCreate(0, nullptr, "f", blob), 12289);
  EXPECT_EQ(h.bhBlobTableLinkCreate(0, nullptr, "t", 1, blob), 12289);
  EXPECT_EQ(h.bhBlobDelete(0, nullptr, 1), 12289);
  bool deleted = true;
  EXPECT_EQ(h.bhBlobFree(0, nullptr, 1, true, deleted), 12289);
  EXPECT_FALSE(deleted);
  EXPECT_EQ(h.bhBlobTruncate(0, nullptr, 1, 0), 12289);
  EXPECT_EQ(h.bhBlobWrite(0, nullptr, 1, 0, 0, nullptr), 12289);
  EXPECT_EQ(h.bhBlobGetLength(0, nullptr, 1, length), 12289);
  EXPECT_EQ(h.bhBlobRead(0, nullptr, 1, 0, 0, nullptr, read), 12289);
  EXPECT_EQ(h.bhBlobQueryCache(0, nullptr, 1, cached), 12289);
  EXPECT_EQ(h.bhBlobReadAsString(0, nullptr, 1, text), 0);
  EXPECT_EQ(text, "");
  EXPECT_EQ(h.bhRecordDelete(nullptr) | h.bhRecordInsert(nullptr) | h.bhRecordDiscard(nullptr) |
                h.bhRecordModify(nullptr, nullptr),
            0);
  EXPECT_FALSE(h.bhHasCachedBlobs());
}

// The sort engine base copies the dictionary twice: once with the sort
// index as its only index, once without indices.
class TTestSortEngine : public TvxBaseSortEngine {
 public:
  using TvxBaseSortEngine::TvxBaseSortEngine;
  int32_t Get(void*) override { return 8706; }
  int32_t Put(const void*) override { return 0; }
  bool Iterate(void*, bool*, void*, TvxSortIterateProc) override { return false; }
  bool IterateGroup(void*, void*, TvxSortIterateProc) override { return false; }
};

TEST_F(ServerDataDictTest, TheSortEngineBaseKeepsTheSortIndexAndARunDictionary) {
  TvxServerDataDict d;
  BuildDictionary(d, 0);
  TvxIndexDescriptor* index = d.GetIndicesDescriptor()->GetIndex(0);
  TTestSortEngine sort(nullptr, index, &d);
  ASSERT_NE(sort.GetSortDictionary()->GetIndicesDescriptor(), nullptr);
  ASSERT_EQ(sort.GetSortDictionary()->GetIndicesDescriptor()->Count(), 1);
  EXPECT_EQ(sort.GetSortDictionary()->GetIndicesDescriptor()->GetIndex(0)->GetName(), index->GetName());
  EXPECT_EQ(sort.GetDictionaryWithoutIndexes()->GetIndicesDescriptor(), nullptr);
  EXPECT_EQ(sort.GetRecordLength(), d.GetFieldsDescriptor()->GetRecordLength());
  EXPECT_EQ(sort.GetBufferedRecordLength() % 16, 0);
  EXPECT_GE(sort.GetBufferedRecordLength(), sort.GetRecordLength());
  EXPECT_LT(sort.GetBufferedRecordLength() - sort.GetRecordLength(), 16);
  EXPECT_NE(sort.GetKeyEngine(), nullptr);
  EXPECT_EQ(d.GetIndicesDescriptor()->Count(), 1);  // the table's dictionary is left alone
}

}  // namespace
