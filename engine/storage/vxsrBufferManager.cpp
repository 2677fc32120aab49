// Files (base), block versions, snapshots, lookup trees and the header
// access factory registry. Memory tiers and eviction: vxsrBufferManagerTiers.cpp.
#include "vxsrBufferManager.h"

#include <sched.h>
#include <strings.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <map>
#include <new>
#include <utility>

#include "vxllBytes.h"
#include "vxllFormat.h"
#include "vxllGrowth.h"
#include "vxllMemory.h"
#include "vxllScratch.h"
#include "vxllMemoryManager.h"
#include "vxllStartup.h"
#include "vxosFile.h"
#include "vxosFileTime.h"
#include "vxosProcessBarrier.h"
#include "vxsdDataDictionary.h"
#include "vxsrFileImplWin32.h"
#include "vxsrTemporaryStorageBase.h"
#include "vxsrTimeoutHandling.h"

TvxCreateFileEncryptionProc vxCreateFileEncryptionHook = nullptr;
TvxCreateTempStorageProc TvxBufferManager::DefaultTempStorageClass = nullptr;
bool vxHoldEarlyImagesInFile = true;

namespace {

using vxll::GetU32;
using vxll::GetU64;
using vxll::PutU64;

// ---- header access factory registry ----
struct TvxFactoryRegistry {
  std::map<std::string, TvxHeaderAccessFactoryClass> bySignature;  // key in upper case
};
TvxFactoryRegistry* g_factories = nullptr;
std::mutex g_factoriesLock;

std::string SignatureKey(std::string_view s) {
  std::string k(s);
  for (char& c : k) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return k;
}

// ---- hit sections (H4) ----
// One slot per thread that has looked up a block without the padlock: odd
// while the thread is inside a hit section. The slots are process-wide (a
// thread may use several buffer managers); a thread that finds none free
// always takes the padlocked path.
struct alignas(64) THitSlot {
  std::atomic<uint64_t> State{0};
  std::atomic<bool> Taken{false};
};
constexpr int kHitSlots = 256;
THitSlot g_hitSlots[kHitSlots];
std::atomic<int> g_hitSlotsUsed{0};  // slots ever handed out (the drain scans these)
// The process is registered for expedited memory barriers: a hit section
// then needs only a compiler barrier after entering, the drain issues the
// barrier on every thread. Without it each section entry and each drain is
// a locked instruction (a full fence).
bool g_hitMembarrier = false;

__attribute__((tls_model("initial-exec"))) thread_local THitSlot* t_hitSlot = nullptr;
__attribute__((tls_model("initial-exec"))) thread_local bool t_hitNoSlot = false;

// Gives the thread's slot back when the thread ends.
struct THitSlotLease {
  THitSlot* Slot = nullptr;
  ~THitSlotLease() {
    t_hitSlot = nullptr;
    t_hitNoSlot = true;  // thread-local destructors that run later take the padlock
    if (Slot) Slot->Taken.store(false, std::memory_order_release);
  }
};
thread_local THitSlotLease t_hitLease;

THitSlot* AcquireHitSlot() noexcept {
  if (t_hitNoSlot) return nullptr;
  for (int i = 0; i < kHitSlots; ++i) {
    bool expected = false;
    if (g_hitSlots[i].Taken.load(std::memory_order_relaxed) ||
        !g_hitSlots[i].Taken.compare_exchange_strong(expected, true, std::memory_order_acq_rel))
      continue;
    int used = g_hitSlotsUsed.load(std::memory_order_relaxed);
    while (used < i + 1 && !g_hitSlotsUsed.compare_exchange_weak(used, i + 1, std::memory_order_acq_rel)) {
    }
    t_hitLease.Slot = &g_hitSlots[i];
    t_hitSlot = &g_hitSlots[i];
    return t_hitSlot;
  }
  t_hitNoSlot = true;
  return nullptr;
}

// Waits until every hit section open now has ended (H4): a memory barrier
// on every thread of the process (or a full fence, matched by the fence of
// each section entry), then a wait for the odd slots to move on.
std::atomic<uint64_t> g_hitFence{0};  // a full fence by a locked instruction

void SynchronizeHitSections() noexcept {
  if (g_hitMembarrier)
    vxos::ProcessBarrier();
  else
    g_hitFence.fetch_add(1, std::memory_order_seq_cst);
  const int used = g_hitSlotsUsed.load(std::memory_order_acquire);
  for (int i = 0; i < used; ++i) {
    const uint64_t state = g_hitSlots[i].State.load(std::memory_order_acquire);
    if (!(state & 1)) continue;
    for (int spins = 0; g_hitSlots[i].State.load(std::memory_order_acquire) == state; ++spins)
      if (spins > 100) sched_yield();
  }
}


}  // namespace

// ==== lookup tree =========================================================================

struct TvxLookupNode {
  void* entry[256];
  int32_t count;
  TvxLookupNode* parent;  // null under the file's root array
  uint8_t slot;           // index in the parent (or the root array)
  TvxLookupNode* prevInFile;
  TvxLookupNode* nextInFile;
};

namespace {

TvxLookupNode* NewNode(TvxBaseFile* file, TvxLookupNode*& chain, TvxLookupNode* parent, uint8_t slot) {
  auto* n = static_cast<TvxLookupNode*>(vxAllocMem(sizeof(TvxLookupNode)));
  if (TvxBufferManager* bm = file->GetBufferManager()) bm->bmAddBookkeeping(static_cast<int64_t>(vxMemSize(n)));
  n->parent = parent;
  n->slot = slot;
  n->nextInFile = chain;
  if (chain) chain->prevInFile = n;
  chain = n;
  return n;
}

void FreeNode(TvxBaseFile* file, TvxLookupNode*& chain, TvxLookupNode* n) {
  if (TvxBufferManager* bm = file->GetBufferManager()) bm->bmAddBookkeeping(-static_cast<int64_t>(vxMemSize(n)));
  if (n->prevInFile)
    n->prevInFile->nextInFile = n->nextInFile;
  else
    chain = n->nextInFile;
  if (n->nextInFile) n->nextInFile->prevInFile = n->prevInFile;
  vxFreeMem(n);
}

}  // namespace

// ==== release handles and release lists ====================================================

namespace {
struct TvxReleaseEntry {
  uint8_t* image;
  TvxReleaseHandle release;
};
}  // namespace

TvxReleaseList::~TvxReleaseList() { ReleaseAll(); }

void TvxReleaseList::Add(uint8_t* image, TvxReleaseHandle& release) {
  auto* e = new (vxGetMem(sizeof(TvxReleaseEntry))) TvxReleaseEntry{image, {}};
  try {
    TvxList::Add(e);
  } catch (...) {
    e->~TvxReleaseEntry();
    vxFreeMem(e);
    throw;
  }
  e->release = std::move(release);
}

void TvxReleaseList::ReleaseAll() noexcept {
  for (int32_t i = 0; i < Count(); ++i) {
    auto* e = static_cast<TvxReleaseEntry*>(GetItem(i));
    e->~TvxReleaseEntry();  // releases
    vxFreeMem(e);
  }
  Clear();
}

// ==== kept blocks ==========================================================================

void TvxKeptBlock::kbForgetHeld() noexcept {
  TvxPadlockGuard g(owner_->keptLock_);
  auto& kept = owner_->kept_;
  for (size_t i = 0; i < kept.size(); ++i)
    if (kept[i] == this) {
      kept[i] = kept.back();
      kept.pop_back();
      break;
    }
  held_.Release();  // K2
  owner_ = nullptr;
  image_ = nullptr;
  block_ = 0;
}

const uint8_t* TvxKeptBlock::Image(const TvxKeptBlockOwner* owner, uint32_t block) const noexcept {
  if (owner_ != owner || block_ != block) return nullptr;
  return TvxBufferManager::bmHeldHitImage(held_, image_);  // K1
}

void TvxKeptBlock::Keep(TvxKeptBlockOwner* owner, uint32_t block, const uint8_t* image, TvxReleaseHandle& held) {
  if (!held.Hit) {  // K1: only hit pins are kept
    Forget();
    return;
  }
  if (owner_ != owner) {
    Forget();
    TvxPadlockGuard g(owner->keptLock_);
    vxReserveOneMore(owner->kept_);
    owner->kept_.push_back(this);  // K2: registered before the pin is kept
    owner_ = owner;
  }
  held_ = std::move(held);
  block_ = block;
  image_ = image;
}

TvxKeptBlockOwner::~TvxKeptBlockOwner() {
  TvxPadlockGuard g(keptLock_);
  for (TvxKeptBlock* k : kept_) {  // K2
    k->held_.Release();
    k->owner_ = nullptr;
    k->image_ = nullptr;
    k->block_ = 0;
  }
  kept_.clear();
}

// ==== header access factories =============================================================

TvxBaseFileHeaderAccessFactory::TvxBaseFileHeaderAccessFactory(std::string_view, TvxBaseFile* file, uint8_t*)
    : file_(file) {}

void TvxBaseFileHeaderAccessFactory::CheckBlockHeader(const uint8_t* image, uint32_t block, int32_t owner) const {
  const uint32_t stored = GetU32(image + 4);
  if (stored == block || (owner == 0 && stored == 0)) return;
  throw EvxFileHeaderAccessException::CreateCodeFmt(vxec::CorruptBlock,
                                                    "Block %u is identified as block %u in the block header in file \"%s\"",
                                                    block, stored, file_->GetFileName().c_str());
}

void TvxBaseFileHeaderAccessFactory::CheckBlockNumber(const uint8_t* image, uint32_t block) const {
  const uint32_t stored = GetU32(image + 4);
  if (stored == block) return;
  throw EvxFileHeaderAccessException::CreateCodeFmt(vxec::CorruptBlock,
                                                    "Block %u is identified as block %u in the block header in file \"%s\"",
                                                    block, stored, file_->GetFileName().c_str());
}

void vxRegisterHeaderAccessFactory(const TvxHeaderAccessFactoryClass& cls, std::string_view signature) {
  std::lock_guard<std::mutex> g(g_factoriesLock);
  if (!g_factories) g_factories = new TvxFactoryRegistry();
  std::string key = SignatureKey(signature);
  if (g_factories->bySignature.count(key))
    throw EvxFileHeaderAccessException::CreateMsg("String list does not allow duplicates");
  g_factories->bySignature[key] = cls;
}

void vxRegisterHeaderAccessFactory(TvxCreateHeaderAccessFactoryProc create, std::string_view signature) {
  TvxHeaderAccessFactoryClass cls;
  cls.Create = create;
  vxRegisterHeaderAccessFactory(cls, signature);
}

void vxUnregisterHeaderAccessFactory(TvxCreateHeaderAccessFactoryProc create) {
  std::lock_guard<std::mutex> g(g_factoriesLock);
  if (!g_factories) return;
  for (auto it = g_factories->bySignature.begin(); it != g_factories->bySignature.end();)
    it = it->second.Create == create ? g_factories->bySignature.erase(it) : std::next(it);
  if (g_factories->bySignature.empty()) {
    delete g_factories;
    g_factories = nullptr;
  }
}

namespace {
// The registered class of `signature`: 15414 without any registration, false when unknown.
bool FindFactoryClass(std::string_view signature, TvxHeaderAccessFactoryClass& cls) {
  std::lock_guard<std::mutex> g(g_factoriesLock);
  if (!g_factories) throw EvxFileHeaderAccessException::CreateCode(vxec::NoHeaderAccessFactories);
  auto it = g_factories->bySignature.find(SignatureKey(signature));
  if (it == g_factories->bySignature.end()) return false;
  cls = it->second;
  return true;
}
}  // namespace

TvxBaseFileHeaderAccessFactory* vxCreateHeaderAccessFactory(std::string_view newSignature, uint8_t* header,
                                                            TvxBaseFile* file) {
  std::string sig = newSignature.empty() ? std::string(reinterpret_cast<const char*>(header), 4) : std::string(newSignature);
  TvxHeaderAccessFactoryClass cls;
  if (!FindFactoryClass(sig, cls))
    throw EvxFileHeaderAccessException::CreateCodeFmt(
        vxec::NotAnOrvaneFile, "\"%s\" is not a OrvaneDB formatted file, or its file header is corrupt",
        file->GetFileName().c_str());
  return cls.Create(newSignature, file, header);
}

void vxCheckHeaderSignature(const TvxDataDictionary* dictionary, bool creating) {
  TvxHeaderAccessFactoryClass cls;
  if (!FindFactoryClass(dictionary->GetHeaderSignature(), cls))
    throw EvxFileHeaderAccessException::CreateCode(vxec::HeaderAccessNotSupported);
  if (cls.CheckUse) cls.CheckUse(dictionary, creating);
}

int32_t vxGetBlockTrailerSize(std::string_view signature) {
  TvxHeaderAccessFactoryClass cls;
  if (!FindFactoryClass(signature, cls))
    throw EvxFileHeaderAccessException::CreateCode(vxec::HeaderAccessNotSupported);
  return cls.GetTrailerSize ? cls.GetTrailerSize() : 0;
}

// ==== TvxBaseFile ===========================================================================

TvxBaseFile::TvxBaseFile() = default;

TvxBaseFile::~TvxBaseFile() {
  if (bufferManager_) {
    TvxPadlock& lock = bufferManager_->GetPadlock();
    lock.Lock();
    // An owner that forgot bmRemoveFile must not leave blocks pointing here.
    if (firstBlock_ || block0_ || writer_ || lookupNodes_) bufferManager_->bmRemoveFile(this);
    while (firstSnapshotLink_) delete firstSnapshotLink_;
    lock.Unlock();
  }
  while (lookupNodes_) FreeNode(this, lookupNodes_, lookupNodes_);
}

void TvxBaseFile::bfRaise(int32_t code, const std::string& message) const {
  if (message.empty()) throw EvxBaseFileException::CreateCode(code);
  throw EvxBaseFileException::CreateCodeMsg(code, message);
}

std::string TvxBaseFile::ExpandFileName(const std::string& name) {
  std::string n = name;
  while (!n.empty() && std::isspace(static_cast<unsigned char>(n.back()))) n.pop_back();
  size_t start = 0;
  while (start < n.size() && std::isspace(static_cast<unsigned char>(n[start]))) ++start;
  n.erase(0, start);
  if (!n.empty() && n[0] == '/') return n;
  std::string folder = folderPath_.empty() ? std::string(".") : folderPath_;
  std::string absolute = vxos::CanonicalFolder(folder);
  if (absolute.empty()) absolute = vxos::FullPathName(folder);
  if (absolute.empty() || absolute.back() != '/') absolute += '/';
  folderPath_ = absolute;
  return absolute + n;
}

void TvxBaseFile::SetBlockSizeCode(uint8_t code) {
  if (code > vxMaxBlockSizeCode)
    throw EvxFileHeaderAccessException::CreateCodeFmt(vxec::CorruptHeader, "Block size code %u in file \"%s\"",
                                                      static_cast<unsigned>(code), fileName_.c_str());
  blockSizeCode_ = code;
}

void TvxBaseFile::SetReplicationIdentity(int32_t id, const std::string& table, const std::string& extension) {
  replicationId_ = id;
  replicationTable_ = table;
  replicationExtension_ = extension;
}

void TvxBaseFile::SetFileLength(int64_t) { throw EvxBaseFileException::CreateCode(vxec::CapabilityNotSupported); }

void TvxBaseFile::bfWriteEarly(uint32_t, const uint8_t* const*, int32_t) {
  throw EvxBaseFileException::CreateCode(vxec::CapabilityNotSupported);
}

uint32_t TvxBaseFile::bfReadRun(uint32_t first, uint32_t, uint8_t* const* images) {
  ReadBlockAt(GetBlockSize(), images[0], vxBlockOffset(first, blockSizeCode_));
  if (bufferManager_) bufferManager_->bmCountBlockRead();
  return 1;
}

int64_t TvxBaseFile::bfLengthAndWriteTime(int64_t& time, int32_t& timeError) {
  const int64_t length = GetFileLength();
  timeError = vxos::GetLastWriteTime(GetFileName(), time);
  return length;
}

uint32_t TvxBaseFile::GetBlockCount() { return static_cast<uint32_t>(GetFileLength() >> GetBlockShift()); }

int32_t TvxBaseFile::ForEachBlock(TvxForEachBlockProc callback, void* context, void* argument) {
  const uint32_t count = GetBlockCount();
  const int32_t size = GetBlockSize();
  TvxScratch<> scratch(static_cast<size_t>(size));
  int32_t result = 0;
  for (uint32_t b = 0; b < count; ++b) {
    vxCheckTimeout();
    const uint8_t* buffer = scratch.Data();
    try {
      ReadBlockAt(size, scratch.Data(), vxBlockOffset(b, blockSizeCode_));
    } catch (EvxBaseException&) {
      buffer = nullptr;
    }
    if (!callback) continue;
    result = callback(context, argument, b, buffer);
    if (result == 1) break;
  }
  return result;
}

void TvxBaseFile::bfSetRecoveryJournal(const std::string& journal) {
  if (bufferManager_) VX_ASSERT_HELD(bufferManager_->padlock_);  // 1
  recoveryJournal_ = journal;
  unusable_.store(!journal.empty(), std::memory_order_seq_cst);
  if (journal.empty() || !bufferManager_) return;
  // H1, H2: a block published while the file was usable is withdrawn; a hit
  // that pinned it meanwhile reads the flag above after its pin and gives
  // the pin back.
  for (TvxReadOnlyBlock* b = firstBlock_; b; b = b->nextInFile_) bufferManager_->bmWithdrawHit(b);
}

