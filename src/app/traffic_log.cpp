#include "traffic_log.h"

#include "language.h"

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
    const QString text = TrLogic(QString::fromStdString(entry));
    QString shown = m_timestamps ? now.toString(QStringLiteral("HH:mm:ss.zzz ")) + text : text;
    if (m_file) {
        QString line = now.toString(QStringLiteral("yyyy-MM-dd HH:mm:ss.zzz ")) + text;
        line.remove(QLatin1Char('\r'));
        const QByteArray bytes = (line + QLatin1Char('\n')).toUtf8();
        if (m_file->write(bytes) != bytes.size() || !m_file->flush()) {
            shown += QStringLiteral("\r\n") + Warning(m_file->errorString());
            m_file.reset();
        }
    }
    return shown.toStdString();
}

QString TrafficLog::Warning(const QString& reason) const
{
    return tr("无法写入日志文件 %1：%2").arg(m_path, reason);
}
