// Thread message queues, message windows and semaphores.
#include "vxosMessages.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <vector>

namespace vxos {
namespace msgdetail {

struct TQueue;

// A message sent from another thread, waiting for its result.
struct TSent {
  TMsg Msg;
  intptr_t Result = 0;
  bool Done = false;               // guarded by Sender->M
  std::shared_ptr<TQueue> Sender;  // the waiting thread's queue
};

// The message queue of one thread.
struct TQueue {
  uint32_t ThreadId = 0;
  std::mutex M;
  std::condition_variable Cv;  // posted or sent message, a sent result, a semaphore release
  std::deque<TMsg> Posted;
  std::deque<std::shared_ptr<TSent>> Sent;
  bool Closed = false;  // the thread has ended
};

struct TWindow {
  std::shared_ptr<TQueue> Queue;
  TWndProc Proc;
};

// Live queues by thread id and live windows by handle. Never destroyed, so
// that threads ending during process exit still find it.
struct TRegistry {
  std::mutex M;
  std::unordered_map<uint32_t, std::shared_ptr<TQueue>> Queues;
  std::unordered_map<THwnd, std::shared_ptr<TWindow>> Windows;
  THwnd LastWindow = 0;
};

TRegistry& Registry() {
  static TRegistry* r = new TRegistry;
  return *r;
}

void Complete(const std::shared_ptr<TSent>& s, intptr_t result) {
  std::lock_guard<std::mutex> g(s->Sender->M);
  s->Result = result;
  s->Done = true;
  s->Sender->Cv.notify_all();
}

void CloseQueue(const std::shared_ptr<TQueue>& q) {
  std::vector<std::shared_ptr<TWindow>> gone;  // released outside the lock
  {
    TRegistry& r = Registry();
    std::lock_guard<std::mutex> g(r.M);
    auto it = r.Queues.find(q->ThreadId);
    if (it != r.Queues.end() && it->second == q) r.Queues.erase(it);
    for (auto w = r.Windows.begin(); w != r.Windows.end();) {
      if (w->second->Queue == q) {
        gone.push_back(std::move(w->second));
        w = r.Windows.erase(w);
      } else {
        ++w;
      }
    }
  }
  std::deque<std::shared_ptr<TSent>> pending;
  {
    std::lock_guard<std::mutex> g(q->M);
    q->Closed = true;
    q->Posted.clear();
    pending.swap(q->Sent);
  }
  for (auto& s : pending) Complete(s, 0);
}

struct TQueueHolder {
  std::shared_ptr<TQueue> Q;
  ~TQueueHolder() {
    if (Q) CloseQueue(Q);
  }
};
thread_local TQueueHolder t_queue;

std::shared_ptr<TQueue> CurrentQueue() {
  if (!t_queue.Q) {
    auto q = std::make_shared<TQueue>();
    q->ThreadId = GetCurrentThreadId();
    TRegistry& r = Registry();
    std::lock_guard<std::mutex> g(r.M);
    r.Queues[q->ThreadId] = q;
    t_queue.Q = q;
  }
  return t_queue.Q;
}

std::shared_ptr<TWindow> FindWindow(THwnd h) {
  if (!h) return nullptr;
  TRegistry& r = Registry();
  std::lock_guard<std::mutex> g(r.M);
  auto it = r.Windows.find(h);
  return it == r.Windows.end() ? nullptr : it->second;
}

bool Post(const std::shared_ptr<TQueue>& q, const TMsg& msg) {
  std::lock_guard<std::mutex> g(q->M);
  if (q->Closed) return false;
  q->Posted.push_back(msg);
  q->Cv.notify_all();
  return true;
}

// Runs every message sent to `q` (the calling thread's queue).
void DeliverSent(const std::shared_ptr<TQueue>& q) {
  for (;;) {
    std::shared_ptr<TSent> s;
    {
      std::lock_guard<std::mutex> g(q->M);
      if (q->Sent.empty()) return;
      s = q->Sent.front();
      q->Sent.pop_front();
    }
    intptr_t result = 0;
    try {
      auto w = FindWindow(s->Msg.Hwnd);
      if (w && w->Queue == q) result = w->Proc(s->Msg.Hwnd, s->Msg.Message, s->Msg.WParam, s->Msg.LParam);
    } catch (...) {
      Complete(s, 0);
      throw;
    }
    Complete(s, result);
  }
}

}  // namespace msgdetail

using namespace msgdetail;

// ---- windows ----------------------------------------------------------------------

THwnd CreateMessageWindow(TWndProc proc) {
  auto w = std::make_shared<TWindow>();
  w->Queue = CurrentQueue();
  w->Proc = std::move(proc);
  TRegistry& r = Registry();
  std::lock_guard<std::mutex> g(r.M);
  THwnd h = ++r.LastWindow;
  r.Windows.emplace(h, std::move(w));
  return h;
}

bool DestroyMessageWindow(THwnd window) {
  std::shared_ptr<TWindow> w;  // released outside the lock (the procedure may hold objects)
  TRegistry& r = Registry();
  std::lock_guard<std::mutex> g(r.M);
  auto it = r.Windows.find(window);
  if (it == r.Windows.end()) return false;
  w = std::move(it->second);
  r.Windows.erase(it);
  return true;
}

bool IsWindow(THwnd window) { return FindWindow(window) != nullptr; }

uint32_t GetWindowThreadId(THwnd window) {
  auto w = FindWindow(window);
  return w ? w->Queue->ThreadId : 0;
}

// ---- posting, sending, taking ---------------------------------------------------------

bool PostMessage(THwnd window, uint32_t message, uintptr_t wParam, intptr_t lParam) {
  auto w = FindWindow(window);
  return w && Post(w->Queue, TMsg{window, message, wParam, lParam});
}

bool PostThreadMessage(uint32_t threadId, uint32_t message, uintptr_t wParam, intptr_t lParam) {
  std::shared_ptr<TQueue> q;
  {
    TRegistry& r = Registry();
    std::lock_guard<std::mutex> g(r.M);
    auto it = r.Queues.find(threadId);
    if (it == r.Queues.end()) return false;
    q = it->second;
  }
  return Post(q, TMsg{0, message, wParam, lParam});
}

intptr_t SendMessage(THwnd window, uint32_t message, uintptr_t wParam, intptr_t lParam) {
  auto w = FindWindow(window);
  if (!w) return 0;
  auto me = CurrentQueue();
  if (w->Queue == me) return w->Proc(window, message, wParam, lParam);

  auto s = std::make_shared<TSent>();
  s->Msg = TMsg{window, message, wParam, lParam};
  s->Sender = me;
  {
    std::lock_guard<std::mutex> g(w->Queue->M);
    if (w->Queue->Closed) return 0;
    w->Queue->Sent.push_back(s);
    w->Queue->Cv.notify_all();
  }
  w.reset();
  std::unique_lock<std::mutex> lk(me->M);
  while (!s->Done) {
    if (!me->Sent.empty()) {
      lk.unlock();
      DeliverSent(me);
      lk.lock();
      continue;
    }
    me->Cv.wait(lk);
  }
  return s->Result;
}

bool PeekMessage(TMsg& msg, bool remove) {
  auto me = CurrentQueue();
  DeliverSent(me);
  std::lock_guard<std::mutex> g(me->M);
  if (me->Posted.empty()) return false;
  msg = me->Posted.front();
  if (remove) me->Posted.pop_front();
  return true;
}

void WaitMessage() {
  auto me = CurrentQueue();
  std::unique_lock<std::mutex> lk(me->M);
  me->Cv.wait(lk, [&] { return !me->Posted.empty() || !me->Sent.empty(); });
}

intptr_t DispatchMessage(const TMsg& msg) {
  auto w = FindWindow(msg.Hwnd);
  return w ? w->Proc(msg.Hwnd, msg.Message, msg.WParam, msg.LParam) : 0;
}

intptr_t DefWindowProc(THwnd, uint32_t, uintptr_t, intptr_t) { return 0; }

// ---- semaphores -------------------------------------------------------------------------

class TSemaphore {
 public:
  std::mutex M;
  std::condition_variable Cv;
  int32_t Count = 0;
  int32_t Maximum = 1;
  // Queues of threads in MsgWaitForSemaphore, woken on release.
  std::vector<std::shared_ptr<TQueue>> Observers;

