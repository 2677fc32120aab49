// The data layer's engine object: how both programs reach the database
// engine (a server in another process over named pipes, shared memory or
// TCP/IP, or a server engine running inside the program), its session,
// aliases, connection string, error reporting, table creation and
// restructuring, the plug-in messages, and the table cache of the upgrade
// checker.
//
// Classes: TKelBaseDBEngine (abstract) - TDBOrvaneEngine (over this
// engine) - TDBEngine (what the programs create). Plug-in engines:
// TKelBasePluginEngine - TKelAbstractPluginEngine, TKelRemotePluginEngine.
//
// Protocol numbers: 0 PIPE, 1 SHARED, 2 TCPIP, 3 DIRECT, 4 LOCAL (the
// local server; the real protocol comes from the registry), 9 SERVER (an
// engine supplied from outside), -1 none.
//
// Connection string: a protocol code, "://", a server, "\" and an alias.
// For DIRECT the server part is a directory; its last delimiter ("\" or
// "/") separates it from the alias, and directory and alias keep the case
// they were written in (together they name a folder, and folders on this
// system are case-sensitive); every other protocol, server and alias is
// upper-cased. Applying a DIRECT string makes an alias that already leads
// to that folder the connection alias; only a folder no alias leads to
// gets the alias named after it.
//
// Objects owned by a TDBOrvaneEngine and when they exist:
//   Session        always (created with the engine object)
//   RemoteEngine, Transport     ActiveProtocol 0, 1, 2
//   ServerEngine "Direct", SqlEngine   ActiveProtocol 3 (the engine starts
//                  with the aliases of the local server's store)
// Every engine exception an operation meets is reported through
// ReportEngineError (OnEngineError, then OnMessage) and becomes a false or
// empty answer. Single-threaded: the programs call it from their main thread.
#pragma once
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "kpSystem.h"
#include "vxdb.h"
#include "vxllPluginBase.h"
#include "vxosStringList.h"

class TKelBaseTable;
class TKelBaseQuery;
class TKelTable;
class TKelTableList;
class TKelQueryList;
class TvxRemoteServerEngine;
class TvxServerEngine;
class TvxBaseTransport;
class TvxBaseSqlEngine;
class TvxBaseServerEngine;
class TvxDataDictionary;

// Events of the engine object (called only when set).
using TKelEngineErrorEvent =
    std::function<void(int32_t errorClass, const std::string& userText, const std::string& operation,
                       const std::string& connectionString, const std::string& errorText)>;
using TKelTableErrorEvent = std::function<void(int32_t errorClass, const std::string& userText,
                                               const std::string& operation, const std::string& tableName,
                                               const std::string& profileName, const std::string& errorText)>;
using TKelQueryErrorEvent = std::function<void(int32_t errorClass, const std::string& userText,
                                               const std::string& operation, const std::string& profileName,
                                               const std::string& sqlText, const std::string& errorText)>;
using TKelMessageEvent = std::function<void(const std::string& text)>;

// Protocol numbers.
constexpr int32_t kelProtocolNone = -1;
constexpr int32_t kelProtocolPipe = 0;
constexpr int32_t kelProtocolShared = 1;
constexpr int32_t kelProtocolTcpip = 2;
constexpr int32_t kelProtocolDirect = 3;
constexpr int32_t kelProtocolLocal = 4;
constexpr int32_t kelProtocolServer = 9;

// The Czech caption of an operation name ("OpenEngine" "PŘIPOJENÍ K
// SERVERU", ...); a name outside the table stands for itself.
std::string OperationCaption(const std::string& operation);

// The error text an error report carries: the text the raiser gave, or,
// for an error raised by code alone, the engine's text for that code.
std::string KelErrorText(const EvxBaseException& e);

// Servers found for a protocol (no behaviour of its own).
class TDBServerList {
 public:
  std::vector<std::string> Items;
};

class TDBProtocol {
 public:
  int32_t Number = kelProtocolNone;
  std::string Caption;
  std::unique_ptr<TDBServerList> Servers = std::make_unique<TDBServerList>();
};
using TDBProtocolList = std::vector<std::unique_ptr<TDBProtocol>>;
// Appends a protocol entry with an empty caption; answers it.
TDBProtocol* AddProtocolEntry(TDBProtocolList& list, int32_t number);

class TKelBaseDBEngine {
 public:
  TKelBaseDBEngine();
  // Closes and frees both registries.
  virtual ~TKelBaseDBEngine();
  TKelBaseDBEngine(const TKelBaseDBEngine&) = delete;
  TKelBaseDBEngine& operator=(const TKelBaseDBEngine&) = delete;

