// The program's icon, drawn in code so that the window, the desktop entry's pictures (made at
// build time by tools/make-icons) and every size of them come from one drawing. Needs Qt's GUI
// module only; no fonts.
#pragma once

#include <QIcon>
#include <QImage>

// The icon as a square ARGB picture of `size` pixels (16 and more).
QImage AppIconImage(int size);
// The icon at the usual sizes, for windows.
QIcon AppIcon();
