// Memory tiers of block images, accounting, eviction, budgets, memory
// headroom and the cache statistics of the buffer manager.
#include <algorithm>
#include <cstring>
#include <new>

#include "vxllMemory.h"
#include "vxllUtils.h"
#include "vxosClock.h"
#include "vxosMemoryStatus.h"
#include "vxsrBufferManager.h"
#include "vxsrTemporaryStorageBase.h"

namespace {

constexpr uint32_t kMaxCounter = 0xFFFFFFFFu;
// Memory managers keeping pages outside the address space are not used here.
constexpr bool kAwe = false;

using TLock = TvxPadlockGuard;

}  // namespace

// ==== TvxCacheBlock ===========================================================================

TvxCacheBlock::TvxCacheBlock(uint8_t sizeCode, TvxBaseTempStorage* temp) : temp_(temp), sizeCode_(sizeCode) {
  memory_ = static_cast<uint8_t*>(vxGetMem(static_cast<size_t>(vxBlockSize(sizeCode))));
  image_ = memory_;
}

TvxCacheBlock::TvxCacheBlock(TvxCacheBlock& other) : temp_(other.temp_), sizeCode_(other.sizeCode_) {
  const uint8_t* source = other.Image();
  memory_ = static_cast<uint8_t*>(vxGetMem(static_cast<size_t>(vxBlockSize(sizeCode_))));
  image_ = memory_;
  std::memcpy(memory_, source, static_cast<size_t>(vxBlockSize(sizeCode_)));
}

TvxCacheBlock::~TvxCacheBlock() {
  if (heldFile_) {
    // 15a: the file holds the image; nothing of it is here.
  } else if (state_ == TvxTier::TempStorage) {
    try {
      if (temp_ && tempBlock_ >= 0) temp_->Free(tempBlock_, sizeCode_);
    } catch (...) {
      // The place is lost with the storage; nothing else refers to it.
    }
  } else {
    vxFreeMem(memory_);
  }
}

uint8_t* TvxCacheBlock::ImageSlow() {
  SetState(TvxTier::Mapped);
  return image_;
}

void TvxCacheBlock::SetState(TvxTier tier) {
  if (tier == state_) return;
  const size_t size = static_cast<size_t>(vxBlockSize(sizeCode_));
  switch (tier) {
    case TvxTier::Mapped:
      if (state_ == TvxTier::Allocated) {
        image_ = memory_;  // map
      } else {
        auto* memory = static_cast<uint8_t*>(vxGetMem(size));
        try {
          if (heldFile_) {
            uint8_t* const images[] = {memory};
            heldFile_->bfReadRun(heldBlock_, 1, images);  // 15a: as it was written early
          } else {
            temp_->ReadAndFree(tempBlock_, sizeCode_, memory);
          }
        } catch (...) {
          vxFreeMem(memory);
          throw;
        }
        memory_ = image_ = memory;
        tempBlock_ = -1;
        heldFile_ = nullptr;
      }
      state_ = TvxTier::Mapped;
      break;
    case TvxTier::Allocated:
      if (state_ == TvxTier::TempStorage) SetState(TvxTier::Mapped);
      image_ = nullptr;  // unmap
      state_ = TvxTier::Allocated;
      break;
    default:
      if (state_ == TvxTier::Allocated) SetState(TvxTier::Mapped);
      tempBlock_ = temp_->Store(memory_, sizeCode_);
      vxFreeMem(memory_);
      memory_ = image_ = nullptr;
      state_ = TvxTier::TempStorage;
      break;
  }
}

void TvxCacheBlock::HoldInFile(TvxBaseFile* file, uint32_t block) {
  VX_ASSERT_INVARIANT(state_ == TvxTier::Mapped && file);  // 15a
  vxFreeMem(memory_);
  memory_ = image_ = nullptr;
  heldFile_ = file;
  heldBlock_ = block;
  state_ = TvxTier::TempStorage;
}

// ==== accounting ============================================================================

void TvxBufferManager::bmListAppend(TvxTier tier, TvxListKind kind, bool tracked, TvxBlockObject* obj) {
  VX_ASSERT_HELD(padlock_);  // 1
  TvxTierList& list = tracked ? trackedList_[tier][kind] : main_[tier][kind];
  obj->older_[tier] = list.newest;
  obj->newer_[tier] = nullptr;
  if (list.newest)
    list.newest->newer_[tier] = obj;
  else
    list.oldest = obj;
  list.newest = obj;
}

