#include "vxsrServerTable.h"

#include <cstring>

#include "vxllStartup.h"
#include "vxllStreams.h"
#include "vxosFile.h"
#include "vxsrBlockAccess.h"
#include "vxsrBytes.h"
#include "vxsrEncryptionEngineBase.h"
#include "vxsrFileImplWin32.h"
#include "vxsrServerFolder.h"
#include "vxsrServerTransactions.h"

namespace {
constexpr int32_t kChainNext = 16;
constexpr int32_t kChainData = 20;
constexpr uint32_t kMaxDictionaryBytes = 16u << 20;
}  // namespace

TvxServerRootTable::TvxServerRootTable(TvxServerFolder* folder, const std::string& name, uint8_t openMode,
                                       uint8_t shareMode, TvxTableScope kind)
    : TvxLockedOptionsExtendableServerObject(folder),
      folder_(folder),
      fileName_(folder->sfStripExtension(name)),
      tableName_(folder->sfStripExtension(name)),
      openMode_(openMode == 1 ? 2 : openMode),
      shareMode_(shareMode),
      kind_(kind),
      dictionary_(std::make_unique<TvxDataDictionary>()) {
  srtRegister();  // R1
  folder_->GetServerEngine()->seCountTable(1);
  counted_ = true;
}

TvxServerRootTable::~TvxServerRootTable() {
  if (counted_) folder_->GetServerEngine()->seCountTable(-1);
  srtUnregister();
  srtCloseFiles();
}

TvxBaseServerEngine* TvxServerRootTable::GetEngine() const { return folder_->GetServerEngine(); }

void TvxServerRootTable::srtRegister() {
  if (registered_) return;
  folder_->sfRegisterTable(this);
  registered_ = true;
}

void TvxServerRootTable::srtUnregister() {
  if (!registered_) return;
  folder_->sfUnregisterTable(this);
  registered_ = false;
}

void TvxServerRootTable::srtRenameInMemory(const std::string& newName) {
  srtUnregister();
  fileName_ = folder_->sfStripExtension(newName);
  tableName_ = fileName_;
  dictionary_->SetBaseName(fileName_);
  srtRegister();
}

std::string TvxServerRootTable::srtFilePath(int32_t i) const {
  std::string ext = folder_->GetServerEngine()->GetTableExtension();
  TvxFilesDescriptor* files = dictionary_->GetFilesDescriptor();
  if (i > 0 && files && i < files->Count()) ext = files->GetFile(i)->GetExtension();
  return folder_->GetPath() + fileName_ + "." + ext;
}

void TvxServerRootTable::srtCloseFiles() {
  TvxBufferManager* bm = folder_->GetServerEngine()->GetBufferManager();
  for (auto& f : files_) {
    if (!f) continue;
    try {
      if (bm) bm->bmRemoveFile(f.get());
      if (f->IsOpen()) f->Close();
    } catch (...) {
    }
  }
  files_.clear();
}

void TvxServerRootTable::srtCreateFiles(TvxServerTransaction* transaction, const std::vector<std::string>& passwords,
                                        uint8_t fileFlags, uint8_t flags, TvxDataDictionary* dictionary,
                                        uint8_t encryptionKind) {
  dictionary_->Assign(*dictionary);
  dictionary_->SetBaseName(tableName_);
  password_ = passwords.empty() ? std::string() : passwords.front();
  if (kind_ != 0 || (flags & 1)) return;  // tables without disk files keep the dictionary only
  TvxBufferManager* bm = folder_->GetServerEngine()->GetBufferManager();
  TvxFilesDescriptor* files = dictionary_->GetFilesDescriptor();
  const int32_t count = files ? std::max(files->Count(), 1) : 1;
  transaction->tsUseFolder(folder_);
  for (int32_t i = 0; i < count; ++i) {
    std::unique_ptr<TvxBaseFile> f(vxCreateTableFile(srtFilePath(i), true, bm));
    f->SetFlags(fileFlags);
    if (files && i < files->Count()) f->SetBlockSizeCode(files->GetFile(i)->GetBlockSize());
    // Encrypted when the dictionary names an engine and a password is given.
    if (!dictionary_->GetEncryptionEngine().empty() && !passwords.empty()) {
      f->SetEncryptionEngineName(dictionary_->GetEncryptionEngine());
      f->SetEncryptionKind(encryptionKind);
    }
    f->Open(vxOpenReadWrite, vxShareExclusive, false, true);
    files_.push_back(std::move(f));
    files_.back()->bfCreateHeader(transaction, passwords, "VX!2");
  }
  srtWriteDictionary(transaction);
}