void TvxBaseFile::bfCheckUsable() const {
  if (recoveryJournal_.empty()) return;
  if (recoveryJournal_ == fileName_)  // C5c: no journal, the undo failed
    throw EvxBufferManagerException::CreateCodeFmt(
        vxec::WriteFailure,
        "Table file \"%s\" cannot be used: a failed commit could not be undone on disk; open the database again",
        fileName_.c_str());
  throw EvxBufferManagerException::CreateCodeFmt(
      vxec::WriteFailure,
      "Table file \"%s\" cannot be used: a failed commit left journal \"%s\", which recovery must apply when the "
      "database is opened again",
      fileName_.c_str(), recoveryJournal_.c_str());
}

TvxBaseTempStorage* TvxBaseFile::bfGetTempStorage() const {
  return bufferManager_ ? bufferManager_->GetTempStorage() : nullptr;
}

TvxFileSnapShotLink* TvxBaseFile::GetSnapshotLink(int32_t snapshotId) const {
  if (snapshotId < 0 || static_cast<size_t>(snapshotId) >= snapshotLinksById_.size()) return nullptr;
  return snapshotLinksById_[static_cast<size_t>(snapshotId)];
}

void TvxBaseFile::bfReadHeader(const TvxPassPhrases& phrases) {
  headerFactory_.reset();
  TvxScratch<> scratch(vxMaxBlockSize);
  try {
    ReadAtExact(4096, scratch.Data(), 0);
    std::memcpy(headerSignature_, scratch.Data(), 4);
    headerFactory_.reset(vxCreateHeaderAccessFactory({}, scratch.Data(), this));
    if (blockSizeCode_ != 0) ReadAtExact(GetBlockSize(), scratch.Data(), 0);
    if (creatorVersion_ > vxEngineVersion)
      throw EvxFileHeaderAccessException::CreateCodeFmt(
          vxec::TableTooNew,
          "Table \"%s\" was created with version %5.4f of OrvaneDB, which is newer than this server's version (%5.4f).",
          fileName_.c_str(), creatorVersion_ / 10000.0, vxEngineVersion / 10000.0);
    const int64_t maxBlocks = GetMaxFileSize() >> GetBlockShift();
    maxBlockCount_ = static_cast<uint32_t>(std::min<int64_t>(maxBlocks, 4294967295LL));
    encryption_.reset();
    if (!encryptionEngineName_.empty()) {
      if (!vxCreateFileEncryptionHook)
        throw EvxFileHeaderAccessException::CreateCodeFmt(vxec::UnknownSubEngine, "Unknown encryption engine: \"%s\"",
                                                          encryptionEngineName_.c_str());
      encryption_.reset(vxCreateFileEncryptionHook(encryptionEngineName_, phrases, encryptionKind_, false,
                                                   headerFactory_->GetKeyCheckData(scratch.Data())));
    }
    if (block0_) {
      // Block 0 (being created by the buffer manager) takes the header image.
      auto* cache = new TvxCacheBlock(blockSizeCode_, bfGetTempStorage());
      std::memcpy(cache->Image(), scratch.Data(), static_cast<size_t>(GetBlockSize()));
      block0_->cache_ = cache;
      block0_->sizeCode_ = blockSizeCode_;
      block0_->version_ = GetU64(scratch.Data() + 8);
      committedUsedBlocks_ = headerFactory_->GetUsedBlocks(scratch.Data());
      block0_->boTouch(true);
    }
  } catch (...) {
    headerFactory_.reset();
    throw;
  }
}

void TvxBaseFile::bfCreateHeader(TvxBaseTransaction* transaction, const TvxPassPhrases& phrases,
                                 std::string_view signature) {
  TvxReleaseHandle release;
  uint8_t* image = bufferManager_->bmGetNewBlock(this, transaction, 0, release);
  try {
    headerFactory_.reset(vxCreateHeaderAccessFactory(signature, image, this));
    std::memset(headerSignature_, 0, 4);
    std::memcpy(headerSignature_, signature.data(), std::min<size_t>(signature.size(), 4));
    if (!encryptionEngineName_.empty()) {
      if (!vxCreateFileEncryptionHook)
        throw EvxFileHeaderAccessException::CreateCodeFmt(vxec::UnknownSubEngine, "Unknown encryption engine: \"%s\"",
                                                          encryptionEngineName_.c_str());
      encryption_.reset(vxCreateFileEncryptionHook(encryptionEngineName_, phrases, encryptionKind_, true,
                                                   headerFactory_->GetKeyCheckData(image)));
    }
  } catch (...) {
    release.Release();
    throw;
  }
  release.Release();
}

// ==== block versions ======================================================================

TvxBlockObject::TvxBlockObject(TvxBufferManager* bm) : bm_(bm) {}

TvxBlockObject::~TvxBlockObject() {
  bm_->bmForget(this);
  bm_->bookkeeping_ -= charged_;
  delete cache_;
}

namespace {
// Bytes a cache block object and the allocation overhead of a 4 KB image
// take from the allocator (measured once).
int32_t CacheBlockCharge() {
  static const int32_t charge = [] {
    void* object = vxGetMem(sizeof(TvxCacheBlock));
    void* image = vxGetMem(vxCacheUnitSize);
    const auto bytes = static_cast<int32_t>(vxMemSize(object) + vxMemSize(image) - vxCacheUnitSize);
    vxFreeMem(image);
    vxFreeMem(object);
    return bytes;
  }();
  return charge;
}
}  // namespace

void TvxBlockObject::boChargeBookkeeping() {
  charged_ = static_cast<int32_t>(vxMemSize(this)) + CacheBlockCharge();
  bm_->bookkeeping_ += charged_;
}

TvxReadOnlyBlock::TvxReadOnlyBlock(TvxBufferManager* bm, TvxBaseFile* file, uint32_t block)
    : TvxBlockObject(bm), file_(file), block_(block) {
  committed_ = true;
  sizeCode_ = file->GetBlockSizeCode();
  boChargeBookkeeping();
}

TvxReadOnlyBlock::~TvxReadOnlyBlock() {
  while (newest_) {
    TvxModifiedBlock* m = newest_;
    newest_ = m->outer_;
    delete m;
  }
  while (firstSnapshotLink_) delete firstSnapshotLink_;
  while (firstSnapshot_) delete firstSnapshot_;
}

void TvxReadOnlyBlock::Validate() {
  if (cache_ && file_->GetHeaderAccessFactory())
    file_->GetHeaderAccessFactory()->CheckBlockHeader(boResident(), block_, 0);
}

void TvxReadOnlyBlock::Load() {
  if (empty_ || cache_) return;
  cache_ = new TvxCacheBlock(file_->GetBlockSizeCode(), file_->bfGetTempStorage());
  sizeCode_ = cache_->GetSizeCode();
  boTouch(true);  // a miss
  try {
    file_->ReadBlock(this);
  } catch (...) {
    boSetCacheBlock(nullptr);  // a failed load leaves the block without image
    throw;
  }
  version_ = GetU64(cache_->Image() + 8);
}

TvxModifiedBlock::TvxModifiedBlock(TvxBufferManager* bm, TvxReadOnlyBlock* block, TvxBaseTransactionLevel* level)
    : TvxBlockObject(bm), block_(block), level_(level) {
  sizeCode_ = block->GetFile()->GetBlockSizeCode();
  boChargeBookkeeping();
  olderInLevel_ = level->lastChanged_;
  if (level->lastChanged_)
    level->lastChanged_->newerInLevel_ = this;
  else
    level->firstChanged_ = this;
  level->lastChanged_ = this;
  ++level->changedCount_;
}

TvxModifiedBlock::~TvxModifiedBlock() {
  if (olderInLevel_)
    olderInLevel_->newerInLevel_ = newerInLevel_;
  else
    level_->firstChanged_ = newerInLevel_;
  if (newerInLevel_)
    newerInLevel_->olderInLevel_ = olderInLevel_;
  else
    level_->lastChanged_ = olderInLevel_;
  --level_->changedCount_;
}

TvxBlockSnapShot::TvxBlockSnapShot(TvxBufferManager* bm, TvxReadOnlyBlock* block) : TvxBlockObject(bm), block_(block) {
  sizeCode_ = block->GetFile()->GetBlockSizeCode();
  boChargeBookkeeping();
  olderInBlock_ = block->lastSnapshot_;
  if (block->lastSnapshot_)
    block->lastSnapshot_->newerInBlock_ = this;
  else
    block->robHold(false, true), block->firstSnapshot_ = this;  // P1a
  block->lastSnapshot_ = this;
  if (std::atomic<int32_t>* kept = block->GetFile()->keptSnapshots_) kept->fetch_add(1);
}

TvxBlockSnapShot::~TvxBlockSnapShot() {
  if (olderInBlock_)
    olderInBlock_->newerInBlock_ = newerInBlock_;
  else
    block_->robHold(true, newerInBlock_ != nullptr), block_->firstSnapshot_ = newerInBlock_;  // P1a
  if (newerInBlock_)
    newerInBlock_->olderInBlock_ = olderInBlock_;
  else
    block_->lastSnapshot_ = olderInBlock_;
  if (std::atomic<int32_t>* kept = block_->GetFile()->keptSnapshots_) kept->fetch_sub(1);
}

TvxBlockSnapShotLink::TvxBlockSnapShotLink(TvxBlockSnapShot* snapshot, TvxBaseTransaction* transaction)
    : snapshot_(snapshot), block_(snapshot->block_), transaction_(transaction) {
  ++snapshot->refs_;
  const auto id = static_cast<size_t>(transaction->snapshotId_);
  if (block_->snapshotLinksById_.size() <= id) block_->snapshotLinksById_.resize(id + 1, nullptr);
  block_->snapshotLinksById_[id] = this;
  prevInBlock_ = block_->lastSnapshotLink_;
  if (block_->lastSnapshotLink_)
    block_->lastSnapshotLink_->nextInBlock_ = this;
  else
    block_->robHold(false, true), block_->firstSnapshotLink_ = this;  // P1a
  block_->lastSnapshotLink_ = this;
  prevInTransaction_ = transaction->lastBlockLink_;
  if (transaction->lastBlockLink_)
    transaction->lastBlockLink_->nextInTransaction_ = this;
  else
    transaction->firstBlockLink_ = this;
  transaction->lastBlockLink_ = this;
}

TvxBlockSnapShotLink::~TvxBlockSnapShotLink() {
  if (prevInBlock_)
    prevInBlock_->nextInBlock_ = nextInBlock_;
  else
    block_->robHold(true, nextInBlock_ != nullptr), block_->firstSnapshotLink_ = nextInBlock_;  // P1a
  if (nextInBlock_)
    nextInBlock_->prevInBlock_ = prevInBlock_;
  else
    block_->lastSnapshotLink_ = prevInBlock_;
  const auto id = static_cast<size_t>(transaction_->snapshotId_);
  if (id < block_->snapshotLinksById_.size() && block_->snapshotLinksById_[id] == this)
    block_->snapshotLinksById_[id] = nullptr;
  if (prevInTransaction_)
    prevInTransaction_->nextInTransaction_ = nextInTransaction_;
  else
    transaction_->firstBlockLink_ = nextInTransaction_;
  if (nextInTransaction_)
    nextInTransaction_->prevInTransaction_ = prevInTransaction_;
  else
    transaction_->lastBlockLink_ = prevInTransaction_;
  if (--snapshot_->refs_ == 0) delete snapshot_;
}

TvxFileSnapShotLink::TvxFileSnapShotLink(TvxBaseFile* file, TvxBaseTransaction* transaction)
    : file_(file), transaction_(transaction) {
  counter_ = ++file->snapshotCounter_;
  usedBlocks_ = file->committedUsedBlocks_;
  const auto id = static_cast<size_t>(transaction->snapshotId_);
  if (file->snapshotIds_.size() < id / 8 + 1) file->snapshotIds_.resize(id / 8 + 1, 0);
  file->snapshotIds_[id / 8] |= static_cast<uint8_t>(1u << (id % 8));
  if (file->snapshotLinksById_.size() <= id) file->snapshotLinksById_.resize(id + 1, nullptr);
  file->snapshotLinksById_[id] = this;
  prevInFile_ = file->lastSnapshotLink_;
  if (file->lastSnapshotLink_)
    file->lastSnapshotLink_->nextInFile_ = this;
  else
    file->firstSnapshotLink_ = this;
  file->lastSnapshotLink_ = this;
  prevInTransaction_ = transaction->lastFileLink_;
  if (transaction->lastFileLink_)
    transaction->lastFileLink_->nextInTransaction_ = this;
  else
    transaction->firstFileLink_ = this;
  transaction->lastFileLink_ = this;
}

TvxFileSnapShotLink::~TvxFileSnapShotLink() {
  if (prevInFile_)
    prevInFile_->nextInFile_ = nextInFile_;
  else
    file_->firstSnapshotLink_ = nextInFile_;
  if (nextInFile_)
    nextInFile_->prevInFile_ = prevInFile_;
  else
    file_->lastSnapshotLink_ = prevInFile_;
  if (prevInTransaction_)
    prevInTransaction_->nextInTransaction_ = nextInTransaction_;
  else
    transaction_->firstFileLink_ = nextInTransaction_;
  if (nextInTransaction_)
    nextInTransaction_->prevInTransaction_ = prevInTransaction_;
  else
    transaction_->lastFileLink_ = prevInTransaction_;
  const auto id = static_cast<size_t>(transaction_->snapshotId_);
  if (id / 8 < file_->snapshotIds_.size()) file_->snapshotIds_[id / 8] &= static_cast<uint8_t>(~(1u << (id % 8)));
  if (id < file_->snapshotLinksById_.size() && file_->snapshotLinksById_[id] == this)
    file_->snapshotLinksById_[id] = nullptr;
  ++file_->snapshotCounter_;
}

// ==== transactions (the part the block cache keeps) ==========================================

TvxBaseTransactionLevel::TvxBaseTransactionLevel(TvxBaseTransaction* transaction) { tlEnter(transaction); }

void TvxBaseTransactionLevel::tlEnter(TvxBaseTransaction* transaction) {
  outer_ = transaction->current_;
  levelNo_ = outer_ ? outer_->levelNo_ + 1 : 0;
  transaction_ = transaction;
  firstChanged_ = lastChanged_ = nullptr;
  changedCount_ = 0;
  lockCount_ = 0;
  state_ = 0;
  nesting_ = 0;
  transaction->current_ = this;
  keptFrom_ = transaction->kept_.size();
  keptBytesFrom_ = transaction->keptBytes_.size();
  keptChecksFrom_ = transaction->keptChecks_.size();
  checkKept_ = VX_INVARIANTS_CHECKED && transaction->levelsMade_++ % 8 == 1;
}

TvxBaseTransactionLevel::~TvxBaseTransactionLevel() {
  if (transaction_->current_ == this) transaction_->current_ = outer_;
}

TvxBaseTransaction::TvxBaseTransaction(TvxBufferManager* bm, bool snapshot, void* session) : bm_(bm), session_(session) {
  if (snapshot) {
    bm->bmAddSnapshot(this);
    state_ |= StateSnapshot;
  }
  TvxBaseTransaction::StartLevel();
  sequence_ = bm->bmNextSequence();
}

TvxBaseTransaction::~TvxBaseTransaction() {
  TvxPadlock& lock = bm_->GetPadlock();
  lock.Lock();
  bm_->bmDropWriterKept(this);  // 17
  std::vector<IvxTransactionWork*> work;
  work.swap(work_);
  nestedWorkers_.clear();
  for (IvxTransactionWork* w : work) w->TransactionGone(this);
  // Whatever the owner left uncommitted goes (no block may keep a dead writer).
  while (TvxReadOnlyBlock* b = firstWritten_) {
    while (b->newest_ && !bm_->bmRollbackBlock(b)) {
    }
  }
  while (firstFile_) bm_->bmFileLeave(firstFile_);
  while (firstBlockLink_) delete firstBlockLink_;
  while (firstFileLink_) delete firstFileLink_;
  if (IsSnapshot()) bm_->bmRemoveSnapshot(this);
  lock.Unlock();
  journal_.reset();
  while (current_) delete current_;
  delete spareLevel_;
}

// ==== TvxBufferManager: blocks ============================================================

const uint8_t* TvxBufferManager::ZeroBlock() { return static_cast<const uint8_t*>(vxZeroPage()); }

TvxBufferManager::TvxBufferManager(const std::string& tempStorePath)
    : tempStorePath_(tempStorePath), tempStorage_(new TvxNullTempStorage()) {
  bmSetMaxRAM(10);
  bmSetTempStoreSize(0);
}

TvxBufferManager::~TvxBufferManager() {
  bmDropParkedFiles({});  // P3
  padlock_.Lock();
  bmFreeUnpinnedFiles(true);  // 225: a pin outliving its manager is its owner's fault
  while (TvxReadOnlyBlock* b = firstBlock_) bmRemoveFile(b->file_);
  bmFreeSpares();
  bmDrainLimbo();
  padlock_.Unlock();
}

namespace {
using TLock = TvxPadlockGuard;
}  // namespace

namespace {
// Entries of the lookup tree are stored atomically: hits read them without
// the padlock (H4).
template <class T>
void StoreEntry(T*& slot, T* value) {
  __atomic_store_n(&slot, value, __ATOMIC_RELEASE);
}
template <class T>
T* LoadEntry(T* const& slot) {
  return __atomic_load_n(&slot, __ATOMIC_ACQUIRE);
}
}  // namespace

TvxReadOnlyBlock* TvxBufferManager::bmFindBlock(TvxBaseFile* file, uint32_t block) {
  if (block == 0) return file->block0_;
  TvxLookupNode* n = file->lookupRoot_[block >> 24];
  if (!n) return nullptr;
  n = static_cast<TvxLookupNode*>(n->entry[(block >> 16) & 0xFF]);
  if (!n) return nullptr;
  n = static_cast<TvxLookupNode*>(n->entry[(block >> 8) & 0xFF]);
  if (!n) return nullptr;
  return static_cast<TvxReadOnlyBlock*>(n->entry[block & 0xFF]);
}

