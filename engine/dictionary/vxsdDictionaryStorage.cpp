// Files and the storage descriptors: stream, record, heap, block heap,
// record compression, BLOB and auto-increment.
#include <algorithm>

#include "vxsdDataDictionary.h"
#include "vxsdDictionaryImpl.h"
#include "vxsdInternal.h"

using vxsd::SameText;

namespace {
constexpr int32_t kInvalidExtension = 10042;

bool ValidBlockSizeCode(int code) { return code >= 0 && code <= 4; }
}  // namespace

// ---- TvxFileDescriptor ----------------------------------------------------------------------
TvxFileDescriptor::TvxFileDescriptor(TvxDictionaryItem* owner, std::string_view extension)
    : TvxDictionaryItem(owner), extension_(extension) {}

void TvxFileDescriptor::SetDescription(std::string_view text) {
  Changed();
  description_ = text;
}

void TvxFileDescriptor::SetBlockSize(uint8_t code) {
  if (!ValidBlockSizeCode(code)) diErrorFmt(10004, "Invalid block size code: %d", code);
  if (code == blockSize_) return;
  Changed();
  blockSize_ = code;
}

int32_t TvxFileDescriptor::GetBlockSizeBytes() const { return 4096 << blockSize_; }

void TvxFileDescriptor::SetBlockSizeBytes(int32_t bytes) {
  for (uint8_t code = 0; code <= 4; ++code)
    if ((4096 << code) == bytes) {
      SetBlockSize(code);
      return;
    }
  diErrorFmt(10004, "%d is not a valid BlockSize", bytes);
}

int32_t TvxFileDescriptor::GetBlockSizeFromDictionary() const {
  auto* dictionary = static_cast<TvxDataDictionary*>(GetAncestor(TvxDataDictionary::ClassInfo()));
  return dictionary->BlockSizeFromCode(blockSize_);
}

void TvxFileDescriptor::SetInitialSize(int32_t blocks) {
  Changed();
  initialSize_ = blocks;
}

void TvxFileDescriptor::SetGrowthSize(int32_t blocks) {
  Changed();
  growthSize_ = blocks;
}

void TvxFileDescriptor::CheckValid() {
  TvxDictionaryItem::CheckValid();
  if (number_ == 0) {
    if (!extension_.empty()) diError(kInvalidExtension);
  } else if (vxsd::ValidateIdentifier(extension_, kInvalidExtension, false, true) != 0) {
    diError(kInvalidExtension);
  }
}

bool TvxFileDescriptor::IsEqual(const TvxDictionaryItem& other) const {
  if (!TvxDictionaryItem::IsEqual(other)) return false;
  const auto& o = static_cast<const TvxFileDescriptor&>(other);
  return extension_ == o.extension_ && description_ == o.description_ && blockSize_ == o.blockSize_ &&
         initialSize_ == o.initialSize_ && growthSize_ == o.growthSize_;
}

// ---- TvxFilesDescriptor ---------------------------------------------------------------------
TvxFilesDescriptor::TvxFilesDescriptor(TvxDictionaryItem* dictionary) : TvxDictionaryItem(dictionary) {}

TvxFilesDescriptor::~TvxFilesDescriptor() {
  while (!files_.empty()) files_.pop_back();
}

TvxFileDescriptor* TvxFilesDescriptor::AddFile(std::string_view extension, uint8_t blockSize,
                                               const TvxFileDescriptor::TClass* cls, std::string_view description) {
  Changed();
  bool valid = files_.empty() ? extension.empty()
                              : vxsd::ValidateIdentifier(extension, kInvalidExtension, false, true) == 0;
  if (!valid) diErrorFmt(kInvalidExtension, "Invalid file extension: \"%s\"", std::string(extension).c_str());
  if (IndexOfExtension(extension) >= 0)
    diErrorFmt(vxec::NameNotUnique, "Duplicated file extension: \"%s\"", std::string(extension).c_str());
  if (!ValidBlockSizeCode(blockSize)) diErrorFmt(10004, "Invalid block size code: %d", blockSize);
  if (!cls) cls = TvxFileDescriptor::TClass::Of<TvxFileDescriptor>();
  std::unique_ptr<TvxFileDescriptor> file(cls->Create(this, extension));
  file->description_ = description;
  file->blockSize_ = blockSize;
  fdsAppend(std::move(file));
  return files_.back().get();
}

