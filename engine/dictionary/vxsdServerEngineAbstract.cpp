// The abstract server engine: object lists and counters, the links between
// databases and transaction contexts, cascaded shut-down and failure
// clean-up, the session's information text, fields (BLOBs included) as
// Variants, the cursor's fields source, and the table and alias name rules.
#include <cstring>
#include <string>

#include "vxllBytes.h"
#include "vxllFormatSettings.h"
#include "vxllLockedFuncs.h"
#include "vxllStartup.h"
#include "vxllWideStrings.h"
#include "vxsdFilterEngineHub.h"
#include "vxsdFilterEngineSimpleExpression.h"
#include "vxsdServerEngine.h"

// ---- modes from outside ----------------------------------------------------------------

int32_t vxModeFromNumber(int32_t value, TvxServerOpenMode& mode) noexcept {
  if (value < 0 || value > vxModeByte(TvxServerOpenMode::ReadWrite)) return vxec::InvalidParameter;
  mode = static_cast<TvxServerOpenMode>(value);
  return 0;
}

int32_t vxModeFromNumber(int32_t value, TvxServerShareMode& mode) noexcept {
  if (value < 0 || value > vxModeByte(TvxServerShareMode::SharedReadOnly)) return vxec::InvalidParameter;
  mode = static_cast<TvxServerShareMode>(value);
  return 0;
}

int32_t vxModeFromNumber(int32_t value, TvxPrepareMode& mode) noexcept {
  if (value < 0 || value > vxModeByte(TvxPrepareMode::Procedure)) return vxec::InvalidParameter;
  mode = static_cast<TvxPrepareMode>(value);
  return 0;
}

namespace {

using Guard = TvxPadlockGuard;

// Raises `code` through the exception class of `object`'s engine, or as a
// server exception when there is no engine.
[[noreturn]] void RaiseThroughEngine(const TvxAbstractServerObject* object, int32_t code) {
  if (object)
    if (TvxBaseServerEngine* engine = object->GetEngine())
      if (TvxExceptionClassRef raise = engine->bseExceptionClass()) raise(code);
  throw EvxServerException::CreateCode(code);
}

// Shuts down every object of `chain`; a failing Shutdown is converted by
// that object and the walk goes on.
void ShutdownAll(TvxPadlock& lock, TvxObjectChain& chain) {
  Guard g(lock);
  for (TvxObjectLink* l = chain.First(); l; l = l->Next) {
    try {
      l->Object->Shutdown();
    } catch (...) {
      l->Object->ConvertCurrentException();
    }
  }
}

// Frees every object of `chain` (each unlinks itself). An object whose
// destruction fails stays marked as being destroyed and is passed over.
void FreeAll(TvxPadlock& lock, TvxObjectChain& chain) {
  Guard g(lock);
  while (TvxAbstractServerObject* o = chain.FirstAlive()) {
    try {
      o->Free();
    } catch (...) {
      vxConvertCurrentException();
    }
  }
}

void CountOn(TvxBaseServerEngine* engine, TvxServerObjectKind kind, bool& counted) {
  if (!engine) return;
  engine->bseCount(kind, 1);
  counted = true;
}

void UncountOn(TvxBaseServerEngine* engine, TvxServerObjectKind kind, bool& counted) {
  if (!counted) return;
  counted = false;
  if (engine) engine->bseCount(kind, -1);
}

// Answers `code` after moving the pending reason to it.
int32_t MovePendingTo(int32_t code) {
  auto pending = EvxBaseException::GetPendingError();
  return EvxBaseException::SetPendingError(code, pending.second);
}

bool IsBlobType(TvxFieldType type) { return ((vxBlobFieldTypes >> static_cast<unsigned>(type)) & 1u) != 0; }

}  // namespace

// ---- TvxObjectChain ---------------------------------------------------------------------------

void TvxObjectChain::Append(TvxObjectLink& link) {
  if (link.Linked) return;
  link.Prev = last_;
  link.Next = nullptr;
  if (last_)
    last_->Next = &link;
  else
    first_ = &link;
  last_ = &link;
  link.Linked = true;
}

void TvxObjectChain::Remove(TvxObjectLink& link) {
  if (!link.Linked) return;
  (link.Prev ? link.Prev->Next : first_) = link.Next;
  (link.Next ? link.Next->Prev : last_) = link.Prev;
  link.Prev = link.Next = nullptr;
  link.Linked = false;
}

