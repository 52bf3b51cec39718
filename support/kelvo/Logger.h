#pragma once

#include "kelvo_export.h"

#include <QtGlobal>

namespace LoggerLevel {
enum LogLevel {
    Trace = 0,
    Debug = 1,
    Info = 2,
    Warning = 3,
    Error = 4,
    Fatal = 5,
};
}

// The process's logger: it takes over Qt's message log while it exists and
// lets through the messages at or above its filter level, formatted as Qt
// would (QT_MESSAGE_PATTERN applies), on standard error. Qt's debug messages
// are Debug, info Info, warnings Warning, critical messages Error and fatal
// ones Fatal; on the journal, each line carries that priority
// (JournalStream).
class KELVO_EXPORT Logger
{
public:
    Logger();
    ~Logger();
    Logger(const Logger&) = delete;
    Logger& operator=(const Logger&) = delete;

    void setFilter(int level);
    int filter() const;

private:
    QtMessageHandler m_previous = nullptr;
};
