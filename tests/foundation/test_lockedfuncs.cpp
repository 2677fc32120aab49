// Tests of vxllLockedFuncs.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <set>
#include <thread>
#include <vector>

#include "vxllLockedFuncs.h"

namespace {

TEST(LockedFuncs, CountersAnswerTheDocumentedValue) {
  int32_t v = 10;
  EXPECT_EQ(vxLockedCompareExchange(&v, 20, 11), 10);  // no match: unchanged
  EXPECT_EQ(v, 10);
  EXPECT_EQ(vxLockedCompareExchange(&v, 20, 10), 10);
  EXPECT_EQ(v, 20);
  EXPECT_EQ(vxLockedExchange(&v, 5), 20);
  EXPECT_EQ(vxLockedExchangeAdd(&v, 3), 5);  // value before
  EXPECT_EQ(vxLockedAdd(&v, 2), 10);         // value after
  EXPECT_EQ(vxLockedSub(&v, 4), 6);
  EXPECT_EQ(vxLockedIncrement(&v), 7);
  EXPECT_EQ(vxLockedDecrement(&v), 6);

  int64_t w = int64_t{1} << 40;
  EXPECT_EQ(vxLockedAdd(&w, int64_t{1}), (int64_t{1} << 40) + 1);
  EXPECT_EQ(vxLockedExchangeAdd(&w, int64_t{-1}), (int64_t{1} << 40) + 1);
  EXPECT_EQ(vxLockedCompareExchange(&w, int64_t{7}, int64_t{1} << 40), int64_t{1} << 40);
  EXPECT_EQ(w, 7);

  int a = 0, b = 0;
  void* p = &a;
  EXPECT_EQ(vxLockedCompareExchangePointer(&p, &b, &b), &a);
  EXPECT_EQ(p, &a);
  EXPECT_EQ(vxLockedCompareExchangePointer(&p, &b, &a), &a);
  EXPECT_EQ(vxLockedExchangePointer(&p, nullptr), &b);
  int* obj = nullptr;
  EXPECT_EQ(vxLockedCompareExchangeObject(&obj, &a, static_cast<int*>(nullptr)), nullptr);
  EXPECT_EQ(obj, &a);
}

TEST(LockedFuncs, IncrementsFromManyThreadsAreNotLost) {
  int32_t counter = 0;
  int64_t wide = 0;
  std::vector<std::thread> ts;
  for (int t = 0; t < 8; ++t)
    ts.emplace_back([&] {
      for (int i = 0; i < 20000; ++i) {
        vxLockedIncrement(&counter);
        vxLockedAdd(&wide, int64_t{3});
        vxLockedSub(&wide, int64_t{1});
      }
    });
  for (auto& t : ts) t.join();
  EXPECT_EQ(counter, 160000);
  EXPECT_EQ(wide, 320000);
}

struct Node {
  Node* next = nullptr;
  int id = 0;
  std::atomic<int> held{0};
};

TEST(LifoHead, SingleThreadOrderAndSequence) {
  TvxLifoHead h;
  vxLifoInit(&h);
  TvxLifoHead before = h;
  EXPECT_EQ(vxLifoPop(&h), nullptr);
  EXPECT_EQ(std::memcmp(&before, &h, sizeof h), 0) << "pop of an empty head changed it";
  EXPECT_EQ(vxLifoFlush(&h), nullptr);

  Node n[4];
  for (int i = 0; i < 3; ++i) vxLifoPush(&h, &n[i]);
  EXPECT_EQ(h.Sequence, 3u);
  EXPECT_EQ(vxLifoPop(&h), &n[2]);
  EXPECT_EQ(h.Sequence, 4u);
  EXPECT_EQ(vxLifoPop(&h), &n[1]);

  // A chain n[3] -> n[2] pushed in one step goes on top of n[0].
  n[3].next = &n[2];
  EXPECT_EQ(vxLifoPushChain(&h, &n[3], reinterpret_cast<void**>(&n[2].next)), &n[0]);
  EXPECT_EQ(n[2].next, &n[0]);
  uint64_t seq = h.Sequence;
  Node* all = static_cast<Node*>(vxLifoFlush(&h));
  EXPECT_NE(h.Sequence, seq);
  EXPECT_EQ(h.First, nullptr);
  ASSERT_EQ(all, &n[3]);
  EXPECT_EQ(all->next, &n[2]);
  EXPECT_EQ(all->next->next, &n[0]);
  EXPECT_EQ(all->next->next->next, nullptr);
}

// Threads pop nodes and push them back as fast as they can: exactly the
// pattern in which a head without a sequence loses or duplicates nodes
// (a pop whose compare-exchange succeeds on a recycled first node).
TEST(LifoHead, ConcurrentPushPopLosesAndDuplicatesNothing) {
  constexpr int kNodes = 64;
  constexpr int kThreads = 8;
  constexpr int kRounds = 200000;
  std::vector<Node> nodes(kNodes);
  TvxLifoHead h;
  vxLifoInit(&h);
  for (int i = 0; i < kNodes; ++i) {
    nodes[static_cast<size_t>(i)].id = i;
    vxLifoPush(&h, &nodes[static_cast<size_t>(i)]);
  }
  std::atomic<int> doubleHeld{0}, badNode{0};
  std::vector<std::thread> ts;
  for (int t = 0; t < kThreads; ++t)
    ts.emplace_back([&] {
      Node* mine[3];
      for (int r = 0; r < kRounds; ++r) {
        int k = 0;
        for (; k < 1 + r % 3; ++k) {
          Node* n = static_cast<Node*>(vxLifoPop(&h));
          if (!n) break;
          if (n < nodes.data() || n >= nodes.data() + kNodes) {
            badNode.fetch_add(1);
            break;
          }
          if (n->held.exchange(1) != 0) doubleHeld.fetch_add(1);
          mine[k] = n;
        }
        while (k > 0) {
          Node* n = mine[--k];
          n->held.store(0);
          vxLifoPush(&h, n);
        }
      }
    });
  for (auto& t : ts) t.join();
  EXPECT_EQ(doubleHeld.load(), 0);
  EXPECT_EQ(badNode.load(), 0);
  std::set<int> seen;
  int count = 0;
  for (Node* n = static_cast<Node*>(vxLifoFlush(&h)); n && count <= kNodes; n = n->next, ++count) seen.insert(n->id);
  EXPECT_EQ(count, kNodes);
  EXPECT_EQ(seen.size(), static_cast<size_t>(kNodes));
}

}  // namespace
