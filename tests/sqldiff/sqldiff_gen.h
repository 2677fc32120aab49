// The generator of the differential tester: random tables (NULL-heavy,
// with indexes or without) and random queries in the part of the SQL
// language the engine and SQLite define alike, drawn from a seeded
// generator so that a seed repeats its run.
#pragma once
#include <cctype>
#include <cstdint>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "sqldiff_tree.h"

namespace sqldiff {

// What the two dialects define differently. The generator never produces
// these shapes; each entry names the rule and where it is kept.
struct TRule {
  const char* Name;
  const char* What;
};
inline constexpr TRule kDialectRules[] = {
    {"integer-division", "'/' is not generated: SQLite truncates integer quotients, the engine does not"},
    {"division-by-zero", "'/' is not generated: x/0 is NULL in SQLite and an error in the engine"},
    {"avg", "AVG is not generated: over integers the two differ in the type and rounding of the mean"},
    {"string-number-comparison", "expressions are typed; text is compared with text, numbers with numbers"},
    {"collation", "text values are lower-case letters only, so the engine's locale order is SQLite's byte order"},
    {"literal-null-comparison", "no NULL literal stands in a predicate: the engine refuses '= NULL', and NULL as the operand of IN, when it types the statement"},
    {"quantified-comparisons", "no ALL/ANY/SOME: SQLite has none"},
    {"except-intersect-all", "no EXCEPT ALL / INTERSECT ALL: SQLite has none"},
    {"scalar-subquery-rows", "a scalar sub-query is an aggregate without GROUP BY (one row): SQLite takes the first of several rows, the engine refuses"},
    {"boolean-values", "conditions are not selected as values: SQLite answers 1/0, the engine a Boolean"},
    {"grouped-items", "a select item of a grouped query without aggregate is a grouped column itself or has no column: the engine refuses expressions over grouped columns and columns of enclosing queries there"},
    {"lax-grouping", "grouped queries select only grouped columns and aggregates: SQLite accepts other columns and picks a row"},
    {"outer-aggregate", "aggregates in sub-queries take only the sub-query's own columns: SQLite moves an aggregate of outer columns to the outer query"},
    {"substring-negative", "SUBSTRING starts and lengths are positive literals: SQLite counts negative starts from the end"},
    {"order-by-total", "ORDER BY names every selected column (answers compared in order), and LIMIT/TOP only under such an ORDER BY"},
    {"ordering-nulls", "ORDER BY items say NULLS FIRST or NULLS LAST: by default the engine puts NULLs first in both directions, SQLite orders NULL as the smallest value"},
    {"compound-order", "a compound query is ordered through a derived table: the engine's ORDER BY belongs to the last operand"},
    {"simple-case-null", "the WHEN values of a simple CASE are never NULL: the engine's simple CASE takes a NULL WHEN value for a NULL operand, SQLite never matches NULL"},
    {"in-nulls", "IN is never negated and its lists hold non-NULL literals: in the engine a NULL among the values does not make IN unknown (3 IN (1, NULL) is FALSE) and a NULL operand is unknown even against no values"},
    {"between-null", "BETWEEN is never negated: in the engine a NULL operand or bound makes BETWEEN unknown (SQLite: 1 BETWEEN NULL AND 0 is FALSE)"},
    {"peer-outer-join-in-compound", "no RIGHT or FULL JOIN in an operand of a compound query: SQLite 3.40 answers a row for an empty RIGHT/FULL JOIN in a UNION ALL operand of a derived table"},
    {"peer-right-join-chain", "ON conditions name a column, and RIGHT and FULL JOIN join two single tables (never after another join): SQLite 3.40 loses the preserved rows of a RIGHT/FULL JOIN after a join whose ON is false by a constant term"},
    {"except-duplicates", "EXCEPT (without ALL) follows a left operand without duplicates: the engine's EXCEPT removes the rows the right operand holds and keeps duplicates among the others"},
    {"peer-scalar-in-derived", "no scalar sub-query in a derived table: SQLite 3.40 answers NULL for (SELECT COUNT(*)) in the rows of a derived table joined by LEFT JOIN after its first match"},
    {"numeric-text", "numbers are compared by value: 2 and 2.0 are one answer"},
    {"fixed-text-literals", "a text COALESCE starts with a column, and the first operand of a compound selects its text from columns: a text literal is fixed-length text in the engine, so COALESCE or a set operation over literals only pads the shorter values with blanks"},
};

// Faults this tester found that are not fixed yet (see the report of the
// branch that added them); while an entry is true the generator keeps the
// shape out.
// None is open at present.
struct TOpenFindings {};

// A column of a generated table.
struct TColumn {
  std::string Name;
  char Type;  // 'i', 'd', 's'
};

struct TTable {
  std::string Name;
  std::vector<TColumn> Columns;
  std::vector<std::vector<std::string>> Rows;  // SQL literals ("NULL" for NULL)
  std::vector<std::vector<std::string>> Indexes;  // indexed column lists
};

struct TSchema {
  std::vector<TTable> Tables;

