// Filer values: the tagged value encoding, its writer (TvxWriter) and its reader (TvxReader).
#include "vxllFiler.h"

#include "vxosNls.h"

#include <strings.h>

#include <cmath>
#include <cstring>
#include <limits>

#include "vxllBytes.h"

// ---- conversions -----------------------------------------------------------

namespace {
std::string WideToUtf8(std::u16string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    uint32_t c = text[i];
    if (c >= 0xD800 && c <= 0xDBFF && i + 1 < text.size() && text[i + 1] >= 0xDC00 && text[i + 1] <= 0xDFFF) {
      c = 0x10000 + ((c - 0xD800) << 10) + (text[i + 1] - 0xDC00u);
      ++i;
    } else if (c >= 0xD800 && c <= 0xDFFF) {
      c = 0xFFFD;
    }
    if (c < 0x80) {
      out += static_cast<char>(c);
    } else if (c < 0x800) {
      out += static_cast<char>(0xC0 | (c >> 6));
      out += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
      out += static_cast<char>(0xE0 | (c >> 12));
      out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
      out += static_cast<char>(0xF0 | (c >> 18));
      out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
      out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (c & 0x3F));
    }
  }
  return out;
}

std::u16string Utf8ToWide(std::string_view text) {
  std::u16string out;
  out.reserve(text.size());
  size_t i = 0;
  const size_t n = text.size();
  auto cont = [&](size_t k) { return k < n && (static_cast<uint8_t>(text[k]) & 0xC0) == 0x80; };
  while (i < n) {
    uint8_t b = static_cast<uint8_t>(text[i]);
    uint32_t c = 0xFFFD;
    size_t len = 1;
    if (b < 0x80) {
      c = b;
    } else if (b >= 0xC2 && b <= 0xDF && cont(i + 1)) {
      c = ((b & 0x1Fu) << 6) | (static_cast<uint8_t>(text[i + 1]) & 0x3Fu);
      len = 2;
    } else if (b >= 0xE0 && b <= 0xEF && cont(i + 1) && cont(i + 2)) {
      uint32_t v = ((b & 0x0Fu) << 12) | ((static_cast<uint8_t>(text[i + 1]) & 0x3Fu) << 6) |
                   (static_cast<uint8_t>(text[i + 2]) & 0x3Fu);
      if (v >= 0x800 && (v < 0xD800 || v > 0xDFFF)) {
        c = v;
        len = 3;
      }
    } else if (b >= 0xF0 && b <= 0xF4 && cont(i + 1) && cont(i + 2) && cont(i + 3)) {
      uint32_t v = ((b & 0x07u) << 18) | ((static_cast<uint8_t>(text[i + 1]) & 0x3Fu) << 12) |
                   ((static_cast<uint8_t>(text[i + 2]) & 0x3Fu) << 6) | (static_cast<uint8_t>(text[i + 3]) & 0x3Fu);
      if (v >= 0x10000 && v <= 0x10FFFF) {
        c = v;
        len = 4;
      }
    }
    if (c >= 0x10000) {
      c -= 0x10000;
      out += static_cast<char16_t>(0xD800 + (c >> 10));
      out += static_cast<char16_t>(0xDC00 + (c & 0x3FF));
    } else {
      out += static_cast<char16_t>(c);
    }
    i += len;
  }
  return out;
}

}  // namespace

std::string vxFilerWideToString(std::u16string_view text) {
  if (text.empty()) return std::string();
  int n = static_cast<int>(text.size());
  int need = vxos::WideCharToMultiByte(vxos::CP_THREAD_ACP, 0, text.data(), n, nullptr, 0);
  if (need <= 0) return WideToUtf8(text);
  std::string out(static_cast<size_t>(need), '\0');
  int got = vxos::WideCharToMultiByte(vxos::CP_THREAD_ACP, 0, text.data(), n, out.data(), need);
  out.resize(static_cast<size_t>(got > 0 ? got : 0));
  return out;
}

std::u16string vxFilerStringToWide(std::string_view text) {
  if (text.empty()) return std::u16string();
  int n = static_cast<int>(text.size());
  int need = vxos::MultiByteToWideChar(vxos::CP_THREAD_ACP, 0, text.data(), n, nullptr, 0);
  if (need <= 0) return Utf8ToWide(text);
  std::u16string out(static_cast<size_t>(need), u'\0');
  int got = vxos::MultiByteToWideChar(vxos::CP_THREAD_ACP, 0, text.data(), n, out.data(), need);
  out.resize(static_cast<size_t>(got > 0 ? got : 0));
  return out;
}

