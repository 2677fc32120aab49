// File-system services of the storage engine, behind one replaceable seam.
//
// Stands for the Windows file API the storage engine was designed around:
// CreateFileA (access, share mode, CREATE_ALWAYS/OPEN_EXISTING,
// FILE_FLAG_WRITE_THROUGH, FILE_FLAG_RANDOM_ACCESS, FILE_FLAG_DELETE_ON_CLOSE),
// ReadFile/WriteFile at a position, FlushFileBuffers, SetEndOfFile,
// GetFileSize, GetFileAttributesA (read-only attribute), DeleteFileA,
// MoveFileA, MoveFileExA, GetVolumeInformationA and DeviceIoControl with
// FSCTL_SET_ZERO_DATA.
//
// Linux mapping of the operating-system implementation (OsFileSystem):
// - open(2) with O_CLOEXEC; creating is O_CREAT and cutting the file to
//   nothing once the share modes allow the open (CREATE_ALWAYS: a file that
//   another handle denies keeps its contents), otherwise the file must
//   exist (OPEN_EXISTING). Write access opens
//   O_RDWR so that the share-mode locks below can be taken on every handle.
// - write-through is O_DSYNC: a write returns once its data is on disk.
// - delete-on-close unlinks the name right after the open; the data lives
//   until the last handle closes.
// - random access is posix_fadvise(POSIX_FADV_RANDOM).
// - share modes: Linux has no mandatory share modes. They are emulated with
//   open-file-description (OFD) byte-range locks on five bytes far beyond
//   any data: one byte each for "holds read access", "holds write access",
//   "denies read" and "denies write", then the sole writer's byte. An open
//   takes shared locks on the bytes that describe it, then tests the
//   opposite bytes for locks of other handles (one lock call per run of
//   neighbouring bytes); a conflict closes the new handle and answers
//   EBUSY. The sole writer's open (read and write access, shared with
//   readers only: how the engine opens a table's files) takes the fifth
//   byte exclusively and nothing else, one lock call; every open that
//   cannot stand beside it (it writes, or denies reading or writing) takes
//   that byte shared with the bytes that describe it. Like the
//   Windows rule, a new handle fails when it wants an access that an open
//   handle denies, or denies an access that an open handle holds. The locks
//   are advisory: only engine code (any process) honours them, and only
//   engines that lay the bytes out alike see each other's (a build that
//   knows only the first four bytes neither sees a sole writer nor is seen
//   by one). Two openers racing may both fail, never both succeed. A handle
//   may give its locks up and stay open (ReleaseShareMode: one call over
//   the five bytes), so that other opens meet the file as closed, and take
//   them again as an open would (RetakeShareMode).
// - a file's identity (GetIdentity, and GetAttributes of a path) is
//   stat(2)'s device, inode, size, last-write and change time.
// - positioned reads and writes are pread/pwrite, repeated until the whole
//   length moved (a read stops early only at end of file), retried on EINTR;
//   the pages a read fills are first touched for writing, value unchanged,
//   so that the copy does not fault page by page;
//   a gathered write (WriteFile of one buffer made of several pieces) is
//   pwritev over the pieces, repeated the same way.
// - FlushFileBuffers is fdatasync; SetEndOfFile is ftruncate; MoveFileA is
//   link and unlink (never replacing), MoveFileExA with
//   MOVEFILE_REPLACE_EXISTING is rename(2).
// - FSCTL_SET_ZERO_DATA is fallocate(FALLOC_FL_PUNCH_HOLE |
//   FALLOC_FL_KEEP_SIZE) where the file system supports it, else the range
//   is overwritten with zeros.
// - GetVolumeInformationA is statfs: vfat/msdos volumes report "FAT32",
//   iso9660 "CDFS", every other file system its Linux name together with the
//   largest file it can hold (pathconf _PC_FILESIZEBITS); sparse files are
//   assumed everywhere except on FAT and CD volumes.
//
// Every operation answers 0 or an errno value and never throws. Paths use
// '/' as the delimiter. Tests install their own implementation (a file
// system that simulates power loss, process kills and I/O errors) with
// SetFileSystem.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace vxos {

using TFileHandle = int32_t;
constexpr TFileHandle InvalidFileHandle = -1;

