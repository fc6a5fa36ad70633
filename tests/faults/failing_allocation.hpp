// The fault server's allocator: operator new and delete over malloc and free, except that a
// thread can make its next allocation fail, as it would when memory runs out.
#pragma once

#include <new>

namespace faults {

class InjectedAllocationFailure : public std::bad_alloc {
public:
    const char* what() const noexcept override { return "injected allocation failure"; }
};

// While one lives, the first allocation its thread makes throws InjectedAllocationFailure
// (or, for a nothrow new, returns null); later ones succeed.
class FailingFirstAllocation {
public:
    FailingFirstAllocation() noexcept;
    ~FailingFirstAllocation();
    FailingFirstAllocation(const FailingFirstAllocation&) = delete;
    FailingFirstAllocation& operator=(const FailingFirstAllocation&) = delete;
};

} // namespace faults
