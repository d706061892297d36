// Two writers of one folder's ASC MHL history at once, as two computers on
// one shared drive make them: a seal here and a folder check there, each a
// process of its own, started together round after round. Every generation
// stands whole under a name of its own, the chain names every one of them,
// and the ASC reference tool takes the history after each round. Then the
// lock itself: a holder is waited for and a Stop ends the wait, another
// tool that writes without our lock keeps its generation, and nothing of
// ours lies where the reference tool looks, during a write or after a kill.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <fstream>
#include <functional>
#include <map>
#include <iostream>
#include <mutex>
#include <set>
#include <sstream>
#include <thread>
#include <tuple>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>

#include "fixtures.h"
#include "fsio.h"
#include "mhl.h"
#include "mhl_lock.h"
#include "verify.h"

namespace tirn {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::BackgroundProbe;
using test::TempDir;
using test::TempMount;

struct Lines : Ui {
  std::mutex mu;
  std::vector<std::string> lines;
  void log(Style, const std::string& line) override {
    std::lock_guard lock(mu);
    lines.push_back(line);
  }
  void progress(const Snapshot&) override {}
  void event(const JobEvent&) override {}
  bool confirm(const std::string&) override { return true; }
};

// The reference tool's exit status for one of its commands on `root`.
int ref_status(const fs::path& ref, std::string_view command, const fs::path& root, std::string* out = nullptr) {
  auto r = test::run_command(test::shell_quote(ref.string()) + " " + std::string(command) + " " +
                             test::shell_quote(root.string()) + " 2>&1");
  if (out) *out = r.out;
  return r.status;
}

// What a write left beside the history folder or as a temporary in it.
std::vector<std::string> leftovers(const fs::path& root) {
  std::vector<std::string> out;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(root, ec)) {
    const std::string n = e.path().filename().string();
    if (n != "ascmhl" && n.starts_with("ascmhl")) out.push_back(n);
  }
  for (const auto& e : fs::directory_iterator(root / "ascmhl", ec)) {
    const std::string n = e.path().filename().string();
    if (n.ends_with(".tirndit-tmp")) out.push_back("ascmhl/" + n);
  }
  return out;
}

// A folder with no history folder at all, or with a whole history: its
// chain names a generation and the reference tool verifies it. Never a
// history folder that names nothing, which other tools take for a broken
// history.
bool no_history_or_whole(const fs::path& ref, const fs::path& root, std::string* said = nullptr) {
  std::error_code ec;
  if (fs::symlink_status(root / "ascmhl", ec).type() == fs::file_type::not_found) return true;
  return !parse_chain(root / "ascmhl/ascmhl_chain.xml").empty() && ref_status(ref, "verify", root, said) == 0;
}

// Every generation the chain names is there unchanged, under a number of
// its own, and every generation file but `kept` (one left outside the
// chain) is named.
void expect_chain_whole_but(const fs::path& root, const std::string& kept);
void expect_chain_whole(const fs::path& root) { expect_chain_whole_but(root, {}); }
void expect_chain_whole_but(const fs::path& root, const std::string& kept) {
  const fs::path history = root / "ascmhl";
  auto chain = parse_chain(history / "ascmhl_chain.xml");
  std::set<std::uint32_t> numbers;
  std::set<std::string> listed;
  for (const auto& e : chain) {
    EXPECT_TRUE(numbers.insert(e.sequence).second) << "two generations have the number " << e.sequence;
    EXPECT_EQ(c4_id(test::read_file(history / e.path)), e.c4) << e.path << " was changed";
    listed.insert(e.path);
  }
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(history, ec)) {
    const std::string n = e.path().filename().string();
    if (n.ends_with(".mhl") && n != kept) {
      EXPECT_TRUE(listed.contains(n)) << n << " is not in the chain";
    }
  }
}

