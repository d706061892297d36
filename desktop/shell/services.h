// The shell's services beside the window: the pool for blocking work,
// desktop notifications, the opener and the keep-awake requests.
#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "shell.h"

namespace tirn::shell {

namespace gen {
extern const char page_interface_js[];
extern const char window_interface_js[];
}  // namespace gen

// Runs blocking work on worker threads (GLib's thread pool): tasks start in
// the order given, up to 64 at once; idle workers end after a while.
class BlockingPool {
 public:
  BlockingPool();
  void submit(std::function<void()> work);
  struct State;

 private:
  std::shared_ptr<State> state_;
};

class Services {
 public:
  Services(std::string app_name, std::string app_id);
  // Queued to a notifier thread: never blocks the caller.
  void notify(const std::string& title, const std::string& body);
  void open_uri(const std::string& uri);
  void open_path(const std::string& path);
  void reveal(const std::string& path);
  // logind's Inhibit on the system bus, else the desktop portal.
  std::unique_ptr<SleepGuard> keep_awake(const SleepRequest& request);
  struct Notifier;

 private:
  std::string app_name_;
  std::string app_id_;
  std::shared_ptr<Notifier> notifier_;
  BlockingPool opener_pool_;
};

}  // namespace tirn::shell
