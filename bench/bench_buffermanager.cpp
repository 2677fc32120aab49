// Block cache throughput: cached gets, gets that miss and evict within a
// small budget, and changed versions spilled to temporary storage. Uses a
// table file in a fresh folder under /tmp. Prints nanoseconds per block;
// asserts nothing.
//
// Peer of the cached get (VX_HAVE_SQLITE, libsqlite3-dev): SQLite's page
// fetch and release on a database of 4 KB pages, for the same number of hot
// pages, in the same run. SQLite's public interface has no page-level call;
// the Debian library exports its pager routines, which are declared here
// with their C signatures and reached through a read transaction of a
// B-tree opened on the database. Its caller holds the B-tree's mutex across
// the whole loop, so the page fetch itself takes no lock; a cached get of
// a clean block takes none either (the hit path: a pin and a release, one
// atomic add each). The figure printed below the pair is the padlock round
// trip alone, the floor of a get that has to take the padlock (misses,
// writes, snapshot readers, block 0).
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "vxsrBufferManager.h"
#include "vxsrFileImplWin32.h"
#include "vxsrStartup.h"
#include "vxsrTemporaryStorageBase.h"
#include "vxsrTimeoutHandling.h"

#ifdef VX_HAVE_SQLITE
#include <sqlite3.h>
extern "C" {
struct Btree;
struct Pager;
struct PgHdr;
int sqlite3BtreeOpen(sqlite3_vfs*, const char*, sqlite3*, Btree**, int, int);
void sqlite3BtreeEnter(Btree*);
void sqlite3BtreeLeave(Btree*);
int sqlite3BtreeSetCacheSize(Btree*, int);
int sqlite3BtreeBeginTrans(Btree*, int, int*);
int sqlite3BtreeCommit(Btree*);
int sqlite3BtreeClose(Btree*);
Pager* sqlite3BtreePager(Btree*);
int sqlite3PagerGet(Pager*, unsigned, PgHdr**, int);
void* sqlite3PagerGetData(PgHdr*);
void sqlite3PagerUnref(PgHdr*);
}
#endif

namespace {

constexpr int32_t kBlock = 4096;
constexpr uint32_t kBlocks = 20000;

uint32_t GetU32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 | static_cast<uint32_t>(p[2]) << 16 |
         static_cast<uint32_t>(p[3]) << 24;
}

class TBenchHeader : public TvxBaseFileHeaderAccessFactory {
 public:
  TBenchHeader(std::string_view sig, TvxBaseFile* f, uint8_t* h) : TvxBaseFileHeaderAccessFactory(sig, f, h) {
    f->SetBlockSizeCode(h[16]);
    f->SetCommittedUsedBlocks(GetU32(h + 32));
  }
  uint32_t GetUsedBlocks(const uint8_t* h) const override { return GetU32(h + 32); }
  static TvxBaseFileHeaderAccessFactory* Create(std::string_view s, TvxBaseFile* f, uint8_t* h) {
    return new TBenchHeader(s, f, h);
  }
};

class TTransaction : public TvxBaseTransaction {
 public:
  explicit TTransaction(TvxBufferManager* bm) : TvxBaseTransaction(bm, false, nullptr) {}
  void Commit() override {}
  void Rollback() override {
    bm_->GetPadlock().Lock();
    while (TvxReadOnlyBlock* b = firstWritten_)
      while (b->GetNewest() && !bm_->bmRollbackBlock(b)) {
      }
    while (firstFile_) bm_->bmFileLeave(firstFile_);
    bm_->GetPadlock().Unlock();
  }
};

template <class Fn>
double NsPerBlock(uint32_t blocks, Fn fn) {
  auto t0 = std::chrono::steady_clock::now();
  fn();
  auto t1 = std::chrono::steady_clock::now();
  return std::chrono::duration<double, std::nano>(t1 - t0).count() / blocks;
}

volatile int g_sink = 0;

#ifdef VX_HAVE_SQLITE
// ns per page fetch + release of `hot` cached pages, `rounds` times, on a
// new database at `path`; a negative answer when SQLite refused a step.
double SqlitePageFetch(const std::string& path, uint32_t hot, uint32_t rounds) {
  sqlite3* db = nullptr;
  if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr) != SQLITE_OK) return -1;
  const std::string fill = "PRAGMA page_size=4096; CREATE TABLE t(x BLOB); "
                           "WITH RECURSIVE c(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM c WHERE i < " +
                           std::to_string(hot + 500) + ") INSERT INTO t SELECT zeroblob(3000) FROM c;";
  double ns = -1;
  Btree* bt = nullptr;
  if (sqlite3_exec(db, fill.c_str(), nullptr, nullptr, nullptr) == SQLITE_OK &&
      sqlite3BtreeOpen(sqlite3_vfs_find(nullptr), path.c_str(), db, &bt, 0,
                       SQLITE_OPEN_READONLY | SQLITE_OPEN_MAIN_DB) == SQLITE_OK) {
    sqlite3BtreeEnter(bt);
    sqlite3BtreeSetCacheSize(bt, static_cast<int>(hot * 2));
    if (sqlite3BtreeBeginTrans(bt, 0, nullptr) == SQLITE_OK) {
      Pager* pager = sqlite3BtreePager(bt);
      PgHdr* page = nullptr;
      bool ok = true;
      for (uint32_t b = 1; b <= hot && ok; ++b) {
        ok = sqlite3PagerGet(pager, b, &page, 0) == SQLITE_OK;
        if (ok) sqlite3PagerUnref(page);
      }
      if (ok)
        ns = NsPerBlock(hot * rounds, [&] {
          for (uint32_t i = 0; i < rounds; ++i)
            for (uint32_t b = 1; b <= hot; ++b) {
              sqlite3PagerGet(pager, b, &page, 0);
              g_sink = g_sink + static_cast<const uint8_t*>(sqlite3PagerGetData(page))[100];
              sqlite3PagerUnref(page);
            }
        });
      sqlite3BtreeCommit(bt);
    }
    sqlite3BtreeLeave(bt);
    sqlite3BtreeClose(bt);
  }
  sqlite3_close(db);
  return ns;
}
#endif

}  // namespace

