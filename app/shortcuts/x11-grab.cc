#include "app/shortcuts/x11-grab.h"

#include <glib-unix.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <mutex>
#include <set>
#include <vector>

#include "app/lib/lib.h"
#include "app/shell/shell.h"
#include "app/shortcuts/repeat-watch.h"
#include "core/dl.h"
#include "core/log.h"

// Last: their macros (None, Status, Bool) would reach our headers.
#include <X11/XKBlib.h>
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/extensions/XKBproto.h>

namespace shortcuts {
namespace {

constexpr auto kMainTimeout = std::chrono::seconds(5);
// How often a held shortcut's key is looked at for its release.
constexpr auto kReleasePoll = std::chrono::milliseconds(20);
// The repeat interval while a shortcut is held: the longest the server keeps.
constexpr unsigned kHeldRepeatInterval = 65535;
// How long after the repeat delay the keyboard is kept when no repeat comes.
constexpr unsigned kRepeatLate = 500;
// The X server's own repeat settings, for a rate left slowed with no record.
constexpr unsigned kServerRepeatDelay = 660;
constexpr unsigned kServerRepeatInterval = 40;
// Where the user's rate is recorded before a hold slows it: on the server,
// which keeps it when the program and its watcher are gone, for as long as
// the setting it stands for.
constexpr const char* kRateRecord = "_QUORVANE_REPEAT_RATE";

struct Rate {
  unsigned delay;
  unsigned interval;
};

// The few libX11 entry points we use, resolved at run time.
struct Xlib {
  void* library = nullptr;
  Display* (*open_display)(const char*);
  int (*close_display)(Display*);
  Window (*default_root_window)(Display*);
  KeySym (*string_to_keysym)(const char*);
  KeyCode (*keysym_to_keycode)(Display*, KeySym);
  int (*grab_key)(Display*, int, unsigned, Window, Bool, int, int);
  int (*ungrab_key)(Display*, int, unsigned, Window);
  int (*sync)(Display*, Bool);
  int (*pending)(Display*);
  int (*events_queued)(Display*, int);
  int (*next_event)(Display*, XEvent*);
  int (*peek_event)(Display*, XEvent*);
  int (*connection_number)(Display*);
  XErrorHandler (*set_error_handler)(XErrorHandler);
  Bool (*detectable_auto_repeat)(Display*, Bool, Bool*);
  XModifierKeymap* (*get_modifier_mapping)(Display*);
  int (*free_modifiermap)(XModifierKeymap*);
  int (*ungrab_keyboard)(Display*, Time);
  int (*query_keymap)(Display*, char[32]);
  int (*flush)(Display*);
  int (*get_keyboard_control)(Display*, XKeyboardState*);
  Bool (*xkb_query_extension)(Display*, int*, int*, int*, int*, int*);
  Bool (*xkb_get_repeat_rate)(Display*, unsigned, unsigned*, unsigned*);
  Bool (*xkb_set_repeat_rate)(Display*, unsigned, unsigned, unsigned);
  Atom (*intern_atom)(Display*, const char*, Bool);
  int (*change_property)(Display*, Window, Atom, Atom, int, int, const unsigned char*, int);
  int (*get_window_property)(Display*, Window, Atom, long, long, Bool, Atom, Atom*, int*, unsigned long*,
                             unsigned long*, unsigned char**);
  int (*free)(void*);
};

core::Result<const Xlib*, std::string> load_xlib() {
  static Xlib xlib;
  static std::string error;
  static std::once_flag once;
  std::call_once(once, [] {
    auto opened = core::dl::open("libX11.so.6", "unknown error");
    if (!opened) {
      error = "libX11 could not be loaded: " + opened.error();
      return;
    }
    void* library = *opened;
    auto resolve = [library](const char* name, auto& slot) { return core::dl::bind(library, name, slot); };
    bool ok = resolve("XOpenDisplay", xlib.open_display) &&
              resolve("XCloseDisplay", xlib.close_display) &&
              resolve("XDefaultRootWindow", xlib.default_root_window) &&
              resolve("XStringToKeysym", xlib.string_to_keysym) &&
              resolve("XKeysymToKeycode", xlib.keysym_to_keycode) &&
              resolve("XGrabKey", xlib.grab_key) && resolve("XUngrabKey", xlib.ungrab_key) &&
              resolve("XSync", xlib.sync) && resolve("XPending", xlib.pending) &&
              resolve("XEventsQueued", xlib.events_queued) &&
              resolve("XNextEvent", xlib.next_event) && resolve("XPeekEvent", xlib.peek_event) &&
              resolve("XConnectionNumber", xlib.connection_number) &&
              resolve("XSetErrorHandler", xlib.set_error_handler) &&
              resolve("XkbSetDetectableAutoRepeat", xlib.detectable_auto_repeat) &&
              resolve("XGetModifierMapping", xlib.get_modifier_mapping) &&
              resolve("XFreeModifiermap", xlib.free_modifiermap) &&
              resolve("XUngrabKeyboard", xlib.ungrab_keyboard) && resolve("XQueryKeymap", xlib.query_keymap) &&
              resolve("XFlush", xlib.flush) && resolve("XGetKeyboardControl", xlib.get_keyboard_control) &&
              resolve("XkbQueryExtension", xlib.xkb_query_extension) &&
              resolve("XkbGetAutoRepeatRate", xlib.xkb_get_repeat_rate) &&
              resolve("XkbSetAutoRepeatRate", xlib.xkb_set_repeat_rate) &&
              resolve("XInternAtom", xlib.intern_atom) && resolve("XChangeProperty", xlib.change_property) &&
              resolve("XGetWindowProperty", xlib.get_window_property) && resolve("XFree", xlib.free);
    if (!ok) {
      error = "libX11 lacks a function the key grab needs";
      return;
    }
    xlib.library = library;
  });
  if (!xlib.library) return core::err(error);
  return &xlib;
}

// X errors arrive through one process-wide handler; grabs run on the main
// thread only, so one slot is enough.
Display* trapped_display = nullptr;
int trapped_error = 0;
XErrorHandler previous_handler = nullptr;

int trap_error(Display* display, XErrorEvent* event) {
  if (display == trapped_display) {
    if (!trapped_error) trapped_error = event->error_code;
    return 0;
  }
  return previous_handler ? previous_handler(display, event) : 0;
}

constexpr unsigned kModifierMask = ControlMask | Mod1Mask | ShiftMask | Mod4Mask;

unsigned modifier_mask(const Hotkey& hotkey) {
  return (hotkey.ctrl ? ControlMask : 0) | (hotkey.alt ? Mod1Mask : 0) | (hotkey.shift ? ShiftMask : 0) |
         (hotkey.super ? Mod4Mask : 0);
}

struct Grab {
  Hotkey hotkey;
  KeyCode keycode;
  unsigned modifiers;
};

class X11Grab final : public Facility, public std::enable_shared_from_this<X11Grab> {
 public:
  X11Grab(HotkeyHandler handler, HeldToTalk held_to_talk, std::filesystem::path watcher)
      : handler_(std::move(handler)), held_to_talk_(std::move(held_to_talk)), watcher_(std::move(watcher)) {}

