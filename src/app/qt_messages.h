// Message boxes shown with QMessageBox.
#pragma once

#include "messages.h"

class QWidget;

class QtMessages : public Messages {
public:
    explicit QtMessages(QWidget* parent = nullptr) : m_parent(parent) {}
    void SetParent(QWidget* parent) { m_parent = parent; }
    void Show(const std::string& text, MsgIcon icon, const std::string& caption) override;

private:
    QWidget* m_parent;
};
