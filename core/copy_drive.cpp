// The drive side of the copy engine, and the destination's state: what a
// drive's writer does with a file (the partial copy, its blocks, its size
// and time), each drive's flush and naming of a batch, the stall limit, and
// the test hooks that slow or freeze a drive.
#include "copy_internal.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdlib>
#include <deque>
#include <mutex>
#include <thread>
#include <utility>

#include <fmt/format.h>

#include "fsio.h"
#include "util.h"

namespace tirn {

namespace fs = std::filesystem;
using namespace detail;

// ---- destination state ----

namespace {

Volume with_device(Volume v, std::uint64_t device_id) {
  v.device_id = device_id;
  return v;
}

std::uint64_t mount_device(const Volume& v, std::uint64_t dest_device) {
  if (dest_device == kUnknownDevice) return kUnknownDevice;
  return device_of(fs::path(v.mount)).value_or(kUnknownDevice);
}

}  // namespace

Dest::Dest(fs::path roll_dir_, Volume volume_, std::uint64_t index_, std::uint64_t device_id_)
    : roll_dir(std::move(roll_dir_)),
      volume(with_device(volume_, device_id_)),
      index(index_),
      device_id(device_id_),
      mount_device_id(mount_device(volume_, device_id_)) {}

DestRef make_dest(fs::path roll_dir, Volume volume, std::uint64_t index, std::uint64_t device_id) {
  return std::make_shared<Dest>(std::move(roll_dir), std::move(volume), index, device_id);
}

std::string dest_label(const Dest& dest) {
  return fmt::format("copy {} ({})", dest.index + 1, dest.volume.name);
}

bool dest_ok(const Dest& dest) {
  std::lock_guard lk(dest.mu);
  return !dest.failure.has_value();
}

std::optional<std::string> dest_failure(const Dest& dest) {
  std::lock_guard lk(dest.mu);
  return dest.failure;
}

void note_read_back_from_memory(Dest& dest, const std::string& why) {
  std::lock_guard lk(dest.mu);
  if (!dest.from_memory) dest.from_memory = why;
}

std::optional<std::string> read_back_from_memory(const Dest& dest) {
  std::lock_guard lk(dest.mu);
  return dest.from_memory;
}

bool fail_dest(Dest& dest, const std::string& why, Ui& ui) {
  {
    std::lock_guard lk(dest.mu);
    if (dest.failure) return false;
    dest.failure = why;
  }
  ui.log(Style::bad, fmt::format("{} FAILED: {}", dest_label(dest), why));
  ui.event(ev::DestFailed{dest.index, dest.volume.name, why});
  return true;
}

namespace {

// What is wrong with the destination's drive, if anything: gone, or another
// device mounted in its place.
std::optional<std::string> drive_problem(const Dest& dest) {
  struct stat st {};
  if (::stat(dest.volume.mount.c_str(), &st) != 0)
    return fmt::format("drive {} is gone ({}). Disconnected?", dest.volume.name, io_error_text(errno));
  if (static_cast<std::uint64_t>(st.st_dev) != dest.mount_device_id)
    return fmt::format("drive {} is no longer the same drive. Disconnected?", dest.volume.name);
  return std::nullopt;
}

}  // namespace

bool check_drive(Dest& dest, Ui& ui) {
  if (!dest_ok(dest)) return false;
  if (auto why = drive_problem(dest)) {
    fail_dest(dest, *why, ui);
    return false;
  }
  return true;
}

bool drive_there(const Dest& dest) { return dest_ok(dest) && !drive_problem(dest); }

// ---- writing on a drive ----

namespace {

bool valid_utf8(std::string_view s) { return lossy_utf8(s) == s; }

fs::path final_path_in(const fs::path& roll_dir, const std::string& rel) {
  return rel.empty() ? roll_dir : roll_dir / rel;
}

// Blocks a writer leaves on their way to the drive before it waits for the
// oldest: one keeps the drive busy while the next block is handed over, and
// the page cache holds at most two blocks of the file.
constexpr std::size_t kBlocksInFlight = 1;

// The drive looked at (gone, or another one in its place), the folder
// made and the partial file created: its open file, or what went wrong.
// The folder is made only when the file cannot be created without it, so
// that a card of many small files does not look up every copy's folder
// twice. Without `look` the drive is looked at only before a folder is
// made (a drive gone leaves its mount point's folder, and nothing is made
// there): the caller looked at it for a run of files.
std::expected<int, std::string> create_partial(const Dest& dest, const std::string& rel, const fs::path& final,
                                               const fs::path& partial, bool look = true) {
  if (look)
    if (auto why = drive_problem(dest)) return std::unexpected(*why);
  auto create = [&] { return ::open(partial.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666); };
  int fd = create();
  if (fd < 0 && (errno == ENOENT || errno == ENOTDIR) && final.has_parent_path()) {
    if (!look)
      if (auto why = drive_problem(dest)) return std::unexpected(*why);
    if (auto made = make_dirs(final.parent_path()); !made) return std::unexpected(made.error());
    fd = create();
  }
  if (fd < 0) return std::unexpected(fmt::format("cannot create {}: {}", rel, io_error_text(errno)));
  return fd;
}

std::expected<int, std::string> create_partial(const WriteJob& job) {
  return create_partial(*job.dest, job.rel, job.final, job.partial);
}

// Writes all of `len` bytes at the file's position; the error's text, or
// nothing.
std::optional<std::string> write_all(int fd, const unsigned char* data, std::size_t len) {
  std::size_t done = 0;
  while (done < len) {
    ssize_t w = ::write(fd, data + done, len - done);
    if (w < 0) {
      if (errno == EINTR) continue;
      return io_error_text(errno);
    }
    if (w == 0) return std::string("failed to write whole buffer");
    done += static_cast<std::size_t>(w);
  }
  return std::nullopt;
}

// Pushes a large file's blocks towards the drive as they are written, so
// that the batch's flush is short and the page cache never fills with one
// file's unwritten data: each block is started on its way, and the oldest
// still on its way is waited for and its pages dropped. Errors of
// sync_file_range are write errors of this file: a later flush would not
// report them again.
class BlockPusher {
 public:
  explicit BlockPusher(int fd) : fd_(fd) {}

