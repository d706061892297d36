/*
 * Copies each text into the pool's newest block, starting a fresh block of at least 1 MiB when the
 * text does not fit.
 */
#include "text_pool.h"

#include <algorithm>
#include <cstring>

namespace tirn {

std::uint64_t TextPool::add(std::string_view text) {
  if (text.empty()) return 0;
  if (blocks_.empty() || room_ - used_ < text.size()) {
    room_ = std::max(kBlock, text.size());
    blocks_.push_back(std::make_unique_for_overwrite<char[]>(room_));
    used_ = 0;
  }
  // Position is block index shifted 32 bits, then offset: the second block at offset 10 gives (1
  // << 32) | 10.
  const std::uint64_t position = (static_cast<std::uint64_t>(blocks_.size() - 1) << 32) | used_;
  std::memcpy(blocks_.back().get() + used_, text.data(), text.size());
  used_ += text.size();
  return position;
}

}  // namespace tirn
