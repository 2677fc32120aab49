// Tests of vxseJournalEngine (and the folder transaction manager of vxsrTransactions).
//
// Journals: the bytes a journal holds, recovery of a folder's journals in
// every state, the recovery hook, the folder's sequence file, and the
// durability sweep: a journalled commit stopped by a power loss or a
// process kill at every write, sync, resize and delete it makes (an undone
// commit leaves nothing past the tables' used blocks).
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

#include "transaction_test_util.h"
#include "vxllChecksum.h"
#include "vxllComponents.h"
#include "vxsrBytes.h"
#include "vxsrFileHandling.h"

using namespace vxtest;

namespace {

class JournalTest : public TransactionFixture {
 protected:
  // The operations a crash sweep stops at.
  static constexpr uint32_t kCrashOps = TFaultFileSystem::OpWrite | TFaultFileSystem::OpSync |
                                        TFaultFileSystem::OpSetSize | TFaultFileSystem::OpDelete;
  void TearDown() override {
    vxJournalRecoveryHook = nullptr;
    TransactionFixture::TearDown();
  }
  // Every file of the folder with the journal extension.
  std::vector<std::string> Journals() {
    std::vector<std::string> names, journals;
    fs_.ListFolder("/db", names);
    for (const std::string& n : names)
      if (n.size() > 4 && n.substr(n.size() - 4) == ".v$2") journals.push_back(n);
    return journals;
  }
  // Commits `value` into block `block` of `f` with a rollback journal that
  // may take `slot`; appends the syncs it made, all and those of `f`.
  void CommitCountingSyncs(const std::string& f, const std::shared_ptr<TvxJournalSlot>& slot, uint32_t block,
                           uint8_t value, std::vector<int>& syncs, std::vector<int>& tableSyncs) {
    TTxn t(bm_.get());
    Poke(f, &t, block, value);
    auto* journal = new Tvx1xRollbackJournalEngine("/db/" + std::to_string(t.GetSequence()) + ".v$2");
    journal->SetSlot(slot);
    t.SetJournal(journal);
    fs_.ClearLog();
    t.Commit();
    int n = 0, onTable = 0;
    for (const auto& e : fs_.Log())
      if (e.Kind == TFaultFileSystem::OpSync) ++n, onTable += e.Path == f ? 1 : 0;
    syncs.push_back(n);
    tableSyncs.push_back(onTable);
  }
  // Parks the table `name` as a table's close does (bmParkFile: its share
  // locks given up and, where the file system keeps identities, its
  // descriptor kept, invariant 110).
  void Park(const std::string& name) {
    auto it = tables_.find(name);
    ASSERT_NE(it, tables_.end());
    it->second.Access.reset();
    std::unique_ptr<TvxBaseFile> file = std::move(it->second.File);
    tables_.erase(it);
    bm_->bmParkFile(std::move(file));
  }
  // Opens the table `name` as a table's open does: its parked file taken
  // back and revived, or (nothing parked) opened anew.
  TvxBaseFile* Unpark(const std::string& name) {
    std::unique_ptr<TvxBaseFile> file = bm_->bmUnparkFile(name);
    if (!file) return Open(name);
    TTable& t = tables_[name];
    t.File = std::move(file);
    t.File->Open(TvxOpenMode::ReadWrite, TvxShareMode::Exclusive, false, false);
    if (!bm_->bmReviveFile(t.File.get())) {
      TvxReleaseHandle r;
      bm_->bmGetHeaderBlock(t.File.get(), nullptr, false, {}, r);
    }
    t.Access = std::make_unique<TvxBlockAccess>(t.File.get(), 0, name, nullptr);
    return t.File.get();
  }
  // Commits `value` into block 1 of each table named, journalled in the
  // reusable file `slot`; answers the syncs the commit made.
  int CommitInSlot(const std::shared_ptr<TvxJournalSlot>& slot, std::initializer_list<const char*> names,
                   uint8_t value) {
    TTxn t(bm_.get());
    for (const char* name : names) Poke(name, &t, 1, value);
    auto* journal = new Tvx1xRollbackJournalEngine("/db/" + std::to_string(t.GetSequence()) + ".v$2");
    journal->SetSlot(slot);
    t.SetJournal(journal);
    const int before = fs_.Calls(TFaultFileSystem::OpSync);
    t.Commit();
    return fs_.Calls(TFaultFileSystem::OpSync) - before;
  }
  void RemoveAllFiles() {
    std::vector<std::string> names;
    fs_.ListFolder("/db", names);
    for (const std::string& n : names) vxDeleteFile("/db/" + n);
  }
  // Starts again from the given files as they were: a new manager, the
  // folder holding only these files, each of them opened.
  void RestartFrom(std::initializer_list<std::pair<std::string, const std::vector<uint8_t>*>> files) {
    CloseAll();
    NewManager();
    RemoveAllFiles();
    for (const auto& [name, bytes] : files) fs_.PutFile(name, *bytes);
    for (const auto& [name, bytes] : files) Open(name);
  }
  // Runs `run(n, crashed)` - which stops the file system at its n-th chosen
  // operation, answers whether its commit was reported done and sets
  // `crashed` when the file system stopped it - for n = 1, 2, 3 ... until
  // a run completes (the crash then comes right after it). After each run
  // the power goes or the process is killed, a new buffer manager starts
  // and `check(done)` looks at the folder. Answers the number of steps the
  // completed run made.
  int SweepCrashes(bool powerLoss, const std::function<bool(int, bool&)>& run, const std::function<void(bool)>& check) {
    int steps = 0;
    for (int n = 1; n < 500; ++n) {
      SCOPED_TRACE(n);
      bool crashed = false;
      const bool done = run(n, crashed);
      fs_.ClearErrors();
      if (!crashed) {
        EXPECT_TRUE(done);
        steps = n - 1;
      }
      if (powerLoss)
        fs_.PowerLoss();
      else
        fs_.ProcessKill();
      NewManager();
      check(done);
      if (!crashed) break;
    }
    return steps;
  }
};

struct TEntry {
  std::string table;
  uint32_t block;
  uint8_t imageKind;
  uint8_t fill;
};

// A journal written by hand from the layout tables.
std::vector<uint8_t> MakeJournal(int32_t kind, bool complete, const std::vector<TEntry>& entries) {
  std::vector<uint8_t> j(12, 0);
  std::memcpy(j.data(), "VXJH", 4);
  PutU32(j.data() + 4, complete ? 0xFFFFFFFFu : 0u);
  PutU32(j.data() + 8, static_cast<uint32_t>(kind));
  for (const TEntry& e : entries) {
    std::vector<uint8_t> r(268, 0);
    std::memcpy(r.data(), "VXJR", 4);
    PutU32(r.data() + 4, e.block);
    r[8] = 0;
    r[9] = e.imageKind;
    r[12] = static_cast<uint8_t>(e.table.size());
    std::memcpy(r.data() + 13, e.table.data(), e.table.size());
    j.insert(j.end(), r.begin(), r.end());
    std::vector<uint8_t> image(4096, e.fill);
    std::memcpy(image.data(), "VXDH", 4);
    PutU32(image.data() + 4, e.block);
    j.insert(j.end(), image.begin(), image.end());
  }
  return j;
}

// Seals the records of a hand-made journal as the reusable journal file
// holds them (number, index, flags, checksums); `last` flags record `last`.
void Seal(std::vector<uint8_t>& j, uint64_t number, int last) {
  int index = 0;
  for (size_t at = 12; at + 268 + 4096 <= j.size(); at += 268 + 4096, ++index) {
    uint8_t* r = j.data() + at;
    vxsr::PutU16(r + 10, 1);
    vxsr::PutU64(r + 244, number);
    PutU32(r + 252, static_cast<uint32_t>(index));
    PutU32(r + 256, index == last ? 1u : 0u);
    PutU32(r + 260, vxCrc32(r + 268, 4096));
    PutU32(r + 264, vxCrc32(r, 264));
  }
}

// ---- journal bytes ----------------------------------------------------------------------------

TEST_F(JournalTest, AJournalHoldsHeaderRecordsAndImagesAsDocumented) {
  const std::string f = "/db/j.dat";
  Create(f, 3);
  TTxn t(bm_.get());
  Poke(f, &t, 2, 0x77);
  const uint32_t fresh = Allocate(f, &t, 0x78);  // block 4: appended, no before-image
  Tvx1xJournalEngine journal("/db/5.v$2");       // kind 0: before and after
  {
    TvxPadlock& lock = bm_->GetPadlock();
    lock.Lock();
    journal.BeginCommit();
    std::vector<uint8_t> header = {'V', 'X', 'J', 'H', 0, 0, 0, 0, 0, 0, 0, 0};
    // The check word: 0xC000 and the low 14 bits of the CRC-32 of bytes 0..9.
    vxsr::PutU16(header.data() + 10, static_cast<uint16_t>(0xC000 | (vxCrc32(header.data(), 10) & 0x3FFF)));
    EXPECT_EQ(fs_.Contents("/db/5.v$2"), header);
    journal.WriteBlock(&t, bm_->bmFindBlock(File(f), 2));
    journal.WriteBlock(&t, bm_->bmFindBlock(File(f), fresh));
    journal.EndCommit();
    lock.Unlock();
  }
  std::vector<uint8_t> j = fs_.Durable("/db/5.v$2");
  ASSERT_EQ(j.size(), 12u + 3 * (268 + 4096));
  EXPECT_EQ(GetU32(j.data() + 4), 0xFFFFFFFFu) << "complete";
  EXPECT_EQ(vxsr::GetU16(j.data() + 8), 0u) << "kind 0";
  EXPECT_EQ(vxsr::GetU16(j.data() + 10), 0xC000 | (vxCrc32(j.data(), 10) & 0x3FFF)) << "check word";
  struct Expect {
    uint32_t block;
    uint8_t imageKind;
    int fill;  // byte 16 of the image
  } expect[] = {{2, 0xFF, 2}, {2, 0, 0x77}, {fresh, 0, 0x78}};
  size_t at = 12;
  for (const Expect& e : expect) {
    SCOPED_TRACE(at);
    const uint8_t* r = j.data() + at;
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(r), 4), "VXJR");
    EXPECT_EQ(GetU32(r + 4), e.block);
    EXPECT_EQ(r[8], 0) << "block-size code";
    EXPECT_EQ(r[9], e.imageKind);
    EXPECT_EQ(r[10] | r[11], 0);
    EXPECT_EQ(r[12], f.size());
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(r + 13), f.size()), f);
    EXPECT_EQ(GetU32(r + 260), vxCrc32(r + 268, 4096)) << "the image's checksum";
    EXPECT_EQ(GetU32(r + 264), vxCrc32(r, 264)) << "the record's checksum";
    const uint8_t* image = r + 268;
    EXPECT_EQ(image[16], e.fill);
    EXPECT_EQ(GetU32(image + 4), e.block);
    at += 268 + 4096;
  }
  journal.Discard();
  EXPECT_FALSE(fs_.Exists("/db/5.v$2"));
  t.Rollback();
}

// A table the commit makes held nothing before: its block 0 is recorded
// with a before-image of zeros, the blocks it appends with none, and an
// undo of the commit (after some of its table blocks reached the disk)
// leaves the file empty.
TEST_F(JournalTest, UndoingATableMadeByTheCommitEmptiesItsFile) {
  const std::string f = "/db/new.dat";
  std::vector<uint8_t> j;
  {
    TTable& table = tables_[f];
    table.File.reset(vxCreateTableFile(f, true, bm_.get()));
    table.File->Open(TvxOpenMode::ReadWrite, TvxShareMode::Exclusive, false, true);
    table.Access = std::make_unique<TvxBlockAccess>(table.File.get(), 0, f, nullptr);
    TTxn t(bm_.get());
    table.File->bfCreateHeader(&t, {}, "VX!2");
    const uint32_t first = Allocate(f, &t, 0x41), second = Allocate(f, &t, 0x42);
    std::unique_ptr<TvxBaseJournalEngine> journal(vx1xRollbackJournalEngineClass().Create("/db/6.v$2"));
    TvxPadlock& lock = bm_->GetPadlock();
    lock.Lock();
    journal->BeginCommit();
    for (uint32_t b : {0u, first, second}) journal->WriteBlock(&t, bm_->bmFindBlock(File(f), b));
    journal->EndCommit();
    lock.Unlock();
    j = fs_.Durable("/db/6.v$2");
    journal.reset();
    t.Rollback();
  }
  ASSERT_EQ(j.size(), 12u + 268 + 4096);
  EXPECT_EQ(GetU32(j.data() + 12 + 4), 0u);
  EXPECT_EQ(j[12 + 9], 0xFF);
  EXPECT_TRUE(std::all_of(j.begin() + 12 + 268, j.end(), [](uint8_t c) { return c == 0; }));
  // The commit's table writes begin, then the machine stops: the journal
  // is on disk as it was synced.
  CloseAll();
  bm_.reset();
  fs_.PutFile("/db/6.v$2", j);
  std::vector<uint8_t> partial(3 * 4096, 0x5A);
  std::memcpy(partial.data(), "VX!2", 4);
  fs_.PutFile(f, partial);
  fs_.PowerLoss();
  NewManager();
  vx1xRollbackJournalEngineClass().RecoverJournalFiles("db", "/db/");
  EXPECT_TRUE(Journals().empty());
  EXPECT_TRUE(fs_.Contents(f).empty()) << "the table the undone commit made holds nothing";
}

TEST_F(JournalTest, EachKindRecordsItsImages) {
  const std::string f = "/db/k.dat";
  Create(f, 2);
  struct Case {
    const TvxJournalEngineClass& cls;
    int32_t kind;
    std::vector<uint8_t> imageKinds;
  } cases[] = {{vx1xJournalEngineClass(), 0, {0xFF, 0}},
               {vx1xCommitJournalEngineClass(), 1, {0}},
               {vx1xRollbackJournalEngineClass(), 2, {0xFF}}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.kind);
    TTxn t(bm_.get());
    Poke(f, &t, 1, 9);
    std::unique_ptr<TvxBaseJournalEngine> journal(c.cls.Create("/db/9.v$2"));
    TvxPadlock& lock = bm_->GetPadlock();
    lock.Lock();
    journal->BeginCommit();
    journal->WriteBlock(&t, bm_->bmFindBlock(File(f), 1));
    journal->EndCommit();
    lock.Unlock();
    std::vector<uint8_t> j = fs_.Contents("/db/9.v$2");
    EXPECT_EQ(vxsr::GetU16(j.data() + 8), static_cast<uint32_t>(c.kind));
    ASSERT_EQ(j.size(), 12 + c.imageKinds.size() * (268 + 4096));
    for (size_t i = 0; i < c.imageKinds.size(); ++i) EXPECT_EQ(j[12 + i * (268 + 4096) + 9], c.imageKinds[i]);
    journal.reset();
    EXPECT_FALSE(fs_.Exists("/db/9.v$2")) << "freeing a journal it wrote deletes the file";
    t.Rollback();
  }
}

