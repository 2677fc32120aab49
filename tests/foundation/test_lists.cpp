// Tests of vxllLists, vxllFastStringList.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "vxllFastStringList.h"
#include "vxllLists.h"
#include "vxllStartup.h"

namespace {

void* V(uintptr_t v) { return reinterpret_cast<void*>(v); }
uintptr_t U(void* p) { return reinterpret_cast<uintptr_t>(p); }

// Expects fn to raise the list error with exactly this message.
template <class Fn>
void ExpectListError(Fn fn, const std::string& message) {
  try {
    fn();
    ADD_FAILURE() << "no list error, expected: " << message;
  } catch (vxos::EListError& e) {
    EXPECT_EQ(std::string(e.what()), message);
  }
}

// Data object that counts its destruction.
struct Counted : TvxObject {
  explicit Counted(int* n) : freed(n) {}
  ~Counted() override { ++*freed; }
  int* freed;
};

TEST(Lists, CapacityGrowsInTheEngineSteps) {
  TvxList l;
  std::vector<int32_t> seen;
  for (int i = 0; i < 100; ++i) {
    l.Add(V(static_cast<uintptr_t>(i)));
    if (seen.empty() || seen.back() != l.Capacity()) seen.push_back(l.Capacity());
  }
  EXPECT_EQ(seen, (std::vector<int32_t>{4, 8, 12, 28, 44, 60, 76, 95, 118}));
}

TEST(Lists, CreateClearAndCapacityBounds) {
  TvxList neg(-5);
  EXPECT_EQ(neg.InitialCapacity(), 0);
  EXPECT_EQ(neg.Capacity(), 0);
  TvxList l(10);
  EXPECT_EQ(l.Capacity(), 10);
  for (int i = 0; i < 30; ++i) l.Add(V(1));
  int32_t g = l.Generation();
  l.Clear();
  EXPECT_EQ(l.Count(), 0);
  EXPECT_EQ(l.Capacity(), 10) << "clear returns to the initial capacity";
  EXPECT_EQ(l.Generation(), g + 1);
  l.Clear();
  EXPECT_EQ(l.Generation(), g + 1) << "clearing an empty list is no change";

  l.Add(V(1));
  l.Add(V(2));
  ExpectListError([&] { l.SetCapacity(1); }, "List capacity out of bounds (1)");
  ExpectListError([&] { l.SetCapacity(134217728); }, "List capacity out of bounds (134217728)");
  l.SetCapacity(2);
  EXPECT_EQ(l.Capacity(), 2);
  EXPECT_EQ(U(l.GetItem(1)), 2u);
}

TEST(Lists, IndexFaultsAndDelete) {
  TvxList l(0, true, true);
  int freed = 0;
  for (uintptr_t i = 1; i <= 4; ++i) l.AddWithData(V(i * 10), new Counted(&freed));
  ExpectListError([&] { l.GetItem(-1); }, "List index out of bounds (-1)");
  ExpectListError([&] { l.GetItem(4); }, "List index out of bounds (4)");
  ExpectListError([&] { l.Delete(4); }, "List index out of bounds (4)");
  ExpectListError([&] { l.Insert(5, V(1)); }, "List index out of bounds (5)");
  ExpectListError([&] { l.Insert(-1, V(1)); }, "List index out of bounds (-1)");

  void* data2 = l.GetData(2);
  int32_t g = l.Generation();
  l.Delete(1);  // frees its data object, moves the tail down with its data
  EXPECT_EQ(freed, 1);
  EXPECT_EQ(l.Count(), 3);
  EXPECT_EQ(l.Generation(), g + 1);
  EXPECT_EQ(U(l.GetItem(1)), 30u);
  EXPECT_EQ(l.GetData(1), data2);
  l.Delete(2);  // the last: nothing moves
  EXPECT_EQ(U(l.Last()), 30u);
  EXPECT_EQ(l.Remove(V(30)), 1);
  EXPECT_EQ(l.Remove(V(30)), -1);
  EXPECT_EQ(freed, 3);

  l.Insert(1, V(99));  // count 1 -> appends at 1
  l.Insert(0, V(98));
  EXPECT_EQ(U(l.GetItem(0)), 98u);
  EXPECT_EQ(U(l.GetItem(2)), 99u);
  EXPECT_EQ(l.GetData(0), nullptr);
  l.Clear();
  EXPECT_EQ(freed, 4);
  EXPECT_EQ(l.Last(), nullptr);
}

TEST(Lists, DestructorFreesOwnedDataObjectsOnlyWithData) {
  int freed = 0;
  {
    TvxList l(0, true, true);
    l.AddWithData(V(1), new Counted(&freed));
    l.AddWithData(V(2), new Counted(&freed));
  }
  EXPECT_EQ(freed, 2);
  TvxList noData(0, true, false);
  EXPECT_FALSE(noData.OwnsDataObjects()) << "owning needs a data array";
}

TEST(Lists, SortMovesDataAlongAndCountsSelfExchange) {
  TvxList l(0, false, true);
  const uintptr_t values[] = {5, 3, 9, 1, 7, 3};
  for (uintptr_t v : values) l.AddWithData(V(v), V(v + 100));
  auto cmp = [](void* a, void* b) { return U(a) < U(b) ? -1 : (U(a) > U(b) ? 1 : 0); };
  int32_t g = l.Generation();
  l.Sort(cmp);
  EXPECT_EQ(l.Generation(), g + 1);
  for (int32_t i = 0; i < l.Count(); ++i) {
    if (i > 0) {
      EXPECT_LE(U(l.GetItem(i - 1)), U(l.GetItem(i)));
    }
    EXPECT_EQ(U(l.GetData(i)), U(l.GetItem(i)) + 100);
  }

  TvxList ordered;
  for (uintptr_t v : {1, 2, 3}) ordered.Add(V(v));
  g = ordered.Generation();
  ordered.Sort(cmp);
  EXPECT_EQ(ordered.Generation(), g + 1) << "the middle element is exchanged with itself";
}

TEST(Lists, QuickSortSortsLargeAndAdversarialInput) {
  std::mt19937 rng(7);
  for (int n : {2, 3, 17, 1000, 20000}) {
    for (int shape = 0; shape < 4; ++shape) {
      std::vector<void*> items(static_cast<size_t>(n));
      for (int i = 0; i < n; ++i) {
        uintptr_t v = shape == 0 ? rng() % 50 : shape == 1 ? static_cast<uintptr_t>(i) : shape == 2 ? static_cast<uintptr_t>(n - i) : 7;
        items[static_cast<size_t>(i)] = V(v);
      }
      std::vector<void*> expect = items;
      std::sort(expect.begin(), expect.end(), [](void* a, void* b) { return U(a) < U(b); });
      vxQuickSortPointers(items.data(), nullptr, 0, n - 1,
                          [](void* a, void* b) { return U(a) < U(b) ? -1 : (U(a) > U(b) ? 1 : 0); });
      ASSERT_EQ(items, expect) << "n=" << n << " shape=" << shape;
    }
  }
}

TEST(Lists, SortedListFindAddAndDuplicates) {
  TvxSortedList l(0, false, true);
  int32_t index = -7;
  EXPECT_FALSE(l.Find(V(5), index));
  EXPECT_EQ(index, 0);
  for (uintptr_t v : {50, 10, 30, 20, 40}) l.AddWithData(V(v), V(v + 1));
  for (int32_t i = 0; i < 5; ++i) EXPECT_EQ(U(l.GetItem(i)), 10u * static_cast<uintptr_t>(i + 1));

  struct Case {
    uintptr_t item;
    bool found;
    int32_t index;
  } cases[] = {{5, false, 0}, {10, true, 0}, {25, false, 2}, {30, true, 2}, {50, true, 4}, {60, false, 5}};
  for (const auto& c : cases) {
    EXPECT_EQ(l.Find(V(c.item), index), c.found) << c.item;
    EXPECT_EQ(index, c.index) << c.item;
    EXPECT_EQ(l.IndexOf(V(c.item)), c.found ? c.index : -1) << c.item;
  }

  int32_t count = l.Count(), g = l.Generation();
  EXPECT_EQ(l.AddWithData(V(30), V(999)), 2) << "a present value answers its index";
  EXPECT_EQ(l.Count(), count);
  EXPECT_EQ(l.Generation(), g);
  EXPECT_EQ(U(l.GetData(2)), 31u) << "the present item keeps its own data";
  EXPECT_EQ(l.Add(V(25)), 2);
  EXPECT_EQ(l.Generation(), g + 1);
  EXPECT_EQ(l.GetData(2), nullptr);

  // Values compare unsigned: a "negative" value sorts last.
  TvxSortedList u;
  u.Add(V(static_cast<uintptr_t>(-1)));
  u.Add(V(1));
  EXPECT_EQ(U(u.GetItem(0)), 1u);
}

// A sorted list with its own order: Compare answers exactly -1, 0, 1.
struct ByLowByte : TvxSortedList {
  int8_t Compare(void* a, void* b) const override {
    uintptr_t x = U(a) & 0xFF, y = U(b) & 0xFF;
    return x < y ? -1 : (x > y ? 1 : 0);
  }
};

TEST(Lists, SortedListUsesOverriddenCompare) {
  ByLowByte l;
  l.Add(V(0x105));
  l.Add(V(0x201));
  EXPECT_EQ(l.Add(V(0x305)), 1) << "equal under Compare: not inserted";
  EXPECT_EQ(l.Count(), 2);
  EXPECT_EQ(U(l.GetItem(0)), 0x201u);
}

class SharedLists : public ::testing::Test {
 protected:
  void SetUp() override { vxFoundationStartup(); }
};

TEST_F(SharedLists, AccessObjectsGuardConcurrentWriters) {
  for (int kind = 0; kind < 2; ++kind) {
    TvxListSyncAccess* access = kind == 0 ? static_cast<TvxListSyncAccess*>(new TvxListPortal(new TvxSortedList))
                                          : new TvxListPadlock(new TvxSortedList);
    std::vector<std::thread> ts;
    for (int t = 0; t < 6; ++t)
      ts.emplace_back([&, t] {
        for (uintptr_t i = 0; i < 2000; ++i) {
          access->Add(V(static_cast<uintptr_t>(t) * 100000 + i + 1));
          if (i % 2) {
            EXPECT_TRUE(access->Remove(V(static_cast<uintptr_t>(t) * 100000 + i + 1)));
          }
          access->Count();
        }
      });
    for (auto& t : ts) t.join();
    EXPECT_EQ(access->Count(), 6000) << "kind " << kind;
    TvxWriteableList* l = access->BeginRead();
    for (int32_t i = 1; i < l->Count(); ++i) EXPECT_LT(U(l->GetItem(i - 1)), U(l->GetItem(i)));
    access->EndRead();
    access->Clear();
    EXPECT_EQ(access->Count(), 0);
    delete access;
  }
}

// A list whose Add raises: the access object still leaves its lock.
struct FailingList : TvxList {
  int32_t Add(void*) override { throw vxos::EListError("refused"); }
};

TEST_F(SharedLists, LockIsLeftWhenTheListRaises) {
  TvxListPadlock access(new FailingList);
  EXPECT_THROW(access.Add(V(1)), vxos::EListError);
  std::atomic<bool> counted{false};
  std::thread([&] {
    access.Count();
    counted = true;
  }).join();
  EXPECT_TRUE(counted.load());
}

// ---- fast string lists ------------------------------------------------------------------

TEST(FastStringLists, Orders) {
  struct Case {
    const char* a;
    const char* b;
    int cs;  // sign under TvxFastStringListCS
    int ic;  // sign under TvxFastStringListIC
  } cases[] = {
      {"abc", "ABC", 1, 0},         {"a", "B", 1, -1},          {"B", "a", -1, 1},
      {"ab", "abc", -1, -1},        {"", "", 0, 0},             {"_", "a", -1, 1},  // '_' vs 'A' once folded
      {"\xE4", "\xC4", 1, 1},       {"z", "\x80", -1, -1},      {"abcdefghiJ", "ABCDEFGHIj", 1, 0},
      {"abcdefgh1", "abcdefgh2", -1, -1},
  };
  TvxFastStringListCS cs;
  TvxFastStringListIC ic;
  auto sign = [](int v) { return (v > 0) - (v < 0); };
  for (const auto& c : cases) {
    EXPECT_EQ(sign(cs.CompareStrings(c.a, c.b)), c.cs) << c.a << " / " << c.b;
    EXPECT_EQ(sign(ic.CompareStrings(c.a, c.b)), c.ic) << c.a << " / " << c.b;
    EXPECT_EQ(sign(cs.CompareStrings(c.b, c.a)), -c.cs);
    EXPECT_EQ(sign(ic.CompareStrings(c.b, c.a)), -c.ic);
  }
  TvxFastStringList plain;
  plain.SetCaseSensitive(true);
  EXPECT_GT(plain.CompareStrings("a", "B"), 0);
  plain.SetCaseSensitive(false);
  EXPECT_EQ(plain.CompareStrings("abc", "ABC"), 0);
}

TEST(FastStringLists, SortedListsKeepOrderAndDuplicateRules) {
  TvxFastStringListCS cs(vxos::TDuplicates::dupError);
  for (const char* s : {"b", "a", "B", "A"}) cs.Add(s);
  EXPECT_EQ(cs.Get(0), "A");
  EXPECT_EQ(cs.Get(3), "b");
  EXPECT_THROW(cs.Add("a"), vxos::EStringListError);

  TvxFastStringListIC ic;  // duplicates ignored
  EXPECT_EQ(ic.Add("abc"), 0);
  EXPECT_EQ(ic.Add("ABC"), 0) << "equal ignoring case: the present index";
  EXPECT_EQ(ic.Count(), 1);
  ic.Add("B");
  ic.Add("a");
  EXPECT_EQ(ic.Get(0), "a");
  EXPECT_EQ(ic.Get(2), "B");
  EXPECT_EQ(ic.IndexOf("b"), 2);
  EXPECT_THROW(ic.Insert(0, "x"), vxos::EStringListError);

  TvxFastStringListCS acc(vxos::TDuplicates::dupAccept);
  acc.Add("x");
  acc.Add("x");
  EXPECT_EQ(acc.Count(), 2);
  EXPECT_EQ(acc.IndexOf("x"), 0) << "the first of equal entries";
  ExpectListError([&] { acc.Get(2); }, "List index out of bounds (2)");
}

}  // namespace
