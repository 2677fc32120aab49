// Function resolvers and hubs: the server-wide hub with the built-in functions, the database hubs and the stored-routine and trigger resolvers.
#include "vxsqlFunctionOrganizer.h"

#include <algorithm>
#include <atomic>
#include <iterator>

#include "vxllGrowth.h"
#include "vxllUtils.h"
#include "vxllWideStrings.h"
#include "vxosNls.h"
#include "vxsqlBaseStream.h"
#include "vxsqlBuiltinFuncs.h"
#include "vxsqlPSMDictionary.h"
#include "vxsqlProxies.h"

namespace {

std::atomic<TvxServerWideResolverHub*> serverWideHub{nullptr};

// Whether the engine's code page, as it now resolves, writes every printable
// ASCII character as that same byte, whatever stands around it. Asked once
// per setting of the code page and of the locales it may follow, by
// converting the printable range as one text (a stateful code page that
// shifts or escapes any of them fails). The Mac code page follows the
// default locale, which is not part of the setting: never kept.
bool AsciiKeptByCodePage() {
  struct TSetting {
    uint32_t Page, Ansi, Oem;
    vxos::LCID Locale;
    bool operator==(const TSetting&) const = default;
  };
  thread_local TSetting asked{~0u, 0, 0, 0};
  thread_local bool kept = false;
  if (vxDefaultCodePage == 2) return false;  // CP_MACCP
  const TSetting now{vxDefaultCodePage, vxos::GetACP(), vxos::GetOEMCP(), vxos::GetThreadLocale()};
  if (now == asked) return kept;
  std::u16string range;
  for (char16_t c = 0x20; c < 0x7F; ++c) range.push_back(c);
  std::string bytes;
  try {
    bytes = vxWideStringToString(range);
  } catch (...) {
    bytes.clear();
  }
  kept = bytes.size() == range.size() && std::equal(bytes.begin(), bytes.end(), range.begin());
  asked = now;
  return kept;
}

// The 8-bit form of a routine name. A name of printable ASCII characters
// (nearly every name a lookup is asked) is its own 8-bit form when the code
// page keeps those characters; any other takes the conversion.
std::string Narrow(const std::u16string& s) {
  bool ascii = !s.empty();
  for (char16_t c : s)
    if (c < 0x20 || c > 0x7E) {
      ascii = false;
      break;
    }
  if (ascii && AsciiKeptByCodePage()) return std::string(s.begin(), s.end());
  return vxWideStringToString(s);
}

// The key of a name in a multi-function resolver: its 8-bit text, upper-cased (ASCII).
std::string NameKey(const std::u16string& name) {
  std::string k = Narrow(name);
  for (char& c : k)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return k;
}

TvxSqlPSMDictionary* CatalogueOf(TvxSqlDatabaseProxy* database) {
  if (!database) throw EvxBaseException::CreateMsg("No database for the routine catalogue");
  TvxSqlPSMDictionary* c = database->GetCatalogue();
  if (!c) throw EvxBaseException::CreateMsg("The database has no routine catalogue");
  return c;
}

bool LookupStoredOnly(TvxSqlDatabaseProxy* proxy);

// Names a lookup recently found no function for, per thread: most names
// asked are columns, asked again by every statement that names them. An
// answer holds while the lookup's generation stays (FO1) for a database
// whose lookup asks only resolvers that change with it and its own
// catalogue's stored-routine resolver (LookupStoredOnly); the catalogue is
// asked again at every use.
class TFunctionAbsence {
 public:
  bool Holds(TvxSqlDatabaseProxy* proxy, const std::u16string& name, uint64_t generation) const {
    for (const TEntry& e : entries_)
      if (e.Generation == generation && e.Proxy == proxy && e.Name == name) return true;
    return false;
  }
  void Keep(TvxSqlDatabaseProxy* proxy, const std::u16string& name, uint64_t generation) {
    TEntry& e = entries_[next_];
    next_ = (next_ + 1) % std::size(entries_);
    e.Proxy = proxy;
    e.Name = name;
    e.Generation = generation;
  }

