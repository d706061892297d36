/*
 * Holds the shared helpers of the program. It formats instants in the local offset taken with
 * them, and writes files through a flushed temporary that is then renamed over, or only onto a
 * free name, or left for the caller. A thread-local WriteGuard chain can refuse those writes
 * before the temporary is made and again before it is named. The other helpers are stateless text
 * functions (XML escaping and filtering, UTF-8 repair and counting, sizes, error texts),
 * environment and host lookups, a once-computed keyed machine id, and the one list of system entry
 * names.
 */
#include "util.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <ctime>
#include <sstream>
#include <optional>

#include <fmt/format.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <unicode/locid.h>
#include <unicode/unistr.h>
#include <unicode/utf8.h>

#include "fsio.h"

namespace tirn {

namespace {

std::tm broken_down(const LocalTime& t) {
  // Shift by the recorded offset and read the fields as UTC, so that the
  // text matches the offset the instant was taken with.
  std::time_t shifted = static_cast<std::time_t>(t.secs + t.offset);
  std::tm tm{};
  gmtime_r(&shifted, &tm);
  return tm;
}

// strftime returns 0 when the text does not fit in 64 bytes, so that case yields an empty string.
std::string format_with(const LocalTime& t, const char* pattern) {
  std::tm tm = broken_down(t);
  char buf[64];
  std::size_t n = std::strftime(buf, sizeof buf, pattern, &tm);
  return std::string(buf, n);
}

}  // namespace

// The offset stays 0 when localtime_r fails. tm_gmtoff is seconds east of UTC and includes
// daylight saving time.
LocalTime local_time(std::int64_t secs, std::int64_t nanos) {
  std::time_t tt = static_cast<std::time_t>(secs);
  std::tm tm{};
  LocalTime t{secs, nanos, 0};
  if (localtime_r(&tt, &tm)) t.offset = static_cast<std::int32_t>(tm.tm_gmtoff);
  return t;
}

LocalTime local_now() {
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  return local_time(ts.tv_sec, ts.tv_nsec);
}

std::string format_file_stamp(const LocalTime& t) { return format_with(t, "%Y-%m-%d_%H%M%S"); }
std::string format_local_time(const LocalTime& t) { return format_with(t, "%Y-%m-%d %H:%M:%S"); }
std::string format_day(const LocalTime& t) { return format_with(t, "%Y-%m-%d"); }

// For example, an offset of 19800 gives 19800/3600 = 5 and (19800/60)%60 = 30, so "+05:30". An
// offset of -3600 gives "-01:00", and 0 gives "+00:00".
std::string format_rfc3339(const LocalTime& t) {
  int off = t.offset;
  char sign = off < 0 ? '-' : '+';
  if (off < 0) off = -off;
  return fmt::format("{}{}{:02}:{:02}", format_with(t, "%Y-%m-%dT%H:%M:%S"), sign, off / 3600,
                     (off / 60) % 60);
}

std::string today() { return format_day(local_now()); }

namespace {

// The temporary file of one atomic write, filled through a buffer; the
// first write error is kept and every later piece is dropped.
class AtomicFile : public TextOut {
 public:
  explicit AtomicFile(int fd) : fd_(fd) { buf_.reserve(kBuffer); }

  // Small pieces collect in the 256 KiB buffer. A piece that would overflow it first flushes the
  // buffer, and a piece at least the buffer's size then goes straight to the file.
  void write(std::string_view bytes) override {
    if (error_) return;
    if (buf_.size() + bytes.size() > kBuffer) {
      flush();
      if (bytes.size() >= kBuffer) {
        put(bytes);
        return;
      }
    }
    buf_.append(bytes);
  }

  // The buffer's last bytes on their way; the first error, if any.
  std::optional<std::string> finish() {
    flush();
    return error_;
  }

 private:
  static constexpr std::size_t kBuffer = 256 * 1024;

  void flush() {
    put(buf_);
    buf_.clear();
  }

  // Loops over partial writes and retries on EINTR. A zero return counts as an error so that the
  // loop cannot spin forever.
  void put(std::string_view bytes) {
    std::size_t off = 0;
    while (!error_ && off < bytes.size()) {
      ssize_t n = ::write(fd_, bytes.data() + off, bytes.size() - off);
      if (n < 0) {
        if (errno == EINTR) continue;
        error_ = io_error_text(errno);
      } else if (n == 0) {
        error_ = "failed to write whole buffer";
      } else {
        off += static_cast<std::size_t>(n);
      }
    }
  }

