// Key engines: the one object that knows the byte layout of an index's keys.
#include "vxsdKeyEngineBase.h"

#include <cstring>

#include "vxllMemoryManager.h"

namespace {

// A key buffer freed on every way out.
class TvxTempKey {
 public:
  explicit TvxTempKey(TvxBaseKeyEngine& engine) : engine_(engine), key_(engine.AllocKey()) {}
  ~TvxTempKey() { engine_.FreeKey(key_); }
  TvxTempKey(const TvxTempKey&) = delete;
  TvxTempKey& operator=(const TvxTempKey&) = delete;
  void* Get() const { return key_; }

 private:
  TvxBaseKeyEngine& engine_;
  void* key_;
};

// One value of KeyToText.
std::string ValueText(const TvxVariant& value) {
  if (value.IsNull()) return "NULL";
  if (value.IsEmpty()) return "EMPTY";
  if (value.IsString()) {
    std::string text = value.AsString(), quoted = "'";
    for (char c : text) {
      if (c == '\'') quoted += '\'';
      quoted += c;
    }
    return quoted + "'";
  }
  try {
    return value.AsString();
  } catch (const EvxBaseException& e) {
    return "[Error: " + e.Message() + "]";
  } catch (const std::exception& e) {
    return std::string("[Error: ") + e.what() + "]";
  }
}

}  // namespace

TvxBaseKeyEngine::TvxBaseKeyEngine(TvxBaseKeyDescriptor* descriptor, int32_t keyLength)
    : descriptor_(descriptor), keyLength_(keyLength) {
  if (keyLength < 1 || keyLength > 65535)
    throw EvxBaseKeyEngineException::CreateCodeFmt(vxec::InvalidParameter, "Invalid key length: %d",
                                                   static_cast<int>(keyLength));
  keyPool_ = vxGetPool(static_cast<std::size_t>(keyLength));
  if (descriptor && descriptor->GetKeyFilter()) {
    keyFilter_.reset(
        TvxBaseFilterEngine::CreateFor(descriptor->GetKeyFilter(), descriptor->Related<TvxFieldsDescriptor>()));
    keyFilter_->SetActive(true);
  }
}

TvxBaseKeyEngine::~TvxBaseKeyEngine() = default;

// ---- class operations ---------------------------------------------------------------------
const TvxKeyEngineClass* TvxBaseKeyEngine::FindClassFor(std::string_view descriptorClassName) {
  const auto* entry = FindEngineClass<TvxBaseKeyEngine>(vxEngineClassNameOf(descriptorClassName));
  return entry ? entry->Create : nullptr;
}

TvxBaseKeyEngine* TvxBaseKeyEngine::CreateFor(TvxBaseKeyDescriptor* descriptor) {
  std::string name = vxEngineClassNameOf(descriptor->ClassName());
  const auto* entry = FindEngineClass<TvxBaseKeyEngine>(name);
  if (!entry) vxRaiseUnknownEngine<EvxBaseKeyEngineException>("Key", name);
  return entry->Create->Create(descriptor);
}

void TvxBaseKeyEngine::CheckDescriptorFor(TvxBaseKeyDescriptor* descriptor) {
  std::string name = vxEngineClassNameOf(descriptor->ClassName());
  const auto* entry = FindEngineClass<TvxBaseKeyEngine>(name);
  if (!entry) vxRaiseUnknownEngine<EvxBaseKeyEngineException>("Key", name);
  entry->Create->CheckDescriptor(descriptor);
}

// ---- keys -----------------------------------------------------------------------------------
void* TvxBaseKeyEngine::AllocKey() {
  void* key = vxPoolAlloc(keyPool_);
  try {
    InitKey(key);
  } catch (...) {
    vxPoolFreePtr(keyPool_, key);
    throw;
  }
  return key;
}

void TvxBaseKeyEngine::FreeKey(void*& key) {
  if (key) vxPoolFree(keyPool_, key);
}

void TvxBaseKeyEngine::CopyKey(const void* source, void* destination) const {
  std::memmove(destination, source, static_cast<std::size_t>(keyLength_));
}

