#include "widgets/button_activation.h"

#include <QKeyEvent>

namespace kovra {

namespace {

bool isReturn(const QKeyEvent& key) {
    const Qt::KeyboardModifiers others = key.modifiers() & ~Qt::KeypadModifier;
    return (key.key() == Qt::Key_Return || key.key() == Qt::Key_Enter) && others == Qt::NoModifier;
}

}  // namespace

void clickButton(QObject* button) {
    if (button->property("checkable").toBool()) {
        QMetaObject::invokeMethod(button, "toggle");
        QMetaObject::invokeMethod(button, "toggled");
    }
    QMetaObject::invokeMethod(button, "clicked");
}

void ButtonActivation::setButton(QQuickItem* button) {
    if (button == _button) {
        return;
    }
    if (_button) {
        _button->removeEventFilter(this);
    }
    _button = button;
    _keyDown = false;
    if (_button) {
        _button->installEventFilter(this);
    }
    if (_complete) {
        _connectPressAction();
    }
    Q_EMIT buttonChanged();
}

void ButtonActivation::componentComplete() {
    _complete = true;
    _connectPressAction();
}

// The button's Accessible attached object, made by its Accessible
// properties, is the child that carries the press action's signal.
void ButtonActivation::_connectPressAction() {
    if (_accessible) {
        disconnect(_accessible, nullptr, this, nullptr);
        _accessible = nullptr;
    }
    if (!_button) {
        return;
    }
    for (QObject* child : _button->children()) {
        if (child->metaObject()->indexOfSignal("pressAction()") >= 0) {
            _accessible = child;
            connect(child, SIGNAL(pressAction()), this, SLOT(_activate()));
            return;
        }
    }
}

bool ButtonActivation::eventFilter(QObject* watched, QEvent* event) {
    if (watched != _button) {
        return false;
    }
    if (event->type() == QEvent::FocusOut) {
        // Its release goes to the item that has focus now.
        _keyDown = false;
    }
    if (event->type() != QEvent::KeyPress && event->type() != QEvent::KeyRelease) {
        return false;
    }
    auto* key = static_cast<QKeyEvent*>(event);
    if (!isReturn(*key) || !_button->isEnabled()) {
        return false;
    }
    key->accept();
    if (event->type() == QEvent::KeyRelease) {
        _keyDown = false;
    } else if (!key->isAutoRepeat() && !_keyDown) {
        // Once per press, however long the key is held.
        _keyDown = true;
        _activate();
    }
    return true;
}

void ButtonActivation::_activate() {
    if (!_button || !_button->isEnabled()) {
        return;
    }
    clickButton(_button);
}

}  // namespace kovra
