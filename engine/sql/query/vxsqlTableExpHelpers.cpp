// Helpers shared by the query evaluation units.
#include "vxsqlTableExpHelpers.h"

#include <cstdint>
#include <cstring>
#include <iterator>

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

namespace {

// Recent answers of "is this class (or an ancestor class) named so" per
// thread, keyed by the class record and the address of the name or name
// list (both live as long as the program). The answer for a key never
// changes, and the same few keys come for every statement (is a SELECT
// nested, in a routine, in a loop): ways of four, so that the handful of
// keys one statement asks do not push each other out.
class TClassAnswerCache {
 public:
  // The kept answer, or nullptr when the key is not kept.
  const bool* Find(const TvxClassInfo* info, const void* name) const {
    const TWay& way = ways_[Bucket(info, name)];
    for (const TAnswer& a : way.Answers)
      if (a.Info == info && a.Name == name) return &a.Is;
    return nullptr;
  }
  void Keep(const TvxClassInfo* info, const void* name, bool is) {
    TWay& way = ways_[Bucket(info, name)];
    way.Answers[way.Next] = TAnswer{info, name, is};
    way.Next = (way.Next + 1) % std::size(way.Answers);
  }

 private:
  struct TAnswer {
    const TvxClassInfo* Info;
    const void* Name;
    bool Is;
  };
  struct TWay {
    TAnswer Answers[4];
    size_t Next;
  };
  static size_t Bucket(const TvxClassInfo* info, const void* name) {
    const uintptr_t key = reinterpret_cast<uintptr_t>(info) ^ (reinterpret_cast<uintptr_t>(name) * 31u);
    return static_cast<size_t>((key * 0x9E3779B97F4A7C15ull) >> 58);
  }
  TWay ways_[64] = {};
};

thread_local TClassAnswerCache namedAnswers;
thread_local TClassAnswerCache ancestorAnswers;

}  // namespace

bool NodeIsNamed(const TvxSqlNode* node, const char* className) {
  if (!node) return false;
  const TvxClassInfo* info = &node->GetClassInfo();
  if (const bool* kept = namedAnswers.Find(info, className)) return *kept;
  bool is = false;
  for (const TvxClassInfo* c = info; c && !is; c = c->Parent) is = std::strcmp(c->Name, className) == 0;
  namedAnswers.Keep(info, className, is);
  return is;
}

bool HasAncestorNamed(const TvxSqlNode* node, std::initializer_list<const char*> classNames) {
  for (const TvxSqlNode* n = node ? node->GetParent() : nullptr; n; n = n->GetParent())
    for (const char* name : classNames)
      if (NodeIsNamed(n, name)) return true;
  return false;
}

bool HasAncestorIn(const TvxSqlNode* node, const TClassNameSet& classNames) {
  for (const TvxSqlNode* n = node ? node->GetParent() : nullptr; n; n = n->GetParent()) {
    const TvxClassInfo* info = &n->GetClassInfo();
    const bool* kept = ancestorAnswers.Find(info, &classNames);
    bool is = false;
    if (kept) {
      is = *kept;
    } else {
      for (const TvxClassInfo* c = info; c && !is; c = c->Parent)
        for (size_t i = 0; i < classNames.Count && !is; ++i) is = std::strcmp(c->Name, classNames.Names[i]) == 0;
      ancestorAnswers.Keep(info, &classNames, is);
    }
    if (is) return true;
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
