#pragma once

#include <QByteArray>
#include <QImage>
#include <QList>
#include <QString>

namespace kovra::icons {

// The sizes of the icon theme's fixed-size folders, and of the Windows icon.
inline constexpr int kThemeSizes[] = {16, 22, 24, 32, 48, 64, 128, 256, 512};
inline constexpr int kWindowsIconSizes[] = {16, 20, 24, 32, 40, 48, 64, 256};

// A Windows icon file: the images below 256 pixels as 32-bit bitmaps with
// their mask (every Windows reads those), the large one as PNG.
QByteArray icoFile(const QList<QImage>& images);

// Writes the program's icon into `folder`: hicolor/<n>x<n>/apps/<name>.png,
// hicolor/scalable/apps/<name>.svg and <name>.ico. False when a file could
// not be written.
bool writeProgramIcons(const QString& folder, const QString& name);

}  // namespace kovra::icons
