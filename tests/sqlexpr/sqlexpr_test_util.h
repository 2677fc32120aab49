// Helpers of the expression layer's tests: a statement that resolves
// columns from open table proxies, and builders of expression trees (the
// parser that makes them from text belongs to a higher layer).
#pragma once
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <memory>
#include <string>

#include "vxllExceptions.h"
#include "vxllStreams.h"
#include "vxllWideStrings.h"
#include "vxsqlBase.h"
#include "vxsqlBaseFieldRef.h"
#include "vxsqlBaseScript.h"
#include "vxsqlBaseStream.h"
#include "vxsqlCondExp.h"
#include "vxsqlExprStartup.h"
#include "vxsqlLiterals.h"
#include "vxsqlProxiesTable.h"

namespace exprtest {

// The raw message of the engine exception `f` raised ("(nothing raised)" else).
inline std::string Raised(const std::function<void()>& f) {
  try {
    f();
  } catch (const EvxBaseException& e) {
    return e.GetRawMessage();
  }
  return "(nothing raised)";
}

inline std::string Narrow(const std::u16string& s) { return vxWideStringToString(s); }
inline std::string Sql(const TvxSqlNode& n) { return Narrow(n.SQLText()); }

// A statement whose columns are the fields of the table proxies in `Tables`
// (unqualified names searched in every table; qualified ones in that table).
class TExprStatement : public TvxSqlRootNode {
  VX_SQL_LOCK_NODE(TExprStatement, TvxSqlRootNode)
 public:
  TExprStatement(TvxSqlNode* parent, IvxSqlLockContainer* container) : TvxSqlRootNode(parent, container) {}
  std::map<std::string, TvxSqlTableProxy*> Tables;

