#include "Kelvo.h"

QString Kelvo::defaultCopyright()
{
    return QStringLiteral("Copyright (C) 2026 The quillpost developers");
}
