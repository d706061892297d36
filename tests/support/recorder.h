// A sink that keeps everything a job reports, for tests that call the core
// in this process. Safe to call from several threads.
#pragma once

#include <mutex>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "ui.h"

namespace tirn::test {

class Recorder : public Ui {
 public:
  void log(Style s, const std::string& line) override {
    std::lock_guard lk(mu);
    lines.emplace_back(s, line);
  }
  void progress(const Snapshot& s) override {
    std::lock_guard lk(mu);
    snaps.push_back(s);
  }
  void event(const JobEvent& e) override {
    std::lock_guard lk(mu);
    events.push_back(e);
  }
  bool confirm(const std::string&) override { return true; }

  // The lines logged with one style, in order.
  std::vector<std::string> lines_of(Style style) {
    std::lock_guard lk(mu);
    std::vector<std::string> out;
    for (auto& [s, l] : lines)
      if (s == style) out.push_back(l);
    return out;
  }
  // The events of one kind, in order.
  template <typename T>
  std::vector<T> events_of() {
    std::lock_guard lk(mu);
    std::vector<T> out;
    for (auto& e : events)
      if (auto* x = std::get_if<T>(&e)) out.push_back(*x);
    return out;
  }

  std::mutex mu;
  std::vector<std::pair<Style, std::string>> lines;
  std::vector<Snapshot> snaps;
  std::vector<JobEvent> events;
};

}  // namespace tirn::test