TEST_F(JournalTest, EncryptedBlocksAreJournalledAsStoredAndWrittenBackAsStored) {
  const std::string f = "/db/enc.dat";
  Create(f, 1, 0, "vx1xDefault");  // block 1 filled with 0x01
  const std::vector<uint8_t> stored = fs_.Contents(f);
  // Encrypted bytes are random: a plain block would repeat its fill byte
  // (one byte alone matches by chance once in 256 runs).
  auto plain = [](const uint8_t* p, uint8_t fill) { return std::count(p + 16, p + 1024, fill) > 100; };
  EXPECT_FALSE(plain(stored.data() + 4096, 0x01)) << "block 1 is stored encrypted";
  {
    TTxn t(bm_.get());
    Poke(f, &t, 1, 0x22);
    std::unique_ptr<TvxBaseJournalEngine> journal(vx1xJournalEngineClass().Create("/db/3.v$2"));
    TvxPadlock& lock = bm_->GetPadlock();
    lock.Lock();
    journal->BeginCommit();
    journal->WriteBlock(&t, bm_->bmFindBlock(File(f), 1));
    journal->WriteBlock(&t, bm_->bmFindBlock(File(f), 0));
    journal->EndCommit();
    lock.Unlock();
    const std::vector<uint8_t> j = fs_.Contents("/db/3.v$2");
    const uint8_t* before = j.data() + 12 + 268;
    const uint8_t* after = before + 4096 + 268;
    EXPECT_FALSE(plain(before, 0x01));
    EXPECT_FALSE(plain(after, 0x22));
    const uint8_t* header = after + 4096 + 268;  // block 0: plain
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(header), 4), "VX!2");
    journal->KeepFile();
    t.Rollback();
  }
  // Damage block 1 on disk and recover (redo): the journalled image is
  // written back as it is, and the engine reads it.
  CloseAll();
  std::vector<uint8_t> damaged = stored;
  std::fill(damaged.begin() + 4096, damaged.begin() + 8192, 0);
  fs_.PutFile(f, damaged);
  vx1xJournalEngineClass().RecoverJournalFiles("db", "/db/");
  EXPECT_TRUE(Journals().empty());
  NewManager();
  Open(f);
  TTxn reader(bm_.get());
  EXPECT_EQ(Peek(f, &reader, 1), 0x22);
}

// ---- recovery ----------------------------------------------------------------------------------

