// The page's job options: both forms of Opts with the reader's messages,
// and the conversion to the engine's JobOptions.
#include "opts.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include "recording_app.h"

namespace tirn {
namespace {

using desktop::job_options_from_opts;
using desktop::opts_from_map;
using desktop::opts_from_seq;
using Json = nlohmann::json;

// Builds the smallest object the reader accepts: the four required fields with an empty dests
// array. The project and roll values are padded with ASCII whitespace, a tab and an ideographic
// space (U+3000), so later checks can show that trimming happens.
Json minimal() {
  return {{"source", "/media/card"}, {"dests", Json::array()}, {"project", "  Big Show \t"}, {"roll", "\u3000A001 "}};
}

// Fixing USER makes the operator default checkable. With no "operator" key, the conversion falls
// back to the USER value "loader". The other defaults asserted are min_copies 2, xxh64, yes and
// check_clips on, every other flag off, and no date.
TEST(Opts, MinimalObjectAndItsDefaults) {
  // The overwrite argument 1 replaces any USER already in the test environment, so the expected
  // operator name is fixed.
  setenv("USER", "loader", 1);
  auto o = opts_from_map(minimal());
  ASSERT_TRUE(o) << o.error();
  const JobOptions j = job_options_from_opts(*o);
  EXPECT_EQ(j.source, "/media/card");
  EXPECT_TRUE(j.dests.empty());
  // Project and roll lose leading and trailing whitespace, including the U+3000 before A001.
  // Source keeps its spaces, as Conversions shows.
  EXPECT_EQ(j.project, "Big Show");
  EXPECT_EQ(j.roll, "A001");
  EXPECT_FALSE(j.date);
  EXPECT_EQ(j.operator_name, "loader");
  EXPECT_EQ(j.min_copies, 2u);
  EXPECT_EQ(j.hash, HashAlgorithm::xxh64);
  EXPECT_FALSE(j.again);
  EXPECT_FALSE(j.retry);
  EXPECT_TRUE(j.yes);
  EXPECT_TRUE(j.check_clips);
  EXPECT_FALSE(j.allow_same_drive);
  EXPECT_FALSE(j.allow_internal);
}

// Each input is paired with the exact error text. An empty object reports source as missing first.
// In the third case source is also wrong, yet the expected text names the integer in dests, so
// only one error is reported per input.
TEST(Opts, ObjectFormErrors) {
  const std::pair<Json, std::string> cases[] = {
      {Json::object(), "missing field `source`"},
      {{{"source", "/a"}, {"dests", Json::array()}, {"project", "p"}}, "missing field `roll`"},
      {{{"source", 1}, {"dests", 2}, {"project", "p"}, {"roll", "r"}}, "invalid type: integer `2`, expected a sequence"},
      {{{"source", "/a"}, {"dests", {"/b", 3}}, {"project", "p"}, {"roll", "r"}}, "invalid type: integer `3`, expected a string"},
      {{{"source", nullptr}, {"dests", Json::array()}, {"project", "p"}, {"roll", "r"}}, "invalid type: null, expected a string"},
  };
  // The dumped input in each failure message shows which case broke.
  for (const auto& [v, msg] : cases) {
    auto o = opts_from_map(v);
    ASSERT_FALSE(o) << v.dump();
    EXPECT_EQ(o.error(), msg) << v.dump();
  }
}

// Each case adds one key to the minimal object, and an empty error means the reader must accept
// it. "Source" differs from a real field only in case and is ignored like "whatever", so key
// matching is case-sensitive and unknown keys never fail.
TEST(Opts, OptionalFields) {
  struct Case {
    const char* key;
    Json value;
    std::string error;  // empty: reads
  };
  const Case cases[] = {
      {"min_copies", 0, ""},
      {"min_copies", -1, "invalid value: integer `-1`, expected u64"},
      {"min_copies", 1.5, "invalid type: floating point `1.5`, expected u64"},
      {"min_copies", "3", "invalid type: string \"3\", expected u64"},
      {"again", "true", "invalid type: string \"true\", expected a boolean"},
      {"retry", 1, "invalid type: integer `1`, expected a boolean"},
      {"hash", false, "invalid type: boolean `false`, expected a string"},
      {"Source", 5, ""},  // names no field
      {"whatever", Json::array(), ""},
  };
  for (const auto& c : cases) {
    Json v = minimal();
    // operator[] adds the key or overwrites it. Numbers are not coerced here: -1 fails the
    // unsigned range, while 1.5 and "3" fail on their type. Zero copies is accepted when reading.
    v[c.key] = c.value;
    auto o = opts_from_map(v);
    if (c.error.empty()) {
      EXPECT_TRUE(o) << c.key << " " << o.error();
    } else {
      ASSERT_FALSE(o) << c.key;
      EXPECT_EQ(o.error(), c.error);
    }
  }
}

// The lambda uses EXPECT_TRUE because gtest ASSERT_* macros can only appear in functions returning
// void.
TEST(Opts, Conversions) {
  setenv("USER", "loader", 1);
  auto convert = [](const char* key, Json value) {
    Json v = minimal();
    v[key] = std::move(value);
    auto o = opts_from_map(v);
    EXPECT_TRUE(o) << key;
    return job_options_from_opts(*o);
  };
  // Only an exactly empty string or null gives no date. A lone space is kept as the date.
  EXPECT_FALSE(convert("date", "").date);
  EXPECT_EQ(convert("date", " ").date, " ");
  EXPECT_EQ(convert("date", "2024-05-01").date, "2024-05-01");
  EXPECT_FALSE(convert("date", nullptr).date);
  // An operator that is blank after trimming falls back to USER. A non-blank name is kept
  // untrimmed, spaces and all.
  EXPECT_EQ(convert("operator", "   ").operator_name, "loader");
  EXPECT_EQ(convert("operator", "").operator_name, "loader");
  EXPECT_EQ(convert("operator", " Ann ").operator_name, " Ann ");
  // Hash names match case-sensitively. An unknown or differently cased name quietly becomes xxh64
  // instead of failing the read.
  EXPECT_EQ(convert("hash", "sha1").hash, HashAlgorithm::sha1);
  EXPECT_EQ(convert("hash", "xxh128").hash, HashAlgorithm::xxh128);
  EXPECT_EQ(convert("hash", "SHA1").hash, HashAlgorithm::xxh64);
  EXPECT_EQ(convert("hash", "crc").hash, HashAlgorithm::xxh64);
  // Zero copies survives the conversion. Null counts as absent and gives the default of 2.
  EXPECT_EQ(convert("min_copies", 0).min_copies, 0u);
  EXPECT_EQ(convert("min_copies", nullptr).min_copies, 2u);
  EXPECT_FALSE(convert("again", nullptr).again);
  EXPECT_TRUE(convert("again", true).again);
  EXPECT_TRUE(convert("retry", true).retry);
  // Destination paths and the source path pass through without trimming.
  EXPECT_EQ(convert("dests", {" /b ", "/c"}).dests, (std::vector<std::string>{" /b ", "/c"}));
  EXPECT_EQ(convert("source", " /s ").source, " /s ");
}

// The array form is positional: 0 source, 1 dests, 2 project, 3 roll, then optional fields. Null
// in an optional position takes the same default as a missing key in the object form.
TEST(Opts, ArrayForm) {
  Json ten = {"/card", {"/d1"}, " P ", " R ", nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};
  auto o = opts_from_seq(ten);
  ASSERT_TRUE(o) << o.error();
  auto j = job_options_from_opts(*o);
  // Roll " R " is trimmed to "R" here too.
  EXPECT_EQ(j.roll, "R");
  EXPECT_EQ(j.min_copies, 2u);
  EXPECT_FALSE(j.date);

  Json nine = ten;
  nine.erase(9);
  // A short array reports its length against the ten expected, while a long one gets a different
  // message.
  EXPECT_EQ(opts_from_seq(nine).error(), "invalid length 9, expected struct Opts with 10 elements");
  EXPECT_EQ(opts_from_seq(Json::array()).error(), "invalid length 0, expected struct Opts with 10 elements");
  Json eleven = ten;
  eleven.push_back(1);
  EXPECT_EQ(opts_from_seq(eleven).error(), "invalid length 11, expected fewer elements in array");
  Json bad = ten;
  // Roll is required in this form too, so null at index 3 is a type error, not a default.
  bad[3] = nullptr;
  EXPECT_EQ(opts_from_seq(bad).error(), "invalid type: null, expected a string");
  // Positions 4 to 9 are date, operator, hash, min_copies, again and retry, so min_copies sits at
  // index 7.
  Json full = {"/c", Json::array(), "p", "r", "2024-01-02", "op", "md5", 3, true, false};
  auto f = job_options_from_opts(*opts_from_seq(full));
  EXPECT_EQ(f.date, "2024-01-02");
  EXPECT_EQ(f.operator_name, "op");
  EXPECT_EQ(f.hash, HashAlgorithm::md5);
  EXPECT_EQ(f.min_copies, 3u);
  EXPECT_TRUE(f.again);
}

// The error for a null "opts" argument must name the argument, the command "start" and the type
// problem.
TEST(Opts, ArgumentOfACall) {
  auto [call, r] = test::make_call("start", {{"job", "j"}, {"opts", nullptr}});
  auto o = desktop::opts_argument(call);
  ASSERT_FALSE(o);
  EXPECT_NE(o.error().find("\"opts\""), std::string::npos);
  EXPECT_NE(o.error().find("start"), std::string::npos);
  EXPECT_NE(o.error().find("invalid type: null, expected struct Opts"), std::string::npos);
  // The result matches the array positions above. Any unknown name, including the upper-case
  // spelling, gives 10, one past the last index.
  EXPECT_EQ(desktop::opts_field_index("min_copies"), 7u);
  EXPECT_EQ(desktop::opts_field_index("MIN_COPIES"), 10u);
  // Answering the call runs the callback from make_call, which stores the answer in r.
  call.resolve_null();
}

// Unicode whitespace is stripped at both ends: no-break space, em space, line separator, tab and
// newline. The no-break space between A and B stays.
TEST(Opts, UnicodeTrim) {
  EXPECT_EQ(desktop::trim_unicode("\u00a0\u2003 A\u00a0B \u2028\t\n"), "A\u00a0B");
  EXPECT_EQ(desktop::trim_unicode("   "), "");
  EXPECT_EQ(desktop::trim_unicode("\xff A \xfe"), "\xff A \xfe");  // invalid bytes stay
}

}  // namespace
}  // namespace tirn
