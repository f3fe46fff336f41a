#pragma once
// Which libVelDll.so the program talks to: a maker's library found earlier on the loader's path
// replaces the simulated one, so the answer is worth showing.
#include <string>

// The absolute file path of the loaded driver library behind the installed driver table, or
// empty when no table is installed or the table's functions are not in a loaded library (an
// in-process simulator, as the tests install).
std::string LoadedDriverLibraryPath();
