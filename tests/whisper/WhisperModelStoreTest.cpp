// Model download on first use against a hub served on 127.0.0.1, the cache, and the URL rules.
#include <gtest/gtest.h>
#include <httplib.h>

#include <openssl/evp.h>
#include <sys/resource.h>

#include <atomic>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include "GgmlTestFile.h"
#include "TestSupport.h"
#include "net/UrlPolicy.h"
#include "speech/WhisperRecognizer.h"
#include "whisper/WhisperModelStore.h"

namespace fs = std::filesystem;

namespace {

const char* kBasePath = "/ggerganov/whisper.cpp/resolve/main/ggml-base.en.bin";
// Where a hub that redirects within itself first sends the resolve URL (as the hub does for a
// repository that was renamed).
const char* kRenamedPath = "/ggml-org/whisper.cpp/resolve/main/ggml-base.en.bin";

// A model hub on 127.0.0.1 whose answer for the base.en file is set per test.
class FakeHub {
 public:
  enum class Mode { Ok, Truncated, Forbidden, CutFile, WrongMagic, RedirectToPlainHttp, Endless, Huge, Flipped };

  // `linkedEtag`: the X-Linked-Etag header of the resolve URL's answer (none when empty).
  explicit FakeHub(Mode mode, std::string linkedEtag = {})
      : mode_(mode), linkedEtag_(std::move(linkedEtag)), model_(readBinary(fixtureFile("whisper-tiny-en/model.bin"))) {
    server_.Get(".*", [this](const httplib::Request& req, httplib::Response& res) { handle(req, res); });
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    // stop() before the accept loop runs would be lost.
    while (!server_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ~FakeHub() { stop(); }
  void stop() {
    server_.stop();
    if (thread_.joinable()) thread_.join();
  }
  std::string base() const { return "http://127.0.0.1:" + std::to_string(port_); }
  std::vector<std::string> paths() {
    std::lock_guard<std::mutex> lock(mutex_);
    return paths_;
  }
  // The resolve URL first redirects to another path of the hub, without the X-Linked-Etag; that
  // path's answer carries it. Set before the download starts.
  void redirectWithinFirst() { withinFirst_ = true; }
  // The answer with the X-Linked-Etag sends the download to `url` (another host) instead.
  void sendTo(std::string url) { elsewhere_ = std::move(url); }

 private:
  void handle(const httplib::Request& req, httplib::Response& res) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      paths_.push_back(req.path);
    }
    if (req.path == kBasePath && withinFirst_) {
      res.set_redirect(kRenamedPath);
      return;
    }
    if (req.path == (withinFirst_ ? kRenamedPath : kBasePath)) {
      if (!linkedEtag_.empty()) res.set_header("X-Linked-Etag", linkedEtag_);
      // The hub sends its files from another host; here a second path.
      if (!elsewhere_.empty())
        res.set_redirect(elsewhere_);
      else if (mode_ == Mode::RedirectToPlainHttp)
        res.set_redirect("http://models.example.invalid/ggml-base.en.bin");
      else
        res.set_redirect("/cdn/ggml-base.en.bin");
      return;
    }
    if (req.path != "/cdn/ggml-base.en.bin") {
      res.status = 404;
      res.set_content("Entry not found", "text/plain");
      return;
    }
    switch (mode_) {
      case Mode::Ok:
      case Mode::RedirectToPlainHttp:
        res.set_content(model_, "application/octet-stream");
        break;
      case Mode::Truncated: {
        // Announces the whole file, sends half of it and drops the connection.
        const size_t half = model_.size() / 2;
        res.set_content_provider(model_.size(), "application/octet-stream",
                                 [this, half](size_t offset, size_t length, httplib::DataSink& sink) {
                                   if (offset >= half) return false;
                                   sink.write(model_.data() + offset, std::min(length, half - offset));
                                   return true;
                                 });
        break;
      }
      case Mode::Forbidden:
        res.status = 403;
        res.set_content("Access denied", "text/plain");
        break;
      case Mode::CutFile:  // a complete response holding a cut file
        res.set_content(model_.substr(0, model_.size() - 1000), "application/octet-stream");
        break;
      case Mode::Endless:
        // No length announced: the model's bytes over and over (stopping, to be safe, after 64 MB).
        res.set_chunked_content_provider("application/octet-stream",
                                         [this](size_t offset, httplib::DataSink& sink) {
                                           if (offset >= (size_t(64) << 20)) {
                                             sink.done();
                                             return true;
                                           }
                                           sink.write(model_.data(), model_.size());
                                           return true;
                                         });
        break;
      case Mode::Huge:
        // Announces 100 GB; sends (at most) the model once and then drops the connection.
        res.set_content_provider(size_t(100) << 30, "application/octet-stream",
                                 [this](size_t offset, size_t length, httplib::DataSink& sink) {
                                   if (offset >= model_.size()) return false;
                                   sink.write(model_.data() + offset, std::min(length, model_.size() - offset));
                                   return true;
                                 });
        break;
      case Mode::WrongMagic: {
        std::string bytes = model_;
        bytes[0] = '<';
        res.set_content(bytes, "application/octet-stream");
        break;
      }
      case Mode::Flipped: {  // the same size, magic and layout, a few bytes of the weights changed
        std::string bytes = model_;
        for (size_t i = bytes.size() - 64; i < bytes.size() - 48; ++i) bytes[i] = static_cast<char>(~bytes[i]);
        res.set_content(bytes, "application/octet-stream");
        break;
      }
    }
  }

