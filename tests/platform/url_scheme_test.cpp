/*
 * Tests the URL scheme registration: building the desktop entry text, quoting Exec, falling back
 * to a symlink, looking up default handlers in mimeapps.list files, and writing and registering
 * the entry. Each test works inside its own TempDir, and FakeProcessRunner stands in for xdg-mime,
 * so its calls can be counted. Registration writes the entry, asks xdg-mime only for schemes not
 * yet mapped, and removes a former entry only after xdg-mime succeeded.
 */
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

#include "support/platform/fake_process_runner.hpp"
#include "support/temp_dir.hpp"

namespace {

// Parent directories are created first so tests can drop a list anywhere in the tree. Binary mode
// keeps CRLF test data byte for byte.
void write(const std::filesystem::path& p, const std::string& text) {
  std::filesystem::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}

// Returns 0 when stat fails. Comparing inodes before and after tells whether the entry file was
// replaced by a new one.
ino_t inode(const std::filesystem::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 ? st.st_ino : 0;
}

// No defaults anywhere unless a test writes them.
platform::MimeAppsLookup lookup_in(const testsupport::TempDir& dir) {
  // Points the config, config-dirs, data and data-dirs lookups into the temp directory and leaves
  // the desktop list empty; tests set lookup.desktops themselves when they need it.
  return {dir / "config", {dir / "etc"}, dir / "data", {dir / "share"}, {}};
}

// The smallest registration: one scheme, with no icon, window class or actions. The executable
// defaults to a plain path, so Exec needs no quoting.
platform::SchemeRegistration registration(const testsupport::TempDir& dir, std::string exe = "/usr/bin/vorna") {
  platform::SchemeRegistration where;
  where.applications_dir = dir / "apps";
  where.desktop_file_name = "com.vorna.app.desktop";
  where.executable = std::move(exe);
  where.mime_lookup = lookup_in(dir);
  where.schemes = {"vorna"};
  return where;
}

// What the program registers: its icon, its windows' class and the jump list's task.
platform::SchemeRegistration full(platform::SchemeRegistration where) {
  where.icon = "/opt/vorna/icons/vorna.png";
  where.startup_wm_class = "com.vorna.app";
  where.actions = {{"Start focus timer", "--jump play"}};
  return where;
}

// The action block full() adds for /usr/bin/vorna. Action ids are task-1, task-2 and so on, in
// list order.
const std::string kTimerAction = "\n[Desktop Action task-1]\nName=Start focus timer\nExec=/usr/bin/vorna --jump play\n";

// A path stays bare only when it is absolute, non-empty, valid UTF-8 and free of blanks, quotes,
// backslashes, %, $, *, ~, ; and line breaks; anything else is quoted.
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

  testsupport::TempDir dir;
  const auto where = registration(dir);
  EXPECT_EQ(platform::desktop_entry_text(where, "/usr/bin/vorna"),
            "[Desktop Entry]\nType=Application\nName=Vorna\nExec=/usr/bin/vorna %u\nNoDisplay=true\n"
            "MimeType=x-scheme-handler/vorna;\n");
  EXPECT_EQ(platform::desktop_entry_text(where, "/opt/My \"Vorna\"/vorna$1"),
            "[Desktop Entry]\nType=Application\nName=Vorna\nExec=\"/opt/My \\\\\"Vorna\\\\\"/vorna\\\\$1\" %u\n"
            "NoDisplay=true\nMimeType=x-scheme-handler/vorna;\n");
  // A line break cannot end the value and start a key of its own; % is no field code.
  EXPECT_EQ(platform::desktop_entry_text(where, "/opt/a%b\nExec=/bin/evil"),
            "[Desktop Entry]\nType=Application\nName=Vorna\nExec=\"/opt/a%%b\\nExec=/bin/evil\" %u\n"
            "NoDisplay=true\nMimeType=x-scheme-handler/vorna;\n");
}

