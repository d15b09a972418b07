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
#include <set>
#include <tuple>
#include <vector>

#include "runtime/runtime.hpp"
#include "shell/facilities/args.hpp"
#include "shell/facilities/updater/http.hpp"
#include "shell/facilities/updater/leftovers.hpp"
#include "shell/facilities/updater/package.hpp"
#include "shell/facilities/updater/release.hpp"
#include "shell/facilities/updater/signature.hpp"
#include "util/diag.hpp"
#include "util/executable.hpp"
#include "util/home_folder.hpp"

namespace shell::facilities {

namespace {

namespace fs = std::filesystem;

using Offer = ReleaseOffer;

struct State {
  std::mutex mu;
  std::optional<Offer> offer;
  fs::path verified;             // the downloaded package whose signature verified
  util::UniqueFd verified_hold;  // its lock: a sweep of another copy leaves it
  std::string verified_signature;
  std::string verified_version;
  fs::path kept_backup;  // an old module an install's error named: not swept in this run
  std::atomic<bool> busy{false};
  std::mutex sweeping;  // the start's sweep and a step's: one after the other, never one skipping the other

  void drop_verified() {
    std::error_code ignored;
    if (!verified.empty()) fs::remove(verified, ignored);
    verified.clear();
    verified_hold.reset();
  }
};

std::string replace_all(std::string s, std::string_view from, std::string_view to) {
  for (std::size_t at = 0; (at = s.find(from, at)) != std::string::npos; at += to.size())
    s.replace(at, from.size(), to);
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
  return util::executable_path();
}

fs::path module_of(const UpdaterOptions& o, const fs::path& exe) {
  return o.module.empty() ? exe.parent_path() / kProgramModuleName : o.module;
}

std::string target_of(const UpdaterOptions& o) { return o.target.empty() ? default_update_target() : o.target; }

void after(const UpdaterOptions& o, std::string_view step) {
  if (o.after_step) o.after_step(step);
}

// Where each step writes, for the sweep of what a killed step left there.
struct UpdateFolders {
  fs::path cache, exe, module;
};

UpdateFolders folders_of(const UpdaterOptions& o, const App& app) {
  UpdateFolders f{cache_dir(o, app), executable(o), {}};
  if (!f.exe.empty()) f.module = module_of(o, f.exe);
  return f;
}

// Every download but the one this copy verified, and every temporary an install leaves on its way.
void sweep(const UpdateFolders& f, State& state) {
  std::lock_guard one_at_a_time(state.sweeping);
  std::set<fs::path> keep;
  {
    std::lock_guard lock(state.mu);
    for (const auto* p : {&state.verified, &state.kept_backup})
      if (!p->empty()) keep.insert(*p);
  }
  sweep_leftovers(f.cache, {".download."}, keep);
  if (f.exe.empty()) return;
  const std::string e = "." + f.exe.filename().string(), m = "." + f.module.filename().string();
  const std::vector<std::string> exe_temps = {e + ".package.", e + ".update."},
                                 module_temps = {m + ".update.", m + ".old."};
  if (f.exe.parent_path() != f.module.parent_path()) {
    sweep_leftovers(f.exe.parent_path(), exe_temps, keep);
    sweep_leftovers(f.module.parent_path(), module_temps, keep);
    return;
  }
  std::vector<std::string> both = exe_temps;
  both.insert(both.end(), module_temps.begin(), module_temps.end());
  sweep_leftovers(f.exe.parent_path(), both, keep);
}

Result<MinisignKey> configured_key(const App& app) {
  const Json& s = app.facility_settings(kUpdaterFacility);
  const std::string text =
      s.is_object() && s.contains("pubkey") && s["pubkey"].is_string() ? s["pubkey"].get<std::string>() : "";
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
  const std::string target = target_of(o);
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
    auto offer = parse_release_manifest(reply->body, current, target);
    if (!offer) return error("the release manifest from " + url + " is not valid: " + offer.error());
    return offer;
  }
  return error("no update endpoint answered: " + last_error);
}

Json offer_json(const Offer& offer, const App& app) {
  return Json{{"version", offer.version},
              {"currentVersion", app.context().version},
              {"date", offer.date},
              {"body", offer.notes}};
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
  // What the manifest says is taken only as far as the signed part says the same; nothing is fetched else.
  if (auto bound = check_signed_release(*sig, *key, offer->version, app.context().version, target_of(o)); !bound)
    return error("refused the update " + offer->version + ": " + bound.error());
  const fs::path dir = cache_dir(o, app);
  if (dir.empty()) return error("no folder for the update: neither XDG_CACHE_HOME nor a home folder is known");
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return error("cannot create the update folder " + dir.string() + ": " + ec.message());
  StepLock step({dir});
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
  after(o, "downloaded");
  if (!got) return discard(got.error());
  if (got->status != 200) return discard("the package's server answered " + std::to_string(got->status));
  if (!closed) return discard("the package could not be stored");
  if (auto v = verify_minisign_file(path, *sig, *key); !v) return discard(v.error());
  auto hold = hold_package(path);
  std::lock_guard lock(state.mu);
  if (state.verified != path) state.drop_verified();
  state.verified = path;
  state.verified_hold = std::move(hold);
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
  std::string signature, version;
  {
    std::lock_guard lock(state.mu);
    package = state.verified;
    signature = state.verified_signature;
    version = state.verified_version;
  }
  if (package.empty()) return error("no verified update has been downloaded");
  auto sig = parse_minisign_signature(signature);
  if (!sig) return std::unexpected(sig.error());
  auto fail = [](const std::string& why) { return error("cannot install the update: " + why); };
  if (auto bound = check_signed_release(*sig, *key, version, app.context().version, target_of(o)); !bound)
    return fail(bound.error());
  const fs::path target = executable(o);
  if (target.empty()) return error("cannot find this program's executable");
  const fs::path module = module_of(o, target);
  const mode_t exe_mode = mode_of(target, 0755);
  StepLock step({package.parent_path(), target.parent_path(), module.parent_path()});

  std::vector<fs::path> temps;  // whatever is still here at the end goes
  struct Cleanup {
    std::vector<fs::path>& paths;
    ~Cleanup() {
      std::error_code ignored;
      for (const auto& p : paths) fs::remove(p, ignored);
    }
  } cleanup{temps};

  auto copy = copy_beside(package, target.parent_path(), target.filename().string() + ".package", 0600);
  if (!copy) return fail(copy.error());
  temps.push_back(*copy);
  if (auto v = verify_minisign_file(*copy, *sig, *key); !v) return fail(v.error());
  after(o, "copied");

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
      for (Part& q : parts)
        if (q.fd >= 0) ::close(q.fd);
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
      std::lock_guard lock(state.mu);
      if (state.verified == package) state.drop_verified();
    }
    return fail(unpacked.error().message);
  }
  if (!written) return fail("cannot write next to " + target.string() + ": " + std::strerror(errno));
  after(o, "unpacked");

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
  after(o, "module replaced");
  if (::rename(parts[0].tmp.c_str(), target.c_str()) != 0) {
    const std::string why = std::strerror(errno);
    const bool restored =
        backup.empty() ? ::unlink(module.c_str()) == 0 : ::rename(backup.c_str(), module.c_str()) == 0;
    if (!restored) {
      // Keep what is left of the old module where the message says; this run sweeps it neither.
      std::erase(temps, backup);
      std::lock_guard lock(state.mu);
      state.kept_backup = backup;
      return fail("cannot replace " + target.string() + ": " + why + "; and the new " + module.string() +
                  " could not be taken back (" + std::strerror(errno) + ")" +
                  (backup.empty() ? std::string() : ": the old one is " + backup.string()));
    }
    return fail("cannot replace " + target.string() + ": " + why);
  }
  sync_folder(target.parent_path());
  if (module.parent_path() != target.parent_path()) sync_folder(module.parent_path());
  std::lock_guard lock(state.mu);
  state.drop_verified();
  return {};
}

