#pragma once

// SSH public keys and SSHSIG signatures (the detached signatures that
// `ssh-keygen -Y sign` writes), checked with OpenSSL.
//
// A signature that verifies only proves that the key inside it signed the
// message. Whether that key may sign for someone is the caller's question:
// compare the returned fingerprint with the signer's registered keys, or use
// the *_by functions, which take the set of allowed keys and refuse any
// other.
//
// Verified key types: ssh-ed25519, ecdsa-sha2-nistp256, ssh-rsa (with
// rsa-sha2-256 or rsa-sha2-512 signatures; SHA-1 ssh-rsa signatures are
// refused), sk-ssh-ed25519@openssh.com and
// sk-ecdsa-sha2-nistp256@openssh.com (which must assert user presence).

#include <set>
#include <span>
#include <string>
#include <string_view>

#include "core/bytes.h"
#include "core/error.h"

namespace trov::object {

// A public key as one line of a .pub file: "<algorithm> <base64> [comment]".
struct SshPublicKey {
  // The SSH algorithm name: the key type inside the blob, or rsa-sha2-256 /
  // rsa-sha2-512 when the line names that hash for an RSA key.
  std::string algorithm;
  // The key in its SSH wire encoding.
  Bytes blob;
  // The text after the Base64 field; may be empty.
  std::string comment;

  std::string fingerprint() const;
  // "<algorithm> <base64>", then " <comment>" when there is one.
  std::string to_openssh_line() const;
};

// Parses one OpenSSH public-key line (white space around it is ignored).
// The key types read are those above plus ssh-dss and ECDSA on P-384 and
// P-521. Failures are CoreError::Invalid with a description.
CoreResult<SshPublicKey> parse_openssh_public_key(std::string_view line);

// Passes a key whose signatures verify_ssh_signature can check; otherwise
// CoreError::Invalid saying why signatures by it are refused (ssh-dss, ECDSA
// on P-384 or P-521, RSA outside 1024 to 16384 bits).
CoreResult<void> check_signing_key(const SshPublicKey& key);

// OpenSSH's SHA-256 fingerprint of a wire-encoded key:
// "SHA256:" + unpadded Base64 of the digest.
std::string ssh_fingerprint(BytesView key_blob);

// The fields of an armored SSHSIG signature.
struct SshSignature {
  Bytes public_key;  // wire encoding of the signer's key
  std::string sig_namespace;
  Bytes reserved;
  std::string hash_algorithm;  // "sha256" or "sha512" for signatures that verify
  Bytes signature;             // wire encoding of the signature

  std::string fingerprint() const { return ssh_fingerprint(public_key); }
};

// Trims white space, removes the "SSH SIGNATURE" armor and decodes the
// SSHSIG structure. Failures are CoreError::Signature.
CoreResult<SshSignature> parse_ssh_signature(std::string_view armored);

// Verifies the signature over `message` in namespace `ns` with the key it
// carries, and gives that key's fingerprint. A namespace other than `ns`
// fails with "signature namespace is {}, expected {}". Every failure is
// CoreError::Signature.
CoreResult<std::string> verify_ssh_signature(std::string_view ns, BytesView message, std::string_view armored);

// Tries each candidate in order; gives the fingerprint of the first that
// verifies, else the last failure. No candidates: "nothing to verify against".
CoreResult<std::string> verify_any_payload(std::string_view ns, std::span<const std::string> candidates,
                                           std::string_view armored);

// The keys a caller trusts for one signer, held by fingerprint.
class AllowedKeys {
 public:
  void add_fingerprint(std::string fingerprint) { fingerprints_.insert(std::move(fingerprint)); }
  void add_key(const SshPublicKey& key) { fingerprints_.insert(key.fingerprint()); }
  // Adds the key of one OpenSSH public-key line.
  CoreResult<void> add_public_key_line(std::string_view line);

  bool contains(std::string_view fingerprint) const { return fingerprints_.contains(fingerprint); }
  bool empty() const { return fingerprints_.empty(); }

 private:
  std::set<std::string, std::less<>> fingerprints_;
};

// As verify_ssh_signature, and the signing key must be one of `allowed`:
// otherwise "signing key {} is not an allowed key" (checked after the
// namespace and before any candidate is tried).
CoreResult<std::string> verify_ssh_signature_by(const AllowedKeys& allowed, std::string_view ns, BytesView message,
                                                std::string_view armored);
CoreResult<std::string> verify_any_payload_by(const AllowedKeys& allowed, std::string_view ns,
                                              std::span<const std::string> candidates, std::string_view armored);

}  // namespace trov::object
