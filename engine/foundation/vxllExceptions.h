// Coded exceptions of the engine, the error table and the per-thread pending
// error.
//
// Invariants:
// 1. Every failure inside the engine is an EvxBaseException (or derived)
//    carrying a code from one numbering (0 = none) and a message composed as
//    "OrvaneDB: <text> [$<HEX>/<dec>]" or "OrvaneDB: <text> [no error code]".
// 2. Name=value properties travel embedded in message texts between the
//    start sequence "<[--!" 0xFE and the end sequence 0xFE "!--]>"; every
//    constructor cuts them out into the property list.
// 3. Each thread has one pending error (code, text). Every constructor
//    empties the pending text; CreateCode takes it as its message only when
//    the pending code equals its own code. The pending code is only ever
//    overwritten, never cleared.
// 4. vxConvertException turns any exception into a code and leaves code and
//    text as the pending error, so a code returned across an interface can be
//    raised again with its original text and properties.
#pragma once
#include <cstdint>
#include <exception>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <cstdarg>

#include "vxllFormat.h"
#include "vxllObjects.h"
#include "vxosError.h"

// ---- Error codes used by name in the engine ------------------------------
// Every code the engine raises or answers by name, in the order of the
// numbering; the texts are the error table's (vxErrorCodeMessage). A code
// may carry more than one name where units speak of it differently.
namespace vxec {
constexpr int32_t IllegalReentry = 8455;
constexpr int32_t AtBeginning = 8705;
constexpr int32_t RecordAtBeginning = 8705;
constexpr int32_t AtEnd = 8706;
constexpr int32_t EndOfData = 8706;
constexpr int32_t RecordAtEnd = 8706;  // "At end of table." (answered, not raised)
constexpr int32_t RecordDeleted = 8708;
constexpr int32_t NoCurrentRecord = 8709;
constexpr int32_t RecordNoCurrent = 8709;  // "No current record." (answered, not raised)
constexpr int32_t RecordNotFound = 8710;
constexpr int32_t ObjectNotFound = 8712;
constexpr int32_t CorruptHeader = 8961;
constexpr int32_t CorruptIndexHeader = 8961;
constexpr int32_t CorruptBlock = 8962;
constexpr int32_t ReadFailure = 9217;
constexpr int32_t WriteFailure = 9218;
constexpr int32_t CannotAccessFile = 9221;
constexpr int32_t OutOfMemory = 9473;
constexpr int32_t TableFull = 9479;
constexpr int32_t TooManyIndexes = 9487;
constexpr int32_t KeyViolation = 9729;
constexpr int32_t MinimumCheckFailed = 9730;
constexpr int32_t AutoIncOverflow = 9731;
constexpr int32_t MaximumCheckFailed = 9731;
constexpr int32_t FieldValueRequired = 9732;
constexpr int32_t ExpressionCheckFailed = 9751;
constexpr int32_t InvalidParameter = 9986;
constexpr int32_t InvalidHandle = 9990;
constexpr int32_t DictionaryMissing = 9992;
constexpr int32_t NotAnOrvaneFile = 9992;
constexpr int32_t IndexDoesNotExist = 9997;
constexpr int32_t BlobOffsetInvalid = 9998;
constexpr int32_t InvalidDescriptorNumber = 9999;
constexpr int32_t InvalidFieldTransformation = 10002;
constexpr int32_t InvalidRecordStructure = 10003;
constexpr int32_t NameNotUnique = 10009;
constexpr int32_t UnknownDatabase = 10014;
constexpr int32_t InvalidPassword = 10015;
constexpr int32_t DirectoryNotFound = 10018;
constexpr int32_t CursorOfOtherTable = 10020;
constexpr int32_t InvalidIndexDescriptor = 10023;
constexpr int32_t TableDoesNotExist = 10024;
constexpr int32_t TableNotFound = 10024;
constexpr int32_t IndexAlreadyExists = 10027;
constexpr int32_t BlobLengthInvalid = 10029;
constexpr int32_t BlobNumberInvalid = 10030;
constexpr int32_t TableIsOpen = 10031;
constexpr int32_t UnknownUser = 10036;
constexpr int32_t InvalidTableName = 10039;
constexpr int32_t InvalidFileExtension = 10042;
constexpr int32_t InvalidFilterHandle = 10050;
constexpr int32_t InvalidFilter = 10051;
constexpr int32_t InvalidAliasName = 10067;
constexpr int32_t InvalidName = 10068;
constexpr int32_t RecordLockedByOther = 10241;
constexpr int32_t FileLocked = 10245;
constexpr int32_t LockTimeout = 10249;
constexpr int32_t CannotOpenExclusive = 10253;
constexpr int32_t ConflictingLockInSession = 10254;
constexpr int32_t Deadlock = 10255;
constexpr int32_t NoUserTransaction = 10257;
constexpr int32_t RecordLockFailed = 10258;
constexpr int32_t RecordChangedByOther = 10259;
constexpr int32_t DatabaseReadOnly = 10501;
constexpr int32_t BlobReadOnly = 10502;
constexpr int32_t ReadOnlyField = 10502;
constexpr int32_t NotApplicable = 10756;
constexpr int32_t TableNotIndexed = 10757;
constexpr int32_t NotSameSession = 10760;
constexpr int32_t TableReadOnly = 10763;
constexpr int32_t NoAssociatedIndex = 10764;
constexpr int32_t OSError = 11047;
constexpr int32_t BlobGeneral = 11896;
constexpr int32_t HigherTableLevelRequired = 12040;
constexpr int32_t CapabilityNotSupported = 12289;
constexpr int32_t CapabilityNotSupportedBlob = 12289;
constexpr int32_t BlobModified = 13058;
constexpr int32_t TableExists = 13060;
constexpr int32_t UpdateAborted = 13062;
constexpr int32_t FileInvalidData = 15360;
constexpr int32_t FileCloseFailure = 15363;
constexpr int32_t DeleteFileFailure = 15393;
constexpr int32_t RenameFileFailure = 15394;
constexpr int32_t BlockOutOfRange = 15409;
constexpr int32_t InvalidRecordRef = 15412;
constexpr int32_t InvalidDataBlock = 15413;
constexpr int32_t NoHeaderAccessFactories = 15414;
constexpr int32_t TableTooNew = 15415;
constexpr int32_t InvalidHeapBlock = 15416;
constexpr int32_t NotAStreamBlock = 15421;
constexpr int32_t NotAnIndexBlock = 15424;
constexpr int32_t IndexNumberOutOfRange = 15425;
constexpr int32_t BlobExternalOpen = 15440;
constexpr int32_t BlobExternalRead = 15441;
constexpr int32_t BlobExternalClose = 15442;
constexpr int32_t TransactionCorrupt = 15443;
constexpr int32_t FilterTimedOut = 15444;
constexpr int32_t OperationTimedOut = 15461;
constexpr int32_t Timeout = 15461;
constexpr int32_t IncompatibleCursors = 15488;
constexpr int32_t SameTableCursors = 15489;
constexpr int32_t BlobTooLarge = 15490;
constexpr int32_t InvalidSegment = 15492;
constexpr int32_t SegmentDeleted = 15493;
constexpr int32_t MaxKeySizeExceeded = 15494;
constexpr int32_t RecordTooLarge = 15495;
constexpr int32_t TempStorageInvalidBlock = 15496;
constexpr int32_t TempStorageFull = 15497;
constexpr int32_t IncompatibleStream = 15498;
constexpr int32_t UnsupportedDescriptor = 15499;
constexpr int32_t DictionaryReadOnly = 15500;
constexpr int32_t UnknownEngine = 15503;
constexpr int32_t UnknownSubEngine = 15503;
constexpr int32_t HeaderAccessNotSupported = 15504;
constexpr int32_t SignalRaised = 15507;
constexpr int32_t NoErrorCodeGiven = 15520;
constexpr int32_t UnexpectedException = 15521;
constexpr int32_t MessageUnrecognized = 15522;
}  // namespace vxec

