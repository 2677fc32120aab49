// Function name resolution of the SQL engine: resolvers answer which
// function node has a name; hubs ask an ordered list of member resolvers.
// One server-wide hub (built-in functions through its internal resolver)
// serves the process; each routine catalogue gets a database hub (the
// server-wide hub first, then the database's stored routines), a stored-
// routine resolver and a trigger resolver, which are also the only paths
// by which routines and triggers are written to or dropped from it.
//
// Locks: a hub's member list and a resolver's hub list are guarded by
// their own padlocks, held for every walk, addition and removal (lookups
// through the server-wide hub come from any session thread). The entries
// of a multi-function resolver are filled at start-up and only read
// afterwards. Loads and stores of stored routines hold the catalogue's
// lock (TvxSqlPSMDictionary::Lock). Order: hub members, then a resolver's
// hubs, then catalogue; a catalogue's resolvers are therefore made (and a
// set that lost the race to install them freed) outside its lock.
//
// Invariants:
// R1. A resolver is a member of a hub exactly when the hub is in the
//     resolver's Hubs list; both change together under the hub's lock.
// R2. A stored routine is read anew at every lookup and handed to the
//     caller, who owns it and gives it back with safRelease; built-in
//     nodes are shared and never freed by callers.
// R3. A routine row is appended to the catalogue only after its node was
//     written completely.
// FO1. Every change of what a lookup can answer other than through the
//     stored routines of a catalogue moves the lookup's generation on
//     (vxSqlFunctionsChanged) after it is made: a resolver joining or
//     leaving a hub, an entry added or removed, entries enabled or
//     disabled, a resolver given a database. Entries, Enabled and
//     DatabaseProxy are changed through these methods only. A kept
//     binding's check of its column names relies on it (the lookup's
//     stored-only test below names the resolvers it holds for).
#pragma once
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "vxllComponents.h"
#include "vxllObjects.h"
#include "vxllSync.h"
#include "vxsqlBaseFieldRef.h"

class TvxSqlDatabaseProxy;
class TvxBaseSqlFunctionResolver;
class TvxBaseResolverHub;

// {01BE2275-F8E8-46D2-8E02-B4BB162360FF}
inline constexpr TvxGuid IID_IvxSqlFunction{
    0x01BE2275, 0xF8E8, 0x46D2, {0x8E, 0x02, 0xB4, 0xBB, 0x16, 0x23, 0x60, 0xFF}};

// The entry interface of a registered function (error-code calling form:
// every operation answers 0 and its value through the out argument).
class IvxSqlFunction : public IvxUnknown {
 public:
  virtual int32_t Reserved1() = 0;
  virtual int32_t GetDescription(std::u16string& value) = 0;
  virtual int32_t GetText1(std::u16string& value) = 0;
  virtual int32_t GetEmptyText(std::u16string& value) = 0;
  virtual int32_t GetText3(std::u16string& value) = 0;
  virtual int32_t GetName(std::u16string& value) = 0;
  virtual int32_t GetText2(std::u16string& value) = 0;
  virtual int32_t GetLookupFlag(bool& value) = 0;
  virtual int32_t Reserved2() = 0;
  virtual int32_t GetUnassigned(TvxVariant& value) = 0;

 protected:
  ~IvxSqlFunction() = default;
};

// One registered function of a multi-function resolver; owns its node.
class TvxBaseSqlFunction : public TvxInterfacedObject, public IvxSqlFunction {
  VX_CLASS_INFO(TvxBaseSqlFunction, TvxInterfacedObject)
 public:
  // Sets the node's name and description from the entry's.
  TvxBaseSqlFunction(TvxBaseSqlFunctionResolver* resolver, const std::u16string& name,
                     std::unique_ptr<TvxSqlAbstractFunc> node, const std::u16string& description,
                     const std::u16string& text1, const std::u16string& text2, const std::u16string& text3);
  ~TvxBaseSqlFunction() override;
  int32_t QueryInterface(const TvxGuid& iid, void** obj) override { return TvxInterfacedObject::QueryInterface(iid, obj); }
  int32_t AddRef() override { return TvxInterfacedObject::AddRef(); }
  int32_t Release() override { return TvxInterfacedObject::Release(); }

