// Small stateless helpers shared by the core and the desktop shell.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

namespace tirn {

// An instant together with the UTC offset of the local zone at that instant.
struct LocalTime {
  std::int64_t secs = 0;    // since 1970-01-01 UTC
  std::int64_t nanos = 0;   // within that second
  std::int32_t offset = 0;  // seconds east of UTC
};

LocalTime local_time(std::int64_t secs, std::int64_t nanos = 0);
LocalTime local_now();

std::string format_file_stamp(const LocalTime& t);  // %Y-%m-%d_%H%M%S
std::string format_local_time(const LocalTime& t);  // %Y-%m-%d %H:%M:%S
std::string format_rfc3339(const LocalTime& t);     // %Y-%m-%dT%H:%M:%S%:z
std::string format_day(const LocalTime& t);         // %Y-%m-%d
std::string today();                                // local date, %Y-%m-%d

// Text written in pieces, so that a long record need not be held whole:
// into a string, or into a file as it grows.
class TextOut {
 public:
  virtual ~TextOut() = default;
  virtual void write(std::string_view bytes) = 0;
};

// Appends to a string it does not own.
class StringOut : public TextOut {
 public:
  explicit StringOut(std::string& into) : into_(into) {}
  void write(std::string_view bytes) override { into_.append(bytes); }

 private:
  std::string& into_;
};

// Writes a whole file through a temporary beside it, flushed, then renamed.
std::expected<void, std::string> write_atomic(const std::filesystem::path& path,
                                              std::string_view bytes);

// The same for a file written in pieces by `fill`, a buffer at a time;
// nothing takes the file's name until every piece is on the drive.
std::expected<void, std::string> write_atomic_with(const std::filesystem::path& path,
                                                   const std::function<void(TextOut&)>& fill);

// The same for a file that must be new: the temporary never takes the place
// of a file already there under that name ("cannot write {}: {}" with the
// system's text for an existing file), so a second writer's file is never
// replaced. `tmp_tag` tells this writer's temporary from another's.
std::expected<void, std::string> write_new_with(const std::filesystem::path& path,
                                                std::string_view tmp_tag,
                                                const std::function<void(TextOut&)>& fill);

// The same, up to the name: the file for `path` is written whole at `tmp`
// and flushed, and left there for the caller to name (with
// rename_to_free_name) once it has recorded what it needs to first.
std::expected<void, std::string> write_unnamed_with(const std::filesystem::path& path,
                                                    const std::filesystem::path& tmp,
                                                    const std::function<void(TextOut&)>& fill);

// Renames `from` to `to` only where nothing has that name yet: 0, or the
// system's error number (EEXIST when the name is taken). A drive that
// cannot refuse on its own (no RENAME_NOREPLACE) is asked first whether the
// name is free.
int rename_to_free_name(const std::filesystem::path& from, const std::filesystem::path& to);

// A worker writing to a drive that the job may give up on writes nothing
// more once it has: while a guard stands on a thread, every write through a
// temporary there asks it before the temporary is made and again right
// before the rename that commits it, and is refused ("cannot write {}: the
// job gave up on this drive") once it says so.
class WriteGuard {
 public:
  explicit WriteGuard(std::function<bool()> given_up);
  ~WriteGuard();
  WriteGuard(const WriteGuard&) = delete;
  WriteGuard& operator=(const WriteGuard&) = delete;

 private:
  std::function<bool()> given_up_;
  const std::function<bool()>* outer_;
};
// True when a guard on this thread says its drive was given up on.
bool writes_given_up();

std::string escape_xml(std::string_view text);

// Whether an XML 1.0 document can carry the character: a tab, a line feed,
// a carriage return, U+0020 to U+D7FF, U+E000 to U+FFFD and U+10000 up.
bool xml_char_ok(char32_t c);
// The first character of `text` that XML cannot carry: a control character
// other than a tab, line feed or carriage return, U+FFFE or U+FFFF. A byte
// that is not valid UTF-8 counts as U+FFFD, which XML carries.
std::optional<char32_t> first_non_xml_char(std::string_view text);
// `text` as XML can carry it, for words that only describe (an author, a
// host name, a comment): invalid UTF-8 becomes U+FFFD, a vertical tab or a
// form feed a blank, and every other character XML cannot carry is left out.
std::string xml_safe_text(std::string_view text);
// `text` with each line feed and carriage return written as "\x0a" and
// "\x0d", so that a name holding one stays on its own line of a text.
std::string escape_line_breaks(std::string_view text);
// "U+0001", "U+FFFE": a character as a message names it.
std::string char_name(char32_t c);
std::string pad_to_width(std::string_view text, std::size_t width);
std::string human_size(std::int64_t bytes);
std::string plural_word(std::uint64_t count, std::string_view singular,
                        std::string_view plural);

// The system's text of an error, without the " (os error N)" part.
std::string io_error_text(int errnum);
std::string io_error_text(const std::error_code& ec);
std::string io_error_text(std::string_view full_text);

std::filesystem::path home_dir();
std::string host_name();
// What tells this computer from any other, however it is named: the
// system's machine id (/etc/machine-id, else D-Bus's copy of it), never
// written as it is but keyed into one of this program's own, as the system
// asks of programs that record it: 32 lowercase hex digits. None when the
// system has no machine id.
std::optional<std::string> machine_id();
std::string user_name();

// Bytes as UTF-8 text, every invalid sequence replaced by U+FFFD.
std::string lossy_utf8(std::string_view bytes);
// Number of Unicode scalar values in valid UTF-8 text.
std::size_t char_count(std::string_view text);

// Full Unicode case mapping of a whole text (ß becomes SS), independent of
// the process locale. Invalid UTF-8 comes out with U+FFFD in its place.
std::string to_upper(std::string_view text);
std::string to_lower(std::string_view text);

// A name the scan leaves out at any depth (".DS_Store", "._x", ...).
bool is_system_entry(std::string_view name);
// Those names: the ones that computers leave on drives by themselves, as
// whole names, and "._*" for the files that begin with "._". The one list
// that the scan, a retry's judging and the histories' ignore list share.
const std::vector<std::string>& system_entry_names();

// Splits at every single separator, keeping empty pieces.
std::vector<std::string_view> split_keep_empty(std::string_view text, char sep);
// The whole of a small text file (one of /proc or /sys); none when it cannot be read.
std::optional<std::string> read_text_file(const std::filesystem::path& path);

}  // namespace tirn
