// The cast of an engine object to one of its classes that hot paths use:
// the class record answers first, dynamic_cast only where it does not.
#pragma once

#include "vxllObjects.h"

// `p` as a T (nullptr when it is none): an object whose class record is
// T's own answers without a cast, which hot paths ask of objects that are
// mostly of exactly that class; any other goes through dynamic_cast, so a
// descendant of T is found as well.
template <class T, class S>
T* vxObjectAs(S* p) {
  if (p && &p->GetClassInfo() == &T::ClassInfo()) return static_cast<T*>(p);
  return dynamic_cast<T*>(p);
}
