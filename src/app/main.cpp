#include <QApplication>
#include <QLabel>

int main(int argc, char** argv)
{
    QApplication app(argc, argv);
    QLabel placeholder("KV31-P 调试软件");
    placeholder.show();
    return app.exec();
}
