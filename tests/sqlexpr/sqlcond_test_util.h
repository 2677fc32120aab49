// Builders of search conditions and predicates for the condition tests
// (the parser that makes them from text belongs to a higher layer).
#pragma once
#include "sqlexpr_test_util.h"
#include "vxsqlCondExpTypes.h"
#include "vxsqlCondition.h"
#include "vxsqlPredicates.h"

namespace condtest {

using namespace exprtest;

inline std::unique_ptr<TvxSqlSimpleExpression> Bare(std::unique_ptr<TvxSqlFac> f) {
  TvxSqlSimpleExpression e(nullptr);
  e.AddTerm(Term(std::move(f)));
  return std::unique_ptr<TvxSqlSimpleExpression>(static_cast<TvxSqlSimpleExpression*>(e.Clone(nullptr).release()));
}

// left <relation> right (relation 0: bare left).
inline std::unique_ptr<TvxSqlCP> Cmp(std::unique_ptr<TvxSqlFac> left, uint8_t relation,
                                     std::unique_ptr<TvxSqlFac> right) {
  auto p = std::make_unique<TvxSqlCPSimple>(nullptr);
  p->Left = Bare(std::move(left));
  p->Relation = relation;
  if (right) p->Right = Bare(std::move(right));
  return p;
}

inline std::unique_ptr<TvxSqlCP> Between(std::unique_ptr<TvxSqlFac> op, std::unique_ptr<TvxSqlFac> lo,
                                         std::unique_ptr<TvxSqlFac> hi, bool negated = false) {
  auto p = std::make_unique<TvxSqlCPBetween>(nullptr);
  p->Operand = Bare(std::move(op));
  p->Lower = Bare(std::move(lo));
  p->Upper = Bare(std::move(hi));
  p->Not = negated ? 1 : 0;
  return p;
}

inline std::unique_ptr<TvxSqlCP> Is(std::unique_ptr<TvxSqlFac> op, uint8_t target, bool negated = false) {
  auto p = std::make_unique<TvxSqlCPIs>(nullptr);
  p->Operand = Bare(std::move(op));
  p->Target = target;
  p->Not = negated ? 1 : 0;
  return p;
}

template <class... F>
std::unique_ptr<TvxSqlCP> In(std::unique_ptr<TvxSqlFac> op, bool negated, F... items) {
  auto p = std::make_unique<TvxSqlCPIn>(nullptr);
  p->Operand = Bare(std::move(op));
  auto in = std::make_unique<TvxSqlInSimple>(nullptr);
  in->Not = negated ? 1 : 0;
  in->List = std::make_unique<TvxSqlSimpleExpressionList>(nullptr);
  (in->List->Add(Bare(std::move(items)).release()), ...);
  p->InOperand = std::move(in);
  return p;
}

inline std::unique_ptr<TvxSqlCP> Like(std::unique_ptr<TvxSqlFac> op, std::unique_ptr<TvxSqlFac> pattern,
                                      bool negated = false, bool ignoreCase = false,
                                      std::unique_ptr<TvxSqlFac> escape = nullptr) {
  auto p = std::make_unique<TvxSqlCPLike>(nullptr);
  p->Operand = Bare(std::move(op));
  p->Pattern = Bare(std::move(pattern));
  if (escape) p->Escape = Bare(std::move(escape));
  p->Not = negated ? 1 : 0;
  p->IgnoreCase = ignoreCase ? 1 : 0;
  return p;
}

inline std::unique_ptr<TvxSqlCondFactor> Factor(std::unique_ptr<TvxSqlCP> p, bool negated = false) {
  auto f = std::make_unique<TvxSqlCondFactor>(nullptr);
  f->SetPredicate(std::move(p));
  f->Not = negated ? 1 : 0;
  return f;
}

using TAnd = std::vector<std::unique_ptr<TvxSqlCondFactor>>;
using TOr = std::vector<TAnd>;

template <class... F>
TAnd And(F... f) {
  TAnd v;
  (v.push_back(std::move(f)), ...);
  return v;
}

template <class... T>
TOr Or(T... t) {
  TOr v;
  (v.push_back(std::move(t)), ...);
  return v;
}

// OR of ANDs, cloned under `parent` so that every node knows its parent.
inline std::unique_ptr<TvxSqlCondExp> Cond(TvxSqlNode* parent, TOr terms) {
  TvxSqlCondExp c(nullptr);
  for (auto& factors : terms) {
    auto* t = c.AddTerm(std::make_unique<TvxSqlCondTerm>(nullptr));
    for (auto& f : factors) t->AddFactor(std::move(f));
  }
  return std::unique_ptr<TvxSqlCondExp>(static_cast<TvxSqlCondExp*>(c.Clone(parent).release()));
}

// A parenthesised condition as a bare-expression predicate.
inline std::unique_ptr<TvxSqlCP> Paren(TOr terms) {
  auto cond = Cond(nullptr, std::move(terms));
  auto fac = std::make_unique<TvxSqlFacCond>(nullptr);
  fac->SetOperand(std::move(cond));
  return Cmp(std::move(fac), 0, nullptr);
}

// A qualified column reference.
inline std::unique_ptr<TvxSqlFac> QCol(const std::string& table, const std::string& name) {
  auto f = std::make_unique<TvxSqlFacColumn>(nullptr);
  auto r = std::make_unique<TvxSqlFieldRef>(nullptr);
  r->sfrSetFieldName(name);
  r->sfrSetTableName(table);
  f->SetFieldRef(std::move(r));
  return f;
}

}  // namespace condtest
