// Client components on the abstract server engine: the data-access state
// component, the client session (TvxBaseSession, TvxSession), the
// session-owned components (TvxDatabase, TvxTransContext) and the cursor
// handle (TvxCursor) that ties a dataset into the state machine.
//
// State parents (a component going up brings its state parents up first; a
// component going down is followed by every dependent naming it):
//
//   SQL engine <- server engine <- TvxSession <- TvxTransContext
//                                      ^              ^
//                                      +-- TvxDatabase+  <- TvxCursor
//
// so opening a cursor handle brings up, in order, the SQL engine, the
// server engine, the session (log-on), the transaction context and the
// database; closing any of them closes everything above it.
//
// Each state machine (Part of the component's own states):
//
//   Inactive --scInitializing--> Stopped --scStarting--> Started
//   Inactive <-scDeactivating--- Stopped <-scStopping--- Started
//
//   session:   Inactive->Stopped checks the server engine (15465);
//              Stopped->Started logs on (retries on 10036) and holds the
//              server session; Started->Stopped notifies the session's
//              notifiers and frees the server session.
//   database:  Inactive->Stopped checks session and alias; Stopped->Started
//              opens the server database (DatabaseOpen); Started->Stopped
//              releases statement handles and frees the server database.
//   trans ctx: Stopped->Started creates the server context; back frees it.
//   cursor:    Inactive->Stopped binds the implicit database of the
//              dataset's alias and requires a database.
//
// Invariants:
// C1. A client component holds its server object (server session, server
//     database, server transaction context) exactly while it is Started:
//     created in the Stopped->Started step, freed in Started->Stopped, and
//     freed again when the Started step fails half way.
// C2. The session's implicit-database list holds one database per alias,
//     compared without regard to case; an implicit database's alias never
//     changes; it leaves the list when it is removed from the session.
// C3. A thread's default session is the one its thread-local variable
//     names; the session's link points at that variable exactly while it is
//     the default. Any other combination, met from another thread, is 8455.
// C4. Every error a client component raises is an EvxDatabaseError naming
//     the component.
//
// Lock order: none of these components takes a lock of its own (they are
// used by the thread that owns their session); the notifications object is
// installed by compare-exchange.
#pragma once
#include <cstdint>
#include <functional>
#include <string>

#include "vxdbBase.h"
#include "vxllComponents.h"
#include "vxllLists.h"
#include "vxllThreads.h"
#include "vxosStringList.h"
#include "vxsdServerEngine.h"

class TvxBaseSession;
class TvxDatabase;
class TvxTransContext;
class TvxCursor;

// ---- session requests ------------------------------------------------------------------------
// The interface through which a session carries requests of other
// components (plug-in engines) to its server. The remote session
// implements it; the client session forwards it. Declared here until the
// remote session, its implementer, moves it below the client layer.
// {46D1D328-F233-4A87-A3E1-A174196EB260}
inline constexpr TvxGuid IID_IvxSessionRequests{0x46D1D328, 0xF233, 0x4A87,
                                                {0xA3, 0xE1, 0xA1, 0x74, 0x19, 0x6E, 0xB2, 0x60}};

// Reply forms of a request: 0 a new memory block (vxGetMem) stored in the
// pointer variable `replyTarget` points at, freed at once without one;
// 1 the stream `replyTarget` (a TvxStream*) emptied first and rewound
// after; 2 appended to that stream at its position.
using TvxNetMsgDataType = uint8_t;

class IvxSessionRequests : public IvxUnknown {
 public:
  // A request with a reply, sent for `context`; a time-out of 0 means the
  // session's default. Answers a code.
  virtual int32_t ProcessRequest(TvxObject* context, int8_t priority, int32_t messageId, uint32_t timeout,
                                 const void* data, int32_t length, void* replyTarget, int32_t* replyLength,
                                 TvxNetMsgDataType replyType) = 0;
  // The same without a requesting context.
  virtual int32_t ProcessDirectRequest(int8_t priority, int32_t messageId, uint32_t timeout, const void* data,
                                       int32_t length, void* replyTarget, int32_t* replyLength,
                                       TvxNetMsgDataType replyType) = 0;
  // A post without reply.
  virtual void ProcessPost(TvxObject* context, int8_t priority, int32_t messageId, uint32_t timeout,
                           const void* data, int32_t length) = 0;

