// What the sources of the offload share and its callers do not see: the
// answer of each step, the sink of work the job has stopped waiting for,
// and a copy's listing held against the card's.
#pragma once

#include <atomic>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "scan.h"
#include "ui.h"

namespace tirn {

// Each step of the preflight fills in its part of the plan, or says what
// stops the offload; the driver's steps after it answer the same way.
using Problem = std::optional<std::string>;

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

// Lists a copy as the card was listed (with the files the card's own
// histories list) and compares it with the card as the walk goes.
std::vector<std::string> compare_copy(const std::string& label, const std::filesystem::path& roll,
                                      const ScanResult& card);

}  // namespace tirn
