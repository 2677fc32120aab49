// The main window of the upgrade checker (UpgExtBaseForm).
#include "UpgExtBaseForm.h"

#include <strings.h>

#include <cstring>
#include <istream>
#include <ostream>

#include "KelSysUtils.h"
#include "vxllFormat.h"

namespace {
bool StartsWithText(const std::string& text, const char* prefix) {
  return strncasecmp(text.c_str(), prefix, std::strlen(prefix)) == 0;
}
std::string From(const std::string& text, size_t position) {
  return text.size() >= position ? text.substr(position - 1) : std::string();
}
}  // namespace

TFM_UpgExtBase::TFM_UpgExtBase() { RegisterHandle("TFM_UpgExtBase"); }

void TFM_UpgExtBase::RegisterHandle(const std::string& windowClass) {
  if (Handle) kpUnregisterWindow(Handle);
  Handle = kpRegisterWindow(windowClass, [this](uint32_t message, uintptr_t, intptr_t) {
    if (message == kelInstanceMessage) WMInstance();
  });
}

TFM_UpgExtBase::~TFM_UpgExtBase() { kpUnregisterWindow(Handle); }

void TFM_UpgExtBase::FormCreate() {
  CloseOnShow = false;
  Manager = CreateManager();
  if (Manager) {
    Manager->SetErrorSink([this](const std::string& t) { ShowDebugError(t); });
    Manager->SetMessageSink([this](const std::string& t) { ShowMessageLine(t); });
    Manager->LogLineSink = [this](const std::string& t) { AddLogLine(t); };
    Manager->LogFileName = kpChangeFileExt(kpApplication().GetExeName(), ".log");
  }
  ReadSwitches();
  if (!Manager || !Manager->InstallMode) HideNewList();
  if (Manager && Manager->Engine->Protocol == kelProtocolNone) Manager->Engine->SetProtocol(kelProtocolLocal);
  if (ConnectServer()) {
    LoadLists();
    if (Manager->InstallMode) {
      const bool upgradeEmpty = LX_ProfilesUpgrade.Items.empty(), newEmpty = LX_ProfilesNew.Items.empty();
      if (upgradeEmpty) HideUpgradeList();
      if (newEmpty) HideNewList();
      if (upgradeEmpty && newEmpty) CloseOnShow = true;
    }
  }
  UpdateRunButton();
  ActivePage = &TS_Profiles;
}

void TFM_UpgExtBase::FormShow() {
  if (CloseOnShow) Close();
}

void TFM_UpgExtBase::FormActivate() {
  if (Manager && Manager->ExecuteMode && !Closed) Run();
}

void TFM_UpgExtBase::ReadSwitches() {
  if (!Manager) return;
  for (const std::string& p : KelCommandLine()) {
    if (StartsWithText(p, "/PROTOCOL")) {
      int64_t n = 0;
      const std::string v = From(p, 11);
      Manager->Engine->SetProtocol(vxTryStrToInt64(v, n) && n >= INT32_MIN && n <= INT32_MAX
                                       ? static_cast<int32_t>(n)
                                       : 0);
    } else if (StartsWithText(p, "/SERVERNAME")) {
      Manager->Engine->SetServerName(From(p, 13));
    } else if (strcasecmp(p.c_str(), "/INSTALL") == 0) {
      Manager->InstallMode = true;
    } else if (strcasecmp(p.c_str(), "/EXECUTE") == 0) {
      Manager->ExecuteMode = true;
    }
  }
}

bool TFM_UpgExtBase::ConnectServer() {
  if (Manager && Manager->Engine->ConnectWithServerStart()) return true;
  ShowMessageLine("Není možné se připojit k místnímu databázovému serveru. Ověřte, zda server pracuje.");
  CloseOnShow = true;
  return false;
}

void TFM_UpgExtBase::LoadLists() {
  if (!Manager) return;
  Manager->LoadProfileList();
  Manager->FilterProfiles();
  FillUpgradeList();
  if (PL_ProfilesNew.Visible) FillNewList();
}