void vxDoubleToExtended(double value, uint8_t out[10]) {
  uint64_t bits;
  std::memcpy(&bits, &value, 8);
  uint16_t sign = static_cast<uint16_t>((bits >> 63) & 1);
  int32_t e = static_cast<int32_t>((bits >> 52) & 0x7FF);
  uint64_t f = bits & ((uint64_t(1) << 52) - 1);
  uint64_t mant = 0;
  uint16_t ext = 0;
  if (e == 0x7FF) {  // infinity or NaN
    ext = 0x7FFF;
    mant = (uint64_t(1) << 63) | (f << 11);
  } else if (e == 0 && f == 0) {  // zero
    ext = 0;
    mant = 0;
  } else {
    int32_t exp;
    uint64_t m;
    if (e == 0) {  // subnormal double: normalise
      exp = -1022;
      m = f;
      while (!(m & (uint64_t(1) << 52))) {
        m <<= 1;
        --exp;
      }
    } else {
      exp = e - 1023;
      m = f | (uint64_t(1) << 52);
    }
    mant = m << 11;
    ext = static_cast<uint16_t>(exp + 16383);
  }
  vxll::PutU64(out, mant);
  vxll::PutU16(out + 8, static_cast<uint16_t>(ext | (sign << 15)));
}

double vxExtendedToDouble(const uint8_t in[10]) {
  uint64_t mant = vxll::GetU64(in);
  uint16_t se = vxll::GetU16(in + 8);
  bool negative = (se & 0x8000) != 0;
  int32_t ext = se & 0x7FFF;
  double v;
  if (ext == 0x7FFF) {
    v = (mant << 1) == 0 ? std::numeric_limits<double>::infinity() : std::numeric_limits<double>::quiet_NaN();
  } else if (mant == 0) {
    v = 0.0;
  } else {
    int32_t exp = (ext == 0 ? 1 : ext) - 16383 - 63;
    v = std::ldexp(static_cast<double>(mant), exp);
  }
  return negative ? -v : v;
}

// ---- TvxWriter -------------------------------------------------------------

TvxWriter::TvxWriter(TvxStream* stream) : stream_(stream) {}

TvxWriter::~TvxWriter() {
  try {
    FlushBuffer();
  } catch (...) {
  }
}

void TvxWriter::wrDetachStream() {
  bufPos_ = 0;
  stream_ = nullptr;
}

int32_t TvxWriter::GetPosition() { return stream_ ? stream_->GetPosition() + bufPos_ : bufPos_; }

void TvxWriter::SetPosition(int32_t position) {
  FlushBuffer();
  if (stream_) stream_->SetPosition(position);
}

void TvxWriter::FlushBuffer() {
  if (bufPos_ == 0 || !stream_) return;
  int32_t n = bufPos_;
  bufPos_ = 0;
  stream_->WriteBuffer(buffer_, n);
}

void TvxWriter::Write(const void* buffer, int32_t count) {
  if (count <= 0) return;
  const uint8_t* p = static_cast<const uint8_t*>(buffer);
  if (bufPos_ + count > vxFilerBufferSize) FlushBuffer();
  if (count >= vxFilerBufferSize) {
    if (!stream_) throw EvxWriteError::CreateCodeMsg(9218, "Stream write error");
    stream_->WriteBuffer(p, count);
    return;
  }
  std::memcpy(buffer_ + bufPos_, p, static_cast<size_t>(count));
  bufPos_ += count;
}

void TvxWriter::WriteValue(TvxValueType value) {
  uint8_t b = value;
  Write(&b, 1);
}

namespace {
template <class T>
constexpr auto PutLE = &vxll::Store<T>;
template <class T>
constexpr auto GetLE = &vxll::Load<T>;
}  // namespace

void TvxWriter::WriteInteger(int32_t value) {
  uint8_t b[5];
  if (value >= -128 && value <= 127) {
    b[0] = vaInt8;
    b[1] = static_cast<uint8_t>(static_cast<int8_t>(value));
    Write(b, 2);
  } else if (value >= -32768 && value <= 32767) {
    b[0] = vaInt16;
    PutLE<int16_t>(b + 1, static_cast<int16_t>(value));
    Write(b, 3);
  } else {
    b[0] = vaInt32;
    PutLE<int32_t>(b + 1, value);
    Write(b, 5);
  }
}

void TvxWriter::WriteInteger(int64_t value) {
  if (value >= std::numeric_limits<int32_t>::min() && value <= std::numeric_limits<int32_t>::max()) {
    WriteInteger(static_cast<int32_t>(value));
    return;
  }
  uint8_t b[9];
  b[0] = vaInt64;
  PutLE<int64_t>(b + 1, value);
  Write(b, 9);
}