  Mode mode_;
  std::string linkedEtag_;
  bool withinFirst_ = false;
  std::string elsewhere_;
  std::string model_;
  httplib::Server server_;
  int port_ = 0;
  std::thread thread_;
  std::mutex mutex_;
  std::vector<std::string> paths_;
};

std::string freshDir(const std::string& name) {
  const std::string dir = testsupport::sandboxDir().toStdString() + "/" + name;
  fs::remove_all(dir);
  return dir;
}

std::vector<std::string> filesIn(const std::string& dir) {
  std::vector<std::string> out;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(dir, ec)) out.push_back(e.path().filename().string());
  return out;
}

std::string greedyText() {
  // The fixture's expected text, as the engine tests check it against the reference.
  return "Craigslist Restoration Madden Madden1950 nas elucmy";
}

// What the store's ensure() threw; empty when it succeeded.
std::string ensureError(WhisperModelStore& store, const std::string& model = "base.en") {
  try {
    store.ensure(model);
  } catch (const WhisperError& e) {
    return e.what();
  }
  return {};
}

// What creating a recognizer threw (its kind and HTTP status to `kind` and `status`, when given).
std::string createError(const WhisperRecognizerOptions& options, const std::string& model = "base.en",
                        RecognizerFailure* kind = nullptr, int* status = nullptr) {
  try {
    WhisperRecognizer::create(model, options);
  } catch (const RecognizerError& e) {
    if (kind) *kind = e.kind();
    if (status) *status = e.httpStatus();
    return e.what();
  }
  return "(no error)";
}

TEST(WhisperModelStoreTest, DownloadsOnFirstUseThenLoadsFromTheCacheWithoutNetwork) {
  const std::string cache = freshDir("cache-ok");
  WhisperRecognizerOptions options;
  options.cacheDir = cache;
  std::vector<std::string> lines;
  options.logger = [&](const std::string& line) { lines.push_back(line); };
  const std::vector<float> audio = readFloats(fixtureFile("whisper-tiny-en/audio.f32"));
  {
    FakeHub hub(FakeHub::Mode::Ok);
    options.hubBase = hub.base() + "/";
    const RecognizerFactory factory = whisperRecognizerFactory(options);
    EXPECT_EQ(factory.name, WhisperRecognizer::kName);
    auto recognizer = factory.create("base.en");
    ASSERT_TRUE(recognizer);
    EXPECT_EQ(recognizer->transcribe(audio), std::vector<std::string>{greedyText()});
    EXPECT_EQ(hub.paths(), (std::vector<std::string>{kBasePath, "/cdn/ggml-base.en.bin"}));
  }
  EXPECT_EQ(filesIn(cache), std::vector<std::string>{"ggml-base.en.bin"});
  EXPECT_EQ(readBinary(cache + "/ggml-base.en.bin"), readBinary(fixtureFile("whisper-tiny-en/model.bin")));
  EXPECT_FALSE(lines.empty());

  // The hub is gone now: the cached file serves.
  auto again = whisperRecognizerFactory(options).create("base.en");
  EXPECT_EQ(again->transcribe(audio), std::vector<std::string>{greedyText()});
  EXPECT_TRUE(again->transcribe({}).empty());
}

