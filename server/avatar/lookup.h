#pragma once

// Avatar pictures taken from a GitHub or an X account: where the lookups go,
// the client that makes them (https only, a few redirects to known picture
// hosts, bounded in time and size) and the download of one picture.

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "server/api/error.h"

namespace trov::avatar {

inline constexpr std::string_view kGithubBase = "https://github.com";
inline constexpr std::string_view kXApiBase = "https://api.x.com";
inline constexpr std::string_view kXProxy = "https://unavatar.io/x";
inline constexpr uint64_t kDownloadLimit = 5242880;
inline constexpr int kMaxRedirects = 3;

struct AvatarSources {
  std::string github_base;
  std::string x_api_base;
  std::optional<std::string> x_bearer_token;
  std::optional<std::string> x_proxy;
  std::optional<std::string> x_proxy_key;
  // Hosts that may be spoken to over plain http: only a loopback address
  // that one of the bases above names with http (a stand-in service in
  // tests); empty with the built-in bases.
  std::vector<std::string> plain_http_hosts;
};

// An environment value trimmed; unset, not UTF-8 or empty counts as absent.
std::optional<std::string> env_setting(const char* name);
// The bases are fixed, except that TROV_AVATAR_GITHUB_BASE and
// TROV_AVATAR_X_API_BASE stand them in for a local service; the X settings
// come from TROV_X_BEARER_TOKEN, TROV_AVATAR_X_PROXY ("off": none) and
// TROV_AVATAR_X_PROXY_KEY. Read afresh for every avatar request.
AvatarSources sources_from_env();

// The host part of a base URL: after "://", before any "/", "?" or "#",
// after the last "@", before the first ":".
std::string base_host(std::string_view base);
// Whether a URL may be fetched at all: https, or plain http to a host of
// `plain_http_hosts`.
bool served_safely(const AvatarSources& sources, std::string_view url);
// Whether to follow a redirect to `target` after `followed` redirects of
// the same request: at most three, each to a picture host or a configured
// base host. The client then checks the target's scheme like the first URL's.
bool may_follow_redirect(const AvatarSources& sources, int followed, std::string_view target);

// One client per lookup.
class ImportClient {
 public:
  ~ImportClient();
  struct Reply {
    long status = 0;
    std::string body;  // read only for a 2xx status
  };
  enum class Failure { NotHttps, Unreachable, TimedOut, BrokeOff, TooLarge };
  struct Failed {
    Failure kind;
    std::string text;  // the client's description
  };
  // GET with the headers ("Name: value"); a 2xx body above `limit` (declared
  // or streamed) fails with TooLarge. A redirect that may not be followed
  // is the answer itself. The Authorization header goes to the first host
  // only.
  std::expected<Reply, Failed> get(const std::string& url, const std::vector<std::string>& headers, uint64_t limit);

 private:
  friend std::expected<std::unique_ptr<ImportClient>, ApiError> import_client(const AvatarSources& sources);
  ImportClient() = default;
  void* curl_ = nullptr;
  AvatarSources sources_;
};
std::expected<std::unique_ptr<ImportClient>, ApiError> import_client(const AvatarSources& sources);

struct DownloadOutcome {
  enum Kind { Picture, Gone, Failed } kind = Failed;
  std::string bytes;   // Picture
  std::string reason;  // Failed: lower case, no final stop
};
// Holds one picture permit from before the request until the outcome.
DownloadOutcome download_picture(const AvatarSources& sources, ImportClient& client, const std::string& url,
                                 const std::optional<std::string>& proxy_key);

// 502 `avatar_unavailable` "Could not get the picture from {label}: {reason}.".
ApiError avatar_unavailable(std::string_view label, std::string_view reason);

std::expected<std::string, ApiError> check_github_name(std::string_view text);
std::expected<std::string, ApiError> fetch_github_picture(const AvatarSources& sources, std::string_view name);
std::expected<std::string, ApiError> check_x_handle(std::string_view text);
std::expected<std::string, ApiError> fetch_x_picture(const AvatarSources& sources, std::string_view handle);

}  // namespace trov::avatar
