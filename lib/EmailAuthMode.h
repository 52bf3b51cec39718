#pragma once

#include "tarnlink_export.h"

#include <QObject>

// SMTP authentication mechanisms. xoauth2 and oauthbearer (RFC 7628) log in
// with an OAuth 2.0 bearer token instead of a password.
namespace EmailAuthMode {
Q_NAMESPACE_EXPORT(TARNLINK_EXPORT)

enum AuthMode {
    none = 0,
    plain = 1,
    login = 2,
    gss_api = 3,
    digest_md5 = 4,
    md5 = 5,
    cram_md5 = 6,
    xoauth2 = 7,
    oauthbearer = 8,
};
Q_ENUM_NS(AuthMode)
} // namespace EmailAuthMode