void TvxWriter::WriteString(std::string_view value) {
  if (value.size() > static_cast<size_t>(std::numeric_limits<int32_t>::max()))
    throw EvxWriteError::CreateCodeMsg(vxec::InvalidParameter, "String too long for a filer value");
  if (value.size() <= 255) {
    uint8_t b[2] = {vaString, static_cast<uint8_t>(value.size())};
    Write(b, 2);
  } else {
    uint8_t b[5];
    b[0] = vaLString;
    PutLE<int32_t>(b + 1, static_cast<int32_t>(value.size()));
    Write(b, 5);
  }
  Write(value.data(), static_cast<int32_t>(value.size()));
}

void TvxWriter::WriteWideString(std::u16string_view value) {
  if (value.size() > static_cast<size_t>(std::numeric_limits<int32_t>::max() / 2))
    throw EvxWriteError::CreateCodeMsg(vxec::InvalidParameter, "String too long for a filer value");
  uint8_t b[5];
  b[0] = vaWString;
  PutLE<int32_t>(b + 1, static_cast<int32_t>(value.size()));
  Write(b, 5);
  uint8_t chunk[512];
  size_t i = 0;
  while (i < value.size()) {
    size_t n = 0;
    for (; n < sizeof chunk / 2 && i < value.size(); ++n, ++i) PutLE<uint16_t>(chunk + 2 * n, value[i]);
    Write(chunk, static_cast<int32_t>(2 * n));
  }
}

void TvxWriter::WriteIdent(std::string_view ident) {
  auto same = [&](const char* word) {
    return ident.size() == std::strlen(word) && strncasecmp(ident.data(), word, ident.size()) == 0;
  };
  if (same("False")) return WriteValue(vaFalse);
  if (same("True")) return WriteValue(vaTrue);
  if (same("Null")) return WriteValue(vaNull);
  if (same("nil")) return WriteValue(vaNil);
  if (ident.size() > 255)
    throw EvxWriteError::CreateCodeMsg(vxec::InvalidParameter, "Identifier too long for a filer value");
  uint8_t b[2] = {vaIdent, static_cast<uint8_t>(ident.size())};
  Write(b, 2);
  Write(ident.data(), static_cast<int32_t>(ident.size()));
}

void TvxWriter::WriteFloat(double value) {
  uint8_t b[11];
  b[0] = vaExtended;
  vxDoubleToExtended(value, b + 1);
  Write(b, 11);
}

void TvxWriter::WriteSingle(float value) {
  uint8_t b[5];
  b[0] = vaSingle;
  uint32_t bits;
  std::memcpy(&bits, &value, 4);
  PutLE<uint32_t>(b + 1, bits);
  Write(b, 5);
}

void TvxWriter::WriteCurrency(int64_t value) {
  uint8_t b[9];
  b[0] = vaCurrency;
  PutLE<int64_t>(b + 1, value);
  Write(b, 9);
}

void TvxWriter::WriteDate(double value) {
  uint8_t b[9];
  b[0] = vaDate;
  uint64_t bits;
  std::memcpy(&bits, &value, 8);
  PutLE<uint64_t>(b + 1, bits);
  Write(b, 9);
}

void TvxWriter::WriteBinary(const void* data, int32_t count) {
  if (count < 0) throw EvxWriteError::CreateCodeMsg(vxec::InvalidParameter, "Negative length of a binary value");
  uint8_t b[5];
  b[0] = vaBinary;
  PutLE<int32_t>(b + 1, count);
  Write(b, 5);
  Write(data, count);
}

// ---- TvxReader -------------------------------------------------------------

namespace {
const char* ValueKindName(int t) {
  switch (t) {
    case vaNull: return "end of list";
    case vaList: return "list begin";
    case vaInt8: case vaInt16: case vaInt32: case vaInt64: return "integer";
    case vaExtended: case vaSingle: return "float";
    case vaString: case vaLString: case vaWString: case vaUTF8String: return "string";
    case vaIdent: return "identifier";
    case vaFalse: case vaTrue: return "Boolean";
    case vaBinary: return "binary";
    case vaSet: return "set";
    case vaNil: return "nil";
    case vaCollection: return "collection";
    case vaCurrency: return "currency";
    case vaDate: return "date";
    default: return "unknown";
  }
}
}  // namespace

TvxReader::TvxReader(TvxStream* stream) : stream_(stream) {}

TvxReader::~TvxReader() {
  try {
    FlushBuffer();
  } catch (...) {
  }
}