int32_t TvxObjectChain::Count() const {
  int32_t n = 0;
  for (TvxObjectLink* l = first_; l; l = l->Next) ++n;
  return n;
}

TvxAbstractServerObject* TvxObjectChain::FirstAlive() const {
  for (TvxObjectLink* l = first_; l; l = l->Next)
    if (!l->Object->GetDestroying()) return l->Object;
  return nullptr;
}

// ---- TvxAbstractTaskInfo ----------------------------------------------------------------------

TvxAbstractTaskInfo::TvxAbstractTaskInfo(TvxAbstractSession* session) : TvxExtendableServerObject(session) {
  sessionLink_.Object = this;
  if (session) {
    Guard g(session->tasksLock_);
    session->tasks_.Append(sessionLink_);
  }
}

TvxAbstractTaskInfo::~TvxAbstractTaskInfo() {
  if (TvxAbstractSession* session = GetSession()) {
    Guard g(session->tasksLock_);
    session->tasks_.Remove(sessionLink_);
  }
}

void TvxAbstractTaskInfo::Shutdown() {
  Cancel();
  TvxExtendableServerObject::Shutdown();
}

// ---- TvxAbstractSession -------------------------------------------------------------------------

TvxAbstractSession::TvxAbstractSession(TvxBaseServerEngine* engine, uint32_t timeout, std::string userName,
                                       std::string password, std::string connectedFrom)
    : TvxAbstractTimeoutObject(nullptr, timeout),
      engine_(engine),
      userName_(std::move(userName)),
      password_(std::move(password)),
      connectedFrom_(std::move(connectedFrom)) {
  lock_ = new TvxSimpleLock([this](TvxSimpleLock* lock) { asFailedCleanup(lock); });
  connectedSince_ = TvxStateComponent::vxNowHook();
  engineLink_.Object = this;
  if (engine_) {
    Guard g(engine_->sessionsLock_);
    engine_->sessions_.Append(engineLink_);
  }
}

TvxAbstractSession::~TvxAbstractSession() {
  asRemoveFromEngine();
  delete lock_;
  lock_ = nullptr;
}

void TvxAbstractSession::AfterConstruction() {
  TvxAbstractTimeoutObject::AfterConstruction();
  CountOn(engine_, vxsokSession, counted_);
}

void TvxAbstractSession::BeforeDestruction() {
  UncountOn(engine_, vxsokSession, counted_);
  TvxAbstractTimeoutObject::BeforeDestruction();
}

void TvxAbstractSession::Shutdown() {
  MarkFailed(true, true);
  TvxAbstractTimeoutObject::Shutdown();
}

int32_t TvxAbstractSession::GetClientVersion() const { return vxEngineVersion; }
int32_t TvxAbstractSession::GetServerVersion() const { return vxEngineVersion; }

void TvxAbstractSession::asRemoveFromEngine() {
  if (!engine_) return;
  Guard g(engine_->sessionsLock_);
  engine_->sessions_.Remove(engineLink_);
}

void TvxAbstractSession::MarkFailed(bool permanent, bool wait) {
  if (lock_) lock_->MarkFailed(permanent, wait);
}

void TvxAbstractSession::asFailedCleanup(TvxSimpleLock* lock) {
  ShutdownAll(tasksLock_, tasks_);
  ShutdownAll(databasesLock_, databases_);
  ShutdownAll(transContextsLock_, transContexts_);
  FreeAll(tasksLock_, tasks_);
  FreeAll(databasesLock_, databases_);
  FreeAll(transContextsLock_, transContexts_);
  __atomic_store_n(&cleanupDone_, true, __ATOMIC_RELEASE);
  if (lock) lock->SignalCleanupDone();
}

bool TvxAbstractSession::GetCleanupDone() const noexcept { return __atomic_load_n(&cleanupDone_, __ATOMIC_ACQUIRE); }

int32_t TvxAbstractSession::CheckSessionHandle(const void* pointer, TvxAbstractSession*& session) noexcept {
  return CheckHandleOf<TvxAbstractSession>(nullptr, pointer, session);
}

