// The engine's numbers against the reference outputs of the whisper-tiny-en fixture, and the
// handling of other model shapes (multilingual, 128 mel bands, f32 tensors) and audio lengths,
// and the thread pool under a refused thread (the pool's other tests: WhisperThreadPoolTest.cpp).
#include <gtest/gtest.h>

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <set>
#include <system_error>

#include "GgmlTestFile.h"
#include "TestSupport.h"
#include "whisper/WhisperEngine.h"
#include "whisper/WhisperThreadPool.h"

namespace {

QJsonObject reference() {
  const std::string b = readBinary(fixtureFile("whisper-tiny-en/reference.json"));
  return QJsonDocument::fromJson(QByteArray::fromStdString(b)).object();
}

float maxAbsDiff(const float* a, const float* b, size_t n) {
  float worst = 0.0f;
  for (size_t i = 0; i < n; ++i) worst = std::max(worst, std::fabs(a[i] - b[i]));
  return worst;
}


// Greedy choice from one row of logits under the decoding filters.
int filteredArgmax(const WhisperVocabulary& vocab, std::vector<float> row, bool firstStep) {
  for (int t : vocab.suppressEveryStep()) row[static_cast<size_t>(t)] = -INFINITY;
  if (firstStep)
    for (int t : vocab.suppressFirstStepAlso()) row[static_cast<size_t>(t)] = -INFINITY;
  return static_cast<int>(std::max_element(row.begin(), row.end()) - row.begin());
}

class WhisperTinyEnTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    model_ = WhisperModel::load(fixtureFile("whisper-tiny-en/model.bin"));
    audio_ = readFloats(fixtureFile("whisper-tiny-en/audio.f32"));
  }
  static std::shared_ptr<const WhisperModel> model_;
  static std::vector<float> audio_;
};
std::shared_ptr<const WhisperModel> WhisperTinyEnTest::model_;
std::vector<float> WhisperTinyEnTest::audio_;

TEST_F(WhisperTinyEnTest, HyperParametersComeFromTheFile) {
  const QJsonObject dims = reference()["dims"].toObject();
  const WhisperHparams& hp = model_->hparams;
  EXPECT_EQ(hp.nVocab, dims["n_vocab"].toInt());
  EXPECT_EQ(hp.nAudioState, dims["n_audio_state"].toInt());
  EXPECT_EQ(hp.nAudioHead, dims["n_audio_head"].toInt());
  EXPECT_EQ(hp.nAudioLayer, dims["n_audio_layer"].toInt());
  EXPECT_EQ(hp.nTextCtx, dims["n_text_ctx"].toInt());
  EXPECT_EQ(hp.nTextState, dims["n_text_state"].toInt());
  EXPECT_EQ(hp.nTextHead, dims["n_text_head"].toInt());
  EXPECT_EQ(hp.nTextLayer, dims["n_text_layer"].toInt());
  EXPECT_EQ(hp.nMels, 80);
  EXPECT_EQ(model_->tokenBytes.size(), 50256u);
}

TEST_F(WhisperTinyEnTest, NumbersMatchTheReference) {
  const QJsonObject ref = reference();
  ASSERT_EQ(audio_.size(), static_cast<size_t>(ref["audio_samples"].toInt()));
  const std::vector<float> refMel = readFloats(fixtureFile("whisper-tiny-en/mel.f32"));
  const std::vector<float> refEnc = readFloats(fixtureFile("whisper-tiny-en/encoder.f32"));
  const std::vector<float> refLogits = readFloats(fixtureFile("whisper-tiny-en/logits.f32"));
  // The work is split by thread count (blocks of rows, parts of the attention keys); the
  // numbers must not depend on it beyond rounding.
  for (int threads : {1, 3, 8}) {
    SCOPED_TRACE(threads);
    WhisperEngine engine(model_, threads);
    const WhisperMel mel = engine.logMel(audio_.data(), audio_.size());
    ASSERT_EQ(mel.nMels, 80);
    ASSERT_EQ(mel.nFrames, (audio_.size() + 480000) / 160);
    float melDiff = 0.0f;
    for (int m = 0; m < 80; ++m)
      melDiff = std::max(melDiff, maxAbsDiff(mel.data.data() + static_cast<size_t>(m) * mel.nFrames,
                                             refMel.data() + static_cast<size_t>(m) * 3000, 3000));
    EXPECT_LT(melDiff, 1e-4f);

    const std::vector<float>& enc = engine.encode(mel);
    ASSERT_EQ(enc.size(), refEnc.size());
    EXPECT_LT(maxAbsDiff(enc.data(), refEnc.data(), enc.size()), 1e-4f);

    const std::vector<int> forced = jsonInts(ref["forced_tokens"]);
    const std::vector<float> logits = engine.forcedLogits(forced);
    ASSERT_EQ(logits.size(), refLogits.size());
    EXPECT_LT(maxAbsDiff(logits.data(), refLogits.data(), logits.size()), 1e-4f);

    // The filters matter here: without them the first step would pick another token.
    const std::vector<int> prompt = engine.vocabulary().initialTokens();
    EXPECT_EQ(prompt, jsonInts(ref["initial_tokens"]));
    const std::vector<float> first = engine.forcedLogits(prompt);
    const std::vector<float> last(first.end() - model_->hparams.nVocab, first.end());
    EXPECT_EQ(std::max_element(last.begin(), last.end()) - last.begin(), ref["first_step_unfiltered_argmax"].toInt());

    const std::vector<int> tokens = engine.decodeGreedy();
    EXPECT_EQ(tokens, jsonInts(ref["greedy_tokens"]));
    EXPECT_EQ(engine.vocabulary().text(tokens), ref["greedy_text"].toString().toStdString());
  }
}