void TvxReader::rdDetachStream() {
  bufPos_ = bufEnd_ = 0;
  stream_ = nullptr;
}

int32_t TvxReader::GetPosition() { return (stream_ ? stream_->GetPosition() : 0) - (bufEnd_ - bufPos_); }

void TvxReader::SetPosition(int32_t position) {
  bufPos_ = bufEnd_ = 0;
  if (stream_) stream_->SetPosition(position);
}

void TvxReader::FlushBuffer() {
  if (stream_ && bufEnd_ != bufPos_) stream_->Seek(bufPos_ - bufEnd_, vxsoFromCurrent);
  bufPos_ = bufEnd_ = 0;
}

void TvxReader::rdError(const char* what, int value) {
  throw EvxReadError::CreateCodeFmt(vxec::IncompatibleStream, "%s (%d)", what, value);
}

void TvxReader::rdEnsure(int32_t count) {
  if (bufEnd_ - bufPos_ >= count) return;
  int32_t have = bufEnd_ - bufPos_;
  if (have > 0 && bufPos_ > 0) std::memmove(buffer_, buffer_ + bufPos_, static_cast<size_t>(have));
  bufPos_ = 0;
  bufEnd_ = have;
  while (bufEnd_ < count) {
    int32_t n = stream_ ? stream_->Read(buffer_ + bufEnd_, vxFilerBufferSize - bufEnd_) : 0;
    if (n <= 0) throw EvxReadError::CreateCodeMsg(vxec::IncompatibleStream, "Stream read error");
    bufEnd_ += n;
  }
}

int64_t TvxReader::rdAvailable() {
  int64_t inStream = 0;
  if (stream_) {
    int64_t rest = static_cast<int64_t>(stream_->GetSize()) - stream_->GetPosition();
    if (rest > 0) inStream = rest;
  }
  return (bufEnd_ - bufPos_) + inStream;
}

void TvxReader::Read(void* buffer, int32_t count) {
  if (count <= 0) return;
  auto* p = static_cast<uint8_t*>(buffer);
  while (count > 0) {
    int32_t have = bufEnd_ - bufPos_;
    if (have == 0) {
      if (count >= vxFilerBufferSize) {
        if (!stream_) throw EvxReadError::CreateCodeMsg(vxec::IncompatibleStream, "Stream read error");
        stream_->ReadBuffer(p, count);
        return;
      }
      rdEnsure(1);
      have = bufEnd_ - bufPos_;
    }
    int32_t n = have < count ? have : count;
    std::memcpy(p, buffer_ + bufPos_, static_cast<size_t>(n));
    bufPos_ += n;
    p += n;
    count -= n;
  }
}

TvxValueType TvxReader::ReadValue() {
  rdEnsure(1);
  uint8_t b = buffer_[bufPos_];
  if (b > vaUTF8String) rdError("Unknown filer value type", b);
  ++bufPos_;
  return static_cast<TvxValueType>(b);
}

TvxValueType TvxReader::NextValue() {
  TvxValueType t = ReadValue();
  --bufPos_;
  return t;
}

void TvxReader::CheckValue(TvxValueType value) {
  TvxValueType t = ReadValue();
  if (t != value) {
    --bufPos_;
    throw EvxReadError::CreateCodeFmt(vxec::IncompatibleStream, "Invalid filer value: %s (%d) where %s (%d) was expected",
                                      ValueKindName(t), t, ValueKindName(value), value);
  }
}

namespace {
[[noreturn]] void WrongKind(TvxValueType t, const char* expected) {
  throw EvxReadError::CreateCodeFmt(vxec::IncompatibleStream, "Invalid filer value: %s (%d) where %s was expected",
                                    ValueKindName(t), t, expected);
}
}  // namespace

int32_t TvxReader::ReadInteger() {
  TvxValueType t = ReadValue();
  uint8_t b[4];
  switch (t) {
    case vaInt8:
      Read(b, 1);
      return static_cast<int8_t>(b[0]);
    case vaInt16:
      Read(b, 2);
      return GetLE<int16_t>(b);
    case vaInt32:
      Read(b, 4);
      return GetLE<int32_t>(b);
    default:
      --bufPos_;
      WrongKind(t, "an integer");
  }
}

int64_t TvxReader::ReadInt64() {
  if (NextValue() == vaInt64) {
    ReadValue();
    uint8_t b[8];
    Read(b, 8);
    return GetLE<int64_t>(b);
  }
  return ReadInteger();
}

