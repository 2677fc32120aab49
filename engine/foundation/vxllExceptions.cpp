// Coded exceptions of the engine, the error table and the per-thread pending error.
#include "vxllExceptions.h"

#include <cxxabi.h>
#include <strings.h>

#include <cstdlib>
#include <map>
#include <mutex>
#include <new>
#include <system_error>
#include <typeinfo>

namespace {

struct TvxPendingError {
  int32_t code = 0;
  std::string text;
};
thread_local TvxPendingError t_pending;

struct TvxErrorText {
  int32_t code;
  const char* text;
};

// The engine's error table, ordered by code.
constexpr TvxErrorText kErrorTable[] = {
    {8455, "System has been illegally re-entered."},
    {8705, "At beginning of table."},
    {8706, "At end of table."},
    {8708, "Record/Key deleted."},
    {8709, "No current record."},
    {8710, "Could not find record."},
    {8711, "End of BLOB."},
    {8712, "Could not find object."},
    {8961, "Corrupt table/index header."},
    {8962, "Corrupt file - other than header."},
    {8965, "Corrupt index."},
    {9217, "Read failure."},
    {9218, "Write failure."},
    {9221, "Cannot access file. File may be in use by another process."},
    {9473, "Insufficient memory for this operation."},
    {9479, "Table is full."},
    {9486, "Too many clients."},
    {9487, "Too many indexes on table."},
    {9729, "Key violation."},
    {9730, "Minimum validity check failed."},
    {9731, "Maximum validity check failed."},
    {9732, "Field value required."},
    {9733, "Master record missing."},
    {9734, "Master has detail records. Cannot delete or modify."},
    {9740, "Field is blank."},
    {9751, "Expression validity check failed."},
    {9985, "Number is out of range."},
    {9986, "Invalid parameter."},
    {9990, "Invalid handle to the function."},
    {9992, "Cannot open file."},
    {9997, "Index does not exist."},
    {9998, "Invalid offset into the BLOB."},
    {9999, "Invalid descriptor number."},
    {10000, "Invalid field type."},
    {10001, "Invalid field descriptor."},
    {10002, "Invalid field transformation."},
    {10003, "Invalid record structure."},
    {10004, "Invalid descriptor."},
    {10005, "Invalid array of index descriptors."},
    {10009, "Name not unique in this context."},
    {10014, "Unknown database."},
    {10015, "Invalid password given."},
    {10018, "The alias references a directory that does not exist."},
    {10019, "Translate Error. Value out of bounds."},
    {10020, "Cannot set cursor of one table to another."},
    {10021, "Bookmarks do not match table."},
    {10022, "Invalid index name."},
    {10023, "Invalid index descriptor."},
    {10024, "Table does not exist."},
    {10027, "Index already exists."},
    {10029, "Invalid BLOB length."},
    {10030, "Invalid BLOB handle in record buffer."},
    {10031, "Table is open."},
    {10036, "Unknown user name or password."},
    {10038, "Invalid field name."},
    {10039, "Invalid table name."},
    {10042, "Invalid file extension."},
    {10043, "Invalid language Driver."},
    {10050, "Filter handle is invalid"},
    {10051, "Invalid Filter"},
    {10067, "Invalid alias name."},
    {10068, "Invalid name."},
    {10241, "Record locked by another user."},
    {10245, "File is locked."},
    {10249, "Lock time out."},
    {10253, "Object cannot be opened for exclusive use."},
    {10254, "Conflicting lock in this session."},
    {10255, "A deadlock was detected. You need to rollback this transaction."},
    {10256, "A user transaction is already in progress."},
    {10257, "No user transaction is currently in progress."},
    {10258, "Record lock failed."},
    {10259, "Couldn't perform the edit because another user changed the record."},
    {10260, "Couldn't perform the edit because another user deleted or moved the record."},
    {10498, "Insufficient table rights for operation."},
    {10501, "Database is read only."},
    {10502, "Trying to modify read-only field."},
    {10503, "Encrypted tables not supported."},
    {10753, "Field is not a BLOB."},
    {10756, "Operation not applicable."},
    {10757, "Table is not indexed."},
    {10760, "Objects are not owned by the same session."},
    {10763, "Table is read only."},
    {10764, "No associated index."},
    {11047, "Unknown internal operating system error."},
    {11114, "No ServerEngine is connected to the CommandHandler."},
    {11276, "Lost communication with network server."},
    {11278, "Cannot locate or connect to network server."},
    {11896, "General BLOB error."},
    {12039, "Server is incompatible version."},
    {12040, "Higher table level required"},
    {12289, "Capability not supported."},
    {13058, "BLOB has been modified."},
    {13060, "Table already exists."},
    {13062, "Update aborted."},
    {15360, "TvxBaseFile contains invalid data"},
    {15363, "File could not be closed"},
    {15392, "Error when copying a file"},
    {15393, "Error when deleting a file"},
    {15394, "Error when renaming a file"},
    {15409, "Block number is either < 0, or >= number of blocks in file"},
    {15412, "Record reference number is invalid"},
    {15413, "Block read from file is not a data block"},
    {15414, "A TvxServerEngine without file header access factories was detected. Link the unit vxseAllEngines, "
            "which provides them, into the program."},
    {15415, "The table cannot be opened because it was created with a newer version of OrvaneDB."},
    {15416, "Block read from file is not a heap block"},
    {15421, "Block read from file is not a stream block"},
    {15424, "Block read from file is not an index block"},
    {15425, "Index number passed to routine is out of range"},
    {15440, "An error occurred when opening the external file for a file BLOB"},
    {15441, "An error occurred when reading the external file for a file BLOB"},
    {15442, "An error occurred when closing the external file for a file BLOB"},
    {15443, "The transaction was corrupt due to an earlier failure. No commit took place. You need to rollback this "
            "transaction."},
    {15444, "The filter timed out."},
    {15461, "The operation could not be completed in the allotted time."},
    {15465, "The session is not connected to a server engine."},
    {15488, "The cursor dictionaries are incompatible. Verify the correct field types, lengths, units, and decimal "
            "places have been specified."},
    {15489, "The cursors may not reference the same table for this operation."},
    {15490, "BLOB size exceeds maximum size."},
    {15491, "Sub-Engine is incompatible with the selected file header structure."},
    {15492, "Invalid segment number"},
    {15493, "Segment has been deleted"},
    {15494, "Maximum key size has been exceeded"},
    {15495, "Maximum record size has been exceeded"},
    {15496, "Temporary Storage: Invalid block number"},
    {15497, "Temporary Storage: Full"},
    {15498, "Incompatible stream"},
    {15499, "Unsupported dictionary descriptor"},
    {15500, "The data dictionary is read only"},
    {15501, "Duplicated autoinc field"},
    {15502, "Object is currently in use"},
    {15503, "Specified sub-engine is not supported"},
    {15504, "Specified file header access is not supported"},
    {15505, "Servername of the transport is not set"},
    {15506, "Duplicated RecRev field"},
    {15507, "A SIGNAL has be raised"},
    {15508, "The databases may not reference the same folder for this operation."},
    {15509, "Recovery failed."},
    {15521, "Unknown (unexpected exception object raised)"},
    {15522, "Message is unrecognized."},
};

constexpr const char* kUnknownCodeText = "Unknown (server exception object has unknown error code)";
constexpr const char* kMessagePrefix = "OrvaneDB: ";

bool IsBlankOrControl(char c) { return static_cast<unsigned char>(c) <= 0x20; }

std::string_view Trim(std::string_view s) {
  while (!s.empty() && IsBlankOrControl(s.front())) s.remove_prefix(1);
  while (!s.empty() && IsBlankOrControl(s.back())) s.remove_suffix(1);
  return s;
}

std::string DemangledName(const std::type_info& ti) {
  int status = 0;
  char* name = abi::__cxa_demangle(ti.name(), nullptr, nullptr, &status);
  std::string out = (status == 0 && name) ? name : ti.name();
  std::free(name);
  return out;
}

std::mutex g_convertersLock;
std::vector<TvxExceptionConverter>& Converters() {
  static std::vector<TvxExceptionConverter> list;
  return list;
}

}  // namespace

