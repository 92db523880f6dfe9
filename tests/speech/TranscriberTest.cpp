#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <mutex>

#include "LogTail.h"
#include "SpeechTestSupport.h"
#include "TestSupport.h"
#include "speech/Transcriber.h"

using namespace speechtest;
using testsupport::LogTail;
using namespace std::chrono_literals;

namespace {

// A door that threads wait at until the test opens it.
class Door {
 public:
  // Opening is for good: open_ is not reset, so threads that come to the door later walk straight
  // through. A test that holds one transcription therefore lets the following ones run freely
  // after a single open().
  void open() {
    std::lock_guard lock(m_);
    open_ = true;
    cv_.notify_all();
  }
  void pass() {
    std::unique_lock lock(m_);
    // Set before the wait and never cleared, so reached() means that some thread has come this
    // far, not that one is standing here now. Tests poll it to know that the work is under way
    // before they go on.
    waiting_ = true;
    cv_.notify_all();
    cv_.wait(lock, [&] { return open_; });
  }
  bool reached() {
    std::lock_guard lock(m_);
    return waiting_;
  }

 private:
  std::mutex m_;
  std::condition_variable cv_;
  bool open_ = false;
  bool waiting_ = false;
};

// A recognizer whose answer the test scripts; it may hold each transcription at a door.
class FakeRecognizer : public Recognizer {
 public:
  explicit FakeRecognizer(std::string model) : model(std::move(model)) {}
  std::vector<std::string> transcribe(const std::vector<float>& samples) override {
    std::function<std::vector<std::string>(const std::vector<float>&)> answer;
    std::shared_ptr<Door> door;
    {
      // The script and the door are copied under the lock and used after it is released. Waiting
      // at the door with the lock held would block heardSoFar() and setScript() for as long as the
      // test keeps the door shut.
      std::lock_guard lock(m);
      // Recorded before the door, so a held transcription already counts as heard. An empty
      // segment is noted as -1, since it has no first sample to carry a number.
      heard.push_back(samples.empty() ? -1 : int(samples[0]));
      answer = script;
      door = hold;
    }
    if (door) door->pass();
    // This is the script as it was when the call began; one set while the call waited at the door
    // applies from the next call on.
    if (answer) return answer(samples);
    return {model + " heard " + std::to_string(samples.empty() ? -1 : int(samples[0]))};
  }
  std::vector<int> heardSoFar() {
    std::lock_guard lock(m);
    return heard;
  }
  void setScript(std::function<std::vector<std::string>(const std::vector<float>&)> s) {
    std::lock_guard lock(m);
    script = std::move(s);
  }
  void holdAt(std::shared_ptr<Door> door) {
    std::lock_guard lock(m);
    hold = std::move(door);
  }

  const std::string model;

 private:
  std::mutex m;
  std::vector<int> heard;
  std::function<std::vector<std::string>(const std::vector<float>&)> script;
  std::shared_ptr<Door> hold;
};

// Creates FakeRecognizers; a model can be made to fail or to wait at a door.
struct FakeFactory {
  std::mutex m;
  std::vector<std::string> requested;
  std::map<std::string, std::shared_ptr<FakeRecognizer>> created;
  std::map<std::string, std::string> failures;
  // Read for a failure text other than "null" and "other"; without an entry here the error is
  // thrown with its text alone.
  std::map<std::string, std::pair<RecognizerFailure, int>> failureKinds;  // kind and HTTP status, by model
  std::map<std::string, std::shared_ptr<Door>> doors;

