#pragma once
// The fixture of the controller tests: a controller over the three fakes with
// short timings, and a teardown that waits until every thread it started has
// let go of it.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>

#include "app/controller/controller.h"
#include "app/controller/fakes.h"

namespace controller::testing {

using namespace std::chrono_literals;
using fakes::eventually;
using fakes::stays;
using status::PauseReason;
using status::Phase;

inline FocusInfo field(std::string context_id, std::string client, std::uint32_t purpose = 0) {
  return {std::move(context_id), std::move(client), purpose, true};
}
inline FocusInfo no_field() { return {}; }

inline ControllerTimings fast_timings() {
  ControllerTimings t;
  t.idle_after_done = 0ms;
  t.idle_after_done_overlay = 80ms;
  t.idle_after_error = 80ms;
  t.note_hold = 80ms;
  t.ignored_voice_window = 60ms;
  t.saved_note_hold = 40ms;
  t.poll = 20ms;
  t.level_interval = 33ms;
  return t;
}

class ControllerTest : public ::testing::Test {
 protected:
  void SetUp() override { rebuild(fast_timings()); }

  // A new controller over new fakes.
  void rebuild(ControllerTimings timings) {
    if (c) finish();
    engine = std::make_shared<fakes::FakeEngine>();
    sink = std::make_shared<fakes::FakeSink>();
    host = std::make_shared<fakes::FakeHost>();
    c = controller::create(engine, sink, host, timings);
  }

  void TearDown() override {
    if (c) finish();
  }

  // Lets every run end and waits until no thread holds the controller.
  void finish() {
    host->release_rewrites();
    engine->close_all();
    ASSERT_TRUE(eventually([&] { return !is_session_active(c); }));
    controller::reset(c);
    ASSERT_TRUE(eventually([&] { return c.use_count() == 1; })) << "a controller thread did not end";
    c.reset();
    ASSERT_TRUE(eventually([&] { return host.use_count() == 1; })) << "a rewrite worker did not end";
  }

  SessionRequest request() {
    SessionRequest r;
    r.model_id = "parakeet-en";
    r.recognize = false;  // the controller decides
    return r;
  }
  void start(bool write_like_me = false) { ASSERT_TRUE(start_dictation(c, request(), write_like_me).ok()); }

  std::optional<status::Status> last() { return host->last_state(); }
  Phase published_phase() {
    auto s = last();
    return s ? s->phase : Phase::Idle;
  }
  // Waits until the last published status satisfies pred.
  template <class Pred>
  bool published(Pred pred) {
    return eventually([&] {
      auto s = last();
      return s && pred(*s);
    });
  }
  bool reaches(Phase phase) {
    return published([&](const status::Status& s) { return s.phase == phase; });
  }
  bool typed(const std::string& context_id, const std::string& text) {
    return eventually([&] { return sink->typed(context_id) == text; });
  }
  bool recorded(std::size_t n = 1) {
    return eventually([&] { return host->records().size() == n; });
  }

  std::shared_ptr<fakes::FakeEngine> engine;
  std::shared_ptr<fakes::FakeSink> sink;
  std::shared_ptr<fakes::FakeHost> host;
  Controller c;
};

}  // namespace controller::testing
