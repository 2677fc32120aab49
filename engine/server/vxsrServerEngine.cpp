// The local server engine component and its alias handlers.
#include "vxsrServerEngine.h"

#include <strings.h>

#include <algorithm>
#include <cstring>
#include <limits>
#include <set>

#include "vxllBytes.h"
#include "vxllStartup.h"
#include "vxllUtils.h"
#include "vxosDiskSpace.h"
#include "vxosFile.h"
#include "vxosGuid.h"
#include "vxosMemoryStatus.h"
#include "vxseJournalEngine.h"
#include "vxsrServerFolder.h"
#include "vxsrServerSession.h"
#include "vxsrSqlEngineBase.h"
#include "vxsrTransactions.h"

bool TvxNameLess::operator()(const std::string& a, const std::string& b) const {
  return strcasecmp(a.c_str(), b.c_str()) < 0;
}

int64_t vxMaxFileSizeOfVolume(const std::string& path) {
  vxos::TVolumeInfo info;
  if (vxos::FileSystem().VolumeInformation(path, info) != 0) return 0;
  if (info.FileSystemName == "FAT32") return 4294967294LL;
  if (info.FileSystemName == "FAT16" || info.FileSystemName == "FAT") return 2147483647LL;
  if (info.FileSystemName == "CDFS") return 0;
  return info.MaxFileSize > 0 ? info.MaxFileSize : std::numeric_limits<int64_t>::max();
}

// ==== alias handlers ==========================================================================

void TvxBaseAliasHandler::GetConfigSettings(TvxBaseSettings& settings) const {
  TvxComponent::GetConfigSettings(settings);
  TvxBaseSetting& s = settings.Add("Aliases");
  s.Caption = "Aliases";
  s.Kind = 0;
  s.DefaultValue = std::string();
}

std::vector<TvxAliasEntry> vxParseAliasText(const std::string& text, std::vector<std::string>* problems) {
  std::vector<TvxAliasEntry> entries;
  std::set<std::string, TvxNameLess> names;
  size_t pos = 0;
  while (pos <= text.size()) {
    size_t end = text.find(';', pos);
    if (end == std::string::npos) end = text.size();
    std::string line = text.substr(pos, end - pos);
    pos = end + 1;
    if (line.empty()) continue;
    const size_t eq = line.find('=');
    TvxAliasEntry e{eq == std::string::npos ? line : line.substr(0, eq),
                    eq == std::string::npos ? std::string() : line.substr(eq + 1)};
    if (problems) {
      if (eq == std::string::npos)
        problems->push_back("\"" + line + "\" is not an alias: an alias is name=path");
      else if (e.Name.empty())
        problems->push_back("\"" + line + "\" names no alias before \"=\"");
      else if (e.Path.empty())
        problems->push_back("the alias \"" + e.Name + "\" has no path after \"=\"");
      if (!e.Name.empty() && !names.insert(e.Name).second)
        problems->push_back("the alias \"" + e.Name + "\" is given twice (the first one counts)");
    }
    entries.push_back(std::move(e));
  }
  return entries;
}

std::string vxAliasText(const std::vector<TvxAliasEntry>& entries) {
  std::string text;
  for (const auto& e : entries) text += e.Name + "=" + e.Path + ";";
  return text;
}

void TvxBaseAliasHandler::LoadConfig(TvxBaseComponentConfiguration& config) {
  TvxComponent::LoadConfig(config);
  TvxConfigValue v = config.ReadValue("Aliases", std::string());
  const std::string* text = std::get_if<std::string>(&v);
  if (!text) return;
  for (const TvxAliasEntry& e : vxParseAliasText(*text))
    Add(e.Name, e.Path);  // a present name answers 10009 and is skipped
}

void TvxBaseAliasHandler::SaveConfig(TvxBaseComponentConfiguration& config) const {
  TvxComponent::SaveConfig(config);
  TvxAliasList list;
  const_cast<TvxBaseAliasHandler*>(this)->GetAliasNames(list);
  std::vector<TvxAliasEntry> entries;
  for (const auto& a : list) entries.push_back({a->Alias, a->Path});
  config.WriteValue("Aliases", vxAliasText(entries));
}

