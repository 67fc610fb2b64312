import QtQuick
import Kovra

// The influencer screen, still to come.
KovraScaffold {
    section: KovraMenuSection.Influencer
    title: Ui.strings ? Ui.strings.navInfluencer : ""

    body: PlaceholderScreenBody {
        icon: "campaign"
        heading: Ui.strings ? Ui.strings.navInfluencer : ""
    }
}
