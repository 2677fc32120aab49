// Engine object roots: GUIDs, the reference-counted interface root, objects
// that allocate through the engine's memory manager, and class-info records.
//
// Mapping of the engine's object model to C++ (see docs/CONVENTIONS.md):
// - an interface with a GUID is an abstract class deriving from IvxUnknown;
//   QueryInterface answers whether the object offers the GUID;
// - reference-counted objects derive from TvxInterfacedObject and are held by
//   TvxIntfPtr; objects that are not counted answer -1 from AddRef/Release;
// - a class reference is a pointer to the class's TvxClassInfo record, which
//   carries the exact class name and its parent, so "inherits from" walks
//   the chain; creation by name is done by the registries that map names to
//   factories of one family.
#pragma once
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

// 16-byte GUID in the Windows layout (Data1 to Data4).
struct TvxGuid {
  uint32_t D1 = 0;
  uint16_t D2 = 0;
  uint16_t D3 = 0;
  uint8_t D4[8] = {};

  friend bool operator==(const TvxGuid& a, const TvxGuid& b) {
    if (a.D1 != b.D1 || a.D2 != b.D2 || a.D3 != b.D3) return false;
    for (int i = 0; i < 8; ++i)
      if (a.D4[i] != b.D4[i]) return false;
    return true;
  }
  // "{XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}" in upper case.
  std::string ToString() const;
  // Parses the braced form; answers false (and leaves out unchanged) when malformed.
  static bool TryParse(std::string_view text, TvxGuid& out);
};
static_assert(sizeof(TvxGuid) == 16);

constexpr int32_t VX_S_OK = 0;
constexpr int32_t VX_E_NOINTERFACE = static_cast<int32_t>(0x80004002u);

// Root of every engine interface.
class IvxUnknown {
 public:
  // Answers VX_S_OK and stores the interface in *obj when offered, else VX_E_NOINTERFACE.
  virtual int32_t QueryInterface(const TvxGuid& iid, void** obj) = 0;
  virtual int32_t AddRef() = 0;
  virtual int32_t Release() = 0;

 protected:
  ~IvxUnknown() = default;
};

// Class-info record: the class name as the engine spells it and its parent.
struct TvxClassInfo {
  const char* Name;
  const TvxClassInfo* Parent;

  // True when this class is `other` or derives from it.
  bool InheritsFrom(const TvxClassInfo& other) const {
    for (const TvxClassInfo* c = this; c; c = c->Parent)
      if (c == &other) return true;
    return false;
  }
};

// Declares the class-info record of a class inside its body:
//   class TvxFoo : public TvxBar { VX_CLASS_INFO(TvxFoo, TvxBar) ... };
// For a root class use VX_ROOT_CLASS_INFO(TvxFoo).
#define VX_CLASS_INFO(Cls, ParentCls)                                          \
 public:                                                                       \
  static const TvxClassInfo& ClassInfo() {                                     \
    static const TvxClassInfo info{#Cls, &ParentCls::ClassInfo()};             \
    return info;                                                               \
  }                                                                            \
  const TvxClassInfo& GetClassInfo() const override { return Cls::ClassInfo(); } \
                                                                               \
 private:

#define VX_ROOT_CLASS_INFO(Cls)                                                \
 public:                                                                       \
  static const TvxClassInfo& ClassInfo() {                                     \
    static const TvxClassInfo info{#Cls, nullptr};                             \
    return info;                                                               \
  }                                                                            \
  virtual const TvxClassInfo& GetClassInfo() const { return Cls::ClassInfo(); } \
                                                                               \
 private:

// Engine object: allocated from the engine's memory manager.
class TvxObject {
  VX_ROOT_CLASS_INFO(TvxObject)
 public:
  TvxObject() = default;
  virtual ~TvxObject() = default;
  const char* ClassName() const { return GetClassInfo().Name; }
  bool InheritsFrom(const TvxClassInfo& cls) const { return GetClassInfo().InheritsFrom(cls); }

  static void* operator new(std::size_t size);
  static void operator delete(void* p) noexcept;
  static void* operator new[](std::size_t size);
  static void operator delete[](void* p) noexcept;
};

// Reference-counted engine object; starts at 0 and frees itself when the
// count falls back to 0. Hold it through TvxIntfPtr.
// An object made as owned belongs to an owner as well: it survives its last
// Release, and the owner gives it up with FreeOwned, which destroys it at
// once when no reference is held, else when the last one goes. The object is
// destroyed exactly once: by the call that turns its destroying flag on.
class TvxInterfacedObject : public TvxObject, public IvxUnknown {
  VX_CLASS_INFO(TvxInterfacedObject, TvxObject)
 public:
  explicit TvxInterfacedObject(bool owned = false) : owned_(owned) {}
  int32_t QueryInterface(const TvxGuid& iid, void** obj) override;
  int32_t AddRef() override { return ++refCount_; }
  int32_t Release() override {
    int32_t n = --refCount_;
    if (n == 0 && !owned_.load()) {
      int32_t expected = 0;
      if (destroying_.compare_exchange_strong(expected, 1)) delete this;
    }
    return n;
  }
  int32_t RefCount() const { return refCount_.load(); }
  bool Owned() const { return owned_.load(); }
  // The owner gives `obj` up (null does nothing): OwnerReleasing is called
  // and the owned flag cleared, then the object goes with its last reference.
  static void FreeOwned(TvxInterfacedObject* obj) {
    if (!obj) return;
    obj->AddRef();
    if (obj->owned_.load()) {
      obj->OwnerReleasing();
      obj->owned_.store(false);
    }
    obj->Release();
  }

 protected:
  // Subclasses answer their own interfaces and fall back to this.
  virtual bool ioGetInterface(const TvxGuid& iid, void** obj) { return false; }
  // Called by FreeOwned while the owner gives the object up; empty here.
  virtual void OwnerReleasing() {}

 private:
  std::atomic<int32_t> refCount_{0};
  std::atomic<bool> owned_;
  std::atomic<int32_t> destroying_{0};
};

// Intrusive pointer for IvxUnknown-derived interfaces and objects.
template <class T>
class TvxIntfPtr {
 public:
  TvxIntfPtr() = default;
  TvxIntfPtr(T* p) : p_(p) { if (p_) p_->AddRef(); }
  TvxIntfPtr(const TvxIntfPtr& o) : p_(o.p_) { if (p_) p_->AddRef(); }
  TvxIntfPtr(TvxIntfPtr&& o) noexcept : p_(o.p_) { o.p_ = nullptr; }
  ~TvxIntfPtr() { if (p_) p_->Release(); }
  TvxIntfPtr& operator=(TvxIntfPtr o) noexcept { std::swap(p_, o.p_); return *this; }
  T* get() const { return p_; }
  T* operator->() const { return p_; }
  T& operator*() const { return *p_; }
  explicit operator bool() const { return p_ != nullptr; }
  void reset() { TvxIntfPtr().swap(*this); }
  void swap(TvxIntfPtr& o) noexcept { std::swap(p_, o.p_); }

 private:
  T* p_ = nullptr;
};
