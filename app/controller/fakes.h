/*
 * Stands in for the engine, the text sink and the host, so a test can drive a dictation step by
 * step. Events go in through the sender FakeEngine keeps for each run and come out of the receiver
 * that start returned; the resulting writes land in FakeSink and the published states, records and
 * rewrite requests in FakeHost. Each fake guards its fields with one mutex, since the test and the
 * controller's threads call it at the same time. Getters return copies, and blocked calls wait on
 * a condition variable, which frees the mutex so the test can still inspect or release them.
 */
#pragma once
// Fakes of the controller's three neighbours for tests: each records what it
// was asked and answers what the test set. Thread-safe; no fake ever calls
// into the controller.
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "app/controller/controller-host.h"
#include "app/controller/speech-engine.h"
#include "app/controller/text-sink.h"
#include "tests/support/test-support.h"

namespace controller::fakes {

using testing_support::eventually;
using testing_support::stays;

class FakeEngine : public SpeechEngine {
 public:
  std::string name() override {
    std::lock_guard lock(mutex_);
    return name_;
  }

  // The request is recorded before the error check, so requests() also holds starts that failed
  // while runs() counts only those that succeeded. The error is used up here: the start after it
  // succeeds again.
  core::Result<EngineReceiver, EngineError> start(SessionRequest request) override {
    std::lock_guard lock(mutex_);
    requests_.push_back(request);
    if (next_error_) {
      EngineError error = std::move(*next_error_);
      next_error_.reset();
      return core::err(std::move(error));
    }
    // The sender stays in runs_ and the receiver goes to the caller, so the test can feed this run
    // for as long as its slot is filled.
    auto [sender, receiver] = core::make_channel<EngineEvent>();
    runs_.emplace_back(std::move(sender));
    return std::move(receiver);
  }

  void stop() override {
    std::lock_guard lock(mutex_);
    // Counted on every call, even with no run or a run already closed.
    ++stops_;
    // The slot is emptied after the final text, so a second stop sends nothing more. The text is
    // copied, not moved, and so also serves later runs until finish_on_stop changes it.
    if (final_on_stop_ && !runs_.empty() && runs_.back()) {
      runs_.back()->send(EngineEvent{EngineEvent::Final{*final_on_stop_}});
      runs_.back().reset();
    }
  }

  bool is_loading() override {
    std::lock_guard lock(mutex_);
    return loading_;
  }

  // --- the test's side ---
  void set_name(std::string name) {
    std::lock_guard lock(mutex_);
    name_ = std::move(name);
  }
  void set_loading(bool loading) {
    std::lock_guard lock(mutex_);
    loading_ = loading;
  }
  void fail_next_start(std::string message, bool about_speech_model = false) {
    std::lock_guard lock(mutex_);
    next_error_ = EngineError{std::move(message), about_speech_model};
  }
  // On stop, the latest run sends this final text and closes, as a session does.
  void finish_on_stop(std::optional<std::string> final_text) {
    std::lock_guard lock(mutex_);
    // nullopt makes stop count only: the run's channel then stays open until the test closes it.
    final_on_stop_ = std::move(final_text);
  }

  // Sends on the latest run's channel (or run `index`, counting successful starts from 0).
  bool send(EngineEvent event) { return send_to(last_index(), std::move(event)); }
  bool send_to(std::size_t index, EngineEvent event) {
    std::lock_guard lock(mutex_);
    // False means the run never started or is already closed. With no run at all last_index gives
    // 0, and 0 >= 0 ends here.
    if (index >= runs_.size() || !runs_[index]) return false;
    return runs_[index]->send(std::move(event));
  }
  bool update(std::string committed, std::string tentative = {}) {
    return send(EngineEvent{EngineEvent::Update{std::move(committed), std::move(tentative)}});
  }
  bool final_text(std::string text) { return send(EngineEvent{EngineEvent::Final{std::move(text)}}); }
  // Closes the channel, as the end of the session thread does.
  void close() { close(last_index()); }
  void close(std::size_t index) {
    std::lock_guard lock(mutex_);
    // Only the sender goes; the slot stays, so the indexes of the other runs do not shift.
    if (index < runs_.size()) runs_[index].reset();
  }
  void close_all() {
    std::lock_guard lock(mutex_);
    for (auto& run : runs_) run.reset();
  }

