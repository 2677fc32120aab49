// General classes of the upgrade checker: the shared comparison object, the
// self-copying items and lists, the profile (one application database as
// the program sees it) with its list, and the processing manager that runs
// a job over profiles and reports through callbacks and a timestamped log
// file; with the debug switch and the single-instance test.
#pragma once
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

class TDataSet;

// ---- the shared comparison object ----------------------------------------------------------
class TSortObject {
 public:
  int32_t Mode = -1;
  bool Ascending = true;
  // The comparison when ascending or 0, else its opposite sign.
  int ApplyDirection(int comparison) const;
  // With emptyLast an empty text sorts after a non-empty one whatever the
  // direction; otherwise the case-insensitive comparison of the locale.
  int CompareTexts(const std::string& a, const std::string& b, bool emptyLast) const;
  // -1, 0, 1 by value; with zeroLast a zero sorts after every other value
  // whatever the direction.
  int CompareIntegers(int64_t a, int64_t b, bool zeroLast) const;
};
// The program-wide instance, created on first use.
TSortObject& SortObject();

// ---- items and lists -----------------------------------------------------------------------
class TBaseSomeItem {
 public:
  TBaseSomeItem() = default;
  virtual ~TBaseSomeItem() = default;
  virtual void Assign(const TBaseSomeItem& source) { (void)source; }
  virtual void ReadFrom(TDataSet* dataSet) { (void)dataSet; }
  virtual void WriteTo(TDataSet* dataSet) { (void)dataSet; }
};

class TBaseSubjectItem : public TBaseSomeItem {
 public:
  int32_t Key1 = 0, Key2 = 0;
  void Assign(const TBaseSomeItem& source) override;
  virtual std::string GetName() const { return {}; }
  virtual void SetName(const std::string& name) { (void)name; }
  virtual std::string GetText() const { return GetName(); }
  virtual void Clear() { Key1 = Key2 = 0; }
  virtual int32_t OrderValue() const { return 0; }
};

class TNamedSubjectItem : public TBaseSubjectItem {
 public:
  TNamedSubjectItem() { TNamedSubjectItem::Clear(); }
  std::string Name;
  void Assign(const TBaseSomeItem& source) override;
  std::string GetName() const override { return Name; }
  void SetName(const std::string& name) override { Name = name; }
  void Clear() override {
    TBaseSubjectItem::Clear();
    Name.clear();
  }
};

class TBaseSomeList {
 public:
  virtual ~TBaseSomeList() = default;
  // Clear, then a copy of every item of `other` in order.
  void AssignFrom(const TBaseSomeList& other);
  virtual std::unique_ptr<TBaseSomeItem> CreateItem() { return std::make_unique<TBaseSomeItem>(); }
  int Count() const { return static_cast<int>(items_.size()); }
  TBaseSomeItem* Items(int i) const { return items_.at(static_cast<size_t>(i)).get(); }
  void Add(std::unique_ptr<TBaseSomeItem> item) { items_.push_back(std::move(item)); }
  void Clear() { items_.clear(); }
  // Sorts stably with `less` (a comparison answering -1, 0, 1).
  void SortBy(const std::function<int(const TBaseSomeItem*, const TBaseSomeItem*)>& compare);

 private:
  std::vector<std::unique_ptr<TBaseSomeItem>> items_;
};

class TBaseSubjectList : public TBaseSomeList {
 public:
  int32_t Value1 = 0, Value2 = 0;
  bool Flag = true;
  std::unique_ptr<TBaseSomeItem> CreateItem() override { return std::make_unique<TBaseSubjectItem>(); }
  virtual int32_t Query() const { return 0; }
};

class TNamedSubjectList : public TBaseSubjectList {
 public:
  std::unique_ptr<TBaseSomeItem> CreateItem() override { return std::make_unique<TNamedSubjectItem>(); }
};

// ---- profiles --------------------------------------------------------------------------------
class TKelBaseManager;
using TKelTextSink = std::function<void(const std::string& text)>;
using TKelValuesSink = std::function<void(int32_t a, int32_t b, int32_t c)>;

class TKelBaseProfil {
 public:
  TKelBaseProfil() { TKelBaseProfil::Clear(); }
  virtual ~TKelBaseProfil() = default;

  TKelBaseManager* Manager = nullptr;
  int32_t Number = 0;
  std::string Alias;
  std::string Path;
  std::string Name;
  std::string ConnectionString;
  int32_t Version = 0;
  int32_t DataCollection = 0;
  bool Marked = false, Selected = false;
  std::function<void(int32_t a, int32_t b)> OnProgress;
  TKelTextSink OnMessage;

