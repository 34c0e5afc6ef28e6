/*
 * Tests for unpacking a tool package zip into a resources folder. They cover the check on each
 * entry's name and link, archives that must be refused whole, damaged or oversized archives, the
 * entry kinds that do unpack, permission bits, merging into a folder already installed, a
 * resources folder reached through a link, unpacks running in parallel, and a process killed
 * partway through. Most tests build zips with the zip_fixture helpers and call unpack_package on
 * <res>/pkg.zip with <res>/pkg as the target. They then compare a snapshot of the scratch tree
 * taken before the call with one taken after. Table tests give each row its own Fixture, so every
 * row has a separate scratch root and the rows never share a path.
 */
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <deque>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "common/json.h"
#include "support/desktop_tools.h"
#include "support/engine_control.h"
#include "support/files.h"
#include "support/zip_fixture.h"
#include "tool_packages/unpack.h"

namespace {

namespace fs = std::filesystem;
namespace res = norvu_lib::resources;
using norvu_lib::Json;
using norvu_test::ScratchDir;
using namespace norvu_test::zip_fixture;

std::string read_bytes(const fs::path& p) {
  return norvu_test::read_file(p);
}

using norvu_test::write_file;

// Uses lstat rather than stat, so a link is reported as itself and not as its target. The 07777
// mask keeps the permission, set-id and sticky bits and drops the file-type bits, so a regular
// 0100755 file gives 0755.
mode_t perm_of(const fs::path& p) {
  struct stat st {};
  ::lstat(p.c_str(), &st);
  return st.st_mode & 07777;
}

// The umask can only be read by setting it. This sets 022, keeps the old mask that the call
// returns, and puts that mask back. Tests expect mode & ~mask, so 0755 stays 0755 under 022 and
// becomes 0700 under 077.
mode_t current_umask() {
  mode_t m = ::umask(022);
  ::umask(m);
  return m;
}

// A resources folder with the archive beside it; the package goes to <root>/res/pkg.
struct Fixture {
  ScratchDir scratch{"norvu-unpack"};
  // Members are initialised in declaration order, so root, res, dest and zip can all be built from
  // scratch, which is declared first. Moving these members above scratch would read it before it
  // exists.
  fs::path root = scratch.path();
  fs::path res = root / "res";
  fs::path dest = res / "pkg";
  fs::path zip = res / "pkg.zip";
  // Only the resources folder is made here. Whether dest exists, and what the zip holds, is left
  // to each test.
  Fixture() { fs::create_directories(res); }
  // These are the working names an unpack may leave beside the target. Every test that ends an
  // unpack, whether it succeeds or fails, expects neither name to remain.
  bool leftovers() const {
    return fs::exists(res / ".pkg.unpacking") || fs::exists(res / ".pkg.incomplete");
  }
};

// --- the check on each entry -----------------------------------------------------------------

TEST(UnpackEntryCheck, NamesAndLinks) {
  using T = res::EntryType;
  struct Row {
    res::ArchiveEntry entry;
    const char* path;  // nullptr: refused
    // Entries that are not links are expected to report an empty link.
    const char* link = "";
  };
  // In accepted names, "./" and repeated slashes fold away, backslashes become slashes, a folder's
  // trailing slash is dropped, and "./" on its own becomes the root "". Names that are empty,
  // contain ".." anywhere (even "a/../b"), are absolute, or are of the other type are refused. A
  // symlink target is resolved from the link's own folder: bin/up -> ".." lands on the root and is
  // accepted, while bin/out -> "../.." climbs above it and is refused. A hard-link target is
  // resolved from the root, so a/h -> "../f" is refused, and "." is never accepted as a hard-link
  // target.
  const Row rows[] = {
      {{"a/b.txt", T::file}, "a/b.txt"},
      {{"./a//b/./c", T::file}, "a/b/c"},
      {{"win\\sub\\f.txt", T::file}, "win/sub/f.txt"},
      {{"dir/", T::directory}, "dir"},
      {{"./", T::directory}, ""},
      {{"", T::file}, nullptr},
      {{"./", T::file}, nullptr},
      {{"../evil", T::file}, nullptr},
      {{"a/../b", T::file}, nullptr},
      {{"a\\..\\..\\evil", T::file}, nullptr},
      {{"/abs", T::file}, nullptr},
      {{"\\abs", T::directory}, nullptr},
      {{"dev", T::other}, nullptr},
      {{"bin/npm", T::symlink, "../lib//./npm/cli.js"}, "bin/npm", "../lib/npm/cli.js"},
      {{"bin/self", T::symlink, "."}, "bin/self", "."},
      {{"bin/up", T::symlink, ".."}, "bin/up", ".."},
      {{"bin/out", T::symlink, "../.."}, nullptr},
      {{"l", T::symlink, "../x"}, nullptr},
      {{"l", T::symlink, "a/../../x"}, nullptr},
      {{"a/l", T::symlink, "..\\..\\x"}, nullptr},
      {{"l", T::symlink, "/etc/passwd"}, nullptr},
      {{"l", T::symlink, ""}, nullptr},
      {{"a/h", T::hardlink, "b/f"}, "a/h", "b/f"},
      {{"a/h", T::hardlink, "../f"}, nullptr},
      {{"h", T::hardlink, "/etc/shadow"}, nullptr},
      {{"h", T::hardlink, "."}, nullptr},
  };
  for (const auto& row : rows) {
    // The trace names the row's entry and link, so a failure shows which row failed.
    SCOPED_TRACE(row.entry.name + " -> " + row.entry.link);
    auto got = res::check_entry(row.entry);
    if (row.path == nullptr) {
      EXPECT_FALSE(got.ok());
      // Moving on after a failed expectation keeps error() from being read on an ok result, and
      // keeps -> from being used on a refused one.
      if (got.ok()) continue;
      // The error must quote the name exactly as the archive gives it, before any normalisation.
      EXPECT_NE(got.error().find("\"" + row.entry.name + "\""), std::string::npos) << got.error();
    } else {
      // The streamed error() is evaluated only when the expectation fails, so it is never read
      // from an ok result.
      EXPECT_TRUE(got.ok()) << got.error();
      if (!got.ok()) continue;
      EXPECT_EQ(got->path, row.path);
      EXPECT_EQ(got->link, row.link);
    }
  }
}

// --- archives that must not be unpacked ------------------------------------------------------

TEST(UnpackPackage, RefusesUnsafeArchivesAndWritesNothing) {
  struct Row {
    const char* what;
    std::vector<ZipRow> entries;  // "@" in a name or target stands for the test's folder
    const char* named;            // the entry the error names
  };
  // For names with backslashes, the expected quote uses forward slashes. The link rows are refused
  // only by resolving through earlier links: "l" -> "." is itself harmless, but writing to l/x
  // goes through it. In "chain of links", b -> a/.. reaches the root as plain text, yet climbs out
  // once a is followed to ".". The device rows use the standard st_mode type bits for a character
  // device, a block device and a socket, each with 0644 permissions.
  const std::vector<Row> rows = {
      {"dot-dot", {file_entry("ok.txt", "1"), file_entry("../evil", "x")}, "../evil"},
      {"two up", {file_entry("../../evil", "x")}, "../../evil"},
      {"absolute", {file_entry("ok.txt", "1"), file_entry("@/abs", "x")}, "@/abs"},
      {"windows climb",
       {file_entry("ok.txt", "1"), {"a\\..\\..\\evil", "x", std::nullopt, false, 0}},
       "a/../../evil"},
      {"windows climb, unix-made", {file_entry("a\\..\\..\\evil", "x")}, "a/../../evil"},
      {"link up and out", {file_entry("ok.txt", "1"), link_entry("up", "../..")}, "up"},
      {"absolute link", {link_entry("abs", "@")}, "abs"},
      {"write through a link", {link_entry("l", "."), file_entry("l/x", "x")}, "l/x"},
      {"chain of links", {link_entry("a", "."), link_entry("b", "a/..")}, "b"},
      {"chain to a missing name", {link_entry("b", "a/../evil"), link_entry("a", ".")}, "b"},
      {"character device", {file_entry("ok.txt", "1"), file_entry("tty", "", 0020644)}, "tty"},
      {"block device", {file_entry("disk", "", 0060644)}, "disk"},
      {"socket", {file_entry("sock", "", 0140644)}, "sock"},
  };
  std::deque<Fixture> fixtures(rows.size());
  // Replaces the first "@" with this row's own root, so "@/abs" becomes "<root>/abs". The expected
  // error text is expanded the same way.
  auto expand = [&](std::string s, const Fixture& f) {
    if (auto at = s.find('@'); at != std::string::npos) s.replace(at, 1, f.root.string());
    return s;
  };
  std::vector<ZipSpec> zips;
  for (size_t i = 0; i < rows.size(); ++i) {
    std::vector<ZipRow> entries = rows[i].entries;
    for (auto& e : entries) {
      e.name = expand(e.name, fixtures[i]);
      // Only a link entry's data is a path, namely its target. A file's data is content and is
      // left as written.
      if (e.mode == kLink) e.data = expand(e.data, fixtures[i]);
    }
    zips.push_back({fixtures[i].zip, entries});
  }
  make_zips(zips);
  for (size_t i = 0; i < rows.size(); ++i) {
    const auto& row = rows[i];
    const Fixture& f = fixtures[i];
    SCOPED_TRACE(row.what);
    // The snapshot covers the whole root, including the archive and the folder above the target.
    // This lets a write through "../evil" into res, or through "../../evil" into root, show up.
    const auto before = snapshot(f.root);

    auto r = res::unpack_package(f.zip, f.dest);
    EXPECT_FALSE(r.ok());
    if (r.ok()) continue;
    EXPECT_NE(r.error().find("\"" + expand(row.named, f) + "\""), std::string::npos) << r.error();
    EXPECT_EQ(snapshot(f.root), before) << "nothing is written anywhere, the folder included";
    // The target is never created, and no incomplete state is recorded for it.
    EXPECT_FALSE(fs::exists(f.dest));
    EXPECT_FALSE(res::unpack_incomplete(f.dest));
  }
}

TEST(UnpackPackage, ARefusedArchiveLeavesAnInstalledFolderAsItWas) {
  Fixture f;
  fs::create_directories(f.dest / "bin");
  write_file(f.dest / "bin" / "tool", "old");
  // The refused entry comes after one that would overwrite bin/tool. The snapshot comparison below
  // shows that the old "old" content survives, so nothing is written before the whole archive is
  // checked.
  make_zip(f.zip, {file_entry("bin/tool", "new"), file_entry("../evil", "x")});
  const auto before = snapshot(f.root);
  EXPECT_FALSE(res::unpack_package(f.zip, f.dest).ok());
  EXPECT_EQ(snapshot(f.root), before);
  EXPECT_FALSE(res::unpack_incomplete(f.dest));
}

TEST(UnpackPackage, DamagedArchivesAreErrorsAndLeaveNothing) {
  // Builds at least 200000 bytes of numbered lines, so the deflated entry is long enough that the
  // 64 bytes damaged at 400 past its name fall within its data.
  const std::string big = [] {
    std::string s;
    for (int i = 0; s.size() < 200000; ++i) s += "line " + std::to_string(i * 7919 % 10007) + "\n";
    return s;
  }();
  struct Row {
    const char* what;
    std::function<std::string(std::string)> damage;
  };
  // Each damage function takes the intact archive's bytes and returns the copy that will be
  // written.
  const Row rows[] = {
      {"not a zip", [](std::string) { return std::string(4096, 'z'); }},
      {"empty file", [](std::string) { return std::string(); }},
      {"cut short", [](std::string z) { return z.substr(0, z.size() * 6 / 10); }},
      {"stored data changed (bad CRC)",
       [](std::string z) {
         // Index 3 of "STORED-PAYLOAD" is 'R'. XOR with 0x20 turns it into 'r', so the stored
         // bytes no longer match their CRC.
         z[z.find("STORED-PAYLOAD") + 3] ^= 0x20;
         return z;
       }},
      {"deflated data changed",
       [](std::string z) {
         // This find hits the name in big.txt's local header, which comes before that entry's
         // compressed data.
         const size_t at = z.find("big.txt") + 400;
         for (size_t i = 0; i < 64; ++i) z[at + i] = static_cast<char>(z[at + i] ^ 0x5a);
         return z;
       }},
  };
  Fixture intact;
  // The true in the second row makes big.txt deflated, while first.txt is stored.
  make_zip(intact.zip, {file_entry("first.txt", "STORED-PAYLOAD"), {"big.txt", big, kFile, true}});
  // Unpacking the intact copy first shows that any later failure comes from the damage alone.
  ASSERT_TRUE(res::unpack_package(intact.zip, intact.dest).ok()) << "the archive before damage";
  const std::string good = read_bytes(intact.zip);
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    Fixture f;
    write_file(f.zip, row.damage(good));
    auto r = res::unpack_package(f.zip, f.dest);
    EXPECT_FALSE(r.ok());
    EXPECT_FALSE(fs::exists(f.dest)) << "no part of a damaged archive is kept";
    EXPECT_FALSE(f.leftovers());
  }
}

