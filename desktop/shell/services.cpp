/*
 * Provides the shell's side services on GLib and D-Bus: a thread pool for blocking work, desktop
 * notifications, opening and revealing files, and sleep or idle inhibition. notify puts items on a
 * queue guarded by the Notifier's mutex and starts one detached thread on first use. That thread
 * connects to the session bus once, asks whether the server reads markup, and then sends each item
 * outside the lock. Opening and revealing run on their own pool, so slow launches do not hold the
 * caller. keep_awake tries logind first and falls back to the desktop portal; the returned guard
 * ends the inhibition when it is destroyed.
 */
#include "services.h"

#include <gio/gio.h>
#include <gio/gunixfdlist.h>
#include <unistd.h>

#include <chrono>
#include <thread>
#include <vector>

namespace tirn::shell {

// ---------------------------------------------------------------------------
// The pool for blocking work

// GLib's thread pool: up to 64 threads at once, idle ones end by themselves.
struct BlockingPool::State {
  GThreadPool* pool = nullptr;
};

// The pool is not exclusive and allows at most 64 threads. Each task arrives as a heap-allocated
// std::function that the worker takes over and frees.
BlockingPool::BlockingPool() : state_(std::make_shared<State>()) {
  state_->pool = g_thread_pool_new(
      +[](gpointer data, gpointer) {
        // The unique_ptr frees the task whether it returns or throws.
        std::unique_ptr<std::function<void()>> task(static_cast<std::function<void()>*>(data));
        try {
          (*task)();
        } catch (...) {
          // A task's own failure must not end the worker (its call, if any,
          // is answered by the call's own guard).
        }
      },
      nullptr, 64, FALSE, nullptr);
}

void BlockingPool::submit(std::function<void()> work) {
  auto* task = new std::function<void()>(std::move(work));
  // If the push fails, the pool never took the task, so it is freed here and the work does not
  // run.
  if (!g_thread_pool_push(state_->pool, task, nullptr)) {
    delete task;
  }
}

// ---------------------------------------------------------------------------
// Notifications: org.freedesktop.Notifications on the session bus, from a
// thread of their own so that a slow or missing server never holds anyone.

struct Services::Notifier {
  // Copies of the names are kept here, so the detached thread needs only this shared Notifier and
  // never the Services object.
  std::string app_name;
  std::string app_id;
  std::mutex mu;
  std::condition_variable cv;
  std::deque<std::pair<std::string, std::string>> queue;
  // Set when the notifier thread starts. Only a failed thread start resets it, so at most one
  // thread is started while a start succeeds.
  bool running = false;
};

namespace {

// Caps every synchronous bus call in this file at 5 seconds, so a silent server holds a worker
// thread for that long at most.
constexpr int kBusTimeoutMs = 5000;

GDBusConnection* session_bus() {
  return g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);  // caller unrefs
}

// Markup is reported only when one of the returned capabilities is exactly "body-markup".
bool server_reads_markup(GDBusConnection* bus) {
  GVariant* caps = g_dbus_connection_call_sync(
      bus, "org.freedesktop.Notifications", "/org/freedesktop/Notifications", "org.freedesktop.Notifications",
      "GetCapabilities", nullptr, G_VARIANT_TYPE("(as)"), G_DBUS_CALL_FLAGS_NONE, kBusTimeoutMs, nullptr, nullptr);
  if (caps == nullptr) return true;  // unknown: escaping is the safe side
  bool markup = false;
  GVariantIter* iter = nullptr;
  const gchar* cap = nullptr;
  g_variant_get(caps, "(as)", &iter);
  while (g_variant_iter_next(iter, "&s", &cap)) {
    if (std::string(cap) == "body-markup") markup = true;
  }
  g_variant_iter_free(iter);
  g_variant_unref(caps);
  return markup;
}

void send_notification(GDBusConnection* bus, bool markup, const std::string& app_name, const std::string& app_id,
                       const std::string& title, const std::string& body) {
  // A markup-reading server would parse "<" and "&" in the body, so the body is escaped only for
  // such servers.
  std::string shown = body;
  if (markup) {
    gchar* esc = g_markup_escape_text(body.c_str(), -1);
    shown = esc;
    g_free(esc);
  }
  // D-Bus strings must be valid UTF-8, so the title, body and app name are repaired before they go
  // into the message.
  gchar* valid_title = g_utf8_make_valid(title.c_str(), -1);
  gchar* valid_body = g_utf8_make_valid(shown.c_str(), -1);
  gchar* valid_name = g_utf8_make_valid(app_name.c_str(), -1);
  GVariantBuilder hints;
  g_variant_builder_init(&hints, G_VARIANT_TYPE("a{sv}"));
  g_variant_builder_add(&hints, "{sv}", "desktop-entry", g_variant_new_string(app_id.c_str()));
  // Notify's arguments in order are: app name, replaces-id 0 (a new notification), no icon,
  // summary, body, no actions, hints naming the desktop entry, and timeout -1 (the server's
  // default).
  GVariant* args = g_variant_new("(susssasa{sv}i)", valid_name, 0u, "", valid_title, valid_body, nullptr,
                                 &hints, -1);
  GVariant* ret = g_dbus_connection_call_sync(bus, "org.freedesktop.Notifications", "/org/freedesktop/Notifications",
                                              "org.freedesktop.Notifications", "Notify", args, nullptr,
                                              G_DBUS_CALL_FLAGS_NONE, kBusTimeoutMs, nullptr, nullptr);
  if (ret) g_variant_unref(ret);
  g_free(valid_title);
  g_free(valid_body);
  g_free(valid_name);
}

void notifier_loop(std::shared_ptr<Services::Notifier> n) {
  GDBusConnection* bus = session_bus();
  // With no session bus, items are still taken off the queue and dropped, so the queue does not
  // grow.
  bool markup = bus ? server_reads_markup(bus) : true;
  std::unique_lock lock(n->mu);
  for (;;) {
    // The predicate covers items queued before this wait began and spurious wakeups.
    n->cv.wait(lock, [&] { return !n->queue.empty(); });
    auto [title, body] = std::move(n->queue.front());
    n->queue.pop_front();
    // The lock is released while sending, so notify never waits for a bus call.
    lock.unlock();
    if (bus) send_notification(bus, markup, n->app_name, n->app_id, title, body);
    lock.lock();
  }
}

}  // namespace

