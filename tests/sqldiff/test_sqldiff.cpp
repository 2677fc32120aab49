// Differential test of the SQL engine against SQLite: random tables and
// queries of the common language (sqldiff_gen.h) run in both, answers
// compared as multisets (in order where ORDER BY fixes it), and a query
// whose answers differ shrunk to a small case printed as SQL text.
//
// Environment: SQLDIFF_SECONDS (default 3), SQLDIFF_SEED (default 1),
// SQLDIFF_KEEP_GOING=1 (report every finding instead of stopping at the
// first), SQLDIFF_TRACE=1 (each query on standard error), SQLDIFF_SQL="stmt; stmt; query" (run one script in both and
// print the answers of its last statement).
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <random>
#include <set>
#include <sstream>

#include "sqldiff_gen.h"
#include "vxSqlEngineFixture.h"
#include "vxllStreams.h"
#include "vxllWideStrings.h"

namespace {

using namespace sqldiff;

// One statement's outcome: rows of normalised values, or an error.
struct TAnswer {
  bool Ok = true;
  std::string Error;
  std::vector<std::string> Rows;
};

// Numbers are written by value (rule numeric-text): integral values as
// integers, others with 12 significant digits; text quoted; NULL as NULL.
std::string NumberText(double d) {
  char buf[64];
  if (std::floor(d) == d && std::fabs(d) < 1e15) {
    std::snprintf(buf, sizeof buf, "%lld", static_cast<long long>(d));
  } else {
    std::snprintf(buf, sizeof buf, "%.12g", d);
  }
  return buf;
}

class PeerDb {
 public:
  PeerDb() { sqlite3_open(":memory:", &db_); }
  ~PeerDb() { sqlite3_close(db_); }
  PeerDb(const PeerDb&) = delete;
  PeerDb& operator=(const PeerDb&) = delete;

  TAnswer Run(const std::string& sql) {
    TAnswer a;
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v2(db_, sql.c_str(), -1, &st, nullptr) != SQLITE_OK) {
      a.Ok = false;
      a.Error = sqlite3_errmsg(db_);
      return a;
    }
    int rc;
    while ((rc = sqlite3_step(st)) == SQLITE_ROW) {
      std::string row;
      for (int i = 0; i < sqlite3_column_count(st); ++i) {
        if (i) row += ",";
        switch (sqlite3_column_type(st, i)) {
          case SQLITE_NULL:
            row += "NULL";
            break;
          case SQLITE_INTEGER:
            row += std::to_string(sqlite3_column_int64(st, i));
            break;
          case SQLITE_FLOAT:
            row += NumberText(sqlite3_column_double(st, i));
            break;
          default:
            row += "'" + std::string(reinterpret_cast<const char*>(sqlite3_column_text(st, i))) + "'";
            break;
        }
      }
      a.Rows.push_back(row);
    }
    if (rc != SQLITE_DONE) {
      a.Ok = false;
      a.Error = sqlite3_errmsg(db_);
    }
    sqlite3_finalize(st);
    return a;
  }

 private:
  sqlite3* db_ = nullptr;
};

// The values of a result record of the engine, normalised as the peer's.
std::string EngineRow(TvxAbstractCursor* c, const std::vector<uint8_t>& record) {
  TvxDataDictionary* d = c->GetDataDictionary();
  std::string row;
  bool first = true;
  for (int32_t i = 0; i < d->GetFieldsDescriptor()->Count(); ++i) {
    if (d->GetFieldsDescriptor()->GetField(i)->GetHidden()) continue;
    TvxVariant v;
    c->GetFieldAsVariant(record.data(), i, v);
    if (!first) row += ",";
    first = false;
    const TvxVarType t = v.VarType();
    if (v.IsNull() || v.IsEmpty()) {
      row += "NULL";
    } else if (v.IsString()) {
      row += "'" + v.AsString() + "'";
    } else if (t == vxvtBoolean) {
      row += v.AsInt64() ? "1" : "0";
    } else if (t == vxvtSmallint || t == vxvtInteger || t == vxvtShortInt || t == vxvtByte || t == vxvtWord ||
               t == vxvtLongWord || t == vxvtInt64) {
      row += std::to_string(v.AsInt64());
    } else if (v.IsNumeric()) {
      row += NumberText(v.AsDouble());
    } else {
      row += "?" + v.AsString();
    }
  }
  return row;
}

// How a query's two answers compare.
enum class TOutcome { Same, RowsDiffer, EngineFails, PeerFails };

struct TFinding {
  TSchema Schema;
  N Query;
  TAnswer Engine, Peer;
};

