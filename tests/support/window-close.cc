#include "tests/support/window-close.h"

#include <X11/Xlib.h>
#include <dlfcn.h>

namespace testing_support {

// libX11 is loaded at run time: the test support library links no X library.
bool ask_window_to_close(const std::string& xid) {
  void* x11 = ::dlopen("libX11.so.6", RTLD_NOW | RTLD_LOCAL);
  if (!x11) return false;
  auto open = reinterpret_cast<Display* (*)(const char*)>(::dlsym(x11, "XOpenDisplay"));
  auto atom = reinterpret_cast<Atom (*)(Display*, const char*, Bool)>(::dlsym(x11, "XInternAtom"));
  auto send = reinterpret_cast<Status (*)(Display*, Window, Bool, long, XEvent*)>(::dlsym(x11, "XSendEvent"));
  auto close = reinterpret_cast<int (*)(Display*)>(::dlsym(x11, "XCloseDisplay"));
  Display* display = open && atom && send && close ? open(nullptr) : nullptr;
  bool sent = false;
  if (display) {
    XEvent event{};
    event.xclient.type = ClientMessage;
    event.xclient.window = std::stoul(xid);
    event.xclient.message_type = atom(display, "WM_PROTOCOLS", False);
    event.xclient.format = 32;
    event.xclient.data.l[0] = static_cast<long>(atom(display, "WM_DELETE_WINDOW", False));
    event.xclient.data.l[1] = CurrentTime;
    sent = send(display, event.xclient.window, False, NoEventMask, &event) != 0;
    close(display);  // flushes the request
  }
  ::dlclose(x11);
  return sent;
}

}  // namespace testing_support