TEST(WhisperModelStoreTest, FailedDownloadsAreErrorsAndLeaveNothingTrusted) {
  struct Case {
    FakeHub::Mode mode;
    const char* expected;
    RecognizerFailure kind;  // what the status line words it from
    int status;
  };
  const Case cases[] = {
      {FakeHub::Mode::Truncated, "interrupted", RecognizerFailure::interrupted, 0},
      {FakeHub::Mode::Forbidden, "HTTP 403", RecognizerFailure::hubError, 403},
      {FakeHub::Mode::CutFile, "is truncated", RecognizerFailure::notAModel, 0},
      {FakeHub::Mode::WrongMagic, "wrong magic", RecognizerFailure::notAModel, 0},
      {FakeHub::Mode::RedirectToPlainHttp, "refusing http://models.example.invalid/ggml-base.en.bin",
       RecognizerFailure::hubNotAllowed, 0},
      {FakeHub::Mode::Huge, "larger than the model", RecognizerFailure::notAModel, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.expected);
    const std::string cache = freshDir("cache-fail");
    WhisperRecognizerOptions options;
    options.cacheDir = cache;
    FakeHub hub(c.mode);
    options.hubBase = hub.base();
    RecognizerFailure kind = RecognizerFailure::other;
    int status = -1;
    const std::string error = createError(options, "base.en", &kind, &status);
    EXPECT_NE(error.find("ggml-base.en.bin"), std::string::npos) << error;
    EXPECT_NE(error.find(c.expected), std::string::npos) << error;
    EXPECT_EQ(kind, c.kind) << error;
    EXPECT_EQ(status, c.status) << error;
    EXPECT_TRUE(filesIn(cache).empty());
  }
  {
    // A model the hub does not have, and a name that is no model.
    FakeHub hub(FakeHub::Mode::Ok);
    WhisperRecognizerOptions options;
    options.cacheDir = freshDir("cache-missing");
    options.hubBase = hub.base();
    RecognizerFailure kind = RecognizerFailure::other;
    int status = 0;
    createError(options, "small.en", &kind, &status);
    EXPECT_EQ(kind, RecognizerFailure::hubMissingModel);
    EXPECT_EQ(status, 404);
    createError(options, "tiny.xx", &kind);
    EXPECT_EQ(kind, RecognizerFailure::unknownModel);
    // A download that the caller cancels.
    RecognizerFailure cancelled = RecognizerFailure::other;
    try {
      WhisperRecognizer::create("base.en", options, [](const RecognizerProgress&) { return false; });
    } catch (const RecognizerError& e) {
      cancelled = e.kind();
    }
    EXPECT_EQ(cancelled, RecognizerFailure::cancelled);
  }

  // Nobody listening: the connection is refused.
  const std::string cache = freshDir("cache-refused");
  WhisperRecognizerOptions options;
  options.cacheDir = cache;
  {
    FakeHub hub(FakeHub::Mode::Ok);
    options.hubBase = hub.base();
  }
  RecognizerFailure refused = RecognizerFailure::other;
  const std::string error = createError(options, "base.en", &refused);
  EXPECT_NE(error.find("failed"), std::string::npos) << error;
  EXPECT_EQ(refused, RecognizerFailure::hubUnreachable) << error;
  EXPECT_TRUE(filesIn(cache).empty());

  // A later load with a working hub downloads afresh.
  FakeHub hub(FakeHub::Mode::Ok);
  options.hubBase = hub.base();
  EXPECT_NO_THROW(WhisperRecognizer::create("base.en", options));
  EXPECT_EQ(filesIn(cache), std::vector<std::string>{"ggml-base.en.bin"});
}