class SqlDiff : public vxtest::SqlEngineFixture {
 protected:
  TAnswer EngineRun(const std::string& sql) {
    TAnswer a;
    TvxAbstractStatement* st = nullptr;
    EXPECT_EQ(database_->StatementAlloc(st, 0), 0);
    TvxMemoryStream prep, reply;
    TvxAbstractCursor* cursor = nullptr;
    EvxBaseException::StorePendingError(0, "");
    int32_t r = st->Prepare(TvxPrepareMode::Sql, vxStringToWideString(sql), &prep);
    if (r == 0) r = st->Execute(cursor, TvxServerOpenMode::ReadOnly, &reply);
    if (r != 0) {
      a.Ok = false;
      a.Error = std::to_string(r) + " " + vxtest::PendingText();
    } else if (cursor) {
      std::vector<uint8_t> record(
          static_cast<size_t>(cursor->GetDataDictionary()->GetFieldsDescriptor()->GetRecordLength()));
      cursor->SetToBegin();
      while (cursor->RecordGetNext(0, record.data()) == 0) a.Rows.push_back(EngineRow(cursor, record));
    }
    if (cursor) cursor->Free();
    st->Free();
    return a;
  }

  // Makes the schema's tables in both (dropping the last ones).
  void Load(const TSchema& s) {
    for (const std::string& name : loaded_) {
      EngineRun("DROP TABLE " + name);
      peer_->Run("DROP TABLE " + name);
    }
    loaded_.clear();
    for (const TTable& t : s.Tables) loaded_.push_back(t.Name);
    for (const std::string& st : s.Statements()) {
      TAnswer a = EngineRun(st);
      ASSERT_TRUE(a.Ok) << st << ": " << a.Error;
    }
    for (const std::string& st : s.Statements()) {
      TAnswer a = peer_->Run(st);
      ASSERT_TRUE(a.Ok) << st << ": " << a.Error;
    }
  }

  // Answers compared in order when ORDER BY names every selected column.
  static bool Ordered(const N& q) {
    return q.Is(K::Select) && !q.Kids[kOrder].Kids.empty() && q.Kids[kOrder].Kids.size() >= q.Kids[kItems].Kids.size();
  }

  TOutcome Compare(const N& q, TAnswer& engine, TAnswer& peer) {
    peer = peer_->Run(Printer(Dialect::Peer).Query(q));
    if (!peer.Ok) return TOutcome::PeerFails;
    engine = EngineRun(Printer(Dialect::Engine).Query(q));
    if (!engine.Ok) return TOutcome::EngineFails;
    if (!Ordered(q)) {
      std::sort(engine.Rows.begin(), engine.Rows.end());
      std::sort(peer.Rows.begin(), peer.Rows.end());
    }
    return engine.Rows == peer.Rows ? TOutcome::Same : TOutcome::RowsDiffer;
  }

  // --- The shrinker ----------------------------------------------------

