// Client components on the abstract server engine.
#include "vxdb.h"

#include <cctype>

#include "vxllLockedFuncs.h"
#include "vxosNls.h"
#include "vxpvHooks.h"

namespace {

constexpr int32_t kInvalidParameter = 9986;
constexpr int32_t kIllegalReentry = 8455;
constexpr int32_t kUnknownUser = 10036;
constexpr int32_t kNoServerConnection = 11278;
constexpr int32_t kNoServerEngine = 15465;
constexpr int32_t kNoUserTransaction = 10257;

constexpr const char* kConnectedFrom = "direct";
constexpr const char* kMsgDefaultSessionInOtherThread = "Default session has been used in another thread";
constexpr const char* kMsgNoOwningSession = "No owning session";
constexpr const char* kMsgNoAlias = "AliasName or AliasPath must be specified";
constexpr const char* kMsgImplicitAlias = "AliasName can't be changed for an implicit database";
constexpr const char* kMsgNoDatabase = "DataSet cannot open its database";

// The calling thread's default session (C3).
thread_local TvxBaseSession* t_defaultSession = nullptr;

std::string Trim(const std::string& s) {
  size_t b = 0, e = s.size();
  while (b < e && static_cast<unsigned char>(s[b]) <= ' ') ++b;
  while (e > b && static_cast<unsigned char>(s[e - 1]) <= ' ') --e;
  return s.substr(b, e - b);
}

bool SameText(const std::string& a, const std::string& b) { return vxos::TStringList::CompareText(a, b) == 0; }

// The name without its file extension (the last "." after the last
// delimiter).
std::string WithoutExtension(const std::string& name) {
  const size_t dot = name.find_last_of('.');
  if (dot == std::string::npos) return name;
  const size_t delim = name.find_last_of("/\\:");
  if (delim != std::string::npos && delim > dot) return name;
  return name.substr(0, dot);
}

// The interface `iid` of a server object (a counted reference), or nullptr.
template <class I>
I* QueryServerInterface(TvxAbstractServerObject* object, const TvxGuid& iid) {
  if (!object) return nullptr;
  void* p = nullptr;
  if (object->QueryInterface(iid, &p) != VX_S_OK) return nullptr;
  return static_cast<I*>(p);
}

}  // namespace

// ==== TvxDataAccessStateComponent =================================================================

void TvxDataAccessStateComponent::vxcRaise(bool withCode, int32_t code, bool withMsg, std::string_view msg) const {
  // C4
  if (withCode && withMsg) throw EvxDatabaseError::CreateCodeMsg(this, msg, code);
  if (withCode) throw EvxDatabaseError::CreateCode(this, code);
  throw EvxDatabaseError::CreateMsg(this, msg);
}

void TvxDataAccessStateComponent::dascErrorCodeMsg(int32_t code, std::string_view message) const {
  throw EvxDatabaseError::CreateCodeMsg(this, message, code);
}

// ==== TvxBaseSession ==============================================================================

TvxBaseSession::TvxBaseSession(TvxComponentRoot* owner) : TvxDataAccessStateComponent(owner) {
  implicit_.SetSorted(true);
  implicit_.SetCaseSensitive(false);
  implicit_.SetDuplicates(vxos::TDuplicates::dupError);
}

TvxBaseSession::~TvxBaseSession() {
  if (defaultLink_ && *defaultLink_ == this) *defaultLink_ = nullptr;
  defaultLink_ = nullptr;
  delete notifications_;
  notifications_ = nullptr;
}

void TvxBaseSession::BeforeDestruction() {
  // C3: the variable the link points at, whichever thread frees the session.
  if (defaultLink_ && *defaultLink_ == this) *defaultLink_ = nullptr;
  defaultLink_ = nullptr;
  TvxDataAccessStateComponent::BeforeDestruction();
}

int32_t TvxBaseSession::QueryInterface(const TvxGuid& iid, void** obj) {
  if (!obj) return VX_E_NOINTERFACE;
  if (iid == IID_IvxSessionNotifier) {
    *obj = static_cast<IvxSessionNotifier*>(this);
    return VX_S_OK;
  }
  if (iid == IID_IvxSessionNotifications) {
    *obj = GetSessionNotifications();
    return VX_S_OK;
  }
  if (iid == IID_IvxSessionRequests) {
    *obj = static_cast<IvxSessionRequests*>(this);
    return VX_S_OK;
  }
  *obj = nullptr;
  return VX_E_NOINTERFACE;
}