TEST_F(WhisperTinyEnTest, TranscribeGivesTheReferenceText) {
  WhisperEngine engine(model_, 2);
  const auto texts = engine.transcribe(audio_);
  ASSERT_EQ(texts.size(), 1u);
  EXPECT_EQ(texts[0], reference()["greedy_text"].toString().toStdString());
  EXPECT_GT(engine.timings().encoderMs, 0.0);
  EXPECT_EQ(engine.timings().tokenMs.size(), jsonInts(reference()["greedy_tokens"]).size() + 1);
}

TEST_F(WhisperTinyEnTest, WeightsKeepTheFilesPrecision) {
  // The hub's files hold the matrices in f16, and so does the model in memory: no larger than
  // the file.
  EXPECT_TRUE(model_->tokenEmbedding.isHalf());
  EXPECT_TRUE(model_->conv1.w.isHalf());
  EXPECT_TRUE(model_->encoderBlocks[0].qkv.w.isHalf());
  EXPECT_TRUE(model_->decoderBlocks[1].fc2.w.isHalf());
  EXPECT_LE(model_->weightBytes(), std::filesystem::file_size(fixtureFile("whisper-tiny-en/model.bin")));
  EXPECT_GT(model_->weightBytes(), std::filesystem::file_size(fixtureFile("whisper-tiny-en/model.bin")) * 9 / 10);
}

TEST_F(WhisperTinyEnTest, F32TensorsGiveTheSameNumbers) {
  GgmlTestFile file = GgmlTestFile::read(fixtureFile("whisper-tiny-en/model.bin"));
  for (auto& t : file.tensors) t.type = 0;
  const std::string path = sandboxFile("tiny-f32.bin");
  file.write(path);
  auto model = WhisperModel::load(path);
  EXPECT_FALSE(model->tokenEmbedding.isHalf());
  EXPECT_FALSE(model->decoderBlocks[0].crossKv.w.isHalf());
  WhisperEngine engine(model);
  engine.encode(engine.logMel(audio_.data(), audio_.size()));
  const QJsonObject ref = reference();
  const std::vector<float> logits = engine.forcedLogits(jsonInts(ref["forced_tokens"]));
  const std::vector<float> refLogits = readFloats(fixtureFile("whisper-tiny-en/logits.f32"));
  ASSERT_EQ(logits.size(), refLogits.size());
  EXPECT_LT(maxAbsDiff(logits.data(), refLogits.data(), logits.size()), 1e-4f);
  EXPECT_EQ(engine.decodeGreedy(), jsonInts(ref["greedy_tokens"]));
}

TEST_F(WhisperTinyEnTest, LongAudioIsTranscribedWindowAfterWindow) {
  WhisperEngine engine(model_);
  struct Case {
    size_t samples;
    std::vector<size_t> firstFrames;
  };
  const Case cases[] = {
      {0, {}},                                     // no audio, no window
      {100, {}},                                   // less than one frame of audio
      {160, {0}},                                  //
      {480000, {0}},                               // exactly 30 s
      {480000 + 160, {0, 3000}},                   // the last 10 ms get a window of their own
      {16000 * 65, {0, 3000, 6000}},               // 65 s
  };
  for (const Case& c : cases) {
    std::vector<float> audio(c.samples);
    for (size_t i = 0; i < audio.size(); ++i) audio[i] = audio_[i % audio_.size()];
    const auto windows = engine.transcribeWindows(audio.data(), audio.size());
    std::vector<size_t> firsts;
    for (const auto& w : windows) firsts.push_back(w.firstFrame);
    EXPECT_EQ(firsts, c.firstFrames) << c.samples << " samples";
  }
  EXPECT_TRUE(engine.transcribe({}).empty());

  // Speech that starts at 30 s is transcribed in a window of its own.
  std::vector<float> twice(480000 + audio_.size(), 0.0f);
  std::copy(audio_.begin(), audio_.end(), twice.begin());
  std::copy(audio_.begin(), audio_.end(), twice.begin() + 480000);
  const auto windows = engine.transcribeWindows(twice.data(), twice.size());
  ASSERT_EQ(windows.size(), 2u);
  EXPECT_FALSE(windows[1].tokens.empty());
  EXPECT_FALSE(windows[1].text.empty());
}

