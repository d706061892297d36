// ASC MHL read side: whole files read within a bound, the chain file, the
// element reader, generation entries, the history with its chain proof and
// merge, classic MHL lists, and roll finding.
//
// The element reader is a small hand-written pull reader rather than a DOM
// library: these files come from elsewhere, and the readers must keep going
// over what a strict parser rejects (a bad attribute, an unknown entity in
// one piece of text) while still failing on broken nesting.
#include "mhl.h"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <limits>
#include <map>
#include <system_error>
#include <unordered_map>
#include <unordered_set>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>
#include <pugixml.hpp>
#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include "fsio.h"
#include "ignore.h"
#include "mhl_internal.h"
#include "mhl_lock.h"
#include "util.h"

namespace tirn {

namespace fs = std::filesystem;

namespace {

// Reads `path` in pieces of up to 1 MiB, refusing it once it holds more than
// `limit` bytes, whether it says so before the read or grows while read.
std::expected<void, std::string> read_pieces_bounded(const fs::path& path, std::uint64_t limit,
                                                      const std::function<void(std::string_view)>& piece) {
  auto too_large = [&](std::uint64_t size) {
    return std::unexpected(fmt::format("it holds {}, more than any real one ({} at most), so it is not read",
                                       human_size(static_cast<std::int64_t>(std::min<std::uint64_t>(
                                           size, std::numeric_limits<std::int64_t>::max()))),
                                       human_size(static_cast<std::int64_t>(limit))));
  };
  // A FIFO in the file's place is refused before any read, never waited on.
  auto opened = open_for_reading(path, O_NOCTTY);
  if (!opened) return std::unexpected(opened.error());
  const int fd = *opened;
  struct stat st {};
  if (::fstat(fd, &st) == 0 && static_cast<std::uint64_t>(st.st_size) > limit) {
    ::close(fd);
    return too_large(static_cast<std::uint64_t>(st.st_size));
  }
  std::uint64_t total = 0;
  std::vector<char> buf(1024 * 1024);
  while (true) {
    ssize_t n = ::read(fd, buf.data(), buf.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      int e = errno;
      ::close(fd);
      return std::unexpected(io_error_text(e));
    }
    if (n == 0) break;
    total += static_cast<std::uint64_t>(n);
    if (total > limit) {
      ::close(fd);
      return too_large(total);
    }
    piece(std::string_view(buf.data(), static_cast<std::size_t>(n)));
  }
  ::close(fd);
  return {};
}

}  // namespace

std::expected<void, std::string> read_regular_file_in_pieces(
    const fs::path& path, const std::function<void(std::string_view)>& piece) {
  return read_pieces_bounded(path, std::numeric_limits<std::uint64_t>::max(), piece);
}

std::expected<std::string, std::string> read_regular_file(const fs::path& path) {
  std::string out;
  auto read = read_regular_file_in_pieces(path, [&](std::string_view piece) { out.append(piece); });
  if (!read) return std::unexpected(read.error());
  return out;
}

std::expected<std::string, std::string> read_regular_file(const fs::path& path, std::uint64_t limit) {
  std::string out;
  auto read = read_pieces_bounded(path, limit, [&](std::string_view piece) { out.append(piece); });
  if (!read) return std::unexpected(read.error());
  return out;
}

std::string unescape_xml(std::string_view text) {
  auto r = resolve_xml_entities(text);
  return r ? std::move(*r) : std::string(text);
}

std::optional<std::string> resolve_xml_entities(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    if (text[i] != '&') {
      out.push_back(text[i++]);
      continue;
    }
    auto semi = text.find(';', i + 1);
    if (semi == std::string_view::npos) return std::nullopt;
    std::string_view name = text.substr(i + 1, semi - i - 1);
    if (name == "lt") out += '<';
    else if (name == "gt") out += '>';
    else if (name == "amp") out += '&';
    else if (name == "apos") out += '\'';
    else if (name == "quot") out += '"';
    else if (name.size() >= 2 && name[0] == '#') {
      bool hex = name[1] == 'x';
      std::string_view digits = name.substr(hex ? 2 : 1);
      if (digits.empty()) return std::nullopt;
      std::uint32_t cp = 0;
      for (char c : digits) {
        int v;
        if (c >= '0' && c <= '9') v = c - '0';
        else if (hex && c >= 'a' && c <= 'f') v = c - 'a' + 10;
        else if (hex && c >= 'A' && c <= 'F') v = c - 'A' + 10;
        else return std::nullopt;
        cp = std::min<std::uint32_t>(cp * (hex ? 16 : 10) + static_cast<std::uint32_t>(v), 0x110000);
      }
      if (cp == 0 || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return std::nullopt;
      if (cp < 0x80) {
        out.push_back(static_cast<char>(cp));
      } else if (cp < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
      } else if (cp < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
      } else {
        out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
      }
    } else {
      return std::nullopt;
    }
    i = semi + 1;
  }
  return out;
}

namespace {

std::string_view trim_ascii(std::string_view s) {
  auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
  while (!s.empty() && blank(s.front())) s.remove_prefix(1);
  while (!s.empty() && blank(s.back())) s.remove_suffix(1);
  return s;
}

std::string_view local_xml_name(std::string_view name) {
  auto colon = name.rfind(':');
  return colon == std::string_view::npos ? name : name.substr(colon + 1);
}

pugi::xml_node child_named(pugi::xml_node parent, std::string_view local) {
  for (pugi::xml_node c : parent.children())
    if (c.type() == pugi::node_element && local_xml_name(c.name()) == local) return c;
  return {};
}

// The character data of an element, CDATA included, with the references
// of the plain text resolved; none when one of them cannot be.
std::optional<std::string> element_text(pugi::xml_node element) {
  std::string out;
  for (pugi::xml_node c : element.children()) {
    if (c.type() == pugi::node_cdata) {
      out += c.value();
    } else if (c.type() == pugi::node_pcdata) {
      auto text = resolve_xml_entities(c.value());
      if (!text) return std::nullopt;
      out += *text;
    }
  }
  return out;
}

std::uint32_t sequence_number(std::string_view digits) {
  std::uint64_t n = 0;
  if (digits.empty()) return 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return 0;
    n = n * 10 + static_cast<unsigned>(c - '0');
    if (n > std::numeric_limits<std::uint32_t>::max()) return 0;
  }
  return static_cast<std::uint32_t>(n);
}

}  // namespace

