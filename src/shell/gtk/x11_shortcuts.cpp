/*
 * Turns key chords into passive key grabs on the X root window and sends the matching key presses
 * and releases to one handler. grab() adds a GDK filter on the root window on first use, grabs the
 * key under every lock combination, and records the chord under its (keycode, modifiers) pair. The
 * filter passes each key event to key_event(), which looks a press up in that record and remembers
 * which chord each held key fired, so the release reports the same chord. release() drops the
 * record before ungrabbing. The filter holds a raw pointer to the object, which the destructor
 * removes.
 */
#include "shell/gtk/x11_shortcuts.hpp"

#include <gdk/gdk.h>
#include <gdk/gdkx.h>

namespace shell::gtk {

namespace {

// Only these four modifiers tell chords apart; lock bits are masked out both when grabbing and
// when matching a press, so Ctrl+Shift with NumLock on (ControlMask|ShiftMask|Mod2Mask) masks to
// ControlMask|ShiftMask and finds the same entry.
constexpr unsigned kChordMods = ShiftMask | ControlMask | Mod1Mask | Mod4Mask;
// CapsLock is Lock; NumLock is Mod2 on every common layout.
constexpr unsigned kLockVariants[] = {0, LockMask, Mod2Mask, LockMask | Mod2Mask};

// Returning GDK_FILTER_REMOVE keeps a key event that matched a grab from reaching GTK; other
// events and unmatched keys pass on.
GdkFilterReturn filter(GdkXEvent* xevent, GdkEvent*, gpointer self) {
  auto* e = static_cast<XEvent*>(xevent);
  if (e->type != KeyPress && e->type != KeyRelease) return GDK_FILTER_CONTINUE;
  const bool ours = static_cast<X11Shortcuts*>(self)->key_event(e->xkey.keycode, e->xkey.state, e->type == KeyPress);
  return ours ? GDK_FILTER_REMOVE : GDK_FILTER_CONTINUE;
}

Result<Display*> x_display() {
  GdkDisplay* display = gdk_display_get_default();
  if (!display) return error("there is no display to register global shortcuts on");
  if (!GDK_IS_X11_DISPLAY(display))
    return error(
        "global shortcuts need an X11 display, and this Wayland session offers none to this program "
        "(start it with GDK_BACKEND=x11 under XWayland)");
  return GDK_DISPLAY_XDISPLAY(display);
}

}  // namespace

X11Shortcuts::~X11Shortcuts() {
  if (filtering_)
    if (GdkWindow* root = gdk_get_default_root_window()) gdk_window_remove_filter(root, filter, this);
}

Result<> X11Shortcuts::grab(const facilities::KeyChord& chord) {
  auto x = x_display();
  if (!x) return std::unexpected(x.error());
  // A keysym the current keymap cannot produce maps to keycode 0, which cannot be grabbed.
  const KeyCode code = XKeysymToKeycode(*x, chord.keysym);
  if (code == 0) return error("the keyboard has no key for it");
  const unsigned mods = chord.modifiers & kChordMods;
  GdkDisplay* display = gdk_display_get_default();
  const Window root = DefaultRootWindow(*x);
  // The filter goes in before the grab, so key events arriving right after it are already seen; it
  // stays even if this grab then fails, and key_event simply finds no entry.
  if (!filtering_) {
    gdk_window_add_filter(gdk_get_default_root_window(), filter, this);
    filtering_ = true;
  }
  // GDK's error trap is an X error handler for the calls between push and pop: a key another client holds
  // comes back as BadAccess instead of ending the program.
  gdk_x11_display_error_trap_push(display);
  // X matches a grab's modifiers exactly, hence four grabs per chord, one per combination of
  // CapsLock and NumLock.
  for (unsigned v : kLockVariants) XGrabKey(*x, code, mods | v, root, False, GrabModeAsync, GrabModeAsync);
  // XSync makes the server answer every grab before the trap is popped, so their errors are
  // counted here.
  XSync(*x, False);
  const int failed = gdk_x11_display_error_trap_pop(display);
  // Some of the four grabs may have succeeded; all four are undone under a fresh trap whose errors
  // are ignored.
  if (failed) {
    gdk_x11_display_error_trap_push(display);
    for (unsigned v : kLockVariants) XUngrabKey(*x, code, mods | v, root);
    XSync(*x, False);
    gdk_x11_display_error_trap_pop_ignored(display);
    if (failed == BadAccess) return error("another program already holds this key combination");
    return error("the X server refused the grab (X error " + std::to_string(failed) + ")");
  }
  // Recorded only after the server accepted every grab; grabbing the same keycode and modifiers
  // again overwrites the entry.
  std::lock_guard lock(mu_);
  grabs_[{code, mods}] = chord;
  return {};
}

Result<> X11Shortcuts::release(const facilities::KeyChord& chord) {
  auto x = x_display();
  if (!x) return std::unexpected(x.error());
  const KeyCode code = XKeysymToKeycode(*x, chord.keysym);
  const unsigned mods = chord.modifiers & kChordMods;
  {
    std::lock_guard lock(mu_);
    // A chord never grabbed, or already released, succeeds without touching the server.
    if (grabs_.erase({code, mods}) == 0) return {};
  }
  GdkDisplay* display = gdk_display_get_default();
  gdk_x11_display_error_trap_push(display);
  for (unsigned v : kLockVariants) XUngrabKey(*x, code, mods | v, DefaultRootWindow(*x));
  XSync(*x, False);
  gdk_x11_display_error_trap_pop_ignored(display);
  return {};
}

void X11Shortcuts::set_handler(std::function<void(const facilities::KeyChord&, bool)> handler) {
  std::lock_guard lock(mu_);
  handler_ = std::move(handler);
}

bool X11Shortcuts::key_event(unsigned keycode, unsigned state, bool pressed) {
  std::function<void(const facilities::KeyChord&, bool)> handler;
  facilities::KeyChord chord;
  {
    std::lock_guard lock(mu_);
    if (pressed) {
      auto it = grabs_.find({keycode, state & kChordMods});
      if (it == grabs_.end()) return false;
      chord = it->second;
      // The keycode is remembered because the release may arrive with different modifier state.
      down_[keycode] = chord;
    } else {
      // The modifiers may be let go first: the release belongs to whatever chord this key pressed.
      auto it = down_.find(keycode);
      if (it == down_.end()) return false;
      chord = it->second;
      down_.erase(it);
    }
    // The handler is copied under the lock and called outside it, so it may call grab, release or
    // set_handler without deadlocking on mu_.
    handler = handler_;
  }
  if (handler) handler(chord, pressed);
  // A matched press and its release are swallowed even when no handler is set.
  return true;
}

}  // namespace shell::gtk
