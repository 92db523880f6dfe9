#include "whisper/WhisperModelStore.h"

#include <openssl/evp.h>
#include <pwd.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>

#include "core/Result.h"
#include "net/CurlTransfer.h"
#include "net/UrlPolicy.h"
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
    throw WhisperError("unknown Whisper model '" + model + "' (known models: " + known + ")",
                       WhisperError::Kind::unknownModel);
  }
  return it->second;
}

const std::string& hubFile(const std::string& model) { return hubEntry(model).path; }

std::string fileName(const std::string& hubPath) { return hubPath.substr(hubPath.rfind('/') + 1); }

using Kind = WhisperError::Kind;

// Why a download failed: what kind of failure, its description, and the hub's HTTP status for an
// error answer. A bare description is a failure of no particular kind.
struct Problem {
  Kind kind = Kind::other;
  std::string text;
  int status = 0;
  Problem() = default;
  Problem(std::string description) : text(std::move(description)) {}  // NOLINT: implicit on purpose
  Problem(Kind k, std::string description, int httpStatus = 0)
      : kind(k), text(std::move(description)), status(httpStatus) {}
};

// The kind of a failed transfer by libcurl's code.
Kind kindOf(CURLcode rc) {
  switch (rc) {
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY:
      return Kind::hubNotFound;
    case CURLE_COULDNT_CONNECT:
    case CURLE_OPERATION_TIMEDOUT:
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_SEND_ERROR:
    case CURLE_RECV_ERROR:
    case CURLE_GOT_NOTHING:
      return Kind::hubUnreachable;
    case CURLE_PARTIAL_FILE:
      return Kind::interrupted;
    default:
      return Kind::other;
  }
}

// The kind of a file system error.
Kind kindOf(int error) { return error == ENOSPC || error == EDQUOT ? Kind::noDiskSpace : Kind::cannotSave; }

// One download at a time in this process: two loads of the same model share the ".part" file.
std::mutex& downloadMutex() {
  static std::mutex m;
  return m;
}

std::string sizeText(uint64_t bytes) {
  char text[32];
  std::snprintf(text, sizeof text, "%.1f MB", static_cast<double>(bytes) / 1e6);
  return text;
}

struct DigestFree {
  void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};

// The SHA-256 that the hub publishes for a large file: the header X-Linked-Etag of an answer from
// the hub itself (the resolve URL's, or one it redirects to on its own host), a quoted 64-digit
// hexadecimal text (a weak mark "W/" allowed). Anything else (an etag of another kind, a value
// that is no digest) publishes none.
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