void TvxBaseAliasHandler::SaveSettingsToStream(TvxWriter& writer) const {
  TvxComponent::SaveSettingsToStream(writer);
  writer.WriteInteger(int32_t{1});
  TvxAliasList list;
  const_cast<TvxBaseAliasHandler*>(this)->GetAliasNames(list);
  writer.WriteListBegin();
  for (auto it = list.rbegin(); it != list.rend(); ++it) {
    writer.WriteString((*it)->Alias);
    writer.WriteString((*it)->Path);
  }
  writer.WriteListEnd();
}

void TvxBaseAliasHandler::LoadSettingsFromStream(TvxReader& reader) {
  TvxComponent::LoadSettingsFromStream(reader);
  Clear();
  if (reader.ReadInteger() != 1) vxcError(vxec::IncompatibleStream);
  reader.ReadListBegin();
  while (!reader.EndOfList()) {
    std::string name = reader.ReadString();
    std::string path = reader.ReadString();
    Add(name, path);
  }
  reader.ReadListEnd();
}

// The handler's dependents padlock is one re-entrant critical section:
// reads and writes take it alike.
using TAliasRead = TvxPadlockGuard;

void TvxSimpleAliasHandler::Clear() { aliases_.clear(); }

int32_t TvxSimpleAliasHandler::Add(const std::string& name, const std::string& path) {
  TAliasRead g(vxcDependentsLock());
  if (aliases_.count(name)) return vxec::NameNotUnique;
  aliases_.emplace(name, path);
  return 0;
}

int32_t TvxSimpleAliasHandler::Delete(const std::string& name) {
  TAliasRead g(vxcDependentsLock());
  auto it = aliases_.find(name);
  if (it == aliases_.end()) return vxec::UnknownDatabase;
  aliases_.erase(it);
  return 0;
}

int32_t TvxSimpleAliasHandler::Modify(const std::string& name, const std::string& newName,
                                      const std::string& newPath) {
  TAliasRead g(vxcDependentsLock());
  auto it = aliases_.find(name);
  if (it == aliases_.end()) return vxec::UnknownDatabase;
  const std::string path = newPath.empty() ? it->second : newPath;
  if (!newName.empty() && newName != name) {
    // E4: the new name is checked before the alias goes, so a taken name
    // answers 10009 and the alias stays as it was. A name that differs
    // only in case is the same entry and is renamed.
    auto other = aliases_.find(newName);
    if (other != aliases_.end() && other != it) return vxec::NameNotUnique;
    aliases_.erase(it);
    aliases_.emplace(newName, path);
    return 0;
  }
  it->second = path;
  return 0;
}

int32_t TvxSimpleAliasHandler::GetAliasNames(TvxAliasList& list) {
  TAliasRead g(vxcDependentsLock());
  for (const auto& [name, path] : aliases_) list.push_back(std::make_unique<TvxAliasDescriptor>(name, path));
  return 0;
}

int32_t TvxSimpleAliasHandler::GetPath(const std::string& name, std::string& path) {
  TAliasRead g(vxcDependentsLock());
  auto it = aliases_.find(name);
  if (it == aliases_.end()) return vxec::UnknownDatabase;
  path = it->second;
  return 0;
}

// ==== the engine ===============================================================================

