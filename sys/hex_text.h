#pragma once
// Bytes written as hex digits, as the call log and its image digest show them.
#include <cstddef>
#include <cstdint>
#include <string>

// Appends two lowercase hex digits per byte to out.
void AppendHex(std::string& out, const std::uint8_t* bytes, std::size_t count);