void TvxBufferManager::bmTreeInsert(TvxBaseFile* file, TvxReadOnlyBlock* block) {
  VX_ASSERT_HELD(padlock_);  // 1
  const uint32_t b = block->block_;
  TvxLookupNode*& top = file->lookupRoot_[b >> 24];
  if (!top) StoreEntry(top, NewNode(file, file->lookupNodes_, nullptr, static_cast<uint8_t>(b >> 24)));
  TvxLookupNode* n = top;
  for (int shift = 16; shift >= 8; shift -= 8) {
    const uint8_t slot = static_cast<uint8_t>(b >> shift);
    if (!n->entry[slot]) {
      StoreEntry(n->entry[slot], static_cast<void*>(NewNode(file, file->lookupNodes_, n, slot)));
      ++n->count;
    }
    n = static_cast<TvxLookupNode*>(n->entry[slot]);
  }
  if (!n->entry[b & 0xFF]) ++n->count;
  StoreEntry(n->entry[b & 0xFF], static_cast<void*>(block));  // H4: published whole
}

void TvxBufferManager::bmTreeRemove(TvxBaseFile* file, uint32_t b) {
  VX_ASSERT_HELD(padlock_);  // 1
  TvxLookupNode* n = file->lookupRoot_[b >> 24];
  if (!n) return;
  for (int shift = 16; shift >= 8 && n; shift -= 8) n = static_cast<TvxLookupNode*>(n->entry[(b >> shift) & 0xFF]);
  if (!n || !n->entry[b & 0xFF]) return;
  StoreEntry(n->entry[b & 0xFF], static_cast<void*>(nullptr));
  // Empty nodes are unhooked from their parents and go back once no hit
  // section can see them (H4).
  while (n && --n->count == 0) {
    TvxLookupNode* parent = n->parent;
    if (parent)
      StoreEntry(parent->entry[n->slot], static_cast<void*>(nullptr));
    else
      StoreEntry(file->lookupRoot_[n->slot], static_cast<TvxLookupNode*>(nullptr));
    bmRetireNode(file, n);
    n = parent;
  }
}

TvxReadOnlyBlock* TvxBufferManager::bmCreateBlock(TvxBaseFile* file, uint32_t block, bool empty) {
  VX_ASSERT_HELD(padlock_);  // 1
  auto* b = new TvxReadOnlyBlock(this, file, block);
  b->empty_ = empty;
  if (block == 0) {
    file->block0_ = b;
  } else {
    try {
      bmTreeInsert(file, b);
    } catch (...) {
      delete b;
      throw;
    }
  }
  b->prevAll_ = lastBlock_;
  if (lastBlock_)
    lastBlock_->nextAll_ = b;
  else
    firstBlock_ = b;
  lastBlock_ = b;
  b->prevInFile_ = file->lastBlock_;
  if (file->lastBlock_)
    file->lastBlock_->nextInFile_ = b;
  else
    file->firstBlock_ = b;
  file->lastBlock_ = b;
  return b;
}

void TvxBufferManager::bmFreeBlock(TvxReadOnlyBlock* b) {
  VX_ASSERT_HELD(padlock_);  // 1
  bmWithdrawHit(b);  // H2
  bmFoldHits(b);     // H5: its hits count before it goes
  TvxBaseFile* file = b->file_;
  for (size_t i = retired_.size(); i-- > 0;) {
    if (retired_[i].Block != b) continue;
    bookkeeping_ -= vxBlockSize(retired_[i].Image->GetSizeCode());
    delete retired_[i].Image;
    retired_.erase(retired_.begin() + static_cast<std::ptrdiff_t>(i));
  }
  if (b->writer_) bmUnlinkWritten(b);
  bmUnnoteUsed(b);  // 205
  if (b->block_ == 0) {
    if (file->block0_ == b) file->block0_ = nullptr;
  } else {
    bmTreeRemove(file, b->block_);
  }
  if (b->prevAll_)
    b->prevAll_->nextAll_ = b->nextAll_;
  else
    firstBlock_ = b->nextAll_;
  if (b->nextAll_)
    b->nextAll_->prevAll_ = b->prevAll_;
  else
    lastBlock_ = b->prevAll_;
  if (b->prevInFile_)
    b->prevInFile_->nextInFile_ = b->nextInFile_;
  else
    file->firstBlock_ = b->nextInFile_;
  if (b->nextInFile_)
    b->nextInFile_->prevInFile_ = b->prevInFile_;
  else
    file->lastBlock_ = b->prevInFile_;
  bmRetireBlock(b);  // H4
}

// ==== TvxBufferManager: the hit path (H1-H5) =====================================================

void TvxBufferManager::bmRetireBlock(TvxReadOnlyBlock* b) {
  VX_ASSERT_HELD(padlock_);  // 1
  // Everything but the object's memory goes now: versions, snapshots, the
  // image, its units and bookkeeping bytes (H4).
  while (b->newest_) {
    TvxModifiedBlock* m = b->newest_;
    b->robSetNewest(m->outer_);
    delete m;
  }
  while (b->firstSnapshotLink_) delete b->firstSnapshotLink_;
  while (b->firstSnapshot_) delete b->firstSnapshot_;
  bmForget(b);
  delete b->cache_;
  b->cache_ = nullptr;
  bookkeeping_ -= b->charged_;
  b->charged_ = 0;
  try {
    limboBlocks_.push_back(b);
  } catch (...) {
    SynchronizeHitSections();  // no room to wait: wait now (H4)
    delete b;
    return;
  }
  if (limboHold_ == 0 && limboBlocks_.size() + limboNodes_.size() >= vxLimboLimit) bmDrainLimbo();
}

void TvxBufferManager::bmRetireNode(TvxBaseFile* file, TvxLookupNode* n) {
  VX_ASSERT_HELD(padlock_);  // 1
  // Off the file's chain and out of the bookkeeping now, freed later (H4).
  bookkeeping_ -= static_cast<int64_t>(vxMemSize(n));
  if (n->prevInFile)
    n->prevInFile->nextInFile = n->nextInFile;
  else
    file->lookupNodes_ = n->nextInFile;
  if (n->nextInFile) n->nextInFile->prevInFile = n->prevInFile;
  try {
    limboNodes_.push_back(n);
  } catch (...) {
    SynchronizeHitSections();  // H4
    vxFreeMem(n);
    return;
  }
  if (limboHold_ == 0 && limboBlocks_.size() + limboNodes_.size() >= vxLimboLimit) bmDrainLimbo();
}

void TvxBufferManager::bmDrainLimbo() {
  VX_ASSERT_HELD(padlock_);  // 1
  if (limboBlocks_.empty() && limboNodes_.empty()) return;
  SynchronizeHitSections();  // H4
  for (TvxReadOnlyBlock* b : limboBlocks_) delete b;
  for (TvxLookupNode* n : limboNodes_) vxFreeMem(n);
  limboBlocks_.clear();
  limboNodes_.clear();
}

void TvxBufferManager::bmPublishHit(TvxReadOnlyBlock* b) {
  VX_ASSERT_HELD(padlock_);  // 1
  bmNoteUsed(b);  // 205: a hit may pin it from now on
  if (b->hitImage_.load(std::memory_order_relaxed)) return;
  // H1: a CLEAN block whose committed image stays where a hit finds it.
  if (b->block_ == 0 || b->writer_ || b->newest_ || b->empty_ || b->IsQueued() || !b->cache_ ||
      b->cache_->GetState() != TvxTier::Mapped || !b->accounted_ || !b->listed_ || b->tier_ != TvxTier::Mapped ||
      (b->trackedTiers_ & vxTierBit(TvxTier::Mapped)) || !b->file_->recoveryJournal_.empty())
    return;
  b->hitImage_.store(b->cache_->Image(), std::memory_order_release);
}

bool TvxBufferManager::bmFoldHits(TvxReadOnlyBlock* b) {
  VX_ASSERT_HELD(padlock_);  // 1
  const uint32_t released = b->hitUnpinned_.load(std::memory_order_acquire);
  const uint32_t n = released - b->hitFolded_;
  if (n == 0) return false;
  b->hitFolded_ = released;
  // H5: every hit was taken in tier 2 under the block's kind (H1).
  hits_[TvxTier::Mapped][b->kind_] += n;
  const uint64_t perBlock = static_cast<uint64_t>(b->hits_[TvxTier::Mapped]) + n;
  b->hits_[TvxTier::Mapped] = perBlock > 0xFFFFFFFFu ? 0xFFFFFFFFu : static_cast<uint32_t>(perBlock);
  if (b->listed_ && b->tier_ == TvxTier::Mapped && main_[TvxTier::Mapped][b->kind_].newest != b) {
    bmListRemove(TvxTier::Mapped, b->kind_, false, b);
    bmListAppend(TvxTier::Mapped, b->kind_, false, b);
  }
  return true;
}

void TvxBufferManager::bmFoldAllHits() {
  for (TvxReadOnlyBlock* b = firstBlock_; b; b = b->nextAll_) bmFoldHits(b);
}

uint8_t* TvxBufferManager::bmTryHit(TvxBaseFile* file, uint32_t block, TvxReleaseHandle& release) noexcept {
  THitSlot* slot = t_hitSlot;
  if (!slot && !(slot = AcquireHitSlot())) return nullptr;
  // H4: enter the section before anything is looked up.
  const uint64_t state = slot->State.load(std::memory_order_relaxed);
  if (g_hitMembarrier) {
    slot->State.store(state + 1, std::memory_order_relaxed);
    std::atomic_signal_fence(std::memory_order_seq_cst);
  } else {
    slot->State.exchange(state + 1, std::memory_order_seq_cst);  // a full fence with the store
  }
  uint8_t* image = nullptr;
  bool earlier = false;  // 592: published, but of an earlier use epoch
  TvxReadOnlyBlock* b = nullptr;
  if (TvxLookupNode* n = LoadEntry(file->lookupRoot_[block >> 24]))
    if ((n = static_cast<TvxLookupNode*>(LoadEntry(n->entry[(block >> 16) & 0xFF]))))
      if ((n = static_cast<TvxLookupNode*>(LoadEntry(n->entry[(block >> 8) & 0xFF]))))
        b = static_cast<TvxReadOnlyBlock*>(LoadEntry(n->entry[block & 0xFF]));
  if (b && b->hitImage_.load(std::memory_order_relaxed) && !file->unusable_.load(std::memory_order_relaxed)) {
    if (b->usedEpoch_.load(std::memory_order_relaxed) == file->useEpoch_.load(std::memory_order_relaxed)) [[likely]] {
      // H2: pin, then read the image again; a withdrawn image gives the pin
      // back, and so does a use epoch a park's check ended since (205).
      b->hitPinned_.fetch_add(1, std::memory_order_seq_cst);
      image = b->hitImage_.load(std::memory_order_seq_cst);
      if (image && !file->unusable_.load(std::memory_order_seq_cst) &&
          b->usedEpoch_.load(std::memory_order_seq_cst) == file->useEpoch_.load(std::memory_order_seq_cst)) {
        release.Block = b;
        release.Hit = true;
        b->robPins(1);  // P1a: a pin the hit keeps
      } else {
        image = nullptr;
        b->robGiveBackHit();
      }
    } else {
      earlier = true;
    }
  }
  slot->State.store(state + 2, std::memory_order_release);  // H4: leave
  // 592: outside the section (a padlock holder may wait for it to end, H4).
  if (earlier) [[unlikely]]
    return bmHitNoting(file, block, release);
  return image;
}

uint8_t* TvxBufferManager::bmHitNoting(TvxBaseFile* file, uint32_t block, TvxReleaseHandle& release) noexcept {
  TLock g(padlock_);
  // 592: looked up again under the padlock (the block may have gone since,
  // H4); its published image stays while the padlock is held (H2).
  TvxReadOnlyBlock* b = bmFindBlock(file, block);
  if (!b || file->unusable_.load(std::memory_order_relaxed)) return nullptr;
  uint8_t* image = b->hitImage_.load(std::memory_order_relaxed);
  if (!image) return nullptr;
  bmNoteUsed(b);  // 205: on the list the next check walks
  b->robPins(1);  // P1a
  b->hitPinned_.fetch_add(1, std::memory_order_seq_cst);  // H3: a hit's pin
  release.Block = b;
  release.Hit = true;
  return image;
}

const uint8_t* TvxBufferManager::bmHeldHitImage(const TvxReleaseHandle& held, const uint8_t* image) noexcept {
  // The held pin keeps the block object (only bmRemoveFile frees a pinned
  // block) and its image (5a); a withdrawn or replaced image fails (H2).
  TvxReadOnlyBlock* b = held.Block;
  if (!b || !held.Hit || !image) return nullptr;
  if (b->hitImage_.load(std::memory_order_seq_cst) != image) return nullptr;
  if (b->file_->unusable_.load(std::memory_order_seq_cst)) return nullptr;
  return image;
}

uint8_t* TvxBufferManager::bmGetBlock(TvxBaseFile* file, TvxBaseTransaction* t, bool forWrite, uint32_t block,
                                      TvxReleaseHandle& release) {
  // H1: a committed image as every reader that is not its writer sees it.
  if (!forWrite && block != 0 && !(t && t->IsSnapshot()))
    if (uint8_t* image = bmTryHit(file, block, release)) return image;
  return bmGetBlockLocked(file, t, forWrite, block, release);
}

uint8_t* TvxBufferManager::bmGetBlockHeld(TvxBaseFile* file, TvxBaseTransaction* t, uint32_t block,
                                          TvxReleaseHandle& release, TvxHeldWrite& held) {
  held.Forget();
  // A snapshot writes nothing. Otherwise no hit is tried first: a read for
  // a change finds its block written (616) as a rule, never published (H1).
  if (!t || t->IsSnapshot()) return bmGetBlock(file, t, false, block, release);
  return bmGetBlockLocked(file, t, false, block, release, nullptr, false, TvxMissKind::Cached, &held);
}

uint8_t* TvxBufferManager::bmGetBlockOnce(TvxBaseFile* file, TvxBaseTransaction* t, uint32_t block,
                                          TvxReleaseHandle& release) {
  if (block != 0 && !(t && t->IsSnapshot()))
    if (uint8_t* image = bmTryHit(file, block, release)) return image;  // H1
  return bmGetBlockLocked(file, t, false, block, release, nullptr, false, TvxMissKind::Once);
}

uint8_t* TvxBufferManager::bmGetBlockScan(TvxBaseFile* file, TvxBaseTransaction* t, uint32_t block,
                                          TvxReleaseHandle& release) {
  if (block != 0 && !(t && t->IsSnapshot()))
    if (uint8_t* image = bmTryHit(file, block, release)) return image;  // H1
  return bmGetBlockLocked(file, t, false, block, release, nullptr, false, TvxMissKind::ScanHeld);
}

void TvxBufferManager::bmLinkWritten(TvxReadOnlyBlock* b, TvxBaseTransaction* t) {
  VX_ASSERT_HELD(padlock_);  // 1
  b->prevWritten_ = t->lastWritten_;
  b->nextWritten_ = nullptr;
  if (t->lastWritten_)
    t->lastWritten_->nextWritten_ = b;
  else
    t->firstWritten_ = b;
  t->lastWritten_ = b;
  ++t->writtenCount_;
}

void TvxBufferManager::bmUnlinkWritten(TvxReadOnlyBlock* b) {
  VX_ASSERT_HELD(padlock_);  // 1
  TvxBaseTransaction* t = b->writer_;
  if (!t) return;
  if (b->prevWritten_)
    b->prevWritten_->nextWritten_ = b->nextWritten_;
  else if (t->firstWritten_ == b)
    t->firstWritten_ = b->nextWritten_;
  if (b->nextWritten_)
    b->nextWritten_->prevWritten_ = b->prevWritten_;
  else if (t->lastWritten_ == b)
    t->lastWritten_ = b->prevWritten_;
  b->prevWritten_ = b->nextWritten_ = nullptr;
  --t->writtenCount_;
  b->robSetWriter(nullptr);
}

void TvxBufferManager::bmFileJoin(TvxBaseFile* file, TvxBaseTransaction* t) {
  VX_ASSERT_HELD(padlock_);  // 1
  if (file->writer_ == t) return;
  if (!t->journal_ && !file->IsInMemory()) t->btWritesDiskFile();  // before anything changes
  if (file->writer_) bmFileLeave(file);
  file->writer_ = t;
  file->writerLevel_ = t->current_;
  file->prevInWriter_ = t->lastFile_;
  file->nextInWriter_ = nullptr;
  if (t->lastFile_)
    t->lastFile_->nextInWriter_ = file;
  else
    t->firstFile_ = file;
  t->lastFile_ = file;
  file->writerUsedBlocks_ = file->committedUsedBlocks_;
}

void TvxBufferManager::bmFileLeave(TvxBaseFile* file) {
  VX_ASSERT_HELD(padlock_);  // 1
  TvxBaseTransaction* t = file->writer_;
  if (!t) return;
  if (file->earlyLength_ >= 0) {
    // 15: no commit took the early writes: the file gets its length back.
    // Should that fail, what stays past the used blocks is never read.
    try {
      file->SetFileLength(file->earlyLength_);
    } catch (...) {
    }
  }
  bmForgetEarly(file);
  if (file->prevInWriter_)
    file->prevInWriter_->nextInWriter_ = file->nextInWriter_;
  else
    t->firstFile_ = file->nextInWriter_;
  if (file->nextInWriter_)
    file->nextInWriter_->prevInWriter_ = file->prevInWriter_;
  else
    t->lastFile_ = file->prevInWriter_;
  file->prevInWriter_ = file->nextInWriter_ = nullptr;
  file->writer_ = nullptr;
  file->writerLevel_ = nullptr;
}

