// ASC MHL read side: the element reader, generation entries, the history
// with its chain proof and merge, classic MHL lists, and roll finding.
//
// The element reader is a small hand-written pull reader rather than a DOM
// library: these files come from elsewhere, and the readers must keep going
// over what a strict parser rejects (a bad attribute, an unknown entity in
// one piece of text) while still failing on broken nesting.
#include <algorithm>
#include <limits>
#include <system_error>

#include <fmt/format.h>
#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include "fsio.h"
#include "mhl.h"
#include "util.h"

namespace tirn {

namespace fs = std::filesystem;

namespace {

bool valid_utf8(std::string_view s) { return lossy_utf8(s) == s; }

bool xml_space(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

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

std::expected<std::vector<MhlNode>, std::string> parse_mhl_xml(std::string_view bytes) {
  std::vector<MhlNode> out;
  std::vector<std::string_view> open;
  std::string text;
  std::size_t pos = 0;
  const std::size_t n = bytes.size();
  if (bytes.starts_with("\xEF\xBB\xBF")) pos = 3;
  auto fail = [&](std::string_view what) {
    return std::unexpected(fmt::format("{} at byte {}", what, pos));
  };

  while (pos < n) {
    if (bytes[pos] != '<') {
      auto lt = bytes.find('<', pos);
      if (lt == std::string_view::npos) lt = n;
      if (auto t = decode_text(bytes.substr(pos, lt - pos))) text += *t;
      pos = lt;
      continue;
    }
    std::string_view rest = bytes.substr(pos);
    if (rest.starts_with("<!--")) {
      auto end = bytes.find("-->", pos + 4);
      if (end == std::string_view::npos) return fail("unclosed comment");
      pos = end + 3;
    } else if (rest.starts_with("<![CDATA[")) {
      auto end = bytes.find("]]>", pos + 9);
      if (end == std::string_view::npos) return fail("unclosed CDATA section");
      text += lossy_utf8(bytes.substr(pos + 9, end - pos - 9));
      pos = end + 3;
    } else if (rest.starts_with("<?")) {
      auto end = bytes.find("?>", pos + 2);
      if (end == std::string_view::npos) return fail("unclosed processing instruction");
      pos = end + 2;
    } else if (rest.starts_with("<!")) {
      // A document type declaration, possibly with an internal subset.
      std::size_t i = pos + 2;
      int depth = 0;
      char quote = 0;
      for (; i < n; ++i) {
        char c = bytes[i];
        if (quote) {
          if (c == quote) quote = 0;
        } else if (c == '"' || c == '\'') {
          quote = c;
        } else if (c == '[') {
          ++depth;
        } else if (c == ']') {
          if (depth > 0) --depth;
        } else if (c == '>' && depth == 0) {
          break;
        }
      }
      if (i >= n) return fail("unclosed declaration");
      pos = i + 1;
    } else if (rest.starts_with("</")) {
      auto end = bytes.find('>', pos + 2);
      if (end == std::string_view::npos) return fail("unclosed end tag");
      std::string_view name = bytes.substr(pos + 2, end - pos - 2);
      while (!name.empty() && xml_space(name.back())) name.remove_suffix(1);
      if (open.empty()) return fail("end tag without an open element");
      if (open.back() != name) return fail("end tag does not match the open element");
      open.pop_back();
      out.push_back({local_name(name), {}, false, std::move(text)});
      text.clear();
      pos = end + 1;
    } else {
      std::size_t i = pos + 1;
      char quote = 0;
      for (; i < n; ++i) {
        char c = bytes[i];
        if (quote) {
          if (c == quote) quote = 0;
        } else if (c == '"' || c == '\'') {
          quote = c;
        } else if (c == '>') {
          break;
        }
      }
      if (i >= n) return fail("unclosed tag");
      std::string_view content = bytes.substr(pos + 1, i - pos - 1);
      const bool self_closing = content.ends_with('/');
      if (self_closing) content.remove_suffix(1);
      std::size_t name_end = 0;
      while (name_end < content.size() && !xml_space(content[name_end])) ++name_end;
      std::string_view name = content.substr(0, name_end);
      text.clear();
      if (self_closing) {
        out.push_back({local_name(name), {}, true, {}});
        out.push_back({local_name(name), {}, false, {}});
      } else {
        out.push_back({local_name(name), parse_attributes(content.substr(name_end)), true, {}});
        open.push_back(name);
      }
      pos = i + 1;
    }
  }
  return out;
}

std::vector<HistoryEntry> hash_entries_of(const std::vector<MhlNode>& nodes) {
  std::vector<HistoryEntry> out;
  bool inside = false;
  HistoryEntry cur;
  std::string action;
  for (const auto& node : nodes) {
    if (node.start) {
      if (node.name == "hash") {
        cur = HistoryEntry{};
        inside = true;
      } else if (!inside) {
        continue;
      } else if (node.name == "path") {
        auto it = node.attributes.find("size");
        cur.size = it == node.attributes.end() ? 0 : parse_i64(it->second).value_or(0);
      } else if (parse_algorithm(node.name)) {
        auto it = node.attributes.find("action");
        action = it == node.attributes.end() ? "original" : it->second;
      }
      continue;
    }
    if (!inside) continue;
    if (node.name == "path") {
      cur.path = node.text;
    } else if (auto algo = parse_algorithm(node.name)) {
      cur.digests.push_back({*algo, trim_unicode(node.text), action});
    } else if (node.name == "hash") {
      out.push_back(std::move(cur));
      cur = HistoryEntry{};
      inside = false;
    }
  }
  return out;
}

std::expected<std::vector<HistoryEntry>, std::string> read_hash_entries(std::string_view bytes) {
  auto nodes = parse_mhl_xml(bytes);
  if (!nodes) return std::unexpected(nodes.error());
  return hash_entries_of(*nodes);
}

void HistoryMerge::add(const std::vector<HistoryEntry>& entries) {
  for (const auto& e : entries) {
    auto found = index.find(e.path);
    if (found != index.end() && !files[found->second].failed_only) continue;

    const HistoryDigest* chosen = nullptr;
    const HistoryDigest* failed = nullptr;
    for (HashAlgorithm a : {HashAlgorithm::xxh64, HashAlgorithm::xxh3, HashAlgorithm::xxh128,
                            HashAlgorithm::md5, HashAlgorithm::sha1}) {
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
      ReferenceFile ref{e.path, e.size, chosen->algorithm, chosen->digest, false};
      if (found != index.end()) {
        files[found->second] = std::move(ref);
      } else {
        index.emplace(e.path, files.size());
        files.push_back(std::move(ref));
      }
    } else if (failed && found == index.end()) {
      // A path that only ever failed stays expected, so that a file one
      // check found missing or changed is never quietly forgotten.
      index.emplace(e.path, files.size());
      files.push_back({e.path, e.size, failed->algorithm, failed->digest, true});
    }
  }
}

namespace {

bool plain_file_name(std::string_view name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos &&
         name.find('\0') == std::string_view::npos;
}

}  // namespace

std::expected<std::optional<MhlHistory>, std::string> read_history(const fs::path& folder) {
  const fs::path history = folder / kHistoryFolder;
  std::vector<ChainEntry> chain = parse_chain(history / kChainFile);
  if (chain.empty()) return std::optional<MhlHistory>{};
  std::stable_sort(chain.begin(), chain.end(),
                   [](const ChainEntry& a, const ChainEntry& b) { return a.sequence < b.sequence; });

  HistoryMerge merge;
  for (const auto& entry : chain) {
    // The chain comes with the folder: it may only name a file beside it.
    if (!plain_file_name(entry.path))
      return std::unexpected(fmt::format(
          "the ASC MHL chain lists {}, which is not a file of its ascmhl folder. Don't trust this "
          "folder's history.",
          entry.path));
    auto bytes = read_regular_file(history / entry.path);
    if (!bytes)
      return std::unexpected(fmt::format("the ASC MHL chain lists {} but it is missing", entry.path));
    if (c4_id(*bytes) != entry.c4)
      return std::unexpected(fmt::format(
          "the ASC MHL manifest {} was changed after it was written (its c4 no longer matches the "
          "chain). Don't trust this folder's history.",
          entry.path));
    auto entries = read_hash_entries(*bytes);
    if (!entries) return std::unexpected(fmt::format("cannot read {}", entry.path));
    merge.add(*entries);
  }
  return MhlHistory{std::move(merge.files), chain.back().path};
}

std::expected<std::vector<ReferenceFile>, std::string> read_classic_mhl(std::string_view bytes) {
  auto nodes = parse_mhl_xml(bytes);
  if (!nodes) return std::unexpected(nodes.error());
  std::vector<ReferenceFile> out;
  std::optional<std::string> path;
  std::optional<std::int64_t> size;
  std::vector<std::pair<HashAlgorithm, std::string>> candidates;
  auto lowered = [](const std::string& t) { return to_lower(trim_unicode(t)); };

  for (const auto& node : *nodes) {
    if (node.start) {
      if (node.name == "hash") {
        candidates.clear();
        path.reset();
        size.reset();
      }
      continue;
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
      if (!path) continue;
      for (HashAlgorithm a : {HashAlgorithm::xxh64, HashAlgorithm::md5, HashAlgorithm::sha1}) {
        auto it = std::find_if(candidates.begin(), candidates.end(),
                               [&](const auto& c) { return c.first == a; });
        if (it != candidates.end()) {
          out.push_back({*path, size, a, it->second, false});
          break;
        }
      }
    }
  }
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

void find_rolls(const fs::path& root, const std::string& rel, unsigned depth,
                std::vector<std::string>& out) {
  const fs::path folder = rel.empty() ? root : root / rel;
  std::error_code ec;
  if (fs::exists(folder / kHistoryFolder / kChainFile, ec)) {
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
    if (name.starts_with('$') || name.starts_with('.') || name == "System Volume Information")
      continue;
    std::string child = rel.empty() ? name : rel + "/" + name;
    if (fs::symlink_status(root / child, ec).type() == fs::file_type::directory)
      find_rolls(root, child, depth - 1, out);
  }
}

}  // namespace tirn
