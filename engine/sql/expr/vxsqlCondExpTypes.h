// Type rules and shared value routines of SQL expressions: the type classes
// of field types, the result type of two operand types, the comparison of
// two values under a relation code and locales, date-time plus time parts,
// the wide-string search routines of LIKE, POSITION and Unicode literals,
// the sort of doubles used by the median, and the key relation the join
// planner builds.
//
// Invariants:
// T1. vxSqlCompareValues never answers true when either side is NULL.
// T2. Equality of two doubles, two singles or two currencies holds within
//     1e-10, of two date-times within one millisecond (the step computed
//     at start-up); ordering relations use no tolerance.
// T3. The comparison constants are written once at start-up
//     (vxSqlExprStartup) and only read afterwards.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "vxllVariant.h"
#include "vxsdFieldType.h"
#include "vxsqlNodeMemory.h"

class TvxLocaleDescriptor;

// Relation codes shared by predicates, key relations and row ranges.
enum : uint8_t {
  vxsrNone = 0,
  vxsrEqual = 1,
  vxsrLessEqual = 2,
  vxsrLess = 3,
  vxsrGreater = 4,
  vxsrGreaterEqual = 5,
  vxsrNotEqual = 6,
  vxsrBeginsWith = 7,
  vxsrNotBeginsWith = 8,
  vxsrIn = 9,
  vxsrNotIn = 10,
};

// ---- type classes ------------------------------------------------------------------
bool vxSqlIsStringType(uint8_t type);
bool vxSqlIsNumericType(uint8_t type);
bool vxSqlIsIntegerType(uint8_t type);
bool vxSqlIsDateTimeType(uint8_t type);
bool vxSqlIsConcatType(uint8_t type);
bool vxSqlIsAdditiveType(uint8_t type);
bool vxSqlIsAddendType(uint8_t type);

// ---- result types ------------------------------------------------------------------
// Two integer types give Int64; otherwise equal types give that type; an
// integer with a non-integer type the non-integer one; two different
// non-integer types Extended.
uint8_t vxSqlNumericResultType(uint8_t a, uint8_t b);
// The running string type a combined with the added string type b (not
// symmetric); a running type that is not a string, or a b that is not,
// leaves a unchanged.
uint8_t vxSqlStringResultType(uint8_t a, uint8_t b);
// Numeric pair: numeric rule; string pair: string rule; else a.
uint8_t vxSqlResultType(uint8_t a, uint8_t b);

// ---- comparison ----------------------------------------------------------------------
// Compatible when either is absent, either is the default locale of string
// literals (vxsdLiteralLocale.h), or both are equal.
bool vxSqlLocalesCompatible(const TvxLocaleDescriptor* a, const TvxLocaleDescriptor* b);
// False when not compatible; else merged is the deciding locale: a when it
// is present and not the literals' default, else b when so, else the one
// present.
bool vxSqlMergeLocales(const TvxLocaleDescriptor* a, const TvxLocaleDescriptor* b,
                       const TvxLocaleDescriptor*& merged);
// Locale id and compare flags of a comparison, from the deciding locale of
// the two (0, 0 with neither side).
void vxSqlComparisonLocale(const TvxLocaleDescriptor* a, const TvxLocaleDescriptor* b, uint32_t& locale,
                           uint32_t& flags);
// One operand of a chain of text comparisons: a column (its stored type
// and whether its blanks are trimmed) or a value (its locale alone).
struct TvxSqlTextOperand {
  const TvxLocaleDescriptor* Locale = nullptr;
  bool Column = false;
  uint8_t Type = 0;
  bool Trims = false;
};
// True when texts compare alike among all the operands: the columns are of
// one text type (8-bit or wide) and trim alike, every pair of locales is
// compatible and every comparison of two operands (either side left) is
// decided by one locale id and one set of compare flags. Equal texts under
// that rule then stand alike against every operand, so equalities and
// relations among the operands chain (x = y and y REL v give x REL v).
bool vxSqlTextsCompareAlike(const TvxSqlTextOperand* operands, size_t count);
// Byte strings of the two values (a byte array by its bytes, anything else
// by its 8-bit text) compared by the system's string comparison; the
// relation is applied to the answer.
bool vxSqlCompareBytes(uint8_t relation, const TvxVariant& left, const TvxVariant& right);
// The typed decision of vxSqlCompareValues once NULLs, byte arrays, locales
// and trimming are dealt with.
bool vxSqlCompareTyped(uint8_t relation, TvxVarType leftType, TvxVarType rightType, const TvxVariant& left,
                       const TvxVariant& right, uint32_t locale, uint32_t flags);
// `relation` applied to left and right (T1, T2). Raises "Incompatible locale
// information in comparison" unless skipLocaleCheck. A wide-string side
// whose trim flag is set loses its trailing spaces first.
bool vxSqlCompareValues(uint8_t relation, const TvxVariant& left, const TvxVariant& right,
                        const TvxLocaleDescriptor* leftLocale, const TvxLocaleDescriptor* rightLocale,
                        bool trimLeft, bool trimRight, bool skipLocaleCheck);
