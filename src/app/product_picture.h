// The splash screen's product picture: a two-channel analog output module on a DIN rail,
// drawn by the program itself (800 x 641 pixels), at `ratio` device pixels to a pixel.
#pragma once

#include <QImage>

QImage ProductPicture(qreal ratio = 1.0);
