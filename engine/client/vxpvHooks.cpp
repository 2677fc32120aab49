// Platform hooks of the client layer on Linux, without a window system.
#include "vxpvHooks.h"

#include <atomic>
#include <iostream>
#include <termios.h>
#include <unistd.h>

TvxLoginHook vxLoginHook;
TvxPickServerHook vxPickServerHook;
std::function<void()> vxTerminateHook;
std::function<void()> vxProcessMessagesHook;
std::function<IvxTimer*()> vxTimerFactoryHook;
TvxMessageDialogHook vxMessageDialogHook;

namespace {
std::atomic<uint64_t> g_beeps{0};

class TStandardConsole : public IvxConsole {
 public:
  std::optional<std::string> ReadLine(const std::string& prompt, bool secret) override {
    std::cout << prompt << std::flush;
    termios saved{};
    bool hide = secret && isatty(STDIN_FILENO) && tcgetattr(STDIN_FILENO, &saved) == 0;
    if (hide) {
      termios quiet = saved;
      quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
      tcsetattr(STDIN_FILENO, TCSANOW, &quiet);
    }
    std::string line;
    bool ok = static_cast<bool>(std::getline(std::cin, line));
    if (hide) {
      tcsetattr(STDIN_FILENO, TCSANOW, &saved);
      std::cout << '\n';
    }
    if (!ok) return std::nullopt;
    if (!line.empty() && line.back() == '\r') line.pop_back();
    return line;
  }
  void WriteLine(const std::string& text) override { std::cout << text << '\n' << std::flush; }
};

TStandardConsole g_standard;
std::atomic<IvxConsole*> g_console{nullptr};
}  // namespace

IvxConsole& vxpvConsole() {
  IvxConsole* c = g_console.load(std::memory_order_acquire);
  return c ? *c : g_standard;
}

void vxpvSetConsole(IvxConsole* console) { g_console.store(console, std::memory_order_release); }

void vxMessageBeep(uint32_t) { g_beeps.fetch_add(1, std::memory_order_relaxed); }
uint64_t vxpvBeepCount() { return g_beeps.load(std::memory_order_relaxed); }