void TFM_UpgExtBase::FillUpgradeList() {
  LX_ProfilesUpgrade.Items.clear();
  for (int i = 0; Manager && i < Manager->Profiles->Count(); ++i) {
    TUpgExtBaseProfil* p = Manager->Profiles->UpgItems(i);
    if (!p->ModulePresent) continue;
    p->Selected = p->UpgradeWanted;
    LX_ProfilesUpgrade.Items.push_back({p->Alias, p, p->Selected});
  }
}

void TFM_UpgExtBase::FillNewList() {
  LX_ProfilesNew.Items.clear();
  for (int i = 0; Manager && i < Manager->Profiles->Count(); ++i) {
    TUpgExtBaseProfil* p = Manager->Profiles->UpgItems(i);
    if (p->ModulePresent) continue;
    p->Selected = false;
    LX_ProfilesNew.Items.push_back({p->Alias, p, false});
  }
}

void TFM_UpgExtBase::UpdateRunButton() { BT_Run.Enabled = Manager && Manager->Profiles && Manager->Profiles->AnySelected(); }

void TFM_UpgExtBase::ProfilesClickCheck(TKpCheckListBox& list) {
  if (list.ItemIndex < 0 || list.ItemIndex >= static_cast<int>(list.Items.size())) return;
  auto& item = list.Items[static_cast<size_t>(list.ItemIndex)];
  item.Object->Selected = !item.Object->Selected;
  item.Checked = item.Object->Selected;
  UpdateRunButton();
}

void TFM_UpgExtBase::SetAllSelected(TKpCheckListBox& list, bool value) {
  for (auto& item : list.Items) {
    item.Object->Selected = value;
    item.Checked = value;
  }
  UpdateRunButton();
}

void TFM_UpgExtBase::Run() {
  // Pending events run while the log grows: a second press of "Převod dat"
  // then would reload the lists under the running loop.
  if (!Manager || Manager->Running) return;
  kpApplication().SetBusyCursor(true);
  LX_Log.Items.clear();
  ActivePage = &TS_Log;
  kpApplication().ProcessMessages();
  bool ok = false;
  try {
    ok = Manager->RunUpgrade();
  } catch (...) {
    kpApplication().SetBusyCursor(false);
    throw;
  }
  kpApplication().SetBusyCursor(false);
  const char* outcome = Manager->Cancelled ? "Zpracování bylo ukončeno uživatelem."
                        : ok               ? "Převod dat byl proveden."
                                           : "Převod dat se nepodařilo provést.";
  if (Manager->ExecuteMode) {
    // No box without a user: a run that did not succeed says so in the log
    // file (a successful one leaves its profile lines there, as always).
    if (Manager->Cancelled || !ok) Manager->LogToFile(outcome);
  } else if (Manager->Cancelled)
    ShowWarning(outcome, Handle);
  else
    ShowInfo(outcome, Handle);
  const bool cancelled = Manager->Cancelled;
  LoadLists();
  UpdateRunButton();  // the reloaded lists have nothing ticked
  if ((ok && !cancelled) || Manager->ExecuteMode) Close();
}

std::vector<TKpTextPiece> TFM_UpgExtBase::DrawProfileItem(const TKpCheckListBox& list, int index, bool focused,
                                                         bool selected) const {
  std::vector<TKpTextPiece> pieces;
  if (index < 0 || index >= static_cast<int>(list.Items.size())) return pieces;
  TUpgExtBaseProfil* p = list.Items[static_cast<size_t>(index)].Object;
  const std::string version = p->VersionText();
  if (!version.empty()) pieces.push_back({version + " ", true, p->UpgradeWanted ? 255 : -1});
  pieces.push_back({p->Name, true, -1});
  if (p->Number > 0) pieces.push_back({vxFormat("  (%d)", p->Number), false, -1});
  if (!p->ConnectionString.empty())
    pieces.push_back({"  " + p->ConnectionString, false, focused || selected ? -1 : -2});
  return pieces;
}

