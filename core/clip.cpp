#include "clip.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <string_view>
#include <thread>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "util.h"

extern char** environ;

namespace tirn {

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

bool ends_with(std::string_view text, std::string_view tail) {
  return text.size() >= tail.size() && text.substr(text.size() - tail.size()) == tail;
}

// The field text of one key of the video stream: a string as it is, any
// other JSON value as its compact text.
std::optional<std::string> field_text(const json* stream, const char* key) {
  if (stream == nullptr) return std::nullopt;
  auto it = stream->find(key);
  if (it == stream->end()) return std::nullopt;
  if (it->is_string()) return it->get<std::string>();
  return it->dump(-1, ' ', false, json::error_handler_t::replace);
}

// A text that reads whole as a 64-bit float; anything else is 0.
double read_duration(const std::string& text) {
  double value = 0;
  const char* first = text.data();
  const char* last = first + text.size();
  auto [end, ec] = std::from_chars(first, last, value);
  if (ec != std::errc() || end != last || text.empty()) return 0;
  return value;
}

void close_fd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

using Clock = std::chrono::steady_clock;

// Runs ffprobe on one clip and returns its standard output, or absent when
// it cannot be started or outlives `limit`. Runs without a shell; standard
// input is the null device and diagnostic output is discarded. The child
// leads its own process group, so a stand-in that starts helpers is killed
// with them.
std::optional<std::string> run_probe(const fs::path& program, const fs::path& clip,
                                     std::chrono::milliseconds limit) {
  int pipe_fds[2];
  if (::pipe2(pipe_fds, O_CLOEXEC) != 0) return std::nullopt;
  int read_fd = pipe_fds[0];
  int write_fd = pipe_fds[1];

  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  posix_spawn_file_actions_init(&actions);
  posix_spawnattr_init(&attr);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, write_fd, 1);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  posix_spawnattr_setpgroup(&attr, 0);
  sigset_t defaults;
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  sigset_t none;
  sigemptyset(&none);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setflags(&attr,
                           POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);

  std::string program_text = program.native();
  std::string clip_text = clip.native();
  std::array<char*, 9> argv = {
      program_text.data(),
      const_cast<char*>("-v"),
      const_cast<char*>("error"),
      const_cast<char*>("-show_entries"),
      const_cast<char*>("format=duration:stream=codec_name,codec_tag_string,width,height,r_frame_rate"),
      const_cast<char*>("-of"),
      const_cast<char*>("json"),
      clip_text.data(),
      nullptr};

  pid_t pid = -1;
  int rc = posix_spawn(&pid, program_text.c_str(), &actions, &attr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  close_fd(write_fd);
  if (rc != 0) {
    close_fd(read_fd);
    return std::nullopt;
  }

  // Read to the end before waiting, so a child with more output than the
  // pipe holds is never left blocked on a full pipe.
  std::string out;
  bool timed_out = false;
  const auto deadline = Clock::now() + limit;
  char buf[65536];
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) {
      timed_out = true;
      break;
    }
    pollfd pfd{read_fd, POLLIN, 0};
    int ready = ::poll(&pfd, 1, static_cast<int>(std::min<std::int64_t>(left.count(), 1000)));
    if (ready < 0) {
      if (errno == EINTR) continue;
      timed_out = true;
      break;
    }
    if (ready == 0) continue;
    ssize_t n = ::read(read_fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      break;
    }
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  close_fd(read_fd);

  // A program that closed its output but goes on running is held to the
  // same limit.
  int status = 0;
  auto pause = std::chrono::milliseconds(1);
  while (!timed_out) {
    pid_t done = ::waitpid(pid, &status, WNOHANG);
    if (done == pid || (done < 0 && errno != EINTR)) return out;
    if (Clock::now() >= deadline) {
      timed_out = true;
      break;
    }
    std::this_thread::sleep_for(pause);
    pause = std::min(pause * 2, std::chrono::milliseconds(50));
  }
  ::kill(-pid, SIGKILL);
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return std::nullopt;
}

}  // namespace

bool is_clip(const FileEntry& file) {
  std::string lower = to_lower(file.path);
  for (std::string_view ext : {".mxf", ".mov", ".mp4", ".mts", ".m2ts", ".avi"})
    if (ends_with(lower, ext)) return true;
  return false;
}

std::optional<fs::path> find_ffprobe(const std::vector<fs::path>& folders) {
  for (const auto& folder : folders) {
    fs::path candidate = folder / "ffprobe";
    struct stat st{};
    if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode)) return candidate;
  }
  return std::nullopt;
}

std::vector<fs::path> ffprobe_search_folders() {
  std::vector<fs::path> folders;
  if (const char* path = std::getenv("PATH")) {
    std::string_view rest(path);
    for (;;) {
      auto colon = rest.find(':');
      folders.emplace_back(std::string(rest.substr(0, colon)));
      if (colon == std::string_view::npos) break;
      rest.remove_prefix(colon + 1);
    }
  }
  folders.emplace_back("/opt/homebrew/bin");
  folders.emplace_back("/usr/local/bin");
  folders.emplace_back("/usr/bin");
  return folders;
}

ProbeDescription describe_probe_output(std::string_view output) {
  ProbeDescription d;
  json doc = json::parse(output, nullptr, false);
  if (!doc.is_object() || !doc.contains("format")) return d;
  d.opens = true;

  const json& format = doc["format"];
  if (format.is_object()) {
    auto it = format.find("duration");
    if (it != format.end() && it->is_string()) d.duration = read_duration(it->get<std::string>());
  }

  const json* video = nullptr;
  auto streams = doc.find("streams");
  if (streams != doc.end() && streams->is_array()) {
    for (const auto& s : *streams) {
      if (s.is_object() && s.contains("width")) {
        video = &s;
        break;
      }
    }
  }
  if (video != nullptr) {
    d.res = fmt::format("{}x{}", field_text(video, "width").value_or(""),
                        field_text(video, "height").value_or(""));
    d.fps = field_text(video, "r_frame_rate");
    d.codec = video->contains("codec_name") ? field_text(video, "codec_name")
                                            : field_text(video, "codec_tag_string");
  }
  return d;
}

ClipCheck clip_check(const fs::path& card, std::span<const FileEntry> files,
                     std::chrono::milliseconds limit) {
  ClipCheck check;
  if (std::none_of(files.begin(), files.end(), [](const FileEntry& f) { return is_clip(f); }))
    return check;

  auto program = find_ffprobe(ffprobe_search_folders());
  if (!program) {
    check.notes.emplace_back(kNoFfprobeNote);
    return check;
  }

  for (const FileEntry& entry : files) {
    if (!is_clip(entry)) continue;
    const FileEntry* f = &entry;
    fs::path full = f->path.empty() ? card : card / f->path;
    // A relative card folder would let a clip name that starts with "-" or
    // "proto:" reach ffprobe as an option or a protocol.
    if (full.is_relative()) full = fs::path(".") / full;

    ProbeDescription d;
    if (auto out = run_probe(*program, full, limit)) d = describe_probe_output(*out);

    ClipInfo info;
    info.path = f->path;
    info.size = static_cast<std::uint64_t>(f->size);
    info.res = d.res;
    info.fps = d.fps;
    info.codec = d.codec;
    info.duration = d.duration;
    check.clips.push_back(std::move(info));

    if (!d.opens)
      check.notes.push_back(fmt::format("clip would not open: {}", f->path));
    else if (d.duration <= 0)
      check.notes.push_back(fmt::format("clip reports no duration: {}", f->path));
  }
  return check;
}

}  // namespace tirn
