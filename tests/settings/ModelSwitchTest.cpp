// Switching the transcription model: the download's progress in the status a few times a second
// at most, then the load; a failed or cancelled download says why and the model in use goes on.
// The real Whisper engine fetches the small fixture model from a hub on 127.0.0.1.
#include <gtest/gtest.h>
#include <httplib.h>

#include <QDir>
#include <QElapsedTimer>
#include <QRegularExpression>
#include <atomic>
#include <mutex>
#include <thread>

#include "BrainSupport.h"
#include "TestSupport.h"
#include "speech/Transcriber.h"
#include "whisper/WhisperRecognizer.h"

using testsupport::waitUntil;

namespace {

// A model hub on 127.0.0.1. Every model file is the fixture model; how it is sent depends on the
// model: base.en at once, small.en slowly (in about 1.3 s), distil-large-v3 as the test says.
class SlowHub {
 public:
  enum class Distil { fails, endless };

  explicit SlowHub(Distil distil) : distil_(distil), model_(testsupport::readFile(testsupport::fixturePath("whisper-tiny-en/model.bin")).toStdString()) {
    server_.Get(".*", [this](const httplib::Request& req, httplib::Response& res) { handle(req, res); });
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    while (!server_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ~SlowHub() {
    stop_ = true;
    server_.stop();
    thread_.join();
  }
  std::string base() const { return "http://127.0.0.1:" + std::to_string(port_); }
  // Whether the endless transfer has noticed that its client went away.
  bool endlessAbandoned() const { return endlessAbandoned_; }

 private:
  void handle(const httplib::Request& req, httplib::Response& res) {
    if (req.path.ends_with("ggml-base.en.bin")) {
      res.set_content(model_, "application/octet-stream");
    } else if (req.path.ends_with("ggml-small.en.bin")) {
      res.set_content_provider(model_.size(), "application/octet-stream",
                               [this](size_t offset, size_t length, httplib::DataSink& sink) {
                                 if (stop_) return false;
                                 std::this_thread::sleep_for(std::chrono::milliseconds(10));
                                 return sink.write(model_.data() + offset, std::min<size_t>(length, 64 * 1024));
                               });
    } else if (req.path.ends_with("ggml-distil-large-v3.bin") && distil_ == Distil::fails) {
      res.status = 500;
      res.set_content("upstream broke", "text/plain");
    } else if (req.path.ends_with("ggml-distil-large-v3.bin")) {
      // Announces 1.5 GB and trickles it out: only a cancellation ends it.
      static const std::string chunk(16 * 1024, '\0');
      res.set_content_provider(size_t(1'500'000'000), "application/octet-stream",
                               [this](size_t, size_t length, httplib::DataSink& sink) {
                                 if (stop_) return false;
                                 std::this_thread::sleep_for(std::chrono::milliseconds(20));
                                 if (!sink.write(chunk.data(), std::min(length, chunk.size()))) {
                                   endlessAbandoned_ = true;
                                   return false;
                                 }
                                 return true;
                               });
    } else {
      res.status = 404;
    }
  }

  Distil distil_;
  std::string model_;
  httplib::Server server_;
  int port_ = 0;
  std::thread thread_;
  std::atomic<bool> stop_{false};
  std::atomic<bool> endlessAbandoned_{false};
};

// What the transcriber reports, with the moment each text arrived.
struct Reported {
  mutable std::mutex mutex;
  std::vector<std::pair<QString, qint64>> items;
  QElapsedTimer clock;

  Reported() { clock.start(); }
  std::function<void(const QString&)> callback() {
    return [this](const QString& text) {
      std::lock_guard lock(mutex);
      items.emplace_back(text, clock.elapsed());
    };
  }
  QStringList texts() const {
    std::lock_guard lock(mutex);
    QStringList out;
    for (const auto& [text, at] : items) out << text;
    return out;
  }
  bool contains(const QString& prefix) const {
    for (const QString& t : texts())
      if (t.startsWith(prefix)) return true;
    return false;
  }
};

struct ModelSwitchTest : ::testing::Test {
  void start(SlowHub::Distil distil) {
    hub = std::make_unique<SlowHub>(distil);
    WhisperRecognizerOptions options;
    options.hubBase = hub->base();
    options.cacheDir = cacheDir.toStdString();
    options.threads = 2;
    QDir(cacheDir).removeRecursively();
    transcriber = std::make_unique<Transcriber>(whisperRecognizerFactory(options));
    transcriber->onLog = reported.callback();
    transcriber->load(QStringLiteral("base.en")).wait();
    ASSERT_NE(transcriber->whisper(), nullptr) << reported.texts().join('\n').toStdString();
    first = transcriber->whisper();
  }

  const QString cacheDir = testsupport::sandboxDir() + QStringLiteral("/models");
  std::unique_ptr<SlowHub> hub;
  Reported reported;
  std::unique_ptr<Transcriber> transcriber;
  std::shared_ptr<Recognizer> first;
};

const QRegularExpression kProgress(
    QStringLiteral("^downloading whisper 'small\\.en' \u2014 (\\d+)% \\((\\d+\\.\\d) of 8\\.2 MB\\)$"));

}  // namespace

TEST_F(ModelSwitchTest, TheDownloadShowsItsProgressThenTheLoadWhileTheOldModelKeepsWorking) {
  start(SlowHub::Distil::fails);
  const qsizetype before = reported.texts().size();
  auto done = transcriber->switchModel(QStringLiteral("small.en"));
  // While the file arrives, the model loaded so far is still the one transcribing.
  ASSERT_TRUE(waitUntil([&] { return reported.contains(QStringLiteral("downloading whisper 'small.en'")); },
                        std::chrono::seconds(30)));
  EXPECT_EQ(transcriber->whisper(), first);
  done.wait();

  std::vector<std::pair<QString, qint64>> items;
  {
    std::lock_guard lock(reported.mutex);
    items.assign(reported.items.begin() + before, reported.items.end());
  }
  QStringList texts;
  for (const auto& [t, at] : items) texts << t;
  SCOPED_TRACE(texts.join('\n').toStdString());
  ASSERT_GE(items.size(), 5u);
  EXPECT_EQ(texts.first(), QStringLiteral("loading whisper 'small.en' (CPU) \u2014 first run downloads the model\u2026"));
  EXPECT_EQ(texts.at(texts.size() - 2), QStringLiteral("loading whisper 'small.en' (CPU)\u2026"));
  EXPECT_EQ(texts.last(), QStringLiteral("whisper ready (small.en)"));

  // Between them, only progress: rising, ending at the whole file, and a few a second at most.
  int lastPercent = -1;
  qint64 lastAt = -1;
  int progressLines = 0;
  for (size_t i = 1; i + 2 < items.size(); ++i) {
    const QRegularExpressionMatch m = kProgress.match(items[i].first);
    ASSERT_TRUE(m.hasMatch()) << items[i].first.toStdString();
    const int percent = m.captured(1).toInt();
    EXPECT_GE(percent, lastPercent);
    const bool whole = percent == 100;
    if (lastAt >= 0 && !whole) {
      EXPECT_GE(items[i].second - lastAt, 200) << "at most about four updates a second";
    }
    lastPercent = percent;
    lastAt = items[i].second;
    ++progressLines;
  }
  EXPECT_GE(progressLines, 2) << "a download of over a second shows its progress as it goes";
  EXPECT_EQ(lastPercent, 100);
  EXPECT_TRUE(texts.at(texts.size() - 3).endsWith(QStringLiteral("(8.2 of 8.2 MB)")));
  EXPECT_EQ(transcriber->currentModel(), QStringLiteral("small.en"));
  EXPECT_NE(transcriber->whisper(), first);
}

TEST_F(ModelSwitchTest, AFailedDownloadSaysWhyAndTheModelInUseGoesOn) {
  start(SlowHub::Distil::fails);
  brainsupport::LogTail log;
  transcriber->switchModel(QStringLiteral("distil-large-v3")).wait();
  const QString last = reported.texts().last();
  EXPECT_TRUE(last.startsWith(QStringLiteral("whisper failed to load: download of the Whisper model "
                                             "ggml-distil-large-v3.bin failed: the model hub answered HTTP 500")))
      << last.toStdString();
  EXPECT_TRUE(last.endsWith(QStringLiteral(" \u2014 still using base.en"))) << last.toStdString();
  EXPECT_EQ(transcriber->whisper(), first);
  EXPECT_EQ(transcriber->currentModel(), QStringLiteral("base.en"));
  EXPECT_FALSE(QFileInfo::exists(cacheDir + QStringLiteral("/ggml-distil-large-v3.bin")));
  EXPECT_FALSE(QFileInfo::exists(cacheDir + QStringLiteral("/ggml-distil-large-v3.bin.part")));
  // The model in use still transcribes.
  EXPECT_NO_THROW(first->transcribe(std::vector<float>(16000, 0.0f)));
}

TEST_F(ModelSwitchTest, ANewerChoiceCancelsTheDownloadUnderWay) {
  start(SlowHub::Distil::endless);
  brainsupport::LogTail log;
  auto big = transcriber->switchModel(QStringLiteral("distil-large-v3"));
  ASSERT_TRUE(waitUntil([&] { return reported.contains(QStringLiteral("downloading whisper 'distil-large-v3' \u2014 0% (")); },
                        std::chrono::seconds(30)))
      << reported.texts().join('\n').toStdString();
  EXPECT_TRUE(reported.texts().last().endsWith(QStringLiteral(" of 1500.0 MB)"))) << "a big download shows its size";
  EXPECT_EQ(transcriber->whisper(), first);

  transcriber->switchModel(QStringLiteral("small.en")).wait();
  ASSERT_EQ(big.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  EXPECT_EQ(transcriber->currentModel(), QStringLiteral("small.en"));
  EXPECT_EQ(reported.texts().last(), QStringLiteral("whisper ready (small.en)"));
  EXPECT_FALSE(reported.contains(QStringLiteral("whisper failed to load"))) << "a superseded load is not shown";
  EXPECT_TRUE(log.messages(QStringLiteral("stt")).contains(
      QStringLiteral("Whisper (CPU) load FAILED: download of the Whisper model ggml-distil-large-v3.bin failed: cancelled")))
      << log.messages(QStringLiteral("stt")).join('\n').toStdString();
  EXPECT_TRUE(waitUntil([&] { return hub->endlessAbandoned(); })) << "the transfer itself stopped";
  EXPECT_FALSE(QFileInfo::exists(cacheDir + QStringLiteral("/ggml-distil-large-v3.bin.part")));
}

TEST_F(ModelSwitchTest, QuittingDuringADownloadDoesNotWaitForIt) {
  start(SlowHub::Distil::endless);
  transcriber->switchModel(QStringLiteral("distil-large-v3"));
  ASSERT_TRUE(waitUntil([&] { return reported.contains(QStringLiteral("downloading whisper 'distil-large-v3'")); },
                        std::chrono::seconds(30)));
  QElapsedTimer clock;
  clock.start();
  transcriber.reset();
  // The endless transfer would take weeks; the end of the transcriber cancels it.
  EXPECT_LT(clock.elapsed(), 20'000);
  EXPECT_FALSE(QFileInfo::exists(cacheDir + QStringLiteral("/ggml-distil-large-v3.bin.part")));
}
