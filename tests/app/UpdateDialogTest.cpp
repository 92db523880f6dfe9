// The on-demand update check's dialog, offscreen, against a feed on 127.0.0.1: every text shown
// as plain text, and the download page opened only when the browser may open it.
#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QApplication>
#include <QDesktopServices>
#include <QDir>
#include <QLabel>
#include <QMessageBox>
#include <QTimer>
#include <QUrl>
#include <mutex>

#include "ServiceSupport.h"
#include "TestSupport.h"
#include "app/UpdateDialog.h"
#include "core/Preferences.h"
#include "services/UpdateController.h"
#include "services/Updater.h"

using servicesupport::FakeServer;
using servicesupport::Reply;
using servicesupport::VersionGuard;
using testsupport::waitUntil;

namespace {

// Takes the URLs that would go to the browser.
class Browser : public QObject {
  Q_OBJECT
 public:
  QList<QUrl> opened;
  Q_INVOKABLE void open(const QUrl& url) { opened.append(url); }
};

// What one dialog showed.
struct Shown {
  QStringList texts;             // every label's text
  bool allPlain = true;          // every label plain text, none opening links
  QStringList buttons;
};

class UpdateDialog : public ::testing::Test {
 protected:
  void SetUp() override {
    Preferences::setValue(QStringLiteral("hosts.website"), server.base());
    for (const char* scheme : {"http", "https", "file"})
      QDesktopServices::setUrlHandler(QString::fromLatin1(scheme), &browser, "open");
  }
  void TearDown() override {
    for (const char* scheme : {"http", "https", "file"}) QDesktopServices::unsetUrlHandler(QString::fromLatin1(scheme));
    Preferences::remove(QStringLiteral("hosts.website"));
  }

  // Runs the on-demand check against `feed`, looks at its dialog and presses `press` (or the
  // dialog's first button).
  Shown check(const Reply& feed, const QString& press, const QString& screenshot) {
    {
      std::lock_guard lock(mutex);
      reply = feed;
    }
    std::optional<Shown> shown;
    QTimer look;
    look.setInterval(20);
    QObject::connect(&look, &QTimer::timeout, [&] {
      auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
      if (!box || !box->isVisible()) return;
      look.stop();
      Shown s;
      for (QLabel* label : box->findChildren<QLabel*>()) {
        if (label->text().isEmpty()) continue;  // the icon
        s.texts << label->text();
        if (label->textFormat() != Qt::PlainText || label->openExternalLinks()) s.allPlain = false;
      }
      QAbstractButton* target = box->buttons().value(0);
      for (QAbstractButton* b : box->buttons()) {
        s.buttons << b->text();
        if (b->text() == press) target = b;
      }
      QDir().mkpath(QStringLiteral(QM_ARTIFACTS_DIR));
      box->grab().save(QStringLiteral(QM_ARTIFACTS_DIR "/") + screenshot + QStringLiteral(".png"));
      shown = s;
      target->click();
    });
    look.start();
    auto updater = Updater::createForTesting();
    updater->controller().setPresenter(&::UpdateDialog::present);
    updater->controller().checkForUpdates();
    EXPECT_TRUE(waitUntil([&] { return shown.has_value(); }, std::chrono::seconds(30)));
    return shown.value_or(Shown{});
  }

  std::mutex mutex;
  Reply reply;
  FakeServer server{[this](const servicesupport::Request&) {
    std::lock_guard lock(mutex);
    return reply;
  }};
  Browser browser;
};

}  // namespace

TEST_F(UpdateDialog, EveryTextIsPlainAndOnlyAnAllowedPageOpens) {
  VersionGuard v(QStringLiteral("1.4"));

  Shown s = check(Reply{200, R"({"version":"1.5","url":"https://quillmere.example/download"})"},
                  QStringLiteral("Open Download Page"), QStringLiteral("update-available"));
  EXPECT_TRUE(s.allPlain) << s.texts.join('|').toStdString();
  EXPECT_TRUE(s.texts.contains(QStringLiteral("Quillmere 1.5 is available.")));
  EXPECT_EQ(browser.opened, QList<QUrl>{QUrl(QStringLiteral("https://quillmere.example/download"))});

  // A page on this machine, and a website on this machine too (the test server): no page at all.
  browser.opened.clear();
  s = check(Reply{200, R"({"version":"1.5","url":"http://127.0.0.1:631/admin/"})"}, QStringLiteral("Open Download Page"),
            QStringLiteral("update-available-no-page"));
  EXPECT_TRUE(s.allPlain);
  EXPECT_FALSE(s.buttons.contains(QStringLiteral("Open Download Page"))) << s.buttons.join('|').toStdString();
  EXPECT_TRUE(browser.opened.isEmpty());

  // Markup where the version belongs: the feed names no version.
  s = check(Reply{200, R"({"version":"9.9<br><a href=\"file:///etc/passwd\">CLICK HERE TO INSTALL</a>"})"}, QString(),
            QStringLiteral("update-feed-unreadable"));
  EXPECT_TRUE(s.allPlain);
  EXPECT_TRUE(s.texts.contains(QStringLiteral("the update feed could not be read"))) << s.texts.join('|').toStdString();
  for (const QString& t : s.texts) EXPECT_FALSE(t.contains(QStringLiteral("CLICK"))) << t.toStdString();

  s = check(Reply{200, R"({"version":"1.4"})"}, QString(), QStringLiteral("update-up-to-date"));
  EXPECT_TRUE(s.allPlain);
  EXPECT_TRUE(s.texts.contains(QStringLiteral("You\u2019re up to date.")));
  EXPECT_TRUE(browser.opened.isEmpty());
}

#include "UpdateDialogTest.moc"
