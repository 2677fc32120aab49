// String list and list errors of the class library.
//
// Stands for the class library's TStringList (a list of 8-bit strings, each
// with an associated object pointer, optionally kept sorted with a
// duplicates rule) and for its list errors (EListError, EStringListError).
// The errors are plain std::exception classes: they are the class library's
// own, not engine exceptions, and an engine boundary converts them as
// unexpected exceptions.
//
// Comparison: the class library compares with the user's locale. This
// stand-in's CompareStrings compares by byte value when CaseSensitive is set
// and with the ASCII letters folded to upper case otherwise; subclasses
// override CompareStrings to change the order.
#pragma once
#include <cstdint>
#include <exception>
#include <string>
#include <vector>

namespace vxos {

// Index and capacity faults of lists ("List index out of bounds (%d)").
class EListError : public std::exception {
 public:
  explicit EListError(std::string message) : message_(std::move(message)) {}
  const char* what() const noexcept override { return message_.c_str(); }

 private:
  std::string message_;
};

// String-list faults: duplicates refused, insertion into a sorted list.
class EStringListError : public EListError {
 public:
  using EListError::EListError;
};

enum class TDuplicates { dupIgnore, dupAccept, dupError };

class TStringList {
 public:
  TStringList() = default;
  virtual ~TStringList() = default;
  TStringList(const TStringList&) = default;
  TStringList& operator=(const TStringList&) = default;

  int Count() const { return static_cast<int>(items_.size()); }
  // Index faults raise EStringListError "List index out of bounds (%d)".
  const std::string& Get(int index) const;
  void Put(int index, const std::string& s);  // not allowed while sorted
  void* GetObject(int index) const;
  void PutObject(int index, void* object);

  // Appends, or inserts at the sorted position when Sorted. A sorted list
  // applies Duplicates: dupIgnore answers the existing index, dupError
  // raises "String list does not allow duplicates", dupAccept adds.
  int Add(const std::string& s) { return AddObject(s, nullptr); }
  virtual int AddObject(const std::string& s, void* object);
  // Index 0..Count; raises "Operation not allowed on sorted list" when Sorted.
  void Insert(int index, const std::string& s) { InsertObject(index, s, nullptr); }
  void InsertObject(int index, const std::string& s, void* object);
  void Delete(int index);
  void Clear() { items_.clear(); }
  // Position of a string equal under CompareStrings, -1 when absent
  // (binary search when Sorted, else linear).
  virtual int IndexOf(const std::string& s) const;
  // Binary search of a sorted list: true with the first equal entry's index,
  // else false with the insertion point.
  virtual bool Find(const std::string& s, int& index) const;
  // Sorts by CompareStrings (stable for equal strings is not promised).
  virtual void Sort();

  bool Sorted() const { return sorted_; }
  void SetSorted(bool value);
  TDuplicates Duplicates() const { return duplicates_; }
  void SetDuplicates(TDuplicates value) { duplicates_ = value; }
  bool CaseSensitive() const { return caseSensitive_; }
  void SetCaseSensitive(bool value);

  // <0, 0, >0; only the sign is defined.
  virtual int CompareStrings(const std::string& s1, const std::string& s2) const;

  // The class library's ordinal and ASCII case-insensitive comparisons.
  static int CompareStr(const std::string& s1, const std::string& s2);
  static int CompareText(const std::string& s1, const std::string& s2);

 protected:
  [[noreturn]] static void IndexError(int index);

 private:
  struct Item {
    std::string s;
    void* object;
  };
  std::vector<Item> items_;
  bool sorted_ = false;
  bool caseSensitive_ = false;
  TDuplicates duplicates_ = TDuplicates::dupIgnore;
};

}  // namespace vxos
