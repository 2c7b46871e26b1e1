// Usage events and feedback against a loopback HTTPS capture server
// (tests/support/https-test-server.py).
#include "app/analytics/analytics.h"

#include <gtest/gtest.h>

#include <sys/resource.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <regex>
#include <thread>

#include "app/lib/app-state.h"
#include "core/thread.h"
#include "tests/support/https-server.h"
#include "tests/support/log-capture.h"
#include "tests/support/test-support.h"

namespace {

using nlohmann::json;
using testing_support::HttpsServer;
using testing_support::LogCapture;
using testing_support::TempDir;

// Gives each test its own temporary folder, HTTPS server and fresh application state. Member order
// matters: https_ is built from dir_.path(), so dir_ has to be declared first and is destroyed
// after it.
class Analytics : public testing::Test {
 protected:
  Analytics() {
    app_.state = std::make_shared<lib::AppState>();
  }

  // The server answers requests under this base with the given status. The result points at the
  // fixture's client, so it is usable only while the fixture lives.
  analytics::Ingest ingest(int status) {
    return analytics::Ingest{https_.server().reply_url(status), &https_.client()};
  }

  // The requests once `count` have arrived; fails after ten seconds.
  std::vector<HttpsServer::Request> wait_for(std::size_t count) {
    std::vector<HttpsServer::Request> requests;
    // Each poll replaces the whole list, so the list returned is the very snapshot that met the
    // count. It may hold more than `count` requests.
    bool arrived = testing_support::eventually([&] {
      requests = https_.server().requests();
      return requests.size() >= count;
    });
    if (arrived) return requests;
    // ASSERT macros need a function that returns void, so the failure is recorded here and the
    // caller gets an empty list.
    ADD_FAILURE() << "fewer than " << count << " requests arrived";
    return {};
  }

  TempDir dir_;
  testing_support::TrustedHttps https_{dir_.path()};
  lib::App app_;
};

TEST_F(Analytics, CapturesOnlyWhileUsageStatsAreOn) {
  // Relies on usage_stats being off in a fresh AppState; capture then returns before it builds a
  // payload or starts a thread.
  analytics::capture(app_, "pill_closed", {{"phase", "idle"}}, ingest(200));
  app_.state->settings.usage_stats = true;
  app_.state->settings.install_id = "0b9c1e2a-8d4f-4a7b-9c3e-2f1d5a6b7c8d";
  analytics::capture(app_, "style_setup_completed", {{"source", "own"}}, ingest(200));

  auto requests = wait_for(1);
  // The two events would travel on separate threads, so a wrongly sent first one could arrive
  // after the second. The pause gives it time to show up in the count.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  ASSERT_EQ(https_.server().requests().size(), 1u) << "the event captured while off was sent";
  const auto& request = requests[0];
  EXPECT_EQ(request.method, "POST");
  // The front part comes from reply_url(200); post_event appends /i/v0/e/ to it.
  EXPECT_EQ(request.path, "/reply-200/none/i/v0/e/");
  EXPECT_EQ(request.agent, "quorvane/0.1.9");
  EXPECT_NE(std::find(request.headers.begin(), request.headers.end(),
                      std::pair<std::string, std::string>{"Content-Type", "application/json"}),
            request.headers.end());
  json body = json::parse(request.body);
  // nlohmann::json keeps object members sorted by name and dump() adds no spaces, so equality with
  // the reparsed text proves both for the body that was sent.
  EXPECT_EQ(request.body, body.dump()) << "compact, members in byte order";
  EXPECT_EQ(body["distinct_id"], "0b9c1e2a-8d4f-4a7b-9c3e-2f1d5a6b7c8d");
  EXPECT_EQ(body["event"], "style_setup_completed");
  EXPECT_EQ(body["properties"]["source"], "own");
  EXPECT_EQ(body["properties"]["$lib"], "quorvane");
}

TEST_F(Analytics, DropsEventsBeforeTheStateExists) {
  // An App without a state makes capture return at its first check, before it touches the settings
  // lock.
  analytics::capture(lib::App{}, "app_started", {}, ingest(200));
  app_.state->settings.usage_stats = true;
  analytics::capture(app_, "app_started", json::object(), ingest(200));
  ASSERT_EQ(wait_for(1).size(), 1u);
}

TEST_F(Analytics, AFailedEventIsLoggedAtInfo) {
  LogCapture logs;
  // Called directly instead of through capture, so it runs on this thread and the record is there
  // as soon as it returns.
  analytics::send_in_background("app_started", analytics::build_payload("id", "app_started", {}), ingest(400));
  ASSERT_EQ(logs.records().size(), 1u);
  EXPECT_EQ(logs.records()[0].level, core::log::Level::Info);
  EXPECT_EQ(logs.records()[0].target, "quorvane_lib::analytics");
  EXPECT_EQ(logs.records()[0].message, "usage stats: app_started not sent (server answered with status 400)");
}

// The address space the process has now and a little more: enough for small
// allocations, too little for a thread's stack.
void limit_address_space() {
  // The first number in statm is the total program size in pages. With 50,000 pages of 4,096 bytes
  // the limit becomes 204,800,000 + 1,048,576 = 205,848,576 bytes.
  long pages = 0;
  std::ifstream("/proc/self/statm") >> pages;
  rlim_t bytes = static_cast<rlim_t>(pages) * static_cast<rlim_t>(::sysconf(_SC_PAGESIZE)) + (1 << 20);
  // Soft and hard limit are both lowered, and an unprivileged process cannot raise a hard limit
  // again. Call this only in a process that is about to end.
  rlimit limit{bytes, bytes};
  ::setrlimit(RLIMIT_AS, &limit);
}

// Without the capture server: the death test's child runs this test again
// and ends at once, and a server of its own would outlive it. No thread
// means no request anyway.
TEST(AnalyticsWithoutThreads, AnEventWithoutAThreadIsDroppedAndLogged) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  lib::App app;
  app.state = std::make_shared<lib::AppState>();
  app.state->settings.usage_stats = true;
  app.state->settings.install_id = "0b9c1e2a-8d4f-4a7b-9c3e-2f1d5a6b7c8d";
  // Exit code 0 means the loss was logged, 2 that a thread could still start, 3 that the log was
  // not as expected; only 0 passes. The null client is never used, because post_event would run on
  // the thread that cannot start.
  EXPECT_EXIT(
      {
        LogCapture logs;
        limit_address_space();
        if (auto probe = core::thread::spawn("probe", [] {}); probe.ok()) {
          probe->join();
          std::_Exit(2);  // the limit let a thread start: the test proves nothing
        }
        analytics::capture(app, "app_started", {}, analytics::Ingest{"https://127.0.0.1:1", nullptr});
        bool logged = logs.records().size() == 1 && logs.records()[0].level == core::log::Level::Info &&
                      logs.records()[0].message.starts_with("usage stats: app_started not sent (");
        std::_Exit(logged ? 0 : 3);
      },
      testing::ExitedWithCode(0), "");
}

