// Kind base of the BLOB engines ("BLOB" kind).
#include "vxsrBlobEngineBase.h"

#include <memory>
#include <vector>

#include "vxsrBlockAccess.h"
#include "vxsrFileImplWin32.h"

VX_SUB_ENGINE_KIND_IMPL(TvxBaseBlobEngine, "BLOB")

namespace {

TvxBlockAccess* AccessOf(TvxBaseBlobDescriptor* descriptor, const TvxBlockAccessArray& accesses) {
  const int32_t file = descriptor ? descriptor->GetFileNumber() : 0;
  if (file < 0 || static_cast<size_t>(file) >= accesses.size() || !accesses[static_cast<size_t>(file)])
    throw EvxBaseBlobEngineException::CreateCodeFmt(vxec::InvalidParameter, "Invalid file number: %d", file);
  return accesses[static_cast<size_t>(file)];
}

// The result code of a failure of the external file: open 15440, read
// 15441, close 15442; anything else passes on.
int32_t ExternalCode(const EvxBaseException& e) {
  switch (e.GetErrorCode()) {
    case vxec::CannotAccessFile:
      return vxec::BlobExternalOpen;
    case vxec::ReadFailure:
      return vxec::BlobExternalRead;
    case vxec::FileCloseFailure:
      return vxec::BlobExternalClose;
    default:
      return 0;
  }
}

// Opens the external file, runs `use` on it and closes it; failures of the
// table above become result codes.
template <class F>
int32_t WithExternalFile(TvxBlockAccess* access, const std::string& name, F&& use) {
  std::unique_ptr<TvxBaseFile> file;
  try {
    const std::string full = access->GetFile()->ExpandFileName(name);
    file.reset(vxCreateTableFile(full, false, nullptr));
    file->Open(TvxOpenMode::Read, TvxShareMode::Read, false, false);
    try {
      use(*file);
    } catch (...) {
      try {
        file->Close();
      } catch (EvxBaseException&) {
        // the first failure is the one answered
      }
      throw;
    }
    file->Close();
  } catch (EvxBaseException& e) {
    if (const int32_t code = ExternalCode(e)) return code;
    throw;
  }
  return 0;
}

}  // namespace

TvxBaseBlobEngine::TvxBaseBlobEngine(TvxBaseBlobDescriptor* descriptor, TvxBaseTransaction*,
                                     const TvxBlockAccessArray& accesses)
    : TvxBaseSubEngine(descriptor ? static_cast<uint32_t>(descriptor->GetIdentifier()) : 0),
      access_(AccessOf(descriptor, accesses)) {}

void TvxBaseBlobEngine::CheckDictionary(TvxBaseTableDescriptor* table) {
  CheckBlobDescriptor(table->GetBlobDescriptor());
}

void TvxBaseBlobEngine::CheckBlobDescriptor(TvxBaseBlobDescriptor* descriptor) {
  if (descriptor) CheckEngineDescriptor<TvxBaseBlobEngine>(descriptor, descriptor->GetBlobEngine());
}

TvxBaseBlobEngine* TvxBaseBlobEngine::FromDictionary(TvxBaseTableDescriptor* table, TvxBaseTransaction* transaction,
                                                     const TvxBlockAccessArray& accesses) {
  return FromDescriptor(table->GetBlobDescriptor(), transaction, accesses);
}

TvxBaseBlobEngine* TvxBaseBlobEngine::FromDescriptor(TvxBaseBlobDescriptor* descriptor,
                                                     TvxBaseTransaction* transaction,
                                                     const TvxBlockAccessArray& accesses) {
  if (!descriptor) return nullptr;
  return GetEngineClass<TvxBaseBlobEngine>(descriptor->GetBlobEngine())->Create(descriptor, transaction, accesses);
}

const char* TvxBaseBlobEngine::bbeFileName() const { return access_->baGetFileName().c_str(); }

int64_t TvxBaseBlobEngine::bbeCheckedEnd(int64_t offset, int64_t count, uint64_t number) const {
  if (offset < 0 || count < 0)
    throw EvxBaseBlobEngineException::CreateCodeFmt(
        vxec::BlobOffsetInvalid, "Offset value is greater than the length of the BLOB [%s, (%d), offset %d, length %d]",
        bbeFileName(), static_cast<int32_t>(number), static_cast<int32_t>(offset), static_cast<int32_t>(count));
  const int64_t end = offset + count;  // both below 2^63 / 2: no overflow
  if (end > vxMaxBlobLength)
    throw EvxBaseBlobEngineException::CreateCodeMsg(vxec::BlobTooLarge, "BLOB size exceeds maximum size.");
  return end;
}

int32_t TvxBaseBlobEngine::bbeExternalSize(const std::string& name, int64_t& size) {
  size = 0;
  const int32_t code = WithExternalFile(access_, name, [&](TvxBaseFile& f) { size = f.GetSize(); });
  if (code) size = 0;
  if (!code && size > vxMaxBlobLength)
    throw EvxBaseBlobEngineException::CreateCodeMsg(vxec::BlobTooLarge, "BLOB size exceeds maximum size.");
  return code;
}

int32_t TvxBaseBlobEngine::bbeExternalRead(const std::string& name, int64_t offset, int32_t count,
                                           TvxStream& stream) {
  if (count <= 0 || offset < 0) return 0;
  std::vector<uint8_t> buffer;
  return WithExternalFile(access_, name, [&](TvxBaseFile& f) {
    const int64_t size = f.GetSize();
    if (offset >= size) return;
    const int32_t n = static_cast<int32_t>(std::min<int64_t>(count, size - offset));
    buffer.resize(static_cast<size_t>(n));
    const int32_t got = f.ReadAt(n, buffer.data(), offset);
    if (got > 0) stream.WriteBuffer(buffer.data(), got);
  });
}

void vxsrBlobEngineBaseInit() { TvxBaseSubEngine::RegisterEngineKind(&TvxBaseBlobEngine::Kind()); }

void vxsrBlobEngineBaseFini() {
  TvxBaseSubEngine::UnregisterEngineKind(&TvxBaseBlobEngine::Kind());
  TvxBaseBlobEngine::ClassRegistry().reset();
}