  ~X11Grab() override {
    if (watch_) g_source_remove(watch_);
    if (watcher_gone_) g_source_remove(watcher_gone_);
    if (release_poll_) g_source_remove(release_poll_);
    if (late_repeat_) g_source_remove(late_repeat_);
    if (display_) {
      restore_repeat();
      xlib_->close_display(display_);
    }
  }

  FacilityResult register_hotkey(std::string_view text) override {
    auto hotkey = parse_hotkey(text);
    if (!hotkey) return core::err("\"" + std::string(text) + "\" names no key");
    return on_main([hotkey = *hotkey, text = std::string(text)](X11Grab& self) { return self.grab(hotkey, text); });
  }

  FacilityResult unregister(std::string_view text) override {
    auto hotkey = parse_hotkey(text);
    if (!hotkey) return core::err("\"" + std::string(text) + "\" names no key");
    return on_main([hotkey = *hotkey, text = std::string(text)](X11Grab& self) { return self.release(hotkey, text); });
  }

  FacilityResult unregister_all() override {
    return on_main([](X11Grab& self) { return self.release_all(); });
  }

  bool is_registered(std::string_view text) override {
    auto hotkey = parse_hotkey(text);
    return hotkey && find(*hotkey);
  }

 private:
  // The closure owns the grab and its arguments: a wait that gives up leaves
  // nothing behind that a late run could touch.
  template <class Work>
  FacilityResult on_main(Work work) {
    auto result = shell::call_on_main([self = shared_from_this(), work = std::move(work)] { return work(*self); },
                                      kMainTimeout);
    if (!result) return core::err(std::string("the main thread did not answer"));
    return std::move(*result);
  }

