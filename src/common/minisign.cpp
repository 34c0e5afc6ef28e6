#include "common/minisign.h"

#include <fcntl.h>
#include <sodium.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <optional>
#include <vector>

#include "common/file_handle.h"
#include "common/text.h"
#include "common/utf8.h"

namespace norvu_lib::minisign {

namespace {

constexpr std::string_view kAlphabet =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr std::string_view kUntrustedPrefix = "untrusted comment: ";
constexpr std::string_view kTrustedPrefix = "trusted comment: ";

// The tool reads its lines into fixed buffers and refuses a signature whose line does not fit;
// these are the longest lines (without the line feed) that it accepts.
constexpr std::size_t kCommentLineMax = 1022;
constexpr std::size_t kSignatureLineMax = 101;
constexpr std::size_t kTrustedLineMax = 8190;

constexpr std::size_t kKeyBytes = 2 + 8 + 32;
constexpr std::size_t kSignatureBytes = 2 + 8 + 64;
constexpr std::size_t kGlobalSignatureBytes = 64;

constexpr std::size_t kReadChunk = 1 << 20;

bool sodium_ready() {
  static const bool ready = sodium_init() >= 0;
  return ready;
}

// Only called once libsodium has refused the text, to say why.
std::string base64_fault(std::string_view text) {
  if (text.find_first_of(" \t\n\v\f\r") != std::string_view::npos) {
    return "it holds white space or a line break";
  }
  std::size_t data = text.size();
  while (data > 0 && text[data - 1] == '=') --data;
  for (std::size_t i = 0; i < data; ++i) {
    if (text[i] == '=') return "\"=\" padding inside the text";
    if (kAlphabet.find(text[i]) == std::string_view::npos) {
      return "a character outside the standard base64 alphabet";
    }
  }
  if (text.size() % 4 != 0 || text.size() - data > 2 || data % 4 == 1) {
    return "missing or extra \"=\" padding";
  }
  return "non-zero bits after the last byte";
}

Result<std::string> decode_strict(std::string_view text) {
  if (!sodium_ready()) return make_error("libsodium cannot be initialised");
  std::string out(text.size() / 4 * 3 + 3, '\0');
  std::size_t len = 0;
  if (sodium_base642bin(reinterpret_cast<unsigned char*>(out.data()), out.size(), text.data(),
                        text.size(), nullptr, &len, nullptr, sodium_base64_VARIANT_ORIGINAL) != 0) {
    return make_error(base64_fault(text));
  }
  out.resize(len);
  return out;
}

// The tool ignores the bits after the last byte in the lines of its own files, so a line whose
// last character differs only there is the same line to it; clearing those bits lets the strict
// decoder agree while it keeps refusing everything else the tool refuses.
Result<std::string> decode_line(std::string_view line) {
  std::string text(line);
  const std::size_t pad = text.size() - std::min(text.size(), text.find_last_not_of('=') + 1);
  if ((pad == 1 || pad == 2) && text.size() > pad && text.size() % 4 == 0) {
    char& last = text[text.size() - pad - 1];
    if (const auto at = kAlphabet.find(last); at != std::string_view::npos) {
      last = kAlphabet[at & (pad == 1 ? ~std::size_t{0x3} : ~std::size_t{0xf})];
    }
  }
  return decode_strict(text);
}

// A line's base64 decoded to exactly `bytes` bytes, or why not.
Result<std::string> decode_field(std::string_view line, std::size_t bytes, std::string_view what) {
  auto decoded = decode_line(line);
  if (!decoded) {
    return make_error(std::string(what) + " is not base64 of " + std::to_string(bytes) +
                      " bytes: " + decoded.error());
  }
  if (decoded->size() != bytes) {
    return make_error(std::string(what) + " is not base64 of " + std::to_string(bytes) +
                      " bytes: it decodes to " + std::to_string(decoded->size()));
  }
  return decoded;
}

// The next line without its line feed; none when no line feed is left.
std::optional<std::string_view> take_line(std::string_view& rest) {
  const auto lf = rest.find('\n');
  if (lf == std::string_view::npos) return std::nullopt;
  const std::string_view line = rest.substr(0, lf);
  rest.remove_prefix(lf + 1);
  return line;
}

// The tool ends a line at its first carriage return (which makes CRLF files read as LF files and
// drops whatever follows a stray CR); on a last line also at a NUL byte.
std::string_view cut_at_cr(std::string_view line) {
  return line.substr(0, line.find('\r'));
}
std::string_view last_line(std::string_view rest) {
  return rest.substr(0, std::min({rest.find('\n'), rest.find('\r'), rest.find('\0')}));
}

Error malformed_key(const std::string& why) {
  return make_error("malformed public key: " + why);
}
Error malformed_signature(const std::string& why) {
  return make_error("malformed signature: " + why);
}

bool has_nul(std::string_view line) {
  return line.find('\0') != std::string_view::npos;
}

template <std::size_t N>
void copy_bytes(std::array<std::uint8_t, N>& out, std::string_view from) {
  std::memcpy(out.data(), from.data(), N);
}

Status check_key_id(const PublicKey& key, const Signature& signature) {
  if (key.key_id() == signature.key_id()) return {};
  return make_error("wrong key: the signature was made with key id " +
                    key_id_hex(signature.key_id()) + ", the public key's id is " +
                    key_id_hex(key.key_id()));
}

Error bad_signature() {
  return make_error("bad signature: the data does not match the signature");
}

}  // namespace

Result<std::string> decode_base64(std::string_view text) {
  auto decoded = decode_strict(text);
  if (!decoded) return make_error("not canonical base64: " + decoded.error());
  return decoded;
}

std::string encode_base64(std::string_view bytes) {
  std::string out(sodium_base64_encoded_len(bytes.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(bytes.data()),
                    bytes.size(), sodium_base64_VARIANT_ORIGINAL);
  out.pop_back();  // the terminating NUL
  return out;
}

std::string key_id_hex(const KeyId& id) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (auto it = id.rbegin(); it != id.rend(); ++it) {
    out += kHex[*it >> 4];
    out += kHex[*it & 0xf];
  }
  return out;
}

Result<PublicKey> PublicKey::parse(std::string_view text) {
  std::string_view rest = text;
  std::string_view key_line;
  if (const auto comment = take_line(rest)) {
    // The tool takes whatever follows the first 1022 bytes of a longer comment line for the key;
    // such a file is no key file of its making, and it is refused.
    if (comment->size() > kCommentLineMax) {
      return malformed_key("the comment line is longer than " + std::to_string(kCommentLineMax) +
                           " bytes");
    }
    key_line = last_line(rest);
    if (key_line.empty()) return malformed_key("no key line after the comment line");
  } else {
    key_line = text;  // a bare key, which has no line end to cut at
  }
  auto raw = decode_field(key_line, kKeyBytes, "the key line");
  if (!raw) return malformed_key(raw.error());
  if (raw->compare(0, 2, "Ed") != 0) {
    return malformed_key("unsupported key algorithm (not Ed25519)");
  }
  PublicKey key;
  copy_bytes(key.key_id_, std::string_view(*raw).substr(2, 8));
  copy_bytes(key.key_, std::string_view(*raw).substr(10, 32));
  return key;
}

Result<PublicKey> PublicKey::parse_base64(std::string_view text) {
  auto decoded = decode_strict(text);
  if (!decoded) return malformed_key("not canonical base64: " + decoded.error());
  if (!valid_utf8(*decoded)) return malformed_key("the decoded key text is not valid UTF-8");
  return parse(*decoded);
}

Result<Signature> Signature::parse(std::string_view text) {
  std::string_view rest = text;
  Signature sig;

  // The first three lines must end in a line feed before any NUL byte, within the tool's limits.
  const auto bounded_line = [&](std::size_t max,
                                std::string_view what) -> Result<std::string_view> {
    const auto line = take_line(rest);
    if (!line) return malformed_signature("the " + std::string(what) + " line has no line end");
    if (has_nul(*line)) {
      return malformed_signature("the " + std::string(what) + " line holds a NUL byte");
    }
    if (line->size() > max) {
      return malformed_signature("the " + std::string(what) + " line is longer than " +
                                 std::to_string(max) + " bytes");
    }
    return cut_at_cr(*line);
  };

  auto untrusted = bounded_line(kCommentLineMax, "untrusted comment");
  if (!untrusted) return Error{untrusted.error()};
  if (!untrusted->starts_with(kUntrustedPrefix)) {
    return malformed_signature("the first line does not start with \"untrusted comment: \"");
  }

  auto sig_line = bounded_line(kSignatureLineMax, "signature");
  if (!sig_line) return Error{sig_line.error()};
  auto raw = decode_field(*sig_line, kSignatureBytes, "the signature line");
  if (!raw) return malformed_signature(raw.error());
  if (raw->compare(0, 2, "Ed") == 0) {
    sig.algorithm_ = Algorithm::Legacy;
  } else if (raw->compare(0, 2, "ED") == 0) {
    sig.algorithm_ = Algorithm::Prehashed;
  } else {
    return malformed_signature("unsupported signature algorithm (neither Ed nor ED)");
  }
  copy_bytes(sig.key_id_, std::string_view(*raw).substr(2, 8));
  copy_bytes(sig.signature_, std::string_view(*raw).substr(10, 64));

  auto trusted = bounded_line(kTrustedLineMax, "trusted comment");
  if (!trusted) return Error{trusted.error()};
  if (!trusted->starts_with(kTrustedPrefix)) {
    return malformed_signature("the third line does not start with \"trusted comment: \"");
  }
  sig.trusted_comment_ = std::string(trusted->substr(kTrustedPrefix.size()));

  auto global = decode_field(last_line(rest), kGlobalSignatureBytes, "the global signature line");
  if (!global) return malformed_signature(global.error());
  copy_bytes(sig.global_signature_, *global);
  return sig;
}

Result<Signature> Signature::parse_base64(std::string_view text) {
  auto decoded = decode_strict(text);
  if (!decoded) return malformed_signature("not canonical base64: " + decoded.error());
  if (!valid_utf8(*decoded)) {
    return malformed_signature("the decoded signature text is not valid UTF-8");
  }
  return parse(*decoded);
}

namespace {

Status check_global_signature(const PublicKey& key, const std::array<std::uint8_t, 64>& signature,
                              const std::string& trusted_comment,
                              const std::array<std::uint8_t, 64>& global_signature) {
  std::string signed_text(reinterpret_cast<const char*>(signature.data()), signature.size());
  signed_text += trusted_comment;
  if (crypto_sign_verify_detached(global_signature.data(),
                                  reinterpret_cast<const unsigned char*>(signed_text.data()),
                                  signed_text.size(), key.key().data()) != 0) {
    return make_error(
        "bad trusted comment signature: the trusted comment or its signature was altered");
  }
  return {};
}

Result<std::array<unsigned char, 64>> blake2b_of_stream(int fd, const std::string& name) {
  crypto_generichash_state state;
  crypto_generichash_init(&state, nullptr, 0, 64);
  std::vector<unsigned char> buffer(kReadChunk);
  for (;;) {
    const ssize_t n = ::read(fd, buffer.data(), buffer.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return make_error("cannot read " + name + ": " + errno_text(errno));
    if (n == 0) break;
    crypto_generichash_update(&state, buffer.data(), static_cast<std::size_t>(n));
  }
  std::array<unsigned char, 64> hash{};
  crypto_generichash_final(&state, hash.data(), hash.size());
  return hash;
}

}  // namespace

Status verify_bytes(const PublicKey& key, const Signature& signature, std::string_view data) {
  if (!sodium_ready()) return make_error("libsodium cannot be initialised");
  if (auto id = check_key_id(key, signature); !id) return id;
  const auto* bytes = reinterpret_cast<const unsigned char*>(data.data());
  int rc = 0;
  if (signature.algorithm_ == Algorithm::Prehashed) {
    std::array<unsigned char, 64> hash{};
    crypto_generichash(hash.data(), hash.size(), bytes, data.size(), nullptr, 0);
    rc = crypto_sign_verify_detached(signature.signature_.data(), hash.data(), hash.size(),
                                     key.key().data());
  } else {
    rc = crypto_sign_verify_detached(signature.signature_.data(), bytes, data.size(),
                                     key.key().data());
  }
  if (rc != 0) return bad_signature();
  return check_global_signature(key, signature.signature_, signature.trusted_comment_,
                                signature.global_signature_);
}

Status check_trusted_field(const Signature& signature, std::string_view name,
                           std::string_view value) {
  std::optional<std::string_view> found;
  std::string_view rest = signature.trusted_comment();
  while (!rest.empty()) {
    const auto end = std::min(rest.find_first_of(" \t"), rest.size());
    const std::string_view field = rest.substr(0, end);
    rest.remove_prefix(std::min(end + 1, rest.size()));
    if (field.size() <= name.size() || field[name.size()] != ':' || !field.starts_with(name)) {
      continue;
    }
    // Two values for one name: whichever we took, the signer may have meant the other.
    if (found) return make_error("the signature names its " + std::string(name) + " twice");
    found = field.substr(name.size() + 1);
  }
  if (!found) return make_error("the signature names no " + std::string(name));
  if (*found != value) {
    return make_error("the signature is for " + std::string(name) + " " + std::string(*found) +
                      ", not " + std::string(value));
  }
  return {};
}

Status verify_file(const PublicKey& key, const Signature& signature,
                   const std::filesystem::path& path) {
  if (!sodium_ready()) return make_error("libsodium cannot be initialised");
  // A foreign key is refused before a byte of a possibly large file is read.
  if (auto id = check_key_id(key, signature); !id) return id;

  const std::string name = path.string();
  const FileHandle file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (file.fd() < 0) return make_error("cannot open " + name + ": " + errno_text(errno));
  struct stat st {};
  if (::fstat(file.fd(), &st) != 0) {
    return make_error("cannot inspect " + name + ": " + errno_text(errno));
  }
  if (!S_ISREG(st.st_mode)) return make_error(name + " is not a regular file");

  int rc = 0;
  if (signature.algorithm_ == Algorithm::Prehashed) {
    ::posix_fadvise(file.fd(), 0, 0, POSIX_FADV_SEQUENTIAL);
    auto hash = blake2b_of_stream(file.fd(), name);
    if (!hash) return Error{hash.error()};
    rc = crypto_sign_verify_detached(signature.signature_.data(), hash->data(), hash->size(),
                                     key.key().data());
  } else if (st.st_size == 0) {
    rc = crypto_sign_verify_detached(signature.signature_.data(), nullptr, 0, key.key().data());
  } else {
    // Ed25519 needs the whole message at once. A mapping gives it without a heap copy: its pages
    // are clean page cache that the kernel can drop. Our files are written to a temporary name
    // and renamed, never truncated in place, so the mapping cannot lose its pages under us.
    const auto size = static_cast<std::size_t>(st.st_size);
    void* map = ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE, file.fd(), 0);
    if (map == MAP_FAILED) return make_error("cannot map " + name + ": " + errno_text(errno));
    ::madvise(map, size, MADV_SEQUENTIAL);
    rc =
        crypto_sign_verify_detached(signature.signature_.data(),
                                    static_cast<const unsigned char*>(map), size, key.key().data());
    ::munmap(map, size);
  }
  if (rc != 0) return bad_signature();
  return check_global_signature(key, signature.signature_, signature.trusted_comment_,
                                signature.global_signature_);
}

}  // namespace norvu_lib::minisign