  // ---- fields
  TKelEngineErrorEvent OnEngineError;
  TKelTableErrorEvent OnTableError;
  TKelQueryErrorEvent OnQueryError;
  TKelMessageEvent OnMessage;
  int32_t Protocol = kelProtocolNone;
  std::string ConnectionAlias;
  std::string DefaultAlias;
  std::string ConnectionString;
  int32_t LastErrorClass = 0;
  // Table entries; absent until TableCache creates it.
  std::unique_ptr<TKelTableList> TableRegistry;
  // Query entries; nothing in the programs creates it.
  std::unique_ptr<TKelQueryList> QueryRegistry;

  // ---- virtual operations (slot order)
  virtual void SetProtocol(int32_t number) { Protocol = number; }
  virtual std::string GetServerName() { return {}; }
  virtual void SetServerName(const std::string& name) = 0;
  virtual std::string GetConnectionString() { return ConnectionString; }
  virtual void SetConnectionString(const std::string& text);
  virtual bool IsConnected() { return false; }
  virtual int32_t ErrorClass(int32_t code) { return code; }
  // Exact, case-sensitive protocol codes; -1 for any other text.
  static int32_t ProtocolFromName(const std::string& code);
  virtual int32_t DefaultProtocol() = 0;
  virtual std::string DefaultServerName() = 0;
  virtual void ReadRegistryProtocols(const TKpRegistryKey& key, std::vector<int32_t>& list);
  virtual bool ReadRegistryServer(const TKpRegistryKey& key, int32_t& protocol, std::string& server);
  virtual bool Connect() = 0;
  // Closes every data set of both registries.
  virtual void Close();
  virtual bool AliasExists(const std::string& alias) = 0;
  virtual bool AddAlias(const std::string& alias, const std::string& path, bool replace) = 0;
  virtual bool DeleteAlias(const std::string& alias) = 0;
  virtual std::string GetAliasPath(const std::string& alias) = 0;
  // An alias that already leads to `folder` (trailing delimiters and "."
  // steps aside), `preferred` when it is one of them; empty when none (or
  // the engine keeps no aliases of its own).
  virtual std::string AliasOfFolder(const std::string& folder, const std::string& preferred) {
    (void)folder, (void)preferred;
    return {};
  }
  virtual void PluginPost() = 0;
  // Installs the engine's table handlers.
  virtual void PrepareTable(TKelBaseTable* table, const std::string& alias, const std::string& tableName,
                            const std::string& indexName);
  // Installs the engine's query handlers.
  virtual void PrepareQuery(TKelBaseQuery* query, const std::string& alias);
  virtual void AttachPluginEngine(TvxBasePluginEngine* engine) = 0;
  virtual std::string ProtocolCode(int32_t number) = 0;
  virtual std::string ProtocolCaption(int32_t number) = 0;
  virtual void GetProtocolNames(vxos::TStringList* strings, bool includeDirect) {
    (void)includeDirect;
    strings->Clear();
  }
  virtual void GetProtocols(TDBProtocolList& list, bool excludeDirect) {
    (void)excludeDirect;
    list.clear();
  }
  virtual void GetServerNames(vxos::TStringList* strings) { strings->Clear(); }
  virtual void GetAliasNames(vxos::TStringList* strings, bool includeSystem) {
    (void)includeSystem;
    strings->Clear();
  }
  virtual void GetTableNames(const std::string& alias, vxos::TStringList* strings, bool includeSystem) = 0;
  virtual std::string TableFileExtension() = 0;
  virtual std::string DefaultServer() = 0;
  virtual std::string DefaultConnectionString() = 0;
  virtual bool CreateTable(TKelBaseTable* table, const std::string& newTableName) = 0;
  virtual bool RestructureTable(TKelBaseTable* table) = 0;
  virtual bool PluginAliasRequest() { return false; }

  // ---- non-virtual operations
  // "Local server" for LOCAL, else GetServerName.
  std::string GetServerCaption();
  // Store the alias and pass it, as the profile name, to every registered
  // table and query.
  void SetConnectionAlias(const std::string& alias);
  void SetDefaultAlias(const std::string& alias);
  void ApplyConnectionString(const std::string& text);
  // Splits a connection string (see the header).
  void ParseConnectionString(const std::string& text, std::string& server, int32_t& protocol, std::string& alias);
  std::string BuildConnectionString(int32_t protocol, const std::string& server, const std::string& alias);
  std::string ConnectionStringOf(const std::string& alias);
  // Reads the local server's registry key: true when a protocol was chosen.
  // A key that does not exist reads as an installation writes it: every
  // transport enabled, the default identity (the Linux stand-in of the
  // installer; see app/vxserver/README.md).
  bool ReadServerRegistry(int32_t& protocol, std::string& server);
  // The protocol of the highest priority in the list (first on a tie,
  // never one of priority 0); -1 when none.
  int32_t ChooseProtocol(const std::vector<int32_t>& list);
  static int32_t ProtocolPriority(int32_t number);
  // The name (its file extension stripped) is a table of DefaultAlias.
  bool TableExists(const std::string& tableName);

