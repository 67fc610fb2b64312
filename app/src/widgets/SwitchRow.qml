import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import QtQuick.Layouts
import Kovra

// One switch of a settings list: its title, an optional line under it, and
// the switch at the end; the whole row toggles it, by click, Space or Enter.
SwitchDelegate {
    id: row

    property string subtitle: ""

    // Delegates take no keyboard focus of their own; a settings row must.
    focusPolicy: Qt.StrongFocus
    leftPadding: Theme.spacingL
    rightPadding: Theme.spacingL
    Accessible.name: row.text
    Accessible.description: row.subtitle

    contentItem: ColumnLayout {
        spacing: 2

        Label {
            Layout.fillWidth: true
            leftPadding: row.mirrored ? row.indicator.width + row.spacing : 0
            rightPadding: row.mirrored ? 0 : row.indicator.width + row.spacing
            text: row.text
            textFormat: Text.PlainText
            font.pixelSize: Theme.fontTitleMedium
            wrapMode: Text.Wrap
            horizontalAlignment: Text.AlignLeft
        }

        Label {
            Layout.fillWidth: true
            visible: row.subtitle !== ""
            leftPadding: row.mirrored ? row.indicator.width + row.spacing : 0
            rightPadding: row.mirrored ? 0 : row.indicator.width + row.spacing
            text: row.subtitle
            textFormat: Text.PlainText
            color: Theme.colors.onSurfaceVariant
            wrapMode: Text.Wrap
            horizontalAlignment: Text.AlignLeft
        }
    }

    background: Rectangle {
        color: row.down || row.hovered ? Qt.rgba(Theme.colors.onSurface.r, Theme.colors.onSurface.g, Theme.colors.onSurface.b, Theme.hoverOpacity) : "transparent"
    }

    indicator: SwitchTrack {
        button: row
    }

    FocusRing {
        target: row
        shown: row.visualFocus
        leftInset: Theme.focusRingWidth
        topInset: Theme.focusRingWidth
        rightInset: Theme.focusRingWidth
        bottomInset: Theme.focusRingWidth
    }

    // Return and Enter, and a screen reader's press, toggle it as Space does.
    ButtonActivation {
        button: row
    }
}
