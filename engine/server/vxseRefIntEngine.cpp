// Referential-integrity engines: the rules of a table's "RefIntegrity" descriptor at work.
#include "vxseRefIntEngine.h"

#include <cstring>
#include <typeinfo>

#include "vxllFormat.h"
#include "vxllStartup.h"
#include "vxsdDataDictionary.h"
#include "vxsrServerBaseCursor.h"
#include "vxsrServerEngine.h"
#include "vxsrServerTableCursor.h"

namespace {

constexpr int kInsert = 33, kModify = 34, kDelete = 35;

// The pointer argument at `index` of a notification (nullptr when absent).
const void* ArgPointer(TvxNotifyArgs args, size_t index) {
  if (index >= args.size()) return nullptr;
  const auto* p = std::get_if<const void*>(&args[index]);
  return p ? *p : nullptr;
}

// Changes nested through cascades on this thread (R4).
thread_local int tNestingDepth = 0;

// The engine of a descriptor's class in family F: "Descriptor" becomes
// "Engine"; an unknown class raises Exc 15503 with the family's word.
template <class F, class Exc, class P, class D>
F* CreateInFamily(const char* word, P* parent, D* descriptor) {
  const std::string name = vxEngineClassNameOf(descriptor->ClassName());
  const auto* entry = TvxBaseRegisterableEngine::FindEngineClass<F>(name);
  if (!entry) vxRaiseUnknownEngine<Exc>(word, name);
  return entry->Create(parent, descriptor);
}

std::string Join(const std::vector<std::string>& names) {
  std::string s;
  for (size_t i = 0; i < names.size(); ++i) {
    if (i) s += ", ";
    s += names[i];
  }
  return s;
}

}  // namespace

// ==== target cursors =================================================================================

TvxBaseTargetCursorEngine::TvxBaseTargetCursorEngine(TvxReferenceEngine* parent,
                                                     TvxBaseTargetCursorDescriptor* descriptor)
    : parent_(parent), descriptor_(descriptor) {}

TvxBaseTargetCursorEngine::~TvxBaseTargetCursorEngine() {
  TvxPadlockGuard g(lock_);
  ++useCount_;  // R5: no release request frees the cursor meanwhile
  parent_->Unprepare();
  tceFreeCursor();
}

TvxBaseTargetCursorEngine* TvxBaseTargetCursorEngine::CreateFor(TvxReferenceEngine* parent,
                                                                TvxBaseTargetCursorDescriptor* descriptor) {
  return CreateInFamily<TvxBaseTargetCursorEngine, EvxBaseTargetCursorEngineException>("TargetCursor", parent,
                                                                                       descriptor);
}

void TvxBaseTargetCursorEngine::tceFreeCursor() {
  TvxAbstractCursor* c = cursor_;
  cursor_ = nullptr;
  if (!c) return;
  if (auto* sc = dynamic_cast<TvxServerBaseCursor*>(c)) sc->sbcSetChangeCallback(nullptr);
  c->Free();
}

void TvxBaseTargetCursorEngine::ReleaseIfUnused() {
  TvxPadlockGuard g(lock_);
  // R5: only an unused count is marked, and the mark goes (with whatever
  // uses arrived meanwhile) only once the cursor is gone.
  int32_t idle = 0;
  if (!useCount_.compare_exchange_strong(idle, kFreeing, std::memory_order_acq_rel, std::memory_order_relaxed))
    return;
  struct TUnmark {
    std::atomic<int32_t>& Count;
    ~TUnmark() { Count.fetch_sub(kFreeing, std::memory_order_release); }
  } unmark{useCount_};
  parent_->Unprepare();
  tceFreeCursor();
}

void TvxBaseTargetCursorEngine::Acquire() {
  // R5: a use that arrives while a release frees the cursor waits for the
  // padlock, which the release holds until the cursor is gone.
  if (useCount_.fetch_add(1, std::memory_order_acquire) < 0) TvxPadlockGuard g(lock_);
}

void TvxBaseTargetCursorEngine::ReleaseUse() { useCount_.fetch_sub(1, std::memory_order_release); }