  // ---- error reporting
  void ReportEngineError(int32_t code, const std::string& errorText, const std::string& operation);
  // "Nepodařilo se připojit k serveru" for "OpenEngine", else empty.
  std::string OperationMessage(const std::string& operation);
  bool HandleConnectionLoss(int32_t errorClass, const std::string& errorText);
  void TableErrorHandler(int32_t errorClass, const std::string& userText, const std::string& operation,
                         const std::string& tableName, const std::string& profileName, const std::string& errorText);
  void QueryErrorHandler(int32_t errorClass, const std::string& userText, const std::string& operation,
                         const std::string& profileName, const std::string& sqlText, const std::string& errorText);
  void MessageHandler(const std::string& line);

  // ---- the table cache (upgrade checker)
  TKelTableList* TableCache();
  // The cached table of `key` (the table name when empty), prepared on the
  // connection alias each time.
  TKelTable* GetTable(const std::string& key, const std::string& tableName);
  // Connect; when no server answers on the local computer, start the
  // standalone server program and retry up to six times a second apart.
  // Without a registered server program (ServerProgramPath empty), or when
  // it cannot be started, the first attempt is the answer.
  bool ConnectWithServerStart();
  // The pause between the retries of ConnectWithServerStart (tests shorten it).
  uint32_t ServerStartRetryDelay = 1000;

 protected:
  void PushAliasToTables(const std::string& alias);
  void PushAliasToQueries(const std::string& alias);
  void CloseRegisteredTables();
  void CloseRegisteredQueries();
};

// The engine object over this system's engine.
class TDBOrvaneEngine : public TKelBaseDBEngine {
 public:
  TDBOrvaneEngine();
  ~TDBOrvaneEngine() override;

  // A new SQL engine for the DIRECT protocol; the engine object owns it.
  // DefaultSqlEngine (the default) makes the engine's TvxSqlEngine; a
  // factory answering nullptr runs DIRECT without SQL (every statement then
  // answers 12289). Tests install stand-ins.
  static std::function<TvxBaseSqlEngine*()>& SqlEngineFactory();
  static TvxBaseSqlEngine* DefaultSqlEngine();
  static std::string PrimaryIndexName() { return "FF$PRIMARY"; }

  TvxSession* GetSession() const { return session_.get(); }
  TvxRemoteServerEngine* GetRemoteEngine() const { return remoteEngine_.get(); }
  TvxServerEngine* GetServerEngine() const { return serverEngine_.get(); }
  TvxBaseTransport* GetTransport() const { return transport_.get(); }
  TvxBaseSqlEngine* GetSqlEngine() const { return sqlEngine_.get(); }
  int32_t GetActiveProtocol() const { return activeProtocol_; }
  // Protocol 9: an engine supplied from outside (never freed here).
  TvxBaseServerEngine* ExternalEngine = nullptr;

