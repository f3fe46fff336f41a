#include "image/blowfish.h"

#include <bit>
#include <cstddef>
#include <cstring>
#include <utility>

namespace {

constexpr std::size_t kSubkeys = 18;
constexpr std::size_t kSboxWords = 4 * 256;

#define VELFLASH_ALWAYS_INLINE inline __attribute__((always_inline))

VELFLASH_ALWAYS_INLINE std::uint32_t LoadLittle(const std::uint8_t* bytes)
{
    std::uint32_t value;
    std::memcpy(&value, bytes, sizeof value);
    if constexpr (std::endian::native == std::endian::big)
        value = __builtin_bswap32(value);
    return value;
}

VELFLASH_ALWAYS_INLINE void StoreLittle(std::uint8_t* bytes, std::uint32_t value)
{
    if constexpr (std::endian::native == std::endian::big)
        value = __builtin_bswap32(value);
    std::memcpy(bytes, &value, sizeof value);
}

VELFLASH_ALWAYS_INLINE std::uint32_t F(const std::uint32_t* s, std::uint32_t x)
{
    return ((s[x >> 24] + s[256 + ((x >> 16) & 0xFF)]) ^ s[512 + ((x >> 8) & 0xFF)]) + s[768 + (x & 0xFF)];
}

// Decryption is encryption with the subkeys taken in reverse order.
template <bool kDecrypt>
constexpr std::size_t Subkey(std::size_t i)
{
    return kDecrypt ? kSubkeys - 1 - i : i;
}

// Rounds 2i and 2i+1 on N independent blocks, written without the swaps: the even round works
// on the left half, the odd one on the right. Interleaving blocks keeps several S-box lookup
// chains in flight at once.
template <bool kDecrypt, std::size_t I, std::size_t... K>
VELFLASH_ALWAYS_INLINE void RoundPair(const std::uint32_t* p, const std::uint32_t* s, std::uint32_t* l,
                                      std::uint32_t* r, std::index_sequence<K...>)
{
    ((l[K] ^= p[Subkey<kDecrypt>(2 * I)]), ...);
    ((r[K] ^= F(s, l[K])), ...);
    ((r[K] ^= p[Subkey<kDecrypt>(2 * I + 1)]), ...);
    ((l[K] ^= F(s, r[K])), ...);
}

template <bool kDecrypt, std::size_t... I, std::size_t... K>
VELFLASH_ALWAYS_INLINE void Cipher(const std::uint32_t* p, const std::uint32_t* s, std::uint32_t* l, std::uint32_t* r,
                                   std::index_sequence<I...>, std::index_sequence<K...> blocks)
{
    (RoundPair<kDecrypt, I>(p, s, l, r, blocks), ...);
    // Undoing the last swap leaves the halves crossed over.
    ((std::swap(l[K], r[K])), ...);
    ((r[K] ^= p[Subkey<kDecrypt>(16)]), ...);
    ((l[K] ^= p[Subkey<kDecrypt>(17)]), ...);
}

template <bool kDecrypt, std::size_t N>
VELFLASH_ALWAYS_INLINE void CipherBlocks(const std::uint32_t* p, const std::uint32_t* s, const std::uint8_t* source,
                                         std::uint8_t* destination)
{
    std::uint32_t l[N];
    std::uint32_t r[N];
    for (std::size_t k = 0; k < N; ++k) {
        l[k] = LoadLittle(source + 8 * k);
        r[k] = LoadLittle(source + 8 * k + 4);
    }
    Cipher<kDecrypt>(p, s, l, r, std::make_index_sequence<8>(), std::make_index_sequence<N>());
    for (std::size_t k = 0; k < N; ++k) {
        StoreLittle(destination + 8 * k, l[k]);
        StoreLittle(destination + 8 * k + 4, r[k]);
    }
}

// ECB over (length + 7) / 8 blocks. Each block is read whole before it is written, as if copied to
// the destination and transformed there; groups of blocks are read before any of them is written
// only when that cannot differ, i.e. in place or between separate buffers.
template <bool kDecrypt>
void CipherBuffer(const std::uint32_t* subkeys, const std::uint32_t* s, const std::uint8_t* source,
                  std::uint8_t* destination, std::uint32_t length)
{
    std::uint64_t blocks = (std::uint64_t{length} + 7) / 8;
    if (blocks == 0)
        return;
    std::uint32_t p[kSubkeys]; // local, so stores through destination cannot force reloads
    std::memcpy(p, subkeys, sizeof p);

    const auto from = reinterpret_cast<std::uintptr_t>(source);
    const auto to = reinterpret_cast<std::uintptr_t>(destination);
    const std::uint64_t bytes = blocks * 8;
    const bool grouped = from == to || from + bytes <= to || to + bytes <= from;
    if (grouped) {
        for (; blocks >= 4; blocks -= 4, source += 32, destination += 32)
            CipherBlocks<kDecrypt, 4>(p, s, source, destination);
    }
    for (; blocks > 0; --blocks, source += 8, destination += 8)
        CipherBlocks<kDecrypt, 1>(p, s, source, destination);
}

template <bool kDecrypt>
void CipherHalves(const std::uint32_t* p, const std::uint32_t* s, std::uint32_t& left, std::uint32_t& right)
{
    std::uint32_t l[1] = {left};
    std::uint32_t r[1] = {right};
    Cipher<kDecrypt>(p, s, l, r, std::make_index_sequence<8>(), std::make_index_sequence<1>());
    left = l[0];
    right = r[0];
}

} // namespace