int32_t TvxAbstractSession::GetInfo(vxos::TStringList& list) {
  const std::string since = vxDateTimeToStr(connectedSince_, vxGlobalFormatSettings());
  const std::string id = std::to_string(reinterpret_cast<uintptr_t>(this));
  list.Add(vxEncodeExceptionProperty("Session.ID", id) + "Connected since: " + since +
           vxEncodeExceptionProperty("Session.ConnectedSince", since));
  if (!userName_.empty()) {
    list.Add("Username: " + userName_ + " [" + (authenticated_ ? "authenticated" : "not authenticated") + "]" +
             vxEncodeExceptionProperty("Session.UserName", userName_) +
             vxEncodeExceptionProperty("Session.Authenticated", authenticated_ ? "1" : "0"));
  } else {
    list.Add("anonymous User" + vxEncodeExceptionProperty("Session.UserName", ""));
  }
  if (!connectedFrom_.empty()) list.Add("Connected from: " + connectedFrom_);
  return 0;
}

std::vector<TvxAbstractTaskInfo*> TvxAbstractSession::GetTasks() {
  Guard g(tasksLock_);
  return tasks_.Objects<TvxAbstractTaskInfo>();
}

std::vector<TvxAbstractDatabase*> TvxAbstractSession::GetDatabases() {
  Guard g(databasesLock_);
  return databases_.Objects<TvxAbstractDatabase>();
}

std::vector<TvxAbstractTransContext*> TvxAbstractSession::GetTransContexts() {
  Guard g(transContextsLock_);
  return transContexts_.Objects<TvxAbstractTransContext>();
}

int32_t TvxAbstractSession::TaskCount() {
  Guard g(tasksLock_);
  return tasks_.Count();
}

int32_t TvxAbstractSession::DatabaseCount() {
  Guard g(databasesLock_);
  return databases_.Count();
}

int32_t TvxAbstractSession::TransContextCount() {
  Guard g(transContextsLock_);
  return transContexts_.Count();
}

// ---- TvxAbstractTransContext ---------------------------------------------------------------------

TvxAbstractTransContext::TvxAbstractTransContext(TvxAbstractSession* session, uint32_t timeout)
    : TvxBaseTransContext(session, timeout) {
  sessionLink_.Object = this;
  if (session) {
    Guard g(session->transContextsLock_);
    session->transContexts_.Append(sessionLink_);
  }
}

TvxAbstractTransContext::~TvxAbstractTransContext() {
  if (TvxAbstractSession* session = GetSession()) {
    Guard g(session->transContextsLock_);
    session->transContexts_.Remove(sessionLink_);
  }
}

void TvxAbstractTransContext::AfterConstruction() {
  TvxBaseTransContext::AfterConstruction();
  CountOn(GetEngine(), vxsokTransContext, counted_);
}

void TvxAbstractTransContext::Shutdown() {
  TvxBaseTransContext::Shutdown();
  atcMarkFailed();
}

void TvxAbstractTransContext::atcMarkFailed() {
  failed_ = true;
  atcRollbackAll();
}

void TvxAbstractTransContext::BeforeDestruction() {
  UncountOn(GetEngine(), vxsokTransContext, counted_);
  TvxBaseTransContext::BeforeDestruction();
  try {
    atcRollbackAll();
  } catch (...) {
    ConvertCurrentException();
  }
  // Every database still using this context moves to a new own one.
  TvxAbstractSession* session = GetSession();
  for (;;) {
    TvxAbstractDatabase* database;
    {
      Guard g(databasesLock_);
      TvxObjectLink* first = databases_.First();
      if (!first) break;
      database = static_cast<TvxAbstractDatabase*>(first->Object);
      database->adLeave(true);
    }
    TvxAbstractTransContext* own = nullptr;
    int32_t code = vxec::InvalidHandle;
    if (session && !session->GetDestroying()) {
      try {
        code = session->TransContextCreate(own, database->GetTimeout());
      } catch (...) {
        code = ConvertCurrentException();
      }
    }
    if (code == 0 && own) database->adJoin(own, true);
  }
}

std::vector<TvxAbstractDatabase*> TvxAbstractTransContext::GetDatabases() {
  Guard g(databasesLock_);
  return databases_.Objects<TvxAbstractDatabase>();
}

int32_t TvxAbstractTransContext::DatabaseCount() {
  Guard g(databasesLock_);
  return databases_.Count();
}

// ---- TvxAbstractDatabase -------------------------------------------------------------------------

