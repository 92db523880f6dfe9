#include "settings/HelpView.h"

#include <QDesktopServices>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QUrl>
#include <QVBoxLayout>

#include "core/Paths.h"
#include "ui/UiStyle.h"

using UiStyle::Tint;

namespace {

QColor bodyColor() {
  QColor c = UiStyle::color(Tint::primary);
  c.setAlphaF(0.9f);
  return c;
}

QLabel* bodyLabel(QWidget* parent) {
  auto* l = new QLabel(parent);
  l->setFont(UiStyle::font(12));
  l->setWordWrap(true);
  l->setTextInteractionFlags(Qt::TextSelectableByMouse);
  UiStyle::setTextColor(l, bodyColor());
  return l;
}

}  // namespace

HelpView::HelpView(const QString& personasFolder, QWidget* parent) : QWidget(parent), personasFolder_(personasFolder) {
  setWindowTitle(windowTitleText());
  setMinimumSize(520, 520);

  QVBoxLayout* page = UiStyle::scrollingColumn(this, 20, 18);
  QWidget* content = page->parentWidget();

  QVBoxLayout* s = section(page, QStringLiteral("What Quillmere is"), QStringLiteral("settings-help-brain"));
  text(s, QStringLiteral(
              "Quillmere is a real-time awareness layer for live conversations \u2014 meetings, calls, rehearsals, "
              "watch-alongs. It listens to your mic (\"You\") and the other side's audio (\"Them\"), transcribes "
              "everything on this computer, and keeps three panels continuously up to date so you're never lost for "
              "context."));

  s = section(page, QStringLiteral("The three panels + steering"), QStringLiteral("settings-help-panels"));
  bullet(s, QStringLiteral("SUMMARY"), QStringLiteral("a rolling synopsis of the conversation so far."));
  bullet(s, QStringLiteral("HIGHLIGHTS"),
         QStringLiteral(
             "what needs your attention right now \u2014 a question aimed at you, a decision, an action item."));
  bullet(s, QStringLiteral("ADVICE"), QStringLiteral("concrete things you could say next, ready to speak."));
  text(s, QStringLiteral(
              "The panels update the moment you (or they) pause \u2014 and during a lull they keep deepening the "
              "advice, because silence usually means it's your turn.\n\n"
              "The steer box (bottom of the overlay) is your private channel to the copilot. Type a directive \u2014 "
              "\"focus on pricing\", \"what was that book called?\", \"answer in Hungarian\" \u2014 and all three "
              "panels re-orient instantly. Steers appear in the transcript marked (STEER); they're never part of the "
              "conversation itself. \u2191/\u2193 recalls earlier steers."));

  s = section(page, QStringLiteral("Personas \u2014 just Markdown files you own"),
              QStringLiteral("settings-help-persona"));
  text(s, QStringLiteral(
              "A persona tells the copilot who you are, what the situation is, and how to help \u2014 it's a plain .md "
              "file, nothing more. Quillmere ships with a starter set (meeting navigator, interview rehearsal, "
              "watch-along, friendly notetaker); they seed your library on first launch, and from then on the library "
              "is fully yours: add, edit, delete \u2014 the app never re-adds what you removed.\n\n"
              "Because personas are plain text files, you can version-control the folder with git, share personas "
              "with others, or drop in ones you've written anywhere else. Edit them in the built-in editor (tray menu "
              "\u2192 Personas\u2026) or any editor you like. The fill-in-the-blanks [brackets] in the starters are "
              "yours to replace \u2014 the more real detail, the sharper the help. \"Commit changes\" in the personas "
              "window runs git add and git commit in the folder, so the hooks of its repository run, as they do when "
              "you commit there yourself: post-index-change and reference-transaction as well as the commit hooks "
              "(pre-commit, prepare-commit-msg, commit-msg, post-commit)."));
  auto* open = new QPushButton(UiStyle::icon(QStringLiteral("settings-folder"), 16, UiStyle::color(Tint::primary)),
                               openFolderText(), content);
  open->setAutoDefault(false);
  connect(open, &QPushButton::clicked, this, [this] {
    // Whatever the outcome, nothing is shown: a folder that is gone simply does not open.
    QDesktopServices::openUrl(QUrl::fromLocalFile(personasFolder_));
  });
  s->addWidget(open, 0, Qt::AlignLeft);

  s = section(page, QStringLiteral("What you need to run it"), QStringLiteral("settings-help-key"));
  text(s,
       QStringLiteral(
           "Quillmere is bring-your-own-key: the live panels are powered by YOUR OWN AI key \u2014 Anthropic, "
           "OpenAI, or Google Gemini (Settings\u2026). You can save several keys, enable or disable each, and pick a "
           "primary; the other enabled keys serve as automatic backups if the primary hits a rate limit or outage "
           "mid-call. Without any key the app still transcribes, but the panels stay quiet. Inference is billed by "
           "the provider directly to you, at cost \u2014 no markup, you control the spend.\n\n"
           "Audio: Microphone (your side) and System audio (the monitor of your default output \u2014 the other "
           "side), both recorded through the sound server (PulseAudio or PipeWire). There is nothing to grant: "
           "Settings shows whether the sound server offers both."));

  s = section(page, QStringLiteral("Privacy"), QStringLiteral("settings-help-privacy"));
  text(s,
       QStringLiteral("Transcription is 100% on-device (Whisper on the CPU). Your audio never leaves this computer. "
                      "The only thing that ever goes to the network is transcript text, sent directly to the AI "
                      "provider(s) YOU enabled, on your own key \u2014 never through our servers. Sessions are stored "
                      "locally under ") +
           UiStyle::homeRelative(Paths::sessionsDir()) +
           QStringLiteral("; export a markdown report anytime with Ctrl+E.\n\n"
                          "One optional, OPT-IN exception: an anonymous usage ping (event name + app version, nothing "
                          "else \u2014 never audio, transcripts, or content) that helps us count active installs "
                          "during the beta. It's OFF by default and stays off unless you enable it in Settings."));

  s = section(page, QStringLiteral("Good to know"), QStringLiteral("settings-help-tip"));
  bullet(s, QStringLiteral("Alt+Space"), QStringLiteral("show/hide the overlay anywhere."));
  bullet(s, QStringLiteral("Ctrl+T"),
         QStringLiteral("click-through mode \u2014 the overlay stops catching your mouse."));
  bullet(
      s, QStringLiteral("Meters"),
      QStringLiteral("the two bars show You/Them input level; the white tick is the speech gate. If your bar doesn't "
                     "pass the tick while talking, pick a different mic in the dropdown."));
  bullet(s, QStringLiteral("Headphones"),
         QStringLiteral("recommended on calls \u2014 they stop the other side's audio from re-transcribing as you."));
  bullet(s, QStringLiteral("Updates"),
         QStringLiteral("the app checks for new versions every hour; updating opens the download page (tray menu "
                        "\u2192 Check for Updates\u2026)."));
  page->addStretch(1);
}