 private:
  struct TEntry {
    TvxSqlDatabaseProxy* Proxy = nullptr;
    std::u16string Name;
    uint64_t Generation = 0;  // 0: empty
  };
  TEntry entries_[16];
  size_t next_ = 0;
};

thread_local TFunctionAbsence functionAbsence;

// Whether the catalogue holds a routine of that name. Asked for most names
// a statement binds: the list of one name is the thread's own, kept from
// one question to the next (a question asked while one is open brings its
// own).
bool AnyRoutineNamed(TvxSqlPSMDictionary* catalogue, const std::u16string& name) {
  thread_local std::vector<std::string> asked(1);
  thread_local bool busy = false;
  if (busy) return catalogue->AnyRoutineNamed({Narrow(name)});
  busy = true;
  try {
    asked[0] = Narrow(name);
    const bool any = catalogue->AnyRoutineNamed(asked);
    busy = false;
    return any;
  } catch (...) {
    busy = false;
    throw;
  }
}

// The function lookup the node base asks (installed at start-up).
TvxSqlRootNode* FunctionLookup(TvxSqlDatabaseProxy* proxy, const std::u16string& name, bool& final) {
  final = false;
  // Read before the lookup: a change made meanwhile leaves another number.
  const uint64_t generation = vxSqlFunctionsGeneration();
  if (proxy && functionAbsence.Holds(proxy, name, generation)) {
    TvxSqlPSMDictionary* catalogue = proxy->GetCatalogue();
    if (catalogue && !AnyRoutineNamed(catalogue, name)) return nullptr;
  }
  TvxBaseResolverHub* hub = vxSqlResolverHubFor(proxy);
  if (!hub) return nullptr;
  TvxBaseSqlFunctionResolver* resolver = nullptr;
  TvxSqlRootNode* node = hub->FindFunction(name, resolver);
  if (node && !node->InheritsFrom(TvxSqlAbstractFunc::ClassInfo())) {
    // A stored procedure named where a value stands: the tree was read for
    // this lookup alone (R2) and is freed before the refusal.
    delete node;
    throw EvxBaseException::CreateMsg("Stored procedures can not be called this way");
  }
  final = node && resolver && resolver->bsfrGetLookupFlag();
  if (!node && proxy && proxy->GetCatalogue() && LookupStoredOnly(proxy))
    functionAbsence.Keep(proxy, name, generation);
  return node;
}

// Whether a lookup for the database asks only resolvers whose answers
// change with the lookup's generation (FO1) and the stored-routine resolver
// of the database's own catalogue: exact classes only, since a class of
// its own may answer from anywhere.
bool LookupStoredOnly(TvxSqlDatabaseProxy* proxy) {
  TvxSqlPSMDictionary* catalogue = proxy ? proxy->GetCatalogue() : nullptr;
  TvxBaseResolverHub* hub = catalogue ? vxSqlResolverHubFor(proxy) : nullptr;
  if (!hub) return false;
  auto plainHub = [](const TvxBaseSqlFunctionResolver* r) {
    const TvxClassInfo* c = &r->GetClassInfo();
    return c == &TvxDatabaseResolverHub::ClassInfo() || c == &TvxServerWideResolverHub::ClassInfo() ||
           c == &TvxBaseResolverHub::ClassInfo();
  };
  bool plain = plainHub(hub);
  hub->EnumResolvers(
      [&](TvxBaseSqlFunctionResolver* r, void*) {
        const TvxClassInfo* c = &r->GetClassInfo();
        if (plainHub(r) || c == &TvxMultiFunctionResolver::ClassInfo() ||
            c == &TvxInternalSqlFunctionResolver::ClassInfo())
          return;
        if (c == &TvxStoredProcsResolver::ClassInfo() && r->bsfrGetDatabase() &&
            r->bsfrGetDatabase()->GetCatalogue() == catalogue)
          return;
        plain = false;
      },
      nullptr);
  return plain;
}

}  // namespace

// ---- TvxBaseSqlFunction ------------------------------------------------------------------------

TvxBaseSqlFunction::TvxBaseSqlFunction(TvxBaseSqlFunctionResolver* resolver, const std::u16string& name,
                                       std::unique_ptr<TvxSqlAbstractFunc> node, const std::u16string& description,
                                       const std::u16string& text1, const std::u16string& text2,
                                       const std::u16string& text3)
    : Name(name), Description(description), Text1(text1), Text2(text2), Text3(text3), FunctionNode(std::move(node)),
      Resolver(resolver) {
  if (FunctionNode) {
    FunctionNode->FunctionName = Name;
    FunctionNode->Description = Description;
  }
}

TvxBaseSqlFunction::~TvxBaseSqlFunction() = default;