  std::vector<SessionRequest> requests() {
    std::lock_guard lock(mutex_);
    return requests_;
  }
  std::size_t runs() {
    std::lock_guard lock(mutex_);
    return runs_.size();
  }
  std::size_t stops() {
    std::lock_guard lock(mutex_);
    return stops_;
  }

 private:
  // Takes the mutex itself and lets it go before send_to or close locks again. The mutex is not
  // recursive, so calling this with it held would deadlock.
  std::size_t last_index() {
    std::lock_guard lock(mutex_);
    return runs_.empty() ? 0 : runs_.size() - 1;
  }

  std::mutex mutex_;
  std::string name_ = "fake-engine";
  bool loading_ = false;
  std::optional<EngineError> next_error_;
  std::optional<std::string> final_on_stop_;
  std::vector<SessionRequest> requests_;
  // One slot for each successful start, in order; an empty slot is a closed run.
  std::vector<std::optional<EngineSender>> runs_;
  std::size_t stops_ = 0;
};

// One write the sink was asked for.
struct Write {
  // The target the caller named, not the fake's own focus: no write is checked against focus_.
  FocusInfo target;
  std::string text;
};

class FakeSink : public TextSink {
 public:
  std::string describe() override {
    std::lock_guard lock(mutex_);
    return describe_;
  }
  bool injects() override {
    std::lock_guard lock(mutex_);
    return injects_;
  }
  status::SinkTyping typing() override {
    std::lock_guard lock(mutex_);
    return typing_;
  }
  FocusInfo focus() override {
    std::unique_lock lock(mutex_);
    wait_as_a_hung_engine(lock);
    // Counted after the wait, so a read that still hangs is not in focus_reads(). The focus
    // returned is likewise the one set when the wait ends, not when the call came in.
    ++focus_reads_;
    return focus_;
  }
  DeliveryOutcome preedit(const FocusInfo& target, const std::string& text) override {
    std::unique_lock lock(mutex_);
    wait_as_a_hung_engine(lock);
    // Recorded whatever the outcome, unlike a commit, which is kept only when it is answered Ok.
    preedits_.push_back({target, text});
    return preedit_outcome_;
  }
  CommitAnswer commit(const FocusInfo& target, const std::string& text) override {
    std::unique_lock lock(mutex_);
    wait_as_a_hung_engine(lock);
    // Unlike a hang this wait has no time limit: a held commit returns only after release_commits.
    // The outcome is read afterwards, so a test may change it while the commit is blocked.
    released_.wait(lock, [&] { return !hold_commits_; });
    // Every commit takes a number, but only an unanswered one hands it out. After one Ok commit,
    // an unanswered second one answers with id 2; a refused one answers with 0.
    ++writes_;
    if (commit_outcome_ == DeliveryOutcome::Unanswered) return {commit_outcome_, writes_};
    if (commit_outcome_ != DeliveryOutcome::Ok) return {commit_outcome_, 0};
    commits_.push_back({target, text});
    return {};
  }
  DeliveryOutcome clear_preedit(const FocusInfo& target) override {
    std::unique_lock lock(mutex_);
    wait_as_a_hung_engine(lock);
    clears_.push_back(target);
    return DeliveryOutcome::Ok;
  }
  // Does not wait in a hang. An Ok answer here does not add the unanswered text to commits_, so
  // typed() still leaves it out.
  DeliveryOutcome settle(WriteId write) override {
    std::lock_guard lock(mutex_);
    ++settles_;
    settled_writes_.push_back(write);
    return settle_outcome_;
  }
  void set_active(bool active) override {
    std::lock_guard lock(mutex_);
    activations_.push_back(active);
  }

