// The server-selection dialog as a console prompt ("OrvaneDB Server
// Selection"): the names numbered from 1, the first one preselected.
#pragma once
#include <string>
#include <vector>

// Answers true with the chosen name (an empty answer takes the first name;
// a number or a name picks that one; anything else asks again); false, with
// `chosen` empty, at the end of input or without names.
bool ShowPickServerDialog(const std::vector<std::string>& names, std::string& chosen);

void vxpvPickServerFrmStartup();
void vxpvPickServerFrmShutdown();