ChainRead read_chain_text(std::string_view text) {
  ChainRead out;
  bool blank = std::all_of(text.begin(), text.end(), [](char c) {
    return c == ' ' || c == '\t' || c == '\r' || c == '\n';
  });
  if (blank) return out;
  pugi::xml_document doc;
  auto parsed = doc.load_buffer(text.data(), text.size(), pugi::parse_default & ~pugi::parse_escapes,
                                pugi::encoding_utf8);
  if (!parsed) {
    out.well_formed = false;
    return out;
  }
  pugi::xml_node root = doc.document_element();
  for (pugi::xml_node h : root.children()) {
    if (h.type() != pugi::node_element || local_xml_name(h.name()) != "hashlist") continue;
    ++out.hashlist_tags;
    std::optional<std::string_view> seq;
    for (pugi::xml_attribute a : h.attributes())
      if (local_xml_name(a.name()) == "sequencenr") seq = a.value();
    pugi::xml_node path = child_named(h, "path");
    pugi::xml_node c4 = child_named(h, "c4");
    if (!seq || !path || !c4) continue;
    // References are resolved here, strictly: one to no character (a
    // surrogate, past U+10FFFF, too long to be a number) or to one that
    // XML cannot carry makes the entry unreadable, never text that is not
    // UTF-8.
    auto seq_text = resolve_xml_entities(*seq);
    auto path_text = element_text(path);
    auto c4_text = element_text(c4);
    if (!seq_text || !path_text || !c4_text || !xml_text_ok(*path_text) || !xml_text_ok(*c4_text))
      continue;
    ChainEntry e;
    e.sequence = sequence_number(trim_ascii(*seq_text));
    e.path = std::move(*path_text);
    e.c4 = std::string(trim_ascii(*c4_text));
    out.entries.push_back(std::move(e));
  }
  return out;
}

std::expected<std::string, std::string> read_whole(const fs::path& path) {
  return read_regular_file(path, kChainReadLimit);
}

std::vector<ChainEntry> parse_chain(const fs::path& chain) {
  auto text = read_whole(chain);
  if (!text) return {};
  return parse_chain_text(*text);
}

std::vector<ChainEntry> parse_chain_text(std::string_view text) {
  if (!valid_utf8(text)) return {};
  return read_chain_text(text).entries;
}


