// MemoryCgroup on Windows, which has no cgroups: obstacle() says so.

#include "support.h"

#include <string>
#include <vector>

namespace pixtab_test {

// Both constructors set only obstacle_ and leave path_ empty, so the defaulted destructor has
// nothing to remove.
MemoryCgroup::MemoryCgroup(uint64_t) : obstacle_("Windows has no memory cgroups") {}
MemoryCgroup::MemoryCgroup(const MemoryCgroup &parent, const std::string &)
    : obstacle_(parent.obstacle_)
{
}
MemoryCgroup::~MemoryCgroup() = default;

std::vector<std::string> MemoryCgroup::inside(const std::vector<std::string> &argv) const
{
    return argv;
}

// With no cgroup to enter, argv comes back as it is, and cover is ignored.
std::vector<std::string> MemoryCgroup::insideWithLimitCovered(
    const std::string &, const std::vector<std::string> &argv) const
{
    return argv;
}

}  // namespace pixtab_test
