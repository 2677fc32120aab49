// The sqllogictest script reader: records of a script file (statements,
// queries with their expected values or hash, halts and thresholds), the
// conditions that keep a record for some engines, and the printing,
// sorting and hashing of result values the format prescribes.
#pragma once
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "vxSltMd5.h"

namespace slt {

// The name this engine answers to in "skipif"/"onlyif" lines.
inline constexpr const char* kEngineName = "orvane";

struct TRecord {
  enum class TKind { Statement, Query, Halt, HashThreshold };
  TKind Kind = TKind::Statement;
  int Line = 0;              // the line of "statement"/"query"
  bool ExpectError = false;  // statement error
  std::string Sql;
  std::string Types;  // query: one letter per column (I, T, R)
  std::string Sort;   // nosort, rowsort, valuesort
  std::string Label;
  bool HasResult = false;  // the record gives a result after "----"
  bool Hashed = false;
  size_t HashCount = 0;
  std::string Hash;
  std::vector<std::string> Values;  // the expected values, one a line
  bool ForOtherEngine = false;      // kept from this engine by skipif/onlyif
};

inline std::vector<std::string> Words(const std::string& line) {
  std::vector<std::string> out;
  std::istringstream in(line);
  for (std::string w; in >> w;) out.push_back(w);
  return out;
}

// Reads the records of a script. Comments ('#' in the first column) and
// condition lines belong to the record that follows them.
inline std::vector<TRecord> ReadScript(const std::string& path) {
  std::ifstream in(path);
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    lines.push_back(line);
  }
  std::vector<TRecord> out;
  size_t i = 0;
  auto blank = [&](size_t k) { return Words(lines[k]).empty(); };
  while (i < lines.size()) {
    if (blank(i) || lines[i][0] == '#') {
      ++i;
      continue;
    }
    TRecord r;
    // Conditions.
    for (; i < lines.size() && !blank(i); ++i) {
      std::vector<std::string> w = Words(lines[i]);
      if (w[0] == "skipif" && w.size() > 1) {
        if (w[1] == kEngineName) r.ForOtherEngine = true;
      } else if (w[0] == "onlyif" && w.size() > 1) {
        if (w[1] != kEngineName) r.ForOtherEngine = true;
      } else if (lines[i][0] != '#') {
        break;
      }
    }
    if (i >= lines.size() || blank(i)) continue;
    std::vector<std::string> head = Words(lines[i]);
    r.Line = static_cast<int>(i + 1);
    ++i;
    if (head[0] == "halt") {
      r.Kind = TRecord::TKind::Halt;
    } else if (head[0] == "hash-threshold") {
      r.Kind = TRecord::TKind::HashThreshold;
    } else if (head[0] == "statement") {
      r.Kind = TRecord::TKind::Statement;
      r.ExpectError = head.size() > 1 && head[1] == "error";
      for (; i < lines.size() && !blank(i); ++i) r.Sql += (r.Sql.empty() ? "" : "\n") + lines[i];
    } else if (head[0] == "query") {
      r.Kind = TRecord::TKind::Query;
      r.Types = head.size() > 1 ? head[1] : "";
      r.Sort = head.size() > 2 ? head[2] : "nosort";
      r.Label = head.size() > 3 ? head[3] : "";
      for (; i < lines.size() && !blank(i) && lines[i] != "----"; ++i)
        r.Sql += (r.Sql.empty() ? "" : "\n") + lines[i];
      if (i < lines.size() && lines[i] == "----") {
        r.HasResult = true;
        for (++i; i < lines.size() && !lines[i].empty(); ++i) r.Values.push_back(lines[i]);
        if (r.Values.size() == 1) {
          std::vector<std::string> w = Words(r.Values[0]);
          if (w.size() == 5 && w[1] == "values" && w[2] == "hashing" && w[3] == "to") {
            r.Hashed = true;
            r.HashCount = std::stoul(w[0]);
            r.Hash = w[4];
            r.Values.clear();
          }
        }
      }
    } else {
      // Unknown record kinds end at the next blank line.
      for (; i < lines.size() && !blank(i); ++i) {
      }
      continue;
    }
    out.push_back(std::move(r));
  }
  return out;
}

// Sorts the values of a result as the record's sort mode says: rows
// compared column by column, or every value on its own.
inline void SortValues(std::vector<std::string>& values, size_t columns, const std::string& sort) {
  if (sort == "valuesort") {
    std::sort(values.begin(), values.end());
  } else if (sort == "rowsort" && columns > 0) {
    std::vector<std::vector<std::string>> rows;
    for (size_t k = 0; k + columns <= values.size(); k += columns)
      rows.emplace_back(values.begin() + static_cast<std::ptrdiff_t>(k),
                        values.begin() + static_cast<std::ptrdiff_t>(k + columns));
    std::sort(rows.begin(), rows.end());
    values.clear();
    for (auto& row : rows) values.insert(values.end(), row.begin(), row.end());
  }
}

inline std::string HashValues(const std::vector<std::string>& values) {
  TMd5 md5;
  for (const std::string& v : values) {
    md5.Add(v);
    md5.Add("\n");
  }
  return md5.Hex();
}

}  // namespace slt
