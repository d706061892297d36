// An application handle for tests without a window: records emitted events,
// notifications, opener requests and keep-awake requests; runs blocking work
// on plain threads.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "shell/shell.h"

namespace tirn::test {

// Each override records under the single mutex mu_. Jobs on worker threads may call in while tests
// read, and every getter returns a copy taken under that lock.
class RecordingApp : public shell::App {
 public:
  // The parsed payload lets tests check structure, and text keeps the exact emitted bytes for
  // golden comparisons.
  struct Event {
    std::string name;
    nlohmann::json payload;
    std::string text;
  };

  // If parse throws on text that is not JSON, nothing is recorded. Only emit signals cv_, so
  // wait_event wakes on new events alone.
  void emit(const std::string& event, const std::string& payload_json) override {
    std::lock_guard lock(mu_);
    events_.push_back({event, nlohmann::json::parse(payload_json), payload_json});
    log_.push_back("emit " + event);
    cv_.notify_all();
  }
  // Only the code is kept; the process is not ended.
  void exit(int code) override {
    std::lock_guard lock(mu_);
    exit_code_ = code;
  }
  void notify(const std::string& title, const std::string& body) override {
    std::lock_guard lock(mu_);
    notes_.emplace_back(title, body);
    log_.push_back("notify " + title);
  }
  void open_uri(const std::string& uri) override {
    std::lock_guard lock(mu_);
    opened_.push_back("uri " + uri);
  }
  void open_path(const std::string& path) override {
    std::lock_guard lock(mu_);
    opened_.push_back("path " + path);
  }
  void reveal(const std::string& path) override {
    std::lock_guard lock(mu_);
    opened_.push_back("reveal " + path);
  }
  // The thread is detached and nothing joins it. Tests learn of completion through events or call
  // answers.
  void spawn_blocking(std::function<void()> work) override { std::thread(std::move(work)).detach(); }

  // Destroying a Guard writes "release" to the shared log, so tests can see a keep_awake line
  // followed by its release. It holds a raw pointer and must not outlive the app.
  class Guard : public shell::SleepGuard {
   public:
    Guard(RecordingApp* app) : app_(app) {}
    ~Guard() override {
      std::lock_guard lock(app_->mu_);
      app_->log_.push_back("release");
    }

   private:
    RecordingApp* app_;
  };
  // The hold lasts as long as the caller keeps the returned pointer.
  std::unique_ptr<shell::SleepGuard> keep_awake(const shell::SleepRequest& r) override {
    std::lock_guard lock(mu_);
    awake_.push_back(r);
    log_.push_back("keep_awake " + r.reason);
    return std::make_unique<Guard>(this);
  }

  std::vector<Event> events() const {
    std::lock_guard lock(mu_);
    return events_;
  }
  std::vector<std::pair<std::string, std::string>> notes() const {
    std::lock_guard lock(mu_);
    return notes_;
  }
  std::vector<std::string> opened() const {
    std::lock_guard lock(mu_);
    return opened_;
  }
  std::vector<std::string> log() const {
    std::lock_guard lock(mu_);
    return log_;
  }
  std::vector<shell::SleepRequest> awake() const {
    std::lock_guard lock(mu_);
    return awake_;
  }
  int exit_code() const {
    std::lock_guard lock(mu_);
    return exit_code_;
  }
  // Writes into the same log as emit, notify, keep_awake and release, so tests can compare the
  // order of all of them.
  void note(const std::string& line) {
    std::lock_guard lock(mu_);
    log_.push_back(line);
  }
  // Waits until an event satisfies `pred`.
  template <typename P>
  bool wait_event(P pred, std::chrono::milliseconds limit = std::chrono::seconds(30)) {
    // The predicate scans every recorded event, so one emitted before the call also counts. The
    // result is false only when the limit passes with no match.
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, limit, [&] {
      for (const auto& e : events_) if (pred(e)) return true;
      return false;
    });
  }

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Event> events_;
  std::vector<std::pair<std::string, std::string>> notes_;
  std::vector<std::string> opened_;
  std::vector<std::string> log_;
  std::vector<shell::SleepRequest> awake_;
  // Stays -1 until exit is called.
  int exit_code_ = -1;
};

// A call whose answer is kept: {"ok": json text} or {"err": text}.
struct CallResult {
  std::mutex mu;
  std::condition_variable cv;
  // done marks that answer has been set and lets the wait ignore spurious wakeups.
  bool done = false;
  shell::Answer answer;
};

// The callback captures its own shared_ptr, so the CallResult lives as long as either the Call or
// the test's copy.
inline std::pair<shell::Call, std::shared_ptr<CallResult>> make_call(const std::string& name,
                                                                   nlohmann::json payload = nlohmann::json::object()) {
  auto r = std::make_shared<CallResult>();
  shell::Call call(name, std::move(payload), [r](shell::Answer a) {
    std::lock_guard lock(r->mu);
    r->answer = std::move(a);
    r->done = true;
    r->cv.notify_all();
  });
  return {call, r};
}

// This blocks until the call's callback has stored an answer or the limit passes. A timeout
// becomes the error "no answer" in the same Answer type.
inline shell::Answer wait_answer(const std::shared_ptr<CallResult>& r,
                                 std::chrono::milliseconds limit = std::chrono::seconds(60)) {
  std::unique_lock lock(r->mu);
  if (!r->cv.wait_for(lock, limit, [&] { return r->done; })) return std::unexpected(std::string("no answer"));
  return r->answer;
}

}  // namespace tirn::test
