#pragma once
// Global shortcuts as key grabs on the X11 root window of GDK's display, with the NumLock and CapsLock
// variants, so a chord fires whatever those locks are. Runs on the GTK thread.
#include <functional>
#include <map>
#include <mutex>

#include "shell/facilities/global_shortcut_backend.hpp"

namespace shell::gtk {

class X11Shortcuts final : public facilities::GlobalShortcutBackend {
 public:
  X11Shortcuts() = default;
  ~X11Shortcuts() override;
  Result<> grab(const facilities::KeyChord& chord) override;
  Result<> release(const facilities::KeyChord& chord) override;
  void set_handler(std::function<void(const facilities::KeyChord&, bool)> handler) override;

  // Called by the root window's event filter.
  bool key_event(unsigned keycode, unsigned state, bool pressed);

 private:
  std::mutex mu_;
  std::function<void(const facilities::KeyChord&, bool)> handler_;
  std::map<std::pair<unsigned, unsigned>, facilities::KeyChord> grabs_;  // (keycode, modifiers) -> chord
  std::map<unsigned, facilities::KeyChord> down_;                        // keycode -> the chord its press fired
  bool filtering_ = false;
};

}  // namespace shell::gtk