  // Whether a tree keeps to the rules a shrinking step could break
  // (lax-grouping, outer-aggregate, scalar-subquery-rows,
  // literal-null-comparison, order-by-total).
  static void Aliases(const N& f, std::set<std::string>& out) {
    if (f.Is(K::Table) || f.Is(K::Derived)) out.insert(f.Alias);
    if (f.Is(K::Join)) {
      Aliases(f.Kids[0], out);
      Aliases(f.Kids[1], out);
    }
  }
  static std::string Qualifier(const N& col) { return col.Text.substr(0, col.Text.find('.')); }
  static bool HasAgg(const N& n) {
    if (n.Is(K::Agg)) return true;
    if (n.Is(K::Scalar) || n.Is(K::InSub) || n.Is(K::Exists)) return false;
    for (const N& k : n.Kids)
      if (HasAgg(k)) return true;
    return false;
  }
  static bool HasFuncNamed(const N& n, const char* name) {
    if (n.Is(K::Func) && n.Text == name) return true;
    for (const N& k : n.Kids)
      if (HasFuncNamed(k, name)) return true;
    return false;
  }
  static bool HasKind(const N& n, K kind) {
    if (n.Is(kind)) return true;
    for (const N& k : n.Kids)
      if (!k.Is(K::Select) && HasKind(k, kind)) return true;
    return false;
  }
  static bool HasCol(const N& n) {
    if (n.Is(K::Col)) return true;
    for (const N& k : n.Kids)
      if (HasCol(k)) return true;
    return false;
  }
  // Bare own columns outside aggregates (sub-queries skipped) that are not grouped.
  static bool BareOk(const N& n, const std::set<std::string>& own, const std::set<std::string>& groups) {
    if (n.Is(K::Agg) || n.Is(K::Scalar) || n.Is(K::InSub) || n.Is(K::Exists) || n.Is(K::Select)) return true;
    if (n.Is(K::Col)) return !own.count(Qualifier(n)) || groups.count(n.Text);
    for (const N& k : n.Kids)
      if (!BareOk(k, own, groups)) return false;
    return true;
  }
  static bool AggArgsOk(const N& n, const std::set<std::string>& own, bool inAgg) {
    if (n.Is(K::Select) || n.Is(K::Compound)) return true;
    if (n.Is(K::Col) && inAgg) return own.count(Qualifier(n)) > 0;
    if (n.Is(K::Agg) && inAgg) return false;
    for (const N& k : n.Kids)
      if (!AggArgsOk(k, own, inAgg || n.Is(K::Agg))) return false;
    return true;
  }
  static bool Valid(const N& n, bool caseArm = false, bool rightCompound = false) {
    if (n.Is(K::Lit) && n.Text == "NULL" && !caseArm) return false;
    // Operands of one class where a CASE stands among them (rule
    // case-number-class); CHAR_LENGTH meets integer literals only (rule
    // char-length-int).
    if (n.Is(K::Cmp) || n.Is(K::Between) || n.Is(K::InList)) {
      bool cases = false, length = false;
      for (const N& k : n.Kids) {
        cases = cases || HasKind(k, K::Case);
        length = length || HasFuncNamed(k, "CHAR_LENGTH");
      }
      if (cases || length)
        for (const N& k : n.Kids)
          if (Class(k) != Class(n.Kids[0])) return false;
      if (length)
        for (const N& k : n.Kids)
          if (!k.Is(K::Lit) && !(k.Is(K::Func) && k.Text == "CHAR_LENGTH")) return false;
    }
    // Rules in-nulls and between-null: no NOT over IN or BETWEEN.
    if (n.Is(K::Not) && (HasKind(n.Kids[0], K::InList) || HasKind(n.Kids[0], K::InSub) || HasKind(n.Kids[0], K::Between)))
      return false;
    // Rule fixed-text-literals.
    if (n.Is(K::Func) && n.Text == "COALESCE" && n.Type == 's' && !VaryingText(n.Kids[0])) return false;
    if (n.Is(K::Compound) && !rightCompound) {
      const N* first = &n;
      while (first->Is(K::Compound)) first = &first->Kids[0];
      for (const N& it : first->Kids[kItems].Kids)
        if (Class(it.Kids[0]) == 's' && !VaryingText(it.Kids[0])) return false;
    }
    if ((n.Is(K::InList) || n.Is(K::InSub) || n.Is(K::Between)) && n.Flag) return false;
    // Rule peer-right-join-chain.
    if (n.Is(K::Join) && (n.Text.find("RIGHT") != std::string::npos || n.Text.find("FULL") != std::string::npos) &&
        n.Kids[0].Is(K::Join))
      return false;
    if (n.Is(K::Bin) && (HasKind(n.Kids[0], K::Case) || HasKind(n.Kids[1], K::Case)) &&
        Class(n.Kids[0]) != Class(n.Kids[1]))
      return false;
    if (n.Is(K::Compound) && n.Text == "EXCEPT" && !Distinctive(n.Kids[0])) return false;
    // Open finding EqualityPropagationTypes.
    if (n.Is(K::Cmp) && n.Text == "=" && n.Kids[0].Is(K::Col) && n.Kids[1].Is(K::Col) &&
        Class(n.Kids[0]) != Class(n.Kids[1]))
      return false;
    if (n.Is(K::Scalar)) {
      const N& s = n.Kids[0];
      if (!s.Is(K::Select) || !s.Kids[kGroup].Kids.empty() || s.Kids[kItems].Kids.size() != 1 ||
          !HasAgg(s.Kids[kItems].Kids[0]))
        return false;
    }
    if (n.Is(K::Select)) {
      std::set<std::string> own, groups;
      for (const N& f : n.Kids[kFrom].Kids) Aliases(f, own);
      for (const N& g : n.Kids[kGroup].Kids) groups.insert(g.Text);
      bool grouped = !n.Kids[kGroup].Kids.empty() || HasAgg(n.Kids[kHaving]);
      for (const N& it : n.Kids[kItems].Kids) grouped = grouped || HasAgg(it);
      if (grouped) {
        for (const N& it : n.Kids[kItems].Kids) {
          if (!BareOk(it, own, groups)) return false;
          // Rule grouped-items.
          const N& e = it.Kids[0];
          if (!HasAgg(e) && HasCol(e) && !(e.Is(K::Col) && groups.count(e.Text))) return false;
        }
        if (!BareOk(n.Kids[kHaving], own, groups)) return false;
      } else if (!n.Kids[kHaving].Is(K::None)) {
        return false;
      }
      if (HasAgg(n.Kids[kWhere])) return false;
      for (const N& it : n.Kids[kItems].Kids)
        if (!AggArgsOk(it, own, false)) return false;
      if (!AggArgsOk(n.Kids[kHaving], own, false)) return false;
      if (n.Top >= 0 && n.Kids[kOrder].Kids.size() < n.Kids[kItems].Kids.size()) return false;
    }
    for (size_t i = 0; i < n.Kids.size(); ++i)
      if (!Valid(n.Kids[i], n.Is(K::Case) && i >= 1, n.Is(K::Compound) && i == 1)) return false;
    return true;
  }

