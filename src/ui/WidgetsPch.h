#pragma once
// The headers that our views include, compiled once per build tree and reused by every library
// of widgets (see the top CMakeLists.txt): the QtCore set of core/CorePch.h and the widgets they
// are drawn with. Nothing of ours.
#include "core/CorePch.h"

#include <QApplication>
#include <QColor>
#include <QComboBox>
#include <QFont>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QPainter>
#include <QPainterPath>
#include <QPushButton>
#include <QScrollArea>
#include <QSize>
#include <QToolButton>
#include <QVBoxLayout>
#include <QWidget>
