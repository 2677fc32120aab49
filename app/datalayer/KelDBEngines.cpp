// The data layer's engine object (KelDBEngines): protocols, connection
// strings, aliases, names, error reports, table creation and restructuring,
// plug-in messages and the table cache with the server start.
#include "KelDBEngines.h"

#include <strings.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <thread>

#include "KelDBTables.h"
#include "KelSysUtils.h"
#include "vxllBytes.h"
#include "vxllFormat.h"
#include "vxllMemory.h"
#include "vxllMemoryManager.h"
#include "vxnpNamedPipeTransport.h"
#include "vxosFile.h"
#include "vxpvPlatformImplementation.h"
#include "vxreRemoteServerEngine.h"
#include "vxreRemoteStartup.h"
#include "vxsdTableMapperDescriptor.h"
#include "vxsqlEngine.h"
#include "vxsqlFrontStartup.h"
#include "vxsrServerEngine.h"
#include "vxsrServerStartup.h"
#include "vxsrSqlEngineBase.h"
#include "vxtmSharedMemoryTransport.h"
#include "vxtwWinsockTransport.h"

int32_t kelPluginPostMessage = 434;
int32_t kelPluginAliasMessage = 437;

namespace {

std::string Upper(std::string s) {
  for (char& c : s)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return s;
}

bool SameText(const std::string& a, const std::string& b) { return strcasecmp(a.c_str(), b.c_str()) == 0; }

// The name without its file extension ("SITESET.vx1" -> "SITESET").
std::string StripExtension(const std::string& name) {
  const size_t dot = name.find_last_of('.');
  const size_t slash = name.find_last_of("\\/");
  if (dot == std::string::npos || (slash != std::string::npos && dot < slash)) return name;
  return name.substr(0, dot);
}

struct TCaption {
  const char* Operation;
  const char* Caption;
};
constexpr TCaption kCaptions[] = {
    {"OpenEngine", "PŘIPOJENÍ K SERVERU"}, {"Open", "OTEVŘENÍ TABULKY"},
    {"Close", "ZAVŘENÍ TABULKY"},         {"First", "PRVNÍ POLOŽKA"},
    {"Last", "POSLEDNÍ POLOŽKA"},         {"Post", "ULOŽENÍ TABULKY"},
    {"Delete", "MAZÁNÍ Z TABULKY"},       {"Rename", "PŘEJMENOVÁNÍ TABULKY"},
    {"FindKey", "HLEDÁNÍ"},               {"EOF", "KONEC TABULKY"},
    {"Field", "POLE"},                    {"BOF", "ZAČÁTEK TABULKY"},
    {"Next", "DALŠÍ POLOŽKA"},            {"Prior", "PŘEDCHOZÍ POLOŽKA"},
    {"Edit", "EDITACE TABULKY"},          {"Refresh", "REFREŠ TABULKY"},
    {"Append", "PŘIDÁNÍ DO TABULKY"},     {"Cancel", "ZRUŠENÍ ZMĚN"},
    {"MoveBy", "POHYB V TABULCE"},        {"GotoCurrent", "JDI NA TABULKU"},
    {"EmptyTable", "PRÁZDNÁ TABULKA"},    {"SetRange", "ROZSAH"},
    {"CancelRange", "ZRUŠENÍ ROZSAHU"},   {"IndexName", "JMÉNO INDEXU"},
    {"TableName", "JMÉNO TABULKY"},       {"FindNearest", "HLEDÁNÍ NEJBLIŽŠÍHO"},
    {"Locate", "LOKACE"},                 {"RecordCount", "POČET ZÁZNAMŮ"},
    {"DeleteTable", "SMAZÁNÍ TABULKY"},   {"IsEmpty", "VYPRÁZDNĚNÍ TABULKY"},
};

}  // namespace

std::string KelErrorText(const EvxBaseException& e) {
  // An exception without code and text has nothing to show: the table has
  // no text for code 0.
  if (e.GetErrorCode() == 0 && e.GetRawMessage().empty()) return {};
  return e.GetErrorText();
}

std::string OperationCaption(const std::string& operation) {
  for (const TCaption& c : kCaptions)
    if (operation == c.Operation) return c.Caption;
  return operation;
}

TDBProtocol* AddProtocolEntry(TDBProtocolList& list, int32_t number) {
  auto entry = std::make_unique<TDBProtocol>();
  entry->Number = number;
  list.push_back(std::move(entry));
  return list.back().get();
}

void KelDataLayerStartup() {
  vxServerStartup();
  vxRemoteStartup();
  // The client layer's platform units (the window hook the shared-memory
  // transport's message thread needs, the console dialogs), unless the
  // program installed its own platform first.
  if (!vxAllocateUtilWindowHook) vxClientPlatformStartup();
  vxSqlFrontStartup();
}

// ==== TKelBaseDBEngine ===========================================================================

TKelBaseDBEngine::TKelBaseDBEngine() = default;

TKelBaseDBEngine::~TKelBaseDBEngine() {
  // Descendants close in their own destructor; the registries go here.
  CloseRegisteredTables();
  CloseRegisteredQueries();
  TableRegistry.reset();
  QueryRegistry.reset();
}