  // 0, or the errno of the block's writing out.
  int written(std::uint64_t off, std::uint64_t len) {
    int e = push(off, len, SYNC_FILE_RANGE_WRITE);
    in_flight_.emplace_back(off, len);
    while (e == 0 && in_flight_.size() > kBlocksInFlight) {
      auto [o, n] = in_flight_.front();
      in_flight_.pop_front();
      e = push(o, n, SYNC_FILE_RANGE_WAIT_BEFORE | SYNC_FILE_RANGE_WRITE | SYNC_FILE_RANGE_WAIT_AFTER);
      if (e == 0) ::posix_fadvise(fd_, static_cast<off_t>(o), static_cast<off_t>(n), POSIX_FADV_DONTNEED);
    }
    return e;
  }

 private:
  int push(std::uint64_t off, std::uint64_t len, unsigned flags) {
    if (!range_sync_ || len == 0) return 0;
    if (::sync_file_range(fd_, static_cast<off_t>(off), static_cast<off_t>(len), flags) == 0) return 0;
    int err = errno;
    if (err == EINVAL || err == ESPIPE || err == ENOSYS || err == EOPNOTSUPP) {
      range_sync_ = false;
      return 0;
    }
    return err;
  }

  int fd_;
  bool range_sync_ = true;
  std::deque<std::pair<std::uint64_t, std::uint64_t>> in_flight_;  // written, not yet waited for
};

// Gives a copy the card file's time; a time that cannot be set changes
// nothing else.
void set_copy_time(int fd, const FileStamp& card) {
  const struct timespec times[2] = {{card.secs, card.nanos}, {card.secs, card.nanos}};
  ::futimens(fd, times);
}

// The end of a copy: the size the drive holds and the card file's time; the
// flush and the name come with the batch. The error's text, or nothing.
std::optional<std::string> close_copy(int fd, const std::string& rel, std::uint64_t size, const FileStamp& card) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return io_error_text(errno);
  if (static_cast<std::uint64_t>(st.st_size) != size) return fmt::format("{} is the wrong size on the drive", rel);
  set_copy_time(fd, card);
  return std::nullopt;
}

// Hands a finished copy to the drive's batch and says so; a copy that the
// coordinator gave up on meanwhile is closed instead.
void keep_in_batch(WriteJob& job, int fd, bool streamed) {
  if (!job.tx.connected()) {
    ::close(fd);
    return;
  }
  job.batch->fds.push_back(fd);
  job.batch->streamed.push_back(streamed);
  job.tx.send(WriterAnswer{WriterAnswer::done, {}});
}

void freeze_if_asked(const WriteJob& job) {
  if (job.freeze) std::this_thread::sleep_for(std::chrono::seconds(3600));
}

}  // namespace

