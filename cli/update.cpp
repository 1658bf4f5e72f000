/*
 * Finds, downloads and installs releases over HTTP. install is the full path: it locates the
 * running executable, checks the base address, reads a release description through fetch_release,
 * picks the asset for this platform, downloads it into memory, compares size and digest, and only
 * then hands the bytes to replace_executable. check stops after the description and compares
 * versions. Descriptions and downloads both go through http_get, which turns one transport request
 * into a GetResult and lets callbacks refuse a status or cut a body short.
 */
#include "cli/update.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <mutex>
#include <system_error>

#include "api/read.h"
#include "core/build_info.h"
#include "core/expected.h"
#include "core/hash.h"
#include "core/json.h"
#include "core/quote.h"
#include "lib/account.h"
#include "lib/api/release.h"
#include "lib/transport.h"
#include "lib/http_client.h"

namespace trov::cli::update {

namespace fs = std::filesystem;

// Callers append "/latest.json" and the like to the result, so a slash left at the end would be
// doubled in the address.
std::string releases_base(const parser::Env& env) {
  std::string base;
  if (auto it = env.find("TROV_RELEASES_URL"); it != env.end() && !it->second.empty()) base = it->second;
  else base = std::string(kDefaultReleases);
  while (!base.empty() && base.back() == '/') base.pop_back();
  return base;
}

CommandResult<void> check_base(std::string_view base) {
  auto starts = [&](std::string_view p) { return base.substr(0, p.size()) == p; };
  if (starts("https://")) return {};
  if (account::is_local_url(base)) return {};
  return std::unexpected(CommandError(
      UserError::make("the release location (TROV_RELEASES_URL) is not an https address",
                      "set TROV_RELEASES_URL to an https:// address, or unset it for the built-in one")));
}

bool is_version(std::string_view t) {
  while (!t.empty() && t.front() == 'v') t.remove_prefix(1);
  // The first hyphen splits the text, so later ones belong to the pre-release: "v1.4.0-rc-1" gives
  // nums "1.4.0" and pre "rc-1". Without a hyphen, substr(0, npos) takes the whole text.
  size_t dash = t.find('-');
  std::string_view nums = t.substr(0, dash);
  // With a leading dot refused here, the loop meets a dot only at i >= 1, so nums[i - 1] stays in
  // range. "1..2" passes this line and fails in the loop.
  if (nums.empty() || nums.front() == '.' || nums.back() == '.') return false;
  for (size_t i = 0; i < nums.size(); ++i) {
    char c = nums[i];
    if (c == '.') {
      if (nums[i - 1] == '.') return false;
    } else if (c < '0' || c > '9') {
      return false;
    }
  }
  if (dash == std::string_view::npos) return true;
  std::string_view pre = t.substr(dash + 1);
  if (pre.empty() || pre.front() == '.' || pre.find("..") != std::string_view::npos) return false;
  for (char c : pre) {
    bool ok = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '.' || c == '-';
    if (!ok) return false;
  }
  return true;
}

// The reader's error is reduced to its display text, to which fetch_release adds the address it
// was reading.
CommandResult<Release> read_release(std::string_view body) {
  auto r = api::read_client<Release>(body);
  if (!r) return std::unexpected(CommandError::other(r.error().display()));
  return std::move(*r);
}

namespace {

// One blocking GET. `on_status` sees the status before any body byte;
// `on_chunk` each piece of the body; either may stop the transfer.
struct Get {
  std::string url;
  std::chrono::milliseconds limit;
  std::function<bool(long status)> on_status;
  std::function<bool(std::string_view chunk)> on_chunk;
};

// `status` stays 0 and `error` holds the reason while `transport_ok` is false, so callers test
// `transport_ok` before they judge the status.
struct GetResult {
  long status = 0;
  bool transport_ok = false;
  bool stopped = false;  // a callback ended the transfer
  std::string error;
};

// One GET through the client's HTTP transport (its TLS settings, no
// redirects).
GetResult http_get(const Get& get) {
  GetResult r;
  transport::Options o;
  o.user_agent = client::user_agent();
  // Plain http gets this far only for a local base, because fetch_latest and install both run
  // check_base before a request is made.
  o.tls = get.url.starts_with("https://");
  // The release server: the system's roots and TLS 1.2 or 1.3; the
  // request's own limit bounds the connection too.
  o.tls13_only = false;
  o.connect_timeout = get.limit;
  auto transport = transport::Transport::make(std::move(o));
  if (!transport) {
    r.error = transport.error().display();
    return r;
  }
  transport::Request req;
  req.url = get.url;
  req.timeout = get.limit;
  // Remembers whether on_start ran, so that on_status is asked once per answered request: there,
  // or after send returns.
  bool status_seen = false;
  req.on_start = [&](const transport::Response& head) {
    status_seen = true;
    if (get.on_status && !get.on_status(head.status)) r.stopped = true;
  };
  // A status refused in on_start takes effect here: the first chunk is turned down before on_chunk
  // sees it, so an error page never mixes with the wanted bytes.
  req.on_body = [&](std::string_view chunk) {
    if (r.stopped) return false;
    if (get.on_chunk && !get.on_chunk(chunk)) {
      r.stopped = true;
      return false;
    }
    return true;
  };
  auto resp = transport->send(req);
  if (!resp) {
    r.error = resp.error().text;
    return r;
  }
  r.transport_ok = true;
  r.status = resp->status;
  // An error status, or an empty body, never reached the body callbacks.
  if (!status_seen && get.on_status && !get.on_status(r.status)) r.stopped = true;
  return r;
}

bool success(long status) { return status >= 200 && status <= 299; }

// Fetches and reads a release description.
CommandResult<Release> fetch_release(const std::string& url, std::chrono::milliseconds limit,
                                     const std::function<CommandError(long)>& on_bad_status) {
  // A release description is a few lines of JSON; a longer answer is not one.
  constexpr size_t kMaxDescription = size_t{1} << 20;
  std::string body;
  bool too_long = false;
  // `body` never grows past the cap, so the subtraction cannot wrap. With 1,048,000 bytes held, a
  // chunk of 576 still fits and one of 577 sets too_long.
  Get get{url, limit, [](long s) { return success(s); },
          [&](std::string_view c) {
            if (c.size() > kMaxDescription - body.size()) {
              too_long = true;
              return false;
            }
            body.append(c);
            return true;
          }};
  GetResult r = http_get(get);
  if (!r.transport_ok)
    return std::unexpected(CommandError(UserError::make(fmt::format("could not reach {}: {}", url, r.error),
                                                        "check your connection, or try again later")));
  if (!success(r.status)) return std::unexpected(on_bad_status(r.status));
  if (too_long)
    return std::unexpected(
        CommandError::other(fmt::format("reading {}: a release description is at most 1 MiB", url)));
  auto release = read_release(body);
  if (!release) return std::unexpected(std::move(release.error()).context(fmt::format("reading {}", url)));
  return release;
}

}  // namespace

CommandResult<Release> fetch_latest(std::string_view base, std::chrono::milliseconds limit) {
  TROV_TRY(check_base(base));
  std::string url = fmt::format("{}/latest.json", base);
  return fetch_release(url, limit, [&](long status) {
    return CommandError(UserError::make(fmt::format("{} answered {}", url, status), "no release is published there yet"));
  });
}

// `newer` and `available` are kept apart because a release can be out without a build for this
// platform; callers word the two cases differently.
CommandResult<UpdateCheck> check(std::string_view base, std::chrono::milliseconds limit) {
  Release r = TROV_TRY(fetch_latest(base, limit));
  UpdateCheck c;
  c.current = build::version;
  c.target = build::target;
  c.latest = r.version;
  c.newer = version_is_newer(c.latest, c.current);
  c.available = find_release_asset(r, build::target) != nullptr;
  return c;
}

std::error_code plain_rename(const fs::path& from, const fs::path& to) {
  std::error_code ec;
  fs::rename(from, to, ec);
  return ec;
}

// Writes the bytes to a hidden file beside the executable, moves the executable aside, then moves
// the new file into its place. For "trov" these are ".trov.new" and ".trov.old". Sharing one
// directory keeps each rename within it, where it swaps a name without copying data. Until the
// first rename, a failure leaves the executable untouched; after success the ".old" file stays
// behind.
CommandResult<void> replace_executable(const fs::path& exe, std::string_view bytes, const RenameFn& rename) {
  fs::path dir = exe.parent_path();
  if (dir.empty())
    return std::unexpected(CommandError(UserError::make("cannot tell where this binary is", "reinstall it")));
  std::string name = exe.filename().string();
  if (name.empty()) name = "trov";
  fs::path fresh = dir / fmt::format(".{}.new", name);
  fs::path old = dir / fmt::format(".{}.old", name);
  auto cannot_write = [&](std::string why) {
    return std::unexpected(CommandError(
        UserError::make(fmt::format("cannot write to {}: {}", dir.string(), why),
                        "rerun the installer, or run `trov update` as someone who can write there")));
  };
  // The new file takes the old one's permissions (executable bits included).
  mode_t mode = 0755;
  struct stat st;
  // The mask keeps the permission bits and drops the file type; if stat fails, 0755 stands.
  if (::stat(exe.c_str(), &st) == 0) mode = st.st_mode & 07777;
  // The umask can clear bits of `mode` on creation, and a leftover file keeps its own mode, which
  // is why chmod follows once the data is written. With umask 022, 0775 would be created as 0755.
  int fd = ::open(fresh.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  if (fd < 0) return cannot_write(std::strerror(errno));
  size_t off = 0;
  // write may take only part of the data or be interrupted by a signal; `off` counts what has been
  // written, so the loop resumes from there.
  while (off < bytes.size()) {
    ssize_t n = ::write(fd, bytes.data() + off, bytes.size() - off);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // The text is taken before close and remove, since either may overwrite errno.
      std::string why = std::strerror(errno);
      ::close(fd);
      std::error_code ec;
      fs::remove(fresh, ec);
      return cannot_write(why);
    }
    off += static_cast<size_t>(n);
  }
  // The data must reach the disk before the renames; otherwise a crash could leave the
  // executable's name on an incomplete file.
  if (::fsync(fd) != 0 || ::close(fd) != 0) {
    std::string why = std::strerror(errno);
    std::error_code ec;
    fs::remove(fresh, ec);
    return cannot_write(why);
  }
  ::chmod(fresh.c_str(), mode);
  std::error_code ec;
  fs::remove(old, ec);
  // Renaming a running executable is allowed and leaves the process on the same file, while
  // opening it for writing fails on Linux with "text file busy".
  if (auto e = rename(exe, old)) {
    fs::remove(fresh, ec);
    return std::unexpected(CommandError::io(e).context(fmt::format("renaming {} to {}", exe.string(), old.string())));
  }
  if (auto e = rename(fresh, exe)) {
    fs::remove(fresh, ec);
    // Put the running executable back where it was.
    rename(old, exe);
    return std::unexpected(CommandError(
        UserError::make(fmt::format("cannot replace {}: {}", exe.string(), e.message()), "rerun the installer")));
  }
  return {};
}

CommandResult<fs::path> running_executable() {
  std::error_code ec;
  fs::path p = fs::read_symlink("/proc/self/exe", ec);
  if (ec) return std::unexpected(CommandError::io(ec).context("finding the running executable"));
  // The link target may no longer exist, for example when the file was deleted while running;
  // canonical then fails and the link's own text is returned.
  fs::path c = fs::canonical(p, ec);
  return ec ? p : c;
}

CommandResult<UpdateOutcome> install(std::string_view base_view, const std::optional<std::string>& to, bool force,
                                     const Progress& progress) {
  std::string base(base_view);
  fs::path exe = TROV_TRY(running_executable());
  // Needed here as well as in fetch_latest, because the `--to` branch calls fetch_release
  // directly.
  TROV_TRY(check_base(base));
  Release release;
  if (to) {
    if (!is_version(*to))
      return std::unexpected(CommandError(
          UserError::make(fmt::format("{} is not a release version", trov::quoted(*to)), "write it like `--to 0.2.8`")));
    // is_version accepts leading "v"s but the address is built without them: "v0.2.8" asks for
    // "0.2.8/release.json".
    std::string asked = *to;
    while (!asked.empty() && asked.front() == 'v') asked.erase(0, 1);
    std::string url = fmt::format("{}/{}/release.json", base, asked);
    release = TROV_TRY(fetch_release(url, std::chrono::seconds(600), [&](long) {
      return CommandError(UserError::make(fmt::format("no release {} at {}", asked, base),
                                          "`trov update` moves to the newest one"));
    }));
  } else {
    release = TROV_TRY(fetch_latest(base, std::chrono::seconds(20)));
  }
  UpdateOutcome out;
  out.from = build::version;
  out.path = exe;
  // An explicit version may go backwards, the default may not. Running 0.3.0, `--to 0.2.8`
  // installs the older one, while a latest of 0.2.8 changes nothing. The same version is taken
  // only with `force`.
  bool take = force || (release.version != build::version && (to || version_is_newer(release.version, build::version)));
  if (!take) {
    out.to = build::version;
    return out;
  }
  const ReleaseAsset* asset = find_release_asset(release, build::target);
  if (!asset)
    return std::unexpected(CommandError(UserError::make(
        fmt::format("release {} has no build for {}", release.version, build::target),
        "build and install it from its source: `scripts/build trov`, then copy `build/trov` over this binary")));
  std::string url = fmt::format("{}/{}/{}", base, release.version, asset->file);
  // The declared size comes from the description, so the memory reserved up front is capped at 1
  // GiB; a larger file still grows the string as chunks arrive.
  constexpr uint64_t kReserveCap = uint64_t{1} << 30;
  std::string bytes;
  bytes.reserve(static_cast<size_t>(std::min(asset->size, kReserveCap)));
  bool too_long = false;
  // The status callback reports progress at 0 before any chunk is added, and a refused status
  // reports none. `bytes` never exceeds asset->size, so the subtraction in the chunk callback
  // cannot wrap.
  Get get{url, std::chrono::seconds(600),
          [&](long status) {
            if (!success(status)) return false;
            if (progress) progress(release.version, 0, asset->size);
            return true;
          },
          [&](std::string_view chunk) {
            // Never take more than the description declared.
            if (chunk.size() > asset->size - bytes.size()) {
              too_long = true;
              return false;
            }
            bytes.append(chunk);
            if (progress) progress(release.version, bytes.size(), asset->size);
            return true;
          }};
  GetResult r = http_get(get);
  if (!r.transport_ok)
    return std::unexpected(CommandError::other(fmt::format("downloading {}: {}", url, r.error)));
  if (!success(r.status))
    return std::unexpected(
        CommandError(UserError::make(fmt::format("{} answered {}", url, r.status), "try again later")));
  if (too_long)
    return std::unexpected(CommandError(
        UserError::make(fmt::format("{} sent more than the {} bytes its release lists", url, asset->size),
                        "nothing was changed; try again")));
  std::string digest = hash::to_hex(hash::blob_id(std::string_view(bytes)));
  std::string want = asset->sha256;
  // The digests are compared as text, so upper-case hex in the description is lowered first.
  for (auto& c : want) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  // The size test also catches a download that ended early, which too_long does not cover. Nothing
  // on disk has been touched yet, so the message can say that nothing was changed.
  if (bytes.size() != asset->size || digest != want)
    return std::unexpected(CommandError(UserError::make(
        fmt::format("{} does not match its checksum (got {}, {} bytes)", url, digest, bytes.size()),
        "nothing was changed; try again")));
  TROV_TRY(replace_executable(exe, bytes));
  out.replaced = true;
  out.to = release.version;
  return out;
}

}  // namespace trov::cli::update