bool TvxBaseSqlFunction::ioGetInterface(const TvxGuid& iid, void** obj) {
  if (iid == IID_IvxSqlFunction) {
    *obj = static_cast<IvxSqlFunction*>(this);
    return true;
  }
  return TvxInterfacedObject::ioGetInterface(iid, obj);
}

int32_t TvxBaseSqlFunction::GetDescription(std::u16string& value) {
  value = Description;
  return 0;
}
int32_t TvxBaseSqlFunction::GetText1(std::u16string& value) {
  value = Text1;
  return 0;
}
int32_t TvxBaseSqlFunction::GetEmptyText(std::u16string& value) {
  value.clear();
  return 0;
}
int32_t TvxBaseSqlFunction::GetText3(std::u16string& value) {
  value = Text3;
  return 0;
}
int32_t TvxBaseSqlFunction::GetName(std::u16string& value) {
  value = Name;
  return 0;
}
int32_t TvxBaseSqlFunction::GetText2(std::u16string& value) {
  value = Text2;
  return 0;
}
int32_t TvxBaseSqlFunction::GetLookupFlag(bool& value) {
  value = Resolver && Resolver->bsfrGetLookupFlag();
  return 0;
}
int32_t TvxBaseSqlFunction::GetUnassigned(TvxVariant& value) {
  value = TvxVariant();
  return 0;
}

// ---- TvxBaseSqlFunctionResolver -------------------------------------------------------------

TvxBaseSqlFunctionResolver::TvxBaseSqlFunctionResolver(TvxComponentRoot* owner) : TvxComponent(owner) {}

TvxBaseSqlFunctionResolver::~TvxBaseSqlFunctionResolver() {
  // Leave every hub, the most recently joined first (R1).
  for (;;) {
    TvxBaseResolverHub* hub = nullptr;
    {
      TvxPadlockGuard guard(hubsLock_);
      if (hubs_.empty()) break;
      hub = hubs_.back();
    }
    TvxBaseResolverHub::RemoveResolver(hub, this);
  }
}

std::vector<TvxBaseResolverHub*> TvxBaseSqlFunctionResolver::bsfrGetHubs() const {
  TvxPadlockGuard guard(hubsLock_);
  return hubs_;
}

void TvxBaseSqlFunctionResolver::bsfrSetServerWide(bool value) {
  if (value == ServerWide) return;
  ServerWide = value;
  TvxServerWideResolverHub* hub = vxServerWideResolverHub();
  if (!hub) return;
  if (value)
    TvxBaseResolverHub::AddResolver(hub, this);
  else
    TvxBaseResolverHub::RemoveResolver(hub, this);
}

void TvxBaseSqlFunctionResolver::bsfrSetOwner(TvxComponent* owner) { Owner = owner; }

TvxSqlRootNode* TvxBaseSqlFunctionResolver::LoadRoutine(TvxSqlDatabaseProxy* database, const std::u16string& name,
                                                        bool mayBeMissing) {
  TvxSqlPSMDictionary* c = CatalogueOf(database);
  const std::string n = Narrow(name);
  if (std::unique_ptr<TvxSqlRootNode> node = c->LoadRoutine(n)) return node.release();
  if (mayBeMissing) return nullptr;
  throw EvxBaseException::CreateMsgFmt("A stored procedure with the name %s does not exist", n.c_str());
}

// ---- TvxBaseResolverHub ----------------------------------------------------------------------------

TvxBaseResolverHub::TvxBaseResolverHub(TvxComponentRoot* owner) : TvxBaseSqlFunctionResolver(owner) {
  SetName("TvxBaseResolverHub");
  SetDisplayName("");
  SetDisplayCategory("Sql Engine");
}

TvxBaseResolverHub::~TvxBaseResolverHub() {
  for (TvxBaseSqlFunctionResolver* r : brhSnapshot()) RemoveResolver(this, r);
}

std::vector<TvxBaseSqlFunctionResolver*> TvxBaseResolverHub::brhSnapshot() const {
  TvxPadlockGuard guard(membersLock_);
  return members_;
}

