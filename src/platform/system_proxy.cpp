/*
 * Runs each proxy backend's command-line tools and parses what they print. ProxyTools::run sets
 * each tool's time limit: it is shortened once any tool has timed out, it is capped by an
 * exit-step deadline, and the shared Operation records why later tools are skipped. RegProxySwitch
 * writes and queries registry values through reg. GnomeProxySwitch lists and writes gsettings keys
 * and reads each batch of writes back before trusting it. choose_system_proxy picks one backend
 * from environment variables, probing gsettings and the session bus only when no backend is named.
 */
#include "platform/system_proxy.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <filesystem>

#include "util/ascii.hpp"

namespace platform {

SystemProxySwitch::~SystemProxySwitch() = default;

const std::string_view kInternetSettingsKey = "HKCU\\Software\\Microsoft\\Windows\\CurrentVersion\\Internet Settings";
const std::string_view kRegProxyOverride = "localhost;127.0.0.1;<-loopback>;<local>";
const std::string_view kGnomeIgnoreHosts = "['localhost', '127.0.0.0/8', '::1']";

namespace {

// Default capture limit set by tool_spec; read and query raise it to kProxyToolCaptureLimit when
// they capture stdout too.
constexpr std::size_t kErrorCapture = 4096;

// Cuts at the first CR or LF (npos keeps the whole text) and drops trailing spaces and tabs, so
// "denied  \r\nmore" gives "denied".
std::string first_line(std::string_view text) {
  auto end = text.find_first_of("\r\n");
  text = text.substr(0, end);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return std::string(text);
}

bool is_blank(char c) { return c == ' ' || c == '\t'; }

// Strips spaces, tabs and CR at both ends but not LF, so printed values lose a Windows line
// ending.
std::string_view trim_blanks(std::string_view s) {
  while (!s.empty() && (is_blank(s.front()) || s.front() == '\r')) s.remove_prefix(1);
  while (!s.empty() && (is_blank(s.back()) || s.back() == '\r')) s.remove_suffix(1);
  return s;
}

// Every tool gets stderr captured so its first line can go into error texts; stdout keeps the
// spec's default unless the caller sets it. The timeout here is replaced by ProxyTools::run with
// the limit in force.
ProcessSpec tool_spec(std::string program, std::vector<std::string> args, std::chrono::milliseconds timeout) {
  ProcessSpec spec;
  spec.program = std::move(program);
  spec.args = std::move(args);
  spec.err = OutputMode::Capture;
  spec.capture_limit = kErrorCapture;
  spec.timeout = timeout;
  return spec;
}

// "" when the tool ran and exited 0; else "<what>: <why>".
std::string failure_of(std::string_view what, const std::expected<ProcessResult, std::string>& outcome) {
  auto why = describe_tool_outcome(outcome);
  return why.empty() ? std::string() : std::string(what) + ": " + why;
}

}  // namespace

// A runner error (the tool could not be run) is returned as it stands. Otherwise the first
// matching case wins: time-out, signal, non-zero code, no code. Only exit code 0 gives the empty
// text; exit 1 with stderr "ERROR: x" gives "exited with code 1 (ERROR: x)".
std::string describe_tool_outcome(const std::expected<ProcessResult, std::string>& outcome) {
  if (!outcome) return outcome.error();
  const ProcessResult& r = *outcome;
  std::string why;
  if (r.timed_out) why = "timed out";
  else if (r.term_signal) why = "ended by signal " + std::to_string(*r.term_signal);
  else if (r.exit_code && *r.exit_code != 0) why = "exited with code " + std::to_string(*r.exit_code);
  else if (!r.exit_code) why = "ended without an exit code";
  else return {};
  if (auto line = first_line(r.err); !line.empty()) why += " (" + line + ")";
  return why;
}

std::expected<ProcessResult, std::string> ProxyTools::run(ProcessSpec spec, Operation& op) {
  // Once an operation has given up, every later tool in it returns this error without starting, so
  // one time-out ends the rest of a switch_on, reset or exit step.
  if (!op.gave_up.empty()) return std::unexpected("not run: " + op.gave_up);
  // After any tool of this backend timed out, each tool gets at most kStuckToolTimeout until
  // answered() clears stuck_: a 10000 ms limit becomes 1000 ms.
  auto limit = stuck_ ? std::min(limit_, kStuckToolTimeout) : limit_;
  if (op.deadline) {
    // With 2400 ms left before the deadline, a 10000 ms limit becomes 2400 ms; with none left the
    // tool is not started and the operation gives up.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*op.deadline - clock_->steady_now());
    if (left <= std::chrono::milliseconds::zero()) {
      // The message assumes the deadline came from exit_operation; kExitStepBudget of 3000 ms
      // prints as 3.
      op.gave_up = "the exit step's " + std::to_string(kExitStepBudget.count() / 1000) + " s had passed";
      return std::unexpected("not run: " + op.gave_up);
    }
    limit = std::min(limit, left);
  }
  // Kept for the give-up message built after the run.
  const std::string program = spec.program;
  spec.timeout = limit;
  auto outcome = runner_->run(spec);
  // Only a time-out marks the service stuck; a failed start or a non-zero exit leaves stuck_ as it
  // was. The outcome is still returned, so the caller reports the time-out itself.
  if (outcome && outcome->timed_out) {
    stuck_ = true;
    op.gave_up = program + " had not ended after " + std::to_string(limit.count()) + " ms";
  }
  return outcome;
}

// ---- reg

std::optional<std::string> parse_reg_query_value(std::string_view output, std::string_view value_name) {
  // "    ProxyServer    REG_SZ    127.0.0.1:8899": name, type and data separated by runs of blanks; the data
  // is the rest of the line (it may hold blanks itself).
  while (!output.empty()) {
    auto end = output.find('\n');
    std::string_view line = output.substr(0, end);
    output = end == std::string_view::npos ? std::string_view() : output.substr(end + 1);
    // reg output may end lines with CRLF; the CR would otherwise stay in the data.
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    std::string_view rest = line;
    while (!rest.empty() && is_blank(rest.front())) rest.remove_prefix(1);
    auto name_end = rest.find_first_of(" \t");
    // Lines whose first word is not the value name (compared case-insensitively), and lines of one
    // word such as the key header, are skipped.
    if (name_end == std::string_view::npos || !util::ascii_iequals(rest.substr(0, name_end), value_name)) continue;
    rest.remove_prefix(name_end);
    while (!rest.empty() && is_blank(rest.front())) rest.remove_prefix(1);
    auto type_end = rest.find_first_of(" \t");
    std::string_view type = rest.substr(0, type_end);
    // Only string types count; a line with the same name and another type is skipped and the
    // search goes on.
    if (type != "REG_SZ" && type != "REG_EXPAND_SZ") continue;
    // A type with nothing after it is an empty string value.
    if (type_end == std::string_view::npos) return std::string();
    rest.remove_prefix(type_end);
    // reg puts four blanks before the data; the data itself is taken as it stands.
    std::size_t blanks = 0;
    while (blanks < rest.size() && blanks < 4 && is_blank(rest[blanks])) ++blanks;
    // At most four blanks are dropped, so data that starts with blanks keeps them: six blanks then
    // "x" after the type leaves "  x".
    return std::string(rest.substr(blanks));
  }
  // No matching line at all, for example when reg printed only an error.
  return std::nullopt;
}

std::expected<void, std::string> RegProxySwitch::step(ProxyTools::Operation& op, std::string program,
                                                      std::vector<std::string> args, bool missing_is_fine) {
  // Error label: program, sub-command and args[3], the value name in the add and delete lists
  // here, e.g. "reg add ProxyEnable"; for ipconfig it is "ipconfig /flushdns".
  std::string what = program + " " + (args.empty() ? std::string() : args[0]);
  if (args.size() > 3) what += " " + args[3];  // the value name
  auto outcome = tools_.run(tool_spec(std::move(program), std::move(args), settings_.timeout), op);
  // `reg delete` of a value that is not there exits 1: the value is gone either way.
  if (missing_is_fine && outcome && !outcome->timed_out && outcome->exit_code) return {};
  if (auto failure = failure_of(what, outcome); !failure.empty()) return std::unexpected(failure);
  // Only a step that exited 0 clears the stuck state; the tolerated non-zero delete above does
  // not.
  tools_.answered();
  return {};
}

// ProxyEnable is written first, then the server and the exceptions. A failure returns at once and
// leaves earlier writes in place. The DNS flush runs last and its outcome is dropped.
std::expected<void, std::string> RegProxySwitch::switch_on(std::string_view host, std::uint16_t port) {
  const std::string key(kInternetSettingsKey);
  const std::string server = std::string(host) + ":" + std::to_string(port);
  // One operation for all steps: after a time-out the following steps, the flush included, come
  // back as "not run".
  auto op = tools_.operation();
  if (auto r = step(op, settings_.reg, {"add", key, "/v", "ProxyEnable", "/t", "REG_DWORD", "/d", "1", "/f"}); !r)
    return r;
  if (auto r = step(op, settings_.reg, {"add", key, "/v", "ProxyServer", "/t", "REG_SZ", "/d", server, "/f"}); !r)
    return r;
  if (auto r = step(op, settings_.reg,
                    {"add", key, "/v", "ProxyOverride", "/t", "REG_SZ", "/d", std::string(kRegProxyOverride), "/f"});
      !r)
    return r;
  (void)step(op, settings_.ipconfig, {"/flushdns"});
  return {};
}

// Host and port are ignored: the fixed values are written whatever the registry holds. Every step
// is attempted even after one fails, and each failure adds one entry.
std::vector<std::string> RegProxySwitch::reset(std::string_view, std::uint16_t) {
  const std::string key(kInternetSettingsKey);
  std::vector<std::string> failed;
  auto note = [&failed](std::expected<void, std::string> r) {
    if (!r) failed.push_back(std::move(r.error()));
  };
  auto op = tools_.operation();
  note(step(op, settings_.reg, {"add", key, "/v", "ProxyEnable", "/t", "REG_DWORD", "/d", "0", "/f"}));
  note(step(op, settings_.reg, {"add", key, "/v", "ProxyServer", "/t", "REG_SZ", "/d", "", "/f"}));
  note(step(op, settings_.reg, {"delete", key, "/v", "ProxyOverride", "/f"}, true));
  (void)step(op, settings_.ipconfig, {"/flushdns"});
  return failed;
}

// Also captures stdout, up to kProxyToolCaptureLimit. Only a run failure or a time-out is an
// error; the exit code is not looked at.
std::expected<std::string, std::string> RegProxySwitch::query(ProxyTools::Operation& op) {
  auto spec =
      tool_spec(settings_.reg, {"query", std::string(kInternetSettingsKey), "/v", "ProxyServer"}, settings_.timeout);
  spec.out = OutputMode::Capture;
  spec.capture_limit = kProxyToolCaptureLimit;
  auto outcome = tools_.run(spec, op);
  if (!outcome) return std::unexpected(outcome.error());
  if (outcome->timed_out) return std::unexpected("reg query ProxyServer: timed out");
  // A missing value makes reg fail; that is no server either.
  return parse_reg_query_value(outcome->out, "ProxyServer").value_or(std::string());
}

// A fresh operation without a deadline, so only the stuck limit can shorten the query.
std::expected<std::string, std::string> RegProxySwitch::server() {
  auto op = tools_.operation();
  return query(op);
}

// Query and write share the exit deadline. When ProxyServer holds anything but host:port, nothing
// is written and the result is success; ProxyServer and ProxyOverride are never touched here.
std::expected<void, std::string> RegProxySwitch::switch_off(std::string_view host, std::uint16_t port) {
  auto op = tools_.exit_operation();
  auto server = query(op);
  if (!server) return std::unexpected(server.error());
  if (*server != std::string(host) + ":" + std::to_string(port)) return {};
  return step(op, settings_.reg,
              {"add", std::string(kInternetSettingsKey), "/v", "ProxyEnable", "/t", "REG_DWORD", "/d", "0", "/f"});
}

// ---- gsettings

std::string gvariant_string(std::string_view text) {
  // Backslash and single quote get a backslash: it's becomes 'it\'s'.
  std::string out = "'";
  for (char c : text) {
    if (c == '\\' || c == '\'') out += '\\';
    out += c;
  }
  return out + "'";
}

// Either quote kind, matching at both ends after trimming. \n and \t become newline and tab, any
// other escaped character stands for itself, and a lone trailing backslash is kept. 'it\'s' gives
// it's, '' gives the empty text, and 'abc gives nullopt.
std::optional<std::string> parse_gvariant_string(std::string_view printed) {
  printed = trim_blanks(printed);
  // A single quote mark alone is too short to be a quoted string.
  if (printed.size() < 2) return std::nullopt;
  const char quote = printed.front();
  if ((quote != '\'' && quote != '"') || printed.back() != quote) return std::nullopt;
  printed = printed.substr(1, printed.size() - 2);
  std::string out;
  for (std::size_t i = 0; i < printed.size(); ++i) {
    char c = printed[i];
    if (c == '\\' && i + 1 < printed.size()) {
      c = printed[++i];
      if (c == 'n') c = '\n';
      else if (c == 't') c = '\t';
    }
    out += c;
  }
  return out;
}

namespace {
// The six "<schema> <key>" names kept from a listing; every other key is dropped.
constexpr std::array<std::string_view, 6> kListedKeys = {
    "org.gnome.system.proxy mode",      "org.gnome.system.proxy ignore-hosts", "org.gnome.system.proxy.http host",
    "org.gnome.system.proxy.http port", "org.gnome.system.proxy.https host",   "org.gnome.system.proxy.https port"};
}  // namespace

GnomeProxyValues parse_gsettings_listing(std::string_view out) {
  GnomeProxyValues values;
  while (!out.empty()) {
    auto end = out.find('\n');
    std::string_view line = out.substr(0, end);
    out = end == std::string_view::npos ? std::string_view() : out.substr(end + 1);
    // "<schema> <key> <value>"; the value may hold blanks itself.
    const auto schema_end = line.find(' ');
    // Lines with fewer than two spaces are not "<schema> <key> <value>" and are skipped.
    if (schema_end == std::string_view::npos) continue;
    const auto key_end = line.find(' ', schema_end + 1);
    if (key_end == std::string_view::npos) continue;
    const std::string name(line.substr(0, key_end));
    // Only what the switch looks at: the listing also holds the user's proxy password, which is not kept.
    if (std::find(kListedKeys.begin(), kListedKeys.end(), name) == kListedKeys.end()) continue;
    // "org.gnome.system.proxy.http port 8899" maps "org.gnome.system.proxy.http port" to "8899".
    // For a repeated key, emplace keeps the first value.
    values.emplace(name, std::string(trim_blanks(line.substr(key_end + 1))));
  }
  return values;
}

namespace {

// A printed number may carry its type ("uint32 8899"), an empty array its type ("@as []").
std::string_view without_type_word(std::string_view printed) {
  // "@as []" gives "[]", "uint32 8899" gives "8899"; "@as" with nothing after it stays as it is.
  printed = trim_blanks(printed);
  if (printed.starts_with('@')) {
    auto blank = printed.find(' ');
    return blank == std::string_view::npos ? printed : printed.substr(blank + 1);
  }
  for (std::string_view type : {"byte ", "int16 ", "uint16 ", "int32 ", "uint32 ", "int64 ", "uint64 ", "handle "})
    if (printed.starts_with(type)) return printed.substr(type.size());
  return printed;
}

// A missing key gives "", which parse_gvariant_string rejects and from_chars cannot read.
std::string value_of(const GnomeProxyValues& values, std::string_view schema, std::string_view key) {
  auto it = values.find(std::string(schema) + " " + std::string(key));
  return it == values.end() ? std::string() : it->second;
}

// "host:port" of a schema's host and port; empty when the host is empty or either cannot be read.
std::string server_of(const GnomeProxyValues& values, std::string_view schema) {
  // Host 'localhost' and port "uint32 8899" give "localhost:8899".
  auto host = parse_gvariant_string(value_of(values, schema, "host"));
  if (!host || host->empty()) return {};
  const std::string printed_port = value_of(values, schema, "port");
  std::string_view digits = without_type_word(printed_port);
  unsigned port = 0;
  // An empty, negative or too-large port, or trailing text after the digits, is an error, so the
  // result is empty.
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), port);
  if (ec != std::errc() || end != digits.data() + digits.size()) return {};
  return *host + ":" + std::to_string(port);
}

