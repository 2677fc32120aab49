// The (column, constant) pairs of the "=" factors of the WHERE clause of the
// SELECT nearest to a node, for the system tables' table-name filter.
#include "vxsqlDicTableFilter.h"

#include "vxsqlCondExp.h"
#include "vxsqlCondition.h"
#include "vxsqlDicTables.h"
#include "vxsqlTableExp.h"

namespace {

std::string UpperAscii(std::string text) {
  for (char& c : text)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return text;
}

TvxSqlFacColumn* FirstColumn(TvxSqlSimpleExpression* e) {
  if (!e || e->GetTermCount() == 0 || e->GetTerm(0)->GetFactorCount() == 0) return nullptr;
  return dynamic_cast<TvxSqlFacColumn*>(e->GetTerm(0)->GetFactor(0));
}

// An argument as a value expression (a bare condition holds one).
TvxSqlSimpleExpression* AsExpression(TvxSqlValueNode* node) {
  if (auto* e = dynamic_cast<TvxSqlSimpleExpression*>(node)) return e;
  auto* c = dynamic_cast<TvxSqlCondExp*>(node);
  if (!c || c->GetTermCount() != 1 || c->GetTerm(0)->GetFactorCount() != 1) return nullptr;
  auto* p = dynamic_cast<TvxSqlCPSimple*>(c->GetTerm(0)->GetFactor(0)->Predicate.get());
  return p && p->Relation == 0 ? p->Left.get() : nullptr;
}

// The column name of the column side, upper-cased; UPPER(c) and LOWER(c) give c.
std::string ColumnName(TvxSqlSimpleExpression* side) {
  TvxSqlFacColumn* f = FirstColumn(side);
  if (!f || !f->Ref()) return {};
  std::string name = UpperAscii(f->Ref()->sfrGetFieldName());
  if ((name == "UPPER" || name == "LOWER") && f->Ref()->ArgCount() > 0)
    if (TvxSqlFacColumn* inner = FirstColumn(AsExpression(f->Ref()->GetArgument(0))))
      if (inner->Ref()) name = UpperAscii(inner->Ref()->sfrGetFieldName());
  return name;
}

bool EqualityFilters(TvxSqlNode* node, std::vector<std::pair<std::string, TvxVariant>>& pairs) {
  TvxSqlSELECT* select = nullptr;
  for (TvxSqlNode* n = node; n && !select; n = n->GetParent()) select = dynamic_cast<TvxSqlSELECT*>(n);
  if (!select || !select->Where || select->Where->GetTermCount() != 1) return false;
  TvxSqlCondTerm* term = select->Where->GetTerm(0);
  for (int32_t i = 0; i < term->GetFactorCount(); ++i) {
    TvxSqlCondFactor* factor = term->GetFactor(i);
    auto* p = factor->Not == 0 ? dynamic_cast<TvxSqlCPSimple*>(factor->Predicate.get()) : nullptr;
    if (!p || p->Relation != 1 || !p->Left || !p->Right || p->AllOrAny) continue;
    // A side without column references counts as constant; the right one
    // wins when both are.
    TvxSqlSimpleExpression* value = nullptr;
    TvxSqlSimpleExpression* column = nullptr;
    if (!p->Left->ReferencesColumns()) {
      value = p->Left.get();
      column = p->Right.get();
    }
    if (!p->Right->ReferencesColumns()) {
      value = p->Right.get();
      column = p->Left.get();
    }
    if (!value) continue;
    const std::string name = ColumnName(column);
    if (name.empty()) continue;
    try {
      TvxVariant v;
      value->GetValue(nullptr, v);
      pairs.emplace_back(name, v);
    } catch (const EvxBaseException&) {
      // A value that needs a row or a parameter is no filter.
    }
  }
  return true;
}

}  // namespace

void vxSqlInstallDicTableFilter(bool install) {
  vxSqlSystemTableServices.EqualityFilters = install ? EqualityFilters : nullptr;
}