void TvxBufferManager::bmListMakeOldest(TvxBlockObject* obj) {
  VX_ASSERT_HELD(padlock_);  // 1
  if (!obj->listed_) return;
  const TvxTier tier = obj->tier_;
  TvxTierList& list = main_[tier][obj->kind_];
  if (list.oldest == obj) return;
  bmListRemove(tier, obj->kind_, false, obj);
  obj->older_[tier] = nullptr;
  obj->newer_[tier] = list.oldest;
  if (list.oldest)
    list.oldest->older_[tier] = obj;
  else
    list.newest = obj;
  list.oldest = obj;
}

void TvxBufferManager::bmListRemove(TvxTier tier, TvxListKind kind, bool tracked, TvxBlockObject* obj) {
  VX_ASSERT_HELD(padlock_);  // 1
  TvxTierList& list = tracked ? trackedList_[tier][kind] : main_[tier][kind];
  if (obj->older_[tier])
    obj->older_[tier]->newer_[tier] = obj->newer_[tier];
  else
    list.oldest = obj->newer_[tier];
  if (obj->newer_[tier])
    obj->newer_[tier]->older_[tier] = obj->older_[tier];
  else
    list.newest = obj->older_[tier];
  obj->older_[tier] = obj->newer_[tier] = nullptr;
}

void TvxBufferManager::bmForget(TvxBlockObject* obj) {
  VX_ASSERT_HELD(padlock_);  // 1
  const int32_t units = vxBlockUnits(obj->sizeCode_);
  if (obj->listed_) {
    bmListRemove(obj->tier_, obj->kind_, false, obj);
    obj->listed_ = false;
  }
  for (TvxTier t : vxTiers) {
    if (obj->trackedTiers_ & vxTierBit(t)) {
      bmListRemove(t, TvxListKind::Recently, true, obj);
      tracked_[t][TvxListKind::Recently] -= units;
    }
  }
  obj->trackedTiers_ = 0;
  if (obj->accounted_) {
    used_[obj->tier_][obj->kind_] -= units;
    obj->accounted_ = false;
  }
}

