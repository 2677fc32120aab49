// Referential-integrity engines: the rules of a table's "RefIntegrity"
// descriptor at work. Every table cursor of such a table owns one
// TvxRefIntegrityEngine, which hears the cursor's record notifications
// (33 insert, 34 modify, 35 delete; before and after each change) and runs
// the actions of each reference against the target records: it refuses or
// undoes a change that would break a reference, or it cascades, clears or
// defaults the target records through a cursor on the target table.
//
// A reference is one-directional: a foreign key is kept twice, in the child
// as a reference to the parent with a target-required action, and in the
// parent as a reference to the child with delete and modify actions.
//
// Five engine families, each with its own registry; an engine class is found
// from its descriptor's class name with "Descriptor" replaced by "Engine":
//   "RefIntegrity"  TvxRefIntegrityEngine
//   "Reference"     TvxReferenceEngine
//   "TargetCursor"  TvxCloneTargetCursorEngine, TvxTableTargetCursorEngine,
//                   TvxRelativeTargetCursorEngine
//   "Source"        TvxFieldSourceEngine
//   "Action"        the nine action engines
//
// Invariants:
//  R1. A notification whose action code no reference handles in that phase
//      answers 0 without touching any target cursor.
//  R2. Every non-zero answer of an action passes through ViolationError, so
//      the change fails with "Referential Integrity Violation. " and the
//      reference's tables and fields; a violation inside a cascaded change
//      is wrapped by each outer reference whose code matches.
//  R3. A blocking delete counts only "end of range" (8706) as "no children";
//      any other failure of the target read refuses the delete with its
//      code, so a child that cannot be seen (locked, timed out, unreadable)
//      is never orphaned.
//  R4. Cascades nest at most vxRefIntegrityMaxDepth changes deep on one
//      thread; a deeper one fails with 13062 and a text that names the
//      limit, instead of recursing without end through references that keep
//      changing each other's keys.
//  R5. A target cursor is freed only while no notification uses it. Every
//      notification raises the use count (an atomic change, no padlock)
//      before it looks at the cursor and lowers it after its last look.
//      The table's release request, under the engine's padlock, turns a
//      count of 0 into the freeing mark (a large negative count) in one
//      atomic step, frees the cursor and takes the mark away (keeping any
//      uses that arrived meanwhile) before it lets go of the padlock. A
//      notification that raised the count while the mark was on waits for
//      the padlock before it looks at the cursor, so it sees the cursor
//      gone (it opens a new one); one that raised it before the mark keeps
//      the request from freeing anything. The raise (acquire) and the
//      request's mark and unmark (acquire-release, release) order the
//      cursor's use and its free as the padlock did; the destructor still
//      raises the count under the padlock.
//  R6. The change that a reference acts on runs in a transaction level of
//      its own (the table cursor's record changes always do, TC3); an action
//      that fails after the change marks that level corrupt, and the cursor
//      rolls the level back, so the change and every cascaded change go
//      together.
//  R190. A target-required action lets an insert or modify pass without
//      building the target key or looking at the target only when the
//      reference's source values (every source a field of a fixed-length
//      type, none null: their stored bytes in order, the source signature)
//      were found there before by its probe (TC132 of the table cursor),
//      under the same probe context (the target table's change stamp read
//      before that look, the reader, the index, the field count) and the
//      same binding of the sources (a new Prepare forgets every signature).
//      The target key is a function of the signature under one binding, so
//      the earlier look answers for this one; a reader whose state refuses
//      access, a probe that cannot be made (filters) and a source that is
//      null or not a field of a fixed-length type take the full check, and
//      only found signatures are kept, so a missing target is always
//      looked for.
#pragma once
#include <atomic>
#include <bitset>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "vxllSync.h"
#include "vxsdDataDictionaryRefInt.h"
#include "vxsdFieldMapperBase.h"
#include "vxsrRefIntEngineBase.h"
#include "vxsrServerTableCursor.h"

