// The window of TFM_UpgExtBase under X11 (FLTK 1.3).
#include "UpgExtBaseWindow.h"

#include <FL/Enumerations.H>
#include <FL/Fl.H>
#include <FL/Fl_Box.H>
#include <FL/Fl_Browser.H>
#include <FL/Fl_Browser_.H>
#include <FL/Fl_Button.H>
#include <FL/Fl_Double_Window.H>
#include <FL/Fl_Group.H>
#include <FL/Fl_Menu_Item.H>
#include <FL/Fl_Tabs.H>
#include <FL/fl_draw.H>

#include <algorithm>
#include <functional>
#include <vector>

#include "kpFltkWindows.h"

namespace {
constexpr int kItemHeight = 16;
constexpr int kLabelHeight = 20;
constexpr int kSplitterHeight = 5;
constexpr int kBottomHeight = 44;
const Fl_Color kRed = fl_rgb_color(255, 0, 0);             // colour 255
const Fl_Color kGreyText = fl_rgb_color(109, 109, 109);    // the grey-text colour
const Fl_Color kHighlight = fl_rgb_color(0, 120, 215);     // the highlight colour
const Fl_Color kHighlightText = fl_rgb_color(255, 255, 255);

// The text cut at a character boundary, with "..." at its end, so that it
// fits `width` pixels in the current font.
std::string FitText(const std::string& text, int width) {
  if (fl_width(text.c_str()) <= width) return text;
  std::string cut = text;
  while (!cut.empty()) {
    size_t end = cut.size() - 1;
    while (end > 0 && (static_cast<unsigned char>(cut[end]) & 0xC0) == 0x80) --end;  // a whole UTF-8 character
    cut.erase(end);
    if (fl_width((cut + "...").c_str()) <= width) return cut + "...";
  }
  return std::string();
}

void SetLabel(Fl_Widget* w, const std::string& text) {
  if (!w->label() || text != w->label()) w->copy_label(text.c_str());
}
}  // namespace

// An owner-drawn check list of the form (LX_ProfilesUpgrade or
// LX_ProfilesNew).
class TKpProfileListWidget : public Fl_Browser_ {
 public:
  TKpProfileListWidget(int x, int y, int w, int h, TFM_UpgExtBase& form, TKpCheckListBox& list, void (TFM_UpgExtBase::*unselectAll)())
      : Fl_Browser_(x, y, w, h), form_(form), list_(list), unselectAll_(unselectAll) {
    type(FL_HOLD_BROWSER);
    has_scrollbar(VERTICAL);
    box(FL_DOWN_BOX);
    color(FL_BACKGROUND2_COLOR);
  }

  // Follows the model: its items and its current item.
  void Sync() {
    if (rows_.size() != list_.Items.size()) {
      rows_.resize(list_.Items.size());
      for (size_t i = 0; i < rows_.size(); ++i) rows_[i] = static_cast<int>(i);
      new_list();
    }
    const int index = list_.ItemIndex;
    if (index >= 0 && index < static_cast<int>(rows_.size())) {
      if (selection() != &rows_[static_cast<size_t>(index)]) select_only(&rows_[static_cast<size_t>(index)]);
    } else if (selection()) {
      deselect();
    }
    redraw();
  }

  bool ItemRect(int index, int& x, int& y, int& w, int& h) const {
    if (index < 0 || index >= static_cast<int>(rows_.size())) return false;
    int bx = 0, by = 0, bw = 0, bh = 0;
    bbox(bx, by, bw, bh);
    const int top = by + index * kItemHeight - position();
    if (top < by || top + kItemHeight > by + bh) return false;
    x = bx;
    y = top;
    w = bw;
    h = kItemHeight;
    return true;
  }

