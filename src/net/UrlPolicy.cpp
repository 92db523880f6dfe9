#include "net/UrlPolicy.h"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <netinet/in.h>

#include <algorithm>
#include <cctype>
#include <memory>

namespace {

struct UrlFree {
  void operator()(CURLU* u) const { curl_url_cleanup(u); }
};

// One part of a parsed URL; empty when it has none.
std::string part(CURLU* url, CURLUPart which) {
  char* text = nullptr;
  if (curl_url_get(url, which, &text, 0) != CURLUE_OK || !text) return {};
  std::string out = text;
  curl_free(text);
  return out;
}

std::string lower(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return char(std::tolower(c)); });
  return text;
}

// A literal loopback address, or the name that libcurl itself resolves to one.
bool isLoopbackHost(const std::string& host) {
  if (lower(host) == "localhost") return true;
  if (host.size() > 2 && host.front() == '[' && host.back() == ']') {
    in6_addr v6{};
    return inet_pton(AF_INET6, host.substr(1, host.size() - 2).c_str(), &v6) == 1 && IN6_IS_ADDR_LOOPBACK(&v6);
  }
  in_addr v4{};
  return inet_pton(AF_INET, host.c_str(), &v4) == 1 && (ntohl(v4.s_addr) >> 24) == 127;
}

// Scheme, host and port of an absolute URL; empty when it does not parse.
struct Origin {
  std::string scheme, host, port;
  bool operator==(const Origin&) const = default;
};
Origin originOf(const std::string& url) {
  std::unique_ptr<CURLU, UrlFree> parsed(curl_url());
  if (!parsed || curl_url_set(parsed.get(), CURLUPART_URL, url.c_str(), 0) != CURLUE_OK) return {};
  char* port = nullptr;
  if (curl_url_get(parsed.get(), CURLUPART_PORT, &port, CURLU_DEFAULT_PORT) != CURLUE_OK || !port) return {};
  Origin origin{lower(part(parsed.get(), CURLUPART_SCHEME)), lower(part(parsed.get(), CURLUPART_HOST)), port};
  curl_free(port);
  return origin;
}

}  // namespace

namespace UrlPolicy {

bool sameOrigin(const std::string& a, const std::string& b) {
  const Origin first = originOf(a);
  return !first.host.empty() && first == originOf(b);
}

bool isAllowed(const std::string& url) {
  std::unique_ptr<CURLU, UrlFree> parsed(curl_url());
  if (!parsed || curl_url_set(parsed.get(), CURLUPART_URL, url.c_str(), 0) != CURLUE_OK) return false;
  const std::string scheme = lower(part(parsed.get(), CURLUPART_SCHEME));
  const std::string host = part(parsed.get(), CURLUPART_HOST);
  if (host.empty()) return false;
  // libcurl forgives "https:/host" and "https:///host"; other readers see no host there.
  const std::string::size_type authority = scheme.size() + 3;
  if (url.size() <= authority || lower(url.substr(0, authority)) != scheme + "://" || url[authority] == '/') return false;
  if (scheme == "https") return true;
  return scheme == "http" && isLoopbackHost(host);
}

}  // namespace UrlPolicy
