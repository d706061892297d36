// Bytes held in blocks that never move: many short texts (the paths of a
// million files) kept without an allocation of their own each.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string_view>
#include <vector>

namespace tirn {

// Bytes kept for as long as the pool lives, where they never move: a text
// added is found again by its position. Held in blocks of 1 MiB, so that
// the paths of a million files grow without their bytes ever being copied
// (a string that doubles keeps its old and its new room at once).
class TextPool {
 public:
  // Copies `text` in and gives its position.
  std::uint64_t add(std::string_view text);
  // Copies `text` in and gives a view of the copy, good while the pool
  // lives (a pool that is moved keeps its bytes where they are).
  std::string_view hold(std::string_view text) { return at(add(text), text.size()); }
  std::string_view at(std::uint64_t position, std::size_t size) const {
    if (size == 0) return {};
    return {blocks_[position >> 32].get() + (position & 0xffffffffu), size};
  }

 private:
  static constexpr std::size_t kBlock = std::size_t{1} << 20;
  std::vector<std::unique_ptr<char[]>> blocks_;
  std::size_t used_ = 0;  // bytes of the last block taken
  std::size_t room_ = 0;  // bytes of the last block
};

}  // namespace tirn
