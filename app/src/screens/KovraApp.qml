import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import Kovra

// The root view: the themes from the seed colour, the views' font and text
// scale, the direction of the UI language, and the navigator's pages.
Pane {
    id: root

    padding: 0
    focusPolicy: Qt.NoFocus
    Material.theme: Material.System
    Material.primary: Ui.seedColor
    Material.accent: Ui.seedColor
    font.family: "Inter"
    font.pixelSize: Math.round(14 * Ui.textScale)
    LayoutMirroring.enabled: Ui.rightToLeft
    LayoutMirroring.childrenInherit: true

    background: Rectangle {
        color: root.Material.backgroundColor

        Behavior on color {
            ColorAnimation {
                duration: 200
            }
        }
    }

    StackView {
        id: stack

        objectName: "navigatorStack"
        anchors.fill: parent
    }

    Connections {
        function onPagePushed(page: string, route: string, controller: QtObject, replace: bool) {
            const url = Qt.resolvedUrl(page + ".qml");
            const properties = {
                "route": route,
                "controller": controller
            };
            if (replace && stack.depth > 0)
                stack.replace(url, properties);
            else
                stack.push(url, properties);
        }

        function onPagePopped() {
            stack.pop();
        }

        function onStackCleared() {
            stack.clear(StackView.Immediate);
        }

        target: Ui.navigator
    }
}