// Property segment and code-text marker sequences.
inline constexpr std::string_view vxPropertyStart{"<[--!\xFE", 6};
inline constexpr std::string_view vxPropertyEnd{"\xFE!--]>", 6};
inline constexpr std::string_view vxCodeTextMarker{"<[!\xFEOrg\xFE!>", 10};

// One embedded property segment: start, name, "=", value, end.
std::string vxEncodeExceptionProperty(std::string_view name, std::string_view value);

// Name=value list of an exception; names compare without regard to case.
class TvxExceptionProperties {
 public:
  // Sets or overwrites the value of `name`.
  void SetValue(std::string_view name, std::string_view value);
  // The value of `name`, empty when absent.
  std::string Value(std::string_view name) const;
  int Count() const { return static_cast<int>(items_.size()); }
  const std::string& Name(int i) const { return items_[static_cast<size_t>(i)].first; }
  const std::string& ValueAt(int i) const { return items_[static_cast<size_t>(i)].second; }

 private:
  std::vector<std::pair<std::string, std::string>> items_;
};

// {F6E104CC-017F-458F-8398-4721FAE6D45F}
inline constexpr TvxGuid IID_IvxExceptionInfo{0xF6E104CC, 0x017F, 0x458F, {0x83, 0x98, 0x47, 0x21, 0xFA, 0xE6, 0xD4, 0x5F}};

