// A key of the configuration store.
#include "vxosRegistry.h"

#include <strings.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <set>
#include <cstdlib>
#include <thread>

#include "vxosFile.h"

namespace vxos {

namespace {

std::string Escape(const std::string& s) {
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    if (c == '\\')
      out += "\\\\";
    else if (c == '\n')
      out += "\\n";
    else if (c == '\r')
      out += "\\r";
    else
      out += c;
  }
  return out;
}

std::string Unescape(const std::string& s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '\\' && i + 1 < s.size()) {
      ++i;
      out += s[i] == 'n' ? '\n' : s[i] == 'r' ? '\r' : s[i];
    } else {
      out += s[i];
    }
  }
  return out;
}

constexpr int64_t kLargestKey = 64 << 20;

int32_t ReadHandle(IFileSystem& fs, TFileHandle h, std::string& content) {
  int64_t size = 0;
  if (int32_t e = fs.GetSize(h, size)) return e;
  if (size < 0 || size >= kLargestKey) return EFBIG;
  content.assign(static_cast<size_t>(size), '\0');
  size_t done = 0;
  const int32_t e = fs.ReadAt(h, content.data(), content.size(), 0, done);
  content.resize(done);
  return e;
}

bool ReadWhole(const std::string& path, std::string& content) {
  IFileSystem& fs = FileSystem();
  TFileOpenRequest req;
  req.Access = FileAccessRead;
  req.Share = FileShareRead | FileShareWrite;
  TFileHandle h = InvalidFileHandle;
  if (fs.Open(path, req, h) != 0) return false;
  const bool ok = ReadHandle(fs, h, content) == 0;
  fs.Close(h);
  return ok;
}

std::string FolderOf(const std::string& file) {
  const size_t slash = file.rfind('/');
  return slash == std::string::npos ? std::string(".") : file.substr(0, slash + 1);
}

// The writer's hold on a key file (R2): open for writing, shared with
// readers only; closed when it goes.
struct TWriterHold {
  TFileHandle Handle = InvalidFileHandle;
  ~TWriterHold() {
    if (Handle != InvalidFileHandle) FileSystem().Close(Handle);
  }
};

// Takes the hold on an existing key and reads it. EAGAIN when another
// writer holds it or the name moved on to a newer file (try again), ENOENT
// when there is no key file.
int32_t HoldAndRead(const std::string& file, TWriterHold& hold, std::string& content) {
  IFileSystem& fs = FileSystem();
  TFileAttributes before;
  if (int32_t e = fs.GetAttributes(file, before)) return e;
  if (!before.Exists) return ENOENT;
  TFileOpenRequest req;
  req.Access = FileAccessRead | FileAccessWrite;
  req.Share = FileShareRead;
  if (int32_t e = fs.Open(file, req, hold.Handle)) return e == EBUSY || e == ENOENT ? EAGAIN : e;
  // R2: the file held must still be the key; a writer may have put a new
  // one in its place between our look and our open.
  TFileIdentity held;
  TFileAttributes now;
  if (fs.GetIdentity(hold.Handle, held) == 0 && fs.GetAttributes(file, now) == 0 &&
      (!now.Exists || !held.SameFile(now.Identity)))
    return EAGAIN;
  return ReadHandle(fs, hold.Handle, content);
}

std::atomic<uint64_t> gTempNumber{0};

struct TNameLess {
  bool operator()(const std::string& a, const std::string& b) const { return strcasecmp(a.c_str(), b.c_str()) < 0; }
};

}  // namespace

TRegistryKey::TRegistryKey(std::string fileName) : fileName_(std::move(fileName)) {
  std::string content;
  // A crash of a writer without Replace, between removing the old file and
  // renaming the new one, leaves only "<file>.new", which is complete (it
  // was forced to disk first).
  if (!ReadWhole(fileName_, content) && !ReadWhole(fileName_ + ".new", content)) return;
  rkParse(content);
}

