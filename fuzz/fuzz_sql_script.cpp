// SQL scripts generated from the dialect's grammar, run through the SQL
// engine over a small database. The input is not SQL text: its bytes choose
// the productions (statement kinds, tables, columns, types, literals,
// conditions, joins, groupings, orders), so that short inputs make
// statements the parser accepts and the engine executes: CREATE TABLE
// (keys, foreign keys, CLOB and BLOB columns), CREATE INDEX, INSERT (values
// and SELECT), UPDATE, DELETE, SELECT with joins, WHERE, GROUP BY, HAVING
// and ORDER BY, ALTER TABLE of each kind, DROP TABLE and DROP INDEX, and
// transactions. Every input starts from a fresh copy of a folder holding
// two tables with rows (made once per process). A statement may answer any error code; after the script the
// engine must still answer, and every table passes the structure check
// (free-block maps, B*-trees, counts against scans and index walks) in the
// running engine and again after reopening the folder.
#include <stdlib.h>

#include <cstdio>
#include <cstdlib>

#include <filesystem>
#include <string>
#include <vector>

#include "vxFuzz.h"
#include "vxSqlTestEngine.h"
#include "vxosDiskSpace.h"

namespace {

struct TColumn {
  std::string Name;
  int Kind;  // 0 integer, 1 text, 2 double, 3 CLOB, 4 BLOB, 5 date, 6 boolean
};
struct TTable {
  std::string Name;
  std::vector<TColumn> Columns;
};

const char* const kTypes[] = {"INTEGER", "VARCHAR(12)", "DOUBLE PRECISION", "CLOB", "BLOB", "DATE", "BOOLEAN"};
const char* const kTableNames[] = {"T0", "T1", "T2", "T3"};

// Generates statements from the input's bytes, keeping what it believes of
// the schema (learned from the answers) so that most names resolve.
class TGenerator {
 public:
  TGenerator(vxfuzz::TInput& in, vxtest::TSqlTestEngine& engine) : in_(in), e_(engine) {}

  // The two tables every input's folder starts with.
  void Start() {
    Run("CREATE TABLE T0 (ID INTEGER PRIMARY KEY, A INTEGER, S VARCHAR(12), M CLOB)");
    Run("CREATE TABLE T1 (ID INTEGER, P INTEGER REFERENCES T0 ON DELETE CASCADE, D DOUBLE PRECISION, B BLOB)");
    Run("CREATE INDEX T1P ON T1 (P)");
    Run("INSERT INTO T0 VALUES (1, 10, 'one', 'first memo'), (2, 20, 'two', NULL), (3, NULL, 'three', '" +
        std::string(700, 'm') + "')");
    Run("INSERT INTO T1 VALUES (1, 1, 1.5, X'0102'), (2, 1, NULL, NULL), (3, 3, -2.25, X'" + std::string(600, 'A') +
        "')");
  }

  // One statement; false when the input is used up.
  bool Next() {
    if (!in_.Left()) return false;
    switch (Pick(16)) {
      case 0: CreateTable(); break;
      case 1: CreateIndex(); break;
      case 2: case 3: Insert(); break;
      case 4: Update(); break;
      case 5: Delete(); break;
      case 6: case 7: case 8: Select(); break;
      case 9: Alter(); break;
      case 10: Drop(); break;
      case 11: Run("START TRANSACTION"); break;
      case 12: Run(Pick(3) ? "COMMIT" : "ROLLBACK"); break;
      case 13: InsertSelect(); break;
      case 14: Select(); break;
      default: Update(); break;
    }
    return true;
  }

  int64_t Statements() const { return statements_; }

 private:
  int Pick(int n) { return n <= 1 ? 0 : in_.Byte() % n; }
  // VX_SQL_SCRIPT_TRACE=1 prints each statement with its answer.
  int32_t Run(const std::string& text) {
    ++statements_;
    const int32_t r = e_.Exec(text);
    static const bool trace = std::getenv("VX_SQL_SCRIPT_TRACE") != nullptr;
    if (trace) std::fprintf(stderr, "%d\t%.160s\t%s\n", r, text.c_str(), r ? vxtest::PendingErrorText().c_str() : "");
    return r;
  }

  TTable* AnyTable() {
    if (tables_.empty()) return nullptr;
    return &tables_[static_cast<size_t>(Pick(static_cast<int>(tables_.size())))];
  }
  TTable* Find(const std::string& name) {
    for (TTable& t : tables_)
      if (t.Name == name) return &t;
    return nullptr;
  }
  // A table name: mostly a known one, now and then any of the names.
  std::string TableName() {
    TTable* t = AnyTable();
    return t && Pick(8) ? t->Name : kTableNames[Pick(4)];
  }
  const TColumn* AnyColumn(const TTable& t) {
    if (t.Columns.empty()) return nullptr;
    return &t.Columns[static_cast<size_t>(Pick(static_cast<int>(t.Columns.size())))];
  }
  std::string ColumnName(const TTable& t, const std::string& qualifier = "") {
    const TColumn* c = AnyColumn(t);
    return (qualifier.empty() ? "" : qualifier + ".") + (c && Pick(16) ? c->Name : std::string("NOPE"));
  }

