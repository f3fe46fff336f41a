/*
 * Checks CBlowfish against the published ECB vectors, then its buffer routines and its key
 * handling. Each vector row is turned into bytes in the fixture's SetUp, and the row is run twice.
 * One run works on block halves read big-endian as numbers through EncryptBlock and DecryptBlock.
 * The other works on byte buffers through Encrypt and Decrypt, whose halves are stored
 * little-endian. ModelDecrypt decrypts block by block as a reference, and Decrypt must match it at
 * every overlap of source and destination. The last tests pin down rounding of partial lengths and
 * an empty key.
 */
#include "image/blowfish.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <string>
#include <vector>

namespace {

// Reads two hex digits at a time, so an odd trailing digit is dropped and an empty string gives no
// bytes. For example, "F0E1" gives {0xF0, 0xE1}. std::stoi throws on a non-hex pair.
std::vector<std::uint8_t> FromHex(const std::string& hex)
{
    std::vector<std::uint8_t> bytes;
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2)
        bytes.push_back(std::stoi(hex.substr(i, 2), nullptr, 16));
    return bytes;
}

std::uint32_t BigEndianWord(const std::uint8_t* bytes)
{
    // Only the first byte is widened before its shift by 24, so a high byte such as 0xF0 cannot
    // overflow int. The other bytes fit in an int after their shifts. For example, bytes 4E F9 97
    // 45 give 0x4EF99745.
    return static_cast<std::uint32_t>(bytes[0]) << 24 | bytes[1] << 16 | bytes[2] << 8 | bytes[3];
}

// The same eight bytes as the cipher reads them: each 4-byte half with its bytes reversed.
std::vector<std::uint8_t> HalvesReversed(std::vector<std::uint8_t> block)
{
    // For example, 01 23 45 67 89 AB CD EF becomes 67 45 23 01 EF CD AB 89.
    std::reverse(block.begin(), block.begin() + 4);
    std::reverse(block.begin() + 4, block.end());
    return block;
}

std::vector<std::uint8_t> RandomBytes(std::size_t count, unsigned seed)
{
    // A fixed seed gives the same bytes on every run, so failures can be reproduced. Each byte is
    // the low 8 bits of one generator output.
    std::mt19937 random(seed);
    std::vector<std::uint8_t> bytes(count);
    for (auto& b : bytes)
        b = static_cast<std::uint8_t>(random());
    return bytes;
}

// One published row, held as hex text: key, 8-byte plaintext block and 8-byte ciphertext block.
// Keys in the table are 1 to 24 bytes long.
struct Vector {
    const char* key;
    const char* plain;
    const char* cipher;
};

