// Build tool: draws the application's SVG icon as PNG files of the sizes a desktop's icon theme
// expects, so that the PNGs are made from the one drawing at build time and never kept in git.
// Usage: qm_render_icon <icon.svg> <output folder> <size>...  writes <folder>/<size>/<name>.png
#include <QDir>
#include <QFileInfo>
#include <QGuiApplication>
#include <QImage>
#include <QPainter>
#include <QSvgRenderer>
#include <cstdio>

int main(int argc, char** argv) {
  // Nothing is shown: no display is needed.
  qputenv("QT_QPA_PLATFORM", "offscreen");
  QGuiApplication app(argc, argv);
  const QStringList args = QCoreApplication::arguments();
  if (args.size() < 4) {
    std::fprintf(stderr, "usage: qm_render_icon <icon.svg> <output folder> <size>...\n");
    return 2;
  }
  QSvgRenderer svg(args[1]);
  if (!svg.isValid()) {
    std::fprintf(stderr, "qm_render_icon: cannot read %s\n", qPrintable(args[1]));
    return 1;
  }
  const QString name = QFileInfo(args[1]).completeBaseName() + QStringLiteral(".png");
  for (qsizetype i = 3; i < args.size(); ++i) {
    bool ok = false;
    const int side = args[i].toInt(&ok);
    if (!ok || side <= 0) {
      std::fprintf(stderr, "qm_render_icon: not a size: %s\n", qPrintable(args[i]));
      return 2;
    }
    QImage image(side, side, QImage::Format_ARGB32_Premultiplied);
    image.fill(Qt::transparent);
    QPainter p(&image);
    p.setRenderHint(QPainter::Antialiasing);
    svg.render(&p, QRectF(0, 0, side, side));
    p.end();
    const QString folder = args[2] + QLatin1Char('/') + QString::number(side);
    if (!QDir().mkpath(folder) || !image.save(folder + QLatin1Char('/') + name)) {
      std::fprintf(stderr, "qm_render_icon: cannot write %s/%s\n", qPrintable(folder), qPrintable(name));
      return 1;
    }
  }
  return 0;
}
