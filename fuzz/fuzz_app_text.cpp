// Texts the programs take from outside: connection strings (command line,
// profiles), corlane's switches, stored values formatted by field-type
// code, numbers with a decimal comma, path components. Input: a mode byte,
// then the text. None of them raises; what they answer comes from the text.
#include <string>

#include "KelBaseClasses.h"
#include "KelDBEngines.h"
#include "KelSysUtils.h"
#include "corlaneUnit.h"
#include "vxFuzz.h"

namespace {
TDBEngine& Engine() {
  static TDBEngine* engine = new TDBEngine();  // kept for the process
  return *engine;
}
}  // namespace

VX_FUZZ_TARGET(app_text) {
  if (size < 1) return 0;
  const uint8_t mode = data[0];
  std::string text(reinterpret_cast<const char*>(data + 1), size - 1);
  switch (mode % 5) {
    case 0: {
      std::string server, alias;
      int32_t protocol = 0;
      Engine().ParseConnectionString(text, server, protocol, alias);
      VX_FUZZ_CHECK(server.size() + alias.size() <= text.size());
      VX_FUZZ_CHECK(protocol == -1 || (protocol >= 0 && protocol <= 4) || protocol == 9);
      break;
    }
    case 1: {
      std::vector<std::string> parameters;
      std::string cur;
      for (char c : text) {
        if (c == '\n') {
          parameters.push_back(cur);
          cur.clear();
        } else {
          cur += c;
        }
      }
      parameters.push_back(cur);
      KelCommandLine() = parameters;
      CorlaneState() = TCorlaneState{};
      ReadSwitches();
      auto fromSome = [&](const std::string& v) {
        if (v.empty()) return true;
        for (const auto& p : parameters)
          if (p.size() >= v.size() && p.compare(p.size() - v.size(), v.size(), v) == 0) return true;
        return false;
      };
      VX_FUZZ_CHECK(fromSome(CorlaneState().Path));
      VX_FUZZ_CHECK(fromSome(CorlaneState().TableName));
      (void)IsDebugSwitch();
      KelCommandLine().clear();
      break;
    }
    case 2: {
      if (text.size() < 2) break;
      const int32_t code = static_cast<int16_t>(static_cast<uint8_t>(text[0]) | (static_cast<uint8_t>(text[1]) << 8));
      std::string out;
      const bool ok = FormatValueByType(text.substr(2), code, out);
      VX_FUZZ_CHECK(ok || out == "Chybné datum");
      std::string b;
      (void)FormatBooleanText(text.substr(2), "Ne", "Ano", b);
      break;
    }
    case 3:
      (void)StrToFloatComma(text, 0);
      (void)StrToCurrencyComma(text, 0);
      break;
    default:
      VX_FUZZ_CHECK(LastPathComponent(text).size() <= text.size());
      VX_FUZZ_CHECK(RemoveChars(text, "\"\\").size() <= text.size());
      break;
  }
  return 0;
}
