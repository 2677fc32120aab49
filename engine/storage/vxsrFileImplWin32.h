// The storage engine's files over the operating system, and the flush thread.
//
// This is the Linux implementation of the file classes (the unit keeps the
// engine's name). Every call goes through the file-system seam of
// vxosFile.h, which maps the Windows file API as follows:
// - CreateFileA: open(2) with O_CLOEXEC. Write-through opens with O_DSYNC
//   (every write returns once its data is on disk). Share modes are
//   emulated with advisory OFD locks, so that a second open that wants an
//   access the first one denies fails with 9221, as the engine expects.
// - positioned reads and writes (SetFilePointer + ReadFile/WriteFile): pread
//   and pwrite over the whole length with EINTR retried; the file position
//   of the raw operations is kept by the file object.
// - FlushFileBuffers: fdatasync. SetEndOfFile: ftruncate. GetFileSize: fstat.
// - GetVolumeInformationA (largest file): statfs/pathconf.
// - the flush thread's waitable timers: due times on the engine's monotonic
//   clock (vxosClock.h), waited for on a condition variable; tests drive
//   them by replacing the clock.
//
// Failures raise the file class's exception: 9217 reading, 9218 writing,
// flushing and setting the end of file, 9221 opening, 15360 a file in the
// wrong state, 15363 closing; messages begin "INTERNAL: " and name the file,
// the error number and the system's text for it.
//
// Lock order: flush thread padlock, then a file padlock; a file's padlock
// is never held while the flush thread padlock is taken. Data is forced to
// disk outside both; the file's idle event announces it.
//
// Invariants of the write queue, flushing and idle (check every change
// against them):
//  W1. A file's write queue holds only blocks a commit queued (their queued
//      flag set) and belongs to one commit at a time (buffer manager
//      invariant 6a). PrepareQueuedBlocks orders it - new blocks beyond the
//      end of the file, existing blocks from 3 on, blocks 0 to 2, each in
//      block order - and grows the file ahead of the writes, so that block
//      0, which makes a new used-block count visible, goes last.
//      New blocks a transaction wrote early (bfWriteEarly, buffer manager
//      invariant 15) go out in runs of up to 1 MB at their own offsets,
//      checked and encrypted as the queue's blocks are, under the file's
//      padlock (so no reopen or close runs under them), never forced.
//  W2. Every block is written at its own offset, never at the shared
//      current position (positioned operations take their offset as given;
//      blocks that follow each other in the queue and on the file go out
//      in one write of up to 1 MB - gathered from their images, or from
//      their encrypted copies -, block 0 always alone, and a failed
//      write leaves every block of its run queued);
//      a written block leaves the queue and its queued flag is cleared by
//      the writing thread. After a failure what went out has left the queue
//      and the rest stays for ReleaseQueuedBlocks or the commit's undo.
//  W3. WritePendingBlocks(flushNow) forces the write handle to disk at
//      once, under the file's padlock and after WaitIdle, and keeps it open
//      (on this system neither a sync nor a new end of file asks for a
//      fresh handle, so the handle is not reopened after either);
//      otherwise the file is queued on the flush thread (at most once),
//      which forces it 500 ms after the last enqueue and every 5000 ms.
//      bfWriteQueued writes the queue only: a lingering journal covers the
//      file until it is retired (J13-J17), which Close and the destructor
//      do before the handles go; a park that keeps the descriptor does not
//      (J19): a checkpoint forces the parked file through that descriptor
//      (bfForceToDisk), and closing it retires the journal first.
//  W4. The idle gate is closed exactly while the flush thread forces the
//      file; Close, Reopen, the checks after a flush and after growing the
//      file, and the destructor wait for it, so no handle is closed under a
//      sync.
//  W5. Reads of a table file (dual) go through its read handle only, which
//      a commit's write-back never reopens: a reader missing the cache may
//      read while a commit writes. Here the read handle is the write
//      handle's descriptor itself (positioned reads and writes share no
//      position): one open holds the share locks both handles would hold
//      (the write handle's access and share mode - "exclusive" as "others
//      may read" -, and read access), and the handles go and come back
//      together (Close, Reopen).
//  111. A handle kept while the file is parked (parkedHandle_, buffer
//      manager invariant 110) holds no share lock, is neither read nor
//      written (only forced to disk by the checkpoint of a lingering
//      journal that covers the file, J19), and is the only handle then (handle_ is invalid: the file
//      is closed). Open takes it back as handle_ (and read handle) after
//      taking its share locks again and looking at the file through it
//      (reopenIdentity_) - the file stays known on disk (bfIsOnDisk, J19)
//      - or closes it (a lingering journal covering the file retired
//      through it first, J19) before it opens the name anew -
//      unless the name was not looked up (foundKeptOnly_, buffer manager
//      invariant 130): then it opens nothing and raises.
#pragma once
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "vxosFile.h"
#include "vxosSync.h"
#include "vxsrBufferManager.h"