TvxAbstractDatabase::TvxAbstractDatabase(TvxAbstractSession* session, TvxAbstractTransContext* transContext,
                                         uint32_t timeout)
    : TvxBaseTransContext(session, timeout) {
  sessionLink_.Object = this;
  contextLink_.Object = this;
  if (session) {
    Guard g(session->databasesLock_);
    session->databases_.Append(sessionLink_);
  }
  try {
    if (transContext) {
      adJoin(transContext, false);
    } else if (session) {
      int32_t code = session->TransContextCreate(transContext, timeout);
      if (code == 0 && !transContext) code = vxec::InvalidHandle;
      if (code != 0) RaiseThroughEngine(session, code);
      adJoin(transContext, true);
    }
  } catch (...) {
    if (session) {
      Guard g(session->databasesLock_);
      session->databases_.Remove(sessionLink_);
    }
    throw;
  }
}

TvxAbstractDatabase::~TvxAbstractDatabase() {
  // Normally done in BeforeDestruction already.
  adLeave(false);
  if (TvxAbstractSession* session = GetSession()) {
    Guard g(session->databasesLock_);
    session->databases_.Remove(sessionLink_);
  }
}

void TvxAbstractDatabase::adJoin(TvxAbstractTransContext* context, bool own) {
  transContext_ = context;
  if (own) ownTransContext_ = context;
  Guard g(context->databasesLock_);
  context->databases_.Append(contextLink_);
}

void TvxAbstractDatabase::adLeave(bool contextGoing) {
  TvxAbstractTransContext* context = transContext_;
  if (!context) return;
  {
    Guard g(context->databasesLock_);
    context->databases_.Remove(contextLink_);
  }
  transContext_ = nullptr;
  if (contextGoing && ownTransContext_ == context) ownTransContext_ = nullptr;
}

void TvxAbstractDatabase::AfterConstruction() {
  TvxBaseTransContext::AfterConstruction();
  CountOn(GetEngine(), vxsokDatabase, counted_);
}

TvxExtendableServerObject* TvxAbstractDatabase::GetParentObject() const { return transContext_; }

void TvxAbstractDatabase::SetTimeout(uint32_t milliseconds) {
  TvxBaseTransContext::SetTimeout(milliseconds);
  if (ownTransContext_) ownTransContext_->SetTimeout(milliseconds);
}

void TvxAbstractDatabase::Shutdown() {
  TvxBaseTransContext::Shutdown();
  if (ownTransContext_) ownTransContext_->Shutdown();
  ShutdownAll(cursorsLock_, cursors_);
  ShutdownAll(statementsLock_, statements_);
}

void TvxAbstractDatabase::BeforeDestruction() {
  UncountOn(GetEngine(), vxsokDatabase, counted_);
  TvxBaseTransContext::BeforeDestruction();
  adLeave(false);
  if (TvxAbstractSession* session = GetSession()) {
    Guard g(session->databasesLock_);
    session->databases_.Remove(sessionLink_);
  }
  FreeAll(statementsLock_, statements_);
  FreeAll(cursorsLock_, cursors_);
  if (TvxAbstractTransContext* own = ownTransContext_) {
    ownTransContext_ = nullptr;
    own->Free();
  }
}

#define VX_PASS_TO_CONTEXT(call)                      \
  if (!transContext_) return vxec::InvalidHandle; \
  return transContext_->call

int32_t TvxAbstractDatabase::StartTransaction(bool failSafe, bool flag) {
  VX_PASS_TO_CONTEXT(StartTransaction(failSafe, flag));
}
int32_t TvxAbstractDatabase::StartTransactionWith(bool failSafe, bool flag,
                                                  std::span<TvxAbstractCursor* const> cursors) {
  VX_PASS_TO_CONTEXT(StartTransactionWith(failSafe, flag, cursors));
}
int32_t TvxAbstractDatabase::Commit() { VX_PASS_TO_CONTEXT(Commit()); }
int32_t TvxAbstractDatabase::Rollback() { VX_PASS_TO_CONTEXT(Rollback()); }
int32_t TvxAbstractDatabase::TransactionCorrupt() { VX_PASS_TO_CONTEXT(TransactionCorrupt()); }
int32_t TvxAbstractDatabase::GetTransactionLevel(int32_t& level) { VX_PASS_TO_CONTEXT(GetTransactionLevel(level)); }

#undef VX_PASS_TO_CONTEXT

std::vector<TvxAbstractCursor*> TvxAbstractDatabase::GetCursors() {
  Guard g(cursorsLock_);
  return cursors_.Objects<TvxAbstractCursor>();
}

std::vector<TvxAbstractStatement*> TvxAbstractDatabase::GetStatements() {
  Guard g(statementsLock_);
  return statements_.Objects<TvxAbstractStatement>();
}

