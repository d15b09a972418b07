#include "platform/url_scheme.hpp"

#include <cctype>
#include <cstdlib>
#include <fstream>

namespace platform {

std::filesystem::path user_applications_dir() {
  if (const char* d = std::getenv("XDG_DATA_HOME"); d && *d == '/') return std::filesystem::path(d) / "applications";
  if (const char* h = std::getenv("HOME"); h && *h == '/') return std::filesystem::path(h) / ".local/share/applications";
  return {};
}

std::string scheme_desktop_entry(std::string_view executable, std::string_view scheme) {
  // Inside a quoted Exec argument, ", `, $ and \ must be escaped with a backslash.
  std::string exec = "\"";
  for (char c : executable) {
    if (c == '"' || c == '`' || c == '$' || c == '\\') exec += '\\';
    exec += c;
  }
  exec += "\" %u";
  std::string out = "[Desktop Entry]\nType=Application\nName=Vorna\nNoDisplay=true\nExec=";
  // The desktop-entry format itself reads backslashes as escapes once more.
  for (char c : exec) {
    if (c == '\\') out += '\\';
    out += c;
  }
  out += "\nMimeType=x-scheme-handler/";
  out += scheme;
  out += ";\n";
  return out;
}

std::expected<void, std::string> register_url_scheme(ProcessRunner& runner, const SchemeRegistration& where,
                                                     std::string_view scheme) {
  for (char c : scheme)
    if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.'))
      return std::unexpected("invalid URL scheme: " + std::string(scheme));
  if (where.applications_dir.empty()) return std::unexpected(std::string("no applications folder for this user"));
  std::error_code ec;
  std::filesystem::create_directories(where.applications_dir, ec);
  if (ec) return std::unexpected("cannot create " + where.applications_dir.string() + ": " + ec.message());
  const auto file = where.applications_dir / where.desktop_file_name;
  const auto tmp = file.string() + ".tmp";
  {
    std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
    out << scheme_desktop_entry(where.executable, scheme);
    if (!out.flush()) return std::unexpected("cannot write " + tmp);
  }
  std::filesystem::rename(tmp, file, ec);
  if (ec) return std::unexpected("cannot write " + file.string() + ": " + ec.message());

  ProcessSpec spec;
  spec.program = where.xdg_mime;
  spec.args = {"default", where.desktop_file_name, "x-scheme-handler/" + std::string(scheme)};
  spec.timeout = std::chrono::seconds(5);
  auto r = runner.run(spec);
  if (!r) return std::unexpected(r.error());
  if (!r->succeeded()) return std::unexpected(where.xdg_mime + " failed to set the scheme handler");
  return {};
}

}  // namespace platform
