// The BLOB converters of the converter matrix: BLOB to BLOB (copied by the
// target cursor, or re-encoded between code pages and between 8-bit and
// UTF-16 memo text), text fields into BLOBs and BLOBs into text fields.
// They reach the BLOBs through the server cursors that FindFieldMapper is
// given (source and target); without two server cursors no converter is
// offered. A BLOB field holds a 64-bit BLOB number, 0 meaning no BLOB.
//
// Answers: 0 written; the empty result when the source has nothing (BLOB 0,
// a BLOB of length 0, an empty text, nothing left after a conversion): 1
// under dlaBestFit (the caller writes null), 10002 otherwise; a cursor's
// error code unchanged.
//
// Invariants:
//  B1. An empty result always leaves the target BLOB number 0.
//  B2. A target BLOB is created only once every conversion that can fail
//      is done; when writing its bytes fails the new BLOB is deleted, the
//      target BLOB number is 0 and the write's code is answered (never the
//      deletion's 0).
//  B3. A BLOB text goes into a short or null-terminated string under a
//      checking action only when the whole text (not the BLOB field's 8
//      bytes) fits the target's capacity; otherwise 10002.
#pragma once
#include <memory>

#include "vxsdFieldMapperBase.h"

class TvxServerBaseCursor;

// What every BLOB converter object knows.
struct TvxBlobMapperFacts {
  TvxServerBaseCursor* Source = nullptr;  // not owned
  TvxServerBaseCursor* Target = nullptr;  // not owned
  int32_t SourceField = -1;               // field numbers in the cursors' tables
  int32_t TargetField = -1;
  TvxFieldType SourceType = vxtBlob;
  TvxFieldType TargetType = vxtBlob;
  int32_t SourceLength = 0;  // fdLength of the source
  int32_t TargetLength = 0;  // fdLength of the target
  bool TargetFixed = false;  // fdDecPl above 0: trailing blanks dropped
  uint16_t SourceCodePage = 0;
  uint16_t TargetCodePage = 0;
  bool BestFit = false;
  int32_t EmptyResult = 10002;
};

#define VX_BLOB_MAPPER_CLASS(Cls, Parent)                                                  \
  class Cls : public Parent {                                                             \
    VX_CLASS_INFO(Cls, Parent)                                                            \
   public:                                                                                \
    static std::unique_ptr<TvxBaseFieldMapper> GetConverter(VX_GET_CONVERTER_PARAMS);     \
  };

class TvxBlobMapper : public TvxBaseFieldMapper {
  VX_CLASS_INFO(TvxBlobMapper, TvxBaseFieldMapper)
 public:
  static std::unique_ptr<TvxBaseFieldMapper> GetConverter(VX_GET_CONVERTER_PARAMS);
  TvxBlobMapperFacts Facts;
};
VX_BLOB_MAPPER_CLASS(TvxBlobMemoToBlobMemoMapper, TvxBlobMapper)
VX_BLOB_MAPPER_CLASS(TvxBlobMemoToBlobWideMemoMapper, TvxBlobMapper)
VX_BLOB_MAPPER_CLASS(TvxBlobWideMemoToBlobMemoMapper, TvxBlobMapper)
VX_BLOB_MAPPER_CLASS(TvxNullStringToBlobMapper, TvxBlobMapper)
VX_BLOB_MAPPER_CLASS(TvxShortStringToBlobMapper, TvxBlobMapper)
VX_BLOB_MAPPER_CLASS(TvxWideStringToBlobMapper, TvxBlobMapper)
VX_BLOB_MAPPER_CLASS(TvxBlobToNullStringMapper, TvxBlobMapper)
VX_BLOB_MAPPER_CLASS(TvxBlobToShortStringMapper, TvxBlobMapper)
VX_BLOB_MAPPER_CLASS(TvxBlobToWideStringMapper, TvxBlobMapper)
VX_BLOB_MAPPER_CLASS(TvxBlobWideMemoToAnsiStringMapper, TvxBlobMapper)
VX_BLOB_MAPPER_CLASS(TvxBlobWideMemoToWideStringMapper, TvxBlobMapper)
#undef VX_BLOB_MAPPER_CLASS

// Registers the BLOB converters in the matrix (the server's start-up).
void vxsrFieldMapperInit();
void vxsrFieldMapperFini();
