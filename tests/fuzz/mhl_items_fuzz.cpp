// The ASC MHL item reader and the generation entry reader on any bytes.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "mhl.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view bytes(reinterpret_cast<const char*>(data), size);
  auto nodes = tirn::parse_mhl_xml(bytes);
  if (nodes) {
    tirn::HistoryMerge merge;
    merge.add(tirn::hash_entries_of(*nodes));
  }
  return 0;
}
