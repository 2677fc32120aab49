// The cast of a node to one of its classes by the class records.
#pragma once

#include "vxsqlBase.h"

// `node` as a T when its class record is T's or a descendant's, else nil:
// the class records answer without a run-time type search.
template <class T>
T* vxSqlNodeAs(TvxSqlNode* node) {
  return vxSqlNodeIs(node, &T::ClassInfo()) ? static_cast<T*>(node) : nullptr;
}
