#pragma once

#include <QString>

// The timestamp of the program's notices, always in French.
QString noticeTimestamp();