// Access and share bits of an open (GENERIC_READ/WRITE, FILE_SHARE_READ/WRITE).
constexpr uint32_t FileAccessRead = 1;
constexpr uint32_t FileAccessWrite = 2;
constexpr uint32_t FileShareRead = 1;
constexpr uint32_t FileShareWrite = 2;

struct TFileOpenRequest {
  uint32_t Access = FileAccessRead;  // FileAccessRead | FileAccessWrite
  uint32_t Share = 0;                // what other handles may do meanwhile
  bool Create = false;               // create or truncate; else the file must exist
  bool WriteThrough = false;         // writes return once on disk
  bool DeleteOnClose = false;        // the name goes at once, the data with the last handle
  bool RandomAccess = false;         // access-pattern hint only
};

// Which file a name or handle leads to and when it last changed. The
// change time moves with every write, length change, time set and rename
// of the file and cannot be set by anyone; Inode 0: not known.
struct TFileIdentity {
  uint64_t Device = 0;
  uint64_t Inode = 0;
  int64_t Size = 0;
  int64_t WriteTime = 0;   // ns since the epoch
  int64_t ChangeTime = 0;  // ns since the epoch
  uint64_t Links = 0;      // names the file has (0: deleted everywhere, or not known)
  bool Known() const { return Inode != 0; }
  bool SameFile(const TFileIdentity& other) const {
    return Known() && Device == other.Device && Inode == other.Inode;
  }
  bool operator==(const TFileIdentity&) const = default;
};

struct TFileAttributes {
  bool Exists = false;
  bool Directory = false;
  bool ReadOnly = false;    // nobody may write (no write permission bit at all)
  TFileIdentity Identity;  // of what the path names (not known where the file system keeps none)
};

struct TVolumeInfo {
  std::string FileSystemName;  // "FAT32", "CDFS" or the Linux name ("ext4", "xfs", "tmpfs" ...)
  bool SparseFiles = false;    // ranges can be deallocated
  int64_t MaxFileSize = 0;     // largest file the volume holds; 0 = unknown
};

// One piece of a gathered write.
struct TWritePiece {
  const void* Data;
  std::size_t Size;
};

// One piece of a scattered read.
struct TReadPiece {
  void* Data;
  std::size_t Size;
};

class IFileSystem {
 public:
  virtual ~IFileSystem() = default;