void TvxBaseSession::Notify() {
  if (notifications_) notifications_->NotifyAll();
}

void TvxBaseSession::AddNotifier(IvxSessionNotifier* notifier, TvxSessionNotifierHandle& handle) {
  GetSessionNotifications()->AddNotifier(notifier, handle);
}

void TvxBaseSession::RemoveNotifier(const TvxSessionNotifierHandle& handle) {
  GetSessionNotifications()->RemoveNotifier(handle);
}

IvxSessionNotifications* TvxBaseSession::GetSessionNotifications() {
  TvxSessionNotifications* n = vxLockedCompareExchangeObject<TvxSessionNotifications>(&notifications_, nullptr, nullptr);
  if (!n) {
    auto* created = new TvxSessionNotifications(static_cast<IvxSessionNotifier*>(this));
    TvxSessionNotifications* previous =
        vxLockedCompareExchangeObject<TvxSessionNotifications>(&notifications_, created, nullptr);
    if (previous) {
      delete created;  // another thread installed one first
      n = previous;
    } else {
      n = created;
      if (serverSession_) bsAddNotifierTo(serverSession_);
    }
  }
  return static_cast<IvxSessionNotifications*>(n);
}

void TvxBaseSession::bsAddNotifierTo(TvxAbstractSession* serverSession) {
  auto* target = QueryServerInterface<IvxSessionNotifications>(serverSession, IID_IvxSessionNotifications);
  if (!target) return;
  TvxSessionNotifierHandle handle;  // not kept
  target->AddNotifier(static_cast<IvxSessionNotifier*>(this), handle);
  target->Release();
}

int32_t TvxBaseSession::ProcessRequest(TvxObject* context, int8_t priority, int32_t messageId, uint32_t timeout,
                                       const void* data, int32_t length, void* replyTarget, int32_t* replyLength,
                                       TvxNetMsgDataType replyType) {
  auto* r = QueryServerInterface<IvxSessionRequests>(serverSession_, IID_IvxSessionRequests);
  if (!r) return kNoServerConnection;
  if (timeout == 0) timeout = static_cast<uint32_t>(bsGetEffectiveTimeout());
  const int32_t code =
      r->ProcessRequest(context, priority, messageId, timeout, data, length, replyTarget, replyLength, replyType);
  r->Release();
  return code;
}

int32_t TvxBaseSession::ProcessDirectRequest(int8_t priority, int32_t messageId, uint32_t timeout, const void* data,
                                             int32_t length, void* replyTarget, int32_t* replyLength,
                                             TvxNetMsgDataType replyType) {
  auto* r = QueryServerInterface<IvxSessionRequests>(serverSession_, IID_IvxSessionRequests);
  if (!r) return kNoServerConnection;
  if (timeout == 0) timeout = static_cast<uint32_t>(bsGetEffectiveTimeout());
  const int32_t code =
      r->ProcessDirectRequest(priority, messageId, timeout, data, length, replyTarget, replyLength, replyType);
  r->Release();
  return code;
}

void TvxBaseSession::ProcessPost(TvxObject* context, int8_t priority, int32_t messageId, uint32_t timeout,
                                 const void* data, int32_t length) {
  auto* r = QueryServerInterface<IvxSessionRequests>(serverSession_, IID_IvxSessionRequests);
  if (!r) return;
  if (timeout == 0) timeout = static_cast<uint32_t>(bsGetEffectiveTimeout());
  r->ProcessPost(context, priority, messageId, timeout, data, length);
  r->Release();
}

void TvxBaseSession::SetUserName(const std::string& value) {
  if (value == userName_) return;
  scCheckInactive();
  userName_ = value;
}

void TvxBaseSession::SetPassword(const std::string& value) {
  if (value == password_) return;
  scCheckInactive();
  password_ = value;
}

void TvxBaseSession::SetTimeout(int32_t value) {
  if (value == timeout_) return;
  timeout_ = value;
  bsTimeoutChanged();
}

void TvxBaseSession::SetClientLocaleAsDefault(bool value) {
  scCheckInactive();
  clientLocaleAsDefault_ = value;
}

bool TvxBaseSession::GetDefault() const {
  const bool isDefault = t_defaultSession == this;
  if (isDefault && defaultLink_) {
    if (defaultLink_ == &t_defaultSession) return true;
  } else if (!isDefault && !defaultLink_) {
    return false;
  }
  dascErrorCodeMsg(kIllegalReentry, kMsgDefaultSessionInOtherThread);  // C3
}

