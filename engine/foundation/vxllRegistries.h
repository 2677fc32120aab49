// Persistent engine objects and the class registries of engine and
// descriptor families.
//
// A family (filters, keys, default values, ...) is rooted in a class that
// declares the family's registry with VX_REGISTRY_FAMILY; every class of the
// family shares it. A registry maps names, without regard to case, to a class
// record (TvxClassInfo, whose parent chain answers "inherits from") and the
// family's factory (the virtual constructor). Registries are filled by unit
// start-up and emptied by shut-down; a registry exists only while it holds a
// class.
//
// Invariants:
// 1. A name is held once per family (compared without regard to case); a
//    second registration of a name raises the string-list duplicate error
//    and changes nothing.
// 2. Unregistering a class removes every name it was registered under; the
//    registry is freed when it becomes empty.
// 3. Lookups never create a registry. Registration runs on one thread
//    (start-up, shut-down); lookups at run time only read.
#pragma once
#include <strings.h>

#include <algorithm>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "vxllExceptions.h"
#include "vxllObjects.h"
#include "vxosStringList.h"

// Base of the engine's non-component objects (descriptors, engines):
// answers interface queries without reference counting.
class TvxPersistent : public TvxObject, public IvxUnknown {
  VX_CLASS_INFO(TvxPersistent, TvxObject)
 public:
  int32_t QueryInterface(const TvxGuid& iid, void** obj) override {
    if (pGetInterface(iid, obj)) return VX_S_OK;
    *obj = nullptr;
    return VX_E_NOINTERFACE;
  }
  int32_t AddRef() override { return -1; }
  int32_t Release() override { return -1; }

 protected:
  // Descendants answer the interfaces they offer.
  virtual bool pGetInterface(const TvxGuid& iid, void** obj) {
    (void)iid;
    (void)obj;
    return false;
  }
};

// One registry line: a name and the class registered under it.
template <class Factory>
struct TvxRegistryEntry {
  std::string Name;
  const TvxClassInfo* Class;
  Factory Create;
};

// Names (without regard to case) to classes of one family.
template <class Factory>
class TvxClassRegistry {
 public:
  using Entry = TvxRegistryEntry<Factory>;

  // Adds a line; a name already held raises vxos::EStringListError.
  void Add(std::string_view name, const TvxClassInfo* cls, Factory create) {
    auto it = LowerBound(name);
    if (it != entries_.end() && Same(it->Name, name))
      throw vxos::EStringListError("String list does not allow duplicates");
    entries_.insert(it, Entry{std::string(name), cls, create});
  }
  // Removes every line of `cls`, last first.
  void RemoveClass(const TvxClassInfo* cls) {
    for (size_t i = entries_.size(); i > 0; --i)
      if (entries_[i - 1].Class == cls) entries_.erase(entries_.begin() + static_cast<std::ptrdiff_t>(i - 1));
  }
  const Entry* Find(std::string_view name) const {
    auto it = const_cast<TvxClassRegistry*>(this)->LowerBound(name);
    return it != entries_.end() && Same(it->Name, name) ? &*it : nullptr;
  }
  int Count() const { return static_cast<int>(entries_.size()); }
  const Entry& Item(int i) const { return entries_[static_cast<size_t>(i)]; }

 private:
  static int CompareNoCase(std::string_view a, std::string_view b) {
    size_t n = std::min(a.size(), b.size());
    int r = n ? strncasecmp(a.data(), b.data(), n) : 0;
    if (r != 0) return r;
    return a.size() < b.size() ? -1 : (a.size() > b.size() ? 1 : 0);
  }
  static bool Same(std::string_view a, std::string_view b) { return CompareNoCase(a, b) == 0; }
  typename std::vector<Entry>::iterator LowerBound(std::string_view name) {
    return std::lower_bound(entries_.begin(), entries_.end(), name,
                            [](const Entry& e, std::string_view n) { return CompareNoCase(e.Name, n) < 0; });
  }

  std::vector<Entry> entries_;  // sorted by name without regard to case
};

// Factory of class C for a family whose factory type is R* (*)(A...).
template <class C, class F>
struct TvxFactoryOf;
template <class C, class R, class... A>
struct TvxFactoryOf<C, R* (*)(A...)> {
  static R* Create(A... args) { return new C(std::forward<A>(args)...); }
};