  void SetProtocol(int32_t number) override;
  std::string GetServerName() override;
  void SetServerName(const std::string& name) override;
  bool IsConnected() override;
  int32_t ErrorClass(int32_t code) override;
  int32_t DefaultProtocol() override { return kelProtocolPipe; }
  std::string DefaultServerName() override { return DefaultServer(); }
  void ReadRegistryProtocols(const TKpRegistryKey& key, std::vector<int32_t>& list) override;
  bool ReadRegistryServer(const TKpRegistryKey& key, int32_t& protocol, std::string& server) override;
  bool Connect() override;
  void Close() override;
  bool AliasExists(const std::string& alias) override;
  bool AddAlias(const std::string& alias, const std::string& path, bool replace) override;
  bool DeleteAlias(const std::string& alias) override;
  std::string GetAliasPath(const std::string& alias) override;
  // DIRECT: asks the in-process engine's alias handler.
  std::string AliasOfFolder(const std::string& folder, const std::string& preferred) override;
  void PluginPost() override;
  void PrepareTable(TKelBaseTable* table, const std::string& alias, const std::string& tableName,
                    const std::string& indexName) override;
  void PrepareQuery(TKelBaseQuery* query, const std::string& alias) override;
  void AttachPluginEngine(TvxBasePluginEngine* engine) override;
  std::string ProtocolCode(int32_t number) override;
  std::string ProtocolCaption(int32_t number) override;
  void GetProtocolNames(vxos::TStringList* strings, bool includeDirect) override;
  void GetProtocols(TDBProtocolList& list, bool excludeDirect) override;
  void GetServerNames(vxos::TStringList* strings) override;
  void GetAliasNames(vxos::TStringList* strings, bool includeSystem) override;
  void GetTableNames(const std::string& alias, vxos::TStringList* strings, bool includeSystem) override;
  std::string TableFileExtension() override { return ".vx1"; }
  std::string DefaultServer() override;
  std::string DefaultConnectionString() override;
  bool CreateTable(TKelBaseTable* table, const std::string& newTableName) override;
  bool RestructureTable(TKelBaseTable* table) override;
  bool PluginAliasRequest() override;

  // Fills `dictionary` with the table's structure; false after a report.
  bool ReadDataDictionary(TKelBaseTable* table, TvxDataDictionary* dictionary);

 protected:
  void SelectTransport(int32_t number);
  void ActivateProtocol();
  void SetupTransport();
  void ReleaseTransport();
  // Adds the aliases of the local server's engine key (value "Aliases" of
  // kelServerEngineRegistryKey) to the in-process server engine.
  void LoadStoredAliases();

 private:
  TvxComponentPtr<TvxSession> session_;
  TvxComponentPtr<TvxRemoteServerEngine> remoteEngine_;
  TvxComponentPtr<TvxServerEngine> serverEngine_;
  TvxComponentPtr<TvxBaseTransport> transport_;
  TvxComponentPtr<TvxBaseSqlEngine> sqlEngine_;
  int32_t activeProtocol_ = kelProtocolNone;
  uint16_t registryPort_ = 0;  // the key's "Port"; 0: the transports' own
};

// What the programs create.
class TDBEngine : public TDBOrvaneEngine {
 public:
  using TDBOrvaneEngine::TDBOrvaneEngine;
};

// ---- plug-in engines -----------------------------------------------------------------------
// Plug-in message numbers: a post without data, and a request carrying an
// alias (one length byte and up to 255 characters, 256 bytes) whose reply is
// one 32-bit integer, 0 for success.
extern int32_t kelPluginPostMessage;   // 434
extern int32_t kelPluginAliasMessage;  // 437

class TKelBasePluginEngine : public TvxBasePluginEngine {
  VX_CLASS_INFO(TKelBasePluginEngine, TvxBasePluginEngine)
 public:
  using TvxBasePluginEngine::TvxBasePluginEngine;
  // False in every class of this system.
  virtual bool kbpeIsExtended() const { return false; }

  // True when bpeProcessRequest answers 0; the reply (engine memory) goes
  // to `reply` and `replyLength` (FreeReply frees it).
  bool Request(int32_t message, const void* data, uint32_t length, void*& reply, uint32_t& replyLength);
  void Post(int32_t message, const void* data, uint32_t length);
  // Needs the engine started. Without a reply buffer: Post, true. With one:
  // Request, and on success at most `bufferSize` bytes of the reply copied
  // into it (four for message 437); answers the request's result. A reply
  // shorter than the four bytes message 437 needs is no success.
  bool RequestReply(int32_t message, const void* data, uint32_t length, void* replyBuffer, uint32_t bufferSize);
  bool PostMessage(int32_t message) { return RequestReply(message, nullptr, 0, nullptr, 0); }
  static void CopyReply(const void* replyData, uint32_t replyLength, void* replyBuffer, uint32_t bufferSize);
  static void FreeReply(void*& replyData);
};

class TKelAbstractPluginEngine : public TKelBasePluginEngine {
  VX_CLASS_INFO(TKelAbstractPluginEngine, TKelBasePluginEngine)
 public:
  using TKelBasePluginEngine::TKelBasePluginEngine;
};

class TKelRemotePluginEngine : public TKelAbstractPluginEngine {
  VX_CLASS_INFO(TKelRemotePluginEngine, TKelAbstractPluginEngine)
 public:
  using TKelAbstractPluginEngine::TKelAbstractPluginEngine;
  bool bpeIsRemote() const override { return true; }
};

// Starts the layers the data layer stands on (server, client, the SQL
// front end); idempotent.
void KelDataLayerStartup();
