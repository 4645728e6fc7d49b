// Scratch paths of the agent's tests: unique per process and test, since several builds
// and ctest's parallel runs share the temporary directory.
#pragma once

#include <string>
#include <unistd.h>

#include <gtest/gtest.h>

namespace vsk
{

inline std::string agent_temp(const std::string &name)
{
    const auto *info = testing::UnitTest::GetInstance()->current_test_info();
    return testing::TempDir() + "agent_" + std::to_string(::getpid()) + "_" +
           (info ? info->name() : "none") + "_" + name;
}

} // namespace vsk
