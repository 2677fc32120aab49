// The framework's database errors.
#include "vxdfErrors.h"

#include <cstdarg>

#include "vxllComponents.h"

std::string EDatabaseError::ebComposeMessage() const { return GetRawMessage(); }

EUpdateError EUpdateError::Create(std::string_view message, int32_t errorCode, int32_t previousError,
                                  std::string_view originalMessage) {
  EUpdateError e;
  e.ebInitMsg(message);
  e.updateErrorCode_ = errorCode;
  e.previousError_ = previousError;
  e.original_ = originalMessage;
  return e;
}

void vxdfDatabaseError(std::string_view message, const TvxComponentRoot* component) {
  if (component && !component->GetName().empty())
    throw EDatabaseError::CreateMsg(component->GetName() + ": " + std::string(message));
  throw EDatabaseError::CreateMsg(message);
}

void vxdfDatabaseErrorFmt(const TvxComponentRoot* component, const char* fmt, ...) {
  va_list a;
  va_start(a, fmt);
  std::string text = vxFormatV(fmt, a);
  va_end(a);
  vxdfDatabaseError(text, component);
}