// One response on its way into the ".part" file, with the digest of what was written.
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
  std::unique_ptr<EVP_MD_CTX, DigestFree> sha256{EVP_MD_CTX_new()};

  ~Transfer() {
    if (file) std::fclose(file);
  }
  // Flushes the file to the disk and closes it; false when any of that failed.
  bool finishFile() {
    const bool flushed = std::fflush(file) == 0 && fsync(fileno(file)) == 0;
    const bool closed = std::fclose(file) == 0;
    file = nullptr;
    return flushed && closed;
  }
  // The hexadecimal SHA-256 of what was written.
  Result<std::string> digest() {
    unsigned char bytes[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (EVP_DigestFinal_ex(sha256.get(), bytes, &length) != 1) return Failure{"cannot compute a checksum"};
    static const char hex[] = "0123456789abcdef";
    std::string text;
    for (unsigned int i = 0; i < length; ++i) {
      text += hex[bytes[i] >> 4];
      text += hex[bytes[i] & 15];
    }
    return text;
  }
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
  EVP_DigestUpdate(t->sha256.get(), data, n);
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

// What one response brought: its status, where a redirect points, the length it announced, and
// the SHA-256 of its body (a 200 answer only).
struct Answer {
  long status = 0;
  std::string location;
  curl_off_t announced = -1;
  std::string sha256;
};

// The download's own options on top of the shared ones: the limits of a slow or stalled model
// hub, the body into the file, progress, and (the hub's own answers only) the published checksum.
void setDownloadOptions(Transfer& t, std::uint64_t limit, std::string* published) {
  const WhisperModelStore& store = *t.store;
  if (published) {
    curl_easy_setopt(t.curl, CURLOPT_HEADERFUNCTION, onHeader);
    curl_easy_setopt(t.curl, CURLOPT_HEADERDATA, published);
  }
  curl_easy_setopt(t.curl, CURLOPT_CONNECTTIMEOUT, store.connectTimeoutSeconds);
  curl_easy_setopt(t.curl, CURLOPT_LOW_SPEED_LIMIT, store.lowSpeedBytesPerSecond);
  curl_easy_setopt(t.curl, CURLOPT_LOW_SPEED_TIME, store.lowSpeedSeconds);
  curl_easy_setopt(t.curl, CURLOPT_USERAGENT, "Quillmere");
  curl_easy_setopt(t.curl, CURLOPT_WRITEFUNCTION, onData);
  curl_easy_setopt(t.curl, CURLOPT_WRITEDATA, &t);
  curl_easy_setopt(t.curl, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(t.curl, CURLOPT_XFERINFOFUNCTION, onProgress);
  curl_easy_setopt(t.curl, CURLOPT_XFERINFODATA, &t);
  curl_easy_setopt(t.curl, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(limit));  // an announced length
}

// Readies a fresh ".part" file and the digest for one response.
Result<void> begin(Transfer& t, const std::string& part) {
  t.file = std::fopen(part.c_str(), "wb");
  if (!t.file) return Failure{"cannot write " + part + ": " + std::strerror(errno)};
  if (!t.sha256 || EVP_DigestInit_ex(t.sha256.get(), EVP_sha256(), nullptr) != 1)
    return Failure{"cannot compute a checksum"};
  return {};
}

// What the finished response said about itself.
Answer readAnswer(const CurlTransfer& transfer) {
  Answer answer;
  answer.status = transfer.status();
  curl_easy_getinfo(transfer.handle(), CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &answer.announced);
  char* location = nullptr;
  curl_easy_getinfo(transfer.handle(), CURLINFO_REDIRECT_URL, &location);
  answer.location = location ? location : "";
  return answer;
}

// Whether the transfer itself went well: the first problem, the user's own cancellation and a
// full disk before what the network did.
Result<void, Problem> judge(const Transfer& t, const CurlTransfer& transfer, CURLcode rc, const Answer& answer,
                            bool saved, const std::string& part) {
  if (t.writeFailed)
    return Failure{Problem{kindOf(t.writeErrno), "cannot write " + part + ": " + std::strerror(t.writeErrno)}};
  if (t.cancelled) return Failure{Problem{Kind::cancelled, "cancelled"}};
  if (t.tooLarge || rc == CURLE_FILESIZE_EXCEEDED)
    return Failure{Problem{Kind::notAModel, "the download is larger than the model can be (more than " +
                                                sizeText(t.limit) + ")"}};
  if (rc != CURLE_OK) {
    std::string why = transfer.failureText(rc);
    Kind kind = kindOf(rc);
    if (rc == CURLE_PARTIAL_FILE || (answer.status == 200 && t.written > 0)) {
      why = "the download was interrupted after " + sizeText(t.written) + " (" + why + ")";
      kind = Kind::interrupted;
    }
    return Failure{Problem{kind, why}};
  }
  if (!saved) return Failure{Problem{Kind::cannotSave, "cannot write " + part}};
  if (answer.status == 200 && answer.announced >= 0 && t.written != static_cast<uint64_t>(answer.announced))
    return Failure{Problem{Kind::interrupted, "the download is incomplete (" + std::to_string(t.written) + " of " +
                                                  std::to_string(answer.announced) + " bytes)"}};
  return {};
}

// Fetches one URL into the ".part" file (a fresh one). `published`, when given, hears the checksum
// that the answer names.
Result<Answer, Problem> fetchOnce(const WhisperModelStore& store, const std::string& url, const std::string& part,
                                  std::uint64_t limit, std::string* published) {
  CurlTransfer transfer;
  if (const Result<void> opened = transfer.open(url); !opened)
    return Failure{Problem{UrlPolicy::isAllowed(url) ? Kind::other : Kind::hubNotAllowed, opened.error()}};
  Transfer t;
  t.store = &store;
  t.limit = limit;
  t.curl = transfer.handle();
  if (const Result<void> ready = begin(t, part); !ready) return Failure{Problem{kindOf(errno), ready.error()}};
  setDownloadOptions(t, limit, published);

  const CURLcode rc = transfer.perform();
  Answer answer = readAnswer(transfer);
  const bool saved = t.finishFile();
  if (const Result<void, Problem> went = judge(t, transfer, rc, answer, saved, part); !went) return Failure{went.error()};
  if (answer.status != 200) return answer;  // a redirect or an error: the caller decides
  Result<std::string> digest = t.digest();
  if (!digest) return Failure{digest.error()};
  answer.sha256 = std::move(digest).value();
  return answer;
}

// Fetches the model into the ".part" file, following redirects (each target checked against the
// URL rule); the result is the SHA-256 of what arrived. `published` collects the checksums that
// answers from the hub's own host name (one that redirects within the hub names it on a later
// answer); one named by another host (a CDN, or a place the hub was made to point to) does not
// count.
Result<std::string, Problem> fetchFollowingRedirects(const WhisperModelStore& store, std::string url,
                                                     const std::string& part, std::uint64_t limit,
                                                     std::vector<std::string>* published) {
  for (int hop = 0; hop <= 10; ++hop) {
    const bool fromHub = UrlPolicy::sameOrigin(url, store.hubBase());
    std::string named;
    Result<Answer, Problem> answer = fetchOnce(store, url, part, limit, fromHub ? &named : nullptr);
    if (!answer) return Failure{answer.error()};
    if (!named.empty()) published->push_back(named);
    const Answer& a = answer.value();
    if (a.status >= 300 && a.status < 400 && !a.location.empty()) {
      url = a.location;
      continue;
    }
    if (a.status != 200)
      return Failure{Problem{a.status == 404 ? Kind::hubMissingModel : Kind::hubError,
                             "the model hub answered HTTP " + std::to_string(a.status) + " for " + url, int(a.status)}};
    return a.sha256;
  }
  return Failure{"too many redirects"};
}

// Where the hub names the file's SHA-256, the download must have exactly that content (where it
// names more than one, each of them); else the checks of its size and layout are all there is.
Result<void> checkDownload(const std::string& part, const std::string& received,
                           const std::vector<std::string>& published) {
  for (const std::string& expected : published) {
    if (received != expected)
      return Failure{"the download does not match the model hub's SHA-256 checksum (" + received + ", expected " +
                     expected + ")"};
  }
  try {
    WhisperModel::validateFile(part);
  } catch (const WhisperError& e) {
    return Failure{std::string("the downloaded file is not a usable model: ") + e.what()};
  }
  return {};
}

Result<void, Problem> moveIntoPlace(const std::string& part, const std::string& path) {
  std::error_code ec;
  fs::rename(part, path, ec);
  if (ec) return Failure{Problem{kindOf(ec.value()), "cannot move the model into place: " + ec.message()}};
  return {};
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

std::string WhisperModelStore::ensure(const std::string& model) {
  const std::string path = pathFor(model);
  std::lock_guard<std::mutex> lock(downloadMutex());
  std::error_code ec;
  if (fs::is_regular_file(path, ec)) return path;
  fs::create_directories(cacheDir_, ec);
  if (ec) throw WhisperError("cannot create the model folder '" + cacheDir_ + "': " + ec.message(), kindOf(ec.value()));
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
  const std::string part = path + ".part";
  std::vector<std::string> published;  // the hub's SHA-256 of the file, when it gives one
  Result<void, Problem> done = [&]() -> Result<void, Problem> {
    const Result<std::string, Problem> received = fetchFollowingRedirects(*this, url, part, limit, &published);
    if (!received) return Failure{received.error()};
    if (Result<void> checked = checkDownload(part, received.value(), published); !checked) {
      // A download that differs from a published checksum, else a file that is no model.
      const bool differs = std::any_of(published.begin(), published.end(),
                                       [&](const std::string& expected) { return expected != received.value(); });
      return Failure{Problem{differs ? Kind::checksumMismatch : Kind::notAModel, checked.error()}};
    }
    return moveIntoPlace(part, path);
  }();
  if (done) return;
  std::error_code ec;
  fs::remove(part, ec);
  const Problem& problem = done.error();
  throw WhisperError("download of the Whisper model " + fs::path(path).filename().string() + " failed: " + problem.text,
                     problem.kind, problem.status);
}