VX_DECLARE_EXCEPTION(EvxRefIntegrityEngineException, EvxBaseRefIntegrityEngineException);
VX_DECLARE_EXCEPTION(EvxReferenceEngineException, EvxBaseRegisterableEngineException);
VX_DECLARE_EXCEPTION(EvxBaseTargetCursorEngineException, EvxBaseRegisterableEngineException);
VX_DECLARE_EXCEPTION(EvxBaseSourceEngineException, EvxBaseRegisterableEngineException);
VX_DECLARE_EXCEPTION(EvxBaseActionEngineException, EvxBaseRegisterableEngineException);
VX_DECLARE_EXCEPTION(EvxBaseDeleteActionEngineException, EvxBaseActionEngineException);
VX_DECLARE_EXCEPTION(EvxClearDeleteActionEngineException, EvxBaseDeleteActionEngineException);
VX_DECLARE_EXCEPTION(EvxSetDefaultDeleteActionEngineException, EvxBaseDeleteActionEngineException);
VX_DECLARE_EXCEPTION(EvxBaseModifyActionEngineException, EvxBaseActionEngineException);
VX_DECLARE_EXCEPTION(EvxCascadeModifyActionEngineException, EvxBaseModifyActionEngineException);
VX_DECLARE_EXCEPTION(EvxClearModifyActionEngineException, EvxBaseModifyActionEngineException);
VX_DECLARE_EXCEPTION(EvxSetDefaultModifyActionEngineException, EvxBaseModifyActionEngineException);

class TvxAbstractCursor;
class TvxServerBaseCursor;
class TvxServerTableCursor;
class TvxCompKeyDescriptor;
class TvxRefIntegrityEngine;
class TvxReferenceEngine;

namespace vxec {
constexpr int32_t MasterRecordMissing = 9733;
constexpr int32_t MasterHasDetails = 9734;
}  // namespace vxec

// Action codes 0 to 39 of a phase.
using TvxActionCodes = std::bitset<40>;
// Changes nested through cascades on one thread (R4).
constexpr int vxRefIntegrityMaxDepth = 32;

// ---- target cursors ---------------------------------------------------------------------------
class TvxBaseTargetCursorEngine : public TvxBaseRegisterableEngine {
  VX_CLASS_INFO(TvxBaseTargetCursorEngine, TvxBaseRegisterableEngine)
  VX_REGISTRY_FAMILY(TvxBaseTargetCursorEngine* (*)(TvxReferenceEngine*, TvxBaseTargetCursorDescriptor*))
 public:
  TvxBaseTargetCursorEngine(TvxReferenceEngine* parent, TvxBaseTargetCursorDescriptor* descriptor);
  // Unprepares the parent and frees the cursor, with the use count raised
  // so that no release request frees it meanwhile (R5).
  ~TvxBaseTargetCursorEngine() override;
  TvxBaseTargetCursorEngine(const TvxBaseTargetCursorEngine&) = delete;
  TvxBaseTargetCursorEngine& operator=(const TvxBaseTargetCursorEngine&) = delete;
  // The engine of the descriptor's class (15503 "Unknown TargetCursor engine: ...").
  static TvxBaseTargetCursorEngine* CreateFor(TvxReferenceEngine* parent, TvxBaseTargetCursorDescriptor* descriptor);

  // Opens the target cursor from the source cursor; answers an error code.
  virtual int32_t OpenCursor(TvxAbstractCursor* source, TvxAbstractCursor*& cursor) = 0;
  // The table's release request: frees the cursor when no notification uses it.
  virtual void ReleaseIfUnused();
  // Bracket every use of the cursor (R5).
  void Acquire();
  // (Release is the reference-counting operation of every engine object.)
  void ReleaseUse();
  // The cursor, opened and switched to the target index on first use;
  // raises EvxBaseTargetCursorEngineException with the open's code.
  TvxAbstractCursor* GetCursor();
  TvxAbstractCursor* PeekCursor() const { return cursor_; }
  TvxBaseTargetCursorDescriptor* GetDescriptor() const { return descriptor_; }

 protected:
  TvxReferenceEngine* parent_;

 private:
  void tceFreeCursor();
  TvxBaseTargetCursorDescriptor* descriptor_;
  // The use count while a release request frees the cursor (R5): far
  // below any count of uses, so that uses arriving meanwhile keep it negative.
  static constexpr int32_t kFreeing = INT32_MIN / 2;
  TvxPadlock lock_;
  std::atomic<int32_t> useCount_{0};
  TvxAbstractCursor* cursor_ = nullptr;  // owned
};

