/*
 * Wraps the installed minisign tool for tests. Construction makes key pairs "a" and "b" in the
 * kit's folder. Later calls sign a file or a byte string by running the tool there, returning
 * either the .minisig text or its base64. Each run sends its output to tool.out and tool.err in
 * that folder, and errors report tool.err. The release helpers build the trusted comment and the
 * manifest that pair a signature with this build's platform key.
 */
#include "support/release_kit.h"

#include <atomic>
#include <fstream>
#include <stdexcept>

#include "support/desktop_tools.h"
#include "support/minisign_texts.h"
#include "update/updater.h"

namespace norvu_test {

namespace fs = std::filesystem;

ReleaseKit::ReleaseKit() : tool_(which("minisign")) {
  // A result that is not an absolute path is treated as "not installed".
  if (!fs::path(tool_).is_absolute()) {
    throw std::runtime_error("the minisign tool is not installed (scripts/setup.sh installs it)");
  }
  // -W makes keys without a password. The key files are named relative to dir(), where the tool
  // runs.
  for (const std::string k : {"a", "b"}) {
    if (minisign({"-G", "-W", "-p", k + ".pub", "-s", k + ".key"}) != 0) {
      throw std::runtime_error("minisign -G failed: " + read_file(dir() / "tool.err"));
    }
  }
}

int ReleaseKit::minisign(std::vector<std::string> args) const {
  args.insert(args.begin(), tool_);
  // The tool runs in dir() with only PATH set, so its relative key and output names land there.
  Child child(args, {"PATH=/usr/bin:/bin"}, dir(), dir() / "tool.out", dir() / "tool.err");
  // If the tool has not exited within 30 seconds, the result is -1, which callers treat as a
  // failure.
  return child.wait_exit(30s).value_or(-1);
}

std::string ReleaseKit::pubkey(const std::string& key) const {
  return minisign_texts::encode_base64(read_file(dir() / (key + ".pub")));
}

std::string ReleaseKit::sign_file(const fs::path& file, const std::string& key, bool legacy,
                                  const std::string& trusted_comment) const {
  return minisign_texts::encode_base64(signature_text(file, key, legacy, trusted_comment));
}

std::string ReleaseKit::signature_text(const fs::path& file, const std::string& key, bool legacy,
                                       const std::string& trusted_comment) const {
  // The static counter gives each signature its own file, across all kits and threads.
  static std::atomic<int> n{0};
  const fs::path sig = dir() / ("sig-" + std::to_string(++n) + ".minisig");
  std::vector<std::string> args = {"-S",          "-s", key + ".key", "-m",
                                   file.string(), "-x", sig.string()};
  if (legacy) args.push_back("-l");
  // When the comment is empty, "-t" is left out, so the tool writes its own default trusted
  // comment.
  if (!trusted_comment.empty()) args.insert(args.end(), {"-t", trusted_comment});
  if (minisign(args) != 0) {
    throw std::runtime_error("minisign -S failed: " + read_file(dir() / "tool.err"));
  }
  return read_file(sig);
}

std::string ReleaseKit::sign(std::string_view bytes, const std::string& key,
                             const std::string& trusted_comment) const {
  static std::atomic<int> n{0};
  // The bytes are first written to a numbered file, because the tool signs files.
  const fs::path file = dir() / ("data-" + std::to_string(++n));
  {
    std::ofstream out(file, std::ios::binary);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  }
  return sign_file(file, key, false, trusted_comment);
}

std::string ReleaseKit::sign_release(std::string_view bytes, const std::string& version,
                                     const std::string& key, const std::string& platform) const {
  return sign(bytes, key, release_comment(version, platform));
}

std::string release_comment(const std::string& version, const std::string& platform) {
  // With version "1.2.0" and an empty platform, this gives "version:1.2.0 platform:" followed by
  // this build's platform key.
  return "version:" + version + " platform:" +
         (platform.empty() ? std::string(norvu_lib::update::platform_key()) : platform);
}

Json release_manifest(const std::string& version, const std::string& url,
                      const std::string& signature, const Json& product) {
  Json m = {{"version", version},
            {"platforms",
             {{std::string(norvu_lib::update::platform_key()),
               {{"url", url}, {"signature", signature}}}}}};
  // The "norvu" object is added only when a product value is given.
  if (!product.is_null()) m["norvu"] = product;
  return m;
}

}  // namespace norvu_test
