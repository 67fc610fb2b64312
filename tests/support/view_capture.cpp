#include "view_capture.h"

#include <QAccessible>
#include <QAccessibleActionInterface>
#include <QCoreApplication>
#include <QImage>
#include <QJSEngine>
#include <QMetaProperty>
#include <QPointer>
#include <QQmlEngine>
#include <QSet>
#include <QTest>
#include <QWidget>
#include <algorithm>
#include <cmath>

#include "l10n/app_localizations.h"
#include "l10n/app_localizations_object.h"
#include "screens/app_navigator.h"

namespace kovra::test {

namespace {

// A fault's subject: the item's own name, else its kind and text within the
// nearest named item around it.
QString describe(const QQuickItem* item) {
    if (!item->objectName().isEmpty()) {
        return item->objectName();
    }
    QString what = QString::fromLatin1(item->metaObject()->className()).section(u'_', 0, 0);
    const QString text = item->property("text").toString();
    if (!text.isEmpty()) {
        what += QStringLiteral(" \"") + text + u'"';
    }
    for (const QQuickItem* outer = item->parentItem(); outer; outer = outer->parentItem()) {
        if (!outer->objectName().isEmpty()) {
            return what + QStringLiteral(" in ") + outer->objectName();
        }
    }
    return what;
}

bool isEditableText(const QQuickItem* item) {
    return (item->inherits("QQuickTextInput") || item->inherits("QQuickTextEdit")) &&
           !item->property("readOnly").toBool() && item->activeFocusOnTab();
}

// What a person operates: buttons and delegates, editable text, the value
// controls, and anything else that takes focus from Tab.
bool isInteractive(const QQuickItem* item) {
    static const char* const kinds[] = {"QQuickAbstractButton", "QQuickComboBox", "QQuickSlider",
                                        "QQuickRangeSlider",    "QQuickSpinBox",  "QQuickDial"};
    for (const char* kind : kinds) {
        if (item->inherits(kind)) {
            return true;
        }
    }
    return isEditableText(item) || item->activeFocusOnTab();
}

// A mouse area or tap handler that reacts to presses.
bool answersPresses(const QQuickItem* item) {
    if (item->inherits("QQuickMouseArea")) {
        return item->isEnabled() && item->property("acceptedButtons").toInt() != 0;
    }
    // The mouse's back and forward buttons are shortcuts for what a key does.
    constexpr int kPressButtons = Qt::LeftButton | Qt::RightButton | Qt::MiddleButton;
    for (const QObject* child : item->children()) {
        if (child->inherits("QQuickTapHandler") && child->property("enabled").toBool() &&
            (child->property("acceptedButtons").toInt() & kPressButtons) != 0) {
            return true;
        }
    }
    return false;
}

void collect(QQuickItem* item, bool insideInteractive, QList<QQuickItem*>& found, QStringList& faults) {
    if (!item->isVisible() || !item->isEnabled()) {
        return;
    }
    const bool interactive = isInteractive(item);
    if (interactive) {
        found.append(item);
    } else if (!insideInteractive && answersPresses(item)) {
        faults << describe(item) + QStringLiteral(": answers the pointer only (no role, not reached by Tab)");
    }
    for (QQuickItem* child : item->childItems()) {
        collect(child, insideInteractive || interactive, found, faults);
    }
}

// The catalogue's texts without arguments.
QSet<QString> catalogueTexts(const AppLocalizationsObject& strings) {
    QSet<QString> texts;
    const QMetaObject* meta = strings.metaObject();
    for (int i = meta->propertyOffset(); i < meta->propertyCount(); ++i) {
        if (QByteArray(meta->property(i).name()) != "localeName") {
            texts.insert(meta->property(i).read(&strings).toString());
        }
    }
    return texts;
}

// An accessible name in the UI language: empty is a fault, and so is an
// English catalogue text that this language writes otherwise.
void checkName(const QString& subject, const QString& name, QStringList& faults) {
    if (name.trimmed().isEmpty()) {
        faults << subject + QStringLiteral(": has no accessible name");
        return;
    }
    const AppLocalizationsObject* current = UiHost::instance().strings();
    if (current == nullptr || current->localeName().startsWith(QStringLiteral("en"))) {
        return;
    }
    static const QSet<QString> english =
        catalogueTexts(AppLocalizationsObject(lookupAppLocalizations(Locale(QStringLiteral("en")))));
    if (english.contains(name) && !catalogueTexts(*current).contains(name)) {
        faults << subject + QStringLiteral(": accessible name \"") + name +
                      QStringLiteral("\" is English in ") + current->localeName();
    }
}

void checkNode(QQuickItem* item, QStringList& faults) {
    QAccessibleInterface* node = QAccessible::queryAccessibleInterface(item);
    static const QSet<QAccessible::Role> passive = {
        QAccessible::NoRole,     QAccessible::Client,  QAccessible::Pane,      QAccessible::Grouping,
        QAccessible::StaticText, QAccessible::Graphic, QAccessible::Window,    QAccessible::Dialog,
        QAccessible::Indicator,  QAccessible::Border,  QAccessible::Whitespace};
    if (node == nullptr || passive.contains(node->role())) {
        faults << describe(item) + QStringLiteral(": has no interactive role for a screen reader");
        return;
    }
    checkName(describe(item), node->text(QAccessible::Name), faults);
}

}  // namespace

// Counts an item's clicks while holding back what a click sets off: the
// view's scripts are paused from the moment the click is on its way until
// every handler of it has had its turn, so a dialog under test stays open
// and its model unanswered. A handler written in C++ still runs.
class ClickProbe : public QObject {
    Q_OBJECT
public:
    explicit ClickProbe(QQuickItem* item) : _engine(qmlEngine(item)) {
        // Connected last, so it runs after every other handler of the click.
        connect(item, SIGNAL(clicked()), this, SLOT(_clicked()));
        if (item->metaObject()->indexOfSignal("released()") >= 0) {
            connect(item, SIGNAL(released()), this, SLOT(pause()));
        }
    }
    ~ClickProbe() override { _resume(); }
    int clicks() const { return _clicks; }

public Q_SLOTS:
    void pause() {
        if (_engine) {
            _engine->setInterrupted(true);
        }
    }

private Q_SLOTS:
    void _clicked() {
        ++_clicks;
        _resume();
    }

private:
    void _resume() {
        if (_engine) {
            _engine->setInterrupted(false);
        }
    }