void TvxBaseResolverHub::AddResolver(TvxBaseResolverHub* hub, TvxBaseSqlFunctionResolver* resolver) {
  if (!hub || !resolver) return;
  TvxPadlockGuard guard(hub->membersLock_);
  if (std::find(hub->members_.begin(), hub->members_.end(), resolver) != hub->members_.end()) return;
  hub->members_.push_back(resolver);
  TvxPadlockGuard inner(resolver->hubsLock_);
  resolver->hubs_.push_back(hub);  // R1
  // Every database hub joins the server-wide hub: its owner is written
  // only when there is one to give, under the resolver's own padlock.
  if (!resolver->Owner && hub->Owner) resolver->Owner = hub->Owner;
  vxSqlFunctionsChanged();  // FO1
}

void TvxBaseResolverHub::RemoveResolver(TvxBaseResolverHub* hub, TvxBaseSqlFunctionResolver* resolver) {
  if (!hub || !resolver) return;
  TvxPadlockGuard guard(hub->membersLock_);
  auto it = std::find(hub->members_.begin(), hub->members_.end(), resolver);
  if (it != hub->members_.end()) hub->members_.erase(it);
  TvxPadlockGuard inner(resolver->hubsLock_);
  auto h = std::find(resolver->hubs_.begin(), resolver->hubs_.end(), hub);
  if (h != resolver->hubs_.end()) resolver->hubs_.erase(h);  // R1
  vxSqlFunctionsChanged();  // FO1
}

TvxSqlRootNode* TvxBaseResolverHub::FindFunction(const std::u16string& name, TvxBaseSqlFunctionResolver*& resolver) {
  resolver = nullptr;
  TvxPadlockGuard guard(membersLock_);
  for (TvxBaseSqlFunctionResolver* m : members_) {
    TvxBaseSqlFunctionResolver* found = nullptr;
    if (TvxSqlRootNode* node = m->FindFunction(name, found)) {
      resolver = this;
      return node;
    }
  }
  return nullptr;
}

void TvxBaseResolverHub::bsfrPassDown(void* argument) {
  for (TvxBaseSqlFunctionResolver* m : brhSnapshot()) m->bsfrPassDown(argument);
}

void TvxBaseResolverHub::bsfrPassUp(void* argument) {
  for (TvxBaseSqlFunctionResolver* m : brhSnapshot()) m->bsfrPassUp(argument);
}

void TvxBaseResolverHub::AttachDatabase(TvxSqlDatabaseProxy* proxy) {
  // Every database hub attaches the server-wide hub, from any session's
  // thread: its members are loaded once, under its members padlock.
  TvxPadlockGuard guard(membersLock_);
  if (!Loaded) LoadMembers();
  for (TvxBaseSqlFunctionResolver* m : members_) m->AttachDatabase(proxy);
}

void TvxBaseResolverHub::EnumFunctions(const TvxSqlFunctionEnumProc& callback, void* userData) {
  for (TvxBaseSqlFunctionResolver* m : brhSnapshot()) m->EnumFunctions(callback, userData);
}

void TvxBaseResolverHub::EnumResolvers(const TvxSqlResolverEnumProc& callback, void* userData) {
  for (TvxBaseSqlFunctionResolver* m : brhSnapshot()) {
    callback(m, userData);
    if (m->InheritsFrom(TvxBaseResolverHub::ClassInfo())) static_cast<TvxBaseResolverHub*>(m)->EnumResolvers(callback, userData);
  }
}

int32_t TvxBaseResolverHub::MemberCount() const {
  TvxPadlockGuard guard(membersLock_);
  return static_cast<int32_t>(members_.size());
}

TvxBaseSqlFunctionResolver* TvxBaseResolverHub::GetMember(int32_t index) const {
  TvxPadlockGuard guard(membersLock_);
  if (index < 0 || index >= static_cast<int32_t>(members_.size()))
    throw EvxBaseException::CreateCode(vxec::InvalidParameter);
  return members_[static_cast<size_t>(index)];
}

// ---- TvxMultiFunctionResolver -----------------------------------------------------------------

TvxMultiFunctionResolver::~TvxMultiFunctionResolver() {
  entries_.clear();
  removed_.clear();
}

TvxSqlRootNode* TvxMultiFunctionResolver::FindFunction(const std::u16string& name,
                                                       TvxBaseSqlFunctionResolver*& resolver) {
  resolver = nullptr;
  auto it = entries_.find(NameKey(name));
  if (it == entries_.end() || !it->second->Enabled) return nullptr;
  resolver = this;
  return it->second->FunctionNode.get();
}

