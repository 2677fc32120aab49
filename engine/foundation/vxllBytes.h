// Little-endian fields. Every disk and wire format of the engine (table
// files, journals, dictionary and filter streams, bookmarks, keys, cipher
// blocks, requests) is little-endian and read and written field by field
// with these, never by casting or copying in the host's order. Any
// alignment; one load or store on a little-endian host.
#pragma once
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <type_traits>

namespace vxll {

// The field of type T (an integer, enumeration, float or double) at p.
template <class T>
inline T Load(const void* p) noexcept {
  static_assert(std::is_arithmetic_v<T> || std::is_enum_v<T>, "a field is a number");
  T v;
  if constexpr (std::endian::native == std::endian::little || sizeof(T) == 1) {
    std::memcpy(&v, p, sizeof v);
  } else {
    unsigned char b[sizeof(T)];
    const auto* s = static_cast<const unsigned char*>(p);
    for (std::size_t i = 0; i < sizeof(T); ++i) b[i] = s[sizeof(T) - 1 - i];
    std::memcpy(&v, b, sizeof v);
  }
  return v;
}

// Writes `v` as the field of type T at p.
template <class T>
inline void Store(void* p, T v) noexcept {
  static_assert(std::is_arithmetic_v<T> || std::is_enum_v<T>, "a field is a number");
  if constexpr (std::endian::native == std::endian::little || sizeof(T) == 1) {
    std::memcpy(p, &v, sizeof v);
  } else {
    unsigned char b[sizeof(T)];
    std::memcpy(b, &v, sizeof v);
    auto* d = static_cast<unsigned char*>(p);
    for (std::size_t i = 0; i < sizeof(T); ++i) d[i] = b[sizeof(T) - 1 - i];
  }
}

inline uint16_t GetU16(const uint8_t* p) noexcept { return Load<uint16_t>(p); }
inline int16_t GetI16(const uint8_t* p) noexcept { return Load<int16_t>(p); }
inline uint32_t GetU32(const uint8_t* p) noexcept { return Load<uint32_t>(p); }
inline int32_t GetI32(const uint8_t* p) noexcept { return Load<int32_t>(p); }
inline uint64_t GetU64(const uint8_t* p) noexcept { return Load<uint64_t>(p); }
inline int64_t GetI64(const uint8_t* p) noexcept { return Load<int64_t>(p); }

inline void PutU16(uint8_t* p, uint16_t v) noexcept { Store(p, v); }
inline void PutI16(uint8_t* p, int16_t v) noexcept { Store(p, v); }
inline void PutU32(uint8_t* p, uint32_t v) noexcept { Store(p, v); }
inline void PutI32(uint8_t* p, int32_t v) noexcept { Store(p, v); }
inline void PutU64(uint8_t* p, uint64_t v) noexcept { Store(p, v); }
inline void PutI64(uint8_t* p, int64_t v) noexcept { Store(p, v); }

// A short string: length byte and up to `max` characters (longer texts are cut).
inline void PutShortString(uint8_t* p, std::string_view s, size_t max) {
  const size_t n = s.size() < max ? s.size() : max;
  p[0] = static_cast<uint8_t>(n);
  if (n) std::memcpy(p + 1, s.data(), n);
}
inline std::string GetShortString(const uint8_t* p) {
  return std::string(reinterpret_cast<const char*>(p + 1), p[0]);
}

}  // namespace vxll
