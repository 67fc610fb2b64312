#pragma once

#include <QList>
#include <QObject>
#include <QString>

namespace kovra {

// Every object named `objectName` under `root`, along both trees a scene
// has: the objects' own children and, for items, their child items (list
// delegates and popup contents are only reachable there).
QList<QObject*> findViewObjects(QObject* root, const QString& objectName);
// Whether it is on screen now: a visible item, or a popup that is open.
bool isShownView(QObject* object);
// The first of them that is shown; null when none is.
QObject* findShownView(QObject* root, const QString& objectName);

}  // namespace kovra