namespace {
const char* const kOptionIdents[] = {"seoReadOnly",           "seoForceFailSafe", "seoCloseInactiveFolders",
                                     "seoCloseInactiveTables", "seoInMemOnly",     "seoIsSecure"};
constexpr int kOptionCount = 6;

int OptionFromIdent(const std::string& ident) {
  for (int i = 0; i < kOptionCount; ++i)
    if (ident == kOptionIdents[i]) return i;
  return -1;
}

std::string JournalClassName() {
  return vxDefaultJournalEngineClass && vxDefaultJournalEngineClass->Class ? vxDefaultJournalEngineClass->Class->Name
                                                                           : std::string();
}

int64_t ConfigInt(const TvxConfigValue& v, int64_t fallback) {
  if (const int64_t* i = std::get_if<int64_t>(&v)) return *i;
  if (const bool* b = std::get_if<bool>(&v)) return *b ? 1 : 0;
  if (const std::string* s = std::get_if<std::string>(&v)) {
    try {
      return std::stoll(*s);
    } catch (...) {
      return fallback;
    }
  }
  return fallback;
}

std::string ConfigText(const TvxConfigValue& v) {
  if (const std::string* s = std::get_if<std::string>(&v)) return *s;
  if (const int64_t* i = std::get_if<int64_t>(&v)) return std::to_string(*i);
  return {};
}
}  // namespace

const char* vxServerEngineOptionIdent(TvxServerEngineOption o) {
  return static_cast<int>(o) < kOptionCount ? kOptionIdents[o] : "";
}

TvxServerEngine::TvxServerEngine(TvxComponentRoot* owner) : TvxBaseServerEngine(owner) {
  uint8_t bytes[16] = {};
  if (vxos::CoCreateGuid(bytes) != 0) std::memset(bytes, 0, sizeof bytes);
  serverGuid_.D1 = vxll::GetU32(bytes);
  serverGuid_.D2 = vxll::GetU16(bytes + 4);
  serverGuid_.D3 = vxll::GetU16(bytes + 6);
  std::memcpy(serverGuid_.D4, bytes + 8, 8);
  seSetAliasHandler(seCreateAliasHandler());
}

void TvxServerEngine::BeforeDestruction() {
  // Closing runs the hooks of this class while it is whole.
  try {
    Close();
  } catch (...) {
  }
  TvxBaseServerEngine::BeforeDestruction();
}

TvxServerEngine::~TvxServerEngine() {
  try {
    Close();
  } catch (...) {
  }
  if (aliasHandler_) {
    vxcUnlinkDependent(aliasHandler_.get());
    aliasHandler_.reset();
  }
  if (sqlEngine_) vxcUnlinkDependent(sqlEngine_);
}

void TvxServerEngine::SetMaxRAM(int32_t value) {
  if (value == maxRAM_) return;
  scCheckInactive();
  maxRAM_ = value;
}

void TvxServerEngine::SetTempStorePath(const std::string& value) {
  if (value == tempStorePath_) return;
  scCheckInactive();
  tempStorePath_ = value;
}

void TvxServerEngine::SetTempStoreSize(int32_t value) {
  if (value == tempStoreSize_) return;
  scCheckInactive();
  tempStoreSize_ = value;
}

void TvxServerEngine::SetTableExtension(const std::string& value) {
  if (value == tableExtension_) return;
  scCheckInactive();
  vxcCheck(vxValidateIdentifier(value, vxec::InvalidFileExtension, false, true));
  tableExtension_ = value;
}

void TvxServerEngine::seSetAliasHandler(TvxBaseAliasHandler* handler) {
  if (handler == aliasHandler_.get()) return;
  std::unique_ptr<TvxBaseAliasHandler> incoming(handler);
  scCheckInactive();
  if (aliasHandler_) vxcUnlinkDependent(aliasHandler_.get());
  aliasHandler_ = std::move(incoming);
  if (aliasHandler_) {
    aliasHandler_->SetDisplayName("Aliases");
    vxcLinkDependent(aliasHandler_.get());
  }
}

void TvxServerEngine::seSetSqlEngine(TvxStateComponent* engine) {
  if (engine == sqlEngine_) return;
  scCheckInactive();
  if (sqlEngine_) vxcUnlinkDependent(sqlEngine_);
  sqlEngine_ = engine;
  if (sqlEngine_) vxcLinkDependent(sqlEngine_);
}

