// The window of TFM_UpgExtBase under X11 (FLTK 1.3).
//
// Renders the form's control models and calls its events; the form keeps
// its components and events (UpgExtBaseForm.h), this unit only shows them:
// - the window: the form's Caption as its title, 600 x 440, centred on the
//   screen, WM_CLASS the form's window class (kpFltkAttach);
// - PL_Bottom: "Převod dat" (BT_Run, inactive while BT_Run.Enabled is
//   false) and "Zavřít" (BT_Cancel) at the right; the close box stands for
//   "Zavřít";
// - PC_Main: the tabs "Profily" and "Protokol" (the active one is the
//   form's ActivePage, and choosing a tab sets it);
// - on "Profily" the panels PL_ProfilesUpgrade and PL_ProfilesNew, each a
//   label over its check list, with the splitter SP_Profiles between them
//   (dragging it moves the border); a hidden panel leaves the page to the
//   other one;
// - the check lists: items 16 pixels high, a tick box, then the pieces of
//   DrawProfileItem (bold, red colour 255, the grey-text colour) from 2
//   pixels in, each piece after the previous one, cut with an ellipsis at
//   the end of the item. The current item is drawn in the highlight
//   colours while the list has the focus, on the grey-text colour when it
//   has not. A click on the tick box, or the space bar, ticks the current
//   item (ProfilesClickCheck); the right button opens the list's own pop-up
//   menu "Odoznačit vše" (MI_UnselectAllUpgClick / MI_UnselectAllNewClick);
// - LX_Log on "Protokol": the lines with the form's current line selected
//   and in view.
// Refresh copies the models into the widgets; the window system calls it
// while pending events are processed (kpApplication().ProcessMessages), so
// log lines added during a run are shown at once.
#pragma once
#include <memory>
#include <string>

#include "UpgExtBaseForm.h"

class Fl_Widget;
class Fl_Window;
class Fl_Button;
class Fl_Tabs;
class Fl_Group;
class Fl_Box;
class Fl_Browser;
class TKpProfileListWidget;
class TKpProfilesPage;

class TUpgExtBaseWindow {
 public:
  explicit TUpgExtBaseWindow(TFM_UpgExtBase& form);
  ~TUpgExtBaseWindow();
  TUpgExtBaseWindow(const TUpgExtBaseWindow&) = delete;
  TUpgExtBaseWindow& operator=(const TUpgExtBaseWindow&) = delete;

  // FormCreate, the window shown centred, FormShow, FormActivate (which
  // runs at once in ExecuteMode).
  void Open();
  // Waits for events (at most `seconds`), runs them and the posted
  // messages; false once the form is closed (the window is then hidden).
  bool Step(double seconds);
  // Open, then Step until the form closes, then FormDestroy.
  void ShowModal();
  void Refresh();

  // The widgets (tests look at them).
  Fl_Window* Window() const { return window_.get(); }
  Fl_Button* RunButton() const { return run_; }
  Fl_Button* CancelButton() const { return cancel_; }
  Fl_Tabs* Tabs() const { return tabs_; }
  Fl_Group* ProfilesPage() const;
  Fl_Group* LogPage() const { return logPage_; }
  Fl_Widget* UpgradeList() const;
  Fl_Widget* NewList() const;
  Fl_Browser* Log() const { return log_; }

 private:
  void CloseIfClosed();
  TFM_UpgExtBase& form_;
  std::unique_ptr<Fl_Window> window_;
  Fl_Button* run_ = nullptr;
  Fl_Button* cancel_ = nullptr;
  Fl_Tabs* tabs_ = nullptr;
  TKpProfilesPage* profilesPage_ = nullptr;
  Fl_Group* logPage_ = nullptr;
  Fl_Box* upgradeLabel_ = nullptr;
  Fl_Box* newLabel_ = nullptr;
  TKpProfileListWidget* upgrade_ = nullptr;
  TKpProfileListWidget* new_ = nullptr;
  Fl_Browser* log_ = nullptr;
  std::string title_;
};

// The rectangle of an item of a check list (UpgradeList or NewList) in
// window coordinates (tests click it): false when the item is not in view.
bool kpProfileItemRect(const Fl_Widget* list, int index, int& x, int& y, int& w, int& h);
// The width of the tick box at the left of an item.
constexpr int kpCheckBoxWidth = 16;