std::string sha256Hex(const std::string& bytes) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EXPECT_EQ(EVP_Digest(bytes.data(), bytes.size(), digest, &length, EVP_sha256(), nullptr), 1);
  std::string hex;
  char two[3];
  for (unsigned int i = 0; i < length; ++i) {
    std::snprintf(two, sizeof two, "%02x", digest[i]);
    hex += two;
  }
  return hex;
}

// The hub names each large file's SHA-256 in the resolve URL's answer: a download with other
// content is refused and not cached, though its size, magic and layout are right.
TEST(WhisperModelStoreTest, ADownloadIsCheckedAgainstTheSha256TheHubPublishes) {
  const std::string model = readBinary(fixtureFile("whisper-tiny-en/model.bin"));
  std::string upper = sha256Hex(model);
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  struct Case {
    std::string etag;
    FakeHub::Mode mode;
    bool accepted;
  };
  const Case cases[] = {
      {'"' + sha256Hex(model) + '"', FakeHub::Mode::Ok, true},
      {'"' + sha256Hex(model) + '"', FakeHub::Mode::Flipped, false},
      {"W/\"" + upper + '"', FakeHub::Mode::Flipped, false},
      // An etag that is no SHA-256 (a small file's git object id) names no checksum.
      {"\"0123456789abcdef0123456789abcdef01234567\"", FakeHub::Mode::Ok, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.etag);
    const std::string cache = freshDir("cache-sha");
    FakeHub hub(c.mode, c.etag);
    WhisperModelStore store(hub.base(), cache);
    const std::string error = ensureError(store);
    if (c.accepted) {
      EXPECT_EQ(error, "");
      EXPECT_EQ(readBinary(cache + "/ggml-base.en.bin"), model);
    } else {
      EXPECT_NE(error.find("does not match the model hub's SHA-256 checksum"), std::string::npos) << error;
      EXPECT_TRUE(filesIn(cache).empty());
    }
  }
}

// The checksum counts from any answer of the hub's own host on the way to the file, also when the
// hub first redirects within itself; none from another host counts, whatever it says.
TEST(WhisperModelStoreTest, TheChecksumOfEveryAnswerFromTheHubItselfCountsAndNoneFromElsewhere) {
  const std::string model = readBinary(fixtureFile("whisper-tiny-en/model.bin"));
  const std::string right = '"' + sha256Hex(model) + '"', wrong = '"' + sha256Hex("another file") + '"';
  {
    SCOPED_TRACE("a redirect within the hub, then the answer with the checksum");
    for (const auto& [mode, accepted] : {std::pair{FakeHub::Mode::Ok, true}, std::pair{FakeHub::Mode::Flipped, false}}) {
      const std::string cache = freshDir("cache-within");
      FakeHub hub(mode, right);
      hub.redirectWithinFirst();
      WhisperModelStore store(hub.base(), cache);
      const std::string error = ensureError(store);
      EXPECT_EQ(hub.paths(), (std::vector<std::string>{kBasePath, kRenamedPath, "/cdn/ggml-base.en.bin"}));
      if (accepted) {
        EXPECT_EQ(error, "");
        EXPECT_EQ(readBinary(cache + "/ggml-base.en.bin"), model);
      } else {
        EXPECT_NE(error.find("does not match the model hub's SHA-256 checksum"), std::string::npos) << error;
        EXPECT_TRUE(filesIn(cache).empty());
      }
    }
  }
  {
    SCOPED_TRACE("another host names a checksum that the file does not have");
    const std::string cache = freshDir("cache-elsewhere");
    FakeHub elsewhere(FakeHub::Mode::Ok, wrong);
    FakeHub hub(FakeHub::Mode::Ok);
    hub.sendTo(elsewhere.base() + kBasePath);
    WhisperModelStore store(hub.base(), cache);
    EXPECT_EQ(ensureError(store), "");
    EXPECT_EQ(hub.paths(), std::vector<std::string>{kBasePath});
    EXPECT_EQ(elsewhere.paths(), (std::vector<std::string>{kBasePath, "/cdn/ggml-base.en.bin"}));
    EXPECT_EQ(readBinary(cache + "/ggml-base.en.bin"), model);
  }
}