// What the headers claim is held to the package's bounds before anything is written, and every
// file to its own claim while it is written: a claim that lies is caught at the first byte past it.
TEST(UnpackPackage, SizesAreHeldToTheirBoundsBeforeAndWhileWriting) {
  const std::string some(5000, 'a');
  struct Row {
    const char* what;
    std::vector<ZipRow> rows;
    res::UnpackLimits limits;
    const char* error;  // nullptr: unpacks; otherwise a part of the error
  };
  const res::UnpackLimits defaults;
  res::UnpackLimits max_4096;
  // A package of up to 4096 bytes in total is allowed.
  max_4096.max_total = 4096;
  res::UnpackLimits no_room;
  // The margin is 2^62, which is 4611686018427387904 bytes. No disk has that much free, and the
  // number appears in the expected error.
  no_room.free_margin = std::uint64_t{1} << 62;
  // declared_size makes the header claim a size other than the data's length, and zeros supplies
  // that many zero bytes. "One byte more" holds 4000 + 97 = 4097 bytes, one past the 4096 limit.
  // 20 << 20 is 20971520 bytes, the figure quoted in the zeros row's error.
  const Row rows[] = {
      {"within every bound", {file_entry("a", some), {"b", some, kFile, true}}, defaults, nullptr},
      {"a stored file holding more than it claims",
       {file_entry("a", "x"), {.name = "big", .data = some, .mode = kFile, .declared_size = 1000}},
       defaults,
       "archive entry \"big\" holds more than the 1000 bytes it declares"},
      {"a deflated file holding more than it claims",
       {{.name = "big", .mode = kFile, .deflate = true, .zeros = 1 << 20, .declared_size = 1000}},
       defaults,
       "archive entry \"big\" holds more than the 1000 bytes it declares"},
      // Caught by the reader itself, once it has the whole file, or by the count after it.
      {"a file holding fewer bytes than it claims",
       {{.name = "short", .data = some, .mode = kFile, .declared_size = 6000}},
       defaults,
       "\"short\""},
      {"20 MiB of zeros in a zip of a few kB",
       {{.name = "zeros", .mode = kFile, .deflate = true, .zeros = 20 << 20}},
       defaults,
       "unpacks to 20971520 bytes from "},
      {"exactly the most a package may hold",
       {file_entry("a", std::string(4096, 'a'))},
       max_4096,
       nullptr},
      {"one byte more, in two files",
       {file_entry("a", std::string(4000, 'a')), file_entry("b", std::string(97, 'b'))},
       max_4096,
       "pkg.zip unpacks to more than 4096 bytes, the most a package may hold"},
      {"less free space than the files and the margin",
       {file_entry("a", some)},
       no_room,
       "pkg.zip needs 5000 bytes and 4611686018427387904 more to spare, but "},
  };
  std::deque<Fixture> fixtures(std::size(rows));
  std::vector<ZipSpec> specs;
  for (size_t i = 0; i < std::size(rows); ++i) specs.push_back({fixtures[i].zip, rows[i].rows});
  make_zips(specs);
  for (size_t i = 0; i < std::size(rows); ++i) {
    const Row& row = rows[i];
    SCOPED_TRACE(row.what);
    const Fixture& f = fixtures[i];
    auto r = res::unpack_package(f.zip, f.dest, row.limits);
    if (row.error == nullptr) {
      // Rows that unpack are only required to succeed, so their contents are not compared.
      EXPECT_TRUE(r.ok()) << r.error();
      continue;
    }
    // An ASSERT here ends the whole test, so error() is never read from an ok result.
    ASSERT_FALSE(r.ok());
    EXPECT_NE(r.error().find(row.error), std::string::npos) << r.error();
    EXPECT_FALSE(fs::exists(f.dest)) << "nothing of it is kept";
    EXPECT_FALSE(f.leftovers());
  }
}

