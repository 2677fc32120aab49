// Tests of vxsqlQuerySets and vxsqlOrderItems: record-reference sets, the
// page-committing pool, the ORDER BY scope and the ORDER BY items.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <set>
#include <thread>
#include <vector>

#include "../sqlexpr/sqlexpr_test_util.h"
#include "vxsqlOrderItems.h"
#include "vxsqlQuerySets.h"
#include "vxsqlQueryStartup.h"

namespace {

std::set<uint64_t> Items(const TvxSqlRefNrSet& s) {
  std::set<uint64_t> out;
  s.ForEach(nullptr, [&](void*, uint64_t r) { out.insert(r); });
  return out;
}

TEST(SqlRefNrSet, AddContainsAndTheSetOperations) {
  TvxSqlRefNrSet a, b;
  // 1, 1 + 16381, 1 + 2 * 16381 share a bucket; 2^40 + 7 has a high half.
  const uint64_t same[] = {1, 1 + 16381, 1 + 2 * 16381};
  for (uint64_t r : same) a.Add(r);
  a.Add((uint64_t{1} << 40) + 7);
  a.Add(5);
  a.Add(5);  // held once
  EXPECT_EQ(a.Count(), 5);
  EXPECT_TRUE(a.Contains((uint64_t{1} << 40) + 7));
  EXPECT_FALSE(a.Contains(7));
  for (uint64_t r : same) b.Add(r);
  b.Add(9);
  {
    // Difference: the common references that share one chain all go.
    TvxSqlRefNrSet d;
    d.AddAll(a);
    d.Filter(b, true);
    EXPECT_EQ(Items(d), (std::set<uint64_t>{5, (uint64_t{1} << 40) + 7}));
  }
  {
    TvxSqlRefNrSet i;
    i.AddAll(a);
    i.Filter(b, false);
    EXPECT_EQ(Items(i), (std::set<uint64_t>{same[0], same[1], same[2]}));
  }
  a.Clear();
  EXPECT_EQ(a.Count(), 0);
  EXPECT_TRUE(Items(a).empty());
  // More than one pool block.
  for (uint64_t r = 0; r < 5000; ++r) a.Add(r * 3);
  EXPECT_EQ(a.Count(), 5000);
  EXPECT_TRUE(a.Contains(4999 * 3));
  EXPECT_FALSE(a.Contains(4999 * 3 + 1));
}

TEST(SqlPoolManager, ItemsComeFromWholeChunksAndStopAtTheCount) {
  TvxSqlPoolManager big(5000, 10);
  EXPECT_EQ(big.GetChunkSize(), 8192u);
  EXPECT_EQ(big.GetItemSize(), 8192u);
  TvxSqlPoolManager small(12, 1000);
  EXPECT_EQ(small.GetChunkSize(), 4096u);
  EXPECT_EQ(small.GetItemSize(), 16u);  // 12 grows until it divides 4096
  uint8_t* previous = nullptr;
  for (int i = 0; i < 1000; ++i) {
    auto* p = static_cast<uint8_t*>(small.Allocate());
    ASSERT_NE(p, nullptr) << i;  // the last items get their chunk too
    std::memset(p, 0xAB, 16);
    if (previous) {
      EXPECT_EQ(p, previous + 16);
    }
    previous = p;
  }
  EXPECT_EQ(small.Allocate(), nullptr);  // as many as asked for
  TvxSqlPoolManager none(16, 0);
  EXPECT_EQ(none.Allocate(), nullptr);
}

// Each case runs on a thread of its own, whose kept reservations start empty.
template <typename F>
void OnFreshThread(F&& body) {
  std::thread t(std::forward<F>(body));
  t.join();
}

TEST(SqlPoolManager, AThreadKeepsAPoolsReservationForItsNextPoolWithinItsBounds) {
  OnFreshThread([] {
    // A reservation ends kept; the next pool that fits takes it whole: the
    // same places, every item writable (past the part committed before
    // too), and the count still bounds what it gives.
    uint8_t* first = nullptr;
    {
      TvxSqlPoolManager a(16, 1000);  // four chunks, two of them committed
      first = static_cast<uint8_t*>(a.Allocate());
      ASSERT_NE(first, nullptr);
      for (int i = 1; i < 300; ++i) ASSERT_NE(a.Allocate(), nullptr);
      EXPECT_EQ(TvxSqlPoolManager::KeptCount(), 0);
    }
    EXPECT_EQ(TvxSqlPoolManager::KeptCount(), 1);
    {
      TvxSqlPoolManager b(32, 512);  // four chunks again
      EXPECT_EQ(TvxSqlPoolManager::KeptCount(), 0);
      for (int i = 0; i < 512; ++i) {
        auto* p = static_cast<uint8_t*>(b.Allocate());
        ASSERT_NE(p, nullptr) << i;
        if (i == 0) {
          EXPECT_EQ(p, first);
        }
        std::memset(p, 0x5A, 32);
      }
      EXPECT_EQ(b.Allocate(), nullptr);
      // Larger than anything kept: a reservation of its own.
      TvxSqlPoolManager c(16, 100000);
      for (int i = 0; i < 100000; ++i) ASSERT_NE(c.Allocate(), nullptr) << i;
    }
    EXPECT_EQ(TvxSqlPoolManager::KeptCount(), 2);
    // No more reservations than KeptRegions are kept.
    {
      std::vector<std::unique_ptr<TvxSqlPoolManager>> pools;
      for (int i = 0; i < TvxSqlPoolManager::KeptRegions + 3; ++i) {
        pools.push_back(std::make_unique<TvxSqlPoolManager>(16, 10));
        ASSERT_NE(pools.back()->Allocate(), nullptr);
      }
    }
    EXPECT_EQ(TvxSqlPoolManager::KeptCount(), TvxSqlPoolManager::KeptRegions);
  });
  OnFreshThread([] {
    // A pool whose committed part would take the kept bytes past their
    // bound gives its reservation back.
    const auto items = static_cast<uint32_t>(TvxSqlPoolManager::KeptBytes / 4096 + 1);
    {
      TvxSqlPoolManager big(4096, items);
      for (uint32_t i = 0; i < items; ++i) ASSERT_NE(big.Allocate(), nullptr) << i;
    }
    EXPECT_EQ(TvxSqlPoolManager::KeptCount(), 0);
    {
      TvxSqlPoolManager small(4096, 2);
      ASSERT_NE(small.Allocate(), nullptr);
    }
    EXPECT_EQ(TvxSqlPoolManager::KeptCount(), 1);
  });
}

TEST(SqlOrderByScope, FirstPositionWinsAndMissingNamesRaiseOnRequest) {
  TvxSqlOrderByScope s;
  s.Add("A");
  s.Add("b");
  s.Add("a");  // already present: keeps position 0
  s.Add("C");
  EXPECT_EQ(s.IndexOfColumn("a", false), 0);
  EXPECT_EQ(s.IndexOfColumn("B", false), 1);
  EXPECT_EQ(s.IndexOfColumn("c", false), 2);
  EXPECT_EQ(s.IndexOfColumn("x", false), -1);
  EXPECT_EQ(exprtest::Raised([&] { s.IndexOfColumn("x", true); }), "Unknown column in ORDER BY clause:x");
  s.Clear();
  EXPECT_EQ(s.IndexOfColumn("a", false), -1);
}

class SqlOrderItems : public ::testing::Test {
 protected:
  void SetUp() override { vxSqlQueryStartup(); }
};

TEST_F(SqlOrderItems, TextCopiesEqualityAndStream) {
  TvxSqlOrderItem byPosition(nullptr);
  byPosition.Position = 2;
  byPosition.Desc = true;
  byPosition.NullOrder = vxnoNullsLast;
  EXPECT_EQ(exprtest::Sql(byPosition), " 2 DESC NULLS LAST");
  EXPECT_NE(exprtest::Raised([&] { exprtest::RoundTrip(byPosition, nullptr); }), "(nothing raised)");

  TvxSqlOrderItem item(nullptr);
  item.Column = std::make_unique<TvxSqlOrderColumn>(&item);
  item.Column->Column.Set("col");
  item.Locale = 1033;
  item.IgnoreCase = true;
  item.NullOrder = vxnoNullsAsAscend;
  EXPECT_EQ(exprtest::Sql(item), " col ASC LOCALE 1033 IGNORE CASE NULLS AS ASCEND");
  item.Column->Table.Set("T");
  EXPECT_EQ(exprtest::Sql(item), " T.col ASC LOCALE 1033 IGNORE CASE NULLS AS ASCEND");

  auto copy = item.Clone(nullptr);
  EXPECT_TRUE(item.IsEqual(copy.get()));
  static_cast<TvxSqlOrderItem*>(copy.get())->Column->Column.Set("COL");  // names ignore case
  EXPECT_TRUE(item.IsEqual(copy.get()));
  static_cast<TvxSqlOrderItem*>(copy.get())->Desc = true;
  EXPECT_FALSE(item.IsEqual(copy.get()));

  item.SetCollation("no such collation");  // the collation takes no part
  auto back = exprtest::RoundTrip(item, nullptr);
  auto* b = static_cast<TvxSqlOrderItem*>(back.get());
  EXPECT_TRUE(item.IsEqual(b));
  EXPECT_EQ(b->GetCollation(), "no such collation");
  EXPECT_EQ(b->GetLocale(), 1033);  // a locale set needs no look-up
  b->Locale = 0;
  EXPECT_EQ(exprtest::Raised([&] { b->GetLocale(); }), "Unknown collation:no such collation");
}

TEST_F(SqlOrderItems, TableColumnsAndQuotedNames) {
  TvxSqlOrderList list(nullptr);
  auto add = [&](const char* table, const char* column) {
    auto* item = new TvxSqlOrderItem(&list);
    item->Column = std::make_unique<TvxSqlOrderColumn>(item);
    item->Column->Table.Set(table);
    item->Column->Column.Set(column);
    list.Add(item);
  };
  add("T", "a");
  add("u", "b");
  add("t", "c");
  std::vector<std::string> names;
  EXPECT_TRUE(list.CollectTableColumns("T", names));
  EXPECT_EQ(names, (std::vector<std::string>{"a", "c"}));
  add("", "d");
  names.clear();
  EXPECT_FALSE(list.CollectTableColumns("T", names));
  TvxSqlOrderColumn c(nullptr);
  c.Column.Set("two words");
  EXPECT_EQ(vxSqlQuotedColumnText(c), "\"two words\"");
  c.Table.Set("T");
  c.Column.Set("plain");
  EXPECT_EQ(vxSqlQuotedColumnText(c), "T.plain");
}

}  // namespace
