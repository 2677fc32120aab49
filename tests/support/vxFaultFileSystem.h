// A file system in memory for tests of the storage engine, installed through
// vxos::SetFileSystem.
//
// - Per file it keeps the current bytes and the bytes known to be on disk
//   (copied at every DataSync, and at every write of a write-through
//   handle). PowerLoss() then throws away everything that was not synced:
//   each file falls back to its synced bytes, a file that was never synced
//   disappears, every handle is gone. ProcessKill() keeps all written bytes
//   (the operating system still has them) and only drops the handles.
// - InjectError(ops, n, err) makes the n-th call (counted from now) of the
//   chosen operations fail with errno `err`; a sticky injection fails every
//   call from the n-th on. CrashAt(ops, n) stops the machine at the n-th
//   call of the chosen operations: that call and every later call of any
//   operation fail with EIO until ClearErrors, so nothing more reaches the
//   files (tests then simulate a power loss or a process kill).
// - Writes and syncs are logged in order, so tests can check what reached
//   the file in which order.
// - OnDataSync, when set, runs at the start of every DataSync outside the
//   file system's lock (a test may block there to hold a flush in flight);
//   OnWrite does the same for every WriteAt.
// - Share modes follow the Windows rule that the engine expects: an open
//   fails with EBUSY when it wants an access another handle denies, or
//   denies an access another handle holds.
// - KeepIdentities() makes it keep what the operating system's file system
//   keeps besides the bytes: each file's identity (an inode number of its
//   own, size, last-write and change time - ticks of a clock of its own,
//   never a multiple of 1000 - and its names), and it lets a handle give its
//   share locks up and take them again. The engine then parks the files of
//   a closed table with their descriptors (buffer manager invariant 110).
//   Without it identities are unknown and those calls answer ENOSYS.
#pragma once
#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "vxosFile.h"

namespace vxtest {

class TFaultFileSystem : public vxos::IFileSystem {
 public:
  // Operation kinds for error injection and the call counters.
  enum Op : uint32_t {
    OpOpen = 1,
    OpClose = 2,
    OpRead = 4,
    OpWrite = 8,
    OpSync = 16,
    OpSetSize = 32,
    OpGetSize = 64,
    OpZero = 128,
    OpDelete = 256,
    OpRename = 512,
    OpList = 1024,
    OpAll = 0xFFFF,
  };

  struct Event {
    Op Kind;
    std::string Path;
    int64_t Offset = 0;
    int64_t Length = 0;
  };

  TFaultFileSystem() { volume_.FileSystemName = "ext4", volume_.SparseFiles = true, volume_.MaxFileSize = INT64_MAX; }
  TFaultFileSystem(const TFaultFileSystem&) = delete;
  TFaultFileSystem& operator=(const TFaultFileSystem&) = delete;

