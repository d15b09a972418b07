#include "shell/facilities/updater.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <tuple>
#include <vector>

#include "shell/facilities/args.hpp"
#include "shell/facilities/updater_http.hpp"
#include "shell/facilities/updater_package.hpp"
#include "shell/facilities/updater_signature.hpp"
#include "util/diag.hpp"
#include "util/home_folder.hpp"

namespace shell::facilities {

namespace {

namespace fs = std::filesystem;

struct Offer {
  std::string version, notes, date, url, signature;  // signature: the .minisig text
};

struct State {
  std::mutex mu;
  std::optional<Offer> offer;
  fs::path verified;  // the downloaded package whose signature verified
  std::string verified_signature;
  std::string verified_version;
  std::atomic<bool> busy{false};
};

struct Version {
  std::uint64_t major = 0, minor = 0, patch = 0;
  std::vector<std::string> pre;
};

bool numeric(std::string_view s) {
  return !s.empty() && s.size() <= 18 && s.find_first_not_of("0123456789") == std::string_view::npos &&
         (s.size() == 1 || s[0] != '0');
}

std::optional<Version> parse_version(std::string_view s) {
  if (auto plus = s.find('+'); plus != std::string_view::npos) s = s.substr(0, plus);
  std::string_view pre;
  if (auto dash = s.find('-'); dash != std::string_view::npos) {
    pre = s.substr(dash + 1);
    s = s.substr(0, dash);
    if (pre.empty()) return std::nullopt;
  }
  Version v;
  std::uint64_t* parts[] = {&v.major, &v.minor, &v.patch};
  for (int i = 0; i < 3; ++i) {
    auto dot = s.find('.');
    auto part = s.substr(0, dot);
    if (!numeric(part) || (i < 2) == (dot == std::string_view::npos)) return std::nullopt;
    *parts[i] = std::stoull(std::string(part));
    s = dot == std::string_view::npos ? std::string_view() : s.substr(dot + 1);
  }
  while (!pre.empty()) {
    auto dot = pre.find('.');
    auto id = pre.substr(0, dot);
    if (id.empty() || id.find_first_not_of("0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz-") !=
                          std::string_view::npos)
      return std::nullopt;
    v.pre.emplace_back(id);
    if (dot == std::string_view::npos) break;
    pre = pre.substr(dot + 1);
    if (pre.empty()) return std::nullopt;
  }
  return v;
}

std::string replace_all(std::string s, std::string_view from, std::string_view to) {
  for (std::size_t at = 0; (at = s.find(from, at)) != std::string::npos; at += to.size()) s.replace(at, from.size(), to);
  return s;
}

fs::path cache_dir(const UpdaterOptions& o, const App& app) {
  if (!o.cache_dir.empty()) return o.cache_dir;
  const char* xdg = std::getenv("XDG_CACHE_HOME");
  const fs::path home = util::home_folder();
  if ((!xdg || *xdg != '/') && home.empty()) return {};  // never below the working folder
  fs::path base = xdg && *xdg == '/' ? fs::path(xdg) : home / ".cache";
  return base / (app.context().identifier.empty() ? std::string("vorna") : app.context().identifier) / "updates";
}

fs::path executable(const UpdaterOptions& o) {
  if (!o.executable.empty()) return o.executable;
  std::error_code ec;
  return fs::read_symlink("/proc/self/exe", ec);
}

Result<MinisignKey> configured_key(const App& app) {
  const Json& s = app.facility_settings(kUpdaterFacility);
  const std::string text = s.is_object() && s.contains("pubkey") && s["pubkey"].is_string() ? s["pubkey"].get<std::string>() : "";
  if (text.empty()) return error("this build has no update signing key, so it installs no update");
  auto decoded = decode_base64(text);
  if (!decoded) return error("the configured update key is not Base64");
  return parse_minisign_key(*decoded);
}

Result<std::optional<Offer>> check(const App& app, const UpdaterOptions& o) {
  const Json& s = app.facility_settings(kUpdaterFacility);
  if (!s.is_object() || !s.contains("endpoints") || !s["endpoints"].is_array() || s["endpoints"].empty())
    return error("no update endpoint is configured");
  const std::string current = app.context().version;
  const std::string target = o.target.empty() ? default_update_target() : o.target;
  std::string last_error;
  for (const auto& endpoint : s["endpoints"]) {
    if (!endpoint.is_string()) continue;
    const std::string url =
        replace_all(replace_all(endpoint.get<std::string>(), "{{target}}", target), "{{current_version}}", current);
    auto reply = https_get(url, HttpLimits{o.max_manifest_bytes, o.check_timeout, 5, o.ca_file});
    if (!reply) {
      last_error = reply.error();
      continue;
    }
    if (reply->status == 204) return std::optional<Offer>();
    if (reply->status != 200) {
      last_error = "the update server answered " + std::to_string(reply->status) + " (" + url + ")";
      continue;
    }
    Json m = Json::parse(reply->body, nullptr, false);
    auto bad = [&](const std::string& why) { return error("the release manifest from " + url + " is not valid: " + why); };
    if (m.is_discarded() || !m.is_object()) return bad("it is not a JSON object");
    if (!m.contains("version") || !m["version"].is_string()) return bad("it has no version");
    Offer offer;
    offer.version = m["version"].get<std::string>();
    if (offer.version.starts_with('v')) offer.version.erase(0, 1);
    auto order = compare_versions(offer.version, current);
    if (!order) return bad("\"" + offer.version + "\" is not a version");
    if (*order <= 0) return std::optional<Offer>();  // equal or older: nothing to offer
    for (auto [key, out] : {std::pair{"notes", &offer.notes}, std::pair{"date", &offer.date}})
      if (m.contains(key) && m[key].is_string()) *out = m[key].get<std::string>();
    if (!m.contains("targets") || !m["targets"].is_object() || !m["targets"].contains(target))
      return bad("release " + offer.version + " has no package for " + target);
    const Json& t = m["targets"][target];
    if (!t.is_object() || !t.contains("url") || !t["url"].is_string() || !t.contains("signature") || !t["signature"].is_string())
      return bad("the package for " + target + " needs a url and a signature");
    offer.url = t["url"].get<std::string>();
    if (!offer.url.starts_with("https://")) return bad("its package address is not https: " + offer.url);
    auto sig = decode_base64(t["signature"].get<std::string>());
    if (!sig) return bad("the signature is not Base64");
    offer.signature = *sig;
    return std::optional<Offer>(std::move(offer));
  }
  return error("no update endpoint answered: " + last_error);
}

Json offer_json(const Offer& offer, const App& app) {
  return Json{{"version", offer.version}, {"currentVersion", app.context().version}, {"date", offer.date}, {"body", offer.notes}};
}

// Fresh file in `dir`, private to us; the caller removes it on every path that does not keep it.
Result<std::pair<int, fs::path>> temp_in(const fs::path& dir, const std::string& stem) {
  std::string tmpl = (dir / ("." + stem + ".XXXXXX")).string();
  int fd = ::mkostemp(tmpl.data(), O_CLOEXEC);
  if (fd < 0) return error("cannot write in " + dir.string() + ": " + std::strerror(errno));
  return std::pair{fd, fs::path(tmpl)};
}

Result<> download(const App& app, const UpdaterOptions& o, State& state) {
  auto key = configured_key(app);
  if (!key) return std::unexpected(key.error());
  std::optional<Offer> offer;
  {
    std::lock_guard lock(state.mu);
    offer = state.offer;
  }
  if (!offer) {
    auto checked = check(app, o);
    if (!checked) return std::unexpected(checked.error());
    if (!*checked) return error("there is no newer version to download");
    offer = *checked;
    std::lock_guard lock(state.mu);
    state.offer = offer;
  }
  auto sig = parse_minisign_signature(offer->signature);
  if (!sig) return error("refused the update " + offer->version + ": " + sig.error());
  const fs::path dir = cache_dir(o, app);
  if (dir.empty()) return error("no folder for the update: neither XDG_CACHE_HOME nor a home folder is known");
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return error("cannot create the update folder " + dir.string() + ": " + ec.message());
  auto tmp = temp_in(dir, "download");
  if (!tmp) return std::unexpected(tmp.error());
  auto [fd, path] = *tmp;
  WeakApp weak = app.downgrade();
  std::uint64_t last_emitted = 0;
  auto progress = [&](std::uint64_t done, std::optional<std::uint64_t> total) {
    // Every 256 KiB, and at the end: a page need not see each piece.
    if (done - last_emitted < (256u << 10) && (!total || done < *total)) return;
    last_emitted = done;
    if (auto a = weak.upgrade())
      (void)a->emit("updater-download-progress",
                    Json{{"downloaded", done}, {"contentLength", total ? Json(*total) : Json(nullptr)}});
  };
  auto sink = [fd = fd](const char* data, std::size_t len) { return write_fully(fd, data, len); };
  auto got = https_get(offer->url, HttpLimits{o.max_package_bytes, o.download_timeout, 5, o.ca_file}, sink, progress);
  const bool closed = ::close(fd) == 0;
  auto discard = [&, path = path](const std::string& why) {
    std::error_code ignored;
    fs::remove(path, ignored);
    return error("refused the update " + offer->version + ": " + why);
  };
  if (!got) return discard(got.error());
  if (got->status != 200) return discard("the package's server answered " + std::to_string(got->status));
  if (!closed) return discard("the package could not be stored");
  if (auto v = verify_minisign_file(path, *sig, *key); !v) return discard(v.error());
  std::lock_guard lock(state.mu);
  if (!state.verified.empty() && state.verified != path) fs::remove(state.verified, ec);
  state.verified = path;
  state.verified_signature = offer->signature;
  state.verified_version = offer->version;
  return {};
}

// A private copy of `from` in `dir`, written, given `mode` and synced.
Result<fs::path> copy_beside(const fs::path& from, const fs::path& dir, const std::string& stem, mode_t mode) {
  auto tmp = temp_in(dir, stem);
  if (!tmp) return std::unexpected(tmp.error());
  auto [fd, path] = *tmp;
  std::ifstream in(from, std::ios::binary);
  std::vector<char> buf(1 << 16);
  bool ok = static_cast<bool>(in);
  while (ok && in) {
    in.read(buf.data(), static_cast<std::streamsize>(buf.size()));
    ok = write_fully(fd, buf.data(), static_cast<std::size_t>(in.gcount()));
  }
  ok = ok && !in.bad() && ::fchmod(fd, mode) == 0 && ::fsync(fd) == 0;
  ok = ::close(fd) == 0 && ok;
  if (ok) return path;
  const std::string why = std::strerror(errno);
  std::error_code ignored;
  fs::remove(path, ignored);
  return error("cannot write in " + dir.string() + ": " + why);
}

mode_t mode_of(const fs::path& file, mode_t otherwise) {
  struct stat st {};
  return ::stat(file.c_str(), &st) == 0 ? (st.st_mode & 07777) : otherwise;
}

void sync_folder(const fs::path& dir) {
  if (int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); fd >= 0) {
    ::fsync(fd);
    ::close(fd);
  }
}

// The verified package holds the executable and its module. It is copied next to them and checked again
// there, and both are unpacked beside their old files. The module goes in place first, with the old one
// kept under a second name until the executable is in place too: a failure on the way puts it back, so
// the old pair stays whole, and a running copy keeps the files it has open.
Result<> install(const App& app, const UpdaterOptions& o, State& state) {
  auto key = configured_key(app);
  if (!key) return std::unexpected(key.error());
  fs::path package;
  std::string signature;
  {
    std::lock_guard lock(state.mu);
    package = state.verified;
    signature = state.verified_signature;
  }
  if (package.empty()) return error("no verified update has been downloaded");
  auto sig = parse_minisign_signature(signature);
  if (!sig) return std::unexpected(sig.error());
  const fs::path target = executable(o);
  if (target.empty()) return error("cannot find this program's executable");
  const fs::path module = o.module.empty() ? target.parent_path() / kProgramModuleName : o.module;
  const mode_t exe_mode = mode_of(target, 0755);

  std::vector<fs::path> temps;  // whatever is still here at the end goes
  struct Sweep {
    std::vector<fs::path>& paths;
    ~Sweep() {
      std::error_code ignored;
      for (const auto& p : paths) fs::remove(p, ignored);
    }
  } sweep{temps};
  auto fail = [](const std::string& why) { return error("cannot install the update: " + why); };

  auto copy = copy_beside(package, target.parent_path(), target.filename().string() + ".package", 0600);
  if (!copy) return fail(copy.error());
  temps.push_back(*copy);
  if (auto v = verify_minisign_file(*copy, *sig, *key); !v) return fail(v.error());

  struct Part {
    fs::path dest;
    mode_t mode;
    int fd = -1;
    fs::path tmp;
  };
  Part parts[] = {{target, exe_mode, -1, {}}, {module, mode_of(module, exe_mode), -1, {}}};
  std::map<std::string, int> outputs;
  for (Part& p : parts) {
    auto t = temp_in(p.dest.parent_path(), p.dest.filename().string() + ".update");
    if (!t) {
      for (Part& q : parts) if (q.fd >= 0) ::close(q.fd);
      return fail(t.error());
    }
    std::tie(p.fd, p.tmp) = *t;
    temps.push_back(p.tmp);
  }
  outputs[std::string(kPackageExecutableName)] = parts[0].fd;
  outputs[std::string(kProgramModuleName)] = parts[1].fd;
  auto unpacked = unpack_program_package(*copy, outputs);
  bool written = true;
  for (Part& p : parts) {
    written = written && ::fchmod(p.fd, p.mode) == 0 && ::fsync(p.fd) == 0;
    written = ::close(p.fd) == 0 && written;
  }
  if (!unpacked) {
    if (unpacked.error().not_a_program) {
      // Signed but not a program: no later install can use it either. (A disk that failed keeps it.)
      std::error_code ignored;
      fs::remove(package, ignored);
      std::lock_guard lock(state.mu);
      if (state.verified == package) state.verified.clear();
    }
    return fail(unpacked.error().message);
  }
  if (!written) return fail("cannot write next to " + target.string() + ": " + std::strerror(errno));

  fs::path backup;  // the old module under a second name, while the new pair goes in
  if (::access(module.c_str(), F_OK) == 0) {
    auto t = temp_in(module.parent_path(), module.filename().string() + ".old");
    if (!t) return fail(t.error());
    ::close(t->first);
    ::unlink(t->second.c_str());  // a free name of ours, for link()
    if (::link(module.c_str(), t->second.c_str()) != 0)
      return fail("cannot keep the old " + module.string() + ": " + std::strerror(errno));
    backup = t->second;
    temps.push_back(backup);
  }
  if (::rename(parts[1].tmp.c_str(), module.c_str()) != 0)
    return fail("cannot replace " + module.string() + ": " + std::strerror(errno));
  if (::rename(parts[0].tmp.c_str(), target.c_str()) != 0) {
    const std::string why = std::strerror(errno);
    const bool restored =
        backup.empty() ? ::unlink(module.c_str()) == 0 : ::rename(backup.c_str(), module.c_str()) == 0;
    if (!restored) {
      // Keep what is left of the old module where the message says, never sweep it away.
      std::erase(temps, backup);
      return fail("cannot replace " + target.string() + ": " + why + "; and the new " + module.string() +
                  " could not be taken back (" + std::strerror(errno) + ")" +
                  (backup.empty() ? std::string() : ": the old one is " + backup.string()));
    }
    return fail("cannot replace " + target.string() + ": " + why);
  }
  sync_folder(target.parent_path());
  if (module.parent_path() != target.parent_path()) sync_folder(module.parent_path());
  std::error_code ec;
  fs::remove(package, ec);
  std::lock_guard lock(state.mu);
  state.verified.clear();
  return {};
}

void end_process(const UpdaterOptions& o) {
  if (o.end_process) return o.end_process();
  util::flush_std_streams();
  ::_exit(0);
}

}  // namespace

