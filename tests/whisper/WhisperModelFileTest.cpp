// Broken and unsupported model files give an error that names the problem, never a crash.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <fstream>
#include <functional>

#include "GgmlTestFile.h"
#include "TestSupport.h"
#include "whisper/WhisperModel.h"

namespace {


// Truncation matters because the cases reuse one path: a short file must not keep the tail of a
// longer one before it.
void writeBytes(const std::string& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// Only WhisperError is turned into text. Any other exception leaves the function and fails the
// test, and the fallback text matches none of the expected messages, so a broken file that loads
// is noticed too.
std::string errorOf(const std::function<void()>& fn) {
  try {
    fn();
  } catch (const WhisperError& e) {
    return e.what();
  }
  return "(no error)";
}

TEST(WhisperModelFileTest, BrokenFilesAreClearErrors) {
  const GgmlTestFile good = GgmlTestFile::read(fixtureFile("whisper-tiny-en/model.bin"));
  const std::string goodBytes = good.bytes();
  // The magic number and 11 hyper-parameters take 4 + 44 = 48 bytes. The two filter dimensions and
  // 80 * 201 floats add 8 + 64320, so the token table starts at byte 64376. The cut cases rely on
  // these offsets.
  const size_t headerEnd = 4 + 11 * 4;
  const size_t filtersEnd = headerEnd + 8 + 80 * 201 * 4;

  struct Case {
    const char* what;
    std::function<std::string()> bytes;
    const char* expected;
  };
  // Each call of the returned function edits a fresh copy of the good file, so changes don't add
  // up between cases. The edit is captured by value because the parameter is gone by the time the
  // function runs, while the good file outlives all the cases.
  auto edited = [&](const std::function<void(GgmlTestFile&)>& edit) {
    return [&good, edit] {
      GgmlTestFile f = good;
      edit(f);
      return f.bytes();
    };
  };
  // Each cut lands inside the section its message names: 20 bytes hold the magic number and four
  // hyper-parameters, and headerEnd + 100 leaves 92 bytes of filter data. The edited cases change
  // one thing and leave the rest as it was, so the mel bands case declares 128 bands while the
  // filters still say 80.
  const Case cases[] = {
      {"empty file", [] { return std::string(); }, "truncated (it ends inside the magic number)"},
      {"wrong magic", edited([](GgmlTestFile& f) { f.magic = 0x46554747; }), "wrong magic 0x46554747"},
      {"cut in the hyper-parameters", [&] { return goodBytes.substr(0, 20); }, "ends inside the hyper-parameters"},
      {"cut in the mel filters", [&] { return goodBytes.substr(0, headerEnd + 100); }, "ends inside the mel filters"},
      {"cut in the tokens", [&] { return goodBytes.substr(0, filtersEnd + 1000); }, "ends inside the token table"},
      {"cut in the last tensor", [&] { return goodBytes.substr(0, goodBytes.size() - 3); }, "ends inside the data of tensor"},
      {"cut in the middle", [&] { return goodBytes.substr(0, goodBytes.size() / 2); }, "is truncated"},
      {"quantized tensor",
       edited([](GgmlTestFile& f) {
         GgmlTestTensor* t = f.find("encoder.blocks.0.mlp.0.weight");
         t->type = 8;
         // Raw bytes take precedence over values in bytes(), here 34 bytes for every 32 values.
         // Without them the values would be written as halves.
         t->rawData = std::string(t->values.size() / 32 * 34, '\1');
       }),
       "tensor 'encoder.blocks.0.mlp.0.weight' of unsupported type 8"},
      {"wrong shape",
       edited([](GgmlTestFile& f) {
         GgmlTestTensor* t = f.find("decoder.blocks.1.attn.query.weight");
         t->dims = {64, 32};
         // The data shrinks along with the dims, so the file stays well formed and the shape is
         // the only thing wrong with it.
         t->values.resize(64 * 32);
       }),
       "tensor 'decoder.blocks.1.attn.query.weight' of shape [64, 32] where the hyper-parameters need [64, 64]"},
      {"missing tensor", edited([](GgmlTestFile& f) { f.tensors.pop_back(); }), "lacks tensor 'decoder."},
      {"tensor twice", edited([](GgmlTestFile& f) { f.tensors.push_back(f.tensors.front()); }), "twice"},
      {"vocabulary size", edited([](GgmlTestFile& f) { f.hparams[0] = 50000; }), "unsupported vocabulary size (50000"},
      {"mel bands", edited([](GgmlTestFile& f) { f.hparams[9] = 128; }), "mel filters of 80 x 201 (expected 128 x 201)"},
      {"head count", edited([](GgmlTestFile& f) { f.hparams[3] = 5; }), "unsupported audio head count (5)"},
      {"text width", edited([](GgmlTestFile& f) { f.hparams[6] = 32; }), "text width (32) other than its audio width (64)"},
      {"token length", edited([](GgmlTestFile& f) { f.tokens[7] = std::string(5000, 'x'); }), "corrupt token table"},
      {"dimension", edited([](GgmlTestFile& f) { f.tensors[3].dims[0] = -4; }), "corrupt tensor header"},
  };
  const std::string path = sandboxFile("broken.bin");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    writeBytes(path, c.bytes());
    const std::string loadError = errorOf([&] { WhisperModel::load(path); });
    EXPECT_NE(loadError.find(c.expected), std::string::npos) << loadError;
    EXPECT_NE(loadError.find(path), std::string::npos) << loadError;
    // Validation alone must report exactly the same text as a full load, so a change to one
    // message has to show up in both.
    EXPECT_EQ(errorOf([&] { WhisperModel::validateFile(path); }), loadError);
  }

  EXPECT_NE(errorOf([&] { WhisperModel::load(sandboxFile("missing.bin")); }).find("cannot be opened"), std::string::npos);
  // The unedited bytes go through the same path and must be accepted, which shows that the
  // failures above come from the edits and not from reading and rewriting the file.
  writeBytes(path, goodBytes);
  EXPECT_NO_THROW(WhisperModel::validateFile(path));
  EXPECT_NO_THROW(WhisperModel::load(path));
}

TEST(WhisperModelFileTest, TheTypeFieldDecidesEachTensorsPrecision) {
  // Vectors stored in f16 (the hub's files hold them in f32) are read; matrices stored in f32
  // stay f32, and a fused matrix whose parts differ is held in f32.
  GgmlTestFile file = GgmlTestFile::read(fixtureFile("whisper-tiny-en/model.bin"));
  // Setting the type is enough: the values are already floats, and write() encodes them in the new
  // precision.
  file.find("encoder.conv1.bias")->type = 1;
  file.find("decoder.blocks.0.mlp.0.weight")->type = 0;
  file.find("decoder.blocks.1.attn.key.weight")->type = 0;
  const std::string path = sandboxFile("mixed.bin");
  file.write(path);
  const auto model = WhisperModel::load(path);
  const GgmlTestTensor& bias = *file.find("encoder.conv1.bias");
  ASSERT_EQ(model->conv1.b.size(), bias.values.size());
  // Rounding to f16 moves a normal value by at most 2^-11 of its size, about 0.0005, so a relative
  // tolerance of 0.001 leaves a factor of two.
  for (size_t i = 0; i < bias.values.size(); ++i)  // rounded to f16 in the file
    EXPECT_NEAR(model->conv1.b[i], bias.values[i], std::fabs(bias.values[i]) * 1e-3f);
  EXPECT_FALSE(model->decoderBlocks[0].fc1.w.isHalf());
  EXPECT_TRUE(model->decoderBlocks[0].fc2.w.isHalf());
  // One f32 part is enough to hold the whole fused matrix of block 1 in f32, while block 0, whose
  // parts were left alone, stays in f16.
  EXPECT_FALSE(model->decoderBlocks[1].qkv.w.isHalf());
  EXPECT_TRUE(model->decoderBlocks[0].qkv.w.isHalf());
  // The f32 key rows sit between the f16 query and value rows, unchanged.
  const GgmlTestTensor& key = *file.find("decoder.blocks.1.attn.key.weight");
  const std::vector<float>& fused = model->decoderBlocks[1].qkv.w.full;
  ASSERT_EQ(fused.size(), 3 * key.values.size());
  // The key part starts one part's length into the fused data, after the query rows. Exact
  // equality is right here because f32 values are written and read without rounding.
  EXPECT_TRUE(std::equal(key.values.begin(), key.values.end(), fused.begin() + static_cast<long>(key.values.size())));
}

// Checks the model's own converter, separate from the one the test file reader uses. The largest
// finite half, 0x7bff, is 2047 * 2^5 = 65504, and 0x03ff is 1023 * 2^-24.
TEST(WhisperModelFileTest, HalfPrecisionConversion) {
  EXPECT_EQ(whisperHalfToFloat(0x3c00), 1.0f);
  EXPECT_EQ(whisperHalfToFloat(0xc000), -2.0f);
  EXPECT_EQ(whisperHalfToFloat(0x7bff), 65504.0f);
  EXPECT_EQ(whisperHalfToFloat(0x0001), 5.960464477539063e-08f);  // smallest subnormal
  EXPECT_EQ(whisperHalfToFloat(0x03ff), 6.097555160522461e-05f);  // largest subnormal
  EXPECT_TRUE(std::isinf(whisperHalfToFloat(0x7c00)));
  // Negative zero compares equal to zero, so only the sign bit can show that the sign was kept.
  EXPECT_TRUE(std::signbit(whisperHalfToFloat(0x8000)));
}

}  // namespace
