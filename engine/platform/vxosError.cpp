// Operating-system error codes.
#include "vxosError.h"

#include <cerrno>
#include <cstring>

namespace vxos {

int32_t GetLastError() { return errno; }

void SetLastError(int32_t code) { errno = code; }

std::string SysErrorMessage(int32_t code) {
  char buf[256];
  buf[0] = 0;
  // GNU strerror_r may return a static string instead of filling buf.
  const char* text = strerror_r(code, buf, sizeof buf);
  return text ? std::string(text) : std::string();
}

}  // namespace vxos
