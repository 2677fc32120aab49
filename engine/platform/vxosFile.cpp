// File-system services of the storage engine, behind one replaceable seam.
#include "vxosFile.h"

#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace vxos {
namespace {

// ---- share-mode emulation ---------------------------------------------------------
// Lock bytes far beyond any data the engine writes.
constexpr off_t kShareLockBase = static_cast<off_t>(0x7FFFFFFF00000000LL);
constexpr off_t kShareLockBytes = 5;

// The five bytes as bits: bit i stands for kShareLockBase + i. The first
// four describe an open; the fifth is the sole writer's byte (see
// ApplyShareMode).
constexpr unsigned kBitHoldsRead = 1u << 0, kBitHoldsWrite = 1u << 1, kBitDeniesRead = 1u << 2,
                   kBitDeniesWrite = 1u << 3, kBitSoleWriter = 1u << 4;

// Calls `each(first byte, count)` once for every run of neighbouring bytes
// in `bytes`, so that bytes that lie side by side take one lock call; stops
// at the first non-zero answer.
template <class F>
int32_t ForEachRun(unsigned bytes, F each) {
  for (int i = 0; i < kShareLockBytes;) {
    if (!((bytes >> i) & 1u)) {
      ++i;
      continue;
    }
    int j = i;
    while (j < kShareLockBytes && ((bytes >> j) & 1u)) ++j;
    if (int32_t e = each(kShareLockBase + i, static_cast<off_t>(j - i))) return e;
    i = j;
  }
  return 0;
}

// Takes `type` (F_RDLCK or F_WRLCK) on the bytes; EBUSY when another open
// file description's lock stands in the way.
int32_t TakeLocks(int fd, unsigned bytes, short type) {
  return ForEachRun(bytes, [fd, type](off_t at, off_t count) -> int32_t {
    struct flock fl {};
    fl.l_type = type;
    fl.l_whence = SEEK_SET;
    fl.l_start = at;
    fl.l_len = count;
    if (fcntl(fd, F_OFD_SETLK, &fl) == 0) return 0;
    return errno == EAGAIN || errno == EACCES ? EBUSY : errno;
  });
}

// EBUSY when another open file description holds any lock on one of the
// bytes (its own locks never conflict with a description's test).
int32_t OthersHold(int fd, unsigned bytes) {
  return ForEachRun(bytes, [fd](off_t at, off_t count) -> int32_t {
    struct flock fl {};
    fl.l_type = F_WRLCK;
    fl.l_whence = SEEK_SET;
    fl.l_start = at;
    fl.l_len = count;
    if (fcntl(fd, F_OFD_GETLK, &fl) != 0) return errno;
    return fl.l_type != F_UNLCK ? EBUSY : 0;
  });
}

int32_t ApplyShareMode(int fd, uint32_t access, uint32_t share) {
  const bool wantsRead = access & FileAccessRead, wantsWrite = access & FileAccessWrite;
  const bool deniesRead = !(share & FileShareRead), deniesWrite = !(share & FileShareWrite);
  // The sole writer (reads and writes, lets others read only: the engine's
  // usual open of a table's files) stands beside exactly the opens that
  // neither write nor deny reading or writing; each of the others writes
  // (which it denies) or denies an access it holds. So the sole writer
  // takes the fifth byte exclusively and nothing else, every open that
  // cannot stand beside it takes that byte shared with its announcement,
  // and the sole writer's open or retake is one lock call that announces
  // and looks at once. Opens that can stand beside it never touch the
  // byte, and it never touches theirs.
  if (wantsRead && wantsWrite && !deniesRead && deniesWrite) return TakeLocks(fd, kBitSoleWriter, F_WRLCK);
  // Announce first, then look: two racing openers can only both fail.
  const unsigned announce = (wantsRead ? kBitHoldsRead : 0u) | (wantsWrite ? kBitHoldsWrite : 0u) |
                            (deniesRead ? kBitDeniesRead : 0u) | (deniesWrite ? kBitDeniesWrite : 0u) |
                            (wantsWrite || deniesRead || deniesWrite ? kBitSoleWriter : 0u);
  // What this open wants must not be denied, what it denies must not be held.
  const unsigned look = (wantsRead ? kBitDeniesRead : 0u) | (wantsWrite ? kBitDeniesWrite : 0u) |
                        (deniesRead ? kBitHoldsRead : 0u) | (deniesWrite ? kBitHoldsWrite : 0u);
  if (int32_t e = TakeLocks(fd, announce, F_RDLCK)) return e;
  return OthersHold(fd, look);
}

// Drops every share-mode lock the open file description holds.
int32_t ReleaseShared(int fd) {
  struct flock fl {};
  fl.l_type = F_UNLCK;
  fl.l_whence = SEEK_SET;
  fl.l_start = kShareLockBase;
  fl.l_len = kShareLockBytes;
  return fcntl(fd, F_OFD_SETLK, &fl) == 0 ? 0 : errno;
}

int64_t Nanoseconds(const timespec& t) { return static_cast<int64_t>(t.tv_sec) * 1000000000 + t.tv_nsec; }

void FillIdentity(const struct stat& st, TFileIdentity& identity) {
  identity.Device = static_cast<uint64_t>(st.st_dev);
  identity.Inode = static_cast<uint64_t>(st.st_ino);
  identity.Size = static_cast<int64_t>(st.st_size);
  identity.WriteTime = Nanoseconds(st.st_mtim);
  identity.ChangeTime = Nanoseconds(st.st_ctim);
  identity.Links = static_cast<uint64_t>(st.st_nlink);
}

// ---- the operating system's file system ----------------------------------------------

// Makes every page of [buffer, buffer + count) present and writable before
// a read copies into it: the kernel's copy would otherwise fault on each
// fresh page in turn, which costs more than a write here. Each page takes
// one atomic OR with zero, so no byte changes - the bytes past the end of
// the file keep what the caller left in them. The zero is hidden from the
// compiler, which would otherwise turn the OR into a plain load (a read
// maps no writable page).
constexpr std::size_t kTouchPage = 4096;

void TouchForRead(void* buffer, std::size_t count) {
  if (count == 0) return;
  char zero = 0;
  asm("" : "+r"(zero));
  auto* p = static_cast<char*>(buffer);
  const auto first = reinterpret_cast<std::uintptr_t>(p);
  const std::uintptr_t last = first + count - 1;
  for (std::uintptr_t page = first & ~(kTouchPage - 1); page <= last; page += kTouchPage) {
    char* at = p + (std::max(page, first) - first);
    std::atomic_ref<char>(*at).fetch_or(zero, std::memory_order_relaxed);
  }
}

// preadv or pwritev over `io` from `offset` on until every byte moved (a
// read also stops at the end of the file), EINTR retried; `done` counts
// the bytes moved.
int32_t VectorAt(TFileHandle h, std::vector<iovec>& io, int64_t offset, std::size_t& done, bool read) {
  done = 0;
  if (offset < 0) return EINVAL;
  const std::size_t count = io.size();
  std::size_t total = 0;
  for (const iovec& v : io) {
    total += v.iov_len;
    if (read) TouchForRead(v.iov_base, v.iov_len);
  }
  std::size_t first = 0;  // the piece the next call starts in
  while (done < total) {
    while (first < count && io[first].iov_len == 0) ++first;
    const int n = static_cast<int>(std::min<std::size_t>(count - first, IOV_MAX));
    const off_t at = static_cast<off_t>(offset + static_cast<int64_t>(done));
    ssize_t w = read ? ::preadv(h, io.data() + first, n, at) : ::pwritev(h, io.data() + first, n, at);
    if (w < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    if (w == 0) return read ? 0 : EIO;
    done += static_cast<std::size_t>(w);
    // Past what moved: whole pieces dropped, a piece cut at its front.
    for (auto left = static_cast<std::size_t>(w); left > 0; ++first) {
      if (io[first].iov_len > left) {
        io[first].iov_base = static_cast<char*>(io[first].iov_base) + left;
        io[first].iov_len -= left;
        break;
      }
      left -= io[first].iov_len;
      io[first].iov_len = 0;
    }
  }
  return 0;
}

class TOsFileSystem final : public IFileSystem {
 public:
  int32_t Open(const std::string& path, const TFileOpenRequest& r, TFileHandle& handle) override {
    int flags = O_CLOEXEC;
    flags |= (r.Access & FileAccessWrite) ? O_RDWR : O_RDONLY;
    // Cut only after the share-mode check: a file another handle denies
    // keeps its contents.
    if (r.Create) flags |= O_CREAT;
    if (r.WriteThrough && (r.Access & FileAccessWrite)) flags |= O_DSYNC;
    int fd;
    do {
      fd = ::open(path.c_str(), flags, 0666);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) return errno;
    if (int32_t e = ApplyShareMode(fd, r.Access, r.Share)) {
      ::close(fd);
      return e;
    }
    if (r.Create && ::ftruncate(fd, 0) != 0) {
      const int32_t e = errno;
      ::close(fd);
      return e;
    }
    if (r.DeleteOnClose && ::unlink(path.c_str()) != 0) {
      int32_t e = errno;
      ::close(fd);
      return e;
    }
    if (r.RandomAccess) (void)posix_fadvise(fd, 0, 0, POSIX_FADV_RANDOM);
    handle = fd;
    return 0;
  }

  int32_t Close(TFileHandle h) override { return ::close(h) == 0 || errno == EINTR ? 0 : errno; }

  int32_t ReadAt(TFileHandle h, void* buffer, std::size_t count, int64_t offset, std::size_t& done) override {
    done = 0;
    if (offset < 0) return EINVAL;
    auto* p = static_cast<char*>(buffer);
    TouchForRead(p, count);
    while (done < count) {
      ssize_t n = ::pread(h, p + done, count - done, static_cast<off_t>(offset + static_cast<int64_t>(done)));
      if (n < 0) {
        if (errno == EINTR) continue;
        return errno;
      }
      if (n == 0) break;  // end of file
      done += static_cast<std::size_t>(n);
    }
    return 0;
  }

  int32_t WriteAt(TFileHandle h, const void* buffer, std::size_t count, int64_t offset, std::size_t& done) override {
    done = 0;
    if (offset < 0) return EINVAL;
    auto* p = static_cast<const char*>(buffer);
    while (done < count) {
      ssize_t n = ::pwrite(h, p + done, count - done, static_cast<off_t>(offset + static_cast<int64_t>(done)));
      if (n < 0) {
        if (errno == EINTR) continue;
        return errno;
      }
      if (n == 0) return EIO;
      done += static_cast<std::size_t>(n);
    }
    return 0;
  }

  int32_t WriteGatherAt(TFileHandle h, const TWritePiece* pieces, std::size_t count, int64_t offset,
                        std::size_t& done) override {
    std::vector<iovec> io(count);
    for (std::size_t i = 0; i < count; ++i) io[i] = {const_cast<void*>(pieces[i].Data), pieces[i].Size};
    return VectorAt(h, io, offset, done, false);
  }

  int32_t ReadScatterAt(TFileHandle h, const TReadPiece* pieces, std::size_t count, int64_t offset,
                        std::size_t& done) override {
    std::vector<iovec> io(count);
    for (std::size_t i = 0; i < count; ++i) io[i] = {pieces[i].Data, pieces[i].Size};
    return VectorAt(h, io, offset, done, true);
  }

  int32_t GetWriteTime(TFileHandle h, int64_t& nanoseconds) override {
    nanoseconds = 0;
    struct stat st{};
    if (::fstat(h, &st) != 0) return errno;
    nanoseconds = static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
    return 0;
  }

  int32_t GetIdentity(TFileHandle h, TFileIdentity& identity) override {
    identity = TFileIdentity{};
    struct stat st{};
    if (::fstat(h, &st) != 0) return errno;
    FillIdentity(st, identity);
    return 0;
  }

  int32_t ReleaseShareMode(TFileHandle h) override { return ReleaseShared(h); }

  int32_t RetakeShareMode(TFileHandle h, const TFileOpenRequest& r) override {
    const int32_t e = ApplyShareMode(h, r.Access, r.Share);
    if (e != 0) (void)ReleaseShared(h);  // none held after a conflict, as a failed open holds none
    return e;
  }

  int32_t GetSizeAndWriteTime(TFileHandle h, int64_t& size, int64_t& nanoseconds, int32_t& timeError) override {
    size = 0;
    nanoseconds = 0;
    struct stat st{};
    if (::fstat(h, &st) != 0) return timeError = errno;
    timeError = 0;
    size = static_cast<int64_t>(st.st_size);
    nanoseconds = static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
    return 0;
  }

  int32_t SetWriteTime(TFileHandle h, int64_t nanoseconds) override {
    if (nanoseconds < 0) return EINVAL;
    timespec times[2] = {};
    times[0].tv_nsec = UTIME_OMIT;
    times[1].tv_sec = static_cast<time_t>(nanoseconds / 1000000000);
    times[1].tv_nsec = static_cast<long>(nanoseconds % 1000000000);
    return ::futimens(h, times) == 0 ? 0 : errno;
  }

  int32_t DataSync(TFileHandle h) override {
    while (::fdatasync(h) != 0) {
      if (errno != EINTR) return errno;
    }
    return 0;
  }

  int32_t StartWriteBack(TFileHandle h, int64_t offset, int64_t length) override {
    while (::sync_file_range(h, static_cast<off_t>(offset), static_cast<off_t>(length), SYNC_FILE_RANGE_WRITE) != 0) {
      if (errno != EINTR) return errno;
    }
    return 0;
  }

  int32_t SetSize(TFileHandle h, int64_t size) override {
    if (size < 0) return EINVAL;
    while (::ftruncate(h, static_cast<off_t>(size)) != 0) {
      if (errno != EINTR) return errno;
    }
    return 0;
  }

  int32_t GetSize(TFileHandle h, int64_t& size) override {
    struct stat st {};
    if (::fstat(h, &st) != 0) return errno;
    size = static_cast<int64_t>(st.st_size);
    return 0;
  }

  int32_t ZeroRange(TFileHandle h, int64_t offset, int64_t length) override {
    if (offset < 0 || length < 0) return EINVAL;
    if (length == 0) return 0;
    if (::fallocate(h, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, static_cast<off_t>(offset),
                    static_cast<off_t>(length)) == 0)
      return 0;
    if (errno != EOPNOTSUPP && errno != ENOSYS) return errno;
    // No hole punching here: write zeros over the part that lies in the file.
    int64_t size = 0;
    if (int32_t e = GetSize(h, size)) return e;
    int64_t end = std::min(offset + length, size);
    static const std::vector<char> zeros(65536, 0);
    for (int64_t at = offset; at < end;) {
      std::size_t n = static_cast<std::size_t>(std::min<int64_t>(end - at, static_cast<int64_t>(zeros.size())));
      std::size_t done = 0;
      if (int32_t e = WriteAt(h, zeros.data(), n, at, done)) return e;
      at += static_cast<int64_t>(done);
    }
    return 0;
  }

  int32_t GetAttributes(const std::string& path, TFileAttributes& a) override {
    a = TFileAttributes{};
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return errno == ENOENT || errno == ENOTDIR ? 0 : errno;
    a.Exists = true;
    a.Directory = S_ISDIR(st.st_mode);
    a.ReadOnly = (st.st_mode & (S_IWUSR | S_IWGRP | S_IWOTH)) == 0;
    FillIdentity(st, a.Identity);
    return 0;
  }

  int32_t Delete(const std::string& path) override { return ::unlink(path.c_str()) == 0 ? 0 : errno; }

  int32_t Rename(const std::string& from, const std::string& to) override {
    // MoveFileA refuses to replace: link the new name first (fails when it
    // exists), then drop the old one.
    if (::link(from.c_str(), to.c_str()) == 0) {
      if (::unlink(from.c_str()) != 0) {
        int32_t e = errno;
        ::unlink(to.c_str());
        return e;
      }
      return 0;
    }
    if (errno == EEXIST || errno == ENOENT) return errno;
    // File systems without hard links (and folders): renameat2 without replacing.
    if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return 0;
    return errno;
  }

  int32_t Replace(const std::string& from, const std::string& to) override {
    return ::rename(from.c_str(), to.c_str()) == 0 ? 0 : errno;
  }

  int32_t VolumeInformation(const std::string& path, TVolumeInfo& info) override {
    info = TVolumeInfo{};
    struct statfs sf {};
    if (::statfs(path.c_str(), &sf) != 0) return errno;
    const auto type = static_cast<uint64_t>(sf.f_type);
    struct Known {
      uint64_t magic;
      const char* name;
    } static const known[] = {
        {0x4d44, "FAT32"},     {0x9660, "CDFS"},     {0xEF53, "ext4"},       {0x58465342, "xfs"},
        {0x9123683E, "btrfs"}, {0x01021994, "tmpfs"}, {0x794c7630, "overlay"}, {0x6969, "nfs"},
        {0x2fc12fc1, "zfs"},   {0xF2F52010, "f2fs"},  {0x2011BAB0, "exfat"},   {0x65735546, "fuse"},
    };
    info.FileSystemName = "unknown";
    for (const Known& k : known)
      if (k.magic == type) info.FileSystemName = k.name;
    info.SparseFiles = info.FileSystemName != "FAT32" && info.FileSystemName != "CDFS";
    long bits = ::pathconf(path.c_str(), _PC_FILESIZEBITS);
    if (bits >= 64)
      info.MaxFileSize = INT64_MAX;
    else if (bits > 1)
      info.MaxFileSize = (int64_t{1} << (bits - 1)) - 1;
    return 0;
  }

  int32_t ListFolder(const std::string& folder, std::vector<std::string>& names) override {
    names.clear();
    DIR* dir = ::opendir(folder.empty() ? "." : folder.c_str());
    if (!dir) return errno;
    const std::string base = folder.empty() || folder.back() == '/' ? folder : folder + "/";
    errno = 0;
    while (struct dirent* e = ::readdir(dir)) {
      const std::string name = e->d_name;
      if (name == "." || name == "..") continue;
      bool regular = e->d_type == DT_REG;
      if (e->d_type == DT_UNKNOWN || e->d_type == DT_LNK) {
        struct stat st {};
        regular = ::stat((base + name).c_str(), &st) == 0 && S_ISREG(st.st_mode);
      }
      if (regular) names.push_back(name);
      errno = 0;
    }
    const int32_t err = errno;
    ::closedir(dir);
    return err;
  }

  int32_t SyncFolder(const std::string& folder) override {
    int fd;
    do {
      fd = ::open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) return errno;
    int32_t err = 0;
    while (::fsync(fd) != 0) {
      if (errno == EINTR) continue;
      // Some file systems cannot sync a folder: their entries are durable with the file's data.
      if (errno != EINVAL && errno != EROFS) err = errno;
      break;
    }
    ::close(fd);
    return err;
  }
};

TOsFileSystem& Os() {
  static TOsFileSystem fs;
  return fs;
}

std::atomic<IFileSystem*> g_fileSystem{nullptr};

}  // namespace

int32_t IFileSystem::ListFolder(const std::string&, std::vector<std::string>& names) {
  names.clear();
  return ENOSYS;
}

int32_t IFileSystem::SyncFolder(const std::string&) { return 0; }

int32_t IFileSystem::Replace(const std::string&, const std::string&) { return ENOSYS; }

int32_t IFileSystem::WriteGatherAt(TFileHandle handle, const TWritePiece* pieces, std::size_t count, int64_t offset,
                                   std::size_t& done) {
  std::size_t total = 0;
  for (std::size_t i = 0; i < count; ++i) total += pieces[i].Size;
  std::vector<char> buffer(total);
  std::size_t at = 0;
  for (std::size_t i = 0; i < count; ++i) {
    if (pieces[i].Size) std::memcpy(buffer.data() + at, pieces[i].Data, pieces[i].Size);
    at += pieces[i].Size;
  }
  return WriteAt(handle, buffer.data(), total, offset, done);
}

int32_t IFileSystem::ReadScatterAt(TFileHandle handle, const TReadPiece* pieces, std::size_t count, int64_t offset,
                                   std::size_t& done) {
  std::size_t total = 0;
  for (std::size_t i = 0; i < count; ++i) total += pieces[i].Size;
  std::vector<char> buffer(total);
  const int32_t e = ReadAt(handle, buffer.data(), total, offset, done);
  std::size_t at = 0;
  for (std::size_t i = 0; i < count && at < done; ++i) {
    const std::size_t n = std::min(pieces[i].Size, done - at);
    if (n) std::memcpy(pieces[i].Data, buffer.data() + at, n);
    at += n;
  }
  return e;
}

int32_t IFileSystem::GetWriteTime(TFileHandle, int64_t& nanoseconds) {
  nanoseconds = 0;
  return ENOSYS;
}

int32_t IFileSystem::SetWriteTime(TFileHandle, int64_t) { return ENOSYS; }

int32_t IFileSystem::GetSizeAndWriteTime(TFileHandle handle, int64_t& size, int64_t& nanoseconds,
                                         int32_t& timeError) {
  nanoseconds = 0;
  if (int32_t e = GetSize(handle, size)) return timeError = e;
  timeError = GetWriteTime(handle, nanoseconds);
  return 0;
}

int32_t IFileSystem::StartWriteBack(TFileHandle, int64_t, int64_t) { return 0; }

int32_t IFileSystem::GetIdentity(TFileHandle, TFileIdentity& identity) {
  identity = TFileIdentity{};
  return ENOSYS;
}

int32_t IFileSystem::ReleaseShareMode(TFileHandle) { return ENOSYS; }

int32_t IFileSystem::RetakeShareMode(TFileHandle, const TFileOpenRequest&) { return ENOSYS; }

IFileSystem& OsFileSystem() { return Os(); }

IFileSystem& FileSystem() {
  IFileSystem* fs = g_fileSystem.load(std::memory_order_acquire);
  return fs ? *fs : Os();
}

IFileSystem* SetFileSystem(IFileSystem* fs) {
  IFileSystem* old = g_fileSystem.exchange(fs, std::memory_order_acq_rel);
  return old ? old : &Os();
}

namespace {
// An absolute path that is its own full name: no empty, "." or ".."
// component (a trailing "/" stays as it is).
bool AlreadyFull(const std::string& path) {
  if (path.empty() || path[0] != '/') return false;
  for (std::size_t i = 0; i < path.size(); ++i) {
    if (path[i] != '/') continue;
    const std::size_t next = i + 1;
    if (next == path.size()) return true;  // the trailing delimiter
    if (path[next] == '/') return false;
    if (path[next] == '.') {
      const std::size_t after = path[next + 1 < path.size() ? next + 1 : next] == '.' ? next + 2 : next + 1;
      if (after >= path.size() || path[after] == '/') return false;
    }
  }
  return true;
}
}  // namespace

std::string FullPathName(const std::string& name) {
  if (AlreadyFull(name)) return name;  // the common case: the engine's names are full already
  std::string path = name;
  if (path.empty() || path[0] != '/') {
    char cwd[PATH_MAX];
    std::string base = ::getcwd(cwd, sizeof cwd) ? cwd : "/";
    path = base + "/" + path;
  }
  const bool trailing = path.size() > 1 && path.back() == '/';
  std::vector<std::string> parts;
  std::size_t i = 0;
  while (i <= path.size()) {
    std::size_t j = path.find('/', i);
    if (j == std::string::npos) j = path.size();
    std::string part = path.substr(i, j - i);
    if (part == "..") {
      if (!parts.empty()) parts.pop_back();
    } else if (!part.empty() && part != ".") {
      parts.push_back(part);
    }
    i = j + 1;
  }
  std::string result;
  for (const std::string& p : parts) result += "/" + p;
  if (result.empty()) return "/";
  if (trailing) result += "/";
  return result;
}

std::string CanonicalFolder(const std::string& folder) {
  char buf[PATH_MAX];
  if (!::realpath(folder.c_str(), buf)) return {};
  struct stat st {};
  if (::stat(buf, &st) != 0 || !S_ISDIR(st.st_mode)) return {};
  return buf;
}

}  // namespace vxos