int32_t TvxAbstractDatabase::CursorCount() {
  Guard g(cursorsLock_);
  return cursors_.Count();
}

int32_t TvxAbstractDatabase::StatementCount() {
  Guard g(statementsLock_);
  return statements_.Count();
}

// ---- TvxAbstractCursor ------------------------------------------------------------------------------

TvxAbstractCursor::TvxAbstractCursor(TvxAbstractDatabase* database, uint32_t timeout)
    : TvxAbstractTimeoutObject(database, timeout), database_(database) {
  databaseLink_.Object = this;
  if (database_) {
    Guard g(database_->cursorsLock_);
    database_->cursors_.Append(databaseLink_);
  }
}

TvxAbstractCursor::~TvxAbstractCursor() {
  if (database_) {
    Guard g(database_->cursorsLock_);
    database_->cursors_.Remove(databaseLink_);
  }
}

void TvxAbstractCursor::AfterConstruction() {
  TvxAbstractTimeoutObject::AfterConstruction();
  CountOn(GetEngine(), vxsokCursor, counted_);
}

void TvxAbstractCursor::BeforeDestruction() {
  UncountOn(GetEngine(), vxsokCursor, counted_);
  TvxAbstractTimeoutObject::BeforeDestruction();
}

bool TvxAbstractCursor::pGetInterface(const TvxGuid& iid, void** obj) {
  if (iid == IID_IvxFieldsSource) {
    *obj = static_cast<IvxFieldsSource*>(this);
    return true;
  }
  return TvxAbstractTimeoutObject::pGetInterface(iid, obj);
}

void TvxAbstractCursor::acRaise(int32_t code) const { RaiseThroughEngine(this, code); }

TvxFieldsDescriptor* TvxAbstractCursor::acFields() {
  TvxBaseTableDescriptor* table = GetTableDescriptor();
  return table ? table->GetFieldsDescriptor() : nullptr;
}

int32_t TvxAbstractCursor::ForceImplicitTransactions() { acRaise(vxec::CapabilityNotSupported); }

int32_t TvxAbstractCursor::acRecordGetWithBookmark(TvxRecordStep step, uint8_t lockType, void* record,
                                                   void* bookmark, int32_t bookmarkSize) {
  int32_t r;
  switch (step) {
    case TvxRecordStep::Next: r = RecordGetNext(lockType, record); break;
    case TvxRecordStep::Prior: r = RecordGetPrior(lockType, record); break;
    default: r = RecordGet(lockType, record); break;
  }
  return r != 0 ? r : GetBookmark(bookmark, bookmarkSize);
}

void vxBlobBytesAsVariant(TvxFieldDescriptor& field, uint32_t length,
                          const std::function<uint32_t(void* buffer, uint32_t count)>& read, TvxVariant& value) {
  switch (field.GetFieldType()) {
    case vxtBlobMemo: {
      std::string bytes(length, '\0');
      bytes.resize(read(bytes.data(), length));
      value = TvxVariant(vxBytesToWideString(bytes.data(), bytes.size(), field.GetStorageCodePage()));
      break;
    }
    case vxtBlobWideMemo: {
      std::u16string text(length / 2, u'\0');
      text.resize(read(text.data(), static_cast<uint32_t>(text.size() * 2)) / 2);
      value = TvxVariant(text);
      break;
    }
    default: {
      std::vector<uint8_t> bytes(length);
      bytes.resize(read(bytes.data(), length));
      value = TvxVariant::ByteArray(bytes, 1);  // indexed from 1
      break;
    }
  }
}

void TvxAbstractCursor::GetFieldAsVariant(const void* record, int32_t index, TvxVariant& value) {
  TvxFieldsDescriptor* fields = acFields();
  if (!fields) throw EvxServerException::CreateCodeFmt(9999, "Index out of bounds: %d", static_cast<int>(index));
  if (index < 0 || index >= fields->Count() || !IsBlobType(fields->GetField(index)->GetFieldType())) {
    // The field descriptor's conversion (and its range check).
    fields->GetFieldAsVariant(record, index, value);
    return;
  }
  TvxFieldDescriptor* field = fields->GetField(index);
  if (!record || fields->IsRecordFieldNull(index, record)) {
    value = TvxVariant::Null();
    return;
  }
  const uint64_t blobNumber = vxll::Load<uint64_t>(static_cast<const uint8_t*>(record) + field->GetOffset());
  uint32_t length = 0;
  int32_t code = BlobGetLength(index, length, blobNumber, false);
  if (code != 0) acRaise(code);
  if (length == 0) {
    value = TvxVariant::Null();
    return;
  }
  vxBlobBytesAsVariant(
      *field, length,
      [&](void* buffer, uint32_t count) -> uint32_t {
        TvxStaticMemoryStream stream(buffer, static_cast<int32_t>(count));
        int32_t r = BlobRead(index, 0, blobNumber, count, &stream, false);
        if (r != 0) acRaise(r);
        return static_cast<uint32_t>(stream.GetPosition());
      },
      value);
}

