/*
 * Turns the "opts" argument of a call into Opts, and Opts into the JobOptions a job runs with.
 * opts_argument accepts an object, read by key through opts_from_map, or an array, read by
 * position through opts_from_seq; both pass each value to read_field, which picks its reader by
 * the field's index in kFields. The first error text ends reading and is wrapped with the call's
 * name. job_options_from_opts then trims the texts and fills in defaults.
 */
#include "opts.h"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include "util.h"

namespace tirn::desktop {

using Json = nlohmann::json;
using shell::invalid_type;

namespace {

// The order fixes each field's index: its position in the array form and its case in read_field;
// the first four (source, dests, project, roll) are the required ones.
constexpr const char* kFields[] = {"source", "dests", "project", "roll", "date",
                                   "operator", "hash", "min_copies", "again", "retry"};

std::expected<std::string, std::string> read_text(const Json& v) {
  if (!v.is_string()) return std::unexpected(invalid_type(v, "a string"));
  return v.get<std::string>();
}

std::expected<std::vector<std::string>, std::string> read_texts(const Json& v) {
  if (!v.is_array()) return std::unexpected(invalid_type(v, "a sequence"));
  std::vector<std::string> out;
  for (const auto& e : v) {
    auto t = read_text(e);
    if (!t) return std::unexpected(t.error());
    out.push_back(std::move(*t));
  }
  return out;
}

// A negative integer gets its own text, e.g. -1 gives "invalid value: integer `-1`, expected u64";
// a float or any other type gets invalid_type.
std::expected<std::uint64_t, std::string> read_u64(const Json& v) {
  if (v.is_number_unsigned()) return v.get<std::uint64_t>();
  if (v.is_number_integer()) {
    if (v.get<std::int64_t>() >= 0) return static_cast<std::uint64_t>(v.get<std::int64_t>());
    return std::unexpected("invalid value: integer `" + v.dump() + "`, expected u64");
  }
  return std::unexpected(invalid_type(v, "u64"));
}

std::expected<bool, std::string> read_bool(const Json& v) {
  if (!v.is_boolean()) return std::unexpected(invalid_type(v, "a boolean"));
  return v.get<bool>();
}

template <typename T, typename F>
std::expected<void, std::string> read_optional(const Json& v, std::optional<T>& into, F read) {
  // A JSON null resets the optional rather than failing.
  if (v.is_null()) {
    into.reset();
    return {};
  }
  auto r = read(v);
  if (!r) return std::unexpected(r.error());
  into = std::move(*r);
  return {};
}

// Reads field `index` from `v` into `o`.
std::expected<void, std::string> read_field(std::size_t index, const Json& v, Opts& o) {
  switch (index) {
    case 0: {
      auto r = read_text(v);
      if (!r) return std::unexpected(r.error());
      o.source = std::move(*r);
      return {};
    }
    case 1: {
      auto r = read_texts(v);
      if (!r) return std::unexpected(r.error());
      o.dests = std::move(*r);
      return {};
    }
    case 2: {
      auto r = read_text(v);
      if (!r) return std::unexpected(r.error());
      o.project = std::move(*r);
      return {};
    }
    case 3: {
      auto r = read_text(v);
      if (!r) return std::unexpected(r.error());
      o.roll = std::move(*r);
      return {};
    }
    case 4: return read_optional(v, o.date, read_text);
    case 5: return read_optional(v, o.operator_name, read_text);
    case 6: return read_optional(v, o.hash, read_text);
    case 7: return read_optional(v, o.min_copies, read_u64);
    case 8: return read_optional(v, o.again, read_bool);
    case 9: return read_optional(v, o.retry, read_bool);
    default: return {};
  }
}

}  // namespace

std::size_t opts_field_index(const std::string& key) {
  for (std::size_t i = 0; i < 10; ++i) {
    if (key == kFields[i]) return i;
  }
  // 10, one past the last field, means the key names no Opts field.
  return 10;
}

std::expected<Opts, std::string> opts_from_map(const Json& object) {
  Opts o;
  bool seen[10] = {};
  for (auto it = object.begin(); it != object.end(); ++it) {  // keys in sorted order
    const std::size_t index = opts_field_index(it.key());
    // Unknown keys are skipped; the first bad value ends reading with its error.
    if (index == 10) continue;
    if (auto r = read_field(index, it.value(), o); !r) return std::unexpected(r.error());
    seen[index] = true;
  }
  // Only the first four fields must appear; the rest stay unset when absent.
  for (std::size_t i = 0; i < 4; ++i) {
    if (!seen[i]) return std::unexpected(std::string("missing field `") + kFields[i] + "`");
  }
  return o;
}

std::expected<Opts, std::string> opts_from_seq(const Json& array) {
  Opts o;
  const std::size_t n = array.size();
  // Elements are read before the length is judged, so a bad value among the first ten is reported
  // ahead of a wrong length; three valid elements give "invalid length 3, expected struct Opts
  // with 10 elements".
  for (std::size_t i = 0; i < n && i < 10; ++i) {
    const Json& v = array[i];
    // Null is accepted at the optional positions but not at the four required ones.
    if (i < 4 && v.is_null()) return std::unexpected(invalid_type(v, i == 1 ? "a sequence" : "a string"));
    if (auto r = read_field(i, v, o); !r) return std::unexpected(r.error());
  }
  if (n < 10) {
    return std::unexpected("invalid length " + std::to_string(n) + ", expected struct Opts with 10 elements");
  }
  if (n > 10) return std::unexpected("invalid length " + std::to_string(n) + ", expected fewer elements in array");
  return o;
}

std::expected<Opts, std::string> opts_argument(const shell::Call& call) {
  auto v = shell::value_arg(call, "opts");
  if (!v) return std::unexpected(v.error());
  std::expected<Opts, std::string> r;
  if (v->is_array()) r = opts_from_seq(*v);
  else if (v->is_object()) r = opts_from_map(*v);
  else r = std::unexpected(invalid_type(*v, "struct Opts"));
  // Any failure is wrapped with the call's name and the argument name "opts".
  if (!r) return std::unexpected(shell::argument_error(call.name(), "opts", r.error()));
  return r;
}

std::string trim_unicode(const std::string& text) {
  const auto* s = reinterpret_cast<const uint8_t*>(text.data());
  const int32_t len = static_cast<int32_t>(text.size());
  int32_t begin = 0;
  while (begin < len) {
    int32_t i = begin;
    UChar32 c;
    U8_NEXT(s, i, len, c);
    // Trimming stops at the first code point that is not white space, or at a malformed UTF-8
    // sequence (c < 0), so ill-formed bytes are kept rather than cut.
    if (c < 0 || !u_isUWhiteSpace(c)) break;
    begin = i;
  }
  int32_t end = len;
  while (end > begin) {
    int32_t i = end;
    UChar32 c;
    // Steps back one code point at a time without crossing `begin`, with the same stops at this
    // end.
    U8_PREV(s, begin, i, c);
    if (c < 0 || !u_isUWhiteSpace(c)) break;
    end = i;
  }
  return text.substr(static_cast<std::size_t>(begin), static_cast<std::size_t>(end - begin));
}

JobOptions job_options_from_opts(const Opts& o) {
  JobOptions j;
  j.source = o.source;
  j.dests = o.dests;
  j.roll = trim_unicode(o.roll);
  j.project = trim_unicode(o.project);
  // A blank operator name falls back to user_name(); a non-blank one is kept untrimmed.
  if (o.operator_name && !trim_unicode(*o.operator_name).empty()) j.operator_name = *o.operator_name;
  else j.operator_name = user_name();
  if (o.date && !o.date->empty()) j.date = *o.date;
  // With no min_copies given, two copies are required.
  j.min_copies = o.min_copies.value_or(2);
  j.hash = HashAlgorithm::xxh64;
  // A hash name parse_algorithm does not accept leaves xxh64 in place instead of failing.
  if (o.hash) {
    if (auto a = parse_algorithm(*o.hash)) j.hash = *a;
  }
  j.again = o.again.value_or(false);
  j.retry = o.retry.value_or(false);
  // These are fixed for every job built here, whatever the call sent.
  j.yes = true;
  j.allow_same_drive = false;
  j.allow_internal = false;
  j.check_clips = true;
  return j;
}

}  // namespace tirn::desktop
