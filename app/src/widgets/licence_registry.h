#pragma once

#include <QtQml/qqmlregistration.h>
#include <QAbstractListModel>
#include <QObject>
#include <QString>
#include <QStringList>
#include <vector>

namespace kovra {

// One licence the program shows: what it covers, the Debian packages whose
// files the program uses, and their copyright text.
struct LicenceEntry {
    QString package;
    QStringList debianPackages;
    QString text;
};

// The licences of the libraries the program links or loads and of the icon
// fonts, as their packages' copyright files were at build time.
std::vector<LicenceEntry> programLicences();
// The views' text font, registered the first time the licences are opened.
LicenceEntry viewFontLicence();

// The licences shown on the licence page, each package once.
class LicenceRegistry : public QObject {
    Q_OBJECT
public:
    explicit LicenceRegistry(std::vector<LicenceEntry> entries = {}, QObject* parent = nullptr);

    // Adds the entry unless one of the same package is there already;
    // whether it was added.
    bool registerOnce(LicenceEntry entry);
    const std::vector<LicenceEntry>& entries() const { return _entries; }

signals:
    void changed();

private:
    std::vector<LicenceEntry> _entries;
};

// The licence page's rows: the registry's entries when the page opened, by
// package name, and the version the page names.
class LicencePageModel : public QAbstractListModel {
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("made by the About dialog")
    Q_PROPERTY(QString version READ version CONSTANT)

public:
    enum Role { PackageRole = Qt::UserRole + 1, DebianPackagesRole, TextRole };

    LicencePageModel(std::vector<LicenceEntry> entries, QString version, QObject* parent = nullptr);

    int rowCount(const QModelIndex& parent = {}) const override;
    QVariant data(const QModelIndex& index, int role) const override;
    QHash<int, QByteArray> roleNames() const override;
    const QString& version() const { return _version; }

private:
    std::vector<LicenceEntry> _entries;
    QString _version;
};

}  // namespace kovra
