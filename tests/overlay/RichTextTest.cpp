// The panels' rich text: fences, inline Markdown, and the rows that render them.
#include <gtest/gtest.h>

#include <QApplication>
#include <QClipboard>
#include <QElapsedTimer>
#include <QToolButton>
#include <limits>

#include "OverlayTestSupport.h"
#include "TestSupport.h"
#include "overlay/BrainPane.h"
#include "overlay/ContentView.h"
#include "overlay/RichText.h"
#include "core/Text.h"
#include "ui/UiStyle.h"

using Fence = ContentView::Fence;

namespace {
Fence prose(const QString& t) { return Fence{false, QString(), t}; }
Fence code(const QString& lang, const QString& t) { return Fence{true, lang, t}; }

// Sets the text and waits until all of it is rendered.
void show(RichTextView& view, const QString& text) {
  view.setText(text);
  ASSERT_TRUE(testsupport::waitUntil([&] { return view.isSettled(); }));
}

QString plain(const AttributedText& runs) {
  QString s;
  for (const TextRun& r : runs) s += r.text;
  return s;
}
// Markdown of at least `size` characters: paragraphs with inline marks, a code block after every
// `blockEvery` of them.
QString paragraphs(qsizetype size, int blockEvery) {
  QString markdown;
  for (int i = 0; markdown.size() < size; ++i) {
    markdown += QStringLiteral("Paragraph %1 with **bold**, `code` and *more* words to wrap.\n").arg(i);
    if (i % blockEvery == blockEvery - 1) markdown += QStringLiteral("\n```cpp\nint x = %1;\n    return x;\n```\n\n").arg(i);
  }
  return markdown;
}

// One word of at least `size` letters, without a place to break it.
QString oneWord(qsizetype size) {
  QString word;
  for (int i = 0; word.size() < size; ++i) word += QChar(QLatin1Char('a' + i % 26));
  return word;
}
}  // namespace

TEST(ParseFences, Table) {
  struct Case {
    const char* name;
    QString text;
    QList<Fence> expected;
  };
  const QList<Case> cases{
      {"prose, code with language, prose", "Intro\n```json\n{\"a\": 1}\n```\nOutro",
       {prose("Intro"), code("json", "{\"a\": 1}"), prose("Outro")}},
      {"words after a closing fence are shown nowhere", "```\nx = 1\n``` trailing words\nafter",
       {code("", "x = 1"), prose("after")}},
      {"an unclosed fence is code", "prose line\n```\nlast line", {prose("prose line"), code("", "last line")}},
      {"two bare fences make no row", "```\n```", {}},
      {"blank lines between fences make no row", "```\n  \n\t\n```", {}},
      {"an indented fence opens a block with its language", "  \t```python  \nprint(1)\n```",
       {code("python", "print(1)")}},
      {"backticks after other text are prose", "see ```this```", {prose("see ```this```")}},
      {"four backticks open with the language `", "````\ncode\n````", {code("`", "code")}},
      {"the first line of a code block loses its indentation", "```\n    a\n    b\n    c\n```",
       {code("", "a\n    b\n    c")}},
      {"empty text", "", {}},
      {"blank text", " \n\t\n ", {}},
      {"carriage returns stay with their lines", "a\r\n```\r\nb\r\n```", {prose("a"), code("", "b")}},
      {"a language before a carriage return", "```js\r\nx\r\n```", {code("js", "x")}},
      {"a trailing line feed", "Hello\n", {prose("Hello")}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ContentView::parseFences(c.text), c.expected) << c.name;
  }
}

