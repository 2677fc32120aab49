// The standard library headers most of the engine's sources include,
// compiled once per library (and, with GoogleTest, per test program):
// they are most of what the compiler reads in every source file. Headers
// that add overloads of plain C functions (<cmath>) are left out, so that a
// source means the same with and without it.
#pragma once

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>