constexpr std::string_view kBase = "org.gnome.system.proxy";
constexpr std::string_view kHttp = "org.gnome.system.proxy.http";
constexpr std::string_view kHttps = "org.gnome.system.proxy.https";

}  // namespace

// If either side is a quoted string, both must be, with equal texts: 'x' equals "x" but not x.
// Otherwise the texts are compared after dropping type words, so 8899 equals "uint32 8899".
bool same_gvariant(std::string_view written, std::string_view printed) {
  auto a = parse_gvariant_string(written), b = parse_gvariant_string(printed);
  if (a || b) return a == b;
  return without_type_word(written) == without_type_word(printed);
}

ProcessSpec GnomeProxySwitch::spec(std::vector<std::string> args, bool capture) const {
  auto s = tool_spec(settings_.gsettings, std::move(args), settings_.timeout);
  // Each gsettings run gets the configured environment overrides.
  s.env_overrides = settings_.env;
  if (capture) {
    s.out = OutputMode::Capture;
    s.capture_limit = kProxyToolCaptureLimit;
  }
  return s;
}

// A non-zero exit is an error. So is a listing without the base schema's mode key, so output with
// none of the keys is not taken as all values unset.
std::expected<GnomeProxyValues, std::string> GnomeProxySwitch::read(ProxyTools::Operation& op) {
  const std::string what = "gsettings list-recursively " + std::string(kBase);
  auto outcome = tools_.run(spec({"list-recursively", std::string(kBase)}, true), op);
  if (auto failure = failure_of(what, outcome); !failure.empty()) return std::unexpected(failure);
  auto values = parse_gsettings_listing(outcome->out);
  if (!values.contains(std::string(kBase) + " mode")) return std::unexpected(what + ": its output names no mode");
  return values;
}

