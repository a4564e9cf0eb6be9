#pragma once

#include <QString>

#include <stdexcept>

// Raised when an object is used out of order (a programming error, not a
// device or network failure). The reason text says what was done wrong.
class KVRInternalInconsistencyException : public std::logic_error {
public:
    explicit KVRInternalInconsistencyException(const QString& reason)
        : std::logic_error(reason.toStdString()), reason_(reason)
    {
    }

    static const char* name() { return "KVRInternalInconsistencyException"; }
    const QString& reason() const { return reason_; }

private:
    QString reason_;
};
