import QtQuick
import QtQuick.Controls
import Kovra

// Every text that comes from a peer, a file or the cloud. It is never read
// as markup, and its paragraphs take the direction of the UI language, not
// of their first letter: a Persian name that starts with "Kovra" still reads
// right to left. Set `content`, not `text`.
Label {
    id: label

    property string content: ""

    // Each paragraph gets its own direction from its first strong letter, so
    // a mark of the UI direction goes in front of every one.
    readonly property string directionMark: Ui.rightToLeft ? "\u200F" : "\u200E"

    textFormat: Text.PlainText
    LayoutMirroring.enabled: false
    horizontalAlignment: Ui.rightToLeft ? Text.AlignRight : Text.AlignLeft
    text: label.directionMark + label.content.split("\n").join("\n" + label.directionMark)
}
