#pragma once
// What velflash-cli was asked to do, as its command line said it.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

struct CliOptions {
    // Global options, before or after the command.
    std::uint32_t adapter = 0;
    bool adapterGiven = false;
    std::string logPath; // empty: no log
    bool json = false;   // standard output holds nothing but JSON

    std::vector<std::string> operands; // as many as the command takes

    // update
    bool yes = false;
    bool no = false;
    bool allowOlder = false;
    bool force = false; // update: --yes also answers the loader question; pack: see its help
    bool dryRun = false;
    bool all = false;
    std::string sha256;            // the image file's SHA-256 the update insists on; empty: any file
    bool requireSignature = false; // update: only a file signed by a trusted key, whatever the policy
    std::string signatureFile;     // update, verify: the signature's file; empty: FILE.minisig
    bool newest = false;           // update: the newest image the policy's catalogue offers the adapter
    // history: show at most this many records, the newest
    std::optional<std::uint64_t> limit;
    // update under update --all: the descriptor the child writes its events to.
    std::optional<int> eventsFd;
    // update under update --all: the parent asks the Write question once for every adapter.
    bool confirmWrite = false;

    // catalogue make
    struct CatalogueMake {
        std::string name;
        std::optional<std::uint64_t> serial;
        std::string expires;
        std::vector<std::string> chips; // "MANUFACTURER/DEVICE" in hex; none: the supported chip
        std::string minimumLoader;      // empty: any loader
    } catalogueMake;

    // check-driver
    std::string driverPath; // the library's file instead of the programs' search; empty: the search
    bool writeFreeSlot = false;
    std::string junitPath; // where the JUnit XML report goes; empty: none
};
