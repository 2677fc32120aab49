// Free routines shared by both programs and the data layer: Czech message
// boxes, the computer name, string helpers, display formatting of stored
// values by the application's field-type codes, numbers with a decimal
// comma, copying files by mask, opening a document or program, and where
// the standalone server program is installed.
//
// Paths: the programs' texts speak of backslashes; on this system a folder
// delimiter is '/', and the routines that look for the last component of a
// path accept either.
#pragma once
#include <cstdint>
#include <string>

#include "kpApplication.h"

// Message boxes with one OK button; the owner is OwnerWindow(owner).
void ShowError(const std::string& text, kpHwnd owner = 0);    // "Upozornění", error icon
void ShowWarning(const std::string& text, kpHwnd owner = 0);  // "Upozornění", warning icon
void ShowInfo(const std::string& text, kpHwnd owner = 0);     // "Oznámení", information icon
// The given window, else the application's main window.
kpHwnd OwnerWindow(kpHwnd window);

// The computer name, at most 255 characters.
std::string GetComputerNameText();
// first + separator + second; only the other one when either is empty.
std::string JoinWithSeparator(const std::string& first, const std::string& second, const std::string& separator);
// The text without every character that occurs in `characters`.
std::string RemoveChars(const std::string& text, const std::string& characters);
// "%d.%d"; empty when either is -1.
std::string FormatVersion(int32_t major, int32_t minor);
// "%s%d_%d" with prefix, a, b.
std::string FormatIndexKey(int32_t a, int32_t b, const std::string& prefix);
// "0" or the false text gives the false text, "1" or the true text the true
// text (true); anything else "Chybná hodnota" (false).
bool FormatBooleanText(const std::string& stored, const std::string& falseText, const std::string& trueText,
                       std::string& text);
// The display text of a stored value by application field-type code (a
// code above 1000 stands for the code minus 1000, 105 for 50); false only
// for the "Chybné datum" cases (a date outside the calendar is one of them).
bool FormatValueByType(const std::string& stored, int32_t code, std::string& text);
// Parses with ',' as the decimal separator; text that does not parse gives
// the default.
double StrToFloatComma(const std::string& text, double defaultValue);
// The same as a count of ten-thousandths (rounded); the default is given
// and answered in that form.
int64_t StrToCurrencyComma(const std::string& text, int64_t defaultValue);
// Copies every entry of `source` matching `mask` into `target` under the
// same name (overwriting); answers the number of files copied.
int32_t CopyFilesByMask(const std::string& source, const std::string& target, const std::string& mask);
// The text after the last delimiter ('\' or '/'); the whole text without one.
std::string LastPathComponent(const std::string& path);
// Opens a document or starts a program through the shell; answers the
// shell's result when it is 32 or less (a failure), else 0. With `report`
// the errors 2, 3 and 11 are shown in error boxes.
int32_t OpenDocument(const std::string& file, const std::string& parameters, const std::string& directory,
                     bool report, int32_t showCommand);
// Reads where the standalone server program is installed from the key
// "\SOFTWARE\KELMORA\Server\" of the local machine: directory
// "ProgramPath" with a trailing delimiter (empty without the value: no
// server program registered), file "ProgramFile" ("vxServer" without it).
// A key that does not exist reads as the one an installation writes: the
// folder of the running program (InstalledProgramFolder) and "vxServer".
// Always true.
bool ReadServerProgram(std::string& directory, std::string& file);
// The folder of the running program with a trailing delimiter (the
// application's file name, else the process's executable).
std::string InstalledProgramFolder();
// The server program's file name on this system.
inline constexpr const char* kelServerProgramFile = "vxServer";
// Directory followed by file when both are known, else empty.
std::string ServerProgramPath();

// The registry key of the local server (read-only access mask 0x20019).
inline constexpr const char* kelServerRegistryKey = "\\SOFTWARE\\KELMORA\\Server\\";
// The key beside it where the local server keeps its engine's configuration
// and aliases ("Aliases": name=path lines separated by ";").
inline constexpr const char* kelServerEngineRegistryKey = "\\SOFTWARE\\KELMORA\\ServerEngine\\";
inline constexpr uint32_t kelRegistryReadAccess = 0x20019;