void TvxBlockObject::boTouch(bool account) {
  VX_ASSERT_HELD(bm_->padlock_);  // 1
  TvxBufferManager* bm = bm_;
  // H5: hits taken without the padlock count before anything moves.
  if (committed_) bm->bmFoldHits(static_cast<TvxReadOnlyBlock*>(this));
  // (The clamps tell the compiler what SetState keeps: no tier above Mapped.)
  const TvxTier newTier = cache_ ? std::min(cache_->GetState(), TvxTier::Mapped) : TvxTier::TempStorage;
  const TvxListKind newKind = hits_[newTier] == kMaxCounter ? TvxListKind::Frequently : TvxListKind::Recently;
  if (accounted_ && tier_ == newTier && kind_ == newKind &&
      (newTier == TvxTier::TempStorage || bm->main_[newTier][newKind].newest == this))
    return;
  if (account && accounted_ && listed_ && newTier == TvxTier::Mapped && tier_ == newTier &&
      kind_ == newKind && !(trackedTiers_ & vxTierBit(newTier))) {
    // A hit of a version that stays in tier 2 (the cached get): to the
    // newest end of its list with one hit more; its units stay where they
    // are counted (10). What the general path below does in this case.
    bm->bmListRemove(newTier, newKind, false, this);
    bm->bmListAppend(newTier, newKind, false, this);
    if (hits_[newTier] != kMaxCounter) ++hits_[newTier];
    ++bm->hits_[newTier][newKind];
    return;
  }
  // H2: anything else may change what a published hit relies on.
  if (committed_) bm->bmWithdrawHit(static_cast<TvxReadOnlyBlock*>(this));
  const int32_t units = vxBlockUnits(sizeCode_);
  const TvxTier oldTier = accounted_ ? std::min(tier_, TvxTier::Mapped) : TvxTier::TempStorage;
  const TvxListKind oldKind = accounted_ ? kind_ : TvxListKind::Recently;
  if (listed_) {
    bm->bmListRemove(tier_, kind_, false, this);
    listed_ = false;
  }
  if (trackedTiers_ & vxTierBit(newTier)) {
    bm->bmListRemove(newTier, TvxListKind::Recently, true, this);
    trackedTiers_ &= static_cast<uint8_t>(~vxTierBit(newTier));
    bm->tracked_[newTier][TvxListKind::Recently] -= units;
  }
  if (accounted_) bm->used_[oldTier][oldKind] -= units;
  bm->used_[newTier][newKind] += units;
  if (!accounted_ || oldTier != newTier) bm->entered_[newTier] += static_cast<uint64_t>(units);
  accounted_ = true;
  if (account) {
    if (newTier > oldTier) {
      int32_t& frequently = bm->available_[newTier][TvxListKind::Frequently];
      const int32_t share = frequently / 500;
      if (share < frequently) {
        frequently -= share;
        bm->available_[newTier][TvxListKind::Recently] += share;
      }
    }
    if (newTier == TvxTier::Mapped) {
      if (hits_[oldTier] != kMaxCounter) ++hits_[oldTier];
      if (oldTier == TvxTier::TempStorage)
        ++bm->misses_[oldKind];
      else
        ++bm->hits_[oldTier][oldKind];
    } else if (newTier < oldTier) {
      if (evictions_[oldTier] != kMaxCounter) ++evictions_[oldTier];
      ++bm->evictions_[oldTier][oldKind];
    }
  }
  if (newTier < oldTier && hits_[oldTier] > 0 && !(trackedTiers_ & vxTierBit(oldTier))) {
    bm->bmListAppend(oldTier, TvxListKind::Recently, true, this);
    trackedTiers_ |= vxTierBit(oldTier);
    bm->tracked_[oldTier][TvxListKind::Recently] += units;
  }
  tier_ = newTier;
  kind_ = newKind;
  if (newTier != TvxTier::TempStorage) {
    bm->bmListAppend(newTier, newKind, false, this);
    listed_ = true;
  }
}

void TvxBlockObject::boSetCacheBlock(TvxCacheBlock* cache) {
  if (cache != cache_) {
    delete cache_;
    cache_ = cache;
  }
  if (cache_) sizeCode_ = cache_->GetSizeCode();
  boTouch(false);
}

TvxCacheBlock* TvxBlockObject::boSwapCacheBlock(TvxCacheBlock* cache) {
  TvxCacheBlock* old = cache_ != cache ? cache_ : nullptr;
  cache_ = cache;
  if (cache_) sizeCode_ = cache_->GetSizeCode();
  boTouch(false);
  return old;
}

TvxCacheBlock* TvxBlockObject::boTakeCacheBlock() {
  TvxCacheBlock* c = cache_;
  cache_ = nullptr;
  boTouch(false);
  return c;
}

uint8_t* TvxBlockObject::boImage() {
  if (!cache_) return nullptr;
  uint8_t* image = cache_->Image();
  boTouch(true);
  return image;
}

uint8_t* TvxBlockObject::boResident() {
  VX_ASSERT_HELD(bm_->padlock_);  // 1
  const TvxTier before = cache_->GetState();
  uint8_t* image = cache_->Image();
  if (before != cache_->GetState()) boTouch(false);
  return image;
}

TvxCacheBlock* TvxBlockObject::boCopyImage() {
  const TvxTier before = cache_->GetState();
  auto* copy = new TvxCacheBlock(*cache_);
  if (before != cache_->GetState()) boTouch(false);
  return copy;
}

TvxEvictAnswer TvxBlockObject::boMoveDown() {
  if (!cache_) return TvxEvictAnswer::Nothing;
  const TvxTier tier = cache_->GetState();
  if (tier == TvxTier::Mapped && bm_->tier1_) {
    cache_->SetState(TvxTier::Allocated);
  } else if (tier >= TvxTier::Allocated && cache_->GetTempStorage() &&
             cache_->GetTempStorage()->HasRoom(cache_->GetSizeCode())) {
    cache_->SetState(TvxTier::TempStorage);
  } else {
    return TvxEvictAnswer::Nothing;
  }
  boTouch(true);
  return TvxEvictAnswer::Moved;
}

// ==== eviction ==============================================================================

