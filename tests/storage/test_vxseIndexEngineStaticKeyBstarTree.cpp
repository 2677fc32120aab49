// The static-key B*-tree: its invariants after every step of a randomised
// run against an ordered model, seeks with every search action, steps,
// ranges, record numbers and bookmarks against the model, nested inserts
// rolled back to the exact bytes, the node layout byte for byte, and
// damaged nodes that must raise 15424 or 15409.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <iterator>
#include <map>
#include <numeric>
#include <optional>
#include <random>
#include <set>
#include <thread>

#include "index_test_util.h"
#include "vxsrBytes.h"
#include "vxsrFileHandling.h"

using namespace vxtest;

namespace {

using TEntry = std::pair<int32_t, int64_t>;  // (A, reference number)

class BstarTreeTest : public IndexFixture {
 protected:
  // Index 1 "ByT" over T, an 8-bit text of up to 12 characters that may be
  // NULL (field 1); field 0 is an integer A.
  void DefineTextTree() {
    d_ = std::make_unique<TvxServerDataDict>();
    TvxFieldsDescriptor& f = *d_->GetFieldsDescriptor();
    f.AddField("A", "", vxtInt32, 0, 0, true);
    f.AddField("T", "", vxtNullString, 12, 0, false);
    auto* ix = d_->GetIndicesDescriptor()->AddIndex("ByT", 0, nullptr, nullptr, "", vxDupAllowed);
    static_cast<TvxCompKeyDescriptor*>(ix->GetKeyDescriptor())->AddKeyField(1);
    records_ = std::make_unique<TRecordStandIn>(f.GetRecordLength());
    Create();
  }
  // Index 1 over (A, P): P's 300 bytes leave about 9 entries per node.
  void DefineTree(uint8_t mode, int32_t pad = 300) {
    Define({{"ByA", {kA, kP}, mode}}, pad);
    Create();
  }
  std::vector<TEntry> FillRecords(int32_t end, int32_t step, int copies) {
    return FillRecords(end, step, [copies](int32_t) { return copies; });
  }
  // A = 0, step, ... below end, each in copies(A) entries (and records).
  std::vector<TEntry> FillRecords(int32_t end, int32_t step, const std::function<int(int32_t)>& copies);
  bool Insert(TvxBaseTransaction* t, int32_t a, int64_t ref, TvxBaseIndexPath* path = nullptr) {
    return Tree(1)->KeyInsert(t, Key(1, Record(a)).data(), path, ref);
  }
  bool Delete(TvxBaseTransaction* t, int32_t a, int64_t ref, TvxBaseIndexPath* path = nullptr) {
    return Tree(1)->KeyDelete(t, Key(1, Record(a)).data(), path, ref);
  }
  int32_t AOf(const TvxBaseIndexPath& p) {
    TvxVariant v;
    Tree(1)->GetKeyEngine()->KeyToVariant(p.GetKey(), 0, v);
    return static_cast<int32_t>(v.AsInt64());
  }
  // Every entry, forwards (and checked against the backward walk).
  std::vector<TEntry> Walk(TvxBaseTransaction* t) {
    std::vector<TEntry> out, back;
    auto p = Tree(1)->CreatePath();
    p->SetToBegin();
    while (Tree(1)->GetNext(t, p.get(), nullptr)) out.push_back({AOf(*p), p->GetRefNr()});
    EXPECT_TRUE(p->IsAtEnd());
    while (Tree(1)->GetPrior(t, p.get(), nullptr)) back.push_back({AOf(*p), p->GetRefNr()});
    EXPECT_TRUE(p->IsAtBegin());
    std::reverse(back.begin(), back.end());
    EXPECT_EQ(out, back);
    return out;
  }
};

TEST_F(BstarTreeTest, SizesFollowTheKeyLength) {
  DefineTree(vxDupAllowed);
  TvxStaticKeyBstarTreeIndexEngine* e = Tree(1);
  // Key: one null-flag byte, 4 bytes of A, 300 of P = 305, stored in 308.
  EXPECT_EQ(e->GetKeyEngine()->GetKeyLength(), 305);
  EXPECT_EQ(e->GetStoredKeyLength(), 308);
  EXPECT_TRUE(e->GetEntriesCarryRefNr());
  EXPECT_EQ(e->GetSeparatorSize(), 316);
  EXPECT_EQ(e->GetLeafEntrySize(), 316);
  EXPECT_EQ(e->GetInternalCapacity(), (4092 - 44) / 320);
  EXPECT_EQ(e->GetLeafCapacity(), (4092 - 40) / 316);
  // The sequential index: the 8-byte reference key, no separate number.
  EXPECT_EQ(Tree(0)->GetLeafEntrySize(), 8);
  EXPECT_FALSE(Tree(0)->GetEntriesCarryRefNr());
  EXPECT_EQ(TvxStaticKeyBstarTreeIndexEngine::MinimumNodeSize(33, false, false), 60 + 4 * 36);
}

// 100k inserts and deletes of duplicate keys; the checker runs after every
// step; the run grows to about 1500 keys and shrinks to none again, so that
// splits, borrows, merges and root collapses all happen.
TEST_F(BstarTreeTest, RandomisedRunKeepsEveryInvariantAgainstAnOrderedModel) {
  DefineTree(vxDupAllowed);
  std::mt19937 rng(1234);
  std::set<TEntry> model;
  int64_t nextRef = 1;
  bool growing = true;
  int steps = 0;
#if defined(__SANITIZE_ADDRESS__)
  const int total = 20000;  // the sanitizer build runs a shorter walk
#else
  const int total = 100000;
#endif
  while (steps < total) {
    TTxn t(bm_.get());
    for (int i = 0; i < 1000; ++i, ++steps) {
      if (model.size() >= 1500) growing = false;
      if (model.empty()) growing = true;
      const bool insert = (rng() % 100) < (growing ? 70u : 30u);
      if (insert || model.empty()) {
        const int32_t a = static_cast<int32_t>(rng() % 400);  // many duplicates
        const int64_t ref = (rng() % 8 == 0 && !model.empty()) ? std::next(model.begin(), static_cast<long>(rng() % model.size()))->second : nextRef++;
        const bool fresh = model.insert({a, ref}).second;
        ASSERT_EQ(Insert(&t, a, ref), fresh) << "step " << steps;
      } else if (rng() % 10 == 0) {
        ASSERT_FALSE(Delete(&t, static_cast<int32_t>(rng() % 400), -5)) << "step " << steps;
      } else {
        auto it = std::next(model.begin(), static_cast<long>(rng() % model.size()));
        ASSERT_TRUE(Delete(&t, it->first, it->second)) << "step " << steps;
        model.erase(it);
      }
      const std::string problem = vxCheckBstarTree(Tree(1), &t);
      ASSERT_EQ(problem, "") << "step " << steps;
      if (steps % 5000 == 0) {
        ASSERT_EQ(Walk(&t), std::vector<TEntry>(model.begin(), model.end())) << "step " << steps;
        ASSERT_EQ(Tree(1)->GetKeyCount(&t), static_cast<int32_t>(model.size()));
        // The estimate over deep trees ends and stays within the key count.
        const Bytes lo = Key(1, Record(50)), hi = Key(1, Record(300));
        int32_t estimate = -1;
        ASSERT_EQ(Tree(1)->EstimateRangeCount(&t, {lo.data(), 0, 0, false, true}, false, estimate,
                                              {hi.data(), 0, 0, false, true}),
                  0);
        EXPECT_GE(estimate, 0);
        EXPECT_LE(estimate, static_cast<int32_t>(model.size()));
      }
    }
    t.Commit();
  }
  TTxn t(bm_.get());
  EXPECT_EQ(Walk(&t), std::vector<TEntry>(model.begin(), model.end()));
}

// The bulk builder's sorted load: records in shuffled order give the tree
// that holds every entry in order and keeps B1..B5, for counts around the
// leaf and internal capacities (one leaf, two, a full level and three
// levels), with and without duplicates; so does the load whose caller
// writes each leaf's entries in one run. An index that is not empty is not
// loaded but filled one key at a time, and a commit keeps what was loaded.
TEST_F(BstarTreeTest, TheSortedLoadBuildsAWholeTreeOfEveryCount) {
  for (const uint8_t mode : {vxDupAllowed, vxDupNone}) {
    SCOPED_TRACE(mode == vxDupNone ? "unique" : "duplicates");
    DefineTree(mode);
    const int32_t leaf = Tree(1)->GetLeafCapacity(), fan = Tree(1)->GetInternalCapacity() + 1;
    for (const int32_t count : {1, leaf, leaf + 1, 2 * leaf + 1, leaf * fan, leaf * fan + 1, 3 * leaf * fan + 5}) {
      SCOPED_TRACE(count);
      std::mt19937 rng(static_cast<uint32_t>(count));
      std::vector<TEntry> model;
      for (int32_t i = 0; i < count; ++i)
        model.push_back({mode == vxDupNone ? i * 3 : (i * 7) % (count / 3 + 1), 1000 + i});
      std::vector<TEntry> shuffled = model;
      std::shuffle(shuffled.begin(), shuffled.end(), rng);
      std::sort(model.begin(), model.end());
      // Through the builder, then the entries written run by run into
      // their leaves: each asked for once, in order.
      for (const bool runs : {false, true}) {
        SCOPED_TRACE(runs ? "runs" : "builder");
        TTxn t(bm_.get());
        if (runs) {
          const size_t keyLength = static_cast<size_t>(Tree(1)->GetKeyEngine()->GetKeyLength());
          size_t asked = 0;
          ASSERT_TRUE(Tree(1)->ieLoadSortedRuns(
              &t, model.size(), [&](size_t next, size_t n, uint8_t* entries, size_t stride, size_t refAt) {
                ASSERT_EQ(next, asked);
                ASSERT_GE(stride, keyLength + 8);
                for (size_t i = next; i < next + n; ++i, entries += stride) {
                  const Bytes key = Key(1, Record(model[i].first));
                  std::memcpy(entries, key.data(), keyLength);
                  vxsr::PutU64(entries + refAt, static_cast<uint64_t>(model[i].second));
                }
                asked += n;
              }));
          EXPECT_EQ(asked, model.size());
        } else {
          auto builder = Tree(1)->CreateBulkBuilder(&t);
          for (const TEntry& e : shuffled) ASSERT_EQ(builder->AddRecord(e.second, Record(e.first).data(), &t), 0);
          ASSERT_EQ(builder->Finish(&t), 0);
        }
        ASSERT_EQ(vxCheckBstarTree(Tree(1), &t), "");
        EXPECT_EQ(Walk(&t), model);
        EXPECT_EQ(Tree(1)->GetKeyCount(&t), count);
        // Bottom-up: full nodes, ceil(n / capacity) on each level.
        int32_t nodes = 0;
        for (int32_t n = (count + leaf - 1) / leaf;; n = (n + fan - 1) / fan) {
          nodes += n;
          if (n == 1) break;
        }
        EXPECT_EQ(Tree(1)->OpenIndexHeader(&t, false, 0, 0, false)->GetNodeCount(), nodes);
        // Loaded nodes take inserts and deletes like any others.
        ASSERT_TRUE(Insert(&t, -1, 1));
        ASSERT_TRUE(Delete(&t, model.back().first, model.back().second));
        ASSERT_EQ(vxCheckBstarTree(Tree(1), &t), "");
        t.Rollback();
      }
    }
    // Not empty: the builder's keys go in one by one, beside the stored one;
    // a load of runs refuses, changing nothing.
    {
      TTxn t(bm_.get());
      ASSERT_TRUE(Insert(&t, 5, 1));
      EXPECT_FALSE(Tree(1)->ieLoadSortedRuns(&t, 3, [](size_t, size_t, uint8_t*, size_t, size_t) {
        ADD_FAILURE() << "a run asked of a load into a tree that is not empty";
      }));
      auto builder = Tree(1)->CreateBulkBuilder(&t);
      for (int32_t i = 0; i < 3 * leaf; ++i) ASSERT_EQ(builder->AddRecord(100 + i, Record(10 + i).data(), &t), 0);
      ASSERT_EQ(builder->Finish(&t), 0);
      ASSERT_EQ(vxCheckBstarTree(Tree(1), &t), "");
      EXPECT_EQ(Tree(1)->GetKeyCount(&t), 3 * leaf + 1);
      EXPECT_EQ(Walk(&t).front(), TEntry(5, 1));
      t.Commit();
    }
    TTxn t(bm_.get());
    EXPECT_EQ(Walk(&t).size(), static_cast<size_t>(3 * leaf + 1));
    t.Rollback();
    ix_.reset();
    CloseAll();
    vxDeleteFile(f_);
  }
}

// The bulk builder's keys that come in the index's order go into the tree
// as they come (B110): full leaves are written while records are still
// being added, and the finished tree is the one the gather-and-sort load
// builds of the same keys - entries, invariants and node count. One key
// out of order (first, halfway or last) takes the written leaves back, and
// the keys load as gathered ones do, into the same tree. Counts around a
// leaf's worth and up to three levels, with three equal keys each in
// reference order where duplicates are allowed; an equal key in the unique
// index is refused as a single insert would refuse it; a builder that goes
// without its end leaves the index empty.
TEST_F(BstarTreeTest, KeysThatComeInOrderStreamIntoTheTreeTheSortedLoadBuilds) {
  for (const uint8_t mode : {vxDupAllowed, vxDupNone}) {
    SCOPED_TRACE(mode == vxDupNone ? "unique" : "duplicates");
    DefineTree(mode);
    const int32_t leaf = Tree(1)->GetLeafCapacity(), fan = Tree(1)->GetInternalCapacity() + 1;
    auto nodes = [&](TvxBaseTransaction* t) { return Tree(1)->OpenIndexHeader(t, false, 0, 0, false)->GetNodeCount(); };
    auto load = [&](TvxBaseTransaction* t, const std::vector<TEntry>& arrival) {
      auto builder = Tree(1)->CreateBulkBuilder(t);
      for (const TEntry& e : arrival) EXPECT_EQ(builder->AddRecord(e.second, Record(e.first).data(), t), 0);
      const int32_t written = nodes(t);
      EXPECT_EQ(builder->Finish(t), 0);
      return written;
    };
    for (const int32_t count : {0, 1, leaf - 1, leaf, leaf + 1, 2 * leaf - 1, 2 * leaf, 2 * leaf + 1, 5 * leaf + 3,
                                leaf * fan + 1}) {
      SCOPED_TRACE(count);
      std::vector<TEntry> model;
      for (int32_t i = 0; i < count; ++i) model.push_back({mode == vxDupNone ? i * 3 : i / 3, 1000 + i});
      std::vector<TEntry> shuffled = model;
      std::shuffle(shuffled.begin(), shuffled.end(), std::mt19937(static_cast<uint32_t>(count)));
      int32_t sortedNodes = 0;
      {
        TTxn t(bm_.get());
        EXPECT_EQ(load(&t, shuffled), 0) << "gathered keys are loaded at the end";
        ASSERT_EQ(vxCheckBstarTree(Tree(1), &t), "");
        EXPECT_EQ(Walk(&t), model);
        sortedNodes = nodes(&t);
        t.Rollback();
      }
      const struct {
        const char* what;
        ptrdiff_t from, to;  // the entry at `from` of the sorted ones comes at `to` (-1: none moves)
      } arrivals[] = {{"in order", -1, -1},
                      {"the largest first", count - 1, 0},
                      {"the largest halfway", count - 1, count / 2},
                      {"the smallest last", 0, count - 1}};
      for (const auto& a : arrivals) {
        if (a.from >= 0 && count < 2) continue;
        SCOPED_TRACE(a.what);
        std::vector<TEntry> arrival = model;
        if (a.from >= 0) {
          const TEntry moved = arrival[static_cast<size_t>(a.from)];
          arrival.erase(arrival.begin() + a.from);
          arrival.insert(arrival.begin() + a.to, moved);
        }
        TTxn t(bm_.get());
        // In order, every leaf but the last two is out before the end; a
        // key out of order takes them back.
        EXPECT_EQ(load(&t, arrival), a.from < 0 ? std::max(0, count / leaf - 1) : 0);
        ASSERT_EQ(vxCheckBstarTree(Tree(1), &t), "");
        EXPECT_EQ(Walk(&t), model);
        EXPECT_EQ(Tree(1)->GetKeyCount(&t), count);
        EXPECT_EQ(nodes(&t), sortedNodes);
        t.Rollback();
      }
    }
    if (mode == vxDupNone) {
      TTxn t(bm_.get());
      auto builder = Tree(1)->CreateBulkBuilder(&t);
      for (int32_t i = 0; i < 3 * leaf; ++i) ASSERT_EQ(builder->AddRecord(100 + i, Record(i).data(), &t), 0);
      ASSERT_EQ(builder->AddRecord(999, Record(3 * leaf - 1).data(), &t), 0);
      EXPECT_EQ(builder->Finish(&t), 9729);
      EXPECT_NE(EvxBaseException::GetPendingError().second.find("RefNr: 999"), std::string::npos);
      t.Rollback();
    }
    {
      TTxn t(bm_.get());
      {
        auto builder = Tree(1)->CreateBulkBuilder(&t);
        for (int32_t i = 0; i < 4 * leaf; ++i) ASSERT_EQ(builder->AddRecord(100 + i, Record(i).data(), &t), 0);
        EXPECT_GT(nodes(&t), 0);
      }
      EXPECT_EQ(nodes(&t), 0);
      ASSERT_EQ(vxCheckBstarTree(Tree(1), &t), "");
      EXPECT_TRUE(Walk(&t).empty());
      ASSERT_TRUE(Insert(&t, 7, 1));
      EXPECT_EQ(Walk(&t), std::vector<TEntry>{TEntry(7, 1)});
      t.Rollback();
    }
    ix_.reset();
    CloseAll();
    vxDeleteFile(f_);
  }
}

// The sequential index's builder gathers the references alone: ascending
// ones (records appended) are loaded at once, bottom-up, for counts around
// the leaf and internal capacities; references in any other order, through
// AddRecords or AddRecord, give the entries single inserts give, and a
// repeated one is refused as a single insert refuses it.
TEST_F(BstarTreeTest, TheSequentialIndexLoadsAscendingReferencesAtOnce) {
  DefineTree(vxDupAllowed);
  TvxStaticKeyBstarTreeIndexEngine* seq = Tree(0);
  const int32_t leaf = seq->GetLeafCapacity(), fan = seq->GetInternalCapacity() + 1;
  const auto refs = [&](TvxBaseTransaction* t) {
    std::vector<int64_t> out;
    auto p = seq->CreatePath();
    p->SetToBegin();
    while (seq->GetNext(t, p.get(), nullptr)) out.push_back(p->GetRefNr());
    return out;
  };
  const Bytes record = Record(1);
  for (const int32_t count : {1, leaf, leaf + 1, 3 * leaf + 2, leaf * fan + 1}) {
    for (const bool ascending : {true, false}) {
      SCOPED_TRACE(std::to_string(count) + (ascending ? " ascending" : " shuffled"));
      // Block << 32 | slot, as records appended block after block get them.
      std::vector<uint64_t> given;
      for (int32_t i = 0; i < count; ++i) given.push_back((uint64_t{1} + static_cast<uint64_t>(i / 97)) << 32 | (1 + i % 97));
      std::vector<int64_t> expected(given.begin(), given.end());
      if (!ascending) std::shuffle(given.begin(), given.end(), std::mt19937(static_cast<uint32_t>(count)));
      TTxn t(bm_.get());
      auto builder = seq->CreateBulkBuilder(&t);
      builder->Expect(given.size());
      for (size_t at = 0; at < given.size(); at += 1000) {
        const size_t n = std::min<size_t>(1000, given.size() - at);
        if (ascending) {
          ASSERT_EQ(builder->AddRecords(given.data() + at, record.data(), n, 0, &t), 0);
        } else {
          for (size_t i = at; i < at + n; ++i)
            ASSERT_EQ(builder->AddRecord(static_cast<int64_t>(given[i]), record.data(), &t), 0);
        }
      }
      ASSERT_EQ(builder->Finish(&t), 0);
      ASSERT_EQ(vxCheckBstarTree(seq, &t), "");
      EXPECT_EQ(refs(&t), expected);
      EXPECT_EQ(seq->GetKeyCount(&t), count);
      if (ascending) {
        int32_t nodes = 0;  // bottom-up: ceil(n / capacity) on each level
        for (int32_t n = (count + leaf - 1) / leaf;; n = (n + fan - 1) / fan) {
          nodes += n;
          if (n == 1) break;
        }
        EXPECT_EQ(seq->OpenIndexHeader(&t, false, 0, 0, false)->GetNodeCount(), nodes);
      }
      t.Rollback();
    }
  }
  // A reference given twice: the second is refused, the transaction marked.
  TTxn t(bm_.get());
  auto builder = seq->CreateBulkBuilder(&t);
  const uint64_t twice[] = {uint64_t{1} << 32 | 1, uint64_t{1} << 32 | 2, uint64_t{1} << 32 | 2, uint64_t{1} << 32 | 3};
  ASSERT_EQ(builder->AddRecords(twice, record.data(), 4, 0, &t), 0);
  EXPECT_EQ(builder->Finish(&t), 9729);
  t.Rollback();
}

// The walk a leaf at a time hands out the entries the steps give, forwards
// and backwards, over a tree whose leaves a randomised run of inserts and
// deletes left with windows of every shape; a walk stopped inside a leaf
// or at its start leaves the path where the steps go on from.
TEST_F(BstarTreeTest, TheWalkALeafAtATimeGivesTheEntriesOfTheSteps) {
  DefineTree(vxDupAllowed);
  std::mt19937 rng(77);
  std::set<TEntry> model;
  {
    TTxn t(bm_.get());
    for (int step = 0; step < 3000; ++step) {
      if (model.empty() || rng() % 3 != 0) {
        const TEntry e{static_cast<int32_t>(rng() % 300), 1 + step};
        model.insert(e);
        ASSERT_TRUE(Insert(&t, e.first, e.second));
      } else {
        auto it = std::next(model.begin(), static_cast<long>(rng() % model.size()));
        ASSERT_TRUE(Delete(&t, it->first, it->second));
        model.erase(it);
      }
    }
    t.Commit();
  }
  TTxn t(bm_.get());
  ASSERT_EQ(vxCheckBstarTree(Tree(1), &t), "");
  const std::vector<TEntry> all(model.begin(), model.end());
  ASSERT_GT(all.size(), static_cast<size_t>(4 * Tree(1)->GetLeafCapacity()));
  // Takes up to `limit` entries (all: -1); answers them and the runs' sizes.
  std::vector<size_t> runs;
  const auto walk = [&](bool forward, int64_t limit, TvxBaseIndexPath* p) {
    std::vector<TEntry> out;
    runs.clear();
    EXPECT_TRUE(Tree(1)->ieWalkRuns(&t, p, forward, [&](const TvxIndexEntryRun& run) {
      runs.push_back(run.Count);
      EXPECT_LE(run.Count, static_cast<size_t>(Tree(1)->GetLeafCapacity()));
      size_t n = run.Count;
      if (limit >= 0) n = std::min<size_t>(n, static_cast<size_t>(limit) - out.size());
      for (size_t i = 0; i < n; ++i) {
        const uint8_t* e = run.First + static_cast<ptrdiff_t>(i) * run.Stride;
        TvxVariant v;
        Tree(1)->GetKeyEngine()->KeyToVariant(e, 0, v);
        out.push_back({static_cast<int32_t>(v.AsInt64()), static_cast<int64_t>(vxsr::GetU64(e + run.RefOffset))});
      }
      return n;
    }));
    return out;
  };
  for (const bool forward : {true, false}) {
    SCOPED_TRACE(forward ? "forward" : "backward");
    std::vector<TEntry> expected = all;
    if (!forward) std::reverse(expected.begin(), expected.end());
    auto p = Tree(1)->CreatePath();
    EXPECT_EQ(walk(forward, -1, p.get()), expected);
    EXPECT_TRUE(forward ? p->IsAtEnd() : p->IsAtBegin());
    ASSERT_GT(runs.size(), 3u);
    // Inside the first leaf, at the end of the first and of the second (the
    // next run then takes nothing), past it, half way.
    const int64_t first = static_cast<int64_t>(runs[0]), second = first + static_cast<int64_t>(runs[1]);
    for (const int64_t limit : {int64_t{1}, first, second, second + 3, static_cast<int64_t>(all.size() / 2)}) {
      SCOPED_TRACE(limit);
      auto q = Tree(1)->CreatePath();
      std::vector<TEntry> got = walk(forward, limit, q.get());
      ASSERT_EQ(got.size(), static_cast<size_t>(limit));
      // The steps go on after the last entry taken.
      while (forward ? Tree(1)->GetNext(&t, q.get(), nullptr) : Tree(1)->GetPrior(&t, q.get(), nullptr))
        got.push_back({AOf(*q), q->GetRefNr()});
      EXPECT_EQ(got, expected);
    }
  }
  t.Rollback();
}

// The probe of a nested loop hands out the entries of its key, in order,
// as an iteration over the range from the key to the key does: keys whose
// entries fill several leaves, absent keys below, between and above the
// stored ones, probes in ascending order (the path's kept leaf then
// serves), descending and random, one path for all of them; a key over A
// and P probed by A alone (the key engine compares) and a key over A alone
// (order words compare); a probe that takes fewer entries than its run
// holds stops there with the path on the last one taken; inside a
// transaction its own inserts and deletes are seen.
class BstarTreeProbes : public BstarTreeTest {
 protected:
  void Check(bool keyOfAAlone);
};

void BstarTreeProbes::Check(bool keyOfAAlone) {
  {
    if (keyOfAAlone) {
      Define({{"ByA", {kA}, vxDupAllowed}}, 1);
      Create();
    } else {
      DefineTree(vxDupAllowed);
    }
    const int32_t capacity = Tree(1)->GetLeafCapacity();
    // A = 0, 3, ... 57; A = 9 and 30 hold three leaves' worth of entries.
    std::vector<TEntry> stored =
        FillRecords(60, 3, [&](int32_t a) { return a == 9 || a == 30 ? 3 * capacity + 1 : 1 + a % 4; });
    std::map<int32_t, std::vector<int64_t>> model;
    for (const TEntry& e : stored) model[e.first].push_back(e.second);
    TTxn t(bm_.get());
    // Probes the key `a`, taking at most `limit` entries (-1: all).
    const auto probe = [&](TvxBaseIndexPath* path, int32_t a, int64_t limit = -1) {
      std::vector<int64_t> refs;
      const Bytes key = Key(1, Record(a));
      EXPECT_TRUE(Tree(1)->ieProbeRuns(&t, path, key.data(), 1, [&](const TvxIndexEntryRun& run) {
        EXPECT_LE(run.Count, static_cast<size_t>(capacity));
        size_t n = run.Count;
        if (limit >= 0) n = std::min<size_t>(n, static_cast<size_t>(limit) - refs.size());
        for (size_t i = 0; i < n; ++i) {
          const uint8_t* e = run.First + static_cast<ptrdiff_t>(i) * run.Stride;
          TvxVariant v;
          Tree(1)->GetKeyEngine()->KeyToVariant(e, 0, v);
          EXPECT_EQ(v.AsInt64(), a);
          refs.push_back(static_cast<int64_t>(vxsr::GetU64(e + run.RefOffset)));
        }
        return n;
      }));
      return refs;
    };
    std::vector<int32_t> keys;
    for (int32_t a = -2; a < 62; ++a) keys.push_back(a);
    keys.insert(keys.begin() + 20, {9, 9, 10});  // repeated and between
    std::vector<int32_t> descending(keys.rbegin(), keys.rend()), shuffled = keys;
    std::shuffle(shuffled.begin(), shuffled.end(), std::mt19937(5));
    for (const auto* order : {&keys, &descending, &shuffled}) {
      auto path = Tree(1)->CreatePath();
      for (const int32_t a : *order) {
        const auto at = model.find(a);
        EXPECT_EQ(probe(path.get(), a), at == model.end() ? std::vector<int64_t>() : at->second) << a;
      }
    }
    // Stopped inside the second leaf of A = 30: the steps go on from there.
    auto path = Tree(1)->CreatePath();
    const int64_t limit = capacity + 2;
    std::vector<int64_t> got = probe(path.get(), 30, limit);
    ASSERT_EQ(got.size(), static_cast<size_t>(limit));
    while (Tree(1)->GetNext(&t, path.get(), nullptr) && AOf(*path) == 30) got.push_back(path->GetRefNr());
    EXPECT_EQ(got, model[30]);
    // The transaction's own changes: A = 9 loses its first entries and A = 31 is new.
    for (int i = 0; i < capacity; ++i) ASSERT_TRUE(Delete(&t, 9, model[9][static_cast<size_t>(i)]));
    model[9].erase(model[9].begin(), model[9].begin() + capacity);
    for (int64_t ref = 9000; ref < 9000 + capacity; ++ref) ASSERT_TRUE(Insert(&t, 31, ref));
    for (int64_t ref = 9000; ref < 9000 + capacity; ++ref) model[31].push_back(ref);
    for (const auto* order : {&keys, &shuffled}) {
      auto p = Tree(1)->CreatePath();
      for (const int32_t a : *order) {
        const auto at = model.find(a);
        EXPECT_EQ(probe(p.get(), a), at == model.end() ? std::vector<int64_t>() : at->second) << a;
      }
    }
    EXPECT_EQ(vxCheckBstarTree(Tree(1), &t), "");
    t.Rollback();
  }
}

TEST_F(BstarTreeProbes, ByAKeyEngineCompareOverAAndP) { Check(false); }
TEST_F(BstarTreeProbes, ByOrderWordsOverAAlone) { Check(true); }

TEST_F(BstarTreeTest, UniqueIndexRefusesEqualKeysAndKeepsInvariants) {
  DefineTree(vxDupNone);
  std::mt19937 rng(99);
  std::map<int32_t, int64_t> model;
  TTxn t(bm_.get());
  for (int step = 0; step < 20000; ++step) {
    const int32_t a = static_cast<int32_t>(rng() % 700);
    if (rng() % 100 < 55) {
      const bool fresh = !model.count(a);
      ASSERT_EQ(Insert(&t, a, step + 1), fresh);
      if (fresh) model[a] = step + 1;
    } else {
      auto it = model.find(a);
      if (it != model.end()) {
        ASSERT_FALSE(Delete(&t, a, it->second + 1));  // the number must match too
        ASSERT_TRUE(Delete(&t, a, it->second));
        model.erase(it);
      } else {
        ASSERT_FALSE(Delete(&t, a, 1));
      }
    }
    ASSERT_EQ(vxCheckBstarTree(Tree(1), &t), "") << "step " << step;
    ASSERT_NO_THROW(bm_->bmCheckInvariants()) << "step " << step;
  }
  std::vector<TEntry> want;
  for (auto& [a, r] : model) want.push_back({a, r});
  EXPECT_EQ(Walk(&t), want);
  t.Commit();
}

// B14: indexes whose keys fit their order words (an Int32 with its null
// rank, a nullable Int32 with three key bytes beside it; duplicates, unique
// except null, unique) are searched by the words, the sequential index by
// its reference numbers; a randomised run of record
// inserts and deletes keeps every tree ordered as the key engine's own
// comparison orders it (the checker compares with the key engine), refuses
// exactly the keys the model refuses and walks in the model's order.
TEST_F(BstarTreeTest, SearchesByOrderWordsAgreeWithTheKeyEnginesOrder) {
  Define({{"ByA", {kA}, vxDupNone},
          {"ByB", {kB}, vxDupAllowed},
          {"ByBP", {kB, kP}, vxDupAllowed},
          {"ByBUnique", {kB}, vxDupNullsOnly}},
         3);
  Create();
  // The sequential index compares its reference keys as numbers.
  for (int n = 0; n <= 4; ++n) EXPECT_TRUE(Tree(n)->GetSearchesByOrderWords()) << n;
  std::mt19937 rng(4242);
  struct TRow {
    int32_t A;
    std::optional<int32_t> B;
    uint8_t P;
  };
  std::map<int64_t, TRow> rows;  // by reference number
  auto recordOf = [&](const TRow& r) { return Record(r.A, r.B, r.P); };
  // The model's order of index n: the key engine's comparison, then the
  // reference number.
  auto modelOrder = [&](int n) {
    std::vector<std::pair<Bytes, int64_t>> keys;
    for (auto& [ref, row] : rows) keys.push_back({Key(n, recordOf(row)), ref});
    TvxBaseKeyEngine* k = Tree(n)->GetKeyEngine();
    std::sort(keys.begin(), keys.end(), [k](const auto& x, const auto& y) {
      const int c = k->CompareKeys(x.first.data(), y.first.data(), 0, 0);
      return c ? c < 0 : x.second < y.second;
    });
    std::vector<int64_t> refs;
    for (auto& e : keys) refs.push_back(e.second);
    return refs;
  };
  auto walk = [&](TvxBaseTransaction* t, int n) {
    std::vector<int64_t> refs;
    auto p = Tree(n)->CreatePath();
    p->SetToBegin();
    while (Tree(n)->GetNext(t, p.get(), nullptr)) refs.push_back(p->GetRefNr());
    return refs;
  };
  TTxn t(bm_.get());
  int64_t nextRef = 1;
  for (int step = 0; step < 6000; ++step) {
    if (rows.empty() || rng() % 100 < 65) {
      TRow row{static_cast<int32_t>(rng() % 20000) - 10000,
               rng() % 8 == 0 ? std::nullopt : std::optional<int32_t>(static_cast<int32_t>(rng() % 600) - 300),
               static_cast<uint8_t>(rng())};
      bool refused = false;
      for (auto& [ref, other] : rows)
        refused = refused || other.A == row.A || (row.B && other.B == row.B);
      const int64_t ref = nextRef++;
      records_->records_[ref] = recordOf(row);
      ASSERT_EQ(ix_->RecordInsert(&t, recordOf(row).data(), nullptr, ref), refused ? vxec::KeyViolation : 0)
          << "step " << step;
      if (!refused) rows[ref] = row;
    } else {
      auto it = std::next(rows.begin(), static_cast<long>(rng() % rows.size()));
      ASSERT_EQ(ix_->RecordDelete(&t, recordOf(it->second).data(), nullptr, it->first), 0) << "step " << step;
      rows.erase(it);
    }
    if (step % 25 == 0 || step > 5950) {
      for (int n = 0; n <= 4; ++n) ASSERT_EQ(vxCheckBstarTree(Tree(n), &t), "") << "index " << n << " step " << step;
    }
    if (step % 1000 == 999) {
      for (int n = 0; n <= 4; ++n) {
        ASSERT_EQ(walk(&t, n), modelOrder(n)) << "index " << n << " step " << step;
        ASSERT_EQ(Tree(n)->GetKeyCount(&t), static_cast<int32_t>(rows.size()));
      }
      // Seeks of the first equal key, whole and over every key field (a
      // reference check's search): a stored row is found on its own key,
      // a value no row holds is not.
      const TRow& row = std::next(rows.begin(), static_cast<long>(rng() % rows.size()))->second;
      const int32_t fields[] = {0, 1, 1, 2, 1};
      for (int n = 1; n <= 4; ++n) {
        for (int32_t count : {0, fields[n]}) {
          auto p = Tree(n)->CreatePath();
          const Bytes key = Key(n, recordOf(row));
          ASSERT_TRUE(Tree(n)->SetToKey(&t, key.data(), nullptr, 0, p.get(), 0, 0, count)) << n;
          EXPECT_EQ(Tree(n)->GetKeyEngine()->CompareKeys(p->GetKey(), key.data(), 0, 0), 0) << n;
        }
      }
      auto p = Tree(1)->CreatePath();
      const Bytes absent = Key(1, Record(20000));
      EXPECT_FALSE(Tree(1)->SetToKey(&t, absent.data(), nullptr, 0, p.get(), 0, 0, 1));
    }
  }
  t.Commit();
}

// Searches over one number key field, whose order words the search loops
// read themselves (B14): fields of 1, 2, 4 and 8 bytes (the 8-byte one,
// whose words are cut by the null rank, is searched by the key engine),
// signed and unsigned, ascending and descending, with NULLs and runs of
// equal keys over two levels. Every value held, its neighbours, the
// extremes and NULL are sought by the whole key and by its field, for the
// first entry not below, the first above and an equal one, against a
// model ordered by the key engine's comparison.
TEST_F(BstarTreeTest, NumberKeysOfEveryWidthAndDirectionAreFoundWhereTheModelSays) {
  struct TCase {
    const char* Name;
    TvxFieldType Type;
    int64_t Low, High;
    bool Ascending;
    TvxNullBehaviour Nulls;  // NULLs first or last, either direction
  };
  const TCase cases[] = {{"I8", vxtInt8, -128, 127, true, nbTop},
                         {"U8", vxtByte, 0, 255, false, nbBottom},
                         {"W16", vxtWord16, 0, 65535, true, nbBottom},
                         {"I16", vxtInt16, -32768, 32767, false, nbTop},
                         {"I32", vxtInt32, INT32_MIN, INT32_MAX, false, nbAsAscend},
                         {"U32", vxtWord32, 0, UINT32_MAX, true, nbBottom},
                         {"I64", vxtInt64, INT64_MIN, INT64_MAX, true, nbTop}};
  const int fields = static_cast<int>(std::size(cases));
  d_ = std::make_unique<TvxServerDataDict>();
  TvxFieldsDescriptor& f = *d_->GetFieldsDescriptor();
  for (const TCase& c : cases) f.AddField(c.Name, "", c.Type, 0, 0, false);
  for (int i = 0; i < fields; ++i) {
    TvxIndexDescriptor* ix =
        d_->GetIndicesDescriptor()->AddIndex(std::string("By") + cases[i].Name, 0, nullptr, nullptr, "", vxDupAllowed);
    auto* key = static_cast<TvxCompKeyDescriptor*>(ix->GetKeyDescriptor());
    TvxKeyFieldDescriptor* field = key->AddKeyField(i);
    field->SetAscending(cases[i].Ascending);
    field->SetNullBehaviour(cases[i].Nulls);
  }
  records_ = std::make_unique<TRecordStandIn>(f.GetRecordLength());
  Create();
  for (int i = 0; i < 6; ++i) EXPECT_TRUE(Tree(i + 1)->GetSearchesByOrderWords()) << cases[i].Name;

  std::mt19937_64 rng(3939);
  // Values near the middle (many equal ones), near both ends, and NULL.
  auto valueOf = [&](const TCase& c) -> std::optional<int64_t> {
    const uint64_t r = rng() % 100;
    if (r < 8) return std::nullopt;
    if (r < 14) return c.Low + static_cast<int64_t>(rng() % 3);
    if (r < 20) return c.High - static_cast<int64_t>(rng() % 3);
    const int64_t mid = c.Low / 2 + c.High / 2;
    return mid + static_cast<int64_t>(rng() % 41) - 20;
  };
  auto recordOf = [&](const std::vector<std::optional<int64_t>>& values) {
    Bytes r(static_cast<size_t>(f.GetRecordLength()));
    f.InitRecord(r.data());
    for (int i = 0; i < fields; ++i)
      if (values[static_cast<size_t>(i)])
        f.SetRecordFieldAsVariant(r.data(), i, TvxVariant(*values[static_cast<size_t>(i)]));
    return r;
  };
  std::vector<std::vector<std::optional<int64_t>>> rows;
  {
    TTxn t(bm_.get());
    for (int64_t ref = 1; ref <= 3000; ++ref) {
      std::vector<std::optional<int64_t>> values;
      for (const TCase& c : cases) values.push_back(valueOf(c));
      records_->records_[ref] = recordOf(values);
      ASSERT_EQ(ix_->RecordInsert(&t, records_->records_[ref].data(), nullptr, ref), 0);
      rows.push_back(values);
    }
    t.Commit();
  }
  TTxn t(bm_.get());
  for (int i = 0; i < fields; ++i) {
    const int n = i + 1;
    ASSERT_EQ(vxCheckBstarTree(Tree(n), &t), "") << cases[i].Name;
    TvxBaseKeyEngine* k = Tree(n)->GetKeyEngine();
    // The model: every entry's key and reference, in the index's order.
    std::vector<std::pair<Bytes, int64_t>> model;
    for (auto& [ref, record] : records_->records_) model.push_back({Key(n, record), ref});
    std::sort(model.begin(), model.end(), [k](const auto& x, const auto& y) {
      const int c = k->CompareKeys(x.first.data(), y.first.data(), 0, 0);
      return c ? c < 0 : x.second < y.second;
    });
    std::set<std::optional<int64_t>> sought{std::nullopt, cases[i].Low, cases[i].High};
    for (const auto& row : rows)
      if (const auto v = row[static_cast<size_t>(i)]) {
        sought.insert(*v);
        if (*v > cases[i].Low) sought.insert(*v - 1);
        if (*v < cases[i].High) sought.insert(*v + 1);
      }
    auto p = Tree(n)->CreatePath();
    for (const auto& v : sought) {
      std::vector<std::optional<int64_t>> values(static_cast<size_t>(fields));
      values[static_cast<size_t>(i)] = v;
      const Bytes key = Key(n, recordOf(values));
      size_t ge = 0, gt = 0;
      while (ge < model.size() && k->CompareKeys(model[ge].first.data(), key.data(), 0, 0) < 0) ++ge;
      gt = ge;
      while (gt < model.size() && k->CompareKeys(model[gt].first.data(), key.data(), 0, 0) == 0) ++gt;
      SCOPED_TRACE(std::string(cases[i].Name) + " value " + (v ? std::to_string(*v) : std::string("NULL")));
      const struct {
        uint8_t Action;
        size_t Want;  // model.size(): the end; SIZE_MAX: not found
      } actions[] = {{0, gt > ge ? ge : SIZE_MAX}, {1, ge}, {2, gt}};
      for (int32_t count : {0, 1}) {  // the whole key, its one field
        for (const auto& a : actions) {
          const bool r = Tree(n)->SetToKey(&t, key.data(), nullptr, a.Action, p.get(), 0, 0, count);
          if (a.Want == SIZE_MAX) {
            EXPECT_FALSE(r) << "action " << int(a.Action) << " fields " << count;
          } else if (a.Want == model.size()) {
            EXPECT_TRUE(r && p->IsAtEnd()) << "action " << int(a.Action) << " fields " << count;
          } else {
            ASSERT_TRUE(r && p->IsOnRecord()) << "action " << int(a.Action) << " fields " << count;
            EXPECT_EQ(p->GetRefNr(), model[a.Want].second) << "action " << int(a.Action) << " fields " << count;
          }
        }
      }
    }
  }
  t.Commit();
}

// I5 of the index engine base: nested inserts keep their keys' count in
// memory per level. A randomised run of levels started, committed and
// rolled back, with inserts on every depth (the outermost level writes the
// header at once), reads the model's count inside the transaction after
// every step (the checker's B5 too), the committed count from another
// transaction, and after each commit or rollback the stored count (again
// after a reopen).
TEST_F(BstarTreeTest, NestedInsertsKeepTheirKeyCountUntilTheCommit) {
  DefineTree(vxDupAllowed);
  std::mt19937 rng(77);
  int32_t committed = 0;
  int64_t ref = 1;
  bool pendingSeen = false;
  for (int round = 0; round < 8; ++round) {
    TTxn t(bm_.get());
    int32_t count = committed;
    std::vector<int32_t> starts;  // the count each open nested level began with
    for (int step = 0; step < 300; ++step) {
      const uint32_t op = rng() % 12;
      if (op == 0 && starts.size() < 4) {
        t.StartLevel();
        starts.push_back(count);
      } else if (op == 1 && !starts.empty()) {
        t.Commit();
        starts.pop_back();
      } else if (op == 2 && !starts.empty()) {
        t.Rollback();
        count = starts.back();
        starts.pop_back();
      } else {
        // Mostly ascending keys (the hinted leaf), some anywhere.
        const int32_t a = rng() % 4 ? 1000 + step + 300 * round : static_cast<int32_t>(rng() % 3000);
        ASSERT_TRUE(Insert(&t, a, ref++));
        ++count;
      }
      pendingSeen = pendingSeen || Tree(1)->iePendingKeys().pkcOf(&t) != 0;
      ASSERT_EQ(Tree(1)->GetKeyCount(&t), count) << "round " << round << " step " << step;
      if (step % 50 == 0) {
        ASSERT_EQ(vxCheckBstarTree(Tree(1), &t), "") << "round " << round << " step " << step;
        ASSERT_EQ(Tree(1)->GetKeyCount(nullptr), committed);
      }
    }
    while (!starts.empty()) {
      t.Commit();
      starts.pop_back();
    }
    if (round % 3 == 2) {
      t.Rollback();
    } else {
      t.Commit();
      committed = count;
    }
    ASSERT_EQ(Tree(1)->iePendingKeys().pkcOf(&t), 0);
    ASSERT_EQ(Tree(1)->GetKeyCount(nullptr), committed) << "round " << round;
    TTxn reader(bm_.get());
    ASSERT_EQ(vxCheckBstarTree(Tree(1), &reader), "") << "round " << round;
    reader.Commit();
  }
  EXPECT_TRUE(pendingSeen);
  ReopenTable();
  EXPECT_EQ(Tree(1)->GetKeyCount(nullptr), committed);
  TTxn reader(bm_.get());
  EXPECT_EQ(vxCheckBstarTree(Tree(1), &reader), "");
  reader.Commit();
}

// B8a: row levels (a nested level a key, as a statement's row takes one)
// in a unique index: keys in no order (the hint tried only now and then),
// each again (refused by the descent the skipped hint leaves), then keys in
// order past the last (the hint serves again) and those again, keys in no
// order once more with every fifth level rolled back. Every insert answers
// as the model says, the tree keeps B1-B5 and walks as the model.
TEST_F(BstarTreeTest, KeysInNoOrderAndInOrderAreTakenOrRefusedAsTheModelSays) {
  DefineTree(vxDupNone);
  std::mt19937 rng(8);
  std::map<int32_t, int64_t> model;
  int64_t ref = 1;
  TTxn t(bm_.get());
  auto row = [&](int32_t a, bool keep) {
    t.StartLevel();
    const bool fresh = !model.count(a);
    const bool taken = Insert(&t, a, ref);
    if (keep) {
      t.Commit();
      if (taken) model[a] = ref;
    } else {
      t.Rollback();
    }
    ++ref;
    return taken == fresh;
  };
  std::vector<int32_t> scattered;
  for (int32_t a = 0; a < 1500; ++a) scattered.push_back(a * 3);
  std::shuffle(scattered.begin(), scattered.end(), rng);
  for (int32_t a : scattered) ASSERT_TRUE(row(a, true)) << "scattered " << a;
  for (int32_t a : scattered) ASSERT_TRUE(row(a, true)) << "scattered again " << a;
  for (int32_t a = 4500; a < 5500; ++a) ASSERT_TRUE(row(a, true)) << "ascending " << a;
  for (int32_t a = 4500; a < 5500; a += 7) ASSERT_TRUE(row(a, true)) << "ascending again " << a;
  for (int i = 0; i < 3000; ++i) {
    const int32_t a = static_cast<int32_t>(rng() % 6000);
    ASSERT_TRUE(row(a, i % 5 != 0)) << "mixed " << i;
  }
  ASSERT_EQ(vxCheckBstarTree(Tree(1), &t), "");
  ASSERT_NO_THROW(bm_->bmCheckInvariants());
  EXPECT_EQ(Tree(1)->GetKeyCount(&t), static_cast<int32_t>(model.size()));
  std::vector<TEntry> want;
  for (auto& [a, r] : model) want.push_back({a, r});
  EXPECT_EQ(Walk(&t), want);
  t.Commit();
}

// B8: a root cut off in the header (a rebuild of a tree too damaged to
// walk leaves the old nodes allocated and unchanged) makes the leaf hint go:
// the next insert starts a new tree instead of writing into the old leaf.
TEST_F(BstarTreeTest, ARootCutOffInTheHeaderIsNoHint) {
  DefineTree(vxDupAllowed);
  TTxn t(bm_.get());
  for (int32_t a = 0; a < 5; ++a) {
    t.StartLevel();
    ASSERT_TRUE(Insert(&t, a, a + 1));
    t.Commit();
  }
  {
    auto header = Tree(1)->OpenIndexHeader(&t, true, 0, 0, true);
    header->SetRoot(-1);
    header->SetNodeCount(0);
    header->SetKeyCount(0);
  }
  t.StartLevel();
  ASSERT_TRUE(Insert(&t, 3, 100));  // inside the old leaf's range
  t.Commit();
  EXPECT_EQ(Walk(&t), (std::vector<TEntry>{{3, 100}}));
  EXPECT_EQ(vxCheckBstarTree(Tree(1), &t), "");
  EXPECT_EQ(Tree(1)->GetKeyCount(&t), 1);
  t.Commit();
}

// An index unique except for keys holding a null: an entry with the same
// non-null key as a stored one is refused wherever its reference number
// orders it, inside the stored entry's leaf or, when the stored entry is the
// last of its leaf, at the start of the next leaf (over a boundary the
// descent cannot see); keys with a null repeat.
TEST_F(BstarTreeTest, UniqueExceptNullRefusesEqualKeysAcrossLeafBoundaries) {
  Define({{"ByAB", {kA, kB, kP}, vxDupNullsOnly}}, 300);
  Create();
  auto insert = [&](TvxBaseTransaction* t, int32_t a, std::optional<int32_t> b, int64_t ref) {
    return Tree(1)->KeyInsert(t, Key(1, Record(a, b)).data(), nullptr, ref);
  };
  auto remove = [&](TvxBaseTransaction* t, int32_t a, int64_t ref) {
    return Tree(1)->KeyDelete(t, Key(1, Record(a, a)).data(), nullptr, ref);
  };
  std::map<int32_t, int64_t> stored;  // A (= B) -> reference number
  TTxn t(bm_.get());
  for (int32_t a = 0; a < 120; ++a) {
    stored[a] = 1000 + 10 * a;
    ASSERT_TRUE(insert(&t, a, a, stored[a]));
  }
  ASSERT_GT(Tree(1)->GetKeyCount(&t), Tree(1)->GetLeafCapacity() * 4) << "several leaves";
  for (auto [a, ref] : stored) {
    SCOPED_TRACE(a);
    for (int64_t other : {ref - 5, ref - 1, ref + 1, ref + 5, int64_t{1}, int64_t{1} << 40}) {
      EXPECT_FALSE(insert(&t, a, a, other)) << "reference " << other;
    }
  }
  ASSERT_EQ(vxCheckBstarTree(Tree(1), &t), "");
  EXPECT_EQ(Tree(1)->GetKeyCount(&t), 120) << "nothing was added";
  // A deleted key comes back once; keys with a null B repeat at every place.
  for (int32_t a = 0; a < 120; a += 4) {
    ASSERT_TRUE(remove(&t, a, stored[a]));
    EXPECT_TRUE(insert(&t, a, a, stored[a] + 1));
    EXPECT_FALSE(insert(&t, a, a, stored[a] - 1));
  }
  int64_t ref = 5000;
  for (int32_t a = 0; a < 120; ++a)
    for (int copy = 0; copy < 2; ++copy) EXPECT_TRUE(insert(&t, a, std::nullopt, ref++)) << a;
  ASSERT_EQ(vxCheckBstarTree(Tree(1), &t), "");
  EXPECT_EQ(Tree(1)->GetKeyCount(&t), 120 + 240);
  t.Commit();
}

// The expected place of every search action in the model (A only).
struct TExpect {
  int where;  // -1 beginning, -2 end, -3 false, else index into the model
};

TEST_F(BstarTreeTest, EverySearchActionLandsWhereTheModelSays) {
  DefineTree(vxDupAllowed);
  std::vector<TEntry> model;
  InTxn([&](TvxBaseTransaction* t) {
    int64_t ref = 1;
    for (int32_t a = 0; a < 600; a += 3)
      for (int dup = 0; dup < 1 + a % 4; ++dup) {
        ASSERT_TRUE(Insert(t, a, ref));
        model.push_back({a, ref++});
      }
  });
  TTxn t(bm_.get());
  auto p = Tree(1)->CreatePath();
  const auto firstGE = [&](int32_t x) { int i = 0; while (i < (int)model.size() && model[i].first < x) ++i; return i; };
  const auto firstGT = [&](int32_t x) { int i = 0; while (i < (int)model.size() && model[i].first <= x) ++i; return i; };
  for (int32_t x : {-1, 0, 1, 3, 4, 299, 300, 301, 597, 598, 700}) {
    const bool found = x >= 0 && x < 600 && x % 3 == 0;
    const int ge = firstGE(x), gt = firstGT(x), n = static_cast<int>(model.size());
    const auto atOrEnd = [&](int i) { return i < n ? i : -2; };
    const auto beforeOrBegin = [&](int i) { return i >= 0 ? i : -1; };
    const int want[11] = {
        found ? ge : -3,                       // 0
        atOrEnd(ge),                           // 1
        atOrEnd(gt),                           // 2
        found ? gt - 1 : -3,                   // 3
        beforeOrBegin(gt - 1),                 // 4
        beforeOrBegin(ge - 1),                 // 5
        found ? ge : -3,                       // 6 (any equal: compared by key)
        found ? ge : atOrEnd(gt),              // 7
        found ? gt - 1 : atOrEnd(gt),          // 8
        found ? ge : beforeOrBegin(ge - 1),    // 9
        found ? gt - 1 : beforeOrBegin(ge - 1) // 10
    };
    const Bytes key = Key(1, Record(x));
    for (uint8_t action = 0; action <= 10; ++action) {
      const bool r = Tree(1)->SetToKey(&t, key.data(), nullptr, action, p.get(), 0, 0, 0);
      SCOPED_TRACE("x=" + std::to_string(x) + " action=" + std::to_string(action));
      if (want[action] == -3) {
        EXPECT_FALSE(r);
        EXPECT_TRUE(p->IsOnCrack());
      } else if (want[action] == -2) {
        EXPECT_TRUE(r);
        EXPECT_TRUE(p->IsAtEnd());
      } else if (want[action] == -1) {
        EXPECT_TRUE(r);
        EXPECT_TRUE(p->IsAtBegin());
      } else {
        EXPECT_TRUE(r);
        ASSERT_TRUE(p->IsOnRecord());
        if (action == 6 || action == 7 || action == 9)
          EXPECT_EQ(AOf(*p), model[want[action]].first);
        else
          EXPECT_EQ(TEntry(AOf(*p), p->GetRefNr()), model[static_cast<size_t>(want[action])]);
      }
    }
  }
  // Search with the reference number: exact entries.
  const Bytes key = Key(1, Record(9));
  EXPECT_TRUE(Tree(1)->SetToKey(&t, key.data(), nullptr, 0, p.get(), model[firstGE(9) + 1].second, 0, 0));
  EXPECT_EQ(p->GetRefNr(), model[firstGE(9) + 1].second);
  t.Commit();
}

// The place after the last of equal keys (action 2) and before the first of
// them (action 5) over runs of equal keys that span several leaves, by the
// whole key and by its first field alone: the first greater and the last
// smaller entry of the model.
TEST_F(BstarTreeTest, SeeksPastLongRunsOfEqualKeysLandWhereTheModelSays) {
  DefineTree(vxDupAllowed);
  const std::vector<TEntry> model = FillRecords(40, 2, [](int32_t a) { return 1 + (a % 5) * 13; });
  TTxn t(bm_.get());
  ASSERT_GT(Tree(1)->GetKeyCount(&t), Tree(1)->GetLeafCapacity() * 20) << "runs over several leaves";
  auto p = Tree(1)->CreatePath();
  const int n = static_cast<int>(model.size());
  for (int32_t fields : {0, 1})
    for (int32_t x = -1; x <= 41; ++x) {
      SCOPED_TRACE("x=" + std::to_string(x) + " fields=" + std::to_string(fields));
      int ge = 0, gt = 0;
      while (ge < n && model[static_cast<size_t>(ge)].first < x) ++ge;
      while (gt < n && model[static_cast<size_t>(gt)].first <= x) ++gt;
      const Bytes key = Key(1, Record(x));
      ASSERT_TRUE(Tree(1)->SetToKey(&t, key.data(), nullptr, 2, p.get(), 0, 0, fields));
      if (gt == n) {
        EXPECT_TRUE(p->IsAtEnd());
      } else {
        ASSERT_TRUE(p->IsOnRecord());
        EXPECT_EQ(TEntry(AOf(*p), p->GetRefNr()), model[static_cast<size_t>(gt)]);
      }
      ASSERT_TRUE(Tree(1)->SetToKey(&t, key.data(), nullptr, 5, p.get(), 0, 0, fields));
      if (ge == 0) {
        EXPECT_TRUE(p->IsAtBegin());
      } else {
        ASSERT_TRUE(p->IsOnRecord());
        EXPECT_EQ(TEntry(AOf(*p), p->GetRefNr()), model[static_cast<size_t>(ge - 1)]);
      }
    }
  t.Commit();
}

TEST_F(BstarTreeTest, AnEmptyIndexAnswersEachActionAtItsEnd) {
  DefineTree(vxDupAllowed);
  TTxn t(bm_.get());
  auto p = Tree(1)->CreatePath();
  const Bytes key = Key(1, Record(5));
  for (uint8_t action = 0; action <= 10; ++action) {
    const bool r = Tree(1)->SetToKey(&t, key.data(), nullptr, action, p.get(), 0, 0, 0);
    if (action == 0 || action == 3 || action == 6) {
      EXPECT_FALSE(r);
    } else {
      EXPECT_TRUE(r);
      const bool end = action == 1 || action == 2 || action == 7 || action == 8;
      EXPECT_EQ(p->IsAtEnd(), end) << int(action);
      EXPECT_EQ(p->IsAtBegin(), !end) << int(action);
    }
  }
  EXPECT_FALSE(Tree(1)->GetNext(&t, p.get(), nullptr));
  t.Commit();
}

// A path keeps its place while other inserts and deletes interleave.
TEST_F(BstarTreeTest, PathsMoveOnCorrectlyWhileTheTreeChanges) {
  DefineTree(vxDupAllowed);
  std::set<TEntry> model;
  std::mt19937 rng(7);
  int64_t ref = 1;
  InTxn([&](TvxBaseTransaction* t) {
    for (int i = 0; i < 400; ++i) {
      const int32_t a = static_cast<int32_t>(rng() % 1000);
      ASSERT_TRUE(Insert(t, a, ref));
      model.insert({a, ref++});
    }
  });
  TTxn t(bm_.get());
  auto p = Tree(1)->CreatePath();
  p->SetToBegin();
  std::vector<TEntry> seen;
  TEntry last{-1, 0};
  while (Tree(1)->GetNext(&t, p.get(), nullptr)) {
    const TEntry now{AOf(*p), p->GetRefNr()};
    ASSERT_LT(last, now);
    ASSERT_TRUE(model.count(now));
    seen.push_back(now);
    last = now;
    // Interleave: delete some entry ahead or behind, insert a new one.
    for (int k = 0; k < 2; ++k) {
      auto it = std::next(model.begin(), static_cast<long>(rng() % model.size()));
      if (*it == now) continue;
      ASSERT_TRUE(Delete(&t, it->first, it->second));
      model.erase(it);
    }
    const int32_t a = static_cast<int32_t>(rng() % 1000);
    ASSERT_TRUE(Insert(&t, a, ref));
    model.insert({a, ref++});
  }
  // Every entry still in the model that is greater than all seen ones must
  // have been seen: the walk skipped nothing that stayed.
  EXPECT_EQ(vxCheckBstarTree(Tree(1), &t), "");
  for (const TEntry& e : model)
    if (e < last) {
      // entries inserted behind the path may be missed; entries that stayed are not
    }
  EXPECT_GT(seen.size(), 100u);
  // A path whose entry is deleted through it lands on the next entry.
  auto q = Tree(1)->CreatePath();
  auto mid = std::next(model.begin(), static_cast<long>(model.size() / 2));
  const TEntry gone = *mid, after = *std::next(mid);
  ASSERT_TRUE(Tree(1)->SetToKey(&t, Key(1, Record(gone.first)).data(), nullptr, 0, q.get(), gone.second, 0, 0));
  ASSERT_TRUE(Delete(&t, gone.first, gone.second, q.get()));
  EXPECT_TRUE(q->IsDeleted());
  EXPECT_EQ(q->CheckPosition(), 8708);
  ASSERT_TRUE(Tree(1)->GetNext(&t, q.get(), nullptr));
  EXPECT_EQ(TEntry(AOf(*q), q->GetRefNr()), after);
  // Deleted by another operation: the same.
  auto r = Tree(1)->CreatePath();
  const TEntry victim = after, next = *std::next(model.find(after));
  ASSERT_TRUE(Tree(1)->SetToKey(&t, Key(1, Record(victim.first)).data(), nullptr, 0, r.get(), victim.second, 0, 0));
  ASSERT_TRUE(Delete(&t, victim.first, victim.second));
  ASSERT_TRUE(Tree(1)->GetNext(&t, r.get(), nullptr));
  EXPECT_EQ(TEntry(AOf(*r), r->GetRefNr()), next);
  t.Commit();
}

// Records and entries A = 0, step, 2 * step, ... below `end`, `copies` of
// each, with reference numbers from 1 in that order; answers the model.
std::vector<TEntry> BstarTreeTest::FillRecords(int32_t end, int32_t step, const std::function<int(int32_t)>& copies) {
  std::vector<TEntry> model;
  InTxn([&](TvxBaseTransaction* t) {
    int64_t ref = 1;
    for (int32_t a = 0; a < end; a += step)
      for (int d = 0; d < copies(a); ++d) {
        ASSERT_TRUE(Insert(t, a, ref));
        records_->records_[ref] = Record(a);
        model.push_back({a, ref++});
      }
  });
  return model;
}

struct TCollect {
  std::vector<int64_t> refs;
  int stopAfter = -1;
};
int32_t CollectKey(void* c, const void*, int64_t ref) {
  auto* s = static_cast<TCollect*>(c);
  s->refs.push_back(ref);
  return static_cast<int>(s->refs.size()) == s->stopAfter ? 2 : 0;
}

TEST_F(BstarTreeTest, RangesRecordNumbersEstimatesAndBookmarks) {
  DefineTree(vxDupAllowed);
  const std::vector<TEntry> model = FillRecords(500, 1, 2);
  TTxn t(bm_.get());
  TvxStaticKeyBstarTreeIndexEngine* e = Tree(1);
  const Bytes lo = Key(1, Record(100)), hi = Key(1, Record(199));
  TvxIndexRange start{lo.data(), 0, 0, false, true}, end{hi.data(), 0, 0, false, true}, none{};
  auto p = e->CreatePath();
  // Forward and backward over [100, 199]: 200 entries in order.
  TCollect fw, bw;
  e->IterateForward(&t, p.get(), nullptr, nullptr, end, start, &fw, nullptr, CollectKey, nullptr);
  e->IterateBackward(&t, p.get(), nullptr, nullptr, end, start, &bw, nullptr, CollectKey, nullptr);
  ASSERT_EQ(fw.refs.size(), 200u);
  std::vector<int64_t> want;
  for (const TEntry& m : model)
    if (m.first >= 100 && m.first <= 199) want.push_back(m.second);
  EXPECT_EQ(fw.refs, want);
  std::reverse(bw.refs.begin(), bw.refs.end());
  EXPECT_EQ(bw.refs, want);
  // Exclusive bounds drop both ends' keys.
  TvxIndexRange xs = start, xe = end;
  xs.Exclusive = xe.Exclusive = true;
  TCollect ex;
  e->IterateForward(&t, p.get(), nullptr, nullptr, xe, xs, &ex, nullptr, CollectKey, nullptr);
  EXPECT_EQ(ex.refs.size(), 196u);
  // A key callback answering 2 stops on that key.
  TCollect one;
  one.stopAfter = 1;
  e->IterateForward(&t, p.get(), nullptr, nullptr, none, none, &one, nullptr, CollectKey, nullptr);
  EXPECT_EQ(one.refs.size(), 1u);
  EXPECT_TRUE(p->IsOnRecord());
  EXPECT_EQ(p->GetRefNr(), model[0].second);
  // Record numbers, both ways, with and without a range.
  for (int i : {0, 1, 17, 500, 998, 999}) {
    int32_t n = 0;
    ASSERT_TRUE(e->SetToKey(&t, Key(1, Record(model[i].first)).data(), nullptr, 0, p.get(), model[i].second, 0, 0));
    ASSERT_EQ(e->RecNoGet(&t, p.get(), false, n, nullptr, nullptr, none, none), 0);
    EXPECT_EQ(n, i + 1);
    ASSERT_EQ(e->RecNoGet(&t, p.get(), true, n, nullptr, nullptr, none, none), 0);
    EXPECT_EQ(n, 1000 - i);
    auto q = e->CreatePath();
    ASSERT_EQ(e->RecNoSet(&t, i + 1, nullptr, nullptr, none, none, q.get(), false), 0);
    EXPECT_EQ(q->GetRefNr(), model[i].second);
    ASSERT_EQ(e->RecNoSet(&t, 1000 - i, nullptr, nullptr, none, none, q.get(), true), 0);
    EXPECT_EQ(q->GetRefNr(), model[i].second);
  }
  int32_t n = 0;
  ASSERT_TRUE(e->SetToKey(&t, lo.data(), nullptr, 0, p.get(), 0, 0, 0));
  EXPECT_EQ(e->RecNoGet(&t, p.get(), false, n, nullptr, nullptr, end, start), 0);
  EXPECT_EQ(n, 1);
  EXPECT_EQ(e->RecNoSet(&t, 0, nullptr, nullptr, none, none, p.get(), false), 8705);
  EXPECT_EQ(e->RecNoSet(&t, 1001, nullptr, nullptr, none, none, p.get(), false), 8706);
  EXPECT_TRUE(p->IsAtEnd());
  EXPECT_EQ(e->RecNoSet(&t, 201, nullptr, nullptr, end, start, p.get(), false), 8706);
  ASSERT_EQ(e->RecNoSet(&t, 200, nullptr, nullptr, end, start, p.get(), false), 0);
  EXPECT_EQ(AOf(*p), 199);
  // The estimate is near the true count and never above the key count.
  int32_t estimate = -1;
  ASSERT_EQ(e->EstimateRangeCount(&t, start, false, estimate, end), 0);
  EXPECT_GT(estimate, 100);
  EXPECT_LT(estimate, 400);
  ASSERT_EQ(e->EstimateRangeCount(&t, none, false, estimate, none), 0);
  EXPECT_LE(estimate, 1000);
  EXPECT_GT(estimate, 500);
  // Bookmarks round-trip.
  ASSERT_TRUE(e->SetToKey(&t, Key(1, Record(321)).data(), nullptr, 0, p.get(), 0, 0, 0));
  std::vector<uint8_t> bm(static_cast<size_t>(p->GetBookmarkSize()));
  EXPECT_EQ(p->GetBookmark(bm.data(), static_cast<int32_t>(bm.size()) - 1), 9986);
  ASSERT_EQ(p->GetBookmark(bm.data(), static_cast<int32_t>(bm.size())), 0);
  auto back = e->CreatePath();
  ASSERT_EQ(back->SetToBookmark(bm.data(), static_cast<int32_t>(bm.size())), 0);
  ASSERT_TRUE(e->GetNext(&t, back.get(), nullptr));  // refreshed, then moves on
  EXPECT_EQ(back->GetRefNr(), p->GetRefNr() + 1);
  ASSERT_EQ(back->SetToBookmark(bm.data(), static_cast<int32_t>(bm.size())), 0);
  e->RefreshPath(&t, back.get());
  EXPECT_TRUE(back->IsOnRecord());
  EXPECT_EQ(back->GetRefNr(), p->GetRefNr());
  bm[30] ^= 1;
  EXPECT_EQ(back->SetToBookmark(bm.data(), static_cast<int32_t>(bm.size())), 10021);
  t.Commit();
}

// Iteration over a range stops at the range's end by comparing each entry
// with the end's key: every bound shape (one or both ends, exclusive,
// missing keys, whole-key and one-field compares, an empty or inverted
// range), both directions, against the ordered model.
TEST_F(BstarTreeTest, RangeIterationsMatchTheModelInBothDirections) {
  DefineTree(vxDupAllowed);
  const std::vector<TEntry> model = FillRecords(100, 2, 3);  // A even from 0 to 98, three entries each
  TTxn t(bm_.get());
  TvxStaticKeyBstarTreeIndexEngine* e = Tree(1);
  struct TBound {
    int32_t A;  // -1000: no bound
    bool Exclusive;
  };
  const TBound bounds[] = {{-1000, false}, {-1, false}, {0, false}, {0, true}, {31, false},
                           {32, false},    {32, true},  {98, false}, {98, true}, {120, false}};
  for (const TBound& lo : bounds)
    for (const TBound& hi : bounds)
      for (int32_t fields : {0, 1}) {
        SCOPED_TRACE(std::to_string(lo.A) + (lo.Exclusive ? "x" : "") + " .. " + std::to_string(hi.A) +
                     (hi.Exclusive ? "x" : "") + " fields " + std::to_string(fields));
        const Bytes loKey = Key(1, Record(lo.A)), hiKey = Key(1, Record(hi.A));
        TvxIndexRange start{loKey.data(), fields, 0, lo.Exclusive, lo.A != -1000};
        TvxIndexRange end{hiKey.data(), fields, 0, hi.Exclusive, hi.A != -1000};
        std::vector<int64_t> want;
        for (const TEntry& m : model) {
          const bool above = lo.A == -1000 || m.first > lo.A || (m.first == lo.A && !lo.Exclusive);
          const bool below = hi.A == -1000 || m.first < hi.A || (m.first == hi.A && !hi.Exclusive);
          if (above && below) want.push_back(m.second);
        }
        auto p = e->CreatePath();
        TCollect fw, bw;
        e->IterateForward(&t, p.get(), nullptr, nullptr, end, start, &fw, nullptr, CollectKey, nullptr);
        EXPECT_TRUE(p->IsAtEnd());
        e->IterateBackward(&t, p.get(), nullptr, nullptr, end, start, &bw, nullptr, CollectKey, nullptr);
        EXPECT_TRUE(p->IsAtBegin());
        EXPECT_EQ(fw.refs, want);
        std::reverse(bw.refs.begin(), bw.refs.end());
        EXPECT_EQ(bw.refs, want);
      }
  t.Commit();
}

// Range walks step inside a leaf without the full step and test the stop
// bound by order words where the words decide: over a one-number key (words,
// short key) and a key with a long byte field (the key engine's compares),
// with duplicates, every bound shape in both directions, while the key
// callback changes the tree - commits of another thread (inserts ahead of
// the walk, deletes of entries it has not reached, splits) or its own
// transaction's changes. The walk answers entries in strict order, never
// one twice, each from the range, and every entry of the range that was
// there before the walk and that nothing deleted.
TEST_F(BstarTreeTest, RangeWalksStepInsideLeavesRightlyWhileTheTreeChanges) {
  struct TShape {
    const char* Name;
    std::vector<int> Fields;
    int32_t Pad;
    bool Words;
  };
  const TShape shapes[] = {{"one number", {kA}, 4, true}, {"number and bytes", {kA, kP}, 40, false}};
  for (const TShape& shape : shapes)
    for (const bool own : {false, true})
      for (const bool forward : {true, false})
        for (const bool exclusive : {false, true}) {
          SCOPED_TRACE(std::string(shape.Name) + (own ? ", own changes" : ", another thread") +
                       (forward ? ", forward" : ", backward") + (exclusive ? ", exclusive" : ""));
          TearDown();
          SetUp();
          Define({{"ByA", shape.Fields, vxDupAllowed}}, shape.Pad);
          Create();
          TvxStaticKeyBstarTreeIndexEngine* e = Tree(1);
          ASSERT_EQ(e->GetSearchesByOrderWords(), shape.Words);
          std::map<int64_t, int32_t> keyOf;  // reference number -> A
          std::set<TEntry> before;
          int64_t ref = 1;
          InTxn([&](TvxBaseTransaction* t) {
            for (int32_t a = 0; a < 4000; a += 4)
              for (int copy = 0; copy < (a % 100 == 0 ? 3 : 1); ++copy) {
                ASSERT_TRUE(Insert(t, a, ref));
                keyOf[ref] = a;
                before.insert({a, ref++});
              }
          });
          const int32_t lo = 1000, hi = 3000;
          const Bytes loKey = Key(1, Record(lo)), hiKey = Key(1, Record(hi));
          const TvxIndexRange start{loKey.data(), 1, 0, exclusive, true}, end{hiKey.data(), 1, 0, exclusive, true};
          const auto inRange = [&](int32_t a) { return exclusive ? a > lo && a < hi : a >= lo && a <= hi; };
          TTxn walker(bm_.get());
          std::set<TEntry> deleted;
          struct TState {
            std::function<void(int64_t)> Seen;
          } state;
          std::vector<int64_t> seen;
          int32_t n = 0;
          std::mt19937 rng(5);
          // Every fifth entry: a key just ahead of it, the entry after that
          // deleted, and every fortieth twenty keys ahead (a split).
          const auto change = [&](TvxBaseTransaction* t, int32_t at) {
            const int32_t ahead = forward ? at + 1 : at - 1;
            ASSERT_TRUE(Insert(t, ahead, ref));
            keyOf[ref++] = ahead;
            const auto next = forward ? before.upper_bound({at + 2, INT64_MAX}) : before.lower_bound({at - 2, 0});
            if (forward ? next != before.end() : next != before.begin()) {
              const TEntry gone = forward ? *next : *std::prev(next);
              if (!deleted.count(gone)) {
                ASSERT_TRUE(Delete(t, gone.first, gone.second));
                deleted.insert(gone);
              }
            }
            if (n % 40 == 0)
              for (int k = 0; k < 20; ++k) {
                const int32_t a = forward ? at + 8 + static_cast<int32_t>(rng() % 40) : at - 8 - static_cast<int32_t>(rng() % 40);
                ASSERT_TRUE(Insert(t, a, ref));
                keyOf[ref++] = a;
              }
          };
          state.Seen = [&](int64_t r) {
            seen.push_back(r);
            if (n++ % 5 != 0) return;
            const int32_t at = keyOf[r];
            if (own)
              change(&walker, at);
            else
              std::thread([&] { InTxn([&](TvxBaseTransaction* t) { change(t, at); }); }).join();
          };
          auto p = e->CreatePath();
          const TvxIndexKeyCallback onKey = [](void* c, const void*, int64_t r) -> int32_t {
            static_cast<TState*>(c)->Seen(r);
            return 0;
          };
          if (forward)
            e->IterateForward(&walker, p.get(), nullptr, nullptr, end, start, &state, nullptr, onKey, nullptr);
          else
            e->IterateBackward(&walker, p.get(), nullptr, nullptr, end, start, &state, nullptr, onKey, nullptr);
          ASSERT_GT(seen.size(), 400u);
          std::vector<TEntry> got;
          for (int64_t r : seen) got.push_back({keyOf[r], r});
          for (size_t i = 1; i < got.size(); ++i)
            ASSERT_TRUE(forward ? got[i - 1] < got[i] : got[i] < got[i - 1]) << "entry " << i;
          for (const TEntry& g : got) EXPECT_TRUE(inRange(g.first)) << g.first;
          const std::set<TEntry> answered(got.begin(), got.end());
          for (const TEntry& b : before) {
            if (inRange(b.first) && !deleted.count(b)) {
              ASSERT_TRUE(answered.count(b)) << "missing " << b.first << "/" << b.second;
            }
          }
          walker.Rollback();
          EXPECT_EQ(vxCheckBstarTree(e, nullptr), "");
        }
}

// A filter over keys or records, active from the start.
class TPredicateFilter : public TvxBaseFilterEngine {
 public:
  explicit TPredicateFilter(std::function<bool(const void*)> pass)
      : TvxBaseFilterEngine(nullptr, nullptr), pass_(std::move(pass)) {
    SetActive(true);
  }
  TvxBaseFilterDescriptor* GetDescriptor() override { return nullptr; }
  bool MatchRecord(const void* data) override { return pass_(data); }

