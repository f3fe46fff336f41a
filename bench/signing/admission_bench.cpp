// What the signature check and the install policy add to an update: the policy and the trusted
// keys read, the signature read and both of its signatures checked, on the bytes already read.
// A typical image and a 16 MiB file (the most a file is read whole), each signed in both kinds.
#include "digest/sha256.h"
#include "image/image_builder.h"
#include "image/image_file.h"
#include "session/image_admission_check.h"
#include "tests/support/temp_dir.h"

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <fstream>
#include <random>
#include <string>
#include <vector>

namespace {

constexpr std::size_t kBigFileBytes = 16 * 1024 * 1024;

struct Setting {
    TempDir dir;
    std::string key;
    Setting()
    {
        const std::string keys = dir.File("conf/trusted-keys");
        std::system(("mkdir -p '" + keys + "'").c_str());
        key = dir.File("bench.key");
        Run("-G -W -p '" + keys + "/bench.pub' -s '" + key + "'");
        std::ofstream(dir.File("conf/velflash.conf")) << "require-signature = true\n";
        setenv("VELFLASH_CONFIG_DIR", dir.File("conf").c_str(), 1);
    }
    static void Run(const std::string& args)
    {
        if (std::system((std::string(VELFLASH_MINISIGN_PATH) + " " + args + " >/dev/null").c_str()) != 0)
            std::abort();
    }
    std::string Signed(const std::string& name, const std::vector<std::uint8_t>& bytes, bool legacy) const
    {
        const std::string file = dir.Write(name, bytes);
        Run(std::string("-S") + (legacy ? " -l" : "") + " -s '" + key + "' -m '" + file + "' -t bench");
        return file;
    }
};

const Setting& TheSetting()
{
    static const Setting setting;
    return setting;
}

std::vector<std::uint8_t> BigFile()
{
    std::vector<std::uint8_t> bytes(kBigFileBytes);
    std::mt19937 random(7);
    for (auto& byte : bytes)
        byte = static_cast<std::uint8_t>(random());
    return bytes;
}

void Admit(benchmark::State& state, const std::string& file)
{
    ImageFileRead read;
    ImageLoadError unloaded;
    if (!ReadImageFileOnce(file, &read, &unloaded)) {
        state.SkipWithError("the image file did not load");
        return;
    }
    const ImageFileDigests digests = DigestImageFileRead(read);
    for (auto _ : state) {
        Admission admission;
        AdmissionError err;
        if (!AdmitImageRead(file, read, digests.file.value_or(""), {}, &admission, &err)) {
            state.SkipWithError(err.reason.c_str());
            break;
        }
        benchmark::DoNotOptimize(admission);
    }
}

void TypicalImage(benchmark::State& state)
{
    const bool legacy = state.range(0) != 0;
    Admit(state, TheSetting().Signed(legacy ? "image-legacy.bin" : "image.bin",
                                     BuildImageFile({.version = "1.2", .bodyLength = 13100, .seed = 22}), legacy));
}

void SixteenMiB(benchmark::State& state)
{
    const bool legacy = state.range(0) != 0;
    Admit(state, TheSetting().Signed(legacy ? "big-legacy.bin" : "big.bin", BigFile(), legacy));
}

} // namespace

// Argument 0: prehashed (minisign's default), 1: legacy.
BENCHMARK(TypicalImage)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);
BENCHMARK(SixteenMiB)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);
BENCHMARK_MAIN();