// --- archives that unpack --------------------------------------------------------------------

TEST(UnpackPackage, UnpacksFoldersStoredAndDeflatedEntriesAndWindowsNames) {
  Fixture f;
  const std::string text(100000, 'a');
  // The backslash name must come out as win/sub/f.txt. nodir/deep/x.txt has no folder entries, so
  // its parents have to be made. "pipe" carries fifo type bits, and below it is expected to become
  // a regular file.
  make_zip(f.zip, {
                      dir_entry("bin/"),
                      file_entry("bin/tool", "#!/bin/sh\necho hi\n", kExec),
                      {"lib/data.txt", text, kFile, true},
                      dir_entry("empty/"),
                      {"win\\sub\\f.txt", "from windows", std::nullopt, false, 0},
                      {"nodir/deep/x.txt", "auto", std::nullopt, true},
                      link_entry("bin/run", "tool"),
                      file_entry("pipe", "", 0010644),
                      file_entry("\xed\x8c\x8c\xec\x9d\xbc/\xeb\xaa\xa8\xeb\x93\x88.py", "utf8"),
                  });
  auto r = res::unpack_package(f.zip, f.dest);
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(read_bytes(f.dest / "bin/tool"), "#!/bin/sh\necho hi\n");
  // The exec entry must end as 0755 with the umask taken away.
  EXPECT_EQ(perm_of(f.dest / "bin/tool"), 0755 & ~current_umask());
  EXPECT_EQ(read_bytes(f.dest / "lib/data.txt"), text);
  EXPECT_TRUE(fs::is_directory(f.dest / "empty"));
  EXPECT_EQ(read_bytes(f.dest / "win/sub/f.txt"), "from windows");
  EXPECT_EQ(read_bytes(f.dest / "nodir/deep/x.txt"), "auto");
  EXPECT_EQ(fs::read_symlink(f.dest / "bin/run"), "tool");
  // symlink_status examines the entry itself, without following a link.
  EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(f.dest / "pipe"))) << "never a fifo";
  EXPECT_EQ(read_bytes(f.dest / "\xed\x8c\x8c\xec\x9d\xbc/\xeb\xaa\xa8\xeb\x93\x88.py"), "utf8");
  EXPECT_EQ(fs::last_write_time(f.dest / "bin/tool"), fs::last_write_time(f.dest / "lib/data.txt"))
      << "times come from the archive";
  EXPECT_FALSE(f.leftovers());
  EXPECT_FALSE(res::unpack_incomplete(f.dest));
  // The snapshot must hold no name "evil" anywhere.
  EXPECT_EQ(snapshot(f.root).count("evil"), 0u);
}

