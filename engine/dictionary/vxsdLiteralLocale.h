// The locale descriptor of SQL string literals.
//
// A server session builds one from its option SQL_DEFAULT_LOCALE. Being of
// this class is the mark the SQL engine reads: the literals' default locale
// yields to the locale of whatever a literal meets (a column, another
// expression), and decides only where nothing else has a locale.
#pragma once
#include "vxsdDataDictionary.h"

class TvxLiteralLocaleDescriptor : public TvxLocaleDescriptor {
 public:
  // Without owner; the locale id is set by the session.
  TvxLiteralLocaleDescriptor() : TvxLocaleDescriptor(nullptr) {}
};

// The descriptor is the default locale of string literals.
inline bool vxIsLiteralLocale(const TvxLocaleDescriptor* d) {
  return dynamic_cast<const TvxLiteralLocaleDescriptor*>(d) != nullptr;
}