 protected:
  ~IvxSessionRequests() = default;
};

// ---- the dataset side of a cursor handle -----------------------------------------------------
// What a cursor handle asks of its dataset. The client dataset implements
// it; tests use stand-ins.
class IvxCursorDataset {
 public:
  // Makes a dataset bound to an alias use its session's implicit database
  // of that alias (through TvxCursor::crSetDatabase).
  virtual void dsCheckAliasDatabase() = 0;
  // The handle stopped: the dataset closes (once).
  virtual void dsShutdownFromCursor() = 0;
  // Before the handle requires inactivity: the dataset must be inactive.
  virtual void dsCheckInactiveFromCursor() = 0;
  // Passes the dataset's effective time-out to its engine cursor.
  virtual void dsApplyTimeout() = 0;
  // Raises the dataset's own error with `message`.
  [[noreturn]] virtual void dsError(const std::string& message) = 0;
  // True for a statement dataset (its handle is also a statement handle).
  virtual bool dsIsStatementDataSet() const = 0;
  // A statement dataset releases its prepared server statement.
  virtual void dsReleaseStatement() = 0;

 protected:
  ~IvxCursorDataset() = default;
};

// ---- the data-access state component ---------------------------------------------------------
// A state component whose errors are EvxDatabaseError naming it (C4).
class TvxDataAccessStateComponent : public TvxStateComponent {
  VX_CLASS_INFO(TvxDataAccessStateComponent, TvxStateComponent)
 public:
  using TvxStateComponent::TvxStateComponent;

  // The component error operations (vxcCheck, vxcError, vxcErrorFmt) all
  // reach here: a code gives CreateCode, a message CreateMsg, both
  // CreateCodeMsg.
  [[noreturn]] void vxcRaise(bool withCode, int32_t code, bool withMsg, std::string_view msg) const override;
  // EvxDatabaseError.CreateCodeMsg naming this component.
  [[noreturn]] void dascErrorCodeMsg(int32_t code, std::string_view message) const;
};

// ---- sessions ------------------------------------------------------------------------------
// Log-on event: (session, user name, password, result), all by reference
// but the session; the session passes the result in as false.
using TvxLoginEvent = std::function<void(TvxBaseSession* sender, std::string& userName, std::string& password,
                                         bool& result)>;

