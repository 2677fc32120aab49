// The client's data-access exception (EvxDatabaseError) and the two default log-on strings.
#include "vxdbBase.h"

#include "vxdfDataSet.h"

std::string vxDefaultUserName;
std::string vxDefaultPassword;

namespace {
bool IsTrimmed(char c) { return static_cast<unsigned char>(c) <= ' '; }
}  // namespace

std::string EvxDatabaseError::ErrorCodeText(int32_t code) const { return vxErrorCodeMessage(code); }

std::string EvxDatabaseError::ComponentName(const TvxComponentRoot* component) const {
  if (!component) return "<nil pointer>";
  if (auto* field = dynamic_cast<const TField*>(component))
    return ComponentName(field->GetDataSet()) + " (FieldName: " + field->GetFullName() + ")";
  if (!component->GetName().empty()) return component->GetName();
  return vxFormat("<unnamed %s instance>", component->ClassName());
}

std::string EvxDatabaseError::GetErrorText() const {
  std::string_view text = GetRawMessage();
  while (!text.empty() && IsTrimmed(text.front())) text.remove_prefix(1);
  while (!text.empty() && IsTrimmed(text.back())) text.remove_suffix(1);
  size_t marker = text.find(vxCodeTextMarker);
  if (marker == std::string_view::npos && !text.empty()) return std::string(text);
  std::string out;
  if (marker != std::string_view::npos) out.append(text.substr(0, marker));
  out.append(ErrorCodeText(GetErrorCode()));
  if (marker != std::string_view::npos) {
    if (out.size() > 1 && out.back() != '.') out.push_back('.');
    out.append(text.substr(marker + vxCodeTextMarker.size()));
  }
  return out;
}

std::string EvxDatabaseError::ebComposeMessage() const {
  std::string prefix = withComponent_ ? "OrvaneDB: " + componentName_ + ": " : std::string();
  if (!hasCode_) return prefix + vxFormat("%s [no error code]", GetErrorText().c_str());
  const std::string& text = showPassed_ ? passed_ : GetErrorText();
  return prefix + vxFormat("%s [$%X/%d]", text.c_str(), GetErrorCode(), GetErrorCode());
}

void EvxDatabaseError::dbeInitCode(const TvxComponentRoot* component, bool withComponent, int32_t code) {
  // D2: the pending text of the same code becomes the message.
  auto pending = EvxBaseException::GetPendingError();
  if (pending.first == code && !pending.second.empty()) {
    dbeInitCodeMsg(component, withComponent, pending.second, code);
    return;
  }
  withComponent_ = withComponent;
  if (withComponent) componentName_ = ComponentName(component);
  ebInitCode(code);
  EvxBaseException::StorePendingError(0, {});  // D1
}

void EvxDatabaseError::dbeInitCodeMsg(const TvxComponentRoot* component, bool withComponent, std::string_view message,
                                      int32_t code) {
  withComponent_ = withComponent;
  if (withComponent) componentName_ = ComponentName(component);
  showPassed_ = !withComponent;
  passed_ = message;
  ebInitCodeMsg(code, message);
  EvxBaseException::StorePendingError(0, {});  // D1
}

void EvxDatabaseError::dbeInitMsg(const TvxComponentRoot* component, bool withComponent, std::string_view message) {
  withComponent_ = withComponent;
  if (withComponent) componentName_ = ComponentName(component);
  ebInitMsg(message);
  EvxBaseException::StorePendingError(0, {});  // D1
}

void vxdbBaseStartup() {
  vxDefaultUserName.clear();
  vxDefaultPassword.clear();
}

void vxdbBaseShutdown() {
  vxDefaultUserName.clear();
  vxDefaultPassword.clear();
}