void TRegistryKey::rkParse(const std::string& content) {
  lines_.clear();
  bad_.clear();
  size_t pos = 0;
  int32_t number = 0;
  while (pos < content.size()) {
    size_t end = content.find('\n', pos);
    if (end == std::string::npos) end = content.size();
    TLine line;
    line.Raw = content.substr(pos, end - pos);
    pos = end + 1;
    ++number;
    std::string text = line.Raw;
    if (!text.empty() && text.back() == '\r') text.pop_back();
    auto bad = [&](const char* reason) {
      bad_.push_back({number, line.Raw, reason});
      lines_.push_back(std::move(line));
    };
    if (text.find_first_not_of(" \t") == std::string::npos) {  // a blank line is kept, and is no fault
      lines_.push_back(std::move(line));
      continue;
    }
    const size_t eq = text.find('=');
    if (eq == std::string::npos || eq == 0 || text.size() < eq + 3 || text[eq + 2] != ':') {
      bad("not a value: a value is a line name=kind:value (kind S for a text, D for an integer)");
      continue;
    }
    TValue& v = line.Value;
    const std::string body = text.substr(eq + 3);
    if (text[eq + 1] == 'S') {
      v.Kind = TKind::Text;
      v.Text = Unescape(body);
    } else if (text[eq + 1] == 'D') {
      char* stop = nullptr;
      errno = 0;
      const long n = std::strtol(body.c_str(), &stop, 10);
      if (body.empty() || *stop || errno || n < INT32_MIN || n > INT32_MAX) {
        bad("the value of kind D is not a 32-bit integer");
        continue;
      }
      v.Kind = TKind::Integer;
      v.Integer = static_cast<int32_t>(n);
    } else {
      bad("the kind is neither S (text) nor D (integer)");
      continue;
    }
    line.IsValue = true;
    line.Name = Unescape(text.substr(0, eq));
    lines_.push_back(std::move(line));
  }
}

// The last line of that name holds the value, as the last one read used to.
TRegistryKey::TLine* TRegistryKey::rkFind(const std::string& name) {
  for (auto it = lines_.rbegin(); it != lines_.rend(); ++it)
    if (it->IsValue && strcasecmp(it->Name.c_str(), name.c_str()) == 0) return &*it;
  return nullptr;
}

const TRegistryKey::TLine* TRegistryKey::rkFind(const std::string& name) const {
  return const_cast<TRegistryKey*>(this)->rkFind(name);
}

int32_t TRegistryKey::QueryValue(const std::string& name, TValue& value) const {
  const TLine* line = rkFind(name);
  if (!line) return ENOENT;
  value = line->Value;
  return 0;
}

int32_t TRegistryKey::ValueCount() const { return static_cast<int32_t>(ValueNames().size()); }

std::vector<std::string> TRegistryKey::ValueNames() const {
  // Each name once, where its value stands (its last line).
  std::set<std::string, TNameLess> seen;
  std::vector<std::string> names;
  for (auto it = lines_.rbegin(); it != lines_.rend(); ++it)
    if (it->IsValue && seen.insert(it->Name).second) names.push_back(it->Name);
  return {names.rbegin(), names.rend()};
}

int32_t TRegistryKey::rkPut(const std::string& name, const TValue& value) {
  if (name.empty() || name.find('=') != std::string::npos) return EINVAL;
  auto put = [&](TRegistryKey& key) {
    TLine* line = key.rkFind(name);
    if (!line) {
      key.lines_.emplace_back();
      line = &key.lines_.back();
      line->IsValue = true;
      line->Name = name;
    }
    line->Value = value;
    line->Changed = true;
  };
  if (updating_) {
    put(*this);
    return 0;
  }
  return Update(put);
}

int32_t TRegistryKey::SetText(const std::string& name, const std::string& text) {
  TValue v;
  v.Kind = TKind::Text;
  v.Text = text;
  return rkPut(name, v);
}

