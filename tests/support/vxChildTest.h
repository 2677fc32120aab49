#pragma once
// Tests that run one test of their own program in a child process (a crash
// harness's victim, a server in another process). The framework splits a
// program's tests between processes by environment variables; a child that
// inherited them would apply its parent's shard to its one-test filter, find
// nothing to run in most shards and exit 0 having tested nothing.
#include <cstdlib>
#include <cstring>

namespace vxtest {

inline constexpr const char* kTestShardVariables[] = {"GTEST_SHARD_INDEX", "GTEST_TOTAL_SHARDS",
                                                      "GTEST_SHARD_STATUS_FILE"};

// In a forked child, before it starts the program again for one test.
inline void LeaveTestShard() {
  for (const char* name : kTestShardVariables) ::unsetenv(name);
}

// True when the environment entry `entry` ("NAME=value") places a process in
// a shard (for children given an environment of their own).
inline bool IsTestShardEntry(const char* entry) {
  for (const char* name : kTestShardVariables) {
    const std::size_t n = std::strlen(name);
    if (std::strncmp(entry, name, n) == 0 && entry[n] == '=') return true;
  }
  return false;
}

}  // namespace vxtest
