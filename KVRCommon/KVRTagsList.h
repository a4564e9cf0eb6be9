#pragma once

#include <any>

// Holds one value of any kind for its whole life.
class KVRTagsList {
public:
    explicit KVRTagsList(std::any tags) : tags_(std::move(tags)) {}
    const std::any& getTags() const { return tags_; }

private:
    std::any tags_;
};