TvxBaseSqlFunction* TvxMultiFunctionResolver::AddFunction(TvxSqlDatabaseProxy*, const std::u16string& name, bool,
                                                          std::unique_ptr<TvxSqlAbstractFunc> node,
                                                          const std::u16string&, const std::u16string& description) {
  const std::string key = NameKey(name);
  if (entries_.count(key)) return nullptr;  // the node goes with the call
  TvxIntfPtr<TvxBaseSqlFunction> entry(new TvxBaseSqlFunction(this, name, std::move(node), description, {}, {}, {}));
  entries_.emplace(key, entry);
  vxSqlFunctionsChanged();  // FO1
  return entry.get();
}

void TvxMultiFunctionResolver::RemoveFunction(TvxSqlDatabaseProxy* database, const std::u16string& name) {
  auto it = entries_.find(NameKey(name));
  if (it == entries_.end()) throw EvxBaseException::CreateMsgFmt("Function %s does not exist", Narrow(name).c_str());
  vxReserveOneMore(removed_);
  removed_.push_back(it->second);  // a bound statement may still hold its node
  entries_.erase(it);
  vxSqlFunctionsChanged();  // FO1
  if (database) {
    TvxSqlPSMDictionary* c = CatalogueOf(database);
    TvxSqlCatalogueLock lock(c);
    c->Drop(TvxSqlPSMDictionary::rkFunction, Narrow(name));
  }
}

void TvxMultiFunctionResolver::EnumFunctions(const TvxSqlFunctionEnumProc& callback, void* userData) {
  for (auto& [key, entry] : entries_) callback(entry.get(), userData);
}

void TvxMultiFunctionResolver::EnableAll() {
  for (auto& [key, entry] : entries_) entry->Enabled = true;
  vxSqlFunctionsChanged();  // FO1
}

void TvxMultiFunctionResolver::DisableAll() {
  for (auto& [key, entry] : entries_) entry->Enabled = false;
  vxSqlFunctionsChanged();  // FO1
}

void TvxMultiFunctionResolver::SaveEnabled(std::vector<std::string>& list) {
  list.clear();
  for (auto& [key, entry] : entries_) list.push_back(Narrow(entry->Name) + (entry->Enabled ? "=1" : "=0"));
}

void TvxMultiFunctionResolver::LoadEnabled(const std::vector<std::string>& list) {
  std::map<std::string, std::string> values;
  for (const std::string& line : list) {
    const size_t eq = line.find('=');
    if (eq == std::string::npos) continue;
    const std::string key = NameKey(vxSqlWide(line.substr(0, eq)));
    values.emplace(key, line.substr(eq + 1));  // the first line of a name counts
  }
  for (auto& [key, entry] : entries_) {
    auto v = values.find(key);
    entry->Enabled = v != values.end() && v->second == "1";
  }
  vxSqlFunctionsChanged();  // FO1
}

// ---- TvxInternalSqlFunctionResolver ---------------------------------------------------------

TvxInternalSqlFunctionResolver::TvxInternalSqlFunctionResolver(TvxComponentRoot* owner)
    : TvxMultiFunctionResolver(owner) {
  SetDisplayName("(Internal)");
  ResolverName = "InternalStorage";
  Category = "OrvaneDB Core";
}

TvxBaseSqlFunction* TvxInternalSqlFunctionResolver::AddFunction(TvxSqlDatabaseProxy* database,
                                                                const std::u16string& name, bool store,
                                                                std::unique_ptr<TvxSqlAbstractFunc> node,
                                                                const std::u16string& source,
                                                                const std::u16string& description) {
  TvxBaseSqlFunction* entry =
      TvxMultiFunctionResolver::AddFunction(database, name, store, std::move(node), source, description);
  if (entry) {
    entry->Enabled = true;
    vxSqlFunctionsChanged();  // FO1
  }
  return entry;
}

void TvxInternalSqlFunctionResolver::AddInternalFunction(const std::u16string& name,
                                                         std::unique_ptr<TvxSqlAbstractFunc> node) {
  AddFunction(nullptr, name, false, std::move(node), {}, {});
}

void TvxInternalSqlFunctionResolver::RemoveInternalFunction(const std::u16string& name) {
  RemoveFunction(nullptr, name);
}

TvxInternalSqlFunctionResolver::TAddProc TvxInternalSqlFunctionResolver::GetAddProc() {
  return [this](const std::u16string& name, std::unique_ptr<TvxSqlAbstractFunc> node) {
    AddInternalFunction(name, std::move(node));
  };
}

