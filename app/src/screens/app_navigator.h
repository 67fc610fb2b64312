#pragma once

#include <QtQml/qqmlregistration.h>
#include <QColor>
#include <QObject>
#include <QPointer>
#include <QQuickItem>
#include <QWidget>
#include <optional>

#include "l10n/app_localizations_object.h"
#include "l10n/localization_scope.h"
#include "screens/navigator.h"
#include "widgets/dialog_host.h"

class QQmlEngine;
class QJSEngine;

namespace kovra {

// The catalogue object is made by the localisation scope; QML only reads it.
struct AppLocalizationsForeign {
    Q_GADGET
    QML_FOREIGN(kovra::AppLocalizationsObject)
    QML_ANONYMOUS
};

// The ceiling of the text scale the views follow; none from the system is 1.
inline constexpr double kMaxTextScale = 1.2;
double cappedTextScale(std::optional<double> systemScale);

// The navigator key of the program: one per process, created on first use.
// Services reach the root window, its navigator and its dialog host through
// it; QML reads it as the singleton `Ui` of module Kovra. Everything it
// points at belongs to the root view, so each pointer goes null with it.
class UiHost : public QObject {
    Q_OBJECT
    QML_NAMED_ELEMENT(Ui)
    QML_SINGLETON
    Q_PROPERTY(kovra::AppLocalizationsObject* strings READ strings NOTIFY localeChanged)
    Q_PROPERTY(bool rightToLeft READ rightToLeft NOTIFY localeChanged)
    Q_PROPERTY(double textScale READ textScale NOTIFY textScaleChanged)
    Q_PROPERTY(QColor seedColor READ seedColor CONSTANT)
    Q_PROPERTY(kovra::Navigator* navigator READ navigator NOTIFY attached)
    Q_PROPERTY(kovra::DialogHost* dialogs READ dialogs NOTIFY attached)

public:
    static inline const QColor kSeedColor = QColor::fromRgba(0xFF003366);

    static UiHost& instance();
    static UiHost* create(QQmlEngine* engine, QJSEngine* scriptEngine);

    // The root view hands over its parts; null parts detach.
    void attach(LocalizationScope* localization, Navigator* navigator, DialogHost* dialogs, QWidget* window);
    void setTextScale(double scale);

    AppLocalizationsObject* strings() const { return _localization ? _localization->strings() : nullptr; }
    bool rightToLeft() const { return _localization && _localization->rightToLeft(); }
    double textScale() const { return _textScale; }
    QColor seedColor() const { return kSeedColor; }
    Navigator* navigator() const { return _navigator; }
    DialogHost* dialogs() const { return _dialogs; }
    QWidget* window() const { return _window; }
    // Whether dialogs can be shown now (a root view with its overlay exists).
    bool hasOverlay() const { return _dialogs && _dialogs->available(); }

signals:
    void localeChanged();
    void textScaleChanged();
    void attached();

private:
    UiHost() = default;

    QPointer<LocalizationScope> _localization;
    QPointer<Navigator> _navigator;
    QPointer<DialogHost> _dialogs;
    QPointer<QWidget> _window;
    QMetaObject::Connection _localeConnection;
    double _textScale = 1.0;
};

}  // namespace kovra
