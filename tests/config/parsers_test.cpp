#include <gtest/gtest.h>

#include "config/app_context.hpp"
#include "util/semantic_version.hpp"
#include "config/url.hpp"

namespace {

using namespace app_lib::config;

TEST(ParseUrl, AcceptedFormsAndTheirNormalisedText) {
  struct Case {
    const char* in;
    const char* text;
    std::uint16_t port;
  } cases[] = {
      {"http://localhost:3000/", "http://localhost:3000/", 3000},
      {"HTTP://LocalHost:3000", "http://localhost:3000/", 3000},  // no path is "/"
      {"http://127.0.0.1:80/app", "http://127.0.0.1/app", 80},    // the default port is dropped
      {"https://updates.example.com/?target={{target}}&version={{current_version}}",
       "https://updates.example.com/?target={{target}}&version={{current_version}}", 443},
      {"http://localhost:3000/a/b?x=1#top", "http://localhost:3000/a/b?x=1#top", 3000},
      {"http://localhost:65535/", "http://localhost:65535/", 65535},
  };
  for (const auto& c : cases) {
    auto url = parse_url(c.in);
    ASSERT_TRUE(url) << c.in << ": " << url.error();
    EXPECT_EQ(url->text(), c.text) << c.in;
    EXPECT_EQ(url->port_or_default(), c.port) << c.in;
  }
  auto dev = parse_url("http://localhost:3000/");
  EXPECT_EQ(dev->scheme, "http");
  EXPECT_EQ(dev->host, "localhost");
  EXPECT_EQ(dev->port, 3000);
  EXPECT_EQ(dev->path, "/");
  EXPECT_FALSE(dev->query);
}

TEST(ParseUrl, RefusedForms) {
  struct Case {
    const char* in;
    const char* error;
  } cases[] = {
      {"", "empty URL"},
      {"/app", "relative URL without a scheme"},
      {"3000://localhost/", "relative URL without a scheme"},
      {"localhost:3000", "unsupported scheme localhost"},
      {"ftp://localhost/", "unsupported scheme ftp"},
      {"http:/localhost/", "expected \"//\" after the scheme"},
      {"http://:3000/", "empty host"},
      {"http:///", "empty host"},
      {"http://localhost:/", "invalid port number"},
      {"http://localhost:65536/", "invalid port number"},
      {"http://localhost:3k/", "invalid port number"},
      {"http://local host/", "invalid character in URL"},
      {"http://localhost/\x7f", "invalid character in URL"},
      {"http://user@localhost/", "credentials in a URL are not supported"},
      {"http://a..b/", "empty label in host"},
      {"http://a_b/", "invalid host character"},
      {"http://[::1]:3000/", "invalid host character"},
      {"http://localhost/a\\b", "invalid path character"},
  };
  for (const auto& c : cases) {
    auto url = parse_url(c.in);
    ASSERT_FALSE(url) << c.in;
    EXPECT_EQ(url.error(), c.error) << c.in;
  }
}

TEST(ParseSemanticVersion, AcceptedVersions) {
  struct Case {
    const char* in;
    SemanticVersion v;
  } cases[] = {
      {"7.8.0", {7, 8, 0, "", ""}},
      {"0.0.0", {0, 0, 0, "", ""}},
      {"1.2.3-rc.1+build.5", {1, 2, 3, "rc.1", "build.5"}},
      {"1.0.0-alpha-1.0a", {1, 0, 0, "alpha-1.0a", ""}},
      {"1.0.0+001", {1, 0, 0, "", "001"}},  // leading zeros are fine in build metadata
      {"18446744073709551615.0.0", {18446744073709551615ull, 0, 0, "", ""}},
  };
  for (const auto& c : cases) {
    auto v = parse_semantic_version(c.in);
    ASSERT_TRUE(v) << c.in << ": " << v.error();
    EXPECT_EQ(*v, c.v) << c.in;
    EXPECT_EQ(v->text(), c.in);
  }
}

TEST(ParseSemanticVersion, RefusedVersions) {
  struct Case {
    const char* in;
    const char* error;
  } cases[] = {
      {"", "empty text, expected a semantic version"},
      {"7", "unexpected end of input while parsing minor version number"},
      {"7.8", "unexpected end of input while parsing patch version number"},
      {"7.8.", "unexpected end of input while parsing patch version number"},
      {"7.8.0.1", "unexpected character '.' after patch version number"},
      {"v7.8.0", "unexpected character 'v' while parsing major version number"},
      {" 7.8.0", "unexpected character ' ' while parsing major version number"},
      {"7.8.0 ", "unexpected character ' ' after patch version number"},
      {"7,8.0", "unexpected character ',' after major version number"},
      {"07.8.0", "invalid leading zero in major version number"},
      {"7.08.0", "invalid leading zero in minor version number"},
      {"18446744073709551616.0.0", "value of major version number exceeds the maximum"},
      {"7.8.0-", "empty identifier in pre-release"},
      {"7.8.0-a..b", "empty identifier in pre-release"},
      {"7.8.0-01", "invalid leading zero in pre-release"},
      {"7.8.0-a_b", "invalid character '_' in pre-release"},
      {"7.8.0+", "empty identifier in build metadata"},
      {"7.8.0+a+b", "invalid character '+' in build metadata"},
  };
  for (const auto& c : cases) {
    auto v = parse_semantic_version(c.in);
    ASSERT_FALSE(v) << c.in;
    EXPECT_EQ(v.error(), c.error) << c.in;
  }
}

TEST(UpdaterSettings, EndpointIsAnHttpsUrlOnTheConfiguredHost) {
  EXPECT_EQ(update_endpoint("updates.example.com"),
            "https://updates.example.com/?target={{target}}&version={{current_version}}");
  auto url = parse_url(update_endpoint());
  ASSERT_TRUE(url) << url.error();
  EXPECT_EQ(url->scheme, "https");
  EXPECT_EQ(url->host, update_host());
  EXPECT_EQ(url->path, "/");
  EXPECT_EQ(url->query, "target={{target}}&version={{current_version}}");
}

TEST(UpdaterSettings, NoKeyNoInstall) {
  EXPECT_FALSE(updater_install_allowed(""));
  EXPECT_TRUE(updater_install_allowed("dW50cnVzdGVkIGNvbW1lbnQ6"));
  EXPECT_EQ(updater_install_allowed(), !updater_pubkey().empty());
}

}  // namespace
