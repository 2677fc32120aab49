// Native comparers: "=" and "<>" between two plain columns of the same field
// type, compared byte-wise straight from the two tables' record buffers; and
// any comparison of a plain integer column with an integer literal, read
// straight from the table's record buffer.
#pragma once
#include <cstdint>
#include <memory>

#include "vxllObjects.h"
#include "vxsqlNodeMemory.h"

class TvxSqlFieldProxy;
class TvxSqlTableFieldProxy;
class TvxSqlFieldRef;

// Answers of a native comparer; vxncUndecided only from a comparer that
// decides equal bytes alone (SameBytesOnly).
enum : uint8_t { vxncNull = 0, vxncNotEqual = 1, vxncEqual = 2, vxncUndecided = 3 };

class TvxSqlNativeComparer : public TvxObject {
  VX_CLASS_INFO(TvxSqlNativeComparer, TvxObject)
 public:
  // The fields are not owned; their table proxies outlive the comparer.
  TvxSqlNativeComparer(TvxSqlFieldProxy* left, TvxSqlFieldProxy* right) : Left(left), Right(right) {}
  // 0 when either field is NULL in its record buffer, 2 equal, 1 not equal;
  // with SameBytesOnly 2 only for equal texts that are not empty, else 3.
  uint8_t Compare();

  TvxSqlFieldProxy* Left;
  TvxSqlFieldProxy* Right;
  // Two text fields of one type, length and code page compared under a
  // locale or with blanks trimmed: equal stored texts are equal under
  // every locale and flag set (a text compares equal to itself), so equal
  // bytes decide "equal"; any other pair is left to the compare of the
  // values (3).
  bool SameBytesOnly = false;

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
// The SameBytesOnly comparer of two text fields (short, null-terminated or
// wide strings) of one type and length, 8-bit ones of one code page; nil
// for any other pair. The caller has checked that both types are equal.
std::unique_ptr<TvxSqlNativeComparer> CreateSameBytesComparer(TvxSqlFieldProxy* left, TvxSqlFieldProxy* right);

// A plain integer column of a stored table compared with an integer constant:
// the column's value is read from the record buffer as a native integer, with
// the same answers as the comparison of the two values as variants.
class TvxSqlConstantComparer : public TvxObject {
  VX_CLASS_INFO(TvxSqlConstantComparer, TvxObject)
 public:
  VX_SQL_NODE_MEMORY
  // The field is not owned; its table proxy outlives the comparer.
  TvxSqlConstantComparer(TvxSqlTableFieldProxy* field, int64_t value, bool fieldOnLeft)
      : Field(field), Value(value), FieldOnLeft(fieldOnLeft) {}
  // Answers of Compare: the column is NULL, the relation holds or not, or
  // the current field type is not one read here (the caller evaluates).
  enum : uint8_t { ccNull = 0, ccFalse = 1, ccTrue = 2, ccNotHandled = 3 };
  // `relation` is the comparison's relation as written (vxsrEqual ..
  // vxsrNotEqual), the column on the side FieldOnLeft says.
  uint8_t Compare(uint8_t relation) const;

  TvxSqlTableFieldProxy* Field;
  int64_t Value;
  bool FieldOnLeft;
  // The column's reference: while it points at another field (a grouped
  // query rebinds it to its intermediate) the comparer does not answer.
  const TvxSqlFieldRef* Ref = nullptr;
};

// Whether the field type is an integer type the constant comparer reads
// (the 64-bit type only while 64-bit variants stay integers).
bool vxSqlConstantComparerServes(uint8_t fieldType);
// The value of an integer field of the owner's current record as the
// constant comparer reads it (NULL answered apart); false for a type it does
// not serve.
bool vxSqlReadIntegerField(TvxSqlTableFieldProxy* field, int64_t& value, bool& null);
// The value of the field bytes `b` of an integer type the constant comparer
// serves, as vxSqlReadIntegerField reads them.
int64_t vxSqlIntegerFieldValue(uint8_t fieldType, const uint8_t* b);