namespace {

bool xml_space(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// The position of the '>' that ends a markup item whose body starts at
// `from`, passing over quoted values and, with `subset`, a bracketed internal
// subset; npos when the input ends first.
std::size_t markup_end(std::string_view bytes, std::size_t from, bool subset) {
  int depth = 0;
  char quote = 0;
  for (std::size_t i = from; i < bytes.size(); ++i) {
    char c = bytes[i];
    if (quote) {
      if (c == quote) quote = 0;
    } else if (c == '"' || c == '\'') {
      quote = c;
    } else if (subset && c == '[') {
      ++depth;
    } else if (subset && c == ']') {
      if (depth > 0) --depth;
    } else if (c == '>' && depth == 0) {
      return i;
    }
  }
  return std::string_view::npos;
}

std::string local_name(std::string_view raw) {
  auto colon = raw.rfind(':');
  if (colon != std::string_view::npos) raw = raw.substr(colon + 1);
  return lossy_utf8(raw);
}

// Strict UTF-8 with entities resolved, or no value.
std::optional<std::string> decode_text(std::string_view raw) {
  if (!valid_utf8(raw)) return std::nullopt;
  return resolve_xml_entities(raw);
}

std::map<std::string, std::string> parse_attributes(std::string_view s) {
  std::map<std::string, std::string> out;
  std::vector<std::string_view> seen;
  std::size_t i = 0;
  const std::size_t n = s.size();
  auto skip_ws = [&] {
    while (i < n && xml_space(s[i])) ++i;
  };
  while (true) {
    skip_ws();
    if (i >= n) break;
    std::size_t ks = i;
    while (i < n && !xml_space(s[i]) && s[i] != '=') ++i;
    std::string_view key = s.substr(ks, i - ks);
    skip_ws();
    if (i >= n || s[i] != '=') continue;  // a name without a value is passed over
    ++i;
    skip_ws();
    if (i >= n) break;
    if (s[i] != '"' && s[i] != '\'') {
      while (i < n && !xml_space(s[i])) ++i;  // unquoted value: passed over
      continue;
    }
    char q = s[i];
    auto close = s.find(q, i + 1);
    if (close == std::string_view::npos) break;
    std::string_view raw = s.substr(i + 1, close - i - 1);
    i = close + 1;
    if (key.empty() || std::find(seen.begin(), seen.end(), key) != seen.end()) continue;
    seen.push_back(key);
    out[local_name(key)] = decode_text(raw).value_or(std::string());
  }
  return out;
}

// Unicode white space trimmed at both ends.
std::string trim_unicode(std::string_view s) {
  auto is_ws = [](UChar32 c) { return u_isUWhiteSpace(c) != 0; };
  std::int32_t len = static_cast<std::int32_t>(s.size());
  const auto* p = reinterpret_cast<const std::uint8_t*>(s.data());
  std::int32_t begin = 0;
  while (begin < len) {
    std::int32_t j = begin;
    UChar32 c;
    U8_NEXT(p, j, len, c);
    if (c < 0 || !is_ws(c)) break;
    begin = j;
  }
  std::int32_t end = len;
  while (end > begin) {
    std::int32_t j = end;
    UChar32 c;
    U8_PREV(p, begin, j, c);
    if (c < 0 || !is_ws(c)) break;
    end = j;
  }
  return std::string(s.substr(static_cast<std::size_t>(begin), static_cast<std::size_t>(end - begin)));
}

// A signed 64-bit decimal: optional sign, then digits only, no overflow.
std::optional<std::int64_t> parse_i64(std::string_view s) {
  bool neg = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) return std::nullopt;
  // Accumulate negatively so that the smallest value fits.
  std::int64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    int d = c - '0';
    if (v < (std::numeric_limits<std::int64_t>::min() + d) / 10) return std::nullopt;
    v = v * 10 - d;
  }
  if (!neg) {
    if (v == std::numeric_limits<std::int64_t>::min()) return std::nullopt;
    v = -v;
  }
  return v;
}

}  // namespace

std::expected<void, std::string> MhlXmlReader::feed(std::string_view piece) {
  buf_.append(piece);
  return run(false);
}

std::expected<void, std::string> MhlXmlReader::finish() { return run(true); }

namespace {
// Far above any real item of a hash list (a path, a digest, a comment), and
// any real nesting: an input beyond them is refused, never held whole.
constexpr std::size_t kLargestItem = 16u << 20;
constexpr std::size_t kDeepestNesting = 1024;
}  // namespace