  // Opens or creates `path`; on success stores the handle.
  virtual int32_t Open(const std::string& path, const TFileOpenRequest& request, TFileHandle& handle) = 0;
  // Closes a handle (also after a failed operation on it).
  virtual int32_t Close(TFileHandle handle) = 0;
  // Reads up to `count` bytes at `offset`; `done` < count only at end of file.
  virtual int32_t ReadAt(TFileHandle handle, void* buffer, std::size_t count, int64_t offset, std::size_t& done) = 0;
  // Writes `count` bytes at `offset`; `done` tells how many reached the file.
  virtual int32_t WriteAt(TFileHandle handle, const void* buffer, std::size_t count, int64_t offset,
                          std::size_t& done) = 0;
  // Writes the pieces one after the other from `offset` on, as WriteAt of
  // one buffer holding them would (same answers, `done` counts their
  // bytes). The base class copies them into one buffer and calls WriteAt,
  // so a file system that implements WriteAt sees one write either way.
  virtual int32_t WriteGatherAt(TFileHandle handle, const TWritePiece* pieces, std::size_t count, int64_t offset,
                                std::size_t& done);
  // Reads into the pieces one after the other from `offset` on, as ReadAt
  // of one buffer holding them would (same answers, `done` counts their
  // bytes, fewer only at the end of the file). The base class reads one
  // buffer with ReadAt and copies it out, so a file system that
  // implements ReadAt sees one read either way.
  virtual int32_t ReadScatterAt(TFileHandle handle, const TReadPiece* pieces, std::size_t count, int64_t offset,
                                std::size_t& done);
  // The file's last-write time in nanoseconds since the epoch (as
  // vxosFileTime.h reads it by name), and setting it (the access time
  // stays). File systems without them answer ENOSYS.
  virtual int32_t GetWriteTime(TFileHandle handle, int64_t& nanoseconds);
  virtual int32_t SetWriteTime(TFileHandle handle, int64_t nanoseconds);
  // GetSize and GetWriteTime together (one fstat here): answers the size's
  // error, `timeError` gets the time's (ENOSYS where the file system keeps
  // no times). The base class asks the two in turn.
  virtual int32_t GetSizeAndWriteTime(TFileHandle handle, int64_t& size, int64_t& nanoseconds, int32_t& timeError);
  // The identity of an open file; ENOSYS where the file system keeps none.
  virtual int32_t GetIdentity(TFileHandle handle, TFileIdentity& identity);
  // Gives up the share-mode locks of an open handle: other opens meet the
  // file as if the handle were closed, while it stays open. ENOSYS where
  // the file system cannot (the base class).
  virtual int32_t ReleaseShareMode(TFileHandle handle);
  // Takes the share-mode locks of `request` (access and share; nothing
  // else of it) on a handle that gave its own up, as Open takes them: a
  // conflict with another handle answers EBUSY with none held. ENOSYS
  // where the file system cannot (the base class).
  virtual int32_t RetakeShareMode(TFileHandle handle, const TFileOpenRequest& request);
  // Forces written data of the file to disk.
  virtual int32_t DataSync(TFileHandle handle) = 0;
  // Starts writing [offset, offset + length) of what was written to the
  // file to disk, without waiting for it: a hint that lets the disk work
  // while more is written. Promises nothing - only DataSync makes data
  // durable. File systems without it answer 0 and do nothing.
  virtual int32_t StartWriteBack(TFileHandle handle, int64_t offset, int64_t length);
  // Sets the file's length (grows with zeros or cuts).
  virtual int32_t SetSize(TFileHandle handle, int64_t size) = 0;
  virtual int32_t GetSize(TFileHandle handle, int64_t& size) = 0;
  // Makes [offset, offset + length) read as zeros, freeing its disk space where possible.
  virtual int32_t ZeroRange(TFileHandle handle, int64_t offset, int64_t length) = 0;
  // Attributes of a path; a missing path answers 0 with Exists false.
  virtual int32_t GetAttributes(const std::string& path, TFileAttributes& attributes) = 0;
  virtual int32_t Delete(const std::string& path) = 0;
  // Renames; fails with EEXIST when `to` exists (MoveFileA does not replace).
  virtual int32_t Rename(const std::string& from, const std::string& to) = 0;
  // Renames over an existing `to` in one step (MoveFileExA with
  // MOVEFILE_REPLACE_EXISTING): every open of `to` finds the old file or the
  // new one, never none. ENOSYS where the file system cannot (the base
  // class); the caller then falls back to Delete and Rename.
  virtual int32_t Replace(const std::string& from, const std::string& to);
  // The volume that holds `path` (an existing file or folder).
  virtual int32_t VolumeInformation(const std::string& path, TVolumeInfo& info) = 0;
  // Names (without the folder) of the files directly in `folder`, in no
  // particular order; sub-folders are left out (FindFirstFileA/FindNextFileA).
  virtual int32_t ListFolder(const std::string& folder, std::vector<std::string>& names);
  // Makes the folder's entries (files created, renamed or deleted in it)
  // durable. Windows keeps them durable by itself; Linux needs an fsync of
  // the folder. File systems without folders of their own answer 0.
  virtual int32_t SyncFolder(const std::string& folder);
};

// The operating system's file system.
IFileSystem& OsFileSystem();
// The file system every engine file goes through (the OS one unless replaced).
IFileSystem& FileSystem();
// Installs `fs` (nullptr: the OS one again) and answers the previous one.
// Install before any engine file opens; the caller keeps `fs` alive while
// it is installed.
IFileSystem* SetFileSystem(IFileSystem* fs);

// Absolute form of `name` relative to the current directory, with "." and
// ".." resolved lexically and repeated delimiters folded (GetFullPathNameA).
std::string FullPathName(const std::string& name);
// The canonical path of an existing folder (symbolic links resolved), or
// the empty string when it does not exist (the UNC form of a mapped drive).
std::string CanonicalFolder(const std::string& folder);

}  // namespace vxos