  // The simplifications of a node: each `variant` (0, 1, ...) makes one
  // in `n`, or answers false when it does not apply.
  static N* NodeAt(N& root, size_t at) {
    N* found = nullptr;
    size_t i = 0;
    Walk(root, [&](N& n) {
      if (i++ == at) found = &n;
    });
    return found;
  }
  static void Descendants(const N& n, char type, std::vector<const N*>& out) {
    for (const N& k : n.Kids) {
      if (k.Is(K::Select) || k.Is(K::Compound)) continue;
      const bool fits = type == 's' ? k.Type == 's' : type == 'b' ? k.Type == 'b' : (k.Type == 'i' || k.Type == 'd');
      if (fits && !(k.Is(K::Lit) && k.Text == "NULL")) out.push_back(&k);
      Descendants(k, type, out);
    }
  }
  static bool Simplify(N& n, int variant) {
    int v = variant;
    // Lists: drop one element.
    if (n.Is(K::List)) {
      if (v < static_cast<int>(n.Kids.size())) {
        n.Kids.erase(n.Kids.begin() + v);
        return true;
      }
      return false;
    }
    if (n.Is(K::Select)) {
      switch (v) {
        case 0:
          n.Kids[kWhere] = None();
          return true;
        case 1:
          n.Kids[kHaving] = None();
          return true;
        case 2:
          n.Kids[kGroup].Kids.clear();
          return true;
        case 3:
          n.Flag = false;
          return true;
        case 4:
          n.Top = -1;
          n.Skip = 0;
          return true;
        case 5:
          n.Skip = 0;
          return true;
        case 6:
          n.Kids[kOrder].Kids.clear();
          n.Top = -1;
          return true;
        default:
          return false;
      }
    }
    if (n.Is(K::Compound) || n.Is(K::Join)) {
      if (v < 2) {
        N keep = n.Kids[static_cast<size_t>(v)];
        n = std::move(keep);
        return true;
      }
      if (n.Is(K::Join) && v == 2 && !n.Kids[2].Is(K::None)) {
        n.Kids[2] = N(K::Cmp, 'b', "=");
        n.Kids[2].Kids = {N(K::Lit, 'i', "1"), N(K::Lit, 'i', "1")};
        return true;
      }
      if (n.Is(K::Join) && v == 3 && n.Text != "JOIN") {
        n.Text = "JOIN";
        return true;
      }
      return false;
    }
    if (n.Type == 'i' || n.Type == 'd' || n.Type == 's' || n.Type == 'b') {
      if (n.Is(K::Item) || n.Is(K::OrderItem)) return false;
      std::vector<const N*> sub;
      Descendants(n, n.Type == 'd' ? 'i' : n.Type, sub);
      // Of the same number class only (the engine's types are kept apart).
      if (n.Type != 'b')
        sub.erase(std::remove_if(sub.begin(), sub.end(), [&](const N* d) { return Class(*d) != Class(n); }),
                  sub.end());
      if (v < static_cast<int>(sub.size())) {
        N keep = *sub[static_cast<size_t>(v)];
        n = std::move(keep);
        return true;
      }
      v -= static_cast<int>(sub.size());
      // A literal in place of the expression (a true comparison for a condition).
      if (v == 0 && !n.Is(K::Lit)) {
        if (n.Type == 'b') {
          n = N(K::Cmp, 'b', "=");
          n.Kids = {N(K::Lit, 'i', "1"), N(K::Lit, 'i', "1")};
        } else {
          const char c = Class(n);
          n = N(K::Lit, n.Type, c == 's' ? "'a'" : c == 'd' ? "0.5" : "1");
        }
        return true;
      }
      if (v == 0 && n.Is(K::Lit) && n.Type == 'i' && n.Text != "0" && n.Text != "NULL") {
        n.Text = "0";
        return true;
      }
      if (v == 1 && (n.Is(K::Not) || n.Is(K::InList) || n.Is(K::InSub) || n.Is(K::Exists) || n.Is(K::Like) ||
                     n.Is(K::Between) || n.Is(K::IsNull) || n.Is(K::Agg)) &&
          n.Flag) {
        n.Flag = false;
        return true;
      }
      // Fewer arms, arguments and list values.
      const int extra = v - 2;
      if (extra >= 0) {
        if ((n.Is(K::InList) || (n.Is(K::Func) && n.Text == "COALESCE")) && n.Kids.size() > 2 &&
            extra + 1 < static_cast<int>(n.Kids.size())) {
          n.Kids.erase(n.Kids.begin() + extra + 1);
          return true;
        }
        if (n.Is(K::Case)) {
          // Kids: operand (or None), WHEN/THEN pairs, ELSE when the count is even.
          const bool hasElse = n.Kids.size() % 2 == 0;
          const int pairs = static_cast<int>((n.Kids.size() - 1 - (hasElse ? 1 : 0)) / 2);
          int e = extra;
          if (hasElse && e-- == 0) {
            n.Kids.pop_back();
            return true;
          }
          if (pairs > 1 && e < pairs) {
            const auto at = n.Kids.begin() + 1 + 2 * e;
            n.Kids.erase(at, at + 2);
            return true;
          }
        }
      }
      return false;
    }
    return false;
  }