TvxAbstractCursor* TvxBaseTargetCursorEngine::GetCursor() {
  if (cursor_) return cursor_;
  TvxAbstractCursor* c = nullptr;
  int32_t r = OpenCursor(parent_->GetParent()->GetCursor(), c);
  if (r != 0 || !c) {
    if (c) c->Free();
    throw EvxBaseTargetCursorEngineException::CreateCode(parent_->ViolationError(r ? r : vxec::InvalidHandle));
  }
  r = c->SwitchToIndex(parent_->GetDescriptor()->GetTargetIndex(), -1, false);
  if (r != 0) {
    c->Free();
    throw EvxBaseTargetCursorEngineException::CreateCode(r);
  }
  if (auto* sc = dynamic_cast<TvxServerBaseCursor*>(c))
    sc->sbcSetChangeCallback([this](TvxServerBaseCursor*) { ReleaseIfUnused(); });
  cursor_ = c;
  return c;
}

int32_t TvxCloneTargetCursorEngine::OpenCursor(TvxAbstractCursor* source, TvxAbstractCursor*& cursor) {
  return source->CursorClone(TvxServerOpenMode::ReadWrite, cursor);
}

int32_t TvxTableTargetCursorEngine::OpenCursor(TvxAbstractCursor* source, TvxAbstractCursor*& cursor) {
  auto* d = static_cast<TvxTableTargetCursorDescriptor*>(GetDescriptor());
  return source->GetDatabase()->OpenTable(cursor, d->GetTableName(), d->GetPassword(), TvxServerOpenMode::ReadWrite,
                                          TvxServerShareMode::Shared, source->GetTimeout(), false);
}

int32_t TvxRelativeTargetCursorEngine::OpenCursor(TvxAbstractCursor* source, TvxAbstractCursor*& cursor) {
  auto* d = static_cast<TvxRelativeTargetCursorDescriptor*>(GetDescriptor());
  auto* server = dynamic_cast<TvxServerBaseCursor*>(source);
  if (!server) return vxec::InvalidHandle;
  const std::string& path = d->GetPath();
  std::string name;
  if (!path.empty() && path[0] == '.') {
    if (int32_t r = source->GetTableName(name)) return r;
  } else {
    server->sbcGetRootTableName(name);
  }
  std::string password;
  server->sbcGetTablePassword(password);
  return source->GetDatabase()->OpenTable(cursor, name + ":" + path, password, TvxServerOpenMode::ReadWrite,
                                          TvxServerShareMode::Shared, source->GetTimeout(), false);
}

// ==== sources ==================================================================================================

TvxBaseSourceEngine::TvxBaseSourceEngine(TvxReferenceEngine* parent, TvxBaseSourceDescriptor* descriptor)
    : parent_(parent), descriptor_(descriptor) {
  sourceFields_ = dynamic_cast<TvxFieldsDescriptor*>(descriptor->GetRelated(TvxFieldsDescriptor::ClassInfo()));
  if (!sourceFields_)
    throw EvxBaseSourceEngineException::CreateCodeMsg(8712, "The source of a reference has no fields descriptor");
}

TvxBaseSourceEngine* TvxBaseSourceEngine::CreateFor(TvxReferenceEngine* parent, TvxBaseSourceDescriptor* descriptor) {
  return CreateInFamily<TvxBaseSourceEngine, EvxBaseSourceEngineException>("Source", parent, descriptor);
}

void TvxBaseSourceEngine::Bind(int32_t targetField, TvxAbstractCursor* target) {
  targetFields_ = target->GetTableDescriptor()->GetFieldsDescriptor();
  if (targetField < 0 || targetField >= targetFields_->Count())
    throw EvxBaseSourceEngineException::CreateCode(vxec::InvalidDescriptorNumber);
  targetField_ = targetField;
  targetOffset_ = targetFields_->GetField(targetField)->GetOffset();
}

int32_t TvxBaseSourceEngine::ClearTarget(int32_t, void* target) {
  targetFields_->SetRecordFieldNull(targetField_, target, true);
  return 0;
}

