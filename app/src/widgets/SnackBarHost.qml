import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import QtQuick.Layouts
import Kovra

// The snack bar along the bottom of the window, over every page: the bar
// that Ui.snackBars shows now, with its mark, texts, action and, for a bar
// that stays, a close button. It is part of the root view, so a bar stays
// while the pages change under it.
FocusScope {
    id: host

    // The bar shown last: it keeps the texts in place while the bar goes.
    property SnackBar bar: null

    // The bar the keyboard was in went; the focus belongs elsewhere now.
    signal focusReleased

    function update() {
        const next = Ui.snackBars ? Ui.snackBars.current : null;
        const previous = host.visible ? host.bar : null;
        const hadFocus = host.activeFocus;
        if (next !== null)
            host.bar = next;
        host.visible = next !== null;
        if (hadFocus && next !== previous)
            host.focusReleased();
    }

    objectName: "snackBarHost"
    visible: false
    implicitHeight: card.implicitHeight
    height: implicitHeight
    Component.onCompleted: host.update()

    Connections {
        function onCurrentChanged() {
            host.update();
        }

        target: Ui.snackBars
    }

    Connections {
        function onSnackBarsChanged() {
            host.update();
        }

        target: Ui
    }

    Rectangle {
        id: card

        readonly property color foreground: host.bar ? host.bar.foreground : "white"

        objectName: "snackBar"
        anchors.fill: parent
        implicitHeight: row.implicitHeight + 2 * Theme.spacingS
        color: host.bar ? host.bar.background : "transparent"
        // The style's light-on-dark rules: white focus rings, white text.
        Material.theme: Material.Dark
        Material.foreground: card.foreground
        Accessible.role: Accessible.AlertMessage
        Accessible.name: host.bar ? (host.bar.line !== "" ? host.bar.title + "\n" + host.bar.line : host.bar.title) : ""

        RowLayout {
            id: row

            anchors.left: parent.left
            anchors.right: parent.right
            anchors.verticalCenter: parent.verticalCenter
            anchors.leftMargin: Theme.spacingL
            anchors.rightMargin: Theme.spacingS
            spacing: Theme.spacingM

            KovraLogo {
                objectName: "snackBarLogo"
                visible: host.bar !== null && host.bar.logo
                radius: Theme.snackBarLogoRadius
                Layout.preferredWidth: Theme.snackBarLogo
                Layout.preferredHeight: Theme.snackBarLogo

                // The mark is the bar's own blue: a faint edge keeps its shape.
                Rectangle {
                    anchors.fill: parent
                    radius: Theme.snackBarLogoRadius
                    color: "transparent"
                    border.width: 1
                    border.color: Qt.rgba(1, 1, 1, 0.35)
                }
            }

            ColumnLayout {
                Layout.fillWidth: true
                Layout.topMargin: Theme.spacingXs
                Layout.bottomMargin: Theme.spacingXs
                spacing: Theme.spacingXs

                PlainText {
                    objectName: "snackBarTitle"
                    Layout.fillWidth: true
                    content: host.bar ? host.bar.title : ""
                    color: card.foreground
                    wrapMode: Text.Wrap
                    font.pixelSize: host.bar && host.bar.logo ? Theme.fontTitleLarge : Theme.fontBody
                    font.weight: host.bar && host.bar.logo ? Font.DemiBold : Font.Normal
                }

                PlainText {
                    objectName: "snackBarLine"
                    Layout.fillWidth: true
                    visible: host.bar !== null && host.bar.line !== ""
                    content: host.bar ? host.bar.line : ""
                    color: card.foreground
                    wrapMode: Text.Wrap
                    font.pixelSize: Theme.fontTitleMedium
                }
            }

            KovraButton {
                objectName: "snackBarAction"
                visible: host.bar !== null && host.bar.actionLabel !== ""
                text: host.bar ? host.bar.actionLabel : ""
                flat: true
                Material.foreground: host.bar ? host.bar.actionColor : card.foreground
                onClicked: {
                    if (host.bar)
                        host.bar.act();
                }
            }

            BarButton {
                objectName: "snackBarClose"
                visible: host.bar !== null && host.bar.persistent
                iconName: "close"
                label: Ui.strings ? Ui.strings.actionClose : ""
                onClicked: {
                    if (host.bar)
                        host.bar.close();
                }
            }
        }
    }
}
