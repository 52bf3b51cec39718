#pragma once

#include "tarnlink_export.h"

#include <QHash>
#include <QHostAddress>
#include <QMutex>
#include <QString>

// The DMARC policy that a domain publishes for its mail (RFC 7489 section
// 6.6.3): the TXT record at _dmarc.<domain>, else at _dmarc.<organisational
// domain> (taken with the public suffix list), whose sp= rules a subdomain.
// Queries go through libresolv to the configured server, or to those of the
// system's resolver configuration; answers are cached for their TTL
// (bounded), failures for a minute, so that a server that does not answer
// costs one wait a minute per domain. Safe to use from several threads.
class TARNLINK_EXPORT DmarcLookup
{
public:
    enum class Policy { None, Quarantine, Reject };

    struct Answer {
        // The policy that applies to the domain; None also when no record does.
        Policy policy = Policy::None;
        // Why the lookup failed (no answer in time, a server failure, an
        // unreadable answer); empty when it did not.
        QString failure;
        // Taken from the cache rather than asked.
        bool cached = false;

        // Whether mail from the domain is refused or filed as spam when the
        // new road does not authenticate it; a failed lookup counts so.
        bool enforced() const { return !failure.isEmpty() || policy != Policy::None; }
    };

    static constexpr int DefaultTimeoutSeconds = 3;
    static constexpr int MaxCachedDomains = 4096;
    static constexpr quint32 MaxCacheSeconds = 86400;
    static constexpr quint32 FailureCacheSeconds = 60;

    // A null server: the servers of the system's resolver configuration.
    explicit DmarcLookup(const QHostAddress& server = {}, quint16 port = 53,
                         int timeoutSeconds = DefaultTimeoutSeconds);
    ~DmarcLookup();
    DmarcLookup(const DmarcLookup&) = delete;
    DmarcLookup& operator=(const DmarcLookup&) = delete;

    // "address" or "address:port", an IPv6 address in brackets; false when
    // text is not so.
    static bool parseServer(const QString& text, QHostAddress& address, quint16& port);

    // The policy for mail whose From is in domain (a domain key, see
    // FromRewrite::domainKey).
    Answer policyOf(const QString& domain);

    // The organisational domain of domain (its registrable domain in the
    // public suffix list), or domain itself when it is a public suffix.
    static QString organisationalDomain(const QString& domain);

private:
    // The DMARC records found at one name, or why none could be read.
    struct Records {
        QList<QByteArray> texts;
        QString failure;
        quint32 ttl = 0;
    };
    struct Cached {
        Records records;
        qint64 expires = 0;
    };

    Records recordsAt(const QByteArray& name, bool& cached);
    Records query(const QByteArray& name) const;

    QHostAddress m_server;
    quint16 m_port;
    int m_timeoutSeconds;
    QMutex m_mutex;
    QHash<QByteArray, Cached> m_cache;
};
