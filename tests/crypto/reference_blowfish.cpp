/*
 * Implements Blowfish directly from its definition and uses it to build a container file, so tests
 * can compare the program's own encoder against an independent one. The constructor loads the
 * P-array and the four S-boxes from kBlowfishInitialValues, folds the key into P, then overwrites
 * every entry with chained encryptions; Encrypt, Decrypt and F all read those tables.
 * ReferenceContainer writes a plain header, wraps the image in fixed start and end markers, pads
 * to whole 8-byte blocks and encrypts each block in order.
 */
#include "tests/crypto/reference_blowfish.h"

#include "image/blowfish.h"

#include <utility>

ReferenceBlowfish::ReferenceBlowfish(const std::vector<std::uint8_t>& key)
{
    // The table is read as one run: the 18 P words first, then the four 256-word S-boxes in order.
    const std::uint32_t* initial = kBlowfishInitialValues;
    for (auto& word : m_p)
        word = *initial++;
    for (auto& box : m_s)
        for (auto& word : box)
            word = *initial++;

    // Key bytes go in big-endian, four per P word, wrapping around the key: with a 5-byte key P[0]
    // takes bytes 0 to 3 and P[1] takes 4, 0, 1, 2. The key must not be empty, since next wraps
    // with % key.size().
    std::size_t next = 0;
    for (auto& word : m_p) {
        std::uint32_t data = 0;
        for (int k = 0; k < 4; ++k) {
            data = (data << 8) | key[next];
            next = (next + 1) % key.size();
        }
        word ^= data;
    }

    // The block starts at zero and is chained: each Encrypt works on the previous output with the
    // tables as replaced so far, so filling P first and then the S-boxes in order is part of the
    // result.
    std::uint32_t l = 0;
    std::uint32_t r = 0;
    for (std::size_t i = 0; i < m_p.size(); i += 2) {
        Encrypt(l, r);
        m_p[i] = l;
        m_p[i + 1] = r;
    }
    for (auto& box : m_s) {
        for (std::size_t i = 0; i < box.size(); i += 2) {
            Encrypt(l, r);
            box[i] = l;
            box[i + 1] = r;
        }
    }
}

std::uint32_t ReferenceBlowfish::F(std::uint32_t x) const
{
    // The highest byte of x indexes the first S-box and the lowest indexes the fourth.
    const std::uint32_t a = (x >> 24) & 0xFF;
    const std::uint32_t b = (x >> 16) & 0xFF;
    const std::uint32_t c = (x >> 8) & 0xFF;
    const std::uint32_t d = x & 0xFF;
    return ((m_s[0][a] + m_s[1][b]) ^ m_s[2][c]) + m_s[3][d];
}

void ReferenceBlowfish::Encrypt(std::uint32_t& xl, std::uint32_t& xr) const
{
    for (int i = 0; i < 16; ++i) {
        xl ^= m_p[i];
        xr ^= F(xl);
        std::swap(xl, xr);
    }
    // Undoes the last round's swap before the output whitening with P[16] and P[17].
    std::swap(xl, xr);
    xr ^= m_p[16];
    xl ^= m_p[17];
}

void ReferenceBlowfish::Decrypt(std::uint32_t& xl, std::uint32_t& xr) const
{
    // Uses P in reverse, 17 down to 2, then whitens with P[1] and P[0], so it undoes Encrypt
    // exactly.
    for (int i = 17; i > 1; --i) {
        xl ^= m_p[i];
        xr ^= F(xl);
        std::swap(xl, xr);
    }
    std::swap(xl, xr);
    xr ^= m_p[1];
    xl ^= m_p[0];
}

std::vector<std::uint8_t> ReferenceContainer(const std::vector<std::uint8_t>& image, std::string_view key)
{
    // The header is byte 0x01, the image length little-endian over four bytes, a zero byte and the
    // signature: 20 bytes in all.
    const std::uint32_t length = static_cast<std::uint32_t>(image.size());
    std::vector<std::uint8_t> file;
    file.push_back(0x01);
    for (int k = 0; k < 4; ++k)
        file.push_back(static_cast<std::uint8_t>(length >> (8 * k)));
    file.push_back(0x00);
    const char signature[] = "D7E7-FLASH***"; // with its zero: 14 bytes
    for (const char c : signature)
        file.push_back(static_cast<std::uint8_t>(c));

    std::vector<std::uint8_t> plain;
    const std::string_view start = "Start Encryption";
    const std::string_view end = "End Encryption";
    plain.insert(plain.end(), start.begin(), start.end());
    plain.insert(plain.end(), image.begin(), image.end());
    plain.insert(plain.end(), end.begin(), end.end());
    // For a 5-byte image the plaintext is 16 + 5 + 14 = 35 bytes, padded with zeros to 40: five
    // blocks and a 60-byte file.
    while (plain.size() % 8 != 0)
        plain.push_back(0);

    const ReferenceBlowfish cipher(std::vector<std::uint8_t>(key.begin(), key.end()));
    for (std::size_t at = 0; at < plain.size(); at += 8) {
        std::uint32_t halves[2];
        for (int h = 0; h < 2; ++h) {
            const std::uint8_t* b = &plain[at + 4 * h];
            // Each half is read little-endian; b[3] is widened first so the shift by 24 is done in
            // unsigned 32 bits.
            halves[h] = b[0] | b[1] << 8 | b[2] << 16 | static_cast<std::uint32_t>(b[3]) << 24;
        }
        cipher.Encrypt(halves[0], halves[1]);
        for (int h = 0; h < 2; ++h)
            for (int k = 0; k < 4; ++k)
                file.push_back(static_cast<std::uint8_t>(halves[h] >> (8 * k)));
    }
    return file;
}
