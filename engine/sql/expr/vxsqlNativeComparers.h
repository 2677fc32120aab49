// Native comparers: "=" and "<>" between two plain columns of the same field
// type, compared byte-wise straight from the two tables' record buffers.
#pragma once
#include <cstdint>
#include <memory>

#include "vxllObjects.h"

class TvxSqlFieldProxy;

// Answers of a native comparer.
enum : uint8_t { vxncNull = 0, vxncNotEqual = 1, vxncEqual = 2 };

class TvxSqlNativeComparer : public TvxObject {
  VX_CLASS_INFO(TvxSqlNativeComparer, TvxObject)
 public:
  // The fields are not owned; their table proxies outlive the comparer.
  TvxSqlNativeComparer(TvxSqlFieldProxy* left, TvxSqlFieldProxy* right) : Left(left), Right(right) {}
  // 0 when either field is NULL in its record buffer, 2 equal, 1 not equal.
  uint8_t Compare();

  TvxSqlFieldProxy* Left;
  TvxSqlFieldProxy* Right;

 protected:
  // Equality of the two fields' bytes under the member's rule.
  virtual bool ncEqual(const uint8_t* left, const uint8_t* right) = 0;
  // Bytes of the field in its owner's current record; nil when NULL.
  static const uint8_t* ncData(TvxSqlFieldProxy* field);
};

#define VX_NATIVE_COMPARER(Cls)                                                  \
  class Cls : public TvxSqlNativeComparer {                                      \
    VX_CLASS_INFO(Cls, TvxSqlNativeComparer)                                     \
   public:                                                                       \
    using TvxSqlNativeComparer::TvxSqlNativeComparer;                            \
                                                                                 \
   protected:                                                                    \
    bool ncEqual(const uint8_t* left, const uint8_t* right) override;            \
  };

VX_NATIVE_COMPARER(TvxSqlBooleanComparer)
VX_NATIVE_COMPARER(TvxSqlCharComparer)
VX_NATIVE_COMPARER(TvxSqlWideCharComparer)
VX_NATIVE_COMPARER(TvxSqlByteComparer)
VX_NATIVE_COMPARER(TvxSqlInt8Comparer)
VX_NATIVE_COMPARER(TvxSqlWord16Comparer)
VX_NATIVE_COMPARER(TvxSqlInt16Comparer)
VX_NATIVE_COMPARER(TvxSqlWord32Comparer)
VX_NATIVE_COMPARER(TvxSqlInt32Comparer)
VX_NATIVE_COMPARER(TvxSqlInt64Comparer)
VX_NATIVE_COMPARER(TvxSqlShortStringComparer)
VX_NATIVE_COMPARER(TvxSqlNullStringComparer)
VX_NATIVE_COMPARER(TvxSqlWideStringComparer)
#undef VX_NATIVE_COMPARER

// A comparer for the two fields chosen by the left field's type, or nil for
// other types and for short or null-terminated strings of different field
// lengths. The caller has checked that both types are equal.
std::unique_ptr<TvxSqlNativeComparer> CreateNativeComparer(TvxSqlFieldProxy* left, TvxSqlFieldProxy* right);