bool TvxBufferManager::bmMakeWriter(TvxReadOnlyBlock* b, TvxBaseTransaction* t) {
  VX_ASSERT_HELD(padlock_);  // 1
  bmWithdrawHit(b);  // H2: before the pin count decides below
  if (!t) throw EvxBufferManagerException::CreateCodeMsg(vxec::InvalidParameter, "A block can only be changed inside a transaction");
  TvxBaseFile* file = b->file_;
  if ((b->writer_ && b->writer_ != t) || (file->writer_ && file->writer_ != t))  // C1, 4
    throw EvxBufferManagerException::CreateCodeFmt(
        10255, "Block %u of file \"%s\" is being changed by another transaction", b->block_, file->fileName_.c_str());
  TvxBaseTransactionLevel* level = t->current_;
  if (b->newest_) {
    TvxModifiedBlock* newest = b->newest_;
    if (level->tlGetDepth() <= newest->level_->tlGetDepth()) return false;
    bmStaleWriterKept(b);  // 17: the newest version changes
    auto* v = new TvxModifiedBlock(this, b, level);
    v->outer_ = newest;
    v->empty_ = newest->empty_;
    b->robSetNewest(v);
    if (!v->empty_ && newest->cache_) v->boSetCacheBlock(bmCopyImage(newest));  // 13
    return false;
  }
  bmFileJoin(file, t);
  bmNoteUsed(b);  // 205
  if (!b->empty_ && !b->cache_) b->Load();
  auto* v = new TvxModifiedBlock(this, b, level);
  v->empty_ = b->empty_;
  b->robSetWriter(t);
  b->robSetNewest(v);
  bmLinkWritten(b, t);
  if (!b->empty_) {
    // Without rollback copies the committed image is handed over, unless a
    // commit still has to write it or a reader holds it (5a).
    if (file->bfNoRollbackCopy() && !b->queued_ && b->GetPinCount() == 0)
      v->boSetCacheBlock(b->boTakeCacheBlock());
    else
      v->boSetCacheBlock(bmCopyImage(b));  // 13
  } else {
    TvxCacheBlock* cache = bmTakeSpare(file->blockSizeCode_, file->bfGetTempStorage());  // 13
    if (!cache) cache = new TvxCacheBlock(file->blockSizeCode_, file->bfGetTempStorage());
    std::memset(cache->Image(), 0, static_cast<size_t>(file->GetBlockSize()));
    v->boSetCacheBlock(cache);
    v->empty_ = false;
  }
  PutU64(v->boImage() + 8, t->sequence_);
  return b->empty_;  // still the block's own: only the version took its image
}

uint32_t TvxBufferManager::bmReadAheadRun(TvxBaseFile* file, uint32_t block, uint32_t& past, uint32_t& pastCount) {
  VX_ASSERT_HELD(padlock_);  // 1
  past = pastCount = 0;
  if (block == 0 || file->IsInMemory()) return 1;
  // The run the miss continues, else the one met longest ago starts anew.
  TvxBaseFile::TvxReadAheadRun* r = nullptr;
  for (auto& candidate : file->readAhead_)
    if (candidate.Next != 0 && block >= candidate.Next && block - candidate.Next <= vxReadAheadGap) r = &candidate;
  uint32_t run = 1;
  if (r) {
    past = r->Next - r->Blocks;
    pastCount = r->Blocks;
    // 16: a forward run of misses goes on; each read twice the one before.
    run = r->Blocks > 1 ? r->Blocks * 2 : vxReadAheadFirst;
    const auto most = static_cast<uint32_t>(vxReadAheadBytes >> file->GetBlockShift());
    const int64_t budget = (static_cast<int64_t>(available_[TvxTier::Mapped][TvxListKind::Recently]) +
                            available_[TvxTier::Mapped][TvxListKind::Frequently]) /
                           (16 * vxBlockUnits(file->GetBlockSizeCode()));
    const uint32_t used = file->committedUsedBlocks_.load(std::memory_order_relaxed);
    run = std::min(run, std::max<uint32_t>(most, 1));
    run = static_cast<uint32_t>(std::min<int64_t>(run, std::max<int64_t>(budget, 1)));
    run = block < used ? std::min(run, used - block) : 1;
  } else {
    r = &file->readAhead_[0];
    for (auto& candidate : file->readAhead_)
      if (candidate.Met < r->Met) r = &candidate;
  }
  r->Blocks = run;
  r->Next = block + run < block ? 0 : block + run;
  r->Met = ++file->readAheadMet_;
  return run;
}

void TvxBufferManager::bmSetReadOnce(TvxBaseFile* file, bool once) {
  TLock g(padlock_);
  file->readOnce_ = once && !file->IsInMemory();
}

void TvxBufferManager::bmDropReadOnce(TvxBaseFile* file, uint32_t first, uint32_t count, bool onceOnly) {
  VX_ASSERT_HELD(padlock_);  // 1
  for (uint32_t i = 0; i < count; ++i) {
    TvxReadOnlyBlock* b = bmFindBlock(file, first + i);
    if (onceOnly) {
      if (!b || !b->readOnce_) continue;  // 296: cached before the once miss
      b->readOnce_ = false;
    }
    if (!b || !b->cache_ || b->block_ == 0 || b->writer_ || b->newest_ || b->firstSnapshot_ ||
        b->firstSnapshotLink_ || b->IsQueued() || b->GetTier() != TvxTier::Mapped)
      continue;
    bmWithdrawHit(b);  // H2: before the pin count decides
    if (b->GetPinCount() > 0) continue;  // 5
    // 16a, 7: the image goes, the block stays; read again when asked for.
    delete b->cache_;
    b->cache_ = nullptr;
    b->boTouch(true);
  }
}

bool TvxBufferManager::bmTakesReadAhead(const TvxReadOnlyBlock* b) const {
  // 16: a committed version without image, unpinned and not queued, reads
  // as the file holds it (3); a run never reaches a block written early
  // (15), which lies at or past the committed used-block count.
  return !b->cache_ && !b->empty_ && !b->IsQueued() && b->block_ != 0;
}

void TvxBufferManager::bmLoadCommitted(TvxReadOnlyBlock* b, TvxMissKind miss) {
  VX_ASSERT_HELD(padlock_);  // 1
  TvxBaseFile* file = b->file_;
  const uint32_t first = b->block_;
  const bool once = miss == TvxMissKind::Once && !file->IsInMemory();
  const bool scan = (miss == TvxMissKind::ScanHeld || miss == TvxMissKind::ScanNew) && !file->IsInMemory();
  uint32_t past = 0, pastCount = 0;
  const uint32_t run = bmReadAheadRun(file, first, past, pastCount);
  if (file->readOnce_ && pastCount > 0) bmDropReadOnce(file, past, pastCount);  // 16a
  if (once) {
    // 296: the last once miss's images go first (this block has none yet),
    // and this miss's run is the next one to go.
    if (file->onceCount_ > 0) bmDropReadOnce(file, file->onceFirst_, file->onceCount_, true);
    file->onceFirst_ = first;
    file->onceCount_ = run;
  }
  if (scan) {
    // 344: as 296, with the file's last scan miss; only the blocks it
    // marked go.
    if (file->scanCount_ > 0) bmDropReadOnce(file, file->scanFirst_, file->scanCount_, true);
    file->scanFirst_ = first;
    file->scanCount_ = run;
  }
  b->readOnce_ = once || (scan && miss == TvxMissKind::ScanHeld);
  // 472: a plain miss that continues no run reads its cluster instead.
  uint32_t start = first, count = run;
  const bool cluster = run <= 1 && miss == TvxMissKind::Cached;
  if (cluster) count = bmClusterRun(file, first, start);
  if (count <= 1) {
    b->Load();
    return;
  }
  const uint32_t asked = first - start;  // the block asked for (a run starts with it)
  // 16, 472: images only for the blocks that are not cached at all, and for
  // cached blocks whose committed version has no image yet (evicted, or
  // committed from an image the file holds): their first get would read
  // exactly these bytes.
  TvxScratch<TvxCacheBlock*, 64> cache(count, true);
  TvxScratch<uint8_t*, 64> images(count, true);
  TvxScratch<TvxReadOnlyBlock*, 64> bare(count, true);
  auto freeImages = [&](uint32_t from) {
    for (uint32_t i = from; i < count; ++i) {
      delete cache.Data()[i];
      cache.Data()[i] = nullptr;
    }
  };
  try {
    for (uint32_t i = 0; i < count; ++i) {
      if (i == asked) continue;
      TvxReadOnlyBlock* cached = bmFindBlock(file, start + i);
      if (cached && !bmTakesReadAhead(cached)) continue;
      bare.Data()[i] = cached;
      cache.Data()[i] = new TvxCacheBlock(file->GetBlockSizeCode(), file->bfGetTempStorage());
      images.Data()[i] = cache.Data()[i]->Image();
    }
  } catch (...) {
    freeImages(0);  // no memory for the run: the block alone, as any miss
    b->Load();
    return;
  }
  // The block asked for as Load reads it: a miss, and no image when its read fails.
  try {
    b->cache_ = new TvxCacheBlock(file->GetBlockSizeCode(), file->bfGetTempStorage());
  } catch (...) {
    freeImages(0);
    throw;
  }
  b->sizeCode_ = b->cache_->GetSizeCode();
  b->boTouch(true);
  images.Data()[asked] = b->cache_->Image();
  uint32_t read = 0;
  try {
    read = file->bfReadRun(start, count, images.Data());
  } catch (...) {
    freeImages(0);
    if (asked == 0) {
      b->boSetCacheBlock(nullptr);
      throw;
    }
  }
  if (read <= asked) {
    // 472: the cluster did not reach the block asked for: it alone, as any miss.
    freeImages(0);
    try {
      file->ReadBlock(b);
    } catch (...) {
      b->boSetCacheBlock(nullptr);
      throw;
    }
  }
  b->version_ = GetU64(b->cache_->Image() + 8);
  for (uint32_t i = 0; i < count; ++i) {
    TvxCacheBlock* image = cache.Data()[i];
    if (!image) continue;
    cache.Data()[i] = nullptr;
    if (i >= read) {
      delete image;  // not read whole or not decrypted: left uncached
      continue;
    }
    TvxReadOnlyBlock* ahead = bare.Data()[i];
    if (!ahead) {
      try {
        ahead = bmCreateBlock(file, start + i, false);
      } catch (...) {
        delete image;
        freeImages(i + 1);
        break;
      }
    }
    ahead->cache_ = image;
    ahead->readOnce_ = once || (scan && bare.Data()[i]);  // 296, 344: cached without image before
    ahead->sizeCode_ = image->GetSizeCode();
    ahead->version_ = GetU64(image->Image() + 8);
    ahead->boTouch(true);                    // 10, 10a: counted and listed as a miss's block is
    if (cluster) bmListMakeOldest(ahead);  // 472: cold, the first to go unless asked for
    bmPublishHit(ahead);                     // H1
  }
}

uint32_t TvxBufferManager::bmClusterRun(TvxBaseFile* file, uint32_t block, uint32_t& start) {
  VX_ASSERT_HELD(padlock_);  // 1
  start = block;
  if (block == 0 || file->IsInMemory() || file->readOnce_) return 1;
  const uint32_t used = file->committedUsedBlocks_.load(std::memory_order_relaxed);
  if (block >= used) return 1;
  // 472: at most a sixteenth of the room tier 2's budget has left (10a).
  const int64_t room = static_cast<int64_t>(available_[TvxTier::Mapped][TvxListKind::Recently]) +
                       available_[TvxTier::Mapped][TvxListKind::Frequently] -
                       used_[TvxTier::Mapped][TvxListKind::Recently] -
                       used_[TvxTier::Mapped][TvxListKind::Frequently] -
                       (bookkeeping_ + vxCacheUnitSize - 1) / vxCacheUnitSize;
  const int64_t neighbours = room / (16 * vxBlockUnits(file->GetBlockSizeCode()));
  const auto span = static_cast<uint32_t>(
      std::min<int64_t>(vxClusterBytes >> file->GetBlockShift(), std::max<int64_t>(neighbours, 0) + 1));
  if (span <= 1) return 1;
  // The aligned cluster, without block 0 and the blocks at or past the
  // committed count, trimmed to end on both sides with a block that takes
  // an image (16).
  const uint32_t aligned = block - block % span;
  uint32_t lo = std::max<uint32_t>(aligned, 1);
  uint32_t hi = static_cast<uint32_t>(std::min<uint64_t>(static_cast<uint64_t>(aligned) + span, used));
  const auto takes = [&](uint32_t n) {
    const TvxReadOnlyBlock* c = bmFindBlock(file, n);
    return !c || bmTakesReadAhead(c);
  };
  while (lo < block && !takes(lo)) ++lo;
  while (hi > block + 1 && !takes(hi - 1)) --hi;
  start = lo;
  return hi - lo;
}

uint8_t* TvxBufferManager::bmImageFor(TvxReadOnlyBlock* b, TvxBaseTransaction* t, bool forWrite,
                                      TvxReleaseHandle& release, TvxMissKind miss) {
  VX_ASSERT_HELD(padlock_);  // 1
  uint8_t* image = nullptr;
  if (t && b->writer_ == t) {
    TvxModifiedBlock* m = b->newest_;
    if (forWrite) m->early_ = 0;  // 15: the image may change from here on
    if (m->empty_) {
      if (forWrite) {
        // A discarded block keeps its image while it is pinned: reuse it
        // zeroed rather than free memory a holder still points into (a
        // damaged free-block map can hand out a block that is still in use).
        if (!m->cache_) m->boSetCacheBlock(new TvxCacheBlock(b->file_->blockSizeCode_, b->file_->bfGetTempStorage()));
        std::memset(m->boImage(), 0, static_cast<size_t>(b->file_->GetBlockSize()));
        m->empty_ = false;
        image = m->boImage();
      } else {
        image = const_cast<uint8_t*>(ZeroBlock());
      }
    } else {
      image = m->boImage();
    }
  } else {
    bool found = false;
    if (t && t->IsSnapshot()) {
      const auto id = static_cast<size_t>(t->snapshotId_);
      if (id < b->snapshotLinksById_.size() && b->snapshotLinksById_[id]) {
        TvxBlockSnapShot* s = b->snapshotLinksById_[id]->snapshot_;
        image = s->cache_ ? s->boImage() : const_cast<uint8_t*>(ZeroBlock());
        found = true;
      } else {
        const std::vector<uint8_t>& ids = b->file_->snapshotIds_;
        if (!(id / 8 < ids.size() && (ids[id / 8] >> (id % 8) & 1))) new TvxFileSnapShotLink(b->file_, t);
      }
    }
    if (!found) {
      if (b->empty_) {
        image = const_cast<uint8_t*>(ZeroBlock());
      } else {
        if (!b->cache_) bmLoadCommitted(b, miss);  // 16, 296, 344
        image = b->boImage();
      }
    }
  }
  bmPin(b);  // 1, 5: pins are taken under the padlock
  release.Block = b;
  release.Hit = false;
  return image;
}

uint8_t* TvxBufferManager::bmGetBlockLocked(TvxBaseFile* file, TvxBaseTransaction* t, bool forWrite,
                                            uint32_t block, TvxReleaseHandle& release, TvxBlockPatch* patch,
                                            bool onlyWritten, TvxMissKind miss, TvxHeldWrite* held) {
  if (patch && forWrite && t)
    if (uint8_t* kept = bmKeptForPatch(file, t, block, release, *patch)) return kept;  // 17
  TLock g(padlock_);
  file->bfCheckUsable();  // 6b
  TvxReadOnlyBlock* b = bmFindBlock(file, block);
  if (!b) {
    if (miss == TvxMissKind::ScanHeld) miss = TvxMissKind::ScanNew;  // 344: not cached at all
    if (bmTrimDue()) bmTrimLocked(false, t);  // 10a
    if (block == 0 && !file->IsInMemory()) {
      b = bmCreateBlock(file, 0, false);
      try {
        file->bfReadHeader({});
      } catch (...) {
        bmFreeBlock(b);
        throw;
      }
    } else {
      b = bmCreateBlock(file, block, file->IsInMemory());
    }
  }
  if (onlyWritten && !(t && b->writer_ == t && b->newest_ && !b->newest_->empty_)) forWrite = false;
  TvxModifiedBlock* patched = nullptr;
  if (patch && forWrite) {
    // 14: the newest version is a shallower level's own: written in place.
    TvxModifiedBlock* o = b->newest_;
    if (t && o && b->writer_ == t && !o->empty_ && o->cache_ && t->current_ &&
        t->current_->tlGetDepth() > o->level_->tlGetDepth())
      patched = o;
  }
  if (forWrite && !patched) bmMakeWriter(b, t);
  uint8_t* image = bmImageFor(b, t, forWrite, release, miss);
  if (held && !forWrite && t && b->writer_ == t) {
    // 616: the newest version is the current level's, as a write would find it.
    const TvxModifiedBlock* m = b->newest_;
    if (m && m->level_ == t->current_ && !m->empty_ && m->cache_ && m->early_ == 0 &&
        m->cache_->GetState() == TvxTier::Mapped) {
      held->noted_ = true;
      held->file_ = file;
      held->transaction_ = t;
      held->level_ = t->current_;
      held->block_ = block;
      held->epoch_ = t->heldEpoch_.load(std::memory_order_relaxed);
      held->image_ = image;
    }
  }
  if (patch) {
    patch->version_ = patched;
    patch->writable_ = forWrite;
    patch->transaction_ = patched ? t : nullptr;
    patch->image_ = image;
    patch->size_ = static_cast<size_t>(file->GetBlockSize());
    bmNoteCheckedPatch(t, patched, image, patch->size_);
    if (patched) bmKeepForPatch(b, t, patched, image);  // 17
  }
  // 5: the image just pinned stays; trim work only past a threshold (10a).
  if (bmTrimDue()) bmTrimLocked(false, t);
  if (!forWrite) bmPublishHit(b);  // H1: the next get of it may take no padlock
  return image;
}