  // The script that makes the tables, one statement each (the same text
  // in both dialects).
  std::vector<std::string> Statements() const {
    std::vector<std::string> out;
    for (const TTable& t : Tables) {
      std::string s = "CREATE TABLE " + t.Name + " (";
      for (size_t i = 0; i < t.Columns.size(); ++i) {
        const char c = t.Columns[i].Type;
        s += (i ? ", " : "") + t.Columns[i].Name + " " +
             (c == 'i' ? "INTEGER" : c == 'd' ? "DOUBLE PRECISION" : "VARCHAR(8)");
      }
      out.push_back(s + ")");
      for (size_t i = 0; i < t.Indexes.size(); ++i) {
        std::string ix = "CREATE INDEX " + t.Name + "X" + std::to_string(i) + " ON " + t.Name + " (";
        for (size_t j = 0; j < t.Indexes[i].size(); ++j) ix += (j ? ", " : "") + t.Indexes[i][j];
        out.push_back(ix + ")");
      }
      if (!t.Rows.empty()) {
        std::string ins = "INSERT INTO " + t.Name + " VALUES ";
        for (size_t r = 0; r < t.Rows.size(); ++r) {
          ins += r ? ", (" : "(";
          for (size_t j = 0; j < t.Rows[r].size(); ++j) ins += (j ? ", " : "") + t.Rows[r][j];
          ins += ")";
        }
        out.push_back(ins);
      }
    }
    return out;
  }
};

// A column visible in a scope: its qualified name and type.
struct TScopeCol {
  std::string Ref;
  char Type;
};

class Generator {
 public:
  explicit Generator(uint64_t seed) : rng_(seed) {}

  TSchema MakeSchema() {
    TSchema s;
    static const char* const names[] = {"T0", "T1", "T2"};
    for (const char* name : names) {
      TTable t;
      t.Name = name;
      t.Columns = {{"A", 'i'}, {"B", 'i'}, {"C", 's'}, {"D", Chance(50) ? 'd' : 'i'}};
      const int rows = Chance(10) ? 0 : Pick(1, Chance(15) ? 12 : 6);
      const int nullPct = Pick(10, 50);
      for (int r = 0; r < rows; ++r) {
        std::vector<std::string> row;
        for (const TColumn& c : t.Columns) row.push_back(Chance(nullPct) ? "NULL" : Value(c.Type));
        t.Rows.push_back(row);
      }
      for (const TColumn& c : t.Columns) {
        if (!Chance(35)) continue;
        std::vector<std::string> cols{c.Name};
        if (Chance(30)) cols.push_back(c.Name == "A" ? "B" : "A");
        t.Indexes.push_back(cols);
      }
      s.Tables.push_back(t);
    }
    schema_ = s;
    return s;
  }

  // A top-level query: a select or a compound, ordered or not.
  N MakeQuery() {
    alias_ = 0;
    std::vector<TScopeCol> outer;
    if (Chance(15)) {
      std::vector<char> sig = Signature();
      N c = Compound(sig, outer, 0);
      if (!Chance(40)) return c;
      // Ordered through a derived table (rule compound-order).
      N q = EmptySelect();
      const std::string a = NextAlias();
      N d(K::Derived, '-');
      d.Alias = a;
      d.Kids.push_back(std::move(c));
      q.Kids[kFrom].Kids.push_back(std::move(d));
      for (size_t i = 0; i < sig.size(); ++i) AddItem(q, N(K::Col, sig[i], a + ".C" + std::to_string(i)));
      FullOrder(q, true);
      return q;
    }
    return Select(std::vector<char>(), outer, 0, true);
  }

