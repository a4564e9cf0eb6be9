#pragma once

// Resizing flags of a view: flexible left margin (1), width (2), right margin
// (4), top margin (8), height (16) and bottom margin (32).
namespace KVRViewAdditions {

// All six flexible-margin and flexible-size flags together.
constexpr int autoresizingMaskAll()
{
    return 63;
}

}  // namespace KVRViewAdditions
