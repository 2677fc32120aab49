// Computer name, registry keys, the shell's "open", file copies and
// searches, exclusive opens and the single-instance mutex.
#include "kpSystem.h"

#include <fcntl.h>
#include <fnmatch.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <vector>

#include "vxosFile.h"
#include "vxosRegistry.h"
#include "vxosSharedMemory.h"

std::string kpGetComputerName() {
  char buf[256] = {};
  if (gethostname(buf, sizeof buf - 1) != 0) return {};
  std::string name(buf);
  if (name.size() > 255) name.resize(255);
  return name;
}

// ---- registry --------------------------------------------------------------------------------

namespace {
std::string& RootOverride() {
  static std::string root;
  return root;
}
}  // namespace

std::string kpRegistryRoot() {
  if (!RootOverride().empty()) return RootOverride();
  if (const char* env = std::getenv("KELMORA_REGISTRY_ROOT"); env && *env) return env;
  return "/etc/kelmora/registry";
}

void kpSetRegistryRoot(const std::string& root) { RootOverride() = root; }

std::string kpLocalMachineKeyFile(const std::string& keyPath) {
  // Components between backslashes; empty ones (leading, trailing,
  // doubled) are dropped, and "." or ".." never leave the root.
  std::string path = kpRegistryRoot() + "/HKEY_LOCAL_MACHINE";
  std::string part;
  auto flush = [&] {
    if (!part.empty() && part != "." && part != "..") path += "/" + part;
    part.clear();
  };
  for (char c : keyPath) {
    if (c == '\\' || c == '/')
      flush();
    else
      part += c;
  }
  flush();
  return path + ".reg";
}

bool TKpRegistryKey::OpenLocalMachine(const std::string& keyPath, uint32_t access) {
  (void)access;
  file_ = kpLocalMachineKeyFile(keyPath);
  struct stat st{};
  open_ = ::stat(file_.c_str(), &st) == 0 && S_ISREG(st.st_mode);
  return open_;
}

std::optional<std::string> TKpRegistryKey::ReadString(const std::string& name) const {
  if (!open_) return std::nullopt;
  vxos::TRegistryKey key(file_);
  vxos::TRegistryKey::TValue v;
  if (key.QueryValue(name, v) != 0 || v.Kind != vxos::TRegistryKey::TKind::Text) return std::nullopt;
  return v.Text;
}

std::optional<int32_t> TKpRegistryKey::ReadInteger(const std::string& name) const {
  if (!open_) return std::nullopt;
  vxos::TRegistryKey key(file_);
  vxos::TRegistryKey::TValue v;
  if (key.QueryValue(name, v) != 0 || v.Kind != vxos::TRegistryKey::TKind::Integer) return std::nullopt;
  return v.Integer;
}

bool TKpRegistryKey::ValueExists(const std::string& name) const {
  if (!open_) return false;
  vxos::TRegistryKey key(file_);
  vxos::TRegistryKey::TValue v;
  return key.QueryValue(name, v) == 0;
}

// ---- shell -----------------------------------------------------------------------------------

namespace {
std::vector<std::string> SplitBlanks(const std::string& text) {
  std::vector<std::string> out;
  std::string cur;
  for (char c : text) {
    if (c == ' ' || c == '\t') {
      if (!cur.empty()) out.push_back(cur);
      cur.clear();
    } else {
      cur += c;
    }
  }
  if (!cur.empty()) out.push_back(cur);
  return out;
}

// Starts argv[0] detached (a double fork, so no child is left to reap);
// answers 0 or the errno of the failed exec.
int StartDetached(const std::vector<std::string>& args, const std::string& directory) {
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) return errno;
  const pid_t child = fork();
  if (child < 0) {
    const int e = errno;
    close(fds[0]);
    close(fds[1]);
    return e;
  }
  if (child == 0) {
    // Only async-signal-safe calls from here on.
    close(fds[0]);
    const pid_t grand = fork();
    if (grand != 0) _exit(grand < 0 ? 1 : 0);
    if (!directory.empty() && chdir(directory.c_str()) != 0) {
      const int e = errno;
      (void)!write(fds[1], &e, sizeof e);
      _exit(127);
    }
    execv(argv[0], argv.data());
    const int e = errno;
    (void)!write(fds[1], &e, sizeof e);
    _exit(127);
  }
  close(fds[1]);
  int status = 0;
  while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  int e = 0;
  ssize_t n;
  while ((n = read(fds[0], &e, sizeof e)) < 0 && errno == EINTR) {
  }
  close(fds[0]);
  return n == static_cast<ssize_t>(sizeof e) ? e : 0;
}
}  // namespace

int32_t kpShellOpen(const std::string& file, const std::string& parameters, const std::string& directory,
                    int32_t showCommand) {
  (void)showCommand;  // nothing is shown here
  struct stat st{};
  if (::stat(file.c_str(), &st) != 0) {
    const std::string folder = std::filesystem::path(file).parent_path().string();
    struct stat fst{};
    if (!folder.empty() && ::stat(folder.c_str(), &fst) != 0) return 3;
    return 2;
  }
  std::vector<std::string> args;
  if (S_ISREG(st.st_mode) && access(file.c_str(), X_OK) == 0) {
    args.push_back(file);
  } else {
    args.push_back("/usr/bin/xdg-open");
    args.push_back(file);
  }
  for (auto& p : SplitBlanks(parameters)) args.push_back(p);
  const int e = StartDetached(args, directory);
  if (e == 0) return 42;
  if (e == ENOENT) return 2;
  if (e == ENOTDIR) return 3;
  return 11;
}