TEST(WhisperModelStoreTest, DownloadsLargerThanTheModelAreStoppedAtItsSize) {
  EXPECT_GT(WhisperModelStore::maxModelBytes("base.en"), uint64_t(140'000'000));
  EXPECT_LT(WhisperModelStore::maxModelBytes("base.en"), uint64_t(200'000'000));
  EXPECT_LT(WhisperModelStore::maxModelBytes("base.en"), WhisperModelStore::maxModelBytes("small.en"));
  EXPECT_LT(WhisperModelStore::maxModelBytes("small.en"), WhisperModelStore::maxModelBytes("distil-large-v3"));

  // The real limit of base.en: a hub announcing far more is refused before the body.
  {
    const std::string cache = freshDir("cache-huge");
    FakeHub hub(FakeHub::Mode::Huge);
    WhisperModelStore store(hub.base(), cache);
    const std::string error = ensureError(store);
    EXPECT_NE(error.find("larger than the model"), std::string::npos) << error;
    EXPECT_TRUE(filesIn(cache).empty());
  }
  // A stream without a length stops once it passes the limit (here a small one).
  {
    const std::string cache = freshDir("cache-endless");
    FakeHub hub(FakeHub::Mode::Endless);
    WhisperModelStore store(hub.base(), cache);
    store.maxDownloadBytes = 3 * readBinary(fixtureFile("whisper-tiny-en/model.bin")).size();
    const std::string error = ensureError(store);
    EXPECT_NE(error.find("larger than the model"), std::string::npos) << error;
    EXPECT_TRUE(filesIn(cache).empty());
  }
}

// A hub on this machine is reached directly, never through the system's proxy (here one that
// nobody answers): plain http goes nowhere but to this machine.
TEST(WhisperModelStoreTest, AHubOnThisMachineBypassesTheProxy) {
  const std::string cache = freshDir("cache-proxy");
  FakeHub hub(FakeHub::Mode::Ok);
  setenv("http_proxy", "http://127.0.0.1:9", 1);
  setenv("all_proxy", "http://127.0.0.1:9", 1);
  WhisperModelStore store(hub.base(), cache);
  const std::string error = ensureError(store);
  unsetenv("http_proxy");
  unsetenv("all_proxy");
  EXPECT_EQ(error, "");
  EXPECT_EQ(readBinary(cache + "/ggml-base.en.bin"), readBinary(fixtureFile("whisper-tiny-en/model.bin")));
}

TEST(WhisperModelStoreTest, DamagedCachedFileIsFetchedAgain) {
  const std::string cache = freshDir("cache-damaged");
  fs::create_directories(cache);
  const std::string model = readBinary(fixtureFile("whisper-tiny-en/model.bin"));
  {
    std::ofstream(cache + "/ggml-base.en.bin", std::ios::binary) << model.substr(0, 5000);
  }
  FakeHub hub(FakeHub::Mode::Ok);
  WhisperRecognizerOptions options;
  options.cacheDir = cache;
  options.hubBase = hub.base();
  EXPECT_NO_THROW(WhisperRecognizer::create("base.en", options));
  EXPECT_EQ(readBinary(cache + "/ggml-base.en.bin"), model);
}