  // --- the test's side ---
  void set_focus(FocusInfo focus) {
    std::lock_guard lock(mutex_);
    focus_ = std::move(focus);
  }
  // Answers of later commits (a refused commit is not recorded) and preedits.
  void set_commit_outcome(DeliveryOutcome outcome) {
    std::lock_guard lock(mutex_);
    commit_outcome_ = outcome;
  }
  void set_preedit_outcome(DeliveryOutcome outcome) {
    std::lock_guard lock(mutex_);
    preedit_outcome_ = outcome;
  }
  // What settle tells of a commit answered Unanswered; Unanswered at first.
  void set_settle_outcome(DeliveryOutcome outcome) {
    std::lock_guard lock(mutex_);
    settle_outcome_ = outcome;
  }
  std::size_t settles() {
    std::lock_guard lock(mutex_);
    return settles_;
  }
  // The commits settle was asked about, in order.
  std::vector<WriteId> settled_writes() {
    std::lock_guard lock(mutex_);
    return settled_writes_;
  }
  void set_injects(bool injects) {
    std::lock_guard lock(mutex_);
    injects_ = injects;
  }
  // While held, commit waits until release_commits: a slow engine.
  void hold_commits() {
    std::lock_guard lock(mutex_);
    hold_commits_ = true;
  }
  void release_commits() {
    {
      std::lock_guard lock(mutex_);
      // Changed under the mutex so that a commit between its check and its sleep cannot miss the
      // wake-up.
      hold_commits_ = false;
    }
    released_.notify_all();
  }
  // While hung, every call that reaches the engine (focus, preedit, commit,
  // clear_preedit) waits `for_each` before it answers, or until unhang.
  void hang(std::chrono::milliseconds for_each) {
    std::lock_guard lock(mutex_);
    // Holds for all later calls until unhang. A call already waiting keeps the limit it began
    // with.
    hang_for_ = for_each;
  }
  void unhang() {
    {
      std::lock_guard lock(mutex_);
      hang_for_.reset();
    }
    released_.notify_all();
  }
  // Calls now waiting in hang.
  std::size_t hung_calls() {
    std::lock_guard lock(mutex_);
    // Lets a test wait until a call is really stuck before it goes on. Commits blocked by
    // hold_commits are not counted.
    return hung_calls_;
  }
  void set_describe(std::string text) {
    std::lock_guard lock(mutex_);
    describe_ = std::move(text);
  }
  void set_typing(status::SinkTyping typing) {
    std::lock_guard lock(mutex_);
    typing_ = typing;
  }

  std::vector<Write> commits() {
    std::lock_guard lock(mutex_);
    return commits_;
  }
  // Everything committed into one context, joined.
  std::string typed(const std::string& context_id) {
    std::lock_guard lock(mutex_);
    std::string out;
    for (const Write& w : commits_) {
      // Matches on the context id alone, so writes to one context are joined in order even if
      // other details of their focus differ.
      if (w.target.context_id == context_id) out += w.text;
    }
    return out;
  }
  std::string typed_anywhere() {
    std::lock_guard lock(mutex_);
    std::string out;
    for (const Write& w : commits_) out += w.text;
    return out;
  }
  std::vector<Write> preedits() {
    std::lock_guard lock(mutex_);
    return preedits_;
  }
  std::optional<std::string> last_preedit() {
    std::lock_guard lock(mutex_);
    if (preedits_.empty()) return std::nullopt;
    return preedits_.back().text;
  }
  std::vector<FocusInfo> clears() {
    std::lock_guard lock(mutex_);
    return clears_;
  }
  std::vector<bool> activations() {
    std::lock_guard lock(mutex_);
    return activations_;
  }

  std::size_t focus_reads() {
    std::lock_guard lock(mutex_);
    return focus_reads_;
  }

 private:
  // The caller must hold the lock and holds it again on return. In between it is released, which
  // is how the test can see hung_calls_ or call unhang.
  void wait_as_a_hung_engine(std::unique_lock<std::mutex>& lock) {
    if (!hang_for_) return;
    ++hung_calls_;
    // The predicate makes a wake-up from release_commits harmless: the call sleeps on until its
    // time is over or the hang is lifted.
    released_.wait_for(lock, *hang_for_, [&] { return !hang_for_; });
    --hung_calls_;
  }

