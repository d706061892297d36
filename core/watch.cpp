#include "watch.h"

#include <charconv>
#include <cstdlib>
#include <string_view>

#include "mounts.h"
#include "util.h"

namespace tirn {

namespace fs = std::filesystem;

std::uint64_t parse_stall_secs(const char* value) {
  constexpr std::uint64_t fallback = 90;
  if (!value) return fallback;
  std::string_view s(value);
  if (!s.empty() && s[0] == '+') s.remove_prefix(1);
  if (s.empty()) return fallback;
  for (char c : s)
    if (c < '0' || c > '9') return fallback;
  std::uint64_t v = 0;
  auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || ptr != s.data() + s.size()) return fallback;
  return v;
}

std::uint64_t stall_secs() { return parse_stall_secs(std::getenv("TIRN_DIT_STALL_SECS")); }

std::chrono::nanoseconds stall_duration(std::uint64_t stall) {
  return std::chrono::seconds(std::min<std::uint64_t>(stall, 3'155'760'000));
}

void ActivityStamp::touch() {
  auto now = std::chrono::steady_clock::now();
  std::lock_guard lk(mu_);
  at_ = now;
}

std::chrono::steady_clock::time_point ActivityStamp::last() const {
  std::lock_guard lk(mu_);
  return at_;
}

namespace {

// The watch of the work running on this thread; null outside watched work.
// Threads are taken again for other tasks (spawn_detached), so a scope puts
// back what it found.
thread_local ActivityRef current;

}  // namespace

namespace detail {

ActivityRef current_watch() { return current; }

WatchScope::WatchScope(ActivityRef stamp) : outer_(std::move(current)) { current = std::move(stamp); }

WatchScope::~WatchScope() { current = std::move(outer_); }

}  // namespace detail

void note_drive_activity() {
  if (current) current->touch();
}

bool drive_work_given_up() { return current && current->given_up(); }

bool begin_drive_writes() { return !current || current->begin_writing(); }

std::string drive_name_of(const fs::path& path) {
  const fs::path at = path.lexically_normal();
  std::string best;
  for (const auto& m : read_mountinfo()) {
    const fs::path point(m.mount_point);
    auto p = at.begin();
    auto q = point.begin();
    while (q != point.end() && p != at.end() && *q == *p) {
      ++q;
      ++p;
    }
    const bool leads = q == point.end();
    // A later mount over the same place hides the earlier one.
    if (leads && m.mount_point.size() >= best.size()) best = m.mount_point;
  }
  if (best.empty()) return "";
  if (best == "/") return "Linux disk";
  return lossy_utf8(fs::path(best).filename().native());
}

}  // namespace tirn
