// The server-selection dialog as a console prompt ("OrvaneDB Server Selection").
#include "vxpvPickServerFrm.h"

#include <cstdlib>
#include <strings.h>

#include "vxpvHooks.h"

bool ShowPickServerDialog(const std::vector<std::string>& names, std::string& chosen) {
  chosen.clear();
  if (names.empty()) return false;
  IvxConsole& con = vxpvConsole();
  con.WriteLine("OrvaneDB Server Selection");
  for (size_t i = 0; i < names.size(); ++i) con.WriteLine("  " + std::to_string(i + 1) + ". " + names[i]);
  for (;;) {
    std::optional<std::string> line = con.ReadLine("Login to: [" + names[0] + "] ", false);
    if (!line) return false;
    if (line->empty()) {
      chosen = names[0];
      return true;
    }
    char* end = nullptr;
    long n = std::strtol(line->c_str(), &end, 10);
    if (end && *end == '\0' && n >= 1 && static_cast<size_t>(n) <= names.size()) {
      chosen = names[static_cast<size_t>(n - 1)];
      return true;
    }
    for (const std::string& name : names)
      if (strcasecmp(name.c_str(), line->c_str()) == 0) {
        chosen = name;
        return true;
      }
  }
}

void vxpvPickServerFrmStartup() { vxPickServerHook = ShowPickServerDialog; }
void vxpvPickServerFrmShutdown() { vxPickServerHook = nullptr; }
