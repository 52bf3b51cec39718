/*
 * Orders each cycle's files so that those refused for now come last: apply() runs before a cycle
 * and learn() after it, and both work on m_back.
 */
#include "RetryOrder.h"

#include <QSet>

QList<QByteArray> RetryOrder::apply(const QList<QByteArray>& listed)
{
    const QSet<QByteArray> present(listed.cbegin(), listed.cend());
    QList<QByteArray> back;
    for (const QByteArray& path : std::as_const(m_back)) {
        if (present.contains(path))
            back.append(path);
    }
    m_back = back;
    const QSet<QByteArray> behind(back.cbegin(), back.cend());
    QList<QByteArray> order;
    order.reserve(listed.size());
    for (const QByteArray& path : listed) {
        if (!behind.contains(path))
            order.append(path);
    }
    // For example, listed [a, b, c] with m_back [b] gives [a, c, b].
    return order + back;
}

void RetryOrder::learn(const QList<QPair<QByteArray, bool>>& tried)
{
    for (const auto& [path, refusedForNow] : tried) {
        // Refused again, it goes behind those refused since.
        m_back.removeAll(path);
        // A path that was tried and not refused for now only leaves the back.
        if (refusedForNow)
            m_back.append(path);
    }
}
