/*
 * Answers the page's named commands on the shell's loop. Cheap commands resolve at once, blocking
 * ones move to the shell's pool through spawn_blocking, and start, check and seal launch a
 * detached job thread. The atomic busy lets one job run at a time. job_ending and
 * cancel_requested, shared with the job code, tell a start whether a running job is only finishing
 * and whether a stop was requested. Settings are stored as JSON in app-settings.json under the
 * logs folder, and the window close guard reads busy.
 */
#include "dispatch.h"

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <set>
#include <sstream>
#include <thread>

#include "commands.h"
#include "fsio.h"
#include "job_state.h"
#include "jobs.h"
#include "ledger.h"
#include "opts.h"
#include "preflight.h"
#include "util.h"

namespace tirn::desktop {

using shell::AppHandle;
using shell::Call;
using Json = nlohmann::json;

// Set here when start, check or seal claims it; no code in this file clears it.
std::atomic<bool> busy{false};

std::string site_origin() { return std::string("https://") + kSiteHost; }
std::string site_prefix() { return site_origin() + "/"; }

// ---------------------------------------------------------------------------

Json engine_defaults() {
  Json d = Json::object();
  d["logs"] = display_path(logs_dir());
  d["operator"] = user_name();
  d["os"] = "linux";
  d["today"] = today();
  d["version"] = kVersion;
  return d;
}

namespace {

// The text counts as valid only if replacing invalid sequences changes nothing.
bool valid_utf8(const std::string& s) { return lossy_utf8(s) == s; }

}  // namespace

std::string settings_text(const Json& value) {
  // Two-space indent, ": " after keys, "{}" and "[]" when empty, keys in
  // byte order (the object type keeps them sorted), no final line feed.
  return value.dump(2, ' ', false, Json::error_handler_t::replace);
}

// A missing file, a read error, invalid UTF-8 or unparsable JSON all give an empty object, so a
// damaged file reads as no settings; valid JSON of any shape is returned unchanged.
Json load_settings() {
  const auto path = logs_dir() / "app-settings.json";
  std::ifstream in(path, std::ios::binary);
  if (!in) return Json::object();
  std::ostringstream ss;
  ss << in.rdbuf();
  if (in.bad()) return Json::object();
  const std::string text = ss.str();
  if (!valid_utf8(text)) return Json::object();
  // With exceptions off, bad input yields a discarded value instead of throwing.
  Json v = Json::parse(text, nullptr, false);
  if (v.is_discarded()) return Json::object();
  return v;
}

std::expected<void, std::string> save_settings(const Json& value) {
  const auto dir = logs_dir();
  // The folder is created first so the first save on a fresh system succeeds.
  if (auto made = make_dirs(dir); !made) return std::unexpected(made.error());
  return write_atomic(dir / "app-settings.json", settings_text(value));
}

std::string ui_test_script() {
  const char* var = std::getenv("TIRN_DIT_UI_TEST");
  if (var == nullptr) return "";
  const std::string name = var;
  // An unset or empty variable, a name or file that is not valid UTF-8, or an unreadable file all
  // give "", which means no test script.
  if (name.empty() || !valid_utf8(name)) return "";
  std::ifstream in(std::filesystem::path(name), std::ios::binary);
  if (!in) return "";
  std::ostringstream ss;
  ss << in.rdbuf();
  if (in.bad()) return "";
  std::string text = ss.str();
  if (!valid_utf8(text)) return "";
  return text;
}

bool url_allowed(const std::string& url) {
  const std::string prefix = site_prefix();
  return url.size() >= prefix.size() && url.compare(0, prefix.size(), prefix) == 0;
}

namespace {

// How long a start waits for a job that is only finishing.
constexpr auto kEndingWait = std::chrono::seconds(15);

template <typename F>
void spawn_job(F&& body) {
  try {
    // Nothing joins the detached thread, so each job lambda moves everything it uses into its
    // captures; failing to create a thread aborts the process.
    std::thread(std::forward<F>(body)).detach();
  } catch (const std::system_error&) {
    std::fputs("failed to spawn thread\n", stderr);
    std::abort();
  }
}

// start, check, seal: arguments first, then the guard, then the thread.
void start_job(const AppHandle& app, const Call& call) {
  const std::string& name = call.name();
  auto job = shell::text_arg(call, "job");
  if (!job) return call.reject(job.error());
  if (name == "start") {
    auto opts = opts_argument(call);
    if (!opts) return call.reject(opts.error());
    // launch clears job_ending and any earlier stop request before the thread starts, so the new
    // job sees no stale stop, then answers the call.
    auto launch = [app, call, job = std::move(*job), opts = std::move(*opts)]() mutable {
      job_ending.store(false);
      cancel_requested.exchange(false);
      spawn_job([app, job = std::move(job), opts = std::move(opts)]() mutable {
        run_offload_job(std::move(app), std::move(job), std::move(opts));
      });
      call.resolve_null();
    };
    // exchange returns the previous value: false means this call has just claimed busy. Otherwise
    // a job holds it, and unless that job has flagged itself as ending, the start is refused at
    // once.
    if (!busy.exchange(true)) return launch();
    if (!job_ending.load()) return call.reject("another offload is running");
    // The running job has sent its last event and is only finishing: the
    // page's next queued card waits for it (off the loop), briefly.
    app->spawn_blocking([call, launch = std::move(launch)]() mutable {
      // Polls every 5 ms for up to 15 s. It launches once busy is released, refuses if job_ending
      // falls back to false while busy is still set, and refuses when the time runs out.
      const auto until = std::chrono::steady_clock::now() + kEndingWait;
      while (std::chrono::steady_clock::now() < until) {
        if (!job_ending.load()) break;  // another job took over: refuse
        if (!busy.exchange(true)) return launch();
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
      call.reject("another offload is running");
    });
    return;
  } else {
    auto path = shell::text_arg(call, "path");
    if (!path) return call.reject(path.error());
    // Check and seal never wait for an ending job; any job that holds busy refuses them.
    if (busy.exchange(true)) return call.reject("something else is running");
    job_ending.store(false);
    // A check and a seal end at a stop: one asked for before this job began
    // is not this job's.
    cancel_requested.exchange(false);
    if (name == "check") {
      spawn_job([app, job = std::move(*job), path = std::move(*path)]() mutable {
        run_check_job(std::move(app), std::move(job), std::move(path));
      });
    } else {
      spawn_job([app, job = std::move(*job), path = std::move(*path)]() mutable {
        run_seal_job(std::move(app), std::move(job), std::move(path));
      });
    }
  }
  // Only check and seal reach this point; start answers inside launch or inside the waiting task.
  call.resolve_null();
}

// "taken" of suggest_roll: the rolls that cards waiting or running will
// use, trimmed as a job's roll is; absent or null reads as none.
std::expected<std::set<std::string>, std::string> taken_argument(const Call& call) {
  std::set<std::string> out;
  const Json& payload = call.payload();
  // A payload without taken, or with taken null, means no rolls are taken.
  if (!payload.is_object() || !payload.contains("taken") || payload.at("taken").is_null()) return out;
  const Json& list = payload.at("taken");
  auto bad = [&](const Json& v, const char* expected) {
    return std::unexpected(shell::argument_error(call.name(), "taken", shell::invalid_type(v, expected)));
  };
  if (!list.is_array()) return bad(list, "a sequence");
  for (const Json& roll : list) {
    if (!roll.is_string()) return bad(roll, "a string");
    // Entries go into a set after trimming, so two entries that trim to the same text count once.
    out.insert(trim_unicode(roll.get<std::string>()));
  }
  return out;
}

// card_info and eject: the argument on the loop, the body on the pool.
template <typename Body>
void pool_task(const AppHandle& app, const Call& call, Body body) {
  auto mount = shell::text_arg(call, "mount");
  if (!mount) return call.reject(mount.error());
  // Only the mount argument is read on the loop. The body, copied into the task, must answer the
  // call itself, and an exception it throws becomes a rejection so the call is still answered.
  app->spawn_blocking([call, mount = std::move(*mount), body]() {
    try {
      body(call, mount);
    } catch (const std::exception& e) {
      call.reject(std::string("the task failed: ") + e.what());
    }
  });
}

}  // namespace

bool handle_command(const AppHandle& app, const Call& call) {
  const std::string& name = call.name();
  if (name == "quit") {
    // The stop flag is raised and the call answered before the shell is asked to exit with code 0.
    cancel_requested.exchange(true);
    call.resolve_null();
    app->exit(0);
  } else if (name == "cancel") {
    // Only raises the flag. With no job running, the flag stays raised until the next start, check
    // or seal clears it.
    cancel_requested.exchange(true);
    call.resolve_null();
  } else if (name == "running") {
    // Reports busy alone, so a job that is only ending still counts as running.
    call.resolve(Json(busy.load()));
  } else if (name == "volumes") {
    call.resolve(volumes_answer());
  } else if (name == "card_info") {
    pool_task(app, call, [](const Call& c, const std::string& mount) {
      auto info = read_card_info(mount);
      if (info) c.resolve(*info);
      else c.reject(info.error());
    });
  } else if (name == "preflight") {
    preflight_command(app, call);
  } else if (name == "eject") {
    pool_task(app, call, [](const Call& c, const std::string& mount) {
      auto done = eject_volume(mount);
      if (done) c.resolve_null();
      else c.reject(done.error());
    });
  } else if (name == "history") {
    // Counting a card's drives looks at its copies, and a drive that hangs
    // must not hold the window.
    app->spawn_blocking([call]() {
      try {
        call.resolve(ledger_history());
      } catch (const std::exception& e) {
        call.reject(std::string("the task failed: ") + e.what());
      }
    });
  } else if (name == "ui_test") {
    call.resolve(Json(ui_test_script()));
  } else if (name == "open_url") {
    auto url = shell::text_arg(call, "url");
    // The comma expression rejects the call and still returns true, because the command was
    // handled.
    if (!url) return call.reject(url.error()), true;
    // A URL outside the site is silently not opened, and the call still resolves.
    if (url_allowed(*url)) app->open_uri(*url);
    call.resolve_null();
  } else if (name == "defaults") {
    call.resolve(engine_defaults());
  } else if (name == "open_path") {
    auto path = shell::text_arg(call, "path");
    if (!path) return call.reject(path.error()), true;
    // open_path and reveal pass the path to the shell with no check in this file.
    app->open_path(*path);
    call.resolve_null();
  } else if (name == "reveal") {
    auto path = shell::text_arg(call, "path");
    if (!path) return call.reject(path.error()), true;
    app->reveal(*path);
    call.resolve_null();
  } else if (name == "day_report") {
    auto day = shell::text_arg(call, "day");
    if (!day) return call.reject(day.error()), true;
    auto written = write_day_report(app, *day);
    if (written) call.resolve(Json(*written));
    else call.reject(written.error());
  } else if (name == "suggest_roll") {
    auto project = shell::text_arg(call, "project");
    if (!project) return call.reject(project.error()), true;
    auto taken = taken_argument(call);
    if (!taken) return call.reject(taken.error()), true;
    // The trimmed taken set lets next_roll_name skip rolls that queued or running cards will use.
    call.resolve(Json(next_roll_name(*project, *taken)));
  } else if (name == "settings_load") {
    call.resolve(load_settings());
  } else if (name == "settings_save") {
    // The value v is saved as given, with no check of its shape.
    auto v = shell::value_arg(call, "v");
    if (!v) return call.reject(v.error()), true;
    auto saved = save_settings(*v);
    if (saved) call.resolve_null();
    else call.reject(saved.error());
  } else if (name == "start" || name == "check" || name == "seal") {
    start_job(app, call);
  } else {
    // false tells the shell the name is unknown, and the shell rejects it.
    return false;
  }
  return true;
}

void guard_window_close(const AppHandle& app, shell::WindowEvent& event) {
  if (event.kind != shell::WindowEvent::Kind::close_requested) return;
  // Other events, and closes while no job runs, pass untouched. A held close leaves the choice to
  // the page; its quit command raises the stop flag and exits.
  if (!busy.load()) return;
  event.prevent_close();
  app->emit("dit-confirm-quit", "null");
}

}  // namespace tirn::desktop