  int32_t Reserved1() override { return 0; }
  int32_t GetDescription(std::u16string& value) override;
  int32_t GetText1(std::u16string& value) override;
  int32_t GetEmptyText(std::u16string& value) override;
  int32_t GetText3(std::u16string& value) override;
  int32_t GetName(std::u16string& value) override;
  int32_t GetText2(std::u16string& value) override;
  int32_t GetLookupFlag(bool& value) override;
  int32_t Reserved2() override { return 0; }
  int32_t GetUnassigned(TvxVariant& value) override;

  std::u16string Name;
  std::u16string Description;
  std::u16string Text1, Text2, Text3;
  std::unique_ptr<TvxSqlAbstractFunc> FunctionNode;
  TvxBaseSqlFunctionResolver* Resolver;
  bool Enabled = false;

 protected:
  bool ioGetInterface(const TvxGuid& iid, void** obj) override;
};

// Callbacks of the enumerations.
using TvxSqlFunctionEnumProc = std::function<void(TvxBaseSqlFunction* entry, void* userData)>;
using TvxSqlResolverEnumProc = std::function<void(TvxBaseSqlFunctionResolver* resolver, void* userData)>;

class TvxBaseSqlFunctionResolver : public TvxComponent {
  VX_CLASS_INFO(TvxBaseSqlFunctionResolver, TvxComponent)
 public:
  explicit TvxBaseSqlFunctionResolver(TvxComponentRoot* owner = nullptr);
  // Leaves every hub it belongs to (the most recently joined first).
  ~TvxBaseSqlFunctionResolver() override;

  // Joins (true) or leaves (false) the server-wide hub when the value changes.
  virtual void bsfrSetServerWide(bool value);
  virtual void bsfrSetOwner(TvxComponent* owner);
  // The function node of that name, or nil; `resolver` names who answered.
  virtual TvxSqlRootNode* FindFunction(const std::u16string& name, TvxBaseSqlFunctionResolver*& resolver) {
    resolver = nullptr;
    return nullptr;
  }
  virtual void bsfrPassDown(void*) {}
  virtual void bsfrPassUp(void*) {}
  virtual void AttachDatabase(TvxSqlDatabaseProxy*) {}
  // Reads the stored procedure (else function) of that name from the
  // database's catalogue as a new node tree the caller owns (R2); nil when
  // missing and mayBeMissing, else "A stored procedure with the name %s
  // does not exist".
  virtual TvxSqlRootNode* LoadRoutine(TvxSqlDatabaseProxy* database, const std::u16string& name, bool mayBeMissing);
  virtual void EnumFunctions(const TvxSqlFunctionEnumProc& callback, void* userData) {}

  void bsfrSetDatabase(TvxSqlDatabaseProxy* proxy) {
    DatabaseProxy = proxy;
    vxSqlFunctionsChanged();  // FO1
  }
  TvxSqlDatabaseProxy* bsfrGetDatabase() const { return DatabaseProxy; }
  bool bsfrIsServerWide() const { return ServerWide; }
  bool bsfrGetLookupFlag() const { return LookupFlag; }
  // Snapshot of the hubs it belongs to.
  std::vector<TvxBaseResolverHub*> bsfrGetHubs() const;

  TvxComponent* Owner = nullptr;
  std::string ResolverName;
  std::string Category;
  TvxSqlDatabaseProxy* DatabaseProxy = nullptr;
  bool ServerWide = false;
  bool LookupFlag = false;

 private:
  friend class TvxBaseResolverHub;
  mutable TvxPadlock hubsLock_;
  std::vector<TvxBaseResolverHub*> hubs_;  // R1
};

class TvxBaseResolverHub : public TvxBaseSqlFunctionResolver {
  VX_CLASS_INFO(TvxBaseResolverHub, TvxBaseSqlFunctionResolver)
 public:
  explicit TvxBaseResolverHub(TvxComponentRoot* owner = nullptr);
  // Removes all members first.
  ~TvxBaseResolverHub() override;

  // R1: appends unless already a member; a resolver without owner gets the hub's.
  static void AddResolver(TvxBaseResolverHub* hub, TvxBaseSqlFunctionResolver* resolver);
  static void RemoveResolver(TvxBaseResolverHub* hub, TvxBaseSqlFunctionResolver* resolver);

