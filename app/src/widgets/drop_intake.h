#pragma once

#include <QList>
#include <QUrl>
#include <QVariant>

#include "services/desktop/shared_files_service.h"

namespace kovra {

// What a drop from the operating system hands the intake: each local file
// or folder by its path (a folder marked as one); anything that is no
// local file (a web address, say) is left out.
QList<DropItem> dropItemsFromUrls(const QList<QUrl>& urls);

// The same from a view's `drop.urls` as a script hands it on: an array or
// list of addresses, or of texts (a text without a scheme is a path).
QList<DropItem> dropItemsFromVariant(const QVariant& urls);

}  // namespace kovra
