// The ledger reader on any bytes.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "ledger.h"

// Each accessor runs on each parsed entry only to exercise it on odd input; results are dropped,
// so only crashes or sanitizer reports count.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  for (const auto& entry : tirn::parse_ledger_lines(std::string_view(reinterpret_cast<const char*>(data), size))) {
    tirn::entry_project(entry);
    tirn::entry_roll(entry);
    tirn::entry_result(entry);
    tirn::entry_end_local(entry);
    tirn::entry_strings(entry, "verified");
  }
  return 0;
}
