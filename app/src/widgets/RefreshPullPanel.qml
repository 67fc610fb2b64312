import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import Kovra

// The pull-down refresh handle at the top of a screen: a white bar that a
// drag pulls down, with the refresh icon coming in above it and turning into
// a spinner while the refresh runs. A tap, or Enter or Space, refreshes too.
Item {
    id: panel

    // Read with care: the runner may go before the view.
    required property PullRefreshRunner runner
    readonly property real value: runner ? runner.value : 0
    readonly property bool refreshing: runner ? runner.refreshing : false
    // The part of the window's top that something else covers.
    property real topInset: 0

    objectName: "refreshPullPanel"
    // The bar with a margin to grab it by; the icon comes in above, outside
    // it, so the handle is where the panel reads and shows its focus.
    width: Math.max(Theme.pullIndicatorSize, Theme.pullHandleWidth)
    height: Theme.pullHandleHeight + 2 * Theme.spacingS
    x: parent ? (parent.width - width) / 2 : 0
    // At rest only the bar shows, just below the top; a full pull moves
    // everything down by the pull distance.
    y: topInset + (runner ? runner.pullDistance : 0) * value
    activeFocusOnTab: true
    Accessible.role: Accessible.Button
    Accessible.name: Ui.strings ? Ui.strings.tooltipPullRefresh : ""
    Accessible.onPressAction: panel.tap()
    Keys.onSpacePressed: panel.tap()
    Keys.onReturnPressed: panel.tap()
    Keys.onEnterPressed: panel.tap()
    ToolTip.text: Accessible.name
    ToolTip.visible: hover.hovered || panel.activeFocus

    function tap() {
        if (runner)
            runner.tap();
    }

    NumberAnimation {
        id: pull

        target: panel.runner
        property: "value"
        easing.type: Easing.OutCubic
    }

    Connections {
        function onAnimationRequested(target: real, durationMs: int) {
            pull.stop();
            pull.to = target;
            pull.duration = durationMs;
            pull.start();
        }

        function onAnimationStopRequested() {
            pull.stop();
        }

        target: panel.runner
    }

    Item {
        objectName: "refreshPullIndicator"
        anchors.horizontalCenter: parent.horizontalCenter
        y: bar.y - Theme.pullHandleGap - height
        width: Theme.pullIndicatorSize
        height: Theme.pullIndicatorSize
        opacity: panel.value

        BusyIndicator {
            objectName: "refreshPullSpinner"
            anchors.fill: parent
            padding: 0
            visible: panel.refreshing
            running: visible
            Material.accent: Theme.onBrand
        }

        Icon {
            anchors.centerIn: parent
            visible: !panel.refreshing
            name: "refresh"
            size: Theme.pullIndicatorSize
            color: Theme.onBrand
        }
    }

    // A drawn shadow: the software renderer draws no shader effects.
    Rectangle {
        x: bar.x
        y: bar.y + 1
        width: bar.width
        height: bar.height + 1
        radius: height / 2
        color: Theme.colors.shadow
        opacity: 0.25
    }

    Rectangle {
        id: bar

        objectName: "refresh-pull-handle"
        anchors.horizontalCenter: parent.horizontalCenter
        y: Theme.spacingS
        width: Theme.pullHandleWidth
        height: Theme.pullHandleHeight
        radius: height / 2
        color: Theme.onBrand
    }

    FocusRing {
        target: bar
        shown: panel.activeFocus
        radius: bar.radius + Theme.focusRingWidth
    }

    HoverHandler {
        id: hover

        cursorShape: Qt.PointingHandCursor
    }

    TapHandler {
        onTapped: panel.tap()
    }

    DragHandler {
        id: drag

        property real dragged: 0

        target: null
        xAxis.enabled: false
        onActiveChanged: {
            if (active) {
                dragged = 0;
                if (panel.runner)
                    panel.runner.beginDrag();
            } else {
                if (panel.runner)
                    panel.runner.release(centroid.velocity.y);
            }
        }
        onTranslationChanged: {
            if (panel.runner)
                panel.runner.dragBy(translation.y - dragged);
            dragged = translation.y;
        }
    }
}
