#pragma once
// The conformance kit for a driver library: each check calls the library as the programs do and
// says whether it kept the contract of driver/vel_dll.h, with the evidence. The library runs in a
// driver host, a process of the kit's own: see remote_driver.h.
#include "device/flash_range.h"
#include "kit/driver_host_protocol.h"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <string>
#include <vector>

// Warn: the library keeps the interface but not what the programs recommend; it does not fail
// the run.
enum class Verdict { Pass, Fail, Skip, Warn };

const char* VerdictName(Verdict verdict);

// What a check holds the library to: the interface every library must keep, or a recommendation
// of the programs, whose failure is a warning.
enum class CheckKind { Interface, Recommendation };

const char* CheckKindName(CheckKind kind);

struct CheckResult {
    std::string name;
    Verdict verdict = Verdict::Skip;
    CheckKind kind = CheckKind::Interface;
    std::string evidence; // English, one or more sentences
    double seconds = 0;
    nlohmann::ordered_json details; // figures for a program; null when there are none
};

struct DriverCheckSettings {
    std::uint32_t adapter = 0;
    bool writeFreeSlot = false;
    // Cleared by Ctrl-C: the write stops, erases the slot again and the checks after it skip.
    const RunningFlag* running = nullptr;
    // The folder the flash is saved to before the first write; empty: the user's state folder.
    std::string backupFolder;
};

struct DriverCheckReport {
    std::vector<CheckResult> checks;
    // The library could not be loaded or the adapter not opened: the checks that need it skipped.
    bool noAdapter = false;
    // A check could not run to its end (the library did not answer, Ctrl-C stopped the kit).
    bool cut = false;
    // The library as the host loaded it, or as it was asked for when it could not be.
    HostLibrary library;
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

// Has a driver host load the library (VELFLASH_DRIVER or the programs' search), runs every check
// and closes it; a check the library did not answer in is failed and the next one gets a fresh
// host. Without writeFreeSlot only reads and the chip's identification reach the adapter. UI
// thread, with the kit's driver table installed (InstallRemoteDriver).
DriverCheckReport RunDriverChecks(const DriverCheckSettings& settings);