// Keys appear in a fixed order: Type, Name, Icon, Exec, StartupWMClass, NoDisplay, MimeType,
// Actions. Each action then follows as its own [Desktop Action task-N] group.
TEST(UrlScheme, TheProgramsEntryNamesItsIconWindowsSchemesAndTask) {
  testsupport::TempDir dir;
  auto where = full(registration(dir));
  EXPECT_EQ(platform::desktop_entry_text(where, "/usr/bin/vorna"),
            "[Desktop Entry]\nType=Application\nName=Vorna\nIcon=/opt/vorna/icons/vorna.png\n"
            "Exec=/usr/bin/vorna %u\nStartupWMClass=com.vorna.app\nNoDisplay=true\n"
            "MimeType=x-scheme-handler/vorna;\nActions=task-1;\n" +
                kTimerAction);
  // The action's Exec follows the same rules as the entry's; so do its arguments.
  where.actions = {{"Pause focus timer", "--jump pause"}, {"Odd\none", "a\"b  %c"}};
  where.schemes = {"vorna", "vorna-dev"};
  // Arguments are split at blanks, and runs of blanks collapse. Each argument is quoted under the
  // same rules as the path, so a"b becomes "a\\"b" and %c becomes "%%c". A line break in an
  // action's name is written as \n, and every scheme gets its own x-scheme-handler/ entry.
  EXPECT_EQ(platform::desktop_entry_text(where, "/opt/My Apps/vorna"),
            "[Desktop Entry]\nType=Application\nName=Vorna\nIcon=/opt/vorna/icons/vorna.png\n"
            "Exec=\"/opt/My Apps/vorna\" %u\nStartupWMClass=com.vorna.app\nNoDisplay=true\n"
            "MimeType=x-scheme-handler/vorna;x-scheme-handler/vorna-dev;\nActions=task-1;task-2;\n"
            "\n[Desktop Action task-1]\nName=Pause focus timer\nExec=\"/opt/My Apps/vorna\" --jump pause\n"
            "\n[Desktop Action task-2]\nName=Odd\\none\nExec=\"/opt/My Apps/vorna\" \"a\\\\\"b\" \"%%c\"\n");
}

// The file written under applications_dir equals desktop_entry_text for the executable. Because no
// list maps the scheme yet, xdg-mime runs once, with default, the file name and the MIME type.
TEST(UrlScheme, WritesTheDesktopEntryAndSetsTheDefaultHandler) {
  testsupport::TempDir dir;
  testsupport::FakeProcessRunner runner;
  auto where = full(registration(dir));
  where.xdg_mime = "/usr/bin/xdg-mime";
  ASSERT_TRUE(platform::register_desktop_entry(runner, where));
  EXPECT_EQ(testsupport::read_file(dir / "apps" / "com.vorna.app.desktop"),
            platform::desktop_entry_text(where, "/usr/bin/vorna"));
  auto calls = runner.calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].program, "/usr/bin/xdg-mime");
  EXPECT_EQ(calls[0].args, (std::vector<std::string>{"default", "com.vorna.app.desktop", "x-scheme-handler/vorna"}));
}

// A path with a blank: xdg-open's generic mode cannot run it, so the entry names a plain link to it.
TEST(UrlScheme, APathExecCannotHoldGoesThroughALinkOfOurOwn) {
  // The symlink is named after desktop_file_name without .desktop, and lives in link_dir. Its
  // plain path then replaces the executable both in Exec and in the actions' Exec.
  testsupport::TempDir dir;
  testsupport::FakeProcessRunner runner;
  const std::string exe = (dir / "My Apps" / "vorna").string();
  auto where = full(registration(dir, exe));
  where.link_dir = dir / "data" / "bin";
  ASSERT_TRUE(platform::register_desktop_entry(runner, where));
  const auto link = dir / "data" / "bin" / "com.vorna.app";
  EXPECT_EQ(std::filesystem::read_symlink(link), exe);
  const std::string text = testsupport::read_file(dir / "apps" / "com.vorna.app.desktop");
  EXPECT_EQ(text, platform::desktop_entry_text(where, link.string()));
  EXPECT_NE(text.find("\nExec=" + link.string() + " --jump play\n"), std::string::npos) << text;
  // A link left pointing elsewhere (the program moved) is replaced.
  std::filesystem::remove(link);
  // A link that points somewhere else is replaced on the next registration instead of causing a
  // failure.
  std::filesystem::create_symlink("/old/place", link);
  ASSERT_TRUE(platform::register_desktop_entry(runner, where));
  EXPECT_EQ(std::filesystem::read_symlink(link), exe);
  // Without a plain place for a link: the quoted form.
  where.link_dir = dir / "no good" / "bin";
  // When link_dir itself is not a plain path, exec_target gives back the executable, which
  // desktop_entry_text then quotes.
  EXPECT_EQ(platform::exec_target(where), exe);
}

