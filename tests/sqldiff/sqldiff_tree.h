// The query tree of the differential tester: one tree per query, printed
// as SQL text in the engine's dialect and in the peer's (SQLite's), and
// walked by the shrinker.
#pragma once
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace sqldiff {

// Node kinds. Queries: Select (kids Items, From, Where, Group, Having,
// Order; Flag = DISTINCT, Top/Skip), Compound (Text the operator, kids the
// two operands). FROM items: Table (Text the table, Alias), Derived (kid
// the query, Alias), Join (Text the join words, kids left, right and the
// ON condition or None). Expressions and conditions: the rest.
enum class K : uint8_t {
  None, List, Item, OrderItem,
  Select, Compound, Table, Derived, Join,
  Lit, Col, Bin, Neg, Func, Case, Agg, Scalar,
  Cmp, And, Or, Not, IsNull, Between, InList, InSub, Exists, Like,
};

// Value types: 'i' integer, 'd' double, 's' text, 'b' condition, 'q' query,
// '-' anything else.
struct N {
  K Kind = K::None;
  char Type = '-';
  std::string Text;   // operator, name, literal text, join words
  std::string Alias;  // item alias, table correlation name, NULLS FIRST/LAST of an ORDER BY item
  bool Flag = false;  // DISTINCT, NOT, DESC
  int32_t Top = -1;   // Select: TOP/LIMIT row count (-1 none)
  int32_t Skip = 0;   // Select: rows skipped before the first
  std::vector<N> Kids;

  N() = default;
  N(K kind, char type, std::string text = std::string()) : Kind(kind), Type(type), Text(std::move(text)) {}
  bool Is(K k) const { return Kind == k; }
};

inline N None() { return N(K::None, '-'); }
inline N List() { return N(K::List, '-'); }

// Slots of a Select's kids.
enum : size_t { kItems = 0, kFrom, kWhere, kGroup, kHaving, kOrder, kSelectSlots };

enum class Dialect : uint8_t { Engine, Peer };

// Prints a tree in one dialect. Every operator is parenthesized, so the
// two dialects' precedence rules never enter.
class Printer {
 public:
  explicit Printer(Dialect d) : d_(d) {}

  std::string Query(const N& q) const {
    if (q.Is(K::Compound)) return Compound(q);
    return Select(q);
  }

  std::string Expr(const N& e) const {
    switch (e.Kind) {
      case K::Lit:
        return e.Text;
      case K::Col:
        return e.Text;
      case K::Bin:
        return "(" + Expr(e.Kids[0]) + " " + e.Text + " " + Expr(e.Kids[1]) + ")";
      case K::Neg:
        return "(-" + Expr(e.Kids[0]) + ")";
      case K::Func:
        return Func(e);
      case K::Case: {
        std::string s = "CASE";
        size_t i = 1;
        if (!e.Kids[0].Is(K::None)) s += " " + Expr(e.Kids[0]);
        for (; i + 1 < e.Kids.size(); i += 2) s += " WHEN " + Expr(e.Kids[i]) + " THEN " + Expr(e.Kids[i + 1]);
        if (i < e.Kids.size()) s += " ELSE " + Expr(e.Kids[i]);
        return s + " END";
      }
      case K::Agg:
        if (e.Kids.empty()) return e.Text + "(*)";
        return e.Text + "(" + (e.Flag ? "DISTINCT " : "") + Expr(e.Kids[0]) + ")";
      case K::Scalar:
        return "(" + Query(e.Kids[0]) + ")";
      case K::Cmp:
        return "(" + Expr(e.Kids[0]) + " " + e.Text + " " + Expr(e.Kids[1]) + ")";
      case K::And:
      case K::Or:
        return "(" + Expr(e.Kids[0]) + (e.Is(K::And) ? " AND " : " OR ") + Expr(e.Kids[1]) + ")";
      case K::Not:
        return "(NOT " + Expr(e.Kids[0]) + ")";
      case K::IsNull:
        return "(" + Expr(e.Kids[0]) + (e.Flag ? " IS NOT NULL)" : " IS NULL)");
      case K::Between:
        return "(" + Expr(e.Kids[0]) + Not(e) + " BETWEEN " + Expr(e.Kids[1]) + " AND " + Expr(e.Kids[2]) + ")";
      case K::InList: {
        std::string s = "(" + Expr(e.Kids[0]) + Not(e) + " IN (";
        for (size_t i = 1; i < e.Kids.size(); ++i) s += (i > 1 ? ", " : "") + Expr(e.Kids[i]);
        return s + "))";
      }
      case K::InSub:
        return "(" + Expr(e.Kids[0]) + Not(e) + " IN (" + Query(e.Kids[1]) + "))";
      case K::Exists:
        return std::string(e.Flag ? "(NOT EXISTS (" : "(EXISTS (") + Query(e.Kids[0]) + "))";
      case K::Like:
        return "(" + Expr(e.Kids[0]) + Not(e) + " LIKE " + Expr(e.Kids[1]) + ")";
      default:
        return "?";
    }
  }

 private:
  static std::string Not(const N& e) { return e.Flag ? " NOT" : ""; }

  std::string Func(const N& e) const {
    if (e.Text == "CHAR_LENGTH") return (d_ == Dialect::Engine ? "CHAR_LENGTH(" : "length(") + Expr(e.Kids[0]) + ")";
    if (e.Text == "SUBSTRING") {
      if (d_ == Dialect::Engine)
        return "SUBSTRING(" + Expr(e.Kids[0]) + " FROM " + Expr(e.Kids[1]) + " FOR " + Expr(e.Kids[2]) + ")";
      return "substr(" + Expr(e.Kids[0]) + ", " + Expr(e.Kids[1]) + ", " + Expr(e.Kids[2]) + ")";
    }
    std::string s = e.Text + "(";
    for (size_t i = 0; i < e.Kids.size(); ++i) s += (i ? ", " : "") + Expr(e.Kids[i]);
    return s + ")";
  }

  std::string From(const N& f) const {
    switch (f.Kind) {
      case K::Table:
        return f.Text + " " + f.Alias;
      case K::Derived:
        return "(" + Query(f.Kids[0]) + ") " + f.Alias;
      case K::Join: {
        std::string s = From(f.Kids[0]) + " " + f.Text + " " + From(f.Kids[1]);
        if (!f.Kids[2].Is(K::None)) s += " ON " + Expr(f.Kids[2]);
        return s;
      }
      default:
        return "?";
    }
  }

  std::string Select(const N& q) const {
    std::string s = "SELECT ";
    if (q.Flag) s += "DISTINCT ";
    if (d_ == Dialect::Engine && q.Top >= 0) {
      s += "TOP " + std::to_string(q.Top);
      if (q.Skip > 0) s += ", " + std::to_string(q.Skip + 1);
      s += " ";
    }
    const N& items = q.Kids[kItems];
    for (size_t i = 0; i < items.Kids.size(); ++i) {
      s += (i ? ", " : "") + Expr(items.Kids[i].Kids[0]);
      if (!items.Kids[i].Alias.empty()) s += " AS " + items.Kids[i].Alias;
    }
    const N& from = q.Kids[kFrom];
    if (from.Kids.empty()) {
      if (d_ == Dialect::Engine) s += " FROM #DUMMY";
    } else {
      s += " FROM ";
      // The peer joins a comma list and JOINs at one precedence from left
      // to right: a join after a comma is parenthesized there.
      for (size_t i = 0; i < from.Kids.size(); ++i) {
        const bool wrap = i > 0 && d_ == Dialect::Peer && from.Kids[i].Is(K::Join);
        s += (i ? ", " : "") + (wrap ? "(" + From(from.Kids[i]) + ")" : From(from.Kids[i]));
      }
    }
    if (!q.Kids[kWhere].Is(K::None)) s += " WHERE " + Expr(q.Kids[kWhere]);
    const N& group = q.Kids[kGroup];
    for (size_t i = 0; i < group.Kids.size(); ++i) s += (i ? ", " : " GROUP BY ") + Expr(group.Kids[i]);
    if (!q.Kids[kHaving].Is(K::None)) s += " HAVING " + Expr(q.Kids[kHaving]);
    const N& order = q.Kids[kOrder];
    for (size_t i = 0; i < order.Kids.size(); ++i) {
      s += (i ? ", " : " ORDER BY ") + order.Kids[i].Text + (order.Kids[i].Flag ? " DESC" : "");
      if (!order.Kids[i].Alias.empty()) s += " NULLS " + order.Kids[i].Alias;
    }
    if (d_ == Dialect::Peer && q.Top >= 0) {
      s += " LIMIT " + std::to_string(q.Top);
      if (q.Skip > 0) s += " OFFSET " + std::to_string(q.Skip);
    }
    return s;
  }

  // Operands are applied left to right in the peer; in the engine
  // INTERSECT binds tighter than UNION and EXCEPT, and a parenthesized
  // compound may not stand before INTERSECT. So a compound left operand of
  // an INTERSECT, and every compound right operand, is written in both
  // dialects as a derived table whose columns are selected by name.
  std::string Compound(const N& q) const {
    const N& l = q.Kids[0];
    const N& r = q.Kids[1];
    std::string left = l.Is(K::Compound) && q.Text.rfind("INTERSECT", 0) == 0 ? Wrapped(l) : Query(l);
    std::string right = r.Is(K::Compound) ? Wrapped(r) : Query(r);
    return left + " " + q.Text + " " + right;
  }
  std::string Wrapped(const N& q) const {
    const N* first = &q;
    while (first->Is(K::Compound)) first = &first->Kids[0];
    const std::string a = "Z" + std::to_string(++wraps_);
    std::string s = "SELECT ";
    for (size_t i = 0; i < first->Kids[kItems].Kids.size(); ++i)
      s += (i ? ", " : "") + a + "." + first->Kids[kItems].Kids[i].Alias;
    return s + " FROM (" + Query(q) + ") " + a;
  }

  Dialect d_;
  mutable int wraps_ = 0;
};

// Visits every node (pre-order) with its address, for the shrinker.
inline void Walk(N& n, const std::function<void(N&)>& f) {
  f(n);
  for (N& k : n.Kids) Walk(k, f);
}

// The number class of a value as the tree now stands ('i', 'd', 's').
inline char Class(const N& n) {
  switch (n.Kind) {
    case K::Lit:
      return n.Type == 's' ? 's' : n.Text.find('.') != std::string::npos ? 'd' : 'i';
    case K::Col:
      return n.Type;
    case K::Scalar:
      if (!n.Kids[0].Is(K::Select) || n.Kids[0].Kids[kItems].Kids.empty()) return n.Type;
      return Class(n.Kids[0].Kids[kItems].Kids[0].Kids[0]);
    case K::Agg:
      return n.Kids.empty() || n.Text == "COUNT" ? 'i' : Class(n.Kids[0]);
    case K::Func:
      if (n.Text == "CHAR_LENGTH") return 'i';
      if (n.Text == "SUBSTRING") return 's';
      if (n.Text == "NULLIF") return Class(n.Kids[0]);  // typed as its first argument
      break;
    case K::Case: {
      char c = 0;
      for (size_t i = 2; i < n.Kids.size(); i += 2) {
        if (n.Kids[i].Is(K::Lit) && n.Kids[i].Text == "NULL") continue;
        const char k = Class(n.Kids[i]);
        c = c == 'd' || k == 'd' ? 'd' : k;
      }
      if (n.Kids.size() % 2 == 0 && !(n.Kids.back().Is(K::Lit) && n.Kids.back().Text == "NULL")) {
        const char k = Class(n.Kids.back());
        c = c == 'd' || k == 'd' ? 'd' : k;
      }
      return c ? c : n.Type;
    }
    default:
      break;
  }
  if (n.Type == 's') return 's';
  char c = 'i';
  for (const N& k : n.Kids)
    if (k.Type != 'b' && Class(k) == 'd') c = 'd';
  return c;
}

// Whether a query's rows are distinct as the engine answers it (a DISTINCT
// select without grouping, a UNION or INTERSECT without ALL, an EXCEPT
// after such a query).
inline bool Distinctive(const N& q) {
  if (q.Is(K::Select)) return q.Flag && q.Kids[kGroup].Kids.empty();
  if (q.Text == "UNION" || q.Text == "INTERSECT") return true;
  if (q.Text == "EXCEPT") return Distinctive(q.Kids[0]);
  return false;
}

// Whether a text value is of varying length as the engine types it: a
// column of a table, or MIN/MAX of one (a text literal, and what is made
// of literals or of the columns of derived tables, may be fixed-length text
// padded with blanks; rule fixed-text-literals).
inline bool VaryingText(const N& e) {
  if (e.Is(K::Agg) && (e.Text == "MIN" || e.Text == "MAX") && e.Kids.size() == 1) return VaryingText(e.Kids[0]);
  if (!e.Is(K::Col) || e.Type != 's') return false;
  const size_t dot = e.Text.find('.');
  return dot == std::string::npos || e.Text.size() < dot + 3 || e.Text[dot + 1] != 'C' ||
         !(e.Text[dot + 2] >= '0' && e.Text[dot + 2] <= '9');
}

inline size_t CountNodes(const N& n) {
  size_t c = 1;
  for (const N& k : n.Kids) c += CountNodes(k);
  return c;
}

}  // namespace sqldiff
