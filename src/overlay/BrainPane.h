#pragma once
// The overlay's right column: SUMMARY, HIGHLIGHTS and ADVICE. While a new answer is revealed the
// old text stays beside it at full strength and the new one grows, dimmed, with an orange dot.
// Each panel follows only its own buffer's signal, and a text that keeps showing keeps its
// widget (and scroll position) when it changes sides.
#include <QColor>
#include <QScrollArea>
#include <QString>
#include <QWidget>
#include <array>

#include "core/AppState.h"
#include "overlay/OverlayWidgets.h"

class QHBoxLayout;
class RichTextView;
class TextBlock;

// One scrolling rendered text, dimmed with a dot while it is being revealed.
class PlaneView : public QScrollArea {
  Q_OBJECT
 public:
  explicit PlaneView(bool capHeight, QWidget* parent = nullptr);
  // Shows `text`, a beginning of `whole` (the answer it is revealed from, or itself).
  void setContent(const QString& text, bool dimmed, const QString& whole);
  QStringView text() const;
  // Whether what it shows is a beginning of `whole`, known without comparing texts.
  bool isPrefixOf(const QString& whole) const;
  bool isDimmed() const { return dimmed_; }
  RichTextView* richText() const { return view_; }
  QSize sizeHint() const override;

 protected:
  void resizeEvent(QResizeEvent* event) override;
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  RichTextView* view_;
  QWidget* dot_;
  bool dimmed_ = false;
  bool capHeight_;
};

class PanelView : public RoundedFrame {
  Q_OBJECT
 public:
  PanelView(const QString& title, const QString& icon, const QColor& tint, bool flexible, QWidget* parent = nullptr);
  void setBuffer(const PanelBuffer& buffer, const QString& placeholder);

  const QString& title() const { return title_; }
  bool isUpdating() const;
  // What shows: the placeholder, or the planes from left to right.
  bool showsPlaceholder() const;
  QString placeholderText() const;
  QList<PlaneView*> visiblePlanes() const;

 private:
  void park(PlaneView* plane);

  QString title_;
  IconLabel* updating_;
  TextBlock* placeholder_;
  QHBoxLayout* planes_;
  std::array<PlaneView*, 2> plane_;
};

class BrainPane : public QWidget {
  Q_OBJECT
 public:
  explicit BrainPane(AppState& state, QWidget* parent = nullptr);
  PanelView* summary() const { return summary_; }
  PanelView* highlights() const { return highlights_; }
  PanelView* advice() const { return advice_; }

 private:
  AppState& state_;
  PanelView* summary_;
  PanelView* highlights_;
  PanelView* advice_;
};
