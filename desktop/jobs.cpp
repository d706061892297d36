#include "jobs.h"

#include <optional>

#include <fmt/format.h>

#include "copy.h"
#include "dispatch.h"
#include "fsio.h"
#include "job_state.h"
#include "sinks.h"
#include "util.h"

#include "core_jobs.h"

namespace tirn::desktop {

using Json = nlohmann::json;

std::atomic<bool> job_ending{false};

namespace {

Json make_event(const char* type) {
  Json e = Json::object();
  e["type"] = type;
  return e;
}

// The last steps every job takes, in order, however its body ended: clear
// `busy`, then release the keep-awake request.
struct JobEnd {
  std::unique_ptr<shell::SleepGuard> awake;
  ~JobEnd() {
    busy.store(false);
    awake.reset();
  }
};

shell::SleepRequest sleep_request(const char* reason, bool sleep) {
  shell::SleepRequest r;
  r.reason = reason;
  r.app_name = kProductName;
  r.app_id = kAppId;
  r.idle = true;
  r.sleep = sleep;
  return r;
}

// The offload's sink: marks the job as ending just before the core's "done"
// goes out, so that a start sent on it waits for `busy` to clear.
class OffloadSink : public PageSink {
 public:
  using PageSink::PageSink;
  void event(const JobEvent& e) override {
    if (std::holds_alternative<ev::Done>(e)) job_ending.store(true);
    PageSink::event(e);
  }
};

// The result of a roll, or of the chosen folder, that could not be checked.
Json failed_check(const std::string& roll, std::string problem) {
  Json r = Json::object();
  r["bytes"] = 0;
  r["files"] = 0;
  r["ok"] = false;
  r["problems"] = Json::array({std::move(problem)});
  r["roll"] = roll;
  return r;
}

}  // namespace

std::string check_title(std::size_t failed) { return failed == 0 ? "Check passed" : "Check failed"; }

// The count and its noun agree: "All 1 copy checks out.", "All 2 copies
// check out.", "1 of 2 failed. Don't trust that copy."
std::string check_message(std::size_t results, std::size_t failed) {
  if (failed == 0) {
    return "All " + std::to_string(results) + (results == 1 ? " copy checks out." : " copies check out.");
  }
  return std::to_string(failed) + " of " + std::to_string(results) + " failed. " +
         (failed == 1 ? "Don't trust that copy." : "Don't trust those copies.");
}

void show_notification(const shell::AppHandle& app, const std::string& title, const std::string& body) {
  try {
    app->notify(title, body);
  } catch (...) {
  }
}

void run_offload_job(shell::AppHandle app, std::string job, Opts opts) {
  JobEnd end;
  end.awake = app->keep_awake(sleep_request("Offloading a camera card", true));
  auto sink = std::make_shared<OffloadSink>(app, job);
  std::string roll = trim_unicode(opts.roll);
  try {
    const JobOptions options = job_options_from_opts(opts);
    roll = options.roll;
    auto outcome = core::offload(options, sink);
    if (outcome) {
      std::string title;
      if (!outcome->passed) title = roll + ": do not format";
      else if (outcome->safe) title = roll + ": safe to format";
      else title = roll + ": verified";
      show_notification(app, title, outcome->message);
      return;
    }
    Json e = make_event("stopped");
    e["message"] = outcome.error();
    job_ending.store(true);
    sink->send(e);
    show_notification(app, roll + ": stopped", outcome.error());
  } catch (const std::exception& ex) {
    const std::string msg = std::string("the offload failed: ") + ex.what() +
                            ". The card is NOT offloaded. Do not format it.";
    Json e = make_event("stopped");
    e["message"] = msg;
    job_ending.store(true);
    sink->send(e);
    show_notification(app, roll + ": stopped", msg);
  }
}

void run_check_job(shell::AppHandle app, std::string job, std::string path) {
  JobEnd end;
  end.awake = app->keep_awake(sleep_request("Checking copies", false));
  PageSink events(app, job);
  Json results = Json::array();
  std::size_t failed = 0;
  try {
    const std::filesystem::path root = absolute_path(path);
    // The folders are looked through on a thread of their own: a drive
    // that stops answering ends the search after the stall limit, a stop
    // ends it at once. Each roll's check then watches its own calls.
    const std::uint64_t stall = stall_secs();
    DriveWorker finder;
    struct Found {
      std::vector<std::string> rolls;
      bool history_folder = false;  // the chosen folder holds an ascmhl folder
    };
    auto found = call_on(finder, stall_duration(stall), [root] {
      Found out;
      core::rolls_below(root, out.rolls);
      std::error_code ec;
      if (out.rolls.empty()) out.history_folder = std::filesystem::is_directory(root / "ascmhl", ec);
      return out;
    });
    // A stop during the search ends the check as a stop between rolls does.
    if (!found && found.error() != DriveWait::stopped) {
      results.push_back(failed_check(
          display_path(root), found.error() == DriveWait::no_answer
                                  ? fmt::format("the drive stopped responding for {}s while its roll folders were "
                                                "looked for. Disconnected or failing?",
                                                stall)
                                  : std::string("the roll folders could not be looked for")));
      ++failed;
    }
    const std::vector<std::string> rolls = found ? std::move(found->rolls) : std::vector<std::string>{};
    if (found && rolls.empty()) {
      Json e = make_event("check_done");
      e["results"] = Json::array();
      // An ascmhl folder that is there is named, empty as it is.
      e["message"] = found->history_folder
                         ? "No offloads in here: its ascmhl folder holds no ASC MHL generation, and there is no "
                           ".mhl and no tirn-dit record. Use Seal to make one."
                         : "No offloads in here: no ASC MHL, no .mhl and no tirn-dit record. Use Seal to make one.";
      events.send(e);
      return;
    }
    for (std::size_t i = 0; i < rolls.size(); ++i) {
      if (cancel_requested.load()) break;
      const std::string& rel = rolls[i];
      const std::filesystem::path folder = rel.empty() ? root : root / rel;
      const std::string shown = display_path(folder);
      Json roll_event = make_event("check_roll");
      roll_event["roll"] = shown;
      roll_event["item"] = i + 1;
      roll_event["items"] = rolls.size();
      events.send(roll_event);
      auto sink = std::make_shared<PageSink>(app, job);
      Json r = Json::object();
      r["roll"] = shown;
      try {
        auto checked = core::check(shown, sink);
        if (checked) {
          r["bytes"] = checked->bytes;
          r["files"] = checked->files;
          r["ok"] = checked->passed;
          r["problems"] = checked->problems;
          r["source"] = checked->source;
        } else {
          r = failed_check(shown, checked.error());
        }
      } catch (const std::exception& ex) {
        r = failed_check(shown, std::string("the check failed: ") + ex.what());
      }
      if (!r["ok"].get<bool>()) ++failed;
      results.push_back(std::move(r));
    }
  } catch (const std::exception& ex) {
    results.push_back(failed_check(path, std::string("the check failed: ") + ex.what()));
    ++failed;
  }
  const std::string message = check_message(results.size(), failed);
  show_notification(app, check_title(failed), message);
  Json e = make_event("check_done");
  e["message"] = message;
  e["results"] = std::move(results);
  events.send(e);
}

// The most of a seal's changed or missing files that its last event names.
constexpr std::size_t kSealProblemsSent = 100;

void run_seal_job(shell::AppHandle app, std::string job, std::string path) {
  JobEnd end;
  auto sink = std::make_shared<PageSink>(app, job);
  Json e = make_event("seal_done");
  try {
    auto sealed = core::seal(path, sink);
    if (sealed) {
      e["ok"] = true;
      std::string message = "Sealed. Wrote ascmhl/" + sealed->generation + ".";
      if (!sealed->gone.empty()) message += " " + gone_histories_text(sealed->gone.size()) + ".";
      if (sealed->unmatched > 0) message += " " + unmatched_text(sealed->unmatched) + ".";
      e["message"] = message;
      // The files it recorded as changed or missing, the first of them by
      // name: the window lists a few and counts the rest.
      Json problems = Json::array();
      for (std::size_t i = 0; i < sealed->problems.size() && i < kSealProblemsSent; ++i)
        problems.push_back(sealed->problems[i]);
      e["problems"] = std::move(problems);
      e["unmatched"] = sealed->unmatched;
    } else {
      e["ok"] = false;
      e["message"] = sealed.error();
    }
  } catch (const std::exception& ex) {
    e["ok"] = false;
    e["message"] = std::string("the seal failed: ") + ex.what();
  }
  sink->send(e);
}

}  // namespace tirn::desktop