TvxEvictAnswer TvxReadOnlyBlock::TryEvict() { return bm_->bmEvictReadOnly(this); }
TvxEvictAnswer TvxModifiedBlock::TryEvict() { return bm_->bmEvictModified(this); }

TvxEvictAnswer TvxBlockSnapShot::TryEvict() {
  if (block_->GetPinCount() > 0) return TvxEvictAnswer::Nothing;  // 5
  return boMoveDown();
}

TvxEvictAnswer TvxBufferManager::bmEvictReadOnly(TvxReadOnlyBlock* b) {
  VX_ASSERT_HELD(padlock_);  // 1
  bmWithdrawHit(b);  // H2: before the pin count decides below
  if (b->queued_ || b->GetPinCount() > 0 || !b->cache_) return TvxEvictAnswer::Nothing;  // 5, 6
  if (b->file_->IsInMemory()) return b->empty_ ? TvxEvictAnswer::Nothing : b->boMoveDown();  // 7
  const TvxTier tier = b->GetTier();
  if (tier == TvxTier::Allocated || (tier == TvxTier::Mapped && !tier1_)) {
    if (!b->newest_ && !b->writer_ && !b->firstSnapshot_ && !b->firstSnapshotLink_ && b->block_ != 0) {
      if (b->evictions_[tier] != kMaxCounter) ++b->evictions_[tier];
      ++evictions_[tier][b->kind_];
      if (b->file_->parked_) parkedSweepDue_ = true;  // P3: the trim looks at the file
      bmFreeBlock(b);
    } else {
      // Only the image goes; it is read from the file again when needed.
      delete b->cache_;
      b->cache_ = nullptr;
      b->boTouch(true);
    }
    return TvxEvictAnswer::Moved;
  }
  return b->boMoveDown();
}

TvxEvictAnswer TvxBufferManager::bmEvictModified(TvxModifiedBlock* m) {
  VX_ASSERT_HELD(padlock_);  // 1
  TvxReadOnlyBlock* b = m->block_;
  if (b->GetPinCount() > 0 || !m->cache_) return TvxEvictAnswer::Nothing;  // 5
  const TvxTier tier = m->GetTier();
  if (m == b->newest_ && b->file_->bfNoRollbackCopy() && (tier == TvxTier::Allocated || (tier == TvxTier::Mapped && !tier1_))) {
    TvxBaseTransaction* t = m->level_->transaction_;
    if (t != trimFor_) {
      // 1: another transaction's get or commit runs this trim; t's thread
      // may be starting a level or writing an image it holds. Its own next
      // level end or get makes the write-through.
      t->writeThroughPending_.store(true, std::memory_order_release);
    } else if (t->btIsNested()) {
      t->writeThroughPending_ = true;
    } else if (!t->GetFailed()) {
      if (bmCommitWriteThrough(t)) return TvxEvictAnswer::Committed;
      // A write-through commit that failed may have committed (and freed)
      // this version and its neighbours on the list: the pass stops here
      // without touching them.
      if (t->GetFailed()) return TvxEvictAnswer::Committed;
    }
  }
  return m->boMoveDown();
}

