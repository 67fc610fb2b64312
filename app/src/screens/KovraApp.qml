import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import Kovra

// The root view: the themes from the seed colour, the views' font and text
// scale, the direction of the UI language, the navigator's pages and, over
// them, the snack bar, which outlives the pages.
Pane {
    id: root

    padding: 0
    focusPolicy: Qt.NoFocus
    Material.theme: Material.System
    Material.primary: Theme.brandBlue
    Material.accent: Theme.brandBlue
    font.family: "Inter"
    font.pixelSize: Math.round(14 * Ui.textScale)
    LayoutMirroring.enabled: Ui.rightToLeft
    LayoutMirroring.childrenInherit: true

    background: Rectangle {
        color: Theme.colors.surface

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

    // The desktop's Back and the mouse's back button do on every page what
    // its back arrow does; a dialog or menu that holds the keyboard keeps
    // them (a tool tip does not).
    function requestBack() {
        for (let up = root.Window.activeFocusItem; up; up = up.parent) {
            if (up === root.Overlay.overlay)
                return;
        }
        const page = stack.currentItem as KovraScaffold;
        if (page)
            page.requestBack();
    }

    Connections {
        function onBackRequested() {
            root.requestBack();
        }

        target: Ui.frame
    }

    SnackBarHost {
        id: snackBarHost

        anchors.left: parent.left
        anchors.right: parent.right
        anchors.bottom: parent.bottom
        z: 1
        onFocusReleased: {
            if (stack.currentItem)
                stack.currentItem.forceActiveFocus(Qt.OtherFocusReason);
        }
    }

    Binding {
        target: Ui.snackBars
        property: "coveredHeight"
        value: snackBarHost.visible ? snackBarHost.height : 0
        when: Ui.snackBars !== null
    }

    Connections {
        function onPagePushed(page: string, route: string, controller: QtObject, replace: bool) {
            const url = Qt.resolvedUrl(page + ".qml");
            // A page without a controller declares none.
            const properties = controller ? {
                "route": route,
                "controller": controller
            } : {
                "route": route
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