Services::Services(std::string app_name, std::string app_id)
    : app_name_(std::move(app_name)), app_id_(std::move(app_id)), notifier_(std::make_shared<Notifier>()) {
  notifier_->app_name = app_name_;
  notifier_->app_id = app_id_;
}

void Services::notify(const std::string& title, const std::string& body) {
  std::lock_guard lock(notifier_->mu);
  notifier_->queue.emplace_back(title, body);
  // The first notify starts the thread. The Notifier is shared with the thread, so the queue
  // outlives this Services object.
  if (!notifier_->running) {
    notifier_->running = true;
    try {
      std::thread(notifier_loop, notifier_).detach();
    } catch (const std::system_error&) {
      notifier_->running = false;
      notifier_->queue.clear();
      return;
    }
  }
  notifier_->cv.notify_one();
}

// ---------------------------------------------------------------------------
// The opener

namespace {
void launch_uri(const std::string& uri) {
  g_app_info_launch_default_for_uri(uri.c_str(), nullptr, nullptr);
}
// Returns an empty string when GIO gives no URI; each caller skips launching in that case.
std::string file_uri(const std::string& path) {
  GFile* f = g_file_new_for_path(path.c_str());
  gchar* uri = g_file_get_uri(f);
  std::string out = uri ? uri : "";
  g_free(uri);
  g_object_unref(f);
  return out;
}
}  // namespace

void Services::open_uri(const std::string& uri) {
  // The launch goes through the opener pool because finding and starting a handler can block.
  opener_pool_.submit([uri] { launch_uri(uri); });
}

void Services::open_path(const std::string& path) {
  opener_pool_.submit([path] {
    const std::string uri = file_uri(path);
    if (!uri.empty()) launch_uri(uri);
  });
}

// Asks the file manager, over FileManager1's ShowItems, to show the file. If there is no bus or
// the call fails, the parent folder is opened instead, so /a/b/clip.mov opens /a/b.
void Services::reveal(const std::string& path) {
  opener_pool_.submit([path] {
    const std::string uri = file_uri(path);
    if (uri.empty()) return;
    bool shown = false;
    if (GDBusConnection* bus = session_bus()) {
      const gchar* items[] = {uri.c_str(), nullptr};
      GVariant* ret = g_dbus_connection_call_sync(
          bus, "org.freedesktop.FileManager1", "/org/freedesktop/FileManager1", "org.freedesktop.FileManager1",
          "ShowItems", g_variant_new("(^ass)", items, ""), nullptr, G_DBUS_CALL_FLAGS_NONE, kBusTimeoutMs,
          nullptr, nullptr);
      if (ret) {
        shown = true;
        g_variant_unref(ret);
      }
      g_object_unref(bus);
    }
    if (!shown) {
      gchar* parent = g_path_get_dirname(path.c_str());
      const std::string parent_uri = file_uri(parent);
      g_free(parent);
      if (!parent_uri.empty()) launch_uri(parent_uri);
    }
  });
}

