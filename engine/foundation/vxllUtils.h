// Shared utilities: three-way comparisons, minimum and maximum, bit sets,
// the ELF hash, string splitting, identifier validation and repair, handle
// closing, privileges, the kernel object name prefix, the default code page
// and the lists of locales and code pages with their display names.
//
// Invariants:
// 1. Every comparison answers -1, 0 or 1 (first argument against second).
// 2. Identifier validation never raises: it answers 0 or the caller's code
//    and leaves the reason, led by the code-text marker, as the calling
//    thread's pending error, so that an exception later created from that
//    code reads "<table text>. <reason>".
// 3. The locale and code-page lists are built once, on first use, under
//    their own lock, and only read afterwards; unit shut-down frees them.
#pragma once
#include <atomic>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

// Dynamic array of bytes; wide strings are UTF-16 (std::u16string).
using TvxDynByteArray = std::vector<uint8_t>;
using TvxWideString = std::u16string;

// ---- process-wide values set at start-up ------------------------------------
// Prefix for names of kernel objects. The global namespace prefix "Global\"
// has no meaning on Linux (named objects are process- or user-wide by their
// own mechanism), so this system sets it empty.
extern std::string vxKernelObjectPrefix;
// The default code page of conversions (code page 0): 3, the thread's ANSI
// code page (CP_THREAD_ACP).
extern uint32_t vxDefaultCodePage;

// Starts and ends the unit (called from vxFoundationStartup / vxShutdown).
void vxllUtilsStartup();
void vxllUtilsShutdown();

// ---- three-way comparisons ---------------------------------------------------
int vxCompareByte(uint8_t a, uint8_t b);
int vxCompareWord(uint16_t a, uint16_t b);
int vxCompareCardinal(uint32_t a, uint32_t b);
int vxCompareShortInt(int8_t a, int8_t b);
int vxCompareSmallInt(int16_t a, int16_t b);
int vxCompareInteger(int32_t a, int32_t b);
int vxCompareInt64(int64_t a, int64_t b);
int8_t vxCompareInt64Ref(const int64_t* a, const int64_t* b);
int vxComparePointers(const void* a, const void* b);
int vxCompareObjects(const void* a, const void* b);
// An unordered pair (a NaN) answers -1.
int vxCompareSingle(float a, float b);
int vxCompareDouble(double a, double b);
// Bytes as unsigned values; the first difference decides.
int vxCompareMemory(const void* a, const void* b, std::size_t length);
// Length-prefixed 8-bit strings (byte 0 is the length), each cut to
// `maximum` characters: bytes over the common length, then the shorter first.
int vxCompareShortString(const uint8_t* a, const uint8_t* b, int maximum);
// As vxCompareShortString with "a" to "z" compared as upper case.
int vxCompareShortStringIC(const uint8_t* a, const uint8_t* b, int maximum);
// 8-bit strings by the system's string comparison in the system default
// locale, case-sensitive.
int vxCompareStringLocale(std::string_view a, std::string_view b);
// 0 when `part` occurs in `text`, else -1.
int vxCompareContains(std::string_view text, std::string_view part);

// ---- minimum and maximum -----------------------------------------------------
inline uint16_t vxMaxWord(uint16_t a, uint16_t b) { return a > b ? a : b; }
inline uint32_t vxMinCardinal(uint32_t a, uint32_t b) { return a < b ? a : b; }
inline uint32_t vxMaxCardinal(uint32_t a, uint32_t b) { return a > b ? a : b; }
inline int32_t vxMinInteger(int32_t a, int32_t b) { return a < b ? a : b; }
inline int32_t vxMaxInteger(int32_t a, int32_t b) { return a > b ? a : b; }
inline int64_t vxMinInt64(int64_t a, int64_t b) { return a < b ? a : b; }
inline int64_t vxMaxInt64(int64_t a, int64_t b) { return a > b ? a : b; }

// ---- bit sets ------------------------------------------------------------------
// Bit i is bit i mod 32 of the little-endian 32-bit word i div 32; a set of
// n bits occupies (n + 7) div 8 bytes, and no routine touches more.
void vxBitsClearAll(void* set, int n);
void vxBitsSetAll(void* set, int n);
void vxBitClear(void* set, int i);
void vxBitSet(void* set, int i);
bool vxBitIsSet(const void* set, int i);
// The lowest clear bit below n; -1 when all n bits are set.
int vxBitsFindFirstClear(const void* set, int n);
// target := target OR source over the bytes of n bits.
void vxBitsOr(void* target, const void* source, int n);

