// The page's job options `Opts` for preflight and start: reading them from a
// call's payload (object and array forms) and turning them into JobOptions.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "offload.h"
#include "shell/shell.h"

namespace tirn::desktop {

struct Opts {
  std::string source;
  std::vector<std::string> dests;
  std::string project;
  std::string roll;
  std::optional<std::string> date;
  std::optional<std::string> operator_name;
  std::optional<std::string> hash;
  std::optional<std::uint64_t> min_copies;
  std::optional<bool> again;
  std::optional<bool> retry;
};

// Position 0..9 of the field named exactly `key`, 10 for any other key.
std::size_t opts_field_index(const std::string& key);
// The object form; the error is the reader's message.
std::expected<Opts, std::string> opts_from_map(const nlohmann::json& object);
// The array form.
std::expected<Opts, std::string> opts_from_seq(const nlohmann::json& array);
// Reads "opts" of the call; the error is the call's argument error.
std::expected<Opts, std::string> opts_argument(const shell::Call& call);
// Never fails.
JobOptions job_options_from_opts(const Opts& opts);

// White space (Unicode) removed at both ends.
std::string trim_unicode(const std::string& text);

}  // namespace tirn::desktop