  int fd_;
  std::string buf_;
  std::optional<std::string> error_;
};

}  // namespace

// RENAME_NOREPLACE refuses an existing name in one step. EINVAL, ENOSYS and ENOTSUP mean the
// kernel or file system cannot do that, so the fallback checks the name first. Because lstat is
// used, a dangling symlink also counts as taken.
int rename_to_free_name(const std::filesystem::path& from, const std::filesystem::path& to) {
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return 0;
  if (errno != EINVAL && errno != ENOSYS && errno != ENOTSUP) return errno;
  struct stat st {};
  if (::lstat(to.c_str(), &st) == 0) return EEXIST;
  if (errno != ENOENT) return errno;
  return ::rename(from.c_str(), to.c_str()) == 0 ? 0 : errno;
}

namespace {
// Points at the innermost guard's function on this thread. Each guard keeps the one it hid in
// outer_, so guards must end in reverse order on the thread that made them.
thread_local const std::function<bool()>* t_write_guard = nullptr;
}  // namespace

WriteGuard::WriteGuard(std::function<bool()> given_up) : given_up_(std::move(given_up)), outer_(t_write_guard) {
  t_write_guard = &given_up_;
}

WriteGuard::~WriteGuard() { t_write_guard = outer_; }

// With no guard on the thread, writes are never refused.
bool writes_given_up() { return t_write_guard && (*t_write_guard)(); }

std::expected<void, std::string> write_atomic(const std::filesystem::path& path,
                                              std::string_view bytes) {
  return write_atomic_with(path, [bytes](TextOut& out) { out.write(bytes); });
}

namespace {

// Moves a flushed temporary onto its name: over what is there, or only
// where nothing is.
int move_into_place(const std::filesystem::path& tmp, const std::filesystem::path& path, bool replace) {
  if (replace) return ::rename(tmp.c_str(), path.c_str()) == 0 ? 0 : errno;
  return rename_to_free_name(tmp, path);
}

// How a flushed temporary takes its name.
enum class Naming { replace, only_if_free, left_to_caller };

// Checks the guard, creates the temporary, fills and flushes it, fsyncs it, checks the guard
// again, then names it and flushes the folder. Every failure after open removes the temporary.
std::expected<void, std::string> write_through_temporary(const std::filesystem::path& path,
                                                         std::filesystem::path tmp, Naming naming,
                                                         const std::function<void(TextOut&)>& fill) {
  auto fail = [&](const std::string& why) -> std::expected<void, std::string> {
    return std::unexpected(fmt::format("cannot write {}: {}", display_path(path), why));
  };
  constexpr std::string_view kGivenUp = "the job gave up on this drive";
  if (writes_given_up()) return fail(std::string(kGivenUp));

  // O_TRUNC overwrites a temporary left by an earlier failed run. The 0666 mode is narrowed by the
  // umask.
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) return fail(io_error_text(errno));

  auto abandon = [&](const std::string& why) {
    ::close(fd);
    ::unlink(tmp.c_str());
    return fail(why);
  };

  AtomicFile file(fd);
  // If fill throws, the temporary is closed and removed and the exception goes on unchanged.
  try {
    fill(file);
  } catch (...) {
    (void)abandon("");
    throw;
  }
  if (auto err = file.finish()) return abandon(*err);
  // The data reaches the drive before any rename, so the name never points at a partly written
  // file.
  while (::fsync(fd) != 0) {
    if (errno != EINTR) return abandon(io_error_text(errno));
  }
  ::close(fd);

  // Checked again after the slow flush, so a drive given up on during the write gets no new name.
  if (writes_given_up()) {
    ::unlink(tmp.c_str());
    return fail(std::string(kGivenUp));
  }
  // The temporary stays in place unrenamed, and the folder is not flushed.
  if (naming == Naming::left_to_caller) return {};
  if (int err = move_into_place(tmp, path, naming == Naming::replace); err != 0) {
    ::unlink(tmp.c_str());
    return fail(io_error_text(err));
  }

  // Flush the folder too, so the new name itself survives a power cut.
  std::filesystem::path folder = path.parent_path();
  (void)sync_folder(folder.empty() ? std::filesystem::path(".") : folder);
  return {};
}

}  // namespace

std::expected<void, std::string> write_atomic_with(const std::filesystem::path& path,
                                                   const std::function<void(TextOut&)>& fill) {
  // For example, "report.xml" is written as "report.xml.tirndit-tmp".
  std::filesystem::path tmp = path;
  tmp += ".tirndit-tmp";
  return write_through_temporary(path, std::move(tmp), Naming::replace, fill);
}

