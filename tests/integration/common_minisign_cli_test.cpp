// Our minisign verdicts against the minisign tool's own on the same files: key pairs and
// signatures are made at test time with the tool, each row changes a key, a signature or the data,
// and `minisign -V` decides first. The row passes when we accept exactly what the tool accepts.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "common/minisign.h"
#include "common/utf8.h"
#include "support/desktop_tools.h"
#include "support/engine_control.h"
#include "support/files.h"
#include "support/minisign_texts.h"

// Declared here so environment() can walk the test process's own variables.
extern char** environ;

namespace norvu_lib::minisign {
namespace {

namespace fs = std::filesystem;
using namespace norvu_test::minisign_texts;
using namespace std::chrono_literals;

// Copies each NAME=value entry up to the null pointer that ends environ, so the minisign child
// runs with the test's own variables (PATH among them) and not an empty environment.
std::vector<std::string> environment() {
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) env.emplace_back(*e);
  return env;
}

using norvu_test::write_file;

// SetUp finds the tool, makes key pairs a and b, writes two random data files with one-bit-altered
// copies, and signs them. Every file lives in dir_, and run() starts the tool in that folder, so
// the bare names passed as arguments resolve there.
class MinisignTool : public ::testing::Test {
 protected:
  void SetUp() override {
    // Only an absolute path counts as found; any other result ends the set-up with the hint below.
    tool_ = norvu_test::which("minisign");
    ASSERT_TRUE(fs::path(tool_).is_absolute())
        << "the minisign tool is not installed (scripts/setup.sh installs it)";
    // -G makes a key pair and -W leaves the secret key without a password, so the later signing
    // reads no input. A second pair, b, lets rows check a signature against the wrong key.
    for (const char* name : {"a", "b"}) {
      ASSERT_EQ(
          run({"-G", "-W", "-p", std::string(name) + ".pub", "-s", std::string(name) + ".key"}), 0)
          << last_err_;
    }
    // A fixed seed gives the same bytes on every run, so a row's verdict does not change between
    // runs.
    std::mt19937 gen(20240611);
    std::string small(4096, '\0');
    // The cast keeps the low 8 bits of each 32-bit draw, so every byte value can occur, NUL
    // included.
    for (char& c : small) c = static_cast<char>(gen());
    // Larger than several of our read chunks, with a tail.
    std::string large(5 * (1 << 20) + 13, '\0');
    for (char& c : large) c = static_cast<char>(gen());
    write_file(path("small"), small);
    write_file(path("large"), large);
    std::string flipped = small;
    // Byte 2048 is the middle of the 4096-byte file; XOR with 0x04 changes exactly one bit there.
    flipped[2048] ^= 0x04;
    write_file(path("small-flipped"), flipped);
    flipped = large;
    // The offset is 3 MiB + 1 = 3145729 of 5242893 bytes, deep in the file rather than in its
    // first bytes or its 13-byte tail.
    flipped[3 * (1 << 20) + 1] ^= 0x01;
    write_file(path("large-flipped"), flipped);

    // Without -l the tool signs a prehash of the file; with -l it makes the legacy signature over
    // the file itself. Each size gets both kinds, and small.other-key is signed with b.
    sign("a", "small", "small.ed", {});
    sign("a", "small", "small.legacy", {"-l"});
    sign("a", "large", "large.ed", {});
    sign("a", "large", "large.legacy", {"-l"});
    sign("b", "small", "small.other-key", {});
  }

  // Every fixture file is addressed through here, inside the scratch folder.
  fs::path path(const std::string& name) const { return dir_.path() / name; }
  std::string text(const std::string& name) const { return norvu_test::read_file(path(name)); }

  // The tool's path is put first as the program to run. last_err_ keeps its standard error for
  // failure messages. An absent exit code from wait_exit becomes -1, which no row's check accepts.
  int run(std::vector<std::string> args) {
    args.insert(args.begin(), tool_);
    norvu_test::Child child(args, environment(), dir_.path(), path("tool.out"), path("tool.err"));
    const auto code = child.wait_exit(30s);
    last_err_ = norvu_test::read_file(path("tool.err"));
    return code.value_or(-1);
  }

  // -S signs, -m names the data, -x the signature file, and -t sets the trusted comment. That
  // comment ends in the signature's name, so each signature's trusted comment differs. Extra flags
  // go last.
  void sign(const std::string& key, const std::string& file, const std::string& sig,
            std::vector<std::string> extra) {
    std::vector<std::string> args = {"-S", "-s", key + ".key",       "-m", file, "-x",
                                     sig,  "-t", "norvu test " + sig};
    args.insert(args.end(), extra.begin(), extra.end());
    ASSERT_EQ(run(args), 0) << "minisign " << sig << ": " << last_err_;
  }

