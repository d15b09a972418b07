// The update package reader over archives made byte by byte, so each fault is exactly one.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <functional>

#include "shell/facilities/updater/package.hpp"
#include "support/temp_dir.hpp"

namespace {

using shell::facilities::unpack_program_package;

// One archive entry: type is the ustar typeflag byte, and prefix is the header field joined in
// front of name.
struct Member {
  std::string name;
  std::string data;
  char type;
  std::string prefix;
};

Member file(std::string name, std::string data, char type = '0', std::string prefix = "") {
  return {std::move(name), std::move(data), type, std::move(prefix)};
}

// Fills a 512-byte ustar header: name at 0 (cut to 100 bytes), mode at 100, size in octal at 124,
// typeflag at 156, magic and version at 257 and 263, prefix at 345.
std::string header(const Member& m, std::uint64_t size) {
  std::string h(512, '\0');
  h.replace(0, std::min<std::size_t>(m.name.size(), 100), m.name.substr(0, 100));
  std::snprintf(h.data() + 100, 8, "%07o", 0755);
  std::snprintf(h.data() + 124, 12, "%011llo", static_cast<unsigned long long>(size));
  h[156] = m.type;
  h.replace(257, 6, std::string("ustar\0", 6));
  h.replace(263, 2, "00");
  h.replace(345, m.prefix.size(), m.prefix);
  // The checksum is the byte sum of the whole header with its own 8 bytes counted as spaces; it is
  // then written as six octal digits and a NUL, leaving byte 155 a space.
  h.replace(148, 8, "        ");
  unsigned sum = 0;
  for (unsigned char c : h) sum += c;
  std::snprintf(h.data() + 148, 8, "%06o", sum);
  return h;
}

std::string archive(
    const std::vector<Member>& members, const std::function<void(std::string&)>& spoil = [](std::string&) {}) {
  std::string out;
  for (const auto& m : members) {
    out += header(m, m.data.size());
    out += m.data;
    // Pads the data to whole blocks: 1500 bytes leave 476 in the last block, so 36 zeros follow,
    // making 1536; a multiple of 512 adds none.
    out.append((512 - m.data.size() % 512) % 512, '\0');
  }
  // Two zero blocks end the archive; spoil runs afterwards, so a case can damage any byte of the
  // finished archive.
  out += std::string(1024, '\0');
  spoil(out);
  return out;
}

struct Outputs {
  // Each output is an anonymous memory file, so what the reader wrote can be read back without
  // touching the disk.
  int exe = ::memfd_create("exe", 0), module = ::memfd_create("module", 0);
  ~Outputs() {
    ::close(exe);
    ::close(module);
  }
  std::map<std::string, int> map() const { return {{"vorna", exe}, {"libvorna_app.so", module}}; }
  static std::string read(int fd) {
    // Reads up to 64 KiB from offset 0; pread ignores the offset the writes advanced, and a failed
    // read gives an empty string.
    std::string s(1 << 16, '\0');
    ssize_t n = ::pread(fd, s.data(), s.size(), 0);
    s.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
    return s;
  }
};

TEST(UpdatePackage, BothFilesAreWrittenWhateverTheirOrderAndSpelling) {
  testsupport::TempDir dir;
  const std::string exe(1500, 'e');  // more than a block, not a whole number of them
  std::ofstream(dir / "p", std::ios::binary)
      << archive({file("libvorna_app.so", "module bytes", '\0'), file("./vorna", exe)});
  Outputs o;
  auto r = unpack_program_package(dir / "p", o.map());
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(Outputs::read(o.exe), exe);
  EXPECT_EQ(Outputs::read(o.module), "module bytes");
}

TEST(UpdatePackage, AnythingButTheTwoRegularFilesIsRefused) {
  const Member exe = file("vorna", "x"), module = file("libvorna_app.so", "y");
  struct Case {
    const char* what;
    std::string bytes;
    std::string error;
  };
  // cut(3 * 512 + 100) keeps the launcher's header and data block, the module's header, and only
  // 100 bytes of the module's 512-byte data block.
  auto cut = [](std::size_t keep) { return [keep](std::string& s) { s.resize(keep); }; };
  const Case cases[] = {
      {"missing module", archive({exe}), "it has no \"libvorna_app.so\""},
      {"empty module", archive({exe, file("libvorna_app.so", "")}), "\"libvorna_app.so\" is empty"},
      {"twice", archive({exe, module, exe}), "it holds \"vorna\" twice"},
      {"symbolic link", archive({exe, file("libvorna_app.so", "", '2')}), "\"libvorna_app.so\" is not a regular file"},
      {"folder", archive({file("vorna", "", '5'), module}), "\"vorna\" is not a regular file"},
      {"another name", archive({exe, module, file("../vorna", "z")}), "\"../vorna\", which is no part of the program"},
      {"a path in the prefix", archive({exe, file("libvorna_app.so", "y", '0', "lib")}), "\"lib/libvorna_app.so\""},
      {"checksum", archive({exe, module}, [](std::string& s) { s[0] = 'V'; }), "checksum does not match"},
      {"size in base 256",
       archive({exe, module},
               [](std::string& s) {
                 // Changing the size field's first byte to 0x80 alters the header's byte sum
                 // without a matching checksum, so the expected refusal is on the checksum.
                 s[124] = '\x80';
                 s[148] = ' ';
               }),
       "checksum"},
      {"data cut short", archive({exe, module}, cut(3 * 512 + 100)), "\"libvorna_app.so\" is cut short"},
      {"not an archive", "#!/bin/sh\necho hello\n", "it is no ustar archive"},
      {"empty", "", "it has no"},
  };
  testsupport::TempDir dir;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::ofstream(dir / "p", std::ios::binary | std::ios::trunc) << c.bytes;
    Outputs o;
    auto r = unpack_program_package(dir / "p", o.map());
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().message.find(c.error), std::string::npos) << r.error().message;
    EXPECT_TRUE(r.error().not_a_program) << "the package's own fault, not the disk's";
  }
}

// A disk that fills mid-write is the disk's fault, not the package's: the download is worth keeping.
TEST(UpdatePackage, AWriteThatFailsIsAnInputOutputFault) {
  testsupport::TempDir dir;
  std::ofstream(dir / "p", std::ios::binary) << archive({file("vorna", "x"), file("libvorna_app.so", "module bytes")});
  Outputs o;
  // Every write to /dev/full fails with no space left on device, so the module's descriptor cannot
  // take its bytes.
  const int full = ::open("/dev/full", O_WRONLY | O_CLOEXEC);
  ASSERT_GE(full, 0) << "no /dev/full here";
  auto r = unpack_program_package(dir / "p", {{"vorna", o.exe}, {"libvorna_app.so", full}});
  ::close(full);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "cannot write the update: No space left on device");
  EXPECT_FALSE(r.error().not_a_program);
}

}  // namespace
