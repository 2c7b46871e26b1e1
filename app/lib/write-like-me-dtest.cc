// "Write like me" end to end on a private desktop: the real speech engine
// hears the generated models' tone words, the "Write like me" action drives
// the real controller, the application's host sends the dictation to a
// loopback Messages API, and the real text sink types what comes back through
// IBus into a GTK field.
#include <gtest/gtest.h>

#include <algorithm>
#include <mutex>
#include <optional>

#include "app/lib/actions.h"
#include "app/lib/dictation-host.h"
#include "app/rewrite/prompts.h"
#include "app/rewrite/rewrite.h"
#include "ime/testing/desktop.h"
#include "tests/support/https-server.h"
#include "tests/support/quorvane-program.h"
#include "tests/support/test-support.h"

namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using testing_support::eventually;
using testing_support::ScopedEnv;
using testing_support::TempDir;

constexpr const char* kKey = "sk-ant-e2e-5d81";
constexpr const char* kStyle = "\n  Short and warm; signs off with a dash. \n";
constexpr const char* kSpoken = "Hello world";

// What the pages would have been sent: the pill's notes and the words heard.
class Events {
 public:
  // Shares the record with the controller's threads, which may outlive the test.
  static lib::Emitter emitter(std::shared_ptr<Events> events) {
    return [events](std::string_view event, const nlohmann::ordered_json& payload) {
      std::lock_guard lock(events->mutex_);
      if (event == "quorvane://state" && payload["note"].is_string()) events->notes_.push_back(payload["note"]);
      if (event == "quorvane://transcript") events->committed_ = payload["committed"];
    };
  }
  std::vector<std::string> notes() {
    std::lock_guard lock(mutex_);
    return notes_;
  }
  std::string committed() {
    std::lock_guard lock(mutex_);
    return committed_;
  }
  void clear() {
    std::lock_guard lock(mutex_);
    notes_.clear();
    committed_.clear();
  }

 private:
  std::mutex mutex_;
  std::vector<std::string> notes_;
  std::string committed_;
};

// The request of a rewrite of kSpoken with kStyle and kKey.
void expect_rewrite_request(const testing_support::HttpsServer::Request& request, bool terminal) {
  std::optional<std::string> key;
  for (const auto& [header, value] : request.headers) {
    if (header == "x-api-key") key = value;
  }
  EXPECT_EQ(key, kKey);
  std::string system = std::string(rewrite::kBasePrompt) +
                       "\n\nThe author's style:\n<style>\nShort and warm; signs off with a dash.\n</style>";
  json expected = rewrite::build_messages_body(system, "<dictation>\n" + std::string(kSpoken) + "\n</dictation>");
  if (terminal) expected["system"].push_back({{"text", rewrite::kTerminalParagraph}, {"type", "text"}});
  EXPECT_EQ(json::parse(request.body), expected);
}

class WriteLikeMeDesktopTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const auto words = testing_support::write_words(dir_, {"hello", "world"}, 4.0);
    engine::Engine engine;
    {
      ScopedEnv audio("QUORVANE_TEST_AUDIO", words.c_str());
      engine = engine::create(testing_support::test_models_dir());
    }
    state_->engine = engine;
    state_->sink = sink::start();
    state_->history = settings::history::load_history(dir_ / "history.jsonl", 20);
    state_->settings.write_like_me = true;
    state_->settings.write_like_me_style = kStyle;
    engine::ensure_model_loaded(engine, state_->settings.model_id);
  }

  void TearDown() override {
    engine::set_listener(state_->engine, {});
    if (state_->sink) sink::shutdown(state_->sink);
    // The host holds the application, which holds the controller.
    state_->controller = {};
  }

  // The controller as set-up wires it, with rewrites going to `api`.
  void wire(rewrite::Api api) {
    state_->controller = controller::create(engine::speech_engine(state_->engine), sink::text_sink(state_->sink),
                                            std::make_shared<lib::Host>(app_, std::move(api)));
    std::weak_ptr<controller::Shared> weak = state_->controller;
    auto on_change = [weak] {
      if (auto c = weak.lock()) controller::on_focus_changed(c);
    };
    engine::set_listener(state_->engine, on_change);
    sink::set_on_change(state_->sink, on_change);
  }

  // The API as the server answering `status` with `reply`.
  rewrite::Api api(int status, const std::string& reply) {
    return rewrite::Api{https_.server().reply_url(status, reply), &https_.client()};
  }

  // Environment first: the desktop's home holds the key file.
  ime::testing::Desktop desktop_;
  ScopedEnv engine_env_{"QUORVANE_IME_ENGINE", (testing_support::binary_dir() / "quorvane-ibus-engine.py").c_str()};
  ScopedEnv python_env_{"QUORVANE_PYTHON", nullptr};
  TempDir dir_;
  testing_support::TrustedHttps https_{dir_.path()};
  std::shared_ptr<Events> events_ = std::make_shared<Events>();
  std::shared_ptr<lib::AppState> state_ = std::make_shared<lib::AppState>();
  lib::App app_{state_, Events::emitter(events_)};
};

