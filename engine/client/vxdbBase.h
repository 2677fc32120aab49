// The data-access exception of every client component and dataset
// (EvxDatabaseError) and the two default log-on strings.
//
// EvxDatabaseError descends from the dataset framework's EDatabaseError, so
// code written against the framework catches it as a database error, and
// (through EDatabaseError) from EvxBaseException, so that the exception
// conversion at the engine's interfaces keeps its code and text. It offers
// IvxExceptionInfo as every engine exception does (not reference counted).
//
// Messages:
//   component forms   "OrvaneDB: <component>: <error text> [$<HEX>/<dec>]"
//                     "OrvaneDB: <component>: <error text> [no error code]"
//   plain forms       "<error text> [$<HEX>/<dec>]", "<error text> [no error code]"
// where the error text is the caller's text with its property segments cut
// out and the code-text marker replaced by the code's table text
// (GetErrorText); CreatePlainCodeMsg shows the message exactly as passed.
//
// Invariants:
// D1. Every constructor leaves the calling thread's pending error empty
//     (code 0, no text).
// D2. CreateCode and CreatePlainCode take the thread's pending text as their
//     message exactly when the pending code equals their code and the text
//     is not empty; otherwise the message is the code's table text.
#pragma once
#include <cstdarg>
#include <cstdint>
#include <string>
#include <string_view>

#include "vxdfErrors.h"
#include "vxllComponents.h"

// Default log-on strings (empty at start, cleared when the unit ends); the
// client session uses them when its own UserName or Password is empty.
extern std::string vxDefaultUserName;
extern std::string vxDefaultPassword;

#define VX_DATABASE_ERROR_FACTORIES(Cls)                                                                      \
  static Cls CreateCode(const TvxComponentRoot* component, int32_t code) {                                    \
    Cls e;                                                                                                    \
    e.dbeInitCode(component, true, code);                                                                     \
    return e;                                                                                                 \
  }                                                                                                           \
  static Cls CreateCodeMsg(const TvxComponentRoot* component, std::string_view message, int32_t code) {       \
    Cls e;                                                                                                    \
    e.dbeInitCodeMsg(component, true, message, code);                                                         \
    return e;                                                                                                 \
  }                                                                                                           \
  static Cls CreateCodeFmt(const TvxComponentRoot* component, int32_t code, const char* fmt, ...)             \
      __attribute__((format(printf, 3, 4))) {                                                                 \
    va_list a;                                                                                                \
    va_start(a, fmt);                                                                                         \
    std::string t = vxFormatV(fmt, a);                                                                        \
    va_end(a);                                                                                                \
    return CreateCodeMsg(component, t, code);                                                                 \
  }                                                                                                           \
  static Cls CreateMsg(const TvxComponentRoot* component, std::string_view message) {                        \
    Cls e;                                                                                                    \
    e.dbeInitMsg(component, true, message);                                                                   \
    return e;                                                                                                 \
  }                                                                                                           \
  static Cls CreateMsgFmt(const TvxComponentRoot* component, const char* fmt, ...)                           \
      __attribute__((format(printf, 2, 3))) {                                                                 \
    va_list a;                                                                                                \
    va_start(a, fmt);                                                                                         \
    std::string t = vxFormatV(fmt, a);                                                                        \
    va_end(a);                                                                                                \
    return CreateMsg(component, t);                                                                           \
  }                                                                                                           \
  /* Resource strings are constants here: the Res forms take the text. */                                     \
  static Cls CreateMsgRes(const TvxComponentRoot* component, std::string_view resource) {                    \
    return CreateMsg(component, resource);                                                                    \
  }                                                                                                           \
  static Cls CreateMsgResFmt(const TvxComponentRoot* component, const char* fmt, ...)                        \
      __attribute__((format(printf, 2, 3))) {                                                                 \
    va_list a;                                                                                                \
    va_start(a, fmt);                                                                                         \
    std::string t = vxFormatV(fmt, a);                                                                        \
    va_end(a);                                                                                                \
    return CreateMsg(component, t);                                                                           \
  }                                                                                                           \
  static Cls CreatePlainCode(int32_t code) {                                                                  \
    Cls e;                                                                                                    \
    e.dbeInitCode(nullptr, false, code);                                                                      \
    return e;                                                                                                 \
  }                                                                                                           \
  static Cls CreatePlainCodeMsg(int32_t code, std::string_view message) {                                     \
    Cls e;                                                                                                    \
    e.dbeInitCodeMsg(nullptr, false, message, code);                                                          \
    return e;                                                                                                 \
  }                                                                                                           \
  static Cls CreatePlainMsg(std::string_view message) {                                                       \
    Cls e;                                                                                                    \
    e.dbeInitMsg(nullptr, false, message);                                                                    \
    return e;                                                                                                 \
  }

class EvxDatabaseError : public EDatabaseError {
 public:
  const char* ClassName() const override { return "EvxDatabaseError"; }
  VX_DATABASE_ERROR_FACTORIES(EvxDatabaseError)

  // The table text of an engine error code ("Unknown (server exception
  // object has unknown error code)" for codes the table lacks).
  virtual std::string ErrorCodeText(int32_t code) const;
  // The text naming the object the error arose on: a dataset field gives
  // its dataset's name and " (FieldName: <full name>)"; another object its
  // name or "<unnamed <class> instance>"; nullptr "<nil pointer>".
  virtual std::string ComponentName(const TvxComponentRoot* component) const;
  // The raw message trimmed, with the code-text marker replaced by the
  // code's table text (followed by "." when text came before it); an empty
  // message gives the table text.
  std::string GetErrorText() const override;

  // ---- initialisers used by the factories
  void dbeInitCode(const TvxComponentRoot* component, bool withComponent, int32_t code);
  void dbeInitCodeMsg(const TvxComponentRoot* component, bool withComponent, std::string_view message, int32_t code);
  void dbeInitMsg(const TvxComponentRoot* component, bool withComponent, std::string_view message);

 protected:
  std::string ebComposeMessage() const override;

 private:
  bool withComponent_ = false;  // "OrvaneDB: <component>: " in front
  bool showPassed_ = false;     // CreatePlainCodeMsg: the message as passed
  std::string componentName_, passed_;
};

// Unit start-up and end of vxdbBase.
void vxdbBaseStartup();
void vxdbBaseShutdown();
