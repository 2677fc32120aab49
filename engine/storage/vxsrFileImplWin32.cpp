// The storage engine's files over the operating system, and the flush thread.
#include "vxsrFileImplWin32.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <utility>

#include "vxllMemory.h"
#include "vxllScratch.h"
#include "vxosClock.h"
#include "vxosError.h"
#include "vxosFileTime.h"

namespace {

constexpr const char* kOpenText = "INTERNAL: File could not be opened [%s, error %d, %s]";
constexpr const char* kCloseText = "INTERNAL: File could not be closed [%s, error %d, %s]";
constexpr const char* kReadText = "INTERNAL: Error when reading from file [%s, error %d, %s]";
constexpr const char* kWriteText = "INTERNAL: Error when writing to file [%s, error %d, %s]";
constexpr const char* kEofText = "INTERNAL: Error when setting end-of-file [%s, error %d, %s]";
constexpr const char* kFlushText = "INTERNAL: Error when flushing file [%s, error %d, %s]";
constexpr const char* kReadExactText = "INTERNAL: Could not read exact number of bytes from file [%s, %d bytes]";
constexpr const char* kWriteExactText = "INTERNAL: Could not write exact number of bytes to file [%s, %d bytes]";
constexpr int32_t kStartWriteBackBytes = 256 << 10;  // writes from this size start their write-back
constexpr const char* kSeekText = "INTERNAL: Error when seeking to position in file [%s, offset %lld, error %d, %s]";

// The error number standing for Windows error 50 (not supported).
constexpr int32_t kNotSupported = EOPNOTSUPP;

TvxFlushThread* g_flushThread = nullptr;

TvxBaseFile* NewSingleHandleFile() { return new TvxBaseWin32File(); }
TvxBaseFile* NewTableFile() { return new TvxDualWin32File(); }

// The file system's request for an open of `access` letting others do `share`.
vxos::TFileOpenRequest OpenRequest(TvxOpenMode access, TvxShareMode share) {
  vxos::TFileOpenRequest r;
  r.Access = access == TvxOpenMode::Read    ? vxos::FileAccessRead
             : access == TvxOpenMode::Write ? vxos::FileAccessWrite
                                            : vxos::FileAccessRead | vxos::FileAccessWrite;
  r.Share = share == TvxShareMode::Exclusive ? 0
            : share == TvxShareMode::Read    ? vxos::FileShareRead
                                             : vxos::FileShareRead | vxos::FileShareWrite;
  return r;
}

std::string DirectoryOf(const std::string& name) {
  std::string::size_type p = name.rfind('/');
  return p == std::string::npos ? std::string() : name.substr(0, p + 1);
}

// Waits on `cv` until `ready` or until `dueTick` of the engine clock has
// passed; the clock may be a test's, so the wait looks at it again at least
// every 50 ms.
template <class Pred>
bool WaitUntilTick(std::condition_variable& cv, std::unique_lock<std::mutex>& lk, uint64_t dueTick, Pred ready) {
  while (!ready()) {
    const uint64_t now = vxos::TickCount64();
    if (now >= dueTick) return false;
    const uint64_t slice = std::min<uint64_t>(dueTick - now, 50);
    cv.wait_for(lk, std::chrono::milliseconds(slice));
  }
  return true;
}

}  // namespace

TvxCreateFileProc vxSingleHandleFileClass = nullptr;
TvxCreateFileProc vxTableFileClass = nullptr;

// ==== TvxBaseWin32File ====================================================================

TvxBaseWin32File::TvxBaseWin32File() = default;

TvxBaseWin32File::~TvxBaseWin32File() {
  bfRetireLingering();  // J15: the journal covering the file goes first
  if (TvxFlushThread* ft = flushThread_.load()) ft->Dequeue(this);
  padlock_.Lock();
  WaitIdle();
  padlock_.Unlock();
  if (handle_ != vxos::InvalidFileHandle && handle_ != vxInMemoryFileHandle) vxos::FileSystem().Close(handle_);
  handle_ = vxos::InvalidFileHandle;
  bfCloseParkedHandle();
}

void TvxBaseWin32File::WaitIdle() {
  std::unique_lock<std::mutex> lk(idleMutex_);
  idleCv_.wait(lk, [this] { return idle_; });
}

void TvxBaseWin32File::bfSetIdle(bool idle) {
  std::lock_guard<std::mutex> g(idleMutex_);
  idle_ = idle;
  if (idle) idleCv_.notify_all();
}

void TvxBaseWin32File::bfRaise(int32_t code, const std::string& message) const {
  if (message.empty()) throw EvxBaseWin32FileException::CreateCode(code);
  throw EvxBaseWin32FileException::CreateCodeMsg(code, message);
}

void TvxBaseWin32File::bfRaiseOS(int32_t code, const char* format, int32_t err) const {
  std::string text = vxos::SysErrorMessage(err);
  std::string message = vxFormat(format, fileName_.c_str(), err, text.c_str());
  vxos::SetLastError(err);
  bfRaise(code, message);
  throw EvxBaseFileException::CreateCodeMsg(code, message);  // not reached
}

void TvxBaseWin32File::bfCheckOpen() const {
  if (!fileName_.empty() && handle_ != vxos::InvalidFileHandle) return;
  if (lastOpenError_ != 0) bfRaiseOS(vxec::CannotAccessFile, kOpenText, lastOpenError_);
  bfRaise(vxec::FileInvalidData, {});
}

vxos::TFileHandle TvxBaseWin32File::CreateHandle(const std::string& name, TvxOpenMode access, TvxShareMode share,
                                                 bool writeThrough, bool create, bool randomAccess) {
  vxos::TFileOpenRequest r = OpenRequest(access, share);
  r.Create = create;
  r.WriteThrough = writeThrough && (r.Access & vxos::FileAccessWrite);
  r.RandomAccess = randomAccess;
  vxos::TFileHandle h = vxos::InvalidFileHandle;
  if (int32_t e = vxos::FileSystem().Open(name, r, h)) {
    lastOpenError_ = e;
    std::string text = vxos::SysErrorMessage(e);
    vxos::SetLastError(e);
    bfRaise(vxec::CannotAccessFile, vxFormat(kOpenText, name.c_str(), e, text.c_str()));
  }
  return h;
}