// The published table of ECB vectors with 8-byte keys, then the published vectors for keys of
// 1 to 24 bytes (prefixes of one key), which exercise the cycling of key bytes.
const Vector kVectors[] = {
    {"0000000000000000", "0000000000000000", "4EF997456198DD78"},
    {"FFFFFFFFFFFFFFFF", "FFFFFFFFFFFFFFFF", "51866FD5B85ECB8A"},
    {"3000000000000000", "1000000000000001", "7D856F9A613063F2"},
    {"1111111111111111", "1111111111111111", "2466DD878B963C9D"},
    {"0123456789ABCDEF", "1111111111111111", "61F9C3802281B096"},
    {"1111111111111111", "0123456789ABCDEF", "7D0CC630AFDA1EC7"},
    {"FEDCBA9876543210", "0123456789ABCDEF", "0ACEAB0FC6A0A28D"},
    {"7CA110454A1A6E57", "01A1D6D039776742", "59C68245EB05282B"},
    {"0131D9619DC1376E", "5CD54CA83DEF57DA", "B1B8CC0B250F09A0"},
    {"07A1133E4A0B2686", "0248D43806F67172", "1730E5778BEA1DA4"},
    {"3849674C2602319E", "51454B582DDF440A", "A25E7856CF2651EB"},
    {"04B915BA43FEB5B6", "42FD443059577FA2", "353882B109CE8F1A"},
    {"0113B970FD34F2CE", "059B5E0851CF143A", "48F4D0884C379918"},
    {"0170F175468FB5E6", "0756D8E0774761D2", "432193B78951FC98"},
    {"43297FAD38E373FE", "762514B829BF486A", "13F04154D69D1AE5"},
    {"07A7137045DA2A16", "3BDD119049372802", "2EEDDA93FFD39C79"},
    {"04689104C2FD3B2F", "26955F6835AF609A", "D887E0393C2DA6E3"},
    {"37D06BB516CB7546", "164D5E404F275232", "5F99D04F5B163969"},
    {"1F08260D1AC2465E", "6B056E18759F5CCA", "4A057A3B24D3977B"},
    {"584023641ABA6176", "004BD6EF09176062", "452031C1E4FADA8E"},
    {"025816164629B007", "480D39006EE762F2", "7555AE39F59B87BD"},
    {"49793EBC79B3258F", "437540C8698F3CFA", "53C55F9CB49FC019"},
    {"4FB05E1515AB73A7", "072D43A077075292", "7A8E7BFA937E89A3"},
    {"49E95D6D4CA229BF", "02FE55778117F12A", "CF9C5D7A4986ADB5"},
    {"018310DC409B26D6", "1D9D5C5018F728C2", "D1ABB290658BC778"},
    {"1C587F1C13924FEF", "305532286D6F295A", "55CB3774D13EF201"},
    {"0101010101010101", "0123456789ABCDEF", "FA34EC4847B268B2"},
    {"1F1F1F1F0E0E0E0E", "0123456789ABCDEF", "A790795108EA3CAE"},
    {"E0FEE0FEF1FEF1FE", "0123456789ABCDEF", "C39E072D9FAC631D"},
    {"0000000000000000", "FFFFFFFFFFFFFFFF", "014933E0CDAFF6E4"},
    {"FFFFFFFFFFFFFFFF", "0000000000000000", "F21E9A77B71C49BC"},
    {"0123456789ABCDEF", "0000000000000000", "245946885754369A"},
    {"FEDCBA9876543210", "FFFFFFFFFFFFFFFF", "6B5C5A9C5D9E0A5A"},
    {"F0", "FEDCBA9876543210", "F9AD597C49DB005E"},
    {"F0E1", "FEDCBA9876543210", "E91D21C1D961A6D6"},
    {"F0E1D2", "FEDCBA9876543210", "E9C2B70A1BC65CF3"},
    {"F0E1D2C3", "FEDCBA9876543210", "BE1E639408640F05"},
    {"F0E1D2C3B4", "FEDCBA9876543210", "B39E44481BDB1E6E"},
    {"F0E1D2C3B4A5", "FEDCBA9876543210", "9457AA83B1928C0D"},
    {"F0E1D2C3B4A596", "FEDCBA9876543210", "8BB77032F960629D"},
    {"F0E1D2C3B4A59687", "FEDCBA9876543210", "E87A244E2CC85E82"},
    {"F0E1D2C3B4A5968778", "FEDCBA9876543210", "15750E7A4F4EC577"},
    {"F0E1D2C3B4A596877869", "FEDCBA9876543210", "122BA70B3AB64AE0"},
    {"F0E1D2C3B4A5968778695A", "FEDCBA9876543210", "3A833C9AFFC537F6"},
    {"F0E1D2C3B4A5968778695A4B", "FEDCBA9876543210", "9409DA87A90F6BF2"},
    {"F0E1D2C3B4A5968778695A4B3C", "FEDCBA9876543210", "884F80625060B8B4"},
    {"F0E1D2C3B4A5968778695A4B3C2D", "FEDCBA9876543210", "1F85031C19E11968"},
    {"F0E1D2C3B4A5968778695A4B3C2D1E", "FEDCBA9876543210", "79D9373A714CA34F"},
    {"F0E1D2C3B4A5968778695A4B3C2D1E0F", "FEDCBA9876543210", "93142887EE3BE15C"},
    {"F0E1D2C3B4A5968778695A4B3C2D1E0F00", "FEDCBA9876543210", "03429E838CE2D14B"},
    {"F0E1D2C3B4A5968778695A4B3C2D1E0F0011", "FEDCBA9876543210", "A4299E27469FF67B"},
    {"F0E1D2C3B4A5968778695A4B3C2D1E0F001122", "FEDCBA9876543210", "AFD5AED1C1BC96A8"},
    {"F0E1D2C3B4A5968778695A4B3C2D1E0F00112233", "FEDCBA9876543210", "10851C0E3858DA9F"},
    {"F0E1D2C3B4A5968778695A4B3C2D1E0F0011223344", "FEDCBA9876543210", "E6F51ED79B9DB21F"},
    {"F0E1D2C3B4A5968778695A4B3C2D1E0F001122334455", "FEDCBA9876543210", "64A6E14AFD36B46F"},
    {"F0E1D2C3B4A5968778695A4B3C2D1E0F00112233445566", "FEDCBA9876543210", "80C7D7D45A5479AD"},
    {"F0E1D2C3B4A5968778695A4B3C2D1E0F0011223344556677", "FEDCBA9876543210", "05044B62FA52D080"},
};

// Lets gtest print a failing row as its three hex strings instead of raw pointer values.
void PrintTo(const Vector& vector, std::ostream* out)
{
    *out << "key " << vector.key << ", plain " << vector.plain << ", cipher " << vector.cipher;
}

