// Generations over folders that keep histories of their own: each history
// gets the files nearest to it, as the reference tool keeps them.
#include <algorithm>
#include <map>
#include <unordered_map>
#include <unordered_set>

#include <fmt/format.h>

#include "fsio.h"
#include "hash.h"
#include "mhl.h"

namespace tirn {

namespace fs = std::filesystem;

namespace {

// Some files of a list, their paths taken relative to a folder below the
// list's root (the first `cut` bytes of each path dropped).
class FilesBelow : public GenerationFiles {
 public:
  FilesBelow(const GenerationFiles& all, std::size_t cut) : all_(all), cut_(cut) {}
  void add(std::size_t i) { picked_.push_back(i); }
  std::size_t size() const override { return picked_.size(); }
  HashEntryRef at(std::size_t i) const override {
    HashEntryRef e = all_.at(picked_[i]);
    e.path.remove_prefix(cut_);
    return e;
  }
  std::string_view path(std::size_t i) const override { return all_.path(picked_[i]).substr(cut_); }
  bool absent(std::size_t i) const override { return all_.absent(picked_[i]); }

 private:
  const GenerationFiles& all_;
  std::size_t cut_;
  std::vector<std::size_t> picked_;
};

bool below(std::string_view path, std::string_view folder) {
  return folder.empty() ||
         (path.size() > folder.size() && path.starts_with(folder) && path[folder.size()] == '/');
}

std::size_t depth_of(std::string_view path) {
  return path.empty() ? 0 : static_cast<std::size_t>(std::count(path.begin(), path.end(), '/')) + 1;
}

// The C4 of a generation just written into folder/ascmhl: as its chain
// records it, or from its bytes when the chain does not name it.
std::expected<std::string, std::string> generation_c4(const fs::path& folder, const std::string& name) {
  const fs::path history = folder / kHistoryFolder;
  for (const auto& e : parse_chain(history / kChainFile))
    if (e.path == name) return e.c4;
  ShaDigest sha(ShaDigest::sha512);
  auto read = read_regular_file_in_pieces(history / name, [&](std::string_view piece) { sha.update(piece); });
  if (!read) return std::unexpected(fmt::format("cannot read {}: {}", display_path(history / name), read.error()));
  return c4_text(sha.finish_raw());
}

}  // namespace

std::expected<std::string, std::string> write_nested_generations(
    const fs::path& root, HashAlgorithm algorithm, const GenerationFiles& files,
    const std::vector<std::string>& folders, const std::vector<std::string>& inner,
    std::string_view process, std::string_view author, std::string_view comment,
    const std::vector<std::string>& left_out) {
  // The histories, root's own last; deeper ones before those above them.
  std::vector<std::string> homes;
  for (const auto& h : inner)
    if (!h.empty() && std::find(homes.begin(), homes.end(), h) == homes.end()) homes.push_back(h);
  std::stable_sort(homes.begin(), homes.end(),
                   [](const std::string& a, const std::string& b) { return depth_of(a) > depth_of(b); });
  homes.emplace_back();
  const std::unordered_set<std::string_view> is_home(homes.begin(), homes.end());

  // The history that lists a path: that of the nearest folder strictly
  // above it that has one.
  auto home_of = [&](std::string_view path) -> std::string_view {
    while (true) {
      auto slash = path.rfind('/');
      if (slash == std::string_view::npos) return {};
      path = path.substr(0, slash);
      if (is_home.contains(path)) return path;
    }
  };
  // With no history further down, the root's generation lists every file
  // as it is: a million files need no table of their homes nor a second
  // list of themselves.
  const bool root_only = homes.size() == 1;
  std::vector<std::string_view> file_home(root_only ? 0 : files.size());
  for (std::size_t i = 0; i < file_home.size(); ++i) file_home[i] = home_of(files.path(i));
  std::vector<std::string> all_folders = folders;
  for (const auto& h : homes)
    if (!h.empty() && std::find(all_folders.begin(), all_folders.end(), h) == all_folders.end())
      all_folders.push_back(h);

  // Each generation references those written just before it into the
  // histories right below its folder.
  std::map<std::string_view, std::vector<HashListReference>> references_of;
  std::string root_name;
  for (const auto& home : homes) {
    const std::size_t cut = home.empty() ? 0 : home.size() + 1;
    FilesBelow own(files, cut), deeper(files, cut);
    for (std::size_t i = 0; i < file_home.size(); ++i) {
      if (!below(files.path(i), home)) continue;
      (file_home[i] == home ? own : deeper).add(i);
    }
    std::vector<std::string> own_folders;
    GenerationBeneath beneath{&deeper, {}, std::move(references_of[home])};
    for (const auto& d : all_folders) {
      if (!below(d, home)) continue;
      (home_of(d) == home ? own_folders : beneath.folders).push_back(d.substr(cut));
    }
    std::vector<std::string> own_left_out;
    for (const auto& p : left_out)
      if (below(p, home)) own_left_out.push_back(p.substr(cut));
    const fs::path folder = home.empty() ? root : root / home;
    auto written = write_generation(folder, algorithm, root_only ? files : own, own_folders, process, author,
                                    comment, own_left_out, beneath);
    if (!written) return written;
    if (home.empty()) {
      root_name = std::move(*written);
      continue;
    }
    auto c4 = generation_c4(folder, *written);
    if (!c4) return std::unexpected(c4.error());
    const std::string_view above = home_of(home);
    const std::string from_above = above.empty() ? home : home.substr(above.size() + 1);
    references_of[above].push_back({fmt::format("{}/{}/{}", from_above, kHistoryFolder, *written), std::move(*c4)});
  }
  return root_name;
}

}  // namespace tirn
