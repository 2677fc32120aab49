// The checker module's profile and manager (TolvaneClasses).
#include "TolvaneClasses.h"

#include "KelSysUtils.h"
#include "kpApplication.h"
#include "kpSystem.h"

std::string TolvaneSampleFolder() {
  return kpExtractFilePath(kpApplication().GetExeName()) + "Samples/$Checker";
}

void TTolvanProfil::MarkModuleState() {
  ModulePresent = Engine && Engine->TableExists(kTolvaneTablePrefix + "Siteset");
  UpgradeWanted = false;
}

bool TTolvanProfil::CopySampleTables() {
  const std::string ext = Engine ? Engine->TableFileExtension() : std::string(".vx1");
  // A module with some of its tables missing is not installed: every
  // sample table must arrive.
  const size_t samples = kpFindFiles(TolvaneSampleFolder(), "*" + ext).size();
  const int32_t copied = CopyFilesByMask(TolvaneSampleFolder(), Path, "*" + ext);
  return copied > 0 && static_cast<size_t>(copied) >= samples;
}

void TTolvanManager::FilterProfiles() {
  TUpgExtBaseManager::FilterProfiles();
  if (!Profiles) return;
  for (int i = Profiles->Count() - 1; i >= 0; --i)
    if (Profiles->UpgItems(i)->ModulePresent) Profiles->RemoveItem(Profiles->Items(i));
}
