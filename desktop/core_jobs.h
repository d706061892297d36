// The core's job entry points as the job threads use them: run_offload,
// find_rolls, verify_folder and seal_folder, each reduced to what the
// desktop shell reads of its result.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <vector>

#include "offload.h"
#include "ui.h"
#include "verify.h"

namespace tirn::desktop::core {

struct OffloadResult {
  bool passed = false;  // verdict PASS
  bool safe = false;
  std::string message;  // the summary
};

struct CheckOutcome {
  bool passed = false;
  std::vector<std::string> problems;
  std::string source;
  std::uint64_t files = 0;
  std::int64_t bytes = 0;
};

std::expected<OffloadResult, std::string> offload(const JobOptions& options, const UiRef& sink);
void rolls_below(const std::filesystem::path& root, std::vector<std::string>& rolls);
std::expected<CheckOutcome, std::string> check(const std::string& folder, const UiRef& sink);
std::expected<Sealed, std::string> seal(const std::string& folder, const UiRef& sink);

}  // namespace tirn::desktop::core
