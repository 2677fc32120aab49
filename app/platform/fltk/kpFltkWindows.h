// The programs' window system under X11, built with FLTK 1.3.
//
// kpFltkOpen opens the display that DISPLAY names and installs the window
// system of kpApplication.h; it answers false (and installs nothing) when
// there is no DISPLAY or the display cannot be opened, and the program then
// keeps its console form. With the window system:
// - a message box is a modal dialog: the caption as its title, an icon (a
//   red "X" for an error, a yellow "!" for a warning, a blue "i" for
//   information), the text and one "OK" button, centred over the owner's
//   window when it is shown, else on the screen; Return, Escape and the
//   close box dismiss it like the button;
// - ProcessEvents refreshes the attached windows from their models, then
//   runs the waiting events (Fl::check);
// - the busy cursor is the watch cursor over every attached window;
// - a program's window attached with kpFltkAttach carries its window class
//   as its X11 WM_CLASS; every other window (boxes, menus) has the class
//   "Kelmora";
// - window titles are UTF-8 texts (kpFltkWriteTitle).
//
// Messages between processes: a message for a window class that no window
// of this process has is sent to the top-level window of that WM_CLASS
// (compared without regard to case; a window manager's frame is looked
// through) on the same display as an X11 ClientMessage event of type
// "_KELMORA_WINDOW_MESSAGE", format 32, data (message, wParam, lParam).
// The receiving program posts it to the attached window's handle
// (kpPostMessage), so it reaches the window's handler in the next
// ProcessMessages. BringToFront maps and raises the window and asks a
// window manager, when there is one, to activate it (_NET_ACTIVE_WINDOW).
// Main thread only.
#pragma once
#include <functional>
#include <string>

#include "kpApplication.h"

class Fl_Window;

// Opens the display and installs the window system; false without one.
bool kpFltkOpen();
// Removes the window system again (the display stays open); tests.
void kpFltkClose();

// Attaches a program's top-level window: its handle, its window class
// (WM_CLASS, set before the window is shown) and what refreshes it from
// its model (called by ProcessEvents and before a box is shown).
void kpFltkAttach(Fl_Window* window, kpHwnd handle, const std::string& windowClass, std::function<void()> refresh);
void kpFltkDetach(Fl_Window* window);
// Refreshes every attached window from its model.
void kpFltkRefreshAll();
// Writes a shown window's title (its label) as the X11 properties WM_NAME
// and WM_ICON_NAME in the encoding they define (Latin-1 text, else
// compound text). FLTK 1.3 stores the UTF-8 bytes there as Latin-1, so
// clients that read these properties (window lists, xdotool) would see
// "PÅ\u0099evod" for "Převod"; call it after the window is shown and after
// each change of its label.
void kpFltkWriteTitle(Fl_Window* window);
