// One owner for every C handle that is a pointer freed by one library call:
//     using X509Ptr = node::CHandle<X509, X509_free>;
// Descriptors are ints and have their own owner (UniqueFd in posix_util.h).
#pragma once

#include <memory>

namespace node {

template <auto Free>
struct CFree {
    template <typename T>
    void operator()(T *p) const noexcept {
        if (p) Free(p);
    }
};

template <typename T, auto Free>
using CHandle = std::unique_ptr<T, CFree<Free>>;

}  // namespace node
