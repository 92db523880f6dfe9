// Switching the transcription model: the download's progress in the status a few times a second
// at most, then the load; a failed or cancelled download says why and the model in use goes on.
// The real Whisper engine fetches the small fixture model from a hub on 127.0.0.1.
#include <gtest/gtest.h>

#include <QDir>
#include <QElapsedTimer>
#include <QRegularExpression>
#include <atomic>
#include <mutex>
#include <thread>

#include "BrainSupport.h"
#include "SlowHub.h"
#include "TestSupport.h"
#include "speech/Transcriber.h"
#include "speech/WhisperRecognizer.h"

using modelswitch::SlowHub;
using testsupport::waitUntil;

namespace {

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
  EXPECT_EQ(texts.first(),
            QStringLiteral("loading whisper 'small.en' (CPU) \u2014 first run downloads the model\u2026"));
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
  EXPECT_TRUE(last.startsWith(QStringLiteral("whisper failed to load: The model hub answered with an error (HTTP 500)."))) << last.toStdString();
  EXPECT_TRUE(log.messages(QStringLiteral("stt"))
                  .contains(QStringLiteral("Whisper (CPU) load FAILED: download of the Whisper model "
                                           "ggml-distil-large-v3.bin failed: the model hub answered HTTP 500 for ") +
                            QString::fromStdString(hub->base()) +
                            QStringLiteral("/distil-whisper/distil-large-v3-ggml/resolve/main/ggml-distil-large-v3.bin")))
      << "the log keeps the whole text";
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
  ASSERT_TRUE(
      waitUntil([&] { return reported.contains(QStringLiteral("downloading whisper 'distil-large-v3' \u2014 0% (")); },
                std::chrono::seconds(30)))
      << reported.texts().join('\n').toStdString();
  EXPECT_TRUE(reported.texts().last().endsWith(QStringLiteral(" of 1500.0 MB)"))) << "a big download shows its size";
  EXPECT_EQ(transcriber->whisper(), first);

  transcriber->switchModel(QStringLiteral("small.en")).wait();
  ASSERT_EQ(big.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  EXPECT_EQ(transcriber->currentModel(), QStringLiteral("small.en"));
  EXPECT_EQ(reported.texts().last(), QStringLiteral("whisper ready (small.en)"));
  EXPECT_FALSE(reported.contains(QStringLiteral("whisper failed to load"))) << "a superseded load is not shown";
  EXPECT_TRUE(
      log.messages(QStringLiteral("stt"))
          .contains(QStringLiteral(
              "Whisper (CPU) load FAILED: download of the Whisper model ggml-distil-large-v3.bin failed: cancelled")))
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
