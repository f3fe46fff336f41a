#pragma once
// A second, deliberately plain Blowfish and container encoder for the tests. It shares nothing
// with image/blowfish.cpp but the table of initial values, so the two can check each other.
#include <array>
#include <cstdint>
#include <string_view>
#include <vector>

class ReferenceBlowfish {
public:
    explicit ReferenceBlowfish(const std::vector<std::uint8_t>& key);
    void Encrypt(std::uint32_t& xl, std::uint32_t& xr) const;
    void Decrypt(std::uint32_t& xl, std::uint32_t& xr) const;

private:
    std::uint32_t F(std::uint32_t x) const;

    std::array<std::uint32_t, 18> m_p{};
    std::array<std::array<std::uint32_t, 256>, 4> m_s{};
};

// A complete container file for image, encrypted under key (the program's own key by default),
// written out from the container's description rather than from the program's constants.
std::vector<std::uint8_t> ReferenceContainer(const std::vector<std::uint8_t>& image,
                                             std::string_view key = "QD4RT7HX2289M5W");