void TFM_UpgExtBase::HideUpgradeList() {
  PL_ProfilesUpgrade.Visible = false;
  SP_Profiles.Visible = false;
}

void TFM_UpgExtBase::HideNewList() {
  PL_ProfilesNew.Visible = false;
  SP_Profiles.Visible = false;
}

void TFM_UpgExtBase::ShowDebugError(const std::string& text) {
  if (IsDebugSwitch()) ShowError(text, Handle);
}

void TFM_UpgExtBase::ShowMessageLine(const std::string& text) {
  if (text.empty()) return;
  if (Manager) Manager->DoLogLine(text);
  if (Manager && Manager->ExecuteMode)
    Manager->LogToFile(text);
  else
    ShowError(text, Handle);
}

void TFM_UpgExtBase::AddLogLine(const std::string& text) {
  LX_Log.Items.push_back(text);
  LX_Log.ItemIndex = static_cast<int>(LX_Log.Items.size()) - 1;
  kpApplication().ProcessMessages();
}

void TFM_UpgExtBase::Print(std::ostream& out) {
  out << "== " << Caption << " ==\n";
  int n = 0;
  auto printList = [&](const TKpControl& panel, const std::string& label, TKpCheckListBox& list) {
    if (!panel.Visible) return;
    out << label << ":\n";
    for (size_t i = 0; i < list.Items.size(); ++i) {
      std::string line;
      for (const auto& piece : DrawProfileItem(list, static_cast<int>(i), false, false)) line += piece.Text;
      out << "  " << ++n << ". [" << (list.Items[i].Checked ? 'x' : ' ') << "] " << line << "\n";
    }
  };
  printList(PL_ProfilesUpgrade, LB_ProfilesUpg.Caption, LX_ProfilesUpgrade);
  printList(PL_ProfilesNew, LB_ProfilesNew.Caption, LX_ProfilesNew);
  out << "[" << BT_Run.Caption << (BT_Run.Enabled ? "" : " (nedostupné)") << "]  [" << BT_Cancel.Caption << "]\n";
  PrintLog(out);
}

void TFM_UpgExtBase::PrintLog(std::ostream& out) {
  if (!LX_Log.Items.empty()) {
    out << TS_Log.Caption << ":\n";
    for (const auto& l : LX_Log.Items) out << "  " << l << "\n";
  }
  out.flush();
}

void TFM_UpgExtBase::ShowConsole(std::istream& in, std::ostream& out) {
  FormCreate();
  FormShow();
  if (!Closed) FormActivate();
  if (Manager && Manager->ExecuteMode) {
    PrintLog(out);
    FormDestroy();
    return;
  }
  std::string command;
  while (!Closed) {
    Print(out);
    out << "> " << std::flush;
    if (!std::getline(in, command) || command == "q") {
      BT_CancelClick();
      break;
    }
    if (command == "r") {
      if (BT_Run.Enabled) BT_RunClick();
    } else if (command == "u") {
      MI_UnselectAllUpgClick();
      MI_UnselectAllNewClick();
    } else {
      int64_t n = 0;
      if (!vxTryStrToInt64(command, n) || n < 1) continue;
      const int64_t upgradeCount = PL_ProfilesUpgrade.Visible ? static_cast<int64_t>(LX_ProfilesUpgrade.Items.size()) : 0;
      if (n <= upgradeCount) {
        LX_ProfilesUpgrade.ItemIndex = static_cast<int>(n - 1);
        ProfilesClickCheck(LX_ProfilesUpgrade);
      } else if (PL_ProfilesNew.Visible && n - upgradeCount <= static_cast<int64_t>(LX_ProfilesNew.Items.size())) {
        LX_ProfilesNew.ItemIndex = static_cast<int>(n - upgradeCount - 1);
        ProfilesClickCheck(LX_ProfilesNew);
      }
    }
    kpApplication().ProcessMessages();
  }
  FormDestroy();
}
