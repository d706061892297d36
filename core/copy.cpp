#include "copy.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdlib>
#include <deque>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>

#include <fmt/format.h>

#include "channel.h"
#include "fsio.h"
#include "util.h"

namespace tirn {

namespace fs = std::filesystem;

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

bool check_drive(Dest& dest, Ui& ui) {
  if (!dest_ok(dest)) return false;
  struct stat st {};
  if (::stat(dest.volume.mount.c_str(), &st) != 0) {
    int err = errno;
    fail_dest(dest,
              fmt::format("drive {} is gone ({}). Disconnected?", dest.volume.name, io_error_text(err)),
              ui);
    return false;
  }
  if (static_cast<std::uint64_t>(st.st_dev) != dest.mount_device_id) {
    fail_dest(dest, fmt::format("drive {} is no longer the same drive. Disconnected?", dest.volume.name),
              ui);
    return false;
  }
  return true;
}

// ---- copy engine ----

namespace {

using Clock = std::chrono::steady_clock;
using Secs = std::chrono::duration<double>;

bool valid_utf8(std::string_view s) { return lossy_utf8(s) == s; }

// One read of the card: immutable once read, shared by the coordinator and
// every writer; the last holder frees the buffer.
// One buffer kept between files, so that a card of many small files does
// not map, fault in and unmap a fresh buffer for every file.
struct SpareBuffer {
  std::mutex mu;
  std::unique_ptr<AlignedBuf> buf;
};
SpareBuffer& spare_buffer() {
  // Never destroyed: detached threads may hand a buffer back at any time.
  static SpareBuffer* s = new SpareBuffer;
  return *s;
}

// The buffers of one file's copy. A block's buffer comes back here when its
// last holder lets it go, and the reader fills it again for a later block of
// the same file, so a large file does not map and fault in fresh memory for
// every 8 MiB. A block is still never changed while anyone holds it, and
// only its valid bytes are ever read.
struct BufferPool {
  std::mutex mu;
  std::vector<std::unique_ptr<AlignedBuf>> idle;

  BufferPool() = default;
  BufferPool(const BufferPool&) = delete;
  ~BufferPool() {
    if (idle.empty()) return;
    auto& spare = spare_buffer();
    std::lock_guard lk(spare.mu);
    if (!spare.buf) spare.buf = std::move(idle.back());
  }

  std::unique_ptr<AlignedBuf> take() {
    {
      std::lock_guard lk(mu);
      if (!idle.empty()) {
        auto b = std::move(idle.back());
        idle.pop_back();
        return b;
      }
    }
    {
      auto& spare = spare_buffer();
      std::lock_guard lk(spare.mu);
      if (spare.buf) return std::move(spare.buf);
    }
    return std::make_unique<AlignedBuf>();
  }
  void give(std::unique_ptr<AlignedBuf> b) {
    std::lock_guard lk(mu);
    idle.push_back(std::move(b));
  }
};

struct Block {
  Block(std::shared_ptr<BufferPool> p) : pool(std::move(p)), buf(pool->take()) {}
  ~Block() {
    if (buf) pool->give(std::move(buf));
  }
  Block(const Block&) = delete;
  Block& operator=(const Block&) = delete;

