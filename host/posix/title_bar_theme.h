#pragma once

#include <QDBusVariant>
#include <QObject>
#include <QPointer>
#include <QWindow>
#include <optional>

namespace kovra::host {

// Follows the desktop's light or dark preference for the window's title
// bar, read from the desktop portal's appearance setting over the session
// bus when there is one. Without a portal, a bus or a platform that takes
// the hint, nothing changes.
class TitleBarTheme : public QObject {
    Q_OBJECT
public:
    explicit TitleBarTheme(QWindow* window, QObject* parent = nullptr);

    // Reads the preference now (asynchronously) and keeps following it.
    void start();
    // true: dark; false: light; none: no preference known.
    std::optional<bool> dark() const { return _dark; }

    // The portal's color-scheme value: 1 dark, 2 light, anything else none.
    static std::optional<bool> fromColorScheme(uint value);

public slots:
    void onSettingChanged(const QString& nameSpace, const QString& key, const QDBusVariant& value);

private:
    void apply(std::optional<bool> dark);

    QPointer<QWindow> _window;
    std::optional<bool> _dark;
};

}  // namespace kovra::host