  // ---- test controls ----------------------------------------------------------------
  void InjectError(uint32_t ops, int n, int32_t err, bool sticky = false) {
    std::lock_guard<std::mutex> g(m_);
    inject_ = Injection{ops, n, err, sticky, true};
  }
  void ClearErrors() {
    std::lock_guard<std::mutex> g(m_);
    inject_ = Injection{};
    crashed_ = false;
  }
  void CrashAt(uint32_t ops, int n) {
    std::lock_guard<std::mutex> g(m_);
    inject_ = Injection{ops, n, EIO, false, true, true};
    crashed_ = false;
  }
  // True once a CrashAt point was reached.
  bool Crashed() const {
    std::lock_guard<std::mutex> g(m_);
    return crashed_;
  }
  // Calls of the chosen operations so far (successful or not).
  int Calls(uint32_t ops) const {
    std::lock_guard<std::mutex> g(m_);
    int n = 0;
    for (const auto& [op, count] : calls_)
      if (op & ops) n += count;
    return n;
  }
  std::vector<Event> Log() const {
    std::lock_guard<std::mutex> g(m_);
    return log_;
  }
  void ClearLog() {
    std::lock_guard<std::mutex> g(m_);
    log_.clear();
  }
  // Drops every unsynced byte and every handle.
  void PowerLoss() {
    std::lock_guard<std::mutex> g(m_);
    handles_.clear();
    for (auto it = names_.begin(); it != names_.end();) {
      if (!it->second->everSynced) {
        it = names_.erase(it);
      } else {
        it->second->data = it->second->durable;
        Changed(*it->second);
        ++it;
      }
    }
  }
  // Keeps every written byte, drops every handle (and with them the locks).
  void ProcessKill() {
    std::lock_guard<std::mutex> g(m_);
    handles_.clear();
  }
  bool Exists(const std::string& path) const {
    std::lock_guard<std::mutex> g(m_);
    return names_.count(path) != 0 || dirs_.count(Strip(path)) != 0;
  }
  std::vector<uint8_t> Contents(const std::string& path) const {
    std::lock_guard<std::mutex> g(m_);
    auto it = names_.find(path);
    return it == names_.end() ? std::vector<uint8_t>{} : it->second->data;
  }
  std::vector<uint8_t> Durable(const std::string& path) const {
    std::lock_guard<std::mutex> g(m_);
    auto it = names_.find(path);
    return it == names_.end() ? std::vector<uint8_t>{} : it->second->durable;
  }
  // Puts a file in place as if it had long been on disk.
  void PutFile(const std::string& path, std::vector<uint8_t> bytes, bool readOnly = false) {
    std::lock_guard<std::mutex> g(m_);
    auto n = NewNode();
    n->data = bytes;
    n->durable = std::move(bytes);
    n->everSynced = true;
    n->readOnly = readOnly;
    names_[path] = n;
  }
  void AddDirectory(const std::string& path) {
    std::lock_guard<std::mutex> g(m_);
    dirs_.insert({Strip(path), true});
  }
  void SetVolume(const vxos::TVolumeInfo& info) {
    std::lock_guard<std::mutex> g(m_);
    volume_ = info;
  }
  // Handles open now (all files).
  int OpenHandles() const {
    std::lock_guard<std::mutex> g(m_);
    return static_cast<int>(handles_.size());
  }
  void KeepIdentities() {
    std::lock_guard<std::mutex> g(m_);
    identities_ = true;
  }
  std::function<void(const std::string& path)> OnDataSync;
  // When set, runs at the start of every WriteAt outside the file system's
  // lock, with the path and offset (a test may hold a write in flight).
  std::function<void(const std::string& path, int64_t offset)> OnWrite;

  // ---- vxos::IFileSystem ---------------------------------------------------------------
  int32_t Open(const std::string& path, const vxos::TFileOpenRequest& r, vxos::TFileHandle& handle) override {
    std::lock_guard<std::mutex> g(m_);
    if (int32_t e = Count(OpOpen)) return e;
    if (dirs_.count(Strip(path))) return EISDIR;
    std::shared_ptr<Node> node;
    auto it = names_.find(path);
    if (it != names_.end()) node = it->second;
    if (!node && !r.Create) return ENOENT;
    if (node && node->readOnly && (r.Access & vxos::FileAccessWrite)) return EACCES;
    if (node) {
      if (Conflicts(node, r.Access, r.Share, vxos::InvalidFileHandle)) return EBUSY;
    }
    if (!node) {
      node = NewNode();
      names_[path] = node;
    } else if (r.Create) {
      node->data.clear();
      Changed(*node);
    }
    if (r.DeleteOnClose) names_.erase(path);
    handle = next_++;
    handles_[handle] = Handle{node, path, r.Access, r.Share, r.WriteThrough};
    return 0;
  }

  // Like close(2), a failing close still frees the handle.
  int32_t Close(vxos::TFileHandle h) override {
    std::lock_guard<std::mutex> g(m_);
    const bool known = handles_.erase(h) != 0;
    if (int32_t e = Count(OpClose)) return e;
    return known ? 0 : EBADF;
  }

  int32_t ReadAt(vxos::TFileHandle h, void* buffer, std::size_t count, int64_t offset, std::size_t& done) override {
    std::lock_guard<std::mutex> g(m_);
    done = 0;
    if (int32_t e = Count(OpRead)) return e;
    Handle* hd = Find(h);
    if (!hd) return EBADF;
    if (!(hd->access & vxos::FileAccessRead)) return EBADF;
    if (offset < 0) return EINVAL;
    const auto& d = hd->node->data;
    if (static_cast<uint64_t>(offset) < d.size()) {
      done = std::min(count, d.size() - static_cast<std::size_t>(offset));
      std::memcpy(buffer, d.data() + offset, done);
    }
    return 0;
  }