class TvxBaseSession : public TvxDataAccessStateComponent,
                       public IvxSessionNotifier,
                       public IvxSessionNotifications,
                       public IvxSessionRequests {
  VX_CLASS_INFO(TvxBaseSession, TvxDataAccessStateComponent)
 public:
  static constexpr int32_t DefaultTimeout = 10000;

  // PasswordRetries 3, BeepOnLoginError true, Timeout -1.
  explicit TvxBaseSession(TvxComponentRoot* owner = nullptr);
  // Frees the lists and the notifications object.
  ~TvxBaseSession() override;
  // Clears the default-session variable (C3), then the inherited steps
  // (close, then notification 1: implicit databases free themselves).
  void BeforeDestruction() override;

  // ---- IvxUnknown (the component's: no effect on its lifetime)
  int32_t QueryInterface(const TvxGuid& iid, void** obj) override;
  int32_t AddRef() override { return -1; }
  int32_t Release() override { return -1; }
  // ---- IvxSessionNotifier: tells and removes every registered notifier.
  void Notify() override;
  // ---- IvxSessionNotifications, delegated to the notifications object.
  void AddNotifier(IvxSessionNotifier* notifier, TvxSessionNotifierHandle& handle) override;
  void RemoveNotifier(const TvxSessionNotifierHandle& handle) override;
  // ---- IvxSessionRequests: forwarded to the server session's with a
  // time-out of 0 replaced by the effective time-out; 11278 (the post: no
  // effect) without a server session offering the interface.
  int32_t ProcessRequest(TvxObject* context, int8_t priority, int32_t messageId, uint32_t timeout, const void* data,
                         int32_t length, void* replyTarget, int32_t* replyLength,
                         TvxNetMsgDataType replyType) override;
  int32_t ProcessDirectRequest(int8_t priority, int32_t messageId, uint32_t timeout, const void* data,
                               int32_t length, void* replyTarget, int32_t* replyLength,
                               TvxNetMsgDataType replyType) override;
  void ProcessPost(TvxObject* context, int8_t priority, int32_t messageId, uint32_t timeout, const void* data,
                   int32_t length) override;

  // ---- properties
  TvxLoginEvent OnLogin;
  const std::string& GetCurrentUserName() const { return currentUserName_; }
  const std::string& GetUserName() const { return userName_; }
  // A different value (case-sensitive) needs the session inactive.
  void SetUserName(const std::string& value);
  const std::string& GetPassword() const { return password_; }
  void SetPassword(const std::string& value);
  int32_t PasswordRetries = 3;
  bool BeepOnLoginError = true;
  int32_t GetTimeout() const { return timeout_; }
  // Stores a changed value, then bsTimeoutChanged.
  void SetTimeout(int32_t value);
  // The calling thread's default session is this one (8455 when it is, or
  // was made, another thread's: C3).
  bool GetDefault() const;
  void SetDefault(bool value);
  // Created on first use (compare-exchange); the server session hears of
  // it when it offers IvxSessionNotifications.
  IvxSessionNotifications* GetSessionNotifications();
  bool GetClientLocaleAsDefault() const { return clientLocaleAsDefault_; }
  // Needs the session inactive (also when the value is unchanged).
  void SetClientLocaleAsDefault(bool value);

  // The server session while Started (C1); nullptr otherwise.
  TvxAbstractSession* GetServerSession() const { return serverSession_; }
  TvxDatabase* DefaultDatabase() const { return defaultDatabase_; }
  TvxTransContext* DefaultTransContext() const { return defaultTransContext_; }
  int32_t DatabaseCount() const { return databases_.Count(); }
  TvxDatabase* GetDatabase(int32_t i) const { return static_cast<TvxDatabase*>(databases_.GetItem(i)); }
  int32_t TransContextCount() const { return transContexts_.Count(); }
  TvxTransContext* GetTransContext(int32_t i) const {
    return static_cast<TvxTransContext*>(transContexts_.GetItem(i));
  }
  int32_t ImplicitDatabaseCount() const { return implicit_.Count(); }

  // ---- aliases (the Ex forms answer codes, the plain forms raise them)
  void AddAlias(const std::string& alias, const std::string& path);
  int32_t AddAliasEx(const std::string& alias, const std::string& path);
  // Deletes a valid alias; the engine's answer is not reported (callers
  // rely on that). Needs the session started.
  void DeleteAliasEx(const std::string& alias);
  void GetAliasNames(vxos::TStringList* strings);
  int32_t GetAliasNamesEx(vxos::TStringList* strings, bool clear);
  void GetAliasPath(const std::string& alias, std::string& path);
  int32_t GetAliasPathEx(const std::string& alias, std::string& path);
  // True when the alias has a non-empty path; never raises for a bad name.
  bool IsAlias(const std::string& alias);
  // The table names of the alias through its implicit database, which is
  // left open or closed as it was.
  void GetTableNames(const std::string& alias, vxos::TStringList* strings);

  // ---- internal operations
  virtual TvxBaseServerEngine* bsGetServerEngine() const = 0;
  // Timeout when 0 or more, else 10000.
  virtual int32_t bsGetEffectiveTimeout() const;
  // 15465 without a server engine.
  virtual void bsCheckServerEngine();
  // Passes the effective time-out to the server session, then to every
  // database and transaction context.
  virtual void bsTimeoutChanged();
  // The implicit database of the alias, created when missing, opened.
  virtual TvxDatabase* bsOpenDatabase(const std::string& alias);
  // The implicit database of the alias or nullptr (never created).
  virtual TvxDatabase* bsFindDatabase(const std::string& alias);
  // The implicit database of the alias; created when missing and `create`.
  TvxDatabase* bsGetDatabase(const std::string& alias, bool create);
  // The log-on event, else the log-on hook, else false.
  bool bsDoLogin(std::string& userName, std::string& password);
  // Used by the databases and transaction contexts (Default property).
  void bsSetDefaultDatabase(TvxDatabase* database) { defaultDatabase_ = database; }
  void bsSetDefaultTransContext(TvxTransContext* context) { defaultTransContext_ = context; }

  void vxcAddDependent(TvxComponent* component) override;
  void vxcRemoveDependent(TvxComponent* component) override;
  void scInitializing() override;
  void scStarting() override;
  void scStopping() override;

 private:
  void bsAddNotifierTo(TvxAbstractSession* serverSession);

  TvxAbstractSession* serverSession_ = nullptr;       // owned (C1)
  TvxBaseSession** defaultLink_ = nullptr;            // C3
  TvxSortedList databases_;                           // of TvxDatabase
  vxos::TStringList implicit_;                        // alias -> implicit TvxDatabase (C2)
  TvxDatabase* defaultDatabase_ = nullptr;
  TvxSortedList transContexts_;                       // of TvxTransContext
  TvxTransContext* defaultTransContext_ = nullptr;
  TvxSessionNotifications* notifications_ = nullptr;  // owned; installed once
  std::string currentUserName_, userName_, password_;
  int32_t timeout_ = -1;
  bool clientLocaleAsDefault_ = false;
};