void detail::write_whole(WriteJob job, BlockRef block, const FileStamp& card) {
  auto fail = [&](std::string text) { job.tx.send(WriterAnswer{WriterAnswer::error, std::move(text)}); };
  auto fd = create_partial(job);
  if (!fd) return fail(fd.error());
  if (block->len > 0) freeze_if_asked(job);
  if (auto err = write_all(*fd, block->buf->data(), block->len)) {
    ::close(*fd);
    return fail(fmt::format("write failed on {}: {}", job.rel, *err));
  }
  if (auto err = close_copy(*fd, job.rel, block->len, card)) {
    ::close(*fd);
    return fail(*err);
  }
  block.reset();
  keep_in_batch(job, *fd, false);
}

void detail::write_small_files(const DestRef& dest, const SmallFiles& files, bool freeze,
                       const std::shared_ptr<DriveFiles>& batch, std::atomic<std::size_t>& written,
                       Sender<WriterAnswer>& tx) {
  auto fail = [&](std::string text) { tx.send(WriterAnswer{WriterAnswer::error, std::move(text)}); };
  if (auto why = drive_problem(*dest)) return fail(*why);
  for (const auto& f : files) {
    fs::path final = final_path(*dest, f.rel);
    auto fd = create_partial(*dest, f.rel, final, partial_path(final), false);
    if (!fd) return fail(fd.error());
    if (f.len > 0 && freeze) std::this_thread::sleep_for(std::chrono::seconds(3600));
    if (auto err = write_all(*fd, f.block->buf->data() + f.offset, f.len)) {
      ::close(*fd);
      return fail(fmt::format("write failed on {}: {}", f.rel, *err));
    }
    set_copy_time(*fd, f.card);
    if (!tx.connected()) {
      ::close(*fd);
      return;
    }
    batch->fds.push_back(*fd);
    batch->streamed.push_back(false);
    written.fetch_add(1);
  }
  tx.send(WriterAnswer{WriterAnswer::done, {}});
}

void detail::write_streamed(WriteJob job, Receiver<WriterMsg> rx) {
  auto fail = [&](std::string text) {
    job.tx.send(WriterAnswer{WriterAnswer::error, std::move(text)});
    std::optional<WriterMsg> rest;
    while (rx.recv(rest) == RecvStatus::value) rest.reset();
  };
  auto opened = create_partial(job);
  if (!opened) return fail(opened.error());
  const int fd = *opened;
  BlockPusher pusher(fd);
  std::uint64_t pos = 0;
  for (;;) {
    std::optional<WriterMsg> msg;
    if (rx.recv(msg) != RecvStatus::value) {
      ::close(fd);  // given up on: no flush, no answer
      return;
    }
    if (!msg->block) {
      if (auto err = close_copy(fd, job.rel, msg->size, msg->card)) {
        ::close(fd);
        return fail(*err);
      }
      return keep_in_batch(job, fd, true);
    }
    freeze_if_asked(job);
    const std::size_t len = msg->block->len;
    auto err = write_all(fd, msg->block->buf->data(), len);
    msg.reset();
    if (!err) {
      if (int e = pusher.written(pos, len)) err = io_error_text(e);
    }
    if (err) {
      ::close(fd);
      return fail(fmt::format("write failed on {}: {}", job.rel, *err));
    }
    pos += len;
    if (!job.tx.send(WriterAnswer{WriterAnswer::ack, {}})) {
      ::close(fd);
      return;
    }
  }
}

std::optional<std::string> flush_folders(const std::vector<fs::path>& folders) {
  if (folders.empty()) return std::nullopt;
  struct statfs sf {};
  if (::statfs(folders.front().c_str(), &sf) == 0 && !served_file_system(static_cast<long>(sf.f_type)))
    return std::nullopt;
  for (const auto& folder : folders)
    if (auto synced = sync_folder(folder); !synced) return synced.error();
  return std::nullopt;
}

