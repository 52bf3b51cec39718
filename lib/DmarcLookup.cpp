#include "DmarcLookup.h"

#include "TarnlinkUtil_p.h"

#include <QDateTime>
#include <QMutexLocker>

#include <arpa/inet.h>
#include <arpa/nameser.h>
#include <libpsl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <resolv.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <memory>
#include <optional>

using TarnlinkUtil::bundleText;

namespace {

struct PslFree {
    void operator()(psl_ctx_t* psl) const { psl_free(psl); }
};

// Debian's list (package publicsuffix) when it is newer than libpsl's own.
const psl_ctx_t* publicSuffixList()
{
    static const std::unique_ptr<psl_ctx_t, PslFree> list(psl_latest(nullptr));
    return list ? list.get() : psl_builtin();
}

// A resolver state of its own: what res_ninit read, closed on every path.
struct ResolverState {
    struct __res_state state;
    bool open = false;

    ResolverState() { std::memset(&state, 0, sizeof state); }
    ~ResolverState()
    {
        if (open)
            res_nclose(&state);
    }
    ResolverState(const ResolverState&) = delete;
    ResolverState& operator=(const ResolverState&) = delete;
};

// The tags of a DMARC record (RFC 7489 section 6.4), names lower-cased;
// null when it is not one (it must start with v=DMARC1).
std::optional<QHash<QByteArray, QByteArray>> dmarcTags(const QByteArray& record)
{
    QHash<QByteArray, QByteArray> tags;
    const QList<QByteArray> parts = record.split(';');
    for (qsizetype i = 0; i < parts.size(); ++i) {
        const QByteArray part = parts.at(i).trimmed();
        const qsizetype equals = part.indexOf('=');
        if (equals < 0) {
            if (i == 0)
                return std::nullopt;
            continue;
        }
        const QByteArray name = part.left(equals).trimmed().toLower();
        const QByteArray value = part.mid(equals + 1).trimmed();
        // Section 6.6.3 step 2: the record starts with v=DMARC1, exactly.
        if (i == 0 && (name != "v" || value != "DMARC1"))
            return std::nullopt;
        if (!tags.contains(name))
            tags.insert(name, value);
    }
    return tags;
}

std::optional<DmarcLookup::Policy> policyWord(const QByteArray& word)
{
    const QByteArray lower = word.toLower();
    if (lower == "none")
        return DmarcLookup::Policy::None;
    if (lower == "quarantine")
        return DmarcLookup::Policy::Quarantine;
    if (lower == "reject")
        return DmarcLookup::Policy::Reject;
    return std::nullopt;
}

// The response code's name (RFC 1035 section 4.1.1).
QString rcodeName(unsigned rcode)
{
    static const char* const Names[] = {"NOERROR", "FORMERR", "SERVFAIL", "NXDOMAIN", "NOTIMP", "REFUSED"};
    return rcode < std::size(Names) ? QString::fromLatin1(Names[rcode]) : QStringLiteral("RCODE %1").arg(rcode);
}

} // namespace

DmarcLookup::DmarcLookup(const QHostAddress& server, quint16 port, int timeoutSeconds)
    : m_server(server)
    , m_port(port)
    , m_timeoutSeconds(qMax(1, timeoutSeconds))
{
}

DmarcLookup::~DmarcLookup() = default;

bool DmarcLookup::parseServer(const QString& text, QHostAddress& address, quint16& port)
{
    QString host = text.trimmed();
    QString portText;
    if (host.startsWith(QLatin1Char('['))) {
        const qsizetype close = host.indexOf(QLatin1Char(']'));
        if (close < 0)
            return false;
        const QString rest = host.mid(close + 1);
        if (!rest.isEmpty()) {
            if (!rest.startsWith(QLatin1Char(':')))
                return false;
            portText = rest.mid(1);
            if (portText.isEmpty())
                return false;
        }
        host = host.mid(1, close - 1);
        if (!host.contains(QLatin1Char(':')))
            return false;
    } else {
        // A bare IPv6 address would read as an address and a port.
        if (host.count(QLatin1Char(':')) > 1)
            return false;
        const qsizetype colon = host.indexOf(QLatin1Char(':'));
        if (colon >= 0) {
            portText = host.mid(colon + 1);
            host = host.left(colon);
            if (portText.isEmpty())
                return false;
        }
    }
    QHostAddress parsed;
    if (!parsed.setAddress(host) || !parsed.scopeId().isEmpty())
        return false;
    quint16 number = 53;
    if (!portText.isEmpty()) {
        bool ok = false;
        const uint value = portText.toUInt(&ok);
        if (!ok || value < 1 || value > 65535 || portText.startsWith(QLatin1Char('+')))
            return false;
        number = quint16(value);
    }
    address = parsed;
    port = number;
    return true;
}

