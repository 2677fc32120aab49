// Helpers shared by the query evaluation units.
#include "vxsqlTableExpHelpers.h"

#include <cstring>

#include "vxsqlAggregates.h"
#include "vxsqlCondExp.h"
#include "vxsqlCondition.h"
#include "vxsdFieldType.h"
#include "vxsqlProxiesFieldDefs.h"
#include "vxsqlProxiesTable.h"

namespace vxsqlq {

std::string Trim(const std::string& s) {
  size_t b = 0, e = s.size();
  while (b < e && static_cast<unsigned char>(s[b]) <= ' ') ++b;
  while (e > b && static_cast<unsigned char>(s[e - 1]) <= ' ') --e;
  return s.substr(b, e - b);
}

std::string Upper(std::string s) {
  for (char& c : s)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 32);
  return s;
}

std::string NodeText(const TvxSqlNode* node) {
  if (!node) return {};
  return Trim(Narrow(node->SQLText()));
}

std::unique_ptr<TvxSqlSimpleExpression> MakeColumnExpression(TvxSqlNode* parent, const std::string& table,
                                                             const std::string& column) {
  auto expr = std::make_unique<TvxSqlSimpleExpression>(parent);
  auto term = std::make_unique<TvxSqlTerm>(expr.get());
  auto fac = std::make_unique<TvxSqlFacColumn>(term.get());
  auto ref = std::make_unique<TvxSqlFieldRef>(fac.get());
  ref->sfrSetTableName(table);
  ref->sfrSetFieldName(column);
  fac->SetFieldRef(std::move(ref));
  term->AddFactor(std::move(fac));
  expr->AddTerm(std::move(term));
  return expr;
}

std::unique_ptr<TvxSqlCondExp> CloneCond(const TvxSqlCondExp* cond, TvxSqlNode* parent) {
  if (!cond) return nullptr;
  return std::unique_ptr<TvxSqlCondExp>(static_cast<TvxSqlCondExp*>(cond->Clone(parent).release()));
}

std::unique_ptr<TvxSqlSimpleExpression> CloneExpr(const TvxSqlSimpleExpression* expr, TvxSqlNode* parent) {
  if (!expr) return nullptr;
  return std::unique_ptr<TvxSqlSimpleExpression>(static_cast<TvxSqlSimpleExpression*>(expr->Clone(parent).release()));
}

bool FreeIfOwned(TvxSqlTableProxy* proxy, const TvxSqlNode* owner) {
  if (!proxy || proxy->GetOwner() != owner) return false;
  FreeProxy(proxy);
  return true;
}

void FreeProxy(TvxSqlTableProxy* proxy) {
  if (!proxy) return;
  proxy->SetOwner(nullptr);
  delete proxy;
}

bool NodeIsNamed(const TvxSqlNode* node, const char* className) {
  if (!node) return false;
  const TvxClassInfo* info = &node->GetClassInfo();
  // The answer for a class and a name never changes, and the same few
  // questions come for every statement (is a SELECT nested, in a routine,
  // in a loop): the recent answers are kept per thread, keyed by the class
  // record and the name's address (names are literals).
  struct TAnswer {
    const TvxClassInfo* Info;
    const char* Name;
    bool Is;
  };
  thread_local TAnswer answers[256] = {};
  const uintptr_t key = reinterpret_cast<uintptr_t>(info) ^ (reinterpret_cast<uintptr_t>(className) * 31u);
  TAnswer& a = answers[(key * 0x9E3779B97F4A7C15ull) >> 56];
  if (a.Info == info && a.Name == className) return a.Is;
  bool is = false;
  for (const TvxClassInfo* c = info; c && !is; c = c->Parent) is = std::strcmp(c->Name, className) == 0;
  a = TAnswer{info, className, is};
  return is;
}

bool HasAncestorNamed(const TvxSqlNode* node, std::initializer_list<const char*> classNames) {
  for (const TvxSqlNode* n = node ? node->GetParent() : nullptr; n; n = n->GetParent())
    for (const char* name : classNames)
      if (NodeIsNamed(n, name)) return true;
  return false;
}

bool HasAncestorIn(const TvxSqlNode* node, const TClassNameSet& classNames) {
  // Recent answers per thread, keyed by the class record and the list's
  // address (both live as long as the program), as NodeIsNamed keeps its own.
  struct TAnswer {
    const TvxClassInfo* Info;
    const TClassNameSet* Set;
    bool Is;
  };
  thread_local TAnswer answers[128] = {};
  for (const TvxSqlNode* n = node ? node->GetParent() : nullptr; n; n = n->GetParent()) {
    const TvxClassInfo* info = &n->GetClassInfo();
    const uintptr_t key = reinterpret_cast<uintptr_t>(info) ^ (reinterpret_cast<uintptr_t>(&classNames) * 31u);
    TAnswer& a = answers[(key * 0x9E3779B97F4A7C15ull) >> 57];
    if (a.Info != info || a.Set != &classNames) {
      bool is = false;
      for (const TvxClassInfo* c = info; c && !is; c = c->Parent)
        for (size_t i = 0; i < classNames.Count && !is; ++i) is = std::strcmp(c->Name, classNames.Names[i]) == 0;
      a = TAnswer{info, &classNames, is};
    }
    if (a.Is) return true;
  }
  return false;
}

TvxSqlDatabaseProxy* DatabaseOf(TvxSqlNode* node) {
  for (TvxSqlNode* n = node; n; n = n->GetParent()) {
    if (n->InheritsFrom(TvxSqlRootNode::ClassInfo()) && static_cast<TvxSqlRootNode*>(n)->GetDatabaseProxy())
      return static_cast<TvxSqlRootNode*>(n)->GetDatabaseProxy();
    TvxSqlRootNode* root = n->GetRootNode();
    if (root && root->GetDatabaseProxy()) return root->GetDatabaseProxy();
  }
  return nullptr;
}

const char* AggregateKindName(uint8_t kind) {
  static const char* const names[] = {"COUNT", "MIN", "MAX", "SUM", "AVG", "MED", "STD", "LIST"};
  return kind < 8 ? names[kind] : "";
}

uint8_t StoredValueType(uint8_t type) { return vxSqlStoredValueType(type); }

TvxSqlSimpleExpression* ColumnExpression(TvxColumn* c) {
  return c->Info && c->Info->InheritsFrom(TvxSqlSimpleExpression::ClassInfo())
             ? static_cast<TvxSqlSimpleExpression*>(c->Info)
             : nullptr;
}

bool IsSingleAggregate(TvxSqlSimpleExpression* e, TvxSqlAggregate*& agg) {
  TvxSqlFac* f = e ? e->SingleFactor() : nullptr;
  if (!f || !f->InheritsFrom(TvxSqlFacAgg::ClassInfo())) return false;
  agg = static_cast<TvxSqlFacAgg*>(f)->Agg();
  return true;
}

std::vector<uint64_t> RefNumbersOf(TvxSqlTableProxy* proxy) {
  std::vector<uint64_t> refs;
  proxy->ScanRecords(false, [&] {
    refs.push_back(proxy->GetRefNr());
    return true;
  });
  return refs;
}

}  // namespace vxsqlq