uint8_t* TvxBufferManager::bmGetBlockForPatch(TvxBaseFile* file, TvxBaseTransaction* t, uint32_t block,
                                              TvxReleaseHandle& release, TvxBlockPatch& patch) {
  return bmGetBlockLocked(file, t, true, block, release, &patch);
}

uint8_t* TvxBufferManager::bmGetWrittenBlockForPatch(TvxBaseFile* file, TvxBaseTransaction* t, uint32_t block,
                                                     TvxReleaseHandle& release, TvxBlockPatch& patch) {
  return bmGetBlockLocked(file, t, true, block, release, &patch, true);
}

void TvxBufferManager::bmNoteCheckedPatch(TvxBaseTransaction* t, TvxModifiedBlock* patched, const uint8_t* image,
                                          size_t size) {
#if VX_INVARIANTS_CHECKED
  if (patched && t->current_->checkKept_) {
    // Only an image the level has not changed yet: no copy and no range
    // of it (ranges of deeper levels it took over included). A level with
    // many ranges takes no more copies (the check stays cheap).
    bool seen = t->kept_.size() - t->current_->keptFrom_ > vxKeptCheckLimit;
    for (size_t i = t->current_->keptChecksFrom_; i < t->keptChecks_.size(); ++i)
      seen |= t->keptChecks_[i].Version == patched;
    for (size_t i = t->current_->keptFrom_; !seen && i < t->kept_.size(); ++i) seen = t->kept_[i].Version == patched;
    if (!seen) t->keptChecks_.push_back({patched, std::vector<uint8_t>(image, image + size)});
  }
#else
  (void)t, (void)patched, (void)image, (void)size;
#endif
}

// ==== writer's kept blocks (invariant 17) ======================================================

uint8_t* TvxBufferManager::bmKeptForPatch(TvxBaseFile* file, TvxBaseTransaction* t, uint32_t block,
                                          TvxReleaseHandle& release, TvxBlockPatch& patch) {
  // 17: the slots are the calling (writing) thread's own; no padlock.
  const uint8_t n = t->writerKeptCount_;
  if (n == 0 || !t->current_) return nullptr;
  for (uint8_t i = 0; i < n; ++i) {
    TvxBaseTransaction::TWriterKept& k = t->writerKept_[i];
    if (k.Block != block || k.File != file) continue;
    // A stale slot, a file waiting for recovery (6b: the padlocked get
    // raises) or a version of the current level or deeper (no patch, 14).
    if (!k.Fresh || file->unusable_.load(std::memory_order_acquire) ||
        t->current_->tlGetDepth() <= k.Version->level_->tlGetDepth())
      return nullptr;
    release.Block = nullptr;  // 17: the slot's pin holds the image
    release.Hit = false;
    patch.version_ = k.Version;
    patch.writable_ = true;
    patch.transaction_ = t;
    patch.image_ = k.Image;
    patch.size_ = static_cast<size_t>(file->GetBlockSize());
    bmNoteCheckedPatch(t, k.Version, k.Image, patch.size_);
    return k.Image;
  }
  return nullptr;
}

void TvxBufferManager::bmKeepForPatch(TvxReadOnlyBlock* b, TvxBaseTransaction* t, TvxModifiedBlock* version,
                                      uint8_t* image) {
  VX_ASSERT_HELD(padlock_);  // 1
  using TSlot = TvxBaseTransaction::TWriterKept;
  TSlot* slot = nullptr;
  for (uint8_t i = 0; i < t->writerKeptCount_ && !slot; ++i)
    if (t->writerKept_[i].B == b) slot = &t->writerKept_[i];
  if (!slot) {
    if (t->writerKeptCount_ < TvxBaseTransaction::vxWriterKeptSlots) {
      slot = &t->writerKept_[t->writerKeptCount_++];
    } else {
      // 17: the replaced block keeps its pin until the next level ends (a
      // caller of this operation may still use its image).
      slot = &t->writerKept_[t->writerKeptNext_];
      t->writerKeptNext_ = static_cast<uint8_t>((t->writerKeptNext_ + 1) % TvxBaseTransaction::vxWriterKeptSlots);
      t->writerRetired_.push_back(slot->B);
      slot->B->writerKept_ = 0;
    }
    bmPin(b);  // 1, 5, 17: the slot's own pin
    b->writerKept_ = 1;
  }
  *slot = TSlot{b->file_, b->block_, b, version, image, true};
}

void TvxBufferManager::bmStaleWriterKept(TvxReadOnlyBlock* b) {
  VX_ASSERT_HELD(padlock_);  // 1
  if (b->writer_) b->writer_->heldEpoch_.fetch_add(1, std::memory_order_release);  // 617
  if (!b->writerKept_ || !b->writer_) return;
  TvxBaseTransaction* t = b->writer_;
  for (uint8_t i = 0; i < t->writerKeptCount_; ++i)
    if (t->writerKept_[i].B == b) t->writerKept_[i].Fresh = false;
}

void TvxBufferManager::bmDropWriterKept(TvxBaseTransaction* t, bool retiredOnly) {
  VX_ASSERT_HELD(padlock_);  // 1
  t->heldEpoch_.fetch_add(1, std::memory_order_release);  // 617: every level end and removal comes here
  for (TvxReadOnlyBlock* b : t->writerRetired_) b->Unpin();
  t->writerRetired_.clear();
  if (retiredOnly) return;
  for (uint8_t i = 0; i < t->writerKeptCount_; ++i) {
    TvxReadOnlyBlock* b = t->writerKept_[i].B;
    b->writerKept_ = 0;
    b->Unpin();
  }
  t->writerKeptCount_ = 0;
  t->writerKeptNext_ = 0;
}

void TvxKeptBytes::kbGrow(size_t atLeast) {
  const size_t capacity = std::max({atLeast, 2 * capacity_, size_t{256}});
  std::unique_ptr<uint8_t[]> grown(new uint8_t[capacity]);  // (not zeroed)
  if (size_ > 0) std::memcpy(grown.get(), data_.get(), size_);
  data_ = std::move(grown);
  capacity_ = capacity;
}

uint8_t* TvxBufferManager::bmGetHeaderBlock(TvxBaseFile* file, TvxBaseTransaction* t, bool forWrite,
                                            const TvxPassPhrases& phrases, TvxReleaseHandle& release) {
  TLock g(padlock_);
  file->bfCheckUsable();  // 6b
  TvxReadOnlyBlock* b = file->block0_;
  if (!b) {
    if (bmTrimDue()) bmTrimLocked(false, t);  // 10a
    if (file->IsInMemory()) {
      b = bmCreateBlock(file, 0, true);
    } else {
      b = bmCreateBlock(file, 0, false);
      try {
        file->bfReadHeader(phrases);
      } catch (...) {
        bmFreeBlock(b);
        throw;
      }
    }
  }
  if (forWrite) bmMakeWriter(b, t);
  uint8_t* image = bmImageFor(b, t, forWrite, release);
  const uint64_t seq = GetU64(image + 8);
  if (seq > sequence_) sequence_ = seq;
  // 5: the image just pinned stays; trim work only past a threshold (10a).
  if (bmTrimDue()) bmTrimLocked(false, t);
  return image;
}

uint8_t* TvxBufferManager::bmGetNewBlock(TvxBaseFile* file, TvxBaseTransaction* t, uint32_t block,
                                         TvxReleaseHandle& release, bool* zeroed) {
  // 15: early writes run without the padlock, so only a caller that does
  // not hold it starts them.
  const bool mayWrite = !padlock_.IsHeldByCurrentThread();
  std::vector<TvxModifiedBlock*> early;
  uint8_t* image;
  {
    TLock g(padlock_);
    file->bfCheckUsable();  // 6b
    TvxReadOnlyBlock* b = bmFindBlock(file, block);
    if (!b) {
      if (bmTrimDue()) bmTrimLocked(false, t);  // 10a
      b = bmCreateBlock(file, block, true);
    }
    const bool madeZero = bmMakeWriter(b, t);
    image = bmImageFor(b, t, true, release);
    if (zeroed) *zeroed = madeZero;
    // 5: the image just pinned stays; trim work only past a threshold (10a).
    if (bmTrimDue()) bmTrimLocked(false, t);
    if (mayWrite) early = bmNoteNewBlock(file, t, block);
  }
  if (!early.empty()) bmWriteEarly(file, early);
  return image;
}

std::vector<TvxModifiedBlock*> TvxBufferManager::bmNoteNewBlock(TvxBaseFile* file, TvxBaseTransaction* t,
                                                                uint32_t block) {
  VX_ASSERT_HELD(padlock_);  // 1
  std::vector<TvxModifiedBlock*> early;
  const int32_t bytes = earlyWriteBytes_.load(std::memory_order_relaxed);
  if (bytes <= 0 || block == 0 || block < file->committedUsedBlocks_ || file->writer_ != t || !file->bfCanWriteEarly())
    return early;
  std::vector<uint32_t>& c = file->earlyCandidates_;
  c.push_back(block);
  const size_t batch = static_cast<size_t>(std::max(1, bytes >> file->GetBlockShift()));
  if (c.size() < 2 * batch) return early;
  // The older half; the newest blocks are likely still being filled.
  std::vector<uint32_t> take(c.begin(), c.begin() + static_cast<ptrdiff_t>(batch));
  c.erase(c.begin(), c.begin() + static_cast<ptrdiff_t>(batch));
  std::sort(take.begin(), take.end());
  take.erase(std::unique(take.begin(), take.end()), take.end());
  try {
    if (file->earlyLength_ < 0) file->earlyLength_ = file->GetFileLength();
    early.reserve(take.size());
    for (uint32_t n : take) {
      TvxReadOnlyBlock* b = bmFindBlock(file, n);
      if (!b || b->writer_ != t || n < file->committedUsedBlocks_) continue;
      TvxModifiedBlock* m = b->newest_;
      // 15: the outermost level's own image, in memory, unchanged since it
      // was last written early or never written.
      if (!m || m->early_ || m->empty_ || m->level_->outer_ || !m->cache_ || m->GetTier() != TvxTier::Mapped) continue;
      if (b->GetPinCount() > 0) {
        c.push_back(n);  // in use now: a later round takes it
        continue;
      }
      m->early_ = 1;
      bmPin(b);  // 5: its versions stay where they are while the write runs
      early.push_back(m);
    }
  } catch (...) {
    // The length could not be read (or memory ran out): these blocks are
    // written by the commit.
    for (TvxModifiedBlock* m : early) {
      m->early_ = 0;
      m->block_->Unpin();
    }
    early.clear();
  }
  return early;
}

void TvxBufferManager::bmWriteEarly(TvxBaseFile* file, const std::vector<TvxModifiedBlock*>& versions) noexcept {
  // The versions belong to the transaction whose thread runs this; they are
  // pinned (5) and their images change only through that thread's gets,
  // so they are read here without the padlock.
  std::vector<bool> written(versions.size(), false);
  const int32_t runBlocks = std::max(1, (1 << 20) >> file->GetBlockShift());
  std::vector<const uint8_t*> images;
  images.reserve(static_cast<size_t>(runBlocks));
  size_t from = 0;
  while (from < versions.size()) {
    // A run: consecutive block numbers, at most 1 MB.
    size_t to = from + 1;
    while (to < versions.size() && static_cast<int32_t>(to - from) < runBlocks &&
           versions[to]->block_->block_ == versions[to - 1]->block_->block_ + 1)
      ++to;
    images.clear();
    for (size_t i = from; i < to; ++i) images.push_back(versions[i]->cache_->Image());
    try {
      file->bfWriteEarly(versions[from]->block_->block_, images.data(), static_cast<int32_t>(to - from));
      for (size_t i = from; i < to; ++i) written[i] = true;
    } catch (...) {
      break;  // the rest is written by the commit
    }
    from = to;
  }
  TLock g(padlock_);
  for (size_t i = 0; i < versions.size(); ++i) {
    TvxModifiedBlock* m = versions[i];
    if (m->early_ == 1) m->early_ = written[i] ? 2 : 0;
    m->block_->Unpin();
    // 15a: the file holds the image now; unless someone holds it, its
    // memory serves the next new blocks instead of fresh pages.
    if (m->early_ == 2 && vxHoldEarlyImagesInFile && m->block_->GetPinCount() == 0 && m->block_->newest_ == m &&
        m->cache_ && m->cache_->GetState() == TvxTier::Mapped) {
      m->cache_->HoldInFile(file, m->block_->block_);
      m->boTouch(false);  // 10: to tier 0
    }
  }
}

std::vector<TvxBaseFile*> TvxBufferManager::bmWriteAhead(TvxBaseTransaction* t, std::vector<TvxAheadRun>& runs) {
  VX_ASSERT_HELD(padlock_);  // 1: the images stay as they are while written
  std::vector<TvxBaseFile*> ahead;
  const int64_t early = earlyWriteBytes_.load(std::memory_order_relaxed);
  if (early <= 0) return ahead;
  const int64_t bytes = std::min<int64_t>(early, vxWriteAheadBytes);
  struct TFile {
    TvxBaseFile* File;
    bool Early;  // blocks of it went out early
    std::vector<TvxModifiedBlock*> Versions;
  };
  std::vector<TFile> files;
  for (TvxBaseFile* f = t->firstFile_; f; f = f->nextInWriter_)
    if (!f->IsInMemory() && f->bfCanWriteEarly()) files.push_back({f, false, {}});
  if (files.empty()) return ahead;
  for (TvxReadOnlyBlock* b = t->firstWritten_; b; b = b->nextWritten_) {
    TvxModifiedBlock* m = b->newest_;
    if (!m || b->block_ == 0 || b->block_ < b->file_->committedUsedBlocks_) continue;
    auto it = std::find_if(files.begin(), files.end(), [&](const TFile& x) { return x.File == b->file_; });
    if (it == files.end()) continue;
    if (m->early_ == 2) {
      it->Early = true;
    } else if (!m->empty_ && !m->level_->outer_ && m->cache_ && m->GetTier() == TvxTier::Mapped) {
      it->Versions.push_back(m);  // 15: the outermost level's image in memory
    }
  }
  for (TFile& x : files) {
    TvxBaseFile* f = x.File;
    if (!x.Early && static_cast<int64_t>(x.Versions.size()) << f->GetBlockShift() < bytes) continue;
    std::sort(x.Versions.begin(), x.Versions.end(),
              [](const TvxModifiedBlock* a, const TvxModifiedBlock* b) { return a->block_->block_ < b->block_->block_; });
    if (f->earlyLength_ < 0) f->earlyLength_ = f->GetFileLength();  // 15: a rollback cuts the file back
    const size_t runBlocks = static_cast<size_t>(std::max(1, (1 << 20) >> f->GetBlockShift()));
    std::vector<const uint8_t*> images;
    for (size_t from = 0; from < x.Versions.size();) {
      size_t to = from + 1;
      while (to < x.Versions.size() && to - from < runBlocks &&
             x.Versions[to]->block_->block_ == x.Versions[to - 1]->block_->block_ + 1)
        ++to;
      images.clear();
      for (size_t i = from; i < to; ++i) images.push_back(x.Versions[i]->cache_->Image());
      f->bfWriteEarly(x.Versions[from]->block_->block_, images.data(), static_cast<int32_t>(to - from));
      for (size_t i = from; i < to; ++i) x.Versions[i]->early_ = 2;
      runs.push_back({f, x.Versions[from]->block_->block_, static_cast<uint32_t>(to - from)});  // 328
      from = to;
    }
    f->WritePendingBlocks(true, nullptr);  // C3: on disk before the journal's sync
    ahead.push_back(f);
  }
  return ahead;
}

uint8_t* TvxBufferManager::bmGetCachedBlockForWrite(TvxBaseFile* file, uint32_t block, TvxBaseTransaction* t) {
  TLock g(padlock_);
  file->bfCheckUsable();  // 6b
  TvxReadOnlyBlock* b = bmFindBlock(file, block);
  if (!b) return nullptr;
  bmMakeWriter(b, t);
  TvxReleaseHandle release;
  uint8_t* image = bmImageFor(b, t, true, release);
  release.Release();
  return image;
}

void TvxBufferManager::bmDiscardBlock(TvxBaseFile* file, uint32_t block, TvxBaseTransaction* t) {
  TLock g(padlock_);
  file->bfCheckUsable();  // 6b
  TvxReadOnlyBlock* b = bmFindBlock(file, block);
  if (!b) return;
  bmMakeWriter(b, t);
  bmStaleWriterKept(b);  // 17: the version becomes empty
  TvxModifiedBlock* m = b->newest_;
  m->empty_ = true;
  m->early_ = 0;  // 15
  if (file->IsInMemory()) m->boSetCacheBlock(nullptr);
}