  TvxSqlRootNode* FindFunction(const std::u16string& name, TvxBaseSqlFunctionResolver*& resolver) override;
  void bsfrPassDown(void* argument) override;
  void bsfrPassUp(void* argument) override;
  void AttachDatabase(TvxSqlDatabaseProxy* proxy) override;
  void EnumFunctions(const TvxSqlFunctionEnumProc& callback, void* userData) override;
  // Called once, by the first AttachDatabase, under the members padlock.
  virtual void LoadMembers() { Loaded = true; }
  // Each member; a member that is a hub is descended into.
  virtual void EnumResolvers(const TvxSqlResolverEnumProc& callback, void* userData);

  int32_t MemberCount() const;
  TvxBaseSqlFunctionResolver* GetMember(int32_t index) const;
  bool Loaded = false;

 private:
  std::vector<TvxBaseSqlFunctionResolver*> brhSnapshot() const;
  mutable TvxPadlock membersLock_;
  std::vector<TvxBaseSqlFunctionResolver*> members_;  // R1
};

class TvxBaseFunctionStorage : public TvxBaseSqlFunctionResolver {
  VX_CLASS_INFO(TvxBaseFunctionStorage, TvxBaseSqlFunctionResolver)
 public:
  using TvxBaseSqlFunctionResolver::TvxBaseSqlFunctionResolver;
  // Adds a function; the multi-function resolvers keep the node (nil when
  // the name exists already), the stored-routine resolver stores it when
  // `store` is set.
  virtual TvxBaseSqlFunction* AddFunction(TvxSqlDatabaseProxy* database, const std::u16string& name, bool store,
                                          std::unique_ptr<TvxSqlAbstractFunc> node, const std::u16string& source,
                                          const std::u16string& description) = 0;
  virtual void RemoveFunction(TvxSqlDatabaseProxy* database, const std::u16string& name) = 0;
};

class TvxMultiFunctionResolver : public TvxBaseFunctionStorage {
  VX_CLASS_INFO(TvxMultiFunctionResolver, TvxBaseFunctionStorage)
 public:
  using TvxBaseFunctionStorage::TvxBaseFunctionStorage;
  // Frees every entry with its node.
  ~TvxMultiFunctionResolver() override;

  TvxSqlRootNode* FindFunction(const std::u16string& name, TvxBaseSqlFunctionResolver*& resolver) override;
  TvxBaseSqlFunction* AddFunction(TvxSqlDatabaseProxy* database, const std::u16string& name, bool store,
                                  std::unique_ptr<TvxSqlAbstractFunc> node, const std::u16string& source,
                                  const std::u16string& description) override;
  // "Function %s does not exist" for an unknown name; with a database also
  // drops the catalogue's function row. The entry leaves the lookup at
  // once, but its node lives on with the resolver: statements bound to it
  // still hold it until they bind again (FO1 tells them to).
  void RemoveFunction(TvxSqlDatabaseProxy* database, const std::u16string& name) override;
  void EnumFunctions(const TvxSqlFunctionEnumProc& callback, void* userData) override;
  virtual void EnableAll();
  virtual void DisableAll();
  // "NAME=1" or "NAME=0" per entry in entry order.
  virtual void SaveEnabled(std::vector<std::string>& list);
  // Every entry enabled exactly when the list's value for its name is "1".
  virtual void LoadEnabled(const std::vector<std::string>& list);

  int32_t EntryCount() const { return static_cast<int32_t>(entries_.size()); }

 protected:
  // Upper-cased 8-bit names (sorted, ignoring case) to entries.
  std::map<std::string, TvxIntfPtr<TvxBaseSqlFunction>> entries_;
  // Removed entries, kept until the resolver goes (see RemoveFunction).
  std::vector<TvxIntfPtr<TvxBaseSqlFunction>> removed_;
};

class TvxInternalSqlFunctionResolver : public TvxMultiFunctionResolver {
  VX_CLASS_INFO(TvxInternalSqlFunctionResolver, TvxMultiFunctionResolver)
 public:
  explicit TvxInternalSqlFunctionResolver(TvxComponentRoot* owner = nullptr);

  TvxBaseSqlFunction* AddFunction(TvxSqlDatabaseProxy* database, const std::u16string& name, bool store,
                                  std::unique_ptr<TvxSqlAbstractFunc> node, const std::u16string& source,
                                  const std::u16string& description) override;
  // Adds an enabled entry (the node is kept; a known name frees it).
  void AddInternalFunction(const std::u16string& name, std::unique_ptr<TvxSqlAbstractFunc> node);
  void RemoveInternalFunction(const std::u16string& name);
  using TAddProc = std::function<void(const std::u16string&, std::unique_ptr<TvxSqlAbstractFunc>)>;
  using TRemoveProc = std::function<void(const std::u16string&)>;
  TAddProc GetAddProc();
  TRemoveProc GetRemoveProc();
};

