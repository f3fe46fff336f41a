#pragma once
// A program started with standard input, output or error closed would hand those numbers to
// the next file it opens (the driver library's flash, say), and its own messages would then be
// written into that file. First thing in main, each closed one of descriptors 0 to 2 is opened
// onto /dev/null, so the program behaves as if that stream were discarded.

// False when a closed one cannot be opened (no /dev/null): the program must not go on.
[[nodiscard]] bool OpenClosedStandardDescriptors();