int32_t TvxBaseSourceEngine::SetTargetDefault(int32_t, TvxAbstractCursor* cursor, void* target) {
  auto* server = dynamic_cast<TvxServerBaseCursor*>(cursor);
  if (!server) throw EvxBaseSourceEngineException::CreateCodeMsg(vxec::InvalidHandle, "Invalid class typecast");
  if (TvxDefaultValueHandler* defaults = server->GetDefaultValueHandler())
    defaults->ApplyFieldDefault(target, targetField_);
  else
    targetFields_->SetRecordFieldNull(targetField_, target, true);
  return 0;
}

void TvxFieldSourceEngine::Bind(int32_t targetField, TvxAbstractCursor* target) {
  TvxBaseSourceEngine::Bind(targetField, target);
  const int32_t number = static_cast<TvxFieldSourceDescriptor*>(descriptor_)->GetFieldNumber();
  if (number < 0 || number >= sourceFields_->Count())
    throw EvxBaseSourceEngineException::CreateCodeFmt(vxec::InvalidDescriptorNumber, "Invalid field number: %d",
                                                      number);
  TvxFieldDescriptor* source = sourceFields_->GetField(number);
  TvxFieldDescriptor* dest = targetFields_->GetField(targetField_);
  sourceField_ = number;
  sourceOffset_ = source->GetOffset();
  // R190: a BLOB field's bytes name its data, they are not its value.
  const TvxFieldType type = source->GetFieldType();
  const bool blob = type == vxtBlob || type == vxtBlobMemo || type == vxtBlobGraphic || type == vxtBlobWideMemo;
  sourceLength_ = blob ? 0 : source->GetLength();
  sourceName_ = source->GetName();
  targetName_ = dest->GetName();
  converterObject_.reset();
  converterObject_ = TvxBaseFieldMapper::FindFieldMapper(source, parent_->GetParent()->GetCursor(), dest, target,
                                                         nullptr, converter_);
}

int32_t TvxFieldSourceEngine::CopyValue(int32_t, void* target, bool* isNull, const void* source) {
  if (sourceField_ < 0) return vxec::InvalidDescriptorNumber;
  if (sourceFields_->IsRecordFieldNull(sourceField_, source)) {
    if (isNull) *isNull = true;
    targetFields_->SetRecordFieldNull(targetField_, target, true);
    return 0;
  }
  targetFields_->SetRecordFieldNull(targetField_, target, false);
  if (!converter_.Assigned()) return vxec::InvalidFieldTransformation;
  const int32_t r = converter_(static_cast<const uint8_t*>(source) + sourceOffset_,
                               static_cast<uint8_t*>(target) + targetOffset_);
  if (r == 1) {
    targetFields_->SetRecordFieldNull(targetField_, target, true);
    return 0;
  }
  return r;
}

bool TvxFieldSourceEngine::bseAppendValue(const void* source, std::vector<uint8_t>& out) const {
  if (sourceField_ < 0 || sourceLength_ <= 0 || sourceFields_->IsRecordFieldNull(sourceField_, source)) return false;
  const auto* bytes = static_cast<const uint8_t*>(source) + sourceOffset_;
  out.insert(out.end(), bytes, bytes + sourceLength_);
  return true;
}

// ==== actions =================================================================================================

TvxBaseActionEngine* TvxBaseActionEngine::CreateFor(TvxReferenceEngine* parent, TvxBaseActionDescriptor* descriptor) {
  return CreateInFamily<TvxBaseActionEngine, EvxBaseActionEngineException>("Action", parent, descriptor);
}

TvxAbstractCursor* TvxBaseActionEngine::baeCursor() const { return parent_->GetTargetCursorEngine()->GetCursor(); }

void TvxBaseActionEngine::baeMarkCorrupt() {
  // R6: the level of the change (the target's own levels have ended).
  if (TvxAbstractTransContext* context = baeCursor()->GetDatabase()->GetTransContext()) {
    const auto pending = EvxBaseException::GetPendingError();
    context->TransactionCorrupt();
    EvxBaseException::StorePendingError(pending.first, pending.second);
  }
}

