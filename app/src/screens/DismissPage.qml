import QtQuick
import QtQuick.Controls
import Kovra

// The page of "/app/…" and unknown route names: an empty box that takes
// itself off the stack once it has been shown, so such a name leaves no
// page behind.
Item {
    id: page

    property string route: ""
    property QtObject controller: null

    objectName: "dismiss:" + route

    StackView.onActivated: Ui.navigator.dismissShown(page)
}