  int handle(int event) override {
    switch (event) {
      case FL_FOCUS:
      case FL_UNFOCUS:
        redraw();
        return 1;
      case FL_PUSH: {
        int bx = 0, by = 0, bw = 0, bh = 0;
        bbox(bx, by, bw, bh);
        if (!Fl::event_inside(bx, by, bw, bh)) break;  // the scroll bar
        if (Fl::focus() != this) take_focus();
        if (Fl::event_button() == FL_RIGHT_MOUSE) {
          static const Fl_Menu_Item menu[] = {{"Odoznačit vše", 0, nullptr, nullptr, 0, 0, 0, 0, 0}, {nullptr, 0, nullptr, nullptr, 0, 0, 0, 0, 0}};
          if (menu->popup(Fl::event_x(), Fl::event_y())) (form_.*unselectAll_)();
          kpFltkRefreshAll();
          return 1;
        }
        void* item = find_item(Fl::event_y());
        if (!item) return 1;
        list_.ItemIndex = *static_cast<int*>(item);
        if (Fl::event_x() < bx + kpCheckBoxWidth) form_.ProfilesClickCheck(list_);
        kpFltkRefreshAll();
        return 1;
      }
      case FL_KEYBOARD: {
        const int n = static_cast<int>(rows_.size());
        if (n == 0) break;
        const int key = Fl::event_key();
        if (key == ' ') {
          if (list_.ItemIndex >= 0) form_.ProfilesClickCheck(list_);
        } else if (key == FL_Up || key == FL_Down) {
          list_.ItemIndex = std::clamp(list_.ItemIndex + (key == FL_Up ? -1 : 1), 0, n - 1);
          display(&rows_[static_cast<size_t>(list_.ItemIndex)]);
        } else {
          break;
        }
        kpFltkRefreshAll();
        return 1;
      }
      default:
        break;
    }
    return Fl_Browser_::handle(event);
  }

 protected:
  void* item_first() const override { return rows_.empty() ? nullptr : const_cast<int*>(&rows_[0]); }
  void* item_next(void* item) const override {
    const size_t next = static_cast<size_t>(*static_cast<int*>(item)) + 1;
    return next < rows_.size() ? const_cast<int*>(&rows_[next]) : nullptr;
  }
  void* item_prev(void* item) const override {
    const int i = *static_cast<int*>(item);
    return i > 0 ? const_cast<int*>(&rows_[static_cast<size_t>(i - 1)]) : nullptr;
  }
  void* item_last() const override { return rows_.empty() ? nullptr : const_cast<int*>(&rows_.back()); }
  int item_height(void*) const override { return kItemHeight; }
  int item_width(void*) const override { return w() - 20; }
  int full_height() const override { return static_cast<int>(rows_.size()) * kItemHeight; }
  int incr_height() const override { return kItemHeight; }

  void item_draw(void* item, int x, int y, int w, int h) const override {
    const int index = *static_cast<int*>(item);
    if (index >= static_cast<int>(list_.Items.size())) return;
    const bool current = index == list_.ItemIndex;
    const bool focused = current && Fl::focus() == this;
    const bool selected = current && !focused;
    // The tick box.
    fl_color(color());
    fl_rectf(x, y, kpCheckBoxWidth, h);
    fl_draw_box(FL_DOWN_BOX, x + 2, y + 2, 12, 12, FL_BACKGROUND2_COLOR);
    if (list_.Items[static_cast<size_t>(index)].Checked) {
      fl_color(FL_FOREGROUND_COLOR);
      fl_line_style(FL_SOLID, 2);
      fl_line(x + 4, y + 8, x + 7, y + 11, x + 12, y + 4);
      fl_line_style(0);
    }
    // The owner-drawn part.
    const int left = x + kpCheckBoxWidth;
    const Fl_Color back = focused ? kHighlight : selected ? kGreyText : color();
    const Fl_Color text = focused || selected ? kHighlightText : FL_FOREGROUND_COLOR;
    fl_color(back);
    fl_rectf(left, y, w - kpCheckBoxWidth, h);
    fl_push_clip(left, y, w - kpCheckBoxWidth, h);
    int pen = left + 2;
    const int right = x + w;
    for (const TKpTextPiece& piece :
         form_.DrawProfileItem(list_, index, focused, selected)) {
      if (pen >= right) break;
      fl_font(piece.Bold ? FL_HELVETICA_BOLD : FL_HELVETICA, 12);
      fl_color(piece.Color == 255 ? kRed : piece.Color == -2 ? kGreyText : text);
      const std::string shown = FitText(piece.Text, right - pen);
      fl_draw(shown.c_str(), pen, y + h - fl_descent() - 1);
      pen += static_cast<int>(fl_width(shown.c_str()));
    }
    fl_pop_clip();
  }

