// Channels between threads: bounded or unbounded, many senders, one
// receiver. A receive waits with a time limit and tells when every sender
// has gone; a send fails once the receiver has gone, and a sender blocked on
// a full channel wakes when the receiver goes.
//
// And detached threads: spawn_detached runs a task on a thread nobody joins;
// a DriveWorker runs the calls on one drive in order on such a thread.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <system_error>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

namespace tirn {

// A callable that may own what it captures (a channel's sender, a buffer)
// and so can only be moved. The fuzz build's standard library has no
// std::move_only_function yet; there a small stand-in of the same shape
// does the job.
#if defined(__cpp_lib_move_only_function)
template <typename Signature>
using Task = std::move_only_function<Signature>;
#else
template <typename Signature>
class Task;
template <typename R, typename... Args>
class Task<R(Args...)> {
 public:
  Task() = default;
  Task(std::nullptr_t) {}
  template <typename F, typename = std::enable_if_t<!std::is_same_v<std::decay_t<F>, Task>>>
  Task(F&& f) : held_(std::make_unique<Held<std::decay_t<F>>>(std::forward<F>(f))) {}
  Task(Task&&) noexcept = default;
  Task& operator=(Task&&) noexcept = default;
  Task& operator=(std::nullptr_t) {
    held_.reset();
    return *this;
  }
  explicit operator bool() const { return held_ != nullptr; }
  R operator()(Args... args) { return held_->call(std::forward<Args>(args)...); }

 private:
  struct Base {
    virtual ~Base() = default;
    virtual R call(Args... args) = 0;
  };
  template <typename F>
  struct Held : Base {
    explicit Held(F f) : f(std::move(f)) {}
    R call(Args... args) override { return f(std::forward<Args>(args)...); }
    F f;
  };
  std::unique_ptr<Base> held_;
};
#endif

namespace detail {
template <typename T>
struct ChannelCore {
  std::mutex mu;
  std::condition_variable readable;
  std::condition_variable writable;
  std::deque<T> items;
  std::size_t capacity = 0;  // 0: unbounded
  std::size_t senders = 0;
  bool receiver_alive = true;
};
}  // namespace detail

enum class RecvStatus { value, timeout, disconnected };

template <typename T>
class Sender {
 public:
  explicit Sender(std::shared_ptr<detail::ChannelCore<T>> c) : c_(std::move(c)) {
    std::lock_guard lk(c_->mu);
    ++c_->senders;
  }
  Sender(const Sender& o) : Sender(o.c_) {}
  Sender(Sender&& o) noexcept : c_(std::move(o.c_)) {}
  Sender& operator=(Sender o) noexcept {
    std::swap(c_, o.c_);
    return *this;
  }
  ~Sender() { reset(); }

  // Drops this sender now; the receiver sees "disconnected" once all are gone.
  void reset() {
    if (!c_) return;
    {
      std::lock_guard lk(c_->mu);
      --c_->senders;
    }
    c_->readable.notify_all();
    c_.reset();
  }

  // False once the receiver has gone: nobody will read an answer any more.
  bool connected() const {
    if (!c_) return false;
    std::lock_guard lk(c_->mu);
    return c_->receiver_alive;
  }

  // Blocks while a bounded channel is full. False when the receiver is gone.
  bool send(T value) {
    if (!c_) return false;
    std::unique_lock lk(c_->mu);
    c_->writable.wait(lk, [&] {
      return !c_->receiver_alive || c_->capacity == 0 || c_->items.size() < c_->capacity;
    });
    if (!c_->receiver_alive) return false;
    c_->items.push_back(std::move(value));
    lk.unlock();
    c_->readable.notify_one();
    return true;
  }

 private:
  std::shared_ptr<detail::ChannelCore<T>> c_;
};

template <typename T>
class Receiver {
 public:
  explicit Receiver(std::shared_ptr<detail::ChannelCore<T>> c) : c_(std::move(c)) {}
  Receiver(Receiver&&) noexcept = default;
  Receiver& operator=(Receiver&&) noexcept = default;
  Receiver(const Receiver&) = delete;
  ~Receiver() { reset(); }