// ---- error table ------------------------------------------------------------

std::string vxErrorCodeMessage(int32_t code) {
  size_t lo = 0, hi = std::size(kErrorTable);
  while (lo < hi) {
    size_t mid = (lo + hi) / 2;
    if (kErrorTable[mid].code < code)
      lo = mid + 1;
    else
      hi = mid;
  }
  if (lo < std::size(kErrorTable) && kErrorTable[lo].code == code) return kErrorTable[lo].text;
  return kUnknownCodeText;
}

std::string EvxBaseException::ErrorCodeText(int32_t code) { return vxErrorCodeMessage(code); }

// ---- properties -------------------------------------------------------------

std::string vxEncodeExceptionProperty(std::string_view name, std::string_view value) {
  std::string s;
  s.reserve(name.size() + value.size() + 13);
  s.append(vxPropertyStart).append(name).append("=").append(value).append(vxPropertyEnd);
  return s;
}

void TvxExceptionProperties::SetValue(std::string_view name, std::string_view value) {
  for (auto& item : items_) {
    if (item.first.size() == name.size() && strncasecmp(item.first.data(), name.data(), name.size()) == 0) {
      item.second = std::string(value);
      return;
    }
  }
  items_.emplace_back(std::string(name), std::string(value));
}

std::string TvxExceptionProperties::Value(std::string_view name) const {
  for (const auto& item : items_)
    if (item.first.size() == name.size() && strncasecmp(item.first.data(), name.data(), name.size()) == 0)
      return item.second;
  return std::string();
}