TEST_F(Analytics, FeedbackGoesOutUnderAFreshIdWhateverTheUsageSetting) {
  // usage_stats stays off, and "install" does not match the pattern below, so sending the install
  // id by mistake would fail the test.
  app_.state->settings.install_id = "install";
  ASSERT_TRUE(analytics::send_feedback("Love it", "me@example.org", ingest(200)).ok());
  ASSERT_TRUE(analytics::send_feedback("Again", "", ingest(204)).ok());
  auto requests = wait_for(2);
  ASSERT_EQ(requests.size(), 2u);
  // send_feedback waits for its answer, so the requests are recorded in the order of the two
  // calls.
  json first = json::parse(requests[0].body);
  json second = json::parse(requests[1].body);
  // Matches a random UUID only: the third group starts with version digit 4 and the fourth with 8,
  // 9, a or b.
  std::regex uuid("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
  for (const json& body : {first, second}) {
    EXPECT_TRUE(std::regex_match(body["distinct_id"].get<std::string>(), uuid)) << body["distinct_id"];
    EXPECT_EQ(body["event"], "survey sent");
    EXPECT_EQ(body["properties"]["$survey_questions"], json::parse(R"([{"question":"Feedback"},{"question":"Email"}])"));
    EXPECT_EQ(body["properties"]["$survey_id"].get<std::string>().size(), 36u);
  }
  EXPECT_NE(first["distinct_id"], second["distinct_id"]);
  EXPECT_EQ(first["properties"]["$survey_response"], "Love it");
  EXPECT_EQ(first["properties"]["$survey_response_1"], "me@example.org");
  // An empty email is sent as an empty string, not left out.
  EXPECT_EQ(second["properties"]["$survey_response_1"], "");
}

TEST_F(Analytics, FeedbackFailuresGiveOneSentence) {
  // Two cases get an error status from the server and the third fails to connect; the user sees
  // the same sentence for each, while the cause goes to the log.
  for (const analytics::Ingest& failing : {ingest(400), ingest(503), analytics::Ingest{"https://127.0.0.1:1", &https_.client()}}) {
    LogCapture logs;
    auto sent = analytics::send_feedback("hi", "", failing);
    ASSERT_FALSE(sent.ok()) << failing.base;
    EXPECT_EQ(sent.error(), "Couldn't send. Check the connection and try again.");
    ASSERT_EQ(logs.records().size(), 1u);
    EXPECT_EQ(logs.records()[0].level, core::log::Level::Warn);
    EXPECT_TRUE(logs.records()[0].message.starts_with("feedback: not sent (")) << logs.records()[0].message;
  }
}

}  // namespace
