// The programs' window system under X11 (FLTK 1.3): message dialogs, events,
// busy cursor, and messages to a window of another process.
#include "kpFltkWindows.h"

#include <FL/Enumerations.H>
#include <FL/Fl.H>
#include <FL/Fl_Box.H>
#include <FL/Fl_Return_Button.H>
#include <FL/Fl_Window.H>
#include <FL/fl_draw.H>
#include <FL/x.H>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <strings.h>

#include <algorithm>
#include <cstdlib>
#include <list>

#include "kpDialogs.h"

namespace {

struct TAttached {
  Fl_Window* Window;
  kpHwnd Handle;
  std::string Class;
  std::function<void()> Refresh;
};
// A list: the class texts stay where they are while the window uses them.
std::list<TAttached>& Attached() {
  static std::list<TAttached> attached;
  return attached;
}

TAttached* FindAttached(kpHwnd handle) {
  for (TAttached& a : Attached())
    if (a.Handle == handle) return &a;
  return nullptr;
}

Atom MessageAtom() { return XInternAtom(fl_display, "_KELMORA_WINDOW_MESSAGE", False); }

// A message from another process reaches the attached window's handle.
int SystemHandler(void* event, void*) {
  const XEvent* e = static_cast<const XEvent*>(event);
  if (e->type != ClientMessage || e->xclient.message_type != MessageAtom() || e->xclient.format != 32) return 0;
  for (const TAttached& a : Attached())
    if (a.Window->shown() && fl_xid(a.Window) == e->xclient.window) {
      kpPostMessage(a.Handle, static_cast<uint32_t>(e->xclient.data.l[0]),
                    static_cast<uintptr_t>(e->xclient.data.l[1]), static_cast<intptr_t>(e->xclient.data.l[2]));
      return 1;
    }
  return 0;
}

bool HasClass(Window w, const std::string& windowClass) {
  XClassHint hint{};
  if (!XGetClassHint(fl_display, w, &hint)) return false;
  const bool same = hint.res_class && strcasecmp(hint.res_class, windowClass.c_str()) == 0;
  if (hint.res_name) XFree(hint.res_name);
  if (hint.res_class) XFree(hint.res_class);
  return same;
}

// The top-level window of the class among the children of `parent`, the
// topmost first; a window manager's frame is searched one level down.
Window FindClassWindow(Window parent, const std::string& windowClass, int depth) {
  Window root = 0, parentOut = 0, *children = nullptr;
  unsigned int count = 0;
  if (!XQueryTree(fl_display, parent, &root, &parentOut, &children, &count)) return 0;
  Window found = 0;
  for (unsigned int i = count; i-- > 0 && !found;) {
    if (HasClass(children[i], windowClass))
      found = children[i];
    else if (depth > 0)
      found = FindClassWindow(children[i], windowClass, depth - 1);
  }
  if (children) XFree(children);
  return found;
}

// The modal box.
class TMessageDialog {
 public:
  TMessageDialog(const std::string& text, const std::string& caption, uint32_t flags)
      : caption_(caption), text_(EscapeAt(text)) {
    fl_font(FL_HELVETICA, 14);
    int tw = 400, th = 0;
    fl_measure(text_.c_str(), tw, th, 0);
    tw = std::max(tw + 10, 180);  // the label keeps a margin inside its box
    if (th < 40) th = 40;
    const int w = 80 + tw + 20, h = 20 + th + 55;
    window_ = new Fl_Window(w, h);
    window_->copy_label(caption_.c_str());
    icon_ = new Fl_Box(15, 15, 50, 50);
    icon_->box(FL_THIN_UP_BOX);
    icon_->labelfont(FL_HELVETICA_BOLD);
    icon_->labelsize(34);
    icon_->color(FL_WHITE);
    const uint32_t icon = flags & 0xF0;
    icon_->label(icon == kpMbIconError ? "X" : icon == kpMbIconWarning ? "!" : "i");
    icon_->labelcolor(icon == kpMbIconError     ? FL_RED
                      : icon == kpMbIconWarning ? fl_rgb_color(200, 150, 0)
                                                : FL_BLUE);
    text_box_ = new Fl_Box(80, 15, tw, th);
    text_box_->label(text_.c_str());
    text_box_->labelfont(FL_HELVETICA);
    text_box_->labelsize(14);
    text_box_->align(FL_ALIGN_LEFT | FL_ALIGN_INSIDE | FL_ALIGN_WRAP);
    ok_ = new Fl_Return_Button(w - 100, h - 40, 85, 27, "OK");
    ok_->callback([](Fl_Widget* b, void*) { b->window()->hide(); });
    window_->end();
    window_->set_modal();
    window_->callback([](Fl_Widget* wnd, void*) { wnd->hide(); });  // Escape and the close box
  }
  ~TMessageDialog() { delete window_; }
  TMessageDialog(const TMessageDialog&) = delete;
  TMessageDialog& operator=(const TMessageDialog&) = delete;

  void Show(Fl_Window* owner) {
    if (owner && owner->shown())
      window_->position(owner->x() + (owner->w() - window_->w()) / 2, owner->y() + (owner->h() - window_->h()) / 2);
    else
      window_->position((Fl::w() - window_->w()) / 2, (Fl::h() - window_->h()) / 2);
    window_->show();
    kpFltkWriteTitle(window_);
    ok_->take_focus();
    while (window_->shown()) Fl::wait();
  }

