#pragma once

#include "tarnlink_export.h"

#include <QList>
#include <QString>

#include <utility>

// Hides secrets (a client secret, a refresh or an access token) in a text
// that may quote them: an endpoint's error description echoing the request,
// a program's standard error. Each secret is hidden in the forms it travels
// in: clear, percent-encoded (blanks as %20 or +, hexadecimal digits in
// either case), and base64 and base64url at any of the three byte offsets at
// which it may stand inside a longer encoded text.
class TARNLINK_EXPORT SecretMask
{
public:
    // What stands in for a hidden secret.
    static constexpr const char* Mask = "***";

    // An empty secret is ignored.
    void add(const QString& secret);
    void add(const SecretMask& other);
    bool isEmpty() const { return m_forms.isEmpty(); }

    QString apply(const QString& text) const;

private:
    void addForm(const QString& form, Qt::CaseSensitivity sensitivity);

    // Longest first, so that a form is never cut by a shorter one inside it.
    QList<std::pair<QString, Qt::CaseSensitivity>> m_forms;
};
