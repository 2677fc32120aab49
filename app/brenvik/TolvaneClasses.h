// The checker module's classes: a profile has the module when its database
// holds the table "CHECK_Siteset"; installing copies the module's prepared
// table files from "Samples/$Checker" under the program's folder.
#pragma once
#include "UpgExtBaseClasses.h"

// The marker table of the module: "CHECK_" followed by "Siteset".
inline const std::string kTolvaneTablePrefix = "CHECK_";

class TTolvanProfil : public TUpgExtBaseProfil {
 public:
  void MarkModuleState() override;
  bool InstallStep() override { return CopySampleTables(); }
  bool UpgradeStep() override { return false; }
  // Copies every table file ("*.vx1", folders of that name are no tables)
  // of <program folder>/Samples/$Checker into Path, overwriting; true when
  // there was at least one and every one arrived. All or nothing: the
  // copies arrive beside their places first and take their names only when
  // every one of them is there, the marker table "CHECK_Siteset" last, so a
  // failed copy leaves the profile without the module.
  bool CopySampleTables();
};

class TTolvanProfilList : public TUpgExtBaseProfilList {
 public:
  using TUpgExtBaseProfilList::TUpgExtBaseProfilList;
  std::unique_ptr<TKelBaseProfil> CreateItem() override { return std::make_unique<TTolvanProfil>(); }
};

class TTolvanManager : public TUpgExtBaseManager {
 public:
  std::unique_ptr<TUpgExtBaseProfilList> CreateProfileList() override {
    return std::make_unique<TTolvanProfilList>(Engine.get());
  }
  // The base filter, then every profile that has the module is removed.
  void FilterProfiles() override;
};

// The folder the sample tables come from.
std::string TolvaneSampleFolder();
