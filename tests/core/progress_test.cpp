/*
 * Tests the progress throttle, phase state, sinks that call back into progress, event and snapshot
 * JSON, channels and detached tasks. A Recorder stands in as the Ui and keeps each snapshot
 * Progress pushes, so a test counts sends by the size of its list. Progress is driven through
 * start_phase, add, set_item and finish, and snapshot(false) reads its state back. The channel
 * tests take a bounded and an unbounded channel through timeouts, a full buffer and disconnection.
 * The spawn test checks that a finished task lets go of the sender it captured.
 */
#include <thread>

#include <gtest/gtest.h>

#include "channel.h"
#include "ui.h"

namespace tirn {
namespace {

using namespace std::chrono_literals;

// A Ui that keeps each snapshot in arrival order; every other callback does nothing, and confirm
// always agrees.
class Recorder : public Ui {
 public:
  std::vector<Snapshot> snaps;
  // When set, each progress callback writes a file name back into this Progress, so the test shows
  // whether a send still holds the state's lock.
  Progress* reenter = nullptr;
  void log(Style, const std::string&) override {}
  void progress(const Snapshot& s) override {
    snaps.push_back(s);
    // A sink may call back into the progress state: no lock is held.
    if (reenter) reenter->set_file("from sink");
  }
  void event(const JobEvent&) override {}
  bool confirm(const std::string&) override { return true; }
};

// The send counts trace the throttle: the first add sends at once, and adds within 0.25 s are held
// back. Once done reaches the total, every add sends. finish sends one finished snapshot, and a
// second finish sends nothing.
TEST(Progress, Throttle) {
  auto rec = std::make_shared<Recorder>();
  Progress p(rec);
  p.start_phase("copy  ", 100);
  // Reading with snapshot(false) does not send, since the first add below is still counted as the
  // first send.
  auto s0 = p.snapshot(false);
  EXPECT_EQ(s0.done, 0);
  EXPECT_EQ(s0.rate, 0);
  EXPECT_EQ(s0.eta, 0);
  EXPECT_EQ(s0.file, "");
  p.add(1);
  ASSERT_EQ(rec->snaps.size(), 1u) << "first add sends at once";
  p.add(1);
  EXPECT_EQ(rec->snaps.size(), 1u) << "second add right after is held back";
  // 300 ms clears the 0.25 s hold with room for a slow scheduler.
  std::this_thread::sleep_for(300ms);
  p.add(1);
  EXPECT_EQ(rec->snaps.size(), 2u) << "an add after 0.25 s sends";
  p.add(97);
  EXPECT_EQ(rec->snaps.size(), 3u) << "reaching the total sends";
  p.add(5);
  EXPECT_EQ(rec->snaps.size(), 4u) << "past the total every add sends";
  EXPECT_EQ(rec->snaps.back().done, 105);
  // With done past the total (105 of 100), eta comes back negative rather than zero.
  EXPECT_LT(rec->snaps.back().eta, 0);
  p.finish();
  ASSERT_EQ(rec->snaps.size(), 5u);
  EXPECT_TRUE(rec->snaps.back().finished);
  p.finish();
  EXPECT_EQ(rec->snaps.size(), 5u);
}

TEST(Progress, PhasesItemsAndEmptyTotal) {
  auto rec = std::make_shared<Recorder>();
  Progress p(rec);
  p.finish();
  EXPECT_TRUE(rec->snaps.empty()) << "finish before any phase sends nothing";
  p.start_phase("verify", 0);
  // A zero total is raised to 1, and so is the negative total below.
  EXPECT_EQ(p.snapshot(false).total, 1);
  p.set_item("A001/C001.mov", 3, 12);
  auto s = p.snapshot(false);
  EXPECT_EQ(s.file, "A001/C001.mov");
  EXPECT_EQ(s.item, 3u);
  EXPECT_EQ(s.items, 12u);
  p.add(1);
  p.add(1);
  EXPECT_EQ(rec->snaps.size(), 2u) << "a zero total became 1, so every add reaches it";
  // A new phase clears the file and item of the last one and keeps the new name as given, trailing
  // spaces included.
  p.start_phase("hash  ", -5);
  s = p.snapshot(false);
  EXPECT_EQ(s.total, 1);
  EXPECT_EQ(s.file, "");
  EXPECT_EQ(s.item, 0u);
  EXPECT_EQ(s.phase, "hash  ");
}

// The sink writes into p during each send; the test finishing at all shows no deadlock, and the
// sink's file name is still in place afterwards.
TEST(Progress, SinkMayCallBackWithoutDeadlock) {
  auto rec = std::make_shared<Recorder>();
  Progress p(rec);
  rec->reenter = &p;
  p.start_phase("copy  ", 10);
  p.add(10);
  p.finish();
  // Two sends: the add that reaches the total of 10, and finish.
  EXPECT_EQ(rec->snaps.size(), 2u);
  EXPECT_EQ(p.snapshot(false).file, "from sink");
}

// Keys come out sorted and an absent index becomes null. A non-finite double also becomes null,
// and the invalid UTF-8 byte is replaced by U+FFFD when dumped.
TEST(EventJson, KeysNullsAndBadText) {
  ev::Checked card{"card", std::nullopt, true, 0};
  auto j = event_json(card);
  EXPECT_EQ(dump_json(j), R"({"index":null,"label":"card","ok":true,"problems":0,"type":"checked"})");
  ev::Checked second{"copy 2 (B)", 1, false, 3};
  EXPECT_EQ(event_json(second)["index"], 1);
  ev::Done done;
  done.result = "FAIL";
  done.copy_secs = std::numeric_limits<double>::infinity();
  done.message = "bad \xff byte";
  auto d = event_json(done);
  EXPECT_TRUE(d["report"].is_null());
  EXPECT_TRUE(d["copy_secs"].is_null());
  EXPECT_NE(dump_json(d).find("bad \xEF\xBF\xBD byte"), std::string::npos);
  Snapshot s;
  s.rate = std::nan("");
  EXPECT_TRUE(snapshot_json(s)["rate"].is_null());
}

// A capacity of 1: one value fits, and a second send waits until the receiver takes one.
TEST(Channel, BoundedUnboundedAndDisconnect) {
  auto [tx, rx] = make_channel<int>(1);
  std::optional<int> v;
  EXPECT_EQ(rx.recv_timeout(v, 10ms), RecvStatus::timeout);
  ASSERT_TRUE(tx.send(1));
  // The thread owns its own copy of the sender, so tx is still usable after the join.
  std::thread blocked([tx2 = tx]() mutable {
    tx2.send(2);  // blocks: the channel is full
    tx2.send(3);  // fails or blocks until the receiver goes
  });
  EXPECT_EQ(rx.recv_timeout(v, 1s), RecvStatus::value);
  EXPECT_EQ(*v, 1);
  v.reset();
  EXPECT_EQ(rx.recv_timeout(v, 1s), RecvStatus::value);
  EXPECT_EQ(*v, 2);
  rx.reset();  // wakes the sender blocked on the full channel
  blocked.join();
  // With the receiver gone, send returns false instead of blocking.
  EXPECT_FALSE(tx.send(4));

  // Without a capacity the channel is unbounded, so all 100 sends succeed before anything is read.
  auto [utx, urx] = make_channel<std::string>();
  for (int i = 0; i < 100; ++i) ASSERT_TRUE(utx.send("x"));
  // Dropping the only sender still lets the receiver drain every buffered value before it reports
  // disconnected.
  utx.reset();
  std::optional<std::string> s;
  int got = 0;
  while (urx.recv_timeout(s, 10ms) == RecvStatus::value) ++got;
  EXPECT_EQ(got, 100);
  EXPECT_EQ(urx.recv_timeout(s, 10ms), RecvStatus::disconnected);
}

// A parked thread must not keep what its last task owned: a channel whose
// only sender went with a finished task reads as disconnected.
TEST(SpawnDetached, ReleasesWhatTheTaskOwned) {
  // Fifty rounds run tasks back to back; if any thread kept a finished task's sender, some round
  // would time out instead of seeing the disconnect.
  for (int round = 0; round < 50; ++round) {
    auto [tx, rx] = make_channel<int>();
    spawn_detached([tx = std::move(tx), round]() mutable { tx.send(round); });
    std::optional<int> v;
    ASSERT_EQ(rx.recv_timeout(v, 5s), RecvStatus::value);
    EXPECT_EQ(*v, round);
    EXPECT_EQ(rx.recv_timeout(v, 5s), RecvStatus::disconnected);
  }
  // Tasks that block do not hold back the others.
  auto [gate_tx, gate_rx] = make_channel<int>();
  auto [done_tx, done_rx] = make_channel<int>();
  // One receiver is shared by all four tasks through a shared_ptr, so each task takes one of the
  // four gate values.
  auto shared_gate = std::make_shared<Receiver<int>>(std::move(gate_rx));
  for (int i = 0; i < 4; ++i)
    spawn_detached([shared_gate, done = done_tx]() mutable {
      std::optional<int> v;
      shared_gate->recv_timeout(v, 10s);
      done.send(1);
    });
  // Dropping the test's own done sender leaves the tasks' copies as the only ones, so done_rx
  // disconnects once all four tasks finish and the loop below ends.
  done_tx.reset();
  std::optional<int> v;
  // All four tasks are already waiting on the gate when the values arrive.
  for (int i = 0; i < 4; ++i) gate_tx.send(i);
  int finished = 0;
  while (done_rx.recv_timeout(v, 10s) == RecvStatus::value) ++finished;
  EXPECT_EQ(finished, 4);
}

}  // namespace
}  // namespace tirn
