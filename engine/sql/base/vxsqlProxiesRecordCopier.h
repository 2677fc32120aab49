// Record copiers: the current record of one table proxy copied into the
// record of another, field by field through copiers chosen once per pair
// of fields, or as one block when both layouts are the same in field order.
//
// Invariants:
// R1. A block move is used only when every source field was mapped, in
//     order, onto the same field number of a target of equal record length
//     and field count, with equal types and units, and no field is a BLOB.
// R2. A BLOB number is never carried from one table's record into
//     another's: a BLOB goes by contents, or, into a temporary table of the
//     same database, as a new BLOB of the target that links to the stored
//     table's BLOB (a source BLOB that is itself such a link is followed,
//     so a link never points at another temporary table).
// R3. A copied result keeps the BLOB values it was made with: a link is
//     made only through a keeper of the stored table's BLOBs that the
//     result table holds (K1-K5 of vxsrBlobKeeper.h), for a BLOB the
//     source cursor read as the table's committed state under a shared
//     link of its transaction (TC470 of vxsrServerTableCursor.h), or a link
//     of a result that holds such a keeper. Every other BLOB (of a table
//     the reading transaction has written, read in a snapshot or outside a
//     transaction, of a temporary table, a link without keeper) goes by
//     contents.
#pragma once
#include <cstdint>
#include <memory>
#include <vector>

#include "vxllObjects.h"
#include "vxsqlBase.h"

class TvxSqlFieldProxy;
class TvxSqlTableProxy;
class TvxSqlTableFieldProxy;
class TvxServerTableCursor;
class TvxBaseFieldMapper;
struct TvxFieldMapperMethod;

VX_DECLARE_EXCEPTION(EvxSqlAbstractFieldCopierException, EvxSqlProxyException);
VX_DECLARE_EXCEPTION(EvxSqlMapFieldCopierException, EvxSqlAbstractFieldCopierException);

// Copies one field of the source record into one field of the target record.
class TvxSqlAbstractFieldCopier : public TvxObject {
  VX_CLASS_INFO(TvxSqlAbstractFieldCopier, TvxObject)
 public:
  VX_SQL_NODE_MEMORY
  // Neither proxy is owned; the target is a field of a table.
  TvxSqlAbstractFieldCopier(TvxSqlFieldProxy* source, TvxSqlTableFieldProxy* target)
      : source_(source), target_(target) {}
  virtual void Execute() = 0;

 protected:
  TvxSqlFieldProxy* source_;
  TvxSqlTableFieldProxy* target_;
};

// The field's bytes between identical layouts.
class TvxSqlBlitFieldCopier : public TvxSqlAbstractFieldCopier {
  VX_CLASS_INFO(TvxSqlBlitFieldCopier, TvxSqlAbstractFieldCopier)
 public:
  using TvxSqlAbstractFieldCopier::TvxSqlAbstractFieldCopier;
  void Execute() override;
};

// Where a field stands in its records: its null flag and its bytes, taken
// once from the layout (the record buffer itself is asked at each copy: the
// joins exchange buffers).
struct TvxSqlFieldSpot {
  explicit TvxSqlFieldSpot(TvxSqlFieldProxy* field);
  int32_t NullByte;
  uint8_t NullMask;
  int32_t Offset;
  int32_t Length;
};

// The source and target spots of a narrow copier.
struct TvxSqlNarrowSpots {
  TvxSqlNarrowSpots(TvxSqlFieldProxy* source, TvxSqlFieldProxy* target) : From(source), To(target) {}
  // Gives the target field the source's null flag; true when the value is
  // to be copied (the source is not Null).
  bool CopyNullFlag(const uint8_t* source, uint8_t* target) const {
    if (source[From.NullByte] & From.NullMask) {
      target[To.NullByte] |= To.NullMask;
      return false;
    }
    target[To.NullByte] &= static_cast<uint8_t>(~To.NullMask);
    return true;
  }
  TvxSqlFieldSpot From, To;
};

// The blit copier for field numbers below 256 on both sides: the null flags
// tested and set in place.
class TvxSqlNarrowBlitFieldCopier : public TvxSqlBlitFieldCopier {
  VX_CLASS_INFO(TvxSqlNarrowBlitFieldCopier, TvxSqlBlitFieldCopier)
 public:
  TvxSqlNarrowBlitFieldCopier(TvxSqlFieldProxy* source, TvxSqlTableFieldProxy* target);
  void Execute() override;

 private:
  TvxSqlNarrowSpots spots_;
};

// Between different layouts through the field mapper of the pair. A mapper
// answering 1 makes the target Null; another non-zero answer raises
// EvxSqlMapFieldCopierException with it. No mapper for the pair: 10002.
class TvxSqlMapFieldCopier : public TvxSqlAbstractFieldCopier {
  VX_CLASS_INFO(TvxSqlMapFieldCopier, TvxSqlAbstractFieldCopier)
 public:
  TvxSqlMapFieldCopier(TvxSqlFieldProxy* source, TvxSqlTableFieldProxy* target);
  ~TvxSqlMapFieldCopier() override;
  void Execute() override;

 protected:
  // The mapper's answer over the two fields' bytes: 1 makes the target
  // Null, another non-zero answer raises.
  void smfcMap(const uint8_t* source, uint8_t* target, int32_t targetField);

 private:
  std::unique_ptr<TvxBaseFieldMapper> mapper_;
  std::unique_ptr<TvxFieldMapperMethod> method_;
};