void TvxBaseWin32File::bfOpenHandles(TvxOpenMode mode, TvxShareMode share, bool writeThrough, bool create) {
  handle_ = CreateHandle(fileName_, mode, share, writeThrough, create, false);
}

namespace {
// An absolute name without an empty, "." or ".." component: its expansion
// (vxExpandFileNameCase) answers it unchanged. Names with "/." anywhere
// are left to the expansion, which decides.
bool PlainlyFullName(const std::string& name) {
  return !name.empty() && name[0] == '/' && name.find("//") == std::string::npos &&
         name.find("/.") == std::string::npos;
}
}  // namespace

void TvxBaseWin32File::Open(TvxOpenMode mode, TvxShareMode share, bool writeThrough, bool create) {
  if (IsOpen() || fileName_.empty()) bfRaise(vxec::FileInvalidData, {});
  lastOpenError_ = 0;
  if (IsInMemory()) {
    handle_ = vxInMemoryFileHandle;
  } else {
    if (!create) {
      // A reopened file's name was expanded at its first open (and found
      // plain then: the name is looked at once per name, not per open).
      if (!plainName_ && !(plainName_ = PlainlyFullName(fileName_))) {
        std::string expanded = vxExpandFileNameCase(fileName_);
        if (!expanded.empty()) fileName_ = std::move(expanded);
      }
      bool readOnly = foundReadOnly_ > 0;  // as the caller found the name a moment ago
      if (foundReadOnly_ < 0) {
        vxos::TFileAttributes a;
        readOnly = vxos::FileSystem().GetAttributes(fileName_, a) == 0 && a.Exists && a.ReadOnly;
        foundIdentity_ = a.Identity;
      }
      if (readOnly) mode = TvxOpenMode::Read;
    }
    foundReadOnly_ = -1;
    const bool keptOnly = std::exchange(foundKeptOnly_, false) && !create;
    if (create) bfCloseParkedHandle();
    if (create || !bfTakeBackParkedHandle(mode, share, writeThrough, keptOnly)) {
      if (keptOnly) {
        // 130: the name was not looked up; the caller does that now.
        foundIdentity_ = vxos::TFileIdentity{};
        bfRaise(vxec::TableNotFound, "the parked descriptor does not serve");
      }
      bfOpenHandles(mode, share, writeThrough, create);
    }
    foundIdentity_ = vxos::TFileIdentity{};
  }
  openMode_ = mode;
  shareMode_ = share;
  writeThrough_ = writeThrough;
  position_ = 0;
  // Until this handle forced it to disk - except a descriptor taken back
  // from a park (111), which was never closed and still names the file
  // forced through it before (J19).
  if (!reusedHandle_) onDisk_.store(false, std::memory_order_release);
}

bool TvxBaseWin32File::bfTakeBackParkedHandle(TvxOpenMode mode, TvxShareMode share, bool writeThrough,
                                              bool keptOnly) {
  reusedHandle_ = false;
  if (parkedHandle_ == vxos::InvalidFileHandle) return false;
  vxos::IFileSystem& fs = vxos::FileSystem();
  // 111: only for the open it was made for, while the name leads to it.
  bool serves = mode == openMode_ && share == shareMode_ && writeThrough == writeThrough_ &&
                foundIdentity_.SameFile(parkedIdentity_);
  if (serves) {
    // The locks first: no other engine's writer starts after them; then
    // the look that shows any change made before (110).
    serves = fs.RetakeShareMode(parkedHandle_, OpenRequest(mode, bfLockedShare(share))) == 0;
    // 130: unlooked-up, the file must be as the settled park left it, with a name.
    if (serves && (fs.GetIdentity(parkedHandle_, reopenIdentity_) != 0 || !reopenIdentity_.SameFile(parkedIdentity_) ||
                   (keptOnly && (!parkedSettled_ || reopenIdentity_ != parkedIdentity_ || reopenIdentity_.Links == 0)))) {
      (void)fs.ReleaseShareMode(parkedHandle_);
      serves = false;
    }
  }
  if (!serves) {
    bfCloseParkedHandle();  // J19: a chain covering the file is checkpointed first
    return false;
  }
  handle_ = std::exchange(parkedHandle_, vxos::InvalidFileHandle);
  reusedHandle_ = true;
  return true;
}

bool TvxBaseWin32File::bfParkHandle() noexcept {
  if (IsInMemory() || handle_ == vxos::InvalidFileHandle || lastOpenError_ != 0) return false;
  // J19: a chain of lingering journals covering the file goes on covering
  // it while it is parked with this descriptor (unlike Close, J15).
  if (TvxFlushThread* ft = flushThread_.load()) ft->Dequeue(this);
  TvxPadlockGuard g(padlock_);
  WaitIdle();
  // 111: without its locks the handle is kept, not used.
  if (vxos::FileSystem().ReleaseShareMode(handle_) != 0) return false;
  bfCloseParkedHandle();
  parkedHandle_ = handle_;
  handle_ = vxos::InvalidFileHandle;
  bfForgetHandles();
  return true;
}

void TvxBaseWin32File::bfCloseParkedHandle() noexcept {
  if (parkedHandle_ == vxos::InvalidFileHandle) return;
  // J19: a chain that covers the parked file is checkpointed through this
  // descriptor before it goes (the cache's own housekeeping never closes
  // a covered file's descriptor under the padlock, where this could not
  // wait for the chain's file).
  bfRetireLingering();
  (void)vxos::FileSystem().Close(parkedHandle_);
  parkedHandle_ = vxos::InvalidFileHandle;
}

void TvxBaseWin32File::bfForceToDisk() {
  if (handle_ != vxos::InvalidFileHandle || parkedHandle_ == vxos::InvalidFileHandle) {
    WritePendingBlocks(true, nullptr);
    return;
  }
  // J19: a parked file covered by a chain is forced through the descriptor
  // it kept; its queue is empty (P1) and no flush runs on it.
  TvxPadlockGuard g(padlock_);
  WaitIdle();  // W4
  if (int32_t e = vxos::FileSystem().DataSync(parkedHandle_)) bfRaiseOS(vxec::WriteFailure, kFlushText, e);
  onDisk_.store(true, std::memory_order_release);
}