std::expected<void, std::string> write_new_with(const std::filesystem::path& path,
                                                std::string_view tmp_tag,
                                                const std::function<void(TextOut&)>& fill) {
  std::filesystem::path tmp = path;
  // For example, a tag of "a1" gives "report.xml.a1.tirndit-tmp".
  tmp += fmt::format(".{}.tirndit-tmp", tmp_tag);
  return write_through_temporary(path, std::move(tmp), Naming::only_if_free, fill);
}

std::expected<void, std::string> write_unnamed_with(const std::filesystem::path& path, const std::filesystem::path& tmp,
                                                    const std::function<void(TextOut&)>& fill) {
  return write_through_temporary(path, tmp, Naming::left_to_caller, fill);
}

// Escapes all five predefined entities, so the result fits in text and in attributes quoted either
// way. Works byte by byte, and UTF-8 multibyte bytes, all at least 0x80, pass through.
std::string escape_xml(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '"': out += "&quot;"; break;
      case '&': out += "&amp;"; break;
      case '\'': out += "&apos;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      default: out.push_back(c);
    }
  }
  return out;
}

bool xml_char_ok(char32_t c) {
  if (c < 0x20) return c == 0x9 || c == 0xA || c == 0xD;
  if (c < 0xD800) return true;
  if (c < 0xE000) return false;
  return c != 0xFFFE && c != 0xFFFF && c <= 0x10FFFF;
}

std::optional<char32_t> first_non_xml_char(std::string_view text) {
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(text.data());
  // ICU's macros index with int32_t, so bytes past INT32_MAX are not examined. U8_NEXT sets c
  // negative for an ill-formed sequence.
  const auto length = static_cast<std::int32_t>(std::min<std::size_t>(text.size(), INT32_MAX));
  for (std::int32_t i = 0; i < length;) {
    UChar32 c;
    U8_NEXT(bytes, i, length, c);
    if (c < 0) continue;  // not UTF-8: read as U+FFFD
    if (!xml_char_ok(static_cast<char32_t>(c))) return static_cast<char32_t>(c);
  }
  return std::nullopt;
}

std::string xml_safe_text(std::string_view text) {
  std::string valid = lossy_utf8(text);
  // Most texts need nothing dropped, and those return without a second pass.
  if (!first_non_xml_char(valid)) return valid;
  std::string out;
  out.reserve(valid.size());
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(valid.data());
  const auto length = static_cast<std::int32_t>(std::min<std::size_t>(valid.size(), INT32_MAX));
  for (std::int32_t i = 0; i < length;) {
    const std::int32_t start = i;
    UChar32 c;
    U8_NEXT(bytes, i, length, c);
    if (c >= 0 && xml_char_ok(static_cast<char32_t>(c)))
      out.append(valid, static_cast<std::size_t>(start), static_cast<std::size_t>(i - start));
    else if (c == 0xB || c == 0xC)
      out.push_back(' ');
  }
  return out;
}

std::string escape_line_breaks(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    if (c == '\n') out += "\\x0a";
    else if (c == '\r') out += "\\x0d";
    else out.push_back(c);
  }
  return out;
}

// Prints at least four uppercase hex digits, so U+1F600 shows five.
std::string char_name(char32_t c) { return fmt::format("U+{:04X}", static_cast<std::uint32_t>(c)); }

std::size_t char_count(std::string_view text) {
  std::size_t n = 0;
  // Counts every byte that is not a continuation byte (10xxxxxx). For example, "é" as C3 A9 counts
  // 1.
  for (unsigned char c : text)
    if ((c & 0xC0) != 0x80) ++n;
  return n;
}

// Counts characters, not display columns. A text already at or past the width comes back unchanged
// and is not cut.
std::string pad_to_width(std::string_view text, std::size_t width) {
  std::string out(text);
  std::size_t n = char_count(text);
  if (n < width) out.append(width - n, ' ');
  return out;
}

// Uses decimal units. For example, 1536000 becomes 1536.0 after the first division, then 1.536, so
// "1.5 MB". -1500 gives "-1.5 KB", and values past the TB range stay in TB.
std::string human_size(std::int64_t bytes) {
  if (bytes > -1000 && bytes < 1000) return fmt::format("{} B", bytes);
  static const char* const units[] = {"KB", "MB", "GB", "TB"};
  double v = static_cast<double>(bytes) / 1000.0;
  int u = 0;
  while (std::fabs(v) >= 1000.0 && u < 3) {
    v /= 1000.0;
    ++u;
  }
  return fmt::format("{:.1f} {}", v, units[u]);
}