// A clone of the source cursor (a table referring to itself).
class TvxCloneTargetCursorEngine final : public TvxBaseTargetCursorEngine {
  VX_CLASS_INFO(TvxCloneTargetCursorEngine, TvxBaseTargetCursorEngine)
 public:
  using TvxBaseTargetCursorEngine::TvxBaseTargetCursorEngine;
  int32_t OpenCursor(TvxAbstractCursor* source, TvxAbstractCursor*& cursor) override;
};

// The table named by the descriptor, in the source cursor's database.
class TvxTableTargetCursorEngine final : public TvxBaseTargetCursorEngine {
  VX_CLASS_INFO(TvxTableTargetCursorEngine, TvxBaseTargetCursorEngine)
 public:
  using TvxBaseTargetCursorEngine::TvxBaseTargetCursorEngine;
  int32_t OpenCursor(TvxAbstractCursor* source, TvxAbstractCursor*& cursor) override;
};

// A nested table found by a path from the source table (".") or its root.
class TvxRelativeTargetCursorEngine final : public TvxBaseTargetCursorEngine {
  VX_CLASS_INFO(TvxRelativeTargetCursorEngine, TvxBaseTargetCursorEngine)
 public:
  using TvxBaseTargetCursorEngine::TvxBaseTargetCursorEngine;
  int32_t OpenCursor(TvxAbstractCursor* source, TvxAbstractCursor*& cursor) override;
};

// ---- sources -------------------------------------------------------------------------------------
class TvxBaseSourceEngine : public TvxBaseRegisterableEngine {
  VX_CLASS_INFO(TvxBaseSourceEngine, TvxBaseRegisterableEngine)
  VX_REGISTRY_FAMILY(TvxBaseSourceEngine* (*)(TvxReferenceEngine*, TvxBaseSourceDescriptor*))
 public:
  // The source table's fields must be found (8712 otherwise).
  TvxBaseSourceEngine(TvxReferenceEngine* parent, TvxBaseSourceDescriptor* descriptor);
  static TvxBaseSourceEngine* CreateFor(TvxReferenceEngine* parent, TvxBaseSourceDescriptor* descriptor);

  virtual std::string GetSourceName() const = 0;
  virtual std::string GetTargetName() const = 0;
  // Binds the source to target field `targetField` of `target`'s records.
  virtual void Bind(int32_t targetField, TvxAbstractCursor* target);
  // The source value of `source` into the target field of `target`; `isNull`
  // is set when the value was null (it is never cleared). Error code.
  virtual int32_t CopyValue(int32_t mode, void* target, bool* isNull, const void* source) = 0;
  virtual int32_t ClearTarget(int32_t mode, void* target);
  virtual int32_t SetTargetDefault(int32_t mode, TvxAbstractCursor* cursor, void* target);
  // Appends the source's stored bytes in `source` to `out` (R190); false
  // when the source has none that decide its value alone (a null, a BLOB,
  // a source other than a field), and `out` is then of no use.
  virtual bool bseAppendValue(const void* source, std::vector<uint8_t>& out) const {
    (void)source, (void)out;
    return false;
  }
  TvxBaseSourceDescriptor* GetDescriptor() const { return descriptor_; }

 protected:
  TvxReferenceEngine* parent_;
  TvxBaseSourceDescriptor* descriptor_;
  TvxFieldsDescriptor* sourceFields_ = nullptr;
  TvxFieldsDescriptor* targetFields_ = nullptr;
  int32_t targetField_ = -1;
  int32_t targetOffset_ = 0;
};

// A field of the source record, converted through the field converter matrix.
class TvxFieldSourceEngine final : public TvxBaseSourceEngine {
  VX_CLASS_INFO(TvxFieldSourceEngine, TvxBaseSourceEngine)
 public:
  using TvxBaseSourceEngine::TvxBaseSourceEngine;
  std::string GetSourceName() const override { return sourceName_; }
  std::string GetTargetName() const override { return targetName_; }
  void Bind(int32_t targetField, TvxAbstractCursor* target) override;
  // Null: the target field null. No converter: 10002. A converter answer
  // of 1 makes the target null.
  int32_t CopyValue(int32_t mode, void* target, bool* isNull, const void* source) override;
  bool bseAppendValue(const void* source, std::vector<uint8_t>& out) const override;

