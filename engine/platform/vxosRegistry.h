// A key of the configuration store.
//
// Stands for the Windows registry as the engine uses it: one key holding
// named values of two kinds, text (REG_SZ) and 32-bit integer (REG_DWORD),
// read with RegQueryValueExA and written with RegSetValueExA. Linux mapping:
// a key is one file of "name=kind:value" lines (kind "S" text, "D"
// integer; backslash, carriage return and line feed in texts written as
// "\\", "\r", "\n"; a line may end in a carriage return). Value names
// compare without regard to case, as in the registry.
//
// Invariants (people edit these files by hand while programs write them):
//  R1. A write changes only the values its caller set or deleted: it reads
//      the file again, applies those changes to what the file holds then,
//      and keeps every other line as it stands, in its place (values
//      another process or a person wrote meanwhile, blank lines, and lines
//      that are not values at all, which are never dropped).
//  R2. Writers of one key exclude each other from that reading to the
//      replacement: a writer holds the key file open for writing, shared
//      with readers only, and checks that the name still leads to the file
//      it holds (a writer that waited finds the replacement its predecessor
//      put there). Readers take no lock.
//  R3. The new key is written to a file beside the old one, forced to disk
//      and renamed over the old file in one step (the file seam's Replace),
//      then the folder is synced: every reader finds the old key or the new
//      one, complete, never none (the data layer takes a missing key file
//      for the installation's defaults). A key that does not exist yet is
//      linked in without replacing, so that of two first writers the second
//      starts again on the first one's key. A file system without Replace
//      falls back to removing the old file first; a key then found missing
//      is read from "<file>.new".
// Not thread-safe: one key object belongs to one thread at a time.
#pragma once
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace vxos {

class TRegistryKey {
 public:
  enum class TKind : uint8_t { Text, Integer };
  struct TValue {
    TKind Kind = TKind::Text;
    std::string Text;
    int32_t Integer = 0;
  };
  // A line of the key file that is not a value: kept as it is (R1) and
  // told to whoever reads the key for a person.
  struct TBadLine {
    int32_t Line = 0;    // 1-based
    std::string Text;    // the line as it stands
    std::string Reason;  // what is wrong with it
  };

  // Opens the key kept in `fileName`; a missing file is an empty key.
  explicit TRegistryKey(std::string fileName);

  // 0, or ENOENT when the value does not exist.
  int32_t QueryValue(const std::string& name, TValue& value) const;
  // Stores the value and writes it to the key (R1-R3); 0 or an errno value
  // (the value stays changed in memory only). Inside Update they only
  // change the key in memory.
  int32_t SetText(const std::string& name, const std::string& text);
  int32_t SetInteger(const std::string& name, int32_t value);
  // 0, or ENOENT.
  int32_t DeleteValue(const std::string& name);
  // Reads the key as the file holds it now, runs `change` on it (its
  // queries see the file's values, its Set/Delete calls change them) and
  // writes what it changed, no other writer in between (R2). 0 or an errno
  // value; what `change` raises is raised again after the key is released,
  // nothing written.
  int32_t Update(const std::function<void(TRegistryKey&)>& change);

  int32_t ValueCount() const;
  // The names of the values, in the order of the file.
  std::vector<std::string> ValueNames() const;
  // Lines of the file that are not values, as last read.
  const std::vector<TBadLine>& BadLines() const { return bad_; }
  const std::string& GetFileName() const { return fileName_; }

 private:
  // One line of the file: a value (Name, Value) or anything else (Raw only).
  struct TLine {
    std::string Raw;
    bool IsValue = false;
    bool Changed = false;  // written from Name and Value (R1)
    std::string Name;
    TValue Value;
  };
  TLine* rkFind(const std::string& name);
  const TLine* rkFind(const std::string& name) const;
  void rkParse(const std::string& content);
  int32_t rkPut(const std::string& name, const TValue& value);
  int32_t rkWrite(bool exists);

  std::string fileName_;
  std::vector<TLine> lines_;
  std::vector<TBadLine> bad_;
  bool updating_ = false;
};

}  // namespace vxos