TEST(UnpackPackage, Zip64AndStreamedArchives) {
  std::string blob;
  for (int i = 0; i < 300000; ++i) blob.push_back(static_cast<char>((i * 2654435761u) >> 24));
  // Both rows unpack the same three entries and differ only in how the zip is written.
  const std::vector<ZipRow> entries = {
      dir_entry("d/"), {"d/blob.bin", blob, kFile, true}, file_entry("d/small", "s")};
  struct Row {
    const char* what;
    bool zip64;
    bool stream;
    std::function<bool(const std::string&)> has_the_form;
  };
  // The zip64 form is recognised by its end-record signature. For the streamed form, byte 6 of the
  // first local header is the low byte of the general-purpose flags, and bit 3 (0x08) marks sizes
  // held in a data descriptor after the data.
  const Row rows[] = {
      {"zip64 records", true, false,
       [](const std::string& z) { return z.find("PK\x06\x06") != std::string::npos; }},
      {"sizes in data descriptors after the data", false, true,
       [](const std::string& z) { return (z[6] & 0x08) != 0; }},
  };
  std::deque<Fixture> fixtures(std::size(rows));
  std::vector<ZipSpec> specs;
  for (size_t i = 0; i < std::size(rows); ++i) {
    specs.push_back({fixtures[i].zip, entries, rows[i].zip64, rows[i].stream});
  }
  make_zips(specs);
  for (size_t i = 0; i < std::size(rows); ++i) {
    SCOPED_TRACE(rows[i].what);
    const Fixture& f = fixtures[i];
    // Checking the zip's form first makes sure a passing unpack really exercised that form.
    EXPECT_TRUE(rows[i].has_the_form(read_bytes(f.zip)));
    auto r = res::unpack_package(f.zip, f.dest);
    EXPECT_TRUE(r.ok()) << r.error();
    EXPECT_EQ(read_bytes(f.dest / "d/blob.bin"), blob);
    EXPECT_EQ(read_bytes(f.dest / "d/small"), "s");
  }
}