QString DmarcLookup::organisationalDomain(const QString& domain)
{
    const QByteArray name = domain.toLatin1();
    const char* registrable = psl_registrable_domain(publicSuffixList(), name.constData());
    return registrable ? QString::fromLatin1(registrable) : domain;
}

DmarcLookup::Answer DmarcLookup::policyOf(const QString& domain)
{
    Answer answer;
    bool cached = false;
    Records records = recordsAt("_dmarc." + domain.toLatin1(), cached);
    answer.cached = cached;
    bool atOrganisation = false;
    if (records.failure.isEmpty() && records.texts.isEmpty()) {
        // Section 6.6.3 step 3: the organisational domain's record.
        const QString organisation = organisationalDomain(domain);
        if (organisation != domain) {
            records = recordsAt("_dmarc." + organisation.toLatin1(), cached);
            answer.cached = answer.cached && cached;
            atOrganisation = true;
        }
    }
    if (!records.failure.isEmpty()) {
        answer.failure = records.failure;
        return answer;
    }
    // Step 4: none, or more than one, and DMARC does not apply.
    if (records.texts.size() != 1)
        return answer;
    const auto tags = dmarcTags(records.texts.first());
    if (!tags)
        return answer;
    // Step 5 and section 6.3: sp= rules the subdomains of the domain that
    // published it, p= when sp= is absent or invalid.
    std::optional<Policy> policy;
    if (atOrganisation && tags->contains("sp"))
        policy = policyWord(tags->value("sp"));
    if (!policy)
        policy = policyWord(tags->value("p"));
    answer.policy = policy.value_or(Policy::None);
    return answer;
}

DmarcLookup::Records DmarcLookup::recordsAt(const QByteArray& name, bool& cached)
{
    const qint64 now = QDateTime::currentSecsSinceEpoch();
    {
        const QMutexLocker lock(&m_mutex);
        const auto found = m_cache.constFind(name);
        if (found != m_cache.cend() && found->expires > now) {
            cached = true;
            return found->records;
        }
    }
    cached = false;
    // Asked without the lock: a slow server must not hold up the other
    // sessions' domains.
    const Records records = query(name);
    const quint32 seconds = records.failure.isEmpty() ? qMin(records.ttl, MaxCacheSeconds) : FailureCacheSeconds;
    const QMutexLocker lock(&m_mutex);
    if (m_cache.size() >= MaxCachedDomains) {
        for (auto it = m_cache.begin(); it != m_cache.end();)
            it = it->expires <= now ? m_cache.erase(it) : std::next(it);
        // Still full of live answers: they make room for this one.
        if (m_cache.size() >= MaxCachedDomains)
            m_cache.clear();
    }
    if (seconds > 0)
        m_cache.insert(name, {records, now + seconds});
    return records;
}

