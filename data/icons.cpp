// Keeps the icon resources linked into every program that uses the window.
#include <QtGlobal>

int KV31IconsLinked()
{
    return 1;
}