void TKelBaseDBEngine::SetConnectionString(const std::string& text) {
  ConnectionString = text;
  ApplyConnectionString(text);
}

int32_t TKelBaseDBEngine::ProtocolFromName(const std::string& code) {
  if (code == "LOCAL") return kelProtocolLocal;
  if (code == "PIPE") return kelProtocolPipe;
  if (code == "SHARED") return kelProtocolShared;
  if (code == "TCPIP") return kelProtocolTcpip;
  if (code == "DIRECT") return kelProtocolDirect;
  if (code == "SERVER") return kelProtocolServer;
  return kelProtocolNone;
}

void TKelBaseDBEngine::ReadRegistryProtocols(const TKpRegistryKey& key, std::vector<int32_t>& list) {
  (void)key;
  list.clear();
}

bool TKelBaseDBEngine::ReadRegistryServer(const TKpRegistryKey& key, int32_t& protocol, std::string& server) {
  (void)key, (void)protocol, (void)server;
  return false;
}

void TKelBaseDBEngine::Close() {
  CloseRegisteredTables();
  CloseRegisteredQueries();
}

void TKelBaseDBEngine::PrepareTable(TKelBaseTable* table, const std::string& alias, const std::string& tableName,
                                    const std::string& indexName) {
  (void)alias, (void)tableName, (void)indexName;
  table->ErrorHandler = [this](int32_t errorClass, const std::string& userText, const std::string& operation,
                               const std::string& name, const std::string& profile, const std::string& errorText) {
    TableErrorHandler(errorClass, userText, operation, name, profile, errorText);
  };
  table->MessageHandler = [this](const std::string& line) { MessageHandler(line); };
}

void TKelBaseDBEngine::PrepareQuery(TKelBaseQuery* query, const std::string& alias) {
  (void)alias;
  query->ErrorHandler = [this](int32_t errorClass, const std::string& userText, const std::string& operation,
                               const std::string& profile, const std::string& sqlText, const std::string& errorText) {
    QueryErrorHandler(errorClass, userText, operation, profile, sqlText, errorText);
  };
  query->MessageHandler = [this](const std::string& line) { MessageHandler(line); };
}

std::string TKelBaseDBEngine::GetServerCaption() {
  return Protocol == kelProtocolLocal ? std::string("Local server") : GetServerName();
}

void TKelBaseDBEngine::SetConnectionAlias(const std::string& alias) {
  ConnectionAlias = alias;
  PushAliasToTables(alias);
  PushAliasToQueries(alias);
}

void TKelBaseDBEngine::SetDefaultAlias(const std::string& alias) {
  DefaultAlias = alias;
  PushAliasToTables(alias);
  PushAliasToQueries(alias);
}

void TKelBaseDBEngine::ParseConnectionString(const std::string& text, std::string& server, int32_t& protocol,
                                             std::string& alias) {
  protocol = kelProtocolNone;
  server.clear();
  alias.clear();
  // The directory and alias of DIRECT (a folder path) keep their case;
  // everything else is upper-cased.
  std::string rest = text;
  const size_t sep = text.find("://");
  if (sep != std::string::npos) {
    protocol = ProtocolFromName(Upper(text.substr(0, sep)));
    rest = text.substr(sep + 3);
  }
  if (protocol == kelProtocolServer) {
    alias = Upper(rest);
    return;
  }
  const size_t split = protocol == kelProtocolDirect ? rest.find_last_of("\\/") : rest.find('\\');
  if (split == std::string::npos) return;
  server = rest.substr(0, split);
  alias = rest.substr(split + 1);
  if (protocol != kelProtocolDirect) {
    server = Upper(server);
    alias = Upper(alias);
  }
}

void TKelBaseDBEngine::ApplyConnectionString(const std::string& text) {
  std::string server, alias;
  int32_t protocol = kelProtocolNone;
  ParseConnectionString(text, server, protocol, alias);
  if (protocol == kelProtocolNone) protocol = DefaultProtocol();
  if (server.empty()) server = DefaultServerName();
  if (protocol != Protocol) SetProtocol(protocol);
  switch (protocol) {
    case kelProtocolDirect: {
      std::string dir = server;
      if (dir.empty() || (dir.back() != '/' && dir.back() != '\\')) dir += '/';
      // A folder that an alias already leads to keeps it: the name taken
      // from the folder may be another database's alias (the aliases the
      // in-process engine read from the server's store), which must go on
      // leading to its own folder.
      std::string name = AliasOfFolder(dir + alias, alias);
      if (name.empty()) {
        AddAlias(alias, dir + alias, true);
        name = alias;
      }
      SetConnectionAlias(name);
      break;
    }
    case kelProtocolLocal:
      SetDefaultAlias(alias);
      SetConnectionAlias(alias);
      break;
    case kelProtocolServer:
      SetDefaultAlias(alias);
      break;
    default:
      SetServerName(server);
      SetDefaultAlias(alias);
      SetConnectionAlias(alias);
      break;
  }
  ConnectionString = ConnectionStringOf(ConnectionAlias);
}