// A number rounded to the precision of a FLOAT (vxtSingle) value, any other
// value unchanged. A FLOAT column keeps its values, and an index on it its
// keys, as singles; a value compared with such a column is rounded alike, so
// that a scan and an index range select the same rows.
TvxVariant vxSqlAtSinglePrecision(const TvxVariant& value);

// ---- date-time and text routines --------------------------------------------------
// value plus signed hours, minutes and seconds, carried through every part
// into whole days however large the counts are.
TvxDateTime vxSqlAddTimeParts(TvxDateTime value, int64_t hours, int64_t minutes, int64_t seconds);
// The text without its trailing U+0020 characters.
std::u16string vxSqlTrimTrailingSpaces(const std::u16string& text);
// Sorts values[low..high] ascending in place (both bounds inclusive and
// inside the array; nothing happens for low >= high).
void vxSqlSortDoubles(std::vector<double>& values, int64_t low, int64_t high);
// 1-based position of the first `ch` in text, 0 when absent.
int64_t vxSqlWideCharPos(char16_t ch, const std::u16string& text);
// 1-based position of the first occurrence of sub; 1 for an empty sub; 0
// when absent or longer than text.
int64_t vxSqlWidePos(const std::u16string& sub, const std::u16string& text);
// True when `count` characters of pattern match text at the 0-based index,
// a pattern position whose mask character is '_' matching any character;
// false when fewer than count characters remain.
bool vxSqlMatchWildAt(const char16_t* pattern, const char16_t* mask, int64_t count, const char16_t* text,
                      int64_t index, int64_t textLength);
bool vxSqlMatchAt(const char16_t* pattern, int64_t count, const char16_t* text, int64_t index,
                  int64_t textLength);
// First match at or after `start`: the index just behind it, or -1.
int64_t vxSqlFindWild(const char16_t* pattern, const char16_t* mask, int64_t count, const char16_t* text,
                      int64_t start, int64_t textLength);
int64_t vxSqlFindExact(const char16_t* pattern, int64_t count, const char16_t* text, int64_t start,
                       int64_t textLength);
// The variant type code of a value.
inline TvxVarType vxSqlVariantType(const TvxVariant& value) { return value.VarType(); }

// ---- key relations ---------------------------------------------------------------------
class TvxSqlNode;
class TvxSqlFieldProxy;
class TvxSqlCondFactor;

// One key segment of a key relation, in index order. Value expressions,
// factors and the column are not owned: they belong to the condition the
// relation was derived from.
struct TvxSqlKeySegment {
  uint8_t Relation = 0;     // primary operator: 1 "=", 2-5 ranges, 7 "%", 9 "IN"
  uint8_t IgnoreCase = 0;   // the index key field ignores case
  uint8_t CharColumn = 0;   // the key column is a character type
  uint8_t Ascending = 1;    // the index key field is ascending
  // Primary value: a TvxSqlSimpleExpression, for "IN" a
  // TvxSqlSimpleExpressionList or a sub-query (TvxSqlSELECT).
  TvxSqlNode* Value = nullptr;
  TvxSqlFieldProxy* Column = nullptr;  // the key field
  uint8_t Exact = 0;                   // exact flag of the primary relation (0 on the first segment)
  uint8_t NullKey = 0;                 // compares with NULL (IS [NOT] NULL): a NULL key value is usable
  TvxSqlCondFactor* SecondFactor = nullptr;  // factor of the closing bound, or nil
  uint8_t SecondRelation = 0;                // 0 while the range is open
  TvxSqlNode* SecondValue = nullptr;
  uint8_t SecondExact = 0;
};

// The key segments the join planner derives for one index, in key order.
class TvxSqlKeyRelation {
 public:
  VX_SQL_NODE_MEMORY
  int32_t GetSegmentCount() const { return static_cast<int32_t>(segments_.size()); }
  // Appends a zeroed segment, makes it current and returns it.
  TvxSqlKeySegment& AddSegment();
  // Raises "Index out of range" outside 0 .. count - 1.
  TvxSqlKeySegment& GetSegment(int32_t index);
  const TvxSqlKeySegment& GetSegment(int32_t index) const;
  TvxSqlKeySegment* Current() { return segments_.empty() ? nullptr : &segments_.back(); }
  // Leading segments whose relation is = or IN (the equality depth).
  int32_t GetEqualitySegmentCount() const;
  // The last segment's operator is "=" or "IN".
  bool IsLastSegmentEquality() const;
  // An equality relation, or the last segment has its closing bound.
  bool IsLastSegmentClosed() const;

  TvxSqlCondFactor* Factor = nullptr;  // the factor of the first segment; not owned
  std::string IndexName;
  int32_t KeyFieldCount = 0;   // key fields of the index
  uint8_t Unique = 0;          // the index's duplicates kind is not 2
  int32_t DependencyPosition = -1;

 private:
  TvxSqlNodeVector<TvxSqlKeySegment> segments_;
};

// ---- unit constants ---------------------------------------------------------------------
// One millisecond as a date-time step, and the tolerance of float equality.
double vxSqlDateTimeEpsilon();
double vxSqlFloatEpsilon();