  std::shared_ptr<BufferPool> pool;
  std::unique_ptr<AlignedBuf> buf;
  std::size_t len = 0;
};
using BlockRef = std::shared_ptr<const Block>;

struct ReaderMsg {
  BlockRef block;  // null: a read error
  int err = 0;
};

struct WriterMsg {
  BlockRef block;  // null: the end of the file
};

struct WriterAnswer {
  enum Kind { ack, final_ack, error } kind = ack;
  std::uint64_t size = 0;
  std::string text;
};

struct WriterSlot {
  Sender<WriterMsg> tx;
  Receiver<WriterAnswer> rx;
  fs::path partial;
  fs::path final;
};

// Reads the card file block by block into fresh buffers. Owns `fd`.
void reader_thread(int fd, Sender<ReaderMsg> tx) {
  try {
    UncachedReader reader{fd, 0, false};
    auto pool = std::make_shared<BufferPool>();
    for (;;) {
      auto block = std::make_shared<Block>(pool);
      auto n = read_full(reader, block->buf->data(), block->buf->size());
      if (!n) {
        tx.send(ReaderMsg{nullptr, n.error()});
        break;
      }
      block->len = *n;
      bool last = *n < AlignedBuf::size();
      if (!tx.send(ReaderMsg{std::move(block), 0})) break;
      if (last) break;
    }
  } catch (...) {
    // No buffer could be had: the coordinator sees the channel close.
  }
  ::close(fd);
}

// Blocks a writer leaves on their way to the drive before it waits for the
// oldest: one keeps the drive busy while the next block is handed over, and
// the page cache holds at most two blocks of the file.
constexpr std::size_t kBlocksInFlight = 1;

// Writes the blocks into the partial file, pushing them towards the drive as
// it goes so that the end-of-file flush is short and the page cache never
// fills with one file's unwritten data. Owns `fd`.
void writer_thread(int fd, Receiver<WriterMsg> rx, Sender<WriterAnswer> tx, std::string rel,
                   bool freeze) {
  std::uint64_t pos = 0;
  // Blocks handed to the drive whose writing has not been waited for yet.
  std::deque<std::pair<std::uint64_t, std::uint64_t>> in_flight;
  bool range_sync = true;
  auto fail = [&](const std::string& text) {
    ::close(fd);
    tx.send(WriterAnswer{WriterAnswer::error, 0, text});
  };
  // Errors of sync_file_range are write errors of this file: a later fsync
  // on the same descriptor would not report them again.
  auto push = [&](std::uint64_t off, std::uint64_t len, unsigned flags) -> int {
    if (!range_sync || len == 0) return 0;
    if (::sync_file_range(fd, static_cast<off_t>(off), static_cast<off_t>(len), flags) == 0) return 0;
    int err = errno;
    if (err == EINVAL || err == ESPIPE || err == ENOSYS || err == EOPNOTSUPP) {
      range_sync = false;
      return 0;
    }
    return err;
  };
  try {
    for (;;) {
      std::optional<WriterMsg> msg;
      if (rx.recv(msg) != RecvStatus::value) {
        ::close(fd);  // given up on: no flush, no answer
        return;
      }
      if (msg->block) {
        if (freeze) std::this_thread::sleep_for(std::chrono::seconds(3600));
        const std::size_t len = msg->block->len;
        const unsigned char* data = msg->block->buf->data();
        std::size_t done = 0;
        std::string err;
        while (done < len) {
          ssize_t w = ::write(fd, data + done, len - done);
          if (w < 0) {
            if (errno == EINTR) continue;
            err = io_error_text(errno);
            break;
          }
          if (w == 0) {
            err = "failed to write whole buffer";
            break;
          }
          done += static_cast<std::size_t>(w);
        }
        msg.reset();
        if (err.empty()) {
          // Start writing this block out; wait for the oldest blocks still
          // on their way and drop their pages.
          int e = push(pos, len, SYNC_FILE_RANGE_WRITE);
          in_flight.emplace_back(pos, len);
          while (e == 0 && in_flight.size() > kBlocksInFlight) {
            auto [off, n] = in_flight.front();
            in_flight.pop_front();
            e = push(off, n,
                     SYNC_FILE_RANGE_WAIT_BEFORE | SYNC_FILE_RANGE_WRITE | SYNC_FILE_RANGE_WAIT_AFTER);
            if (e == 0)
              ::posix_fadvise(fd, static_cast<off_t>(off), static_cast<off_t>(n), POSIX_FADV_DONTNEED);
          }
          if (e != 0) err = io_error_text(e);
        }
        if (!err.empty()) {
          fail(fmt::format("write failed on {}: {}", rel, err));
          return;
        }
        pos += len;
        if (!tx.send(WriterAnswer{WriterAnswer::ack, 0, {}})) {
          ::close(fd);
          return;
        }
        continue;
      }
      // The end of the file.
      WriterAnswer answer;
      int rc;
      do rc = ::fsync(fd);
      while (rc != 0 && errno == EINTR);
      if (rc != 0) {
        answer = {WriterAnswer::error, 0,
                  fmt::format("could not flush {} to the drive: {}", rel, io_error_text(errno))};
      } else {
        ::posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);
        struct stat st {};
        if (::fstat(fd, &st) != 0)
          answer = {WriterAnswer::error, 0, io_error_text(errno)};
        else
          answer = {WriterAnswer::final_ack, static_cast<std::uint64_t>(st.st_size), {}};
      }
      ::close(fd);
      tx.send(std::move(answer));
      return;
    }
  } catch (...) {
    ::close(fd);
  }
}

}  // namespace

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