void TvxBaseSession::SetDefault(bool value) {
  if (value == GetDefault()) return;
  if (value) {
    if (t_defaultSession) t_defaultSession->SetDefault(false);
    t_defaultSession = this;
    defaultLink_ = &t_defaultSession;
  } else {
    t_defaultSession = nullptr;
    defaultLink_ = nullptr;
  }
}

TvxBaseSession* vxDefaultSession() { return t_defaultSession; }

int32_t TvxBaseSession::bsGetEffectiveTimeout() const { return timeout_ >= 0 ? timeout_ : DefaultTimeout; }

void TvxBaseSession::bsCheckServerEngine() {
  if (!bsGetServerEngine()) vxcError(kNoServerEngine);
}

void TvxBaseSession::bsTimeoutChanged() {
  if (serverSession_) serverSession_->SetTimeout(static_cast<uint32_t>(bsGetEffectiveTimeout()));
  for (int32_t i = 0; i < databases_.Count(); ++i) GetDatabase(i)->sodascTimeoutChanged();
  for (int32_t i = 0; i < transContexts_.Count(); ++i) GetTransContext(i)->sodascTimeoutChanged();
}

TvxDatabase* TvxBaseSession::bsGetDatabase(const std::string& alias, bool create) {
  vxcCheck(vxCheckAliasName(alias, true));
  const int i = implicit_.IndexOf(alias);
  if (i >= 0) return static_cast<TvxDatabase*>(implicit_.GetObject(i));
  if (!create) return nullptr;
  auto* database = new TvxDatabase(this);
  try {
    implicit_.AddObject(alias, database);
    database->SetSession(this);
    database->SetAliasName(alias);
    database->dbSetImplicit(true);
  } catch (...) {
    database->Free();  // leaves the implicit list with the session (C2)
    throw;
  }
  return database;
}

TvxDatabase* TvxBaseSession::bsOpenDatabase(const std::string& alias) {
  TvxDatabase* database = bsGetDatabase(alias, true);
  database->Open();
  return database;
}

TvxDatabase* TvxBaseSession::bsFindDatabase(const std::string& alias) { return bsGetDatabase(alias, false); }

bool TvxBaseSession::bsDoLogin(std::string& userName, std::string& password) {
  if (OnLogin) {
    bool result = false;
    OnLogin(this, userName, password, result);
    return result;
  }
  if (vxLoginHook) return vxLoginHook(userName, password);
  return false;
}

void TvxBaseSession::AddAlias(const std::string& alias, const std::string& path) { vxcCheck(AddAliasEx(alias, path)); }

int32_t TvxBaseSession::AddAliasEx(const std::string& alias, const std::string& path) {
  if (int32_t code = vxCheckAliasName(alias, false)) return code;
  if (path.empty()) return kInvalidParameter;
  scCheckStarted();
  return serverSession_->AliasAdd(alias, path);
}

void TvxBaseSession::DeleteAliasEx(const std::string& alias) {
  if (vxCheckAliasName(alias, true) != 0) {
    EvxBaseException::StorePendingError(0, {});
    return;
  }
  scCheckStarted();
  // The engine's answer stays here: callers delete aliases that may be gone.
  if (serverSession_->AliasDelete(alias) != 0) EvxBaseException::StorePendingError(0, {});
}

void TvxBaseSession::GetAliasNames(vxos::TStringList* strings) { vxcCheck(GetAliasNamesEx(strings, true)); }

int32_t TvxBaseSession::GetAliasNamesEx(vxos::TStringList* strings, bool clear) {
  if (!strings) return kInvalidParameter;
  scCheckStarted();
  TvxAliasList list;
  const int32_t code = serverSession_->GetAliasNames(list);
  if (code != 0) return code;
  if (clear) strings->Clear();
  for (const auto& descriptor : list)
    if (descriptor && strings->IndexOf(descriptor->Alias) < 0) strings->Add(descriptor->Alias);
  return 0;
}

void TvxBaseSession::GetAliasPath(const std::string& alias, std::string& path) {
  vxcCheck(GetAliasPathEx(alias, path));
}

int32_t TvxBaseSession::GetAliasPathEx(const std::string& alias, std::string& path) {
  path.clear();
  if (int32_t code = vxCheckAliasName(alias, true)) return code;
  scCheckStarted();
  return serverSession_->AliasGetPath(alias, path);
}

bool TvxBaseSession::IsAlias(const std::string& alias) {
  std::string path;
  const bool result = GetAliasPathEx(alias, path) == 0 && !path.empty();
  if (!result) EvxBaseException::StorePendingError(0, {});
  return result;
}