std::string TKelBaseDBEngine::BuildConnectionString(int32_t protocol, const std::string& server,
                                                    const std::string& alias) {
  std::string out;
  const std::string code = ProtocolCode(protocol);
  if (!code.empty()) out = code + "://";
  if (protocol == kelProtocolDirect) return out + GetAliasPath(alias);
  if (protocol == kelProtocolServer) return out + alias;
  if (!server.empty()) out += server + "\\";
  return out + alias;
}

std::string TKelBaseDBEngine::ConnectionStringOf(const std::string& alias) {
  return BuildConnectionString(Protocol, GetServerCaption(), alias);
}

bool TKelBaseDBEngine::ReadServerRegistry(int32_t& protocol, std::string& server) {
  protocol = kelProtocolNone;
  server.clear();
  // A key that does not open is read as the one an installation writes
  // (see ReadRegistryServer).
  TKpRegistryKey key;
  key.OpenLocalMachine(kelServerRegistryKey, kelRegistryReadAccess);
  return ReadRegistryServer(key, protocol, server);
}

int32_t TKelBaseDBEngine::ProtocolPriority(int32_t number) {
  switch (number) {
    case kelProtocolPipe: return 3;
    case kelProtocolTcpip: return 2;
    case kelProtocolShared: return 1;
    default: return 0;
  }
}

int32_t TKelBaseDBEngine::ChooseProtocol(const std::vector<int32_t>& list) {
  int32_t best = kelProtocolNone, bestPriority = 0;
  for (int32_t p : list) {
    const int32_t priority = ProtocolPriority(p);
    if (priority > bestPriority) {
      best = p;
      bestPriority = priority;
    }
  }
  return best;
}

bool TKelBaseDBEngine::TableExists(const std::string& tableName) {
  const std::string name = StripExtension(tableName);
  if (name.empty() || !AliasExists(DefaultAlias)) return false;
  vxos::TStringList names;
  GetTableNames(DefaultAlias, &names, false);
  for (int i = 0; i < names.Count(); ++i)
    if (SameText(names.Get(i), name)) return true;
  return false;
}

// ---- error reporting -------------------------------------------------------------------------

void TKelBaseDBEngine::ReportEngineError(int32_t code, const std::string& errorText, const std::string& operation) {
  const int32_t errorClass = ErrorClass(code);
  LastErrorClass = errorClass;
  const std::string userText = OperationMessage(operation);
  if (OnEngineError) OnEngineError(errorClass, userText, operation, ConnectionString, errorText);
  const std::string line = vxFormat("Engine %s, Operation %s, ErrCode %d:\r%s", ConnectionString.c_str(),
                                    OperationCaption(operation).c_str(), code, errorText.c_str());
  if (OnMessage) OnMessage(line);
}

std::string TKelBaseDBEngine::OperationMessage(const std::string& operation) {
  return operation == "OpenEngine" ? std::string("Nepodařilo se připojit k serveru") : std::string();
}

bool TKelBaseDBEngine::HandleConnectionLoss(int32_t errorClass, const std::string& errorText) {
  if (errorClass != 2) return false;
  ReportEngineError(2, errorText, "");
  return true;
}

void TKelBaseDBEngine::TableErrorHandler(int32_t errorClass, const std::string& userText, const std::string& operation,
                                         const std::string& tableName, const std::string& profileName,
                                         const std::string& errorText) {
  if (HandleConnectionLoss(errorClass, errorText)) return;
  if (OnTableError) OnTableError(errorClass, userText, operation, tableName, profileName, errorText);
}

void TKelBaseDBEngine::QueryErrorHandler(int32_t errorClass, const std::string& userText, const std::string& operation,
                                         const std::string& profileName, const std::string& sqlText,
                                         const std::string& errorText) {
  if (HandleConnectionLoss(errorClass, errorText)) return;
  if (OnQueryError) OnQueryError(errorClass, userText, operation, profileName, sqlText, errorText);
}

void TKelBaseDBEngine::MessageHandler(const std::string& line) {
  if (OnMessage) OnMessage(line);
}

// ---- registries and the table cache ------------------------------------------------------------

void TKelBaseDBEngine::PushAliasToTables(const std::string& alias) {
  if (!TableRegistry) return;
  for (int i = 0; i < TableRegistry->Count(); ++i) TableRegistry->Items(i)->Table->SetProfilName(alias);
}

void TKelBaseDBEngine::PushAliasToQueries(const std::string& alias) {
  if (!QueryRegistry) return;
  for (int i = 0; i < QueryRegistry->Count(); ++i)
    if (QueryRegistry->Items(i)->Query) QueryRegistry->Items(i)->Query->SetProfilName(alias);
}

void TKelBaseDBEngine::CloseRegisteredTables() {
  if (!TableRegistry) return;
  for (int i = 0; i < TableRegistry->Count(); ++i) TableRegistry->Items(i)->Table->Close();
}

void TKelBaseDBEngine::CloseRegisteredQueries() {
  if (!QueryRegistry) return;
  for (int i = 0; i < QueryRegistry->Count(); ++i)
    if (QueryRegistry->Items(i)->Query) QueryRegistry->Items(i)->Query->Close();
}

