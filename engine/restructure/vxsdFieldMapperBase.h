// The field converter matrix and the converter base class.
//
// A converter turns the value of one field (source type) into the value of
// another field (target type). The matrix holds, for each of the 31 x 31
// (source type, target type) pairs, the converter classes registered for it
// in registration order; FindFieldMapper asks them from the last registered
// to the first and takes the first that hands out a routine.
//
// Routine contract (TvxFieldMapperMethod): (data, source field bytes, target
// field bytes) -> 0 written, 1 the value becomes null, else an engine error
// code (10002 when a checking routine meets a value that does not fit). A
// routine writes only the target field's fdLength bytes, never reads past
// the source field's fdLength bytes, never touches null flags and is never
// called for a null source.
//
// Invariants:
// M1. The matrix is filled by the units' start-up (single-threaded) and only
//     read afterwards; lookups take no lock.
// M2. A class hands out an object only together with a routine; the caller
//     owns the object and keeps it as long as it uses the routine.
// M3. Converter objects are read-only after creation; one object may serve
//     several threads at once.
#pragma once
#include <cstdint>
#include <memory>
#include <vector>

#include "vxllObjects.h"
#include "vxsdFieldType.h"
#include "vxsdFieldMapperDescriptor.h"

class TvxFieldDescriptor;
class TvxAbstractCursor;
class TvxBaseFieldMapper;

using TvxFieldMapperProc = int32_t (*)(const void* data, const void* source, void* target);

// A converter routine: its code and the data handed to it as first argument
// (the converter object's state, or the class when it keeps none).
struct TvxFieldMapperMethod {
  TvxFieldMapperProc Code = nullptr;
  const void* Data = nullptr;

  bool Assigned() const { return Code != nullptr; }
  void Clear() {
    Code = nullptr;
    Data = nullptr;
  }
  int32_t operator()(const void* source, void* target) const { return Code(Data, source, target); }
};

// The arguments of the class method GetConverter and of FindFieldMapper.
#define VX_GET_CONVERTER_PARAMS                                                                             \
  TvxFieldDescriptor *sourceField, TvxAbstractCursor *sourceCursor, TvxFieldDescriptor *targetField,        \
      TvxAbstractCursor *targetCursor, const TvxFieldMapperDescriptor *mapperDescriptor, TvxFieldMapperMethod &method

// A class reference of the converter family: the class-info record and the
// class method GetConverter.
struct TvxFieldMapperClass {
  const TvxClassInfo& Info;
  std::unique_ptr<TvxBaseFieldMapper> (*GetConverter)(VX_GET_CONVERTER_PARAMS);
  const char* Name() const { return Info.Name; }
};

class TvxBaseFieldMapper : public TvxObject {
  VX_CLASS_INFO(TvxBaseFieldMapper, TvxObject)
 public:
  // The class method every converter class implements: clears `method`,
  // then, when the class serves the pair, assigns the routine and answers
  // the converter object it needs (none when it keeps no per-field state).
  // The base class serves nothing.
  static std::unique_ptr<TvxBaseFieldMapper> GetConverter(VX_GET_CONVERTER_PARAMS);

  // Clears `method`, asks the classes of the pair's matrix entry from the
  // last registered to the first, and stops at the first that assigns a
  // routine. No converter: none, with `method` unassigned (never raises for
  // that; callers report 10002). The descriptor may be null (= dlaFail).
  static std::unique_ptr<TvxBaseFieldMapper> FindFieldMapper(VX_GET_CONVERTER_PARAMS);
};

// The class reference of a converter class C.
template <class C>
const TvxFieldMapperClass* vxFieldMapperClassOf() {
  static const TvxFieldMapperClass cls{C::ClassInfo(), &C::GetConverter};
  return &cls;
}

// Appends `cls` to the entry (source, target); duplicates are not checked.
void RegisterFieldMapper(const TvxFieldMapperClass* cls, TvxFieldType source, TvxFieldType target);
// The classes of one entry in registration order.
const std::vector<const TvxFieldMapperClass*>& vxFieldMapperMatrixEntry(TvxFieldType source, TvxFieldType target);
// The number of registrations since the matrix was last emptied.
int vxFieldMapperRegistrationCount();

// Whether a routine of the pair may cut: true when the descriptor asks for
// best fit (no descriptor counts as dlaFail).
inline bool vxIsBestFit(const TvxFieldMapperDescriptor* d) { return d && d->GetDataLossAction() == dlaBestFit; }

// Unit start-up and shut-down: the matrix starts empty; shut-down frees it.
void vxsdFieldMapperBaseInit();
void vxsdFieldMapperBaseFini();