  // The steps below run on the main thread.
  FacilityResult grab(const Hotkey& hotkey, const std::string& text) {
    if (auto opened = open(); !opened.ok()) return opened;
    if (find(hotkey)) return {};
    KeySym keysym = keysym_of(hotkey.key);
    if (keysym == NoSymbol) return core::err("unknown key \"" + hotkey.key + "\"");
    KeyCode keycode = xlib_->keysym_to_keycode(display_, keysym);
    if (keycode == 0) return core::err("no key on this keyboard gives \"" + hotkey.key + "\"");
    Grab grab{hotkey, keycode, modifier_mask(hotkey)};
    if (int error = change_grab(grab, true)) {
      change_grab(grab, false);
      if (error == BadAccess) return core::err(text + " is taken by another program (BadAccess)");
      return core::err("the X server refused the key grab (error " + std::to_string(error) + ")");
    }
    std::lock_guard lock(mutex_);
    grabs_.push_back(std::move(grab));
    return {};
  }

  // A keysym name ("space", "F5") or the character itself, as the settings
  // window records keys such as "[", "!" or "Ä".
  KeySym keysym_of(const std::string& key) {
    KeySym named = xlib_->string_to_keysym(key.c_str());
    if (named != NoSymbol) return named;
    return shell::keysym_for_character(key).value_or(NoSymbol);
  }

  FacilityResult release(const Hotkey& hotkey, const std::string& text) {
    std::optional<Grab> grab;
    {
      std::lock_guard lock(mutex_);
      for (auto it = grabs_.begin(); it != grabs_.end(); ++it) {
        if (it->hotkey == hotkey) {
          grab = *it;
          grabs_.erase(it);
          break;
        }
      }
    }
    if (!grab) return core::err(text + " is not registered");
    change_grab(*grab, false);
    return {};
  }

  FacilityResult release_all() {
    std::vector<Grab> grabs;
    {
      std::lock_guard lock(mutex_);
      grabs.swap(grabs_);
    }
    for (const Grab& grab : grabs) change_grab(grab, false);
    return {};
  }

  bool find(const Hotkey& hotkey) {
    std::lock_guard lock(mutex_);
    for (const Grab& grab : grabs_) {
      if (grab.hotkey == hotkey) return true;
    }
    return false;
  }

  FacilityResult open() {
    if (display_) return {};
    auto loaded = load_xlib();
    if (!loaded.ok()) return core::err(loaded.error());
    xlib_ = loaded.value();
    display_ = xlib_->open_display(nullptr);
    if (!display_) {
      const char* name = std::getenv("DISPLAY");
      return core::err(std::string("cannot open the X display ") + (name ? name : "(DISPLAY is not set)"));
    }
    Bool supported = False;
    xlib_->detectable_auto_repeat(display_, True, &supported);
    detectable_repeat_ = supported;
    lock_masks_ = read_lock_masks();
    put_back_a_slowed_rate();
    watch_ = g_unix_fd_add(xlib_->connection_number(display_), G_IO_IN, on_readable, this);
    return {};
  }

