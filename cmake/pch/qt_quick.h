// Precompiled for test targets that drive the window.
#pragma once
#include "qt_core.h"
#include <QColor>
#include <QGuiApplication>
#include <QImage>
#include <QQmlEngine>
#include <QQuickItem>
#include <QQuickWindow>
