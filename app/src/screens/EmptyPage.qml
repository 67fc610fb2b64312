import QtQuick
import Kovra

// The page of a route whose screen is not built yet: the frame with the
// route's section and title and nothing in it. Settings hides the menu and
// its back leaves it, to Home when nothing lies below.
KovraScaffold {
    id: page

    section: Ui.frame ? Ui.frame.sectionOf(page.route) : KovraMenuSection.Home
    title: Ui.frame ? Ui.frame.title(page.section, Ui.strings) : ""
    hideMenu: page.section === KovraMenuSection.Settings
    hasOnBack: page.section === KovraMenuSection.Settings
    onBack: {
        if (!Ui.navigator.pop())
            Ui.navigator.replaceNamed("/home");
    }
}