std::expected<void, std::string> MhlXmlReader::run(bool last) {
  auto done = read_items(last);
  if (!done) return done;
  if (buf_.size() > kLargestItem || text_.size() > kLargestItem)
    return std::unexpected(fmt::format("an item of more than {} at byte {}, larger than any real one",
                                       human_size(static_cast<std::int64_t>(kLargestItem)), base_));
  return {};
}

std::expected<void, std::string> MhlXmlReader::read_items(bool last) {
  const std::string_view bytes = buf_;
  const std::size_t n = bytes.size();
  std::size_t pos = 0;
  // The longest opening that decides what an item is ("<![CDATA["): fewer
  // bytes than that left wait for the next piece.
  constexpr std::size_t kOpening = 9;
  auto fail = [&](std::string_view what) {
    return std::unexpected(fmt::format("{} at byte {}", what, base_ + pos));
  };
  auto consume = [&] {
    buf_.erase(0, pos);
    base_ += pos;
  };

  if (base_ == 0) {
    if (!last && n < 3 && std::string_view("\xEF\xBB\xBF").starts_with(bytes)) return {};
    if (bytes.starts_with("\xEF\xBB\xBF")) pos = 3;
  }
  while (pos < n) {
    if (bytes[pos] != '<') {
      auto lt = bytes.find('<', pos);
      if (lt == std::string_view::npos) {
        if (!last) break;
        lt = n;
      }
      if (auto t = decode_text(bytes.substr(pos, lt - pos))) text_ += *t;
      pos = lt;
      continue;
    }
    std::string_view rest = bytes.substr(pos);
    if (!last && rest.size() < kOpening) break;
    if (rest.starts_with("<!--")) {
      auto end = bytes.find("-->", pos + 4);
      if (end == std::string_view::npos) {
        if (last) return fail("unclosed comment");
        break;
      }
      pos = end + 3;
    } else if (rest.starts_with("<![CDATA[")) {
      auto end = bytes.find("]]>", pos + 9);
      if (end == std::string_view::npos) {
        if (last) return fail("unclosed CDATA section");
        break;
      }
      text_ += lossy_utf8(bytes.substr(pos + 9, end - pos - 9));
      pos = end + 3;
    } else if (rest.starts_with("<?")) {
      auto end = bytes.find("?>", pos + 2);
      if (end == std::string_view::npos) {
        if (last) return fail("unclosed processing instruction");
        break;
      }
      pos = end + 2;
    } else if (rest.starts_with("<!")) {
      // A document type declaration, possibly with an internal subset.
      std::size_t i = markup_end(bytes, pos + 2, true);
      if (i == std::string_view::npos) {
        if (last) return fail("unclosed declaration");
        break;
      }
      pos = i + 1;
    } else if (rest.starts_with("</")) {
      auto end = bytes.find('>', pos + 2);
      if (end == std::string_view::npos) {
        if (last) return fail("unclosed end tag");
        break;
      }
      std::string_view name = bytes.substr(pos + 2, end - pos - 2);
      while (!name.empty() && xml_space(name.back())) name.remove_suffix(1);
      if (open_.empty()) return fail("end tag without an open element");
      if (open_.back() != name) return fail("end tag does not match the open element");
      open_.pop_back();
      on_node_(MhlNode{local_name(name), {}, false, std::move(text_)});
      text_.clear();
      pos = end + 1;
    } else {
      std::size_t i = markup_end(bytes, pos + 1, false);
      if (i == std::string_view::npos) {
        if (last) return fail("unclosed tag");
        break;
      }
      std::string_view content = bytes.substr(pos + 1, i - pos - 1);
      const bool self_closing = content.ends_with('/');
      if (self_closing) content.remove_suffix(1);
      std::size_t name_end = 0;
      while (name_end < content.size() && !xml_space(content[name_end])) ++name_end;
      std::string_view name = content.substr(0, name_end);
      text_.clear();
      if (self_closing) {
        on_node_(MhlNode{local_name(name), {}, true, {}});
        on_node_(MhlNode{local_name(name), {}, false, {}});
      } else {
        if (open_.size() >= kDeepestNesting) return fail("elements nested deeper than any real list");
        on_node_(MhlNode{local_name(name), parse_attributes(content.substr(name_end)), true, {}});
        open_.emplace_back(name);
      }
      pos = i + 1;
    }
  }
  consume();
  return {};
}

