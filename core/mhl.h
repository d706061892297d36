// ASC MHL v2 histories: directory hashes and C4 identifiers, the chain file,
// writing generations, and reading histories and classic .mhl lists back.
//
// Every function runs on its caller's thread and keeps no state. Writing a
// generation is not guarded against a second writer of the same history;
// the system runs one job at a time.
#pragma once

#include <algorithm>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "hash.h"
#include "text_pool.h"
#include "util.h"

namespace tirn {

// Reads a whole regular file; anything else (a folder, a FIFO, a device) is
// refused without being opened for reading. Errors are the bare cause.
std::expected<std::string, std::string> read_regular_file(const std::filesystem::path& path);
// The same, refused without being read whole when it holds more than
// `limit` bytes (the error says so).
std::expected<std::string, std::string> read_regular_file(const std::filesystem::path& path,
                                                          std::uint64_t limit);
// Bounds far above any real file of each kind: a chain, and a record or a
// classic hash list.
inline constexpr std::uint64_t kChainReadLimit = 64ULL << 20;
inline constexpr std::uint64_t kListReadLimit = 1ULL << 30;
// The same, handing the bytes over a piece at a time as they are read.
std::expected<void, std::string> read_regular_file_in_pieces(
    const std::filesystem::path& path, const std::function<void(std::string_view)>& piece);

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
// The bytes a digest text stands for: hex_decode, or for C4 the 64 bytes of
// its SHA-512.
std::string digest_bytes(HashAlgorithm algorithm, std::string_view digest);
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
// The same for chain text already read; text that is not UTF-8 gives none.
std::vector<ChainEntry> parse_chain_text(std::string_view text);
// Renders the chain text for `entries` (sorted by sequence, stable).
std::string render_chain(std::vector<ChainEntry> entries);
std::expected<void, std::string> write_chain(const std::filesystem::path& chain,
                                             std::vector<ChainEntry> entries);
// escape_xml, and a tab, a line feed and a carriage return as character
// references, so that a name comes back from any XML reader as it was.
std::string escape_mhl(std::string_view text);
// Replaces the XML entities and character references; an unresolvable
// text is returned unchanged.
std::string unescape_xml(std::string_view text);
// The same replacement, or no value when some "&" cannot be resolved.
std::optional<std::string> resolve_xml_entities(std::string_view text);

// ---------------------------------------------------------------------------
// Writing a generation

// One file of a generation.
struct HashEntry {
  std::string path;  // relative to the root, "/" between components
  std::uint64_t size = 0;
  double mtime = 0;  // seconds since 1970 UTC, with fraction
  std::string digest;  // lowercase hex in the generation's algorithm
  std::string action;  // "original", "verified" or "failed"
  // The file is not on disk (a check found it missing): it is listed, but
  // the directory hashes describe the tree as it is and leave it out.
  bool absent = false;
};

// One file of a generation as a list hands it out: the texts `path` and
// `action` point into the list and stay valid while it lives.
struct HashEntryRef {
  std::string_view path;
  std::uint64_t size = 0;
  double mtime = 0;
  std::string digest;
  std::string_view action;
  bool absent = false;
};

// The files of a generation as the caller holds them, read one at a time,
// so that a card of many files need not be copied into HashEntry records.
// Read from the writer's thread only, while write_generation runs.
class GenerationFiles {
 public:
  virtual ~GenerationFiles() = default;
  virtual std::size_t size() const = 0;
  virtual HashEntryRef at(std::size_t i) const = 0;
  // The parts of entry i that ordering and folders need, without its digest.
  virtual std::string_view path(std::size_t i) const = 0;
  virtual bool absent(std::size_t i) const = 0;
};

// GenerationFiles over HashEntry records, which must outlive it.
class HashEntryList : public GenerationFiles {
 public:
  explicit HashEntryList(const std::vector<HashEntry>& entries) : entries_(entries) {}
  std::size_t size() const override { return entries_.size(); }
  HashEntryRef at(std::size_t i) const override;
  std::string_view path(std::size_t i) const override { return entries_[i].path; }
  bool absent(std::size_t i) const override { return entries_[i].absent; }

