// Names told apart as the SQL engine tells names apart.
#pragma once

#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

#include "vxsqlBase.h"

// Names told apart as vxSqlSameText tells them (an equivalence): each
// spelling gets the number of the first spelling met that is the same name.
// A term keeps one over its simplification passes: a spelling's number, and
// a token's, hold while the statement's tokens live, as its nodes do.
class TvxSqlNameClasses {
 public:
  uint64_t Of(const std::string& name) {
    auto at = known_.find(name);
    if (at != known_.end()) return at->second;
    uint64_t n = 0;
    for (size_t i = 0; i < firsts_.size() && n == 0; ++i)
      if (vxSqlSameText(firsts_[i], name)) n = i + 1;
    if (n == 0) {
      firsts_.push_back(name);
      n = firsts_.size();
    }
    known_.emplace(name, n);
    return n;
  }
  // Names held by nodes: a parser token's text is the same whenever it is
  // read, so a token is read once.
  bool Empty(const TvxSqlName& name) {
    if (name.Token == nullptr) return name.Text.empty();
    return Token(name).Empty;
  }
  uint64_t Of(const TvxSqlName& name) {
    if (name.Token == nullptr) return Of(name.Text);
    TTokenEntry& e = Token(name);
    if (e.Number == 0) e.Number = Of(name.Get());
    return e.Number;
  }

 private:
  struct TTokenEntry {
    bool Empty = false;
    uint64_t Number = 0;  // 0: not asked yet
  };
  TTokenEntry& Token(const TvxSqlName& name) {
    auto [at, added] = tokens_.try_emplace(name.Token);
    if (added) at->second.Empty = name.Get().empty();
    return at->second;
  }
  std::vector<std::string> firsts_;
  std::unordered_map<std::string, uint64_t> known_;  // spelling -> number
  std::unordered_map<PToken, TTokenEntry> tokens_;
};
