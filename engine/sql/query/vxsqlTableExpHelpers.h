// Helpers shared by the query evaluation units: text conversion, column
// factor construction and proxy ownership.
#pragma once
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "vxllWideStrings.h"
#include "vxsqlBase.h"

class TvxSqlSimpleExpression;
class TvxSqlTableProxy;
class TvxSqlCondExp;
class TvxSqlDatabaseProxy;
class TvxSqlAggregate;

namespace vxsqlq {

inline std::string Narrow(const std::u16string& s) { return vxWideStringToString(s); }
std::string Trim(const std::string& s);
std::string Upper(std::string s);
// The node's SQL text, trimmed, as an 8-bit text.
std::string NodeText(const TvxSqlNode* node);
// A value expression of one term with one column factor naming (table, column).
std::unique_ptr<TvxSqlSimpleExpression> MakeColumnExpression(TvxSqlNode* parent, const std::string& table,
                                                             const std::string& column);
// Clones a condition under a new parent (nil for nil).
std::unique_ptr<TvxSqlCondExp> CloneCond(const TvxSqlCondExp* cond, TvxSqlNode* parent);
std::unique_ptr<TvxSqlSimpleExpression> CloneExpr(const TvxSqlSimpleExpression* expr, TvxSqlNode* parent);
// Frees a proxy whose owner mark is `owner` (the mark is cleared first);
// others are left alone. Answers whether it was freed.
bool FreeIfOwned(TvxSqlTableProxy* proxy, const TvxSqlNode* owner);
// Frees a proxy after clearing its owner mark.
void FreeProxy(TvxSqlTableProxy* proxy);
// Frees the proxy it holds when a step fails before Release hands it on.
struct TProxyGuard {
  TvxSqlTableProxy* Proxy;
  ~TProxyGuard() {
    if (Proxy) FreeProxy(Proxy);
  }
  TvxSqlTableProxy* Release() {
    TvxSqlTableProxy* p = Proxy;
    Proxy = nullptr;
    return p;
  }
};
// True when some ancestor of the node is of one of the named classes
// (literals, as NodeIsNamed).
bool HasAncestorNamed(const TvxSqlNode* node, std::initializer_list<const char*> classNames);
// A fixed list of class names (literals) that lives as long as the program:
// whether a class is one of them is answered once per class and kept.
struct TClassNameSet {
  const char* const* Names;
  size_t Count;
};
// HasAncestorNamed over such a list; the questions asked of every
// statement (is a SELECT nested, in a routine or a loop) take this form.
bool HasAncestorIn(const TvxSqlNode* node, const TClassNameSet& classNames);
// The database proxy of the nearest statement above the node that has one.
TvxSqlDatabaseProxy* DatabaseOf(TvxSqlNode* node);
// The name of an aggregate kind (COUNT, MIN, MAX, SUM, AVG, MED, STD, LIST).
const char* AggregateKindName(uint8_t kind);
// The field type an intermediate or result table gives a value of type
// `type`: AUTOINC and RECREV, which a table fills in itself on insert (a
// NULL or 0 would be numbered anew), hold their values as plain unsigned
// integers there; every other type stays.
uint8_t StoredValueType(uint8_t type);
// True when the node's class (or an ancestor class) has that name; the
// name is a literal (answers are kept by its address).
bool NodeIsNamed(const TvxSqlNode* node, const char* className);
// The value expression a result column shows, nil when its source is none.
TvxSqlSimpleExpression* ColumnExpression(TvxColumn* c);
// The expression is one aggregate factor (its aggregate in `agg`).
bool IsSingleAggregate(TvxSqlSimpleExpression* e, TvxSqlAggregate*& agg);
// The record references of every row of a table proxy, in its order.
std::vector<uint64_t> RefNumbersOf(TvxSqlTableProxy* proxy);

// Runs `body` inside a transaction of the database proxy: committed after
// it, rolled back (and the exception passed on) when it raises.
template <class TDatabase, class F>
void InTransaction(TDatabase* database, F&& body) {
  database->StartTransactionWith(nullptr, -1, false, false);
  try {
    body();
  } catch (...) {
    try {
      database->Rollback();
    } catch (...) {
      // The first failure is the one reported.
    }
    throw;
  }
  database->sdpCommitOrRollback();
}

}  // namespace vxsqlq