  RecognizerFactory make() {
    // The lambda keeps a bare pointer to this factory, so the factory must outlive the transcriber
    // that calls it.
    return RecognizerFactory{"FakeWhisper", [this](const std::string& model) -> std::shared_ptr<Recognizer> {
                               std::shared_ptr<Door> door;
                               {
                                 std::lock_guard lock(m);
                                 // Noted before the door and before any failure, so requested
                                 // counts attempts, including those that are still held or that
                                 // fail.
                                 requested.push_back(model);
                                 if (auto it = doors.find(model); it != doors.end()) door = it->second;
                               }
                               // Passed without the lock, so that a load of another model can run
                               // through the factory while this one is held.
                               // OverlappingLoadsKeepTheModelAskedForLast depends on that.
                               if (door) door->pass();
                               std::lock_guard lock(m);
                               // Looked up after the door and afresh on each attempt, so a test
                               // can clear the failures between attempts and let the next one
                               // succeed. Two texts are keywords: "null" returns no recognizer and
                               // "other" throws a plain std::runtime_error. Any other text becomes
                               // the message of a RecognizerError.
                               if (auto it = failures.find(model); it != failures.end()) {
                                 if (it->second == "null") return nullptr;
                                 if (it->second == "other") throw std::runtime_error("disk full");
                                 const auto kind = failureKinds.find(model);
                                 if (kind == failureKinds.end()) throw RecognizerError(it->second);
                                 throw RecognizerError(it->second, kind->second.first, kind->second.second);
                               }
                               auto r = std::make_shared<FakeRecognizer>(model);
                               // A second load of the same model replaces the entry, so
                               // recognizer() returns the newest one. A test that needs the
                               // earlier one must fetch it before it loads again.
                               created[model] = r;
                               return r;
                             }};
  }
  std::shared_ptr<FakeRecognizer> recognizer(const std::string& model) {
    std::lock_guard lock(m);
    // Throws std::out_of_range if no recognizer was ever created for the model, for example
    // because its load failed.
    return created.at(model);
  }
};

// What the callbacks received, in order: "final 1 text", "interim 0 text", "log text".
struct Received {
  std::mutex m;
  std::vector<QString> events;
  // The callbacks hold a pointer to this object, which must stay alive until the transcriber has
  // stopped. They are called from other threads, hence the lock in add().
  void attach(Transcriber& t) {
    t.onFinal = [this](Channel c, const QString& text) { add(QStringLiteral("final %1 %2").arg(c).arg(text)); };
    t.onInterim = [this](Channel c, const QString& text) { add(QStringLiteral("interim %1 %2").arg(c).arg(text)); };
    t.onLog = [this](const QString& text) { add(QStringLiteral("log ") + text); };
  }
  void add(const QString& e) {
    std::lock_guard lock(m);
    events.push_back(e);
  }
  std::vector<QString> all() {
    std::lock_guard lock(m);
    return events;
  }
  std::vector<QString> transcripts() {  // without the log texts
    std::vector<QString> out;
    // all() returns a copy, so the lock is not held during the loop and new events may arrive
    // meanwhile.
    for (const QString& e : all())
      if (!e.startsWith(QStringLiteral("log "))) out.push_back(e);
    return out;
  }
  void clear() {
    std::lock_guard lock(m);
    events.clear();
  }
};

// One second of audio whose first sample carries a number the fake recognizer reports.
Segment segment(Channel channel, int number, bool final = true) {
  // 16000 samples are the 1000ms that the noise lines report, so the length here and the expected
  // lines in the tests belong together.
  std::vector<float> audio(16000, 0.01f);
  audio[0] = float(number);
  return Segment{channel, std::move(audio), final};
}

// The 10 s are an upper bound for a slow machine; a test goes on as soon as the condition holds.
// The condition runs repeatedly, so it should only look at state.
bool eventually(const std::function<bool()>& pred) { return testsupport::waitUntil(pred, 10s); }

// Gives each test a new transcriber with its callbacks attached and no model loaded; a test that
// needs a recognizer loads one itself.
struct TranscriberTest : ::testing::Test {
  FakeFactory factory;
  Received received;
  // Declared last because it points into factory and received: members are destroyed in reverse
  // order, so it would go first even without the reset in TearDown.
  std::unique_ptr<Transcriber> transcriber;

  void SetUp() override {
    transcriber = std::make_unique<Transcriber>(factory.make());
    received.attach(*transcriber);
  }
  void TearDown() override {
    // Open every door so that the transcriber can stop.
    for (auto& [_, door] : factory.doors) door->open();
    // Stopped here, while the factory and the receiver its threads may still call exist.
    transcriber.reset();
  }
  void loadAndWait(const std::string& model) {
    // The wait ends when the first attempt is over, whether it succeeded or failed, so callers
    // must check the outcome themselves. Later retries are not waited for.
    transcriber->load(QString::fromStdString(model)).wait();
  }
  void put(Segment s) { transcriber->continuation().yield(std::move(s)); }
};

}  // namespace