  // A hold whose program and watcher were both killed left the rate slowed:
  // the user's comes back at the next start.
  void put_back_a_slowed_rate() {
    Rate now = {};
    if (!xlib_->xkb_get_repeat_rate(display_, XkbUseCoreKbd, &now.delay, &now.interval)) return;
    if (now.interval != kHeldRepeatInterval) return;
    Rate rate = users_rate(now);
    xlib_->xkb_set_repeat_rate(display_, XkbUseCoreKbd, rate.delay, rate.interval);
    xlib_->flush(display_);
    core::log::info(lib::kLogTarget, "the keyboard's repeat was left slowed by a hold: put back to {} ms, every {} ms",
                    rate.delay, rate.interval);
  }

  // The rate `now`, or, when it is a hold's, the one recorded before it.
  Rate users_rate(Rate now) {
    if (now.interval != kHeldRepeatInterval) return now;
    Atom type = 0;
    int format = 0;
    unsigned long count = 0;
    unsigned long after = 0;
    unsigned char* data = nullptr;
    Rate rate = {kServerRepeatDelay, kServerRepeatInterval};
    Window root = xlib_->default_root_window(display_);
    if (xlib_->get_window_property(display_, root, rate_record(), 0, 2, False, XA_CARDINAL, &type, &format, &count,
                                   &after, &data) == Success &&
        type == XA_CARDINAL && format == 32 && count == 2) {
      // Format 32 comes as longs.
      const auto* values = reinterpret_cast<const long*>(data);
      if (values[0] > 0 && values[0] < kHeldRepeatInterval && values[1] > 0 && values[1] < kHeldRepeatInterval) {
        rate = {static_cast<unsigned>(values[0]), static_cast<unsigned>(values[1])};
      }
    }
    if (data) xlib_->free(data);
    return rate;
  }

  void record_rate(Rate rate) {
    const long values[2] = {static_cast<long>(rate.delay), static_cast<long>(rate.interval)};
    xlib_->change_property(display_, xlib_->default_root_window(display_), rate_record(), XA_CARDINAL, 32,
                           PropModeReplace, reinterpret_cast<const unsigned char*>(values), 2);
  }

  Atom rate_record() {
    if (!rate_record_) rate_record_ = xlib_->intern_atom(display_, kRateRecord, False);
    return rate_record_;
  }

  // Every combination of Caps Lock, Num Lock and Scroll Lock, none first.
  std::vector<unsigned> read_lock_masks() {
    unsigned num = 0;
    unsigned scroll = 0;
    KeyCode num_code = xlib_->keysym_to_keycode(display_, xlib_->string_to_keysym("Num_Lock"));
    KeyCode scroll_code = xlib_->keysym_to_keycode(display_, xlib_->string_to_keysym("Scroll_Lock"));
    if (XModifierKeymap* map = xlib_->get_modifier_mapping(display_)) {
      for (int mod = 0; mod < 8; ++mod) {
        for (int i = 0; i < map->max_keypermod; ++i) {
          KeyCode code = map->modifiermap[mod * map->max_keypermod + i];
          if (code == 0) continue;
          if (code == num_code) num = 1u << mod;
          if (code == scroll_code) scroll = 1u << mod;
        }
      }
      xlib_->free_modifiermap(map);
    }
    std::set<unsigned> masks;
    for (unsigned caps : {0u, unsigned(LockMask)}) {
      for (unsigned n : {0u, num}) {
        for (unsigned s : {0u, scroll}) masks.insert(caps | n | s);
      }
    }
    ignored_ = LockMask | num | scroll;
    return {masks.begin(), masks.end()};
  }

