#pragma once
// Files of any size that cost nothing: the given pieces written at their offsets, the rest a
// hole, for the tests and benchmarks of loading very large image files.
#include "image/efi_pack.h"

#include <cstdint>
#include <string>
#include <vector>

// Creates (or empties) path, writes the pieces and makes the file size bytes long. False when
// any step failed.
bool WriteSparseFile(const std::string& path, const std::vector<ContainerPiece>& pieces, std::uint64_t size);
