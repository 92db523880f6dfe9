// Special token ids, prompts and suppressed tokens for the three vocabulary sizes, and the
// conversion of token bytes to text.
#include <gtest/gtest.h>

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include "GgmlTestFile.h"
#include "whisper/WhisperError.h"
#include "whisper/WhisperVocabulary.h"

namespace {

TEST(WhisperVocabularyTest, SpecialTokensAndFiltersOfEveryVocabularySize) {
  const QJsonObject all =
      QJsonDocument::fromJson(QByteArray::fromStdString(readBinary(fixtureFile("whisper-vocab.json")))).object();
  ASSERT_EQ(all.size(), 3);
  for (const QString& key : all.keys()) {
    SCOPED_TRACE(key.toStdString());
    const QJsonObject ref = all[key].toObject();
    const QJsonObject sp = ref["special"].toObject();
    const WhisperVocabulary v(key.toInt());
    EXPECT_EQ(v.eot(), sp["eot"].toInt());
    EXPECT_EQ(v.sot(), sp["sot"].toInt());
    EXPECT_EQ(v.english(), sp["english"].toInt());
    EXPECT_EQ(v.languageCount(), sp["n_languages"].toInt());
    EXPECT_EQ(v.translate(), sp["translate"].toInt());
    EXPECT_EQ(v.transcribe(), sp["transcribe"].toInt());
    EXPECT_EQ(v.sotLm(), sp["sot_lm"].toInt());
    EXPECT_EQ(v.sotPrev(), sp["sot_prev"].toInt());
    EXPECT_EQ(v.noSpeech(), sp["no_speech"].toInt());
    EXPECT_EQ(v.noTimestamps(), sp["no_timestamps"].toInt());
    EXPECT_EQ(v.timestampBegin(), sp["timestamp_begin"].toInt());
    EXPECT_EQ(v.timestampBegin() + 1501, key.toInt());
    EXPECT_EQ(v.initialTokens(), jsonInts(ref["initial_tokens"]));
    EXPECT_EQ(v.suppressEveryStep(), jsonInts(ref["suppress_every_step"]));
    EXPECT_EQ(v.suppressFirstStepAlso(), jsonInts(ref["suppress_first_step_also"]));
  }
  EXPECT_THROW(WhisperVocabulary(51863), WhisperError);
}

TEST(WhisperVocabularyTest, TextFromTokenBytes) {
  std::vector<std::string> bytes(50256);
  bytes[1] = " caf";
  bytes[2] = "\xc3";  // first half of "é"
  bytes[3] = "\xa9";  // second half
  bytes[4] = "\xff";
  bytes[5] = "\xe2\x82";  // a three-byte sequence cut short
  bytes[6] = "\n ";
  const WhisperVocabulary v(51864, bytes);
  struct Case {
    std::vector<int> tokens;
    std::string text;
  };
  const Case cases[] = {
      {{1, 2, 3, 6}, "caf\xc3\xa9"},                   // a character split over two tokens
      {{1, 4}, "caf\xef\xbf\xbd"},                     // an invalid byte becomes U+FFFD
      {{5, 1}, "\xef\xbf\xbd caf"},                    // a cut sequence becomes one U+FFFD
      {{1, 50256, 50257, 50363, 2, 3}, "caf\xc3\xa9"},  // special and timestamp tokens add nothing
      {{6, 6}, ""},
      {{}, ""},
  };
  for (const Case& c : cases) EXPECT_EQ(v.text(c.tokens), c.text);

  EXPECT_EQ(whisperTrimmed("\xe3\x80\x80 a b\xc2\xa0\t"), "a b");  // ideographic and no-break spaces
  EXPECT_EQ(whisperUtf8WithReplacement("\xed\xa0\x80"), "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd");  // surrogate
  EXPECT_EQ(whisperUtf8WithReplacement("\xf0\x9f\x98\x80"), "\xf0\x9f\x98\x80");
}

}  // namespace