// Channel 0 is logged as "you" and channel 1 as "them", and interim segments are dropped with the
// same line as final ones. The drop stays in the log: no callback hears of it.
TEST_F(TranscriberTest, SegmentsBeforeAnyLoadAreDroppedWithALine) {
  LogTail log;
  put(segment(0, 1));
  put(segment(1, 2, false));
  const QStringList expected{QString::fromUtf8("[stt] you: segment dropped \u2014 whisper not loaded yet"),
                             QString::fromUtf8("[stt] them: segment dropped \u2014 whisper not loaded yet")};
  EXPECT_TRUE(eventually([&] { return log.tagged(QStringLiteral("stt")) == expected; }))
      << log.lines().join(QLatin1Char('\n')).toStdString();
  EXPECT_TRUE(received.all().empty());
  EXPECT_EQ(transcriber->whisper(), nullptr);
}

// Both lists are compared whole, so an additional or reordered message fails the test. The log
// names the recognizer by the factory's name, while the status text says "whisper".
TEST_F(TranscriberTest, LoadReportsProgressAndReadiness) {
  LogTail log;
  loadAndWait("base.en");
  EXPECT_EQ(received.all(),
            (std::vector<QString>{
                QString::fromUtf8("log loading whisper 'base.en' (CPU) \u2014 first run downloads the model\u2026"),
                QStringLiteral("log whisper ready (base.en)")}));
  EXPECT_EQ(log.tagged(QStringLiteral("stt")),
            (QStringList{QString::fromUtf8("[stt] loading FakeWhisper model 'base.en' \u2026"),
                         QStringLiteral("[stt] FakeWhisper ready (base.en)")}));
  EXPECT_EQ(transcriber->currentModel(), QStringLiteral("base.en"));
  EXPECT_EQ(transcriber->whisper(), factory.recognizer("base.en"));
  EXPECT_EQ(factory.requested, std::vector<std::string>{"base.en"});
}

TEST_F(TranscriberTest, FailedLoadLeavesNoRecognizerAndKeepsTheModelName) {
  struct Case {
    std::string failure;
    QString description;
    RecognizerFailure kind;
  } cases[] = {{"model file is damaged", QStringLiteral("model file is damaged"), RecognizerFailure::notAModel},
               {"other", QStringLiteral("disk full"), RecognizerFailure::other},
               {"null", QStringLiteral("no recognizer was created"), RecognizerFailure::other}};
  // A working model comes first so that there is a name to keep: after each failed load whisper()
  // is null, yet currentModel() still says base.en.
  loadAndWait("base.en");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.failure);
    factory.failures["small.en"] = c.failure;
    // For "other" and "null" the factory does not read this entry; there the kind serves only to
    // build the sentence expected below.
    factory.failureKinds["small.en"] = {c.kind, 0};
    received.clear();
    LogTail log;
    loadAndWait("small.en");
    // The status gets the reason in one short sentence, by the failure's kind; the log keeps the
    // whole text.
    EXPECT_EQ(received.all().back(), QStringLiteral("log whisper failed to load: ") + Transcriber::shortReason(c.kind));
    EXPECT_TRUE(log.tagged(QStringLiteral("stt")).contains(QStringLiteral("[stt] FakeWhisper load FAILED: ") + c.description));
    // Each pass is a new load and so starts the backoff again: the wait is 5 s in all three passes
    // instead of growing to 10 s and 20 s.
    EXPECT_EQ(log.tagged(QStringLiteral("stt")).last(), QStringLiteral("[stt] trying 'small.en' again in 5 s"));
    EXPECT_EQ(transcriber->whisper(), nullptr);
    EXPECT_EQ(transcriber->currentModel(), QStringLiteral("base.en"));
    put(segment(1, 7));
    EXPECT_TRUE(eventually([&] {
      return log.tagged(QStringLiteral("stt")).last() ==
             QString::fromUtf8("[stt] them: segment dropped \u2014 whisper not loaded yet");
    }));
  }
  EXPECT_TRUE(received.transcripts().empty());
}