bool TvxAbstractCursor::GetFieldData(int32_t index, std::string_view name, const void* record, TvxFieldType& type,
                                     int32_t& size, bool& isNull, const uint8_t*& data) {
  TvxFieldsDescriptor* fields = acFields();
  return fields && fields->GetFieldData(index, name, record, type, size, isNull, data);
}

int32_t TvxAbstractCursor::FieldIndexByName(std::string_view name) {
  TvxFieldsDescriptor* fields = acFields();
  return fields ? fields->FieldIndexByName(name) : -1;
}

int32_t TvxAbstractCursor::FieldCount() {
  TvxFieldsDescriptor* fields = acFields();
  return fields ? fields->FieldCount() : 0;
}

IvxFieldTypeInfo* TvxAbstractCursor::GetFieldTypeInfo(int32_t index) {
  TvxFieldsDescriptor* fields = acFields();
  return fields ? fields->GetFieldTypeInfo(index) : nullptr;
}

// ---- TvxAbstractStatement ----------------------------------------------------------------------

TvxAbstractStatement::TvxAbstractStatement(TvxAbstractDatabase* database, uint32_t timeout)
    : TvxAbstractTimeoutObject(database, timeout), database_(database) {
  databaseLink_.Object = this;
  if (database_) {
    Guard g(database_->statementsLock_);
    database_->statements_.Append(databaseLink_);
  }
}

TvxAbstractStatement::~TvxAbstractStatement() {
  if (database_) {
    Guard g(database_->statementsLock_);
    database_->statements_.Remove(databaseLink_);
  }
}

void TvxAbstractStatement::AfterConstruction() {
  TvxAbstractTimeoutObject::AfterConstruction();
  CountOn(GetEngine(), vxsokStatement, counted_);
}

void TvxAbstractStatement::BeforeDestruction() {
  UncountOn(GetEngine(), vxsokStatement, counted_);
  TvxAbstractTimeoutObject::BeforeDestruction();
}

// ---- TvxBaseServerEngine --------------------------------------------------------------------------

const TvxClassInfo* TvxBaseServerEngine::EngineMonitorClass = nullptr;

TvxBaseServerEngine::TvxBaseServerEngine(TvxComponentRoot* owner)
    : TvxStateComponent(owner), monitors_(std::make_unique<TvxListPortal>(new TvxSortedList)) {}

TvxBaseServerEngine::~TvxBaseServerEngine() { bseFreeSessions(); }

void TvxBaseServerEngine::bseFreeSessions() {
  Guard g(sessionsLock_);
  while (TvxAbstractServerObject* session = sessions_.FirstAlive()) {
    try {
      session->Free();
    } catch (...) {
      vxConvertCurrentException();
    }
  }
}

void TvxBaseServerEngine::bseObjectCreated(TvxAbstractServerObject* object) {
  TvxWriteableList* list = monitors_->BeginRead();
  try {
    for (int32_t i = 0; i < list->Count(); ++i) {
      auto* monitor = static_cast<TvxBaseEngineMonitor*>(static_cast<TvxComponent*>(list->GetItem(i)));
      if (monitor->GetState() > vxsStopped) monitor->ObjectCreated(object);
    }
  } catch (...) {
    monitors_->EndRead();
    throw;
  }
  monitors_->EndRead();
}

void TvxBaseServerEngine::bseObjectDestroyed(TvxAbstractServerObject* object) {
  TvxWriteableList* list = monitors_->BeginRead();
  try {
    for (int32_t i = 0; i < list->Count(); ++i) {
      auto* monitor = static_cast<TvxBaseEngineMonitor*>(static_cast<TvxComponent*>(list->GetItem(i)));
      if (monitor->GetState() > vxsStopped) monitor->ObjectDestroyed(object);
    }
  } catch (...) {
    monitors_->EndRead();
    throw;
  }
  monitors_->EndRead();
}

