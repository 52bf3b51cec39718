#pragma once

// Internal to libtarnlink: neither installed nor exported. The one way the
// library looks up its texts and fails.

#include "Exception.h"
#include "SmtpSession_p.h"

#include <Translator.h>

#include <QString>

#include <curl/curl.h>

namespace TarnlinkUtil {

// The text of a key in the library's own bundle (the key itself when it
// holds none): the program's bundle, which may word the same key otherwise,
// does not change the library's lines.
inline QString bundleText(const char* key)
{
    return Translator::getInstance()->string(QStringLiteral("tarnlink"), QString::fromLatin1(key));
}

// Throws the Exception of an operation: its trace prefix (see Exception.h)
// followed by the translated message.
[[noreturn]] inline void fail(const QString& prefix, const QString& message)
{
    throw Exception(prefix + message);
}

// Fails with "CurlFunctionFailure" naming call and libcurl's words for code,
// unless code is CURLE_OK.
inline void checkCurl(CURLcode code, const SmtpSessionPrivate& session, const QString& prefix, const char* call)
{
    if (code != CURLE_OK)
        fail(prefix, bundleText("CurlFunctionFailure").arg(QString::fromLatin1(call), session.libcurlError(code)));
}

// Sets an option of the session's handle, failing as checkCurl does. The
// value keeps its type through the template: libcurl reads it as the type the
// option takes (long, pointer, curl_off_t), and its compile-time check of
// that type does not exist in C++.
template <typename Value>
void setCurlOption(const SmtpSessionPrivate& session, CURLoption option, Value value, const QString& prefix,
                   const char* call)
{
    checkCurl(curl_easy_setopt(session.curl.get(), option, value), session, prefix, call);
}

} // namespace TarnlinkUtil