TEST(UrlScheme, DefaultApplicationFollowsTheLookupOrder) {
  testsupport::TempDir dir;
  auto lookup = lookup_in(dir);
  const std::string type = "x-scheme-handler/vorna";
  EXPECT_EQ(platform::default_application(lookup, type), std::nullopt);
  write(dir / "share" / "applications" / "mimeapps.list",
        "[Default Applications]\nx-scheme-handler/vorna=system.desktop\n");
  EXPECT_EQ(platform::default_application(lookup, type), "system.desktop");
  write(dir / "data" / "applications" / "mimeapps.list",
        "[Added Associations]\nx-scheme-handler/vorna=added.desktop;\n");
  EXPECT_EQ(platform::default_application(lookup, type), "system.desktop") << "only [Default Applications] counts";
  write(dir / "config" / "mimeapps.list",
        "[Default Applications]\r\nx-scheme-handler/vornax=other.desktop\r\n x-scheme-handler/vorna = "
        ";ours.desktop;next.desktop\r\n");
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
  write(dir / "share" / "applications" / "mimeapps.list",
        "[Default Applications]\nx-scheme-handler/vorna=system.desktop\n");
  // The lookup runs on its own thread with a 10 s bound, so an open that blocks fails the test
  // instead of hanging it.
  auto found =
      std::async(std::launch::async, [&] { return platform::default_application(lookup, "x-scheme-handler/vorna"); });
  if (found.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
    ::close(::open(fifo.c_str(), O_WRONLY | O_NONBLOCK));  // let the reader go
    FAIL() << "reading a FIFO waited for a writer";
  }
  EXPECT_EQ(found.get(), "system.desktop");
}

// Start-up stays cheap: an entry that says what it should is not written again, and xdg-mime runs only for
// the schemes the desktop does not map to it.
TEST(UrlScheme, AnExistingRegistrationOfThisExecutableIsLeftAlone) {
  testsupport::TempDir dir;
  testsupport::FakeProcessRunner runner;
  auto where = full(registration(dir));
  const auto file = dir / "apps" / "com.vorna.app.desktop";
  ASSERT_TRUE(platform::register_desktop_entry(runner, where));
  EXPECT_EQ(runner.calls().size(), 1u);
  const auto written = inode(file);
  // write_desktop_entry returns true when it wrote the file and false when the file already
  // matched. value_or(true) makes an error fail this check.
  EXPECT_EQ(platform::write_desktop_entry(where).value_or(true), false);
  // Once the user list maps the scheme to this entry, registering again runs no xdg-mime and keeps
  // the same inode.
  write(dir / "config" / "mimeapps.list", "[Default Applications]\nx-scheme-handler/vorna=com.vorna.app.desktop\n");
  ASSERT_TRUE(platform::register_desktop_entry(runner, where));
  EXPECT_EQ(runner.calls().size(), 1u) << "nothing to do";
  EXPECT_EQ(inode(file), written) << "not written again";
  // Only the second scheme needs the desktop's word.
  where.schemes.push_back("vorna-dev");
  ASSERT_TRUE(platform::register_desktop_entry(runner, where));
  ASSERT_EQ(runner.calls().size(), 2u);
  EXPECT_EQ(runner.calls()[1].args,
            (std::vector<std::string>{"default", "com.vorna.app.desktop", "x-scheme-handler/vorna-dev"}));
  // Another task, or another executable (a second installation): written again.
  where.actions = {{"Pause focus timer", "--jump pause"}};
  // value_or(false) turns an error into a failure here. Changing the actions or the executable
  // changes the text, so the file is rewritten.
  EXPECT_EQ(platform::write_desktop_entry(where).value_or(false), true);
  EXPECT_NE(testsupport::read_file(file).find("Name=Pause focus timer"), std::string::npos);
  where.executable = "/opt/vorna/vorna";
  EXPECT_EQ(platform::write_desktop_entry(where).value_or(false), true);
}

