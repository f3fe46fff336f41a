#pragma once
// The state folder of a test program: the simulated adapters' flash, the update history and the
// kept call records go to XDG_STATE_HOME, which the programs fall back from to the home of
// whoever runs them. Each test program points it at a scratch folder of its own for the whole
// run, so running the tests neither reads nor changes that person's adapters or history; a test
// that needs another folder sets its own.
#include "tests/support/temp_dir.h"

class TestStateHome {
public:
    TestStateHome();
    TestStateHome(const TestStateHome&) = delete;
    TestStateHome& operator=(const TestStateHome&) = delete;

private:
    TempDir m_dir;
};
