// Fuzz target: the option-string parser and the preset parser of an engine object.
//
// Input: an option string, a NUL byte, then preset text (name=value lines). Every failure the
// parser reports is an answer; a crash, a sanitizer report, a leak or a hang is a finding.
#include "fuzz_common.h"

#include "src/engine/FFmpeg.h"

#include <string>

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    return fuzz::LoadLibraries();
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    const size_t nul = text.find('\0');
    const std::string options = text.substr(0, nul);
    const std::string presets = nul == std::string::npos ? std::string() : text.substr(nul + 1);
    {
        TCustomFFmpeg e;
        try {
            e.ParseOptions(options);
        } catch (const Exception&) {
        }
        try {
            e.ParsePresets(presets);
        } catch (const Exception&) {
        }
    }
    fuzz::ResetLibraryGlobals();
    return 0;
}
