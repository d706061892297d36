/*
 * Turns job events and progress snapshots into the JSON shapes that serialising sinks share, and
 * keeps one job's progress counters behind a mutex. Progress resets its counters in start_phase,
 * takes set_file, set_item and add from any thread, and hands snapshots to the Ui sink outside its
 * lock. add sends only when its throttle allows, and finish sends one last snapshot marked
 * finished, once per phase.
 */
#include "ui.h"

#include <cmath>

namespace tirn {

std::atomic<bool> cancel_requested{false};

const char* style_name(Style s) {
  switch (s) {
    case Style::plain: return "plain";
    case Style::dim: return "dim";
    case Style::warn: return "warn";
    case Style::good: return "good";
    case Style::bad: return "bad";
    case Style::head: return "head";
  }
  // Reached only for a value outside the enumerators, such as one cast from an integer.
  return "plain";
}

namespace {

// NaN and infinities become JSON null.
nlohmann::json number(double v) {
  if (!std::isfinite(v)) return nullptr;
  return v;
}

// An empty optional becomes JSON null, and a filled one becomes its value.
template <typename T>
nlohmann::json optional(const std::optional<T>& v) {
  if (!v) return nullptr;
  return *v;
}

struct EventJson {
  nlohmann::json operator()(const ev::Phase& e) const {
    return {{"type", "phase"}, {"phase", e.phase}};
  }
  nlohmann::json operator()(const ev::Scanned& e) const {
    return {{"type", "scanned"}, {"files", e.files}, {"bytes", e.bytes}, {"camera", e.camera},
            {"skipped", e.skipped}, {"warnings", e.warnings}};
  }
  nlohmann::json operator()(const ev::Checked& e) const {
    return {{"type", "checked"}, {"label", e.label}, {"index", optional(e.index)}, {"ok", e.ok},
            {"problems", e.problems}};
  }
  nlohmann::json operator()(const ev::DestFailed& e) const {
    return {{"type", "dest_failed"}, {"index", e.index}, {"name", e.name}, {"why", e.why}};
  }
  nlohmann::json operator()(const ev::Done& e) const {
    return {{"type", "done"},           {"result", e.result},
            {"safe", e.safe},           {"verified", e.verified},
            {"message", e.message},     {"report", optional(e.report)},
            {"files", e.files},         {"bytes", e.bytes},
            {"copy_secs", number(e.copy_secs)},
            {"verify_secs", number(e.verify_secs)},
            {"hash", e.hash},           {"warnings", e.warnings}};
  }
};

struct EventType {
  const char* operator()(const ev::Phase&) const { return "phase"; }
  const char* operator()(const ev::Scanned&) const { return "scanned"; }
  const char* operator()(const ev::Checked&) const { return "checked"; }
  const char* operator()(const ev::DestFailed&) const { return "dest_failed"; }
  const char* operator()(const ev::Done&) const { return "done"; }
};

}  // namespace

// std::visit needs an overload for every alternative, so adding an event type to JobEvent fails to
// compile until both visitors cover it.
const char* event_type(const JobEvent& e) { return std::visit(EventType{}, e); }

nlohmann::json snapshot_json(const Snapshot& s) {
  return {{"phase", s.phase}, {"done", s.done},   {"total", s.total},
          {"rate", number(s.rate)}, {"eta", number(s.eta)}, {"file", s.file},
          {"item", s.item},   {"items", s.items}, {"finished", s.finished}};
}

nlohmann::json event_json(const JobEvent& e) { return std::visit(EventJson{}, e); }

std::string dump_json(const nlohmann::json& j, int indent) {
  return j.dump(indent, ' ', false, nlohmann::json::error_handler_t::replace);
}

// started_ is set here so that a snapshot taken before any start_phase still has a base time.
Progress::Progress(UiRef ui) : ui_(std::move(ui)), started_(Clock::now()) {}

void Progress::start_phase(const std::string& label, std::int64_t total) {
  std::lock_guard lk(mu_);
  phase_ = label;
  file_.clear();
  started_ = Clock::now();
  last_sent_.reset();
  // A total below 2 is stored as 1, so a phase of 0 bytes still has a non-zero total.
  total_ = total >= 2 ? total : 1;
  done_ = 0;
  item_ = 0;
  items_ = 0;
  open_ = true;
}

void Progress::set_file(const std::string& name) {
  std::lock_guard lk(mu_);
  file_ = name;
}

void Progress::set_item(const std::string& name, std::uint64_t item, std::uint64_t items) {
  std::lock_guard lk(mu_);
  file_ = name;
  item_ = item;
  items_ = items;
}

void Progress::add(std::uint64_t bytes) {
  Snapshot snap;
  {
    std::lock_guard lk(mu_);
    // Adds in unsigned arithmetic, so an overflowing sum wraps instead of causing signed overflow.
    done_ = static_cast<std::int64_t>(static_cast<std::uint64_t>(done_) + bytes);
    auto now = Clock::now();
    bool send;
    // The first add of a phase always sends. After that, add sends when more than a quarter second
    // has passed, or when done has reached total.
    if (!last_sent_) {
      send = true;
    } else if (now >= *last_sent_ &&
               std::chrono::duration<double>(now - *last_sent_).count() > 0.25) {
      send = true;
    } else {
      send = done_ >= total_;
    }
    // A throttled call changes only the counters.
    if (!send) return;
    last_sent_ = now;
    snap = snapshot_locked(false);
  }
  // Called outside the lock, so a sink that calls snapshot() from progress() does not deadlock on
  // the non-recursive mutex.
  ui_->progress(snap);
}

void Progress::finish() {
  Snapshot snap;
  {
    std::lock_guard lk(mu_);
    // open_ is set only by start_phase, so a second finish, or a finish before any phase, sends
    // nothing.
    if (!open_) return;
    open_ = false;
    snap = snapshot_locked(true);
  }
  ui_->progress(snap);
}

Snapshot Progress::snapshot(bool finished) const {
  std::lock_guard lk(mu_);
  return snapshot_locked(finished);
}

Snapshot Progress::snapshot_locked(bool finished) const {
  auto now = Clock::now();
  // Elapsed time is clamped to at least one microsecond. For example, done 500, total 1000 and 2 s
  // elapsed give a rate of 250 per second and an ETA of 2 s.
  double elapsed = now < started_ ? 0.000001
                                  : std::max(std::chrono::duration<double>(now - started_).count(), 0.000001);
  double rate = static_cast<double>(done_) / elapsed;
  double eta = rate > 0 ? static_cast<double>(total_ - done_) / rate : 0;
  Snapshot s;
  s.phase = phase_;
  s.done = done_;
  s.total = total_;
  s.rate = rate;
  s.eta = eta;
  s.file = file_;
  s.item = item_;
  s.items = items_;
  s.finished = finished;
  return s;
}

}  // namespace tirn
