// Thread message queues, message windows and semaphores.
//
// Stands for the Windows user interface's per-thread message queues and
// windows (PostMessage, PostThreadMessage, SendMessage, PeekMessage,
// WaitMessage, DispatchMessage, DefWindowProc, DestroyWindow, IsWindow,
// GetWindowThreadProcessId, MsgWaitForMultipleObjects with QS_SENDMESSAGE)
// and for the kernel semaphore that such a wait combines with
// (CreateSemaphore, ReleaseSemaphore, WaitForSingleObject, CloseHandle).
// Built on the C++ standard library only.
//
// A window here shows nothing: it is a handle (a number, never 0, never
// reused) registered with a window procedure and with the message queue of
// the thread that created it. It serves as the address of messages for that
// thread, which is all the engine asks of its windows.
//
// Rules:
// 1. A thread gets its queue on first use of any routine here. The queue
//    goes when the thread ends; its windows are destroyed with it, and
//    messages sent to it that were not yet delivered answer 0 to their
//    senders.
// 2. Posted messages wait in order of posting until the thread takes them
//    with PeekMessage.
// 3. SendMessage to a window of the calling thread calls its procedure at
//    once. To a window of another thread it queues the call there and waits;
//    the owning thread runs it inside its next PeekMessage, or when a
//    MsgWaitForSemaphore returns for it and the thread then peeks. While
//    waiting, the sender delivers the messages sent to its own queue, so two
//    threads that send to each other do not lock up.
// 4. A window procedure that raises while serving a message sent from
//    another thread still answers the sender (0); the exception goes on in
//    the thread that ran the procedure.
#pragma once
#include <cstdint>
#include <functional>

#include "vxosSync.h"

namespace vxos {

// ---- messages and windows --------------------------------------------------------
using THwnd = uintptr_t;  // a window handle; 0 = none

constexpr uint32_t WM_NULL = 0x0000;
constexpr uint32_t WM_QUIT = 0x0012;
constexpr uint32_t WM_USER = 0x0400;

// One queued message (the MSG record).
struct TMsg {
  THwnd Hwnd = 0;  // 0: posted to the thread, not to a window
  uint32_t Message = 0;
  uintptr_t WParam = 0;
  intptr_t LParam = 0;
};

// Window procedure: (window, message, wparam, lparam) -> result.
using TWndProc = std::function<intptr_t(THwnd, uint32_t, uintptr_t, intptr_t)>;

// A new window of the calling thread whose messages go to `proc`.
THwnd CreateMessageWindow(TWndProc proc);
// Forgets the window; false when it is not a window (any more). Messages
// still queued for it are dispatched to nothing (result 0).
bool DestroyMessageWindow(THwnd window);
bool IsWindow(THwnd window);
// Id of the thread that owns the window; 0 when it is not a window.
uint32_t GetWindowThreadId(THwnd window);

// Queues a message for the window's thread; false when it is not a window.
bool PostMessage(THwnd window, uint32_t message, uintptr_t wParam, intptr_t lParam);
// Queues a message (no window) for the thread; false when the thread has
// no queue (never used one, or ended).
bool PostThreadMessage(uint32_t threadId, uint32_t message, uintptr_t wParam, intptr_t lParam);
// Calls the window's procedure in its thread and answers its result (rule
// 3); 0 when it is not a window or its thread ends first.
intptr_t SendMessage(THwnd window, uint32_t message, uintptr_t wParam, intptr_t lParam);

// Delivers the messages sent to the calling thread, then answers the
// oldest posted message (removing it when `remove`); false when none waits.
bool PeekMessage(TMsg& msg, bool remove);
// Blocks until a message is posted to the calling thread or sent to it (a
// message already waiting returns at once). Delivers nothing.
void WaitMessage();
// Hands a posted message to its window's procedure and answers the result;
// 0 for a message without a (live) window.
intptr_t DispatchMessage(const TMsg& msg);
// The default window procedure: this system has no built-in messages, so it
// answers 0 to every message.
intptr_t DefWindowProc(THwnd window, uint32_t message, uintptr_t wParam, intptr_t lParam);

// ---- semaphores ---------------------------------------------------------------------
class TSemaphore;
using TSemaphoreHandle = TSemaphore*;

// A semaphore with a count from 0 to `maximum` (maximum >= 1), starting at
// `initial`. Never fails short of memory (throws std::bad_alloc).
TSemaphoreHandle CreateSemaphore(int32_t initial, int32_t maximum);
// Frees it; nullptr is ignored. No thread may wait on it any more.
void CloseSemaphore(TSemaphoreHandle h) noexcept;
// Raises the count by `count`; false (count unchanged) when that would pass
// the maximum or the handle is null.
bool ReleaseSemaphore(TSemaphoreHandle h, int32_t count = 1) noexcept;
// Waits up to timeoutMs (Infinite: without limit) until the count is above
// 0 and takes one; WaitObject0, WaitTimeout, or WaitFailed for null.
uint32_t WaitForSemaphore(TSemaphoreHandle h, uint32_t timeoutMs) noexcept;
// As WaitForSemaphore, but also returns WaitObject0 + 1 as soon as a
// message sent from another thread waits for the calling thread (without
// delivering it: PeekMessage does that).
uint32_t MsgWaitForSemaphore(TSemaphoreHandle h, uint32_t timeoutMs);

}  // namespace vxos
