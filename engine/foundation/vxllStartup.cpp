// Ordered start-up and shut-down of the engine's units.
#include "vxllStartup.h"

#include "vxllBlowfishRC4.h"
#include "vxllExceptions.h"
#include "vxllFastCpuDetect.h"
#include "vxllFastFillChar.h"
#include "vxllFastMove.h"
#include "vxllFormatSettings.h"
#include "vxllMemoryManager.h"
#include "vxllSync.h"
#include "vxllThreads.h"
#include "vxllUnicodeCategories.h"
#include "vxllUtils.h"
#include "vxllWideStrings.h"
#include "vxmmBlockManagerCommitted.h"
#include "vxmmBlockManagerPhysical.h"
#include "vxmmUtils.h"
#include "vxsdFmtBcd.h"

#include <cstring>
#include <mutex>
#include <new>
#include <string>
#include <vector>

namespace {
struct TvxUnit {
  std::string name;
  TvxUnitProc fini;
};
std::recursive_mutex& UnitsLock() {
  static std::recursive_mutex m;
  return m;
}
std::vector<TvxUnit>& Units() {
  static std::vector<TvxUnit> units;
  return units;
}
}  // namespace

void vxStartUnit(const char* name, TvxUnitProc init, TvxUnitProc fini) {
  std::lock_guard<std::recursive_mutex> g(UnitsLock());
  for (const auto& u : Units())
    if (u.name == name) return;
  // Recorded before init runs so that a unit started from inside init
  // (a dependency) does not start this one twice.
  Units().push_back({name, fini});
  if (init) init();
}

bool vxUnitStarted(const char* name) {
  std::lock_guard<std::recursive_mutex> g(UnitsLock());
  for (const auto& u : Units())
    if (u.name == name) return true;
  return false;
}

void vxShutdown() {
  std::lock_guard<std::recursive_mutex> g(UnitsLock());
  while (!Units().empty()) {
    TvxUnit u = Units().back();
    Units().pop_back();
    if (u.fini) u.fini();
  }
}

void vxFoundationStartup() {
  // Units of the foundation register here in their fixed order as they are
  // built: processor detection, fill, locked functions, block managers,
  // move, memory manager, its sharing unit, then synchronisation, threads,
  // code pages and Unicode categories.
  vxStartUnit("vxllExceptions", nullptr, [] { vxClearExceptionConverters(); });
  vxStartUnit("vxllFastCpuDetect", vxllFastCpuDetectInit, nullptr);
  vxStartUnit("vxllFastFillChar", vxllFastFillCharInit, nullptr);
  vxStartUnit("vxllLockedFuncs", nullptr, nullptr);
  // Memory manager: address space and block managers (before the move
  // routine), then the manager and, last, its sharing unit.
  vxStartUnit(
      "vxmmUtils", [] { if (!vxmmAddressSpace().Start()) throw std::bad_alloc(); }, [] { vxmmAddressSpace().Stop(); });
  vxStartUnit(
      "vxmmBlockManagerCommitted", [] { if (!vxmmCommittedManager().Start()) throw std::bad_alloc(); },
      [] { vxmmCommittedManager().Stop(); });
  vxStartUnit(
      "vxmmBlockManagerPhysical", [] { if (!vxmmPhysicalManager().Start()) throw std::bad_alloc(); },
      [] { vxmmPhysicalManager().Stop(); });
  vxStartUnit("vxllFastMove", vxllFastMoveInit, nullptr);
  vxStartUnit("vxllMemoryManagerImpl", vxMemoryManagerImplStartup, vxMemoryManagerImplShutdown);
  vxStartUnit("vxllMemoryManager", vxMemoryManagerStartup, vxMemoryManagerShutdown);
  vxStartUnit("vxllSync", vxllSyncInit, vxllSyncFini);
  vxStartUnit("vxllUtils", vxllUtilsStartup, vxllUtilsShutdown);
  vxStartUnit("vxllThreads", vxllThreadsStartup, vxllThreadsShutdown);
  vxStartUnit("vxllFormatSettings", nullptr, vxllFormatSettingsShutdown);
  vxStartUnit("vxsdFmtBcd", vxsdFmtBcdInit, nullptr);
  vxStartUnit("vxllWideStrings", vxllWideStringsInit, nullptr);
  vxStartUnit("vxllUnicodeCategories", vxllUnicodeCategoriesInit, vxllUnicodeCategoriesFini);
  vxStartUnit("vxllBlowfishRC4", nullptr, vxllBlowfishRC4Shutdown);
}
