// The front end built into this program from dist/.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <regex>
#include <set>

#include "config/app_context.hpp"
#include "config/assets.hpp"

namespace {

using namespace app_lib::config;

const EmbeddedAssets& front_end() {
  static const EmbeddedAssets assets(embedded_asset_table());
  return assets;
}

std::string text_of(std::string_view key) {
  auto bytes = front_end().get(key);
  return bytes ? std::string(bytes->begin(), bytes->end()) : std::string();
}

int window_bits(std::span<const std::uint8_t> stream) {
  if (stream.empty()) return -1;
  const unsigned b = stream[0];
  if ((b & 1) == 0) return 16;
  if (unsigned n = (b >> 1) & 7) return static_cast<int>(17 + n);
  unsigned m = (b >> 4) & 7;
  return m == 1 ? -1 : m ? static_cast<int>(8 + m) : 17;
}

std::vector<std::string> matches(const std::string& text, const std::regex& re, int group = 1) {
  std::vector<std::string> out;
  for (std::sregex_iterator it(text.begin(), text.end(), re), end; it != end; ++it) out.push_back((*it)[group]);
  return out;
}

TEST(FrontEnd, BothWindowRoutesGetTheStartPageUnderItsPolicy) {
  ProviderAssetServer server(std::make_shared<EmbeddedAssets>(embedded_asset_table()));
  std::size_t scripts = 0;
  for (const auto& f : front_end().iter()) scripts += is_script_path(f.path);
  auto hashes = front_end().csp_hashes("/index.html");
  ASSERT_GT(hashes.size(), scripts);  // the start page has inline scripts of its own

  for (const char* route : {"/app", "/app/quick-dump", "/"}) {
    auto served = server.serve(route);
    ASSERT_EQ(served.status, 200) << route;
    EXPECT_EQ(served.key, "/index.html");
    EXPECT_EQ(served.content_type, "text/html; charset=utf-8");
    EXPECT_THAT(served.body, testing::HasSubstr("id=\"main-view\""));
    EXPECT_THAT(served.body, testing::Not(testing::HasSubstr("__VORNA_")));
    ASSERT_TRUE(served.csp);
    auto directives = parse_csp(*served.csp);
    const std::vector<std::string>* script_src = nullptr;
    for (const auto& d : directives)
      if (d.name == "script-src") script_src = &d.sources;
    ASSERT_TRUE(script_src);
    // Each script element's nonce is in "script-src", then every hash, global ones first.
    auto nonces = matches(served.body, std::regex(R"re(<script nonce="([0-9]+)")re"));
    ASSERT_FALSE(nonces.empty());
    std::size_t base = parse_csp(content_security_policy())[1].sources.size();
    ASSERT_EQ(script_src->size(), base + nonces.size() + hashes.size());
    for (std::size_t i = 0; i < nonces.size(); ++i) EXPECT_EQ((*script_src)[base + i], "'nonce-" + nonces[i] + "'");
    for (std::size_t i = 0; i < hashes.size(); ++i) EXPECT_EQ((*script_src)[base + nonces.size() + i], hashes[i].text);
  }
}

TEST(FrontEnd, EveryStreamDeclaresA22BitWindowAndDecodes) {
  ASSERT_FALSE(front_end().iter().empty());
  for (const auto& f : front_end().iter()) {
    EXPECT_EQ(window_bits(f.data), 22) << f.path;
    EXPECT_TRUE(front_end().get(f.path)) << f.path;
  }
}

TEST(FrontEnd, ScriptsAndStylesAreServedWithoutAPolicy) {
  ProviderAssetServer server(std::make_shared<EmbeddedAssets>(embedded_asset_table()));
  for (const auto& f : front_end().iter()) {
    if (is_html_page(f.path)) continue;
    auto served = server.serve(f.path);
    EXPECT_EQ(served.key, f.path);
    EXPECT_FALSE(served.csp) << f.path;
    if (is_script_path(f.path)) {
      EXPECT_EQ(served.content_type, "text/javascript; charset=utf-8") << f.path;
    }
  }
}

// The policy forbids inline event handlers and style attributes: a page that used them would break silently.
TEST(FrontEnd, PagesHaveNoInlineHandlersOrStyleAttributes) {
  const std::regex tag(R"(<[a-zA-Z][^>]*>)");
  const std::regex forbidden(R"(\s(on[a-zA-Z]+|style)\s*=)", std::regex::icase);
  for (const auto& f : front_end().iter()) {
    if (!is_html_page(f.path)) continue;
    std::string page = text_of(f.path);
    for (const auto& t : matches(page, tag, 0)) {
      EXPECT_FALSE(std::regex_search(t, forbidden)) << f.path << ": " << t;
    }
  }
  // Scripts build elements through the DOM, never from markup text.
  for (const auto& f : front_end().iter())
    if (is_script_path(f.path)) {
      EXPECT_THAT(text_of(f.path), testing::Not(testing::HasSubstr("innerHTML"))) << f.path;
      EXPECT_THAT(text_of(f.path), testing::Not(testing::HasSubstr("setAttribute(\"style\""))) << f.path;
    }
}

// A reference to a file that is not in the table would be answered with the start page, not an error.
TEST(FrontEnd, EveryReferencedFileIsInTheTable) {
  std::set<std::string> keys;
  for (const auto& f : front_end().iter()) keys.emplace(f.path);
  const std::regex page_ref(R"re((?:src|href)="(/[^"]*)")re");
  const std::regex import_ref(R"re((?:from\s+|import\s*\(\s*)"(\.{1,2}/[^"]+)")re");
  std::size_t checked = 0;
  for (const auto& f : front_end().iter()) {
    std::string text = text_of(f.path);
    if (is_html_page(f.path))
      for (const auto& ref : matches(text, page_ref)) {
        ++checked;
        EXPECT_TRUE(keys.contains(ref)) << f.path << ": " << ref;
      }
    if (is_script_path(f.path)) {
      std::string folder(f.path.substr(0, f.path.rfind('/') + 1));
      for (const auto& ref : matches(text, import_ref)) {
        ++checked;
        std::string resolved = std::filesystem::path(folder + ref).lexically_normal().generic_string();
        EXPECT_TRUE(keys.contains(resolved)) << f.path << ": " << ref;
      }
    }
  }
  EXPECT_GT(checked, 5u);
}

// The console's built-in templates are the commands the windows are granted: a grant without a template is a
// command the console does not offer, a template without a grant one it offers only to be refused. A key
// written twice in the object literal would silently lose its first example.
TEST(FrontEnd, TheConsoleHasATemplateForEveryGrantedCommandAndNoOther) {
  const std::string script = text_of("/assets/commands.js");
  const std::string head = "export const BUILTIN_COMMANDS = {";
  const auto begin = script.find(head);
  ASSERT_NE(begin, std::string::npos);
  const auto end = script.find("\n};", begin);
  ASSERT_NE(end, std::string::npos);
  // The object's own keys are quoted and indented by two spaces; argument keys are neither.
  const auto listed = matches(script.substr(begin, end - begin), std::regex("\n  \"([^\"]+)\":"));
  const std::set<std::string> templates(listed.begin(), listed.end());
  EXPECT_EQ(templates.size(), listed.size()) << "a key is written twice";

  AppContext context = generate_context(embedded_asset_table());
  std::set<std::string> granted;
  for (const auto& [key, grants] : context.authority.allowed())
    for (const char* window : {"main", "quick-dump"})
      if (context.authority.find_matching_grants(key, window, window, LocalCaller{})) granted.insert(key);
  for (const auto& key : granted) EXPECT_TRUE(templates.contains(key)) << key << " is granted but has no template";
  for (const auto& key : templates) EXPECT_TRUE(granted.contains(key)) << key << " has a template but no grant";
}

// Desktop tests drive the page through these elements.
TEST(FrontEnd, TheStartPageCarriesTheElementsTestsUse) {
  std::string page = text_of("/index.html");
  for (const char* id :
       {"main-view",       "quick-dump-view", "timer-display",   "timer-toggle", "timer-skip",      "timer-minutes",
        "badge-count",     "badge-set",       "tooltip-text",    "tooltip-set",  "idle-time",       "active-window",
        "desktop-refresh", "console-command", "console-args",    "console-run",  "console-outcome", "console-status",
        "console-result",  "event-log",       "event-log-clear", "quick-pad",    "quick-save",      "quick-list",
        "quick-hide",      "win-minimize",    "win-maximize",    "win-close",    "open-quick-dump", "bridge-status"})
    EXPECT_THAT(page, testing::HasSubstr("id=\"" + std::string(id) + "\"")) << id;
}

}  // namespace