 private:
  bool Chance(int pct) { return Pick(0, 99) < pct; }
  int Pick(int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng_); }
  template <class T>
  const T& OneOf(const std::vector<T>& v) { return v[static_cast<size_t>(Pick(0, static_cast<int>(v.size()) - 1))]; }

  std::string Value(char type) {
    if (type == 'i') return std::to_string(Pick(-2, 4));
    if (type == 'd') return OneOf(std::vector<std::string>{"-1.5", "0.0", "0.5", "2.0", "2.25", "3.0"});
    return "'" + OneOf(std::vector<std::string>{"a", "b", "ab", "ba", "c", "abc", "bb", ""}) + "'";
  }
  std::string NextAlias() { return "Q" + std::to_string(++alias_); }

  std::vector<char> Signature() {
    std::vector<char> sig;
    const int n = Pick(1, 3);
    for (int i = 0; i < n; ++i) sig.push_back(OneOf(std::vector<char>{'i', 'i', 'd', 's'}));
    return sig;
  }

  static N EmptySelect() {
    N q(K::Select, 'q');
    for (size_t i = 0; i < kSelectSlots; ++i) q.Kids.push_back(i == kWhere || i == kHaving ? None() : List());
    return q;
  }
  static void AddItem(N& q, N e) {
    N item(K::Item, Class(e));
    item.Alias = "C" + std::to_string(q.Kids[kItems].Kids.size());
    item.Kids.push_back(std::move(e));
    q.Kids[kItems].Kids.push_back(std::move(item));
  }
  void FullOrder(N& q, bool maybeTop) {
    const size_t n = q.Kids[kItems].Kids.size();
    std::vector<size_t> order;
    for (size_t i = 0; i < n; ++i) order.push_back(i + 1);
    std::shuffle(order.begin(), order.end(), rng_);
    for (size_t i : order) {
      N o(K::OrderItem, '-', std::to_string(i));
      o.Flag = Chance(40);
      o.Alias = Chance(50) ? "FIRST" : "LAST";  // rule ordering-nulls
      q.Kids[kOrder].Kids.push_back(o);
    }
    if (maybeTop && Chance(35)) {
      q.Top = Pick(0, 5);
      q.Skip = Chance(40) ? Pick(1, 3) : 0;
    }
  }

  // Compound of 2-3 selects of one signature (`nested`: the right operand
  // of another compound, whose first operand fixes the text columns).
  N Compound(std::vector<char> sig, const std::vector<TScopeCol>& outer, int depth, bool nested = false) {
    const bool was = inCompound_;
    inCompound_ = true;  // rule peer-outer-join-in-compound
    struct TRestore {
      bool& Flag;
      bool Value;
      ~TRestore() { Flag = Value; }
    } restore{inCompound_, was};
    N left = Select(sig, outer, depth + 1, false);
    if (!nested && !VaryingFirst(left)) {
      // No text column of its own tables to take: no text columns.
      for (char& c : sig)
        if (c == 's') c = 'i';
      left = Select(sig, outer, depth + 1, false);
    }
    const int n = Pick(1, 2);
    for (int i = 0; i < n; ++i) {
      std::string op = OneOf(std::vector<std::string>{"UNION", "UNION ALL", "EXCEPT", "INTERSECT"});
      // Rule except-duplicates: EXCEPT after a left operand without duplicates.
      if (op == "EXCEPT" && !Distinctive(left)) {
        if (left.Is(K::Select) && left.Kids[kGroup].Kids.empty()) {
          left.Flag = true;
        } else {
          op = "UNION";
        }
      }
      N c(K::Compound, 'q', op);
      c.Kids.push_back(std::move(left));
      N right = (depth < 1 && Chance(15)) ? Compound(sig, outer, depth + 1, true)
                                                                   : Select(sig, outer, depth + 1, false);
      c.Kids.push_back(std::move(right));
      left = std::move(c);
    }
    return left;
  }