// Runs the writes in order, with an empty value turned into gsettings reset, stopping at the first
// failure. Then one listing checks each value that was set.
std::vector<std::string> GnomeProxySwitch::write(ProxyTools::Operation& op, const std::vector<Write>& writes) {
  std::vector<std::string> failed;
  std::size_t ran = 0;
  for (const auto& w : writes) {
    const bool reset = w.value.empty();
    std::string what = "gsettings " + std::string(reset ? "reset " : "set ") + w.schema + " " + w.key;
    std::vector<std::string> args = {reset ? "reset" : "set", w.schema, w.key};
    if (!reset) args.push_back(w.value);
    auto outcome = tools_.run(spec(std::move(args), false), op);
    if (auto failure = failure_of(what, outcome); !failure.empty()) {
      failed.push_back(std::move(failure));
      break;  // later values must not be written past one that failed (the mode comes last)
    }
    ++ran;
  }
  // Nothing ran, or the operation gave up and would not start the read: the failures so far are
  // returned unchecked.
  if (ran == 0 || !op.gave_up.empty()) return failed;
  auto stored = read(op);
  if (!stored) {
    failed.push_back("cannot read back what was written: " + stored.error());
    return failed;
  }
  bool all_took = true;
  std::vector<std::string> not_stored;
  for (std::size_t i = 0; i < ran; ++i) {
    const auto& w = writes[i];
    if (w.value.empty()) continue;  // a reset leaves the default, whatever it is
    const std::string now = value_of(*stored, w.schema, w.key);
    if (same_gvariant(w.value, now)) continue;
    all_took = false;
    not_stored.push_back("gsettings set " + w.schema + " " + w.key + ": the value was not stored (it reads " +
                         (now.empty() ? std::string("nothing") : now) + ")");
  }
  // Values that did not take go ahead of the write that failed, so failed.front(), which switch_on
  // reports, names the earliest problem.
  failed.insert(failed.begin(), not_stored.begin(), not_stored.end());
  // stuck_ clears only when every set value read back as written; a batch of resets alone counts
  // as taken.
  if (all_took) tools_.answered();
  return failed;
}