TKelTableList* TKelBaseDBEngine::TableCache() {
  if (!TableRegistry) TableRegistry = std::make_unique<TKelTableList>();
  return TableRegistry.get();
}

TKelTable* TKelBaseDBEngine::GetTable(const std::string& key, const std::string& tableName) {
  const std::string k = key.empty() ? tableName : key;
  TKelTableItem* item = TableCache()->FindOrAdd(k, tableName);
  PrepareTable(item->Table.get(), ConnectionAlias, tableName, "");
  return item->Table.get();
}

bool TKelBaseDBEngine::ConnectWithServerStart() {
  bool ok;
  {
    TKelEngineErrorEvent savedError = std::move(OnEngineError);
    TKelMessageEvent savedMessage = std::move(OnMessage);
    OnEngineError = nullptr;
    OnMessage = nullptr;
    try {
      ok = Connect();
    } catch (...) {
      OnEngineError = std::move(savedError);
      OnMessage = std::move(savedMessage);
      throw;
    }
    OnEngineError = std::move(savedError);
    OnMessage = std::move(savedMessage);
  }
  if (ok) return true;
  if (LastErrorClass != 3) return false;
  std::string server, alias;
  int32_t parsed = kelProtocolNone;
  ParseConnectionString(ConnectionString, server, parsed, alias);
  if (parsed != kelProtocolLocal && Protocol != kelProtocolLocal) return false;
  // No server program registered, or one that cannot be started (missing,
  // not a program): the one attempt made is the answer; nothing would come
  // up to answer a retry.
  const std::string program = ServerProgramPath();
  if (program.empty()) return false;
  if (OpenDocument(program, "/NOSHOW /INTERACTIVE", kpExtractFilePath(program), false, kpSwHide) != 0) return false;
  for (int attempt = 0; attempt < 6 && !ok; ++attempt) {
    std::this_thread::sleep_for(std::chrono::milliseconds(ServerStartRetryDelay));
    ok = Connect();
  }
  return ok;
}

// ==== TDBOrvaneEngine ===========================================================================

std::function<TvxBaseSqlEngine*()>& TDBOrvaneEngine::SqlEngineFactory() {
  static std::function<TvxBaseSqlEngine*()> factory = &TDBOrvaneEngine::DefaultSqlEngine;
  return factory;
}

TvxBaseSqlEngine* TDBOrvaneEngine::DefaultSqlEngine() { return new TvxSqlEngine(); }

TDBOrvaneEngine::TDBOrvaneEngine() {
  KelDataLayerStartup();
  session_.reset(new TvxSession());
}

TDBOrvaneEngine::~TDBOrvaneEngine() {
  try {
    Close();
  } catch (...) {
  }
  CloseRegisteredTables();
  CloseRegisteredQueries();
  // Tables and queries of the registries leave the session before it goes.
  TableRegistry.reset();
  QueryRegistry.reset();
  try {
    ReleaseTransport();
  } catch (...) {
  }
  session_.reset();
}

void TDBOrvaneEngine::SetProtocol(int32_t number) {
  Close();
  Protocol = number;
  ActivateProtocol();
}

std::string TDBOrvaneEngine::GetServerName() {
  switch (activeProtocol_) {
    case kelProtocolPipe:
    case kelProtocolTcpip: return transport_ ? transport_->btGetServername() : std::string();
    case kelProtocolShared: return "Local server";
    case kelProtocolDirect: {
      vxos::TStringList names;
      GetServerNames(&names);
      return names.Count() > 0 ? names.Get(0) : std::string();
    }
    default: return {};
  }
}

void TDBOrvaneEngine::SetServerName(const std::string& name) {
  if (activeProtocol_ != kelProtocolPipe && activeProtocol_ != kelProtocolShared &&
      activeProtocol_ != kelProtocolTcpip)
    return;
  if (!transport_) return;
  const std::string value = activeProtocol_ == kelProtocolShared ? std::string() : name;
  if (SameText(value, transport_->btGetServername())) return;
  const bool wasActive = session_->scGetActive();
  try {
    session_->Close();
    transport_->Close();
    transport_->btSetServername(value);
  } catch (const EvxBaseException& e) {
    ReportEngineError(e.GetErrorCode(), KelErrorText(e), "SetServerName");
    return;
  }
  if (wasActive) Connect();
}

bool TDBOrvaneEngine::IsConnected() {
  if (!session_ || !session_->scGetActive()) return false;
  TvxBaseServerEngine* engine = session_->GetServerEngine();
  return !engine || engine->scGetActive();
}

int32_t TDBOrvaneEngine::ErrorClass(int32_t code) {
  if (code == 11276) return 2;
  if (code == 11278) return 3;
  return code;
}