  // Rule fixed-text-literals: the text columns of a compound vary in length
  // when its first operand's do (the engine pads a text column only when
  // both operands pad). Makes a select's text items columns of its own
  // tables (MAX of one in a grouped select); false when it has none.
  bool VaryingFirst(N& q) {
    const N& items = q.Kids[kItems];
    bool grouped = !q.Kids[kGroup].Kids.empty() || !q.Kids[kHaving].Is(K::None);
    for (const N& it : items.Kids) grouped = grouped || HasAggregate(it.Kids[0]);
    for (N& it : q.Kids[kItems].Kids) {
      if (it.Type != 's' || VaryingText(it.Kids[0])) continue;
      N own;
      if (!OwnColumn(q, 's', own)) return false;
      if (grouped) {
        N a(K::Agg, 's', "MAX");
        a.Kids.push_back(std::move(own));
        own = std::move(a);
      }
      it.Kids[0] = std::move(own);
    }
    return true;
  }

  // A FROM item: a table or (rarely, not too deep) a derived table; its
  // columns are added to `scope`.
  N FromPrimary(std::vector<TScopeCol>& scope, int depth) {
    const std::string a = NextAlias();
    if (depth < 1 && Chance(12)) {
      std::vector<TScopeCol> none;
      const bool was = inDerived_;
      inDerived_ = true;  // rule peer-scalar-in-derived
      N sub = Chance(25) ? Compound(Signature(), none, depth + 1) : Select(std::vector<char>(), none, depth + 1, false);
      inDerived_ = was;
      const N& first = FirstSelect(sub);
      for (size_t i = 0; i < first.Kids[kItems].Kids.size(); ++i)
        scope.push_back({a + ".C" + std::to_string(i), ColumnClass(sub, i)});
      N d(K::Derived, '-');
      d.Alias = a;
      d.Kids.push_back(std::move(sub));
      return d;
    }
    const TTable& t = OneOf(schema_.Tables);
    N r(K::Table, '-', t.Name);
    r.Alias = a;
    for (const TColumn& c : t.Columns) scope.push_back({a + "." + c.Name, c.Type});
    return r;
  }
  // The class of a query's column: double when any operand gives doubles.
  static char ColumnClass(const N& q, size_t i) {
    if (q.Is(K::Select)) return i < q.Kids[kItems].Kids.size() ? q.Kids[kItems].Kids[i].Type : 'i';
    const char l = ColumnClass(q.Kids[0], i), r = ColumnClass(q.Kids[1], i);
    return l == 'd' || r == 'd' ? 'd' : l;
  }
  static const N& FirstSelect(const N& q) { return q.Is(K::Compound) ? FirstSelect(q.Kids[0]) : q; }

  // A FROM item of at most `tables` tables (joined to the left).
  N FromItem(std::vector<TScopeCol>& scope, int depth, int tables) {
    N left = FromPrimary(scope, depth);
    for (int i = 1; i < tables; ++i) {
      std::string kind = OneOf(std::vector<std::string>{"INNER JOIN", "JOIN", "LEFT OUTER JOIN", "LEFT JOIN",
                                                         "RIGHT JOIN", "FULL OUTER JOIN", "CROSS JOIN"});
      if (inCompound_ && (kind == "FULL OUTER JOIN" || kind == "RIGHT JOIN")) kind = "LEFT JOIN";
      // Rule peer-right-join-chain.
      if (i > 1 && (kind == "RIGHT JOIN" || kind == "FULL OUTER JOIN")) kind = "LEFT OUTER JOIN";
      N right = FromPrimary(scope, depth);
      N j(K::Join, '-', kind);
      j.Kids.push_back(std::move(left));
      j.Kids.push_back(std::move(right));
      if (kind == "CROSS JOIN") {
        j.Kids.push_back(None());
      } else {
        TCtx ctx{scope, {}, false, {}};
        ctx.NoSub = true;
        // ON names a column (rule peer-join-after-constant-join).
        N on = Cond(ctx, 2);
        for (int t = 0; t < 8 && !HasColumn(on); ++t) on = Cond(ctx, 2);
        if (!HasColumn(on)) {
          on = N(K::IsNull, 'b');
          on.Flag = true;
          on.Kids.push_back(N(K::Col, scope.back().Type, scope.back().Ref));
        }
        j.Kids.push_back(std::move(on));
      }
      left = std::move(j);
    }
    return left;
  }

  // What an expression may refer to.
  struct TCtx {
    std::vector<TScopeCol> Cols;   // the query's own columns
    std::vector<TScopeCol> Outer;  // columns of enclosing queries
    bool Aggregates = false;       // aggregates allowed (select list, HAVING of a grouped query)
    std::vector<TScopeCol> Groups; // with Aggregates: the only bare columns allowed
    bool NoSub = false;            // no sub-queries
    int Depth = 0;                 // query nesting
  };