bool TvxBufferManager::bmRestoreInMemory(const std::vector<TvxBaseFile*>& files,
                                         const std::vector<const std::vector<std::vector<uint8_t>>*>& images) {
  if (files.size() != images.size()) return false;
  struct TChange {
    TvxReadOnlyBlock* Block;
    TvxCacheBlock* Image;
  };
  std::vector<TChange> changes;
  auto freeImages = [&changes] {
    for (const TChange& c : changes) delete c.Image;
  };
  TLock g(padlock_);
  // Lists kept between calls for their room (padlock held).
  std::vector<TvxRestoreOverwrite>& overwrites = restoreOverwrites_;
  std::vector<TvxReadOnlyBlock*>& emptied = restoreEmptied_;
  overwrites.clear();
  emptied.clear();
  try {
    // 140: every check and every allocation before the first change.
    for (size_t f = 0; f < files.size(); ++f) {
      TvxBaseFile* file = files[f];
      const std::vector<std::vector<uint8_t>>& wanted = *images[f];
      const auto size = static_cast<size_t>(file->GetBlockSize());
      if (!file->IsInMemory() || file->writer_ || file->writingBack_ > 0 || !file->recoveryJournal_.empty() ||
          file->firstSnapshotLink_ || wanted.empty()) {
        freeImages();
        return false;
      }
      for (TvxReadOnlyBlock* b = file->firstBlock_; b; b = b->nextInFile_) {
        if (b->writer_ || b->newest_ || b->IsQueued() || b->firstSnapshot_ || b->firstSnapshotLink_) {
          freeImages();
          return false;
        }
        if (b->block_ >= wanted.size()) emptied.push_back(b);
      }
      for (uint32_t i = 0; i < wanted.size(); ++i) {
        TvxReadOnlyBlock* b = i == 0 ? file->block0_ : bmFindBlock(file, i);
        if (!b || wanted[i].size() != size) {
          freeImages();
          return false;
        }
        if (!b->empty_ && !b->cache_) b->Load();
        const uint8_t* now = b->cache_ ? b->boResident() : ZeroBlock();
        if (!b->empty_ && std::memcmp(now, wanted[i].data(), size) == 0) continue;
        // 256: a mapped committed image nobody holds takes the wanted bytes
        // where it is. The hit is withdrawn first (H2), so the pin count read
        // after it cannot grow while the padlock is held.
        if (!b->empty_ && b->cache_ && b->cache_->GetState() == TvxTier::Mapped && !b->cache_->IsHeldInFile()) {
          bmWithdrawHit(b);
          if (b->GetPinCount() == 0) {
            overwrites.push_back({b, wanted[i].data()});
            continue;
          }
        }
        auto* image = new TvxCacheBlock(file->blockSizeCode_, file->bfGetTempStorage());
        std::memcpy(image->Image(), wanted[i].data(), size);
        changes.push_back({b, image});
      }
    }
    retired_.reserve(retired_.size() + changes.size() + emptied.size());  // 5a: the changes below cannot fail
  } catch (...) {
    freeImages();
    throw;
  }
  for (const TvxRestoreOverwrite& o : overwrites) {
    TvxReadOnlyBlock* b = o.Block;
    std::memcpy(b->cache_->Image(), o.Wanted, static_cast<size_t>(b->file_->GetBlockSize()));  // 256: still mapped
    b->version_ = GetU64(b->boResident() + 8);
    if (b->block_ == 0 && b->file_->headerFactory_)
      b->file_->committedUsedBlocks_ = b->file_->headerFactory_->GetUsedBlocks(b->boResident());
  }
  for (const TChange& c : changes) {
    TvxReadOnlyBlock* b = c.Block;
    bmReplaceImage(b, c.Image);  // H2, 5a
    b->empty_ = false;
    b->version_ = GetU64(b->boResident() + 8);
    if (b->block_ == 0 && b->file_->headerFactory_)
      b->file_->committedUsedBlocks_ = b->file_->headerFactory_->GetUsedBlocks(b->boResident());
  }
  for (TvxReadOnlyBlock* b : emptied) {
    // As an in-memory commit leaves a block it emptied: zeros, freed unless
    // pinned. Its image is retired while the block is pinned (5a), else it
    // may wait as a spare for the next new block (13).
    bmWithdrawHit(b);  // H2: before the pin count decides
    if (b->cache_) bmGiveUpImage(b, b->boTakeCacheBlock());
    b->empty_ = true;
    b->version_ = 0;
    if (b->GetPinCount() == 0 && b->block_ != 0) bmFreeBlock(b);
  }
  return true;
}

void TvxBufferManager::bmRemoveFile(TvxBaseFile* file) {
  TLock g(padlock_);
  // H4: the blocks wait in limbo together and go after one drain.
  struct THold {
    int32_t& hold;
    explicit THold(int32_t& h) : hold(h) { ++hold; }
    ~THold() { --hold; }
  } hold(limboHold_);
  if (file->writer_) bmDropWriterKept(file->writer_);  // 17: before its blocks go
  bmForgetKept(file);  // 14: before its versions go
  file->bfForgetQueue();
  while (TvxReadOnlyBlock* b = file->firstBlock_) {
    while (b->newest_) {
      TvxModifiedBlock* m = b->newest_;
      b->robSetNewest(m->outer_);
      delete m;
    }
    while (b->firstSnapshotLink_) delete b->firstSnapshotLink_;
    while (b->firstSnapshot_) delete b->firstSnapshot_;
    b->robStoreQueued(false);
    bmFreeBlock(b);
  }
  bmFileLeave(file);
  // The owner uses the file on no other thread now: its nodes go at once.
  for (TvxLookupNode*& r : file->lookupRoot_) StoreEntry(r, static_cast<TvxLookupNode*>(nullptr));
  while (file->lookupNodes_) FreeNode(file, file->lookupNodes_, file->lookupNodes_);
  file->block0_ = nullptr;
  if (limboBlocks_.size() + limboNodes_.size() >= vxLimboLimit) bmDrainLimbo();  // H4
}

// ==== TvxBufferManager: parked files (P1-P4) =====================================================

namespace {
// The header bytes a revival compares: signature, block number, sequence
// number, block-size code, usable size, free-block fields, used-block
// count and creator version (the fields both header versions share).
constexpr int32_t kRevivalBytes = 40;

// 110: how far the file system's clock must be past a change time before
// no later change can stamp that time (beyond the clock's tick and the
// rounding of file systems whose times are finer than a microsecond).
constexpr int64_t kSettledChange = 1000000;

// Nothing but block 0 is cached (P3).
bool OnlyHeaderCached(const TvxReadOnlyBlock* first, const TvxReadOnlyBlock* last, const TvxReadOnlyBlock* block0) {
  return !first || (first == last && first == block0);
}
}  // namespace

namespace {
std::atomic<int64_t> parkSettleTime{2000000000};
}  // namespace

int64_t TvxBufferManager::ParkSettleTime() { return parkSettleTime.load(std::memory_order_relaxed); }

void TvxBufferManager::SetParkSettleTime(int64_t nanoseconds) {
  parkSettleTime.store(nanoseconds, std::memory_order_relaxed);
}

bool TvxBufferManager::bmFileParkable(TvxBaseFile* file, bool beforeClose) {
  // J19: a lingering journal may cover a parked file only while the file
  // keeps its descriptor (a file reopened through it is open again).
  return !(file->IsInMemory() || file->writer_ || file->writingBack_ > 0 || !file->recoveryJournal_.empty() ||
           (file->lingering_ && !beforeClose && !file->bfHoldsParkedHandle() && !file->IsOpen()) ||
           file->firstSnapshotLink_ || !file->block0_);
}

bool TvxBufferManager::bmStillParkable(TvxBaseFile* file) const {
  VX_ASSERT_HELD(padlock_);  // 1
  // P1: the blocks of a file nobody else has took no pin, writer, queue
  // entry or snapshot since they were found free of them.
  if (!bmFileParkable(file, false)) return false;
  VX_ASSERT_INVARIANT(bmBlocksHoldNothing(file));
  return true;
}

bool TvxBufferManager::bmBlocksHoldNothing(const TvxBaseFile* file) const {
  VX_ASSERT_HELD(padlock_);  // 1
  // P1a: what bmParkable's walk finds, as the steps that give and take it
  // counted it (checked builds; bmCheckInvariants compares the two).
  return file->holds_.load(std::memory_order_relaxed) == 0 && file->pins_.load(std::memory_order_seq_cst) == 0;
}

bool TvxBufferManager::bmParkable(TvxBaseFile* file, bool beforeClose) const {
  VX_ASSERT_HELD(padlock_);  // 1
  // P1: nothing of a table, a transaction or a commit may stay behind.
  if (!bmFileParkable(file, beforeClose)) return false;
  for (const TvxReadOnlyBlock* b = file->firstBlock_; b; b = b->nextInFile_)
    if (b->writer_ || b->newest_ || b->IsQueued() || b->firstSnapshot_ || b->firstSnapshotLink_ ||
        b->GetPinCount() > 0)
      return false;
  return true;
}

bool TvxBufferManager::bmParkableSinceCheck(TvxBaseFile* file) {
  VX_ASSERT_HELD(padlock_);  // 1
  // 205: a new epoch before any pin count is read. Why no pin escapes the
  // walk below, for a hit of another thread (bmTryHit):
  // - Only padlocked steps write useEpoch_, usedEpoch_ and the list, so
  //   while this runs a block's epoch is the old one exactly while it is on
  //   the list (bmNoteUsed, bmUnnoteUsed), and no padlocked pin is taken.
  // - A hit pins (a seq_cst increment of hitPinned_) and only then reads
  //   the block's epoch and the file's (seq_cst); this check stores the
  //   new epoch (seq_cst) and only then reads pin counts (hitPinned_ is
  //   read seq_cst, GetPinCount). In the single order of those operations
  //   either the hit's read of useEpoch_ comes after the store - it sees
  //   the new epoch, which no block holds yet, gives its pin back and takes
  //   the padlock - or the hit's increment comes before this walk's read of
  //   that block's count, which then shows the pin. A hit that keeps its pin
  //   read the old epoch on its block, so the block is on the list walked.
  // - A block freed or unhooked under the hit withdrew its hit image first
  //   (H2), so the hit fails on the image and touches nothing freed (H4).
  // - Blocks off the list hold the epoch of an earlier check or none: that
  //   check found them free (226: a file a check refused is never checked
  //   again) and nothing pinned them since, padlocked (that would have put
  //   them on the list) or by a hit (whose epoch test fails on them). A
  //   count read too high (a failed hit's pin not yet given back, H3) only
  //   refuses the park.
  const uint64_t ended = file->useEpoch_.load(std::memory_order_relaxed);
  file->useEpoch_.store(ended + 1, std::memory_order_seq_cst);
  bool park = bmFileParkable(file, true);
  // 552: the walk of the check before is forgotten; this one's is kept.
  bmForgetPrevUsed(file);
  // P1: only the blocks used since the last check can hold anything.
  TvxReadOnlyBlock* b = std::exchange(file->firstUsed_, nullptr);
  TvxReadOnlyBlock* walked = nullptr;
  while (b) {
    TvxReadOnlyBlock* next = std::exchange(b->nextUsed_, nullptr);
    b->prevUsed_ = nullptr;
    if (b->writer_ || b->newest_ || b->IsQueued() || b->firstSnapshot_ || b->firstSnapshotLink_ ||
        b->GetPinCount() > 0)
      park = false;
    // 552: a block a revival put back that nothing used since is not kept.
    const bool idle = b->renoted_ && b->hitPinned_.load(std::memory_order_seq_cst) == b->renotedHits_;
    b->renoted_ = false;
    if (idle) {
      b->usedEpoch_.store(0, std::memory_order_relaxed);
    } else {
      b->nextUsed_ = walked;
      if (walked) walked->prevUsed_ = b;
      walked = b;
    }
    b = next;
  }
  file->firstPrevUsed_ = walked;
  file->prevEpoch_ = walked ? ended : 0;
  VX_ASSERT_INVARIANT(park == (bmFileParkable(file, true) && bmBlocksHoldNothing(file)));  // P1a
  return park;
}

void TvxBufferManager::bmForgetPrevUsed(TvxBaseFile* file) noexcept {
  // 552: the links go; the epochs stay older than the file's, so no list
  // claims these blocks any more.
  TvxReadOnlyBlock* b = std::exchange(file->firstPrevUsed_, nullptr);
  file->prevEpoch_ = 0;
  while (b) {
    TvxReadOnlyBlock* next = std::exchange(b->nextUsed_, nullptr);
    b->prevUsed_ = nullptr;
    b = next;
  }
}

void TvxBufferManager::bmUnlinkUsed(TvxReadOnlyBlock* b, TvxReadOnlyBlock*& first) noexcept {
  if (b->prevUsed_)
    b->prevUsed_->nextUsed_ = b->nextUsed_;
  else
    first = b->nextUsed_;
  if (b->nextUsed_) b->nextUsed_->prevUsed_ = b->prevUsed_;
  b->prevUsed_ = b->nextUsed_ = nullptr;
  b->usedEpoch_.store(0, std::memory_order_relaxed);
}

void TvxBufferManager::bmUnnotePrevUsed(TvxReadOnlyBlock* b) noexcept {
  TvxBaseFile* file = b->file_;
  if (file->prevEpoch_ == 0 || b->usedEpoch_.load(std::memory_order_relaxed) != file->prevEpoch_) return;
  bmUnlinkUsed(b, file->firstPrevUsed_);
  if (!file->firstPrevUsed_) file->prevEpoch_ = 0;
}

void TvxBufferManager::bmRenotePrevUsed(TvxBaseFile* file) noexcept {
  VX_ASSERT_HELD(padlock_);  // 1
  // 552: what the last statement used is what the next one most likely uses.
  TvxReadOnlyBlock* b = std::exchange(file->firstPrevUsed_, nullptr);
  file->prevEpoch_ = 0;
  while (b) {
    TvxReadOnlyBlock* next = std::exchange(b->nextUsed_, nullptr);
    b->prevUsed_ = nullptr;
    b->usedEpoch_.store(0, std::memory_order_relaxed);  // off the list it left
    bmNoteUsed(b);  // 205: joins the current epoch's list
    b->renoted_ = true;
    b->renotedHits_ = b->hitPinned_.load(std::memory_order_relaxed);
    b = next;
  }
}

void TvxBufferManager::bmNoteUsed(TvxReadOnlyBlock* b) noexcept {
  VX_ASSERT_HELD(padlock_);  // 1
  TvxBaseFile* file = b->file_;
  const uint64_t epoch = file->useEpoch_.load(std::memory_order_relaxed);
  if (b->usedEpoch_.load(std::memory_order_relaxed) == epoch) {
    b->renoted_ = false;  // 552: used since its revival
    return;
  }
  bmUnnotePrevUsed(b);  // 552: one list at a time
  b->renoted_ = false;
  b->usedEpoch_.store(epoch, std::memory_order_relaxed);  // before any publication (release) that follows
  b->prevUsed_ = nullptr;
  b->nextUsed_ = file->firstUsed_;
  if (file->firstUsed_) file->firstUsed_->prevUsed_ = b;
  file->firstUsed_ = b;
}

void TvxBufferManager::bmUnnoteUsed(TvxReadOnlyBlock* b) noexcept {
  VX_ASSERT_HELD(padlock_);  // 1
  TvxBaseFile* file = b->file_;
  bmUnnotePrevUsed(b);  // 552
  if (b->usedEpoch_.load(std::memory_order_relaxed) != file->useEpoch_.load(std::memory_order_relaxed)) return;
  bmUnlinkUsed(b, file->firstUsed_);
}

void TvxBufferManager::bmPin(TvxReadOnlyBlock* b) noexcept {
  b->Pin();  // 1, 5
  bmNoteUsed(b);  // 205
}

