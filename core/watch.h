// How long a drive may stay silent, and the waits on a drive that may stop
// answering: the stall limit, the wait for one answer, the activity stamp a
// watchdog reads, the sink of work the job has stopped waiting for, and
// drive work run watched (a folder check, a seal) on a thread of its own.
//
// A call stuck on a drive that stopped answering cannot be taken back: the
// thread that made it is given up on and left to end whenever the call
// returns. So whatever such a thread touches it owns (moved in or shared),
// and what it says after it was given up on reaches nobody.
#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <utility>

#include "channel.h"
#include "ui.h"

namespace tirn {

// ---------------------------------------------------------------------------
// The stall limit

// Stall limit in seconds from TIRN_DIT_STALL_SECS (read on every call);
// 90 when unset or not a plain decimal number ("+30" is 30, "0" is 0).
std::uint64_t stall_secs();
std::uint64_t parse_stall_secs(const char* value);

// How a wait for a drive's answer ended: with an answer, with the task gone
// without one (it threw, or no thread could be started), with no answer
// within the limit, or with the stop flag set.
enum class DriveWait { answered, closed, no_answer, stopped };

// The stall limit as a duration; a limit beyond a century waits a century
// (the clock's nanoseconds would overflow).
std::chrono::nanoseconds stall_duration(std::uint64_t stall);

// Whether a stop request ends a wait for a drive. Until the copies are
// verified it does; the steps after the verify phase (the copies' listings,
// the report sets) finish a verdict that stands, and wait with the stall
// limit alone.
enum class OnStop { give_up, keep_waiting };

// Waits up to `limit` for the next answer on `rx`, looking at the stop flag
// every fifth of a second. A limit of 0 takes only an answer that is
// already there.
template <typename T>
DriveWait await_answer(Receiver<T>& rx, std::optional<T>& out, std::chrono::nanoseconds limit,
                       OnStop on_stop = OnStop::give_up) {
  using Clock = std::chrono::steady_clock;
  const auto until = Clock::now() + limit;
  for (;;) {
    auto left = std::max<std::chrono::nanoseconds>(until - Clock::now(), std::chrono::nanoseconds(0));
    auto st = rx.recv_timeout(out, std::min<std::chrono::nanoseconds>(left, std::chrono::milliseconds(200)));
    if (st == RecvStatus::value) return DriveWait::answered;
    if (st == RecvStatus::disconnected) return DriveWait::closed;
    if (on_stop == OnStop::give_up && stop_requested()) return DriveWait::stopped;
    if (Clock::now() >= until) return DriveWait::no_answer;
  }
}

// ---------------------------------------------------------------------------
// Watched work

// When a piece of drive work last showed activity; a watchdog reads it. It
// also settles, once, whose word on the work counts: its own answer, or the
// watchdog giving up on it (a stall, a stop). Work given up on is not heard
// again: its answer, its progress and its lines are dropped. Work that has
// begun writing its result is no longer given up on at a stop, only at a
// stall: a write cut short at a stop would leave half a record behind.
struct ActivityStamp {
  void touch();
  std::chrono::steady_clock::time_point last() const;
  // True for whichever of the answer and a giving up comes first; false
  // for the other.
  bool answer() { return settle(kAnswered, true); }
  bool give_up() { return settle(kGivenUp, true); }
  // A stop gives up on work that is not writing.
  bool give_up_at_stop() { return settle(kGivenUp, false); }
  // False when the work was given up on first.
  bool begin_writing() { return settle(kWriting, false); }
  bool given_up() const { return state_.load() == kGivenUp; }

 private:
  static constexpr int kRunning = 0, kWriting = 1, kAnswered = 2, kGivenUp = 3;
  // From running, and from writing when `from_writing`, to `to`.
  bool settle(int to, bool from_writing) {
    int seen = kRunning;
    if (state_.compare_exchange_strong(seen, to)) return true;
    return from_writing && seen == kWriting && state_.compare_exchange_strong(seen, to);
  }
  mutable std::mutex mu_;
  std::chrono::steady_clock::time_point at_ = std::chrono::steady_clock::now();
  std::atomic<int> state_{kRunning};
};
using ActivityRef = std::shared_ptr<ActivityStamp>;

// A sink that passes everything on until it is closed, then drops it: the
// voice of work the job has stopped waiting for.
class ClosableSink : public Ui {
 public:
  explicit ClosableSink(UiRef inner) : inner_(std::move(inner)) {}
  void close() { closed_ = true; }
  void log(Style style, const std::string& line) override {
    if (!closed_) inner_->log(style, line);
  }
  void progress(const Snapshot& snapshot) override {
    if (!closed_) inner_->progress(snapshot);
  }
  void event(const JobEvent& event) override {
    if (!closed_) inner_->event(event);
  }
  bool confirm(const std::string& question) override { return !closed_ && inner_->confirm(question); }