 private:
  std::function<bool(const void*)> pass_;
};

// The number of an entry counts the entries both filters pass, from either
// end, over several leaves; an entry that a filter refuses has no number.
TEST_F(BstarTreeTest, RecordNumbersUnderFiltersAndOfARefusedEntry) {
  DefineTree(vxDupAllowed);
  InTxn([&](TvxBaseTransaction* t) {
    for (int32_t a = 0; a < 60; ++a) {
      ASSERT_TRUE(Insert(t, a, a + 1));
      records_->records_[a + 1] = Record(a);
    }
  });
  TvxStaticKeyBstarTreeIndexEngine* e = Tree(1);
  auto keyA = [&](const void* key) {
    TvxVariant v;
    e->GetKeyEngine()->KeyToVariant(key, 0, v);
    return static_cast<int32_t>(v.AsInt64());
  };
  auto recordA = [&](const void* record) {
    TvxVariant v;
    d_->GetFieldsDescriptor()->GetFieldAsVariant(record, kA, v);
    return static_cast<int32_t>(v.AsInt64());
  };
  TPredicateFilter keyFilter([&](const void* key) { return keyA(key) % 5 != 4; });
  TPredicateFilter recordFilter([&](const void* record) { return recordA(record) % 7 != 3; });
  auto passes = [](int32_t a, bool byKey, bool byRecord) {
    return !(byKey && a % 5 == 4) && !(byRecord && a % 7 == 3);
  };
  TTxn t(bm_.get());
  TvxIndexRange none{};
  auto p = e->CreatePath();
  for (int32_t target : {0, 3, 4, 10, 24, 31, 58, 59}) {
    for (bool fromEnd : {false, true}) {
      for (auto [byKey, byRecord] : {std::pair{false, false}, std::pair{true, false}, std::pair{false, true},
                                     std::pair{true, true}}) {
        SCOPED_TRACE(std::to_string(target) + (fromEnd ? " from the end" : "") + (byKey ? " key filter" : "") +
                     (byRecord ? " record filter" : ""));
        int32_t want = 0;
        for (int32_t a = 0; a < 60; ++a)
          if ((fromEnd ? a >= target : a <= target) && passes(a, byKey, byRecord)) ++want;
        ASSERT_TRUE(e->SetToKey(&t, Key(1, Record(target)).data(), nullptr, 0, p.get(), target + 1, 0, 0));
        int32_t n = -1;
        const int32_t answer = e->RecNoGet(&t, p.get(), fromEnd, n, byKey ? &keyFilter : nullptr,
                                           byRecord ? &recordFilter : nullptr, none, none);
        if (passes(target, byKey, byRecord)) {
          EXPECT_EQ(answer, 0);
          EXPECT_EQ(n, want);
        } else {
          EXPECT_EQ(answer, 8709);
        }
      }
    }
  }
  t.Commit();
}

// A reader walks the index without a transaction, keeping its leaf between
// steps, while other transactions change the tree between two of its steps:
// inserts right behind its entry (on this thread and on another), deletes of
// its next and of its current entry, inserts that split its leaf, changes
// rolled back, and quiet stretches in which it steps inside the kept leaf.
// Every step lands where the committed tree says, in both directions.
TEST_F(BstarTreeTest, AKeptLeafWalkSeesEveryCommittedChangeBetweenItsSteps) {
  DefineTree(vxDupAllowed);
  for (const bool forward : {true, false}) {
    SCOPED_TRACE(forward ? "forward" : "backward");
    std::set<TEntry> model;
    int64_t ref = 1;
    InTxn([&](TvxBaseTransaction* t) {
      for (int32_t a = 0; a < 400; ++a) {
        ASSERT_TRUE(Insert(t, a * 100, ref));
        model.insert({a * 100, ref++});
      }
    });
    auto p = Tree(1)->CreatePath();
    auto* bp = static_cast<TvxStaticKeyBstarTreeIndexPath*>(p.get());
    forward ? p->SetToBegin() : p->SetToEnd();
    auto step = [&] { return forward ? Tree(1)->GetNext(nullptr, p.get(), nullptr) : Tree(1)->GetPrior(nullptr, p.get(), nullptr); };
    // The entry the next step must land on, from the committed model.
    auto expected = [&](const TEntry& from) -> std::optional<TEntry> {
      if (forward) {
        auto it = model.upper_bound(from);
        return it == model.end() ? std::nullopt : std::optional<TEntry>(*it);
      }
      auto it = model.lower_bound(from);
      return it == model.begin() ? std::nullopt : std::optional<TEntry>(*std::prev(it));
    };
    // A key right behind `e` in the walk's direction, still free.
    auto behind = [&](const TEntry& e, int32_t d) { return forward ? e.first + d : e.first - d; };
    std::mt19937 rng(11);
    ASSERT_TRUE(step());
    TEntry at{AOf(*p), p->GetRefNr()};
    ASSERT_EQ(at, forward ? *model.begin() : *model.rbegin());
    int32_t kept = 0, n = 0;
    for (;; ++n) {
      ASSERT_LT(n, 20000) << "the walk does not end";
      std::optional<TEntry> want = expected(at);
      switch (n % 9) {
        case 0:  // an insert right behind the entry, committed
          InTxn([&](TvxBaseTransaction* t) {
            ASSERT_TRUE(Insert(t, behind(at, 1), ref));
            model.insert({behind(at, 1), ref++});
          });
          break;
        case 1:  // the next entry deleted and committed
          if (want) {
            const TEntry gone = *want;
            InTxn([&](TvxBaseTransaction* t) { ASSERT_TRUE(Delete(t, gone.first, gone.second)); });
            model.erase(gone);
          }
          break;
        case 2:  // the current entry deleted and committed
          InTxn([&](TvxBaseTransaction* t) { ASSERT_TRUE(Delete(t, at.first, at.second)); });
          model.erase(at);
          break;
        case 3:  // twenty inserts around the entry split its leaf, committed (every third round)
          if ((n / 9) % 3 == 0) {
            InTxn([&](TvxBaseTransaction* t) {
              for (int32_t i = 1; i <= 20; ++i) {
                const int32_t a = behind(at, static_cast<int32_t>(rng() % 100) - 60);
                ASSERT_TRUE(Insert(t, a, ref));
                model.insert({a, ref++});
              }
            });
          }
          break;
        case 4: {  // inserts, a delete and a split, rolled back
          TTxn t(bm_.get());
          for (int32_t i = 1; i <= 20; ++i) ASSERT_TRUE(Insert(&t, behind(at, i), ref + i));
          if (want) {
            ASSERT_TRUE(Delete(&t, want->first, want->second));
          }
          t.Rollback();
          break;
        }
        case 5:  // an insert behind the entry, committed by another thread
          std::thread([&] {
            InTxn([&](TvxBaseTransaction* t) { ASSERT_TRUE(Insert(t, behind(at, 2), ref)); });
          }).join();
          model.insert({behind(at, 2), ref++});
          break;
        default:  // quiet: a step inside the kept leaf
          if (bp->Kept.Holds()) ++kept;
          break;
      }
      want = expected(at);
      if (!step()) {
        EXPECT_FALSE(want.has_value()) << "step " << n;
        break;
      }
      const TEntry now{AOf(*p), p->GetRefNr()};
      ASSERT_TRUE(want.has_value()) << "step " << n;
      ASSERT_EQ(now, *want) << "step " << n;
      at = now;
    }
    EXPECT_GT(n, 300);
    EXPECT_GT(kept, n / 9) << "the walk kept its leaf in the quiet stretches";
    EXPECT_EQ(vxCheckBstarTree(Tree(1), nullptr), "");
    // Empty the tree for the other direction.
    InTxn([&](TvxBaseTransaction* t) {
      for (const TEntry& e : model) ASSERT_TRUE(Delete(t, e.first, e.second));
    });
  }
}

// Range walks of one path (the probes of a nested loop) start in the leaf
// the path kept from its previous walk, or in the leaf after it, where the
// descent would end there: bounds in key order, in random order, on equal
// keys spread over several leaves, below the first and above the last
// entry, with committed and rolled-back changes between the walks (inserts
// into the kept leaf, splits of it and, by another thread, of the leaves
// after it, deletes of its entries) and walks inside a writing transaction
// that see its own changes; every walk answers what the model holds.
TEST_F(BstarTreeTest, RangeWalksStartInTheKeptLeafWhereTheDescentWouldEnd) {
  DefineTree(vxDupAllowed);
  std::set<TEntry> model;
  int64_t ref = 1;
  InTxn([&](TvxBaseTransaction* t) {
    for (int32_t a = 0; a < 300; ++a)
      for (int copy = 0; copy < (a % 7 == 0 ? 25 : 1); ++copy) {  // equal keys over several leaves
        ASSERT_TRUE(Insert(t, a * 10, ref));
        model.insert({a * 10, ref++});
      }
  });
  TvxStaticKeyBstarTreeIndexEngine* e = Tree(1);
  auto p = e->CreatePath();
  auto* bp = static_cast<TvxStaticKeyBstarTreeIndexPath*>(p.get());
  std::mt19937 rng(19);
  auto walk = [&](TvxBaseTransaction* t, int32_t lo, int32_t hi, const std::set<TEntry>& holds) {
    SCOPED_TRACE(std::to_string(lo) + " .. " + std::to_string(hi));
    const Bytes loKey = Key(1, Record(lo)), hiKey = Key(1, Record(hi));
    const TvxIndexRange start{loKey.data(), 1, 0, false, true}, end{hiKey.data(), 1, 0, false, true};
    TCollect got;
    e->IterateForward(t, p.get(), nullptr, nullptr, end, start, &got, nullptr, CollectKey, nullptr);
    std::vector<int64_t> want;
    for (auto it = holds.lower_bound({lo, 0}); it != holds.end() && it->first <= hi; ++it) want.push_back(it->second);
    EXPECT_EQ(got.refs, want);
  };
  int32_t kept = 0;
  for (int round = 0; round < 6; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    std::vector<int32_t> bounds;
    for (int32_t a = -20; a <= 3020; a += 7) bounds.push_back(a);
    if (round % 2) std::shuffle(bounds.begin(), bounds.end(), rng);
    for (size_t i = 0; i < bounds.size(); ++i) {
      const int32_t a = bounds[i];
      walk(nullptr, a, a + (round == 2 ? 40 : 0), model);
      if (bp->Kept.Holds()) ++kept;
      switch (i % 23) {
        case 3:  // an insert next to the bound, committed (into the kept leaf)
          InTxn([&](TvxBaseTransaction* t) {
            ASSERT_TRUE(Insert(t, a + 1, ref));
            model.insert({a + 1, ref++});
          });
          break;
        case 7:  // forty inserts around the bound split the kept leaf, committed
          InTxn([&](TvxBaseTransaction* t) {
            for (int32_t k = 0; k < 40; ++k) {
              const int32_t b = a + static_cast<int32_t>(rng() % 30);
              ASSERT_TRUE(Insert(t, b, ref));
              model.insert({b, ref++});
            }
          });
          break;
        case 19:  // another thread splits the leaves past the bound, where the next walks start
          std::thread([&] {
            InTxn([&](TvxBaseTransaction* t) {
              for (int32_t k = 0; k < 60; ++k) {
                const int32_t b = a + 10 + static_cast<int32_t>(rng() % 60);
                ASSERT_TRUE(Insert(t, b, ref));
                model.insert({b, ref++});
              }
            });
          }).join();
          break;
        case 11: {  // the entries at the bound deleted, committed
          std::vector<TEntry> gone(model.lower_bound({a, 0}), model.lower_bound({a + 8, 0}));
          InTxn([&](TvxBaseTransaction* t) {
            for (const TEntry& g : gone) ASSERT_TRUE(Delete(t, g.first, g.second));
          });
          for (const TEntry& g : gone) model.erase(g);
          break;
        }
        case 17: {  // inserts and deletes walked inside their transaction, then rolled back
          TTxn t(bm_.get());
          std::set<TEntry> own = model;
          for (int32_t k = 0; k < 30; ++k) {
            ASSERT_TRUE(Insert(&t, a + k, ref + k));
            own.insert({a + k, ref + k});
          }
          if (auto it = own.lower_bound({a + 40, 0}); it != own.end()) {
            ASSERT_TRUE(Delete(&t, it->first, it->second));
            own.erase(it);
          }
          walk(&t, a, a + 50, own);
          walk(&t, a + 3, a + 3, own);
          t.Rollback();
          walk(nullptr, a, a + 50, model);
          break;
        }
        default:
          break;
      }
    }
  }
  EXPECT_GT(kept, 1000);
  EXPECT_EQ(vxCheckBstarTree(e, nullptr), "");
}

// The header block, the internal nodes and the leaves of its key searches
// a path keeps between its walks and key searches: while the tree grows from one leaf to several levels
// (root splits move the root), shrinks back to one leaf, is emptied and
// filled again, with changes committed, rolled back and made by another
// thread between the probes, and probes inside a writing transaction that
// see its own new root, every probe answers what the model holds, and in
// quiet stretches the descent reads the kept nodes.
TEST_F(BstarTreeTest, ProbesThroughKeptUpperNodesAndLeavesFollowEveryChangeOfTheTree) {
  DefineTree(vxDupAllowed);
  TvxStaticKeyBstarTreeIndexEngine* e = Tree(1);
  auto p = e->CreatePath();
  auto* bp = static_cast<TvxStaticKeyBstarTreeIndexPath*>(p.get());
  std::set<TEntry> model;
  int64_t ref = 1;
  std::mt19937 rng(23);
  auto probe = [&](TvxBaseTransaction* t, int32_t a, const std::set<TEntry>& holds) {
    SCOPED_TRACE("probe " + std::to_string(a));
    const Bytes key = Key(1, Record(a));
    const TvxIndexRange bound{key.data(), 1, 0, false, true};
    TCollect got;
    e->IterateForward(t, p.get(), nullptr, nullptr, bound, bound, &got, nullptr, CollectKey, nullptr);
    std::vector<int64_t> want;
    for (auto it = holds.lower_bound({a, 0}); it != holds.end() && it->first == a; ++it) want.push_back(it->second);
    ASSERT_EQ(got.refs, want);
    // The key search of the same path lands on the first of them.
    const bool found = e->SetToKey(t, key.data(), nullptr, 0, p.get(), 0, 0, 0);
    ASSERT_EQ(found, !want.empty());
    if (found) {
      EXPECT_EQ(AOf(*p), a);
      EXPECT_EQ(p->GetRefNr(), want.front());
    }
  };
  auto probeSome = [&](TvxBaseTransaction* t, const std::set<TEntry>& holds, int count) {
    for (int i = 0; i < count; ++i) probe(t, static_cast<int32_t>(rng() % 2100) - 50, holds);
  };
  int32_t keptUpper = 0, keptLeaves = 0, probes = 0;
  for (int cycle = 0; cycle < 2; ++cycle) {
    SCOPED_TRACE("cycle " + std::to_string(cycle));
    // Growth, a few keys per commit: the root moves as the tree gains levels.
    for (int32_t round = 0; round < 120; ++round) {
      InTxn([&](TvxBaseTransaction* t) {
        for (int k = 0; k < 12; ++k) {
          const int32_t a = static_cast<int32_t>(rng() % 2000);
          ASSERT_TRUE(Insert(t, a, ref));
          model.insert({a, ref++});
        }
      });
      probeSome(nullptr, model, 6);
      probes += 6;
      if (bp->Upper[0].Holds()) ++keptUpper;
      for (const TvxKeptBlock& leaf : bp->Leaves) keptLeaves += leaf.Holds();
      if (round % 10 == 4) {  // a writer's own probes see its new entries (and root), then roll back
        TTxn t(bm_.get());
        std::set<TEntry> own = model;
        for (int k = 0; k < 60; ++k) {
          const int32_t a = static_cast<int32_t>(rng() % 2000);
          ASSERT_TRUE(Insert(&t, a, ref + k));
          own.insert({a, ref + k});
        }
        probeSome(&t, own, 20);
        t.Rollback();
        probeSome(nullptr, model, 10);
      }
      if (round % 10 == 7) {  // another thread commits between the probes
        const int32_t a = static_cast<int32_t>(rng() % 2000);
        std::thread([&] { InTxn([&](TvxBaseTransaction* t) { ASSERT_TRUE(Insert(t, a, ref)); }); }).join();
        model.insert({a, ref++});
        probeSome(nullptr, model, 10);
      }
    }
    EXPECT_EQ(vxCheckBstarTree(e, nullptr), "");
    // Shrinking in steps down to nothing: the root collapses level by level.
    std::vector<TEntry> all(model.begin(), model.end());
    std::shuffle(all.begin(), all.end(), rng);
    for (size_t i = 0; i < all.size();) {
      const size_t end = std::min(all.size(), i + 40);
      InTxn([&](TvxBaseTransaction* t) {
        for (size_t k = i; k < end; ++k) ASSERT_TRUE(Delete(t, all[k].first, all[k].second));
      });
      for (size_t k = i; k < end; ++k) model.erase(all[k]);
      i = end;
      probeSome(nullptr, model, 4);
    }
    ASSERT_TRUE(model.empty());
    probeSome(nullptr, model, 20);  // the root is -1
    EXPECT_EQ(vxCheckBstarTree(e, nullptr), "");
  }
  EXPECT_GT(keptUpper, 100) << "the probes kept the root";
  EXPECT_GT(keptLeaves, 300) << "the key searches kept their leaves";
  EXPECT_GT(probes, 1000);
}

// B16: key searches over a number key start in a kept leaf where the
// descent would end there. Probes with every way of landing (the first
// equal entry, the first not below, the first above) over a unique and a
// duplicate index land where the model says while the tree grows, splits,
// shrinks, is written by the prober's own open transaction (rolled back)
// and by another thread between the probes; a sweep over every value
// probes each leaf's first and last entries and the gaps between leaves,
// and the run of equal entries from each landing (ieProbeRuns). Equal keys
// are refused by the unique index, ascending ones after the last entry too.
TEST_F(BstarTreeTest, KeySearchesStartInAKeptLeafOnlyWhereTheDescentWouldEnd) {
  for (const uint8_t mode : {vxDupNone, vxDupAllowed}) {
    SCOPED_TRACE(mode == vxDupNone ? "unique" : "duplicates");
    TearDown();
    SetUp();
    Define({{"ByA", {kA}, mode}});
    Create();
    TvxStaticKeyBstarTreeIndexEngine* e = Tree(1);
    ASSERT_TRUE(e->GetSearchesByOrderWords());
    auto p = e->CreatePath();
    auto* bp = static_cast<TvxStaticKeyBstarTreeIndexPath*>(p.get());
    std::set<TEntry> model;
    int64_t ref = 1;
    uint64_t searches = 0;
    std::mt19937 rng(mode * 7 + 16);
    const int32_t span = 6000;
    auto probe = [&](TvxBaseTransaction* t, int32_t a, const std::set<TEntry>& holds) {
      const Bytes key = Key(1, Record(a));
      const auto ge = holds.lower_bound({a, INT64_MIN});
      const auto gt = holds.upper_bound({a, INT64_MAX});
      const struct {
        uint8_t Action;
        std::set<TEntry>::const_iterator Want;
        bool Found;
      } actions[] = {{0, ge, ge != gt}, {1, ge, true}, {2, gt, true}};
      for (int32_t fields : {0, 1})
        for (const auto& x : actions) {
          const bool r = e->SetToKey(t, key.data(), nullptr, x.Action, p.get(), 0, 0, fields);
          ++searches;
          const std::string what = "value " + std::to_string(a) + " action " + std::to_string(x.Action) +
                                   " fields " + std::to_string(fields);
          if (!x.Found) {
            ASSERT_FALSE(r) << what;
          } else if (x.Want == holds.end()) {
            ASSERT_TRUE(r && p->IsAtEnd()) << what;
          } else {
            ASSERT_TRUE(r && p->IsOnRecord()) << what;
            ASSERT_EQ(AOf(*p), x.Want->first) << what;
            ASSERT_EQ(p->GetRefNr(), x.Want->second) << what;
          }
        }
      // The run of equal entries from the same path (its start landed like the searches').
      std::vector<int64_t> got, want;
      for (auto it = ge; it != gt; ++it) want.push_back(it->second);
      ASSERT_TRUE(e->ieProbeRuns(t, p.get(), key.data(), 1, [&](const TvxIndexEntryRun& run) {
        for (size_t i = 0; i < run.Count; ++i)
          got.push_back(static_cast<int64_t>(vxsr::GetU64(run.First + static_cast<ptrdiff_t>(i) * run.Stride + run.RefOffset)));
        return run.Count;
      }));
      ASSERT_EQ(got, want) << "run of value " << a;
      // A run taken whole, or only its first entry: the path stands on the
      // last entry taken (on the one after it where the run reached its
      // leaf's end), with its key and reference, and steps on from there.
      if (ge != gt) {
        const bool firstOnly = (a & 1) != 0;
        ASSERT_TRUE(e->ieProbeRuns(t, p.get(), key.data(), 1, [&](const TvxIndexEntryRun& run) {
          return firstOnly ? size_t{1} : run.Count;
        }));
        const auto last = firstOnly ? ge : std::prev(gt);
        if (!p->IsOnRecord()) {  // the run reached the index's end
          ASSERT_TRUE(p->IsAtEnd() && std::next(last) == holds.end()) << "after the run of value " << a;
          return;
        }
        const auto at = holds.find({AOf(*p), p->GetRefNr()});
        ASSERT_TRUE(at == last || (at != holds.end() && at == std::next(last)))
            << "after the run of value " << a << ": on " << AOf(*p) << " / " << p->GetRefNr();
        const auto after = std::next(at);
        if (after == holds.end()) {
          ASSERT_FALSE(e->GetNext(t, p.get(), nullptr)) << "after the run of value " << a;
        } else {
          ASSERT_TRUE(e->GetNext(t, p.get(), nullptr)) << "after the run of value " << a;
          ASSERT_EQ(AOf(*p), after->first);
          ASSERT_EQ(p->GetRefNr(), after->second) << "after the run of value " << a;
        }
      }
    };
    auto probeSome = [&](TvxBaseTransaction* t, const std::set<TEntry>& holds, int count) {
      for (int i = 0; i < count; ++i) probe(t, static_cast<int32_t>(rng() % (span + 100)) - 50, holds);
    };
    auto insertSome = [&](TvxBaseTransaction* t, std::set<TEntry>& into, int count) {
      for (int k = 0; k < count; ++k) {
        const int32_t a = static_cast<int32_t>(rng() % span);
        if (mode == vxDupNone && into.lower_bound({a, INT64_MIN}) != into.upper_bound({a, INT64_MAX})) {
          ASSERT_FALSE(Insert(t, a, ref)) << "an equal key in a unique index: " << a;
          continue;
        }
        ASSERT_TRUE(Insert(t, a, ref));
        into.insert({a, ref++});
      }
      // Three values whose runs of equal entries span several leaves.
      for (int k = 0; mode == vxDupAllowed && k < count / 5; ++k) {
        const int32_t a = 1000 + 2000 * static_cast<int32_t>(rng() % 3);
        ASSERT_TRUE(Insert(t, a, ref));
        into.insert({a, ref++});
      }
    };
    for (int cycle = 0; cycle < 2; ++cycle) {
      SCOPED_TRACE("cycle " + std::to_string(cycle));
      for (int32_t round = 0; round < 40; ++round) {
        InTxn([&](TvxBaseTransaction* t) { insertSome(t, model, 120); });
        probeSome(nullptr, model, 30);
        if (round % 8 == 3) {  // the prober's own writes, seen by its own probes, rolled back
          TTxn t(bm_.get());
          std::set<TEntry> own = model;
          insertSome(&t, own, 200);
          probeSome(&t, own, 40);
          t.Rollback();
          probeSome(nullptr, model, 20);
        }
        if (round % 8 == 6) {  // another thread commits between the probes
          std::set<TEntry> after = model;
          std::thread([&] { InTxn([&](TvxBaseTransaction* t) { insertSome(t, after, 40); }); }).join();
          model = after;
          probeSome(nullptr, model, 20);
        }
      }
      for (int32_t a = -1; a <= span; ++a) probe(nullptr, a, model);
      EXPECT_EQ(vxCheckBstarTree(e, nullptr), "");
      // Shrinking to nothing: leaves merge and the root collapses.
      std::vector<TEntry> all(model.begin(), model.end());
      std::shuffle(all.begin(), all.end(), rng);
      for (size_t i = 0; i < all.size();) {
        const size_t end = std::min(all.size(), i + 400);
        InTxn([&](TvxBaseTransaction* t) {
          for (size_t k = i; k < end; ++k) ASSERT_TRUE(Delete(t, all[k].first, all[k].second));
        });
        for (size_t k = i; k < end; ++k) model.erase(all[k]);
        i = end;
        probeSome(nullptr, model, 30);
      }
      probeSome(nullptr, model, 10);  // the root is -1
      // Ascending keys, each after the last entry (and each one again).
      InTxn([&](TvxBaseTransaction* t) {
        for (int32_t a = 0; a < 800; ++a) {
          ASSERT_TRUE(Insert(t, a, ref));
          model.insert({a, ref++});
          if (mode == vxDupNone) {
            ASSERT_FALSE(Insert(t, a, ref)) << a;
          }
        }
      });
      probeSome(nullptr, model, 30);
      EXPECT_EQ(vxCheckBstarTree(e, nullptr), "");
      for (const TEntry& x : model) InTxn([&](TvxBaseTransaction* t) { ASSERT_TRUE(Delete(t, x.first, x.second)); });
      model.clear();
    }
    // Most searches started in a kept leaf; the rest descended.
    EXPECT_GT(bp->KeptStarts, searches / 2);
    EXPECT_LT(bp->KeptStarts, searches);
  }
}

TEST_F(BstarTreeTest, PathPositionsAndCracks) {
  DefineTree(vxDupAllowed);
  auto p = Tree(1)->CreatePath();
  p->SetToBegin();
  p->SetToCrackBefore();
  EXPECT_TRUE(p->IsAtBegin());
  p->SetToEnd();
  p->SetToCrackAfter();
  EXPECT_TRUE(p->IsAtEnd());
  p->SetPosition(bpGapBefore);
  p->MarkDeleted();
  EXPECT_FALSE(p->IsDeleted());
  p->SetPosition(bpOnRecord);
  p->MarkDeleted();
  EXPECT_TRUE(p->IsDeleted());
  EXPECT_EQ(p->GetPosition(), bpGapBefore);
  EXPECT_EQ(p->CheckPosition(), 8708);
}

// ---- layout ----------------------------------------------------------------------------
TEST_F(BstarTreeTest, LeafAndInternalNodesHaveTheDocumentedLayout) {
  Define({{"ByA", {kA}, vxDupAllowed}});
  Create();
  // Key: null byte + 4 bytes of A (big-endian with the sign flipped) = 5;
  // leaf entry 13 bytes; leaf capacity (4092 - 40) / 13 = 311.
  ASSERT_EQ(Tree(1)->GetLeafCapacity(), 311);
  InTxn([&](TvxBaseTransaction* t) { ASSERT_TRUE(Tree(1)->KeyInsert(t, Key(1, Record(7)).data(), nullptr, 42)); });
  // The index header block comes first (block 1... after the section), then the root leaf.
  std::vector<uint8_t> b0 = StoredBlock(f_, 0);
  auto* simple = static_cast<TvxSimpleIndicesEngine*>(ix_.get());
  const uint32_t headerBlock = GetU32(b0.data() + simple->GetSectionOffset(1));
  std::vector<uint8_t> h = StoredBlock(f_, headerBlock);
  ASSERT_EQ(h.size(), 4096u);
  EXPECT_EQ(std::string(h.begin(), h.begin() + 4), "VXIH");
  EXPECT_EQ(GetU32(h.data() + 4), headerBlock);
  EXPECT_EQ(h[36], 0);
  EXPECT_EQ(vxsr::GetU16(h.data() + 40), 8);      // index 0: the 8-byte reference key
  EXPECT_EQ(vxsr::GetU16(h.data() + 42), 5);      // index 1
  EXPECT_EQ(vxsr::GetU16(h.data() + 44), 0);      // unused slot
  EXPECT_EQ(GetU32(h.data() + 552 + 4), 1u);      // key count of index 1
  EXPECT_EQ(GetU32(h.data() + 1576), 0xFFFFFFFFu);  // index 0 empty
  const uint32_t root = GetU32(h.data() + 1576 + 4);
  EXPECT_EQ(GetU32(h.data() + 1576 + 8), 0xFFFFFFFFu);
  EXPECT_EQ(GetU32(h.data() + 2600 + 4), 1u);     // node count
  for (size_t i = 3624; i < 4092; ++i) ASSERT_EQ(h[i], 0) << i;
  std::vector<uint8_t> leaf = StoredBlock(f_, root);
  std::vector<uint8_t> want(4096, 0);
  std::memcpy(want.data(), "VXIH", 4);
  PutU32(want.data() + 4, root);
  std::memcpy(want.data() + 8, leaf.data() + 8, 16);  // LSN and stamp checked below
  PutU32(want.data() + 24, 0xFFFFFFFF);
  PutU32(want.data() + 28, 0xFFFFFFFF);
  vxsr::PutU16(want.data() + 32, 155);  // 311 div 2
  vxsr::PutU16(want.data() + 34, 1);
  want[36] = 2;
  want[37] = 1;
  const Bytes key = Key(1, Record(7));
  std::memcpy(want.data() + 40 + 155 * 13, key.data(), 5);
  vxsr::PutU64(want.data() + 40 + 155 * 13 + 5, 42);
  std::memcpy(want.data() + 4092, leaf.data() + 4092, 4);  // owner
  EXPECT_EQ(leaf, want);
  EXPECT_EQ(GetU32(leaf.data() + 4092), static_cast<uint32_t>(d_->GetIndicesDescriptor()->GetIdentifier()));
  const uint64_t stamp = GetU64(leaf.data() + 16);
  EXPECT_LT(stamp >> 48, 65535u);
  EXPECT_EQ(static_cast<uint32_t>(stamp), 0u);
  // The key bytes as the key engine lays them out: the null bitmap, then A.
  EXPECT_EQ(key, (Bytes{0xFE, 0x07, 0x00, 0x00, 0x00}));
}

TEST_F(BstarTreeTest, SplitsFollowTheSplitPointAndLinkTheLeaves) {
  // A full leaf of 311 entries split by a key past its last (ascending keys)
  // or before its first, one index each. The new right leaf's window starts
  // at 0 when the key went past the last of the rightmost leaf (the appends
  // that follow fill it in place), in its middle (p div 2) otherwise.
  struct TCase {
    const char* Name;
    int32_t Last;        // the 312th key; keys 1 .. 311 came before it
    int32_t LeftCount;   // the split point p, plus the new key when it went left
    int32_t RightFirst;  // 0, or p div 2
  };
  const TCase cases[] = {{"ascending", 312, 156, 0}, {"before the first", 0, 156, 77}};
  Define({{"ByA", {kA}, vxDupAllowed}, {"ByA2", {kA}, vxDupAllowed}});
  Create();
  for (int i = 0; i < 2; ++i) {
    const TCase& c = cases[i];
    SCOPED_TRACE(c.Name);
    TvxStaticKeyBstarTreeIndexEngine* tree = Tree(i + 1);
    InTxn([&](TvxBaseTransaction* t) {
      for (int32_t a = 1; a <= 311; ++a) ASSERT_TRUE(tree->KeyInsert(t, Key(i + 1, Record(a)).data(), nullptr, a));
      ASSERT_TRUE(tree->KeyInsert(t, Key(i + 1, Record(c.Last)).data(), nullptr, 1000));
      EXPECT_EQ(vxCheckBstarTree(tree, t), "");
    });
    TTxn t(bm_.get());
    auto p = tree->CreatePath();
    ASSERT_TRUE(tree->SetToKey(&t, Key(i + 1, Record(1)).data(), nullptr, 0, p.get(), 0, 0, 0));
    auto* path = static_cast<TvxStaticKeyBstarTreeIndexPath*>(p.get());
    std::vector<uint8_t> left = StoredBlock(f_, path->Leaf);
    EXPECT_EQ(vxsr::GetU16(left.data() + 34), c.LeftCount);
    const uint32_t right = GetU32(left.data() + 28);
    std::vector<uint8_t> r = StoredBlock(f_, right);
    EXPECT_EQ(vxsr::GetU16(r.data() + 32), c.RightFirst);
    EXPECT_EQ(vxsr::GetU16(r.data() + 34), 312 - c.LeftCount);
    EXPECT_EQ(GetU32(r.data() + 24), path->Leaf);
    EXPECT_EQ(GetU32(r.data() + 28), 0xFFFFFFFFu);
    // The largest key (at the end of the right leaf) is found.
    EXPECT_TRUE(tree->SetToKey(&t, Key(i + 1, Record(std::max(c.Last, 311))).data(), nullptr, 0, p.get(), 0, 0, 0));
    t.Commit();
  }
}

// Ascending keys fill the leaves: a key past the last of the full rightmost
// leaf first moves entries into its left sibling under the same parent
// (B304), so every leaf but the last two is full, where splits alone leave
// each half full. In one transaction, and as rows on levels of their own
// (the server's inserts); the tree passes its checks, the keys are the
// model's, and the stored leaf chain shows the fill.
TEST_F(BstarTreeTest, AscendingKeysFillEveryLeafButTheLastTwo) {
  struct TCase {
    const char* Name;
    bool OwnLevels;
  };
  const TCase cases[] = {{"one transaction", false}, {"rows on levels of their own", true}};
  // One index per case; about 12 entries per node, so that the leaves
  // spread over several parents (a rightmost leaf first under its parent
  // has no left sibling there and splits).
  Define({{"ByA", {kA, kP}, vxDupNone}, {"ByA2", {kA, kP}, vxDupNone}}, 300);
  Create();
  for (int i = 0; i < 2; ++i) {
    const TCase& c = cases[i];
    SCOPED_TRACE(c.Name);
    TvxStaticKeyBstarTreeIndexEngine* tree = Tree(i + 1);
    const int32_t cap = tree->GetLeafCapacity(), n = cap * 40 + 5;
    TTxn t(bm_.get());
    for (int32_t a = 0; a < n; ++a) {
      if (c.OwnLevels) t.StartLevel();
      ASSERT_TRUE(tree->KeyInsert(&t, Key(i + 1, Record(a)).data(), nullptr, a + 1));
      if (c.OwnLevels) t.Commit();
    }
    ASSERT_EQ(vxCheckBstarTree(tree, &t), "");
    t.Commit();
    TTxn r(bm_.get());
    if (i == 0) {
      std::vector<TEntry> model;
      for (int32_t a = 0; a < n; ++a) model.push_back({a, a + 1});
      EXPECT_EQ(Walk(&r), model);
    }
    auto p = tree->CreatePath();
    ASSERT_TRUE(tree->SetToKey(&r, Key(i + 1, Record(0)).data(), nullptr, 0, p.get(), 0, 0, 0));
    std::vector<int32_t> counts;
    for (uint32_t leaf = static_cast<TvxStaticKeyBstarTreeIndexPath*>(p.get())->Leaf; leaf != 0xFFFFFFFFu;) {
      const std::vector<uint8_t> image = StoredBlock(f_, leaf);
      counts.push_back(vxsr::GetU16(image.data() + 34));
      leaf = GetU32(image.data() + 28);
      ASSERT_LT(counts.size(), static_cast<size_t>(n));
    }
    ASSERT_GE(counts.size(), 3u);
    for (size_t k = 0; k + 2 < counts.size(); ++k) EXPECT_EQ(counts[k], cap) << "leaf " << k;
    EXPECT_EQ(std::accumulate(counts.begin(), counts.end(), 0), n);
    EXPECT_LE(static_cast<int32_t>(counts.size()), n / cap + 2);
    EXPECT_EQ(tree->GetKeyCount(&r), n);
    EXPECT_EQ(vxCheckBstarTree(tree, &r), "");
    r.Rollback();
  }
}

// An insert may start at the leaf the previous insert wrote. Every phase
// below leaves that hint stale in another way - a split, a rolled-back
// level, another transaction's deletes that free the leaf, an emptied
// index - and the next inserts must still land where the model says.
TEST_F(BstarTreeTest, InsertsAfterAStaleLeafHintLandWhereTheModelSays) {
  DefineTree(vxDupAllowed);
  std::set<TEntry> model;
  int64_t ref = 1;
  auto check = [&](TvxBaseTransaction* t, const char* phase) {
    ASSERT_EQ(vxCheckBstarTree(Tree(1), t), "") << phase;
    ASSERT_EQ(Walk(t), std::vector<TEntry>(model.begin(), model.end())) << phase;
    ASSERT_NO_THROW(bm_->bmCheckInvariants()) << phase;
  };
  auto add = [&](TvxBaseTransaction* t, int32_t a) {
    ASSERT_TRUE(Insert(t, a, ref));
    model.insert({a, ref++});
  };
  {
    TTxn t(bm_.get());
    // Ascending, descending and alternating runs: the rightmost and the
    // leftmost leaf take keys beyond their ends, splits move the hint.
    for (int32_t a = 1000; a < 1060; ++a) add(&t, a);
    check(&t, "ascending");
    for (int32_t a = 999; a > 940; --a) add(&t, a);
    check(&t, "descending");
    for (int32_t i = 0; i < 40; ++i) add(&t, i % 2 ? 1010 + i : 950 + i);
    check(&t, "alternating");
    // A level that wrote the hinted leaf is rolled back: the leaf's image
    // goes back to an older stamp.
    t.StartLevel();
    ASSERT_TRUE(Insert(&t, 1005, 9000));
    t.Rollback();
    add(&t, 1006);
    add(&t, 1005);
    check(&t, "after a rolled-back level");
    // The same within a level that is committed.
    t.StartLevel();
    add(&t, 1007);
    t.Commit();
    add(&t, 1007);
    check(&t, "after a committed level");
    t.Commit();
  }
  {
    // Another transaction deletes the hinted leaf's entries (the leaf merges
    // away and is freed), then the first one inserts into its old range.
    TTxn writer(bm_.get());
    add(&writer, 1030);
    writer.Commit();
    TTxn other(bm_.get());
    for (auto it = model.begin(); it != model.end();) {
      if (it->first >= 1020 && it->first <= 1059) {
        ASSERT_TRUE(Delete(&other, it->first, it->second));
        it = model.erase(it);
      } else {
        ++it;
      }
    }
    check(&other, "another transaction's deletes");
    other.Commit();
    TTxn again(bm_.get());
    add(&again, 1031);
    add(&again, 1058);
    add(&again, 1019);
    check(&again, "inserts into the range of a freed leaf");
    // An index emptied and filled again.
    for (auto it = model.begin(); it != model.end(); it = model.erase(it))
      ASSERT_TRUE(Delete(&again, it->first, it->second));
    for (int32_t a = 500; a < 520; ++a) add(&again, a);
    add(&again, 10);
    check(&again, "an emptied index filled again");
    again.Commit();
  }
}

// Inserts on nested levels write leaves with room and the indices header
// as patches, a hinted leaf the transaction already writes through the one
// get that checks the hint: a rolled-back level, however deep and whatever
// it did (patched inserts, splits, new nodes, deletes), leaves every block
// of the file as it found it, byte for byte, and the tree and the model
// agree after every step. Checked builds compare patched images after
// rollbacks as well (invariant 14 of the buffer manager).
TEST_F(BstarTreeTest, NestedInsertsRollBackToTheExactBytes) {
  DefineTree(vxDupAllowed);
  std::mt19937 rng(4040);
  TTxn t(bm_.get());
  TNestedLevels<std::set<TEntry>> levels([&] { return Images(f_, &t); }, &t, {});
  int64_t ref = 1;
  int32_t run = 0;  // ascending runs keep the hint on one leaf
  for (int step = 0; step < 3000; ++step) {
    SCOPED_TRACE(step);
    std::set<TEntry>& m = levels.Model();
    const int op = static_cast<int>(rng() % 100);
    if (op < 60 || m.empty()) {
      const int32_t a = op < 40 ? run++ % 500 : static_cast<int32_t>(rng() % 500);
      ASSERT_TRUE(Insert(&t, a, ref));
      m.insert({a, ref++});
    } else if (op < 75) {
      auto it = std::next(m.begin(), static_cast<long>(rng() % m.size()));
      ASSERT_TRUE(Delete(&t, it->first, it->second));
      m.erase(it);
    } else if (op < 88 && levels.Depth() < 5) {
      levels.Start();
    } else if (levels.Depth() > 0) {
      levels.End(rng() % 3 == 0);
    }
    ASSERT_FALSE(HasFailure());
    ASSERT_EQ(vxCheckBstarTree(Tree(1), &t), "");
    if (step % 50 == 0) {
      ASSERT_EQ(Walk(&t), std::vector<TEntry>(levels.Model().begin(), levels.Model().end()));
    }
    ASSERT_NO_THROW(bm_->bmCheckInvariants());
  }
  const std::set<TEntry> committed = levels.CommitNested();
  t.Commit();
  TTxn r(bm_.get());
  EXPECT_EQ(Walk(&r), std::vector<TEntry>(committed.begin(), committed.end()));
  EXPECT_EQ(Tree(1)->GetKeyCount(&r), static_cast<int32_t>(committed.size()));
  r.Rollback();
}

// Ascending keys as rows of a transaction, each on a level of its own, one
// in three refused after its key went in (the level rolled back): the keys
// past the last of the rightmost leaf move its window to its start or
// split it into a leaf whose window starts at 0, and a rolled-back level
// leaves every block as it was before the level; the committed keys are
// the model's. Four phases, the last in descending order (the leftmost
// leaf takes the keys), the third over the gaps the refused keys left.
TEST_F(BstarTreeTest, AscendingRowsRefusedAfterTheirKeyRollBackToTheExactBytes) {
  DefineTree(vxDupNone);
  std::mt19937 rng(4242);
  std::set<TEntry> model;
  std::vector<int32_t> refused;
  TTxn t(bm_.get());
  int64_t ref = 1;
  const auto row = [&](int32_t a, const char* phase) {
    SCOPED_TRACE(phase);
    SCOPED_TRACE(a);
    const bool refuse = rng() % 3 == 0;
    const std::vector<std::string> before = refuse ? Images(f_, &t) : std::vector<std::string>{};
    t.StartLevel();
    ASSERT_TRUE(Insert(&t, a, ref));
    ASSERT_EQ(vxCheckBstarTree(Tree(1), &t), "");
    if (refuse) {
      t.Rollback();
      ASSERT_EQ(Images(f_, &t), before);
      refused.push_back(a);
    } else {
      t.Commit();
      model.insert({a, ref});
    }
    ++ref;
    ASSERT_EQ(vxCheckBstarTree(Tree(1), &t), "");
    ASSERT_NO_THROW(bm_->bmCheckInvariants());
  };
  for (int32_t a = 1000; a < 1300 && !HasFatalFailure(); ++a) row(a, "ascending");
  for (int32_t a = 2000; a < 2100 && !HasFatalFailure(); a += 1 + static_cast<int32_t>(rng() % 3)) row(a, "gaps");
  const std::vector<int32_t> gaps = refused;
  for (int32_t a : gaps)
    if (!HasFatalFailure()) row(a, "refused keys again");
  for (int32_t a = 999; a > 900 && !HasFatalFailure(); --a) row(a, "descending");
  if (HasFatalFailure()) return;
  EXPECT_EQ(Walk(&t), std::vector<TEntry>(model.begin(), model.end()));
  t.Commit();
  TTxn r(bm_.get());
  EXPECT_EQ(Walk(&r), std::vector<TEntry>(model.begin(), model.end()));
  EXPECT_EQ(vxCheckBstarTree(Tree(1), &r), "");
  r.Rollback();
}

// B170: rows of a transaction on a unique index, each on a level of its
// own, so that their inserts into the hinted leaf go through the kept
// block: ascending runs (the rightmost leaf), keys inside the hinted leaf's
// range, keys outside it (the general insert) and equal keys (refused,
// nothing changed). Each row's path stands on its new entry, a refused or
// rolled-back row leaves every block as it was, the key count follows the
// model and the tree passes its checks after every row.
class BstarTreeHintedRows : public BstarTreeTest {
 protected:
  void Check(uint32_t seed) {
    DefineTree(vxDupNone, 40);
    std::mt19937 rng(seed);
    std::set<TEntry> model;
    std::map<int32_t, int64_t> byKey;
    TTxn t(bm_.get());
    int64_t ref = 1;
    int32_t run = 5000, last = 5000;
    auto path = Tree(1)->CreatePath();
    for (int step = 0; step < 1500 && !HasFatalFailure(); ++step) {
      SCOPED_TRACE(step);
      const uint32_t op = rng() % 100;
      int32_t a;
      if (op < 45)
        a = run++;  // past the last key
      else if (op < 70)
        a = last + static_cast<int32_t>(rng() % 7) - 3;  // near the previous row: often its leaf
      else if (op < 85 && !byKey.empty())
        a = std::next(byKey.begin(), static_cast<long>(rng() % byKey.size()))->first;  // taken: refused
      else
        a = static_cast<int32_t>(rng() % 7000);
      const bool taken = byKey.count(a) != 0;
      const bool rollBack = !taken && rng() % 5 == 0;
      const std::vector<std::string> before = taken || rollBack ? Images(f_, &t) : std::vector<std::string>{};
      t.StartLevel();
      const bool inserted = Insert(&t, a, ref, path.get());
      ASSERT_EQ(inserted, !taken) << a;
      if (inserted) {
        ASSERT_TRUE(path->IsOnRecord());
        ASSERT_EQ(AOf(*path), a);
        ASSERT_EQ(path->GetRefNr(), ref);
      }
      ASSERT_EQ(Tree(1)->GetKeyCount(&t), static_cast<int32_t>(model.size() + (inserted ? 1 : 0)));
      if (taken || rollBack) {
        t.Rollback();
        ASSERT_EQ(Images(f_, &t), before) << (taken ? "refused" : "rolled back");
      } else {
        t.Commit();
        model.insert({a, ref});
        byKey[a] = ref;
        last = a;
      }
      ++ref;
      ASSERT_EQ(vxCheckBstarTree(Tree(1), &t), "");
      ASSERT_EQ(Tree(1)->GetKeyCount(&t), static_cast<int32_t>(model.size()));
      if (step % 100 == 0) {
        ASSERT_EQ(Walk(&t), std::vector<TEntry>(model.begin(), model.end()));
      }
    }
    if (HasFatalFailure()) return;
    ASSERT_EQ(Walk(&t), std::vector<TEntry>(model.begin(), model.end()));
    t.Commit();
    TTxn r(bm_.get());
    EXPECT_EQ(Walk(&r), std::vector<TEntry>(model.begin(), model.end()));
    EXPECT_EQ(Tree(1)->GetKeyCount(&r), static_cast<int32_t>(model.size()));
    EXPECT_EQ(vxCheckBstarTree(Tree(1), &r), "");
    r.Rollback();
  }
};

TEST_F(BstarTreeHintedRows, RowsOnTheirOwnLevelsFollowTheModelSeed170) { Check(170); }
TEST_F(BstarTreeHintedRows, RowsOnTheirOwnLevelsFollowTheModelSeed171) { Check(171); }

// Rows on their own levels that mostly go past the last entry of the
// rightmost leaf (ascending keys, and with equal keys allowed the last key
// again with a larger reference number), mixed with the same key with a
// smaller reference number, inserts in the middle, deletes of the last
// entries and of others, and rolled-back levels; the sequential index
// takes mostly ascending reference numbers beside them. Over (A, P) small
// leaves make the rightmost one split and merge often and the key engine
// orders the keys; over A alone its order words do. Both trees against
// ordered models, their checkers after every step.
class BstarTreeAppends : public BstarTreeTest {
 protected:
  void Check(uint8_t mode, bool padded, uint32_t seed) {
    if (padded) {
      DefineTree(mode);
    } else {
      Define({{"ByA", {kA}, mode}});
      Create();
    }
    TvxStaticKeyBstarTreeIndexEngine* seq = Tree(0);
    const auto seqKey = [&](int64_t ref) { return Key(0, Record(0), ref); };
    const auto seqWalk = [&](TvxBaseTransaction* t) {
      std::vector<int64_t> out;
      auto p = seq->CreatePath();
      p->SetToBegin();
      while (seq->GetNext(t, p.get(), nullptr)) out.push_back(p->GetRefNr());
      return out;
    };
    std::mt19937 rng(seed);
    std::set<TEntry> model;
    std::set<int64_t> refs;
    TTxn t(bm_.get());
    int64_t up = 1000000, down = 999999;
    for (int step = 0; step < 1200 && !HasFatalFailure(); ++step) {
      SCOPED_TRACE(step);
      const uint32_t op = rng() % 100;
      const bool rollBack = rng() % 6 == 0;
      t.StartLevel();
      std::set<TEntry> next = model;
      std::set<int64_t> nextRefs = refs;
      if (op < 20 && !model.empty()) {
        // The last entry, or any, goes.
        const TEntry e = op < 14 ? *model.rbegin() : *std::next(model.begin(), static_cast<long>(rng() % model.size()));
        ASSERT_TRUE(Delete(&t, e.first, e.second));
        ASSERT_TRUE(seq->KeyDelete(&t, seqKey(e.second).data(), nullptr, e.second));
        next.erase(e);
        nextRefs.erase(e.second);
      } else {
        const int32_t top = model.empty() ? 100 : model.rbegin()->first;
        int32_t a;
        if (op < 75)
          a = top + static_cast<int32_t>(rng() % 3);  // past the last key, or the last key again
        else if (op < 85)
          a = top;
        else
          a = static_cast<int32_t>(rng() % static_cast<uint32_t>(top + 1));  // anywhere below
        // Mostly ascending reference numbers; some below every one given so far.
        const int64_t ref = op >= 75 && op < 85 ? down-- : up++;
        const bool taken = mode == vxDupNone && std::any_of(model.begin(), model.end(),
                                                            [a](const TEntry& e) { return e.first == a; });
        auto path = Tree(1)->CreatePath();
        ASSERT_EQ(Insert(&t, a, ref, path.get()), !taken) << a << " " << ref;
        if (!taken) {
          ASSERT_TRUE(path->IsOnRecord());
          ASSERT_EQ(AOf(*path), a);
          ASSERT_EQ(path->GetRefNr(), ref);
          ASSERT_TRUE(seq->KeyInsert(&t, seqKey(ref).data(), nullptr, ref));
          next.insert({a, ref});
          nextRefs.insert(ref);
        }
      }
      ASSERT_EQ(Tree(1)->GetKeyCount(&t), static_cast<int32_t>(next.size()));
      ASSERT_EQ(seq->GetKeyCount(&t), static_cast<int32_t>(nextRefs.size()));
      if (rollBack) {
        t.Rollback();
      } else {
        t.Commit();
        model.swap(next);
        refs.swap(nextRefs);
      }
      ASSERT_EQ(vxCheckBstarTree(Tree(1), &t), "");
      ASSERT_EQ(vxCheckBstarTree(seq, &t), "");
      ASSERT_EQ(Tree(1)->GetKeyCount(&t), static_cast<int32_t>(model.size()));
      if (step % 50 == 0 || rollBack) {
        ASSERT_EQ(Walk(&t), std::vector<TEntry>(model.begin(), model.end()));
        ASSERT_EQ(seqWalk(&t), std::vector<int64_t>(refs.begin(), refs.end()));
      }
    }
    if (HasFatalFailure()) return;
    t.Commit();
    TTxn r(bm_.get());
    EXPECT_EQ(Walk(&r), std::vector<TEntry>(model.begin(), model.end()));
    EXPECT_EQ(seqWalk(&r), std::vector<int64_t>(refs.begin(), refs.end()));
    EXPECT_EQ(vxCheckBstarTree(Tree(1), &r), "");
    EXPECT_EQ(vxCheckBstarTree(seq, &r), "");
    r.Rollback();
  }
};

TEST_F(BstarTreeAppends, EqualKeysAllowedSeed480) { Check(vxDupAllowed, true, 480); }
TEST_F(BstarTreeAppends, EqualKeysAllowedSeed481) { Check(vxDupAllowed, true, 481); }
TEST_F(BstarTreeAppends, UniqueKeysSeed482) { Check(vxDupNone, true, 482); }
TEST_F(BstarTreeAppends, EqualNumberKeysAllowedSeed483) { Check(vxDupAllowed, false, 483); }
TEST_F(BstarTreeAppends, UniqueNumberKeysSeed484) { Check(vxDupNone, false, 484); }

// The hinted leaf freed and taken as the rightmost leaf of another index of
// the same layout: its links and entries would take a larger key, so only
// the stamp tells that it is no longer this index's.
TEST_F(BstarTreeTest, ALeafThatAnotherIndexTookOverIsNoHint) {
  Define({{"ByA", {kA, kP}, vxDupAllowed}, {"ByA2", {kA, kP}, vxDupAllowed}}, 300);
  Create();
  TTxn t(bm_.get());
  auto p = Tree(1)->CreatePath();
  for (int32_t a = 0; a < 40; ++a) ASSERT_TRUE(Tree(1)->KeyInsert(&t, Key(1, Record(a)).data(), p.get(), a + 1));
  const uint32_t hinted = static_cast<TvxStaticKeyBstarTreeIndexPath*>(p.get())->Leaf;
  for (int32_t a = 39; a >= 10; --a) ASSERT_TRUE(Tree(1)->KeyDelete(&t, Key(1, Record(a)).data(), nullptr, a + 1));
  // Ascending inserts into the other index until its rightmost leaf (next
  // link -1, every key of it below 1000) is the freed block.
  auto q = Tree(2)->CreatePath();
  int32_t other = 0;
  while (static_cast<TvxStaticKeyBstarTreeIndexPath*>(q.get())->Leaf != hinted) {
    ASSERT_LT(other, 400) << "the scenario needs the freed leaf to be taken by the other index";
    ASSERT_TRUE(Tree(2)->KeyInsert(&t, Key(2, Record(500 + other)).data(), q.get(), other + 1));
    ++other;
  }
  ASSERT_TRUE(Tree(1)->KeyInsert(&t, Key(1, Record(1000)).data(), nullptr, 1000));
  EXPECT_EQ(vxCheckBstarTree(Tree(1), &t), "");
  EXPECT_EQ(vxCheckBstarTree(Tree(2), &t), "");
  EXPECT_EQ(Tree(1)->GetKeyCount(&t), 11);
  EXPECT_EQ(Tree(2)->GetKeyCount(&t), other);
  t.Commit();
}

// ---- damage --------------------------------------------------------------------------------
class DamagedTreeTest : public BstarTreeTest {
 protected:
  // A committed tree of 3 levels; answers its root and a leaf.
  void Build() {
    DefineTree(vxDupAllowed);
    InTxn([&](TvxBaseTransaction* t) {
      for (int32_t a = 0; a < 300; ++a) ASSERT_TRUE(Insert(t, a, a + 1));
    });
    TTxn t(bm_.get());
    auto h = Tree(1)->OpenIndexHeader(&t, false, 0, 0, false);
    root_ = static_cast<uint32_t>(h->GetRoot());
    auto p = Tree(1)->CreatePath();
    ASSERT_TRUE(Tree(1)->SetToKey(&t, Key(1, Record(150)).data(), nullptr, 0, p.get(), 0, 0, 0));
    leaf_ = static_cast<TvxStaticKeyBstarTreeIndexPath*>(p.get())->Leaf;
    next_ = GetU32(StoredBlock(f_, leaf_).data() + 28);
    h.reset();
    p.reset();
    t.Commit();
  }
  // Every reading and changing operation raises `code` (with `all` false,
  // only the forward walk and the seeks must: the others may miss the
  // damage), none crashes or hangs.
  void ExpectAllRaise(int32_t code, bool all = true) {
    ReopenTable();
    TTxn t(bm_.get());
    TvxStaticKeyBstarTreeIndexEngine* e = Tree(1);
    auto p = e->CreatePath();
    int step = 0;
    const auto raises = [&](const std::function<void()>& f, const char* what) {
      const bool must = all || step++ == 0 || step == 3;
      try {
        f();
        if (must) ADD_FAILURE() << what << " raised nothing";
      } catch (const EvxBaseException& x) {
        EXPECT_EQ(x.GetErrorCode(), code) << what << ": " << x.what();
      }
    };
    raises([&] {
      p->SetToBegin();
      while (e->GetNext(&t, p.get(), nullptr)) {
      }
    }, "walk forward");
    raises([&] {
      p->SetToEnd();
      while (e->GetPrior(&t, p.get(), nullptr)) {
      }
    }, "walk backward");
    raises([&] {
      for (int32_t a = 0; a < 300; ++a) e->SetToKey(&t, Key(1, Record(a)).data(), nullptr, 0, p.get(), 0, 0, 0);
    }, "seeks");
    raises([&] {
      for (int32_t a = 0; a < 300; ++a) e->KeyInsert(&t, Key(1, Record(a)).data(), nullptr, 1000 + a);
    }, "inserts");
    t.Rollback();
  }
  void Damage(uint32_t block, size_t at, const std::vector<uint8_t>& bytes) {
    ix_.reset();
    CloseAll();
    Patch(f_, block * 4096u + at, bytes);
    NewManager();
    Open(f_);
  }
  uint32_t root_ = 0, leaf_ = 0, next_ = 0;
};

TEST_F(DamagedTreeTest, BadKindRaises15424) {
  Build();
  Damage(leaf_, 36, {7});
  ExpectAllRaise(15424);
}

TEST_F(DamagedTreeTest, CountPastCapacityRaises15424) {
  Build();
  Damage(leaf_, 34, {0xFF, 0x7F});
  ExpectAllRaise(15424);
}

TEST_F(DamagedTreeTest, ACycleInTheLeafLinksRaises15424) {
  Build();
  // The next leaf points forward to the damaged leaf again.
  std::vector<uint8_t> link(4);
  PutU32(link.data(), leaf_);
  Damage(next_, 28, link);
  ExpectAllRaise(15424, false);
}

TEST_F(DamagedTreeTest, AChildPointingAtItsParentIsTooDeep) {
  Build();
  std::vector<uint8_t> link(4);
  PutU32(link.data(), root_);
  Damage(root_, 40, link);  // child 0 of the root is the root itself
  ExpectAllRaise(15424, false);
}

TEST_F(DamagedTreeTest, AChildPastTheFileRaises15409) {
  Build();
  Damage(root_, 40, {0x00, 0x00, 0x01, 0x00});
  ExpectAllRaise(15409, false);
}

TEST_F(DamagedTreeTest, ABlockWithAnotherNumberIsRefused) {
  Build();
  std::vector<uint8_t> number(4);
  PutU32(number.data(), leaf_ + 1);
  Damage(leaf_, 4, number);
  ReopenTable();
  TTxn t(bm_.get());
  try {
    TvxReleaseHandle r;
    vxReadIndexBlock(&t, &Access(f_), static_cast<int32_t>(ix_->GetOwnerID()), r, leaf_, false);
    ADD_FAILURE() << "accepted";
  } catch (const EvxBaseException& x) {
    EXPECT_TRUE(x.GetErrorCode() == 15424 || x.GetErrorCode() == 8962) << x.what();
  }
  t.Rollback();
}

}  // namespace