 private:
  TFM_UpgExtBase& form_;
  TKpCheckListBox& list_;
  void (TFM_UpgExtBase::*unselectAll_)();
  std::vector<int> rows_;  // item i is &rows_[i], holding i
};

// The splitter between the two panels: dragging it moves their border.
class TKpSplitter : public Fl_Box {
 public:
  TKpSplitter(int x, int y, int w, int h, std::function<void(int)> moved)
      : Fl_Box(FL_FLAT_BOX, x, y, w, h, nullptr), moved_(std::move(moved)) {}
  int handle(int event) override {
    switch (event) {
      case FL_ENTER:
        window()->cursor(FL_CURSOR_NS);
        return 1;
      case FL_LEAVE:
        window()->cursor(FL_CURSOR_DEFAULT);
        return 1;
      case FL_PUSH:
        grab_ = Fl::event_y() - y();  // the border keeps to the point taken
        return 1;
      case FL_DRAG:
      case FL_RELEASE:  // the last motion may come with the release
        moved_(Fl::event_y() - grab_);
        return 1;
      default:
        return Fl_Box::handle(event);
    }
  }

 private:
  std::function<void(int)> moved_;
  int grab_ = 0;
};

// The page "Profily": the two panels (a label over a list) and the
// splitter, laid out by the models' visibility.
class TKpProfilesPage : public Fl_Group {
 public:
  TKpProfilesPage(int x, int y, int w, int h, const char* label) : Fl_Group(x, y, w, h, label) {}
  void Place(Fl_Box* upgradeLabel, Fl_Widget* upgradeList, TKpSplitter* splitter, Fl_Box* newLabel,
             Fl_Widget* newList) {
    upgradeLabel_ = upgradeLabel;
    upgradeList_ = upgradeList;
    splitter_ = splitter;
    newLabel_ = newLabel;
    newList_ = newList;
    Layout();
  }
  void SetVisible(bool upgrade, bool splitter, bool newList) {
    if (upgrade == upgrade_ && splitter == splitterShown_ && newList == new_) return;
    upgrade_ = upgrade;
    splitterShown_ = splitter;
    new_ = newList;
    Layout();
  }
  // The splitter's new top (window coordinates).
  void MoveSplit(int top) {
    split_ = std::clamp(top - y() - 4, kLabelHeight + 2 * kItemHeight, h() - kLabelHeight - 2 * kItemHeight - 12);
    Layout();
  }
  void resize(int x, int y, int w, int h) override {
    Fl_Widget::resize(x, y, w, h);
    Layout();
  }
  void Layout() {
    const int x0 = x() + 4, w0 = w() - 8, top = y() + 4, bottom = y() + h() - 4;
    if (split_ < 0) split_ = (bottom - top) / 2;
    auto place = [&](Fl_Box* label, Fl_Widget* list, bool shown, int from, int to) {
      if (!shown) {
        label->hide();
        list->hide();
        return;
      }
      label->resize(x0, from, w0, kLabelHeight);
      list->resize(x0, from + kLabelHeight, w0, std::max(to - from - kLabelHeight, kItemHeight));
      label->show();
      list->show();
    };
    const bool both = upgrade_ && new_;
    const int mid = top + split_;
    place(upgradeLabel_, upgradeList_, upgrade_, top, both ? mid : bottom);
    place(newLabel_, newList_, new_, both ? mid + kSplitterHeight : top, bottom);
    if (both && splitterShown_) {
      splitter_->resize(x0, mid, w0, kSplitterHeight);
      splitter_->show();
    } else {
      splitter_->hide();
    }
    redraw();
  }

