// Filer values: the tagged value encoding in which the engine stores
// settings, data dictionaries and descriptors and frames remote requests,
// with the writer (TvxWriter) and the reader (TvxReader) that produce and
// consume it.
//
// Encoding: one type byte (TvxValueType) followed by its payload; numbers are
// little-endian.
//   vaNull 0        end of a list
//   vaList 1        list begin; the values follow, ended by vaNull
//   vaInt8 2        signed 8-bit        vaInt16 3   signed 16-bit
//   vaInt32 4       signed 32-bit       vaInt64 19  signed 64-bit
//   vaExtended 5    80-bit extended float (10 bytes)
//   vaSingle 15     32-bit float        vaDate 17   64-bit float date-time
//   vaCurrency 16   64-bit fixed point scaled by 10000
//   vaString 6      1-byte length, 8-bit characters
//   vaLString 12    4-byte length, 8-bit characters
//   vaWString 18    4-byte count of UTF-16 units, the units
//   vaUTF8String 20 4-byte length, UTF-8 bytes
//   vaIdent 7       1-byte length, the identifier's characters
//   vaFalse 8, vaTrue 9, vaNil 13  no payload
//   vaBinary 10     4-byte length, the bytes
//   vaSet 11, vaCollection 14      known tags that the engine never writes
//
// Invariants:
// 1. The writer always picks the smallest integer form (vaInt8, vaInt16,
//    vaInt32; vaInt64 only outside the 32-bit range), writes an 8-bit string
//    as vaString up to 255 characters and as vaLString above, unchanged, and
//    a wide string always as vaWString. It never writes vaUTF8String.
// 2. The reader accepts every string form for either string kind, and any
//    integer form where a wider integer is asked for. A value of another kind
//    than the one asked for, an unknown type byte, a negative length or a
//    value running past the end of the stream raises EvxReadError with code
//    15498 and reads nothing beyond the stream.
// 3. Both work through a 4096-byte buffer over a stream they do not own,
//    starting at the stream's position. The writer's bytes reach the stream on
//    FlushBuffer (and on destruction); the reader's FlushBuffer (and its
//    destruction) moves the stream back to the reader's logical position.
#pragma once
#include <concepts>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "vxllStreams.h"

enum TvxValueType : uint8_t {
  vaNull = 0,
  vaList = 1,
  vaInt8 = 2,
  vaInt16 = 3,
  vaInt32 = 4,
  vaExtended = 5,
  vaString = 6,
  vaIdent = 7,
  vaFalse = 8,
  vaTrue = 9,
  vaBinary = 10,
  vaSet = 11,
  vaLString = 12,
  vaNil = 13,
  vaCollection = 14,
  vaSingle = 15,
  vaCurrency = 16,
  vaDate = 17,
  vaWString = 18,
  vaInt64 = 19,
  vaUTF8String = 20,
};

// Size of the filers' buffer.
constexpr int32_t vxFilerBufferSize = 4096;

// Writes filer values to a stream it does not own.
class TvxWriter : public TvxObject {
  VX_CLASS_INFO(TvxWriter, TvxObject)
 public:
  // `stream` must outlive the writer; writing starts at its position.
  explicit TvxWriter(TvxStream* stream);
  // Flushes the buffer; a failing flush is dropped here, so callers that
  // must know call FlushBuffer first.
  ~TvxWriter() override;
  TvxWriter(const TvxWriter&) = delete;
  TvxWriter& operator=(const TvxWriter&) = delete;

  TvxWriter* AsWriter() { return this; }
  TvxStream* GetStream() const { return stream_; }
  // The logical position: the stream's position plus the buffered bytes.
  int32_t GetPosition();
  // Flushes, then moves the stream to `position`.
  void SetPosition(int32_t position);
  // Hands the buffered bytes to the stream (raises EvxWriteError when the
  // stream takes fewer).
  void FlushBuffer();

  // Raw bytes, without type byte or length.
  void Write(const void* buffer, int32_t count);
  void WriteValue(TvxValueType value);

  void WriteListBegin() { WriteValue(vaList); }
  void WriteListEnd() { WriteValue(vaNull); }
  // vaInt8, vaInt16 or vaInt32, whichever is smallest.
  void WriteInteger(int32_t value);
  // As the 32-bit form inside that range, else vaInt64.
  void WriteInteger(int64_t value);
  void WriteBoolean(bool value) { WriteValue(value ? vaTrue : vaFalse); }
  // vaString with a 1-byte length up to 255 characters, else vaLString with
  // a 4-byte length; the characters unchanged.
  void WriteString(std::string_view value);
  // Always vaWString: a 4-byte count and the UTF-16 units.
  void WriteWideString(std::u16string_view value);
  // vaIdent with a 1-byte length (at most 255 characters, else 9986); the
  // identifiers False, True, nil and Null (any case) are written as vaFalse,
  // vaTrue, vaNil and vaNull.
  void WriteIdent(std::string_view ident);
  // vaExtended: the value as an 80-bit extended float.
  void WriteFloat(double value);
  void WriteSingle(float value);
  // vaCurrency: `value` counts ten-thousandths.
  void WriteCurrency(int64_t value);
  // vaDate: a date-time as days since 30 December 1899 with the time as the
  // fraction.
  void WriteDate(double value);
  // vaBinary: a 4-byte length and the bytes.
  void WriteBinary(const void* data, int32_t count);

