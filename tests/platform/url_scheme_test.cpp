#include "platform/url_scheme.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <future>

#include "support/temp_dir.hpp"

namespace {

void write(const std::filesystem::path& p, const std::string& text) {
  std::filesystem::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}

// No defaults anywhere unless a test writes them.
platform::MimeAppsLookup lookup_in(const testsupport::TempDir& dir) {
  return {dir / "config", {dir / "etc"}, dir / "data", {dir / "share"}, {}};
}

TEST(UrlScheme, PlainPathsStandInExecAsTheyAreOthersAreQuoted) {
  struct Case {
    const char* path;
    bool plain;
  } cases[] = {
      {"/usr/bin/vorna", true},
      {"/opt/vorna-7.8/bin/vorna_app+x,y@z=1:2", true},
      {"/home/jos\xC3\xA9/vorna", true},
      {"/opt/My App/vorna", false},
      {"/opt/a\"b", false},
      {"/opt/a'b", false},
      {"/opt/a\\b", false},
      {"/opt/%u", false},
      {"/opt/a$b", false},
      {"/opt/a*b", false},
      {"/opt/a~b", false},
      {"/opt/a;b", false},
      {"/opt/a\nb", false},
      {"/opt/\xFF", false},
      {"vorna", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(platform::plain_exec_path(c.path), c.plain) << c.path;

  EXPECT_EQ(platform::scheme_desktop_entry("/usr/bin/vorna", "vorna"),
            "[Desktop Entry]\nType=Application\nName=Vorna\nNoDisplay=true\n"
            "Exec=/usr/bin/vorna %u\nMimeType=x-scheme-handler/vorna;\n");
  EXPECT_EQ(platform::scheme_desktop_entry("/opt/My \"Vorna\"/vorna$1", "vorna"),
            "[Desktop Entry]\nType=Application\nName=Vorna\nNoDisplay=true\n"
            "Exec=\"/opt/My \\\\\"Vorna\\\\\"/vorna\\\\$1\" %u\nMimeType=x-scheme-handler/vorna;\n");
  // A line break cannot end the value and start a key of its own; % is no field code.
  EXPECT_EQ(platform::scheme_desktop_entry("/opt/a%b\nExec=/bin/evil", "vorna"),
            "[Desktop Entry]\nType=Application\nName=Vorna\nNoDisplay=true\n"
            "Exec=\"/opt/a%%b\\nExec=/bin/evil\" %u\nMimeType=x-scheme-handler/vorna;\n");
}

TEST(UrlScheme, WritesTheDesktopEntryAndSetsTheDefaultHandler) {
  testsupport::TempDir dir;
  platform::FakeProcessRunner runner;
  platform::SchemeRegistration where{dir / "apps", "com.vorna.app-handler.desktop", "/usr/bin/vorna", "/usr/bin/xdg-mime", {}, {}};
  where.mime_lookup = lookup_in(dir);
  ASSERT_TRUE(platform::register_url_scheme(runner, where, "vorna"));
  EXPECT_EQ(testsupport::read_file(dir / "apps" / "com.vorna.app-handler.desktop"),
            platform::scheme_desktop_entry("/usr/bin/vorna", "vorna"));
  auto calls = runner.calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].program, "/usr/bin/xdg-mime");
  EXPECT_EQ(calls[0].args,
            (std::vector<std::string>{"default", "com.vorna.app-handler.desktop", "x-scheme-handler/vorna"}));
}

// A path with a blank: xdg-open's generic mode cannot run it, so the entry names a plain link to it.
TEST(UrlScheme, APathExecCannotHoldGoesThroughALinkOfOurOwn) {
  testsupport::TempDir dir;
  platform::FakeProcessRunner runner;
  const std::string exe = (dir / "My Apps" / "vorna").string();
  platform::SchemeRegistration where{dir / "apps", "com.vorna.app-handler.desktop", exe, "xdg-mime", dir / "data" / "bin", {}};
  where.mime_lookup = lookup_in(dir);
  ASSERT_TRUE(platform::register_url_scheme(runner, where, "vorna"));
  const auto link = dir / "data" / "bin" / "com.vorna.app-handler";
  EXPECT_EQ(std::filesystem::read_symlink(link), exe);
  EXPECT_EQ(testsupport::read_file(dir / "apps" / "com.vorna.app-handler.desktop"),
            platform::scheme_desktop_entry(link.string(), "vorna"));
  // A link left pointing elsewhere (the program moved) is replaced.
  std::filesystem::remove(link);
  std::filesystem::create_symlink("/old/place", link);
  ASSERT_TRUE(platform::register_url_scheme(runner, where, "vorna"));
  EXPECT_EQ(std::filesystem::read_symlink(link), exe);
  // Without a plain place for a link: the quoted form.
  where.link_dir = dir / "no good" / "bin";
  EXPECT_EQ(platform::exec_target(where), exe);
}

TEST(UrlScheme, DefaultApplicationFollowsTheLookupOrder) {
  testsupport::TempDir dir;
  auto lookup = lookup_in(dir);
  const std::string type = "x-scheme-handler/vorna";
  EXPECT_EQ(platform::default_application(lookup, type), std::nullopt);
  write(dir / "share" / "applications" / "mimeapps.list", "[Default Applications]\nx-scheme-handler/vorna=system.desktop\n");
  EXPECT_EQ(platform::default_application(lookup, type), "system.desktop");
  write(dir / "data" / "applications" / "mimeapps.list", "[Added Associations]\nx-scheme-handler/vorna=added.desktop;\n");
  EXPECT_EQ(platform::default_application(lookup, type), "system.desktop") << "only [Default Applications] counts";
  write(dir / "config" / "mimeapps.list",
        "[Default Applications]\r\nx-scheme-handler/vornax=other.desktop\r\n x-scheme-handler/vorna = ;ours.desktop;next.desktop\r\n");
  EXPECT_EQ(platform::default_application(lookup, type), "ours.desktop");
  write(dir / "config" / "kde-mimeapps.list", "[Default Applications]\nx-scheme-handler/vorna=kde.desktop\n");
  EXPECT_EQ(platform::default_application(lookup, type), "ours.desktop") << "no desktop named";
  lookup.desktops = {"kde"};
  EXPECT_EQ(platform::default_application(lookup, type), "kde.desktop");
}

// Another program may put a FIFO where a list is looked for: it is passed over, never waited on.
TEST(UrlScheme, AListThatIsNoRegularFileIsPassedOver) {
  testsupport::TempDir dir;
  auto lookup = lookup_in(dir);
  std::filesystem::create_directories(dir / "config");
  const std::string fifo = (dir / "config" / "mimeapps.list").string();
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  write(dir / "share" / "applications" / "mimeapps.list", "[Default Applications]\nx-scheme-handler/vorna=system.desktop\n");
  auto found = std::async(std::launch::async, [&] { return platform::default_application(lookup, "x-scheme-handler/vorna"); });
  if (found.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
    ::close(::open(fifo.c_str(), O_WRONLY | O_NONBLOCK));  // let the reader go
    FAIL() << "reading a FIFO waited for a writer";
  }
  EXPECT_EQ(found.get(), "system.desktop");
}

TEST(UrlScheme, AnExistingRegistrationOfThisExecutableIsLeftAlone) {
  testsupport::TempDir dir;
  platform::FakeProcessRunner runner;
  platform::SchemeRegistration where{dir / "apps", "com.vorna.app-handler.desktop", "/usr/bin/vorna", "xdg-mime", {}, {}};
  where.mime_lookup = lookup_in(dir);
  ASSERT_TRUE(platform::register_url_scheme(runner, where, "vorna"));
  EXPECT_EQ(runner.calls().size(), 1u);
  EXPECT_FALSE(platform::scheme_already_registered(where, "vorna", *where.mime_lookup)) << "xdg-mime was a fake";
  write(dir / "config" / "mimeapps.list", "[Default Applications]\nx-scheme-handler/vorna=com.vorna.app-handler.desktop\n");
  EXPECT_TRUE(platform::scheme_already_registered(where, "vorna", *where.mime_lookup));
  ASSERT_TRUE(platform::register_url_scheme(runner, where, "vorna"));
  EXPECT_EQ(runner.calls().size(), 1u) << "nothing to do";
  // Another executable (a second installation) registers itself.
  where.executable = "/opt/vorna/vorna";
  EXPECT_FALSE(platform::scheme_already_registered(where, "vorna", *where.mime_lookup));
  ASSERT_TRUE(platform::register_url_scheme(runner, where, "vorna"));
  EXPECT_EQ(runner.calls().size(), 2u);
}

// Every form of the entry is a valid desktop entry.
TEST(UrlScheme, EntriesPassDesktopFileValidate) {
  if (std::system("command -v desktop-file-validate >/dev/null 2>&1") != 0)
    GTEST_SKIP() << "desktop-file-validate is not installed (desktop-file-utils)";
  testsupport::TempDir dir;
  for (const char* exe : {"/usr/bin/vorna", "/opt/My \"Vorna\"/vorna$1", "/opt/a%b\nc\\d"}) {
    const auto file = dir / "com.vorna.app-handler.desktop";
    write(file, platform::scheme_desktop_entry(exe, "vorna"));
    const std::string command = "desktop-file-validate '" + file.string() + "' >/dev/null 2>&1";
    EXPECT_EQ(std::system(command.c_str()), 0) << exe << "\n" << testsupport::read_file(file);
  }
}

TEST(UrlScheme, FailuresAreReported) {
  testsupport::TempDir dir;
  platform::FakeProcessRunner runner;
  platform::SchemeRegistration where{dir / "apps", "x.desktop", "/bin/vorna", "xdg-mime", {}, {}};
  where.mime_lookup = lookup_in(dir);
  EXPECT_FALSE(platform::register_url_scheme(runner, where, "bad scheme"));
  EXPECT_TRUE(runner.calls().empty());
  runner.push_result(platform::FakeProcessRunner::exited(4));
  EXPECT_FALSE(platform::register_url_scheme(runner, where, "vorna"));
  runner.push_start_error("failed to start xdg-mime: No such file or directory");
  auto r = platform::register_url_scheme(runner, where, "vorna");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "failed to start xdg-mime: No such file or directory");
}

}  // namespace
