// The main window of the upgrade checker (TFM_UpgExtBase): its controls and
// events.
//
// Stands for the class library's form with its panels, buttons, page
// control, check list boxes, log list box and pop-up menus: each control is
// a small model (visible, enabled, items with ticks, the active page), the
// window's events are plain methods, message boxes go through
// app/platform's kpDialogs, and DrawProfileItem answers the pieces of text
// an owner-drawn item paints. Two forms show it: under X11 the window of
// window/UpgExtBaseWindow.h renders the models and calls the events; on
// the console (no display) ShowConsole prints the lists and reads what to
// do. The window registers itself under its class name so that a second
// instance can find it; message 1367 brings it to the front.
#pragma once
#include <cstdint>
#include <iosfwd>
#include <memory>
#include <string>
#include <vector>

#include "UpgExtBaseClasses.h"
#include "kpApplication.h"

// A control that can be hidden.
struct TKpControl {
  bool Visible = true;
  bool Enabled = true;
  std::string Caption;
};

// A check list box: item texts with their objects and ticks.
struct TKpCheckListBox : TKpControl {
  struct TItem {
    std::string Text;
    TUpgExtBaseProfil* Object = nullptr;
    bool Checked = false;
  };
  std::vector<TItem> Items;
  int ItemIndex = -1;
  int ItemHeight = 16;
};

// A list box of lines.
struct TKpListBox : TKpControl {
  std::vector<std::string> Items;
  int ItemIndex = -1;
};

// One piece of an owner-drawn item.
struct TKpTextPiece {
  std::string Text;
  bool Bold = false;
  int32_t Color = -1;  // -1: the item's text colour; 255 red; -2 the grey-text colour
};

class TFM_UpgExtBase {
 public:
  TFM_UpgExtBase();
  virtual ~TFM_UpgExtBase();
  TFM_UpgExtBase(const TFM_UpgExtBase&) = delete;
  TFM_UpgExtBase& operator=(const TFM_UpgExtBase&) = delete;

  // ---- controls
  std::string Caption = "Převod dat zákaznického modulu";
  TKpControl PL_Bottom, BT_Run{true, true, "Převod dat"}, BT_Cancel{true, true, "Zavřít"};
  TKpControl PC_Main, TS_Profiles{true, true, "Profily"}, TS_Log{true, true, "Protokol"};
  TKpControl PL_ProfilesUpgrade, LB_ProfilesUpg{true, true, "Profily pro upgrade dat"};
  TKpCheckListBox LX_ProfilesUpgrade, LX_ProfilesNew;
  TKpControl SP_Profiles, PL_ProfilesNew, LB_ProfilesNew{true, true, "Profily pro vytvoření nových databází"};
  TKpListBox LX_Log;
  TKpControl MI_UnselectAllUpg{true, true, "Odoznačit vše"}, MI_UnselectAllNew{true, true, "Odoznačit vše"};
  TKpControl* ActivePage = nullptr;  // TS_Profiles or TS_Log

  // ---- fields
  bool CloseOnShow = false;
  TUpgExtBaseManager* Manager = nullptr;
  bool Closed = false;
  kpHwnd Handle = 0;

  // ---- events
  virtual void FormCreate();
  virtual void FormShow();
  virtual void FormActivate();
  virtual void FormDestroy() {}
  void BT_RunClick() { Run(); }
  void BT_CancelClick() { Close(); }
  // Toggles Selected of the list's current item's profile.
  void ProfilesClickCheck(TKpCheckListBox& list);
  void MI_UnselectAllUpgClick() { SetAllSelected(LX_ProfilesUpgrade, false); }
  void MI_UnselectAllNewClick() { SetAllSelected(LX_ProfilesNew, false); }

  // ---- operations
  virtual TUpgExtBaseManager* CreateManager() { return nullptr; }
  virtual std::string WindowClass() const { return "TFM_UpgExtBase"; }
  void ReadSwitches();
  bool ConnectServer();
  void LoadLists();
  void FillUpgradeList();
  void FillNewList();
  void UpdateRunButton();
  void SetAllSelected(TKpCheckListBox& list, bool value);
  // Runs the upgrade, then tells how it ended: in a box, or with
  // "/EXECUTE" (no user to see a box) a failed or cancelled run as a line
  // of the log file.
  void Run();
  std::vector<TKpTextPiece> DrawProfileItem(const TKpCheckListBox& list, int index, bool focused, bool selected) const;
  void HideUpgradeList();
  void HideNewList();
  void Close() { Closed = true; }
  // Message 1367 of a second instance: the window comes to the front.
  virtual void WMInstance() { kpBringToFront(Handle); }

  // ---- manager callbacks
  void ShowDebugError(const std::string& text);
  void ShowMessageLine(const std::string& text);
  void AddLogLine(const std::string& text);

  // Shows the window: FormCreate, FormShow, FormActivate, then reads
  // commands from `in` until the window closes: a number ticks or unticks
  // that item (upgrade list first, then the new-install list), "r" runs,
  // "u" unticks all, "q" or the end of the input closes. In ExecuteMode
  // only the log page is written.
  void ShowConsole(std::istream& in, std::ostream& out);
  // Writes the window's lists and buttons.
  void Print(std::ostream& out);
  // Writes the log page (nothing when it is empty).
  void PrintLog(std::ostream& out);

 protected:
  // Registers the handle under the window class (the constructor of a
  // window with a class of its own calls it again).
  void RegisterHandle(const std::string& windowClass);
};