  int32_t WriteAt(vxos::TFileHandle h, const void* buffer, std::size_t count, int64_t offset,
                  std::size_t& done) override {
    if (OnWrite) {
      std::string path;
      {
        std::lock_guard<std::mutex> g(m_);
        if (Handle* hd = Find(h)) path = hd->path;
      }
      OnWrite(path, offset);
    }
    std::lock_guard<std::mutex> g(m_);
    done = 0;
    if (int32_t e = Count(OpWrite)) return e;
    Handle* hd = Find(h);
    if (!hd) return EBADF;
    if (!(hd->access & vxos::FileAccessWrite)) return EBADF;
    if (offset < 0) return EINVAL;
    Put(hd->node->data, buffer, count, offset);
    Changed(*hd->node);
    if (hd->writeThrough) {
      Put(hd->node->durable, buffer, count, offset);
      hd->node->everSynced = true;
    }
    done = count;
    log_.push_back(Event{OpWrite, hd->path, offset, static_cast<int64_t>(count)});
    return 0;
  }

  int32_t DataSync(vxos::TFileHandle h) override {
    std::string path;
    {
      std::lock_guard<std::mutex> g(m_);
      Handle* hd = Find(h);
      if (hd) path = hd->path;
    }
    if (OnDataSync) OnDataSync(path);
    std::lock_guard<std::mutex> g(m_);
    if (int32_t e = Count(OpSync)) return e;
    Handle* hd = Find(h);
    if (!hd) return EBADF;
    hd->node->durable = hd->node->data;
    hd->node->everSynced = true;
    log_.push_back(Event{OpSync, hd->path, 0, 0});
    return 0;
  }

  int32_t SetSize(vxos::TFileHandle h, int64_t size) override {
    std::lock_guard<std::mutex> g(m_);
    if (int32_t e = Count(OpSetSize)) return e;
    Handle* hd = Find(h);
    if (!hd) return EBADF;
    if (!(hd->access & vxos::FileAccessWrite)) return EBADF;
    if (size < 0) return EINVAL;
    hd->node->data.resize(static_cast<std::size_t>(size), 0);
    Changed(*hd->node);
    log_.push_back(Event{OpSetSize, hd->path, size, 0});
    return 0;
  }

  int32_t GetSize(vxos::TFileHandle h, int64_t& size) override {
    std::lock_guard<std::mutex> g(m_);
    if (int32_t e = Count(OpGetSize)) return e;
    Handle* hd = Find(h);
    if (!hd) return EBADF;
    size = static_cast<int64_t>(hd->node->data.size());
    return 0;
  }

  int32_t ZeroRange(vxos::TFileHandle h, int64_t offset, int64_t length) override {
    std::lock_guard<std::mutex> g(m_);
    if (int32_t e = Count(OpZero)) return e;
    Handle* hd = Find(h);
    if (!hd) return EBADF;
    auto& d = hd->node->data;
    for (int64_t i = offset; i < offset + length && static_cast<uint64_t>(i) < d.size(); ++i)
      d[static_cast<std::size_t>(i)] = 0;
    Changed(*hd->node);
    log_.push_back(Event{OpZero, hd->path, offset, length});
    return 0;
  }

  int32_t GetAttributes(const std::string& path, vxos::TFileAttributes& a) override {
    std::lock_guard<std::mutex> g(m_);
    a = vxos::TFileAttributes{};
    if (dirs_.count(Strip(path))) {
      a.Exists = a.Directory = true;
      return 0;
    }
    auto it = names_.find(path);
    if (it == names_.end()) return 0;
    a.Exists = true;
    a.ReadOnly = it->second->readOnly;
    if (identities_) a.Identity = IdentityOf(it->second);
    return 0;
  }

