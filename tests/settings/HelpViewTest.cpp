// The help window's content, offscreen: the six sections with this computer's wording, the
// bullets with only their key in bold, wrapping and scrolling, and the folder button.
#include <gtest/gtest.h>

#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QTest>
#include <QTextBlock>
#include <QTextDocument>
#include <QUrl>

#include "TestSupport.h"
#include "ViewTestSupport.h"
#include "core/Paths.h"
#include "settings/HelpView.h"
#include "ui/UiStyle.h"

using namespace viewtest;

namespace {

QString allText(const HelpView& view) {
  QString out;
  for (QLabel* l : view.findChildren<QLabel*>()) {
    QTextDocument doc;
    if (l->textFormat() == Qt::RichText)
      doc.setHtml(l->text());
    else
      doc.setPlainText(l->text());
    out += doc.toPlainText() + QLatin1Char('\n');
  }
  return out;
}

}  // namespace

TEST(HelpView, SixSectionsInOrderWithThisComputersWording) {
  HelpView view(QStringLiteral("/tmp/personas"));
  view.resize(HelpView::windowSize());
  view.show();
  EXPECT_EQ(view.windowTitle(), QStringLiteral("Quillmere \u2014 Help"));
  EXPECT_EQ(view.sizeHint(), QSize(560, 620));
  const QStringList titles{QStringLiteral("What Quillmere is"),
                           QStringLiteral("The three panels + steering"),
                           QStringLiteral("Personas \u2014 just Markdown files you own"),
                           QStringLiteral("What you need to run it"),
                           QStringLiteral("Privacy"),
                           QStringLiteral("Good to know")};
  int lastY = -1;
  for (const QString& t : titles) {
    QLabel* l = labelWithText(&view, t);
    ASSERT_NE(l, nullptr) << t.toStdString();
    EXPECT_EQ(l->font().pixelSize(), 13);
    EXPECT_TRUE(l->font().bold());
    const int y = l->mapTo(&view, QPoint(0, 0)).y();
    EXPECT_GT(y, lastY);
    lastY = y;
  }

  const QString text = allText(view);
  for (const QString& linux :
       {QStringLiteral("transcribes everything on this computer"),
        QStringLiteral("Your audio never leaves this computer."), QStringLiteral("(Whisper on the CPU)"),
        QStringLiteral("stored locally under ") + UiStyle::homeRelative(Paths::sessionsDir()),
        QStringLiteral("export a markdown report anytime with Ctrl+E."),
        QStringLiteral("the sound server (PulseAudio or PipeWire)"),
        QStringLiteral("\u2022  Alt+Space \u2014 show/hide the overlay anywhere."),
        QStringLiteral("\u2022  Ctrl+T \u2014 click-through mode \u2014 the overlay stops catching your mouse."),
        QStringLiteral("\u2022  SUMMARY \u2014 a rolling synopsis of the conversation so far."),
        QStringLiteral("(tray menu \u2192 Personas\u2026)"),
        QStringLiteral("\"Commit changes\" in the personas window runs git add and git commit in the folder, so the "
                       "hooks of its repository run, as they do when you commit there yourself: post-index-change and "
                       "reference-transaction as well as the commit hooks (pre-commit, prepare-commit-msg, "
                       "commit-msg, post-commit)."), QStringLiteral("\u2191/\u2193 recalls earlier steers.")})
    EXPECT_TRUE(text.contains(linux)) << linux.toStdString();
  for (const QString& mac : {QStringLiteral("Mac"), QStringLiteral("Finder"), QStringLiteral("Neural Engine"),
                             QStringLiteral("Application Support"), QStringLiteral("\u2318"), QStringLiteral("\u2325"),
                             QStringLiteral("menu bar"), QStringLiteral("Screen Recording")})
    EXPECT_FALSE(text.contains(mac)) << mac.toStdString();
  EXPECT_EQ(text.count(QStringLiteral("\u2022  ")), 8) << "three panel bullets and five tips";
  EXPECT_TRUE(text.contains(QStringLiteral("advice, because silence usually means it's your turn.\n\nThe steer box")))
      << "two paragraphs apart by one empty line";
  saveScreenshot(&view, QStringLiteral("help-560x620"));
}

TEST(HelpView, OnlyTheBulletsKeyIsBold) {
  HelpView view(QStringLiteral("/tmp/personas"));
  QLabel* bullet = nullptr;
  for (QLabel* l : labelsContaining(&view, QStringLiteral("SUMMARY")))
    if (l->textFormat() == Qt::RichText) bullet = l;
  ASSERT_NE(bullet, nullptr);
  QTextDocument doc;
  doc.setDefaultFont(bullet->font());
  doc.setHtml(bullet->text());
  QString bold, regular;
  for (QTextBlock b = doc.begin(); b.isValid(); b = b.next())
    for (auto it = b.begin(); !it.atEnd(); ++it) {
      const QTextFragment f = it.fragment();
      (f.charFormat().fontWeight() >= QFont::Bold ? bold : regular) += f.text();
    }
  EXPECT_EQ(bold, QStringLiteral("SUMMARY"));
  EXPECT_EQ(regular, QString::fromUtf8("\u2022\u00a0\u00a0 \u2014 a rolling synopsis of the conversation so far."));
}

TEST(HelpView, ANarrowWindowWrapsEveryTextAndScrolls) {
  HelpView view(QStringLiteral("/tmp/personas"));
  view.resize(200, 200);
  view.show();
  EXPECT_EQ(view.size(), QSize(520, 520)) << "never smaller than 520 by 520";
  QCoreApplication::processEvents();
  EXPECT_TRUE(clippedLabels(&view).isEmpty());
  auto* scroll = view.findChild<QScrollArea*>();
  EXPECT_GT(scroll->verticalScrollBar()->maximum(), 0) << "the long page scrolls";
  EXPECT_EQ(scroll->horizontalScrollBar()->maximum(), 0) << "and never sideways";
  saveScreenshot(&view, QStringLiteral("help-520x520"));
  scroll->verticalScrollBar()->setValue(scroll->verticalScrollBar()->maximum());
  saveScreenshot(&view, QStringLiteral("help-520x520-end"));
}

TEST(HelpView, TheButtonOpensTheFolderItWasGiven) {
  OpenedUrls opened;
  const QString gone = testsupport::sandboxDir() + QStringLiteral("/no such folder");
  HelpView view(gone);
  auto* button = buttonWithText<QPushButton>(&view, QStringLiteral("Open Personas Folder in File Manager"));
  ASSERT_NE(button, nullptr);
  QTest::mouseClick(button, Qt::LeftButton);
  EXPECT_EQ(opened.urls, QList<QUrl>{QUrl::fromLocalFile(gone)});
}
