#pragma once

#include <QtQml/qqmlregistration.h>
#include <QObject>
#include <QPointer>
#include <QQuickItem>
#include <QWidget>
#include <optional>

#include "l10n/app_localizations_object.h"
#include "l10n/localization_scope.h"
#include "screens/navigator.h"
#include "view_ports/dialog_host.h"
#include "view_ports/view_context.h"
#include "widgets/kovra_scaffold.h"
#include "widgets/snack_bar_host.h"
#include "widgets/transfer_tray_model.h"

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
// The base is named in full so that QML's type registration finds it.
class UiHost : public kovra::ViewContext {
    Q_OBJECT
    QML_NAMED_ELEMENT(Ui)
    QML_SINGLETON
    Q_PROPERTY(kovra::AppLocalizationsObject* strings READ strings NOTIFY localeChanged)
    Q_PROPERTY(bool rightToLeft READ rightToLeft NOTIFY localeChanged)
    Q_PROPERTY(double textScale READ textScale NOTIFY textScaleChanged)
    Q_PROPERTY(kovra::Navigator* navigator READ navigator NOTIFY attached)
    Q_PROPERTY(kovra::DialogHost* dialogs READ dialogs NOTIFY attached)
    Q_PROPERTY(kovra::FrameHost* frame READ frame NOTIFY attached)
    // The one list of transfers every frame's tray shows.
    Q_PROPERTY(kovra::TransferTrayModel* transferTray READ transferTray NOTIFY transferTrayChanged)
    // The root view's snack bars, shown over every page.
    Q_PROPERTY(kovra::SnackBarHost* snackBars READ snackBars NOTIFY snackBarsChanged)

public:
    static UiHost& instance();
    static UiHost* create(QQmlEngine* engine, QJSEngine* scriptEngine);

    // The root view hands over its parts; null parts detach.
    void attach(LocalizationScope* localization, Navigator* navigator, DialogHost* dialogs, QWidget* window,
                FrameHost* frame = nullptr);
    void setTextScale(double scale);
    void setTransferTray(TransferTrayModel* tray);
    void setSnackBars(SnackBarHost* snackBars);

    AppLocalizationsObject* strings() const override {
        return _localization ? _localization->strings() : nullptr;
    }
    bool rightToLeft() const { return _localization && _localization->rightToLeft(); }
    double textScale() const override { return _textScale; }
    Navigator* navigator() const { return _navigator; }
    DialogHost* dialogs() const override { return _dialogs; }
    FrameHost* frame() const { return _frame; }
    TransferTrayModel* transferTray() const { return _transferTray; }
    // Null while no root view exists.
    SnackBarHost* snackBars() const { return _snackBars; }
    QWidget* window() const override { return _window; }

signals:
    void attached();
    void transferTrayChanged();
    void snackBarsChanged();

private:
    UiHost() = default;

    QPointer<LocalizationScope> _localization;
    QPointer<Navigator> _navigator;
    QPointer<DialogHost> _dialogs;
    QPointer<FrameHost> _frame;
    QPointer<QWidget> _window;
    QPointer<TransferTrayModel> _transferTray;
    QPointer<SnackBarHost> _snackBars;
    QMetaObject::Connection _localeConnection;
    double _textScale = 1.0;
};

}  // namespace kovra