TvxBaseChangingActionEngine::TvxBaseChangingActionEngine(TvxReferenceEngine* parent,
                                                         TvxBaseActionDescriptor* descriptor)
    : TvxBaseActionEngine(parent, descriptor) {
  if (TvxAbstractCursor* source = parent->GetParent()->GetCursor()) source->ForceImplicitTransactions();
}

int32_t TvxBaseRewritingActionEngine::Execute(uint8_t, bool, TvxNotifyArgs args) {
  TvxAbstractCursor* c = baeCursor();
  void* record = parent_->Buffer1();
  int32_t r = c->SetToBegin();
  if (r == 0) r = c->RecordGetNext(2, record);
  while (r == 0) {
    r = WriteSources(c, record, args);
    if (r != 0) Raise(r);
    r = c->RecordModify(record, true);
    if (r != 0)
      c->RecordRelLock(false);
    else
      r = c->RecordGetNext(2, record);
  }
  return r == vxec::RecordAtEnd ? 0 : r;
}

#define VX_RI_WRITE(Name, Exc, Mode, Call)                                                                  \
  int32_t Tvx##Name##ActionEngine::WriteSources(TvxAbstractCursor* cursor, void* target, TvxNotifyArgs args) { \
    (void)cursor, (void)args;                                                                               \
    for (int i = 0; i < parent_->SourceCount(); ++i) {                                                      \
      TvxBaseSourceEngine* s = parent_->GetSource(i);                                                       \
      if (int32_t r = Call) return r;                                                                       \
    }                                                                                                       \
    return 0;                                                                                               \
  }                                                                                                         \
  void Tvx##Name##ActionEngine::Raise(int32_t code) const { throw Exc::CreateCode(code); }
VX_RI_WRITE(ClearDelete, EvxClearDeleteActionEngineException, 4, s->ClearTarget(4, target))
VX_RI_WRITE(SetDefaultDelete, EvxSetDefaultDeleteActionEngineException, 4, s->SetTargetDefault(4, cursor, target))
VX_RI_WRITE(ClearModify, EvxClearModifyActionEngineException, 3, s->ClearTarget(3, target))
VX_RI_WRITE(SetDefaultModify, EvxSetDefaultModifyActionEngineException, 3, s->SetTargetDefault(3, cursor, target))
VX_RI_WRITE(CascadeModify, EvxCascadeModifyActionEngineException, 3,
            s->CopyValue(3, target, nullptr, ArgPointer(args, 0)))
#undef VX_RI_WRITE

int32_t TvxCascadeDeleteActionEngine::Execute(uint8_t, bool, TvxNotifyArgs) {
  TvxAbstractCursor* c = baeCursor();
  const int32_t r = c->DeleteRecords();
  if (r != 0) baeMarkCorrupt();
  return r;
}

TvxActionCodes TvxCascadeDeleteActionEngine::AfterCodes() const { return TvxActionCodes().set(kDelete); }

int32_t TvxBlockDeleteActionEngine::Execute(uint8_t, bool, TvxNotifyArgs) {
  TvxAbstractCursor* c = baeCursor();
  if (int32_t r = c->SetToBegin()) return r;
  const int32_t r = c->RecordGetNext(0, nullptr);
  if (r == 0) return vxec::MasterHasDetails;
  // R3: only the end of the range proves that there are no children.
  return r == vxec::RecordAtEnd ? 0 : r;
}

TvxActionCodes TvxBlockDeleteActionEngine::BeforeCodes() const { return TvxActionCodes().set(kDelete); }

int32_t TvxBlockModifyActionEngine::Execute(uint8_t, bool, TvxNotifyArgs) {
  TvxAbstractCursor* c = baeCursor();
  if (int32_t r = c->SetToBegin()) return r;
  const int32_t r = c->RecordGetNext(0, nullptr);
  if (r == vxec::RecordAtEnd) return 0;
  baeMarkCorrupt();
  // R3: a child that cannot be read counts as a child.
  return r == 0 ? vxec::MasterHasDetails : r;
}

