#pragma once

#include <stdexcept>
#include <string>

// Raised when a caller breaks an operation's contract (mismatched arguments
// and the like): a programming error, not a run-time condition.
class KVRInternalInconsistencyError : public std::logic_error {
public:
    explicit KVRInternalInconsistencyError(const std::string& reason) : std::logic_error(reason) {}
    explicit KVRInternalInconsistencyError(const char* reason) : std::logic_error(reason) {}
};