// The outcome is dropped, but a time-out here still marks the service stuck and ends the operation
// through run.
void GnomeProxySwitch::flush_dns(ProxyTools::Operation& op) {
  auto s = tool_spec(settings_.resolvectl, {"flush-caches"}, settings_.timeout);
  s.env_overrides = settings_.env;
  (void)tools_.run(s, op);  // not there, or no resolver service: nothing to flush
}

// Uses a fresh operation without a deadline; only a successful list-keys run counts.
bool GnomeProxySwitch::available() {
  auto op = tools_.operation();
  auto outcome = tools_.run(spec({"list-keys", std::string(kBase)}, true), op);
  return outcome && outcome->succeeded();
}

std::expected<void, std::string> GnomeProxySwitch::switch_on(std::string_view host, std::uint16_t port) {
  const std::string h = gvariant_string(host), p = std::to_string(port);
  auto op = tools_.operation();
  // The mode goes last, and only once the rest is seen stored: the proxy is never on with an old host.
  std::vector<Write> first;
  for (auto schema : {kHttp, kHttps}) {
    first.push_back({std::string(schema), "host", h});
    first.push_back({std::string(schema), "port", p});
  }
  first.push_back({std::string(kBase), "ignore-hosts", std::string(kGnomeIgnoreHosts)});
  // If any of the five writes fails or does not take, its text is returned and the mode is never
  // written.
  if (auto failed = write(op, first); !failed.empty()) return std::unexpected(failed.front());
  if (auto failed = write(op, {{std::string(kBase), "mode", "'manual'"}}); !failed.empty())
    return std::unexpected(failed.front());
  // Reached only once the mode read back as 'manual'.
  flush_dns(op);
  return {};
}

