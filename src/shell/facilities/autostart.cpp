#include "shell/facilities/autostart.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "shell/facilities/args.hpp"
#include "util/executable.hpp"
#include "util/gcc12_string_warnings.hpp"
#include "util/home_folder.hpp"
#include "util/regular_file.hpp"
#include "util/utf8.hpp"

namespace shell::facilities {

namespace {

namespace fs = std::filesystem;

// Empty when no home folder can be found: the entry is then nowhere, rather than below "/" or the working folder.
fs::path config_home(const AutostartOptions& options) {
  if (!options.config_home.empty()) return options.config_home;
  const char* xdg = std::getenv("XDG_CONFIG_HOME");
  if (xdg && *xdg == '/') return xdg;  // XDG says a relative value is to be ignored
  const fs::path home = util::home_folder();
  return home.empty() ? home : home / ".config";
}

fs::path executable(const AutostartOptions& options) {
  if (!options.executable.empty()) return options.executable;
  return util::executable_path();
}

// The entry's text; one line per key, as desktop-file-validate wants it.
Result<std::string> entry_text(const App& app, const fs::path& program) {
  auto exec = desktop_exec_value(program.string());
  if (!exec) return std::unexpected(exec.error());
  std::string name = app.context().product_name.empty() ? std::string("Vorna") : app.context().product_name;
  for (char& c : name)
    if (static_cast<unsigned char>(c) < 0x20) c = ' ';
  return "[Desktop Entry]\nType=Application\nVersion=1.4\nName=" + name + "\nExec=" + *exec +
         "\nTerminal=false\nX-GNOME-Autostart-enabled=true\n";
}

Result<> write_atomically(const fs::path& path, const std::string& text) {
  std::error_code ec;
  fs::create_directories(path.parent_path(), ec);
  if (ec) return error("cannot create " + path.parent_path().string() + ": " + ec.message());
  VORNA_GCC12_STRING_WARNINGS_BEGIN
  std::string tmp = (path.parent_path() / ("." + path.filename().string() + ".XXXXXX")).string();
  VORNA_GCC12_STRING_WARNINGS_END
  int fd = ::mkostemp(tmp.data(), O_CLOEXEC);
  if (fd < 0) return error("cannot write in " + path.parent_path().string() + ": " + std::strerror(errno));
  auto fail = [&](const char* what) {
    const int e = errno;
    ::close(fd);
    ::unlink(tmp.c_str());
    return error(std::string(what) + " " + path.string() + ": " + std::strerror(e));
  };
  for (std::size_t done = 0; done < text.size();) {
    ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return fail("cannot write");
    done += static_cast<std::size_t>(n);
  }
  if (::fchmod(fd, 0644) != 0 || ::fsync(fd) != 0) return fail("cannot write");
  if (::close(fd) != 0) {
    ::unlink(tmp.c_str());
    return error("cannot write " + path.string());
  }
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    const int e = errno;
    ::unlink(tmp.c_str());
    return error("cannot write " + path.string() + ": " + std::strerror(e));
  }
  return {};
}

// The entry is ours and a few hundred bytes; what lies beyond the bound is not looked at.
constexpr std::size_t kMaxEntryBytes = 64 * 1024;

bool hidden(const fs::path& path) {
  auto entry = util::read_regular_file(path.string(), kMaxEntryBytes);
  if (!entry) return false;
  std::string_view rest = entry->text;
  while (!rest.empty()) {
    const auto nl = rest.find('\n');
    const std::string_view line = rest.substr(0, nl);
    if (line == "Hidden=true" || line == "X-GNOME-Autostart-enabled=false") return true;
    rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
  }
  return false;
}

}  // namespace

Result<std::string> desktop_exec_value(std::string_view program) {
  if (program.empty() || program.front() != '/') return error("the program's path is not absolute");
  if (util::from_utf8_lossy(std::string(program)) != program)
    return error("the program's path is not UTF-8, which a desktop entry cannot hold");
  // Quoted argument: \ " ` $ take a backslash; a % is written %% (field codes come first).
  std::string quoted = "\"";
  for (char c : program) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f)
      return error("the program's path holds a control character, which a desktop entry cannot hold");
    if (c == '"' || c == '`' || c == '$' || c == '\\') quoted += '\\';
    if (c == '%') quoted += '%';
    quoted += c;
  }
  quoted += '"';
  // Then the value as a string: every backslash doubled.
  std::string value;
  for (char c : quoted) {
    if (c == '\\') value += '\\';
    value += c;
  }
  return value;
}

Facility autostart_facility(AutostartOptions options) {
  Facility f;
  f.name = std::string(kAutostartFacility);
  f.handle = [options](std::string_view command, const Invoke&, const Resolver& r, const App& app) {
    const fs::path config = config_home(options);
    if (config.empty()) {
      if (command == "is_enabled") return r.resolve(false), true;
      if (command == "enable" || command == "disable")
        return r.reject("cannot " + std::string(command) +
                        " start at login: no home folder (HOME is unset or relative "
                        "and the password database names none)"),
               true;
      return false;
    }
    const fs::path path = config / "autostart" / (app.context().identifier + ".desktop");
    if (command == "enable") {
      auto text = entry_text(app, executable(options));
      if (!text) return r.reject("cannot enable start at login: " + text.error()), true;
      if (auto w = write_atomically(path, *text); !w)
        return r.reject("cannot enable start at login: " + w.error()), true;
      r.resolve(nullptr);
      return true;
    }
    if (command == "disable") {
      std::error_code ec;
      fs::remove(path, ec);
      if (ec) return r.reject("cannot disable start at login: " + path.string() + ": " + ec.message()), true;
      r.resolve(nullptr);
      return true;
    }
    if (command == "is_enabled") {
      std::error_code ec;
      r.resolve(fs::is_regular_file(path, ec) && !hidden(path));
      return true;
    }
    return false;
  };
  return f;
}

}  // namespace shell::facilities
