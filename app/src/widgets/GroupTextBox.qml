import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import Kovra

// A field of several lines that scrolls once its text is taller than the
// box: Return starts a new line, and Tab moves on as in every other field
// instead of typing a tab. The focus ring goes round the box, outside the
// scrolled area, which would clip it.
Item {
    id: box

    property alias area: area
    property alias placeholderText: area.placeholderText
    readonly property real lineHeight: metrics.height
    readonly property real padding: area.topPadding + area.bottomPadding

    implicitWidth: scroller.implicitWidth
    implicitHeight: area.implicitHeight

    ScrollView {
        id: scroller

        anchors.fill: parent

        TextArea {
            id: area

            selectByMouse: true
            wrapMode: TextEdit.Wrap
            Accessible.name: box.Accessible.name
            Keys.onTabPressed: area.nextItemInFocusChain(true).forceActiveFocus(Qt.TabFocusReason)
            Keys.onBacktabPressed: area.nextItemInFocusChain(false).forceActiveFocus(Qt.BacktabFocusReason)
        }
    }

    TextMetrics {
        id: metrics

        font: area.font
        text: "Ag"
    }

    FocusRing {
        target: scroller
        shown: area.activeFocus
        ringColor: area.Material.theme === Material.Dark ? area.Material.primaryTextColor
                                                          : area.Material.accentColor
    }
}
