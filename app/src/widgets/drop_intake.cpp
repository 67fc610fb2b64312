#include "widgets/drop_intake.h"

#include <QFileInfo>
#include <QJSValue>
#include <QStringList>

namespace kovra {

namespace {

QUrl urlOf(const QVariant& value) {
    if (value.userType() == QMetaType::QUrl) {
        return value.toUrl();
    }
    const QString text = value.toString();
    if (text.isEmpty()) {
        return {};
    }
    const QUrl url(text);
    return url.scheme().isEmpty() ? QUrl::fromLocalFile(text) : url;
}

}  // namespace

QList<DropItem> dropItemsFromUrls(const QList<QUrl>& urls) {
    QList<DropItem> items;
    items.reserve(urls.size());
    for (const QUrl& url : urls) {
        if (!url.isLocalFile()) {
            continue;
        }
        const QString path = url.toLocalFile();
        if (path.isEmpty()) {
            continue;
        }
        items.append(DropItem{path, {}, QFileInfo(path).isDir()});
    }
    return items;
}

QList<DropItem> dropItemsFromVariant(const QVariant& urls) {
    QVariant value = urls;
    if (value.userType() == qMetaTypeId<QJSValue>()) {
        value = value.value<QJSValue>().toVariant();
    }
    if (value.userType() == qMetaTypeId<QList<QUrl>>()) {
        return dropItemsFromUrls(value.value<QList<QUrl>>());
    }
    QList<QUrl> list;
    if (value.canConvert<QVariantList>() && value.userType() != QMetaType::QString &&
        value.userType() != QMetaType::QUrl) {
        for (const QVariant& element : value.toList()) {
            list.append(urlOf(element));
        }
    } else {
        list.append(urlOf(value));
    }
    return dropItemsFromUrls(list);
}

}  // namespace kovra
