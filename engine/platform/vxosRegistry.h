// A key of the configuration store.
//
// Stands for the Windows registry as the engine uses it: one key holding
// named values of two kinds, text (REG_SZ) and 32-bit integer (REG_DWORD),
// read with RegQueryValueExA and written with RegSetValueExA. Linux mapping:
// a key is one file of "name=kind:value" lines (kind "S" text, "D"
// integer; backslash, carriage return and line feed in texts written as
// "\\", "\r", "\n"). Every change writes the whole key to "<file>.new"
// through the file-system seam (vxosFile.h), forces it to disk and renames
// it over the old file (the seam's rename does not replace, so the old file
// is removed first; a key found missing is read from "<file>.new"), so a
// key is either the old or the new one after a crash. Value names compare without regard to case, as in the registry.
// Not thread-safe: one key object belongs to one thread at a time.
#pragma once
#include <cstdint>
#include <map>
#include <string>

namespace vxos {

class TRegistryKey {
 public:
  enum class TKind : uint8_t { Text, Integer };
  struct TValue {
    TKind Kind = TKind::Text;
    std::string Text;
    int32_t Integer = 0;
  };

  // Opens the key kept in `fileName`; a missing file is an empty key.
  // A malformed line is skipped.
  explicit TRegistryKey(std::string fileName);

  // 0, or ENOENT when the value does not exist.
  int32_t QueryValue(const std::string& name, TValue& value) const;
  // Stores the value and writes the key; 0 or an errno value (the value
  // stays changed in memory only).
  int32_t SetText(const std::string& name, const std::string& text);
  int32_t SetInteger(const std::string& name, int32_t value);
  // 0, or ENOENT.
  int32_t DeleteValue(const std::string& name);
  int32_t ValueCount() const { return static_cast<int32_t>(values_.size()); }
  const std::string& GetFileName() const { return fileName_; }

 private:
  struct TLess {
    bool operator()(const std::string& a, const std::string& b) const;
  };
  int32_t rkSave();

  std::string fileName_;
  std::map<std::string, TValue, TLess> values_;
};

}  // namespace vxos
