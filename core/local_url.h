#pragma once

// Whether an address names this machine, for the few places where plain
// http is allowed because nothing leaves it: the host "localhost" (any
// letter case) or a loopback IP literal (127.0.0.0/8 in dotted-quad form,
// ::1, or an IPv4 loopback address written as IPv6). Any other text,
// including names that only begin like one ("127.evil.example"), is not
// local.

#include <string_view>

namespace trov {

// A URL's host as written in it (IPv6 in brackets).
bool is_local_host(std::string_view host);

// An http:// URL whose host is local. User info before an "@" is skipped
// (it does not change where the request goes); https:// and any other
// scheme give false.
bool is_local_url(std::string_view url);

}  // namespace trov