  int32_t GetIdentity(vxos::TFileHandle h, vxos::TFileIdentity& identity) override {
    std::lock_guard<std::mutex> g(m_);
    if (!identities_) return ENOSYS;
    if (crashed_) return EIO;
    Handle* hd = Find(h);
    if (!hd) return EBADF;
    identity = IdentityOf(hd->node);
    return 0;
  }
  int32_t GetWriteTime(vxos::TFileHandle h, int64_t& nanoseconds) override {
    std::lock_guard<std::mutex> g(m_);
    if (!identities_) return ENOSYS;
    if (crashed_) return EIO;
    Handle* hd = Find(h);
    if (!hd) return EBADF;
    nanoseconds = hd->node->writeTime;
    return 0;
  }
  int32_t SetWriteTime(vxos::TFileHandle h, int64_t nanoseconds) override {
    std::lock_guard<std::mutex> g(m_);
    if (!identities_) return ENOSYS;
    if (crashed_) return EIO;
    Handle* hd = Find(h);
    if (!hd) return EBADF;
    hd->node->changeTime = Tick();
    hd->node->writeTime = nanoseconds;
    return 0;
  }
  int32_t GetSizeAndWriteTime(vxos::TFileHandle h, int64_t& size, int64_t& nanoseconds, int32_t& timeError) override {
    std::lock_guard<std::mutex> g(m_);
    if (int32_t e = Count(OpGetSize)) return e;
    Handle* hd = Find(h);
    if (!hd) return EBADF;
    size = static_cast<int64_t>(hd->node->data.size());
    nanoseconds = identities_ ? hd->node->writeTime : 0;
    timeError = identities_ ? 0 : ENOSYS;
    return 0;
  }
  int32_t ReleaseShareMode(vxos::TFileHandle h) override {
    std::lock_guard<std::mutex> g(m_);
    if (!identities_) return ENOSYS;
    if (crashed_) return EIO;
    Handle* hd = Find(h);
    if (!hd) return EBADF;
    hd->released = true;
    return 0;
  }
  int32_t RetakeShareMode(vxos::TFileHandle h, const vxos::TFileOpenRequest& r) override {
    std::lock_guard<std::mutex> g(m_);
    if (!identities_) return ENOSYS;
    if (crashed_) return EIO;
    Handle* hd = Find(h);
    if (!hd) return EBADF;
    if (Conflicts(hd->node, r.Access, r.Share, h)) return EBUSY;
    hd->access = r.Access;
    hd->share = r.Share;
    hd->released = false;
    return 0;
  }

  int32_t Delete(const std::string& path) override {
    std::lock_guard<std::mutex> g(m_);
    if (int32_t e = Count(OpDelete)) return e;
    return names_.erase(path) ? 0 : ENOENT;
  }

  int32_t Rename(const std::string& from, const std::string& to) override {
    std::lock_guard<std::mutex> g(m_);
    if (int32_t e = Count(OpRename)) return e;
    auto it = names_.find(from);
    if (it == names_.end()) return ENOENT;
    if (names_.count(to)) return EEXIST;
    names_[to] = it->second;
    Changed(*it->second, false);
    names_.erase(from);
    return 0;
  }

  // Counted as a rename.
  int32_t Replace(const std::string& from, const std::string& to) override {
    std::lock_guard<std::mutex> g(m_);
    if (int32_t e = Count(OpRename)) return e;
    auto it = names_.find(from);
    if (it == names_.end()) return ENOENT;
    names_[to] = it->second;
    names_.erase(from);
    return 0;
  }

  int32_t VolumeInformation(const std::string&, vxos::TVolumeInfo& info) override {
    std::lock_guard<std::mutex> g(m_);
    info = volume_;
    return 0;
  }

  int32_t ListFolder(const std::string& folder, std::vector<std::string>& names) override {
    std::lock_guard<std::mutex> g(m_);
    names.clear();
    if (int32_t e = Count(OpList)) return e;
    const std::string base = Strip(folder) == "/" ? std::string("/") : Strip(folder) + "/";
    for (const auto& [path, node] : names_) {
      if (path.size() <= base.size() || path.compare(0, base.size(), base) != 0) continue;
      const std::string rest = path.substr(base.size());
      if (rest.find('/') == std::string::npos) names.push_back(rest);
    }
    return 0;
  }