TvxInternalSqlFunctionResolver::TRemoveProc TvxInternalSqlFunctionResolver::GetRemoveProc() {
  return [this](const std::u16string& name) { RemoveInternalFunction(name); };
}

// ---- TvxStoredProcsResolver and TvxTriggerResolver -------------------------------------------

TvxStoredProcsResolver::TvxStoredProcsResolver(TvxComponentRoot* owner) : TvxBaseFunctionStorage(owner) {
  SetDisplayName("StoredProcs");
  ResolverName = "StoredProcs";
  Category = "Stored Procedure Storage";
}

TvxSqlRootNode* TvxStoredProcsResolver::FindFunction(const std::u16string& name,
                                                     TvxBaseSqlFunctionResolver*& resolver) {
  resolver = nullptr;
  if (!DatabaseProxy || !DatabaseProxy->GetCatalogue()) return nullptr;
  TvxSqlRootNode* node = LoadRoutine(DatabaseProxy, name, true);  // R2: the caller owns it
  if (node) resolver = this;
  return node;
}

TvxBaseSqlFunction* TvxStoredProcsResolver::AddFunction(TvxSqlDatabaseProxy* database, const std::u16string& name,
                                                        bool store, std::unique_ptr<TvxSqlAbstractFunc> node,
                                                        const std::u16string& source,
                                                        const std::u16string& description) {
  if (store && node) StoreFunction(database, name, node.get(), source, description);
  return nullptr;
}

void TvxStoredProcsResolver::RemoveFunction(TvxSqlDatabaseProxy* database, const std::u16string& name) {
  if (!database) return;
  TvxSqlPSMDictionary* c = CatalogueOf(database);
  TvxSqlCatalogueLock lock(c);
  c->Drop(TvxSqlPSMDictionary::rkFunction, Narrow(name));
}

namespace {

// R3: the row is appended only after the node was written completely.
void StoreRoutine(TvxSqlDatabaseProxy* database, TvxSqlPSMDictionary::TKind kind, const std::u16string& name,
                  TvxSqlNode* node, const std::u16string& source, const std::u16string& description,
                  const std::string& target) {
  if (!node) throw EvxBaseException::CreateCode(vxec::InvalidParameter);
  TvxSqlPSMDictionary* c = CatalogueOf(database);
  TvxSqlCatalogueLock lock(c);
  const std::string n = Narrow(name);
  std::unique_ptr<TvxMemoryStream> stream = c->AddBegin(kind, n);
  {
    TvxSqlPSMWriter writer(stream.get());
    writer.WriteNode(*node);
  }
  c->AddEnd(kind, n, target, description, source, std::move(stream));
}

}  // namespace

void TvxStoredProcsResolver::StoreFunction(TvxSqlDatabaseProxy* database, const std::u16string& name,
                                           TvxSqlNode* node, const std::u16string& source,
                                           const std::u16string& description) {
  StoreRoutine(database, TvxSqlPSMDictionary::rkFunction, name, node, source, description, {});
}

void TvxStoredProcsResolver::StoreProcedure(TvxSqlDatabaseProxy* database, const std::u16string& name,
                                            TvxSqlNode* node, const std::u16string& source,
                                            const std::u16string& description) {
  StoreRoutine(database, TvxSqlPSMDictionary::rkProcedure, name, node, source, description, {});
}

void TvxStoredProcsResolver::DropProcedure(TvxSqlDatabaseProxy* database, const std::u16string& name) {
  TvxSqlPSMDictionary* c = CatalogueOf(database);
  TvxSqlCatalogueLock lock(c);
  c->Drop(TvxSqlPSMDictionary::rkProcedure, Narrow(name));
}

void TvxTriggerResolver::StoreTrigger(TvxSqlDatabaseProxy* database, const std::u16string& name, TvxSqlNode* node,
                                      const std::u16string& source, const std::u16string& description,
                                      const std::string& target) {
  StoreRoutine(database, TvxSqlPSMDictionary::rkTrigger, name, node, source, description, target);
}

void TvxTriggerResolver::DropTrigger(TvxSqlDatabaseProxy* database, const std::u16string& name) {
  TvxSqlPSMDictionary* c = CatalogueOf(database);
  TvxSqlCatalogueLock lock(c);
  const std::string n = Narrow(name);
  if (!c->TriggerExists(n)) throw EvxBaseException::CreateMsgFmt("Trigger %s was not found", n.c_str());
  c->Drop(TvxSqlPSMDictionary::rkTrigger, n);
}