class PublishedVectors : public testing::TestWithParam<Vector> {
protected:
    // Decodes the current row anew before each test, so every test starts from untouched byte
    // vectors.
    void SetUp() override
    {
        key = FromHex(GetParam().key);
        plain = FromHex(GetParam().plain);
        cipher = FromHex(GetParam().cipher);
    }
    std::vector<std::uint8_t> key, plain, cipher;
};

TEST_P(PublishedVectors, BlockHalvesAsNumbers)
{
    CBlowfish blowfish;
    // Keyed twice: a new key must replace the old schedule completely.
    const std::uint8_t other[] = {0x55, 0xAA, 0x01};
    blowfish.SetKey(other, sizeof other);
    blowfish.SetKey(key.data(), static_cast<int>(key.size()));

    // The vectors are published as big-endian hex, so each half is assembled most-significant byte
    // first to match them.
    std::uint32_t left = BigEndianWord(&plain[0]);
    std::uint32_t right = BigEndianWord(&plain[4]);
    blowfish.EncryptBlock(left, right);
    EXPECT_EQ(left, BigEndianWord(&cipher[0]));
    EXPECT_EQ(right, BigEndianWord(&cipher[4]));
    // Decrypting the ciphertext halves must restore the original plaintext, which checks the
    // reversed subkey order.
    blowfish.DecryptBlock(left, right);
    EXPECT_EQ(left, BigEndianWord(&plain[0]));
    EXPECT_EQ(right, BigEndianWord(&plain[4]));
}

TEST_P(PublishedVectors, BuffersWithLittleEndianHalves)
{
    CBlowfish blowfish;
    blowfish.SetKey(key.data(), static_cast<int>(key.size()));
    // The buffer routines read each half little-endian, so the published bytes are reversed per
    // half before any comparison.
    const std::vector<std::uint8_t> storedCipher = HalvesReversed(cipher);
    const std::vector<std::uint8_t> storedPlain = HalvesReversed(plain);

    std::vector<std::uint8_t> out(8);
    // The first call goes from a separate source into out. The next call encrypts out in place,
    // which checks that source equal to destination works.
    blowfish.Decrypt(storedCipher.data(), out.data(), 8);
    EXPECT_EQ(out, storedPlain);
    blowfish.Encrypt(out.data(), out.data(), 8);
    EXPECT_EQ(out, storedCipher);
}

INSTANTIATE_TEST_SUITE_P(Blowfish, PublishedVectors, testing::ValuesIn(kVectors),
                         [](const testing::TestParamInfo<Vector>& info) {
                             // gtest needs each instance name to be unique and made of letters and
                             // digits. The hex key and plaintext together give that for every row
                             // here.
                             return std::string("Key") + info.param.key + "_Plain" + info.param.plain;
                         });

TEST(BlowfishTables, BeginWithTheDigitsOfPi)
{
    // pi = 3.243F6A8885A308D313198A2E...
    EXPECT_EQ(kBlowfishInitialValues[0], 0x243F6A88u);
    // The subkeys are followed by the four S-boxes of 256 words each. That makes 18 plus 1024
    // entries, so index 1041 is the last word of S-box 3.
    EXPECT_EQ(kBlowfishInitialValues[1], 0x85A308D3u);
    EXPECT_EQ(kBlowfishInitialValues[2], 0x13198A2Eu);
    EXPECT_EQ(kBlowfishInitialValues[17], 0x8979FB1Bu); // last subkey
    EXPECT_EQ(kBlowfishInitialValues[18], 0xD1310BA6u); // first word of S-box 0
    EXPECT_EQ(kBlowfishInitialValues[1041], 0x3AC372E6u);
}

// What Decrypt must do, block by block: copy the block to the destination, then decrypt it there.
void ModelDecrypt(const CBlowfish& blowfish, std::uint8_t* memory, std::ptrdiff_t from, std::ptrdiff_t to,
                  std::size_t blocks)
{
    // Copying with memmove before decrypting means that, when regions overlap, a later block reads
    // source bytes an earlier block already overwrote. Decrypt must reproduce exactly that result.
    for (std::size_t i = 0; i < blocks; ++i) {
        std::uint8_t* block = memory + to + 8 * i;
        std::memmove(block, memory + from + 8 * i, 8);
        std::uint32_t left, right;
        // memcpy reads each half in host byte order. This matches the buffer routines'
        // little-endian halves on a little-endian host.
        std::memcpy(&left, block, 4);
        std::memcpy(&right, block + 4, 4);
        blowfish.DecryptBlock(left, right);
        std::memcpy(block, &left, 4);
        std::memcpy(block + 4, &right, 4);
    }
}