void TvxBufferManager::bmParkFile(std::unique_ptr<TvxBaseFile> file) {
  if (!file) return;
  bool park;
  {
    TLock g(padlock_);
    if (!pinnedFiles_.empty()) bmFreeUnpinnedFiles(false);  // 225
    park = bmParkableSinceCheck(file.get()) &&
           !OnlyHeaderCached(file->firstBlock_, file->lastBlock_, file->block0_);  // P3
  }
  // A file taken back whose open failed goes back as it was parked, with
  // what was recorded then (P2: it was not revived since); any other file
  // records its length and last-write time now.
  const bool reparked = !file->IsOpen();
  if (reparked && file->parkedLength_ < 0) park = false;
  int64_t length = file->parkedLength_;
  int64_t time = file->parkedTime_;
  int32_t timeError = file->parkedTimeError_;
  auto* counted = file->bfCountedFile();  // counts its writes
  const int64_t revivedLength = counted ? std::exchange(counted->revivedLength_, -1) : -1;  // this close only
  bool fromRevival = false;
  if (park && !reparked) {
    if (revivedLength >= 0 && file->GetShareMode() != TvxShareMode::ReadWrite &&
        counted->writes_.load(std::memory_order_acquire) == counted->revivedWrites_) {
      fromRevival = true;
      // P2: nothing written since the revival read them, and nobody else
      // wrote it since: its share lock denies others writing.
      length = revivedLength;
      time = counted->revivedTime_;
      timeError = counted->revivedTimeError_;
    } else {
      try {
        length = file->bfLengthAndWriteTime(time, timeError);  // P2: as the close leaves them
      } catch (EvxBaseException&) {
        park = false;
      }
    }
    // P2: a file written just now gets a last-write time no later write
    // stamps, while it is still open.
    int64_t marked = 0;
    if (park && timeError == 0 && file->bfMarkWriteTime(ParkSettleTime(), time, marked)) {
      time = marked;
    } else if (park && timeError == 0 && vxos::CurrentFileTime() - time < ParkSettleTime()) {
      // P2: a write in the same clock tick as a later writer's would leave
      // the time as it is; only a file settled for longer than a tick, or
      // whose time was marked, is parked.
      park = false;
    }
  }
  // 110: the file as this park leaves it, and whether its change time is
  // past enough that any later change stamps another (the file system
  // keeps times finer than a microsecond, the clock a tick beyond it).
  vxos::TFileIdentity identity;
  bool settled = false;
  if (park && !reparked && counted) {
    identity = fromRevival ? counted->revivedIdentity_ : counted->lookedIdentity_;
    settled = identity.Known() && timeError == 0 && identity.Size == length && identity.WriteTime == time &&
              file->GetShareMode() != TvxShareMode::ReadWrite && identity.ChangeTime % 1000 != 0 &&
              vxos::CoarseFileTime() - identity.ChangeTime >= kSettledChange;
  }
  // Closed as a table closes its files (or, 110, its share locks given up);
  // a failure passes on, and the file's destruction removes its blocks.
  const bool held = park && !reparked && identity.Known() && file->bfParkHandle();
  if (!reparked && !held) {
    try {
      file->Close();
    } catch (...) {
      // 285: a close that failed removes the file as a refused park does,
      // its pinned blocks kept; the failure passes on.
      std::unique_ptr<TvxParkedFileState> state;
      {
        TLock g(padlock_);
        state = file->bfTakeParkedState();
      }
      state.reset();  // P5: outside the padlock
      TLock g(padlock_);
      if (!bmKeepWhilePinned(file)) {
        bmRemoveFile(file.get());
        file.reset();
      }
      throw;
    }
  }
  std::unique_ptr<TvxParkedFileState> unused;
  bool covered = false;
  {
    TLock g(padlock_);
    // P1, after Close retired any lingering journal; J19: a covered file
    // parked with its descriptor stays covered. One parked file per name:
    // a covered one stays, and this one is not parked.
    const auto other = std::find_if(parked_.begin(), parked_.end(),
                                    [&file](const TvxBaseFile* f) { return f->fileName_ == file->fileName_; });
    if (park && bmStillParkable(file.get()) && (other == parked_.end() || !(*other)->lingering_)) {
      if (other != parked_.end()) bmFreeParked(*other);
      if (held) bmLimitParkedHandles();  // 110
      if (!reparked) {
        file->parkedIdentity_ = identity;
        file->parkedSettled_ = settled;
      }
      file->parkedLength_ = length;
      file->parkedTime_ = time;
      file->parkedTimeError_ = timeError;
      file->keptSnapshots_ = nullptr;  // the table's counter goes with the table
      vxReserveOneMore(parked_);
      file->parked_ = true;
      parked_.push_back(file.release());
      return;
    }
    unused = file->bfTakeParkedState();
    covered = file->lingering_ != nullptr;
  }
  // P5: what the owner left with the file goes before the file's blocks
  // (outside the padlock: it may give pins back, K2).
  unused.reset();
  // J19: a covered file that is not parked after all goes below, under
  // the padlock: its chain is checkpointed first, here, where this may
  // wait for a commit holding the chain's file (J15).
  if (covered) file->bfRetireLingering();
  TLock g(padlock_);
  if (bmKeepWhilePinned(file)) return;  // 225
  bmRemoveFile(file.get());
  file.reset();
}

bool TvxBufferManager::bmKeepWhilePinned(std::unique_ptr<TvxBaseFile>& file) {
  VX_ASSERT_HELD(padlock_);  // 1
  // 285: a write-back still running or a journal covering the file leaves
  // it to its removal, as does a file left open.
  if (file->writingBack_ > 0 || file->lingering_ || !file->recoveryJournal_.empty() || file->IsOpen()) return false;
  bool pinned = false;
  for (const TvxReadOnlyBlock* b = file->firstBlock_; b && !pinned; b = b->nextInFile_)
    pinned = b->GetPinCount() > 0;  // H3: never too low
  if (!pinned) return false;
  try {
    vxReserveOneMore(pinnedFiles_);
  } catch (...) {
    return false;  // no room to keep it: removed as any other
  }
  bmDropHoldsForPins(file.get());  // 285
  if (file->bfHoldsParkedHandle()) file->bfCloseParkedHandle();
  file->keptSnapshots_ = nullptr;  // the table's counter goes with the table
  pinnedFiles_.push_back(file.release());
  return true;
}

void TvxBufferManager::bmDropHoldsForPins(TvxBaseFile* file) {
  VX_ASSERT_HELD(padlock_);  // 1
  // 285: as bmRemoveFile drops them, except that the pinned blocks stay
  // and keep the images their pins may have handed out (5a).
  if (file->writer_) bmDropWriterKept(file->writer_);  // 17: before its blocks change
  bmForgetKept(file);  // 14: before its versions go
  file->bfForgetQueue();
  for (TvxReadOnlyBlock* b = file->firstBlock_; b; b = b->nextInFile_) {
    const bool pinned = b->GetPinCount() > 0;
    while (TvxModifiedBlock* m = b->newest_) {
      b->robSetNewest(m->outer_);
      if (pinned) bmGiveUpImage(b, m->boTakeCacheBlock());  // 5a
      delete m;
    }
    // 5a: the snapshots' images first (a link's end may free its snapshot).
    if (pinned)
      for (TvxBlockSnapShot* s = b->firstSnapshot_; s; s = s->newerInBlock_) bmGiveUpImage(b, s->boTakeCacheBlock());
    while (b->firstSnapshotLink_) delete b->firstSnapshotLink_;
    while (b->firstSnapshot_) delete b->firstSnapshot_;
    b->robStoreQueued(false);
    if (b->writer_) bmUnlinkWritten(b);
  }
  bmFileLeave(file);
  while (file->firstSnapshotLink_) delete file->firstSnapshotLink_;
}

void TvxBufferManager::bmFreeUnpinnedFiles(bool all) {
  VX_ASSERT_HELD(padlock_);  // 1
  for (size_t i = pinnedFiles_.size(); i-- > 0;) {
    TvxBaseFile* f = pinnedFiles_[i];
    bool pinned = false;
    for (const TvxReadOnlyBlock* b = f->firstBlock_; b && !pinned && !all; b = b->nextInFile_)
      pinned = b->GetPinCount() > 0;  // H3: a release not seen yet keeps it one more round
    if (pinned) continue;
    pinnedFiles_.erase(pinnedFiles_.begin() + static_cast<std::ptrdiff_t>(i));
    bmRemoveFile(f);  // 225: the last pin was given back
    delete f;         // closed
  }
}

int32_t TvxBufferManager::GetPinnedFileCount() {
  TLock g(padlock_);
  return static_cast<int32_t>(pinnedFiles_.size());
}

std::unique_ptr<TvxBaseFile> TvxBufferManager::bmUnparkFile(const std::string& name) {
  TLock g(padlock_);
  if (parked_.empty()) return nullptr;
  auto find = [this](const std::string& n) {
    return std::find_if(parked_.begin(), parked_.end(), [&n](const TvxBaseFile* f) { return f->fileName_ == n; });
  };
  auto it = find(name);
  if (it == parked_.end()) {
    // Parked under the spelling its open found on disk.
    const std::string expanded = vxExpandFileNameCase(name);
    if (!expanded.empty() && expanded != name) it = find(expanded);
  }
  if (it == parked_.end()) return nullptr;
  TvxBaseFile* file = *it;
  parked_.erase(it);
  file->parked_ = false;
  return std::unique_ptr<TvxBaseFile>(file);
}

bool TvxBufferManager::bmReviveFile(TvxBaseFile* file) {
  // P2: what the disk holds now, read before the padlock is taken (nobody
  // else has the file: it was parked).
  uint8_t head[kRevivalBytes] = {};
  int64_t length = -1;
  int64_t time = 0;
  int32_t timeError = 0;
  bool read = true;
  auto* counted = file->bfCountedFile();  // counts its writes
  // 110: a descriptor taken back looked at the file after its locks; a
  // file that shows no change since a settled park keeps its header.
  const bool reused = counted && std::exchange(counted->reusedHandle_, false);
  const vxos::TFileIdentity now = reused ? counted->reopenIdentity_ : vxos::TFileIdentity{};
  const bool unchanged = reused && file->parkedSettled_ && now == file->parkedIdentity_;
  if (counted) counted->revivedLength_ = -1;
  try {
    if (!unchanged) file->ReadAtExact(kRevivalBytes, head, 0);
    const uint64_t writes = counted ? counted->writes_.load(std::memory_order_acquire) : 0;
    if (reused) {
      length = now.Size;
      time = now.WriteTime;
    } else {
      length = file->bfLengthAndWriteTime(time, timeError);
    }
    if (counted) {  // P2: for the next park, while nothing is written
      counted->revivedLength_ = length;
      counted->revivedTime_ = time;
      counted->revivedTimeError_ = timeError;
      counted->revivedWrites_ = writes;
      counted->revivedIdentity_ = reused ? now : counted->lookedIdentity_;
    }
  } catch (EvxBaseException&) {
    read = false;
  }
  const vxos::TFileIdentity& seen = counted ? counted->revivedIdentity_ : now;
  std::unique_ptr<TvxParkedFileState> stale;  // P5: dropped with the blocks, freed after the padlock
  TLock g(padlock_);
  const TvxReadOnlyBlock* b0 = file->block0_;
  // 110: another file under the name (its identity known both times) is not this one.
  bool current = read && b0 && bmStillParkable(file) && length == file->parkedLength_ &&
                 timeError == file->parkedTimeError_ && (timeError != 0 || time == file->parkedTime_) &&
                 !(seen.Known() && file->parkedIdentity_.Known() && !seen.SameFile(file->parkedIdentity_));
  if (current && !unchanged) {
    current = std::memcmp(head, file->headerSignature_, 4) == 0 && GetU32(head + 4) == 0 &&
              GetU64(head + 8) == b0->version_ && head[16] == file->blockSizeCode_ &&
              GetU32(head + 32) == file->committedUsedBlocks_;
    if (current && b0->cache_ && b0->cache_->GetState() == TvxTier::Mapped)
      current = std::memcmp(head, b0->cache_->Image(), kRevivalBytes) == 0;
  }
  file->parkedLength_ = -1;
  if (current) {
    bmRenotePrevUsed(file);  // 552
    return true;
  }
  bmRemoveFile(file);  // P2: the header is read again on the next access
  stale = file->bfTakeParkedState();
  return false;
}

void TvxBufferManager::bmFreeParked(TvxBaseFile* file) {
  VX_ASSERT_HELD(padlock_);  // 1
  auto it = std::find(parked_.begin(), parked_.end(), file);
  if (it != parked_.end()) parked_.erase(it);
  file->parked_ = false;
  bmRemoveFile(file);
  delete file;  // closed (P1): its destruction closes no more than a descriptor kept without locks (110)
}

void TvxBufferManager::bmDropParkedFiles(const std::string& prefix) {
  auto named = [&prefix](const TvxBaseFile* f) {
    return prefix.empty() ||
           (f->fileName_.size() >= prefix.size() && strncasecmp(f->fileName_.c_str(), prefix.c_str(), prefix.size()) == 0);
  };
  const bool outermost = !padlock_.IsHeldByCurrentThread();
  TLock g(padlock_);
  // J19: a chain covering a parked file of the name is checkpointed before
  // the file goes (J15) - after any commit holding the chain's file gave it
  // back, when the caller holds no padlock: the file may be deleted,
  // renamed or replaced next, where recovery could no longer redo it.
  for (;;) {
    TvxJournalSlot* slot = nullptr;
    for (const TvxBaseFile* f : parked_)
      if (f->lingering_ && named(f)) {
        slot = f->lingering_;
        break;
      }
    if (!slot) break;
    if (outermost && bmWaitForSlotFree(slot)) continue;  // the padlock was released: look again
    try {
      bmRetireSlot(slot);
    } catch (...) {
      // 6b: the files wait for recovery (bmRetireSlot left them so, uncovered).
    }
  }
  if (!pinnedFiles_.empty()) bmFreeUnpinnedFiles(false);  // 225
  for (size_t i = parked_.size(); i-- > 0;) {
    TvxBaseFile* f = parked_[i];
    if (named(f)) bmFreeParked(f);  // P4
  }
}

void TvxBufferManager::bmSweepParked() {
  VX_ASSERT_HELD(padlock_);  // 1
  parkedSweepDue_ = false;
  for (size_t i = parked_.size(); i-- > 0;) {
    TvxBaseFile* f = parked_[i];
    // P3; J19: a file a lingering journal covers stays until its chain is checkpointed.
    if (OnlyHeaderCached(f->firstBlock_, f->lastBlock_, f->block0_) && !f->lingering_) bmFreeParked(f);
  }
}

int32_t TvxBufferManager::GetParkedFileCount() {
  TLock g(padlock_);
  return static_cast<int32_t>(parked_.size());
}

void TvxBufferManager::bmLimitParkedHandles() {
  VX_ASSERT_HELD(padlock_);  // 1
  int32_t held = 0;
  for (size_t i = parked_.size(); i-- > 0;) {
    if (!parked_[i]->bfHoldsParkedHandle()) continue;
    // 110: the newest keep theirs (one more is about to join them); J19:
    // so does a file a lingering journal covers, until its chain is
    // checkpointed (its descriptor forces it then).
    if (++held >= ParkedHandleLimit && !parked_[i]->lingering_) parked_[i]->bfCloseParkedHandle();
  }
}

bool TvxBufferManager::bmKeptHandleIdentity(const std::string& name, vxos::TFileIdentity& identity) {
  TLock g(padlock_);
  for (const TvxBaseFile* f : parked_)
    if (f->fileName_ == name) {
      if (!f->parkedSettled_ || !f->parkedIdentity_.Known() || !f->bfHoldsParkedHandle() ||
          f->GetOpenMode() != TvxOpenMode::ReadWrite)
        return false;
      identity = f->parkedIdentity_;  // 130
      return true;
    }
  return false;
}

int32_t TvxBufferManager::GetParkedHandleCount() {
  TLock g(padlock_);
  int32_t held = 0;
  for (const TvxBaseFile* f : parked_) held += f->bfHoldsParkedHandle() ? 1 : 0;
  return held;
}

// ==== TvxBufferManager: commit and rollback of single blocks ===================================

void TvxBufferManager::bmKeepSnapshots(TvxReadOnlyBlock* b) {
  VX_ASSERT_HELD(padlock_);  // 1
  bmWithdrawHit(b);  // H2: before the pin count decides below
  TvxBaseFile* file = b->file_;
  TvxBlockSnapShot* snapshot = nullptr;
  for (TvxFileSnapShotLink* link = file->lastSnapshotLink_; link && b->stamp_ < link->counter_;
       link = link->prevInFile_) {
    const auto id = static_cast<size_t>(link->transaction_->snapshotId_);
    if (id < b->snapshotLinksById_.size() && b->snapshotLinksById_[id]) continue;
    if (!snapshot) {
      snapshot = new TvxBlockSnapShot(this, b);
      if (!b->empty_) {
        if (!b->cache_) b->Load();
        // 5a: a pinned image stays with the block (the commit retires it).
        snapshot->boSetCacheBlock(b->GetPinCount() > 0 ? b->boCopyImage() : b->boTakeCacheBlock());
      }
    }
    new TvxBlockSnapShotLink(snapshot, link->transaction_);
  }
  b->stamp_ = file->snapshotCounter_;
}

void TvxBufferManager::bmCommitBlock(TvxReadOnlyBlock* b, bool writeThrough) {
  VX_ASSERT_HELD(padlock_);  // 1
  TvxModifiedBlock* m = b->newest_;
  if (!m) return;
  TvxBaseFile* file = b->file_;
  if (b->stamp_ < file->snapshotCounter_ && (file->flags_ & (vxFileInMemory | 2)) != vxFileInMemory)
    bmKeepSnapshots(b);  // 8
  const bool pinned = b->GetPinCount() > 0;
  // 15: the file holds the new image already (written early, unchanged since).
  const bool written = m->early_ == 2;
  // 5a: the committed version takes the new image; a reader holding the
  // old one keeps it unchanged (retired until the block is unpinned). A
  // write-through commit of a pinned block commits a copy.
  TvxCacheBlock* image = writeThrough && pinned && m->cache_ ? m->boCopyImage() : m->boTakeCacheBlock();
  if (image && image->IsHeldInFile()) {
    // 15a, 7: the file holds it; the committed version reads it from there when needed.
    delete image;
    image = nullptr;
  }
  bmReplaceImage(b, image);
  if (!m->empty_) b->empty_ = false;
  if (!(writeThrough && pinned)) {
    // A write-through commit of a pinned block keeps the changed version.
    while (b->newest_) {
      TvxModifiedBlock* v = b->newest_;
      b->robSetNewest(v->outer_);
      delete v;
    }
    bmUnlinkWritten(b);
  }
  if (b->cache_) b->version_ = GetU64(b->boResident() + 8);
  if (!file->IsInMemory() && !written) file->QueueBlockWrite(b);  // 3, 6, W1
  if (b->block_ == 0 && b->cache_ && file->headerFactory_)
    file->committedUsedBlocks_ = file->headerFactory_->GetUsedBlocks(b->boResident());
}

bool TvxBufferManager::bmRollbackBlock(TvxReadOnlyBlock* b) {
  VX_ASSERT_HELD(padlock_);  // 1
  TvxModifiedBlock* m = b->newest_;
  if (!m) return false;
  b->robSetNewest(m->outer_);
  bmGiveUpImage(b, m->boTakeCacheBlock());  // 13
  delete m;
  if (b->newest_) {
    if (b->block_ == 0 && b->file_->headerFactory_ && !b->newest_->empty_ && b->newest_->cache_)
      b->file_->writerUsedBlocks_ = b->file_->headerFactory_->GetUsedBlocks(b->newest_->boResident());
    return false;
  }
  bmUnlinkWritten(b);
  if (b->empty_ && b->block_ != 0 && b->GetPinCount() == 0 && !b->queued_ && !b->firstSnapshot_ &&
      !b->firstSnapshotLink_) {
    bmFreeBlock(b);
    return true;
  }
  return false;
}

