#pragma once

#include <memory>
#include <type_traits>

// Type tests over polymorphic objects.
namespace KVRObjectUtilities {

// True when the object is one of the given classes or of a subclass of any of
// them, e.g. isKindOfClassForMultipleClasses<QPushButton, QLabel>(widget).
// A null object is of no class.
template <typename... Classes, typename T>
bool isKindOfClassForMultipleClasses(const T* object)
{
    static_assert(sizeof...(Classes) >= 1, "name at least one class");
    static_assert(std::is_polymorphic_v<T>, "the object's type must be polymorphic");
    if (!object) return false;
    return ((dynamic_cast<const Classes*>(object) != nullptr) || ...);
}

template <typename... Classes, typename T>
bool isKindOfClassForMultipleClasses(const std::shared_ptr<T>& object)
{
    return isKindOfClassForMultipleClasses<Classes...>(object.get());
}

}  // namespace KVRObjectUtilities