std::expected<std::vector<MhlNode>, std::string> parse_mhl_xml(std::string_view bytes) {
  std::vector<MhlNode> out;
  MhlXmlReader reader([&](const MhlNode& node) { out.push_back(node); });
  if (auto r = reader.feed(bytes); !r) return std::unexpected(r.error());
  if (auto r = reader.finish(); !r) return std::unexpected(r.error());
  return out;
}

void HashEntryCollector::take(const MhlNode& node) {
  if (node.start) {
    if (node.name == "hash") {
      cur_ = HistoryEntry{};
      inside_ = true;
    } else if (node.name == "directoryhash") {
      inside_folder_ = true;
    } else if (node.name == "ignore") {
      inside_ignore_ = true;
      ignore.clear();
    } else if (node.name == "hashlistreference" && !inside_) {
      inside_reference_ = true;
    } else if (inside_reference_ && !inside_) {
      // A reference's C4 names a generation: no digest of the tree.
      return;
    } else if (!inside_) {
      if (!tree_algorithm) tree_algorithm = parse_history_algorithm(node.name);
      return;
    } else if (node.name == "path") {
      // The size is optional: one that is not given is not compared.
      auto it = node.attributes.find("size");
      cur_.size = it == node.attributes.end() ? std::nullopt
                                              : std::optional(parse_i64(it->second).value_or(0));
    } else if (parse_history_algorithm(node.name)) {
      auto it = node.attributes.find("action");
      action_ = it == node.attributes.end() ? "original" : it->second;
    }
    return;
  }
  if (inside_folder_ && !inside_) {
    if (node.name == "path") folders.push_back(node.text);
    else if (node.name == "directoryhash") inside_folder_ = false;
    return;
  }
  if (inside_ignore_ && !inside_) {
    if (node.name == "pattern") ignore.push_back(node.text);
    else if (node.name == "ignore") inside_ignore_ = false;
    return;
  }
  if (inside_reference_ && !inside_) {
    if (node.name == "path") references.push_back(node.text);
    else if (node.name == "hashlistreference") inside_reference_ = false;
    return;
  }
  if (!inside_) return;
  if (node.name == "path") {
    cur_.path = node.text;
  } else if (node.name == "previousPath") {
    cur_.previous_path = node.text;
  } else if (auto algo = parse_history_algorithm(node.name)) {
    cur_.digests.push_back({*algo, trim_unicode(node.text), action_});
  } else if (node.name == "hash") {
    on_entry_(std::move(cur_));
    cur_ = HistoryEntry{};
    inside_ = false;
  }
}

std::vector<HistoryEntry> hash_entries_of(const std::vector<MhlNode>& nodes) {
  std::vector<HistoryEntry> out;
  HashEntryCollector collect([&](HistoryEntry e) { out.push_back(std::move(e)); });
  for (const auto& node : nodes) collect.take(node);
  return out;
}

std::expected<std::vector<HistoryEntry>, std::string> read_hash_entries(std::string_view bytes) {
  std::vector<HistoryEntry> out;
  HashEntryCollector collect([&](HistoryEntry e) { out.push_back(std::move(e)); });
  MhlXmlReader reader([&](const MhlNode& node) { collect.take(node); });
  if (auto r = reader.feed(bytes); !r) return std::unexpected(r.error());
  if (auto r = reader.finish(); !r) return std::unexpected(r.error());
  return out;
}

std::optional<std::size_t> HistoryMerge::find(std::string_view path) const {
  const std::uint32_t at = index.find(path, [&](std::uint32_t i) { return files.path(i); });
  if (at == PathIndex::kNone) return std::nullopt;
  return at;
}

void HistoryMerge::index_at(std::size_t at) {
  index.insert(static_cast<std::uint32_t>(at), [&](std::uint32_t i) { return files.path(i); });
}

void HistoryMerge::expect_put_back(const std::function<bool(const std::string&)>& present) {
  for (auto& r : moved_away_) {
    if (auto at = find(r.path)) {
      // Put back and recorded as failed since: still held against what
      // the history had there before the rename, never against no digest.
      if (files[*at].failed_only && present(r.path)) {
        const std::uint32_t listed_in = files.listed_in(*at);  // a mark of the path, not of the reference
        files.set(*at, r);
        files.set_listed_in(*at, listed_in);
      }
      continue;
    }
    if (!present(r.path)) {
      renamed_away.push_back(r.path);
      continue;
    }
    files.push_back(r);
    index_at(files.size() - 1);
  }
  moved_away_.clear();
}