void TvxBaseSession::GetTableNames(const std::string& alias, vxos::TStringList* strings) {
  vxcCheck(vxCheckAliasName(alias, true));
  if (!strings) vxcError(kInvalidParameter);
  strings->Clear();
  TvxDatabase* database = bsGetDatabase(alias, true);
  const TvxState before = database->GetState();
  if (before != vxsStarted) database->Open();
  try {
    database->GetTableNames(strings);
  } catch (...) {
    try {
      if (before != vxsStarted) database->scSetState(before);
    } catch (...) {
    }
    throw;
  }
  if (before != vxsStarted) database->scSetState(before);
}

void TvxBaseSession::vxcAddDependent(TvxComponent* component) {
  TvxDataAccessStateComponent::vxcAddDependent(component);
  if (dynamic_cast<TvxDatabase*>(component))
    databases_.Add(component);
  else if (dynamic_cast<TvxTransContext*>(component))
    transContexts_.Add(component);
}

void TvxBaseSession::vxcRemoveDependent(TvxComponent* component) {
  TvxDataAccessStateComponent::vxcRemoveDependent(component);
  // By address: the component may be half destroyed already.
  if (databases_.Remove(component) >= 0) {
    if (defaultDatabase_ == component) defaultDatabase_ = nullptr;
    for (int i = implicit_.Count() - 1; i >= 0; --i)
      if (implicit_.GetObject(i) == component) implicit_.Delete(i);  // C2
  }
  if (transContexts_.Remove(component) >= 0 && defaultTransContext_ == component) defaultTransContext_ = nullptr;
}

void TvxBaseSession::scInitializing() {
  TvxDataAccessStateComponent::scInitializing();
  bsCheckServerEngine();
}

void TvxBaseSession::scStarting() {
  TvxDataAccessStateComponent::scStarting();
  std::string user = userName_.empty() ? vxDefaultUserName : userName_;
  std::string password = password_.empty() ? vxDefaultPassword : password_;
  TvxBaseServerEngine* engine = bsGetServerEngine();
  if (!engine) vxcError(kNoServerEngine);
  const auto timeout = static_cast<uint32_t>(bsGetEffectiveTimeout());
  TvxAbstractSession* session = nullptr;
  try {
    int32_t code = engine->SessionOpen(session, user, password, kConnectedFrom, timeout);
    for (int32_t tries = 0; tries < PasswordRetries && code == kUnknownUser;) {
      if (BeepOnLoginError) vxMessageBeep(0);
      if (!bsDoLogin(user, password)) break;
      ++tries;
      TvxAbstractServerObject::Free(session);
      session = nullptr;
      code = engine->SessionOpen(session, user, password, kConnectedFrom, timeout);
    }
    vxcCheck(code);
    if (!session) vxcError(kNoServerConnection);
    if (notifications_) bsAddNotifierTo(session);
    if (clientLocaleAsDefault_)
      vxcCheck(session->OptionSet("SQL_DEFAULT_LOCALE", std::to_string(vxos::GetThreadLocale())));
  } catch (...) {
    TvxAbstractServerObject::Free(session);  // C1
    throw;
  }
  serverSession_ = session;
  currentUserName_ = user;
}

void TvxBaseSession::scStopping() {
  if (notifications_) notifications_->NotifyAll();
  currentUserName_.clear();
  TvxDataAccessStateComponent::scStopping();
  TvxAbstractSession* session = serverSession_;
  serverSession_ = nullptr;
  TvxAbstractServerObject::Free(session);  // C1
}

// ==== TvxSession ==================================================================================

TvxSession::~TvxSession() {
  if (serverEngine_) {
    vxcUnlinkDependent(serverEngine_);
    serverEngine_ = nullptr;
  }
}

void TvxSession::sesSetServerEngine(TvxBaseServerEngine* engine) {
  if (engine == serverEngine_) return;
  scCheckInactive();
  if (serverEngine_) vxcUnlinkDependent(serverEngine_);
  serverEngine_ = engine;
  if (serverEngine_) vxcLinkDependent(serverEngine_);
}

void TvxSession::vxcNotification(TvxComponent* sender, uint8_t kind, const void* data) {
  if (kind == vxnDestroying && sender && sender == serverEngine_) {
    try {
      Close();
    } catch (...) {
    }
    serverEngine_ = nullptr;
  }
  TvxBaseSession::vxcNotification(sender, kind, data);
}

