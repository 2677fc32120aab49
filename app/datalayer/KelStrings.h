// A list of text lines that tells its owner of every change (the SQL lines
// of a data-layer query, the target of the SQL text builder).
#pragma once
#include <functional>
#include <string>
#include <vector>

class TKelStrings {
 public:
  void Add(const std::string& line) {
    items_.push_back(line);
    Changed();
  }
  void Clear() {
    if (items_.empty()) return;
    items_.clear();
    Changed();
  }
  int Count() const { return static_cast<int>(items_.size()); }
  const std::string& Get(int i) const { return items_.at(static_cast<size_t>(i)); }
  const std::vector<std::string>& Items() const { return items_; }
  // The lines, each followed by a line break ("\r\n" between lines, as the
  // programs' texts are written; the SQL engine takes either).
  std::string Text() const {
    std::string out;
    for (size_t i = 0; i < items_.size(); ++i) {
      if (i) out += "\r\n";
      out += items_[i];
    }
    return out;
  }
  // Called after each change.
  std::function<void()> OnChange;

 private:
  void Changed() {
    if (OnChange) OnChange();
  }
  std::vector<std::string> items_;
};