std::string plural_word(std::uint64_t count, std::string_view singular, std::string_view plural) {
  // Only a count of exactly 1 takes the singular, so 0 takes the plural.
  return std::string(count == 1 ? singular : plural);
}

std::string io_error_text(std::string_view full_text) {
  // When the marker is absent, npos keeps the whole text. For example, "No such file or directory
  // (os error 2)" becomes "No such file or directory".
  auto cut = full_text.find(" (os error");
  return std::string(full_text.substr(0, cut));
}

std::string io_error_text(int errnum) {
  char buf[256];
  // The GNU strerror_r returns a pointer that may be a static string rather than buf, so that
  // pointer is what gets used.
  const char* s = strerror_r(errnum, buf, sizeof buf);
  return io_error_text(std::string_view(s));
}

std::string io_error_text(const std::error_code& ec) {
  // Errors of the system and generic categories go by their errno text, and any other category by
  // its own message.
  if (ec.category() == std::system_category() || ec.category() == std::generic_category())
    return io_error_text(ec.value());
  return io_error_text(ec.message());
}

namespace {

// An environment value that is set and valid UTF-8.
std::optional<std::string> env_text(const char* name) {
  const char* v = std::getenv(name);
  if (!v) return std::nullopt;
  std::string s(v);
  // A value that is not valid UTF-8 is passed over whole, not repaired.
  if (lossy_utf8(s) != s) return std::nullopt;
  return s;
}

}  // namespace

std::filesystem::path home_dir() {
  if (auto h = env_text("HOME")) return *h;
  if (auto h = env_text("USERPROFILE")) return *h;
  return ".";
}

std::string user_name() {
  if (auto u = env_text("USER")) return *u;
  if (auto u = env_text("USERNAME")) return *u;
  return "tirn";
}

std::string host_name() {
  utsname u{};
  // When uname fails the result is an empty name. nodename need not end in NUL, hence strnlen.
  if (::uname(&u) != 0) return {};
  return lossy_utf8(std::string_view(u.nodename, strnlen(u.nodename, sizeof u.nodename)));
}

std::optional<std::string> machine_id() {
  // Computed once, even when it is none, and a function-local static is initialised safely across
  // threads.
  static const std::optional<std::string> id = []() -> std::optional<std::string> {
    for (const char* file : {"/etc/machine-id", "/var/lib/dbus/machine-id"}) {
      int fd = ::open(file, O_RDONLY | O_CLOEXEC);
      if (fd < 0) continue;
      char buf[128];
      // One read of at most 128 bytes. Trailing newlines and blanks are trimmed before the check.
      ssize_t got = ::read(fd, buf, sizeof buf);
      ::close(fd);
      if (got <= 0) continue;
      std::string text(buf, static_cast<std::size_t>(got));
      while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
      // A system that has not made its id yet says so.
      if (text.empty() || text == "uninitialized") continue;
      constexpr std::string_view kApp = "tirn-dit machine";
      unsigned char mac[EVP_MAX_MD_SIZE];
      unsigned int n = 0;
      // HMAC-SHA-256 keyed by the machine id over this program's fixed text. Its first 16 bytes
      // give 32 hex digits. A failure returns none without trying the second file.
      if (!HMAC(EVP_sha256(), text.data(), static_cast<int>(text.size()),
                reinterpret_cast<const unsigned char*>(kApp.data()), kApp.size(), mac, &n) ||
          n < 16)
        return std::nullopt;
      std::string hex;
      for (unsigned int i = 0; i < 16; ++i) hex += fmt::format("{:02x}", mac[i]);
      return hex;
    }
    return std::nullopt;
  }();
  return id;
}