VX_DECLARE_EXCEPTION(EvxBaseWin32FileException, EvxBaseFileException);
VX_DECLARE_EXCEPTION(EvxDualWin32FileException, EvxBaseWin32FileException);

class TvxFlushThread;

// Placeholder handle of an in-memory file (never handed to the OS).
constexpr vxos::TFileHandle vxInMemoryFileHandle = -2;

// A file over one handle.
class TvxBaseWin32File : public TvxBaseFile {
  VX_CLASS_INFO(TvxBaseWin32File, TvxBaseFile)
 public:
  TvxBaseWin32File();
  // Leaves the flush queue and waits until a running flush of it ends.
  // Closes a handle left open.
  ~TvxBaseWin32File() override;

  TvxBaseWin32File* bfCountedFile() noexcept override { return this; }
  void Close() override;
  bool IsOpen() override { return handle_ != vxos::InvalidFileHandle; }
  void PrepareQueuedBlocks() override;
  void WritePendingBlocks(bool flushNow, IvxReplicationLog* log) override;
  void bfWriteQueued(IvxReplicationLog* log) override;
  bool bfCanWriteEarly() const override;
  void bfWriteEarly(uint32_t first, const uint8_t* const* images, int32_t count) override;
  int64_t bfLengthAndWriteTime(int64_t& time, int32_t& timeError) override;
  bool bfMarkWriteTime(int64_t settle, int64_t last, int64_t& time) noexcept override;
  bool bfParkHandle() noexcept override;
  void bfCloseParkedHandle() noexcept override;
  void bfForceToDisk() override;
  bool bfHoldsParkedHandle() const override { return parkedHandle_ != vxos::InvalidFileHandle; }
  void Open(TvxOpenMode mode, TvxShareMode share, bool writeThrough, bool create) override;
  int64_t GetSize() override;
  int64_t GetFileLength() override;
  int32_t Read(int32_t count, void* buffer) override;
  void ReadExact(int32_t count, void* buffer) override;
  int32_t ReadAt(int32_t count, void* buffer, int64_t offset) override;
  void ReadAtExact(int32_t count, void* buffer, int64_t offset) override;
  void WriteExact(int32_t count, const void* buffer) override;
  void WriteAtExact(int32_t count, const void* buffer, int64_t offset) override;
  void SetFileLength(int64_t length) override;
  int64_t GetMaxFileSize() override;
  void ReadBlockAt(int32_t size, void* buffer, int64_t offset) override;
  void WriteBlockAt(int32_t size, const void* buffer, int64_t offset) override;
  void ReadBlock(TvxReadOnlyBlock* block) override;
  uint32_t bfReadRun(uint32_t first, uint32_t count, uint8_t* const* images) override;
  void QueueBlockWrite(TvxReadOnlyBlock* block) override;
  void ReleaseQueuedBlocks() override;

  // Opens `name` for `access`, letting others do `share` meanwhile. A
  // failure stores the error as the last open error and raises 9221.
  virtual vxos::TFileHandle CreateHandle(const std::string& name, TvxOpenMode access, TvxShareMode share,
                                         bool writeThrough, bool create, bool randomAccess);
  // Closes and reopens the handle with the stored mode (one retry after 25 ms).
  virtual void Reopen();