// ---- the hubs -----------------------------------------------------------------------------------

TvxServerWideResolverHub::TvxServerWideResolverHub(TvxComponentRoot* owner) : TvxBaseResolverHub(owner) {
  ResolverName = "ServerWideResolver";
  internal_ = new TvxInternalSqlFunctionResolver(nullptr);
  AddResolver(this, internal_);
}

TvxServerWideResolverHub::~TvxServerWideResolverHub() {
  if (internal_) {
    RemoveResolver(this, internal_);
    internal_->Free();
    internal_ = nullptr;
  }
}

TvxDatabaseResolverHub::TvxDatabaseResolverHub(TvxComponentRoot* owner) : TvxBaseResolverHub(owner) {
  if (TvxServerWideResolverHub* hub = vxServerWideResolverHub()) AddResolver(this, hub);
}

TvxDatabaseResolverHub::~TvxDatabaseResolverHub() {
  if (TvxServerWideResolverHub* hub = vxServerWideResolverHub()) RemoveResolver(this, hub);
}

TvxSqlCatalogueResolvers::TvxSqlCatalogueResolvers(TvxSqlDatabaseProxy* database) {
  try {
    Hub = new TvxDatabaseResolverHub(nullptr);
    Triggers = new TvxTriggerResolver(nullptr);
    StoredProcs = new TvxStoredProcsResolver(nullptr);
    Hub->bsfrSetDatabase(database);
    Triggers->bsfrSetDatabase(database);
    StoredProcs->bsfrSetDatabase(database);
    TvxBaseResolverHub::AddResolver(Hub, StoredProcs);
    Hub->AttachDatabase(database);
  } catch (...) {
    // What was made goes again, as the destructor (which does not run for
    // a constructor that raises) would free it.
    if (Hub) Hub->Free();
    if (StoredProcs) StoredProcs->Free();
    if (Triggers) Triggers->Free();
    throw;
  }
}

TvxSqlCatalogueResolvers::~TvxSqlCatalogueResolvers() {
  Hub->Free();  // removes its members first
  StoredProcs->Free();
  Triggers->Free();
}

TvxServerWideResolverHub* vxServerWideResolverHub() { return serverWideHub.load(); }

TvxSqlCatalogueResolvers* vxSqlCatalogueResolvers(TvxSqlDatabaseProxy* database) {
  if (!database) return nullptr;
  TvxSqlPSMDictionary* c = database->GetCatalogue();
  if (!c) return nullptr;
  {
    TvxSqlCatalogueLock lock(c);
    if (c->Resolvers) return static_cast<TvxSqlCatalogueResolvers*>(c->Resolvers.get());
  }
  // Made outside the catalogue's lock: making them takes hub padlocks,
  // which come before the catalogue's (a lookup holds its hub's members
  // while a stored routine is read). A set that lost the race goes at
  // the end of the call, outside the lock as well.
  std::unique_ptr<TvxObject> made = std::make_unique<TvxSqlCatalogueResolvers>(database);
  TvxSqlCatalogueLock lock(c);
  if (!c->Resolvers) c->Resolvers = std::move(made);
  return static_cast<TvxSqlCatalogueResolvers*>(c->Resolvers.get());
}

TvxBaseResolverHub* vxSqlResolverHubFor(TvxSqlDatabaseProxy* database) {
  if (TvxSqlCatalogueResolvers* r = vxSqlCatalogueResolvers(database)) return r->Hub;
  return vxServerWideResolverHub();
}

void vxSqlFunctionOrganizerInit() {
  if (serverWideHub.load()) return;
  auto* hub = new TvxServerWideResolverHub(nullptr);
  hub->SetDisplayName("SQL Function Resolver");
  serverWideHub.store(hub);
  vxRegisterSqlFunctions(hub->GetInternalResolver()->GetAddProc());
  vxSqlSetFunctionLookup(FunctionLookup);
  vxSqlSetLookupStoredOnly(LookupStoredOnly);
}

void vxSqlFunctionOrganizerFini() {
  TvxServerWideResolverHub* hub = serverWideHub.load();
  if (!hub) return;
  vxSqlSetFunctionLookup(nullptr);
  vxSqlSetLookupStoredOnly(nullptr);
  vxUnregisterSqlFunctions(hub->GetInternalResolver()->GetRemoveProc());
  serverWideHub.store(nullptr);
  hub->Free();
}