void HistoryMerge::mark_listed(const std::string& path, std::uint32_t generation) {
  if (auto at = find(path)) files.set_listed_in(*at, generation);
}

void HistoryMerge::add(const std::vector<HistoryEntry>& entries) {
  for (const auto& e : entries) add(e);
}

void HistoryMerge::move(std::size_t at, const std::string& to) {
  index.erase(static_cast<std::uint32_t>(at), files.path(at), [&](std::uint32_t i) { return files.path(i); });
  files.set_path(at, to);
  index_at(at);
}

void HistoryMerge::add(const HistoryEntry& e) {
  if (e.previous_path && *e.previous_path != e.path) {
    if (auto old = find(*e.previous_path)) {
      if (!find(e.path)) {
        // The file at its new path is held against what the old path had.
        moved_away_.push_back(files[*old].owned());
        move(*old, e.path);
        return;
      }
      // Both paths are known: the renamed file took the place of what the
      // new path held, and is held against what the old path had there;
      // the old path is expected no more.
      moved_away_.push_back(files[*old].owned());
      ReferenceFile renamed = files[*old].owned();
      renamed.path = e.path;
      files.set(*find(e.path), renamed);
      files.erase(*old);
      index.clear();
      for (std::size_t i = 0; i < files.size(); ++i) index_at(i);
      return;
    }
  }
  {
    auto found = find(e.path);
    if (found && !files[*found].failed_only) return;

    const HistoryDigest* chosen = nullptr;
    const HistoryDigest* failed = nullptr;
    for (HashAlgorithm a : {HashAlgorithm::xxh64, HashAlgorithm::xxh3, HashAlgorithm::xxh128,
                            HashAlgorithm::md5, HashAlgorithm::sha1, HashAlgorithm::c4}) {
      for (const auto& d : e.digests) {
        if (d.algorithm != a) continue;
        if (d.action != "failed") {
          if (!chosen) chosen = &d;
        } else if (!failed) {
          failed = &d;
        }
      }
      if (chosen) break;
    }
    if (chosen) {
      ReferenceView ref;
      ref.path = e.path;
      ref.size = e.size;
      ref.algorithm = chosen->algorithm;
      ref.digest = chosen->digest;
      if (found) {
        files.set(*found, ref);
      } else {
        files.push_back(ref);
        index_at(files.size() - 1);
      }
    } else if (failed && !found) {
      // A path that only ever failed stays expected, so that a file one
      // check found missing or changed is never quietly forgotten.
      ReferenceView ref;
      ref.path = e.path;
      ref.size = e.size;
      ref.algorithm = failed->algorithm;
      ref.digest = failed->digest;
      ref.failed_only = true;
      files.push_back(ref);
      index_at(files.size() - 1);
    }
  }
}