int32_t TRegistryKey::SetInteger(const std::string& name, int32_t value) {
  TValue v;
  v.Kind = TKind::Integer;
  v.Integer = value;
  return rkPut(name, v);
}

int32_t TRegistryKey::DeleteValue(const std::string& name) {
  if (!rkFind(name)) return ENOENT;
  auto erase = [&](TRegistryKey& key) {
    for (auto it = key.lines_.begin(); it != key.lines_.end();)
      it = it->IsValue && strcasecmp(it->Name.c_str(), name.c_str()) == 0 ? key.lines_.erase(it) : it + 1;
  };
  if (updating_) {
    erase(*this);
    return 0;
  }
  return Update(erase);
}

int32_t TRegistryKey::Update(const std::function<void(TRegistryKey&)>& change) {
  // A writer holds a key for the few milliseconds of one write; one that
  // never lets go (a process stopped while it wrote) is given up on.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  for (;;) {
    TWriterHold hold;
    std::string content;
    int32_t e = HoldAndRead(fileName_, hold, content);
    const bool exists = e != ENOENT;
    if (e == ENOENT) {
      // No key yet: start from what a writer without Replace may have left.
      content.clear();
      ReadWhole(fileName_ + ".new", content);
      e = 0;
    }
    if (e == EAGAIN) {
      if (std::chrono::steady_clock::now() >= deadline) return EBUSY;
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
      continue;
    }
    if (e != 0) return e;
    rkParse(content);  // R1: the changes go onto the key as it is now
    updating_ = true;
    try {
      change(*this);
    } catch (...) {
      updating_ = false;
      throw;
    }
    updating_ = false;
    e = rkWrite(exists);
    if (e == EEXIST && !exists && std::chrono::steady_clock::now() < deadline) continue;  // R3: another first writer
    for (TLine& line : lines_) line.Changed = false;
    return e;
  }
}

int32_t TRegistryKey::rkWrite(bool exists) {
  std::string content;
  for (TLine& line : lines_) {
    if (line.IsValue && line.Changed) {
      line.Raw = Escape(line.Name) +
                 (line.Value.Kind == TKind::Text ? "=S:" + Escape(line.Value.Text)
                                                 : "=D:" + std::to_string(line.Value.Integer));
    }
    content += line.Raw;
    content += '\n';
  }
  IFileSystem& fs = FileSystem();
  // R2: an existing key is held, so "<file>.new" is this writer's alone; a
  // first writer holds nothing and takes a name of its own.
  const std::string temp = exists ? fileName_ + ".new"
                                  : fileName_ + "." + std::to_string(getpid()) + "." +
                                        std::to_string(gTempNumber.fetch_add(1)) + ".new";
  TFileOpenRequest req;
  req.Access = FileAccessRead | FileAccessWrite;
  req.Create = true;
  TFileHandle h = InvalidFileHandle;
  if (int32_t e = fs.Open(temp, req, h)) return e;
  size_t done = 0;
  int32_t e = fs.WriteAt(h, content.data(), content.size(), 0, done);
  if (e == 0) e = fs.DataSync(h);
  fs.Close(h);
  if (e == 0) {
    if (!exists) {
      e = fs.Rename(temp, fileName_);  // R3: never over a key another writer made first
      if (e == 0) fs.Delete(fileName_ + ".new");  // what a writer without Replace left is now in the key
    } else {
      e = fs.Replace(temp, fileName_);  // R3
      if (e == ENOSYS) {
        TFileAttributes a;
        e = fs.GetAttributes(fileName_, a) == 0 && a.Exists ? fs.Delete(fileName_) : 0;
        // Once the old file is gone, "<file>.new" is the key: it stays.
        if (e == 0) {
          e = fs.Rename(temp, fileName_);
          return e != 0 ? e : fs.SyncFolder(FolderOf(fileName_));
        }
      }
    }
  }
  if (e != 0) {
    fs.Delete(temp);
    return e;
  }
  return fs.SyncFolder(FolderOf(fileName_));
}

}  // namespace vxos
