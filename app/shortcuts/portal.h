#pragma once
// The desktop portal's global shortcuts, for Wayland sessions: one task per
// registration binds "dictate" (and "write-like-me"), reports the outcome,
// then turns the portal's Activated and Deactivated signals into presses and
// releases until its stop channel fires.
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "app/lib/app-state.h"
#include "app/shortcuts/portal-stop.h"
#include "core/result.h"

namespace shortcuts::portal {

inline constexpr std::string_view kLogTarget = "quorvane_lib::shortcuts::portal";

// The trigger text the portal shows for "dictate", or why setup failed.
using Outcome = core::Result<std::string, std::string>;
using Report = std::function<void(Outcome)>;

// Runs to its end on the calling thread (a task-runtime worker).
void run_portal_shortcuts(lib::App app, std::string app_id, std::string shortcut,
                          std::optional<std::string> write_like_me, Report report,
                          std::stop_token stop);

}  // namespace shortcuts::portal