DmarcLookup::Records DmarcLookup::query(const QByteArray& name) const
{
    Records records;
    ResolverState resolver;
    if (res_ninit(&resolver.state) != 0) {
        records.failure = bundleText("DnsNoResolver");
        return records;
    }
    resolver.open = true;
    res_state state = &resolver.state;
    if (!m_server.isNull()) {
        // One server, the configured one. glibc reads an IPv6 server from
        // _u._ext.nsaddrs when nsaddr_list's family is 0, and res_nclose
        // frees what it holds.
        state->nscount = 1;
        if (state->_u._ext.nsaddrs[0]) {
            std::free(state->_u._ext.nsaddrs[0]);
            state->_u._ext.nsaddrs[0] = nullptr;
        }
        std::memset(&state->nsaddr_list[0], 0, sizeof state->nsaddr_list[0]);
        if (m_server.protocol() == QAbstractSocket::IPv4Protocol) {
            state->nsaddr_list[0].sin_family = AF_INET;
            state->nsaddr_list[0].sin_port = htons(m_port);
            state->nsaddr_list[0].sin_addr.s_addr = htonl(m_server.toIPv4Address());
        } else {
            auto* address = static_cast<sockaddr_in6*>(std::calloc(1, sizeof(sockaddr_in6)));
            if (!address) {
                records.failure = QString::fromLocal8Bit(std::strerror(ENOMEM));
                return records;
            }
            address->sin6_family = AF_INET6;
            address->sin6_port = htons(m_port);
            const Q_IPV6ADDR bytes = m_server.toIPv6Address();
            std::memcpy(&address->sin6_addr, bytes.c, sizeof bytes.c);
            state->_u._ext.nsaddrs[0] = address;
        }
    }
    // One try of the whole wait per server; the name is asked as it is.
    state->retrans = m_timeoutSeconds;
    state->retry = 1;
    state->options &= ~(RES_DNSRCH | RES_DEFNAMES);

    unsigned char answer[NS_MAXMSG];
    // What res_nquery leaves of a reply it did not take: its header, when
    // one came.
    auto* header = reinterpret_cast<HEADER*>(answer);
    std::memset(answer, 0, sizeof(HEADER));
    errno = 0;
    const int length = res_nquery(state, name.constData(), ns_c_in, ns_t_txt, answer, sizeof answer);
    if (length < 0) {
        const int error = errno;
        if (state->res_h_errno == HOST_NOT_FOUND || state->res_h_errno == NO_DATA) {
            // NXDOMAIN or no TXT record: no record at that name, for as
            // long as a negative answer may be kept (RFC 2308), bounded.
            records.ttl = 300;
        } else if (header->qr && header->rcode != ns_r_noerror) {
            // SERVFAIL, REFUSED, FORMERR...
            records.failure = bundleText("DnsRcode").arg(rcodeName(header->rcode));
        } else if (error == ECONNREFUSED) {
            // An ICMP port unreachable: nothing listens there.
            records.failure = bundleText("DnsRefused");
        } else {
            // Nothing, or nothing that reads as the reply (an unreadable
            // datagram is ignored while the wait runs).
            records.failure = bundleText("DnsNoAnswer").arg(m_timeoutSeconds);
        }
        return records;
    }
    ns_msg message;
    if (ns_initparse(answer, length, &message) != 0) {
        records.failure = bundleText("DnsUnreadable");
        return records;
    }
    records.ttl = MaxCacheSeconds;
    const int count = ns_msg_count(message, ns_s_an);
    bool anyTxt = false;
    for (int i = 0; i < count; ++i) {
        ns_rr rr;
        if (ns_parserr(&message, ns_s_an, i, &rr) != 0) {
            records.texts.clear();
            records.failure = bundleText("DnsUnreadable");
            return records;
        }
        if (ns_rr_type(rr) != ns_t_txt || ns_rr_class(rr) != ns_c_in)
            continue;
        anyTxt = true;
        records.ttl = qMin(records.ttl, quint32(ns_rr_ttl(rr)));
        // A record's strings make one text (RFC 7489 section 6.6.3).
        QByteArray text;
        const unsigned char* data = ns_rr_rdata(rr);
        const unsigned char* end = data + ns_rr_rdlen(rr);
        while (data < end) {
            const int size = *data++;
            if (data + size > end) {
                records.texts.clear();
                records.failure = bundleText("DnsUnreadable");
                return records;
            }
            text.append(reinterpret_cast<const char*>(data), size);
            data += size;
        }
        // Step 2: only the records that start with v=DMARC1 count.
        if (dmarcTags(text))
            records.texts.append(text);
    }
    if (!anyTxt)
        records.ttl = 300;
    return records;
}