void TvxBufferManager::bmTrimTier(TvxTier tier, bool force) {
  VX_ASSERT_HELD(padlock_);  // 1
  // Within budget, the common case of a cached get: nothing to do, and no
  // clock to read.
  if (!bmOverBudget(tier)) return;
  const uint64_t now = vxos::TickCount64();
  // 10a: a pass that freed nothing holds off un-forced trims only while
  // nothing was added to the tier since.
  if (!force && nothingFreedTick_[tier] != 0 && now - nothingFreedTick_[tier] <= 1000 &&
      entered_[tier] == nothingFreedEntered_[tier])
    return;
  const uint64_t start = now;
  bool stop = false;
  while (!stop && bmOverBudget(tier)) {
    nothingFreedTick_[tier] = std::max<uint64_t>(vxos::TickCount64(), 1);
    nothingFreedEntered_[tier] = entered_[tier];
    bool freed = false;
    bool passEnded = false;
    for (TvxListKind kind : vxListKinds) {
      if (passEnded) break;
      TvxBlockObject* obj = main_[tier][kind].oldest;
      // 10a: the bookkeeping bytes count with the recently used kind.
      const int64_t bookkeeping =
          tier == TvxTier::Mapped && kind == TvxListKind::Recently ? (bookkeeping_ + vxCacheUnitSize - 1) / vxCacheUnitSize : 0;
      while (obj && used_[tier][kind] + bookkeeping > available_[tier][kind]) {
        TvxBlockObject* next = obj->newer_[tier];
        // H5: a block with hits not yet folded was just used: to the newest
        // end, as its hits would have moved it.
        if (obj->committed_ && bmFoldHits(static_cast<TvxReadOnlyBlock*>(obj))) {
          obj = next;
          continue;
        }
        const TvxEvictAnswer r = obj->TryEvict();
        if (r == TvxEvictAnswer::Moved) {
          nothingFreedTick_[tier] = 0;
          freed = true;
          if (!force && vxos::TickCount64() - start > 150) {
            passEnded = stop = true;  // at most 150 ms per call
            break;
          }
          if (!bmOverBudget(tier)) {
            passEnded = stop = true;
            break;
          }
        } else if (r == TvxEvictAnswer::Committed) {
          nothingFreedTick_[tier] = 0;
          freed = true;
          if (!force) passEnded = true;
          break;
        }
        obj = next;
      }
    }
    if (!freed) break;
  }
}

void TvxBufferManager::bmTrimTracked(TvxTier tier) {
  VX_ASSERT_HELD(padlock_);  // 1
  for (TvxListKind kind : vxListKinds) {
    // The recently used tracked list against the frequently used budget, and back.
    const TvxListKind limit = kind == TvxListKind::Recently ? TvxListKind::Frequently : TvxListKind::Recently;
    TvxTierList& list = trackedList_[tier][kind];
    while (list.oldest && tracked_[tier][kind] > available_[tier][limit]) {
      TvxBlockObject* obj = list.oldest;
      bmListRemove(tier, kind, true, obj);
      obj->trackedTiers_ &= static_cast<uint8_t>(~vxTierBit(tier));
      tracked_[tier][kind] -= vxBlockUnits(obj->sizeCode_);
      obj->hits_[tier] = 0;
    }
  }
}

void TvxBufferManager::bmTrimCache(bool force) {
  TLock g(padlock_);
  bmTrimLocked(force);
}

void TvxBufferManager::bmTrimLocked(bool force, TvxBaseTransaction* writer) {
  VX_ASSERT_HELD(padlock_);  // 1
  struct TFor {
    TvxBaseTransaction*& At;
    TvxBaseTransaction* Was;
    ~TFor() { At = Was; }
  } forWriter{trimFor_, trimFor_};
  trimFor_ = writer;
  if (!retired_.empty()) bmSweepRetired();
  if (!spare_.empty() && bmOverBudget(TvxTier::Mapped)) bmFreeSpares();  // 13
  bmTrimTier(TvxTier::Mapped, force);
  bmTrimTier(TvxTier::Allocated, force);
  bmTrimTracked(TvxTier::Mapped);
  bmTrimTracked(TvxTier::Allocated);
  if (parkedSweepDue_) bmSweepParked();  // P3
}

// ==== images of pinned blocks (invariant 5a) ====================================================

void TvxBufferManager::bmReplaceImage(TvxReadOnlyBlock* b, TvxCacheBlock* image) {
  VX_ASSERT_HELD(padlock_);  // 1
  bmWithdrawHit(b);  // H2: before the pin count decides below
  if (b->cache_ && b->cache_ != image && b->GetPinCount() > 0) {
    TvxCacheBlock* old = b->boTakeCacheBlock();
    try {
      retired_.push_back({b, old});
    } catch (...) {
      delete image;
      b->boSetCacheBlock(old);
      throw;
    }
    bookkeeping_ += vxBlockSize(old->GetSizeCode());
  }
  b->boSetCacheBlock(image);
}

void TvxBufferManager::bmSweepRetired() {
  VX_ASSERT_HELD(padlock_);  // 1
  size_t kept = 0;
  for (size_t i = 0; i < retired_.size(); ++i) {
    TvxRetiredImage r = retired_[i];
    if (r.Block->GetPinCount() > 0) {
      retired_[kept++] = r;
      continue;
    }
    bookkeeping_ -= vxBlockSize(r.Image->GetSizeCode());
    delete r.Image;
  }
  retired_.resize(kept);
}

