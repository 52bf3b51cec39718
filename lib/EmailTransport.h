#pragma once

#include "tarnlink_export.h"

#include <QObject>

// How the SMTP connection is made and protected.
namespace EmailTransport {
Q_NAMESPACE_EXPORT(TARNLINK_EXPORT)

enum Transport {
    clear = 0,
    start_tls = 1,
    submission = 2,
};
Q_ENUM_NS(Transport)
} // namespace EmailTransport
