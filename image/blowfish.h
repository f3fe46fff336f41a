#pragma once
// Blowfish as published (16 rounds), with the block halves read and written little-endian.
#include <cstdint>
#include <memory>

class CBlowfish {
public:
    CBlowfish();
    ~CBlowfish();
    CBlowfish(const CBlowfish&) = delete;
    CBlowfish& operator=(const CBlowfish&) = delete;

    // The published key schedule; key bytes form words first byte most significant.
    void SetKey(const std::uint8_t* key, int length);
    void EncryptBlock(std::uint32_t& left, std::uint32_t& right) const;
    void DecryptBlock(std::uint32_t& left, std::uint32_t& right) const;
    // ECB over (length + 7) / 8 whole blocks; in place when source == destination.
    void Decrypt(const std::uint8_t* source, std::uint8_t* destination, std::uint32_t length) const;
    // The inverse of Decrypt, for the container packer.
    void Encrypt(const std::uint8_t* source, std::uint8_t* destination, std::uint32_t length) const;

private:
    std::unique_ptr<std::uint32_t[]> m_p; // 18 subkeys
    std::unique_ptr<std::uint32_t[]> m_s; // four S-boxes of 256 words, one after the other
};

// The published initial values: 18 P-array words, then S-boxes 0 to 3 (1042 words).
extern const std::uint32_t kBlowfishInitialValues[1042];