// Only schemas whose host:port is ours are cleared, to host '' and port 0. The mode goes to 'none'
// only when it is 'manual' and the http server is ours. The mode is the first write, so if a later
// write fails the proxy is already off rather than on with an empty host.
std::vector<std::string> GnomeProxySwitch::reset(std::string_view host, std::uint16_t port) {
  const std::string ours = std::string(host) + ":" + std::to_string(port);
  auto op = tools_.operation();
  auto values = read(op);
  // A failed read gives one entry and nothing is written.
  if (!values) return {values.error()};
  std::vector<Write> writes;
  const bool http_ours = server_of(*values, kHttp) == ours, https_ours = server_of(*values, kHttps) == ours;
  if (http_ours && parse_gvariant_string(value_of(*values, kBase, "mode")) == "manual")
    writes.push_back({std::string(kBase), "mode", "'none'"});
  for (auto [schema, is_ours] : {std::pair{kHttp, http_ours}, std::pair{kHttps, https_ours}}) {
    if (!is_ours) continue;
    writes.push_back({std::string(schema), "host", "''"});
    writes.push_back({std::string(schema), "port", "0"});
  }
  // Ours only while it is the list we write; a list of the user's own stays.
  if ((http_ours || https_ours) && same_gvariant(kGnomeIgnoreHosts, value_of(*values, kBase, "ignore-hosts")))
    writes.push_back({std::string(kBase), "ignore-hosts", ""});
  auto failed = write(op, writes);
  // Flushes whenever writes were attempted, whether or not they took.
  if (!writes.empty()) flush_dns(op);
  return failed;
}

