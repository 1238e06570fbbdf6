// Message boxes shown with QMessageBox, the window's messages in its language, and the save
// dialog of the traffic log.
#pragma once

#include "messages.h"

#include <QFileIconProvider>
#include <string>

class QFileDialog;
class QWidget;

class QtMessages : public Messages {
public:
    explicit QtMessages(QWidget* parent = nullptr) : m_parent(parent) {}
    void SetParent(QWidget* parent) { m_parent = parent; }
    void Show(const std::string& text, MsgIcon icon, const std::string& caption) override;

private:
    QWidget* m_parent;
};

// Passes every message on with its text and caption in the window's language (TrLogic);
// texts already translated pass unchanged.
class TranslatedMessages : public Messages {
public:
    explicit TranslatedMessages(Messages& inner) : m_inner(inner) {}
    void Show(const std::string& text, MsgIcon icon, const std::string& caption) override;

private:
    Messages& m_inner;
};

// Icons and type names for a file dialog from file names alone. Qt's own provider guesses the
// type of a file without a telling extension from its first bytes, on the user-interface
// thread, for every file the dialog lists and for the name being typed: a file whose read
// blocks (/proc/kmsg, typed as root) froze the window.
class NameOnlyIconProvider : public QFileIconProvider {
public:
    using QFileIconProvider::icon;
    QIcon icon(const QFileInfo& info) const override;
    QString type(const QFileInfo& info) const override;
};

// Makes `dialog` (freshly made) the traffic log's save dialog: a plain text file, `suggested`
// as its name (a bare name in the folder last used), icons and types from `icons`, which must
// outlive the dialog. Where the desktop offers its own dialog, exec() shows that one.
void SetUpSaveTextDialog(QFileDialog& dialog, QAbstractFileIconProvider& icons, const std::string& suggested);

// The save dialog of the traffic log, for a plain text file; empty when cancelled.
std::string AskSaveTextFile(QWidget* parent, const std::string& suggested);
