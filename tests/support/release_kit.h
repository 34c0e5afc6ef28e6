#pragma once
// Release keys and signatures made at test time with the minisign tool (the reference peer; no
// secret key is ever committed), and update manifests in the form the updater reads.

#include <filesystem>
#include <string>
#include <string_view>

#include "support/engine_control.h"

namespace norvu_test {

class ReleaseKit {
 public:
  // Makes the key pairs "a" and "b" (no password). Throws std::runtime_error when the tool fails.
  ReleaseKit();
  ReleaseKit(const ReleaseKit&) = delete;
  ReleaseKit& operator=(const ReleaseKit&) = delete;

  // The base64 of a public-key text, as the configuration carries it.
  std::string pubkey(const std::string& key = "a") const;
  // The base64 of the .minisig text of a file or of bytes, as a manifest carries it; legacy: the
  // signature over the bytes themselves ("Ed") instead of over their hash. With no trusted comment
  // the tool writes its own ("timestamp:<t>\tfile:<the file's name>\thashed").
  std::string sign_file(const std::filesystem::path& file, const std::string& key = "a",
                        bool legacy = false, const std::string& trusted_comment = "") const;
  // The .minisig text itself, as a server puts it beside the file.
  std::string signature_text(const std::filesystem::path& file, const std::string& key = "a",
                             bool legacy = false, const std::string& trusted_comment = "") const;
  std::string sign(std::string_view bytes, const std::string& key = "a",
                   const std::string& trusted_comment = "") const;
  // An update package's signature, as a release is signed: its trusted comment names the version
  // and the platform (this build's unless given).
  std::string sign_release(std::string_view bytes, const std::string& version,
                           const std::string& key = "a", const std::string& platform = "") const;

  const std::filesystem::path& dir() const { return dir_.path(); }

 private:
  int minisign(std::vector<std::string> args) const;

  ScratchDir dir_{"norvu-release"};
  std::string tool_;
};

// "version:<version> platform:<platform>", the trusted comment of a release; this build's
// platform unless given.
std::string release_comment(const std::string& version, const std::string& platform = "");

// {"version", "platforms": {<this build's key>: {"url", "signature"}}, "norvu": product}; the
// product section is left out when null.
Json release_manifest(const std::string& version, const std::string& url,
                      const std::string& signature, const Json& product = nullptr);

}  // namespace norvu_test
