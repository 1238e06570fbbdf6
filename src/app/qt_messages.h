// Message boxes shown with QMessageBox, and the window's messages in its language.
#pragma once

#include "messages.h"

#include <string>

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

// The save dialog of the traffic log, for a plain text file; empty when cancelled.
std::string AskSaveTextFile(QWidget* parent, const std::string& suggested);