// The calling thread's default session, or nullptr.
TvxBaseSession* vxDefaultSession();

// A session on a server engine (local or remote).
class TvxSession : public TvxBaseSession {
  VX_CLASS_INFO(TvxSession, TvxBaseSession)
 public:
  using TvxBaseSession::TvxBaseSession;
  // Leaves the server engine.
  ~TvxSession() override;

  TvxBaseServerEngine* GetServerEngine() const { return serverEngine_; }
  void SetServerEngine(TvxBaseServerEngine* engine) { sesSetServerEngine(engine); }
  TvxBaseServerEngine* bsGetServerEngine() const override { return serverEngine_; }
  // Nothing when unchanged; else the session must be inactive, the old
  // engine is unlinked and the new one linked.
  virtual void sesSetServerEngine(TvxBaseServerEngine* engine);

  // The engine going away closes the session and is forgotten.
  void vxcNotification(TvxComponent* sender, uint8_t kind, const void* data) override;
  bool scIsStateParent(const TvxComponent* component) const override;

 private:
  TvxBaseServerEngine* serverEngine_ = nullptr;  // linked, not owned
};

// ---- session-owned components ---------------------------------------------------------------
class TvxSessionOwnedDataAccessStateComponent : public TvxDataAccessStateComponent {
  VX_CLASS_INFO(TvxSessionOwnedDataAccessStateComponent, TvxDataAccessStateComponent)
 public:
  // The concrete classes run sodascCheckDefaults at the end of their
  // constructors (unless loading), when the component is whole.
  explicit TvxSessionOwnedDataAccessStateComponent(TvxComponentRoot* owner = nullptr);

  TvxBaseSession* GetSession() const { return session_; }
  void SetSession(TvxBaseSession* session) { sodascSetSession(session); }
  int32_t GetTimeout() const { return timeout_; }
  // Stores a changed value, then sodascTimeoutChanged.
  void SetTimeout(int32_t value);