  void reset() {
    if (!c_) return;
    {
      std::lock_guard lk(c_->mu);
      c_->receiver_alive = false;
      c_->items.clear();
    }
    c_->writable.notify_all();
    c_.reset();
  }

  // Waits up to `limit` for a value. `out` is set only with RecvStatus::value.
  template <typename Rep, typename Period>
  RecvStatus recv_timeout(std::optional<T>& out, std::chrono::duration<Rep, Period> limit) {
    std::unique_lock lk(c_->mu);
    bool ready = c_->readable.wait_for(lk, limit, [&] { return !c_->items.empty() || c_->senders == 0; });
    if (!c_->items.empty()) {
      out.emplace(std::move(c_->items.front()));
      c_->items.pop_front();
      lk.unlock();
      c_->writable.notify_one();
      return RecvStatus::value;
    }
    return ready ? RecvStatus::disconnected : RecvStatus::timeout;
  }

  // Waits without a limit.
  RecvStatus recv(std::optional<T>& out) {
    std::unique_lock lk(c_->mu);
    c_->readable.wait(lk, [&] { return !c_->items.empty() || c_->senders == 0; });
    if (c_->items.empty()) return RecvStatus::disconnected;
    out.emplace(std::move(c_->items.front()));
    c_->items.pop_front();
    lk.unlock();
    c_->writable.notify_one();
    return RecvStatus::value;
  }

 private:
  std::shared_ptr<detail::ChannelCore<T>> c_;
};

// capacity 0 makes an unbounded channel.
template <typename T>
std::pair<Sender<T>, Receiver<T>> make_channel(std::size_t capacity = 0) {
  auto c = std::make_shared<detail::ChannelCore<T>>();
  c->capacity = capacity;
  return {Sender<T>(c), Receiver<T>(c)};
}

namespace detail {
// Threads that finished their task and wait a while for another.
struct Workers {
  std::mutex mu;
  std::condition_variable wake;
  std::deque<Task<void()>> tasks;
  std::size_t idle = 0;
};
inline Workers& workers() {
  static Workers* w = new Workers;  // never destroyed: detached threads may outlive main
  return *w;
}
}  // namespace detail

// Runs `task` on a detached thread that nobody joins. Everything the task
// owns is released as soon as it returns. A thread whose task is done waits
// up to five seconds for the next one, so a job that starts threads for
// every small file does not pay for creating them each time. Throws
// std::system_error when a new thread is needed and cannot be started.
inline void spawn_detached(Task<void()> task) {
  auto& w = detail::workers();
  {
    std::lock_guard lk(w.mu);
    if (w.idle > w.tasks.size()) {
      w.tasks.push_back(std::move(task));
      w.wake.notify_one();
      return;
    }
  }
  std::thread([&w, first = std::move(task)]() mutable {
    first();
    first = nullptr;
    std::unique_lock lk(w.mu);
    for (;;) {
      ++w.idle;
      bool got = w.wake.wait_for(lk, std::chrono::seconds(5), [&] { return !w.tasks.empty(); });
      --w.idle;
      if (!got) return;
      auto next = std::move(w.tasks.front());
      w.tasks.pop_front();
      lk.unlock();
      next();
      next = nullptr;
      lk.lock();
    }
  }).detach();
}

// Runs a few tasks at once, each on a detached thread, while their answers
// are taken in the order the tasks were started: reads of small files that
// overlap on the drive, judged one after another as if read in turn. A
// task owns what it touches. When no thread can be started a task runs on
// the caller's thread.
//
// Thread safety: one thread starts tasks and takes their answers.
template <typename R>
class ReadAhead {
 public:
  explicit ReadAhead(std::size_t width) : width_(width) {}
  ReadAhead(const ReadAhead&) = delete;
  ReadAhead& operator=(const ReadAhead&) = delete;

