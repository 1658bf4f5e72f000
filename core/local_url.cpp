/*
 * Judges from the text alone, with no name lookup, whether a host or http URL means this machine:
 * is_local_url cuts the host out and is_local_host judges it.
 */
#include "core/local_url.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <string>

namespace trov {

bool is_local_host(std::string_view host) {
  if (host.starts_with("[")) {
    if (host.size() < 2 || host.back() != ']') return false;
    // inet_pton needs a terminated string, which a view does not promise, so the text is copied.
    std::string inner(host.substr(1, host.size() - 2));
    in6_addr a6{};
    if (::inet_pton(AF_INET6, inner.c_str(), &a6) != 1) return false;
    if (IN6_IS_ADDR_LOOPBACK(&a6)) return true;
    // An IPv4 loopback address written as IPv6.
    return IN6_IS_ADDR_V4MAPPED(&a6) && a6.s6_addr[12] == 127;
  }
  std::string lower(host);
  for (char& ch : lower)
    if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch - 'A' + 'a');
  if (lower == "localhost") return true;
  in_addr a4{};
  // inet_pton takes only the dotted-quad form: "127.1" and "127.0.0.1.example" are no literals.
  if (::inet_pton(AF_INET, lower.c_str(), &a4) != 1) return false;
  return (ntohl(a4.s_addr) >> 24) == 127;
}

bool is_local_url(std::string_view url) {
  if (!url.starts_with("http://")) return false;
  std::string_view rest = url.substr(7);
  std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
  if (size_t at = authority.rfind('@'); at != std::string_view::npos) authority = authority.substr(at + 1);
  if (authority.starts_with("[")) {
    size_t close = authority.find(']');
    if (close == std::string_view::npos) return false;
    std::string_view after = authority.substr(close + 1);
    if (!after.empty() && after.front() != ':') return false;
    return is_local_host(authority.substr(0, close + 1));
  }
  return is_local_host(authority.substr(0, authority.find(':')));
}

}  // namespace trov