 private:
  // '@' starts a symbol in a label; "@@" draws it.
  static std::string EscapeAt(const std::string& text) {
    std::string out;
    for (char c : text) {
      out += c;
      if (c == '@') out += '@';
    }
    return out;
  }
  std::string caption_, text_;
  Fl_Window* window_ = nullptr;
  Fl_Box* icon_ = nullptr;
  Fl_Box* text_box_ = nullptr;
  Fl_Return_Button* ok_ = nullptr;
};

class TFltkWindowSystem : public TKpWindowSystem {
 public:
  void ProcessEvents() override {
    kpFltkRefreshAll();
    Fl::check();
  }
  void SetBusyCursor(bool busy) override {
    for (const TAttached& a : Attached())
      if (a.Window->shown()) a.Window->cursor(busy ? FL_CURSOR_WAIT : FL_CURSOR_DEFAULT);
    Fl::flush();
  }
  int32_t MessageBox(kpHwnd owner, const std::string& text, const std::string& caption, uint32_t flags) override {
    kpFltkRefreshAll();
    const TAttached* a = FindAttached(owner);
    TMessageDialog dialog(text, caption, flags);
    dialog.Show(a ? a->Window : nullptr);
    return kpIdOk;
  }
  void BringToFront(kpHwnd window) override {
    const TAttached* a = FindAttached(window);
    if (!a || !a->Window->shown()) return;
    a->Window->show();  // maps an iconified window and raises it
    XEvent e{};
    e.xclient.type = ClientMessage;
    e.xclient.window = fl_xid(a->Window);
    e.xclient.message_type = XInternAtom(fl_display, "_NET_ACTIVE_WINDOW", False);
    e.xclient.format = 32;
    e.xclient.data.l[0] = 1;  // from an application
    e.xclient.data.l[1] = CurrentTime;
    XSendEvent(fl_display, RootWindow(fl_display, fl_screen), False,
               SubstructureRedirectMask | SubstructureNotifyMask, &e);
    XFlush(fl_display);
  }
  bool PostToOtherProcess(const std::string& windowClass, uint32_t message, uintptr_t wParam,
                          intptr_t lParam) override {
    const Window target = FindClassWindow(RootWindow(fl_display, fl_screen), windowClass, 2);
    if (!target) return false;
    XEvent e{};
    e.xclient.type = ClientMessage;
    e.xclient.window = target;
    e.xclient.message_type = MessageAtom();
    e.xclient.format = 32;
    e.xclient.data.l[0] = static_cast<long>(message);
    e.xclient.data.l[1] = static_cast<long>(wParam);
    e.xclient.data.l[2] = static_cast<long>(lParam);
    const bool sent = XSendEvent(fl_display, target, False, NoEventMask, &e) != 0;
    XSync(fl_display, False);
    return sent;
  }
};

TFltkWindowSystem& System() {
  static TFltkWindowSystem system;
  return system;
}

}  // namespace

bool kpFltkOpen() {
  if (!fl_display) {
    const char* name = std::getenv("DISPLAY");
    if (!name || !*name) return false;
    Display* display = XOpenDisplay(nullptr);
    if (!display) return false;
    fl_open_display(display);
    Fl::add_system_handler(SystemHandler, nullptr);
    // The class of every other window (boxes, menus): FLTK would give them
    // the first class set on a window, and a second instance could take a
    // box for the main window.
    Fl_Window::default_xclass("Kelmora");
    Fl::scheme("gtk+");
  }
  kpSetWindowSystem(&System());
  return true;
}

void kpFltkClose() {
  if (kpWindowSystem() == &System()) kpSetWindowSystem(nullptr);
}

void kpFltkAttach(Fl_Window* window, kpHwnd handle, const std::string& windowClass, std::function<void()> refresh) {
  kpFltkDetach(window);
  Attached().push_back(TAttached{window, handle, windowClass, std::move(refresh)});
  window->xclass(Attached().back().Class.c_str());
}

void kpFltkDetach(Fl_Window* window) {
  Attached().remove_if([window](const TAttached& a) { return a.Window == window; });
}

void kpFltkWriteTitle(Fl_Window* window) {
  if (!window->shown() || !window->label()) return;
  Xutf8SetWMProperties(fl_display, fl_xid(window), window->label(), window->label(), nullptr, 0, nullptr, nullptr,
                       nullptr);
  XFlush(fl_display);
}

void kpFltkRefreshAll() {
  for (const TAttached& a : Attached())
    if (a.Refresh) a.Refresh();
}

// The font library keeps its configuration caches until the process ends;
// the leak checker of the sanitizer builds is told not to report them.
// (Only the sanitizer runtime asks for these; other builds never call them.)
// The list of used suppressions is not printed: the programs' standard
// error stays theirs.
extern "C" const char* __lsan_default_suppressions();
extern "C" const char* __lsan_default_suppressions() { return "leak:libfontconfig.so\n"; }
extern "C" const char* __lsan_default_options();
extern "C" const char* __lsan_default_options() { return "print_suppressions=0"; }
