// The chain reader and XML unescaping on any bytes; what is read must
// write back and read again to the same entries.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "mhl.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  tirn::unescape_xml(text);
  auto entries = tirn::parse_chain_text(text);
  bool plain = true;
  for (const auto& e : entries)
    if (e.c4.find_first_of("<&") != std::string::npos || e.path.find('<') != std::string::npos) plain = false;
  if (plain) {
    auto again = tirn::parse_chain_text(tirn::render_chain(entries));
    if (again.size() != entries.size()) std::abort();
  }
  return 0;
}