void TvxBaseWin32File::bfCloseHandle(vxos::TFileHandle& handle) {
  if (handle == vxos::InvalidFileHandle) return;
  vxos::TFileHandle h = handle;
  handle = vxos::InvalidFileHandle;
  if (h == vxInMemoryFileHandle) return;
  if (int32_t e = vxos::FileSystem().Close(h)) bfRaiseOS(vxec::FileCloseFailure, kCloseText, e);
}

void TvxBaseWin32File::Close() {
  bfRetireLingering();  // J15: the journal covering the file goes first
  if (TvxFlushThread* ft = flushThread_.load()) ft->Dequeue(this);
  padlock_.Lock();
  try {
    WaitIdle();
    if (lastOpenError_ != 0) {
      lastOpenError_ = 0;
    } else {
      bfCheckOpen();
      bfCloseAll();
    }
  } catch (...) {
    padlock_.Unlock();
    throw;
  }
  padlock_.Unlock();
}

void TvxBaseWin32File::bfCloseAll() { bfCloseHandle(handle_); }

void TvxBaseWin32File::Reopen() {
  if (lastOpenError_ != 0) bfRaiseOS(vxec::CannotAccessFile, kOpenText, lastOpenError_);
  if (IsInMemory()) return;
  bfCloseHandle(handle_);
  try {
    handle_ = CreateHandle(fileName_, openMode_, shareMode_, writeThrough_, false, false);
  } catch (EvxBaseException&) {
    vxos::Sleep(25);
    handle_ = CreateHandle(fileName_, openMode_, shareMode_, writeThrough_, false, false);
    lastOpenError_ = 0;  // the retry worked: the first failure is history
  }
}

void TvxBaseWin32File::bfAfterSizeOrSync() {
  // W3: a descriptor here keeps nothing of a sync or of a new end of file
  // that a fresh one would not see, so the handle stays open; a stored open
  // failure is still reported as the reopen would (9221).
  if (lastOpenError_ != 0) bfRaiseOS(vxec::CannotAccessFile, kOpenText, lastOpenError_);
}

int64_t TvxBaseWin32File::bfFileSize(vxos::TFileHandle handle) {
  int64_t size = 0;
  if (int32_t e = vxos::FileSystem().GetSize(handle, size)) {
    std::string text = vxos::SysErrorMessage(e);
    vxos::SetLastError(e);
    bfRaise(vxec::ReadFailure, vxFormat(kSeekText, fileName_.c_str(), 0LL, e, text.c_str()));
  }
  return size;
}

int64_t TvxBaseWin32File::GetSize() {
  bfCheckOpen();
  position_ = bfFileSize(handle_);
  return position_;
}

int64_t TvxBaseWin32File::GetFileLength() {
  bfCheckOpen();
  return bfFileSize(handle_);
}

int64_t TvxBaseWin32File::bfSeek(int64_t offset, int32_t code) {
  if (offset < 0) {
    std::string text = vxos::SysErrorMessage(EINVAL);
    vxos::SetLastError(EINVAL);
    bfRaise(code, vxFormat(kSeekText, fileName_.c_str(), static_cast<long long>(offset), EINVAL, text.c_str()));
  }
  return offset;
}

int32_t TvxBaseWin32File::bfReadFrom(vxos::TFileHandle handle, int32_t count, void* buffer) {
  return bfReadFromAt(handle, count, buffer, position_.load(std::memory_order_relaxed));
}

void TvxBaseWin32File::bfReadExactFrom(vxos::TFileHandle handle, int32_t count, void* buffer) {
  bfReadExactFromAt(handle, count, buffer, position_.load(std::memory_order_relaxed));
}

void TvxBaseWin32File::bfWriteExactTo(vxos::TFileHandle handle, int32_t count, const void* buffer) {
  bfWriteExactToAt(handle, count, buffer, position_.load(std::memory_order_relaxed));
}

int32_t TvxBaseWin32File::bfReadFromAt(vxos::TFileHandle handle, int32_t count, void* buffer, int64_t offset) {
  size_t done = 0;
  if (count < 0) bfRaiseOS(vxec::ReadFailure, kReadText, EINVAL);
  if (int32_t e = vxos::FileSystem().ReadAt(handle, buffer, static_cast<size_t>(count), offset, done))
    bfRaiseOS(vxec::ReadFailure, kReadText, e);
  position_.store(offset + static_cast<int64_t>(done), std::memory_order_relaxed);
  return static_cast<int32_t>(done);
}

void TvxBaseWin32File::bfReadExactFromAt(vxos::TFileHandle handle, int32_t count, void* buffer, int64_t offset) {
  if (bfReadFromAt(handle, count, buffer, offset) != count)
    bfRaise(vxec::ReadFailure, vxFormat(kReadExactText, fileName_.c_str(), count));
}

void TvxBaseWin32File::bfWriteExactToAt(vxos::TFileHandle handle, int32_t count, const void* buffer, int64_t offset) {
  if (count < 0) bfRaiseOS(vxec::WriteFailure, kWriteText, EINVAL);
  const vxos::TWritePiece piece{buffer, static_cast<size_t>(count)};
  bfWriteExactToAt(handle, &piece, 1, offset);
}

void TvxBaseWin32File::bfWriteExactToAt(vxos::TFileHandle handle, const vxos::TWritePiece* pieces, size_t count,
                                        int64_t offset) {
  size_t total = 0;
  for (size_t i = 0; i < count; ++i) total += pieces[i].Size;
  size_t done = 0;
  writes_.fetch_add(1, std::memory_order_relaxed);  // P2: before the file changes
  int32_t e = count == 1 ? vxos::FileSystem().WriteAt(handle, pieces[0].Data, total, offset, done)
                         : vxos::FileSystem().WriteGatherAt(handle, pieces, count, offset, done);
  if (e) bfRaiseOS(vxec::WriteFailure, kWriteText, e);
  position_.store(offset + static_cast<int64_t>(done), std::memory_order_relaxed);
  if (done != total)
    bfRaise(vxec::WriteFailure, vxFormat(kWriteExactText, fileName_.c_str(), static_cast<int32_t>(total)));
  // Large writes (runs of table blocks, chunks of journal records) are
  // followed by a sync: the disk may start on them at once. Only a hint,
  // its answer is of no consequence.
  if (total >= static_cast<size_t>(kStartWriteBackBytes))
    (void)vxos::FileSystem().StartWriteBack(handle, offset, static_cast<int64_t>(total));
}

