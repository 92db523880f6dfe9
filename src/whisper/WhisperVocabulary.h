#pragma once
// The token ids of a Whisper vocabulary: the special tokens (which follow from the vocabulary
// size), the decoding prompt, the tokens suppressed during greedy decoding, and the conversion
// of sampled tokens to text.
#include <string>
#include <vector>

class WhisperVocabulary {
 public:
  // nVocab is 51864 (English-only) or 51865/51866 (multilingual); throws WhisperError otherwise.
  // tokenBytes are the regular tokens' bytes by id, as the model file lists them.
  WhisperVocabulary(int nVocab, std::vector<std::string> tokenBytes = {});

  int nVocab() const { return nVocab_; }
  bool multilingual() const { return nVocab_ != 51864; }
  int eot() const { return eot_; }
  int sot() const { return eot_ + 1; }
  int english() const { return eot_ + 2; }
  int languageCount() const { return nVocab_ - eot_ - 1509; }
  int translate() const { return english() + languageCount(); }
  int transcribe() const { return translate() + 1; }
  int sotLm() const { return translate() + 2; }
  int sotPrev() const { return translate() + 3; }
  int noSpeech() const { return translate() + 4; }
  int noTimestamps() const { return translate() + 5; }
  int timestampBegin() const { return translate() + 6; }
  static constexpr int kBlank = 220;  // " "

  // English-only: start of transcript, no timestamps; multilingual: start of transcript,
  // English, transcribe, no timestamps.
  std::vector<int> initialTokens() const;
  // Suppressed at every sampled step: the non-speech symbols and the special tokens that may
  // not be sampled (start of transcript, translate, transcribe, start of LM, start of previous,
  // no speech). Sorted.
  const std::vector<int>& suppressEveryStep() const { return suppress_; }
  // Also suppressed at the first sampled step: the blank and the end token.
  std::vector<int> suppressFirstStepAlso() const { return {kBlank, eot_}; }

  // The text of sampled tokens: the bytes of the tokens below the end token, decoded as UTF-8
  // (invalid sequences become U+FFFD), white space trimmed from both ends.
  std::string text(const std::vector<int>& tokens) const;

 private:
  int nVocab_;
  int eot_;
  std::vector<std::string> tokenBytes_;
  std::vector<int> suppress_;
};

// UTF-8 text from arbitrary bytes, each maximal invalid subsequence replaced by U+FFFD.
std::string whisperUtf8WithReplacement(const std::string& bytes);
// Trims Unicode white space from both ends of a valid UTF-8 text.
std::string whisperTrimmed(const std::string& text);