  std::mutex mutex_;
  std::optional<std::chrono::milliseconds> hang_for_;
  std::size_t hung_calls_ = 0;
  std::string describe_ = "ibus";
  bool injects_ = true;
  status::SinkTyping typing_ = status::SinkTyping::Ready;
  bool hold_commits_ = false;
  // Shared by hung calls and held commits, which wait for different conditions. Hence notify_all:
  // waking just one could pick a waiter whose condition is still false.
  std::condition_variable released_;
  FocusInfo focus_;
  DeliveryOutcome commit_outcome_ = DeliveryOutcome::Ok;
  DeliveryOutcome preedit_outcome_ = DeliveryOutcome::Ok;
  DeliveryOutcome settle_outcome_ = DeliveryOutcome::Unanswered;
  std::size_t settles_ = 0;
  std::vector<WriteId> settled_writes_;
  WriteId writes_ = 0;
  std::vector<Write> commits_;
  std::vector<Write> preedits_;
  std::vector<FocusInfo> clears_;
  std::vector<bool> activations_;
  std::size_t focus_reads_ = 0;
};

struct RewriteRequest {
  std::string text;
  bool terminal = false;
};

class FakeHost : public ControllerHost {
 public:
  // Lifts the hold and wakes the waiting rewrites before the condition variable is destroyed.
  ~FakeHost() override { release_rewrites(); }

  void state(const status::Status& status) override {
    std::lock_guard lock(mutex_);
    states_.push_back(status);
  }
  void transcript(const status::Transcript& transcript) override {
    std::lock_guard lock(mutex_);
    transcripts_.push_back(transcript);
  }
  void level(float level) override {
    std::lock_guard lock(mutex_);
    levels_.push_back(level);
  }
  core::Result<void, std::string> copy_to_clipboard(const std::string& text) override {
    std::lock_guard lock(mutex_);
    // Stays in force until the test sets nullopt, unlike the engine's start error, which fails one
    // start. A failed copy is not added to clipboard_.
    if (clipboard_error_) return core::err(*clipboard_error_);
    clipboard_.push_back(text);
    return {};
  }
  void finished(const DictationRecord& record) override {
    std::lock_guard lock(mutex_);
    records_.push_back(record);
  }
  core::Result<std::string, std::string> rewrite(const std::string& text, bool terminal) override {
    std::unique_lock lock(mutex_);
    // Recorded before the wait, so a test can see that a rewrite is under way while it is held.
    rewrite_requests_.push_back({text, terminal});
    released_.wait(lock, [&] { return !hold_rewrites_; });
    // Read after the wait: a result or error set during the hold is the one returned.
    if (rewrite_ok_) return rewrite_text_;
    return core::err(rewrite_text_);
  }

  // --- the test's side ---
  void set_clipboard_error(std::optional<std::string> error) {
    std::lock_guard lock(mutex_);
    clipboard_error_ = std::move(error);
  }
  void set_rewrite_result(std::string text) {
    std::lock_guard lock(mutex_);
    rewrite_ok_ = true;
    rewrite_text_ = std::move(text);
  }
  void set_rewrite_error(std::string error) {
    std::lock_guard lock(mutex_);
    rewrite_ok_ = false;
    rewrite_text_ = std::move(error);
  }
  // While held, rewrite waits until release_rewrites.
  void hold_rewrites() {
    std::lock_guard lock(mutex_);
    hold_rewrites_ = true;
  }
  void release_rewrites() {
    {
      std::lock_guard lock(mutex_);
      hold_rewrites_ = false;
    }
    released_.notify_all();
  }

  std::vector<status::Status> states() {
    std::lock_guard lock(mutex_);
    return states_;
  }
  std::optional<status::Status> last_state() {
    std::lock_guard lock(mutex_);
    if (states_.empty()) return std::nullopt;
    return states_.back();
  }
  std::vector<status::Transcript> transcripts() {
    std::lock_guard lock(mutex_);
    return transcripts_;
  }
  std::vector<float> levels() {
    std::lock_guard lock(mutex_);
    return levels_;
  }
  std::vector<std::string> clipboard() {
    std::lock_guard lock(mutex_);
    return clipboard_;
  }
  std::vector<DictationRecord> records() {
    std::lock_guard lock(mutex_);
    return records_;
  }
  std::vector<RewriteRequest> rewrite_requests() {
    std::lock_guard lock(mutex_);
    return rewrite_requests_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable released_;
  std::vector<status::Status> states_;
  std::vector<status::Transcript> transcripts_;
  std::vector<float> levels_;
  std::vector<std::string> clipboard_;
  std::vector<DictationRecord> records_;
  std::vector<RewriteRequest> rewrite_requests_;
  std::optional<std::string> clipboard_error_;
  bool hold_rewrites_ = false;
  bool rewrite_ok_ = true;
  // The rewritten text or the error message, whichever rewrite_ok_ says; setting one replaces the
  // other.
  std::string rewrite_text_;
};

}  // namespace controller::fakes