// The handler entry an earlier version wrote goes, with its link, once the desktop has been told to send the
// links to the new entry, and not before; a file of that name that is not ours stays.
TEST(UrlScheme, TakesOverTheEntryAnEarlierVersionWrote) {
  testsupport::TempDir dir;
  const std::string exe = (dir / "My Apps" / "vorna").string();
  auto where = full(registration(dir, exe));
  where.link_dir = dir / "data" / "bin";
  where.former_file_name = "com.vorna.app-handler.desktop";
  const auto former = dir / "apps" / "com.vorna.app-handler.desktop";
  const auto former_link = dir / "data" / "bin" / "com.vorna.app-handler";
  // Builds what an earlier version left behind: an entry whose Exec goes through former_link, the
  // link itself, and a user list that makes that entry the default.
  auto leave_former = [&] {
    write(former, "[Desktop Entry]\nType=Application\nName=Vorna\nNoDisplay=true\nExec=" + former_link.string() +
                      " %u\nMimeType=x-scheme-handler/vorna;\n");
    std::filesystem::create_symlink(exe, former_link);
    write(dir / "config" / "mimeapps.list",
          "[Default Applications]\nx-scheme-handler/vorna=com.vorna.app-handler.desktop\n");
  };
  std::filesystem::create_directories(former_link.parent_path());
  leave_former();

  testsupport::FakeProcessRunner refusing;
  refusing.push_result(testsupport::FakeProcessRunner::exited(3));
  // xdg-mime exiting with 3 fails registration. The former entry and its link stay, since the
  // scheme still maps to them.
  EXPECT_FALSE(platform::register_desktop_entry(refusing, where));
  EXPECT_TRUE(std::filesystem::exists(former)) << "xdg-open still needs it";
  EXPECT_TRUE(std::filesystem::is_symlink(former_link));

  testsupport::FakeProcessRunner runner;
  ASSERT_TRUE(platform::register_desktop_entry(runner, where));
  ASSERT_EQ(runner.calls().size(), 1u);
  EXPECT_EQ(runner.calls()[0].args,
            (std::vector<std::string>{"default", "com.vorna.app.desktop", "x-scheme-handler/vorna"}));
  // After xdg-mime succeeded, the former entry and its link are gone, and only the new entry
  // remains.
  EXPECT_FALSE(std::filesystem::exists(former));
  EXPECT_FALSE(std::filesystem::is_symlink(former_link));
  EXPECT_TRUE(std::filesystem::exists(dir / "apps" / "com.vorna.app.desktop"));

  // A file with the former name but other content is recognised as not written by the program, and
  // is kept.
  write(former, "[Desktop Entry]\nType=Application\nName=My own launcher\nExec=/usr/bin/true\n");
  ASSERT_TRUE(platform::register_desktop_entry(runner, where));
  EXPECT_TRUE(std::filesystem::exists(former)) << "not one an earlier version wrote";
}

// Every form of the entry is a valid desktop entry.
TEST(UrlScheme, EntriesPassDesktopFileValidate) {
  // std::system returns 0 only when the shell found the validator; otherwise the test is skipped.
  if (std::system("command -v desktop-file-validate >/dev/null 2>&1") != 0)
    GTEST_SKIP() << "desktop-file-validate is not installed (desktop-file-utils)";
  testsupport::TempDir dir;
  auto where = registration(dir);
  // The first pass checks the minimal entry. The second adds icon, window class, actions with
  // quotes and a %, and a second scheme.
  for (bool program : {false, true}) {
    if (program) {
      where = full(where);
      where.actions.push_back({"Pause focus timer", "--jump \"pause\" 100%"});
      where.schemes.push_back("vorna-dev");
    }
    // Covers a plain path, one that needs quoting with escapes, and one with %, a line break and a
    // backslash.
    for (const char* exe : {"/usr/bin/vorna", "/opt/My \"Vorna\"/vorna$1", "/opt/a%b\nc\\d"}) {
      const auto file = dir / "com.vorna.app.desktop";
      write(file, platform::desktop_entry_text(where, exe));
      const std::string command = "desktop-file-validate '" + file.string() + "' >/dev/null 2>&1";
      EXPECT_EQ(std::system(command.c_str()), 0) << exe << "\n" << testsupport::read_file(file);
    }
  }
}

TEST(UrlScheme, FailuresAreReported) {
  testsupport::TempDir dir;
  testsupport::FakeProcessRunner runner;
  auto where = registration(dir, "/bin/vorna");
  where.schemes = {"vorna", "bad scheme"};
  // A scheme with a blank or an empty scheme fails before xdg-mime runs or any directory is
  // created.
  EXPECT_FALSE(platform::register_desktop_entry(runner, where));
  where.schemes = {""};
  EXPECT_FALSE(platform::register_desktop_entry(runner, where));
  EXPECT_TRUE(runner.calls().empty());
  EXPECT_FALSE(std::filesystem::exists(where.applications_dir)) << "nothing written for a bad scheme";
  where.schemes = {"vorna"};
  runner.push_result(testsupport::FakeProcessRunner::exited(4));
  EXPECT_FALSE(platform::register_desktop_entry(runner, where));
  runner.push_start_error("failed to start xdg-mime: No such file or directory");
  auto r = platform::register_desktop_entry(runner, where);
  ASSERT_FALSE(r);
  // The runner's start error text is handed back unchanged as the registration error.
  EXPECT_EQ(r.error(), "failed to start xdg-mime: No such file or directory");
  where.applications_dir.clear();
  // Without an applications directory there is nowhere to write, so writing fails.
  EXPECT_FALSE(platform::write_desktop_entry(where));
}

}  // namespace
