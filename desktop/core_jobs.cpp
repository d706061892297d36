#include "core_jobs.h"

namespace tirn::desktop::core {

// The core's offload driver, folder check and seal have not landed yet.
std::expected<OffloadResult, std::string> offload(const JobOptions&, const UiRef&) {
  return std::unexpected(std::string("offloading is not available in this build"));
}
void rolls_below(const std::filesystem::path&, std::vector<std::string>&) {}
std::expected<CheckOutcome, std::string> check(const std::string&, const UiRef&) {
  return std::unexpected(std::string("checking is not available in this build"));
}
std::expected<std::string, std::string> seal(const std::string&, const UiRef&) {
  return std::unexpected(std::string("sealing is not available in this build"));
}

}  // namespace tirn::desktop::core
