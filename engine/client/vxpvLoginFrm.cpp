// The log-on dialog as a console prompt ("OrvaneDB Server Log On").
#include "vxpvLoginFrm.h"

#include "vxpvHooks.h"

bool ShowLoginDialog(std::string& userName, std::string& password) {
  IvxConsole& con = vxpvConsole();
  con.WriteLine("OrvaneDB Server Log On");
  std::string user = userName, pass = password;
  // With a preset user name the password is asked first.
  bool askUser = user.empty();
  for (;;) {
    if (askUser) {
      std::optional<std::string> line = con.ReadLine(user.empty() ? "User name: " : "User name [" + user + "]: ", false);
      if (!line) return false;
      if (!line->empty()) user = *line;
    }
    askUser = true;
    if (user.empty()) {
      vxMessageBeep();
      continue;
    }
    std::optional<std::string> line = con.ReadLine("Password: ", true);
    if (!line) return false;
    if (!line->empty()) pass = *line;
    if (pass.empty()) {
      vxMessageBeep();
      askUser = false;
      continue;
    }
    userName = user;
    password = pass;
    return true;
  }
}

void vxpvLoginFrmStartup() { vxLoginHook = ShowLoginDialog; }
void vxpvLoginFrmShutdown() { vxLoginHook = nullptr; }
