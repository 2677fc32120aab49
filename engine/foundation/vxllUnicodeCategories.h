// Unicode character categories, loaded from the program's resource
// UNICODEDATA/CATEGORIES.
//
// Resource: records up to its end, each a category byte, a 32-bit
// little-endian range count N and N ranges {first, last code point}
// (32-bit little-endian each). This program's resource is generated at build
// time from ICU's character data (engine/tools/vxGenUnicodeCategories.cpp):
// the general categories, the bidirectional classes, the composed characters
// (those with a canonical decomposition) and the assigned characters, over
// all planes.
//
// Table: per category its ranges as read; for the basic plane, 256 pages
// (one per high byte of a code unit), each created when its first code unit
// gets a category and holding one category set per low byte.
//
// Invariants:
// 1. The global table is built once, under the category padlock (tested
//    again inside the lock), and only read afterwards, without locks.
// 2. A category value above 55 sets nothing; ranges beyond U+FFFF are kept
//    in the range arrays only.
#pragma once
#include <array>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <vector>

#include "vxllStreams.h"

enum TvxCharacterCategory : uint8_t {
  ccLetterUppercase, ccLetterLowercase, ccLetterTitlecase, ccMarkNonSpacing, ccMarkSpacingCombining,
  ccMarkEnclosing, ccNumberDecimalDigit, ccNumberLetter, ccNumberOther, ccSeparatorSpace, ccSeparatorLine,
  ccSeparatorParagraph, ccOtherControl, ccOtherFormat, ccOtherSurrogate, ccOtherPrivate, ccOtherUnassigned,
  ccLetterModifier, ccLetterOther, ccPunctuationConnector, ccPunctuationDash, ccPunctuationOpen,
  ccPunctuationClose, ccPunctuationInitialQuote, ccPunctuationFinalQuote, ccPunctuationOther, ccSymbolMath,
  ccSymbolCurrency, ccSymbolModifier, ccSymbolOther, ccLeftToRight, ccLeftToRightEmbedding,
  ccLeftToRightOverride, ccRightToLeft, ccRightToLeftArabic, ccRightToLeftEmbedding, ccRightToLeftoverride,
  ccPopDirectionalFormat, ccEuropeanNumber, ccEuropeanNumberSeparator, ccEuropeanNumberTerminator,
  ccArabicNumber, ccCommonNumberSeparator, ccBoundaryNeutral, ccSegmentSeparator, ccWhiteSpace,
  ccOtherNeutrals, ccComposed, ccNonBreaking, ccSymmetric, ccHexDigit, ccQuotationMark, ccMirroring,
  ccSpaceOther, ccAssigned
};

// A set of categories: bit c stands for category c (56 bits used).
using TvxCharacterCategories = uint64_t;
constexpr TvxCharacterCategories vxCategories(std::initializer_list<TvxCharacterCategory> cats) {
  TvxCharacterCategories s = 0;
  for (auto c : cats) s |= TvxCharacterCategories(1) << c;
  return s;
}

struct TvxCategoryRange {
  uint32_t First;
  uint32_t Last;
};
using TvxRangeArray = std::vector<TvxCategoryRange>;
using TvxCategoriesArray = std::array<TvxCharacterCategories, 256>;

class TvxUnicodeCategoryTable {
 public:
  TvxUnicodeCategoryTable() = default;
  TvxUnicodeCategoryTable(const TvxUnicodeCategoryTable&) = delete;
  TvxUnicodeCategoryTable& operator=(const TvxUnicodeCategoryTable&) = delete;

  // Reads records from the stream's position to its end and adds them; a
  // record cut short raises EvxReadError (15498) and adds nothing of it.
  void LoadFromStream(TvxStream& stream);
  // The categories of a basic-plane code unit (0 when its page is absent).
  TvxCharacterCategories CodeUnitCategories(char16_t unit) const;
  // The categories of any code point, from the pages or (above U+FFFF) the
  // range arrays.
  TvxCharacterCategories CodePointCategories(char32_t codePoint) const;
  const TvxRangeArray& Ranges(int category) const { return ranges_[category]; }
  bool HasPage(int page) const { return pages_[page] != nullptr; }

 private:
  TvxRangeArray ranges_[56];
  std::unique_ptr<TvxCategoriesArray> pages_[256];
};

// Loads the program's resource once (later calls do nothing).
void LoadUnicodeCategories();
// True when the code unit's categories and `categories` share one; false
// when the unit's page holds no categories. Loads when needed.
bool CodePointInCategories(char16_t unit, TvxCharacterCategories categories);
// The same for a code point of any plane.
bool vxCharacterInCategories(char32_t codePoint, TvxCharacterCategories categories);
// The loaded table (loading it when needed).
const TvxUnicodeCategoryTable& vxUnicodeCategoryTable();

// Unit start-up and shut-down: the category padlock; shut-down frees the table.
void vxllUnicodeCategoriesInit();
void vxllUnicodeCategoriesFini();
