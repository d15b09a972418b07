/*
 * Answers the desktop queries from the X server, opening a fresh Xlib connection for each query
 * inside an XSession, which holds a process-wide lock and swaps in an error handler that ignores
 * errors. foreground_window reads the root's _NET_ACTIVE_WINDOW and then that window's title and
 * _NET_WM_PID. idle_sample turns the screen saver extension's idle time into two 32-bit ticks.
 * process_image_path needs no display. The free helpers cut titles, take a path's file name and
 * turn a sample into seconds.
 */
#include "platform/desktop_queries.hpp"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/scrnsaver.h>

#include <chrono>
#include <mutex>
#include <system_error>

#include "util/clock.hpp"
#include "util/utf8.hpp"

namespace platform {

DesktopQueries::~DesktopQueries() = default;

namespace {

// Xlib's error handler is process-wide and its default ends the process, which a window that closes
// between two of our requests would trigger. Ours only counts, and is installed for the length of one
// session under this lock (other Xlib users, such as a toolkit, run on the same main thread between
// sessions, never during one).
std::mutex g_x_mutex;

int ignore_x_error(Display*, XErrorEvent*) { return 0; }

class XSession {
 public:
  // lock_ is declared first and so built first, so the handler swap and the connection both happen
  // under the lock; a failed XOpenDisplay leaves display_ null and the handler is still put back.
  explicit XSession(const std::optional<std::string>& name) : lock_(g_x_mutex) {
    previous_ = XSetErrorHandler(ignore_x_error);
    display_ = XOpenDisplay(name ? name->c_str() : nullptr);
  }
  // The body runs before lock_ is destroyed, so the previous handler is restored while the lock is
  // still held.
  ~XSession() {
    if (display_) XCloseDisplay(display_);  // syncs first, so late errors still reach our handler
    XSetErrorHandler(previous_);
  }
  XSession(const XSession&) = delete;
  XSession& operator=(const XSession&) = delete;
  Display* get() const { return display_; }