// ---------------------------------------------------------------------------
// Keep-awake

namespace {

// logind keeps the inhibition while this descriptor is open, so closing it in the destructor ends
// the inhibition.
class FdGuard : public SleepGuard {
 public:
  explicit FdGuard(int fd) : fd_(fd) {}
  ~FdGuard() override { ::close(fd_); }

 private:
  int fd_;
};

// Owns a bus reference and the portal's request handle; closing the request ends the portal
// inhibition.
class PortalGuard : public SleepGuard {
 public:
  PortalGuard(GDBusConnection* bus, std::string handle) : bus_(bus), handle_(std::move(handle)) {}
  ~PortalGuard() override {
    GVariant* ret = g_dbus_connection_call_sync(bus_, "org.freedesktop.portal.Desktop", handle_.c_str(),
                                                "org.freedesktop.portal.Request", "Close", nullptr, nullptr,
                                                G_DBUS_CALL_FLAGS_NONE, kBusTimeoutMs, nullptr, nullptr);
    if (ret) g_variant_unref(ret);
    g_object_unref(bus_);
  }

 private:
  GDBusConnection* bus_;
  std::string handle_;
};

std::unique_ptr<SleepGuard> logind_inhibit(const SleepRequest& r) {
  // Builds logind's colon-separated list: both flags give "sleep:idle", one flag gives that word
  // alone.
  std::string what;
  auto add = [&](const char* w) {
    if (!what.empty()) what += ':';
    what += w;
  };
  if (r.sleep) add("sleep");
  if (r.idle) add("idle");
  // When nothing is requested, no guard is returned and no bus call is made.
  if (what.empty()) return nullptr;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SYSTEM, nullptr, nullptr);
  if (bus == nullptr) return nullptr;
  GUnixFDList* out_fds = nullptr;
  GVariant* ret = g_dbus_connection_call_with_unix_fd_list_sync(
      bus, "org.freedesktop.login1", "/org/freedesktop/login1", "org.freedesktop.login1.Manager", "Inhibit",
      g_variant_new("(ssss)", what.c_str(), r.app_name.c_str(), r.reason.c_str(), "block"),
      G_VARIANT_TYPE("(h)"), G_DBUS_CALL_FLAGS_NONE, kBusTimeoutMs, nullptr, &out_fds, nullptr, nullptr);
  g_object_unref(bus);
  std::unique_ptr<SleepGuard> guard;
  // The reply carries an index into the returned descriptor list, not the descriptor itself.
  if (ret && out_fds) {
    gint32 index = -1;
    g_variant_get(ret, "(h)", &index);
    int fd = g_unix_fd_list_get(out_fds, index, nullptr);
    if (fd >= 0) guard = std::make_unique<FdGuard>(fd);
  }
  if (ret) g_variant_unref(ret);
  if (out_fds) g_object_unref(out_fds);
  return guard;
}

std::unique_ptr<SleepGuard> portal_inhibit(const SleepRequest& r) {
  guint32 flags = 0;
  // These are the portal's Inhibit flags: 4 inhibits suspend and 8 inhibits idle.
  if (r.sleep) flags |= 4;
  if (r.idle) flags |= 8;
  if (flags == 0) return nullptr;
  GDBusConnection* bus = session_bus();
  if (bus == nullptr) return nullptr;
  GVariantBuilder options;
  g_variant_builder_init(&options, G_VARIANT_TYPE("a{sv}"));
  g_variant_builder_add(&options, "{sv}", "reason", g_variant_new_string(r.reason.c_str()));
  GVariant* ret = g_dbus_connection_call_sync(bus, "org.freedesktop.portal.Desktop", "/org/freedesktop/portal/desktop",
                                              "org.freedesktop.portal.Inhibit", "Inhibit",
                                              g_variant_new("(sua{sv})", "", flags, &options), G_VARIANT_TYPE("(o)"),
                                              G_DBUS_CALL_FLAGS_NONE, kBusTimeoutMs, nullptr, nullptr);
  if (ret == nullptr) {
    g_object_unref(bus);
    return nullptr;
  }
  const gchar* handle = nullptr;
  g_variant_get(ret, "(&o)", &handle);
  // The handle points into ret, so PortalGuard copies it into its own string before ret is
  // released. The guard also takes over the bus reference.
  auto guard = std::make_unique<PortalGuard>(bus, handle);
  g_variant_unref(ret);
  return guard;
}

}  // namespace

// Returns null when nothing is requested or when neither logind nor the portal grants the
// inhibition.
std::unique_ptr<SleepGuard> Services::keep_awake(const SleepRequest& request) {
  if (auto g = logind_inhibit(request)) return g;
  return portal_inhibit(request);
}

}  // namespace tirn::shell