int main() {
  vxStorageStartup();
  vxSetDeadline(0, true);
  vxRegisterHeaderAccessFactory(&TBenchHeader::Create, "BNH!");
  char tmpl[] = "/tmp/vxbenchXXXXXX";
  if (!mkdtemp(tmpl)) return 1;
  const std::string folder = tmpl;
  const std::string name = folder + "/t.dat";
  {
    TvxBufferManager bm(folder);
    std::unique_ptr<TvxBaseFile> f(vxCreateTableFile(name, true, &bm));
    f->Open(TvxOpenMode::ReadWrite, TvxShareMode::Exclusive, false, true);
    std::vector<uint8_t> block(kBlock, 0);
    for (uint32_t b = 0; b < kBlocks; ++b) {
      std::memset(block.data(), 0, kBlock);
      std::memcpy(block.data(), b == 0 ? "BNH!" : "DATA", 4);
      std::memcpy(block.data() + 4, &b, 4);
      if (b == 0) std::memcpy(block.data() + 32, &kBlocks, 4);
      f->WriteAtExact(kBlock, block.data(), static_cast<int64_t>(b) * kBlock);
    }
    TvxReleaseHandle r;
    bm.bmGetHeaderBlock(f.get(), nullptr, false, {}, r);
    r.Release();

    std::printf("block cache, 4 KB blocks\n");
    bm.bmSetMaxRAM(64);
    const uint32_t hot = 1000, rounds = 200;
    for (uint32_t b = 1; b <= hot; ++b) {
      bm.bmGetBlock(f.get(), nullptr, false, b, r);
      r.Release();
    }
    // Best of five rounds each side, the two sides taking turns so that
    // both meet the same load of a busy machine.
    double ns = 1e300;
#ifdef VX_HAVE_SQLITE
    double peer = 1e300;
#endif
    for (int round = 0; round < 5; ++round) {
      ns = std::min(ns, NsPerBlock(hot * rounds, [&] {
             for (uint32_t i = 0; i < rounds; ++i)
               for (uint32_t b = 1; b <= hot; ++b) {
                 g_sink = g_sink + bm.bmGetBlock(f.get(), nullptr, false, b, r)[100];
                 r.Release();
               }
           }));
#ifdef VX_HAVE_SQLITE
      double p = SqlitePageFetch(folder + "/peer" + std::to_string(round) + ".db", hot, rounds);
      if (p >= 0) peer = std::min(peer, p);
#endif
    }
    std::printf("  %-44s %9.1f ns/block\n", "cached get + release (1000 hot blocks)", ns);
    double lockNs = 1e300;
    for (int round = 0; round < 5; ++round)
      lockNs = std::min(lockNs, NsPerBlock(hot * rounds, [&] {
                          for (uint32_t i = 0; i < hot * rounds; ++i) {
                            bm.GetPadlock().Lock();
                            bm.GetPadlock().Unlock();
                          }
                        }));
#ifdef VX_HAVE_SQLITE
    if (peer < 1e300)
      std::printf("  %-44s %9.1f ns/block   engine / SQLite = %.2f (goal: at most 1.5)\n",
                  "SQLite page fetch + release (1000 hot pages)", peer, ns / peer);
    else
      std::printf("  SQLite page fetch: not measured (SQLite refused a step)\n");
#else
    std::printf("  SQLite page fetch: not measured (built without libsqlite3-dev)\n");
#endif
    std::printf("  %-44s %9.1f ns\n", "padlock lock + unlock (a padlocked get's floor)", lockNs);

    bm.bmSetMaxRAM(10);
    ns = NsPerBlock(kBlocks - 1, [&] {
      for (uint32_t b = 1; b < kBlocks; ++b) {
        bm.bmGetBlock(f.get(), nullptr, false, b, r);
        r.Release();
      }
    });
    std::printf("  %-44s %9.1f ns/block\n", "scan with misses and eviction (10 MB budget)", ns);

    bm.bmSetTempStoreSize(1);
    bm.bmSetMaxRAM(4);
    {
      TTransaction t(&bm);
      const uint32_t n = 5000;
      ns = NsPerBlock(n, [&] {
        for (uint32_t b = 1; b <= n; ++b) {
          uint8_t* p = bm.bmGetBlock(f.get(), &t, true, b, r);
          p[100] = static_cast<uint8_t>(b);
          r.Release();
        }
      });
      std::printf("  %-44s %9.1f ns/block\n", "changed versions spilled (4 MB budget)", ns);
      ns = NsPerBlock(n, [&] {
        for (uint32_t b = 1; b <= n; ++b) {
          bm.bmGetBlock(f.get(), &t, false, b, r);
          r.Release();
        }
      });
      std::printf("  %-44s %9.1f ns/block\n", "changed versions read back", ns);
      std::printf("  temporary storage in use: %lld KB\n",
                  static_cast<long long>(bm.GetTempStorage()->GetUsed() / 1024));
      t.Rollback();
    }
    f->Close();
    bm.bmRemoveFile(f.get());
  }
  std::filesystem::remove_all(folder);
  vxUnregisterHeaderAccessFactory(&TBenchHeader::Create);
  return 0;
}
