// Operating-system error codes.
//
// Stands for GetLastError/SetLastError and FormatMessage: on Linux the last
// error is the thread's errno, and the message text is strerror's.
#pragma once
#include <cstdint>
#include <string>

namespace vxos {

// The calling thread's last system error (errno); 0 when none.
int32_t GetLastError();
void SetLastError(int32_t code);

// The system's text for an error number, without a trailing newline.
std::string SysErrorMessage(int32_t code);

}  // namespace vxos