int32_t TvxBaseWin32File::Read(int32_t count, void* buffer) {
  bfCheckOpen();
  return bfReadFrom(handle_, count, buffer);
}

void TvxBaseWin32File::ReadExact(int32_t count, void* buffer) {
  bfCheckOpen();
  bfReadExactFrom(handle_, count, buffer);
}

vxos::TFileHandle TvxBaseWin32File::bfReadHandle() const {
  bfCheckOpen();
  return handle_;
}

int32_t TvxBaseWin32File::ReadAt(int32_t count, void* buffer, int64_t offset) {
  const vxos::TFileHandle handle = bfReadHandle();
  return bfReadFromAt(handle, count, buffer, bfSeek(offset, vxec::ReadFailure));
}

void TvxBaseWin32File::ReadAtExact(int32_t count, void* buffer, int64_t offset) {
  const vxos::TFileHandle handle = bfReadHandle();
  bfReadExactFromAt(handle, count, buffer, bfSeek(offset, vxec::ReadFailure));
}

void TvxBaseWin32File::WriteExact(int32_t count, const void* buffer) {
  bfCheckOpen();
  bfWriteExactTo(handle_, count, buffer);
}

void TvxBaseWin32File::WriteAtExact(int32_t count, const void* buffer, int64_t offset) {
  bfCheckOpen();
  bfWriteExactToAt(handle_, count, buffer, bfSeek(offset, vxec::ReadFailure));
}

void TvxBaseWin32File::SetFileLength(int64_t length) {
  bfCheckOpen();
  if (IsInMemory()) return;
  writes_.fetch_add(1, std::memory_order_relaxed);  // P2
  if (int32_t err = vxos::FileSystem().SetSize(handle_, length)) bfRaiseOS(vxec::WriteFailure, kEofText, err);
}

int64_t TvxBaseWin32File::GetMaxFileSize() { return vxGetMaxFileSize(fileName_); }

void TvxBaseWin32File::ReadBlockAt(int32_t size, void* buffer, int64_t offset) {
  ReadAtExact(size, buffer, offset);
  if (encryption_ && offset != 0) encryption_->DecryptBlock(buffer, size, offset);
}

void TvxBaseWin32File::WriteBlockAt(int32_t size, const void* buffer, int64_t offset) {
  if (encryption_ && offset != 0) {
    TvxScratch<> scratch(static_cast<size_t>(size));
    encryption_->EncryptBlock(buffer, scratch.Data(), offset, size);
    WriteAtExact(size, scratch.Data(), offset);
  } else {
    WriteAtExact(size, buffer, offset);
  }
}

void TvxBaseWin32File::ReadBlock(TvxReadOnlyBlock* block) {
  ReadBlockAt(GetBlockSize(), block->GetCacheBlock()->Image(), vxBlockOffset(block->GetBlockNumber(), blockSizeCode_));
  if (bufferManager_) bufferManager_->bmCountBlockRead();
}

int64_t TvxBaseWin32File::bfLengthAndWriteTime(int64_t& time, int32_t& timeError) {
  bfCheckOpen();
  if (IsInMemory()) return TvxBaseFile::bfLengthAndWriteTime(time, timeError);
  int64_t size = 0;
  time = 0;
  timeError = 0;
  // 110: one look gives the identity too, where the file system keeps one.
  if (vxos::FileSystem().GetIdentity(handle_, lookedIdentity_) == 0) {
    time = lookedIdentity_.WriteTime;
    return lookedIdentity_.Size;
  }
  lookedIdentity_ = vxos::TFileIdentity{};
  if (int32_t e = vxos::FileSystem().GetSizeAndWriteTime(handle_, size, time, timeError)) {
    std::string text = vxos::SysErrorMessage(e);
    vxos::SetLastError(e);
    bfRaise(vxec::ReadFailure, vxFormat(kSeekText, fileName_.c_str(), 0LL, e, text.c_str()));
  }
  return size;
}

bool TvxBaseWin32File::bfMarkWriteTime(int64_t settle, int64_t last, int64_t& time) noexcept {
  if (IsInMemory() || handle_ == vxos::InvalidFileHandle || openMode_ == TvxOpenMode::Read) return false;
  vxos::IFileSystem& fs = vxos::FileSystem();
  if (last == INT64_MAX) return false;
  if (vxos::CurrentFileTime() - last >= settle) return false;  // settled: nothing to mark
  if (last != markedTime_) {  // else the mark stands: nothing was written since
    int64_t marked = 0;
    writes_.fetch_add(1, std::memory_order_relaxed);  // P2
    if (fs.SetWriteTime(handle_, last + 1) != 0 || fs.GetWriteTime(handle_, marked) != 0 || marked != last + 1)
      return false;
    markedTime_ = marked;
  }
  time = markedTime_;
  return true;
}