fs::path final_path(const Dest& dest, const std::string& rel) {
  return rel.empty() ? dest.roll_dir : dest.roll_dir / rel;
}

fs::path partial_path(const fs::path& final) {
  fs::path p = final;
  p += ".tirndit-partial";
  return p;
}

std::expected<std::string, std::string> copy_file(const fs::path& card_root, const std::string& rel,
                                                  std::uint64_t expected_size, const DestList& dests,
                                                  HashAlgorithm algorithm, const ProgressRef& progress,
                                                  const UiRef& ui) {
  using Err = std::unexpected<std::string>;
  const fs::path source = rel.empty() ? card_root : card_root / rel;

  struct stat before {};
  if (::lstat(source.c_str(), &before) != 0)
    return Err(fmt::format("cannot read {}: {}", rel, io_error_text(errno)));

  const std::uint64_t stall = stall_secs();
  // A limit beyond a century waits as long as a century (the clock's
  // nanoseconds would overflow).
  const auto stall_limit = std::chrono::seconds(std::min<std::uint64_t>(stall, 3'155'760'000));

  // Prepare one writer per live destination.
  std::vector<std::optional<WriterSlot>> slots(dests.size());
  const char* freeze_value = std::getenv("TIRN_DIT_TEST_FREEZE");
  for (std::size_t i = 0; i < dests.size(); ++i) {
    Dest& dest = *dests[i];
    if (!dest_ok(dest)) continue;
    fs::path final = final_path(dest, rel);
    fs::path partial = partial_path(final);
    if (final.has_parent_path()) {
      auto made = make_dirs(final.parent_path());
      if (!made) {
        fail_dest(dest, made.error(), *ui);
        continue;
      }
    }
    int fd = ::open(partial.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd < 0) {
      fail_dest(dest, fmt::format("cannot create {}: {}", rel, io_error_text(errno)), *ui);
      continue;
    }
    ::posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);
    bool freeze = test_hook_matches(freeze_value, dest.volume.name);
    auto [mtx, mrx] = make_channel<WriterMsg>();
    auto [atx, arx] = make_channel<WriterAnswer>();
    try {
      spawn_detached([fd, mrx = std::move(mrx), atx = std::move(atx), rel, freeze]() mutable {
        writer_thread(fd, std::move(mrx), std::move(atx), rel, freeze);
      });
    } catch (const std::system_error& e) {
      ::close(fd);
      ::unlink(partial.c_str());
      fail_dest(dest, fmt::format("cannot start writing {}: {}", rel, io_error_text(e.code())), *ui);
      continue;
    }
    slots[i].emplace(WriterSlot{std::move(mtx), std::move(arx), std::move(partial), std::move(final)});
  }

  // Fails a destination during this file and retires its writer.
  auto fail_writer = [&](std::size_t i, const std::string& text) {
    fail_dest(*dests[i], text, *ui);
    if (slots[i]) {
      fs::path partial = slots[i]->partial;
      slots[i].reset();  // closes the writer's channel, drops its answers
      ::unlink(partial.c_str());
    }
  };
  auto any_alive = [&] {
    for (const auto& d : dests)
      if (dest_ok(*d)) return true;
    return false;
  };

  int src = ::open(source.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (src < 0) return Err(fmt::format("cannot open {} on the card: {}", rel, io_error_text(errno)));
  ::posix_fadvise(src, 0, 0, POSIX_FADV_DONTNEED);

  auto [rtx, rrx] = make_channel<ReaderMsg>(2);
  try {
    spawn_detached([src, rtx = std::move(rtx)]() mutable { reader_thread(src, std::move(rtx)); });
  } catch (const std::system_error&) {
    ::close(src);
    return Err(fmt::format("the card stopped sending {}", rel));
  }

  MultiHasher hasher(algorithm);
  std::uint64_t bytes_read = 0;
  const double mbps = test_mbps();

  for (;;) {
    const auto wait_start = Clock::now();
    std::optional<ReaderMsg> msg;
    for (;;) {
      auto st = rrx.recv_timeout(msg, std::chrono::seconds(2));
      if (st == RecvStatus::value) break;
      if (st == RecvStatus::disconnected) return Err(fmt::format("the card stopped sending {}", rel));
      if (stop_requested()) return Err(std::string("stopped"));
      struct stat root {};
      if (::stat(card_root.c_str(), &root) != 0)
        return Err(std::string("the card disconnected during the copy"));
      if (Secs(Clock::now() - wait_start).count() > 2.0 * static_cast<double>(stall))
        return Err(fmt::format(
            "the card stopped answering while reading {}. Check the reader and cable", rel));
    }
    if (!msg->block)
      return Err(fmt::format("read error on the card at {}: {}", rel, io_error_text(msg->err)));
    BlockRef block = std::move(msg->block);
    const std::size_t n = block->len;
    if (n > 0) {
      for (std::size_t i = 0; i < slots.size(); ++i) {
        if (!slots[i]) continue;
        if (!slots[i]->tx.send(WriterMsg{block}))
          fail_writer(i, fmt::format("{} stopped writing", dests[i]->volume.name));
      }
      hasher.update(block->buf->data(), n);
      for (std::size_t i = 0; i < slots.size(); ++i) {
        if (!slots[i]) continue;
        std::optional<WriterAnswer> answer;
        auto st = slots[i]->rx.recv_timeout(answer, stall_limit);
        if (st == RecvStatus::value) {
          if (answer->kind == WriterAnswer::error) fail_writer(i, answer->text);
        } else if (st == RecvStatus::disconnected) {
          fail_writer(i, fmt::format("write failed on {}", rel));
        } else {
          fail_writer(i, fmt::format("drive {} stopped responding for {}s while writing {}. "
                                     "Disconnected or failing?",
                                     dests[i]->volume.name, stall, rel));
        }
      }
      bytes_read += n;
      progress->add(n);
      if (mbps > 0) std::this_thread::sleep_for(Secs(static_cast<double>(n) / (mbps * 1e6)));
    }
    if (stop_requested()) return Err(std::string("stopped"));
    if (!any_alive()) return Err(std::string("every destination failed"));
    if (n < AlignedBuf::size()) break;
  }

  // End of the file.
  for (std::size_t i = 0; i < slots.size(); ++i) {
    if (!slots[i]) continue;
    if (auto why = dest_failure(*dests[i])) fail_writer(i, *why);
  }
  struct stat after {};
  if (::lstat(source.c_str(), &after) != 0)
    return Err(fmt::format("{} vanished from the card during copy", rel));
  if (after.st_size != before.st_size || after.st_mtim.tv_sec != before.st_mtim.tv_sec ||
      after.st_mtim.tv_nsec != before.st_mtim.tv_nsec || bytes_read != expected_size)
    return Err(fmt::format("{} changed on the card while copying ({} bytes read, {} expected). "
                           "Is the camera still writing to it?",
                           rel, bytes_read, expected_size));
  for (auto& slot : slots)
    if (slot) slot->tx.send(WriterMsg{nullptr});
  for (std::size_t i = 0; i < slots.size(); ++i) {
    if (!slots[i]) continue;
    std::optional<WriterAnswer> answer;
    auto st = slots[i]->rx.recv_timeout(answer, stall_limit);
    if (st != RecvStatus::value) {
      fail_writer(i, fmt::format("drive {} stopped responding while saving {}. Disconnected or failing?",
                                 dests[i]->volume.name, rel));
    } else if (answer->kind != WriterAnswer::final_ack) {
      fail_writer(i, answer->text);
    } else if (answer->size != bytes_read) {
      fail_writer(i, fmt::format("{} is the wrong size on the drive", rel));
    } else {
      WriterSlot slot = std::move(*slots[i]);
      slots[i].reset();
      set_times(slot.partial, before.st_mtim.tv_sec, before.st_mtim.tv_nsec);
      if (::rename(slot.partial.c_str(), slot.final.c_str()) != 0) {
        fail_dest(*dests[i], fmt::format("cannot finish {}: {}", rel, io_error_text(errno)), *ui);
        ::unlink(slot.partial.c_str());
      }
    }
  }
  return hasher.finish();
}

}  // namespace tirn
