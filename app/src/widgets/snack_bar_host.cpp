#include "widgets/snack_bar_host.h"

#include "l10n/app_localizations.h"
#include "utilities/async.h"
#include "utilities/clock.h"
#include "widgets/theme.h"

namespace kovra {

namespace {

// The brand's bar: white text and light blue actions on the brand blue.
SnackBarOptions brandBar(QString title, std::optional<QString> line, qint64 durationMs) {
    SnackBarOptions options;
    options.title = std::move(title);
    options.line = std::move(line);
    options.durationMs = durationMs;
    options.background = QColor::fromRgba(kBrandBlue);
    options.foreground = Qt::white;
    options.actionColor = QColor::fromRgba(Theme::lightRoles().inversePrimary);
    return options;
}

}  // namespace

SnackBarOptions appSnackBar(QString title, std::optional<QString> line) {
    SnackBarOptions options = brandBar(std::move(title), std::move(line), kAppSnackBarMs);
    options.logo = true;
    return options;
}

SnackBarOptions plainSnackBar(QString text) {
    return brandBar(std::move(text), std::nullopt, kPlainSnackBarMs);
}

SnackBarOptions favoriteOfferSnackBar(const AppLocalizations& strings, const QString& name, bool persistent,
                                      std::function<void()> onAdd) {
    SnackBarOptions options =
        brandBar(strings.snackAddFavoritePrompt(name), std::nullopt, kFavoriteOfferSnackBarMs);
    options.background = QColor::fromRgba(kTransferAccent);
    options.actionColor = Qt::white;
    options.actionLabel = strings.actionAdd();
    options.onAction = std::move(onAdd);
    options.persistent = persistent;
    return options;
}

SnackBar::SnackBar(SnackBarOptions options, QObject* parent)
    : QObject(parent), _options(std::move(options)) {}

void SnackBar::act() {
    if (_done) {
        return;
    }
    // Taken first: the action may show the next bar, or close this one.
    std::function<void()> action = std::move(_options.onAction);
    _finish();
    if (action) {
        action();
    }
}

void SnackBar::close() {
    if (!_done) {
        _finish();
    }
}

void SnackBar::_finish() {
    _done = true;
    emit finished();
}

SnackBarHost::SnackBarHost(Catalogue catalogue, Sleeper* sleeper, QObject* parent)
    : QObject(parent), _catalogue(std::move(catalogue)), _sleeper(sleeper ? *sleeper : Sleeper::system()) {}

SnackBarHost::~SnackBarHost() {
    qDeleteAll(_queue);
}

QPointer<SnackBar> SnackBarHost::show(SnackBarOptions options) {
    auto* bar = new SnackBar(std::move(options), this);
    connect(bar, &SnackBar::finished, this, [this, bar] { _onFinished(bar); });
    _queue.append(bar);
    if (!_current) {
        _next();
    }
    return bar;
}

QPointer<SnackBar> SnackBarHost::showAppBar(const QString& title, const std::optional<QString>& line) {
    return show(appSnackBar(title, line));
}

QPointer<SnackBar> SnackBarHost::showPlain(const QString& text) {
    return show(plainSnackBar(text));
}

QPointer<SnackBar> SnackBarHost::offerFavorite(const QString& name, bool persistent,
                                               std::function<void()> onAdd) {
    return show(favoriteOfferSnackBar(_catalogue(), name, persistent, std::move(onAdd)));
}

void SnackBarHost::clear() {
    const QList<SnackBar*> waiting = std::exchange(_queue, {});
    qDeleteAll(waiting);
    if (SnackBar* shown = _current) {
        _current = nullptr;
        shown->deleteLater();
        emit currentChanged();
    }
}

void SnackBarHost::_next() {
    _current = _queue.isEmpty() ? nullptr : _queue.takeFirst();
    emit currentChanged();
    SnackBar* bar = _current;
    if (bar == nullptr || bar->persistent()) {
        return;
    }
    spawn(
        [](Sleeper& sleeper, QPointer<SnackBar> bar) -> QCoro::Task<void> {
            co_await sleeper.sleep(bar->durationMs());
            if (bar) {
                bar->close();
            }
        }(_sleeper, bar),
        QStringLiteral("SnackBarHost: timer"));
}

void SnackBarHost::_onFinished(SnackBar* bar) {
    _queue.removeAll(bar);
    // The view may still be reading it in this turn of the event loop.
    bar->deleteLater();
    if (bar == _current) {
        _next();
    }
}

}  // namespace kovra
