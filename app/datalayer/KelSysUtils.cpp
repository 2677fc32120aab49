// Free routines of the application units (KelSysUtils).
#include "KelSysUtils.h"

#include <cmath>
#include <cstdio>
#include <optional>

#include <unistd.h>

#include "kpDialogs.h"
#include "kpSystem.h"
#include "vxllFormat.h"
#include "vxllFormatSettings.h"

// ---- message boxes ---------------------------------------------------------------------------

kpHwnd OwnerWindow(kpHwnd window) { return window ? window : kpApplication().GetMainWindow(); }

void ShowError(const std::string& text, kpHwnd owner) {
  kpMessageBox(OwnerWindow(owner), text, "Upozornění", kpMbOk | kpMbIconError);
}

void ShowWarning(const std::string& text, kpHwnd owner) {
  kpMessageBox(OwnerWindow(owner), text, "Upozornění", kpMbOk | kpMbIconWarning);
}

void ShowInfo(const std::string& text, kpHwnd owner) {
  kpMessageBox(OwnerWindow(owner), text, "Oznámení", kpMbOk | kpMbIconInformation);
}

// ---- strings ---------------------------------------------------------------------------------

std::string GetComputerNameText() { return kpGetComputerName(); }

std::string JoinWithSeparator(const std::string& first, const std::string& second, const std::string& separator) {
  if (first.empty()) return second;
  if (second.empty()) return first;
  return first + separator + second;
}

std::string RemoveChars(const std::string& text, const std::string& characters) {
  std::string out;
  for (char c : text)
    if (characters.find(c) == std::string::npos) out += c;
  return out;
}

std::string FormatVersion(int32_t major, int32_t minor) {
  if (major == -1 || minor == -1) return {};
  return vxFormat("%d.%d", major, minor);
}

std::string FormatIndexKey(int32_t a, int32_t b, const std::string& prefix) {
  return vxFormat("%s%d_%d", prefix.c_str(), a, b);
}

std::string LastPathComponent(const std::string& path) {
  const size_t p = path.find_last_of("\\/");
  return p == std::string::npos ? path : path.substr(p + 1);
}

// ---- numbers with a decimal comma -------------------------------------------------------------

namespace {
// The process-wide settings with ',' as the decimal separator, for one
// conversion (the process-wide record itself is left untouched).
TvxFormatSettings CommaSettings() {
  TvxFormatSettings fs = vxGlobalFormatSettings();
  fs.DecimalSeparator = ',';
  return fs;
}

std::string GroupThousands(const std::string& digits, char separator) {
  std::string out;
  const size_t n = digits.size();
  for (size_t i = 0; i < n; ++i) {
    out += digits[i];
    const size_t left = n - i - 1;
    if (left > 0 && left % 3 == 0 && separator) out += separator;
  }
  return out;
}

// The value as currency with two decimals in the settings' currency form.
std::string FormatCurrency2(double value, const TvxFormatSettings& fs) {
  const bool negative = value < 0;
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.2f", std::fabs(value));
  std::string text(buf);
  const size_t dot = text.find('.');
  std::string number = GroupThousands(text.substr(0, dot), fs.ThousandSeparator);
  number += fs.DecimalSeparator;
  number += text.substr(dot + 1);
  std::string out;
  switch (fs.CurrencyFormat) {
    case 1: out = number + fs.CurrencyString; break;
    case 2: out = fs.CurrencyString + " " + number; break;
    case 3: out = number + " " + fs.CurrencyString; break;
    default: out = fs.CurrencyString + number; break;
  }
  return negative ? "-" + out : out;
}
}  // namespace

double StrToFloatComma(const std::string& text, double defaultValue) {
  double v = 0;
  return vxTryStrToFloat(text, v, CommaSettings()) ? v : defaultValue;
}

int64_t StrToCurrencyComma(const std::string& text, int64_t defaultValue) {
  int64_t v = 0;
  return vxTryStrToCurr(text, v, CommaSettings()) ? v : defaultValue;
}

// ---- display formatting -------------------------------------------------------------------------

bool FormatBooleanText(const std::string& stored, const std::string& falseText, const std::string& trueText,
                       std::string& text) {
  if (stored == "0" || stored == falseText) {
    text = falseText;
    return true;
  }
  if (stored == "1" || stored == trueText) {
    text = trueText;
    return true;
  }
  text = "Chybná hodnota";
  return false;
}

namespace {
// A date or time of the platform's formats; a value outside the calendar
// (years 1 to 9999) gives "Chybné datum" and false instead of an error.
bool FormatDate(std::string_view format, double value, const TvxFormatSettings& fs, std::string& text) {
  try {
    text = format.empty() ? vxDateTimeToStr(value, fs) : vxFormatDateTime(format, value, fs);
    return true;
  } catch (const EvxBaseException&) {
    text = "Chybné datum";
    return false;
  }
}
}  // namespace