std::expected<std::optional<MhlHistory>, std::string> read_history(const fs::path& folder) {
  const fs::path history = folder / kHistoryFolder;
  std::vector<ChainEntry> chain = parse_chain(history / kChainFile);
  if (chain.empty()) return std::optional<MhlHistory>{};
  std::stable_sort(chain.begin(), chain.end(),
                   [](const ChainEntry& a, const ChainEntry& b) { return a.sequence < b.sequence; });

  HistoryMerge merge;
  std::vector<std::string> folders;
  std::vector<std::string> ignore;
  std::optional<HashAlgorithm> tree_algorithm;
  std::unordered_set<std::string> newest_folders;
  std::vector<std::string> references;
  std::uint32_t number = 0;
  for (const auto& entry : chain) {
    ++number;
    // The chain comes with the folder: it may only name a file beside it.
    auto file = chain_file_name(entry.path);
    if (!file)
      return std::unexpected(fmt::format(
          "the ASC MHL chain lists {}, which is not a file of its ascmhl folder. Don't trust this "
          "folder's history.",
          entry.path));
    // One read of the generation, a piece at a time: its C4 and its
    // entries are taken on the way, so a generation of many files is never
    // held whole. Its entries count only once the C4 proves it unchanged.
    ShaDigest sha(ShaDigest::sha512);
    newest_folders.clear();
    HashEntryCollector collect([&](HistoryEntry e) {
      merge.add(e);
      if (!e.digests.empty()) merge.mark_listed(e.path, number);
    });
    const std::size_t folders_before = folders.size();
    collect.folders.swap(folders);
    MhlXmlReader reader([&](const MhlNode& node) { collect.take(node); });
    bool readable = true;
    auto read = read_regular_file_in_pieces(history / *file, [&](std::string_view piece) {
      sha.update(piece);
      if (readable) readable = reader.feed(piece).has_value();
    });
    if (!read)
      return std::unexpected(fmt::format("the ASC MHL chain lists {} but it is missing", entry.path));
    if (c4_text(sha.finish_raw()) != entry.c4)
      return std::unexpected(fmt::format(
          "the ASC MHL manifest {} was changed after it was written (its c4 no longer matches the "
          "chain). Don't trust this folder's history.",
          entry.path));
    if (!readable || !reader.finish()) return std::unexpected(fmt::format("cannot read {}", entry.path));
    folders.swap(collect.folders);
    ignore = std::move(collect.ignore);
    references = std::move(collect.references);
    tree_algorithm = collect.tree_algorithm;
    for (std::size_t i = folders_before; i < folders.size(); ++i) newest_folders.insert(folders[i]);
  }
  // A file put back where a rename took it from is held against what the
  // history had there (a path that leads outside the folder is never
  // looked at).
  merge.expect_put_back([&](const std::string& path) {
    if (path.empty() || path.starts_with('/') || path.find('\0') != std::string::npos) return false;
    for (auto comp : components_of(path))
      if (comp == "..") return false;
    std::error_code ec;
    return fs::symlink_status(folder / path, ec).type() == fs::file_type::regular;
  });
  // A folder listed by several generations is expected once.
  std::unordered_set<std::string> seen;
  std::erase_if(folders, [&](const std::string& f) { return !seen.insert(f).second; });
  if (!seen.empty())
    for (std::size_t i = 0; i < merge.files.size(); ++i)
      if (merge.files.listed_in(i) == number)
        if (std::string path(merge.files.path(i)); seen.contains(path)) newest_folders.insert(std::move(path));
  return MhlHistory{std::move(merge.files), std::string(*chain_file_name(chain.back().path)), std::move(folders),
                    std::move(ignore), tree_algorithm, number, std::move(newest_folders),
                    std::move(merge.renamed_away), std::move(references)};
}

std::vector<std::string> missing_referenced_histories(const fs::path& folder, const MhlHistory& history,
                                                      std::string_view prefix) {
  std::vector<std::string> out;
  std::unordered_set<std::string> named;
  for (const auto& ref : history.references) {
    // A reference names a generation in the history folder of a folder
    // further down: "{folder}/ascmhl/{generation}".
    const std::string path = ref.starts_with("./") ? ref.substr(2) : ref;
    if (path.empty() || path.starts_with('/') || path.find('\0') != std::string::npos) continue;
    bool outside = false;
    for (auto comp : components_of(path))
      if (comp == "..") outside = true;
    if (outside) continue;
    std::error_code ec;
    if (fs::symlink_status(folder / path, ec).type() == fs::file_type::regular) continue;
    const std::string marker = fmt::format("/{}/", kHistoryFolder);
    const auto at = path.rfind(marker);
    std::string inner = at == std::string::npos ? path : path.substr(0, at);
    const std::string generation = path.substr(at == std::string::npos ? 0 : at + marker.size());
    while (inner.ends_with('/')) inner.pop_back();
    // A reference that ends in a folder ("B/ascmhl/") names no generation:
    // the history it leads to is there while its chain is.
    const bool names_none = generation.empty() || generation.ends_with('/');
    if (names_none && at != std::string::npos &&
        fs::symlink_status(folder / path.substr(0, at + marker.size()) / kChainFile, ec).type() ==
            fs::file_type::regular)
      continue;
    if (!prefix.empty()) inner = inner.empty() ? std::string(prefix) : fmt::format("{}/{}", prefix, inner);
    if (!named.insert(inner).second) continue;
    if (names_none)
      out.push_back(fmt::format("Missing ASC MHL history at {} (the reference {} names no generation file)", inner,
                                path));
    else
      out.push_back(
          fmt::format("Missing ASC MHL history at {} (the referenced generation {} is gone)", inner, generation));
  }
  return out;
}

