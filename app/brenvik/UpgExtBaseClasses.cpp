// The upgrade profile, its list and the upgrade manager (UpgExtBaseClasses).
#include "UpgExtBaseClasses.h"

#include "kpSystem.h"
#include "vxllFormat.h"

TUpgExtBaseProfil::TUpgExtBaseProfil()
    : SqlObject(std::make_unique<TKelSQLObject>()), AddSets(std::make_unique<TAddSetList>()) {}

TUpgExtBaseProfil::~TUpgExtBaseProfil() = default;

void TUpgExtBaseProfil::SetModulePresent(const std::string& prefix) {
  if (Engine && !Alias.empty()) Engine->SetDefaultAlias(Alias);
  ModulePresent = Engine && Engine->TableExists(prefix + "Siteset");
}

TUpgExtBaseManager::TUpgExtBaseManager() = default;

std::unique_ptr<TUpgExtBaseProfilList> TUpgExtBaseManager::CreateProfileList() {
  return std::make_unique<TUpgExtBaseProfilList>(Engine.get());
}

void TUpgExtBaseManager::LoadProfileList() {
  if (!Profiles) Init();
  Profiles->LoadProfiles();
  for (int i = Profiles->Count() - 1; i >= 0; --i) {
    TKelBaseProfil* p = Profiles->Items(i);
    if (!p->Alias.empty() && p->Alias[0] == '$')
      Profiles->RemoveItem(p);
    else
      p->Manager = this;
  }
}

void TUpgExtBaseManager::FilterProfiles() {
  if (!Profiles) return;
  for (int i = Profiles->Count() - 1; i >= 0; --i) {
    TUpgExtBaseProfil* p = Profiles->UpgItems(i);
    if (p->Open() && p->DataCollection == 0)
      p->MarkModuleState();
    else
      Profiles->RemoveItem(p);
  }
}

bool TUpgExtBaseManager::RunUpgrade() {
  BeginRun();
  bool ok = true;
  try {
    for (int i = 0; Profiles && i < Profiles->Count() && !Cancelled && ok; ++i) {
      TUpgExtBaseProfil* p = Profiles->UpgItems(i);
      if (!p->Selected) continue;
      Engine->Close();
      Engine->SetDefaultAlias(p->Alias);
      std::string dir = Engine->GetAliasPath(p->Alias);
      if (dir.empty()) {
        ok = false;
        break;
      }
      if (dir.back() != '/') dir += '/';
      // Held until the profile's step ends: no server opens the folder
      // while its tables are being replaced.
      TKpExclusiveFile inUse;
      if (!inUse.Open(dir + "vxTrans.cfg")) {
        DoMessage(vxFormat("V profilu %s jsou používány tabulky.", p->Name.c_str()));
        ok = false;
        break;
      }
      const std::string line = vxFormat("Profil %s", p->Name.c_str());
      DoLogLine(line);
      LogToFile(line);
      // A step that did nothing (no sample table copied, no upgrade) fails
      // the run.
      ok = p->ModulePresent ? p->UpgradeStep() : p->InstallStep();
    }
    if (Cancelled)
      DoLogLine("Zpracování bylo ukončeno uživatelem.");
    else if (ok)
      DoLogLine("Konec zpracování");
    else
      DoLogLine("Převod dat se nepodařilo provést.");
  } catch (...) {
    EndRun();
    throw;
  }
  EndRun();
  return ok;
}