int32_t TvxServerEngine::GetLiveFolderCount() const {
  return vxLockedCompareExchange(const_cast<int32_t*>(&liveFolders_), 0, 0);
}
int32_t TvxServerEngine::GetLiveTableCount() const {
  return vxLockedCompareExchange(const_cast<int32_t*>(&liveTables_), 0, 0);
}
void TvxServerEngine::seCountFolder(int32_t delta) {
  if (delta > 0)
    vxLockedIncrement(&liveFolders_);
  else
    vxLockedDecrement(&liveFolders_);
}
void TvxServerEngine::seCountTable(int32_t delta) {
  if (delta > 0)
    vxLockedIncrement(&liveTables_);
  else
    vxLockedDecrement(&liveTables_);
}

void TvxServerEngine::SetName(std::string_view name) {
  TvxComponentRoot::SetName(name);
  if (aliasHandler_) aliasHandler_->SetName(name.empty() ? std::string() : std::string(name) + "_AliasHandler");
}

void TvxServerEngine::vxcNotification(TvxComponent* sender, uint8_t kind, const void* data) {
  TvxBaseServerEngine::vxcNotification(sender, kind, data);
  if (kind != vxnDestroying || !sender) return;
  if (sender == aliasHandler_.get()) {
    scSetActive(false);
    (void)aliasHandler_.release();  // destroyed by its owner outside
  } else if (sender == sqlEngine_) {
    scSetActive(false);
    sqlEngine_ = nullptr;
  }
}

void TvxServerEngine::GetStatsCaptions(std::vector<std::string>& captions) const {
  TvxBaseServerEngine::GetStatsCaptions(captions);
  captions.push_back("Folders");
  captions.push_back("Tables");
  vxos::TStringList list;
  if (bufferManager_)
    bufferManager_->GetStatsCaptions(list);
  else {
    TvxBufferManager probe("");
    probe.GetStatsCaptions(list);
  }
  for (int i = 0; i < list.Count(); ++i) captions.push_back(list.Get(i));
}

void TvxServerEngine::GetStatsValues(std::vector<std::string>& values) const {
  TvxBaseServerEngine::GetStatsValues(values);
  values.push_back(vxFormatThousands(GetLiveFolderCount()));
  values.push_back(vxFormatThousands(GetLiveTableCount()));
  vxos::TStringList list;
  if (bufferManager_)
    bufferManager_->GetStatsValues(list);
  else {
    TvxBufferManager probe("");
    probe.GetStatsEmpty(list);
  }
  for (int i = 0; i < list.Count(); ++i) values.push_back(list.Get(i));
}

void TvxServerEngine::GetConfigSettings(TvxBaseSettings& settings) const {
  TvxBaseServerEngine::GetConfigSettings(settings);
  auto add = [&](const char* name, uint8_t kind, TvxConfigValue def) -> TvxBaseSetting& {
    TvxBaseSetting& s = settings.Add(name);
    s.Caption = name;
    s.Kind = kind;
    s.DefaultValue = std::move(def);
    return s;
  };
  add("ServerName", 0, std::string("Kelmora"));
  TvxBaseSetting& ram = add("MaxRam", 1, int64_t{-1});
  ram.LowerBound = int64_t{-1};
  ram.UpperBound = int64_t{65536};
  add("TempStoreSize", 1, int64_t{-1}).LowerBound = int64_t{-1};
  add("TempStorePath", 0, std::string());
  add("JournalEngineClass", 0, std::string());
  add("Options", 7, std::string()).OptionNames =
      "ReadOnly,ForceFailSafe,CloseInactiveFolders,CloseInactiveTables,InMemOnly,IsSecure";
}

void TvxServerEngine::LoadConfig(TvxBaseComponentConfiguration& config) {
  TvxBaseServerEngine::LoadConfig(config);
  serverName_ = ConfigText(config.ReadValue("ServerName", serverName_));
  SetMaxRAM(static_cast<int32_t>(ConfigInt(config.ReadValue("MaxRAM", int64_t{maxRAM_}), maxRAM_)));
  SetTempStorePath(ConfigText(config.ReadValue("TempStorePath", tempStorePath_)));
  SetTempStoreSize(static_cast<int32_t>(ConfigInt(config.ReadValue("TempStoreSize", int64_t{tempStoreSize_}), tempStoreSize_)));
  const std::string journal = ConfigText(config.ReadValue("JournalEngineClass", JournalClassName()));
  if (const TvxJournalEngineClass* cls = vxFindJournalEngineClass(journal)) vxDefaultJournalEngineClass = cls;
  options_ = 0;
  const int64_t count = ConfigInt(config.ReadValue("OptionsCount", int64_t{0}), 0);
  for (int64_t i = 1; i <= count && i <= 1024; ++i) {
    const int o = OptionFromIdent(ConfigText(config.ReadValue("Options" + std::to_string(i), std::string())));
    if (o >= 0) options_ |= vxSeo(static_cast<TvxServerEngineOption>(o));
  }
  options_ |= vxDefaultServerEngineOptions;
}

