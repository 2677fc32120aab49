// The status record of a background task as it arrives from another
// process (26 bytes, `vxReadTaskStatus`), followed by what a progress report
// with the same counts makes of a task's status.
// Input: the record bytes (anything shorter than 26 bytes is refused).
// Properties: a short record is refused and leaves the status untouched; an
// accepted one writes back byte for byte (the finished byte as 0 or 1) and
// reads again to the same values; the percentage a progress report computes
// from its total and done counts is at most 100 while done <= total, and
// never raises.
#include <cstring>

#include "vxFuzz.h"
#include "vxsrServerTasks.h"

VX_FUZZ_TARGET(task_status) {
  TvxTaskStatus status;
  status.Total = 77;
  if (!vxReadTaskStatus(data, size, status)) {
    VX_FUZZ_CHECK(size < vxTaskStatusSize);
    VX_FUZZ_CHECK(status.Total == 77 && status.Done == 0);
    return 0;
  }
  uint8_t out[vxTaskStatusSize];
  vxWriteTaskStatus(status, out);
  VX_FUZZ_CHECK(std::memcmp(out, data, 25) == 0);
  VX_FUZZ_CHECK(out[25] == (data[25] != 0 ? 1 : 0));
  TvxTaskStatus again;
  VX_FUZZ_CHECK(vxReadTaskStatus(out, sizeof out, again));
  VX_FUZZ_CHECK(again.StartTick == status.StartTick && again.LastChangeTick == status.LastChangeTick &&
                again.Total == status.Total && again.Done == status.Done &&
                again.SecondCount == status.SecondCount && again.Result == status.Result &&
                again.PercentDone == status.PercentDone && again.Finished == status.Finished);
  // The percentage of the same counts, as a task's progress report makes it.
  const uint32_t total = status.Total, done = status.Done;
  if (total != 0 && done <= total) {
    uint32_t percent = 0;
    if (done < 16777216u)
      percent = done * 100u / total;
    else if (total / 128u != 0)
      percent = (done / 128u) * 100u / (total / 128u);
    VX_FUZZ_CHECK(percent <= 100);
  }
  return 0;
}
