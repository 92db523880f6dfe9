/*
 * Derives a vocabulary's special token ids and suppression list from its size, and turns sampled
 * tokens into text. The constructor settles the end token first, because the other special ids are
 * computed from it and the size. For text, the token bytes are joined before decoding, since one
 * character may be split over several tokens. The joined bytes are then made valid UTF-8, and only
 * after that trimmed, because trimming decodes code points without checking them.
 */
#include "whisper/WhisperVocabulary.h"

#include <algorithm>
#include <iterator>

#include "whisper/WhisperError.h"

namespace {

// Token ids of the non-speech symbols (quotes, brackets, music signs and the like) that the
// reference tokenizer's vocabularies give single tokens or leading tokens to.
// English-only vocabulary (GPT-2 byte-level BPE)
const int kNonSpeechEnglish[] = {
    1, 2, 7, 8, 9, 10, 14, 25, 26, 27, 28, 29, 31, 58,
    59, 60, 61, 62, 63, 90, 91, 92, 93, 357, 366, 438, 532, 685,
    705, 796, 930, 1058, 1220, 1267, 1279, 1303, 1343, 1377, 1391, 1635, 1782, 1875,
    2162, 2361, 2488, 3467, 4008, 4211, 4600, 4808, 5299, 5855, 6329, 7203, 9609, 9959,
    10563, 10786, 11420, 11709, 11907, 13163, 13697, 13700, 14808, 15306, 16410, 16791, 17992, 19203,
    19510, 20724, 22305, 22935, 27007, 30109, 30420, 33409, 34949, 40283, 40493, 40549, 47282, 49146,
};
// Multilingual vocabularies
const int kNonSpeechMultilingual[] = {
    1, 2, 7, 8, 9, 10, 14, 25, 26, 27, 28, 29, 31, 58,
    59, 60, 61, 62, 63, 90, 91, 92, 93, 359, 503, 522, 542, 873,
    893, 902, 918, 922, 931, 1350, 1853, 1982, 2460, 2627, 3246, 3253, 3268, 3536,
    3846, 3961, 4183, 4667, 6585, 6647, 7273, 9061, 9383, 10428, 10929, 11938, 12033, 12331,
    12562, 13793, 14157, 14635, 15265, 15618, 16553, 16604, 18362, 18956, 20075, 21675, 22520, 26130,
    26161, 26435, 28279, 29464, 31650, 32302, 32470, 36865, 42863, 47425, 49870, 50254,
};

// Does not reject surrogates or values above U+10FFFF. U+FFFD takes the three-byte branch and
// becomes ef bf bd.
void appendUtf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xc0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3f));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xe0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3f));
    out += static_cast<char>(0x80 | (cp & 0x3f));
  } else {
    out += static_cast<char>(0xf0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3f));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3f));
    out += static_cast<char>(0x80 | (cp & 0x3f));
  }
}

// Includes the separators 0x1c to 0x1f and the no-break spaces, but not the zero-width space
// U+200B.
bool isUnicodeSpace(char32_t c) {
  return (c >= 0x09 && c <= 0x0d) || (c >= 0x1c && c <= 0x20) || c == 0x85 || c == 0xa0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200a) || c == 0x2028 || c == 0x2029 || c == 0x202f || c == 0x205f || c == 0x3000;
}

// Decodes the code point starting at s[i] of valid UTF-8; returns its length.
size_t decodeAt(const std::string& s, size_t i, char32_t& cp) {
  // Reads at s[i + k] are not bounds-checked: the lead byte alone decides the length, so a
  // sequence cut off at the end must not get here.
  const auto b = [&](size_t k) { return static_cast<unsigned char>(s[i + k]); };
  const unsigned char c = b(0);
  if (c < 0x80) {
    cp = c;
    return 1;
  }
  if (c < 0xe0) {
    cp = ((c & 0x1fu) << 6) | (b(1) & 0x3fu);
    return 2;
  }
  if (c < 0xf0) {
    cp = ((c & 0x0fu) << 12) | ((b(1) & 0x3fu) << 6) | (b(2) & 0x3fu);
    return 3;
  }
  cp = ((c & 0x07u) << 18) | ((b(1) & 0x3fu) << 12) | ((b(2) & 0x3fu) << 6) | (b(3) & 0x3fu);
  return 4;
}

}  // namespace

