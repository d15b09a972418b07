// The mount safety checks as tables, for the Windows rules and their Linux counterpart, and default labels.
#include "lan_storage/host/mount_checks.hpp"

#include <gtest/gtest.h>

#include <cctype>

namespace {

using namespace app_lib::lan_storage;

constexpr std::optional<std::string_view> kOk = std::nullopt;

TEST(MountChecks, WindowsCheckForm) {
  const std::pair<std::string, std::string> cases[] = {
      {R"(D:\Shared)", R"(\SHARED)"},
      {R"(\\?\D:\Shared)", R"(\SHARED)"},
      {R"(\\?\\\?\C:\x)", R"(\X)"},
      {R"(\\?\UNC\server\share)", R"(UNC\SERVER\SHARE)"},
      {R"(C:\)", R"(\)"},
      {R"(C:)", ""},
      {"\\\\?\\C:\\Stra\xc3\x9f"
       "e",
       R"(\STRASSE)"},            // full upper-case mapping
      {"\xc3\xa9:\\x", R"(\X)"},  // the drive letter is one character, not one byte
  };
  // Streaming the path into each expectation names the failing case, since all cases share one
  // test.
  for (const auto& [path, form] : cases) EXPECT_EQ(mount_check_form(path, PathFlavour::Windows), form) << path;
}

// A drive root is refused with or without its trailing backslash. System names also match as
// prefixes ("WINDOWS.OLD") and AppData anywhere in a name ("AppDataOld"). Users and a single
// profile under it are refused in any case, but a folder inside a profile passes. Credential names
// match whole segments only, so ".sshkeys" passes.
TEST(MountChecks, WindowsTable) {
  const std::pair<std::string, std::optional<std::string_view>> cases[] = {
      {R"(C:\)", kDriveRootRefused},
      {R"(\\?\C:\)", kDriveRootRefused},
      {R"(\\?\D:)", kDriveRootRefused},
      {R"(\\?\C:\Windows\System32)", kSystemFolderRefused},
      {R"(\\?\C:\WINDOWS.OLD)", kSystemFolderRefused},
      {R"(\\?\C:\Program Files (x86)\App)", kSystemFolderRefused},
      {R"(\\?\C:\ProgramData\X)", kSystemFolderRefused},
      {R"(\\?\C:\Users\ann\AppData\Roaming\X)", kSystemFolderRefused},
      {R"(\\?\D:\Backup\AppDataOld)", kSystemFolderRefused},
      {R"(\\?\D:\Data\AppDataBackup)", kSystemFolderRefused},
      {R"(\\?\C:\Users)", kProfileRootRefused},
      {R"(\\?\C:\Users\ann)", kProfileRootRefused},
      {R"(\\?\C:\users\Public)", kProfileRootRefused},
      {R"(\\?\C:\Users\ann\Documents)", kOk},
      {R"(\\?\C:\Users\ann\.ssh)", kCredentialFolderRefused},
      {R"(\\?\D:\work\.Config\x)", kCredentialFolderRefused},
      {R"(\\?\E:\Old\Application Data)", kCredentialFolderRefused},
      {R"(\\?\E:\x\local settings\y)", kCredentialFolderRefused},
      {R"(\\?\E:\x\.password-store)", kCredentialFolderRefused},
      {R"(\\?\E:\x\.local)", kOk},  // a Linux-only name
      {R"(\\?\UNC\server\share\folder)", kOk},
      {R"(\\?\UNC\server\share)", kOk},
      {R"(\\?\D:\Shared)", kOk},
      {R"(\\?\D:\Photos\.sshkeys)", kOk},
  };
  for (const auto& [path, want] : cases) EXPECT_EQ(mount_path_refusal(path, PathFlavour::Windows), want) << path;
}

// System folders match only whole leading segments, so "/srv/usr" and "/usrdata" pass. The given
// home counts as a profile root even outside /home. Unlike on Windows, ".local" is a credential
// name here.
TEST(MountChecks, LinuxTable) {
  const std::string home = "/data/people/ann";
  const std::pair<std::string, std::optional<std::string_view>> cases[] = {
      {"/", kDriveRootRefused},
      {"/etc", kSystemFolderRefused},
      {"/etc/ssl", kSystemFolderRefused},
      {"/usr/share/doc", kSystemFolderRefused},
      {"/bin", kSystemFolderRefused},
      {"/boot/grub", kSystemFolderRefused},
      {"/proc/1", kSystemFolderRefused},
      {"/sys", kSystemFolderRefused},
      {"/dev/shm", kSystemFolderRefused},
      {"/var/lib", kSystemFolderRefused},
      {"/run/user", kSystemFolderRefused},
      {"/lib64", kSystemFolderRefused},
      {"/home", kProfileRootRefused},
      {"/home/ann", kProfileRootRefused},
      {"/root", kProfileRootRefused},
      {home, kProfileRootRefused},
      {"/home/ann/Documents", kOk},
      {home + "/Music", kOk},
      {"/home/ann/.ssh", kCredentialFolderRefused},
      {"/home/ann/work/.Config/x", kCredentialFolderRefused},
      {"/home/ann/.local/share", kCredentialFolderRefused},
      {"/home/ann/.gnupg", kCredentialFolderRefused},
      {"/mnt/old/Application Data", kCredentialFolderRefused},
      {"/mnt/usb", kOk},
      {"/media/ann/disk", kOk},
      {"/tmp/share", kOk},
      {"/srv/usr", kOk},
      {"/usrdata", kOk},
      {"/home/ann/.sshkeys", kOk},
  };
  for (const auto& [path, want] : cases) EXPECT_EQ(mount_path_refusal(path, PathFlavour::Linux, home), want) << path;
  // With an empty home argument, the home folder falls through to the other rules, none of which
  // refuse it.
  EXPECT_EQ(mount_path_refusal(home, PathFlavour::Linux, ""), kOk);  // home unknown
}

// Each name is written in lower case in the list and gets one upper-case letter before the check,
// so only a case-insensitive match passes.
TEST(MountChecks, EveryCredentialFolderNameIsRefusedInAnyCase) {
  const std::string names[] = {".ssh",  ".aws",    ".gnupg",          ".config",        ".azure",
                               ".kube", ".docker", ".password-store", "local settings", "application data"};
  for (std::string name : names) {
    // The middle character is upper-cased: ".ssh" (size 4) becomes ".sSh" and "local settings"
    // (size 14) becomes "local sEttings".
    name[name.size() / 2] = static_cast<char>(std::toupper(static_cast<unsigned char>(name[name.size() / 2])));
    // On Windows the name sits in the middle of the path; on Linux it is the last segment and no
    // home is passed.
    EXPECT_EQ(mount_path_refusal(R"(\\?\D:\work\)" + name + R"(\x)", PathFlavour::Windows), kCredentialFolderRefused)
        << name;
    EXPECT_EQ(mount_path_refusal("/srv/work/" + name, PathFlavour::Linux), kCredentialFolderRefused) << name;
  }
}

// The front end shows these words to the user: fixed texts, whatever the constants say.
TEST(MountChecks, RefusalTextsAreTheFixedOnes) {
  const std::pair<std::string, std::string> cases[] = {
      {R"(C:\)", R"(Security Error: Mounting raw drive roots (e.g. C:\) is strictly prohibited)"},
      {R"(C:\Windows)", "Security Error: Mounting Windows system directories is prohibited"},
      {R"(C:\Users\ann)",
       "Security Error: Mounting entire user profile root is prohibited. Please select a specific subfolder."},
      {R"(C:\Users\ann\.ssh)",
       "Security Error: Mounting sensitive user configuration or credential directories is prohibited"},
  };
  for (const auto& [path, text] : cases) {
    const auto refusal = mount_path_refusal(path, PathFlavour::Windows);
    // ASSERT stops this case before the optional is dereferenced when there is no refusal.
    ASSERT_TRUE(refusal) << path;
    EXPECT_EQ(*refusal, text) << path;
  }
}

// The label is the last name once trailing slashes and "." segments are dropped, so "./Photos/."
// gives "Photos". A path ending in "..", the root or "." gives "Local Folder", and a name that is
// not valid UTF-8 still yields a label.
TEST(MountChecks, DefaultLabels) {
  const std::pair<std::string, std::string> cases[] = {
      {"/data/Photos/", "Photos"}, {"/data/Photos", "Photos"},   {"Photos", "Photos"},
      {"./Photos/.", "Photos"},    {"/data/..", "Local Folder"}, {"..", "Local Folder"},
      {"/", "Local Folder"},       {".", "Local Folder"},        {"/data/bad\xff", "bad\xef\xbf\xbd"},
  };
  for (const auto& [path, label] : cases) EXPECT_EQ(default_mount_label(path), label) << path;
}

}  // namespace