// ---- composition --------------------------------------------------------------

void EvxBaseException::ebSetText(std::string_view text) {
  std::string s(text);
  for (;;) {
    size_t start = s.find(vxPropertyStart);
    if (start == std::string::npos) break;
    size_t contentStart = start + vxPropertyStart.size();
    size_t end = s.find(vxPropertyEnd, contentStart);
    size_t contentEnd = end == std::string::npos ? s.size() : end;
    size_t segmentEnd = end == std::string::npos ? s.size() : end + vxPropertyEnd.size();
    std::string content = s.substr(contentStart, contentEnd - contentStart);
    s.erase(start, segmentEnd - start);
    size_t eq = content.find('=');
    if (eq != std::string::npos && eq > 0 && eq + 1 < content.size())
      properties_.SetValue(std::string_view(content).substr(0, eq), std::string_view(content).substr(eq + 1));
  }
  rawMessage_ = std::move(s);
  std::string os = properties_.Value("OSError");
  if (!os.empty()) {
    char* endp = nullptr;
    errno = 0;
    long long v = std::strtoll(os.c_str(), &endp, 10);
    if (errno != 0 || endp == os.c_str() || *endp != 0) v = 0;
    osError_ = static_cast<int32_t>(static_cast<uint32_t>(static_cast<unsigned long long>(v)));
  }
}

std::string EvxBaseException::GetErrorText() const {
  std::string_view text = Trim(rawMessage_);
  size_t marker = text.find(vxCodeTextMarker);
  if (marker == std::string_view::npos && !text.empty()) return std::string(text);
  std::string out;
  if (marker != std::string_view::npos) out.append(text.substr(0, marker));
  out.append(ErrorCodeText(errorCode_));
  if (marker != std::string_view::npos) {
    if (out.size() > 1 && out.back() != '.') out.push_back('.');
    out.append(text.substr(marker + vxCodeTextMarker.size()));
  }
  return out;
}

std::string EvxBaseException::ebComposeMessage() const {
  if (hasCode_) return kMessagePrefix + vxFormat("%s [$%X/%d]", GetErrorText().c_str(), errorCode_, errorCode_);
  return kMessagePrefix + vxFormat("%s [no error code]", GetErrorText().c_str());
}

void EvxBaseException::ebInitCode(int32_t code) {
  TvxPendingError& p = t_pending;
  if (p.code == code && !p.text.empty()) {
    std::string text = std::move(p.text);
    ebInitCodeMsg(code, text);
    return;
  }
  errorCode_ = code;
  hasCode_ = true;
  messageGiven_ = false;
  rawMessage_.clear();
  p.text.clear();
  ebCompose();
}

void EvxBaseException::ebInitCodeMsg(int32_t code, std::string_view text) {
  errorCode_ = code;
  hasCode_ = true;
  messageGiven_ = true;
  ebSetText(text);
  t_pending.text.clear();
  ebCompose();
}

void EvxBaseException::ebInitMsg(std::string_view text) {
  errorCode_ = 0;
  hasCode_ = false;
  messageGiven_ = true;
  ebSetText(text);
  t_pending.text.clear();
  ebCompose();
}

void EvxBaseException::ebInitOSError(int32_t code, std::string_view action) {
  int32_t last = vxos::GetLastError();
  osError_ = last;
  properties_.SetValue("OSError", std::to_string(last));
  // The action's own property segments go to the list first.
  std::string cleanAction;
  {
    EvxBaseException scratch;
    scratch.ebSetText(action);
    for (int i = 0; i < scratch.properties_.Count(); ++i)
      properties_.SetValue(scratch.properties_.Name(i), scratch.properties_.ValueAt(i));
    cleanAction = scratch.rawMessage_;
  }
  if (!action.empty()) properties_.SetValue("Action", action);
  std::string text;
  if (last != 0) {
    std::string sys = vxos::SysErrorMessage(last);
    if (!cleanAction.empty())
      text = vxFormat("Operating system error in %s: %s ($%X/%d)", cleanAction.c_str(), sys.c_str(), last, last);
    else
      text = vxFormat("Operating system error: %s ($%X/%d)", sys.c_str(), last, last);
  } else if (!cleanAction.empty()) {
    text = vxFormat("A call to an OS function failed in %s", cleanAction.c_str());
  } else {
    text = "A call to an OS function failed.";
  }
  ebInitCodeMsg(code == 0 ? vxec::OSError : code, text);
  osError_ = last;
}