void TvxServerEngine::SaveConfig(TvxBaseComponentConfiguration& config) const {
  TvxBaseServerEngine::SaveConfig(config);
  config.WriteValue("ServerName", serverName_);
  config.WriteValue("MaxRAM", int64_t{maxRAM_});
  config.WriteValue("TempStorePath", tempStorePath_);
  config.WriteValue("TempStoreSize", int64_t{tempStoreSize_});
  config.WriteValue("JournalEngineClass", JournalClassName());
  const int64_t old = ConfigInt(config.ReadValue("OptionsCount", int64_t{0}), 0);
  for (int64_t i = 1; i <= old && i <= 1024; ++i) config.WriteValue("Options" + std::to_string(i), std::string());
  int64_t written = 0;
  for (int o = 0; o < kOptionCount; ++o)
    if (options_ & vxSeo(static_cast<TvxServerEngineOption>(o)))
      config.WriteValue("Options" + std::to_string(++written), std::string(kOptionIdents[o]));
  config.WriteValue("OptionsCount", written);
}

void TvxServerEngine::SaveSettingsToStream(TvxWriter& writer) const {
  TvxBaseServerEngine::SaveSettingsToStream(writer);
  writer.WriteInteger(int32_t{1});
  writer.WriteString(serverName_);
  writer.WriteInteger(maxRAM_);
  writer.WriteInteger(tempStoreSize_);
  writer.WriteString(tempStorePath_);
  writer.WriteString(JournalClassName());
  writer.WriteListBegin();
  for (int o = 0; o < kOptionCount; ++o)
    if (options_ & vxSeo(static_cast<TvxServerEngineOption>(o))) writer.WriteString(kOptionIdents[o]);
  writer.WriteListEnd();
}

void TvxServerEngine::LoadSettingsFromStream(TvxReader& reader) {
  TvxBaseServerEngine::LoadSettingsFromStream(reader);
  if (reader.ReadInteger() != 1) vxcError(vxec::IncompatibleStream);
  serverName_ = reader.ReadString();
  const int32_t ram = reader.ReadInteger();
  const int32_t size = reader.ReadInteger();
  const std::string path = reader.ReadString();
  SetMaxRAM(ram);
  SetTempStoreSize(size);
  SetTempStorePath(path);
  const std::string journal = reader.ReadString();
  if (!journal.empty()) {
    if (const TvxJournalEngineClass* cls = vxFindJournalEngineClass(journal))
      vxDefaultJournalEngineClass = cls;
    else if (!vxFindRegisteredClass(journal))
      vxcErrorFmt("Class %s not found", journal.c_str());
  }
  options_ = 0;
  reader.ReadListBegin();
  while (!reader.EndOfList()) {
    const int o = OptionFromIdent(reader.ReadString());
    if (o >= 0) options_ |= vxSeo(static_cast<TvxServerEngineOption>(o));
  }
  reader.ReadListEnd();
}

bool TvxServerEngine::scIsStateParent(const TvxComponent* component) const {
  return (component && component == sqlEngine_) || TvxBaseServerEngine::scIsStateParent(component);
}

