// The engine program's focus handling, its own Service class driven over a
// simulated IBus that answers late, as on a busy machine, while a held key
// grab takes the focus out of the field and back again and again.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <map>
#include <set>

#include "core/strict-json.h"
#include "ime/testing/desktop.h"

namespace ime {
namespace {

struct Outcome {
  std::map<std::string, int> replies;        // "CommitFor ok" -> how many
  std::vector<std::string> in_order;         // "CommitFor ok", as they came
  std::map<std::string, int> after_leaving;  // the same, for calls made once the focus left for good
  std::set<std::string> focus_answers;       // "1 context client purpose"
  std::string last_focus;
  std::string shown;                         // the field's preedit at the end
  std::vector<std::string> ever_shown;
  std::size_t committed = 0;
  std::string committed_text;
  bool writer_finished = false;
};

std::string text_of(const strict_json::Value& value) {
  if (value.is_string() || value.is_number()) return value.text;
  if (value.is_bool()) return value.boolean ? "1" : "0";
  std::string joined;
  for (const auto& item : value.items) joined += (joined.empty() ? "" : " ") + text_of(item);
  return joined;
}

// Runs the scenario (a JSON object, see engine-with-slow-ibus.py).
Outcome run_scenario(const std::string& scenario) {
  std::vector<std::string> argv = {"/usr/bin/python3", testing::helper("engine-with-slow-ibus.py").string(),
                                   (testing_support::binary_dir() / "quorvane-ibus-engine.py").string(), scenario};
  std::vector<gchar*> raw;
  for (auto& arg : argv) raw.push_back(arg.data());
  raw.push_back(nullptr);
  gchar* out = nullptr;
  gchar* err = nullptr;
  gint status = -1;
  Outcome run;
  const bool spawned =
      g_spawn_sync(nullptr, raw.data(), nullptr, G_SPAWN_DEFAULT, nullptr, nullptr, &out, &err, &status, nullptr);
  const std::string output = out ? out : "";
  const std::string errors = err ? err : "";
  g_free(out);
  g_free(err);
  EXPECT_TRUE(spawned && WIFEXITED(status) && WEXITSTATUS(status) == 0) << errors;
  auto parsed = strict_json::parse(output);
  if (!parsed.ok()) {
    ADD_FAILURE() << "not JSON: " << output << errors;
    return run;
  }
  const auto& root = parsed.value();
  for (const auto& reply : root.find("replies")->items) {
    const std::string key = reply.items[0].text + " " + reply.items[1].text;
    ++run.replies[key];
    run.in_order.push_back(key);
    if (reply.items[2].boolean) ++run.after_leaving[key];
  }
  for (const auto& answer : root.find("focus_answers")->items) run.focus_answers.insert(text_of(answer));
  run.last_focus = text_of(*root.find("last_focus"));
  run.shown = root.find("shown")->text;
  for (const auto& shown : root.find("ever_shown")->items) run.ever_shown.push_back(shown.text);
  run.committed_text = root.find("committed")->text;
  run.committed = run.committed_text.size();
  run.writer_finished = root.find("writer_finished")->boolean;
  return run;
}

int total(const std::map<std::string, int>& counts) {
  int n = 0;
  for (const auto& [key, count] : counts) n += count;
  return n;
}

std::string describe(const std::map<std::string, int>& counts) {
  std::string text;
  for (const auto& [key, n] : counts) text += key + " ×" + std::to_string(n) + "; ";
  return text;
}

constexpr char kField[] = "1 /org/freedesktop/IBus/InputContext_2 gtk3-im:app";

class EngineFocusTest : public ::testing::Test {
 protected:
  void SetUp() override {
    testing_support::require_program("/usr/bin/python3");
    if (!testing::run_program({"/usr/bin/python3", "-c", "from gi.repository import GLib, Gio"})) {
      GTEST_SKIP() << "/usr/bin/python3 has no GObject bindings";
    }
  }
};

// Round trips longer than the time between two moments away: each one is
// still out when the next focus-out comes. The field is an ordinary one and
// stays the focus throughout.
TEST_F(EngineFocusTest, ATextFieldKeepsItsFocusAndPreeditThroughBouncesWithSlowAnswers) {
  struct Case {
    const char* name;
    const char* scenario;
  } cases[] = {
      {"answers as slow as the repeat",
       R"({"round_trip_ms":[38,45],"bounces":40,"every_ms":40,"away_ms":4,"seed":1})"},
      {"answers slower than the repeat",
       R"({"round_trip_ms":[38,45],"bounces":30,"every_ms":36,"away_ms":4,"seed":2})"},
      {"long moments away",
       R"({"round_trip_ms":[20,60],"bounces":12,"every_ms":80,"away_ms":60,"seed":3})"},
      {"one preedit, then only bounces",
       R"({"round_trip_ms":[38,45],"bounces":20,"every_ms":40,"away_ms":4,"writes":"once","seed":4})"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    Outcome run = run_scenario(k.scenario);
    EXPECT_TRUE(run.writer_finished);
    // Every write is typed; none is refused as if the field took a password.
    EXPECT_GT(run.replies["CommitFor ok"], 0);
    EXPECT_EQ(run.replies["CommitFor ok"] + run.replies["SetPreeditFor ok"], total(run.replies))
        << describe(run.replies);
    EXPECT_EQ(run.committed, 2u * static_cast<std::size_t>(run.replies["CommitFor ok"]));
    // The focus is the field, with its own purpose, whenever it is asked for.
    EXPECT_EQ(run.focus_answers, std::set<std::string>{std::string(kField) + " 0"});
    // Each focus-out cleared the preedit; the way back shows it again.
    EXPECT_EQ(run.shown, "tentative");
  }
}

TEST_F(EngineFocusTest, APasswordFieldAndAFieldLeftThroughBouncesGetNothing) {
  // A password field: whatever the timing, nothing is shown or typed there,
  // although IBus's fake context, purpose 0, is focused in between, also
  // before the field's first round trip has come back.
  for (const char* scenario : {R"({"round_trip_ms":[38,45],"bounces":30,"every_ms":40,"away_ms":4,"purpose":8})",
                               R"({"round_trip_ms":[38,45],"bounces":30,"every_ms":40,"away_ms":4,"purpose":8,"start_ms":10})"}) {
    SCOPED_TRACE(scenario);
    Outcome password = run_scenario(scenario);
    EXPECT_GT(password.replies["CommitFor refused-password"], 0);
    EXPECT_EQ(password.replies["CommitFor refused-password"], password.replies["SetPreeditFor refused-password"]);
    EXPECT_EQ(password.replies.size(), 2u) << describe(password.replies);
    EXPECT_TRUE(password.ever_shown.empty());
    EXPECT_EQ(password.committed, 0u);
    for (const auto& answer : password.focus_answers) EXPECT_EQ(answer, std::string(kField) + " 8");
  }

  // IBus's first focus-in to a new engine instance may name neither the
  // context nor the client: the client's name comes with the first way back.
  Outcome plain = run_scenario(R"({"round_trip_ms":[38,45],"bounces":5,"every_ms":40,"away_ms":4,"first_plain":true})");
  EXPECT_EQ(plain.last_focus, std::string(kField) + " 0");
  EXPECT_EQ(plain.replies.count("CommitFor refused-password"), 0u) << describe(plain.replies);

  // The field left for good after the bounces: writes answer that no field
  // has the focus, and its preedit is gone.
  Outcome left = run_scenario(R"({"round_trip_ms":[38,45],"bounces":10,"every_ms":40,"away_ms":4,"leave":true})");
  EXPECT_GT(left.replies["CommitFor ok"], 0);
  EXPECT_GT(left.after_leaving["CommitFor no-focus"], 0);
  for (const auto& [key, n] : left.after_leaving) EXPECT_NE(key.find("no-focus"), std::string::npos) << key;
  EXPECT_EQ(left.replies.count("CommitFor refused-password") + left.replies.count("SetPreeditFor refused-password"),
            0u)
      << describe(left.replies);
  EXPECT_EQ(left.shown, "");
}

// Each write carries a serial: a repeated or older one is refused, and
// WriteOutcome tells what became of one, refusing it from then on when it had
// not been carried out. A commit takes the preview of its words away.
TEST_F(EngineFocusTest, AWriteIsCarriedOutOnceAndNeverAfterItWasGivenUp) {
  Outcome run = run_scenario(R"({"round_trip_ms": [1, 2], "start_ms": 100, "sequence": [
      ["SetPreeditFor", 4, "a b"], ["CommitFor", 5, "a "], ["CommitFor", 5, "a "], ["CommitFor", 3, "c "],
      ["WriteOutcome", 5, ""], ["WriteOutcome", 8, ""], ["CommitFor", 8, "d "], ["CommitFor", 9, "e "],
      ["WriteOutcome", 9, ""]]})");
  EXPECT_EQ(run.in_order,
            (std::vector<std::string>{"SetPreeditFor ok", "CommitFor ok", "CommitFor stale", "CommitFor stale",
                                      "WriteOutcome ok", "WriteOutcome stale", "CommitFor stale", "CommitFor ok",
                                      "WriteOutcome ok"}));
  EXPECT_EQ(run.committed_text, "a e ");
  EXPECT_EQ(run.shown, "") << "the preview stayed over the words it showed";
  EXPECT_TRUE(run.writer_finished);
}

}  // namespace
}  // namespace ime