  std::string Literal(int kind) {
    if (Pick(6) == 0) return "NULL";
    const int v = static_cast<int>(in_.Byte()) - 100;
    switch (kind) {
      case 0: return std::to_string(v);
      case 1: return "'" + std::string(1 + Pick(8), static_cast<char>('a' + Pick(4))) + "'";
      case 2: return std::to_string(v) + "." + std::to_string(Pick(100));
      case 3: return "'" + std::string(static_cast<size_t>(Pick(4)) * 400 + 1, static_cast<char>('k' + Pick(4))) + "'";
      case 4: return "X'" + std::string(static_cast<size_t>(Pick(4)) * 300 + 2, "0A"[Pick(2)]) + "'";
      case 5: return "DATE '2024-0" + std::to_string(1 + Pick(9)) + "-1" + std::to_string(Pick(10)) + "'";
      default: return Pick(2) ? "TRUE" : "FALSE";
    }
  }

  // A value expression over the table's columns.
  std::string Expression(const TTable& t, const std::string& qualifier = "") {
    const TColumn* c = AnyColumn(t);
    switch (Pick(5)) {
      case 0: return Literal(c ? c->Kind : 0);
      case 1: return c && c->Kind == 0 ? ColumnName(t, qualifier) + " + " + std::to_string(Pick(9)) : ColumnName(t, qualifier);
      case 2: return "COALESCE(" + ColumnName(t, qualifier) + ", " + Literal(c ? c->Kind : 0) + ")";
      default: return ColumnName(t, qualifier);
    }
  }

  std::string Condition(const TTable& t, const std::string& qualifier = "", int depth = 0) {
    const TColumn* c = AnyColumn(t);
    const std::string col = ColumnName(t, qualifier);
    const int kind = c ? c->Kind : 0;
    switch (depth < 2 ? Pick(9) : Pick(6)) {
      case 0: return col + " IS " + (Pick(2) ? "NOT " : "") + "NULL";
      case 1: return col + " BETWEEN " + Literal(kind) + " AND " + Literal(kind);
      case 2: return col + " IN (" + Literal(kind) + ", " + Literal(kind) + ")";
      case 3: return kind == 1 ? col + " LIKE '" + std::string(1, static_cast<char>('a' + Pick(4))) + "%'" : col + " = " + Literal(kind);
      case 4:
      case 5: {
        static const char* const ops[] = {"=", "<>", "<", "<=", ">", ">="};
        return col + " " + ops[Pick(6)] + " " + Literal(kind);
      }
      case 6: return "(" + Condition(t, qualifier, depth + 1) + " AND " + Condition(t, qualifier, depth + 1) + ")";
      case 7: return "(" + Condition(t, qualifier, depth + 1) + " OR " + Condition(t, qualifier, depth + 1) + ")";
      default: return "NOT (" + Condition(t, qualifier, depth + 1) + ")";
    }
  }

  void CreateTable() {
    const std::string name = kTableNames[Pick(4)];
    TTable t{name, {}};
    std::string text = "CREATE TABLE " + name + " (";
    const int count = 1 + Pick(5);
    for (int i = 0; i < count; ++i) {
      TColumn c{"C" + std::to_string(i), Pick(7)};
      text += (i ? ", " : "") + c.Name + " " + kTypes[c.Kind];
      if (i == 0 && c.Kind <= 2 && Pick(2)) text += " PRIMARY KEY";
      else if (c.Kind <= 1 && Pick(4) == 0) text += " NOT NULL";
      else if (c.Kind == 0 && Pick(5) == 0) text += " DEFAULT " + std::to_string(Pick(50));
      else if (c.Kind == 0 && Pick(6) == 0) {
        TTable* other = AnyTable();
        if (other && other->Name != name && !other->Columns.empty()) text += " REFERENCES " + other->Name;
      }
      t.Columns.push_back(c);
    }
    text += ")";
    if (Run(text) == 0) tables_.push_back(t);
  }

  void CreateIndex() {
    TTable* t = AnyTable();
    if (!t) return;
    std::string text = std::string("CREATE ") + (Pick(3) == 0 ? "UNIQUE " : "") + "INDEX I" +
                       std::to_string(indexNumber_++) + " ON " + t->Name + " (" + ColumnName(*t);
    if (Pick(3) == 0) text += " DESC";
    if (Pick(3) == 0) text += ", " + ColumnName(*t);
    Run(text + ")");
  }