  // Forces the written data to disk (FlushFileBuffers); raises 9218.
  virtual void bfFlushBuffers();

  vxos::TFileHandle GetHandle() const { return handle_; }
  int32_t GetLastOpenError() const { return lastOpenError_; }
  int32_t GetQueueCount() const { return static_cast<int32_t>(writeQueue_.size()); }
  TvxReadOnlyBlock* GetQueued(int32_t index) const { return writeQueue_.at(static_cast<size_t>(index)); }
  bool IsQueuedOnFlushThread() const { return queuedOnFlush_; }
  // Waits until the flush thread is not flushing this file.
  void WaitIdle();

 protected:
  // After a forced flush or a new end of file: reports a stored open
  // failure (9221); the handle itself stays (W3).
  void bfAfterSizeOrSync();
  [[noreturn]] void bfRaise(int32_t code, const std::string& message) const override;
  // Raises `code` with `format` (which takes name, error and text) for errno `err`.
  [[noreturn]] void bfRaiseOS(int32_t code, const char* format, int32_t err) const;
  // Before every operation: a failed open raises 9221, a closed file 15360.
  void bfCheckOpen() const;
  // The handle positioned reads go through, checked as ReadAt checks it.
  virtual vxos::TFileHandle bfReadHandle() const;
  // Opens the handle(s) of Open.
  virtual void bfOpenHandles(TvxOpenMode mode, TvxShareMode share, bool writeThrough, bool create);
  // The share mode the handle(s) of Open lock for `share`.
  virtual TvxShareMode bfLockedShare(TvxShareMode share) const { return share; }
  // 111: Open's taking back of the parked handle for `mode` and `share`;
  // false (the handle closed) when it does not serve; `keptOnly` (buffer
  // manager invariant 130) also asks the file exactly as its settled park
  // found it, with a name.
  bool bfTakeBackParkedHandle(TvxOpenMode mode, TvxShareMode share, bool writeThrough, bool keptOnly);
  // After bfParkHandle kept the handle: the other handle fields are invalid.
  virtual void bfForgetHandles() {}
  // Closes every handle (15363 on failure); the handles are invalid afterwards.
  virtual void bfCloseAll();
  void bfCloseHandle(vxos::TFileHandle& handle);
  // Size of the handle's file (9217 on failure).
  int64_t bfFileSize(vxos::TFileHandle handle);
  // Checks an offset (a negative one raises `code`) and answers it.
  int64_t bfSeek(int64_t offset, int32_t code);
  // At the current position.
  int32_t bfReadFrom(vxos::TFileHandle handle, int32_t count, void* buffer);
  void bfReadExactFrom(vxos::TFileHandle handle, int32_t count, void* buffer);
  void bfWriteExactTo(vxos::TFileHandle handle, int32_t count, const void* buffer);
  // At `offset`.
  int32_t bfReadFromAt(vxos::TFileHandle handle, int32_t count, void* buffer, int64_t offset);
  void bfReadExactFromAt(vxos::TFileHandle handle, int32_t count, void* buffer, int64_t offset);
  void bfWriteExactToAt(vxos::TFileHandle handle, int32_t count, const void* buffer, int64_t offset);
  // The pieces one after the other from `offset` on, as one write of their bytes.
  void bfWriteExactToAt(vxos::TFileHandle handle, const vxos::TWritePiece* pieces, size_t count, int64_t offset);
  // A block's image as it goes to the file: its number checked (8962),
  // encrypted into `scratch` (a block's room) when the file is encrypted.
  const uint8_t* bfStageBlock(const uint8_t* image, uint32_t number, uint8_t* scratch) const;
  // Writes the queue in its order; what went out leaves the queue also on failure.
  void bfWriteQueue(IvxReplicationLog* log);
  // Opens or closes the idle gate (see idle_).
  void bfSetIdle(bool idle);
  void bfForgetQueue() override { writeQueue_.clear(); }