CBlowfish::CBlowfish() : m_p(new std::uint32_t[kSubkeys]), m_s(new std::uint32_t[kSboxWords])
{
    std::memcpy(m_p.get(), kBlowfishInitialValues, kSubkeys * sizeof(std::uint32_t));
    std::memcpy(m_s.get(), kBlowfishInitialValues + kSubkeys, kSboxWords * sizeof(std::uint32_t));
}

CBlowfish::~CBlowfish() = default;

void CBlowfish::SetKey(const std::uint8_t* key, int length)
{
    std::uint32_t* p = m_p.get();
    std::uint32_t* s = m_s.get();
    std::memcpy(p, kBlowfishInitialValues, kSubkeys * sizeof(std::uint32_t));
    std::memcpy(s, kBlowfishInitialValues + kSubkeys, kSboxWords * sizeof(std::uint32_t));

    // An empty key mixes nothing into the subkeys instead of dividing by zero.
    if (key != nullptr && length > 0) {
        int j = 0;
        for (std::size_t i = 0; i < kSubkeys; ++i) {
            std::uint32_t word = 0;
            for (int k = 0; k < 4; ++k) {
                word = (word << 8) | key[j];
                if (++j == length)
                    j = 0;
            }
            p[i] ^= word;
        }
    }

    std::uint32_t left = 0;
    std::uint32_t right = 0;
    for (std::size_t i = 0; i < kSubkeys; i += 2) {
        EncryptBlock(left, right);
        p[i] = left;
        p[i + 1] = right;
    }
    for (std::size_t i = 0; i < kSboxWords; i += 2) {
        EncryptBlock(left, right);
        s[i] = left;
        s[i + 1] = right;
    }
}

void CBlowfish::EncryptBlock(std::uint32_t& left, std::uint32_t& right) const
{
    CipherHalves<false>(m_p.get(), m_s.get(), left, right);
}

void CBlowfish::DecryptBlock(std::uint32_t& left, std::uint32_t& right) const
{
    CipherHalves<true>(m_p.get(), m_s.get(), left, right);
}

void CBlowfish::Decrypt(const std::uint8_t* source, std::uint8_t* destination, std::uint32_t length) const
{
    CipherBuffer<true>(m_p.get(), m_s.get(), source, destination, length);
}

void CBlowfish::Encrypt(const std::uint8_t* source, std::uint8_t* destination, std::uint32_t length) const
{
    CipherBuffer<false>(m_p.get(), m_s.get(), source, destination, length);
}
