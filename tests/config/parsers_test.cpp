/*
 * Checks parse_url against two tables. The first holds accepted inputs with the normalised text
 * and effective port each must give; the second holds refused inputs with the exact error each
 * must report. It then checks the updater settings: the endpoint built for a host parses back as
 * an https URL with the templated query, and installing is allowed only when a public key is set.
 */
#include <gtest/gtest.h>

#include "config/app_context.hpp"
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
    // ASSERT ends this test at the first refusal, so url-> below is never reached on an error
    // value.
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

// Errors are compared as exact text, so rewording a message in parse_url breaks this table. A
// leading digit counts as no scheme, while "localhost:3000" reads localhost as the scheme.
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

// Any non-empty key allows installing, and the no-argument form follows whether updater_pubkey()
// is empty.
TEST(UpdaterSettings, NoKeyNoInstall) {
  EXPECT_FALSE(updater_install_allowed(""));
  EXPECT_TRUE(updater_install_allowed("dW50cnVzdGVkIGNvbW1lbnQ6"));
  EXPECT_EQ(updater_install_allowed(), !updater_pubkey().empty());
}

}  // namespace
