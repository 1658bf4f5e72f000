/*
 * Identifies an SSH private key and confirms that it is registered with the server before it is
 * used for signing. The key file is checked locally first, then ssh-keygen computes its
 * fingerprint, and that is compared with the fingerprints the server lists. A separate reader at
 * the end turns an already parsed JSON value into a project move.
 */
#include "lib/work/signing.h"

#include <fmt/format.h>

#include <filesystem>

#include "lib/api/body.h"
#include "core/expected.h"
#include "core/names.h"
#include "core/utf8.h"
#include "lib/ctx.h"
#include "platform/fs.h"
#include "platform/process.h"

namespace trov::automation {

namespace {

constexpr std::string_view kKeyFileHint = "pass the private key file (e.g. ~/.ssh/id_ed25519)";

// What ssh-keygen wrote to standard error, as a message shows it.
std::string said(const std::string& err) { return std::string(trim_white_space(lossy_utf8(err))); }

}  // namespace

client::Result<std::string> key_fingerprint(std::string_view key_path) {
  auto ran = platform::process::run({"ssh-keygen", "-l", "-E", "sha256", "-f", std::string(key_path)});
  // A program that could not be started gets the install hint, while a failure after it started is
  // reported as an I/O error.
  if (!ran && !ran.error().started)
    return std::unexpected(client::Error::user(fmt::format("cannot run ssh-keygen: {}", ran.error().code.message()),
                                               "install OpenSSH (ssh-keygen signs attestations and tags)"));
  if (!ran) return std::unexpected(client::Error::io(ran.error().code).context("running ssh-keygen"));
  // "<bits> SHA256:<digest> <comment> (<type>)": the second word.
  std::string words = collapse_white_space(lossy_utf8(ran->out));
  // Stays empty when the output has no space, which leads to the "not an SSH key" error. From "256
  // SHA256:abc me (ED25519)" it becomes "SHA256:abc". It is a view into words, so the return below
  // copies it.
  std::string_view second;
  if (size_t first = words.find(' '); first != std::string::npos) {
    second = std::string_view(words).substr(first + 1);
    second = second.substr(0, second.find(' '));
  }
  if (ran->exit_code == 0 && second.size() >= 7 && second.starts_with("SHA256:")) return std::string(second);
  return std::unexpected(
      client::Error::user(fmt::format("{} is not an SSH key: {}", key_path, said(ran->err)), std::string(kKeyFileHint)));
}

client::Result<std::vector<KeyInfo>> list_keys(const ctx::Ctx& ctx) {
  auto c = TROV_TRY(ctx::client(ctx));
  return api::read_body<std::vector<KeyInfo>>(TROV_TRY(c->get("/keys")));
}

// Returns the absolute path together with the server's entry for the key. The local checks come
// first, so a wrong file is refused before the server is asked.
client::Result<SigningKey> check_signing_key(const ctx::Ctx& ctx, std::string_view key_path) {
  namespace fs = std::filesystem;
  std::error_code ec;
  fs::path full;
  // Joining an empty path would give the directory itself, so it is refused explicitly. A relative
  // path is taken from ctx.dir: `../k/id` in /w/app becomes /w/k/id; an absolute one replaces the
  // directory.
  if (key_path.empty()) ec = std::make_error_code(std::errc::invalid_argument);
  else full = fs::absolute(ctx.dir / fs::path(key_path), ec);
  if (ec) return std::unexpected(client::Error::io(ec).context(fmt::format("resolving {}", key_path)));
  // As the system's full-path conversion gives it: "." and ".." taken out by
  // their names, links left alone.
  std::string path = full.lexically_normal().string();
  auto text = platform::read_file(path);
  if (!text) return std::unexpected(client::Error::io(text.error()).context(fmt::format("reading {}", path)));
  if (!is_utf8(*text))
    return std::unexpected(client::Error::io(std::make_error_code(std::errc::illegal_byte_sequence))
                               .context(fmt::format("reading {}", path)));
  // ssh-keygen also prints a fingerprint for a public key file, so the fingerprint alone would not
  // reveal that the .pub was passed.
  if (text->find("PRIVATE KEY") == std::string::npos)
    return std::unexpected(client::Error::user(fmt::format("{} is not a private key", path),
                                               "pass the private key (e.g. ~/.ssh/id_ed25519, not the .pub)"));
  std::string fingerprint = TROV_TRY(key_fingerprint(path));
  for (KeyInfo& key : TROV_TRY(list_keys(ctx)))
    if (key.fingerprint == fingerprint) return SigningKey{std::move(path), std::move(key)};
  return std::unexpected(client::Error(unregistered_key_error(fingerprint, path)));
}

// Only builds the message. The hint appends .pub to the given path, so it expects the private
// key's path.
client::UserError unregistered_key_error(std::string_view fingerprint, std::string_view key_path) {
  return client::UserError::make(fmt::format("{} is not one of your signing keys", fingerprint),
                                 fmt::format("register it first: `trov key add {}.pub`", key_path));
}

}  // namespace trov::automation

namespace trov::project_move {

// Writes the value out as text and parses that again, so the reading follows the same rules as for
// a whole document.
json::Result<ProjectMove> read_project_move(json::Value value) {
  auto r = json::from_str<ProjectMove>(json::to_string(value));
  if (!r) {
    // The value was not read from a document of its own: its place there
    // means nothing to the caller.
    auto e = std::move(r).error();
    e.clear_position();
    return std::unexpected(std::move(e));
  }
  return r;
}

}  // namespace trov::project_move