 private:
  Fl_Box* upgradeLabel_ = nullptr;
  Fl_Widget* upgradeList_ = nullptr;
  TKpSplitter* splitter_ = nullptr;
  Fl_Box* newLabel_ = nullptr;
  Fl_Widget* newList_ = nullptr;
  bool upgrade_ = true, splitterShown_ = true, new_ = true;
  int split_ = -1;
};

bool kpProfileItemRect(const Fl_Widget* list, int index, int& x, int& y, int& w, int& h) {
  return static_cast<const TKpProfileListWidget*>(list)->ItemRect(index, x, y, w, h);
}

TUpgExtBaseWindow::TUpgExtBaseWindow(TFM_UpgExtBase& form) : form_(form) {
  const int w = 600, h = 440;
  window_ = std::make_unique<Fl_Double_Window>(w, h);
  tabs_ = new Fl_Tabs(4, 4, w - 8, h - kBottomHeight - 4);
  const int px = 4, py = 4 + 25, pw = w - 8, ph = h - kBottomHeight - 4 - 25;
  profilesPage_ = new TKpProfilesPage(px, py, pw, ph, nullptr);
  upgradeLabel_ = new Fl_Box(px, py, pw, kLabelHeight);
  upgrade_ = new TKpProfileListWidget(px, py + kLabelHeight, pw, ph / 2, form_, form_.LX_ProfilesUpgrade,
                                      &TFM_UpgExtBase::MI_UnselectAllUpgClick);
  auto* splitter = new TKpSplitter(px, py + ph / 2, pw, kSplitterHeight,
                                   [this](int top) { profilesPage_->MoveSplit(top); });
  newLabel_ = new Fl_Box(px, py + ph / 2, pw, kLabelHeight);
  new_ = new TKpProfileListWidget(px, py + ph / 2 + kLabelHeight, pw, ph / 2, form_, form_.LX_ProfilesNew,
                                  &TFM_UpgExtBase::MI_UnselectAllNewClick);
  for (Fl_Box* label : {upgradeLabel_, newLabel_}) label->align(FL_ALIGN_LEFT | FL_ALIGN_INSIDE);
  profilesPage_->Place(upgradeLabel_, upgrade_, splitter, newLabel_, new_);
  profilesPage_->end();
  logPage_ = new Fl_Group(px, py, pw, ph);
  log_ = new Fl_Browser(px + 4, py + 4, pw - 8, ph - 8);
  log_->type(FL_HOLD_BROWSER);
  log_->format_char(0);  // lines are shown as they are
  logPage_->end();
  logPage_->hide();
  tabs_->end();
  tabs_->callback(
      [](Fl_Widget*, void* self) {
        auto* me = static_cast<TUpgExtBaseWindow*>(self);
        me->form_.ActivePage = me->tabs_->value() == me->logPage_ ? &me->form_.TS_Log : &me->form_.TS_Profiles;
      },
      this);
  tabs_->when(FL_WHEN_CHANGED);
  // PL_Bottom: the buttons keep to the right when the window grows.
  auto* bottom = new Fl_Group(0, h - kBottomHeight, w, kBottomHeight);
  auto* filler = new Fl_Box(0, h - kBottomHeight, w - 230, kBottomHeight);
  run_ = new Fl_Button(w - 226, h - kBottomHeight + 8, 105, 28);
  cancel_ = new Fl_Button(w - 113, h - kBottomHeight + 8, 105, 28);
  bottom->resizable(filler);
  bottom->end();
  run_->callback(
      [](Fl_Widget*, void* self) {
        auto* me = static_cast<TUpgExtBaseWindow*>(self);
        me->form_.BT_RunClick();
        me->Refresh();
        me->CloseIfClosed();
      },
      this);
  cancel_->callback(
      [](Fl_Widget*, void* self) {
        auto* me = static_cast<TUpgExtBaseWindow*>(self);
        me->form_.BT_CancelClick();
        me->CloseIfClosed();
      },
      this);
  window_->end();
  window_->resizable(tabs_);
  window_->size_range(360, 260);
  window_->callback(
      [](Fl_Widget*, void* self) {
        if (Fl::event() == FL_SHORTCUT && Fl::event_key() == FL_Escape) return;  // only "Zavřít" and the close box
        auto* me = static_cast<TUpgExtBaseWindow*>(self);
        me->form_.BT_CancelClick();
        me->CloseIfClosed();
      },
      this);
  kpFltkAttach(window_.get(), form_.Handle, form_.WindowClass(), [this] { Refresh(); });
}