TEST(FenceScanner, FindsTheBlocksOfEveryStepOfAGrowingTextAsParseFencesDoes) {
  // Grown a character at a time, scanned in small budgets, and replaced by an unrelated text:
  // the blocks must always be those of the whole text as it stands.
  const QString text = QStringLiteral(
      "Intro **bold**\n\n  \n```json  \n{\"a\": 1}\n    indented\n```   trailing\nmiddle\r\n"
      "```\r\nplain\r\n```\r\n\t```py\n\n\n````\nfour\n````\nsee ```this``` here\n  \n");
  const auto blocksOf = [](const QString& t, const RichText::FenceScanner& scanner) {
    QList<Fence> out;
    for (const RichText::BlockRange& b : scanner.blocks()) out.append(Fence{b.isCode, b.lang, t.mid(b.start, b.end - b.start)});
    return out;
  };
  for (const qsizetype budget : {qsizetype(3), std::numeric_limits<qsizetype>::max()}) {
    RichText::FenceScanner scanner;
    for (qsizetype n = 0; n <= text.size(); ++n) {
      const QString prefix = text.left(n);
      bool done = scanner.scan(prefix, n > 0, budget);
      while (!done) done = scanner.scan(prefix, true, budget);
      ASSERT_EQ(blocksOf(prefix, scanner), ContentView::parseFences(prefix)) << "after " << n << " characters";
      // The blocks counted as final are those of any longer text too.
      const QList<Fence> whole = ContentView::parseFences(text);
      for (qsizetype i = 0; i < scanner.finalCount(); ++i) ASSERT_EQ(blocksOf(prefix, scanner)[i], whole[i]);
    }
    RichText::FenceScanner replaced;
    replaced.scan(text, false);
    replaced.scan(QStringLiteral("other\n```\ncode"), false);
    EXPECT_EQ(blocksOf(QStringLiteral("other\n```\ncode"), replaced),
              (QList<Fence>{prose("other"), code("", "code")}));
  }
}

TEST(RichTextPieces, APieceOnceCutStaysAsTheTextGrows) {
  // Paragraphs, forty-line runs, a very long paragraph and lines longer than a paragraph (with
  // and without blanks): the pieces cover the block, none is longer than the limits, and
  // cutting on from the last piece of a shorter text gives what cutting the whole text gives.
  QString text;
  for (int i = 0; i < 30; ++i) text += QStringLiteral("A paragraph line number %1 with some words.\n").arg(i);
  text += QStringLiteral("\n");
  for (int i = 0; i < 60; ++i) text += QStringLiteral("short %1\n").arg(i);
  for (int i = 0; i < 300; ++i) text += QStringLiteral("one long paragraph keeps going ");
  text += QStringLiteral("\n") + QString(9500, QLatin1Char('w')) + QStringLiteral("\n");
  for (int i = 0; i < 900; ++i) text += QStringLiteral("words ");
  using Pieces = std::vector<std::pair<qsizetype, qsizetype>>;
  Pieces grown;
  for (qsizetype end = 1; end <= text.size(); end += 97) {
    if (text[end - 1].isSpace()) continue;  // a block ends where its text does
    Pieces fresh;
    RichText::appendPieces(text, 0, end, fresh);
    if (!grown.empty()) {
      const qsizetype from = grown.back().first;
      grown.pop_back();
      RichText::appendPieces(text, from, end, grown);
      ASSERT_EQ(grown, fresh) << "at " << end;
    }
    grown = fresh;
    qsizetype at = 0;
    for (const auto& [from, to] : fresh) {
      ASSERT_TRUE(from == at || (from == at + 1 && text[at] == QLatin1Char('\n'))) << "contiguous at " << from;
      ASSERT_LT(from, to);
      ASSERT_LE(to - from, 8000 + TextBlock::maxParagraph);
      at = to;
    }
    ASSERT_EQ(at, end);
  }
}

