#pragma once
// Minisign signatures: the public-key and signature texts, and the check of data against them.
//
// The texts are read the way the minisign tool reads them, byte for byte, so that a key or a
// signature file it accepts is accepted here and one it refuses is refused here. The base64 forms
// that the configuration and the update manifest carry (the whole key text, the whole .minisig
// text) are decoded strictly: canonical padding, no white space, no stray bits.
//
// Every function is stateless and may be called from any thread.

#include <array>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "common/result.h"

namespace norvu_lib::minisign {

// Standard base64 (RFC 4648 alphabet with "+" and "/") in its one canonical form: "=" padding to
// a multiple of four characters, no white space or line breaks, zero bits after the last byte.
Result<std::string> decode_base64(std::string_view text);
// The canonical form of those bytes.
std::string encode_base64(std::string_view bytes);

enum class Algorithm {
  Legacy,     // "Ed": the Ed25519 signature is over the data itself
  Prehashed,  // "ED": the Ed25519 signature is over the BLAKE2b-512 hash of the data
};

using KeyId = std::array<std::uint8_t, 8>;

// A key id as the minisign tool prints it: 16 upper-case hexadecimal digits, most significant
// byte first (the id is stored least significant byte first).
std::string key_id_hex(const KeyId& id);

class PublicKey {
 public:
  // A key file's text (a comment line, whose content is not checked, then the key line; the text
  // after the key line is ignored), or a bare key line (a text without a line feed) as given on
  // the tool's command line. The key line is the base64 of "Ed", the key id and the Ed25519 key.
  static Result<PublicKey> parse(std::string_view text);
  // The strict base64 of a key text, the form the configuration carries; the decoded text must be
  // valid UTF-8.
  static Result<PublicKey> parse_base64(std::string_view text);

  const KeyId& key_id() const { return key_id_; }
  const std::array<std::uint8_t, 32>& key() const { return key_; }

 private:
  KeyId key_id_{};
  std::array<std::uint8_t, 32> key_{};
};

class Signature {
 public:
  // A .minisig text: "untrusted comment: ..." line, the signature line (base64 of the algorithm,
  // the key id and the 64-byte signature), "trusted comment: ..." line, the global-signature
  // line (base64 of the 64-byte signature over the signature and the trusted comment). The text
  // after the fourth line is ignored.
  static Result<Signature> parse(std::string_view text);
  // The strict base64 of a .minisig text, the form an update manifest carries; the decoded text
  // must be valid UTF-8.
  static Result<Signature> parse_base64(std::string_view text);

  Algorithm algorithm() const { return algorithm_; }
  const KeyId& key_id() const { return key_id_; }
  // The text after "trusted comment: ", up to the line end.
  const std::string& trusted_comment() const { return trusted_comment_; }

 private:
  friend Status verify_bytes(const PublicKey&, const Signature&, std::string_view);
  friend Status verify_file(const PublicKey&, const Signature&, const std::filesystem::path&);

  Algorithm algorithm_ = Algorithm::Prehashed;
  KeyId key_id_{};
  std::array<std::uint8_t, 64> signature_{};
  std::string trusted_comment_;
  std::array<std::uint8_t, 64> global_signature_{};
};

// Succeeds when the signature was made by this key over exactly these bytes and its trusted
// comment is the one signed with it. The error says which check failed.
Status verify_bytes(const PublicKey& key, const Signature& signature, std::string_view data);

// A trusted comment names what its signature is for in fields "<name>:<value>", separated by tabs
// or spaces (the tool's own default is "timestamp:<t>\tfile:<name>[\thashed]"). Succeeds when the
// comment holds the field `name` once and its value is exactly `value`. Only meaningful once the
// signature has verified: before that the comment is anybody's text. Errors:
//   "the signature names no version"
//   "the signature names its version twice"
//   "the signature is for version 2.2.5000, not 2.2.9999"
Status check_trusted_field(const Signature& signature, std::string_view name,
                           std::string_view value);

// The same check over a regular file's content, read as a stream: a prehashed signature is checked
// in constant memory; a legacy one over a read-only mapping of the file (no copy on the heap).
// The file must not be rewritten in place while it is checked.
Status verify_file(const PublicKey& key, const Signature& signature,
                   const std::filesystem::path& path);

}  // namespace norvu_lib::minisign
