// A key of the configuration store.
#include "vxosRegistry.h"

#include <strings.h>

#include <cerrno>
#include <cstdlib>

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

bool ReadWhole(const std::string& path, std::string& content) {
  IFileSystem& fs = FileSystem();
  TFileOpenRequest req;
  req.Access = FileAccessRead;
  req.Share = FileShareRead | FileShareWrite;
  TFileHandle h = InvalidFileHandle;
  if (fs.Open(path, req, h) != 0) return false;
  int64_t size = 0;
  bool ok = fs.GetSize(h, size) == 0 && size >= 0 && size < (64 << 20);
  if (ok) {
    content.assign(static_cast<size_t>(size), '\0');
    size_t done = 0;
    ok = fs.ReadAt(h, content.data(), content.size(), 0, done) == 0;
    content.resize(done);
  }
  fs.Close(h);
  return ok;
}

}  // namespace

bool TRegistryKey::TLess::operator()(const std::string& a, const std::string& b) const {
  return strcasecmp(a.c_str(), b.c_str()) < 0;
}

TRegistryKey::TRegistryKey(std::string fileName) : fileName_(std::move(fileName)) {
  std::string content;
  // A crash between removing the old file and renaming the new one leaves
  // only "<file>.new", which is complete (it was forced to disk first).
  if (!ReadWhole(fileName_, content) && !ReadWhole(fileName_ + ".new", content)) return;
  size_t pos = 0;
  while (pos < content.size()) {
    size_t end = content.find('\n', pos);
    if (end == std::string::npos) end = content.size();
    const std::string line = content.substr(pos, end - pos);
    pos = end + 1;
    const size_t eq = line.find('=');
    if (eq == std::string::npos || eq == 0 || line.size() < eq + 3 || line[eq + 2] != ':') continue;
    TValue v;
    const std::string body = line.substr(eq + 3);
    if (line[eq + 1] == 'S') {
      v.Kind = TKind::Text;
      v.Text = Unescape(body);
    } else if (line[eq + 1] == 'D') {
      char* stop = nullptr;
      errno = 0;
      const long n = std::strtol(body.c_str(), &stop, 10);
      if (body.empty() || *stop || errno || n < INT32_MIN || n > INT32_MAX) continue;
      v.Kind = TKind::Integer;
      v.Integer = static_cast<int32_t>(n);
    } else {
      continue;
    }
    values_[Unescape(line.substr(0, eq))] = v;
  }
}

int32_t TRegistryKey::QueryValue(const std::string& name, TValue& value) const {
  auto it = values_.find(name);
  if (it == values_.end()) return ENOENT;
  value = it->second;
  return 0;
}

int32_t TRegistryKey::SetText(const std::string& name, const std::string& text) {
  if (name.empty() || name.find('=') != std::string::npos) return EINVAL;
  TValue& v = values_[name];
  v.Kind = TKind::Text;
  v.Text = text;
  v.Integer = 0;
  return rkSave();
}

int32_t TRegistryKey::SetInteger(const std::string& name, int32_t value) {
  if (name.empty() || name.find('=') != std::string::npos) return EINVAL;
  TValue& v = values_[name];
  v.Kind = TKind::Integer;
  v.Text.clear();
  v.Integer = value;
  return rkSave();
}

int32_t TRegistryKey::DeleteValue(const std::string& name) {
  if (values_.erase(name) == 0) return ENOENT;
  return rkSave();
}

int32_t TRegistryKey::rkSave() {
  std::string content;
  for (const auto& [name, v] : values_) {
    content += Escape(name);
    if (v.Kind == TKind::Text)
      content += "=S:" + Escape(v.Text);
    else
      content += "=D:" + std::to_string(v.Integer);
    content += '\n';
  }
  IFileSystem& fs = FileSystem();
  const std::string temp = fileName_ + ".new";
  TFileOpenRequest req;
  req.Access = FileAccessRead | FileAccessWrite;
  req.Create = true;
  TFileHandle h = InvalidFileHandle;
  if (int32_t e = fs.Open(temp, req, h)) return e;
  size_t done = 0;
  int32_t e = fs.WriteAt(h, content.data(), content.size(), 0, done);
  if (e == 0) e = fs.DataSync(h);
  fs.Close(h);
  if (e != 0) {
    fs.Delete(temp);
    return e;
  }
  TFileAttributes a;
  if (fs.GetAttributes(fileName_, a) == 0 && a.Exists) {
    if ((e = fs.Delete(fileName_)) != 0) return e;
  }
  if ((e = fs.Rename(temp, fileName_)) != 0) return e;
  const size_t slash = fileName_.rfind('/');
  return fs.SyncFolder(slash == std::string::npos ? std::string(".") : fileName_.substr(0, slash + 1));
}

}  // namespace vxos