// ==== spare images (invariant 13) ===============================================================

TvxCacheBlock* TvxBufferManager::bmCopyImage(TvxBlockObject* from) {
  VX_ASSERT_HELD(padlock_);  // 1
  TvxCacheBlock* source = from->cache_;
  const uint8_t code = source->GetSizeCode();
  for (size_t i = spare_.size(); i-- > 0;) {
    TvxCacheBlock* c = spare_[i];
    if (c->GetSizeCode() != code || c->GetTempStorage() != source->GetTempStorage()) continue;
    const TvxTier before = source->GetState();
    const uint8_t* image = source->Image();  // may read back from the temporary storage; the spare stays
    spare_.erase(spare_.begin() + static_cast<std::ptrdiff_t>(i));
    bookkeeping_ -= vxBlockSize(code);  // 10a: the image counts with its version now
    std::memcpy(c->Image(), image, static_cast<size_t>(vxBlockSize(code)));
    if (before != source->GetState()) from->boTouch(false);
    return c;
  }
  return from->boCopyImage();
}

TvxCacheBlock* TvxBufferManager::bmTakeSpare(uint8_t sizeCode, TvxBaseTempStorage* temp) {
  VX_ASSERT_HELD(padlock_);  // 1
  for (size_t i = spare_.size(); i-- > 0;) {
    TvxCacheBlock* c = spare_[i];
    if (c->GetSizeCode() != sizeCode || c->GetTempStorage() != temp) continue;
    spare_.erase(spare_.begin() + static_cast<std::ptrdiff_t>(i));
    bookkeeping_ -= vxBlockSize(sizeCode);  // 10a: the image counts with its version now
    return c;
  }
  return nullptr;
}

void TvxBufferManager::bmGiveUpImage(TvxReadOnlyBlock* b, TvxCacheBlock* image) {
  VX_ASSERT_HELD(padlock_);  // 1
  if (!image) return;
  // 5a: a reader of the block may still hold this version's image; it is
  // retired and freed by bmSweepRetired once the block is unpinned.
  if (b->GetPinCount() > 0) {
    try {
      retired_.push_back({b, image});
      bookkeeping_ += vxBlockSize(image->GetSizeCode());  // 10a
      return;
    } catch (const std::bad_alloc&) {
      // No room to remember it: the image stays allocated (lost to the
      // cache) rather than freed under its reader, and the commit goes on.
      return;
    }
  }
  // 13: only an image nobody may hold, mapped, of the current storage, and
  // only while the list has room; anything else is freed as before.
  if (image->GetState() == TvxTier::Mapped &&
      image->GetTempStorage() == tempStorage_.get() && spare_.size() < vxSpareLimit) {
    try {
      spare_.push_back(image);
      bookkeeping_ += vxBlockSize(image->GetSizeCode());  // 10a
      return;
    } catch (const std::bad_alloc&) {
    }
  }
  delete image;
}

void TvxBufferManager::bmFreeSpares() {
  VX_ASSERT_HELD(padlock_);  // 1
  for (TvxCacheBlock* c : spare_) {
    bookkeeping_ -= vxBlockSize(c->GetSizeCode());
    delete c;
  }
  spare_.clear();
}

// ==== budgets and temporary storage ==========================================================

void TvxBufferManager::bmSetMaxRAM(int32_t mb) {
  TLock g(padlock_);
  int64_t value = std::max(mb, 0);
  if (!kAwe) value = std::min<int64_t>(value, 1536);
  vxos::TMemoryStatus status;
  if (vxos::GlobalMemoryStatus(status)) {
    const int64_t physicalMb = static_cast<int64_t>(status.TotalPhys >> 20);
    if (kAwe) {
      value = std::min<int64_t>(value, (physicalMb - 512) * 9 / 10);
      if (value < 1) throw EvxBaseException::CreateMsg("Not enough memory for AWE support.");
    } else {
      value = std::min<int64_t>(value, physicalMb * 8 / 10);
    }
  }
  maxRAM_ = static_cast<int32_t>(value);
  const int64_t tier2 = std::min<int64_t>(value, kAwe ? 384 : 1536);
  const int64_t tier1 = value - tier2;
  available_[TvxTier::Mapped][TvxListKind::Recently] = available_[TvxTier::Mapped][TvxListKind::Frequently] = static_cast<int32_t>(tier2 * 128);
  available_[TvxTier::Allocated][TvxListKind::Recently] = available_[TvxTier::Allocated][TvxListKind::Frequently] =
      static_cast<int32_t>(tier1 * 128);
  tier1_ = tier1 > 0;
}