  N Select(std::vector<char> sig, const std::vector<TScopeCol>& outer, int depth, bool top) {
    N q = EmptySelect();
    if (!top && !sig.empty() && Chance(8)) {
      // A table-less SELECT (FROM #DUMMY in the engine's dialect).
      for (char t : sig) AddItem(q, Literal(t));
      return q;
    }
    std::vector<TScopeCol> scope;
    // At most three tables at the top, two below (the nested loops stay short).
    const int tables = depth == 0 ? OneOf(std::vector<int>{1, 2, 2, 3, 3}) : (Chance(25) ? 2 : 1);
    if (tables == 3 && Chance(30)) {
      q.Kids[kFrom].Kids.push_back(FromItem(scope, depth, 1));
      q.Kids[kFrom].Kids.push_back(FromItem(scope, depth, 2));
    } else if (tables >= 2 && Chance(25)) {
      q.Kids[kFrom].Kids.push_back(FromItem(scope, depth, tables - 1));
      q.Kids[kFrom].Kids.push_back(FromItem(scope, depth, 1));
    } else {
      q.Kids[kFrom].Kids.push_back(FromItem(scope, depth, tables));
    }
    TCtx ctx{scope, outer, false, {}};
    ctx.Depth = depth;
    ctx.NoSub = depth >= 2;
    const bool grouped = Chance(25);
    // WHERE.
    if (Chance(60)) {
      TCtx w = ctx;
      q.Kids[kWhere] = Cond(w, depth ? 2 : 3);
    }
    // Grouping.
    TCtx sel = ctx;
    if (grouped) {
      sel.Aggregates = true;
      sel.NoSub = true;
      const int g = Pick(0, 2);
      for (int i = 0; i < g; ++i) {
        const TScopeCol& c = OneOf(scope);
        bool dup = false;
        for (const TScopeCol& x : sel.Groups) dup = dup || x.Ref == c.Ref;
        if (dup) continue;
        sel.Groups.push_back(c);
        q.Kids[kGroup].Kids.push_back(N(K::Col, c.Type, c.Ref));
      }
    }
    if (sig.empty()) sig = Signature();
    for (char t : sig) {
      N v = Value(sel, t, depth ? 1 : 2);
      if (grouped && !HasAggregate(v) && HasColumn(v)) {
        // Rule grouped-items: a grouped column itself, or an aggregate.
        N c;
        v = Chance(50) && ColumnOf(sel, t, true, c) && !IsOuter(sel, c) ? c : Aggregate(sel, t);
      }
      AddItem(q, std::move(v));
    }
    if (grouped && Chance(40)) q.Kids[kHaving] = Cond(sel, 2);
    if (Chance(20)) q.Flag = true;
    if (top && Chance(45)) FullOrder(q, true);
    return q;
  }

  // A column of a type from a context (bare columns of a grouped query
  // only from its groups; columns of enclosing queries now and then).
  bool ColumnOf(const TCtx& ctx, char type, bool bare, N& out) {
    std::vector<TScopeCol> pool;
    const std::vector<TScopeCol>& own = (ctx.Aggregates && bare) ? ctx.Groups : ctx.Cols;
    for (const TScopeCol& c : own)
      if (Numeric(type) ? Numeric(c.Type) && (type == 'd' || c.Type == 'i') : c.Type == type) pool.push_back(c);
    for (const TScopeCol& c : ctx.Outer)
      if (Chance(30) && (Numeric(type) ? Numeric(c.Type) && (type == 'd' || c.Type == 'i') : c.Type == type))
        pool.push_back(c);
    if (pool.empty()) return false;
    const TScopeCol& c = OneOf(pool);
    out = N(K::Col, c.Type, c.Ref);
    return true;
  }
  static bool Numeric(char t) { return t == 'i' || t == 'd'; }

  N Literal(char type) {
    N l(K::Lit, type == 'd' && Chance(50) ? 'i' : type, Value(type));
    if (l.Type == 'i' && type == 'd') l.Text = std::to_string(Pick(-1, 3));
    return l;
  }

