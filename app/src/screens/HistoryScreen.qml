import QtQuick
import Kovra

// The history screen, still to come.
KovraScaffold {
    section: KovraMenuSection.History
    title: Ui.strings ? Ui.strings.navHistory : ""

    body: PlaceholderScreenBody {
        icon: "history"
        heading: Ui.strings ? Ui.strings.navHistory : ""
    }
}