int32_t TvxBaseServerEngine::SessionOpen(TvxAbstractSession*& session, const std::string& userName,
                                         const std::string& password, const std::string& connectedFrom,
                                         uint32_t timeout) {
  return SessionOpenEx(session, userName, password, connectedFrom, timeout, vxEngineVersion);
}

// The monitor list holds the monitors as components (their address as a
// TvxComponent), so that a monitor going away is found by that address.
void TvxBaseServerEngine::vxcAddDependent(TvxComponent* component) {
  TvxStateComponent::vxcAddDependent(component);
  if (!component || !EngineMonitorClass || !component->InheritsFrom(*EngineMonitorClass)) return;
  if (dynamic_cast<TvxBaseEngineMonitor*>(component)) monitors_->Add(component);
}

void TvxBaseServerEngine::vxcRemoveDependent(TvxComponent* component) {
  TvxStateComponent::vxcRemoveDependent(component);
  if (component && monitors_) monitors_->Remove(component);
}

int32_t TvxBaseServerEngine::MonitorCount() { return monitors_->Count(); }

void TvxBaseServerEngine::GetStatsCaptions(std::vector<std::string>& captions) const {
  TvxStateComponent::GetStatsCaptions(captions);
  for (const char* caption : {"Sessions", "Databases", "Transaction Contexts", "Cursors", "Statements"})
    captions.push_back(caption);
}

void TvxBaseServerEngine::GetStatsValues(std::vector<std::string>& values) const {
  TvxStateComponent::GetStatsValues(values);
  for (TvxServerObjectKind kind : {vxsokSession, vxsokDatabase, vxsokTransContext, vxsokCursor, vxsokStatement})
    values.push_back(vxFormatThousands(GetCount(kind)));
}

void TvxBaseServerEngine::scStopping() {
  TvxStateComponent::scStopping();
  bseFreeSessions();
}

int32_t TvxBaseServerEngine::GetCount(TvxServerObjectKind kind) const noexcept {
  return __atomic_load_n(&counters_[kind], __ATOMIC_ACQUIRE);
}

void TvxBaseServerEngine::bseCount(TvxServerObjectKind kind, int32_t delta) noexcept {
  vxLockedExchangeAdd(&counters_[kind], delta);
}

std::vector<TvxAbstractSession*> TvxBaseServerEngine::GetSessions() {
  Guard g(sessionsLock_);
  return sessions_.Objects<TvxAbstractSession>();
}

int32_t TvxBaseServerEngine::SessionListCount() {
  Guard g(sessionsLock_);
  return sessions_.Count();
}

// ---- names ---------------------------------------------------------------------------------------

bool vxIsReservedTableName(std::string_view name) {
  if (name.size() >= 3 && name.front() == '<' && name.back() == '>') return true;
  return name.size() >= 4 && name.substr(0, 3) == "###" && name[3] != '#';
}

bool vxIsGlobalTempTableName(std::string_view name) {
  return name.size() >= 3 && name.substr(0, 2) == "##" && name[2] != '#';
}

bool vxIsLocalTempTableName(std::string_view name) {
  return name.size() >= 2 && name[0] == '#' && name[1] != '#';
}

int32_t vxCheckTableName(std::string_view name, bool required, bool allowDollar) {
  int32_t code;
  if (name.find(':') != std::string_view::npos) {
    code = EvxBaseException::SetPendingError(vxec::InvalidTableName, std::string(vxCodeTextMarker) +
                                                                         " Child name separators \":\" are not allowed.");
  } else {
    std::string_view checked = name;
    if (name.size() >= 3 && name.front() == '<' && name.back() == '>') checked = name.substr(1, name.size() - 2);
    code = vxValidateIdentifier(checked, vxec::InvalidTableName, !required, allowDollar);
  }
  if (code != 0 && required && name.empty()) code = MovePendingTo(vxec::TableNotFound);
  return code;
}

int32_t vxCheckTablePath(std::string_view path, bool required, bool allowDollar) {
  if (path.empty()) {
    if (!required) return 0;
    return EvxBaseException::SetPendingError(vxec::TableNotFound,
                                             std::string(vxCodeTextMarker) + " Empty string is not allowed.");
  }
  size_t colon = path.find(':');
  int32_t code = vxCheckTableName(path.substr(0, colon), false, allowDollar);
  while (code == 0 && colon != std::string_view::npos) {
    size_t next = path.find(':', colon + 1);
    std::string_view segment =
        path.substr(colon + 1, next == std::string_view::npos ? std::string_view::npos : next - colon - 1);
    if (segment != "." && segment != "..") code = vxValidateIdentifier(segment, vxec::InvalidTableName, false, true);
    colon = next;
  }
  return code;
}