  // Nothing when unchanged; the component must be inactive; unlinks the old
  // session and links the new one.
  virtual void sodascSetSession(TvxBaseSession* session);
  // Without a session the thread's default session becomes the session.
  virtual void sodascCheckDefaults();
  virtual void sodascTimeoutChanged() = 0;
  // Timeout when 0 or more, else the session's effective time-out, else
  // 10000.
  int32_t sodascGetEffectiveTimeout() const;
  // "No owning session" without a session.
  void sodascCheckSession() const;

  void Loaded() override;
  // The session going away closes the component and is forgotten.
  void vxcNotification(TvxComponent* sender, uint8_t kind, const void* data) override;
  bool scIsStateParent(const TvxComponent* component) const override;

 private:
  TvxBaseSession* session_ = nullptr;  // linked, not owned
  int32_t timeout_ = -1;
};

// A database of the session's server, by alias name or by directory.
class TvxDatabase : public TvxSessionOwnedDataAccessStateComponent {
  VX_CLASS_INFO(TvxDatabase, TvxSessionOwnedDataAccessStateComponent)
 public:
  explicit TvxDatabase(TvxComponentRoot* owner = nullptr);
  ~TvxDatabase() override;

  // ---- properties
  TvxTransContext* GetTransContext() const { return transContext_; }
  // Nothing when unchanged; needs the database inactive; a context with a
  // session makes that session the database's.
  void SetTransContext(TvxTransContext* context);
  const std::string& GetAliasName() const { return aliasName_; }
  // Trimmed; the same name in other case is only stored; otherwise an
  // implicit database refuses, the database must be inactive, and a
  // non-empty name empties AliasPath.
  void SetAliasName(const std::string& value);
  const std::string& GetAliasPath() const { return aliasPath_; }
  // Trimmed and without a trailing delimiter; a bare drive ("C:") is its
  // root ("C:/"). Then as SetAliasName (but compared with regard to case,
  // as Linux paths are), emptying AliasName.
  void SetAliasPath(const std::string& value);
  bool GetReadOnly() const { return readOnly_; }
  void SetReadOnly(bool value);
  bool GetExclusive() const { return exclusive_; }
  void SetExclusive(bool value);
  bool GetFailSafe() const { return failSafe_; }
  void SetFailSafe(bool value) { failSafe_ = value; }
  // Whether the session's default database is this one.
  bool GetDefault() const;
  void SetDefault(bool value);
  bool GetImplicit() const { return implicit_; }
  // Set by the session for its implicit databases.
  void dbSetImplicit(bool value) { implicit_ = value; }
  // The server database while Started (C1).
  TvxAbstractDatabase* GetServerDatabase() const { return serverDatabase_; }
  int32_t CursorCount() const { return cursors_.Count(); }
  int32_t StatementCursorCount() const { return statementCursors_.Count(); }

  // ---- operations (each raises EvxDatabaseError naming the database
  // unless it answers a code; those reaching the server need it started)
  void StartTransaction(bool flag = false);
  void Commit();
  void Rollback();
  // False when inactive (no server call) or without a transaction.
  bool dbGetInTransaction();
  void CreateTable(bool overwrite, const std::string& tableName, const std::string& password,
                   TvxDataDictionary* dictionary, TvxTableScope scope);
  int32_t CreateTableEx(bool overwrite, const std::string& tableName, const std::string& password,
                        TvxDataDictionary* dictionary, TvxTableScope scope);
  void GetDataDictionary(const std::string& tableName, const std::string& password, TvxDataDictionary* dictionary);
  // Asks the server for the name without its file extension.
  int32_t GetDataDictionaryEx(const std::string& tableName, const std::string& password,
                              TvxDataDictionary* dictionary);
  // Starts the restructure; the caller frees the task.
  TvxAbstractTaskInfo* RestructureTable(const std::string& tableName, const std::string& password,
                                        TvxDataDictionary* newDictionary, TvxBaseTableMapperDescriptor* mapper);
  int32_t RestructureTableEx(const std::string& tableName, const std::string& password,
                             TvxDataDictionary* newDictionary, TvxBaseTableMapperDescriptor* mapper,
                             TvxAbstractTaskInfo*& task);
  // Nothing for an empty name; a missing table (10024) is no error.
  void DeleteTable(const std::string& tableName, const std::string& password);
  void RenameTable(const std::string& tableName, const std::string& newName, const std::string& password);
  bool TableExists(const std::string& tableName, const std::string& password);
  void GetTableNames(vxos::TStringList* strings);
  // Active; or the alias exists; or (by path) it opens.
  bool dbDatabaseExists();

