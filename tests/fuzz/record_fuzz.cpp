// The JSON record reader of the folder check on any bytes.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "verify.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto files = tirn::read_record(std::string_view(reinterpret_cast<const char*>(data), size));
  if (files)
    for (const auto& f : *files) tirn::unsafe_reference_path(f.path);
  return 0;
}
