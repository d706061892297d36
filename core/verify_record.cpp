// The JSON record of an offload as the folder check reads it: a stream of
// parse events, taken a piece of the file at a time, so that whatever the
// record holds besides its file entries costs no memory, however large the
// file.
#include "verify.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <limits>
#include <streambuf>
#include <utility>
#include <variant>

#include <fmt/format.h>

#include "fsio.h"
#include "util.h"

namespace tirn {

namespace fs = std::filesystem;

namespace {

using Json = nlohmann::json;

// Bounds far above anything a real record holds: its size (a card of
// sixteen million files), one value (a path, a digest, a warning line) and
// the nesting of its values.
constexpr std::uint64_t kRecordReadLimit = 4ULL << 30;
constexpr std::size_t kRecordValueLimit = 1 << 20;
constexpr std::size_t kRecordDepthLimit = 64;

// One element of "files" as the stream gave it: its path and size, and the
// value under each algorithm key (none where it is not a string). Which
// digest counts waits for the record's "hash", which may come after.
struct PendingFile {
  std::optional<std::string> path;
  std::optional<std::int64_t> size;
  std::vector<std::pair<HashAlgorithm, std::optional<std::string>>> digests;
};

// A value of a record, as far as the reader keeps it.
using Scalar = std::variant<std::monostate, std::string, std::int64_t>;

// Takes the parse events of a record and keeps its file entries and its
// algorithm; everything else is passed over as it comes. Where a key comes
// twice the later value counts, as in any JSON object.
class RecordEvents : public nlohmann::json_sax<Json> {
 public:
  bool null() override { return value(Scalar{}); }
  bool boolean(bool) override { return value(Scalar{}); }
  bool number_integer(number_integer_t v) override { return value(Scalar{static_cast<std::int64_t>(v)}); }
  bool number_unsigned(number_unsigned_t v) override {
    if (v > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return value(Scalar{});
    return value(Scalar{static_cast<std::int64_t>(v)});
  }
  bool number_float(number_float_t, const string_t&) override { return value(Scalar{}); }
  bool string(string_t& v) override { return value(Scalar{std::move(v)}); }
  bool binary(binary_t&) override { return value(Scalar{}); }

  bool start_object(std::size_t) override { return open(true); }
  bool end_object() override { return close(); }
  bool start_array(std::size_t) override { return open(false); }
  bool end_array() override { return close(); }
  bool key(string_t& k) override {
    keys_.back() = std::move(k);
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override { return false; }

  bool too_deep() const { return too_deep_; }

  // The record's files with their digests under its algorithm, or none when
  // it is not an object holding "files" as an array.
  std::optional<ReferenceList> files() && {
    if (!object_ || !files_array_) return std::nullopt;
    ReferenceList out;
    for (auto& p : pending_) {
      if (!p.path) continue;
      // The algorithm's own key; without it, "xxh64".
      const std::optional<std::string>* digest = nullptr;
      for (auto want : {algorithm_, HashAlgorithm::xxh64}) {
        for (const auto& [a, d] : p.digests)
          if (a == want) digest = &d;
        if (digest) break;
      }
      if (!digest || !*digest) continue;
      out.push_back(ReferenceFile{std::move(*p.path), p.size, algorithm_, std::move(**digest)});
      p = PendingFile{};
    }
    return out;
  }

 private:
  // Depth of the value being given: 1 is the record itself, 2 a value of
  // one of its keys, 3 an element of "files", 4 a value of an element's key.
  std::size_t depth() const { return keys_.size() + 1; }
  bool in_files() const { return keys_.size() >= 2 && keys_[0] == "files" && files_open_; }

  bool value(Scalar v) {
    if (keys_.empty()) return true;  // the record is no object
    if (keys_.size() == 1) {
      if (keys_[0] == "hash") {
        auto* text = std::get_if<std::string>(&v);
        algorithm_ = text ? parse_algorithm(*text).value_or(HashAlgorithm::xxh64) : HashAlgorithm::xxh64;
      } else if (keys_[0] == "files") {
        files_array_ = false;
      }
      return true;
    }
    if (keys_.size() == 3 && in_files() && entry_open_) entry_value(keys_[2], std::move(v));
    return true;
  }

  void entry_value(const std::string& key, Scalar v) {
    PendingFile& p = pending_.back();
    if (key == "path") {
      if (auto* text = std::get_if<std::string>(&v)) p.path = std::move(*text);
      else p.path.reset();
    } else if (key == "size") {
      if (auto* n = std::get_if<std::int64_t>(&v)) p.size = *n;
      else p.size.reset();
    } else if (auto a = parse_algorithm(key); a && algorithm_key(*a) == key) {
      std::optional<std::string> digest;
      if (auto* text = std::get_if<std::string>(&v)) digest = std::move(*text);
      for (auto& [have, d] : p.digests)
        if (have == *a) {
          d = std::move(digest);
          return;
        }
      p.digests.emplace_back(*a, std::move(digest));
    }
  }

  bool open(bool object) {
    if (depth() > kRecordDepthLimit) {
      too_deep_ = true;
      return false;
    }
    if (keys_.empty() && !started_) {
      started_ = true;
      object_ = object;
    } else if (keys_.size() == 1 && keys_[0] == "files") {
      // A later "files" replaces what an earlier one listed.
      files_array_ = !object;
      files_open_ = !object;
      pending_.clear();
    } else if (keys_.size() == 1 && keys_[0] == "hash") {
      algorithm_ = HashAlgorithm::xxh64;
    } else if (keys_.size() == 2 && in_files()) {
      // Only an object is an entry.
      if (object) pending_.emplace_back();
      entry_open_ = object;
    } else if (keys_.size() == 3 && in_files() && entry_open_) {
      entry_value(keys_[2], Scalar{});  // an object or array is neither text nor number
    }
    keys_.emplace_back();
    return true;
  }

  bool close() {
    keys_.pop_back();
    if (keys_.size() == 1 && keys_[0] == "files") files_open_ = false;
    if (keys_.size() == 2 && in_files()) entry_open_ = false;
    return true;
  }

  std::vector<std::string> keys_;  // per open container, the key being given (empty in an array)
  bool started_ = false;
  bool object_ = false;       // the record is an object
  bool files_array_ = false;  // its "files", the last one given, is an array
  bool files_open_ = false;   // that array is being given
  bool entry_open_ = false;   // an element of it that is an object is being given
  bool too_deep_ = false;
  HashAlgorithm algorithm_ = HashAlgorithm::xxh64;
  std::vector<PendingFile> pending_;
};

// A record file handed to the parser a piece at a time, refused once it
// holds more than any real record, or a single value longer than any real
// one (the parser holds a value whole while it reads it). White space
// between values means nothing, and the parser would hold a run of it
// whole too: each run reaches it as one space.
class RecordStream : public std::streambuf {
 public:
  explicit RecordStream(int fd) : fd_(fd), raw_(1 << 20), out_(1 << 20) {}

  const std::string& refused() const { return refused_; }
  const std::string& error() const { return error_; }

  static std::string too_large(std::uint64_t size) {
    return fmt::format("it holds {}, more than any real one ({} at most), so it is not read",
                       human_size(static_cast<std::int64_t>(
                           std::min<std::uint64_t>(size, std::numeric_limits<std::int64_t>::max()))),
                       human_size(static_cast<std::int64_t>(kRecordReadLimit)));
  }

 protected:
  int_type underflow() override {
    if (gptr() < egptr()) return traits_type::to_int_type(*gptr());
    while (refused_.empty() && error_.empty()) {
      ssize_t n;
      do n = ::read(fd_, raw_.data(), raw_.size());
      while (n < 0 && errno == EINTR);
      if (n < 0) {
        error_ = io_error_text(errno);
        break;
      }
      if (n == 0) break;
      total_ += static_cast<std::uint64_t>(n);
      if (total_ > kRecordReadLimit) {
        refused_ = too_large(total_);
        break;
      }
      const std::size_t kept = pass(raw_.data(), static_cast<std::size_t>(n));
      if (!refused_.empty()) break;
      if (kept > 0) {
        setg(out_.data(), out_.data(), out_.data() + kept);
        return traits_type::to_int_type(*gptr());
      }
    }
    return traits_type::eof();
  }

 private:
  static bool space(char c) { return c == ' ' || c == '\n' || c == '\r' || c == '\t'; }

  // Copies a piece to the parser's buffer, following strings and bare
  // values (numbers, words) across pieces: each run of white space outside
  // a string becomes one space, and a value longer than the bound refuses
  // the record. The count copied.
  std::size_t pass(const char* p, std::size_t n) {
    std::size_t kept = 0;
    for (std::size_t i = 0; i < n; ++i) {
      const char c = p[i];
      if (in_string_) {
        if (escaped_) escaped_ = false;
        else if (c == '\\') escaped_ = true;
        else if (c == '"') in_string_ = false;
        if (in_string_ && ++run_ > kRecordValueLimit) return refuse_value();
      } else if (space(c)) {
        run_ = 0;
        if (in_space_) continue;
        in_space_ = true;
        out_[kept++] = ' ';
        continue;
      } else if (c == '"') {
        in_string_ = true;
        run_ = 0;
      } else if (c == ',' || c == ':' || c == '[' || c == ']' || c == '{' || c == '}') {
        run_ = 0;
      } else if (++run_ > kRecordValueLimit) {
        return refuse_value();
      }
      in_space_ = false;
      out_[kept++] = c;
    }
    return kept;
  }

  std::size_t refuse_value() {
    refused_ = fmt::format("it holds a value of more than {}, longer than any real one, so it is not read",
                           human_size(static_cast<std::int64_t>(kRecordValueLimit)));
    return 0;
  }

  int fd_;
  std::vector<char> raw_;
  std::vector<char> out_;
  std::uint64_t total_ = 0;
  bool in_string_ = false;
  bool escaped_ = false;
  bool in_space_ = false;
  std::size_t run_ = 0;
  std::string refused_;
  std::string error_;
};

}  // namespace

std::optional<ReferenceList> read_record(std::string_view bytes) {
  RecordEvents events;
  try {
    if (!Json::sax_parse(bytes.begin(), bytes.end(), &events)) return std::nullopt;
  } catch (const std::exception&) {
    return std::nullopt;
  }
  return std::move(events).files();
}

std::expected<std::optional<ReferenceList>, std::string> read_record_file(const fs::path& path) {
  // A FIFO in the record's place is refused before any read, never waited on.
  auto opened = open_for_reading(path, O_NOCTTY);
  if (!opened) return std::unexpected(opened.error());
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{*opened};
  struct stat st {};
  if (::fstat(*opened, &st) == 0 && static_cast<std::uint64_t>(st.st_size) > kRecordReadLimit)
    return std::unexpected(RecordStream::too_large(static_cast<std::uint64_t>(st.st_size)));
  RecordStream stream(*opened);
  std::istream in(&stream);
  RecordEvents events;
  bool parsed = false;
  try {
    parsed = Json::sax_parse(in, &events);
  } catch (const std::exception&) {
    parsed = false;
  }
  if (!stream.error().empty()) return std::unexpected(stream.error());
  if (!stream.refused().empty()) return std::unexpected(stream.refused());
  if (events.too_deep())
    return std::unexpected(
        fmt::format("it nests its values more than {} deep, deeper than any real one, so it is not read",
                    kRecordDepthLimit));
  if (!parsed) return std::optional<ReferenceList>{};
  return std::move(events).files();
}

}  // namespace tirn
