// Operating-system services only the programs use.
//
// Stands for: the computer name (GetComputerNameA: here gethostname, cut to
// 255 characters), the registry key of the local server under
// HKEY_LOCAL_MACHINE opened read-only (RegOpenKeyExA with KEY_READ), the
// shell's "open" verb (ShellExecuteA), file copying (CopyFileA), directory
// searches by mask (FindFirstFileA / FindNextFileA), exclusive opening of a
// file (CreateFileA with share mode 0) and a named mutex for the single
// program instance (CreateMutexA and ERROR_ALREADY_EXISTS).
//
// Linux mapping:
// - the registry: a key path such as "\SOFTWARE\KELMORA\Server\" under
//   HKEY_LOCAL_MACHINE is the file "<root>/HKEY_LOCAL_MACHINE/SOFTWARE/
//   KELMORA/Server.reg" read through engine/platform/vxosRegistry.h; <root>
//   is kpRegistryRoot() (the environment variable KELMORA_REGISTRY_ROOT,
//   else "/etc/kelmora/registry"; tests set their own). A key whose file
//   does not exist cannot be opened.
// - the shell's "open": a file that is executable is started as a new
//   process (the parameters split at blanks, the given working folder),
//   without waiting for it; any other existing file is handed to
//   "xdg-open". The answer follows the shell: 2 file not found, 3 path not
//   found, 11 not an executable format, 42 success (above 32).
// - the named mutex: vxosSharedMemory's named mutex (a file under the
//   kernel-object folder), alive while this process holds it.
// - file copies read and write through the engine's file seam
//   (vxosFile.h), so tests can make them fail; moving a file over another
//   is rename(2), which replaces the target in one step.
// - exclusive opening: an OFD write lock over the whole file taken without
//   waiting (through the engine's file seam, whose share modes are such
//   locks); it fails while another holder has the file open with any lock.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

// ---- computer name
std::string kpGetComputerName();

// ---- registry
std::string kpRegistryRoot();
void kpSetRegistryRoot(const std::string& root);
// The file standing for a key path under HKEY_LOCAL_MACHINE.
std::string kpLocalMachineKeyFile(const std::string& keyPath);
// Opens a key read-only: false when it cannot be opened.
class TKpRegistryKey {
 public:
  // Opens the key path under HKEY_LOCAL_MACHINE (the access mask is kept
  // for the record: only reading is possible here).
  bool OpenLocalMachine(const std::string& keyPath, uint32_t access);
  bool IsOpen() const { return open_; }
  // A text value (REG_SZ); nullopt when missing or of another kind.
  std::optional<std::string> ReadString(const std::string& name) const;
  // An integer value (REG_DWORD); nullopt when missing or of another kind.
  std::optional<int32_t> ReadInteger(const std::string& name) const;
  bool ValueExists(const std::string& name) const;

 private:
  bool open_ = false;
  std::string file_;
};

// ---- shell
constexpr int32_t kpSwHide = 0;
constexpr int32_t kpSwShowNormal = 1;
// ShellExecute "open": see the header's mapping.
int32_t kpShellOpen(const std::string& file, const std::string& parameters, const std::string& directory,
                    int32_t showCommand);

// ---- files
// CopyFile(source, target, failIfExists = false): true when copied. The
// copy goes through the file seam and is forced to disk before the answer;
// a copy that fails on the way is deleted again (an existing target is
// then gone: it was overwritten). A folder is not copied.
bool kpCopyFile(const std::string& source, const std::string& target);
// MoveFileExA(source, target, MOVEFILE_REPLACE_EXISTING |
// MOVEFILE_WRITE_THROUGH): the file takes the target's name in one step,
// replacing a file of that name (never a folder), and the folder's entries
// are made durable. True when moved.
bool kpMoveFileReplacing(const std::string& source, const std::string& target);
// DeleteFileA: true when a file (not a folder) was deleted.
bool kpDeleteFile(const std::string& fileName);
// The names (without folder) of the entries of `directory` matching the
// mask ('*' and '?', case-insensitive as on the system this stands for).
std::vector<std::string> kpFindFiles(const std::string& directory, const std::string& mask);
bool kpFileExists(const std::string& fileName);
// Opens a file for reading with exclusive sharing and closes it again:
// true when that was possible.
bool kpCanOpenExclusive(const std::string& fileName);
// A file held open for reading with exclusive sharing until Close or the
// end of the object: nobody else can open it meanwhile.
class TKpExclusiveFile {
 public:
  TKpExclusiveFile() = default;
  ~TKpExclusiveFile() { Close(); }
  TKpExclusiveFile(const TKpExclusiveFile&) = delete;
  TKpExclusiveFile& operator=(const TKpExclusiveFile&) = delete;
  // False when the file cannot be opened so (missing, or open elsewhere).
  bool Open(const std::string& fileName);
  bool IsOpen() const { return handle_ != kClosed; }
  void Close();

 private:
  static constexpr int32_t kClosed = -1;  // the file seam's invalid handle
  int32_t handle_ = kClosed;
};

// ---- single instance
// Creates the named mutex; true when it did not exist before. The mutex
// stays open for the life of the process.
bool kpCreateInstanceMutex(const std::string& name);
// Closes every mutex this process created (tests).
void kpReleaseInstanceMutexes();
