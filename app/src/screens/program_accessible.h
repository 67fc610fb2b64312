#pragma once

class QWidget;

namespace kovra {

// What a screen reader finds of the program: `window`, the top-level the
// views live in, read as a frame named by its title, and no other window
// beside it; the offscreen windows the views draw into (one for each view
// widget, titled "Offscreen") are left out, as they show nothing of their
// own. The last window given is the one; null gives none.
void presentToScreenReaders(QWidget* window);

}  // namespace kovra