class IvxExceptionInfo : public IvxUnknown {
 public:
  virtual int32_t GetErrorCode() const = 0;
  virtual const std::string& GetRawMessage() const = 0;
  virtual std::string GetErrorText() const = 0;
  virtual bool GetMessageGiven() const = 0;
  virtual int32_t GetOSError() const = 0;
  virtual TvxExceptionProperties& Properties() = 0;

 protected:
  ~IvxExceptionInfo() = default;
};

// Log that accepts the plain entries written by the exception converter;
// the engine's log component implements it.
class IvxPlainLog {
 public:
  virtual void LogPlainEntry(const std::string& message, int32_t code, int32_t priority, const std::string& category,
                             double time, uint32_t thread) = 0;

 protected:
  ~IvxPlainLog() = default;
};

// Declares an exception class with the engine's factories:
//   VX_DECLARE_EXCEPTION(EvxSyncException, EvxBaseException);
// The factories are CreateCode, CreateCodeMsg, CreateCodeFmt, CreateMsg,
// CreateMsgFmt and CreateOSError(Fmt); resource variants are the Msg ones,
// since resource strings are constants here.
#define VX_EXCEPTION_FACTORIES(Cls)                                                               \
  static Cls CreateCode(int32_t code) {                                                           \
    Cls e;                                                                                        \
    e.ebInitCode(code);                                                                           \
    return e;                                                                                     \
  }                                                                                               \
  static Cls CreateCodeMsg(int32_t code, std::string_view text) {                                 \
    Cls e;                                                                                        \
    e.ebInitCodeMsg(code, text);                                                                  \
    return e;                                                                                     \
  }                                                                                               \
  static Cls CreateCodeFmt(int32_t code, const char* fmt, ...) __attribute__((format(printf, 2, 3))) { \
    va_list a;                                                                                    \
    va_start(a, fmt);                                                                             \
    std::string t = vxFormatV(fmt, a);                                                            \
    va_end(a);                                                                                    \
    return CreateCodeMsg(code, t);                                                                \
  }                                                                                               \
  static Cls CreateMsg(std::string_view text) {                                                   \
    Cls e;                                                                                        \
    e.ebInitMsg(text);                                                                            \
    return e;                                                                                     \
  }                                                                                               \
  static Cls CreateMsgFmt(const char* fmt, ...) __attribute__((format(printf, 1, 2))) {           \
    va_list a;                                                                                    \
    va_start(a, fmt);                                                                             \
    std::string t = vxFormatV(fmt, a);                                                            \
    va_end(a);                                                                                    \
    return CreateMsg(t);                                                                          \
  }                                                                                               \
  static Cls CreateOSError(int32_t code, std::string_view action) {                               \
    Cls e;                                                                                        \
    e.ebInitOSError(code, action);                                                                \
    return e;                                                                                     \
  }                                                                                               \
  static Cls CreateOSErrorFmt(int32_t code, const char* fmt, ...) __attribute__((format(printf, 2, 3))) { \
    int32_t last = vxos::GetLastError();                                                          \
    va_list a;                                                                                    \
    va_start(a, fmt);                                                                             \
    std::string t = vxFormatV(fmt, a);                                                            \
    va_end(a);                                                                                    \
    vxos::SetLastError(last);                                                                     \
    return CreateOSError(code, t);                                                                \
  }