TEST_F(JournalTest, RecoveryAppliesCompleteJournalsAndDropsIncompleteOnes) {
  const std::string f = "/db/rec.dat";
  Create(f, 3);
  CloseAll();
  const std::vector<uint8_t> table = fs_.Contents(f);
  const std::vector<TEntry> both = {{f, 1, 0xFF, 0xB1}, {f, 1, 0, 0xA1}, {f, 2, 0xFF, 0xB2}, {f, 2, 0, 0xA2}};
  struct Case {
    const char* what;
    const TvxJournalEngineClass& recoverer;
    int32_t kind;
    bool complete;
    int hookAnswer;  // -1: no hook
    int block1, block2;
    std::vector<int32_t> actions;
  } cases[] = {
      {"incomplete: nothing applied", vx1xRollbackJournalEngineClass(), 2, false, -1, 1, 2, {}},
      {"incomplete, hook told", vx1xRollbackJournalEngineClass(), 1, false, 1, 1, 2, {1}},
      {"kind 1 is redone", vx1xRollbackJournalEngineClass(), 1, true, -1, 0xA1, 0xA2, {}},
      {"kind 2 is undone", vx1xCommitJournalEngineClass(), 2, true, -1, 0xB1, 0xB2, {}},
      {"kind 0, rollback class decides", vx1xRollbackJournalEngineClass(), 0, true, 1, 0xB1, 0xB2, {}},
      {"kind 0, commit class decides", vx1xCommitJournalEngineClass(), 0, true, 0, 0xA1, 0xA2, {}},
      {"kind 0, hook says redo", vx1xJournalEngineClass(), 0, true, 1, 0xA1, 0xA2, {0}},
      {"kind 0, hook says undo", vx1xJournalEngineClass(), 0, true, 0, 0xB1, 0xB2, {0}},
      {"kind 0, no hook: redo", vx1xJournalEngineClass(), 0, true, -1, 0xA1, 0xA2, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fs_.PutFile(f, table);
    fs_.PutFile("/db/17.v$2", MakeJournal(c.kind, c.complete, both));
    fs_.PutFile("/db/notes.txt", {'h', 'i'});
    std::vector<int32_t> actions;
    if (c.hookAnswer >= 0) {
      vxJournalRecoveryHook = [&actions, &c](int32_t action, const std::string& db, const std::string& folder,
                                              const std::string& message, const std::string& file) {
        actions.push_back(action);
        EXPECT_EQ(db, "db");
        EXPECT_EQ(folder, "/db/");
        EXPECT_EQ(message, "");
        EXPECT_EQ(file, "/db/17.v$2");
        return c.hookAnswer == 1;
      };
    } else {
      vxJournalRecoveryHook = nullptr;
    }
    c.recoverer.RecoverJournalFiles("db", "/db");
    EXPECT_EQ(actions, c.actions);
    EXPECT_FALSE(fs_.Exists("/db/17.v$2"));
    EXPECT_TRUE(fs_.Exists("/db/notes.txt")) << "other files are left alone";
    std::vector<uint8_t> now = fs_.Contents(f);
    EXPECT_EQ(now[1 * 4096 + 16], c.block1);
    EXPECT_EQ(now[2 * 4096 + 16], c.block2);
    EXPECT_TRUE(std::equal(now.begin(), now.begin() + 4096, table.begin())) << "block 0 untouched";
  }
}

// A journal in the reusable file is complete by its seals alone (J11): its
// header keeps saying "incomplete". Any break of the seals - a checksum, a
// number, an index, the last flag, the first record unsealed (J12) - makes
// it incomplete, and nothing is applied; bytes after the flagged last record
// are no part of it.
TEST_F(JournalTest, RecoveryKnowsASealedJournalByItsSeals) {
  const std::string f = "/db/seal.dat";
  Create(f, 3);
  CloseAll();
  const std::vector<uint8_t> table = fs_.Contents(f);
  const std::vector<TEntry> before = {{f, 1, 0xFF, 0xB1}, {f, 2, 0xFF, 0xB2}};
  using TChange = std::function<void(std::vector<uint8_t>&)>;
  const size_t second = 12 + 268 + 4096;  // offset of the second record
  struct Case {
    const char* what;
    TChange change;
    bool applied;
  } cases[] = {
      {"sealed, complete", [](std::vector<uint8_t>&) {}, true},
      {"a later journal's leftovers after the last record",
       [](std::vector<uint8_t>& j) {
         std::vector<uint8_t> tail(j.begin() + 12, j.begin() + 12 + 268 + 4096);
         j.insert(j.end(), tail.begin(), tail.end());
       },
       true},
      {"first record unsealed (made useless)", [](std::vector<uint8_t>& j) { j[22] = 0, j[23] = 0; }, false},
      {"image checksum", [&](std::vector<uint8_t>& j) { j[second + 268 + 100] ^= 1; }, false},
      {"record checksum", [&](std::vector<uint8_t>& j) { j[second + 20] ^= 1; }, false},
      {"two numbers (a journal written over an older one)",
       [&](std::vector<uint8_t>& j) {
         vxsr::PutU64(j.data() + second + 244, 8);
         PutU32(j.data() + second + 264, vxCrc32(j.data() + second, 264));
       },
       false},
      {"index out of order",
       [&](std::vector<uint8_t>& j) {
         PutU32(j.data() + second + 252, 2);
         PutU32(j.data() + second + 264, vxCrc32(j.data() + second, 264));
       },
       false},
      {"no last record",
       [&](std::vector<uint8_t>& j) {
         PutU32(j.data() + second + 256, 0);
         PutU32(j.data() + second + 264, vxCrc32(j.data() + second, 264));
       },
       false},
      {"cut short", [&](std::vector<uint8_t>& j) { j.resize(j.size() - 1); }, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fs_.PutFile(f, table);
    std::vector<uint8_t> j = MakeJournal(2, false, before);
    Seal(j, 7, 1);
    c.change(j);
    fs_.PutFile("/db/0.v$2", j);
    vx1xRollbackJournalEngineClass().RecoverJournalFiles("db", "/db");
    EXPECT_FALSE(fs_.Exists("/db/0.v$2"));
    const std::vector<uint8_t> now = fs_.Contents(f);
    EXPECT_EQ(now[1 * 4096 + 16], c.applied ? 0xB1 : 1);
    EXPECT_EQ(now[2 * 4096 + 16], c.applied ? 0xB2 : 2);
  }
  // A sealed journal turned into an undo journal by its header (J7) is read
  // whole: before-images appended unsealed after the last record count.
  fs_.PutFile(f, table);
  std::vector<uint8_t> j = MakeJournal(1, false, {{f, 1, 0, 0xA1}});
  Seal(j, 9, 0);
  const std::vector<uint8_t> undo = MakeJournal(2, true, {{f, 1, 0xFF, 0xB1}});
  j.insert(j.end(), undo.begin() + 12, undo.end());
  PutU32(j.data() + 4, 0xFFFFFFFFu);
  PutU32(j.data() + 8, 2);
  fs_.PutFile("/db/0.v$2", j);
  vx1xRollbackJournalEngineClass().RecoverJournalFiles("db", "/db");
  EXPECT_EQ(fs_.Contents(f)[1 * 4096 + 16], 0xB1);
}

// Recovery makes an applied journal useless on disk before it deletes it
// (J12): a deletion that a crash undoes must not bring back a journal that
// would be applied again over later commits.
TEST_F(JournalTest, RecoveryMakesAnAppliedJournalUselessBeforeDeletingIt) {
  const std::string f = "/db/gone.dat";
  Create(f, 2);
  CloseAll();
  std::vector<uint8_t> sealed = MakeJournal(2, false, {{f, 1, 0xFF, 0xB1}});
  Seal(sealed, 3, 0);
  for (const auto& [name, bytes] : {std::make_pair(std::string("/db/0.v$2"), sealed),
                                    std::make_pair(std::string("/db/12.v$2"), MakeJournal(1, true, {{f, 1, 0, 0xA1}}))}) {
    SCOPED_TRACE(name);
    fs_.PutFile(name, bytes);
    fs_.ClearLog();
    vx1xRollbackJournalEngineClass().RecoverJournalFiles("db", "/db");
    EXPECT_FALSE(fs_.Exists(name));
    // What the journal file held on disk when it was deleted.
    bool useless = false;
    for (const auto& e : fs_.Log())
      if (e.Path == name && e.Kind == TFaultFileSystem::OpSync) useless = true;
    EXPECT_TRUE(useless) << "the journal was not forced to disk useless before its deletion";
  }
  // A file put back as the deletion undone: recovery finds nothing to apply.
  std::vector<uint8_t> back = sealed;
  back[22] = 0;
  PutU32(back.data() + 4, 0);
  const std::vector<uint8_t> table = fs_.Contents(f);
  fs_.PutFile("/db/0.v$2", back);
  vx1xRollbackJournalEngineClass().RecoverJournalFiles("db", "/db");
  EXPECT_EQ(fs_.Contents(f), table);
}

TEST_F(JournalTest, RecoveryReportsWhatItCannotProcess) {
  const std::string f = "/db/bad.dat";
  Create(f, 2);
  CloseAll();
  const std::vector<uint8_t> table = fs_.Contents(f);
  std::vector<std::pair<int32_t, std::string>> told;
  auto hook = [&told](int32_t action, const std::string&, const std::string&, const std::string& message,
                      const std::string&) {
    told.push_back({action, message});
    return true;
  };
  // Nothing to do: no journals.
  vx1xRollbackJournalEngineClass().RecoverJournalFiles("db", "/db/");
  EXPECT_EQ(fs_.Contents(f), table);
  // A folder that does not exist.
  EXPECT_EQ(Raised([] { vx1xRollbackJournalEngineClass().RecoverJournalFiles("db", "/nowhere"); }).Code, 10018);

  // Another first word: reported (action 3) and kept; the next journal is still processed.
  vxJournalRecoveryHook = hook;
  fs_.PutFile("/db/1.v$2", {'N', 'O', 'P', 'E', 0, 0, 0, 0, 0, 0, 0, 0});
  fs_.PutFile("/db/2.v$2", MakeJournal(1, true, {{f, 1, 0, 0xC1}}));
  vx1xRollbackJournalEngineClass().RecoverJournalFiles("db", "/db/");
  ASSERT_EQ(told.size(), 1u);
  EXPECT_EQ(told[0].first, 3);
  EXPECT_EQ(told[0].second, "\"/db/1.v$2\" is not a OrvaneDB formatted file, or its file header is corrupt");
  EXPECT_TRUE(fs_.Exists("/db/1.v$2"));
  EXPECT_FALSE(fs_.Exists("/db/2.v$2"));
  EXPECT_EQ(fs_.Contents(f)[4096 + 16], 0xC1);
  vxDeleteFile("/db/1.v$2");

  // A journal that cannot be applied stays; with the hook: told (2), then a silent abort.
  told.clear();
  int handled = 0;
  vxHandleExceptionHook = [&handled](const std::exception_ptr&) { ++handled; };
  fs_.PutFile("/db/3.v$2", MakeJournal(1, true, {{"/db/missing.dat", 1, 0, 0xD1}}));
  fs_.PutFile("/db/4.v$2", MakeJournal(1, true, {{f, 1, 0, 0xD2}}));
  bool aborted = false;
  try {
    vx1xRollbackJournalEngineClass().RecoverJournalFiles("db", "/db/");
  } catch (EvxSilentAbort&) {
    aborted = true;
  }
  EXPECT_TRUE(aborted);
  ASSERT_EQ(told.size(), 1u);
  EXPECT_EQ(told[0].first, 2);
  EXPECT_NE(told[0].second.find("/db/missing.dat"), std::string::npos) << told[0].second;
  EXPECT_EQ(handled, 1);
  EXPECT_TRUE(fs_.Exists("/db/3.v$2"));
  EXPECT_TRUE(fs_.Exists("/db/4.v$2")) << "recovery ended at the failure";
  // Without the hook the failure reaches the caller with the engine's code.
  vxJournalRecoveryHook = nullptr;
  TRaised r = Raised([] { vx1xRollbackJournalEngineClass().RecoverJournalFiles("db", "/db/"); });
  EXPECT_EQ(r.Code, 9221);
  EXPECT_TRUE(fs_.Exists("/db/3.v$2"));
  vxHandleExceptionHook = nullptr;
  // Once the table exists the journal applies and goes.
  fs_.PutFile("/db/missing.dat", std::vector<uint8_t>(8192, 0));
  vx1xRollbackJournalEngineClass().RecoverJournalFiles("db", "/db/");
  EXPECT_TRUE(Journals().empty());
  EXPECT_EQ(fs_.Contents("/db/missing.dat")[4096 + 16], 0xD1);
  EXPECT_EQ(fs_.Contents(f)[4096 + 16], 0xD2);

  // A torn or damaged record is never applied.
  struct Damage {
    const char* what;
    size_t cut;         // keep this many bytes (0: all)
    size_t at;          // byte to change
    uint8_t value;
  } damages[] = {{"torn record", 12 + 100, 0, 0}, {"torn image", 12 + 268 + 10, 0, 0},
                 {"record signature", 0, 12, 'X'}, {"size code", 0, 12 + 8, 7}, {"image kind", 0, 12 + 9, 5}};
  for (const Damage& d : damages) {
    SCOPED_TRACE(d.what);
    std::vector<uint8_t> j = MakeJournal(1, true, {{f, 1, 0, 0xE1}});
    if (d.cut) j.resize(d.cut);
    if (d.at) j[d.at] = d.value;
    fs_.PutFile("/db/5.v$2", j);
    TRaised e = Raised([] { vx1xRollbackJournalEngineClass().RecoverJournalFiles("db", "/db/"); });
    EXPECT_TRUE(e.Code == 9217 || e.Code == 9992) << e.Code;
    EXPECT_NE(fs_.Contents(f)[4096 + 16], 0xE1);
    vxDeleteFile("/db/5.v$2");
  }
}

// A journal file of its own as every commit writes it now carries its
// checksums (J18): every byte of it changed in turn - header, record, image,
// checksums - is refused with the engine's code before anything is written,
// the journal stays and the table keeps its bytes; unchanged, it applies.
TEST_F(JournalTest, EveryDamagedByteOfACheckedJournalIsRefusedAndTheTableLeftAlone) {
  const std::string f = "/db/flip.dat";
  const std::string name = "/db/9.v$2";
  int refused = 0;
  for (const TvxJournalEngineClass* cls : {&vx1xCommitJournalEngineClass(), &vx1xRollbackJournalEngineClass()}) {
    SCOPED_TRACE(cls->Class->Name);
    CloseAll();
    for (const std::string& j : Journals()) vxDeleteFile("/db/" + j);
    if (fs_.Exists(f)) vxDeleteFile(f);
    Create(f, 3);
    std::vector<uint8_t> journal;
    {
      TTxn t(bm_.get());
      Poke(f, &t, 2, 0x77);
      std::unique_ptr<TvxBaseJournalEngine> engine(cls->Create(name));
      TvxPadlock& lock = bm_->GetPadlock();
      lock.Lock();
      engine->BeginCommit();
      engine->WriteBlock(&t, bm_->bmFindBlock(File(f), 2));
      engine->EndCommit();
      lock.Unlock();
      journal = fs_.Durable(name);
      engine->KeepFile();
      engine.reset();
      t.Rollback();
    }
    CloseAll();
    ASSERT_EQ(journal.size(), 12u + 268 + 4096);
    ASSERT_NE(vxsr::GetU16(journal.data() + 10), 0) << "the header's check word";
    EXPECT_EQ(GetU32(journal.data() + 12 + 260), vxCrc32(journal.data() + 12 + 268, 4096));
    EXPECT_EQ(GetU32(journal.data() + 12 + 264), vxCrc32(journal.data() + 12, 264));
    const std::vector<uint8_t> table = fs_.Contents(f);
    for (uint8_t mask : {uint8_t{0x01}, uint8_t{0xFF}}) {
      for (size_t at = 0; at < journal.size(); ++at) {
        SCOPED_TRACE("byte " + std::to_string(at) + " ^ " + std::to_string(mask));
        std::vector<uint8_t> damaged = journal;
        damaged[at] ^= mask;
        fs_.PutFile(name, damaged);
        const TRaised r = Raised([cls] { cls->RecoverJournalFiles("db", "/db/"); });
        if (at < 4) {
          // Another first word: not a journal; kept and reported (action 3).
          EXPECT_EQ(r.Code, 0);
        } else {
          EXPECT_EQ(r.Code, 9992) << r.Raw;
        }
        ASSERT_TRUE(fs_.Exists(name)) << "the damaged journal stays";
        ASSERT_EQ(fs_.Contents(f), table) << "nothing was written to the table";
        refused += r.Code == 9992;
      }
    }
    // Unchanged, it applies and goes: redo writes the new image, undo the old one.
    fs_.PutFile(name, journal);
    cls->RecoverJournalFiles("db", "/db/");
    EXPECT_FALSE(fs_.Exists(name));
    EXPECT_EQ(fs_.Contents(f)[2 * 4096 + 16], cls == &vx1xCommitJournalEngineClass() ? 0x77 : 2);
  }
  EXPECT_EQ(refused, 2 * 2 * (12 + 268 + 4096 - 4));
}

// A journal file whose bytes never reached the disk (a crash before its
// first sync left zeros) never had a table write depend on it: it is
// dropped as incomplete, not kept as a foreign file.
TEST_F(JournalTest, AJournalOfZerosIsDroppedAsIncomplete) {
  const std::string f = "/db/z.dat";
  Create(f, 2);
  CloseAll();
  const std::vector<uint8_t> table = fs_.Contents(f);
  std::vector<int32_t> actions;
  vxJournalRecoveryHook = [&actions](int32_t action, const std::string&, const std::string&, const std::string&,
                                     const std::string&) {
    actions.push_back(action);
    return true;
  };
  fs_.PutFile("/db/8.v$2", std::vector<uint8_t>(12 + 268 + 4096, 0));
  vx1xRollbackJournalEngineClass().RecoverJournalFiles("db", "/db/");
  EXPECT_EQ(actions, std::vector<int32_t>{vxJournalIncomplete});
  EXPECT_FALSE(fs_.Exists("/db/8.v$2"));
  EXPECT_EQ(fs_.Contents(f), table);
}

// A record naming a block its table could not hold - past the file's
// blocks plus the blocks the journal could have appended, or past the
// largest file of the volume - refuses the whole journal as damaged before
// anything is written; the journal stays for the next recovery.
TEST_F(JournalTest, RecoveryRefusesBlocksBeyondWhatTheTableCouldHold) {
  const std::string f = "/db/lim.dat";
  Create(f, 2);
  CloseAll();
  const std::vector<uint8_t> table = fs_.Contents(f);
  const uint32_t blocks = static_cast<uint32_t>(table.size() / 4096);
  struct Case {
    const char* what;
    uint32_t block;      // of the second record (the first one names block 1)
    int64_t largest;     // largest file of the volume (0: unknown)
    int32_t code;        // 0: applied
  } cases[] = {
      {"the last block the journal could have appended", blocks + 1, 0, 0},
      {"one past it", blocks + 2, 0, 9992},
      {"far beyond any disk", 0x4301036A, 0, 9992},
      {"the largest 32-bit block", 0xFFFFFFFF, 0, 9992},
      {"beyond the volume's largest file", blocks, int64_t{blocks} * 4096, 9992},
      {"within the volume's largest file", blocks, int64_t{blocks + 1} * 4096, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    vxos::TVolumeInfo volume;
    volume.FileSystemName = "ext4";
    volume.MaxFileSize = c.largest;
    fs_.SetVolume(volume);
    fs_.PutFile(f, table);
    for (int32_t kind : {1, 2}) {
      SCOPED_TRACE(kind);
      const uint8_t image = kind == 1 ? 0 : 0xFF;
      fs_.PutFile("/db/9.v$2", MakeJournal(kind, true, {{f, 1, image, 0xF1}, {f, c.block, image, 0xF2}}));
      const TRaised r = Raised([] { vx1xJournalEngineClass().RecoverJournalFiles("db", "/db/"); });
      EXPECT_EQ(r.Code, c.code) << r.Raw;
      if (c.code != 0) {
        EXPECT_EQ(r.Raw, "\"/db/9.v$2\" is not a OrvaneDB formatted file, or its file header is corrupt");
        EXPECT_EQ(fs_.Contents(f), table) << "nothing written";
        EXPECT_TRUE(fs_.Exists("/db/9.v$2")) << "the journal stays";
        vxDeleteFile("/db/9.v$2");
      } else {
        const std::vector<uint8_t> now = fs_.Contents(f);
        ASSERT_EQ(now.size(), (size_t{c.block} + 1) * 4096);
        EXPECT_EQ(now[1 * 4096 + 16], 0xF1);
        EXPECT_EQ(now[size_t{c.block} * 4096 + 16], 0xF2);
        EXPECT_FALSE(fs_.Exists("/db/9.v$2"));
        fs_.PutFile(f, table);
      }
    }
  }
  fs_.SetVolume(vxos::TVolumeInfo{"ext4", true, INT64_MAX});
}

TEST_F(JournalTest, TheDefaultJournalClassIsTheRollbackJournal) {
  EXPECT_EQ(vxDefaultJournalEngineClass, &vx1xRollbackJournalEngineClass());
  EXPECT_EQ(vxFindJournalEngineClass("tvx1xcommitjournalengine"), &vx1xCommitJournalEngineClass());
  EXPECT_EQ(vxFindJournalEngineClass("TvxBufferManager"), nullptr);
  EXPECT_NE(vxFindRegisteredClass("Tvx1xJournalEngine"), nullptr);
}

// ---- the folder's sequence file ----------------------------------------------------------------

TEST_F(JournalTest, TheSequenceFileKeepsNumbersGrowingAcrossRestarts) {
  // A folder with tables and no sequence file: numbers start above every header.
  Create("/db/a.dat", 1);
  Create("/db/b.dat", 1);
  {
    TTxn t(bm_.get());
    t.FlushNow = true;
    Poke("/db/b.dat", &t, 1, 3);
    t.Commit();
  }
  const uint64_t highest = GetU64(fs_.Contents("/db/b.dat").data() + 8);
  CloseAll();
  NewManager();
  {
    TvxFolderTransactionMgr mgr(bm_.get(), "/db", false, "dat");
    EXPECT_EQ(bm_->bmGetSequence(), highest + 1);
    EXPECT_TRUE(mgr.GetSequenceFile()->IsOpen()) << "kept open for the folder's lifetime";
    EXPECT_EQ(GetU64(fs_.Contents("/db/vxTrans.cfg").data()), highest + 1) << "the raised number is stored at once";
    std::unique_ptr<TvxBaseJournalEngine> j(mgr.CreateJournal(77));
    EXPECT_EQ(j->GetFileName(), "/db/77.v$2");
    bm_->bmRaiseSequence(500);
  }
  EXPECT_EQ(fs_.Contents("/db/vxTrans.cfg"), (std::vector<uint8_t>{0xF4, 0x01, 0, 0, 0, 0, 0, 0}));
  // A restart reads it back.
  NewManager();
  {
    TvxFolderTransactionMgr mgr(bm_.get(), "/db/", false, "dat");
    EXPECT_EQ(bm_->bmGetSequence(), 500u);
  }
  // A file of 9 bytes is not trusted: rebuilt from the table headers.
  fs_.PutFile("/db/vxTrans.cfg", std::vector<uint8_t>(9, 0xFF));
  NewManager();
  {
    TvxFolderTransactionMgr mgr(bm_.get(), "/db/", false, "dat");
    EXPECT_EQ(bm_->bmGetSequence(), highest + 1);
  }
  EXPECT_EQ(fs_.Contents("/db/vxTrans.cfg").size(), 8u);
  // In memory: no file, at least 1, no journals.
  NewManager();
  {
    TvxFolderTransactionMgr mgr(bm_.get(), "#mem", false);
    EXPECT_TRUE(mgr.GetInMemory());
    EXPECT_EQ(bm_->bmGetSequence(), 1u);
    EXPECT_EQ(mgr.CreateJournal(3), nullptr);
  }
  // A sequence file that can be neither opened nor created: read only.
  vxDeleteFile("/db/vxTrans.cfg");
  fs_.InjectError(TFaultFileSystem::OpOpen, 1, EACCES, true);
  NewManager();
  {
    TvxFolderTransactionMgr mgr(bm_.get(), "/db/", false, "dat");
    EXPECT_TRUE(mgr.GetReadOnly());
    EXPECT_EQ(mgr.CreateJournal(3), nullptr);
    fs_.ClearErrors();
  }
  EXPECT_FALSE(fs_.Exists("/db/vxTrans.cfg"));
}

// ---- durability ----------------------------------------------------------------------------------

// A journalled commit of two table files is stopped at its N-th write,
// sync, resize or delete (N = 1, 2, 3 ... until it completes, and once
// more right after it completed); the machine then loses power (every
// unsynced byte is gone) or the process is killed (written bytes stay).
// After a restart with recovery both tables hold exactly the old or exactly
// the new state - never a mix, not even across the two files - and a commit
// that was reported done is never lost.
TEST_F(JournalTest, AJournalledCommitSurvivesACrashAtEveryStep) {
  TManualClock clock;  // no background flushes: only what the commit syncs is durable
  const std::string f = "/db/d.dat", g = "/db/e.dat";
  Create(f, 6);
  Create(g, 2);
  const std::vector<uint8_t> baseF = fs_.Contents(f), baseG = fs_.Contents(g);
  const auto state = [&] { return std::make_pair(Stored(f), Stored(g)); };
  const auto oldState = state();
  const uint32_t ops = TFaultFileSystem::OpWrite | TFaultFileSystem::OpSync | TFaultFileSystem::OpSetSize |
                       TFaultFileSystem::OpDelete;

  // Starts from the old state on disk and runs the commit; answers whether it was reported done.
  auto run = [&](const TvxJournalEngineClass& cls, int crashAt, bool& crashed) {
    RestartFrom({{f, &baseF}, {g, &baseG}});
    bool done = false;
    {
      TTxn t(bm_.get());
      Poke(f, &t, 2, 0x52);
      Poke(f, &t, 5, 0x55);
      Free(f, &t, 3);
      Allocate(f, &t, 0x71);  // block 3 again (freed above)
      Allocate(f, &t, 0x72);  // appended
      Allocate(f, &t, 0x73);  // appended
      Poke(g, &t, 1, 0x61);
      t.SetJournal(cls.Create("/db/" + std::to_string(t.GetSequence()) + ".v$2"));
      if (crashAt > 0) fs_.CrashAt(ops, crashAt);
      done = Raised([&] { t.Commit(); }).Code == 0;
      crashed = fs_.Crashed();
      if (!done) t.Rollback();
    }
    CloseAll();
    bm_.reset();
    return done;
  };

  const TvxJournalEngineClass* classes[] = {&vx1xCommitJournalEngineClass(), &vx1xRollbackJournalEngineClass(),
                                            &vx1xJournalEngineClass()};
  for (const TvxJournalEngineClass* cls : classes) {
    SCOPED_TRACE(cls->Class->Name);
    bool crashed = false;
    ASSERT_TRUE(run(*cls, 0, crashed));
    NewManager();
    Open(f);
    Open(g);
    const auto newState = state();
    ASSERT_NE(newState, oldState);
    EXPECT_EQ(newState.first.size(), 9u * 4096);
    for (bool powerLoss : {true, false}) {
      SCOPED_TRACE(powerLoss ? "power loss" : "process kill");
      auto check = [&](bool done) {
        cls->RecoverJournalFiles("db", "/db/");
        EXPECT_TRUE(Journals().empty());
        Open(f);
        Open(g);
        const auto now = state();
        EXPECT_TRUE(now == oldState || now == newState) << "a mix of old and new blocks";
        if (done) {
          EXPECT_TRUE(now == newState) << "a commit reported done was lost";
        }
        // Past the used blocks nothing is left of an undone commit: a scan
        // of the file to its end (a table's recovery) finds only zeros.
        for (const std::string& name : {f, g}) {
          const std::vector<uint8_t> all = fs_.Contents(name);
          const size_t used = Stored(name).size();
          EXPECT_TRUE(std::all_of(all.begin() + static_cast<ptrdiff_t>(std::min(used, all.size())), all.end(),
                                  [](uint8_t c) { return c == 0; }))
              << name << ": blocks of the undone commit past the used ones";
        }
        // Every block of the tables passes the block checks.
        TTxn reader(bm_.get());
        for (const std::string& name : {f, g})
          for (uint32_t b = 1; b < File(name)->GetCommittedUsedBlocks(); ++b) EXPECT_NO_THROW(Peek(name, &reader, b));
      };
      EXPECT_GT(SweepCrashes(powerLoss, [&](int n, bool& stopped) { return run(*cls, n, stopped); }, check), 10)
          << "the commit was stopped at every one of its steps";
    }
    CloseAll();
  }
}

// A transaction that appends enough blocks to have some written early
// (buffer manager invariant 15), and changes one of them afterwards, is
// stopped at its N-th write, sync, resize or delete from its first block on
// (N = 1, 2, 3 ... until it completes): in its write phase or in its
// commit, journalled (each journal class, in a journal file of its own or
// in the folder's reusable one) or not, on a plain and on an encrypted
// table. Then the power goes or the process is killed. After a restart
// with recovery the table holds exactly the old or exactly the new state,
// and a commit reported done is never lost. (Without a journal a commit
// may tear once it began writing, C5c: only the write phase is held to
// old-or-new there.) The commit writes the appended blocks to the table
// and forces it to disk ahead of its journal (C3), so no journal holds an
// image of them: the journals hold the header and the one old block changed.
TEST_F(JournalTest, EarlyWrittenBlocksSurviveACrashAtEveryStepOfTheirTransaction) {
  TManualClock clock;
  const std::string f = "/db/early.dat";
  struct TCase {
    const TvxJournalEngineClass* Class;  // none: no journal
    bool Reusable;                       // in the folder's reusable journal file
    bool Encrypted;
  };
  std::vector<TCase> cases;
  for (bool encrypted : {false, true}) {
    cases.push_back({nullptr, false, encrypted});
    for (const TvxJournalEngineClass* cls :
         {&vx1xCommitJournalEngineClass(), &vx1xRollbackJournalEngineClass(), &vx1xJournalEngineClass()})
      for (bool reusable : {false, true}) cases.push_back({cls, reusable, encrypted});
  }
  for (const TCase& c : cases) {
    SCOPED_TRACE(std::string(c.Class ? c.Class->Class->Name : "no journal") + (c.Reusable ? ", reusable file" : "") +
                 (c.Encrypted ? ", encrypted" : ""));
    CloseAll();
    RemoveAllFiles();
    NewManager();
    Create(f, 3, 0, c.Encrypted ? "vx1xDefault" : "");
    CloseAll();
    const std::vector<uint8_t> base = fs_.Contents(f);
    // The table as it reads (decrypted: an encrypted block is stored anew
    // with every write): its used blocks; nothing when a block cannot be read.
    auto content = [&] {
      std::vector<std::string> all;
      Open(f);
      {
        TTxn reader(bm_.get());
        if (Raised([&] { all = Images(f, &reader); }).Code != 0) all.clear();
      }
      // The bytes of a block past its usable size are the encryption's own.
      for (size_t b = 1; b < all.size(); ++b) all[b].resize(static_cast<size_t>(File(f)->GetUsableSize()));
      CloseAll();
      return all;
    };
    NewManager();
    const std::vector<std::string> oldState = content();
    ASSERT_EQ(oldState.size(), 4u);
    int earlyWrites = 0;
    int64_t journalBytes = 0;  // the longest journal written
    // Runs the transaction from the old state on disk; answers whether it
    // was reported done, and whether the crash came before its commit began.
    auto run = [&](int crashAt, bool& crashed, bool& beforeCommit) {
      CloseAll();
      NewManager();
      bm_->bmSetEarlyWriteBytes(2 * 4096);
      RemoveAllFiles();
      fs_.PutFile(f, base);
      Open(f);
      auto slot = c.Reusable ? std::make_shared<TvxJournalSlot>("/db/0.v$2", bm_.get()) : nullptr;
      fs_.ClearLog();
      bool done = false;
      {
        TTxn t(bm_.get());
        t.FlushNow = !c.Class;
        if (crashAt > 0) fs_.CrashAt(kCrashOps, crashAt);
        const bool written = Raised([&] {
                               Poke(f, &t, 2, 0x52);
                               for (int i = 0; i < 10; ++i) Allocate(f, &t, static_cast<uint8_t>(0x60 + i));
                               Poke(f, &t, 5, 0x75);  // went out early, changed since
                             }).Code == 0;
        beforeCommit = fs_.Crashed();
        if (crashAt == 0)
          for (const auto& e : fs_.Log()) earlyWrites += e.Kind == TFaultFileSystem::OpWrite && e.Path == f;
        if (written) {
          if (c.Class) {
            TvxBaseJournalEngine* j = c.Class->Create("/db/" + std::to_string(t.GetSequence()) + ".v$2");
            if (slot) j->SetSlot(slot);
            t.SetJournal(j);
          }
          done = Raised([&] { t.Commit(); }).Code == 0;
        }
        crashed = fs_.Crashed();
        if (!done) t.Rollback();
      }
      if (crashAt == 0)
        for (const auto& e : fs_.Log())
          if (e.Kind == TFaultFileSystem::OpWrite && e.Path.size() > 4 && e.Path.substr(e.Path.size() - 4) == ".v$2")
            journalBytes = std::max(journalBytes, e.Offset + e.Length);
      CloseAll();
      slot.reset();
      bm_.reset();
      return done;
    };

    bool crashed = false, beforeCommit = false;
    ASSERT_TRUE(run(0, crashed, beforeCommit));
    EXPECT_GE(earlyWrites, 3) << "blocks went out early";
    EXPECT_LE(journalBytes, 12 + 4 * (268 + 4096)) << "the appended blocks were journalled";
    if (c.Class) {
      EXPECT_GE(journalBytes, 12 + 2 * (268 + 4096));
    }
    NewManager();
    const std::vector<std::string> newState = content();
    ASSERT_EQ(newState.size(), 14u);
    ASSERT_EQ(newState[5][16], 0x75);
    ASSERT_EQ(newState[13][16], 0x69);
    for (bool powerLoss : {true, false}) {
      SCOPED_TRACE(powerLoss ? "power loss" : "process kill");
      auto check = [&](bool done) {
        if (c.Class) c.Class->RecoverJournalFiles("db", "/db/");
        EXPECT_TRUE(Journals().empty());
        const std::vector<std::string> now = content();
        if (c.Class || beforeCommit || done) {
          EXPECT_TRUE(now == oldState || now == newState) << "a mix of old and new blocks";
        }
        if (done) {
          EXPECT_TRUE(now == newState) << "a commit reported done was lost";
        }
      };
      EXPECT_GT(SweepCrashes(powerLoss, [&](int n, bool& stopped) { return run(n, stopped, beforeCommit); }, check), 5)
          << "the transaction was stopped at every one of its steps";
      if (HasFailure()) return;
    }
  }
}

// A commit that appends a megabyte of new blocks or more writes them to the
// table and forces it ahead of its journal (with the default early write
// amount, four times as large, none went out early), so the journal holds
// the header's images only; a smaller append goes into the journal. Either
// commit survives a power loss right after it returns.
TEST_F(JournalTest, AMegabyteOfAppendedBlocksGoesAheadOfTheJournal) {
  TManualClock clock;
  struct TCase {
    const TvxJournalEngineClass* Class;
    bool Reusable;
    uint32_t Appended;  // new blocks of 4 KB
    bool Ahead;
  };
  const TCase cases[] = {{&vx1xCommitJournalEngineClass(), false, 255, false},
                         {&vx1xCommitJournalEngineClass(), false, 256, true},
                         {&vx1xJournalEngineClass(), true, 255, false},
                         {&vx1xJournalEngineClass(), true, 300, true}};
  const std::string f = "/db/ahead.dat";
  for (const TCase& c : cases) {
    SCOPED_TRACE(std::string(c.Class->Class->Name) + (c.Reusable ? ", reusable file" : "") + ", " +
                 std::to_string(c.Appended) + " blocks");
    CloseAll();
    RemoveAllFiles();
    NewManager();
    Create(f, 3);
    auto slot = c.Reusable ? std::make_shared<TvxJournalSlot>("/db/0.v$2", bm_.get()) : nullptr;
    fs_.ClearLog();
    {
      TTxn t(bm_.get());
      Poke(f, &t, 2, 0x52);
      for (uint32_t i = 0; i < c.Appended; ++i) Allocate(f, &t, static_cast<uint8_t>(0x60 + i % 64));
      for (const auto& e : fs_.Log()) ASSERT_FALSE(e.Kind == TFaultFileSystem::OpWrite && e.Path == f) << "early";
      TvxBaseJournalEngine* j = c.Class->Create("/db/" + std::to_string(t.GetSequence()) + ".v$2");
      if (slot) j->SetSlot(slot);
      t.SetJournal(j);
      t.Commit();
    }
    int64_t journalBytes = 0;
    for (const auto& e : fs_.Log())
      if (e.Kind == TFaultFileSystem::OpWrite && e.Path.size() > 4 && e.Path.substr(e.Path.size() - 4) == ".v$2")
        journalBytes = std::max(journalBytes, e.Offset + e.Length);
    if (c.Ahead) {
      EXPECT_LE(journalBytes, 12 + 4 * (268 + 4096)) << "the appended blocks were journalled";
    } else {
      EXPECT_GE(journalBytes, static_cast<int64_t>(c.Appended) * 4096) << "the appended blocks went ahead";
    }
    fs_.PowerLoss();
    CloseAll();
    slot.reset();
    bm_.reset();
    c.Class->RecoverJournalFiles("db", "/db/");
    NewManager();
    Open(f);
    TTxn reader(bm_.get());
    ASSERT_EQ(Used(f, &reader), 4 + c.Appended);
    EXPECT_EQ(Peek(f, &reader, 2), 0x52);
    for (uint32_t b = 4; b < 4 + c.Appended; ++b) ASSERT_EQ(Peek(f, &reader, b), 0x60 + (b - 4) % 64) << "block " << b;
    reader.Rollback();
    CloseAll();
  }
}

// The append a commit wrote ahead of its journal gives its images back once
// the commit has written back: its blocks stay cached without an image and
// a reader gets each from the file, in a few large reads, as committed. A
// smaller append (journalled) keeps its images, and so does every append
// while images written early stay in memory.
TEST_F(JournalTest, AnAppendWrittenAheadGivesItsImagesBackOnceWrittenBack) {
  TManualClock clock;
  const bool hold = vxHoldEarlyImagesInFile;
  struct TCase {
    uint32_t Appended;  // new blocks of 4 KB
    bool Held;          // vxHoldEarlyImagesInFile
    bool GivenBack;
  };
  const TCase cases[] = {{300, true, true}, {255, true, false}, {300, false, false}};
  const std::string f = "/db/given.dat";
  for (const TCase& c : cases) {
    SCOPED_TRACE(std::to_string(c.Appended) + " blocks" + (c.Held ? "" : ", images kept in memory"));
    vxHoldEarlyImagesInFile = c.Held;
    CloseAll();
    RemoveAllFiles();
    NewManager();
    Create(f, 3);
    {
      TTxn t(bm_.get());
      Poke(f, &t, 2, 0x52);
      for (uint32_t i = 0; i < c.Appended; ++i) Allocate(f, &t, static_cast<uint8_t>(0x60 + i % 64));
      t.SetJournal(vx1xCommitJournalEngineClass().Create("/db/" + std::to_string(t.GetSequence()) + ".v$2"));
      t.Commit();
    }
    bm_->bmCheckInvariants();
    uint32_t bare = 0;
    for (uint32_t b = 4; b < 4 + c.Appended; ++b) {
      TvxReadOnlyBlock* r = bm_->bmFindBlock(File(f), b);
      ASSERT_NE(r, nullptr) << "block " << b << " stays cached";
      bare += !r->IsEmpty() && !r->GetNewest() && !r->GetCacheBlock();
    }
    EXPECT_EQ(bare, c.GivenBack ? c.Appended : 0u);
    EXPECT_NE(bm_->bmFindBlock(File(f), 2)->GetCacheBlock(), nullptr) << "an old block changed keeps its image";
    const int reads = fs_.Calls(TFaultFileSystem::OpRead);
    {
      TTxn reader(bm_.get());
      ASSERT_EQ(Used(f, &reader), 4 + c.Appended);
      EXPECT_EQ(Peek(f, &reader, 2), 0x52);
      for (uint32_t b = 4; b < 4 + c.Appended; ++b) ASSERT_EQ(Peek(f, &reader, b), 0x60 + (b - 4) % 64) << "block " << b;
      reader.Rollback();
    }
    const int read = fs_.Calls(TFaultFileSystem::OpRead) - reads;
    if (c.GivenBack) {
      EXPECT_GT(read, 0);
      EXPECT_LE(read, 16) << "read in runs";
    } else {
      EXPECT_EQ(read, 0) << "read from memory";
    }
    bm_->bmCheckInvariants();
    CloseAll();
  }
  vxHoldEarlyImagesInFile = hold;
}

// Commits in the folder's reusable journal file (sealed records, J10-J12):
// three journalled commits in a row take the one reusable file - the second
// journal shorter than the first (the file is cut), the third longer (it
// grows) - and are stopped at the N-th write, sync, resize or delete of all
// three (N = 1, 2, 3 ... until they complete); then the power goes or the
// process is killed. After a restart with recovery the tables hold exactly
// the state before or after one of the commits - never a mix, and never one
// older than the last commit reported done.
TEST_F(JournalTest, CommitsInTheReusableJournalFileSurviveACrashAtEveryStep) {
  TManualClock clock;
  const std::string f = "/db/r.dat", g = "/db/s.dat";
  Create(f, 6);
  Create(g, 2);
  const std::vector<uint8_t> baseF = fs_.Contents(f), baseG = fs_.Contents(g);
  const auto state = [&] { return std::make_pair(Stored(f), Stored(g)); };
  const uint32_t ops = TFaultFileSystem::OpWrite | TFaultFileSystem::OpSync | TFaultFileSystem::OpSetSize |
                       TFaultFileSystem::OpDelete;
  using TStep = std::function<void(TvxBaseTransaction*)>;
  const std::vector<TStep> commits = {
      [&](TvxBaseTransaction* t) {
        Poke(f, t, 2, 0x52);
        Poke(f, t, 5, 0x55);
        Allocate(f, t, 0x71);  // appended
        Poke(g, t, 1, 0x61);
      },
      [&](TvxBaseTransaction* t) { Poke(f, t, 2, 0x62); },
      [&](TvxBaseTransaction* t) {
        Poke(f, t, 1, 0x81);
        Poke(f, t, 3, 0x83);
        Free(f, t, 4);
        Poke(g, t, 1, 0x91);
        Allocate(g, t, 0x92);  // appended
      },
  };
  // Starts from the base state and runs the commits until one fails;
  // answers how many were reported done, and the state after each one.
  auto run = [&](const TvxJournalEngineClass& cls, int crashAt, std::vector<std::pair<std::vector<uint8_t>,
                                                                                   std::vector<uint8_t>>>* states) {
    RestartFrom({{f, &baseF}, {g, &baseG}});
    if (states) states->push_back(state());
    int done = 0;
    {
      auto slot = std::make_shared<TvxJournalSlot>("/db/0.v$2");
      if (crashAt > 0) fs_.CrashAt(ops, crashAt);
      for (const TStep& step : commits) {
        TTxn t(bm_.get());
        step(&t);
        TvxBaseJournalEngine* journal = cls.Create("/db/" + std::to_string(t.GetSequence()) + ".v$2");
        journal->SetSlot(slot);
        t.SetJournal(journal);
        if (Raised([&] { t.Commit(); }).Code != 0) {
          t.Rollback();
          break;
        }
        ++done;
        if (states) states->push_back(state());
      }
    }
    CloseAll();
    bm_.reset();
    return done;
  };

  const TvxJournalEngineClass* classes[] = {&vx1xRollbackJournalEngineClass(), &vx1xCommitJournalEngineClass(),
                                            &vx1xJournalEngineClass()};
  for (const TvxJournalEngineClass* cls : classes) {
    SCOPED_TRACE(cls->Class->Name);
    std::vector<std::pair<std::vector<uint8_t>, std::vector<uint8_t>>> states;
    fs_.ClearLog();
    ASSERT_EQ(run(*cls, 0, &states), 3);
    for (const auto& e : fs_.Log())
      EXPECT_TRUE(e.Path == f || e.Path == g || e.Path == "/db/0.v$2") << "a journal file of its own: " << e.Path;
    ASSERT_EQ(states.size(), 4u);
    for (size_t k = 1; k < states.size(); ++k) ASSERT_NE(states[k], states[k - 1]);
    for (bool powerLoss : {true, false}) {
      SCOPED_TRACE(powerLoss ? "power loss" : "process kill");
      int steps = 0;
      for (int n = 1; n < 1000; ++n) {
        SCOPED_TRACE(n);
        const int done = run(*cls, n, nullptr);
        const bool crashed = fs_.Crashed();
        fs_.ClearErrors();
        if (!crashed) {
          EXPECT_EQ(done, 3);
          steps = n - 1;
        }
        if (powerLoss)
          fs_.PowerLoss();
        else
          fs_.ProcessKill();
        NewManager();
        cls->RecoverJournalFiles("db", "/db/");
        EXPECT_TRUE(Journals().empty());
        Open(f);
        Open(g);
        const auto now = state();
        const auto it = std::find(states.begin(), states.end(), now);
        EXPECT_TRUE(it != states.end()) << "a mix of states";
        if (it != states.end()) {
          EXPECT_GE(it - states.begin(), done) << "a commit reported done was lost";
          EXPECT_LE(it - states.begin(), done + 1) << "a commit that never began appeared";
        }
        TTxn reader(bm_.get());
        for (const std::string& name : {f, g})
          for (uint32_t b = 1; b < File(name)->GetCommittedUsedBlocks(); ++b) EXPECT_NO_THROW(Peek(name, &reader, b));
        if (!crashed) break;
      }
      EXPECT_GT(steps, 20) << "the commits were stopped at every one of their steps";
    }
    CloseAll();
  }
}

// A commit that finds the reusable journal file taken by another commit
// writes a journal file of its own (J10); one that finds a file of that
// name it did not make leaves it to recovery and writes its own as well.
TEST_F(JournalTest, ACommitFindingTheReusableFileTakenWritesItsOwn) {
  TManualClock clock;
  const std::string f = "/db/t.dat";
  Create(f, 2);
  auto slot = std::make_shared<TvxJournalSlot>("/db/0.v$2");
  Tvx1xRollbackJournalEngine holder("/db/100.v$2");
  holder.SetSlot(slot);
  {
    TvxPadlock& lock = bm_->GetPadlock();
    lock.Lock();
    holder.BeginCommit();
    lock.Unlock();
  }
  EXPECT_EQ(holder.GetActiveFileName(), "/db/0.v$2");
  TTxn t(bm_.get());
  Poke(f, &t, 1, 0x44);
  auto* journal = new Tvx1xRollbackJournalEngine("/db/" + std::to_string(t.GetSequence()) + ".v$2");
  journal->SetSlot(slot);
  t.SetJournal(journal);
  fs_.ClearLog();
  t.Commit();
  bool own = false;
  for (const auto& e : fs_.Log()) {
    EXPECT_NE(e.Path, "/db/0.v$2") << "the held file was touched";
    if (e.Path == "/db/" + std::to_string(t.GetSequence()) + ".v$2") own = true;
  }
  EXPECT_TRUE(own);
  holder.Discard();

  // A leftover of that name this folder did not make: left alone.
  auto fresh = std::make_shared<TvxJournalSlot>("/db/1.v$2");
  const std::vector<uint8_t> leftover = MakeJournal(2, true, {{f, 1, 0xFF, 0x11}});
  fs_.PutFile("/db/1.v$2", leftover);
  TTxn u(bm_.get());
  Poke(f, &u, 1, 0x45);
  auto* second = new Tvx1xRollbackJournalEngine("/db/" + std::to_string(u.GetSequence()) + ".v$2");
  second->SetSlot(fresh);
  u.SetJournal(second);
  u.Commit();
  fresh.reset();
  EXPECT_EQ(fs_.Contents("/db/1.v$2"), leftover);
}

// Commits of several threads, each on its own table of one folder, share
// the folder's reusable journal file: whoever finds it taken writes a file
// of its own (J10); a journal left lingering there is retired by the next
// commit that takes the file (J14). Every commit lands on disk and no
// journal is left that recovery would apply. (Run under ThreadSanitizer
// with the storage tests.)
TEST_F(JournalTest, ConcurrentCommitsTakeTheReusableFileInTurn) {
  TManualClock clock;
  constexpr int kThreads = 4, kCommits = 40;
  std::vector<std::string> names;
  for (int i = 0; i < kThreads; ++i) {
    names.push_back("/db/c" + std::to_string(i) + ".dat");
    Create(names.back(), 2);
  }
  auto slot = std::make_shared<TvxJournalSlot>("/db/0.v$2", bm_.get());
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&, i] {
      for (int k = 1; k <= kCommits; ++k) {
        TTxn t(bm_.get());
        Poke(names[static_cast<size_t>(i)], &t, 1, static_cast<uint8_t>(k));
        // Mixed kinds retire each other's lingering journals (J14, J15):
        // mostly the reusable file, now and then no journal or a file of its own.
        if (k % 7 == 3) {
          t.FlushNow = true;
        } else {
          auto* journal = new Tvx1xRollbackJournalEngine("/db/" + std::to_string(t.GetSequence()) + ".v$2");
          if (k % 5 != 0) journal->SetSlot(slot);
          t.SetJournal(journal);
        }
        if (Raised([&] { t.Commit(); }).Code != 0) {
          ++failures;
          t.Rollback();
        }
      }
    });
  }
  for (std::thread& th : threads) th.join();
  EXPECT_EQ(failures.load(), 0);
  slot.reset();  // J15: what lingers goes to disk first
  EXPECT_TRUE(Journals().empty());
  for (const std::string& name : names) EXPECT_EQ(fs_.Durable(name)[1 * 4096 + 16], kCommits) << name;
}

