/*
 * Reads and writes single text settings through QSettings, opening a new QSettings on each call
 * with the stored name as both organisation and application, so nothing but that name is kept
 * between calls. Section and key are joined into one "section/key" path.
 */
#include "qt_settings_store.h"

#include <QSettings>

QtSettingsStore::QtSettingsStore(std::string applicationName)
    : m_app(std::move(applicationName))
{
}

std::optional<std::string> QtSettingsStore::Read(const std::string& section, const std::string& key) const
{
    QSettings settings(QString::fromStdString(m_app), QString::fromStdString(m_app));
    const QString path = QString::fromStdString(section + "/" + key);
    // An absent key reads as nothing, not as empty text, so callers can tell a missing setting
    // from a blank one.
    if (!settings.contains(path))
        return std::nullopt;
    return settings.value(path).toString().toStdString();
}

void QtSettingsStore::Write(const std::string& section, const std::string& key, const std::string& value)
{
    QSettings settings(QString::fromStdString(m_app), QString::fromStdString(m_app));
    settings.setValue(QString::fromStdString(section + "/" + key), QString::fromStdString(value));
}