void end_process(const UpdaterOptions& o) {
  if (o.end_process) return o.end_process();
  util::flush_std_streams();
  ::_exit(0);
}

// One update step, on a blocking-pool thread: it answers, and an install that succeeded then ends the process.
void run_step(State& state, const UpdaterOptions& options, const std::string& cmd, const Resolver& r, const App& app) {
  Result<Json> outcome = Json(nullptr);
  bool ends = false;
  if (cmd == "check") {
    auto offer = check(app, options);
    std::lock_guard lock(state.mu);
    state.offer.reset();  // a failed check leaves nothing of an earlier one to download
    if (!offer) outcome = std::unexpected(offer.error());
    else {
      // A release the server no longer offers (withdrawn, or superseded) is not installed later.
      if (!state.verified.empty() && (!*offer || (*offer)->version != state.verified_version)) state.drop_verified();
      state.offer = *offer;
      outcome = *offer ? offer_json(**offer, app) : Json(nullptr);
    }
  } else {
    Result<> step;
    if (cmd != "install") step = download(app, options, state);
    if (step && cmd != "download") {
      step = install(app, options, state);
      ends = static_cast<bool>(step);
    }
    if (!step) outcome = std::unexpected(step.error());
  }
  sweep(folders_of(options, app), state);
  state.busy = false;
  answer(r, outcome);
  if (ends) end_process(options);
}

}  // namespace

std::string default_update_target() {
  utsname u{};
  ::uname(&u);
  return std::string("linux-") + u.machine;
}

Facility updater_facility(UpdaterOptions options) {
  auto state = std::make_shared<State>();
  Facility f;
  f.name = std::string(kUpdaterFacility);
  // What earlier runs left: off the main loop, as the steps are; it waits for nothing (a step another copy
  // runs keeps its folder until the sweep after that step). Refused only at the end: the next start sweeps.
  // Handed to the pool once the loop runs: this setup comes before the exit signals are watched, and the
  // shared runtime's start here would widen that gap.
  f.setup = [state, options](const App& app, const Json&) -> Result<> {
    app.post([state, folders = folders_of(options, app)] {
      (void)runtime::shared().submit_blocking([state, folders] { sweep(folders, *state); });
    });
    return {};
  };
  f.handle = [state, options](std::string_view command, const Invoke&, const Resolver& r, const App& app) {
    if (command != "check" && command != "download" && command != "install" && command != "download_and_install")
      return false;
    if (state->busy.exchange(true)) return r.reject("another update step is still running"), true;
    // Network and disk work on the blocking pool, off the main thread and the workers; one step at a time.
    // The program ends with _exit, so a step still running then is not waited for.
    std::string cmd(command);
    const bool started =
        runtime::shared().submit_blocking([state, options, cmd, r, app] { run_step(*state, options, cmd, r, app); });
    if (!started) {
      state->busy = false;
      r.reject("cannot start the update step: the task runtime has shut down");
    }
    return true;
  };
  return f;
}

}  // namespace shell::facilities