void TDBOrvaneEngine::ReadRegistryProtocols(const TKpRegistryKey& key, std::vector<int32_t>& list) {
  // Without a key every transport is enabled, as an installation writes it.
  auto enabled = [&](const char* name) {
    if (!key.IsOpen()) return true;
    auto v = key.ReadInteger(name);
    return v && *v != 0;
  };
  if (enabled("Protocol_Pipe")) list.push_back(kelProtocolPipe);
  if (enabled("Protocol_TCPIP")) list.push_back(kelProtocolTcpip);
  if (enabled("Protocol_Shared")) list.push_back(kelProtocolShared);
}

bool TDBOrvaneEngine::ReadRegistryServer(const TKpRegistryKey& key, int32_t& protocol, std::string& server) {
  protocol = kelProtocolNone;
  auto ident = key.ReadString("ServerIdent");
  const std::string identity = ident && !ident->empty() ? *ident : std::string("Kelmora");
  server = identity + "@" + GetComputerNameText();
  std::vector<int32_t> list;
  ReadRegistryProtocols(key, list);
  protocol = ChooseProtocol(list);
  const auto port = key.ReadInteger("Port");
  registryPort_ = port && *port > 0 && *port <= 65535 ? static_cast<uint16_t>(*port) : 0;
  return protocol != kelProtocolNone;
}

void TDBOrvaneEngine::SelectTransport(int32_t number) {
  activeProtocol_ = number;
  SetupTransport();
}

void TDBOrvaneEngine::ActivateProtocol() {
  if (Protocol != kelProtocolLocal) {
    SelectTransport(Protocol);
    return;
  }
  int32_t protocol = kelProtocolNone;
  std::string server;
  if (ReadServerRegistry(protocol, server)) {
    SelectTransport(protocol);
    if (auto* pooled = dynamic_cast<TvxBasePooledTransport*>(transport_.get()); pooled && registryPort_)
      pooled->SetPort(registryPort_);
    SetServerName(server);
  } else {
    SelectTransport(kelProtocolNone);
  }
}

void TDBOrvaneEngine::SetupTransport() {
  ReleaseTransport();
  switch (activeProtocol_) {
    case kelProtocolPipe:
    case kelProtocolShared:
    case kelProtocolTcpip:
      if (!remoteEngine_) remoteEngine_.reset(new TvxRemoteServerEngine());
      session_->SetServerEngine(remoteEngine_.get());
      if (!transport_) {
        if (activeProtocol_ == kelProtocolPipe)
          transport_.reset(new TvxNamedPipeTransport());
        else if (activeProtocol_ == kelProtocolShared)
          transport_.reset(new TvxSharedMemoryTransport());
        else
          transport_.reset(new TvxWinsockTransport());
      }
      remoteEngine_->rseSetTransport(transport_.get());
      break;
    case kelProtocolDirect:
      if (!serverEngine_) {
        serverEngine_.reset(new TvxServerEngine());
        serverEngine_->SetServerName("Direct");
        LoadStoredAliases();
      }
      if (!sqlEngine_ && SqlEngineFactory()) sqlEngine_.reset(SqlEngineFactory()());
      serverEngine_->seSetSqlEngine(sqlEngine_.get());
      session_->SetServerEngine(serverEngine_.get());
      break;
    case kelProtocolServer:
      session_->SetServerEngine(ExternalEngine);
      break;
    default:
      break;
  }
}

void TDBOrvaneEngine::LoadStoredAliases() {
  // The aliases the local server keeps in its engine key (the server
  // program reads and writes the same value): the in-process engine knows
  // the databases the server would offer. Nothing is written back.
  const std::string file = kpLocalMachineKeyFile(kelServerEngineRegistryKey);
  vxos::TFileAttributes attributes;
  if (vxos::FileSystem().GetAttributes(file, attributes) != 0 || !attributes.Exists || attributes.Directory) return;
  try {
    TvxRegistryConfiguration config(file);
    if (TvxBaseAliasHandler* aliases = serverEngine_->GetAliasHandler()) aliases->LoadConfig(config);
  } catch (const EvxBaseException& e) {
    ReportEngineError(e.GetErrorCode(), KelErrorText(e), "LoadAliases");
  }
}

void TDBOrvaneEngine::ReleaseTransport() {
  Close();
  if (session_) {
    session_->Close();
    session_->SetServerEngine(nullptr);
  }
  if (remoteEngine_) {
    if (remoteEngine_->GetTransport()) remoteEngine_->GetTransport()->Close();
    remoteEngine_->Close();
    remoteEngine_->rseSetTransport(nullptr);
  }
  remoteEngine_.reset();
  transport_.reset();
  if (serverEngine_) {
    serverEngine_->Close();
    serverEngine_->seSetSqlEngine(nullptr);
  }
  sqlEngine_.reset();
  serverEngine_.reset();
}

bool TDBOrvaneEngine::Connect() {
  if (activeProtocol_ == kelProtocolNone) return false;
  try {
    session_->Open();
    if (activeProtocol_ == kelProtocolDirect) serverEngine_->Open();
    return true;
  } catch (const EvxBaseException& e) {
    ReportEngineError(e.GetErrorCode(), KelErrorText(e), "OpenEngine");
    return false;
  }
}