 private:
  const std::vector<HashEntry>& entries_;
};

// The generation file as written: its name and its text.
struct MhlGeneration {
  std::string file_name;
  std::string text;
};

inline constexpr std::string_view kToolName = "tirn-dit";
inline constexpr std::string_view kToolVersion = "2.1.1";

// The ignore patterns every generation starts from: the system's unfinished
// files, the history folder and the system entries that computers leave on
// media (those the card scan leaves out among them).
std::vector<std::string> ignore_patterns();

// The ignore list of a generation that lists `files` and `folders` while
// `left_out` (relative paths on disk) is not listed. Built from
// `ignore_patterns`; a listed path that a pattern would catch is taken back
// with "!**/" and its path, and a left-out path that no pattern catches is
// named with "**/" and its path (gitignore patterns: the reference tool
// matches them against absolute paths, so a pattern cannot be anchored at
// the root).
std::vector<std::string> generation_ignore_list(const std::vector<HashEntry>& files,
                                                const std::vector<std::string>& folders,
                                                const std::vector<std::string>& left_out);
// A relative path as a gitignore pattern that matches it literally.
std::string ignore_pattern_literal(std::string_view path);
// Every folder that holds a listed file or folder, added to `folders`
// where missing (files absent from disk do not count).
std::vector<std::string> folders_with_parents(const std::vector<HashEntry>& files,
                                              std::vector<std::string> folders);

// True for a path that is named "ascmhl" or lies inside such a folder at
// any depth: no generation can list it (ASC MHL tools keep those folders to
// themselves).
bool in_history_folder(std::string_view path);

// True for what a seal or a check passes over in a folder when no record
// of the folder names it: what in_history_folder names, a first history
// another writer of ours is building (see history_start_name), and files
// named as the system's unfinished files (".tirndit-partial",
// ".tirndit-tmp"). A generation lists what its caller gives it.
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
  std::vector<std::string> left_out;  // on disk, not listed: named by the ignore list
  std::vector<std::string> carried_ignore;  // the history's own patterns, carried on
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
// chain. Returns the new file name ("0001_A001_2024-05-01_142233Z.mhl").
// The sequence number follows the greatest one of the chain and of the
// generation files already there, so nothing is overwritten. Fails, with
// nothing changed, when the folder cannot be made, when the chain exists
// but cannot be read in full, when the history holds generation files but
// no chain, or when a name holds a character XML cannot carry; a failed
// write takes back what it made (the generation file, a first history
// built aside). A first history appears whole, generation and chain, in
// one step (see first_history_place).
// What `in_history_folder` names is left out of the lists. `left_out`
// names what lies in the root unlisted (see generation_ignore_list). The
// ignore patterns of the history's newest generation are carried on beside
// our own; a listed entry they match is taken back from them.
std::expected<std::string, std::string> write_generation(
    const std::filesystem::path& root, HashAlgorithm algorithm,
    const std::vector<HashEntry>& files, const std::vector<std::string>& folders,
    std::string_view process, std::string_view author, std::string_view comment,
    const std::vector<std::string>& left_out = {});
// The same for files held in the caller's own form. The generation is
// written to the drive as it is made, never held whole.
std::expected<std::string, std::string> write_generation(
    const std::filesystem::path& root, HashAlgorithm algorithm, const GenerationFiles& files,
    const std::vector<std::string>& folders, std::string_view process, std::string_view author,
    std::string_view comment, const std::vector<std::string>& left_out = {});

// A generation of a history further down, as another generation
// references it: its path from that generation's root, and its C4.
struct HashListReference {
  std::string path;
  std::string c4;
};

// What lies below the root in folders that keep histories of their own:
// those generations list it, but the directory hashes of this one take it
// in (paths relative to the root). `references` names the generations
// written with this one into the histories right below it.
struct GenerationBeneath {
  const GenerationFiles* files = nullptr;
  std::vector<std::string> folders;
  std::vector<HashListReference> references;
};
std::expected<std::string, std::string> write_generation(
    const std::filesystem::path& root, HashAlgorithm algorithm, const GenerationFiles& files,
    const std::vector<std::string>& folders, std::string_view process, std::string_view author,
    std::string_view comment, const std::vector<std::string>& left_out, const GenerationBeneath& beneath);

// One generation over `files` and `folders` (paths relative to `root`),
// kept as nested histories are kept: each file and folder goes into the
// history of the nearest folder above it that has one, `root` or one of
// `inner` (folders relative to `root`), with its path relative to that
// folder; a folder with a history of its own is listed by the history
// above it as well. The histories further down are written first, deepest
// first, each with the directory hashes of everything below its folder,
// and each generation references those written into the histories right
// below it; `left_out` is named in every history above what it names.
// Returns the file name of root's new generation; the first history that
// cannot be written ends it with its error (the ones written before stay).
std::expected<std::string, std::string> write_nested_generations(
    const std::filesystem::path& root, HashAlgorithm algorithm, const GenerationFiles& files,
    const std::vector<std::string>& folders, const std::vector<std::string>& inner,
    std::string_view process, std::string_view author, std::string_view comment,
    const std::vector<std::string>& left_out = {});

// ---------------------------------------------------------------------------
// Reading histories and classic lists
//
// The readers take files that came with a folder from elsewhere. They are
// lenient: what they do not recognise is passed over without a message.

// One item of the flat element list of an MHL file, in document order.
struct MhlNode {
  std::string name;  // local name: prefix up to the last ":" removed
  std::map<std::string, std::string> attributes;  // start items only
  bool start = false;
  std::string text;  // end items: the character data since the previous tag
};

// Start and end items of an XML file. Fails only on broken markup (an end
// tag that does not close the open element, an unterminated tag).
std::expected<std::vector<MhlNode>, std::string> parse_mhl_xml(std::string_view bytes);

// The same reader for a file that comes in pieces: every item is handed to
// `on_node` as soon as it is complete, so a generation of many files is
// never held whole. An item cut off at a piece's end waits for the next.
class MhlXmlReader {
 public:
  explicit MhlXmlReader(std::function<void(const MhlNode&)> on_node) : on_node_(std::move(on_node)) {}
  // Reads what the piece completes; fails on broken markup.
  std::expected<void, std::string> feed(std::string_view piece);
  // The end of the input: fails on an item left unclosed.
  std::expected<void, std::string> finish();

