/*
 * Turns a job's reports into page events and keeps the lines of a preflight. PageSink builds each
 * payload with its job id under "job" and hands it to App::emit as "dit-log", "dit-progress" or
 * "dit-event". Job events and the shell's own events both go through send, so they share one
 * payload shape. CollectSink appends each log line under its mutex and hands back a copy, so it
 * can be filled and read from different threads.
 */
#include "sinks.h"

namespace tirn::desktop {

using Json = nlohmann::json;

Json serialize_snapshot(const Snapshot& s) { return snapshot_json(s); }
Json serialize_job_event(const JobEvent& e) { return event_json(e); }

// Each pair becomes an object with "style" and "text", kept in input order; an empty list gives an
// empty JSON array.
Json lines_to_json(const std::vector<std::pair<Style, std::string>>& lines) {
  Json out = Json::array();
  for (const auto& [style, text] : lines) {
    Json line = Json::object();
    line["style"] = style_name(style);
    line["text"] = text;
    out.push_back(std::move(line));
  }
  return out;
}

std::string log_payload(const std::string& job, Style style, const std::string& text) {
  Json p = Json::object();
  p["job"] = job;
  p["style"] = style_name(style);
  p["text"] = text;
  return dump_json(p);
}

std::string progress_payload(const std::string& job, const Snapshot& s) {
  Json p = Json::object();
  p["job"] = job;
  p["snap"] = serialize_snapshot(s);
  return dump_json(p);
}

std::string event_payload(const std::string& job, const Json& event) {
  Json p = Json::object();
  p["event"] = event;
  p["job"] = job;
  return dump_json(p);
}

PageSink::PageSink(shell::AppHandle app, std::string job) : app_(std::move(app)), job_(std::move(job)) {}

// Any exception raised while the payload is built or emitted is swallowed, so a report never ends
// the job.
void PageSink::log(Style style, const std::string& line) {
  try {
    app_->emit("dit-log", log_payload(job_, style, line));
  } catch (...) {
  }
}

void PageSink::progress(const Snapshot& snapshot) {
  try {
    app_->emit("dit-progress", progress_payload(job_, snapshot));
  } catch (...) {
  }
}

void PageSink::event(const JobEvent& event) { send(serialize_job_event(event)); }

void PageSink::send(const Json& event) const {
  try {
    app_->emit("dit-event", event_payload(job_, event));
  } catch (...) {
  }
}

// Answers yes to every question without asking the page.
bool PageSink::confirm(const std::string&) { return true; }

void CollectSink::log(Style style, const std::string& line) {
  std::lock_guard lock(mu_);
  lines_.emplace_back(style, line);
}

std::vector<std::pair<Style, std::string>> CollectSink::lines() const {
  std::lock_guard lock(mu_);
  return lines_;
}

}  // namespace tirn::desktop
