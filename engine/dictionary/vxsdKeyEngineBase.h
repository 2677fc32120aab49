// Key engines: the one object that knows the byte layout of an index's keys.
//
// A key engine is made from a key descriptor of the data dictionary. It
// builds a key from a record buffer, compares two keys (wholly, on a number
// of leading fields, or on a partial last field), compares two records in
// key order, turns a key into Variants and text, and lets filters read the
// fields of a key as if it were a record (IvxFieldsSource over a key
// buffer). Keys are fixed-length byte strings; index blocks and bookmarks
// store them as they are, so every layout is a stored format.
//
// The engine class of a descriptor is found by name: the descriptor's class
// name with every "Descriptor" (any case) replaced by "Engine", looked up in
// the key engine family registry (TvxBaseKeyEngine::Registry).
//
// Field count and partial length of CompareKeys / CompareRecords: field
// count 0 with partial length 0 compares all key fields; field count 0 with
// L > 0 only the first key field, partially on L; otherwise the first
// min(field count, n) fields in full (min(field count, n - 1) when L > 0),
// then, when L > 0, the next one partially. Compare results are -1, 0, 1.
//
// BuildKey answers 0 (key built), 1 (the record gets no key in this index:
// key filter or null rule) or an error code (9986 without a record).
//
// Invariants:
// 1. After construction an engine only reads its fields: one engine serves
//    any number of threads; it takes no lock.
// 2. The key length is fixed for the engine's life and is at most 65535.
// 3. KeyToText never raises.
// K232. Where KeyRecordReads answers true, BuildKey reads no byte of a
//    record outside the parts it lists: two records that agree on every
//    listed part (the null flags under their masks) get the same answer
//    and, with the same reference number, the same key. An engine that
//    cannot tell (a key filter, a key field engine of another class) answers
//    false.
#pragma once
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "vxllRegistries.h"
#include "vxllVariant.h"
#include "vxsdDataDictionary.h"
#include "vxsdFilterEngineBase.h"

VX_DECLARE_EXCEPTION(EvxBaseKeyEngineException, EvxBaseRegisterableEngineException);

class TvxBaseKeyEngine;

// A part of a record that BuildKey reads (K232): `Length` bytes at `Offset`
// (none when 0), and the bits `NullMask` of the byte at `NullByte`.
struct TvxKeyRecordRead {
  int32_t Offset = 0;
  int32_t Length = 0;
  int32_t NullByte = 0;
  uint8_t NullMask = 0;
};

// Class reference of a key engine class: its class record, its virtual
// constructor and its class-level descriptor check.
struct TvxKeyEngineClass {
  const TvxClassInfo* Info;
  TvxBaseKeyEngine* (*Create)(TvxBaseKeyDescriptor* descriptor);
  void (*CheckDescriptor)(TvxBaseKeyDescriptor* descriptor);

  template <class C>
  static const TvxKeyEngineClass* Of() {
    static const TvxKeyEngineClass cls{
        &C::ClassInfo(), [](TvxBaseKeyDescriptor* d) -> TvxBaseKeyEngine* { return new C(d); }, &C::CheckDescriptor};
    return &cls;
  }
};

class TvxBaseKeyEngine : public TvxBaseRegisterableEngine, public IvxFieldsSource {
  VX_CLASS_INFO(TvxBaseKeyEngine, TvxBaseRegisterableEngine)
  VX_REGISTRY_FAMILY(const TvxKeyEngineClass*)
 public:
  // Keeps the descriptor (not owned) and the key length; when the
  // descriptor carries a key filter, creates its filter engine over the
  // table's fields descriptor and activates it. A key length outside 1 to
  // 65535 raises 9986.
  TvxBaseKeyEngine(TvxBaseKeyDescriptor* descriptor, int32_t keyLength);
  ~TvxBaseKeyEngine() override;
  TvxBaseKeyEngine(const TvxBaseKeyEngine&) = delete;
  TvxBaseKeyEngine& operator=(const TvxBaseKeyEngine&) = delete;

  // ---- class operations ----
  // Registers class C in the key engine family under its class name.
  template <class C>
  static void RegisterKeyEngine() {
    RegisterEngine<C>(TvxKeyEngineClass::Of<C>());
  }
  // A new engine of the class found for the descriptor, owned by the
  // caller; 15503 "Unknown Key engine: "<name>"" when none is registered.
  static TvxBaseKeyEngine* CreateFor(TvxBaseKeyDescriptor* descriptor);
  // The check of the class found for the descriptor; 15503 as above.
  static void CheckDescriptorFor(TvxBaseKeyDescriptor* descriptor);
  // The class-level check of a descriptor; the base accepts all.
  static void CheckDescriptor(TvxBaseKeyDescriptor* descriptor) { (void)descriptor; }
  // The engine class registered for a descriptor class name, null when none.
  static const TvxKeyEngineClass* FindClassFor(std::string_view descriptorClassName);

