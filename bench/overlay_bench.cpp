// Overlay bench: runs the overlay as the application builds it (the content view in the overlay
// panel, 760 × 540, driven by a real AppState and a reveal timer of the application's interval)
// and measures on the main thread, with the layout and painting each step causes:
//   1. the work of each reveal tick while SUMMARY, HIGHLIGHTS and ADVICE each reveal a fresh
//      answer of about 1,500 characters of Markdown (goal: at most 2 ms a tick);
//   2. the main thread's time from giving SUMMARY a settled 200 KB answer to all of it being laid
//      out and painted, for an ordinary Markdown answer and for one full of backticks (goal: at
//      most 100 ms);
//   3. the reveal of long answers in SUMMARY: 200 KB, 1 MB and 4 MB of Markdown (4 MB is the
//      most a provider's answer may hold) and a 50 KB line without a blank: the worst and the
//      median reveal tick, the longest stretch the main thread was busy at a time (what a key
//      press could wait), and the whole reveal against its nominal time (its ticks at the
//      application's interval), until the overlay shows the whole answer (goals: every tick and
//      every busy stretch at most 16 ms; the whole reveal under twice its nominal time);
//   4. answers that replace answers: a panel showing an answer (or revealing one) is given
//      another, up to 4 MB against 4 MB: the arrival (the live state taking it and everything
//      that posted), the worst reveal tick, the tick that ends the reveal, and the longest stretch
//      the main thread was busy from the arrival until the overlay shows all of the new answer
//      (goal: each of them at most 16 ms).
// Times are the main thread's processor time (wall-clock time in brackets: on a busy machine it
// also counts the waits for a processor). It renders off screen unless QT_QPA_PLATFORM says
// otherwise.
//
//   overlay_bench [--runs N] [--only 1|2|3|4] [--answer N] [--check]
//   (default 5 runs of each measurement, after one warm-up run; --only: one measurement, e.g. to
//   profile it, and --answer one of the long answers of the third or one case of the fourth
//   (both run once each); --check: after every reveal
//   tick and every 200 KB answer, compares what the overlay painted, step by step, with a full
//   repaint of it, so that painting only what changed is shown to leave nothing stale; it then
//   skips the third and fourth measurements)
#include <QApplication>
#include <QElapsedTimer>
#include <QEvent>
#include <QImage>
#include <QPixmap>
#include <QScreen>
#include <QTemporaryDir>
#include <QTimer>
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <vector>

#include "core/AppState.h"
#include "core/Text.h"
#include "overlay/BrainPane.h"
#include "overlay/ContentView.h"
#include "overlay/OverlayPanel.h"
#include "overlay/RichText.h"

namespace {

// The application's reveal interval (LiveSession::morphIntervalMs; the live library is not linked).
constexpr int kRevealIntervalMs = 40;

double median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  const std::size_t n = v.size();
  return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}
double worst(const std::vector<double>& v) { return v.empty() ? 0 : *std::max_element(v.begin(), v.end()); }

// The calling thread's processor time in milliseconds.
double threadMs() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return double(ts.tv_sec) * 1e3 + double(ts.tv_nsec) / 1e6;
}

// A span of the main thread's work: processor and wall-clock time.
struct Span {
  double cpu = 0, wall = 0;
};

// The longest the main thread's event loop kept a waiting event waiting: a timer that wants to
// fire every millisecond, and the main thread's time between two of its firings.
class BusyWatch {
 public:
  BusyWatch() {
    probe_.setTimerType(Qt::PreciseTimer);
    probe_.setInterval(1);
    QObject::connect(&probe_, &QTimer::timeout, [this] { note(); });
  }
  void start() {
    longest = Span{};
    over16 = 0;
    cpu_ = threadMs();
    wall_.start();
    probe_.start();
  }
  void stop() {
    probe_.stop();
    note();  // the stretch since the last firing counts too
  }
  Span longest;
  int over16 = 0;  // stretches longer than 16 ms

 private:
  void note() {
    const Span since{threadMs() - cpu_, double(wall_.nsecsElapsed()) / 1e6};
    if (since.cpu > longest.cpu) longest = since;
    if (since.cpu > 16) ++over16;
    cpu_ = threadMs();
    wall_.start();
  }

  QTimer probe_;
  double cpu_ = 0;
  QElapsedTimer wall_;
};

// Counts the paint events the overlay receives, to show that a measured step painted.
class PaintCounter : public QObject {
 public:
  int paints = 0;

 protected:
  bool eventFilter(QObject*, QEvent* event) override {
    if (event->type() == QEvent::Paint) ++paints;
    return false;
  }
};