 private:
  struct Node {
    std::vector<uint8_t> data;     // what reads see
    std::vector<uint8_t> durable;  // what survives a power loss
    bool everSynced = false;
    bool readOnly = false;
    uint64_t inode = 0;  // KeepIdentities
    int64_t writeTime = 0, changeTime = 0;
  };
  struct Handle {
    std::shared_ptr<Node> node;
    std::string path;
    uint32_t access = 0, share = 0;
    bool writeThrough = false;
    bool released = false;  // gave its share locks up (ReleaseShareMode)
  };
  // A tick of the file system's clock: never a multiple of 1000, as a
  // clock finer than a microsecond shows (buffer manager invariant 110).
  int64_t Tick() { return ++clock_ * 1000 + 1; }
  std::shared_ptr<Node> NewNode() {
    auto n = std::make_shared<Node>();
    n->inode = ++inodes_;
    n->writeTime = n->changeTime = Tick();
    return n;
  }
  // The contents changed (or, without `written`, only the names).
  void Changed(Node& n, bool written = true) {
    n.changeTime = Tick();
    if (written) n.writeTime = n.changeTime;
  }
  vxos::TFileIdentity IdentityOf(const std::shared_ptr<Node>& n) const {
    vxos::TFileIdentity i;
    i.Device = 1;
    i.Inode = n->inode;
    i.Size = static_cast<int64_t>(n->data.size());
    i.WriteTime = n->writeTime;
    i.ChangeTime = n->changeTime;
    for (const auto& [path, node] : names_) i.Links += node == n ? 1 : 0;
    return i;
  }
  // Would an open of `node` for `access`, sharing `share`, meet a handle
  // (other than `self`) holding its share locks that it conflicts with?
  bool Conflicts(const std::shared_ptr<Node>& node, uint32_t access, uint32_t share, vxos::TFileHandle self) const {
    for (const auto& [h, other] : handles_) {
      if (other.node != node || other.released || h == self) continue;
      if (((access & vxos::FileAccessRead) && !(other.share & vxos::FileShareRead)) ||
          ((access & vxos::FileAccessWrite) && !(other.share & vxos::FileShareWrite)) ||
          (!(share & vxos::FileShareRead) && (other.access & vxos::FileAccessRead)) ||
          (!(share & vxos::FileShareWrite) && (other.access & vxos::FileAccessWrite)))
        return true;
    }
    return false;
  }
  struct Injection {
    uint32_t ops = 0;
    int n = 0;
    int32_t err = 0;
    bool sticky = false;
    bool armed = false;
    bool crash = false;  // everything fails from the hit on
  };

  static std::string Strip(const std::string& p) {
    std::string s = p;
    while (s.size() > 1 && s.back() == '/') s.pop_back();
    return s;
  }
  static void Put(std::vector<uint8_t>& d, const void* buffer, std::size_t count, int64_t offset) {
    const std::size_t end = static_cast<std::size_t>(offset) + count;
    if (d.size() < end) d.resize(end, 0);
    std::memcpy(d.data() + offset, buffer, count);
  }
  Handle* Find(vxos::TFileHandle h) {
    auto it = handles_.find(h);
    return it == handles_.end() ? nullptr : &it->second;
  }
  void Tally(Op op) { ++calls_[op]; }
  // Counts the call; answers the injected error when this call is the one.
  int32_t Count(Op op) {
    Tally(op);
    if (crashed_) return EIO;
    if (!inject_.armed || !(inject_.ops & op)) return 0;
    if (--inject_.n > 0) return 0;
    if (inject_.crash) crashed_ = true;
    if (!inject_.sticky) inject_.armed = false;
    return inject_.err;
  }

  mutable std::mutex m_;
  std::map<std::string, std::shared_ptr<Node>> names_;
  std::map<std::string, bool> dirs_;
  std::map<vxos::TFileHandle, Handle> handles_;
  std::map<Op, int> calls_;
  std::vector<Event> log_;
  Injection inject_;
  bool crashed_ = false;
  vxos::TVolumeInfo volume_;
  vxos::TFileHandle next_ = 100;
  bool identities_ = false;
  int64_t clock_ = 0;
  uint64_t inodes_ = 0;
};

// Installs a fault file system for the lifetime of the object.
class TFaultFileSystemScope {
 public:
  explicit TFaultFileSystemScope(TFaultFileSystem& fs) : old_(vxos::SetFileSystem(&fs)) {}
  ~TFaultFileSystemScope() { vxos::SetFileSystem(old_ == &vxos::OsFileSystem() ? nullptr : old_); }
  TFaultFileSystemScope(const TFaultFileSystemScope&) = delete;
  TFaultFileSystemScope& operator=(const TFaultFileSystemScope&) = delete;

 private:
  vxos::IFileSystem* old_;
};

}  // namespace vxtest