void TvxFilesDescriptor::fdsAppend(std::unique_ptr<TvxFileDescriptor> file) {
  file->SetNumber(Count());
  files_.push_back(std::move(file));
}

int TvxFilesDescriptor::IndexOfExtension(std::string_view extension) const {
  for (size_t i = 0; i < files_.size(); ++i)
    if (SameText(files_[i]->GetExtension(), extension)) return static_cast<int>(i);
  return -1;
}

void TvxFilesDescriptor::Clear(bool notify) {
  Changed();
  int count = Count();
  if (notify)
    for (int i = count - 1; i >= 0; --i) NotifyFileChange(true, i, -1);
  while (!files_.empty()) files_.pop_back();
  if (notify)
    for (int i = count - 1; i >= 0; --i) NotifyFileChange(false, i, -1);
}

void TvxFilesDescriptor::RegisterListener(TvxDictionaryItem* item) {
  if (std::find(listeners_.begin(), listeners_.end(), item) == listeners_.end()) listeners_.push_back(item);
}

void TvxFilesDescriptor::UnregisterListener(TvxDictionaryItem* item) {
  auto it = std::find(listeners_.begin(), listeners_.end(), item);
  if (it != listeners_.end()) listeners_.erase(it);
}

void TvxFilesDescriptor::NotifyFileChange(bool checkOnly, int32_t oldNumber, int32_t newNumber) {
  std::vector<TvxDictionaryItem*> listeners = listeners_;
  for (auto* l : listeners) l->FileNumberChanged(checkOnly, oldNumber, newNumber);
}

void TvxFilesDescriptor::CheckValid() {
  TvxDictionaryItem::CheckValid();
  if (files_.empty()) diErrorMsg(10003, "FilesDescriptor requires a minimum of one file");
  for (size_t i = 0; i < files_.size(); ++i)
    for (size_t j = 0; j < i; ++j)
      if (SameText(files_[i]->GetExtension(), files_[j]->GetExtension()))
        diErrorFmt(vxec::NameNotUnique, "Duplicated file extension: \"%s\"", files_[i]->GetExtension().c_str());
  for (int i = 0; i < Count(); ++i) {
    files_[static_cast<size_t>(i)]->SetNumber(i);
    files_[static_cast<size_t>(i)]->CheckValid();
  }
}

bool TvxFilesDescriptor::IsEqual(const TvxDictionaryItem& other) const {
  if (!TvxDictionaryItem::IsEqual(other)) return false;
  const auto& o = static_cast<const TvxFilesDescriptor&>(other);
  return vxsd::ItemsEqual(files_, o.files_);
}

// ---- TvxBaseStreamDescriptor ------------------------------------------------------------------
TvxBaseStreamDescriptor::TvxBaseStreamDescriptor(TvxDictionaryItem* owner, std::string_view sectionName)
    : TvxDictionaryItem(owner), sectionName_(sectionName) {}

void TvxBaseStreamDescriptor::SetStreamEngine(std::string_view name) {
  Changed();
  engine_ = name;
}

bool TvxBaseStreamDescriptor::IsEqual(const TvxDictionaryItem& other) const {
  return TvxDictionaryItem::IsEqual(other) && SameText(engine_, static_cast<const TvxBaseStreamDescriptor&>(other).engine_);
}

// ---- Record, BLOB and auto-increment: file number and engine ----------------------------------
TvxFileBoundDescriptor::TvxFileBoundDescriptor(TvxDictionaryItem* owner, std::string_view sectionName)
    : TvxDictionaryItem(owner), sectionName_(sectionName) {
  listeningTo_ = Related<TvxFilesDescriptor>();
  if (listeningTo_) listeningTo_->RegisterListener(this);
}

TvxFileBoundDescriptor::~TvxFileBoundDescriptor() {
  if (listeningTo_ && Related<TvxFilesDescriptor>() == listeningTo_) listeningTo_->UnregisterListener(this);
}

void TvxFileBoundDescriptor::fbdCheckFileNumber(int32_t n) const {
  TvxDictionaryItem* item = nullptr;
  auto* self = const_cast<TvxFileBoundDescriptor*>(this);
  if (self->FindRelated(TvxFilesDescriptor::ClassInfo(), item, self) && item) {
    auto* files = static_cast<TvxFilesDescriptor*>(item);
    if (n < 0 || n >= files->Count()) diErrorFmt(9999, "Invalid file number: %d", n);
  }
}

void TvxFileBoundDescriptor::SetFileNumber(int32_t n) {
  Changed();
  fbdCheckFileNumber(n);
  fileNumber_ = n;
}

