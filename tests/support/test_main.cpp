// The tests' main, for every test program without a main of its own.
#include "tests/support/state_home.h"

#include <gmock/gmock.h>

int main(int argc, char** argv)
{
    const TestStateHome stateHome;
    testing::InitGoogleMock(&argc, argv);
    return RUN_ALL_TESTS();
}
