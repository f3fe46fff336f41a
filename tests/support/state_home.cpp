/*
 * Points XDG_STATE_HOME at this object's scratch folder, replacing any value already set.
 */
#include "tests/support/state_home.h"

#include <cstdlib>

namespace {
constexpr const char* kStateHomeVariable = "XDG_STATE_HOME";
} // namespace

TestStateHome::TestStateHome()
{
    setenv(kStateHomeVariable, m_dir.Path().c_str(), 1);
}
