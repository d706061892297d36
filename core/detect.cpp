/*
 * Guesses the kind of device that wrote a volume from its top-level names, upper-cased so that
 * every test ignores case, and tried in a fixed order where the first match wins. Sony and Canon
 * folders come first, then RED and ARRI names, then Blackmagic files, then a DCIM folder whose own
 * listing picks GoPro, DJI or a plain camera, then sound recorders and loose video. An unreadable
 * root or no match gives no kind.
 */
#include "detect.h"

#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include <sys/stat.h>

#include <algorithm>
#include <memory>
#include <string_view>
#include <vector>

#include "fsio.h"
#include "util.h"

namespace tirn {

namespace fs = std::filesystem;

namespace {

// An ARRI clip folder name such as A001R1AB: a letter, three decimal digits
// (any script's), R, then two to four letters or digits. The whole name must
// match, so "$" does not accept a trailing line feed.
bool is_arri_name(std::string_view upper) {
  // Compiled afresh on each call; a pattern that fails to compile or get match data reads as no
  // match.
  static constexpr std::string_view kPattern = "^[A-Z]\\d{3}R[A-Z0-9]{2,4}$";
  int err = 0;
  PCRE2_SIZE offset = 0;
  std::unique_ptr<pcre2_code, decltype(&pcre2_code_free)> code(
      pcre2_compile(reinterpret_cast<PCRE2_SPTR>(kPattern.data()), kPattern.size(),
                    PCRE2_UTF | PCRE2_UCP | PCRE2_DOLLAR_ENDONLY, &err, &offset, nullptr),
      pcre2_code_free);
  if (!code) return false;
  std::unique_ptr<pcre2_match_data, decltype(&pcre2_match_data_free)> md(
      pcre2_match_data_create_from_pattern(code.get(), nullptr), pcre2_match_data_free);
  if (!md) return false;
  int rc = pcre2_match(code.get(), reinterpret_cast<PCRE2_SPTR>(upper.data()), upper.size(), 0, 0,
                       md.get(), nullptr);
  // A negative code means either no match or a matching error, and both give false.
  return rc >= 0;
}

CameraKind dcim_kind(const fs::path& dcim) {
  std::vector<std::string> inside;
  // An unreadable DCIM folder lists as empty and so falls through to "Camera".
  if (auto names = list_dir_sorted(dcim)) inside = std::move(*names);
  for (auto& n : inside) n = to_upper(n);
  auto any_contains = [&](std::string_view word) {
    return std::any_of(inside.begin(), inside.end(),
                       [&](const std::string& n) { return n.find(word) != std::string::npos; });
  };
  // Order decides ties: a folder whose name holds both GOPRO and DJI gives GoPro.
  if (any_contains("GOPRO")) return "GoPro";
  if (any_contains("MEDIA") || any_contains("DJI")) return "DJI";
  return "Camera";
}

}  // namespace

CameraKind detect_camera(const fs::path& root) {
  auto listed = list_dir_sorted(root);
  if (!listed) return std::nullopt;
  const std::vector<std::string>& names = *listed;
  std::vector<std::string> upper;
  upper.reserve(names.size());
  for (const auto& n : names) upper.push_back(to_upper(n));

  auto any = [&](auto&& test) { return std::any_of(upper.begin(), upper.end(), test); };
  auto equals = [&](std::string_view w) { return any([&](const std::string& n) { return n == w; }); };
  auto ends = [&](std::string_view s) { return any([&](const std::string& n) { return n.ends_with(s); }); };

  if (equals("XDROOT")) return "Sony";
  if (equals("PRIVATE")) {
    struct stat st {};
    fs::path m4 = root / "PRIVATE" / "M4ROOT";
    // lstat is used, so a link named M4ROOT counts even if it points nowhere.
    if (::lstat(m4.c_str(), &st) == 0) return "Sony";
  }
  if (equals("CONTENTS")) return "Canon";
  if (equals("CRM")) return "Canon";
  if (ends(".RDM")) return "RED";
  if (any([](const std::string& n) { return is_arri_name(n); })) return "ARRI";
  if (ends(".BRAW")) return "Blackmagic";
  for (std::size_t i = 0; i < upper.size(); ++i) {
    // names and upper share indices, so the path keeps the folder's listed spelling rather than
    // its upper-cased form.
    if (upper[i] == "DCIM") return dcim_kind(root / names[i]);
  }
  if (ends(".WAV")) return "Sound";
  if (equals("SOUND")) return "Sound";
  if (any([](const std::string& n) { return n.starts_with("SOUND_"); })) return "Sound";
  // Loose video files count only when the top level holds fewer than 400 entries.
  if (names.size() < 400 && (ends(".MXF") || ends(".MOV") || ends(".MP4"))) return "Camera";
  return std::nullopt;
}

}  // namespace tirn