  // "AliasName or AliasPath must be specified" when both are empty.
  void dbCheckAlias() const;

  void sodascSetSession(TvxBaseSession* session) override;
  void sodascCheckDefaults() override;
  void sodascTimeoutChanged() override;
  void Loaded() override;
  void vxcAddDependent(TvxComponent* component) override;
  void vxcRemoveDependent(TvxComponent* component) override;
  void vxcNotification(TvxComponent* sender, uint8_t kind, const void* data) override;
  bool scIsStateParent(const TvxComponent* component) const override;
  void scInitializing() override;
  void scStarting() override;
  void scStopping() override;

 private:
  [[noreturn]] void dbImplicitError() const;

  TvxTransContext* transContext_ = nullptr;  // linked, not owned
  std::string aliasName_, aliasPath_;
  bool readOnly_ = false, exclusive_ = false, failSafe_ = false;
  bool implicit_ = false;
  bool savedDefault_ = false;
  TvxAbstractDatabase* serverDatabase_ = nullptr;  // owned (C1)
  TvxSortedList cursors_;                          // of TvxCursor
  TvxSortedList statementCursors_;                 // of TvxCursor of statement datasets
};

// A server transaction context that several databases of a session share.
class TvxTransContext : public TvxSessionOwnedDataAccessStateComponent {
  VX_CLASS_INFO(TvxTransContext, TvxSessionOwnedDataAccessStateComponent)
 public:
  explicit TvxTransContext(TvxComponentRoot* owner = nullptr);

  // Stored only: transactions take the fail-safe flag of their database.
  bool FailSafe = false;
  bool GetDefault() const;
  void SetDefault(bool value);
  // The server context while Started (C1).
  TvxAbstractTransContext* GetServerTransContext() const { return serverTransContext_; }

  void sodascTimeoutChanged() override;
  void Loaded() override;
  void scInitializing() override;
  void scStarting() override;
  void scStopping() override;

 private:
  TvxAbstractTransContext* serverTransContext_ = nullptr;  // owned (C1)
  bool savedDefault_ = false;
};

// The cursor handle of a dataset: its state parent is the database.
class TvxCursor : public TvxDataAccessStateComponent {
  VX_CLASS_INFO(TvxCursor, TvxDataAccessStateComponent)
 public:
  // `dataset` is not owned and never changes.
  explicit TvxCursor(IvxCursorDataset* dataset);

  IvxCursorDataset* GetDataset() const { return dataset_; }
  TvxDatabase* GetDatabase() const { return database_; }
  // Nothing when unchanged; the handle must be inactive; unlinks the old
  // database and links the new one.
  void crSetDatabase(TvxDatabase* database);
  // The dataset's "DataSet cannot open its database" without a database.
  void crCheckDatabase();

  void vxcNotification(TvxComponent* sender, uint8_t kind, const void* data) override;
  bool scIsStateParent(const TvxComponent* component) const override;
  void scCheckInactive() override;
  void scInitializing() override;
  void scStopping() override;

 private:
  IvxCursorDataset* dataset_;
  TvxDatabase* database_ = nullptr;  // linked, not owned
};