bool TvxSession::scIsStateParent(const TvxComponent* component) const {
  return (component && component == serverEngine_) || TvxBaseSession::scIsStateParent(component);
}

// ==== TvxSessionOwnedDataAccessStateComponent =====================================================

TvxSessionOwnedDataAccessStateComponent::TvxSessionOwnedDataAccessStateComponent(TvxComponentRoot* owner)
    : TvxDataAccessStateComponent(owner) {}

void TvxSessionOwnedDataAccessStateComponent::SetTimeout(int32_t value) {
  if (value == timeout_) return;
  timeout_ = value;
  sodascTimeoutChanged();
}

void TvxSessionOwnedDataAccessStateComponent::sodascSetSession(TvxBaseSession* session) {
  if (session == session_) return;
  scCheckInactive();
  if (session_) vxcUnlinkDependent(session_);
  session_ = session;
  if (session_) vxcLinkDependent(session_);
}

void TvxSessionOwnedDataAccessStateComponent::sodascCheckDefaults() {
  if (!session_) sodascSetSession(vxDefaultSession());
}

int32_t TvxSessionOwnedDataAccessStateComponent::sodascGetEffectiveTimeout() const {
  if (timeout_ >= 0) return timeout_;
  if (session_) return session_->bsGetEffectiveTimeout();
  return TvxBaseSession::DefaultTimeout;
}

void TvxSessionOwnedDataAccessStateComponent::sodascCheckSession() const {
  if (!session_) vxcError(kMsgNoOwningSession);
}

void TvxSessionOwnedDataAccessStateComponent::Loaded() {
  TvxDataAccessStateComponent::Loaded();
  sodascCheckDefaults();
}

void TvxSessionOwnedDataAccessStateComponent::vxcNotification(TvxComponent* sender, uint8_t kind,
                                                              const void* data) {
  TvxDataAccessStateComponent::vxcNotification(sender, kind, data);
  if (kind == vxnDestroying && sender && sender == session_) {
    try {
      Close();
    } catch (...) {
    }
    session_ = nullptr;
  }
}

bool TvxSessionOwnedDataAccessStateComponent::scIsStateParent(const TvxComponent* component) const {
  return (component && component == session_) || TvxDataAccessStateComponent::scIsStateParent(component);
}

// ==== TvxDatabase =================================================================================

TvxDatabase::TvxDatabase(TvxComponentRoot* owner) : TvxSessionOwnedDataAccessStateComponent(owner) {
  if (!IsLoading()) sodascCheckDefaults();
}

TvxDatabase::~TvxDatabase() {
  TvxAbstractDatabase* d = serverDatabase_;
  serverDatabase_ = nullptr;
  TvxAbstractServerObject::Free(d);
}

void TvxDatabase::dbImplicitError() const { vxcError(kMsgImplicitAlias); }

void TvxDatabase::SetTransContext(TvxTransContext* context) {
  if (context == transContext_) return;
  scCheckInactive();
  if (transContext_) vxcUnlinkDependent(transContext_);
  transContext_ = context;
  if (transContext_) {
    vxcLinkDependent(transContext_);
    if (transContext_->GetSession()) sodascSetSession(transContext_->GetSession());
  }
}

void TvxDatabase::SetAliasName(const std::string& value) {
  const std::string v = Trim(value);
  if (SameText(v, aliasName_)) {
    aliasName_ = v;  // only the letter case may change
    return;
  }
  if (implicit_) dbImplicitError();
  scCheckInactive();
  aliasName_ = v;
  if (!v.empty()) aliasPath_.clear();
}

void TvxDatabase::SetAliasPath(const std::string& value) {
  std::string v = Trim(value);
  // A trailing delimiter goes, but the file-system root stays itself.
  if (v.size() > 1 && v.back() == '/') v.pop_back();
  // A bare drive stands for its root.
  if (v.size() == 2 && v[1] == ':' && std::isalpha(static_cast<unsigned char>(v[0]))) v.push_back('/');
  // Paths compare exactly: on Linux "/Data" and "/data" are two folders.
  if (v == aliasPath_) return;
  if (implicit_) dbImplicitError();
  scCheckInactive();
  aliasPath_ = v;
  if (!v.empty()) aliasName_.clear();
}

void TvxDatabase::SetReadOnly(bool value) {
  if (value == readOnly_) return;
  scCheckInactive();
  readOnly_ = value;
}

void TvxDatabase::SetExclusive(bool value) {
  if (value == exclusive_) return;
  scCheckInactive();
  exclusive_ = value;
}

