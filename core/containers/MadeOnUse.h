#pragma once

// Members held behind a pointer and made on first write, for objects made by
// the hundred thousand (the parts of a message) that mostly leave them empty.

#include <memory>

namespace tessaro {

// The member, or an empty one shared by every holder while none was made.
template <class T> const T& readOrEmpty(const std::unique_ptr<T>& member) {
    static const T kEmpty;
    return member ? *member : kEmpty;
}

// The member, made now if there was none.
template <class T> T& madeOnUse(std::unique_ptr<T>& member) {
    if (!member) member = std::make_unique<T>();
    return *member;
}

} // namespace tessaro