// Holds the lock of a history as another program would: an open file
// description lock on the lock file, given up when closed.
class OtherWriter {
 public:
  explicit OtherWriter(const fs::path& root) {
    fs::create_directories(root / "ascmhl");
    fd_ = ::open((root / "ascmhl" / std::string(kHistoryLockFile)).c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
    struct flock fl {};
    fl.l_type = F_WRLCK;
    fl.l_whence = SEEK_SET;
    held_ = fd_ >= 0 && ::fcntl(fd_, F_OFD_SETLK, &fl) == 0;
  }
  ~OtherWriter() { release(); }
  OtherWriter(const OtherWriter&) = delete;
  bool held() const { return held_; }
  void release() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_ = -1;
  bool held_ = false;
};

TEST(HistoryWriters, SealAndCheckAtOnceKeepTheHistoryWhole) {
  TIRN_NEED_SHARED(ref, "tools/ascmhl-ref");
  TempDir dir;
  const fs::path root = dir / "S";
  test::write_file(root / "a.txt", "first take\n");
  test::write_file(root / "sub/b.bin", test::pattern_bytes(64 * 1024, 3));
  auto first = test::run_probe({"seal", root.string()});
  ASSERT_TRUE(first.result()) << first.raw;

  std::size_t written = 1;
  for (int round = 1; round <= 8; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    BackgroundProbe seal({"seal", root.string()});
    BackgroundProbe check({"check", root.string()});
    auto sealed = seal.finish(300s);
    auto checked = check.finish(300s);
    ASSERT_TRUE(sealed.result()) << sealed.raw;
    ASSERT_TRUE(checked.result()) << checked.raw;
    EXPECT_FALSE((*checked.result())["failed"].get<bool>()) << checked.raw;
    written += 2;

    const fs::path history = root / "ascmhl";
    auto chain = parse_chain(history / "ascmhl_chain.xml");
    ASSERT_EQ(chain.size(), written) << "a generation is not in the chain";
    std::set<std::uint32_t> numbers;
    std::set<std::string> listed;
    for (const auto& e : chain) {
      EXPECT_TRUE(numbers.insert(e.sequence).second) << "two generations have the number " << e.sequence;
      EXPECT_EQ(c4_id(test::read_file(history / e.path)), e.c4) << e.path << " was changed";
      listed.insert(e.path);
    }
    for (const auto& e : fs::directory_iterator(history)) {
      const std::string n = e.path().filename().string();
      // No lock file either: it goes with the last writer.
      EXPECT_TRUE(n == "ascmhl_chain.xml" || listed.contains(n)) << n << " is left in the history";
    }
    EXPECT_EQ(leftovers(root), std::vector<std::string>{});
    auto r = test::run_command(test::shell_quote(ref.string()) + " verify " + test::shell_quote(root.string()) +
                               " 2>&1");
    ASSERT_EQ(r.status, 0) << "the reference tool says:\n" << r.out;
  }
}


// The last JSON line each writer printed, by the files it printed them to.
std::vector<nlohmann::json> last_lines(const std::vector<fs::path>& outputs) {
  std::vector<nlohmann::json> out;
  for (const auto& file : outputs) {
    nlohmann::json last;
    std::istringstream in(test::read_file(file));
    for (std::string line; std::getline(in, line);) {
      auto j = nlohmann::json::parse(line, nullptr, false);
      if (!j.is_discarded()) last = std::move(j);
    }
    out.push_back(std::move(last));
  }
  return out;
}

// Writers that cannot see each other's processes or clocks: each is process
// 1 of a PID namespace of its own, one runs in a time namespace whose
// monotonic and boot clocks stand a day apart, and two see a wall clock
// eleven minutes behind and an hour ahead. All start together, round after
// round; each one's generation is in the chain, and no other is lost.
TEST(HistoryWriters, WritersInOtherPidNamespacesAreWaitedFor) {
  TIRN_NEED_SHARED(ref, "tools/ascmhl-ref");
  TempDir dir;
  const fs::path root = dir / "S";
  test::write_file(root / "a.txt", "first take\n");
  test::write_file(root / "sub/b.bin", test::pattern_bytes(64 * 1024, 3));
  auto first = test::run_probe({"seal", root.string()});
  ASSERT_TRUE(first.result()) << first.raw;

  // The wall clock is set apart by libfaketime, preloaded (its wrapper
  // names a semaphore after its process id, which is 1 in every namespace).
  std::string faketime;
  for (const char* lib : {"/usr/lib/x86_64-linux-gnu/faketime/libfaketimeMT.so.1",
                          "/usr/lib/aarch64-linux-gnu/faketime/libfaketimeMT.so.1"})
    if (fs::exists(lib)) faketime = fmt::format("env LD_PRELOAD={} FAKETIME_DONT_FAKE_MONOTONIC=1", lib);
  if (faketime.empty()) std::cerr << "libfaketime is not installed: the wall clocks are not set apart\n";
  struct Writer {
    std::string wrapper;
    std::string command;
  };
  // Each namespace gets a /proc of its own, as a program started there by
  // its system has: a sanitizer's leak check finds the probe's threads there.
  const std::string own = "unshare -p -f --mount-proc";
  const std::vector<Writer> writers = {
      {own, "seal"},
      {own + " -T --monotonic 86400 --boottime 86400", "check"},
      {faketime.empty() ? own : own + " " + faketime + " FAKETIME=-11m", "seal"},
      {faketime.empty() ? own : own + " " + faketime + " FAKETIME=+1h", "check"},
      {own, "seal"},
  };
  std::size_t written = 1;
  for (int round = 1; round <= 3; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    std::string script;
    std::vector<fs::path> outputs;
    for (std::size_t i = 0; i < writers.size(); ++i) {
      outputs.push_back(dir / ("writer" + std::to_string(i) + ".jsonl"));
      script += fmt::format("{} {} {} {} >{} 2>&1 &\n", writers[i].wrapper, test::shell_quote(TIRN_PROBE),
                            writers[i].command, test::shell_quote(root.string()),
                            test::shell_quote(outputs.back().string()));
    }
    script += "wait\n";
    test::write_file(dir / "writers.sh", script);
    test::run_command("sh " + test::shell_quote((dir / "writers.sh").string()));

    auto ends = last_lines(outputs);
    std::set<std::string> reported;
    for (std::size_t i = 0; i < ends.size(); ++i) {
      ASSERT_TRUE(ends[i].contains("result")) << writers[i].wrapper << " " << writers[i].command << ": "
                                              << test::read_file(outputs[i]);
      if (writers[i].command == "seal") reported.insert(ends[i]["result"]["generation"].get<std::string>());
      else EXPECT_FALSE(ends[i]["result"]["failed"].get<bool>()) << test::read_file(outputs[i]);
    }
    written += writers.size();
    auto chain = parse_chain(root / "ascmhl/ascmhl_chain.xml");
    ASSERT_EQ(chain.size(), written) << "a generation is not in the chain";
    for (const auto& e : chain) reported.erase(e.path);
    EXPECT_EQ(reported, std::set<std::string>{}) << "a seal reported a generation the chain does not name";
    expect_chain_whole(root);
    EXPECT_EQ(leftovers(root), std::vector<std::string>{});
    std::string said;
    ASSERT_EQ(ref_status(ref, "verify", root, &said), 0) << "the reference tool says:\n" << said;
  }
}

// A shell script run in the background, in a process group of its own
// that goes with the object.
class Background {
 public:
  explicit Background(const std::string& script) {
    pid_ = ::fork();
    if (pid_ == 0) {
      ::setpgid(0, 0);
      ::execl("/bin/sh", "sh", "-c", script.c_str(), static_cast<char*>(nullptr));
      ::_exit(127);
    }
    if (pid_ > 0) ::setpgid(pid_, pid_);
  }
  ~Background() {
    if (running()) ::kill(-pid_, SIGKILL);
    wait();
  }
  Background(const Background&) = delete;
  bool running() {
    if (pid_ <= 0) return false;
    int status = 0;
    if (::waitpid(pid_, &status, WNOHANG) != pid_) return true;
    pid_ = -1;
    return false;
  }
  void wait() {
    int status = 0;
    if (pid_ > 0) ::waitpid(pid_, &status, 0);
    pid_ = -1;
  }

 private:
  pid_t pid_ = -1;
};

// The gate of TIRN_DIT_TEST_HISTORY_GATE: shut while this test holds its
// flock, so that every writer waits there before it goes for the history's
// lock. How many wait is what the kernel lists in /proc/locks as blocked on
// the gate file.
class Gate {
 public:
  explicit Gate(fs::path file) : file_(std::move(file)) {
    test::write_file(file_, "");
    fd_ = ::open(file_.c_str(), O_RDONLY | O_CLOEXEC);
    // As /proc/locks names the file: its file system's device, in hex, and
    // its inode. An inode number alone matches files of other file systems
    // that other programs lock meanwhile.
    struct stat st {};
    if (fd_ >= 0 && ::fstat(fd_, &st) == 0)
      id_ = fmt::format("{:02x}:{:02x}:{}", major(st.st_dev), minor(st.st_dev), st.st_ino);
    shut();
  }
  ~Gate() {
    if (fd_ >= 0) ::close(fd_);
  }
  Gate(const Gate&) = delete;
  const fs::path& file() const { return file_; }
  bool shut() { return fd_ >= 0 && ::flock(fd_, LOCK_EX) == 0; }
  void open() { ::flock(fd_, LOCK_UN); }
  std::size_t waiting() const {
    std::ifstream in("/proc/locks");
    std::size_t n = 0;
    for (std::string line; std::getline(in, line);) {
      if (line.find(" -> ") == std::string::npos) continue;
      std::istringstream words(line);
      for (std::string w; words >> w;)
        if (!id_.empty() && w == id_) ++n;
    }
    return n;
  }
  // Waits until `n` writers wait at the gate; false when the writers ended
  // first (or a long time passed, when one of them hangs).
  bool wait_for(std::size_t n, Background& writers) const {
    const auto until = std::chrono::steady_clock::now() + 300s;
    while (waiting() < n) {
      if (!writers.running() || std::chrono::steady_clock::now() > until) return false;
      std::this_thread::sleep_for(10ms);
    }
    return true;
  }