  vxos::TFileHandle handle_ = vxos::InvalidFileHandle;  // the write handle of the dual file
  std::vector<TvxReadOnlyBlock*> writeQueue_;          // read-only blocks waiting to be written
  bool queuedOnFlush_ = false;                         // in a flush thread's queue
  TvxBaseWin32File* flushOlder_ = nullptr;             // next older file in that queue
  TvxBaseWin32File* flushNewer_ = nullptr;             // next newer file
  std::atomic<TvxFlushThread*> flushThread_{nullptr};  // the thread whose queue holds it
  TvxPadlock padlock_;
  // The idle gate (a manual-reset event, created signalled): closed while
  // the flush thread forces this file to disk. Opened under its own mutex,
  // so that a waiter may free the file as soon as it sees the gate open.
  std::mutex idleMutex_;
  std::condition_variable idleCv_;
  bool idle_ = true;
  int32_t lastOpenError_ = 0;  // errno of the last failed CreateHandle
  int64_t markedTime_ = -1;    // the last-write time bfMarkWriteTime set (-1: none)
  vxos::TFileHandle parkedHandle_ = vxos::InvalidFileHandle;  // kept while parked, unlocked (111)
  bool reusedHandle_ = false;            // the last Open took the parked handle back (111)
  vxos::TFileIdentity reopenIdentity_;   // the file as that Open saw it after its locks
  vxos::TFileIdentity lookedIdentity_;   // as the last bfLengthAndWriteTime saw it (not known: none)
  // P2 of the buffer manager: writes, length changes and times set, and
  // what the last revival read (length -1: none since it was opened) with
  // the count of writes then; a file not written since is parked with
  // what its revival read, as its close would find it.
  std::atomic<uint64_t> writes_{0};
  int64_t revivedLength_ = -1;
  int64_t revivedTime_ = 0;
  int32_t revivedTimeError_ = 0;
  uint64_t revivedWrites_ = 0;
  vxos::TFileIdentity revivedIdentity_;  // the identity of that reading (110)
  friend class TvxBufferManager;
  // Current position of the raw operations. Positioned operations take
  // their offset as given (never the shared position, which a concurrent
  // reader and a commit's write-back would otherwise move under each
  // other) and leave the position after what they moved.
  std::atomic<int64_t> position_{0};

  friend class TvxFlushThread;
};

// A file with a write handle (the inherited one) and a read handle, on this
// system one descriptor (W5).
class TvxDualWin32File : public TvxBaseWin32File {
  VX_CLASS_INFO(TvxDualWin32File, TvxBaseWin32File)
 public:
  TvxDualWin32File() = default;
  ~TvxDualWin32File() override;

  void Close() override;
  void Open(TvxOpenMode mode, TvxShareMode share, bool writeThrough, bool create) override;
  // Refused (9218, error 50 "not supported").
  int64_t GetSize() override;
  int64_t GetFileLength() override;
  // Refused (9217).
  int32_t Read(int32_t count, void* buffer) override;
  void ReadExact(int32_t count, void* buffer) override;
  int32_t ReadAt(int32_t count, void* buffer, int64_t offset) override;
  void ReadAtExact(int32_t count, void* buffer, int64_t offset) override;
  // Refused (9218).
  void WriteExact(int32_t count, const void* buffer) override;
  // Reopens the one descriptor (W5).
  void Reopen() override;

  vxos::TFileHandle GetReadHandle() const { return readHandle_; }

 protected:
  [[noreturn]] void bfRaise(int32_t code, const std::string& message) const override;
  [[noreturn]] void bfRefuse(int32_t code, const char* format) const;
  // Before every read: only the read handle counts, which a commit's
  // write-back never reopens (it reopens the write handle after forcing it
  // to disk, while readers of the cache may read the file).
  void bfCheckReadable() const;
  vxos::TFileHandle bfReadHandle() const override;
  void bfOpenHandles(TvxOpenMode mode, TvxShareMode share, bool writeThrough, bool create) override;
  TvxShareMode bfLockedShare(TvxShareMode share) const override;
  void bfForgetHandles() override { readHandle_ = vxos::InvalidFileHandle; }  // W5
  void bfCloseAll() override;

  vxos::TFileHandle readHandle_ = vxos::InvalidFileHandle;
};