// Declares, inside a family root class, the family's factory type and its
// registry variable, which every class of the family shares:
//   class TvxBaseFilterEngine : public TvxBaseRegisterableEngine {
//     VX_CLASS_INFO(TvxBaseFilterEngine, TvxBaseRegisterableEngine)
//     VX_REGISTRY_FAMILY(TvxBaseFilterEngine* (*)(IvxFieldsSource*))
//     ...
#define VX_REGISTRY_FAMILY(...)                                          \
 public:                                                                 \
  using TvxFactory = __VA_ARGS__;                                        \
  using TvxRegistry = TvxClassRegistry<TvxFactory>;                      \
  static std::unique_ptr<TvxRegistry>& Registry() {                      \
    static std::unique_ptr<TvxRegistry> registry;                        \
    return registry;                                                     \
  }                                                                      \
                                                                         \
 private:

// Root of the engine families; has no registry of its own.
class TvxBaseRegisterableEngine : public TvxPersistent {
  VX_CLASS_INFO(TvxBaseRegisterableEngine, TvxPersistent)
 public:
  static std::nullptr_t Registry() { return nullptr; }

  // Registers engine class C in its family under its class name.
  template <class C>
  static void RegisterEngine() {
    RegisterEngine<C>(&TvxFactoryOf<C, typename C::TvxFactory>::Create);
  }
  template <class C>
  static void RegisterEngine(typename C::TvxFactory create) {
    auto& reg = C::Registry();
    bool created = !reg;
    if (created) reg = std::make_unique<typename C::TvxRegistry>();
    try {
      reg->Add(C::ClassInfo().Name, &C::ClassInfo(), create);
    } catch (...) {
      if (created) reg.reset();
      throw;
    }
  }
  // Removes every entry of C; frees the registry when it is empty.
  template <class C>
  static void UnregisterEngine() {
    auto& reg = C::Registry();
    if (!reg) return;
    reg->RemoveClass(&C::ClassInfo());
    if (reg->Count() == 0) reg.reset();
  }
  // The entry registered under `name` in family F; nullptr when none.
  template <class F>
  static const TvxRegistryEntry<typename F::TvxFactory>* FindEngineClass(std::string_view name) {
    const auto& reg = F::Registry();
    return reg ? reg->Find(name) : nullptr;
  }
};

// Root of the descriptor families; has no registry of its own.
class TvxBaseRegisterableDescriptor : public TvxPersistent {
  VX_CLASS_INFO(TvxBaseRegisterableDescriptor, TvxPersistent)
 public:
  static std::nullptr_t Registry() { return nullptr; }

  // Registers descriptor class C under `name`, or its class name when empty;
  // one class may be registered under several names.
  template <class C>
  static void RegisterDescriptor(std::string_view name = {}) {
    RegisterDescriptor<C>(name, &TvxFactoryOf<C, typename C::TvxFactory>::Create);
  }
  template <class C>
  static void RegisterDescriptor(std::string_view name, typename C::TvxFactory create) {
    auto& reg = C::Registry();
    bool created = !reg;
    if (created) reg = std::make_unique<typename C::TvxRegistry>();
    try {
      reg->Add(name.empty() ? std::string_view(C::ClassInfo().Name) : name, &C::ClassInfo(), create);
    } catch (...) {
      if (created) reg.reset();
      throw;
    }
  }
  template <class C>
  static void UnregisterDescriptor() {
    auto& reg = C::Registry();
    if (!reg) return;
    reg->RemoveClass(&C::ClassInfo());
    if (reg->Count() == 0) reg.reset();
  }
  template <class F>
  static const TvxRegistryEntry<typename F::TvxFactory>* FindDescriptorClass(std::string_view name) {
    const auto& reg = F::Registry();
    return reg ? reg->Find(name) : nullptr;
  }
};

// Base exceptions of the engine and the descriptor families.
VX_DECLARE_EXCEPTION(EvxBaseRegisterableEngineException, EvxBaseException);
VX_DECLARE_EXCEPTION(EvxBaseRegisterableDescriptorException, EvxBaseException);

// The engine class name for a descriptor class name: every "Descriptor"
// (without regard to case) becomes "Engine".
std::string vxEngineClassNameOf(std::string_view descriptorClassName);

// Raises Exc with 15503 and "Unknown <family> engine: "<name>"".
template <class Exc>
[[noreturn]] void vxRaiseUnknownEngine(std::string_view familyWord, std::string_view engineName) {
  throw Exc::CreateCodeFmt(vxec::UnknownEngine, "Unknown %s engine: \"%s\"", std::string(familyWord).c_str(),
                           std::string(engineName).c_str());
}