// The folder's reusable journal file lends its holders one buffer for the
// records waiting in memory. A commit whose records fill more than one
// write chunk is followed by a small one; the small one is stopped at each
// of its writes, syncs, resizes and deletes in turn, then the power goes:
// recovery finds only records of the journal it reads (nothing left over
// from the large one in the buffer), the tables hold the state after the
// first commit or after the second, and a commit reported done stays. The
// buffer goes back to the file empty and never larger than one chunk's
// most.
TEST_F(JournalTest, ABufferLentByTheReusableFileCarriesNothingFromOneHolderToTheNext) {
  TManualClock clock;
  const std::string f = "/db/big.dat", g = "/db/small.dat";
  constexpr uint32_t kBlocks = 300;  // 299 records of 4 KB: more than one chunk
  static_assert((kBlocks - 1) * (4096 + vxJournalRecordSize) > vxJournalWriteChunk);
  Create(f, kBlocks);
  Create(g, 3);
  const std::vector<uint8_t> baseF = fs_.Contents(f), baseG = fs_.Contents(g);
  const auto state = [&] { return std::make_pair(Stored(f), Stored(g)); };
  const uint32_t ops = TFaultFileSystem::OpWrite | TFaultFileSystem::OpSync | TFaultFileSystem::OpSetSize |
                       TFaultFileSystem::OpDelete;
  std::vector<std::pair<std::vector<uint8_t>, std::vector<uint8_t>>> states;
  auto run = [&](int crashAt, bool& crashed) {
    RestartFrom({{f, &baseF}, {g, &baseG}});
    auto slot = std::make_shared<TvxJournalSlot>("/db/0.v$2", bm_.get());
    auto commit = [&](const std::function<void(TvxBaseTransaction*)>& change) {
      TTxn t(bm_.get());
      change(&t);
      auto* journal = new Tvx1xRollbackJournalEngine("/db/" + std::to_string(t.GetSequence()) + ".v$2");
      journal->SetSlot(slot);
      t.SetJournal(journal);
      const bool done = Raised([&] { t.Commit(); }).Code == 0;
      if (!done) t.Rollback();
      return done;
    };
    EXPECT_TRUE(commit([&](TvxBaseTransaction* t) {
      for (uint32_t b = 1; b < kBlocks; ++b) Poke(f, t, b, static_cast<uint8_t>(b));
    }));
    EXPECT_TRUE(slot->Buffer.empty());
    EXPECT_GT(slot->Buffer.capacity(), 0u) << "the buffer stays with the file";
    EXPECT_LE(slot->Buffer.capacity(), vxJournalAppendCapacity);
    if (crashAt == 0) states = {state()};
    if (crashAt > 0) fs_.CrashAt(ops, crashAt);
    const bool done = commit([&](TvxBaseTransaction* t) {
      Poke(g, t, 1, 0xA1);
      Poke(g, t, 2, 0xA2);
    });
    crashed = fs_.Crashed();
    if (crashAt == 0) {
      EXPECT_TRUE(slot->Buffer.empty());
      states.push_back(state());
    }
    CloseAll();
    slot.reset();
    bm_.reset();
    return done;
  };
  bool crashed = false;
  ASSERT_TRUE(run(0, crashed));
  ASSERT_EQ(states.size(), 2u);
  ASSERT_NE(states[0], states[1]);
  auto check = [&](bool done) {
    vx1xRollbackJournalEngineClass().RecoverJournalFiles("db", "/db/");
    Open(f);
    Open(g);
    const auto now = state();
    EXPECT_TRUE(now == states[0] || now == states[1]) << "neither the first commit's state nor the second's";
    if (done) {
      EXPECT_TRUE(now == states[1]) << "a commit reported done was lost";
    }
  };
  EXPECT_GT(SweepCrashes(true, [&](int n, bool& stopped) { return run(n, stopped); }, check), 2);
  CloseAll();
}

