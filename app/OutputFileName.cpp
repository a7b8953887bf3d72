/*
 * Chooses the output folder from the settings file before naming the file: when the stored folder
 * cannot be created, the user is warned, the default converter folder takes its place and is
 * written back to the settings.
 */
#include "app/OutputFileName.h"

#include "app/GlobalObject.h"
#include "platform/IniFile.h"
#include "platform/OSServices.h"
#include "platform/SysUtils.h"
#include "src/presets/Presets.h"

std::string MakeOutputFileName(const TGlobalObject& global, const std::string& input_file,
                               const std::string& suffix, const TMessageBoxFunc& message_box) {
    TIniFile ini(global.IniFileName());
    // A missing key yields the default converter folder, so a first run uses it with no warning.
    std::string dir = ini.ReadString(kSettingsSection, kKeyOutputDir, DefaultConverterFolder());
    if (!ForceDirectories(dir)) {
        const std::string fallback = DefaultConverterFolder();
        if (message_box)
            message_box("Cannot create output directory:" + dir +
                            ".It will create default directory " + fallback + "!",
                        "Warning", TMsgButtons::Ok, TMsgIcon::Warning);
        ForceDirectories(fallback);
        try {
            TIniFile(global.IniFileName()).WriteString(kSettingsSection, kKeyOutputDir, fallback);
        } catch (const Exception&) {
            // The name is still good; the next conversion asks the same again.
        }
        // From here the default folder is used for this name whether or not storing it succeeded.
        dir = fallback;
    }
    return MakeOutputFileName(dir, input_file, suffix);
}
