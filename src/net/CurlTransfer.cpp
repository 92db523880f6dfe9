/*
 * Keeps one libcurl easy handle and its header list from construction to destruction. open() comes
 * first: it applies the URL rule and reports a handle that could not be created. Headers then
 * gather in the list, perform() blocks, and status() and failureText() read what it left behind.
 */
#include "net/CurlTransfer.h"

#include <cctype>
#include <mutex>

#include "net/UrlPolicy.h"

namespace {

void initOnce() {
  static std::once_flag once;
  // Threads that construct their first transfers at the same time wait here until the one global
  // initialisation has finished.
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

bool isHttps(const std::string& url) {
  static const char scheme[] = "https:";
  for (size_t i = 0; i + 1 < sizeof scheme; ++i)
    if (i >= url.size() || std::tolower(static_cast<unsigned char>(url[i])) != scheme[i]) return false;
  return true;
}

}  // namespace

CurlTransfer::CurlTransfer() {
  initOnce();
  handle_ = curl_easy_init();
}

CurlTransfer::~CurlTransfer() {
  if (handle_) curl_easy_cleanup(handle_);
  if (headers_) curl_slist_free_all(headers_);
}

Result<void> CurlTransfer::open(const std::string& url) {
  if (!UrlPolicy::isAllowed(url)) return Failure{"refusing " + url + " (only https, or http to this machine, is allowed)"};
  if (!handle_) return Failure{"cannot start a transfer"};
  curl_easy_setopt(handle_, CURLOPT_URL, url.c_str());
  curl_easy_setopt(handle_, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(handle_, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(handle_, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(handle_, CURLOPT_SSL_VERIFYHOST, 2L);
  // Without this, libcurl may use signals for time-outs, which is unsafe with several threads.
  curl_easy_setopt(handle_, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(handle_, CURLOPT_ERRORBUFFER, errorBuffer_);
  // The rule lets plain http go only to this machine: no proxy in between.
  if (!isHttps(url)) curl_easy_setopt(handle_, CURLOPT_NOPROXY, "*");
  return {};
}

bool CurlTransfer::addHeader(const char* line) {
  curl_slist* next = curl_slist_append(headers_, line);
  // A failed append leaves the old list intact, still owned by headers_.
  if (!next) return false;
  headers_ = next;
  curl_easy_setopt(handle_, CURLOPT_HTTPHEADER, headers_);
  return true;
}

CURLcode CurlTransfer::perform() { return curl_easy_perform(handle_); }

std::string CurlTransfer::failureText(CURLcode code) const {
  std::string detail = errorBuffer_;
  while (!detail.empty() && (detail.back() == '\n' || detail.back() == ' ')) detail.pop_back();
  // The buffer stays empty when libcurl wrote no detail; the code's generic text then stands in.
  return detail.empty() ? curl_easy_strerror(code) : detail;
}

long CurlTransfer::status() const {
  long status = 0;
  if (handle_) curl_easy_getinfo(handle_, CURLINFO_RESPONSE_CODE, &status);
  return status;
}
