// Named shared-memory sections, events and mutexes.
#include "vxosSharedMemory.h"

#include <fcntl.h>
#include <linux/futex.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>
#include <utility>

namespace vxos {

namespace {

// Layout of an object file: a header page, then a section's data.
constexpr uint32_t kMagic = 0x4F4B5856;  // "VXKO"
constexpr std::size_t kHeaderSize = 4096;
enum : uint32_t { kSection = 1, kEvent = 2, kMutex = 3 };
// Header fields (byte offsets).
constexpr std::size_t kOffMagic = 0, kOffKind = 4, kOffCreator = 8, kOffManual = 12;
constexpr std::size_t kOffState = 16;   // event: 0 clear, 1 set
constexpr std::size_t kOffSeq = 20;     // wake sequence (futex word)
constexpr std::size_t kOffOwner = 24;   // mutex: pid << 32 | tid, 0 when free
constexpr std::size_t kOffCount = 32;   // mutex: recursion count of its owner
constexpr uint32_t kPollMs = 20;

std::mutex gFolderLock;
std::string& Folder() {
  static std::string folder = [] {
    struct stat st{};
    return std::string(stat("/dev/shm", &st) == 0 && S_ISDIR(st.st_mode) ? "/dev/shm/vxobjects" : "/tmp/vxobjects");
  }();
  return folder;
}

// One mapping per file and process, shared by all handles of it.
struct TMapping {
  uint8_t* Base = nullptr;
  std::size_t Size = 0;
  int Refs = 0;
};
std::mutex gMapLock;
std::map<std::pair<dev_t, ino_t>, TMapping>& Mappings() {
  static auto* m = new std::map<std::pair<dev_t, ino_t>, TMapping>();
  return *m;
}

uint32_t* Word(uint8_t* base, std::size_t offset) { return reinterpret_cast<uint32_t*>(base + offset); }
std::atomic_ref<uint32_t> Atomic32(uint8_t* base, std::size_t offset) { return std::atomic_ref<uint32_t>(*Word(base, offset)); }
std::atomic_ref<uint64_t> Atomic64(uint8_t* base, std::size_t offset) {
  return std::atomic_ref<uint64_t>(*reinterpret_cast<uint64_t*>(base + offset));
}

// Whether the process has ended without being reaped yet (a zombie): it
// holds its number but runs no more, so nothing it made is in use.
bool ProcessIsZombie(int32_t pid) {
  char path[32];
  std::snprintf(path, sizeof path, "/proc/%d/stat", static_cast<int>(pid));
  const int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  char buf[512];
  const ssize_t n = read(fd, buf, sizeof buf - 1);
  close(fd);
  if (n <= 0) return false;
  buf[n] = '\0';
  // "pid (name) S ...": the name may hold anything, the state follows its last ')'.
  const char* end = std::strrchr(buf, ')');
  return end && end[1] == ' ' && (end[2] == 'Z' || end[2] == 'X');
}

bool ProcessAlive(int32_t pid) {
  if (pid <= 0 || (kill(pid, 0) != 0 && errno == ESRCH)) return false;
  return !ProcessIsZombie(pid);
}

// Signal 0 to the owner thread sends nothing and answers whether that
// thread of that process exists (a thread of another user's process
// answers EPERM: alive). Waiters ask on every pass, so no path lookup.
// The main thread of a process that ended stays as its zombie until the
// process is reaped; it owns nothing any more.
bool ThreadAlive(uint64_t owner) {
  int32_t pid = static_cast<int32_t>(owner >> 32);
  int32_t tid = static_cast<int32_t>(owner & 0xFFFFFFFFu);
  if (syscall(SYS_tgkill, pid, tid, 0) != 0 && errno != EPERM) return false;
  return tid != pid || !ProcessIsZombie(pid);
}

uint64_t Me() {
  return (static_cast<uint64_t>(static_cast<uint32_t>(getpid())) << 32) | static_cast<uint32_t>(gettid());
}

void FutexWait(uint32_t* word, uint32_t expected, uint32_t ms) {
  timespec ts{static_cast<time_t>(ms / 1000), static_cast<long>(ms % 1000) * 1000000L};
  syscall(SYS_futex, word, FUTEX_WAIT, expected, &ts, nullptr, 0);
}

void FutexWakeAll(uint32_t* word) { syscall(SYS_futex, word, FUTEX_WAKE, INT_MAX, nullptr, nullptr, 0); }

void MakeFolders(const std::string& path) {
  for (std::size_t i = 1; i < path.size(); ++i)
    if (path[i] == '/') mkdir(path.substr(0, i).c_str(), 0777);
}

std::atomic<uint64_t> gTempCounter{0};

}  // namespace

class TNamedObject {
 public:
  uint32_t Kind = 0;
  uint8_t* Base = nullptr;
  std::size_t MapSize = 0;
  std::pair<dev_t, ino_t> Key{};
  std::string Path;
  bool Creator = false;
};

const std::string& KernelObjectFolder() {
  std::lock_guard<std::mutex> g(gFolderLock);
  return Folder();
}

void SetKernelObjectFolder(const std::string& folder) {
  std::lock_guard<std::mutex> g(gFolderLock);
  Folder() = folder;
}

std::string KernelObjectPath(const std::string& name) {
  std::string escaped;
  escaped.reserve(name.size());
  for (char c : name) {
    if (c == '/') escaped += "%2F";
    else if (c == '%') escaped += "%25";
    else if (c == '\0') escaped += "%00";
    else escaped.push_back(c);
  }
  return KernelObjectFolder() + "/" + escaped;
}

namespace {

// Maps an open file (shared mapping per file); closes fd.
TNamedObject* MapFile(int fd, const std::string& path, uint32_t kind, std::size_t mapSize, bool creator) {
  struct stat st{};
  if (fstat(fd, &st) != 0) {
    int e = errno;
    close(fd);
    errno = e;
    return nullptr;
  }
  if (static_cast<std::size_t>(st.st_size) < mapSize) {
    close(fd);
    errno = ENOENT;  // not (yet) an object of this kind
    return nullptr;
  }
  auto key = std::make_pair(st.st_dev, st.st_ino);
  uint8_t* base = nullptr;
  {
    std::lock_guard<std::mutex> g(gMapLock);
    TMapping& m = Mappings()[key];
    if (m.Refs == 0) {
      void* p = mmap(nullptr, mapSize, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
      if (p == MAP_FAILED) {
        int e = errno;
        Mappings().erase(key);
        close(fd);
        errno = e;
        return nullptr;
      }
      m.Base = static_cast<uint8_t*>(p);
      m.Size = mapSize;
    } else if (m.Size < mapSize) {
      close(fd);
      errno = EINVAL;
      return nullptr;
    }
    ++m.Refs;
    base = m.Base;
  }
  close(fd);
  if (Atomic32(base, kOffMagic).load(std::memory_order_acquire) != kMagic || *Word(base, kOffKind) != kind) {
    auto* o = new TNamedObject{kind, base, mapSize, key, path, false};
    NamedClose(o);
    errno = ENOENT;
    return nullptr;
  }
  return new TNamedObject{kind, base, mapSize, key, path, creator};
}

int32_t CreatorOf(const std::string& path);

// `live`: an object whose creator process has ended counts as gone (Windows
// frees it with its creator's handles).
TNamedObject* OpenObject(const std::string& path, uint32_t kind, std::size_t mapSize, bool live) {
  if (live) {
    int32_t creator = CreatorOf(path);
    if (creator != 0 && !ProcessAlive(creator)) {
      errno = ENOENT;
      return nullptr;
    }
  }
  int fd = open(path.c_str(), O_RDWR | O_CLOEXEC);
  if (fd < 0) return nullptr;
  return MapFile(fd, path, kind, mapSize, false);
}

// The creator process recorded in an existing object file, 0 when unreadable.
int32_t CreatorOf(const std::string& path) {
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return 0;
  uint8_t head[16] = {};
  ssize_t n = pread(fd, head, sizeof head, 0);
  close(fd);
  if (n != static_cast<ssize_t>(sizeof head)) return 0;
  int32_t pid;
  std::memcpy(&pid, head + kOffCreator, 4);
  return pid;
}

TNamedObject* CreateObject(const std::string& path, uint32_t kind, std::size_t mapSize, bool manual) {
  MakeFolders(path);
  for (int attempt = 0; attempt < 3; ++attempt) {
    // Build the object under a private name, then link it in: an opener never
    // sees a half-made object.
    std::string temp = path + ".new." + std::to_string(getpid()) + "." + std::to_string(gTempCounter.fetch_add(1));
    // Only the creator's user may open it: what passes through a section is
    // nobody else's to read, whatever the file-creation mask.
    int fd = open(temp.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) return nullptr;
    uint8_t head[kHeaderSize] = {};
    uint32_t pid = static_cast<uint32_t>(getpid());
    std::memcpy(head + kOffMagic, &kMagic, 4);
    std::memcpy(head + kOffKind, &kind, 4);
    std::memcpy(head + kOffCreator, &pid, 4);
    uint32_t m = manual ? 1 : 0;
    std::memcpy(head + kOffManual, &m, 4);
    bool ok = ftruncate(fd, static_cast<off_t>(mapSize)) == 0 && pwrite(fd, head, sizeof head, 0) == sizeof head;
    if (!ok) {
      int e = errno;
      close(fd);
      unlink(temp.c_str());
      errno = e;
      return nullptr;
    }
    int linked = link(temp.c_str(), path.c_str());
    int e = errno;
    unlink(temp.c_str());
    if (linked == 0) return MapFile(fd, path, kind, mapSize, true);
    close(fd);
    if (e != EEXIST) {
      errno = e;
      return nullptr;
    }
    // A name whose creator has ended is stale: replace it.
    int32_t creator = CreatorOf(path);
    if (creator != 0 && ProcessAlive(creator)) break;
    unlink(path.c_str());
  }
  errno = EEXIST;
  return nullptr;
}

TNamedObject* Open(const std::string& name, uint32_t kind, std::size_t mapSize, bool manual, TNamedOpen how,
                   bool* created) {
  std::string path = KernelObjectPath(name);
  if (created) *created = false;
  switch (how) {
    case TNamedOpen::CreateNew:
      if (created) *created = true;
      return CreateObject(path, kind, mapSize, manual);
    case TNamedOpen::OpenExisting:
      return OpenObject(path, kind, mapSize, true);
    case TNamedOpen::CreateOrOpen:
      for (int attempt = 0; attempt < 5; ++attempt) {
        if (TNamedObject* o = OpenObject(path, kind, mapSize, false)) return o;
        if (errno != ENOENT) return nullptr;
        if (TNamedObject* o = CreateObject(path, kind, mapSize, manual)) {
          // Shared by every process that opens it: it outlives its creator.
          o->Creator = false;
          if (created) *created = true;
          return o;
        }
        if (errno != EEXIST) return nullptr;
      }
      errno = EAGAIN;
      return nullptr;
  }
  return nullptr;
}

// Takes an object for a waiter: 1 taken, 2 taken abandoned, 0 not now.
int TryTake(TNamedObject* o) {
  if (o->Kind == kEvent) {
    auto state = Atomic32(o->Base, kOffState);
    if (*Word(o->Base, kOffManual)) return state.load(std::memory_order_acquire) == 1 ? 1 : 0;
    uint32_t expected = 1;
    return state.compare_exchange_strong(expected, 0, std::memory_order_acq_rel) ? 1 : 0;
  }
  auto owner = Atomic64(o->Base, kOffOwner);
  uint64_t me = Me();
  uint64_t current = owner.load(std::memory_order_acquire);
  if (current == me) {
    ++*Word(o->Base, kOffCount);
    return 1;
  }
  if (current == 0) {
    if (!owner.compare_exchange_strong(current, me, std::memory_order_acq_rel)) return 0;
    *Word(o->Base, kOffCount) = 1;
    return 1;
  }
  if (ThreadAlive(current)) return 0;
  if (!owner.compare_exchange_strong(current, me, std::memory_order_acq_rel)) return 0;
  *Word(o->Base, kOffCount) = 1;
  return 2;
}

}  // namespace

TNamedHandle SectionOpen(const std::string& name, std::size_t size, TNamedOpen how, bool* created) noexcept {
  try {
    return Open(name, kSection, kHeaderSize + size, false, how, created);
  } catch (...) {
    errno = ENOMEM;
    return nullptr;
  }
}

uint8_t* SectionView(TNamedHandle h) noexcept { return h && h->Kind == kSection ? h->Base + kHeaderSize : nullptr; }

std::size_t SectionSize(TNamedHandle h) noexcept { return h && h->Kind == kSection ? h->MapSize - kHeaderSize : 0; }

TNamedHandle NamedEventOpen(const std::string& name, bool manualReset, TNamedOpen how) noexcept {
  try {
    return Open(name, kEvent, kHeaderSize, manualReset, how, nullptr);
  } catch (...) {
    errno = ENOMEM;
    return nullptr;
  }
}

void NamedEventSet(TNamedHandle h) noexcept {
  if (!h || h->Kind != kEvent) return;
  Atomic32(h->Base, kOffState).store(1, std::memory_order_release);
  Atomic32(h->Base, kOffSeq).fetch_add(1, std::memory_order_acq_rel);
  FutexWakeAll(Word(h->Base, kOffSeq));
}

void NamedEventReset(TNamedHandle h) noexcept {
  if (h && h->Kind == kEvent) Atomic32(h->Base, kOffState).store(0, std::memory_order_release);
}

TNamedHandle NamedMutexOpen(const std::string& name, TNamedOpen how) noexcept {
  try {
    return Open(name, kMutex, kHeaderSize, false, how, nullptr);
  } catch (...) {
    errno = ENOMEM;
    return nullptr;
  }
}

bool NamedMutexRelease(TNamedHandle h) noexcept {
  if (!h || h->Kind != kMutex || Atomic64(h->Base, kOffOwner).load(std::memory_order_acquire) != Me()) {
    errno = EPERM;
    return false;
  }
  uint32_t* count = Word(h->Base, kOffCount);
  if (*count > 1) {
    --*count;
    return true;
  }
  *count = 0;
  Atomic64(h->Base, kOffOwner).store(0, std::memory_order_release);
  Atomic32(h->Base, kOffSeq).fetch_add(1, std::memory_order_acq_rel);
  FutexWakeAll(Word(h->Base, kOffSeq));
  return true;
}

uint32_t WaitForNamedObjects(const TNamedHandle* handles, uint32_t count, uint32_t timeoutMs) noexcept {
  if (count == 0) return 0xFFFFFFFFu;
  for (uint32_t i = 0; i < count; ++i)
    if (!handles[i] || handles[i]->Kind == kSection) return 0xFFFFFFFFu;
  const auto start = std::chrono::steady_clock::now();
  TNamedObject* last = handles[count - 1];
  for (;;) {
    uint32_t seq = Atomic32(last->Base, kOffSeq).load(std::memory_order_acquire);
    for (uint32_t i = 0; i < count; ++i) {
      int r = TryTake(handles[i]);
      if (r == 1) return i;
      if (r == 2) return WaitAbandoned0 + i;
    }
    uint32_t slice = kPollMs;
    if (timeoutMs != 0xFFFFFFFFu) {
      auto spent = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
      if (spent >= static_cast<long long>(timeoutMs)) return 0x102;
      slice = static_cast<uint32_t>(std::min<long long>(slice, timeoutMs - spent));
    }
    FutexWait(Word(last->Base, kOffSeq), seq, slice);
  }
}

uint32_t WaitForNamedObject(TNamedHandle h, uint32_t timeoutMs) noexcept { return WaitForNamedObjects(&h, 1, timeoutMs); }

bool NamedIsCurrent(TNamedHandle h) noexcept {
  if (!h) return false;
  struct stat st{};
  return stat(h->Path.c_str(), &st) == 0 && std::make_pair(st.st_dev, st.st_ino) == h->Key;
}

void NamedRemove(TNamedHandle h) noexcept {
  if (h && NamedIsCurrent(h)) unlink(h->Path.c_str());
}

void NamedClose(TNamedHandle& h) noexcept {
  if (!h) return;
  if (h->Creator) unlink(h->Path.c_str());
  {
    std::lock_guard<std::mutex> g(gMapLock);
    auto it = Mappings().find(h->Key);
    if (it != Mappings().end() && --it->second.Refs == 0) {
      munmap(it->second.Base, it->second.Size);
      Mappings().erase(it);
    }
  }
  delete h;
  h = nullptr;
}

}  // namespace vxos
