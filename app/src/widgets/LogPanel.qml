import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Kovra

// The log lines over whatever shows, against the window's right edge in
// every language: Refresh, Pause or Resume, Cause Crash and Close. Its
// handle slides it off the edge and back; only Close removes it, with
// done(). It takes no input outside itself.
Popup {
    id: panel

    signal done(var result)

    readonly property real panelWidth: parent ? parent.width * Theme.logPanelWidthShare : 500

    objectName: "logPanel"
    modal: false
    dim: false
    focus: true
    closePolicy: Popup.NoAutoClose
    padding: 0
    // Partly outside the window while it slides away.
    margins: -1
    x: parent ? parent.width - Theme.logHandleWidth - panelWidth * (1 - controller.hidden) : 0
    y: Theme.logPanelTop
    width: panelWidth + Theme.logHandleWidth
    height: parent ? Math.max(Theme.logHandleHeight, parent.height - Theme.logPanelTop - Theme.logPanelBottom) : 0
    background: Item {}

    LogPanelController {
        id: controller

        objectName: "logPanelController"
    }

    NumberAnimation {
        id: slide

        target: controller
        property: "hidden"
        duration: controller.slideMs
        easing.bezierCurve: [0.2, 0, 0, 1, 1, 1]
    }

    Connections {
        function onSlideRequested(target: real, curve: int) {
            slide.stop();
            slide.to = target;
            slide.easing.type = curve === LogPanelController.EaseIn ? Easing.InCubic : Easing.BezierSpline;
            slide.start();
        }

        function onSlideStopRequested() {
            slide.stop();
        }

        target: controller
    }

    component PanelButton: ToolButton {
        id: button

        required property string iconName
        required property string label

        implicitWidth: Theme.appBarHeight - Theme.spacingS
        implicitHeight: Theme.appBarHeight - Theme.spacingS
        Accessible.name: label
        ToolTip.text: label
        ToolTip.visible: hovered || visualFocus
        // Qt's own press action of a control does nothing.
        Accessible.onPressAction: clicked()
        Keys.onReturnPressed: clicked()
        Keys.onEnterPressed: clicked()

        contentItem: Icon {
            name: button.iconName
            color: Theme.colors.onSurface
        }

        FocusRing {
            target: button
            shown: button.visualFocus
            radius: height / 2
        }
    }

    // The same way round in every language, as the panel's place is.
    Item {
        anchors.fill: parent
        Accessible.role: Accessible.Pane
        Accessible.name: title.text
        LayoutMirroring.enabled: false
        LayoutMirroring.childrenInherit: true

        Rectangle {
            id: handle

            objectName: "logPanelHandle"

            property real dragged: 0

            x: 0
            y: (parent.height - height) / 2
            width: Theme.logHandleWidth
            height: Theme.logHandleHeight
            radius: Theme.cornerS
            color: Theme.colors.surfaceContainerHigh
            activeFocusOnTab: true
            Accessible.role: Accessible.Button
            Accessible.name: title.text
            Accessible.onPressAction: controller.tapHandle()
            Keys.onSpacePressed: controller.tapHandle()
            Keys.onReturnPressed: controller.tapHandle()
            Keys.onEnterPressed: controller.tapHandle()

            // Square corners where it meets the panel.
            Rectangle {
                anchors.right: parent.right
                width: parent.radius
                height: parent.height
                color: parent.color
            }

            Rectangle {
                anchors.centerIn: parent
                width: Theme.spacingXs
                height: Theme.logGripHeight
                radius: width / 2
                color: Theme.colors.onSurfaceVariant
            }

            TapHandler {
                onTapped: controller.tapHandle()
            }

            DragHandler {
                target: null
                yAxis.enabled: false
                onActiveChanged: {
                    if (active) {
                        handle.dragged = 0;
                        controller.beginHandleDrag();
                    } else {
                        controller.releaseHandle(centroid.velocity.x);
                    }
                }
                onTranslationChanged: {
                    controller.dragHandleBy(translation.x - handle.dragged, panel.panelWidth);
                    handle.dragged = translation.x;
                }
            }

            FocusRing {
                target: handle
            }
        }

        // A drawn shadow: the software renderer draws no elevation.
        Rectangle {
            x: surface.x
            y: surface.y + 2
            width: surface.width
            height: surface.height
            radius: surface.radius
            color: Theme.colors.shadow
            opacity: 0.2
        }

        Rectangle {
            id: surface

            objectName: "logPanelSurface"
            x: Theme.logHandleWidth
            width: panel.panelWidth
            height: parent.height
            radius: Theme.cornerS
            color: Theme.colors.surfaceContainerHigh

            ColumnLayout {
                anchors.fill: parent
                spacing: 0

                RowLayout {
                    Layout.fillWidth: true
                    Layout.leftMargin: Theme.spacingL
                    Layout.rightMargin: Theme.spacingXs
                    Layout.preferredHeight: Theme.appBarHeight
                    spacing: 0

                    Label {
                        id: title

                        objectName: "logPanelTitle"
                        Layout.fillWidth: true
                        text: Ui.strings ? Ui.strings.logPanelTitle : ""
                        font.pixelSize: Theme.fontTitle
                        elide: Text.ElideRight
                    }

                    PanelButton {
                        objectName: "logPanelRefresh"
                        iconName: "refresh"
                        label: Ui.strings ? Ui.strings.logPanelRefresh : ""
                        onClicked: controller.refresh()
                    }

                    PanelButton {
                        objectName: "logPanelPause"
                        iconName: controller.recording ? "pause" : "play_arrow"
                        label: !Ui.strings ? "" : controller.recording ? Ui.strings.logPanelPause : Ui.strings.logPanelResume
                        onClicked: controller.toggleRecording()
                    }

                    PanelButton {
                        objectName: "logPanelCrash"
                        iconName: "bolt"
                        label: Ui.strings ? Ui.strings.logPanelCauseCrash : ""
                        onClicked: controller.causeCrash()
                    }

                    PanelButton {
                        objectName: "logPanelClose"
                        iconName: "close"
                        label: Ui.strings ? Ui.strings.logPanelClose : ""
                        onClicked: panel.done(undefined)
                    }
                }

                Flickable {
                    id: lines

                    Layout.fillWidth: true
                    Layout.fillHeight: true
                    clip: true
                    contentWidth: logText.implicitWidth + 2 * Theme.spacingL
                    contentHeight: logText.implicitHeight + 2 * Theme.spacingL
                    boundsBehavior: Flickable.StopAtBounds
                    ScrollBar.vertical: ScrollBar {}
                    ScrollBar.horizontal: ScrollBar {}

                    TextEdit {
                        id: logText

                        objectName: "logPanelText"
                        x: Theme.spacingL
                        y: Theme.spacingL
                        text: controller.text
                        textFormat: TextEdit.PlainText
                        readOnly: true
                        selectByMouse: true
                        selectByKeyboard: true
                        activeFocusOnTab: true
                        wrapMode: TextEdit.NoWrap
                        font.family: "monospace"
                        font.pixelSize: Theme.fontLog
                        color: Theme.logTextColor
                        selectionColor: Theme.colors.primary
                        selectedTextColor: Theme.colors.onPrimary
                        Accessible.name: title.text
                    }
                }
            }
        }
    }
}
