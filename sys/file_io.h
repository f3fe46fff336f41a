#pragma once
// Reading and writing through descriptors, whole or with the reason it stopped.
#include "sys/descriptor.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

// Opens path for reading without waiting, so that a FIFO cannot block, and keeps it only when
// it is a regular file, in *file with its length in *size. False with the system's errno in *err
// (EISDIR for a folder, 0 for another kind of file that is not a regular one).
[[nodiscard]] bool OpenRegularFile(const std::string& path, Descriptor* file, std::uint64_t* size, int* err);

// Reads up to count bytes at offset into destination, with the number read in *got: fewer than
// count only at the end of the file. False with the system's errno in *err when a read fails
// (*got then counts the bytes read before it).
[[nodiscard]] bool ReadAt(int fd, std::uint64_t offset, void* destination, std::size_t count, std::size_t* got,
                          int* err);

// Writes all of data; false (errno set) when a write fails or writes nothing.
[[nodiscard]] bool WriteAll(int fd, const void* data, std::size_t size);
// The same for words written where they are the last thing said (standard error, or the terminal
// as the program ends): a failed write there has nowhere left to be told, so it ends silently.
// Uses write() alone, as WriteAll does.
void WriteLastWords(int fd, const void* data, std::size_t size);

// An input file read whole, when it is a regular file of at most a given size.
struct InputFile {
    bool opened = false;    // a regular file was opened
    std::uint64_t size = 0; // its size
    bool complete = false;  // bytes holds all of it (only when size <= the limit)
    std::vector<std::uint8_t> bytes;
    // Why it was not opened or not read whole: the system's errno (EISDIR for a folder, 0 for
    // another kind of file that is not a regular one, or for a file that ended before its size).
    int error = 0;
};
InputFile ReadInputFile(const std::string& path, std::uint64_t maxSize);