TUpgExtBaseWindow::~TUpgExtBaseWindow() { kpFltkDetach(window_.get()); }

Fl_Group* TUpgExtBaseWindow::ProfilesPage() const { return profilesPage_; }
Fl_Widget* TUpgExtBaseWindow::UpgradeList() const { return upgrade_; }
Fl_Widget* TUpgExtBaseWindow::NewList() const { return new_; }

void TUpgExtBaseWindow::Refresh() {
  if (title_ != form_.Caption) {
    title_ = form_.Caption;
    window_->copy_label(title_.c_str());
    kpFltkWriteTitle(window_.get());
  }
  SetLabel(run_, form_.BT_Run.Caption);
  SetLabel(cancel_, form_.BT_Cancel.Caption);
  if (form_.BT_Run.Enabled != (run_->active() != 0)) form_.BT_Run.Enabled ? run_->activate() : run_->deactivate();
  SetLabel(profilesPage_, form_.TS_Profiles.Caption);
  SetLabel(logPage_, form_.TS_Log.Caption);
  Fl_Widget* page = form_.ActivePage == &form_.TS_Log ? static_cast<Fl_Widget*>(logPage_) : profilesPage_;
  if (tabs_->value() != page) tabs_->value(page);
  SetLabel(upgradeLabel_, form_.LB_ProfilesUpg.Caption);
  SetLabel(newLabel_, form_.LB_ProfilesNew.Caption);
  profilesPage_->SetVisible(form_.PL_ProfilesUpgrade.Visible, form_.SP_Profiles.Visible, form_.PL_ProfilesNew.Visible);
  upgrade_->Sync();
  new_->Sync();
  // The log: lines appended as they come, the form's current line shown.
  const auto& lines = form_.LX_Log.Items;
  bool same = log_->size() <= static_cast<int>(lines.size());
  for (int i = 1; same && i <= log_->size(); ++i) same = lines[static_cast<size_t>(i - 1)] == log_->text(i);
  if (!same) log_->clear();
  for (size_t i = static_cast<size_t>(log_->size()); i < lines.size(); ++i) log_->add(lines[i].c_str());
  const int current = form_.LX_Log.ItemIndex + 1;
  if (current >= 1 && current <= log_->size()) {
    if (log_->value() != current) log_->value(current);
    log_->bottomline(current);
  }
}

void TUpgExtBaseWindow::CloseIfClosed() {
  if (form_.Closed && window_->shown()) window_->hide();
}

void TUpgExtBaseWindow::Open() {
  form_.FormCreate();
  Refresh();
  window_->position((Fl::w() - window_->w()) / 2, (Fl::h() - window_->h()) / 2);
  window_->show();
  kpFltkWriteTitle(window_.get());
  form_.FormShow();
  CloseIfClosed();
  if (!form_.Closed) {
    kpApplication().ProcessMessages();
    form_.FormActivate();
  }
  Refresh();
  CloseIfClosed();
}

bool TUpgExtBaseWindow::Step(double seconds) {
  if (!form_.Closed) Fl::wait(seconds);
  kpApplication().ProcessMessages();
  if (!form_.Closed && !window_->shown()) form_.BT_CancelClick();
  CloseIfClosed();
  return !form_.Closed;
}

void TUpgExtBaseWindow::ShowModal() {
  Open();
  while (Step(1.0)) {
  }
  form_.FormDestroy();
}