std::string whisperUtf8WithReplacement(const std::string& bytes) {
  std::string out;
  out.reserve(bytes.size());
  const size_t n = bytes.size();
  size_t i = 0;
  while (i < n) {
    const unsigned char c = static_cast<unsigned char>(bytes[i]);
    if (c < 0x80) {
      out += static_cast<char>(c);
      ++i;
      continue;
    }
    size_t len = 0;
    // The narrowed ranges below keep out overlong forms (after e0 and f0), surrogates (after ed)
    // and values above U+10FFFF (after f4).
    unsigned char lo = 0x80, hi = 0xbf;  // range of the second byte
    if (c >= 0xc2 && c <= 0xdf) {
      len = 2;
    } else if (c >= 0xe0 && c <= 0xef) {
      len = 3;
      if (c == 0xe0) lo = 0xa0;
      if (c == 0xed) hi = 0x9f;
    } else if (c >= 0xf0 && c <= 0xf4) {
      len = 4;
      if (c == 0xf0) lo = 0x90;
      if (c == 0xf4) hi = 0x8f;
    }
    // A stray continuation byte, c0, c1 or f5 and above cannot start a sequence: each such byte
    // gets its own replacement.
    if (len == 0) {
      appendUtf8(out, 0xfffd);
      ++i;
      continue;
    }
    // Stops at the first byte that does not fit, which is then read again as a possible start: e2
    // 82 41 ends with k = 2 and gives U+FFFD, then "A". As k is at least 1, the outer loop moves
    // on.
    size_t k = 1;
    for (; k < len && i + k < n; ++k) {
      const unsigned char d = static_cast<unsigned char>(bytes[i + k]);
      const unsigned char dlo = k == 1 ? lo : 0x80, dhi = k == 1 ? hi : 0xbf;
      if (d < dlo || d > dhi) break;
    }
    if (k == len) {
      out.append(bytes, i, len);
    } else {
      appendUtf8(out, 0xfffd);  // one replacement for the maximal invalid prefix
    }
    i += k;
  }
  return out;
}

std::string whisperTrimmed(const std::string& text) {
  size_t begin = 0, end = text.size();
  while (begin < end) {
    char32_t cp;
    const size_t len = decodeAt(text, begin, cp);
    if (!isUnicodeSpace(cp)) break;
    begin += len;
  }
  // Steps back over continuation bytes to the last code point's lead byte. Text of white space
  // only has begin == end by now and gives an empty string.
  while (end > begin) {
    size_t start = end - 1;
    while (start > begin && (static_cast<unsigned char>(text[start]) & 0xc0) == 0x80) --start;
    char32_t cp;
    decodeAt(text, start, cp);
    if (!isUnicodeSpace(cp)) break;
    end = start;
  }
  return text.substr(begin, end - begin);
}

WhisperVocabulary::WhisperVocabulary(int nVocab, std::vector<std::string> tokenBytes)
    : nVocab_(nVocab), tokenBytes_(std::move(tokenBytes)) {
  if (nVocab == 51864) {
    eot_ = 50256;
    suppress_.assign(std::begin(kNonSpeechEnglish), std::end(kNonSpeechEnglish));
  } else if (nVocab == 51865 || nVocab == 51866) {
    eot_ = 50257;
    suppress_.assign(std::begin(kNonSpeechMultilingual), std::end(kNonSpeechMultilingual));
  } else {
    throw WhisperError("unsupported Whisper vocabulary size " + std::to_string(nVocab));
  }
  // Needs eot_ set. With 51865 tokens there are 99 languages, so translate() is 50358 and
  // noSpeech() 50362. The end token stays out, so that decoding can finish.
  for (int id : {sot(), translate(), transcribe(), sotLm(), sotPrev(), noSpeech()}) suppress_.push_back(id);
  std::sort(suppress_.begin(), suppress_.end());
}

std::vector<int> WhisperVocabulary::initialTokens() const {
  if (!multilingual()) return {sot(), noTimestamps()};
  // For 51865 tokens: 50258, 50259, 50359, 50363.
  return {sot(), english(), transcribe(), noTimestamps()};
}

std::string WhisperVocabulary::text(const std::vector<int>& tokens) const {
  std::string bytes;
  // The end token, special tokens, timestamps and ids without listed bytes add nothing.
  for (int t : tokens)
    if (t >= 0 && t < eot_ && static_cast<size_t>(t) < tokenBytes_.size()) bytes += tokenBytes_[static_cast<size_t>(t)];
  return whisperTrimmed(whisperUtf8WithReplacement(bytes));
}
