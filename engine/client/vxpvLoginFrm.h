// The log-on dialog as a console prompt ("OrvaneDB Server Log On").
#pragma once
#include <string>

// Asks for user name and password, each prefilled from the arguments (an
// empty answer keeps the prefilled value). An empty user name or password
// beeps and asks for it again. On confirmation copies both back and answers
// true; at the end of input answers false and leaves the arguments.
bool ShowLoginDialog(std::string& userName, std::string& password);

// Unit start-up (installs vxLoginHook) and end (clears it).
void vxpvLoginFrmStartup();
void vxpvLoginFrmShutdown();