// Runs what a change posted: layout requests, then the repaint of what they moved. Handling one
// posted event can post another (a panel's text nests its widgets five deep, each with a layout
// that asks its parent's again), so this goes round until the queue is quiet.
void runPosted() {
  for (int i = 0; i < 10; ++i) QCoreApplication::sendPostedEvents();
}

// Runs the event loop until the panels show all of their texts (a long one is rendered a slice
// at a time) and what that posted has run.
void untilShown() {
  while (!RichTextView::allSettled()) QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
  runPosted();
}

// A deterministic stream of small numbers.
struct Lcg {
  unsigned state;
  unsigned next(unsigned bound) {
    state = state * 1664525u + 1013904223u;
    return (state >> 8) % bound;
  }
};

// An answer as a model writes one: paragraphs, a bullet list, bold, italic and inline code, one
// fenced code block; about `target` characters.
QString markdownAnswer(unsigned seed, int target) {
  static const char* const words[] = {"the",     "customer", "asked",   "about",   "pricing", "for",    "teams",
                                      "and",     "whether",  "single",  "sign-on", "is",      "part",   "of",
                                      "plan",    "we",       "should",  "mention", "that",    "rollout", "takes",
                                      "two",     "weeks",    "support", "covers",  "setup",   "data",   "export",
                                      "works",   "with",     "their",   "current", "tools",   "budget", "next",
                                      "quarter", "contract", "renewal", "security", "review"};
  constexpr int kWords = int(sizeof(words) / sizeof(words[0]));
  Lcg rng{seed * 2654435761u + 1};
  QString out;
  auto sentence = [&] {
    const int n = 8 + int(rng.next(10));
    for (int i = 0; i < n; ++i) {
      QString w = QString::fromLatin1(words[rng.next(kWords)]);
      if (i == 0) w[0] = w[0].toUpper();
      switch (rng.next(14)) {
        case 0: w = QStringLiteral("**") + w + QStringLiteral("**"); break;
        case 1: w = QLatin1Char('*') + w + QLatin1Char('*'); break;
        case 2: w = QLatin1Char('`') + w + QLatin1Char('`'); break;
        default: break;
      }
      out += w;
      out += i + 1 < n ? QLatin1Char(' ') : QLatin1Char('.');
    }
  };
  int block = 0;
  bool codeDone = false;
  while (out.size() < target) {
    if (!out.isEmpty()) out += QStringLiteral("\n\n");
    if (block % 3 == 1) {
      const int items = 3 + int(rng.next(3));
      for (int i = 0; i < items; ++i) {
        out += QStringLiteral("- ");
        sentence();
        out += QLatin1Char('\n');
      }
      out.chop(1);
    } else if (block == 2 && !codeDone) {
      out += QStringLiteral("```python\nimport requests\n\ndef quote(seats, plan=\"team\"):\n"
                            "    r = requests.get(f\"https://api.example.com/quote/%1\", params={\"seats\": seats})\n"
                            "    r.raise_for_status()\n    return r.json()[\"total\"]\n```")
                 .arg(seed);
      codeDone = true;
    } else {
      const int sentences = 2 + int(rng.next(3));
      for (int i = 0; i < sentences; ++i) {
        if (i) out += QLatin1Char(' ');
        sentence();
      }
    }
    ++block;
  }
  return out;
}

// 200 KB full of backticks: runs of one to seven, some of them opening lines (fences), few of
// them balanced, with short words between.
QString backtickAnswer(unsigned seed) {
  Lcg rng{seed * 40503u + 7};
  QString out;
  int column = 0;
  while (out.size() < 200 * 1024) {
    out += QString(1 + int(rng.next(7)), QLatin1Char('`'));
    column += 4;
    if (rng.next(3) == 0) {
      out += QStringLiteral("code");
      column += 4;
    }
    if (column > 70 || rng.next(25) == 0) {
      out += QLatin1Char('\n');
      column = 0;
    } else {
      out += QLatin1Char(' ');
    }
  }
  return out;
}

// 50 KB on one line without a blank, as a pasted key or an encoded blob comes.
QString longWord(unsigned seed) {
  static const char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  Lcg rng{seed};
  QString out;
  out.reserve(50 * 1024);
  while (out.size() < 50 * 1024) out += QLatin1Char(alphabet[rng.next(64)]);
  return out;
}

// Ordinary answers one after another up to `size` characters (each with its code block).
QString answerOf(unsigned seed, qsizetype size) {
  QString out;
  for (unsigned i = 0; out.size() < size; ++i) {
    if (!out.isEmpty()) out += QStringLiteral("\n\n");
    out += markdownAnswer(seed * 1000 + i, 1500);
  }
  return out;
}

