// Job reporting: the sink a job reports through, the throttled progress
// state of one job, and the process-wide stop flag.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

namespace tirn {

enum class Style : std::uint8_t { plain = 0, dim = 1, warn = 2, good = 3, bad = 4, head = 5 };

// "plain", "dim", "warn", "good", "bad" or "head".
const char* style_name(Style s);

struct Snapshot {
  std::string phase;
  std::int64_t done = 0;
  std::int64_t total = 1;
  double rate = 0;
  double eta = 0;
  std::string file;
  std::uint64_t item = 0;
  std::uint64_t items = 0;
  bool finished = false;
};

namespace ev {
struct Phase {
  std::string phase;  // "scan", "copy", "verify", "clips" or "report"
};
struct Scanned {
  std::uint64_t files = 0;
  std::int64_t bytes = 0;
  std::string camera;
  std::uint64_t skipped = 0;
  std::vector<std::string> warnings;
};
struct Checked {
  std::string label;
  std::optional<std::uint64_t> index;  // absent for the card
  bool ok = false;
  std::uint64_t problems = 0;
};
struct DestFailed {
  std::uint64_t index = 0;
  std::string name;
  std::string why;
};
struct Done {
  std::string result;  // "PASS" or "FAIL"
  bool safe = false;
  std::vector<std::string> verified;
  std::string message;
  std::optional<std::string> report;
  std::uint64_t files = 0;
  std::int64_t bytes = 0;
  double copy_secs = 0;
  double verify_secs = 0;
  std::string hash;
  std::vector<std::string> warnings;
};
}  // namespace ev

using JobEvent = std::variant<ev::Phase, ev::Scanned, ev::Checked, ev::DestFailed, ev::Done>;

// The tag written under "type": "phase", "scanned", "checked", "dest_failed", "done".
const char* event_type(const JobEvent& e);

// JSON forms shared by every sink that serialises: keys sorted, absent
// optionals as null, non-finite numbers as null, every text made valid UTF-8.
nlohmann::json snapshot_json(const Snapshot& s);
nlohmann::json event_json(const JobEvent& e);
// Dumps compactly; invalid UTF-8 is replaced, never thrown on.
std::string dump_json(const nlohmann::json& j, int indent = -1);

// The sink of a job. Called from several threads at once; implementations
// guard their own state. The core holds it through a shared handle.
class Ui {
 public:
  virtual ~Ui() = default;
  virtual void log(Style style, const std::string& line) = 0;
  virtual void progress(const Snapshot& snapshot) = 0;
  virtual void event(const JobEvent& event) = 0;
  virtual bool confirm(const std::string& question) = 0;
};

using UiRef = std::shared_ptr<Ui>;

// Process-wide stop flag: the shell sets it, the core only loads it.
extern std::atomic<bool> cancel_requested;

inline bool stop_requested() { return cancel_requested.load(); }

// Throttled progress of one job: at most about four snapshots a second,
// plus one whenever done reaches total, plus one final snapshot per phase.
class Progress {
 public:
  explicit Progress(UiRef ui);

  void start_phase(const std::string& label, std::int64_t total);
  void set_file(const std::string& name);
  void set_item(const std::string& name, std::uint64_t item, std::uint64_t items);
  void add(std::uint64_t bytes);
  void finish();
  // Builds a snapshot of the current state; takes the lock itself.
  Snapshot snapshot(bool finished) const;

 private:
  using Clock = std::chrono::steady_clock;
  Snapshot snapshot_locked(bool finished) const;

  UiRef ui_;
  mutable std::mutex mu_;
  std::string phase_;
  std::string file_;
  Clock::time_point started_;
  std::optional<Clock::time_point> last_sent_;
  std::int64_t total_ = 1;
  std::int64_t done_ = 0;
  std::uint64_t item_ = 0;
  std::uint64_t items_ = 0;
  bool open_ = false;
};

using ProgressRef = std::shared_ptr<Progress>;

}  // namespace tirn