bool TvxDatabase::GetDefault() const { return GetSession() && GetSession()->DefaultDatabase() == this; }

void TvxDatabase::SetDefault(bool value) {
  if (IsLoading()) {
    savedDefault_ = value;
    return;
  }
  if (value == GetDefault()) return;
  if (!GetSession()) return;
  GetSession()->bsSetDefaultDatabase(value ? this : nullptr);
}

void TvxDatabase::Loaded() {
  TvxSessionOwnedDataAccessStateComponent::Loaded();
  SetDefault(savedDefault_);
}

void TvxDatabase::StartTransaction(bool flag) {
  scCheckStarted();
  vxcCheck(serverDatabase_->StartTransaction(failSafe_, flag));
}

void TvxDatabase::Commit() {
  scCheckStarted();
  vxcCheck(serverDatabase_->Commit());
}

void TvxDatabase::Rollback() {
  scCheckStarted();
  vxcCheck(serverDatabase_->Rollback());
}

bool TvxDatabase::dbGetInTransaction() {
  if (GetState() != vxsStarted || !serverDatabase_) return false;
  int32_t level = -1;
  const int32_t code = serverDatabase_->GetTransactionLevel(level);
  if (code == kNoUserTransaction) {
    EvxBaseException::StorePendingError(0, {});
    return false;
  }
  vxcCheck(code);
  return level >= 0;
}

void TvxDatabase::CreateTable(bool overwrite, const std::string& tableName, const std::string& password,
                              TvxDataDictionary* dictionary, TvxTableScope scope) {
  vxcCheck(CreateTableEx(overwrite, tableName, password, dictionary, scope));
}

int32_t TvxDatabase::CreateTableEx(bool overwrite, const std::string& tableName, const std::string& password,
                                   TvxDataDictionary* dictionary, TvxTableScope scope) {
  if (!dictionary) return kInvalidParameter;
  if (tableName.empty()) return vxec::InvalidTableName;
  scCheckStarted();
  return serverDatabase_->CreateTable(overwrite, tableName, password, dictionary, scope, false);
}

void TvxDatabase::GetDataDictionary(const std::string& tableName, const std::string& password,
                                    TvxDataDictionary* dictionary) {
  vxcCheck(GetDataDictionaryEx(tableName, password, dictionary));
}

int32_t TvxDatabase::GetDataDictionaryEx(const std::string& tableName, const std::string& password,
                                         TvxDataDictionary* dictionary) {
  if (tableName.empty()) return vxec::InvalidTableName;
  if (!dictionary) return kInvalidParameter;
  scCheckStarted();
  return serverDatabase_->GetDataDictionary(WithoutExtension(tableName), password, dictionary);
}

TvxAbstractTaskInfo* TvxDatabase::RestructureTable(const std::string& tableName, const std::string& password,
                                                   TvxDataDictionary* newDictionary,
                                                   TvxBaseTableMapperDescriptor* mapper) {
  TvxAbstractTaskInfo* task = nullptr;
  vxcCheck(RestructureTableEx(tableName, password, newDictionary, mapper, task));
  return task;
}

int32_t TvxDatabase::RestructureTableEx(const std::string& tableName, const std::string& password,
                                        TvxDataDictionary* newDictionary, TvxBaseTableMapperDescriptor* mapper,
                                        TvxAbstractTaskInfo*& task) {
  task = nullptr;
  if (tableName.empty()) return vxec::InvalidTableName;
  if (!newDictionary) return kInvalidParameter;
  scCheckStarted();
  return serverDatabase_->RestructureTable(tableName, password, newDictionary, mapper, task);
}

void TvxDatabase::DeleteTable(const std::string& tableName, const std::string& password) {
  if (tableName.empty()) return;
  scCheckStarted();
  const int32_t code = serverDatabase_->DeleteTable(tableName, password);
  if (code == vxec::TableNotFound) {
    EvxBaseException::StorePendingError(0, {});
    return;
  }
  vxcCheck(code);
}

void TvxDatabase::RenameTable(const std::string& tableName, const std::string& newName, const std::string& password) {
  if (tableName.empty() || newName.empty()) vxcError(vxec::InvalidTableName);
  scCheckStarted();
  vxcCheck(serverDatabase_->RenameTable(tableName, newName, password));
}

bool TvxDatabase::TableExists(const std::string& tableName, const std::string& password) {
  if (tableName.empty()) return false;
  vxcCheck(vxCheckTablePath(tableName, true, false));
  scCheckStarted();
  bool exists = false;
  vxcCheck(serverDatabase_->TableExists(tableName, password, exists, false));
  return exists;
}