int32_t vxCheckAliasName(std::string_view name, bool required) {
  int32_t code = vxValidateIdentifier(name, vxec::InvalidAliasName, false, true);
  if (code != 0 && required && name.empty()) code = MovePendingTo(vxec::UnknownDatabase);
  return code;
}

// ---- filter wrappers and chains ---------------------------------------------------------------

namespace {
// Runs FilterAdd or KeyFilterAdd with a descriptor that is freed afterwards.
template <class MakeDescriptor, class Add>
int32_t AddWrapped(TvxAbstractCursor* cursor, TvxBaseFilterEngine*& handle, MakeDescriptor make, Add add) {
  handle = nullptr;
  try {
    std::unique_ptr<TvxBaseFilterDescriptor> descriptor(make());
    return add(descriptor.get(), handle);
  } catch (...) {
    return cursor->ConvertCurrentException();
  }
}
}  // namespace

int32_t TvxAbstractCursor::FilterAddSimpleExpression(const void* expression, TvxBaseFilterEngine*& handle) {
  return AddWrapped(
      this, handle, [&] { return new TvxSimpleExpressionFilterDescriptor(expression); },
      [&](TvxBaseFilterDescriptor* d, TvxBaseFilterEngine*& h) { return FilterAdd(d, h); });
}

int32_t TvxAbstractCursor::FilterAddCallback(intptr_t userData, TvxFilterCallback callback,
                                             TvxBaseFilterEngine*& handle) {
  return AddWrapped(
      this, handle, [&] { return new TvxCallbackFilterDescriptor(userData, callback); },
      [&](TvxBaseFilterDescriptor* d, TvxBaseFilterEngine*& h) { return FilterAdd(d, h); });
}

int32_t TvxAbstractCursor::KeyFilterAddSimpleExpression(const void* expression, TvxBaseFilterEngine*& handle) {
  return AddWrapped(
      this, handle, [&] { return new TvxSimpleExpressionFilterDescriptor(expression); },
      [&](TvxBaseFilterDescriptor* d, TvxBaseFilterEngine*& h) { return KeyFilterAdd(d, h); });
}

int32_t TvxAbstractCursor::KeyFilterAddCallback(intptr_t userData, TvxFilterCallback callback,
                                                TvxBaseFilterEngine*& handle) {
  return AddWrapped(
      this, handle, [&] { return new TvxCallbackFilterDescriptor(userData, callback); },
      [&](TvxBaseFilterDescriptor* d, TvxBaseFilterEngine*& h) { return KeyFilterAdd(d, h); });
}

TvxBaseFilterEngine* TvxAbstractCursor::acChainAdd(TvxBaseFilterEngine*& chain, TvxBaseFilterEngine* engine) {
  if (!chain) {
    chain = engine;
  } else if (auto* hub = dynamic_cast<TvxFilterEngineHub*>(chain)) {
    hub->Add(engine);
  } else {
    chain = new TvxFilterEngineHub(chain, engine);
  }
  return engine;
}

int32_t TvxAbstractCursor::acChainActivate(TvxBaseFilterEngine* chain, TvxBaseFilterEngine* handle) {
  return chain ? chain->Activate(handle) : vxec::InvalidFilterHandle;
}

int32_t TvxAbstractCursor::acChainDeactivate(TvxBaseFilterEngine* chain, TvxBaseFilterEngine* handle) {
  return chain ? chain->Deactivate(handle) : vxec::InvalidFilterHandle;
}

int32_t TvxAbstractCursor::acChainRemove(TvxBaseFilterEngine*& chain, TvxBaseFilterEngine* handle) {
  if (!chain) return vxec::InvalidFilterHandle;
  if (!handle) {
    acChainFree(chain, false);
    return 0;
  }
  return chain->Remove(handle, chain);
}

void TvxAbstractCursor::acChainFree(TvxBaseFilterEngine*& chain, bool detach) {
  TvxBaseFilterEngine* old = chain;
  chain = nullptr;
  if (!old) return;
  if (detach) old->Detach();
  delete old;
}