uint32_t TvxBaseWin32File::bfReadRun(uint32_t first, uint32_t count, uint8_t* const* images) {
  const vxos::TFileHandle handle = bfReadHandle();
  const int32_t size = GetBlockSize();
  const int64_t offset = bfSeek(vxBlockOffset(first, blockSizeCode_), vxec::ReadFailure);
  // Blocks the cache holds already are read into one scratch block and dropped.
  std::unique_ptr<TvxScratch<uint8_t, 1>> drop;
  TvxScratch<vxos::TReadPiece, 64> pieces(count);
  for (uint32_t i = 0; i < count; ++i) {
    if (!images[i] && !drop) drop = std::make_unique<TvxScratch<uint8_t, 1>>(static_cast<size_t>(size));
    pieces.Data()[i] = {images[i] ? images[i] : drop->Data(), static_cast<size_t>(size)};
  }
  size_t done = 0;
  if (int32_t e = vxos::FileSystem().ReadScatterAt(handle, pieces.Data(), count, offset, done))
    bfRaiseOS(vxec::ReadFailure, kReadText, e);
  position_.store(offset + static_cast<int64_t>(done), std::memory_order_relaxed);
  const auto whole = static_cast<uint32_t>(std::min<size_t>(done / static_cast<size_t>(size), count));
  if (whole == 0) bfRaise(vxec::ReadFailure, vxFormat(kReadExactText, fileName_.c_str(), size));
  uint32_t good = 0;
  for (; good < whole; ++good) {
    if (!images[good]) continue;
    if (encryption_ && first + good != 0) {
      try {
        encryption_->DecryptBlock(images[good], size, vxBlockOffset(first + good, blockSizeCode_));
      } catch (...) {
        if (good == 0) throw;  // the block asked for raises as ReadBlock does
        break;
      }
    }
    if (bufferManager_) bufferManager_->bmCountBlockRead();
  }
  return good;
}

void TvxBaseWin32File::QueueBlockWrite(TvxReadOnlyBlock* block) {
  block->SetQueued(true);
  writeQueue_.push_back(block);
}

void TvxBaseWin32File::ReleaseQueuedBlocks() {
  std::vector<TvxReadOnlyBlock*> blocks(writeQueue_);
  std::sort(blocks.begin(), blocks.end());
  blocks.erase(std::unique(blocks.begin(), blocks.end()), blocks.end());
  writeQueue_.clear();
  if (!bufferManager_) {
    for (TvxReadOnlyBlock* b : blocks) b->SetQueued(false);
    return;
  }
  TvxPadlock& lock = bufferManager_->GetPadlock();
  lock.Lock();
  try {
    for (TvxReadOnlyBlock* b : blocks) bufferManager_->bmReleaseQueuedBlock(b);
  } catch (...) {
    lock.Unlock();
    throw;
  }
  lock.Unlock();
}