void TvxDatabase::GetTableNames(vxos::TStringList* strings) {
  if (!strings) vxcError(kInvalidParameter);
  scCheckStarted();
  strings->Clear();
  vxcCheck(serverDatabase_->GetTableNames(*strings));
}

bool TvxDatabase::dbDatabaseExists() {
  if (scGetActive()) return true;
  if (!GetSession()) return false;
  if (!aliasName_.empty()) return GetSession()->IsAlias(aliasName_);
  if (!aliasPath_.empty()) {
    try {
      Open();
      Close();
    } catch (...) {
      try {
        Close();
      } catch (...) {
      }
      EvxBaseException::StorePendingError(0, {});
      return false;
    }
  }
  return true;
}

void TvxDatabase::dbCheckAlias() const {
  if (aliasName_.empty() && aliasPath_.empty()) vxcError(kMsgNoAlias);
}

void TvxDatabase::sodascSetSession(TvxBaseSession* session) {
  if (implicit_) return;
  TvxSessionOwnedDataAccessStateComponent::sodascSetSession(session);
  TvxBaseSession* own = GetSession();
  if (own && (!transContext_ || transContext_->GetSession() != own)) SetTransContext(own->DefaultTransContext());
}

void TvxDatabase::sodascCheckDefaults() {
  TvxSessionOwnedDataAccessStateComponent::sodascCheckDefaults();
  if (GetSession() && !transContext_) SetTransContext(GetSession()->DefaultTransContext());
}

void TvxDatabase::sodascTimeoutChanged() {
  if (serverDatabase_) serverDatabase_->SetTimeout(static_cast<uint32_t>(sodascGetEffectiveTimeout()));
  for (int32_t i = 0; i < cursors_.Count(); ++i)
    static_cast<TvxCursor*>(cursors_.GetItem(i))->GetDataset()->dsApplyTimeout();
}

void TvxDatabase::vxcAddDependent(TvxComponent* component) {
  TvxSessionOwnedDataAccessStateComponent::vxcAddDependent(component);
  if (auto* cursor = dynamic_cast<TvxCursor*>(component)) {
    cursors_.Add(cursor);
    if (cursor->GetDataset() && cursor->GetDataset()->dsIsStatementDataSet()) statementCursors_.Add(cursor);
  }
}

void TvxDatabase::vxcRemoveDependent(TvxComponent* component) {
  TvxSessionOwnedDataAccessStateComponent::vxcRemoveDependent(component);
  cursors_.Remove(component);  // by address
  statementCursors_.Remove(component);
}

void TvxDatabase::vxcNotification(TvxComponent* sender, uint8_t kind, const void* data) {
  const bool sessionGoes = kind == vxnDestroying && sender && sender == GetSession();
  if (kind == vxnDestroying && sender && sender == transContext_) {
    try {
      Close();
    } catch (...) {
    }
    transContext_ = nullptr;
  }
  TvxSessionOwnedDataAccessStateComponent::vxcNotification(sender, kind, data);
  if (sessionGoes && implicit_) {
    Free();  // an implicit database ends with its session; nothing of it is touched after this
    return;
  }
}

bool TvxDatabase::scIsStateParent(const TvxComponent* component) const {
  return (component && component == transContext_) ||
         TvxSessionOwnedDataAccessStateComponent::scIsStateParent(component);
}

void TvxDatabase::scInitializing() {
  TvxSessionOwnedDataAccessStateComponent::scInitializing();
  sodascCheckSession();
  dbCheckAlias();
}

void TvxDatabase::scStarting() {
  TvxSessionOwnedDataAccessStateComponent::scStarting();
  TvxAbstractTransContext* context = transContext_ ? transContext_->GetServerTransContext() : nullptr;
  TvxBaseSession* session = GetSession();
  if (!session) vxcError(kMsgNoOwningSession);
  if (!session->GetServerSession()) session->scCheckStarted();
  const bool byName = !aliasName_.empty();
  TvxAbstractDatabase* database = nullptr;
  const int32_t code = session->GetServerSession()->DatabaseOpen(
      database, byName ? "Name" : "Path", byName ? aliasName_ : aliasPath_, context,
      readOnly_ ? TvxServerOpenMode::ReadOnly : TvxServerOpenMode::ReadWrite,
      exclusive_ ? TvxServerShareMode::Exclusive : TvxServerShareMode::Shared,
      static_cast<uint32_t>(sodascGetEffectiveTimeout()));
  if (code != 0) {
    TvxAbstractServerObject::Free(database);  // C1
    vxcCheck(code);
  }
  serverDatabase_ = database;
}