 private:
  int32_t sourceField_ = -1;
  int32_t sourceOffset_ = 0;
  int32_t sourceLength_ = 0;  // the stored bytes; 0 for a type whose bytes do not decide its value (BLOBs)
  std::string sourceName_;
  std::string targetName_;
  TvxFieldMapperMethod converter_;
  std::unique_ptr<TvxBaseFieldMapper> converterObject_;
};

// ---- actions ------------------------------------------------------------------------------------------
class TvxBaseActionEngine : public TvxBaseRegisterableEngine {
  VX_CLASS_INFO(TvxBaseActionEngine, TvxBaseRegisterableEngine)
  VX_REGISTRY_FAMILY(TvxBaseActionEngine* (*)(TvxReferenceEngine*, TvxBaseActionDescriptor*))
 public:
  TvxBaseActionEngine(TvxReferenceEngine* parent, TvxBaseActionDescriptor* descriptor)
      : parent_(parent), descriptor_(descriptor) {}
  static TvxBaseActionEngine* CreateFor(TvxReferenceEngine* parent, TvxBaseActionDescriptor* descriptor);

  // The action on the target records of the reference's range; error code.
  virtual int32_t Execute(uint8_t action, bool before, TvxNotifyArgs args) {
    (void)action, (void)before, (void)args;
    return 0;
  }
  virtual TvxActionCodes BeforeCodes() const { return {}; }
  virtual TvxActionCodes AfterCodes() const { return {}; }
  // Whether the range is built from the new record of a modify.
  virtual bool UsesNewKey() const { return false; }
  // Whether Execute reads the target cursor's range (the reference sets it
  // for the change); an action that probes the reference's key itself
  // answers false.
  virtual bool UsesRange() { return true; }
  // What an action may keep of a change it let pass (R190), valid for the
  // one notification that made it.
  struct TPassNote {
    TvxProbeMemo::TContext Context;
    bool Valid = false;
  };
  // Whether the action, the only one of its code, is known to let the
  // change of `record` pass without running (R190); `note` tells
  // baePassed what to keep when it then runs and passes.
  virtual bool baeKnownToPass(const void* record, TPassNote& note) {
    (void)record, (void)note;
    return false;
  }
  virtual void baePassed(const TPassNote& note) { (void)note; }
  TvxBaseActionDescriptor* GetDescriptor() const { return descriptor_; }

 protected:
  // Marks the target cursor's transaction corrupt (R6).
  void baeMarkCorrupt();
  TvxAbstractCursor* baeCursor() const;
  TvxReferenceEngine* parent_;
  TvxBaseActionDescriptor* descriptor_;
};

// Actions that change the target: force an implicit level per change of
// the source cursor when built.
class TvxBaseChangingActionEngine : public TvxBaseActionEngine {
  VX_CLASS_INFO(TvxBaseChangingActionEngine, TvxBaseActionEngine)
 public:
  TvxBaseChangingActionEngine(TvxReferenceEngine* parent, TvxBaseActionDescriptor* descriptor);
};

// Clear, set default and cascade modify: read and lock each target record,
// write the sources' target fields, rewrite it.
class TvxBaseRewritingActionEngine : public TvxBaseChangingActionEngine {
  VX_CLASS_INFO(TvxBaseRewritingActionEngine, TvxBaseChangingActionEngine)
 public:
  using TvxBaseChangingActionEngine::TvxBaseChangingActionEngine;
  int32_t Execute(uint8_t action, bool before, TvxNotifyArgs args) override;

 protected:
  // Writes the sources into the target record buffer; error code.
  virtual int32_t WriteSources(TvxAbstractCursor* cursor, void* target, TvxNotifyArgs args) = 0;
  virtual void Raise(int32_t code) const = 0;
};

class TvxCascadeDeleteActionEngine final : public TvxBaseChangingActionEngine {
  VX_CLASS_INFO(TvxCascadeDeleteActionEngine, TvxBaseChangingActionEngine)
 public:
  using TvxBaseChangingActionEngine::TvxBaseChangingActionEngine;
  int32_t Execute(uint8_t action, bool before, TvxNotifyArgs args) override;
  TvxActionCodes AfterCodes() const override;
};

