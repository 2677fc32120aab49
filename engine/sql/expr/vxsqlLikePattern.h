// The compiled pattern of LIKE (a fixed head, a fixed tail and the middle
// segments between "%" signs) and the compare-flags node of locales.
//
// Invariants:
// L1. Matching reads only inside the tested text: every segment is placed
//     at a position p with p + length <= the room left, and head and tail
//     never overlap.
// L2. Compilation never fails; an ESCAPE character at the very end of the
//     pattern stays literal.
// L3. An 8-bit text is matched in place only when every byte of it is
//     ASCII (each byte then is the one code unit its widening gives), and
//     only without IGNORE CASE (a locale's upper case of an ASCII letter
//     may be none); any other text is widened first, as before.
// L4. A stored 8-bit text of a single-byte code page is matched in place
//     through a table of 256 code units, one a byte: the unit its widening
//     gives the byte, upper-cased alone by the tested value's locale when
//     the pattern ignores case. The widened (upper-cased) text is then the
//     bytes' units one for one: widening takes each byte alone, and the
//     locale's upper case maps each character alone. So a table is used only
//     with the wide mapping routine, and ignoring case only when no unit is
//     a surrogate (two bytes could make one character) and each unit's upper
//     case is one unit. A segment is searched as bytes only when each of its
//     units is the unit of one byte alone, and by the byte of its first unit
//     only when that unit is one byte's alone.
#pragma once
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "vxllVariant.h"
#include "vxsqlBase.h"

class TvxLocaleDescriptor;

// One middle segment of a pattern.
struct TvxSqlFloatPattern {
  std::u16string Text;
  std::u16string Mask;  // empty when the segment has no "_" wildcard
  std::string Bytes;    // Text as bytes when it is all ASCII and has no mask
  bool HasBytes = false;
  std::unique_ptr<TvxSqlFloatPattern> Next;
};

class TvxSqlLikePattern {
 public:
  // Compiles the pattern (L2); the locale upper-cases it when ignoring case
  // (nil: the system default locale).
  TvxSqlLikePattern(const std::u16string& pattern, bool ignoreCase, const std::u16string& escape,
                    const TvxLocaleDescriptor* locale);
  ~TvxSqlLikePattern();
  TvxSqlLikePattern(const TvxSqlLikePattern&) = delete;
  TvxSqlLikePattern& operator=(const TvxSqlLikePattern&) = delete;

  // The value (not NULL) as text, upper-cased by its locale when the pattern
  // ignores case; a byte array raises "Type mismatch".
  bool Matches(const TvxVariant& value, const TvxLocaleDescriptor* locale) const;
  bool MatchesText(const std::u16string& text) const;
  bool MatchesBuffer(const char16_t* chars, int64_t length) const;
  // An 8-bit text all of whose bytes are ASCII (L3).
  bool MatchesAscii(const char* chars, int64_t length) const;
  // A stored 8-bit text, `length` bytes of the single-byte code page whose
  // table (vxos::SingleByteCodePageTable) is `table`, its locale `locale`:
  // matched in place (L4), the answer in `matches`; false when the table
  // cannot serve (the caller widens the text and asks Matches).
  bool MatchesStored(const uint8_t* bytes, int64_t length, const char16_t* table, const TvxLocaleDescriptor* locale,
                     bool& matches) const;

  std::u16string Head, HeadMask;
  std::u16string Tail, TailMask;
  std::unique_ptr<TvxSqlFloatPattern> Middle;  // owned list
  uint8_t Exact = 0;     // no "%" at all
  uint8_t MatchAll = 0;  // exactly "%"
  uint8_t IgnoreCase = 0;
  int64_t HeadLength = 0;
  int64_t TailLength = 0;

 private:
  // The widened text of the last 8-bit value, its room kept from row to row.
  mutable std::u16string wide_;

  // The units of one code page's bytes as the pattern compares them (L4).
  struct TBytePlan {
    const char16_t* Source = nullptr;  // the code page's table it was made from
    uint32_t Locale = 0;               // the locale that upper-cased it (ignoring case)
    bool Usable = false;
    char16_t Units[256] = {};
    std::vector<std::string> SegmentBytes;  // a middle segment's bytes, in order
    std::vector<uint8_t> SegmentHasBytes;   // whether each has them
    std::vector<int16_t> SegmentFirst;      // the one byte of each one's first unit, or -1
  };
  mutable std::unique_ptr<TBytePlan> plan_;
  // The plan for `table` and `locale`, made when either changed.
  const TBytePlan& lpPlan(const char16_t* table, const TvxLocaleDescriptor* locale) const;
};

// The five text-comparison options SQL text may attach to a locale.
class TvxSqlCompareFlags : public TvxSqlNode {
  VX_SQL_NODE(TvxSqlCompareFlags, TvxSqlNode)
 public:
  explicit TvxSqlCompareFlags(TvxSqlNode* parent) : TvxSqlNode(parent) {}
  // Copies the five flags into the locale descriptor's options.
  void ApplyTo(TvxLocaleDescriptor& locale) const;

  void Assign(const TvxSqlNode& source) override;
  bool IsEqual(const TvxSqlNode* other) const override;
  void LoadFromStream(TvxSqlPSMReader& reader) override;
  void SaveToStream(TvxSqlPSMWriter& writer) const override;
  void GetSQL(std::u16string& text) const override;
  void EnumNodes(const TvxSqlEnumNodesCallback& callback, void* userData, void* data, bool) override {
    callback(userData, this, data);
  }

  bool IgnoreSymbols = false;
  bool IgnoreNonSpace = false;
  bool IgnoreWidth = false;
  bool IgnoreKanaType = false;
  bool UseStringSort = false;
};
