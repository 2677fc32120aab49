// The local server engine component and its alias handlers.
//
// TvxServerEngine is the in-process server engine: opening it sizes and
// creates the buffer manager that every table file of the process shares;
// closing it frees its sessions and folders. It owns an alias handler
// (alias name -> directory), keeps one folder per database directory and
// carries the engine options that folders, databases and cursors consult.
// Its configuration has three forms: a settings list, a name=value
// configuration store and a settings stream.
//
// Invariants:
//  E1. The buffer manager exists exactly between the Inactive->Stopped and
//      the Stopped->Inactive transitions; the published MaxRAM and
//      TempStoreSize keep what the user set (-1 = derive), only the buffer
//      manager receives the derived figures.
//  E2. The folder list holds each live folder once, keyed by its canonical
//      path (symbolic links resolved, so every way of naming a directory
//      reaches one folder); a folder enters it in its constructor and
//      leaves it in its destructor, both under the folder padlock.
//  E3. The sizing properties, the table extension, the SQL engine and the
//      alias handler change only while the engine is Inactive.
//  E4. An alias handler change never loses an alias: Modify to a name that
//      is taken answers 10009 and leaves the alias as it was.
//
// States (those of every state component):
//   Inactive --scInitializing (sizing, buffer manager)--> Stopped
//   Stopped --scStarting--> Started (sessions may open)
//   Started --scStopping (the SQL engine's statement log released, then
//            sessions, then folders freed)--> Stopped
//   Stopped --scDeactivating (buffer manager freed)--> Inactive
//
// Lock order: the engine's folder padlock, then a folder's database padlock,
// then its table padlock; the session padlock of the base engine is taken
// alone. Alias operations take only the handler's own dependents padlock.
#pragma once
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "vxllComponents.h"
#include "vxosRegistry.h"
#include "vxsdServerEngine.h"
#include "vxsrBufferManager.h"
#include "vxsrTimeoutHandling.h"

class TvxServerFolder;
class TvxServerSession;

VX_DECLARE_EXCEPTION(EvxServerEngineException, EvxServerException);
VX_DECLARE_COMPONENT_EXCEPTION(EvxServerEngineComponentException, EvxStateComponentException);
VX_DECLARE_COMPONENT_EXCEPTION(EvxAliasHandlerException, EvxComponentException);

// The largest file the file system of `path`'s volume allows: 2^32 - 2 on
// FAT32, 0 on CD file systems, otherwise what the volume reports (2^63 - 1
// where the file system gives no limit); 0 when the volume cannot be
// queried.
int64_t vxMaxFileSizeOfVolume(const std::string& path);

// Case-insensitive order of names (aliases, folders, tables).
struct TvxNameLess {
  bool operator()(const std::string& a, const std::string& b) const;
};

// ---- alias handlers -------------------------------------------------------------------------
// The text of the configuration's "Aliases" value: entries name=path, each
// ended by ";" (the last one may lack it).
struct TvxAliasEntry {
  std::string Name;
  std::string Path;
  bool operator==(const TvxAliasEntry&) const = default;
};
// The entries in their order, as LoadConfig adds them: an entry without
// "=" is a name with an empty path, empty entries are skipped. Each entry
// a person would not mean so (no "=", an empty name or path, a name given
// before) is told in `problems` when it is given.
std::vector<TvxAliasEntry> vxParseAliasText(const std::string& text, std::vector<std::string>* problems = nullptr);
// The text of the entries, as SaveConfig writes it.
std::string vxAliasText(const std::vector<TvxAliasEntry>& entries);

class TvxBaseAliasHandler : public TvxComponent {
  VX_CLASS_INFO(TvxBaseAliasHandler, TvxComponent)
  VX_COMPONENT_EXCEPTION(EvxAliasHandlerException)
 public:
  using TvxComponent::TvxComponent;

  virtual void Clear() = 0;
  virtual int32_t Add(const std::string& name, const std::string& path) = 0;
  virtual int32_t Delete(const std::string& name) = 0;
  virtual int32_t Modify(const std::string& name, const std::string& newName, const std::string& newPath) = 0;
  virtual int32_t GetAliasNames(TvxAliasList& list) = 0;
  virtual int32_t GetPath(const std::string& name, std::string& path) = 0;

