// The two sinks of the desktop shell: PageSink turns a job's reports into
// page events tagged with the job id; CollectSink keeps a preflight's lines.
#pragma once

#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "shell/shell.h"
#include "ui.h"

namespace tirn::desktop {

nlohmann::json serialize_snapshot(const Snapshot& s);
nlohmann::json serialize_job_event(const JobEvent& e);
nlohmann::json lines_to_json(const std::vector<std::pair<Style, std::string>>& lines);

// The payloads of "dit-log", "dit-progress" and "dit-event" as JSON text.
std::string log_payload(const std::string& job, Style style, const std::string& text);
std::string progress_payload(const std::string& job, const Snapshot& s);
std::string event_payload(const std::string& job, const nlohmann::json& event);

class PageSink : public Ui {
 public:
  PageSink(shell::AppHandle app, std::string job);
  void log(Style style, const std::string& line) override;
  void progress(const Snapshot& snapshot) override;
  void event(const JobEvent& event) override;
  bool confirm(const std::string& question) override;
  // Sends one of the shell's own job events ("stopped", "check_roll", ...).
  void send(const nlohmann::json& event) const;

 private:
  const shell::AppHandle app_;
  const std::string job_;
};

class CollectSink : public Ui {
 public:
  void log(Style style, const std::string& line) override;
  void progress(const Snapshot&) override {}
  void event(const JobEvent&) override {}
  bool confirm(const std::string&) override { return true; }
  std::vector<std::pair<Style, std::string>> lines() const;

 private:
  mutable std::mutex mu_;
  std::vector<std::pair<Style, std::string>> lines_;
};

}  // namespace tirn::desktop
