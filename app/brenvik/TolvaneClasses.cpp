// The checker module's profile and manager (TolvaneClasses).
#include "TolvaneClasses.h"

#include "KelSysUtils.h"
#include "kpApplication.h"

std::string TolvaneSampleFolder() {
  return kpExtractFilePath(kpApplication().GetExeName()) + "Samples/$Checker";
}

void TTolvanProfil::MarkModuleState() {
  ModulePresent = Engine && Engine->TableExists(kTolvaneTablePrefix + "Siteset");
  UpgradeWanted = false;
}

bool TTolvanProfil::CopySampleTables() {
  const std::string ext = Engine ? Engine->TableFileExtension() : std::string(".vx1");
  return CopyFilesByMask(TolvaneSampleFolder(), Path, "*" + ext) > 0;
}

void TTolvanManager::FilterProfiles() {
  TUpgExtBaseManager::FilterProfiles();
  if (!Profiles) return;
  for (int i = Profiles->Count() - 1; i >= 0; --i)
    if (Profiles->UpgItems(i)->ModulePresent) Profiles->RemoveItem(Profiles->Items(i));
}
