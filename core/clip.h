// The clip check: after an offload has verified its copies, every video clip
// of the card is opened once with the outside program ffprobe, which reports
// the clip's duration and the description of its video stream. The check
// never fails: a clip that does not open, or opens without a duration,
// becomes a note, and a computer without ffprobe gets one note saying so.
//
// The clips are probed side by side, one ffprobe per core, on threads the
// check starts and waits for; it returns on the caller's thread. Each probe
// has a time limit, so a damaged clip or a stalling card cannot hold the
// offload after its copies are verified, and a stop request ends the check
// at once: the probes under way are killed and the clips without a finished
// probe are named in one note.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "scan.h"
#include "ui.h"

namespace tirn {

// What the check learned about one clip.
struct ClipInfo {
  std::string path;                  // relative to the card, as in the file list
  std::optional<std::string> res;    // "{width}x{height}" of the video stream
  std::optional<std::string> fps;    // the stream's r_frame_rate, e.g. "25/1"
  std::optional<std::string> codec;  // codec_name, else codec_tag_string
  std::uint64_t size = 0;            // from the card's file list
  double duration = 0;               // seconds; 0 when missing or unreadable

  bool operator==(const ClipInfo&) const = default;
};

// The result: every probed clip in card order, and the problems in clip
// order. A stopped check lists only the clips whose probe finished; its last
// note names the others.
struct ClipCheck {
  std::vector<ClipInfo> clips;
  std::vector<std::string> notes;
  bool stopped = false;
};

// The single note of a computer without ffprobe.
inline constexpr std::string_view kNoFfprobeNote =
    "ffprobe not installed, clips were not opened (install ffmpeg to add the clip check)";

// How long one probe may run before it is killed and its clip counts as not
// opening.
inline constexpr std::chrono::milliseconds kProbeTimeLimit{60'000};

// The label of the clip check's progress phase, six characters like the
// offload's own.
inline constexpr std::string_view kClipsPhase = "clips ";

// How one check runs.
struct ClipCheckRun {
  // The time limit of each single run of ffprobe.
  std::chrono::milliseconds limit = kProbeTimeLimit;
  // Probes at once; 0 is one per core.
  unsigned probes = 0;
  // When set, receives the phase "clips ": done and total are bytes of the
  // clips probed and of all clips, item and items the clip most lately
  // started and the number of clips.
  ProgressRef progress;
  // When set and found true, the check stops (see above). The check only
  // loads it.
  const std::atomic<bool>* stop = nullptr;
};

// A file whose lower-cased path ends with ".mxf", ".mov", ".mp4", ".mts",
// ".m2ts" or ".avi".
bool is_clip(const FileEntry& file);

// The first folder, in list order, that holds a regular file named "ffprobe"
// (links followed, permissions not examined), joined with "ffprobe".
std::optional<std::filesystem::path> find_ffprobe(const std::vector<std::filesystem::path>& folders);

// The folders searched for ffprobe: those of PATH in order (an empty or
// relative entry is relative to the current folder), then "/opt/homebrew/bin",
// "/usr/local/bin" and "/usr/bin".
std::vector<std::filesystem::path> ffprobe_search_folders();

// What one probe's output says about a clip. `opens` is true when the output
// is a JSON object with the key "format".
struct ProbeDescription {
  bool opens = false;
  std::optional<std::string> res;
  std::optional<std::string> fps;
  std::optional<std::string> codec;
  double duration = 0;
};

// Reads ffprobe's JSON output; output that is not JSON describes nothing.
ProbeDescription describe_probe_output(std::string_view output);

// Probes every clip of `files` (paths relative to `card`). Cannot fail.
ClipCheck clip_check(const std::filesystem::path& card, std::span<const FileEntry> files,
                     const ClipCheckRun& run = {});

}  // namespace tirn
