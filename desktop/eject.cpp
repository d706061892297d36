#include "eject.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <optional>
#include <system_error>

#include <fmt/format.h>
#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include "fsio.h"
#include "util.h"
#include "volume.h"

extern char** environ;

namespace tirn {

namespace {

constexpr std::size_t kMaxErrorChars = 300;

// Closes a descriptor once, retrying nothing (close is not retried on EINTR
// on Linux: the descriptor is gone either way).
void close_fd(int& fd) {
  if (fd >= 0) {
    ::close(fd);
    fd = -1;
  }
}

// Reads both pipes until each reports end of file, so that a program that
// fills one of them never blocks while we wait on the other.
void drain(int& out_fd, int& err_fd, std::string& out, std::string& err) {
  char buf[65536];
  while (out_fd >= 0 || err_fd >= 0) {
    pollfd fds[2];
    nfds_t n = 0;
    int* owners[2];
    std::string* sinks[2];
    if (out_fd >= 0) {
      fds[n] = {out_fd, POLLIN, 0};
      owners[n] = &out_fd;
      sinks[n] = &out;
      ++n;
    }
    if (err_fd >= 0) {
      fds[n] = {err_fd, POLLIN, 0};
      owners[n] = &err_fd;
      sinks[n] = &err;
      ++n;
    }
    int ready = ::poll(fds, n, -1);
    if (ready < 0) {
      if (errno == EINTR) continue;
      // Cannot watch the pipes any more: stop reading; closing them lets a
      // writer end with a broken pipe instead of hanging.
      close_fd(out_fd);
      close_fd(err_fd);
      return;
    }
    for (nfds_t i = 0; i < n; ++i) {
      if (fds[i].revents == 0) continue;
      ssize_t got = ::read(*owners[i], buf, sizeof buf);
      if (got > 0) {
        sinks[i]->append(buf, static_cast<std::size_t>(got));
      } else if (got == 0 || (errno != EINTR && errno != EAGAIN)) {
        close_fd(*owners[i]);
      }
    }
  }
}

// The file system mounted at a mount point, as the mount table names it
// ("8:1", "0:41"); none when the text names no mount point.
std::optional<std::string> file_system_at(std::string_view mount) {
  std::error_code ec;
  const std::filesystem::path canon = std::filesystem::canonical(std::string(mount), ec);
  if (ec) return std::nullopt;
  std::optional<std::string> found;
  // The later line hides an earlier one at the same point.
  for (const auto& m : read_mountinfo())
    if (m.mount_point == canon.native()) found = m.major_minor;
  return found;
}

// Where a file system is still mounted, if anywhere.
std::optional<std::string> still_mounted(const std::string& file_system) {
  for (const auto& m : read_mountinfo())
    if (m.major_minor == file_system) return m.mount_point;
  return std::nullopt;
}

}  // namespace

std::expected<ProgramRun, int> run_program(const std::string& program,
                                           const std::vector<std::string>& args) {
  int out_pipe[2] = {-1, -1};
  int err_pipe[2] = {-1, -1};
  // Close-on-exec keeps these ends out of programs that other threads start.
  if (::pipe2(out_pipe, O_CLOEXEC) != 0) return std::unexpected(errno);
  if (::pipe2(err_pipe, O_CLOEXEC) != 0) {
    int e = errno;
    close_fd(out_pipe[0]);
    close_fd(out_pipe[1]);
    return std::unexpected(e);
  }

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, out_pipe[1], 1);
  posix_spawn_file_actions_adddup2(&actions, err_pipe[1], 2);

  // The child starts with default signal handling and no blocked signals.
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &all);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(program.c_str()));
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);

  pid_t pid = -1;
  int rc = ::posix_spawnp(&pid, program.c_str(), &actions, &attr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  close_fd(out_pipe[1]);
  close_fd(err_pipe[1]);
  if (rc != 0) {
    close_fd(out_pipe[0]);
    close_fd(err_pipe[0]);
    return std::unexpected(rc);
  }

  ProgramRun run;
  drain(out_pipe[0], err_pipe[0], run.out, run.err);

  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) {
      // The child was reaped elsewhere; nothing tells how it ended.
      run.exited = false;
      return run;
    }
  }
  if (WIFEXITED(status)) {
    run.exited = true;
    run.code = WEXITSTATUS(status);
  } else if (WIFSIGNALED(status)) {
    run.signal = WTERMSIG(status);
  }
  return run;
}

std::string start_error_text(int errnum) {
  return fmt::format("{} (os error {})", std::system_category().message(errnum), errnum);
}

std::string eject_error_text(std::string_view err) {
  const std::string text = lossy_utf8(err);
  const auto* s = reinterpret_cast<const std::uint8_t*>(text.data());
  const auto len = static_cast<std::int32_t>(text.size());

  // Code point boundaries of the text; the text is valid UTF-8 here.
  std::vector<std::int32_t> starts;
  std::vector<bool> space;
  for (std::int32_t i = 0; i < len;) {
    std::int32_t at = i;
    UChar32 c = 0;
    U8_NEXT(s, i, len, c);
    starts.push_back(at);
    space.push_back(c >= 0 && u_isUWhiteSpace(c));
  }
  std::size_t first = 0;
  std::size_t last = starts.size();  // one past the last kept code point
  while (first < last && space[first]) ++first;
  while (last > first && space[last - 1]) --last;
  if (last - first > kMaxErrorChars) last = first + kMaxErrorChars;
  if (first == last) return {};

  const auto begin = static_cast<std::size_t>(starts[first]);
  const auto end = last < starts.size() ? static_cast<std::size_t>(starts[last]) : text.size();
  std::string out = text.substr(begin, end - begin);
  for (char& ch : out) {
    if (ch == '\n') ch = ' ';
  }
  return out;
}

std::expected<void, std::string> judge_program(const ProgramRun& run) {
  if (run.exited && run.code == 0) return {};
  std::string text = eject_error_text(run.err);
  if (text.empty()) text = std::string(kEjectAdvice);
  return std::unexpected(std::move(text));
}

std::string device_for_path(std::string_view path) {
  auto volume = volume_for_path(std::filesystem::path(std::string(path)));
  if (!volume || !volume->device) return {};
  return *volume->device;
}

std::expected<void, std::string> eject_volume(std::string_view mount) {
  // The mount text goes to umount as its only argument: a text that is not
  // an absolute path could be read there as an option, so nothing runs.
  if (mount.empty() || mount.front() != '/' || mount.find('\0') != std::string_view::npos) {
    return std::unexpected(std::string(kEjectAdvice));
  }
  const std::string device = device_for_path(mount);
  // A program that answers 0 unmounted what it was asked to; the card may
  // still be mounted at another place (a bind mount, a second mount of the
  // device), and is ejected only once the mount table holds it nowhere.
  const std::optional<std::string> file_system = file_system_at(mount);
  auto run = run_program("udisksctl", {"unmount", "-b", device});
  if (!run) {
    // udisksctl is not there or cannot start: plain umount of the mount point.
    run = run_program("umount", {std::string(mount)});
    if (!run) return std::unexpected(start_error_text(run.error()));
  }
  auto judged = judge_program(*run);
  if (!judged || !file_system) return judged;
  if (auto other = still_mounted(*file_system))
    return std::unexpected(fmt::format("the card is still mounted at {}: unmount it there too before you "
                                       "pull it out.",
                                       display_path(*other)));
  return judged;
}

}  // namespace tirn