  // True when `width` tasks are running or waiting to be taken.
  bool full() const { return pending_.size() >= width_; }
  bool empty() const { return pending_.empty(); }

  void start(Task<R()> task) {
    auto job = std::make_shared<Task<R()>>(std::move(task));
    auto [tx, rx] = make_channel<R>();
    try {
      spawn_detached([job, tx = std::move(tx)]() mutable {
        try {
          tx.send((*job)());
        } catch (...) {
          // The answer channel closes with the task: next() says so.
        }
      });
    } catch (const std::system_error&) {
      pending_.push_back(Pending{std::nullopt, (*job)()});
      return;
    }
    pending_.push_back(Pending{std::move(rx), std::nullopt});
  }

  // Waits, without a limit, for the answer of the oldest task not yet
  // taken. Throws std::runtime_error when that task ended without one.
  R next() {
    Pending p = std::move(pending_.front());
    pending_.pop_front();
    if (p.ready) return std::move(*p.ready);
    std::optional<R> out;
    if (p.rx->recv(out) != RecvStatus::value) throw std::runtime_error("a read ended without an answer");
    return std::move(*out);
  }

 private:
  struct Pending {
    std::optional<Receiver<R>> rx;
    std::optional<R> ready;
  };
  std::size_t width_;
  std::deque<Pending> pending_;
};

// Reads of small files handed to threads in batches: a batch is one task
// that reads its files one after another, so that a card of many small
// files costs a hand-over between threads per batch rather than per file,
// while a few batches at once keep the drive busy. Before each file a batch
// asks `go_on` (the stop flag, the drive still there); once it says no, the
// batch reads nothing more and gives its unread files back, for the caller
// to take one at a time with its own checks. Answers come in the order the
// files were added.
//
// Thread safety: one thread adds reads and takes answers; `go_on` and the
// reads run on the batches' threads and own what they touch.
template <typename R>
class BatchReads {
 public:
  struct Done {
    std::vector<std::pair<std::size_t, R>> read;  // (key, answer), in order
    std::vector<std::size_t> unread;              // the keys after them, in order
  };
  using GoOn = std::function<bool()>;

  BatchReads(std::size_t at_once, std::size_t files, std::uint64_t bytes, GoOn go_on = {})
      : ahead_(at_once), files_(files), bytes_(bytes),
        go_on_(go_on ? std::make_shared<const GoOn>(std::move(go_on)) : nullptr) {}
  BatchReads(const BatchReads&) = delete;
  BatchReads& operator=(const BatchReads&) = delete;

  // Adds a read to the batch being gathered; true when that batch is full
  // and should be handed over.
  bool add(std::size_t key, std::uint64_t bytes, Task<R()> read) {
    gathering_.push_back(Item{key, std::move(read)});
    gathered_ += bytes;
    return gathering_.size() >= files_ || gathered_ >= bytes_;
  }
  // True when `at_once` batches are under way and none may be handed over
  // before the oldest is taken.
  bool full() const { return ahead_.full(); }
  // True when nothing is gathered or under way.
  bool empty() const { return ahead_.empty() && gathering_.empty(); }

  // Hands the gathered batch over, if any (the caller makes room first).
  void launch() {
    if (gathering_.empty()) return;
    auto items = std::make_shared<std::vector<Item>>(std::move(gathering_));
    gathering_.clear();
    gathered_ = 0;
    ahead_.start([items, go_on = go_on_]() {
      Done done;
      done.read.reserve(items->size());
      for (auto& item : *items) {
        if (done.unread.empty() && (!go_on || (*go_on)())) {
          done.read.emplace_back(item.key, item.read());
          item.read = nullptr;  // what the read held goes now
        } else {
          done.unread.push_back(item.key);
        }
      }
      return done;
    });
  }

