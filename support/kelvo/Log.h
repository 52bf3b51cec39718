#pragma once

#include "kelvo_export.h"

#include <QStringList>

#include <memory>

class Logger;

class KELVO_EXPORT Log
{
public:
    static Log* getInstance();

    // The language codes for which bundles exist.
    static QStringList languages();

    // The shared logger, created with the first call.
    std::shared_ptr<Logger> logger();

private:
    Log() = default;

    std::shared_ptr<Logger> m_logger;
};