#define VX_DECLARE_EXCEPTION(Cls, Parent)                                  \
  class Cls : public Parent {                                              \
   public:                                                                 \
    const char* ClassName() const override { return #Cls; }                \
    VX_EXCEPTION_FACTORIES(Cls)                                            \
  }

// Root of the engine's exceptions. Create instances through the Create*
// factories that every class declared with VX_DECLARE_EXCEPTION offers, and
// throw them by value: throw EvxBaseException::CreateCode(8706);
class EvxBaseException : public std::exception, public IvxExceptionInfo {
 public:
  EvxBaseException() = default;
  EvxBaseException(const EvxBaseException&) = default;
  EvxBaseException& operator=(const EvxBaseException&) = default;
  ~EvxBaseException() override = default;

  VX_EXCEPTION_FACTORIES(EvxBaseException)

  // The table text of an error code.
  static std::string ErrorCodeText(int32_t code);

  // std::exception: the composed message.
  const char* what() const noexcept override { return message_.c_str(); }
  const std::string& Message() const { return message_; }
  // The exception's class name as the engine spells it.
  virtual const char* ClassName() const { return "EvxBaseException"; }

  // IvxExceptionInfo (not reference counted: AddRef/Release answer -1).
  int32_t QueryInterface(const TvxGuid& iid, void** obj) override;
  int32_t AddRef() override { return -1; }
  int32_t Release() override { return -1; }
  int32_t GetErrorCode() const override { return errorCode_; }
  const std::string& GetRawMessage() const override { return rawMessage_; }
  std::string GetErrorText() const override;
  bool GetMessageGiven() const override { return messageGiven_; }
  int32_t GetOSError() const override { return osError_; }
  TvxExceptionProperties& Properties() override { return properties_; }
  const TvxExceptionProperties& Properties() const { return properties_; }
  bool HasProperties() const { return properties_.Count() > 0; }

  // Pending error of the calling thread.
  static int32_t SetPendingError(int32_t code, std::string_view text);
  static void StorePendingError(int32_t code, std::string_view text);
  static std::pair<int32_t, std::string> GetPendingError();

  // ---- initialisers used by the factories (and by derived classes that
  //      compose their own message, such as component exceptions) ----
  void ebInitCode(int32_t code);
  void ebInitCodeMsg(int32_t code, std::string_view text);
  void ebInitMsg(std::string_view text);
  void ebInitOSError(int32_t code, std::string_view action);
  // Recomposes Message from code, raw message and flag; derived classes may
  // override ebComposeMessage to decorate it.
  void ebCompose() { message_ = ebComposeMessage(); }

 protected:
  virtual std::string ebComposeMessage() const;
  bool hasCode_ = false;  // created by a CreateCode* factory

 private:
  void ebSetText(std::string_view text);

  int32_t errorCode_ = 0;
  std::string rawMessage_;
  bool messageGiven_ = false;
  TvxExceptionProperties properties_;
  int32_t osError_ = 0;
  std::string message_;
};

// Silent abort: ends an operation without a message (the quiet path of
// vxRaiseOSErrorEx). Not an engine error; converters treat it as foreign.
class EvxSilentAbort : public std::exception {
 public:
  const char* what() const noexcept override { return "Operation aborted"; }
};

// ---- Raising routines ------------------------------------------------------
// Raises EvxBaseException::CreateCode(code) when code is not 0.
void vxCheck(int32_t code);
// quiet=false: raises CreateOSError(code, action). quiet=true: raises
// EvxSilentAbort when the system reports a last error, else returns.
void vxRaiseOSErrorEx(bool quiet, std::string_view action, int32_t code);
[[noreturn]] void vxRaiseLastOSError(std::string_view action, int32_t code);
[[noreturn]] void vxRaiseLastOSErrorUnknown();
void vxRaiseOSErrorUnknownEx(bool quiet, int32_t code);
// Returns result; when false raises the OS error with that action and 11047.
bool vxWin32Check(bool result, std::string_view action);

// ---- Conversion at code-answering boundaries -------------------------------
// A converter answers true when it handled the exception, with code and text.
using TvxExceptionConverter = std::function<bool(const std::exception_ptr&, int32_t& code, std::string& text)>;
void vxRegisterExceptionConverter(TvxExceptionConverter converter);
void vxClearExceptionConverters();

// Answers the code of any exception and leaves code and text as the calling
// thread's pending error; writes one plain entry to `log` when given.
int32_t vxConvertException(const std::exception_ptr& ex, IvxPlainLog* log = nullptr);
// Convenience for a catch(...) block: converts the current exception.
inline int32_t vxConvertCurrentException(IvxPlainLog* log = nullptr) {
  return vxConvertException(std::current_exception(), log);
}

// The table text of a code ("Unknown (server exception object has unknown
// error code)" for codes outside the table).
std::string vxErrorCodeMessage(int32_t code);
