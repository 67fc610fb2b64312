#include "l10n/localization_scope.h"

#include <QtQml/qqml.h>
#include <QCoreApplication>
#include <QGuiApplication>
#include <QLibraryInfo>
#include <QTranslator>

#include "services/device/app_settings.h"

namespace kovra {

LocalizationScope::LocalizationScope(AppSettings& settings, QObject* parent)
    : QObject(parent), _settings(&settings) {
    connect(&settings, &AppSettings::changed, this, &LocalizationScope::_follow);
    _follow();
}

LocalizationScope::~LocalizationScope() {
    if (_qtTranslator != nullptr) {
        QCoreApplication::removeTranslator(_qtTranslator);
        delete _qtTranslator;
    }
}

bool LocalizationScope::isRightToLeft(const QString& localeName) {
    return localeName == u"ar" || localeName == u"fa" || localeName == u"he";
}

void LocalizationScope::registerQmlSingleton(LocalizationScope* scope) {
    qmlRegisterUncreatableType<AppLocalizationsObject>("Kovra.L10n", 1, 0, "AppLocalizations",
                                                       QStringLiteral("read it from L10n.strings"));
    qmlRegisterSingletonInstance("Kovra.L10n", 1, 0, "L10n", scope);
}

void LocalizationScope::_follow() {
    if (!_settings) {
        return;
    }
    auto catalogue = lookupAppLocalizations(_settings->locale());
    // The same catalogue stays loaded while the locale does not change; the
    // settings also notify for their other preferences.
    if (_strings != nullptr && _strings->localeName() == catalogue->localeName()) {
        return;
    }
    AppLocalizationsObject* previous = _strings;
    _strings = new AppLocalizationsObject(std::move(catalogue), this);
    _installQtTranslations(_strings->localeName());
    if (qobject_cast<QGuiApplication*>(QCoreApplication::instance()) != nullptr) {
        QGuiApplication::setLayoutDirection(layoutDirection());
    }
    emit changed();
    if (previous != nullptr) {
        // Bindings may still hold it until they re-evaluate.
        previous->deleteLater();
    }
}

void LocalizationScope::_installQtTranslations(const QString& localeName) {
    if (_qtTranslator != nullptr) {
        QCoreApplication::removeTranslator(_qtTranslator);
        delete _qtTranslator;
        _qtTranslator = nullptr;
    }
    // Debian ships Qt's translations in qt6-translations-l10n; a language
    // without a file keeps Qt's English control texts.
    auto translator = std::make_unique<QTranslator>();
    const QString dir = QLibraryInfo::path(QLibraryInfo::TranslationsPath);
    if (translator->load(QStringLiteral("qtbase_") + localeName, dir) &&
        QCoreApplication::installTranslator(translator.get())) {
        _qtTranslator = translator.release();
    }
}

}  // namespace kovra
