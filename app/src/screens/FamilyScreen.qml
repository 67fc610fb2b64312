import QtQuick
import Kovra

// The family screen, still to come.
KovraScaffold {
    section: KovraMenuSection.Family
    title: Ui.strings ? Ui.strings.navFamily : ""

    body: PlaceholderScreenBody {
        icon: "family_restroom"
        heading: Ui.strings ? Ui.strings.navFamily : ""
    }
}
