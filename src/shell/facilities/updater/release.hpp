#pragma once
// What an update host offers (the release manifest, unsigned) and what a release's signature says it is: the
// trusted comment, which minisign's global signature covers. A package is taken only for the version and
// target its signed part names, so a host cannot offer an older signed release as a newer one, nor one built
// for another machine.
#include <optional>
#include <string>
#include <string_view>

#include "shell/facilities/updater/signature.hpp"
#include "shell/types.hpp"

namespace shell::facilities {

struct ReleaseOffer {
  std::string version, notes, date, url;
  std::string signature;  // the .minisig text
};

// The manifest's text (docs/updater.md) for the running version and our target: nothing when it offers no
// newer version; otherwise the offer, or why it is not valid (the caller names the address).
Result<std::optional<ReleaseOffer>> parse_release_manifest(std::string_view body, std::string_view current_version,
                                                           std::string_view target);

// The signed part's fields: "version:<version>" and "target:<target>", each exactly once, among fields
// separated by blanks or tabs (others, such as minisign's own "timestamp:" and "file:", are ignored).
struct SignedRelease {
  std::string version, target;
};
Result<SignedRelease> read_signed_release(std::string_view trusted_comment);

// The signature's trusted comment verifies with the key and names the offered version, newer than the
// running one, for our target. Needs no package: it is checked before any byte is downloaded, and again
// before an install.
Result<> check_signed_release(const MinisignSignature& sig, const MinisignKey& key, std::string_view offered_version,
                              std::string_view current_version, std::string_view target);

}  // namespace shell::facilities
