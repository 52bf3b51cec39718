/*
 * Process-wide singleton that creates the shared Logger on the first request, so that request is
 * what takes over Qt's message handler.
 */
#include "Log.h"

#include "Logger.h"

#include <mutex>

Log* Log::getInstance()
{
    static Log instance;
    return &instance;
}

QStringList Log::languages()
{
    return {QStringLiteral("en_US"), QStringLiteral("fr_FR")};
}

std::shared_ptr<Logger> Log::logger()
{
    static std::once_flag once;
    std::call_once(once, [this] { m_logger = std::make_shared<Logger>(); });
    return m_logger;
}
