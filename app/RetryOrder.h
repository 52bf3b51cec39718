#pragma once

#include <QByteArray>
#include <QList>

// The order in which a cycle takes its files: those whose message was
// refused for now go behind the others, so that a message a relay holds
// back never holds back the files listed after it. A file leaves the back
// once its message is sent, refused for good or fails otherwise; one that
// a cycle did not try keeps its place. Used by the event loop's thread only.
class RetryOrder
{
public:
    // The listed paths, in their order, with the paths refused for now
    // moved to the end, in the order they were refused. Forgets the paths
    // no longer listed.
    QList<QByteArray> apply(const QList<QByteArray>& listed);

    // After a cycle: what became of each file it tried, the path and
    // whether its message was refused for now.
    void learn(const QList<QPair<QByteArray, bool>>& tried);

private:
    QList<QByteArray> m_back;
};
