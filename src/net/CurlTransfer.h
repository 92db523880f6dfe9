#pragma once
// One HTTP(S) transfer over libcurl with the settings that every request of the application
// shares: the URL rule (UrlPolicy), http and https only, TLS peer and host verification on,
// redirects never followed by libcurl (a caller that follows them checks each target itself),
// no signals, and the system's proxy for https only, where a proxy sees no more than the CONNECT
// to the host; plain http (this machine only) never goes through one. The caller adds its own
// options (where the body goes, limits, progress) on handle().
//
// No Qt. Blocking: perform() waits for the whole transfer, so use it off the main thread. One
// object per transfer, used on one thread.
#include <curl/curl.h>

#include <string>

#include "core/Result.h"

class CurlTransfer {
 public:
  CurlTransfer();
  ~CurlTransfer();
  CurlTransfer(const CurlTransfer&) = delete;
  CurlTransfer& operator=(const CurlTransfer&) = delete;

  // Checks `url` against the rule and readies the transfer for it; nothing is sent yet. The
  // failure names the refused URL or says that no transfer could be made.
  Result<void> open(const std::string& url);
  // The handle for the caller's own options; valid after a successful open().
  CURL* handle() const { return handle_; }

  // Adds a request header line ("Name: value"); false when out of memory.
  bool addHeader(const char* line);

  // Runs the transfer. On a failure, failureText() says why.
  CURLcode perform();
  // libcurl's own account of a failed perform(): it names the host or the time-out, never a
  // header, so it may be logged and shown.
  std::string failureText(CURLcode code) const;
  // The HTTP status of the last response; 0 when none arrived.
  long status() const;

 private:
  // Declared before the handle's use: libcurl may write into it until the handle is cleaned up.
  char errorBuffer_[CURL_ERROR_SIZE] = {};
  CURL* handle_ = nullptr;
  curl_slist* headers_ = nullptr;
};
