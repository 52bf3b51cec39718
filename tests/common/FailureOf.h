#pragma once

#include <Exception.h>

#include <QString>

#include <functional>

// The detail of the Exception that action throws, or an empty text when it
// throws none.
inline QString failureOf(const std::function<void()>& action)
{
    try {
        action();
    } catch (Exception& e) {
        return e.detail();
    }
    return QString();
}