 private:
  std::expected<void, std::string> run(bool last);
  std::expected<void, std::string> read_items(bool last);

  std::function<void(const MhlNode&)> on_node_;
  std::string buf_;           // bytes not read yet
  std::uint64_t base_ = 0;    // position of buf_ in the input
  std::vector<std::string> open_;
  std::string text_;
};

struct HistoryDigest {
  HashAlgorithm algorithm = kDefaultAlgorithm;
  std::string digest;  // trimmed, case as written
  std::string action;  // "original" when the element has none
};

// One <hash> element of a generation.
struct HistoryEntry {
  std::string path;
  // Present when the <path> gives a size (0 when that size is not a number).
  std::optional<std::int64_t> size;
  std::vector<HistoryDigest> digests;
  // The path the file had before a rename, when the entry says so.
  std::optional<std::string> previous_path;
};

std::vector<HistoryEntry> hash_entries_of(const std::vector<MhlNode>& nodes);

// hash_entries_of one item at a time: each <hash> element goes to
// `on_entry` as soon as it closes. The folders and ignore patterns of the
// generation are kept as they come.
class HashEntryCollector {
 public:
  explicit HashEntryCollector(std::function<void(HistoryEntry)> on_entry) : on_entry_(std::move(on_entry)) {}
  void take(const MhlNode& node);

  // The <path> of every <directoryhash>, in document order.
  std::vector<std::string> folders;
  // The <pattern> texts of the generation's <ignore> list.
  std::vector<std::string> ignore;
  // The algorithm of its first root or directory hash.
  std::optional<HashAlgorithm> tree_algorithm;
  // The <path> of every <hashlistreference>, in document order.
  std::vector<std::string> references;