  // True when the keys of an index follow from its records alone, so that
  // the index can be built and checked from the records; false for keys
  // that another engine hands over (main-index token keys).
  virtual bool KeysFollowRecords() const { return true; }
  // K232: the parts of a record BuildKey reads (the reference number
  // aside), appended to `reads`; false, with `reads` left as it is worth
  // nothing, where the engine cannot tell. The base cannot.
  virtual bool KeyRecordReads(std::vector<TvxKeyRecordRead>& reads) const {
    (void)reads;
    return false;
  }

  TvxBaseKeyDescriptor* GetKeyDescriptor() const { return descriptor_; }
  int32_t GetKeyLength() const { return keyLength_; }
  // The key filter's engine (owned), null without key filter.
  TvxBaseFilterEngine* GetKeyFilter() const { return keyFilter_.get(); }

  // ---- keys ----
  // A new key buffer of the key length from the engine's pool, initialised;
  // free it with FreeKey.
  void* AllocKey();
  // Frees a key of AllocKey and clears the variable (null is ignored).
  void FreeKey(void*& key);
  void CopyKey(const void* source, void* destination) const;
  virtual void InitKey(void* key) = 0;
  virtual int32_t BuildKey(const void* record, void* key, int64_t refNr, bool ignoreFilter) = 0;
  virtual int8_t CompareKeys(const void* key1, const void* key2, int32_t fieldCount, int32_t partialLength) = 0;
  virtual int8_t CompareKeysFull(const void* key1, const void* key2);
  // Builds both records into temporary keys (ignoring the filter) and
  // compares those; a build that does not answer 0 raises
  // EvxBaseKeyEngineException with its code.
  virtual int8_t CompareRecords(const void* record1, const void* record2, int64_t refNr1, int64_t refNr2,
                                int32_t fieldCount, int32_t partialLength);
  virtual int8_t CompareRecordsWithRef(const void* record1, const void* record2, int64_t refNr1, int64_t refNr2);
  virtual int8_t CompareRecordsFull(const void* record1, const void* record2);
  // Index -1: the whole key; an index out of range raises 9999.
  virtual void KeyToVariant(const void* key, int32_t index, TvxVariant& value) = 0;
  // The key as text: values joined by ", ", NULL, EMPTY, strings in single
  // quotes; a value that cannot be shown reads "[Error: <message>]". Never
  // raises: a failure leaves the text empty.
  virtual void KeyToText(const void* key, std::string& text);
  virtual bool HasNullField(const void* key) {
    (void)key;
    return false;
  }
  // Token engines only: writes the key of a token (segment or location,
  // token, field number). Other engines raise 12289.
  virtual void BuildTokenKey(int32_t segmentOrLocation, std::u16string_view token, int32_t fieldNumber, void* key);

  // ---- IvxFieldsSource over a key buffer (not reference counted) ----
  int32_t QueryInterface(const TvxGuid& iid, void** obj) override { return TvxPersistent::QueryInterface(iid, obj); }
  int32_t AddRef() override { return -1; }
  int32_t Release() override { return -1; }
  // Operations an engine does not provide raise 12289.
  bool GetFieldData(int32_t index, std::string_view name, const void* key, TvxFieldType& type, int32_t& size,
                    bool& isNull, const uint8_t*& data) override;
  // KeyToVariant of the key.
  void GetFieldAsVariant(const void* key, int32_t index, TvxVariant& value) override;
  bool CanReadBlobs() override { return false; }
  int32_t FieldIndexByName(std::string_view name) override;
  int32_t FieldCount() override;
  IvxFieldTypeInfo* GetFieldTypeInfo(int32_t index) override;
  TvxAbstractCursor* GetCursor() override { return nullptr; }
  int32_t GetDataOffset() override;

 protected:
  bool pGetInterface(const TvxGuid& iid, void** obj) override;
  // True when a key filter exists and rejects the record.
  bool kebFilterRejects(const void* record);
  [[noreturn]] static void kebNotProvided();
  [[noreturn]] static void kebIndexOutOfRange(int32_t index);

 private:
  TvxBaseKeyDescriptor* descriptor_;  // not owned
  int32_t keyLength_;
  uintptr_t keyPool_ = 0;  // key-sized items of the engine memory manager
  std::unique_ptr<TvxBaseFilterEngine> keyFilter_;
};

// Unit start-up and shut-down of the base: the shut-down frees the key
// engine family's registry should anything be left in it.
void vxsdKeyEngineBaseStartup();
void vxsdKeyEngineBaseShutdown();
