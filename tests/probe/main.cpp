/*
 * Runs core-probe: each Command object adds its subcommand to a shared map, main picks one by its
 * first argument, and all output is one JSON object per line on stdout, with log, progress, event
 * and confirm lines from the shared sink before a final result or error line. Exit codes are 0, 1,
 * or 2 for usage.
 */
#include <csignal>
#include <cstdio>
#include <map>
#include <mutex>

#include "fsio.h"
#include "probe.h"

namespace tirn::probe {
namespace {

struct Entry {
  std::string usage;
  Run run;
};

// A function-local map is built on first use, so Command objects defined in other files can
// register during static initialisation whatever their order.
std::map<std::string, Entry>& registry() {
  static std::map<std::string, Entry> r;
  return r;
}

std::mutex& out_mu() {
  static std::mutex m;
  return m;
}

class PrintSink : public Ui {
 public:
  void log(Style style, const std::string& line) override {
    emit({{"log", {{"line", line}, {"style", style_name(style)}}}});
  }
  void progress(const Snapshot& s) override { emit({{"progress", snapshot_json(s)}}); }
  void event(const JobEvent& e) override { emit({{"event", event_json(e)}}); }
  // Every question is printed and answered yes, so jobs never wait for input.
  bool confirm(const std::string& question) override {
    emit({{"confirm", question}});
    return true;
  }
};

// The handler only sets the flag; commands such as clips pass cancel_requested as their stop
// check.
void on_signal(int) { cancel_requested.store(true); }

int usage() {
  std::fprintf(stderr, "usage: core-probe SUBCOMMAND ARGS...\n");
  for (auto& [name, e] : registry()) std::fprintf(stderr, "  core-probe %s %s\n", name.c_str(), e.usage.c_str());
  return 2;
}

}  // namespace

Command::Command(std::string name, std::string usage, Run run) {
  registry()[std::move(name)] = Entry{std::move(usage), std::move(run)};
}

// The lock keeps lines written from several threads whole, and each is flushed at once for a
// reader of stdout.
void emit(const nlohmann::json& line) {
  std::string text = dump_json(line);
  text.push_back('\n');
  std::lock_guard lk(out_mu());
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
}

UiRef sink() {
  static UiRef s = std::make_shared<PrintSink>();
  return s;
}

}  // namespace tirn::probe

int main(int argc, char** argv) {
  using namespace tirn::probe;
  tirn::keep_large_blocks_apart();
  struct sigaction sa {};
  sa.sa_handler = on_signal;
  sigemptyset(&sa.sa_mask);
  sigaction(SIGINT, &sa, nullptr);
  sigaction(SIGTERM, &sa, nullptr);

  if (argc < 2) return usage();
  auto it = registry().find(argv[1]);
  if (it == registry().end()) return usage();
  std::vector<std::string> args(argv + 2, argv + argc);
  try {
    Outcome out = it->second.run(args);
    if (out) {
      emit({{"result", *out}});
      return 0;
    }
    emit({{"error", out.error()}});
    return 1;
  } catch (const UsageError& u) {
    std::fprintf(stderr, "usage: core-probe %s %s\n%s\n", argv[1], it->second.usage.c_str(), u.text.c_str());
    return 2;
  }
}