void TvxBufferManager::bmEachCacheBlock(void (*fn)(TvxCacheBlock*, void*), void* arg) {
  VX_ASSERT_HELD(padlock_);  // 1
  for (TvxReadOnlyBlock* b = firstBlock_; b; b = b->nextAll_) {
    if (b->cache_) fn(b->cache_, arg);
    for (TvxModifiedBlock* m = b->newest_; m; m = m->outer_)
      if (m->cache_) fn(m->cache_, arg);
    for (TvxBlockSnapShot* s = b->firstSnapshot_; s; s = s->newerInBlock_)
      if (s->cache_) fn(s->cache_, arg);
  }
}

void TvxBufferManager::bmSetTempStoreSize(int64_t size) {
  TLock g(padlock_);
  // Spilled images come back before the storage that holds them goes.
  for (TvxReadOnlyBlock* b = firstBlock_; b; b = b->nextAll_) {
    auto bringBack = [](TvxBlockObject* obj) {
      // 15a: an image its file holds is not in the storage that goes.
      if (obj->cache_ && obj->cache_->GetState() == TvxTier::TempStorage && !obj->cache_->IsHeldInFile()) {
        obj->cache_->SetState(TvxTier::Mapped);
        obj->boTouch(false);
      }
    };
    bringBack(b);
    for (TvxModifiedBlock* m = b->newest_; m; m = m->outer_) bringBack(m);
    for (TvxBlockSnapShot* s = b->firstSnapshot_; s; s = s->newerInBlock_) bringBack(s);
  }
  auto repoint = [](TvxCacheBlock* c, void* temp) { c->SetTempStorage(static_cast<TvxBaseTempStorage*>(temp)); };
  bmFreeSpares();  // 13: spares were made for the storage that goes
  tempStorage_.reset();
  try {
    if (size > 0 && DefaultTempStorageClass)
      tempStorage_.reset(DefaultTempStorageClass(tempStorePath_));
    else
      tempStorage_.reset(new TvxNullTempStorage());
  } catch (...) {
    tempStorage_.reset(new TvxNullTempStorage());
    bmEachCacheBlock(repoint, tempStorage_.get());
    throw;
  }
  bmEachCacheBlock(repoint, tempStorage_.get());
}

int64_t TvxBufferManager::bmGetMemoryHeadroom() {
  auto spare = [this](TvxTier tier) -> int64_t {
    const int64_t budget = __atomic_load_n(&available_[tier][TvxListKind::Recently], __ATOMIC_RELAXED) +
                           __atomic_load_n(&available_[tier][TvxListKind::Frequently], __ATOMIC_RELAXED);
    const int64_t used = __atomic_load_n(&used_[tier][TvxListKind::Recently], __ATOMIC_RELAXED) +
                         __atomic_load_n(&used_[tier][TvxListKind::Frequently], __ATOMIC_RELAXED);
    return std::max<int64_t>(budget - used, 0) * vxCacheUnitSize;
  };
  vxos::TMemoryStatus status;
  if (!vxos::GlobalMemoryStatus(status)) return 0;
  const int64_t u2 = spare(TvxTier::Mapped);
  const int64_t u1 = kAwe ? spare(TvxTier::Allocated) : 0;
  const int64_t virt = std::max<int64_t>(static_cast<int64_t>(status.AvailVirtual) - u2 - (int64_t{256} << 20), 0);
  const int64_t phys =
      std::max<int64_t>(static_cast<int64_t>(status.AvailPhys) - u1 - u2 - (int64_t{32} << 20), 0);
  return std::min(virt, phys);
}

// ==== statistics ============================================================================

namespace {

const char* Word() { return kAwe ? " Mapped " : " "; }

// One three-part line of a tier's units (recently + frequently).
std::string Triple(const TvxPerListKind<int32_t>& units) {
  const int64_t r = int64_t{units[TvxListKind::Recently]} * 4, f = int64_t{units[TvxListKind::Frequently]} * 4;
  return vxFormatThousands(r + f) + " ( " + vxFormatThousands(r) + " / " + vxFormatThousands(f) + " ) kbyte";
}

}  // namespace

