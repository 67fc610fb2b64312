/*
 * Reads the desktop's color scheme over D-Bus and passes it to the window manager as an X11 window
 * property. start() subscribes to changes and also asks for the current value; both answers are
 * unwrapped, mapped to dark, light or none, and end in apply(). Nothing here blocks on the portal,
 * and each missing piece, whether bus, portal or X11, simply ends the work early.
 */
#include "posix/title_bar_theme.h"

#include <QtGui/qguiapplication_platform.h>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QDBusVariant>
#include <QGuiApplication>
#include <cstring>

#ifdef KOVRA_HAVE_XCB
#include <xcb/xcb.h>
#endif

namespace kovra::host {

namespace {
const QString kPortalService = QStringLiteral("org.freedesktop.portal.Desktop");
const QString kPortalPath = QStringLiteral("/org/freedesktop/portal/desktop");
const QString kSettingsInterface = QStringLiteral("org.freedesktop.portal.Settings");
const QString kAppearance = QStringLiteral("org.freedesktop.appearance");
const QString kColorScheme = QStringLiteral("color-scheme");

// Peels off every layer, so a 1 inside two variants gives 1. A value that is not a number gives 0,
// which fromColorScheme() maps to no preference.
uint unwrapUint(QVariant value) {
    // Read answers a variant inside a variant.
    while (value.canConvert<QDBusVariant>() && value.metaType().id() == qMetaTypeId<QDBusVariant>()) {
        value = qvariant_cast<QDBusVariant>(value).variant();
    }
    bool ok = false;
    const uint n = value.toUInt(&ok);
    return ok ? n : 0;
}
}  // namespace

TitleBarTheme::TitleBarTheme(QWindow* window, QObject* parent) : QObject(parent), _window(window) {}

std::optional<bool> TitleBarTheme::fromColorScheme(uint value) {
    if (value == 1) {
        return true;
    }
    if (value == 2) {
        return false;
    }
    return std::nullopt;
}

void TitleBarTheme::start() {
    QDBusConnection bus = QDBusConnection::sessionBus();
    if (!bus.isConnected()) {
        return;
    }
    // Subscribed before the read, so a change made in between is not lost. The slot is found by
    // its text signature at run time: renaming it or changing its argument types breaks the
    // connection without a compile error.
    bus.connect(kPortalService, kPortalPath, kSettingsInterface, QStringLiteral("SettingChanged"), this,
                SLOT(onSettingChanged(QString, QString, QDBusVariant)));
    QDBusMessage read = QDBusMessage::createMethodCall(kPortalService, kPortalPath, kSettingsInterface,
                                                       QStringLiteral("Read"));
    read << kAppearance << kColorScheme;
    // Waits at most 2000 ms for the answer, without blocking the window. The watcher is a child of
    // this object, so no answer arrives after its destruction.
    auto* watcher = new QDBusPendingCallWatcher(bus.asyncCall(read, 2000), this);
    connect(watcher, &QDBusPendingCallWatcher::finished, this, [this](QDBusPendingCallWatcher* w) {
        w->deleteLater();
        const QDBusMessage reply = w->reply();
        if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().isEmpty()) {
            return;  // no portal or no such setting: keep the default
        }
        apply(fromColorScheme(unwrapUint(reply.arguments().constFirst())));
    });
}

void TitleBarTheme::onSettingChanged(const QString& nameSpace, const QString& key,
                                     const QDBusVariant& value) {
    // The portal sends this signal for other settings too.
    if (nameSpace == kAppearance && key == kColorScheme) {
        apply(fromColorScheme(unwrapUint(value.variant())));
    }
}

void TitleBarTheme::apply(std::optional<bool> dark) {
    // Stored even when no hint can be set, so dark() still tells the preference. With no
    // preference, a hint set earlier stays on the window.
    _dark = dark;
    if (!_window || !dark) {
        return;
    }
#ifdef KOVRA_HAVE_XCB
    // X11 window managers that draw themed decorations read this hint.
    auto* x11 = qGuiApp->nativeInterface<QNativeInterface::QX11Application>();
    // Null when Qt does not run on X11, for example under Wayland.
    if (!x11 || !x11->connection()) {
        return;
    }
    xcb_connection_t* connection = x11->connection();
    // The 0 asks the server to create the atom if it does not exist yet. The reply is allocated by
    // xcb and has to be freed here; a failed request gives XCB_ATOM_NONE.
    auto intern = [connection](const char* name) -> xcb_atom_t {
        xcb_intern_atom_reply_t* reply = xcb_intern_atom_reply(
            connection, xcb_intern_atom(connection, 0, uint16_t(strlen(name)), name), nullptr);
        const xcb_atom_t atom = reply ? reply->atom : xcb_atom_t(XCB_ATOM_NONE);
        free(reply);
        return atom;
    };
    const xcb_atom_t variant = intern("_GTK_THEME_VARIANT");
    const xcb_atom_t utf8 = intern("UTF8_STRING");
    if (variant == XCB_ATOM_NONE || utf8 == XCB_ATOM_NONE) {
        return;
    }
    const QByteArray text = *dark ? QByteArrayLiteral("dark") : QByteArrayLiteral("light");
    // Replace mode overwrites the earlier value on a switch. Format 8 counts bytes, so "dark" has
    // length 4 and "light" 5, without a NUL.
    xcb_change_property(connection, XCB_PROP_MODE_REPLACE, xcb_window_t(_window->winId()), variant, utf8, 8,
                        uint32_t(text.size()), text.constData());
    // xcb buffers requests; without the flush the change could wait until something else is sent.
    xcb_flush(connection);
#endif
}

}  // namespace kovra::host