TvxActionCodes TvxBlockModifyActionEngine::AfterCodes() const { return TvxActionCodes().set(kModify); }

TvxServerTableCursor* TvxTargetRequiredActionEngine::ProbeCursor() const {
  // A table cursor of the engine's own class (the exact class, checked once
  // per change and action: no search through the class tree).
  TvxAbstractCursor* c = baeCursor();
  if (!c || typeid(*c) != typeid(TvxServerTableCursor)) return nullptr;
  auto* t = static_cast<TvxServerTableCursor*>(c);
  return t->tcCanProbe() ? t : nullptr;
}

int32_t TvxTargetRequiredActionEngine::Execute(uint8_t, bool, TvxNotifyArgs) {
  int32_t r;
  const bool noted = noted_;
  noted_ = false;
  if (TvxServerTableCursor* probe = ProbeCursor()) {
    // The reference's key probed at once: what the range's first read answers.
    bool found = false;
    // (What the probe finds for a signature noted before is kept here, R190.)
    r = probe->tcProbeKey(parent_->SourceCount(), parent_->Buffer1(), found, !noted);
    if (r == 0 && !found) r = vxec::RecordAtEnd;
  } else {
    TvxAbstractCursor* c = baeCursor();
    if ((r = c->SetToBegin())) return r;
    r = c->RecordGetNext(0, nullptr);
  }
  if (r == 0) return 0;
  baeMarkCorrupt();
  // A parent that cannot be read is reported with the read's own code.
  return r == vxec::RecordAtEnd ? vxec::MasterRecordMissing : r;
}

bool TvxTargetRequiredActionEngine::baeKnownToPass(const void* record, TPassNote& note) {
  note.Valid = false;
  noted_ = false;
  if (preparedAs_ != parent_->rePreparations()) {
    found_.pmForget();  // R190: the sources were bound anew
    preparedAs_ = parent_->rePreparations();
  }
  TvxServerTableCursor* probe = ProbeCursor();
  if (!probe || !parent_->reSourceSignature(record, signature_)) return false;
  if (!probe->tcProbeContext(parent_->SourceCount(), static_cast<int32_t>(signature_.size()), note.Context))
    return false;
  if (found_.pmHolds(note.Context, signature_.data())) return true;
  note.Valid = true;  // the context read before the probe's look
  noted_ = true;
  return false;
}

void TvxTargetRequiredActionEngine::baePassed(const TPassNote& note) {
  // Execute answers 0 only for a target found; the note only when the probe looked.
  if (note.Valid && preparedAs_ == parent_->rePreparations()) found_.pmAdd(note.Context, signature_.data());
}

TvxActionCodes TvxTargetRequiredActionEngine::AfterCodes() const {
  return TvxActionCodes().set(kInsert).set(kModify);
}

// ==== references ==============================================================================================

TvxReferenceEngine::TvxReferenceEngine(TvxRefIntegrityEngine* parent, TvxReferenceDescriptor* descriptor)
    : parent_(parent), descriptor_(descriptor) {
  target_.reset(TvxBaseTargetCursorEngine::CreateFor(this, descriptor->GetTargetCursor()));
  for (int i = 0; i < descriptor->SourceCount(); ++i)
    sources_.emplace_back(TvxBaseSourceEngine::CreateFor(this, descriptor->GetSource(i)));
  for (int i = 0; i < descriptor->ActionCount(); ++i)
    actions_.emplace_back(TvxBaseActionEngine::CreateFor(this, descriptor->GetAction(i)));
  RegisterActions();
}

TvxReferenceEngine::~TvxReferenceEngine() {
  sources_.clear();
  for (auto& l : lists_)
    for (auto& codes : l) codes.clear();
  actions_.clear();
  target_.reset();
  reFreeBuffers();
}

TvxReferenceEngine* TvxReferenceEngine::CreateFor(TvxRefIntegrityEngine* parent, TvxReferenceDescriptor* descriptor) {
  return CreateInFamily<TvxReferenceEngine, EvxReferenceEngineException>("Reference", parent, descriptor);
}