bool FormatValueByType(const std::string& stored, int32_t code, std::string& text) {
  text = stored;
  if (stored.empty()) return true;
  if (code > 1000) code -= 1000;
  if (code == 105) code = 50;
  const TvxFormatSettings& fs = vxGlobalFormatSettings();
  auto asInteger = [&](int64_t& v) { return vxTryStrToInt64(stored, v); };
  switch (code) {
    case 10:
    case 30:
    case 40: {
      const double v = static_cast<double>(StrToCurrencyComma(stored, 0)) / 10000.0;
      if (code == 40)
        text = FormatCurrency2(v, fs);
      else
        text = vxFloatToStr(v, fs) + (code == 30 ? "%" : "");
      return true;
    }
    case 50: {
      if (stored == "0") {
        text.clear();
        return true;
      }
      int64_t v = 0;
      if (!asInteger(v) || v <= 0) {
        text = "Chybné datum";
        return false;
      }
      return FormatDate("ddddd", static_cast<double>(v), fs, text);
    }
    case 51:
    case 110:
    case 111:
    case 112: {
      if (stored == "0") {
        text.clear();
        return true;
      }
      return FormatDate("", StrToFloatComma(stored, 0), fs, text);
    }
    case 60: {
      int64_t v = 0;
      if (!asInteger(v) || v <= 0) {
        text = "Chybné datum";
        return false;
      }
      return FormatDate("dddddd", static_cast<double>(v), fs, text);
    }
    case 70: {
      const double v = static_cast<double>(StrToCurrencyComma(stored, 0)) / 10000.0;
      return FormatDate("t", v, fs, text);
    }
    case 80: FormatBooleanText(stored, "Ne", "Ano", text); return true;
    case 82: FormatBooleanText(stored, "Nesprávně", "Správně", text); return true;
    case 84: FormatBooleanText(stored, "0", "1", text); return true;
    case 86: FormatBooleanText(stored, "Nesplněno", "Splněno", text); return true;
    case 87: FormatBooleanText(stored, "", "x", text); return true;
    default: return true;
  }
}

// ---- files and programs ------------------------------------------------------------------------

namespace {
std::string WithDelimiter(std::string folder) {
  if (folder.empty() || folder.back() != '/') folder += '/';
  return folder;
}
}  // namespace

int32_t CopyFilesByMask(const std::string& source, const std::string& target, const std::string& mask) {
  const std::string from = WithDelimiter(source), to = WithDelimiter(target);
  int32_t copied = 0;
  for (const std::string& name : kpFindFiles(from, mask))
    if (kpCopyFile(from + name, to + name)) ++copied;
  return copied;
}

int32_t OpenDocument(const std::string& file, const std::string& parameters, const std::string& directory,
                     bool report, int32_t showCommand) {
  std::string dir = directory;
  while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
  const int32_t r = kpShellOpen(file, parameters, dir, showCommand);
  if (report) {
    if (r == 2) ShowError(vxFormat("Dokument nelze najít: %s", file.c_str()));
    if (r == 3) ShowError("Chybná cesta k dokumentu: " + file);
    if (r == 11) ShowError(vxFormat("Chybný formát EXE souboru %s", file.c_str()));
  }
  return r <= 32 ? r : 0;
}

std::string InstalledProgramFolder() {
  std::string exe = kpApplication().GetExeName();
  if (exe.empty()) {
    char buf[4096];
    const ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
    if (n > 0) exe.assign(buf, static_cast<std::size_t>(n));
  }
  return kpExtractFilePath(exe);
}

bool ReadServerProgram(std::string& directory, std::string& file) {
  directory.clear();
  file.clear();
  TKpRegistryKey key;
  if (!key.OpenLocalMachine(kelServerRegistryKey, kelRegistryReadAccess)) {
    // No key: what an installation writes, the server program installed
    // together with this one, beside it.
    directory = InstalledProgramFolder();
    file = kelServerProgramFile;
    return true;
  }
  try {
    // A key without "ProgramPath" registers no server program: the server
    // start then makes no attempt to start one.
    if (auto path = key.ReadString("ProgramPath")) directory = WithDelimiter(*path);
    auto name = key.ReadString("ProgramFile");
    file = name && !name->empty() ? *name : kelServerProgramFile;
  } catch (...) {
    // Reading errors leave what was read so far.
  }
  return true;
}

std::string ServerProgramPath() {
  std::string directory, file;
  if (ReadServerProgram(directory, file) && !directory.empty() && !file.empty()) return directory + file;
  return {};
}
