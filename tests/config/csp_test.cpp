/*
 * Checks the built-in content security policy and the helpers around it. The policy text from
 * content_security_policy() is checked for its format, then split by parse_csp into directives
 * whose order, source counts, leading keywords and host forms are asserted, with hosts taken from
 * the csp_hosts build settings. parse_csp and write_csp are checked on hand-made text and on a
 * round trip of the policy. apply_page_policy is checked for replacing nonce placeholders in a
 * page, adding the nonces and hashes to the matching directives, and failing when the random
 * source fails.
 */
#include "config/csp.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <regex>
#include <set>

#include "config/csp_settings.hpp"
#include "support/fake_random.hpp"

namespace {

using testsupport::CountingRandom;
using testsupport::FailingRandom;

using namespace app_lib::config;

// Returns the sources of the first directive with this name, by linear search; an absent directive
// throws, which fails the calling test instead of giving an empty list.
const std::vector<std::string>& sources(const std::vector<CspDirective>& d, std::string_view name) {
  for (const auto& x : d)
    if (x.name == name) return x.sources;
  throw std::runtime_error("no directive " + std::string(name));
}

TEST(Policy, TenDirectivesInOrderEachEndingInASemicolon) {
  std::string_view text = content_security_policy();
  ASSERT_TRUE(text.ends_with(";"));
  // Every ';' except the final one must be followed by a single space; together with the next
  // check this means directives are separated by exactly "; ".
  for (std::size_t i = 0; i + 1 < text.size(); ++i)
    if (text[i] == ';') {
      EXPECT_EQ(text[i + 1], ' ') << "at " << i;
    }
  EXPECT_EQ(text.find("  "), std::string_view::npos);

  // parse_csp keeps the directives in text order, so the pairs below pin both the order and each
  // directive's source count.
  auto d = parse_csp(text);
  std::vector<std::pair<std::string, std::size_t>> shape;
  for (const auto& x : d) shape.emplace_back(x.name, x.sources.size());
  EXPECT_EQ(shape, (std::vector<std::pair<std::string, std::size_t>>{{"default-src", 14},
                                                                     {"script-src", 6},
                                                                     {"script-src-elem", 5},
                                                                     {"worker-src", 2},
                                                                     {"child-src", 2},
                                                                     {"style-src", 2},
                                                                     {"img-src", 15},
                                                                     {"connect-src", 24},
                                                                     {"media-src", 11},
                                                                     {"frame-src", 6}}));
}

TEST(Policy, KeywordsAndSchemesComeFirstAndHostsAreSecureUnlessLoopback) {
  auto d = parse_csp(content_security_policy());
  using V = std::vector<std::string>;
  // Takes the first n sources; n is clamped to the directive's size so a short directive gives a
  // shorter vector instead of reading past its end.
  auto head = [&](std::string_view name, std::size_t n) {
    const auto& s = sources(d, name);
    return V(s.begin(), s.begin() + static_cast<std::ptrdiff_t>(std::min(n, s.size())));
  };
  EXPECT_EQ(head("default-src", 4), (V{"'self'", "asset:", "data:", "blob:"}));
  EXPECT_EQ(head("script-src", 4), (V{"'self'", "'unsafe-inline'", "'unsafe-eval'", "blob:"}));
  EXPECT_EQ(head("script-src-elem", 3), (V{"'self'", "'unsafe-inline'", "blob:"}));
  EXPECT_EQ(sources(d, "worker-src"), (V{"'self'", "blob:"}));
  EXPECT_EQ(sources(d, "child-src"), (V{"'self'", "blob:"}));
  EXPECT_EQ(sources(d, "style-src"), (V{"'self'", "'unsafe-inline'"}));
  EXPECT_EQ(head("img-src", 4), (V{"'self'", "asset:", "data:", "blob:"}));
  EXPECT_EQ(head("connect-src", 5), (V{"'self'", "http://127.0.0.1:*", "ws://127.0.0.1:*", std::string(kBridgeOrigin),
                                       std::string(kContentOrigin)}));
  EXPECT_EQ(head("media-src", 6), (V{"'self'", "http://127.0.0.1:*", "ws://127.0.0.1:*", "asset:", "data:", "blob:"}));
  EXPECT_EQ(head("frame-src", 1), (V{"'self'"}));

  // Beyond those, a host source is "https://" or "wss://", a host or "*." + a domain, never a port or a path.
  const std::set<std::string> plain = {"'self'",
                                       "'unsafe-inline'",
                                       "'unsafe-eval'",
                                       "asset:",
                                       "data:",
                                       "blob:",
                                       "http://127.0.0.1:*",
                                       "ws://127.0.0.1:*",
                                       std::string(kBridgeOrigin),
                                       std::string(kContentOrigin)};
  // Anchored by regex_match, so a port or path anywhere fails; the repeated dotted group needs at
  // least one dot, so a single-label host fails, and any uppercase letter fails too.
  const std::regex host(R"((https|wss)://(\*\.)?[a-z0-9]([a-z0-9-]*[a-z0-9])?(\.[a-z0-9]([a-z0-9-]*[a-z0-9])?)+)");
  for (const auto& x : d)
    for (const auto& s : x.sources)
      if (!plain.contains(s)) {
        // The message names the directive and the source, since one bad host may appear in several
        // directives.
        EXPECT_TRUE(std::regex_match(s, host)) << x.name << ": " << s;
      }
  // No directive for fonts, manifests, objects, the base URI, form actions or frame ancestors.
  for (const char* absent : {"font-src", "manifest-src", "object-src", "base-uri", "form-action", "frame-ancestors"})
    EXPECT_THAT(content_security_policy(), testing::Not(testing::HasSubstr(absent)));
}

TEST(Policy, HostsComeFromTheBuildSettings) {
  auto d = parse_csp(content_security_policy());
  namespace h = csp_hosts;
  auto has = [&](std::string_view name, const std::string& source) {
    const auto& s = sources(d, name);
    return std::find(s.begin(), s.end(), source) != s.end();
  };
  auto https = [](std::string_view host) { return "https://" + std::string(host); };
  auto any = [](std::string_view domain) { return "https://*." + std::string(domain); };
  EXPECT_TRUE(has("default-src", https(h::kBackendInstanceHost)));
  EXPECT_TRUE(has("default-src", any(h::kGeoDomain)));
  EXPECT_TRUE(has("script-src", https(h::kPaymentCheckoutHost)));
  EXPECT_TRUE(has("script-src-elem", any(h::kPaymentDomain)));
  EXPECT_TRUE(has("img-src", any(h::kAvatarDomain2)));
  EXPECT_TRUE(has("img-src", https(h::kWhiteboardCdnHost)));
  EXPECT_TRUE(has("connect-src", "wss://" + std::string(h::kMakerApiHost)));
  EXPECT_TRUE(has("connect-src", "wss://*." + std::string(h::kBackendDomain)));
  EXPECT_TRUE(has("connect-src", https(h::kErrorMonitorHost)));
  EXPECT_TRUE(has("media-src", https(h::kRadioHost3)));
  EXPECT_TRUE(has("frame-src", "https://www." + std::string(h::kVideoDomain)));
  EXPECT_TRUE(has("frame-src", https(h::kPaymentApiHost)));
}

TEST(Policy, ParseTrimsSplitsAndWritesBack) {
  // The empty piece between ";;" and the whitespace after the last ";" give no directive, "b" with
  // no sources is kept with an empty list, and runs of spaces split sources.
  auto d = parse_csp("  a  x   y ;; b;c z;  ");
  EXPECT_EQ(d, (std::vector<CspDirective>{{"a", {"x", "y"}}, {"b", {}}, {"c", {"z"}}}));
  EXPECT_EQ(write_csp(d), "a x y; b; c z");
  EXPECT_EQ(parse_csp("a x; a y"), (std::vector<CspDirective>{{"a", {"x"}}}));  // the first one counts
  // The policy text read and written again loses only its final ";".
  std::string_view text = content_security_policy();
  // The round trip normalises to "; " separators with no trailing ";", so only the policy's final
  // character differs.
  EXPECT_EQ(write_csp(parse_csp(text)), text.substr(0, text.size() - 1));
}

// With CountingRandom the two script placeholders become 1 and 2 and the style placeholder 3, so
// script nonces are drawn before style nonces, each in page order. In the header, script-src,
// which lacked 'self', gets it appended, then 'nonce-1' 'nonce-2', then the script hashes in their
// given order; style-src already had 'self' and gets only 'nonce-3' and 'sha256-S'.
// script-src-elem is left alone.
TEST(PagePolicy, NoncesInPageOrderThenHashesOnlyWhereTheyBelong) {
  const std::string policy =
      "default-src 'self'; script-src 'unsafe-inline' blob:; script-src-elem 'self'; "
      "style-src 'self' 'unsafe-inline';";
  const std::string s(kScriptNoncePlaceholder), t(kStyleNoncePlaceholder);
  std::string page = "<script nonce=\"" + s + "\">a</script><style nonce=\"" + t + "\"></style><script nonce=\"" + s +
                     "\" src=\"/x.js\"></script>";
  std::vector<CspHash> hashes = {
      {HashKind::Script, "'sha256-A'"}, {HashKind::Style, "'sha256-S'"}, {HashKind::Script, "'sha256-B'"}};
  CountingRandom random;
  auto p = apply_page_policy(page, policy, hashes, random);
  // ASSERT stops here so the dereferences below never touch an empty result.
  ASSERT_TRUE(p);
  EXPECT_EQ(p->html,
            "<script nonce=\"1\">a</script><style nonce=\"3\"></style><script nonce=\"2\" src=\"/x.js\"></script>");
  EXPECT_EQ(p->header,
            "default-src 'self'; script-src 'unsafe-inline' blob: 'self' 'nonce-1' 'nonce-2' 'sha256-A' 'sha256-B'; "
            "script-src-elem 'self'; style-src 'self' 'unsafe-inline' 'nonce-3' 'sha256-S'");
}

TEST(PagePolicy, AKindWithoutNoncesOrHashesKeepsItsDirective) {
  const std::string policy = "default-src 'self'; style-src 'unsafe-inline';";
  CountingRandom random;
  // With no placeholders and no hashes the header is the policy as written back by write_csp: same
  // directives, final ";" dropped.
  auto plain = apply_page_policy("<p>no scripts</p>", policy, {}, random);
  ASSERT_TRUE(plain);
  EXPECT_EQ(plain->header, "default-src 'self'; style-src 'unsafe-inline'");
  EXPECT_EQ(random.next, 0u);  // nothing drawn for a page without placeholders

  // Hashes alone add "script-src", with "'self'" first, when the policy has none.
  std::vector<CspHash> hashes = {{HashKind::Script, "'sha256-A'"}};
  // The same CountingRandom is reused; this page also has no placeholders, so the result does not
  // depend on the counter.
  auto hashed = apply_page_policy("<p></p>", policy, hashes, random);
  ASSERT_TRUE(hashed);
  EXPECT_EQ(hashed->header, "default-src 'self'; style-src 'unsafe-inline'; script-src 'self' 'sha256-A'");
}

// A page needing a nonce with a random source that fails gets an error instead of a page with the
// placeholder left in or a guessed nonce.
TEST(PagePolicy, AFailingRandomGeneratorGivesNoPage) {
  FailingRandom random;
  auto p = apply_page_policy("<script nonce=\"" + std::string(kScriptNoncePlaceholder) + "\"></script>",
                             content_security_policy(), {}, random);
  ASSERT_FALSE(p);
  // error() is read only after the ASSERT above has shown there is no value.
  EXPECT_EQ(p.error(), "no entropy");
}

}  // namespace