TEST(InlineMarkdown, InlineSyntaxOnlyWithWhitespaceAndBlockMarkersKept) {
  struct Case {
    const char* text;
    const char* shown;
  };
  // What the reader sees: block syntax as typed, inline delimiters gone.
  const QList<Case> cases{
      {"# not a heading", "# not a heading"},
      {"- not a list", "- not a list"},
      {"* star item\n+ plus item", "* star item\n+ plus item"},
      {"1. first\n2) second", "1. first\n2) second"},
      {"> not a quote", "> not a quote"},
      {"two  blanks stay two", "two  blanks stay two"},
      {"line one\nline two", "line one\nline two"},
      {"para one\n\n\npara two", "para one\n\n\npara two"},
      {"   indented\n      more", "   indented\n      more"},
      {"trailing blanks  \nnext", "trailing blanks  \nnext"},
      {"Setext\n===", "Setext\n==="},
      {"Setext\n---", "Setext\n---"},
      {"***", "***"},
      {"[ref]: http://example.com", "[ref]: http://example.com"},
      {"~~~\nnot code\n~~~", "~~~\nnot code\n~~~"},
      {"**open", "**open"},
      {"<b>not html</b> & <script>", "<b>not html</b> & <script>"},
      {"a &amp; b &#x41;", "a & b A"},
      {"**bold** and `code`", "bold and code"},
      {"[a link](http://example.com)", "a link"},
      {"~~gone~~", "gone"},
      {"Ünïcode ✓ 👍🏽 flags 🇩🇪", "Ünïcode ✓ 👍🏽 flags 🇩🇪"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(plain(ContentView::inlineMarkdown(QString::fromUtf8(c.text))), QString::fromUtf8(c.shown)) << c.text;
  }
}

TEST(InlineMarkdown, StylesTheSpans) {
  const AttributedText runs = ContentView::inlineMarkdown("a **bold** b *it* `x  y` ~~s~~ [l](https://e.org)");
  auto find = [&](const QString& text) {
    for (const TextRun& r : runs) {
      if (r.text == text) return r;
    }
    ADD_FAILURE() << "no run " << text.toStdString();
    return TextRun{};
  };
  EXPECT_TRUE(find("bold").strong);
  EXPECT_TRUE(find("it").emphasis);
  EXPECT_TRUE(find("x  y").code);
  EXPECT_TRUE(find("s").strikethrough);
  EXPECT_EQ(find("l").link, "https://e.org");
  EXPECT_FALSE(find("a ").strong);
  // Emphasis across a line break inside one paragraph.
  const AttributedText across = ContentView::inlineMarkdown("**one\ntwo**");
  ASSERT_EQ(across.size(), 1);
  EXPECT_EQ(across[0].text, "one\ntwo");
  EXPECT_TRUE(across[0].strong);
}

TEST(TextBlock, ATextChangedInPlaceLooksAsTheSameTextSetAnew) {
  // A block edits its document from the first change; it must end up as a block given the new
  // runs at once: the same text, the same styles, the same long paragraphs continued.
  const QString longLine(3990, QLatin1Char('w'));
  const QString grin = QStringLiteral("\U0001F600"), beam = QStringLiteral("\U0001F601");  // one high surrogate
  struct Case {
    const char* name;
    QString before;
    QString after;
  };
  const Case cases[] = {
      {"grows in its last run", "Some **bold** and pl", "Some **bold** and plain text"},
      {"grows by styled runs", "Some text", "Some text, `code` and *more*\nand a new line"},
      {"a span closes", "Some **bol", "Some **bold** after"},
      {"shrinks", "One\ntwo **three** four", "One\ntw"},
      {"changes in the middle", "alpha `beta` gamma", "alpha *beta* gamma"},
      {"line ends with carriage returns", "one\r\ntwo\r\nth", "one\r\ntwo\r\nthree\r\n"},
      {"a long paragraph is continued", longLine, longLine + QStringLiteral(" and on ") + QString(300, QLatin1Char('x'))},
      {"a continued paragraph grows", longLine + QString(300, QLatin1Char('x')), longLine + QString(900, QLatin1Char('x'))},
      {"grows after a continued paragraph", longLine + QString(300, QLatin1Char('x')) + "\nend",
       longLine + QString(300, QLatin1Char('x')) + "\nend grows"},
      {"a surrogate pair at the edge", QStringLiteral("smile ") + grin, QStringLiteral("smile ") + beam + "!"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TextBlock edited;
    edited.setTextFont(UiStyle::font(12));
    edited.resize(240, 100);
    edited.setRuns(RichText::inlineMarkdown(c.before));
    edited.heightForWidth(240);  // laid out before the change, as a shown block is
    edited.setRuns(RichText::inlineMarkdown(c.after));
    TextBlock fresh;
    fresh.setTextFont(UiStyle::font(12));
    fresh.resize(240, 100);
    fresh.setRuns(RichText::inlineMarkdown(c.after));
    EXPECT_EQ(edited.text(), fresh.text());
    const int height = fresh.heightForWidth(240);
    ASSERT_EQ(edited.heightForWidth(240), height);
    edited.resize(240, height);
    fresh.resize(240, height);
    EXPECT_EQ(edited.grab().toImage(), fresh.grab().toImage());
  }
}

TEST(RichTextView, RowsFollowTheBlocksAndOnlyChangedRowsRenderAgain) {
  RichTextView view;
  view.resize(300, 400);
  show(view, "Intro **bold**\n```json\n{\"a\": 1}\n```\nOutro");
  ASSERT_EQ(view.rows().size(), 3);
  auto* codeRow = qobject_cast<CodeBlockView*>(view.rows()[1]);
  ASSERT_NE(codeRow, nullptr);
  EXPECT_EQ(codeRow->caption(), "json");
  EXPECT_EQ(codeRow->codeText(), "{\"a\": 1}");
  EXPECT_EQ(codeRow->copyButton()->toolTip(), "Copy code");
  const auto proseBlocks = view.rows()[0]->findChildren<TextBlock*>();
  ASSERT_EQ(proseBlocks.size(), 1);
  EXPECT_EQ(proseBlocks[0]->text(), "Intro bold");
  EXPECT_TRUE(proseBlocks[0]->isSelectable());

  // Growing the last block keeps the widgets of the rows before it.
  QWidget* first = view.rows()[0];
  show(view, "Intro **bold**\n```json\n{\"a\": 1}\n```\nOutro grows");
  EXPECT_EQ(view.rows()[0], first);
  EXPECT_EQ(view.rows()[1], codeRow);
  EXPECT_EQ(view.rows()[2]->findChildren<TextBlock*>()[0]->text(), "Outro grows");

  // The copy button replaces the clipboard with the block's trimmed text.
  QApplication::clipboard()->setText("something else");
  codeRow->copyButton()->click();
  EXPECT_EQ(QApplication::clipboard()->text(), "{\"a\": 1}");

  // An unclosed fence is captioned "code".
  show(view, "prose\n```\nlast");
  ASSERT_EQ(view.rows().size(), 2);
  EXPECT_EQ(qobject_cast<CodeBlockView*>(view.rows()[1])->caption(), "code");
  show(view, "");
  EXPECT_TRUE(view.rows().isEmpty());
}

TEST(RichTextView, AGrowingTextEndsAsTheSameTextSetAnew) {
  // A text revealed step by step (rendered in slices, some steps before the last one settled,
  // one of them replaced by an unrelated text) must end up looking as the text given at once.
  const QString markdown = paragraphs(30000, 20);
  const QString word = oneWord(12000);
  for (const QString& text : {markdown, word}) {
    RichTextView grown;
    grown.resize(320, 400);
    for (qsizetype n = 1; n < text.size(); n += std::max<qsizetype>((text.size() - n) / 30, 4)) {
      grown.setText(text.left(n));
      if (n % 3 == 0) testsupport::waitUntil([&] { return grown.isSettled(); });
      if (n > text.size() / 2 && n < text.size() / 2 + 600) grown.setText(QStringLiteral("something else\n```\nx\n```"));
    }
    grown.setText(text);
    RichTextView fresh;
    fresh.resize(320, 400);
    fresh.setText(text);
    ASSERT_TRUE(testsupport::waitUntil([&] { return grown.isSettled() && fresh.isSettled(); }, std::chrono::seconds(60)));
    const auto pieces = [](const RichTextView& view) {
      QStringList out;
      for (QWidget* row : view.rows()) {
        out << (qobject_cast<CodeBlockView*>(row) ? "code:" : "prose:");
        for (TextBlock* b : row->findChildren<TextBlock*>()) out << b->text();
      }
      return out;
    };
    EXPECT_EQ(pieces(grown), pieces(fresh));
    const int height = fresh.heightForWidth(320);
    ASSERT_EQ(grown.heightForWidth(320), height);
    grown.resize(320, height);
    fresh.resize(320, height);
    overlaytest::settle();
    EXPECT_EQ(grown.grab().toImage(), fresh.grab().toImage());
  }
}

TEST(RichTextView, LargeAndHostileAnswersRenderInFull) {
  // 200 KB of Markdown-ish prose with code blocks, and a text full of backticks.
  QString big;
  for (int i = 0; big.size() < 200 * 1024; ++i) {
    big += QStringLiteral("Paragraph %1 with **bold**, `code` and a [link](https://e.org/%1).\n").arg(i);
    if (i % 50 == 49) big += QStringLiteral("\n```cpp\nint x = %1;\n```\n\n").arg(i);
  }
  QString backticks;
  for (int i = 0; backticks.size() < 100 * 1024; ++i) backticks += QString(i % 7 + 1, QLatin1Char('`')) + " x ";
  for (const QString& text : {big, backticks, QString(200 * 1024, QLatin1Char('*'))}) {
    RichTextView view;
    view.resize(360, 400);
    QElapsedTimer timer;
    timer.start();
    view.setText(text);
    // Rendered a slice at a time: the rest follows while the event loop runs.
    EXPECT_FALSE(view.isSettled());
    ASSERT_TRUE(testsupport::waitUntil([&] { return view.isSettled(); }, std::chrono::seconds(60)));
    const int height = view.heightForWidth(360);
    const qint64 ms = timer.elapsed();
    std::cout << "rendered " << text.size() << " characters in " << ms << " ms\n";
    EXPECT_GT(height, 400);
    QString shown;
    for (QWidget* row : view.rows()) {
      for (TextBlock* b : row->findChildren<TextBlock*>()) shown += b->text();
    }
    EXPECT_GT(shown.size(), text.size() / 3) << "the text is shown, not dropped";
    // Replaced by a short text: what it showed goes (a little at a time), nothing of it is left.
    view.setText(QStringLiteral("A short answer."));
    ASSERT_TRUE(testsupport::waitUntil([&] { return view.isSettled(); }, std::chrono::seconds(60)));
    ASSERT_EQ(view.rows().size(), 1);
    const QList<TextBlock*> blocks = view.findChildren<TextBlock*>();
    ASSERT_EQ(blocks.size(), 1);
    EXPECT_EQ(blocks[0]->text(), QStringLiteral("A short answer."));
  }
}

namespace {
// Each row's kind and the texts of its blocks.
QStringList renderedPieces(const RichTextView& view) {
  QStringList out;
  for (QWidget* row : view.rows()) {
    out << (qobject_cast<CodeBlockView*>(row) ? "code:" : "prose:");
    for (TextBlock* b : row->findChildren<TextBlock*>()) out << b->text();
  }
  return out;
}
}  // namespace

TEST(RichTextView, AWidthChangeEndsAsTheTextRenderedAtTheNewWidth) {
  // A long text that changes width keeps only a beginning for the new width at once and renders
  // the rest anew; it must end up as the text rendered at that width from the start. A short one
  // is simply laid out again, keeping its rows.
  const QString markdown = paragraphs(60000, 25);
  const QString word = oneWord(40000);
  const QString oneLongBlock = QStringLiteral("```\n") + markdown + QStringLiteral("\n```");
  for (const QString& text : {markdown, word, oneLongBlock}) {
    PlaneView plane(false);
    plane.resize(340, 300);
    plane.show();
    plane.setContent(text, false, text);
    ASSERT_TRUE(testsupport::waitUntil([&] { return plane.richText()->isSettled(); }, std::chrono::seconds(60)));
    plane.resize(170, 300);
    EXPECT_FALSE(plane.richText()->isSettled()) << "the rest is rendered in later turns";
    PlaneView fresh(false);
    fresh.resize(170, 300);
    fresh.show();
    fresh.setContent(text, false, text);
    ASSERT_TRUE(testsupport::waitUntil([&] { return plane.richText()->isSettled() && fresh.richText()->isSettled(); },
                                       std::chrono::seconds(60)));
    overlaytest::settle();  // the layouts that the last pieces asked for
    const int width = fresh.richText()->width();
    ASSERT_EQ(plane.richText()->width(), width);
    EXPECT_EQ(renderedPieces(*plane.richText()), renderedPieces(*fresh.richText()));
    const int height = fresh.richText()->heightForWidth(width);
    EXPECT_EQ(plane.richText()->heightForWidth(width), height);
    plane.richText()->resize(width, height);
    fresh.richText()->resize(width, height);
    overlaytest::settle();
    EXPECT_EQ(plane.richText()->grab().toImage(), fresh.richText()->grab().toImage());
  }

  PlaneView plane(false);
  plane.resize(340, 300);
  plane.show();
  show(*plane.richText(), "A short answer\n```\ncode\n```\nthat stays.");
  const QList<QWidget*> rows = plane.richText()->rows();
  plane.resize(170, 300);
  EXPECT_TRUE(plane.richText()->isSettled());
  EXPECT_EQ(plane.richText()->rows(), rows);
}

TEST(RichTextView, DirectionControlsReachNothingBeyondWhereTheyAre) {
  // An override, raw or as a Markdown entity, in prose and in code: shown (and copied) as if it
  // were not there, so the rest of its line reads as written.
  const QString rlo = QStringLiteral("\u202E");
  const struct {
    QString text;
    QString asWritten;
  } cases[] = {
      {QStringLiteral("Pay ") + rlo + QStringLiteral("001 to Bob **now**"), QStringLiteral("Pay 001 to Bob **now**")},
      {QStringLiteral("Pay &#x202E;001 to Bob"), QStringLiteral("Pay 001 to Bob")},
      {QStringLiteral("Pay &#8238;001 \u2066to\u2069 \u202Bthe\u202C Bob"), QStringLiteral("Pay 001 to the Bob")},
      {QStringLiteral("Run:\n```sh\nrm -rf ") + rlo + QStringLiteral("~/tmp/cache\n```"),
       QStringLiteral("Run:\n```sh\nrm -rf ~/tmp/cache\n```")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.asWritten.toStdString());
    RichTextView view, written;
    view.resize(320, 200);
    written.resize(320, 200);
    show(view, c.text);
    show(written, c.asWritten);
    ASSERT_EQ(renderedPieces(view), renderedPieces(written));
    for (const QString& piece : renderedPieces(view)) {
      for (QChar ch : piece) EXPECT_FALSE(Text::isDirectionControl(ch)) << piece.toStdString();
    }
    const int height = written.heightForWidth(320);
    view.resize(320, height);
    written.resize(320, height);
    overlaytest::settle();
    EXPECT_EQ(view.grab().toImage(), written.grab().toImage()) << "drawn in the written order";
    if (auto* code = view.findChild<CodeBlockView*>()) {
      code->copyButton()->click();
      EXPECT_EQ(QApplication::clipboard()->text(), QStringLiteral("rm -rf ~/tmp/cache")) << "copied as shown";
    }
  }
}
