// The classic MHL reader on any bytes.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "mhl.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  tirn::read_classic_mhl(std::string_view(reinterpret_cast<const char*>(data), size));
  return 0;
}
