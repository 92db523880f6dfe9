/*
 * Keeps the notes sent from the overlay, lets the user step back through them, and lends the
 * window the keyboard while one is typed. SteerBox owns the history and shares it by reference
 * with its SteerField, which shows whatever text the history returns. Return runs
 * SteerBox::submit(), which records the trimmed note, empties the field and hands the note to the
 * callback. A mouse press makes the window focusable; losing focus undoes that.
 */
#include "overlay/SteerBox.h"

#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QWindow>

#include "ui/UiStyle.h"

std::optional<QString> SteerHistory::submit(const QString& text) {
  index_ = -1;
  const QString note = text.trimmed();
  if (note.isEmpty()) return std::nullopt;
  entries_.append(note);
  return note;
}

std::optional<QString> SteerHistory::up() {
  if (entries_.isEmpty()) return std::nullopt;
  // With three notes, repeated calls give index 2, 1, 0 and then stay at 0, the oldest.
  index_ = index_ < 0 ? int(entries_.size()) - 1 : std::max(index_ - 1, 0);
  return entries_[index_];
}

std::optional<QString> SteerHistory::down() {
  if (index_ < 0) return std::nullopt;
  ++index_;
  if (index_ >= entries_.size()) {
    // Past the newest note browsing ends with an empty text, not an absent one, so the field is
    // cleared.
    index_ = -1;
    return QString();
  }
  return entries_[index_];
}

SteerField::SteerField(SteerHistory& history, QWidget* parent) : QLineEdit(parent), history_(history) {}

void SteerField::keyPressEvent(QKeyEvent* event) {
  std::optional<QString> shown;
  if (event->key() == Qt::Key_Up && event->modifiers() == Qt::NoModifier) {
    shown = history_.up();
  } else if (event->key() == Qt::Key_Down && event->modifiers() == Qt::NoModifier) {
    shown = history_.down();
  } else if (event->key() == Qt::Key_Escape) {
    // Losing focus runs focusOutEvent(), which gives the keyboard back.
    clearFocus();
    return;
  }
  if (shown) {
    setText(*shown);
    return;
  }
  QLineEdit::keyPressEvent(event);
}

void SteerField::mousePressEvent(QMouseEvent* event) {
  takeKeyboard();
  QLineEdit::mousePressEvent(event);
}

void SteerField::focusOutEvent(QFocusEvent* event) {
  QLineEdit::focusOutEvent(event);
  // A popup such as the field's context menu takes focus only briefly, so the window stays
  // focusable meanwhile.
  if (event->reason() != Qt::PopupFocusReason) releaseKeyboard();
}

void SteerField::takeKeyboard() {
  // The overlay refuses the keyboard so that clicking it leaves the user's application active;
  // typing here is the exception.
  QWindow* window = this->window()->windowHandle();
  if (!window) return;
  // This must precede requestActivate(), as a window that refuses focus would not become active.
  window->setFlag(Qt::WindowDoesNotAcceptFocus, false);
  window->requestActivate();
  setFocus(Qt::MouseFocusReason);
}

void SteerField::releaseKeyboard() {
  QWindow* window = this->window()->windowHandle();
  // Only a window shown without activating gets the flag back; an ordinary host window stays
  // focusable.
  if (window && this->window()->testAttribute(Qt::WA_ShowWithoutActivating))
    window->setFlag(Qt::WindowDoesNotAcceptFocus, true);
}

SteerBox::SteerBox(std::function<void(const QString&)> onSteer, QWidget* parent)
    : RoundedFrame(QColor(255, 255, 255, int(0.06 * 255)), 10, parent), onSteer_(std::move(onSteer)) {
  auto* layout = new QHBoxLayout(this);
  layout->setContentsMargins(8, 8, 8, 8);
  layout->setSpacing(6);
  auto* icon = new QLabel(this);
  icon->setPixmap(UiStyle::iconPixmap(QStringLiteral("steer"), 11, UiStyle::yellow, devicePixelRatioF()));
  layout->addWidget(icon);
  field_ = new SteerField(history_, this);
  field_->setFrame(false);
  field_->setFont(UiStyle::font(12));
  field_->setPlaceholderText(tr("Steer me \u2014 ask for help, set context\u2026 (\u2191 recalls)"));
  QPalette pal = field_->palette();
  pal.setColor(QPalette::Base, Qt::transparent);
  pal.setColor(QPalette::Text, UiStyle::overlayPrimary());
  pal.setColor(QPalette::PlaceholderText, UiStyle::overlaySecondary());
  pal.setColor(QPalette::Highlight, UiStyle::withOpacity(UiStyle::blue, 0.7));
  field_->setPalette(pal);
  field_->setAttribute(Qt::WA_MacShowFocusRect, false);
  layout->addWidget(field_, 1);
  connect(field_, &QLineEdit::returnPressed, this, &SteerBox::submit);
}

void SteerBox::submit() {
  const std::optional<QString> note = history_.submit(field_->text());
  // Blank input is cleared too, though nothing is sent.
  field_->clear();
  if (note && onSteer_) onSteer_(*note);
}

#include "moc_SteerBox.cpp"
