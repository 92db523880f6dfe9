#include "settings/AddKeyView.h"

#include <QComboBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QResizeEvent>
#include <QVBoxLayout>

#include "brain/ApiKeyStore.h"
#include "settings/AddKeyModel.h"
#include "ui/UiStyle.h"

using UiStyle::Tint;

namespace {
void setTextIfChanged(QLineEdit* field, const QString& text) {
  if (field->text() != text) field->setText(text);
}
}  // namespace

AddKeyView::AddKeyView(AddKeyModel& model, ApiKeyStore& keys, QWidget* parent)
    : QGroupBox(parent),
      model_(model),
      provider_(new QComboBox(this)),
      label_(new QLineEdit(this)),
      modelField_(new QLineEdit(this)),
      key_(new QLineEdit(this)),
      button_(new QPushButton(this)),
      status_(new QLabel(this)) {
  auto* column = new QVBoxLayout(this);
  column->setSpacing(6);

  auto* first = new QHBoxLayout;
  first->setSpacing(8);
  for (LLMProvider p : LLMProvider::allCases()) provider_->addItem(p.displayName(), int(p.value()));
  provider_->setFixedWidth(130);
  first->addWidget(provider_);
  label_->setPlaceholderText(QStringLiteral("label (optional)"));
  label_->setFont(UiStyle::font(11));
  label_->setFixedWidth(120);
  first->addWidget(label_);
  modelField_->setPlaceholderText(QStringLiteral("model"));
  modelField_->setFont(UiStyle::monoFont(11, QFont::Normal));
  first->addWidget(modelField_, 1);
  column->addLayout(first);

  auto* second = new QHBoxLayout;
  second->setSpacing(8);
  key_->setEchoMode(QLineEdit::Password);
  key_->setFont(UiStyle::monoFont(12, QFont::Normal));
  // A secret: no input method sees it, and nothing offers to complete it.
  key_->setAttribute(Qt::WA_InputMethodEnabled, false);
  key_->setCompleter(nullptr);
  second->addWidget(key_, 1);
  button_->setAutoDefault(false);
  second->addWidget(button_);
  column->addLayout(second);

  status_->setTextFormat(Qt::PlainText);
  status_->setFont(UiStyle::font(11));
  status_->setWordWrap(true);
  // The outcome wraps within the form's width and the form grows to hold it (see fitStatus).
  status_->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Minimum);
  column->addWidget(status_);

  // User edits go to the model; the model's changes come back to the fields.
  connect(provider_, &QComboBox::activated, this, [this](int index) {
    model_.setProvider(LLMProvider(LLMProvider::Value(provider_->itemData(index).toInt())));
  });
  connect(label_, &QLineEdit::textEdited, this, [this](const QString& t) { model_.setLabel(t); });
  connect(modelField_, &QLineEdit::textEdited, this, [this](const QString& t) { model_.setModel(t); });
  connect(key_, &QLineEdit::textEdited, this, [this](const QString& t) { model_.setKey(t); });
  connect(button_, &QPushButton::clicked, this, [this, &keys] { model_.validateAndAdd(keys, [] {}); });
  for (auto signal : {&AddKeyModel::providerChanged, &AddKeyModel::labelChanged, &AddKeyModel::keyChanged,
                      &AddKeyModel::modelChanged, &AddKeyModel::validatingChanged})
    connect(&model_, signal, this, &AddKeyView::showModel);
  connect(&model_, &AddKeyModel::statusChanged, this, &AddKeyView::showStatus);
  showModel();
  showStatus();
}

void AddKeyView::showModel() {
  const int index = provider_->findData(int(model_.provider().value()));
  if (provider_->currentIndex() != index) provider_->setCurrentIndex(index);
  setTextIfChanged(label_, model_.label());
  setTextIfChanged(modelField_, model_.model());
  key_->setPlaceholderText(AddKeyModel::keyPlaceholder(model_.provider()));
  if (key_->text() != model_.key()) {
    // Setting the text also drops the field's undo history, so an emptied key cannot be
    // brought back with Undo.
    key_->setText(model_.key());
  }
  const bool busy = model_.validating();
  for (QWidget* w : std::initializer_list<QWidget*>{provider_, label_, modelField_, key_}) w->setEnabled(!busy);
  button_->setEnabled(!busy);
  button_->setText(UiStyle::literalMnemonic(busy ? busyButtonText() : buttonText()));
}

void AddKeyView::showStatus() {
  status_->setText(model_.status());
  status_->setVisible(!model_.status().isEmpty());
  Tint tint = Tint::secondary;
  switch (model_.statusColor()) {
    case AddKeyModel::StatusColor::secondary:
      tint = Tint::secondary;
      break;
    case AddKeyModel::StatusColor::red:
      tint = Tint::red;
      break;
    case AddKeyModel::StatusColor::green:
      tint = Tint::green;
      break;
    case AddKeyModel::StatusColor::orange:
      tint = Tint::orange;
      break;
  }
  UiStyle::setTextColor(status_, UiStyle::color(tint));
  fitStatus();
}

void AddKeyView::resizeEvent(QResizeEvent* event) {
  QGroupBox::resizeEvent(event);
  fitStatus();
}

void AddKeyView::fitStatus() {
  // A wrapped label inside a scrolling page is not given the height its lines need: ask for it
  // (a label without text answers -1).
  const int width = contentsRect().width() - layout()->contentsMargins().left() - layout()->contentsMargins().right();
  const int height = qMax(0, status_->heightForWidth(qMax(width, 1)));
  if (status_->minimumHeight() != height) status_->setMinimumHeight(height);
}

#include "moc_AddKeyView.cpp"