TEST(UnpackPackage, SetIdAndStickyBitsAreDropped) {
  Fixture f;
  // The modes carry setuid (04000), setgid (02000) and sticky (01000) bits, plus a read-only
  // folder and file.
  make_zip(f.zip, {
                      {"sticky/", "", 0041777},
                      file_entry("sticky/suid", "x", 0104755),
                      file_entry("sgid", "x", 0102755),
                      file_entry("both", "x", 0106777),
                      {"ro/", "", 0040555},
                      file_entry("ro/f", "x", 0100444),
                  });
  auto r = res::unpack_package(f.zip, f.dest);
  ASSERT_TRUE(r.ok()) << r.error();
  // No file anywhere under the root may keep a set-id or sticky bit.
  EXPECT_EQ(special_bits(f.root), std::vector<std::string>{});
  const mode_t mask = current_umask();
  EXPECT_EQ(perm_of(f.dest / "sticky/suid"), 0755 & ~mask);
  EXPECT_EQ(perm_of(f.dest / "both"), 0777 & ~mask);
  // A folder is given its owner's rwx on top of its archive bits, so 0555 | 0700 = 0755 before the
  // umask.
  EXPECT_EQ(perm_of(f.dest / "ro"), (0555 | 0700) & ~mask) << "a folder stays its owner's";
  // A file gets no owner bits added, so the read-only file stays 0444 less the umask.
  EXPECT_EQ(perm_of(f.dest / "ro/f"), 0444 & ~mask);
}