 private:
  std::function<void(HistoryEntry)> on_entry_;
  bool inside_ = false;
  bool inside_reference_ = false;
  bool inside_folder_ = false;
  bool inside_ignore_ = false;
  HistoryEntry cur_;
  std::string action_;
};

std::expected<std::vector<HistoryEntry>, std::string> read_hash_entries(std::string_view bytes);

// A recorded digest as its text. Every hex digest up to 32 characters
// (xxh64, xxh3, xxh128, md5) lies in the object itself, longer ones (sha1,
// a C4 id) on the heap: a table of a million files holds no allocation per
// digest, where a string's short form stops one character below xxh64.
class DigestText {
 public:
  DigestText() noexcept {}
  DigestText(std::string_view text) { assign(text); }
  DigestText(const std::string& text) { assign(text); }
  DigestText(const char* text) { assign(text); }
  DigestText(const DigestText& other) { assign(other.view()); }
  DigestText(DigestText&& other) noexcept { take(other); }
  DigestText& operator=(const DigestText& other) {
    if (this != &other) {
      DigestText copy(other);
      release();
      take(copy);
    }
    return *this;
  }
  DigestText& operator=(DigestText&& other) noexcept {
    if (this != &other) {
      release();
      take(other);
    }
    return *this;
  }
  ~DigestText() { release(); }

  std::string_view view() const noexcept { return {on_heap() ? heap_ : inline_, size_}; }
  operator std::string_view() const noexcept { return view(); }
  std::size_t size() const noexcept { return size_; }
  bool empty() const noexcept { return size_ == 0; }
  bool operator==(std::string_view other) const noexcept { return view() == other; }

 private:
  static constexpr std::size_t kInline = 32;
  bool on_heap() const noexcept { return size_ > kInline; }
  void assign(std::string_view text) {
    if (text.size() > kInline) {
      heap_ = new char[text.size()];
    }
    size_ = static_cast<std::uint32_t>(text.size());
    std::copy(text.begin(), text.end(), on_heap() ? heap_ : inline_);
  }
  void take(DigestText& other) noexcept {
    size_ = other.size_;
    if (other.on_heap()) heap_ = other.heap_;
    else std::copy(other.inline_, other.inline_ + size_, inline_);
    other.size_ = 0;
  }
  void release() noexcept {
    if (on_heap()) delete[] heap_;
    size_ = 0;
  }
  union {
    char inline_[kInline];
    char* heap_;
  };
  std::uint32_t size_ = 0;
};

// One file that a checked folder must contain.
// The size a record gives a file, or none: an optional in 8 bytes, where
// std::optional takes 16 (no record gives a file -2^63 bytes).
class RecordedSize {
 public:
  RecordedSize() noexcept = default;
  RecordedSize(std::nullopt_t) noexcept {}
  RecordedSize(std::int64_t size) noexcept : value_(size) {}
  RecordedSize(const std::optional<std::int64_t>& size) noexcept : value_(size ? *size : kNone) {}
  explicit operator bool() const noexcept { return value_ != kNone; }
  bool has_value() const noexcept { return value_ != kNone; }
  std::int64_t operator*() const noexcept { return value_; }
  std::int64_t value_or(std::int64_t otherwise) const noexcept { return has_value() ? value_ : otherwise; }
  operator std::optional<std::int64_t>() const {
    return has_value() ? std::optional<std::int64_t>(value_) : std::nullopt;
  }
  bool operator==(const RecordedSize&) const = default;

 private:
  static constexpr std::int64_t kNone = std::numeric_limits<std::int64_t>::min();
  std::int64_t value_ = kNone;
};

struct ReferenceFile {
  std::string path;  // relative, "/" between components, as the list gives it
  RecordedSize size;
  HashAlgorithm algorithm = kDefaultAlgorithm;
  DigestText digest;
  // Every generation that lists the path recorded it as failed: no digest
  // on record can prove the file good, but the file is still expected.
  bool failed_only = false;
  // The generation (its place in the chain, from 1) that last listed the
  // path with a digest, as a history is read; 0 elsewhere. A mark in each
  // file rather than a set of the newest generation's paths keeps a
  // history of a million files from holding every path twice.
  std::uint32_t listed_in = 0;
};

// One file of a ReferenceList as the list hands it out: `path` points into
// the list and stays valid while the list lives and the entry is not
// changed; the digest is a copy.
struct ReferenceView {
  std::string_view path;
  RecordedSize size;
  HashAlgorithm algorithm = kDefaultAlgorithm;
  DigestText digest;
  bool failed_only = false;
  std::uint32_t listed_in = 0;

