#pragma once
// Fixed sizes, markers and texts of firmware images and encrypted containers.
#include <cstddef>
#include <cstdint>

inline constexpr std::uint8_t kImageMagic0 = 0xD7;
inline constexpr std::uint8_t kImageMagic1 = 0xE7;
inline constexpr std::uint32_t kImageHeaderSize = 6;   // magic, two carried bytes, bodyLength
inline constexpr std::uint32_t kImageTrailerSize = 2;  // checksum, high byte first
inline constexpr std::uint32_t kImageAreaSize = 16384; // FlashImage::area
inline constexpr std::uint32_t kMaxBodyLength = 16384; // the header check's limit
inline constexpr std::uint32_t kMaxImageFileLength = 16384;
// Loading keeps at most this many image bytes: the whole of any image that can be accepted, and
// the header of any other. Longer images are refused by their length alone.
inline constexpr std::uint32_t kMaxKeptImageBytes = kMaxImageFileLength;

inline constexpr const char* kTagBuilt = "Application Built";
inline constexpr const char* kTagVersion = "Application Version";
inline constexpr const char* kLoaderWord = "D7loader";
inline constexpr std::size_t kLoaderWordLength = 8;
inline constexpr std::size_t kBuiltFieldSize = 20;
inline constexpr std::size_t kVersionFieldSize = 10; // nine characters and the zero

// Encrypted container.
inline constexpr std::uint32_t kEfiHeaderSize = 20;
inline constexpr std::uint8_t kEfiFormatByte = 0x01;
inline constexpr std::size_t kEfiSignatureSize = 14;
inline constexpr char kEfiSignature[kEfiSignatureSize + 1] = "D7E7-FLASH***"; // 13 characters, zero, and C's zero
inline constexpr const char* kEfiStartMarker = "Start Encryption";
inline constexpr std::size_t kEfiStartMarkerSize = 16;
inline constexpr const char* kEfiEndMarker = "End Encryption";
inline constexpr std::size_t kEfiEndMarkerSize = 14;
inline constexpr const char* kEfiKey = "QD4RT7HX2289M5W";
inline constexpr int kEfiKeyLength = 15;
inline constexpr std::uint32_t kBlowfishBlockSize = 8;
inline constexpr std::uint8_t kEfiBufferFill = 0xBC;
