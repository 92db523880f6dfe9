#include "settings/KeyRowView.h"

#include <QCheckBox>
#include <QGraphicsOpacityEffect>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPainter>
#include <QPainterPath>
#include <QToolButton>
#include <QVBoxLayout>

#include "ui/UiStyle.h"

using UiStyle::Tint;

KeyRowView::KeyRowView(ApiKeyStore& keys, const ApiKeyEntry& entry, QWidget* parent)
    : QWidget(parent),
      keys_(keys),
      entry_(entry),
      primaryButton_(new QToolButton(this)),
      label_(UiStyle::label(QString(), 12, QFont::DemiBold, this)),
      provider_(UiStyle::label(QString(), 10, QFont::Normal, this)),
      badge_(UiStyle::label(QStringLiteral("PRIMARY"), 8, QFont::Black, this)),
      missing_(UiStyle::label(QString(), 10, QFont::Normal, this)),
      model_(new QLineEdit(this)),
      enabled_(new QCheckBox(this)),
      delete_(new QToolButton(this)),
      dim_(new QGraphicsOpacityEffect(this)) {
  auto* row = new QHBoxLayout(this);
  row->setContentsMargins(6, 6, 6, 6);
  row->setSpacing(8);

  primaryButton_->setAutoRaise(true);
  primaryButton_->setIconSize(QSize(14, 14));
  primaryButton_->setToolTip(QStringLiteral("Make this the primary key"));
  row->addWidget(primaryButton_, 0, Qt::AlignVCenter);

  auto* text = new QVBoxLayout;
  text->setSpacing(1);
  auto* title = new QHBoxLayout;
  title->setSpacing(6);
  title->addWidget(label_);
  UiStyle::setTextColor(provider_, UiStyle::color(Tint::secondary));
  title->addWidget(provider_);
  const QColor accent = UiStyle::color(Tint::accent);
  badge_->setStyleSheet(
      QStringLiteral("QLabel { background: rgba(%1, %2, %3, 0.2); border-radius: 5px; padding: 1px 4px; }")
          .arg(accent.red())
          .arg(accent.green())
          .arg(accent.blue()));
  title->addWidget(badge_);
  title->addStretch(1);
  text->addLayout(title);
  model_->setFrame(false);
  model_->setPlaceholderText(QStringLiteral("model"));
  model_->setFont(UiStyle::monoFont(10, QFont::Normal));
  UiStyle::setTextColor(model_, UiStyle::color(Tint::secondary));
  model_->setAttribute(Qt::WA_MacShowFocusRect, false);
  model_->setAutoFillBackground(false);
  model_->setStyleSheet(QStringLiteral("QLineEdit { background: transparent; padding: 0; }"));
  text->addWidget(model_);
  // Why the key is not used, on a line of its own.
  UiStyle::setTextColor(missing_, UiStyle::color(Tint::red));
  text->addWidget(missing_);
  row->addLayout(text, 1);

  enabled_->setToolTip(QStringLiteral("Enabled keys serve as backups; disabled keys are kept but never used"));
  row->addWidget(enabled_, 0, Qt::AlignVCenter);
  delete_->setAutoRaise(true);
  delete_->setIcon(UiStyle::icon(QStringLiteral("settings-trash"), 13, UiStyle::color(Tint::secondary)));
  delete_->setIconSize(QSize(13, 13));
  delete_->setToolTip(QStringLiteral("Delete this key (removes it from the desktop keyring)"));
  row->addWidget(delete_, 0, Qt::AlignVCenter);

  setGraphicsEffect(dim_);

  // Each control acts on the store at once; the store's change notice updates the row.
  connect(primaryButton_, &QToolButton::clicked, this, [this] { keys_.setPrimary(entry_.id); });
  connect(model_, &QLineEdit::textEdited, this, [this](const QString& text) {
    editing_ = true;
    keys_.setModel(entry_.id, text);
  });
  // While typing, the field keeps what was typed (an emptied field stands for the default
  // model); once the edit ends it shows what the store holds.
  connect(model_, &QLineEdit::editingFinished, this, [this] {
    editing_ = false;
    for (const ApiKeyEntry& e : keys_.entries())
      if (e.id == entry_.id && model_->text() != e.model) model_->setText(e.model);
  });
  connect(enabled_, &QCheckBox::clicked, this, [this](bool on) { keys_.setEnabled(entry_.id, on); });
  connect(delete_, &QToolButton::clicked, this, [this] { keys_.remove(entry_.id); });

  showEntry(entry, false, SecretState::unknown);
}

QString KeyRowView::secretNote(SecretState secret) {
  switch (secret) {
    case SecretState::missing: return QStringLiteral("secret not stored \u2014 not used");
    case SecretState::keyringUnavailable:
      return QStringLiteral("desktop keyring not available \u2014 this key can't be used now");
    default: return {};
  }
}

void KeyRowView::showEntry(const ApiKeyEntry& entry, bool primary, SecretState secret) {
  entry_ = entry;
  primary_ = primary;
  label_->setText(entry.label);
  provider_->setText(entry.provider.displayName());
  badge_->setVisible(primary);
  missing_->setText(secretNote(secret));
  missing_->setVisible(!missing_->text().isEmpty());
  if (!editing_ && !model_->hasFocus() && model_->text() != entry.model) model_->setText(entry.model);
  enabled_->setChecked(entry.enabled);
  primaryButton_->setEnabled(entry.enabled);
  primaryButton_->setIcon(
      primary ? UiStyle::icon(QStringLiteral("settings-radio-on"), 14, UiStyle::color(Tint::accent))
              : UiStyle::icon(QStringLiteral("settings-radio-off"), 14, UiStyle::color(Tint::secondary)));
  dim_->setOpacity(entry.enabled ? 1.0 : 0.6);
  update();
}

void KeyRowView::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  QColor fill = palette().color(QPalette::WindowText);
  fill.setAlphaF(entry_.enabled ? 0.08f : 0.03f);
  QPainterPath path;
  path.addRoundedRect(QRectF(rect()), 6, 6);
  p.fillPath(path, fill);
}

#include "moc_KeyRowView.cpp"