TEST(BlowfishBuffers, DecryptMatchesBlockByBlockForAnyCountAndOverlap)
{
    CBlowfish blowfish;
    const std::uint8_t key[] = "QD4RT7HX2289M5W";
    blowfish.SetKey(key, 15);
    // The 64-byte lead lets the negative shifts of -3 and -8 stay inside the vector.
    constexpr std::ptrdiff_t kBase = 64;
    // Destination offset from the source: in place, apart, and overlapping either way.
    for (const std::ptrdiff_t shift : {0, 4096, -8, -3, 5, 8, 24}) {
        // The counts cover single blocks, the run up to 9 blocks, and larger runs of 13 and 100,
        // which catch errors in blocked or unrolled loops.
        for (const std::size_t blocks : {1, 2, 3, 4, 5, 7, 8, 9, 13, 100}) {
            SCOPED_TRACE("shift " + std::to_string(shift) + ", blocks " + std::to_string(blocks));
            // The buffer has room for the largest shift of 4096 plus all blocks and a tail.
            // Comparing the whole vector also checks that bytes outside the destination are left
            // unchanged.
            const std::vector<std::uint8_t> start = RandomBytes(kBase + 4096 + 8 * blocks + 64, 7);
            std::vector<std::uint8_t> expected = start;
            std::vector<std::uint8_t> actual = start;
            ModelDecrypt(blowfish, expected.data(), kBase, kBase + shift, blocks);
            blowfish.Decrypt(actual.data() + kBase, actual.data() + kBase + shift,
                             static_cast<std::uint32_t>(8 * blocks));
            EXPECT_EQ(actual, expected);
        }
    }
}

TEST(BlowfishBuffers, EncryptIsTheInverseOfDecrypt)
{
    CBlowfish blowfish;
    const std::uint8_t key[] = {1, 2, 3, 4, 5};
    blowfish.SetKey(key, sizeof key);
    for (const std::size_t blocks : {1, 3, 4, 6, 257}) {
        SCOPED_TRACE("blocks " + std::to_string(blocks));
        const std::vector<std::uint8_t> plain = RandomBytes(8 * blocks, 11);
        std::vector<std::uint8_t> encrypted(plain.size());
        blowfish.Encrypt(plain.data(), encrypted.data(), static_cast<std::uint32_t>(plain.size()));
        // This guards against an Encrypt that copies without changing anything, which the round
        // trip alone would not catch.
        EXPECT_NE(encrypted, plain);
        std::vector<std::uint8_t> decrypted = encrypted;
        // Decrypting in place, with source equal to destination, must undo Encrypt from a separate
        // buffer.
        blowfish.Decrypt(decrypted.data(), decrypted.data(), static_cast<std::uint32_t>(decrypted.size()));
        EXPECT_EQ(decrypted, plain);
    }
}

TEST(BlowfishBuffers, PartialLengthsProcessWholeBlocksAndNoMore)
{
    CBlowfish blowfish;
    const std::uint8_t key[] = {0x42};
    blowfish.SetKey(key, 1);
    const std::vector<std::uint8_t> source = RandomBytes(32, 3);
    std::vector<std::uint8_t> expected(32, 0xEE);
    // The reference output is the first two blocks decrypted, and every case is compared against a
    // prefix of it.
    blowfish.Decrypt(source.data(), expected.data(), 16);

    const struct {
        std::uint32_t length;
        std::size_t written;
    } cases[] = {{0, 0}, {1, 8}, {8, 8}, {9, 16}, {15, 16}};
    for (const auto& c : cases) {
        SCOPED_TRACE("length " + std::to_string(c.length));
        std::vector<std::uint8_t> out(32, 0xEE);
        blowfish.Decrypt(source.data(), out.data(), c.length);
        EXPECT_TRUE(std::equal(out.begin(), out.begin() + c.written, expected.begin()));
        // Bytes past the rounded length must keep the 0xEE fill, so no extra block is written.
        EXPECT_TRUE(std::all_of(out.begin() + c.written, out.end(), [](std::uint8_t b) { return b == 0xEE; }));
    }
}

TEST(BlowfishKey, EmptyKeyIsHarmless)
{
    CBlowfish blowfish;
    // A null key of length 0 must still leave a schedule with which a block encrypts and decrypts
    // back to itself.
    blowfish.SetKey(nullptr, 0);
    std::uint32_t left = 1, right = 2;
    blowfish.EncryptBlock(left, right);
    blowfish.DecryptBlock(left, right);
    EXPECT_EQ(left, 1u);
    EXPECT_EQ(right, 2u);
}

} // namespace
