/*
 * Thin adapters over the core's job functions: each forwards its arguments, passes an error text
 * through unchanged and copies only the fields the desktop reads.
 */
#include "core_jobs.h"

#include "mhl.h"
#include "verify.h"

namespace tirn::desktop::core {

std::expected<OffloadResult, std::string> offload(const JobOptions& options, const UiRef& sink) {
  auto outcome = run_offload(options, sink);
  if (!outcome) return std::unexpected(outcome.error());
  OffloadResult r;
  // PASS means no failed files.
  r.passed = outcome->failed == 0;
  r.safe = outcome->safe;
  r.message = outcome->message;
  return r;
}

void rolls_below(const std::filesystem::path& root, std::vector<std::string>& rolls) {
  // Found names are appended to rolls; the search starts with an empty string and the fixed value
  // 5.
  find_rolls(root, std::string(), 5, rolls);
}

std::expected<CheckOutcome, std::string> check(const std::string& folder, const UiRef& sink) {
  auto checked = verify_folder(folder, true, sink);
  if (!checked) return std::unexpected(checked.error());
  CheckOutcome c;
  c.passed = !checked->failed;
  c.problems = checked->problems;
  c.source = checked->source;
  c.files = checked->files;
  // The unsigned byte count is converted to a signed 64-bit value.
  c.bytes = static_cast<std::int64_t>(checked->bytes);
  return c;
}

std::expected<Sealed, std::string> seal(const std::string& folder, const UiRef& sink) {
  return seal_folder(folder, HashAlgorithm::xxh64, sink);
}

}  // namespace tirn::desktop::core