  // A different text (exact comparison) is stored and Alias becomes its
  // last path component.
  virtual void SetConnectionString(const std::string& text);
  virtual void SetMessageEvent(TKelTextSink event) { OnMessage = std::move(event); }
  virtual void Clear();
  // Copies every field but the events and the manager.
  virtual void Assign(const TKelBaseProfil& source);
  virtual void DoProgress(int32_t a, int32_t b) {
    if (OnProgress) OnProgress(a, b);
  }
  virtual void DoMessage(const std::string& text) {
    if (OnMessage) OnMessage(text);
  }
  // Number, name and connection string (Alias untouched).
  void Init(int32_t number, const std::string& name, const std::string& connectionString);
  // Valid when Version is 5100; with `report` an invalid one says so.
  bool CheckVersion(bool report);
  static constexpr int32_t RequiredVersion = 5100;
};

class TKelBaseProfilList {
 public:
  virtual ~TKelBaseProfilList() = default;
  int Count() const { return static_cast<int>(items_.size()); }
  TKelBaseProfil* Items(int i) const { return items_.at(static_cast<size_t>(i)).get(); }
  virtual std::unique_ptr<TKelBaseProfil> CreateItem() { return std::make_unique<TKelBaseProfil>(); }
  void AssignFrom(const TKelBaseProfilList& other);
  virtual std::unique_ptr<TKelBaseProfil> NewItem() { return CreateItem(); }
  // Appends an item; answers it.
  TKelBaseProfil* Append(std::unique_ptr<TKelBaseProfil> item);
  // Removes the item and frees it.
  virtual void RemoveItem(TKelBaseProfil* item);
  virtual void Clear() { items_.clear(); }
  bool AnySelected() const;

 protected:
  std::vector<std::unique_ptr<TKelBaseProfil>> items_;
};

// ---- the processing manager ------------------------------------------------------------------
class TKelBaseManager {
 public:
  TKelBaseManager() = default;
  virtual ~TKelBaseManager() = default;

  bool ExecuteMode = false;
  bool Running = false;
  bool Cancelled = false;
  std::string LogFileName;  // empty: no log file
  TKelTextSink ErrorSink;
  TKelTextSink MessageSink;
  TKelValuesSink ProgressSink;
  TKelValuesSink StepSink;
  TKelTextSink LogLineSink;

  virtual void SetErrorSink(TKelTextSink sink) { ErrorSink = std::move(sink); }
  virtual void SetMessageSink(TKelTextSink sink) { MessageSink = std::move(sink); }
  virtual void SetProgressSink(TKelValuesSink sink) { ProgressSink = std::move(sink); }
  virtual void SetStepSink(TKelValuesSink sink) { StepSink = std::move(sink); }
  virtual void BeginRun() {
    Running = true;
    Cancelled = false;
  }
  virtual void EndRun() { Running = false; }
  virtual void DoMessage(const std::string& text) {
    if (MessageSink) MessageSink(text);
  }
  virtual void DoProgress(int32_t a, int32_t b, int32_t c) {
    if (ProgressSink) ProgressSink(a, b, c);
  }
  virtual void DoStep(int32_t a, int32_t b, int32_t c) {
    if (StepSink) StepSink(a, b, c);
  }
  virtual void DoLogLine(const std::string& text) {
    if (LogLineSink) LogLineSink(text);
  }
  virtual void LogToFile(const std::string& text) { WriteLogFile(text); }
  virtual void CancelRun() { Cancelled = true; }

  // Appends one line to LogFileName ("dd.mm.yyyy hh:mm:ss  text"; an empty
  // text writes an empty line); nothing without a file name. Raises
  // std::system_error when the file cannot be opened or written.
  void WriteLogFile(const std::string& text);
};

// True when a command-line parameter, without its double quotation marks,
// is "/DEBUG" (case-insensitive).
bool IsDebugSwitch();
// The program's command-line parameters (after the program name); the
// programs set them at start, tests may replace them.
std::vector<std::string>& KelCommandLine();
// True when this is the only instance (the mutex did not exist); otherwise
// the first window of `windowClass` (when given) is posted message 1367
// (WM_USER + 343) and the answer is false. The window is looked for in this
// process and, through the window system, in the other processes on the
// display (kpPostMessageToClass).
bool CheckSingleInstance(const std::string& mutexName, const std::string& windowClass);
constexpr uint32_t kelInstanceMessage = 0x0400 + 343;
