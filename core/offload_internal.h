// What the sources of the offload share and its callers do not see: the
// answer of each step and a copy's listing held against the card's.
#pragma once

#include <atomic>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "scan.h"
#include "ui.h"
#include "watch.h"

namespace tirn {

// Each step of the preflight fills in its part of the plan, or says what
// stops the offload; the driver's steps after it answer the same way.
using Problem = std::optional<std::string>;

// Lists a copy as the card was listed (with the files the card's own
// histories list) and compares it with the card as the walk goes.
std::vector<std::string> compare_copy(const std::string& label, const std::filesystem::path& roll,
                                      const ScanResult& card);

}  // namespace tirn