void TvxFileBoundDescriptor::SetEngineName(std::string_view name) {
  Changed();
  engine_ = name;
}

void TvxFileBoundDescriptor::FileNumberChanged(bool checkOnly, int32_t oldNumber, int32_t newNumber) {
  if (checkOnly) {
    if (newNumber < 0 && oldNumber == fileNumber_) diErrorFmt(15502, fbdRefusalText(), fileNumber_);
    return;
  }
  fileNumber_ = vxsd::Renumber(fileNumber_, oldNumber, newNumber);
}

void TvxFileBoundDescriptor::CheckValid() {
  TvxDictionaryItem::CheckValid();
  fbdCheckFileNumber(fileNumber_);
}

bool TvxFileBoundDescriptor::IsEqual(const TvxDictionaryItem& other) const {
  if (!TvxDictionaryItem::IsEqual(other)) return false;
  const auto& o = static_cast<const TvxFileBoundDescriptor&>(other);
  return fileNumber_ == o.fileNumber_ && SameText(engine_, o.engine_);
}

TvxBaseRecordDescriptor::TvxBaseRecordDescriptor(TvxDictionaryItem* owner, std::string_view sectionName)
    : TvxFileBoundDescriptor(owner, sectionName) {}

TvxBaseBlobDescriptor::TvxBaseBlobDescriptor(TvxDictionaryItem* owner, std::string_view sectionName)
    : TvxFileBoundDescriptor(owner, sectionName) {}

TvxBaseAutoIncDescriptor::TvxBaseAutoIncDescriptor(TvxDictionaryItem* owner, std::string_view sectionName)
    : TvxFileBoundDescriptor(owner, sectionName) {}

// ---- Block heap, heap, record compression ------------------------------------------------------------
TvxBaseBlockHeapDescriptor::TvxBaseBlockHeapDescriptor(TvxDictionaryItem* owner) : TvxDictionaryItem(owner) {}

void TvxBaseBlockHeapDescriptor::SetBlockHeapEngine(std::string_view name) {
  Changed();
  engine_ = name;
}

bool TvxBaseBlockHeapDescriptor::IsEqual(const TvxDictionaryItem& other) const {
  return TvxDictionaryItem::IsEqual(other) &&
         SameText(engine_, static_cast<const TvxBaseBlockHeapDescriptor&>(other).engine_);
}

TvxBaseHeapDescriptor::TvxBaseHeapDescriptor(TvxDictionaryItem* owner) : TvxDictionaryItem(owner) {}

TvxBaseHeapDescriptor::~TvxBaseHeapDescriptor() { blockHeap_.reset(); }

void TvxBaseHeapDescriptor::SetHeapEngine(std::string_view name) {
  Changed();
  engine_ = name;
}

TvxBaseBlockHeapDescriptor* TvxBaseHeapDescriptor::AddBlockHeapDescriptor(const TvxBaseBlockHeapDescriptor::TClass* cls) {
  Changed();
  blockHeap_.reset();
  if (!cls) cls = TvxBaseBlockHeapDescriptor::TClass::Of<TvxBaseBlockHeapDescriptor>();
  blockHeap_.reset(cls->Create(this));
  return blockHeap_.get();
}

void TvxBaseHeapDescriptor::RemoveBlockHeapDescriptor() {
  Changed();
  blockHeap_.reset();
}

void TvxBaseHeapDescriptor::CheckValid() {
  TvxDictionaryItem::CheckValid();
  if (!blockHeap_) AddBlockHeapDescriptor();
  blockHeap_->CheckValid();
}

bool TvxBaseHeapDescriptor::IsEqual(const TvxDictionaryItem& other) const {
  if (!TvxDictionaryItem::IsEqual(other)) return false;
  const auto& o = static_cast<const TvxBaseHeapDescriptor&>(other);
  return SameText(engine_, o.engine_) && diSame(blockHeap_.get(), o.blockHeap_.get());
}

TvxBaseRecordCompressionDescriptor::TvxBaseRecordCompressionDescriptor(TvxDictionaryItem* owner)
    : TvxDictionaryItem(owner) {}

void TvxBaseRecordCompressionDescriptor::SetCompressionEngine(std::string_view name) {
  Changed();
  engine_ = name;
}

bool TvxBaseRecordCompressionDescriptor::IsEqual(const TvxDictionaryItem& other) const {
  return TvxDictionaryItem::IsEqual(other) &&
         SameText(engine_, static_cast<const TvxBaseRecordCompressionDescriptor&>(other).engine_);
}