  // A value expression of a type ('d' accepts integers too).
  N Value(const TCtx& ctx, char type, int budget) {
    if (budget <= 0 || Chance(30)) {
      N c;
      if (!Chance(20) && ColumnOf(ctx, type, true, c)) return c;
      if (ctx.Aggregates && Chance(60)) return Aggregate(ctx, type);
      return Literal(type);
    }
    const int k = Pick(0, 9);
    if (type == 's') {
      switch (k) {
        case 0:
        case 1: {
          N b(K::Bin, 's', "||");
          b.Kids.push_back(Value(ctx, 's', budget - 1));
          b.Kids.push_back(Value(ctx, 's', budget - 1));
          return b;
        }
        case 2: {
          N f(K::Func, 's', "SUBSTRING");
          f.Kids.push_back(Value(ctx, 's', budget - 1));
          f.Kids.push_back(N(K::Lit, 'i', std::to_string(Pick(1, 3))));
          f.Kids.push_back(N(K::Lit, 'i', std::to_string(Pick(1, 3))));
          return f;
        }
        case 3:
          return Coalesce(ctx, type, budget);
        case 4:
          return Nullif(ctx, type, budget);
        case 5:
        case 6:
          return Case(ctx, type, budget);
        case 7:
          if (ctx.Aggregates) return Aggregate(ctx, type);
          break;
        case 8:
          if (!ctx.NoSub && !ctx.Aggregates && !inDerived_) return ScalarSub(ctx, type);
          break;
        default:
          break;
      }
      N c;
      if (ColumnOf(ctx, type, true, c)) return c;
      return Literal(type);
    }
    switch (k) {
      case 0:
      case 1:
      case 2: {
        N b(K::Bin, type, OneOf(std::vector<std::string>{"+", "-", "*", "+"}));
        b.Kids.push_back(Value(ctx, type, budget - 1));
        b.Kids.push_back(Value(ctx, type, budget - 1));
        b.Type = Class(b.Kids[0]) == 'd' || Class(b.Kids[1]) == 'd' ? 'd' : 'i';
        return b;
      }
      case 3: {
        N inner = Value(ctx, type, budget - 1);
        N n(K::Neg, inner.Type);
        n.Kids.push_back(std::move(inner));
        return n;
      }
      case 4: {
        if (type == 'i' && Chance(50)) {
          N f(K::Func, 'i', "CHAR_LENGTH");
          f.Kids.push_back(Value(ctx, 's', budget - 1));
          return f;
        }
        N inner = Value(ctx, type, budget - 1);
        N f(K::Func, inner.Type, "ABS");
        f.Kids.push_back(std::move(inner));
        return f;
      }
      case 5:
        return Chance(50) ? Coalesce(ctx, type, budget) : Nullif(ctx, type, budget);
      case 6:
        return Case(ctx, type, budget);
      case 7:
        if (ctx.Aggregates) return Aggregate(ctx, type);
        break;
      case 8:
        if (!ctx.NoSub && !ctx.Aggregates && !inDerived_) return ScalarSub(ctx, type);
        break;
      default:
        break;
    }
    N c;
    if (ColumnOf(ctx, type, true, c)) return c;
    return Literal(type);
  }

  // A column of the given type of a select's own tables (not derived).
  bool OwnColumn(const N& sel, char t, N& out) {
    std::vector<N> pool;
    std::function<void(const N&)> visit = [&](const N& f) {
      if (f.Is(K::Join)) {
        visit(f.Kids[0]);
        visit(f.Kids[1]);
      }
      if (!f.Is(K::Table)) return;
      for (const TTable& tb : schema_.Tables)
        if (tb.Name == f.Text)
          for (const TColumn& c : tb.Columns)
            if (c.Type == t) pool.push_back(N(K::Col, t, f.Alias + "." + c.Name));
    };
    for (const N& f : sel.Kids[kFrom].Kids) visit(f);
    if (pool.empty()) return false;
    out = OneOf(pool);
    return true;
  }
  static bool HasColumn(const N& n) {
    if (n.Is(K::Col)) return true;
    for (const N& k : n.Kids)
      if (HasColumn(k)) return true;
    return false;
  }
  static bool IsOuter(const TCtx& ctx, const N& col) {
    for (const TScopeCol& c : ctx.Cols)
      if (c.Ref == col.Text) return false;
    return true;
  }
  static bool HasAggregate(const N& n) {
    if (n.Is(K::Agg)) return true;
    for (const N& k : n.Kids)
      if (!k.Is(K::Select) && HasAggregate(k)) return true;
    return false;
  }

