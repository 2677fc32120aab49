// Helpers shared by the converter tests: fields of a table, conversions
// through the matrix with exact-size buffers, value encoders.
#pragma once
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "vxrsStartup.h"
#include "vxsdDataDictionary.h"
#include "vxsdFieldMapper.h"

namespace vxtest {

using Bytes = std::vector<uint8_t>;

// A table whose fields the tests create on demand.
class FieldTable {
 public:
  FieldTable() {
    vxRestructureStartup();
    dictionary_ = std::make_unique<TvxDataDictionary>();
  }
  // A field of `type`; lcid 0 leaves it without a locale, a code page
  // overrides the locale's own.
  TvxFieldDescriptor* Add(TvxFieldType type, int32_t units = 0, int32_t decimals = 0, uint32_t lcid = 0,
                          uint16_t codePage = 0) {
    auto& fields = *dictionary_->GetFieldsDescriptor();
    std::string name = "F" + std::to_string(fields.Count());
    TvxFieldDescriptor* f = fields.AddField(name, "", type, units, decimals, false);
    if (lcid != 0 || codePage != 0) {
      TvxLocaleDescriptor* l = f->AddLocaleDescriptor();
      l->SetLocale(lcid ? lcid : 0x0409);
      if (codePage) l->SetCodePageOverride(codePage);
    }
    return f;
  }

 private:
  std::unique_ptr<TvxDataDictionary> dictionary_;
};

struct Outcome {
  bool offered = false;
  int32_t code = -1;
  Bytes target;  // the target field's bytes after the call
};

// Looks up the converter for (source, target) under `action` (none: no
// descriptor) and runs it over a heap copy of exactly the source field's
// bytes; the target buffer starts as `fill` and is guarded on both sides.
inline Outcome Convert(TvxFieldDescriptor* source, const Bytes& sourceBytes, TvxFieldDescriptor* target,
                       std::optional<TvxDataLossAction> action, uint8_t fill = 0) {
  Outcome o;
  std::unique_ptr<TvxFieldMapperDescriptor> d;
  if (action) d = std::make_unique<TvxFieldMapperDescriptor>(*action);
  TvxFieldMapperMethod m;
  auto obj = TvxBaseFieldMapper::FindFieldMapper(source, nullptr, target, nullptr, d.get(), m);
  if (!m.Assigned()) {
    EXPECT_EQ(obj, nullptr);
    return o;
  }
  o.offered = true;
  auto srcLen = static_cast<size_t>(source->GetLength());
  std::unique_ptr<uint8_t[]> src(new uint8_t[srcLen]);
  std::memset(src.get(), 0, srcLen);
  std::memcpy(src.get(), sourceBytes.data(), std::min(srcLen, sourceBytes.size()));
  auto tgtLen = static_cast<size_t>(target->GetLength());
  std::vector<uint8_t> buf(tgtLen + 16, fill);
  for (int i = 0; i < 8; ++i) buf[static_cast<size_t>(i)] = buf[tgtLen + 8 + static_cast<size_t>(i)] = 0xA5;
  o.code = m(src.get(), buf.data() + 8);
  for (int i = 0; i < 8; ++i) {
    EXPECT_EQ(buf[static_cast<size_t>(i)], 0xA5) << "wrote before the target";
    EXPECT_EQ(buf[tgtLen + 8 + static_cast<size_t>(i)], 0xA5) << "wrote past the target";
  }
  o.target.assign(buf.begin() + 8, buf.begin() + 8 + static_cast<long>(tgtLen));
  return o;
}

// ---- Value encoders -------------------------------------------------------------
template <class T>
Bytes Val(T v) {
  Bytes b(sizeof v);
  std::memcpy(b.data(), &v, sizeof v);
  return b;
}
inline Bytes I8(int8_t v) { return Val(v); }
inline Bytes I16(int16_t v) { return Val(v); }
inline Bytes I32(int32_t v) { return Val(v); }
inline Bytes I64(int64_t v) { return Val(v); }
inline Bytes U8(uint8_t v) { return Val(v); }
inline Bytes U16(uint16_t v) { return Val(v); }
inline Bytes U32(uint32_t v) { return Val(v); }
inline Bytes F32(float v) { return Val(v); }
inline Bytes F64(double v) { return Val(v); }
inline Bytes Ext(long double v) {
  Bytes b(10);
  vxExtendedStore(b.data(), v);
  return b;
}
// A currency (or BCD) count: value x 10000.
inline Bytes Cur(int64_t count) { return Val(count); }
inline Bytes SS(const std::string& s) {
  Bytes b{static_cast<uint8_t>(s.size())};
  b.insert(b.end(), s.begin(), s.end());
  return b;
}
inline Bytes NS(const std::string& s) {
  Bytes b(s.begin(), s.end());
  b.push_back(0);
  return b;
}
inline Bytes WS(const std::u16string& s) {
  Bytes b;
  for (char16_t c : s) {
    b.push_back(static_cast<uint8_t>(c & 0xFF));
    b.push_back(static_cast<uint8_t>(c >> 8));
  }
  b.push_back(0);
  b.push_back(0);
  return b;
}
inline Bytes Prefix(const Bytes& b, size_t n) { return Bytes(b.begin(), b.begin() + static_cast<long>(std::min(n, b.size()))); }

constexpr int32_t kNoFit = 10002;
constexpr int32_t kNoConverter = -1;  // expected "code" of a pair without converter

}  // namespace vxtest