TEST_F(TranscriberTest, TextsAreJoinedTrimmedFilteredAndRouted) {
  // The "(noise/empty)" lines in the table are written only while debug logging is on.
  DebugLogging debug;
  loadAndWait("base.en");
  const auto recognizer = factory.recognizer("base.en");
  // Results are joined with a space and trimmed: " hello" and "world " give "hello world". A text
  // counts as noise when it is empty or is enclosed by one kind of bracket, so "[inaudible]
  // [sighs]" is noise. "[inaudible] (sighs)" opens with one kind and closes with the other and is
  // passed on, as is a lone "[".
  struct Case {
    std::vector<std::string> results;
    Channel channel;
    bool final;
    QString event;  // empty: noise
    QString line;
  } cases[] = {
      {{" hello", "world "}, 1, true, "final 1 hello world", "[stt] them FINAL: \"hello world\""},
      {{"  partial words\n"}, 0, false, "interim 0 partial words", "[stt] you partial: \"partial words\""},
      {{"\t(laughs) okay then "}, 0, true, "final 0 (laughs) okay then", "[stt] you FINAL: \"(laughs) okay then\""},
      {{"["}, 1, false, "interim 1 [", "[stt] them partial: \"[\""},
      {{"caf\xC3\xA9", "\xE2\x80\x94 ok"}, 0, true, QString::fromUtf8("final 0 caf\u00e9 \u2014 ok"),
       QString::fromUtf8("[stt] you FINAL: \"caf\u00e9 \u2014 ok\"")},
      {{"[BLANK_AUDIO]"}, 0, true, {}, "[stt] you: 1000ms -> (noise/empty) \"[BLANK_AUDIO]\""},
      {{" (music) "}, 1, false, {}, "[stt] them: 1000ms -> (noise/empty) \"(music)\""},
      {{"[inaudible]", "[sighs]"}, 1, true, {}, "[stt] them: 1000ms -> (noise/empty) \"[inaudible] [sighs]\""},
      {{"[inaudible]", "(sighs)"}, 1, true, "final 1 [inaudible] (sighs)", "[stt] them FINAL: \"[inaudible] (sighs)\""},
      {{}, 0, true, {}, "[stt] you: 1000ms -> (noise/empty) \"\""},
      {{"", " \n"}, 0, false, {}, "[stt] you: 1000ms -> (noise/empty) \"\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line.toStdString());
    received.clear();
    LogTail log;
    // Capturing the case by reference works because the table outlives the loop and each pass
    // waits for its log line before the script is replaced.
    recognizer->setScript([&c](const std::vector<float>&) { return c.results; });
    put(segment(c.channel, 1, c.final));
    ASSERT_TRUE(eventually([&] { return log.tagged(QStringLiteral("stt")).contains(c.line); }))
        << log.lines().join(QLatin1Char('\n')).toStdString();
    if (c.event.isEmpty()) {
      EXPECT_TRUE(received.all().empty());
    } else {
      EXPECT_TRUE(eventually([&] { return received.all() == std::vector<QString>{c.event}; }));
    }
  }
}

// With debug logging off, noise leaves no trace to wait for. The second segment serves as the
// marker: segments are handled in order, so once "done" has arrived the noise before it has been
// dealt with.
TEST_F(TranscriberTest, NoiseLineIsDebugOnly) {
  loadAndWait("base.en");
  factory.recognizer("base.en")->setScript([](const std::vector<float>& s) {
    return std::vector<std::string>{s[0] == 1.0f ? "[BLANK_AUDIO]" : "done"};
  });
  LogTail log;
  put(segment(0, 1));
  put(segment(0, 2));
  ASSERT_TRUE(eventually([&] { return received.transcripts() == std::vector<QString>{"final 0 done"}; }));
  EXPECT_EQ(log.tagged(QStringLiteral("stt")), QStringList{"[stt] you FINAL: \"done\""});
}

TEST_F(TranscriberTest, KeepsOnlyTheNewestThreeWhileBusy) {
  loadAndWait("base.en");
  const auto recognizer = factory.recognizer("base.en");
  auto busy = std::make_shared<Door>();
  recognizer->holdAt(busy);
  put(segment(0, 1));
  // Segment 1 must have left the stream before the others are put. If it were still waiting, it
  // would count toward the three and be dropped as the oldest.
  ASSERT_TRUE(eventually([&] { return busy->reached(); }));
  // The numbers also set the channel and the kind: 3 and 5 go to channel 1, 4 to channel 0, and 3
  // is the one interim segment. With 1 held in the recognizer, 2 to 5 make four waiting, so 2 goes
  // and 3, 4 and 5 remain.
  for (int n = 2; n <= 5; ++n) put(segment(n % 2, n, n != 3));  // 2 is the oldest of four waiting
  busy->open();
  ASSERT_TRUE(eventually([&] { return received.transcripts().size() == 4; }));
  EXPECT_EQ(recognizer->heardSoFar(), (std::vector<int>{1, 3, 4, 5}));
  EXPECT_EQ(received.transcripts(),
            (std::vector<QString>{"final 0 base.en heard 1", "interim 1 base.en heard 3", "final 0 base.en heard 4",
                                  "final 1 base.en heard 5"}));
}

TEST_F(TranscriberTest, ReloadDropsSegmentsUntilItCompletesEvenForTheSameModel) {
  loadAndWait("base.en");
  const auto first = factory.recognizer("base.en");
  auto door = std::make_shared<Door>();
  // Registered after the first load, so that only the reload is held.
  factory.doors["base.en"] = door;
  LogTail log;
  auto done = transcriber->load(QStringLiteral("base.en"));
  EXPECT_EQ(transcriber->whisper(), nullptr);  // dropped at once, before the new one exists
  ASSERT_TRUE(eventually([&] { return door->reached(); }));
  put(segment(0, 1));
  EXPECT_TRUE(eventually([&] {
    return log.tagged(QStringLiteral("stt"))
        .contains(QString::fromUtf8("[stt] you: segment dropped \u2014 whisper not loaded yet"));
  }));
  door->open();
  done.wait();
  // Fetched after the load is done, because until then the factory still lists the first
  // recognizer under this name.
  const auto second = factory.recognizer("base.en");
  EXPECT_NE(second, first);
  EXPECT_EQ(transcriber->whisper(), second);
  EXPECT_EQ(factory.requested, (std::vector<std::string>{"base.en", "base.en"}));
  put(segment(1, 2));
  EXPECT_TRUE(eventually([&] { return received.transcripts() == std::vector<QString>{"final 1 base.en heard 2"}; }));
  // The segment put during the reload was dropped, not kept for later, and the replaced recognizer
  // did not get it either.
  EXPECT_TRUE(first->heardSoFar().empty());
}

// A load does not wait for a running transcription, nor does it take the recognizer away from it.
// Segment 1 is answered by base.en although small.en is already in place, and the next segment
// goes to small.en.
TEST_F(TranscriberTest, TranscriptionKeepsTheRecognizerItStartedWith) {
  loadAndWait("base.en");
  const auto old = factory.recognizer("base.en");
  auto door = std::make_shared<Door>();
  old->holdAt(door);
  put(segment(0, 1));
  ASSERT_TRUE(eventually([&] { return door->reached(); }));
  // Returns while the old recognizer is still held at its door; a load that waited for the
  // transcription would hang the test here.
  loadAndWait("small.en");
  EXPECT_EQ(transcriber->whisper(), factory.recognizer("small.en"));
  door->open();
  EXPECT_TRUE(eventually([&] { return received.transcripts() == std::vector<QString>{"final 0 base.en heard 1"}; }));
  put(segment(0, 2));
  EXPECT_TRUE(eventually([&] { return received.transcripts().size() == 2; }));
  EXPECT_EQ(received.transcripts().back(), QStringLiteral("final 0 small.en heard 2"));
}

TEST_F(TranscriberTest, TranscriptionErrorIsReportedAndTheNextSegmentGoesOn) {
  loadAndWait("base.en");
  const auto recognizer = factory.recognizer("base.en");
  // The first sample selects the outcome: 1 throws the recognizer's own error type, 2 a general
  // exception, and 3 succeeds. Both errors must be caught, or the third segment would never be
  // answered.
  recognizer->setScript([](const std::vector<float>& s) -> std::vector<std::string> {
    if (s[0] == 1.0f) throw RecognizerError("decoder ran out of memory");
    if (s[0] == 2.0f) throw std::runtime_error("bad samples");
    return {"fine"};
  });
  LogTail log;
  received.clear();
  put(segment(1, 1));
  ASSERT_TRUE(eventually([&] { return received.all().size() == 1; }));
  put(segment(0, 2));
  ASSERT_TRUE(eventually([&] { return received.all().size() == 2; }));
  put(segment(0, 3));
  ASSERT_TRUE(eventually([&] { return received.all().size() == 3; }));
  EXPECT_EQ(received.all(), (std::vector<QString>{"log transcribe error: decoder ran out of memory",
                                                  "log transcribe error: bad samples", "final 0 fine"}));
  // The log line names the channel of the failed segment; the status text carries the message
  // alone.
  EXPECT_EQ(log.tagged(QStringLiteral("stt")),
            (QStringList{"[stt] them: transcribe error: decoder ran out of memory",
                         "[stt] you: transcribe error: bad samples", "[stt] you FINAL: \"fine\""}));
}

TEST_F(TranscriberTest, OverlappingLoadsKeepTheModelAskedForLast) {
  auto slow = std::make_shared<Door>();
  factory.doors["distil-large-v3"] = slow;
  LogTail log;
  auto first = transcriber->load(QStringLiteral("distil-large-v3"));
  // Makes sure the first load is already inside the factory, so that it really finishes after the
  // second one.
  ASSERT_TRUE(eventually([&] { return slow->reached(); }));
  transcriber->load(QStringLiteral("small.en")).wait();
  EXPECT_EQ(transcriber->currentModel(), QStringLiteral("small.en"));
  slow->open();  // the earlier load completes last
  // The future of a superseded load still completes, so whoever waits for it is released. Its
  // recognizer is thrown away without a "ready" message, and the newer model stays in use.
  first.wait();
  EXPECT_EQ(transcriber->currentModel(), QStringLiteral("small.en"));
  EXPECT_EQ(transcriber->whisper(), factory.recognizer("small.en"));
  const auto events = received.all();
  EXPECT_EQ(std::count(events.begin(), events.end(), QStringLiteral("log whisper ready (distil-large-v3)")), 0);
  EXPECT_EQ(events.back(), QStringLiteral("log whisper ready (small.en)"));
  EXPECT_TRUE(log.tagged(QStringLiteral("stt"))
                  .contains(QString::fromUtf8(
                      "[stt] FakeWhisper load of 'distil-large-v3' superseded by a newer load \u2014 discarded")));
}

// Channels 0 and 1 have a gate of their own, so speech on one cannot affect the state of the
// other. Another channel number throws std::out_of_range.
TEST_F(TranscriberTest, OwnsOneGatePerChannel) {
  EXPECT_EQ(transcriber->vad(0).channel(), 0);
  EXPECT_EQ(transcriber->vad(1).channel(), 1);
  EXPECT_NE(&transcriber->vad(0), &transcriber->vad(1));
  EXPECT_THROW(transcriber->vad(2), std::out_of_range);
}

// The road from the gate to the text: what a gate returns goes through the stream to onFinal.
TEST_F(TranscriberTest, GateSegmentsReachTheCallbacks) {
  loadAndWait("base.en");
  factory.recognizer("base.en")->setScript([](const std::vector<float>& s) {
    return std::vector<std::string>{std::to_string(s.size()) + " samples"};
  });
  // 15 voiced and 35 silent frames of 320 samples make 50 * 320 = 16000 samples. The silence is
  // long enough to end the segment, and it is part of it, hence the expected "16000 samples".
  for (Segment& s : transcriber->vad(1).add(concat({voicedFrames(15), silentFrames(35)})))
    transcriber->continuation().yield(std::move(s));
  EXPECT_TRUE(eventually([&] { return received.transcripts() == std::vector<QString>{"final 1 16000 samples"}; }));
}

// ---- Trying again ----

int requestsFor(FakeFactory& factory, const std::string& model) {
  // Retries call the factory from another thread while the test counts, so the list is read under
  // the factory's lock.
  std::lock_guard lock(factory.m);
  return int(std::count(factory.requested.begin(), factory.requested.end(), model));
}

// Keeps each model state the transcriber reports, in order. It must be attached before the load
// whose states matter, and like the other receivers it must not be called after its test has
// ended.
struct States {
  std::mutex m;
  std::vector<ModelState> seen;
  void attach(Transcriber& t) {
    t.onModelState = [this](const ModelState& s) {
      std::lock_guard lock(m);
      seen.push_back(s);
    };
  }
  ModelState last() {
    std::lock_guard lock(m);
    // Before the first report this is a default ModelState, so a check that expects a definite
    // phase should follow a completed load.
    return seen.empty() ? ModelState{} : seen.back();
  }
  bool any(const std::function<bool(const ModelState&)>& pred) {
    std::lock_guard lock(m);
    return std::any_of(seen.begin(), seen.end(), pred);
  }
};

// Attempts count from 1 and the wait is 5 s * 2^(attempt - 1), capped at 300 s: attempt 6 gives
// 160 s, and attempt 7 would give 320 s but stays at 300 s. The delay is in milliseconds, hence
// the division by 1000.
TEST(TranscriberRetry, TheWaitDoublesFromFiveSecondsToFiveMinutes) {
  std::vector<long long> waits;
  for (int attempt = 1; attempt <= 9; ++attempt) waits.push_back(Transcriber::retryDelay(attempt, 5s, 300s).count() / 1000);
  EXPECT_EQ(waits, (std::vector<long long>{5, 10, 20, 40, 80, 160, 300, 300, 300}));
}

// The status number shows up in the two kinds where the hub did answer; the others pass 0 and
// mention no number. A new kind of failure needs its own row here.
TEST(TranscriberRetry, ReasonsAreOneShortSentenceByKindWithoutPathsOrAddresses) {
  using F = RecognizerFailure;
  struct Case {
    F kind;
    int status;
    const char* reason;
  } cases[] = {
      {F::hubMissingModel, 404, "The model hub does not have this model (HTTP 404)."},
      {F::hubError, 503, "The model hub answered with an error (HTTP 503)."},
      {F::hubUnreachable, 0, "The model hub cannot be reached \u2014 is this computer online?"},
      {F::hubNotFound, 0, "The model hub cannot be found \u2014 is this computer online?"},
      {F::interrupted, 0, "The download was interrupted."},
      {F::cancelled, 0, "The download was cancelled."},
      {F::checksumMismatch, 0, "The downloaded file did not match the model hub's checksum."},
      {F::notAModel, 0, "The downloaded file is not a usable model."},
      {F::noDiskSpace, 0, "There is no room on the disk for the model."},
      {F::cannotSave, 0, "The model cannot be saved in the cache folder."},
      {F::noMemory, 0, "There is not enough memory for this model."},
      {F::unknownModel, 0, "There is no model of that name."},
      {F::hubNotAllowed, 0, "The model hub's address is not allowed (https only)."},
      {F::other, 0, "The model could not be loaded (the log has the details)."},
  };
  for (const Case& c : cases) {
    const QString reason = Transcriber::shortReason(c.kind, c.status);
    EXPECT_EQ(reason, QString::fromUtf8(c.reason)) << int(c.kind);
    EXPECT_FALSE(reason.contains('/')) << "no path or address";
  }
}

// The kind decides what the user reads, whatever words the description holds.
TEST_F(TranscriberTest, TheReasonFollowsTheKindNotTheWordsOfTheDescription) {
  States states;
  states.attach(*transcriber);
  // The text holds words of several other kinds on purpose, so a reason picked by searching the
  // description would come out wrong.
  factory.failures["small.en"] = "connect timed out, HTTP 404, no space: none of these words counts";
  factory.failureKinds["small.en"] = {RecognizerFailure::checksumMismatch, 0};
  loadAndWait("small.en");
  EXPECT_EQ(states.last().phase, ModelState::Phase::failed);
  EXPECT_EQ(states.last().reason, QStringLiteral("The downloaded file did not match the model hub's checksum."));
}

TEST_F(TranscriberTest, AFailedLoadIsTriedAgainOnItsOwnUntilItLoads) {
  States states;
  states.attach(*transcriber);
  // Short waits keep the test quick: 40, 80, then 160 ms for each further attempt. The four
  // requests awaited below thus take roughly 280 ms of waiting.
  transcriber->setRetryBackoff(40ms, 160ms);
  factory.failures["small.en"] = "download of the Whisper model failed: the model hub answered HTTP 503 for x";
  factory.failureKinds["small.en"] = {RecognizerFailure::hubError, 503};
  loadAndWait("small.en");  // the first attempt
  EXPECT_EQ(states.last().phase, ModelState::Phase::failed);
  EXPECT_EQ(states.last().reason, QStringLiteral("The model hub answered with an error (HTTP 503)."));
  // Even a wait of 40 ms must be reported as more than 0, so that the state shows that another
  // attempt will follow.
  EXPECT_GT(states.last().retryInSeconds, 0);
  EXPECT_TRUE(states.last().inUse.isEmpty());
  ASSERT_TRUE(eventually([&] { return requestsFor(factory, "small.en") >= 4; })) << "tried again, more than once";
  {
    // A retry may be reading the failures at this moment, so they are cleared under the factory's
    // lock.
    std::lock_guard lock(factory.m);
    factory.failures.clear();  // the hub is back
  }
  ASSERT_TRUE(eventually([&] { return transcriber->whisper() != nullptr; }));
  EXPECT_EQ(transcriber->currentModel(), QStringLiteral("small.en"));
  EXPECT_EQ(states.last().phase, ModelState::Phase::ready);
  // The status line hears the first attempt and the success; the attempts between them are the
  // model's state only (the status line keeps what the user did meanwhile).
  const std::vector<QString> said = received.all();
  const auto saidCount = [&](const QString& text) { return std::count(said.begin(), said.end(), QStringLiteral("log ") + text); };
  EXPECT_EQ(saidCount(QStringLiteral("whisper failed to load: The model hub answered with an error (HTTP 503).")), 1);
  EXPECT_EQ(saidCount(QStringLiteral("loading whisper 'small.en' (CPU) \u2014 first run downloads the model\u2026")), 1);
  // Waited for separately, because whisper() can already return the new recognizer before the
  // "ready" message has been delivered.
  EXPECT_TRUE(eventually([&] { return received.all().back() == QStringLiteral("log whisper ready (small.en)"); }));
  const int attempts = requestsFor(factory, "small.en");
  // The condition is never true, so this simply lets 400 ms pass, more than twice the longest
  // backoff of 160 ms. An attempt still scheduled would show up in the count.
  testsupport::waitUntil([] { return false; }, 400ms);
  EXPECT_EQ(requestsFor(factory, "small.en"), attempts) << "no attempt after it loaded";
}

TEST_F(TranscriberTest, ANewerLoadEndsTheAttemptsOfTheFailedOne) {
  transcriber->setRetryBackoff(40ms, 40ms);
  factory.failures["distil-large-v3"] = "HTTP 404";
  loadAndWait("base.en");
  // Unlike load(), which drops the recognizer at once, switchModel() leaves base.en working while
  // the new model is fetched and fails.
  transcriber->switchModel(QStringLiteral("distil-large-v3")).wait();
  ASSERT_TRUE(eventually([&] { return requestsFor(factory, "distil-large-v3") >= 2; }));
  EXPECT_EQ(transcriber->modelState().inUse, QStringLiteral("base.en")) << "the model in use goes on";
  transcriber->switchModel(QStringLiteral("small.en")).wait();
  // Counted after small.en has loaded. The 300 ms that follow are several times the 40 ms backoff,
  // so a retry loop that had survived would raise the count.
  const int attempts = requestsFor(factory, "distil-large-v3");
  testsupport::waitUntil([] { return false; }, 300ms);
  EXPECT_EQ(requestsFor(factory, "distil-large-v3"), attempts);
  EXPECT_EQ(transcriber->currentModel(), QStringLiteral("small.en"));
}

TEST_F(TranscriberTest, AtStartUpACachedModelTranscribesWhileTheChosenOneIsTriedAgain) {
  States states;
  states.attach(*transcriber);
  transcriber->setRetryBackoff(60ms, 60ms);
  factory.failures["small.en"] = "Failed to connect to 127.0.0.1 port 9: Connection refused";
  factory.failureKinds["small.en"] = {RecognizerFailure::hubUnreachable, 0};
  // The list names the cached models that may stand in. The chosen model is in it too but fails,
  // so base.en is taken, and the wait ends once that one is in use.
  transcriber->load(QStringLiteral("small.en"), {QStringLiteral("small.en"), QStringLiteral("base.en")}).wait();
  EXPECT_EQ(transcriber->currentModel(), QStringLiteral("base.en"));
  ASSERT_NE(transcriber->whisper(), nullptr);
  const std::vector<QString> said = received.all();
  EXPECT_NE(std::find(said.begin(), said.end(),
                      QString::fromUtf8("log whisper 'small.en' could not be loaded (The model hub cannot be reached "
                                        "\u2014 is this computer online?) \u2014 using 'base.en' from the cache "
                                        "meanwhile")),
            said.end());
  EXPECT_EQ(states.last().phase, ModelState::Phase::failed);
  EXPECT_EQ(states.last().model, QStringLiteral("small.en"));
  EXPECT_EQ(states.last().inUse, QStringLiteral("base.en"));
  {
    std::lock_guard lock(factory.m);
    factory.failures.clear();
  }
  ASSERT_TRUE(eventually([&] { return transcriber->currentModel() == QStringLiteral("small.en"); }));
  EXPECT_EQ(states.last().phase, ModelState::Phase::ready);
}