// The process-wide thread that forces written data of table files to disk
// in the background: 500 ms after a file is queued (every enqueue re-arms
// that delay) and every 5000 ms.
class TvxFlushThread : public TvxObject {
  VX_CLASS_INFO(TvxFlushThread, TvxObject)
 public:
  static constexpr uint64_t PeriodMs = 5000;
  static constexpr uint64_t SoonMs = 500;
  static constexpr uint64_t StopWaitMs = 10000;

  // Starts the thread.
  TvxFlushThread();
  // Stops the thread, waiting up to 10000 ms (engine clock) for it; a thread
  // that does not end by then is left to finish on its own.
  ~TvxFlushThread() override;
  TvxFlushThread(const TvxFlushThread&) = delete;
  TvxFlushThread& operator=(const TvxFlushThread&) = delete;

  // Appends `file` as the newest (a queued file keeps its place) and arms the soon timer.
  void Enqueue(TvxBaseWin32File* file);
  // Unlinks `file` when queued.
  void Dequeue(TvxBaseWin32File* file);
  // Re-arms the soon timer: due 500 ms from now.
  void Schedule();
  // Files queued now, oldest first.
  std::vector<TvxBaseWin32File*> QueuedFiles();
  // Completed flush passes and files flushed (for tests and statistics).
  uint64_t GetPasses();
  uint64_t GetFlushed();
  // Wakes the thread to look at the clock again (after a test moved it).
  void Wake();
  // The engine tick at which the thread last looked at its timers.
  uint64_t GetLastLook();
  // True while the thread procedure runs.
  bool IsRunning();

  // Due times of the two timers (engine clock; 0 = not armed).
  struct TSchedule {
    uint64_t PeriodicDue = 0;
    uint64_t SoonDue = 0;
    // Which fired at `now`: 1 periodic, 2 soon, 0 none; consumes it (periodic
    // re-arms itself one period later).
    int Fire(uint64_t now);
    // The earliest due time, 0 when none.
    uint64_t NextDue() const;
  };

 private:
  struct TShared;  // state the thread keeps alive while it runs
  static void ftRun(std::shared_ptr<TShared> shared, TvxFlushThread* owner);
  // Unlinks the oldest file, closes its idle gate and answers it with its write handle.
  TvxBaseWin32File* ftTakeOldest(vxos::TFileHandle& handle);

  std::shared_ptr<TShared> shared_;
  TvxPadlock padlock_;  // guards the queue
  TvxBaseWin32File* oldest_ = nullptr;
  TvxBaseWin32File* newest_ = nullptr;
};

// The flush thread (present between the unit's start-up and shut-down).
TvxFlushThread* vxFlushThread();

// Creates file objects; the classes the unit installs unless set before.
using TvxCreateFileProc = TvxBaseFile* (*)();
extern TvxCreateFileProc vxSingleHandleFileClass;
extern TvxCreateFileProc vxTableFileClass;

// A closed file object named `name` with its folder path and buffer
// manager: of the table file class when `tableFile` and that class are set,
// else of the single-handle class. The caller owns it.
TvxBaseFile* vxCreateTableFile(const std::string& name, bool tableFile, TvxBufferManager* bm);
// The same for a file whose folder is known in its canonical form
// (`canonicalFolder`, with its trailing '/'), which is not looked up again.
TvxBaseFile* vxCreateTableFile(const std::string& name, bool tableFile, TvxBufferManager* bm,
                               const std::string& canonicalFolder);
// The largest file the volume of `path` holds (0: unknown).
int64_t vxGetMaxFileSize(const std::string& path);
// The largest file by file-system name (the engine's table).
int64_t vxMaxFileSizeOfFileSystem(const std::string& fileSystem, const std::string& root);
// The expanded name with each existing component spelled as stored. Linux
// names are case-sensitive, so an existing component is already spelled as
// stored: this is the expanded name.
std::string vxExpandFileNameCase(const std::string& name);

// Unit start-up: creates the flush thread, installs the default file classes.
void vxsrFileImplWin32Init();
void vxsrFileImplWin32Fini();
