// The checker module's profile and manager (TolvaneClasses).
#include "TolvaneClasses.h"

#include <strings.h>

#include <algorithm>
#include <filesystem>
#include <system_error>

#include "KelSysUtils.h"
#include "kpApplication.h"
#include "kpSystem.h"

std::string TolvaneSampleFolder() {
  return kpExtractFilePath(kpApplication().GetExeName()) + "Samples/$Checker";
}

void TTolvanProfil::MarkModuleState() {
  SetModulePresent(kTolvaneTablePrefix);
  UpgradeWanted = false;
}

namespace {
// The sample tables in the order they take their places.
std::vector<std::string> TolvaneSampleTables(const std::string& extension) {
  const std::string folder = TolvaneSampleFolder() + "/";
  std::vector<std::string> names;
  // The search also finds folders whose names match: they are no tables.
  for (const std::string& name : kpFindFiles(folder, "*" + extension))
    if (kpFileExists(folder + name)) names.push_back(name);
  std::sort(names.begin(), names.end());
  // The marker table comes last: a profile has the module only once every
  // other table is in place.
  const std::string marker = kTolvaneTablePrefix + "Siteset" + extension;
  std::stable_partition(names.begin(), names.end(),
                        [&](const std::string& name) { return strcasecmp(name.c_str(), marker.c_str()) != 0; });
  return names;
}

bool TolvaneFolderInTheWay(const std::string& fileName) {
  std::error_code ec;
  return std::filesystem::exists(fileName, ec) && !std::filesystem::is_regular_file(fileName, ec);
}
}  // namespace

bool TTolvanProfil::CopySampleTables() {
  const std::string ext = Engine ? Engine->TableFileExtension() : std::string(".vx1");
  const std::vector<std::string> samples = TolvaneSampleTables(ext);
  // Nothing to install is no installation.
  if (samples.empty() || Path.empty()) return false;
  const std::string from = TolvaneSampleFolder() + "/";
  const std::string to = Path.back() == '/' ? Path : Path + "/";
  // Every table is first copied beside its place under a name no table
  // has; only when all of them arrived do they take their names, the
  // marker table last. A copy that fails leaves the profile as it was.
  const auto staged = [&](const std::string& name) { return to + name + ".new"; };
  size_t copied = 0;
  while (copied < samples.size() && !TolvaneFolderInTheWay(to + samples[copied]) &&
         kpCopyFile(from + samples[copied], staged(samples[copied])))
    ++copied;
  bool ok = copied == samples.size();
  for (size_t i = 0; i < copied; ++i) {
    if (ok) ok = kpMoveFileReplacing(staged(samples[i]), to + samples[i]);
    if (!ok) kpDeleteFile(staged(samples[i]));
  }
  return ok;
}

void TTolvanManager::FilterProfiles() {
  TUpgExtBaseManager::FilterProfiles();
  if (!Profiles) return;
  for (int i = Profiles->Count() - 1; i >= 0; --i)
    if (Profiles->UpgItems(i)->ModulePresent) Profiles->RemoveItem(Profiles->Items(i));
}