void TvxServerRootTable::srtWriteDictionary(TvxServerTransaction* transaction) {
  TvxMemoryStream stream;
  vxWriteDictionaryToStream(*dictionary_, &stream, vxEngineVersion);
  const uint32_t length = static_cast<uint32_t>(stream.GetSize());
  const uint8_t* bytes = stream.GetMemory();
  TvxBaseFile* file = files_.front().get();
  TvxBlockAccess access(file, 0, fileName_, nullptr);
  auto header = access.baOpenHeader(transaction, true);
  const int32_t usable = access.baGetUsableSize();
  const int32_t perBlock = usable - kChainData;
  uint32_t first = 0;
  uint8_t* previous = nullptr;
  TvxReleaseHandle previousRelease;
  for (uint32_t done = 0; done < length;) {
    TvxReleaseHandle r;
    uint8_t* image = header->AllocateBlock(transaction, vxOwnerDictionaryChain, r);
    std::memcpy(image, "VXDD", 4);
    const uint32_t block = vxsr::GetU32(image + 4);
    const uint32_t n = std::min<uint32_t>(static_cast<uint32_t>(perBlock), length - done);
    vxsr::PutU32(image + kChainNext, 0);
    std::memcpy(image + kChainData, bytes + done, n);
    done += n;
    if (previous) {
      vxsr::PutU32(previous + kChainNext, block);
      previousRelease.Release();
    } else {
      first = block;
    }
    previous = image;
    previousRelease = std::move(r);
  }
  if (previous) previousRelease.Release();
  const int32_t at = header->FindOrAddSection("DICT", 8, true, true);
  uint8_t* h = header->GetHeader();
  vxsr::PutU32(h + at, first);
  vxsr::PutU32(h + at + 4, length);
}

void TvxServerRootTable::srtReadDictionary() {
  TvxBaseFile* file = files_.front().get();
  TvxBlockAccess access(file, 0, fileName_, nullptr);
  uint32_t block = 0;
  uint32_t length = 0;
  {
    auto header = access.baOpenHeader(nullptr, false);
    int32_t at = 0;
    try {
      at = header->FindOrAddSection("DICT", 8, true, false);
    } catch (EvxBaseException&) {
      throw EvxServerEngineException::CreateCodeFmt(9992, "Table \"%s\" has no dictionary", fileName_.c_str());
    }
    block = vxsr::GetU32(header->GetHeader() + at);
    length = vxsr::GetU32(header->GetHeader() + at + 4);
  }
  if (length == 0 || length > kMaxDictionaryBytes)
    throw EvxServerEngineException::CreateCodeFmt(8961, "Dictionary of \"%s\" has an invalid length %u",
                                                  fileName_.c_str(), length);
  const int32_t perBlock = access.baGetUsableSize() - kChainData;
  std::vector<uint8_t> bytes;
  bytes.reserve(length);
  while (bytes.size() < length) {
    if (block == 0)
      throw EvxServerEngineException::CreateCodeFmt(8961, "Dictionary chain of \"%s\" ends early", fileName_.c_str());
    access.baCheckValidBlock(block, nullptr);
    TvxReleaseHandle r;
    const uint8_t* image = access.baGetBlock(nullptr, block, r, false, vxOwnerDictionaryChain);
    const size_t n = std::min<size_t>(static_cast<size_t>(perBlock), length - bytes.size());
    bytes.insert(bytes.end(), image + kChainData, image + kChainData + n);
    block = vxsr::GetU32(image + kChainNext);
    r.Release();
  }
  TvxStaticMemoryStream stream(bytes.data(), static_cast<int32_t>(bytes.size()));
  auto dictionary = std::make_unique<TvxDataDictionary>();
  if (int32_t r = dictionary->ReadFromStream(&stream, tableName_)) throw EvxServerEngineException::CreateCode(r);
  dictionary_ = std::move(dictionary);
}

