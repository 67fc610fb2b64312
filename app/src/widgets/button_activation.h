#pragma once

#include <QtQml/qqmlparserstatus.h>
#include <QtQml/qqmlregistration.h>
#include <QObject>
#include <QPointer>
#include <QQuickItem>

namespace kovra {

// What a click on a button does, without the pointer: a checkable one
// toggles first (and says so), then the button's own `clicked`.
void clickButton(QObject* button);

// Qt Quick Controls click a focused button with Space only, and their
// screen-reader press action reports success without clicking. This gives a
// button the other two ways: Return or Enter while it has focus, and the
// press action. Both go through the button's own `clicked` (a checkable one
// toggles first, as a click does), so whatever a click does follows, and no
// script runs in between. The press action is found on the button's
// Accessible attached object, so the button sets one of its properties
// (KovraButton sets its name).
class ButtonActivation : public QObject, public QQmlParserStatus {
    Q_OBJECT
    Q_INTERFACES(QQmlParserStatus)
    QML_ELEMENT
    Q_PROPERTY(QQuickItem* button READ button WRITE setButton NOTIFY buttonChanged REQUIRED)

public:
    using QObject::QObject;

    QQuickItem* button() const { return _button; }
    void setButton(QQuickItem* button);

    void classBegin() override {}
    void componentComplete() override;

Q_SIGNALS:
    void buttonChanged();

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private Q_SLOTS:
    void _activate();

private:
    void _connectPressAction();

    QPointer<QQuickItem> _button;
    QPointer<QObject> _accessible;
    bool _complete = false;
    bool _keyDown = false;
};

}  // namespace kovra