TEST(UnpackPackage, IntoAnExistingFolderReplacesNamesAndKeepsTheRest) {
  Fixture f;
  ScratchDir elsewhere{"norvu-unpack-out"};
  fs::create_directories(f.dest / "old-dir");
  fs::create_directories(f.dest / "sub");
  write_file(f.dest / "keep.txt", "kept");
  write_file(f.dest / "sub" / "keep.txt", "kept too");
  write_file(f.dest / "a.txt", "old");
  write_file(f.dest / "old-dir" / "inside", "gone");
  write_file(f.dest / "was-file", "gone");
  // lnk points to a folder outside the package, and the archive writes lnk/x.
  fs::create_directory_symlink(elsewhere.path(), f.dest / "lnk");
  make_zip(f.zip, {
                      file_entry("a.txt", "new"),
                      file_entry("old-dir", "now a file"),
                      file_entry("was-file/x", "now a folder"),
                      file_entry("sub/new.txt", "added"),
                      file_entry("lnk/x", "must not go through the link"),
                  });
  // Names the archive brings replace whatever was there, whether file, folder or link. Names it
  // does not bring, such as keep.txt and sub/keep.txt, stay.
  auto r = res::unpack_package(f.zip, f.dest);
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(read_bytes(f.dest / "keep.txt"), "kept");
  EXPECT_EQ(read_bytes(f.dest / "sub/keep.txt"), "kept too");
  EXPECT_EQ(read_bytes(f.dest / "sub/new.txt"), "added");
  EXPECT_EQ(read_bytes(f.dest / "a.txt"), "new");
  EXPECT_EQ(read_bytes(f.dest / "old-dir"), "now a file");
  EXPECT_EQ(read_bytes(f.dest / "was-file/x"), "now a folder");
  // The link that was there is replaced by a real folder, so x is written inside the package.
  EXPECT_FALSE(fs::is_symlink(f.dest / "lnk"));
  EXPECT_EQ(read_bytes(f.dest / "lnk/x"), "must not go through the link");
  EXPECT_TRUE(fs::is_empty(elsewhere.path())) << "nothing written through a link in the folder";
  EXPECT_FALSE(f.leftovers());

  // The same archive again: an unchanged result.
  const auto once = snapshot(f.dest);
  ASSERT_TRUE(res::unpack_package(f.zip, f.dest).ok());
  EXPECT_EQ(snapshot(f.dest), once);
}