  TvxSqlFieldProxy* ResolveField(TvxSqlContext* c, bool agg, const std::string& table, const std::string& column,
                                 TvxSqlPosition pos, TvxSqlNode* req, uint8_t outer, bool& resolvedOuter,
                                 bool raise) override {
    for (auto& [name, proxy] : Tables) {
      if (!table.empty() && table != name) continue;
      if (TvxSqlFieldProxy* f = proxy->FieldByName(column)) return f;
    }
    return TvxSqlRootNode::ResolveField(c, agg, table, column, pos, req, outer, resolvedOuter, raise);
  }
  void Assign(const TvxSqlNode& source) override { snCheckAssign(source); }
  bool IsEqual(const TvxSqlNode* other) const override { return other == this; }
  void GetSQL(std::u16string& text) const override { text = u"STMT"; }
  void EnumNodes(const TvxSqlEnumNodesCallback& cb, void* u, void* d, bool) override { cb(u, this, d); }
  void Bind(int32_t, TvxSqlContext*) override {}
  int32_t Execute(TvxSqlContext*, uint8_t&, TvxAbstractCursor*&, int32_t&, int32_t&) override { return 0; }
  bool ReferencesTable(const std::string&) override { return false; }
  bool ReferencesColumn(const std::string&, const std::string&) override { return false; }
  bool Simplify() override { return false; }
  void Reset() override {}
};

// ---- builders -------------------------------------------------------------------------------

template <class L>
std::unique_ptr<TvxSqlFac> LitFac(std::unique_ptr<L> literal, bool negated = false, uint8_t op = 0) {
  auto f = std::make_unique<TvxSqlFacLit>(nullptr);
  f->SetOperand(std::move(literal));
  f->Negated = negated ? 1 : 0;
  f->Operator = op;
  return f;
}

inline std::unique_ptr<TvxSqlFac> Int(int64_t v, bool negated = false, uint8_t op = 0) {
  auto l = std::make_unique<TvxSqlIntegerLiteral>(nullptr);
  l->Value = v;
  return LitFac(std::move(l), negated, op);
}

inline std::unique_ptr<TvxSqlFac> Float(const std::string& text, uint8_t op = 0) {
  auto l = std::make_unique<TvxSqlFloatLiteral>(nullptr);
  l->SetText(text);
  return LitFac(std::move(l), false, op);
}

inline std::unique_ptr<TvxSqlFac> Str(const std::u16string& text, bool national = false) {
  auto l = std::make_unique<TvxSqlStringLiteral>(nullptr);
  l->SetText(text);
  l->National = national ? 1 : 0;
  return LitFac(std::move(l));
}

inline std::unique_ptr<TvxSqlFac> Null() { return LitFac(std::make_unique<TvxSqlNullLiteral>(nullptr)); }

inline std::unique_ptr<TvxSqlFac> Date(const std::string& text) {
  auto l = std::make_unique<TvxSqlDateLiteral>(nullptr);
  l->SetText(text);
  return LitFac(std::move(l));
}

inline std::unique_ptr<TvxSqlFac> Blob(const std::string& text) {
  auto l = std::make_unique<TvxSqlBlobLiteral>(nullptr);
  l->SetText(text);
  return LitFac(std::move(l));
}

inline std::unique_ptr<TvxSqlFac> Interval(const std::string& text, int32_t leading, int32_t trailing = 0,
                                           bool negative = false) {
  auto l = std::make_unique<TvxSqlIntervalLiteral>(nullptr);
  l->SetText(text);
  l->Leading = leading;
  l->Trailing = trailing;
  l->Negative = negative ? 1 : 0;
  return LitFac(std::move(l));
}

inline std::unique_ptr<TvxSqlFac> Col(const std::string& name, bool negated = false) {
  auto f = std::make_unique<TvxSqlFacColumn>(nullptr);
  auto r = std::make_unique<TvxSqlFieldRef>(nullptr);
  r->sfrSetFieldName(name);
  f->SetFieldRef(std::move(r));
  f->Negated = negated ? 1 : 0;
  return f;
}

inline std::unique_ptr<TvxSqlTerm> Term(std::vector<std::unique_ptr<TvxSqlFac>> factors, uint8_t op = 0) {
  auto t = std::make_unique<TvxSqlTerm>(nullptr);
  t->Operator = op;
  for (auto& f : factors) t->AddFactor(std::move(f));
  return t;
}

inline std::unique_ptr<TvxSqlTerm> Term(std::unique_ptr<TvxSqlFac> factor, uint8_t op = 0) {
  std::vector<std::unique_ptr<TvxSqlFac>> v;
  v.push_back(std::move(factor));
  return Term(std::move(v), op);
}

// An expression of terms under `parent`: built bottom-up without parents,
// then cloned under `parent` so that every node knows its parent and root
// (the parser builds top-down).
inline std::unique_ptr<TvxSqlSimpleExpression> Expr(TvxSqlNode* parent, std::vector<std::unique_ptr<TvxSqlTerm>> terms) {
  TvxSqlSimpleExpression e(nullptr);
  for (auto& t : terms) e.AddTerm(std::move(t));
  return std::unique_ptr<TvxSqlSimpleExpression>(static_cast<TvxSqlSimpleExpression*>(e.Clone(parent).release()));
}

inline std::unique_ptr<TvxSqlSimpleExpression> Expr(TvxSqlNode* parent, std::unique_ptr<TvxSqlTerm> term) {
  std::vector<std::unique_ptr<TvxSqlTerm>> v;
  v.push_back(std::move(term));
  return Expr(parent, std::move(v));
}

template <class... T>
std::vector<std::unique_ptr<TvxSqlTerm>> Terms(T... t) {
  std::vector<std::unique_ptr<TvxSqlTerm>> v;
  (v.push_back(std::move(t)), ...);
  return v;
}

template <class... T>
std::vector<std::unique_ptr<TvxSqlFac>> Facs(T... f) {
  std::vector<std::unique_ptr<TvxSqlFac>> v;
  (v.push_back(std::move(f)), ...);
  return v;
}

inline TvxVariant Eval(TvxSqlValueNode& e, TvxSqlContext* c = nullptr) {
  TvxVariant v;
  e.GetValue(c, v);
  return v;
}

// The node written to the node stream and read back under `parent`.
inline std::unique_ptr<TvxSqlNode> RoundTrip(const TvxSqlNode& node, TvxSqlNode* parent) {
  TvxMemoryStream s;
  TvxSqlPSMWriter w(&s);
  w.WriteNode(node);
  s.SetPosition(0);
  TvxSqlPSMReader r(&s);
  return r.ReadNode(parent);
}

}  // namespace exprtest
