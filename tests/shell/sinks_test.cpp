// The page sinks: the exact text of every payload, lines from many threads
// arriving whole and in each thread's order, and the collecting sink.
#include "sinks.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <map>
#include <thread>

#include "recording_app.h"

namespace tirn {
namespace {

using desktop::CollectSink;
using desktop::PageSink;
using test::RecordingApp;

// Each sink call becomes one emit with byte-exact JSON. Keys come out alphabetically sorted, and
// event payloads nest under "event" beside "job".
TEST(Sinks, GoldenPayloads) {
  auto rec = std::make_shared<RecordingApp>();
  PageSink sink(rec, "v:1234:1700000000000");
  // The double quotes get backslash escapes, but "</script>" and U+2028 pass through unchanged.
  sink.log(Style::warn, "card: \"odd\" </script>\u2028");
  Snapshot s;
  s.phase = "copy";
  s.done = 5;
  s.total = 10;
  // JSON cannot hold infinity or NaN, so rate and eta come out as null.
  s.rate = std::numeric_limits<double>::infinity();
  s.eta = std::nan("");
  s.file = "A001/C001.mov";
  s.item = 1;
  s.items = 2;
  sink.progress(s);
  // An empty index is written as null, and index 0 in the next event stays 0.
  sink.event(ev::Checked{"card", std::nullopt, true, 0});
  sink.event(ev::Checked{"copy 1 (SHUTTLE)", 0, false, 3});
  ev::Done d;
  d.result = "FAIL";
  d.safe = false;
  d.verified = {"/mnt/a/P/2024-01-01/A001"};
  d.message = "FAIL";
  d.files = 2;
  // A negative byte count is written as it is, while the NaN verify_secs becomes null.
  d.bytes = -1;
  d.copy_secs = 1.5;
  d.verify_secs = std::numeric_limits<double>::quiet_NaN();
  d.hash = "xxh64";
  sink.event(d);
  sink.event(ev::Phase{"verify"});
  sink.event(ev::Scanned{3, 300, "Unknown", 1, {"link skipped"}});
  sink.event(ev::DestFailed{1, "B", "disk full"});
  // confirm answers yes without emitting, which is why only eight events are expected.
  EXPECT_TRUE(sink.confirm("Go on?"));

  const std::vector<std::pair<std::string, std::string>> want = {
      {"dit-log", "{\"job\":\"v:1234:1700000000000\",\"style\":\"warn\",\"text\":\"card: \\\"odd\\\" </script>\u2028\"}"},
      {"dit-progress",
       "{\"job\":\"v:1234:1700000000000\",\"snap\":{\"done\":5,\"eta\":null,\"file\":\"A001/C001.mov\","
       "\"finished\":false,\"item\":1,\"items\":2,\"phase\":\"copy\",\"rate\":null,\"total\":10}}"},
      {"dit-event",
       "{\"event\":{\"index\":null,\"label\":\"card\",\"ok\":true,\"problems\":0,\"type\":\"checked\"},"
       "\"job\":\"v:1234:1700000000000\"}"},
      {"dit-event",
       "{\"event\":{\"index\":0,\"label\":\"copy 1 (SHUTTLE)\",\"ok\":false,\"problems\":3,\"type\":\"checked\"},"
       "\"job\":\"v:1234:1700000000000\"}"},
      {"dit-event",
       "{\"event\":{\"bytes\":-1,\"copy_secs\":1.5,\"files\":2,\"hash\":\"xxh64\",\"message\":\"FAIL\",\"report\":null,"
       "\"result\":\"FAIL\",\"safe\":false,\"type\":\"done\",\"verified\":[\"/mnt/a/P/2024-01-01/A001\"],"
       "\"verify_secs\":null,\"warnings\":[]},\"job\":\"v:1234:1700000000000\"}"},
      {"dit-event", "{\"event\":{\"phase\":\"verify\",\"type\":\"phase\"},\"job\":\"v:1234:1700000000000\"}"},
      {"dit-event",
       "{\"event\":{\"bytes\":300,\"camera\":\"Unknown\",\"files\":3,\"skipped\":1,\"type\":\"scanned\","
       "\"warnings\":[\"link skipped\"]},\"job\":\"v:1234:1700000000000\"}"},
      {"dit-event",
       "{\"event\":{\"index\":1,\"name\":\"B\",\"type\":\"dest_failed\",\"why\":\"disk full\"},"
       "\"job\":\"v:1234:1700000000000\"}"},
  };
  auto got = rec->events();
  ASSERT_EQ(got.size(), want.size());
  for (std::size_t i = 0; i < want.size(); ++i) {
    EXPECT_EQ(got[i].name, want[i].first) << i;
    EXPECT_EQ(got[i].text, want[i].second) << i;
  }

  // send wraps any raw object under "event" with the job id, as the typed events are.
  sink.send({{"type", "stopped"}, {"message", "STOPPED."}});
  EXPECT_EQ(rec->events().back().text, "{\"event\":{\"message\":\"STOPPED.\",\"type\":\"stopped\"},\"job\":\"v:1234:1700000000000\"}");
}

// Invalid UTF-8 in the job id, the text or a name must still produce one emit per call.
TEST(Sinks, InvalidUtf8NeverThrows) {
  auto rec = std::make_shared<RecordingApp>();
  PageSink sink(rec, "j\xff");
  sink.log(Style::bad, "cannot read \xff\xfe/x: Input/output error");
  sink.event(ev::DestFailed{0, "\xc3", "why"});
  ASSERT_EQ(rec->events().size(), 2u);
  // "\xef\xbf\xbd" is the UTF-8 form of U+FFFD, so invalid bytes are replaced rather than passed
  // through or thrown on.
  EXPECT_NE(rec->events()[0].text.find("\xef\xbf\xbd"), std::string::npos);
}

// An application whose every emit fails: the sink drops the failure.
struct FailingApp : RecordingApp {
  // The throw reaches the sink, which must swallow it for log, event and progress alike.
  void emit(const std::string&, const std::string&) override { throw std::runtime_error("no window"); }
};

TEST(Sinks, FailedEmitIsDropped) {
  auto app = std::make_shared<FailingApp>();
  PageSink sink(app, "j");
  EXPECT_NO_THROW(sink.log(Style::plain, "a"));
  EXPECT_NO_THROW(sink.event(ev::Phase{"copy"}));
  EXPECT_NO_THROW(sink.progress(Snapshot{}));
}

// Eight threads each log 1000 lines. All 8000 must arrive, each as whole JSON, since
// RecordingApp::emit would throw on a torn line. Each thread's counters must also run 0 to 999 in
// order.
TEST(Sinks, ManyThreadsWholeAndInOrder) {
  auto rec = std::make_shared<RecordingApp>();
  auto sink = std::make_shared<PageSink>(rec, "job-1");
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([sink, t] {
      for (int i = 0; i < 1000; ++i) sink->log(Style::dim, std::to_string(t) + ":" + std::to_string(i));
    });
  }
  for (auto& th : threads) th.join();
  auto events = rec->events();
  ASSERT_EQ(events.size(), 8000u);
  // operator[] on a new thread number starts its expected counter at 0.
  std::map<int, int> next;
  for (const auto& e : events) {
    ASSERT_EQ(e.payload["job"], "job-1");
    const std::string text = e.payload["text"];
    const int t = std::stoi(text.substr(0, text.find(':')));
    const int i = std::stoi(text.substr(text.find(':') + 1));
    EXPECT_EQ(i, next[t]) << text;
    next[t] = i + 1;
  }
}

// CollectSink keeps only log lines with their style. Progress and events are dropped, and confirm
// answers yes.
TEST(Sinks, CollectSinkKeepsLinesOnly) {
  CollectSink sink;
  EXPECT_TRUE(desktop::lines_to_json(sink.lines()).empty());
  // No lines give an empty JSON array, dumped as "[]".
  EXPECT_EQ(desktop::lines_to_json(sink.lines()).dump(), "[]");
  sink.log(Style::head, "Preflight");
  sink.progress(Snapshot{});
  sink.event(ev::Phase{"scan"});
  sink.log(Style::good, "ok");
  EXPECT_TRUE(sink.confirm("?"));
  EXPECT_EQ(desktop::lines_to_json(sink.lines()).dump(),
            "[{\"style\":\"head\",\"text\":\"Preflight\"},{\"style\":\"good\",\"text\":\"ok\"}]");
}

}  // namespace
}  // namespace tirn
