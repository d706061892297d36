// Drive work run watched: work given up on (at a stop, at the stall limit)
// writes nothing and says nothing more; a stop does not cut short work that
// has begun writing its result; work that shows activity, on its own thread
// or on the threads it hands reads to, is never taken for a silent drive.
// The drives that stop answering for real are in verify_test and jobs_test.
#include <atomic>
#include <future>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "recorder.h"
#include "watch.h"

namespace tirn {
namespace {

using namespace std::chrono_literals;

using Lines = test::Recorder;

// What the work saw once it was let go again.
struct Afterwards {
  bool given_up = false;
  bool may_write = true;
};

// Work that speaks, then waits until it is let go, then looks at its watch
// and speaks again.
struct HeldWork {
  std::shared_ptr<std::promise<void>> started = std::make_shared<std::promise<void>>();
  std::shared_ptr<std::promise<void>> go = std::make_shared<std::promise<void>>();
  std::shared_ptr<std::promise<Afterwards>> seen = std::make_shared<std::promise<Afterwards>>();

  Task<int(const UiRef&)> task() {
    return [started = started, go = go->get_future().share(), seen = seen](const UiRef& voice) {
      voice->log(Style::plain, "before");
      started->set_value();
      go.wait();
      Afterwards a;
      a.given_up = drive_work_given_up();
      a.may_write = begin_drive_writes();
      voice->log(Style::plain, "after");
      seen->set_value(a);
      return 7;
    };
  }
};

TEST(WatchedWork, GivenUpWorkWritesNothingAndGoesQuiet) {
  for (bool stop : {true, false}) {
    SCOPED_TRACE(stop ? "stopped" : "stall limit");
    cancel_requested.store(false);
    auto sink = std::make_shared<Lines>();
    HeldWork work;
    auto started = work.started->get_future();
    auto seen = work.seen->get_future();
    std::thread stopper;
    if (stop)
      stopper = std::thread([&started] {
        started.wait();
        cancel_requested.store(true);
      });
    // A stall limit of 0: any silence is too long.
    auto out = run_watched<int>(work.task(), sink, stop ? 300 : 0);
    if (stopper.joinable()) stopper.join();
    cancel_requested.store(false);
    ASSERT_FALSE(out);
    EXPECT_EQ(out.error(), stop ? DriveWait::stopped : DriveWait::no_answer);
    work.go->set_value();
    ASSERT_EQ(seen.wait_for(60s), std::future_status::ready);
    const Afterwards a = seen.get();
    EXPECT_TRUE(a.given_up);
    EXPECT_FALSE(a.may_write);
    EXPECT_EQ(sink->lines_of(Style::plain), std::vector<std::string>{"before"});
  }
}

// Outside watched work nothing is given up on and everything may be written.
TEST(WatchedWork, UnwatchedWorkGoesOn) {
  note_drive_activity();
  EXPECT_FALSE(drive_work_given_up());
  EXPECT_TRUE(begin_drive_writes());
}

// A stop that comes while the work writes its result leaves it to finish:
// its answer comes back.
TEST(WatchedWork, StopDoesNotCutAWriteShort) {
  cancel_requested.store(false);
  auto writing = std::make_shared<std::promise<void>>();
  auto go = std::make_shared<std::promise<void>>();
  auto begun = writing->get_future();
  std::thread stopper([&begun, go] {
    begun.wait();
    cancel_requested.store(true);
    // Time for the watch to see the stop; were it to end the wait, the
    // answer below would be missing.
    std::this_thread::sleep_for(600ms);
    go->set_value();
  });
  auto out = run_watched<int>(
      [writing, go = go->get_future().share()](const UiRef&) {
        if (!begin_drive_writes()) return 0;
        writing->set_value();
        go.wait();
        return 42;
      },
      std::make_shared<Lines>(), 300);
  stopper.join();
  cancel_requested.store(false);
  ASSERT_TRUE(out) << static_cast<int>(out.error());
  EXPECT_EQ(*out, 42);
}

// Work whose reads answer goes on for longer than the stall limit: here its
// reads run on a thread it hands them to, and it waits for them.
TEST(WatchedWork, ActivityKeepsTheWorkAlive) {
  cancel_requested.store(false);
  auto out = run_watched<int>(
      [](const UiRef&) {
        auto [tx, rx] = make_channel<int>();
        spawn_detached(watched([tx = std::move(tx)]() mutable {
          const auto until = std::chrono::steady_clock::now() + 3s;
          while (std::chrono::steady_clock::now() < until) {
            note_drive_activity();
            std::this_thread::sleep_for(10ms);
          }
          tx.send(5);
          return true;
        }));
        std::optional<int> got;
        rx.recv(got);
        return got.value_or(0);
      },
      std::make_shared<Lines>(), 2);
  ASSERT_TRUE(out) << static_cast<int>(out.error());
  EXPECT_EQ(*out, 5);
}

}  // namespace
}  // namespace tirn
