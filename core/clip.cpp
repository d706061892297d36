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
#include <mutex>
#include <system_error>
#include <thread>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <nlohmann/json.hpp>

#include "channel.h"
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

// How often a probe under way looks at the stop flag.
constexpr std::chrono::milliseconds kStopPoll{100};

bool stop_seen(const std::atomic<bool>* stop) { return stop != nullptr && stop->load(); }

// One run of ffprobe: its standard output, or nothing when it could not be
// started, outlived its limit or was killed by a stop request.
struct ProbeRun {
  std::optional<std::string> out;
  bool stopped = false;
};

// Runs ffprobe on one clip. Runs without a shell; standard input is the null
// device and diagnostic output is discarded. The child leads its own process
// group, so a stand-in that starts helpers is killed with them.
ProbeRun run_probe(const fs::path& program, const fs::path& clip, std::chrono::milliseconds limit,
                   const std::atomic<bool>* stop) {
  int pipe_fds[2];
  if (::pipe2(pipe_fds, O_CLOEXEC) != 0) return {};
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
    return {};
  }

  // Read to the end before waiting, so a child with more output than the
  // pipe holds is never left blocked on a full pipe.
  std::string out;
  bool given_up = false;
  bool stopped = false;
  const auto deadline = Clock::now() + limit;
  char buf[65536];
  for (;;) {
    if (stop_seen(stop)) {
      stopped = given_up = true;
      break;
    }
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) {
      given_up = true;
      break;
    }
    pollfd pfd{read_fd, POLLIN, 0};
    int ready = ::poll(&pfd, 1, static_cast<int>(std::min(left, kStopPoll).count()));
    if (ready < 0) {
      if (errno == EINTR) continue;
      given_up = true;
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
  // same limit and the same stop request.
  int status = 0;
  auto pause = std::chrono::milliseconds(1);
  while (!given_up) {
    pid_t done = ::waitpid(pid, &status, WNOHANG);
    if (done == pid || (done < 0 && errno != EINTR)) return {std::move(out), false};
    if (stop_seen(stop)) {
      stopped = true;
      break;
    }
    if (Clock::now() >= deadline) break;
    std::this_thread::sleep_for(pause);
    pause = std::min(pause * 2, std::chrono::milliseconds(50));
  }
  ::kill(-pid, SIGKILL);
  // A probe stuck in a call on a card that stopped answering cannot end
  // until the call does; it is reaped on a thread of its own rather than
  // waited for here.
  try {
    spawn_detached([pid] {
      int st = 0;
      while (::waitpid(pid, &st, 0) < 0 && errno == EINTR) {
      }
    });
  } catch (const std::system_error&) {
    ::waitpid(pid, &status, WNOHANG);
  }
  return {std::nullopt, stopped};
}

// What one clip's probe found; `probed` stays false for a clip whose probe
// did not finish before a stop request.
struct Probed {
  bool probed = false;
  ProbeDescription description;
};

// The probes of one check: workers take the clips in card order, one at a
// time, until none is left or a stop request comes.
class Prober {
 public:
  Prober(const fs::path& card, const fs::path& program, std::vector<const FileEntry*> clips,
         const ClipCheckRun& run)
      : card_(card), program_(program), clips_(std::move(clips)), run_(run), found_(clips_.size()) {}

  // Probes with `workers` threads, the calling one among them, and returns
  // when every worker has ended.
  std::vector<Probed> probe_all(unsigned workers) {
    std::vector<std::jthread> threads;
    for (unsigned k = 1; k < workers; ++k) {
      try {
        threads.emplace_back([this] { work(); });
      } catch (const std::system_error&) {
        break;  // fewer probes at once; the calling thread still works
      }
    }
    work();
    threads.clear();
    return std::move(found_);
  }

 private:
  void work() {
    for (;;) {
      if (stop_seen(run_.stop)) return;
      const std::size_t i = next_.fetch_add(1);
      if (i >= clips_.size()) return;
      const FileEntry& f = *clips_[i];
      started(i);
      fs::path full = f.path.empty() ? card_ : card_ / f.path;
      // A relative card folder would let a clip name that starts with "-"
      // or "proto:" reach ffprobe as an option or a protocol.
      if (full.is_relative()) full = fs::path(".") / full;
      ProbeRun probe = run_probe(program_, full, run_.limit, run_.stop);
      if (probe.stopped) return;
      found_[i].probed = true;
      if (probe.out) found_[i].description = describe_probe_output(*probe.out);
      if (run_.progress) run_.progress->add(static_cast<std::uint64_t>(std::max<std::int64_t>(f.size, 0)));
    }
  }

  // Names the clip most lately started, so that "clip 17 of 90" never steps
  // back when two workers start clips at the same moment.
  void started(std::size_t i) {
    if (!run_.progress) return;
    {
      std::lock_guard lock(mu_);
      if (i + 1 <= shown_) return;
      shown_ = i + 1;
      run_.progress->set_item(std::string(clips_[i]->path), i + 1, clips_.size());
    }
    run_.progress->add(0);
  }

  const fs::path& card_;
  const fs::path& program_;
  const std::vector<const FileEntry*> clips_;
  const ClipCheckRun& run_;
  std::vector<Probed> found_;  // each slot written by the one worker that took its clip
  std::atomic<std::size_t> next_{0};
  std::mutex mu_;
  std::size_t shown_ = 0;
};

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

ClipCheck clip_check(const fs::path& card, std::span<const FileEntry> files, const ClipCheckRun& run) {
  ClipCheck check;
  std::vector<const FileEntry*> clips;
  for (const FileEntry& f : files)
    if (is_clip(f)) clips.push_back(&f);
  if (clips.empty()) return check;

  auto program = find_ffprobe(ffprobe_search_folders());
  if (!program) {
    check.notes.emplace_back(kNoFfprobeNote);
    return check;
  }

  std::int64_t total = 0;
  for (const FileEntry* f : clips) total += std::max<std::int64_t>(f->size, 0);
  if (run.progress) run.progress->start_phase(std::string(kClipsPhase), total);

  unsigned workers = run.probes != 0 ? run.probes : std::max(1u, std::thread::hardware_concurrency());
  workers = static_cast<unsigned>(std::min<std::size_t>(workers, clips.size()));
  std::vector<Probed> found = Prober(card, *program, clips, run).probe_all(workers);

  std::vector<std::string> not_probed;
  for (std::size_t i = 0; i < clips.size(); ++i) {
    const FileEntry& f = *clips[i];
    if (!found[i].probed) {
      not_probed.emplace_back(f.path);
      continue;
    }
    const ProbeDescription& d = found[i].description;
    ClipInfo info;
    info.path = f.path;
    info.size = static_cast<std::uint64_t>(f.size);
    info.res = d.res;
    info.fps = d.fps;
    info.codec = d.codec;
    info.duration = d.duration;
    check.clips.push_back(std::move(info));

    if (!d.opens)
      check.notes.push_back(fmt::format("clip would not open: {}", f.path));
    else if (d.duration <= 0)
      check.notes.push_back(fmt::format("clip reports no duration: {}", f.path));
  }
  if (!not_probed.empty()) {
    check.stopped = true;
    check.notes.push_back(fmt::format("clip check stopped: {} of {} {} not opened: {}", not_probed.size(),
                                      clips.size(), clips.size() == 1 ? "clip" : "clips",
                                      fmt::join(not_probed, ", ")));
  }
  if (run.progress) run.progress->finish();
  return check;
}

}  // namespace tirn