void TvxBufferManager::GetStatsCaptions(vxos::TStringList& list) {
  const std::string w = Word();
  if (kAwe) {
    list.Add("Block Cache Allocated Available(Recently / Frequently)");
    list.Add("Block Cache Allocated Used (Recently / Frequently)");
    list.Add("Block Cache Allocated Tracked (Recently / Frequently)");
  }
  list.Add("Block Cache" + w + "Available (Recently / Frequently)");
  list.Add("Block Cache" + w + "Used (Recently / Frequently)");
  list.Add("Block Cache" + w + "Tracked (Recently / Frequently)");
  list.Add("Block Cache Miss Recently Used");
  list.Add("Block Cache Miss Frequently Used");
  if (kAwe) {
    list.Add("Block Cache Hit Allocated Recently Used");
    list.Add("Block Cache Hit Allocated Frequently Used");
  }
  list.Add("Block Cache Hit" + w + "Recently Used");
  list.Add("Block Cache Hit" + w + "Frequently Used");
  list.Add("Block Cache Eviction" + w + "Recently Used");
  list.Add("Block Cache Eviction" + w + "Frequently Used");
  if (kAwe) {
    list.Add("Block Cache Eviction Allocated Recently Used");
    list.Add("Block Cache Eviction Allocated Frequently Used");
  }
  list.Add("Transaction Commit");
  list.Add("Transaction Commit Nested");
  list.Add("Transaction Rollback");
  list.Add("Transaction Rollback Nested");
  list.Add("Blocks Read");
  list.Add("Blocks Written");
  list.Add("Temporary Storage in use");
}

void TvxBufferManager::GetStatsValues(vxos::TStringList& list) {
  TLock g(padlock_);
  bmFoldAllHits();  // H5
  auto n = [](uint64_t v) { return vxFormatThousands(static_cast<int64_t>(v)); };
  if (kAwe) {
    list.Add(Triple(available_[TvxTier::Allocated]));
    list.Add(Triple(used_[TvxTier::Allocated]));
    list.Add(Triple(tracked_[TvxTier::Allocated]));
  }
  list.Add(Triple(available_[TvxTier::Mapped]));
  list.Add(Triple(used_[TvxTier::Mapped]));
  list.Add(Triple(tracked_[TvxTier::Mapped]));
  list.Add(n(misses_[TvxListKind::Recently]));
  list.Add(n(misses_[TvxListKind::Frequently]));
  if (kAwe) {
    list.Add(n(hits_[TvxTier::Allocated][TvxListKind::Recently]));
    list.Add(n(hits_[TvxTier::Allocated][TvxListKind::Frequently]));
  }
  list.Add(n(hits_[TvxTier::Mapped][TvxListKind::Recently]));
  list.Add(n(hits_[TvxTier::Mapped][TvxListKind::Frequently]));
  list.Add(n(evictions_[TvxTier::Mapped][TvxListKind::Recently]));
  list.Add(n(evictions_[TvxTier::Mapped][TvxListKind::Frequently]));
  if (kAwe) {
    list.Add(n(evictions_[TvxTier::Allocated][TvxListKind::Recently]));
    list.Add(n(evictions_[TvxTier::Allocated][TvxListKind::Frequently]));
  }
  list.Add(n(commits_));
  list.Add(n(nestedCommits_));
  list.Add(n(rollbacks_));
  list.Add(n(nestedRollbacks_));
  list.Add(n(blocksRead_.load()));
  list.Add(n(blocksWritten_.load()));
  list.Add(n(static_cast<uint64_t>(tempStorage_ ? tempStorage_->GetUsed() / 1024 : 0)) + " kbyte");
}

void TvxBufferManager::GetStatsEmpty(vxos::TStringList& list) {
  const int triples = kAwe ? 6 : 3;
  const int counters = kAwe ? 16 : 12;
  for (int i = 0; i < triples; ++i) list.Add("0 ( 0 / 0 ) kbyte");
  for (int i = 0; i < counters; ++i) list.Add("0");
  list.Add("0 kbyte");
}