// The map copier for field numbers below 256 on both sides: the null flags
// tested and set in place.
class TvxSqlNarrowMapFieldCopier : public TvxSqlMapFieldCopier {
  VX_CLASS_INFO(TvxSqlNarrowMapFieldCopier, TvxSqlMapFieldCopier)
 public:
  TvxSqlNarrowMapFieldCopier(TvxSqlFieldProxy* source, TvxSqlTableFieldProxy* target);
  void Execute() override;

 private:
  TvxSqlNarrowSpots spots_;
};

// The narrow copier of a pair whose field mapper would write the source's
// value unchanged (same type and length, no recoding, no trimming: see
// TvxSqlRecordCopier::AddField): the bytes of numbers, dates, times and
// GUIDs, and a text's characters with its terminator or length byte,
// written as that mapper writes them, without the mapper's call.
class TvxSqlNarrowSameFieldCopier : public TvxSqlAbstractFieldCopier {
  VX_CLASS_INFO(TvxSqlNarrowSameFieldCopier, TvxSqlAbstractFieldCopier)
 public:
  enum class TKind : uint8_t { Bytes, WideText, NullText, ShortText };
  TvxSqlNarrowSameFieldCopier(TvxSqlFieldProxy* source, TvxSqlTableFieldProxy* target, TKind kind);
  void Execute() override;
  // The kind of copy for the pair, or false where the mapper is needed.
  static bool Applies(TvxSqlFieldProxy* source, TvxSqlFieldProxy* target, TKind& kind);

 private:
  TvxSqlNarrowSpots spots_;
  TKind kind_;
};

// BLOB contents: a new BLOB in the target table.
class TvxSqlBLOBFieldCopier : public TvxSqlAbstractFieldCopier {
  VX_CLASS_INFO(TvxSqlBLOBFieldCopier, TvxSqlAbstractFieldCopier)
 public:
  using TvxSqlAbstractFieldCopier::TvxSqlAbstractFieldCopier;
  void Execute() override;
};

// A BLOB into a temporary table as a link to the stored table's BLOB,
// kept for the result (R2, R3); else, and into any other table, by
// contents, as TvxSqlBLOBFieldCopier. The target gets a BLOB of its own (a
// link), which goes with its record.
class TvxSqlBLOBFieldRefCopier : public TvxSqlAbstractFieldCopier {
  VX_CLASS_INFO(TvxSqlBLOBFieldRefCopier, TvxSqlAbstractFieldCopier)
 public:
  // `referenceMode`: the record copier's BLOB reference mode, kept.
  TvxSqlBLOBFieldRefCopier(TvxSqlFieldProxy* source, TvxSqlTableFieldProxy* target, bool referenceMode)
      : TvxSqlAbstractFieldCopier(source, target), referenceMode_(referenceMode) {}
  void Execute() override;
  bool GetReferenceMode() const { return referenceMode_; }

 private:
  // R3: the link made, or false when the BLOB must go by contents.
  bool sbrLink(TvxServerTableCursor* sourceCursor, TvxServerTableCursor* targetCursor);
  bool referenceMode_;
};

// Through a value: read from the source, written with decimals.
class TvxSqlCalcFieldCopier : public TvxSqlAbstractFieldCopier {
  VX_CLASS_INFO(TvxSqlCalcFieldCopier, TvxSqlAbstractFieldCopier)
 public:
  using TvxSqlAbstractFieldCopier::TvxSqlAbstractFieldCopier;
  void Execute() override;
};

class TvxSqlRecordCopier : public TvxObject {
  VX_CLASS_INFO(TvxSqlRecordCopier, TvxObject)
 public:
  VX_SQL_NODE_MEMORY
  // `blobReferenceMode` is kept for the callers and by every BLOB link
  // copier; no copy step reads it.
  TvxSqlRecordCopier(bool blobsByValue, bool blobReferenceMode);
  ~TvxSqlRecordCopier() override;
  TvxSqlRecordCopier(const TvxSqlRecordCopier&) = delete;
  TvxSqlRecordCopier& operator=(const TvxSqlRecordCopier&) = delete;

  // Chooses the copier of the pair (the target must be a table's field):
  // with a system table on either side a blit copier for equal layouts (a
  // BLOB by contents, or as a link when BLOBs need not go by value), else a
  // value copier; a BLOB of the same database that does not go by value
  // the link copier when the source is a stored table or its BLOB is a
  // link, else by contents; every other field a map copier. Field numbers
  // below 256 on both sides take the narrow copiers.
  void AddField(TvxSqlFieldProxy* source, TvxSqlFieldProxy* target);
  // Copies the source's current record into the target's record buffer.
  void Execute();
  bool GetHasBlob() const { return hasBlob_; }
  bool GetWholeRecord() const { return prepared_ && wholeRecord_; }
  int32_t GetCopierCount() const { return static_cast<int32_t>(copiers_.size()); }
  bool GetBlobReferenceMode() const { return blobReferenceMode_; }

 private:
  std::vector<std::unique_ptr<TvxSqlAbstractFieldCopier>> copiers_;
  bool blobsByValue_;
  bool blobReferenceMode_;
  bool prepared_ = false;
  bool wholeRecord_ = false;
  int32_t nextField_ = 0;
  TvxSqlTableProxy* sourceTable_ = nullptr;
  TvxSqlTableProxy* targetTable_ = nullptr;
  bool hasBlob_ = false;
  bool notBlittable_ = false;
};
