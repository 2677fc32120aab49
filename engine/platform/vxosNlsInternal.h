// Shared internals of the national-language services (vxosNls*.cpp only).
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "vxosNls.h"

struct UCollator;

namespace vxos::nls {

// One known locale.
struct LocaleDef {
  LCID lcid;
  const char* icu;        // ICU locale id (with collation keywords for alternate sorts)
  uint16_t ansi;          // default ANSI code page, 0 for Unicode-only locales
  uint16_t oem;           // default OEM code page, 1 for Unicode-only locales
  uint16_t mac;           // default Mac code page
  const char* sortName;   // nullptr = "Default"
};

// The table entry of a locale after ConvertDefaultLocale; nullptr when unknown.
const LocaleDef* FindLocale(LCID lcid);
// Number of known locales, and the place of one in the table (0 ..
// LocaleCount() - 1).
std::size_t LocaleCount();
std::size_t LocaleIndex(const LocaleDef* def);
// Code pages 0 to 3 resolved to a real code page number.
uint32_t ResolveCodePage(uint32_t codePage);
// The ANSI code page used for the 8-bit calls of a locale (its own, else CP_ACP).
uint32_t LocaleAnsiCodePage(const LocaleDef* def);

// Whole-text conversions without the buffer protocol; false with the last
// error set when the code page is unknown or the input invalid under the flags.
bool ToWide(uint32_t codePage, uint32_t flags, const char* src, size_t len, std::u16string& out);
bool FromWide(uint32_t codePage, uint32_t flags, const char16_t* src, size_t len, std::string& out,
              const char* defaultChar = nullptr, bool* usedDefaultChar = nullptr);

// The 256 UTF-16 units of the bytes of a single-byte code page (its
// published table), or nullptr for other code pages.
const char16_t* SingleByteToWide(uint32_t codePage);

// Converts 8-bit text of a code page (no flags) into a caller's buffer of
// `capacity` units; answers the units written, or -1 when the buffer is too
// small or the code page cannot convert the text (nothing reported: the
// caller takes the general path, ToWide). Takes no lock and allocates
// nothing, so that comparisons may use stack buffers.
std::ptrdiff_t ToWideInto(uint32_t codePage, const char* src, size_t len, char16_t* out, size_t capacity);

// The collator of a locale and comparison flags (made on first use, kept for
// the life of the process), or nullptr when ICU cannot make one.
const UCollator* CollatorOf(const LocaleDef* locale, uint32_t flags);

// Compares 8-bit texts of a single-byte code page (`toWide` its table)
// straight from per-byte collation weights (vxosNlsWeightCollation.cpp), as
// CompareStringW compares the same texts in UTF-16 under `flags` (without
// NORM_IGNOREWIDTH and NORM_IGNOREKANATYPE). Answers 0 when it cannot (a byte whose character
// the collator treats in context, or collator settings it does not follow):
// the caller then widens the texts. Takes no lock and allocates nothing once
// the locale's table is built.
int CompareSingleByte(const LocaleDef* locale, uint32_t flags, uint32_t codePage, const char16_t* toWide,
                      std::string_view a, std::string_view b);

// Compares UTF-16 texts straight from per-unit collation weights, as
// CompareStringW compares them under `flags` (without NORM_IGNOREWIDTH and
// NORM_IGNOREKANATYPE). Answers 0 when it cannot (a unit beyond the common
// alphabetic ranges or one the collator treats in context, or collator
// settings it does not follow): the caller then takes the collator. Takes
// no lock and allocates nothing once the locale's table is built.
int CompareWideByWeights(const LocaleDef* locale, uint32_t flags, std::u16string_view a, std::u16string_view b);

// The wide weight table of a locale and flags (built on first use), null
// where it is unusable (3); it lives as long as the process (1).
const void* UsableWideTable(const LocaleDef* locale, uint32_t flags);
// CompareWideByWeights through a table UsableWideTable answered.
int CompareWideByTable(const void* table, uint32_t flags, std::u16string_view a, std::u16string_view b);

// CompareStringW answered by the collator alone, without the weight
// tables: the reference the tables are held to.
int CompareWideByCollator(LCID lcid, uint32_t flags, std::u16string_view a, std::u16string_view b);

// Sets the last error and answers 0.
int Fail(int32_t error);

}  // namespace vxos::nls