  // Grabs or releases every lock combination; the first X error, or 0.
  int change_grab(const Grab& grab, bool on) {
    Window root = xlib_->default_root_window(display_);
    trapped_display = display_;
    trapped_error = 0;
    previous_handler = xlib_->set_error_handler(trap_error);
    for (unsigned locks : lock_masks_) {
      if (on) {
        xlib_->grab_key(display_, grab.keycode, grab.modifiers | locks, root, False, GrabModeAsync, GrabModeAsync);
      } else {
        xlib_->ungrab_key(display_, grab.keycode, grab.modifiers | locks, root);
      }
    }
    xlib_->sync(display_, False);
    xlib_->set_error_handler(previous_handler);
    trapped_display = nullptr;
    int error = trapped_error;
    if (xlib_->events_queued(display_, QueuedAlready) > 0) {
      shell::post_main([weak = weak_from_this()] {
        if (auto self = weak.lock()) self->drain();
      });
    }
    return error;
  }

  static gboolean on_readable(int, GIOCondition, gpointer self) {
    static_cast<X11Grab*>(self)->drain();
    return G_SOURCE_CONTINUE;
  }

  void drain() {
    while (display_ && xlib_->pending(display_) > 0) {
      XEvent event;
      xlib_->next_event(display_, &event);
      if (event.type == KeyPress || event.type == KeyRelease) key_event(event.xkey);
    }
  }

  // Without detectable auto-repeat a held key sends release and press pairs
  // with one time stamp: such a pair is dropped.
  bool repeated_release(const XKeyEvent& key) {
    if (detectable_repeat_ || xlib_->events_queued(display_, QueuedAfterReading) == 0) return false;
    XEvent next;
    xlib_->peek_event(display_, &next);
    if (next.type != KeyPress || next.xkey.keycode != key.keycode || next.xkey.time != key.time) return false;
    xlib_->next_event(display_, &next);
    return true;
  }

  void key_event(const XKeyEvent& key) {
    bool press = key.type == KeyPress;
    std::optional<Hotkey> hotkey;
    if (press) {
      // A held key repeats its press, which grabs the keyboard again: only
      // the first one counts.
      if (down_.contains(key.keycode)) {
        give_focus_back(key.time);
        return;
      }
      unsigned modifiers = key.state & ~ignored_ & kModifierMask;
      std::lock_guard lock(mutex_);
      for (const Grab& grab : grabs_) {
        if (grab.keycode == key.keycode && grab.modifiers == modifiers) hotkey = grab.hotkey;
      }
      if (!hotkey) return;
      down_.emplace(key.keycode, *hotkey);
      if (!keep_keyboard(key.keycode, held_to_talk_(*hotkey))) give_focus_back(key.time);
    } else {
      if (repeated_release(key)) return;
      // Matched by key alone: the modifiers may be let go first.
      if (!let_go(key.keycode, hotkey)) return;
    }
    handler_(*hotkey, press ? KeyState::Pressed : KeyState::Released);
  }

  // The press made the passive grab an active one, which takes the focus from
  // the user's field for as long as the key is held (IBus moves to its fake
  // context): held to talk, the words would find no field. The keyboard goes
  // back; the key's release, which then reaches the field's window instead of
  // us, is found by polling the keyboard.
  void give_focus_back(Time time) {
    if (late_repeat_) g_source_remove(late_repeat_);
    late_repeat_ = 0;
    xlib_->ungrab_keyboard(display_, time);
    xlib_->flush(display_);
    if (!release_poll_) release_poll_ = g_timeout_add(kReleasePoll.count(), on_release_poll, this);
  }