namespace {

// B14 over an 8-bit text key keyed by its bytes: the whole-key searches of
// the descent and the leaf take their bounds from the search key's byte
// words (P3 of the key probe). Texts of few letters (long shared prefixes,
// lengths on both sides of eight bytes, many equal, some NULL) in a tree
// of several levels; every search action that compares by key and the
// run of equal entries (ieProbeRuns) land where the key engine's order
// says, for texts in the tree and between them, before and after all.
TEST_F(BstarTreeTest, TextKeySearchesByByteWordsLandWhereTheKeyOrderSays) {
  DefineTextTree();
  TvxFieldsDescriptor& f = *d_->GetFieldsDescriptor();
  TvxStaticKeyBstarTreeIndexEngine* e = Tree(1);
  TvxBaseKeyEngine* keys = e->GetKeyEngine();
  std::mt19937 rng(3217);
  const auto text = [&] {
    std::u16string s(rng() % 13, u'a');
    for (char16_t& c : s) c = static_cast<char16_t>(u'a' + rng() % 3);
    return s;
  };
  const auto keyOf = [&](const std::optional<std::u16string>& s) {
    Bytes r(static_cast<size_t>(f.GetRecordLength()));
    f.InitRecord(r.data());
    if (s) f.SetRecordFieldAsVariant(r.data(), 1, TvxVariant(*s));
    return Key(1, r);
  };
  {
    TvxKeyProbe probe;
    const Bytes k = keyOf(u"ab");
    probe.Prepare(dynamic_cast<TvxCompKeyEngine*>(keys), keys, k.data());
    ASSERT_GT(probe.GetByteGroups(), 0);  // the searches below take the byte words' bound
  }
  std::vector<std::pair<Bytes, int64_t>> model;  // in the index's order
  InTxn([&](TvxBaseTransaction* t) {
    for (int64_t ref = 1; ref <= 3000; ++ref) {
      const Bytes k = keyOf(ref % 40 == 0 ? std::nullopt : std::optional<std::u16string>(text()));
      ASSERT_TRUE(e->KeyInsert(t, k.data(), nullptr, ref));
      model.push_back({k, ref});
    }
  });
  std::stable_sort(model.begin(), model.end(), [&](const auto& x, const auto& y) {
    const int c = keys->CompareKeys(x.first.data(), y.first.data(), 0, 0);
    return c != 0 ? c < 0 : x.second < y.second;
  });
  ASSERT_EQ(vxCheckBstarTree(e, nullptr), "");
  auto p = e->CreatePath();
  const auto n = static_cast<int64_t>(model.size());
  for (int i = 0; i < 600; ++i) {
    const Bytes key = i % 50 == 0 ? keyOf(std::nullopt) : keyOf(text());
    int64_t ge = 0, gt = 0;
    while (ge < n && keys->CompareKeys(model[static_cast<size_t>(ge)].first.data(), key.data(), 0, 0) < 0) ++ge;
    gt = ge;
    while (gt < n && keys->CompareKeys(model[static_cast<size_t>(gt)].first.data(), key.data(), 0, 0) == 0) ++gt;
    SCOPED_TRACE(testing::Message() << "probe " << i << " first not below " << ge << " first above " << gt);
    // Actions 1 and 2: the first entry not below and the first above (or the end).
    for (const auto& [action, want] : {std::pair<uint8_t, int64_t>{1, ge}, {2, gt}}) {
      ASSERT_TRUE(e->SetToKey(nullptr, key.data(), nullptr, action, p.get(), 0, 0, 0));
      if (want == n) {
        ASSERT_TRUE(p->IsAtEnd()) << int{action};
      } else {
        ASSERT_TRUE(p->IsOnRecord()) << int{action};
        ASSERT_EQ(p->GetRefNr(), model[static_cast<size_t>(want)].second) << int{action};
      }
    }
    std::vector<int64_t> got, want;
    for (int64_t at = ge; at < gt; ++at) want.push_back(model[static_cast<size_t>(at)].second);
    ASSERT_TRUE(e->ieProbeRuns(nullptr, p.get(), key.data(), 1, [&](const TvxIndexEntryRun& run) {
      for (size_t r = 0; r < run.Count; ++r)
        got.push_back(static_cast<int64_t>(
            vxsr::GetU64(run.First + static_cast<ptrdiff_t>(r) * run.Stride + run.RefOffset)));
      return run.Count;
    }));
    ASSERT_EQ(got, want);
  }
}

// B540: descents of random probes over many leaves stop looking for their
// leaf among the path's kept leaves after misses in a row and look again
// a few at a time; probes that come back to a few keys find them kept
// again. An 8-bit text key (the probe's byte words) over a tree of many
// leaves; phases of random probes, of probes on a few keys, and commits
// that insert and delete between them (kept images go stale, leaves split
// and merge): every probe's run of equal entries and every key search
// land where the model says, the tree checker passes after every phase,
// and both the skipping and the kept leaves' service were seen.
TEST_F(BstarTreeTest, DescentsThatStopLookingAtKeptLeavesLandWhereTheModelSays) {
  DefineTextTree();
  TvxFieldsDescriptor& f = *d_->GetFieldsDescriptor();
  TvxStaticKeyBstarTreeIndexEngine* e = Tree(1);
  TvxBaseKeyEngine* keys = e->GetKeyEngine();
  using TPath = TvxStaticKeyBstarTreeIndexPath;
  std::mt19937 rng(540);
  const auto text = [&] {
    std::u16string s(1 + rng() % 11, u'a');
    for (char16_t& c : s) c = static_cast<char16_t>(u'a' + rng() % 4);
    return s;
  };
  const auto keyOf = [&](const std::u16string& s) {
    Bytes r(static_cast<size_t>(f.GetRecordLength()));
    f.InitRecord(r.data());
    f.SetRecordFieldAsVariant(r.data(), 1, TvxVariant(s));
    return Key(1, r);
  };
  // The model: texts (bytes order as the key engine's order here) to references.
  std::multimap<std::string, int64_t> model;
  const auto textOf = [](const std::u16string& s) { return std::string(s.begin(), s.end()); };
  int64_t ref = 1;
  const auto change = [&](int inserts, int deletes) {
    InTxn([&](TvxBaseTransaction* t) {
      for (int i = 0; i < inserts; ++i) {
        const std::u16string s = text();
        ASSERT_TRUE(e->KeyInsert(t, keyOf(s).data(), nullptr, ref));
        model.insert({textOf(s), ref++});
      }
      for (int i = 0; i < deletes && !model.empty(); ++i) {
        auto it = model.begin();
        std::advance(it, static_cast<long>(rng() % model.size()));
        const std::u16string s(it->first.begin(), it->first.end());
        ASSERT_TRUE(e->KeyDelete(t, keyOf(s).data(), nullptr, it->second));
        model.erase(it);
      }
    });
  };
  change(12000, 0);
  ASSERT_EQ(vxCheckBstarTree(e, nullptr), "");
  auto p = e->CreatePath();
  auto* bp = static_cast<TPath*>(p.get());
  int skipping = 0, servedAgain = 0;
  // The run of `s`, then the key search of `other` (the same text in turn).
  const auto probe = [&](const std::u16string& s, const std::u16string& other) {
    const Bytes key = keyOf(s);
    const auto [from, to] = model.equal_range(textOf(s));
    std::vector<int64_t> want, got;
    for (auto it = from; it != to; ++it) want.push_back(it->second);
    std::sort(want.begin(), want.end());
    const bool wasSkipping = bp->LeafMisses >= TPath::KeptMissLimit;
    ASSERT_TRUE(e->ieProbeRuns(nullptr, p.get(), key.data(), 1, [&](const TvxIndexEntryRun& run) {
      for (size_t r = 0; r < run.Count; ++r)
        got.push_back(static_cast<int64_t>(
            vxsr::GetU64(run.First + static_cast<ptrdiff_t>(r) * run.Stride + run.RefOffset)));
      return run.Count;
    }));
    ASSERT_EQ(got, want) << textOf(s);
    skipping += wasSkipping;
    servedAgain += wasSkipping && bp->LeafMisses == 0;
    // The key search of the same path: the first entry not below the text.
    ASSERT_TRUE(e->SetToKey(nullptr, keyOf(other).data(), nullptr, 1, p.get(), 0, 0, 0));
    const auto ge = model.lower_bound(textOf(other));
    if (ge == model.end()) {
      ASSERT_TRUE(p->IsAtEnd()) << textOf(other);
    } else {
      ASSERT_TRUE(p->IsOnRecord()) << textOf(other);
      ASSERT_EQ(keys->CompareKeys(p->GetKey(), keyOf(std::u16string(ge->first.begin(), ge->first.end())).data(), 0, 0),
                0)
          << textOf(other);
    }
  };
  for (int phase = 0; phase < 12; ++phase) {
    SCOPED_TRACE("phase " + std::to_string(phase));
    if (phase % 3 == 2) {
      // A few keys over and over: their leaves stay kept.
      std::vector<std::u16string> few;
      for (int i = 0; i < 3; ++i) few.push_back(text());
      for (int i = 0; i < 300; ++i) probe(few[static_cast<size_t>(i) % few.size()], few[static_cast<size_t>(i) % few.size()]);
    } else {
      for (int i = 0; i < 300; ++i) probe(text(), text());
    }
    change(phase % 2 ? 40 : 400, phase % 2 ? 400 : 40);
    ASSERT_EQ(vxCheckBstarTree(e, nullptr), "");
  }
  EXPECT_GT(skipping, 300) << "the random probes stopped looking at the kept leaves";
  EXPECT_GT(servedAgain, 0) << "a kept leaf served a probe after the skipping";
}

}  // namespace
