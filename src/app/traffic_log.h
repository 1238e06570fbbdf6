// The traffic pane's entries as the window keeps them: labels in the window's language, the
// local time in front of every line while time stamps are on, and every entry appended to a
// log file as it happens, each of its lines with the date and time (flushed at once, so a
// crash loses nothing logged).
#pragma once

#include <QCoreApplication>
#include <QDateTime>
#include <QFile>
#include <QString>
#include <functional>
#include <memory>
#include <string>

class TrafficLog {
    Q_DECLARE_TR_FUNCTIONS(TrafficLog)
public:
    using Clock = std::function<QDateTime()>;
    explicit TrafficLog(Clock now);

    // Opens `path` for appending. The warning line for the pane when it cannot be written,
    // empty when it can.
    QString OpenFile(const QString& path);
    bool LogsToFile() const { return m_file != nullptr; }

    // Off at first: the pane reads as without them.
    void SetTimestamps(bool on) { m_timestamps = on; }

    // The pane's text for one entry (lines ending "\r\n" inside), written to the file too.
    // When a write fails the entry carries one warning line (stamped like the others), and the
    // file is given up.
    std::string Entry(const std::string& entry);

private:
    QString Warning(const QString& reason) const;

    Clock m_now;
    bool m_timestamps = false;
    QString m_path;
    std::unique_ptr<QFile> m_file;
};