TEST(UnpackPackage, MissingArchiveIsAnError) {
  Fixture f;
  // The archive named here was never created.
  auto r = res::unpack_package(f.res / "absent.zip", f.dest);
  EXPECT_FALSE(r.ok());
  EXPECT_FALSE(fs::exists(f.dest));
  EXPECT_FALSE(f.leftovers());
}

// An installation reached through a link (/opt/norvu -> /opt/norvu-2.2) unpacks as any other;
// only links that the archive itself brings are refused.
TEST(UnpackPackage, AResourcesFolderReachedThroughALinkUnpacks) {
  Fixture f;
  make_zip(f.zip,
           {dir_entry("bin/"), file_entry("bin/tool", "t", kExec), link_entry("run", "bin")});
  // linked is a link to res, so every path below reaches the real resources folder through it.
  const fs::path linked = f.root / "linked";
  fs::create_directory_symlink(f.res, linked);
  // The second target sits under "deeper", which does not exist yet, so its parents have to be
  // made behind the link.
  for (const fs::path& dest : {linked / "pkg", linked / "deeper" / "pkg"}) {
    SCOPED_TRACE(dest.string());
    auto r = res::unpack_package(linked / "pkg.zip", dest);
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_EQ(read_bytes(dest / "bin/tool"), "t");
    // A link the archive brings itself is kept, with its target exactly as written.
    EXPECT_EQ(fs::read_symlink(dest / "run"), "bin");
  }
  // The package landed in the real folder that the link points to.
  EXPECT_TRUE(fs::is_regular_file(f.res / "pkg" / "bin" / "tool"));
}