  ReferenceView() = default;
  ReferenceView(const ReferenceFile& f)  // NOLINT: a view of the file
      : path(f.path), size(f.size), algorithm(f.algorithm), digest(f.digest), failed_only(f.failed_only),
        listed_in(f.listed_in) {}
  ReferenceFile owned() const { return {std::string(path), size, algorithm, digest, failed_only, listed_in}; }
};

// The files a checked folder must contain, in the form a list of a million
// is held in: each entry in 40 bytes, its path in one pool of bytes beside
// the others, its digest as bytes (in the entry up to 8 bytes, in the pool
// beyond) where it is the lowercase hex of its algorithm, else as its text
// in the pool. Every entry reads back exactly as it was added. A
// std::vector<ReferenceFile> held each path and digest in an object of its
// own, about 150 bytes a file before the path's own bytes.
class ReferenceList {
 public:
  ReferenceList() = default;
  ReferenceList(ReferenceList&& other) noexcept
      : chunks_(std::move(other.chunks_)), count_(std::exchange(other.count_, 0)), pool_(std::move(other.pool_)) {}
  ReferenceList& operator=(ReferenceList&& other) noexcept {
    chunks_ = std::move(other.chunks_);
    count_ = std::exchange(other.count_, 0);
    pool_ = std::move(other.pool_);
    other.chunks_.clear();
    return *this;
  }
  ReferenceList(const ReferenceList& other) { *this = other; }
  ReferenceList& operator=(const ReferenceList& other);

  std::size_t size() const { return count_; }
  bool empty() const { return count_ == 0; }
  ReferenceView operator[](std::size_t i) const;
  std::string_view path(std::size_t i) const {
    const Slot& s = slot(i);
    return pool_.at(s.path_at, s.path_size);
  }
  RecordedSize recorded_size(std::size_t i) const { return slot(i).size; }
  HashAlgorithm algorithm(std::size_t i) const { return slot(i).algorithm; }
  std::uint32_t listed_in(std::size_t i) const { return slot(i).listed_in; }

  void push_back(const ReferenceView& file);
  // Entry i becomes `file`; its path is kept in place when it is the same.
  void set(std::size_t i, const ReferenceView& file);
  void set_path(std::size_t i, std::string_view path);
  void set_listed_in(std::size_t i, std::uint32_t generation) { slot(i).listed_in = generation; }
  // Takes out entry i; those after it move up one place.
  void erase(std::size_t i);
  // Takes out every entry for which `drop(view)` holds, the others kept in
  // order; gives how many went.
  template <class Drop>
  std::size_t erase_if(const Drop& drop) {
    std::size_t kept = 0;
    for (std::size_t i = 0; i < count_; ++i) {
      if (drop((*this)[i])) continue;
      if (kept != i) slot(kept) = slot(i);
      ++kept;
    }
    const std::size_t gone = count_ - kept;
    shrink_to(kept);
    return gone;
  }
  // Moves every entry of `other` to the end, in order, each path put under
  // `folder` and a "/" when `folder` is not empty.
  void append(ReferenceList&& other, std::string_view folder = {});
  // Lets every entry go and gives the pool their paths lie in, so that
  // views of those paths outlive the list.
  TextPool release_pool() && {
    chunks_.clear();
    count_ = 0;
    return std::move(pool_);
  }

  class const_iterator {
   public:
    using value_type = ReferenceView;
    using difference_type = std::ptrdiff_t;
    const_iterator() = default;
    const_iterator(const ReferenceList* list, std::size_t i) : list_(list), i_(i) {}
    ReferenceView operator*() const { return (*list_)[i_]; }
    const_iterator& operator++() {
      ++i_;
      return *this;
    }
    const_iterator operator++(int) {
      auto was = *this;
      ++i_;
      return was;
    }
    bool operator==(const const_iterator& o) const { return i_ == o.i_; }

   private:
    const ReferenceList* list_ = nullptr;
    std::size_t i_ = 0;
  };
  const_iterator begin() const { return {this, 0}; }
  const_iterator end() const { return {this, count_}; }