std::string lossy_utf8(std::string_view s) {
  // Names and texts are mostly plain ASCII: those are copied whole.
  if (std::all_of(s.begin(), s.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; }))
    return std::string(s);
  static const char kReplacement[] = "\xEF\xBF\xBD";
  std::string out;
  out.reserve(s.size());
  std::size_t i = 0, n = s.size();
  auto byte = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  while (i < n) {
    unsigned char c = byte(i);
    if (c < 0x80) {
      out.push_back(static_cast<char>(c));
      ++i;
      continue;
    }
    // Length and the valid range of the second byte (maximal subparts are
    // replaced by one U+FFFD each).
    std::size_t len = 0;
    // Lead bytes follow the UTF-8 standard. E0 needs A0 to BF next, to refuse overlong forms, ED
    // allows up to 9F, to refuse surrogates, F0 needs 90 up, and F4 stops at 8F, keeping to
    // U+10FFFF.
    unsigned char lo = 0x80, hi = 0xBF;
    if (c >= 0xC2 && c <= 0xDF) len = 2;
    else if (c == 0xE0) len = 3, lo = 0xA0;
    else if (c >= 0xE1 && c <= 0xEC) len = 3;
    else if (c == 0xED) len = 3, hi = 0x9F;
    else if (c >= 0xEE && c <= 0xEF) len = 3;
    else if (c == 0xF0) len = 4, lo = 0x90;
    else if (c >= 0xF1 && c <= 0xF3) len = 4;
    else if (c == 0xF4) len = 4, hi = 0x8F;
    // A byte that cannot start a sequence (80 to C1, F5 to FF) is replaced on its own.
    if (len == 0) {
      out += kReplacement;
      ++i;
      continue;
    }
    std::size_t k = 1;
    // Stops at the first byte out of range or at the end of input. The byte that stopped it is not
    // consumed. For example, E2 82 41 gives one U+FFFD and then "A".
    for (; k < len && i + k < n; ++k) {
      unsigned char b = byte(i + k);
      unsigned char l = k == 1 ? lo : 0x80, h = k == 1 ? hi : 0xBF;
      if (b < l || b > h) break;
    }
    if (k == len) {
      out.append(s.substr(i, len));
    } else {
      out += kReplacement;
    }
    i += k;
  }
  return out;
}

std::string to_upper(std::string_view text) {
  std::string out;
  // The root locale keeps the mapping the same in every locale, so there are no language rules
  // such as Turkish dotted i.
  icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<std::int32_t>(text.size())))
      .toUpper(icu::Locale::getRoot())
      .toUTF8String(out);
  return out;
}

std::string to_lower(std::string_view text) {
  std::string out;
  icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<std::int32_t>(text.size())))
      .toLower(icu::Locale::getRoot())
      .toUTF8String(out);
  return out;
}

namespace {

// Names that computers leave on removable media; left out at any depth.
constexpr std::array<std::string_view, 15> kSystemEntries = {
    ".DS_Store",
    ".Spotlight-V100",
    ".fseventsd",
    ".Trashes",
    ".TemporaryItems",
    ".DocumentRevisions-V100",
    "System Volume Information",
    ".apdisk",
    "Thumbs.db",
    ".Trash-1000",
    "desktop.ini",
    "$RECYCLE.BIN",
    ".VolumeIcon.icns",
    ".com.apple.timemachine.donotpresent",
    ".PKInstallSandboxManager-SystemSoftware",
};

}  // namespace

const std::vector<std::string>& system_entry_names() {
  static const std::vector<std::string> names = [] {
    // "._*" goes second, after the first fixed name, and the rest follow in their order.
    std::vector<std::string> out{std::string(kSystemEntries[0]), "._*"};
    out.insert(out.end(), kSystemEntries.begin() + 1, kSystemEntries.end());
    return out;
  }();
  return names;
}

bool is_system_entry(std::string_view name) {
  // Whole names match exactly and with case. Any name beginning "._" matches.
  if (name.starts_with("._")) return true;
  return std::find(kSystemEntries.begin(), kSystemEntries.end(), name) != kSystemEntries.end();
}

// For example, "a,,b," gives "a", "", "b" and "", and empty text gives one empty piece. The views
// point into text, which must outlive them.
std::vector<std::string_view> split_keep_empty(std::string_view text, char sep) {
  std::vector<std::string_view> out;
  std::size_t start = 0;
  for (;;) {
    auto pos = text.find(sep, start);
    if (pos == std::string_view::npos) {
      out.push_back(text.substr(start));
      return out;
    }
    out.push_back(text.substr(start, pos - start));
    start = pos + 1;
  }
}

std::optional<std::string> read_text_file(const std::filesystem::path& path) {
  // Binary mode reads the bytes unchanged. An empty file gives an empty string, and a read error
  // gives none.
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream ss;
  ss << in.rdbuf();
  if (in.bad()) return std::nullopt;
  return std::move(ss).str();
}

}  // namespace tirn