  // Holds the key pairs, data files, signatures and the per-row files written below.
  norvu_test::ScratchDir dir_{"norvu-minisign"};
  std::string tool_;
  std::string last_err_;
};

// One case; the expected verdict is not stored because the tool decides it at run time.
struct Row {
  std::string name;
  std::string key;  // a key file's text, or a bare key given with -P
  bool bare_key = false;
  std::string sig;
  std::string data;  // the file's name in the scratch folder
};

TEST_F(MinisignTool, OurVerdictIsTheToolsInEveryRow) {
  const std::string key_a = text("a.pub");
  const std::string key_b = text("b.pub");
  const auto K = lines_of(key_a);
  const auto ED = lines_of(text("small.ed"));
  const auto LG = lines_of(text("small.legacy"));

  // Each row edits one line, one byte, one line end or one file choice, so a disagreement points
  // at a single parsing or checking rule.
  std::vector<Row> rows = {
      {"prehashed", key_a, false, join(ED), "small"},
      {"legacy", key_a, false, join(LG), "small"},
      {"prehashed, several read chunks", key_a, false, text("large.ed"), "large"},
      {"legacy, several read chunks", key_a, false, text("large.legacy"), "large"},
      {"a bare key", K[1], true, join(ED), "small"},
      {"another key", key_b, false, join(ED), "small"},
      {"signed with another key", key_a, false, text("small.other-key"), "small"},
      {"an altered key id", key_a, false,
       replaced(ED, 1, rewrite_field(ED[1], [](std::string& b) { b[5] ^= 0x10; })), "small"},
      {"an altered key id in the key",
       replaced(K, 1, rewrite_field(K[1], [](std::string& b) { b[9] ^= 0x01; })), false, join(ED),
       "small"},
      {"a flipped data byte, prehashed", key_a, false, join(ED), "small-flipped"},
      {"a flipped data byte, legacy", key_a, false, join(LG), "small-flipped"},
      {"a flipped data byte, large prehashed", key_a, false, text("large.ed"), "large-flipped"},
      {"a flipped data byte, large legacy", key_a, false, text("large.legacy"), "large-flipped"},
      {"a flipped signature byte", key_a, false,
       replaced(ED, 1, rewrite_field(ED[1], [](std::string& b) { b[30] ^= 0x01; })), "small"},
      {"a legacy signature marked prehashed", key_a, false,
       replaced(LG, 1, rewrite_field(LG[1], [](std::string& b) { b[1] = 'D'; })), "small"},
      {"another algorithm", key_a, false,
       replaced(ED, 1, rewrite_field(ED[1], [](std::string& b) { b[1] = 'X'; })), "small"},
      {"an altered trusted comment", key_a, false, replaced(ED, 2, ED[2] + "!"), "small"},
      {"a trusted comment cut short", key_a, false, replaced(ED, 2, ED[2].substr(0, 20)), "small"},
      {"an altered global signature", key_a, false,
       replaced(ED, 3, rewrite_field(ED[3], [](std::string& b) { b[63] ^= 0x01; })), "small"},
      {"the global signature of another file", key_a, false,
       replaced(ED, 3, lines_of(text("large.ed"))[3]), "small"},
      {"CRLF line ends", key_a, false, join(ED, "\r\n"), "small"},
      {"CRLF line ends, legacy", key_a, false, join(LG, "\r\n"), "small"},
      {"CRLF line ends in the key", join(K, "\r\n"), false, join(ED), "small"},
      {"CR line ends", key_a, false, join(ED, "\r"), "small"},
      {"no line end after the global signature", key_a, false,
       join(ED).substr(0, join(ED).size() - 1), "small"},
      {"lines after the global signature", key_a, false, join(ED) + "extra\n", "small"},
      {"text after a CR in the trusted comment", key_a, false, replaced(ED, 2, ED[2] + "\rmore"),
       "small"},
      {"two CRs after the signature line", key_a, false, replaced(ED, 1, ED[1] + "\r\r"), "small"},
      {"the signature line broken in two", key_a, false,
       join({ED[0], ED[1].substr(0, 64), ED[1].substr(64), ED[2], ED[3]}), "small"},
      {"the global signature broken in two", key_a, false,
       join({ED[0], ED[1], ED[2], ED[3].substr(0, 44), ED[3].substr(44)}), "small"},
      {"the key line broken in two", join({K[0], K[1].substr(0, 28), K[1].substr(28)}), false,
       join(ED), "small"},
      {"a space after the signature line", key_a, false, replaced(ED, 1, ED[1] + " "), "small"},
      {"the signature without its padding", key_a, false,
       replaced(ED, 1, ED[1].substr(0, ED[1].size() - 1)), "small"},
      {"the signature with extra padding", key_a, false, replaced(ED, 1, ED[1] + "="), "small"},
      {"the global signature with one padding character", key_a, false,
       replaced(ED, 3, ED[3].substr(0, ED[3].size() - 1)), "small"},
      {"stray bits after the signature", key_a, false, replaced(ED, 1, with_stray_bits(ED[1])),
       "small"},
      {"stray bits after the global signature", key_a, false,
       replaced(ED, 3, with_stray_bits(ED[3])), "small"},
      {"another first line", key_a, false, replaced(ED, 0, "comment: x"), "small"},
      {"an empty untrusted comment", key_a, false, replaced(ED, 0, "untrusted comment: "), "small"},
      {"no space after the trusted prefix", key_a, false,
       replaced(ED, 2, "trusted comment:" + ED[2].substr(17)), "small"},
      {"a 1022-byte untrusted comment line", key_a, false,
       replaced(ED, 0, "untrusted comment: " + std::string(1003, 'u')), "small"},
      {"a 1023-byte untrusted comment line", key_a, false,
       replaced(ED, 0, "untrusted comment: " + std::string(1004, 'u')), "small"},
      {"an 8191-byte trusted comment line", key_a, false,
       replaced(ED, 2, ED[2] + std::string(8191 - ED[2].size(), 't')), "small"},
      {"a NUL in the untrusted comment", key_a, false,
       replaced(ED, 0, ED[0] + std::string("\0x", 2)), "small"},
      {"a NUL in the trusted comment", key_a, false, replaced(ED, 2, ED[2] + std::string("\0x", 2)),
       "small"},
      {"a NUL after the global signature", key_a, false,
       replaced(ED, 3, ED[3] + std::string("\0x", 2)), "small"},
      {"the key's comment line replaced", replaced(K, 0, "my release key"), false, join(ED),
       "small"},
      {"the configured key's comment form",
       replaced(K, 0, "untrusted comment: minisign public key: " + K[0].substr(39)), false,
       join(ED), "small"},
      {"a key without its comment line", K[1] + "\n", false, join(ED), "small"},
      {"a key file without a line end after the key", K[0] + "\n" + K[1], false, join(ED), "small"},
      {"a space after the key", replaced(K, 1, K[1] + " "), false, join(ED), "small"},
      {"a bare key with a space", " " + K[1], true, join(ED), "small"},
      {"a key of another algorithm",
       replaced(K, 1, rewrite_field(K[1], [](std::string& b) { b[1] = 'D'; })), false, join(ED),
       "small"},
  };

  // Counts the rows the tool accepted, so the end can check that the table holds both verdicts.
  int accepted = 0;
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const Row& row = rows[i];
    SCOPED_TRACE(row.name);
    // Names carry the row's index, so no row reads the files of another.
    const std::string sig_file = "row" + std::to_string(i) + ".minisig";
    const std::string key_file = "row" + std::to_string(i) + ".pub";
    write_file(path(sig_file), row.sig);
    write_file(path(key_file), row.key);

    std::vector<std::string> args = {"-V", "-m", row.data, "-x", sig_file};
    // A bare key is given to the tool as argument text with -P; the key file written above then
    // goes unused.
    if (row.bare_key) {
      args.insert(args.end(), {"-P", row.key});
    } else {
      args.insert(args.end(), {"-p", key_file});
    }
    // Exit 0 is acceptance. The test treats 1 and 2 alike as refusal; any other code, -1 from
    // run() included, means the tool gave no verdict, and the row stops.
    const int code = run(args);
    ASSERT_TRUE(code == 0 || code == 1 || code == 2) << "minisign ended with " << code;
    const bool tool_accepts = code == 0;

    // As tool-package provisioning checks a package: the .minisig file beside the file.
    Status ours = [&]() -> Status {
      // The first parse or verification error becomes the refusal, so its text shows beside the
      // tool's reason when the verdicts differ.
      auto key = PublicKey::parse(row.key);
      if (!key) return Error{key.error()};
      auto sig = Signature::parse(text(sig_file));
      if (!sig) return Error{sig.error()};
      // The data is read from its file here, as the signature file is, rather than held in memory.
      return verify_file(*key, *sig, path(row.data));
    }();
    EXPECT_EQ(ours.ok(), tool_accepts)
        << "minisign: " << (tool_accepts ? "accepted" : "refused: " + last_err_)
        << "ours: " << (ours.ok() ? "accepted" : "refused: " + ours.error());

    // As the update manager checks a download: the base64 of the whole key and signature texts
    // over the bytes in memory. Texts that are not UTF-8 are refused there by rule.
    if (valid_utf8(row.key) && valid_utf8(row.sig)) {
      // Both texts travel as base64 and the data is read whole into memory first. A second path
      // that must agree with the tool on every UTF-8 row.
      Status manifest = [&]() -> Status {
        auto key = PublicKey::parse_base64(encode_base64(row.key));
        if (!key) return Error{key.error()};
        auto sig = Signature::parse_base64(encode_base64(row.sig));
        if (!sig) return Error{sig.error()};
        return verify_bytes(*key, *sig, text(row.data));
      }();
      EXPECT_EQ(manifest.ok(), tool_accepts)
          << "base64 form: " << (manifest.ok() ? "accepted" : "refused: " + manifest.error());
    }
    // A row the tool refused adds nothing, whatever our two paths said.
    accepted += tool_accepts ? 1 : 0;
  }
  // The table is worth something only when both verdicts occur in it.
  EXPECT_GE(accepted, 10);
  // With at least ten of each verdict, a verifier that always accepts or always refuses cannot
  // pass the table.
  EXPECT_GE(static_cast<int>(rows.size()) - accepted, 10);
}

}  // namespace
}  // namespace norvu_lib::minisign