  // A held key repeats its press: while it matches the grab, each repeat
  // takes the keyboard from the field for a moment; once a modifier is up it
  // reaches the field (a space typed) or the window manager's own grab
  // (Alt+Space). A repeat already on its way cannot be stopped, so the
  // keyboard stays ours up to the first one (every key let go meanwhile comes
  // to us), which comes at the old delay, and the next only after the
  // longest interval there is: the field loses the focus once per hold. The
  // old rate comes back when the key goes up. A press that is not held to
  // talk (a toggle, Escape) keeps the keyboard up to the first repeat too,
  // so that its release comes to us, but leaves the rate alone. True when
  // the keyboard is kept.
  bool keep_keyboard(unsigned keycode, bool slow) {
    XKeyboardState keyboard = {};
    xlib_->get_keyboard_control(display_, &keyboard);
    bool repeats = keyboard.global_auto_repeat == AutoRepeatModeOn &&
                   (keyboard.auto_repeats[keycode / 8] & (1 << (keycode % 8)));
    Rate now = {};
    if (!repeats || !xlib_->xkb_get_repeat_rate(display_, XkbUseCoreKbd, &now.delay, &now.interval)) return false;
    if (slow && !slowed_) {
      // Never a hold's interval taken for the user's: it would come back for good.
      Rate rate = users_rate(now);
      if (!watch_repeat()) return false;
      held_request_ = rate_request(rate);  // with the opcode the watcher's connection found
      if (!repeat_watch_->hold(held_request_)) return false;
      record_rate(rate);
      xlib_->xkb_set_repeat_rate(display_, XkbUseCoreKbd, rate.delay, kHeldRepeatInterval);
      xlib_->flush(display_);
      slowed_ = rate;
    }
    if (!late_repeat_) late_repeat_ = g_timeout_add(now.delay + kRepeatLate, on_late_repeat, this);
    return true;
  }

  // No repeat came (a setting changed meanwhile): the field gets the focus back.
  static gboolean on_late_repeat(gpointer data) {
    auto* self = static_cast<X11Grab*>(data);
    self->late_repeat_ = 0;
    self->give_focus_back(CurrentTime);
    return G_SOURCE_REMOVE;
  }

  void restore_repeat() {
    if (!slowed_) return;
    xlib_->xkb_set_repeat_rate(display_, XkbUseCoreKbd, slowed_->delay, slowed_->interval);
    xlib_->flush(display_);
    if (repeat_watch_) repeat_watch_->drop();
    slowed_.reset();
  }

  // XkbSetControls for the repeat delay and interval alone, as the watcher
  // sends it on its own connection.
  std::vector<std::uint8_t> rate_request(Rate rate) const {
    xkbSetControlsReq request = {};
    request.reqType = static_cast<CARD8>(xkb_opcode_);
    request.xkbReqType = X_kbSetControls;
    request.length = sz_xkbSetControlsReq / 4;
    request.deviceSpec = XkbUseCoreKbd;
    request.changeCtrls = XkbRepeatKeysMask;
    request.repeatDelay = static_cast<CARD16>(rate.delay);
    request.repeatInterval = static_cast<CARD16>(rate.interval);
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(&request);
    return {bytes, bytes + sz_xkbSetControlsReq};
  }

  // The watcher, started at the first hold, and again after it died.
  bool watch_repeat() {
    if (repeat_watch_) return true;
    if (repeat_watch_failed_) return false;
    // A connection of its own, handed over: the watcher's request must reach
    // the server after we are gone. Its Display is never used or closed here
    // again (closing it would write on the watcher's socket).
    Display* connection = xlib_->open_display(nullptr);
    core::Result<std::unique_ptr<RepeatWatch>, std::string> started = core::err(std::string("no X connection"));
    int event = 0;
    int error = 0;
    int major = XkbMajorVersion;
    int minor = XkbMinorVersion;
    if (connection && !xlib_->xkb_query_extension(connection, &xkb_opcode_, &event, &error, &major, &minor)) {
      started = core::err(std::string("the X server lacks the keyboard extension"));
    } else if (connection) {
      xlib_->sync(connection, False);
      started = RepeatWatch::start(watcher_, xlib_->connection_number(connection));
    }
    if (!started.ok()) {
      repeat_watch_failed_ = true;
      core::log::warn(lib::kLogTarget, "a held shortcut's key keeps repeating: {}", started.error());
      return false;
    }
    repeat_watch_ = std::move(started.value());
    watcher_gone_ = g_unix_fd_add(repeat_watch_->connection(), static_cast<GIOCondition>(G_IO_IN | G_IO_HUP | G_IO_ERR),
                                  on_watcher_gone, this);
    core::log::info(lib::kLogTarget, "the key repeat watcher runs as process {}", repeat_watch_->pid());
    return true;
  }