void TvxServerRootTable::srtOpenFiles(TvxServerTransaction* transaction, const std::vector<std::string>& passwords,
                                      uint8_t encryptionKind, uint8_t fileFlags) {
  (void)transaction;
  srtCloseFiles();
  TvxBufferManager* bm = folder_->GetServerEngine()->GetBufferManager();
  const TvxOpenMode mode = openMode_ == 0 ? vxOpenRead : vxOpenReadWrite;
  const TvxShareMode share = shareMode_ == 0 ? vxShareExclusive : shareMode_ == 1 ? vxShareReadWrite : vxShareRead;
  std::unique_ptr<TvxBaseFile> main(vxCreateTableFile(srtFilePath(0), true, bm));
  main->SetFlags(fileFlags);
  main->SetEncryptionKind(encryptionKind);
  vxos::TFileAttributes a;
  if (vxos::FileSystem().GetAttributes(main->GetFileName(), a) != 0 || !a.Exists)
    throw EvxServerEngineException::CreateCodeFmt(vxec::TableNotFound, "Root table \"%s\" not found",
                                                  tableName_.c_str());
  main->Open(mode, share, false, false);
  files_.push_back(std::move(main));
  // The header: a password that does not fit answers 10015.
  TvxReleaseHandle r;
  bm->bmGetHeaderBlock(files_.front().get(), nullptr, false, passwords, r);
  r.Release();
  // The password in use is the one of the list that opened the file.
  password_.clear();
  if (auto* e = dynamic_cast<TvxBaseEncryptionEngine*>(files_.front()->GetEncryption())) password_ = e->GetUsedKey();
  srtReadDictionary();
  TvxFilesDescriptor* files = dictionary_->GetFilesDescriptor();
  for (int32_t i = 1; files && i < files->Count(); ++i) {
    std::unique_ptr<TvxBaseFile> f(vxCreateTableFile(srtFilePath(i), true, bm));
    f->SetFlags(fileFlags);
    f->SetEncryptionKind(encryptionKind);
    f->Open(mode, share, false, false);
    files_.push_back(std::move(f));
  }
}

int32_t TvxServerRootTable::srtUse() { return vxLockedIncrement(&inUse_); }
int32_t TvxServerRootTable::srtRelease() { return vxLockedDecrement(&inUse_); }
int32_t TvxServerRootTable::srtGetInUse() const { return vxLockedCompareExchange(const_cast<int32_t*>(&inUse_), 0, 0); }

bool TvxServerRootTable::srtCanClose(bool force, bool releaseCursors, int32_t expected) {
  (void)force;
  (void)releaseCursors;
  if (srtGetInUse() != expected) return false;
  TvxPadlockGuard g(lockQueueLock_);
  return !firstGranted_ && !firstWaiting_ && !firstFurther_ && !pendingUpgrade_;
}

// ---- lock queue ---------------------------------------------------------------------------------

bool TvxServerRootTable::srtCompatible(TvxServerTransactionLevelTableLink* link) {
  TvxServerTransaction* t = link->GetTransaction();
  for (TvxServerTransactionLevelTableLink* g = firstGranted_; g; g = g->TableNext) {
    if (g == link || g->GetTransaction() == t) continue;
    if (link->GetExclusive() || g->GetExclusive()) return false;
  }
  return true;
}