  // Whether the query still shows the finding (same outcome; for a
  // failure of the engine the same message).
  bool StillFails(const N& q, const TFinding& f, TOutcome kind) {
    if (!Valid(q)) return false;
    if (std::getenv("SQLDIFF_TRACE")) std::fprintf(stderr, "shrink: %s\n", Printer(Dialect::Engine).Query(q).c_str());
    TAnswer e, p;
    const TOutcome o = Compare(q, e, p);
    if (o != kind) return false;
    if (kind == TOutcome::EngineFails && e.Error != f.Engine.Error) return false;
    return true;
  }

  // The size a shrinking step must make smaller: nodes, then text.
  static std::pair<size_t, size_t> Size(const N& q) {
    return {CountNodes(q), Printer(Dialect::Engine).Query(q).size()};
  }

  TFinding Shrink(TFinding f, TOutcome kind) {
    auto steps = [&](N& q) {
      bool changed = true;
      while (changed) {
        changed = false;
        for (size_t at = 0; at < CountNodes(q); ++at) {
          for (int v = 0; v < 24; ++v) {
            N cand = q;
            N* node = NodeAt(cand, at);
            if (!node) break;
            if (!Simplify(*node, v)) continue;
            if (Size(cand) < Size(q) && StillFails(cand, f, kind)) {
              q = std::move(cand);
              changed = true;
              break;
            }
          }
        }
      }
    };
    steps(f.Query);
    // Rows and indexes.
    for (size_t t = 0; t < f.Schema.Tables.size(); ++t) {
      for (size_t r = f.Schema.Tables[t].Rows.size(); r-- > 0;) {
        TSchema s = f.Schema;
        s.Tables[t].Rows.erase(s.Tables[t].Rows.begin() + static_cast<long>(r));
        Load(s);
        if (StillFails(f.Query, f, kind)) f.Schema = s;
      }
      for (size_t i = f.Schema.Tables[t].Indexes.size(); i-- > 0;) {
        TSchema s = f.Schema;
        s.Tables[t].Indexes.erase(s.Tables[t].Indexes.begin() + static_cast<long>(i));
        Load(s);
        if (StillFails(f.Query, f, kind)) f.Schema = s;
      }
    }
    Load(f.Schema);
    steps(f.Query);
    // Tables the query no longer names.
    const std::string text = Printer(Dialect::Peer).Query(f.Query);
    TSchema used;
    for (const TTable& t : f.Schema.Tables)
      if (text.find(t.Name + " ") != std::string::npos) used.Tables.push_back(t);
    Load(used);
    if (StillFails(f.Query, f, kind)) f.Schema = used;
    Load(f.Schema);
    Compare(f.Query, f.Engine, f.Peer);
    return f;
  }

  static std::string Report(const TFinding& f) {
    std::ostringstream o;
    for (const std::string& s : f.Schema.Statements()) o << s << ";\n";
    o << "engine: " << Printer(Dialect::Engine).Query(f.Query) << ";\n";
    o << "sqlite: " << Printer(Dialect::Peer).Query(f.Query) << ";\n";
    auto rows = [&](const TAnswer& a) {
      if (!a.Ok) return "error: " + a.Error;
      std::string s;
      for (const std::string& r : a.Rows) s += (s.empty() ? "" : " | ") + r;
      return "[" + s + "]";
    };
    o << "engine answer: " << rows(f.Engine) << "\n";
    o << "sqlite answer: " << rows(f.Peer) << "\n";
    return o.str();
  }

  void SetUp() override {
    vxtest::SqlEngineFixture::SetUp();
    peer_ = std::make_unique<PeerDb>();
    peer_->Run("PRAGMA case_sensitive_like = ON");
  }
  void TearDown() override {
    peer_.reset();
    vxtest::SqlEngineFixture::TearDown();
  }

