#include "whisper/WhisperModelStore.h"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <openssl/evp.h>
#include <pwd.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>

#include "whisper/WhisperError.h"
#include "whisper/WhisperModel.h"

#ifndef QUILLMERE_HOST_MODELHUB
#define QUILLMERE_HOST_MODELHUB "https://huggingface.co"
#endif

namespace fs = std::filesystem;

namespace {

struct HubFile {
  std::string path;    // the file's path on the hub
  std::uint64_t limit;  // the most its download may bring (the f16 file is about 148 MB, 488 MB, 1.52 GB)
};

// Model name → its file on the hub.
const std::map<std::string, HubFile>& hubFiles() {
  static const std::map<std::string, HubFile> files = {
      {"base.en", {"ggerganov/whisper.cpp/resolve/main/ggml-base.en.bin", 160'000'000}},
      {"small.en", {"ggerganov/whisper.cpp/resolve/main/ggml-small.en.bin", 530'000'000}},
      {"distil-large-v3",
       {"distil-whisper/distil-large-v3-ggml/resolve/main/ggml-distil-large-v3.bin", 1'650'000'000}},
  };
  return files;
}

const HubFile& hubEntry(const std::string& model) {
  auto it = hubFiles().find(model);
  if (it == hubFiles().end()) {
    std::string known;
    for (const auto& [name, file] : hubFiles()) known += (known.empty() ? "" : ", ") + name;
    throw WhisperError("unknown Whisper model '" + model + "' (known models: " + known + ")");
  }
  return it->second;
}

const std::string& hubFile(const std::string& model) { return hubEntry(model).path; }

std::string fileName(const std::string& hubPath) { return hubPath.substr(hubPath.rfind('/') + 1); }

// One download at a time in this process: two loads of the same model share the ".part" file.
std::mutex& downloadMutex() {
  static std::mutex m;
  return m;
}

void initCurl() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

std::string sizeText(uint64_t bytes) {
  char text[32];
  std::snprintf(text, sizeof text, "%.1f MB", static_cast<double>(bytes) / 1e6);
  return text;
}

struct CurlFree {
  void operator()(CURL* c) const { curl_easy_cleanup(c); }
};
struct CurlUrlFree {
  void operator()(CURLU* u) const { curl_url_cleanup(u); }
};
struct DigestFree {
  void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};

// The SHA-256 that the hub publishes for a large file: the header X-Linked-Etag of the resolve
// URL's own answer, a quoted 64-digit hexadecimal text (a weak mark "W/" allowed). Anything else
// (an etag of another kind, a value that is no digest) publishes none.
size_t onHeader(char* data, size_t size, size_t count, void* user) {
  auto* sha256 = static_cast<std::string*>(user);
  const size_t n = size * count;
  std::string line(data, n);
  const size_t colon = line.find(':');
  if (colon == std::string::npos) return n;
  std::string name = line.substr(0, colon);
  for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (name != "x-linked-etag") return n;
  std::string value = line.substr(colon + 1);
  const auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
  while (!value.empty() && blank(value.front())) value.erase(value.begin());
  while (!value.empty() && blank(value.back())) value.pop_back();
  if (value.rfind("W/", 0) == 0) value.erase(0, 2);
  if (value.size() == 66 && value.front() == '"' && value.back() == '"') value = value.substr(1, 64);
  if (value.size() != 64) return n;
  for (char& c : value) {
    if (!std::isxdigit(static_cast<unsigned char>(c))) return n;
    c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  }
  *sha256 = value;
  return n;
}

struct Transfer {
  CURL* curl = nullptr;
  std::FILE* file = nullptr;
  uint64_t limit = 0;      // the most this response may bring
  uint64_t received = 0;   // body bytes of this response, kept or not
  bool tooLarge = false;
  uint64_t written = 0;
  bool writeFailed = false;
  int writeErrno = 0;
  const WhisperModelStore* store = nullptr;
  int lastDecile = -1;
  bool cancelled = false;
  EVP_MD_CTX* sha256 = nullptr;  // the digest of what was written
};

size_t onData(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const size_t n = size * count;
  if (n > t->limit - t->received) {
    t->tooLarge = true;
    return 0;  // stops the transfer
  }
  t->received += n;
  long status = 0;
  curl_easy_getinfo(t->curl, CURLINFO_RESPONSE_CODE, &status);
  if (status != 200) return n;  // a redirect's or an error's body: not part of the model
  if (std::fwrite(data, 1, n, t->file) != n) {
    t->writeFailed = true;
    t->writeErrno = errno;
    return 0;
  }
  t->written += n;
  EVP_DigestUpdate(t->sha256, data, n);
  return n;
}

int onProgress(void* user, curl_off_t total, curl_off_t now, curl_off_t, curl_off_t) {
  auto* t = static_cast<Transfer*>(user);
  if (t->store->progress) {
    long status = 0;
    curl_easy_getinfo(t->curl, CURLINFO_RESPONSE_CODE, &status);
    // Only the model's own transfer counts, not a redirect's or an error's body (those report
    // nothing received yet, so that a cancellation still takes effect).
    const bool model = status == 200;
    const uint64_t received = model ? static_cast<uint64_t>(now) : 0;
    const uint64_t size = model && total > 0 ? static_cast<uint64_t>(total) : 0;
    if (!t->store->progress(received, size)) {
      t->cancelled = true;
      return 1;
    }
  }
  if (total > 0 && t->store->logger) {
    const int decile = static_cast<int>(now * 10 / total);
    if (decile != t->lastDecile) {
      t->lastDecile = decile;
      t->store->logger("model download " + std::to_string(decile * 10) + "% of " + sizeText(static_cast<uint64_t>(total)));
    }
  }
  return 0;
}

}  // namespace

WhisperModelStore::WhisperModelStore(std::string hubBase, std::string cacheDir)
    : hubBase_(hubBase.empty() ? defaultHubBase() : std::move(hubBase)),
      cacheDir_(cacheDir.empty() ? defaultCacheDir() : std::move(cacheDir)) {
  while (!hubBase_.empty() && hubBase_.back() == '/') hubBase_.pop_back();
}

std::string WhisperModelStore::defaultHubBase() { return QUILLMERE_HOST_MODELHUB; }

std::string WhisperModelStore::defaultCacheDir() {
  std::string base;
  if (const char* xdg = std::getenv("XDG_CACHE_HOME"); xdg && xdg[0] == '/') {
    base = xdg;
  } else {
    const char* home = std::getenv("HOME");
    if (!home || home[0] != '/') {
      const passwd* pw = getpwuid(getuid());
      home = pw ? pw->pw_dir : "/tmp";
    }
    base = std::string(home) + "/.cache";
  }
  return base + "/Quillmere/models";
}

const std::vector<std::string>& WhisperModelStore::modelNames() {
  static const std::vector<std::string> names = [] {
    std::vector<std::string> out;
    for (const auto& [name, file] : hubFiles()) out.push_back(name);
    return out;
  }();
  return names;
}

std::string WhisperModelStore::urlFor(const std::string& model) const { return hubBase_ + "/" + hubFile(model); }

std::string WhisperModelStore::pathFor(const std::string& model) const {
  return (fs::path(cacheDir_) / fileName(hubFile(model))).string();
}

bool WhisperModelStore::isAllowedUrl(const std::string& url) {
  std::unique_ptr<CURLU, CurlUrlFree> u(curl_url());
  if (!u || curl_url_set(u.get(), CURLUPART_URL, url.c_str(), 0) != CURLUE_OK) return false;
  char* scheme = nullptr;
  char* host = nullptr;
  if (curl_url_get(u.get(), CURLUPART_SCHEME, &scheme, 0) != CURLUE_OK) return false;
  const std::string s = scheme;
  curl_free(scheme);
  if (s == "https") return true;
  if (s != "http") return false;
  if (curl_url_get(u.get(), CURLUPART_HOST, &host, 0) != CURLUE_OK) return false;
  std::string h = host;
  curl_free(host);
  if (h == "localhost" || h == "[::1]" || h == "::1") return true;
  in_addr addr{};
  return inet_pton(AF_INET, h.c_str(), &addr) == 1 && (ntohl(addr.s_addr) >> 24) == 127;
}

std::string WhisperModelStore::ensure(const std::string& model) {
  const std::string path = pathFor(model);
  std::lock_guard<std::mutex> lock(downloadMutex());
  std::error_code ec;
  if (fs::is_regular_file(path, ec)) return path;
  fs::create_directories(cacheDir_, ec);
  if (ec) throw WhisperError("cannot create the model folder '" + cacheDir_ + "': " + ec.message());
  const std::string url = urlFor(model);
  log("downloading Whisper model '" + model + "' from " + url);
  download(url, path, maxDownloadBytes > 0 ? maxDownloadBytes : maxModelBytes(model));
  log("Whisper model '" + model + "' saved to " + path);
  return path;
}

void WhisperModelStore::forget(const std::string& model) {
  std::lock_guard<std::mutex> lock(downloadMutex());
  std::error_code ec;
  fs::remove(pathFor(model), ec);
}

std::uint64_t WhisperModelStore::maxModelBytes(const std::string& model) { return hubEntry(model).limit; }

void WhisperModelStore::download(const std::string& url, const std::string& path, std::uint64_t limit) {
  initCurl();
  const std::string part = path + ".part";
  const std::string name = fs::path(path).filename().string();
  std::error_code ec;
  auto fail = [&](const std::string& problem) -> void {
    fs::remove(part, ec);
    throw WhisperError("download of the Whisper model " + name + " failed: " + problem);
  };

  std::string published;  // the hub's SHA-256 of the file, when it gives one
  std::string received;   // the SHA-256 of the download
  std::string current = url;
  for (int hop = 0;; ++hop) {
    if (hop > 10) fail("too many redirects");
    if (!isAllowedUrl(current))
      fail("refusing " + current + " (only https, or http to this machine, is allowed)");

    Transfer t;
    t.store = this;
    t.limit = limit;
    t.file = std::fopen(part.c_str(), "wb");
    if (!t.file) fail("cannot write " + part + ": " + std::strerror(errno));
    char errorText[CURL_ERROR_SIZE] = {};  // declared first: it outlives the handle that writes it
    std::unique_ptr<CURL, CurlFree> curl(curl_easy_init());
    if (!curl) {
      std::fclose(t.file);
      fail("cannot start a transfer");
    }
    t.curl = curl.get();
    const std::unique_ptr<EVP_MD_CTX, DigestFree> sha256(EVP_MD_CTX_new());
    if (!sha256 || EVP_DigestInit_ex(sha256.get(), EVP_sha256(), nullptr) != 1) {
      std::fclose(t.file);
      fail("cannot compute a checksum");
    }
    t.sha256 = sha256.get();
    curl_easy_setopt(t.curl, CURLOPT_URL, current.c_str());
    if (hop == 0) {  // the resolve URL's own answer names the file's checksum
      curl_easy_setopt(t.curl, CURLOPT_HEADERFUNCTION, onHeader);
      curl_easy_setopt(t.curl, CURLOPT_HEADERDATA, &published);
    }
    curl_easy_setopt(t.curl, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(t.curl, CURLOPT_FOLLOWLOCATION, 0L);  // followed below, each target checked
    curl_easy_setopt(t.curl, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(t.curl, CURLOPT_CONNECTTIMEOUT, connectTimeoutSeconds);
    curl_easy_setopt(t.curl, CURLOPT_LOW_SPEED_LIMIT, lowSpeedBytesPerSecond);
    curl_easy_setopt(t.curl, CURLOPT_LOW_SPEED_TIME, lowSpeedSeconds);
    curl_easy_setopt(t.curl, CURLOPT_USERAGENT, "Quillmere");
    curl_easy_setopt(t.curl, CURLOPT_ERRORBUFFER, errorText);
    curl_easy_setopt(t.curl, CURLOPT_WRITEFUNCTION, onData);
    curl_easy_setopt(t.curl, CURLOPT_WRITEDATA, &t);
    curl_easy_setopt(t.curl, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(t.curl, CURLOPT_XFERINFOFUNCTION, onProgress);
    curl_easy_setopt(t.curl, CURLOPT_XFERINFODATA, &t);
    curl_easy_setopt(t.curl, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(limit));  // an announced length
    const CURLcode rc = curl_easy_perform(t.curl);
    long status = 0;
    curl_easy_getinfo(t.curl, CURLINFO_RESPONSE_CODE, &status);
    curl_off_t expected = -1;
    curl_easy_getinfo(t.curl, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &expected);
    char* location = nullptr;
    curl_easy_getinfo(t.curl, CURLINFO_REDIRECT_URL, &location);
    const std::string next = location ? location : "";
    const bool flushed = std::fflush(t.file) == 0 && fsync(fileno(t.file)) == 0;
    const bool closed = std::fclose(t.file) == 0;

    if (t.writeFailed) fail("cannot write " + part + ": " + std::strerror(t.writeErrno));
    if (t.cancelled) fail("cancelled");
    if (t.tooLarge || rc == CURLE_FILESIZE_EXCEEDED)
      fail("the download is larger than the model can be (more than " + sizeText(limit) + ")");
    if (rc != CURLE_OK) {
      std::string why = errorText[0] ? errorText : curl_easy_strerror(rc);
      if (rc == CURLE_PARTIAL_FILE || (status == 200 && t.written > 0))
        why = "the download was interrupted after " + sizeText(t.written) + " (" + why + ")";
      fail(why);
    }
    if (!flushed || !closed) fail("cannot write " + part);
    if (status >= 300 && status < 400 && !next.empty()) {
      current = next;
      continue;
    }
    if (status != 200) fail("the model hub answered HTTP " + std::to_string(status) + " for " + current);
    if (expected >= 0 && t.written != static_cast<uint64_t>(expected))
      fail("the download is incomplete (" + std::to_string(t.written) + " of " + std::to_string(expected) + " bytes)");
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (EVP_DigestFinal_ex(t.sha256, digest, &length) != 1) fail("cannot compute a checksum");
    static const char hex[] = "0123456789abcdef";
    for (unsigned int i = 0; i < length; ++i) {
      received += hex[digest[i] >> 4];
      received += hex[digest[i] & 15];
    }
    break;
  }

  // Where the hub names the file's SHA-256, the download must have exactly that content; else
  // the checks below (size and layout) are all there is.
  if (!published.empty() && received != published)
    fail("the download does not match the model hub's SHA-256 checksum (" + received + ", expected " + published + ")");

  try {
    WhisperModel::validateFile(part);
  } catch (const WhisperError& e) {
    fail(std::string("the downloaded file is not a usable model: ") + e.what());
  }
  fs::rename(part, path, ec);
  if (ec) fail("cannot move the model into place: " + ec.message());
}