TEST_F(WriteLikeMeDesktopTest, TheRewrittenTextIsTypedOrTheWordsAsSpokenWithTheError) {
  struct Case {
    const char* what;
    const char* field;  // "name:purpose" of the GTK field
    const char* key;    // stored in Settings; none when empty
    int status;
    std::string reply;
    std::string typed;
    std::optional<std::string> note;
    std::optional<std::string> spoken;  // kept in the history beside the typed text
  };
  const std::string rewritten = "Hi there, world! - A.";
  const Case cases[] = {
      {"text field", "text:0", kKey, 200,
       json{{"content", {{{"type", "text"}, {"text", "\n" + rewritten + " "}}}}, {"stop_reason", "end_turn"}}.dump(),
       rewritten, std::nullopt, kSpoken},
      {"terminal", "term:10", kKey, 200, json{{"content", {{{"type", "text"}, {"text", "echo hi world"}}}}}.dump(),
       "echo hi world", std::nullopt, kSpoken},
      {"API error", "error:0", kKey, 529, R"({"error":{"message":"Overloaded"}})", kSpoken,
       "Claude answered with error 529. Typed as said", std::nullopt},
      {"no key", "nokey:0", "", 200, "{}", kSpoken, "No Claude API key in Settings. Typed as said", std::nullopt},
  };
  std::vector<std::string> fields;
  for (const Case& c : cases) fields.push_back(c.field);
  ime::testing::TestApp app(fields);
  ASSERT_TRUE(app.ready());
  ASSERT_TRUE(app.focus_window("text"));
  ASSERT_TRUE(eventually([&] { return sink::injects(state_->sink); }, 30s)) << sink::diagnostics(state_->sink).message;
  ASSERT_TRUE(eventually([&] { return engine::current_model(state_->engine).ok(); }, 30s));

  std::size_t recorded = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string field = c.field;
    const std::string name = field.substr(0, field.find(':'));
    const bool terminal = field.ends_with(":10");  // GTK's terminal purpose
    ASSERT_TRUE(app.focus(name));
    ASSERT_TRUE(rewrite::store_api_key(c.key).ok());
    wire(api(c.status, c.reply));
    events_->clear();
    const std::size_t before = https_.server().requests().size();

    // The shortcut's two presses, the second once the words are heard.
    lib::dispatch_action(app_, lib::Action::WriteLikeMe);
    ASSERT_TRUE(eventually([&] { return events_->committed().find("world") != std::string::npos; }, 10s))
        << events_->committed();
    EXPECT_EQ(app.text(name), "") << "typed while listening";
    lib::dispatch_action(app_, lib::Action::WriteLikeMe);

    EXPECT_TRUE(app.wait_for_text(name, c.typed, 15s)) << "typed: " << app.text(name);
    auto requests = https_.server().requests();
    ASSERT_EQ(requests.size(), before + (*c.key ? 1 : 0));
    if (*c.key) expect_rewrite_request(requests.back(), terminal);

    ++recorded;
    ASSERT_TRUE(eventually([&] { return settings::history::list_entries(*state_->history).size() == recorded; }));
    const auto entry = settings::history::list_entries(*state_->history).front();
    EXPECT_EQ(entry.text, c.typed);
    EXPECT_EQ(entry.spoken, c.spoken);
    EXPECT_FALSE(entry.undelivered);
    // The controller publishes before it lets go of its mutex.
    controller::status(state_->controller);
    const auto notes = events_->notes();
    if (c.note) {
      EXPECT_NE(std::find(notes.begin(), notes.end(), *c.note), notes.end()) << testing::PrintToString(notes);
    } else {
      EXPECT_TRUE(notes.empty()) << testing::PrintToString(notes);
    }
  }
}

}  // namespace
