#pragma once

#include <QObject>
#include <QPointer>
#include <QString>
#include <memory>

#include "l10n/app_localizations.h"
#include "l10n/app_localizations_object.h"

class QTranslator;

namespace kovra {

class AppSettings;

// The views' localisation scope. Follows AppSettings' locale: on every change
// of language it builds a new catalogue and a new QML catalogue object (so
// bindings such as `L10n.strings.actionCancel` re-evaluate), swaps Qt's own
// translations for the built-in control texts, and sets the layout
// direction (right to left for Arabic, Persian and Hebrew).
class LocalizationScope : public QObject {
    Q_OBJECT
    Q_PROPERTY(kovra::AppLocalizationsObject* strings READ strings NOTIFY changed)
    Q_PROPERTY(QString localeName READ localeName NOTIFY changed)
    Q_PROPERTY(bool rightToLeft READ rightToLeft NOTIFY changed)
    Q_PROPERTY(Qt::LayoutDirection layoutDirection READ layoutDirection NOTIFY changed)

public:
    explicit LocalizationScope(AppSettings& settings, QObject* parent = nullptr);
    ~LocalizationScope() override;

    // The catalogue of the current locale (AppLocalizations.of for C++ views).
    const AppLocalizations& catalogue() const { return _strings->catalogue(); }
    AppLocalizationsObject* strings() const { return _strings; }
    QString localeName() const { return _strings->localeName(); }
    bool rightToLeft() const { return isRightToLeft(localeName()); }
    Qt::LayoutDirection layoutDirection() const { return rightToLeft() ? Qt::RightToLeft : Qt::LeftToRight; }

    static bool isRightToLeft(const QString& localeName);

    // Makes `scope` the QML singleton `L10n` of module "Kovra.L10n" 1.0.
    static void registerQmlSingleton(LocalizationScope* scope);

signals:
    void changed();

private:
    void _follow();
    void _installQtTranslations(const QString& localeName);

    QPointer<AppSettings> _settings;
    AppLocalizationsObject* _strings = nullptr;
    QTranslator* _qtTranslator = nullptr;
};

}  // namespace kovra