void TvxServerEngine::scInitializing() {
  // 1. The temporary path.
  std::string path = tempStorePath_;
  const size_t first = path.find_first_not_of(" \t");
  path = first == std::string::npos ? std::string() : path.substr(first, path.find_last_not_of(" \t") - first + 1);
  if (path.empty()) path = vxos::GetTempPath();
  // 2. The cache: half the physical memory when MaxRAM <= 0.
  int64_t ram = maxRAM_;
  if (ram <= 0) {
    vxos::TMemoryStatus ms;
    ram = vxos::GlobalMemoryStatus(ms) ? static_cast<int64_t>(ms.TotalPhys >> 21) : 0;
    ram = std::min<int64_t>(ram, std::numeric_limits<int32_t>::max());
  }
  // 3. The temporary store: at most a third of the free space, ten times
  //    the cache and a third of the volume's largest file (in MB).
  int64_t size = tempStoreSize_;
  if (size < 0) {
    size = 0;
    vxos::TDiskSpace space;
    if (vxos::GetDiskFreeSpaceEx(path, space)) {
      const int64_t largest = vxMaxFileSizeOfVolume(path);
      size = std::min({ram * 10, static_cast<int64_t>(space.FreeBytesAvailable / 3145728u), largest / 3145728});
      size = std::max<int64_t>(size, 0);
    }
  }
  // 4. The buffer manager (E1).
  std::unique_ptr<TvxBufferManager> bm(seCreateBufferManager(path));
  bm->bmSetMaxRAM(static_cast<int32_t>(ram));
  bm->bmSetTempStoreSize(size);
  tempStoreSizeInUse_ = size;
  bufferManager_ = std::move(bm);
  TvxBaseServerEngine::scInitializing();
}

void TvxServerEngine::scStarting() { TvxBaseServerEngine::scStarting(); }

void TvxServerEngine::scStopping() {
  // The attached SQL engine's statement log holds a session (and a database
  // and cursor on it) on this engine: it lets them go before the sessions
  // are freed below, so that it never keeps their addresses across a stop.
  if (auto* sql = dynamic_cast<TvxBaseSqlEngine*>(sqlEngine_)) sql->ReleaseStatementLogs();
  TvxBaseServerEngine::scStopping();  // frees the sessions
  seFreeFolders();
}

void TvxServerEngine::seFreeFolders() {
  TvxPadlockGuard g(folderLock_);
  while (!folders_.empty()) {
    TvxServerFolder* folder = std::prev(folders_.end())->second;
    const size_t before = folders_.size();
    try {
      folder->Free();
    } catch (...) {
      vxConvertCurrentException();
    }
    if (folders_.size() == before) folders_.erase(std::prev(folders_.end()));  // never loop for ever
  }
}

void TvxServerEngine::scDeactivating() {
  TvxBaseServerEngine::scDeactivating();
  bufferManager_.reset();
}

int32_t TvxServerEngine::GetServerGuid(TvxGuid& guid) {
  guid = serverGuid_;
  return 0;
}

TvxBaseAliasHandler* TvxServerEngine::seCreateAliasHandler() { return new TvxSimpleAliasHandler(); }

TvxBufferManager* TvxServerEngine::seCreateBufferManager(const std::string& path) { return new TvxBufferManager(path); }

TvxServerSession* TvxServerEngine::seCreateSession(const std::string& userName, const std::string& password,
                                                   const std::string& connectedFrom, uint32_t timeout,
                                                   int32_t clientVersion) {
  return vxNewServerObject<TvxServerSession>(this, userName, password, connectedFrom, timeout, clientVersion);
}

int32_t TvxServerEngine::SessionOpenEx(TvxAbstractSession*& session, const std::string& userName,
                                       const std::string& password, const std::string& connectedFrom,
                                       uint32_t timeout, int32_t clientVersion) {
  session = nullptr;
  scCheckStarted();
  try {
    vxSetDeadline(timeout, false);
    TvxServerSession* s = seCreateSession(userName, password, connectedFrom, timeout, clientVersion);
    session = s;
    if (HasOption(seoIsSecure) && !s->GetAuthenticated()) {
      s->Free();
      session = nullptr;
      return vxec::UnknownUser;
    }
    return 0;
  } catch (...) {
    return ConvertException(std::current_exception(), nullptr);
  }
}