 private:
  std::unique_lock<std::mutex> lock_;
  int (*previous_)(Display*, XErrorEvent*) = nullptr;
  Display* display_ = nullptr;
};

// Owns the buffer XGetWindowProperty hands back and frees it with XFree; copies are deleted so it
// is freed only once.
struct Property {
  Atom type = None;
  int format = 0;
  unsigned long items = 0;
  unsigned char* data = nullptr;
  Property() = default;
  Property(const Property&) = delete;
  Property& operator=(const Property&) = delete;
  ~Property() {
    if (data) XFree(data);
  }
};

// Reads at most max_bytes of a property of the given type; false when it is missing or of another type.
bool read_property(Display* d, Window w, Atom name, Atom type, long max_bytes, Property& out) {
  // XInternAtom with only_if_exists True gives None for an atom the server does not know, and no
  // property can then match.
  if (name == None || type == None) return false;
  unsigned long after = 0;
  // The length argument counts 32-bit units, hence max_bytes / 4: 4 bytes asks for one item, and
  // kTitleBytes asks for 1024.
  const int status = XGetWindowProperty(d, w, name, 0, max_bytes / 4, False, type, &out.type, &out.format, &out.items,
                                        &after, &out.data);
  return status == Success && out.type == type && out.data != nullptr;
}

std::optional<unsigned long> read_card32(Display* d, Window w, Atom name, Atom type) {
  Property p;
  if (!read_property(d, w, name, type, 4, p) || p.format != 32 || p.items < 1) return std::nullopt;
  // Xlib hands 32-bit items back as longs.
  return reinterpret_cast<const unsigned long*>(p.data)[0];
}

// Latin-1 bytes are the code points up to U+00FF, so a byte from 0x80 takes two UTF-8 bytes: 0xE9
// becomes 0xC3 0xA9.
std::string latin1_to_utf8(std::string_view bytes) {
  std::string out;
  for (const char ch : bytes) {
    const auto c = static_cast<unsigned char>(ch);
    if (c < 0x80) {
      out += ch;
    } else {
      out += static_cast<char>(0xC0 | c >> 6);
      out += static_cast<char>(0x80 | (c & 0x3F));
    }
  }
  return out;
}

// A title long enough to fill the 511 units we keep, whatever its bytes.
constexpr long kTitleBytes = 4096;

// Prefers the UTF-8 _NET_WM_NAME; otherwise WM_NAME is used and its encoding picks the conversion.
// A window with neither gives an empty title.
std::string window_title(Display* d, Window w) {
  const Atom utf8 = XInternAtom(d, "UTF8_STRING", True);
  {
    Property p;
    if (read_property(d, w, XInternAtom(d, "_NET_WM_NAME", True), utf8, kTitleBytes, p) && p.format == 8)
      return std::string(reinterpret_cast<const char*>(p.data), p.items);
  }
  XTextProperty text{};
  if (!XGetWMName(d, w, &text) || text.value == nullptr) return {};
  const std::string raw(reinterpret_cast<const char*>(text.value), text.nitems);
  std::string title;
  if (text.encoding == XA_STRING) {
    title = latin1_to_utf8(raw);
  } else if (text.encoding == utf8 && utf8 != None) {
    title = raw;
  } else {
    char** list = nullptr;
    int count = 0;
    // A negative status is a failure, and a positive one counts the unconvertible characters, so a
    // partly converted list is still used.
    if (Xutf8TextPropertyToTextList(d, &text, &list, &count) >= Success && list != nullptr) {
      for (int i = 0; i < count; ++i) title += list[i];
      XFreeStringList(list);
    } else {
      title = raw;
    }
  }
  XFree(text.value);
  return title;
}

}  // namespace

// Only a missing display or a missing active window fails the query; an unreadable title or pid
// leaves "" or 0.
std::optional<ForegroundWindowInfo> X11DesktopQueries::foreground_window() {
  XSession session(display_);
  Display* d = session.get();
  if (!d) return std::nullopt;
  const Window root = DefaultRootWindow(d);
  const auto active = read_card32(d, root, XInternAtom(d, "_NET_ACTIVE_WINDOW", True), XA_WINDOW);
  if (!active || *active == None) return std::nullopt;
  const auto window = static_cast<Window>(*active);
  ForegroundWindowInfo info;
  info.title = window_title(d, window);
  if (auto pid = read_card32(d, window, XInternAtom(d, "_NET_WM_PID", True), XA_CARDINAL))
    info.pid = static_cast<std::uint32_t>(*pid);
  return info;
}

std::optional<std::string> X11DesktopQueries::process_image_path(std::uint32_t pid) {
  std::error_code ec;
  auto target = std::filesystem::read_symlink(proc_root_ / std::to_string(pid) / "exe", ec);
  if (ec) return std::nullopt;
  return target.string();
}

std::optional<IdleSample> X11DesktopQueries::idle_sample() {
  XSession session(display_);
  Display* d = session.get();
  if (!d) return std::nullopt;
  int event_base = 0;
  int error_base = 0;
  if (!XScreenSaverQueryExtension(d, &event_base, &error_base)) return std::nullopt;
  XScreenSaverInfo* info = XScreenSaverAllocInfo();
  if (!info) return std::nullopt;
  const Status status = XScreenSaverQueryInfo(d, DefaultRootWindow(d), info);
  const unsigned long idle_ms = info->idle;
  XFree(info);
  if (!status) return std::nullopt;
  // The steady clock in milliseconds is cut to 32 bits, and the idle time is subtracted modulo
  // 2^32, so both values behave like the wrapping tick counter idle_seconds expects.
  const auto now = static_cast<std::uint32_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(util::system_clock().steady_now().time_since_epoch())
          .count());
  return IdleSample{now, static_cast<std::uint32_t>(now - static_cast<std::uint32_t>(idle_ms))};
}

// The lossy decode leaves valid UTF-8, so the lead byte gives each character's length. Example:
// 510 units kept, then an emoji (4 bytes, 2 units) gives 512 > 511; since 510 < 511 one U+FFFD is
// added, ending at 511.
std::string cut_window_title(std::string_view title) {
  const std::string text = util::from_utf8_lossy(title);
  std::string out;
  std::size_t units = 0;
  for (std::size_t i = 0; i < text.size();) {
    const auto lead = static_cast<unsigned char>(text[i]);
    const std::size_t len = lead < 0x80 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
    const std::size_t need = len == 4 ? 2 : 1;  // characters above U+FFFF take a surrogate pair
    if (units + need > kWindowTitleUnits) {
      if (units < kWindowTitleUnits) out += "\xEF\xBF\xBD";  // the high surrogate alone
      break;
    }
    out.append(text, i, len);
    units += need;
    i += len;
  }
  return out;
}

// Both separators count, so C:\Apps\x.exe gives x.exe and /usr/bin/x gives x.
std::string image_file_name(std::string_view path) {
  const auto cut = path.find_last_of("\\/");
  return std::string(cut == std::string_view::npos ? path : path.substr(cut + 1));
}

// The unsigned subtraction wraps: now_tick 1000 with last_input_tick 4294966296 gives 2000 ms, so
// 2 seconds.
std::uint64_t idle_seconds(IdleSample sample) {
  const std::uint32_t elapsed_ms = sample.now_tick - sample.last_input_tick;
  return elapsed_ms / 1000;
}

X11DesktopQueries& system_desktop_queries() {
  static X11DesktopQueries queries;
  return queries;
}

}  // namespace platform
