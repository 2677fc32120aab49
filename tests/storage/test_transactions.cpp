// Tests of vxsrTransactions (with vxsrBufferManager).
//
// Transactions: nested levels committing into and rolling back from their
// parents, the order in which a commit writes, block 0 stamping, snapshot
// consistency across files, level states, write-through commits and
// injected I/O errors during commits.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <map>
#include <random>
#include <thread>

#include "transaction_test_util.h"
#include "vxsrFileHandling.h"
#include "vxsrTemporaryStorageBase.h"

using namespace vxtest;

namespace {

class TransactionTest : public TransactionFixture {};

// Number of versions in the chain of a block.
int Versions(TvxReadOnlyBlock* b) {
  int n = 0;
  for (TvxModifiedBlock* m = b ? b->GetNewest() : nullptr; m; m = m->GetOuter()) ++n;
  return n;
}

// ---- nested levels ---------------------------------------------------------------------------

TEST_F(TransactionTest, NestedLevelsCommitAndRollBackToExactlyTheRightImages) {
  Create("/db/n.dat", 4);  // blocks 1..4 hold 1..4
  const std::string f = "/db/n.dat";
  TTxn t(bm_.get());
  Poke(f, &t, 1, 10);  // level 0
  t.StartLevel();      // level 1
  Poke(f, &t, 1, 11);
  Poke(f, &t, 2, 21);
  t.StartLevel();  // level 2
  Poke(f, &t, 1, 12);
  Poke(f, &t, 3, 32);
  EXPECT_EQ(Versions(bm_->bmFindBlock(File(f), 1)), 3);
  EXPECT_EQ(Peek(f, &t, 1), 12);

  t.Rollback();  // level 2 goes
  EXPECT_EQ(t.GetCurrentLevel()->GetLevelNo(), 1);
  EXPECT_EQ(Peek(f, &t, 1), 11);
  EXPECT_EQ(Peek(f, &t, 2), 21);
  EXPECT_EQ(Peek(f, &t, 3), 3) << "block 3 was only changed on level 2";
  EXPECT_EQ(bm_->bmFindBlock(File(f), 3)->GetWriter(), nullptr);

  t.Commit();  // level 1 into level 0
  TvxBaseTransactionLevel* outer = t.GetCurrentLevel();
  EXPECT_EQ(outer->GetLevelNo(), 0);
  EXPECT_EQ(Versions(bm_->bmFindBlock(File(f), 1)), 1) << "one version on the enclosing level, holding the inner image";
  EXPECT_EQ(bm_->bmFindBlock(File(f), 1)->GetNewest()->GetLevel(), outer);
  EXPECT_EQ(bm_->bmFindBlock(File(f), 2)->GetNewest()->GetLevel(), outer) << "moved to the enclosing level";
  EXPECT_EQ(outer->GetChangedCount(), 2);
  EXPECT_EQ(Peek(f, &t, 1), 11);
  EXPECT_EQ(Peek(f, &t, 2), 21);

  t.StartLevel();
  Poke(f, &t, 1, 99);
  Poke(f, &t, 4, 98);
  t.Rollback();
  EXPECT_EQ(Peek(f, &t, 1), 11);
  EXPECT_EQ(Peek(f, &t, 4), 4);

  EXPECT_EQ(Peek(f, nullptr, 1), 1) << "others see the committed images until the commit";
  t.Commit();
  TTxn reader(bm_.get());
  const int expected[] = {0, 11, 21, 3, 4};
  for (uint32_t b = 1; b <= 4; ++b) EXPECT_EQ(Peek(f, &reader, b), expected[b]) << b;
  // And so does the file.
  std::vector<uint8_t> disk = fs_.Contents(f);
  for (uint32_t b = 1; b <= 4; ++b) EXPECT_EQ(disk[b * 4096 + 16], expected[b]) << b;
}

// ---- patches (buffer manager invariant 14) ------------------------------------------------

// A writer of byte ranges through a patch, and the model it is checked
// against: every level's view of every block, as full copies.
struct TPatchModel {
  std::vector<std::vector<uint8_t>> Now;                 // per block, as the transaction sees it
  std::vector<std::vector<std::vector<uint8_t>>> Saved;  // per open nested level, the view at its start
};

// The model of blocks 0..blocks as `t` reads them now.
TPatchModel ModelOf(TvxBufferManager& bm, TvxBaseFile* file, TvxBaseTransaction* t, uint32_t blocks) {
  const size_t size = static_cast<size_t>(file->GetUsableSize());
  TPatchModel model;
  for (uint32_t b = 0; b <= blocks; ++b) {
    TvxReleaseHandle r;
    const uint8_t* p = bm.bmGetBlock(file, t, false, b, r);
    model.Now.emplace_back(p, p + size);
  }
  return model;
}

// The first block (from 1) whose bytes past the block header differ from
// the model's, 0 when none; `image(b)` answers block b's bytes.
template <class TImage>
uint32_t FirstBlockOffModel(const TPatchModel& model, TImage image) {
  for (uint32_t b = 1; b < model.Now.size(); ++b)
    if (std::memcmp(image(b) + 16, model.Now[b].data() + 16, model.Now[b].size() - 16) != 0) return b;
  return 0;
}

// The same for the blocks as `t` reads them.
uint32_t FirstViewOffModel(TvxBufferManager& bm, TvxBaseFile* file, TvxBaseTransaction* t, const TPatchModel& model) {
  TvxReleaseHandle r;
  return FirstBlockOffModel(model, [&](uint32_t b) {
    r.Release();
    return bm.bmGetBlock(file, t, false, b, r);
  });
}

// Commits every nested level the model holds, then the transaction.
void CommitAll(vxtest::TTxn& t, TPatchModel& model) {
  while (!model.Saved.empty()) {
    t.Commit();
    model.Saved.pop_back();
  }
  t.Commit();
}

// How WriteRange gets the block: for writing, for a patch, or through the
// get of a written block (falling back to a patch get when that one is
// not writable).
enum class TGet { Write, Patch, Written };

// Writes `value` into [offset, offset + length) of `block` through a patch
// (kept first) or through an ordinary get for writing; answers whether the
// get made no version of the level's own.
bool WriteRange(TvxBufferManager& bm, TvxBaseFile* file, TvxBaseTransaction* t, uint32_t block, size_t offset,
                size_t length, uint8_t value, TGet get) {
  TvxReleaseHandle r;
  TvxBlockPatch patch;
  uint8_t* image = nullptr;
  if (get == TGet::Written) {
    image = bm.bmGetWrittenBlockForPatch(file, t, block, r, patch);
    if (!patch.IsWritable()) r.Release();
  }
  if (!image || !patch.IsWritable())
    image = get == TGet::Write ? bm.bmGetBlock(file, t, true, block, r) : bm.bmGetBlockForPatch(file, t, block, r, patch);
  patch.Keep(image + offset, length);
  std::memset(image + offset, value, length);
  return patch.IsPatch();
}

// Starts (op 0, while fewer than `maxDepth` are open), commits (1) or rolls
// back (2) a nested level of `t`, the model's views along; answers whether
// it did any.
bool LevelStep(TTxn& t, TPatchModel& model, uint32_t op, size_t maxDepth) {
  if (op == 0 && model.Saved.size() < maxDepth) {
    t.StartLevel();
    model.Saved.push_back(model.Now);
  } else if (op == 1 && !model.Saved.empty()) {
    t.Commit();
    model.Saved.pop_back();
  } else if (op == 2 && !model.Saved.empty()) {
    t.Rollback();
    model.Now = model.Saved.back();
    model.Saved.pop_back();
  } else {
    return false;
  }
  return true;
}

// Random nested levels, each writing random ranges through patches (also
// got as written blocks) and through ordinary gets, committing into or rolling back from their parents:
// every view matches the model, the buffer manager's invariants hold after
// every step, and the outermost commit writes the model's images.
TEST_F(TransactionTest, PatchesOfNestedLevelsCommitAndRollBackLikeVersions) {
  const std::string f = "/db/p.dat";
  constexpr uint32_t kBlocks = 6;
  Create(f, kBlocks);
  TvxBaseFile* file = File(f);
  const size_t size = static_cast<size_t>(file->GetUsableSize());
  std::mt19937 rng(40);
  int patchedWrites = 0;
  for (int round = 0; round < 12; ++round) {
    TTxn t(bm_.get());
    t.FlushNow = true;
    TPatchModel model = ModelOf(*bm_, file, &t, kBlocks);
    for (int step = 0; step < 400; ++step) {
      const uint32_t op = rng() % 10;
      if (!LevelStep(t, model, op, 5)) {
        const uint32_t block = 1 + rng() % kBlocks;
        const size_t offset = 16 + rng() % (size - 16), length = 1 + rng() % std::min<size_t>(64, size - offset);
        const auto value = static_cast<uint8_t>(rng());
        if (WriteRange(*bm_, file, &t, block, offset, length, value,
                       op < 6 ? TGet::Patch : op < 8 ? TGet::Written : TGet::Write))
          ++patchedWrites;
        std::memset(model.Now[block].data() + offset, value, length);
      }
      bm_->bmCheckInvariants();
      ASSERT_EQ(FirstViewOffModel(*bm_, file, &t, model), 0u) << "round " << round << " step " << step;
    }
    CommitAll(t, model);
    const std::vector<uint8_t> disk = fs_.Contents(f);
    ASSERT_EQ(FirstBlockOffModel(model, [&](uint32_t b) { return disk.data() + b * 4096; }), 0u) << "round " << round;
  }
  EXPECT_GT(patchedWrites, 500) << "the nested levels wrote into their parents' versions";
}

// A patch get makes no version only for a version of a shallower level:
// the first write of the transaction and a level's own version are
// ordinary writes, and the level's rollback gives the parent's image back
// byte for byte while its commit leaves one version.
TEST_F(TransactionTest, APatchWritesIntoTheParentsVersionOnly) {
  const std::string f = "/db/q.dat";
  Create(f, 2);
  TvxBaseFile* file = File(f);
  TTxn t(bm_.get());
  EXPECT_FALSE(WriteRange(*bm_, file, &t, 1, 100, 4, 7, TGet::Patch)) << "nothing to patch: the transaction's first write";
  t.StartLevel();
  EXPECT_TRUE(WriteRange(*bm_, file, &t, 1, 200, 4, 8, TGet::Patch));
  EXPECT_EQ(Versions(bm_->bmFindBlock(file, 1)), 1) << "the level made no version of its own";
  EXPECT_FALSE(WriteRange(*bm_, file, &t, 2, 200, 4, 9, TGet::Patch)) << "block 2 has no version yet";
  t.StartLevel();
  WriteRange(*bm_, file, &t, 1, 300, 4, 10, TGet::Write);  // an ordinary write makes the level's version
  EXPECT_EQ(Versions(bm_->bmFindBlock(file, 1)), 2);
  EXPECT_FALSE(WriteRange(*bm_, file, &t, 1, 400, 4, 11, TGet::Patch)) << "the level owns the newest version";
  t.Rollback();
  t.Rollback();
  TvxReleaseHandle r;
  const uint8_t* p = bm_->bmGetBlock(file, &t, false, 1, r);
  EXPECT_EQ(p[100], 7);
  EXPECT_EQ(p[200], 1);
  EXPECT_EQ(p[300], 1);
  EXPECT_EQ(p[400], 1);
  r.Release();
  EXPECT_EQ(Peek(f, &t, 2), 2);
  t.StartLevel();
  EXPECT_TRUE(WriteRange(*bm_, file, &t, 1, 500, 4, 12, TGet::Patch));
  t.Commit();
  EXPECT_EQ(Versions(bm_->bmFindBlock(file, 1)), 1);
  t.Commit();
  TTxn reader(bm_.get());
  p = bm_->bmGetBlock(file, &reader, false, 1, r);
  EXPECT_EQ(p[100], 7);
  EXPECT_EQ(p[500], 12);
}

// The get of a written block is writable only where the transaction
// already writes the block: elsewhere it reads (the committed image, no
// version, no writer, and no conflict with the block's writer), on the
// level that owns the newest version it writes it, on a deeper level it
// patches it.
TEST_F(TransactionTest, AGetOfAWrittenBlockWritesOnlyWhatTheTransactionWrites) {
  const std::string f = "/db/w.dat";
  Create(f, 2);
  TvxBaseFile* file = File(f);
  TTxn t(bm_.get());
  struct TCase {
    const char* Where;
    bool Writable, Patch;
    int Versions;
  };
  auto get = [&](TvxBaseTransaction* x, uint32_t block, const TCase& c) {
    SCOPED_TRACE(c.Where);
    TvxReleaseHandle r;
    TvxBlockPatch patch;
    const uint8_t* image = bm_->bmGetWrittenBlockForPatch(file, x, block, r, patch);
    EXPECT_EQ(patch.IsWritable(), c.Writable);
    EXPECT_EQ(patch.IsPatch(), c.Patch);
    EXPECT_EQ(Versions(bm_->bmFindBlock(file, block)), c.Versions);
    const int value = image[100];
    r.Release();
    return value;
  };
  EXPECT_EQ(get(&t, 1, {"not written: read", false, false, 0}), 1);
  Poke(f, &t, 1, 5);
  EXPECT_EQ(get(&t, 1, {"written on this level", true, false, 1}), 5);
  t.StartLevel();
  EXPECT_EQ(get(&t, 1, {"written on a shallower level", true, true, 1}), 5);
  EXPECT_EQ(get(&t, 2, {"another block: read", false, false, 0}), 2);
  TTxn other(bm_.get());
  EXPECT_EQ(get(&other, 1, {"another transaction's block: the committed image", false, false, 1}), 1);
  t.Rollback();
  t.Rollback();
  other.Rollback();
}

// The levels of one transaction's rows patch the same block one after the
// other: the block stays pinned in a slot of the transaction between the
// levels and later patch gets answer the patched version's image without a
// pin of their own (invariant 17), until a rollback, a deeper level's own
// version, a write-through or the outermost commit ends that; every byte
// lands where the levels put it and the invariants hold at each step.
TEST_F(TransactionTest, AKeptBlockServesTheNextLevelsPatchesUntilItsVersionChanges) {
  const std::string f = "/db/kept.dat";
  Create(f, 2);
  TvxBaseFile* file = File(f);
  TTxn t(bm_.get());
  Poke(f, &t, 1, 5);  // the outermost level's version
  TvxReadOnlyBlock* b = bm_->bmFindBlock(file, 1);
  // A patch get writing `value` at `offset`; `pinned`: the get took a pin
  // of its own (the padlocked path). The get from the slots alone answers
  // the same image exactly when the full get is served from a slot.
  auto patch = [&](size_t offset, uint8_t value, bool& pinned) {
    TvxReleaseHandle kr;
    TvxBlockPatch kp;
    const uint8_t* kept = bm_->bmGetKeptForPatch(file, &t, 1, kr, kp);
    TvxReleaseHandle r;
    TvxBlockPatch p;
    uint8_t* image = bm_->bmGetBlockForPatch(file, &t, 1, r, p);
    pinned = static_cast<bool>(r);
    EXPECT_EQ(kept != nullptr, !pinned);
    if (kept) {
      EXPECT_EQ(kept, image);
      EXPECT_FALSE(kr) << "the slot's pin holds it";
      EXPECT_TRUE(kp.IsPatch() && kp.IsWritable());
    }
    EXPECT_TRUE(p.IsPatch());
    p.Keep(image + offset, 1);
    image[offset] = value;
    return image;
  };
  auto byte = [&](TvxBaseTransaction* x, size_t offset) {
    TvxReleaseHandle r;
    return static_cast<int>(bm_->bmGetBlock(file, x, false, 1, r)[offset]);
  };
  bool pinned = false;
  t.StartLevel();
  uint8_t* first = patch(100, 1, pinned);
  EXPECT_TRUE(pinned) << "the first patch takes the padlocked path";
  t.Commit();
  EXPECT_EQ(b->GetPinCount(), 1) << "kept between the levels";
  EXPECT_NO_THROW(bm_->bmCheckInvariants());
  for (int row = 0; row < 3; ++row) {
    t.StartLevel();
    EXPECT_EQ(patch(101 + static_cast<size_t>(row), 2, pinned), first);
    EXPECT_FALSE(pinned) << "served from the slot, row " << row;
    EXPECT_EQ(Versions(b), 1);
    t.Commit();
    EXPECT_NO_THROW(bm_->bmCheckInvariants());
  }
  EXPECT_EQ(byte(&t, 101), 2);
  EXPECT_EQ(byte(&t, 103), 2);

  // A rolled-back level gives the slot's pin back and its bytes come back.
  t.StartLevel();
  patch(110, 3, pinned);
  EXPECT_FALSE(pinned);
  t.Rollback();
  EXPECT_EQ(b->GetPinCount(), 0);
  EXPECT_EQ(byte(&t, 110), 5);

  // A deeper level's own version makes the slot stale: a patch below it
  // writes that version, not the kept one.
  t.StartLevel();
  patch(120, 4, pinned);  // kept again
  EXPECT_TRUE(pinned);
  t.StartLevel();
  WriteRange(*bm_, file, &t, 1, 130, 1, 6, TGet::Write);
  EXPECT_EQ(Versions(b), 2);
  EXPECT_NO_THROW(bm_->bmCheckInvariants());
  t.StartLevel();
  EXPECT_NE(patch(140, 7, pinned), first) << "the deeper level's version";
  EXPECT_TRUE(pinned);
  t.Commit();
  t.Commit();  // the version moves into the outer level: the slot ends
  EXPECT_NO_THROW(bm_->bmCheckInvariants());
  t.Commit();
  EXPECT_EQ(Versions(b), 1);
  EXPECT_EQ(b->GetPinCount(), 0);
  for (size_t at : {120, 130, 140}) EXPECT_EQ(byte(&t, at), at == 120 ? 4 : at == 130 ? 6 : 7) << at;

  // A write-through asked for by the cache (memory short) while a block is
  // kept is left to the transaction's thread, which gives the slot back first.
  t.StartLevel();
  patch(150, 8, pinned);
  t.Commit();
  EXPECT_EQ(b->GetPinCount(), 1);
  EXPECT_FALSE(bm_->CommitWriteThrough(&t)) << "kept: only pending";
  EXPECT_TRUE(t.GetWriteThroughPending());
  t.StartLevel();
  t.Commit();  // back at the outermost level: the write-through runs
  EXPECT_FALSE(t.GetWriteThroughPending());
  EXPECT_EQ(b->GetPinCount(), 0);
  EXPECT_NO_THROW(bm_->bmCheckInvariants());

  WriteRange(*bm_, file, &t, 1, 170, 1, 10, TGet::Write);  // the outermost level's version again
  t.StartLevel();
  patch(160, 9, pinned);
  t.Commit();
  t.Commit();
  EXPECT_EQ(b->GetPinCount(), 0) << "the outermost commit gives every kept block back";
  TTxn reader(bm_.get());
  const std::pair<size_t, int> expected[] = {{16, 5}, {100, 1}, {102, 2}, {110, 5}, {140, 7}, {150, 8}, {160, 9}, {170, 10}};
  for (auto [at, v] : expected) EXPECT_EQ(byte(&reader, at), v) << at;
  const std::vector<uint8_t> disk = fs_.Contents(f);
  for (auto [at, v] : expected) EXPECT_EQ(disk[4096 + at], v) << at;
  EXPECT_NO_THROW(bm_->bmCheckInvariants());
}

// ---- held writes (buffer manager invariants 616-618) ----------------------------------------

// A held write serves a write exactly when a get for write would answer
// the same image without making a version: after the transaction's own
// writes of the level, and never across a level's start or end, a discard
// or a write-through commit. Each case holds the block by a read, does
// something, and asks.
TEST_F(TransactionTest, AHeldWriteServesOnlyTheVersionAGetForWriteWouldAnswer) {
  const std::string f = "/db/held.dat";
  Create(f, 3);
  TvxBaseFile* file = File(f);
  struct TCase {
    const char* Name;
    bool Serves;
    std::function<void(TTxn&)> Between;
  };
  const TCase cases[] = {
      {"nothing", true, [](TTxn&) {}},
      {"a write of another block", true, [&](TTxn& t) { Poke(f, &t, 2, 9); }},
      {"a write of the same block", true, [&](TTxn& t) { Poke(f, &t, 1, 9); }},
      {"a level started", false, [](TTxn& t) { t.StartLevel(); }},
      {"a level started and committed", false, [](TTxn& t) {
         t.StartLevel();
         t.Commit();
       }},
      {"a level started and rolled back", false, [](TTxn& t) {
         t.StartLevel();
         t.Rollback();
       }},
      {"the block discarded", false, [&](TTxn& t) { bm_->bmDiscardBlock(file, 1, &t); }},
      {"a write-through commit", false, [&](TTxn& t) { EXPECT_TRUE(bm_->CommitWriteThrough(&t)); }},
  };
  for (const TCase& c : cases) {
    TTxn t(bm_.get());
    Poke(f, &t, 1, 5);  // the outermost level writes the block
    TvxHeldWrite held;
    {
      TvxReleaseHandle r;
      const uint8_t* read = bm_->bmGetBlockHeld(file, &t, 1, r, held);
      ASSERT_NE(read, nullptr);
      held.Take(r);
      EXPECT_FALSE(r) << c.Name << ": the hold keeps the read's pin";
    }
    ASSERT_TRUE(held.Holds()) << c.Name;
    c.Between(t);
    uint8_t* served = bm_->bmHeldForWrite(file, &t, 1, held);
    EXPECT_EQ(served != nullptr, c.Serves) << c.Name;
    TvxReadOnlyBlock* b = bm_->bmFindBlock(file, 1);
    const int versions = Versions(b);
    TvxReleaseHandle w;
    uint8_t* written = bm_->bmGetBlock(file, &t, true, 1, w);
    if (served) {
      EXPECT_EQ(served, written) << c.Name;
      EXPECT_EQ(Versions(b), versions) << c.Name << ": the get for write made no version";
    }
    w.Release();
    held.Forget();
    EXPECT_EQ(b->GetPinCount(), 0) << c.Name;
    EXPECT_NO_THROW(bm_->bmCheckInvariants()) << c.Name;
    while (t.btIsNested()) t.Commit();
    t.Rollback();
  }
  // A block the transaction does not write (yet) notes nothing: its first
  // write makes the version.
  TTxn t(bm_.get());
  TvxHeldWrite held;
  TvxReleaseHandle r;
  bm_->bmGetBlockHeld(file, &t, 3, r, held);
  held.Take(r);
  EXPECT_FALSE(held.Holds());
  EXPECT_TRUE(r) << "the pin stays with the reader";
}

// Random reads that hold a block and writes through the hold where it
// serves (else through a get for write), between random ordinary writes,
// patches, nested levels, rollbacks and write-through commits:
// every view matches the model after every step, the buffer manager's
// invariants hold, and the commit writes the model's images.
TEST_F(TransactionTest, HeldWritesAgreeWithAModelOfTheTransactionsViews) {
  const std::string f = "/db/heldrandom.dat";
  constexpr uint32_t kBlocks = 4;
  Create(f, kBlocks);
  TvxBaseFile* file = File(f);
  const size_t size = static_cast<size_t>(file->GetUsableSize());
  std::mt19937 rng(616);
  int served = 0, refused = 0;
  for (int round = 0; round < 20; ++round) {
    TTxn t(bm_.get());
    t.FlushNow = true;
    TPatchModel model = ModelOf(*bm_, file, &t, kBlocks);
    TvxHeldWrite held;
    uint32_t heldBlock = 0;
    for (int step = 0; step < 400; ++step) {
      const uint32_t op = rng() % 16;
      const uint32_t block = 1 + rng() % kBlocks;
      const size_t offset = 16 + rng() % (size - 16), length = 1 + rng() % std::min<size_t>(64, size - offset);
      const auto value = static_cast<uint8_t>(rng());
      if (op < 3) {
        LevelStep(t, model, op, 4);
      } else if (op < 6) {  // a read that holds the block
        TvxReleaseHandle r;
        const uint8_t* p = bm_->bmGetBlockHeld(file, &t, block, r, held);
        ASSERT_EQ(std::memcmp(p + 16, model.Now[block].data() + 16, size - 16), 0) << "step " << step;
        held.Take(r);
        heldBlock = block;
      } else if (op < 10 && heldBlock != 0) {  // the write the read was for
        uint8_t* image = bm_->bmHeldForWrite(file, &t, heldBlock, held);
        TvxReleaseHandle w;
        if (image) {
          ++served;
        } else {
          ++refused;
          image = bm_->bmGetBlock(file, &t, true, heldBlock, w);
        }
        std::memset(image + offset, value, length);
        std::memset(model.Now[heldBlock].data() + offset, value, length);
      } else if (op < 12) {  // often the held block: its version changes under the hold
        const uint32_t target = heldBlock != 0 && rng() % 2 ? heldBlock : block;
        WriteRange(*bm_, file, &t, target, offset, length, value, op == 10 ? TGet::Write : TGet::Patch);
        std::memset(model.Now[target].data() + offset, value, length);
      } else if (op < 14 && !t.btIsNested()) {
        bm_->CommitWriteThrough(&t);
      } else if (op == 14) {
        held.Forget();
        heldBlock = 0;
      }
      bm_->bmCheckInvariants();
      ASSERT_EQ(FirstViewOffModel(*bm_, file, &t, model), 0u) << "round " << round << " step " << step;
    }
    held.Forget();
    CommitAll(t, model);
    const std::vector<uint8_t> disk = fs_.Contents(f);
    ASSERT_EQ(FirstBlockOffModel(model, [&](uint32_t b) { return disk.data() + b * 4096; }), 0u) << "round " << round;
  }
  EXPECT_GT(served, 100) << "holds served writes (refused " << refused << ")";
  EXPECT_GT(refused, 100) << "and were refused after the steps that end them (served " << served << ")";
}

// Held writes on the writer's thread while other threads hit and read the
// same file's blocks, a trimmer evicts and every commit writes back: the
// held image serves the write (no version made, no padlock), readers see
// only whole committed images within the model, images they hold do not
// change, and every pin is back at the end (run under ThreadSanitizer too).
TEST_F(TransactionTest, HeldWritesRaceHitsEvictionAndWriteBackOfTheSameFile) {
  const std::string f = "/db/heldrace.dat";
  constexpr uint32_t kBlocks = 200, kHot = 24;
  constexpr int kReaders = 3;
  TvxBaseFile* file = Create(f, kBlocks);
  const size_t size = static_cast<size_t>(file->GetUsableSize());
  bm_->bmSetTempStoreSize(1024);
  bm_->bmSetMaxRAM(1);
  std::vector<std::atomic<int>> committed(kBlocks + 1), begun(kBlocks + 1);
  for (uint32_t b = 1; b <= kBlocks; ++b) committed[b] = begun[b] = static_cast<int>(b);
  std::atomic<bool> stop{false};
  std::atomic<int> wrong{0};
  auto fail = [&](const char* what, uint32_t b, int got) {
    if (wrong++ < 10) ADD_FAILURE() << what << ": block " << b << " read " << got;
  };
  // The fill of bytes 16.. of the image, or -1 when they differ (a torn image).
  auto fillOf = [size](const uint8_t* p) {
    for (size_t i = 17; i < size; ++i)
      if (p[i] != p[16]) return -1;
    return static_cast<int>(p[16]);
  };
  std::vector<std::thread> threads;
  for (int r = 0; r < kReaders; ++r)
    threads.emplace_back([&, r] {
      std::mt19937 rng(900u + static_cast<uint32_t>(r));
      struct THeld {
        const uint8_t* image = nullptr;
        uint32_t block = 0;
        int fill = 0;
        TvxReleaseHandle release;
      } held[3];
      for (uint32_t i = 0; !stop.load(); ++i) {
        THeld& h = held[i % 3];
        if (h.release) {
          if (fillOf(h.image) != h.fill) fail("changed while held", h.block, fillOf(h.image));
          h.release.Release();
        }
        const uint32_t b = 1 + static_cast<uint32_t>(rng() % (rng() % 4 == 0 ? kBlocks : kHot));
        const int low = committed[b].load();
        h.image = bm_->bmGetBlock(file, nullptr, false, b, h.release);
        h.block = b;
        h.fill = fillOf(h.image);
        const int high = begun[b].load();
        if (h.fill < low || h.fill > high) fail("out of the model", b, h.fill);
      }
      for (THeld& h : held) h.release.Release();
    });
  threads.emplace_back([&] { SwingBudgetAndTrim(*bm_, stop); });
  // The writer: each round writes a few hot blocks one higher, reads each
  // back holding it and writes it again through the hold, then commits.
  std::mt19937 rng(617);
  int served = 0, refused = 0;
  for (int round = 0; round < 150 && wrong.load() == 0; ++round) {
    TTxn t(bm_.get());
    t.FlushNow = true;
    std::vector<uint32_t> blocks;
    for (int k = 0; k < 3; ++k) {
      const uint32_t b = 1 + static_cast<uint32_t>(rng() % kHot);
      if (std::find(blocks.begin(), blocks.end(), b) != blocks.end() || committed[b].load() >= 255) continue;
      blocks.push_back(b);
      const int next = committed[b].load() + 1;
      begun[b] = next;
      Poke(f, &t, b, static_cast<uint8_t>(next - 1));  // the transaction writes the block first
      TvxHeldWrite held;
      TvxReleaseHandle r;
      const uint8_t* read = bm_->bmGetBlockHeld(file, &t, b, r, held);
      if (fillOf(read) != next - 1) fail("the writer's read", b, fillOf(read));
      held.Take(r);
      if (rng() % 4 == 0) {  // a level in between ends the hold's use
        t.StartLevel();
        t.Commit();
      }
      TvxReleaseHandle w;
      uint8_t* image = bm_->bmHeldForWrite(file, &t, b, held);
      if (image)
        ++served;
      else {
        ++refused;
        image = bm_->bmGetBlock(file, &t, true, b, w);
      }
      std::memset(image + 16, next, size - 16);
      w.Release();
      held.Forget();
    }
    t.Commit();
    for (uint32_t b : blocks) committed[b] = begun[b].load();
  }
  stop = true;
  for (std::thread& th : threads) th.join();
  EXPECT_EQ(wrong.load(), 0);
  EXPECT_GT(served, 0);
  EXPECT_GT(refused, 0);
  const std::vector<uint8_t> disk = fs_.Contents(f);
  for (uint32_t b = 1; b <= kBlocks; ++b) {
    if (TvxReadOnlyBlock* ro = bm_->bmFindBlock(file, b)) {
      EXPECT_EQ(ro->GetPinCount(), 0) << b;
    }
    TvxReleaseHandle r;
    EXPECT_EQ(fillOf(bm_->bmGetBlock(file, nullptr, false, b, r)), committed[b].load()) << b;
    EXPECT_EQ(disk[b * 4096 + 16], committed[b].load()) << b;
  }
  EXPECT_NO_THROW(bm_->bmCheckInvariants());
}

#if VX_INVARIANTS_CHECKED
// A byte written into a patched image without being kept is found by the
// rollback of its level in checked builds.
TEST_F(TransactionTest, AWriteThatWasNotKeptIsCaughtByTheRollback) {
  const std::string f = "/db/k.dat";
  Create(f, 1);
  EXPECT_DEATH(
      {
        TTxn t(bm_.get());
        Poke(f, &t, 1, 5);
        t.StartLevel();
        TvxReleaseHandle r;
        TvxBlockPatch patch;
        uint8_t* image = bm_->bmGetBlockForPatch(File(f), &t, 1, r, patch);
        patch.Keep(image + 100, 1);
        image[100] = 1;
        image[101] = 1;  // not kept
        r.Release();
        t.Rollback();
      },
      "14: a patched block does not read as before its level");
}
#endif

// Images given up by nested commits and rollbacks wait as spares for the
// next level's copies: every level still works on its own image, and a
// spare never stands for an image somebody may hold.
TEST_F(TransactionTest, SpareImagesFromNestedLevelsNeverAliasALiveImage) {
  const std::string f = "/db/s.dat";
  Create(f, 3);
  TTxn t(bm_.get());
  Poke(f, &t, 1, 10);
  Poke(f, &t, 2, 20);
  for (int row = 0; row < 40; ++row) {
    const auto v = static_cast<uint8_t>(row + 30);
    t.StartLevel();
    Poke(f, &t, 1, v);
    if (row % 3 == 0) {
      // A level inside the level: its copy is made from a spare too.
      t.StartLevel();
      Poke(f, &t, 1, 200);
      Poke(f, &t, 2, 201);
      EXPECT_EQ(Peek(f, &t, 1), 200);
      t.Rollback();
    }
    EXPECT_EQ(Peek(f, &t, 1), v);
    EXPECT_EQ(Peek(f, &t, 2), row == 0 ? 20 : v - 1) << row;
    Poke(f, &t, 2, v);
    if (row % 5 == 4) {
      t.Rollback();  // the level's images become spares; the enclosing ones stay
      Poke(f, &t, 2, v);
      Poke(f, &t, 1, v);
    } else {
      t.Commit();
    }
    EXPECT_EQ(Peek(f, &t, 1), v) << row;
    EXPECT_EQ(Peek(f, &t, 2), v) << row;
    EXPECT_EQ(Peek(f, nullptr, 1), 1) << "the committed image is never a spare's target";
    EXPECT_NO_THROW(bm_->bmCheckInvariants());
    EXPECT_GT(bm_->GetSpareCount(), 0) << row;
    EXPECT_LE(bm_->GetSpareCount(), 4) << "copies take spares back: they do not pile up";
  }
  t.Commit();
  TTxn reader(bm_.get());
  EXPECT_EQ(Peek(f, &reader, 1), 69);
  EXPECT_EQ(Peek(f, &reader, 2), 69);
  EXPECT_EQ(fs_.Contents(f)[2 * 4096 + 16], 69);
  // Replacing the temporary storage lets go of the spares made for the old one.
  bm_->bmSetTempStoreSize(0);
  EXPECT_EQ(bm_->GetSpareCount(), 0);
  EXPECT_NO_THROW(bm_->bmCheckInvariants());
}

TEST_F(TransactionTest, AnImageGivenUpWhileItsBlockIsPinnedIsNoSpare) {
  const std::string f = "/db/p.dat";
  Create(f, 2);
  bm_->bmSetTempStoreSize(0);  // no spares from earlier work
  TTxn t(bm_.get());
  Poke(f, &t, 1, 10);
  TvxReleaseHandle held;
  const uint8_t* image = Access(f).baGetBlock(&t, 1, held, false, 0);
  EXPECT_EQ(image[16], 10);
  t.StartLevel();
  Poke(f, &t, 1, 11);
  t.Commit();  // the enclosing version's image goes while a reader holds the block
  EXPECT_EQ(bm_->GetSpareCount(), 0);
  EXPECT_EQ(image[16], 10) << "the held image stays allocated and unchanged until released";
  EXPECT_NO_THROW(bm_->bmCheckInvariants());
  t.StartLevel();
  Poke(f, &t, 1, 12);
  t.Rollback();
  EXPECT_EQ(bm_->GetSpareCount(), 0);
  held.Release();
  t.StartLevel();
  Poke(f, &t, 1, 13);
  t.Rollback();
  EXPECT_EQ(bm_->GetSpareCount(), 1) << "unpinned, the rolled-back image is kept";
  EXPECT_EQ(Peek(f, &t, 1), 11);
  t.Commit();
  EXPECT_NO_THROW(bm_->bmCheckInvariants());
}

TEST_F(TransactionTest, RollingBackFreesNewBlocksAndRestoresTheUsedBlockCount) {
  const std::string f = "/db/r.dat";
  Create(f, 2);
  TTxn t(bm_.get());
  Allocate(f, &t, 7);  // block 3 on level 0
  t.StartLevel();
  const uint32_t b4 = Allocate(f, &t, 8);
  EXPECT_EQ(b4, 4u);
  EXPECT_EQ(File(f)->GetWriterUsedBlocks(), 5u);
  t.Rollback();
  EXPECT_EQ(File(f)->GetWriterUsedBlocks(), 4u) << "the writer's count follows the remaining header version";
  EXPECT_EQ(Used(f, &t), 4u);
  EXPECT_EQ(bm_->bmFindBlock(File(f), 4), nullptr) << "a block only the level created is freed";
  EXPECT_NE(bm_->bmFindBlock(File(f), 3), nullptr);
  t.Rollback();
  EXPECT_EQ(bm_->bmFindBlock(File(f), 3), nullptr);
  EXPECT_EQ(File(f)->GetWriter(), nullptr);
  EXPECT_EQ(Used(f, nullptr), 3u);
  EXPECT_EQ(bm_->bmFindBlock(File(f), 0)->GetWriter(), nullptr);
}

TEST_F(TransactionTest, ImplicitTransactionsOnlyCountNestedStarts) {
  const std::string f = "/db/i.dat";
  Create(f, 1);
  TTxn t(bm_.get());
  t.btCloseLevel();
  TvxBaseTransactionLevel* level = t.GetCurrentLevel();
  EXPECT_EQ(t.StartLevel(), level);
  EXPECT_EQ(level->GetNesting(), 1);
  EXPECT_TRUE(t.btIsNested());
  Poke(f, &t, 1, 50);
  t.Commit();  // only lowers the count
  EXPECT_EQ(level->GetNesting(), 0);
  EXPECT_EQ(Peek(f, nullptr, 1), 1) << "nothing was committed";
  t.StartLevel();
  t.Rollback();  // only counts, but marks the level corrupt
  EXPECT_EQ(t.btCheckState(), 15443);
  TRaised r = Raised([&] { t.Commit(); });
  EXPECT_EQ(r.Code, 15443);
  t.Rollback();
  EXPECT_EQ(Peek(f, nullptr, 1), 1);
}

TEST_F(TransactionTest, LevelStatesDecideWhatCommitAnswers) {
  struct Case {
    const char* what;
    void (*mark)(TTxn&);
    int32_t code;
  } cases[] = {
      {"active", [](TTxn&) {}, 0},
      {"failed", [](TTxn& t) { t.MarkFailed(); }, 15443},
      {"corrupt", [](TTxn& t) { t.btMarkCorrupt(); }, 15443},
      {"deadlocked", [](TTxn& t) { t.GetCurrentLevel()->tlMarkDeadlocked(); }, 10255},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TTxn t(bm_.get());
    c.mark(t);
    EXPECT_EQ(t.btCheckState(), c.code);
    t.Rollback();
  }
  TTxn t(bm_.get());
  t.btLockLevel();
  EXPECT_TRUE(t.btLevelInUse());
  EXPECT_EQ(Raised([&] { t.Commit(); }).Code, 8455);
  t.btUnlockLevel();
  EXPECT_FALSE(t.btLevelInUse());
  // Deadlock marks the level and every deeper one; the server then rolls
  // each back with bmRollbackLevel, innermost first.
  const std::string f = "/db/d.dat";
  Create(f, 2);
  TvxBaseTransactionLevel* zero = t.GetCurrentLevel();
  Poke(f, &t, 1, 5);
  TvxBaseTransactionLevel* one = t.StartLevel();
  Poke(f, &t, 1, 6);
  TvxBaseTransactionLevel* two = t.StartLevel();
  Poke(f, &t, 2, 7);
  one->tlMarkDeadlocked();
  EXPECT_TRUE(two->GetState() & TvxBaseTransactionLevel::StateDeadlocked);
  EXPECT_TRUE(one->GetState() & TvxBaseTransactionLevel::StateDeadlocked);
  EXPECT_FALSE(zero->GetState() & TvxBaseTransactionLevel::StateDeadlocked);
  bm_->bmRollbackLevel(one);  // the deeper level goes with it
  EXPECT_EQ(t.GetCurrentLevel(), zero);
  EXPECT_EQ(Peek(f, &t, 1), 5);
  EXPECT_EQ(Peek(f, &t, 2), 2);
  EXPECT_EQ(t.btCheckState(), 0);
  bm_->bmRollbackLevel(zero);
  EXPECT_EQ(Peek(f, &t, 1), 1);
  EXPECT_EQ(File(f)->GetWriter(), nullptr);
}

// A nested level that committed serves the transaction's next start (a
// row's level costs no allocation) and takes nothing along: not the
// closed state or nesting count it ended with, nor its versions, which
// belong to the outer level; rolling the new level back (and a deeper one
// inside it) drops only what they wrote.
TEST_F(TransactionTest, ACommittedLevelServesTheNextStartAsANewOne) {
  const std::string f = "/db/n.dat";
  Create(f, 3);
  TTxn t(bm_.get());
  Poke(f, &t, 1, 5);
  TvxBaseTransactionLevel* first = t.StartLevel();
  t.btCloseLevel();
  EXPECT_EQ(t.StartLevel(), first);  // absorbed
  Poke(f, &t, 1, 6);
  Poke(f, &t, 2, 16);
  t.btLockLevel();
  t.btUnlockLevel();
  t.Commit();  // the absorbed start
  t.Commit();  // the level itself
  ASSERT_FALSE(t.btIsNested());
  TvxBaseTransactionLevel* outermost = t.GetCurrentLevel();
  TvxBaseTransactionLevel* next = t.StartLevel();
  EXPECT_EQ(next, first) << "the committed level was not taken again";
  EXPECT_EQ(next->GetLevelNo(), 1);
  EXPECT_EQ(next->GetOuter(), outermost);
  EXPECT_EQ(next->GetState(), 0);
  EXPECT_EQ(next->GetNesting(), 0);
  EXPECT_EQ(next->GetChangedCount(), 0);
  EXPECT_EQ(next->GetFirstChanged(), nullptr);
  EXPECT_FALSE(t.btLevelInUse());
  Poke(f, &t, 1, 7);
  TvxBaseTransactionLevel* deeper = t.StartLevel();
  EXPECT_NE(deeper, next) << "the new level took the closed state along";
  EXPECT_EQ(t.GetCurrentLevel()->tlGetDepth(), 2);
  Poke(f, &t, 3, 27);
  t.Rollback();
  EXPECT_EQ(Peek(f, &t, 3), 3);
  t.Rollback();
  EXPECT_EQ(t.GetCurrentLevel(), outermost);
  EXPECT_EQ(Peek(f, &t, 1), 6);
  EXPECT_EQ(Peek(f, &t, 2), 16);
  ASSERT_NO_THROW(bm_->bmCheckInvariants());
  t.Commit();
  EXPECT_EQ(Peek(f, nullptr, 1), 6);
  EXPECT_EQ(Peek(f, nullptr, 2), 16);
  EXPECT_EQ(Peek(f, nullptr, 3), 3);
}

// ---- what a commit writes ----------------------------------------------------------------------

TEST_F(TransactionTest, EveryWrittenFileGetsBlockZeroStampedAlsoForDataOnlyChanges) {
  Create("/db/a.dat", 3);
  Create("/db/b.dat", 3);
  TTxn t(bm_.get());
  t.FlushNow = true;
  Poke("/db/a.dat", &t, 2, 40);
  Poke("/db/b.dat", &t, 3, 41);
  t.Commit();
  for (const char* name : {"/db/a.dat", "/db/b.dat"}) {
    SCOPED_TRACE(name);
    std::vector<uint8_t> disk = fs_.Contents(name);
    EXPECT_EQ(GetU64(disk.data() + 8), t.GetSequence());
    EXPECT_EQ(File(name)->GetWriter(), nullptr) << "the files left the transaction";
  }
  // A later transaction's commit raises the stamp again.
  TTxn u(bm_.get());
  u.FlushNow = true;
  Poke("/db/a.dat", &u, 1, 42);
  u.Commit();
  EXPECT_EQ(GetU64(fs_.Contents("/db/a.dat").data() + 8), u.GetSequence());
  EXPECT_EQ(GetU64(fs_.Contents("/db/b.dat").data() + 8), t.GetSequence());
}

// The journal, then per file new blocks, existing blocks from 3 on and
// blocks 0-2, each in block order; the file is synced before the journal
// is invalidated and deleted.
// Both ways of journalling a commit: in the folder's reusable journal file
// (sealed records: one journal sync, J11/J12) and, when another commit holds
// that file, in a journal file of the commit's own (J1/J3).
TEST_F(TransactionTest, AJournalledCommitWritesInTheFixedOrder) {
  auto run = [&](bool reusable) {
    TManualClock clock;  // the flush thread stays asleep
    const std::string f = "/db/o.dat";
    Create(f, 8);  // blocks 0..8, file grown to 9+ blocks
    const int64_t fileBlocks = static_cast<int64_t>(fs_.Contents(f).size() / 4096);
    TTxn t(bm_.get());
    Poke(f, &t, 7, 1);
    Poke(f, &t, 2, 1);
    Poke(f, &t, 5, 1);
    const uint32_t n1 = Allocate(f, &t, 1);
    const uint32_t n2 = Allocate(f, &t, 1);
    ASSERT_GE(static_cast<int64_t>(n1), fileBlocks);
    Poke(f, &t, 1, 1);
    TvxFolderTransactionMgr mgr(bm_.get(), "/db/", false);
    // Another commit holding the reusable file sends this one to a file of its own.
    std::unique_ptr<TvxBaseJournalEngine> holder;
    if (!reusable) {
      holder.reset(mgr.CreateJournal(t.GetSequence() + 1000));
      holder->BeginCommit();
    }
    t.SetJournal(mgr.CreateJournal(t.GetSequence()));
    const std::string own = "/db/" + std::to_string(t.GetSequence()) + ".v$2";
    const std::string journal = reusable ? "/db/0.v$2" : own;
    EXPECT_EQ(t.GetJournal()->GetFileName(), own);
    fs_.ClearLog();
    const int deletes = fs_.Calls(TFaultFileSystem::OpDelete);
    t.Commit();
    EXPECT_FALSE(fs_.Exists(own));
    EXPECT_EQ(fs_.Exists("/db/0.v$2"), true) << "the reusable file stays between commits";

    std::vector<TFaultFileSystem::Event> log = fs_.Log();
    size_t i = 0;
    // 1. the journal: header, records and images, each synced.
    int journalSyncs = 0;
    for (; i < log.size() && log[i].Path == journal; ++i)
      if (log[i].Kind == TFaultFileSystem::OpSync) ++journalSyncs;
    EXPECT_EQ(journalSyncs, reusable ? 1 : 2);
    // 2. the table: grown, then the blocks in their order, then synced.
    std::vector<int64_t> blocks;
    bool synced = false, grown = false;
    for (; i < log.size() && log[i].Path == f; ++i) {
      if (log[i].Kind == TFaultFileSystem::OpSetSize) grown = true;
      if (log[i].Kind == TFaultFileSystem::OpWrite) {
        EXPECT_FALSE(synced);
        // Blocks that follow each other on the file may go out in one write.
        for (int64_t k = 0; k < static_cast<int64_t>(log[i].Length) / 4096; ++k)
          blocks.push_back(log[i].Offset / 4096 + k);
      }
      if (log[i].Kind == TFaultFileSystem::OpSync) synced = true;
    }
    EXPECT_TRUE(grown);
    EXPECT_EQ(synced, !reusable) << "in the reusable file the journal lingers over the unsynced table (J13)";
    const std::vector<int64_t> order = {n1, n2, 5, 7, 0, 1, 2};
    EXPECT_EQ(blocks, order);
    // 3. the journal is made useless: the header rewritten incomplete (own
    //    file, J3), synced; in the reusable file it stays complete (J13).
    if (reusable) {
      EXPECT_EQ(i, log.size());
    } else {
      ASSERT_LT(i, log.size());
      EXPECT_EQ(log[i].Path, journal);
      EXPECT_EQ(log[i].Offset, 0);
      EXPECT_EQ(log[i].Length, 12);
    }
    for (; i < log.size(); ++i) EXPECT_EQ(log[i].Path, journal);
    EXPECT_EQ(fs_.Calls(TFaultFileSystem::OpDelete) - deletes, reusable ? 0 : 1);
    EXPECT_EQ(GetU64(fs_.Contents(f).data() + 8), t.GetSequence());

    // The journal's syncs: own file (J1) - records forced to disk before the
    // "complete" mark is written, the mark before any table write; reusable
    // file (J11) - one sync of the sealed records before any table write.
    // Then one sync per table file and one to make the journal useless.
    std::vector<std::string> shape;
    for (const auto& e : log) {
      const std::string who = e.Path == journal ? "J" : "T";
      if (e.Kind == TFaultFileSystem::OpSync) shape.push_back(who + " sync");
      if (e.Kind == TFaultFileSystem::OpWrite && e.Offset == 0 && e.Length == 12 && who == "J")
        shape.push_back("J header");
      if (e.Kind == TFaultFileSystem::OpWrite && who == "T" && (shape.empty() || shape.back() != "T write"))
        shape.push_back("T write");
    }
    // The shape of a log: syncs, journal header writes, runs of table writes
    // and the unsealing of the reusable file's first record.
    auto shapeOf = [&](const std::vector<TFaultFileSystem::Event>& events) {
      std::vector<std::string> shape;
      for (const auto& e : events) {
        const std::string who = e.Path == journal ? "J" : "T";
        if (e.Kind == TFaultFileSystem::OpSync) shape.push_back(who + " sync");
        if (e.Kind == TFaultFileSystem::OpWrite && e.Offset == 0 && e.Length == 12 && who == "J")
          shape.push_back("J header");
        if (e.Kind == TFaultFileSystem::OpWrite && who == "J" && e.Offset == 22 && e.Length == 2)
          shape.push_back("J unseal");
        if (e.Kind == TFaultFileSystem::OpWrite && who == "T" && (shape.empty() || shape.back() != "T write"))
          shape.push_back("T write");
      }
      return shape;
    };
    EXPECT_EQ(shapeOf(log), shape);
    const std::vector<std::string> expected =
        reusable ? std::vector<std::string>{"J header", "J sync", "T write"}
                 : std::vector<std::string>{"J header", "J sync", "J header", "J sync",
                                            "T write",  "T sync", "J header", "J sync"};
    EXPECT_EQ(shape, expected);
    if (reusable) {
      // The next commit appends its group to the chain after the lingering
      // one and forces only the journal: one sync.
      TTxn u(bm_.get());
      Poke(f, &u, 3, 2);
      u.SetJournal(mgr.CreateJournal(u.GetSequence()));
      fs_.ClearLog();
      u.Commit();
      const std::vector<std::string> next = {"J sync", "T write"};
      EXPECT_EQ(shapeOf(fs_.Log()), next);
      // A table file closed while a journal lingers over it: on disk first,
      // then the journal made useless (J15).
      fs_.ClearLog();
      File(f)->Close();
      const std::vector<std::string> retired = {"T sync", "J unseal", "J sync"};
      EXPECT_EQ(shapeOf(fs_.Log()), retired);
      EXPECT_EQ(fs_.Durable(f), fs_.Contents(f));
    }
    if (holder) holder->Discard();
    holder.reset();
    CloseAll();
  };
  for (const bool reusable : {true, false}) {
    SCOPED_TRACE(reusable ? "reusable journal file" : "journal file of its own");
    run(reusable);
    std::vector<std::string> names;
    fs_.ListFolder("/db", names);
    for (const std::string& n : names) vxDeleteFile("/db/" + n);
  }
}

TEST_F(TransactionTest, WithoutAJournalTheFlushThreadSyncsLater) {
  TManualClock clock;
  const std::string f = "/db/q.dat";
  Create(f, 4);
  TTxn t(bm_.get());
  Poke(f, &t, 1, 9);
  Poke(f, &t, 4, 9);
  fs_.ClearLog();
  t.Commit();
  std::vector<int64_t> blocks;
  for (const auto& e : fs_.Log()) {
    EXPECT_NE(e.Kind, TFaultFileSystem::OpSync);
    if (e.Kind == TFaultFileSystem::OpWrite) blocks.push_back(e.Offset / 4096);
  }
  EXPECT_EQ(blocks, (std::vector<int64_t>{4, 0, 1}));
  auto queued = vxFlushThread()->QueuedFiles();
  EXPECT_NE(std::find(queued.begin(), queued.end(), static_cast<TvxBaseWin32File*>(File(f))), queued.end());
  vxFlushThread()->Dequeue(static_cast<TvxBaseWin32File*>(File(f)));
}

TEST_F(TransactionTest, ASnapshotThatSawOneFileKeepsThePreCommitStateOfBoth) {
  Create("/db/s1.dat", 2);
  Create("/db/s2.dat", 2);
  TTxn snapshot(bm_.get(), true);
  EXPECT_EQ(Peek("/db/s1.dat", &snapshot, 1), 1);  // touches only the first file
  TTxn w(bm_.get());
  Poke("/db/s1.dat", &w, 1, 70);
  Poke("/db/s2.dat", &w, 1, 71);
  w.Commit();
  EXPECT_EQ(Peek("/db/s1.dat", &snapshot, 1), 1);
  EXPECT_EQ(Peek("/db/s2.dat", &snapshot, 1), 1) << "the commit's other file is seen as before it";
  TTxn later(bm_.get(), true);
  EXPECT_EQ(Peek("/db/s2.dat", &later, 1), 71);
  // Without the cross-file rule only the touched file would be protected.
  TTxn second(bm_.get(), true);
  EXPECT_EQ(Peek("/db/s2.dat", &second, 2), 2);
  TTxn w2(bm_.get());
  Poke("/db/s2.dat", &w2, 2, 80);
  w2.Commit();  // one file only: nothing to spread
  EXPECT_EQ(Peek("/db/s2.dat", &second, 2), 2);
  EXPECT_EQ(Peek("/db/s1.dat", &second, 1), 70);
  snapshot.Rollback();
  later.Rollback();
  second.Rollback();
}

// ---- write-through ------------------------------------------------------------------------------

TEST_F(TransactionTest, WriteThroughCommitsTheOutermostLevelAndTheTransactionGoesOn) {
  TManualClock clock;
  const std::string f = "/db/w.dat";
  Create(f, 3, vxFileNoFlushThread);
  TTxn t(bm_.get());
  Poke(f, &t, 1, 33);
  t.StartLevel();
  Poke(f, &t, 2, 34);
  EXPECT_FALSE(bm_->CommitWriteThrough(&t)) << "nested: only pending";
  EXPECT_TRUE(t.GetWriteThroughPending());
  t.Commit();  // back at the outermost level: the pending write-through runs
  EXPECT_FALSE(t.GetWriteThroughPending());
  std::vector<uint8_t> disk = fs_.Contents(f);
  EXPECT_EQ(disk[1 * 4096 + 16], 33);
  EXPECT_EQ(disk[2 * 4096 + 16], 34);
  EXPECT_EQ(File(f)->GetWriter(), &t) << "its files stay in the transaction";
  EXPECT_EQ(t.GetFirstWritten(), nullptr);
  // A pinned block is committed as a copy and its changed version stays.
  Poke(f, &t, 3, 35);
  TvxReleaseHandle pin;
  Access(f).baGetBlock(&t, 3, pin, false, 0);
  EXPECT_TRUE(bm_->CommitWriteThrough(&t));
  EXPECT_EQ(fs_.Contents(f)[3 * 4096 + 16], 35);
  EXPECT_EQ(bm_->bmFindBlock(File(f), 3)->GetWriter(), &t);
  pin.Release();
  Poke(f, &t, 1, 36);
  t.FlushNow = true;
  t.Commit();
  EXPECT_EQ(fs_.Contents(f)[1 * 4096 + 16], 36);
  EXPECT_EQ(File(f)->GetWriter(), nullptr);
  EXPECT_EQ(Peek(f, nullptr, 3), 35);
}

// ---- I/O errors -----------------------------------------------------------------------------------

// An I/O error at any call of a commit answers the engine's code; after a
// restart (with recovery) the table opens and holds the old or the new state.
TEST_F(TransactionTest, InjectedIOErrorsLeaveTheTableOpenableWithTheEnginesError) {
  TManualClock clock;
  const std::string f = "/db/e.dat";
  for (bool journalled : {false, true}) {
    SCOPED_TRACE(journalled ? "journalled" : "plain");
    bool completed = false;
    for (int n = 1; !completed && n < 400; ++n) {
      SCOPED_TRACE(n);
      fs_.ClearErrors();
      CloseAll();
      if (fs_.Exists(f)) vxDeleteFile(f);
      NewManager();
      Create(f, 3);
      const std::vector<uint8_t> before = Stored(f);
      bool acknowledged = false;
      {
        TTxn t(bm_.get());
        t.FlushNow = true;
        Poke(f, &t, 2, 0x55);
        Allocate(f, &t, 0x66);
        if (journalled) t.SetJournal(vx1xRollbackJournalEngineClass().Create("/db/1000.v$2"));
        const uint32_t ops = TFaultFileSystem::OpAll & ~TFaultFileSystem::OpClose;
        const int calls = fs_.Calls(ops);
        fs_.InjectError(ops, n, EIO);
        TRaised r = Raised([&] { t.Commit(); });
        fs_.ClearErrors();
        // Done once the commit made fewer calls than n: the error was never injected.
        completed = fs_.Calls(ops) - calls < n;
        if (r.Code == 0) {
          acknowledged = true;
        } else {
          EXPECT_TRUE(r.Code == 9217 || r.Code == 9218 || r.Code == 9221 || r.Code == 15363 || r.Code == 15393)
              << r.Code << " " << r.Raw;
          t.Rollback();
        }
      }
      // Restart: recover, open, read every block through the checks.
      CloseAll();
      NewManager();
      vx1xRollbackJournalEngineClass().RecoverJournalFiles("db", "/db/");
      Open(f);
      const std::vector<uint8_t> now = Stored(f);
      const bool isNew = now.size() == 5u * 4096 && now[2 * 4096 + 16] == 0x55 && now[4 * 4096 + 16] == 0x66;
      if (acknowledged) {
        EXPECT_TRUE(isNew);
      } else if (journalled) {
        // The journal makes the commit all or nothing.
        EXPECT_TRUE(now == before || isNew);
      }
      std::vector<std::string> left;
      fs_.ListFolder("/db", left);
      for (const std::string& name : left) EXPECT_EQ(name.find(".v$2"), std::string::npos) << name;
      TTxn check(bm_.get());
      for (uint32_t b = 1; b < File(f)->GetCommittedUsedBlocks(); ++b) EXPECT_NO_THROW(Peek(f, &check, b));
    }
    EXPECT_TRUE(completed);
  }
}

TEST_F(TransactionTest, AFreedBlockOfAnInMemoryFileReadsAsZerosAfterTheCommit) {
  const std::string f = "/mem/m.dat";
  Create(f, 2, vxFileInMemory);
  EXPECT_EQ(Peek(f, nullptr, 1), 1);
  TTxn t(bm_.get());
  Free(f, &t, 1);
  t.Commit();
  EXPECT_EQ(fs_.Calls(TFaultFileSystem::OpAll), 0) << "an in-memory file never reaches the file system";
  TTxn reader(bm_.get());
  EXPECT_EQ(Raised([&] { EXPECT_EQ(Peek(f, &reader, 1), 0); }).Code, 0);
  EXPECT_EQ(Peek(f, &reader, 2), 2);
}

// The replication log hears of every commit that writes, also of one whose writes fail.
TEST_F(TransactionTest, TheReplicationLogFramesEachCommit) {
  struct TLog : IvxReplicationLog {
    std::vector<std::string>* calls;
    explicit TLog(std::vector<std::string>* c) : calls(c) {}
    void BeginTransaction(uint64_t sequence) override { calls->push_back("begin " + std::to_string(sequence)); }
    void BeginFile(int32_t, const std::string&, const std::string&, uint8_t) override { calls->push_back("file"); }
    void BlockWritten(uint32_t block, const void*, int32_t, uint64_t) override {
      calls->push_back("block " + std::to_string(block));
    }
    void EndFile() override { calls->push_back("end file"); }
    void EndTransaction() override { calls->push_back("end"); }
  };
  TManualClock clock;
  const std::string f = "/db/rl.dat";
  Create(f, 3, vxFileReplicate);
  std::vector<std::string> calls;
  bm_->SetReplicationLog(new TLog(&calls));
  TTxn t(bm_.get());
  Poke(f, &t, 3, 1);
  t.Commit();
  const std::string seq = std::to_string(t.GetSequence());
  EXPECT_EQ(calls, (std::vector<std::string>{"begin " + seq, "file", "block 3", "block 0", "end file", "end"}));
  calls.clear();
  TTxn u(bm_.get());
  Poke(f, &u, 2, 1);
  fs_.InjectError(TFaultFileSystem::OpWrite, 1, EIO);
  EXPECT_EQ(Raised([&] { u.Commit(); }).Code, 9218);
  ASSERT_FALSE(calls.empty());
  EXPECT_EQ(calls.back(), "end");
  vxFlushThread()->Dequeue(static_cast<TvxBaseWin32File*>(File(f)));
}

// An outermost commit ends without journal or flush list only when its
// transaction has nothing to write; whatever it wrote - a block, on a
// nested level merged into it, in a file in memory, behind a write-through
// that left its file joined - or a journal, a nested level still open or a
// replication log sends it through the full commit, which writes it. Each
// commit is counted once either way.
TEST_F(TransactionTest, OnlyATransactionWithNothingToWriteCommitsWithoutWriting) {
  TManualClock clock;  // the flush thread stays asleep
  const std::string d = "/db/u.dat", m = "/mem/u.dat";
  Create(d, 2, vxFileNoFlushThread);
  Create(m, 2, vxFileInMemory);
  TvxFolderTransactionMgr mgr(bm_.get(), "/db/", false);
  std::vector<std::string> logged;
  struct TLog : IvxReplicationLog {
    std::vector<std::string>* Calls;
    explicit TLog(std::vector<std::string>* calls) : Calls(calls) {}
    void BeginTransaction(uint64_t) override { Calls->push_back("begin"); }
    void BeginFile(int32_t, const std::string&, const std::string&, uint8_t) override {}
    void BlockWritten(uint32_t, const void*, int32_t, uint64_t) override {}
    void EndFile() override {}
    void EndTransaction() override { Calls->push_back("end"); }
  };
  struct TCase {
    const char* Name;
    std::function<void(TTxn&)> Work;
    bool Unwritten;
    int Disk, Memory;  // byte 16 of block 1 of each file afterwards
  };
  const TCase cases[] = {
      {"reads only",
       [&](TTxn& t) {
         EXPECT_EQ(Peek(d, &t, 1), 1);
         EXPECT_EQ(Peek(m, &t, 2), 2);
       },
       true, 1, 1},
      {"a nested level written and rolled back",
       [&](TTxn& t) {
         t.StartLevel();
         Poke(d, &t, 1, 40);
         Poke(m, &t, 1, 40);
         t.Rollback();
       },
       true, 1, 1},
      {"a block written", [&](TTxn& t) { Poke(d, &t, 1, 41); }, false, 41, 1},
      {"a nested level merged",
       [&](TTxn& t) {
         t.StartLevel();
         Poke(d, &t, 1, 42);
         t.Commit();
       },
       false, 42, 1},
      {"a file in memory written", [&](TTxn& t) { Poke(m, &t, 1, 43); }, false, 42, 43},
      {"a write-through left its file joined",
       [&](TTxn& t) {
         Poke(d, &t, 1, 44);
         ASSERT_TRUE(bm_->CommitWriteThrough(&t));
         ASSERT_EQ(t.GetFirstWritten(), nullptr);
       },
       false, 44, 43},
      {"a journal", [&](TTxn& t) { t.SetJournal(mgr.CreateJournal(t.GetSequence())); }, false, 44, 43},
      {"a nested level open", [&](TTxn& t) { t.StartLevel(); }, false, 44, 43},
      {"a replication log", [&](TTxn&) { bm_->SetReplicationLog(new TLog(&logged)); }, false, 44, 43},
  };
  vxos::TStringList captions;
  bm_->GetStatsCaptions(captions);
  const int commitsAt = captions.IndexOf("Transaction Commit");
  ASSERT_GE(commitsAt, 0);
  const auto commits = [&] {
    vxos::TStringList values;
    bm_->GetStatsValues(values);
    return std::stoll(values.Get(commitsAt));
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    long long before = 0;
    {
      TTxn t(bm_.get());
      t.FlushNow = true;
      c.Work(t);
      before = commits();  // (a write-through counted as a commit of its own)
      const bool unwritten = bm_->bmCommitUnwritten(&t);
      EXPECT_EQ(unwritten, c.Unwritten);
      if (!unwritten) {
        EXPECT_EQ(commits(), before) << "nothing counted, nothing changed";
        while (t.GetCurrentLevel()->GetOuter()) t.Commit();
        t.Commit();
      }
    }
    EXPECT_EQ(commits(), before + 1);
    EXPECT_EQ(Peek(d, nullptr, 1), c.Disk);
    EXPECT_EQ(fs_.Contents(d)[1 * 4096 + 16], c.Disk);
    EXPECT_EQ(Peek(m, nullptr, 1), c.Memory);
    EXPECT_EQ(File(d)->GetWriter(), nullptr);
  }
  EXPECT_EQ(logged, (std::vector<std::string>{"begin", "end"})) << "the log hears of the commit";
  bm_->SetReplicationLog(nullptr);
}

// ---- failed journalled commits -----------------------------------------------------------------


// What the tables hold, as a model: per table the used-block count and
// byte 16 of every data block.
struct TTables {
  std::map<std::string, std::vector<int>> Fill;  // index = block number, [0] = used count
  bool operator==(const TTables& o) const { return Fill == o.Fill; }
};

std::string Describe(const TTables& t) {
  std::string s;
  for (const auto& [name, v] : t.Fill) {
    s += name + ":";
    for (int x : v) s += " " + std::to_string(x);
    s += "; ";
  }
  return s;
}


class FailedCommitTest : public TransactionTest {
 protected:
  // The tables as `t` (null: a new reader) sees them.
  TTables Seen(const std::vector<std::string>& names) {
    TTables m;
    TTxn reader(bm_.get());
    for (const std::string& n : names) {
      std::vector<int>& v = m.Fill[n];
      const uint32_t used = Used(n, &reader);
      v.push_back(static_cast<int>(used));
      for (uint32_t b = 1; b < used; ++b) v.push_back(Peek(n, &reader, b));
    }
    return m;
  }
  // Pins held on the cached blocks of the files; a commit leaves none
  // behind, done or failed (its before-images pin theirs only while its
  // flush list holds them).
  int32_t Pins(const std::vector<std::string>& names) {
    int32_t pins = 0;
    for (const std::string& n : names)
      for (uint32_t b = 0; b < 64; ++b)
        if (TvxReadOnlyBlock* rb = bm_->bmFindBlock(File(n), b)) pins += rb->GetPinCount();
    return pins;
  }
  std::vector<std::string> Journals() {
    std::vector<std::string> names, journals;
    fs_.ListFolder("/db", names);
    for (const std::string& n : names)
      if (n.size() > 4 && n.substr(n.size() - 4) == ".v$2") journals.push_back(n);
    return journals;
  }
  // The change the failing commits make over two files: blocks 1 and 3 of
  // `f` written and block 5 appended, block 1 of `g` written.
  void ChangeTwoFiles(TTxn& t, const std::string& f, const std::string& g) {
    Poke(f, &t, 1, 0x11);
    Poke(f, &t, 3, 0x13);
    Allocate(f, &t, 0x15);  // appended: block 5
    Poke(g, &t, 1, 0x21);
  }
  // Commits `t` with the n-th call of `ops` failing. A commit that succeeds
  // moves `expected` on to its change; one that fails answers a commit
  // error, leaves what the process sees as it was, and is rolled back
  // (counted in `failures`). Either way no before-image keeps its pin.
  // Answers whether the commit made fewer than n such calls.
  bool CommitFailingAt(TTxn& t, uint32_t ops, int n, const std::vector<std::string>& names, TTables& expected,
                       int& failures) {
    const std::string& f = names[0];
    const std::string& g = names[1];
    const int calls = fs_.Calls(ops);
    fs_.InjectError(ops, n, EIO);
    const TRaised r = Raised([&] { t.Commit(); });
    fs_.ClearErrors();
    const bool completed = fs_.Calls(ops) - calls < n;
    if (r.Code == 0) {
      expected.Fill[f] = {6, 0x11, 2, 0x13, 4, 0x15};
      expected.Fill[g] = {3, 0x21, 2};
    } else {
      ++failures;
      EXPECT_TRUE(r.Code == 9218 || r.Code == 9221 || r.Code == 15393) << r.Code << " " << r.Raw;
      EXPECT_EQ(Seen(names), expected) << "in the process, at once: " << Describe(Seen(names));
      t.Rollback();
    }
    EXPECT_EQ(Pins(names), 0) << "every before-image released its pin";
    return completed;
  }
};

// A journalled commit made to fail at each of its writes, syncs, resizes,
// opens and deletes in turn (journal and table files alike), for each
// journal kind: it answers an error, leaves no trace in the process, a
// following commit succeeds and is kept, and after a power loss and
// recovery the tables hold exactly the acknowledged commits.
TEST_F(FailedCommitTest, AFailedJournalledCommitLeavesNoTraceNowOrAfterARestart) {
  TManualClock clock;  // no background flushes
  const std::string f = "/db/a.dat", g = "/db/b.dat";
  const std::vector<std::string> names = {f, g};
  const uint32_t ops = TFaultFileSystem::OpWrite | TFaultFileSystem::OpSync | TFaultFileSystem::OpSetSize |
                       TFaultFileSystem::OpOpen | TFaultFileSystem::OpDelete;
  const TvxJournalEngineClass* classes[] = {&vx1xCommitJournalEngineClass(), &vx1xRollbackJournalEngineClass(),
                                            &vx1xJournalEngineClass()};
  for (const TvxJournalEngineClass* cls : classes) {
    SCOPED_TRACE(cls->Class->Name);
    bool completed = false;
    int failures = 0;
    for (int n = 1; !completed && n < 200; ++n) {
      SCOPED_TRACE(n);
      fs_.ClearErrors();
      CloseAll();
      for (const std::string& name : Journals()) vxDeleteFile("/db/" + name);
      for (const std::string& name : names)
        if (fs_.Exists(name)) vxDeleteFile(name);
      NewManager();
      Create(f, 4);
      Create(g, 2);
      const TTables before = Seen(names);
      TTables expected = before;
      {
        TTxn t(bm_.get());
        ChangeTwoFiles(t, f, g);
        t.SetJournal(cls->Create("/db/" + std::to_string(t.GetSequence()) + ".v$2"));
        completed = CommitFailingAt(t, ops, n, names, expected, failures);
      }
      ASSERT_EQ(Seen(names), expected) << Describe(Seen(names));
      for (const std::string& name : names) EXPECT_EQ(RecoveryJournal(name), "");
      EXPECT_TRUE(Journals().empty()) << "the failed commit's journal went with its undo";
      {
        // A later commit of the same blocks succeeds and is kept.
        TTxn u(bm_.get());
        u.FlushNow = true;
        Poke(f, &u, 1, 0x31);
        const uint32_t appended = Allocate(f, &u, 0x35);
        Poke(g, &u, 1, 0x41);
        ASSERT_EQ(Raised([&] { u.Commit(); }).Code, 0);
        expected.Fill[f][1] = 0x31;
        if (appended >= expected.Fill[f].size()) {
          expected.Fill[f].push_back(0x35);
          expected.Fill[f][0] = static_cast<int>(expected.Fill[f].size());
        } else {
          expected.Fill[f][appended] = 0x35;
        }
        expected.Fill[g][1] = 0x41;
      }
      EXPECT_EQ(Seen(names), expected) << Describe(Seen(names));
      // Restart: power loss, recovery, reopen.
      CloseAll();
      fs_.PowerLoss();
      NewManager();
      cls->RecoverJournalFiles("db", "/db/");
      Open(f);
      Open(g);
      EXPECT_EQ(Seen(names), expected) << "after recovery: " << Describe(Seen(names));
      EXPECT_TRUE(Journals().empty());
    }
    EXPECT_TRUE(completed);
    EXPECT_GT(failures, 15) << "the commit was made to fail at each of its steps";
  }
}

// When even the undo cannot reach the disk, the commit's files refuse every
// access until the folder is recovered; recovery then undoes the commit.
TEST_F(FailedCommitTest, AFailedUndoLeavesTheFilesWaitingForRecovery) {
  TManualClock clock;
  const std::string f = "/db/u.dat";
  for (const TvxJournalEngineClass* cls : {&vx1xCommitJournalEngineClass(), &vx1xJournalEngineClass()}) {
    SCOPED_TRACE(cls->Class->Name);
    fs_.ClearErrors();
    CloseAll();
    for (const std::string& name : Journals()) vxDeleteFile("/db/" + name);
    if (fs_.Exists(f)) vxDeleteFile(f);
    NewManager();
    Create(f, 3);
    const TTables before = Seen({f});
    {
      TTxn t(bm_.get());
      Poke(f, &t, 2, 0x22);
      Allocate(f, &t, 0x24);
      t.SetJournal(cls->Create("/db/" + std::to_string(t.GetSequence()) + ".v$2"));
      // The journal is written; every sync of the table file fails, the
      // journal's own syncs work, so the undo journal reaches the disk but
      // the table's undo does not (journal invariant J7).
      fs_.OnDataSync = [&](const std::string& path) {
        if (path == f) fs_.InjectError(TFaultFileSystem::OpSync, 1, EIO);
      };
      EXPECT_EQ(Raised([&] { t.Commit(); }).Code, 9218);
      fs_.OnDataSync = nullptr;
      t.Rollback();
    }
    ASSERT_NE(RecoveryJournal(f), "");
    {
      TTxn reader(bm_.get());
      const TRaised r = Raised([&] { Peek(f, &reader, 1); });
      EXPECT_EQ(r.Code, 9218);
      EXPECT_NE(r.Raw.find("recovery"), std::string::npos) << r.Raw;
      TTxn writer(bm_.get());
      EXPECT_EQ(Raised([&] { Poke(f, &writer, 1, 0x33); }).Code, 9218);
    }
    fs_.ClearErrors();
    ASSERT_EQ(Journals().size(), 1u);
    CloseAll();
    fs_.PowerLoss();
    NewManager();
    cls->RecoverJournalFiles("db", "/db/");
    Open(f);
    EXPECT_EQ(Seen({f}), before) << "recovery undid the failed commit: " << Describe(Seen({f}));
    EXPECT_TRUE(Journals().empty());
  }
}

// A commit without a journal over two files made to fail at each of its
// writes and syncs in turn (written back with and without forcing to disk):
// it answers an error and is undone at once - in the process and in the
// files, read again after a reopen - never one file or block new and the
// other old; a following commit succeeds and is kept.
TEST_F(FailedCommitTest, AFailedCommitWithoutAJournalIsUndoneInMemoryAndOnDisk) {
  TManualClock clock;  // no background flushes
  const std::string f = "/db/p.dat", g = "/db/q.dat";
  const std::vector<std::string> names = {f, g};
  const uint32_t ops = TFaultFileSystem::OpWrite | TFaultFileSystem::OpSync | TFaultFileSystem::OpSetSize;
  for (bool flushNow : {false, true}) {
    SCOPED_TRACE(flushNow ? "forced" : "flush thread");
    bool completed = false;
    int failures = 0;
    for (int n = 1; !completed && n < 100; ++n) {
      SCOPED_TRACE(n);
      fs_.ClearErrors();
      CloseAll();
      for (const std::string& name : names)
        if (fs_.Exists(name)) vxDeleteFile(name);
      NewManager();
      Create(f, 4);
      Create(g, 2);
      TTables expected = Seen(names);
      {
        TTxn t(bm_.get());
        t.FlushNow = flushNow;
        ChangeTwoFiles(t, f, g);
        completed = CommitFailingAt(t, ops, n, names, expected, failures);
      }
      for (const std::string& name : names) EXPECT_EQ(RecoveryJournal(name), "");
      {
        TTxn u(bm_.get());
        u.FlushNow = true;
        Poke(f, &u, 3, 0x33);
        Poke(g, &u, 2, 0x42);
        ASSERT_EQ(Raised([&] { u.Commit(); }).Code, 0);
        expected.Fill[f][3] = 0x33;
        expected.Fill[g][2] = 0x42;
      }
      EXPECT_EQ(Seen(names), expected) << Describe(Seen(names));
      // Reopened: what the files hold.
      CloseAll();
      NewManager();
      Open(f);
      Open(g);
      EXPECT_EQ(Seen(names), expected) << "after a reopen: " << Describe(Seen(names));
    }
    EXPECT_TRUE(completed);
    EXPECT_GT(failures, 3) << "the commit was made to fail at each of its steps";
  }
}

// When the undo of a commit without a journal cannot reach its files either,
// they refuse every use in the process: no later commit builds on the tear.
TEST_F(FailedCommitTest, AFailedUndoWithoutAJournalLeavesTheFilesRefusingUse) {
  TManualClock clock;
  const std::string f = "/db/v.dat";
  Create(f, 3);
  {
    TTxn t(bm_.get());
    t.FlushNow = true;
    Poke(f, &t, 1, 0x11);
    Poke(f, &t, 2, 0x12);
    fs_.InjectError(TFaultFileSystem::OpWrite, 2, EIO, true);  // the first write passes, all others fail
    EXPECT_EQ(Raised([&] { t.Commit(); }).Code, 9218);
    fs_.ClearErrors();
    t.Rollback();
  }
  EXPECT_EQ(RecoveryJournal(f), f);
  TTxn writer(bm_.get());
  const TRaised r = Raised([&] { Poke(f, &writer, 1, 0x33); });
  EXPECT_EQ(r.Code, 9218);
  EXPECT_NE(r.Raw.find("could not be undone"), std::string::npos) << r.Raw;
}

// A transaction that changed a file while an earlier commit of it was being
// written back cannot commit once that commit failed: it may have built on it.
TEST_F(FailedCommitTest, AWriterOfAFileWhoseCommitFailedIsMarkedFailed) {
  TManualClock clock;
  const std::string f = "/db/w.dat";
  Create(f, 3);
  TTxn t(bm_.get());
  Poke(f, &t, 1, 0x11);
  t.SetJournal(vx1xRollbackJournalEngineClass().Create("/db/" + std::to_string(t.GetSequence()) + ".v$2"));
  TvxFlushList list;
  bm_->bmCommit(&t, &list, false);
  EXPECT_GT(list.GetUndoCount(), 0);
  EXPECT_EQ(bm_->bmFindBlock(File(f), 1)->GetPinCount(), 1) << "pinned by its before-image";
  TTxn later(bm_.get());
  Poke(f, &later, 1, 0x21);  // builds on the commit not yet written back
  fs_.InjectError(TFaultFileSystem::OpSync, 1, EIO);
  EXPECT_EQ(Raised([&] { list.flFlush(false); }).Code, 9218);
  EXPECT_EQ(list.GetUndoCount(), 0);
  EXPECT_EQ(Pins({f}), 0) << "the undo released the before-images' pins";
  EXPECT_TRUE(later.GetFailed());
  EXPECT_EQ(Raised([&] { later.Commit(); }).Code, 15443);
  later.Rollback();
  TTxn reader(bm_.get());
  EXPECT_EQ(Peek(f, &reader, 1), 1) << "the failed commit is gone";
}

// A forced trim after a commit took effect that cannot spill (temporary
// storage full) neither fails the commit nor leaves its blocks unwritten.
struct TFullTempStorage : TvxBaseTempStorage {
  static inline bool Full = false;
  static inline int Refused = 0;
  std::map<int32_t, std::vector<uint8_t>> blocks;
  int32_t next = 0;
  bool HasRoom(uint8_t) override { return true; }
  int32_t Store(const void* image, uint8_t code) override {
    if (Full) {
      ++Refused;
      throw EvxBufferManagerException::CreateCode(vxec::TempStorageFull);
    }
    const auto* p = static_cast<const uint8_t*>(image);
    blocks[next].assign(p, p + vxBlockSize(code));
    return next++;
  }
  void ReadAndFree(int32_t block, uint8_t code, void* image) override {
    std::memcpy(image, blocks.at(block).data(), static_cast<size_t>(vxBlockSize(code)));
    blocks.erase(block);
  }
  void Read(int32_t block, uint8_t code, void* image) override {
    std::memcpy(image, blocks.at(block).data(), static_cast<size_t>(vxBlockSize(code)));
  }
  void Free(int32_t block, uint8_t) override { blocks.erase(block); }
  int64_t GetSize() override { return GetUsed(); }
  int64_t GetUsed() override { return static_cast<int64_t>(blocks.size()) * 4096; }
  static TvxBaseTempStorage* Create(const std::string&) { return new TFullTempStorage(); }
};

TEST_F(FailedCommitTest, AFailedTrimAfterTheCommitNeitherFailsItNorLeavesItUnwritten) {
  TManualClock clock;
  const TvxCreateTempStorageProc saved = TvxBufferManager::DefaultTempStorageClass;
  TvxBufferManager::DefaultTempStorageClass = &TFullTempStorage::Create;
  TFullTempStorage::Full = false;
  TFullTempStorage::Refused = 0;
  bm_->bmSetTempStoreSize(1);
  bm_->bmSetMaxRAM(1);
  const std::string m = "/mem/fill.dat", f = "/db/t.dat";
  Create(m, 0, vxFileInMemory);
  {
    TTxn fill(bm_.get());
    for (int i = 0; i < 300; ++i) Allocate(m, &fill, static_cast<uint8_t>(i));
    fill.Commit();  // in-memory images spill, never drop
  }
  Create(f, 3);
  {
    TTxn t(bm_.get());
    t.FlushNow = true;
    Poke(f, &t, 1, 0x51);
    Poke(f, &t, 2, 0x52);
    TFullTempStorage::Full = true;
    bm_->bmSetMaxRAM(0);  // the trim after the commit must spill what it can
    EXPECT_EQ(Raised([&] { t.Commit(); }).Code, 0);
  }
  EXPECT_GT(TFullTempStorage::Refused, 0) << "the forced trim tried to spill";
  TFullTempStorage::Full = false;
  const std::vector<uint8_t> disk = fs_.Contents(f);
  EXPECT_EQ(disk[1 * 4096 + 16], 0x51);
  EXPECT_EQ(disk[2 * 4096 + 16], 0x52);
  EXPECT_FALSE(bm_->bmFindBlock(File(f), 1)->IsQueued());
  CloseAll();
  bm_.reset();
  TvxBufferManager::DefaultTempStorageClass = saved;
}

// ---- early writes (buffer manager invariant 15) -----------------------------------------------

// How often each block of `path` was written, from the file system's log.
std::map<int64_t, int> WritesPerBlock(const TFaultFileSystem& fs, const std::string& path) {
  std::map<int64_t, int> n;
  for (const auto& e : fs.Log())
    if (e.Kind == TFaultFileSystem::OpWrite && e.Path == path)
      for (int64_t b = e.Offset / 4096; b < (e.Offset + e.Length + 4095) / 4096; ++b) ++n[b];
  return n;
}

// New blocks past the committed end go to the file while the transaction
// still writes, in runs, and the commit writes them no more - except a
// block changed after it went out. The header on disk names none of them
// before the commit. An encrypted file gets them encrypted.
TEST_F(TransactionTest, NewBlocksGoOutEarlyOnceAndAgainOnlyWhenChangedSince) {
  TManualClock clock;
  for (bool encrypted : {false, true}) {
    SCOPED_TRACE(encrypted ? "encrypted" : "plain");
    CloseAll();
    NewManager();
    bm_->bmSetEarlyWriteBytes(2 * 4096);  // two blocks at a time, once four have gathered
    const std::string f = encrypted ? "/db/early_e.dat" : "/db/early.dat";
    Create(f, 1, 0, encrypted ? "vx1xDefault" : "");
    const std::vector<uint8_t> created = fs_.Contents(f);
    const std::vector<uint8_t> header(created.begin(), created.begin() + 4096);
    fs_.ClearLog();
    {
      TTxn t(bm_.get());
      t.FlushNow = true;
      for (int i = 0; i < 12; ++i) EXPECT_EQ(Allocate(f, &t, static_cast<uint8_t>(0x40 + i)), 2u + i);
      const std::map<int64_t, int> early = WritesPerBlock(fs_, f);
      // Whenever four wait, the older two go out: the newest two still wait.
      EXPECT_EQ(early.size(), 10u);
      for (const auto& [block, n] : early) EXPECT_TRUE(block >= 2 && block < 12 && n == 1) << block << " " << n;
      const std::vector<uint8_t> now = fs_.Contents(f);
      EXPECT_EQ(std::vector<uint8_t>(now.begin(), now.begin() + 4096), header) << "the header names none of them";
      auto plain = [](const uint8_t* p, uint8_t fill) { return std::count(p + 16, p + 1024, fill) > 100; };
      ASSERT_GE(now.size(), 3u * 4096);
      EXPECT_EQ(plain(now.data() + 2 * 4096, 0x40), !encrypted) << "stored as the commit would store it";
      Poke(f, &t, 3, 0x77);  // changed after it went out
      t.Commit();
    }
    std::map<int64_t, int> all = WritesPerBlock(fs_, f);
    for (int64_t b = 2; b < 14; ++b) EXPECT_EQ(all[b], b == 3 ? 2 : 1) << "block " << b;
    CloseAll();
    fs_.PowerLoss();
    NewManager();
    Open(f);
    TTxn reader(bm_.get());
    EXPECT_EQ(Used(f, &reader), 14u);
    for (uint32_t b = 2; b < 14; ++b) EXPECT_EQ(Peek(f, &reader, b), b == 3 ? 0x77 : 0x40 + static_cast<int>(b) - 2);
  }
}

// An image written early gives its memory back and is read from the file
// when the transaction asks for it again (decrypted), once; kept in memory
// it is read never. A failed read raises and leaves the image to be read
// again; a change after the read goes out with the commit; the blocks
// nobody asked for again are committed from what the file holds.
TEST_F(TransactionTest, ImagesWrittenEarlyAreReadBackFromTheFileWhenAskedFor) {
  TManualClock clock;
  const bool hold = vxHoldEarlyImagesInFile;
  for (int shape = 0; shape < 3; ++shape) {
    const bool encrypted = shape == 1, held = shape != 2;
    SCOPED_TRACE(shape);
    vxHoldEarlyImagesInFile = held;
    CloseAll();
    NewManager();
    bm_->bmSetEarlyWriteBytes(2 * 4096);  // two blocks at a time, once four have gathered
    const std::string f = "/db/held" + std::to_string(shape) + ".dat";
    Create(f, 1, 0, encrypted ? "vx1xDefault" : "");
    {
      TTxn t(bm_.get());
      t.FlushNow = true;
      for (int i = 0; i < 12; ++i) Allocate(f, &t, static_cast<uint8_t>(0x40 + i));
      bm_->bmCheckInvariants();
      int reads = fs_.Calls(TFaultFileSystem::OpRead);
      EXPECT_EQ(Peek(f, &t, 2), 0x40);
      EXPECT_EQ(fs_.Calls(TFaultFileSystem::OpRead) - reads, held ? 1 : 0) << "read back only when held by the file";
      reads = fs_.Calls(TFaultFileSystem::OpRead);
      EXPECT_EQ(Peek(f, &t, 2), 0x40);
      EXPECT_EQ(fs_.Calls(TFaultFileSystem::OpRead), reads) << "in memory again";
      if (held) {
        fs_.InjectError(TFaultFileSystem::OpRead, 1, EIO);
        EXPECT_THROW(Peek(f, &t, 4), EvxBaseException);
        fs_.ClearErrors();
        bm_->bmCheckInvariants();
      }
      EXPECT_EQ(Peek(f, &t, 4), 0x42);
      Poke(f, &t, 3, 0x77);  // read back, changed: the commit writes it
      // A nested level that changes a held image and rolls back leaves it as written.
      t.StartLevel();
      Poke(f, &t, 5, 0x55);
      EXPECT_EQ(Peek(f, &t, 5), 0x55);
      t.Rollback();
      EXPECT_EQ(Peek(f, &t, 5), 0x43);
      bm_->bmCheckInvariants();
      t.Commit();
    }
    bm_->bmCheckInvariants();
    {
      TTxn reader(bm_.get());
      for (uint32_t b = 2; b < 14; ++b) EXPECT_EQ(Peek(f, &reader, b), b == 3 ? 0x77 : 0x40 + static_cast<int>(b) - 2) << b;
      reader.Commit();
    }
    CloseAll();
    fs_.PowerLoss();
    NewManager();
    Open(f);
    {
      TTxn after(bm_.get());
      EXPECT_EQ(Used(f, &after), 14u);
      for (uint32_t b = 2; b < 14; ++b) EXPECT_EQ(Peek(f, &after, b), b == 3 ? 0x77 : 0x40 + static_cast<int>(b) - 2) << b;
    }
  }
  vxHoldEarlyImagesInFile = hold;
}

// Blocks committed from images the file holds (written early and given
// back, 15a) or evicted are cached without an image: a reader's scan in
// block order fills them from its read-ahead runs, reading each block
// once in a few large reads, as it reads blocks that are not cached at all.
TEST_F(TransactionTest, AScanReadsAheadIntoCommittedBlocksThatHaveNoImage) {
  TManualClock clock;
  const bool hold = vxHoldEarlyImagesInFile;
  vxHoldEarlyImagesInFile = true;
  bm_->bmSetEarlyWriteBytes(2 * 4096);
  const std::string f = "/db/scan.dat";
  Create(f, 1, 0);
  constexpr uint32_t kBlocks = 300;
  {
    TTxn t(bm_.get());
    t.FlushNow = true;
    for (uint32_t i = 0; i < kBlocks; ++i) Allocate(f, &t, static_cast<uint8_t>(i));
    t.Commit();
  }
  uint32_t bare = 0;
  for (uint32_t b = 2; b < 2 + kBlocks; ++b) {
    TvxReadOnlyBlock* r = bm_->bmFindBlock(File(f), b);
    bare += r && !r->IsEmpty() && r->GetNewest() == nullptr && !r->GetCacheBlock();
  }
  ASSERT_GT(bare, kBlocks / 2) << "most blocks are cached without an image";
  // A block changed by an open transaction keeps its version; the scan
  // reads its committed image beside it.
  TTxn open(bm_.get());
  Poke(f, &open, 100, 0xEE);
  const uint64_t blocks = bm_->GetBlocksRead();
  const int calls = fs_.Calls(TFaultFileSystem::OpRead);
  {
    TTxn reader(bm_.get());
    for (uint32_t b = 2; b < 2 + kBlocks; ++b)
      ASSERT_EQ(Peek(f, &reader, b), static_cast<uint8_t>(b - 2)) << b;
    reader.Commit();
  }
  EXPECT_LE(bm_->GetBlocksRead() - blocks, kBlocks) << "no block read twice";
  EXPECT_LE(fs_.Calls(TFaultFileSystem::OpRead) - calls, 16) << "runs of 4, 8 ... 64 blocks";
  EXPECT_EQ(Peek(f, &open, 100), 0xEE);
  open.Rollback();
  EXPECT_EQ(Peek(f, nullptr, 100), 98);
  bm_->bmCheckInvariants();
  vxHoldEarlyImagesInFile = hold;
}

// Random nested levels append new blocks (some written early) and change
// new and old blocks through patches and ordinary gets, committing into or
// rolling back from their parents; then the outermost level commits or
// rolls back. The buffer manager's invariants hold after every step; a
// commit leaves exactly the model's images on disk, a rollback leaves the
// file as it was, its length and every byte.
TEST_F(TransactionTest, EarlyWrittenBlocksCommitAsLastChangedAndRollBackToTheOldFile) {
  TManualClock clock;
  const std::string f = "/db/er.dat";
  Create(f, 3);
  TvxBaseFile* file = File(f);
  bm_->bmSetEarlyWriteBytes(2 * 4096);
  const size_t size = static_cast<size_t>(file->GetUsableSize());
  std::mt19937 rng(15);
  int earlyWrites = 0;
  for (int round = 0; round < 8; ++round) {
    SCOPED_TRACE(round);
    const bool commit = round % 4 != 3;
    const std::vector<uint8_t> before = fs_.Contents(f);
    TTxn t(bm_.get());
    t.FlushNow = true;
    TPatchModel model;
    auto read = [&](uint32_t b) {
      TvxReleaseHandle r;
      const uint8_t* p = bm_->bmGetBlock(file, &t, false, b, r);
      return std::vector<uint8_t>(p, p + size);
    };
    for (uint32_t b = 0; b < file->GetCommittedUsedBlocks(); ++b) model.Now.push_back(read(b));
    fs_.ClearLog();
    for (int step = 0; step < 300; ++step) {
      const uint32_t op = rng() % 12;
      if (LevelStep(t, model, op, 4)) {
      } else if (op < 7) {
        const uint32_t b = Allocate(f, &t, static_cast<uint8_t>(rng()));
        ASSERT_EQ(b, model.Now.size());
        model.Now.push_back(read(b));
      } else {
        const auto block = static_cast<uint32_t>(1 + rng() % (model.Now.size() - 1));
        const size_t offset = 16 + rng() % (size - 16), length = 1 + rng() % std::min<size_t>(64, size - offset);
        const auto value = static_cast<uint8_t>(rng());
        WriteRange(*bm_, file, &t, block, offset, length, value, op < 9 ? TGet::Patch : op < 10 ? TGet::Written : TGet::Write);
        std::memset(model.Now[block].data() + offset, value, length);
      }
      bm_->bmCheckInvariants();
    }
    for (const auto& e : fs_.Log()) earlyWrites += e.Kind == TFaultFileSystem::OpWrite && e.Path == f;
    while (!model.Saved.empty()) {
      t.Commit();
      model.Saved.pop_back();
    }
    if (!commit) {
      t.Rollback();
      EXPECT_EQ(fs_.Contents(f), before) << "the rollback left the file as it was";
      continue;
    }
    t.Commit();
    const std::vector<uint8_t> disk = fs_.Durable(f);
    ASSERT_EQ(GetU32(disk.data() + 32), model.Now.size()) << "the used-block count";
    ASSERT_GE(disk.size(), model.Now.size() * 4096);
    for (uint32_t b = 1; b < model.Now.size(); ++b)
      ASSERT_EQ(std::memcmp(disk.data() + b * 4096 + 16, model.Now[b].data() + 16, size - 16), 0) << "block " << b;
  }
  EXPECT_GT(earlyWrites, 50) << "blocks went out early";
}

// ---- concurrent commits and eviction ------------------------------------------------------------

// Two threads commit the same block; the first is held inside its table
// write. The second waits for that write-back, never frees the image being
// written, and wins on disk; both commits are acknowledged.
TEST_F(TransactionTest, ASecondCommitOfABlockWaitsForTheFirstWriteBackAndWins) {
  TManualClock clock;
  const std::string f = "/db/c.dat";
  for (bool journalled : {false, true}) {
    SCOPED_TRACE(journalled ? "journalled" : "plain");
    CloseAll();
    if (fs_.Exists(f)) vxDeleteFile(f);
    NewManager();
    Create(f, 3);
    std::atomic<bool> hold{true}, holding{false}, secondChanged{false};
    fs_.OnWrite = [&](const std::string& path, int64_t offset) {
      if (path != f || offset != 2 * 4096 || !hold) return;
      holding = true;
      while (hold) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    };
    int32_t first = -1, second = -1;
    std::thread a([&] {
      TTxn t(bm_.get());
      t.FlushNow = true;
      Poke(f, &t, 2, 0xA1);
      if (journalled) t.SetJournal(vx1xRollbackJournalEngineClass().Create("/db/a" + std::to_string(t.GetSequence()) + ".v$2"));
      first = Raised([&] { t.Commit(); }).Code;
    });
    ASSERT_TRUE(WaitUntil([&] { return holding.load(); }));
    std::thread b([&] {
      TTxn t(bm_.get());
      t.FlushNow = true;
      Poke(f, &t, 2, 0xB2);  // the block's image is being written by the first commit
      secondChanged = true;
      if (journalled) t.SetJournal(vx1xRollbackJournalEngineClass().Create("/db/b" + std::to_string(t.GetSequence()) + ".v$2"));
      second = Raised([&] { t.Commit(); }).Code;
    });
    ASSERT_TRUE(WaitUntil([&] { return secondChanged.load(); }));
    std::this_thread::sleep_for(std::chrono::milliseconds(20));  // let the second commit reach its wait
    hold = false;
    a.join();
    b.join();
    fs_.OnWrite = nullptr;
    EXPECT_EQ(first, 0);
    EXPECT_EQ(second, 0);
    EXPECT_EQ(fs_.Contents(f)[2 * 4096 + 16], 0xB2) << "the later commit wins on disk";
    EXPECT_EQ(Peek(f, nullptr, 2), 0xB2);
    EXPECT_EQ(static_cast<TvxBaseWin32File*>(File(f))->GetQueueCount(), 0);
  }
}

// A write-through commit started by eviction whose table write fails marks
// the transaction failed and leaves no freed version on the eviction path.
// A writer opens and ends nested levels while another thread's misses
// evict its versions of a file without rollback copies: the eviction asks
// whether the writer is nested (and may commit it write-through) under the
// padlock, and the writer makes a level current under it too, so the
// answer is never half of a level start. Every block ends as the writer
// left it.
TEST_F(TransactionTest, LevelsStartBesideAnEvictionThatCommitsWriteThrough) {
  TManualClock clock;
  const std::string f = "/db/wtn.dat", r = "/db/wtr.dat";
  Create(f, 120, vxFileNoFlushThread);
  Create(r, 300);
  bm_->bmSetMaxRAM(1);
  std::atomic<bool> done{false};
  std::atomic<int> bad{0};
  std::thread reader([&] {
    TTxn x(bm_.get());
    while (!done)
      for (uint32_t b = 1; b <= 300 && !done; ++b)
        if (Raised([&] { Peek(r, &x, b); }).Code != 0) ++bad;
  });
  std::vector<uint8_t> model(121, 0);
  for (uint32_t b = 1; b <= 120; ++b) model[b] = static_cast<uint8_t>(b);
  {
    TTxn t(bm_.get());
    for (int i = 0; i < 3000; ++i) {
      const uint32_t outer = 1 + static_cast<uint32_t>(i * 7 % 120), inner = 1 + static_cast<uint32_t>(i * 13 % 120);
      const auto v = static_cast<uint8_t>(0x40 + i % 100);
      Poke(f, &t, outer, v);
      model[outer] = v;
      t.StartLevel();
      Poke(f, &t, inner, static_cast<uint8_t>(v + 1));
      if (i % 5 == 4) {
        t.Rollback();
      } else {
        t.Commit();
        model[inner] = static_cast<uint8_t>(v + 1);
      }
    }
    t.FlushNow = true;
    t.Commit();
  }
  done = true;
  reader.join();
  EXPECT_EQ(bad.load(), 0);
  const std::vector<uint8_t> disk = fs_.Contents(f);
  for (uint32_t b = 1; b <= 120; ++b) ASSERT_EQ(disk[b * 4096 + 16], model[b]) << "block " << b;
}

TEST_F(TransactionTest, AFailedWriteThroughCommitDuringEvictionLeavesTheCacheSound) {
  TManualClock clock;
  const std::string f = "/db/wt.dat";
  Create(f, 300, vxFileNoFlushThread);
  bm_->bmSetMaxRAM(1);
  TTxn t(bm_.get());
  fs_.InjectError(TFaultFileSystem::OpWrite, 1, EIO);
  for (uint32_t b = 1; b <= 300 && !t.GetFailed(); ++b) Poke(f, &t, b, 0x77);
  fs_.ClearErrors();
  EXPECT_TRUE(t.GetFailed()) << "the write-through commit failed";
  EXPECT_EQ(Raised([&] { t.Commit(); }).Code, 15443);
  t.Rollback();
  // Every block reads what the file holds, old or written.
  TTxn reader(bm_.get());
  const std::vector<uint8_t> disk = fs_.Contents(f);
  for (uint32_t b = 1; b <= 300; ++b) ASSERT_EQ(Peek(f, &reader, b), disk[b * 4096 + 16]) << b;
}

// Readers missing the cache read the table file while a commit's write-back
// writes it: neither moves the other's offset, so every block lands where
// it belongs.
// A writer appends blocks that go out early (buffer manager invariant 15)
// while another thread reads the file's committed blocks with a budget so
// small that its gets keep evicting: an early write never reads an image
// that eviction moved or freed, and every commit leaves each block in its
// place with its content.
TEST_F(TransactionTest, EarlyWritesRunBesideAReaderThatEvicts) {
  TManualClock clock;
  const std::string f = "/db/ew.dat";
  Create(f, 50);
  bm_->bmSetMaxRAM(1);
  bm_->bmSetEarlyWriteBytes(4 * 4096);
  std::atomic<bool> done{false};
  std::atomic<int> bad{0};
  std::thread reader([&] {
    TTxn r(bm_.get());
    while (!done)
      for (uint32_t b = 1; b <= 50 && !done; ++b)
        if (Raised([&] { Peek(f, &r, b); }).Code != 0) ++bad;
  });
  size_t early = 0;
  for (int i = 0; i < 10; ++i) {
    TTxn w(bm_.get());
    w.FlushNow = true;
    fs_.ClearLog();
    for (int k = 0; k < 40; ++k) Allocate(f, &w, static_cast<uint8_t>(0x80 + i));
    early += WritesPerBlock(fs_, f).size();
    w.Commit();
  }
  done = true;
  reader.join();
  EXPECT_EQ(bad.load(), 0);
  EXPECT_GT(early, 100u) << "blocks went out early";
  const std::vector<uint8_t> disk = fs_.Contents(f);
  ASSERT_GE(disk.size(), 451u * 4096);
  for (uint32_t b = 0; b <= 450; ++b) {
    ASSERT_EQ(GetU32(disk.data() + b * 4096 + 4), b) << "block " << b << " misplaced";
    if (b > 50) {
      ASSERT_EQ(disk[b * 4096 + 16], 0x80 + (b - 51) / 40) << "block " << b;
    }
  }
}

TEST_F(TransactionTest, ConcurrentReadsNeverMoveACommitsWrites) {
  TManualClock clock;
  const std::string f = "/db/rw.dat";
  Create(f, 300);
  bm_->bmSetMaxRAM(1);  // the reader keeps missing
  std::atomic<bool> done{false};
  std::atomic<int> bad{0};
  std::thread reader([&] {
    TTxn r(bm_.get());
    while (!done)
      for (uint32_t b = 1; b <= 300 && !done; ++b)
        if (Raised([&] { Peek(f, &r, b); }).Code != 0) ++bad;
  });
  for (int i = 0; i < 100; ++i) {
    TTxn w(bm_.get());
    w.FlushNow = true;
    for (uint32_t b = 1 + i % 7; b <= 300; b += 37) Poke(f, &w, b, static_cast<uint8_t>(0x80 + i % 100));
    w.Commit();
  }
  done = true;
  reader.join();
  EXPECT_EQ(bad.load(), 0);
  const std::vector<uint8_t> disk = fs_.Contents(f);
  for (uint32_t b = 0; b <= 300; ++b) ASSERT_EQ(GetU32(disk.data() + b * 4096 + 4), b) << "block " << b << " misplaced";
}

}  // namespace