#define VX_RI_REWRITING_ACTION(Name, Code)                                                      \
  class Tvx##Name##ActionEngine final : public TvxBaseRewritingActionEngine {                   \
    VX_CLASS_INFO(Tvx##Name##ActionEngine, TvxBaseRewritingActionEngine)                        \
   public:                                                                                      \
    using TvxBaseRewritingActionEngine::TvxBaseRewritingActionEngine;                           \
    TvxActionCodes AfterCodes() const override { return TvxActionCodes().set(Code); }           \
                                                                                                \
   protected:                                                                                   \
    int32_t WriteSources(TvxAbstractCursor* cursor, void* target, TvxNotifyArgs args) override; \
    void Raise(int32_t code) const override;                                                    \
  };
VX_RI_REWRITING_ACTION(ClearDelete, 35)
VX_RI_REWRITING_ACTION(SetDefaultDelete, 35)
VX_RI_REWRITING_ACTION(CascadeModify, 34)
VX_RI_REWRITING_ACTION(ClearModify, 34)
VX_RI_REWRITING_ACTION(SetDefaultModify, 34)
#undef VX_RI_REWRITING_ACTION

// Refuses a delete before it happens while the range holds a record (R3).
class TvxBlockDeleteActionEngine final : public TvxBaseActionEngine {
  VX_CLASS_INFO(TvxBlockDeleteActionEngine, TvxBaseActionEngine)
 public:
  using TvxBaseActionEngine::TvxBaseActionEngine;
  int32_t Execute(uint8_t action, bool before, TvxNotifyArgs args) override;
  TvxActionCodes BeforeCodes() const override;
};

// Fails a modify after it happened while the old key still has children.
class TvxBlockModifyActionEngine final : public TvxBaseChangingActionEngine {
  VX_CLASS_INFO(TvxBlockModifyActionEngine, TvxBaseChangingActionEngine)
 public:
  using TvxBaseChangingActionEngine::TvxBaseChangingActionEngine;
  int32_t Execute(uint8_t action, bool before, TvxNotifyArgs args) override;
  TvxActionCodes AfterCodes() const override;
};

// Fails an insert or modify after it happened when the new key has no target.
class TvxTargetRequiredActionEngine final : public TvxBaseChangingActionEngine {
  VX_CLASS_INFO(TvxTargetRequiredActionEngine, TvxBaseChangingActionEngine)
 public:
  using TvxBaseChangingActionEngine::TvxBaseChangingActionEngine;
  int32_t Execute(uint8_t action, bool before, TvxNotifyArgs args) override;
  TvxActionCodes AfterCodes() const override;
  bool UsesNewKey() const override { return true; }
  // A target table cursor without filters is probed for the key (no range).
  bool UsesRange() override { return !ProbeCursor(); }
  bool baeKnownToPass(const void* record, TPassNote& note) override;
  void baePassed(const TPassNote& note) override;

 private:
  TvxServerTableCursor* ProbeCursor() const;
  TvxProbeMemo found_;             // source signatures found by the probe (R190)
  std::vector<uint8_t> signature_;  // the last one asked for
  uint32_t preparedAs_ = 0;        // the reference's preparation the signatures belong to
  bool noted_ = false;             // the next Execute's find goes to found_ (the probe keeps none)
};

// ---- references -------------------------------------------------------------------------------------------
class TvxReferenceEngine : public TvxBaseRegisterableEngine {
  VX_CLASS_INFO(TvxReferenceEngine, TvxBaseRegisterableEngine)
  VX_REGISTRY_FAMILY(TvxReferenceEngine* (*)(TvxRefIntegrityEngine*, TvxReferenceDescriptor*))
 public:
  // Creates the target cursor engine, the sources and the actions, then
  // registers the actions' codes.
  TvxReferenceEngine(TvxRefIntegrityEngine* parent, TvxReferenceDescriptor* descriptor);
  // Frees sources, actions, target cursor engine and buffers, in that order.
  ~TvxReferenceEngine() override;
  TvxReferenceEngine(const TvxReferenceEngine&) = delete;
  TvxReferenceEngine& operator=(const TvxReferenceEngine&) = delete;
  static TvxReferenceEngine* CreateFor(TvxRefIntegrityEngine* parent, TvxReferenceDescriptor* descriptor);