 protected:
  // Forgets the buffered bytes and the stream (for owners that free the
  // stream before this base is destroyed).
  void wrDetachStream();

 private:
  TvxStream* stream_;
  int32_t bufPos_ = 0;
  uint8_t buffer_[vxFilerBufferSize];
};

// Reads filer values from a stream it does not own.
class TvxReader : public TvxObject {
  VX_CLASS_INFO(TvxReader, TvxObject)
 public:
  // `stream` must outlive the reader; reading starts at its position.
  explicit TvxReader(TvxStream* stream);
  // Moves the stream back to the reader's logical position.
  ~TvxReader() override;
  TvxReader(const TvxReader&) = delete;
  TvxReader& operator=(const TvxReader&) = delete;

  TvxReader* AsReader() { return this; }
  TvxStream* GetStream() const { return stream_; }
  int32_t GetPosition();
  void SetPosition(int32_t position);
  // Moves the stream back to the logical position and empties the buffer.
  void FlushBuffer();

  // Raw bytes, without type byte or length; raises when the stream ends.
  void Read(void* buffer, int32_t count);
  // The next type byte, consumed; an unknown one raises.
  TvxValueType ReadValue();
  // The next type byte, not consumed; an unknown one raises.
  TvxValueType NextValue();
  // True when the next value is the end of a list (not consumed).
  bool EndOfList() { return NextValue() == vaNull; }
  // Reads a type byte that must be `value`.
  void CheckValue(TvxValueType value);

  void ReadListBegin() { CheckValue(vaList); }
  void ReadListEnd() { CheckValue(vaNull); }
  // vaInt8, vaInt16 or vaInt32.
  int32_t ReadInteger();
  // Any integer form, vaInt64 included.
  int64_t ReadInt64();
  bool ReadBoolean();
  // Any string form. A wide or UTF-8 value is converted to the 8-bit text
  // of the thread's ANSI code page.
  std::string ReadString();
  // Any string form; an 8-bit value is converted from the thread's ANSI
  // code page.
  std::u16string ReadWideString();
  // vaIdent, or vaFalse, vaTrue, vaNil, vaNull as "False", "True", "nil",
  // "Null".
  std::string ReadIdent();
  // vaExtended, or any integer form.
  double ReadFloat();
  // vaSingle, or any integer form.
  float ReadSingle();
  // vaCurrency (ten-thousandths), or any integer form (whole units).
  int64_t ReadCurrency();
  // vaDate, or any integer form.
  double ReadDate();
  // vaBinary.
  std::vector<uint8_t> ReadBinary();

  // Reads a list of strings into `list`: between BeginUpdate and EndUpdate
  // when the list has them, clears it, reads a list begin, each string until
  // the list's end (adding each with Add or push_back) and the list end.
  template <class L>
  void ReadStrings(L& list);

 protected:
  // Forgets the stream without moving it (for owners that free the stream
  // before this base is destroyed).
  void rdDetachStream();

 private:
  // Makes at least `count` bytes available in the buffer (count <= buffer size).
  void rdEnsure(int32_t count);
  // Raises the read error with a text naming what went wrong.
  [[noreturn]] void rdError(const char* what, int value);
  // Bytes left for the payload of a value (buffered plus in the stream).
  int64_t rdAvailable();
  // The payload of a string value whose type byte was read.
  std::string rdReadBytes(int64_t length);
  int32_t rdReadLength32();

  TvxStream* stream_;
  int32_t bufPos_ = 0;
  int32_t bufEnd_ = 0;
  uint8_t buffer_[vxFilerBufferSize];
};

template <class L>
void TvxReader::ReadStrings(L& list) {
  constexpr bool hasUpdate = requires { list.BeginUpdate(); list.EndUpdate(); };
  if constexpr (hasUpdate) list.BeginUpdate();
  try {
    if constexpr (requires { list.Clear(); })
      list.Clear();
    else
      list.clear();
    ReadListBegin();
    while (!EndOfList()) {
      if constexpr (requires { list.Add(std::string()); })
        list.Add(ReadString());
      else
        list.push_back(ReadString());
    }
    ReadListEnd();
  } catch (...) {
    if constexpr (hasUpdate) list.EndUpdate();
    throw;
  }
  if constexpr (hasUpdate) list.EndUpdate();
}

// Converts between UTF-16 and the 8-bit text of the thread's ANSI code page,
// as the reader does for strings stored in the other form.
std::string vxFilerWideToString(std::u16string_view text);
std::u16string vxFilerStringToWide(std::string_view text);

// 80-bit extended floats as the filer stores them.
void vxDoubleToExtended(double value, uint8_t out[10]);
double vxExtendedToDouble(const uint8_t in[10]);
