#pragma once
// The content of a factory-fresh adapter's flash.
#include <cstdint>

namespace sim {

// Lays out kFlashBytes of cells: loader 2.0 at 0, firmware 1.0 at 0x8000, the rest erased.
void WriteFactoryContent(std::uint8_t* cells);

} // namespace sim
