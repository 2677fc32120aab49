// The generic part of the module upgrade checker: the upgrade profile
// (a database profile that may have the module already), its list, and the
// upgrade manager that loads, filters and runs over the profiles.
#pragma once
#include <cstdint>
#include <memory>
#include <string>

#include "ExtProfiles.h"
#include "KelSQLObjects.h"

class TUpgExtBaseProfil : public TExtProfil {
 public:
  TUpgExtBaseProfil();
  ~TUpgExtBaseProfil() override;
  bool ModulePresent = false;
  bool UpgradeWanted = false;  // starts the tick of the upgrade list
  std::unique_ptr<TKelSQLObject> SqlObject;
  std::unique_ptr<TAddSetList> AddSets;

  // Base: both flags false.
  virtual void MarkModuleState() {
    ModulePresent = false;
    UpgradeWanted = false;
  }
  virtual bool InstallStep() { return false; }
  virtual bool UpgradeStep() { return false; }
  // ModulePresent := the table prefix + "Siteset" exists in the profile's
  // database (its alias becomes the engine object's default alias, as the
  // connection string of LOCAL makes it; DIRECT sets only the connection
  // alias).
  void SetModulePresent(const std::string& prefix);
};

class TUpgExtBaseProfilList : public TExtProfilList {
 public:
  using TExtProfilList::TExtProfilList;
  std::unique_ptr<TKelBaseProfil> CreateItem() override { return std::make_unique<TUpgExtBaseProfil>(); }
  TUpgExtBaseProfil* UpgItems(int i) const { return static_cast<TUpgExtBaseProfil*>(Items(i)); }
};

class TUpgExtBaseManager : public TKelDBManager {
 public:
  TUpgExtBaseManager();
  // Profiles over the manager's engine object (made by CreateProfileList).
  std::unique_ptr<TUpgExtBaseProfilList> Profiles;
  bool InstallMode = false;

  // Call once after construction (the descendant's list class applies).
  void Init() { Profiles = CreateProfileList(); }
  virtual std::unique_ptr<TUpgExtBaseProfilList> CreateProfileList();
  // LoadProfiles, then every "$" alias removed and the manager set.
  virtual void LoadProfileList();
  // Keeps the profiles that open and are not data collections, marking
  // their module state.
  virtual void FilterProfiles();
  // Installs into (or upgrades) every selected profile, in list order;
  // stops with failure when a profile's alias has no directory, when its
  // "vxTrans.cfg" cannot be opened exclusively (tables in use) or when its
  // step answers false. The exclusive open is held until the profile's
  // step ends.
  bool RunUpgrade();
};
