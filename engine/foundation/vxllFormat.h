// printf-style formatting into std::string, the engine's one way of building
// formatted texts (message formats such as "%s [$%x/%d]" are printf formats).
#pragma once
#include <cstdarg>
#include <string>

std::string vxFormat(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
std::string vxFormatV(const char* fmt, va_list args) __attribute__((format(printf, 1, 0)));
