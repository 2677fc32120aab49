// Fast comparison of two variant values by their variant types, the path
// that hash joins, grouping, DISTINCT copies and the typed value comparison
// use. Answers: 0 left smaller, 1 equal, 2 left greater, 3 a NULL side.
#pragma once
#include <cstdint>

#include "vxllVariant.h"

enum : uint8_t { vxcfLess = 0, vxcfEqual = 1, vxcfGreater = 2, vxcfNull = 3 };

// Locale 0 compares text ordinally by UTF-16 code unit (a proper prefix
// is smaller); another locale compares by the system's locale comparison
// with the flags.
uint8_t CompareVariantsFast(const TvxVariant& left, const TvxVariant& right, uint32_t locale, uint32_t flags);
// 1 when both sides are NULL, else CompareVariantsFast.
uint8_t CompareVariantsFastNullEqual(const TvxVariant& left, const TvxVariant& right, uint32_t locale,
                                     uint32_t flags);