  std::unique_ptr<PeerDb> peer_;
  std::vector<std::string> loaded_;
};

const char* Env(const char* name) { return std::getenv(name); }

TEST_F(SqlDiff, RandomQueriesAnswerAsSQLite) {
  const double seconds = Env("SQLDIFF_SECONDS") ? std::atof(Env("SQLDIFF_SECONDS")) : 3.0;
  const uint64_t seed = Env("SQLDIFF_SEED") ? std::strtoull(Env("SQLDIFF_SEED"), nullptr, 10) : 1;
  const bool keepGoing = Env("SQLDIFF_KEEP_GOING") && std::string(Env("SQLDIFF_KEEP_GOING")) == "1";
  const bool trace = Env("SQLDIFF_TRACE") != nullptr;
  Generator gen(seed);
  const auto start = std::chrono::steady_clock::now();
  auto elapsed = [&] { return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count(); };
  uint64_t generated = 0, compared = 0, peerRefused = 0, findings = 0;
  std::set<std::string> seen;
  while (elapsed() < seconds) {
    TSchema schema = gen.MakeSchema();
    if (trace)
      for (const std::string& st : schema.Statements()) std::fprintf(stderr, "%s;\n", st.c_str());
    Load(schema);
    for (int i = 0; i < 40 && elapsed() < seconds; ++i) {
      N q = gen.MakeQuery();
      ++generated;
      if (trace) std::fprintf(stderr, "%llu: %s\n", static_cast<unsigned long long>(generated), Printer(Dialect::Engine).Query(q).c_str());
      TAnswer e, p;
      const TOutcome o = Compare(q, e, p);
      if (o == TOutcome::PeerFails) {
        ++peerRefused;
        continue;
      }
      ++compared;
      if (o == TOutcome::Same) continue;
      TFinding f{schema, q, e, p};
      const TFinding small = Shrink(f, o);
      const std::string text = Report(small);
      Load(schema);
      if (!seen.insert(Printer(Dialect::Engine).Query(small.Query)).second) continue;
      ++findings;
      ADD_FAILURE() << "finding " << findings << " (seed " << seed << ", query " << generated << ")\n"
                    << "original: " << Printer(Dialect::Engine).Query(q) << "\n"
                    << text;
      if (!keepGoing) break;
    }
    if (findings && !keepGoing) break;
  }
  std::printf("sqldiff: seed %llu, %.1f s, %llu queries generated, %llu compared (%.0f/s), %llu refused by SQLite, %llu findings\n",
              static_cast<unsigned long long>(seed), elapsed(), static_cast<unsigned long long>(generated),
              static_cast<unsigned long long>(compared), static_cast<double>(compared) / std::max(elapsed(), 1e-9),
              static_cast<unsigned long long>(peerRefused), static_cast<unsigned long long>(findings));
}