void TvxBaseWin32File::PrepareQueuedBlocks() {
  // W1: new blocks, existing blocks from 3 on, blocks 0-2; the file grows first.
  if (IsInMemory() || writeQueue_.empty()) return;
  bfCheckOpen();
  const int32_t shift = GetBlockShift();
  const int64_t n = bfFileSize(handle_) >> shift;
  // The order as one 64-bit key per entry (group above the block number);
  // entries with equal keys name the same block, so their order is moot.
  // A queue that is in order already (blocks committed in order) is kept.
  auto group = [n](uint32_t b) -> uint64_t { return static_cast<int64_t>(b) >= n ? 0 : b >= 3 ? 1 : 2; };
  std::vector<std::pair<uint64_t, TvxReadOnlyBlock*>> keyed;
  keyed.reserve(writeQueue_.size());
  bool ordered = true;
  for (TvxReadOnlyBlock* b : writeQueue_) {
    const uint32_t x = b->GetBlockNumber();
    keyed.emplace_back(group(x) << 32 | x, b);
    ordered = ordered && (keyed.size() == 1 || keyed[keyed.size() - 2].first <= keyed.back().first);
  }
  if (!ordered) {
    std::sort(keyed.begin(), keyed.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    for (size_t i = 0; i < keyed.size(); ++i) writeQueue_[i] = keyed[i].second;
  }
  int64_t e = std::max<int64_t>(initialSize_, 3);
  for (const auto& k : keyed)
    if (k.first >> 32 == 0) e = std::max<int64_t>(e, static_cast<uint32_t>(k.first));
  if (e < n) return;
  const int64_t g = growthSize_;
  const int64_t blocks = (g > 1 && e > initialSize_) ? (e / g + 1) * g : e + 1;
  writes_.fetch_add(1, std::memory_order_relaxed);  // P2
  if (int32_t err = vxos::FileSystem().SetSize(handle_, blocks << shift))
    bfRaiseOS(vxec::WriteFailure, kEofText, err);
  padlock_.Lock();
  try {
    WaitIdle();
    bfAfterSizeOrSync();
  } catch (...) {
    padlock_.Unlock();
    throw;
  }
  padlock_.Unlock();
}

void TvxBaseWin32File::bfWriteQueue(IvxReplicationLog* log) {
  const bool active = log && (flags_ & vxFileReplicate);
  const int32_t size = GetBlockSize();
  // Blocks that follow each other in the queue and on the file go out in
  // one write of up to kRunBytes (W2: each still at its own offset),
  // gathered from their images, which stay as they are while they are
  // queued (buffer manager invariants 5a and 6); an encrypted block goes
  // out from its encrypted copy. Block 0 goes alone, in its place in the
  // queue (W1).
  constexpr int32_t kRunBytes = 1 << 20;
  const int32_t runBlocks = std::max<int32_t>(1, kRunBytes / size);
  const size_t runRoom = std::min(static_cast<size_t>(runBlocks), writeQueue_.size());
  TvxScratch<> run(encryption_ ? runRoom * static_cast<size_t>(size) : 0);
  TvxScratch<vxos::TWritePiece> pieces(runRoom);
  int32_t written = 0;  // queue entries that went out
  int32_t staged = 0;   // entries after those, gathered in the run
  int32_t inRun = 0;    // blocks in the run
  uint32_t first = 0;   // the block number of the run's first block
  auto writeRun = [&]() {
    if (inRun > 0)
      bfWriteExactToAt(handle_, pieces.Data(), static_cast<size_t>(inRun), vxBlockOffset(first, blockSizeCode_));  // W2
    for (int32_t i = written; i < written + staged; ++i)  // a repeated entry keeps its flag, as it always did
      if (i == 0 || GetQueued(i)->GetBlockNumber() != GetQueued(i - 1)->GetBlockNumber()) GetQueued(i)->SetQueued(false);
    written += staged;
    staged = 0;
    inRun = 0;
  };
  try {
    if (active) log->BeginFile(replicationId_, replicationTable_, replicationExtension_, blockSizeCode_);
    int64_t previous = -2;
    for (int32_t at = 0; at < GetQueueCount(); ++at) {
      TvxReadOnlyBlock* b = GetQueued(at);
      const uint32_t number = b->GetBlockNumber();
      if (static_cast<int64_t>(number) == previous) {
        ++staged;
        continue;
      }
      if (inRun > 0 && (number != first + static_cast<uint32_t>(inRun) || number == 0 || inRun == runBlocks))
        writeRun();
      const uint8_t* image = bufferManager_ ? bufferManager_->bmResidentImage(b) : b->GetCacheBlock()->Image();
      if (bufferManager_) bufferManager_->bmCountBlockWritten();
      uint8_t* scratch = encryption_ ? run.Data() + static_cast<size_t>(inRun) * static_cast<size_t>(size) : nullptr;
      const uint8_t* out = bfStageBlock(image, number, scratch);
      pieces.Data()[inRun] = {out, static_cast<size_t>(size)};
      if (active) log->BlockWritten(number, out, size, b->GetVersion());
      if (inRun == 0) first = number;
      ++inRun;
      ++staged;
      previous = number;
      if (number == 0) writeRun();
    }
    writeRun();
    if (active) log->EndFile();
  } catch (...) {
    // What went out leaves the queue; the rest stays for ReleaseQueuedBlocks.
    writeQueue_.erase(writeQueue_.begin(), writeQueue_.begin() + written);
    throw;
  }
  writeQueue_.clear();
}

const uint8_t* TvxBaseWin32File::bfStageBlock(const uint8_t* image, uint32_t number, uint8_t* scratch) const {
  if (headerFactory_) headerFactory_->CheckBlockNumber(image, number);
  if (!encryption_ || number == 0) return image;
  encryption_->EncryptBlock(image, scratch, vxBlockOffset(number, blockSizeCode_), GetBlockSize());
  return scratch;
}

bool TvxBaseWin32File::bfCanWriteEarly() const {
  // Buffer manager invariant 15: plain table files of this process only.
  return !IsInMemory() && handle_ != vxos::InvalidFileHandle && openMode_ != TvxOpenMode::Read && !writeThrough_ &&
         (shareMode_ == TvxShareMode::Exclusive || shareMode_ == TvxShareMode::Read) &&
         !(flags_ & (vxFileNoFlushThread | vxFileReplicate)) && headerFactory_;
}

void TvxBaseWin32File::bfWriteEarly(uint32_t first, const uint8_t* const* images, int32_t count) {
  bfCheckOpen();
  const size_t size = static_cast<size_t>(GetBlockSize());
  const size_t n = static_cast<size_t>(count);
  TvxScratch<> run(encryption_ ? n * size : 0);
  TvxScratch<vxos::TWritePiece> pieces(n);
  for (size_t i = 0; i < n; ++i)
    pieces.Data()[i] = {bfStageBlock(images[i], first + static_cast<uint32_t>(i), encryption_ ? run.Data() + i * size : nullptr), size};
  // W2, W4: at the blocks' own offsets, the handle kept open meanwhile.
  TvxPadlockGuard g(padlock_);
  bfWriteExactToAt(handle_, pieces.Data(), n, vxBlockOffset(first, blockSizeCode_));
}

void TvxBaseWin32File::WritePendingBlocks(bool flushNow, IvxReplicationLog* log) {
  bfCheckOpen();
  if (IsInMemory()) return;
  if (!writeQueue_.empty()) bfWriteQueue(log);
  if (flushNow) {
    padlock_.Lock();
    try {
      WaitIdle();  // W3, W4
      bfFlushBuffers();
      bfAfterSizeOrSync();
    } catch (...) {
      padlock_.Unlock();
      throw;
    }
    padlock_.Unlock();
  } else if (!(flags_ & vxFileNoFlushThread)) {
    if (TvxFlushThread* ft = vxFlushThread()) ft->Enqueue(this);
  }
}

void TvxBaseWin32File::bfWriteQueued(IvxReplicationLog* log) {
  bfCheckOpen();
  if (IsInMemory()) return;
  if (!writeQueue_.empty()) bfWriteQueue(log);  // W2; forced to disk when the journal is retired (J15)
}

void TvxBaseWin32File::bfFlushBuffers() {
  bfCheckOpen();
  if (IsInMemory()) return;
  if (int32_t e = vxos::FileSystem().DataSync(handle_)) bfRaiseOS(vxec::WriteFailure, kFlushText, e);
  onDisk_.store(true, std::memory_order_release);
}

// ==== TvxDualWin32File ====================================================================

TvxDualWin32File::~TvxDualWin32File() {
  bfRetireLingering();  // J15, while the handle is there
  readHandle_ = vxos::InvalidFileHandle;  // W5: the write handle's descriptor, closed with it
}

void TvxDualWin32File::bfRaise(int32_t code, const std::string& message) const {
  if (message.empty()) throw EvxDualWin32FileException::CreateCode(code);
  throw EvxDualWin32FileException::CreateCodeMsg(code, message);
}

void TvxDualWin32File::bfRefuse(int32_t code, const char* format) const { bfRaiseOS(code, format, kNotSupported); }

void TvxDualWin32File::bfOpenHandles(TvxOpenMode mode, TvxShareMode share, bool writeThrough, bool create) {
  share = bfLockedShare(share);  // the read handle must be able to read
  // W5: one descriptor is both handles. Its share locks are those the two
  // would take together (the write handle's access and share, the read
  // handle's read access and its sharing of everything), and positioned
  // reads never move the position a write uses.
  handle_ = CreateHandle(fileName_, mode, share, writeThrough, create, false);
  readHandle_ = handle_;
}

TvxShareMode TvxDualWin32File::bfLockedShare(TvxShareMode share) const {
  return share == TvxShareMode::Exclusive ? TvxShareMode::Read : share;  // W5
}

void TvxDualWin32File::Open(TvxOpenMode mode, TvxShareMode share, bool writeThrough, bool create) {
  TvxBaseWin32File::Open(mode, share, writeThrough, create);
  readHandle_ = IsInMemory() ? vxInMemoryFileHandle : handle_;  // W5, also for a handle taken back (111)
}

void TvxDualWin32File::bfCloseAll() {
  vxos::TFileHandle write = handle_;
  handle_ = vxos::InvalidFileHandle;
  readHandle_ = vxos::InvalidFileHandle;  // W5: the same descriptor
  if (write != vxos::InvalidFileHandle && write != vxInMemoryFileHandle) {
    if (int32_t e = vxos::FileSystem().Close(write)) bfRaiseOS(vxec::FileCloseFailure, kCloseText, e);
  }
}

void TvxDualWin32File::Close() { TvxBaseWin32File::Close(); }

int64_t TvxDualWin32File::GetSize() {
  bfCheckOpen();
  bfRefuse(vxec::WriteFailure, kEofText);
}

int64_t TvxDualWin32File::GetFileLength() {
  bfCheckOpen();
  return bfFileSize(handle_);
}

int32_t TvxDualWin32File::Read(int32_t, void*) {
  bfCheckOpen();
  bfRefuse(vxec::ReadFailure, kReadText);
}

void TvxDualWin32File::ReadExact(int32_t, void*) {
  bfCheckOpen();
  bfRefuse(vxec::ReadFailure, kReadText);
}

// W5
void TvxDualWin32File::bfCheckReadable() const {
  if (!fileName_.empty() && readHandle_ != vxos::InvalidFileHandle) return;
  bfCheckOpen();
  bfRaise(vxec::FileInvalidData, {});
}

vxos::TFileHandle TvxDualWin32File::bfReadHandle() const {
  bfCheckReadable();
  return readHandle_;
}

int32_t TvxDualWin32File::ReadAt(int32_t count, void* buffer, int64_t offset) {
  const vxos::TFileHandle handle = bfReadHandle();
  return bfReadFromAt(handle, count, buffer, bfSeek(offset, vxec::WriteFailure));
}

void TvxDualWin32File::ReadAtExact(int32_t count, void* buffer, int64_t offset) {
  const vxos::TFileHandle handle = bfReadHandle();
  bfReadExactFromAt(handle, count, buffer, bfSeek(offset, vxec::WriteFailure));
}

void TvxDualWin32File::WriteExact(int32_t, const void*) {
  bfCheckOpen();
  bfRefuse(vxec::WriteFailure, kWriteText);
}

void TvxDualWin32File::Reopen() {
  if (lastOpenError_ != 0) bfRaiseOS(vxec::CannotAccessFile, kOpenText, lastOpenError_);
  if (IsInMemory()) return;
  const TvxShareMode share = bfLockedShare(shareMode_);
  // W5: the one descriptor is both handles: the read handle goes and comes
  // back with it.
  readHandle_ = vxos::InvalidFileHandle;
  bfCloseHandle(handle_);
  try {
    handle_ = CreateHandle(fileName_, openMode_, share, writeThrough_, false, false);
  } catch (EvxBaseException&) {
    vxos::Sleep(25);
    handle_ = CreateHandle(fileName_, openMode_, share, writeThrough_, false, false);
    lastOpenError_ = 0;  // the retry worked: the first failure is history
  }
  readHandle_ = handle_;
}

// ==== TvxFlushThread ====================================================================

struct TvxFlushThread::TShared {
  std::mutex m;
  std::condition_variable cv;
  bool terminated = false;
  bool running = false;
  bool done = false;
  TSchedule schedule;
  uint64_t passes = 0;
  uint64_t flushed = 0;
  uint64_t lastLook = 0;
  std::thread thread;
};

int TvxFlushThread::TSchedule::Fire(uint64_t now) {
  if (PeriodicDue != 0 && now >= PeriodicDue) {
    PeriodicDue = now + PeriodMs;
    return 1;
  }
  if (SoonDue != 0 && now >= SoonDue) {
    SoonDue = 0;
    return 2;
  }
  return 0;
}

uint64_t TvxFlushThread::TSchedule::NextDue() const {
  if (PeriodicDue == 0) return SoonDue;
  if (SoonDue == 0) return PeriodicDue;
  return std::min(PeriodicDue, SoonDue);
}

TvxFlushThread::TvxFlushThread() : shared_(std::make_shared<TShared>()) {
  shared_->running = true;
  shared_->schedule.PeriodicDue = vxos::TickCount64() + PeriodMs;
  shared_->thread = std::thread(&TvxFlushThread::ftRun, shared_, this);
}

TvxFlushThread::~TvxFlushThread() {
  std::shared_ptr<TShared> s = shared_;
  bool finished;
  {
    std::unique_lock<std::mutex> lk(s->m);
    s->terminated = true;
    s->cv.notify_all();
    finished = WaitUntilTick(s->cv, lk, vxos::TickCount64() + StopWaitMs, [&s] { return s->done; });
  }
  if (finished)
    s->thread.join();
  else
    s->thread.detach();  // it only touches the shared state and the file it flushes
  padlock_.Lock();
  while (TvxBaseWin32File* f = oldest_) {
    oldest_ = f->flushNewer_;
    f->flushOlder_ = f->flushNewer_ = nullptr;
    f->queuedOnFlush_ = false;
    f->flushThread_ = nullptr;
  }
  newest_ = nullptr;
  padlock_.Unlock();
}

void TvxFlushThread::ftRun(std::shared_ptr<TShared> s, TvxFlushThread* owner) {
  std::unique_lock<std::mutex> lk(s->m);
  while (!s->terminated) {
    // Wait for the stop request or either timer.
    while (!s->terminated) {
      const uint64_t now = vxos::TickCount64();
      s->lastLook = now;
      if (s->schedule.Fire(now)) break;
      const uint64_t due = s->schedule.NextDue();
      const uint64_t slice = due > now ? std::min<uint64_t>(due - now, 50) : 50;
      s->cv.wait_for(lk, std::chrono::milliseconds(slice));
    }
    // Flush queued files, oldest first, until none is left.
    while (!s->terminated) {
      vxos::TFileHandle handle = vxos::InvalidFileHandle;
      TvxBaseWin32File* f = owner->ftTakeOldest(handle);
      if (!f) break;
      lk.unlock();
      if (handle != vxos::InvalidFileHandle && handle != vxInMemoryFileHandle) {
        (void)vxos::FileSystem().DataSync(handle);  // errors are not reported from here
      }
      f->bfSetIdle(true);
      lk.lock();
      ++s->flushed;
    }
    ++s->passes;
    s->schedule.PeriodicDue = vxos::TickCount64() + PeriodMs;
    s->cv.notify_all();
  }
  s->done = true;
  s->running = false;
  s->cv.notify_all();
}

TvxBaseWin32File* TvxFlushThread::ftTakeOldest(vxos::TFileHandle& handle) {
  padlock_.Lock();
  TvxBaseWin32File* f = oldest_;
  if (f) {
    f->padlock_.Lock();
    oldest_ = f->flushNewer_;
    if (oldest_)
      oldest_->flushOlder_ = nullptr;
    else
      newest_ = nullptr;
    f->flushOlder_ = f->flushNewer_ = nullptr;
    f->queuedOnFlush_ = false;
    f->flushThread_ = nullptr;
    f->bfSetIdle(false);
    handle = f->handle_;
    f->padlock_.Unlock();
  }
  padlock_.Unlock();
  return f;
}

void TvxFlushThread::Enqueue(TvxBaseWin32File* file) {
  padlock_.Lock();
  if (!file->queuedOnFlush_) {
    file->flushOlder_ = newest_;
    file->flushNewer_ = nullptr;
    if (newest_) newest_->flushNewer_ = file;
    newest_ = file;
    if (!oldest_) oldest_ = file;
    file->queuedOnFlush_ = true;
    file->flushThread_ = this;
  }
  padlock_.Unlock();
  Schedule();
}

void TvxFlushThread::Dequeue(TvxBaseWin32File* file) {
  padlock_.Lock();
  if (file->queuedOnFlush_ && file->flushThread_ == this) {
    if (file->flushOlder_)
      file->flushOlder_->flushNewer_ = file->flushNewer_;
    else
      oldest_ = file->flushNewer_;
    if (file->flushNewer_)
      file->flushNewer_->flushOlder_ = file->flushOlder_;
    else
      newest_ = file->flushOlder_;
    file->flushOlder_ = file->flushNewer_ = nullptr;
    file->queuedOnFlush_ = false;
    file->flushThread_ = nullptr;
  }
  padlock_.Unlock();
}

void TvxFlushThread::Schedule() {
  std::lock_guard<std::mutex> g(shared_->m);
  shared_->schedule.SoonDue = vxos::TickCount64() + SoonMs;
  shared_->cv.notify_all();
}

std::vector<TvxBaseWin32File*> TvxFlushThread::QueuedFiles() {
  std::vector<TvxBaseWin32File*> files;
  padlock_.Lock();
  for (TvxBaseWin32File* f = oldest_; f; f = f->flushNewer_) files.push_back(f);
  padlock_.Unlock();
  return files;
}

uint64_t TvxFlushThread::GetPasses() {
  std::lock_guard<std::mutex> g(shared_->m);
  return shared_->passes;
}

uint64_t TvxFlushThread::GetFlushed() {
  std::lock_guard<std::mutex> g(shared_->m);
  return shared_->flushed;
}

void TvxFlushThread::Wake() {
  std::lock_guard<std::mutex> g(shared_->m);
  shared_->cv.notify_all();
}

uint64_t TvxFlushThread::GetLastLook() {
  std::lock_guard<std::mutex> g(shared_->m);
  return shared_->lastLook;
}

bool TvxFlushThread::IsRunning() {
  std::lock_guard<std::mutex> g(shared_->m);
  return shared_->running;
}

TvxFlushThread* vxFlushThread() { return g_flushThread; }

// ==== creation and path routines ==========================================================

TvxBaseFile* vxCreateTableFile(const std::string& name, bool tableFile, TvxBufferManager* bm,
                               const std::string& canonicalFolder) {
  TvxCreateFileProc create = tableFile && vxTableFileClass ? vxTableFileClass : vxSingleHandleFileClass;
  if (!create) create = NewSingleHandleFile;
  std::unique_ptr<TvxBaseFile> file(create());
  file->SetFileName(name);
  file->SetFolderPath(canonicalFolder);
  file->SetBufferManager(bm);
  return file.release();
}

TvxBaseFile* vxCreateTableFile(const std::string& name, bool tableFile, TvxBufferManager* bm) {
  const std::string dir = DirectoryOf(name);
  const std::string where = dir.empty() ? std::string(".") : dir;
  std::string folder = vxos::CanonicalFolder(where);
  if (folder.empty()) folder = vxos::FullPathName(where);
  if (folder.empty() || folder.back() != '/') folder.push_back('/');
  return vxCreateTableFile(name, tableFile, bm, folder);
}

int64_t vxMaxFileSizeOfFileSystem(const std::string& fs, const std::string& root) {
  if (fs == "FAT32") return 4294967294LL;
  if (fs == "NTFS") return INT64_MAX;
  if (fs == "FAT16") return 2147483647LL;
  if (fs == "CDFS") return 0;
  if (fs == "FAT") return root == "A:\\" ? 1457664LL : 2147483647LL;
  return 0;
}

int64_t vxGetMaxFileSize(const std::string& path) {
  std::string dir = DirectoryOf(vxos::FullPathName(path));
  vxos::TVolumeInfo info;
  if (vxos::FileSystem().VolumeInformation(dir.empty() ? std::string("/") : dir, info) != 0) return 0;
  static const char* const windowsNames[] = {"FAT32", "NTFS", "FAT16", "CDFS", "FAT"};
  for (const char* n : windowsNames)
    if (info.FileSystemName == n) return vxMaxFileSizeOfFileSystem(info.FileSystemName, "/");
  return info.MaxFileSize > 0 ? info.MaxFileSize : 0;
}

std::string vxExpandFileNameCase(const std::string& name) {
  if (name.empty()) return {};
  return vxos::FullPathName(name);
}

void vxsrFileImplWin32Init() {
  if (!vxSingleHandleFileClass) vxSingleHandleFileClass = NewSingleHandleFile;
  if (!vxTableFileClass) vxTableFileClass = NewTableFile;
  if (!g_flushThread) g_flushThread = new TvxFlushThread();
}

void vxsrFileImplWin32Fini() {
  delete g_flushThread;
  g_flushThread = nullptr;
}
