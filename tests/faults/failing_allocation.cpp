// Replaces every unaligned form of operator new and delete for the fault server, so that
// FailingFirstAllocation can fail one of them. The aligned forms stay the runtime's, as do
// their deletes: each pair is served by one allocator (a sanitizer checks that it is).
#include "faults/failing_allocation.hpp"

#include <cstdlib>

namespace faults {
namespace {

thread_local bool failNext = false;

void* allocate(std::size_t size)
{
    if (failNext) {
        failNext = false;
        throw InjectedAllocationFailure();
    }
    if (void* memory = std::malloc(size == 0 ? 1 : size))
        return memory;
    throw std::bad_alloc();
}

void* allocateOrNull(std::size_t size) noexcept
{
    try {
        return allocate(size);
    } catch (const std::bad_alloc&) {
        return nullptr;
    }
}

} // namespace

FailingFirstAllocation::FailingFirstAllocation() noexcept
{
    failNext = true;
}

FailingFirstAllocation::~FailingFirstAllocation()
{
    failNext = false;
}

} // namespace faults

void* operator new(std::size_t size)
{
    return faults::allocate(size);
}

void* operator new[](std::size_t size)
{
    return faults::allocate(size);
}

void* operator new(std::size_t size, const std::nothrow_t&) noexcept
{
    return faults::allocateOrNull(size);
}

void* operator new[](std::size_t size, const std::nothrow_t&) noexcept
{
    return faults::allocateOrNull(size);
}

void operator delete(void* memory) noexcept
{
    std::free(memory);
}

void operator delete[](void* memory) noexcept
{
    std::free(memory);
}

void operator delete(void* memory, std::size_t) noexcept
{
    std::free(memory);
}

void operator delete[](void* memory, std::size_t) noexcept
{
    std::free(memory);
}

void operator delete(void* memory, const std::nothrow_t&) noexcept
{
    std::free(memory);
}

void operator delete[](void* memory, const std::nothrow_t&) noexcept
{
    std::free(memory);
}
