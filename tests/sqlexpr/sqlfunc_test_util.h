// Builders of the function, CAST and aggregate tests: parts as value
// expressions, a function wrapped as a one-factor expression, and an
// expression reading query parameter 0 of the script (to feed rows).
#pragma once
#include "sqlexpr_test_util.h"
#include "vxsqlAggregates.h"
#include "vxsqlCast.h"
#include "vxsqlSimpleFunc.h"

namespace functest {
using namespace exprtest;

// A value expression of one factor (no parent yet).
inline TvxSqlExprPtr E(std::unique_ptr<TvxSqlFac> factor) { return Expr(nullptr, Term(std::move(factor))); }

// The function as a factor.
inline std::unique_ptr<TvxSqlFac> Fn(std::unique_ptr<TvxSqlSimpleFunc> f, bool negated = false) {
  auto fac = std::make_unique<TvxSqlFacFunc>(nullptr);
  fac->SetOperand(std::move(f));
  fac->Negated = negated ? 1 : 0;
  return fac;
}

// The function as a one-factor expression under `parent` (cloned, so every
// node knows its parent and statement).
inline TvxSqlExprPtr FnExpr(TvxSqlNode* parent, std::unique_ptr<TvxSqlSimpleFunc> f) {
  return Expr(parent, Term(Fn(std::move(f))));
}

// The function node inside such an expression.
inline TvxSqlSimpleFunc* FuncOf(TvxSqlSimpleExpression& e) {
  return static_cast<TvxSqlFacFunc*>(e.SingleFactor())->Func();
}

// An expression reading parameter `0..` of the owning script, built top-down
// under `parent` (each call takes the next parameter number).
inline TvxSqlExprPtr ParamExpr(TvxSqlNode* parent) {
  auto e = std::make_unique<TvxSqlSimpleExpression>(parent);
  auto* t = e->AddTerm(std::make_unique<TvxSqlTerm>(e.get()));
  t->AddFactor(std::make_unique<TvxSqlFacParm>(t));
  return e;
}

inline std::unique_ptr<TvxSqlsfCast> Cast(TvxSqlExprPtr source, uint8_t type, int32_t size = 0, int32_t decimals = 0) {
  auto c = std::make_unique<TvxSqlsfCast>(nullptr);
  c->Source = std::move(source);
  c->TargetType = type;
  c->TargetSize = size;
  c->TargetDecimals = decimals;
  return c;
}

}  // namespace functest
