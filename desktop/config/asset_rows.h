// The embedded page files as the build writes them (see embed.cpp).
#pragma once

#include <cstddef>

namespace tirn::config::gen {

struct AssetRow {
  const char* path;           // absolute request path, "/index.html"
  const unsigned char* data;  // brotli-compressed bytes
  std::size_t size;
};

extern const AssetRow asset_rows[];
extern const std::size_t asset_row_count;

}  // namespace tirn::config::gen