std::optional<int> compare_versions(std::string_view a, std::string_view b) {
  auto va = parse_version(a), vb = parse_version(b);
  if (!va || !vb) return std::nullopt;
  auto cmp = [](auto x, auto y) { return x < y ? -1 : x > y ? 1 : 0; };
  for (auto [x, y] : {std::pair{va->major, vb->major}, std::pair{va->minor, vb->minor}, std::pair{va->patch, vb->patch}})
    if (int c = cmp(x, y)) return c;
  if (va->pre.empty() || vb->pre.empty()) return cmp(va->pre.empty(), vb->pre.empty());
  for (std::size_t i = 0; i < std::min(va->pre.size(), vb->pre.size()); ++i) {
    const auto &x = va->pre[i], &y = vb->pre[i];
    const bool nx = numeric(x), ny = numeric(y);
    if (nx && ny) {
      if (int c = cmp(std::stoull(x), std::stoull(y))) return c;
    } else if (nx != ny) {
      return nx ? -1 : 1;
    } else if (int c = cmp(x.compare(y), 0)) {
      return c;
    }
  }
  return cmp(va->pre.size(), vb->pre.size());
}

std::string default_update_target() {
  utsname u{};
  ::uname(&u);
  return std::string("linux-") + u.machine;
}

Facility updater_facility(UpdaterOptions options) {
  auto state = std::make_shared<State>();
  Facility f;
  f.name = std::string(kUpdaterFacility);
  f.handle = [state, options](std::string_view command, const Invoke&, const Resolver& r, const App& app) {
    if (command != "check" && command != "download" && command != "install" && command != "download_and_install")
      return false;
    if (state->busy.exchange(true)) return r.reject("another update step is still running"), true;
    // Network and disk work off the main thread; one step at a time.
    std::string cmd(command);
    try {
      std::thread([state, options, cmd, r, app] {
        Result<Json> outcome = Json(nullptr);
        bool ends = false;
        if (cmd == "check") {
          auto offer = check(app, options);
          std::lock_guard lock(state->mu);
          state->offer.reset();  // a failed check leaves nothing of an earlier one to download
          if (!offer) outcome = std::unexpected(offer.error());
          else {
            // A release the server no longer offers (withdrawn, or superseded) is not installed later.
            if (!state->verified.empty() && (!*offer || (*offer)->version != state->verified_version)) {
              std::error_code ignored;
              fs::remove(state->verified, ignored);
              state->verified.clear();
            }
            state->offer = *offer;
            outcome = *offer ? offer_json(**offer, app) : Json(nullptr);
          }
        } else {
          Result<> step;
          if (cmd != "install") step = download(app, options, *state);
          if (step && cmd != "download") {
            step = install(app, options, *state);
            ends = static_cast<bool>(step);
          }
          if (!step) outcome = std::unexpected(step.error());
        }
        state->busy = false;
        answer(r, outcome);
        if (ends) end_process(options);
      }).detach();
    } catch (const std::system_error& e) {
      state->busy = false;
      r.reject(std::string("cannot start the update step: ") + e.what());
    }
    return true;
  };
  return f;
}

}  // namespace shell::facilities