int8_t TvxBaseKeyEngine::CompareKeysFull(const void* key1, const void* key2) { return CompareKeys(key1, key2, 0, 0); }

int8_t TvxBaseKeyEngine::CompareRecords(const void* record1, const void* record2, int64_t refNr1, int64_t refNr2,
                                        int32_t fieldCount, int32_t partialLength) {
  TvxTempKey key1(*this), key2(*this);
  int32_t r = BuildKey(record1, key1.Get(), refNr1, true);
  if (r != 0) throw EvxBaseKeyEngineException::CreateCode(r);
  r = BuildKey(record2, key2.Get(), refNr2, true);
  if (r != 0) throw EvxBaseKeyEngineException::CreateCode(r);
  return CompareKeys(key1.Get(), key2.Get(), fieldCount, partialLength);
}

int8_t TvxBaseKeyEngine::CompareRecordsWithRef(const void* record1, const void* record2, int64_t refNr1,
                                               int64_t refNr2) {
  return CompareRecords(record1, record2, refNr1, refNr2, 0, 0);
}

int8_t TvxBaseKeyEngine::CompareRecordsFull(const void* record1, const void* record2) {
  return CompareRecords(record1, record2, 0, 0, 0, 0);
}

void TvxBaseKeyEngine::KeyToText(const void* key, std::string& text) {
  text.clear();
  try {
    TvxVariant value;
    KeyToVariant(key, -1, value);
    if (value.IsVariantArray()) {
      std::string out;
      for (size_t i = 0; i < value.Items().size(); ++i) {
        if (i > 0) out += ", ";
        out += ValueText(value.Items()[i]);
      }
      text = std::move(out);
    } else {
      text = ValueText(value);
    }
  } catch (...) {
    text.clear();
  }
}

void TvxBaseKeyEngine::BuildTokenKey(int32_t segmentOrLocation, std::u16string_view token, int32_t fieldNumber,
                                     void* key) {
  (void)segmentOrLocation;
  (void)token;
  (void)fieldNumber;
  (void)key;
  kebNotProvided();
}

// ---- fields source ------------------------------------------------------------------------------
bool TvxBaseKeyEngine::GetFieldData(int32_t, std::string_view, const void*, TvxFieldType&, int32_t&, bool&,
                                    const uint8_t*&) {
  kebNotProvided();
}

void TvxBaseKeyEngine::GetFieldAsVariant(const void* key, int32_t index, TvxVariant& value) {
  KeyToVariant(key, index, value);
}

int32_t TvxBaseKeyEngine::FieldIndexByName(std::string_view) { kebNotProvided(); }
int32_t TvxBaseKeyEngine::FieldCount() { kebNotProvided(); }
IvxFieldTypeInfo* TvxBaseKeyEngine::GetFieldTypeInfo(int32_t) { kebNotProvided(); }
int32_t TvxBaseKeyEngine::GetDataOffset() { kebNotProvided(); }

bool TvxBaseKeyEngine::pGetInterface(const TvxGuid& iid, void** obj) {
  if (iid == IID_IvxFieldsSource) {
    *obj = static_cast<IvxFieldsSource*>(this);
    return true;
  }
  return TvxBaseRegisterableEngine::pGetInterface(iid, obj);
}

bool TvxBaseKeyEngine::kebFilterRejects(const void* record) {
  return keyFilter_ && !keyFilter_->MatchRecord(record);
}

void TvxBaseKeyEngine::kebNotProvided() {
  throw EvxBaseKeyEngineException::CreateCode(vxec::CapabilityNotSupported);
}

void TvxBaseKeyEngine::kebIndexOutOfRange(int32_t index) {
  (void)index;
  throw EvxBaseKeyEngineException::CreateCode(9999);
}

// ---- unit ------------------------------------------------------------------------------------------
void vxsdKeyEngineBaseStartup() {}

void vxsdKeyEngineBaseShutdown() { TvxBaseKeyEngine::Registry().reset(); }
