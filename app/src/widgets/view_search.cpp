#include "widgets/view_search.h"

#include <QQuickItem>
#include <QSet>

namespace kovra {

namespace {

void collect(QObject* object, const QString& name, QList<QObject*>& found, QSet<QObject*>& seen) {
    if (object == nullptr || seen.contains(object)) {
        return;
    }
    seen.insert(object);
    if (object->objectName() == name) {
        found.append(object);
    }
    for (QObject* child : object->children()) {
        collect(child, name, found, seen);
    }
    if (auto* item = qobject_cast<QQuickItem*>(object)) {
        for (QQuickItem* child : item->childItems()) {
            collect(child, name, found, seen);
        }
    } else if (auto* content = object->property("contentItem").value<QQuickItem*>()) {
        collect(content, name, found, seen);
    }
}

}  // namespace

QList<QObject*> findViewObjects(QObject* root, const QString& objectName) {
    QList<QObject*> found;
    QSet<QObject*> seen;
    collect(root, objectName, found, seen);
    return found;
}

bool isShownView(QObject* object) {
    if (auto* item = qobject_cast<QQuickItem*>(object)) {
        return item->isVisible();
    }
    return object->property("opened").toBool();
}

QObject* findShownView(QObject* root, const QString& objectName) {
    for (QObject* object : findViewObjects(root, objectName)) {
        if (isShownView(object)) {
            return object;
        }
    }
    return nullptr;
}

}  // namespace kovra