 private:
  fs::path file_;
  int fd_ = -1;
  std::string id_;
};

// The text between <tag> and </tag> in a generation, empty when missing.
std::string element(const std::string& text, std::string_view tag) {
  const std::string open = fmt::format("<{}>", tag), close = fmt::format("</{}>", tag);
  const auto from = text.find(open);
  if (from == std::string::npos) return {};
  const auto to = text.find(close, from);
  return to == std::string::npos ? std::string() : text.substr(from + open.size(), to - from - open.size());
}

// Writers of one history at once, each process 1 of a PID namespace of its
// own, some with clocks set apart: an offload of a card that carries its
// own ASC MHL history, and seals and checks of the copy's roll folder, all
// let go at one moment as the offload goes to write the copy's history.
// Each round offloads the card anew. Afterwards the chain names every
// generation each writer reported, under the numbers 1 to N, each file
// whole; nothing of ours lies beside the history or unnamed in it; our
// check passes and the reference tool verifies the folder.
TEST(HistoryWriters, OffloadSealsAndChecksOfOneHistoryAtOnce) {
  if (!test::can_mount()) GTEST_SKIP() << "needs root in a private mount namespace";
  const auto ref_shared = test::find_shared("tools/ascmhl-ref");
  if (!ref_shared.path) {
    if (ref_shared.required) {
      ADD_FAILURE() << ref_shared.why;
    } else {
      std::cerr << ref_shared.why << ": the folders are not judged by the reference tool\n";
    }
  }

  std::string faketime;
  for (const char* lib : {"/usr/lib/x86_64-linux-gnu/faketime/libfaketimeMT.so.1",
                          "/usr/lib/aarch64-linux-gnu/faketime/libfaketimeMT.so.1"})
    if (fs::exists(lib)) faketime = fmt::format("env LD_PRELOAD={} FAKETIME_DONT_FAKE_MONOTONIC=1", lib);
  if (faketime.empty()) std::cerr << "libfaketime is not installed: the wall clocks are not set apart\n";
  const std::string own = "unshare -p -f --mount-proc";  // a /proc of its own, as above
  const std::string other_boot = own + " -T --monotonic 86400 --boottime 86400";
  const std::string behind = faketime.empty() ? own : own + " " + faketime + " FAKETIME=-11m";
  const std::string ahead = faketime.empty() ? own : own + " " + faketime + " FAKETIME=+1h";
  struct Writer {
    std::string wrapper;
    std::string command;  // "offload" (the first), "seal" or "check"
  };
  struct Mix {
    const char* name;
    std::vector<Writer> writers;
  };
  const std::vector<Mix> mixes = {
      {"two", {{own, "offload"}, {behind, "seal"}}},
      {"three", {{other_boot, "offload"}, {ahead, "check"}, {own, "seal"}}},
      {"ten",
       {{ahead, "offload"},
        {own, "seal"},
        {behind, "check"},
        {other_boot, "seal"},
        {ahead, "check"},
        {own, "seal"},
        {behind, "seal"},
        {own, "check"},
        {ahead, "seal"},
        {other_boot, "check"}}},
  };

  TempDir dir;
  auto card = TempMount::tmpfs(16 * 1024 * 1024);
  auto dest = TempMount::tmpfs(64 * 1024 * 1024);
  const fs::path c = card.path();
  test::write_file(c / "CLIPS/A001C001.MOV", test::pattern_bytes(96 * 1024, 1));
  test::write_file(c / "CLIPS/A001C002.MOV", test::pattern_bytes(40 * 1024, 2));
  test::write_file(c / "SOUND/take1.wav", test::pattern_bytes(8 * 1024, 3));
  // The card's own history, begun by the reference tool when it is there.
  if (ref_shared.path) {
    std::string said;
    ASSERT_EQ(ref_status(*ref_shared.path, "create -h xxh64", c, &said), 0) << said;
  } else {
    auto sealed = test::run_probe({"seal", c.string()});
    ASSERT_TRUE(sealed.result()) << sealed.raw;
  }
  const std::size_t card_generations = parse_chain(c / "ascmhl/ascmhl_chain.xml").size();
  ASSERT_EQ(card_generations, 1u);

  Gate gate(dest.path() / "gate");
  ASSERT_TRUE(gate.shut());
  const std::string probe = test::shell_quote(TIRN_PROBE);
  const std::string env = fmt::format("export TIRN_DIT_TEST_HISTORY_GATE={} TIRN_DIT_LOGS={}\n",
                                      test::shell_quote(gate.file().string()),
                                      test::shell_quote((dir / "logs").string()));
  int roll_number = 0;
  for (const Mix& mix : mixes) {
    for (int round = 1; round <= 2; ++round) {
      SCOPED_TRACE(fmt::format("{} writers, round {}", mix.name, round));
      const std::string roll_name = fmt::format("A{:03}", ++roll_number);
      const fs::path roll = dest.path() / "P" / "2026-12-13" / roll_name;
      const nlohmann::json opts = {{"source", c.string()},     {"dests", {dest.path().string()}},
                                   {"min_copies", 1},          {"project", "P"},
                                   {"roll", roll_name},        {"operator", "dit"},
                                   {"date", "2026-12-13"},     {"again", true},
                                   {"yes", true}};
      test::write_file(dir / "opts.json", opts.dump());
      std::vector<fs::path> outputs;
      auto line = [&](std::size_t i) {
        const Writer& w = mix.writers[i];
        outputs.push_back(dir / fmt::format("{}-{}-{}.jsonl", mix.name, round, i));
        const std::string arg = w.command == "offload" ? (dir / "opts.json").string() : roll.string();
        return fmt::format("{} {} {} {} >{} 2>&1 &\n", w.wrapper, probe, w.command, test::shell_quote(arg),
                           test::shell_quote(outputs.back().string()));
      };
      // The offload first: once it waits at the gate, its copy is verified
      // and its reports written, and only the copy's history is left.
      Background offload(env + line(0) + "wait\n");
      ASSERT_TRUE(gate.wait_for(1, offload)) << test::read_file(outputs[0]);
      std::string script = env;
      for (std::size_t i = 1; i < mix.writers.size(); ++i) script += line(i);
      Background others(script + "wait\n");
      const bool all_there = gate.wait_for(mix.writers.size(), others);
      gate.open();
      offload.wait();
      others.wait();
      ASSERT_TRUE(gate.shut());
      ASSERT_TRUE(all_there) << "not every writer came to the gate";

      auto ends = last_lines(outputs);
      std::set<std::string> sealed;
      std::size_t checks = 0;
      for (std::size_t i = 0; i < ends.size(); ++i) {
        const Writer& w = mix.writers[i];
        const std::string said = w.wrapper + " " + w.command + ": " + test::read_file(outputs[i]);
        ASSERT_TRUE(ends[i].contains("result")) << said;
        const auto& result = ends[i]["result"];
        if (w.command == "offload") {
          EXPECT_EQ(result["safe"], true) << said;
        } else if (w.command == "seal") {
          sealed.insert(result["generation"].get<std::string>());
        } else {
          ++checks;
          EXPECT_FALSE(result["failed"].get<bool>()) << said;
        }
      }

      // The chain: the card's generation, then one of each writer's,
      // numbered 1 to N, each file whole.
      auto chain = parse_chain(roll / "ascmhl/ascmhl_chain.xml");
      std::sort(chain.begin(), chain.end(), [](const auto& a, const auto& b) { return a.sequence < b.sequence; });
      ASSERT_EQ(chain.size(), card_generations + mix.writers.size()) << "a generation is not in the chain";
      std::size_t transfers = 0, verified = 0;
      for (std::size_t i = 0; i < chain.size(); ++i) {
        EXPECT_EQ(chain[i].sequence, i + 1) << chain[i].path;
        if (i < card_generations) continue;
        const std::string text = test::read_file(roll / "ascmhl" / chain[i].path);
        if (sealed.erase(chain[i].path)) continue;
        if (element(text, "process") == "transfer") ++transfers;
        else if (element(text, "comment") == "verified by tirn-dit") ++verified;
        else ADD_FAILURE() << chain[i].path << " is no writer's:\n" << text;
      }
      EXPECT_EQ(sealed, std::set<std::string>{}) << "a seal reported a generation the chain does not name";
      EXPECT_EQ(transfers, 1u) << "the offload's generation is not in the chain";
      EXPECT_EQ(verified, checks) << "a check's generation is not in the chain";
      expect_chain_whole(roll);

      // Nothing of ours beside the history or unnamed in it.
      EXPECT_EQ(leftovers(roll), std::vector<std::string>{});
      // No lock file either: it goes with the last writer.
      std::set<std::string> named = {std::string(kChainFile)};
      for (const auto& e : chain) named.insert(e.path);
      for (const auto& e : fs::directory_iterator(roll / "ascmhl")) {
        EXPECT_TRUE(named.contains(e.path().filename().string())) << e.path() << " is left in the history";
      }
      for (const auto& e : fs::recursive_directory_iterator(roll)) {
        const std::string n = e.path().filename().string();
        EXPECT_FALSE(n.find(".tirndit-") != std::string::npos) << e.path() << " is left";
      }

      // Our check and the reference tool's verify take the folder.
      auto check = test::run_probe({"check", roll.string()});
      ASSERT_TRUE(check.result()) << check.raw;
      EXPECT_FALSE((*check.result())["failed"].get<bool>()) << check.raw;
      if (ref_shared.path) {
        std::string said;
        EXPECT_EQ(ref_status(*ref_shared.path, "verify", roll, &said), 0) << "the reference tool says:\n" << said;
      }
    }
  }
}

// A seal or check finds the history's lock held by another program: it
// says that it waits, goes on once the holder lets go, and ends at once,
// writing nothing, when a Stop comes first.
TEST(HistoryWriters, AHeldLockIsWaitedForAndAStopEndsTheWait) {
  struct Case {
    const char* command;
    bool stop;
  };
  for (const Case c : {Case{"seal", false}, Case{"seal", true}, Case{"check", false}, Case{"check", true}}) {
    SCOPED_TRACE(fmt::format("{}, {}", c.command, c.stop ? "stopped" : "let go"));
    TempDir dir;
    const fs::path root = dir / "S";
    test::write_file(root / "a.txt", "first take\n");
    ASSERT_TRUE(test::run_probe({"seal", root.string()}).result());
    const auto before = parse_chain(root / "ascmhl/ascmhl_chain.xml").size();

    OtherWriter other(root);
    ASSERT_TRUE(other.held());
    BackgroundProbe writer({c.command, root.string()});
    ASSERT_TRUE(writer.wait_for("waiting for another program writing the ASC MHL history of", 300s))
        << writer.output().raw;
    if (c.stop) writer.signal(SIGINT);
    else other.release();
    auto run = writer.finish(300s);
    const auto after = parse_chain(root / "ascmhl/ascmhl_chain.xml").size();
    if (c.stop) {
      EXPECT_NE(run.raw.find("stopped while waiting for another program writing the ASC MHL history of"),
                std::string::npos)
          << run.raw;
      EXPECT_EQ(after, before);
    } else {
      ASSERT_TRUE(run.result()) << run.raw;
      EXPECT_EQ(after, before + 1);
    }
    EXPECT_EQ(leftovers(root), std::vector<std::string>{});
    expect_chain_whole(root);
  }
}

// The reference tool, which takes no lock of ours, adds a generation while
// our seal or check writes (after ours read the chain): both stay in the
// chain under numbers of their own.
TEST(HistoryWriters, AGenerationAddedMeanwhileKeepsItsPlace) {
  TIRN_NEED_SHARED(ref, "tools/ascmhl-ref");
  for (const std::string command : {"seal", "check"}) {
    SCOPED_TRACE(command);
    TempDir dir;
    const fs::path root = dir / "S";
    test::write_file(root / "a.txt", "first take\n");
    test::write_file(root / "sub/b.bin", test::pattern_bytes(4096, 5));
    ASSERT_EQ(ref_status(ref, "create -h xxh64", root), 0);

    int created = -1;
    std::string said;
    set_history_write_hook([&](std::string_view step) {
      if (step == "generation" && created < 0) created = ref_status(ref, "create -h xxh64", root, &said);
    });
    auto sink = std::make_shared<Lines>();
    if (command == "seal") {
      auto r = seal_folder(root.string(), HashAlgorithm::xxh64, sink);
      EXPECT_TRUE(r) << (r ? "" : r.error());
    } else {
      auto r = verify_folder(root.string(), true, sink);
      ASSERT_TRUE(r) << r.error();
      EXPECT_EQ(r->problems, std::vector<std::string>{});
    }
    set_history_write_hook({});
    ASSERT_EQ(created, 0) << said;

    auto chain = parse_chain(root / "ascmhl/ascmhl_chain.xml");
    EXPECT_EQ(chain.size(), 3u) << "the chain lost a generation";
    expect_chain_whole(root);
    EXPECT_EQ(leftovers(root), std::vector<std::string>{});
    ASSERT_EQ(ref_status(ref, "verify", root, &said), 0) << said;
  }
}

// At every step of a seal's or a check's write, and after a kill there, the
// reference tool's verify and diff answer as they did before the write: a
// history it began stays whole, and a folder without one has none until
// our generation stands. The next run of ours clears what the kill left,
// and the reference tool's create then records no file of ours.
TEST(HistoryWriters, TheReferenceToolAnswersAsBeforeDuringAndAfterAKill) {
  TIRN_NEED_SHARED(ref, "tools/ascmhl-ref");
  struct Case {
    bool history;  // begun by the reference tool
    const char* command;
  };
  const std::vector<std::string> steps = {"locked", "generation", "chain"};
  for (const Case c : {Case{true, "seal"}, Case{true, "check"}, Case{false, "seal"}}) {
    SCOPED_TRACE(fmt::format("{} {}", c.history ? "history" : "no history", c.command));
    // Once our generation stands in the folder's history, it is a history
    // that verifies (the tool takes a generation the chain does not name
    // yet); before that, the folder is as it was. A first history stands
    // only whole.
    auto expected = [&](std::string_view at, int before) {
      return at == "chain" || (c.history && at == "generation") ? 0 : before;
    };
    auto fresh = [&](const fs::path& root) {
      std::error_code ec;
      fs::remove_all(root, ec);
      test::write_file(root / "a.txt", "first take\n");
      test::write_file(root / "sub/b.bin", test::pattern_bytes(4096, 5));
      return !c.history || ref_status(ref, "create -h xxh64", root) == 0;
    };
    TempDir dir;
    const fs::path root = dir / "S";
    ASSERT_TRUE(fresh(root));
    const int verify_before = ref_status(ref, "verify", root);
    const int diff_before = ref_status(ref, "diff", root);

    // During the write.
    std::vector<std::string> wrong, seen;
    set_history_write_hook([&](std::string_view at) {
      seen.emplace_back(at);
      std::string said;
      if (int v = ref_status(ref, "verify", root, &said); v != expected(at, verify_before))
        wrong.push_back(fmt::format("verify at {}: {}\n{}", at, v, said));
      if (int d = ref_status(ref, "diff", root, &said); d != expected(at, diff_before))
        wrong.push_back(fmt::format("diff at {}: {}\n{}", at, d, said));
      if (!c.history && !no_history_or_whole(ref, root, &said))
        wrong.push_back(fmt::format("at {}: a history folder that is no whole history\n{}", at, said));
    });
    auto sink = std::make_shared<Lines>();
    if (std::string_view(c.command) == "seal") {
      EXPECT_TRUE(seal_folder(root.string(), HashAlgorithm::xxh64, sink));
    } else {
      EXPECT_TRUE(verify_folder(root.string(), true, sink));
    }
    set_history_write_hook({});
    EXPECT_EQ(wrong, std::vector<std::string>{});
    EXPECT_EQ(seen, steps) << "a step of the write was passed over";

    // A kill at each step, in a folder as it was before.
    for (const auto& step : steps) {
      SCOPED_TRACE("killed at " + step);
      ASSERT_TRUE(fresh(root));
      auto killed = test::run_probe({c.command, root.string()}, {"TIRN_DIT_TEST_HISTORY_KILL=" + step});
      EXPECT_FALSE(killed.result()) << "the kill did not come: " << killed.raw;
      std::string said;
      EXPECT_EQ(ref_status(ref, "verify", root, &said), expected(step, verify_before)) << said;
      EXPECT_EQ(ref_status(ref, "diff", root, &said), expected(step, diff_before)) << said;
      for (const auto& e : fs::directory_iterator(root)) {
        const std::string n = e.path().filename().string();
        EXPECT_TRUE(n == "ascmhl" || !n.starts_with("ascmhl")) << n << " is left beside the history";
      }
      if (!c.history) {
        EXPECT_TRUE(no_history_or_whole(ref, root, &said)) << "a history folder that is no whole history:\n"
                                                           << said;
        EXPECT_FALSE(fs::exists(root / "ascmhl" / kHistoryLockFile)) << "a first history brought a lock file";
      }

      // The next run finishes or undoes it, what was built beside the
      // folder included, and leaves no lock file.
      auto next = test::run_probe({c.command, root.string()});
      ASSERT_TRUE(next.result()) << next.raw;
      EXPECT_EQ(leftovers(root), std::vector<std::string>{});
      EXPECT_EQ(leftovers(dir.path()), std::vector<std::string>{});
      EXPECT_FALSE(fs::exists(root / "ascmhl" / kHistoryLockFile)) << "a lock file is left with no writer";
      expect_chain_whole(root);
      EXPECT_EQ(ref_status(ref, "verify", root, &said), 0) << said;
      EXPECT_EQ(ref_status(ref, "create -h xxh64", root, &said), 0) << said;
      auto newest = parse_chain(root / "ascmhl/ascmhl_chain.xml");
      ASSERT_FALSE(newest.empty());
      std::istringstream generation(test::read_file(root / "ascmhl" / newest.back().path));
      for (std::string line; std::getline(generation, line);) {
        EXPECT_FALSE(line.find("<path") != std::string::npos && line.find("tirndit") != std::string::npos)
            << "the reference tool recorded a file of ours: " << line;
      }
    }
  }
}

// What a start cut off beside the history left (an earlier version began a
// first history in a folder of its own and moved the history folder's
// contents into it) is settled by the next check or seal, whatever that
// run then writes: what the history folder held goes back, the rest goes.
TEST(HistoryWriters, AStartCutBesideTheHistoryIsFinishedByTheNextCheck) {
  TIRN_NEED_SHARED(ref, "tools/ascmhl-ref");
  for (const std::string command : {"check", "seal"}) {
    SCOPED_TRACE(command);
    TempDir dir;
    const fs::path root = dir / "S";
    test::write_file(root / "a.txt", "first take\n");
    ASSERT_TRUE(test::run_probe({"seal", root.string()}).result());
    // The history as the cut start left it: built whole beside the folder,
    // with the .DS_Store the history folder held, and no history folder.
    fs::rename(root / "ascmhl", root / "ascmhl.tirndit-tmp");
    test::write_file(root / "ascmhl.tirndit-tmp/.DS_Store", "finder");
    auto run = test::run_probe({command, root.string()});
    EXPECT_EQ(leftovers(root), std::vector<std::string>{}) << run.raw;
    EXPECT_TRUE(fs::exists(root / "ascmhl/.DS_Store")) << "what the history folder held was lost";
    if (command == "seal") {
      ASSERT_TRUE(run.result()) << run.raw;
      std::string said;
      EXPECT_EQ(ref_status(ref, "verify", root, &said), 0) << said;
      expect_chain_whole(root);
    }
  }
}

// The paths a generation records, as the lines that name them.
std::vector<std::string> recorded_paths(const fs::path& generation) {
  std::vector<std::string> out;
  std::istringstream in(test::read_file(generation));
  for (std::string line; std::getline(in, line);)
    if (line.find("<path") != std::string::npos) out.push_back(line);
  return out;
}

// The reference tool's create, run on a copy of `root` as it stands: it
// answers 0 and records no file of ours in any history it writes.
void expect_create_takes_nothing_of_ours(const fs::path& ref, const fs::path& root, const std::string& where) {
  TempDir copy;
  const fs::path there = copy / root.filename();
  fs::copy(root, there, fs::copy_options::recursive | fs::copy_options::copy_symlinks);
  std::string said;
  EXPECT_EQ(ref_status(ref, "create -h xxh64", there, &said), 0) << where << ":\n" << said;
  for (auto it = fs::recursive_directory_iterator(there); it != fs::recursive_directory_iterator(); ++it) {
    if (it->path().filename() != "ascmhl_chain.xml") continue;
    auto chain = parse_chain(it->path());
    if (chain.empty()) continue;
    for (const auto& line : recorded_paths(it->path().parent_path() / chain.back().path)) {
      EXPECT_EQ(line.find("tirndit"), std::string::npos) << where << ": the reference tool recorded a file of ours: "
                                                           << line;
    }
  }
}

// The first seal of a folder inside a history the reference tool began:
// at every step of the write, after a kill at each step, and once it is
// done, the reference tool's verify, diff and create of the outer folder
// answer as they did before it; the next run of ours clears what a kill
// left and nothing of ours stays in either history folder.
TEST(HistoryWriters, AFirstHistoryInsideAnotherIsHiddenUntilItStands) {
  TIRN_NEED_SHARED(ref, "tools/ascmhl-ref");
  const std::vector<std::string> steps = {"locked", "generation", "chain"};
  TempDir dir;
  const fs::path outer = dir / "S";
  const fs::path sub = outer / "sub";
  auto fresh = [&] {
    std::error_code ec;
    fs::remove_all(outer, ec);
    test::write_file(outer / "a.txt", "first take\n");
    test::write_file(sub / "b.bin", test::pattern_bytes(4096, 5));
    test::write_file(sub / "deeper/c.bin", test::pattern_bytes(1024, 6));
    return ref_status(ref, "create -h xxh64", outer) == 0;
  };
  auto ours_left = [&] {
    std::vector<std::string> out;
    for (const fs::path& history : {outer / "ascmhl", sub / "ascmhl"}) {
      std::error_code ec;
      for (const auto& e : fs::directory_iterator(history, ec)) {
        const std::string n = e.path().filename().string();
        if (n.ends_with(".tirndit-tmp")) out.push_back(e.path().string());
      }
    }
    return out;
  };
  ASSERT_TRUE(fresh());
  const int verify_before = ref_status(ref, "verify", outer);
  const int diff_before = ref_status(ref, "diff", outer);
  ASSERT_EQ(verify_before, 0);

  std::vector<std::string> wrong, seen;
  set_history_write_hook([&](std::string_view at) {
    seen.emplace_back(at);
    std::string said;
    if (int v = ref_status(ref, "verify", outer, &said); v != verify_before)
      wrong.push_back(fmt::format("verify at {}: {}\n{}", at, v, said));
    if (int d = ref_status(ref, "diff", outer, &said); d != diff_before)
      wrong.push_back(fmt::format("diff at {}: {}\n{}", at, d, said));
    expect_create_takes_nothing_of_ours(ref, outer, fmt::format("create at {}", at));
  });
  auto sink = std::make_shared<Lines>();
  EXPECT_TRUE(seal_folder(sub.string(), HashAlgorithm::xxh64, sink));
  set_history_write_hook({});
  EXPECT_EQ(wrong, std::vector<std::string>{});
  EXPECT_EQ(seen, steps) << "a step of the write was passed over";
  EXPECT_EQ(parse_chain(sub / "ascmhl/ascmhl_chain.xml").size(), 1u);
  EXPECT_EQ(ours_left(), std::vector<std::string>{});

  for (const auto& step : steps) {
    SCOPED_TRACE("killed at " + step);
    ASSERT_TRUE(fresh());
    auto killed = test::run_probe({"seal", sub.string()}, {"TIRN_DIT_TEST_HISTORY_KILL=" + step});
    EXPECT_FALSE(killed.result()) << "the kill did not come: " << killed.raw;
    std::string said;
    EXPECT_EQ(ref_status(ref, "verify", outer, &said), verify_before) << said;
    EXPECT_EQ(ref_status(ref, "diff", outer, &said), diff_before) << said;
    expect_create_takes_nothing_of_ours(ref, outer, "create after the kill");
    EXPECT_EQ(leftovers(outer), std::vector<std::string>{});
    EXPECT_EQ(leftovers(sub), std::vector<std::string>{});

    // The next check of the outer folder clears what the kill left.
    auto next = test::run_probe({"check", outer.string()});
    ASSERT_TRUE(next.result()) << next.raw;
    EXPECT_FALSE((*next.result())["failed"].get<bool>()) << next.raw;
    EXPECT_EQ(ours_left(), std::vector<std::string>{});
    EXPECT_EQ(ref_status(ref, "verify", outer, &said), 0) << said;
    EXPECT_EQ(ref_status(ref, "verify", sub, &said), step == "chain" ? 0 : 30) << said;
  }
}

// A folder inside a history that is bound there from elsewhere on the same
// file system: same device number, another mount, so nothing can be renamed
// into it from above. Its first seal is built in place, and stands.
TEST(HistoryWriters, AFirstHistoryInABoundFolderInsideAnotherStands) {
  if (!test::can_mount()) GTEST_SKIP() << "needs root in a private mount namespace";
  auto drive = TempMount::tmpfs(16 * 1024 * 1024);
  const fs::path outer = drive.path() / "S";
  test::write_file(outer / "a.txt", "first take\n");
  test::write_file(drive.path() / "elsewhere/b.bin", test::pattern_bytes(4096, 5));
  auto sink = std::make_shared<Lines>();
  ASSERT_TRUE(seal_folder(outer.string(), HashAlgorithm::xxh64, sink));
  fs::create_directories(outer / "sub");
  ASSERT_EQ(::mount((drive.path() / "elsewhere").c_str(), (outer / "sub").c_str(), nullptr, MS_BIND, nullptr), 0);
  struct Unbind {
    fs::path at;
    ~Unbind() { ::umount2(at.c_str(), MNT_DETACH); }
  } unbind{outer / "sub"};
  auto sealed = seal_folder((outer / "sub").string(), HashAlgorithm::xxh64, sink);
  ASSERT_TRUE(sealed) << sealed.error();
  EXPECT_EQ(parse_chain(outer / "sub/ascmhl/ascmhl_chain.xml").size(), 1u);
  for (const auto& e : fs::directory_iterator(drive.path()))
    EXPECT_FALSE(e.path().filename().string().ends_with(".tirndit-tmp")) << e.path();
}

// A history folder inside a checked or sealed folder that holds nothing
// but what a cut first write of ours left (the lock, the empty chain it
// begins with, temporaries) is taken away by the next check or seal of the
// outer folder, or by the next seal of the folder itself; what else it
// holds stays. The reference tool then answers as before, or takes the
// folder's new history.
TEST(HistoryWriters, AHistoryFolderHoldingOnlyOursIsClearedByTheNextRun) {
  TIRN_NEED_SHARED(ref, "tools/ascmhl-ref");
  struct Case {
    const char* name;
    std::vector<std::string> files;  // in sub/ascmhl
  };
  const std::string lock(kHistoryLockFile);
  const std::vector<Case> cases = {
      {"the lock alone", {lock}},
      {"the lock and the empty chain", {lock, "ascmhl_chain.xml"}},
      {"the empty chain and a staged generation",
       {lock, "ascmhl_chain.xml", "0001_sub_2026-12-14_120000Z.mhl.0123abcd.tirndit-tmp"}},
      {"a staged chain", {lock, "ascmhl_chain.xml.0123abcd.tirndit-tmp"}},
      {"a stray file beside the empty chain", {lock, "ascmhl_chain.xml", ".DS_Store"}},
  };
  // The outer folder with the reference tool's history, copied for each run.
  TempDir made;
  test::write_file(made / "S/a.txt", "first take\n");
  test::write_file(made / "S/sub/b.bin", test::pattern_bytes(4096, 5));
  ASSERT_EQ(ref_status(ref, "create -h xxh64", made / "S"), 0);
  for (const auto& c : cases) {
    for (const std::string run : {"check of the outer folder", "seal of the outer folder", "seal of the folder"}) {
      SCOPED_TRACE(fmt::format("{}, {}", c.name, run));
      TempDir dir;
      const fs::path outer = dir / "S";
      const fs::path sub = outer / "sub";
      fs::copy(made / "S", outer, fs::copy_options::recursive);
      const bool stray = std::find(c.files.begin(), c.files.end(), ".DS_Store") != c.files.end();
      if (stray) test::write_file(sub / "ascmhl/.DS_Store", "finder");
      // A history folder that holds only a stray file is a broken history
      // to the reference tool.
      const int before = stray ? 32 : 0;
      std::string said;
      for (const auto& f : c.files) {
        if (f == ".DS_Store") continue;
        test::write_file(sub / "ascmhl" / f, f == "ascmhl_chain.xml" ? render_chain({}) : std::string("cut"));
      }

      const bool folder = run.ends_with("the folder");
      const bool seal = run.starts_with("seal");
      auto r = test::run_probe({seal ? "seal" : "check", (folder ? sub : outer).string()});
      ASSERT_TRUE(r.result()) << r.raw;
      if (folder && seal) {
        // Sealed: the folder's own history, and nothing else of ours.
        EXPECT_EQ(ref_status(ref, "verify", outer, &said), 0) << said;
        expect_chain_whole(sub);
        EXPECT_EQ(leftovers(sub), std::vector<std::string>{});
        continue;
      }
      EXPECT_EQ(ref_status(ref, "verify", outer, &said), before) << said;
      EXPECT_EQ(ref_status(ref, "diff", outer, &said), before) << said;
      if (stray) {
        EXPECT_EQ(test::read_file(sub / "ascmhl/.DS_Store"), "finder");
        EXPECT_EQ(std::distance(fs::directory_iterator(sub / "ascmhl"), fs::directory_iterator()), 1)
            << "something of ours is left beside the stray file";
      } else {
        EXPECT_FALSE(fs::exists(sub / "ascmhl")) << "the history folder of nothing stays";
      }
      if (seal) expect_chain_whole(outer);
    }
  }
}

// A seal or a check of a history folder, or of a folder inside one, would
// write a history into a history: refused, naming the folder to choose.
TEST(HistoryWriters, AHistoryFolderIsNotSealedOrChecked) {
  TempDir dir;
  const fs::path root = dir / "sound day1";
  test::write_file(root / "a.wav", "take\n");
  ASSERT_TRUE(test::run_probe({"seal", root.string()}).result());
  test::write_file(root / "ascmhl/notes/n.txt", "note\n");
  const auto before = parse_chain(root / "ascmhl/ascmhl_chain.xml");
  for (const std::string inside : {"ascmhl", "ascmhl/notes"}) {
    for (const std::string command : {"seal", "check"}) {
      SCOPED_TRACE(command + " " + inside);
      auto run = test::run_probe({command, (root / inside).string()});
      ASSERT_TRUE(run.error()) << run.raw;
      EXPECT_NE(run.error()->find("Choose " + display_path(root) + " instead"), std::string::npos) << *run.error();
      EXPECT_FALSE(fs::exists(root / inside / "ascmhl"));
    }
  }
  EXPECT_EQ(parse_chain(root / "ascmhl/ascmhl_chain.xml").size(), before.size());
}

// A generation in a history folder that the chain does not name goes back
// into the chain only where our own records prove it was written for this
// folder: a write of ours cut between its generation and its chain leaves
// beside the chain the one it was about to put in place, which names it by
// its C4. Any other is kept as it is and named by the check, which holds
// the files against it too and does not pass while it disagrees with them,
// as the reference tool does not: a generation copied in from another
// folder's history (its files held other bytes), one of ours whose chain
// another program replaced with one read before ours was added (it takes
// no lock), and one that does not read to its end. On tmpfs, ext4, exFAT
// and NTFS drives.
TEST(HistoryWriters, AGenerationTheChainDoesNotNameIsTakenBackOnlyOnOurProof) {
  if (!test::can_mount()) GTEST_SKIP() << "needs root in a private mount namespace";
  const auto ref = test::find_shared("tools/ascmhl-ref");
  std::vector<std::pair<std::string, std::function<TempMount()>>> drives = {
      {"tmpfs", [] { return TempMount::tmpfs(16 * 1024 * 1024); }}};
  for (const auto& [kind, fstype] : {std::pair{"ext4", "ext4"}, std::pair{"exFAT", "exfat-fuse"},
                                     std::pair{"NTFS", "ntfs-3g"}}) {
    if (TempMount::can_make(fstype)) drives.emplace_back(kind, [fstype] { return TempMount::loop(fstype, 16); });
    else std::cout << "[  SKIPPED ] the " << kind << " drive: needs its tools and, for FUSE, /dev/fuse\n";
  }
  enum class Left { our_cut_write, chain_replaced_by_another, from_another_folder, cut_short };
  struct Case {
    const char* name;
    Left left;
    bool taken_back;
    bool check_fails;
    int ref_verify;  // the reference tool's verify, -1: it fails in some way
  };
  const Case cases[] = {
      {"a write of ours cut before its chain", Left::our_cut_write, true, false, 0},
      {"ours, left out of a chain another program rewrote", Left::chain_replaced_by_another, false, false, 0},
      {"another folder's, copied in", Left::from_another_folder, false, true, 11},
      {"one that does not read to its end", Left::cut_short, false, true, -1},
  };
  for (const auto& [kind, make] : drives) {
    TempMount drive = make();
    int k = 0;
    for (const auto& c : cases) {
      SCOPED_TRACE(fmt::format("{}, {}", kind, c.name));
      const std::string tag = std::to_string(++k);
      const fs::path root = drive.path() / ("R" + tag);
      const fs::path history = root / "ascmhl";
      auto sink = std::make_shared<Lines>();
      // The roll's notes are sealed first, its clip then: the clip's
      // reference is in its second generation.
      test::write_file(root / "notes.txt", "day one\n");
      ASSERT_TRUE(seal_folder(root.string(), HashAlgorithm::xxh64, sink));
      test::write_file(root / "clip1.mov", test::pattern_bytes(3000, 1));
      const auto first = parse_chain(history / "ascmhl_chain.xml");
      auto second = seal_folder(root.string(), HashAlgorithm::xxh64, sink);
      ASSERT_TRUE(second) << second.error();
      std::vector<ChainEntry> chain = first;
      std::string unnamed = second->generation;
      std::string bytes = test::read_file(history / unnamed);
      const ChainEntry ours = parse_chain(history / "ascmhl_chain.xml").back();
      switch (c.left) {
        case Left::our_cut_write:
          // The chain the write was about to put in place, beside it.
          test::write_file(history / "ascmhl_chain.xml.0123456789abcdef.tirndit-tmp",
                           render_chain({first.front(), ours}));
          break;
        case Left::chain_replaced_by_another: {
          std::string theirs = bytes;
          const std::string tool = "<tool version=\"2.1.1\">tirn-dit</tool>";
          theirs.replace(theirs.find(tool), tool.size(), "<tool version=\"1\">another</tool>");
          const std::string name = fmt::format("0002_R{}_2030-01-01_000000Z.mhl", tag);
          test::write_file(history / name, theirs);
          chain.push_back({2, name, c4_id(theirs)});
          break;
        }
        case Left::from_another_folder: {
          // The second generation is named as it should be; another
          // folder's first one, of a clip of the same name with other
          // bytes, comes beside it.
          chain.push_back(ours);
          const fs::path other = drive.path() / ("G" + tag);
          test::write_file(other / "notes.txt", "day one\n");
          test::write_file(other / "clip1.mov", test::pattern_bytes(3000, 2));
          auto sealed = seal_folder(other.string(), HashAlgorithm::xxh64, sink);
          ASSERT_TRUE(sealed) << sealed.error();
          unnamed = sealed->generation;
          bytes = test::read_file(other / "ascmhl" / unnamed);
          test::write_file(history / unnamed, bytes);
          break;
        }
        case Left::cut_short:
          bytes.resize(bytes.size() / 2);
          test::write_file(history / unnamed, bytes);
          break;
      }
      ASSERT_TRUE(write_chain(history / "ascmhl_chain.xml", chain));
      std::string ref_said;
      const int ref_before = ref.path ? ref_status(*ref.path, "verify", root, &ref_said) : 0;

      auto check = verify_folder(root.string(), true, sink);
      ASSERT_TRUE(check) << check.error();
      const auto after = parse_chain(history / "ascmhl_chain.xml");
      ASSERT_TRUE(fs::exists(history / unnamed)) << unnamed << " was renamed or removed";
      EXPECT_EQ(test::read_file(history / unnamed), bytes) << "the generation was changed";
      const bool named =
          std::any_of(after.begin(), after.end(), [&](const ChainEntry& e) { return e.path == unnamed; });
      EXPECT_EQ(named, c.taken_back);
      if (c.taken_back) {
        ASSERT_EQ(after.size(), 3u) << "the first, ours and the check's";
        EXPECT_EQ(after[1].path, unnamed);
        EXPECT_EQ(after[1].c4, c4_id(bytes));
        EXPECT_EQ(leftovers(root), std::vector<std::string>{});
      } else {
        EXPECT_EQ(after.size(), chain.size() + 1) << "only the check's generation is new";
        const std::string note = "ascmhl/" + unnamed + " lies in the history folder, but its chain does not name it";
        EXPECT_TRUE(std::any_of(sink->lines.begin(), sink->lines.end(),
                                [&](const std::string& l) { return l.starts_with(note); }))
            << "the check does not name " << unnamed;
      }
      EXPECT_EQ(check->failed, c.check_fails) << fmt::format("{}", fmt::join(check->problems, "\n"));
      if (c.check_fails) {
        EXPECT_TRUE(std::any_of(check->problems.begin(), check->problems.end(),
                                [&](const std::string& p) { return p.find("ascmhl/" + unnamed) != std::string::npos; }))
            << fmt::format("{}", fmt::join(check->problems, "\n"));
      }
      if (c.left == Left::from_another_folder) {
        EXPECT_NE(std::find(check->problems.begin(), check->problems.end(),
                            "hash changed: clip1.mov (against ascmhl/" + unnamed + ", which the chain does not name)"),
                  check->problems.end())
            << fmt::format("{}", fmt::join(check->problems, "\n"));
      }
      expect_chain_whole_but(root, c.taken_back ? std::string() : unnamed);
      // The reference tool's verify, before the check and after it: as
      // the case says, and the check's verdict agrees with it.
      if (ref.path) {
        std::string said;
        const int now = ref_status(*ref.path, "verify", root, &said);
        for (const auto& [when, status, text] :
             {std::tuple{"before", ref_before, ref_said}, std::tuple{"after", now, said}}) {
          if (c.ref_verify >= 0) {
            EXPECT_EQ(status, c.ref_verify) << when << " the check, the reference tool says:\n" << text;
          } else {
            EXPECT_NE(status, 0) << when << " the check, the reference tool says:\n" << text;
          }
          EXPECT_EQ(status != 0, check->failed) << when << ": the check and the reference tool disagree";
        }
      }
    }
  }
}

// A history folder that is a link is neither read nor written through by a
// check or a seal, wherever it leads (another folder's history, the roll's
// own clips): refused with the reason, the place it leads to unchanged. A
// link to a history folder, given as the folder to seal or check, is that
// history folder, and refused as one.
TEST(HistoryWriters, AHistoryFolderThatIsALinkIsNotWrittenThrough) {
  if (!test::can_mount()) GTEST_SKIP() << "needs root in a private mount namespace";
  auto drive = TempMount::tmpfs(16 * 1024 * 1024);
  const fs::path other = drive.path() / "other";
  const fs::path r = drive.path() / "R";
  test::write_file(other / "o.txt", "another roll\n");
  test::write_file(r / "CLIPS/a.mov", "clip\n");
  ASSERT_TRUE(test::run_probe({"seal", other.string()}).result());
  // Every path below the drive with its bytes: what must stay as it is.
  auto tree = [&](const fs::path& top) {
    std::map<std::string, std::string> out;
    for (auto it = fs::recursive_directory_iterator(top); it != fs::recursive_directory_iterator(); ++it)
      out[it->path().string()] = it->is_regular_file() && !it->is_symlink() ? test::read_file(it->path()) : "";
    return out;
  };
  struct Case {
    const char* name;
    std::function<fs::path()> make;  // the folder to seal or check
    std::string why;
  };
  const std::vector<Case> cases = {
      {"a link to another folder's history",
       [&] {
         fs::create_directory_symlink(other / "ascmhl", r / "ascmhl");
         return r;
       },
       "is a symbolic link to " + (other / "ascmhl").string() + ", not a folder inside " + r.string()},
      {"a link to the roll's clips",
       [&] {
         fs::create_directory_symlink("CLIPS", r / "ascmhl");
         return r;
       },
       "is a symbolic link to CLIPS, not a folder inside " + r.string()},
      {"a history further down that is a link",
       [&] {
         fs::create_directories(r / "CLIPS");
         fs::create_directory_symlink(other / "ascmhl", r / "CLIPS/ascmhl");
         return r;
       },
       "is a symbolic link to " + (other / "ascmhl").string() + ", not a folder inside " + (r / "CLIPS").string()},
      {"a link to a history folder, given as the folder",
       [&] {
         fs::create_directory_symlink(other / "ascmhl", drive.path() / "L");
         return drive.path() / "L";
       },
       "Choose " + other.string() + " instead"},
  };
  for (const auto& c : cases) {
    for (const std::string command : {"seal", "check"}) {
      SCOPED_TRACE(fmt::format("{}: {}", c.name, command));
      std::error_code ec;
      fs::remove(r / "ascmhl", ec);
      fs::remove(r / "CLIPS/ascmhl", ec);
      fs::remove(drive.path() / "L", ec);
      const fs::path folder = c.make();
      const auto before = tree(drive.path());
      auto run = test::run_probe({command, folder.string()});
      ASSERT_TRUE(run.error()) << run.raw;
      EXPECT_NE(run.error()->find(c.why), std::string::npos) << *run.error();
      EXPECT_EQ(tree(drive.path()), before) << "something was written";
    }
  }
}

}  // namespace
}  // namespace tirn