void TvxReferenceEngine::RegisterActions() {
  for (auto& a : actions_) {
    AddActionEngine(a.get(), true, a->BeforeCodes());
    AddActionEngine(a.get(), false, a->AfterCodes());
  }
}

void TvxReferenceEngine::AddActionEngine(TvxBaseActionEngine* engine, bool before, const TvxActionCodes& codes) {
  if (codes.none()) return;
  for (int code = 0; code < 40; ++code) {
    if (!codes.test(static_cast<size_t>(code))) continue;
    parent_->MarkCode(before, code);
    lists_[before ? 1 : 0][code].push_back(engine);
  }
}

void TvxReferenceEngine::reFreeBuffers() {
  buffer1_.clear();
  buffer1_.shrink_to_fit();
  buffer2_.clear();
  buffer2_.shrink_to_fit();
}

void TvxReferenceEngine::Prepare() {
  TvxAbstractCursor* c = target_->GetCursor();
  TvxBaseTableDescriptor* table = c->GetTableDescriptor();
  targetFields_ = table->GetFieldsDescriptor();
  if (buffer1_.empty()) {
    const size_t length = static_cast<size_t>(std::max<int32_t>(targetFields_->GetRecordLength(), 1));
    buffer1_.assign(length, 0);
    buffer2_.assign(length, 0);
  }
  if (!targetKey_) {
    TvxMainIndicesDescriptor* indices = table->GetIndicesDescriptor();
    const int n = indices ? indices->GetIndexFromName(descriptor_->GetTargetIndex()) : -1;
    if (n < 0) throw EvxReferenceEngineException::CreateCode(vxec::IndexDoesNotExist);
    auto* key = dynamic_cast<TvxCompKeyDescriptor*>(indices->GetIndex(n)->GetKeyDescriptor());
    if (!key) throw EvxReferenceEngineException::CreateCodeMsg(vxec::InvalidIndexDescriptor,
                                                              "A composite index is required");
    if (key->KeyFieldCount() < SourceCount())
      throw EvxReferenceEngineException::CreateCodeMsg(
          10004, "The reference descriptor has more fields than the target index.");
    targetKey_ = key;  // only after every check passed
  }
  for (int i = 0; i < SourceCount(); ++i) sources_[static_cast<size_t>(i)]->Bind(targetKey_->GetKeyField(i)->GetFieldNumber(), c);
  ++preparations_;  // R190
  prepared_ = true;
}

void TvxReferenceEngine::Unprepare() {
  reFreeBuffers();
  targetKey_ = nullptr;
  prepared_ = false;
}

bool TvxReferenceEngine::reKeyForRecord(const void* record, bool& hasNull) {
  hasNull = false;
  if (!prepared_) Prepare();
  targetFields_->InitRecord(buffer1_.data());
  for (auto& s : sources_) {
    bool wasNull = false;
    if (int32_t r = s->CopyValue(0, buffer1_.data(), &wasNull, record)) throw EvxReferenceEngineException::CreateCode(r);
    if (wasNull) {
      if (s->GetDescriptor()->GetSkipOnNull()) return false;
      hasNull = true;
    }
  }
  return true;
}

bool TvxReferenceEngine::reSourceSignature(const void* record, std::vector<uint8_t>& out) const {
  out.clear();
  if (!prepared_ || sources_.empty()) return false;
  for (const auto& s : sources_)
    if (!s->bseAppendValue(record, out)) return false;
  return !out.empty();
}

bool TvxReferenceEngine::SetRangeForRecord(const void* record, bool& hasNull) {
  if (!reKeyForRecord(record, hasNull)) return false;
  TvxAbstractCursor* c = target_->GetCursor();
  // The range ends where it starts: both bounds come from the one buffer
  // (the cursor takes the end's key from the start's).
  const int32_t n = SourceCount();
  if (int32_t r = c->SetRange(n, 0, true, buffer1_.data(), true, n, 0, true, buffer1_.data(), true))
    throw EvxReferenceEngineException::CreateCode(r);
  return true;
}

