// General classes of the upgrade checker (KelBaseClasses): sorting, items,
// profiles, the processing manager with its log file, the debug switch and
// the single-instance test.
#include "KelBaseClasses.h"

#include <strings.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <ctime>
#include <system_error>

#include "KelSysUtils.h"
#include "kpApplication.h"
#include "kpSystem.h"
#include "vxllFormat.h"
#include "vxllWideStrings.h"
#include "vxosNls.h"

// ---- sorting ---------------------------------------------------------------------------------

int TSortObject::ApplyDirection(int comparison) const {
  if (Ascending || comparison == 0) return comparison;
  return comparison < 0 ? 1 : -1;
}

int TSortObject::CompareTexts(const std::string& a, const std::string& b, bool emptyLast) const {
  if (emptyLast) {
    if (a.empty() && !b.empty()) return 1;
    if (!a.empty() && b.empty()) return -1;
  }
  // The programs' texts are UTF-8: compared as Unicode, not as bytes of
  // the locale's 8-bit code page.
  const int r = vxos::CompareStringW(vxos::LOCALE_USER_DEFAULT, vxos::NORM_IGNORECASE,
                                     vxStringToWideString(a, vxos::CP_UTF8), vxStringToWideString(b, vxos::CP_UTF8));
  return ApplyDirection(r == 0 ? 0 : r - 2);
}

int TSortObject::CompareIntegers(int64_t a, int64_t b, bool zeroLast) const {
  if (zeroLast && (a == 0) != (b == 0)) return a == 0 ? 1 : -1;
  return ApplyDirection(a < b ? -1 : a > b ? 1 : 0);
}

TSortObject& SortObject() {
  static TSortObject object;
  return object;
}

// ---- items and lists -------------------------------------------------------------------------

void TBaseSubjectItem::Assign(const TBaseSomeItem& source) {
  if (auto* s = dynamic_cast<const TBaseSubjectItem*>(&source)) {
    Key1 = s->Key1;
    Key2 = s->Key2;
  }
}

void TNamedSubjectItem::Assign(const TBaseSomeItem& source) {
  TBaseSubjectItem::Assign(source);
  if (auto* s = dynamic_cast<const TNamedSubjectItem*>(&source)) Name = s->Name;
}

void TBaseSomeList::AssignFrom(const TBaseSomeList& other) {
  if (&other == this) return;
  Clear();
  for (int i = 0; i < other.Count(); ++i) {
    auto item = CreateItem();
    TBaseSomeItem* p = item.get();
    Add(std::move(item));
    p->Assign(*other.Items(i));
  }
}

void TBaseSomeList::SortBy(const std::function<int(const TBaseSomeItem*, const TBaseSomeItem*)>& compare) {
  std::stable_sort(items_.begin(), items_.end(),
                   [&](const auto& a, const auto& b) { return compare(a.get(), b.get()) < 0; });
}

// ---- profiles --------------------------------------------------------------------------------

void TKelBaseProfil::SetConnectionString(const std::string& text) {
  if (text == ConnectionString) return;
  ConnectionString = text;
  Alias = LastPathComponent(text);
}

void TKelBaseProfil::Clear() {
  Number = 0;
  Name.clear();
  ConnectionString.clear();
  Version = 0;
  DataCollection = 0;
  Marked = Selected = false;
}

void TKelBaseProfil::Assign(const TKelBaseProfil& source) {
  if (&source == this) return;
  Number = source.Number;
  Alias = source.Alias;
  Path = source.Path;
  Name = source.Name;
  ConnectionString = source.ConnectionString;
  Version = source.Version;
  DataCollection = source.DataCollection;
  Marked = source.Marked;
  Selected = source.Selected;
}

void TKelBaseProfil::Init(int32_t number, const std::string& name, const std::string& connectionString) {
  Number = number;
  Name = name;
  ConnectionString = connectionString;
}

bool TKelBaseProfil::CheckVersion(bool report) {
  const bool valid = Version == RequiredVersion;
  if (!valid && report)
    DoMessage(vxFormat("Neplatná verze profilu %s (%d). Požadovaná verze je %d.", Name.c_str(), Version,
                       RequiredVersion));
  return valid;
}

void TKelBaseProfilList::AssignFrom(const TKelBaseProfilList& other) {
  if (&other == this) return;
  Clear();
  for (int i = 0; i < other.Count(); ++i) {
    auto item = CreateItem();
    item->Assign(*other.Items(i));
    items_.push_back(std::move(item));
  }
}

TKelBaseProfil* TKelBaseProfilList::Append(std::unique_ptr<TKelBaseProfil> item) {
  items_.push_back(std::move(item));
  return items_.back().get();
}

void TKelBaseProfilList::RemoveItem(TKelBaseProfil* item) {
  auto it = std::find_if(items_.begin(), items_.end(), [&](const auto& p) { return p.get() == item; });
  if (it != items_.end()) items_.erase(it);
}

bool TKelBaseProfilList::AnySelected() const {
  return std::any_of(items_.begin(), items_.end(), [](const auto& p) { return p->Selected; });
}

// ---- the processing manager ------------------------------------------------------------------

void TKelBaseManager::WriteLogFile(const std::string& text) {
  if (LogFileName.empty()) return;
  std::string line;
  if (!text.empty()) {
    const std::time_t now = std::time(nullptr);
    std::tm tm{};
    localtime_r(&now, &tm);
    line = vxFormat("%02d.%02d.%04d %02d:%02d:%02d  %s", tm.tm_mday, tm.tm_mon + 1, tm.tm_year + 1900, tm.tm_hour,
                    tm.tm_min, tm.tm_sec, text.c_str());
  }
  line += "\n";
  std::FILE* f = std::fopen(LogFileName.c_str(), "ab");
  if (!f) throw std::system_error(errno, std::generic_category(), "I/O error: " + LogFileName);
  const bool ok = std::fwrite(line.data(), 1, line.size(), f) == line.size();
  const int e = errno;
  if (std::fclose(f) != 0 || !ok) throw std::system_error(ok ? errno : e, std::generic_category(), "I/O error");
}

// ---- program start -----------------------------------------------------------------------------

std::vector<std::string>& KelCommandLine() {
  static std::vector<std::string> parameters;
  return parameters;
}

bool IsDebugSwitch() {
  for (const std::string& p : KelCommandLine())
    if (strcasecmp(RemoveChars(p, "\"").c_str(), "/DEBUG") == 0) return true;
  return false;
}

bool CheckSingleInstance(const std::string& mutexName, const std::string& windowClass) {
  if (kpCreateInstanceMutex(mutexName)) return true;
  if (!windowClass.empty()) kpPostMessageToClass(windowClass, kelInstanceMessage, 0, 0);
  return false;
}