  // The oldest batch under way, handed over first when only gathered;
  // waits without a limit. Throws std::runtime_error when the batch ended
  // without an answer.
  Done next() {
    if (ahead_.empty()) launch();
    return ahead_.next();
  }

 private:
  struct Item {
    std::size_t key;
    Task<R()> read;
  };
  ReadAhead<Done> ahead_;
  std::size_t files_;
  std::uint64_t bytes_;
  std::shared_ptr<const GoOn> go_on_;
  std::vector<Item> gathering_;
  std::uint64_t gathered_ = 0;
};

// Runs the file-system calls on one drive, one at a time and in the order
// they were handed over, on a detached thread of its own (started at the
// first task). The job hands work over and waits for the answer with a time
// limit of its own choosing; a drive that does not answer in time is given
// up on with abandon(): its thread keeps the call it is stuck in, and
// everything that call owns, and ends whenever the call returns, while work
// handed over later goes to a fresh thread. So a task owns what it touches
// (moved in or shared), never a reference into the caller's stack.
//
// Thread safety: any thread may post or abandon; the worker's own thread
// must not wait for an answer from the same worker.
class DriveWorker {
 public:
  DriveWorker() = default;
  // The thread finishes the tasks already handed over, then ends.
  ~DriveWorker() { close(false); }
  DriveWorker(const DriveWorker&) = delete;
  DriveWorker& operator=(const DriveWorker&) = delete;

  // Hands `task` over; its result arrives on the returned receiver, which
  // reports "disconnected" when the task never ran (no thread could be
  // started, the worker was given up on first, or the task threw).
  template <typename F>
  Receiver<std::invoke_result_t<F&>> post(F task) {
    using R = std::invoke_result_t<F&>;
    auto [tx, rx] = make_channel<R>();
    post_detached([task = std::move(task), tx = std::move(tx)]() mutable { tx.send(task()); });
    return std::move(rx);
  }

  // Hands over a task whose end nobody waits for.
  void post_detached(Task<void()> task) {
    std::lock_guard lk(mu_);
    if (!queue_) {
      auto q = std::make_shared<Queue>();
      try {
        spawn_detached([q] { run(q); });
      } catch (const std::system_error&) {
        return;  // the task is dropped: its answer channel closes
      }
      queue_ = std::move(q);
    }
    {
      std::lock_guard qlk(queue_->mu);
      queue_->tasks.push_back(std::move(task));
    }
    queue_->wake.notify_one();
  }

  // Gives up on the current thread: tasks still waiting behind its call are
  // dropped (their answer channels close), and the next task starts a fresh
  // thread.
  void abandon() { close(true); }

 private:
  struct Queue {
    std::mutex mu;
    std::condition_variable wake;
    std::deque<Task<void()>> tasks;
    bool closed = false;
  };

  static void run(const std::shared_ptr<Queue>& q) {
    for (;;) {
      Task<void()> task;
      {
        std::unique_lock lk(q->mu);
        q->wake.wait(lk, [&] { return !q->tasks.empty() || q->closed; });
        if (q->tasks.empty()) return;
        task = std::move(q->tasks.front());
        q->tasks.pop_front();
      }
      try {
        task();
      } catch (...) {
        // The task's answer channel closes with it.
      }
      // Released outside the lock: a task may hold the last handle on what
      // owns this worker.
      task = nullptr;
    }
  }

  void close(bool drop_waiting) {
    std::shared_ptr<Queue> q;
    {
      std::lock_guard lk(mu_);
      q = std::move(queue_);
    }
    if (!q) return;
    std::deque<Task<void()>> dropped;
    {
      std::lock_guard lk(q->mu);
      q->closed = true;
      if (drop_waiting) dropped.swap(q->tasks);
    }
    q->wake.notify_all();
  }

  std::mutex mu_;
  std::shared_ptr<Queue> queue_;  // null until the first task
};

}  // namespace tirn