QVBoxLayout* HelpView::section(QVBoxLayout* page, const QString& title, const QString& icon) {
  auto* column = new QVBoxLayout;
  column->setSpacing(6);
  auto* heading = new QHBoxLayout;
  heading->setSpacing(6);
  auto* glyph = new QLabel(page->parentWidget());
  glyph->setPixmap(UiStyle::icon(icon, 15, UiStyle::color(Tint::primary)).pixmap(15, 15));
  heading->addWidget(glyph);
  heading->addWidget(UiStyle::label(title, 13, QFont::Bold, page->parentWidget()));
  heading->addStretch(1);
  column->addLayout(heading);
  page->addLayout(column);
  return column;
}

void HelpView::text(QVBoxLayout* section, const QString& text) {
  QLabel* l = bodyLabel(section->parentWidget());
  l->setTextFormat(Qt::PlainText);
  l->setText(text);
  section->addWidget(l);
}

void HelpView::bullet(QVBoxLayout* section, const QString& key, const QString& text) {
  QLabel* l = bodyLabel(section->parentWidget());
  // Only the key is bold; the bullet, its two blanks, the dash and the text are regular. A
  // wrapped line starts under the key, not under the bullet.
  const QString bullet = QStringLiteral("\u2022\u00a0\u00a0");
  const int hang = l->fontMetrics().horizontalAdvance(bullet);
  l->setTextFormat(Qt::RichText);
  l->setText(QStringLiteral("<p style=\"margin-left:%1px; text-indent:-%1px\">").arg(hang) + bullet +
             QStringLiteral("<b>") + key.toHtmlEscaped() + QStringLiteral("</b> \u2014 ") + text.toHtmlEscaped() +
             QStringLiteral("</p>"));
  section->addWidget(l);
}

#include "moc_HelpView.cpp"