uint8_t* TvxBufferManager::bmResidentImage(TvxReadOnlyBlock* b) {
  TLock g(padlock_);
  if (!b->cache_) return const_cast<uint8_t*>(ZeroBlock());
  uint8_t* image = b->boResident();
  b->boTouch(false);
  return image;
}

void TvxBufferManager::bmReleaseQueuedBlock(TvxReadOnlyBlock* b) {
  TLock g(padlock_);
  b->robStoreQueued(false);
  // A reader holding the image keeps it (5a); the block reads what the file holds.
  if (TvxBlockSnapShot* s = b->lastSnapshot_) {
    bmReplaceImage(b, s->cache_ ? s->boCopyImage() : nullptr);
    if (b->cache_) b->version_ = GetU64(b->boResident() + 8);
  } else {
    bmReplaceImage(b, nullptr);  // read again from the file when needed
  }
  TvxBaseFile* file = b->file_;
  if (b->block_ == 0 && file->headerFactory_ && !file->IsInMemory()) {
    try {
      if (!b->cache_) b->Load();
      file->committedUsedBlocks_ = file->headerFactory_->GetUsedBlocks(b->boResident());
    } catch (EvxBaseException&) {
      // The header is read again on the next access.
    }
  }
}

// ==== sequence numbers and snapshot ids ====================================================

uint64_t TvxBufferManager::bmGetSequence() {
  TLock g(padlock_);
  return sequence_;
}

uint64_t TvxBufferManager::bmNextSequence() {
  TLock g(padlock_);
  return ++sequence_;
}

void TvxBufferManager::bmRaiseSequence(uint64_t value) {
  TLock g(padlock_);
  if (value > sequence_) sequence_ = value;
}

void TvxBufferManager::bmAddSnapshot(TvxBaseTransaction* t) {
  TLock g(padlock_);
  ++snapshotCount_;
  size_t id;
  if (snapshotIds_.size() * 8 < static_cast<size_t>(snapshotCount_)) {
    snapshotIds_.push_back(0);
    id = (snapshotIds_.size() - 1) * 8;
  } else {
    id = 0;
    while (snapshotIds_[id / 8] >> (id % 8) & 1) ++id;
  }
  snapshotIds_[id / 8] |= static_cast<uint8_t>(1u << (id % 8));
  if (snapshots_.size() <= id) snapshots_.resize(id + 1, nullptr);
  snapshots_[id] = t;
  t->snapshotId_ = static_cast<int32_t>(id);
}

void TvxBufferManager::bmRemoveSnapshot(TvxBaseTransaction* t) {
  TLock g(padlock_);
  const auto id = static_cast<size_t>(t->snapshotId_);
  if (t->snapshotId_ < 0 || id / 8 >= snapshotIds_.size()) return;
  snapshotIds_[id / 8] &= static_cast<uint8_t>(~(1u << (id % 8)));
  if (id < snapshots_.size()) snapshots_[id] = nullptr;
  --snapshotCount_;
  while (!snapshotIds_.empty() && snapshotIds_.back() == 0) snapshotIds_.pop_back();
  t->snapshotId_ = -1;
}

int32_t TvxBufferManager::bmSnapshotCount() {
  TLock g(padlock_);
  return snapshotCount_;
}

// ==== unit start-up =========================================================================

void vxsrBufferManagerInit() {
  // H4: with expedited barriers a hit section's entry needs no fence.
  g_hitMembarrier = vxos::ProcessBarrierAvailable();
}

void vxsrBufferManagerFini() {
  std::lock_guard<std::mutex> g(g_factoriesLock);
  delete g_factories;
  g_factories = nullptr;
}

// ==== invariant check =======================================================================

namespace {
[[noreturn]] void RaiseBroken(const char* label, const std::string& what) {
  throw EvxBufferManagerException::CreateMsgFmt("Buffer manager invariant %s broken: %s", label, what.c_str());
}
}  // namespace

void TvxBufferManager::bmCheckInvariants() {
  TLock g(padlock_);
  bmFoldAllHits();  // H5
  auto name = [](const TvxReadOnlyBlock* b) {
    return vxFormat("block %u of \"%s\"", b->block_, b->file_->fileName_.c_str());
  };
  TvxPerTier<TvxPerListKind<int64_t>> units;
  TvxPerTier<TvxPerListKind<int64_t>> listedCount;
  auto account = [&](const TvxBlockObject* o, const TvxReadOnlyBlock* b) {
    const int32_t u = vxBlockUnits(o->sizeCode_);
    const TvxTier tier = o->GetTier();
    if (!o->accounted_) RaiseBroken("10", name(b) + ": a version whose units are not counted");
    if (o->tier_ != tier) RaiseBroken("10", name(b) + ": counted in another tier than its image's");
    units[o->tier_][o->kind_] += u;
    if (tier != TvxTier::TempStorage && !o->listed_) RaiseBroken("10", name(b) + ": an image in tier 1 or 2 on no main list");
    if (tier == TvxTier::TempStorage && o->listed_) RaiseBroken("10", name(b) + ": a version in tier 0 on a main list");
    if (o->listed_) ++listedCount[o->tier_][o->kind_];
  };
  {
    // 205, 552: a block is on its file's list of the current epoch exactly
    // while it holds that epoch, and on the list of the blocks the last
    // check walked exactly while it holds the file's prevEpoch_.
    std::map<const TvxBaseFile*, std::pair<size_t, size_t>> epochs;
    for (const TvxReadOnlyBlock* b = firstBlock_; b; b = b->nextAll_) {
      const uint64_t e = b->usedEpoch_.load(std::memory_order_relaxed);
      const TvxBaseFile* f = b->file_;
      if (e != 0 && e == f->useEpoch_.load(std::memory_order_relaxed)) ++epochs[f].first;
      if (e != 0 && e == f->prevEpoch_) ++epochs[f].second;
    }
    auto walk = [&](const TvxBaseFile* f, const TvxReadOnlyBlock* first, uint64_t epoch, const char* label) {
      size_t n = 0;
      const TvxReadOnlyBlock* prev = nullptr;
      for (const TvxReadOnlyBlock* b = first; b; prev = b, b = b->nextUsed_, ++n)
        if (b->file_ != f || b->prevUsed_ != prev || b->usedEpoch_.load(std::memory_order_relaxed) != epoch)
          RaiseBroken(label, name(b) + ": on a use list of another file or epoch");
      return n;
    };
    for (const auto& [f, counts] : epochs) {
      if (walk(f, f->firstUsed_, f->useEpoch_.load(std::memory_order_relaxed), "205") != counts.first)
        RaiseBroken("205", vxFormat("file \"%s\": a block of its use epoch off its use list", f->fileName_.c_str()));
      if (f->prevEpoch_ != 0 && walk(f, f->firstPrevUsed_, f->prevEpoch_, "552") != counts.second)
        RaiseBroken("552", vxFormat("file \"%s\": a block the last check walked off that list", f->fileName_.c_str()));
    }
    for (const TvxBaseFile* f : parked_)
      if ((f->prevEpoch_ == 0) != (f->firstPrevUsed_ == nullptr))
        RaiseBroken("552",
                    vxFormat("parked file \"%s\": a list of walked blocks without its epoch", f->fileName_.c_str()));
  }
  for (TvxBaseFile* f : parked_) {
    if (!f->parked_ || f->IsOpen()) RaiseBroken("P1", vxFormat("parked file \"%s\" is open or unmarked", f->fileName_.c_str()));
    if (!bmParkable(f)) RaiseBroken("P1", vxFormat("parked file \"%s\" is still in use", f->fileName_.c_str()));
    if (f->lingering_ && !f->bfHoldsParkedHandle())
      RaiseBroken("J19", vxFormat("parked file \"%s\" is covered by a lingering journal without its descriptor",
                                  f->fileName_.c_str()));
  }
  for (TvxBaseFile* f : pinnedFiles_) {
    if (f->parked_ || f->IsOpen() || f->writer_ || f->firstSnapshotLink_)
      RaiseBroken("225", vxFormat("file \"%s\" kept for its pins is open, parked or in use", f->fileName_.c_str()));
    for (const TvxReadOnlyBlock* b = f->firstBlock_; b; b = b->nextInFile_)
      if (b->writer_ || b->newest_ || b->IsQueued() || b->firstSnapshot_)
        RaiseBroken("225", vxFormat("file \"%s\" kept for its pins has a changed block", f->fileName_.c_str()));
  }
  size_t blocks = 0;
  // P1a: per file, what its blocks hold and their pins, as a walk finds them.
  std::map<const TvxBaseFile*, std::pair<int64_t, int64_t>> held;
  for (TvxReadOnlyBlock* b = firstBlock_; b; b = b->nextAll_) {
    ++blocks;
    {
      auto& [h, p] = held[b->file_];
      h += (b->writer_ ? 1 : 0) + (b->newest_ ? 1 : 0) + (b->IsQueued() ? 1 : 0) + (b->firstSnapshot_ ? 1 : 0) +
           (b->firstSnapshotLink_ ? 1 : 0);
      p += b->GetPinCount();
    }
    if (b->nextAll_ ? b->nextAll_->prevAll_ != b : lastBlock_ != b)
      RaiseBroken("2", name(b) + ": the list of all read-only blocks is broken");
    TvxBaseFile* f = b->file_;
    if (bmFindBlock(f, b->block_) != b) RaiseBroken("2", name(b) + ": not found under its number");
    bool inFile = false;
    for (TvxReadOnlyBlock* x = f->firstBlock_; x && !inFile; x = x->nextInFile_) inFile = x == b;
    if (!inFile) RaiseBroken("2", name(b) + ": missing from its file's list");
    if (b->empty_ && b->cache_) RaiseBroken("9", name(b) + ": an empty committed version with an image");
    if (b->cache_ && b->cache_->IsHeldInFile()) RaiseBroken("15a", name(b) + ": a committed image held by its file");
    if (const uint8_t* hit = b->hitImage_.load(std::memory_order_relaxed)) {
      if (b->block_ == 0 || b->writer_ || b->empty_ || b->IsQueued() || !b->cache_ ||
          b->cache_->GetState() != TvxTier::Mapped || !b->listed_ || b->tier_ != TvxTier::Mapped ||
          (b->trackedTiers_ & vxTierBit(TvxTier::Mapped)) || !f->recoveryJournal_.empty())
        RaiseBroken("H1", name(b) + ": published for hits while not CLEAN in tier 2");
      if (hit != b->cache_->Image()) RaiseBroken("H1", name(b) + ": published with another image than its own");
    }
    if (b->GetPinCount() < 0) RaiseBroken("H3", name(b) + ": more releases than pins");
    if (b->cache_ || b->accounted_) account(b, b);
    // 4, C1: versions belong to the writer, deeper levels first.
    if (b->newest_ && !b->writer_) RaiseBroken("4", name(b) + ": changed versions without a writer");
    if (b->writer_) {
      if (f->writer_ != b->writer_) RaiseBroken("C1", name(b) + ": its writer does not write its file");
      bool listed = false;
      for (TvxReadOnlyBlock* x = b->writer_->firstWritten_; x && !listed; x = x->nextWritten_) listed = x == b;
      if (!listed) RaiseBroken("C1", name(b) + ": missing from its writer's written blocks");
      const TvxBaseTransaction* t = b->writer_;
      for (uint8_t i = 0; i < t->writerKeptCount_; ++i)
        if (t->writerKept_[i].B->writerKept_ != 1 || t->writerKept_[i].B->writer_ != t)
          RaiseBroken("17", name(b) + ": its writer keeps a block it does not write or that is not marked");
    }
    if (b->writerKept_) {
      // 17: named by one slot of its writer, pinned; a fresh slot's version
      // is its newest, not empty, with the slot's image mapped.
      TvxBaseTransaction* t = b->writer_;
      const TvxBaseTransaction::TWriterKept* slot = nullptr;
      for (uint8_t i = 0; t && i < t->writerKeptCount_; ++i)
        if (t->writerKept_[i].B == b) slot = &t->writerKept_[i];
      if (!slot || b->writerKept_ != 1) RaiseBroken("17", name(b) + ": marked as kept but in no slot of its writer");
      if (slot->File != f || slot->Block != b->block_ || b->GetPinCount() < 1)
        RaiseBroken("17", name(b) + ": a kept block's slot names another block or holds no pin");
      if (slot->Fresh) {
        const TvxModifiedBlock* v = slot->Version;
        if (v != b->newest_ || v->empty_ || !v->cache_ || v->cache_->GetState() != TvxTier::Mapped ||
            v->cache_->Image() != slot->Image)
          RaiseBroken("17", name(b) + ": a fresh slot names another version or image than the newest");
      }
    }
    for (TvxModifiedBlock* m = b->newest_; m; m = m->outer_) {
      if (m->block_ != b) RaiseBroken("4", name(b) + ": a version of another block in its chain");
      if (m->level_->transaction_ != b->writer_) RaiseBroken("4", name(b) + ": a version on a level of another transaction");
      if (m->outer_ && m->outer_->level_->tlGetDepth() >= m->level_->tlGetDepth())
        RaiseBroken("4", name(b) + ": the chain does not run to strictly shallower levels");
      if (m->cache_ || m->accounted_) account(m, b);
      if (m->early_ && (m->level_->outer_ || m->empty_ || !f->bfCanWriteEarly() || b->block_ == 0 ||
                        (m->early_ == 1 && b->GetPinCount() == 0)))
        RaiseBroken("15", name(b) + ": marked as written early but not the outermost level's image of a new block");
      if (m->cache_ && m->cache_->IsHeldInFile() && m->early_ != 2 && !m->empty_)
        RaiseBroken("15a", name(b) + ": an image held by its file that was not written there or changed since");
    }
    for (TvxBlockSnapShot* s = b->firstSnapshot_; s; s = s->newerInBlock_) {
      int32_t refs = 0;
      for (TvxBlockSnapShotLink* l = b->firstSnapshotLink_; l; l = l->nextInBlock_) refs += l->snapshot_ == s;
      if (refs != s->refs_ || refs == 0) RaiseBroken("8", name(b) + ": a snapshot's links do not match its count");
      if (s->cache_ || s->accounted_) account(s, b);
    }
  }
#if VX_INVARIANTS_CHECKED
  {
    // P1a: the counts the steps kept are what the blocks hold (a file
    // without cached blocks holds nothing).
    auto compare = [&](const TvxBaseFile* f) {
      const auto it = held.find(f);
      const int64_t h = it == held.end() ? 0 : it->second.first, p = it == held.end() ? 0 : it->second.second;
      if (f->holds_.load(std::memory_order_relaxed) != h || f->pins_.load(std::memory_order_seq_cst) != p)
        RaiseBroken("P1a", vxFormat("file \"%s\" counts %lld holds and %lld pins, its blocks %lld and %lld",
                                    f->fileName_.c_str(), static_cast<long long>(f->holds_.load()),
                                    static_cast<long long>(f->pins_.load()), static_cast<long long>(h),
                                    static_cast<long long>(p)));
    };
    for (const auto& entry : held) compare(entry.first);
    for (const TvxBaseFile* f : parked_) compare(f);
    for (const TvxBaseFile* f : pinnedFiles_) compare(f);
  }
#endif
  for (TvxTier tier : vxTiers)
    for (TvxListKind kind : vxListKinds) {
      const unsigned t = static_cast<unsigned>(tier), k = static_cast<unsigned>(kind);
      if (units[tier][kind] != used_[tier][kind])
        RaiseBroken("10", vxFormat("tier %u kind %u counts %d units, its versions hold %lld", t, k,
                                   used_[tier][kind], static_cast<long long>(units[tier][kind])));
      int64_t onList = 0;
      for (TvxBlockObject* o = main_[tier][kind].oldest; o; o = o->newer_[tier]) {
        ++onList;
        if (o->newer_[tier] ? o->newer_[tier]->older_[tier] != o : main_[tier][kind].newest != o)
          RaiseBroken("10", vxFormat("the main list of tier %u kind %u is broken", t, k));
      }
      if (onList != listedCount[tier][kind])
        RaiseBroken("10", vxFormat("the main list of tier %u kind %u holds %lld versions, %lld are listed", t, k,
                                   static_cast<long long>(onList), static_cast<long long>(listedCount[tier][kind])));
      int64_t tracked = 0;
      for (TvxBlockObject* o = trackedList_[tier][kind].oldest; o; o = o->newer_[tier]) tracked += vxBlockUnits(o->sizeCode_);
      if (tracked != tracked_[tier][kind])
        RaiseBroken("10", vxFormat("the tracked list of tier %u kind %u holds %lld units, %d are counted", t, k,
                                   static_cast<long long>(tracked), tracked_[tier][kind]));
    }
  for (const TvxRetiredImage& r : retired_) {
    bool known = false;
    for (TvxReadOnlyBlock* b = firstBlock_; b && !known; b = b->nextAll_) known = b == r.Block;
    if (!known) RaiseBroken("5a", "a retired image of a block that is gone");
  }
  if (bookkeeping_ < 0) RaiseBroken("10a", "negative bookkeeping bytes");
  if (spare_.size() > vxSpareLimit) RaiseBroken("13", "more spare images than the limit");
  for (TvxCacheBlock* c : spare_)
    if (c->GetState() != TvxTier::Mapped || c->GetTempStorage() != tempStorage_.get())
      RaiseBroken("13", "a spare image that is not mapped or was made for another temporary storage");
  int32_t ids = 0;
  for (uint8_t byte : snapshotIds_)
    for (int bit = 0; bit < 8; ++bit) ids += (byte >> bit) & 1;
  if (ids != snapshotCount_) RaiseBroken("11", vxFormat("%d snapshot ids set, %d snapshots", ids, snapshotCount_));
  (void)blocks;
}