  N Coalesce(const TCtx& ctx, char type, int budget) {
    N f(K::Func, type, "COALESCE");
    const int n = Pick(2, 3);
    for (int i = 0; i < n; ++i) f.Kids.push_back(Value(ctx, type, budget - 1));
    if (type == 's') {
      // Rule fixed-text-literals: a column first keeps the result varying.
      N c;
      for (int t = 0; t < 4 && !VaryingText(f.Kids[0]); ++t)
        if (ColumnOf(ctx, 's', true, c)) f.Kids[0] = c;
      if (!VaryingText(f.Kids[0])) return Value(ctx, type, 0);
    }
    Settle(f);
    return f;
  }
  N Nullif(const TCtx& ctx, char type, int budget) {
    N f(K::Func, type, "NULLIF");
    f.Kids.push_back(Value(ctx, type, budget - 1));
    f.Kids.push_back(Value(ctx, type, budget - 1));
    Settle(f);
    f.Type = f.Kids[0].Type;
    return f;
  }

  // The type of a numeric function or CASE: double when any value is.
  static void Settle(N& f) {
    if (f.Type == 's') return;
    f.Type = 'i';
    for (const N& k : f.Kids)
      if (k.Type == 'd') f.Type = 'd';
  }
  N Case(const TCtx& ctx, char type, int budget) {
    N c(K::Case, type);
    const bool simple = Chance(30);
    const char opType = OneOf(std::vector<char>{'i', 's'});
    c.Kids.push_back(simple ? Value(ctx, opType, budget - 1) : None());
    const int whens = Pick(1, 2);
    for (int i = 0; i < whens; ++i) {
      // The WHEN values of a simple CASE are literals (rule simple-case-null).
      c.Kids.push_back(simple ? Literal(opType) : Cond(ctx, budget - 1));
      c.Kids.push_back(Value(ctx, type, budget - 1));
    }
    if (Chance(70)) c.Kids.push_back(Chance(20) ? N(K::Lit, type, "NULL") : Value(ctx, type, budget - 1));
    if (type != 's') {
      c.Type = 'i';
      for (size_t i = 2; i < c.Kids.size(); i += 2)
        if (c.Kids[i].Type == 'd') c.Type = 'd';
      if (c.Kids.size() % 2 == 0 && c.Kids.back().Type == 'd') c.Type = 'd';
    }
    return c;
  }

  // An aggregate over the query's own columns (rule outer-aggregate).
  N Aggregate(const TCtx& ctx, char type) {
    TCtx inner = ctx;
    inner.Aggregates = false;
    inner.Outer.clear();
    inner.NoSub = true;
    if (Numeric(type) && Chance(35)) {
      N a(K::Agg, 'i', "COUNT");
      if (Chance(50)) {
        N arg = Value(inner, OneOf(std::vector<char>{'i', 's', 'd'}), 1);
        a.Flag = Chance(30);
        a.Kids.push_back(std::move(arg));
      }
      return a;
    }
    std::string fn = OneOf(std::vector<std::string>{"MIN", "MAX", "SUM"});
    if (type == 's' && fn == "SUM") fn = "MAX";
    N arg = Value(inner, type, 1);
    N a(K::Agg, arg.Type, fn);
    a.Flag = Chance(20);
    a.Kids.push_back(std::move(arg));
    return a;
  }

  // (SELECT <aggregate> FROM ... [WHERE correlated]) (rule scalar-subquery-rows).
  N ScalarSub(const TCtx& ctx, char type) {
    std::vector<TScopeCol> outer = ctx.Cols;
    outer.insert(outer.end(), ctx.Outer.begin(), ctx.Outer.end());
    N q = EmptySelect();
    std::vector<TScopeCol> scope;
    q.Kids[kFrom].Kids.push_back(FromPrimary(scope, ctx.Depth + 1));
    TCtx in{scope, outer, false, {}};
    in.Depth = ctx.Depth + 1;
    in.NoSub = true;
    if (Chance(70)) q.Kids[kWhere] = Cond(in, 2);
    TCtx agg = in;
    agg.Aggregates = true;
    AddItem(q, Aggregate(agg, type));
    N s(K::Scalar, q.Kids[kItems].Kids[0].Type);
    s.Kids.push_back(std::move(q));
    return s;
  }

