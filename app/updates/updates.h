#pragma once
// Self-update of the AppImage: the update status, the thread
// "quorvane-updates" (a check 30 s after start, then 6 hours after each check
// ends), checks on request, and the restart into the installed update. Only
// one check runs at a time; once an update is ready nothing checks again.
#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "app/analytics/posthog.h"
#include "app/controller/status.h"
#include "app/updates/facility.h"
#include "core/result.h"

namespace lib {
struct App;
}

namespace updates {

struct ServiceOptions {
  // The running AppImage; none: not an AppImage, no updates.
  std::optional<std::filesystem::path> appimage;
  FacilityConfig facility;
  std::chrono::milliseconds first_check{std::chrono::seconds(30)};
  std::chrono::milliseconds between_checks{std::chrono::hours(6)};
  // Where the "update_installed" usage event goes (sent only while allowed).
  analytics::Ingest ingest = analytics::default_ingest();
};

// From APPIMAGE and the build's endpoint and key.
ServiceOptions options_from_environment();

class UpdateService {
 public:
  explicit UpdateService(ServiceOptions options);
  // Stops the periodic thread; a check in progress finishes first.
  ~UpdateService();
  UpdateService(const UpdateService&) = delete;
  UpdateService& operator=(const UpdateService&) = delete;

  bool available() const;
  void start_updater(const lib::App& app);
  // Starts one check on a thread of its own and returns at once.
  void check_now(const lib::App& app);
  // One check on the calling thread, unless one runs or an update is ready.
  void run_check(const lib::App& app);
  status::UpdateStatus update_status() const;
  void restart_to_update(const lib::App& app);

  struct State;

 private:
  std::shared_ptr<State> state_;
  std::thread periodic_;
};

// The process's updater, made from the environment on first use.
UpdateService& service();

bool updates_available();
void start_updater(const lib::App& app);
void check_now(const lib::App& app);
status::UpdateStatus update_status();
void restart_to_update(const lib::App& app);

}  // namespace updates
