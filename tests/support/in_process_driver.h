#pragma once
// Runs the simulated adapters inside the test process: a driver table whose entries call one
// SimDriver directly instead of going through libVelDll.so.
#include "device/driver_api.h"
#include "driver/sim_driver.h"

// Points the table at `driver` and returns it; nullptr detaches it. One driver at a time.
const DriverApi& InProcessDriverApi(sim::SimDriver* driver);
