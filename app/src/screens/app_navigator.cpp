#include "screens/app_navigator.h"

#include <QJSEngine>
#include <QQmlEngine>
#include <algorithm>

namespace kovra {

double cappedTextScale(std::optional<double> systemScale) {
    if (!systemScale || !(*systemScale > 0)) {
        return 1.0;
    }
    return std::min(*systemScale, kMaxTextScale);
}

UiHost& UiHost::instance() {
    static UiHost* host = new UiHost;
    return *host;
}

UiHost* UiHost::create(QQmlEngine*, QJSEngine*) {
    UiHost* host = &instance();
    QJSEngine::setObjectOwnership(host, QJSEngine::CppOwnership);
    return host;
}

void UiHost::attach(LocalizationScope* localization, Navigator* navigator, DialogHost* dialogs,
                    QWidget* window, FrameHost* frame) {
    disconnect(_localeConnection);
    _localization = localization;
    _navigator = navigator;
    _dialogs = dialogs;
    _window = window;
    _frame = frame;
    if (localization) {
        _localeConnection = connect(localization, &LocalizationScope::changed, this, &UiHost::localeChanged);
    }
    emit attached();
    emit localeChanged();
}

void UiHost::setTransferTray(TransferTrayModel* tray) {
    if (tray != _transferTray) {
        _transferTray = tray;
        emit transferTrayChanged();
    }
}

void UiHost::setSnackBars(SnackBarHost* snackBars) {
    if (snackBars != _snackBars) {
        _snackBars = snackBars;
        emit snackBarsChanged();
    }
}

void UiHost::setTextScale(double scale) {
    if (scale != _textScale) {
        _textScale = scale;
        emit textScaleChanged();
    }
}

}  // namespace kovra