void TDBOrvaneEngine::Close() {
  TKelBaseDBEngine::Close();
  try {
    if (!IsConnected()) return;
    session_->Close();
    if (remoteEngine_) remoteEngine_->Close();
    if (Protocol == kelProtocolShared && transport_) transport_->Close();
    if (Protocol == kelProtocolDirect && session_->GetServerEngine()) session_->GetServerEngine()->Close();
  } catch (const EvxBaseException& e) {
    ReportEngineError(e.GetErrorCode(), KelErrorText(e), "Close");
  }
}

bool TDBOrvaneEngine::AliasExists(const std::string& alias) {
  try {
    return session_->GetServerEngine() && session_->IsAlias(alias);
  } catch (const EvxBaseException& e) {
    ReportEngineError(e.GetErrorCode(), KelErrorText(e), "ExistsAlias");
    return false;
  }
}

bool TDBOrvaneEngine::AddAlias(const std::string& alias, const std::string& path, bool replace) {
  if (path.empty() || !session_->GetServerEngine()) return false;
  try {
    session_->Open();
    bool exists = session_->IsAlias(alias);
    if (exists && replace) {
      session_->DeleteAliasEx(alias);
      exists = session_->IsAlias(alias);
    }
    if (exists) return false;
    session_->AddAlias(alias, path);
    session_->Close();
    session_->Open();
    return true;
  } catch (const EvxDatabaseError& e) {
    ReportEngineError(e.GetErrorCode(), KelErrorText(e), "AddAlias");
  } catch (const std::exception& e) {
    ReportEngineError(-1, e.what(), "AddAlias");
  }
  return false;
}

bool TDBOrvaneEngine::DeleteAlias(const std::string& alias) {
  try {
    if (AliasExists(alias)) session_->DeleteAliasEx(alias);
  } catch (const EvxBaseException& e) {
    ReportEngineError(e.GetErrorCode(), KelErrorText(e), "DeleteAlias");
  }
  return !AliasExists(alias);
}

std::string TDBOrvaneEngine::GetAliasPath(const std::string& alias) {
  std::string path;
  try {
    if (!session_->GetServerEngine()) return path;
    session_->Open();
    if (session_->IsAlias(alias)) session_->GetAliasPath(alias, path);
  } catch (const EvxBaseException& e) {
    ReportEngineError(e.GetErrorCode(), KelErrorText(e), "GetAliasPath");
    path.clear();
  }
  return path;
}

std::string TDBOrvaneEngine::AliasOfFolder(const std::string& folder, const std::string& preferred) {
  if (activeProtocol_ != kelProtocolDirect || !serverEngine_ || !serverEngine_->GetAliasHandler()) return {};
  const auto normal = [](const std::string& path) {
    std::string p = std::filesystem::path(path).lexically_normal().string();
    while (p.size() > 1 && p.back() == '/') p.pop_back();
    return p;
  };
  const std::string wanted = normal(folder);
  if (wanted.empty()) return {};
  TvxAliasList list;
  try {
    serverEngine_->GetAliasHandler()->GetAliasNames(list);
  } catch (const EvxBaseException& e) {
    ReportEngineError(e.GetErrorCode(), KelErrorText(e), "GetAliasNames");
    return {};
  }
  std::string found;
  for (const auto& a : list) {
    if (normal(a->Path) != wanted) continue;
    if (SameText(a->Alias, preferred)) return a->Alias;
    if (found.empty()) found = a->Alias;
  }
  return found;
}

void TDBOrvaneEngine::PrepareTable(TKelBaseTable* table, const std::string& alias, const std::string& tableName,
                                   const std::string& indexName) {
  table->SetSession(session_.get());
  table->SetProfilName(alias.empty() ? DefaultAlias : alias);
  if (!tableName.empty()) table->SetTableName(tableName);
  if (!indexName.empty()) table->SetIndexName(indexName);
  TKelBaseDBEngine::PrepareTable(table, alias, tableName, indexName);
}

void TDBOrvaneEngine::PrepareQuery(TKelBaseQuery* query, const std::string& alias) {
  query->SetSession(session_.get());
  query->SetProfilName(alias.empty() ? DefaultAlias : alias);
  TKelBaseDBEngine::PrepareQuery(query, alias);
}

void TDBOrvaneEngine::AttachPluginEngine(TvxBasePluginEngine* engine) { engine->bpeSetSession(session_.get()); }

std::string TDBOrvaneEngine::ProtocolCode(int32_t number) {
  switch (number) {
    case kelProtocolPipe: return "PIPE";
    case kelProtocolShared: return "SHARED";
    case kelProtocolTcpip: return "TCPIP";
    case kelProtocolDirect: return "DIRECT";
    case kelProtocolLocal: return "LOCAL";
    case kelProtocolServer: return "SERVER";
    default: return {};
  }
}

std::string TDBOrvaneEngine::ProtocolCaption(int32_t number) {
  switch (number) {
    case kelProtocolPipe: return "Pipe line";
    case kelProtocolShared: return "Shared memory";
    case kelProtocolTcpip: return "TCP/IP";
    case kelProtocolLocal: return "Lokální server";
    default: return ProtocolCode(number);
  }
}

