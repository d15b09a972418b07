/*
 * Turns accelerator text such as "Ctrl+Shift+F1" into a KeyChord of modifier bits and an X11
 * keysym, and serves the global-shortcut facility's register, unregister, is_registered and
 * unregister_all commands. One State, shared by setup, handle and exit, maps each grabbed chord to
 * the text the page registered it with. The handler installed at setup looks each press or release
 * up in that map and emits "global-shortcut" with the stored text. A chord absent from the map
 * raises nothing, and exit releases whatever is still recorded.
 */
#include "shell/facilities/global_shortcut.hpp"

#include <map>
#include <memory>
#include <mutex>

#include "shell/facilities/args.hpp"
#include "util/gcc12_string_warnings.hpp"

namespace shell::facilities {

namespace {

// kMaxShortcuts caps the map and is checked before the backend grabs; kMaxAcceleratorBytes bounds
// the input and the slice of it quoted back in errors.
constexpr std::size_t kMaxShortcuts = 64;
constexpr std::size_t kMaxAcceleratorBytes = 128;

// Only ASCII A-Z are folded, and other bytes pass unchanged, so parsing ignores case for ASCII
// letters only.
std::string lower(std::string_view s) {
  std::string out(s);
  for (auto& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

// Several spellings share one bit, and "commandorcontrol" yields Control, not Super; the caller
// ORs the bits, so a repeated modifier changes nothing.
std::optional<std::uint32_t> modifier(const std::string& token) {
  static const std::map<std::string, std::uint32_t, std::less<>> mods = {{"commandorcontrol", kModControl},
                                                                         {"cmdorctrl", kModControl},
                                                                         {"control", kModControl},
                                                                         {"ctrl", kModControl},
                                                                         {"shift", kModShift},
                                                                         {"alt", kModAlt},
                                                                         {"option", kModAlt},
                                                                         {"super", kModSuper},
                                                                         {"meta", kModSuper},
                                                                         {"command", kModSuper},
                                                                         {"cmd", kModSuper}};
  auto it = mods.find(token);
  if (it == mods.end()) return std::nullopt;
  return it->second;
}

// X11 keysyms of the keys an accelerator may name.
std::optional<std::uint32_t> keysym(const std::string& token) {
  // Lowercase letters and digits are their own keysyms; tokens are already lowercased, so "A"
  // arrives here as 'a' (0x61).
  if (token.size() == 1) {
    const char c = token[0];
    if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) return static_cast<std::uint32_t>(c);
    if (std::string_view(",-./;=[]\\`'").find(c) != std::string_view::npos) return static_cast<std::uint32_t>(c);
    return std::nullopt;
  }
  // Reached with at least two bytes; "f1" to "f24" map onto consecutive keysyms, e.g. "f12" gives
  // 0xffbe + 11 = 0xffc9, while "f0", "f01", "f25" and "fx" are refused.
  if (token.size() <= 3 && token[0] == 'f') {
    int n = 0;
    for (char c : token.substr(1)) {
      if (c < '0' || c > '9') return std::nullopt;
      n = n * 10 + (c - '0');
    }
    if (n >= 1 && n <= 24 && token[1] != '0') return 0xffbeu + static_cast<std::uint32_t>(n - 1);
    return std::nullopt;
  }
  static const std::map<std::string, std::uint32_t, std::less<>> named = {
      {"space", 0x20},        {"plus", 0x2b},      {"minus", 0x2d},        {"tab", 0xff09},
      {"enter", 0xff0d},      {"return", 0xff0d},  {"escape", 0xff1b},     {"esc", 0xff1b},
      {"backspace", 0xff08},  {"delete", 0xffff},  {"del", 0xffff},        {"insert", 0xff63},
      {"home", 0xff50},       {"end", 0xff57},     {"pageup", 0xff55},     {"pagedown", 0xff56},
      {"left", 0xff51},       {"up", 0xff52},      {"right", 0xff53},      {"down", 0xff54},
      {"arrowleft", 0xff51},  {"arrowup", 0xff52}, {"arrowright", 0xff53}, {"arrowdown", 0xff54},
      {"printscreen", 0xff61}};
  auto it = named.find(token);
  if (it == named.end()) return std::nullopt;
  return it->second;
}

// mu guards registered, which register, unregister, exit and the key handler all touch.
struct State {
  std::mutex mu;
  std::map<KeyChord, std::string> registered;  // chord -> the text the page registered it with
};

}  // namespace

// "Ctrl+Shift+A" splits into ctrl, shift and a, giving modifiers 1|4 = 5 and keysym 0x61. "A+Ctrl"
// is refused because a part follows the key, "Ctrl+" has an empty last part, and "Ctrl+Shift"
// names no key.
Result<KeyChord> parse_accelerator(std::string_view text) {
  auto refuse = [&](const std::string& why) {
    return error("unsupported shortcut \"" + std::string(text.substr(0, kMaxAcceleratorBytes)) + "\": " + why);
  };
  if (text.empty()) return refuse("it is empty");
  if (text.size() > kMaxAcceleratorBytes)
    return refuse("longer than " + std::to_string(kMaxAcceleratorBytes) + " bytes");
  KeyChord chord;
  std::optional<std::uint32_t> key;
  std::size_t start = 0;
  for (;;) {
    const auto plus = text.find('+', start);
    const std::string_view token =
        text.substr(start, plus == std::string_view::npos ? std::string_view::npos : plus - start);
    const std::string t = lower(token);
    if (t.empty()) return refuse("an empty part (write the key + as \"Plus\")");
    VORNA_GCC12_STRING_WARNINGS_BEGIN
    if (key) return refuse("\"" + std::string(token) + "\" comes after the key");
    VORNA_GCC12_STRING_WARNINGS_END
    if (auto m = modifier(t)) chord.modifiers |= *m;
    else if (auto k = keysym(t)) key = *k;
    else return refuse("unknown key or modifier \"" + std::string(token) + "\"");
    if (plus == std::string_view::npos) break;
    start = plus + 1;
  }
  if (!key) return refuse("it names no key besides its modifiers");
  chord.keysym = *key;
  return chord;
}

Facility global_shortcut_facility() {
  auto state = std::make_shared<State>();
  Facility f;
  f.name = std::string(kGlobalShortcutFacility);
  f.setup = [state](const App& app, const Json&) -> Result<> {
    // The handler holds only a WeakApp, so it never keeps the App alive; once the App is gone,
    // presses are dropped.
    WeakApp weak = app.downgrade();
    app.backend().global_shortcuts().set_handler([weak, state](const KeyChord& chord, bool pressed) {
      std::string text;
      {
        std::lock_guard lock(state->mu);
        auto it = state->registered.find(chord);
        if (it == state->registered.end()) return;
        text = it->second;
      }
      if (auto a = weak.upgrade())
        (void)a->emit("global-shortcut", Json{{"shortcut", text}, {"state", pressed ? "Pressed" : "Released"}});
    });
    return {};
  };
  f.handle = [state](std::string_view command, const Invoke& call, const Resolver& r, const App& app) {
    auto& keys = app.backend().global_shortcuts();
    // The chord is paired with the caller's own text. "Ctrl+A" and "control+a" give one chord, so
    // the second register is refused, and events report the first text.
    auto chord_of = [&](std::string_view cmd) -> Result<std::pair<KeyChord, std::string>> {
      auto text = required_string(call, cmd, "shortcut");
      if (!text) return std::unexpected(text.error());
      auto chord = parse_accelerator(*text);
      if (!chord) return std::unexpected(chord.error());
      return std::pair{*chord, *text};
    };
    if (command == "register") {
      auto c = chord_of(command);
      if (!c) return r.reject(c.error()), true;
      {
        std::lock_guard lock(state->mu);
        if (state->registered.contains(c->first))
          return r.reject("shortcut \"" + c->second + "\" is already registered"), true;
        if (state->registered.size() >= kMaxShortcuts)
          return r.reject("at most " + std::to_string(kMaxShortcuts) + " shortcuts can be registered"), true;
      }
      if (auto g = keys.grab(c->first); !g)
        return r.reject("cannot register shortcut \"" + c->second + "\": " + g.error()), true;
      std::lock_guard lock(state->mu);
      state->registered[c->first] = c->second;
      r.resolve(nullptr);
      return true;
    }
    // Unregistering an unknown chord resolves rather than rejects. A known entry leaves the map
    // before release runs, so a failed release rejects with the chord already forgotten.
    if (command == "unregister" || command == "is_registered") {
      auto c = chord_of(command);
      if (!c) return r.reject(c.error()), true;
      std::unique_lock lock(state->mu);
      const bool known = state->registered.contains(c->first);
      if (command == "is_registered") return r.resolve(known), true;
      if (!known) return r.resolve(nullptr), true;
      state->registered.erase(c->first);
      lock.unlock();
      if (auto released = keys.release(c->first); !released) r.reject(released.error());
      else r.resolve(nullptr);
      return true;
    }
    if (command == "unregister_all") {
      // Swapping empties the map under the lock, then the chords are released without it; release
      // failures are ignored.
      std::map<KeyChord, std::string> all;
      {
        std::lock_guard lock(state->mu);
        all.swap(state->registered);
      }
      for (const auto& [chord, text] : all) (void)keys.release(chord);
      r.resolve(nullptr);
      return true;
    }
    // false tells the caller this facility has no such command.
    return false;
  };
  // Unlike the commands, exit keeps the lock while releasing every recorded chord, then clears the
  // map.
  f.exit = [state](const App& app) {
    std::lock_guard lock(state->mu);
    for (const auto& [chord, text] : state->registered) (void)app.backend().global_shortcuts().release(chord);
    state->registered.clear();
  };
  return f;
}

}  // namespace shell::facilities
