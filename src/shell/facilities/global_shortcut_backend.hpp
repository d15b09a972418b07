#pragma once
// What the global-shortcut facility needs of a desktop: a key grabbed for the whole session. The GTK backend
// grabs it on the X11 root window; the headless one keeps the grabs as recorded state.
#include <cstdint>
#include <functional>

#include "shell/types.hpp"

namespace shell::facilities {

// Modifier bits (the X11 core protocol's values, so the desktop half passes them on as they are).
inline constexpr std::uint32_t kModShift = 1u << 0;
inline constexpr std::uint32_t kModControl = 1u << 2;
inline constexpr std::uint32_t kModAlt = 1u << 3;    // Mod1
inline constexpr std::uint32_t kModSuper = 1u << 6;  // Mod4

struct KeyChord {
  std::uint32_t modifiers = 0;  // kMod* bits
  std::uint32_t keysym = 0;     // an X11 keysym
  bool operator==(const KeyChord&) const = default;
  auto operator<=>(const KeyChord&) const = default;
};

class GlobalShortcutBackend {
 public:
  virtual ~GlobalShortcutBackend() = default;
  // Fails with a text saying why: no X11 display, a key the keyboard lacks, another client holds it.
  virtual Result<> grab(const KeyChord& chord) = 0;
  virtual Result<> release(const KeyChord& chord) = 0;
  // Where presses and releases of grabbed chords go; set once by the facility. Runs on the main thread.
  virtual void set_handler(std::function<void(const KeyChord& chord, bool pressed)> handler) = 0;
};

}  // namespace shell::facilities