  void Insert() {
    TTable* t = AnyTable();
    if (!t) return;
    std::string text = "INSERT INTO " + t->Name + " VALUES ";
    const int rows = 1 + Pick(4);
    for (int r = 0; r < rows; ++r) {
      text += r ? ", (" : "(";
      for (size_t i = 0; i < t->Columns.size(); ++i) {
        const int kind = t->Columns[i].Kind;
        text += (i ? ", " : "") + (i == 0 && kind == 0 && Pick(4) ? std::to_string(nextKey_++) : Literal(kind));
      }
      text += ")";
    }
    Run(text);
  }

  void InsertSelect() {
    TTable* to = AnyTable();
    TTable* from = AnyTable();
    if (!to || !from) return;
    std::string text = "INSERT INTO " + to->Name + " SELECT ";
    for (size_t i = 0; i < to->Columns.size(); ++i) text += (i ? ", " : "") + Expression(*from);
    Run(text + " FROM " + from->Name + (Pick(2) ? " WHERE " + Condition(*from) : std::string()));
  }

  void Update() {
    TTable* t = AnyTable();
    if (!t) return;
    const TColumn* c = AnyColumn(*t);
    if (!c) return;
    std::string text = "UPDATE " + t->Name + " SET " + c->Name + " = " +
                       (Pick(2) ? Literal(c->Kind) : Expression(*t));
    if (Pick(3) == 0) {
      const TColumn* d = AnyColumn(*t);
      if (d && d != c) text += ", " + d->Name + " = " + Literal(d->Kind);
    }
    if (Pick(4)) text += " WHERE " + Condition(*t);
    Run(text);
  }

  void Delete() {
    TTable* t = AnyTable();
    if (!t) return;
    Run("DELETE FROM " + t->Name + (Pick(5) ? " WHERE " + Condition(*t) : std::string()));
  }

  void Select() {
    TTable* a = AnyTable();
    if (!a) return;
    TTable* b = Pick(3) == 0 ? AnyTable() : nullptr;
    const bool join = b != nullptr;
    const std::string qa = join ? "X" : "", qb = "Y";
    std::string columns, group;
    const bool grouped = Pick(3) == 0;
    if (grouped) {
      group = ColumnName(*a, qa);
      static const char* const aggregates[] = {"COUNT(*)", "SUM", "MIN", "MAX", "AVG"};
      const int k = Pick(5);
      columns = group + ", " + (k == 0 ? std::string("COUNT(*)") : std::string(aggregates[k]) + "(" + ColumnName(*a, qa) + ")");
    } else if (Pick(4) == 0) {
      columns = "*";
    } else {
      columns = Expression(*a, qa) + ", " + ColumnName(*a, qa);
      if (join) columns += ", " + ColumnName(*b, qb);
    }
    std::string text = std::string("SELECT ") + (Pick(6) == 0 ? "DISTINCT " : "") + columns + " FROM " + a->Name +
                       (join ? " X" : "");
    if (join) {
      static const char* const kinds[] = {" JOIN ", " LEFT OUTER JOIN ", " RIGHT OUTER JOIN ", " INNER JOIN "};
      text += kinds[Pick(4)] + b->Name + " Y ON " + ColumnName(*a, qa) + " = " + ColumnName(*b, qb);
    }
    if (Pick(2)) text += " WHERE " + Condition(*a, qa);
    if (grouped) {
      text += " GROUP BY " + group;
      if (Pick(3) == 0) text += " HAVING COUNT(*) > " + std::to_string(Pick(3));
    }
    if (Pick(2)) text += " ORDER BY " + std::to_string(1 + Pick(2)) + (Pick(2) ? " DESC" : "");
    Run(text);
  }

  void Alter() {
    TTable* t = AnyTable();
    if (!t) return;
    const std::string name = t->Name;
    const TColumn* c = AnyColumn(*t);
    switch (Pick(5)) {
      case 0: {
        TColumn added{"N" + std::to_string(columnNumber_++), Pick(7)};
        if (Run("ALTER TABLE " + name + " ADD " + added.Name + " " + kTypes[added.Kind]) == 0)
          t->Columns.push_back(added);
        break;
      }
      case 1:
        if (c && Run("ALTER TABLE " + name + " DROP COLUMN " + c->Name) == 0)
          t->Columns.erase(t->Columns.begin() + (c - t->Columns.data()));
        break;
      case 2: {
        const int kind = Pick(3);
        if (c && Run("ALTER TABLE " + name + " ALTER COLUMN " + c->Name + " CAST AS " + kTypes[kind] +
                     (Pick(2) ? " IGNORE" : " RESTRICT")) == 0)
          t->Columns[static_cast<size_t>(c - t->Columns.data())].Kind = kind;
        break;
      }
      case 3: {
        const std::string to = "R" + std::to_string(columnNumber_++);
        if (c && Run("ALTER TABLE " + name + " ALTER COLUMN " + c->Name + " RENAME TO " + to + " IGNORE") == 0)
          t->Columns[static_cast<size_t>(c - t->Columns.data())].Name = to;
        break;
      }
      default: {
        const std::string to = kTableNames[Pick(4)];
        if (!Find(to) && Run("ALTER TABLE " + name + " RENAME TO " + to + " IGNORE") == 0) t->Name = to;
        break;
      }
    }
  }