  // "Aliases", text.
  void GetConfigSettings(TvxBaseSettings& settings) const override;
  // "Aliases": lines name=path separated by ";"; every line is added
  // (present names are skipped).
  void LoadConfig(TvxBaseComponentConfiguration& config) override;
  void SaveConfig(TvxBaseComponentConfiguration& config) const override;
  // Version 1 and a list of (name, path) pairs, last alias first.
  void LoadSettingsFromStream(TvxReader& reader) override;
  void SaveSettingsToStream(TvxWriter& writer) const override;
};

// Aliases in a sorted list, names without regard to case. Reads take the
// dependents padlock for reading, changes for writing (re-entrant).
class TvxSimpleAliasHandler : public TvxBaseAliasHandler {
  VX_CLASS_INFO(TvxSimpleAliasHandler, TvxBaseAliasHandler)
 public:
  using TvxBaseAliasHandler::TvxBaseAliasHandler;

  void Clear() override;
  // 10009 when the name is present.
  int32_t Add(const std::string& name, const std::string& path) override;
  // 10014 when absent.
  int32_t Delete(const std::string& name) override;
  // See E4: a new name that another alias holds answers 10009 and changes
  // nothing; an empty new path keeps the path.
  int32_t Modify(const std::string& name, const std::string& newName, const std::string& newPath) override;
  int32_t GetAliasNames(TvxAliasList& list) override;
  int32_t GetPath(const std::string& name, std::string& path) override;

 private:
  std::map<std::string, std::string, TvxNameLess> aliases_;  // name -> path, stored unchanged
};

// ---- the engine ------------------------------------------------------------------------------
enum TvxServerEngineOption : uint8_t {
  seoReadOnly = 0,
  seoForceFailSafe = 1,
  seoCloseInactiveFolders = 2,
  seoCloseInactiveTables = 3,
  seoInMemOnly = 4,
  seoIsSecure = 5,
};
using TvxServerEngineOptions = uint8_t;  // bit = 1 << option
constexpr TvxServerEngineOptions vxSeo(TvxServerEngineOption o) { return static_cast<TvxServerEngineOptions>(1u << o); }
constexpr TvxServerEngineOptions vxDefaultServerEngineOptions =
    vxSeo(seoCloseInactiveFolders) | vxSeo(seoCloseInactiveTables);
// "seoReadOnly" ... "seoIsSecure".
const char* vxServerEngineOptionIdent(TvxServerEngineOption o);

class TvxServerEngine : public TvxBaseServerEngine {
  VX_CLASS_INFO(TvxServerEngine, TvxBaseServerEngine)
  VX_COMPONENT_EXCEPTION(EvxServerEngineComponentException)
 public:
  // New GUID (zeros when the generator fails), the defaults, the alias
  // handler of seCreateAliasHandler.
  explicit TvxServerEngine(TvxComponentRoot* owner = nullptr);
  ~TvxServerEngine() override;
  void BeforeDestruction() override;

  // ---- properties ----
  int32_t GetMaxRAM() const { return maxRAM_; }
  void SetMaxRAM(int32_t value);
  const std::string& GetTempStorePath() const { return tempStorePath_; }
  void SetTempStorePath(const std::string& value);
  int32_t GetTempStoreSize() const { return tempStoreSize_; }
  void SetTempStoreSize(int32_t value);
  const std::string& GetTableExtension() const { return tableExtension_; }
  // 10042 with the reason for an invalid extension.
  void SetTableExtension(const std::string& value);
  TvxBaseAliasHandler* GetAliasHandler() const { return aliasHandler_.get(); }
  // Takes ownership of `handler` (the engine must be inactive).
  void seSetAliasHandler(TvxBaseAliasHandler* handler);
  // The attached SQL engine: a state parent of the engine, linked, not owned.
  TvxStateComponent* GetSqlEngine() const { return sqlEngine_; }
  void seSetSqlEngine(TvxStateComponent* engine);
  const std::string& GetServerName() const { return serverName_; }
  void SetServerName(const std::string& value) { serverName_ = value; }
  TvxServerEngineOptions GetOptions() const { return options_; }
  void SetOptions(TvxServerEngineOptions value) { options_ = value; }
  bool HasOption(TvxServerEngineOption o) const { return options_ & vxSeo(o); }
  // The temporary store size (MB) the last start gave the buffer manager.
  int64_t GetTempStoreSizeInUse() const { return tempStoreSizeInUse_; }
  // The running buffer manager (nullptr while Inactive).
  TvxBufferManager* GetBufferManager() const { return bufferManager_.get(); }
  int32_t GetLiveFolderCount() const;
  int32_t GetLiveTableCount() const;
  void seCountFolder(int32_t delta);
  void seCountTable(int32_t delta);

