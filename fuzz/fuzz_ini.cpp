// Fuzz target: the INI file class on a fuzzed settings file.
//
// The input is the file's content. Reading the program's own keys must answer (a value or the
// default), and writing one key must keep every other key the file had with its value, as the
// class promises: a difference is a finding (abort), like a crash or a sanitizer report.
#include "platform/IniFile.h"
#include "platform/SysUtils.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

namespace {

// The file the input is written to, one per process.
const std::string& FilePath() {
    static const std::string path = [] {
        char tmpl[] = "/tmp/velloran-fuzz-ini-XXXXXX";
        const int fd = ::mkstemp(tmpl);
        if (fd < 0) std::abort();
        ::close(fd);
        // Removed at the end; the name is copied, as the string may be gone by then.
        static char name[sizeof(tmpl)];
        std::memcpy(name, tmpl, sizeof(tmpl));
        std::atexit([] { ::unlink(name); });
        return std::string(tmpl);
    }();
    return path;
}

void WriteAll(const std::string& path, const uint8_t* data, size_t size) {
    FILE* f = std::fopen(path.c_str(), "wb");
    if (!f) std::abort();
    if (size && std::fwrite(data, 1, size, f) != size) std::abort();
    std::fclose(f);
}

// The sections and keys as a reader of "[section]" and "key=value" lines sees them.
std::vector<std::pair<std::string, std::string>> NamesIn(const std::string& text) {
    std::vector<std::pair<std::string, std::string>> names;
    std::string section;
    size_t pos = 0;
    while (pos < text.size() && names.size() < 64) {
        size_t end = text.find_first_of("\r\n", pos);
        if (end == std::string::npos) end = text.size();
        const std::string line = Trim(text.substr(pos, end - pos));
        pos = end + 1;
        if (line.size() > 1 && line.front() == '[' && line.back() == ']') {
            section = line.substr(1, line.size() - 2);
        } else if (const size_t eq = line.find('='); eq != std::string::npos && eq > 0) {
            // The class takes names as C strings: one with a zero byte is another name (the
            // part before it), which the file may also hold.
            std::string key = Trim(line.substr(0, eq));
            if (section.find('\0') == std::string::npos && key.find('\0') == std::string::npos)
                names.emplace_back(section, std::move(key));
        }
    }
    return names;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string& path = FilePath();
    WriteAll(path, data, size);
    TIniFile ini(path);
    // The settings the window keeps.
    (void)ini.ReadString("settings", "OutPutDir", "default");
    (void)ini.ReadInteger("settings", "outputformatindex", 0);
    (void)ini.ReadInteger("settings", "framesizeindex", -1);

    const std::string text(reinterpret_cast<const char*>(data), size);
    const auto names = NamesIn(text);
    const std::string absent = "\x01"
                               "absent";
    std::vector<std::string> before;
    for (const auto& [section, key] : names)
        before.push_back(ini.ReadString(section, key, absent));

    try {
        ini.WriteString("settings", "OutPutDir", "/home/user/velloran");
    } catch (const Exception&) {
        return 0;  // refused: nothing to compare
    }
    if (ini.ReadString("settings", "OutPutDir", absent) != "/home/user/velloran") {
        std::fprintf(stderr, "the value written does not read back\n");
        std::abort();
    }
    for (size_t i = 0; i < names.size(); ++i) {
        const auto& [section, key] = names[i];
        if (SameText(section, "settings") && SameText(key, "OutPutDir")) continue;
        const std::string after = ini.ReadString(section, key, absent);
        if (after != before[i]) {
            std::fprintf(stderr, "[%s] %s changed from \"%s\" to \"%s\"\n", section.c_str(),
                         key.c_str(), before[i].c_str(), after.c_str());
            std::abort();
        }
    }
    return 0;
}