std::expected<std::string, std::string> GnomeProxySwitch::server() {
  auto op = tools_.operation();
  auto values = read(op);
  if (!values) return std::unexpected(values.error());
  // Only the http server is reported; the https server is not looked at.
  return server_of(*values, kHttp);
}

// Changes something only when the http server is ours and the mode is 'manual'; otherwise it
// succeeds without writing. Only the mode is written: host, port and ignore-hosts stay.
std::expected<void, std::string> GnomeProxySwitch::switch_off(std::string_view host, std::uint16_t port) {
  auto op = tools_.exit_operation();
  auto values = read(op);
  if (!values) return std::unexpected(values.error());
  if (server_of(*values, kHttp) != std::string(host) + ":" + std::to_string(port) ||
      parse_gvariant_string(value_of(*values, kBase, "mode")) != "manual")
    return {};
  if (auto failed = write(op, {{std::string(kBase), "mode", "'none'"}}); !failed.empty())
    return std::unexpected(failed.front());
  return {};
}

// ---- choice

SystemProxyChoice choose_system_proxy(std::shared_ptr<ProcessRunner> runner,
                                      const std::function<const char*(const char*)>& getenv) {
  // An unset or empty variable gives the fallback.
  auto setting = [&getenv](const char* name, const char* fallback) {
    const char* v = getenv(name);
    return std::string(v && *v ? v : fallback);
  };
  const std::string asked = setting("VORNA_SYSTEM_PROXY", "");
  if (asked == "reg") {
    RegProxySettings s;
    s.reg = setting("VORNA_REG_TOOL", "reg");
    s.ipconfig = setting("VORNA_IPCONFIG_TOOL", "ipconfig");
    return {std::make_unique<RegProxySwitch>(std::move(runner), std::move(s)), {}};
  }
  if (asked == "none") return {std::make_unique<NoProxySwitch>(), {}};
  GnomeProxySettings g;
  g.gsettings = setting("VORNA_GSETTINGS_TOOL", "gsettings");
  g.resolvectl = setting("VORNA_RESOLVECTL_TOOL", "resolvectl");
  auto gnome = std::make_unique<GnomeProxySwitch>(runner, std::move(g));
  if (asked == "gnome") return {std::move(gnome), {}};
  // An unknown name gives no backend, with a note quoting the value.
  if (!asked.empty())
    return {std::make_unique<NoProxySwitch>(), "VORNA_SYSTEM_PROXY=" + asked + " is none of reg, gnome, none"};
  // Runs gsettings once at start, with its full timeout.
  if (!gnome->available()) return {std::make_unique<NoProxySwitch>(), "the GNOME proxy settings are not available"};
  // Without a session bus gsettings can read but not write.
  const std::string bus = setting("DBUS_SESSION_BUS_ADDRESS", ""), runtime_dir = setting("XDG_RUNTIME_DIR", "");
  std::error_code ec;
  // The bus counts as present when DBUS_SESSION_BUS_ADDRESS is set or $XDG_RUNTIME_DIR/bus exists;
  // an error from exists() counts as absent.
  if (bus.empty() && (runtime_dir.empty() || !std::filesystem::exists(std::filesystem::path(runtime_dir) / "bus", ec)))
    return {std::make_unique<NoProxySwitch>(), "no session bus for the GNOME proxy settings"};
  return {std::move(gnome), {}};
}

}  // namespace platform
