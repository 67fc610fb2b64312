#include "services/device/app_settings.h"

#include <QElapsedTimer>
#include <QLocale>
#include <QRegularExpression>
#include <memory>

#include "services/device/preferences.h"
#include "utilities/logging.h"

namespace kovra {

namespace {

std::unique_ptr<AppSettings>& slot() {
    static std::unique_ptr<AppSettings> instance;
    return instance;
}

QString joined(const Locale& locale, QChar separator) {
    QString tag = locale.languageCode();
    if (!locale.scriptCode().isEmpty()) {
        tag += separator + locale.scriptCode();
    }
    if (!locale.countryCode().isEmpty()) {
        tag += separator + locale.countryCode();
    }
    return tag;
}

}  // namespace

AppSettings::AppSettings(Seams seams) : _seams(std::move(seams)) {}

AppSettings& AppSettings::instance() {
    auto& s = slot();
    if (!s) {
        s.reset(new AppSettings(Seams{}));
    }
    return *s;
}

void AppSettings::resetForTest(Seams seams) {
    slot().reset(new AppSettings(std::move(seams)));
}

platform::PreferencesStore& AppSettings::_store() const {
    return _seams.store ? *_seams.store : preferences();
}

QList<Locale> AppSettings::_systemLocales() const {
    const QStringList tags = _seams.systemLocales ? _seams.systemLocales() : QLocale::system().uiLanguages();
    QList<Locale> out;
    for (const QString& tag : tags) {
        if (auto parsed = _parseLocale(tag)) {
            out.append(*parsed);
        }
    }
    return out;
}

QCoro::Task<void> AppSettings::reloadForTest() {
    _loaded = false;
    QCoro::Task<void> loading = load();
    co_await std::move(loading);
}

QCoro::Task<void> AppSettings::load() {
    if (_loaded) {
        co_return;
    }
    QElapsedTimer timer;
    timer.start();
    platform::PreferencesStore& store = _store();
    xPrint(QStringLiteral("AppSettings: load: storeOpenMs=%1").arg(timer.elapsed()));

    _reduceMotion = store.getBool(kReduceMotionKey).value_or(false);
    _autoAcceptAllTransfers = store.getBool(kAutoAcceptAllTransfersKey).value_or(false);
    _alwaysUseCloud = store.getBool(kAlwaysUseCloudKey).value_or(false);
    _minimizeToTray = store.getBool(kMinimizeToTrayKey).value_or(false);
    _selectedLocale = _parseLocale(store.getString(kLocaleKey));
    _locale = _resolveLocale(_selectedLocale, _systemLocales());
    _loaded = true;
    emit changed();
}

QCoro::Task<void> AppSettings::_setFlag(bool AppSettings::*field, QString key, bool value) {
    if (this->*field == value) {
        co_return;
    }
    this->*field = value;
    emit changed();
    _store().setBool(key, value);
}

QCoro::Task<void> AppSettings::setReduceMotion(bool value) {
    return _setFlag(&AppSettings::_reduceMotion, kReduceMotionKey, value);
}

QCoro::Task<void> AppSettings::setAutoAcceptAllTransfers(bool value) {
    return _setFlag(&AppSettings::_autoAcceptAllTransfers, kAutoAcceptAllTransfersKey, value);
}

QCoro::Task<void> AppSettings::setAlwaysUseCloud(bool value) {
    return _setFlag(&AppSettings::_alwaysUseCloud, kAlwaysUseCloudKey, value);
}

QCoro::Task<void> AppSettings::setMinimizeToTray(bool value) {
    return _setFlag(&AppSettings::_minimizeToTray, kMinimizeToTrayKey, value);
}

QCoro::Task<void> AppSettings::setLocale(std::optional<Locale> choice) {
    const Locale resolved = _resolveLocale(choice, _systemLocales());
    if (choice == _selectedLocale && resolved == _locale) {
        co_return;
    }
    _selectedLocale = choice;
    _locale = resolved;
    emit changed();
    if (choice) {
        _store().setString(kLocaleKey, _localeToTag(*choice));
    } else {
        _store().remove(kLocaleKey);
    }
}

const QList<Locale>& AppSettings::supportedLocales() {
    static const QList<Locale> supported = {
        Locale(QStringLiteral("ar")), Locale(QStringLiteral("bn")),
        Locale(QStringLiteral("de")), Locale(QStringLiteral("en")),
        Locale(QStringLiteral("es")), Locale(QStringLiteral("fa")),
        Locale(QStringLiteral("fr")), Locale(QStringLiteral("he")),
        Locale(QStringLiteral("id")), Locale(QStringLiteral("ja")),
        Locale(QStringLiteral("pt")), Locale(QStringLiteral("pt"), QString(), QStringLiteral("BR")),
        Locale(QStringLiteral("ru")),
    };
    return supported;
}

std::optional<Locale> AppSettings::_parseLocale(const std::optional<QString>& tag) {
    if (!tag || tag->isEmpty()) {
        return std::nullopt;
    }
    static const QRegularExpression separators(QStringLiteral("[-_]"));
    const QStringList parts = tag->split(separators);
    if (parts.first().isEmpty()) {
        return std::nullopt;
    }
    if (parts.size() >= 2 && parts[1].size() == 4) {
        return Locale(parts[0], parts[1], parts.size() >= 3 ? parts[2] : QString());
    }
    return Locale(parts[0], QString(), parts.size() >= 2 ? parts[1] : QString());
}

std::optional<Locale> AppSettings::_supportedMatch(const Locale& locale) {
    for (const Locale& entry : supportedLocales()) {
        if (entry == locale) {
            return entry;
        }
    }
    for (const Locale& entry : supportedLocales()) {
        if (entry.languageCode() == locale.languageCode() && entry.countryCode().isEmpty() &&
            entry.scriptCode().isEmpty()) {
            return entry;
        }
    }
    return std::nullopt;
}

Locale AppSettings::_resolveLocale(const std::optional<Locale>& choice, const QList<Locale>& systemLocales) {
    const Locale english(QStringLiteral("en"));
    if (choice) {
        return _supportedMatch(*choice).value_or(english);
    }
    for (const Locale& candidate : systemLocales) {
        if (auto match = _supportedMatch(candidate)) {
            return *match;
        }
    }
    return english;
}

QString AppSettings::_localeToTag(const Locale& locale) {
    return joined(locale, QLatin1Char('_'));
}

QString AppSettings::_localeToLanguageTag(const Locale& locale) {
    return joined(locale, QLatin1Char('-'));
}

}  // namespace kovra