TvxServerFolder* TvxServerEngine::seFindFolder(const std::string& path) {
  VX_ASSERT_HELD(folderLock_);  // E2
  auto it = folders_.find(path);
  return it == folders_.end() ? nullptr : it->second;
}

int32_t TvxServerEngine::seFolderCount() {
  TvxPadlockGuard g(folderLock_);
  return static_cast<int32_t>(folders_.size());
}

void TvxServerEngine::seAddFolder(const std::string& path, TvxServerFolder* folder) {
  VX_ASSERT_HELD(folderLock_);  // E2
  TvxPadlockGuard g(folderLock_);
  if (!folders_.emplace(path, folder).second)
    throw EvxServerEngineException::CreateCodeFmt(vxec::NameNotUnique, "Folder \"%s\" is already open", path.c_str());
}

void TvxServerEngine::seRemoveFolder(const std::string& path, TvxServerFolder* folder) {
  VX_ASSERT_HELD(folderLock_);  // E2
  TvxPadlockGuard g(folderLock_);
  auto it = folders_.find(path);
  if (it != folders_.end() && it->second == folder) folders_.erase(it);
}

int32_t TvxServerEngine::seCloseInactiveFolders() {
  try {
    TvxPadlockGuard g(folderLock_);
    int32_t result = 0;
    bool freed = true;
    while (freed) {
      freed = false;
      std::vector<TvxServerFolder*> snapshot;
      for (auto& [path, folder] : folders_) snapshot.push_back(folder);
      for (auto it = snapshot.rbegin(); it != snapshot.rend(); ++it) {
        if (!(*it)->sfIsInactive(false, true)) continue;
        try {
          (*it)->Free();
          freed = true;
        } catch (...) {
          result = ConvertException(std::current_exception(), nullptr);
        }
      }
    }
    return result;
  } catch (...) {
    return ConvertException(std::current_exception(), nullptr);
  }
}

int32_t TvxServerEngine::seCloseInactiveTables() {
  try {
    TvxPadlockGuard g(folderLock_);
    std::vector<TvxServerFolder*> snapshot;
    for (auto& [path, folder] : folders_) snapshot.push_back(folder);
    for (auto it = snapshot.rbegin(); it != snapshot.rend(); ++it)
      if (int32_t r = (*it)->sfCloseInactiveTables()) return r;
    return 0;
  } catch (...) {
    return ConvertException(std::current_exception(), nullptr);
  }
}

// ==== configuration over a registry key =========================================================

TvxConfigValue TvxRegistryConfiguration::ReadValue(std::string_view name, const TvxConfigValue& defaultValue) {
  vxos::TRegistryKey::TValue v;
  if (key_.QueryValue(std::string(name), v) != 0) return defaultValue;
  if (v.Kind == vxos::TRegistryKey::TKind::Integer) return int64_t{v.Integer};
  return v.Text;
}

void TvxRegistryConfiguration::WriteValue(std::string_view name, const TvxConfigValue& value) {
  int32_t e = 0;
  const std::string n(name);
  if (const int64_t* i = std::get_if<int64_t>(&value)) {
    if (*i >= std::numeric_limits<int32_t>::min() && *i <= std::numeric_limits<int32_t>::max())
      e = key_.SetInteger(n, static_cast<int32_t>(*i));
    else
      e = key_.SetText(n, std::to_string(*i));
  } else if (const bool* b = std::get_if<bool>(&value)) {
    e = key_.SetInteger(n, *b ? 1 : 0);
  } else if (const double* d = std::get_if<double>(&value)) {
    e = key_.SetText(n, vxFormat("%.17g", *d));
  } else if (const std::string* s = std::get_if<std::string>(&value)) {
    e = key_.SetText(n, *s);
  } else {
    e = key_.DeleteValue(n) == ENOENT ? 0 : 0;
  }
  if (e != 0)
    throw EvxServerEngineException::CreateCodeFmt(11047, "The configuration key \"%s\" could not be written (errno %d)",
                                                   key_.GetFileName().c_str(), e);
}
