/*
 * Bridges the program's messages and its save dialog to Qt. QtMessages shows each message as a
 * modal box over whatever parent it was last given, and TranslatedMessages translates a message
 * before handing it on to another Messages. The save dialog gets a provider that types files by
 * their extension only, set before the suggested name is selected.
 */
#include "qt_messages.h"

#include "language.h"

#include <QCoreApplication>
#include <QFileDialog>
#include <QMessageBox>
#include <QMimeDatabase>

void QtMessages::Show(const std::string& text, MsgIcon icon, const std::string& caption)
{
    QMessageBox::Icon qicon = QMessageBox::NoIcon;
    switch (icon) {
    case MsgIcon::None: qicon = QMessageBox::NoIcon; break;
    case MsgIcon::Information: qicon = QMessageBox::Information; break;
    case MsgIcon::Warning: qicon = QMessageBox::Warning; break;
    case MsgIcon::Critical: qicon = QMessageBox::Critical; break;
    }
    // exec() returns only once the box is dismissed, so Show blocks its caller until then.
    QMessageBox box(qicon, QString::fromStdString(caption), QString::fromStdString(text), QMessageBox::Ok, m_parent);
    box.exec();
}

void TranslatedMessages::Show(const std::string& text, MsgIcon icon, const std::string& caption)
{
    m_inner.Show(TrLogic(text), icon, TrLogic(caption));
}

QIcon NameOnlyIconProvider::icon(const QFileInfo& info) const
{
    if (info.isRoot())
        return icon(Drive);
    if (info.isDir())
        return icon(Folder);
    // Matching is by extension alone. The icon falls back from the type's theme icon to its
    // generic one, then to the plain file icon.
    const QMimeType mime = QMimeDatabase().mimeTypeForFile(info, QMimeDatabase::MatchExtension);
    return QIcon::fromTheme(mime.iconName(), QIcon::fromTheme(mime.genericIconName(), icon(File)));
}

QString NameOnlyIconProvider::type(const QFileInfo& info) const
{
    if (info.isFile()) {
        const QMimeType mime = QMimeDatabase().mimeTypeForFile(info, QMimeDatabase::MatchExtension);
        // A type without a description falls back to the type's own name.
        return mime.comment().isEmpty() ? mime.name() : mime.comment();
    }
    // Qt's own words for the other kinds, from the file dialog's catalogue, which its Chinese
    // translation has (the icon provider's own context it lacks).
    const char* kind = info.isRoot() ? "Drive" : info.isDir() ? "Folder" : info.isSymLink() ? "Shortcut" : "Unknown";
    return QCoreApplication::translate("QFileDialog", kind);
}

void SetUpSaveTextDialog(QFileDialog& dialog, QAbstractFileIconProvider& icons, const std::string& suggested)
{
    // The provider first: selecting the suggested name already looks the file up.
    dialog.setIconProvider(&icons);
    dialog.setAcceptMode(QFileDialog::AcceptSave);
    dialog.setFileMode(QFileDialog::AnyFile);
    dialog.setWindowTitle(QCoreApplication::translate("FileDialog", "保存通讯记录"));
    dialog.setNameFilter(QCoreApplication::translate("FileDialog", "文本文件 (*.txt);;所有文件 (*)"));
    dialog.selectFile(QString::fromStdString(suggested));
}

std::string AskSaveTextFile(QWidget* parent, const std::string& suggested)
{
    NameOnlyIconProvider icons; // outlives the dialog
    QFileDialog dialog(parent);
    SetUpSaveTextDialog(dialog, icons, suggested);
    if (dialog.exec() != QDialog::Accepted)
        return {};
    // value(0) gives an empty string when no file was selected, the same result as a cancel.
    return dialog.selectedFiles().value(0).toStdString();
}