// Grouping, DISTINCT and the extremes of one column over tables that hold
// NULLs and duplicates, with and without indices (ascending, descending,
// two-column) on the grouped, distinct and aggregated columns, so that the
// engine walks index keys, reads one row for MIN or MAX, or takes the
// sorted paths, and answers what SQLite answers over the same rows in each
// case (a derived table's rows, without index, get one for DISTINCT and
// counting groups); WHERE filters, HAVING, derived tables, IN (grouped ones, whose
// groups share values, too) and EXISTS sub-queries and a correlated
// extreme read again per outer row among them.
TEST_F(SqlDiff, GroupsDistinctRowsAndExtremesAnswerAsSQLiteOverEveryIndex) {
  const char* const indexSets[][3] = {
      {nullptr, nullptr, nullptr},
      {"K", "S", "D"},
      {"K DESC", "S DESC", "D DESC"},
      {"K, S", "V, K", "D"},
      {"K DESC, S DESC", "S", "V DESC"},
  };
  const char* const texts[] = {"'a'", "'b'", "'ab'", "'B'", "''", "NULL"};
  const char* const doubles[] = {"0.5", "1.25", "-2", "0", "NULL"};
  const char* const queries[] = {
      "SELECT DISTINCT K FROM T",
      "SELECT DISTINCT K FROM T WHERE V > @",
      "SELECT DISTINCT K, S FROM T",
      "SELECT DISTINCT S FROM T",
      "SELECT DISTINCT D FROM T",
      "SELECT DISTINCT K FROM T ORDER BY K",
      "SELECT K, COUNT(*) FROM T GROUP BY K",
      "SELECT K, COUNT(K), COUNT(*) FROM T GROUP BY K",
      "SELECT K, S, COUNT(*) FROM T GROUP BY K, S",
      "SELECT S, COUNT(*) FROM T GROUP BY S HAVING COUNT(*) > #",
      "SELECT K, COUNT(DISTINCT S) FROM T GROUP BY K",
      "SELECT S, SUM(V), MIN(D), MAX(K) FROM T GROUP BY S",
      "SELECT K, MAX(V) FROM T WHERE ID > @ GROUP BY K",
      "SELECT D, COUNT(*) FROM T GROUP BY D",
      "SELECT MIN(K) FROM T",
      "SELECT MAX(K) FROM T",
      "SELECT MIN(D) FROM T",
      "SELECT MAX(D) FROM T",
      "SELECT MIN(V) FROM T",
      "SELECT MAX(V) FROM T WHERE K = #",
      "SELECT MIN(K) FROM T WHERE K > #",
      "SELECT MAX(K) FROM T WHERE K < #",
      "SELECT MAX(K) FROM T WHERE V < @",
      "SELECT MIN(D) FROM T WHERE K IS NULL",
      "SELECT MAX(K) + 1 FROM T",
      "SELECT COUNT(*) FROM T",
      "SELECT COUNT(K) FROM T",
      "SELECT DISTINCT K FROM (SELECT K FROM T WHERE V > @) X",
      "SELECT DISTINCT K, S FROM (SELECT K, S FROM T WHERE V > @) X",
      "SELECT DISTINCT D FROM (SELECT D, K FROM T WHERE ID > @) X",
      "SELECT DISTINCT K FROM (SELECT K FROM T WHERE V > @) X ORDER BY K DESC NULLS LAST",
      "SELECT DISTINCT K FROM T ORDER BY K DESC NULLS LAST",
      "SELECT K, COUNT(*) FROM (SELECT K FROM T) X GROUP BY K",
      "SELECT ID FROM T WHERE K IN (SELECT K FROM T WHERE V > @)",
      "SELECT ID FROM T WHERE V IN (SELECT K FROM T)",
      "SELECT ID FROM T WHERE K IN (SELECT COUNT(*) FROM T T2 GROUP BY T2.S, T2.D)",
      "SELECT ID FROM T WHERE K IN (SELECT MAX(T2.K) - # FROM T T2 GROUP BY T2.V)",
      "SELECT ID FROM T WHERE K IN (SELECT COUNT(*) FROM T T2 WHERE T2.K = T.V)",
      "SELECT ID FROM T WHERE EXISTS (SELECT DISTINCT K FROM T T2 WHERE T2.K = T.V)",
      "SELECT ID, (SELECT MAX(K) FROM T T2 WHERE T2.ID <= T.ID) FROM T",
      "SELECT ID, (SELECT MIN(K) FROM T T2 WHERE T2.V = T.V) FROM T",
  };
  for (const uint32_t seed : {3u, 5u, 8u, 13u}) {
    std::mt19937 g(seed);
    TSchema schema;
    TTable t;
    t.Name = "T";
    t.Columns = {{"ID", 'i'}, {"K", 'i'}, {"V", 'i'}, {"S", 's'}, {"D", 'd'}};
    const int rows = seed == 8 ? 0 : static_cast<int>(g() % 300) + 1;
    for (int i = 1; i <= rows; ++i) {
      const uint32_t k = g() % 11, v = g() % 41;
      t.Rows.push_back({std::to_string(i), k == 10 ? "NULL" : std::to_string(k), v == 40 ? "NULL" : std::to_string(v),
                        texts[g() % 6], doubles[g() % 5]});
    }
    schema.Tables.push_back(t);
    for (const auto& set : indexSets) {
      SCOPED_TRACE("seed " + std::to_string(seed) + ", indices " + (set[0] ? set[0] : "none"));
      Load(schema);
      for (int i = 0; i < 3 && set[i]; ++i) {
        const std::string index = "CREATE INDEX TX" + std::to_string(i) + " ON T (" + set[i] + ")";
        ASSERT_TRUE(EngineRun(index).Ok) << index;
        ASSERT_TRUE(peer_->Run(index).Ok) << index;
      }
      for (const char* text : queries) {
        std::string query = text;
        for (size_t at; (at = query.find('@')) != std::string::npos;) query.replace(at, 1, std::to_string(g() % 41));
        for (size_t at; (at = query.find('#')) != std::string::npos;) query.replace(at, 1, std::to_string(g() % 11));
        SCOPED_TRACE(query);
        TAnswer e = EngineRun(query), p = peer_->Run(query);
        ASSERT_TRUE(p.Ok) << p.Error;
        ASSERT_TRUE(e.Ok) << e.Error;
        if (query.find("ORDER BY") == std::string::npos) {
          std::sort(e.Rows.begin(), e.Rows.end());
          std::sort(p.Rows.begin(), p.Rows.end());
        }
        EXPECT_EQ(e.Rows, p.Rows);
      }
    }
  }
}

