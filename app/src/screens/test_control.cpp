#include "screens/test_control.h"

#include <QApplication>
#include <QCoreApplication>
#include <QDateTime>
#include <QFileDialog>
#include <QKeyEvent>
#include <QKeySequence>
#include <QMimeData>
#include <QQuickItem>
#include <QQuickWidget>
#include <QQuickWindow>
#include <QSocketNotifier>
#include <QUrl>
#include <QVariant>
#include <algorithm>
#include <iterator>

#include "build_constants.h"
#include "models/cloud_favorite_device.h"
#include "models/transfer_progress.h"
#include "os/file_io.h"
#include "os/network_namespace.h"
#include "program/app_services.h"
#include "program/app_state.h"
#include "screens/app_navigator.h"
#include "services/desktop/transfer_tray_controller.h"
#include "services/device/cloud_favorites_service.h"
#include "utilities/async.h"
#include "utilities/logging.h"
#include "widgets/button_activation.h"
#include "widgets/dialog_host.h"
#include "widgets/log_panel.h"
#include "widgets/view_search.h"

namespace kovra {

namespace {

// Each answer is one line, whatever a text in it holds: a reader takes the
// answer to the line's end. Breaks and the escape itself are escaped.
QString oneLine(const QString& text) {
    QString out;
    out.reserve(text.size());
    for (const QChar c : text) {
        switch (c.unicode()) {
            case u'\\':
                out += QStringLiteral("\\\\");
                break;
            case u'\n':
                out += QStringLiteral("\\n");
                break;
            case u'\r':
                out += QStringLiteral("\\r");
                break;
            case 0x0B:
            case 0x0C:
            case 0x85:
            case 0x2028:
            case 0x2029:
                out += QStringLiteral("\\u%1").arg(c.unicode(), 4, 16, QLatin1Char('0'));
                break;
            default:
                out += c;
        }
    }
    return out;
}

void say(const QString& text) {
    xPrint(QStringLiteral("TestControl: ") + oneLine(text));
}

// The newest dialog first, then the snack bar, then the current page with
// its menu, then the rest of the view (a page on its way out is still shown
// for a moment).
QObject* shownItem(const QString& objectName) {
    DialogHost* host = UiHost::instance().dialogs();
    if (host == nullptr || host->rootItem() == nullptr) {
        return nullptr;
    }
    QList<QObject*> roots;
    const QList<QObject*> dialogs = host->openDialogs();
    std::copy(dialogs.crbegin(), dialogs.crend(), std::back_inserter(roots));
    roots.append(host->rootItem()->findChild<QObject*>(QStringLiteral("snackBarHost")));
    if (auto* stack = host->rootItem()->findChild<QObject*>(QStringLiteral("navigatorStack"))) {
        roots.append(stack->property("currentItem").value<QObject*>());
    }
    roots.append(host->rootItem());
    for (QObject* root : roots) {
        if (QObject* item = root ? findShownView(root, objectName) : nullptr) {
            return item;
        }
    }
    return nullptr;
}

// What a reader sees: without the invisible marks that set the direction.
QString withoutDirectionMarks(QString text) {
    text.removeIf([](QChar c) {
        const char16_t u = c.unicode();
        return u == 0x200E || u == 0x200F || (u >= 0x202A && u <= 0x202E) || (u >= 0x2066 && u <= 0x2069);
    });
    return text;
}

}  // namespace

QObject* findShownItem(const QString& objectName) {
    return shownItem(objectName);
}

namespace {

// Where the keyboard's keys go: the view widget, which hands them to the
// scene's focused item.
QObject* keyTarget() {
    QWidget* window = UiHost::instance().window();
    if (auto* view = window ? window->findChild<QQuickWidget*>() : nullptr) {
        return view;
    }
    DialogHost* host = UiHost::instance().dialogs();
    return host && host->rootItem() ? host->rootItem()->window() : nullptr;
}

// Keys go to the active window. On an X server without a window manager
// nobody activates it, as a user's click on it would: ask for it, so that
// a verb the activation comes too late for succeeds when sent again.
void takeKeyboard() {
    QWidget* window = UiHost::instance().window();
    if (window == nullptr || window->isActiveWindow()) {
        return;
    }
    window->activateWindow();
    if (auto* view = window->findChild<QQuickWidget*>()) {
        view->setFocus(Qt::ActiveWindowFocusReason);
    }
}

QQuickItem* activeFocusItem() {
    DialogHost* host = UiHost::instance().dialogs();
    QQuickWindow* scene = host && host->rootItem() ? host->rootItem()->window() : nullptr;
    return scene ? scene->activeFocusItem() : nullptr;
}

// The text a key types, for the keys that type one.
QString keyText(Qt::Key key, Qt::KeyboardModifiers modifiers) {
    if (modifiers & (Qt::ControlModifier | Qt::AltModifier | Qt::MetaModifier)) {
        return {};
    }
    switch (key) {
        case Qt::Key_Return:
        case Qt::Key_Enter:
            return QStringLiteral("\r");
        case Qt::Key_Tab:
            return QStringLiteral("\t");
        default:
            break;
    }
    if (key >= Qt::Key_Space && key <= Qt::Key_AsciiTilde) {
        const QChar c{char16_t(key)};
        return modifiers & Qt::ShiftModifier ? QString(c) : QString(c.toLower());
    }
    return {};
}

void sendKey(QObject* target, Qt::Key key, Qt::KeyboardModifiers modifiers, const QString& text) {
    QKeyEvent press(QEvent::KeyPress, key, modifiers, text);
    QCoreApplication::sendEvent(target, &press);
    QKeyEvent release(QEvent::KeyRelease, key, modifiers, text);
    QCoreApplication::sendEvent(target, &release);
}

// Tab until `item` has the focus; false after a whole round without it.
bool tabTo(QObject* target, QQuickItem* item) {
    constexpr int kMostSteps = 200;
    QQuickItem* first = activeFocusItem();
    for (int step = 0; step < kMostSteps; ++step) {
        if (item->hasActiveFocus()) {
            return true;
        }
        sendKey(target, Qt::Key_Tab, Qt::NoModifier, QStringLiteral("\t"));
        if (step > 0 && activeFocusItem() == first) {
            break;
        }
        if (first == nullptr) {
            first = activeFocusItem();
        }
    }
    return item->hasActiveFocus();
}

// Files dragged from outside the program and let go over `item`'s centre.
bool dropFiles(QObject* target, QQuickItem* item, const QStringList& paths) {
    QList<QUrl> urls;
    for (const QString& path : paths) {
        urls.append(QUrl::fromLocalFile(path));
    }
    QMimeData mime;
    mime.setUrls(urls);
    // The view widget's and the scene's coordinates are the same: the root
    // item fills the widget.
    const QPointF at = item->mapToScene(QPointF(item->width() / 2, item->height() / 2));
    const Qt::DropActions actions = Qt::CopyAction | Qt::MoveAction | Qt::LinkAction;
    QDragEnterEvent enter(at.toPoint(), actions, &mime, Qt::LeftButton, Qt::NoModifier);
    QCoreApplication::sendEvent(target, &enter);
    QDragMoveEvent move(at.toPoint(), actions, &mime, Qt::LeftButton, Qt::NoModifier);
    QCoreApplication::sendEvent(target, &move);
    QDropEvent drop(at, actions, &mime, Qt::NoButton, Qt::NoModifier);
    QCoreApplication::sendEvent(target, &drop);
    return drop.isAccepted();
}

// The entry of a drop-down list that shows `text`, brought into sight in
// its open list, or null.
QQuickItem* listEntry(QObject* list, const QString& text) {
    auto* popup = list->property("popup").value<QObject*>();
    int index = -1;
    if (popup == nullptr ||
        !QMetaObject::invokeMethod(list, "find", Q_RETURN_ARG(int, index), Q_ARG(QString, text)) ||
        index < 0) {
        return nullptr;
    }
    QMetaObject::invokeMethod(popup, "open");
    auto* rows = popup->property("contentItem").value<QObject*>();
    QQuickItem* entry = nullptr;
    if (rows != nullptr) {
        // ListView.Contain: the least scrolling that shows the whole entry.
        QMetaObject::invokeMethod(rows, "positionViewAtIndex", Q_ARG(int, index), Q_ARG(int, 4));
        QMetaObject::invokeMethod(rows, "itemAtIndex", Q_RETURN_ARG(QQuickItem*, entry), Q_ARG(int, index));
    }
    return entry;
}

// The file picker while it is open: a window of its own, over the program's
// or alone.
QFileDialog* openFilePicker() {
    for (QWidget* window : QApplication::topLevelWidgets()) {
        if (auto* picker = qobject_cast<QFileDialog*>(window); picker && picker->isVisible()) {
            return picker;
        }
    }
    return nullptr;
}

}  // namespace

void runTestControlCommand(const QStringList& args) {
    const QString verb = args.value(0);
    if (verb == QLatin1String("text") && args.size() == 2) {
        QObject* item = findShownItem(args[1]);
        if (item == nullptr) {
            say(QStringLiteral("no ") + args[1]);
            return;
        }
        const QVariant content = item->property("content");
        say(QStringLiteral("%1=%2").arg(
            args[1], withoutDirectionMarks(content.isValid() ? content.toString()
                                                             : item->property("text").toString())));
    } else if (verb == QLatin1String("press") && args.size() == 2) {
        QObject* button = findShownItem(args[1]);
        // A click on a disabled button does nothing.
        if (const QVariant enabled = button ? button->property("enabled") : QVariant();
            enabled.isValid() && !enabled.toBool()) {
            say(QStringLiteral("disabled ") + args[1]);
            return;
        }
        if (button == nullptr || button->metaObject()->indexOfSignal("clicked()") < 0) {
            say(QStringLiteral("no ") + args[1]);
            return;
        }
        // As a click: a switch turns over, then the button's own signal, so
        // the view's handler is what answers.
        clickButton(button);
        say(QStringLiteral("pressed ") + args[1]);
    } else if (verb == QLatin1String("focus") && args.size() == 2) {
        takeKeyboard();
        auto* item = qobject_cast<QQuickItem*>(findShownItem(args[1]));
        QObject* target = keyTarget();
        if (item == nullptr || target == nullptr) {
            say(QStringLiteral("no ") + args[1]);
            return;
        }
        say(tabTo(target, item) ? QStringLiteral("focused ") + args[1]
                                : QStringLiteral("no focus ") + args[1]);
    } else if (verb == QLatin1String("key") && args.size() == 2) {
        takeKeyboard();
        const QKeySequence sequence = QKeySequence::fromString(args[1], QKeySequence::PortableText);
        QObject* target = keyTarget();
        if (sequence.count() != 1 || sequence[0].key() == Qt::Key_unknown || target == nullptr) {
            say(QStringLiteral("no key ") + args[1]);
            return;
        }
        const Qt::Key key = sequence[0].key();
        const Qt::KeyboardModifiers modifiers = sequence[0].keyboardModifiers();
        sendKey(target, key, modifiers, keyText(key, modifiers));
        say(QStringLiteral("key ") + args[1]);
    } else if (verb == QLatin1String("type") && args.size() == 3) {
        takeKeyboard();
        auto* item = qobject_cast<QQuickItem*>(findShownItem(args[1]));
        QObject* target = keyTarget();
        if (item == nullptr || target == nullptr) {
            say(QStringLiteral("no ") + args[1]);
            return;
        }
        item->forceActiveFocus(Qt::TabFocusReason);
        if (!item->hasActiveFocus()) {
            say(QStringLiteral("no focus ") + args[1]);
            return;
        }
        for (const char32_t c : args[2].toUcs4()) {
            const QString text = QString::fromUcs4(&c, 1);
            const auto key = c < 0x80 ? Qt::Key(QChar(char16_t(c)).toUpper().unicode()) : Qt::Key_unknown;
            sendKey(target, key, Qt::NoModifier, text);
        }
        say(QStringLiteral("typed ") + args[1]);
    } else if (verb == QLatin1String("drop") && args.size() >= 3) {
        auto* item = qobject_cast<QQuickItem*>(findShownItem(args[1]));
        QObject* target = keyTarget();
        if (item == nullptr || target == nullptr) {
            say(QStringLiteral("no ") + args[1]);
            return;
        }
        say((dropFiles(target, item, args.mid(2)) ? QStringLiteral("dropped ")
                                                  : QStringLiteral("drop refused ")) +
            args[1]);
    } else if (verb == QLatin1String("choose") && args.size() == 3) {
        QObject* list = findShownItem(args[1]);
        QQuickItem* entry = list ? listEntry(list, args[2]) : nullptr;
        // The entry's own click, which the list answers as a user's.
        if (entry == nullptr || !QMetaObject::invokeMethod(entry, "clicked")) {
            say(QStringLiteral("no %1 %2").arg(args[1], args[2]));
            return;
        }
        say(QStringLiteral("chose %1 %2").arg(args[1], args[2]));
    } else if (verb == QLatin1String("where") && args.size() == 2) {
        auto* item = qobject_cast<QQuickItem*>(findShownItem(args[1]));
        QQuickWindow* scene = item ? item->window() : nullptr;
        if (scene == nullptr) {
            say(QStringLiteral("no ") + args[1]);
            return;
        }
        // Scaled and mirrored as drawn.
        const QRect drawn = item->mapRectToScene(QRectF(0, 0, item->width(), item->height())).toRect();
        say(QStringLiteral("%1 at %2,%3 size %4x%5 in %6x%7")
                .arg(args[1])
                .arg(drawn.x())
                .arg(drawn.y())
                .arg(drawn.width())
                .arg(drawn.height())
                .arg(scene->width())
                .arg(scene->height()));
    } else if (verb == QLatin1String("property") && args.size() == 3) {
        QObject* item = findShownItem(args[1]);
        const QVariant value = item ? item->property(args[2].toUtf8().constData()) : QVariant();
        if (!value.isValid()) {
            say(QStringLiteral("no %1.%2").arg(args[1], args[2]));
            return;
        }
        say(QStringLiteral("%1.%2=%3").arg(args[1], args[2], withoutDirectionMarks(value.toString())));
    } else if (verb == QLatin1String("pick") && args.size() >= 2) {
        QFileDialog* picker = openFilePicker();
        if (picker == nullptr) {
            say(QStringLiteral("no picker"));
            return;
        }
        // The dialog's own answer and close, without driving its widgets,
        // which differ between the desktop's dialog and Qt's.
        emit picker->filesSelected(args.mid(1));
        static_cast<QDialog*>(picker)->done(QDialog::Accepted);
        say(QStringLiteral("picked %1").arg(args.size() - 1));
    } else if (verb == QLatin1String("route") && args.size() == 2) {
        Navigator* navigator = UiHost::instance().navigator();
        if (navigator == nullptr) {
            say(QStringLiteral("no navigator"));
            return;
        }
        navigator->pushNamed(args[1]);
        say(QStringLiteral("route ") + navigator->currentRoute());
    } else if (verb == QLatin1String("jobs")) {
        for (const auto& job : TransferTrayController::instance().jobs()) {
            say(QStringLiteral("job %1 title=%2 phase=%3")
                    .arg(job->id(), job->title(), transferPhaseText(job->progress()->value().phase())));
        }
        say(QStringLiteral("jobs end"));
    } else if (verb == QLatin1String("log-panel")) {
        showLogPanel();
        say(openLogPanel() ? QStringLiteral("log panel open") : QStringLiteral("no log panel"));
    } else if (verb == QLatin1String("favourite-add") && args.size() == 4) {
        AppServices* services = AppState::instance().servicesIfBuilt();
        if (services == nullptr) {
            say(QStringLiteral("no services"));
            return;
        }
        CloudFavoriteDevice favourite;
        favourite.id = args[1];
        favourite.identity = args[2];
        favourite.name = args[3];
        // A record as the program itself writes one: the devices a test
        // adds run this same build.
        favourite.platform = QString::fromUtf8(build::kPlatform);
        favourite.favoritedAt = QDateTime::currentMSecsSinceEpoch();
        const QString id = favourite.id;
        spawn(
            [](AppServices* services, CloudFavoriteDevice favourite, QString id) -> QCoro::Task<void> {
                co_await services->favorites().add(std::move(favourite));
                say(QStringLiteral("favourite added ") + id);
            }(services, std::move(favourite), id),
            QStringLiteral("TestControl: favourite-add"));
    } else if (verb == QLatin1String("favourites")) {
        AppServices* services = AppState::instance().servicesIfBuilt();
        if (services == nullptr) {
            say(QStringLiteral("no services"));
            return;
        }
        for (const CloudFavoriteDevice& favourite : services->favorites().devices()) {
            say(QStringLiteral("favourite id=%1 identity=%2 name=%3")
                    .arg(favourite.id, favourite.identity, favourite.name));
        }
        say(QStringLiteral("favourites end"));
    } else {
        say(QStringLiteral("unknown ") + args.join(QLatin1Char(' ')));
    }
}

void installTestControl() {
    // A control that can press buttons must never exist on a user's desktop:
    // only a process inside a namespace a test made gets one.
    if (qEnvironmentVariable(kTestControlEnv) != QLatin1String("stdin") || !os::inNamedNetworkNamespace()) {
        return;
    }
    auto* notifier =
        new QSocketNotifier(os::standardInput(), QSocketNotifier::Read, QCoreApplication::instance());
    auto partial = std::make_shared<QByteArray>();
    QObject::connect(notifier, &QSocketNotifier::activated, notifier, [notifier, partial] {
        char buffer[4096];
        const qint64 n = os::readFile(os::standardInput(), buffer, sizeof buffer);
        if (n <= 0) {
            notifier->setEnabled(false);
            return;
        }
        partial->append(buffer, n);
        qsizetype end;
        while ((end = partial->indexOf('\n')) >= 0) {
            const QString line = QString::fromUtf8(partial->left(end));
            partial->remove(0, end + 1);
            const QStringList args = line.split(QLatin1Char('\t'), Qt::SkipEmptyParts);
            if (!args.isEmpty()) {
                runTestControlCommand(args);
            }
        }
    });
    say(QStringLiteral("listening on stdin"));
}

}  // namespace kovra