// 200 KB of ordinary answers.
QString bigAnswer(unsigned seed) { return answerOf(seed, 200 * 1024); }

struct RunFigures {
  std::vector<double> medians, worsts;
};

void printRuns(const char* what, const RunFigures& runs, const char* goal) {
  std::printf("%s: median %.2f ms, worst %.2f ms (medians of the runs:", what, median(runs.medians),
              worst(runs.worsts));
  for (double m : runs.medians) std::printf(" %.2f", m);
  std::printf("; worst of the runs:");
  for (double w : runs.worsts) std::printf(" %.2f", w);
  std::printf(")%s%s\n", goal ? "; goal: " : "", goal ? goal : "");
}

}  // namespace

int main(int argc, char** argv) {
  int runs = 5;
  int only = 0;
  int answerOnly = 0;
  bool check = false;
  for (int i = 1; i < argc; ++i) {
    if (!std::strcmp(argv[i], "--runs") && i + 1 < argc) {
      runs = std::max(1, std::atoi(argv[++i]));
    } else if (!std::strcmp(argv[i], "--only") && i + 1 < argc) {
      only = std::atoi(argv[++i]);
    } else if (!std::strcmp(argv[i], "--answer") && i + 1 < argc) {
      answerOnly = std::atoi(argv[++i]);
    } else if (!std::strcmp(argv[i], "--check")) {
      check = true;
    } else {
      std::fprintf(stderr, "usage: overlay_bench [--runs N] [--only 1|2|3|4] [--answer N] [--check]\n");
      return 2;
    }
  }
  if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
  // Preferences of its own: the bench reads none of the user's.
  QTemporaryDir home;
  qputenv("XDG_CONFIG_HOME", home.path().toUtf8());
  QApplication app(argc, argv);
  QApplication::setApplicationName(QStringLiteral("QuillmereOverlayBench"));

  AppState state;
  state.setStatus(QStringLiteral("listening"));
  auto* content = new ContentView(state, ContentView::Callbacks{});
  OverlayPanel panel(content, QSize(760, 540));
  panel.show();
  runPosted();
  QApplication::processEvents();
  PaintCounter counter;
  app.installEventFilter(&counter);
  std::printf("overlay %dx%d on the \"%s\" platform; %d runs after a warm-up run\n", panel.width(), panel.height(),
              qPrintable(QGuiApplication::platformName()), runs);

  // The reveal timer as the application runs it; each tick also runs what it posted.
  std::vector<Span> ticks;
  int tickPaints = 0;
  int checkedTicks = 0, staleTicks = 0;
  const auto compareWithRepaint = [&] {
    // What the window shows (its backing store, as painted tick by tick) against a fresh paint.
    const QImage shown = panel.screen()->grabWindow(panel.winId()).toImage().convertToFormat(QImage::Format_ARGB32);
    const QImage fresh = panel.grab().toImage().convertToFormat(QImage::Format_ARGB32);
    ++checkedTicks;
    if (shown != fresh) {
      if (++staleTicks == 1) {
        shown.save(QStringLiteral("overlay_bench_shown.png"));
        fresh.save(QStringLiteral("overlay_bench_fresh.png"));
      }
    }
  };
  QTimer reveal;
  reveal.setInterval(kRevealIntervalMs);
  QEventLoop loop;
  const auto revealing = [&] {
    return !state.summaryPanel().incomingFull.isEmpty() || !state.highlightsPanel().incomingFull.isEmpty() ||
           !state.advicePanel().incomingFull.isEmpty();
  };
  QObject::connect(&reveal, &QTimer::timeout, [&] {
    const int paintsBefore = counter.paints;
    QElapsedTimer t;
    t.start();
    const double cpu = threadMs();
    state.morphTick();
    runPosted();
    ticks.push_back(Span{threadMs() - cpu, double(t.nsecsElapsed()) / 1e6});
    tickPaints += counter.paints - paintsBefore;
    if (check) compareWithRepaint();
    if (!revealing()) {
      reveal.stop();
      loop.quit();
    }
  });
  const auto revealRun = [&](const QString& summary, const QString& highlights, const QString& advice) {
    ticks.clear();
    tickPaints = 0;
    state.setPanels(summary, highlights, advice);
    runPosted();
    reveal.start();
    loop.exec();
  };

  // 1. Three fresh answers of 1,500 characters at once, each beside the previous one.
  RunFigures small;
  double smallWall = 0;
  std::size_t smallTicks = 0;
  int smallPaints = 0;
  for (int run = 0; run <= runs && (only == 0 || only == 1); ++run) {
    const unsigned seed = unsigned(run) * 3 + 1;
    revealRun(markdownAnswer(seed, 1500), markdownAnswer(seed + 1, 1500), markdownAnswer(seed + 2, 1500));
    if (run == 0) continue;  // warm-up
    std::vector<double> cpu;
    for (const Span& tick : ticks) {
      cpu.push_back(tick.cpu);
      smallWall = std::max(smallWall, tick.wall);
    }
    small.medians.push_back(median(cpu));
    small.worsts.push_back(worst(cpu));
    smallTicks += ticks.size();
    smallPaints += tickPaints;
  }
  if (only == 0 || only == 1) {
    std::printf("reveal of three 1,500-character answers: %zu ticks a run, %.0f paint events a tick\n",
                smallTicks / std::size_t(runs), double(smallPaints) / double(std::max<std::size_t>(1, smallTicks)));
    printRuns("main-thread time per reveal tick", small, "at most 2 ms");
    std::printf("  (worst wall-clock time of a tick: %.2f ms)\n", smallWall);
  }


  // 2. A settled 200 KB answer given to SUMMARY, laid out and painted.
  PanelView* summary = content->brain()->summary();
  const auto settle = [&](const QString& text) {
    PanelBuffer buffer;
    buffer.stable = text;
    const int paintsBefore = counter.paints;
    const double cpu = threadMs();
    summary->setBuffer(buffer, state.status());
    runPosted();
    untilShown();
    const double ms = threadMs() - cpu;
    if (counter.paints == paintsBefore) std::printf("warning: nothing was painted\n");
    if (check) compareWithRepaint();
    return ms;
  };
  for (int kind = 0; kind < 2 && (only == 0 || only == 2); ++kind) {
    std::vector<double> times;
    for (int run = 0; run <= runs; ++run) {
      settle(QStringLiteral("A short answer."));
      const unsigned seed = unsigned(run) + 100;
      const double ms = settle(kind == 0 ? bigAnswer(seed) : backtickAnswer(seed));
      if (run > 0) times.push_back(ms);
    }
    std::printf("%s: median %.1f ms, worst %.1f ms (runs:",
                kind == 0 ? "200 KB Markdown answer laid out and painted" : "200 KB answer full of backticks laid out and painted",
                median(times), worst(times));
    for (double ms : times) std::printf(" %.1f", ms);
    std::printf("); goal: at most 100 ms\n");
  }

  if (check) {
    std::printf("check: %d of %d steps left the window different from a full repaint%s\n", staleTicks, checkedTicks,
                staleTicks ? " (the first: overlay_bench_shown.png, overlay_bench_fresh.png)" : "");
    return staleTicks ? 1 : 0;
  }
  if (only != 0 && only != 3 && only != 4) return 0;

  // 3. Long answers revealed in SUMMARY, each in a fresh session (one run each: the 4 MB answer
  // alone reveals for about fourteen seconds).
  struct LongAnswer {
    const char* what;
    QString text;
  };
  const LongAnswer longAnswers[] = {{"200 KB of Markdown", bigAnswer(7)},
                                    {"1 MB of Markdown", answerOf(8, 1024 * 1024)},
                                    {"4 MB of Markdown", answerOf(9, 4 * 1024 * 1024)},
                                    {"a 50 KB line without a blank", longWord(10)}};
  BusyWatch busy;
  for (int a = 0; a < 4 && (only == 0 || only == 3); ++a) {
    if (answerOnly != 0 && answerOnly != a + 1) continue;
    const LongAnswer& answer = longAnswers[a];
    state.resetSession();
    runPosted();
    QApplication::processEvents();
    PanelBuffer nominal;
    nominal.setTarget(answer.text);
    int nominalTicks = 0;
    while (!nominal.incomingFull.isEmpty()) {
      nominal.revealTick();
      ++nominalTicks;
    }
    busy.start();
    QElapsedTimer whole;
    whole.start();
    revealRun(answer.text, state.highlightsTarget(), state.adviceTarget());
    untilShown();
    const double wholeMs = double(whole.nsecsElapsed()) / 1e6;
    busy.stop();
    std::vector<double> cpu, wall;
    for (const Span& tick : ticks) {
      cpu.push_back(tick.cpu);
      wall.push_back(tick.wall);
    }
    const double nominalMs = double(nominalTicks) * kRevealIntervalMs;
    std::printf("reveal of %s: %zu ticks; a tick: median %.2f ms, worst %.2f ms (%.2f ms); longest busy stretch "
                "%.2f ms (%.2f ms); whole reveal %.2f s of a nominal %.2f s (%.2f times)\n",
                answer.what, ticks.size(), median(cpu), worst(cpu), worst(wall), busy.longest.cpu, busy.longest.wall,
                wholeMs / 1e3, nominalMs / 1e3, wholeMs / nominalMs);
  }
  if (only == 0 || only == 3)
    std::printf("goals: every tick and every busy stretch at most 16 ms; the whole reveal under twice its nominal time\n");
  if (only != 0 && only != 4) return 0;

  // 4. Answers that replace answers. Each case starts from a fresh session whose panel shows the
  // first answer in full (revealed without the timer, then rendered), or, "while revealed", has
  // the second answer half revealed beside the first; then the last answer arrives and is
  // revealed at the application's pace.
  const qsizetype fourMB = 4 * 1024 * 1024;
  struct Replace {
    const char* what;
    QString before, revealing, after;  // `revealing`: half revealed when `after` comes (may be empty)
    bool advice = false;               // in ADVICE (a panel of capped height) instead of SUMMARY
  };
  const QString big1 = answerOf(21, fourMB), big2 = answerOf(22, fourMB), big3 = answerOf(23, fourMB);
  const Replace replaces[] = {
      {"4 MB replacing a shown 4 MB", big1, QString(), big2},
      {"4 MB replacing a 4 MB being revealed beside a shown 4 MB", big1, big2, big3},
      {"4 MB replacing a shown 50 KB", answerOf(24, 50 * 1024), QString(), big1},
      {"50 KB replacing a shown 4 MB", big2, QString(), answerOf(25, 50 * 1024)},
      {"a short answer replacing a shown 3 MB", answerOf(26, 3 * 1024 * 1024), QString(), markdownAnswer(27, 300)},
      {"a 50 KB line replacing another", longWord(28), QString(), longWord(29)},
      {"4 MB replacing a shown 4 MB in ADVICE", big1, QString(), big2, true},
  };
  const int replaceCount = int(sizeof(replaces) / sizeof(replaces[0]));
  for (int r = 0; r < replaceCount; ++r) {
    if (answerOnly != 0 && answerOnly != r + 1) continue;
    const Replace& c = replaces[r];
    const auto give = [&](const QString& text) {
      if (c.advice)
        state.setPanels(state.summaryTarget(), state.highlightsTarget(), text);
      else
        state.setPanels(text, state.highlightsTarget(), state.adviceTarget());
    };
    const PanelBuffer& buffer = c.advice ? state.advicePanel() : state.summaryPanel();
    state.resetSession();
    runPosted();
    give(c.before);
    while (!buffer.incomingFull.isEmpty()) state.morphTick();
    runPosted();
    untilShown();
    if (!c.revealing.isEmpty()) {
      give(c.revealing);
      const qsizetype half = Text::characterCount(c.revealing) / 2;
      while (!buffer.incomingFull.isEmpty() && Text::characterCount(buffer.incomingShown) < half) state.morphTick();
      runPosted();
      untilShown();
    }
    QApplication::processEvents();
    // The arrival, then the reveal at the application's pace, until all of it shows.
    busy.start();
    ticks.clear();
    const double arrivalCpu0 = threadMs();
    QElapsedTimer arrivalWall;
    arrivalWall.start();
    give(c.after);
    runPosted();
    const Span arrival{threadMs() - arrivalCpu0, double(arrivalWall.nsecsElapsed()) / 1e6};
    reveal.start();
    loop.exec();
    untilShown();
    busy.stop();
    std::vector<double> cpu;
    double worstWall = 0;
    for (const Span& tick : ticks) {
      cpu.push_back(tick.cpu);
      worstWall = std::max(worstWall, tick.wall);
    }
    const Span last = ticks.empty() ? Span{} : ticks.back();
    const auto longTicks = std::count_if(cpu.begin(), cpu.end(), [](double ms) { return ms > 16; });
    std::printf("%s: arrival %.2f ms (%.2f ms); %zu ticks, worst %.2f ms (%.2f ms), %td over 16 ms, the last %.2f ms "
                "(%.2f ms); longest busy stretch %.2f ms (%.2f ms), %d over 16 ms\n",
                c.what, arrival.cpu, arrival.wall, ticks.size(), worst(cpu), worstWall, longTicks, last.cpu, last.wall,
                busy.longest.cpu, busy.longest.wall, busy.over16);
  }
  std::printf("goal: the arrival, every tick and every busy stretch at most 16 ms\n");
  return 0;
}
