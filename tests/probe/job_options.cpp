/*
 * Reads a JSON options file into JobOptions; absent or null keys keep their defaults, and an
 * unreadable file, a non-object, a wrong type or an unknown hash name throws UsageError.
 */
#include "job_options.h"

#include <fstream>
#include <iterator>

#include "probe.h"

namespace tirn::probe {
namespace {

using nlohmann::json;

// Leaves into untouched when the key is missing or null; a conversion error from the json library
// becomes a UsageError naming the key.
template <typename T>
void take(const json& j, const char* key, T& into) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return;
  try {
    into = it->get<T>();
  } catch (const json::exception&) {
    throw UsageError{std::string("option \"") + key + "\" has the wrong type"};
  }
}

}  // namespace

JobOptions read_options(const std::string& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) throw UsageError{"cannot read " + file};
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // Parsing with exceptions off gives a discarded value on bad JSON, which fails the object test
  // below.
  json j = json::parse(text, nullptr, false);
  if (!j.is_object()) throw UsageError{file + " does not hold a JSON object"};
  JobOptions o;
  take(j, "source", o.source);
  take(j, "dests", o.dests);
  take(j, "roll", o.roll);
  take(j, "project", o.project);
  take(j, "operator", o.operator_name);
  std::string date;
  if (j.contains("date") && !j["date"].is_null()) {
    take(j, "date", date);
    o.date = date;
  }
  take(j, "min_copies", o.min_copies);
  take(j, "yes", o.yes);
  take(j, "again", o.again);
  take(j, "retry", o.retry);
  take(j, "allow_same_drive", o.allow_same_drive);
  take(j, "allow_internal", o.allow_internal);
  take(j, "check_clips", o.check_clips);
  std::string hash;
  take(j, "hash", hash);
  // An absent or empty hash keeps the algorithm JobOptions starts with.
  if (!hash.empty()) {
    auto a = parse_algorithm(hash);
    if (!a) throw UsageError{"unknown algorithm " + hash};
    o.hash = *a;
  }
  return o;
}


}  // namespace tirn::probe
