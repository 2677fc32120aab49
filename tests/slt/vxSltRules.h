// The sqllogictest runner's one place for the dialect: the mechanical
// translations of the scripts' SQL into this engine's spelling, the list
// of answers expected to differ (each naming the dialect rule it follows),
// and the separate list of differences pending a fix of a known fault.
#pragma once
#include <algorithm>
#include <cctype>
#include <map>
#include <regex>
#include <set>
#include <string>
#include <vector>

namespace slt {

// ---------------------------------------------------------------------
// Tokens of the scripts' SQL, as far as the translations need them.

struct TToken {
  enum class TKind { Word, Number, String, Punct };
  TKind Kind;
  std::string Text;
  size_t Pos;  // offset in the statement text
  int Depth;   // parenthesis depth where it stands
};

inline std::string Upper(std::string s) {
  for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

inline std::vector<TToken> Tokenize(const std::string& sql) {
  std::vector<TToken> out;
  int depth = 0;
  size_t i = 0;
  while (i < sql.size()) {
    const unsigned char c = static_cast<unsigned char>(sql[i]);
    if (std::isspace(c)) {
      ++i;
    } else if (std::isalpha(c) || c == '_' || c == '#') {
      size_t j = i + 1;
      while (j < sql.size() && (std::isalnum(static_cast<unsigned char>(sql[j])) || sql[j] == '_' || sql[j] == '#')) ++j;
      out.push_back({TToken::TKind::Word, sql.substr(i, j - i), i, depth});
      i = j;
    } else if (std::isdigit(c) || (c == '.' && i + 1 < sql.size() && std::isdigit(static_cast<unsigned char>(sql[i + 1])))) {
      size_t j = i;
      while (j < sql.size() && (std::isdigit(static_cast<unsigned char>(sql[j])) || sql[j] == '.')) ++j;
      if (j < sql.size() && (sql[j] == 'e' || sql[j] == 'E')) {
        size_t k = j + 1;
        if (k < sql.size() && (sql[k] == '+' || sql[k] == '-')) ++k;
        if (k < sql.size() && std::isdigit(static_cast<unsigned char>(sql[k]))) {
          j = k;
          while (j < sql.size() && std::isdigit(static_cast<unsigned char>(sql[j]))) ++j;
        }
      }
      out.push_back({TToken::TKind::Number, sql.substr(i, j - i), i, depth});
      i = j;
    } else if (c == '\'' || c == '"') {
      size_t j = i + 1;
      while (j < sql.size()) {
        if (sql[j] == static_cast<char>(c)) {
          if (j + 1 < sql.size() && sql[j + 1] == static_cast<char>(c)) {
            j += 2;
            continue;
          }
          break;
        }
        ++j;
      }
      j = std::min(j + 1, sql.size());
      out.push_back({TToken::TKind::String, sql.substr(i, j - i), i, depth});
      i = j;
    } else {
      std::string p(1, static_cast<char>(c));
      if (i + 1 < sql.size()) {
        const std::string two = sql.substr(i, 2);
        if (two == "<=" || two == ">=" || two == "<>" || two == "!=" || two == "||" || two == "==") p = two;
      }
      if (p == ")") --depth;
      out.push_back({TToken::TKind::Punct, p, i, depth});
      if (p == "(") ++depth;
      i += p.size();
    }
  }
  return out;
}

inline bool IsWord(const TToken& t, const char* word) {
  return t.Kind == TToken::TKind::Word && Upper(t.Text) == word;
}

// ---------------------------------------------------------------------
// Translations. Each takes a statement's text and answers it in this
// engine's spelling; they run in the order of the list, on every
// statement and query of every script.

// What the translations remember of a script: the table of each index
// its CREATE INDEX statements made.
struct TTranslationState {
  std::map<std::string, std::string> IndexTable;  // upper-case index name -> table
};

struct TTranslation {
  const char* Name;
  std::string (*Apply)(const std::string&, TTranslationState&);
};

// A SELECT without a table list reads the one-row system table: «SELECT 1»
// becomes «SELECT 1 FROM #DUMMY».
inline std::string TableLessSelect(const std::string& sql, TTranslationState&) {
  std::vector<TToken> t = Tokenize(sql);
  std::vector<size_t> inserts;  // text offsets where " FROM #DUMMY" goes
  for (size_t k = 0; k < t.size(); ++k) {
    if (!IsWord(t[k], "SELECT")) continue;
    const int depth = t[k].Depth;
    size_t end = k + 1;
    bool hasFrom = false;
    for (; end < t.size(); ++end) {
      const TToken& e = t[end];
      if (e.Depth < depth || (e.Depth == depth && e.Text == ";")) break;
      if (e.Depth != depth || e.Kind != TToken::TKind::Word) continue;
      const std::string w = Upper(e.Text);
      if (w == "FROM") {
        hasFrom = true;
        break;
      }
      if (w == "WHERE" || w == "GROUP" || w == "HAVING" || w == "ORDER" || w == "UNION" || w == "EXCEPT" ||
          w == "INTERSECT" || w == "LIMIT")
        break;
    }
    if (!hasFrom) inserts.push_back(end < t.size() ? t[end].Pos : sql.size());
  }
  std::sort(inserts.begin(), inserts.end());
  std::string out = sql;
  for (auto it = inserts.rbegin(); it != inserts.rend(); ++it) {
    // After the last character of the select list.
    size_t at = *it;
    while (at > 0 && std::isspace(static_cast<unsigned char>(out[at - 1]))) --at;
    out.insert(at, " FROM #DUMMY");
  }
  return out;
}

// Column types in CREATE TABLE: TEXT is a large object here (not
// comparable, not orderable); the scripts' TEXT columns hold short
// strings, so they become VARCHAR(255).
inline std::string TextColumns(const std::string& sql, TTranslationState&) {
  std::vector<TToken> t = Tokenize(sql);
  if (t.size() < 2 || !IsWord(t[0], "CREATE") || !(IsWord(t[1], "TABLE") || IsWord(t[2], "TABLE"))) return sql;
  std::string out = sql;
  for (size_t k = t.size(); k-- > 1;) {
    // A TEXT after a column name, not followed by a size.
    if (!IsWord(t[k], "TEXT") || t[k - 1].Kind != TToken::TKind::Word) continue;
    if (k + 1 < t.size() && t[k + 1].Text == "(") continue;
    out.replace(t[k].Pos, 4, "VARCHAR(255)");
  }
  return out;
}

// DROP INDEX names the table: «DROP INDEX i» becomes «DROP INDEX t.i», t
// being the table of the script's CREATE INDEX i (an index the script
// never made stays as written, and is refused as unknown).
inline std::string IndexTables(const std::string& sql, TTranslationState& state) {
  std::vector<TToken> t = Tokenize(sql);
  if (t.size() >= 5 && IsWord(t[0], "CREATE") && IsWord(t[1], "INDEX") && IsWord(t[3], "ON"))
    state.IndexTable[Upper(t[2].Text)] = t[4].Text;
  if (t.size() >= 3 && IsWord(t[0], "DROP") && IsWord(t[1], "INDEX") && (t.size() == 3 || t[3].Text != ".")) {
    auto it = state.IndexTable.find(Upper(t[2].Text));
    if (it != state.IndexTable.end()) {
      std::string out = sql;
      out.insert(t[2].Pos, it->second + ".");
      return out;
    }
  }
  return sql;
}

inline const std::vector<TTranslation>& Translations() {
  static const std::vector<TTranslation> list = {
      {"table-less SELECT reads #DUMMY", &TableLessSelect},
      {"TEXT columns are VARCHAR(255)", &TextColumns},
      {"DROP INDEX names the index's table", &IndexTables},
  };
  return list;
}

inline std::string Translate(const std::string& sql, TTranslationState& state) {
  std::string out = sql;
  for (const TTranslation& t : Translations()) out = t.Apply(out, state);
  return out;
}

// ---------------------------------------------------------------------
// Answers expected to differ. A record is matched by a pattern on its
// (untranslated) SQL text or by its place "file:line" (the file's name
// below the script folder). An entry may confirm that the difference is
// the one its rule explains: its Rewrite spells the query so that the
// dialect computes the scripts' semantics, and a differing record is then
// excluded only when the rewritten query gives the recorded answer. An
// entry with Run false is not run at all (its reason says why).

using TRows = std::vector<std::vector<std::string>>;

struct TDifference {
  const char* Rule;    // the dialect rule (or, pending, the fault) it follows
  const char* Reason;  // what differs
  const char* Pattern = nullptr;      // on the SQL text (ECMAScript, case-insensitive)
  std::vector<std::string> Places;    // file:line
  std::string (*Rewrite)(const std::string&) = nullptr;
  bool Run = true;
};

// «CASE x WHEN v THEN r ...» as «CASE WHEN (x) = (v) THEN r ...»: a
// comparison, under which a NULL operand matches nothing.
inline std::string SearchedCase(const std::string& sql) {
  std::string out = sql;
  for (int guard = 0; guard < 100; ++guard) {
    std::vector<TToken> t = Tokenize(out);
    size_t k = 0;
    for (; k + 1 < t.size(); ++k)
      if (IsWord(t[k], "CASE") && !IsWord(t[k + 1], "WHEN")) break;
    if (k + 1 >= t.size()) return out;
    const int depth = t[k].Depth;
    // The parts of this CASE: its WHEN, THEN, ELSE and END tokens.
    std::vector<size_t> marks;
    int level = 0;
    for (size_t e = k + 1; e < t.size(); ++e) {
      if (t[e].Depth != depth) continue;
      if (IsWord(t[e], "CASE")) {
        ++level;
      } else if (IsWord(t[e], "END")) {
        if (level == 0) {
          marks.push_back(e);
          break;
        }
        --level;
      } else if (level == 0 && (IsWord(t[e], "WHEN") || IsWord(t[e], "THEN") || IsWord(t[e], "ELSE"))) {
        marks.push_back(e);
      }
    }
    if (marks.empty() || !IsWord(t[marks.back()], "END")) return out;
    const std::string operand = out.substr(t[k + 1].Pos, t[marks[0]].Pos - t[k + 1].Pos);
    std::string rebuilt = "CASE";
    for (size_t m = 0; m + 1 < marks.size(); ++m) {
      const size_t from = t[marks[m]].Pos + t[marks[m]].Text.size();
      const std::string part = out.substr(from, t[marks[m + 1]].Pos - from);
      if (IsWord(t[marks[m]], "WHEN"))
        rebuilt += " WHEN (" + operand + ") = (" + part + ")";
      else
        rebuilt += " " + Upper(t[marks[m]].Text) + " " + part;
    }
    rebuilt += " END";
    const size_t end = t[marks.back()].Pos + 3;
    out = out.substr(0, t[k].Pos) + rebuilt + out.substr(end);
  }
  return out;
}

// Every EXCEPT (without ALL) of the outermost query followed by a step
// that makes the rows so far distinct: «A UNION ALL B EXCEPT C UNION ALL D»
// becomes «SELECT DISTINCT * FROM (A UNION ALL B EXCEPT C) AS slt_1 UNION
// ALL D».
inline std::string DistinctExcept(const std::string& sql) {
  std::string out = sql;
  for (int n = 1; n < 100; ++n) {
    std::vector<TToken> t = Tokenize(out);
    // The n-th EXCEPT of the outermost level (earlier ones are wrapped by now).
    size_t k = 0;
    int seen = 0;
    for (; k + 1 < t.size(); ++k) {
      if (t[k].Depth == 0 && IsWord(t[k], "EXCEPT") && !IsWord(t[k + 1], "ALL") && ++seen == 1) break;
    }
    if (k + 1 >= t.size()) return out;
    size_t end = k + 1;
    for (; end < t.size(); ++end) {
      if (t[end].Depth != 0) continue;
      if (IsWord(t[end], "UNION") || IsWord(t[end], "EXCEPT") || IsWord(t[end], "ORDER")) break;
    }
    const size_t at = end < t.size() ? t[end].Pos : out.size();
    std::string head = out.substr(0, at);
    while (!head.empty() && std::isspace(static_cast<unsigned char>(head.back()))) head.pop_back();
    // The wrapped EXCEPT is inside parentheses now, so the next search finds the following one.
    out = "SELECT DISTINCT * FROM (" + head + ") AS slt_" + std::to_string(n) + " " + out.substr(at);
  }
  return out;
}

inline const std::vector<TDifference>& ExpectedDifferences() {
  static const std::vector<TDifference> list = {
      {"simple CASE: a NULL operand matches a NULL WHEN value",
       "CASE x WHEN y ... takes the branch when both are NULL; confirmed by the searched form CASE WHEN x = y",
       R"(\bCASE\s+(?!WHEN\b))", {}, &SearchedCase},
      {"EXCEPT removes the rows found in its right operand and keeps duplicates among the rest",
       "A UNION ALL B EXCEPT C keeps duplicate rows; confirmed by a DISTINCT step after each EXCEPT",
       R"(\bEXCEPT\s+(?!ALL\b))", {}, &DistinctExcept},
      {"IN: a NULL among the listed values or the sub-query's rows does not make the result NULL",
       "x IN (..., NULL) is False where the scripts' engine answers NULL (NOT IN: True)", R"(\bIN\s*\(\s*NULL\b)",
       {"evidence/in1.test:795", "evidence/in1.test:800", "evidence/in1.test:805", "evidence/in1.test:821",
        "evidence/in1.test:832", "evidence/in1.test:843", "evidence/in1.test:854", "evidence/in1.test:865",
        "evidence/in1.test:876", "evidence/in1.test:887", "evidence/in1.test:898"}},
      {"a NULL literal has no type: refused where its type is asked (the left operand of IN)",
       "NULL IN (...) is refused with \"Literal NULL cannot be used in this context\"",
       R"(\bNULL\s+(NOT\s+)?IN\s*\()", {}},
      {"IN needs at least one value: an empty list is not in the grammar", "x IN () is a syntax error",
       R"(\bIN\s*\(\s*\))", {}},
      {"comparisons need compatible types: text or binary against a number is a type mismatch",
       "'hello' IN (SELECT integer column) is refused", nullptr,
       {"evidence/in1.test:279", "evidence/in1.test:290", "evidence/in1.test:313", "evidence/in1.test:324"}},
      {"CREATE TRIGGER names its time, BEFORE or AFTER",
       "CREATE TRIGGER t UPDATE ON ... is a syntax error; dropping that trigger then fails as unknown",
       R"(CREATE\s+TRIGGER\s+\w+\s+(INSERT|UPDATE|DELETE)\b)",
       {"evidence/slt_lang_createtrigger.test:191", "evidence/slt_lang_createtrigger.test:194",
        "evidence/slt_lang_createtrigger.test:197", "evidence/slt_lang_createtrigger.test:200",
        "evidence/slt_lang_droptrigger.test:27"}},
      {"no REPLACE statement: INSERT adds rows, a key conflict is an error",
       "REPLACE INTO and INSERT OR REPLACE are syntax errors; the rows they would have replaced stay",
       R"(^\s*(REPLACE|INSERT\s+OR\s+REPLACE)\b)",
       {"evidence/slt_lang_replace.test:42", "evidence/slt_lang_replace.test:51", "evidence/slt_lang_replace.test:62",
        "evidence/slt_lang_replace.test:71"}},
      {"no REINDEX statement: indices are kept up to date", "REINDEX is a syntax error", R"(^\s*REINDEX\b)", {}},
  };
  return list;
}

// Differences caused by known engine faults that await their mend; each
// entry names the fault. Empty while no known fault shows in the scripts.
inline const std::vector<TDifference>& PendingFixes() {
  static const std::vector<TDifference> list = {
  };
  return list;
}

// The entries of `list` that match the record, in list order.
inline std::vector<int> MatchDifferences(const std::vector<TDifference>& list, const std::string& place,
                                         const std::string& sql) {
  static std::map<const char*, std::regex> compiled;
  std::vector<int> out;
  for (size_t k = 0; k < list.size(); ++k) {
    const TDifference& d = list[k];
    bool match = std::find(d.Places.begin(), d.Places.end(), place) != d.Places.end();
    if (!match && d.Pattern) {
      auto it = compiled.find(d.Pattern);
      if (it == compiled.end())
        it = compiled.emplace(d.Pattern, std::regex(d.Pattern, std::regex::ECMAScript | std::regex::icase)).first;
      match = std::regex_search(sql, it->second);
    }
    if (match) out.push_back(static_cast<int>(k));
  }
  return out;
}

}  // namespace slt
