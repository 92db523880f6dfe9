/*
 * Builds two kinds of status row, each a layout of a dot, a title and something on the right, and
 * recolours them from outside. A permission row turns one state into a dot colour and a choice of
 * buttons, and passes clicks to the two callbacks given at construction. A flow row derives its
 * dot colour from the text it is given. Neither row changes its own state on a click: a new look
 * comes only through the setters.
 */
#include "settings/PermissionRowView.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>

#include "ui/UiStyle.h"

using UiStyle::Tint;
using State = SettingsModel::Permission;

// All three buttons and the "granted" label are created up front and setState only shows or hides
// them, so a change of state rebuilds nothing. Both request buttons run the same callback and
// differ in text and in the states that show them.
PermissionRowView::PermissionRowView(const QString& title, std::function<void()> request,
                                     std::function<void()> openPane, QWidget* parent)
    : QWidget(parent),
      dot_(new UiStyle::Dot(this)),
      granted_(UiStyle::label(QStringLiteral("granted"), 10, QFont::Normal, this)),
      requestAccess_(UiStyle::smallButton(requestAccessText(), this)),
      request_(UiStyle::smallButton(requestText(), this)),
      openSettings_(UiStyle::smallButton(openSettingsText(), this)) {
  auto* row = new QHBoxLayout(this);
  row->setContentsMargins(0, 0, 0, 0);
  row->setSpacing(6);
  row->addWidget(dot_, 0, Qt::AlignVCenter);
  row->addWidget(UiStyle::label(title, 11, QFont::Normal, this), 0, Qt::AlignVCenter);
  row->addStretch(1);
  UiStyle::setTextColor(granted_, UiStyle::color(Tint::secondary));
  row->addWidget(granted_);
  row->addWidget(requestAccess_);
  row->addWidget(request_);
  row->addWidget(openSettings_);
  request_->setToolTip(QStringLiteral("Look at the sound server again and restart the capture when it answers"));
  openSettings_->setToolTip(QStringLiteral("Open the desktop's sound settings"));
  // The check lets a row be made without a callback: calling an empty std::function throws.
  connect(requestAccess_, &QPushButton::clicked, this, [request] {
    if (request) request();
  });
  connect(request_, &QPushButton::clicked, this, [request] {
    if (request) request();
  });
  connect(openSettings_, &QPushButton::clicked, this, [openPane] {
    if (openPane) openPane();
  });
  // Matches the initial value of state_ and hides what does not belong to it; without this call
  // the label and all three buttons would appear together.
  setState(State::unknown);
}

void PermissionRowView::setState(State state) {
  state_ = state;
  switch (state) {
    case State::granted:
      dot_->setColor(UiStyle::color(Tint::green));
      break;
    case State::notDetermined:
      dot_->setColor(UiStyle::color(Tint::orange));
      break;
    case State::denied:
    case State::unknown:
      dot_->setColor(UiStyle::color(Tint::red));
      break;
  }
  // The three groups exclude each other: granted shows the label, notDetermined the single
  // "Request Access" button, and denied or unknown the pair "Request" and "Open Sound Settings".
  granted_->setVisible(state == State::granted);
  requestAccess_->setVisible(state == State::notDetermined);
  request_->setVisible(state == State::denied || state == State::unknown);
  openSettings_->setVisible(state == State::denied || state == State::unknown);
}

FlowRowView::FlowRowView(const QString& label, QWidget* parent)
    : QWidget(parent), dot_(new UiStyle::Dot(this)), value_(new QLabel(this)) {
  auto* row = new QHBoxLayout(this);
  row->setContentsMargins(0, 0, 0, 0);
  row->setSpacing(6);
  row->addWidget(dot_, 0, Qt::AlignVCenter);
  row->addWidget(UiStyle::label(label, 11, QFont::Normal, this), 0, Qt::AlignVCenter);
  row->addStretch(1);
  value_->setTextFormat(Qt::PlainText);
  value_->setFont(UiStyle::monoFont(10, QFont::Normal));
  UiStyle::setTextColor(value_, UiStyle::color(Tint::secondary));
  row->addWidget(value_);
}

void FlowRowView::setValue(const QString& value) {
  value_->setText(value);
  // Only the first character counts for green, while orange needs the ellipsis alone: "✓ 120" is
  // green, "…" orange, and "… 3" or an empty string red.
  if (value.startsWith(QChar(0x2713)))
    dot_->setColor(UiStyle::color(Tint::green));
  else if (value == QStringLiteral("\u2026"))
    dot_->setColor(UiStyle::color(Tint::orange));
  else
    dot_->setColor(UiStyle::color(Tint::red));
}

QString FlowRowView::value() const { return value_->text(); }

#include "moc_PermissionRowView.cpp"
