// Utility windows for message threads, over the platform layer's message
// windows (vxosMessages).
//
// A utility window is a message window of the calling thread. A window made
// for a method (a message thread's dispatch method) hands every message to
// that method; one made without a method runs vxUtilWindowProc. Window
// procedure thunks (code written into executable memory that binds a
// method to a window procedure) are not used: a table
// from window handle to method and thread object stands in for them.
//
// Invariants:
// W1. The table holds exactly the utility windows allocated and not yet
//     deallocated; it is read and changed only under the unit's padlock,
//     and no method runs while the padlock is held.
// W2. A window procedure finds its method through the table at each
//     message, so a window whose entry is gone gets the plain procedure.
#pragma once
#include <cstddef>

#include "vxllThreads.h"

// The message that destroys a utility window (0xB021).
constexpr uint32_t vxUtilWindowDestroyMessage = 0xB021;

// A new hidden window of the calling thread; its messages go to `method`
// when it is set, else to vxUtilWindowProc.
vxos::THwnd AllocateUtilWindow(TvxWndMethod method, TvxThread* thread);
// Sends the window 0xB021 and forgets its method. A window with a method
// stays until its thread ends (the method decides what 0xB021 does; a
// message thread hands it to the default procedure).
void DeallocateUtilWindow(vxos::THwnd window);
// The plain procedure: 0xB021 destroys the window and answers 0; every
// other message goes to the default window procedure.
intptr_t vxUtilWindowProc(vxos::THwnd window, uint32_t message, uintptr_t wParam, intptr_t lParam);
// Utility windows allocated and not deallocated (the table's size).
size_t vxpvUtilWindowCount();
// The thread object a window was allocated for, or nullptr.
TvxThread* vxpvUtilWindowThread(vxos::THwnd window);

void vxpvWindowHandleStartup();
void vxpvWindowHandleShutdown();