void TDBOrvaneEngine::GetProtocolNames(vxos::TStringList* strings, bool includeDirect) {
  TKelBaseDBEngine::GetProtocolNames(strings, includeDirect);
  auto add = [&](const char* name, int32_t number) {
    strings->AddObject(name, reinterpret_cast<void*>(static_cast<intptr_t>(number)));
  };
  add("Local", kelProtocolLocal);
  add("TCP/IP", kelProtocolTcpip);
  add("Pipe", kelProtocolPipe);
  if (includeDirect) add("Direct", kelProtocolDirect);
}

void TDBOrvaneEngine::GetProtocols(TDBProtocolList& list, bool excludeDirect) {
  TKelBaseDBEngine::GetProtocols(list, excludeDirect);
  AddProtocolEntry(list, kelProtocolLocal)->Caption = "Local";
  AddProtocolEntry(list, kelProtocolTcpip)->Caption = "TCP/IP";
  AddProtocolEntry(list, kelProtocolPipe)->Caption = "Pipe";
  if (!excludeDirect) AddProtocolEntry(list, kelProtocolDirect)->Caption = "Direct";
}

void TDBOrvaneEngine::GetServerNames(vxos::TStringList* strings) {
  TKelBaseDBEngine::GetServerNames(strings);
  if (Protocol == kelProtocolLocal) {
    strings->Add(GetServerCaption());
    return;
  }
  if (activeProtocol_ == kelProtocolShared) {
    strings->Add(GetServerName());
    return;
  }
  if (remoteEngine_ && remoteEngine_->GetTransport()) {
    try {
      std::vector<std::string> names;
      remoteEngine_->GetTransport()->btGetServerNames(names, 10000);
      for (const auto& n : names) strings->Add(n);
    } catch (const EvxBaseException& e) {
      ReportEngineError(e.GetErrorCode(), KelErrorText(e), "GetServerNames");
    }
  }
  if (serverEngine_) strings->Add(serverEngine_->GetServerName());
}

void TDBOrvaneEngine::GetAliasNames(vxos::TStringList* strings, bool includeSystem) {
  TKelBaseDBEngine::GetAliasNames(strings, includeSystem);
  if (!IsConnected()) return;
  try {
    vxos::TStringList names;
    session_->GetAliasNames(&names);
    for (int i = 0; i < names.Count(); ++i) {
      const std::string& n = names.Get(i);
      if (SameText(n, "!System")) continue;
      if (!includeSystem && !n.empty() && n[0] == '$') continue;
      strings->Add(n);
    }
  } catch (const EvxBaseException& e) {
    ReportEngineError(e.GetErrorCode(), KelErrorText(e), "GetAliasNames");
  }
}

void TDBOrvaneEngine::GetTableNames(const std::string& alias, vxos::TStringList* strings, bool includeSystem) {
  strings->Clear();
  if (!IsConnected()) return;
  try {
    vxos::TStringList names;
    session_->GetTableNames(alias, &names);
    for (int i = 0; i < names.Count(); ++i) {
      const std::string n = Upper(names.Get(i));
      if (!includeSystem && !n.empty() && (n[0] == '$' || n[0] == '#')) continue;
      strings->Add(n);
    }
  } catch (const EvxDatabaseError& e) {
    ReportEngineError(e.GetErrorCode(), KelErrorText(e), "GetTableNames");
  }
}

std::string TDBOrvaneEngine::DefaultServer() { return "Kelmora@" + GetComputerNameText(); }

std::string TDBOrvaneEngine::DefaultConnectionString() { return "PIPE://" + DefaultServer() + "\\"; }

// ---- dictionaries, table creation and restructuring --------------------------------------------

bool TDBOrvaneEngine::ReadDataDictionary(TKelBaseTable* table, TvxDataDictionary* dictionary) {
  try {
    table->GetDatabase()->GetDataDictionary(table->GetTableName(), "", dictionary);
    return true;
  } catch (const EvxBaseException& e) {
    ReportEngineError(e.GetErrorCode(), KelErrorText(e), "GetDataDictionary");
    return false;
  }
}

bool TDBOrvaneEngine::CreateTable(TKelBaseTable* table, const std::string& newTableName) {
  const bool wasOpen = table->GetActive();
  if (!table->OpenChecked()) return false;
  bool ok = false;
  auto dictionary = std::make_unique<TvxDataDictionary>();
  if (ReadDataDictionary(table, dictionary.get())) {
    try {
      table->GetDatabase()->CreateTable(true, newTableName, "", dictionary.get(), 0);
      ok = true;
    } catch (const EvxBaseException& e) {
      ReportEngineError(e.GetErrorCode(), KelErrorText(e), "CreateTable");
    }
  }
  dictionary.reset();
  if (!wasOpen) table->Close();
  return ok;
}

