#include "widgets/licence_registry.h"

#include <QFile>
#include <algorithm>

#include "utilities/logging.h"
#include "widgets/embedded_licences.h"

namespace kovra {

namespace {

LicenceEntry read(const EmbeddedLicence& embedded) {
    LicenceEntry entry{QString::fromUtf16(embedded.package),
                       QString::fromUtf16(embedded.debianPackages).split(QLatin1Char(',')), QString()};
    QFile file(QString::fromUtf16(embedded.resource));
    if (file.open(QIODevice::ReadOnly)) {
        entry.text = QString::fromUtf8(file.readAll());
    } else {
        xPrint(QStringLiteral("Licences: no text for ") + entry.package);
    }
    return entry;
}

}  // namespace

std::vector<LicenceEntry> programLicences() {
    std::vector<LicenceEntry> entries;
    for (int i = 0; i < kEmbeddedLicenceCount; ++i) {
        entries.push_back(read(kEmbeddedLicences[i]));
    }
    return entries;
}

LicenceEntry viewFontLicence() {
    return read(kViewFontLicence);
}

LicenceRegistry::LicenceRegistry(std::vector<LicenceEntry> entries, QObject* parent) : QObject(parent) {
    for (LicenceEntry& entry : entries) {
        registerOnce(std::move(entry));
    }
}

bool LicenceRegistry::registerOnce(LicenceEntry entry) {
    const bool known = std::any_of(_entries.begin(), _entries.end(),
                                   [&](const LicenceEntry& e) { return e.package == entry.package; });
    if (known) {
        return false;
    }
    _entries.push_back(std::move(entry));
    emit changed();
    return true;
}

LicencePageModel::LicencePageModel(std::vector<LicenceEntry> entries, QString version, QObject* parent)
    : QAbstractListModel(parent), _entries(std::move(entries)), _version(std::move(version)) {
    std::sort(_entries.begin(), _entries.end(), [](const LicenceEntry& a, const LicenceEntry& b) {
        return a.package.compare(b.package, Qt::CaseInsensitive) < 0;
    });
}

int LicencePageModel::rowCount(const QModelIndex& parent) const {
    return parent.isValid() ? 0 : int(_entries.size());
}

QVariant LicencePageModel::data(const QModelIndex& index, int role) const {
    if (!checkIndex(index, CheckIndexOption::IndexIsValid)) {
        return {};
    }
    const LicenceEntry& entry = _entries[size_t(index.row())];
    switch (role) {
        case PackageRole:
            return entry.package;
        case DebianPackagesRole:
            return entry.debianPackages.join(QStringLiteral(", "));
        case TextRole:
            return entry.text;
        default:
            return {};
    }
}

QHash<int, QByteArray> LicencePageModel::roleNames() const {
    return {{PackageRole, "packageName"}, {DebianPackagesRole, "debianPackages"}, {TextRole, "text"}};
}

}  // namespace kovra
