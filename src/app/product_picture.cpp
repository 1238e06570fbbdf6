/*
 * Paints the splash's product picture into a fresh image, drawing everything in fixed logical
 * coordinates of 800 by 641 whatever the ratio. Layers go back to front, each painted over the
 * last: a gradient backdrop, a rail strip, the housing's shadow and body, a dark label panel with
 * its text, four status lights, then two rows of five screw terminals. The one painter's pen,
 * brush and font are set again before each shape, since every setting carries over to the next
 * draw.
 */
#include "product_picture.h"

#include "layout.h"

#include <QLinearGradient>
#include <QPainter>
#include <QPainterPath>

QImage ProductPicture(qreal ratio)
{
    // The image is sized in device pixels and then marked with the ratio, so the painter works in
    // logical units: at ratio 2 it is 1600 by 1282 pixels, while every coordinate below stays on
    // the 800 by 641 grid.
    QImage image(qRound(800 * ratio), qRound(641 * ratio), QImage::Format_RGB32);
    image.setDevicePixelRatio(ratio);
    QPainter p(&image);
    p.setRenderHint(QPainter::Antialiasing);

    // Backdrop: a soft studio gradient.
    QLinearGradient back(0, 0, 0, 641);
    back.setColorAt(0, QColor(214, 224, 236));
    back.setColorAt(1, QColor(150, 166, 188));
    p.fillRect(QRect(0, 0, 800, 641), back);

    // DIN rail.
    p.setPen(Qt::NoPen);
    p.setBrush(QColor(175, 178, 182));
    p.drawRect(0, 300, 800, 70);
    p.setBrush(QColor(135, 138, 144));
    p.drawRect(0, 300, 800, 8);
    p.drawRect(0, 362, 800, 8);

    // Module housing with a shadow.
    const QRectF body(250, 70, 300, 520);
    p.setBrush(QColor(0, 0, 0, 60));
    // The shadow is the body's outline shifted 14 right and down, drawn first so the body covers
    // all of it but its lower and right edges.
    p.drawRoundedRect(body.translated(14, 14), 18, 18);
    QLinearGradient shell(body.topLeft(), body.topRight());
    shell.setColorAt(0, QColor(236, 238, 240));
    shell.setColorAt(0.5, QColor(250, 250, 250));
    shell.setColorAt(1, QColor(214, 217, 221));
    p.setBrush(shell);
    p.setPen(QPen(QColor(120, 124, 130), 2));
    p.drawRoundedRect(body, 18, 18);

    // Front label panel.
    const QRectF panel(280, 170, 240, 300);
    p.setBrush(QColor(32, 70, 128));
    p.setPen(Qt::NoPen);
    p.drawRoundedRect(panel, 8, 8);
    p.setPen(Qt::white);
    p.setFont(SongTi(30, true));
    p.drawText(QRectF(panel.left(), panel.top() + 14, panel.width(), 50), Qt::AlignCenter, "KV31-P");
    p.setFont(SongTi(12));
    p.drawText(QRectF(panel.left(), panel.top() + 62, panel.width(), 30), Qt::AlignCenter, "2-CH ANALOG OUTPUT");
    p.drawText(QRectF(panel.left(), panel.top() + 88, panel.width(), 30), Qt::AlignCenter, "0-10V / 0-20mA");
    p.drawText(QRectF(panel.left(), panel.top() + 114, panel.width(), 30), Qt::AlignCenter, "MODBUS RTU  RS-485");

    // Status LEDs: power, communication, and one per channel.
    const char* names[] = {"PWR", "COM", "AO1", "AO2"};
    const QColor colours[] = {QColor(60, 220, 90), QColor(255, 190, 40), QColor(60, 220, 90), QColor(60, 220, 90)};
    for (int i = 0; i < 4; ++i) {
        // Centres at x 315, 372, 429 and 486 all sit inside the panel's 280 to 520.
        const QPointF centre(315 + i * 57, panel.top() + 190);
        p.setPen(Qt::NoPen);
        p.setBrush(colours[i]);
        p.drawEllipse(centre, 9, 9);
        p.setBrush(QColor(255, 255, 255, 140));
        p.drawEllipse(centre + QPointF(-3, -3), 3, 3);
        p.setPen(Qt::white);
        p.setFont(SongTi(9));
        p.drawText(QRectF(centre.x() - 28, centre.y() + 14, 56, 20), Qt::AlignCenter, names[i]);
    }

    // Screw terminals at top and bottom.
    auto terminals = [&](double y, const char* const* labels) {
        for (int i = 0; i < 5; ++i) {
            // Blocks start at x 268 and step by 54, so the fifth ends at 532, inside the housing's
            // 250 to 550.
            const QRectF block(268 + i * 54, y, 48, 62);
            p.setPen(QPen(QColor(30, 90, 40), 1.5));
            p.setBrush(QColor(46, 139, 87));
            p.drawRoundedRect(block, 4, 4);
            p.setBrush(QColor(200, 200, 205));
            p.setPen(QPen(QColor(90, 90, 95), 1.5));
            const QPointF screw = block.center() + QPointF(0, -6);
            p.drawEllipse(screw, 13, 13);
            p.drawLine(screw + QPointF(-9, 0), screw + QPointF(9, 0));
            p.drawLine(screw + QPointF(0, -9), screw + QPointF(0, 9));
            p.setPen(Qt::white);
            p.setFont(SongTi(8));
            p.drawText(QRectF(block.left(), block.bottom() - 16, block.width(), 14), Qt::AlignCenter, labels[i]);
        }
    };
    const char* top[] = {"24V+", "GND", "A+", "B-", "SG"};
    const char* bottom[] = {"V1", "I1", "COM", "V2", "I2"};
    terminals(86, top);
    terminals(500, bottom);

    p.end();
    return image;
}
