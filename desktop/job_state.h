// State shared by the dispatch and the job threads.
#pragma once

#include <atomic>

namespace tirn::desktop {

// Set when the running job has sent its final event ("done" or "stopped")
// and is only finishing (notification, clearing `busy`); cleared by every
// job start. A `start` refused while it is set waits for `busy` instead.
extern std::atomic<bool> job_ending;

}  // namespace tirn::desktop