// ---- other routines --------------------------------------------------------------
bool vxSameBytes(const TvxDynByteArray& a, const TvxDynByteArray& b);
// Splits at the first character of `text` that is one of `chars`: `before`
// is the text ahead of it, `after` the text behind it; without one, before is
// the whole text and after is empty.
void vxSplitAtChar(std::string_view text, std::string_view chars, std::string& before, std::string& after);
// Each byte becomes a 16-bit value.
void vxWidenBytes(const uint8_t* bytes, char16_t* target, std::size_t count);
// Exchanges the two bytes of each 16-bit value in place.
void vxSwapWordBytes(uint16_t* values, std::size_t count);
// ELF hash of `length` bytes.
uint32_t vxElfHash(const void* buffer, std::size_t length);
// Continues the ELF hash `hash` of some bytes over `length` more:
// vxElfHashContinue(vxElfHash(a), b) == vxElfHash(a followed by b), and
// vxElfHashContinue(0, ...) is vxElfHash.
uint32_t vxElfHashContinue(uint32_t hash, const void* buffer, std::size_t length);
// False for an empty name or one holding " * . / : < > ? \ |.
bool vxIsValidTableName(std::string_view name);

// Time stamp: milliseconds since midnight and the day number (day 1 = 1
// January of year 1).
struct TvxTimeStamp {
  int32_t Time;
  int32_t Date;
};
inline TvxTimeStamp vxMakeTimeStamp(int32_t day, int32_t milliseconds) { return TvxTimeStamp{milliseconds, day}; }
// The number with thousands separators and no decimals ("1,234,567").
std::string vxFormatThousands(int64_t value);

// True when `c` is one of the 81 identifier characters.
bool vxIsIdentifierChar(uint8_t c);
// Answers 0 when `name` is a valid identifier, else `code` after leaving the
// reason as the thread's pending error (see invariant 2).
int32_t vxValidateIdentifier(std::string_view name, int32_t code, bool allowEmpty, bool allowDollar);
// Cuts to 128 characters and replaces leading and trailing blanks and every
// character outside the identifier characters by "_".
std::string vxMakeValidIdentifier(std::string_view text);

// ---- handles ----------------------------------------------------------------------
// A handle of this system is a file descriptor; 0 and -1 mean none.
using TvxHandle = intptr_t;
constexpr TvxHandle vxInvalidHandle = -1;
// Exchanges the variable with 0 (resp. -1) and closes the handle it held
// unless that was 0 or -1; a refused close raises the OS error ("[unknown]",
// 11047). Two threads closing one variable close the handle once.
void vxCloseHandleAndNil(std::atomic<TvxHandle>& handle);
void vxCloseHandleAndInvalidate(std::atomic<TvxHandle>& handle);

// ---- privileges -------------------------------------------------------------------
// Enables or disables a named privilege of the process. Process privileges
// of that kind do not exist on Linux: answers false with the last error set
// to "not supported".
bool vxEnablePrivilege(std::string_view privilege, bool enable);

// ---- locales and code pages ---------------------------------------------------------
// One line of the locale or code-page list: a display name and its number.
struct TvxNamedNumber {
  std::string Name;
  uint32_t Number;
};
// The lists, sorted by name without regard to case; built on first use.
const std::vector<TvxNamedNumber>& vxLocaleList();
const std::vector<TvxNamedNumber>& vxCodePageList();
bool vxIsKnownLocale(uint32_t lcid);
bool vxIsKnownCodePage(uint32_t codePage);
// The number of the line with that name (without regard to case), -1 when absent.
int32_t vxLocaleFromName(std::string_view name);
int32_t vxCodePageFromName(std::string_view name);
// The line's name, or "<Unknown>".
TvxWideString vxLocaleName(uint32_t lcid);
TvxWideString vxCodePageName(uint32_t codePage);

// The fixed table of locale display names (142 entries in table order).
struct TvxLocaleNameMapping {
  uint32_t Lcid;
  const char* Name;
};
const std::vector<TvxLocaleNameMapping>& vxLocaleNameTable();