void drop_ignored(MhlHistory& history) {
  if (history.ignore.empty()) return;
  const IgnoreList list(history.ignore);
  if (list.empty()) return;
  auto dropped = [&](std::string_view path) {
    return list.leaves_out(path) && !history.newest_folders.contains(std::string(path));
  };
  history.files.erase_if(
      [&](const ReferenceView& f) { return f.listed_in != history.newest_number && dropped(f.path); });
  std::erase_if(history.folders, dropped);
}

std::expected<ReferenceList, std::string> read_classic_mhl(std::string_view bytes) {
  ReferenceList out;
  std::optional<std::string> path;
  std::optional<std::int64_t> size;
  std::vector<std::pair<HashAlgorithm, std::string>> candidates;
  auto lowered = [](const std::string& t) { return to_lower(trim_unicode(t)); };

  MhlXmlReader reader([&](const MhlNode& node) {
    if (node.start) {
      if (node.name == "hash") {
        candidates.clear();
        path.reset();
        size.reset();
      }
      return;
    }
    if (node.name == "file") {
      path = trim_unicode(node.text);
    } else if (node.name == "size") {
      size = parse_i64(lowered(node.text));
    } else if (node.name == "md5") {
      candidates.emplace_back(HashAlgorithm::md5, lowered(node.text));
    } else if (node.name == "sha1") {
      candidates.emplace_back(HashAlgorithm::sha1, lowered(node.text));
    } else if (node.name == "xxhash64be") {
      candidates.emplace_back(HashAlgorithm::xxh64, lowered(node.text));
    } else if (node.name == "xxhash64") {
      // This element holds the digest's bytes in reverse order.
      std::string raw = hex_decode(lowered(node.text));
      std::reverse(raw.begin(), raw.end());
      candidates.emplace_back(HashAlgorithm::xxh64, to_hex(raw));
    } else if (node.name == "hash") {
      if (!path) return;
      for (HashAlgorithm a : {HashAlgorithm::xxh64, HashAlgorithm::md5, HashAlgorithm::sha1}) {
        auto it = std::find_if(candidates.begin(), candidates.end(),
                               [&](const auto& c) { return c.first == a; });
        if (it != candidates.end()) {
          out.push_back(ReferenceFile{*path, size, a, it->second, false});
          break;
        }
      }
    }
  });
  if (auto r = reader.feed(bytes); !r) return std::unexpected(r.error());
  if (auto r = reader.finish(); !r) return std::unexpected(r.error());
  return out;
}

bool is_mhl_name(std::string_view name) {
  // No character outside ASCII lower-cases to ".", "m", "h" or "l", so the
  // Unicode lower-cased name ends in ".mhl" exactly when these bytes do.
  if (name.size() < 4) return false;
  std::string tail(name.substr(name.size() - 4));
  for (char& c : tail)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return tail == ".mhl";
}

bool is_record_name(std::string_view name) { return name.ends_with("_tirndit.json"); }

bool history_without_chain(const fs::path& folder) {
  const fs::path history = folder / kHistoryFolder;
  std::error_code ec;
  if (fs::symlink_status(history / kChainFile, ec).type() != fs::file_type::not_found) return false;
  auto names = list_dir_sorted(history);
  if (!names) return false;
  return std::any_of(names->begin(), names->end(),
                     [](const std::string& n) { return generation_number(n).has_value(); });
}

void find_rolls(const fs::path& root, const std::string& rel, unsigned depth,
                std::vector<std::string>& out) {
  const fs::path folder = rel.empty() ? root : root / rel;
  std::error_code ec;
  // A history without its chain still marks its folder as a roll, so that
  // the check of that folder can say what it found.
  if (fs::exists(folder / kHistoryFolder / kChainFile, ec) || history_without_chain(folder)) {
    out.push_back(rel);
    return;
  }
  auto names = list_dir_sorted(folder);
  if (!names) return;
  for (const auto& name : *names) {
    if (is_record_name(name) || is_mhl_name(name)) {
      out.push_back(rel);
      return;
    }
  }
  if (depth == 0) return;
  for (const auto& name : *names) {
    // A first history of ours cut before it took its name is no roll.
    if (name.starts_with('$') || name.starts_with('.') || name == "System Volume Information" ||
        history_start_name(name))
      continue;
    std::string child = rel.empty() ? name : rel + "/" + name;
    if (fs::symlink_status(root / child, ec).type() == fs::file_type::directory)
      find_rolls(root, child, depth - 1, out);
  }
}

}  // namespace tirn