TEST(UnpackPackage, SeveralPackagesAtOnce) {
  Fixture f;
  std::vector<fs::path> zips;
  std::vector<ZipSpec> specs;
  // Six archives each hold 40 deflated files spread over folders d0 to d3. A file's length is 5000
  // + 10i + j bytes of letter 'a'+i, so file 39 of archive 2 is 5059 bytes of 'c'.
  for (int i = 0; i < 6; ++i) {
    std::vector<ZipRow> rows;
    for (int j = 0; j < 40; ++j) {
      rows.push_back({"d" + std::to_string(j % 4) + "/f" + std::to_string(j),
                      std::string(5000 + i * 10 + j, static_cast<char>('a' + i)), kFile, true});
    }
    zips.push_back(f.res / ("p" + std::to_string(i) + ".zip"));
    specs.push_back({zips.back(), rows});
  }
  make_zips(specs);
  // The working folder is recorded before the threads start, so a change made by any of them can
  // be seen afterwards.
  const fs::path cwd = fs::current_path();
  std::vector<std::thread> threads;
  std::vector<std::string> errors(6);
  for (int i = 0; i < 6; ++i) {
    // i is captured by value and everything else by reference. Each thread writes only its own
    // errors[i].
    threads.emplace_back([&, i] {
      auto r = res::unpack_package(zips[i], f.res / ("p" + std::to_string(i)));
      if (!r) errors[i] = r.error();
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(fs::current_path(), cwd) << "the process's working folder is not moved";
  for (int i = 0; i < 6; ++i) {
    // An empty string means that archive unpacked without error.
    EXPECT_EQ(errors[i], "");
    EXPECT_EQ(read_bytes(f.res / ("p" + std::to_string(i)) / "d3/f39"),
              std::string(5000 + i * 10 + 39, static_cast<char>('a' + i)));
  }
  // Every archive contains a d0 folder. Its absence in the working folder shows that no relative
  // write landed there.
  EXPECT_FALSE(fs::exists(cwd / "d0")) << "nothing lands in the working folder";
}

// --- a process killed during an unpack -------------------------------------------------------

// Runs the unpack in a forked child that kills itself with SIGKILL at the nth `step`; true when it
// died that way.
bool killed_at(const fs::path& zip, const fs::path& dest, std::string_view step, int nth) {
  pid_t pid = ::fork();
  // Only the child, where fork returned 0, runs the unpack.
  if (pid == 0) {
    int seen = 0;
    (void)res::unpack_package(zip, dest, {}, [&](std::string_view s) {
      if (s == step && ++seen == nth) ::raise(SIGKILL);
    });
    ::_exit(0);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  // The result is true only if the child died from SIGKILL. A child that exits normally gives
  // false.
  return WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL;
}

TEST(UnpackPackage, KilledMidwayIsNeverCompleteAndTheNextRunCompletes) {
  struct Row {
    const char* what;
    bool dest_exists;
    const char* step;
    int nth;
  };
  // The archive has 12 entries. The "after the last move" row kills at the 12th "moved" step.
  const Row rows[] = {
      {"while unpacking, new folder", false, "unpacked", 5},
      {"while unpacking, existing folder", true, "unpacked", 5},
      {"while moving into the existing folder", true, "moved", 3},
      {"after the last move", true, "moved", 12},
  };
  std::vector<ZipRow> entries;
  for (int i = 0; i < 10; ++i) entries.push_back(file_entry("f" + std::to_string(i), "new"));
  entries.push_back(file_entry("bin/marker", "new"));
  entries.push_back(file_entry("lib/x", "new"));
  ScratchDir source{"norvu-unpack-source"};
  // The zip is built once in its own scratch folder and copied into each row's fixture.
  const auto zip = make_zip(source.path() / "pkg.zip", entries);
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    Fixture f;
    fs::copy_file(zip, f.zip);
    if (row.dest_exists) {
      fs::create_directories(f.dest);
      // f0 holds "old" so the replacement can be seen. keep is not in the archive and must survive
      // both runs.
      write_file(f.dest / "f0", "old");
      write_file(f.dest / "keep", "kept");
    }
    const auto marker = f.dest / "bin/marker";
    // A package counts as installed only when its marker exists and no incomplete state is
    // recorded.
    auto installed = [&] { return fs::exists(marker) && !res::unpack_incomplete(f.dest); };

    EXPECT_TRUE(killed_at(f.zip, f.dest, row.step, row.nth));
    EXPECT_FALSE(installed()) << "an interrupted unpack never counts as installed";
    if (std::string_view(row.step) == "moved") {
      // A kill during the moves must leave the incomplete state recorded.
      EXPECT_TRUE(res::unpack_incomplete(f.dest));
    }

    // A plain second run over whatever the killed one left must complete the install.
    auto r = res::unpack_package(f.zip, f.dest);
    EXPECT_TRUE(r.ok()) << r.error();
    EXPECT_TRUE(installed());
    for (int i = 0; i < 10; ++i) EXPECT_EQ(read_bytes(f.dest / ("f" + std::to_string(i))), "new");
    EXPECT_EQ(read_bytes(f.dest / "lib/x"), "new");
    if (row.dest_exists) {
      EXPECT_EQ(read_bytes(f.dest / "keep"), "kept");
    }
    EXPECT_FALSE(f.leftovers());
  }
}

}  // namespace