 private:
  enum class DigestForm : std::uint8_t { bytes_here, bytes_in_pool, text_in_pool };
  struct Slot {
    std::uint64_t path_at = 0;
    RecordedSize size;
    std::uint64_t digest = 0;       // the digest's bytes, or its position in the pool
    std::uint32_t path_size = 0;
    std::uint32_t listed_in = 0;
    std::uint32_t digest_size = 0;  // bytes, or characters of a text
    HashAlgorithm algorithm = kDefaultAlgorithm;
    DigestForm form = DigestForm::text_in_pool;
    bool failed_only = false;
  };
  static constexpr std::size_t kChunkShift = 12;  // 4096 entries a chunk
  static constexpr std::size_t kChunk = std::size_t{1} << kChunkShift;
  Slot& slot(std::size_t i) { return chunks_[i >> kChunkShift][i & (kChunk - 1)]; }
  const Slot& slot(std::size_t i) const { return chunks_[i >> kChunkShift][i & (kChunk - 1)]; }
  void fill(Slot& s, const ReferenceView& file, bool keep_path);
  void shrink_to(std::size_t count);

  // Entries in chunks that never move: the list grows without copying.
  std::vector<std::unique_ptr<Slot[]>> chunks_;
  std::size_t count_ = 0;
  TextPool pool_;
};

// Positions of entries held elsewhere (a list), found by their paths: an
// open table of 4-byte positions, a power of two in size and at most half
// full, so 8 to 16 bytes a path where a hash map's node takes 40.
// `path_of(position)` gives the path of a position.
class PathIndex {
 public:
  static constexpr std::uint32_t kNone = std::numeric_limits<std::uint32_t>::max();

  template <class PathOf>
  std::uint32_t find(std::string_view path, const PathOf& path_of) const {
    if (slots_.empty()) return kNone;
    const std::size_t mask = slots_.size() - 1;
    for (std::size_t at = hash(path) & mask;; at = (at + 1) & mask) {
      const std::uint32_t i = slots_[at];
      if (i == kNone || path_of(i) == path) return i;
    }
  }
  // Adds a position whose path the index does not hold yet.
  template <class PathOf>
  void insert(std::uint32_t position, const PathOf& path_of) {
    if (2 * (used_ + 1) > slots_.size()) {
      std::vector<std::uint32_t> old = std::exchange(slots_, {});
      slots_.assign(std::max<std::size_t>(16, 2 * old.size()), kNone);
      for (std::uint32_t i : old)
        if (i != kNone) place(i, path_of(i));
    }
    place(position, path_of(position));
    ++used_;
  }
  // Takes out a position that the index holds; the path it had is given,
  // so that the entry may have changed since.
  template <class PathOf>
  void erase(std::uint32_t position, std::string_view path, const PathOf& path_of) {
    if (slots_.empty()) return;
    const std::size_t mask = slots_.size() - 1;
    std::size_t hole = hash(path) & mask;
    while (slots_[hole] != position) {
      if (slots_[hole] == kNone) return;
      hole = (hole + 1) & mask;
    }
    slots_[hole] = kNone;
    --used_;
    // What follows in the run moves up into the hole where its own place
    // does not lie between the hole and it, so that no search stops short.
    for (std::size_t at = (hole + 1) & mask; slots_[at] != kNone; at = (at + 1) & mask) {
      const std::size_t home = hash(path_of(slots_[at])) & mask;
      const bool stays = hole <= at ? (hole < home && home <= at) : (hole < home || home <= at);
      if (stays) continue;
      slots_[hole] = slots_[at];
      slots_[at] = kNone;
      hole = at;
    }
  }
  void clear() {
    std::vector<std::uint32_t>().swap(slots_);
    used_ = 0;
  }

 private:
  static std::size_t hash(std::string_view path) { return std::hash<std::string_view>{}(path); }
  void place(std::uint32_t position, std::string_view path) {
    const std::size_t mask = slots_.size() - 1;
    std::size_t at = hash(path) & mask;
    while (slots_[at] != kNone) at = (at + 1) & mask;
    slots_[at] = position;
  }

