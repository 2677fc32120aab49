// Room made ahead in a vector, so that a later push cannot fail for memory.
//
// A list that must not fail half-way through a step (an item is listed
// only after what it names was taken) makes room for the item first and
// pushes it after. Room is made by doubling the capacity when the vector
// is full, never for exactly one more item: a list grown a push at a time
// would otherwise be copied whole at every push.
#pragma once
#include <algorithm>
#include <cstddef>
#include <vector>

// `v` holds at least `count` items without allocating; raises the
// allocator's failure here when it cannot.
template <class T, class A>
void vxReserveAtLeast(std::vector<T, A>& v, size_t count) {
  if (count <= v.capacity()) return;
  v.reserve(std::max({count, 2 * v.capacity(), size_t{4}}));
}

// The next push_back (or emplace_back) of one item into `v` cannot fail.
template <class T, class A>
void vxReserveOneMore(std::vector<T, A>& v) {
  vxReserveAtLeast(v, v.size() + 1);
}
