#pragma once
// The one rule for where the application may send a request: https to a named host, or plain
// http to this machine only (127.0.0.0/8, ::1, "localhost"), so that a key or a download never
// travels in the clear. The URL is read with libcurl's own parser, the one that then connects,
// so the rule and the connection can never disagree on the host. No Qt; any thread.
#include <string>

namespace UrlPolicy {

// True for an absolute URL of the form "https://host…" or "http://<loopback host>…". A URL
// without a host ("https:///path"), with another scheme, or that does not parse is refused.
bool isAllowed(const std::string& url);

// True when both absolute URLs name the same server: the same scheme, host (letters in any case)
// and port (a default port written out or not). False when either does not parse.
bool sameOrigin(const std::string& a, const std::string& b);

}  // namespace UrlPolicy