// A write-through commit (the buffer manager commits the outermost level
// early, memory short) leaves the transaction its journal, so its final
// commit is journalled too. Both commits are stopped at every write, sync,
// resize and delete in turn, then power is lost or the process killed:
// after recovery the table holds the state before, after the early commit,
// or after the final one - never a mix - and what was reported done stays.
TEST_F(JournalTest, AWriteThroughCommitKeepsItsJournalThroughACrashAtEveryStep) {
  TManualClock clock;
  const std::string f = "/db/w.dat";
  Create(f, 4);
  const std::vector<uint8_t> base = fs_.Contents(f);
  const std::vector<uint8_t> before = Stored(f);
  const uint32_t ops = TFaultFileSystem::OpWrite | TFaultFileSystem::OpSync | TFaultFileSystem::OpSetSize |
                       TFaultFileSystem::OpDelete;
  struct TOutcome {
    bool early = false;  // the write-through commit went through
    bool final = false;  // the final commit was reported done
    bool kept = false;   // the transaction still had its journal after the early commit
  };
  auto run = [&](const TvxJournalEngineClass& cls, int crashAt, bool finish) {
    TOutcome o;
    RestartFrom({{f, &base}});
    {
      TTxn t(bm_.get());
      t.SetJournal(cls.Create("/db/" + std::to_string(t.GetSequence()) + ".v$2"));
      if (crashAt > 0) fs_.CrashAt(ops, crashAt);
      Poke(f, &t, 1, 0x51);
      Allocate(f, &t, 0x52);  // appended
      o.early = bm_->CommitWriteThrough(&t) && !t.GetFailed();
      o.kept = t.GetJournal() != nullptr;
      if (finish && o.early) {
        Poke(f, &t, 2, 0x53);
        Poke(f, &t, 1, 0x54);
        Allocate(f, &t, 0x55);  // appended
        o.final = Raised([&] { t.Commit(); }).Code == 0;
      }
      if (!o.final) t.Rollback();
    }
    CloseAll();
    bm_.reset();
    return o;
  };
  auto recover = [&](const TvxJournalEngineClass& cls) {
    NewManager();
    cls.RecoverJournalFiles("db", "/db/");
    EXPECT_TRUE(Journals().empty());
    Open(f);
    return Stored(f);
  };

  const TvxJournalEngineClass* classes[] = {&vx1xRollbackJournalEngineClass(), &vx1xCommitJournalEngineClass(),
                                            &vx1xJournalEngineClass()};
  for (const TvxJournalEngineClass* cls : classes) {
    SCOPED_TRACE(cls->Class->Name);
    TOutcome o = run(*cls, 0, false);
    ASSERT_TRUE(o.early);
    EXPECT_TRUE(o.kept) << "the early commit used up the transaction's journal";
    const std::vector<uint8_t> early = recover(*cls);
    o = run(*cls, 0, true);
    ASSERT_TRUE(o.final);
    const std::vector<uint8_t> final = recover(*cls);
    ASSERT_NE(early, before);
    ASSERT_NE(final, early);
    for (bool powerLoss : {true, false}) {
      SCOPED_TRACE(powerLoss ? "power loss" : "process kill");
      int steps = 0;
      for (int n = 1; n < 500; ++n) {
        SCOPED_TRACE(n);
        o = run(*cls, n, true);
        const bool crashed = fs_.Crashed();
        fs_.ClearErrors();
        if (!crashed) steps = n - 1;
        if (powerLoss)
          fs_.PowerLoss();
        else
          fs_.ProcessKill();
        const std::vector<uint8_t> now = recover(*cls);
        EXPECT_TRUE(now == before || now == early || now == final) << "a mix of states";
        if (o.early) {
          EXPECT_NE(now, before) << "the early commit was lost";
        }
        if (o.final) {
          EXPECT_EQ(now, final) << "a commit reported done was lost";
        }
        TTxn reader(bm_.get());
        for (uint32_t b = 1; b < File(f)->GetCommittedUsedBlocks(); ++b) EXPECT_NO_THROW(Peek(f, &reader, b));
        if (!crashed) break;
      }
      EXPECT_GT(steps, 10) << "both commits were stopped at every one of their steps";
    }
    CloseAll();
  }
}



