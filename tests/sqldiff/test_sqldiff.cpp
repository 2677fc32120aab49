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
#include <cstring>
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
  // `params`: the values of the statement's "?" parameters, in order.
  TAnswer EngineRun(const std::string& sql, const std::vector<TvxSqlParam>& params = {}) {
    TAnswer a;
    TvxAbstractStatement* st = nullptr;
    EXPECT_EQ(database_->StatementAlloc(st, 0), 0);
    TvxMemoryStream prep, reply;
    TvxAbstractCursor* cursor = nullptr;
    EvxBaseException::StorePendingError(0, "");
    int32_t r = st->Prepare(TvxPrepareMode::Sql, vxStringToWideString(sql), &prep);
    if (r == 0 && !params.empty()) r = st->SetParams(params.data(), static_cast<int32_t>(params.size()));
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
    if (n.Is(K::Compound) && n.Text == "EXCEPT" && !Distinctive(n.Kids[0])) return false;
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

// Whether two operands may be compared, and what the comparison answers,
// never depends on the side each stands on. Every kind of operand (a
// literal, a column, CASE, COALESCE, NULLIF, CAST, a scalar function,
// CHAR_LENGTH, a scalar sub-query, a parameter, an aggregate under HAVING)
// of each class (integer, double, text) is put in every place of a
// comparison - either side of each relation, the operand and a value of IN,
// the operand and either bound of BETWEEN, the operand and the sub-query's
// column of ANY, SOME and ALL - against a literal and a column (under
// HAVING an aggregate) of each class. A pair of numbers, or of texts, is
// accepted everywhere and answers as its mirrored form does (the relation
// read from the other side, IN as equalities joined by OR, BETWEEN as two
// comparisons, a quantified comparison as EXISTS) and as SQLite does; a
// number and a text are refused everywhere. With and without indexes on
// the compared columns.
TEST_F(SqlDiff, OperandKindsCompareAlikeInEveryPosition) {
  enum : int { kInt = 0, kDouble = 1, kText = 2 };
  struct TKind {
    const char* Name;
    const char* Text[3];  // per class ('@' the table's alias, '?' a parameter; nil: none)
    const char* Peer[3];  // SQLite's text where it differs
    bool Grouped;         // an aggregate
  };
  const TKind kinds[] = {
      {"literal", {"2", "1.5", "'b'"}, {}, false},
      {"column", {"@.I", "@.D", "@.S"}, {}, false},
      {"CASE",
       {"CASE WHEN @.ID > 4 THEN @.I ELSE 2 END", "CASE WHEN @.ID > 4 THEN @.I ELSE 1.5 END",
        "CASE WHEN @.ID > 4 THEN @.S ELSE 'b' END"},
       {},
       false},
      {"COALESCE", {"COALESCE(@.N, 2)", "COALESCE(@.N, 1.5)", "COALESCE(@.S, 'b')"}, {}, false},
      {"NULLIF", {"NULLIF(@.I, 3)", "NULLIF(@.D, 2.5)", "NULLIF(@.S, 'a')"}, {}, false},
      {"CAST", {"CAST(@.D * 2 AS INTEGER)", "CAST(@.I AS DOUBLE PRECISION)", "CAST(@.I AS VARCHAR(8))"}, {}, false},
      {"function", {"ABS(@.I - 3)", "ABS(@.D - 2)", "LOWER(@.S)"}, {}, false},
      {"CHAR_LENGTH", {"CHAR_LENGTH(@.S)", nullptr, nullptr}, {"LENGTH(@.S)", nullptr, nullptr}, false},
      {"sub-query",
       {"(SELECT MAX(U.I) FROM T U WHERE U.ID < @.ID)", "(SELECT MIN(U.D) FROM T U WHERE U.ID > @.ID)",
        "(SELECT MAX(U.S) FROM T U WHERE U.ID < @.ID)"},
       {},
       false},
      {"parameter", {"?", "?", "?"}, {"2", "1.5", "'b'"}, false},
      {"aggregate", {"SUM(@.I)", "SUM(@.D)", "MAX(@.S)"}, {}, true},
  };
  // The other operand: a literal, or a column (an aggregate where the
  // query is grouped); two constants of its class complete IN and BETWEEN.
  const char* const literals[] = {"3", "2.5", "'ab'"};
  const char* const columns[] = {"@.N", "@.E", "@.R"};
  const char* const aggregates[] = {"COUNT(@.N)", "MAX(@.E)", "MIN(@.R)"};
  const char* const low[] = {"1", "0.5", "'a'"};
  const char* const high[] = {"4", "3.5", "'c'"};
  const char* const classNames[] = {"integer", "double", "text"};
  auto param = [](int c) {
    TvxSqlParam p;
    p.ParamType = 1;
    if (c == kInt) {
      const int32_t v = 2;
      p.DataType = vxtInt32;
      p.Value.resize(4);
      std::memcpy(p.Value.data(), &v, 4);
    } else if (c == kDouble) {
      const double v = 1.5;
      p.DataType = vxtDouble;
      p.Value.resize(8);
      std::memcpy(p.Value.data(), &v, 8);
    } else {
      p.DataType = vxtNullString;
      p.Value = {'b', 0};
    }
    return p;
  };
  auto at = [](std::string text, const std::string& alias) {
    for (size_t i; (i = text.find('@')) != std::string::npos;) text.replace(i, 1, alias);
    return text;
  };

  // A text in both dialects (no SQLite form: Peer empty).
  struct TSql {
    std::string Engine, Peer;
  };
  auto same = [](const std::string& t) { return TSql{t, t}; };
  auto cat = [](std::initializer_list<TSql> parts) {
    TSql r;
    bool peer = true;
    for (const TSql& p : parts) {
      r.Engine += p.Engine;
      r.Peer += p.Peer;
      peer = peer && (p.Engine.empty() || !p.Peer.empty());
    }
    if (!peer) r.Peer.clear();
    return r;
  };
  // One check: the query E with its subject in the place looked at, its
  // mirrored form M, and whether SQLite can answer M.
  struct TCheck {
    std::string Place;
    TSql E, M;
  };

  TSchema schema;
  TTable t;
  t.Name = "T";
  t.Columns = {{"ID", 'i'}, {"G", 'i'}, {"I", 'i'}, {"N", 'i'}, {"D", 'd'}, {"E", 'd'}, {"S", 's'}, {"R", 's'}};
  t.Rows = {{"1", "1", "0", "NULL", "0.5", "2.5", "'a'", "'ab'"},   {"2", "1", "1", "2", "1.5", "NULL", "'b'", "'b'"},
            {"3", "1", "2", "3", "2", "1.5", "'ab'", "NULL"},     {"4", "2", "3", "NULL", "2.5", "3", "NULL", "'a'"},
            {"5", "2", "4", "1", "NULL", "0.5", "'c'", "'c'"},    {"6", "2", "2", "4", "3.5", "2", "'b'", "'ab'"},
            {"7", "3", "NULL", "3", "1.5", "1.5", "'ab'", "'b'"}, {"8", "3", "5", "2", "3", "2.5", "'a'", "'c'"}};
  schema.Tables.push_back(t);
  const char* const relations[] = {"=", "<>", "<", "<=", ">", ">="};
  const char* const swapped[] = {"=", "<>", ">", ">=", "<", "<="};
  struct TQuantifier {
    const char* Relation;
    const char* Word;
  };
  const TQuantifier quantifiers[] = {{"<", "ANY"}, {">=", "ALL"}, {"=", "SOME"}, {"<>", "ALL"}};
  size_t checked = 0, refused = 0;
  for (const bool indexed : {false, true}) {
    SCOPED_TRACE(indexed ? "indexes on every column compared" : "no index");
    if (indexed) schema.Tables[0].Indexes = {{"I"}, {"N"}, {"D"}, {"E"}, {"S"}, {"R"}};
    Load(schema);
    for (const TKind& kind : kinds) {
      for (int xc = 0; xc < 3; ++xc) {
        if (!kind.Text[xc]) continue;
        const std::string xText = kind.Text[xc], xPeer = kind.Peer[xc] ? kind.Peer[xc] : kind.Text[xc];
        auto X = [&](const std::string& alias) { return TSql{at(xText, alias), at(xPeer, alias)}; };
        for (int pc = 0; pc < 3; ++pc) {
          for (const bool literal : {true, false}) {
            // The partner at the subject's level, and at row level for a
            // sub-query's column.
            auto P = [&](const std::string& alias, bool grouped) {
              return same(literal ? literals[pc] : at(grouped ? aggregates[pc] : columns[pc], alias));
            };
            const TSql lo = same(low[pc]), hi = same(high[pc]);
            const bool grouped = kind.Grouped;
            const TSql outer = same(grouped ? "SELECT T.G FROM T GROUP BY T.G HAVING " : "SELECT T.ID FROM T WHERE ");
            const TSql rowOuter = same("SELECT T.ID FROM T WHERE ");
            const TSql x = X("T"), p = P("T", grouped), x2 = X("T2"), p2 = P("T2", false), pRow = P("T", false);
            std::vector<TCheck> checks;
            for (size_t r = 0; r < std::size(relations); ++r) {
              const TSql op = same(std::string(" ") + relations[r] + " "), back = same(std::string(" ") + swapped[r] + " ");
              checks.push_back({std::string("left of ") + relations[r], cat({outer, x, op, p}), cat({outer, p, back, x})});
            }
            checks.push_back({"IN operand", cat({outer, x, same(" IN ("), p, same(", "), lo, same(")")}),
                              cat({outer, same("("), x, same(" = "), p, same(" OR "), x, same(" = "), lo, same(")")})});
            checks.push_back({"IN value", cat({outer, p, same(" IN ("), lo, same(", "), x, same(")")}),
                              cat({outer, same("("), p, same(" = "), lo, same(" OR "), p, same(" = "), x, same(")")})});
            checks.push_back({"BETWEEN operand", cat({outer, x, same(" BETWEEN "), p, same(" AND "), hi}),
                              cat({outer, x, same(" >= "), p, same(" AND "), x, same(" <= "), hi})});
            checks.push_back({"BETWEEN lower bound", cat({outer, p, same(" BETWEEN "), x, same(" AND "), hi}),
                              cat({outer, p, same(" >= "), x, same(" AND "), p, same(" <= "), hi})});
            checks.push_back({"BETWEEN upper bound", cat({outer, p, same(" BETWEEN "), lo, same(" AND "), x}),
                              cat({outer, p, same(" >= "), lo, same(" AND "), p, same(" <= "), x})});
            for (const TQuantifier& q : quantifiers) {
              const bool all = std::string(q.Word) == "ALL";
              const TSql op = same(std::string(" ") + q.Relation + " ");
              const TSql quantified = same(std::string(" ") + q.Relation + " " + q.Word + " (SELECT ");
              // The subject against the sub-query's column. An aggregate of
              // the outer query in the sub-query's WHERE is beyond SQLite.
              TSql e = all ? cat({outer, x, quantified, p2, same(" FROM T T2 WHERE "), p2, same(" IS NOT NULL)")})
                           : cat({outer, x, quantified, p2, same(" FROM T T2)")});
              TSql m = all ? cat({outer, x, same(" IS NOT NULL AND NOT EXISTS (SELECT 1 FROM T T2 WHERE "), p2,
                                  same(" IS NOT NULL AND NOT ("), x, op, p2, same("))")})
                           : cat({outer, same("EXISTS (SELECT 1 FROM T T2 WHERE "), x, op, p2, same(")")});
              if (grouped) m.Peer.clear();
              checks.push_back({std::string("operand of ") + q.Relation + " " + q.Word, e, m});
              // The subject as the sub-query's column.
              const TSql from = same(grouped ? " FROM T T2 GROUP BY T2.G" : " FROM T T2");
              const TSql filter = same(grouped ? " HAVING " : " WHERE ");
              e = all ? cat({rowOuter, pRow, quantified, x2, from, filter, x2, same(" IS NOT NULL)")})
                      : cat({rowOuter, pRow, quantified, x2, from, same(")")});
              m = all ? cat({rowOuter, pRow, same(" IS NOT NULL AND NOT EXISTS (SELECT 1"), from, filter, x2,
                             same(" IS NOT NULL AND NOT ("), pRow, op, x2, same("))")})
                      : cat({rowOuter, same("EXISTS (SELECT 1"), from, filter, pRow, op, x2, same(")")});
              checks.push_back({std::string("column of ") + q.Relation + " " + q.Word, e, m});
            }
            const bool comparable = (xc == kText) == (pc == kText);
            for (const TCheck& c : checks) {
              SCOPED_TRACE(std::string(kind.Name) + " (" + classNames[xc] + ") as " + c.Place + " against a " +
                           classNames[pc] + (literal ? " literal" : grouped ? " aggregate" : " column") + ": " +
                           c.E.Engine);
              auto params = [&](const std::string& text) {
                return std::vector<TvxSqlParam>(static_cast<size_t>(std::count(text.begin(), text.end(), '?')),
                                                param(xc));
              };
              TAnswer e = EngineRun(c.E.Engine, params(c.E.Engine));
              TAnswer m = EngineRun(c.M.Engine, params(c.M.Engine));
              if (!comparable) {
                ++refused;
                EXPECT_FALSE(e.Ok);
                EXPECT_NE(e.Error.find("Type mismatch"), std::string::npos) << e.Error;
                EXPECT_FALSE(m.Ok) << c.M.Engine;
                EXPECT_NE(m.Error.find("Type mismatch"), std::string::npos) << c.M.Engine << ": " << m.Error;
                continue;
              }
              ++checked;
              EXPECT_TRUE(e.Ok) << e.Error;
              EXPECT_TRUE(m.Ok) << c.M.Engine << ": " << m.Error;
              if (!e.Ok || !m.Ok) continue;
              std::sort(e.Rows.begin(), e.Rows.end());
              std::sort(m.Rows.begin(), m.Rows.end());
              EXPECT_EQ(e.Rows, m.Rows) << "mirrored: " << c.M.Engine;
              if (c.M.Peer.empty()) continue;
              TAnswer s = peer_->Run(c.M.Peer);
              EXPECT_TRUE(s.Ok) << c.M.Peer << ": " << s.Error;
              std::sort(s.Rows.begin(), s.Rows.end());
              EXPECT_EQ(e.Rows, s.Rows) << "SQLite: " << c.M.Peer;
            }
          }
        }
      }
    }
  }
  std::printf("operand kinds: %zu checks answered alike, %zu pairs refused in both forms\n", checked, refused);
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