    QPointer<QJSEngine> _engine;
    int _clicks = 0;
};

namespace {

// Return, Enter, Space and the screen reader's press action each click the
// focused item once.
void checkActivation(QQuickWidget& scene, QQuickItem* item, QStringList& faults) {
    if (item->metaObject()->indexOfSignal("clicked()") < 0) {
        return;
    }
    const auto clicksFrom = [&](const std::function<void(ClickProbe&)>& act) {
        item->forceActiveFocus(Qt::TabFocusReason);
        ClickProbe probe(item);
        act(probe);
        return probe.clicks();
    };
    for (const Qt::Key key : {Qt::Key_Return, Qt::Key_Enter}) {
        const int clicks = clicksFrom([&](ClickProbe& probe) {
            probe.pause();
            QTest::keyClick(&scene, key, key == Qt::Key_Enter ? Qt::KeypadModifier : Qt::NoModifier);
        });
        if (clicks != 1) {
            const QString name = key == Qt::Key_Return ? QStringLiteral("Return") : QStringLiteral("Enter");
            faults << describe(item) + QStringLiteral(": %1 clicks it %2 times").arg(name).arg(clicks);
        }
    }
    // Its release comes before the click, so the press shows as it does.
    if (const int clicks = clicksFrom([&](ClickProbe&) { QTest::keyClick(&scene, Qt::Key_Space); });
        clicks != 1) {
        faults << describe(item) + QStringLiteral(": Space clicks it %1 times").arg(clicks);
    }
    QAccessibleInterface* node = QAccessible::queryAccessibleInterface(item);
    QAccessibleActionInterface* actions = node ? node->actionInterface() : nullptr;
    if (actions == nullptr || !actions->actionNames().contains(QAccessibleActionInterface::pressAction())) {
        faults << describe(item) + QStringLiteral(": offers a screen reader no press action");
        return;
    }
    if (const int clicks = clicksFrom([&](ClickProbe& probe) {
            probe.pause();
            actions->doAction(QAccessibleActionInterface::pressAction());
        });
        clicks != 1) {
        faults << describe(item) + QStringLiteral(": the press action clicks it %1 times").arg(clicks);
    }
}

// The items Tab stops at, in order, from the one that has focus now until
// the first comes round again.
QList<QQuickItem*> tabCycle(QQuickWidget& scene) {
    QList<QQuickItem*> stops;
    for (int step = 0; step < 200; ++step) {
        QTest::keyClick(&scene, Qt::Key_Tab);
        QQuickItem* now = scene.quickWindow()->activeFocusItem();
        if (now == nullptr || (!stops.isEmpty() && now == stops.first())) {
            break;
        }
        stops.append(now);
    }
    return stops;
}

QRectF sceneRect(const QQuickItem* item) {
    return item->mapRectToScene(QRectF(0, 0, item->width(), item->height()));
}

// Rows top to bottom, and along a row in the reading direction.
bool readsBefore(const QQuickItem* a, const QQuickItem* b, bool rightToLeft) {
    const QRectF ra = sceneRect(a);
    const QRectF rb = sceneRect(b);
    const bool sameRow = ra.center().y() > rb.top() && ra.center().y() < rb.bottom();
    if (!sameRow) {
        return ra.center().y() < rb.center().y();
    }
    return rightToLeft ? ra.center().x() > rb.center().x() : ra.center().x() < rb.center().x();
}

// Every item is a Tab stop, and Tab goes round them in reading order.
void checkTabOrder(QQuickWidget& scene, const QList<QQuickItem*>& items, QStringList& faults) {
    QList<QQuickItem*> stops;
    for (QQuickItem* stop : tabCycle(scene)) {
        if (items.contains(stop)) {
            stops.append(stop);
        }
    }
    for (QQuickItem* item : items) {
        if (!stops.contains(item)) {
            faults << describe(item) + QStringLiteral(": is not reached by Tab");
        }
    }
    if (stops.size() < 2) {
        return;
    }
    const bool rtl = UiHost::instance().rightToLeft();
    const auto first = std::min_element(stops.begin(), stops.end(),
                                        [&](auto* a, auto* b) { return readsBefore(a, b, rtl); });
    std::rotate(stops.begin(), first, stops.end());
    for (qsizetype i = 1; i < stops.size(); ++i) {
        if (readsBefore(stops[i], stops[i - 1], rtl)) {
            faults << describe(stops[i]) + QStringLiteral(": Tab reaches it after ") +
                          describe(stops[i - 1]) + QStringLiteral(", which it reads before");
        }
    }
}

double luminance(QRgb pixel) {
    const auto linear = [](int channel) {
        const double c = channel / 255.0;
        return c <= 0.04045 ? c / 12.92 : std::pow((c + 0.055) / 1.055, 2.4);
    };
    return 0.2126 * linear(qRed(pixel)) + 0.7152 * linear(qGreen(pixel)) + 0.0722 * linear(qBlue(pixel));
}

// Pixels of `area` whose colour changes with a contrast of at least 3:1.
int contrastingPixels(const QImage& before, const QImage& after, const QRect& area) {
    int count = 0;
    for (int y = area.top(); y <= area.bottom(); ++y) {
        for (int x = area.left(); x <= area.right(); ++x) {
            const double a = luminance(before.pixel(x, y));
            const double b = luminance(after.pixel(x, y));
            count += (std::max(a, b) + 0.05) / (std::min(a, b) + 0.05) >= 3.0 ? 1 : 0;
        }
    }
    return count;
}

// Focus given by Tab changes, around the item, at least as many pixels as
// its outline has, each with a contrast of 3:1 or more.
void checkVisibleFocus(QQuickWidget& scene, QQuickItem* item, QStringList& faults) {
    item->forceActiveFocus(Qt::TabFocusReason);
    const QImage focused = scene.grabFramebuffer();
    item->setFocus(false);
    if (item->hasActiveFocus()) {
        return;
    }
    const QImage plain = scene.grabFramebuffer();
    const qreal ratio = focused.devicePixelRatio();
    // Only the part inside the window has an outline to show.
    const QRectF box = sceneRect(item) & QRectF(QPointF(0, 0), QSizeF(scene.size()));
    const QRect area =
        QRectF(box.topLeft() * ratio, box.size() * ratio).toAlignedRect().adjusted(-6, -6, 6, 6) &
        focused.rect();
    const int outline = int(2 * (box.width() + box.height()) * ratio);
    if (plain.size() != focused.size() || contrastingPixels(plain, focused, area) < outline) {
        faults << describe(item) + QStringLiteral(": shows no visible focus");
    }
}

// A dialog's node is the item holding its content; a page is its own.
QQuickItem* rootItemOf(QObject* root) {
    if (auto* item = qobject_cast<QQuickItem*>(root)) {
        return item;
    }
    auto* content = root->property("contentItem").value<QQuickItem*>();
    return content ? content->parentItem() : nullptr;
}

void checkWindowAndDialog(QQuickWidget& scene, QObject* root, QQuickItem* rootItem, QStringList& faults) {
    QAccessibleInterface* window = QAccessible::queryAccessibleInterface(scene.window());
    checkName(QStringLiteral("the window"), window ? window->text(QAccessible::Name) : QString(), faults);
    if (rootItem == root) {
        return;
    }
    QAccessibleInterface* dialog = QAccessible::queryAccessibleInterface(rootItem);
    if (dialog == nullptr || dialog->role() != QAccessible::Dialog) {
        faults << root->objectName() + QStringLiteral(": is no dialog to a screen reader");
        return;
    }
    checkName(QStringLiteral("the dialog"), dialog->text(QAccessible::Name), faults);
    QQuickItem* focus = scene.quickWindow()->activeFocusItem();
    if (focus == nullptr || focus == rootItem || !rootItem->isAncestorOf(focus)) {
        faults << QStringLiteral("the dialog: nothing in it has focus");
    }
}

}  // namespace

QStringList keyboardAccessFaults(QQuickWidget& scene, QObject* root) {
    // As when a screen reader starts: the controls build their nodes.
    QAccessible::setActive(true);
    QCoreApplication::processEvents();
    QQuickItem* rootItem = root ? rootItemOf(root) : nullptr;
    if (rootItem == nullptr || !rootItem->isVisible()) {
        return {QStringLiteral("nothing shown to check")};
    }
    QStringList faults;
    checkWindowAndDialog(scene, root, rootItem, faults);
    QList<QQuickItem*> items;
    collect(rootItem, false, items, faults);
    const QPointer<QQuickItem> focus = scene.quickWindow()->activeFocusItem();
    const bool focusShown = focus && focus->property("visualFocus").toBool();
    for (QQuickItem* item : items) {
        checkNode(item, faults);
    }
    checkTabOrder(scene, items, faults);
    for (QQuickItem* item : items) {
        checkVisibleFocus(scene, item, faults);
        checkActivation(scene, item, faults);
    }
    if (focus) {
        focus->forceActiveFocus(focusShown ? Qt::TabFocusReason : Qt::OtherFocusReason);
    }
    return faults;
}

void expectKeyboardAccessible(QQuickWidget& scene, QObject* root, const QString& what) {
    const QStringList faults = keyboardAccessFaults(scene, root);
    EXPECT_TRUE(faults.isEmpty()) << what.toStdString() << ":\n  "
                                  << faults.join(QStringLiteral("\n  ")).toStdString();
}

}  // namespace kovra::test

#include "view_capture.moc"