// ---- Heap record and heap BLOB ----------------------------------------------------------------------
TvxHeapRecordDescriptor::TvxHeapRecordDescriptor(TvxDictionaryItem* owner, std::string_view sectionName)
    : TvxBaseRecordDescriptor(owner, sectionName) {}

TvxHeapRecordDescriptor::~TvxHeapRecordDescriptor() {
  compression_.reset();
  heap_.reset();
}

TvxBaseHeapDescriptor* TvxHeapRecordDescriptor::AddHeapDescriptor(const TvxBaseHeapDescriptor::TClass* cls) {
  Changed();
  heap_.reset();
  if (!cls) cls = TvxBaseHeapDescriptor::TClass::Of<TvxBaseHeapDescriptor>();
  heap_.reset(cls->Create(this));
  return heap_.get();
}

void TvxHeapRecordDescriptor::RemoveHeapDescriptor() {
  Changed();
  heap_.reset();
}

TvxBaseRecordCompressionDescriptor* TvxHeapRecordDescriptor::AddRecordCompressionDescriptor(
    const TvxBaseRecordCompressionDescriptor::TClass* cls) {
  Changed();
  compression_.reset();
  if (!cls) cls = TvxBaseRecordCompressionDescriptor::TClass::Of<TvxBaseRecordCompressionDescriptor>();
  compression_.reset(cls->Create(this));
  return compression_.get();
}

void TvxHeapRecordDescriptor::RemoveRecordCompressionDescriptor() {
  Changed();
  compression_.reset();
}

void TvxHeapRecordDescriptor::CheckValid() {
  TvxBaseRecordDescriptor::CheckValid();
  if (!heap_) AddHeapDescriptor();
  heap_->CheckValid();
  if (compression_) compression_->CheckValid();
}

bool TvxHeapRecordDescriptor::IsEqual(const TvxDictionaryItem& other) const {
  if (!TvxBaseRecordDescriptor::IsEqual(other)) return false;
  const auto& o = static_cast<const TvxHeapRecordDescriptor&>(other);
  return diSame(heap_.get(), o.heap_.get()) && diSame(compression_.get(), o.compression_.get());
}

TvxHeapBlobDescriptor::TvxHeapBlobDescriptor(TvxDictionaryItem* owner, std::string_view sectionName)
    : TvxBaseBlobDescriptor(owner, sectionName) {}

TvxHeapBlobDescriptor::~TvxHeapBlobDescriptor() { heap_.reset(); }

TvxBaseHeapDescriptor* TvxHeapBlobDescriptor::AddHeapDescriptor(const TvxBaseHeapDescriptor::TClass* cls) {
  Changed();
  heap_.reset();
  if (!cls) cls = TvxBaseHeapDescriptor::TClass::Of<TvxBaseHeapDescriptor>();
  heap_.reset(cls->Create(this));
  return heap_.get();
}

void TvxHeapBlobDescriptor::RemoveHeapDescriptor() {
  Changed();
  heap_.reset();
}

void TvxHeapBlobDescriptor::CheckValid() {
  TvxBaseBlobDescriptor::CheckValid();
  if (!heap_) AddHeapDescriptor();
  heap_->CheckValid();
}

bool TvxHeapBlobDescriptor::IsEqual(const TvxDictionaryItem& other) const {
  return TvxBaseBlobDescriptor::IsEqual(other) &&
         diSame(heap_.get(), static_cast<const TvxHeapBlobDescriptor&>(other).heap_.get());
}

// ---- Advanced auto-increment ---------------------------------------------------------------------------
TvxAdvAutoIncDescriptor::TvxAdvAutoIncDescriptor(TvxDictionaryItem* owner, std::string_view sectionName)
    : TvxBaseAutoIncDescriptor(owner, sectionName) {}

void TvxAdvAutoIncDescriptor::SetSeed(int32_t seed) {
  Changed();
  seed_ = seed;
}

void TvxAdvAutoIncDescriptor::SetIncrement(int32_t step) {
  Changed();
  step_ = step;
}

bool TvxAdvAutoIncDescriptor::IsEqual(const TvxDictionaryItem& other) const {
  if (!TvxBaseAutoIncDescriptor::IsEqual(other)) return false;
  const auto& o = static_cast<const TvxAdvAutoIncDescriptor&>(other);
  return seed_ == o.seed_ && step_ == o.step_;
}