// The tables as stored, without the sequence stamps (bytes 8..15 of each
// block): a commit without a journal that a crash stops between a data
// block and block 0 is then still one state or the other.
std::vector<uint8_t> Unstamped(std::vector<uint8_t> bytes) {
  for (size_t at = 0; at + 16 <= bytes.size(); at += 4096) std::fill(bytes.begin() + at + 8, bytes.begin() + at + 16, 0);
  return bytes;
}


// Lingering journals (J13-J15): commits in the folder's reusable journal
// file are reported done after one journal sync, their table files written
// but not forced to disk; the next commit, a commit of another kind on
// those files, or closing a file retires the journal first. A sequence of
// commits - journalled ones in a row, a commit without a journal, one with
// a journal file of its own, a write-through commit and the rest of its
// transaction, a table closed and opened again - is stopped at its N-th
// write, sync, resize or delete (N = 1, 2, 3 ... until it completes); then
// the power goes or the process is killed. After a restart with recovery
// the tables hold exactly the state after one of the commits - never a
// mix, never older than the last commit reported done, never newer than
// the one running - and every block passes its checks.
TEST_F(JournalTest, LingeringJournalsSurviveACrashAtEveryStepOfMixedCommits) {
  TManualClock clock;  // no background flushes: only what the commits force is durable
  const std::string f = "/db/l.dat", g = "/db/m.dat";
  Create(f, 6);
  Create(g, 2);
  const std::vector<uint8_t> baseF = fs_.Contents(f), baseG = fs_.Contents(g);
  const auto state = [&] { return std::make_pair(Unstamped(Stored(f)), Unstamped(Stored(g))); };
  using TState = std::pair<std::vector<uint8_t>, std::vector<uint8_t>>;
  const uint32_t ops = TFaultFileSystem::OpWrite | TFaultFileSystem::OpSync | TFaultFileSystem::OpSetSize |
                       TFaultFileSystem::OpDelete;

  struct TRun {
    int Done = 0;          // commits reported done
    int Lingered = 0;      // commits whose journal stayed in the reusable file
    bool SlotKept = false;
  };
  // Runs the sequence from the base state until a commit fails; records the
  // state after every commit reported done.
  auto run = [&](const TvxJournalEngineClass& cls, int crashAt, std::vector<TState>* states) {
    TRun r;
    RestartFrom({{f, &baseF}, {g, &baseG}});
    if (states) states->push_back(state());
    auto slot = std::make_shared<TvxJournalSlot>("/db/0.v$2", bm_.get());
    auto journal = [&](TvxBaseTransaction* t, bool reusable) {
      TvxBaseJournalEngine* j = cls.Create("/db/" + std::to_string(t->GetSequence()) + ".v$2");
      if (reusable) j->SetSlot(slot);
      t->SetJournal(j);
    };
    auto done = [&]() {
      ++r.Done;
      bm_->GetPadlock().Lock();
      r.Lingered += slot->Lingering.empty() ? 0 : 1;
      bm_->GetPadlock().Unlock();
      if (states) states->push_back(state());
    };
    // One commit: `change` then the commit as `kind` asks. False when it failed.
    enum TKind { Reusable, Own, Plain };
    auto commit = [&](TKind kind, const std::function<void(TvxBaseTransaction*)>& change) {
      TTxn t(bm_.get());
      change(&t);
      if (kind == Plain)
        t.FlushNow = true;  // durable when reported done, without a journal
      else
        journal(&t, kind == Reusable);
      if (Raised([&] { t.Commit(); }).Code != 0) {
        t.Rollback();
        return false;
      }
      done();
      return true;
    };
    if (crashAt > 0) fs_.CrashAt(ops, crashAt);
    [&] {
      // 1. Both tables' first commit: they are forced to disk (not yet known on disk).
      if (!commit(Reusable, [&](TvxBaseTransaction* t) { Poke(f, t, 2, 0x21), Poke(g, t, 1, 0x31); })) return;
      // 2-3. Journals that linger; the second retires the first.
      if (!commit(Reusable, [&](TvxBaseTransaction* t) { Poke(f, t, 2, 0x22), Allocate(f, t, 0x23); })) return;
      if (!commit(Reusable, [&](TvxBaseTransaction* t) { Poke(g, t, 1, 0x32), Poke(f, t, 5, 0x24); })) return;
      // 4. Without a journal, on a covered file: the journal is retired in full first.
      if (!commit(Plain, [&](TvxBaseTransaction* t) { Poke(f, t, 5, 0x25); })) return;
      if (!commit(Reusable, [&](TvxBaseTransaction* t) { Poke(f, t, 1, 0x26), Allocate(g, t, 0x33); })) return;
      // 6. A journal file of its own over covered files.
      if (!commit(Own, [&](TvxBaseTransaction* t) { Poke(g, t, 1, 0x34), Free(f, t, 4); })) return;
      if (!commit(Reusable, [&](TvxBaseTransaction* t) { Poke(f, t, 2, 0x2A); })) return;
      // 8. A write-through commit and the rest of its transaction.
      {
        TTxn t(bm_.get());
        journal(&t, true);
        Poke(f, &t, 3, 0x27);
        Poke(g, &t, 2, 0x35);
        if (!bm_->CommitWriteThrough(&t) || t.GetFailed()) {
          t.Rollback();
          return;
        }
        done();
        Poke(f, &t, 2, 0x28);
        if (Raised([&] { t.Commit(); }).Code != 0) {
          t.Rollback();
          return;
        }
        done();
      }
      // 9. A covered table closed and opened again, then commits on it.
      if (Raised([&] { File(g)->Close(); }).Code != 0) return;
      bm_->bmRemoveFile(File(g));
      if (Raised([&] { Open(g); }).Code != 0) return;
      if (!commit(Reusable, [&](TvxBaseTransaction* t) { Poke(g, t, 1, 0x36), Poke(f, t, 1, 0x29); })) return;
      if (!commit(Reusable, [&](TvxBaseTransaction* t) { Poke(g, t, 2, 0x37), Poke(f, t, 5, 0x2B); })) return;
      commit(Reusable, [&](TvxBaseTransaction* t) { Poke(f, t, 3, 0x2C); });
    }();
    CloseAll();
    r.SlotKept = slot->Kept;
    slot.reset();
    bm_.reset();
    return r;
  };

  const TvxJournalEngineClass* classes[] = {&vx1xRollbackJournalEngineClass(), &vx1xCommitJournalEngineClass(),
                                            &vx1xJournalEngineClass()};
  for (const TvxJournalEngineClass* cls : classes) {
    SCOPED_TRACE(cls->Class->Name);
    std::vector<TState> states;
    const TRun full = run(*cls, 0, &states);
    ASSERT_EQ(full.Done, 12);
    ASSERT_EQ(states.size(), 13u);
    for (size_t k = 1; k < states.size(); ++k) ASSERT_NE(states[k], states[k - 1]) << k;
    // Kinds 1 and 2 linger in the reusable file (kind 0 leaves recovery a
    // choice of direction, so it never does).
    if (cls == &vx1xJournalEngineClass())
      EXPECT_EQ(full.Lingered, 0);
    else
      EXPECT_GE(full.Lingered, 5);
    EXPECT_FALSE(full.SlotKept);
    EXPECT_TRUE(Journals().empty()) << "closing the tables and the folder retires the journal";
    for (bool powerLoss : {true, false}) {
      SCOPED_TRACE(powerLoss ? "power loss" : "process kill");
      int steps = 0;
      for (int n = 1; n < 2000; ++n) {
        SCOPED_TRACE(n);
        const TRun r = run(*cls, n, nullptr);
        const bool crashed = fs_.Crashed();
        fs_.ClearErrors();
        if (!crashed) {
          EXPECT_EQ(r.Done, 12);
          steps = n - 1;
        }
        if (powerLoss)
          fs_.PowerLoss();
        else
          fs_.ProcessKill();
        NewManager();
        cls->RecoverJournalFiles("db", "/db/");
        EXPECT_TRUE(Journals().empty());
        Open(f);
        Open(g);
        const auto now = state();
        const auto it = std::find(states.begin(), states.end(), now);
        EXPECT_TRUE(it != states.end()) << "a mix of states";
        if (it != states.end()) {
          EXPECT_GE(it - states.begin(), r.Done) << "a commit reported done was lost";
          EXPECT_LE(it - states.begin(), r.Done + 1) << "a commit that never began appeared";
        }
        TTxn reader(bm_.get());
        for (const std::string& name : {f, g})
          for (uint32_t b = 1; b < File(name)->GetCommittedUsedBlocks(); ++b) EXPECT_NO_THROW(Peek(name, &reader, b));
        CloseAll();
        if (HasFailure()) return;
        if (!crashed) break;
      }
      EXPECT_GT(steps, 40) << "the commits were stopped at every one of their steps";
    }
  }
}

// ---- chains of groups in the reusable journal file ------------------------------------------


// Seals `count` records of a hand-made journal from record `first` on as
// one group numbered `number` (its last record flagged).
void SealGroup(std::vector<uint8_t>& j, int first, int count, uint64_t number) {
  for (int index = 0; index < count; ++index) {
    uint8_t* r = j.data() + 12 + static_cast<size_t>(first + index) * (268 + 4096);
    vxsr::PutU16(r + 10, 1);
    vxsr::PutU64(r + 244, number);
    PutU32(r + 252, static_cast<uint32_t>(index));
    PutU32(r + 256, index == count - 1 ? 1u : 0u);
    PutU32(r + 260, vxCrc32(r + 268, 4096));
    PutU32(r + 264, vxCrc32(r, 264));
  }
}