int32_t TvxServerRootTable::srtCheckTransactionLock(TvxServerTransactionLevelTableLink* link) {
  TvxPadlockGuard g(lockQueueLock_);
  if (!srtCompatible(link)) return 1;
  // R3: a new request queues behind links of other transactions that wait.
  if (!link->GetConvertedFrom())
    for (TvxServerTransactionLevelTableLink* w = firstWaiting_; w; w = w->TableNext)
      if (w->GetTransaction() != link->GetTransaction()) return 1;
  return 0;
}

void TvxServerRootTable::srtProcessWaiting() {
  TvxPadlockGuard g(lockQueueLock_);
  if (pendingUpgrade_ && srtCompatible(pendingUpgrade_)) pendingUpgrade_->ttlGrant();
  if (pendingUpgrade_) return;
  while (firstWaiting_ && srtCompatible(firstWaiting_)) firstWaiting_->ttlGrant();
}

namespace {
void ListAppend(TvxServerTransactionLevelTableLink*& first, TvxServerTransactionLevelTableLink*& last,
                TvxServerTransactionLevelTableLink* link) {
  link->TablePrev = last;
  link->TableNext = nullptr;
  if (last)
    last->TableNext = link;
  else
    first = link;
  last = link;
}
void ListRemove(TvxServerTransactionLevelTableLink*& first, TvxServerTransactionLevelTableLink*& last,
                TvxServerTransactionLevelTableLink* link) {
  if (link->TablePrev)
    link->TablePrev->TableNext = link->TableNext;
  else if (first == link)
    first = link->TableNext;
  if (link->TableNext)
    link->TableNext->TablePrev = link->TablePrev;
  else if (last == link)
    last = link->TablePrev;
  link->TablePrev = link->TableNext = nullptr;
}
}  // namespace

void TvxServerRootTable::srtListEnter(TvxServerTransactionLevelTableLink* link) {
  TvxPadlockGuard g(lockQueueLock_);
  switch (link->GetState()) {
    case TvxServerTransactionLevelTableLink::StateWaiting:
      link->TableListKind = 0;
      ListAppend(firstWaiting_, lastWaiting_, link);
      break;
    case TvxServerTransactionLevelTableLink::StatePendingUpgrade:
      link->TableListKind = 1;
      pendingUpgrade_ = link;
      break;
    default:
      if (link->GetSnapshot()) {
        link->TableListKind = 3;
        ListAppend(firstFurther_, lastFurther_, link);
      } else {
        link->TableListKind = 2;
        ListAppend(firstGranted_, lastGranted_, link);
      }
      break;
  }
}

void TvxServerRootTable::srtListLeave(TvxServerTransactionLevelTableLink* link) {
  TvxPadlockGuard g(lockQueueLock_);
  switch (link->TableListKind) {
    case 0:
      ListRemove(firstWaiting_, lastWaiting_, link);
      break;
    case 1:
      if (pendingUpgrade_ == link) pendingUpgrade_ = nullptr;
      break;
    case 3:
      ListRemove(firstFurther_, lastFurther_, link);
      break;
    default:
      ListRemove(firstGranted_, lastGranted_, link);
      break;
  }
}

int32_t TvxServerRootTable::srtGrantedCount() {
  TvxPadlockGuard g(lockQueueLock_);
  int32_t n = 0;
  for (auto* l = firstGranted_; l; l = l->TableNext) ++n;
  return n;
}

int32_t TvxServerRootTable::srtWaitingCount() {
  TvxPadlockGuard g(lockQueueLock_);
  int32_t n = 0;
  for (auto* l = firstWaiting_; l; l = l->TableNext) ++n;
  return n;
}

// ---- commit (R4) ---------------------------------------------------------------------------------

void TvxServerRootTable::srtBeginCommit() {
  commitLock_.Lock();
  commitPortal_.BeginWrite();
}

void TvxServerRootTable::srtEndCommit(TvxServerTransaction* transaction) {
  try {
    sbtReleaseTransactionLocks(transaction);
  } catch (...) {
    commitPortal_.EndWrite();
    throw;
  }
  commitPortal_.EndWrite();
}

void TvxServerRootTable::srtUnlockCommit() { commitLock_.Unlock(); }