namespace {

int flush_file(int fd) {
  int rc;
  do rc = ::fsync(fd);
  while (rc != 0 && errno == EINTR);
  return rc == 0 ? 0 : errno;
}

// Starts writing a file's data out, without waiting for it.
void start_write_out(int fd) { ::sync_file_range(fd, 0, 0, SYNC_FILE_RANGE_WRITE); }

// Writes a file's data out and waits for it (its own write errors are
// reported here, whatever else shares the drive); the drive's metadata and
// cache come with the flush of the whole file system after it.
int write_out(int fd) {
  constexpr unsigned all = SYNC_FILE_RANGE_WAIT_BEFORE | SYNC_FILE_RANGE_WRITE | SYNC_FILE_RANGE_WAIT_AFTER;
  if (::sync_file_range(fd, 0, 0, all) == 0) return 0;
  int err = errno;
  if (err == EINVAL || err == ESPIPE || err == ENOSYS || err == EOPNOTSUPP) return flush_file(fd);
  return err;
}

}  // namespace

std::optional<BatchFailure> detail::finish_on_drive(const Dest& dest, DriveFiles& files,
                                                    const std::vector<std::string>& rels,
                                                    const std::atomic<bool>& let_go) {
  const std::size_t n = std::min(files.fds.size(), rels.size());
  if (n == 0) return std::nullopt;
  struct statfs sf {};
  const bool per_file = ::fstatfs(files.fds[0], &sf) != 0 || served_file_system(static_cast<long>(sf.f_type));
  if (!per_file)
    for (std::size_t i = 0; i < n; ++i) start_write_out(files.fds[i]);
  for (std::size_t i = 0; i < n; ++i) {
    if (int err = per_file ? flush_file(files.fds[i]) : write_out(files.fds[i]))
      return BatchFailure{fmt::format("could not flush {} to the drive: {}", rels[i], io_error_text(err)), 0};
  }
  // Opened before any write of the batch, the first copy's file reports every
  // write-back error of the file system since (and the journal's).
  if (!per_file && ::syncfs(files.fds[0]) != 0)
    return BatchFailure{fmt::format("could not flush {} to the drive: {}", rels[0], io_error_text(errno)), 0};
  if (auto why = drive_problem(dest)) return BatchFailure{*why, 0};
  for (std::size_t i = 0; i < n; ++i) {
    int& fd = files.fds[i];
    if (i < files.streamed.size() && files.streamed[i]) ::posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);
    ::close(fd);
    fd = -1;
    // A batch the job let go (the drive given up on, or a stop) names
    // nothing more: its copies keep their partial names.
    if (let_go.load()) return BatchFailure{"let go", i};
    fs::path final = final_path_in(dest.roll_dir, rels[i]);
    if (::rename(partial_path(final).c_str(), final.c_str()) != 0)
      return BatchFailure{fmt::format("cannot finish {}: {}", rels[i], io_error_text(errno)), i};
  }
  return std::nullopt;
}

double parse_test_mbps(const char* value) {
  if (!value) return 0;
  std::string_view s(value);
  if (!valid_utf8(s)) return 0;
  if (!s.empty() && s[0] == '+') {
    s.remove_prefix(1);
    if (!s.empty() && (s[0] == '+' || s[0] == '-')) return 0;
  }
  double v = 0;
  auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || ptr != s.data() + s.size()) return 0;
  return v;
}

double test_mbps() {
  static const double value = parse_test_mbps(std::getenv("TIRN_DIT_TEST_MBPS"));
  return value;
}

bool test_hook_matches(const char* value, std::string_view volume_name) {
  if (!value) return false;
  std::string_view v(value);
  if (!valid_utf8(v)) return false;
  if (volume_name == v) return true;
  return volume_name.size() > v.size() + 1 && volume_name.starts_with(v) &&
         volume_name.substr(v.size(), 2) == " (";
}

fs::path final_path(const Dest& dest, const std::string& rel) { return final_path_in(dest.roll_dir, rel); }

fs::path partial_path(const fs::path& final) {
  fs::path p = final;
  p += ".tirndit-partial";
  return p;
}

std::string stalled_writing(const Dest& dest, std::uint64_t stall, std::string_view what) {
  return fmt::format("drive {} stopped responding for {}s while writing {}. Disconnected or failing?",
                     dest.volume.name, stall, what);
}

}  // namespace tirn
