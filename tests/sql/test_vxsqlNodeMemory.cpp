// Node memory kept per thread: blocks of freed nodes serve the next nodes of
// the thread. The cache's own bounds, nodes freed on another thread, and
// statements prepared after refused or aborted ones, beside a statement kept
// prepared and beside the statements that routines prepare inside a running
// one.
#include <thread>
#include <vector>

#include "sql_text_util.h"
#include "vxllMemory.h"
#include "vxsqlBase.h"

namespace {

using sqltext::SqlTextFixture;
using Lines = std::vector<std::string>;

TEST(SqlNodeMemory, FreedBlocksServeTheNextNodesWithinTheBound) {
  vxSqlReleaseNodeCache();
  EXPECT_EQ(vxSqlNodeCacheBytes(), 0u);
  // A freed node's block is the next node of its size class.
  auto* first = new TvxSqlNodeList(nullptr);
  void* const block = first;
  delete first;
  EXPECT_GT(vxSqlNodeCacheBytes(), 0u);
  auto* second = new TvxSqlNodeList(nullptr);
  EXPECT_EQ(static_cast<void*>(second), block);
  EXPECT_EQ(vxSqlNodeCacheBytes(), 0u);
  // A node with items: the list's storage comes and goes the same way, and
  // nothing of the old node shows in the new one.
  for (int i = 0; i < 3; ++i) second->Add(new TvxSqlNodeList(second));
  delete second;
  auto* third = new TvxSqlNodeList(nullptr);
  EXPECT_EQ(third->snlGetCount(), 0);
  delete third;
  // Many nodes of one class freed at once: the cache keeps no more than the
  // bound of the class; the rest go back to the memory manager.
  vxSqlReleaseNodeCache();
  std::vector<TvxSqlNodeList*> nodes;
  for (int i = 0; i < 20000; ++i) nodes.push_back(new TvxSqlNodeList(nullptr));
  for (TvxSqlNodeList* n : nodes) delete n;
  EXPECT_LE(vxSqlNodeCacheBytes(), NodeCacheClassBytes);
  EXPECT_GT(vxSqlNodeCacheBytes(), NodeCacheClassBytes / 2);
  // Another class still finds room.
  void* large = vxSqlNodeBlockGet(1000);
  const size_t before = vxSqlNodeCacheBytes();
  vxSqlNodeBlockFree(large, 1000);
  EXPECT_EQ(vxSqlNodeCacheBytes(), before + 1008);
  EXPECT_EQ(vxSqlNodeBlockGet(1000), large);
  vxSqlNodeBlockFree(large, 1000);
  vxSqlReleaseNodeCache();
  EXPECT_EQ(vxSqlNodeCacheBytes(), 0u);
}

// Blocks of every class freed beyond the thread's bound in all: the cache
// keeps no more than that bound, each class no more than its own, and the
// rest go back to the memory manager (a leak shows under the sanitizers).
TEST(SqlNodeMemory, TheThreadsCacheKeepsNoMoreThanItsBoundInAll) {
  vxSqlReleaseNodeCache();
  std::vector<std::pair<void*, std::size_t>> blocks;
  const std::size_t perClass = 2 * NodeCacheThreadBytes / NodeCacheClasses + 1;
  for (std::size_t c = 1; c <= NodeCacheClasses; ++c) {
    const std::size_t size = c * NodeCacheGrain;
    for (std::size_t taken = 0; taken < perClass; taken += size) blocks.emplace_back(vxSqlNodeBlockGet(size), size);
  }
  for (const auto& [block, size] : blocks) vxSqlNodeBlockFree(block, size);
  EXPECT_LE(vxSqlNodeCacheBytes(), NodeCacheThreadBytes);
  EXPECT_GT(vxSqlNodeCacheBytes(), NodeCacheThreadBytes - NodeCacheClasses * NodeCacheGrain);
  // Taken again, the kept blocks leave the cache empty; freed again, they
  // fill it to the same bytes.
  const std::size_t kept = vxSqlNodeCacheBytes();
  vxSqlReleaseNodeCache();
  EXPECT_EQ(vxSqlNodeCacheBytes(), 0u);
  blocks.clear();
  for (std::size_t c = 1; c <= NodeCacheClasses; ++c) {
    const std::size_t size = c * NodeCacheGrain;
    for (std::size_t taken = 0; taken < perClass; taken += size) blocks.emplace_back(vxSqlNodeBlockGet(size), size);
  }
  for (const auto& [block, size] : blocks) vxSqlNodeBlockFree(block, size);
  EXPECT_EQ(vxSqlNodeCacheBytes(), kept);
  vxSqlReleaseNodeCache();
  EXPECT_EQ(vxSqlNodeCacheBytes(), 0u);
}

TEST(SqlNodeMemory, NodesFreedOnAnotherThreadStayWithThatThread) {
  vxSqlReleaseNodeCache();
  std::vector<TvxSqlNodeList*> made;
  for (int i = 0; i < 100; ++i) {
    made.push_back(new TvxSqlNodeList(nullptr));
    made.back()->Add(new TvxSqlNodeList(made.back()));
  }
  size_t keptThere = 0;
  std::thread other([&] {
    for (TvxSqlNodeList* n : made) delete n;
    keptThere = vxSqlNodeCacheBytes();
    // The thread ends holding them: its end gives them back.
  });
  other.join();
  EXPECT_GT(keptThere, 0u);
  EXPECT_EQ(vxSqlNodeCacheBytes(), 0u);
  // This thread's nodes are made as before.
  auto* n = new TvxSqlNodeList(nullptr);
  n->Add(new TvxSqlNodeList(n));
  EXPECT_EQ(n->snlGetCount(), 1);
  delete n;
}

class SqlNodeMemoryStatements : public SqlTextFixture {
 protected:
  void MakeTables() {
    Exec("CREATE TABLE T (K INTEGER, S VARCHAR(10))");
    Exec("INSERT INTO T VALUES (1, 'one'), (2, 'two'), (3, 'three')");
    Exec("CREATE UNIQUE INDEX TK ON T (K)");
    Exec("CREATE TABLE U (K INTEGER)");
    Exec("INSERT INTO U VALUES (1), (2), (2), (5)");
  }
};

// After each refused or aborted statement, the same thread prepares more
// statements from the blocks the failed one gave back: a statement kept
// prepared from before still runs as it did, and new ones answer right.
TEST_F(SqlNodeMemoryStatements, StatementsAfterRefusedAndAbortedOnesAnswerRight) {
  MakeTables();
  TvxAbstractStatement* kept = nullptr;
  ASSERT_EQ(database_->StatementAlloc(kept, 0), 0);
  TvxMemoryStream prep;
  ASSERT_EQ(kept->Prepare(TvxPrepareMode::Sql,
                          vxStringToWideString("SELECT S, K * 10 FROM T WHERE K <= 2 AND S <> 'x' ORDER BY K"), &prep),
            0);
  const auto runKept = [&] {
    TvxMemoryStream reply;
    TvxAbstractCursor* cursor = nullptr;
    EXPECT_EQ(kept->Execute(cursor, TvxServerOpenMode::ReadOnly, &reply), 0) << vxtest::PendingText();
    Lines rows = sqltext::Rows(cursor);
    if (cursor) cursor->Free();
    return rows;
  };
  const Lines keptRows{"one,10", "two,20"};
  EXPECT_EQ(runKept(), keptRows);
  const struct {
    const char* Text;
    const char* Error;  // a part of the message
  } failures[] = {
      {"SELECT S FROM T WHERE K = (1 + ", "Syntax error"},             // parse
      {"SELECT S, NOPE FROM T WHERE K = 1", "NOPE"},                  // bind
      {"SELECT S FROM T WHERE K = 1 / 0 OR S = 'one'", "Division by 0"},       // plan: a constant that raises
      {"SELECT S FROM T, U WHERE T.K = U.K AND U.K / (U.K - 2) > 0", "Division by 0"},  // execution
      {"SELECT S FROM NOTABLE WHERE K = 1", "NOTABLE"},               // table open
  };
  for (const auto& f : failures) {
    SCOPED_TRACE(f.Text);
    const std::string message = Fails(f.Text);
    EXPECT_NE(message.find(f.Error), std::string::npos) << message;
    EXPECT_EQ(Query("SELECT S FROM T WHERE K = 3"), Lines{"three"});
    EXPECT_EQ(Query("SELECT U.K, T.S FROM U, T WHERE T.K = U.K ORDER BY 1"), (Lines{"1,one", "2,two", "2,two"}));
    EXPECT_EQ(runKept(), keptRows);
  }
  // A prepare whose n-th allocation fails, for the first allocations of
  // building, binding and planning: each leaves a tree half built.
  for (int64_t n = 1; n <= 60; n += 3) {
    SCOPED_TRACE(n);
    TvxAbstractStatement* st = nullptr;
    ASSERT_EQ(database_->StatementAlloc(st, 0), 0);
    TvxMemoryStream text, reply;
    TvxAbstractCursor* cursor = nullptr;
    vxFailAllocationAt(n);
    int32_t code = st->Prepare(TvxPrepareMode::Sql,
                               vxStringToWideString("SELECT S, K + 1 FROM T WHERE K IN (1, 3) ORDER BY K DESC"), &text);
    if (code == 0) code = st->Execute(cursor, TvxServerOpenMode::ReadOnly, &reply);
    vxFailAllocationAt(0);
    if (code == 0) {
      EXPECT_EQ(sqltext::Rows(cursor), (Lines{"three,4", "one,2"}));
    }
    if (cursor) cursor->Free();
    st->Free();
    EXPECT_EQ(Query("SELECT S, K + 1 FROM T WHERE K IN (1, 3) ORDER BY K DESC"), (Lines{"three,4", "one,2"}));
    EXPECT_EQ(runKept(), keptRows);
  }
  kept->Free();
}

// Statements prepared inside a running one - a stored function's query,
// read and run per row - take and give back node blocks of the same thread
// while the outer statement's nodes are in use.
TEST_F(SqlNodeMemoryStatements, RoutinesPreparingInsideAStatement) {
  MakeTables();
  Exec("CREATE FUNCTION F(x INTEGER) RETURNS INTEGER READS SQL DATA RETURN 0 + (SELECT MAX(K) FROM U WHERE U.K <= x)");
  EXPECT_EQ(Query("SELECT K, F(K), S FROM T WHERE F(K) > 0 ORDER BY K"), (Lines{"1,1,one", "2,2,two", "3,2,three"}));
  EXPECT_EQ(Query("SELECT K FROM T WHERE K = F(1) + 1"), Lines{"2"});
  Exec("INSERT INTO T VALUES (4, 'four'), (6, 'six')");
  EXPECT_EQ(Query("SELECT K, F(K) FROM T WHERE K > 3 ORDER BY K"), (Lines{"4,2", "6,5"}));
}

}  // namespace