  // ---- component ----
  // The name; the alias handler is named name + "_AliasHandler" (empty with
  // an empty name).
  void SetName(std::string_view name);
  void vxcNotification(TvxComponent* sender, uint8_t kind, const void* data) override;
  void GetStatsCaptions(std::vector<std::string>& captions) const override;
  void GetStatsValues(std::vector<std::string>& values) const override;
  void GetConfigSettings(TvxBaseSettings& settings) const override;
  void LoadConfig(TvxBaseComponentConfiguration& config) override;
  void SaveConfig(TvxBaseComponentConfiguration& config) const override;
  void LoadSettingsFromStream(TvxReader& reader) override;
  void SaveSettingsToStream(TvxWriter& writer) const override;
  bool scIsStateParent(const TvxComponent* component) const override;
  void scInitializing() override;
  void scDeactivating() override;
  void scStarting() override;
  void scStopping() override;

  // ---- abstract engine ----
  TvxExceptionClassRef bseExceptionClass() const override { return vxRaiseCodeAs<EvxServerEngineException>; }
  int32_t GetServerGuid(TvxGuid& guid) override;
  // Raises when the engine is not started; 10036 under seoIsSecure for a
  // session that is not authenticated.
  int32_t SessionOpenEx(TvxAbstractSession*& session, const std::string& userName, const std::string& password,
                        const std::string& connectedFrom, uint32_t timeout, int32_t clientVersion) override;

  virtual TvxBaseAliasHandler* seCreateAliasHandler();
  // The buffer manager a start creates (a TvxBufferManager on `path`).
  virtual TvxBufferManager* seCreateBufferManager(const std::string& path);
  virtual TvxServerSession* seCreateSession(const std::string& userName, const std::string& password,
                                            const std::string& connectedFrom, uint32_t timeout,
                                            int32_t clientVersion);

  // Frees every inactive folder (passes repeat while one was freed); 0 or
  // the last failure's code.
  int32_t seCloseInactiveFolders();
  // Each folder's sfCloseInactiveTables, last first; the first failure ends.
  int32_t seCloseInactiveTables();

  // ---- folder list (E2) ----
  TvxPadlock& GetFolderLock() { return folderLock_; }
  // The folder of `path` or nullptr; the folder
  // padlock must be held.
  TvxServerFolder* seFindFolder(const std::string& path);
  int32_t seFolderCount();
  // Called by TvxServerFolder under the folder padlock.
  void seAddFolder(const std::string& path, TvxServerFolder* folder);
  void seRemoveFolder(const std::string& path, TvxServerFolder* folder);

 private:
  void seFreeFolders();

  std::unique_ptr<TvxBufferManager> bufferManager_;
  TvxGuid serverGuid_{};
  int32_t maxRAM_ = -1;
  std::string tempStorePath_;
  int32_t tempStoreSize_ = -1;
  std::string tableExtension_ = "vx1";
  TvxPadlock folderLock_{true};
  // Keyed by the canonical directory exactly: on Linux two directories whose
  // names differ only in case are two folders.
  std::map<std::string, TvxServerFolder*> folders_;
  std::unique_ptr<TvxBaseAliasHandler> aliasHandler_;
  TvxStateComponent* sqlEngine_ = nullptr;
  std::string serverName_;
  TvxServerEngineOptions options_ = vxDefaultServerEngineOptions;
  int64_t tempStoreSizeInUse_ = 0;
  int32_t liveFolders_ = 0;
  int32_t liveTables_ = 0;
};

// ---- the configuration store over a registry key ----------------------------------------------
// A TvxBaseComponentConfiguration over one key of the configuration store
// (vxosRegistry.h): texts stay texts, integers and Booleans are stored as
// 32-bit integers (a Boolean reads back as an integer 0 or 1; a value that
// does not fit 32 bits is stored as its decimal text).
class TvxRegistryConfiguration : public TvxBaseComponentConfiguration {
 public:
  explicit TvxRegistryConfiguration(const std::string& fileName) : key_(fileName) {}
  TvxConfigValue ReadValue(std::string_view name, const TvxConfigValue& defaultValue) override;
  // Raises EvxServerEngineException 11047 when the key cannot be written.
  void WriteValue(std::string_view name, const TvxConfigValue& value) override;
  vxos::TRegistryKey& GetKey() { return key_; }

 private:
  vxos::TRegistryKey key_;
};
