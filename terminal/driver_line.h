#pragma once
// Which driver library the program talks to and whether its adapters are simulated, for the
// user and for machine output: a maker's library found first replaces the simulated one.
#include "i18n/message.h"

#include <nlohmann/json.hpp>

#include <string>

// {"path": the library's file (null when none was loaded), "simulated": true or false}.
nlohmann::ordered_json DriverJson();
// "Driver library: PATH", with "(simulated adapters)" for the simulator, escaped for the terminal.
std::string DriverLine();
// Where a driver library is looked for, for the line that follows a library that could not be
// loaded: only the file VELFLASH_DRIVER names, when set, else the loader's search and then the
// simulator's place.
Message DriverSearchLine();
