#pragma once

#include <QException>
#include <QString>

#include <memory>

// The one exception type of the system. It is defined entirely in this header
// so that every deliverable compiles the same type: a value thrown in one
// shared object is caught by reference in another. Default visibility keeps a
// single type identity across objects built with hidden visibility.
class __attribute__((visibility("default"))) Exception : public QException
{
public:
    explicit Exception(const QString& message, const std::shared_ptr<Exception>& parent = {})
        : m_message(message)
        , m_parent(parent)
    {
    }

    // Copies share the parent rather than cloning it.
    Exception(const Exception& other) = default;
    Exception& operator=(const Exception& other) = default;
    ~Exception() override = default;

    // The complete message, already translated.
    virtual QString detail() const { return m_message; }
    virtual std::shared_ptr<Exception> parent() const { return m_parent; }

private:
    QString m_message;
    std::shared_ptr<Exception> m_parent;
};