  void Drop() {
    if (Pick(3) == 0 && indexNumber_ > 0) {
      TTable* t = AnyTable();
      if (t) Run("DROP INDEX " + t->Name + ".I" + std::to_string(Pick(indexNumber_)));
      return;
    }
    const std::string name = TableName();
    if (Run("DROP TABLE " + name) == 0)
      for (size_t i = 0; i < tables_.size(); ++i)
        if (tables_[i].Name == name) tables_.erase(tables_.begin() + static_cast<std::ptrdiff_t>(i));
  }

  vxfuzz::TInput& in_;
  vxtest::TSqlTestEngine& e_;
  std::vector<TTable> tables_ = {{"T0", {{"ID", 0}, {"A", 0}, {"S", 1}, {"M", 3}}},
                                 {"T1", {{"ID", 0}, {"P", 0}, {"D", 2}, {"B", 4}}}};
  int indexNumber_ = 0, columnNumber_ = 0, nextKey_ = 100;
  int64_t statements_ = 0;
};

// Every table the folder has passes the structure check.
void CheckTables(vxtest::TSqlTestEngine& e) {
  for (const char* name : kTableNames) {
    std::vector<std::vector<std::string>> rows;
    if (e.Query(std::string("SELECT COUNT(*) FROM ") + name, rows) != 0) continue;  // not there
    const std::string problem = e.CheckTable(name);
    if (!problem.empty()) std::fprintf(stderr, "structure check: %s\n", problem.c_str());
    VX_FUZZ_CHECK(problem.empty());
  }
}

// A new temporary folder (with the trailing '/').
std::string NewScriptFolder() {
  std::string pattern = vxos::GetTempPath() + "vxfuzzsql.XXXXXX";
  std::vector<char> buf(pattern.begin(), pattern.end());
  buf.push_back('\0');
  if (!mkdtemp(buf.data())) std::abort();
  return std::string(buf.data()) + "/";
}

// The folder every input starts from: its two tables are made once per
// process (their statements took most of a short input's time) and the
// folder is copied for each input. It goes with the process.
std::string& ScriptStartFolder() {
  static std::string folder;
  return folder;
}

void RemoveScriptStartFolder() {
  std::error_code ec;
  if (!ScriptStartFolder().empty()) std::filesystem::remove_all(ScriptStartFolder(), ec);
}

const std::string& ScriptStart() {
  static const bool made = [] {
    const std::string folder = NewScriptFolder();
    ScriptStartFolder() = folder;
    std::atexit(RemoveScriptStartFolder);
    vxtest::TSqlTestEngine e;
    VX_FUZZ_CHECK(e.Start(folder, folder, false).empty());
    vxfuzz::TInput none(nullptr, 0);
    TGenerator g(none, e);
    g.Start();
    VX_FUZZ_CHECK(e.TransactionLevel() == 0);
    e.Stop();
    return true;
  }();
  (void)made;
  return ScriptStartFolder();
}

}  // namespace

VX_FUZZ_TARGET(sql_script) {
  const std::string& start = ScriptStart();
  const std::string folder = NewScriptFolder();
  {
    std::error_code copied;
    std::filesystem::copy(start, folder, std::filesystem::copy_options::recursive, copied);
    VX_FUZZ_CHECK(!copied);
    vxtest::TSqlTestEngine e;
    VX_FUZZ_CHECK(e.Start(folder, folder, false).empty());
    vxfuzz::TInput in(data, size);
    TGenerator g(in, e);
    for (int i = 0; i < 40 && g.Next(); ++i) {
    }
    // An open transaction ends as a client's would.
    if (e.TransactionLevel() > 0) e.Exec("ROLLBACK");
    VX_FUZZ_CHECK(e.TransactionLevel() == 0);
    VX_FUZZ_CHECK(e.Exec("SELECT COUNT(*) FROM T0") >= 0);  // the engine still answers
    CheckTables(e);
    e.Stop();
    VX_FUZZ_CHECK(e.Start(folder, folder, false).empty());
    CheckTables(e);
  }
  std::error_code ec;
  std::filesystem::remove_all(folder, ec);
  return 0;
}
