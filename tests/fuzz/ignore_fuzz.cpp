// The ignore-pattern matcher on any bytes: patterns, one a line, then a
// NUL and the path. A pattern and its negation after it ignore nothing,
// the negation before it changes nothing, and a path at the top is left
// out exactly when it is ignored. A slow match ends the run as a hang.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "ignore.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  auto nul = in.find('\0');
  std::string_view lines = in.substr(0, nul);
  std::string_view path = nul == std::string_view::npos ? std::string_view() : in.substr(nul + 1);
  std::vector<std::string> patterns;
  for (std::size_t start = 0; start <= lines.size();) {
    auto end = lines.find('\n', start);
    if (end == std::string_view::npos) end = lines.size();
    patterns.emplace_back(lines.substr(start, end - start));
    start = end + 1;
  }
  tirn::IgnoreList list(patterns);
  bool ignored = list.ignores(path);
  if (path.find('/') == std::string_view::npos && list.leaves_out(path) != ignored) std::abort();

  const std::string& p = patterns.front();
  auto first = static_cast<unsigned char>(p.empty() ? ' ' : p.front());
  if (first > ' ' && first < 0x80 && first != '!' && first != '#') {
    bool alone = tirn::IgnoreList({p}).ignores(path);
    if (tirn::IgnoreList({p, "!" + p}).ignores(path)) std::abort();
    if (tirn::IgnoreList({"!" + p, p}).ignores(path) != alone) std::abort();
  }
  return 0;
}