// An aggregate in a sub-query of the select list or HAVING whose argument
// reads only the enclosing query's columns belongs to the enclosing query:
// it is fed with that query's rows (per group under GROUP BY), and the
// sub-query reads its value; an aggregate over the sub-query's own columns
// (or over both) stays the sub-query's. A grouping column that a correlated
// sub-query of the select list or HAVING reads is the group's value. Every
// answer is SQLite's, with and without an index on the grouping column.
TEST_F(SqlDiff, AggregatesOfTheEnclosingQueryInSubQueriesAnswerAsSQLite) {
  const char* const queries[] = {
      "SELECT (SELECT COUNT(*) FROM U WHERE U.ID < MAX(T.V)) FROM T",
      "SELECT (SELECT MAX(T.V) FROM U WHERE U.ID = 1) FROM T",
      "SELECT COUNT(*), (SELECT SUM(U.ID) FROM U WHERE U.ID <= MIN(T.V)) FROM T WHERE T.ID > 2",
      "SELECT K, (SELECT COUNT(*) FROM U WHERE U.ID < MAX(T.V)) FROM T GROUP BY K",
      "SELECT K, (SELECT MAX(T.V) FROM U WHERE U.ID = 1) FROM T GROUP BY K",
      "SELECT K, COUNT(*) FROM T GROUP BY K HAVING (SELECT COUNT(*) FROM U WHERE U.ID < SUM(T.V)) > 4",
      "SELECT K, (SELECT COUNT(*) FROM U WHERE U.ID < SUM(T.V)) FROM T GROUP BY K HAVING COUNT(*) > 1",
      "SELECT ID, (SELECT MAX(U.ID) FROM U WHERE U.ID < T.V) FROM T",
      "SELECT ID, (SELECT MAX(U.ID + T.V) FROM U) FROM T",
      "SELECT K, (SELECT MAX(U.ID) FROM U WHERE U.ID < T.K) FROM T GROUP BY K",
      "SELECT K, (SELECT MAX(U.ID + T.K) FROM U) FROM T GROUP BY K",
      "SELECT K, COUNT(*) FROM T GROUP BY K HAVING (SELECT COUNT(*) FROM U WHERE U.ID <= T.K) > 1",
      "SELECT K, (SELECT COUNT(*) FROM U WHERE U.ID < T.K + MIN(T.V)) FROM T GROUP BY K",
  };
  for (const bool indexed : {false, true}) {
    SCOPED_TRACE(indexed ? "index on K" : "no index");
    TSchema schema;
    TTable t, u;
    t.Name = "T";
    t.Columns = {{"ID", 'i'}, {"K", 'i'}, {"V", 'i'}};
    t.Rows = {{"1", "1", "5"}, {"2", "1", "7"}, {"3", "2", "1"}, {"4", "NULL", "3"},
              {"5", "2", "NULL"}, {"6", "3", "9"}, {"7", "NULL", "NULL"}};
    if (indexed) t.Indexes = {{"K"}};
    u.Name = "U";
    u.Columns = {{"ID", 'i'}};
    for (int i = 1; i <= 8; ++i) u.Rows.push_back({std::to_string(i)});
    schema.Tables = {t, u};
    Load(schema);
    for (const char* query : queries) {
      SCOPED_TRACE(query);
      TAnswer e = EngineRun(query), p = peer_->Run(query);
      ASSERT_TRUE(p.Ok) << p.Error;
      ASSERT_TRUE(e.Ok) << e.Error;
      std::sort(e.Rows.begin(), e.Rows.end());
      std::sort(p.Rows.begin(), p.Rows.end());
      EXPECT_EQ(e.Rows, p.Rows);
    }
  }
}

// A script run in both (the statements separated by ';'), with the answers
// of its last statement printed: the way to look at one case by hand.
TEST_F(SqlDiff, RunsAScriptGivenByHand) {
  if (!Env("SQLDIFF_SQL")) GTEST_SKIP() << "SQLDIFF_SQL not set";
  std::string script = Env("SQLDIFF_SQL");
  std::vector<std::string> stmts;
  std::stringstream in(script);
  for (std::string s; std::getline(in, s, ';');)
    if (s.find_first_not_of(" \n\t") != std::string::npos) stmts.push_back(s);
  for (const std::string& s : stmts) {
    TAnswer e = EngineRun(s), p = peer_->Run(s);
    std::printf("%s\n  engine: %s", s.c_str(), e.Ok ? "" : ("error " + e.Error).c_str());
    for (const std::string& r : e.Rows) std::printf("[%s] ", r.c_str());
    std::printf("\n  sqlite: %s", p.Ok ? "" : ("error " + p.Error).c_str());
    for (const std::string& r : p.Rows) std::printf("[%s] ", r.c_str());
    std::printf("\n");
  }
}

}  // namespace
