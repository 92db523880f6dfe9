/*
 * Drives a program on an X display the way a user would and reads the result back from the screen.
 * Input goes out through xdotool, while window facts come back from xdotool, xwininfo, xprop and
 * Xlib, with window ids passed around as decimal strings. To find a text or icon, a Shape is first
 * drawn off screen in white on black, and find() then looks for that ink pattern in the grey
 * levels of a screenshot. The fixture joins the two halves: startApp() brings up the tray and the
 * program, the waiting methods poll screenshots or window lists until a timeout, and TearDown()
 * ends what still runs.
 */
#include "RealApp.h"

#include <QApplication>
#include <QDir>
#include <QFileInfo>
#include <QFontMetrics>
#include <QGuiApplication>
#include <QPainter>
#include <QRegularExpression>
#include <QScreen>
#include <QTest>
#include <algorithm>

#include "ServiceSupport.h"
#include "TestSupport.h"
#include "core/Paths.h"
#include "ui/UiStyle.h"

// Xlib last: its macros (Status, None, Bool) would break the Qt headers.
#include <X11/Xlib.h>

using testsupport::waitUntil;

namespace realapp {

QString xdotool(const QStringList& args) {
  QString out;
  servicesupport::run("xdotool", args, &out);
  return out.trimmed();
}

void click(const QPoint& at) { xdotool({"mousemove", QString::number(at.x()), QString::number(at.y()), "click", "1"}); }

// X reports the wheel as mouse buttons, 5 for down and 4 for up. So steps = 3 clicks button 5
// three times, and steps = -2 clicks button 4 twice.
void scroll(const QPoint& at, int steps) {
  xdotool({"mousemove", QString::number(at.x()), QString::number(at.y()), "click", "--repeat",
           QString::number(std::abs(steps)), "--delay", "5", steps > 0 ? "5" : "4"});
}

void key(const QString& combination) { xdotool({"key", combination}); }

// Splits at the line breaks and presses Return before each piece but the first: "a\n\nb" types a,
// presses Return twice, then types b. Empty pieces are not handed to xdotool.
void type(const QString& text) {
  const QStringList lines = text.split(QLatin1Char('\n'));
  for (qsizetype i = 0; i < lines.size(); ++i) {
    if (i > 0) key("Return");
    if (!lines[i].isEmpty()) xdotool({"type", "--delay", "15", lines[i]});
  }
}

QImage screenshot(const QString& name) {
  // The conversion to 32 bits per pixel is needed by find(), which reads the rows of the picture
  // directly as QRgb values.
  const QImage image = QGuiApplication::primaryScreen()->grabWindow(0).toImage().convertToFormat(QImage::Format_RGB32);
  if (!name.isEmpty()) {
    QDir().mkpath(QStringLiteral(QM_ARTIFACTS_DIR));
    image.save(QStringLiteral(QM_ARTIFACTS_DIR "/") + name + ".png");
  }
  return image;
}

bool near(const QColor& a, const QColor& b, int tolerance) {
  return std::abs(a.red() - b.red()) <= tolerance && std::abs(a.green() - b.green()) <= tolerance &&
         std::abs(a.blue() - b.blue()) <= tolerance;
}

// Averages the positions of the matching pixels, so two separate patches of the colour give a
// point between them. An area outside the image leaves an empty intersection, and the loops do not
// run. The null point is also (0, 0); `count` tells a match there from no match.
QPoint findColor(const QImage& image, const QRect& area, const QColor& color, int tolerance, int* count) {
  qint64 sx = 0, sy = 0, n = 0;
  const QRect r = area.intersected(image.rect());
  for (int y = r.top(); y <= r.bottom(); ++y) {
    for (int x = r.left(); x <= r.right(); ++x) {
      if (near(image.pixelColor(x, y), color, tolerance)) {
        sx += x;
        sy += y;
        ++n;
      }
    }
  }
  if (count) *count = int(n);
  return n ? QPoint(int(sx / n), int(sy / n)) : QPoint();
}

QStringList visibleWindows(const QString& name) {
  const QString out = xdotool({"search", "--onlyvisible", "--name", name});
  // Splitting an empty string would give a list with one empty id, so no output is turned into an
  // empty list here.
  return out.isEmpty() ? QStringList() : out.split('\n');
}

QString visibleWindow(const QString& title) {
  // xdotool takes an extended regular expression.
  QString pattern;
  for (const QChar c : title) {
    // Escapes what has a meaning in the pattern: the title "a.b" is searched as ^a\.b$, which does
    // not match a window named "axb".
    if (QStringLiteral(".[]{}()\\*+?^$|").contains(c)) pattern += QLatin1Char('\\');
    pattern += c;
  }
  const QStringList ids = visibleWindows(QLatin1Char('^') + pattern + QLatin1Char('$'));
  return ids.size() == 1 ? ids.first() : QString();
}

QRect windowGeometry(const QString& id) {
  QString out;
  servicesupport::run("xwininfo", {"-id", id}, &out);
  // Reads the number between a label and the end of its line. A label that is not in the output
  // counts as 0, so without any of them the result is a null rectangle.
  auto value = [&](const QString& key) {
    const int at = out.indexOf(key);
    return at < 0 ? 0 : out.mid(at + key.size()).section('\n', 0, 0).trimmed().toInt();
  };
  return QRect(value("Absolute upper-left X:"), value("Absolute upper-left Y:"), value("Width:"), value("Height:"));
}

QStringList stackingOrder() {
  QStringList out;
  Display* display = XOpenDisplay(nullptr);
  if (!display) return out;
  Window root = 0, parent = 0;
  Window* children = nullptr;
  unsigned int count = 0;
  if (XQueryTree(display, DefaultRootWindow(display), &root, &parent, &children, &count)) {
    // The tree lists the children from the bottom of the stack up.
    for (unsigned int i = count; i-- > 0;) {
      XWindowAttributes attributes;
      // The ids are printed in decimal, the form xdotool uses, so they can be compared with the
      // ids from visibleWindows().
      if (XGetWindowAttributes(display, children[i], &attributes) && attributes.map_state == IsViewable)
        out << QString::number(children[i]);
    }
    // Xlib allocates the list of children and leaves it to the caller to free.
    XFree(children);
  }
  XCloseDisplay(display);
  return out;
}

QString focusedWindow() { return xdotool({"getwindowfocus"}); }

// Polls until two grabs in a row are equal and show more than one colour. Equality alone would
// accept a window that is mapped but still empty, and a second colour alone would accept one that
// is half drawn. A picture that keeps changing, such as an animation, therefore may not settle and
// gives a null image.
QImage drawnAt(const std::function<QImage()>& grab, const QRect& frame) {
  const auto blank = [](const QImage& image) {
    for (int y = 0; y < image.height(); ++y)
      for (int x = 0; x < image.width(); ++x)
        if (image.pixel(x, y) != image.pixel(0, 0)) return false;
    return true;
  };
  QImage drawn;
  const bool settled = waitUntil(
      [&] {
        const QImage now = grab().copy(frame);
        const bool same = now == drawn;
        drawn = now;
        return same && !blank(now);
      },
      std::chrono::seconds(15));
  return settled ? drawn : QImage();
}

// The picture from before the key is the reference, so it has to be settled first: otherwise the
// menu's own drawing would pass for a reaction to Down. The two waits of 15 s each add up to the
// 30 s limit. On success the highlight has already moved, which a caller must count in when it
// sends more keys.
bool menuTakesKeys(const std::function<QImage()>& grab, const QString& menu) {
  const QRect frame = windowGeometry(menu);
  const QImage drawn = drawnAt(grab, frame);
  if (drawn.isNull()) return false;
  key("Down");
  return waitUntil([&] { return grab().copy(frame) != drawn; }, std::chrono::seconds(15));
}

bool clickToType(const QPoint& at, const QString& window) {
  for (int attempt = 0; attempt < 3; ++attempt) {
    click(at);
    // Each click gets 5 s to bring the focus, so a failure takes about 15 s in all.
    if (waitUntil([&] { return focusedWindow() == window; }, std::chrono::seconds(5))) return true;
  }
  return false;
}

QString windowState(const QString& id) {
  QString out;
  servicesupport::run("xprop", {"-id", id, "_NET_WM_STATE"}, &out);
  return out.trimmed();
}

QString newWindowAfter(const std::function<void()>& action, std::chrono::milliseconds timeout) {
  // The list must be taken before the action runs, or a window that opens quickly would count as
  // an old one.
  const QStringList before = visibleWindows(".*");
  action();
  QString window;
  waitUntil(
      [&] {
        for (const QString& id : visibleWindows(".*")) {
          // If several windows are new in the same poll, the last one listed is returned.
          if (!before.contains(id)) window = id;
        }
        return !window.isEmpty();
      },
      timeout);
  return window;
}

QPoint waitForTrayIcon(const std::function<QImage()>& grab) {
  QPoint icon;
  waitUntil(
      [&] {
        const QImage shot = grab();
        // Looks only at the top right corner, where startApp() places trayer: on a screen 1920
        // wide that is x from 1720 to 1919 and y from 0 to 39. The tolerance of 30 on each colour
        // channel lets in pixels that scaling or smoothing has shifted a little.
        icon = findColor(shot, QRect(shot.width() - 200, 0, 200, 40), trayIconColor, 30);
        return !icon.isNull();
      },
      std::chrono::seconds(30));
  return icon;
}

// The icon is located again before each click, as the tray may have moved it since the last one. A
// missing icon ends the attempts at once, because waitForTrayIcon() has by then already waited its
// full time.
QString openTrayMenuOn(const std::function<QImage()>& grab, bool* iconShown) {
  for (int attempt = 0; attempt < 3; ++attempt) {
    const QPoint icon = waitForTrayIcon(grab);
    if (iconShown) *iconShown = !icon.isNull();
    if (icon.isNull()) return {};
    const QString menu = newWindowAfter([&] { click(icon); }, std::chrono::seconds(3));
    if (!menu.isEmpty()) return menu;
  }
  return {};
}

// Sends the WM_DELETE_WINDOW message straight to the window, so the program gets a request it can
// answer in its own way rather than having its window destroyed. The id must be decimal. It
// returns without waiting for the window to close.
void closeWindow(const QString& id) {
  Display* display = XOpenDisplay(nullptr);
  ASSERT_NE(display, nullptr);
  XEvent event{};
  event.xclient.type = ClientMessage;
  event.xclient.window = Window(id.toULong());
  event.xclient.message_type = XInternAtom(display, "WM_PROTOCOLS", False);
  event.xclient.format = 32;
  event.xclient.data.l[0] = long(XInternAtom(display, "WM_DELETE_WINDOW", False));
  event.xclient.data.l[1] = CurrentTime;
  XSendEvent(display, event.xclient.window, False, NoEventMask, &event);
  XFlush(display);
  XCloseDisplay(display);
}

namespace {

// The non-zero pixels of a grey picture, cut to their bounding box.
Shape::Drawing cropped(const QImage& grey) {
  Shape::Drawing d;
  // The box starts inside out, so the first inked pixel sets all four edges. If x1 is still -1
  // after the scan there was no ink, and the drawing stays empty with width 0.
  int x0 = grey.width(), y0 = grey.height(), x1 = -1, y1 = -1;
  for (int y = 0; y < grey.height(); ++y) {
    for (int x = 0; x < grey.width(); ++x) {
      if (qGray(grey.pixel(x, y)) == 0) continue;
      x0 = std::min(x0, x);
      y0 = std::min(y0, y);
      x1 = std::max(x1, x);
      y1 = std::max(y1, y);
    }
  }
  if (x1 < 0) return d;
  // Both edges belong to the box: ink from x = 4 to x = 13 is 10 pixels wide.
  d.width = x1 - x0 + 1;
  d.height = y1 - y0 + 1;
  d.ink.resize(size_t(d.width) * size_t(d.height));
  for (int y = 0; y < d.height; ++y) {
    for (int x = 0; x < d.width; ++x)
      d.ink[size_t(y) * size_t(d.width) + size_t(x)] = qGray(grey.pixel(x0 + x, y0 + y));
  }
  return d;
}

constexpr int kBlank = 30;        // at most this much ink: surely background
constexpr int kMinContrast = 20;  // grey levels between ink and background
// The share of sure pixels, inked and blank together, that must look right: with 100 of them, 97
// pass and 96 do not.
constexpr double kAgreement = 0.97;

}  // namespace

// Draws the text in white on black, so the grey level of a pixel is its ink. It does so at four
// starts a quarter of a pixel apart, since the smoothed edges of the letters differ with the
// start.
Shape textShape(const QString& text, const QFont& font) {
  Shape shape;
  shape.what = QLatin1Char('"') + text + QLatin1Char('"');
  const QFontMetrics metrics(font);
  for (const qreal start : {0.0, 0.25, 0.5, 0.75}) {
    // The 8 extra pixels leave a margin of 4 on each side, so that letters reaching past their
    // advance width are not cut off. cropped() removes what is left of it.
    QImage image(metrics.horizontalAdvance(text) + 8, metrics.height() + 8, QImage::Format_RGB32);
    image.fill(Qt::black);
    QPainter p(&image);
    p.setFont(font);
    p.setPen(Qt::white);
    p.drawText(QPointF(4 + start, 4 + metrics.ascent()), text);
    p.end();
    Shape::Drawing d = cropped(image);
    // Where two starts give the same pixels only one drawing is kept, which saves find() a whole
    // pass over the screen. A text without ink, such as a single space, leaves no drawings and is
    // not found anywhere.
    const bool known = std::any_of(shape.drawings.begin(), shape.drawings.end(), [&](const Shape::Drawing& other) {
      return other.width == d.width && other.height == d.height && other.ink == d.ink;
    });
    if (d.width > 0 && !known) shape.drawings.push_back(std::move(d));
  }
  return shape;
}

// Draws with the application font of the test process, so it matches the program's text only as
// long as both use the same font.
Shape text(const QString& t) { return textShape(t, QApplication::font()); }

Shape text(const QString& t, int pixels, QFont::Weight weight, bool mono) {
  return textShape(t, mono ? UiStyle::monoFont(pixels, weight) : UiStyle::font(pixels, weight));
}

Shape mono(const QString& t, int pixels, QFont::Weight weight) { return text(t, pixels, weight, true); }

Shape overlayText(const QString& t) { return text(t, 12); }

Shape iconShape(const QString& name, int pixelSize) {
  QImage image(pixelSize, pixelSize, QImage::Format_RGB32);
  image.fill(Qt::black);
  QPainter p(&image);
  // Drawn in white so that the grey level is the ink; the match does not depend on colour, so one
  // shape serves for an icon in different tints.
  p.drawPixmap(0, 0, UiStyle::icon(name, pixelSize, Qt::white).pixmap(pixelSize, pixelSize));
  p.end();
  Shape shape;
  shape.what = QStringLiteral("icon ") + name;
  shape.drawings.push_back(cropped(image));
  shape.sure = 120;
  return shape;
}

Shape pictureShape(const QString& what, const QImage& picture) {
  const QImage rgb = picture.convertToFormat(QImage::Format_RGB32);
  // The top left pixel stands for the background, so a picture passed in must not have its content
  // in that corner.
  const int reference = qGray(rgb.pixel(0, 0));
  // Starts at 1 so that a picture of a single colour does not divide by zero below; it then has no
  // ink at all.
  int most = 1;
  for (int y = 0; y < rgb.height(); ++y)
    for (int x = 0; x < rgb.width(); ++x) most = std::max(most, std::abs(qGray(rgb.pixel(x, y)) - reference));
  QImage grey(rgb.size(), QImage::Format_RGB32);
  for (int y = 0; y < rgb.height(); ++y) {
    for (int x = 0; x < rgb.width(); ++x) {
      // Stretches the differences so that the largest becomes 255. If that is 50, a difference of
      // 40 becomes 204, above the default `sure` of 190, and one of 5 becomes 25, which counts as
      // blank.
      const int v = std::abs(qGray(rgb.pixel(x, y)) - reference) * 255 / most;
      grey.setPixel(x, y, qRgb(v, v, v));
    }
  }
  Shape shape;
  shape.what = what;
  shape.drawings.push_back(cropped(grey));
  return shape;
}

namespace {

struct Hit {
  QRect rect;
  double score;
};

// Where one drawing shows in the grey levels of `area` (`grey`, row by row).
void findDrawing(const std::vector<int>& grey, const QRect& area, const Shape::Drawing& drawing, int sure,
                 std::vector<Hit>& hits) {
  const int w = area.width(), sw = drawing.width, sh = drawing.height;
  if (sw == 0 || w < sw || area.height() < sh) return;
  auto at = [&](int x, int y) { return grey[size_t(y) * size_t(w) + size_t(x)]; };
  auto inkAt = [&](int x, int y) { return drawing.ink[size_t(y) * size_t(sw) + size_t(x)]; };

  // A few pairs of a surely inked pixel and a blank neighbour reject most places at once.
  std::vector<std::pair<QPoint, QPoint>> anchors;
  std::vector<QPoint> order;
  for (int y = 0; y < sh; ++y)
    for (int x = 0; x < sw; ++x)
      if (inkAt(x, y) >= sure) order.emplace_back(x, y);
  // The strongest ink comes first, because those pixels differ most clearly from a blank
  // neighbour. The stable sort keeps equal pixels in reading order.
  std::stable_sort(order.begin(), order.end(),
                   [&](QPoint a, QPoint b) { return inkAt(a.x(), a.y()) > inkAt(b.x(), b.y()); });
  for (const QPoint& p : order) {
    if (anchors.size() >= 8) break;
    for (const QPoint d : {QPoint(1, 0), QPoint(-1, 0), QPoint(0, 1), QPoint(0, -1)}) {
      const QPoint n = p + d;
      // A neighbour outside the drawing is not used: what lies around the shape on the screen is
      // unknown. A shape without any such pair has no anchors, and each place then goes through
      // the full comparison.
      if (n.x() < 0 || n.y() < 0 || n.x() >= sw || n.y() >= sh || inkAt(n.x(), n.y()) > kBlank) continue;
      anchors.emplace_back(p, n);
      break;
    }
  }

  for (int y = 0; y + sh <= area.height(); ++y) {
    for (int x = 0; x + sw <= w; ++x) {
      // Which way the contrast goes: 1 for ink lighter than its background, -1 for darker. All the
      // anchors must agree, so dark text at level 40 on 230 gives d = -190 each time and passes,
      // while a place with mixed signs is dropped.
      int sign = 0;
      bool possible = true;
      for (const auto& [inked, blank] : anchors) {
        const int d = at(x + inked.x(), y + inked.y()) - at(x + blank.x(), y + blank.y());
        const int s = d > 0 ? 1 : -1;
        if (std::abs(d) < kMinContrast || (sign != 0 && s != sign)) {
          possible = false;
          break;
        }
        sign = s;
      }
      if (!possible) continue;
      // The ink and the background as drawn here; every sure pixel must be nearer its own.
      double inkSum = 0, blankSum = 0;
      int inks = 0, blanks = 0;
      for (int j = 0; j < sh; ++j) {
        for (int i = 0; i < sw; ++i) {
          const int v = inkAt(i, j);
          if (v >= sure) {
            inkSum += at(x + i, y + j);
            ++inks;
          } else if (v <= kBlank) {
            blankSum += at(x + i, y + j);
            ++blanks;
          }
        }
      }
      // Guards the divisions below. It also means that a shape without blank pixels, such as a
      // solid rectangle cropped to its edges, cannot be found.
      if (inks == 0 || blanks == 0) continue;
      const double inkLevel = inkSum / inks, blankLevel = blankSum / blanks;
      if (std::abs(inkLevel - blankLevel) < kMinContrast) continue;
      int agree = 0;
      for (int j = 0; j < sh; ++j) {
        for (int i = 0; i < sw; ++i) {
          const int v = inkAt(i, j);
          // Half-inked pixels at the edges of strokes blend both colours and say nothing reliable,
          // so they count neither for nor against.
          if (v < sure && v > kBlank) continue;
          const int g = at(x + i, y + j);
          // With ink at 220 and background at 40, a pixel of 120 is 100 from the ink and 80 from
          // the background, so it looks blank. A tie also counts as blank.
          const bool looksInked = std::abs(g - inkLevel) < std::abs(g - blankLevel);
          if (looksInked == (v >= sure)) ++agree;
        }
      }
      const double score = double(agree) / (inks + blanks);
      if (score >= kAgreement) hits.push_back({QRect(area.left() + x, area.top() + y, sw, sh), score});
    }
  }
}

}  // namespace

QList<QRect> find(const QImage& screen, const Shape& shape, const QRect& wanted) {
  QList<QRect> found;
  // Only a null rectangle means the whole screen; a rectangle that lies fully outside it gives an
  // empty result.
  const QRect area = (wanted.isNull() ? screen.rect() : wanted).intersected(screen.rect());
  if (area.isEmpty()) return found;
  std::vector<int> grey(size_t(area.width()) * size_t(area.height()));
  for (int y = 0; y < area.height(); ++y) {
    // `grey` is indexed from the corner of `area`, whereas the picture is indexed from the corner
    // of the screen. The cast needs a picture with 32 bits per pixel, as screenshot() returns.
    const auto* row = reinterpret_cast<const QRgb*>(screen.constScanLine(area.top() + y));
    for (int x = 0; x < area.width(); ++x)
      grey[size_t(y) * size_t(area.width()) + size_t(x)] = qGray(row[area.left() + x]);
  }
  std::vector<Hit> hits;
  for (const Shape::Drawing& drawing : shape.drawings) findDrawing(grey, area, drawing, shape.sure, hits);
  // The best of overlapping places.
  std::stable_sort(hits.begin(), hits.end(), [](const Hit& a, const Hit& b) { return a.score > b.score; });
  for (const Hit& h : hits) {
    const bool overlaps = std::any_of(found.begin(), found.end(), [&](const QRect& r) { return r.intersects(h.rect); });
    if (!overlaps) found << h.rect;
  }
  // Back into reading order, since callers such as waitFor() take the first one.
  std::sort(found.begin(), found.end(),
            [](const QRect& a, const QRect& b) { return a.y() != b.y() ? a.y() < b.y() : a.x() < b.x(); });
  return found;
}

// `at` should be a rectangle that find() returned for the same shape, because the drawing is
// chosen by its size; the first one that fits is used. Without a fit the colour is invalid.
QColor inkColor(const QImage& screen, const Shape& shape, const QRect& at) {
  qint64 r = 0, g = 0, b = 0, n = 0;
  for (const Shape::Drawing& d : shape.drawings) {
    if (d.width != at.width() || d.height != at.height()) continue;
    for (int j = 0; j < d.height; ++j) {
      for (int i = 0; i < d.width; ++i) {
        // Pixels with less ink are mixed with the background and would pull the average towards
        // it.
        if (d.ink[size_t(j) * size_t(d.width) + size_t(i)] < shape.sure) continue;
        const QColor c = screen.pixelColor(at.x() + i, at.y() + j);
        r += c.red();
        g += c.green();
        b += c.blue();
        ++n;
      }
    }
    break;
  }
  return n ? QColor(int(r / n), int(g / n), int(b / n)) : QColor();
}

namespace {

// The property under which startProgram() leaves the report folder on the process, for
// programReport() to read.
const char* const kSanitizerDir = "quillmereSanitizerDir";

// Adds `option` to a sanitizer's option list (a later option overrides an earlier one).
QString withOption(const QString& options, const QString& option) {
  return options.isEmpty() ? option : options + QLatin1Char(':') + option;
}

std::string howItEnded(const QProcess& program) {
  // The exit code means something only after a normal exit, so a crash has to be ruled out first.
  if (program.exitStatus() != QProcess::NormalExit) return "crashed";
  return "ended with exit code " + std::to_string(program.exitCode());
}

}  // namespace

void startProgram(QProcess& program, QProcessEnvironment env) {
  // Gives each start a folder of its own, so a program started twice in one test does not mix its
  // reports. The numbers begin again with each test process, hence the removal of an old folder
  // below.
  static int runs = 0;
  const QString dir = testsupport::sandboxDir() + QStringLiteral("/sanitizer-reports-") + QString::number(++runs);
  QDir(dir).removeRecursively();
  QDir().mkpath(dir);
  program.setProperty(kSanitizerDir, dir);
  // Appended after the options already set, so this log_path wins over an earlier one while the
  // other options stay in force.
  env.insert("ASAN_OPTIONS", withOption(env.value("ASAN_OPTIONS"), "log_path=" + dir + "/asan"));
  env.insert("UBSAN_OPTIONS", withOption(env.value("UBSAN_OPTIONS"), "log_path=" + dir + "/ubsan"));
  program.setProcessEnvironment(env);
  program.setProcessChannelMode(QProcess::MergedChannels);
  program.start(QStringLiteral(QM_APP_BINARY), {});
  ASSERT_TRUE(program.waitForStarted()) << program.errorString().toStdString();
}

std::string programReport(QProcess& program) {
  std::string out = "---- the program's output ----\n";
  // Read without taking it: a later report shows it again.
  out += program.peek(program.bytesAvailable()).toStdString();
  const QString dir = program.property(kSanitizerDir).toString();
  // A process that was not started by startProgram() has no such property, and only its output is
  // reported.
  if (!dir.isEmpty()) {
    for (const QFileInfo& report : QDir(dir).entryInfoList(QDir::Files, QDir::Name)) {
      out += "\n---- sanitizer report " + report.fileName().toStdString() + " ----\n";
      out += testsupport::readFile(report.filePath()).toStdString();
    }
  }
  return out + "\n---- end of the program's output ----";
}

void expectCleanExit(QProcess& program, std::chrono::milliseconds timeout) {
  if (!program.waitForFinished(int(timeout.count()))) {
    program.kill();
    // Lets the killed process finish before its output is collected. The return below keeps the
    // forced end from being reported as a crash as well.
    program.waitForFinished(5000);
    ADD_FAILURE() << "the program did not end within " << timeout.count() << " ms\n" << programReport(program);
    return;
  }
  if (program.exitStatus() != QProcess::NormalExit || program.exitCode() != 0)
    ADD_FAILURE() << "the program " << howItEnded(program) << "\n" << programReport(program);
}

void RealAppTest::startApp(const QProcessEnvironment& extra) {
  // The screenshots and the Xlib calls need a real X display, so another Qt platform such as
  // offscreen stops the test here.
  ASSERT_EQ(QGuiApplication::platformName(), "xcb") << "the test X server must be running";
  // The tray goes first so that it is being set up before the program looks for one. The top right
  // edge and the height of 32 fit the corner that waitForTrayIcon() searches.
  trayer.start("trayer", {"--edge", "top", "--align", "right", "--widthtype", "request", "--height", "32"});
  ASSERT_TRUE(trayer.waitForStarted());
  QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
  for (const QString& name : extra.keys()) env.insert(name, extra.value(name));
  // Set before the start, so that TearDown() also looks at a program that failed to come up.
  appStarted_ = true;
  appEndChecked_ = false;  // a test may start the program again after it ended
  startProgram(app, env);  // with the test's X server, bus, keyring and sound server
}

void RealAppTest::expectAppEnds(std::chrono::milliseconds timeout) {
  // Set before the check, so that a failure here is not checked and reported a second time in
  // TearDown().
  appEndChecked_ = true;
  expectCleanExit(app, timeout);
}

// Runs after a failed test too. A program that the test has not already checked must still be
// running here; it then gets SIGTERM and has to end cleanly. The tray is stopped last, so the
// program still has it while it shuts down.
void RealAppTest::TearDown() {
  if (appStarted_ && !appEndChecked_) {
    if (app.state() == QProcess::NotRunning) {
      appEndChecked_ = true;
      ADD_FAILURE() << "the program " << howItEnded(app) << " before the test was done\n" << programReport(app);
    } else {
      app.terminate();
      expectAppEnds();
    }
  }
  if (trayer.state() != QProcess::NotRunning) {
    trayer.terminate();
    if (!trayer.waitForFinished(5000)) {
      trayer.kill();
      trayer.waitForFinished(2000);
    }
  }
}

QString RealAppTest::log() const {
  return QString::fromUtf8(testsupport::readFile(Paths::logDir() + "/quillmere.log"));
}

bool RealAppTest::logHas(const QString& text, std::chrono::milliseconds timeout) const {
  // Reads the whole log again at each poll, so a text written before the call counts as well.
  return waitUntil([&] { return log().contains(text); }, timeout);
}

QString RealAppTest::overlay() const {
  // The program's menus are named "Quillmere" too: the overlay is the big one.
  for (const QString& id : visibleWindows(QStringLiteral("^Quillmere$"))) {
    const QRect frame = windowGeometry(id);
    if (frame.width() >= 720 && frame.height() >= 500) return id;
  }
  return {};
}

QString RealAppTest::openTrayMenu() {
  bool iconShown = false;
  const QString menu = openTrayMenuOn([] { return screenshot(); }, &iconShown);
  EXPECT_TRUE(iconShown) << "the tray icon is shown";
  // No failure is recorded for a menu that did not open, only a screenshot, so callers have to
  // check for an empty result.
  if (iconShown && menu.isEmpty()) screenshot("tray-menu-missing");
  return menu;
}

bool RealAppTest::openTrayMenuForKeys() {
  const QString menu = openTrayMenu();
  return !menu.isEmpty() && menuTakesKeys([] { return screenshot(); }, menu);
}

QString RealAppTest::waitForWindow(const QString& title, std::chrono::milliseconds timeout) {
  QString id;
  waitUntil(
      [&] {
        id = visibleWindow(title);
        return !id.isEmpty();
      },
      timeout);
  return id;
}

QRect RealAppTest::waitFor(const Shape& shape, const QRect& area, std::chrono::milliseconds timeout) {
  QRect where;
  waitUntil(
      [&] {
        const QList<QRect> hits = find(screenshot(), shape, area);
        if (!hits.isEmpty()) where = hits.first();
        return !where.isNull();
      },
      timeout);
  if (where.isNull()) {
    // Keeps only letters and digits for the file name: the shape "Open file" is saved as
    // missing-Openfile.png. The cut to 60 characters holds long texts to a usable name.
    const QString name = QStringLiteral("missing-") + QString(shape.what).remove(QRegularExpression("[^A-Za-z0-9]+"));
    screenshot(name.left(60));
    ADD_FAILURE() << shape.what.toStdString() << " does not show (screenshot " << name.left(60).toStdString() << ")";
  }
  return where;
}

// A shape that has not shown yet counts as gone, so wait for it to appear before waiting for it to
// go.
bool RealAppTest::waitUntilGone(const Shape& shape, const QRect& area, std::chrono::milliseconds timeout) {
  return waitUntil([&] { return find(screenshot(), shape, area).isEmpty(); }, timeout);
}

bool RealAppTest::clickOn(const Shape& shape, const QRect& area, std::chrono::milliseconds timeout) {
  const QRect where = waitFor(shape, area, timeout);
  if (where.isNull()) return false;
  click(where.center());
  return true;
}

bool RealAppTest::chooseFromTrayMenu(const QString& item) {
  const QString menu = openTrayMenu();
  if (menu.isEmpty()) return false;
  // The search is limited to the menu's own rectangle, so the same words in another window are not
  // clicked.
  if (!clickOn(textShape(item, QApplication::font()), windowGeometry(menu))) return false;
  // A menu still open holds the mouse: the next click would only close it. A person waits for it
  // to go before clicking on.
  return waitUntil([&] { return !visibleWindows(".*").contains(menu); });
}

}  // namespace realapp
