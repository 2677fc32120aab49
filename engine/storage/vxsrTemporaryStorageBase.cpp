// Temporary storage: where the block cache puts images it cannot drop when it needs memory.
#include "vxsrTemporaryStorageBase.h"

namespace {
[[noreturn]] void NotSupported() { throw EvxServerException::CreateCode(vxec::CapabilityNotSupported); }
}  // namespace

void TvxNullTempStorage::ReadAndFree(int32_t, uint8_t, void*) { NotSupported(); }
void TvxNullTempStorage::Read(int32_t, uint8_t, void*) { NotSupported(); }
void TvxNullTempStorage::Free(int32_t, uint8_t) { NotSupported(); }
int32_t TvxNullTempStorage::Store(const void*, uint8_t) { NotSupported(); }