 private:
  UiRef inner_;
  std::atomic<bool> closed_{false};
};

// What watched work tells its watch (run_watched), from the thread it runs
// on and from the threads it hands reads to through watched(). On any other
// thread they do nothing, and the work goes on as if unwatched.
//
// The drive answered a call: the work is alive. Called before every file,
// after every block read and for every folder listed, so that only a drive
// that stays silent looks silent.
void note_drive_activity();
// True once the watch gave up on the work (a stall, a stop): it is to do
// nothing more, and above all to write nothing.
bool drive_work_given_up();
// Called before the work writes its result: false when it was given up on
// first, and then it writes nothing. From then on a stop no longer ends the
// watch, only the stall limit does.
bool begin_drive_writes();

namespace detail {
ActivityRef current_watch();
// Makes `stamp` the watch of the calling thread while it lives.
class WatchScope {
 public:
  explicit WatchScope(ActivityRef stamp);
  ~WatchScope();
  WatchScope(const WatchScope&) = delete;
  WatchScope& operator=(const WatchScope&) = delete;

 private:
  ActivityRef outer_;
};
}  // namespace detail

// `f` as a task that runs, on whichever thread takes it, as part of the
// calling thread's watched work: the activity it shows counts for it.
template <typename F>
auto watched(F f) {
  return [watch = detail::current_watch(), f = std::move(f)]() mutable {
    detail::WatchScope in(watch);
    note_drive_activity();
    auto out = f();
    note_drive_activity();
    return out;
  };
}

// Runs `work` on a thread of its own, handing it a sink that goes quiet once
// the work is given up on, and watches it from the calling thread: the
// answer comes back, or the work is given up on once it has shown no
// activity for longer than `stall` seconds (no_answer), or at a stop while
// it is not writing (stopped). `closed`: the work threw, or no thread could
// be started. Work given up on is left to end on its own (it owns what it
// touches), and what it still says or answers is dropped.
template <typename R>
std::expected<R, DriveWait> run_watched(Task<R(const UiRef&)> work, const UiRef& ui, std::uint64_t stall) {
  using Clock = std::chrono::steady_clock;
  auto stamp = std::make_shared<ActivityStamp>();
  auto voice = std::make_shared<ClosableSink>(ui);
  auto [tx, rx] = make_channel<R>();
  // A thread made now, not one kept from earlier work: it starts as the
  // caller is now (in the caller's namespaces, as a test may have made
  // them), as the work would have run on the caller's own thread.
  try {
    std::thread([work = std::move(work), stamp, voice, tx = std::move(tx)]() mutable {
      detail::WatchScope in(stamp);
      try {
        R out = work(voice);
        if (stamp->answer()) tx.send(std::move(out));
      } catch (...) {
        // The answer channel closes with the task.
      }
    }).detach();
  } catch (const std::system_error&) {
    return std::unexpected(DriveWait::closed);
  }
  const auto limit = stall_duration(stall);
  for (;;) {
    std::optional<R> out;
    auto st = rx.recv_timeout(out, std::chrono::milliseconds(200));
    if (st == RecvStatus::value) return std::move(*out);
    if (st == RecvStatus::disconnected) return std::unexpected(DriveWait::closed);
    if (stop_requested() && stamp->give_up_at_stop()) {
      voice->close();
      return std::unexpected(DriveWait::stopped);
    }
    // It answered just now when giving up fails: its answer is on its way.
    if (Clock::now() - stamp->last() > limit && stamp->give_up()) {
      voice->close();
      return std::unexpected(DriveWait::no_answer);
    }
  }
}

// The name of the drive that holds `path` ("Linux disk" for "/", else its
// mount point's last component, as a volume is named), found from the
// mount table and the path's text alone: it asks nothing of the drive,
// which may have stopped answering. "" when no mount holds the path.
std::string drive_name_of(const std::filesystem::path& path);

}  // namespace tirn
