import QtQuick
import QtQuick.Controls
import Kovra

// The buttons under a group dialog, the confirming one last, where the
// reading direction ends.
DialogButtonBox {
    LayoutMirroring.enabled: Ui.rightToLeft
    LayoutMirroring.childrenInherit: true
    // The style's own fill is clipped and leaves a sliver under the card.
    background: Item {}
}