  // The watcher never writes after its start: its socket turns readable
  // when it ends, which is after it sent what it held. During a hold
  // another takes over, and the repeat is slowed again: at the user's rate
  // the held key would repeat on, and once a modifier is up reach the field
  // or the window manager (Alt+Space).
  static gboolean on_watcher_gone(int, GIOCondition, gpointer data) {
    auto* self = static_cast<X11Grab*>(data);
    self->watcher_gone_ = 0;
    core::log::warn(lib::kLogTarget, "the key repeat watcher (process {}) ended", self->repeat_watch_->pid());
    self->repeat_watch_.reset();
    if (!self->slowed_) return G_SOURCE_REMOVE;
    if (!self->watch_repeat() || !self->repeat_watch_->hold(self->held_request_)) {
      core::log::warn(lib::kLogTarget, "the keyboard's repeat is put back only if this program ends normally");
      return G_SOURCE_REMOVE;
    }
    self->xlib_->xkb_set_repeat_rate(self->display_, XkbUseCoreKbd, self->slowed_->delay, kHeldRepeatInterval);
    self->xlib_->flush(self->display_);
    return G_SOURCE_REMOVE;
  }

  static gboolean on_release_poll(gpointer data) {
    auto* self = static_cast<X11Grab*>(data);
    char keys[32] = {};
    self->xlib_->query_keymap(self->display_, keys);
    std::vector<unsigned> released;
    for (const auto& [keycode, down] : self->down_) {
      if (!(keys[keycode / 8] & (1 << (keycode % 8)))) released.push_back(keycode);
    }
    for (unsigned keycode : released) {
      std::optional<Hotkey> hotkey;
      if (self->let_go(keycode, hotkey)) self->handler_(*hotkey, KeyState::Released);
    }
    if (!self->down_.empty()) return G_SOURCE_CONTINUE;
    self->release_poll_ = 0;
    return G_SOURCE_REMOVE;
  }

  // Forgets a pressed key; false when it was not down.
  bool let_go(unsigned keycode, std::optional<Hotkey>& hotkey) {
    auto it = down_.find(keycode);
    if (it == down_.end()) return false;
    hotkey = std::move(it->second);
    down_.erase(it);
    if (down_.empty()) {
      if (late_repeat_) g_source_remove(late_repeat_);
      late_repeat_ = 0;
      restore_repeat();
    }
    return true;
  }

  HotkeyHandler handler_;
  const Xlib* xlib_ = nullptr;
  Display* display_ = nullptr;
  guint watch_ = 0;
  bool detectable_repeat_ = false;
  std::vector<unsigned> lock_masks_;
  unsigned ignored_ = 0;
  std::map<unsigned, Hotkey> down_;  // pressed shortcuts by keycode; main thread only
  guint release_poll_ = 0;
  guint late_repeat_ = 0;
  HeldToTalk held_to_talk_;
  std::filesystem::path watcher_;
  std::optional<Rate> slowed_;  // the user's rate, during a hold
  std::vector<std::uint8_t> held_request_;  // what puts it back
  std::unique_ptr<RepeatWatch> repeat_watch_;
  guint watcher_gone_ = 0;
  bool repeat_watch_failed_ = false;
  int xkb_opcode_ = 0;
  Atom rate_record_ = 0;

  std::mutex mutex_;
  std::vector<Grab> grabs_;
};

}  // namespace

std::shared_ptr<Facility> x11_facility(HotkeyHandler handler, HeldToTalk held_to_talk, std::filesystem::path watcher) {
  return std::make_shared<X11Grab>(std::move(handler), std::move(held_to_talk), std::move(watcher));
}

}  // namespace shortcuts