bool TDBOrvaneEngine::RestructureTable(TKelBaseTable* table) {
  const bool wasOpen = table->GetActive();
  if (!table->OpenChecked()) return false;
  bool ok = false;
  auto dictionary = std::make_unique<TvxDataDictionary>();
  std::unique_ptr<TvxTableMapperDescriptor> mapper;
  if (ReadDataDictionary(table, dictionary.get())) {
    try {
      if (TvxMainIndicesDescriptor* indices = dictionary->GetIndicesDescriptor())
        for (int i = indices->Count() - 1; i >= 1; --i) indices->RemoveIndex(i);
      mapper = std::make_unique<TvxTableMapperDescriptor>();
      // The mapper maps the table's current structure onto the reduced one.
      auto current = std::make_unique<TvxDataDictionary>();
      table->GetDatabase()->GetDataDictionary(table->GetTableName(), "", current.get());
      mapper->MapAllTablesAndFieldsByName(current.get(), dictionary.get(), dlaFail);
      table->Close();
      TvxDatabase* database = table->GetDatabase();
      database->Open();
      TvxAbstractTaskInfo* task = database->RestructureTable(table->GetTableName(), "", dictionary.get(), mapper.get());
      // Polled until it ends. A status request that fails, or a task that
      // ends with an error, is that error (the restructure did not happen).
      int32_t code = 0;
      TvxTaskStatus status{};
      bool finished = false;
      while (!finished && code == 0) {
        code = task->GetStatus(finished, status);
        if (!finished && code == 0) std::this_thread::yield();
      }
      task->Free();
      if (code == 0) code = status.Result;
      if (code != 0)
        ReportEngineError(code, EvxBaseException::ErrorCodeText(code), "RestructureTable");
      else
        ok = true;
    } catch (const EvxBaseException& e) {
      ReportEngineError(e.GetErrorCode(), KelErrorText(e), "RestructureTable");
    }
  }
  mapper.reset();
  dictionary.reset();
  if (wasOpen)
    table->OpenChecked();
  else
    table->Close();
  return ok;
}

// ---- plug-in messages -----------------------------------------------------------------------------

void TDBOrvaneEngine::PluginPost() {
  try {
    TvxComponentPtr<TKelRemotePluginEngine> plugin(new TKelRemotePluginEngine());
    AttachPluginEngine(plugin.get());
    plugin->Open();
    plugin->PostMessage(kelPluginPostMessage);
    plugin->Close();
  } catch (const EvxBaseException& e) {
    ReportEngineError(e.GetErrorCode(), KelErrorText(e), "PluginPost");
  }
}

bool TDBOrvaneEngine::PluginAliasRequest() {
  if (!remoteEngine_) return false;
  try {
    TvxComponentPtr<TKelRemotePluginEngine> plugin(new TKelRemotePluginEngine());
    AttachPluginEngine(plugin.get());
    plugin->Open();
    uint8_t request[256] = {};
    const size_t n = std::min<size_t>(DefaultAlias.size(), 255);
    request[0] = static_cast<uint8_t>(n);
    std::memcpy(request + 1, DefaultAlias.data(), n);
    uint8_t reply[4] = {0xFF, 0xFF, 0xFF, 0xFF};
    const bool ok = plugin->RequestReply(kelPluginAliasMessage, request, sizeof request, reply, sizeof reply);
    plugin->Close();
    return ok && vxll::Load<int32_t>(reply) == 0;
  } catch (const EvxBaseException& e) {
    ReportEngineError(e.GetErrorCode(), KelErrorText(e), "PluginAliasRequest");
    return false;
  }
}

bool TKelBasePluginEngine::Request(int32_t message, const void* data, uint32_t length, void*& reply,
                                   uint32_t& replyLength) {
  reply = nullptr;
  replyLength = 0;
  return bpeProcessRequest(static_cast<uint32_t>(message), data, length, &reply, &replyLength, 0, 0) == 0;
}

void TKelBasePluginEngine::Post(int32_t message, const void* data, uint32_t length) {
  bpeProcessPost(static_cast<uint32_t>(message), data, length, 0);
}

bool TKelBasePluginEngine::RequestReply(int32_t message, const void* data, uint32_t length, void* replyBuffer,
                                        uint32_t bufferSize) {
  scCheckStarted();
  if (!replyBuffer) {
    Post(message, data, length);
    return true;
  }
  void* reply = nullptr;
  uint32_t replyLength = 0;
  bool ok = false;
  try {
    ok = Request(message, data, length, reply, replyLength);
    if (message == kelPluginAliasMessage) bufferSize = std::min<uint32_t>(bufferSize, 4);
    if (ok && message == kelPluginAliasMessage && replyLength < 4) ok = false;
    if (ok && reply) CopyReply(reply, replyLength, replyBuffer, bufferSize);
  } catch (...) {
    FreeReply(reply);
    throw;
  }
  FreeReply(reply);
  return ok;
}

void TKelBasePluginEngine::CopyReply(const void* replyData, uint32_t replyLength, void* replyBuffer,
                                     uint32_t bufferSize) {
  if (!replyData || !replyBuffer) return;
  std::memcpy(replyBuffer, replyData, std::min(replyLength, bufferSize));
}

void TKelBasePluginEngine::FreeReply(void*& replyData) {
  if (replyData) vxFreeMemPtr(replyData);  // the reply callback took it from the memory manager
  replyData = nullptr;
}