// ---- files -----------------------------------------------------------------------------------

namespace {
// Closes a handle of the file seam when the scope ends.
class TKpSeamHandle {
 public:
  TKpSeamHandle() = default;
  ~TKpSeamHandle() {
    if (handle != vxos::InvalidFileHandle) vxos::FileSystem().Close(handle);
  }
  TKpSeamHandle(const TKpSeamHandle&) = delete;
  TKpSeamHandle& operator=(const TKpSeamHandle&) = delete;
  vxos::TFileHandle handle = vxos::InvalidFileHandle;
};

// Copies the bytes of an open file into another, then forces them to disk.
bool KpCopyBytes(vxos::TFileHandle from, vxos::TFileHandle to) {
  vxos::IFileSystem& fs = vxos::FileSystem();
  std::vector<char> buffer(1 << 20);
  for (int64_t offset = 0;;) {
    std::size_t read = 0;
    if (fs.ReadAt(from, buffer.data(), buffer.size(), offset, read) != 0) return false;
    if (read == 0) break;
    std::size_t written = 0;
    if (fs.WriteAt(to, buffer.data(), read, offset, written) != 0 || written != read) return false;
    offset += static_cast<int64_t>(read);
    if (read < buffer.size()) break;
  }
  return fs.DataSync(to) == 0;
}
}  // namespace

bool kpCopyFile(const std::string& source, const std::string& target) {
  vxos::IFileSystem& fs = vxos::FileSystem();
  vxos::TFileAttributes attributes;
  if (fs.GetAttributes(source, attributes) != 0 || !attributes.Exists || attributes.Directory) return false;
  TKpSeamHandle from, to;
  vxos::TFileOpenRequest read;
  read.Access = vxos::FileAccessRead;
  read.Share = vxos::FileShareRead | vxos::FileShareWrite;
  if (fs.Open(source, read, from.handle) != 0) return false;
  vxos::TFileOpenRequest write;
  write.Access = vxos::FileAccessWrite;
  write.Create = true;
  if (fs.Open(target, write, to.handle) != 0) return false;
  if (KpCopyBytes(from.handle, to.handle)) return true;
  // What arrived of a failed copy is no copy.
  fs.Close(to.handle);
  to.handle = vxos::InvalidFileHandle;
  fs.Delete(target);
  return false;
}

bool kpMoveFileReplacing(const std::string& source, const std::string& target) {
  std::error_code ec;
  if (!std::filesystem::is_regular_file(source, ec)) return false;
  if (std::filesystem::exists(target, ec) && !std::filesystem::is_regular_file(target, ec)) return false;
  std::filesystem::rename(source, target, ec);
  if (ec) return false;
  const std::string folder = std::filesystem::path(target).parent_path().string();
  vxos::FileSystem().SyncFolder(folder.empty() ? "." : folder);
  return true;
}

bool kpDeleteFile(const std::string& fileName) {
  return kpFileExists(fileName) && vxos::FileSystem().Delete(fileName) == 0;
}

std::vector<std::string> kpFindFiles(const std::string& directory, const std::string& mask) {
  std::vector<std::string> out;
  std::error_code ec;
  for (std::filesystem::directory_iterator it(directory.empty() ? "." : directory, ec), end; !ec && it != end;
       it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (fnmatch(mask.c_str(), name.c_str(), FNM_CASEFOLD | FNM_PERIOD) == 0) out.push_back(name);
  }
  return out;
}

bool kpFileExists(const std::string& fileName) {
  struct stat st{};
  return ::stat(fileName.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

bool kpCanOpenExclusive(const std::string& fileName) {
  TKpExclusiveFile file;
  return file.Open(fileName);
}

bool TKpExclusiveFile::Open(const std::string& fileName) {
  Close();
  vxos::TFileOpenRequest request;
  request.Access = vxos::FileAccessRead;
  request.Share = 0;
  vxos::TFileHandle h = vxos::InvalidFileHandle;
  if (vxos::FileSystem().Open(fileName, request, h) != 0) return false;
  handle_ = h;
  return true;
}

void TKpExclusiveFile::Close() {
  if (handle_ == kClosed) return;
  vxos::FileSystem().Close(handle_);
  handle_ = kClosed;
}

// ---- single instance ---------------------------------------------------------------------------

namespace {
// The instance mutexes live until kpReleaseInstanceMutexes or the program's
// end, where this registry closes what is still open.
struct TInstanceMutexes {
  std::vector<vxos::TNamedHandle> Handles;
  ~TInstanceMutexes() {
    for (auto h : Handles) vxos::NamedClose(h);
  }
};

std::vector<vxos::TNamedHandle>& Mutexes() {
  // Made after the named-object layer's own state (first used by the open
  // that precedes the first push), so it is destroyed before it.
  static TInstanceMutexes mutexes;
  return mutexes.Handles;
}
}  // namespace

bool kpCreateInstanceMutex(const std::string& name) {
  vxos::TNamedHandle h = vxos::NamedMutexOpen(name, vxos::TNamedOpen::CreateNew);
  if (!h) return false;
  Mutexes().push_back(h);
  return true;
}

void kpReleaseInstanceMutexes() {
  for (auto h : Mutexes()) vxos::NamedClose(h);
  Mutexes().clear();
}
