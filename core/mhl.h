// ASC MHL v2 histories: directory hashes and C4 identifiers, the chain file,
// writing generations, and reading histories and classic .mhl lists back.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "hash.h"
#include "util.h"

namespace tirn {

// Reads a whole regular file; anything else (a folder, a FIFO, a device) is
// refused without being opened for reading. Errors are the bare cause.
std::expected<std::string, std::string> read_regular_file(const std::filesystem::path& path);

// ---------------------------------------------------------------------------
// Directory hashes and C4 identifiers

// The content and structure hash of one folder or of the root.
struct DirectoryHash {
  std::string content;
  std::string structure;
};

struct HashEntry;

struct DirectoryHashes {
  std::map<std::string, DirectoryHash> folders;  // keyed by relative folder path
  DirectoryHash root;
};

// Content and structure hashes of every listed folder and of the root.
DirectoryHashes directory_hashes(HashAlgorithm algorithm, const std::vector<HashEntry>& files,
                                 const std::vector<std::string>& folders);
// Digest of the decoded values of `values`, taken in ascending text order.
std::string list_digest(HashAlgorithm algorithm, const std::vector<std::string>& values);
// "c4" and 88 base-58 digits of the SHA-512 of `bytes`.
std::string c4_id(std::string_view bytes);
// Hex text to bytes; lenient: never fails, a final odd character is ignored.
std::string hex_decode(std::string_view text);
// True when path a has more components than path b.
bool deeper_first(std::string_view a, std::string_view b);

// ---------------------------------------------------------------------------
// The chain file "ascmhl_chain.xml"

struct ChainEntry {
  std::uint32_t sequence = 0;
  std::string path;  // generation file name inside "ascmhl"
  std::string c4;
};

inline constexpr std::string_view kHistoryFolder = "ascmhl";
inline constexpr std::string_view kChainFile = "ascmhl_chain.xml";

// Entries in file order; a missing or unreadable chain gives none.
std::vector<ChainEntry> parse_chain(const std::filesystem::path& chain);
// Renders the chain text for `entries` (sorted by sequence, stable).
std::string render_chain(std::vector<ChainEntry> entries);
std::expected<void, std::string> write_chain(const std::filesystem::path& chain,
                                             std::vector<ChainEntry> entries);
// Replaces the XML entities and character references; an unresolvable
// text is returned unchanged.
std::string unescape_xml(std::string_view text);

// ---------------------------------------------------------------------------
// Writing a generation

// One file of a generation.
struct HashEntry {
  std::string path;  // relative to the root, "/" between components
  std::uint64_t size = 0;
  double mtime = 0;  // seconds since 1970 UTC, with fraction
  std::string digest;  // lowercase hex in the generation's algorithm
  std::string action;  // "original", "verified" or "failed"
};

// The generation file as written: its name and its text.
struct MhlGeneration {
  std::string file_name;
  std::string text;
};

inline constexpr std::string_view kToolName = "tirn-dit";
inline constexpr std::string_view kToolVersion = "2.1.1";

std::vector<std::string> ignore_patterns();

// True for what a generation never lists: anything named "ascmhl" at any
// depth or inside such a folder, and unfinished files of the system
// (".tirndit-partial", ".tirndit-tmp").
bool generation_ignores(std::string_view path, bool is_folder);

// Sort order of generation entries: "/" counts as byte 0, then bytewise.
bool generation_entry_less(std::string_view a, std::string_view b);

// The file name "{seq:04}_{folder}_{utc}.mhl" for a root at an instant.
std::string generation_file_name(std::uint32_t sequence, const std::filesystem::path& root,
                                 std::int64_t utc_secs);
// The folder-name part of a generation file name for `root`.
std::string generation_folder_name(const std::filesystem::path& root);

// Everything that goes into a generation's text.
struct GenerationInput {
  std::filesystem::path root;  // folders' modification dates are read under it
  HashAlgorithm algorithm = kDefaultAlgorithm;
  std::vector<HashEntry> files;
  std::vector<std::string> folders;
  std::string process;
  std::string author;
  std::string comment;
  LocalTime created;     // the generation's instant, in local time
  std::string hostname;  // as written (unescaped)
};

// Builds the generation text (pure apart from reading folder times);
// fails only for names XML 1.0 cannot carry.
std::expected<std::string, std::string> render_generation(const GenerationInput& in);

// Adds one generation to the history in root/ascmhl and records it in the
// chain. Returns the new file name.
std::expected<std::string, std::string> write_generation(
    const std::filesystem::path& root, HashAlgorithm algorithm,
    const std::vector<HashEntry>& files, const std::vector<std::string>& folders,
    std::string_view process, std::string_view author, std::string_view comment);

}  // namespace tirn
