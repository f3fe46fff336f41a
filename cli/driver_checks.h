#pragma once
// The conformance kit for a driver library: each check calls the library as the programs do and
// says whether it kept the contract of driver/vel_dll.h, with the evidence.
#include <nlohmann/json.hpp>

#include <cstdint>
#include <string>
#include <vector>

enum class Verdict { Pass, Fail, Skip };

const char* VerdictName(Verdict verdict);

struct CheckResult {
    std::string name;
    Verdict verdict = Verdict::Skip;
    std::string evidence; // English, one or more sentences
    double seconds = 0;
    nlohmann::ordered_json details; // figures for a program; null when there are none
};

struct DriverCheckSettings {
    std::uint32_t adapter = 0;
    bool writeFreeSlot = false;
    // This program's own file, which the second-program check starts again.
    std::string program;
};

struct DriverCheckReport {
    std::vector<CheckResult> checks;
    // The library could not be loaded or the adapter not opened: the checks that need it skipped.
    bool noAdapter = false;
};

// The check names, in the order they run.
inline constexpr const char* kCheckExports = "exports";
inline constexpr const char* kCheckLifecycle = "lifecycle";
inline constexpr const char* kCheckSecondProgram = "second-program";
inline constexpr const char* kCheckIdentification = "identification";
inline constexpr const char* kCheckStatus = "status";
inline constexpr const char* kCheckWholeFlash = "whole-flash";
inline constexpr const char* kCheckEdges = "edges";
inline constexpr const char* kCheckRecordSizes = "record-sizes";
inline constexpr const char* kCheckWorkerThread = "worker-thread";
inline constexpr const char* kCheckFreeSlot = "free-slot";
inline constexpr const char* kCheckTiming = "timing";

// Loads the library (VELFLASH_DRIVER or the programs' search), runs every check and closes it.
// Without writeFreeSlot only reads and the chip's identification reach the adapter. UI thread.
DriverCheckReport RunDriverChecks(const DriverCheckSettings& settings);

// What the second-program check's child does: opens the library and asks for the adapter, prints
// "RESULT HANDLE" on standard output and closes the library when it got the adapter. Its exit
// status: 0 when it could ask, 3 when the library could not be loaded or opened.
int ProbeSecondProgram(std::uint32_t adapter);