  // A condition.
  N Cond(const TCtx& ctx, int budget) {
    const int k = budget <= 0 ? Pick(0, 3) : Pick(0, 14);
    switch (k) {
      case 0:
      case 1:
      case 2:
      case 3: {
        const char t = OneOf(std::vector<char>{'i', 'i', 'd', 's'});
        N c(K::Cmp, 'b', OneOf(std::vector<std::string>{"=", "<>", "<", "<=", ">", ">="}));
        c.Kids.push_back(Value(ctx, t, budget - 1));
        c.Kids.push_back(Value(ctx, t, budget - 1));
        return c;
      }
      case 4:
      case 5: {
        N c(Chance(50) ? K::And : K::Or, 'b');
        c.Kids.push_back(Cond(ctx, budget - 1));
        c.Kids.push_back(Cond(ctx, budget - 1));
        return c;
      }
      case 6: {
        N inner = Cond(ctx, budget - 1);
        if (HasKind(inner, K::InList) || HasKind(inner, K::InSub) || HasKind(inner, K::Between)) return inner;
        N c(K::Not, 'b');
        c.Kids.push_back(std::move(inner));
        return c;
      }
      case 7: {
        N c(K::IsNull, 'b');
        c.Flag = Chance(50);
        c.Kids.push_back(Value(ctx, OneOf(std::vector<char>{'i', 'd', 's'}), budget - 1));
        return c;
      }
      case 8: {
        const char t = OneOf(std::vector<char>{'i', 'd', 's'});
        N c(K::Between, 'b');  // never negated (rule between-null)
        for (int i = 0; i < 3; ++i) c.Kids.push_back(Value(ctx, t, budget - 1));
        return c;
      }
      case 9: {
        const char t = OneOf(std::vector<char>{'i', 's'});
        N c(K::InList, 'b');  // never negated, literal values (rule in-nulls)
        c.Kids.push_back(Value(ctx, t, budget - 1));
        const int n = Pick(1, 4);
        for (int i = 0; i < n; ++i) c.Kids.push_back(Literal(t));
        return c;
      }
      case 10: {
        N c(K::Like, 'b');
        c.Flag = Chance(30);
        c.Kids.push_back(Value(ctx, 's', budget - 1));
        c.Kids.push_back(N(K::Lit, 's', OneOf(std::vector<std::string>{"'a%'", "'%b'", "'_'", "'a_'", "'%'", "'%a%'", "'b'"})));
        return c;
      }
      case 11:
      case 12:
        if (!ctx.NoSub) {
          // x IN (SELECT y FROM ...).
          const char t = OneOf(std::vector<char>{'i', 's'});
          N c(K::InSub, 'b');  // never negated (rule in-nulls)
          c.Kids.push_back(Value(ctx, t, 1));
          c.Kids.push_back(SubSelect(ctx, std::vector<char>{t}));
          return c;
        }
        break;
      case 13:
      case 14:
        if (!ctx.NoSub) {
          N c(K::Exists, 'b');
          c.Flag = Chance(30);
          c.Kids.push_back(SubSelect(ctx, std::vector<char>{OneOf(std::vector<char>{'i', 's'})}));
          return c;
        }
        break;
      default:
        break;
    }
    N c(K::Cmp, 'b', "=");
    c.Kids.push_back(Value(ctx, 'i', 0));
    c.Kids.push_back(Literal('i'));
    return c;
  }

  // A sub-query of the given signature seeing the context's columns as
  // outer ones.
  N SubSelect(const TCtx& ctx, const std::vector<char>& sig) {
    std::vector<TScopeCol> outer = ctx.Cols;
    outer.insert(outer.end(), ctx.Outer.begin(), ctx.Outer.end());
    return Select(sig, outer, ctx.Depth + 1, false);
  }

  static bool HasKind(const N& n, K kind) {
    if (n.Is(kind)) return true;
    for (const N& k : n.Kids)
      if (!k.Is(K::Select) && HasKind(k, kind)) return true;
    return false;
  }

  std::mt19937_64 rng_;
  bool inCompound_ = false;
  bool inDerived_ = false;  // making a derived table
  TSchema schema_;
  int alias_ = 0;
};

}  // namespace sqldiff
