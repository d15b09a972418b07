#include "config/csp.hpp"

#include <algorithm>

#include "config/csp_settings.hpp"
#include "util/gcc12_string_warnings.hpp"

namespace app_lib::config {

namespace {

namespace h = csp_hosts;

std::string https(std::string_view host) { return "https://" + std::string(host); }
std::string https_any(std::string_view domain) { return "https://*." + std::string(domain); }
std::string wss(std::string_view host) { return "wss://" + std::string(host); }
std::string wss_any(std::string_view domain) { return "wss://*." + std::string(domain); }

constexpr std::string_view kLoopbackHttp = "http://127.0.0.1:*";
constexpr std::string_view kLoopbackWs = "ws://127.0.0.1:*";

std::vector<CspDirective> policy_directives() {
  using S = std::vector<std::string>;
  const S radio = {https(h::kRadioHost1), https(h::kRadioHost2), https(h::kRadioHost3)};
  auto cat = [](S a, const S& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
  };
  VORNA_GCC12_STRING_WARNINGS_BEGIN
  return {
      {"default-src",
       {"'self'", "asset:", "data:", "blob:", https(h::kBackendInstanceHost), https(h::kBackendCloudHost),
        https(h::kBackendRegionHost), https_any(h::kBackendDomain), https_any(h::kMakerDomain), https(h::kMakerApiHost),
        https(h::kFontCssHost), https(h::kFontFileHost), https(h::kGeoApiHost), https_any(h::kGeoDomain)}},
      {"script-src",
       {"'self'", "'unsafe-inline'", "'unsafe-eval'", "blob:", https(h::kPaymentCheckoutHost),
        https_any(h::kPaymentDomain)}},
      {"script-src-elem",
       {"'self'", "'unsafe-inline'", "blob:", https(h::kPaymentCheckoutHost), https_any(h::kPaymentDomain)}},
      {"worker-src", {"'self'", "blob:"}},
      {"child-src", {"'self'", "blob:"}},
      {"style-src", {"'self'", "'unsafe-inline'"}},
      {"img-src",
       {"'self'", "asset:", "data:", "blob:", https_any(h::kAvatarDomain1), https_any(h::kAvatarDomain2),
        https_any(h::kBackendDomain), https(h::kBackendInstanceHost), https(h::kBackendCloudHost),
        https(h::kBackendRegionHost), https_any(h::kMakerDomain), https(h::kMakerApiHost), https_any(h::kPaymentDomain),
        https(h::kWhiteboardCdnHost), https_any(h::kWhiteboardDomain)}},
      {"connect-src", cat({"'self'",
                           std::string(kLoopbackHttp),
                           std::string(kLoopbackWs),
                           std::string(kBridgeOrigin),
                           std::string(kContentOrigin),
                           https_any(h::kBackendDomain),
                           wss_any(h::kBackendDomain),
                           https_any(h::kMakerDomain),
                           wss_any(h::kMakerDomain),
                           https(h::kMakerApiHost),
                           wss(h::kMakerApiHost),
                           https(h::kErrorMonitorHost),
                           https_any(h::kPaymentDomain),
                           https(h::kGeo2ApiHost),
                           https(h::kExtraApiHost),
                           https(h::kGeoApiHost),
                           https_any(h::kGeoDomain),
                           https(h::kSoundDomain),
                           https_any(h::kSoundDomain),
                           https(h::kMusicApiHost),
                           https_any(h::kMusicDomain)},
                          radio)},
      {"media-src", cat({"'self'", std::string(kLoopbackHttp), std::string(kLoopbackWs),
                         "asset:", "data:", "blob:", https_any(h::kSoundDomain), https_any(h::kMusicDomain)},
                        radio)},
      {"frame-src",
       {"'self'", https(h::kVideoDomain), https("www." + std::string(h::kVideoDomain)), https(h::kPaymentCheckoutHost),
        https(h::kPaymentApiHost), https_any(h::kPaymentDomain)}},
  };
  VORNA_GCC12_STRING_WARNINGS_END
}

std::string policy_text() {
  std::string text;
  for (const auto& d : policy_directives()) {
    if (!text.empty()) text += ' ';
    text += d.name;
    for (const auto& s : d.sources) text += ' ' + s;
    text += ';';
  }
  return text;
}

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f'; }

std::vector<std::string> words(std::string_view text) {
  std::vector<std::string> out;
  std::size_t i = 0;
  while (i < text.size()) {
    while (i < text.size() && is_blank(text[i])) ++i;
    std::size_t start = i;
    while (i < text.size() && !is_blank(text[i])) ++i;
    if (i > start) out.emplace_back(text.substr(start, i - start));
  }
  return out;
}

// Replaces each occurrence of the placeholder by a fresh nonce; the nonces come back in page order.
std::expected<std::vector<std::string>, std::string> fill_nonces(std::string& html, std::string_view placeholder,
                                                                 util::Random& random) {
  std::vector<std::string> nonces;
  std::string out;
  std::size_t from = 0;
  for (std::size_t at; (at = html.find(placeholder, from)) != std::string::npos; from = at + placeholder.size()) {
    auto n = random.next_u64();
    if (!n) return std::unexpected(n.error());
    nonces.push_back(std::to_string(*n));
    out.append(html, from, at - from);
    out += nonces.back();
  }
  if (nonces.empty()) return nonces;
  out.append(html, from);
  html = std::move(out);
  return nonces;
}

void add_sources(std::vector<CspDirective>& directives, std::string_view name, const std::vector<std::string>& nonces,
                 const std::vector<std::string_view>& hashes) {
  if (nonces.empty() && hashes.empty()) return;
  auto it = std::find_if(directives.begin(), directives.end(), [&](const auto& d) { return d.name == name; });
  if (it == directives.end()) it = directives.insert(directives.end(), CspDirective{std::string(name), {}});
  auto& sources = it->sources;
  if (std::find(sources.begin(), sources.end(), "'self'") == sources.end()) sources.emplace_back("'self'");
  for (const auto& n : nonces) sources.push_back("'nonce-" + n + "'");
  for (auto hash : hashes) sources.emplace_back(hash);
}

}  // namespace

std::string_view content_security_policy() {
  static const std::string text = policy_text();
  return text;
}

std::vector<CspDirective> parse_csp(std::string_view text) {
  std::vector<CspDirective> out;
  std::size_t from = 0;
  while (from <= text.size()) {
    std::size_t end = std::min(text.find(';', from), text.size());
    auto w = words(text.substr(from, end - from));
    from = end + 1;
    if (w.empty()) continue;
    CspDirective d{std::move(w.front()), {std::make_move_iterator(w.begin() + 1), std::make_move_iterator(w.end())}};
    if (std::none_of(out.begin(), out.end(), [&](const auto& o) { return o.name == d.name; }))
      out.push_back(std::move(d));
  }
  return out;
}

std::string write_csp(const std::vector<CspDirective>& directives) {
  std::string out;
  for (const auto& d : directives) {
    if (!out.empty()) out += "; ";
    out += d.name;
    for (const auto& s : d.sources) out += ' ' + s;
  }
  return out;
}

std::expected<PagePolicy, std::string> apply_page_policy(std::string html, std::string_view policy,
                                                         std::span<const CspHash> hashes, util::Random& random) {
  auto directives = parse_csp(policy);
  std::vector<std::string_view> script_hashes, style_hashes;
  for (const auto& hash : hashes) (hash.kind == HashKind::Script ? script_hashes : style_hashes).push_back(hash.text);

  auto script_nonces = fill_nonces(html, kScriptNoncePlaceholder, random);
  if (!script_nonces) return std::unexpected(script_nonces.error());
  add_sources(directives, "script-src", *script_nonces, script_hashes);

  auto style_nonces = fill_nonces(html, kStyleNoncePlaceholder, random);
  if (!style_nonces) return std::unexpected(style_nonces.error());
  add_sources(directives, "style-src", *style_nonces, style_hashes);

  return PagePolicy{std::move(html), write_csp(directives)};
}

}  // namespace app_lib::config
