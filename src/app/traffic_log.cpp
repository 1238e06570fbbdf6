#include "traffic_log.h"

#include "language.h"

#include <QStringList>

namespace {

// The lines of an entry (separated by "\r\n" or "\n"), without their line ends.
QStringList Lines(const QString& text)
{
    QStringList lines = text.split(QLatin1Char('\n'));
    for (QString& line : lines)
        if (line.endsWith(QLatin1Char('\r')))
            line.chop(1);
    return lines;
}

// Every line with `stamp` in front: a line read on its own (grep, a sort by time) still
// says when it was logged.
QStringList Stamped(QStringList lines, const QString& stamp)
{
    for (QString& line : lines)
        line.prepend(stamp);
    return lines;
}

} // namespace

TrafficLog::TrafficLog(Clock now)
    : m_now(std::move(now))
{
}

QString TrafficLog::OpenFile(const QString& path)
{
    m_path = path;
    auto file = std::make_unique<QFile>(path);
    if (!file->open(QIODevice::WriteOnly | QIODevice::Append))
        return Warning(file->errorString());
    m_file = std::move(file);
    return {};
}

std::string TrafficLog::Entry(const std::string& entry)
{
    const QDateTime now = m_now();
    const QString paneStamp = m_timestamps ? now.toString(QStringLiteral("HH:mm:ss.zzz ")) : QString();
    QStringList lines = Lines(TrLogic(QString::fromStdString(entry)));
    if (m_file) {
        const QString fileStamp = now.toString(QStringLiteral("yyyy-MM-dd HH:mm:ss.zzz "));
        const QByteArray bytes = (Stamped(lines, fileStamp).join(QLatin1Char('\n')) + QLatin1Char('\n')).toUtf8();
        if (m_file->write(bytes) != bytes.size() || !m_file->flush()) {
            lines << Warning(m_file->errorString());
            m_file.reset();
        }
    }
    return Stamped(lines, paneStamp).join(QStringLiteral("\r\n")).toStdString();
}

QString TrafficLog::Warning(const QString& reason) const
{
    return tr("无法写入日志文件 %1：%2").arg(m_path, reason);
}