int32_t EvxBaseException::QueryInterface(const TvxGuid& iid, void** obj) {
  if (iid == IID_IvxExceptionInfo) {
    *obj = static_cast<IvxExceptionInfo*>(this);
    return VX_S_OK;
  }
  *obj = nullptr;
  return VX_E_NOINTERFACE;
}

// ---- pending error ------------------------------------------------------------

int32_t EvxBaseException::SetPendingError(int32_t code, std::string_view text) {
  StorePendingError(code, text);
  return code;
}

void EvxBaseException::StorePendingError(int32_t code, std::string_view text) {
  t_pending.code = code;
  t_pending.text.assign(text);
}

std::pair<int32_t, std::string> EvxBaseException::GetPendingError() { return {t_pending.code, t_pending.text}; }

// ---- raising routines ---------------------------------------------------------

void vxCheck(int32_t code) {
  if (code != 0) throw EvxBaseException::CreateCode(code);
}

void vxRaiseOSErrorEx(bool quiet, std::string_view action, int32_t code) {
  if (!quiet) throw EvxBaseException::CreateOSError(code, action);
  if (vxos::GetLastError() != 0) throw EvxSilentAbort();
}

void vxRaiseLastOSError(std::string_view action, int32_t code) {
  throw EvxBaseException::CreateOSError(code, action);
}

void vxRaiseLastOSErrorUnknown() { vxRaiseLastOSError("[unknown]", 0); }

void vxRaiseOSErrorUnknownEx(bool quiet, int32_t code) { vxRaiseOSErrorEx(quiet, "[unknown]", code); }

bool vxWin32Check(bool result, std::string_view action) {
  if (!result) vxRaiseLastOSError(action, 0);
  return result;
}

// ---- conversion ---------------------------------------------------------------

void vxRegisterExceptionConverter(TvxExceptionConverter converter) {
  std::lock_guard<std::mutex> g(g_convertersLock);
  Converters().push_back(std::move(converter));
}

void vxClearExceptionConverters() {
  std::lock_guard<std::mutex> g(g_convertersLock);
  Converters().clear();
}

namespace {

void ConvertKnown(const std::exception_ptr& ex, int32_t& code, std::string& text, std::string& message) {
  try {
    std::rethrow_exception(ex);
  } catch (EvxBaseException& e) {
    message = e.Message();
    if (e.GetErrorCode() != 0) {
      code = e.GetErrorCode();
      if (e.GetMessageGiven()) {
        text = e.GetRawMessage();
        const TvxExceptionProperties& props = e.Properties();
        for (int i = 0; i < props.Count(); ++i) text += vxEncodeExceptionProperty(props.Name(i), props.ValueAt(i));
      }
    } else {
      code = vxec::NoErrorCodeGiven;
      text = e.Message();
    }
  } catch (std::system_error& e) {
    message = e.what();
    code = vxec::OSError;
    text = message + vxEncodeExceptionProperty("OSError", std::to_string(e.code().value())) +
           vxEncodeExceptionProperty("Exception.Class", DemangledName(typeid(e))) +
           vxEncodeExceptionProperty("Exception.Message", message);
  } catch (std::bad_alloc& e) {
    message = e.what();
    code = vxec::OutOfMemory;
  } catch (std::exception& e) {
    message = e.what();
    std::string cls = DemangledName(typeid(e));
    code = vxec::UnexpectedException;
    text = vxFormat("Unexpected exception object raised: [%s] %s", cls.c_str(), message.c_str()) +
           vxEncodeExceptionProperty("Exception.Class", cls) + vxEncodeExceptionProperty("Exception.Message", message);
  } catch (...) {
    std::string cls = "unknown";
    if (const std::type_info* ti = abi::__cxa_current_exception_type()) cls = DemangledName(*ti);
    code = vxec::UnexpectedException;
    text = vxFormat("Unexpected exception object raised: [%s] %s", cls.c_str(), "") +
           vxEncodeExceptionProperty("Exception.Class", cls);
  }
}

}  // namespace

int32_t vxConvertException(const std::exception_ptr& ex, IvxPlainLog* log) {
  int32_t code = 0;
  std::string text, message;
  bool handled = false;
  {
    std::vector<TvxExceptionConverter> list;
    {
      std::lock_guard<std::mutex> g(g_convertersLock);
      list = Converters();
    }
    for (auto& c : list) {
      if (c(ex, code, text)) {
        handled = true;
        break;
      }
    }
  }
  if (!handled) ConvertKnown(ex, code, text, message);
  else {
    try {
      std::rethrow_exception(ex);
    } catch (std::exception& e) {
      message = e.what();
    } catch (...) {
    }
  }
  EvxBaseException::StorePendingError(code, text);
  if (log) log->LogPlainEntry(vxFormat("Exception Cvt: %s", message.c_str()), code, 3, "default", 0.0, 0x0FFFFFFF);
  return code;
}