  bool TryTake() {
    std::lock_guard<std::mutex> g(M);
    if (Count <= 0) return false;
    --Count;
    return true;
  }
};

TSemaphoreHandle CreateSemaphore(int32_t initial, int32_t maximum) {
  auto* s = new TSemaphore;
  s->Maximum = std::max(maximum, 1);
  s->Count = std::clamp(initial, 0, s->Maximum);
  return s;
}

void CloseSemaphore(TSemaphoreHandle h) noexcept { delete h; }

bool ReleaseSemaphore(TSemaphoreHandle h, int32_t count) noexcept {
  if (!h || count <= 0) return false;
  std::vector<std::shared_ptr<TQueue>> observers;
  {
    // Notified under the lock: a waiter may close the semaphore as soon as
    // the lock is free.
    std::lock_guard<std::mutex> g(h->M);
    if (count > h->Maximum - h->Count) return false;
    h->Count += count;
    observers = h->Observers;
    h->Cv.notify_all();
  }
  for (auto& q : observers) {
    std::lock_guard<std::mutex> g(q->M);
    q->Cv.notify_all();
  }
  return true;
}

uint32_t WaitForSemaphore(TSemaphoreHandle h, uint32_t timeoutMs) noexcept {
  if (!h) return WaitFailed;
  std::unique_lock<std::mutex> lk(h->M);
  auto ready = [&] { return h->Count > 0; };
  if (timeoutMs == Infinite)
    h->Cv.wait(lk, ready);
  else if (!h->Cv.wait_for(lk, std::chrono::milliseconds(timeoutMs), ready))
    return WaitTimeout;
  --h->Count;
  return WaitObject0;
}

uint32_t MsgWaitForSemaphore(TSemaphoreHandle h, uint32_t timeoutMs) {
  if (!h) return WaitFailed;
  auto me = CurrentQueue();
  {
    std::lock_guard<std::mutex> g(h->M);
    h->Observers.push_back(me);
  }
  // Lock order: the queue, then the semaphore (TryTake). Releases take the
  // semaphore's lock and the queue's one after the other, never both.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs == Infinite ? 0 : timeoutMs);
  uint32_t result;
  {
    std::unique_lock<std::mutex> lk(me->M);
    for (;;) {
      if (h->TryTake()) {
        result = WaitObject0;
        break;
      }
      if (!me->Sent.empty()) {
        result = WaitObject0 + 1;
        break;
      }
      if (timeoutMs == Infinite) {
        me->Cv.wait(lk);
      } else {
        if (std::chrono::steady_clock::now() >= deadline) {
          result = WaitTimeout;
          break;
        }
        me->Cv.wait_until(lk, deadline);
      }
    }
  }
  {
    std::lock_guard<std::mutex> g(h->M);
    auto it = std::find(h->Observers.begin(), h->Observers.end(), me);
    if (it != h->Observers.end()) h->Observers.erase(it);
  }
  return result;
}

}  // namespace vxos
