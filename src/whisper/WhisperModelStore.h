#pragma once
// Where the Whisper models live: a cache folder holding one file per model, filled on first use
// from the model hub. A download goes to "<file>.part", is checked (its SHA-256 against the one
// the hub publishes for the file, when it does; length, magic, layout) and only then renamed
// into place, so a broken, partial or altered download is never loaded. The download goes through
// the network layer's transfer (net/CurlTransfer.h): the same URL rule, TLS and proxy settings as
// every other request, with each redirect's target checked before it is fetched. No Qt.
// ensure() blocks while it downloads: call it off the main thread. Any thread; downloads in this
// process run one at a time.
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

class WhisperModelStore {
 public:
  // hubBase: the hub's base URL (UrlPolicy: https, or http to this machine); cacheDir: the models folder.
  // Empty values take the defaults below.
  explicit WhisperModelStore(std::string hubBase = {}, std::string cacheDir = {});

  // The build's default hub (QUILLMERE_HOST_MODELHUB).
  static std::string defaultHubBase();
  // $XDG_CACHE_HOME/Quillmere/models, else ~/.cache/Quillmere/models.
  static std::string defaultCacheDir();
  // The model names that can be fetched.
  static const std::vector<std::string>& modelNames();

  const std::string& hubBase() const { return hubBase_; }
  const std::string& cacheDir() const { return cacheDir_; }

  // The hub URL and the cache path of a model; throw WhisperError for an unknown name.
  std::string urlFor(const std::string& model) const;
  std::string pathFor(const std::string& model) const;

  // The path of the model's file, downloading it first when the cache lacks it.
  // Throws WhisperError with a description when the name is unknown or the download fails.
  std::string ensure(const std::string& model);

  // Removes a cached model file (for one that turned out not to load).
  void forget(const std::string& model);

  // Optional progress and diagnostic lines.
  std::function<void(const std::string&)> logger;
  // Optional: called as the model file arrives with the bytes so far and the whole size (0 while
  // unknown). Returning false cancels the download, which then fails as "cancelled".
  std::function<bool(std::uint64_t received, std::uint64_t total)> progress;
  // Network limits: connection set-up, and the least throughput (bytes/s) over lowSpeedSeconds
  // before a stalled download is abandoned. There is no limit on the total time.
  long connectTimeoutSeconds = 30;
  long lowSpeedBytesPerSecond = 1024;
  long lowSpeedSeconds = 60;

  // The most a model's download may bring: the model file's size on the hub with some room for a
  // re-upload. A download announcing more is refused before its body, and one that goes past it
  // (a stream without a length) is stopped there: either is an error and leaves nothing behind.
  // Throws WhisperError for an unknown name.
  static std::uint64_t maxModelBytes(const std::string& model);
  // When above 0, replaces maxModelBytes() for every model (tests).
  std::uint64_t maxDownloadBytes = 0;

 private:
  void download(const std::string& url, const std::string& path, std::uint64_t limit);
  void log(const std::string& line) const {
    if (logger) logger(line);
  }

  std::string hubBase_;
  std::string cacheDir_;
};
