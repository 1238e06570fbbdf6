#include "qt_messages.h"

#include "language.h"

#include <QCoreApplication>
#include <QFileDialog>
#include <QMessageBox>

void QtMessages::Show(const std::string& text, MsgIcon icon, const std::string& caption)
{
    QMessageBox::Icon qicon = QMessageBox::NoIcon;
    switch (icon) {
    case MsgIcon::None: qicon = QMessageBox::NoIcon; break;
    case MsgIcon::Information: qicon = QMessageBox::Information; break;
    case MsgIcon::Warning: qicon = QMessageBox::Warning; break;
    case MsgIcon::Critical: qicon = QMessageBox::Critical; break;
    }
    QMessageBox box(qicon, QString::fromStdString(caption), QString::fromStdString(text), QMessageBox::Ok, m_parent);
    box.exec();
}

void TranslatedMessages::Show(const std::string& text, MsgIcon icon, const std::string& caption)
{
    m_inner.Show(TrLogic(text), icon, TrLogic(caption));
}

std::string AskSaveTextFile(QWidget* parent, const std::string& suggested)
{
    return QFileDialog::getSaveFileName(parent, QCoreApplication::translate("FileDialog", "保存通讯记录"),
                                        QString::fromStdString(suggested),
                                        QCoreApplication::translate("FileDialog", "文本文件 (*.txt);;所有文件 (*)"))
        .toStdString();
}
