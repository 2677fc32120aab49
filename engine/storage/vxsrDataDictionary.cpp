// The data dictionary as the storage engine uses it.
#include "vxsrDataDictionary.h"

#include <atomic>

#include "vxllStartup.h"
#include "vxsrBlockAccess.h"
#include "vxsrEncryptionEngineBase.h"
#include "vxsrStreamEngineBase.h"

std::string vxTableBaseName(const std::string& fileName) {
  const size_t slash = fileName.find_last_of('/');
  std::string name = slash == std::string::npos ? fileName : fileName.substr(slash + 1);
  const size_t dot = name.find_last_of('.');
  if (dot != std::string::npos && dot > 0) name.resize(dot);
  return name;
}

namespace {
std::atomic<uint64_t> LastSerial{0};
}

TvxServerDataDict::TvxServerDataDict() : serial_(LastSerial.fetch_add(1, std::memory_order_relaxed) + 1) {}

void TvxServerDataDict::CheckValid(bool upgrade) {
  Upgrade(upgrade);
  vxCheckHeaderSignature(this, false);
  TvxBaseSubEngine::CheckAllEngines(this);
}

int32_t TvxServerDataDict::BlockSizeFromCode(uint8_t code) const {
  int32_t size = vxBlockSize(code);
  if (!GetEncryptionEngine().empty()) size -= vxGetBlockOverhead(GetEncryptionEngine(), vxEncryptionUser, code);
  return size - vxGetBlockTrailerSize(GetHeaderSignature());
}

void TvxServerDataDict::sddBeginChange() {
  ++changes_;
  ddClearReadOnly();
}

void TvxServerDataDict::sddEndChange() { SetReadOnly(); }

void TvxServerDataDict::sddReadFromStreamEngine(TvxBaseStreamEngine* engine, TvxBaseTransaction* transaction) {
  TvxBaseFile* file = engine->GetBlockAccess()->GetFile();
  TvxMemoryStream stream;
  if (engine->ReadStream(transaction, "DICT", stream) != 0)
    throw EvxServerDataDictException::CreateCodeFmt(vxec::DictionaryMissing, "The data dictionary is missing (%s)",
                                                    file->GetFileName().c_str());
  sddBeginChange();
  ReadFromStream(&stream, vxTableBaseName(file->GetFileName()));
  SetHeaderSignature(file->GetHeaderSignature());
  sddEndChange();
}

void TvxServerDataDict::sddWriteToStreamEngine(TvxBaseStreamEngine* engine, TvxBaseTransaction* transaction) {
  TvxBaseFile* file = engine->GetBlockAccess()->GetFile();
  CheckValid(false);
  SetBaseName(vxTableBaseName(file->GetFileName()));
  TvxMemoryStream stream;
  vxWriteDictionaryToStream(*this, &stream, vxEngineVersion);
  engine->WriteStream(transaction, "DICT", stream);
  sddEndChange();
}

void vxsrDataDictionaryInit() {}
void vxsrDataDictionaryFini() {}
