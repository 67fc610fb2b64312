#pragma once

#include <QCoro/QCoroTask>
#include <QList>
#include <QObject>
#include <QString>
#include <QStringList>
#include <functional>
#include <optional>

#include "utilities/locale.h"

namespace kovra {

namespace platform {
class PreferencesStore;
}

// Test seams of AppSettings: the store (null: the process-wide one) and the
// system's preferred locales as BCP 47 tags, most preferred first (empty
// function: QLocale's ui languages).
struct AppSettingsSeams {
    platform::PreferencesStore* store = nullptr;
    std::function<QStringList()> systemLocales;
};

// The user's preferences and the interface locale, for the whole process.
// Loaded once at program start; every change updates memory, notifies, and is
// then written to the preferences store.
class AppSettings : public QObject {
    Q_OBJECT
    Q_PROPERTY(bool loaded READ isLoaded NOTIFY changed)
    Q_PROPERTY(bool reduceMotion READ reduceMotion NOTIFY changed)
    Q_PROPERTY(bool autoAcceptAllTransfers READ autoAcceptAllTransfers NOTIFY changed)
    Q_PROPERTY(bool alwaysUseCloud READ alwaysUseCloud NOTIFY changed)
    Q_PROPERTY(bool minimizeToTray READ minimizeToTray NOTIFY changed)
    Q_PROPERTY(QString localeName READ localeName NOTIFY changed)
    Q_PROPERTY(QString localeTag READ localeTag NOTIFY changed)

public:
    static inline const QString kReduceMotionKey = QStringLiteral("reduce_motion");
    static inline const QString kAutoAcceptAllTransfersKey = QStringLiteral("auto_accept_all_transfers");
    static inline const QString kAlwaysUseCloudKey = QStringLiteral("always_use_cloud");
    static inline const QString kMinimizeToTrayKey = QStringLiteral("minimize_to_tray");
    static inline const QString kLocaleKey = QStringLiteral("locale");

    static AppSettings& instance();

    using Seams = AppSettingsSeams;
    // Unloaded; the program's one is instance(), a test may build its own.
    explicit AppSettings(Seams seams);
    // Replaces the instance with a fresh, unloaded one.
    static void resetForTest(Seams seams = {});
    // Reads the store again into this same instance, so whatever holds a
    // reference to it sees the new values.
    QCoro::Task<void> reloadForTest();

    QCoro::Task<void> load();

    bool isLoaded() const { return _loaded; }
    bool reduceMotion() const { return _reduceMotion; }
    bool autoAcceptAllTransfers() const { return _autoAcceptAllTransfers; }
    bool alwaysUseCloud() const { return _alwaysUseCloud; }
    bool minimizeToTray() const { return _minimizeToTray; }
    const Locale& locale() const { return _locale; }
    const std::optional<Locale>& selectedLocale() const { return _selectedLocale; }

    // The active locale joined with "_" ("pt_BR"), as message catalogues name it.
    QString localeName() const { return _localeToTag(_locale); }
    // The active locale as a language tag ("pt-BR").
    QString localeTag() const { return _localeToLanguageTag(_locale); }

    // A failed write throws after memory and listeners already have the value.
    QCoro::Task<void> setReduceMotion(bool value);
    QCoro::Task<void> setAutoAcceptAllTransfers(bool value);
    QCoro::Task<void> setAlwaysUseCloud(bool value);
    QCoro::Task<void> setMinimizeToTray(bool value);
    // None follows the system again.
    QCoro::Task<void> setLocale(std::optional<Locale> choice);

    static const QList<Locale>& supportedLocales();
    static std::optional<Locale> _parseLocale(const std::optional<QString>& tag);
    static std::optional<Locale> _supportedMatch(const Locale& locale);
    static Locale _resolveLocale(const std::optional<Locale>& choice, const QList<Locale>& systemLocales);
    static QString _localeToTag(const Locale& locale);
    static QString _localeToLanguageTag(const Locale& locale);

signals:
    void changed();

private:
    platform::PreferencesStore& _store() const;
    QList<Locale> _systemLocales() const;
    QCoro::Task<void> _setFlag(bool AppSettings::*field, QString key, bool value);

    Seams _seams;
    bool _loaded = false;
    bool _reduceMotion = false;
    bool _autoAcceptAllTransfers = false;
    bool _alwaysUseCloud = false;
    bool _minimizeToTray = false;
    Locale _locale{QStringLiteral("en")};
    std::optional<Locale> _selectedLocale;
};

}  // namespace kovra