  std::vector<std::uint32_t> slots_;
  std::size_t used_ = 0;
};

struct MhlHistory {
  ReferenceList files;  // one per path, in first-seen order
  std::string newest;                // file name of the newest generation
  // Every folder a generation lists (its directory hash entries), once
  // each, in first-seen order.
  std::vector<std::string> folders;
  // The newest generation's ignore patterns: what they match, and that
  // generation does not list, is no part of the history.
  std::vector<std::string> ignore;
  // The algorithm of the newest generation's root and directory hashes.
  std::optional<HashAlgorithm> tree_algorithm;
  // What the newest generation lists: its files with a digest are those
  // whose `listed_in` is `newest_number`; the folders it lists, and the
  // paths it lists as files that name a folder too, are in `newest_folders`.
  std::uint32_t newest_number = 0;
  std::unordered_set<std::string> newest_folders;
  // Paths that recorded renames moved away and nothing lists again: another
  // history that still lists one of them lists what is gone from there.
  std::vector<std::string> renamed_away;
  // The generations of histories further down that the newest generation
  // references, as it gives their paths (relative to the folder).
  std::vector<std::string> references;
};

// The histories further down that `history` (read from `folder`) references
// and that are gone, each as a problem line naming the folder, relative to
// `folder` with `prefix` before it. A reference that would lead outside the
// folder is never looked at.
std::vector<std::string> missing_referenced_histories(const std::filesystem::path& folder,
                                                      const MhlHistory& history,
                                                      std::string_view prefix = {});

// Takes out of `history` the files and folders that its newest
// generation's ignore patterns leave out (a path, or a folder above it,
// that they match) and that generation does not list. A file the newest
// generation lists stays, held against its digest, whatever they say.
void drop_ignored(MhlHistory& history);

// Reads folder/ascmhl: no value when the chain lists no generation; an
// error when a generation is missing, changed since it was written, or
// unreadable; otherwise the merged list of expected files.
std::expected<std::optional<MhlHistory>, std::string> read_history(
    const std::filesystem::path& folder);

// Adds the entries of one generation to the merge state of read_history.
struct HistoryMerge {
  ReferenceList files;
  // Positions in `files` by their paths; a path is held once.
  PathIndex index;
  void add(const std::vector<HistoryEntry>& entries);
  // An entry with a previous path moves that path's reference to its own
  // path: the old path is no longer expected.
  void add(const HistoryEntry& entry);
  // A file put back at a path that a rename moved away is held against
  // what the history had for that path: each such path for which `present`
  // says so is expected again, also when a generation since recorded it
  // only as failed.
  void expect_put_back(const std::function<bool(const std::string&)>& present);
  // Marks the file held at `path` as listed by `generation` (`listed_in`).
  void mark_listed(const std::string& path, std::uint32_t generation);
  // The paths renamed away that expect_put_back left so.
  std::vector<std::string> renamed_away;

 private:
  std::optional<std::size_t> find(std::string_view path) const;
  void index_at(std::size_t at);
  std::vector<ReferenceFile> moved_away_;  // the references of paths renamed away
  void move(std::size_t at, const std::string& to);
};

// The expected files of a classic MHL list (xxh64, then md5, then sha1).
std::expected<ReferenceList, std::string> read_classic_mhl(std::string_view bytes);

// Folders below `root` (the empty text for root itself) that hold a
// history, a "_tirndit.json" record or a classic ".mhl" file, searched
// `depth` levels down; the inside of a roll is not searched.
void find_rolls(const std::filesystem::path& root, const std::string& rel, unsigned depth,
                std::vector<std::string>& out);

// True when folder/ascmhl holds generation files but no chain file: a
// history that cannot be proved, and must not be written to.
bool history_without_chain(const std::filesystem::path& folder);

// Why the history folder of `root` is no folder of its own inside it (a
// symbolic link, or not a folder), or none when it is one or is missing.
std::optional<std::string> history_folder_not_real(const std::filesystem::path& root);

// Why no generation can be added to the history in root/"ascmhl" (that is
// something other than a folder, holds generations without a chain file,
// or has a chain that does not read), or none when one can, or there is no
// history.
std::optional<std::string> history_cannot_continue(const std::filesystem::path& root);

// True when a name ends with ".mhl" in any letter case.
bool is_mhl_name(std::string_view name);
// True when a name ends with "_tirndit.json".
bool is_record_name(std::string_view name);

}  // namespace tirn