bool TvxReader::ReadBoolean() {
  TvxValueType t = ReadValue();
  if (t == vaTrue) return true;
  if (t == vaFalse) return false;
  --bufPos_;
  WrongKind(t, "a Boolean");
}

int32_t TvxReader::rdReadLength32() {
  uint8_t b[4];
  Read(b, 4);
  return GetLE<int32_t>(b);
}

std::string TvxReader::rdReadBytes(int64_t length) {
  if (length < 0 || length > rdAvailable()) rdError("Invalid length of a filer value", static_cast<int>(length));
  std::string s(static_cast<size_t>(length), '\0');
  Read(s.data(), static_cast<int32_t>(length));
  return s;
}

std::string TvxReader::ReadString() {
  TvxValueType t = ReadValue();
  switch (t) {
    case vaString: {
      uint8_t n;
      Read(&n, 1);
      return rdReadBytes(n);
    }
    case vaLString:
      return rdReadBytes(rdReadLength32());
    case vaUTF8String:
      return vxFilerWideToString(Utf8ToWide(rdReadBytes(rdReadLength32())));
    case vaWString: {
      int32_t count = rdReadLength32();
      if (count < 0) rdError("Invalid length of a filer value", count);
      std::string raw = rdReadBytes(static_cast<int64_t>(count) * 2);
      std::u16string w(static_cast<size_t>(count), u'\0');
      for (int32_t i = 0; i < count; ++i) w[static_cast<size_t>(i)] = GetLE<uint16_t>(reinterpret_cast<const uint8_t*>(raw.data()) + 2 * i);
      return vxFilerWideToString(w);
    }
    default:
      --bufPos_;
      WrongKind(t, "a string");
  }
}

std::u16string TvxReader::ReadWideString() {
  TvxValueType t = NextValue();
  if (t == vaWString) {
    ReadValue();
    int32_t count = rdReadLength32();
    if (count < 0) rdError("Invalid length of a filer value", count);
    std::string raw = rdReadBytes(static_cast<int64_t>(count) * 2);
    std::u16string w(static_cast<size_t>(count), u'\0');
    for (int32_t i = 0; i < count; ++i) w[static_cast<size_t>(i)] = GetLE<uint16_t>(reinterpret_cast<const uint8_t*>(raw.data()) + 2 * i);
    return w;
  }
  if (t == vaUTF8String) {
    ReadValue();
    return Utf8ToWide(rdReadBytes(rdReadLength32()));
  }
  if (t == vaString || t == vaLString) return vxFilerStringToWide(ReadString());
  WrongKind(t, "a string");
}

std::string TvxReader::ReadIdent() {
  TvxValueType t = ReadValue();
  switch (t) {
    case vaIdent: {
      uint8_t n;
      Read(&n, 1);
      return rdReadBytes(n);
    }
    case vaFalse: return "False";
    case vaTrue: return "True";
    case vaNil: return "nil";
    case vaNull: return "Null";
    default:
      --bufPos_;
      WrongKind(t, "an identifier");
  }
}

double TvxReader::ReadFloat() {
  if (NextValue() == vaExtended) {
    ReadValue();
    uint8_t b[10];
    Read(b, 10);
    return vxExtendedToDouble(b);
  }
  return static_cast<double>(ReadInt64());
}

float TvxReader::ReadSingle() {
  if (NextValue() == vaSingle) {
    ReadValue();
    uint8_t b[4];
    Read(b, 4);
    uint32_t bits = GetLE<uint32_t>(b);
    float f;
    std::memcpy(&f, &bits, 4);
    return f;
  }
  return static_cast<float>(ReadInt64());
}

int64_t TvxReader::ReadCurrency() {
  if (NextValue() == vaCurrency) {
    ReadValue();
    uint8_t b[8];
    Read(b, 8);
    return GetLE<int64_t>(b);
  }
  int64_t whole = ReadInt64();
  if (whole > std::numeric_limits<int64_t>::max() / 10000 || whole < std::numeric_limits<int64_t>::min() / 10000)
    rdError("Currency value out of range", 0);
  return whole * 10000;
}

double TvxReader::ReadDate() {
  if (NextValue() == vaDate) {
    ReadValue();
    uint8_t b[8];
    Read(b, 8);
    uint64_t bits = GetLE<uint64_t>(b);
    double d;
    std::memcpy(&d, &bits, 8);
    return d;
  }
  return static_cast<double>(ReadInt64());
}

std::vector<uint8_t> TvxReader::ReadBinary() {
  CheckValue(vaBinary);
  int32_t count = rdReadLength32();
  std::string raw = rdReadBytes(count);
  return std::vector<uint8_t>(raw.begin(), raw.end());
}