  virtual void RegisterActions();
  virtual void AddActionEngine(TvxBaseActionEngine* engine, bool before, const TvxActionCodes& codes);
  // Opens the target, checks the target index (9997, 10023, 10004), binds
  // the sources, allocates the buffers.
  virtual void Prepare();
  virtual void Unprepare();
  // Range of the target cursor over the key built from `record`; false when
  // a skip-on-null source met a null (the reference then does nothing).
  virtual bool SetRangeForRecord(const void* record, bool& hasNull);
  // The key alone (Buffer1), for actions that probe it without the range;
  // false as SetRangeForRecord.
  bool reKeyForRecord(const void* record, bool& hasNull);
  // The source signature of `record` into `out` (R190): false while the
  // reference is not prepared or when a source has none.
  bool reSourceSignature(const void* record, std::vector<uint8_t>& out) const;
  // Counts the preparations: the sources are bound anew by each (R190).
  uint32_t rePreparations() const { return preparations_; }
  virtual bool KeyChanged(const void* newRecord, const void* oldRecord);
  virtual int32_t Notify(uint8_t action, bool before, TvxNotifyArgs args);
  // Stores "Referential Integrity Violation. ..." as the pending text of
  // `code` and answers `code` (R2).
  virtual int32_t ViolationError(int32_t code);

  TvxRefIntegrityEngine* GetParent() const { return parent_; }
  TvxReferenceDescriptor* GetDescriptor() const { return descriptor_; }
  TvxBaseTargetCursorEngine* GetTargetCursorEngine() const { return target_.get(); }
  int SourceCount() const { return static_cast<int>(sources_.size()); }
  TvxBaseSourceEngine* GetSource(int i) const { return sources_[static_cast<size_t>(i)].get(); }
  bool GetPrepared() const { return prepared_; }
  // Buffer 1 (range start, the record a rewriting action writes).
  void* Buffer1() { return buffer1_.data(); }

 private:
  void reFreeBuffers();
  TvxRefIntegrityEngine* parent_;
  TvxReferenceDescriptor* descriptor_;
  std::unique_ptr<TvxBaseTargetCursorEngine> target_;
  std::vector<std::unique_ptr<TvxBaseSourceEngine>> sources_;
  std::vector<std::unique_ptr<TvxBaseActionEngine>> actions_;
  std::vector<TvxBaseActionEngine*> lists_[2][40];  // [before][code], not owned
  bool prepared_ = false;
  uint32_t preparations_ = 0;
  TvxFieldsDescriptor* targetFields_ = nullptr;
  std::vector<uint8_t> buffer1_;
  std::vector<uint8_t> buffer2_;
  TvxCompKeyDescriptor* targetKey_ = nullptr;
};

// ---- the table's engine ------------------------------------------------------------------------------------
class TvxRefIntegrityEngine final : public TvxBaseRefIntegrityEngine {
  VX_CLASS_INFO(TvxRefIntegrityEngine, TvxBaseRefIntegrityEngine)
 public:
  // One reference engine per reference descriptor, in order.
  TvxRefIntegrityEngine(TvxRefIntegrityDescriptor* descriptor, TvxServerTableCursor* cursor);
  // Frees the references from the last to the first.
  ~TvxRefIntegrityEngine() override;
  // 0 at once for codes no reference handles in the phase (R1); otherwise
  // the references from the last to the first, the first non-zero answer.
  int32_t Notify(uint8_t action, bool before, TvxNotifyArgs args) override;
  // The codes some reference handles in the phase (R1).
  bool rieHears(uint8_t action, bool before) const override {
    return action < 40 && codes_[before ? 1 : 0].test(action);
  }

  TvxRefIntegrityDescriptor* GetDescriptor() const { return descriptor_; }
  TvxAbstractCursor* GetCursor() const;
  TvxServerTableCursor* GetTableCursor() const { return cursor_; }
  const TvxActionCodes& Codes(bool before) const { return codes_[before ? 1 : 0]; }
  void MarkCode(bool before, int code) { codes_[before ? 1 : 0].set(static_cast<size_t>(code)); }
  int ReferenceCount() const { return static_cast<int>(references_.size()); }
  TvxReferenceEngine* GetReference(int i) const { return references_[static_cast<size_t>(i)].get(); }

 private:
  TvxRefIntegrityDescriptor* descriptor_;
  TvxServerTableCursor* cursor_;
  TvxActionCodes codes_[2];  // [after, before]
  std::vector<std::unique_ptr<TvxReferenceEngine>> references_;
};

// Unit start-up: registers the engines in their families; shut-down removes
// TvxRefIntegrityEngine and frees the other four registries.
void vxseRefIntEngineStartup();
void vxseRefIntEngineShutdown();