class TvxStoredProcsResolver : public TvxBaseFunctionStorage {
  VX_CLASS_INFO(TvxStoredProcsResolver, TvxBaseFunctionStorage)
 public:
  explicit TvxStoredProcsResolver(TvxComponentRoot* owner = nullptr);

  TvxSqlRootNode* FindFunction(const std::u16string& name, TvxBaseSqlFunctionResolver*& resolver) override;
  TvxBaseSqlFunction* AddFunction(TvxSqlDatabaseProxy* database, const std::u16string& name, bool store,
                                  std::unique_ptr<TvxSqlAbstractFunc> node, const std::u16string& source,
                                  const std::u16string& description) override;
  void RemoveFunction(TvxSqlDatabaseProxy* database, const std::u16string& name) override;
  // R3: writes the CREATE node and appends the catalogue row.
  virtual void StoreFunction(TvxSqlDatabaseProxy* database, const std::u16string& name, TvxSqlNode* node,
                             const std::u16string& source, const std::u16string& description);
  void StoreProcedure(TvxSqlDatabaseProxy* database, const std::u16string& name, TvxSqlNode* node,
                      const std::u16string& source, const std::u16string& description);
  void DropProcedure(TvxSqlDatabaseProxy* database, const std::u16string& name);
};

class TvxTriggerResolver : public TvxStoredProcsResolver {
  VX_CLASS_INFO(TvxTriggerResolver, TvxStoredProcsResolver)
 public:
  using TvxStoredProcsResolver::TvxStoredProcsResolver;
  void StoreTrigger(TvxSqlDatabaseProxy* database, const std::u16string& name, TvxSqlNode* node,
                    const std::u16string& source, const std::u16string& description, const std::string& target);
  // "Trigger %s was not found" when none.
  void DropTrigger(TvxSqlDatabaseProxy* database, const std::u16string& name);
};

class TvxServerWideResolverHub : public TvxBaseResolverHub {
  VX_CLASS_INFO(TvxServerWideResolverHub, TvxBaseResolverHub)
 public:
  // Creates and owns the internal resolver as its only member.
  explicit TvxServerWideResolverHub(TvxComponentRoot* owner = nullptr);
  ~TvxServerWideResolverHub() override;
  TvxInternalSqlFunctionResolver* GetInternalResolver() const { return internal_; }

 private:
  TvxInternalSqlFunctionResolver* internal_ = nullptr;  // owned
};

class TvxDatabaseResolverHub : public TvxBaseResolverHub {
  VX_CLASS_INFO(TvxDatabaseResolverHub, TvxBaseResolverHub)
 public:
  // Adds the server-wide hub as its first member.
  explicit TvxDatabaseResolverHub(TvxComponentRoot* owner = nullptr);
  ~TvxDatabaseResolverHub() override;
};

// The resolvers of one routine catalogue (kept in TvxSqlPSMDictionary::Resolvers).
class TvxSqlCatalogueResolvers : public TvxObject {
  VX_CLASS_INFO(TvxSqlCatalogueResolvers, TvxObject)
 public:
  explicit TvxSqlCatalogueResolvers(TvxSqlDatabaseProxy* database);
  ~TvxSqlCatalogueResolvers() override;
  TvxDatabaseResolverHub* Hub = nullptr;
  TvxStoredProcsResolver* StoredProcs = nullptr;
  TvxTriggerResolver* Triggers = nullptr;
};

// The server-wide hub (nil outside start-up .. shut-down).
TvxServerWideResolverHub* vxServerWideResolverHub();
// The resolvers of a database's catalogue, made on first use; nil without
// a database or catalogue.
TvxSqlCatalogueResolvers* vxSqlCatalogueResolvers(TvxSqlDatabaseProxy* database);
// The database hub of a database, else the server-wide hub.
TvxBaseResolverHub* vxSqlResolverHubFor(TvxSqlDatabaseProxy* database);

// Unit start-up: the server-wide hub, the built-in functions and the
// function lookup of the node base.
void vxSqlFunctionOrganizerInit();
void vxSqlFunctionOrganizerFini();
