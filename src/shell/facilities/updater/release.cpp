/*
 * Reads an update host's release manifest into a ReleaseOffer and checks a minisign signature's
 * trusted comment against such an offer. parse_release_manifest takes the manifest text and yields
 * the offered version, package url and decoded .minisig text. It gives no offer when the version
 * is not newer than the running one. check_signed_release first verifies the trusted comment with
 * the key, then reads its version and target through read_signed_release and compares them with
 * the offer, the running version and this target. Versions are ordered by the util
 * semantic-version parser, after without_v has stripped one leading "v".
 */
#include "shell/facilities/updater/release.hpp"

#include "shell/facilities/updater.hpp"
#include "util/json.hpp"
#include "util/semantic_version.hpp"

namespace shell::facilities {

namespace {

// A leading "v" is dropped, as release tags often carry one.
std::string_view without_v(std::string_view version) {
  // Only one lowercase "v" is removed: "vv1.0.0" becomes "v1.0.0", and "V1.0.0" is left as it is.
  if (version.starts_with('v')) version.remove_prefix(1);
  return version;
}

}  // namespace

// The result is negative, zero or positive as a is older than, equal to or newer than b. There is
// no value if either string fails to parse, and both callers here turn that into an error.
std::optional<int> compare_versions(std::string_view a, std::string_view b) {
  auto va = util::parse_semantic_version(a), vb = util::parse_semantic_version(b);
  if (!va || !vb) return std::nullopt;
  return util::compare_semantic_versions(*va, *vb);
}

Result<std::optional<ReleaseOffer>> parse_release_manifest(std::string_view body, std::string_view current_version,
                                                           std::string_view target) {
  auto parsed = util::parse_json_bounded(body);
  // A parse failure and a top level that is not an object give the same message.
  if (!parsed || !parsed->is_object()) return error("it is not a JSON object");
  const auto& m = *parsed;
  if (!m.contains("version") || !m["version"].is_string()) return error("it has no version");
  ReleaseOffer offer;
  // The stored version has its "v" dropped, so a manifest's "v1.4.0" is offered, compared and
  // reported as "1.4.0".
  offer.version = std::string(without_v(m["version"].get_ref<const std::string&>()));
  auto order = compare_versions(offer.version, current_version);
  if (!order) return error("\"" + offer.version + "\" is not a version");
  // This is not an error. An up-to-date or older manifest returns an empty optional before targets
  // or the signature are looked at, so those may be absent in that case.
  if (*order <= 0) return std::optional<ReleaseOffer>();  // equal or older: nothing to offer
  // notes and date are optional. A missing or non-string value leaves the field empty without
  // failing.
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
  // The manifest carries the .minisig text in Base64. offer.signature keeps the decoded text,
  // still unparsed.
  auto sig = decode_base64(pkg["signature"].get<std::string>());
  if (!sig) return error("the signature is not Base64");
  offer.signature = std::move(*sig);
  return std::optional<ReleaseOffer>(std::move(offer));
}

Result<SignedRelease> read_signed_release(std::string_view comment) {
  std::optional<std::string_view> version, target;
  // The comment is split into fields at runs of blanks or tabs, and each field is matched by its
  // prefix. For example, "timestamp:1 version:v2.0.0 target:T" gives version "2.0.0" and target
  // "T"; the timestamp field is skipped.
  while (!comment.empty()) {
    const auto start = comment.find_first_not_of(" \t");
    if (start == std::string_view::npos) break;
    comment.remove_prefix(start);
    const auto end = comment.find_first_of(" \t");
    const std::string_view field = comment.substr(0, end);
    comment = end == std::string_view::npos ? std::string_view() : comment.substr(end);
    for (auto [name, slot] :
         {std::pair{std::string_view("version:"), &version}, std::pair{std::string_view("target:"), &target}}) {
      if (!field.starts_with(name)) continue;
      // A second occurrence fails even with the same value, so the signed text names exactly one
      // version and one target.
      if (*slot) return error("its signed part names " + std::string(name) + " twice");
      *slot = field.substr(name.size());
      if ((*slot)->empty()) return error("its signed part has an empty " + std::string(name));
    }
  }
  // When both fields are missing, the message names the version.
  if (!version || !target)
    return error("its signed part (the trusted comment) names no " + std::string(!version ? "version" : "target") +
                 ": a release signs \"version:<version> target:<target>\"");
  return SignedRelease{std::string(without_v(*version)), std::string(*target)};
}

Result<> check_signed_release(const MinisignSignature& sig, const MinisignKey& key, std::string_view offered_version,
                              std::string_view current_version, std::string_view target) {
  // The global signature is checked before anything is parsed, so the fields read below come only
  // from a comment this key signed.
  if (auto v = verify_minisign_comment(sig, key); !v) return v;
  auto signed_as = read_signed_release(sig.trusted_comment);
  if (!signed_as) return std::unexpected(signed_as.error());
  // Both sides lose a leading "v", so an offered "v1.2.0" matches a signed "version:1.2.0".
  if (signed_as->version != without_v(offered_version))
    return error("it is signed as version " + signed_as->version + ", not " + std::string(offered_version));
  // The signed version, not the manifest's, must be newer than the running one. An unparsable
  // signed version fails here too.
  const auto newer = compare_versions(signed_as->version, current_version);
  if (!newer || *newer <= 0)
    return error("the signed version " + signed_as->version + " is not newer than the running " +
                 std::string(current_version));
  // The target must match byte for byte.
  if (signed_as->target != target)
    return error("it is signed for " + signed_as->target + ", not for " + std::string(target));
  return {};
}

}  // namespace shell::facilities
