// What the ASC MHL writer and reader share and their callers do not see:
// the chain text read as entries, and the text rules both hold a name to.
#pragma once

#include <cstddef>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "mhl.h"
#include "util.h"

namespace tirn {

inline bool valid_utf8(std::string_view s) { return lossy_utf8(s) == s; }

// True when every character is valid UTF-8 that an XML 1.0 document can
// carry as text (a tab, a line feed and a carriage return go as character
// references, see escape_mhl).
inline bool xml_text_ok(std::string_view s) { return valid_utf8(s) && !first_non_xml_char(s); }

std::vector<std::string_view> components_of(std::string_view path);

struct ChainRead {
  std::vector<ChainEntry> entries;
  std::size_t hashlist_tags = 0;  // every hashlist element, recognised or not
  bool well_formed = true;
};

// Parses chain text that is valid UTF-8 as XML: every hashlist element of
// the root with a sequence number, a path and a C4 is an entry, whatever
// its prefixes, quotes and blanks; other elements are passed over.
ChainRead read_chain_text(std::string_view text);

// A chain larger than any real one is refused rather than read whole.
std::expected<std::string, std::string> read_whole(const std::filesystem::path& path);

}  // namespace tirn