TEST(WhisperModelStoreTest, CachedModelIsKeptWhenMemoryRunsOut) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "AddressSanitizer reserves terabytes of address space: no address-space limit can be set";
#endif
  const std::string cache = freshDir("cache-memory");
  fs::create_directories(cache);
  const std::string path = cache + "/ggml-base.en.bin";
  // A valid model of 120 MB (f16, kept so in memory), its token embedding alone 80 MB: far more
  // than the limit below leaves, even where freed memory of this process is reused under it.
  GgmlTestFile::random(51864, 80, 768, 2, 1, 16, 768, 4, 1, 1, 11).write(path);
  const std::string model = readBinary(path);
  WhisperRecognizerOptions options;
  options.cacheDir = cache;
  options.hubBase = "http://127.0.0.1:1";  // nobody listens: fetching again would fail

  // Room for the file's header and its small tensors, not for the token embedding.
  const size_t used = addressSpaceBytes();
  ASSERT_GT(used, 0u);
  rlimit saved{};
  ASSERT_EQ(getrlimit(RLIMIT_AS, &saved), 0);
  rlimit tight = saved;
  tight.rlim_cur = used + 32 * 1024 * 1024;
  ASSERT_EQ(setrlimit(RLIMIT_AS, &tight), 0);
  std::string error;
  try {
    WhisperRecognizer::create("base.en", options);
    error = "(no error)";
  } catch (const RecognizerError& e) {
    error = e.what();
  } catch (const std::bad_alloc&) {
    error = "(bad_alloc)";
  }
  ASSERT_EQ(setrlimit(RLIMIT_AS, &saved), 0);

  // A machine short of memory is no reason to distrust the file: it stays, and nothing is fetched.
  EXPECT_NE(error.find("not enough memory"), std::string::npos) << error;
  EXPECT_EQ(readBinary(path), model);
}

TEST(WhisperModelStoreTest, ModelNamesMapToHubFiles) {
  FakeHub hub(FakeHub::Mode::Forbidden);
  const std::string cache = freshDir("cache-names");
  WhisperModelStore store(hub.base(), cache);
  const std::pair<std::string, std::string> cases[] = {
      {"small.en", "/ggerganov/whisper.cpp/resolve/main/ggml-small.en.bin"},
      {"distil-large-v3", "/distil-whisper/distil-large-v3-ggml/resolve/main/ggml-distil-large-v3.bin"},
      {"base.en", kBasePath},
  };
  for (const auto& [name, path] : cases) {
    EXPECT_EQ(store.urlFor(name), hub.base() + path);
    EXPECT_EQ(store.pathFor(name), cache + path.substr(path.rfind('/')));
    EXPECT_THROW(store.ensure(name), WhisperError);  // the hub has none of them
  }
  EXPECT_EQ(hub.paths(), (std::vector<std::string>{cases[0].second, cases[1].second, cases[2].second,
                                                   "/cdn/ggml-base.en.bin"}));
  EXPECT_EQ(WhisperModelStore::modelNames(), (std::vector<std::string>{"base.en", "distil-large-v3", "small.en"}));

  WhisperRecognizerOptions options;
  options.hubBase = hub.base();
  options.cacheDir = cache;
  const std::string error = createError(options, "large-v9");
  EXPECT_NE(error.find("unknown Whisper model 'large-v9'"), std::string::npos) << error;
  EXPECT_EQ(hub.paths().size(), 4u);
}

TEST(WhisperModelStoreTest, APlainHttpHubElsewhereIsRefused) {
  // A plain-http hub elsewhere is refused before any connection is made.
  WhisperRecognizerOptions options;
  options.hubBase = "http://hub.example.invalid";
  options.cacheDir = freshDir("cache-plain");
  const std::string error = createError(options);
  EXPECT_NE(error.find("refusing http://hub.example.invalid/"), std::string::npos) << error;
  EXPECT_TRUE(filesIn(options.cacheDir).empty());
}

TEST(WhisperModelStoreTest, DefaultsComeFromTheBuildAndTheCacheFolder) {
  EXPECT_EQ(WhisperModelStore::defaultCacheDir(), std::string(std::getenv("XDG_CACHE_HOME")) + "/Quillmere/models");
  EXPECT_EQ(WhisperModelStore().hubBase(), WhisperModelStore::defaultHubBase());
  EXPECT_TRUE(UrlPolicy::isAllowed(WhisperModelStore::defaultHubBase()));
}

}  // namespace
