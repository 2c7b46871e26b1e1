#pragma once
// Closing another program's window on the test's X display the way a window
// manager's close button does, for desktops that run no window manager.
#include <string>

namespace testing_support {

// Sends the window (an X window id in decimal, as xdotool prints it) the
// WM_DELETE_WINDOW message; false when it could not be sent.
bool ask_window_to_close(const std::string& xid);

}  // namespace testing_support