// Recovery redoes, in the file's order, every complete group of a chain
// numbered above the one before it, and nothing from the first group that
// is torn, fails a checksum, or carries an older number (what lies past a
// chain's end is older); without a complete first group nothing at all.
TEST_F(JournalTest, RecoveryReplaysTheCompleteGroupsOfAChainInOrder) {
  const std::string f = "/db/chain.dat";
  Create(f, 3);
  CloseAll();
  const std::vector<uint8_t> table = fs_.Contents(f);
  constexpr size_t kRecord = 268 + 4096;
  auto record = [](int n) { return 12 + static_cast<size_t>(n) * kRecord; };
  // Groups: 5 = records 0..1 (blocks 1, 2), 6 = record 2 (block 1), 8 = record 3 (block 2).
  auto chain = [&] {
    std::vector<uint8_t> j = MakeJournal(1, false, {{f, 1, 0, 0xA1}, {f, 2, 0, 0xA2}, {f, 1, 0, 0xB1}, {f, 2, 0, 0xC2}});
    SealGroup(j, 0, 2, 5);
    SealGroup(j, 2, 1, 6);
    SealGroup(j, 3, 1, 8);
    return j;
  };
  struct Case {
    const char* what;
    std::function<void(std::vector<uint8_t>&)> change;
    int block1, block2;  // byte 16 of each block after recovery
  } cases[] = {
      {"every group complete", [](std::vector<uint8_t>&) {}, 0xB1, 0xC2},
      {"the last group's image damaged", [&](std::vector<uint8_t>& j) { j[record(3) + 268 + 100] ^= 1; }, 0xB1, 0xA2},
      {"the last group cut short", [&](std::vector<uint8_t>& j) { j.resize(j.size() - 10); }, 0xB1, 0xA2},
      {"a middle group torn: what follows is not applied",
       [&](std::vector<uint8_t>& j) { j[record(2) + 30] ^= 1; }, 0xA1, 0xA2},
      {"a middle group with an older number",
       [&](std::vector<uint8_t>& j) { SealGroup(j, 2, 1, 4); }, 0xA1, 0xA2},
      {"a middle group with the same number",
       [&](std::vector<uint8_t>& j) { SealGroup(j, 2, 1, 5); }, 0xA1, 0xA2},
      {"the first group unsealed", [&](std::vector<uint8_t>& j) { j[record(0) + 10] = 0; }, 1, 2},
      {"an older group past the chain's end",
       [&](std::vector<uint8_t>& j) {
         std::vector<uint8_t> stale = MakeJournal(1, false, {{f, 1, 0, 0xD1}});
         SealGroup(stale, 0, 1, 7);
         j.insert(j.end(), stale.begin() + 12, stale.end());
       },
       0xB1, 0xC2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fs_.PutFile(f, table);
    std::vector<uint8_t> j = chain();
    c.change(j);
    fs_.PutFile("/db/0.v$2", j);
    vx1xRollbackJournalEngineClass().RecoverJournalFiles("db", "/db");
    EXPECT_FALSE(fs_.Exists("/db/0.v$2"));
    const std::vector<uint8_t> now = fs_.Contents(f);
    EXPECT_EQ(now[1 * 4096 + 16], c.block1);
    EXPECT_EQ(now[2 * 4096 + 16], c.block2);
  }
}

// Journalled commits in the reusable file append their group to the chain
// and force only the journal: one sync per commit. A commit that finds the
// chain at its bound checkpoints it first (the covered table on disk),
// then starts a new chain at the file's start.
TEST_F(JournalTest, ACommitAppendedToTheChainMakesOneSync) {
  TManualClock clock;
  const std::string f = "/db/one.dat";
  Create(f, 3);
  auto slot = std::make_shared<TvxJournalSlot>("/db/0.v$2", bm_.get());
  slot->MaxChainGroups = 3;
  std::vector<int> syncs, tableSyncs;
  for (int k = 1; k <= 8; ++k)
    CommitCountingSyncs(f, slot, 1 + static_cast<uint32_t>(k % 2), static_cast<uint8_t>(k), syncs, tableSyncs);
  // 1: a new chain; 2-3: groups appended; 4: the bound - checkpoint (the
  // table forced), a new chain; 5-6 appended; 7: checkpoint; 8 appended.
  EXPECT_EQ(syncs, (std::vector<int>{1, 1, 1, 2, 1, 1, 2, 1}));
  EXPECT_EQ(tableSyncs, (std::vector<int>{0, 0, 0, 1, 0, 0, 1, 0}));
  // The chain holds the last two commits (groups of two records: the block
  // and block 0); the older groups after them in the file do not count.
  EXPECT_EQ(Tvx1xJournalEngine::jeSealedEnd(slot->File.get()), 12 + 4 * int64_t{268 + 4096});
  EXPECT_NE(fs_.Durable(f), fs_.Contents(f)) << "the chain covers what is not on disk";
  slot.reset();  // the folder goes: the chain is checkpointed
  EXPECT_EQ(fs_.Durable(f), fs_.Contents(f));
  EXPECT_TRUE(Journals().empty());
}

// A file opened again is not known to be on disk (recovery must find the
// files a lingering journal covers): its first commit in the reusable
// file forces it, and then leaves its journal lingering rather than
// making it useless - two syncs, the journal's and the table's; the next
// commit appends its group with one.
TEST_F(JournalTest, AFirstCommitOnAFileOpenedAgainLingersOnceItForcedTheFile) {
  TManualClock clock;
  const std::string f = "/db/first.dat";
  Create(f, 3);
  CloseAll();
  Open(f);
  ASSERT_FALSE(File(f)->bfIsOnDisk());
  auto slot = std::make_shared<TvxJournalSlot>("/db/0.v$2", bm_.get());
  std::vector<int> syncs, tableSyncs;
  std::vector<bool> lingering;
  for (int k = 1; k <= 2; ++k) {
    CommitCountingSyncs(f, slot, static_cast<uint32_t>(k), static_cast<uint8_t>(0x40 + k), syncs, tableSyncs);
    bm_->GetPadlock().Lock();
    lingering.push_back(!slot->Lingering.empty());
    bm_->GetPadlock().Unlock();
    if (k == 1) {
      EXPECT_EQ(fs_.Durable(f), fs_.Contents(f)) << "the first commit forced the table";
    }
  }
  EXPECT_EQ(syncs, (std::vector<int>{2, 1}));
  EXPECT_EQ(tableSyncs, (std::vector<int>{1, 0}));
  EXPECT_EQ(lingering, (std::vector<bool>{true, true}));
  CloseAll();  // closing the covered file checkpoints the chain
  EXPECT_EQ(fs_.Durable(f), fs_.Contents(f));
  slot.reset();
  EXPECT_TRUE(Journals().empty());
}

// A commit appended to a chain that fails before its sync on a full disk
// forces the chain's files, but when the first record cannot be unsealed
// either the chain stays complete for recovery: the files it covered wait
// for it (9218) instead of taking commits its redo would overwrite, and
// after a power loss recovery leaves every acknowledged commit.
TEST_F(JournalTest, AChainLeftForRecoveryKeepsTheFilesItCoveredWaiting) {
  TManualClock clock;
  const std::string f = "/db/covered.dat", g = "/db/other.dat";
  Create(f, 3);
  Create(g, 3);
  auto slot = std::make_shared<TvxJournalSlot>("/db/0.v$2", bm_.get());
  auto commit = [&](const std::string& name, uint8_t value, bool reusable) {
    TTxn t(bm_.get());
    auto* journal = new Tvx1xRollbackJournalEngine("/db/" + std::to_string(t.GetSequence()) + ".v$2");
    if (reusable) journal->SetSlot(slot);
    t.SetJournal(journal);
    const int32_t code = Raised([&] {
                           Poke(name, &t, 1, value);
                           t.Commit();
                         }).Code;
    if (code != 0) t.Rollback();
    return code;
  };
  ASSERT_EQ(commit(f, 0x11, true), 0);  // lingers over f
  fs_.InjectError(TFaultFileSystem::OpWrite | TFaultFileSystem::OpSetSize, 1, ENOSPC, true);
  EXPECT_EQ(commit(g, 0x21, true), 9218);
  fs_.ClearErrors();
  EXPECT_EQ(RecoveryJournal(f), "/db/0.v$2");
  const int32_t later = commit(f, 0x12, false);
  EXPECT_EQ(later, 9218) << "f waits for the chain's recovery";
  EXPECT_NO_THROW(bm_->bmCheckInvariants());
  slot.reset();
  CloseAll();
  fs_.PowerLoss();
  NewManager();
  vx1xRollbackJournalEngineClass().RecoverJournalFiles("db", "/db/");
  Open(f);
  Open(g);
  TTxn reader(bm_.get());
  EXPECT_EQ(Peek(f, &reader, 1), later == 0 ? 0x12 : 0x11) << "every acknowledged commit stays";
  EXPECT_NE(Peek(g, &reader, 1), 0x21);
  EXPECT_TRUE(Journals().empty());
}

// The successor of the sweep above for chains: with a bound of three groups,
// commits in the reusable file append group after group (one sync each)
// until the bound checkpoints the chain; commits without a journal, with a
// journal file of their own, write-through commits and a covered table
// closed and opened again checkpoint it first. The sequence is stopped at
// its N-th write, sync, resize or delete (N = 1, 2, 3 ... until it
// completes), then the power goes or the process is killed. After recovery
// the tables hold exactly the state after one of the commits - never a
// mix, never older than the last commit reported done, never newer than the
// one running - and every block passes its checks.
TEST_F(JournalTest, ChainedJournalsSurviveACrashAtEveryStepOfMixedCommits) {
  TManualClock clock;  // no background flushes: only what the commits force is durable
  const std::string f = "/db/l.dat", g = "/db/m.dat", h = "/db/n.dat";
  Create(f, 6);
  Create(g, 2);
  Create(h, 2);
  const std::vector<uint8_t> baseF = fs_.Contents(f), baseG = fs_.Contents(g), baseH = fs_.Contents(h);
  const auto state = [&] { return std::vector<std::vector<uint8_t>>{Unstamped(Stored(f)), Unstamped(Stored(g)), Unstamped(Stored(h))}; };
  using TState = std::vector<std::vector<uint8_t>>;
  const uint32_t ops = TFaultFileSystem::OpWrite | TFaultFileSystem::OpSync | TFaultFileSystem::OpSetSize |
                       TFaultFileSystem::OpDelete;
  constexpr int kCommits = 22;

  struct TRun {
    int Done = 0;        // commits reported done
    int Appended = 0;    // commits reported done whose group followed another in the chain
    int LongestChain = 0;
    bool SlotKept = false;
  };
  auto run = [&](int crashAt, std::vector<TState>* states) {
    TRun r;
    // h is not forced to disk since opened: a commit on it cannot linger
    RestartFrom({{f, &baseF}, {g, &baseG}, {h, &baseH}});
    if (states) states->push_back(state());
    auto slot = std::make_shared<TvxJournalSlot>("/db/0.v$2", bm_.get());
    slot->MaxChainGroups = 3;
    auto journal = [&](TvxBaseTransaction* t, bool reusable) {
      TvxBaseJournalEngine* j = vx1xRollbackJournalEngineClass().Create("/db/" + std::to_string(t->GetSequence()) + ".v$2");
      if (reusable) j->SetSlot(slot);
      t->SetJournal(j);
    };
    int groups = 0;
    auto done = [&]() {
      ++r.Done;
      bm_->GetPadlock().Lock();
      if (slot->ChainGroups > 1 && slot->ChainGroups == groups + 1) ++r.Appended;
      groups = slot->ChainGroups;
      r.LongestChain = std::max(r.LongestChain, groups);
      bm_->GetPadlock().Unlock();
      if (states) states->push_back(state());
    };
    enum TKind { Reusable, Own, Plain };
    auto commit = [&](TKind kind, const std::function<void(TvxBaseTransaction*)>& change) {
      TTxn t(bm_.get());
      change(&t);
      if (kind == Plain)
        t.FlushNow = true;
      else
        journal(&t, kind == Reusable);
      if (Raised([&] { t.Commit(); }).Code != 0) {
        t.Rollback();
        return false;
      }
      done();
      return true;
    };
    if (crashAt > 0) fs_.CrashAt(ops, crashAt);
    [&] {
      // 1. Forced to disk: the tables are not known on disk yet.
      if (!commit(Reusable, [&](TvxBaseTransaction* t) { Poke(f, t, 2, 0x21), Poke(g, t, 1, 0x31); })) return;
      // 2-8. A chain: a new one, a group appended, then one that cannot
      //      join it (a table not yet known on disk): the chain's files are
      //      forced before that group ends the chain. A new chain grows to
      //      the bound, which checkpoints it (8), and starts anew.
      if (!commit(Reusable, [&](TvxBaseTransaction* t) { Poke(f, t, 2, 0x22), Allocate(f, t, 0x23); })) return;
      if (!commit(Reusable, [&](TvxBaseTransaction* t) { Poke(g, t, 1, 0x32), Poke(f, t, 5, 0x24); })) return;
      if (!commit(Reusable, [&](TvxBaseTransaction* t) { Poke(h, t, 1, 0x41), Poke(f, t, 3, 0x2F); })) return;
      if (!commit(Reusable, [&](TvxBaseTransaction* t) { Free(f, t, 6); })) return;
      if (!commit(Reusable, [&](TvxBaseTransaction* t) { Poke(f, t, 1, 0x2D), Allocate(g, t, 0x38); })) return;
      if (!commit(Reusable, [&](TvxBaseTransaction* t) { Poke(g, t, 2, 0x39), Poke(h, t, 2, 0x42); })) return;
      if (!commit(Reusable, [&](TvxBaseTransaction* t) { Poke(f, t, 2, 0x20); })) return;
      // 9. Without a journal, on a covered file.
      if (!commit(Plain, [&](TvxBaseTransaction* t) { Poke(f, t, 5, 0x25); })) return;
      if (!commit(Reusable, [&](TvxBaseTransaction* t) { Poke(f, t, 1, 0x26), Allocate(g, t, 0x33); })) return;
      if (!commit(Reusable, [&](TvxBaseTransaction* t) { Poke(f, t, 3, 0x2E); })) return;
      // 12. A journal file of its own over covered files.
      if (!commit(Own, [&](TvxBaseTransaction* t) { Poke(g, t, 1, 0x34), Free(f, t, 4); })) return;
      if (!commit(Reusable, [&](TvxBaseTransaction* t) { Poke(f, t, 2, 0x2A); })) return;
      if (!commit(Reusable, [&](TvxBaseTransaction* t) { Poke(g, t, 2, 0x3A); })) return;
      // 15-16. A write-through commit on covered files and the rest of its
      //        transaction, in a journal file of their own.
      {
        TTxn t(bm_.get());
        journal(&t, false);
        Poke(f, &t, 3, 0x27);
        Poke(g, &t, 2, 0x35);
        if (!bm_->CommitWriteThrough(&t) || t.GetFailed()) {
          t.Rollback();
          return;
        }
        done();
        Poke(f, &t, 2, 0x28);
        if (Raised([&] { t.Commit(); }).Code != 0) {
          t.Rollback();
          return;
        }
        done();
      }
      if (!commit(Reusable, [&](TvxBaseTransaction* t) { Poke(g, t, 1, 0x3B); })) return;
      // 18. A covered table closed and opened again, written without a
      //     journal (the chain must not be redone over that), then commits on it.
      if (Raised([&] { File(g)->Close(); }).Code != 0) return;
      bm_->bmRemoveFile(File(g));
      if (Raised([&] { Open(g); }).Code != 0) return;
      if (!commit(Plain, [&](TvxBaseTransaction* t) { Poke(g, t, 1, 0x3D); })) return;
      if (!commit(Reusable, [&](TvxBaseTransaction* t) { Poke(g, t, 1, 0x36), Poke(f, t, 1, 0x29); })) return;
      if (!commit(Reusable, [&](TvxBaseTransaction* t) { Poke(g, t, 2, 0x37), Poke(f, t, 5, 0x2B); })) return;
      if (!commit(Reusable, [&](TvxBaseTransaction* t) { Poke(f, t, 3, 0x2C); })) return;
      commit(Reusable, [&](TvxBaseTransaction* t) { Poke(g, t, 1, 0x3C); });
    }();
    CloseAll();
    r.SlotKept = slot->Kept;
    slot.reset();
    bm_.reset();
    return r;
  };

  std::vector<TState> states;
  const TRun full = run(0, &states);
  ASSERT_EQ(full.Done, kCommits);
  ASSERT_EQ(states.size(), static_cast<size_t>(kCommits + 1));
  for (size_t k = 1; k < states.size(); ++k) ASSERT_NE(states[k], states[k - 1]) << k;
  EXPECT_GE(full.Appended, 5) << "commits appended their groups to a chain";
  EXPECT_EQ(full.LongestChain, 3) << "the bound checkpoints the chain";
  EXPECT_FALSE(full.SlotKept);
  EXPECT_TRUE(Journals().empty()) << "closing the tables and the folder checkpoints the chain";
  for (bool powerLoss : {true, false}) {
    SCOPED_TRACE(powerLoss ? "power loss" : "process kill");
    int steps = 0;
    for (int n = 1; n < 3000; ++n) {
      SCOPED_TRACE(n);
      const TRun r = run(n, nullptr);
      const bool crashed = fs_.Crashed();
      fs_.ClearErrors();
      if (!crashed) {
        EXPECT_EQ(r.Done, kCommits);
        steps = n - 1;
      }
      if (powerLoss)
        fs_.PowerLoss();
      else
        fs_.ProcessKill();
      NewManager();
      vx1xRollbackJournalEngineClass().RecoverJournalFiles("db", "/db/");
      EXPECT_TRUE(Journals().empty());
      Open(f);
      Open(g);
      Open(h);
      const auto now = state();
      const auto it = std::find(states.begin(), states.end(), now);
      EXPECT_TRUE(it != states.end()) << "a mix of states";
      if (it != states.end()) {
        EXPECT_GE(it - states.begin(), r.Done) << "a commit reported done was lost";
        EXPECT_LE(it - states.begin(), r.Done + 1) << "a commit that never began appeared";
      }
      TTxn reader(bm_.get());
      for (const std::string& name : {f, g, h})
        for (uint32_t b = 1; b < File(name)->GetCommittedUsedBlocks(); ++b) EXPECT_NO_THROW(Peek(name, &reader, b));
      CloseAll();
      if (HasFailure()) return;
      if (!crashed) break;
    }
    EXPECT_GT(steps, 60) << "the commits were stopped at every one of their steps";
  }
}

// ---- covered tables parked (J19) -------------------------------------------------------------

// A table closed between commits is parked with its descriptor, and the
// chain goes on covering it: the close forces nothing, the reopen takes
// the descriptor back as a file on disk, and the next commit appends its
// group with one sync. The checkpoint at the bound forces the parked file
// through its descriptor; dropping a covered parked table checkpoints the
// chain first.
TEST_F(JournalTest, AClosedTableStaysCoveredByTheChainWhileParked) {
  TManualClock clock;
  fs_.KeepIdentities();
  const char* f = "/db/pf.dat";
  const char* g = "/db/pg.dat";
  Create(f, 3);
  Create(g, 3);
  auto slot = std::make_shared<TvxJournalSlot>("/db/0.v$2", bm_.get());
  slot->MaxChainGroups = 4;
  EXPECT_EQ(CommitInSlot(slot, {f, g}, 0x11), 1);
  Park(f);
  ASSERT_EQ(bm_->GetParkedFileCount(), 1);
  EXPECT_NE(fs_.Durable(f), fs_.Contents(f)) << "parking forced the covered table";
  EXPECT_NO_THROW(bm_->bmCheckInvariants());
  EXPECT_EQ(CommitInSlot(slot, {g}, 0x12), 1) << "the chain grows over the parked table";
  ASSERT_TRUE(Unpark(f)->bfIsOnDisk()) << "the descriptor taken back names the file forced before";
  EXPECT_EQ(bm_->GetParkedFileCount(), 0);
  EXPECT_EQ(CommitInSlot(slot, {f, g}, 0x13), 1);
  Park(f);
  EXPECT_EQ(CommitInSlot(slot, {g}, 0x14), 1);
  // The bound: the chain's files - the parked one through its descriptor - first.
  EXPECT_EQ(CommitInSlot(slot, {g}, 0x15), 3);
  EXPECT_EQ(fs_.Durable(f), fs_.Contents(f));
  Park(g);
  EXPECT_EQ(bm_->GetParkedFileCount(), 2);
  EXPECT_NE(fs_.Durable(g), fs_.Contents(g));
  bm_->bmDropParkedFiles(g);
  EXPECT_EQ(fs_.Durable(g), fs_.Contents(g)) << "a dropped table is on disk before it goes";
  EXPECT_EQ(Tvx1xJournalEngine::jeSealedEnd(slot->File.get()), 0) << "and the chain over it is ended";
  EXPECT_EQ(bm_->GetParkedFileCount(), 1);
  slot.reset();
  EXPECT_TRUE(Journals().empty());
}

// A parked covered table whose name leads to another file when it is
// opened again (the file replaced behind the engine's back): its
// descriptor is not taken back, and before it is closed the chain is
// checkpointed through it. A crash then leaves the new file as it is:
// no redo of the old table's blocks lands on it.
TEST_F(JournalTest, AParkedCoveredTableReplacedOnDiskIsNotRedoneOver) {
  TManualClock clock;
  fs_.KeepIdentities();
  const char* f = "/db/rf.dat";
  Create(f, 3);
  auto slot = std::make_shared<TvxJournalSlot>("/db/0.v$2", bm_.get());
  ASSERT_EQ(CommitInSlot(slot, {f}, 0x21), 1);
  Park(f);
  ASSERT_NE(fs_.Durable(f), fs_.Contents(f));
  ASSERT_EQ(fs_.Rename(f, "/db/rf.old"), 0);
  std::vector<uint8_t> other = fs_.Durable("/db/rf.old");
  other[4096 + 16] = 0x77;  // a table of the same layout, other contents
  fs_.PutFile(f, other);
  Unpark(f);
  EXPECT_EQ(fs_.Durable("/db/rf.old"), fs_.Contents("/db/rf.old")) << "forced through the descriptor kept";
  EXPECT_EQ(Tvx1xJournalEngine::jeSealedEnd(slot->File.get()), 0);
  {
    TTxn reader(bm_.get());
    EXPECT_EQ(Peek(f, &reader, 1), 0x77) << "the new file's blocks, not the cached ones";
    reader.Rollback();
  }
  // The table and the folder's journal file go with their manager (the
  // chain is ended: nothing is left to write), then the power.
  CloseAll();
  slot.reset();
  fs_.PowerLoss();
  NewManager();
  vx1xRollbackJournalEngineClass().RecoverJournalFiles("db", "/db/");
  EXPECT_EQ(fs_.Contents(f), other) << "the chain of the old file was redone over the new one";
  EXPECT_TRUE(Journals().empty());
}

// A covered parked table dropped while another commit holds the reusable
// file (appending its group to the chain): the drop waits until that
// commit gave the file back, then checkpoints the chain. Retiring the
// chain under the held file would leave every covered table waiting for
// recovery, and a chain over a table that is gone.
TEST_F(JournalTest, DroppingACoveredParkedTableWaitsForTheCommitHoldingTheChain) {
  fs_.KeepIdentities();
  const char* f = "/db/busy.dat";
  const char* g = "/db/gone.dat";
  Create(f, 3);
  Create(g, 3);
  auto slot = std::make_shared<TvxJournalSlot>("/db/0.v$2", bm_.get());
  ASSERT_EQ(CommitInSlot(slot, {f, g}, 0x31), 1);
  Park(g);
  std::mutex m;
  std::condition_variable cv;
  bool inSync = false, go = false;
  // The commit's own syncs: the drop's checkpoint may sync while the
  // commit returns, so the file system's total would count those too.
  std::thread::id committer;
  std::atomic<int> syncs{0};
  fs_.OnDataSync = [&](const std::string& path) {
    if (std::this_thread::get_id() == committer) ++syncs;
    if (path != "/db/0.v$2") return;
    std::unique_lock<std::mutex> lk(m);
    inSync = true;
    cv.notify_all();
    cv.wait(lk, [&] { return go; });
  };
  std::thread commit;
  {
    std::lock_guard<std::mutex> lk(m);  // committer is set before the commit syncs
    commit = std::thread([&] {
      { std::lock_guard<std::mutex> started(m); }
      CommitInSlot(slot, {f}, 0x32);
    });
    committer = commit.get_id();
  }
  {
    std::unique_lock<std::mutex> lk(m);
    cv.wait(lk, [&] { return inSync; });
  }
  std::atomic<bool> dropped{false};
  std::thread drop([&] {
    bm_->bmDropParkedFiles(g);
    dropped = true;
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(50));  // a drop that does not wait ends meanwhile
  {
    std::lock_guard<std::mutex> lk(m);
    go = true;
  }
  cv.notify_all();
  commit.join();
  drop.join();
  fs_.OnDataSync = nullptr;
  EXPECT_EQ(syncs, 1) << "the commit appended its group with one sync";
  EXPECT_TRUE(dropped);
  EXPECT_EQ(RecoveryJournal(f), "") << "the table the commit wrote was left waiting for recovery";
  EXPECT_EQ(bm_->GetParkedFileCount(), 0);
  EXPECT_EQ(fs_.Durable(g), fs_.Contents(g));
  EXPECT_EQ(fs_.Durable(f), fs_.Contents(f)) << "the chain was checkpointed in full";
  EXPECT_EQ(Tvx1xJournalEngine::jeSealedEnd(slot->File.get()), 0);
  EXPECT_EQ(CommitInSlot(slot, {f}, 0x33), 1) << "a new chain begins";
  EXPECT_NO_THROW(bm_->bmCheckInvariants());
}

// The sweep of ChainedJournalsSurviveACrashAtEveryStepOfMixedCommits over
// tables that are closed (parked with their descriptors, J19) and opened
// again between the commits: a chain grows over parked tables, reaches its
// bound while one is parked (checkpointed through its descriptor), and a
// covered table is dropped from the cache and renamed, as a table's
// rename does. Stopped at its N-th write, sync, resize or delete, then the
// power goes or the process is killed; after recovery the tables hold
// exactly the state after one of the commits, never older than the last
// reported done, never newer than the one running.
TEST_F(JournalTest, ChainsOverParkedTablesSurviveACrashAtEveryStep) {
  TManualClock clock;
  const std::string f = "/db/l.dat", g = "/db/m.dat", h = "/db/n.dat", moved = "/db/o.dat";
  fs_.KeepIdentities();
  Create(f, 4);
  Create(g, 2);
  Create(h, 2);
  const std::vector<uint8_t> baseF = fs_.Contents(f), baseG = fs_.Contents(g), baseH = fs_.Contents(h);
  const auto state = [&] {
    return std::vector<std::vector<uint8_t>>{Unstamped(Stored(f)), Unstamped(Stored(g)),
                                             Unstamped(Stored(fs_.Exists(h) ? h : moved))};
  };
  using TState = std::vector<std::vector<uint8_t>>;
  const uint32_t ops = TFaultFileSystem::OpWrite | TFaultFileSystem::OpSync | TFaultFileSystem::OpSetSize |
                       TFaultFileSystem::OpDelete | TFaultFileSystem::OpRename;
  constexpr int kCommits = 9;
  struct TRun {
    int Done = 0;
    int ParkedCovered = 0;  // commits reported done while a covered table was parked
  };
  auto run = [&](int crashAt, std::vector<TState>* states) {
    TRun r;
    CloseAll();
    if (bm_) bm_->bmDropParkedFiles({});
    NewManager();
    RemoveAllFiles();
    fs_.PutFile(f, baseF);
    fs_.PutFile(g, baseG);
    fs_.PutFile(h, baseH);
    for (const std::string& name : {f, g, h}) Open(name);
    if (states) states->push_back(state());
    auto slot = std::make_shared<TvxJournalSlot>("/db/0.v$2", bm_.get());
    slot->MaxChainGroups = 3;
    auto commit = [&](std::initializer_list<std::pair<std::string, uint8_t>> pokes) {
      TTxn t(bm_.get());
      for (const auto& [name, value] : pokes) Poke(name, &t, value % 2 ? 1 : 2, value);
      TvxBaseJournalEngine* j =
          vx1xRollbackJournalEngineClass().Create("/db/" + std::to_string(t.GetSequence()) + ".v$2");
      j->SetSlot(slot);
      t.SetJournal(j);
      if (Raised([&] { t.Commit(); }).Code != 0) {
        t.Rollback();
        return false;
      }
      ++r.Done;
      r.ParkedCovered += bm_->GetParkedFileCount() > 0 && fs_.Durable(f) != fs_.Contents(f) ? 1 : 0;
      if (states) states->push_back(state());
      return true;
    };
    auto step = [&](const std::function<void()>& work) { return Raised(work).Code == 0 && !fs_.Crashed(); };
    if (crashAt > 0) fs_.CrashAt(ops, crashAt);
    [&] {
      if (!commit({{f, 0x21}, {g, 0x31}, {h, 0x41}})) return;  // 1: a chain over the three
      if (!step([&] { Park(f); })) return;
      if (!commit({{g, 0x32}})) return;  // 2: grows over parked f
      if (!step([&] { Unpark(f); })) return;
      if (!commit({{f, 0x22}, {g, 0x33}})) return;  // 3: the bound reached
      if (!step([&] { Park(f); })) return;
      if (!commit({{g, 0x34}})) return;  // 4: checkpoint, f forced through its descriptor
      if (!commit({{h, 0x42}, {g, 0x35}})) return;  // 5
      if (!step([&] { Park(h); })) return;
      // A covered table dropped and renamed (as a table's rename does).
      if (!step([&] { bm_->bmDropParkedFiles(h); })) return;
      if (!step([&] { vxRenameFile(h, moved); })) return;
      if (!commit({{g, 0x36}})) return;  // 6
      if (!step([&] { Unpark(f); })) return;
      if (!commit({{f, 0x23}, {g, 0x37}})) return;  // 7
      if (!step([&] { Park(g); })) return;
      if (!commit({{f, 0x24}})) return;  // 8
      commit({{f, 0x25}});  // 9
    }();
    CloseAll();
    bm_->bmDropParkedFiles({});
    slot.reset();
    bm_.reset();
    return r;
  };

  std::vector<TState> states;
  const TRun full = run(0, &states);
  ASSERT_EQ(full.Done, kCommits);
  ASSERT_EQ(states.size(), static_cast<size_t>(kCommits + 1));
  for (size_t k = 1; k < states.size(); ++k) ASSERT_NE(states[k], states[k - 1]) << k;
  EXPECT_GE(full.ParkedCovered, 2) << "commits grew chains over parked tables";
  EXPECT_TRUE(Journals().empty());
  for (bool powerLoss : {true, false}) {
    SCOPED_TRACE(powerLoss ? "power loss" : "process kill");
    int steps = 0;
    for (int n = 1; n < 2000; ++n) {
      SCOPED_TRACE(n);
      const TRun r = run(n, nullptr);
      const bool crashed = fs_.Crashed();
      fs_.ClearErrors();
      if (!crashed) {
        EXPECT_EQ(r.Done, kCommits);
        steps = n - 1;
      }
      if (powerLoss)
        fs_.PowerLoss();
      else
        fs_.ProcessKill();
      NewManager();
      vx1xRollbackJournalEngineClass().RecoverJournalFiles("db", "/db/");
      EXPECT_TRUE(Journals().empty());
      const std::string third = fs_.Exists(h) ? h : moved;
      Open(f);
      Open(g);
      Open(third);
      const auto now = state();
      const auto it = std::find(states.begin(), states.end(), now);
      EXPECT_TRUE(it != states.end()) << "a mix of states";
      if (it != states.end()) {
        EXPECT_GE(it - states.begin(), r.Done) << "a commit reported done was lost";
        EXPECT_LE(it - states.begin(), r.Done + 1) << "a commit that never began appeared";
      }
      TTxn reader(bm_.get());
      for (const std::string& name : {f, g, third})
        for (uint32_t b = 1; b < File(name)->GetCommittedUsedBlocks(); ++b) EXPECT_NO_THROW(Peek(name, &reader, b));
      reader.Rollback();
      CloseAll();
      if (HasFailure()) return;
      if (!crashed) break;
    }
    EXPECT_GT(steps, 30) << "the commits were stopped at every one of their steps";
  }
}

}  // namespace