TEST_F(WhisperTinyEnTest, NonFiniteAudioIsAnError) {
  WhisperEngine engine(model_);
  std::vector<float> audio(16000, 0.0f);
  audio[1234] = NAN;
  EXPECT_THROW(engine.transcribe(audio), WhisperError);
}

TEST(WhisperEngineTest, MultilingualModelWith128MelBands) {
  for (int nVocab : {51865, 51866}) {
    SCOPED_TRACE(nVocab);
    const GgmlTestFile file = GgmlTestFile::random(nVocab, 128, 32, 2, 2, 32, 32, 4, 2, nVocab == 51865 ? 0 : 1, 7);
    const std::string path = sandboxFile("multilingual.bin");
    file.write(path);
    auto model = WhisperModel::load(path);
    EXPECT_EQ(model->hparams.nMels, 128);
    WhisperEngine engine(model);
    const WhisperVocabulary& vocab = engine.vocabulary();
    EXPECT_TRUE(vocab.multilingual());
    EXPECT_EQ(vocab.initialTokens().size(), 4u);

    std::vector<float> audio(16000 * 2);
    for (size_t i = 0; i < audio.size(); ++i) audio[i] = 0.3f * std::sin(0.05f * static_cast<float>(i));
    const WhisperMel mel = engine.logMel(audio.data(), audio.size());
    EXPECT_EQ(mel.nMels, 128);
    engine.encode(mel);
    const std::vector<int> tokens = engine.decodeGreedy();
    ASSERT_FALSE(tokens.empty());
    EXPECT_LE(tokens.size(), 16u);

    // Decoding step by step with the key/value cache agrees with one pass over the whole
    // sequence: every sampled token is the filtered best of the full pass's row before it.
    std::vector<int> sequence = vocab.initialTokens();
    const size_t promptLen = sequence.size();
    sequence.insert(sequence.end(), tokens.begin(), tokens.end());
    const std::vector<float> logits = engine.forcedLogits(sequence);
    const size_t nv = static_cast<size_t>(nVocab);
    for (size_t i = 0; i < tokens.size(); ++i) {
      const size_t row = promptLen - 1 + i;
      std::vector<float> r(logits.begin() + static_cast<long>(row * nv), logits.begin() + static_cast<long>((row + 1) * nv));
      EXPECT_EQ(filteredArgmax(vocab, r, i == 0), tokens[i]) << "step " << i;
    }
    std::set<int> banned(vocab.suppressEveryStep().begin(), vocab.suppressEveryStep().end());
    for (int t : tokens) EXPECT_FALSE(banned.count(t)) << t;
    EXPECT_NE(tokens[0], WhisperVocabulary::kBlank);
  }
}

TEST(WhisperThreadPoolTest, RefusedThreadsAreAnErrorNotACrash) {
  // Address-space limits from too small for one thread's stack to room for all of them: on the
  // way the system refuses a thread after some have started, which must give an exception and
  // leave no thread running.
  rlimit saved{};
  ASSERT_EQ(getrlimit(RLIMIT_AS, &saved), 0);
  int refused = 0, built = 0;
  for (size_t extraMb = 0; extraMb <= 320 && built == 0; extraMb += 4) {
    rlimit tight = saved;
    tight.rlim_cur = addressSpaceBytes() + extraMb * 1024 * 1024;
    ASSERT_EQ(setrlimit(RLIMIT_AS, &tight), 0);
    try {
      WhisperThreadPool pool(8);
      std::atomic<size_t> sum{0};
      pool.parallelFor(1000, [&](size_t b, size_t e) {
        for (size_t i = b; i < e; ++i) sum += i;
      });
      EXPECT_EQ(sum.load(), 999u * 1000u / 2);
      ++built;
    } catch (const std::system_error&) {
      ++refused;
    }
    ASSERT_EQ(setrlimit(RLIMIT_AS, &saved), 0);
  }
  EXPECT_GT(refused, 0);
  EXPECT_EQ(built, 1);
}

}  // namespace
