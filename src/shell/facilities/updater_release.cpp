/*
 * Reads a release manifest into a ReleaseOffer and checks a signature's trusted comment against
 * it, ordering versions with its own semantic-version parser. parse_version turns
 * "major.minor.patch[-pre][+build]" into a Version. compare_versions orders two versions by
 * semantic-version precedence: the core numbers first, then whether a pre-release is present, then
 * its identifiers; build metadata is ignored. parse_release_manifest and check_signed_release both
 * rely on that order to accept only versions newer than the running one. The signed fields are
 * trusted only after verify_minisign_comment succeeds.
 */
#include "shell/facilities/updater_release.hpp"

#include <cstdint>
#include <vector>

#include "shell/facilities/updater.hpp"
#include "util/json.hpp"

namespace shell::facilities {

namespace {

// pre holds the pre-release identifiers in order and is empty for a release.
struct Version {
  std::uint64_t major = 0, minor = 0, patch = 0;
  std::vector<std::string> pre;
};

// Accepts 1 to 18 digits, so std::stoull cannot overflow uint64, with no leading zero except "0"
// itself. "0" and "10" pass; "01" and "" fail.
bool numeric(std::string_view s) {
  return !s.empty() && s.size() <= 18 && s.find_first_not_of("0123456789") == std::string_view::npos &&
         (s.size() == 1 || s[0] != '0');
}

std::optional<Version> parse_version(std::string_view s) {
  // Build metadata after "+" is dropped, so "1.0.0+b1" ranks equal to "1.0.0".
  if (auto plus = s.find('+'); plus != std::string_view::npos) s = s.substr(0, plus);
  std::string_view pre;
  // The split is at the first "-", so later dashes belong to the pre-release: "1.0.0-x-y" has the
  // one identifier "x-y". A trailing "-" is refused.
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
    // Each dot-separated identifier must be non-empty ASCII letters, digits or hyphens. "rc..1"
    // and a trailing "." are refused.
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

// A leading "v" is dropped, as release tags often carry one.
std::string_view without_v(std::string_view version) {
  if (version.starts_with('v')) version.remove_prefix(1);
  return version;
}

}  // namespace

std::optional<int> compare_versions(std::string_view a, std::string_view b) {
  auto va = parse_version(a), vb = parse_version(b);
  if (!va || !vb) return std::nullopt;
  // Maps any ordering to -1, 0 or 1, including the int that std::string::compare returns.
  auto cmp = [](auto x, auto y) { return x < y ? -1 : x > y ? 1 : 0; };
  for (auto [x, y] : {std::pair{va->major, vb->major}, std::pair{va->minor, vb->minor}, std::pair{va->patch, vb->patch}})
    if (int c = cmp(x, y)) return c;
  // A release outranks its pre-releases. If only a lacks identifiers, cmp(true, false) gives 1; if
  // both lack them, the result is 0.
  if (va->pre.empty() || vb->pre.empty()) return cmp(va->pre.empty(), vb->pre.empty());
  for (std::size_t i = 0; i < std::min(va->pre.size(), vb->pre.size()); ++i) {
    const auto &x = va->pre[i], &y = vb->pre[i];
    // Numeric identifiers compare as numbers and rank below alphanumeric ones; alphanumeric ones
    // compare bytewise. So "rc.2" < "rc.10", "1" < "alpha" and "alpha" < "beta".
    const bool nx = numeric(x), ny = numeric(y);
    if (nx && ny) {
      if (int c = cmp(std::stoull(x), std::stoull(y))) return c;
    } else if (nx != ny) {
      return nx ? -1 : 1;
    } else if (int c = cmp(x.compare(y), 0)) {
      return c;
    }
  }
  // When every shared identifier is equal, the longer list is newer: "1.0.0-alpha" <
  // "1.0.0-alpha.1".
  return cmp(va->pre.size(), vb->pre.size());
}

Result<std::optional<ReleaseOffer>> parse_release_manifest(std::string_view body, std::string_view current_version,
                                                           std::string_view target) {
  auto parsed = util::parse_json_bounded(body);
  if (!parsed || !parsed->is_object()) return error("it is not a JSON object");
  const auto& m = *parsed;
  if (!m.contains("version") || !m["version"].is_string()) return error("it has no version");
  ReleaseOffer offer;
  offer.version = std::string(without_v(m["version"].get_ref<const std::string&>()));
  auto order = compare_versions(offer.version, current_version);
  if (!order) return error("\"" + offer.version + "\" is not a version");
  // An up-to-date or older manifest gives an empty optional, not an error, even if its targets are
  // missing.
  if (*order <= 0) return std::optional<ReleaseOffer>();  // equal or older: nothing to offer
  for (auto [key, out] : {std::pair{"notes", &offer.notes}, std::pair{"date", &offer.date}})
    if (m.contains(key) && m[key].is_string()) *out = m[key].get<std::string>();
  const std::string t(target);
  if (!m.contains("targets") || !m["targets"].is_object() || !m["targets"].contains(t))
    return error("release " + offer.version + " has no package for " + t);
  const auto& pkg = m["targets"][t];
  if (!pkg.is_object() || !pkg.contains("url") || !pkg["url"].is_string() || !pkg.contains("signature") ||
      !pkg["signature"].is_string())
    return error("the package for " + t + " needs a url and a signature");
  offer.url = pkg["url"].get<std::string>();
  if (!offer.url.starts_with("https://")) return error("its package address is not https: " + offer.url);
  // offer.signature ends up as the decoded .minisig text, not yet parsed or verified.
  auto sig = decode_base64(pkg["signature"].get<std::string>());
  if (!sig) return error("the signature is not Base64");
  offer.signature = std::move(*sig);
  return std::optional<ReleaseOffer>(std::move(offer));
}

Result<SignedRelease> read_signed_release(std::string_view comment) {
  std::optional<std::string_view> version, target;
  while (!comment.empty()) {
    const auto start = comment.find_first_not_of(" \t");
    if (start == std::string_view::npos) break;
    comment.remove_prefix(start);
    const auto end = comment.find_first_of(" \t");
    const std::string_view field = comment.substr(0, end);
    // The rest keeps its leading blank, which the next pass skips.
    comment = end == std::string_view::npos ? std::string_view() : comment.substr(end);
    for (auto [name, slot] : {std::pair{std::string_view("version:"), &version}, std::pair{std::string_view("target:"), &target}}) {
      if (!field.starts_with(name)) continue;
      if (*slot) return error("its signed part names " + std::string(name) + " twice");
      *slot = field.substr(name.size());
      if ((*slot)->empty()) return error("its signed part has an empty " + std::string(name));
    }
  }
  if (!version || !target)
    return error("its signed part (the trusted comment) names no " + std::string(!version ? "version" : "target") +
                 ": a release signs \"version:<version> target:<target>\"");
  return SignedRelease{std::string(without_v(*version)), std::string(*target)};
}

Result<> check_signed_release(const MinisignSignature& sig, const MinisignKey& key, std::string_view offered_version,
                              std::string_view current_version, std::string_view target) {
  // The comment is verified before its fields are read, so an unsigned comment cannot supply the
  // version or target.
  if (auto v = verify_minisign_comment(sig, key); !v) return v;
  auto signed_as = read_signed_release(sig.trusted_comment);
  if (!signed_as) return std::unexpected(signed_as.error());
  // Both sides lose a leading "v" before they are compared.
  if (signed_as->version != without_v(offered_version))
    return error("it is signed as version " + signed_as->version + ", not " + std::string(offered_version));
  const auto newer = compare_versions(signed_as->version, current_version);
  if (!newer || *newer <= 0)
    return error("the signed version " + signed_as->version + " is not newer than the running " +
                 std::string(current_version));
  if (signed_as->target != target)
    return error("it is signed for " + signed_as->target + ", not for " + std::string(target));
  return {};
}

}  // namespace shell::facilities
