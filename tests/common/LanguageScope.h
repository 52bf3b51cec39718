#pragma once

#include <QString>

// The translator holds the bundles of one language (the library's, and the
// program's when the test carries its resources) until the end of the scope,
// then English again.
class LanguageScope
{
public:
    explicit LanguageScope(const QString& code);
    ~LanguageScope();
    LanguageScope(const LanguageScope&) = delete;
    LanguageScope& operator=(const LanguageScope&) = delete;

    static void use(const QString& code);
};
