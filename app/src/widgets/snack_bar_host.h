#pragma once

#include <QtQml/qqmlregistration.h>
#include <QColor>
#include <QList>
#include <QObject>
#include <QPointer>
#include <QString>
#include <functional>
#include <optional>

namespace kovra {

class AppLocalizations;
class Sleeper;

// How long each kind of bar shows before it goes by itself.
inline constexpr qint64 kPlainSnackBarMs = 4'000;
inline constexpr qint64 kAppSnackBarMs = 5'000;
inline constexpr qint64 kFavoriteOfferSnackBarMs = 15'000;

// What one bar shows and does.
struct SnackBarOptions {
    QString title;
    // A second line under the title; none or empty shows none.
    std::optional<QString> line;
    // No label: no action.
    QString actionLabel;
    std::function<void()> onAction;
    qint64 durationMs = kPlainSnackBarMs;
    // Stays after its time until acted on or closed.
    bool persistent = false;
    QColor background;
    QColor foreground;
    QColor actionColor;
    // The program's mark in front of the texts.
    bool logo = false;
};

// The program's own bar: the mark, the title and the line under it.
SnackBarOptions appSnackBar(QString title, std::optional<QString> line = std::nullopt);
// One text, nothing else.
SnackBarOptions plainSnackBar(QString text);
// "Add <name> to cloud favorites?" on the transfers' orange, with Add.
SnackBarOptions favoriteOfferSnackBar(const AppLocalizations& strings, const QString& name, bool persistent,
                                      std::function<void()> onAdd);

// The bar that shows now, as the view reads it. It answers once: after its
// action, a close or its time it is done, and a late press does nothing.
class SnackBar : public QObject {
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("made by the snack bar host")
    Q_PROPERTY(QString title READ title CONSTANT)
    Q_PROPERTY(QString line READ line CONSTANT)
    Q_PROPERTY(QString actionLabel READ actionLabel CONSTANT)
    Q_PROPERTY(bool persistent READ persistent CONSTANT)
    Q_PROPERTY(bool logo READ logo CONSTANT)
    Q_PROPERTY(QColor background READ background CONSTANT)
    Q_PROPERTY(QColor foreground READ foreground CONSTANT)
    Q_PROPERTY(QColor actionColor READ actionColor CONSTANT)

public:
    SnackBar(SnackBarOptions options, QObject* parent = nullptr);

    QString title() const { return _options.title; }
    QString line() const { return _options.line.value_or(QString()); }
    QString actionLabel() const { return _options.actionLabel; }
    bool persistent() const { return _options.persistent; }
    bool logo() const { return _options.logo; }
    QColor background() const { return _options.background; }
    QColor foreground() const { return _options.foreground; }
    QColor actionColor() const { return _options.actionColor; }
    qint64 durationMs() const { return _options.durationMs; }
    bool isDone() const { return _done; }

    // Runs the action and closes the bar.
    Q_INVOKABLE void act();
    Q_INVOKABLE void close();

signals:
    void finished();

private:
    void _finish();

    SnackBarOptions _options;
    bool _done = false;
};

// The program's snack bars: one shows at a time, the rest wait in the order
// they came. It belongs to the root view, not to a page, so a bar stays
// while routes change. QML reads it as `Ui.snackBars`.
class SnackBarHost : public QObject {
    Q_OBJECT
    QML_ANONYMOUS
    Q_PROPERTY(kovra::SnackBar* current READ current NOTIFY currentChanged)
    // How far up from the window's bottom the shown bar reaches, set by the
    // view that draws it: the frame lifts its floating buttons above it.
    Q_PROPERTY(double coveredHeight READ coveredHeight WRITE setCoveredHeight NOTIFY coveredHeightChanged)

public:
    using Catalogue = std::function<const AppLocalizations&()>;

    // `sleeper` times the bars; the system's when null.
    explicit SnackBarHost(Catalogue catalogue, Sleeper* sleeper = nullptr, QObject* parent = nullptr);
    ~SnackBarHost() override;

    SnackBar* current() const { return _current; }
    // The bars after the current one.
    qsizetype waiting() const { return _queue.size(); }

    // Queues the bar; the pointer goes null once it is done.
    QPointer<SnackBar> show(SnackBarOptions options);
    QPointer<SnackBar> showAppBar(const QString& title, const std::optional<QString>& line = std::nullopt);
    QPointer<SnackBar> showPlain(const QString& text);
    QPointer<SnackBar> offerFavorite(const QString& name, bool persistent, std::function<void()> onAdd);
    // Drops every bar, the shown one included, without running an action.
    void clear();

    double coveredHeight() const { return _coveredHeight; }
    void setCoveredHeight(double height) {
        if (height != _coveredHeight) {
            _coveredHeight = height;
            emit coveredHeightChanged();
        }
    }

signals:
    void currentChanged();
    void coveredHeightChanged();

private:
    void _next();
    void _onFinished(SnackBar* bar);

    Catalogue _catalogue;
    Sleeper& _sleeper;
    QPointer<SnackBar> _current;
    QList<SnackBar*> _queue;
    double _coveredHeight = 0;
};

}  // namespace kovra
