#pragma once
// What a flash holds, the adapter's or a copy of it in a file (a backup): the loader, each
// slot's image, the current image and where a new image would go. info shows the adapter's,
// inspect a flash dump's, in the same words and JSON keys.
#include "image/flash_image.h"

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <memory>

struct FlashReport {
    struct Slot {
        std::uint32_t offset = 0;
        bool image = false;
        std::unique_ptr<FlashImage> record = std::make_unique<FlashImage>();
    };
    bool loaderFound = false;
    bool loaderOk = false;
    std::unique_ptr<FlashImage> loader = std::make_unique<FlashImage>();
    Slot slots[3];
    bool currentFound = false;
    std::unique_ptr<FlashImage> current = std::make_unique<FlashImage>();
    std::uint32_t newSlot = 0;
};

// Reads the report from the open adapter (flash null) or from kFlashSize bytes at flash.
FlashReport ReadFlashReport(const std::uint8_t* flash);

// Adds the keys loader, slots, current and newSlot, in that order.
void AddFlashReportJson(nlohmann::ordered_json& out, const FlashReport& report);

// The lines Loader:, Slot ... and Current image: on standard output, in the user's language.
void PrintFlashReport(const FlashReport& report);

// What info --json prints for the open adapter: the chip, the report and the driver library.
nlohmann::ordered_json ReadInfoJson();
// What info --json prints for an adapter whose chip and flash were read, driven by the library
// at library.
nlohmann::ordered_json InfoJson(std::uint8_t manufacturer, std::uint8_t device, const FlashReport& report,
                                const std::string& library);