bool TvxReferenceEngine::KeyChanged(const void* newRecord, const void* oldRecord) {
  if (!prepared_) Prepare();
  TvxAbstractCursor* c = target_->GetCursor();
  targetFields_->InitRecord(buffer1_.data());
  targetFields_->InitRecord(buffer2_.data());
  for (auto& s : sources_) {
    if (int32_t r = s->CopyValue(2, buffer1_.data(), nullptr, newRecord))
      throw EvxReferenceEngineException::CreateCode(r);
    if (int32_t r = s->CopyValue(2, buffer2_.data(), nullptr, oldRecord))
      throw EvxReferenceEngineException::CreateCode(r);
  }
  int8_t result = 0;
  if (int32_t r = c->CompareKeys(SourceCount(), 0, true, buffer2_.data(), true, buffer1_.data(), result))
    throw EvxReferenceEngineException::CreateCode(r);
  return result != 0;
}

int32_t TvxReferenceEngine::Notify(uint8_t action, bool before, TvxNotifyArgs args) {
  if (action >= 40) return 0;
  std::vector<TvxBaseActionEngine*>& list = lists_[before ? 1 : 0][action];
  if (list.empty()) return 0;
  target_->Acquire();  // R5
  struct TRelease {
    TvxBaseTargetCursorEngine* Target;
    ~TRelease() { Target->ReleaseUse(); }
  } release{target_.get()};
  const void* newRecord = ArgPointer(args, 0);
  const void* oldRecord = ArgPointer(args, 1);
  const void* record = nullptr;
  bool useNew = false;
  switch (action) {
    case kInsert:
      record = ArgPointer(args, 1);
      break;
    case kDelete:
      record = ArgPointer(args, 0);
      break;
    case kModify:
      if (before) {
        record = newRecord;
      } else {
        if (!newRecord || !oldRecord) return vxec::InvalidParameter;
        if (!KeyChanged(newRecord, oldRecord)) return 0;
        useNew = list.front()->UsesNewKey();
        record = useNew ? newRecord : oldRecord;
      }
      break;
    default:
      return vxec::CapabilityNotSupported;
  }
  if (!record) return vxec::InvalidParameter;
  // R190: the only action of the code may know the answer already.
  TvxBaseActionEngine* only = list.size() == 1 ? list.front() : nullptr;
  TvxBaseActionEngine::TPassNote note;
  if (only && only->baeKnownToPass(record, note)) return 0;
  // The target cursor's range only for actions that read it.
  bool range = false;
  for (TvxBaseActionEngine* engine : list) range = range || engine->UsesRange();
  const auto key = [&](const void* from, bool& hasNull) {
    return range ? SetRangeForRecord(from, hasNull) : reKeyForRecord(from, hasNull);
  };
  bool hasNull = false;
  if (!key(record, hasNull)) return 0;
  for (TvxBaseActionEngine* engine : list) {
    if (hasNull && engine->GetDescriptor()->GetSkipOnNull()) continue;
    if (action == kModify && engine->UsesNewKey() != useNew) {
      useNew = !useNew;
      if (!key(useNew ? newRecord : oldRecord, hasNull)) return 0;
    }
    if (int32_t r = engine->Execute(action, before, args)) return ViolationError(r);  // R2
  }
  if (only && !hasNull) only->baePassed(note);
  return 0;
}

int32_t TvxReferenceEngine::ViolationError(int32_t code) {
  const auto pending = EvxBaseException::GetPendingError();
  const std::string detail =
      pending.first == code && !pending.second.empty() ? pending.second : std::string(vxCodeTextMarker);
  std::string source;
  if (TvxAbstractCursor* c = parent_->GetCursor()) c->GetTableName(source);
  std::string target;
  try {
    target = descriptor_->GetTargetCursor()->GetTableName();
  } catch (...) {
    if (auto* r = dynamic_cast<TvxRelativeTargetCursorDescriptor*>(descriptor_->GetTargetCursor()))
      target = r->GetPath();
  }
  std::vector<std::string> sourceNames, targetNames;
  for (auto& s : sources_) {
    sourceNames.push_back(s->GetSourceName());
    targetNames.push_back(s->GetTargetName());
  }
  const std::string text = "Referential Integrity Violation. " + source + "(" + Join(sourceNames) + ") -> " +
                           target + "(" + Join(targetNames) + "): " + detail;
  EvxBaseException::StorePendingError(code, text);
  return code;
}