void TvxDatabase::scStopping() {
  TvxSessionOwnedDataAccessStateComponent::scStopping();
  for (int32_t i = statementCursors_.Count() - 1; i >= 0; --i) {
    if (i >= statementCursors_.Count()) continue;
    static_cast<TvxCursor*>(statementCursors_.GetItem(i))->GetDataset()->dsReleaseStatement();
  }
  TvxAbstractDatabase* database = serverDatabase_;
  serverDatabase_ = nullptr;
  TvxAbstractServerObject::Free(database);  // C1
}

// ==== TvxTransContext =============================================================================

TvxTransContext::TvxTransContext(TvxComponentRoot* owner) : TvxSessionOwnedDataAccessStateComponent(owner) {
  if (!IsLoading()) sodascCheckDefaults();
}

bool TvxTransContext::GetDefault() const { return GetSession() && GetSession()->DefaultTransContext() == this; }

void TvxTransContext::SetDefault(bool value) {
  if (IsLoading()) {
    savedDefault_ = value;
    return;
  }
  if (value == GetDefault()) return;
  if (!GetSession()) return;
  GetSession()->bsSetDefaultTransContext(value ? this : nullptr);
}

void TvxTransContext::Loaded() {
  TvxSessionOwnedDataAccessStateComponent::Loaded();
  SetDefault(savedDefault_);
}

void TvxTransContext::sodascTimeoutChanged() {
  if (serverTransContext_) serverTransContext_->SetTimeout(static_cast<uint32_t>(sodascGetEffectiveTimeout()));
}

void TvxTransContext::scInitializing() {
  TvxSessionOwnedDataAccessStateComponent::scInitializing();
  sodascCheckSession();
}

void TvxTransContext::scStarting() {
  TvxSessionOwnedDataAccessStateComponent::scStarting();
  TvxBaseSession* session = GetSession();
  if (!session) vxcError(kMsgNoOwningSession);
  if (!session->GetServerSession()) session->scCheckStarted();
  TvxAbstractTransContext* context = nullptr;
  const int32_t code =
      session->GetServerSession()->TransContextCreate(context, static_cast<uint32_t>(sodascGetEffectiveTimeout()));
  if (code != 0) {
    TvxAbstractServerObject::Free(context);  // C1
    vxcCheck(code);
  }
  serverTransContext_ = context;
}

void TvxTransContext::scStopping() {
  TvxSessionOwnedDataAccessStateComponent::scStopping();
  TvxAbstractTransContext* context = serverTransContext_;
  serverTransContext_ = nullptr;
  TvxAbstractServerObject::Free(context);  // C1
}

// ==== TvxCursor ===================================================================================

TvxCursor::TvxCursor(IvxCursorDataset* dataset) : TvxDataAccessStateComponent(nullptr), dataset_(dataset) {}

void TvxCursor::crSetDatabase(TvxDatabase* database) {
  if (database == database_) return;
  scCheckInactive();
  if (database_) vxcUnlinkDependent(database_);
  database_ = database;
  if (database_) vxcLinkDependent(database_);
}

void TvxCursor::crCheckDatabase() {
  if (!database_) dataset_->dsError(kMsgNoDatabase);
}

void TvxCursor::vxcNotification(TvxComponent* sender, uint8_t kind, const void* data) {
  if (kind == vxnDestroying && sender && sender == database_) {
    try {
      Close();
    } catch (...) {
    }
    database_ = nullptr;
  }
  TvxDataAccessStateComponent::vxcNotification(sender, kind, data);
}

bool TvxCursor::scIsStateParent(const TvxComponent* component) const {
  return (component && component == database_) || TvxDataAccessStateComponent::scIsStateParent(component);
}

void TvxCursor::scCheckInactive() {
  if (dataset_) dataset_->dsCheckInactiveFromCursor();
  TvxDataAccessStateComponent::scCheckInactive();
}

void TvxCursor::scInitializing() {
  if (dataset_) dataset_->dsCheckAliasDatabase();
  crCheckDatabase();
  TvxDataAccessStateComponent::scInitializing();
}

void TvxCursor::scStopping() {
  TvxDataAccessStateComponent::scStopping();
  if (dataset_) dataset_->dsShutdownFromCursor();
}
