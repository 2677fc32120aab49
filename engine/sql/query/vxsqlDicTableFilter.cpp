// The (column, constant) pairs of the "=" factors of the WHERE clause of the
// SELECT nearest to a table reference, for the system tables' table-name
// filter. Columns qualified with another table of the FROM list are left
// out.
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

// A column qualified with another table's name or alias is no column of
// the system table: a filter from it would drop rows of a join.
bool OtherTable(TvxSqlFieldRef* column, TvxSqlTableRef* ref) {
  const std::string qualifier = UpperAscii(column->sfrGetTableName());
  if (qualifier.empty() || !ref) return false;
  return qualifier != UpperAscii(ref->GetAlias()) && qualifier != UpperAscii(ref->GetTableName());
}

// The column name of the column side, upper-cased; UPPER(c) and LOWER(c)
// give c. Empty when the column belongs to another table of the FROM list.
std::string ColumnName(TvxSqlSimpleExpression* side, TvxSqlTableRef* ref) {
  TvxSqlFacColumn* f = FirstColumn(side);
  if (!f || !f->Ref()) return {};
  TvxSqlFieldRef* column = f->Ref();
  std::string name = UpperAscii(column->sfrGetFieldName());
  if ((name == "UPPER" || name == "LOWER") && column->ArgCount() > 0)
    if (TvxSqlFacColumn* inner = FirstColumn(AsExpression(column->GetArgument(0))))
      if (inner->Ref()) {
        column = inner->Ref();
        name = UpperAscii(column->sfrGetFieldName());
      }
  return OtherTable(column, ref) ? std::string() : name;
}

bool EqualityFilters(TvxSqlNode* node, std::vector<std::pair<std::string, TvxVariant>>& pairs) {
  auto* ref = dynamic_cast<TvxSqlTableRef*>(node);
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
    const std::string name = ColumnName(column, ref);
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