// ==== the table's engine ========================================================================================

TvxRefIntegrityEngine::TvxRefIntegrityEngine(TvxRefIntegrityDescriptor* descriptor, TvxServerTableCursor* cursor)
    : TvxBaseRefIntegrityEngine(descriptor, cursor), descriptor_(descriptor), cursor_(cursor) {
  for (int i = 0; i < descriptor->ReferenceCount(); ++i)
    references_.emplace_back(TvxReferenceEngine::CreateFor(this, descriptor->GetReference(i)));
}

TvxRefIntegrityEngine::~TvxRefIntegrityEngine() {
  while (!references_.empty()) references_.pop_back();
}

TvxAbstractCursor* TvxRefIntegrityEngine::GetCursor() const { return cursor_; }

int32_t TvxRefIntegrityEngine::Notify(uint8_t action, bool before, TvxNotifyArgs args) {
  if (action >= 40 || !codes_[before ? 1 : 0].test(action)) return 0;  // R1
  if (tNestingDepth >= vxRefIntegrityMaxDepth) {  // R4
    EvxBaseException::StorePendingError(
        vxec::UpdateAborted,
        vxFormat("Referential integrity actions are nested more than %d changes deep; the change was refused.",
                 vxRefIntegrityMaxDepth));
    return vxec::UpdateAborted;
  }
  ++tNestingDepth;
  struct TLeave {
    ~TLeave() { --tNestingDepth; }
  } leave;
  for (size_t i = references_.size(); i > 0; --i)
    if (int32_t r = references_[i - 1]->Notify(action, before, args)) return r;
  return 0;
}

// ==== registration =============================================================================================

void vxseRefIntEngineStartup() {
  TvxBaseRegisterableEngine::RegisterEngine<TvxRefIntegrityEngine>();
  TvxBaseRegisterableEngine::RegisterEngine<TvxReferenceEngine>();
  TvxBaseRegisterableEngine::RegisterEngine<TvxCloneTargetCursorEngine>();
  TvxBaseRegisterableEngine::RegisterEngine<TvxTableTargetCursorEngine>();
  TvxBaseRegisterableEngine::RegisterEngine<TvxRelativeTargetCursorEngine>();
  TvxBaseRegisterableEngine::RegisterEngine<TvxFieldSourceEngine>();
  TvxBaseRegisterableEngine::RegisterEngine<TvxCascadeDeleteActionEngine>();
  TvxBaseRegisterableEngine::RegisterEngine<TvxClearDeleteActionEngine>();
  TvxBaseRegisterableEngine::RegisterEngine<TvxSetDefaultDeleteActionEngine>();
  TvxBaseRegisterableEngine::RegisterEngine<TvxBlockDeleteActionEngine>();
  TvxBaseRegisterableEngine::RegisterEngine<TvxCascadeModifyActionEngine>();
  TvxBaseRegisterableEngine::RegisterEngine<TvxClearModifyActionEngine>();
  TvxBaseRegisterableEngine::RegisterEngine<TvxSetDefaultModifyActionEngine>();
  TvxBaseRegisterableEngine::RegisterEngine<TvxBlockModifyActionEngine>();
  TvxBaseRegisterableEngine::RegisterEngine<TvxTargetRequiredActionEngine>();
}

void vxseRefIntEngineShutdown() {
  TvxBaseRegisterableEngine::UnregisterEngine<TvxRefIntegrityEngine>();
  TvxReferenceEngine::Registry().reset();
  TvxBaseTargetCursorEngine::Registry().reset();
  TvxBaseSourceEngine::Registry().reset();
  TvxBaseActionEngine::Registry().reset();
}
