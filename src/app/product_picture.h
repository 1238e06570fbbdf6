// The splash screen's product picture: a two-channel analog output module on a DIN rail,
// drawn by the program itself (800 x 641 pixels).
#pragma once

#include <QImage>

QImage ProductPicture();
